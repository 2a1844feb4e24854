#include "quorvex/servicos/robos.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/sistema_falso.hpp"
#include "quorvex/execucao/executor.hpp"
#include "quorvex/execucao/memoria.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/testes/fila.hpp"

using namespace quorvex;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// JSON text of a value: shows its kind (7 and 7.0 differ).
std::string forma(const Json& v) { return escrever_json(v); }

// The message of the ErroRobo that `f` raises; "" when it raises none.
std::string recusa(const std::function<void()>& f) {
  // Only ErroRobo is turned into text. An exception of an unrelated type, such as a decoding
  // error, leaves this helper and fails the test, so comparing the message also pins down the kind
  // of failure.
  try {
    f();
  } catch (const ErroRobo& e) {
    return e.what();
  }
  return "";
}

// The conversion itself writes no byte order mark, so the FF FE is put in front here. A test that
// needs the units alone, such as the big-endian case further down, calls utf8_para_utf16le
// directly.
std::string utf16le(std::string_view s) { return "\xFF\xFE" + utf8_para_utf16le(s); }

// Test terminal folders T1..Tn under one temporary folder, each with its
// "MQL5\Experts" (unless told otherwise).
struct Terminais {
  apoio::PastaTemporaria tmp;
  robos::Terminais ts;
  // Folder names count from 1 and positions from 0, so ts[0] is T1 and ts[1] is T2. Results such
  // as Robo::terminais hold positions, while messages name the folder. With com_experts false only
  // the terminal's own folder is made, which gives a terminal without MQL5.
  explicit Terminais(int n, bool com_experts = true) {
    for (int i = 1; i <= n; ++i) {
      ts.push_back(tmp / ("T" + std::to_string(i)));
      fs::create_directories(com_experts ? ts.back() / "MQL5" / "Experts" : ts.back());
    }
  }
  fs::path experts(int i) const { return ts[i] / "MQL5" / "Experts"; }
  // Robots are named with backslashes as robos reports them. They become "/" here so that the same
  // string also makes subfolders on POSIX, where a backslash is an ordinary character in a name.
  // The default content is three bytes long, which is the "tamanho": 3 expected in the listing
  // test.
  void robo(int i, const std::string& rel, std::string_view bytes = "ex5") const {
    apoio::escrever(experts(i) / substituir(rel, "\\", "/"), bytes);
  }
  // The bin is a sibling of Experts and not a folder inside it, so what was moved there lies
  // outside the tree in which the tests install robots.
  fs::path lixeira(int i) const { return ts[i] / "MQL5" / "Tarvelon_lixeira"; }
};

// Order is kept, so comparing the result with a list checks the sorting as well as the content.
std::vector<std::string> rels(const std::vector<robos::Robo>& l) {
  std::vector<std::string> v;
  for (const auto& r : l) v.push_back(r.rel);
  return v;
}

// The wall clock at a chosen second and, when asked, a move that fails for
// destinations holding a chosen text (written with "/", whatever the
// platform's separator); everything else is the real system.
struct Relogio : plataforma::SistemaNativo {
  // It stands still until a test adds to it. Two removals made one after the other therefore get
  // the same batch name, and adding 1 opens a new batch.
  double t = 1741943700.0;  // a fixed second
  std::string falhar_em;
  double agora() override { return t; }
  void mover(const fs::path& de, const fs::path& para) override {
    // The test for an empty text is needed because find("") matches at position 0, which would
    // make each move fail. Only the destination is examined, so a failure can be aimed at one
    // terminal with a text such as "/T2/".
    if (!falhar_em.empty() &&
        substituir(plataforma::texto_utf8(para), "\\", "/").find(falhar_em) != std::string::npos)
      throw ErroSO("nao foi possivel mover " + plataforma::texto_utf8(de), EACCES);
    plataforma::SistemaNativo::mover(de, para);
  }
};

}  // namespace

// The typing of one value read from a .set file or a tester report.
TEST(RobosTipado, Tabela) {
  const double INF = std::numeric_limits<double>::infinity();
  struct Caso {
    const char* texto;
    Json esperado;
  };
  // Outer blanks go, letter case does not matter for true and false, and a plus sign and leading
  // zeros are dropped: "007" is 7. What is not wholly a plain decimal number stays text, such as a
  // decimal comma, an underscore, a hex prefix or an exponent without digits. Integers outside 64
  // bits stay text too, but cleaned: "+000123456789012345678901" gives "123456789012345678901".
  const std::vector<Caso> casos = {
      {"true", true},
      {" TRUE ", true},
      {"False", false},
      {"14", 14},
      {"007", 7},
      {"+5", 5},
      {"-3", -3},
      {"-0", 0},
      {"1.5", 1.5},
      {"5.", 5.0},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"-2.5E-2", -0.025},
      {"1e999", INF},  // the decimal reading of an overflowing exponent
      {"1,5", "1,5"},
      {"inf", "inf"},
      {"nan", "nan"},
      {"-Infinity", "-Infinity"},
      {"1_000", "1_000"},
      {"1.2.3", "1.2.3"},
      {"e5", "e5"},
      {"1e", "1e"},
      {"+", "+"},
      {".", "."},
      {"", ""},
      {"   ", ""},
      {" abc ", "abc"},
      {"1 2", "1 2"},
      {"0x10", "0x10"},
      {"\xD9\xA1\xD9\xA2", "\xD9\xA1\xD9\xA2"},  // Arabic-Indic digits are not read
      // 64-bit edges; beyond them the canonical digit text.
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"+000123456789012345678901", "123456789012345678901"},
      {"-000000000000000000000000", 0},
  };
  // The comparison is made on the written JSON because == on Json values treats 5 and 5.0 as
  // equal. As text, "5." must come out as a real number and "+5" as an integer.
  for (const Caso& c : casos) EXPECT_EQ(forma(robos::_tipado(c.texto)), forma(c.esperado)) << "'" << c.texto << "'";
}

// ===========================================================================
// Robot paths and listing

TEST(RobosCaminhoSeguro, Tabela) {
  struct Caso {
    std::string nome, ext;
    std::optional<std::string> esperado;  // none: refused
  };
  const std::string p100 = "a" + std::string(95, 'b') + ".ex5";  // 100 characters
  // Either slash separates, runs of slashes count as one and those at the ends are dropped. Up to
  // three folders may precede the file: a\b\c\x.ex5 passes and a\b\c\d\x.ex5 does not. The limit
  // on length lies between the 100 characters of p100 and the 101 of "c" + p100. A name may begin
  // with an underscore but not with a blank, a dot or a hyphen. The extension is compared without
  // letter case and returned as it was spelled.
  const std::vector<Caso> casos = {
      {"SQX_NASDAQ//Robo.EX5", ".ex5", "SQX_NASDAQ\\Robo.EX5"},
      {"/a\\\\b//x.ex5/", ".ex5", "a\\b\\x.ex5"},
      {"a\\b\\c\\x.ex5", ".ex5", "a\\b\\c\\x.ex5"},
      {"a\\b\\c\\d\\x.ex5", ".ex5", std::nullopt},
      {p100, ".ex5", p100},
      {"c" + p100, ".ex5", std::nullopt},
      {"Meu Robo (v1.2)+final-x.ex5", ".ex5", "Meu Robo (v1.2)+final-x.ex5"},
      {"_x.ex5", ".ex5", "_x.ex5"},
      {" x.ex5", ".ex5", std::nullopt},
      {".x.ex5", ".ex5", std::nullopt},
      {"-x.ex5", ".ex5", std::nullopt},
      {"a\\..\\x.ex5", ".ex5", std::nullopt},
      {"..\\x.ex5", ".ex5", std::nullopt},
      {"C:\\x.ex5", ".ex5", std::nullopt},
      {"x.mq5", ".ex5", std::nullopt},
      {"X.Ex5", ".ex5", "X.Ex5"},
      {"x.mq5", ".mq5", "x.mq5"},
      {"x.ex5", ".mq5", std::nullopt},
      {"", ".ex5", std::nullopt},
      {"\\//", ".ex5", std::nullopt},
      {"Rob\xC3\xB4.ex5", ".ex5", std::nullopt},
      {"\xFF\xFE.ex5", ".ex5", std::nullopt},
      {"x.ex5\n", ".ex5", std::nullopt},
      {"a\tb.ex5", ".ex5", std::nullopt},
      {"x.ex5.tmp", ".ex5", std::nullopt},
  };
  for (const auto& c : casos) {
    if (c.esperado) {
      EXPECT_EQ(robos::caminho_seguro(c.nome, c.ext), *c.esperado) << c.nome;
    } else {
      // The message repeats the name exactly as received, before slashes are unified, so the user
      // recognises what was typed.
      EXPECT_EQ(recusa([&] { robos::caminho_seguro(c.nome, c.ext); }), "nome de robo invalido: " + c.nome) << c.nome;
    }
  }
}

// Valid names are normalised and repeats are dropped without regard to letter case, keeping the
// first spelling and the order: "B.ex5" stays and the later "b.EX5" goes. The folder is part of
// the identity, so "a.ex5" and "a\a.ex5" are two robots. Invalid names are returned untouched,
// repeats included.
TEST(RobosSepararValidos, Tabela) {
  using V = std::vector<std::string>;
  struct Caso {
    V nomes, validos, invalidos;
  };
  const std::vector<Caso> casos = {
      {{"a/x.ex5", "A/X.ex5", "bad", "bad"}, {"a\\x.ex5"}, {"bad", "bad"}},
      {{"B.ex5", "a.ex5", "b.EX5", "..\\c.ex5", "a//a.ex5"}, {"B.ex5", "a.ex5", "a\\a.ex5"}, {"..\\c.ex5"}},
      {{}, {}, {}},
      {{"", "x.mq5"}, {}, {"", "x.mq5"}},
  };
  for (const auto& c : casos) {
    auto [v, i] = robos::separar_validos(c.nomes);
    EXPECT_EQ(v, c.validos);
    EXPECT_EQ(i, c.invalidos);
  }
}

TEST(RobosListar, SemTerminaisOuSemExperts) {
  EXPECT_TRUE(robos::listar({}).empty());
  // Three terminals without Experts, of which only the one at position 1 then gets it. The other
  // two must be passed over without an error, and the expected {1} shows that terminais holds
  // positions in the list and not the number in the folder's name.
  Terminais t(3, false);
  fs::create_directories(t.experts(1));
  t.robo(1, "Tarvelon\\A.ex5");
  t.robo(1, "B.ex5");
  const auto l = robos::listar(t.ts);
  ASSERT_EQ(l.size(), 2u);
  for (const auto& r : l) {
    EXPECT_EQ(r.terminais, std::vector<int>{1});
    EXPECT_EQ(r.n, 1);
  }
}

TEST(RobosListar, UmRegistroPorRoboEmTodosOsTerminais) {
  Terminais t(3);
  t.robo(0, "Nasdaq\\Robo.ex5", "pequeno");
  t.robo(2, "Nasdaq\\Robo.ex5", "o maior de todos");
  plataforma::gravar_arquivo(t.experts(0) / "Nasdaq" / "Robo.ex5", "pequeno");
  const auto antes = *plataforma::modificado_em(t.experts(2) / "Nasdaq" / "Robo.ex5");
  // T1's small copy is made the newest while T3 holds the largest one. The record must then take
  // its size from one copy and its date from the other, which a listing that simply describes a
  // single copy would get wrong.
  fs::last_write_time(t.experts(0) / "Nasdaq" / "Robo.ex5", fs::file_time_type::clock::now() + std::chrono::hours(1));
  t.robo(0, "A\\x.ex5");
  t.robo(1, "a\\X.EX5");
  t.robo(0, "Raiz.Alpha.ex5");
  t.robo(1, "Robo.EX5");
  t.robo(1, "Robo.ex5.tmp");
  t.robo(1, "Robo.mq5");
  t.robo(1, ".Robo.ex5.123.0.tmp");  // a writer's temporary
  // The compiler's work folder is skipped in any letter case and at any depth, so the output of a
  // compilation in progress does not show up as a robot.
  t.robo(0, "tarvelon_COMPILANDO\\tv_compilar.ex5");
  t.robo(0, "X\\Y\\Tarvelon_Compilando\\Z.ex5");
  t.robo(2, "b\\b.ex5");
  t.robo(2, "B\\a.ex5");
  // Where names ignore case "B" is the "b" just made, and the robot lands in it.
#ifdef _WIN32
  const std::string b = "b";
#else
  const std::string b = "B";
#endif

  const auto l = robos::listar(t.ts);
  // Robots directly in Experts come first, then the folders in order without letter case, then the
  // names inside each: "B\a" stands before "b\b" although the folders are spelled differently.
  // "A\x.ex5" and "a\X.EX5" give one record, spelled as in the first terminal that has it.
  EXPECT_EQ(rels(l), (std::vector<std::string>{"Raiz.Alpha.ex5", "Robo.EX5", "A\\x.ex5", b + "\\a.ex5", "b\\b.ex5",
                                               "Nasdaq\\Robo.ex5"}));
  const robos::Robo& nasdaq = l[5];
  EXPECT_EQ(nasdaq.terminais, (std::vector<int>{0, 2}));
  EXPECT_EQ(nasdaq.n, 2);
  EXPECT_EQ(nasdaq.tamanho, 16u);
  // T1's copy was dated an hour, 3600 seconds, ahead of now. The margin of 3000 proves that the
  // later date was taken and leaves room for clock and file time differences.
  EXPECT_GT(nasdaq.data, antes + 3000);
  EXPECT_EQ(nasdaq.pasta, "Nasdaq");
  EXPECT_EQ(nasdaq.nome, "Robo");
  EXPECT_EQ(l[2].terminais, (std::vector<int>{0, 1}));
  // A robot without a folder reports "(raiz)" instead of an empty text. The name loses only the
  // final extension, so the inner dot of "Raiz.Alpha.ex5" survives.
  EXPECT_EQ(l[0].pasta, "(raiz)");
  EXPECT_EQ(l[0].nome, "Raiz.Alpha");
  EXPECT_EQ(l[1].nome, "Robo");
  // The first 60 characters end right before the value of "data", a file time that changes from
  // run to run. The fields after it are checked separately below.
  EXPECT_EQ(forma(l[3].json()).substr(0, 60),
            "{\"rel\": \"" + b + "\\\\a.ex5\", \"terminais\": [2], \"tamanho\": 3, \"data\": ");
  EXPECT_THAT(forma(l[3].json()), HasSubstr(", \"pasta\": \"" + b + "\", \"nome\": \"a\", \"n\": 1}"));
}

// A robot is incomplete when its n is below the number of terminals passed as second argument: of
// the three in Tarvelon, with n of 3, 2 and 3, one is. Grouping is by exact spelling, so "b" and
// "B" stay apart, and "b" stands first here, which plain byte order would reverse.
TEST(RobosPastas, Tabela) {
  auto robo = [](std::string pasta, int n) {
    robos::Robo r;
    r.pasta = std::move(pasta);
    r.n = n;
    return r;
  };
  const auto g = robos::pastas({robo("b", 3), robo("Tarvelon", 3), robo("B", 1), robo("Tarvelon", 2),
                                robo("(raiz)", 1), robo("Tarvelon", 3)},
                               3);
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(forma(g[0].json()), "{\"pasta\": \"(raiz)\", \"robos\": 1, \"incompletos\": 1}");
  EXPECT_EQ(forma(g[1].json()), "{\"pasta\": \"b\", \"robos\": 1, \"incompletos\": 0}");
  EXPECT_EQ(forma(g[2].json()), "{\"pasta\": \"B\", \"robos\": 1, \"incompletos\": 1}");
  EXPECT_EQ(forma(g[3].json()), "{\"pasta\": \"Tarvelon\", \"robos\": 3, \"incompletos\": 1}");
  EXPECT_TRUE(robos::pastas({}, 3).empty());
}

// Eight writers of one robot: the file always holds one whole content, and
// no temporary is ever listed.
TEST(RobosGravar, EscritoresDoMesmoRoboNuncaMisturam) {
  Terminais t(1);
  // Neither folder exists yet, so this first write also checks that _gravar creates the missing
  // ones.
  const fs::path destino = t.experts(0) / "Nova" / "Pasta" / "Robo.ex5";
  robos::_gravar(destino, "primeiro");
  EXPECT_EQ(apoio::ler(destino), "primeiro");
  std::atomic<bool> fim{false};
  std::atomic<int> ruins{0};
  // The reader lists and reads while the writers replace the file, and only counts what is wrong.
  // The count is judged on the main thread once all threads have ended.
  std::thread leitor([&] {
    while (!fim) {
      for (const auto& r : robos::listar(t.ts))
        if (r.rel != "Nova\\Pasta\\Robo.ex5") ++ruins;
      const std::string c = apoio::ler(destino);
      // Each writer uses a single letter, so a whole content is either the first text or 200000
      // equal characters. A half written file would be shorter, and a mix of two writers would
      // hold a second letter.
      if (c != "primeiro" && !(c.size() == 200000 && c.find_first_not_of(c[0]) == std::string::npos)) ++ruins;
    }
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) robos::_gravar(destino, std::string(200000, static_cast<char>('a' + i)));
    });
  for (auto& th : ts) th.join();
  // Raised only after all writers have ended, so that the reader overlaps with the whole of the
  // writing. The reader is then joined before its count is read.
  fim = true;
  leitor.join();
  EXPECT_EQ(ruins, 0);
  // Exactly one entry may remain in the folder, which shows that 161 writes left no temporary file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(destino.parent_path()), fs::directory_iterator()), 1);
  // A write that fails leaves the target as it was.
  fs::create_directories(t.experts(0) / "Pasta.ex5");
  apoio::escrever(t.experts(0) / "Pasta.ex5" / "dentro", "x");
  // The target is a folder with something in it, which a file cannot replace. The call has to
  // report this as a system error, not as an ErroRobo, and the folder's content must survive.
  EXPECT_THROW(robos::_gravar(t.experts(0) / "Pasta.ex5", "novo"), ErroSO);
  EXPECT_EQ(apoio::ler(t.experts(0) / "Pasta.ex5" / "dentro"), "x");
}

// ===========================================================================
// Installation

TEST(RobosInstalar, RecusasNaOrdemENadaGravado) {
  Terminais t(3);
  const std::string grande(robos::TAMANHO_MAX + 1, 'x');
  struct Caso {
    robos::Terminais ts;
    std::string nome, conteudo, pasta, erro;
  };
  // The first row breaks three rules at once, with no terminal, a bad name and empty content, and
  // the missing terminal is what gets reported. In the fourth row the folders of "C:\tmp\Robo.ex5"
  // are ignored and only the last part names the robot.
  const std::vector<Caso> casos = {
      {{}, "..\\bad", "", "Tarvelon", "nenhum MT5 de teste configurado"},
      {t.ts, "Robo.mq5", "x", "Tarvelon", "nome de robo invalido: Tarvelon\\Robo.mq5"},
      {t.ts, "Robo.ex5", "x", "a\\..\\b", "nome de robo invalido: a\\..\\b\\Robo.ex5"},
      {t.ts, "C:\\tmp\\Robo.ex5", "", "Tarvelon", "Robo.ex5: arquivo vazio"},
      {t.ts, "Robo.ex5", grande, "Tarvelon", "Robo.ex5: arquivo grande demais para um robo (.ex5)"},
  };
  for (const auto& c : casos)
    EXPECT_EQ(recusa([&] { robos::instalar(c.ts, c.nome, c.conteudo, c.pasta); }), c.erro) << c.nome;
  EXPECT_TRUE(robos::listar(t.ts).empty());
  // Exactly the largest size is accepted.
  EXPECT_EQ(robos::instalar(t.ts, "Grande.ex5", std::string(robos::TAMANHO_MAX, 'x')), "Tarvelon\\Grande.ex5");
}

TEST(RobosInstalar, EmTodosOsTerminaisSemCaixaETroca) {
  Terminais t(3);
  // Only the last part of a full Windows path is used, also on POSIX, and the folder is Tarvelon
  // when the caller gives none.
  EXPECT_EQ(robos::instalar(t.ts, "C:\\tmp\\Robo.ex5", "v1"), "Tarvelon\\Robo.ex5");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(apoio::ler(t.experts(i) / "Tarvelon" / "Robo.ex5"), "v1");
  // The same bytes again: no conflict, rewritten.
  EXPECT_EQ(robos::instalar(t.ts, "Robo.ex5", "v1"), "Tarvelon\\Robo.ex5");
  // Different bytes in one terminal only: refused, written nowhere.
  t.robo(1, "Tarvelon\\Outro.ex5", "antigo");
  EXPECT_EQ(recusa([&] { robos::instalar(t.ts, "Outro.ex5", "novo"); }),
            "ja existe um robo Tarvelon\\Outro.ex5 diferente deste; marque 'substituir' para trocar");
  // T1 comes before the conflicting T2 in the list, so its missing file shows that the copies in
  // all terminals are compared before the first write.
  EXPECT_FALSE(fs::exists(t.experts(0) / "Tarvelon" / "Outro.ex5"));
  EXPECT_EQ(apoio::ler(t.experts(1) / "Tarvelon" / "Outro.ex5"), "antigo");
  EXPECT_EQ(robos::instalar(t.ts, "Outro.ex5", "novo", "Tarvelon", true), "Tarvelon\\Outro.ex5");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(apoio::ler(t.experts(i) / "Tarvelon" / "Outro.ex5"), "novo");
  // A folder spelled in another case is the same folder, and the robot too.
  t.robo(2, "nasdaq\\ROBO.EX5", "velho");
  EXPECT_THAT(recusa([&] { robos::instalar(t.ts, "Robo.ex5", "novo", "Nasdaq"); }), StartsWith("ja existe um robo"));
  // The returned path has the spelling that was asked for, although T3 keeps its own
  // "nasdaq\ROBO.EX5". The existing file is overwritten in place, so a file system that tells case
  // apart does not end up with two robots that differ only in letters.
  EXPECT_EQ(robos::instalar(t.ts, "Robo.ex5", "novo", "Nasdaq", true), "Nasdaq\\Robo.ex5");
  EXPECT_EQ(apoio::ler(t.experts(2) / "nasdaq" / "ROBO.EX5"), "novo");
  // The exact spelling has to be asked for, since on a file system that ignores case a plain
  // exists("Nasdaq") would find "nasdaq".
  EXPECT_FALSE(apoio::existe_com_grafia(t.experts(2) / "Nasdaq"));
  // An empty folder puts the robot directly in Experts.
  EXPECT_EQ(robos::instalar(t.ts, "Raiz.ex5", "r", ""), "Raiz.ex5");
}

TEST(RobosJaInstalado, SoQuandoEstaEmTodos) {
  Terminais t(2);
  t.robo(0, "Tarvelon\\Robo.ex5");
  EXPECT_FALSE(robos::ja_instalado(t.ts, "Tarvelon", "Robo.ex5"));
  t.robo(1, "TARVELON\\robo.ex5");
  // The answer is the path in the spelling asked for, not the "TARVELON\robo.ex5" found in T2, and
  // folders in front of the file name are dropped as in an installation.
  EXPECT_EQ(robos::ja_instalado(t.ts, "Tarvelon", "C:\\x\\Robo.ex5"), "Tarvelon\\Robo.ex5");
  // An empty list of terminals counts as not installed, although "present in each of them" would
  // hold trivially for it.
  EXPECT_FALSE(robos::ja_instalado({}, "Tarvelon", "Robo.ex5"));
  EXPECT_EQ(recusa([&] { robos::ja_instalado(t.ts, "Tarvelon", "Robo.mq5"); }),
            "nome de robo invalido: Tarvelon\\Robo.mq5");
}

TEST(RobosDesligarLogSqx, Tabela) {
  struct Caso {
    std::string nome, entrada, saida;
    bool mudou;
  };
  // Near misses that must stay untouched: another value that merely begins with 1, and "uint",
  // where "int" is only the end of a longer word.
  const std::string sem = "int x = 1;\r\nint sqVerboseMode = 12;\r\nuint sqVerboseMode = 1;\r\n";
  // Only the digit of a declaration set to 1 or 2 changes; spacing, line ends, a UTF-8 mark and
  // bytes that are no valid UTF-8 come back as they were. A no-break space counts as a blank in
  // its UTF-8 and its Latin-1 form. An accented letter right before "int" makes it part of another
  // word in both encodings, so nothing is replaced there.
  const std::vector<Caso> casos = {
      {"sem a chave", sem, sem, false},
      {"um", "int sqVerboseMode = 1;", "int sqVerboseMode = 0;", true},
      {"dois, espacos mantidos", "int  sqVerboseMode=2 ;", "int  sqVerboseMode=0 ;", true},
      {"duas declaracoes", "int sqVerboseMode = 1;\nx\nint sqVerboseMode = 2;\n",
       "int sqVerboseMode = 0;\nx\nint sqVerboseMode = 0;\n", true},
      {"valor 3 fica", "int sqVerboseMode = 3;", "int sqVerboseMode = 3;", false},
      {"marca UTF-8 uma vez", "\xEF\xBB\xBFint sqVerboseMode = 1; // caf\xC3\xA9",
       "\xEF\xBB\xBFint sqVerboseMode = 0; // caf\xC3\xA9", true},
      {"latin-1 intacto", "// caf\xE9\nint sqVerboseMode = 1;\n// \xE9t\xE9", "// caf\xE9\nint sqVerboseMode = 0;\n// \xE9t\xE9",
       true},
      {"marca e bytes invalidos", "\xEF\xBB\xBF\xFF\xFE\x80int sqVerboseMode = 1;\xC3(",
       "\xEF\xBB\xBF\xFF\xFE\x80int sqVerboseMode = 0;\xC3(", true},
      {"espaco sem quebra UTF-8", "int\xC2\xA0sqVerboseMode = 1;", "int\xC2\xA0sqVerboseMode = 0;", true},
      {"espaco sem quebra latin-1", "int\xA0sqVerboseMode = 1;\xE9", "int\xA0sqVerboseMode = 0;\xE9", true},
      {"letra antes de int (latin-1)", "\xE9int sqVerboseMode = 1;", "\xE9int sqVerboseMode = 1;", false},
      {"letra antes de int (UTF-8)", "\xC3\xA9int sqVerboseMode = 1;", "\xC3\xA9int sqVerboseMode = 1;", false},
      {"vazio", "", "", false},
  };
  for (const auto& c : casos) {
    auto [bytes, mudou] = robos::desligar_log_sqx(c.entrada);
    // Compared as hex so that a difference in bytes that are not valid text can be read in the
    // test's output.
    EXPECT_EQ(apoio::hex(bytes), apoio::hex(c.saida)) << c.nome;
    EXPECT_EQ(mudou, c.mudou) << c.nome;
  }
  // UTF-16 in either byte order comes back little-endian with FF FE.
  const std::string texto = "input int x = 1;\r\nint sqVerboseMode = 1;\r\n// \xC3\xA9";
  std::string be = "\xFE\xFF";
  const std::string le = utf8_para_utf16le(texto);
  // Swapping the two bytes of each unit turns the little-endian text into big-endian, matching the
  // FE FF mark already placed in front.
  for (size_t i = 0; i + 1 < le.size(); i += 2) be += std::string{le[i + 1], le[i]};
  // The pattern includes the following line's "//", which singles out the sqVerboseMode line. The
  // "= 1;" of "int x" is followed by "int" and must keep its value.
  const std::string esperado = utf16le(substituir(texto, "= 1;\r\n//", "= 0;\r\n//"));
  EXPECT_EQ(robos::desligar_log_sqx(be), std::make_pair(esperado, true));
  EXPECT_EQ(robos::desligar_log_sqx(utf16le(texto)), std::make_pair(esperado, true));
  EXPECT_EQ(robos::desligar_log_sqx(utf16le("nada")), std::make_pair(utf16le("nada"), false));
}

TEST(RobosErrosDoLog, Tabela) {
  apoio::PastaTemporaria tmp;
  // The path in front is removed before the line is cut. "tv_compilar.mq5(1,1) : error 1: " takes
  // 32 characters, so 168 of the 300 letters remain in the limit of 200.
  const std::string longa = "/x/tv_compilar.mq5(1,1) : error 1: " + std::string(300, 'z');
  struct Caso {
    std::string nome, bytes, esperado;
  };
  // A line counts when it holds the whole word "error" in any letter case; "errors" and
  // "errorcode" do not. Counts ending in 0 are summaries and are left out, which also drops "10
  // error". The path is cut up to the name of a lower case .mq5 file, and only when a slash stands
  // before that name. The first three lines are joined with " | ", and an undecodable byte becomes
  // U+FFFD.
  const std::vector<Caso> casos = {
      {"UTF-16 com marca",
       utf16le("C:\\T1\\MQL5\\Experts\\Tarvelon_compilando\\tv_compilar.mq5(3,7) : error 256: 'x' - undeclared\r\n"
               "Result: 1 errors, 0 warnings\r\n"),
       "tv_compilar.mq5(3,7) : error 256: 'x' - undeclared"},
      {"so os tres primeiros", "a error 1\nb ERROR 2\nc Error: 3\nd error 4\n", "a error 1 | b ERROR 2 | c Error: 3"},
      {"plural e contagens com 0 ficam fora", "2 errors\nresult 0 error(s)\n10 error\nerrorcode\n/p/x.mq5: error A\n",
       "x.mq5: error A"},
      {"so CR e brancos", "  \t/a/b/Robo.mq5 : error X  \r  outro error\r", "Robo.mq5 : error X | outro error"},
      {"o caminho vai ate o nome", "error em /a/b.mq5 aqui\n", "b.mq5 aqui"},
      {"sem barra antes do nome", "error em b.mq5 aqui\n", "error em b.mq5 aqui"},
      {".MQ5 maiusculo nao e cortado", "/a/B.MQ5 error\n", "/a/B.MQ5 error"},
      {"linha longa cortada", longa + "\n", "tv_compilar.mq5(1,1) : error 1: " + std::string(200 - 32, 'z')},
      {"UTF-8 com byte ruim", "erro \xFF error\n", "erro \xEF\xBF\xBD error"},
      {"vazio", "", ""},
      {"sem erro", "Result: 0 errors\n", ""},
  };
  for (const auto& c : casos) {
    const fs::path log = tmp / "log.txt";
    apoio::escrever(log, c.bytes);
    EXPECT_EQ(robos::_erros_do_log(log), c.esperado) << c.nome;
  }
  // A log that does not exist reads as having no error lines instead of raising, so the caller can
  // still report the failed compilation itself.
  EXPECT_EQ(robos::_erros_do_log(tmp / "nao_existe.log"), "");
  apoio::escrever(tmp / "n.log", "a error\nb error\n");
  // The second argument is the largest number of lines returned; the table above relies on its
  // default of three.
  EXPECT_EQ(robos::_erros_do_log(tmp / "n.log", 1), "a error");
}

// ===========================================================================
// Compilation with the stand-in MetaEditor

namespace {

// One stamp line of the stand-in MetaEditor.
struct CarimboEditor {
  double t;
  int pid;
  std::string evento, log;
};

// Each line holds the time, the process id, the event and the log path, separated by tabs. Lines
// without exactly four fields are skipped. One finished run gives two stamps with the same pid.
std::vector<CarimboEditor> carimbos_editor(const fs::path& terminal) {
  std::vector<CarimboEditor> v;
  for (const auto& l : dividir_linhas(apoio::ler(terminal / "carimbos_metaeditor.txt"))) {
    auto c = dividir(l, "\t");
    if (c.size() == 4) v.push_back({*ler_float(c[0]), static_cast<int>(*ler_inteiro(c[1])), c[2], c[3]});
  }
  return v;
}

// The copy sits in the terminal's own folder under the name compilar looks for. Each terminal then
// has an executable path of its own, by which editor_rodando finds its processes, and a stamp file
// of its own.
void com_metaeditor(const fs::path& terminal) {
  fs::create_directories(terminal);
  plataforma::copiar_arquivo(apoio::substituto("metaeditor64"), terminal / "MetaEditor64.exe");
}

// The work files are gone after a compilation and the work folder stays.
void sem_arquivos_de_trabalho(const fs::path& terminal) {
  const fs::path trabalho = terminal / "MQL5" / "Experts" / "Tarvelon_compilando";
  EXPECT_TRUE(fs::is_directory(trabalho));
  EXPECT_TRUE(fs::is_empty(trabalho));
  // The log paths come from the stamps, because compilar returns only the compiled bytes and does
  // not tell where its log was.
  for (const auto& c : carimbos_editor(terminal)) EXPECT_FALSE(fs::exists(c.log)) << c.log;
}

// No process runs the MetaEditor of that folder.
bool editor_rodando(const fs::path& terminal) {
  // The full path is compared, so an editor started by a test in another temporary folder does not
  // count.
  const std::string exe = (terminal / "MetaEditor64.exe").string();
  for (const auto& p : plataforma::sistema().processos())
    if (p.executavel == exe) return true;
  return false;
}

const std::string FONTE =
    "//+------------------------------------------------------------------+\r\n"
    "// Backtested on NAS100.r / H1, 2019.01.02 - 2026.01.02\r\n"
    "input int MagicNumber = 7;\r\n"
    "input double ProfitTargetCoef1 = 3.3;        //ProfitTargetCoef1\r\n"
    "int sqVerboseMode = 1;\r\n";

}  // namespace

TEST(RobosCompilar, RecusasAntesDeTudo) {
  Terminais t(1);
  const std::string grande(robos::TAMANHO_MAX + 1, 'x');
  // The name is judged as a path inside the work folder, which is why that folder appears in the
  // message. For "a/b c/.." the last part is "..", which is refused like any other bad name.
  EXPECT_EQ(recusa([&] { robos::compilar(t.ts[0], "Robo.txt", "x"); }), "nome de robo invalido: Tarvelon_compilando\\Robo.txt");
  EXPECT_EQ(recusa([&] { robos::compilar(t.ts[0], "a/b c/..", "x"); }), "nome de robo invalido: Tarvelon_compilando\\..");
  EXPECT_EQ(recusa([&] { robos::compilar(t.ts[0], "C:\\x\\Robo.MQ5", ""); }), "Robo.MQ5: arquivo vazio");
  EXPECT_EQ(recusa([&] { robos::compilar(t.ts[0], "Robo.mq5", grande); }), "Robo.mq5: arquivo grande demais para um robo (.mq5)");
  EXPECT_EQ(recusa([&] { robos::compilar(t.ts[0], "Robo.mq5", "x"); }),
            "o compilador do MT5 nao foi achado em " + (t.ts[0] / "MetaEditor64.exe").string());
  // The work folder appears only once the name, the content and the presence of the compiler have
  // been checked, so these refusals leave nothing on disk.
  EXPECT_FALSE(fs::exists(t.experts(0) / "Tarvelon_compilando"));
  // A compiler that cannot be started.
  apoio::escrever(t.ts[0] / "metaeditor64.EXE", "nao e um programa");
#ifndef _WIN32
  ::chmod((t.ts[0] / "metaeditor64.EXE").c_str(), 0644);
#endif
  EXPECT_THAT(recusa([&] { robos::compilar(t.ts[0], "Robo.mq5", "x"); }),
              StartsWith("nao consegui abrir o compilador do MT5 ("));
  // By now the work folder has been made and the source written into it, so its emptiness shows
  // that the cleanup also runs when the compiler never started.
  EXPECT_TRUE(fs::is_empty(t.experts(0) / "Tarvelon_compilando"));
}

// Compiled on T1 by the stand-in, installed in three terminals, listed.
TEST(RobosCompilar, CompilaEInstalaEmTres) {
  Terminais t(3);
  com_metaeditor(t.ts[0]);
  auto [fonte, mudou] = robos::desligar_log_sqx(FONTE);
  ASSERT_TRUE(mudou);
  // Only T1 has the compiler. Its result comes back as bytes, and instalar below spreads those
  // bytes to all three terminals.
  const std::string ex5 = robos::compilar(t.ts[0], "C:\\Users\\x\\Robo.mq5", fonte);
  EXPECT_EQ(ex5, "EX5 substituto\n" + substituir(FONTE, "sqVerboseMode = 1", "sqVerboseMode = 0"));
  EXPECT_EQ(robos::instalar(t.ts, "Robo.ex5", ex5), "Tarvelon\\Robo.ex5");
  const auto l = robos::listar(t.ts);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].rel, "Tarvelon\\Robo.ex5");
  EXPECT_EQ(l[0].n, 3);
  EXPECT_EQ(robos::ja_instalado(t.ts, "Tarvelon", "Robo.ex5"), "Tarvelon\\Robo.ex5");
  const auto c = carimbos_editor(t.ts[0]);
  // One start and one end stamp, so a single compilation ran the editor once.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_THAT(c[0].log, HasSubstr("tv_compilar_"));
  sem_arquivos_de_trabalho(t.ts[0]);
}

TEST(RobosCompilar, FalhaMostraAsTresPrimeirasLinhas) {
  Terminais t(1);
  com_metaeditor(t.ts[0]);
  EXPECT_EQ(recusa([&] { robos::compilar(t.ts[0], "Robo.mq5", utf16le("// substituto:falhar\r\n")); }),
            "Robo.mq5: nao compilou (Robo.mq5(10,5) : error 256: 'Foo' - undeclared identifier | "
            "Robo.mq5(11,5) : error 165: 'Bar' - wrong parameters count | "
            "Robo.mq5(12,9) : error 130: ';' - unexpected token)");
  // With no error line to quote, the message names the terminal whose MetaEditor can show more,
  // here T1.
  EXPECT_EQ(recusa([&] { robos::compilar(t.ts[0], "Robo.mq5", "// substituto:velho\n"); }),
            "Robo.mq5: nao compilou (veja no MetaEditor do T1)");
  sem_arquivos_de_trabalho(t.ts[0]);
}

TEST(RobosCompilar, TravadoEMortoNoLimite) {
  Terminais t(1);
  com_metaeditor(t.ts[0]);
  EXPECT_EQ(recusa([&] { robos::compilar(t.ts[0], "Robo.mq5", "// substituto:travar\n", 1.0); }),
            "a compilacao passou de 5 minutos e foi cancelada");
  // Two independent checks that the process was really ended: none runs from that executable, and
  // the pids in the stamps are dead. A survivor could still hold or write the work files that are
  // expected to be gone.
  EXPECT_FALSE(editor_rodando(t.ts[0]));
  for (const auto& c : carimbos_editor(t.ts[0])) EXPECT_FALSE(plataforma::sistema().esta_vivo(c.pid));
  sem_arquivos_de_trabalho(t.ts[0]);
  // The next compilation goes through.
  EXPECT_EQ(robos::compilar(t.ts[0], "Robo.mq5", "ok"), "EX5 substituto\nok");
}

TEST(RobosCompilar, DuasAoMesmoTempoUmaDepoisDaOutra) {
  Terminais t(1);
  com_metaeditor(t.ts[0]);
  std::string r1, r2;
  std::thread a([&] { r1 = robos::compilar(t.ts[0], "A.mq5", "// substituto:demorar=0.3\nA"); });
  std::thread b([&] { r2 = robos::compilar(t.ts[0], "B.mq5", "// substituto:demorar=0.3\nB"); });
  a.join();
  b.join();
  // Each caller must get the output of its own source, although both runs go through the same work
  // folder.
  EXPECT_EQ(r1, "EX5 substituto\n// substituto:demorar=0.3\nA");
  EXPECT_EQ(r2, "EX5 substituto\n// substituto:demorar=0.3\nB");
  std::map<int, std::pair<double, double>> por_pid;
  // Stamps are paired by process id: the "inicio" time goes into first, the other event's time
  // into second.
  for (const auto& c : carimbos_editor(t.ts[0])) (c.evento == "inicio" ? por_pid[c.pid].first : por_pid[c.pid].second) = c.t;
  ASSERT_EQ(por_pid.size(), 2u);
  std::vector<std::pair<double, double>> iv;
  for (const auto& [pid, p] : por_pid) iv.push_back(p);
  std::sort(iv.begin(), iv.end());
  // After sorting by start, the earlier run must have ended before the later one began. Starts of
  // 10.0 and 10.1 with a first end of 10.3 would fail, as 10.3 is greater than 10.1.
  EXPECT_LE(iv[0].second, iv[1].first);
  sem_arquivos_de_trabalho(t.ts[0]);
}

// ===========================================================================
// Copy, .set files and first tests

TEST(RobosCopiarParaTodos, DoPrimeiroQueTemParaOsQueFaltam) {
  Terminais t(3);
  t.robo(2, "Tarvelon\\Robo.ex5", "do terceiro");
  // The result counts the terminals that received a copy: T1 and T2 lacked the robot, so 2, and a
  // second call finds nothing to do and gives 0. The path may be written with "/".
  EXPECT_EQ(robos::copiar_para_todos(t.ts, "Tarvelon/Robo.ex5"), 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(apoio::ler(t.experts(i) / "Tarvelon" / "Robo.ex5"), "do terceiro");
  EXPECT_EQ(robos::copiar_para_todos(t.ts, "Tarvelon\\Robo.ex5"), 0);
  // The first holder in terminal order is the source; other versions stay.
  t.robo(1, "B.ex5", "segundo");
  t.robo(2, "B.ex5", "terceiro");
  EXPECT_EQ(robos::copiar_para_todos(t.ts, "B.ex5"), 1);
  EXPECT_EQ(apoio::ler(t.experts(0) / "B.ex5"), "segundo");
  EXPECT_EQ(apoio::ler(t.experts(2) / "B.ex5"), "terceiro");
  // Found without letter case, where it is and where it goes.
  t.robo(0, "Nasdaq\\X.ex5", "x de T1");
  t.robo(1, "nasdaq\\x.EX5", "x de T2");
  t.robo(2, "NASDAQ\\outro.ex5");
  // T1 and T2 already have the robot under other spellings, so only T3 receives it, written with
  // the spelling asked for and with the bytes of T1, the first holder.
  EXPECT_EQ(robos::copiar_para_todos(t.ts, "NASDAQ\\X.EX5"), 1);
  EXPECT_EQ(apoio::ler(t.experts(2) / "NASDAQ" / "X.EX5"), "x de T1");
  // Position 2 follows from the listing order: "B.ex5" in the root, then "outro" and "X" in the
  // Nasdaq folder. The three spellings count as one robot with n equal to 3.
  EXPECT_EQ(robos::listar(t.ts)[2].n, 3);
  EXPECT_EQ(recusa([&] { robos::copiar_para_todos(t.ts, "Nada.ex5"); }), "este robo nao esta em nenhum MT5 de teste");
  EXPECT_EQ(recusa([&] { robos::copiar_para_todos(t.ts, "..\\B.ex5"); }), "nome de robo invalido: ..\\B.ex5");
}

TEST(RobosLerSet, Tabela) {
  struct Caso {
    std::string nome, bytes, esperado;  // esperado: the JSON text, or the refusal
  };
  // Names of 63 characters are kept and longer ones are dropped, which the row "nomes" checks with
  // n63 and n63 + "c".
  const std::string n63 = "a" + std::string(62, 'b');
  // A line is cut at its first "=", and of the value only the part before "||" is used, typed like
  // the _tipado table. Names are letters, digits and underscores and do not begin with a digit;
  // other lines are skipped silently. A repeated name keeps its first position with the last
  // value. The UTF-16BE row needs an explicit length because of its zero bytes, and its literal is
  // split so that "\0" and "1" do not join into one octal escape.
  const std::vector<Caso> casos = {
      {"UTF-16 com faixa", utf16le("; saved automatically\r\nLots=0.1||0.01||0.01||1||Y\r\nUseX=true\r\n"),
       "{\"Lots\": 0.1, \"UseX\": true}"},
      {"UTF-16BE", "\xFE\xFF" + std::string("\0A\0=\0" "1", 6), "{\"A\": 1}"},
      {"tipos", "A=14\nB= abc \nC=\nD=1.5.2\nE=-7\nF=99999999999999999999\n",
       "{\"A\": 14, \"B\": \"abc\", \"C\": \"\", \"D\": \"1.5.2\", \"E\": -7, \"F\": \"99999999999999999999\"}"},
      {"nomes", n63 + "=1\n" + n63 + "c=2\n9a=3\na,b=4\na b=5\na.b=6\n=5\n _ok =7\n", "{\"" + n63 + "\": 1, \"_ok\": 7}"},
      {"varios =", "S=a=b=c\n", "{\"S\": \"a=b=c\"}"},
      {"repetido fica no lugar", "A=1\nB=2\nA=3\n", "{\"A\": 3, \"B\": 2}"},
      {"marca UTF-8, CR e byte ruim", "\xEF\xBB\xBFX=1\rY=\xFF\r", "{\"X\": 1, \"Y\": \"\\ufffd\"}"},
      {"comentario com espacos antes", "   ; A=1\nB=2", "{\"B\": 2}"},
      {"so comentarios", "; a\n;b=1\n\n", "o .set nao tem nenhum parametro legivel"},
      {"vazio", "", "o .set nao tem nenhum parametro legivel"},
      {"vazio UTF-16", "\xFF\xFE", "o .set nao tem nenhum parametro legivel"},
  };
  for (const auto& c : casos) {
    std::string obtido;
    // The result or the refusal ends up in the same string, so one table covers both outcomes.
    try {
      obtido = forma(robos::ler_set(c.bytes));
    } catch (const ErroRobo& e) {
      obtido = e.what();
    }
    EXPECT_EQ(obtido, c.esperado) << c.nome;
  }
  EXPECT_THROW(robos::ler_set("\xFF\xFE" "A\0=\0" "1"), ErroDecodificacao);  // odd byte count
  // D800 is the first half of a surrogate pair, and "A" cannot be the second, so the text is
  // undecodable. The length is given because the bytes contain zeros, and the literal is split so
  // that the hex escape D8 does not swallow the "A".
  EXPECT_THROW(robos::ler_set(std::string("\xFF\xFE\x00\xD8" "A\0", 6)), ErroDecodificacao);
}

TEST(RobosLerSet, AmostrasReais) {
  EXIGE_AMOSTRAS();
  const Json canais = robos::ler_set(apoio::ler(apoio::amostras() / "set_canais_ultra_autosave_pt.set"));
  EXPECT_EQ(canais.size(), 29u);
  const Json eurusd = robos::ler_set(apoio::ler(apoio::amostras() / "set_eurusd_01_m30_strings.set"));
  EXPECT_EQ(eurusd.size(), 51u);
  EXPECT_EQ(eurusd["CustomComment"], "Strategy_5_66_134");
  // A time with a colon stays text, as does the value made of hyphens below, although one hyphen
  // alone could begin a number.
  EXPECT_EQ(eurusd["FridayCloseTime"], "00:38");
  EXPECT_THAT(eurusd["smm"].get<std::string>(), StartsWith("-----------"));
}

TEST(RobosTestesIniciais, Tabela) {
  // The blanks around the symbol and the model given as text are deliberate: both are accepted,
  // and the built test further down must hold "NAS100.r" and the number 2.
  const Json cfg = {{"simbolo", " NAS100.r "}, {"periodo", "H1"}, {"inicio", "2020.01.01"}, {"fim", "2021.01.01"},
                    {"modelo", "2"}, {"deposito", 10000}, {"alavancagem", 100}};
  auto com = [&](const char* k, Json v) {
    Json c = cfg;
    if (v.is_discarded()) c.erase(k);
    else c[k] = std::move(v);
    return c;
  };
  // A discarded value tells com to erase the key. Null could not serve as this signal, since it is
  // a value that a key may really hold.
  const Json sem = Json(Json::value_t::discarded);
  struct Caso {
    std::string nome;
    Json cfg;
    std::string erro;
  };
  // A missing key is reported by its quoted name, as in 'periodo', while a wrong value is shown
  // after the reason. The symbol has a message of its own without the common prefix, and the same
  // one for a missing, too long or malformed symbol. A deposit of "inf" is refused although many
  // parsers read it as a number.
  const std::vector<Caso> casos = {
      {"simbolo longo", com("simbolo", std::string(31, 'A')), "ativo invalido (ex.: NAS100.r)"},
      {"simbolo com espaco", com("simbolo", "NAS 100"), "ativo invalido (ex.: NAS100.r)"},
      {"sem simbolo", com("simbolo", sem), "ativo invalido (ex.: NAS100.r)"},
      {"periodo", com("periodo", "M7"), "configuracao do teste invalida: periodo invalido: M7"},
      {"sem periodo", com("periodo", sem), "configuracao do teste invalida: 'periodo'"},
      {"sem fim", com("fim", sem), "configuracao do teste invalida: 'fim'"},
      {"modelo", com("modelo", 9), "configuracao do teste invalida: modelo invalido: 9"},
      {"modelo texto", com("modelo", "dois"), "configuracao do teste invalida: modelo deve ser um numero inteiro: dois"},
      {"deposito", com("deposito", "muito"), "configuracao do teste invalida: deposito deve ser um numero: muito"},
      {"deposito infinito", com("deposito", "inf"), "configuracao do teste invalida: deposito deve ser um numero: inf"},
      {"datas", com("inicio", "2020-01-01"), "configuracao do teste invalida: data deve ser AAAA.MM.DD: 2020-01-01"},
      {"data numero", com("inicio", 2020), "configuracao do teste invalida: data deve ser AAAA.MM.DD: 2020"},
      {"ordem", com("inicio", "2022.01.01"), "configuracao do teste invalida: inicio precisa ser antes do fim"},
  };
  for (const auto& c : casos)
    EXPECT_EQ(recusa([&] { robos::testes_iniciais({"Robo.ex5"}, c.cfg); }), c.erro) << c.nome;
  // The symbol is checked before the robots; an empty list then is no error.
  EXPECT_EQ(recusa([&] { robos::testes_iniciais({"..\\x.ex5"}, com("simbolo", "")); }), "ativo invalido (ex.: NAS100.r)");
  EXPECT_TRUE(robos::testes_iniciais({}, cfg).empty());
  // One bad name refuses the whole list, even with a valid robot before it, so no partial set of
  // tests is returned.
  EXPECT_EQ(recusa([&] { robos::testes_iniciais({"A.ex5", "..\\x.ex5"}, cfg); }), "nome de robo invalido: ..\\x.ex5");

  const Json params = {{"Lots", 0.1}, {"UseX", true}};
  const auto ts = robos::testes_iniciais({"Tarvelon//My Robo (beta).ex5", "X\\" + std::string(60, 'r') + ".EX5"}, cfg, params);
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[0].robo, "Tarvelon\\My Robo (beta).ex5");
  EXPECT_EQ(ts[0].simbolo, "NAS100.r");
  EXPECT_EQ(ts[0].modelo, 2);
  EXPECT_EQ(ts[0].deposito, 10000.0);
  EXPECT_EQ(ts[0].alavancagem, 100);
  // The label comes from the file name without folder and extension. A run of other characters
  // becomes one underscore: "My Robo (beta)" turns " (" into "_" and ")" into "_". It is then cut
  // to 50 characters, as the second test shows with its 60 letters.
  EXPECT_EQ(ts[0].rotulo, "My_Robo_beta_");
  EXPECT_EQ(ts[1].rotulo, std::string(50, 'r'));
  EXPECT_EQ(ts[0].otimizacao, 0);
  // Each test has its own copy of the inputs.
  auto copia = ts;
  // Changing one copy must not show in the test next to it, nor in the original that is read
  // below.
  copia[0].parametros["Lots"] = Json(0.5);
  EXPECT_EQ(std::get<Json>(copia[1].parametros["Lots"]), Json(0.1));
  EXPECT_EQ(std::get<Json>(ts[0].parametros.at("UseX")), Json(true));
  EXPECT_TRUE(robos::testes_iniciais({"A.ex5"}, cfg)[0].parametros.empty());
}

// The B3 continuous futures of the Brazilian traders carry a "$"; what is
// built from the symbol stays plain: the id and label come from the robot,
// the .ini holds the symbol on its own line, the memory key is text.
TEST(RobosTestesIniciais, AtivosDaB3ComCifrao) {
  const Json cfg = {{"periodo", "M1"}, {"inicio", "2019.02.04"}, {"fim", "2019.11.07"},
                    {"modelo", 1},     {"deposito", 10000}, {"alavancagem", 1}};
  // The "$" is tried inside, at the end and at the start of the symbol, since a rule could accept
  // it in one place and not in another.
  for (const char* simbolo : {"WIN$N", "WDO$N", "WINFUT$", "$IBOV"}) {
    Json c = cfg;
    c["simbolo"] = simbolo;
    const auto ts = robos::testes_iniciais({"Tarvelon/Robo PT.ex5"}, c);
    ASSERT_EQ(ts.size(), 1u) << simbolo;
    EXPECT_EQ(ts[0].simbolo, simbolo);
    EXPECT_EQ(ts[0].rotulo, "Robo_PT");
    // Our own pattern engine: gtest's on Windows knows no character classes.
    EXPECT_TRUE(Regex("Robo_PT__[0-9a-f]{10}").casa_inteiro(ts[0].id())) << ts[0].id();
    const auto ini = ts[0].linhas_ini("reports\\x");
    EXPECT_THAT(ini, Contains(std::string("Symbol=") + simbolo));
    // The key begins with the symbol in lower case, so "WIN$N" gives "win$n|barras|teste" for
    // these settings, with the "$" kept as it is.
    EXPECT_EQ(memoria::tipo_do_teste(ts[0]), minusculas(simbolo) + "|barras|teste");
  }
  // Still refused: what no symbol holds.
  for (const char* ruim : {"WIN N", "WIN$N;", "WIN`N", "WIN\"N", "WIN/N", "WIN\\N", "WIN\nN", "WIN%N"}) {
    Json c = cfg;
    c["simbolo"] = ruim;
    EXPECT_EQ(recusa([&] { robos::testes_iniciais({"A.ex5"}, c); }), "ativo invalido (ex.: NAS100.r)") << ruim;
  }
}

// As a new user would: a robot installed, its first tests built from a
// UTF-16 .set, queued and run by the classic runner on stand-in terminals,
// the robot named in another letter case too.
TEST(RobosPontaAPonta, InstalarTestarERodar) {
  apoio::PastaTemporaria tmp;
  robos::Terminais ts;
  std::vector<Terminal> terminais;
  for (int i = 1; i <= 2; ++i) {
    ts.push_back(tmp / ("T" + std::to_string(i)));
    apoio::terminal_substituto(ts.back(), "[*]\nduracao_s=0\nimagens=0\n");
    terminais.emplace_back(ts.back());
  }
  const std::string rel = robos::instalar(ts, "C:\\Downloads\\Robo Novo.ex5", "EX5 de verdade");
  ASSERT_EQ(rel, "Tarvelon\\Robo Novo.ex5");
  const Json params = robos::ler_set(utf16le("; saved automatically\r\nLots=0.1||0.1||0.1||1||N\r\nUseX=true\r\n"));
  const Json cfg = {{"simbolo", "EURUSD"}, {"periodo", "H1"}, {"inicio", "2021.01.01"}, {"fim", "2021.03.31"},
                    {"modelo", 1}, {"deposito", "10000"}, {"alavancagem", 100}};
  // The second entry is the same robot in another letter case. Its spelling is kept in the test,
  // and the queue below accepts both entries as separate tests.
  const auto testes = robos::testes_iniciais({rel, "tarvelon\\ROBO NOVO.EX5"}, cfg, params);
  ASSERT_EQ(testes.size(), 2u);

  Fila fila(tmp / "fila.db", 1, 10.0);
  ASSERT_EQ(fila.adicionar("primeiros", testes), 2);
  OpcoesExecutor op;
  // The waits are cut down and the brake, the gradual start and the memory planning are switched
  // off, so the run is short and its outcome does not depend on how busy the machine is.
  op.timeout_min = 0.5;
  op.espera_testador_s = op.espera_testador_depois_s = 10.0;
  op.ocioso_largada_s = 5.0;
  op.ocioso_teste_s = 30.0;
  op.largada_max_s = 5.0;
  op.relatorio_estavel_s = 0.6;
  op.freio = false;
  op.intervalo_vigia_s = 0.2;
  op.pausa_fila_vazia_s = 0.1;
  op.subida_gradual_s = 0;
  op.cpu_max_pct = 100;
  op.memoria_planejada = false;
  op.passo_largada_s = op.passo_s = op.pausa_conferir_s = 0.05;
  op.intervalo_trabalhadores_s = 0.05;
  op.espera_fim_vigia_s = 2.0;
  DependenciasExecutor dep;
  dep.avisos = std::make_shared<avisos::Avisos>();
  // The internet check and the free memory reading are replaced by constants, so the executor
  // neither touches the network nor waits for memory on the machine running the tests.
  dep.checar_internet = [] { return true; };
  dep.memoria_livre = [] { return 50.0; };
  Executor ex(fila, terminais, tmp / "resultados", op, dep);
  ex.rodar();
  for (const auto& t : testes) {
    // The tests are looked up by the id computed from the local objects, so the id must be the
    // same before and after the trip through the queue.
    const Json l = *fila.teste(t.id());
    EXPECT_EQ(l["estado"], "feito") << t.id() << " " << l.dump();
  }
}

// ===========================================================================
// Recycle bin

TEST(RobosLixeira, RemoverListarRestaurarApagar) {
  Relogio rel;
  // Declared after rel so that it is destroyed first: it was given the address of rel, which has
  // to outlive it.
  apoio::Instalado inst(&rel);
  Terminais t(3);
  t.robo(0, "Tarvelon\\A.ex5", "A de T1");
  t.robo(1, "Tarvelon\\A.ex5", "A de T2");
  t.robo(0, "Nasdaq\\B.ex5", "B");
  t.robo(1, "Nasdaq\\B.ex5", "B");
  for (int i = 0; i < 3; ++i) t.robo(i, "C.ex5", "C");

  // The second list names the robots in use; "c.ex5" matches "C.ex5" without letter case and
  // leaves it in place under "presos". Results carry the requested spelling with backslashes.
  // "TARVELON\a.ex5" repeats the first entry and therefore appears in none of the lists.
  const auto r = robos::remover(
      t.ts, {"Tarvelon\\A.ex5", "nasdaq/b.EX5", "C.ex5", "..\\x.ex5", "Nada.ex5", "TARVELON\\a.ex5", "x.mq5"}, {"c.ex5"});
  // A batch is named after the local time of the removal to the second. The test builds the name
  // from the same fixed clock, so it holds in any time zone.
  const std::string lote = plataforma::formatar_hora_local(rel.t, "%Y%m%d_%H%M%S");
  EXPECT_EQ(forma(r.json()), "{\"lote\": \"" + lote +
                                 "\", \"removidos\": [\"Tarvelon\\\\A.ex5\", \"nasdaq\\\\b.EX5\"], \"presos\": "
                                 "[\"C.ex5\"], \"nao_achados\": [\"Nada.ex5\"], \"invalidos\": [\"..\\\\x.ex5\", "
                                 "\"x.mq5\"], \"falharam\": []}");
  EXPECT_EQ(rels(robos::listar(t.ts)), std::vector<std::string>{"C.ex5"});
  EXPECT_TRUE(fs::is_directory(t.lixeira(0) / lote));
  EXPECT_TRUE(fs::is_directory(t.lixeira(1) / lote));
  // T3 had nothing to move, since its only robot is in use, so not even an empty bin is made
  // there.
  EXPECT_FALSE(fs::exists(t.lixeira(2)));
  EXPECT_TRUE(fs::is_directory(t.experts(0) / "Nasdaq"));  // emptied folders stay

  const auto l = robos::lixeira(t.ts);
  ASSERT_EQ(l.size(), 1u);
  // The copies from T1 and T2 are shown as one batch, with each robot once and sorted without
  // letter case. The robot lies in the bin under the spelling of the request, "nasdaq\b.EX5", not
  // under its former "Nasdaq\B.ex5".
  EXPECT_EQ(forma(l[0].json()), "{\"lote\": \"" + lote + "\", \"robos\": [\"nasdaq\\\\b.EX5\", \"Tarvelon\\\\A.ex5\"]}");

  // Restored with T2's place for A taken meanwhile.
  t.robo(1, "Tarvelon\\A.ex5", "outro A");
  const auto v = robos::restaurar(t.ts, lote);
  // A robot that came back in T1 but not in T2 is listed only under "ficaram". An occupied place
  // is never overwritten, so T2 keeps its new file and the old copy waits in the bin.
  EXPECT_EQ(forma(v.json()), "{\"voltaram\": [\"nasdaq\\\\b.EX5\"], \"ficaram\": [\"Tarvelon\\\\A.ex5\"]}");
  EXPECT_EQ(apoio::ler(t.experts(0) / "Tarvelon" / "A.ex5"), "A de T1");
  EXPECT_EQ(apoio::ler(t.experts(1) / "Tarvelon" / "A.ex5"), "outro A");
  EXPECT_EQ(apoio::ler(t.experts(0) / "Nasdaq" / "b.EX5"), "B");
  EXPECT_EQ(apoio::ler(t.experts(1) / "Nasdaq" / "b.EX5"), "B");
  EXPECT_FALSE(fs::exists(t.lixeira(0) / lote));  // emptied and removed
  EXPECT_EQ(apoio::ler(t.lixeira(1) / lote / "Tarvelon" / "A.ex5"), "A de T2");
  // Folders inside a batch go as soon as they are empty, even when the batch itself stays because
  // of another robot.
  EXPECT_FALSE(fs::exists(t.lixeira(1) / lote / "nasdaq"));
  const auto l2 = robos::lixeira(t.ts);
  ASSERT_EQ(l2.size(), 1u);
  EXPECT_EQ(l2[0].robos, std::vector<std::string>{"Tarvelon\\A.ex5"});

  // Deleted for good.
  EXPECT_EQ(forma(robos::apagar_de_vez(t.ts, lote).json()), "{\"lotes\": 1, \"robos\": 1}");
  EXPECT_TRUE(robos::lixeira(t.ts).empty());
  // The deletion removes the batch but leaves the bin folder itself in place.
  EXPECT_TRUE(fs::is_empty(t.lixeira(1)));
}

// Two removals of one robot within one second: the second never replaces
// the copy the first put in the batch.
TEST(RobosLixeira, DuasRemocoesNoMesmoSegundo) {
  Relogio rel;
  apoio::Instalado inst(&rel);
  Terminais t(2);
  t.robo(0, "Tarvelon\\R.ex5", "v1");
  EXPECT_EQ(robos::remover(t.ts, {"Tarvelon\\R.ex5"}).removidos, std::vector<std::string>{"Tarvelon\\R.ex5"});
  t.robo(0, "Tarvelon\\R.ex5", "v2");
  t.robo(1, "Tarvelon\\R.ex5", "v2 em T2");
  const auto r = robos::remover(t.ts, {"tarvelon\\r.ex5"});
  // Success in T2 is not enough: a robot that failed in one terminal is reported as failed and
  // does not appear among the removed ones.
  EXPECT_TRUE(r.removidos.empty());
  ASSERT_EQ(r.falharam.size(), 1u);
  EXPECT_EQ(r.falharam[0].robo, "tarvelon\\r.ex5");
  EXPECT_THAT(r.falharam[0].erro, HasSubstr("ja tem esse robo"));
  const fs::path lote = t.lixeira(0) / plataforma::formatar_hora_local(rel.t, "%Y%m%d_%H%M%S");
  EXPECT_EQ(apoio::ler(lote / "Tarvelon" / "R.ex5"), "v1");
  EXPECT_EQ(apoio::ler(t.experts(0) / "Tarvelon" / "R.ex5"), "v2");
  // T2 had no copy in the batch: its move went through and stays.
  EXPECT_FALSE(fs::exists(t.experts(1) / "Tarvelon" / "R.ex5"));
  // A second later a new batch takes it.
  rel.t += 1;
  // The new second gives a new batch name, so T1's "v2" finds its place free and the first batch
  // keeps "v1".
  EXPECT_EQ(robos::remover(t.ts, {"Tarvelon\\R.ex5"}).removidos, std::vector<std::string>{"Tarvelon\\R.ex5"});
  EXPECT_EQ(robos::lixeira(t.ts).size(), 2u);
}

TEST(RobosLixeira, MovimentoQueFalhaEmUmTerminal) {
  Relogio rel;
  rel.falhar_em = "/T2/";
  apoio::Instalado inst(&rel);
  Terminais t(3);
  for (int i = 0; i < 3; ++i) t.robo(i, "R.ex5");
  t.robo(0, "Outro.ex5");
  // T2 lies between two terminals that work. The moves in T1 and T3 go through, which shows that a
  // failure neither stops the remaining terminals nor undoes earlier ones, and "Outro.ex5" is
  // handled as usual.
  const auto r = robos::remover(t.ts, {"R.ex5", "Outro.ex5"});
  EXPECT_EQ(r.removidos, std::vector<std::string>{"Outro.ex5"});
  ASSERT_EQ(r.falharam.size(), 1u);
  EXPECT_EQ(r.falharam[0].robo, "R.ex5");
  // The error field holds the system's own text for the code, without the path that the raised
  // message carries.
  EXPECT_EQ(r.falharam[0].erro, std::strerror(EACCES));
  EXPECT_FALSE(fs::exists(t.experts(0) / "R.ex5"));
  EXPECT_TRUE(fs::exists(t.experts(1) / "R.ex5"));
  EXPECT_FALSE(fs::exists(t.experts(2) / "R.ex5"));
  // "R.ex5" is in the bin's list too, because two of its three copies did arrive there.
  EXPECT_EQ(robos::lixeira(t.ts)[0].robos, (std::vector<std::string>{"Outro.ex5", "R.ex5"}));
}

TEST(RobosLixeira, ListarApagarERestaurarCasosDeBorda) {
  Terminais t(3);
  EXPECT_TRUE(robos::lixeira(t.ts).empty());
  // The entries that follow separate batches from everything else. Only a folder named with eight
  // digits, an underscore and six digits counts; a loose file, "lixo", a date with hyphens and a
  // seventh digit do not. The batch holding just leia.txt has a valid name but no robot.
  apoio::escrever(t.lixeira(0) / "solto.ex5", "x");
  apoio::escrever(t.lixeira(0) / "lixo" / "a.ex5", "x");
  apoio::escrever(t.lixeira(0) / "2025-03-14_091500" / "a.ex5", "x");
  apoio::escrever(t.lixeira(0) / "20250314_0915000" / "a.ex5", "x");
  apoio::escrever(t.lixeira(0) / "20250101_000000" / "leia.txt", "x");
  apoio::escrever(t.lixeira(0) / "20250314_091500" / "X" / "A.EX5", "x");
  apoio::escrever(t.lixeira(1) / "20250314_091500" / "B.ex5", "x");
  apoio::escrever(t.lixeira(2) / "20250314_091500" / "B.ex5", "x");
  apoio::escrever(t.lixeira(2) / "20250401_120000" / "b.ex5", "x");
  const auto l = robos::lixeira(t.ts);
  ASSERT_EQ(l.size(), 2u);
  // Batches come newest first. The batch without robots is left out, and "B.ex5", present in T2
  // and T3, is shown once.
  EXPECT_EQ(forma(l[0].json()), "{\"lote\": \"20250401_120000\", \"robos\": [\"b.ex5\"]}");
  EXPECT_EQ(forma(l[1].json()), "{\"lote\": \"20250314_091500\", \"robos\": [\"B.ex5\", \"X\\\\A.EX5\"]}");

  EXPECT_EQ(recusa([&] { robos::apagar_de_vez(t.ts, "2025-03-14_091500"); }), "lote da lixeira invalido");
  EXPECT_EQ(recusa([&] { robos::apagar_de_vez(t.ts, "20990101_000000"); }), "esse lote nao esta mais na lixeira");
  // A batch counts once however many terminals hold a part of it, and so does a robot: "B.ex5" and
  // "X\A.EX5" make 2.
  EXPECT_EQ(forma(robos::apagar_de_vez(t.ts, "20250314_091500").json()), "{\"lotes\": 1, \"robos\": 2}");
  EXPECT_EQ(forma(robos::apagar_de_vez(t.ts).json()), "{\"lotes\": 2, \"robos\": 1}");  // one of them empty of robots
  EXPECT_EQ(forma(robos::apagar_de_vez(t.ts).json()), "{\"lotes\": 0, \"robos\": 0}");
  // Deleting everything touches only folders with a batch name, so what else lies in the bin
  // survives.
  EXPECT_TRUE(fs::exists(t.lixeira(0) / "solto.ex5"));
  EXPECT_TRUE(fs::exists(t.lixeira(0) / "lixo" / "a.ex5"));
  EXPECT_TRUE(fs::exists(t.lixeira(0) / "2025-03-14_091500"));

  // For a deletion a missing batch name means all batches; a restore has no such meaning and
  // refuses it, like the empty name and one that leads to another folder.
  EXPECT_EQ(recusa([&] { robos::restaurar(t.ts, std::nullopt); }), "lote da lixeira invalido");
  EXPECT_EQ(recusa([&] { robos::restaurar(t.ts, ""); }), "lote da lixeira invalido");
  EXPECT_EQ(recusa([&] { robos::restaurar(t.ts, "../20250314_091500"); }), "lote da lixeira invalido");
  // A well-formed name that is not in the bin gives two empty lists here, whereas the deletion
  // above refuses it.
  EXPECT_EQ(forma(robos::restaurar(t.ts, "20990101_000000").json()), "{\"voltaram\": [], \"ficaram\": []}");

  // A restore puts back files of every kind and their folders.
  apoio::escrever(t.lixeira(0) / "20250501_080000" / "P" / "Q" / "R.ex5", "r");
  apoio::escrever(t.lixeira(0) / "20250501_080000" / "P" / "nota.txt", "n");
  const auto v = robos::restaurar(t.ts, "20250501_080000");
  EXPECT_EQ(v.voltaram, (std::vector<std::string>{"P\\nota.txt", "P\\Q\\R.ex5"}));
  EXPECT_EQ(apoio::ler(t.experts(0) / "P" / "Q" / "R.ex5"), "r");
  EXPECT_FALSE(fs::exists(t.lixeira(0) / "20250501_080000"));
  // The note was put back as well, as the list of returned files shows, but listar reports robots
  // only.
  EXPECT_EQ(rels(robos::listar(t.ts)), std::vector<std::string>{"P\\Q\\R.ex5"});

  // Without any terminal only the removal refuses.
  EXPECT_TRUE(robos::lixeira({}).empty());
  EXPECT_EQ(forma(robos::restaurar({}, "20250314_091500").json()), "{\"voltaram\": [], \"ficaram\": []}");
  EXPECT_EQ(forma(robos::apagar_de_vez({}).json()), "{\"lotes\": 0, \"robos\": 0}");
  EXPECT_EQ(recusa([&] { robos::apagar_de_vez({}, "20250314_091500"); }), "esse lote nao esta mais na lixeira");
  EXPECT_EQ(recusa([&] { robos::remover({}, {"A.ex5"}); }), "nenhum MT5 de teste configurado");
}

namespace {

// The link refusals of a deletion or a restore of the bin.
std::string lixeira_por_link(const std::string& t) {
  return "a lixeira de " + t +
         " (MQL5\\Tarvelon_lixeira) e um link (atalho) para outra pasta; nada foi apagado nem restaurado. Apague o "
         "link e tente de novo";
}
// The same text serves a batch that is itself a link and a batch with a link somewhere inside; the
// tests below use it for both.
std::string lote_por_link(const std::string& lote, const std::string& t) {
  return "o lote " + lote + " da lixeira de " + t +
         " passa por um link (atalho); nada foi apagado nem restaurado. Apague o link e tente de novo";
}

}  // namespace

// A bin, a batch or a folder inside a batch that leads out of the terminal:
// the list passes it over, a deletion or a restore is refused before any
// terminal is touched, a removal keeps the robot where it is; what lies
// behind the link is never touched.
TEST(RobosLixeira, LinkNaLixeiraRecusadoENadaForaMexido) {
  EXIGE_LINKS();
  Relogio rel;
  apoio::Instalado inst(&rel);
  Terminais t(2);
  apoio::PastaTemporaria fora;
  apoio::escrever(fora / "20250101_120000/R.ex5", "de fora");
  apoio::escrever(fora / "20250101_120000/servicos/robos.cpp", "nao e robo");
  // T1 holds a genuine batch of the same name. Had the check been made terminal by terminal, T1
  // would already be changed when T2's link is found, so this file tells whether all were checked
  // first.
  apoio::escrever(t.lixeira(0) / "20250101_120000/A.ex5", "A");
  fs::create_directory_symlink(fora.caminho(), t.lixeira(1));
  // Run after each group of refusals. It covers the files behind the link, T1's batch and a robot
  // wrongly restored into T2, and the text passed in says which step broke the rule.
  auto nada_mexido = [&](const std::string& quando) {
    EXPECT_EQ(apoio::ler(fora / "20250101_120000/R.ex5"), "de fora") << quando;
    EXPECT_EQ(apoio::ler(fora / "20250101_120000/servicos/robos.cpp"), "nao e robo") << quando;
    EXPECT_EQ(apoio::ler(t.lixeira(0) / "20250101_120000/A.ex5"), "A") << quando;
    EXPECT_FALSE(fs::exists(t.experts(1) / "R.ex5")) << quando;
  };

  // The bin itself is a link.
  ASSERT_EQ(robos::lixeira(t.ts).size(), 1u);
  EXPECT_EQ(robos::lixeira(t.ts)[0].robos, std::vector<std::string>{"A.ex5"});
  EXPECT_EQ(recusa([&] { robos::apagar_de_vez(t.ts); }), lixeira_por_link("T2"));
  EXPECT_EQ(recusa([&] { robos::apagar_de_vez(t.ts, "20250101_120000"); }), lixeira_por_link("T2"));
  EXPECT_EQ(recusa([&] { robos::restaurar(t.ts, "20250101_120000"); }), lixeira_por_link("T2"));
  nada_mexido("lixeira ligada");
  t.robo(0, "X.ex5", "X1");
  t.robo(1, "X.ex5", "X2");
  // A removal is not refused as a whole: T1's copy goes to its bin, while T2's stays in Experts
  // and is reported as failed.
  const robos::Remocao r = robos::remover(t.ts, {"X.ex5"});
  ASSERT_EQ(r.falharam.size(), 1u) << forma(r.json());
  EXPECT_EQ(r.falharam[0].erro,
            "a lixeira de T2 (MQL5\\Tarvelon_lixeira) passa por um link (atalho); o robo ficou onde estava");
  EXPECT_EQ(apoio::ler(t.experts(1) / "X.ex5"), "X2");
  // Not even the batch folder may have been created through the link.
  EXPECT_FALSE(fs::exists(fora / r.lote));
  nada_mexido("remocao");

  // A real bin whose batch is a link, then a batch holding one.
  fs::remove(t.lixeira(1));
  fs::create_directories(t.lixeira(1));
  fs::create_directory_symlink(fora / "20250101_120000", t.lixeira(1) / "20250101_120000");
  EXPECT_EQ(robos::lixeira(t.ts).back().robos, std::vector<std::string>{"A.ex5"});  // (the removal's batch first)
  EXPECT_EQ(recusa([&] { robos::apagar_de_vez(t.ts); }), lote_por_link("20250101_120000", "T2"));
  EXPECT_EQ(recusa([&] { robos::restaurar(t.ts, "20250101_120000"); }), lote_por_link("20250101_120000", "T2"));
  nada_mexido("lote ligado");
  fs::remove(t.lixeira(1) / "20250101_120000");
  apoio::escrever(t.lixeira(1) / "20250202_080000/B.ex5", "B");
  fs::create_directory_symlink(fora / "20250101_120000", t.lixeira(1) / "20250202_080000/Pasta");
  // The link sits one level inside the batch. Without a batch name and with it, the deletion has
  // to look into the batch before it removes anything.
  for (const std::optional<std::string>& lote : {std::optional<std::string>(), std::optional<std::string>("20250202_080000")})
    EXPECT_EQ(recusa([&] { robos::apagar_de_vez(t.ts, lote); }), lote_por_link("20250202_080000", "T2"));
  EXPECT_EQ(recusa([&] { robos::restaurar(t.ts, "20250202_080000"); }), lote_por_link("20250202_080000", "T2"));
  nada_mexido("link dentro do lote");
  EXPECT_EQ(apoio::ler(t.lixeira(1) / "20250202_080000/B.ex5"), "B");
  // Another batch of the same bin goes as asked.
  EXPECT_EQ(forma(robos::apagar_de_vez(t.ts, "20250101_120000").json()), "{\"lotes\": 1, \"robos\": 1}");
  // T2's other batch still holds its link, yet this deletion went through: when a batch is named,
  // only that one is checked.
  EXPECT_FALSE(fs::exists(t.lixeira(0) / "20250101_120000"));
  EXPECT_EQ(apoio::ler(fora / "20250101_120000/R.ex5"), "de fora");
}

#ifndef _WIN32  // bytes in a name are POSIX's; Windows names are UTF-16
// A file or folder name that is no UTF-8 (a Latin-1 tool's) leaves the
// robot list and the bin's list, and nothing acts on it; the rest is shown
// and every record writes as strict JSON.
TEST(RobosListar, NomesQueNaoSaoUtf8FicamDeFora) {
  Terminais t(2);
  t.robo(0, "Tarvelon\\A.ex5");
  t.robo(0, "Rob\xff.ex5");
  t.robo(1, "pasta\xe9\\B.ex5");
  t.robo(1, "Tarvelon\\A.ex5");
  // The batch mixes one readable name with two that are no UTF-8, one in a folder and one in the
  // file itself, so leaving out a name must not hide the batch or its neighbours.
  apoio::escrever(t.lixeira(0) / "20250101_120000/Lote\xe9/C.ex5", "c");
  apoio::escrever(t.lixeira(0) / "20250101_120000/D.ex5", "d");
  apoio::escrever(t.lixeira(0) / "20250101_120000/\xff.ex5", "e");
  const auto l = robos::listar(t.ts);
  EXPECT_EQ(rels(l), std::vector<std::string>{"Tarvelon\\A.ex5"});
  EXPECT_EQ(l[0].terminais, (std::vector<int>{0, 1}));
  const auto lixo = robos::lixeira(t.ts);
  ASSERT_EQ(lixo.size(), 1u);
  EXPECT_EQ(lixo[0].robos, std::vector<std::string>{"D.ex5"});
  Json tudo = Json::array({lixo[0].json()});
  for (const auto& r : l) tudo.push_back(r.json());
  for (const auto& p : robos::pastas(l, 2)) tudo.push_back(p.json());
  // Strict writing without ASCII escapes raises on bytes that are not UTF-8, so a bad name that
  // slipped into any of the three kinds of record would be caught here.
  EXPECT_NO_THROW(escrever_json(tudo, {.so_ascii = false, .estrito = true}));
  // A robot beside them is removed and restored as usual; the bad names stay.
  Relogio rel;
  apoio::Instalado inst(&rel);
  const robos::Remocao r = robos::remover(t.ts, {"Tarvelon\\A.ex5"});
  EXPECT_EQ(r.removidos, std::vector<std::string>{"Tarvelon\\A.ex5"});
  // This restores the older batch prepared above, not the one the removal has just made, so only
  // "D.ex5" returns and the badly named files are neither moved nor mentioned.
  EXPECT_EQ(robos::restaurar(t.ts, "20250101_120000").voltaram, std::vector<std::string>{"D.ex5"});
  EXPECT_EQ(apoio::ler(t.lixeira(0) / "20250101_120000/\xff.ex5"), "e");
  EXPECT_EQ(apoio::ler(t.lixeira(0) / "20250101_120000/Lote\xe9/C.ex5"), "c");
  EXPECT_EQ(apoio::ler(t.experts(0) / "Rob\xff.ex5"), "ex5");
  EXPECT_EQ(apoio::ler(t.experts(1) / "pasta\xe9/B.ex5"), "ex5");
}
#endif
