#include "quorvex/resultados/analise.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/texto.hpp"

using namespace quorvex;
using namespace quorvex::analise;

namespace {

const double INF = std::numeric_limits<double>::infinity();

DataHora em(int ano, int mes, int dia, int hora = 0, int minuto = 0, int segundo = 0) {
  return *DataHora::de(ano, mes, dia, hora, minuto, segundo);
}

Trade trade(DataHora entrada, DataHora saida, double resultado) {
  Trade t;
  t.entrada = entrada;
  t.saida = saida;
  t.resultado = resultado;
  return t;
}

/// Trades entered and closed an hour apart, one a day from 2024-01-01 (a
/// Monday), with the given results.
std::vector<Trade> diarios(const std::vector<double>& r) {
  std::vector<Trade> tr;
  for (size_t i = 0; i < r.size(); ++i) {
    DataHora e = DataHora{em(2024, 1, 1, 10).segundos + static_cast<std::int64_t>(i) * 86400};
    tr.push_back(trade(e, DataHora{e.segundos + 3600}, r[i]));
  }
  return tr;
}

std::vector<std::string> linhas(const std::string& t) { return dividir(t, "\n"); }

}  // namespace

namespace quorvex::analise {
// Readable failures: the record's fields in order.
void PrintTo(const MonteCarlo& m, std::ostream* os) {
  *os << "{" << m.n << ", \"" << m.metodo << "\", " << texto_real(m.lucro) << ", " << texto_real(m.dd_backtest) << ", "
      << texto_real(m.dd_p50) << ", " << texto_real(m.dd_p95) << ", " << texto_real(m.dd_p99) << ", "
      << texto_real(m.percentil_do_backtest) << ", " << texto_real(m.lucro_p05) << ", " << texto_real(m.ret_dd_p05)
      << ", " << texto_real(m.chance_prejuizo) << "}";
}
}  // namespace quorvex::analise

// ---------------------------------------------------------------------------
// Measures

TEST(Medidas, DrawdownRetDdEPfDosExemplos) {
  struct Caso {
    std::vector<double> r;
    double dd, ret_dd, pf;
  };
  std::vector<Caso> casos = {
      {{100, -50, 30, -120, 60}, 140, 20.0 / 140, 190.0 / 170},
      {{-50, 100}, 50, 1.0, 2.0},  // the peak starts at 0
      {{-10, -20}, 30, -1.0, 0.0},
      {{10, 20}, 0, INF, INF},
      {{}, 0, 0, 0},
      {{0, 0}, 0, 0, 0},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(::testing::PrintToString(c.r));
    EXPECT_EQ(_dd(c.r), c.dd);
    EXPECT_DOUBLE_EQ(_ret_dd(c.r), c.ret_dd);
    EXPECT_DOUBLE_EQ(_pf(c.r), c.pf);
  }
}

TEST(Medidas, PercentilPorInterpolacaoLinear) {
  const std::vector<double> v = {10, 20, 30, 40};
  EXPECT_DOUBLE_EQ(_percentil(v, 50), 25);
  EXPECT_DOUBLE_EQ(_percentil(v, 95), 38.5);
  EXPECT_DOUBLE_EQ(_percentil(v, 99), 39.7);
  EXPECT_DOUBLE_EQ(_percentil(v, 5), 11.5);
  EXPECT_EQ(_percentil(v, 100), 40);
  EXPECT_EQ(_percentil({7}, 95), 7);
  EXPECT_THROW(_percentil({}, 50), ErroValor);
}

// ---------------------------------------------------------------------------
// Generator

TEST(Gerador, FluxoFixoPorSemente) {
  // The stream is part of the record's format: a change of engine, bounded
  // draw or shuffle shows here (and in the golden record below).
  Gerador g(0);
  std::vector<std::uint64_t> tirados;
  for (int i = 0; i < 6; ++i) tirados.push_back(g.abaixo(1000));
  EXPECT_THAT(tirados, ::testing::ElementsAre(159, 992, 39, 597, 542, 57));
  std::vector<double> v = {1, 2, 3, 4, 5, 6, 7, 8};
  Gerador(42).embaralhar(v);
  EXPECT_THAT(v, ::testing::ElementsAre(3, 2, 6, 4, 1, 8, 5, 7));
  // Bounds: 1 always gives 0; a draw below a huge bound stays below it.
  Gerador h(7);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(h.abaixo(1), 0u);
  for (int i = 0; i < 100; ++i) EXPECT_LT(h.abaixo(3), 3u);
  for (int i = 0; i < 100; ++i) EXPECT_LT(h.abaixo((1ull << 63) + 5), (1ull << 63) + 5);
}

#ifdef __SIZEOF_INT128__
TEST(Gerador, DrawLimitadoIgualAoDeReferenciaEm128Bits) {
  // The portable 64 x 64 -> 128 product against the compiler's own.
  std::mt19937_64 ref(12345);
  auto abaixo_ref = [&](std::uint64_t s) {
    unsigned __int128 m = static_cast<unsigned __int128>(ref()) * s;
    auto l = static_cast<std::uint64_t>(m);
    if (l < s) {
      const std::uint64_t t = (0 - s) % s;
      while (l < t) {
        m = static_cast<unsigned __int128>(ref()) * s;
        l = static_cast<std::uint64_t>(m);
      }
    }
    return static_cast<std::uint64_t>(m >> 64);
  };
  Gerador g(12345);
  const std::uint64_t limites[] = {1, 2, 3, 7, 1000, 10000, 4294967296ull, 4294967297ull, (1ull << 63) + 1, ~0ull};
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t s = limites[i % 10];
    ASSERT_EQ(g.abaixo(s), abaixo_ref(s)) << i;
  }
}
#endif

TEST(Gerador, EmbaralharEUniforme) {
  // Each of the 6 orders of three items comes up about a sixth of the time.
  std::map<std::vector<double>, int> vezes;
  Gerador g(1);
  for (int i = 0; i < 60000; ++i) {
    std::vector<double> v = {1, 2, 3};
    g.embaralhar(v);
    ++vezes[v];
  }
  ASSERT_EQ(vezes.size(), 6u);
  for (const auto& [ordem, n] : vezes) EXPECT_NEAR(n, 10000, 500);
}

// ---------------------------------------------------------------------------
// Monte Carlo

TEST(MonteCarlo, UmTradeDePerdaNosDoisMetodos) {
  for (const char* metodo : {"embaralhar", "reamostrar"}) {
    SCOPED_TRACE(metodo);
    MonteCarlo m = monte_carlo(diarios({-50}), 10, metodo);
    EXPECT_EQ(m, (MonteCarlo{10, metodo, -50.0, 50.0, 50.0, 50.0, 50.0, 100.0, -50.0, -1.0, 100.0}));
    EXPECT_EQ(linhas(texto_mc(m))[2], "  O DD do backtest ficou melhor que 0% das sequencias (percentil 100)");
  }
}

TEST(MonteCarlo, SoGanhosListaVaziaEUmaSimulacao) {
  MonteCarlo g = monte_carlo(diarios({10, 20, 5}), 50, "reamostrar");
  EXPECT_EQ(g.dd_p50, 0.0);
  EXPECT_EQ(g.dd_p95, 0.0);
  EXPECT_EQ(g.dd_p99, 0.0);
  EXPECT_EQ(g.percentil_do_backtest, 100.0);
  EXPECT_EQ(g.ret_dd_p05, 1000000000.0);
  EXPECT_EQ(g.chance_prejuizo, 0.0);
  EXPECT_THAT(texto_mc(g), ::testing::HasSubstr("; Ret/DD com azar (5%) 1000000000.00;"));

  for (const char* metodo : {"embaralhar", "reamostrar"}) {
    EXPECT_EQ(monte_carlo({}, 3, metodo), (MonteCarlo{3, metodo, 0, 0, 0, 0, 0, 100.0, 0, 0, 0})) << metodo;
  }

  // n = 1: every percentile is that one simulation's value, drawn by the
  // call's own generator of seed 0.
  const std::vector<double> r = {30, -80, 10, -20, 50, -5};
  std::vector<double> s = r;
  Gerador(0).embaralhar(s);
  MonteCarlo um = monte_carlo(diarios(r), 1);
  EXPECT_EQ(um.dd_p50, arredondar(_dd(s), 2));
  EXPECT_EQ(um.dd_p95, um.dd_p50);
  EXPECT_EQ(um.dd_p99, um.dd_p50);
  EXPECT_EQ(um.ret_dd_p05, arredondar(-15.0 / _dd(s), 2));
  EXPECT_EQ(um.lucro_p05, -15.0);
}

TEST(MonteCarlo, EmbaralharMantemOTotalEReamostrarNao) {
  const auto ganha = diarios({100, -50, 30, -120, 60, 45});
  MonteCarlo e = monte_carlo(ganha, 300);
  EXPECT_EQ(e.metodo, "embaralhar");
  EXPECT_EQ(e.lucro_p05, e.lucro);
  EXPECT_EQ(e.chance_prejuizo, 0.0);
  EXPECT_EQ(linhas(texto_mc(e)).size(), 4u);
  EXPECT_EQ(monte_carlo(diarios({-100, 50, -30, 120, -60, -45}), 300).chance_prejuizo, 100.0);

  MonteCarlo r = monte_carlo(ganha, 300, "reamostrar");
  EXPECT_LT(r.lucro_p05, r.lucro);
  EXPECT_GT(r.chance_prejuizo, 0.0);
  EXPECT_EQ(linhas(texto_mc(r)).size(), 5u);
}

TEST(MonteCarlo, DrawdownIgualAoDoBacktestContaComoAteEle) {
  // The same three losses give 0.6 in this order and 0.6000000000000001 when
  // -0.1 and -0.2 come first: the 1e-9 margin counts those as equal.
  EXPECT_GT(_dd({-0.1, -0.2, -0.3}), _dd({-0.3, -0.2, -0.1}));
  EXPECT_EQ(monte_carlo(diarios({-0.3, -0.2, -0.1}), 200).percentil_do_backtest, 100.0);
}

TEST(MonteCarlo, MesmaSementeMesmoRegistroEGabaritoDaSemente0) {
  // Results from an integer congruential sequence (no libm, so the list is
  // the same everywhere): between -90.0 and +110.0, mostly winning.
  std::vector<double> r;
  std::uint64_t x = 1;
  for (int i = 0; i < 60; ++i) {
    x = (x * 1103515245 + 12345) % 2147483648u;
    r.push_back(static_cast<double>(static_cast<std::int64_t>(x % 2001) - 900) / 10.0);
  }
  const auto tr = diarios(r);
  for (const char* metodo : {"embaralhar", "reamostrar"}) {
    EXPECT_EQ(monte_carlo(tr, 500, metodo, 7), monte_carlo(tr, 500, metodo, 7)) << metodo;
    EXPECT_NE(monte_carlo(tr, 500, metodo, 7), monte_carlo(tr, 500, metodo, 8)) << metodo;
  }
  // Golden records of seed 0 (checked against an independent rewrite of the
  // engine, draw, shuffle and percentiles): a change of generator shows.
  EXPECT_EQ(monte_carlo(tr, 500),
            (MonteCarlo{500, "embaralhar", 178.1, 304.1, 361.4, 549.58, 689.82, 28.2, 178.1, 0.32, 0.0}));
  EXPECT_EQ(monte_carlo(tr, 500, "reamostrar"),
            (MonteCarlo{500, "reamostrar", 178.1, 304.1, 365.5, 743.58, 950.75, 34.6, -464.07, -0.73, 34.4}));
  EXPECT_EQ(monte_carlo(tr), monte_carlo(tr, 2000, "embaralhar", 0));
}

TEST(MonteCarlo, MetodoInvalidoENumeroDeSimulacoes) {
  for (const char* metodo : {"Embaralhar", "REAMOSTRAR", "", "bootstrap"})
    EXPECT_EQ(apoio::erro_valor([&] { monte_carlo(diarios({1}), 10, metodo); }),
              "metodo deve ser 'embaralhar' ou 'reamostrar'")
        << metodo;
  // The method is checked first, whatever else is wrong.
  EXPECT_EQ(apoio::erro_valor([&] { monte_carlo({}, 0, "x"); }), "metodo deve ser 'embaralhar' ou 'reamostrar'");
  EXPECT_THROW(monte_carlo(diarios({1}), 0), ErroValor);
  EXPECT_THROW(monte_carlo(diarios({1}), -5, "reamostrar"), ErroValor);
  EXPECT_THROW(monte_carlo({}, 0), ErroValor);
  // Past the bound nothing is allocated (the largest count would ask for
  // exabytes); the bound itself runs.
  for (std::int64_t n : {MAX_SIMULACOES + 1, std::int64_t{2147483648}, std::numeric_limits<std::int64_t>::max()})
    EXPECT_EQ(apoio::erro_valor([&] { monte_carlo(diarios({1}), n, "reamostrar"); }),
              "o numero de simulacoes do Monte Carlo vai no maximo a 1000000: " + std::to_string(n));
  EXPECT_EQ(monte_carlo(diarios({1, -2}), MAX_SIMULACOES).n, MAX_SIMULACOES);
}

TEST(MonteCarlo, Texto) {
  MonteCarlo m{2000, "reamostrar", 1500.0, 140.0, 155.5, 230.25, 301.0, 37.5, -12.35, 2.5, 3.25};
  EXPECT_EQ(texto_mc(m),
            "Monte Carlo (2000 simulacoes, sorteando trades com reposicao):\n"
            "  DD do backtest 140.00; DD esperado (mediana) 155.50; com azar (95%) 230.25; pior caso (99%) 301.00\n"
            // 62.5 and 37.5 are exact ties: both go to the even digit.
            "  O DD do backtest ficou melhor que 62% das sequencias (percentil 38)\n"
            "  Lucro com azar (5%) -12.35; Ret/DD com azar (5%) 2.50; chance de terminar no prejuizo 3.2%\n"
            "  Para dimensionar a conta, use o DD de 95% (230.25), nao o do backtest. O Monte Carlo informa; nao "
            "reprova sozinho um robo bom no periodo recente.");
  m.metodo = "embaralhar";
  EXPECT_EQ(linhas(texto_mc(m))[0], "Monte Carlo (2000 simulacoes, embaralhando a ordem dos trades):");
  EXPECT_EQ(linhas(texto_mc(m)).size(), 4u);
}

// ---------------------------------------------------------------------------
// Hour and weekday

TEST(PorGrupo, MetadesPeloPontoMedioExato) {
  // Entries at 0 s and 3 s: the midpoint is 1.5 s, so 1 s is in the first
  // half and 2 s in the second; with 0 s and 10 s, an entry at 5 s (the
  // midpoint itself) is in the second half.
  const DataHora t0 = em(2024, 1, 1, 10);
  auto aos = [&](std::int64_t s) { return DataHora{t0.segundos + s}; };
  auto tab = por_grupo({trade(aos(0), aos(60), 1), trade(aos(1), aos(60), 2), trade(aos(2), aos(60), 4),
                        trade(aos(3), aos(60), 8)},
                       "hora");
  ASSERT_EQ(tab.size(), 1u);
  EXPECT_EQ(tab[0], (LinhaGrupo{10, "10", 4, 15.0, INF, 3.0, 12.0}));
  tab = por_grupo({trade(aos(0), aos(60), 1), trade(aos(5), aos(60), 2), trade(aos(10), aos(60), 4)}, "dia");
  EXPECT_EQ(tab[0], (LinhaGrupo{0, "seg", 3, 7.0, INF, 1.0, 6.0}));

  // Every entry at one time: all in the second half, nothing consistent.
  std::vector<Trade> juntos(250, trade(t0, aos(60), -1));
  juntos.push_back(trade(t0, aos(60), 1000));
  tab = por_grupo(juntos, "dia");
  EXPECT_EQ(tab[0].lucro_1a_metade, 0.0);
  EXPECT_EQ(tab[0].lucro_2a_metade, 750.0);
  for (const auto& s : e_se(juntos, 0)) EXPECT_FALSE(s.consistente);
}

TEST(PorGrupo, OrdemDosGruposEChaveInvalida) {
  // Sunday, Wednesday and Monday entries; hours 23, 0 and 9.
  auto tab = por_grupo({trade(em(2024, 1, 7, 23), em(2024, 1, 8, 1), 5), trade(em(2024, 1, 3, 0), em(2024, 1, 3, 1), -3),
                        trade(em(2024, 1, 1, 9, 59), em(2024, 1, 1, 11), 2)},
                       "dia");
  ASSERT_EQ(tab.size(), 3u);
  EXPECT_EQ(tab[0].rotulo, "seg");
  EXPECT_EQ(tab[1].rotulo, "qua");
  EXPECT_EQ(tab[2].rotulo, "dom");
  EXPECT_EQ(tab[1].pf, 0.0);
  auto horas = por_grupo({trade(em(2024, 1, 7, 23), em(2024, 1, 8, 1), 5), trade(em(2024, 1, 3, 0), em(2024, 1, 3, 1), -3),
                          trade(em(2024, 1, 1, 9, 59), em(2024, 1, 1, 11), 2)},
                         "hora");
  EXPECT_EQ(horas[0].grupo, 0);
  EXPECT_EQ(horas[1].grupo, 9);
  EXPECT_EQ(horas[2].grupo, 23);
  EXPECT_THROW(por_grupo({}, "semana"), ErroValor);
  EXPECT_TRUE(por_grupo({}, "hora").empty());
}

namespace {

/// 52 weeks from 2024-01-01: every weekday a +10 trade at 10h, except Friday,
/// which loses 5; every Wednesday also a trade at 15h that loses 8 in the
/// first half of the period and wins 1 in the second.
std::vector<Trade> semanas() {
  std::vector<Trade> tr;
  for (int s = 0; s < 52; ++s)
    for (int d = 0; d < 5; ++d) {
      DataHora dia = DataHora::de_dias(em(2024, 1, 1).dias() + s * 7 + d);
      tr.push_back(trade(DataHora{dia.segundos + 10 * 3600}, DataHora{dia.segundos + 11 * 3600}, d == 4 ? -5 : 10));
      if (d == 2)
        tr.push_back(trade(DataHora{dia.segundos + 15 * 3600}, DataHora{dia.segundos + 16 * 3600}, s < 26 ? -8 : 1));
    }
  return tr;
}

}  // namespace

TEST(ESe, ConsistenteAntesDoQueSoPerdeuNumaMetade) {
  const auto tr = semanas();
  ASSERT_EQ(tr.size(), 312u);
  auto sugs = e_se(tr);
  ASSERT_EQ(sugs.size(), 2u);
  EXPECT_EQ(sugs[0].tirar, "dia sex");
  EXPECT_TRUE(sugs[0].consistente);
  EXPECT_EQ(sugs[0].trades_tirados, 52);
  EXPECT_EQ(sugs[0].trades_depois, 260);
  EXPECT_EQ(sugs[0].lucro_depois, 2080.0 - 182);
  EXPECT_EQ(sugs[1].tirar, "hora 15h");
  EXPECT_FALSE(sugs[1].consistente);
  EXPECT_EQ(sugs[1].lucro_depois, 2080.0 - 260);
  // Consistent first, even with the lower Ret/DD after (1898 / 8 against
  // 1820 / 5).
  EXPECT_EQ(sugs[0].ret_dd_depois, 237.25);
  EXPECT_EQ(sugs[1].ret_dd_depois, 364.0);
  EXPECT_EQ(sugs[0].ret_dd_antes, 204.75);
  const auto t = linhas(texto_e_se(tr, sugs));
  EXPECT_EQ(t[6], "E se tirar (so sugerimos o que foi negativo nas DUAS metades do periodo = [consistente]):");
  EXPECT_THAT(t[7], ::testing::StartsWith("  [consistente] dia sex: Ret/DD "));
  EXPECT_THAT(t[8], ::testing::StartsWith("  [so numa metade: cuidado] hora 15h: Ret/DD "));
  EXPECT_EQ(t.size(), 9u);

  // Leaving fewer trades than asked: not suggested.
  EXPECT_TRUE(e_se(tr, 261).empty());
}

TEST(ESe, DuzentosTradesOuMenosDaoALinhaFixa) {
  auto tr = semanas();
  tr.resize(200);
  EXPECT_TRUE(e_se(tr).empty());
  const auto t = linhas(texto_e_se(tr, e_se(tr)));
  ASSERT_EQ(t.size(), 7u);  // heading, five weekdays, the fixed line
  EXPECT_EQ(t[0], "Resultado por dia da semana (entrada):");
  EXPECT_EQ(t[6], "E se: tirar uma hora ou um dia nao melhora o Ret/DD (ou deixaria menos de 200 trades).");
}

TEST(ESe, RemocaoParaInfinitoEmpatesEPerdaQueArredondaAZero) {
  // Tuesday's loss, also the only 9h trade: removing either leaves no
  // drawdown and a profit. Same kind, same +infinity: weekday first.
  std::vector<Trade> tr = {trade(em(2024, 1, 1, 10), em(2024, 1, 1, 11), 10),
                           trade(em(2024, 1, 2, 9), em(2024, 1, 2, 11), -5),
                           trade(em(2024, 1, 3, 10), em(2024, 1, 3, 11), 10)};
  auto sugs = e_se(tr, 0);
  ASSERT_EQ(sugs.size(), 2u);
  EXPECT_EQ(sugs[0], (Sugestao{"dia ter", 1, 3.0, INF, INF, 20.0, 2, false}));
  EXPECT_EQ(sugs[1].tirar, "hora 9h");
  EXPECT_EQ(linhas(texto_e_se(tr, sugs))[5],
            "  [so numa metade: cuidado] dia ter: Ret/DD 3.0 -> inf, PF inf, lucro 20.0, 2 trades (tira 1)");

  // A removal to +infinity sorts before a finite one of its kind, though
  // built after it: Tuesday's loss leaves Monday's -1 behind (29.0); the 9h
  // trades are both losses (+infinity).
  std::vector<Trade> dois = {trade(em(2024, 1, 1, 10), em(2024, 1, 1, 11), 10),
                             trade(em(2024, 1, 1, 9), em(2024, 1, 1, 12), -1),
                             trade(em(2024, 1, 2, 9), em(2024, 1, 2, 11), -5),
                             trade(em(2024, 1, 3, 10), em(2024, 1, 3, 11), 10),
                             trade(em(2024, 1, 5, 10), em(2024, 1, 5, 11), 10)};
  auto duas = e_se(dois, 0);
  ASSERT_EQ(duas.size(), 2u);
  EXPECT_EQ(duas[0], (Sugestao{"hora 9h", 2, 4.0, INF, INF, 30.0, 3, false}));
  EXPECT_EQ(duas[1], (Sugestao{"dia ter", 1, 4.0, 29.0, 30.0, 29.0, 4, false}));

  // A loss of 0.004 rounds to 0.0: never a candidate.
  tr[1].resultado = -0.004;
  EXPECT_TRUE(e_se(tr, 0).empty());
  // A list without drawdown and with a profit: nothing beats +infinity.
  tr[1].resultado = 1;
  EXPECT_TRUE(e_se(tr, 0).empty());
}

TEST(ESe, NoveSugestoesETextoMostraOito) {
  // A +100 trade at noon and a -1 trade at another hour each day: nine
  // losing hours (0h to 7h and 23h), no losing weekday.
  std::vector<Trade> tr;
  const int horas[] = {0, 1, 2, 3, 4, 5, 6, 7, 23};
  for (int k = 0; k < 9; ++k) {
    const std::int64_t dia = em(2024, 1, 1).dias() + k;
    tr.push_back(trade(DataHora{dia * 86400 + 12 * 3600}, DataHora{dia * 86400 + 13 * 3600}, 100));
    tr.push_back(trade(DataHora{dia * 86400 + horas[k] * 3600}, DataHora{dia * 86400 + 14 * 3600}, -1));
  }
  auto sugs = e_se(tr, 0);
  ASSERT_EQ(sugs.size(), 9u);
  std::set<std::string> tirar;
  for (const auto& s : sugs) tirar.insert(s.tirar);
  EXPECT_TRUE(tirar.count("hora 0h"));
  EXPECT_TRUE(tirar.count("hora 23h"));
  const auto t = linhas(texto_e_se(tr, sugs));
  int mostradas = 0;
  for (const auto& l : t) mostradas += l.starts_with("  [");
  EXPECT_EQ(mostradas, 8);
  // Hours never appear in the table part of the text.
  for (const auto& l : t) EXPECT_FALSE(l.starts_with("  0")) << l;
}

TEST(ESe, TabelaDoTexto) {
  // 41 Mondays (one loss of 10.25, forty of 7.50) and a Tuesday win at the end.
  std::vector<Trade> tr;
  for (int s = 0; s <= 40; ++s) {
    const std::int64_t dia = em(2024, 1, 1).dias() + s * 7;
    tr.push_back(trade(DataHora{dia * 86400 + 10 * 3600}, DataHora{dia * 86400 + 11 * 3600}, s == 0 ? -10.25 : -7.5));
  }
  const std::int64_t terca = em(2024, 1, 1).dias() + 40 * 7 + 1;
  tr.push_back(trade(DataHora{terca * 86400 + 10 * 3600}, DataHora{terca * 86400 + 11 * 3600}, 5));
  EXPECT_EQ(texto_e_se(tr, e_se(tr)),
            "Resultado por dia da semana (entrada):\n"
            "  seg:   41 trades, lucro   -310.25, PF 0.00 (1a metade -160.25 / 2a metade -150.00)\n"
            "  ter:    1 trades, lucro      5.00, PF inf (1a metade 0.00 / 2a metade 5.00)\n"
            "E se: tirar uma hora ou um dia nao melhora o Ret/DD (ou deixaria menos de 200 trades).");
}

// ---------------------------------------------------------------------------
// Portfolio

namespace {

/// One trade per value, closing on consecutive days from 2024-01-01 at
/// `hora`.
std::vector<Trade> por_dia(const std::vector<double>& r, int hora = 10) {
  std::vector<Trade> tr;
  for (size_t i = 0; i < r.size(); ++i) {
    const std::int64_t dia = em(2024, 1, 1).dias() + static_cast<std::int64_t>(i);
    tr.push_back(trade(DataHora{dia * 86400 + (hora - 1) * 3600}, DataHora{dia * 86400 + hora * 3600}, r[i]));
  }
  return tr;
}

}  // namespace

TEST(AnaliseCarteira, DoisRobosJuntosETextoInteiro) {
  Carteira c = carteira({{"A", por_dia({10, -5, 20}, 10)}, {"B", por_dia({20, -10, 40}, 11)}});
  EXPECT_EQ(c.robos, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(c.trades, 6);
  EXPECT_EQ(c.lucro, 75.0);
  EXPECT_EQ(c.dd, 15.0);
  EXPECT_EQ(c.ret_dd, 5.0);
  EXPECT_EQ(c.pf, 6.0);
  EXPECT_EQ(c.soma_dd_individual, 15.0);
  EXPECT_EQ(c.correlacao_media, 1.0);
  EXPECT_EQ(c.pares_mais_correlacionados, (std::vector<Par>{{"A", "B", 1.0}}));
  EXPECT_EQ(c.contribuicao, (std::vector<Contribuicao>{{"B", 50.0, 5.0}, {"A", 25.0, 5.0}}));
  EXPECT_EQ(texto_carteira(c),
            "Carteira com 2 robos: lucro 75.00, DD 15.00, Ret/DD 5.0, PF 6.0, 6 trades\n"
            "  DD da carteira 15.00 contra 15.00 somando o DD de cada robo (juntar reduz o DD em 0%)\n"
            "  Correlacao media (resultado por dia): +1.00  (perto de 0 = robos independentes)\n"
            "  Pares mais parecidos: A x B +1.00\n"
            "  Contribuicao (lucro / Ret/DD sozinho):\n"
            "    B                                            50.00  5.0\n"
            "    A                                            25.00  5.0");
}

TEST(AnaliseCarteira, UmRoboSoSemQuedaESemLucro) {
  Carteira um = carteira({{"so", por_dia({10, 20})}});
  EXPECT_EQ(um.correlacao_media, 0.0);
  EXPECT_TRUE(um.pares_mais_correlacionados.empty());
  EXPECT_EQ(um.dd, 0.0);
  EXPECT_EQ(um.ret_dd, INF);
  const auto t = linhas(texto_carteira(um));
  EXPECT_EQ(t[0], "Carteira com 1 robos: lucro 30.00, DD 0.00, Ret/DD inf, PF inf, 2 trades");
  // No drawdown to sum: the comparison line is dropped, not left empty.
  EXPECT_EQ(t[1], "  Correlacao media (resultado por dia): +0.00  (perto de 0 = robos independentes)");
  EXPECT_EQ(t[2], "  Contribuicao (lucro / Ret/DD sozinho):");
  EXPECT_EQ(t.size(), 4u);

  // Earning nothing without a drawdown is a Ret/DD of 0.0, not +infinity.
  Carteira zero = carteira({{"a", por_dia({0, 0})}, {"b", por_dia({0})}});
  EXPECT_EQ(zero.ret_dd, 0.0);
  EXPECT_THAT(texto_carteira(zero), ::testing::StartsWith("Carteira com 2 robos: lucro 0.00, DD 0.00, Ret/DD 0.0, PF 0.0"));
}

TEST(AnaliseCarteira, SeisRobosQuinzeParesOsCincoMaioresEstaveis) {
  // x and y are orthogonal day patterns: a, b, c follow x, d is -x, e and f
  // follow y. Six pairs at +1.00 or -1.00 ... the ties at +1.00 keep the pair
  // order and the fifth is the first 0.00 pair.
  const std::vector<double> x = {1, -1, 1, -1}, y = {1, 1, -1, -1};
  auto vezes = [](std::vector<double> v, double k) {
    for (auto& a : v) a *= k;
    return v;
  };
  Carteira c = carteira({{"f", por_dia(vezes(y, 3))},
                         {"a", por_dia(x)},
                         {"d", por_dia(vezes(x, -1))},
                         {"b", por_dia(vezes(x, 2))},
                         {"e", por_dia(y)},
                         {"c", por_dia(vezes(x, 5))}});
  ASSERT_EQ(c.pares_mais_correlacionados.size(), 5u);
  EXPECT_EQ(c.pares_mais_correlacionados,
            (std::vector<Par>{{"a", "b", 1.0}, {"a", "c", 1.0}, {"b", "c", 1.0}, {"e", "f", 1.0}, {"a", "e", 0.0}}));
  // 4 x 1 + 3 x -1 + 8 x 0 over 15 pairs.
  EXPECT_EQ(c.correlacao_media, 0.07);
}

TEST(AnaliseCarteira, CorrelacaoSemNumeroVemDepoisDeTodoNumero) {
  // "a" earns the same every day: no correlation with anyone.
  Carteira c = carteira({{"a", por_dia({5, 5, 5})}, {"b", por_dia({1, -2, 3})}, {"c", por_dia({2, -4, 6})}});
  ASSERT_EQ(c.pares_mais_correlacionados.size(), 3u);
  EXPECT_EQ(std::get<0>(c.pares_mais_correlacionados[0]), "b");
  EXPECT_EQ(std::get<2>(c.pares_mais_correlacionados[0]), 1.0);
  EXPECT_TRUE(std::isnan(std::get<2>(c.pares_mais_correlacionados[1])));
  EXPECT_EQ(std::get<1>(c.pares_mais_correlacionados[1]), "b");
  EXPECT_TRUE(std::isnan(std::get<2>(c.pares_mais_correlacionados[2])));
  EXPECT_TRUE(std::isnan(c.correlacao_media));
  EXPECT_THAT(texto_carteira(c), ::testing::HasSubstr("(resultado por dia): +nan  (perto"));

  // Everything closed on one date: every robot is constant over the table.
  Carteira um_dia = carteira({{"a", por_dia({5})}, {"b", por_dia({-3})}});
  EXPECT_TRUE(std::isnan(std::get<2>(um_dia.pares_mais_correlacionados.at(0))));
}

TEST(AnaliseCarteira, OrdemDeSaidaContribuicaoENomesLongos) {
  // Same instant: both trades fall on one day; in the joined balance they
  // follow each other in the input's order.
  std::vector<Trade> a = {trade(em(2024, 1, 1, 9), em(2024, 1, 1, 10), -30), trade(em(2024, 1, 2, 9), em(2024, 1, 2, 10), 10)};
  std::vector<Trade> b = {trade(em(2024, 1, 1, 8), em(2024, 1, 1, 10), 40), trade(em(2024, 1, 2, 9), em(2024, 1, 2, 10), -20)};
  Carteira c = carteira({{"a", a}, {"b", b}});
  EXPECT_EQ(c.dd, 30.0);  // -30 first (input order), then +40, +10, -20
  EXPECT_EQ(c.soma_dd_individual, 50.0);
  EXPECT_EQ(c.correlacao_media, -1.0);

  // The drawdown of each robot follows its exit order; its Ret/DD alone, its
  // table's own order.
  std::vector<Trade> fora_de_ordem = {trade(em(2024, 1, 3, 9), em(2024, 1, 3, 10), -40),
                                      trade(em(2024, 1, 1, 9), em(2024, 1, 1, 10), 100)};
  Carteira f = carteira({{"x", fora_de_ordem}, {"y", por_dia({1, -1, 1})}});
  EXPECT_EQ(f.soma_dd_individual, 40.0 + 1.0);
  EXPECT_EQ(std::get<2>(f.contribuicao[0]), 60.0 / 40.0);

  // Contribution: highest rounded profit first, ties in input order.
  Carteira o = carteira({{"perde", por_dia({-5})}, {"p1", por_dia({10.001})}, {"p2", por_dia({9.999})}, {"top", por_dia({50})}});
  std::vector<std::string> ordem;
  for (const auto& [nome, l, r] : o.contribuicao) ordem.push_back(nome);
  EXPECT_THAT(ordem, ::testing::ElementsAre("top", "p1", "p2", "perde"));

  // 50-character names: the last 40 in the contribution line, the last 14
  // in the pairs line; "ã" counts as one character and is never split.
  const std::string longo1 = std::string(35, 'x') + "_robo_vers\xC3\xA3o_01";  // 35 + 15 code points
  const std::string longo2 = std::string(35, 'y') + "_robo_vers\xC3\xA3o_02";
  ASSERT_EQ(tamanho_cp(longo1), 50u);
  Carteira n = carteira({{longo1, por_dia({10, -5, 20})}, {longo2, por_dia({20, -10, 40})}});
  const std::string t = texto_carteira(n);
  EXPECT_THAT(t, ::testing::HasSubstr("  Pares mais parecidos: robo_vers\xC3\xA3o_01 x robo_vers\xC3\xA3o_02 +1.00"));
  EXPECT_THAT(t, ::testing::HasSubstr("    " + std::string(25, 'y') + "_robo_vers\xC3\xA3o_02     50.00  5.0"));
}

TEST(AnaliseCarteira, LinhaDeReducaoENomeRepetido) {
  Carteira c{{"a", "b"}, 10, 100.0, 150.0, 0.67, 1.5, 200.0, 0.1};
  EXPECT_EQ(linhas(texto_carteira(c))[1],
            "  DD da carteira 150.00 contra 200.00 somando o DD de cada robo (juntar reduz o DD em 25%)");
  EXPECT_THROW(carteira({{"a", por_dia({1})}, {"a", por_dia({2})}}), ErroArgumento);
  // A robot without trades counts with nothing and has no daily column.
  Carteira v = carteira({{"a", por_dia({1, -1, 2})}, {"vazio", {}}});
  EXPECT_TRUE(v.pares_mais_correlacionados.empty());
  EXPECT_EQ(v.contribuicao.back(), (Contribuicao{"vazio", 0.0, 0.0}));
}
