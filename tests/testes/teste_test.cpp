/*
 * Pins down the test record: the checks made on construction, the id, the JSON form, the .ini and
 * .set files written for the tester, and the reading of such files back. Many tests start from one
 * of two valid records, change a field or two and compare exact text or bytes. The id joins a
 * cleaned label to a ten-character hash; a new label leaves the hash alone, while another symbol
 * or number type alters it. Fields stay open to change after construction, so gravar makes its own
 * check of the text before it writes.
 */
#include "quorvex/testes/teste.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "versoes_anteriores.hpp"

using namespace quorvex;
namespace fs = std::filesystem;

namespace {

// The fixed ids and byte counts below depend on these exact values. The range in Periodo needs
// otimizacao = 1, or construction is refused, and the "ô" in the path exercises label cleaning,
// JSON escapes and UTF-16 output.
CamposTeste exemplo() {
  CamposTeste c;
  c.robo = "Pasta\\Meu Rob\xC3\xB4 1.2.ex5";
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2020.01.01";
  c.fim = "2024.12.31";
  c.parametros["Lote"] = Json(0.1);
  c.parametros["Usar"] = Json(true);
  c.parametros["Periodo"] = Faixa{10.0, 5.0, 50.0};
  c.otimizacao = 1;
  return c;
}

// Valid as it stands, with no parameters and the other fields left at their defaults, so a test
// that changes one field knows that the change caused the result.
CamposTeste minimo(std::string robo = "Experts\\A.ex5") {
  CamposTeste c;
  c.robo = std::move(robo);
  c.simbolo = "XAUUSD";
  c.periodo = "M15";
  c.inicio = "2023.01.01";
  c.fim = "2023.12.31";
  return c;
}

// Gives the refusal's text, or "" when the record is accepted; the tables rely on "" meaning no
// error. An exception of another type is not caught here and fails the test.
std::string erro_de(CamposTeste c) {
  try {
    TesteMT5 t(std::move(c));
  } catch (const ErroValor& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(Teste, ExemploTrabalhadoDaIdentidade) {
  TesteMT5 t(exemplo());
  // The label comes from the file name without folder or extension. In "Meu Robô 1.2" the "ô" and
  // the space after it form one run and give one underscore, and the dot gives another:
  // Meu_Rob_1_2, then "__" and the hash.
  EXPECT_EQ(t.id(), "Meu_Rob_1_2__55c262d3bf");
  EXPECT_EQ(t.json(),
            "{\"robo\": \"Pasta\\\\Meu Rob\\u00f4 1.2.ex5\", \"simbolo\": \"EURUSD\", \"periodo\": \"H1\", "
            "\"inicio\": \"2020.01.01\", \"fim\": \"2024.12.31\", \"modelo\": 4, \"deposito\": 10000.0, "
            "\"moeda\": \"USD\", \"alavancagem\": 100, \"parametros\": {\"Lote\": 0.1, \"Usar\": true, "
            "\"Periodo\": {\"faixa\": [10.0, 5.0, 50.0]}}, \"otimizacao\": 1, \"criterio\": 0, \"atraso_ms\": 0, "
            "\"rotulo\": \"\"}");
  // An explicit label replaces the robot's name in the id but stays out of the hash, so the ten
  // last characters do not move even though the JSON form contains rotulo.
  t.rotulo = "passe 17";
  EXPECT_EQ(t.id(), "passe_17__55c262d3bf");
  EXPECT_EQ(TesteMT5(minimo()).id(), "A__128f767f3f");
}

TEST(Teste, PadroesDoRegistro) {
  TesteMT5 a(minimo()), b(minimo());
  EXPECT_EQ(a.modelo, 4);
  EXPECT_EQ(a.deposito, 10000.0);
  EXPECT_EQ(a.moeda, "USD");
  EXPECT_EQ(a.alavancagem, 100);
  EXPECT_EQ(a.otimizacao, 0);
  EXPECT_EQ(a.criterio, 0);
  EXPECT_EQ(a.atraso_ms, 0);
  EXPECT_EQ(a.rotulo, "");
  // A parameter added to one record must not show up in another: the empty default may not be
  // shared between them.
  a.parametros["x"] = Json(1);
  EXPECT_TRUE(b.parametros.empty());
}

TEST(Teste, VerificacoesEmOrdem) {
  struct Caso {
    const char* nome;
    std::function<void(CamposTeste&)> muda;
    const char* erro;
  };
  // Where a case holds two faults, the expected text shows which check comes first: periodo before
  // modelo, inicio before fim. Dates are checked for shape, not against the calendar, so month 13
  // passes. In the last case the mapping is held as plain Json, not as a Faixa, so it needs no
  // optimisation; de_dict, by contrast, turns the same mapping into a range.
  std::vector<Caso> casos = {
      {"periodo", [](CamposTeste& c) { c.periodo = "h1"; }, "periodo invalido: h1"},
      {"modelo", [](CamposTeste& c) { c.modelo = 5; }, "modelo invalido: 5"},
      {"periodo antes do modelo", [](CamposTeste& c) { c.periodo = "h1"; c.modelo = 5; }, "periodo invalido: h1"},
      {"data com hifens", [](CamposTeste& c) { c.inicio = "2020-01-01"; }, "data deve ser AAAA.MM.DD: 2020-01-01"},
      {"as duas datas ruins", [](CamposTeste& c) { c.inicio = "x"; c.fim = "y"; }, "data deve ser AAAA.MM.DD: x"},
      {"data fora do calendario passa", [](CamposTeste& c) { c.inicio = "2022.13.45"; }, ""},
      {"datas iguais", [](CamposTeste& c) { c.fim = c.inicio; }, "inicio precisa ser antes do fim"},
      {"EX5 maiusculo", [](CamposTeste& c) { c.robo = "A.EX5"; }, ""},
      {"mq5", [](CamposTeste& c) { c.robo = "A.mq5"; }, "robo deve apontar para um .ex5"},
      {"faixa sem otimizacao", [](CamposTeste& c) { c.parametros["p"] = Faixa{1, 1, 5}; },
       "ha parametros em faixa, mas otimizacao = 0"},
      {"faixa com otimizacao", [](CamposTeste& c) { c.parametros["p"] = Faixa{1, 1, 5}; c.otimizacao = 1; }, ""},
      {"otimizacao sem faixa", [](CamposTeste& c) { c.otimizacao = 2; }, ""},
      {"mapeamento com faixa nao e faixa", [](CamposTeste& c) { c.parametros["p"] = Json{{"faixa", {1, 1, 5}}}; }, ""},
  };
  for (const auto& caso : casos) {
    CamposTeste c = minimo();
    caso.muda(c);
    EXPECT_EQ(erro_de(c), caso.erro) << caso.nome;
  }
}

TEST(Teste, IdentidadeSegueOsCampos) {
  CamposTeste base = exemplo();
  std::string id = TesteMT5(base).id();
  // The hash is the last ten characters of the id.
  std::string hash = id.substr(id.size() - 10);

  CamposTeste reordenado = base;
  // Emptied first so that the three names go in again in another order. The JSON form lists
  // parameters as inserted, so a hash taken straight from that text would differ; the id must not.
  reordenado.parametros.clear();
  reordenado.parametros["Periodo"] = Faixa{10.0, 5.0, 50.0};
  reordenado.parametros["Usar"] = Json(true);
  reordenado.parametros["Lote"] = Json(0.1);
  EXPECT_EQ(TesteMT5(reordenado).id(), id);

  CamposTeste inteiro = minimo(), real = minimo();
  // 14 and 14.0 are different values for the id, although both are written as 14 in a .set file.
  inteiro.parametros["p"] = Json(14);
  real.parametros["p"] = Json(14.0);
  EXPECT_NE(TesteMT5(inteiro).id(), TesteMT5(real).id());

  CamposTeste outro = base;
  outro.simbolo = "GBPUSD";
  // Only the symbol changed, so the label and the id's length are the same and the old offset
  // still finds the hash.
  EXPECT_NE(TesteMT5(outro).id().substr(id.size() - 10), hash);
}

TEST(Teste, LimpezaDoRotulo) {
  struct Caso {
    std::string robo, rotulo, esperado;
  };
  std::string setenta(70, 'a');
  std::string corrida_no_60 = std::string(59, 'a') + " b";
  // Underscores at the ends are trimmed before the cut to 60 characters, not after. A lone space
  // thus becomes an empty label, while 59 letters plus " b" is cut just after the underscore and
  // keeps it. The robot's name is used only when rotulo is empty, not when it cleans to nothing.
  // Leading dots do not start an extension, so ".ex5" and "...ex5" both give "ex5", and either
  // slash separates folders.
  std::vector<Caso> casos = {
      {"A.ex5", " ", ""},
      {"A.ex5", "a b", "a_b"},
      {"A.ex5", "a.b", "a_b"},
      {"A.ex5", setenta, std::string(60, 'a')},
      {"A.ex5", corrida_no_60, std::string(59, 'a') + "_"},
      {"Dir/.ex5", "", "ex5"},
      {"Dir/robo.beta.ex5", "", "robo_beta"},
      {"C:\\x\\y\\Robo-1.ex5", "", "Robo-1"},
      {"Dir/...ex5", "", "ex5"},
  };
  for (const auto& c : casos) {
    CamposTeste t = minimo(c.robo);
    t.rotulo = c.rotulo;
    std::string id = TesteMT5(t).id();
    // Twelve characters are left off: the two underscores of the separator and the ten of the
    // hash.
    EXPECT_EQ(id.substr(0, id.size() - 12), c.esperado) << c.robo << " / " << c.rotulo;
    EXPECT_EQ(id.substr(id.size() - 12, 2), "__");
  }
}

TEST(Teste, DeDictIdaEVolta) {
  TesteMT5 t(exemplo());
  TesteMT5 v = TesteMT5::de_dict(ler_json(t.json()));
  EXPECT_EQ(v.id(), t.id());
  EXPECT_TRUE(v == t);

  // Nested braces whose items are all pairs starting with a string become a JSON object; {1, 1, 5}
  // stays an array. Its integers must come out of the range as 1, 1, 5 and not as 1.0.
  Json d = {{"robo", "A.ex5"}, {"simbolo", "X"}, {"periodo", "H1"}, {"inicio", "2020.01.01"},
            {"fim", "2020.02.01"}, {"otimizacao", 1}, {"parametros", {{"x", {{"faixa", {1, 1, 5}}}}}}};
  TesteMT5 f = TesteMT5::de_dict(d);
  EXPECT_NE(f.json().find("\"x\": {\"faixa\": [1, 1, 5]}"), std::string::npos);

  // Leaving out parametros is allowed and means no inputs, unlike leaving out simbolo, which the
  // next test expects to be refused.
  Json sem = d;
  sem.erase("parametros");
  sem["otimizacao"] = 0;
  EXPECT_TRUE(TesteMT5::de_dict(sem).parametros.empty());
}

TEST(Teste, DeDictUsoErrado) {
  Json base = {{"robo", "A.ex5"}, {"simbolo", "X"}, {"periodo", "H1"}, {"inicio", "2020.01.01"},
               {"fim", "2020.02.01"}, {"otimizacao", 1}};
  // These are faults of form, which raise ErroArgumento: an unknown key, a required key left out,
  // parametros that is not an object, and a range with two numbers in place of three.
  std::vector<std::function<void(Json&)>> casos = {
      [](Json& d) { d["id"] = "x"; },
      [](Json& d) { d.erase("simbolo"); },
      [](Json& d) { d["parametros"] = Json::array(); },
      [](Json& d) { d["parametros"] = {{"x", {{"faixa", {1, 2}}}}}; },
  };
  for (size_t i = 0; i < casos.size(); ++i) {
    Json d = base;
    casos[i](d);
    EXPECT_THROW(TesteMT5::de_dict(d), ErroArgumento) << i;
  }
  // The form is right here and only the value is bad, so the error is the ErroValor of the
  // ordinary checks.
  Json ruim = base;
  ruim["periodo"] = "X9";
  EXPECT_THROW(TesteMT5::de_dict(ruim), ErroValor);
}

TEST(Teste, InteirosDe64BitsSemSinalPorInteiro) {
  // JSON integers from 2^63 to 2^64 - 1 arrive unsigned: a .set value is
  // written in full, and a record field, which holds signed 64-bit values, is
  // refused with the value in full instead of turning negative.
  const Json base = {{"robo", "A.ex5"}, {"simbolo", "X"}, {"periodo", "H1"}, {"inicio", "2020.01.01"},
                     {"fim", "2020.02.01"}};
  const std::string MAX_U = "18446744073709551615", DOIS_63 = "9223372036854775808";
  struct Caso {
    const char* nome;
    std::string campos;   // JSON members added to the base
    std::string esperado; // the .set line, or "!" and the refusal
  };
  // A parameter may hold the whole unsigned range, but modelo, alavancagem and criterio stop at
  // 2^63 - 1, which the last case accepts. With a bad periodo as well, the periodo error is still
  // the one reported, so the check for large values keeps the usual order.
  std::vector<Caso> casos = {
      {"parametro 2^64-1", "\"parametros\": {\"p\": " + MAX_U + "}", "p=" + MAX_U},
      {"parametro 2^63", "\"parametros\": {\"p\": " + DOIS_63 + "}", "p=" + DOIS_63},
      {"parametro -2^63", "\"parametros\": {\"p\": -" + DOIS_63 + "}", "p=-" + DOIS_63},
      {"modelo 2^64-1", "\"modelo\": " + MAX_U, "!modelo invalido: " + MAX_U},
      {"modelo 2^64-1 com periodo errado", "\"modelo\": " + MAX_U + ", \"periodo\": \"h1\"", "!periodo invalido: h1"},
      {"alavancagem 2^63", "\"alavancagem\": " + DOIS_63, "!alavancagem fora do intervalo aceito: " + DOIS_63},
      {"criterio 2^64-1", "\"criterio\": " + MAX_U, "!criterio fora do intervalo aceito: " + MAX_U},
      {"alavancagem 2^63-1 fica", "\"alavancagem\": 9223372036854775807", ""},
  };
  for (const auto& c : casos) {
    Json d = base;
    // The numbers go through ler_json as text so that the parser itself picks signed or unsigned,
    // as it would for real input.
    Json extra = ler_json("{" + c.campos + "}");
    for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
    if (!c.esperado.empty() && c.esperado[0] == '!') {
      EXPECT_EQ(apoio::erro_valor([&] { TesteMT5::de_dict(d); }), c.esperado.substr(1)) << c.nome;
      continue;
    }
    TesteMT5 t = TesteMT5::de_dict(d);
    if (c.esperado.empty()) {
      EXPECT_EQ(t.alavancagem, std::numeric_limits<std::int64_t>::max()) << c.nome;
      continue;
    }
    // The base has no other parameters, so the .set has exactly one line. Below, substr(2) drops
    // "p=" to leave the bare number.
    EXPECT_EQ(t.linhas_set(), std::vector<std::string>{c.esperado}) << c.nome;
    // The JSON form, and so the id, keep the value as given.
    EXPECT_NE(t.json().find("\"p\": " + c.esperado.substr(2)), std::string::npos) << c.nome;
    // Reading the JSON form back must give the same id, which would fail if the value had turned
    // negative or become a real on the way.
    EXPECT_EQ(TesteMT5::de_dict(ler_json(t.json())).id(), t.id()) << c.nome;
  }
}

TEST(ArquivosDoTestador, IniESetDoExemplo) {
  TesteMT5 t(exemplo());
  std::vector<std::string> esperado = {"[Tester]",
                                       "Expert=Pasta\\Meu Rob\xC3\xB4 1.2.ex5",
                                       "ExpertParameters=Meu_Rob_1_2__55c262d3bf.set",
                                       "Symbol=EURUSD",
                                       "Period=H1",
                                       "Model=4",
                                       "FromDate=2020.01.01",
                                       "ToDate=2024.12.31",
                                       "ForwardMode=0",
                                       "Deposit=10000",
                                       "Currency=USD",
                                       "Leverage=100",
                                       "ExecutionMode=0",
                                       "Optimization=1",
                                       "OptimizationCriterion=0",
                                       "Visual=0",
                                       "Report=reports\\Meu_Rob_1_2__55c262d3bf",
                                       "ReplaceReport=1",
                                       "ShutdownTerminal=1"};
  // The caller chooses the report path, while the .set name in ExpertParameters comes from the
  // record's own id and so matches the file that gravar writes.
  EXPECT_EQ(t.linhas_ini("reports\\" + t.id()), esperado);
  // A range is written as value, start, step, stop and Y. It has no separate current value, so the
  // start appears twice: {10, 5, 50} gives 10||10||5||50||Y.
  EXPECT_EQ(t.linhas_set(), (std::vector<std::string>{"Lote=0.1", "Usar=true", "Periodo=10||10||5||50||Y"}));

  apoio::PastaTemporaria tmp;
  // Neither folder exists yet, so gravar has to create them, nested ones included.
  auto [ini, set] = t.gravar(tmp / "a/b", tmp / "c", "reports\\" + t.id());
  EXPECT_EQ(ini, tmp / "a/b" / (t.id() + ".ini"));
  EXPECT_EQ(set, tmp / "c" / (t.id() + ".set"));
  std::string bytes = apoio::ler(set);
  // The lines have 8, 9 and 24 characters; with three CR LF pairs that makes 47, or 94 bytes in
  // UTF-16, plus 2 for the mark.
  EXPECT_EQ(bytes.size(), 96u);
  EXPECT_EQ(apoio::hex(bytes.substr(0, 10)), "FF FE 4C 00 6F 00 74 00 65 00");
  std::string ini_bytes = apoio::ler(ini);
  // The last line also ends in CR LF. The length is passed explicitly because the text holds zero
  // bytes, at which a plain literal would stop.
  EXPECT_EQ(ini_bytes.substr(ini_bytes.size() - 4), std::string("\r\0\n\0", 4));
  // "ô" of the robot path is the two bytes F4 00.
  EXPECT_NE(ini_bytes.find(std::string("\xF4\x00", 2)), std::string::npos);

  // With no parameters the .set is still written, as the mark and one line break, so the name
  // given in ExpertParameters refers to a file that exists.
  TesteMT5 vazio(minimo());
  vazio.gravar(tmp.caminho(), tmp.caminho(), "r");
  EXPECT_EQ(apoio::hex(apoio::ler(tmp / (vazio.id() + ".set"))), "FF FE 0D 00 0A 00");
}

TEST(ArquivosDoTestador, ValoresNoSetENoIni) {
  CamposTeste c = minimo();
  c.otimizacao = 1;
  c.parametros["f"] = Json(14.0);
  c.parametros["i"] = Json(14);
  c.parametros["b"] = Json(false);
  c.parametros["longo"] = Json(0.123456789012);
  c.parametros["grande"] = Json(10000000000LL);
  c.parametros["grande_f"] = Json(1e10);
  c.parametros["fi"] = Faixa{10, 1, 40};
  c.parametros["ff"] = Faixa{10.0, 1.0, 40.0};
  c.parametros["emoji"] = Json("\xF0\x9F\x98\x80");
  TesteMT5 t(c);
  // Reals keep ten significant digits without trailing zeros, so 0.123456789012 ends at
  // 0.123456789. Integers are written in full: the integer 10000000000 keeps its digits, while the
  // real 1e10 becomes 1e+10.
  EXPECT_EQ(t.linhas_set(), (std::vector<std::string>{"f=14", "i=14", "b=false", "longo=0.123456789",
                                                       "grande=10000000000", "grande_f=1e+10", "fi=10||10||1||40||Y",
                                                       "ff=10||10||1||40||Y", "emoji=\xF0\x9F\x98\x80"}));
  for (auto [dep, texto] : std::vector<std::pair<double, const char*>>{
           {10000.0, "Deposit=10000"}, {12345.67, "Deposit=12345.67"}, {1e12, "Deposit=1e+12"}}) {
    t.deposito = dep;
    // Index 9 is the Deposit line, counting [Tester] as 0. The lines are built on each call, so
    // they follow the changed field.
    EXPECT_EQ(t.linhas_ini("r")[9], texto);
  }
  apoio::PastaTemporaria tmp;
  t.gravar(tmp.caminho(), tmp.caminho(), "r");
  // The emoji is written as its surrogate pair, four bytes.
  EXPECT_NE(apoio::ler(tmp / (t.id() + ".set")).find(std::string("\x3D\xD8\x00\xDE", 4)), std::string::npos);
}

TEST(ArquivosDoTestador, NumeroParaOTestador) {
  // The results match printf's %.10g. Ten digits stay plain, as in 1234567890, while an
  // eleven-digit real takes an exponent and loses its last digit; 0.0001 is plain but 0.00001
  // becomes 1e-05. Negative zero keeps its sign.
  std::vector<std::pair<double, const char*>> casos = {
      {10000.0, "10000"}, {2.5, "2.5"},     {1234567890, "1234567890"}, {12345678901.0, "1.23456789e+10"},
      {1e10, "1e+10"},    {0.0001, "0.0001"}, {0.00001, "1e-05"},        {1.0 / 3, "0.3333333333"},
      {0.123456789012, "0.123456789"}, {0.0, "0"}, {-0.0, "-0"}, {0.1, "0.1"}};
  for (auto [x, t] : casos) EXPECT_EQ(_num(x), t) << x;
  EXPECT_EQ(_num(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(_num(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(_num(std::numeric_limits<double>::quiet_NaN()), "nan");
}

TEST(ArquivosDoTestador, RecusaQuebrasQueCriariamLinhas) {
  // The files hold one name=value per line, so a line break inside a value would begin a new
  // setting such as Report=x. An equals sign in a name would shift the split: "a=b" set to 1 reads
  // back as "a" holding "b=1". The zero byte needs the explicit length 4 to get into the string at
  // all.
  std::vector<std::function<void(CamposTeste&)>> casos = {
      [](CamposTeste& c) { c.simbolo = "EURUSD\r\nReport=x"; },
      [](CamposTeste& c) { c.moeda = std::string("US\0D", 4); },
      [](CamposTeste& c) { c.robo = "a\nExpert=b.ex5"; },
      [](CamposTeste& c) { c.parametros["a\nb"] = Json(1); },
      [](CamposTeste& c) { c.parametros["a=b"] = Json(1); },
      [](CamposTeste& c) { c.parametros["a"] = Json("x\ry"); },
  };
  for (size_t i = 0; i < casos.size(); ++i) {
    CamposTeste c = minimo();
    casos[i](c);
    // Built outside EXPECT_THROW on purpose: the constructor accepts these values and the refusal
    // belongs to gravar.
    TesteMT5 t(c);
    apoio::PastaTemporaria tmp;
    EXPECT_THROW(t.gravar(tmp.caminho(), tmp.caminho(), "r"), ErroValor) << i;
    // Nothing may be left behind, so both texts must be checked before the first file is written;
    // otherwise a bad parameter, which affects only the .set, would leave a lone .ini.
    EXPECT_TRUE(fs::is_empty(tmp.caminho())) << i;
  }
}

namespace {
std::string utf16le(std::string_view s) { return "\xFF\xFE" + utf8_para_utf16le(s); }
// Swaps the two bytes of each UTF-16 unit and puts the big-endian mark in front.
std::string utf16be(std::string_view s) {
  std::string le = utf8_para_utf16le(s);
  for (size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
  return "\xFE\xFF" + le;
}
}  // namespace

TEST(Importacao, Casos) {
  struct Caso {
    const char* nome;
    std::string ini;
    std::string set;  // empty: no .set
    std::string esperado_json;  // substring expected in the JSON form, or "!" + error text
  };
  // The section line is ten characters with its CR LF. A case below cuts it with substr(10) so
  // that Expert stands first, right behind the UTF-8 mark, which then hides the key.
  const std::string base = "[Tester]\r\nExpert=Robos\\Meu.ex5\r\nSymbol=EURUSD\r\nPeriod=H1\r\n"
                           "FromDate=2020.01.01\r\nToDate=2021.01.01\r\n";
  // A .set value is a range only with five parts and a fifth of Y or y, spaces ignored; parts two
  // to four give start, step and stop as reals, so 5||1|| 2 ||9|| y becomes [1.0, 2.0, 9.0]. With
  // N, or with four parts, the first part stays as fixed text. The name ends at the first equals
  // sign, and a repeated name keeps its first place but takes the last value.
  std::vector<Caso> casos = {
      {"expert sem extensao", utf16le("Expert=Robos\\Meu\r\nSymbol=E\r\nPeriod=H1\r\nFromDate=2020.01.01\r\nToDate=2021.01.01"),
       "", "\"robo\": \"Robos\\\\Meu.ex5\""},
      {"EX5 fica", utf16le(substituir(base, "Meu.ex5", "Meu.EX5")), "", "\"robo\": \"Robos\\\\Meu.EX5\""},
      {"padroes", utf16le(base), "",
       "\"modelo\": 4, \"deposito\": 10000.0, \"moeda\": \"USD\", \"alavancagem\": 100"},
      {"alavancagem 1:500", utf16le(base + "Leverage=1:500\r\n"), "", "\"alavancagem\": 500"},
      {"faixa com y minusculo", utf16le(base + "Optimization=1\r\n"), utf16le("p=5||1|| 2 ||9|| y \r\n"),
       "\"p\": {\"faixa\": [1.0, 2.0, 9.0]}"},
      {"quinta parte N", utf16le(base), utf16le("p=5||1||2||9||N\r\n"), "\"p\": \"5\""},
      {"so quatro partes", utf16le(base), utf16le("p=5||1||2||9\r\n"), "\"p\": \"5\""},
      {"dois iguais", utf16le(base), utf16le("nome=a=b\r\n"), "\"nome\": \"a=b\""},
      {"comentario e repeticao", utf16le(base), utf16le("; c=1\r\nx=1\r\ny=2\r\nx=3\r\n"),
       "\"parametros\": {\"x\": \"3\", \"y\": \"2\"}"},
      {"faixa sem otimizacao", utf16le(base), utf16le("p=5||1||2||9||Y\r\n"), "!ha parametros em faixa, mas otimizacao = 0"},
      {"UTF-16 big endian", utf16be(base), "", "\"simbolo\": \"EURUSD\""},
      {"UTF-16 sem marca", utf8_para_utf16le(base), "", "!Expert"},
      {"UTF-8 com marca e chave na primeira linha", "\xEF\xBB\xBF" + base.substr(10), "", "!Expert"},
      {"UTF-8 sem marca", base, "", "\"periodo\": \"H1\""},
      {"faixa que nao e numero", utf16le(base + "Optimization=1\r\n"), utf16le("p=5||a||2||9||Y\r\n"), "!faixa"},
      {"Model invalido", utf16le(base + "Model=x\r\n"), "", "!Model"},
      {"falta Symbol", utf16le("Expert=a\r\nPeriod=H1\r\nFromDate=2020.01.01\r\nToDate=2021.01.01\r\n"), "", "!Symbol"},
  };
  for (const auto& c : casos) {
    apoio::PastaTemporaria tmp;
    // No label is passed to de_ini, so the file name without its extension, EURUSD_H1, must become
    // the rotulo.
    fs::path ini = tmp / "EURUSD_H1.ini";
    apoio::escrever(ini, c.ini);
    std::optional<fs::path> set;
    if (!c.set.empty()) {
      set = tmp / "EURUSD_H1.set";
      apoio::escrever(*set, c.set);
    }
    if (c.esperado_json[0] == '!') {
      std::string msg;
      // Different kinds of error are expected, so the base exception is caught and only the text
      // compared. If nothing is thrown, msg stays empty and the search below fails the case.
      try {
        de_ini(ini, set);
      } catch (const std::exception& e) {
        msg = e.what();
      }
      EXPECT_NE(msg.find(c.esperado_json.substr(1)), std::string::npos) << c.nome << ": " << msg;
    } else {
      TesteMT5 t = de_ini(ini, set);
      EXPECT_NE(t.json().find(c.esperado_json), std::string::npos) << c.nome << ": " << t.json();
      EXPECT_EQ(t.rotulo, "EURUSD_H1") << c.nome;
    }
  }
}

TEST(Importacao, SetQueNaoSeConsegueLerEErro) {
  // A .set that cannot be read, or whose presence cannot even be told,
  // raises: it is never taken for absent, which would drop every input
  // silently.
  apoio::PastaTemporaria tmp;
  fs::path ini = tmp / "t.ini";
  apoio::escrever(ini, utf16le("[Tester]\r\nExpert=a.ex5\r\nSymbol=E\r\nPeriod=H1\r\nFromDate=2020.01.01\r\n"
                               "ToDate=2021.01.01\r\n"));
  {
    apoio::ArquivoIlegivel ilegivel(tmp / "laco.set");
    EXPECT_THROW(de_ini(ini, tmp / "laco.set"), ErroSO);
  }
  // A folder with the .set's name exists but cannot be read as a file, so it counts as an error
  // and not as absent.
  fs::create_directories(tmp / "pasta.set");
  EXPECT_THROW(de_ini(ini, tmp / "pasta.set"), ErroSO);
  // Absent, or a link to nothing, is no .set: no inputs, no message.
  EXPECT_TRUE(de_ini(ini, tmp / "nao_existe.set").parametros.empty());
  // Creating links can need a special right on Windows, so this part runs only where they can be
  // made.
  if (apoio::links_disponiveis()) {
    fs::create_symlink(tmp / "nada", tmp / "solto.set");
    EXPECT_TRUE(de_ini(ini, tmp / "solto.set").parametros.empty());
  }
}

TEST(Importacao, IdaEVoltaPelosArquivosGravados) {
  CamposTeste c = exemplo();
  TesteMT5 t(c);
  apoio::PastaTemporaria tmp;
  auto [ini, set] = t.gravar(tmp.caminho(), tmp.caminho(), "r");
  // The third argument is the label and takes the place of the file name.
  TesteMT5 v = de_ini(ini, set, "meu");
  EXPECT_EQ(v.robo, t.robo);
  EXPECT_EQ(v.rotulo, "meu");
  EXPECT_EQ(v.otimizacao, 1);
  // Imported fixed values are text, so the identity differs from the typed one.
  EXPECT_EQ(std::get<Json>(v.parametros["Lote"]), Json("0.1"));
  EXPECT_NE(v.id().substr(v.id().size() - 10), t.id().substr(t.id().size() - 10));
  // Ranges survive the trip as numbers, unlike fixed values: 10||10||5||50||Y gives back 10, 5 and
  // 50.
  EXPECT_TRUE(std::get<Faixa>(v.parametros["Periodo"]) == (Faixa{10.0, 5.0, 50.0}));
}

TEST(Importacao, ArquivosSetReaisDoTestador) {
  EXIGE_AMOSTRAS();
  apoio::PastaTemporaria tmp;
  fs::path ini = tmp / "x.ini";
  // Optimisation is switched on because the first sample contains ranges, which would be refused
  // with otimizacao = 0.
  apoio::escrever(ini, utf16le("[Tester]\r\nExpert=a\r\nSymbol=WIN\r\nPeriod=M5\r\nFromDate=2024.01.01\r\n"
                               "ToDate=2024.06.01\r\nOptimization=2\r\n"));
  TesteMT5 t = de_ini(ini, apoio::amostras() / "set_canais_ultra_autosave_pt.set");
  size_t faixas = 0;
  // Adds 1 for each parameter held as a range; the others are fixed text.
  for (const auto& [n, v] : t.parametros) faixas += std::holds_alternative<Faixa>(v);
  EXPECT_EQ(t.parametros.size(), 29u);
  EXPECT_EQ(faixas, 14u);
  TesteMT5 s = de_ini(ini, apoio::amostras() / "set_eurusd_01_m30_strings.set");
  // Values that are not numbers, such as a time or a line of dashes used as a heading, must be
  // kept as text, character for character.
  EXPECT_EQ(std::get<Json>(s.parametros["FridayCloseTime"]), Json("00:38"));
  EXPECT_EQ(std::get<Json>(s.parametros["smm"]), Json("----------- Money Management - Fixed size -----------"));
}

TEST(Teste, IdentidadeIgualAoCalculoAnterior) {
  // Random records, every kind of input value, labels of every sort: the id
  // written field by field is the one of the key-sorted mapping form.
  std::mt19937_64 g(31);
  // Gives 0 to n - 1; n must not be 0, because it is the divisor.
  auto ate = [&](size_t n) { return static_cast<size_t>(g() % n); };
  // The last two strings are not valid UTF-8, so some records cannot be encoded and the error path
  // is compared as well. The others bring in quotes, backslashes, control characters and text
  // outside ASCII.
  const std::vector<std::string> textos = {"", "a", "EURUSD", "r\u00f4bo", "a\"b", "c\\d", "tab\there", "nova\nlinha",
                                           "\x01", "\x7f", "\xf0\x9f\x98\x80", "ab cd", "_x_", "..", "-", "\xc3\xa9t\xc3\xa9", "\xff", "a\xc3"};
  auto texto = [&] { return textos[ate(textos.size())] + (ate(3) ? "" : textos[ate(textos.size())]); };
  // Covers the number kinds that are easy to write differently: full-range signed integers,
  // unsigned ones with the top bit set (2^63 or more), whole reals, 53-bit fractions scaled down
  // by up to 2^79, negative zero, NaN and very large values.
  auto numero = [&]() -> Json {
    switch (ate(9)) {
      case 0: return Json(static_cast<std::int64_t>(g()));
      case 1: return Json(static_cast<std::int64_t>(ate(1000)) - 500);
      case 2: return Json(static_cast<std::uint64_t>(g() | (1ull << 63)));
      case 3: return Json(static_cast<double>(ate(100000)));
      case 4: return Json(std::ldexp(static_cast<double>(g() >> 11), -static_cast<int>(ate(80))));
      case 5: return Json(-0.0);
      case 6: return Json(std::numeric_limits<double>::quiet_NaN());
      case 7: return Json(1e300 * static_cast<double>(ate(3)));
      default: return Json(0.1 * static_cast<double>(ate(30)));
    }
  };
  for (int caso = 0; caso < 2000; ++caso) {
    // Starts from values the constructor accepts, because the random periodo and dates set below
    // would be refused there.
    CamposTeste c;
    c.robo = "Experts\\R.ex5";
    c.periodo = "H1";
    c.inicio = "2020.01.01";
    c.fim = "2021.01.01";
    TesteMT5 t(c);
    // Fields change freely once the record exists.
    t.robo = ate(2) ? "Experts\\" + texto() + "\\R" + texto() + ".ex5" : texto();
    t.simbolo = texto();
    t.periodo = texto();
    t.inicio = texto();
    t.fim = texto();
    t.modelo = static_cast<std::int64_t>(g());
    t.deposito = numero().get<double>();
    t.moeda = texto();
    t.alavancagem = ate(2) ? 100 : static_cast<std::int64_t>(g());
    t.otimizacao = static_cast<std::int64_t>(ate(3));
    t.criterio = static_cast<std::int64_t>(ate(7));
    t.atraso_ms = static_cast<std::int64_t>(ate(2000));
    // About a third of the labels are empty, so the robot's name is used; the others may gain up
    // to 79 letters, enough to pass the 60-character cut.
    t.rotulo = ate(3) ? texto() + texto() + std::string(ate(80), 'x') : "";
    // Every twentieth record may have up to 39 parameters, the rest up to 5. Names can repeat, in
    // which case the later value replaces the earlier one.
    for (size_t k = ate(caso % 20 == 0 ? 40 : 6); k > 0; --k) {
      std::string nome = texto() + std::to_string(ate(50));
      switch (ate(8)) {
        case 0: t.parametros[nome] = Faixa{numero(), numero(), numero()}; break;
        case 1: t.parametros[nome] = Json(ate(2) == 0); break;
        case 2: t.parametros[nome] = Json(texto()); break;
        case 3: t.parametros[nome] = Json(nullptr); break;
        case 4: t.parametros[nome] = Json::array({1, "a", Json::object({{"z", 1}, {"a", 2.5}})}); break;
        default: t.parametros[nome] = numero(); break;
      }
    }
    std::string esperado, obtido;
    // A decoding error is turned into text on both sides, so the two calculations must agree on
    // which records they refuse and on the message too.
    try {
      esperado = antigo::id_teste(t);
    } catch (const ErroDecodificacao& e) {
      esperado = std::string("erro: ") + e.what();
    }
    try {
      obtido = t.id();
    } catch (const ErroDecodificacao& e) {
      obtido = std::string("erro: ") + e.what();
    }
    // ASSERT ends the test at the first difference, so one fault does not print hundreds of
    // records.
    ASSERT_EQ(obtido, esperado) << caso << ": " << t.json();
  }
}
