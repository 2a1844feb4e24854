/*
 * Exercises the translation corrections end to end, from the single-text checks up to the saved
 * files, the CSV export and the report. Most tests build the same three inputs on disk: the page's
 * list of Portuguese keys, a factory list per language matched to the keys by position, and a
 * corrections file per language matched by Portuguese text. They then call the functions under
 * test and compare the resulting JSON or bytes exactly, so key order and spacing are part of what
 * is checked. The fixture gives each test its own folders and a fixed clock in UTC, which is why
 * dates can be written out literally. Where a test changes files step by step, later expectations
 * depend on the earlier steps.
 */
#include "quorvex/servicos/traducoes.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/plataforma.hpp"

using namespace quorvex;
using namespace quorvex::traducoes;
namespace fs = std::filesystem;

namespace {

using Codigos = std::vector<std::string>;

// 2025-03-04 09:30:00 UTC, with the process in UTC.
class Relogio : public plataforma::SistemaNativo {
 public:
  double agora() override { return 1741080600.0; }
};

// Leaves accented letters as they are instead of escaping them, so the expected strings below can
// be written readably. Comparing text rather than Json values also pins the order of the keys.
std::string utf8(const Json& j) {
  OpcoesJson op;
  op.so_ascii = false;
  return escrever_json(j, op);
}

// A page folder and a program folder of their own.
class Traducoes : public ::testing::Test {
 protected:
  // The zone is set before any date is formatted, since the expected minute 09:30 holds only in
  // UTC. The clock is handed over as a pointer to a member of the fixture.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    plataforma::usar_sistema(&relogio_);
  }
  // The clock has to be unhooked here, while relogio_ still exists; a pointer left behind would
  // dangle once the fixture is destroyed.
  void TearDown() override {
    plataforma::usar_sistema(nullptr);
    unsetenv("TZ");
    tzset();
  }
  fs::path raiz() const { return raiz_.caminho(); }
  fs::path web() const { return web_.caminho(); }
  void pagina(const std::string& nome, std::string_view json) const { apoio::escrever(web() / "idiomas" / nome, json); }
  // Writes the bytes as given, without going through salvar, so a test can plant files that salvar
  // would not produce: broken JSON, extra fields or texts that are no longer on the page.
  void correcoes(const std::string& idioma, std::string_view json) const {
    apoio::escrever(raiz() / "dados" / "traducoes" / (idioma + ".json"), json);
  }
  std::string arquivo_de(const std::string& idioma) const {
    return apoio::ler(raiz() / "dados" / "traducoes" / (idioma + ".json"));
  }
  // The refusal sentence of `f` ("" when it saves).
  template <class F>
  static std::string recusa(F f) {
    // Only ErroTraducao counts as a refusal. Any other exception leaves this function and fails
    // the test, so a disk or parsing error cannot pass for a refusal.
    try {
      f();
    } catch (const ErroTraducao& e) {
      return e.what();
    }
    return "";
  }

  Relogio relogio_;
  apoio::PastaTemporaria raiz_, web_;
};

}  // namespace

TEST(TraducoesIdioma, SoOsCodigosDaListaExatamente) {
  EXPECT_EQ(_validar_idioma("he"), "he");
  // "EN" and "en " show that the code is neither lowercased nor trimmed, and "pt" that the source
  // language is not itself a target.
  for (const char* ruim : {"pt", "EN", "en ", "", "xx"}) {
    try {
      _validar_idioma(ruim);
      // Reached only when the line above did not throw.
      ADD_FAILURE() << ruim;
    } catch (const ErroTraducao& e) {
      EXPECT_STREQ(e.what(), "idioma invalido");
    }
  }
  EXPECT_EQ(IDIOMAS.size(), 13u);
}

TEST(TraducoesTecnico, TextosQueFicamIguaisEmTodaLingua) {
  // The flag is true when the text counts as technical. A single word does, and blanks around it
  // do not change that ("  Ret/DD  "), while two ordinary words such as "Salvar tudo" do not.
  // Several true rows contain blanks and qualify by their start, by a line break or by what they
  // contain.
  const std::pair<const char*, bool> casos[] = {
      {"Salvar", true},
      {"  Ret/DD  ", true},
      {".mq5 e .ex5", true},
      {"#1 da fila", true},
      {"^inicio do texto", true},
      {"linha um\nlinha dois", true},
      {"C:\\Meus Robos\\pasta com espaco", true},
      {"Numero no formato brasileiro (1.234,5)", true},
      {"Como motivo_em_texto descreve", true},
      {"'ret_dd_ano' por ano", true},
      {"", true},
      {"Salvar tudo", false},
      {" em 3 dias", false},
      {"numero no formato brasileiro", false},  // the starts are case-sensitive
  };
  for (const auto& [pt, tecnico] : casos) EXPECT_EQ(_so_tecnico(pt), tecnico) << pt;
}

TEST(TraducoesConferir, CasosDaConferencia) {
  // The expected codes are compared as a list, so their order matters as well: the last rows of
  // the table fix espaco, numeros, termo, parenteses, portugues, and numeros before longo.
  struct Caso {
    const char* idioma;
    std::optional<std::string> pt, tr;
    Codigos esperado;
  };
  const std::string cancelar = "Cancelar";  // 8 characters: limit 1.6 * 8 + 10 = 22.8
  // An absent translation differs from an empty one: "Salvar" with no value gives sem_traducao,
  // while "%" with "" gives nothing. For the double count of Chinese, against the limit of 22.8
  // for "Cancelar", 11 characters count as 22 and pass, and 12 count as 24 and are reported as
  // longo.
  const Caso casos[] = {
      {"en", "Salvar", std::nullopt, {"sem_traducao"}},
      {"en", "%", "", {}},
      {"en", "12", "", {}},
      {"en", std::nullopt, std::nullopt, {}},
      {"en", " dias", "days", {"espaco"}},
      {"en", " dias", " days", {}},
      {"en", "dias", " days", {}},
      {"en", "dias ", "days", {"espaco"}},
      {"en", " ", "   ", {}},  // blanks only: not empty, checked
      {"en", " dias", "\u00A0days", {"espaco"}},  // a no-break space is no blank
      // Chinese and Japanese punctuation may stand for the blank.
      {"ja", "de ", "の、", {}},
      {"ja", " de", "「の", {}},
      {"zh", "de ", "的：", {}},
      {"en", "de ", "of、", {"espaco"}},
      // Hebrew pieces may end in a hyphen or in lamed, bet or mem.
      {"he", "em ", "בב", {}},
      {"he", "em ", "ב-", {}},
      {"he", "em ", "של", {}},
      {"he", "em ", "ממ", {}},
      {"he", "em ", "את", {"espaco"}},
      {"en", "em ", "ב", {"espaco"}},
      // Numbers: order free, 0 to 3 ignored, other scripts' digits differ.
      {"en", "Teste 5 de 30", "Test 30 of 5", {}},
      {"en", "Teste 5 de 30", "Test 5 of 3", {"numeros"}},
      {"en", "1 ou 2 vezes", "once or twice", {}},
      {"en", "2000", "2 000", {"numeros"}},
      {"en", "de 10 a 03", "from 10 to 03", {}},
      {"en", "5 e 5", "5", {"numeros"}},
      {"ar", "5 dias", "٥ أيام", {"numeros"}},
      // Terms, case-sensitive.
      {"en", "Ret/DD anual", "RET/DD yearly", {"termo"}},
      {"en", "Ret/DD anual", "Ret/DD yearly", {}},
      // Brackets: only the balance, never in Chinese or Japanese.
      {"en", "Lucro (US$)", "Profit US$", {}},
      {"en", "Lucro (US$)", "Profit (US$", {"parenteses"}},
      {"zh", "Lucro (US$)", "利润 (US$", {}},
      {"ja", "Lucro (US$)", "利益（US$", {}},
      // Portuguese left over.
      {"es", "Configuração", "Configuração", {"portugues"}},
      {"es", "Não", "Não", {}},
      {"es", "Configuração", "Configuração avançada", {"portugues"}},
      {"es", "Opções", "Opciones", {}},
      {"en", "nãoo", "nãoo", {}},  // not a whole word
      {"vi", "Não foi", "Tôi não biết", {}},
      {"vi", "Não foi possível", "Não foi possível", {"portugues"}},
      {"en", "Salvar para o robô", "Save para o robot", {"portugues"}},
      // Length, in characters; Chinese and Japanese count twice.
      {"en", cancelar, std::string(22, 'c'), {}},
      {"en", cancelar, std::string(23, 'c'), {"longo"}},
      {"zh", cancelar, "取消取消取消取消取消取", {}},
      {"zh", cancelar, "取消取消取消取消取消取消", {"longo"}},
      {"en", "Salvar.", std::string(200, 'c'), {}},  // 7 characters: never
      {"en", "abcdefghij", std::string(26, 'c'), {}},    // limit 26 exactly passes
      {"en", "abcdefghij", std::string(27, 'c'), {"longo"}},
      {"en", "Ação: áéíóú", "ééééééééééééééééééééééééééé", {}},  // 11 code points, not 17 bytes
      {"en", "Teste 5 de 30", "Test 7 of 30 and then a great deal more text", {"numeros", "longo"}},
      {"en", " Teste 5 (de) Ret/DD ", "Tést 6 (de Ret/D Não", {"espaco", "numeros", "termo", "parenteses", "portugues"}},
  };
  for (const Caso& c : casos)
    EXPECT_EQ(conferir(c.idioma, c.pt, c.tr), c.esperado)
        << c.idioma << " [" << c.pt.value_or("<nulo>") << "] -> [" << c.tr.value_or("<nulo>") << "]";
}

TEST_F(Traducoes, ListaFinalSemCorrecoesEhAFabricaComoEsta) {
  pagina("en.json", R"(["a", null])");
  EXPECT_EQ(utf8(lista_final(raiz(), "en", web())), R"(["a", null])");  // keys file missing: not read
  EXPECT_EQ(utf8(lista_final(raiz(), "es", web())), "[]");               // no factory file
  // In turn: valid JSON that is not an object, an object cut short, a byte order mark before a
  // good object, a bare string, and a byte that is not UTF-8. Each one is treated as if there were
  // no corrections, without an error and without needing the keys file.
  for (const char* ruim : {"[]", "{\"A\": ", "\xEF\xBB\xBF{\"A\": {\"texto\": \"x\"}}", "\"texto\"", "{\"A\": \"\xFF\"}"}) {
    correcoes("en", ruim);
    EXPECT_EQ(utf8(lista_final(raiz(), "en", web())), R"(["a", null])") << ruim;
  }
}

TEST_F(Traducoes, ListaFinalPoeCadaCorrecaoNoLugarDaChave) {
  pagina("chaves.json", R"(["A", "B", "C", "D"])");
  pagina("en.json", R"(["a", "b"])");
  // Only D changes the result. It is the fourth key and the factory list has two entries, so the
  // list grows to four and the gap at C is filled with null. A null text, an empty text, a text
  // that is not among the keys and an entry that is not an object all leave the factory value in
  // place.
  correcoes("en", R"({"D": {"texto": "d", "revisado": false, "quando": "x"},
                      "B": {"texto": null, "revisado": true},
                      "A": {"texto": ""},
                      "Z": {"texto": "sumiu da tela"},
                      "C": "nao e objeto"})");
  EXPECT_EQ(utf8(lista_final(raiz(), "en", web())), R"(["a", "b", null, "d"])");
  // No factory file at all: nulls but where corrected.
  correcoes("es", R"({"C": {"texto": "c"}})");
  EXPECT_EQ(utf8(lista_final(raiz(), "es", web())), R"([null, null, "c", null])");
  // A factory list longer than the keys keeps its extra entries.
  pagina("fr.json", R"(["a", "b", "c", "d", "e"])");
  correcoes("fr", R"({"A": {"texto": "À"}})");
  EXPECT_EQ(utf8(lista_final(raiz(), "fr", web())), R"(["À", "b", "c", "d", "e"])");
  // The corrections file is never changed by reading it.
  EXPECT_EQ(arquivo_de("fr"), R"({"A": {"texto": "À"}})");
}

TEST_F(Traducoes, MarcaDeOrdemDeBytesNasChavesOuNaFabricaEhErroDeLeitura) {
  // A byte order mark is forgiven in the corrections file, as shown above, but not in the two page
  // files, where it raises ErroJSON.
  pagina("chaves.json", "\xEF\xBB\xBF[\"A\"]");
  pagina("en.json", R"(["a"])");
  // A usable correction is needed here: without one, lista_final would not open the keys file and
  // would not meet the bad bytes.
  correcoes("en", R"({"A": {"texto": "x"}})");
  EXPECT_THROW(lista_final(raiz(), "en", web()), ErroJSON);
  EXPECT_THROW(linhas(raiz(), "en", web()), ErroJSON);
  pagina("chaves.json", R"(["A"])");
  // Spanish has no corrections, yet this throws, because the factory list is read in either case.
  pagina("es.json", "\xEF\xBB\xBF[\"a\"]");
  EXPECT_THROW(lista_final(raiz(), "es", web()), ErroJSON);
  // The English correction written earlier is still on disk, so both functions need the keys file
  // and its absence surfaces as ErroSO.
  fs::remove(web() / "idiomas" / "chaves.json");
  EXPECT_THROW(linhas(raiz(), "en", web()), ErroSO);
  EXPECT_THROW(lista_final(raiz(), "en", web()), ErroSO);
}

TEST_F(Traducoes, LinhasEscolhemOsTextosQuePedemTraducao) {
  pagina("chaves.json", R"(["Salvar", "Salvar tudo", "%", "12", "Abrir robo", ".mq5 e .ex5"])");
  // Five entries for six keys: the last key has no factory text at all. The technical "Salvar" has
  // an empty one, so neither of them becomes a row, and "%" and "12", equal in both languages, are
  // left out too.
  pagina("en.json", R"(["", "Save all", "%", "12", null])");
  const Json r = linhas(raiz(), "en", web());
  EXPECT_EQ(r["idioma"], "en");
  EXPECT_EQ(r["idiomas"].size(), 13u);
  // The field i is the position in the keys file, not in this list, so the two rows carry 1 and 4.
  EXPECT_EQ(utf8(r["linhas"]),
            R"([{"i": 1, "pt": "Salvar tudo", "tr": "Save all", "fabrica": "Save all", "corrigido": false, "revisado": false, "quando": null, "problemas": []}, )"
            R"({"i": 4, "pt": "Abrir robo", "tr": null, "fabrica": null, "corrigido": false, "revisado": false, "quando": null, "problemas": ["sem_traducao"]}])");
  // The totals count the rows shown, 2, and not the 6 keys. An untranslated row counts both as
  // sem_traducao and as having a problem.
  EXPECT_EQ(utf8(r["resumo"]), R"({"total": 2, "revisados": 0, "corrigidos": 0, "com_problema": 1, "sem_traducao": 1})");
  // A technical text with a factory translation is a row like any other.
  pagina("en.json", R"(["Save", "Save all", "%", "12", "Open robot", ".mq5 and .ex5"])");
  std::vector<std::string> pts;
  const Json todas = linhas(raiz(), "en", web());
  for (const Json& l : todas["linhas"]) pts.push_back(l["pt"]);
  EXPECT_EQ(pts, (std::vector<std::string>{"Salvar", "Salvar tudo", "Abrir robo", ".mq5 e .ex5"}));
  for (const char* ruim : {"", "pt"})
    EXPECT_EQ(recusa([&] { linhas(raiz(), ruim, web()); }), "idioma invalido");
}

TEST_F(Traducoes, SalvarRecusaSemEscreverNada) {
  pagina("chaves.json", R"([" dias", "Teste 5 de 30", "Salvar tudo"])");
  pagina("en.json", R"([" days", "Test 5 of 30", "Save all"])");
  // Both values are Json because the function accepts whatever a request carries, including
  // numbers and arrays, and has to refuse the wrong kinds with a sentence.
  struct Caso {
    Json pt, texto;
    std::string frase;
  };
  const std::string espaco = "o espaco do comeco/fim tem que ficar como no portugues (o texto se junta com um numero)";
  // The Portuguese text must match a key exactly, with no trimming and no change of case. The
  // length limit counts characters, so 2001 letters "é" are refused for their number and not for
  // their 4002 bytes. A lost edge blank is refused outright, whereas a wrong number is saved and
  // merely reported, as the next test shows.
  const Caso casos[] = {
      {"Salvar tudo ", "Save it all", "texto em portugues nao encontrado"},
      {"salvar tudo", "Save it all", "texto em portugues nao encontrado"},
      {3, "Save it all", "texto em portugues nao encontrado"},
      {"Salvar tudo", std::string(2001, 'x'), "traducao invalida"},
      {"Salvar tudo", [] { std::string s; for (int i = 0; i < 2001; ++i) s += "é"; return s; }(), "traducao invalida"},
      {"Salvar tudo", 12, "traducao invalida"},
      {"Salvar tudo", Json::array(), "traducao invalida"},
      {" dias", "days", espaco},
  };
  for (const Caso& c : casos)
    EXPECT_EQ(recusa([&] { salvar(raiz(), "en", c.pt, c.texto, true, web()); }), c.frase) << utf8(c.pt) << " " << c.texto.dump().substr(0, 30);
  EXPECT_EQ(recusa([&] { salvar(raiz(), "pt", "Salvar tudo", "x", true, web()); }), "idioma invalido");
  // Not even the folder may have been created, so the checks have to run before any write. This
  // line must stay ahead of the accepted save below, which does create it.
  EXPECT_FALSE(fs::exists(raiz() / "dados"));
  // 2000 characters (2001 bytes with an accent) are accepted.
  EXPECT_EQ(recusa([&] { salvar(raiz(), "en", "Salvar tudo", "é" + std::string(1999, 'x'), false, web()); }), "");
}

// The answer describes the state after the save: tr is the text now in force, from the correction
// or else from the factory, and problemas is computed for that text.
TEST_F(Traducoes, SalvarDevolveOQueValeAgora) {
  pagina("chaves.json", R"([" dias", "Teste 5 de 30", "Salvar tudo", "Abrir"])");
  pagina("en.json", R"([" days", "Test 5 of 30", "Save all"])");
  EXPECT_EQ(utf8(salvar(raiz(), "en", " dias", " days!", false, web())),
            R"({"pt": " dias", "tr": " days!", "corrigido": true, "revisado": false, "problemas": []})");
  // The missing 30 does not stop the save; it comes back as a problem for the translator to see.
  EXPECT_EQ(utf8(salvar(raiz(), "en", "Teste 5 de 30", "Test 5", false, web())),
            R"({"pt": "Teste 5 de 30", "tr": "Test 5", "corrigido": true, "revisado": false, "problemas": ["numeros"]})");
  // Blank, or the factory text again: the factory text is kept.
  for (const char* t : {"   ", "Save all"})
    EXPECT_EQ(utf8(salvar(raiz(), "en", "Salvar tudo", t, false, web())),
              R"({"pt": "Salvar tudo", "tr": "Save all", "corrigido": false, "revisado": false, "problemas": []})");
  // Only reviewed: texto null, the current minute, the merged list unchanged.
  const Json antes = lista_final(raiz(), "en", web());
  // A null text with the reviewed flag stores an entry that marks the factory text as approved. It
  // is reviewed but not corrected, and lista_final must skip it.
  EXPECT_EQ(utf8(salvar(raiz(), "en", "Salvar tudo", nullptr, true, web())),
            R"({"pt": "Salvar tudo", "tr": "Save all", "corrigido": false, "revisado": true, "problemas": []})");
  // The stored entry has its fields in alphabetical order, unlike the answers of salvar, which
  // keep a fixed order of their own.
  EXPECT_EQ(utf8(revisoes(raiz(), "en")["Salvar tudo"]), R"({"quando": "2025-03-04 09:30", "revisado": true, "texto": null})");
  EXPECT_EQ(lista_final(raiz(), "en", web()), antes);
  // Index 2 works because the first three keys are all rows here, so row number and key position
  // agree.
  const Json l = linhas(raiz(), "en", web())["linhas"][2];
  EXPECT_EQ(utf8(l), R"({"i": 2, "pt": "Salvar tudo", "tr": "Save all", "fabrica": "Save all", "corrigido": false, "revisado": true, "quando": "2025-03-04 09:30", "problemas": []})");
  // A key beyond the factory list.
  EXPECT_EQ(utf8(salvar(raiz(), "en", "Abrir", "Open", false, web())),
            R"({"pt": "Abrir", "tr": "Open", "corrigido": true, "revisado": false, "problemas": []})");
}

TEST_F(Traducoes, ArquivoDeCorrecoesDepoisDeDuasGravacoesByteAByte) {
  pagina("chaves.json", R"(["Salvar tudo", "Ação rápida", "Abrir robo"])");
  pagina("es.json", R"(["Guardar todo", "Acción rápida", "Abrir robot"])");
  // Saved first but expected last in the file: entries are sorted by their Portuguese text, and
  // "Ação" comes before "Salvar".
  salvar(raiz(), "es", "Salvar tudo", "Guardar todo ya", true, web());
  salvar(raiz(), "es", "Ação rápida", "Acción veloz", false, web());
  // Pins the whole layout: one blank of indent per level, accents written as they are, sorted
  // fields and no line break at the end.
  EXPECT_EQ(arquivo_de("es"),
            "{\n"
            " \"Ação rápida\": {\n"
            "  \"quando\": \"2025-03-04 09:30\",\n"
            "  \"revisado\": false,\n"
            "  \"texto\": \"Acción veloz\"\n"
            " },\n"
            " \"Salvar tudo\": {\n"
            "  \"quando\": \"2025-03-04 09:30\",\n"
            "  \"revisado\": true,\n"
            "  \"texto\": \"Guardar todo ya\"\n"
            " }\n"
            "}");
  // Written through a temporary sibling that does not stay behind.
  std::vector<std::string> nomes;
  for (const auto& e : fs::directory_iterator(raiz() / "dados" / "traducoes")) nomes.push_back(e.path().filename().string());
  EXPECT_EQ(nomes, std::vector<std::string>{"es.json"});
}

TEST_F(Traducoes, ChavesAMaisDeUmaEntradaExistenteFicam) {
  pagina("chaves.json", R"(["Salvar tudo"])");
  pagina("en.json", R"(["Save all"])");
  // The entry carries a field the program does not write, and the second text is not among the
  // keys. Saving the first must replace its text, keep its note and leave the other entry alone.
  correcoes("en", R"({"Salvar tudo": {"nota": "do tradutor", "texto": "x"}, "Texto antigo": {"texto": "old"}})");
  salvar(raiz(), "en", "Salvar tudo", "Save everything", false, web());
  EXPECT_EQ(utf8(revisoes(raiz(), "en")),
            R"({"Salvar tudo": {"nota": "do tradutor", "quando": "2025-03-04 09:30", "revisado": false, "texto": "Save everything"}, "Texto antigo": {"texto": "old"}})");
}

TEST_F(Traducoes, DesfazerRemoveSoOQueExiste) {
  pagina("chaves.json", R"(["Salvar tudo"])");
  pagina("en.json", R"(["Save all"])");
  // Undoing takes no page folder, so it does not look the text up among the keys; it depends only
  // on the corrections file. With no such file it answers false and creates nothing.
  EXPECT_EQ(utf8(desfazer(raiz(), "en", "Salvar tudo")), R"({"desfeito": false})");
  EXPECT_FALSE(fs::exists(raiz() / "dados"));
  salvar(raiz(), "en", "Salvar tudo", "Save everything", true, web());
  EXPECT_EQ(utf8(desfazer(raiz(), "en", "Salvar tudo")), R"({"desfeito": true})");
  // Removing the last entry leaves an empty object behind and does not delete the file.
  EXPECT_EQ(arquivo_de("en"), "{}");
  // With the correction gone, the factory text is in force again.
  EXPECT_EQ(linhas(raiz(), "en", web())["linhas"][0]["tr"], "Save all");
  // A text that left the page can still be removed.
  correcoes("en", R"({"Sumiu": {"texto": "gone"}})");
  EXPECT_EQ(utf8(desfazer(raiz(), "en", "Sumiu")), R"({"desfeito": true})");
  EXPECT_EQ(recusa([&] { desfazer(raiz(), "xx", "Sumiu"); }), "idioma invalido");
}

TEST_F(Traducoes, CorrecoesIlegiveisSaoGuardadasAntesDeSalvar) {
  pagina("chaves.json", R"(["Salvar tudo", "Abrir robo"])");
  pagina("en.json", R"(["Save all", "Open robot"])");
  // The closing brace of the outer object is missing, so the file does not parse although its one
  // entry can still be read by eye.
  const std::string estragado = "{\"Abrir robo\": {\"texto\": \"Open the robot\"}";  // cut short
  correcoes("en", estragado);
  // Reading and undoing leave it alone.
  EXPECT_EQ(utf8(desfazer(raiz(), "en", "Abrir robo")), R"({"desfeito": false})");
  // Undoing must not rewrite the file, since that would replace the translator's text with an
  // empty object.
  EXPECT_EQ(arquivo_de("en"), estragado);
  // The first save moves the unreadable file aside before writing a new one, so the old text can
  // still be recovered by hand.
  salvar(raiz(), "en", "Salvar tudo", "Save it all", false, web());
  std::vector<std::string> nomes;
  for (const auto& e : fs::directory_iterator(raiz() / "dados" / "traducoes")) nomes.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are compared
  // by position.
  std::sort(nomes.begin(), nomes.end());
  // Asserted rather than expected, because the lines below index into the list.
  ASSERT_EQ(nomes.size(), 2u);
  EXPECT_EQ(nomes[0], "en.json");
  // The suffix is the date and time of the fixed clock, 2025-03-04 09:30:00.
  EXPECT_EQ(nomes[1], "en.json.ilegivel-20250304-093000");
  EXPECT_EQ(apoio::ler(raiz() / "dados" / "traducoes" / nomes[1]), estragado);
  // The new file starts from nothing: "Abrir robo" is not rescued from the broken one.
  EXPECT_EQ(utf8(revisoes(raiz(), "en")), R"({"Salvar tudo": {"quando": "2025-03-04 09:30", "revisado": false, "texto": "Save it all"}})");
}

// Each save reads the whole file, adds one entry and writes it back. Two saves that overlapped
// without a lock would both start from the same content, and the later write would drop the
// other's entry, so fewer than 16 would remain.
TEST_F(Traducoes, GravacoesAoMesmoTempoNaoSePerdem) {
  Json ks = Json::array(), fab = Json::array();
  for (int i = 0; i < 16; ++i) {
    // Each key has its own number and the translation repeats it, so the saves touch 16 different
    // entries. None may be refused, because an exception that leaves a thread ends the whole test
    // program.
    ks.push_back("Texto numero " + std::to_string(i));
    fab.push_back("Text number " + std::to_string(i));
  }
  pagina("chaves.json", escrever_json(ks));
  pagina("de.json", escrever_json(fab));
  std::vector<std::thread> fios;
  for (int i = 0; i < 16; ++i)
    fios.emplace_back([&, i] { salvar(raiz(), "de", ks[i], "Text Nummer " + std::to_string(i), true, web()); });
  // Everything is joined before the file is read, so the counts see the final state.
  for (auto& f : fios) f.join();
  EXPECT_EQ(revisoes(raiz(), "de").size(), 16u);
  EXPECT_EQ(linhas(raiz(), "de", web())["resumo"]["corrigidos"], 16);
}

TEST_F(Traducoes, ExportacaoCsvByteAByte) {
  pagina("chaves.json", R"(["Salvar tudo", "Teste 5 de 30", "Lucro; perda", "Diga \"sim\"", "Abrir robo"])");
  // Four texts for five keys, which leaves the last row of the export without a translation. The
  // second has 7 where the Portuguese has 5, and its 41 characters exceed the limit for 13, 1.6 *
  // 13 + 10 = 30.8.
  pagina("es.json", R"(["Guardar todo", "Prueba 7 de 30 con muchísimo texto de más", "Ganancia; pérdida", "Di \"sí\""])");
  salvar(raiz(), "es", "Salvar tudo", nullptr, true, web());
  const std::string csv = exportar_csv(raiz(), "es", web());
  // Fields are quoted only when they hold a semicolon or a quote, with inner quotes doubled.
  // Problems share one column, separated by a blank, and a row not reviewed has an empty field
  // rather than a word for no.
  EXPECT_EQ(csv,
            "\xEF\xBB\xBF"
            "n;portugues;es;revisado;problemas\r\n"
            "0;Salvar tudo;Guardar todo;sim;\r\n"
            "1;Teste 5 de 30;Prueba 7 de 30 con muchísimo texto de más;;numeros longo\r\n"
            "2;\"Lucro; perda\";\"Ganancia; pérdida\";;\r\n"
            "3;\"Diga \"\"sim\"\"\";\"Di \"\"sí\"\"\";;\r\n"
            "4;Abrir robo;;;sem_traducao\r\n");
  EXPECT_EQ(recusa([&] { exportar_csv(raiz(), "pt", web()); }), "idioma invalido");
}

TEST_F(Traducoes, RelatorioDeTodasAsLinguas) {
  pagina("chaves.json", R"(["Salvar tudo", "Teste 5 de 30", "Abrir robo"])");
  pagina("en.json", R"(["Save all", "Test 7 of 30 and then a great deal more text", null])");
  pagina("es.json", R"(["Guardar todo", "Prueba 5 de 30", "Abrir robot"])");
  salvar(raiz(), "es", "Salvar tudo", "Guardar todo ya", true, web());
  const Json r = relatorio(raiz(), web());
  std::vector<std::string> codigos;
  // The languages have to come out in this fixed order, not alphabetically, so the report needs an
  // object that keeps insertion order.
  for (const auto& [k, v] : r.items()) codigos.push_back(k);
  EXPECT_EQ(codigos, (std::vector<std::string>{"en", "es", "fr", "he", "ru", "de", "it", "tr", "id", "vi", "zh", "ja", "ar"}));
  // com_problema counts texts and tipos counts problems. The second text has two, numeros and
  // longo, and the third has one, so 2 texts give 3 entries in tipos.
  EXPECT_EQ(utf8(r["en"]),
            R"({"total": 3, "revisados": 0, "corrigidos": 0, "com_problema": 2, "sem_traducao": 1, "tipos": {"numeros": 1, "longo": 1, "sem_traducao": 1}})");
  // The one saved text is both corrected and reviewed, so it is counted under each; tipos stays an
  // empty object when nothing is wrong.
  EXPECT_EQ(utf8(r["es"]),
            R"({"total": 3, "revisados": 1, "corrigidos": 1, "com_problema": 0, "sem_traducao": 0, "tipos": {}})");
  // No factory file and no corrections: everything untranslated.
  EXPECT_EQ(utf8(r["ja"]),
            R"({"total": 3, "revisados": 0, "corrigidos": 0, "com_problema": 3, "sem_traducao": 3, "tipos": {"sem_traducao": 3}})");
}
