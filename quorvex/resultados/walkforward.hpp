// Walk-forward analysis: a test period cut into in-sample (IS) and
// out-of-sample (OOS) windows, one IS and one OOS optimization per window, the
// choice of each window's combination by its plateau score on the IS sheet,
// how that choice ranked out of sample (PBO), the OOS confirmation tests, and
// the summary, report text, parameter stability and verdict of a plan.
//
// Nothing here starts threads or processes; the only state is the plan file
// `dados/walkforward/<bateria>.json`. Numbers that are not measured are NaN; a
// ratio without a denominator is +infinity (callers turn these into null and
// "inf" before a result goes out as JSON). Every function is safe from any
// thread as long as no two threads share one `Plano`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvex/nucleo/datahora.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/relatorios/otimizacao.hpp"
#include "quorvex/relatorios/relatorio.hpp"
#include "quorvex/testes/teste.hpp"

namespace quorvex::walkforward {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

/// Date texts of tests and windows: "AAAA.MM.DD".
inline constexpr const char* FMT = "%Y.%m.%d";

// ---------------------------------------------------------------------------
// Records and the plan file

/// One window. Dates and ids are set when the plan is built and never change;
/// the analysis fills `escolha` to `confirmacao_id`.
struct Janela {
  std::int64_t n = 0;       ///< 1 for the first window, consecutive in list order
  std::string is_inicio;    ///< IS start date
  std::string is_fim;       ///< IS end date
  std::string oos_inicio;   ///< OOS start date, always equal to `is_fim`
  std::string oos_fim;      ///< OOS end date
  std::string is_id;        ///< test id of the window's IS optimization
  std::string oos_id;       ///< test id of the window's OOS optimization
  Json escolha = Json::object();  ///< parameter name -> chosen value; empty: no choice
  double nota_is = NaN;           ///< plateau score of the choice in the IS sheet
  double lucro_is = NaN;          ///< the choice's profit in the IS sheet
  double lucro_oos_otim = NaN;    ///< the same combination's profit in the OOS sheet
  double rank_oos = NaN;          ///< its relative rank in the OOS sheet, 0 worst .. 1 best
  std::string confirmacao_id;     ///< id of the single test of the choice over the OOS dates
};

/// One walk-forward plan; the plan file is named after `bateria`.
struct Plano {
  std::string bateria;            ///< battery of the window optimizations
  Json base;                      ///< the base optimization in its mapping form (`para_dict`)
  std::vector<std::string> params;  ///< the base's range parameters, in the base's order
  std::int64_t is_meses = 0;      ///< IS length in months (of the first IS in an anchored plan)
  std::int64_t oos_meses = 0;     ///< OOS length in months
  std::string tipo;               ///< "movel" or "ancorado"
  std::string criterio = "recuperacao";  ///< key of the choice criteria (passes-table column)
  std::int64_t min_trades_total = 200;   ///< trades a combination needs over the whole period
  std::vector<Janela> janelas;    ///< the windows, in order

  /// Writes the plan file: UTF-8, one member per line indented one space per
  /// level, NaN defaults as the bare token NaN, no line end after the last
  /// brace. The file is replaced in one step (temporary sibling + rename), so
  /// an interrupted save leaves the previous plan intact; missing folders are
  /// created. Raises ErroSO on failure.
  void salvar(const std::filesystem::path& arq) const;

  /// Reads a plan file back exactly as saved. Raises ErroSO (cannot read),
  /// ErroDecodificacao/ErroJSON (not UTF-8 JSON; a byte-order mark counts as
  /// invalid), ErroChave("janelas") when that member is absent, and ErroTipo
  /// for a member that is no field, a missing required field or a value of the
  /// wrong kind. Missing `criterio` and `min_trades_total` take their defaults.
  static Plano ler(const std::filesystem::path& arq);

  /// `min_trades_total` scaled to the stretch `inicio`..`fim`: total times the
  /// stretch's days over the base period's days (0 days counts as 1), rounded
  /// half to even. Raises ErroValor on a malformed date and the errors of
  /// `TesteMT5::de_dict` when `base` does not rebuild.
  std::int64_t min_trades(const std::string& inicio, const std::string& fim) const;
};

/// The plan file of a battery: <raiz>/dados/walkforward/<bateria>.json. The
/// name is checked first (letters, digits, "_" and "-", 1 to 40 characters),
/// so no outside text can steer the path; ErroValor otherwise.
std::filesystem::path caminho_plano(const std::filesystem::path& raiz, const std::string& bateria);

/// Raises ErroValor "nome da bateria: use so letras, numeros, _ ou - (ate 40)"
/// unless `bateria` fully matches ^[A-Za-z0-9_-]{1,40}$.
void validar_bateria(const std::string& bateria);

// ---------------------------------------------------------------------------
// Dates and windows

/// A date text "AAAA.MM.DD" as a date. Raises ErroValor when it is not a real
/// day in that form.
Data _d(const std::string& s);
/// A date as "AAAA.MM.DD".
std::string _s(const Data& d);
/// `d` plus `meses` calendar months, the day clamped to the target month.
Data _mais_meses(const Data& d, int meses);

/// Cuts `inicio`..`fim` into windows, `n` and the four dates set. "movel": the
/// IS keeps its length and moves by `oos_meses`; "ancorado": every IS starts at
/// `inicio`. An OOS tail shorter than 28 days joins the previous window; the
/// last OOS always ends at `fim`. Raises ErroValor, in this order: "tipo deve
/// ser 'movel' ou 'ancorado'", "is_meses e oos_meses devem ser maiores que
/// zero", a malformed date, "periodo curto demais para essas janelas".
std::vector<Janela> janelas(const std::string& inicio, const std::string& fim, std::int64_t is_meses,
                            std::int64_t oos_meses, const std::string& tipo = "movel");

/// Builds the plan of a base optimization and its window optimizations, in the
/// order window 1 IS, window 1 OOS, window 2 IS, ... Each is the base with only
/// `inicio`, `fim` and `rotulo` (L_wfNN_is / L_wfNN_oos, L the base label or
/// "wf") changed. Neither queues nor saves. Raises ErroValor "o teste base
/// precisa ser uma otimizacao (com faixas)" first, then the battery-name error
/// of `validar_bateria`, then the errors of `janelas`.
std::pair<Plano, std::vector<TesteMT5>> montar(const TesteMT5& base, const std::string& bateria,
                                               std::int64_t is_meses, std::int64_t oos_meses,
                                               const std::string& tipo = "movel",
                                               const std::string& criterio = "recuperacao",
                                               std::int64_t min_trades_total = 200);

// ---------------------------------------------------------------------------
// Plateau score over the parameter grid

/// Plateau scores, one per row of the scored table (NaN for rows that got none).
struct NotasPlato {
  std::vector<double> nota;   ///< `_nota`: median over the combination's grid neighbours
  std::vector<double> media;  ///< `_media`: their exactly summed mean
};

/// Position of every value of a parameter column on its axis (the distinct
/// values present, ascending; exact equality). A value absent from the column
/// is not on the axis, so its two sides are adjacent.
std::vector<std::int32_t> posicoes_eixo(const std::vector<double>& coluna);
std::vector<std::int32_t> posicoes_eixo(const std::vector<std::string>& coluna);

/// The plateau score of every row, given the axis positions of each parameter
/// (`posicoes[p][linha]`, all of `linhas` rows) and the column to score. Two
/// combinations are neighbours when every position differs by at most 1
/// (diagonals and the combination itself included). Of rows with the same
/// combination only the last is scored and stands for it; the others get NaN.
/// A NaN among a combination's values makes both its scores NaN. The
/// combinations are indexed in a trie probed only along offsets that exist,
/// so the cost follows the neighbours actually present (near linear), not 3^k
/// per row. Raises ErroArgumento when a position list has not `linhas` values.
NotasPlato nota_plato(const std::vector<std::vector<std::int32_t>>& posicoes, size_t linhas,
                      const std::vector<double>& valores);

/// The row to choose: among rows whose `trades` is at least `min_trades` (all
/// rows when `min_trades` is 0; a missing count, NaN, is dropped otherwise), the
/// greatest by `_nota`, then `_media`, then the criterion value, NaN after every
/// number in each key, the earliest row on a full tie. Absent when no row is
/// left. `trades` may be empty when `min_trades` is 0.
std::optional<size_t> escolher_linha(const NotasPlato& notas, const std::vector<double>& criterio,
                                     const std::vector<double>& trades, std::int64_t min_trades);

/// Rows whose every parameter value differs from the chosen one by less than
/// 1e-09 (`colunas[p]` parallel to `escolhidos[p]`), in row order.
std::vector<size_t> mesma_combinacao(const std::vector<std::vector<double>>& colunas,
                                     const std::vector<double>& escolhidos, size_t linhas);

/// The plateau scores of a passes table: `params` are the parameter columns
/// (numbers, or texts compared as texts), `coluna` the column scored, read
/// as a criterion's column (`otimizacao::numero_de_criterio`: number texts
/// such as "inf" are numbers, an empty cell is missing and leaves every
/// neighbourhood holding it unscored). Raises ErroChave naming a missing
/// column and ErroTipo when `coluna` holds other texts. The table is not
/// changed.
NotasPlato nota_plato(const otimizacao::Tabela& df, const std::vector<std::string>& params,
                      const std::string& coluna);

/// A chosen row of a passes table.
struct LinhaEscolhida {
  size_t posicao = 0;      ///< its position in the table given
  std::int64_t rotulo = 0; ///< its row label (position in the full sheet)
  Json valores;            ///< column name -> cell, then "_nota" and "_media"
};

/// The row to choose by plateau: scores over all rows by the column of
/// `criterio`, then `escolher_linha` among rows with at least `min_trades`
/// trades (read as the criterion is: an empty count is missing and never
/// reaches the minimum). Absent when no row qualifies (an empty table
/// included). Raises ErroChave naming an unknown criterion or a missing
/// column (`trades` only when `min_trades` is not 0), ErroTipo for texts
/// where numbers are needed.
std::optional<LinhaEscolhida> escolher_plato(const otimizacao::Tabela& df, const std::vector<std::string>& params,
                                             const std::string& criterio = "recuperacao", std::int64_t min_trades = 0);

/// The rows of `df` that hold the combination `escolha` (each parameter within
/// 1e-09), with their labels, in table order. Raises ErroChave for a parameter
/// missing from `df` or from `escolha`, ErroTipo/ErroValor for values that are
/// not numbers.
otimizacao::Tabela _mesma_combinacao(const otimizacao::Tabela& df, const std::vector<std::string>& params,
                                           const Json& escolha);

/// `rank_relativo` over a criterion's column of a passes table, read by
/// `otimizacao::numero_de_criterio` (ErroChave when absent, ErroTipo when it
/// holds other texts).
double rank_relativo(const otimizacao::Tabela& df, const std::string& coluna, double valor);

/// Test id -> path of that optimization's result sheet; empty when it has not
/// finished.
using RelatorioDe = std::function<std::string(const std::string& id)>;
/// Reads a result sheet into its passes table (the optimization module's
/// `passes` in the program; tests may hand their own tables).
using LerPasses = std::function<otimizacao::Passes(const std::filesystem::path&)>;

/// Analyses the windows in place and returns one confirmation test per window
/// that got a choice, in window order: the IS sheet's plateau choice (with the
/// plan's minimum of trades for the IS stretch), its profit and relative rank
/// in the OOS sheet when that sheet holds the combination, and the single test
/// of the choice over the OOS dates (label L_wfNN_oos_escolha); the profits
/// are read as the criterion is, an empty cell NaN. A window without an IS
/// sheet or without a qualifying row is left as it was. Does not save the
/// plan. Nothing is caught: an unknown criterion (ErroChave, before
/// any window changes), an unreadable sheet, a missing column or a failed
/// test check reach the caller, with the windows before it already changed.
std::vector<TesteMT5> analisar(Plano& plano, const RelatorioDe& relatorio_de,
                               const LerPasses& ler = otimizacao::passes);

// ---------------------------------------------------------------------------
// Relative rank, PBO, numbers

/// Relative position of `valor` among `coluna`: (below + (equal - 1) / 2) /
/// (n - 1), 0.5 for n <= 1. A NaN (a missing value) ranks after every
/// number: it counts below every number and equal to every other NaN, so a
/// value of the column always ranks within 0..1 (a NaN among numbers alone
/// at 0).
double rank_relativo(const std::vector<double>& coluna, double valor);

/// Share of the known ranks strictly below 0.5; NaN when none is known.
double pbo(const std::vector<double>& ranks);

/// `v` as a number: an integer when whole (and within 64 bits), else the
/// floating value (NaN and infinities stay floating). A numeric text is parsed.
/// Raises ErroValor for a text that is no number and ErroTipo for any other
/// value (null included).
Json _num(const Json& v);

/// `v` as a floating number (a numeric text parsed); the errors of `_num`.
double _float(const Json& v);

/// Years from `ini` to `fim` (days / 365.25), never below 1e-9. Raises the
/// ErroValor of `_d`.
double _anos(const std::string& ini, const std::string& fim);

// ---------------------------------------------------------------------------
// Summary, report, stability and verdict

/// Confirmation test id -> its trade list (of which `saida` and `resultado`
/// are read).
using TradesFora = std::vector<std::pair<std::string, std::vector<Trade>>>;

/// The summary of a plan: "janelas", "janelas_com_escolha", "pbo" (NaN when
/// no chosen window has a rank), "wfe" (only when both per-year profit lists
/// exist and the IS mean is above 0), "janelas_oos_positivas", and, when
/// `trades_oos` is given and the chosen windows' confirmations hold trades,
/// "oos_trades", "oos_lucro", "oos_dd", "oos_ret_dd", "oos_pf" of the joined
/// curve. Raises ErroValor when `trades_oos` is not empty but names no chosen
/// window's confirmation, and the date errors of `_anos`.
Json resumo(const Plano& plano, const TradesFora* trades_oos = nullptr);

/// The plain-text report of a plan and its summary, lines joined by "\n",
/// without a final line end. Never fails on a summary made by `resumo`.
std::string texto(const Plano& plano, const Json& r);

/// Verdict thresholds.
inline constexpr double WFE_OK = 0.5;
inline constexpr double WFE_FALHA = 0.3;
inline constexpr double PBO_OK = 0.25;
inline constexpr double PBO_FALHA = 0.5;
inline constexpr double JANELAS_OK = 0.5;
inline constexpr double OOS_RET_DD_OK = 2.0;
inline constexpr double OOS_RET_DD_FALHA = 1.0;
inline constexpr double OOS_PF_OK = 1.4;

/// Per optimized parameter chosen in at least one window, in `params` order:
/// {"param", "valores", "menor", "maior", "distintos", "trocas", "faixa",
/// "uso_faixa"}; "faixa" null when the base has no range for it, "uso_faixa"
/// null when the range width is not above 0. Raises the errors of `de_dict`
/// and of `_num` for a chosen value that is no number.
Json estabilidade(const Plano& plano);

/// "sem_dado" for null or a floating NaN; else "ok"/"atencao"/"falha" against
/// the two bounds (higher better unless `maior_melhor` is false). Raises
/// ErroTipo when `valor` is not a number.
std::string _status(const Json& valor, double ok, double falha, bool maior_melhor = true);

/// The verdict {"nivel", "itens"}: the five items "wfe", "pbo", "janelas",
/// "oos_ret_dd", "oos_pf", each {"regra", "valor", "status"}, and the level
/// "sem_dado", "parcial", "nao_passou", "atencao" or "passou". `oos` is the
/// metrics mapping of the joined confirmation trades, or null. Raises ErroChave
/// when `oos` has trades but lacks "ret_dd", "pf" or "lucro", and the errors of
/// `_float` on values that are no numbers.
Json veredito(const Json& r, const Json& oos, bool completo);

}  // namespace quorvex::walkforward
