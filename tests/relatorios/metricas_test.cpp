/*
 * Pins down the figures that calcular and extras derive from a list of trades, with inputs small
 * enough to work out by hand. The helpers dh, tr_ and diarios build the trades; calcular covers
 * profit, drawdown, hit rate, yearly and recent-window figures, and extras adds figures relative
 * to a deposit and a bar period. Both return a Json object whose key order is checked too. Some
 * tests call the underlying pieces directly, such as zerados, separar and _minutos_uteis, to reach
 * their boundaries.
 */
#include "quorvex/relatorios/metricas.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quorvex/nucleo/numeros.hpp"

using namespace quorvex;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

DataHora dh(int a, int m, int d, int h = 0, int mi = 0, int s = 0) { return *DataHora::de(a, m, d, h, mi, s); }

// The exit price copies the entry price, so profit comes from resultado alone. preco_entrada
// matters where a stop reason names a price, as in the Zerados test.
Trade tr_(DataHora entrada, DataHora saida, double resultado, std::string lado = "compra", std::string motivo = "",
          double preco_entrada = 1.0) {
  Trade t;
  t.entrada = entrada;
  t.saida = saida;
  t.resultado = resultado;
  t.lado = std::move(lado);
  t.motivo = std::move(motivo);
  t.preco_entrada = preco_entrada;
  t.preco_saida = preco_entrada;
  t.volume = 1;
  return t;
}

/// Trades one hour long, one per day from 2 January 2024 (a Tuesday), with
/// the given results.
std::vector<Trade> diarios(const std::vector<double>& resultados) {
  std::vector<Trade> v;
  for (size_t i = 0; i < resultados.size(); ++i) {
    DataHora e{dh(2024, 1, 2, 10).segundos + static_cast<std::int64_t>(i) * 86400};
    v.push_back(tr_(e, DataHora{e.segundos + 3600}, resultados[i]));
  }
  return v;
}

// Comparing the written text tells 0.0 from 0, which are equal when compared as numbers.
std::string json(const Json& j) { return escrever_json(j); }

std::vector<std::string> chaves(const Json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

}  // namespace

// ---------------------------------------------------------------------------
// calcular

TEST(Metricas, ListaVazia) {
  // An empty list gives a short object of five keys; averages, dates and yearly figures are left
  // out.
  EXPECT_EQ(json(calcular({})), "{\"trades\": 0, \"lucro\": 0.0, \"pf\": 0.0, \"dd\": 0.0, \"ret_dd\": 0.0}");
}

TEST(Metricas, ChavesEmOrdem) {
  Json m = calcular(diarios({10, -5}));
  EXPECT_EQ(chaves(m), (std::vector<std::string>{"trades",
                                                 "lucro",
                                                 "pf",
                                                 "dd",
                                                 "ret_dd",
                                                 "ret_dd_ano",
                                                 "zerados",
                                                 "acerto",
                                                 "ganho_medio",
                                                 "perda_media",
                                                 "acerto_empate",
                                                 "folga",
                                                 "pior_dia",
                                                 "anos_negativos",
                                                 "por_ano",
                                                 "inicio",
                                                 "fim",
                                                 "recente_trades",
                                                 "recente_lucro",
                                                 "recente_pf",
                                                 "recente_ret_dd"}));
  EXPECT_TRUE(m["trades"].is_number_integer());
  EXPECT_TRUE(m["zerados"].is_number_integer());
  EXPECT_TRUE(m["anos_negativos"].is_number_integer());
  EXPECT_TRUE(m["recente_trades"].is_number_integer());
  EXPECT_TRUE(m["lucro"].is_number_float());
  EXPECT_EQ(m["inicio"], "2024-01-02 10:00:00");
  EXPECT_EQ(m["fim"], "2024-01-03 11:00:00");
}

TEST(Metricas, UmGanhoUmaPerda) {
  Json g = calcular(diarios({50}));
  // With a profit and no loss these ratios are infinite, not zero or an error.
  EXPECT_EQ(g["pf"], INF);
  EXPECT_EQ(g["ret_dd"], INF);
  EXPECT_EQ(g["ret_dd_ano"], INF);
  EXPECT_EQ(g["dd"], 0.0);
  EXPECT_EQ(g["acerto"], 1.0);
  EXPECT_EQ(g["ganho_medio"], 50.0);
  EXPECT_EQ(json(g["perda_media"]), "0.0");
  EXPECT_EQ(json(g["acerto_empate"]), "0.0");
  EXPECT_EQ(g["folga"], 1.0);

  Json p = calcular(diarios({-100}));
  EXPECT_EQ(p["dd"], 100.0);  // from the zero line
  EXPECT_EQ(p["ret_dd"], -1.0);
  EXPECT_EQ(p["pf"], 0.0);
  EXPECT_EQ(p["acerto"], 0.0);
  EXPECT_EQ(p["perda_media"], 100.0);
  // The break-even hit rate is the mean loss over mean loss plus mean gain: 100 / (100 + 0) = 1.
  // folga is the hit rate minus that, 0 - 1 = -1.
  EXPECT_EQ(p["acerto_empate"], 1.0);
  EXPECT_EQ(p["folga"], -1.0);
  EXPECT_EQ(p["pior_dia"], -100.0);
  EXPECT_EQ(p["anos_negativos"], 0);  // one day of 2024 is too short a year
}

TEST(Metricas, TresTradesExemplo) {
  // The running total goes 100, 50, 80, so the drawdown is 50 and ret_dd is 80 / 50 = 1.6. pf is
  // 130 / 50 = 2.6, acerto_empate is 50 / (50 + 65) = 0.4348, and folga is 0.6667 - 0.4348 =
  // 0.2319.
  Json m = calcular(diarios({100, -50, 30}));
  EXPECT_EQ(m["trades"], 3);
  EXPECT_EQ(m["dd"], 50.0);
  EXPECT_EQ(m["lucro"], 80.0);
  EXPECT_EQ(m["ret_dd"], 1.6);
  EXPECT_EQ(m["pf"], 2.6);
  EXPECT_EQ(m["acerto"], 0.6667);
  EXPECT_EQ(m["ganho_medio"], 65.0);
  EXPECT_EQ(m["perda_media"], 50.0);
  EXPECT_EQ(m["acerto_empate"], 0.4348);
  EXPECT_EQ(m["folga"], 0.2319);
  EXPECT_EQ(m["pior_dia"], -50.0);
  EXPECT_EQ(json(m["por_ano"]), "{\"2024\": 80.0}");
}

TEST(Metricas, Zerados) {
  DataHora e = dh(2024, 1, 2, 10), s = dh(2024, 1, 2, 11);
  struct Caso {
    const char* motivo;
    double resultado;
    double preco;
    bool zerado;
  };
  // A trade is zeroed in two ways: its reason is a lower-case sl, a blank and a number equal to
  // the entry price, with further text allowed after it; or its result lies within 0.005 of zero,
  // bounds included. The sl rows carry results far beyond that limit, so the reason alone decides
  // them.
  const Caso casos[] = {
      {"sl 1.10500", -3.20, 1.105, true},
      {"SL 1.10500", -3.20, 1.105, false},
      {"sl 1.10501", -3.20, 1.105, false},
      {"sl\t 1.105 extra", 2.0, 1.105, true},
      {"sl\xC2\xA0"
       "1.105",
       2.0, 1.105, true},  // a no-break space is a blank too
      {"sl1.105", -3.20, 1.105, false},
      {"sl 1..105", -3.20, 1.105, false},
      {"sl -5", -3.20, -5.0, true},
      {"tp 1.105", -3.20, 1.105, false},
      {"", 0.005, 1, true},
      {"", -0.005, 1, true},
      {"", 0.0051, 1, false},
      {"", 0.0, 1, true},
  };
  std::vector<Trade> v;
  for (const Caso& c : casos) v.push_back(tr_(e, s, c.resultado, "compra", c.motivo, c.preco));
  std::vector<bool> z = zerados(v);
  ASSERT_EQ(z.size(), v.size());
  for (size_t i = 0; i < v.size(); ++i)
    EXPECT_EQ(z[i], casos[i].zerado) << casos[i].motivo << " " << casos[i].resultado;

  // A zeroed stop counts in the profit, the profit factor and the drawdown,
  // not in the hit rate or the mean loss.
  std::vector<Trade> l = {tr_(e, s, 10.0), tr_(e, s, -3.20, "compra", "sl 1.10500", 1.105), tr_(e, s, -2.0)};
  // Gains are 10 and losses 3.20 + 2 = 5.20, so pf is 10 / 5.2 = 1.923. The hit rate leaves the
  // zeroed trade out: 1 of 2.
  Json m = calcular(l);
  EXPECT_EQ(m["zerados"], 1);
  EXPECT_EQ(m["lucro"], 4.8);
  EXPECT_EQ(m["pf"], 1.923);
  EXPECT_EQ(m["dd"], 5.2);
  EXPECT_EQ(m["acerto"], 0.5);
  EXPECT_EQ(m["perda_media"], 2.0);
  Separacao sep = separar(l);
  ASSERT_EQ(sep.ganhos.size(), 1u);
  ASSERT_EQ(sep.perdas.size(), 1u);
  ASSERT_EQ(sep.zerados.size(), 1u);
  // linha is the trade's index in the input list, not its place within the group.
  EXPECT_EQ(sep.zerados[0].linha, 1u);
  EXPECT_EQ(sep.perdas[0].linha, 2u);
  EXPECT_EQ(sep.perdas[0].valor, -2.0);
}

TEST(Metricas, TodosZerados) {
  // Each result is within 0.005 of zero, so none is a win and acerto is 0. pf still sums the raw
  // results, 0.009 against no loss, and is infinite.
  Json m = calcular(diarios({0.003, 0.003, 0.003}));
  EXPECT_EQ(m["zerados"], 3);
  EXPECT_EQ(m["acerto"], 0.0);
  EXPECT_EQ(m["pf"], INF);
}

TEST(Metricas, AnoParcial) {
  struct Caso {
    DataHora inicio;
    std::int64_t anos_negativos;
  };
  // A losing year counts only when the test covers about seven months of it: 214 / 30.4375 = 7.03
  // is enough, 213 / 30.4375 = 6.998 is not. Whole days are counted from the first entry, so
  // starting ten hours later costs a day.
  const Caso casos[] = {
      {dh(2020, 6, 1, 0, 0), 1},   // 214 whole days of 2020
      {dh(2020, 6, 1, 10, 0), 0},  // 213
      {dh(2020, 6, 2, 0, 0), 0},
  };
  for (const Caso& c : casos) {
    std::vector<Trade> v = {tr_(c.inicio, dh(2020, 9, 1), -100), tr_(dh(2021, 2, 1), dh(2021, 3, 1), 500)};
    EXPECT_EQ(calcular(v)["anos_negativos"], c.anos_negativos) << c.inicio.texto();
  }
  // A span inside one year of at most 213 whole days never loses a year.
  std::vector<Trade> v = {tr_(dh(2022, 1, 1), dh(2022, 8, 1, 23, 59), -100)};
  EXPECT_EQ(calcular(v)["anos_negativos"], 0);
  EXPECT_NEAR(_meses_no_ano(2020, dh(2019, 1, 1), dh(2022, 1, 1)), 366 / 30.4375, 1e-12);
  EXPECT_EQ(_meses_no_ano(2018, dh(2019, 1, 1), dh(2022, 1, 1)), 0.0);
  std::map<int, double> ano = {{2019, -1}, {2020, 0.0}, {2021, -5}};
  // A zero year such as 2020 is not negative. 2019 is covered for 306 days from 1 March, about
  // 10.05 months, so it passes the default minimum but fails a minimum of 11, which leaves 2021.
  EXPECT_EQ(anos_negativos(ano, dh(2019, 3, 1), dh(2021, 12, 31)), 2);
  EXPECT_EQ(anos_negativos(ano, dh(2019, 3, 1), dh(2021, 12, 31), 11), 1);
}

TEST(Metricas, JanelaRecente) {
  // Last exit 31 May 2024 15:00: the cut is 29 February 2024 15:00.
  std::vector<Trade> v = {tr_(dh(2024, 1, 1), dh(2024, 2, 29, 14, 59), 1000),
                          tr_(dh(2024, 2, 29), dh(2024, 2, 29, 15, 0), -10),
                          tr_(dh(2024, 3, 1), dh(2024, 5, 31, 15, 0), 30)};
  // The exit time decides membership and the cut itself is included: 14:59 is out, 15:00 is in.
  // The window then holds -10 and 30, a profit of 20 over a drawdown of 10.
  Json m = calcular(v);
  EXPECT_EQ(m["recente_trades"], 2);
  EXPECT_EQ(m["recente_lucro"], 20.0);
  EXPECT_EQ(m["recente_pf"], 3.0);
  EXPECT_EQ(m["recente_ret_dd"], 2.0);  // the window's drawdown starts from its own zero line
  // No trade in the window: the mapping ends with "fim".
  Json sem = calcular(v, -1);
  EXPECT_EQ(chaves(sem).back(), "fim");
}

TEST(Metricas, RetDdPorAno) {
  // About half a year: Ret/DD per year about twice Ret/DD.
  std::vector<Trade> meio = {tr_(dh(2024, 1, 1), dh(2024, 1, 2), -50), tr_(dh(2024, 3, 1), dh(2024, 7, 2), 150)};
  Json m = calcular(meio);
  // Net 100 over a drawdown of 50 is 2. From 1 January to 2 July 2024 there are 183 days, 0.501 of
  // a year, which gives about 3.992 per year.
  EXPECT_EQ(m["ret_dd"], 2.0);
  EXPECT_EQ(m["ret_dd_ano"], arredondar(2.0 / (183 / 365.25), 3));
  // Shorter than a day: one day.
  std::vector<Trade> curto = {tr_(dh(2024, 1, 2, 10), dh(2024, 1, 2, 11), -10),
                              tr_(dh(2024, 1, 2, 12), dh(2024, 1, 2, 13), 20)};
  EXPECT_EQ(_anos(curto), 0.0027378507871321013);
  EXPECT_EQ(calcular(curto)["ret_dd_ano"], arredondar(1.0 * 365.25, 3));
}

TEST(Metricas, PiorDiaEAnos) {
  std::vector<Trade> v = {tr_(dh(2022, 5, 1), dh(2022, 5, 2, 10), 5), tr_(dh(2022, 5, 2), dh(2022, 5, 2, 20), 7),
                          tr_(dh(2024, 1, 1), dh(2024, 1, 3), 3.333)};
  Json m = calcular(v);
  // The two exits of 2 May 2022 form one day of 12, so the worst day is the one of 3.333, rounded.
  // Days without an exit do not count as zero, and 2023 gets no entry in por_ano.
  EXPECT_EQ(m["pior_dia"], 3.33);
  EXPECT_EQ(json(m["por_ano"]), "{\"2022\": 12.0, \"2024\": 3.33}");
}

// ---------------------------------------------------------------------------
// extras

TEST(Extras, VaziaOuSemDeposito) {
  EXPECT_EQ(json(extras({})), "{}");
  EXPECT_EQ(json(extras(diarios({10}), 0)), "{}");
  EXPECT_EQ(json(extras(diarios({10}), -5)), "{}");
}

TEST(Extras, MinutosUteis) {
  struct Caso {
    DataHora ini, fim;
    double minutos;
  };
  // Weekend minutes are skipped: two hours of Friday plus one of Monday make 180. A span wholly
  // inside a weekend falls back to clock time, and an end at or before the start gives 0. 2024 has
  // 104 weekend days.
  const Caso casos[] = {
      {dh(2024, 1, 5, 22), dh(2024, 1, 8, 1), 180},     // Friday 22:00 to Monday 01:00
      {dh(2024, 1, 5, 10), dh(2024, 1, 12, 10), 7200},  // Friday to Friday
      {dh(2024, 1, 6, 10), dh(2024, 1, 7, 10), 1440},   // Saturday to Sunday
      {dh(2024, 1, 6, 10), dh(2024, 1, 6, 10), 0},          {dh(2024, 1, 6, 10), dh(2024, 1, 6, 9), 0},
      {dh(2024, 1, 8, 10), dh(2024, 1, 8, 10, 0, 30), 0.5}, {dh(2024, 1, 1), dh(2025, 1, 1), (366 - 104) * 1440.0},
  };
  for (const Caso& c : casos) EXPECT_EQ(_minutos_uteis(c.ini, c.fim), c.minutos) << c.ini.texto();
  std::vector<Trade> v = {tr_(dh(2024, 1, 5, 22), dh(2024, 1, 8, 1), 10)};
  // 180 minutes are 3 bars of 60 or 6 bars of 30; an unknown period is taken as 60 minutes.
  EXPECT_EQ(extras(v, 10000, "H1")["barras_media"], 3.0);
  EXPECT_EQ(extras(v, 10000, "M30")["barras_media"], 6.0);
  EXPECT_EQ(extras(v, 10000, "??")["barras_media"], 3.0);
  EXPECT_EQ(minutos_por_barra("MN1"), 43200);
  EXPECT_EQ(minutos_por_barra("h1"), 60);
  EXPECT_EQ(MINUTOS_POR_PERIODO.size(), 21u);
}

TEST(Extras, TresTradesExemplo) {
  std::vector<Trade> v = {tr_(dh(2024, 1, 1, 10), dh(2024, 1, 1, 12), 1000),
                          tr_(dh(2024, 1, 2, 10), dh(2024, 1, 2, 12), -500),
                          tr_(dh(2024, 1, 3, 10), dh(2024, 1, 3, 12), 300)};
  // The balance runs 11000, 10500, 10800, so dd_pct is 500 / 11000 = 4.545%. The yearly return
  // uses two whole days, 8 x 365.25 / 2 = 1461, while exposure uses exact time, 6 of 50 hours.
  // sharpe is the daily mean over the sample deviation, 266.67 / 750.56, times the square root of
  // 252.
  Json m = extras(v, 10000, "H1");
  EXPECT_EQ(chaves(m),
            (std::vector<std::string>{"retorno_anual_pct", "dd_pct", "cagr_pct", "cagr_dd", "payout", "ganhos_perdas",
                                      "r_expectancy", "sharpe", "estabilidade", "simetria", "lucro_compra",
                                      "lucro_venda", "barras_media", "barras_ganho", "barras_perda", "exposicao_pct"}));
  for (auto it = m.begin(); it != m.end(); ++it) EXPECT_TRUE(it->is_number_float()) << it.key();
  EXPECT_EQ(m["dd_pct"], 4.545);
  EXPECT_EQ(m["retorno_anual_pct"], 1461.0);
  EXPECT_EQ(m["sharpe"], 5.64);
  // This is the squared correlation of the running total with the trade's position: 200 x 200 / (2
  // x 126667) = 0.1579. The fitted line falls here, yet the value is positive, so the sign does
  // not come from the slope.
  EXPECT_EQ(m["estabilidade"], 0.1579);
  EXPECT_EQ(m["barras_media"], 2.0);
  EXPECT_EQ(m["exposicao_pct"], 12.0);
  EXPECT_EQ(m["ganhos_perdas"], 2.0);
  EXPECT_EQ(m["payout"], 1.3);
  EXPECT_EQ(m["r_expectancy"], arredondar(800.0 / 3 / 500, 4));
}

TEST(Extras, CagrEmQuatroAnos) {
  // 1461 days are exactly four years of 365.25 days. A profit of 21% is 21 / 4 = 5.25 a year
  // simple, and 1.21^(1/4) - 1 = 4.881% compound.
  DataHora ini = dh(2020, 1, 1), fim{ini.segundos + 1461 * 86400};
  auto com_lucro = [&](double lucro) { return extras({tr_(ini, fim, lucro)}, 10000); };
  Json a = com_lucro(2100);
  EXPECT_EQ(a["retorno_anual_pct"], 5.25);
  EXPECT_EQ(a["cagr_pct"], 4.881);
  EXPECT_EQ(com_lucro(-3439)["cagr_pct"], -10.0);
  // Once the deposit is used up there is no positive growth factor to take a root of, so the rate
  // stops at -100.
  EXPECT_EQ(com_lucro(-10000)["cagr_pct"], -100.0);
  EXPECT_EQ(com_lucro(-12000)["cagr_pct"], -100.0);
  EXPECT_EQ(com_lucro(-12000)["cagr_dd"], -0.833);  // -100 over a 120% drawdown
}

TEST(Extras, CagrQueTransbordaFicaInfinito) {
  // A very profitable test of one day: growth ^ 365.25 is past any double.
  std::vector<Trade> v = {tr_(dh(2024, 1, 2, 10), dh(2024, 1, 2, 11), 5e6),
                          tr_(dh(2024, 1, 2, 12), dh(2024, 1, 2, 13), -1000)};
  Json m = extras(v, 10000);
  EXPECT_EQ(m["cagr_pct"], INF);
  EXPECT_EQ(m["cagr_dd"], INF);
  EXPECT_GT(m["dd_pct"].get<double>(), 0.0);
  EXPECT_EQ(escrever_json(m["cagr_pct"]), "Infinity");
}

TEST(Extras, SharpeComMenosDeDoisDiasUteis) {
  // One business day, or a span inside a weekend: no sample deviation.
  std::vector<Trade> um_dia = {tr_(dh(2024, 1, 2, 10), dh(2024, 1, 2, 11), 10),
                               tr_(dh(2024, 1, 2, 12), dh(2024, 1, 2, 13), -4)};
  std::vector<Trade> fim_de_semana = {tr_(dh(2024, 1, 6, 10), dh(2024, 1, 7, 11), 10)};
  for (const auto& v : {um_dia, fim_de_semana}) {
    Json m = extras(v);
    EXPECT_EQ(json(m["sharpe"]), "0.0");
  }
  // Two business days with equal results: no deviation either.
  EXPECT_EQ(json(extras(diarios({5, 5}))["sharpe"]), "0.0");
}

TEST(Extras, SaidaNoSabadoForaDoSharpe) {
  // Monday, Saturday, next Monday: the Saturday result counts in the return
  // and the bars but not in the daily series.
  std::vector<Trade> com = {tr_(dh(2024, 1, 1, 10), dh(2024, 1, 1, 12), 100),
                            tr_(dh(2024, 1, 6, 10), dh(2024, 1, 6, 12), -1000),
                            tr_(dh(2024, 1, 8, 10), dh(2024, 1, 8, 12), 50)};
  std::vector<Trade> sem = com;
  sem[1].resultado = 0;
  Json a = extras(com), b = extras(sem);
  EXPECT_EQ(a["sharpe"], b["sharpe"]);
  EXPECT_NE(a["retorno_anual_pct"], b["retorno_anual_pct"]);
  EXPECT_NE(a["dd_pct"], b["dd_pct"]);
  EXPECT_EQ(a["barras_media"], 2.0);
}

TEST(Extras, Estabilidade) {
  EXPECT_EQ(extras(diarios({10, 10, 10, 10, 10}))["estabilidade"], 1.0);
  EXPECT_EQ(extras(diarios({-10, -10, -10, -10, -10}))["estabilidade"], -1.0);
  // Two points fit a line exactly, yet the result is 0 and not a perfect score.
  EXPECT_EQ(extras(diarios({100, -300}))["estabilidade"], 0.0);
  // Running totals 5, 5, 5, 10 against positions 0 to 3: 7.5 x 7.5 / (5 x 18.75) = 0.6.
  EXPECT_EQ(extras(diarios({5, 0, 0, 5}))["estabilidade"], 0.6);
  EXPECT_EQ(json(extras(diarios({5, 0, 0, 0}))["estabilidade"]), "0.0");  // flat after the first
  EXPECT_EQ(json(extras(diarios({0, 0, 0}))["estabilidade"]), "0.0");
}

TEST(Extras, SimetriaELados) {
  std::vector<Trade> v = {tr_(dh(2024, 1, 2), dh(2024, 1, 3), 300, "compra"),
                          tr_(dh(2024, 1, 2), dh(2024, 1, 3), 100, "venda"),
                          tr_(dh(2024, 1, 2), dh(2024, 1, 3), 999, "?")};
  Json m = extras(v);
  // The smaller side's profit over the larger: 100 / 300 = 33.3%. The trade with side "?" enters
  // neither sum.
  EXPECT_EQ(m["simetria"], 33.3);
  EXPECT_EQ(m["lucro_compra"], 300.0);
  EXPECT_EQ(m["lucro_venda"], 100.0);
  v[1].resultado = -100;
  // With one side losing the ratio is 0, not a negative percentage.
  EXPECT_EQ(extras(v)["simetria"], 0.0);
  // Sides that no list names count in neither.
  for (Trade& t : v) t.lado = "";
  Json sem = extras(v);
  EXPECT_EQ(sem["lucro_compra"], 0.0);
  EXPECT_EQ(sem["simetria"], 0.0);
}

TEST(Extras, Exposicao) {
  // Overlapping trades are merged even when out of order: 10:00 to 13:00 and 14:00 to 15:00 cover
  // 4 of the 5 hours.
  std::vector<Trade> v = {tr_(dh(2024, 1, 1, 10), dh(2024, 1, 1, 12), 1),
                          tr_(dh(2024, 1, 1, 14), dh(2024, 1, 1, 15), 1),
                          tr_(dh(2024, 1, 1, 11), dh(2024, 1, 1, 13), 1)};
  EXPECT_EQ(extras(v)["exposicao_pct"], 80.0);
  std::vector<Trade> juntos = {tr_(dh(2024, 1, 1, 10), dh(2024, 1, 1, 11), 1),
                               tr_(dh(2024, 1, 1, 11), dh(2024, 1, 1, 12), 1)};
  EXPECT_EQ(extras(juntos)["exposicao_pct"], 100.0);
  std::vector<Trade> instante = {tr_(dh(2024, 1, 1, 10), dh(2024, 1, 1, 10), 1)};
  // The whole test spans no time here, and the share is given as 0 instead of dividing by zero.
  EXPECT_EQ(extras(instante)["exposicao_pct"], 0.0);
}

TEST(Extras, SemPerdas) {
  Json m = extras(diarios({10, 20}));
  EXPECT_EQ(m["payout"], INF);
  EXPECT_EQ(m["ganhos_perdas"], INF);
  // The expectancy is measured in mean losses; without a loss it is 0, unlike the two infinite
  // ratios above.
  EXPECT_EQ(m["r_expectancy"], 0.0);
  EXPECT_EQ(m["barras_perda"], 0.0);
  // A result of 0.001 is zeroed, so there is neither a gain nor a loss and the ratios are 0, not
  // infinite.
  Json z = extras(diarios({0.001}));
  EXPECT_EQ(z["payout"], 0.0);
  EXPECT_EQ(z["ganhos_perdas"], 0.0);
  EXPECT_EQ(z["barras_ganho"], 0.0);
}
