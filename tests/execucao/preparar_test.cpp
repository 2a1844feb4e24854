/*
 * Runs the preparation of test terminals end to end against temporary folders: finding
 * installations and their data folders, copying one tree into another, making one copy safe, and
 * the background job that makes several copies. Later tests lean on the rules pinned by earlier
 * ones, so a copy count such as 3 + 3 + 2 for one terminal comes back as 3 * 8 for a job of three.
 * The fixtures build a small fake installation per test, and guards put environment variables back
 * afterwards. The last test chains the steps and then runs a queue of tests on the prepared
 * copies.
 */
#include "quorvex/execucao/preparar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/captura_log.hpp"
#include "apoio/sistema_falso.hpp"
#include "quorvex/execucao/executor.hpp"
#include "quorvex/execucao/mcp_config.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/testes/fila.hpp"
#include "quorvex/testes/teste.hpp"

using namespace quorvex;
using namespace quorvex::preparar;
namespace fs = std::filesystem;

namespace {

// The FF FE mark in front is what tells the reader that the bytes are UTF-16 little endian;
// without it the text would be taken as 8-bit.
std::string utf16(const std::string& texto) { return "\xFF\xFE" + utf8_para_utf16le(texto); }

// Polls every 20 ms until the condition holds or the time is up, and returns whether it held. The
// condition runs on the calling thread, so it may read local variables of the test.
bool esperar(const std::function<bool()>& cond, double segundos) {
  auto fim = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  while (std::chrono::steady_clock::now() < fim) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts.
  return cond();
}

// Sets an environment value for the life of the guard.
class Ambiente {
 public:
  // The name is kept as a bare pointer, so it must outlive the guard; string literals do. The old
  // value is copied before setenv, which may invalidate what getenv returned. An empty optional
  // removes the variable, while an empty string sets it to empty.
  Ambiente(const char* nome, std::optional<std::string> valor) : nome_(nome) {
    if (const char* v = std::getenv(nome)) antes_ = v;
    if (valor)
      ::setenv(nome, valor->c_str(), 1);
    else
      ::unsetenv(nome);
  }
  // Two guards on one variable unwind in reverse order, so the inner one restores the outer one's
  // value before the outer one restores the original.
  ~Ambiente() {
    if (antes_)
      ::setenv(nome_, antes_->c_str(), 1);
    else
      ::unsetenv(nome_);
  }

 private:
  const char* nome_;
  std::optional<std::string> antes_;
};

void mtime(const fs::path& p, time_t segundos) {
  apoio::definir_horas(p, segundos);
}

// Every file under `raiz`, relative, in order.
std::vector<std::string> arquivos(const fs::path& raiz) {
  std::vector<std::string> out;
  // Folders reached through symbolic links are not entered, and empty folders leave no trace in
  // the list. The iteration order is unspecified, hence the sort; it compares bytes, so "MQL5"
  // comes before "config".
  for (auto it = fs::recursive_directory_iterator(raiz); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out.push_back(plataforma::texto_utf8(fs::path(fs::relative(it->path(), raiz).generic_u8string())));
  std::sort(out.begin(), out.end());
  return out;
}

// Linux keeps one entry per live thread under /proc/self/task, so the number of entries is the
// thread count, the calling thread included.
int threads_do_processo() {
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

}  // namespace

// ---------------------------------------------------------------- discovery

TEST(ChavePasta, FormaEscritaDoWindowsEmMinusculas) {
  // The key is made from the text alone: slashes become backslashes, repeated separators and "."
  // parts go, the trailing separator goes, letters become lower case. ".." stays, since resolving
  // it needs the disk. The double backslash that opens a network path survives, while the double
  // slash inside "/tmp//x" collapses.
  struct Caso {
    std::string caminho, chave;
  } casos[] = {
      {"C:/Program Files/MetaTrader 5/", "c:\\program files\\metatrader 5"},
      {"C:\\Program Files\\\\.\\MetaTrader 5", "c:\\program files\\metatrader 5"},
      {"C:\\", "c:"},
      {"\\\\srv\\share\\MT5\\", "\\\\srv\\share\\mt5"},
      {"a\\..\\B", "a\\..\\b"},
      {"/tmp//x/./Y/", "\\tmp\\x\\y"},
      {"", "."},
  };
  for (const auto& c : casos) EXPECT_EQ(chave_pasta(c.caminho), c.chave) << c.caminho;
}

TEST(LerTexto, MarcasEBytesRuins) {
  apoio::PastaTemporaria t;
  // One row per way of reading: UTF-16 with its mark, UTF-16 cut in the middle of a character,
  // UTF-8 with its mark, and bytes that are not valid UTF-8. EF BF BD is the replacement character
  // U+FFFD, so bad input is replaced and does not throw. The cut row gives its length, 5, because
  // the literal holds a zero byte.
  struct Caso {
    std::string bytes, texto;
  } casos[] = {
      {utf16("C:\\MT5\r\n"), "C:\\MT5\r\n"},
      {std::string("\xFF\xFE\x41\x00\x42", 5), "A\xEF\xBF\xBD"},
      {"\xEF\xBB\xBF" "C:\\MT5", "C:\\MT5"},
      {"C:\\Jo\xE3o", "C:\\Jo\xEF\xBF\xBDo"},
  };
  for (const auto& c : casos) {
    apoio::escrever(t / "origin.txt", c.bytes);
    EXPECT_EQ(preparar::_ler_texto(t / "origin.txt"), c.texto) << apoio::hex(c.bytes);
  }
  // Bad bytes are tolerated but a missing file is not; the caller has to handle the exception.
  EXPECT_THROW(preparar::_ler_texto(t / "nada.txt"), ErroSO);
}

TEST(PastasDeDados, OriginNasTresFormasEOsQueNaoValem) {
  apoio::PastaTemporaria ad;
  fs::path base = ad / "MetaQuotes" / "Terminal";
  apoio::escrever(base / "A1" / "origin.txt", utf16("C:\\Program Files\\MetaTrader 5\r\n"));
  apoio::escrever(base / "B2" / "origin.txt", "\xEF\xBB\xBF" "D:\\Corretora MT5");
  apoio::escrever(base / "C3" / "origin.txt", "E:/Outro/MT5/");
  // Seven bytes of blanks and zeros: nothing is left after trimming, so D4 must not appear, not
  // even under the key ".", which an empty path would give.
  apoio::escrever(base / "D4" / "origin.txt", std::string(" \t\r\n\0\0 ", 7));
  fs::create_directories(base / "E5");  // no origin.txt, like the shared folder of all installations
  fs::create_directories(base / "Common" / "origin.txt");  // a folder, not a file
  // A plain file lying among the data folders must be passed over.
  apoio::escrever(base / "solto.txt", "x");
  auto m = pastas_de_dados(ad.caminho());
  std::map<std::string, fs::path> esperado = {{"c:\\program files\\metatrader 5", base / "A1"},
                                              {"d:\\corretora mt5", base / "B2"},
                                              {"e:\\outro\\mt5", base / "C3"}};
  // Comparing the whole map also proves that D4, E5, Common and solto.txt added no entry.
  EXPECT_EQ(m, esperado);
  // "metaquotes\terminal" in another letter case is the same folder.
  apoio::PastaTemporaria ad2;
  apoio::escrever(ad2 / "metaquotes" / "TERMINAL" / "X" / "origin.txt", "C:\\MT5");
  EXPECT_EQ(pastas_de_dados(ad2.caminho()).size(), 1u);
  apoio::PastaTemporaria vazio;
  EXPECT_TRUE(pastas_de_dados(vazio.caminho()).empty());
}

TEST(PastasDeDados, DuasPastasDoMesmoMt5FicaAUltimaListada) {
  apoio::PastaTemporaria ad;
  fs::path base = ad / "MetaQuotes" / "Terminal";
  for (std::string n : {"AAA", "BBB", "CCC"}) apoio::escrever(base / n / "origin.txt", "C:\\MT5");
  fs::path ultima;
  // The listing order is up to the file system, so the expected winner is found by listing the
  // same folder again instead of assuming CCC.
  for (const auto& e : fs::directory_iterator(base)) ultima = e.path();
  EXPECT_EQ(pastas_de_dados(ad.caminho()).at("c:\\mt5"), ultima);
}

TEST(PastasDeDados, SemAppdataOlhaAPastaDeTrabalho) {
  apoio::PastaTemporaria t;
  apoio::escrever(t / "MetaQuotes" / "Terminal" / "X" / "origin.txt", "C:\\MT5");
  // With the variable gone the search starts from a relative path, which is why the working folder
  // is moved to the temporary one.
  Ambiente sem("APPDATA", std::nullopt);
  fs::path antes = fs::current_path();
  fs::current_path(t.caminho());
  auto m = pastas_de_dados();
  // Put back before any ASSERT can leave the test: the working folder belongs to the whole process
  // and would otherwise point at a deleted folder for the tests that follow.
  fs::current_path(antes);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->first, "c:\\mt5");
}

namespace {

// A program-files root with installations of every kind.
struct Raizes {
  // Must stay the first member: the two paths below are built from it, and members are initialized
  // in the order of declaration.
  apoio::PastaTemporaria tmp;
  fs::path pf = tmp / "Program Files";
  fs::path ad = tmp / "AppData";

  Raizes() {
    auto instalar = [&](const std::string& nome) { apoio::escrever(pf / nome / "terminal64.exe", "exe"); };
    instalar("MetaTrader 5");  // has a data folder with config
    instalar("alpha");         // portable: own config, no data folder
    fs::create_directories(pf / "alpha" / "config");
    instalar("Beta");          // neither
    instalar("Marcado");       // a test terminal
    // The marker file is what tells a copy from a real installation; a folder holding it is left
    // out of the list.
    apoio::escrever(pf / "Marcado" / ".tarvelon", "copia");
    instalar("Ignorado");
    instalar("Gama");          // data folder without config, own config too
    fs::create_directories(pf / "Gama" / "config");
    apoio::escrever(pf / "Fundo" / "Sub" / "terminal64.exe", "exe");  // two levels down
    apoio::escrever(pf / "terminal64.exe", "exe");                    // a plain file in the root
    fs::create_directories(pf / "SemExe");
    fs::path base = ad / "MetaQuotes" / "Terminal";
    // Written with forward slashes, while D2 below uses backslashes and a trailing one. Both still
    // have to match their installation, so the comparison must go through the normalized key.
    apoio::escrever(base / "D1" / "origin.txt", utf16(texto_utf8(pf / "MetaTrader 5") + "\r\n"));
    fs::create_directories(base / "D1" / "config");
    apoio::escrever(base / "D2" / "origin.txt", substituir(texto_utf8(pf / "Gama"), "/", "\\") + "\\");
  }
  static std::string texto_utf8(const fs::path& p) { return plataforma::texto_utf8(p); }
};

}  // namespace

TEST(AcharInstalacoes, TiposOrdemEOsQueNuncaAparecem) {
  Raizes r;
  // Another letter case, backslashes and a trailing separator: the ignore list is matched by
  // normalized key, not by raw text.
  std::vector<std::string> ignorar = {substituir(Raizes::texto_utf8(r.pf / "IGNORADO"), "/", "\\") + "\\"};
  // The same root is given twice and one root does not exist: each installation must still appear
  // once and the missing root must not raise an error.
  auto lista = achar_instalacoes(std::vector<fs::path>{r.pf, r.tmp / "nao_existe", r.pf}, r.ad, ignorar);
  Json j = Json::array();
  for (const auto& i : lista) j.push_back(i.para_json());
  auto pf = [&](const char* nome) { return Raizes::texto_utf8(r.pf / nome); };
  auto ad = [&](const char* nome) { return Raizes::texto_utf8(r.ad / "MetaQuotes" / "Terminal" / nome); };
  // The order ignores letter case, or "alpha" would come last. Login follows the config folder of
  // the chosen data folder: alpha has no data folder and its own config makes it portable, so it
  // is its own data folder. Gama has a config of its own, but D2 was found first and has none, so
  // the answer is false.
  Json esperado = Json::array({
      Json{{"nome", "alpha"}, {"instalacao", pf("alpha")}, {"dados", pf("alpha")}, {"tem_login", true}},
      Json{{"nome", "Beta"}, {"instalacao", pf("Beta")}, {"dados", ""}, {"tem_login", false}},
      Json{{"nome", "Gama"}, {"instalacao", pf("Gama")}, {"dados", ad("D2")}, {"tem_login", false}},
      Json{{"nome", "MetaTrader 5"}, {"instalacao", pf("MetaTrader 5")}, {"dados", ad("D1")}, {"tem_login", true}},
  });
  EXPECT_EQ(j, esperado) << j.dump(1);
}

TEST(AcharInstalacoes, RaizesDoAmbienteUmaVezCada) {
  Raizes r;
  Ambiente a("ProgramFiles", Raizes::texto_utf8(r.pf));
  // The same root again with a trailing slash; it must not double the list.
  Ambiente b("ProgramFiles(x86)", Raizes::texto_utf8(r.pf) + "/");
  Ambiente c("APPDATA", Raizes::texto_utf8(r.ad));
  auto lista = achar_instalacoes();
  // Five here against four in the previous test, since nothing is ignored and "Ignorado" shows up
  // as well.
  ASSERT_EQ(lista.size(), 5u);
  EXPECT_EQ(lista.back().nome, "MetaTrader 5");
  EXPECT_EQ(lista.back().dados, Raizes::texto_utf8(r.ad / "MetaQuotes" / "Terminal" / "D1"));
  // An empty variable has to count like a missing one. Taken as a path it would be relative and
  // lead to the working folder.
  Ambiente d("ProgramFiles", "");
  Ambiente e("ProgramFiles(x86)", std::nullopt);
  EXPECT_TRUE(achar_instalacoes().empty());
}

TEST(SugerirQuantos, EntreUmEDezesseis) {
  // Builds a fake machine from cores and memory, so the expected numbers do not depend on where
  // the test runs. The 22-core case reaches the upper limit of 16 and the one-core case the lower
  // limit of 1.
  auto com = [](int nucleos, double gb) { return [=] { return InfoPC{nucleos, nucleos * 2, gb, gb / 2}; }; };
  EXPECT_EQ(sugerir_quantos(com(22, 256)), 16);
  EXPECT_EQ(sugerir_quantos(com(5, 64)), 3);
  EXPECT_EQ(sugerir_quantos(com(1, 1)), 1);
  // Called without a fake machine, the result can be pinned to its range and no further.
  EXPECT_GE(sugerir_quantos(), 1);
  EXPECT_LE(sugerir_quantos(), MAX_COPIAS);
}

// ---------------------------------------------------------------- the tree copy

TEST(CopiarArvore, SoOQueFaltaOuMudouComHorasEMarca) {
  apoio::PastaTemporaria t;
  fs::path de = t / "de", para = t / "para";
  apoio::escrever(de / "a.txt", "aaaa");
  apoio::escrever(de / "sub" / "b.txt", "bb");
  apoio::escrever(de / "sub" / "so_leitura.txt", "ro");
  fs::create_directories(de / "vazia");
  fs::permissions(de / "sub" / "so_leitura.txt", fs::perms::owner_read);
  // One fixed time in the past, so that the comparisons below do not depend on when the files were
  // written.
  for (auto p : {"a.txt", "sub/b.txt", "sub/so_leitura.txt"}) mtime(de / p, 1700000000);
  EXPECT_EQ(_copiar_arvore(de, para), 3);
  EXPECT_EQ(arquivos(para), (std::vector<std::string>{"a.txt", "sub/b.txt", "sub/so_leitura.txt"}));
  EXPECT_TRUE(fs::is_directory(para / "vazia"));
  // The read-only mark travels: the very mode on POSIX, the read-only
  // attribute on Windows (shown there as read for everyone).
  const auto modo = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  // Checks the premise first: if the source were still writable, the equality below would prove
  // nothing.
  ASSERT_EQ(modo(de / "sub" / "so_leitura.txt") & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write),
            fs::perms::none);
  EXPECT_EQ(modo(para / "sub" / "so_leitura.txt"), modo(de / "sub" / "so_leitura.txt"));
  EXPECT_EQ(fs::last_write_time(para / "a.txt"), fs::last_write_time(de / "a.txt"));
  // Times are copied along with the contents, and that is what lets a second pass find nothing to
  // do.
  EXPECT_EQ(_copiar_arvore(de, para), 0);

  // Target newer with the same size: kept. Other size: copied whatever its
  // time. Older: copied.
  apoio::escrever(para / "a.txt", "AAAA");
  mtime(para / "a.txt", 1800000000);
  apoio::escrever(para / "sub" / "b.txt", "BBBBBB");
  mtime(para / "sub" / "b.txt", 1800000000);
  // This target is older and also read-only, so the copy has to be able to replace a file that it
  // may not open for writing.
  mtime(para / "sub" / "so_leitura.txt", 1600000000);
  // The two are b.txt, with 6 bytes against 2, and the older so_leitura.txt. a.txt keeps its
  // "AAAA" because 4 bytes match 4 and its time is newer.
  EXPECT_EQ(_copiar_arvore(de, para), 2);
  EXPECT_EQ(apoio::ler(para / "a.txt"), "AAAA");
  EXPECT_EQ(apoio::ler(para / "sub" / "b.txt"), "bb");
  // A missing source gives zero without an error, and the destination must not be created for it.
  EXPECT_EQ(_copiar_arvore(t / "nao_existe", t / "outro"), 0);
  EXPECT_FALSE(fs::exists(t / "outro"));
}

TEST(CopiarArvore, LinksNaoSaoSeguidosEPularNaoCriaNemEntra) {
  EXIGE_LINKS();
  apoio::PastaTemporaria t;
  fs::path de = t / "de", para = t / "para";
  apoio::escrever(t / "fora" / "segredo.txt", "s");
  apoio::escrever(de / "ok.txt", "1");
  apoio::escrever(de / "History" / "EURUSD.hcc", "h");
  apoio::escrever(de / "x" / "History" / "fica.txt", "f");
  fs::create_directory_symlink(t / "fora", de / "link_pasta");
  fs::create_symlink(t / "fora" / "segredo.txt", de / "link.txt");
  // The filter gets the path relative to the root of the copy, so "History" matches at the top and
  // "x/History" does not.
  auto pular = [](const fs::path& rel) { return rel == "History"; };
  EXPECT_EQ(_copiar_arvore(de, para, pular), 2);
  EXPECT_EQ(arquivos(para), (std::vector<std::string>{"ok.txt", "x/History/fica.txt"}));
  EXPECT_FALSE(fs::exists(para / "History"));
  EXPECT_FALSE(fs::exists(para / "link_pasta"));
}

TEST(CopiarArvore, ArquivoQueFalhaViraUmaEntrada) {
  apoio::PastaTemporaria t;
  fs::path de = t / "de", para = t / "para";
  for (std::string n : {"a.txt", "preso.txt", "z.txt"}) apoio::escrever(de / n, n);
  // A folder with something in it cannot be replaced by a file, which makes this one copy fail
  // whatever the user's rights are.
  fs::create_directories(para / "preso.txt" / "dentro");  // the target cannot become a file
  std::vector<std::string> erros;
  // The failure must not end the walk: z.txt comes after the blocked file and is still copied,
  // giving 2.
  EXPECT_EQ(_copiar_arvore(de, para, {}, &erros), 2);
  ASSERT_EQ(erros.size(), 1u);
  // The entry starts with the source path, not the target's. The end of the text is left
  // unchecked.
  EXPECT_EQ(erros[0].rfind((de / "preso.txt").string() + ": nao foi possivel copiar", 0), 0u) << erros[0];
  EXPECT_EQ(apoio::ler(para / "z.txt"), "z.txt");
  // Without a list the same copy goes through without a trace.
  fs::remove(para / "z.txt");
  // The 1 is z.txt alone: a.txt is already up to date and preso.txt fails again, this time with
  // nowhere to report it.
  EXPECT_EQ(_copiar_arvore(de, para), 1);
  // The destination's own spelling of a folder is kept.
  apoio::escrever(de / "Config" / "c.ini", "c");
  fs::create_directories(para / "config");
  EXPECT_EQ(_copiar_arvore(de, para, {}, &erros), 1);
  EXPECT_TRUE(fs::exists(para / "config" / "c.ini"));
  // A plain existence test would also find "config" under this name on a file system that ignores
  // letter case, so the exact spelling is compared.
  EXPECT_FALSE(apoio::existe_com_grafia(para / "Config"));
}

// ---------------------------------------------------------------- one test terminal

namespace {

// An installation and its data folder.
struct Mt5 {
  // Declared first because the two paths below are derived from it.
  apoio::PastaTemporaria tmp;
  fs::path inst = tmp / "MetaTrader 5";
  fs::path dados = tmp / "Dados";

  Mt5() {
    apoio::escrever(inst / "terminal64.exe", "exe");
    apoio::escrever(inst / "Sounds" / "ok.wav", "wav");
    // A "logs" folder below the top level; it has to be copied, since the exclusion applies to the
    // top level only.
    apoio::escrever(inst / "Sounds" / "logs" / "fica.log", "log");
    // Top-level folders of the installation that the plain tree copy must leave behind, in mixed
    // letter case because the names are matched without regard to it. A copy gets its config and
    // MQL5 files from the data folder instead.
    for (std::string p : {"MQL5/Experts/vivo.ex5", "Config/common.ini", "Profiles/Charts/x.chr",
                          "history/EURUSD/2020.hcc", "Logs/20260101.log", "Tester/x.dat", "Bases/b.dat"})
      apoio::escrever(inst / p, "x");
    apoio::escrever(dados / "config" / "common.ini", utf16("[Common]\r\nLogin=1\r\n"));
    apoio::escrever(dados / "config" / "assistant.ini", utf16("[Assistant]\r\nModel=x\r\n"));
    apoio::escrever(dados / "config" / "servers.dat", "srv");
    apoio::escrever(dados / "MQL5" / "Include" / "a.mqh", "a");
    apoio::escrever(dados / "MQL5" / "Indicators" / "i.ex5", "i");
    apoio::escrever(dados / "MQL5" / "Experts" / "vivo.ex5", "e");
  }
};

}  // namespace

TEST(PrepararUm, CopiaSegura) {
  Mt5 m;
  fs::path t1 = m.tmp / "terminais" / "T1";
  std::vector<std::string> erros;
  // Three files from the installation (the exe and two under Sounds), three from config, and two
  // from MQL5 (Include and Indicators). The live robot under Experts is not among them, and files
  // the preparation writes itself, such as the marker, are not counted.
  EXPECT_EQ(preparar_um(m.inst, m.dados, t1, &erros), 3 + 3 + 2);
  EXPECT_TRUE(erros.empty());
  // The full list catches extra files as well as missing ones. The ".original" file is written for
  // assistant.ini but not for common.ini.
  EXPECT_EQ(arquivos(t1), (std::vector<std::string>{".tarvelon", "MQL5/Include/a.mqh", "MQL5/Indicators/i.ex5",
                                                    "Sounds/logs/fica.log", "Sounds/ok.wav", "config/assistant.ini",
                                                    "config/assistant.ini.original", "config/common.ini",
                                                    "config/servers.dat", "terminal64.exe"}));
  // Folders the copy needs even though nothing was copied into them.
  for (std::string p : {"MQL5/Experts", "MQL5/Profiles/Tester", "config_testes", "reports"})
    EXPECT_TRUE(fs::is_directory(t1 / p)) << p;
  // The data folder has no Libraries, and a missing source folder must not leave an empty one in
  // the copy.
  EXPECT_FALSE(fs::exists(t1 / "MQL5" / "Libraries"));
  EXPECT_EQ(apoio::ler(t1 / ".tarvelon"), "copia de teste de " + m.inst.string() + "\r\n");
  // The section is missing in the source, so it is added at the end with the file's own encoding
  // and line ends. In assistant.ini below, the section exists and the key goes in right after its
  // header.
  EXPECT_EQ(apoio::ler(t1 / "config" / "common.ini"), utf16("[Common]\r\nLogin=1\r\n[Experts]\r\nEnabled=0\r\n"));
  EXPECT_EQ(apoio::ler(t1 / "config" / "assistant.ini"),
            utf16("[Assistant]\r\nPermissionsTrade=2\r\nModel=x\r\n"));

  // A refresh with nothing changed copies only the two files that making it
  // safe changed in size, and makes them safe again.
  apoio::escrever(t1 / "MQL5" / "Experts" / "meu.ex5", "meu");
  EXPECT_EQ(preparar_um(m.inst, m.dados, t1, &erros), 2);
  EXPECT_TRUE(fs::exists(t1 / "MQL5" / "Experts" / "meu.ex5"));
  EXPECT_EQ(apoio::ler(t1 / "config" / "common.ini"), utf16("[Common]\r\nLogin=1\r\n[Experts]\r\nEnabled=0\r\n"));
}

TEST(PrepararUm, DestinoAlheioERecusadoEVazioAceito) {
  Mt5 m;
  fs::path alheio = m.tmp / "alheio";
  apoio::escrever(alheio / "meu.txt", "do trader");
  try {
    // The folder has content but no marker, so it belongs to someone else.
    preparar_um(m.inst, m.dados, alheio);
    ADD_FAILURE() << "sem erro";
  } catch (const ErroPreparo& e) {
    EXPECT_EQ(std::string(e.what()),
              "a pasta " + alheio.string() + " já existe e não foi criada pela plataforma; escolha outra");
  }
  // The refusal comes before the first write: not even a marker may be left behind.
  EXPECT_EQ(arquivos(alheio), std::vector<std::string>{"meu.txt"});
  fs::create_directories(m.tmp / "vazia");
  EXPECT_GT(preparar_um(m.inst, std::nullopt, m.tmp / "vazia"), 0);
  EXPECT_TRUE(fs::exists(m.tmp / "vazia" / ".tarvelon"));
  apoio::escrever(m.tmp / "arquivo", "x");
  // A plain file in the place of the folder surfaces as a system error, not as the refusal tested
  // above.
  EXPECT_THROW(preparar_um(m.inst, std::nullopt, m.tmp / "arquivo"), ErroSO);
}

TEST(PrepararUm, SemPastaDeDadosEInstalacaoPortatil) {
  Mt5 m;
  fs::path t1 = m.tmp / "T1";
  preparar_um(m.inst, std::nullopt, t1);
  // With no file to start from, common.ini is created in UTF-16 with bare line feeds. Comparing
  // hex keeps the zero bytes and the mark readable when the test fails.
  EXPECT_EQ(apoio::hex(apoio::ler(t1 / "config" / "common.ini")), apoio::hex(utf16("[Experts]\nEnabled=0\n")));
  EXPECT_FALSE(fs::exists(t1 / "config" / "assistant.ini"));
  // Portable: its own Config and MQL5 come through the data-folder steps.
  apoio::escrever(m.inst / "MQL5" / "Include" / "p.mqh", "p");
  fs::path t2 = m.tmp / "T2";
  // The installation is passed as its own data folder. Its top-level Config and MQL5 are still
  // skipped by the tree copy and arrive once, through the other steps.
  preparar_um(m.inst, m.inst, t2);
  EXPECT_TRUE(fs::exists(t2 / "MQL5" / "Include" / "p.mqh"));
  EXPECT_FALSE(fs::exists(t2 / "MQL5" / "Experts" / "vivo.ex5"));
  // The installation's own "Config" arrives as the copy's "config".
  EXPECT_EQ(arquivos(t2 / "config"), std::vector<std::string>{"common.ini"});
  // The source is the single letter "x" with no mark and no line end. A line end therefore has to
  // be added first, or the header would be glued to it as "x[Experts]"; the file stays 8-bit.
  EXPECT_EQ(apoio::ler(t2 / "config" / "common.ini"), "x\n[Experts]\nEnabled=0\n");
}

TEST(DeixarSeguro, CommonIniNaSuaCodificacao) {
  // The first row is already safe and must come out byte for byte the same. The second changes the
  // value in place and leaves AllowDll alone. The third finds the key in another letter case,
  // writes it as "Enabled", and loses its UTF-8 mark while keeping the bare line feeds.
  struct Caso {
    std::string entrada, saida;
  } casos[] = {
      {utf16("[Experts]\r\nEnabled=0\r\n"), utf16("[Experts]\r\nEnabled=0\r\n")},
      {utf16("[Experts]\r\nEnabled=1\r\nAllowDll=0\r\n"), utf16("[Experts]\r\nEnabled=0\r\nAllowDll=0\r\n")},
      {"\xEF\xBB\xBF[Experts]\nenabled=1\n", "[Experts]\nEnabled=0\n"},
  };
  for (const auto& c : casos) {
    apoio::PastaTemporaria t;
    apoio::escrever(t / "Config" / "common.ini", c.entrada);
    // An old time serves as a tripwire: writing the file, even with the same contents, would move
    // it to the present.
    mtime(t / "Config" / "common.ini", 1700000000);
    deixar_seguro(t.caminho());
    EXPECT_EQ(apoio::hex(apoio::ler(t / "Config" / "common.ini")), apoio::hex(c.saida));
    const auto mtime = plataforma::modificado_em(t / "Config" / "common.ini");
    ASSERT_TRUE(mtime);
    EXPECT_EQ(*mtime == 1700000000, c.entrada == c.saida);  // already safe: not even rewritten
    EXPECT_EQ(arquivos(t.caminho()), std::vector<std::string>{"Config/common.ini"});
  }
  apoio::PastaTemporaria t;
  // Half a UTF-16 character. The tolerant reader used for origin.txt would replace it, but this
  // file gets written back, and a replacement would destroy what it held, so it must throw.
  apoio::escrever(t / "config" / "common.ini", "\xFF\xFE\x41");
  EXPECT_THROW(deixar_seguro(t.caminho()), ErroDecodificacao);
}

// ---------------------------------------------------------------- the job

TEST(Preparador, EstadoInicialERecusas) {
  Mt5 m;
  Preparador p;
  // Comparing the whole object pins the set of keys as well as their starting values.
  EXPECT_EQ(p.estado(), Json::parse(R"({"rodando": false, "feitos": 0, "total": 0, "atual": "", "arquivos": 0,
      "erros": [], "n_erros": 0, "terminais": [], "mensagem": "", "segundos": 0})"));
  // Returns the text of the refusal, or an empty string when the job was accepted. The final false
  // makes the job run inside the call, so its result can be checked at once.
  auto recusa = [&](const fs::path& inst, const fs::path& base, int n) {
    try {
      p.comecar(inst, std::nullopt, base, n, {}, false);
    } catch (const ErroPreparo& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  const fs::path base = m.tmp / "terminais";
  // The count is wrong here too, which fixes the order of the checks: the missing exe is reported
  // first.
  EXPECT_EQ(recusa(m.tmp / "vazio", base, 0), "não achei o terminal64.exe nessa pasta do MT5");
  EXPECT_EQ(recusa(m.inst, base, 0), "quantidade de MT5 de teste entre 1 e 16");
  EXPECT_EQ(recusa(m.inst, base, 17), "quantidade de MT5 de teste entre 1 e 16");
  const std::string dentro = "a pasta das cópias não pode ficar dentro do MT5 original";
  // The installation itself counts as inside. The two calls after it reach the same place in lower
  // case and with a trailing slash, so the comparison must be done on normalized paths.
  EXPECT_EQ(recusa(m.inst, m.inst, 1), dentro);
  EXPECT_EQ(recusa(m.inst, plataforma::caminho_utf8(minusculas(m.inst.string()) + "/copias"), 1), dentro);
  EXPECT_EQ(recusa(m.inst, m.inst.string() + "/", 1), dentro);
  EXPECT_EQ(p.estado()["total"], 0);  // a refusal leaves the record as it was
  // The upper limit itself is accepted; 17 above was refused.
  EXPECT_EQ(recusa(m.inst, base, 16), "");
  EXPECT_EQ(p.estado()["feitos"], 16);
  // A folder whose name merely begins with the installation's lies beside it.
  EXPECT_EQ(recusa(m.inst, m.inst.string() + "_copias/terminais", 1), "");
  EXPECT_TRUE(fs::exists(m.inst.string() + "_copias/terminais/T1/terminal64.exe"));
}

TEST(Preparador, TresTerminaisAoFimComOTrabalhoAindaRodando) {
  Mt5 m;
  Preparador p;
  std::vector<std::vector<std::string>> chamadas;
  bool rodando_no_fim = false;
  const fs::path base = m.tmp / "terminais";
  // Without the final false the job runs on a thread of its own, and so does this callback. It
  // asks for the state from inside, which would hang if the job held a non-recursive lock while
  // calling it.
  Json e = p.comecar(m.inst, m.dados, base, 3, [&](const std::vector<std::string>& t) {
    chamadas.push_back(t);
    rodando_no_fim = p.estado()["rodando"].get<bool>();
  });
  // The total is already set when the call returns, before the copies are done.
  EXPECT_EQ(e["total"], 3);
  // Ends the wait for the callback too, because the job still counts as running while the callback
  // is at work. The variables it fills are read after this point.
  ASSERT_TRUE(esperar([&] { return !p.estado()["rodando"].get<bool>(); }, 60));
  e = p.estado();
  const std::vector<std::string> ts = {(base / "T1").string(), (base / "T2").string(), (base / "T3").string()};
  ASSERT_EQ(chamadas.size(), 1u);
  EXPECT_EQ(chamadas[0], ts);
  EXPECT_TRUE(rodando_no_fim);
  EXPECT_EQ(e["terminais"], Json(ts));
  EXPECT_EQ(e["feitos"], 3);
  // Eight files per terminal, the sum checked in the test of a single copy.
  EXPECT_EQ(e["arquivos"], 3 * 8);
  EXPECT_EQ(e["atual"], "");
  EXPECT_EQ(e["mensagem"], "pronto: 3 MT5 de teste em " + base.string());
}

TEST(Preparador, TerminalAlheioParaOTrabalho) {
  Mt5 m;
  apoio::CapturaLog cap;
  const fs::path base = m.tmp / "terminais";
  // Content without a marker makes T2 a foreign folder, right in the middle of the job.
  apoio::escrever(base / "T2" / "do_trader.txt", "x");
  Preparador p;
  bool chamado = false;
  Json e = p.comecar(m.inst, m.dados, base, 3, [&](const std::vector<std::string>&) { chamado = true; }, false);
  const std::string recusa = "a pasta " + (base / "T2").string() + " já existe e não foi criada pela plataforma; escolha outra";
  EXPECT_EQ(e["rodando"], false);
  // T1 was finished before the stop and stays listed. T3 must not be started, and the callback is
  // not called for a partial set.
  EXPECT_EQ(e["feitos"], 1);
  EXPECT_EQ(e["terminais"], Json::array({(base / "T1").string()}));
  EXPECT_EQ(e["mensagem"], "parou: " + recusa);
  EXPECT_FALSE(chamado);
  EXPECT_FALSE(fs::exists(base / "T3"));
  EXPECT_TRUE(cap.tem("preparar: " + recusa));
  // An error of ao_fim comes after every terminal was finished.
  fs::remove_all(base / "T2");
  // T1 is accepted again thanks to its marker and merely refreshed. The failing callback changes
  // the message but does not take away the three terminals.
  e = p.comecar(m.inst, m.dados, base, 3, [](const std::vector<std::string>&) { throw ErroSO("disco cheio"); }, false);
  EXPECT_EQ(e["terminais"].size(), 3u);
  EXPECT_EQ(e["mensagem"], "parou: disco cheio");
}

TEST(Preparador, VinteECincoErrosMostraOsDezUltimosESegundosParados) {
  Mt5 m;
  for (int i = 1; i <= 25; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "f%02d.bin", i);
    apoio::escrever(m.inst / "Preso" / n, "x");
    fs::create_directories(m.tmp / "terminais" / "T1" / "Preso" / n / "d");  // each target blocked
  }
  // An empty marker is enough to have the folder accepted. Without it the job would refuse T1,
  // which already holds the blocked targets.
  apoio::escrever(m.tmp / "terminais" / "T1" / ".tarvelon", "");
  // Replaces the clock, so that seconds pass only when the test says so. It must be declared
  // before the guard that installs it, in order to outlive it.
  apoio::SistemaFalso so;
  apoio::Instalado inst(&so);
  Preparador p;
  Json e = p.comecar(m.inst, std::nullopt, m.tmp / "terminais", 1, {}, false);
  EXPECT_EQ(e["n_erros"], 25);
  ASSERT_EQ(e["erros"].size(), 10u);
  // Of 25 failures the list keeps the last ten, oldest first: f16 to f25. The counter above still
  // says 25.
  EXPECT_EQ(e["erros"][0].get<std::string>().rfind((m.inst / "Preso" / "f16.bin").string() + ": ", 0), 0u);
  EXPECT_EQ(e["erros"][9].get<std::string>().rfind((m.inst / "Preso" / "f25.bin").string() + ": ", 0), 0u);
  EXPECT_EQ(e["segundos"], 0);
  so.avancar(100);
  EXPECT_EQ(p.estado()["segundos"], 0);  // an ended job's time stays
  // The next start begins a new record.
  fs::remove_all(m.tmp / "terminais" / "T1" / "Preso");
  // With the obstacles gone, the 25 files that failed are the ones left to copy; the rest is
  // already up to date. Counters carried over from the first job would show up here.
  e = p.comecar(m.inst, std::nullopt, m.tmp / "terminais", 1, {}, false);
  EXPECT_EQ(e["n_erros"], 0);
  EXPECT_EQ(e["arquivos"], 25);
}

TEST(Preparador, SegundoComecarDuranteOTrabalhoERecusado) {
  Mt5 m;
  Preparador p;
  std::atomic<bool> liberar{false};
  // Holds the job in its running state until the test lets go. The limit of 60 seconds keeps a
  // failed test from hanging for good.
  p.comecar(m.inst, m.dados, m.tmp / "terminais", 1, [&](const std::vector<std::string>&) {
    esperar([&] { return liberar.load(); }, 60);
  });
  ASSERT_TRUE(esperar([&] { return p.estado()["feitos"] == 1; }, 60));
  Json antes = p.estado();
  // The running time moves on between the two readings, so it is taken out before they are
  // compared.
  antes.erase("segundos");
  try {
    // A different folder and count, so any trace of the refused call would show in the state or on
    // disk.
    p.comecar(m.inst, m.dados, m.tmp / "outros", 2);
    ADD_FAILURE() << "sem erro";
  } catch (const ErroPreparo& e) {
    EXPECT_STREQ(e.what(), "já estou preparando os MT5 de teste; espere terminar");
  }
  Json depois = p.estado();
  depois.erase("segundos");
  EXPECT_EQ(depois, antes);
  liberar = true;
  ASSERT_TRUE(esperar([&] { return !p.estado()["rodando"].get<bool>(); }, 60));
  EXPECT_FALSE(fs::exists(m.tmp / "outros"));
}

TEST(Preparador, DestruidoNoMeioVoltaLogoSemThreadEOProximoCompleta) {
  apoio::PastaTemporaria tmp;
  const fs::path inst = tmp / "MT5";
  apoio::escrever(inst / "terminal64.exe", "exe");
  // 20 folders of 100 files, plus the exe, make the 2001 files the sums below rely on.
  for (int d = 0; d < 20; ++d)
    for (int f = 0; f < 100; ++f)
      apoio::escrever(inst / ("pasta" + std::to_string(d)) / ("arquivo" + std::to_string(f) + ".dat"),
                      std::string(512, static_cast<char>('a' + d)));
  const int threads = threads_do_processo();
  {
    // The closing brace destroys the object while its job is most likely still copying; the
    // destructor has to stop the thread and join it.
    Preparador p;
    p.comecar(inst, std::nullopt, tmp / "terminais", 1);
  }
  // A joined thread may stay listed by the system for a moment after it
  // has ended.
  EXPECT_TRUE(apoio::esperar_ate([&] { return threads_do_processo() == threads; })) << threads_do_processo();
  // The marker went first: the next job accepts the cut folder and completes it.
  ASSERT_TRUE(fs::exists(tmp / "terminais" / "T1" / ".tarvelon"));
  int ja = 0;
  // Counts the files that came from the installation, leaving out the two that the preparation
  // writes itself.
  for (const auto& a : arquivos(tmp / "terminais" / "T1")) ja += a != ".tarvelon" && a != "config/common.ini";
  // The job was cut where it stood, not waited for to its end (however fast
  // or slow this machine copies).
  EXPECT_LT(ja, 2000);
  Preparador outro;
  Json e = outro.comecar(inst, std::nullopt, tmp / "terminais", 1, {}, false);
  EXPECT_EQ(e["mensagem"].get<std::string>().rfind("pronto: 1", 0), 0u) << e;
  // Files finished before the cut are not copied again. A half-written file under its final name
  // would be counted in both numbers and push the sum above 2001.
  EXPECT_EQ(e["arquivos"].get<int>() + ja, 2001);
  // A temporary file left over from the cut would make this larger.
  EXPECT_EQ(arquivos(tmp / "terminais" / "T1").size(), 2001u + 2u);  // the marker and config/common.ini
}

// ---------------------------------------------------------------- as a new user would

TEST(NovoUsuario, AcharPrepararERodarUmaBateria) {
  apoio::PastaTemporaria tmp;
  const fs::path pf = tmp / "Program Files", ad = tmp / "Roaming";
  const fs::path inst = pf / "MetaTrader 5";
  fs::create_directories(inst);
  apoio::colocar_substituto("terminal64", inst / "terminal64.exe");
  apoio::colocar_substituto("metatester64", inst / "metatester64.exe");
  // Price history and logs as big as a test afford: never copied.
  for (int i = 0; i < 8; ++i) {
    // Together 12 MiB: eight files of 1 MiB here and eight of 512 KiB in the logs.
    apoio::escrever(inst / "History" / "EURUSD" / (std::to_string(2016 + i) + ".hcc"), std::string(1 << 20, 'h'));
    apoio::escrever(inst / "logs" / ("2026010" + std::to_string(i + 1) + ".log"), std::string(1 << 19, 'l'));
  }
  const fs::path dados = ad / "MetaQuotes" / "Terminal" / "D0E8209F77C8CF37AD8BF550E51FF075";
  // The name of the data folder says nothing about the installation; this file is the link between
  // the two.
  apoio::escrever(dados / "origin.txt", utf16(inst.string() + "\r\n"));
  apoio::escrever(dados / "config" / "common.ini", utf16("[Common]\r\nLogin=5551234\r\nServer=Corretora-Real\r\n"));
  apoio::escrever(dados / "config" / "assistant.ini", utf16("[MCP.MetaTrader]\r\nEnable=1\r\n"));
  apoio::escrever(dados / "MQL5" / "Include" / "Trade.mqh", "//");
  apoio::escrever(dados / "MQL5" / "Experts" / "AoVivo.ex5", "ao vivo");

  Ambiente a("ProgramFiles", pf.string());
  Ambiente b("ProgramFiles(x86)", std::nullopt);
  Ambiente c("APPDATA", ad.string());
  auto lista = achar_instalacoes();
  ASSERT_EQ(lista.size(), 1u);
  EXPECT_EQ(lista[0].instalacao, inst.string());
  EXPECT_EQ(lista[0].dados, dados.string());
  EXPECT_TRUE(lista[0].tem_login);

  Preparador p;
  const fs::path base = tmp / "terminais";
  std::vector<std::string> terminais;
  // Both paths come from the discovery result, so its text form must be fit to pass straight on.
  p.comecar(lista[0].instalacao, plataforma::caminho_utf8(lista[0].dados), base, 3,
            [&](const std::vector<std::string>& t) { terminais = t; });
  ASSERT_TRUE(esperar([&] { return !p.estado()["rodando"].get<bool>(); }, 120));
  Json e = p.estado();
  EXPECT_EQ(e["mensagem"], "pronto: 3 MT5 de teste em " + base.string()) << e;
  EXPECT_EQ(e["n_erros"], 0);
  ASSERT_EQ(terminais.size(), 3u);
  for (const auto& t : terminais) {
    EXPECT_FALSE(fs::exists(fs::path(t) / "History")) << t;
    EXPECT_FALSE(fs::exists(fs::path(t) / "logs")) << t;
    EXPECT_FALSE(fs::exists(fs::path(t) / "MQL5" / "Experts" / "AoVivo.ex5")) << t;
    // The setting written as Enable=1 in the data folder must still read as 1 after the copy was
    // made safe.
    EXPECT_EQ(mcp_config::estado(mcp_config::ler(fs::path(t) / "config" / "assistant.ini").texto), "1");
  }

  // A battery on T1-T3 with the classic runner.
  std::vector<Terminal> ts;
  for (const auto& t : terminais) {
    // The copies arrive without robots, so the one under test is put into every terminal.
    apoio::escrever(fs::path(t) / "MQL5" / "Experts" / "Robo.ex5", "ex5");
    ts.emplace_back(fs::path(t));
  }
  Fila fila(tmp / "fila.db");
  std::vector<TesteMT5> bateria;
  // The three tests differ in their label alone.
  for (int i = 0; i < 3; ++i) {
    CamposTeste cp;
    cp.robo = "Robo.ex5";
    cp.simbolo = "EURUSD";
    cp.periodo = "H1";
    cp.inicio = "2021.01.01";
    cp.fim = "2021.03.31";
    cp.modelo = 1;
    cp.rotulo = "novo" + std::to_string(i);
    bateria.emplace_back(std::move(cp));
  }
  fila.adicionar("primeira", bateria);
  // Short pauses and steps keep the run quick, while the 30-second waits leave room for a slow
  // machine.
  OpcoesExecutor op;
  op.espera_testador_s = op.espera_testador_depois_s = 30;
  op.largada_max_s = 5;
  op.relatorio_estavel_s = 0.6;
  op.freio = false;
  op.intervalo_vigia_s = 0.2;
  op.pausa_fila_vazia_s = 0.1;
  op.subida_gradual_s = 0;
  op.cpu_max_pct = 100;
  op.memoria_planejada = false;
  op.passo_largada_s = op.passo_s = op.pausa_conferir_s = op.intervalo_trabalhadores_s = 0.05;
  DependenciasExecutor dep;
  dep.avisos = std::make_shared<avisos::Avisos>();
  // Fixed answers for internet and free memory, so the run does not depend on the state of the
  // machine.
  dep.checar_internet = [] { return true; };
  dep.memoria_livre = [] { return 50.0; };
  Executor ex(fila, ts, tmp / "resultados", op, dep);
  ex.rodar();
  // The state is read back from the queue, not from the local objects, and each test must have
  // ended as "feito".
  for (const auto& t : bateria) EXPECT_EQ((*fila.teste(t.id()))["estado"], "feito") << t.id();

  // A second preparation copies nothing of the installation tree: only the
  // two config files that making a copy safe changes, in each terminal.
  const auto arvore = arquivos(inst);
  e = p.comecar(inst, dados, base, 3, {}, false);
  EXPECT_EQ(e["arquivos"], 3 * 2) << e;
  EXPECT_EQ(arquivos(inst), arvore);
}
