/*
 * Follows a diagnosis from the choice of load steps to the recommendation read back from disk.
 * Small builders make tests and measured steps, which go through the functions that shorten a
 * test, copy it, pick a typical row and recommend a number of MT5. A fixed Resultado then goes
 * through the JSON record and the report text, both compared byte for byte. A stored
 * recommendation expires, so the reading tests either install a fake clock or write the current
 * minute into the record.
 */
#include "quorvex/diagnostico.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/sistema_falso.hpp"
#include "quorvex/erros.hpp"
#include "quorvex/plataforma.hpp"

using namespace quorvex;
using namespace quorvex::diagnostico;
namespace fs = std::filesystem;
namespace ch = std::chrono;

namespace {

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

// The number of tests stays at 4 whatever feitos says. Passing feitos as 0 gives a step that has a
// speed but no finished test, which the recommendation must ignore.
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
  // The steps go 1, 2, 4 and then up by two, and the maximum is added when that series misses it:
  // 7 gives 1, 2, 4, 6, 7. A maximum of 0 still gives one step, 0.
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
  // Copying the test into CamposTeste lets fields change before the TesteMT5 constructor runs on
  // them again.
  CamposTeste c = teste();
  c.otimizacao = 0;
  TesteMT5 curto = teste_curto(TesteMT5(c));
  // With no day count given, the start falls 90 days before the end: 30 days back to 2024.05.31,
  // 31 more to 2024.04.30 and 29 more to 2024.04.01.
  EXPECT_EQ(curto.inicio, "2024.04.01");
  EXPECT_EQ(curto.fim, "2024.06.30");
  EXPECT_EQ(curto.otimizacao, 0);
  EXPECT_EQ(curto.rotulo, "diagnostico");
  EXPECT_EQ(curto.simbolo, "EURUSD");
  EXPECT_EQ(curto.modelo, 1);
  EXPECT_EQ(curto.deposito, 10000.0);

  // A period shorter than the days asked keeps its start.
  TesteMT5 ja_curto = teste_curto(teste("2024.06.01", "2024.06.30"));
  EXPECT_EQ(ja_curto.inicio, "2024.06.01");
  EXPECT_EQ(ja_curto.rotulo, "diagnostico");

  // Across a leap day and a year end.
  EXPECT_EQ(teste_curto(teste("2019.01.01", "2024.03.01"), 1).inicio, "2024.02.29");
  EXPECT_EQ(teste_curto(teste("2019.01.01", "2024.01.05"), 10).inicio, "2023.12.26");
}

TEST(Diagnostico, TesteCurtoDeUmaOtimizacaoViraTesteSimples) {
  CamposTeste c = teste();
  // The short test is forced back to otimizacao 0 even when the source asks for an optimisation.
  // The explicit 30 days lead from 2024.06.30 to 2024.05.31.
  c.otimizacao = 2;
  c.parametros["Lote"] = Json(0.1);
  TesteMT5 curto = teste_curto(TesteMT5(c), 30);
  EXPECT_EQ(curto.otimizacao, 0);
  EXPECT_EQ(curto.inicio, "2024.05.31");
}

TEST(Diagnostico, TesteCurtoRecusaUmDiaQueNaoExiste) {
  TesteMT5 t = teste();
  t.fim = "2024.02.30";  // fields may be changed after construction without checks
  EXPECT_THROW(teste_curto(t), ErroValor);
  // The end is made good again before the start is broken, so the second throw can come only from
  // the start. It has real digits but the wrong separator.
  t.fim = "2024.06.30";
  t.inicio = "2024-01-01";
  EXPECT_THROW(teste_curto(t), ErroValor);
}

TEST(Diagnostico, VariantesSaoTestesDistintos) {
  // The arguments are the source test, the number of copies and the step they belong to. With a
  // source deposit of 10000 and step 4, the deposits begin at 14000 and rise by one per copy,
  // while the label carries the step and the copy's index.
  auto v = _variantes(teste(), 3, 4);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].deposito, 14000.0);
  EXPECT_EQ(v[1].deposito, 14001.0);
  EXPECT_EQ(v[2].deposito, 14002.0);
  EXPECT_EQ(v[0].rotulo, "diagnostico_4_0");
  EXPECT_EQ(v[1].rotulo, "diagnostico_4_1");
  EXPECT_EQ(v[2].rotulo, "diagnostico_4_2");
  std::set<std::string> ids;
  for (const auto& t : v) {
    ids.insert(t.id());
    EXPECT_EQ(t.inicio, "2020.01.01");
    EXPECT_EQ(t.simbolo, "EURUSD");
  }
  // Equal ids would collapse in the set, so a size of 3 proves that the copies differ in identity
  // and not only in their fields.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(_variantes(teste(), 8, 4)[7].rotulo, "diagnostico_4_7");
  EXPECT_TRUE(_variantes(teste(), 0, 1).empty());
}

// --------------------------------------------------------------------------
// Recommendation

TEST(Diagnostico, Recomendar) {
  struct Caso {
    const char* nome;
    std::vector<Passo> passos;
    std::optional<int> teto;
    int esperado;
  };
  // The smallest step whose speed reaches 95% of the fastest valid step wins. With valid speeds
  // 1.0, 1.95 and 2.0 the bar is 1.9, so 2 MT5 are enough, and the invalid 2.6 does not raise the
  // bar. The cap applies after the choice, as when 4 becomes 2 under a cap of 2, and the answer
  // does not fall below 1 even with no usable step or a cap of 0.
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
  // The best speed is 2.0, so the fractions 1.0, 0.5 and 0.75 set bars of 2.0, 1.0 and 1.5, each
  // met exactly by one step. At 1.01 the bar would be 2.02, above even the fastest step, and the
  // call throws.
  EXPECT_EQ(recomendar(p, 1.0), 4);
  EXPECT_EQ(recomendar(p, 0.5), 1);
  EXPECT_EQ(recomendar(p, 0.75), 2);
  EXPECT_THROW(recomendar(p, 1.01), ErroArgumento);
}

TEST(Diagnostico, TesteTipico) {
  auto linha = [](const char* id, Json seg) { return Json{{"id", id}, {"segundos", seg}}; };
  EXPECT_FALSE(teste_tipico({}).has_value());

  // Of four rows the third fastest.
  auto r = teste_tipico({linha("d", 40.0), linha("a", 10.0), linha("c", 30.0), linha("b", 20.0)});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], "c");

  // Of three the middle one.
  r = teste_tipico({linha("x", 5.0), linha("y", 50.0), linha("z", 7.0)});
  EXPECT_EQ((*r)["id"], "z");

  // A null counts as 0 and sorts first; equal values keep their order.
  r = teste_tipico({linha("a", 3.0), linha("b", nullptr), linha("c", 2.0)});
  EXPECT_EQ((*r)["id"], "c");
  r = teste_tipico({linha("a", 1.0), linha("b", 1.0), linha("c", 1.0), linha("d", 1.0)});
  EXPECT_EQ((*r)["id"], "c");
  // A row without the segundos key raises no error, and the second of the three rows is still the
  // middle one.
  r = teste_tipico({linha("a", 0.0), linha("b", nullptr), Json{{"id", "c"}}});
  EXPECT_EQ((*r)["id"], "b");

  // The row comes back whole.
  Json completa = {{"id", "u"}, {"estado", "feito"}, {"segundos", 12.5}, {"relatorio", "r.htm"}};
  EXPECT_EQ(*teste_tipico({completa}), completa);
}

// --------------------------------------------------------------------------
// The record file

namespace {

// Supplies the record whose exact text is EXEMPLO_JSON, so the two must change together. Step b is
// a copy of a with only some fields replaced, and a keeps an empty motivo_parada to show that the
// key is still written.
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
  Passo b = a;
  b.mt5 = 2;
  b.testes = 4;
  b.feitos = 3;
  b.falhos = 1;
  b.motivo_parada = "1 teste(s) falharam";
  b.valido = false;
  r.passos = {a, b};
  // The quotes and the backslash must be escaped in the JSON, while the accented letter stays as
  // plain UTF-8.
  r.avisos = {"Memória \"baixa\"\\agora"};
  return r;
}

// Fixes the key order, the indent of one space per level, the \".0\" kept on whole reals such as
// 120.0, and the absence of a line end after the last brace.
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
  fs::path arquivo = pasta / "dados/sub/diagnostico.json";
  // The folders dados and sub do not exist yet, so salvar has to create them before it writes.
  salvar(exemplo(), arquivo);
  EXPECT_EQ(apoio::ler(arquivo), EXEMPLO_JSON);

  // Empty lists are "[]"; a second save replaces the file.
  Resultado vazio;
  vazio.data = "2025-03-04 09:05";
  vazio.memoria_gb = 16.0;
  salvar(vazio, arquivo);
  // A Resultado left at its defaults is written with recomendado 1, although the counts around it
  // are 0.
  EXPECT_EQ(apoio::ler(arquivo),
            "{\n \"data\": \"2025-03-04 09:05\",\n \"nucleos\": 0,\n \"memoria_gb\": 16.0,\n"
            " \"disco_livre_gb\": 0.0,\n \"internet\": false,\n \"sugerido_pelo_pc\": 0,\n"
            " \"recomendado\": 1,\n \"passos\": [],\n \"avisos\": []\n}");
}

TEST(Diagnostico, SalvarFalhaQuandoNaoDaParaEscrever) {
  apoio::PastaTemporaria pasta;
  // A regular file stands where the record's folder would be. The write then fails for any user,
  // whereas a read-only folder would not stop a privileged one.
  apoio::escrever(pasta / "arquivo", "x");
  EXPECT_THROW(salvar(exemplo(), pasta / "arquivo/diagnostico.json"), ErroSO);
}

namespace {

/// The local "data" text of `agora` moved back by calendar amounts, as a wall
/// calendar counts them.
std::string data_antes(double agora, int dias, int horas, int minutos) {
  // The local clock fields are loaded as if they were UTC. Subtracting from them is then pure
  // calendar arithmetic, with no jump of an hour where daylight saving changes. The seconds are
  // dropped, as the record stores only minutes.
  plataforma::DataHora h = plataforma::hora_local(agora);
  ch::sys_days d{ch::year_month_day{ch::year{h.ano}, ch::month{static_cast<unsigned>(h.mes)},
                                    ch::day{static_cast<unsigned>(h.dia)}}};
  ch::sys_seconds t = d + ch::hours{h.hora} + ch::minutes{h.minuto};
  t -= ch::days{dias} + ch::hours{horas} + ch::minutes{minutos};
  // The floor gives midnight of the resulting day, so resto runs from 0 to 1439 minutes. A resto
  // of 545, for example, prints as 09:05.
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
  falso.definir_agora(1741000020.0);  // a whole minute: the stored minute loses nothing
  // The fake clock must be installed before recomendado runs, because the age of a record is
  // measured from it. falso is declared first, so it is destroyed after the object that holds its
  // address.
  apoio::Instalado instalado(&falso);
  apoio::PastaTemporaria pasta;
  fs::path arq = pasta / "diagnostico.json";
  double agora = falso.agora();

  auto com = [&](const std::string& data, Json valor) {
    Json d = {{"data", data}, {"nucleos", 8}};
    // A discarded Json marks the case in which the key is left out of the record altogether.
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
  // The age limit includes its end: exactly 30 days still counts and one minute more does not,
  // while a date two days ahead is accepted. A real number is cut to its whole part, so 3.7 gives
  // 3 and 0.9 gives 0, which is refused. Text must be a whole number, with spaces around it
  // allowed. Booleans are refused, even true, which would otherwise convert to 1.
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
  apoio::escrever(arq, escrever_json(Json{{"data", data_antes(agora, 2, 0, 0)}, {"recomendado", 4}}));
  // The same record, two days old, is refused with a limit of 1 day and accepted with a limit of
  // 2.
  EXPECT_FALSE(recomendado(arq, 1).has_value());
  EXPECT_EQ(recomendado(arq, 2), 4);
}

TEST(Diagnostico, RecomendadoIgnoraUmRegistroQueNaoServe) {
  apoio::PastaTemporaria pasta;
  fs::path arq = pasta / "diagnostico.json";
  EXPECT_FALSE(recomendado(arq).has_value());  // missing

  std::string bom = plataforma::formatar_hora_local(plataforma::agora(), "%Y-%m-%d %H:%M");
  std::string valido = "{\"data\": \"" + bom + "\", \"recomendado\": 2}";
  apoio::escrever(arq, valido);
  // The undamaged text must give 2 first. Each entry of ruins then differs from a record known to
  // work and fails for its own defect.
  EXPECT_EQ(recomendado(arq), 2);

  // The cut takes off the space, the 2 and the closing brace, so the text ends after the colon.
  // The trailing line end is a JSON escape inside the date text, which therefore has to match the
  // date format to its very end.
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
  // exemplo() carries a fixed date, and validity counts from the current clock, so the current
  // minute replaces it. The recommendation is changed as well, to 4, so it differs from the 2 in
  // the sample.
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
  // Without steps or warnings the report is three lines long, and its last line has no line end.
  EXPECT_EQ(texto(r),
            "Diagnostico de 2025-03-04 09:05\n"
            "PC: 6 nucleos, 16 GB; disco livre 81 GB; internet SEM INTERNET; o PC sugere ate 3 MT5\n"
            "RECOMENDADO: 1 MT5 ao mesmo tempo");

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
  q.mt5 = 12;
  q.feitos = 7;
  q.testes = 24;
  // Only a step with a stop reason gets the arrow and the text after it. The counts 4 and 12 are
  // aligned on the right, and the figures are rounded for display: 6.48 becomes 6.5 and 41.6
  // becomes 42.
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
  // Two calls in a row must give two different folders that already exist. Removing them is left
  // to the caller, as the end of the loop does.
  fs::path a = pasta_temporaria();
  fs::path b = pasta_temporaria();
  EXPECT_NE(a, b);
  for (const fs::path& p : {a, b}) {
    EXPECT_TRUE(fs::is_directory(p));
    EXPECT_EQ(p.filename().string().rfind("quorvex_diag_", 0), 0u) << p;
    EXPECT_EQ(p.parent_path(), fs::temp_directory_path());
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // st_mode also holds the file type, so the mask keeps just the permission bits: full access
    // for the owner and none for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove_all(p);
  }
}
