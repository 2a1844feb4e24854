/*
 * Checks that MQL5 source text becomes a JSON record of its inputs and that such records survive
 * in a registry file on disk. Raw bytes go through `decodificar` to UTF-8, and `ler` then finds
 * the header and the declarations and gives each input a group from its position and name.
 * `Registro` stores those records in one JSON object keyed by the robot's lower-cased path. The
 * reading tests need no files, while the registry tests work in temporary folders and build a new
 * `Registro` per call, so the results have to come back through the file.
 */
#include "quorvex/relatorios/parametros_mq5.hpp"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/captura_log.hpp"
#include "apoio/sistema_falso.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"

using namespace quorvex;
using namespace quorvex::parametros_mq5;
namespace fs = std::filesystem;

namespace {

std::string utf16le(std::string_view s) { return "\xFF\xFE" + utf8_para_utf16le(s); }
// Swaps the two bytes of each unit of the little-endian form, so "A" goes from 41 00 to 00 41. The
// mark is put in front after the swap, already in big-endian order.
std::string utf16be(std::string_view s) {
  std::string le = utf8_para_utf16le(s), be;
  // The braces build a two-character string from the swapped bytes. With parentheses the first
  // byte would be taken as a repeat count.
  for (size_t i = 0; i + 1 < le.size(); i += 2) be += std::string{le[i + 1], le[i]};
  return "\xFE\xFF" + be;
}
// ISO 8859-1 bytes of a text whose characters are all below U+0100.
std::string latin1(std::string_view s) {
  std::string out;
  // The cast keeps the low byte alone: U+00E9 becomes E9, but a character from U+0100 up would
  // silently turn into a different one.
  for (char32_t c : para_u32(s)) out.push_back(static_cast<char>(c));
  return out;
}

// Groups in declaration order, so that a test can compare the whole sequence at once.
std::vector<std::string> grupos(const Json& r) {
  std::vector<std::string> g;
  for (const auto& p : r["parametros"]) g.push_back(p["grupo"]);
  return g;
}

// Every `string` input gets a value of eight dashes and so counts as a separator; the other types
// get 1, whatever the type. A text input that is not a separator has to be written out by hand.
std::string declaracoes(const std::vector<std::pair<std::string, std::string>>& tipos_nomes) {
  std::string s;
  for (const auto& [tipo, nome] : tipos_nomes) s += "input " + tipo + " " + nome + " = " + (tipo == "string" ? "\"--------\"" : "1") + ";\r\n";
  return s;
}

}  // namespace

// A byte-order mark settles the encoding first, and damage after it becomes U+FFFD. Without a mark
// the bytes are UTF-8 if all of them are valid, otherwise ISO 8859-1. That is why the FF after a
// UTF-8 mark gives a replacement character, while the unmarked E9 gives the accented letter.
TEST(ParametrosDecodificar, Tabela) {
  struct Caso {
    std::string bytes, texto;
  };
  // Inputs holding a zero byte carry an explicit length, since a plain literal would end at that
  // byte. Literals are split after a hex escape where the next letter, such as A or B, would
  // otherwise be read as another hex digit.
  const std::vector<Caso> casos = {
      {"", ""},
      {"\xFF\xFE", ""},
      {std::string("\xFF\xFE" "A\0", 4), "A"},
      {std::string("\xFE\xFF\0A", 4), "A"},
      {"\xFF\xFE" "A", "\xEF\xBF\xBD"},                                     // odd last byte
      {std::string("\xFF\xFE\x00\xD8" "A\0", 6), "\xEF\xBF\xBD" "A"},       // unpaired surrogate
      {"\xEF\xBB\xBF" "caf\xC3\xA9", "caf\xC3\xA9"},                        // mark dropped
      {"\xEF\xBB\xBF" "A\xFF" "B", "A\xEF\xBF\xBD" "B"},                   // mark, then a bad byte
      {"caf\xC3\xA9", "caf\xC3\xA9"},                                       // valid UTF-8
      {"A\xE9" "B", "A\xC3\xA9" "B"},                                       // latin-1
      {"\xC3", "\xC3\x83"},                                                 // cut UTF-8 is latin-1
  };
  // The failing input is shown in hex because many of these bytes do not print.
  for (const auto& c : casos) EXPECT_EQ(decodificar(c.bytes), c.texto) << apoio::hex(c.bytes);
}

// One line of a source and what `ler` makes of it: the record, or nothing.
TEST(ParametrosLer, LinhasDeDeclaracao) {
  struct Caso {
    std::string linha;
    std::optional<std::vector<std::string>> esperado;  // nome, tipo, valor, comentario
  };
  using V = std::vector<std::string>;
  // A semicolon inside quotes belongs to the value, and after the closing one nothing but blanks
  // and a `//` comment may follow. Quotes are stripped when they enclose the value at both ends; a
  // lone quote character cannot be both ends at once, so it stays.
  const std::vector<Caso> casos = {
      {"input double ProfitTargetCoef1 = 3.3;        //ProfitTargetCoef1", V{"ProfitTargetCoef1", "double", "3.3", "ProfitTargetCoef1"}},
      {"sinput int Magic = 5;", V{"Magic", "int", "5", ""}},
      {"input const int X = 1;", V{"X", "int", "1", ""}},
      {"\tinput\tdouble\tLots\t=\t0.1\t;\t", V{"Lots", "double", "0.1", ""}},
      {"input ENUM_TIMEFRAMES TF = PERIOD_H1; // periodo  ", V{"TF", "ENUM_TIMEFRAMES", "PERIOD_H1", "periodo"}},
      {"input string S = \"a;b\"; // c", V{"S", "string", "a;b", "c"}},
      {"input string S = 'x y';", V{"S", "string", "x y", ""}},
      {"input string S = \"a\\\"b\";", V{"S", "string", "a\\\"b", ""}},  // escapes stay as written
      {"input string S = \"abc;", V{"S", "string", "\"abc", ""}},        // quoted at one end only
      {"input string S = \";", V{"S", "string", "\"", ""}},              // a single quote character
      {"input int X = ;", V{"X", "int", "", ""}},
      {"input int X = 1; //", V{"X", "int", "1", ""}},
      {"input double Pre\xC3\xA7o = 1.5; // pre\xC3\xA7o", V{"Pre\xC3\xA7o", "double", "1.5", "pre\xC3\xA7o"}},
      {"input\xC2\xA0int X = 1;", V{"X", "int", "1", ""}},  // a no-break space is a blank
      {"Input int X = 1;", std::nullopt},
      {"//input int X = 1;", std::nullopt},
      {"input int X = 1; /* c */", std::nullopt},
      {"input int X = 1", std::nullopt},
      {"input int X = 1; int y = 2;", std::nullopt},
      {"input group \"Titulo\"", std::nullopt},
      {"input int 9X = 1;", std::nullopt},
      {"extern int X = 1;", std::nullopt},
  };
  for (const auto& c : casos) {
    const Json r = ler(c.linha);
    const Json& ps = r["parametros"];
    // For a rejected line the list must be empty; there is no partial record and no error.
    if (!c.esperado) {
      EXPECT_TRUE(ps.empty()) << c.linha;
      continue;
    }
    ASSERT_EQ(ps.size(), 1u) << c.linha;
    const V& e = *c.esperado;
    // Comparing the serialized text also pins the order of the keys. The group is copied from the
    // result itself, so this check leaves it open; the sequence test covers it.
    EXPECT_EQ(escrever_json(ps[0]), escrever_json(Json{{"nome", e[0]}, {"tipo", e[1]}, {"valor", e[2]},
                                                       {"comentario", e[3]}, {"grupo", ps[0]["grupo"]}}))
        << c.linha;
  }
  // The exit test decides the group outside a generator's layout.
  EXPECT_EQ(ler("input double ProfitTargetCoef1 = 3.3;        //ProfitTargetCoef1")["parametros"][0]["grupo"], "saida");
  // An empty source still gives both keys, with null for the header and an empty list.
  EXPECT_EQ(escrever_json(ler("")), "{\"sqx\": null, \"parametros\": []}");
}

// The entry and exit groups are given just to the inputs between MagicNumber and the next
// separator. In the first case StopLoss stands before MagicNumber and is `geral` despite its name,
// ProfitTarget and Period inside the block become `saida` and `entrada`, and Lots after the
// separator `smm` is `geral` again. Without MagicNumber the name test applies to all inputs that
// are not texts, so Lots is then `entrada`.
TEST(ParametrosLer, SequenciaDeGrupos) {
  struct Caso {
    std::vector<std::pair<std::string, std::string>> entradas;
    std::vector<std::string> grupos;
  };
  const std::vector<Caso> casos = {
      // Before MagicNumber, MagicNumber, exit, entry, separator, after it.
      {{{"double", "StopLoss"}, {"int", "MagicNumber"}, {"double", "ProfitTarget"}, {"int", "Period"},
        {"string", "smm"}, {"double", "Lots"}},
       {"geral", "geral", "saida", "entrada", "geral", "geral"}},
      // MagicNumber last.
      {{{"double", "StopLoss"}, {"int", "Period"}, {"int", "MagicNumber"}}, {"geral", "geral", "geral"}},
      // No MagicNumber: every input but the texts.
      {{{"double", "Lots"}, {"int", "stoploss_pips"}, {"string", "Comentario"}}, {"entrada", "saida", "geral"}},
      // No separator after MagicNumber: the block runs to the end.
      {{{"int", "MagicNumber"}, {"int", "TrailingStart"}, {"bool", "UseX"}}, {"geral", "saida", "entrada"}},
      // A separator before MagicNumber does not end the block.
      {{{"string", "s1"}, {"int", "MagicNumber"}, {"int", "Period"}}, {"geral", "geral", "entrada"}},
  };
  for (const auto& c : casos) EXPECT_EQ(grupos(ler(declaracoes(c.entradas))), c.grupos) << declaracoes(c.entradas);

  // A text input whose value does not start with three dashes is no separator.
  EXPECT_EQ(grupos(ler("input int MagicNumber = 1;\ninput string s = \"--x\";\ninput int P = 2;\n")),
            (std::vector<std::string>{"geral", "geral", "entrada"}));
  // Every line boundary of the text splits lines, U+2028 and NEL included.
  EXPECT_EQ(ler("input int A = 1;\xE2\x80\xA8input int B = 2;\xC2\x85input int C = 3;\x0Binput int D = 4;")["parametros"].size(), 4u);
}

// 600 declarations give the first 500; the groups are those of the 500.
TEST(ParametrosLer, NoMaximo500) {
  std::string s;
  for (int i = 0; i < 600; ++i) {
    // Each turn adds exactly one declaration, so a position in the result equals `i`: 0 to 9 lie
    // before MagicNumber, 10 is MagicNumber itself, and the block starts at 11.
    if (i == 10) s += "input int MagicNumber = 7;\n";
    else if (i == 520) s += "input string sep = \"------\";\n";
    else s += "input int P" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  }
  const Json r = ler(s);
  // Must stop the test on failure, because the lines below index up to 499.
  ASSERT_EQ(r["parametros"].size(), MAX_PARAMETROS);
  EXPECT_EQ(r["parametros"][499]["nome"], "P499");
  const auto g = grupos(r);
  EXPECT_EQ(g[9], "geral");
  EXPECT_EQ(g[10], "geral");
  EXPECT_EQ(g[11], "entrada");
  EXPECT_EQ(g[499], "entrada");  // the separator lies beyond the 500
}

TEST(ParametrosLer, CadaCodificacaoDaOMesmo) {
  // The accented letter matters: in ISO 8859-1 it is a single E9 followed by a parenthesis, which
  // is not valid UTF-8, so that form has to take the fallback path.
  const std::string texto =
      "//+------------------------------------------------------------------+\r\n"
      "// Backtested on NAS100.r / H1, 2019.01.02 - 2026.01.02\r\n"
      "input double StopLoss = 2.5; // saida (\xC3\xA9)\r\n"
      "input int MagicNumber = 11;\r\n"
      "input double ProfitTargetCoef1 = 3.3;        //ProfitTargetCoef1\r\n"
      "input int PeriodoMedia = 14;\r\n"
      "input string sep = \"-------- Geral --------\";\r\n"
      "input double Lots = 0.1;\r\n";
  // The expected text comes from `ler` itself, so the loop over the encodings shows agreement
  // only. The header and the groups are therefore checked against fixed values as well.
  const std::string esperado = escrever_json(ler(texto));
  EXPECT_THAT(esperado, ::testing::HasSubstr("\"sqx\": {\"simbolo\": \"NAS100.r\", \"periodo\": \"H1\", "
                                             "\"inicio\": \"2019.01.02\", \"fim\": \"2026.01.02\"}"));
  EXPECT_EQ(grupos(ler(texto)), (std::vector<std::string>{"geral", "geral", "saida", "entrada", "geral", "geral"}));
  // The last form has bare carriage returns, which must split lines just as CR LF does.
  const std::vector<std::pair<std::string, std::string>> formas = {
      {"UTF-16LE com marca", utf16le(texto)},
      {"UTF-16BE com marca", utf16be(texto)},
      {"UTF-8 com marca", "\xEF\xBB\xBF" + texto},
      {"UTF-8 sem marca", texto},
      {"ISO 8859-1", latin1(texto)},
      {"UTF-8 sem LF", substituir(texto, "\r\n", "\r")},
  };
  for (const auto& [nome, bytes] : formas) EXPECT_EQ(escrever_json(ler(bytes)), esperado) << nome;

  // An ASCII source of a generator reads the same in every encoding too.
  const std::string ascii = "input int MagicNumber = 1;\ninput double SL = 1.5;\n";
  for (const auto& bytes : {utf16le(ascii), utf16be(ascii), "\xEF\xBB\xBF" + ascii})
    EXPECT_EQ(escrever_json(ler(bytes)), escrever_json(ler(ascii)));
  // A lone E9 byte is the letter e with an acute accent.
  EXPECT_EQ(ler("input string S = \"caf\xE9\";")["parametros"][0]["valor"], "caf\xC3\xA9");
}

TEST(ParametrosLer, CabecalhoSoNos5000PrimeirosCaracteres) {
  const std::string cab = "// Backtested on NAS100.r / H1, 2019.01.02 - 2026.01.02\n";
  EXPECT_FALSE(ler(cab)["sqx"].is_null());
  EXPECT_EQ(ler(cab)["sqx"]["fim"], "2026.01.02");
  // Counted in characters: 4900 two-byte letters still leave room for it.
  std::string acentos;
  // The letters take 9800 bytes but 4900 characters. With the line break and the 55 characters of
  // the header the text ends at 4956, inside the limit; a limit counted in bytes would miss the
  // header.
  for (int i = 0; i < 4900; ++i) acentos += "\xC3\xA9";
  EXPECT_FALSE(ler(acentos + "\n" + cab)["sqx"].is_null());
  // A header that does not end within the first 5000 characters is not seen.
  EXPECT_TRUE(ler(std::string(4960, ' ') + cab)["sqx"].is_null());
  // The slash between symbol and period is required. The line before leaves 40 characters for the
  // header, which cuts it off inside its first date.
  EXPECT_TRUE(ler("// Backtested on NAS100.r H1, 2019.01.02 - 2026.01.02")["sqx"].is_null());
  // The first header counts.
  EXPECT_EQ(ler(cab + "// Backtested on US30 / M5, 2020.01.01 - 2021.01.01\n")["sqx"]["simbolo"], "NAS100.r");
}

// Lines the pattern cannot decide quickly are passed over; nothing fails.
TEST(ParametrosLer, LinhasEnormesNaoTravam) {
  // The three hostile shapes are a quote that never closes, a line of nothing but semicolons, and
  // a value made of quote characters.
  const std::string longa = "input string S = \"" + std::string(2'000'000, 'a') + " ;; x\n";
  const std::string cheia(1'000'000, ';');
  const std::string ruim = "input int X = " + std::string(1'000'000, '\'') + ";\n";
  for (const auto& s : {longa, cheia, ruim}) {
    auto t0 = std::chrono::steady_clock::now();
    // Either outcome is accepted, skipped or read as one input; what counts is that the call
    // returns.
    EXPECT_LE(ler(s)["parametros"].size(), 1u);
    // The bound is loose so that a slow machine passes, while runaway backtracking over a million
    // characters would not.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 20.0);
  }
  // An undecidable line must not end the reading: the declaration after it is still found.
  const Json r = ler(longa + "input int Y = 2;\n");
  ASSERT_EQ(r["parametros"].size(), 1u);
  EXPECT_EQ(r["parametros"][0]["nome"], "Y");
  // A long but sound declaration is still read.
  const std::string valor(20'000, 'x');
  EXPECT_EQ(ler("input string S = \"" + valor + "\"; // ok")["parametros"][0]["valor"], valor);
}

// ---------------------------------------------------------------- registry

namespace {

// Builds by hand a record in the shape `ler` returns, which keeps the registry tests independent
// of the parser. An empty name gives an empty input list. `sqx` is set before `parametros` because
// the exact-text test depends on that order.
Json lido(const std::string& nome_param, bool com_sqx = true) {
  Json r = Json::object();
  r["sqx"] = com_sqx ? Json{{"simbolo", "NAS100.r"}, {"periodo", "H1"}, {"inicio", "2019.01.02"}, {"fim", "2026.01.02"}}
                     : Json(nullptr);
  Json ps = Json::array();
  if (!nome_param.empty())
    ps.push_back({{"nome", nome_param}, {"tipo", "double"}, {"valor", "3.3"}, {"comentario", "c\xC3\xA9"}, {"grupo", "saida"}});
  r["parametros"] = ps;
  return r;
}

// The clock at a fixed second, files real.
struct Relogio : plataforma::SistemaNativo {
  // A fixed time makes `lido_em` predictable; the quarter second does not show, as the expected
  // format stops at whole seconds.
  double t = 1.7e9 + 0.25;
  double agora() override { return t; }
};

}  // namespace

TEST(ParametrosRegistro, FormaExataNumaLinha) {
  apoio::PastaTemporaria tmp;
  // Declared before `inst`, so it is destroyed after it and the installed pointer stays valid
  // throughout.
  Relogio rel;
  apoio::Instalado inst(&rel);
  const fs::path arq = tmp / "dados" / "robos_parametros.json";  // the folder does not exist yet
  Registro(arq).guardar("Tarvelon\\Rob\xC3\xB4.ex5", "Rob\xC3\xB4.mq5", lido("SL"));
  Registro(arq).guardar("Tarvelon\\Outro.ex5", "Outro.mq5", lido("", false));
  const std::string quando = plataforma::formatar_hora_local(rel.t, "%Y-%m-%d %H:%M:%S");
  // The key is lower-cased while `robo` keeps its spelling, accented letters are written as they
  // are and not escaped, and the file has no line break at its end.
  EXPECT_EQ(apoio::ler(arq),
            "{\"tarvelon\\\\rob\xC3\xB4.ex5\": {\"robo\": \"Tarvelon\\\\Rob\xC3\xB4.ex5\", \"fonte\": \"Rob\xC3\xB4.mq5\", "
            "\"lido_em\": \"" + quando + "\", \"sqx\": {\"simbolo\": \"NAS100.r\", \"periodo\": \"H1\", \"inicio\": "
            "\"2019.01.02\", \"fim\": \"2026.01.02\"}, \"parametros\": [{\"nome\": \"SL\", \"tipo\": \"double\", "
            "\"valor\": \"3.3\", \"comentario\": \"c\xC3\xA9\", \"grupo\": \"saida\"}]}, "
            "\"tarvelon\\\\outro.ex5\": {\"robo\": \"Tarvelon\\\\Outro.ex5\", \"fonte\": \"Outro.mq5\", \"lido_em\": \"" +
                quando + "\", \"sqx\": null, \"parametros\": []}}");
}

TEST(ParametrosRegistro, SemCaixaELugarMantido) {
  apoio::PastaTemporaria tmp;
  const fs::path arq = tmp / "robos_parametros.json";
  Registro(arq).guardar("Tarvelon\\Robo.ex5", "Robo.mq5", lido("A"));
  Registro(arq).guardar("Tarvelon\\Segundo.ex5", "Segundo.mq5", lido("B"));
  // Same robot in other letter case: the entry is replaced whole, so the old header gives way to
  // null and input A to C, with no merging.
  Registro(arq).guardar("TARVELON\\robo.EX5", "robo_v2.mq5", lido("C", false));

  const Json t = Registro(arq).tudo();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.begin().key(), "tarvelon\\robo.ex5");  // the first place kept
  auto e = Registro(arq).de("tarvelon\\ROBO.ex5");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["robo"], "TARVELON\\robo.EX5");
  EXPECT_EQ((*e)["fonte"], "robo_v2.mq5");
  EXPECT_TRUE((*e)["sqx"].is_null());
  EXPECT_EQ((*e)["parametros"][0]["nome"], "C");
  EXPECT_FALSE(Registro(arq).de("Tarvelon\\Nenhum.ex5"));
  // Unicode lower case in the key.
  Registro(arq).guardar("\xC3\x81GUIA.ex5", "x.mq5", lido("D"));
  // The capital letter is C3 81 and the small one C3 A1, so lower-casing limited to ASCII would
  // give two different keys.
  EXPECT_TRUE(Registro(arq).de("\xC3\xA1guia.EX5"));
}

TEST(ParametrosRegistro, ArquivoQueNaoLeComoObjetoEVazio) {
  apoio::PastaTemporaria tmp;
  // Covers valid JSON of the wrong kind (an array, a string) as well as broken, undecodable and
  // empty content. Reading must answer with an empty object and not throw.
  for (const std::string conteudo : {"[1, 2]", "{quebrado", "\xFF\xFE{}", "", "\"texto\""}) {
    const fs::path arq = tmp / "r.json";
    apoio::escrever(arq, conteudo);
    EXPECT_EQ(Registro(arq).tudo(), Json::object()) << conteudo;
    EXPECT_FALSE(Registro(arq).de("x")) << conteudo;
  }
  EXPECT_EQ(Registro(tmp / "nao_existe.json").tudo(), Json::object());
  // A byte-order mark before the object is passed over.
  apoio::escrever(tmp / "bom.json", "\xEF\xBB\xBF{\"a\": {\"robo\": \"A\"}}");
  EXPECT_TRUE(Registro(tmp / "bom.json").de("A"));
}

// Storing over a registry that does not read keeps the old file aside, so
// no other robot's inputs are lost.
TEST(ParametrosRegistro, IlegivelFicaGuardadoAntesDeGravar) {
  // One case each for broken syntax, a wrong top-level type, and an invalid UTF-8 byte inside an
  // otherwise sound object.
  for (const std::string conteudo : {"{\"a\": {\"robo\": \"A\"}, quebrado", "[{\"robo\": \"A\"}]", "{\"a\": \"\xFF\"}"}) {
    // A new folder per case, since the count of files set aside below must be exactly one.
    apoio::PastaTemporaria tmp;
    const fs::path arq = tmp / "robos_parametros.json";
    apoio::escrever(arq, conteudo);
    // Has to exist before `guardar` runs, or the message would be missed.
    apoio::CapturaLog log;
    Registro(arq).guardar("B.ex5", "B.mq5", lido("X"));
    EXPECT_TRUE(log.tem("parametros_mq5: registro ilegivel guardado em " + arq.string() + ".ilegivel-")) << conteudo;
    const Json t = Registro(arq).tudo();
    ASSERT_EQ(t.size(), 1u) << conteudo;
    EXPECT_TRUE(t.contains("b.ex5"));
    std::vector<fs::path> ao_lado;
    for (const auto& e : fs::directory_iterator(tmp.caminho()))
      if (e.path() != arq) ao_lado.push_back(e.path());
    ASSERT_EQ(ao_lado.size(), 1u) << conteudo;
    EXPECT_THAT(ao_lado[0].filename().string(), ::testing::StartsWith("robos_parametros.json.ilegivel-"));
    // The copy set aside must match the old content byte for byte, bad bytes included, so that it
    // can still be repaired by hand.
    EXPECT_EQ(apoio::ler(ao_lado[0]), conteudo);
  }
}

// Storing reads the whole file, changes one entry and writes it back. The threads share no
// `Registro`, so the exclusion has to work across objects; without it one thread would overwrite
// another's entry and fewer than eight would remain. The folder does not exist at first, so its
// creation is contended too.
TEST(ParametrosRegistro, OitoThreadsOitoRobos) {
  apoio::PastaTemporaria tmp;
  const fs::path arq = tmp / "dados" / "robos_parametros.json";
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      // Each thread rewrites its own key five times in order, so the last value, P4, must be the
      // one that stays.
      for (int k = 0; k < 5; ++k)
        Registro(arq).guardar("Tarvelon\\Robo" + std::to_string(i) + ".ex5", "Robo.mq5", lido("P" + std::to_string(k)));
    });
  for (auto& t : ts) t.join();
  const std::string texto = apoio::ler(arq);
  EXPECT_EQ(texto.find('\n'), std::string::npos);
  // A half-written file would already fail to parse here.
  const Json t = ler_json(texto);
  ASSERT_EQ(t.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    const Json& e = t["tarvelon\\robo" + std::to_string(i) + ".ex5"];
    EXPECT_EQ(e["robo"], "Tarvelon\\Robo" + std::to_string(i) + ".ex5");
    EXPECT_EQ(e["parametros"][0]["nome"], "P4");
  }
  OpcoesJson op;
  op.so_ascii = false;
  // Writing the parsed object again with non-ASCII output must give the same text, so the file is
  // in exactly the form the serializer produces.
  EXPECT_EQ(escrever_json(t, op), texto);
  // Nothing but the registry is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(arq.parent_path()), fs::directory_iterator()), 1);
}
