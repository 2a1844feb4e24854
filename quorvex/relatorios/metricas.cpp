/*
 * Turns a test's trade list into two Json mappings: the main metrics, and further ones that also
 * need a deposit and a bar length. Both entry points leave early on an empty list, which the
 * helpers that read the first element depend on. Each then takes the results in row order for the
 * running curves, splits the trades into wins, losses and zeroed ones, and finds the span from
 * earliest entry to latest exit. Figures stay unrounded until they are stored under their key. No
 * state is kept between calls.
 */
#include "quorvex/relatorios/metricas.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double DIAS_ANO = 365.25;
constexpr double DIAS_MES = DIAS_ANO / 12;

/// num / den, with the rule for a zero divisor: +infinity for a positive
/// numerator, else 0.0.
double razao(double num, double den) {
  // A list without losses makes bruto negate an empty sum, which can be -0.0; that still equals 0
  // here, so the profit factor becomes +infinity rather than -infinity.
  if (den == 0) return num > 0 ? INF : 0.0;
  return num / den;
}

double media(const std::vector<double>& v) { return v.empty() ? 0.0 : soma_exata(v) / static_cast<double>(v.size()); }

std::vector<double> valores(const std::vector<ResultadoDaLinha>& v) {
  std::vector<double> out;
  out.reserve(v.size());
  for (const auto& x : v) out.push_back(x.valor);
  return out;
}

/// Whole days from `a` to `b` (the rest of the last day dropped; floor for a
/// negative span, as a time difference counts its days).
std::int64_t dias_inteiros(DataHora a, DataHora b) {
  // Integer division truncates toward zero, so a negative span with a remainder needs one more
  // step down: -1 second gives quotient 0 and remainder -1, hence -1 day.
  std::int64_t d = b.segundos - a.segundos;
  std::int64_t q = d / 86400;
  if (d % 86400 != 0 && d < 0) --q;
  return q;
}

// Needs a non-empty list, since front() on an empty one is undefined. It scans every row because
// the list is not assumed to be sorted by entry.
DataHora primeira_entrada(const std::vector<Trade>& tr) {
  DataHora m = tr.front().entrada;
  for (const Trade& t : tr) m = std::min(m, t.entrada);
  return m;
}

DataHora ultima_saida(const std::vector<Trade>& tr) {
  DataHora m = tr.front().saida;
  for (const Trade& t : tr) m = std::max(m, t.saida);
  return m;
}

/// Largest fall of a running sum from its running peak, the starting line
/// (0) counting as a peak.
double rebaixamento(const std::vector<double>& r) {
  // Results 10, -4, -8, 5 give the curve 10, 6, -2, 3; the peak stays at 10 and the largest fall
  // is 12. A first trade of -5 already counts as a fall of 5.
  double curva = 0, pico = 0, dd = 0;
  for (double x : r) {
    curva += x;
    pico = std::max(pico, curva);
    dd = std::max(dd, pico - curva);
  }
  return dd;
}

/// Sum of the positive values and minus the sum of the negative ones.
std::pair<double, double> bruto(const std::vector<double>& r) {
  std::vector<double> pos, neg;
  for (double x : r) {
    if (x > 0) pos.push_back(x);
    if (x < 0) neg.push_back(x);
  }
  return {soma_exata(pos), -soma_exata(neg)};
}

/// Results summed per key (exit date, exit year), keys ascending. The trades
/// are sorted by key once and each run summed (an exact sum does not depend
/// on the order of its terms).
template <class F>
std::map<std::int64_t, double> somar_por(const std::vector<Trade>& tr, F chave) {
  std::vector<std::pair<std::int64_t, double>> pares;
  pares.reserve(tr.size());
  for (const Trade& t : tr) pares.emplace_back(chave(t), t.resultado);
  std::stable_sort(pares.begin(), pares.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<std::int64_t, double> somas;
  std::vector<double> grupo;
  for (size_t i = 0; i < pares.size();) {
    size_t f = i;
    grupo.clear();
    while (f < pares.size() && pares[f].first == pares[i].first) grupo.push_back(pares[f++].second);
    // Keys arrive in ascending order after the sort, so the end of the map is the right hint and
    // each insertion takes constant time.
    somas.emplace_hint(somas.end(), pares[i].first, soma_exata(grupo));
    i = f;
  }
  return somas;
}

/// Whether a stop comment ("sl <price>") names the trade's own entry price.
bool stop_na_entrada(const Trade& t) {
  const std::string& m = t.motivo;
  if (m.size() < 3 || m[0] != 's' || m[1] != 'l') return false;
  std::string resto = aparar_inicio(std::string_view(m).substr(2));
  if (resto.size() == m.size() - 2) return false;  // no blank after "sl"
  // Only the leading numeric run is read, so text after the price is ignored. A run that does not
  // parse, or an empty one, means the trade is not a stop at entry.
  size_t n = 0;
  while (n < resto.size() && ((resto[n] >= '0' && resto[n] <= '9') || resto[n] == '.' || resto[n] == '-')) ++n;
  if (n == 0) return false;
  auto preco = ler_float(std::string_view(resto).substr(0, n));
  if (!preco) return false;
  double pe = t.preco_entrada;
  // The tolerance scales with the price: an entry of 2000 allows about 0.0002, one of 1.1 about
  // 0.00000011. The fixed term keeps it above zero for an entry price near 0.
  return std::abs(*preco - pe) <= std::abs(pe) * 1e-7 + 1e-9;
}

}  // namespace

int minutos_por_barra(std::string_view periodo) {
  // Names must match exactly, including case: "M5" gives 5, but "m5" falls through to 60.
  for (const auto& [nome, minutos] : MINUTOS_POR_PERIODO)
    if (nome == periodo) return minutos;
  return 60;
}

std::vector<bool> zerados(const std::vector<Trade>& tr) {
  std::vector<bool> z;
  z.reserve(tr.size());
  for (const Trade& t : tr) z.push_back(std::abs(t.resultado) <= ZERADO || stop_na_entrada(t));
  return z;
}

Separacao separar(const std::vector<Trade>& tr) {
  Separacao s;
  std::vector<bool> z = zerados(tr);
  // The zeroed flag is tested before the sign, so a stop at entry that closed at -3.20 is not a
  // loss. The row index is kept so that extras can look up the same trade's bar count.
  for (size_t i = 0; i < tr.size(); ++i) {
    double r = tr[i].resultado;
    if (z[i])
      s.zerados.push_back({i, r});
    else if (r > 0)
      s.ganhos.push_back({i, r});
    else if (r < 0)
      s.perdas.push_back({i, r});
  }
  return s;
}

double _anos(const std::vector<Trade>& tr) {
  if (tr.empty()) return 1 / DIAS_ANO;
  double anos = static_cast<double>(dias_inteiros(primeira_entrada(tr), ultima_saida(tr))) / DIAS_ANO;
  // The floor keeps a test shorter than a day from making callers divide by zero years.
  return std::max(anos, 1 / DIAS_ANO);
}

double _meses_no_ano(int ano, DataHora ini, DataHora fim) {
  // The span is clipped to the year, from 1 January up to the next 1 January. For 2023-05-20 to
  // 2024-03-01, the year 2024 keeps 60 days, or about 1.97 months. A year outside the span gives a
  // negative overlap, which is raised to 0 below.
  DataHora a = std::max(ini, DataHora::de_dias(dias_de_data(ano, 1, 1)));
  DataHora b = std::min(fim, DataHora::de_dias(dias_de_data(ano + 1, 1, 1)));
  return static_cast<double>(std::max<std::int64_t>(dias_inteiros(a, b), 0)) / DIAS_MES;
}

std::int64_t anos_negativos(const std::map<int, double>& ano, DataHora ini, DataHora fim, double meses_min) {
  // The default limit of 7 months is 213.06 days, so a losing year needs at least 214 covered days
  // to count. A 365-day year is only 11.99 months, so a limit of 12 would leave it out.
  std::int64_t n = 0;
  for (const auto& [a, resultado] : ano)
    if (resultado < 0 && _meses_no_ano(a, ini, fim) > meses_min) ++n;
  return n;
}

Json calcular(const std::vector<Trade>& tr, int recente_meses) {
  Json m = Json::object();
  if (tr.empty()) {
    m["trades"] = 0;
    m["lucro"] = 0.0;
    m["pf"] = 0.0;
    m["dd"] = 0.0;
    m["ret_dd"] = 0.0;
    return m;
  }
  std::vector<double> r = resultados(tr);
  Separacao sep = separar(tr);
  // Gross profit and loss include the zeroed trades, while the mean win, mean loss and hit rate
  // below use only the decided ones.
  auto [gp, gl] = bruto(r);
  double dd = rebaixamento(r);
  double lucro = soma_exata(r);
  double gm = media(valores(sep.ganhos));
  // The empty case is handled apart so that negating a zero mean does not yield -0.0.
  double pm = sep.perdas.empty() ? 0.0 : -media(valores(sep.perdas));
  size_t decididos = sep.ganhos.size() + sep.perdas.size();
  double acerto = decididos ? static_cast<double>(sep.ganhos.size()) / static_cast<double>(decididos) : 0.0;
  // The hit rate at which the expected result is zero: with a mean win of 30 and a mean loss of 10
  // it is 10 / 40 = 0.25, as 0.25 x 30 equals 0.75 x 10.
  double empate = gm + pm > 0 ? pm / (gm + pm) : 0.0;
  DataHora ini = primeira_entrada(tr), fim = ultima_saida(tr);

  auto dia = somar_por(tr, [](const Trade& t) { return t.saida.dias(); });
  auto por_ano_bruto = somar_por(tr, [](const Trade& t) { return static_cast<std::int64_t>(t.saida.data().ano); });
  std::map<int, double> ano;
  for (auto& [a, v] : por_ano_bruto) ano.emplace(static_cast<int>(a), v);
  double pior_dia = INF;
  for (auto& [d, v] : dia) pior_dia = std::min(pior_dia, v);

  m["trades"] = static_cast<std::int64_t>(tr.size());
  m["lucro"] = arredondar(lucro, 2);
  m["pf"] = arredondar(razao(gp, gl), 3);
  m["dd"] = arredondar(dd, 2);
  m["ret_dd"] = arredondar(razao(lucro, dd), 3);
  // With no drawdown, the zero-divisor rule applies before the division by years, which avoids 0 /
  // 0 when the profit is also 0.
  m["ret_dd_ano"] = arredondar(dd == 0 ? razao(lucro, 0) : lucro / dd / _anos(tr), 3);
  m["zerados"] = static_cast<std::int64_t>(sep.zerados.size());
  m["acerto"] = arredondar(acerto, 4);
  m["ganho_medio"] = arredondar(gm, 2);
  m["perda_media"] = arredondar(pm, 2);
  m["acerto_empate"] = arredondar(empate, 4);
  // Taken from the unrounded rates, so it can differ in the last digit from the difference of the
  // two stored values.
  m["folga"] = arredondar(acerto - empate, 4);
  m["pior_dia"] = arredondar(pior_dia, 2);
  m["anos_negativos"] = anos_negativos(ano, ini, fim);
  Json por_ano = Json::object();
  for (auto& [a, v] : ano) por_ano[std::to_string(a)] = arredondar(v, 2);
  m["por_ano"] = std::move(por_ano);
  m["inicio"] = ini.texto();
  m["fim"] = fim.texto();

  // A trade belongs to the window by its exit alone, even if it was opened before the cut. With
  // recente_meses at 0 or above, the latest exit is inside, so the window holds at least one
  // trade.
  DataHora corte = somar_meses(fim, -recente_meses);
  std::vector<double> janela;
  for (const Trade& t : tr)
    if (t.saida >= corte) janela.push_back(t.resultado);
  if (!janela.empty()) {
    auto [gr, lr] = bruto(janela);
    double lucro_r = soma_exata(janela);
    m["recente_trades"] = static_cast<std::int64_t>(janela.size());
    m["recente_lucro"] = arredondar(lucro_r, 2);
    m["recente_pf"] = arredondar(razao(gr, lr), 3);
    m["recente_ret_dd"] = arredondar(razao(lucro_r, rebaixamento(janela)), 3);
  }
  return m;
}

double _minutos_uteis(DataHora ini, DataHora fim) {
  double total = static_cast<double>(fim.segundos - ini.segundos) / 60.0;
  if (total <= 0) return 0.0;
  // Only whole days between the two dates are deducted. Friday 22:00 to Monday 02:00 is 3120
  // minutes less 2 x 1440, so 240. Within one day or across two adjacent days the range is
  // reversed, and the result relies on fins_de_semana counting none.
  std::int64_t fins = fins_de_semana(ini.dias() + 1, fim.dias() - 1);
  return std::max(0.0, total - 1440.0 * static_cast<double>(fins));
}

namespace {

/// The annualised daily Sharpe ratio over the business days from the date of
/// `ini` to the date of `fim`; 0.0 with fewer than two days or no deviation.
double sharpe(const std::vector<Trade>& tr, DataHora ini, DataHora fim) {
  std::int64_t d0 = ini.dias(), d1 = fim.dias();
  if (d1 < d0) return 0.0;
  std::int64_t dias = (d1 - d0 + 1) - fins_de_semana(d0, d1);
  if (dias < 2) return 0.0;
  // Only the days with exits hold a non-zero result; the others count as 0.
  std::vector<double> com_saida;
  // Weekend exits are dropped because the divisor counts business days only.
  for (auto& [d, v] : somar_por(tr, [](const Trade& t) { return t.saida.dias(); }))
    if (d >= d0 && d <= d1 && dia_semana_de_dias(d) < 5) com_saida.push_back(v);
  double n = static_cast<double>(dias);
  double m = soma_exata(com_saida) / n;
  std::vector<double> quadrados;
  quadrados.reserve(com_saida.size() + 1);
  for (double v : com_saida) quadrados.push_back((v - m) * (v - m));
  // Each business day without an exit deviates by -m, so these days are added as one term. For 10
  // days with exits of 30 and 10 on two of them, m is 4 and the squares are 676, 36 and 8 x 16 =
  // 128; the sample deviation is about 9.66 and the ratio about 6.57.
  quadrados.push_back(static_cast<double>(dias - static_cast<std::int64_t>(com_saida.size())) * m * m);
  double desvio = std::sqrt(soma_exata(quadrados) / (n - 1));
  if (!(desvio > 0)) return 0.0;
  return m / desvio * std::sqrt(252.0);
}

/// The squared correlation of the closed-trade curve with its index, signed
/// by the curve's last value; 0.0 for 2 trades or fewer or a flat curve.
double estabilidade(const std::vector<double>& r) {
  size_t n = r.size();
  if (n <= 2) return 0.0;
  std::vector<double> y(n);
  double c = 0;
  for (size_t i = 0; i < n; ++i) y[i] = c += r[i];
  // Compared exactly before any mean is taken, since a rounded mean could leave tiny deviations in
  // a flat curve and produce a meaningless correlation.
  if (std::all_of(y.begin(), y.end(), [&](double v) { return v == y.front(); })) return 0.0;
  double my = soma_exata(y) / static_cast<double>(n);
  double mx = static_cast<double>(n - 1) / 2.0;
  std::vector<double> sxy(n), syy(n), sxx(n);
  for (size_t i = 0; i < n; ++i) {
    double dx = static_cast<double>(i) - mx, dy = y[i] - my;
    sxy[i] = dx * dy;
    syy[i] = dy * dy;
    sxx[i] = dx * dx;
  }
  double den = std::sqrt(soma_exata(sxx) * soma_exata(syy));
  if (!(den > 0)) return 0.0;
  // Rounding can push the quotient slightly past 1, hence the clamp. The sign below comes from the
  // final balance, not the slope: the curve 10, 6, 2 falls in a straight line yet scores +1.
  double rr = std::clamp(soma_exata(sxy) / den, -1.0, 1.0);
  return y.back() > 0 ? rr * rr : -(rr * rr);
}

/// Trading minutes during which at least one trade was open.
double ocupado(const std::vector<Trade>& tr) {
  std::vector<std::pair<DataHora, DataHora>> pares;
  pares.reserve(tr.size());
  for (const Trade& t : tr) pares.emplace_back(t.entrada, t.saida);
  // Sorting by entry lets one pass merge overlapping or touching trades, so shared time counts
  // once: 10:00-11:00, 10:30-12:00 and 13:00-13:30 become two blocks of 120 and 30 minutes.
  std::sort(pares.begin(), pares.end());
  std::vector<double> blocos;
  DataHora a = pares.front().first, b = pares.front().second;
  for (size_t i = 1; i < pares.size(); ++i) {
    if (pares[i].first <= b) {
      // A trade nested in the block may close earlier, so the block's end must never move back.
      b = std::max(b, pares[i].second);
    } else {
      blocos.push_back(_minutos_uteis(a, b));
      a = pares[i].first;
      b = pares[i].second;
    }
  }
  blocos.push_back(_minutos_uteis(a, b));
  return soma_exata(blocos);
}

}  // namespace

Json extras(const std::vector<Trade>& tr, double deposito, std::string_view periodo) {
  Json m = Json::object();
  // Written as a negation so that a not-a-number deposit is rejected too. A positive deposit also
  // keeps the running peak, a divisor below, above zero.
  if (tr.empty() || !(deposito > 0)) return m;
  std::vector<double> r = resultados(tr);
  DataHora ini = primeira_entrada(tr), fim = ultima_saida(tr);
  double anos = _anos(tr);
  double lucro = soma_exata(r);

  double saldo = deposito, acumulado = 0, pico = deposito, dd_pct = 0;
  for (double x : r) {
    acumulado += x;
    saldo = deposito + acumulado;
    pico = std::max(pico, saldo);
    // With a deposit of 10000 and results 500 and -1050, the balance goes from 10500 to 9450, a
    // fall of 10 percent. A balance below zero takes the figure past 100.
    dd_pct = std::max(dd_pct, (pico - saldo) / pico);
  }
  dd_pct *= 100;

  double final_ = deposito + lucro;
  double cagr = -100.0;
  // A fractional power of a negative base is not a number, so a lost deposit keeps the preset
  // -100. Growth from 10000 to 12100 over 2 years gives 10 percent.
  if (final_ > 0) {
    cagr = (std::pow(final_ / deposito, 1 / anos) - 1) * 100;
    // A short, very profitable test grows past what a double holds.
    if (!std::isfinite(cagr)) cagr = INF;
  }
  double cagr_dd = razao(cagr, dd_pct);

  Separacao sep = separar(tr);
  double gm = media(valores(sep.ganhos));
  double pm = sep.perdas.empty() ? 0.0 : -media(valores(sep.perdas));

  std::vector<double> compra, venda;
  for (const Trade& t : tr) {
    if (t.lado == "compra") compra.push_back(t.resultado);
    if (t.lado == "venda") venda.push_back(t.resultado);
  }
  double lc = soma_exata(compra), lv = soma_exata(venda);
  double simetria = lc > 0 && lv > 0 ? 100 * std::min(lc, lv) / std::max(lc, lv) : 0.0;

  double por_barra = minutos_por_barra(periodo);
  std::vector<double> barras;
  barras.reserve(tr.size());
  // One entry per trade in row order; barras_de depends on this alignment when it indexes by
  // linha.
  for (const Trade& t : tr) barras.push_back(_minutos_uteis(t.entrada, t.saida) / por_barra);
  auto barras_de = [&](const std::vector<ResultadoDaLinha>& v) {
    std::vector<double> b;
    b.reserve(v.size());
    for (const auto& x : v) b.push_back(barras[x.linha]);
    return media(b);
  };
  double total = _minutos_uteis(ini, fim);

  // Simple, not compounded: 2100 on 10000 over 2 years gives 10.5, against a CAGR of 10.
  m["retorno_anual_pct"] = arredondar(lucro / deposito * 100 / anos, 3);
  m["dd_pct"] = arredondar(dd_pct, 3);
  m["cagr_pct"] = arredondar(cagr, 3);
  m["cagr_dd"] = arredondar(cagr_dd, 3);
  m["payout"] = arredondar(razao(gm, pm), 3);
  m["ganhos_perdas"] =
      arredondar(razao(static_cast<double>(sep.ganhos.size()), static_cast<double>(sep.perdas.size())), 3);
  // The usual ratio rule would give +infinity for a positive mean without losses; this key stores
  // 0.0 instead.
  m["r_expectancy"] = arredondar(pm == 0 ? 0.0 : media(r) / pm, 4);
  m["sharpe"] = arredondar(sharpe(tr, ini, fim), 3);
  m["estabilidade"] = arredondar(estabilidade(r), 4);
  m["simetria"] = arredondar(simetria, 1);
  m["lucro_compra"] = arredondar(lc, 2);
  m["lucro_venda"] = arredondar(lv, 2);
  m["barras_media"] = arredondar(media(barras), 1);
  m["barras_ganho"] = arredondar(barras_de(sep.ganhos), 1);
  m["barras_perda"] = arredondar(barras_de(sep.perdas), 1);
  m["exposicao_pct"] = arredondar(total > 0 ? 100 * ocupado(tr) / total : 0.0, 2);
  return m;
}

}  // namespace quorvex
