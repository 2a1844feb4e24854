// The results library: one SQLite file (table `resultados`, one row per test
// id) that keeps every finished single test with its robot, symbol, dates,
// parameters, run day, MT5 build, broker server and metrics; the filter rules
// of `dados/filtro.json` that split library rows into approved and rejected;
// the best version per robot; and the two text reports of the filter.
//
// Rows are `Json` objects (column name -> text, number or null): the file may
// hold columns the program does not know, and the filter, the best-version
// marks and the overfit annotation add columns of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvex/nucleo/banco.hpp"
#include "quorvex/nucleo/json.hpp"

namespace quorvex {

/// A table of library rows: the column names in order and one `Json` object
/// per row. A row maps column names to values; a column that a row lacks and a
/// null value both mean "no value". Functions that add a column add its name
/// to `colunas` and the key to every row. A row's identity is its test id
/// (`teste`), which every copy of the row keeps.
struct TabelaBiblioteca {
  std::vector<std::string> colunas;  ///< column names, in the file's (or the producer's) order
  std::vector<Json> linhas;          ///< one object per row, in query (or producer) order

  /// Whether `nome` is one of `colunas`.
  bool tem_coluna(std::string_view nome) const;
};

/// The results library over one SQLite file. It holds no connection: every
/// operation opens its own (busy time-out 30 s, the default rollback journal)
/// and closes it before returning, so one object may be used from several
/// threads at once and several processes may share the file. Write operations
/// are each one transaction: all or nothing. Every failure is SQLite's or the
/// file system's (ErroBanco, ErroSO) and reaches the caller after the
/// transaction was rolled back.
class Biblioteca {
 public:
  /// Opens (creating when missing) the file, its folder with missing parents
  /// and the table; on an older file adds the missing columns of `COLUNAS` at
  /// the end, in order, NULL in the stored rows. A column that another process
  /// added meanwhile is taken as added. Raises ErroSO when the folder cannot be
  /// made and ErroBanco when the file cannot be opened or is not a database.
  explicit Biblioteca(std::filesystem::path arquivo);

  /// Path of the database file.
  std::filesystem::path arquivo;

  /// Stores each row (replacing whole any row of the same `teste`): only the
  /// names of `COLUNAS` are taken (other keys, `ano_<year>` and `overfit` among
  /// them, are ignored; a missing one is NULL); `guardado_em` is set to this
  /// call's local time "%Y-%m-%d %H:%M"; a `parametros` mapping becomes JSON
  /// text with sorted keys; +/-infinity becomes +/-1e12 and NaN NULL; true and
  /// false become 1 and 0. A list, or a mapping anywhere but in `parametros`,
  /// raises ErroTipo and nothing of the call is stored. Returns the number of
  /// rows given (0 for none, without opening the file).
  std::int64_t guardar(const std::vector<Json>& linhas) const;

  /// The stored rows of those ids, every column of the file (INTEGER values as
  /// integers, REAL as floating, NULL as null), in SQLite's order; ids not
  /// stored are absent. Any number of ids (no parameter limit); an empty list
  /// returns nothing without opening the file.
  std::vector<Json> linhas(const std::vector<std::string>& ids) const;

  /// Deletes the rows of those ids in one transaction; returns how many were
  /// deleted. Any number of ids; an empty list returns 0 without opening the
  /// file.
  std::int64_t apagar(const std::vector<std::string>& ids) const;

  /// Puts rows back as `linhas` returned them, values unchanged (no time
  /// stamp, no conversion), only the names of `COLUNAS` each row has; a row
  /// whose `teste` is stored again keeps the stored row and is not counted.
  /// One transaction; returns how many rows were inserted. A row with none of
  /// the `COLUNAS` names raises ErroArgumento and nothing of the call is
  /// inserted.
  std::int64_t inserir_linhas(const std::vector<Json>& linhas) const;

  /// Every stored test id (no order promised).
  std::vector<std::string> ids() const;

  /// The test ids of the rows whose `bateria` is exactly `bateria` (case
  /// counts; no substring match).
  std::vector<std::string> ids_da_bateria(std::string_view bateria) const;

  /// Every row whose `robo`, `simbolo` and `bateria` contain the given texts
  /// (each case-insensitive, "%" and "_" keep their LIKE meaning; an empty text
  /// sets no filter; a NULL column never matches), newest `rodado_em` first,
  /// ties by `teste`, undated rows last. Columns in the file's order even when
  /// no row matches; numbers as floating (1e12 stays 1e12), NULL as null.
  TabelaBiblioteca buscar(std::string_view robo = "", std::string_view simbolo = "",
                          std::string_view bateria = "") const;

  /// Every row in `buscar`'s order, as plain values (no `Json`), for the
  /// screens that read the whole library on every call: only the columns of
  /// `colunas` that the file has, in the order given, each once. The cells
  /// are SQLite's own (an INTEGER stays one; the library's readers take it as
  /// the real `buscar` gives). A name reaches the SQL text only when it
  /// names a column of the file, or is "rowid" (the row's key in the file,
  /// for `linha_por_chave`).
  banco::Tabela tabela(const std::vector<std::string>& colunas) const;
  /// `tabela` of only the rows that share a battery with a row of the ids
  /// `testes`, in the same order: every row of those ids, every row whose
  /// battery text is one of theirs, and every row whose test id or battery
  /// is no text (those compare by their text form, which SQL does not see).
  /// So the best-version marks of the rows of `testes`, grouped by robot and
  /// battery, come out as over the whole library. With an id that is not
  /// valid UTF-8 (no JSON list carries it) every row is read.
  banco::Tabela tabela(const std::vector<std::string>& colunas, const std::vector<std::string>& testes) const;

  /// The row whose "rowid" (as `tabela` read it) is `chave`, every column as
  /// `buscar` gives it; none when it is gone.
  std::optional<Json> linha_por_chave(std::int64_t chave) const;

  /// The library as the process's copy in memory (`banco::Espelho`, one per
  /// file, shared by every thread and library object), first brought up to
  /// date in one read of what changed since its last use (the file's
  /// triggers log the rowid of every row written): `f` runs over it under
  /// the copy's lock, rows in `buscar`'s order (newest `rodado_em` first,
  /// ties by `teste`), keeping `teste`, `bateria` and `rodado_em` of each,
  /// values as stored (the cells `tabela` gives); any other column of its
  /// rows is read from the file as of the copy's state (`Leitura::ler`).
  /// False, without running `f`, when no copy can serve (copies switched
  /// off, a test id that is no text, a failure of the read): the caller
  /// reads the library itself.
  bool espelho(const std::function<void(const banco::Espelho::Leitura&)>& f) const;

 private:
  /// `tabela` of every row, or with `testes` of only the rows its overload
  /// names.
  banco::Tabela ler_tabela(const std::vector<std::string>& colunas, const std::vector<std::string>* testes) const;
};

namespace biblioteca {

/// The 51 columns of table `resultados`, in order; `teste` is the key.
extern const std::vector<std::string> COLUNAS;

/// The columns declared TEXT; every other column of `COLUNAS` is REAL.
extern const std::set<std::string, std::less<>> TEXTO;

// ---------------------------------------------------------------------------
// Filter rules

/// One filterable column of the catalogue.
struct EntradaCatalogo {
  std::string coluna;  ///< column key of the library table (or `overfit`)
  std::string nome;    ///< display name
  std::string sqx;     ///< the same figure's name in StrategyQuant X; "-" or "(OOS)"
  std::string como;    ///< how the figure is computed
};

/// The 28 filterable columns, in the order rules are applied and reasons
/// written.
extern const std::vector<EntradaCatalogo> CATALOGO;

/// Whether the library keeps `coluna` as a fraction of one (0.29 for a 29 %
/// hit rate): `acerto`, `acerto_empate` and `folga`. The library and the
/// rules keep the fraction; every text and sheet written for a person shows
/// it in percent, as the screens do.
bool em_fracao(std::string_view coluna);

/// A rule's comparison: the value at least the limit, or at most.
enum class Comparacao { MINIMO, MAXIMO };

/// One rule key: "min_" or "max_" followed by a catalogue column.
struct Limite {
  std::string chave;      ///< "min_trades", "max_trades", ...
  std::string coluna;     ///< the catalogue column
  Comparacao comparacao;  ///< MINIMO: `>=` the limit; MAXIMO: `<=`
};

/// The 56 rule keys, for each catalogue column "min_" then "max_", in
/// catalogue order. The filter ignores every other key.
extern const std::vector<Limite> LIMITES;

/// The rule key `chave`, or nullptr when it is none.
const Limite* limite(std::string_view chave);

/// Columns whose missing value meets a rule: `overfit` only.
extern const std::set<std::string, std::less<>> SEM_DADO_PASSA;

/// The default rules, in order: `_comentario`, min_trades 200,
/// min_ret_dd_ano 1.4, min_pf 1.4, min_ret_dd null, max_anos_negativos 1,
/// min_folga null, min_recente_ret_dd null, min_recente_pf null, max_dd null.
extern const Json REGRAS_PADRAO;

/// A battery whose name ends with it is an out-of-sample battery.
inline constexpr std::string_view SUFIXO_FORA = "_fora";

/// First day of the out-of-sample period ("%Y.%m.%d"); the filter does not use it.
inline constexpr std::string_view FORA_INICIO = "2026.01.01";

/// The whole rule set of out-of-sample rows: {"min_ret_dd": 2.0}.
extern const Json REGRAS_FORA;

/// The rules: `REGRAS_PADRAO` with the keys of the file `arquivo` put over
/// them (a file key replaces the default's value in place; a new key goes
/// after the defaults). When the file is missing, first writes the defaults
/// there (folder created; two-space indentation, CR LF line ends, no
/// byte-order mark) through a temporary sibling and a rename, so that a
/// reader never sees half a file. The file is read on every call (a leading
/// byte-order mark is skipped). Raises ErroDecodificacao / ErroJSON when the
/// file is not UTF-8 JSON or not one JSON object (the file is left as it is),
/// ErroSO when it cannot be read or written.
Json regras(const std::filesystem::path& arquivo);

/// A library value read as a number: numbers as they are (infinities
/// included, NaN none), true/false as 1/0, a text that reads as a decimal
/// number as that number; anything else (null, other text, lists) none.
std::optional<double> numero(const Json& valor);

/// The form in which a rule's limit is written in reasons and reports: an
/// integer in plain digits (200), a fraction as its shortest decimal text with
/// a point (1.4, 2.0, 1e-05, 1e+16).
std::string texto_limite(const Json& limite);

/// The two parts of a filter result.
struct ResultadoFiltro {
  /// Rows that meet every active rule, by `ret_dd` descending then `dd`
  /// ascending (missing values last, ties in input order).
  TabelaBiblioteca aprovados;
  /// The other rows, in input order, with one more column `motivo`: the
  /// reasons joined by "; " in catalogue order ("trades < 200; sem dado de pf").
  TabelaBiblioteca reprovados;
};

/// Splits `df` by the rules `r`: for each key of `LIMITES` with a non-null
/// limit in `r` and a column of that name in `df`, a row whose value is below
/// (min_) or above (max_) the limit gets "<coluna> < <limite>" (or ">"), a row
/// without a value "sem dado de <coluna>" (except for `SEM_DADO_PASSA`). Other
/// keys filter nothing. Raises ErroValor when an active limit is not a number.
ResultadoFiltro filtrar(const TabelaBiblioteca& df, const Json& r);

/// The split of `filtrar` as row numbers of `df`, for a caller that must not
/// copy a large table (the offline panel): `aprovados` in approval order,
/// `reprovados` in input order with `motivos` aligned to them. Same rules and
/// errors as `filtrar`.
struct IndicesFiltro {
  std::vector<std::size_t> aprovados;
  std::vector<std::size_t> reprovados;
  std::vector<std::string> motivos;
};
IndicesFiltro filtrar_indices(const TabelaBiblioteca& df, const Json& r);

/// `filtrar_tudo` over a plain table of the library (`Biblioteca::tabela`,
/// with any columns a screen added to it), as row numbers: `aprovados` in
/// approval order, `reprovados` (regular rows, then out-of-sample ones, each
/// in table order) with `motivos` aligned to them. Cells read as the values
/// `buscar` gives (`numero`, `como_texto` below). Same rules and errors.
IndicesFiltro filtrar_tudo(const banco::Tabela& t, const Json& regras);

/// A library cell as `numero` reads the value `buscar` makes of it (an
/// INTEGER as its real).
std::optional<double> numero(const banco::Celula& valor);

/// A library cell as the filter and the best-version marks group it: a text
/// as it is, null as "", a number as `texto_limite` writes it.
std::string como_texto(const banco::Celula& valor);

/// Whether `bateria` (text; null counts as "", another value as its text)
/// ends with `SUFIXO_FORA`.
bool e_fora(const Json& bateria);

/// `REGRAS_FORA` when the row's `bateria` is out-of-sample, else `regras`;
/// the result refers to one of the two (read-only).
const Json& regras_da_linha(const Json& linha, const Json& regras);

/// As `filtrar`, but the rows of out-of-sample batteries are judged by
/// `REGRAS_FORA` alone. Approved: both parts merged and sorted again;
/// rejected: the regular rows, then the out-of-sample ones, each in input order.
ResultadoFiltro filtrar_tudo(const TabelaBiblioteca& df, const Json& regras);

// ---------------------------------------------------------------------------
// Best versions and filter reports

/// A copy of the approved table `ok` with two columns added: `melhor` (true
/// for the best version of its robot in its battery: the highest
/// `ret_dd_ano`, on a tie the lowest `dd`, on a further tie the first in the
/// table) and `versoes` (the number of rows of the same robot and battery).
/// Rows keep their order.
TabelaBiblioteca marcar_melhores(const TabelaBiblioteca& ok);

/// The marks of one approved row.
struct Marca {
  bool melhor = false;        ///< the best version of its robot in its battery
  std::int64_t versoes = 0;   ///< the approved rows of that robot and battery
};

/// The marks of `marcar_melhores` for the rows `aprovados` of `t` (taken as
/// the approved table, in that order), one per row, in that order.
std::vector<Marca> marcar_melhores(const banco::Tabela& t, const std::vector<std::size_t>& aprovados);

/// What tells apart the tests that read alike on a screen: those of one
/// robot in one battery. For each row i (of group `grupos[i]`, test id
/// `testes[i]`), an object with, in this order: "passe", the optimization
/// pass its test confirms (`otimizacao::passe_confirmado`), when it confirms
/// one; each field of `campos(i)` but "parametros" whose value is not the
/// same in every row of the group; "entradas", name -> value of the row's
/// stored inputs (the "parametros" object of `campos(i)`) whose value is
/// not the same in every row of the group, in the row's own order (an input
/// only some rows store differs too; a row that lacks it shows nothing for
/// it), when there is any. Values are compared as JSON (18 and 18.0 are
/// one value, "18" another). `campos(i)` is an object, asked for only for
/// rows that share their group, once each; a row alone has its pass only.
std::vector<Json> diferencas(const std::vector<std::string>& grupos, const std::vector<std::string>& testes,
                             const std::function<Json(std::size_t)>& campos);

/// `diferencas` as JSON texts written with `opcoes`, each the text
/// `escrever_json` gives of that row's object, all in one text (row i's
/// `[i]`), for a caller that keeps texts of many rows: no object is made
/// of a row unless its keys are to be put in order or one of its plain
/// fields is named "passe" or "entradas" (then its object is written whole).
struct TextosDeDiferencas {
  std::string texto;
  std::vector<std::pair<std::size_t, std::size_t>> onde;  ///< each row's text: where it begins and ends
  std::string_view operator[](std::size_t i) const;
};
TextosDeDiferencas diferencas_em_texto(const std::vector<std::string_view>& grupos,
                                       const std::vector<std::string_view>& testes,
                                       const std::function<Json(std::size_t)>& campos, const OpcoesJson& opcoes);

/// The list of filters the rules file accepts (29 lines, joined by "\n").
std::string texto_catalogo();

/// The summary of one filter result: the active rules, the counts of `ok` and
/// `fora`, and one line per approved row (the first `maximo`). A missing
/// number prints as "nan".
std::string texto(const TabelaBiblioteca& ok, const TabelaBiblioteca& fora, const Json& r, int maximo = 30);

}  // namespace biblioteca
}  // namespace quorvex
