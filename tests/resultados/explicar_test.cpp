// The rule-based explanation: Brazilian number forms, reason phrases and the
// diagnosis points of a library row.
#include "quorvex/resultados/explicar.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/resultados/biblioteca.hpp"

using namespace quorvex;
using namespace quorvex::explicar;

namespace {

// NaN compares unequal even to itself, so no test expects it back from a call. Where a case feeds
// it in, the expected result is a dash or std::nullopt.
const double NaN = std::numeric_limits<double>::quiet_NaN();
// Serves both as an input to `_n` and as the value `_num` must return for a very large number. The
// sign survives in `_num` but not in `_n`, which shows -INF as a plain "∞".
const double INF = std::numeric_limits<double>::infinity();

/// The points as "nivel|titulo|texto" lines, for whole-list comparisons.
std::vector<std::string> linhas(const std::vector<Json>& pontos) {
  std::vector<std::string> r;
  for (const Json& p : pontos) {
    // Besides the values, this walk pins the order of the keys: nivel, titulo, texto. It depends
    // on Json keeping insertion order, since an object sorted by key would put texto before titulo
    // and fail here.
    EXPECT_EQ(p.size(), 3u);
    auto it = p.begin();
    EXPECT_EQ(it.key(), "nivel");
    ++it;
    EXPECT_EQ(it.key(), "titulo");
    ++it;
    EXPECT_EQ(it.key(), "texto");
    r.push_back(p["nivel"].get<std::string>() + "|" + p["titulo"].get<std::string>() + "|" +
                p["texto"].get<std::string>());
  }
  return r;
}

// A row that passes the default rules and earns a "bom" on each metric point. Other tests copy it
// and spoil a field or two. Its figures agree with each other: 12500.5 / 1488.15 gives the 8.4 of
// ret_dd, and 0.55 - 0.42 gives a hit-rate margin of 13 points. With 10 zeroed trades out of 350
// it stays well below the share that adds the point about zeroed trades.
Json linha_exemplo() {
  return Json{{"trades", 350},        {"ret_dd", 8.4},         {"ret_dd_ano", 2.1},     {"lucro", 12500.5},
              {"dd", 1488.15},        {"pf", 1.62},            {"anos_negativos", 0},   {"recente_trades", 12},
              {"recente_ret_dd", 0.85}, {"recente_pf", 1.3},   {"acerto", 0.55},        {"acerto_empate", 0.42},
              {"ganho_medio", 120.5}, {"perda_media", 95.2},   {"zerados", 10},         {"modelo", 1}};
}

/// The first point whose title is `titulo`, or null.
Json ponto(const std::vector<Json>& pontos, const std::string& titulo) {
  for (const Json& p : pontos)
    if (p["titulo"] == titulo) return p;
  // The nullptr becomes a JSON null, which FronteirasDosPontos tests with is_null() to prove that
  // a point is absent. The result is a copy, so the list passed in may be a temporary.
  return nullptr;
}

}  // namespace

// Rounding works on the exact binary value and sends ties to the even digit. 2.5 and 0.125 are
// exact ties and give 2 and 0,12, while 0.005 is stored slightly above the tie and gives 0,01.
// Thousands are grouped after rounding, so -999.999 becomes -1.000,00.
TEST(Explicar, NumeroNoEstiloBrasileiro) {
  struct Caso {
    std::optional<double> v;
    int casas;
    const char* esperado;
  };
  const Caso casos[] = {
      {1234.56, 2, "1.234,56"},  {1000000, 0, "1.000.000"}, {0.1, 2, "0,10"},     {-1234.5, 2, "-1.234,50"},
      {2.5, 0, "2"},             {0.125, 2, "0,12"},        {1234.5, 0, "1.234"}, {0.005, 2, "0,01"},
      {std::nullopt, 2, "—"},    {NaN, 2, "—"},             {INF, 2, "∞"},        {-INF, 0, "∞"},
      {1e12, 0, "1.000.000.000.000"}, {999, 0, "999"},      {-999.999, 2, "-1.000,00"}, {0, 2, "0,00"},
  };
  // The -1 only labels a case without a value in the failure message; it is not passed to `_n`.
  for (const auto& c : casos) EXPECT_EQ(_n(c.v, c.casas), c.esperado) << (c.v ? *c.v : -1) << " " << c.casas;
  EXPECT_EQ(_n(12.345), "12,35");  // two decimals by default (12.345 lies above the tie)
}

// The fraction is multiplied by 100 first and rounded afterwards, so an error in the product can
// decide the result. 0.125 gives exactly 12.5, a tie that goes to the even 12, while 0.135 gives
// 14.
TEST(Explicar, Percentual) {
  struct Caso {
    std::optional<double> v;
    const char* esperado;
  };
  const Caso casos[] = {{0.456, "46%"}, {0.5, "50%"}, {0.125, "12%"},
                        {0.285, "28%"},  // 28.499999... in double precision
                        {0.135, "14%"}, {std::nullopt, "—"}, {0.0, "0%"}};
  for (const auto& c : casos) EXPECT_EQ(_pct(c.v), c.esperado);
  // With decimals, as the screens' tables show a hit rate: the product in
  // double precision, rounded by the rule of `_n`.
  const std::pair<double, const char*> com_casas[] = {
      {0.291, "29,1%"}, {0.5, "50,0%"}, {0.2915, "29,1%"},  // 29.149999... in double precision
      {0.00125, "0,1%"},                                    // 0.125 exactly: a tie, to the even digit
      {-0.05, "-5,0%"}, {1.0, "100,0%"},
  };
  // One decimal is always written, even when it is zero: 0.5 reads 50,0% here and 50% in the
  // default form above.
  for (const auto& [v, esperado] : com_casas) EXPECT_EQ(_pct(v, 1), esperado) << v;
  EXPECT_EQ(_pct(std::nullopt, 1), "—");
}

// `_num` reads one column of a row as a number. Text is accepted only with a decimal point, so
// "12.5" is read and "12,5" is not. Null, NaN, unreadable text and a missing key all come back as
// std::nullopt, so callers have a single "no value" case to handle.
TEST(Explicar, ValorDaLinha) {
  const Json l = {{"inf", 1e12}, {"quase", 99999999999.0}, {"texto", "12.5"}, {"virgula", "12,5"},
                  {"nulo", nullptr}, {"nan", NaN}, {"limite", 1e11}, {"menos", -1e11}, {"inteiro", 7}};
  EXPECT_EQ(_num(l, "inf"), INF);
  EXPECT_EQ(_num(l, "quase"), 99999999999.0);
  EXPECT_EQ(_num(l, "texto"), 12.5);
  EXPECT_EQ(_num(l, "virgula"), std::nullopt);
  EXPECT_EQ(_num(l, "nulo"), std::nullopt);
  EXPECT_EQ(_num(l, "nan"), std::nullopt);
  EXPECT_EQ(_num(l, "falta"), std::nullopt);
  // The limit itself is included: 1e11 already reads as infinite, while 99999999999.0, one below
  // it, stays an ordinary number. The negative side mirrors this.
  EXPECT_EQ(_num(l, "limite"), INF);
  EXPECT_EQ(_num(l, "menos"), -INF);
  EXPECT_EQ(_num(l, "inteiro"), 7.0);
}

// A reason is split at the semicolons, and blank pieces are dropped, so " ; ;; " yields an empty
// list. Each piece is then read as a comparison, as "sem dado de" plus a column, or as free text
// that passes through unchanged. A column with no label, such as recente_trades, keeps its raw
// name.
TEST(Explicar, MotivoEmTexto) {
  using V = std::vector<std::string>;
  struct Caso {
    std::optional<std::string> motivo;
    V esperado;
  };
  // Limits are written with up to six significant digits and a decimal comma, which is why 1234567
  // turns into 1,23457e+06. Percent limits keep their decimals only when needed: 0.5 gives 50% and
  // 0.555 gives 55,5%.
  const Caso casos[] = {
      {"ret_dd_ano < 1.4; anos_negativos > 1; ", {"Ret/DD por ano abaixo de 1,4", "Anos negativos acima de 1"}},
      {"sem dado de pf", {"sem o dado de Fator de lucro (PF)"}},
      {"trades < 200", {"Numero de trades abaixo de 200"}},
      {"recente_trades < 5", {"recente_trades abaixo de 5"}},
      {"lucro < 1e-05", {"Lucro liquido abaixo de 1e-05"}},
      {"dd > 1234567", {"Drawdown em dinheiro acima de 1,23457e+06"}},
      {"lucro < 1e+05", {"lucro < 1e+05"}},  // a plus sign: neither form, unchanged
      {"pf < inf", {"pf < inf"}},
      // A column kept as a fraction reads in percent, as the screens show it.
      {"acerto < 0.5", {"Acerto % abaixo de 50%"}},
      {"acerto < 0.555; folga < 0.1", {"Acerto % abaixo de 55,5%", "Folga do acerto abaixo de 10%"}},
      {"acerto > 0.95", {"Acerto % acima de 95%"}},
      {"qualquer coisa", {"qualquer coisa"}},
      {"", {}},
      {std::nullopt, {}},
      {" ; ;; ", {}},
  };
  for (const auto& c : casos) EXPECT_EQ(motivo_em_texto(c.motivo), c.esperado) << c.motivo.value_or("(nada)");
  // A comparison whose limit is not a number is refused.
  EXPECT_THROW(motivo_em_texto(std::string("pf < 1.2.3")), ErroValor);
  // A lone "e" is taken as a limit and then fails to convert, so it throws. "inf" is not taken as
  // a limit at all, and the phrase in the table above comes back untouched.
  EXPECT_THROW(motivo_em_texto(std::string("pf < e")), ErroValor);
}

// The reason states the failed condition, so "<" is worded as a minimum and ">" as a maximum.
// Value and limit share their decimals: both print whole when both are whole, otherwise both get
// two. That is why 150.5 against 200 reads 150,50 and 200,00.
TEST(Explicar, MotivoComValores) {
  using V = std::vector<std::string>;
  struct Caso {
    const char* motivo;
    Json linha;
    V esperado;
  };
  // A missing column shows "?", while a NaN shows a dash. The 1e12 drawdown prints in full here,
  // unlike in the points of `diagnostico`, where such a value reads as ∞.
  const Caso casos[] = {
      {"ret_dd_ano < 1.4", {{"ret_dd_ano", 1.25}}, {"Ret/DD por ano: 1,25 (mínimo 1,40)"}},
      {"trades < 200", {{"trades", 150}}, {"Numero de trades: 150 (mínimo 200)"}},
      {"trades < 200", {{"trades", 150.5}}, {"Numero de trades: 150,50 (mínimo 200,00)"}},
      {"anos_negativos > 1", {{"anos_negativos", 3}}, {"Anos negativos: 3 (máximo 1)"}},
      {"dd > 5000", {{"dd", 12345.678}}, {"Drawdown em dinheiro: 12.345,68 (máximo 5.000,00)"}},
      {"pf < 1.4", Json::object(), {"Fator de lucro (PF): ? (mínimo 1,40)"}},
      {"trades < 200; sem dado de pf", {{"trades", 150}},
       {"Numero de trades: 150 (mínimo 200)", "sem o dado de Fator de lucro (PF)"}},
      {"trades < 200", {{"trades", NaN}}, {"Numero de trades: — (mínimo 200)"}},
      {"dd > 5000", {{"dd", 1e12}}, {"Drawdown em dinheiro: 1.000.000.000.000 (máximo 5.000)"}},
      {"trades < 200", {{"trades", "150"}}, {"Numero de trades: 150 (mínimo 200)"}},
      {"recente_trades < 5", {{"recente_trades", 2}}, {"recente_trades: 2 (mínimo 5)"}},
      // Fractions in percent, the value with the table's one decimal.
      {"acerto < 0.5", {{"acerto", 0.2913}}, {"Acerto %: 29,1% (mínimo 50%)"}},
      {"acerto < 0.55", {{"acerto", 0.29}}, {"Acerto %: 29,0% (mínimo 55%)"}},
      {"folga < 0.1", {{"folga", -0.0315}}, {"Folga do acerto: -3,1% (mínimo 10%)"}},
      {"acerto > 0.9", {{"acerto", "0.95"}}, {"Acerto %: 95,0% (máximo 90%)"}},
      {"acerto < 0.5", Json::object(), {"Acerto %: ? (mínimo 50%)"}},
      {"acerto < 0.5", {{"acerto", NaN}}, {"Acerto %: — (mínimo 50%)"}},
  };
  for (const auto& c : casos) EXPECT_EQ(motivo_com_valores(std::string(c.motivo), c.linha), c.esperado) << c.motivo;

  // One reader over many rows: the same texts, each row read for the columns
  // its reason names only.
  MotivosComValores muitos;
  // The second round reuses the same object, so whatever it keeps from the first must neither
  // change a phrase nor carry one row's values into another.
  for (int volta = 0; volta < 2; ++volta)
    for (const auto& c : casos) {
      std::vector<std::string> lidas;
      const auto frases = muitos(std::string(c.motivo), [&](std::string_view coluna) {
        lidas.emplace_back(coluna);
        // A column the row lacks is handed over as null, and the phrase must then show "?", just
        // as `motivo_com_valores` does with an empty object.
        return c.linha.contains(std::string(coluna)) ? c.linha[std::string(coluna)] : Json(nullptr);
      });
      EXPECT_EQ(frases, c.esperado) << c.motivo;
      // Each column requested must appear by name in the reason, so a reader that fetched the
      // whole row would fail here.
      for (const std::string& coluna : lidas) EXPECT_NE(std::string(c.motivo).find(coluna), std::string::npos);
    }
  EXPECT_TRUE(muitos(std::nullopt, [](std::string_view) { return Json(); }).empty());
  // The limit "." is not a number, and the error is the same ErroValor that `motivo_em_texto`
  // raises.
  EXPECT_THROW(muitos(std::string("trades < ."), [](std::string_view) { return Json(); }), ErroValor);
}

// Comparing the whole list fixes the order as well as the wording: the filter verdict comes first
// and the suggested next step last. Other tests rely on this through front() and back().
TEST(Explicar, ExemploDeOitoPontos) {
  auto pontos = diagnostico(linha_exemplo(), biblioteca::REGRAS_PADRAO);
  const std::vector<std::string> esperado = {
      "bom|Passa no seu filtro|Atende todas as regras do Meu filtro.",
      "bom|Trades suficientes|350 trades no período (mínimo 200).",
      "bom|Retorno sobre o DD|Ret/DD 8,40 no total, 2,10 por ano (lucro 12.500,50 para um DD de 1.488,15). "
      "Referência: 1,4 por ano.",
      "bom|Fator de lucro|PF 1,62 (referência: 1,4).",
      "bom|Nenhum ano negativo|Todos os anos completos do teste fecharam no positivo.",
      "bom|Últimos 3 meses positivos|Ret/DD 0,85 e PF 1,30 em 12 trades.",
      "bom|Boa folga no acerto|Ganho médio 120,50, perda média 95,20. Para empatar, precisa acertar 42% dos "
      "trades; acerta 55% (folga de 13 pontos).",
      "info|Próximo passo sugerido|Confirmar em ticks reais (este teste foi em M1); rodar um walk-forward para ver "
      "se os parâmetros se sustentam fora da amostra; se continuar bom, colocar na Carteira para ver o lote pelo "
      "risco.",
  };
  EXPECT_EQ(linhas(pontos), esperado);
}

TEST(Explicar, LinhaSemMetricasEReprovadaEmM1) {
  // With no rules there is nothing to fail, so the verdict is a pass. Each metric point is skipped
  // when its column is missing, and without `modelo` the advice to confirm in real ticks is left
  // out too.
  auto vazia = diagnostico(Json{{"teste", "x"}}, Json::object());
  EXPECT_EQ(linhas(vazia),
            (std::vector<std::string>{"bom|Passa no seu filtro|Atende todas as regras do Meu filtro.",
                                      "info|Próximo passo sugerido|Rodar um walk-forward para ver se os parâmetros "
                                      "se sustentam fora da amostra; se continuar bom, colocar na Carteira para ver "
                                      "o lote pelo risco."}));

  Json l = linha_exemplo();
  // 1.0 is under the yearly minimum of 1.4, and the 2 negative years set next exceed the maximum
  // of 1, so the verdict must join two reasons in one sentence.
  l["ret_dd_ano"] = 1.0;
  l["anos_negativos"] = 2;
  auto pontos = diagnostico(l, biblioteca::REGRAS_PADRAO);
  EXPECT_EQ(pontos.front()["titulo"], "Não passa no seu filtro");
  EXPECT_EQ(pontos.front()["texto"], "Ret/DD por ano abaixo de 1,4; Anos negativos acima de 1.");
  EXPECT_EQ(ponto(pontos, "2 anos negativos")["nivel"], "ruim");
  // A rejected row is not sent on to a walk-forward or the Carteira. The real-tick advice stays,
  // because it depends on `modelo` being 1 and not on the verdict.
  EXPECT_EQ(pontos.back()["texto"],
            "Confirmar em ticks reais (este teste foi em M1); comparar com outras versões do robô em Resultados "
            "(aba Reprovados mostra o motivo de cada uma).");
  // A hit-rate rule of the user's reads in percent in the verdict.
  EXPECT_EQ(diagnostico(linha_exemplo(), Json{{"min_acerto", 0.6}}).front()["texto"], "Acerto % abaixo de 60%.");

  // The user's rules may differ from the fixed references.
  auto proprio = diagnostico(Json{{"trades", 150}}, Json{{"min_trades", 100}});
  // 150 trades satisfy the user's minimum of 100, yet the next point still measures them against
  // the fixed 200. A row can therefore pass the filter and carry a "ruim" point.
  EXPECT_EQ(proprio.front()["titulo"], "Passa no seu filtro");
  EXPECT_EQ(proprio[1]["titulo"], "Poucos trades");
  EXPECT_EQ(proprio[1]["texto"], "150 trades no período: abaixo de 200, o resultado pode ser sorte.");
}

// Each case sits on or right beside a threshold. Reaching the reference counts as good, so 200
// trades and a yearly Ret/DD of 1.4 pass while 199 and 1.3999 do not. The zeroed-trades point
// starts at a fifth of the trades: 40 of 200 shows it and 39 does not. With trades at zero or
// missing, that share cannot be formed and the point is absent.
TEST(Explicar, FronteirasDosPontos) {
  struct Caso {
    Json linha;
    const char* titulo;  // the point expected (or, with `ausente`, not expected)
    const char* nivel;
    bool ausente = false;
  };
  const Caso casos[] = {
      {{{"trades", 200}}, "Trades suficientes", "bom"},
      {{{"trades", 199}}, "Poucos trades", "ruim"},
      {{{"ret_dd_ano", 1.4}}, "Retorno sobre o DD", "bom"},
      {{{"ret_dd_ano", 1.3999}}, "Retorno sobre o DD", "ruim"},
      {{{"pf", 1.4}}, "Fator de lucro", "bom"},
      {{{"pf", 1e12}}, "Fator de lucro", "bom"},
      {{{"anos_negativos", 1}}, "Um ano negativo", "atencao"},
      {{{"recente_trades", 4}}, "Quase sem trades recentes", "atencao"},
      {{{"recente_trades", 5}, {"recente_ret_dd", 0.0}}, "Últimos 3 meses positivos", "bom"},
      {{{"recente_trades", 5}, {"recente_ret_dd", -0.1}}, "Últimos 3 meses no negativo", "atencao"},
      {{{"acerto", 0.5}, {"acerto_empate", 0.4}}, "Pouca folga no acerto", "atencao"},
      {{{"acerto", 0.4}, {"acerto_empate", 0.5}}, "Acerto abaixo do empate", "ruim"},
      {{{"zerados", 40}, {"trades", 200}}, "Muitos trades zerados", "info"},
      {{{"zerados", 39}, {"trades", 200}}, "Muitos trades zerados", "info", true},
      {{{"zerados", 10}, {"trades", 0}}, "Muitos trades zerados", "info", true},
      {{{"zerados", 10}}, "Muitos trades zerados", "info", true},
      {{{"recente_ret_dd", -1.0}}, "Últimos 3 meses no negativo", "atencao", true},
  };
  for (const auto& c : casos) {
    // Empty rules keep the verdict a pass, so the case depends only on the columns it sets.
    auto pontos = diagnostico(c.linha, Json::object());
    Json p = ponto(pontos, c.titulo);
    if (c.ausente) {
      EXPECT_TRUE(p.is_null()) << c.linha;
    } else {
      // ASSERT leaves the test at once, so the level is never read from a null point.
      ASSERT_FALSE(p.is_null()) << c.linha;
      EXPECT_EQ(p["nivel"], c.nivel) << c.linha;
    }
  }
  // The row's 1e12 is over the limit at which a number counts as infinite, so it prints as ∞ and
  // still rates as good.
  EXPECT_EQ(ponto(diagnostico(Json{{"pf", 1e12}}, Json::object()), "Fator de lucro")["texto"],
            "PF ∞ (referência: 1,4).");
  // Five recent trades are enough for the point to appear. With no Ret/DD in the row it keeps the
  // positive title, and dashes fill the missing figures.
  EXPECT_EQ(ponto(diagnostico(Json{{"recente_trades", 5}}, Json::object()), "Últimos 3 meses positivos")["texto"],
            "Ret/DD — e PF — em 5 trades.");
  EXPECT_EQ(ponto(diagnostico(Json{{"zerados", 40}, {"trades", 200}}, Json::object()), "Muitos trades zerados")["texto"],
            "40 de 200 trades saíram no preço de entrada (stop na entrada). Eles não contam como ganho nem perda.");
  // The margin here is 10 points, which counts as thin. perda_media is left out to show that a
  // missing average becomes a dash and does not suppress the point.
  EXPECT_EQ(ponto(diagnostico(Json{{"acerto", 0.5}, {"acerto_empate", 0.4}, {"ganho_medio", 10}}, Json::object()),
                  "Pouca folga no acerto")["texto"],
            "Ganho médio 10,00, perda média —. Para empatar, precisa acertar 40% dos trades; acerta 50%: uma piora "
            "pequena já zera o lucro.");
}

// `diagnostico` does not swallow a rule whose limit is not a number; the caller has to handle the
// ErroValor.
TEST(Explicar, ErroDoFiltroChegaAoChamador) {
  EXPECT_THROW(diagnostico(Json{{"trades", 10}}, Json{{"min_trades", "muitos"}}), ErroValor);
}
