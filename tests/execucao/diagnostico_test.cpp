#include "quorvex/execucao/diagnostico.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/sistema_falso.hpp"
#include "quorvex/execucao/mcp_config.hpp"
#include "quorvex/execucao/modo_mcp.hpp"
#include "quorvex/nucleo/banco.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"

using namespace quorvex;
using namespace quorvex::diagnostico;
namespace fs = std::filesystem;
namespace ch = std::chrono;

namespace {

// A plain test over several years, with no deposit and no optimisation set, so those keep their
// defaults. The result also converts to CamposTeste, which other tests use to change a field and
// then build a TesteMT5 again.
TesteMT5 teste(std::string inicio = "2020.01.01", std::string fim = "2024.06.30") {
  CamposTeste c;
  c.robo = "Robos\\Tendencia.ex5";
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = std::move(inicio);
  c.fim = std::move(fim);
  c.modelo = 1;
  c.rotulo = "base";
  return TesteMT5(c);
}

// One measured step built by hand. The validity flag is set directly instead of being worked out
// from the counts, so a case can pair any speed with any validity; feitos = 0 makes a step in
// which no test finished.
Passo passo(int mt5, double tpm, bool valido = true, int feitos = 4) {
  Passo p;
  p.mt5 = mt5;
  p.testes = 4;
  p.feitos = feitos;
  p.testes_por_min = tpm;
  p.valido = valido;
  return p;
}

}  // namespace

// --------------------------------------------------------------------------
// Steps and copies

TEST(Diagnostico, PassosPadrao) {
  // The expected list is 1, then the even counts up to the maximum, then the maximum itself when
  // it is odd. For 11 that gives 1, 2, 4, 6, 8, 10 and the closing 11; for 8 the last even number
  // is already the maximum and is not repeated. A maximum of 0 comes back as the single step 0.
  const std::vector<std::pair<int, std::vector<int>>> casos = {
      {1, {1}},
      {2, {1, 2}},
      {3, {1, 2, 3}},
      {4, {1, 2, 4}},
      {5, {1, 2, 4, 5}},
      {6, {1, 2, 4, 6}},
      {7, {1, 2, 4, 6, 7}},
      {8, {1, 2, 4, 6, 8}},
      {11, {1, 2, 4, 6, 8, 10, 11}},
      {16, {1, 2, 4, 6, 8, 10, 12, 14, 16}},
      {0, {0}},
  };
  for (const auto& [maximo, esperado] : casos) EXPECT_EQ(passos_padrao(maximo), esperado) << "maximo " << maximo;
}

TEST(Diagnostico, TesteCurtoFicaComOsUltimosDias) {
  CamposTeste c = teste();
  c.otimizacao = 0;
  // With no day count given the period is cut to 90 days before the end: from June 30, 30 days
  // back is May 31, 31 more is April 30, and 29 more is April 1.
  TesteMT5 curto = teste_curto(TesteMT5(c));
  EXPECT_EQ(curto.inicio, "2024.04.01");
  EXPECT_EQ(curto.fim, "2024.06.30");
  EXPECT_EQ(curto.otimizacao, 0);
  EXPECT_EQ(curto.rotulo, "diagnostico");
  EXPECT_EQ(curto.simbolo, "EURUSD");
  EXPECT_EQ(curto.modelo, 1);
  // The fixture gives no deposit, so this is the default value carried through the shortening. The
  // step copies build their own deposits from the same base.
  EXPECT_EQ(curto.deposito, 10000.0);

  // A period shorter than the days asked keeps its start.
  TesteMT5 ja_curto = teste_curto(teste("2024.06.01", "2024.06.30"));
  // June 1 to June 30 spans 29 days, fewer than 90, so moving the start would lengthen the test.
  // The label is still replaced.
  EXPECT_EQ(ja_curto.inicio, "2024.06.01");
  EXPECT_EQ(ja_curto.rotulo, "diagnostico");

  // Across a leap day and a year end.
  EXPECT_EQ(teste_curto(teste("2019.01.01", "2024.03.01"), 1).inicio, "2024.02.29");
  // Five days back from January 5 is December 31, and five more is December 26 of the year before.
  EXPECT_EQ(teste_curto(teste("2019.01.01", "2024.01.05"), 10).inicio, "2023.12.26");
}

TEST(Diagnostico, TesteCurtoDeUmaOtimizacaoViraTesteSimples) {
  CamposTeste c = teste();
  // An optimisation runs many passes, so the shortened test must drop to 0 whatever mode it came
  // from. The explicit 30 days also replaces the default: June 30 less 30 days is May 31.
  c.otimizacao = 2;
  c.parametros["Lote"] = Json(0.1);
  TesteMT5 curto = teste_curto(TesteMT5(c), 30);
  EXPECT_EQ(curto.otimizacao, 0);
  EXPECT_EQ(curto.inicio, "2024.05.31");
}

TEST(Diagnostico, TesteCurtoRecusaUmDiaQueNaoExiste) {
  TesteMT5 t = teste();
  // 2024 is a leap year with 29 days in February, so this text has the right shape and fails on
  // the calendar alone.
  t.fim = "2024.02.30";  // fields may be changed after construction without checks
  EXPECT_THROW(teste_curto(t), ErroValor);
  // The end is made good again so that the second throw can come from the start alone, whose
  // dashes are not the dotted form the dates use.
  t.fim = "2024.06.30";
  t.inicio = "2024-01-01";
  EXPECT_THROW(teste_curto(t), ErroValor);
}

TEST(Diagnostico, VariantesSaoTestesDistintos) {
  // Three copies for step 4. On the base of 10000 the first copy gets 14000 and each later one a
  // single unit more, which is too little to change the load but makes the copies different tests.
  auto v = _variantes(teste(), 3, 4);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].deposito, 14000.0);
  EXPECT_EQ(v[1].deposito, 14001.0);
  EXPECT_EQ(v[2].deposito, 14002.0);
  EXPECT_EQ(v[0].rotulo, "diagnostico_4_0");
  EXPECT_EQ(v[1].rotulo, "diagnostico_4_1");
  EXPECT_EQ(v[2].rotulo, "diagnostico_4_2");
  // A set drops duplicates, so three ids left in it prove that no two copies share one. Period and
  // symbol must stay as given, or the copies would not measure the same work.
  std::set<std::string> ids;
  for (const auto& t : v) {
    ids.insert(t.id());
    EXPECT_EQ(t.inicio, "2020.01.01");
    EXPECT_EQ(t.simbolo, "EURUSD");
  }
  EXPECT_EQ(ids.size(), 3u);
  // Copies are numbered from 0, so the eighth ends in 7. Asking for zero copies gives an empty
  // list, not an error.
  EXPECT_EQ(_variantes(teste(), 8, 4)[7].rotulo, "diagnostico_4_7");
  EXPECT_TRUE(_variantes(teste(), 0, 1).empty());
}

// --------------------------------------------------------------------------
// Recommendation

TEST(Diagnostico, Recomendar) {
  // teto is the optional upper limit for the answer; nullopt means no limit is applied.
  struct Caso {
    const char* nome;
    std::vector<Passo> passos;
    std::optional<int> teto;
    int esperado;
  };
  // The bar is 95 % of the best speed among steps that are valid and finished at least one test,
  // and the first step to reach it wins. In the first case the invalid 2.6 is ignored, the best is
  // 2.0, the bar is 1.9, and 1.95 with two MT5 passes. The limit is applied afterwards: 1.0, 1.8,
  // 3.0 chooses 4, and a limit of 2 cuts it to 2. The answer does not drop below 1, whether no
  // step counts, the limit is 0 or the step itself says 0.
  const std::vector<Caso> casos = {
      {"a melhor valida e 2.0, a barra 1.9",
       {passo(1, 1.0), passo(2, 1.95), passo(4, 2.0), passo(6, 2.6, false)},
       std::nullopt,
       2},
      {"nenhum passo", {}, std::nullopt, 1},
      {"todos invalidos", {passo(1, 3.0, false), passo(2, 5.0, false)}, std::nullopt, 1},
      {"validos sem testes feitos", {passo(1, 0.0, true, 0), passo(2, 0.0, true, 0)}, std::nullopt, 1},
      {"exatamente 95% conta", {passo(1, 0.95), passo(2, 1.0)}, std::nullopt, 1},
      {"abaixo de 95% nao conta", {passo(1, 0.94), passo(2, 1.0)}, std::nullopt, 2},
      {"o mais rapido e o ultimo", {passo(1, 1.0), passo(2, 1.8), passo(4, 3.0)}, std::nullopt, 4},
      {"so o passo feito conta", {passo(1, 9.0, true, 0), passo(2, 1.0)}, std::nullopt, 2},
      {"um passo valido sem velocidade", {passo(1, 0.0)}, std::nullopt, 1},
      {"teto abaixo da escolha", {passo(1, 1.0), passo(2, 1.8), passo(4, 3.0)}, 2, 2},
      {"teto zero ainda da 1", {passo(4, 3.0)}, 0, 1},
      {"teto acima da escolha nao muda", {passo(1, 1.0), passo(4, 3.0)}, 8, 4},
      {"um passo de zero MT5 vira 1", {passo(0, 2.0)}, 3, 1},
  };
  for (const auto& c : casos) EXPECT_EQ(recomendar(c.passos, 0.95, c.teto), c.esperado) << c.nome;
}

TEST(Diagnostico, RecomendarComOutraFracao) {
  std::vector<Passo> p = {passo(1, 1.0), passo(2, 1.5), passo(4, 2.0)};
  // With a best of 2.0 the fractions 1.0, 0.5 and 0.75 put the bar at 2.0, 1.0 and 1.5, reached
  // first by 4, 1 and 2 MT5. A fraction above 1 is refused, since even the best step would fall
  // short of its own bar.
  EXPECT_EQ(recomendar(p, 1.0), 4);
  EXPECT_EQ(recomendar(p, 0.5), 1);
  EXPECT_EQ(recomendar(p, 0.75), 2);
  EXPECT_THROW(recomendar(p, 1.01), ErroArgumento);
}

TEST(Diagnostico, TesteTipico) {
  // Builds a row with just the two fields the choice needs. The seconds are passed as Json so that
  // a case can give a null.
  auto linha = [](const char* id, Json seg) { return Json{{"id", id}, {"segundos", seg}}; };
  EXPECT_FALSE(teste_tipico({}).has_value());

  // Of four rows the third fastest.
  auto r = teste_tipico({linha("d", 40.0), linha("a", 10.0), linha("c", 30.0), linha("b", 20.0)});
  // The rows are sorted by seconds and the one at index n / 2 is taken. Four rows sort as a, b, c,
  // d, and index 2 is c with 30 s; three rows give index 1.
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], "c");

  // Of three the middle one.
  r = teste_tipico({linha("x", 5.0), linha("y", 50.0), linha("z", 7.0)});
  EXPECT_EQ((*r)["id"], "z");

  // A null counts as 0 and sorts first; equal values keep their order.
  r = teste_tipico({linha("a", 3.0), linha("b", nullptr), linha("c", 2.0)});
  // The null sorts as 0, so the order is b, c, a and the middle is c.
  EXPECT_EQ((*r)["id"], "c");
  r = teste_tipico({linha("a", 1.0), linha("b", 1.0), linha("c", 1.0), linha("d", 1.0)});
  // Index 2 of four equal rows is c only if the sort is stable; an unstable one could return a
  // different row.
  EXPECT_EQ((*r)["id"], "c");
  r = teste_tipico({linha("a", 0.0), linha("b", nullptr), Json{{"id", "c"}}});
  // All three count as 0 here, the last because it has no "segundos" at all. The given order is
  // kept and index 1 is b.
  EXPECT_EQ((*r)["id"], "b");

  // The row comes back whole.
  Json completa = {{"id", "u"}, {"estado", "feito"}, {"segundos", 12.5}, {"relatorio", "r.htm"}};
  EXPECT_EQ(*teste_tipico({completa}), completa);
}

// --------------------------------------------------------------------------
// The record file

namespace {

// Fills every field so that the written record can be compared as a whole. Whole-number doubles
// such as 120.0 and 104.0 are there to show that they keep their decimal point in the file.
Resultado exemplo() {
  Resultado r;
  r.data = "2025-03-04 09:05";
  r.nucleos = 8;
  r.memoria_gb = 31.9;
  r.disco_livre_gb = 120.0;
  r.internet = true;
  r.sugerido_pelo_pc = 6;
  r.recomendado = 2;
  Passo a;
  a.mt5 = 1;
  a.testes = 2;
  a.feitos = 2;
  a.falhos = 0;
  a.minutos = 3.5;
  a.testes_por_min = 0.57;
  a.seg_mediano = 104.0;
  a.memoria_livre_min_pct = 61.2;
  a.minutos_total = 4.25;
  // The second step starts as a copy, so fields not set below, such as the minutes and the speed,
  // must appear with the same values in both entries of the file.
  Passo b = a;
  b.mt5 = 2;
  b.testes = 4;
  b.feitos = 3;
  b.falhos = 1;
  b.motivo_parada = "1 teste(s) falharam";
  b.valido = false;
  r.passos = {a, b};
  r.avisos = {"Memória \"baixa\"\\agora"};
  return r;
}

// The exact text expected for exemplo(): one space of indent per level, keys in a fixed order that
// is not alphabetical, and no line end after the closing brace. A change in key order or number
// format breaks this comparison even if the JSON means the same.
const char* const EXEMPLO_JSON =
    "{\n"
    " \"data\": \"2025-03-04 09:05\",\n"
    " \"nucleos\": 8,\n"
    " \"memoria_gb\": 31.9,\n"
    " \"disco_livre_gb\": 120.0,\n"
    " \"internet\": true,\n"
    " \"sugerido_pelo_pc\": 6,\n"
    " \"recomendado\": 2,\n"
    " \"passos\": [\n"
    "  {\n"
    "   \"mt5\": 1,\n"
    "   \"testes\": 2,\n"
    "   \"feitos\": 2,\n"
    "   \"falhos\": 0,\n"
    "   \"minutos\": 3.5,\n"
    "   \"testes_por_min\": 0.57,\n"
    "   \"seg_mediano\": 104.0,\n"
    "   \"memoria_livre_min_pct\": 61.2,\n"
    "   \"motivo_parada\": \"\",\n"
    "   \"minutos_total\": 4.25,\n"
    "   \"valido\": true\n"
    "  },\n"
    "  {\n"
    "   \"mt5\": 2,\n"
    "   \"testes\": 4,\n"
    "   \"feitos\": 3,\n"
    "   \"falhos\": 1,\n"
    "   \"minutos\": 3.5,\n"
    "   \"testes_por_min\": 0.57,\n"
    "   \"seg_mediano\": 104.0,\n"
    "   \"memoria_livre_min_pct\": 61.2,\n"
    "   \"motivo_parada\": \"1 teste(s) falharam\",\n"
    "   \"minutos_total\": 4.25,\n"
    "   \"valido\": false\n"
    "  }\n"
    " ],\n"
    " \"avisos\": [\n"
    "  \"Memória \\\"baixa\\\"\\\\agora\"\n"
    " ]\n"
    "}";

}  // namespace

TEST(Diagnostico, RegistroByteAByte) {
  apoio::PastaTemporaria pasta;
  // Neither dados nor sub exists yet, so saving must create the missing parent folders.
  fs::path arquivo = pasta / "dados/sub/diagnostico.json";
  salvar(exemplo(), arquivo);
  // A text file of the platform: CR LF line ends on Windows.
  EXPECT_EQ(apoio::ler(arquivo), apoio::texto_do_sistema(EXEMPLO_JSON));

  // Empty lists are "[]"; a second save replaces the file.
  Resultado vazio;
  vazio.data = "2025-03-04 09:05";
  vazio.memoria_gb = 16.0;
  salvar(vazio, arquivo);
  // The fields left alone show the defaults of a Resultado. The recommendation starts at 1 and not
  // 0, so a run without any step still names a usable count.
  EXPECT_EQ(apoio::ler(arquivo), apoio::texto_do_sistema(
                                     "{\n \"data\": \"2025-03-04 09:05\",\n \"nucleos\": 0,\n \"memoria_gb\": 16.0,\n"
                                     " \"disco_livre_gb\": 0.0,\n \"internet\": false,\n \"sugerido_pelo_pc\": 0,\n"
                                     " \"recomendado\": 1,\n \"passos\": [],\n \"avisos\": []\n}"));
}

TEST(Diagnostico, SalvarFalhaQuandoNaoDaParaEscrever) {
  apoio::PastaTemporaria pasta;
  apoio::escrever(pasta / "arquivo", "x");
  // The parent of the target is an ordinary file, so neither the folder nor the record can be
  // created, and the failure must reach the caller instead of being swallowed.
  EXPECT_THROW(salvar(exemplo(), pasta / "arquivo/diagnostico.json"), ErroSO);
}

namespace {

/// The local "data" text of `agora` moved back by calendar amounts, as a wall
/// calendar counts them.
std::string data_antes(double agora, int dias, int horas, int minutos) {
  plataforma::DataHora h = plataforma::hora_local(agora);
  // The date and time are treated as plain calendar values with no time zone, so a clock change
  // between the two dates cannot move the result by an hour.
  ch::sys_days d{ch::year_month_day{ch::year{h.ano}, ch::month{static_cast<unsigned>(h.mes)},
                                    ch::day{static_cast<unsigned>(h.dia)}}};
  ch::sys_seconds t = d + ch::hours{h.hora} + ch::minutes{h.minuto};
  // Negative amounts move forward: -2 days gives a date two days ahead, which a case below uses as
  // a record from the future.
  t -= ch::days{dias} + ch::hours{horas} + ch::minutes{minutos};
  // Splits the moved time into its day and the minutes since that day began. 00:10 less one hour
  // falls on the day before with 1390 minutes left, printed as 23:10.
  ch::sys_days dia = ch::floor<ch::days>(t);
  ch::year_month_day ymd{dia};
  auto resto = ch::duration_cast<ch::minutes>(t - dia).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(resto / 60), static_cast<long long>(resto % 60));
  return buf;
}

}  // namespace

TEST(Diagnostico, RecomendadoDentroDaValidade) {
  apoio::SistemaFalso falso;
  // With leftover seconds, a date written to the minute would read back slightly too old, and the
  // case of exactly 30 days would fall outside the limit.
  falso.definir_agora(1741000020.0);  // a whole minute: the stored minute loses nothing
  apoio::Instalado instalado(&falso);
  apoio::PastaTemporaria pasta;
  fs::path arq = pasta / "diagnostico.json";
  double agora = falso.agora();

  // Writes a record with the given date and value and reads the recommendation back through the
  // default validity.
  auto com = [&](const std::string& data, Json valor) {
    Json d = {{"data", data}, {"nucleos", 8}};
    // A discarded Json value serves as the mark for "no such key", because null is itself a value
    // to be tested.
    if (!valor.is_discarded()) d["recomendado"] = valor;
    apoio::escrever(arq, escrever_json(d));
    return recomendado(arq);
  };
  const std::string hoje = data_antes(agora, 0, 0, 0);
  struct Caso {
    std::string data;
    Json valor;
    std::optional<int> esperado;
  };
  // Age is checked inclusively: exactly 30 days is accepted, one minute more is not, and a date in
  // the future passes. A number is cut to its integer part and must then be at least 1, so 3.7
  // gives 3 and 0.9 gives nothing. A text must be a whole number, spaces around it allowed.
  // Booleans, null, lists and a missing key give nothing; true is not read as 1.
  const std::vector<Caso> casos = {
      {hoje, 3, 3},
      {data_antes(agora, 29, 23, 0), 3, 3},
      {data_antes(agora, 30, 0, 0), 3, 3},
      {data_antes(agora, 30, 0, 1), 3, std::nullopt},
      {data_antes(agora, -2, 0, 0), 5, 5},
      {hoje, 0, std::nullopt},
      {hoje, 3.7, 3},
      {hoje, 0.9, std::nullopt},
      {hoje, "4", 4},
      {hoje, " 6 ", 6},
      {hoje, "3.5", std::nullopt},
      {hoje, "", std::nullopt},
      {hoje, nullptr, std::nullopt},
      {hoje, false, std::nullopt},
      {hoje, true, std::nullopt},
      {hoje, -2, std::nullopt},
      {hoje, Json::array({3}), std::nullopt},
      {hoje, Json(Json::value_t::discarded), std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(com(c.data, c.valor), c.esperado) << c.data << " " << c.valor.dump();

  // The validity can be given.
  EXPECT_EQ(com(data_antes(agora, 2, 0, 0), 4), 4);
  // Written again without the helper, which reads with the default validity. The record is exactly
  // two days old, so a validity of 1 rejects it and a validity of 2 accepts it at the limit.
  apoio::escrever(arq, escrever_json(Json{{"data", data_antes(agora, 2, 0, 0)}, {"recomendado", 4}}));
  EXPECT_FALSE(recomendado(arq, 1).has_value());
  EXPECT_EQ(recomendado(arq, 2), 4);
}

TEST(Diagnostico, RecomendadoIgnoraUmRegistroQueNaoServe) {
  apoio::PastaTemporaria pasta;
  fs::path arq = pasta / "diagnostico.json";
  EXPECT_FALSE(recomendado(arq).has_value());  // missing

  // No fake system is installed here, so the date comes from the real clock. It has to be fresh,
  // or the damaged texts built from it could be refused for their age instead of their damage.
  std::string bom = plataforma::formatar_hora_local(plataforma::agora(), "%Y-%m-%d %H:%M");
  std::string valido = "{\"data\": \"" + bom + "\", \"recomendado\": 2}";
  apoio::escrever(arq, valido);
  // Confirms that the undamaged text is accepted, without which the refusals below would prove
  // nothing.
  EXPECT_EQ(recomendado(arq), 2);

  // Each text has one defect. Cutting three characters takes away the value and the closing brace
  // and leaves the text ending at a colon. The line end after the date is a JSON escape, so it is
  // part of the decoded date and not of the file's layout.
  const std::vector<std::string> ruins = {
      "\xEF\xBB\xBF" + valido,                          // byte-order mark
      valido.substr(0, valido.size() - 3),              // cut short
      "[1, 2]",                                         // not an object
      "{\"recomendado\": 2}",                           // no date
      "{\"data\": 20250304, \"recomendado\": 2}",       // date not text
      "{\"data\": \"2025-03-04\", \"recomendado\": 2}", // no time
      "{\"data\": \"04/03/2025 10:00\", \"recomendado\": 2}",
      "{\"data\": \"2025-02-30 10:00\", \"recomendado\": 2}",  // no such day
      "{\"data\": \"" + bom + "\\n\", \"recomendado\": 2}",     // trailing line end
      "{\"data\": \"" + bom + "\", \"recomendado\": 2} lixo",
      "",
      "\xFF\xFE{}",
  };
  for (const auto& r : ruins) {
    apoio::escrever(arq, r);
    EXPECT_FALSE(recomendado(arq).has_value()) << r;
  }

  // A folder in the file's place is unreadable, not an error.
  fs::remove(arq);
  fs::create_directories(arq);
  EXPECT_FALSE(recomendado(arq).has_value());
}

TEST(Diagnostico, RecomendadoLeOQueSalvarGravou) {
  apoio::PastaTemporaria pasta;
  Resultado r = exemplo();
  // Saving writes the date it is given, so the old date of the example must be replaced or the
  // record would be read as expired. The value 4 differs from both the default 1 and the example's
  // 2.
  r.data = plataforma::formatar_hora_local(plataforma::agora(), "%Y-%m-%d %H:%M");
  r.recomendado = 4;
  salvar(r, pasta / "diagnostico.json");
  EXPECT_EQ(recomendado(pasta / "diagnostico.json"), 4);
}

// --------------------------------------------------------------------------
// The report text

TEST(Diagnostico, TextoDoRelatorio) {
  Resultado r;
  r.data = "2025-03-04 09:05";
  r.nucleos = 6;
  r.memoria_gb = 15.5;  // a tie: to the even digit
  r.disco_livre_gb = 80.6;
  r.internet = false;
  r.sugerido_pelo_pc = 3;
  r.recomendado = 1;
  // Without steps or warnings their lines disappear altogether, and the text has no line end at
  // its close. The free disk space is rounded to a whole number, 80.6 to 81.
  EXPECT_EQ(texto(r),
            "Diagnostico de 2025-03-04 09:05\n"
            "PC: 6 nucleos, 16 GB; disco livre 81 GB; internet SEM INTERNET; o PC sugere ate 3 MT5\n"
            "RECOMENDADO: 1 MT5 ao mesmo tempo");

  // The values are picked to show the rounding of each column: 1.234 prints as 1.23, 312.4 s as
  // 312, 6.48 min as 6.5 and 41.6 % as 42.
  Passo p;
  p.mt5 = 4;
  p.testes = 8;
  p.feitos = 8;
  p.testes_por_min = 1.234;
  p.seg_mediano = 312.4;
  p.minutos = 6.48;
  p.minutos_total = 7.9;
  p.memoria_livre_min_pct = 41.6;
  Passo q = p;
  // A two-digit count checks the alignment, as the number is padded to four places. This step also
  // has a stop reason, which adds the tail after the arrow; the first step has none and gets no
  // tail.
  q.mt5 = 12;
  q.feitos = 7;
  q.testes = 24;
  q.motivo_parada = "1 teste(s) falharam";
  r.internet = true;
  r.memoria_gb = 32.0;
  r.recomendado = 4;
  r.passos = {p, q};
  r.avisos = {"primeiro", "segundo"};
  EXPECT_EQ(texto(r),
            "Diagnostico de 2025-03-04 09:05\n"
            "PC: 6 nucleos, 32 GB; disco livre 81 GB; internet ok; o PC sugere ate 3 MT5\n"
            "   4 MT5: 8/8 ok, 1.23 testes/min, 312 s por teste, 6.5 min de testes (7.9 min contando abrir/fechar "
            "os MT5), memoria livre minima 42%\n"
            "  12 MT5: 7/24 ok, 1.23 testes/min, 312 s por teste, 6.5 min de testes (7.9 min contando abrir/fechar "
            "os MT5), memoria livre minima 42%  -> parou: 1 teste(s) falharam\n"
            "RECOMENDADO: 4 MT5 ao mesmo tempo\n"
            "AVISO: primeiro\n"
            "AVISO: segundo");
}

// --------------------------------------------------------------------------
// The work folder

TEST(Diagnostico, PastaTemporariaNovaESoDoUsuario) {
  // Each call creates a new folder that then belongs to the caller, which is why every test that
  // asks for one removes it at the end.
  fs::path a = pasta_temporaria();
  fs::path b = pasta_temporaria();
  EXPECT_NE(a, b);
  // The system's temporary folder without a final separator: Windows gives it
  // with one, and the C runtime's stat finds no folder spelled so.
  const fs::path temporaria = (fs::temp_directory_path() / "x").parent_path();
  for (const fs::path& p : {a, b}) {
    EXPECT_TRUE(fs::is_directory(p));
    // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
    // test.
    EXPECT_EQ(p.filename().string().rfind("quorvex_diag_", 0), 0u) << p;
    // Compares the folders themselves and not their spelling, so a temporary folder reached
    // through a link still counts as the same.
    EXPECT_TRUE(fs::equivalent(p.parent_path(), temporaria)) << p;
#ifndef _WIN32
    // Read, write and enter for the owner, nothing for anybody else. These permission bits exist
    // on POSIX systems, hence the exclusion of Windows.
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
    fs::remove_all(p);
  }
}

// --------------------------------------------------------------------------
// The run, with a stand-in runner that works the step's queue itself under a
// fake clock, so the measured minutes follow from what it does.

namespace {

/// What the stand-in runner of a step does with its queue.
using Acao = std::function<void(Fila&)>;

/// The runner a step drives: it runs `acao` and carries options as the real
/// runner does, so the test sees what the diagnosis put there.
class ExecutorFalso : public Executavel {
 public:
  // The runner keeps references to the queue and to the record of options, so both must outlive
  // it. The 7.0 serves as a marker that the tests look for afterwards.
  ExecutorFalso(Fila& fila, Acao acao, OpcoesExecutor* visto) : fila_(fila), acao_(std::move(acao)), visto_(visto) {
    op_.timeout_min = 7.0;  // the diagnosis must keep what it does not change
  }
  // The options are copied when the run starts and not when the runner is created, which catches
  // whatever the diagnosis changed through op() in between.
  void rodar() override {
    *visto_ = op_;
    acao_(fila_);
  }
  OpcoesExecutor* op() override { return &op_; }

 private:
  Fila& fila_;
  Acao acao_;
  OpcoesExecutor op_;
  // Points into the test's list of calls, where the options seen at the run are stored.
  OpcoesExecutor* visto_;
};

/// One call of the factory, as the test reads it back.
struct Chamada {
  std::vector<std::string> nomes;  ///< the terminals' names
  fs::path fila;                   ///< the step's queue file
  fs::path resultados;             ///< the step's results folder
  OpcoesExecutor op_no_rodar;      ///< the options the runner ran with
};

// Holds the fake system, three terminal folders, the options and the records of what the diagnosis
// asked for. A test sets acoes for the step sizes it cares about, calls rodar() and then reads
// chamadas and fechados.
class Rodada : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* nome : {"T1", "T2", "T3"}) {
      fs::create_directories(pasta / nome);
      terminais.emplace_back(pasta / nome);
    }
    fs::create_directories(pasta / "trabalho");
    op.info_pc = [] { return InfoPC{8, 16, 32.0, 24.0}; };  // suggests 6
    op.internet = [] { return true; };
    op.disco = [] { return 123.456; };
    // Read from the watcher's thread while the test or the runner may be changing it, hence the
    // atomic value.
    op.memoria_livre = [this] { return livre.load(); };
    // The watcher's pause is real time, unlike the measured minutes, so it is kept to 5 ms.
    op.intervalo_vigia_s = 0.005;
    // Records each call of the closer as a list of names, so a test can check how often it ran and
    // for which terminals.
    op.fechar = [this](const std::vector<Terminal>& ts) {
      std::vector<std::string> nomes;
      for (const auto& t : ts) nomes.push_back(t.nome);
      fechados.push_back(nomes);
    };
  }

  /// A factory whose runner for n terminals does `acoes[n]` (or
  /// `padrao` when none is given for that count).
  CriarExecutor fabrica() {
    return [this](Fila& fila, const std::vector<Terminal>& ts, const fs::path& res) -> std::unique_ptr<Executavel> {
      Chamada c;
      for (const auto& t : ts) c.nomes.push_back(t.nome);
      c.fila = fila.caminho;
      c.resultados = res;
      // The call is stored before the runner is made, because the runner writes into this entry.
      // Adding another entry may move the list in memory, so the pointer holds just until the next
      // call of the factory; each runner has to run before the next is created.
      chamadas.push_back(c);
      auto it = acoes.find(static_cast<int>(ts.size()));
      return std::make_unique<ExecutorFalso>(fila, it != acoes.end() ? it->second : padrao,
                                             &chamadas.back().op_no_rodar);
    };
  }

  /// Every test of the queue done one after the other, `seg` seconds each,
  /// after `abrir` seconds of opening and before `fechar_s` of closing.
  Acao em_sequencia(double seg, double abrir = 0, double fechar_s = 0) {
    return [this, seg, abrir, fechar_s](Fila& fila) {
      falso.avancar(abrir);
      // The loop ends when the queue has nothing left to reserve. Moving the clock between
      // reserving and finishing gives each test a length of exactly seg seconds, so the step's
      // speed is 60 / seg tests per minute whatever the number of terminals.
      while (auto r = fila.reservar("T")) {
        falso.avancar(seg);
        fila.concluir(*r, "r.htm");
      }
      falso.avancar(fechar_s);
    };
  }

  // Uses the same work folder each time. Queue files are left behind after a run, so a test that
  // diagnoses twice gives its second run a folder of its own.
  Resultado rodar() { return diagnosticar(terminais, teste(), fabrica(), pasta / "trabalho", op); }

  apoio::SistemaFalso falso;
  // Declared after falso because it holds a pointer to it: members are built in this order and
  // destroyed in reverse, so the fake system is in place for as long as it is installed.
  apoio::Instalado instalado{&falso};
  apoio::PastaTemporaria pasta;
  std::vector<Terminal> terminais;
  OpcoesDiagnostico op;
  std::atomic<double> livre{50.0};
  std::map<int, Acao> acoes;
  Acao padrao = em_sequencia(30);
  std::vector<Chamada> chamadas;
  std::vector<std::vector<std::string>> fechados;
};

}  // namespace

TEST_F(Rodada, SobePorTodosOsPassosEFechaNoFim) {
  // 2.0, 4.0 and 6.0 tests per minute: every step gains enough.
  acoes[1] = em_sequencia(30);
  // Each step queues two tests per MT5, so all three steps last a minute: 2 tests of 30 s, 4 of 15
  // s and 6 of 10 s.
  acoes[2] = em_sequencia(15);
  acoes[3] = em_sequencia(10);
  Resultado r = rodar();

  ASSERT_EQ(r.passos.size(), 3u);  // 3 terminals cap the PC's 6
  ASSERT_EQ(chamadas.size(), 3u);
  const std::vector<std::vector<std::string>> nomes = {{"T1"}, {"T1", "T2"}, {"T1", "T2", "T3"}};
  for (size_t i = 0; i < 3; ++i) {
    int n = static_cast<int>(i) + 1;
    EXPECT_EQ(chamadas[i].nomes, nomes[i]);
    EXPECT_EQ(chamadas[i].fila, pasta / "trabalho" / ("diag_" + std::to_string(n) + ".db"));
    EXPECT_EQ(chamadas[i].resultados, pasta / "trabalho" / ("res_" + std::to_string(n)));
    // Planned memory must be off when the runner starts, while the marker 7.0 shows that the other
    // options were changed in place and not replaced by new ones.
    EXPECT_FALSE(chamadas[i].op_no_rodar.memoria_planejada);
    EXPECT_EQ(chamadas[i].op_no_rodar.timeout_min, 7.0);
    EXPECT_TRUE(fs::exists(chamadas[i].fila));  // left in place

    // The step queued its own copies under the diagnosis battery.
    Fila f(chamadas[i].fila);
    auto linhas = f.testes(std::string(BATERIA));
    ASSERT_EQ(linhas.size(), static_cast<size_t>(2 * n));
    EXPECT_EQ(linhas[0]["estado"], "feito");
  }
  EXPECT_EQ(r.passos[0].mt5, 1);
  EXPECT_EQ(r.passos[0].testes, 2);
  EXPECT_EQ(r.passos[0].feitos, 2);
  EXPECT_EQ(r.passos[0].falhos, 0);
  EXPECT_EQ(r.passos[0].minutos, 1.0);
  EXPECT_EQ(r.passos[0].testes_por_min, 2.0);
  EXPECT_EQ(r.passos[0].seg_mediano, 30.0);
  EXPECT_EQ(r.passos[0].memoria_livre_min_pct, 50.0);
  EXPECT_EQ(r.passos[1].testes_por_min, 4.0);
  EXPECT_EQ(r.passos[2].testes, 6);
  EXPECT_EQ(r.passos[2].testes_por_min, 6.0);
  for (const auto& p : r.passos) {
    EXPECT_TRUE(p.valido);
    EXPECT_EQ(p.motivo_parada, "");
  }
  // The best speed is 6.0 and the bar 5.7, which the step with 4.0 does not reach.
  EXPECT_EQ(r.recomendado, 3);
  // The closer runs once for the whole climb, with every terminal, and not after each step.
  ASSERT_EQ(fechados.size(), 1u);
  EXPECT_EQ(fechados[0], (std::vector<std::string>{"T1", "T2", "T3"}));

  // The PC facts.
  EXPECT_EQ(r.data, plataforma::formatar_hora_local(1.7e9, "%Y-%m-%d %H:%M"));
  EXPECT_EQ(r.nucleos, 8);
  EXPECT_EQ(r.memoria_gb, 32.0);
  // Free disk space is rounded to one decimal place, from 123.456.
  EXPECT_EQ(r.disco_livre_gb, 123.5);
  EXPECT_TRUE(r.internet);
  EXPECT_EQ(r.sugerido_pelo_pc, 6);
  EXPECT_TRUE(r.avisos.empty());
}

TEST_F(Rodada, OMaximoVemDoPCOuDoPedidoESempreCabeNosTerminais) {
  struct Caso {
    std::optional<int> maximo;
    InfoPC pc;
    std::vector<int> passos;
  };
  const std::vector<Caso> casos = {
      {std::nullopt, InfoPC{8, 16, 32.0, 24.0}, {1, 2, 3}},  // PC suggests 6, 3 terminals
      {0, InfoPC{4, 8, 32.0, 24.0}, {1, 2}},                 // 0: the PC's 2
      {std::nullopt, InfoPC{3, 4, 32.0, 24.0}, {1}},         // the PC's 1
      {5, InfoPC{4, 8, 32.0, 24.0}, {1, 2, 3}},              // above the terminals: capped
      {2, InfoPC{8, 16, 32.0, 24.0}, {1, 2}},
  };
  // The default action runs at 2.0 tests per minute in each step, so without this the climb would
  // stop at the second step for lack of gain and the maximum would not show.
  op.completo = true;  // every step runs
  for (const auto& c : casos) {
    chamadas.clear();
    op.maximo = c.maximo;
    op.info_pc = [pc = c.pc] { return pc; };
    // The index of the case, taken from its position in the list, gives each run an empty folder.
    fs::path trabalho = pasta / ("trabalho" + std::to_string(&c - casos.data()));
    fs::create_directories(trabalho);
    Resultado r = diagnosticar(terminais, teste(), fabrica(), trabalho, op);
    std::vector<int> vistos;
    for (const auto& p : r.passos) vistos.push_back(p.mt5);
    EXPECT_EQ(vistos, c.passos);
    EXPECT_EQ(chamadas.size(), c.passos.size());
    // The PC's own suggestion is reported as it is, even when a requested maximum or the number of
    // terminals decided the steps.
    EXPECT_EQ(r.sugerido_pelo_pc, c.pc.terminais_sugeridos());
  }
}

TEST_F(Rodada, RegraDoGanho) {
  // 4.00 then 4.39 tests per minute: less than 10 % more, the climb stops,
  // the step stays valid.
  acoes[1] = em_sequencia(15);
  // At 15 s per test the first step makes 4.00 a minute, so the second needs 4.40 to go on; 60 /
  // 4.39 seconds per test lands just below that.
  acoes[2] = em_sequencia(60 / 4.39);
  Resultado r = rodar();
  ASSERT_EQ(r.passos.size(), 2u);
  EXPECT_EQ(r.passos[1].testes_por_min, 4.39);
  EXPECT_EQ(r.passos[1].motivo_parada, "mais MT5 nao aumentou a velocidade (4.39 contra 4.00 testes/min)");
  EXPECT_TRUE(r.passos[1].valido);
  EXPECT_EQ(r.recomendado, 2);  // 4.00 is below 95 % of 4.39
  EXPECT_EQ(fechados.size(), 1u);

  // Exactly 10 % more lets it go on.
  chamadas.clear();
  fs::create_directories(pasta / "t2");
  acoes[2] = em_sequencia(60 / 4.4);
  r = diagnosticar(terminais, teste(), fabrica(), pasta / "t2", op);
  // No action is set for three terminals, so the third step uses the default 30 s. Its slower
  // speed does not matter: the point is that it ran at all.
  ASSERT_EQ(r.passos.size(), 3u);
  EXPECT_EQ(r.passos[1].testes_por_min, 4.4);
  EXPECT_EQ(r.passos[1].motivo_parada, "");

  // With `completo` no gain stops it.
  chamadas.clear();
  fs::create_directories(pasta / "t3");
  acoes[2] = em_sequencia(60 / 4.39);
  // The third step is slower than the second, a loss that would end a normal climb.
  acoes[3] = em_sequencia(60 / 3.0);
  op.completo = true;
  r = diagnosticar(terminais, teste(), fabrica(), pasta / "t3", op);
  ASSERT_EQ(r.passos.size(), 3u);
  for (const auto& p : r.passos) EXPECT_EQ(p.motivo_parada, "");
  EXPECT_EQ(r.recomendado, 2);  // best 4.39; 4.00 is below 95 % of it
}

TEST_F(Rodada, UmTesteQueFalhaParaASubida) {
  // The step has two tests: the first is given up and the second finishes. Work goes on after the
  // failure, so the step is still counted in full.
  acoes[1] = [this](Fila& fila) {
    auto r = fila.reservar("T");
    falso.avancar(20);
    fila.desistir(*r, "timeout");
    r = fila.reservar("T");
    falso.avancar(20);
    fila.concluir(*r, "r.htm");
  };
  Resultado r = rodar();
  ASSERT_EQ(r.passos.size(), 1u);
  EXPECT_EQ(r.passos[0].feitos, 1);
  EXPECT_EQ(r.passos[0].falhos, 1);
  EXPECT_EQ(r.passos[0].motivo_parada, "1 teste(s) falharam");
  EXPECT_FALSE(r.passos[0].valido);
  // The one step that ran is invalid, which leaves nothing to choose from and gives the fallback
  // of 1.
  EXPECT_EQ(r.recomendado, 1);
  EXPECT_EQ(fechados.size(), 1u);
}

TEST_F(Rodada, TestesQueFicaramSemRodarContamComoFalhos) {
  acoes[1] = [](Fila&) {};  // the runner took nothing
  Resultado r = rodar();
  ASSERT_EQ(r.passos.size(), 1u);
  EXPECT_EQ(r.passos[0].feitos, 0);
  // Both tests are still waiting in the queue, yet a test that was queued and not finished counts
  // as a failure. Speed and median come out as 0 when there is nothing to divide or sort.
  EXPECT_EQ(r.passos[0].falhos, 2);
  EXPECT_EQ(r.passos[0].testes_por_min, 0.0);
  EXPECT_EQ(r.passos[0].seg_mediano, 0.0);
  EXPECT_EQ(r.passos[0].motivo_parada, "2 teste(s) falharam");
}

TEST_F(Rodada, MemoriaAbaixoDoPisoDuranteOPasso) {
  // The watcher sees the dip while the runner works; the memory is back to
  // normal by the time the runner returns.
  std::atomic<int> leituras_baixas{0};
  op.memoria_livre = [&] {
    double v = livre.load();
    if (v < 50) ++leituras_baixas;
    return v;
  };
  // Lowers the memory and holds the step until the watcher has read the low value at least once;
  // otherwise the dip could begin and end between two readings.
  acoes[2] = [&](Fila& fila) {
    livre = 14.9;
    // The native clock is used because the installed fake one stands still unless it is moved. The
    // time limit keeps a watcher that does not read from hanging the test, and the check on the
    // count after the run then reports it.
    double limite = plataforma::SistemaNativo().monotonico() + apoio::ESPERA_S;
    while (leituras_baixas.load() == 0 && plataforma::SistemaNativo().monotonico() < limite)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    livre = 50.0;
    em_sequencia(15)(fila);
  };
  Resultado r = rodar();
  EXPECT_GT(leituras_baixas.load(), 0);
  ASSERT_EQ(r.passos.size(), 2u);
  EXPECT_EQ(r.passos[1].memoria_livre_min_pct, 14.9);
  // The comparison uses the exact 14.9 against a floor of 15, while the message rounds to a whole
  // percent and therefore shows 15.
  EXPECT_EQ(r.passos[1].motivo_parada, "memoria livre caiu para 15%");
  EXPECT_FALSE(r.passos[1].valido);
  EXPECT_EQ(r.recomendado, 1);

  // Exactly at the floor goes on.
  chamadas.clear();
  fs::create_directories(pasta / "t2");
  op.memoria_livre = [this] { return livre.load(); };
  acoes[2] = [&](Fila& fila) {
    // The value is not put back this time, so a reading taken after the queue has been worked sees
    // 15.0 too.
    livre = 15.0;
    em_sequencia(15)(fila);
  };
  r = diagnosticar(terminais, teste(), fabrica(), pasta / "t2", op);
  ASSERT_EQ(r.passos.size(), 3u);
  EXPECT_EQ(r.passos[1].memoria_livre_min_pct, 15.0);
  EXPECT_EQ(r.passos[1].motivo_parada, "");
}

TEST_F(Rodada, JanelaDoPrimeiroInicioAoUltimoFim) {
  // A minute of opening, two tests of 20 and 40 s, half a minute of closing.
  acoes[1] = [this](Fila& fila) {
    falso.avancar(60);
    auto a = fila.reservar("T");
    falso.avancar(20);
    fila.concluir(*a, "a.htm");
    auto b = fila.reservar("T");
    falso.avancar(40);
    fila.concluir(*b, "b.htm");
    falso.avancar(30);
  };
  op.maximo = 1;
  Resultado r = rodar();
  ASSERT_EQ(r.passos.size(), 1u);
  // The first test starts at 60 s and the last ends at 120 s, so the window is one minute and two
  // tests make 2.0 a minute. The total also counts opening and closing: 60 + 60 + 30 = 150 s, or
  // 2.5 minutes.
  EXPECT_EQ(r.passos[0].minutos, 1.0);
  EXPECT_EQ(r.passos[0].minutos_total, 2.5);
  EXPECT_EQ(r.passos[0].testes_por_min, 2.0);
  EXPECT_EQ(r.passos[0].seg_mediano, 30.0);  // the mean of the two middle values
}

TEST_F(Rodada, SemHoraDeFimAJanelaEOTempoTodo) {
  acoes[1] = [this](Fila& fila) {
    falso.avancar(60);
    em_sequencia(30)(fila);
    falso.avancar(30);
    // Clears one end time directly in the queue's database, after both tests have been marked as
    // done.
    banco::Conexao c(fila.caminho, 5);
    c.preparar("UPDATE testes SET fim = NULL WHERE id = (SELECT MIN(id) FROM testes)").passo();
  };
  op.maximo = 1;
  Resultado r = rodar();
  ASSERT_EQ(r.passos.size(), 1u);
  EXPECT_EQ(r.passos[0].minutos, 2.5);
  EXPECT_EQ(r.passos[0].minutos_total, 2.5);
  // The window can't be closed without every end time, so the whole 150 s count. The test without
  // an end is still a finished one: 2 tests in 2.5 minutes make 0.8.
  EXPECT_EQ(r.passos[0].testes_por_min, 0.8);
}

TEST_F(Rodada, PedidoDeParada) {
  // Set before the first step: no step, the terminals are still closed.
  op.parar = std::make_shared<Evento>();
  op.parar->definir();
  Resultado r = rodar();
  EXPECT_TRUE(r.passos.empty());
  EXPECT_TRUE(chamadas.empty());
  EXPECT_EQ(r.recomendado, 1);
  EXPECT_EQ(fechados.size(), 1u);

  // Set while the first step runs: it ends, no other starts.
  op.parar->limpar();
  fechados.clear();
  fs::create_directories(pasta / "t2");
  acoes[1] = [this](Fila& fila) {
    // The request comes while the step is running, before its first test is reserved, and both
    // tests are still done.
    op.parar->definir();
    em_sequencia(30)(fila);
  };
  r = diagnosticar(terminais, teste(), fabrica(), pasta / "t2", op);
  ASSERT_EQ(r.passos.size(), 1u);
  // A requested stop is not a fault of the step, so it leaves no reason there and the step still
  // counts for the recommendation.
  EXPECT_EQ(r.passos[0].motivo_parada, "");
  EXPECT_EQ(r.recomendado, 1);
  EXPECT_EQ(fechados.size(), 1u);
}

TEST_F(Rodada, SemInternetNadaETocado) {
  op.internet = [] { return false; };
  op.info_pc = [] { return InfoPC{4, 8, 8.0, 1.0}; };  // a weak PC short of memory
  Resultado r = rodar();
  EXPECT_FALSE(r.internet);
  EXPECT_TRUE(r.passos.empty());
  EXPECT_EQ(r.recomendado, 1);
  EXPECT_TRUE(chamadas.empty());
  // The run ends before any terminal is used, so there is nothing to close; compare a stop
  // request, after which the closer does run.
  EXPECT_TRUE(fechados.empty());
  ASSERT_EQ(r.avisos.size(), 3u);
  // The warnings come in a fixed order: weak PC, little free memory, no internet. The first two
  // are matched by how they begin.
  EXPECT_EQ(r.avisos[0].rfind("PC fraco para testes em paralelo (4 nucleos, 8 GB). O agente vai usar 2 MT5.", 0), 0u);
  EXPECT_EQ(r.avisos[1].rfind("Pouca memoria livre agora", 0), 0u);
  EXPECT_EQ(r.avisos[2], SEM_INTERNET);
  EXPECT_TRUE(fs::is_empty(pasta / "trabalho"));
}

TEST_F(Rodada, DiscoDaPastaDoPrimeiroTerminal) {
  // Without a function of its own the diagnosis asks the platform for the free space. With the
  // internet reported as down the run ends early, and the figure must have been taken by then.
  op.disco = nullptr;
  op.internet = [] { return false; };
  // The fake system counts in bytes, and 1073741824 of them make one GB here; 37.26 is then
  // rounded to 37.3.
  falso.disco_livre = static_cast<std::uint64_t>(37.26 * 1073741824.0);
  EXPECT_EQ(rodar().disco_livre_gb, 37.3);
}

TEST_F(Rodada, UmExecutorQueFalhaFechaOsTerminaisEPassaOErro) {
  std::atomic<int> leituras{0};
  op.memoria_livre = [&] {
    ++leituras;
    return 50.0;
  };
  // The first step succeeds and the second throws, so the error arrives when a result already
  // exists and the watcher is running.
  acoes[2] = [](Fila&) { throw ErroSO("o executor quebrou"); };
  try {
    rodar();
    FAIL() << "o erro do executor devia chegar";
  } catch (const ErroSO& e) {
    EXPECT_STREQ(e.what(), "o executor quebrou");
  }
  ASSERT_EQ(fechados.size(), 1u);
  // The failed step used two terminals, but the closer still gets all three.
  EXPECT_EQ(fechados[0].size(), 3u);
  int depois = leituras.load();
  // At a pause of 5 ms a watcher still alive would take several readings in this time and change
  // the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(leituras.load(), depois);  // the watcher stopped

  // A factory that fails the same way; a closer that fails too does not hide
  // the first error.
  fechados.clear();
  fs::create_directories(pasta / "t2");
  // This fails while the runner is being created, before it could run. The two errors have
  // different types, so the expected ErroValor shows which of them got through.
  auto quebrada = [](Fila&, const std::vector<Terminal>&, const fs::path&) -> std::unique_ptr<Executavel> {
    throw ErroValor("nao deu para criar");
  };
  int fechou = 0;
  op.fechar = [&](const std::vector<Terminal>&) {
    ++fechou;
    throw ErroSO("nao fechou");
  };
  EXPECT_THROW(diagnosticar(terminais, teste(), quebrada, pasta / "t2", op), ErroValor);
  EXPECT_EQ(fechou, 1);
}

TEST_F(Rodada, UmErroAoFecharNaoJogaForaOResultado) {
  std::vector<std::string> avisos;
  // Keeps warnings and anything more serious, so the single entry expected below also shows that
  // the rest of the run gave no warning.
  registro::definir_saida([&](registro::Nivel n, std::string_view, std::string_view m) {
    if (n >= registro::Nivel::AVISO) avisos.emplace_back(m);
  });
  // Here nothing else has failed, so the closer's error is logged as a warning and the measured
  // result is returned.
  op.fechar = [](const std::vector<Terminal>&) { throw ErroSO("T2 nao fechou"); };
  acoes[1] = em_sequencia(30);
  acoes[2] = em_sequencia(15);
  acoes[3] = em_sequencia(10);
  Resultado r = rodar();
  // Puts the default output back before the captured list goes out of scope, since the log
  // function refers to it.
  registro::definir_saida({});
  EXPECT_EQ(r.passos.size(), 3u);
  EXPECT_EQ(r.recomendado, 3);
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_EQ(avisos[0], "diagnostico: nao consegui fechar os MT5 de teste: T2 nao fechou");
}

TEST_F(Rodada, RegistraCadaPasso) {
  std::vector<std::string> linhas;
  registro::definir_saida([&](registro::Nivel n, std::string_view logger, std::string_view m) {
    if (n == registro::Nivel::INFO && logger == "quorvex") linhas.emplace_back(m);
  });
  acoes[1] = em_sequencia(30);
  // Both steps run at 2.00 while the second would need 2.20, so the climb ends there with two
  // lines, one of each form: no problem, and a stop reason.
  acoes[2] = em_sequencia(30);
  Resultado r = rodar();
  registro::definir_saida({});
  ASSERT_EQ(linhas.size(), 2u);
  EXPECT_EQ(linhas[0], "Diagnostico com 1 MT5: 2/2 ok, 2.00 testes/min, sem problema");
  EXPECT_EQ(linhas[1],
            "Diagnostico com 2 MT5: 4/4 ok, 2.00 testes/min, mais MT5 nao aumentou a velocidade (2.00 contra 2.00 "
            "testes/min)");
}

TEST_F(Rodada, RecusaOQueNaoDaParaDiagnosticar) {
  CamposTeste c = teste();
  // An optimisation is refused and not shortened on the quiet; teste_curto is what turns one into
  // a simple test beforehand.
  c.otimizacao = 1;
  TesteMT5 otimizacao(c);
  EXPECT_THROW(diagnosticar({}, teste(), fabrica(), pasta / "trabalho", op), ErroValor);
  EXPECT_THROW(diagnosticar(terminais, otimizacao, fabrica(), pasta / "trabalho", op), ErroValor);
  op.maximo = -1;
  EXPECT_THROW(rodar(), ErroValor);
  // The maximum is made valid again so that the next error can come from the number of tests per
  // MT5 alone. A negative maximum is refused, whereas 0 stands for the PC's suggestion.
  op.maximo = std::nullopt;
  op.testes_por_mt5 = 0;
  EXPECT_THROW(rodar(), ErroValor);
  // All four refusals come before a runner is created or a terminal closed.
  EXPECT_TRUE(chamadas.empty());
  EXPECT_TRUE(fechados.empty());
}

// --------------------------------------------------------------------------
// The factory and the closer

TEST(Diagnostico, FabricaPadraoEscolheOExecutor) {
  apoio::PastaTemporaria pasta;
  Fila fila(pasta / "f.db");
  std::vector<Terminal> ts = {Terminal(pasta / "T1"), Terminal(pasta / "T2")};
  OpcoesExecutor op;
  op.timeout_min = 7.0;
  // All four pairs of flag and key are tried, since the flag alone must choose the runner: a key
  // given without it still yields the plain one.
  for (auto [mcp, chave] : std::vector<std::pair<bool, std::optional<std::string>>>{
           {false, std::nullopt}, {false, std::string("k3y")}, {true, std::nullopt}, {true, std::string("k3y")}}) {
    CriarExecutor criar = criar_executor_padrao(op, mcp, chave, 22500);
    auto e = criar(fila, ts, pasta / "res_2");
    auto* passo = dynamic_cast<ExecutavelExecutor*>(e.get());
    ASSERT_NE(passo, nullptr);
    EXPECT_EQ(passo->executor().terminais.size(), 2u);
    EXPECT_EQ(passo->executor().resultados, pasta / "res_2");
    EXPECT_EQ(passo->executor().op.timeout_min, 7.0);
    // The pointer must lead to the runner's own options; if it led to a copy, what the diagnosis
    // changes there would not reach the run.
    EXPECT_EQ(e->op(), &passo->executor().op);
    // The MCP runner keeps its terminals open for the next step.
    auto* pelo_mcp = dynamic_cast<modo_mcp::ExecutorMCP*>(&passo->executor());
    ASSERT_EQ(pelo_mcp != nullptr, mcp);
    if (pelo_mcp) {
      EXPECT_FALSE(pelo_mcp->fechar_no_fim);
      EXPECT_EQ(pelo_mcp->chave, chave);
      EXPECT_EQ(pelo_mcp->porta_base, 22500);
    }
    // Each call makes an independent runner.
    EXPECT_NE(criar(fila, ts, pasta / "res_2").get(), e.get());
  }
}

namespace {

/// A system whose first process listing fails, as a terminal whose close
/// fails.
class ListagemQueFalha : public apoio::SistemaFalso {
 public:
  std::vector<plataforma::InfoProcesso> processos() override {
    // fetch_sub returns the value before the subtraction: 1 on the first call, which throws, and 0
    // or less afterwards, which lists the processes as usual.
    if (falhas.fetch_sub(1) > 0) throw ErroSO("listagem falhou");
    return SistemaFalso::processos();
  }
  std::atomic<int> falhas{1};
};

}  // namespace

TEST(Diagnostico, FecharTodosTentaCadaTerminal) {
  ListagemQueFalha falso;
  apoio::Instalado instalado(&falso);
  apoio::PastaTemporaria pasta;
  fs::create_directories(pasta / "T1");
  fs::create_directories(pasta / "T2");
  std::vector<Terminal> ts = {Terminal(pasta / "T1"), Terminal(pasta / "T2")};
  auto proc = [&](const char* nome, std::string executavel) {
    apoio::SistemaFalso::Proc p;
    p.nome = nome;
    p.executavel = std::move(executavel);
    return falso.adicionar(p);
  };
  // Resolves links in the temporary path, so the fake process carries the real location of its
  // program.
  auto exe = [&](const char* t, const char* nome) { return (fs::weakly_canonical(pasta / t) / nome).string(); };
  proc("terminal64.exe", exe("T1", "terminal64.exe"));
  int t2 = proc("terminal64.exe", exe("T2", "terminal64.exe"));
  int agente2 = proc("metatester64.exe", exe("T2", "metatester64.exe"));
  // Has the same program name but lives outside both folders, so it survives only if processes are
  // matched by folder and not by name alone.
  int vivo = proc("terminal64.exe", "/opt/mt5/terminal64.exe");

  OpcoesExecutor op;
  // The configured name differs in case from the running programs, and they must still be
  // recognised.
  op.exe_terminal = "Terminal64.EXE";  // named in lower case
  FecharTerminais fechar = fechar_todos(op, 0.0);
  try {
    fechar(ts);
    FAIL() << "o primeiro erro devia chegar";
  } catch (const ErroSO& e) {
    EXPECT_STREQ(e.what(), "listagem falhou");
  }
  // T1 failed, T2 was still closed politely; the trader's own terminal was
  // never touched.
  EXPECT_FALSE(falso.processo(t2));
  EXPECT_FALSE(falso.processo(agente2));
  EXPECT_TRUE(falso.processo(vivo));
  {
    // The list of requests is shared with the fake system's own methods, so it is read under their
    // lock.
    std::lock_guard<std::mutex> g(falso.trava);
    // T2's terminal is asked before its agent. Nothing for T1 appears, because its listing failed
    // before any process could be found.
    EXPECT_EQ(falso.pedidos_de_fechar, (std::vector<int>{t2, agente2}));
  }

  // Nothing to close: nothing happens.
  EXPECT_NO_THROW(fechar({}));
}

// --------------------------------------------------------------------------
// End to end: the real runner on two stand-in terminals.

TEST(DiagnosticoDePontaAPonta, DoisTerminaisSubstitutos) {
  apoio::PastaTemporaria pasta;
  std::vector<Terminal> ts;
  for (const char* nome : {"T1", "T2"}) {
    apoio::terminal_substituto(pasta / nome, "duracao_s=0.3\n");
    // Put where the test's robot path leads, under the terminal's Experts folder.
    apoio::escrever(pasta / nome / "MQL5" / "Experts" / "Robos" / "Tendencia.ex5", "ex5");
    ts.emplace_back(pasta / nome);
  }
  // The runner's own rhythm shortened; its probes kept off the network.
  OpcoesExecutor eo;
  // These settings lift the limits and waits meant for real terminals, which would otherwise take
  // up most of a test whose runs last 0.3 s.
  eo.cpu_max_pct = 100;
  eo.freio = false;
  eo.subida_gradual_s = 0;
  eo.espera_testador_s = 20;
  eo.espera_testador_depois_s = 20;
  eo.passo_s = 0.05;
  eo.passo_largada_s = 0.02;
  eo.pausa_conferir_s = 0.05;
  eo.pausa_fila_vazia_s = 0.05;
  eo.intervalo_trabalhadores_s = 0.05;
  eo.espera_fim_vigia_s = 1;
  DependenciasExecutor dep;
  dep.checar_internet = [] { return true; };

  OpcoesDiagnostico op;
  op.maximo = 2;
  op.internet = [] { return true; };
  // A constant and ample value, so the load of the machine running the tests cannot end the climb.
  op.memoria_livre = [] { return 80.0; };
  op.intervalo_vigia_s = 0.05;
  std::vector<std::vector<std::string>> fechados;
  FecharTerminais fechar = fechar_todos(eo, 5.0);
  // Wraps the real closer: it notes the names first and then does the closing.
  op.fechar = [&](const std::vector<Terminal>& lista) {
    std::vector<std::string> nomes;
    for (const auto& t : lista) nomes.push_back(t.nome);
    fechados.push_back(nomes);
    fechar(lista);
  };

  fs::path trabalho = pasta_temporaria();
  Resultado r = diagnosticar(ts, teste_curto(teste(), 30), criar_executor_padrao(eo, false, std::nullopt, 22410, dep),
                             trabalho, op);
  fs::path arquivo = pasta / "dados" / "diagnostico.json";
  salvar(r, arquivo);

  ASSERT_EQ(r.passos.size(), 2u);
  for (const auto& p : r.passos) {
    EXPECT_EQ(p.feitos, p.testes) << p.mt5 << " MT5: " << p.motivo_parada;
    // Times are real here, so exact speeds cannot be expected. What is checked is what holds at
    // any pace: two tests per MT5, positive speeds, and a total no shorter than the window.
    EXPECT_EQ(p.testes, 2 * p.mt5);
    EXPECT_GT(p.testes_por_min, 0.0);
    EXPECT_GT(p.seg_mediano, 0.0);
    EXPECT_GE(p.minutos_total, p.minutos);
    // Each step filed its reports in its own results folder.
    size_t relatorios = 0;
    for (const auto& e : fs::directory_iterator(trabalho / ("res_" + std::to_string(p.mt5)) / BATERIA))
      relatorios += e.path().extension() == ".htm";
    // Two reports for the first step and four for the second. A report filed in another step's
    // folder would upset both counts.
    EXPECT_EQ(relatorios, static_cast<size_t>(p.testes));
  }
  EXPECT_TRUE(r.passos[0].valido);
  EXPECT_GE(r.recomendado, 1);
  // Whether two MT5 are faster depends on the machine, so either answer is accepted.
  EXPECT_LE(r.recomendado, 2);

  // The record is there and reads back while fresh.
  EXPECT_EQ(apoio::ler(arquivo), texto_json(r));
  EXPECT_EQ(recomendado(arquivo), r.recomendado);

  // Every terminal closed once at the end, no stand-in left running.
  ASSERT_EQ(fechados.size(), 1u);
  EXPECT_EQ(fechados[0], (std::vector<std::string>{"T1", "T2"}));
  // (A killed process may take a moment to be gone on a loaded machine.)
  for (const auto& t : ts)
    EXPECT_TRUE(apoio::esperar_ate([&] { return t.processos({"terminal64.exe", "metatester64.exe"}).empty(); }))
        << t.nome;
  fs::remove_all(trabalho);
}

TEST(DiagnosticoDePontaAPonta, PeloMcpOsTerminaisFicamAbertosEntreOsPassos) {
  apoio::PastaTemporaria pasta;
  std::vector<Terminal> ts;
  for (const char* nome : {"T1", "T2"}) {
    apoio::terminal_substituto(pasta / nome, "duracao_s=0.2\nvida_max_s=90\nmcp_chave=k3y\n");
    apoio::escrever(pasta / nome / "MQL5" / "Experts" / "Robos" / "Tendencia.ex5", "ex5");
    apoio::escrever(pasta / nome / "config" / "assistant.ini",
                    "[MCP.MetaTrader]\r\nEnable=0\r\nEndpoint=http://127.0.0.1:1/mcp\r\n");
    ts.emplace_back(pasta / nome);
  }
  OpcoesExecutor eo;
  eo.cpu_max_pct = 100;
  eo.freio = false;
  eo.subida_gradual_s = 0;
  eo.pausa_fila_vazia_s = 0.05;
  eo.intervalo_trabalhadores_s = 0.05;
  eo.espera_fim_vigia_s = 1;
  DependenciasExecutor dep;
  dep.checar_internet = [] { return true; };
  OpcoesDiagnostico op;
  op.maximo = 2;
  op.internet = [] { return true; };
  op.memoria_livre = [] { return 80.0; };
  op.intervalo_vigia_s = 0.05;
  FecharTerminais fechar = fechar_todos(eo, 5.0);
  std::vector<std::string> ligados_antes_de_fechar;
  op.fechar = [&](const std::vector<Terminal>& lista) {
    // Notes the setting and whether the process is alive before closing, because both would be
    // lost or changed afterwards.
    for (const auto& t : lista) {
      ligados_antes_de_fechar.push_back(
          t.nome + "=" + mcp_config::estado(mcp_config::ler(mcp_config::arquivo(t.pasta)).texto).value_or("?") +
          (t.processos({"terminal64.exe"}).empty() ? " fechado" : " aberto"));
    }
    fechar(lista);
  };
  // The mode's pacing shortened through the environment, as for the program.
  ::setenv(modo_mcp::RITMO_AMBIENTE, "{\"largada_mcp_s\": 0.05, \"espera_conexao_s\": 20, \"tempo_cliente_s\": 10}", 1);
  fs::path trabalho = pasta_temporaria();
  // Two free ports are looked up, one per terminal, so the test does not collide with something
  // already listening.
  Resultado r = diagnosticar(ts, teste_curto(teste(), 30),
                             criar_executor_padrao(eo, true, std::string("k3y"), apoio::portas_livres(2), dep),
                             trabalho, op);
  ::unsetenv(modo_mcp::RITMO_AMBIENTE);

  ASSERT_EQ(r.passos.size(), 2u);
  for (const auto& p : r.passos) {
    EXPECT_EQ(p.feitos, p.testes) << p.mt5 << " MT5: " << p.motivo_parada;
    size_t relatorios = 0, resumos = 0;
    for (const auto& e : fs::directory_iterator(trabalho / ("res_" + std::to_string(p.mt5)) / BATERIA)) {
      // The comparison adds 1 for each matching file. Through MCP every test leaves an .xlsx
      // report and a .json summary, instead of the .htm of the plain runner.
      relatorios += e.path().extension() == ".xlsx";
      resumos += e.path().extension() == ".json";
    }
    EXPECT_EQ(relatorios, static_cast<size_t>(p.testes));
    EXPECT_EQ(resumos, static_cast<size_t>(p.testes));
  }
  // Each terminal started once: T1 stayed open from the first step to the
  // second; both still open, their servers off, when the closer came.
  std::map<std::string, int> inicios;
  for (const auto& t : ts)
    for (const auto& l : dividir_linhas(apoio::ler(t.pasta / "carimbos.txt")))
      if (l.find("\tinicio\t") != std::string::npos) ++inicios[t.nome];
  EXPECT_EQ(inicios, (std::map<std::string, int>{{"T1", 1}, {"T2", 1}}));
  // The value 0 means that the server was switched off again after the last step, while the
  // process was still running.
  EXPECT_EQ(ligados_antes_de_fechar, (std::vector<std::string>{"T1=0 aberto", "T2=0 aberto"}));
  for (const auto& t : ts) EXPECT_TRUE(t.processos({"terminal64.exe", "metatester64.exe"}).empty()) << t.nome;
  fs::remove_all(trabalho);
}

TEST(Diagnostico, FecharTodosDesligaOMcpDeCadaTerminalAntesDeFechar) {
  apoio::PastaTemporaria pasta;
  apoio::SistemaFalso falso;
  apoio::Instalado instalado(&falso);
  // The settings file is UTF-16 with a byte-order mark and CR LF line ends, so the edit has to
  // decode and encode it instead of replacing bytes.
  const std::string ligado = "\xFF\xFE" + utf8_para_utf16le("[MCP.MetaTrader]\r\nEnable=1\r\n");
  apoio::escrever(pasta / "T1" / "config" / "assistant.ini", ligado);
  // The mark is followed by a single byte, half a UTF-16 unit. The folder is also spelled with a
  // capital, and the decoding error expected below shows that the file is found all the same.
  apoio::escrever(pasta / "T2" / "Config" / "assistant.ini", std::string("\xFF\xFE\x41", 3));  // cannot be read
  apoio::escrever(pasta / "T3" / "config" / "assistant.ini", ligado);
  std::vector<Terminal> ts = {Terminal(pasta / "T1"), Terminal(pasta / "T2"), Terminal(pasta / "T3")};
  apoio::SistemaFalso::Proc p;
  p.nome = "terminal64.exe";
  // T2 is the one terminal with a running process, so it alone can show that closing still happens
  // after a failed edit.
  p.executavel = (fs::weakly_canonical(pasta / "T2") / "terminal64.exe").string();
  int t2 = falso.adicionar(p);
  try {
    // T2's error is held back until T3 has been handled and is then thrown, which is why T3's file
    // can be checked below.
    fechar_todos(OpcoesExecutor{}, 0.0)(ts);
    FAIL() << "o erro do T2 devia chegar";
  } catch (const ErroDecodificacao&) {
  }
  // T2's unreadable file did not keep it open, nor the others from being switched.
  EXPECT_FALSE(falso.processo(t2));
  // These two have no process at all, yet their setting is switched. The rest of the text, with
  // its encoding, mark and line ends, must come back unchanged.
  for (const char* t : {"T1", "T3"})
    EXPECT_EQ(apoio::ler(pasta / t / "config" / "assistant.ini"),
              "\xFF\xFE" + utf8_para_utf16le("[MCP.MetaTrader]\r\nEnable=0\r\n"))
        << t;
}
