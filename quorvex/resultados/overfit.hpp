// The overfit meter: a risk score from 0 to 100 that a test's result is
// overfitted, from seven weighted rules that join checks the platform already
// makes (the plateau of the optimization pass behind the test, the
// out-of-sample and real-ticks re-runs, the latest walk-forward of the robot
// and symbol, trades per optimized parameter).
//
// The score only informs: a rule without data is left out rather than counted
// good or bad, and a score needs two rules with data. Nothing is stored; a
// `Contexto` gathers the outside sources once per screen call. Missing data is
// never an error: an optimization sheet or a walk-forward plan that cannot be
// read is logged at info on the logger "quorvex" ("overfit: ...") and treated
// as absent. The tables are constants; a `Contexto` belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorvex/nucleo/json.hpp"
#include "quorvex/relatorios/otimizacao.hpp"
#include "quorvex/resultados/biblioteca.hpp"
#include "quorvex/resultados/walkforward.hpp"

namespace quorvex::overfit {

// ---------------------------------------------------------------------------
// Rules, statuses and the score

/// One rule: its weight, its "ok" and bad bounds, and whether higher is better.
struct Regra {
  const char* nome;
  int peso;
  double ok;
  double ruim;
  bool maior;
};

/// The seven rules, in meter order: plato, fora_amostra, ticks_reais, wfe,
/// pbo, estabilidade, trades_parametro. WFE and PBO share the walk-forward
/// verdict's thresholds.
extern const std::vector<Regra> REGRAS;

/// The rules a walk-forward result can measure, in order.
extern const std::vector<std::string> REGRAS_WF;

/// Level bounds and the minimum of rules with data for a score.
inline constexpr int BAIXO_ATE = 33;
inline constexpr int MEDIO_ATE = 66;
inline constexpr int MIN_REGRAS = 2;

/// The rule named `nome`; raises ErroChave(nome) when there is none.
const Regra& regra(const std::string& nome);

/// Points of a status ("ok" 0, "atencao" 0.5, "falha" 1); absent for any other.
std::optional<double> pontos(const std::string& status);

/// "sem_dado" for null or a floating NaN; else "ok", "atencao" or "falha" by
/// the rule's bounds and direction (a value equal to the bad bound is
/// "atencao" when higher is better, "falha" when lower is better). Raises
/// ErroChave for an unknown rule, ErroTipo for a value that is not a number.
std::string status(const std::string& regra, const Json& valor);

/// The score of meter items (only "regra" and "status" are read): {"nota"
/// (0..100 or null), "nivel" ("baixo", "medio", "alto" or "sem_dado"),
/// "usadas", "total" (7)}. Weighted mean of the points of the items with a
/// status that has points, times 100, rounded half to even; null with fewer
/// than MIN_REGRAS such items. Raises ErroChave for an item without "status"
/// or a used item with an unknown rule.
Json nota(const Json& itens);

// ---------------------------------------------------------------------------
// Utilities

/// `v` as a number, as the library reads its values (`numero`): numbers as
/// they are, numeric texts parsed (blanks around allowed), booleans as 1/0;
/// absent for null, NaN, other texts and anything else. Infinities stay.
std::optional<double> _num(const Json& v);

/// The name stem of a path or name: backslashes as "/", the last component
/// without its last extension, in lower case ("C:\Robos\Alpha.ex5" -> "alpha").
/// Null or empty gives "".
std::string _stem(const Json& caminho);
std::string _stem(const std::string& caminho);

/// A confirmation label split into the optimization's label and the pass
/// number: the label must end in "__passe" and digits ("abc__passe3__passe12"
/// -> {"abc__passe3", 12}). Absent otherwise.
std::optional<std::pair<std::string, std::int64_t>> _passe(const std::string& rotulo);

/// The plateau ratio of the pass at position `linha` of `df`: the median
/// recovery factor of the passes within one grid step (step x 1.0001) of it in
/// every parameter of `params` with a positive step in `faixas` (name ->
/// [inicio, passo, fim]), itself excluded, over its own. Returns (ratio,
/// neighbours); the ratio is absent without neighbours or with an own recovery
/// factor <= 0, NaN when that factor is NaN or missing. The recovery factor
/// is read as the choice of passes reads it (`otimizacao::numero_de_criterio`:
/// an empty cell missing, a number text its number). Raises ErroChave for a
/// missing "passe", "recuperacao" or stepped parameter column, ErroTipo when a
/// stepped parameter column holds texts or a recovery factor a text that is
/// no number.
std::pair<std::optional<double>, std::int64_t> plato_do_passe(const otimizacao::Tabela& df,
                                                              const std::vector<std::string>& params,
                                                              const Json& faixas, size_t linha);

/// `de` over `sobre` (both through `_num`); absent when either is absent or
/// `sobre` <= 0.
std::optional<double> _razao(const Json& de, const Json& sobre);

/// The row with the latest "rodado_em": the rows in ascending date-text order,
/// a missing date (absent, null or NaN) before every text, even the empty one;
/// the last of them, and of rows with the same date the last in table order.
/// Null when empty.
const Json* _mais_recente(const std::vector<const Json*>& linhas);

// ---------------------------------------------------------------------------
// Context

/// An optimization's sheet as the meter keeps it.
struct Planilha {
  otimizacao::Passes passes;  ///< the passes table and the sheet's parameter names
  Json faixas;                ///< parameter name -> [inicio, passo, fim] of the optimization's ranges
};

/// What the meter reads of one library row, and what the outside sources say
/// of it: all a score needs besides the row's siblings, kept by a caller that
/// scores a library's rows group by group between calls (`nota_entre`).
struct MedidaDaLinha {
  std::string teste;                                   ///< the test id as text
  bool fora = false;                                   ///< of an out-of-sample battery
  std::optional<double> modelo, lucro, ret_dd_ano, trades;
  std::pair<bool, std::string> data;                   ///< (has a run date, its text)
  std::pair<std::string, std::string> datas;           ///< the requested dates (`Contexto::datas`)
  Json otim;                                           ///< the pass behind it (`Contexto::otimizacao`), or null
  Json wf;                                             ///< the walk-forward record of its robot and symbol, or null
};

/// The outside sources of one screen call. Build it with `montar`; it reads
/// sheets on the first question that needs them and all walk-forward plans on
/// the first walk-forward question, and caches everything for its life.
struct Contexto {
  /// Queue test id -> its stored test, decoded. A context made from a plain
  /// table of the queue decodes a stored test when a question first needs it
  /// (and keeps it here); one made from queue rows decodes them all at once.
  std::map<std::string, Json> specs;
  TabelaBiblioteca df;                ///< the library rows answered about
  std::optional<std::filesystem::path> pasta_wf;  ///< folder of the walk-forward plans
  /// Reads a sheet (the passes reader unless the caller gives another).
  walkforward::LerPasses ler_passes;
  /// (robot stem, symbol, timeframe, label) -> finished optimizations (spec,
  /// report path), in queue order.
  std::map<std::vector<std::string>, std::vector<std::pair<Json, std::string>>> _otim;
  /// Report path -> its sheet, or absent when it could not be used.
  std::map<std::string, std::optional<Planilha>> _planilhas;
  /// (robot stem, symbol) -> walk-forward record; absent until first asked.
  std::optional<std::map<std::pair<std::string, std::string>, Json>> _wf;
  /// Sibling key -> row positions in `df`; absent until first asked.
  std::optional<std::unordered_map<std::string, std::vector<size_t>>> _grupos;
  /// What the meter read of the rows of `df`, and the stored tests not yet
  /// decoded; built as questions need them.
  struct Interno;
  std::shared_ptr<Interno> _interno;

  /// A context over the queue rows (`spec`, `id`, `estado`, `relatorio` are
  /// read; a row whose spec is not JSON text is skipped), the library table and
  /// the plans folder. Finished optimizations with a report are indexed by
  /// their optimization key.
  static Contexto montar(const std::vector<Json>& fila_testes, TabelaBiblioteca df,
                         std::optional<std::filesystem::path> pasta_wf,
                         walkforward::LerPasses ler_passes = otimizacao::passes);

  /// The same context over a plain table of the queue (its columns `id`,
  /// `spec`, `estado` and `relatorio`, read as `Fila::testes` gives them) and
  /// no library table (`notas` brings its own): only the finished tests
  /// with a report are decoded now, and of them only the member
  /// `otimizacao`, but for the optimizations; every other stored test when a
  /// question first needs it. The answers are those of `montar` over the
  /// same rows.
  static Contexto montar(banco::Tabela fila_testes, std::optional<std::filesystem::path> pasta_wf,
                         walkforward::LerPasses ler_passes = otimizacao::passes);

  /// The sheet of an optimization, read once per report path. A sheet that
  /// cannot be read, or that lacks the "passe" or "recuperacao" column, is
  /// logged once ("overfit: planilha da otimizacao ilegivel (...): ...") and
  /// answers null from then on.
  const Planilha* _planilha(const Json& spec, const std::string& relatorio);

  /// The stored test of queue id `id` (decoded now when it was not yet), or
  /// null when the queue has none that decodes to an object.
  const Json* _spec(const std::string& id);

  /// The optimization pass behind test `teste` (traced by its label
  /// "<label>__passe<n>"): {"plato", "vizinhos", "n_params"}, or null. Same-start
  /// optimizations are tried first; a sheet that fails is passed over.
  Json otimizacao(const Json& teste);
  /// The same by the test id's text.
  Json _otimizacao(const std::string& id);
  /// The same of a test whose stored test is the queue's text `spec` (none:
  /// the queue has no such test), decoded only when it may hold a pass label.
  Json otimizacao_de(const std::optional<std::string_view>& spec);
  /// The same of the decoded stored test `spec` (any value; only an object
  /// has a label).
  Json otimizacao_do_teste(const Json& spec);

  /// The latest readable walk-forward plan with a chosen window for this robot
  /// (by stem) and symbol (exact): {"bateria", "wfe", "pbo", "estabilidade",
  /// "n_params"}, or null.
  Json walkforward(const Json& robo, const Json& simbolo);
  /// The same by the robot's stem and the symbol's text.
  Json _walkforward(const std::string& stem, const std::string& simbolo);
  /// The walk-forward record the meter takes for a row whose `robo` and
  /// `simbolo` read as these texts: null without a single record at all,
  /// else `_walkforward` of the robot's stem and the symbol.
  Json walkforward_de(const std::string& robo, const std::string& simbolo);

  /// The requested dates of a library row: those of its stored test in the queue,
  /// else its own "inicio"/"fim" cut to 10 characters with "-" as ".".
  std::pair<std::string, std::string> datas(const Json& linha);

  /// The sibling key: text forms of "robo", "simbolo", "periodo", "parametros".
  static std::string _chave(const Json& l);

  /// The other rows of `df` with the same sibling key (the row's own test id
  /// left out), in table order.
  std::vector<const Json*> _irmaos(const Json& linha);
};

// ---------------------------------------------------------------------------
// Meters

/// Out-of-sample battery suffix (the library's) and the real-ticks model.
using biblioteca::SUFIXO_FORA;
inline constexpr int MODELO_TICKS_REAIS = 4;

/// The meter of one library row: the score of `nota` (total 7), then "itens"
/// (the seven rules in order, each {"regra", "valor", ["extra",] "status",
/// "peso"}, values rounded to 4 decimals) and "walkforward" (the battery of the
/// plan used, or null). Refuses no row: missing data gives "sem_dado".
Json medir(const Json& linha, Contexto& ctx);

/// `df` with the columns "overfit" (score or null), "overfit_nivel" and
/// "overfit_usadas" set on every row (replaced when present, added at the end
/// otherwise); `df` itself is not changed.
TabelaBiblioteca anotar(const TabelaBiblioteca& df, Contexto& ctx);

/// The three columns of `anotar` for one row.
struct Nota {
  std::optional<std::int64_t> nota;  ///< the score, none without enough rules with data
  const char* nivel = "sem_dado";    ///< "baixo", "medio", "alto" or "sem_dado"
  std::int64_t usadas = 0;           ///< rules with data
};

/// `anotar`'s columns for every row of a plain table of the library
/// (`Biblioteca::tabela`; the columns the meter reads: teste, robo, simbolo,
/// periodo, parametros, bateria, modelo, lucro, ret_dd_ano, trades,
/// rodado_em, inicio, fim; a column the table lacks reads as null), in
/// order, the rows read as the values `buscar` gives; `ctx.df` is not used
/// (the table's rows are the siblings). Same answers as `anotar` over the
/// same rows.
std::vector<Nota> notas(const banco::Tabela& t, Contexto& ctx);

/// The columns of a library table that the meter reads.
extern const std::vector<std::string> COLUNAS_LIDAS;

/// Where the columns of `COLUNAS_LIDAS` are in a plain table of the library
/// (none for one it lacks), found once for all its rows.
struct ColunasDoMedidor {
  std::vector<std::optional<size_t>> posicoes;
};
ColunasDoMedidor colunas_do_medidor(const banco::Tabela& t);

/// What the meter reads of row `linha` of a plain table of the library (the
/// columns of `COLUNAS_LIDAS`; one it lacks reads as null), its requested
/// dates its own (`datas_pedidas` gives them with its stored test's), `otim`
/// and `wf` null for the caller (`Contexto::otimizacao_de`,
/// `Contexto::walkforward_de`).
MedidaDaLinha medida_da_linha(const banco::Tabela& t, size_t linha, const ColunasDoMedidor& colunas);

/// Whether a stored test's text may decode to a label that ends in
/// "__passe<n>": when not, `Contexto::otimizacao_de` answers null without
/// reading it or the context, so a caller may leave such texts out (on as
/// many threads as it likes) and ask only for the others.
bool pode_ter_passe(std::string_view texto);

/// The requested dates of a library row whose `inicio` and `fim` read as
/// these texts (a number in full, null as empty), as `Contexto::datas` gives
/// them: those of its stored test, `spec` (the queue's text of it; none when
/// the queue has no test of that id), when it is a JSON object with both,
/// else the row's own.
std::pair<std::string, std::string> datas_pedidas(const std::string& inicio, const std::string& fim,
                                                  const std::optional<std::string_view>& spec);

/// The sibling key of row `linha` of such a table: the rows whose keys are
/// equal are each other's siblings (`Contexto::_irmaos`).
std::string chave_de_irmaos(const banco::Tabela& t, size_t linha, const ColunasDoMedidor& colunas);

/// `anotar`'s columns for a row among its siblings `irmaos` (the rows of its
/// sibling key but itself, in table order): the score `notas` gives it when
/// each of them holds what `medida_da_linha` and the context say of them.
Nota nota_entre(const MedidaDaLinha& linha, const std::vector<const MedidaDaLinha*>& irmaos);

/// A number, unique in the process, that changes whenever the queue's copy
/// in memory (`Fila::espelho`; call inside it) changes in what a context made
/// from its rows (`Contexto::montar` of a plain table) reads: a test added or
/// removed, a stored test rewritten, a finished optimization's report. Tests
/// that are only reserved, started or finished as single tests leave it as
/// it was, so the scores of a library need not be worked out again.
std::uint64_t versao_da_fila(const banco::Espelho::Leitura& fila);

/// The same, but changing only when what a context indexes of the queue's
/// finished optimizations changes: one with a report appears or goes, or
/// its stored test or report is rewritten.
std::uint64_t versao_das_otimizacoes(const banco::Espelho::Leitura& fila);

/// The queue's rows (of its copy, inside `Fila::espelho`) that a context
/// indexes as finished optimizations, in the copy's order: a context made
/// from a plain table of these alone (`Contexto::montar`) knows every pass
/// one made of the whole queue knows.
std::vector<const banco::Espelho::Linha*> otimizacoes_da_fila(const banco::Espelho::Leitura& fila);

/// The four-rule meter of a walk-forward result: "wfe" and "pbo" of the
/// summary, the largest "uso_faixa" of the plan's stability and the
/// out-of-sample trades per optimized parameter; the score with "total" 4,
/// then "itens". Raises the errors of `walkforward::estabilidade`.
Json medir_walkforward(const walkforward::Plano& plano, const Json& resumo, const Json& trades_fora);

}  // namespace quorvex::overfit
