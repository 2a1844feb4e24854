/*
 * Turns lists of closed trades into drawdown, profit and risk figures along three separate paths:
 * simulated sequences, groups by entry time with trial removals, and several lists joined into one
 * portfolio. All three reduce trades to plain vectors of results and pass them to the same few
 * measures, where the order of the vector decides the drawdown but not the total. Figures are
 * rounded as a record is filled, so code that reads a record back, such as the removal test or the
 * rankings, compares rounded values. The text functions run last, on finished records, though the
 * removal report groups the trades once more for its table.
 */
#include "quorvex/resultados/analise.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex::analise {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// Marks a correlation that cannot be computed. It compares false with every number, so the
// averaging and ranking of pairs in `carteira` treat it apart.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

/// The finite stand-in of a simulation's Ret/DD without drawdown and with a
/// profit: +infinity would make every percentile near it infinite or NaN.
constexpr double RET_DD_SEM_DD = 1000000000.0;

double r2(double x) { return arredondar(x, 2); }

// The high 64 bits and the low 64 bits of the 128-bit product a x b, by
// 32-bit halves: the same on every compiler (MSVC has no 128-bit integer).
void multiplicar(std::uint64_t a, std::uint64_t b, std::uint64_t& alto, std::uint64_t& baixo) {
  // Each factor is split as high * 2^32 + low, so each of the four partial products fits in 64
  // bits.
  const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32;
  const std::uint64_t b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
  const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  // Three terms below 2^32 cannot overflow 64 bits; the upper half of this sum is the carry into
  // `alto`. For a = b = 2^32 only p11 is 1, so `alto` is 1 and `baixo` 0.
  const std::uint64_t meio = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
  baixo = (meio << 32) | (p00 & 0xFFFFFFFFu);
  alto = p11 + (p01 >> 32) + (p10 >> 32) + (meio >> 32);
}

}  // namespace

// ---------------------------------------------------------------------------
// Measures

double _dd(const std::vector<double>& resultados) {
  // The peak starts at 0, so an opening loss already counts as drawdown. For 10, -4, -3, 5 the
  // curve is 10, 6, 3, 8, the peak stays 10 and the result is 7.
  double curva = 0, pico = 0, dd = 0;
  for (double x : resultados) {
    curva += x;
    if (curva > pico) pico = curva;
    if (pico - curva > dd) dd = pico - curva;
  }
  return dd;
}

double _ret_dd(const std::vector<double>& resultados) {
  const double dd = _dd(resultados);
  const double total = soma_exata(resultados);
  // For 10, -4, -3, 5 this is 8 / 7, about 1.14.
  if (dd > 0) return total / dd;
  return total > 0 ? INF : 0.0;
}

double _pf(const std::vector<double>& resultados) {
  std::vector<double> ganhos, perdas;
  for (double x : resultados) {
    // Losses are stored with their sign turned, so both sums are positive: 10, 5, -4 gives 15 / 4
    // = 3.75.
    if (x > 0) ganhos.push_back(x);
    else if (x < 0) perdas.push_back(-x);
  }
  const double ganho = soma_exata(ganhos), perda = soma_exata(perdas);
  if (perda > 0) return ganho / perda;
  return ganho > 0 ? INF : 0.0;
}

double _percentil(const std::vector<double>& v, double p) {
  // This must come first: with an empty list, size() - 1 would wrap around to a huge unsigned
  // number.
  if (v.empty()) throw ErroValor("percentil de uma lista vazia");
  // For 5 values and p = 95, h is 4 * 0.95 = 3.8, so the result lies 0.8 of the way from v[3] to
  // v[4].
  const double h = static_cast<double>(v.size() - 1) * (p / 100.0);
  const auto j = static_cast<std::size_t>(std::floor(h));
  // At p = 100, or with a single value, j is the last index and v[j + 1] would lie past the end.
  if (j + 1 >= v.size()) return v[v.size() - 1];
  return v[j] + (h - static_cast<double>(j)) * (v[j + 1] - v[j]);
}

// ---------------------------------------------------------------------------
// Generator

Gerador::Gerador(std::int64_t semente) : motor_(static_cast<std::uint64_t>(semente)) {}

std::uint64_t Gerador::abaixo(std::uint64_t limite) {
  // Lemire, "Fast random integer generation in an interval" (2019): the high
  // half of x * limite is uniform once the low half clears the bias zone.
  std::uint64_t alto = 0, baixo = 0;
  // The high half of the product is always below `limite`: with limite 8 and a raw output of 2^63
  // the product is 4 * 2^64, so `alto` is 4.
  multiplicar(motor_(), limite, alto, baixo);
  if (baixo < limite) {
    // In unsigned arithmetic this is 2^64 mod limite, the size of the bias zone: 6 for a limit of
    // 10, 0 for any power of two. It is below `limite`, so the division is needed only when
    // `baixo` is too. A rejected value consumes another engine output, which moves every later
    // draw of the same seed.
    const std::uint64_t limiar = (0 - limite) % limite;
    while (baixo < limiar) multiplicar(motor_(), limite, alto, baixo);
  }
  return alto;
}

void Gerador::embaralhar(std::vector<double>& v) {
  // Position 0 needs no draw, as one element is left by then. j may equal i - 1, which leaves the
  // element in place; excluding that case would make some orders impossible. Three values take a
  // draw below 3 and one below 2, so all 6 orders are equally likely. The direction of the loop is
  // part of what a seed reproduces.
  for (std::size_t i = v.size(); i > 1; --i) {
    const auto j = static_cast<std::size_t>(abaixo(i));
    std::swap(v[i - 1], v[j]);
  }
}

// ---------------------------------------------------------------------------
// Monte Carlo

MonteCarlo monte_carlo(const std::vector<Trade>& tr, std::int64_t n, std::string_view metodo, std::int64_t semente) {
  const bool embaralha = metodo == "embaralhar";
  if (!embaralha && metodo != "reamostrar") throw ErroValor("metodo deve ser 'embaralhar' ou 'reamostrar'");
  if (n < 1) throw ErroValor("o numero de simulacoes do Monte Carlo deve ser pelo menos 1: " + std::to_string(n));
  if (n > MAX_SIMULACOES)
    throw ErroValor("o numero de simulacoes do Monte Carlo vai no maximo a " + std::to_string(MAX_SIMULACOES) + ": " +
                    std::to_string(n));

  const std::vector<double> r = resultados(tr);
  const std::size_t m = r.size();
  Gerador gerador(semente);
  // The checks above leave `n` between 1 and MAX_SIMULACOES, so the conversion keeps its value and
  // the percentages below never divide by 0.
  const auto total = static_cast<std::size_t>(n);
  std::vector<double> dds(total), lucros(total), rds(total);
  // A shuffle keeps the multiset, so its exactly rounded sum is the list's.
  const double soma = soma_exata(r);
  // One buffer serves every simulation. A shuffle starts from the order the previous one left,
  // which is still uniform but makes each simulation depend on all the earlier ones; a resample
  // overwrites every position from `r`, which must stay untouched.
  std::vector<double> s = r;
  for (std::size_t i = 0; i < total; ++i) {
    if (embaralha) {
      gerador.embaralhar(s);
      lucros[i] = soma;
    } else {
      // An empty list draws nothing: its resample is empty too.
      for (std::size_t k = 0; k < m; ++k) s[k] = r[static_cast<std::size_t>(gerador.abaixo(m))];
      lucros[i] = soma_exata(s);
    }
    dds[i] = _dd(s);
    // `_ret_dd` is not called here because its infinity would enter `rds`, where interpolating
    // between two infinite values gives NaN.
    rds[i] = dds[i] > 0 ? lucros[i] / dds[i] : (lucros[i] > 0 ? RET_DD_SEM_DD : 0.0);
  }

  const double dd_bt = _dd(r);
  std::size_t ate_backtest = 0, prejuizos = 0;
  for (std::size_t i = 0; i < total; ++i) {
    // The same results added in another order can differ in the last bits, so the small margin
    // keeps an equal drawdown counted as equal.
    if (dds[i] <= dd_bt + 0.000000001) ++ate_backtest;
    if (lucros[i] < 0) ++prejuizos;
  }
  // `_percentil` expects ascending values. Once sorted, an index no longer names the same
  // simulation in the three arrays, so anything that pairs them must come before this point.
  std::sort(dds.begin(), dds.end());
  std::sort(lucros.begin(), lucros.end());
  std::sort(rds.begin(), rds.end());
  const double nd = static_cast<double>(total);
  // The values follow the field order of `MonteCarlo`. Nearly all are doubles, so a field moved in
  // the struct would take another's value without a compile error.
  return MonteCarlo{
      n,
      std::string(metodo),
      r2(soma),
      r2(dd_bt),
      r2(_percentil(dds, 50)),
      r2(_percentil(dds, 95)),
      r2(_percentil(dds, 99)),
      arredondar(static_cast<double>(ate_backtest) / nd * 100.0, 1),
      r2(_percentil(lucros, 5)),
      r2(_percentil(rds, 5)),
      arredondar(static_cast<double>(prejuizos) / nd * 100.0, 1),
  };
}

std::string texto_mc(const MonteCarlo& m) {
  const bool embaralha = m.metodo == "embaralhar";
  std::vector<std::string> l;
  l.push_back("Monte Carlo (" + std::to_string(m.n) + " simulacoes, " +
              (embaralha ? "embaralhando a ordem dos trades" : "sorteando trades com reposicao") + "):");
  l.push_back("  DD do backtest " + fixo(m.dd_backtest, 2) + "; DD esperado (mediana) " + fixo(m.dd_p50, 2) +
              "; com azar (95%) " + fixo(m.dd_p95, 2) + "; pior caso (99%) " + fixo(m.dd_p99, 2));
  // With a percentile of 61.7 the line shows 38% and percentile 62; each number is rounded on its
  // own.
  l.push_back("  O DD do backtest ficou melhor que " + fixo(100 - m.percentil_do_backtest, 0) +
              "% das sequencias (percentil " + fixo(m.percentil_do_backtest, 0) + ")");
  // A shuffle leaves the total unchanged, so its 5% profit is simply the total and its chance of a
  // loss is either 0 or 100; the line says something only for a resample.
  if (!embaralha)
    l.push_back("  Lucro com azar (5%) " + fixo(m.lucro_p05, 2) + "; Ret/DD com azar (5%) " + fixo(m.ret_dd_p05, 2) +
                "; chance de terminar no prejuizo " + fixo(m.chance_prejuizo, 1) + "%");
  l.push_back("  Para dimensionar a conta, use o DD de 95% (" + fixo(m.dd_p95, 2) +
              "), nao o do backtest. O Monte Carlo informa; nao reprova sozinho um robo bom no periodo recente.");
  return juntar(l, "\n");
}

// ---------------------------------------------------------------------------
// Hour and weekday

namespace {

/// The group number of each trade: entry hour or entry weekday.
std::vector<int> grupos(const std::vector<Trade>& tr, std::string_view chave) {
  const bool hora = chave == "hora";
  if (!hora && chave != "dia") throw ErroValor("chave deve ser 'hora' ou 'dia': " + std::string(chave));
  std::vector<int> g;
  g.reserve(tr.size());
  // g[i] belongs to tr[i], which `por_grupo` and `e_se` rely on. The division drops minutes and
  // seconds: 09:59:59 is 35999 s and gives hour 9.
  for (const auto& t : tr)
    g.push_back(hora ? static_cast<int>(t.entrada.segundos_no_dia() / 3600) : t.entrada.dia_semana());
  return g;
}

/// For each trade, whether it lies in the first half of the period: its entry
/// strictly before the midpoint earliest + (latest - earliest) / 2, compared
/// in doubled seconds so that a half-second midpoint stays exact.
std::vector<bool> primeira_metade(const std::vector<Trade>& tr) {
  std::vector<bool> p(tr.size(), false);
  if (tr.empty()) return p;
  // The list need not be sorted by entry, so both ends of the period are searched for.
  std::int64_t menor = tr.front().entrada.segundos, maior = menor;
  for (const auto& t : tr) {
    menor = std::min(menor, t.entrada.segundos);
    maior = std::max(maior, t.entrada.segundos);
  }
  // Entries at 0, 1 and 3 s have their midpoint at 1.5: 2 * 1 < 3 puts the second trade in the
  // first half, while 2 * 3 < 3 fails for the third. If all entries share one instant, 0 < 0 is
  // false and every trade falls in the second half.
  for (std::size_t i = 0; i < tr.size(); ++i) p[i] = 2 * (tr[i].entrada.segundos - menor) < maior - menor;
  return p;
}

}  // namespace

std::vector<LinhaGrupo> por_grupo(const std::vector<Trade>& tr, std::string_view chave) {
  const std::vector<int> g = grupos(tr, chave);
  const std::vector<bool> metade1 = primeira_metade(tr);
  struct Acumulado {
    std::vector<double> todos, m1, m2;
  };
  std::map<int, Acumulado> por;
  for (std::size_t i = 0; i < tr.size(); ++i) {
    // The first access creates the group, so only hours or days with trades get a row; the map
    // keeps them in ascending order.
    auto& a = por[g[i]];
    a.todos.push_back(tr[i].resultado);
    (metade1[i] ? a.m1 : a.m2).push_back(tr[i].resultado);
  }
  const bool hora = chave == "hora";
  std::vector<LinhaGrupo> linhas;
  for (const auto& [numero, a] : por) {
    // The halves are rounded separately from the whole, so they may not add up to it: 0.004 in
    // each half shows 0.00 and 0.00 beside a total of 0.01.
    linhas.push_back(LinhaGrupo{
        numero,
        hora ? std::to_string(numero) : DIAS[static_cast<std::size_t>(numero)],
        static_cast<std::int64_t>(a.todos.size()),
        r2(soma_exata(a.todos)),
        r2(_pf(a.todos)),
        r2(soma_exata(a.m1)),
        r2(soma_exata(a.m2)),
    });
  }
  return linhas;
}

std::vector<Sugestao> e_se(const std::vector<Trade>& tr, std::int64_t min_trades_total) {
  const std::vector<double> todos = resultados(tr);
  const double antes = _ret_dd(todos);
  std::vector<Sugestao> sugs;
  // Days are built before hours, and the stable sort below falls back on this order for ties.
  for (std::string_view chave : {std::string_view("dia"), std::string_view("hora")}) {
    const std::vector<int> g = grupos(tr, chave);
    for (const auto& linha : por_grupo(tr, chave)) {
      // The remaining results keep their list order, because `_ret_dd` depends on it. Each group
      // is left out alone, against the full list; removals are never combined.
      std::vector<double> resto;
      resto.reserve(todos.size());
      for (std::size_t i = 0; i < todos.size(); ++i)
        if (g[i] != linha.grupo) resto.push_back(todos[i]);
      const double depois = _ret_dd(resto);
      // `depois` and `antes` are unrounded, but `linha.lucro` is rounded: a group that lost 0.004
      // counts as 0 and is passed over. When `antes` is already infinite nothing can exceed it, so
      // no suggestion arises.
      if (!(depois > antes) || !(linha.lucro < 0)) continue;
      sugs.push_back(Sugestao{
          chave == "dia" ? "dia " + linha.rotulo : "hora " + linha.rotulo + "h",
          linha.trades,
          r2(antes),
          r2(depois),
          r2(_pf(resto)),
          r2(soma_exata(resto)),
          static_cast<std::int64_t>(resto.size()),
          linha.lucro_1a_metade < 0 && linha.lucro_2a_metade < 0,
      });
    }
  }
  // When one group holds all the trades, the remainder is empty and its Ret/DD of 0.0 can still
  // beat a negative one; any minimum of at least 1 drops that suggestion here.
  std::erase_if(sugs, [&](const Sugestao& s) { return s.trades_depois < min_trades_total; });
  std::stable_sort(sugs.begin(), sugs.end(), [](const Sugestao& a, const Sugestao& b) {
    if (a.consistente != b.consistente) return a.consistente;
    return a.ret_dd_depois > b.ret_dd_depois;
  });
  return sugs;
}

std::string texto_e_se(const std::vector<Trade>& tr, const std::vector<Sugestao>& sugs) {
  std::vector<std::string> l;
  l.push_back("Resultado por dia da semana (entrada):");
  for (const auto& g : por_grupo(tr, "dia"))
    l.push_back("  " + g.rotulo + ": " + a_direita(std::to_string(g.trades), 4) + " trades, lucro " +
                a_direita(fixo(g.lucro, 2), 9) + ", PF " + fixo(g.pf, 2) + " (1a metade " + fixo(g.lucro_1a_metade, 2) +
                " / 2a metade " + fixo(g.lucro_2a_metade, 2) + ")");
  if (sugs.empty()) {
    l.push_back("E se: tirar uma hora ou um dia nao melhora o Ret/DD (ou deixaria menos de 200 trades).");
    return juntar(l, "\n");
  }
  l.push_back("E se tirar (so sugerimos o que foi negativo nas DUAS metades do periodo = [consistente]):");
  // `e_se` puts consistent suggestions first, so when its list comes in that order the cut at 8
  // drops the weakest ones.
  for (std::size_t i = 0; i < sugs.size() && i < 8; ++i) {
    const auto& s = sugs[i];
    l.push_back("  " + std::string(s.consistente ? "[consistente] " : "[so numa metade: cuidado] ") + s.tirar +
                ": Ret/DD " + texto_real(s.ret_dd_antes) + " -> " + texto_real(s.ret_dd_depois) + ", PF " +
                texto_real(s.pf_depois) + ", lucro " + texto_real(s.lucro_depois) + ", " +
                std::to_string(s.trades_depois) + " trades (tira " + std::to_string(s.trades_tirados) + ")");
  }
  return juntar(l, "\n");
}

// ---------------------------------------------------------------------------
// Portfolio

namespace {

/// Results of `tr` in exit-time order (stable: equal exits keep row order).
std::vector<double> em_ordem_de_saida(const std::vector<Trade>& tr) {
  // Sorting indices leaves the caller's list untouched and avoids copying whole trades.
  std::vector<std::size_t> ordem(tr.size());
  for (std::size_t i = 0; i < ordem.size(); ++i) ordem[i] = i;
  std::stable_sort(ordem.begin(), ordem.end(),
                   [&](std::size_t a, std::size_t b) { return tr[a].saida < tr[b].saida; });
  std::vector<double> r;
  r.reserve(tr.size());
  for (auto i : ordem) r.push_back(tr[i].resultado);
  return r;
}

/// Pearson's correlation of two columns of daily results; NaN when either
/// holds one value on every row (no spread to compare).
double correlacao(const std::vector<double>& x, const std::vector<double>& y) {
  // Both columns must have the same length, since y is read with x's indices; `carteira` ensures
  // it by building every column over the same dates.
  const std::size_t n = x.size();
  auto constante = [](const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [&](double a) { return a == v.front(); });
  };
  // Constant columns are caught by exact comparison, because a rounded mean could leave tiny
  // deviations and yield a correlation made of noise. The size test comes first and also covers
  // empty columns.
  if (n < 2 || constante(x) || constante(y)) return NaN;
  const double mx = soma_exata(x) / static_cast<double>(n), my = soma_exata(y) / static_cast<double>(n);
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx, dy = y[i] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  const double divisor = std::sqrt(sxx * syy);
  // The product of two tiny sums can underflow to 0 even when both columns vary; the negated test
  // also catches a NaN divisor.
  if (!(divisor > 0)) return NaN;
  // Rounding can push the quotient slightly past 1. For 1, 2, 3 against 2, 4, 6 it is 4 / sqrt(2 *
  // 8) = 1.
  return std::clamp(sxy / divisor, -1.0, 1.0);
}

}  // namespace

Carteira carteira(const TradesPorRobo& trades_por_robo) {
  // Names must be unique because `por_robo` is keyed by them: two lists under one name would merge
  // into one column.
  std::set<std::string, std::less<>> nomes;
  for (const auto& [nome, tr] : trades_por_robo)
    if (!nomes.insert(nome).second) throw ErroArgumento("robo repetido na carteira: " + nome);

  // 1-2. The joined trades in exit order; equal exits keep the input's order.
  struct Junto {
    DataHora saida;
    double resultado;
  };
  std::vector<Junto> junto;
  for (const auto& [nome, tr] : trades_por_robo)
    for (const auto& t : tr) junto.push_back({t.saida, t.resultado});
  // The trades were appended robot by robot, so a stable sort settles equal exits by the input's
  // robot order. That order can change the drawdown.
  std::stable_sort(junto.begin(), junto.end(), [](const Junto& a, const Junto& b) { return a.saida < b.saida; });
  std::vector<double> r;
  r.reserve(junto.size());
  for (const auto& j : junto) r.push_back(j.resultado);
  const double dd = _dd(r);
  const double lucro = soma_exata(r);

  // 3. Daily results: one row per exit date of any robot, one column per
  // robot with trades, in name order.
  std::set<std::int64_t> datas;
  std::map<std::string, std::map<std::int64_t, std::vector<double>>> por_robo;  // name order
  for (const auto& [nome, tr] : trades_por_robo) {
    // Skipped before por_robo[nome] creates an entry: a column of zeros would have no correlation
    // and turn the mean into NaN.
    if (tr.empty()) continue;
    auto& dias = por_robo[nome];
    for (const auto& t : tr) {
      datas.insert(t.saida.dias());
      dias[t.saida.dias()].push_back(t.resultado);
    }
  }
  std::vector<std::string> colunas;
  std::vector<std::vector<double>> diario;
  for (const auto& [nome, dias] : por_robo) {
    colunas.push_back(nome);
    std::vector<double> coluna;
    coluna.reserve(datas.size());
    // Walking the union of all dates gives every column the same rows. If one robot closes on days
    // 1 and 3 and another on day 2, the columns are (a, 0, b) and (0, c, 0).
    for (auto d : datas) {
      auto it = dias.find(d);
      coluna.push_back(it == dias.end() ? 0.0 : soma_exata(it->second));
    }
    diario.push_back(std::move(coluna));
  }

  // 4-6. Pairs in column order and their mean.
  std::vector<Par> pares;
  if (colunas.size() > 1)
    for (std::size_t a = 0; a < colunas.size(); ++a)
      for (std::size_t b = a + 1; b < colunas.size(); ++b)
        pares.emplace_back(colunas[a], colunas[b], r2(correlacao(diario[a], diario[b])));
  double media = 0.0;
  if (!pares.empty()) {
    std::vector<double> v;
    // A single pair without a correlation makes the whole mean NaN, and the sum is then not
    // computed at all.
    bool sem_numero = false;
    for (const auto& p : pares) {
      v.push_back(std::get<2>(p));
      sem_numero = sem_numero || std::isnan(std::get<2>(p));
    }
    media = sem_numero ? NaN : r2(soma_exata(v) / static_cast<double>(v.size()));
  }

  // 7. Contribution, highest rounded profit first (stable).
  std::vector<Contribuicao> contrib;
  // This walks the input rather than `por_robo`, so a robot without trades still gets its row. The
  // Ret/DD here follows the list's own order, while step 8 sorts by exit.
  for (const auto& [nome, tr] : trades_por_robo) {
    const std::vector<double> rr = resultados(tr);
    contrib.emplace_back(nome, r2(soma_exata(rr)), r2(_ret_dd(rr)));
  }
  std::stable_sort(contrib.begin(), contrib.end(),
                   [](const Contribuicao& a, const Contribuicao& b) { return std::get<1>(a) > std::get<1>(b); });

  // 8. Each robot's own drawdown, its trades in exit order.
  std::vector<double> dds;
  for (const auto& [nome, tr] : trades_por_robo) dds.push_back(_dd(em_ordem_de_saida(tr)));

  // 9. The five most alike pairs: by rounded correlation, NaN after every
  // number (a comparison that is a strict weak order), ties in pair order.
  std::vector<Par> top = pares;
  std::stable_sort(top.begin(), top.end(), [](const Par& a, const Par& b) {
    const double x = std::get<2>(a), y = std::get<2>(b);
    // True only for a number against a NaN, so two NaNs tie. With a plain x > y a NaN would tie
    // with every number, which breaks the ordering the sort requires.
    if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
    return x > y;
  });
  if (top.size() > 5) top.resize(5);

  std::vector<std::string> robos;
  for (const auto& [nome, tr] : trades_por_robo) robos.push_back(nome);
  // A portfolio without drawdown earns +infinity only when it earned
  // something, the rule of every other Ret/DD.
  const double ret_dd = dd > 0 ? r2(lucro / dd) : (lucro > 0 ? INF : 0.0);
  // As in `monte_carlo`, the values must follow the struct's field order; the vectors are moved
  // out and must not be read afterwards.
  return Carteira{
      std::move(robos),
      static_cast<std::int64_t>(r.size()),
      r2(lucro),
      r2(dd),
      ret_dd,
      r2(_pf(r)),
      r2(soma_exata(dds)),
      media,
      std::move(top),
      std::move(contrib),
  };
}

std::string texto_carteira(const Carteira& c) {
  std::vector<std::string> l;
  l.push_back("Carteira com " + std::to_string(c.robos.size()) + " robos: lucro " + fixo(c.lucro, 2) + ", DD " +
              fixo(c.dd, 2) + ", Ret/DD " + texto_real(c.ret_dd) + ", PF " + texto_real(c.pf) + ", " +
              std::to_string(c.trades) + " trades");
  // The guard also protects the division below. A portfolio drawdown of 60 against a sum of 100
  // prints a reduction of 40%.
  if (c.soma_dd_individual != 0)
    l.push_back("  DD da carteira " + fixo(c.dd, 2) + " contra " + fixo(c.soma_dd_individual, 2) +
                " somando o DD de cada robo (juntar reduz o DD em " +
                fixo(100 * (1 - c.dd / c.soma_dd_individual), 0) + "%)");
  l.push_back("  Correlacao media (resultado por dia): " + fixo_com_sinal(c.correlacao_media, 2) +
              "  (perto de 0 = robos independentes)");
  // Empty when fewer than two robots have trades; the line is then left out.
  if (!c.pares_mais_correlacionados.empty()) {
    std::vector<std::string> pares;
    for (const auto& [a, b, v] : c.pares_mais_correlacionados)
      pares.push_back(sufixo_cp(a, 14) + " x " + sufixo_cp(b, 14) + " " + fixo_com_sinal(v, 2));
    l.push_back("  Pares mais parecidos: " + juntar(pares, "; "));
  }
  l.push_back("  Contribuicao (lucro / Ret/DD sozinho):");
  for (const auto& [nome, lucro, ret] : c.contribuicao)
    l.push_back("    " + a_esquerda(sufixo_cp(nome, 40), 40) + " " + a_direita(fixo(lucro, 2), 9) + "  " +
                texto_real(ret));
  std::erase_if(l, [](const std::string& s) { return s.empty(); });
  return juntar(l, "\n");
}

}  // namespace quorvex::analise
