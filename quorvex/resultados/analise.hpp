// Analyses of finished tests' trade lists, without running the tester again:
// the Monte Carlo of the trade order, the result by entry hour and weekday
// with its "what if" removals, and the portfolio of several robots, each with
// the plain-text report the command line prints.
//
// Shared measures: every drawdown here is measured on the closed-trade
// balance, trade by trade, in money: the running sum of the results in the
// given order, starting at 0, below its running peak, the peak never below 0
// (the same drawdown as `dd` of `metricas::calcular`). A ratio whose divisor
// is 0 is +infinity when its numerator is above 0, else 0.0. Sums of results
// are exactly rounded (`soma_exata`); the balance adds in row order.
//
// Rounding: a value rounded to k decimals is the nearest multiple of 10^-k to
// the exact binary value, an exact tie to the even digit (`arredondar`); a
// text with k decimals is fixed-point with the same rounding (`fixo`).
//
// Every function is pure: it reads its inputs, changes nothing, writes no file
// and no log, keeps nothing between calls and is safe from any thread. Nothing
// is caught here; errors reach the caller unchanged.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "quorvex/relatorios/relatorio.hpp"

namespace quorvex::analise {

// ---------------------------------------------------------------------------
// Measures of a sequence of results

/// The balance drawdown of `resultados` in their order: the largest
/// difference between the running peak (raised to at least 0) and the running
/// sum. 0.0 for an empty list; never negative.
double _dd(const std::vector<double>& resultados);

/// Total result over `_dd`: the quotient when the drawdown is above 0
/// (negative for a losing total); otherwise +infinity for a total above 0,
/// else 0.0.
double _ret_dd(const std::vector<double>& resultados);

/// Profit factor: the sum of the results above 0 over minus the sum of those
/// below 0 (results of exactly 0 count in neither); without a loss +infinity
/// when there is a win, else 0.0.
double _pf(const std::vector<double>& resultados);

/// The p-th percentile (0 to 100) of `ordenados` (sorted ascending) by linear
/// interpolation between the two closest ranks: h = (c - 1) x (p / 100),
/// j = floor(h), v[j] + (h - j) x (v[j+1] - v[j]), v[j] itself at the last
/// index. Raises ErroValor for an empty list.
double _percentil(const std::vector<double>& ordenados, double p);

// ---------------------------------------------------------------------------
// The generator

/// The Monte Carlo's pseudo-random generator, one per call, seeded. Its stream
/// is fixed by this code alone, never by a standard library's distributions,
/// so a seed gives the same draws on every platform and compiler: the 64-bit
/// Mersenne Twister (std::mt19937_64, fully specified by the standard) seeded
/// with the seed's 64-bit two's-complement value, and bounded draws by
/// Lemire's multiply-and-reject method over its raw 64-bit outputs.
class Gerador {
 public:
  explicit Gerador(std::int64_t semente);
  /// A uniform whole number in [0, limite); `limite` must be at least 1.
  std::uint64_t abaixo(std::uint64_t limite);
  /// A uniformly random order of `v` in place (Fisher-Yates, from the last
  /// position down, each swap partner drawn by `abaixo`).
  void embaralhar(std::vector<double>& v);

 private:
  std::mt19937_64 motor_;
};

// ---------------------------------------------------------------------------
// Monte Carlo

/// Most simulations of one `monte_carlo` call. The text shows percentages to
/// one decimal, and from a million simulations on the sampling error of any
/// of them (at most 50/sqrt(n) points) stays within half of that decimal:
/// more runs change nothing it shows, and only cost memory (three reals per
/// simulation) and time.
inline constexpr std::int64_t MAX_SIMULACOES = 1000000;

/// One Monte Carlo result; built only by `monte_carlo`, read by `texto_mc`.
struct MonteCarlo {
  std::int64_t n;                ///< number of simulations, as passed
  std::string metodo;            ///< "embaralhar" or "reamostrar", as passed
  double lucro;                  ///< sum of every result [2]
  double dd_backtest;            ///< drawdown in the list's own order [2]
  double dd_p50;                 ///< median of the simulated drawdowns [2]
  double dd_p95;                 ///< 95th percentile of them [2]
  double dd_p99;                 ///< 99th percentile of them [2]
  double percentil_do_backtest;  ///< % of simulations whose drawdown is at most the backtest's + 1e-9 [1]
  double lucro_p05;              ///< 5th percentile of the simulated totals [2]
  double ret_dd_p05;             ///< 5th percentile of the simulated Ret/DD (1e9 stands for "no drawdown, profit") [2]
  double chance_prejuizo;        ///< % of simulations whose total is below 0 [1]

  bool operator==(const MonteCarlo&) const = default;
};

/// `n` simulations of the trade list `tr`: "embaralhar" shuffles the order of
/// the results (the total stays, the drawdown changes), "reamostrar" draws as
/// many results as the list has, with replacement. One `Gerador(semente)`
/// serves every simulation, in order; so the same list, count, method and
/// seed always give the same record. Each simulation's Ret/DD is its total
/// over its drawdown, or 1e9 without drawdown and with a profit, else 0.0. An
/// empty list gives 0.0 everywhere but `percentil_do_backtest`, 100.0.
/// Raises ErroValor "metodo deve ser 'embaralhar' ou 'reamostrar'" for any
/// other method (letter case counts), before anything else is read, and
/// ErroValor for `n` below 1 or above MAX_SIMULACOES, before anything is
/// allocated. Three work arrays of `n` reals each; each simulation is one
/// pass over the trades.
MonteCarlo monte_carlo(const std::vector<Trade>& tr, std::int64_t n = 2000, std::string_view metodo = "embaralhar",
                       std::int64_t semente = 0);

/// The Monte Carlo as text: 4 lines for "embaralhar", 5 for "reamostrar"
/// (the luck line of the resampled total), joined by "\n", none after the
/// last.
std::string texto_mc(const MonteCarlo& m);

// ---------------------------------------------------------------------------
// Result by entry hour and weekday, and what if

/// The weekday labels, Monday first (index = `DataHora::dia_semana`).
inline const std::vector<std::string> DIAS = {"seg", "ter", "qua", "qui", "sex", "sab", "dom"};

/// One row of the group table.
struct LinhaGrupo {
  int grupo;                 ///< entry hour 0 to 23, or weekday number 0 (Monday) to 6
  std::string rotulo;        ///< "dia": the label of `DIAS`; "hora": the hour in decimal ("9", "14")
  std::int64_t trades;       ///< trades of the group
  double lucro;              ///< their summed result [2]
  double pf;                 ///< `_pf` of their results in list order [2]; +infinity for wins without a loss
  double lucro_1a_metade;    ///< summed result of those entered before the midpoint [2]
  double lucro_2a_metade;    ///< of those entered at the midpoint or later [2]

  bool operator==(const LinhaGrupo&) const = default;
};

/// The results grouped by entry hour (`chave` "hora") or entry weekday
/// ("dia"): one row per group that has trades, in ascending group number. The
/// period's midpoint is the earliest entry plus half the span to the latest
/// entry, over the whole list, kept exact (half seconds count). Raises
/// ErroValor for another `chave`. An empty list gives no row.
std::vector<LinhaGrupo> por_grupo(const std::vector<Trade>& tr, std::string_view chave);

/// One suggested removal of `e_se`.
struct Sugestao {
  std::string tirar;           ///< "dia sex", "hora 9h", "hora 14h"
  std::int64_t trades_tirados; ///< trades of the group left out
  double ret_dd_antes;         ///< `_ret_dd` of every result [2]
  double ret_dd_depois;        ///< `_ret_dd` of the remaining results [2]
  double pf_depois;            ///< `_pf` of the remaining results [2]
  double lucro_depois;         ///< their sum [2]
  std::int64_t trades_depois;  ///< remaining trades
  bool consistente;            ///< both halves' (rounded) results of the group below 0

  bool operator==(const Sugestao&) const = default;
};

/// The weekdays, then the hours, whose rounded result is below 0 and whose
/// removal raises the Ret/DD of what remains (strictly, unrounded), keeping
/// only those that leave at least `min_trades_total` trades; consistent ones
/// first, then by rounded `ret_dd_depois` descending, ties in build order
/// (weekdays Monday to Sunday, then hours 0 to 23). Not capped.
std::vector<Sugestao> e_se(const std::vector<Trade>& tr, std::int64_t min_trades_total = 200);

/// The weekday table of `tr` and the first 8 suggestions of `sugs`, in their
/// order, as text (lines joined by "\n", none after the last).
std::string texto_e_se(const std::vector<Trade>& tr, const std::vector<Sugestao>& sugs);

// ---------------------------------------------------------------------------
// Portfolio

/// A portfolio's input: robot name -> that robot's trade list, in the order
/// the caller built it (the order matters for ties). Names are distinct.
using TradesPorRobo = std::vector<std::pair<std::string, std::vector<Trade>>>;

/// A pair of robots and the correlation of their daily results [2].
using Par = std::tuple<std::string, std::string, double>;
/// A robot, its profit [2] and its Ret/DD alone [2].
using Contribuicao = std::tuple<std::string, double, double>;

/// The joined result of several robots.
struct Carteira {
  std::vector<std::string> robos;   ///< the names, in the input's order
  std::int64_t trades;              ///< trades of all robots
  double lucro;                     ///< summed result [2]
  double dd;                        ///< drawdown of the joined trades in exit order [2]
  double ret_dd;                    ///< lucro / dd [2]; without drawdown +infinity for a profit, else 0.0
  double pf;                        ///< `_pf` of the joined results [2]
  double soma_dd_individual;        ///< sum of each robot's drawdown in its exit order [2]
  double correlacao_media;          ///< mean of the pairs' rounded correlations [2]; 0.0 without a pair, NaN when a pair has none
  std::vector<Par> pares_mais_correlacionados = {};  ///< the 5 highest, first name earlier by name
  std::vector<Contribuicao> contribuicao = {};      ///< one per robot, highest rounded profit first

  bool operator==(const Carteira&) const = default;
};

/// Joins the trade lists (stable sort by exit time: trades closing at the same
/// instant keep the input's robot order) and measures the portfolio. Daily
/// results: one row per exit date with any trade, one column per robot that
/// has a trade (name order, byte comparison), 0.0 where a robot closed nothing
/// that day; a Pearson correlation per pair of columns, NaN when either
/// column holds one value on every date. Pairs whose correlation is NaN rank
/// after every number. A robot with an empty list counts with 0.0 profit and
/// no column. Raises ErroArgumento when a name repeats.
Carteira carteira(const TradesPorRobo& trades_por_robo);

/// The portfolio report (lines joined by "\n", none after the last; the
/// drawdown comparison line is left out when `soma_dd_individual` is 0).
std::string texto_carteira(const Carteira& c);

}  // namespace quorvex::analise
