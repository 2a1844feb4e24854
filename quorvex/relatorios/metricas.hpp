// The platform's metrics of one test, computed from its trade list.
//
// `calcular` gives the main mapping (Ret/DD, profit factor, drawdown on the
// closed-trade balance, break-even hit rate, yearly results, the recent
// window); `extras` the further metrics of the robot databanks (annual return,
// drawdown %, CAGR, Sharpe, stability, symmetry, bars, exposure). The tally
// merges both into one row of the results library, whose columns are the keys.
//
// Rules shared by every metric:
// - Values are computed unrounded; only the value stored under each key is
//   rounded, to the nearest with its number of decimals, an exact tie to the
//   even digit (`arredondar`).
// - A ratio whose divisor is 0 is +infinity when its numerator is positive and
//   0.0 otherwise, unless the key's comment says 0.0 outright. No operation
//   divides by zero, raises, or returns not-a-number for a finite input.
// - A zeroed trade (a stop at its own entry price, or a result of at most
//   `ZERADO` in absolute value) is neither a win nor a loss; it still counts in
//   the number of trades, the net profit, the profit factor and the drawdowns.
// - Sums are exactly rounded (`soma_exata`); running balances add in row order.
//
// Every function is pure (reads the trade list, changes nothing) and safe
// from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvex/nucleo/datahora.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/relatorios/relatorio.hpp"

namespace quorvex {

/// Months of its first or last calendar year that a test must cover, strictly
/// more, for that year to count in `anos_negativos`.
inline constexpr double MESES_MIN_ANO_PARCIAL = 7;

/// Absolute result at or below which a trade is zeroed.
inline constexpr double ZERADO = 0.005;

/// Minutes per bar of each timeframe name.
inline constexpr std::array<std::pair<std::string_view, int>, 21> MINUTOS_POR_PERIODO = {{
    {"M1", 1},   {"M2", 2},   {"M3", 3},   {"M4", 4},    {"M5", 5},    {"M6", 6},     {"M10", 10},
    {"M12", 12}, {"M15", 15}, {"M20", 20}, {"M30", 30},  {"H1", 60},   {"H2", 120},   {"H3", 180},
    {"H4", 240}, {"H6", 360}, {"H8", 480}, {"H12", 720}, {"D1", 1440}, {"W1", 10080}, {"MN1", 43200},
}};

/// Minutes per bar of `periodo` in `MINUTOS_POR_PERIODO`; 60 for a name that is
/// not there.
int minutos_por_barra(std::string_view periodo);

/// One truth value per trade, aligned with `tr`: whether it is zeroed, that
/// is |resultado| <= ZERADO, or its `motivo` starts with "sl", blanks and a
/// run of digits, points and minus signs that reads as a number within
/// |preco_entrada| x 1e-7 + 1e-9 of `preco_entrada` (a stop moved to the entry;
/// the result does not matter then, since fills, commission and swap leave
/// such a trade a few cents away from zero).
std::vector<bool> zerados(const std::vector<Trade>& tr);

/// A result with the row of its trade in the list.
struct ResultadoDaLinha {
  size_t linha;
  double valor;
};

/// The results of the wins (not zeroed, above 0), of the losses (not zeroed,
/// below 0) and of the zeroed trades, each in row order with its row. A
/// not-a-number result is in none of them.
struct Separacao {
  std::vector<ResultadoDaLinha> ganhos;
  std::vector<ResultadoDaLinha> perdas;
  std::vector<ResultadoDaLinha> zerados;
};
Separacao separar(const std::vector<Trade>& tr);

/// Number of calendar years of `ano` (year -> summed result) whose result is
/// below 0 and of which the span from `ini` to `fim` covers strictly more than
/// `meses_min` months (`_meses_no_ano`): a short first or last year does not
/// count; a year with a result of exactly 0 never does.
std::int64_t anos_negativos(const std::map<int, double>& ano, DataHora ini, DataHora fim,
                            double meses_min = MESES_MIN_ANO_PARCIAL);

/// The test's length in years: whole days from the earliest `entrada` to the
/// latest `saida` (the rest of the last day dropped) / 365.25, at least
/// 1/365.25. 1/365.25 for an empty list.
double _anos(const std::vector<Trade>& tr);

/// Months of calendar year `ano` that the span from `ini` to `fim` covers:
/// whole days of its overlap with the year / 30.4375, 0 outside the span.
double _meses_no_ano(int ano, DataHora ini, DataHora fim);

/// The main metric mapping, keys in this order (decimals in brackets):
///   trades (integer), lucro [2], pf [3] (gross profit / gross loss), dd [2]
///   (largest fall of the closed-trade balance from its running peak, the
///   balance before the first trade, 0, being a peak), ret_dd [3] (lucro / dd),
///   ret_dd_ano [3] (lucro / dd / `_anos`), zerados (integer), acerto [4] (wins
///   / (wins + losses); 0.0 without either), ganho_medio [2] (0.0 without a
///   win), perda_media [2] (positive; 0.0 without a loss), acerto_empate [4]
///   (perda_media / (ganho_medio + perda_media); 0.0 when that sum is not
///   above 0), folga [4] (acerto - acerto_empate), pior_dia [2] (lowest sum of
///   results per exit date), anos_negativos (integer), por_ano (mapping from
///   the exit year, as its decimal text "2024", to the year's sum [2], years
///   ascending), inicio and fim (earliest entry and latest exit as
///   "AAAA-MM-DD HH:MM:SS"); then, only when the recent window holds a trade,
///   recente_trades (integer), recente_lucro [2], recente_pf [3] and
///   recente_ret_dd [3]. The recent window holds the trades whose exit is at
///   or after the latest exit moved back `recente_meses` calendar months; its
///   drawdown starts from a zero line.
/// An empty list gives exactly {trades: 0, lucro: 0.0, pf: 0.0, dd: 0.0,
/// ret_dd: 0.0}.
Json calcular(const std::vector<Trade>& tr, int recente_meses = 3);

/// The trading minutes between two times: the minutes from `ini` to `fim`
/// (with fractions) less 1440 for every Saturday and Sunday strictly between
/// their dates; 0.0 when `fim` is not after `ini`. Constant time.
double _minutos_uteis(DataHora ini, DataHora fim);

/// The extra metric mapping, keys in this order (decimals in brackets), every
/// value a floating number:
///   retorno_anual_pct [3] (lucro / deposito x 100 / years), dd_pct [3]
///   (largest fall of deposit + balance from its running peak, in percent of
///   the peak), cagr_pct [3] (-100.0 when the final balance is not above 0;
///   +infinity when the growth overflows, as a short and very profitable test
///   can make it), cagr_dd [3], payout [3] (mean win / mean loss), ganhos_perdas
///   [3] (wins / losses), r_expectancy [4] (mean result / mean loss; 0.0
///   without a loss), sharpe [3] (daily results over the business days from
///   the first entry's date to the last exit's, mean / sample deviation x
///   sqrt(252); 0.0 with fewer than two such days or no deviation; weekend
///   exits left out), estabilidade [4] (squared correlation of the
///   closed-trade curve with its index, signed by the final result; 0.0 for 2
///   trades or fewer or a flat curve), simetria [1] (100 x smaller / larger of
///   lucro_compra and lucro_venda; 0.0 when either is not above 0),
///   lucro_compra [2], lucro_venda [2], barras_media [1], barras_ganho [1],
///   barras_perda [1] (trading minutes per trade / minutes per bar of
///   `periodo`; 0.0 for an empty set), exposicao_pct [2] (trading minutes with
///   a trade open / trading minutes of the whole span; 0.0 for a span of none).
/// An empty list, or a deposit at or below 0, gives an empty mapping.
Json extras(const std::vector<Trade>& tr, double deposito = 10000.0, std::string_view periodo = "H1");

}  // namespace quorvex
