// The tally: a finished test of the queue becomes one row of the results
// library. The agent tallies each test as it finishes (`apurar_teste`); the
// Results screen catches the library up with every finished test it lacks
// (`sincronizar`); the command line builds rows itself (`linha_do_teste`).
// An optimization never gets a row: its result sheet becomes a passes file
// `<id>.csv` beside its `<id>.xml`.
//
// No state, no lock: several workers may tally at once (each store is one
// library transaction); tallying a test again replaces its row. Logs through
// "quorvex.apuracao".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/nucleo/json.hpp"
#include "quorvex/relatorios/relatorio.hpp"
#include "quorvex/resultados/biblioteca.hpp"

namespace quorvex {

class Fila;
namespace banco {
class Tabela;
}

namespace apuracao {

/// The local date "%Y-%m-%d" of `epoch` (seconds since the epoch, a number or
/// a text of one); "" when it is null, empty or 0.
std::string _data(const Json& epoch);

/// The library row of the finished test `t` (a queue row: `id`, `bateria`,
/// `spec`, `fim`, `segundos`, `relatorio`), keys in the tally's order:
/// teste, bateria, robo, simbolo, periodo, inicio, fim, rodado_em, build_mt5,
/// swap_total, lucro_sem_swap, segundos, the metrics of `calcular` then of
/// `extras` (not `por_ano`; a test with trades takes `inicio` and `fim` from
/// its first entry and last exit), one `ano_<year>` per year, modelo,
/// parametros, servidor, relatorio. For an optimization (a report path ending
/// in ".xml", any case) writes its passes file instead and returns nothing.
/// Raises what reading raises: ErroSO for a missing report, ErroValor /
/// ErroJSON for a bad report or `spec`, ErroChave for a missing field of the
/// row or of the test record (robo, simbolo, periodo, inicio, fim).
std::optional<Json> linha_do_teste(const Json& t);

/// Tallies the finished ("feito") test `id_` into `biblioteca`. True when a
/// row was stored; false for an id not in the queue, a test in another state
/// or without a report, and an optimization (its passes file written). Never
/// raises: a failure is logged as a warning (the Results screen's catch-up
/// tries again) and gives false.
bool apurar_teste(Fila& fila, const Biblioteca& biblioteca, const std::string& id_);

/// Whether a queue row of state `estado` and report path `relatorio` (its
/// cells as `Fila::tabela` reads them) is a finished single test a catch-up
/// tallies when the library lacks it: the state the text "feito", a report
/// path that is not empty and no optimization's sheet (".xml", any case).
bool apuravel(const banco::Celula& estado, const banco::Celula& relatorio);

/// What a catch-up did.
struct Sincronizacao {
  std::int64_t guardados = 0;       ///< rows stored
  std::vector<std::string> erros;   ///< "<id>: <error type>: <first 120 characters of the message>"
};

/// Stores every finished single test whose id is not in `ja` (default: the
/// ids the library holds), in queue id order, with one `guardar` call. Tests
/// without a report and optimizations are skipped (no passes file here); a
/// test whose row cannot be built is reported in `erros` and the others go
/// on. Errors reading the library or the queue or storing the rows reach the
/// caller.
Sincronizacao sincronizar(Fila& fila, const Biblioteca& biblioteca,
                          const std::optional<std::set<std::string>>& ja = std::nullopt);

/// Whether `sincronizar` with the skip question `ja` would tally a test:
/// a finished single test with a report that `ja` does not skip. Reads the
/// finished tests' ids and report paths alone; changes nothing.
bool falta_apurar(Fila& fila, const std::function<bool(std::string_view id)>& ja);

/// The same with the skip set as a question: `ja(id)` tells whether the
/// test id (as text) is to be skipped; asked once per finished test.
Sincronizacao sincronizar(Fila& fila, const Biblioteca& biblioteca, const std::function<bool(std::string_view id)>& ja);

/// The same over a plain table of the queue its caller has just read with
/// `Fila::tabela` (at least "rowid", "id", "estado" and "relatorio", in id
/// order): the finished tests are those rows, and only the whole rows of the
/// tests to tally are read again, by their keys.
Sincronizacao sincronizar(Fila& fila, const Biblioteca& biblioteca, const std::function<bool(std::string_view id)>& ja,
                          const banco::Tabela& testes);

/// The same for the finished tests its caller already chose to tally, by
/// their keys in the queue file ("rowid"), in that order: their whole rows
/// are read and tallied (a row gone meanwhile is passed over).
Sincronizacao sincronizar(Fila& fila, const Biblioteca& biblioteca, const std::vector<std::int64_t>& chaves);

// ---------------------------------------------------------------------------
// Passes file of an optimization

/// Reads an optimization's result sheet with the passes file's column names
/// (Pass -> passe, Result -> resultado, Profit -> lucro, Expected Payoff ->
/// media_trade, Profit Factor -> pf, Recovery Factor -> recuperacao, Sharpe
/// Ratio -> sharpe, Custom -> custom, Equity DD % -> dd_pct, Trades ->
/// trades; the optimized inputs keep theirs).
using LeitorDePasses = std::function<TabelaPasses(const std::filesystem::path& xml)>;

/// Replaces the reader of result sheets (tests use it); an empty function
/// restores the optimization pipelines' own, `otimizacao::passes`, which
/// the tally uses by default. Safe from any thread.
void usar_leitor_de_passes(LeitorDePasses leitor);

/// Writes `passes` as a passes file: UTF-8 with byte-order mark, ";" between
/// fields, CR LF line ends, a header line of column names, one line per pass;
/// integers in plain digits, reals in their shortest form with a point, texts
/// as they are (quoted, with doubled quotes, when they hold ";", a quote or a
/// line break). Replaces `csv` in one step. Raises ErroSO.
void gravar_passes(const TabelaPasses& passes, const std::filesystem::path& csv);

/// Writes a table of rows for spreadsheets in the passes file's form (UTF-8
/// with byte-order mark, ";" between fields, CR LF line ends, texts quoted as
/// there): a header line of `colunas`, then one line per row of `linhas` in
/// order, each field the row's value under that column: empty for a missing
/// key, null or NaN; integers in plain digits; other reals in their shortest
/// form with a point, the infinities as "inf" and "-inf"; any other value as
/// its JSON text. No row-number column. Replaces `csv` in one step, creating
/// missing folders. Raises ErroSO.
void gravar_tabela(const std::vector<std::string>& colunas, const std::vector<Json>& linhas,
                   const std::filesystem::path& csv);

}  // namespace apuracao
}  // namespace quorvex
