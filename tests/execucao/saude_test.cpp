/*
 * Runs the PC-health code against a fake operating system, so process lists, memory, TCP answers
 * and the clock are whatever a test sets. The base fixture installs that fake; the day-log fixture
 * adds a temporary folder and a fixed date, because the date decides which log files are read. Log
 * bytes go through decoding, splitting into lines and the login verdict, and the tests check these
 * stages alone and together. The brake tests move the fake clock to check spacing in time, but use
 * real threads and short real sleeps to check waiting and waking.
 */
#include "quorvex/execucao/saude.hpp"

#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/sistema_falso.hpp"
#include "quorvex/nucleo/texto.hpp"

using namespace quorvex;
using namespace quorvex::saude;
namespace fs = std::filesystem;
namespace pf = quorvex::plataforma;

namespace {

// Wall-clock seconds of a local date and time.
double local(int ano, int mes, int dia, int h, int m, int s) {
  // tm_year counts from 1900 and tm_mon from 0, so March 2026 goes in as 126 and 2. With tm_isdst
  // at -1, mktime works out daylight saving by itself.
  std::tm tm{};
  tm.tm_year = ano - 1900;
  tm.tm_mon = mes - 1;
  tm.tm_mday = dia;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

class SaudeTeste : public ::testing::Test {
 protected:
  apoio::SistemaFalso falso;
  apoio::Instalado instalado{&falso};

  int proc(const std::string& nome, double gb, bool negada = false) {
    apoio::SistemaFalso::Proc p;
    p.nome = nome;
    p.residente = static_cast<std::uint64_t>(gb * static_cast<double>(GB));
    p.memoria_negada = negada;
    return falso.adicionar(p);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Probes.

TEST_F(SaudeTeste, InternetParaNoPrimeiroQueResponde) {
  // An explicit empty list has nobody to answer and gives false, while no argument means the
  // default endpoints. The attempts are cleared before the second round because the fake keeps
  // adding to them and the exact list is compared.
  EXPECT_FALSE(internet_ok({}));
  EXPECT_FALSE(internet_ok());  // every default endpoint silent
  EXPECT_EQ(falso.tentativas_tcp.size(), 3u);
  falso.tentativas_tcp.clear();
  falso.tcp[{"8.8.8.8", 53}] = true;
  EXPECT_TRUE(internet_ok());
  EXPECT_EQ(falso.tentativas_tcp,
            (std::vector<std::pair<std::string, int>>{{"1.1.1.1", 443}, {"8.8.8.8", 53}}));  // the third not tried
  ASSERT_EQ(HOSTS_INTERNET.size(), 3u);
  EXPECT_EQ(HOSTS_INTERNET[0].porta, 443);
  EXPECT_EQ(HOSTS_INTERNET[2].porta, 53);
}

TEST_F(SaudeTeste, ProgramasPesados) {
  proc("chrome.exe", 0.6);
  proc("Terminal64.EXE", 9.0);  // the MT5 terminal, however it is capitalised
  proc("System", 5.0);          // a pseudo-process
  proc("chrome.exe", 0.6);      // two processes, one program: 1.2
  proc("quase.exe", 0.96);      // would show as 1.0 but is below the minimum
  proc("", 7.0);                // no name
  proc("sql.exe", 2.0, true);   // memory refused: counts 0
  // The minimum is compared with the unrounded sum per name: 0.6 + 0.6 = 1.2 stays, while 0.96
  // goes although one decimal would show 1.0.
  EXPECT_EQ(programas_pesados().size(), 1u);
  EXPECT_EQ(programas_pesados()[0].nome, "chrome.exe");
  EXPECT_DOUBLE_EQ(programas_pesados()[0].gb, 1.2);

  proc("a.exe", 3.0);
  proc("b.exe", 2.5);
  proc("c.exe", 4.0);
  // chrome.exe, with 1.2, is now fourth and falls to the cut. With a minimum of 3.5 the same three
  // are chosen first (4.0, 3.0, 2.5) and two of them are then dropped, which leaves c.exe.
  auto p = programas_pesados();
  ASSERT_EQ(p.size(), 3u);  // the heaviest three of four
  EXPECT_EQ(p[0].nome, "c.exe");
  EXPECT_EQ(p[1].nome, "a.exe");
  EXPECT_EQ(p[2].nome, "b.exe");
  // The cut to n comes before the minimum.
  EXPECT_EQ(programas_pesados(3, NOMES_MT5, 3.5).size(), 1u);
  EXPECT_TRUE(programas_pesados(3, NOMES_MT5, 50.0).empty());
}

// Equal sizes keep the order of arrival, so the sort by size must be stable; breaking ties by name
// would put a.exe first.
TEST_F(SaudeTeste, ProgramasPesadosEmpatesNaOrdemEmQueApareceram) {
  proc("z.exe", 2.0);
  proc("a.exe", 2.0);
  auto p = programas_pesados();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].nome, "z.exe");
  EXPECT_EQ(p[1].nome, "a.exe");
}

TEST_F(SaudeTeste, MemoriaDosMt5) {
  EXPECT_EQ(memoria_dos_mt5_gb(), 0.0);
  proc("terminal64.exe", 1.25);
  proc("METATESTER64.exe", 2.0);
  proc("metatester64.exe", 5.0, true);  // refused: not counted
  proc("chrome.exe", 4.0);
  // 1.25 + 2.0 is 3.25, an exact tie in binary, and rounding to one decimal takes the even digit:
  // 3.2, not 3.3.
  EXPECT_DOUBLE_EQ(memoria_dos_mt5_gb(), 3.2);
}

TEST_F(SaudeTeste, MemoriaLivrePct) {
  falso.definir_memoria(16 * GB, 4 * GB);
  EXPECT_DOUBLE_EQ(memoria_livre_pct(), 25.0);
  // A total of 0 allows no percentage. It must raise an error, since an answer of 0% free would
  // look like a full memory.
  falso.definir_memoria(0, 0);
  EXPECT_THROW(memoria_livre_pct(), ErroSO);
}

TEST(Saude, AvisosDoPc) {
  const std::string fraco4_32 =
      "PC fraco para testes em paralelo (4 nucleos, 32 GB). O agente vai usar 2 MT5. Enquanto os testes rodam, evite "
      "tarefas pesadas (jogos, video, outros programas grandes) para o PC nao ficar lento.";
  EXPECT_EQ(avisos_do_pc(InfoPC{4, 8, 32.0, 16.0}, 2), std::vector<std::string>{fraco4_32});
  // 5 cores and exactly 16 GB are both enough. At 15.9 GB the notice appears although its text
  // says 16 GB: the raw figure is compared and the rounded one is just shown.
  EXPECT_TRUE(avisos_do_pc(InfoPC{5, 10, 16.0, 8.0}, 3).empty());
  auto a = avisos_do_pc(InfoPC{8, 16, 15.9, 8.0}, 3);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_NE(a[0].find("(8 nucleos, 16 GB)"), std::string::npos);
  EXPECT_TRUE(avisos_do_pc(InfoPC{8, 16, 32.0, 8.0}, 3).empty());  // exactly a quarter free
  EXPECT_EQ(avisos_do_pc(InfoPC{4, 4, 15.8, 3.2}, 2),
            (std::vector<std::string>{
                "PC fraco para testes em paralelo (4 nucleos, 16 GB). O agente vai usar 2 MT5. Enquanto os testes "
                "rodam, evite tarefas pesadas (jogos, video, outros programas grandes) para o PC nao ficar lento.",
                "Pouca memoria livre agora (3.2 de 16 GB). Feche programas que nao esta usando; se faltar memoria o "
                "agente usa menos MT5."}));
  auto par = avisos_do_pc(InfoPC{8, 16, 14.5, 1.25}, 1);  // ties go to the even digit
  ASSERT_EQ(par.size(), 2u);
  EXPECT_NE(par[0].find("(8 nucleos, 14 GB)"), std::string::npos);
  EXPECT_NE(par[1].find("(1.2 de 14 GB)"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The memory brake, on the fake's monotonic clock.

TEST_F(SaudeTeste, FreioLimiteInicial) {
  // The limit stays between 1 and the maximum whatever is passed in: 9 is cut to 4, -2 is raised
  // to 1, and a maximum of 0 still lets one in, so work can't be shut out for good.
  EXPECT_EQ(Freio(4).limite(), 4);
  EXPECT_EQ(Freio(4, 10, 25, 1).limite(), 1);
  EXPECT_EQ(Freio(4, 10, 25, 9).limite(), 4);
  EXPECT_EQ(Freio(4, 10, 25, 0).limite(), 4);  // 0 counts as absent
  EXPECT_EQ(Freio(0).limite(), 1);
  EXPECT_EQ(Freio(4, 10, 25, -2).limite(), 1);
}

// Both thresholds are exclusive: exactly 10.0 does not lower the limit and exactly 25.0 does not
// raise it, and between them nothing moves. ajustar returns the change it really made, so it
// answers 0 at the floor of 1 and at the ceiling of 4.
TEST_F(SaudeTeste, FreioAjustarTabela) {
  struct Caso {
    int limite_antes;
    double livre;
    int resposta;
    int limite_depois;
  };
  // maximo 4, defaults, no interval.
  std::vector<Caso> casos = {
      {3, 5.0, -1, 2}, {1, 5.0, 0, 1},   {3, 10.0, 0, 3},  {3, 25.0, 0, 3},
      {3, 15.0, 0, 3}, {3, 30.0, +1, 4}, {4, 30.0, 0, 4},  {2, 9.99, -1, 1},
  };
  for (const auto& c : casos) {
    Freio f(4, 10.0, 25.0, c.limite_antes);
    EXPECT_EQ(f.ajustar(c.livre), c.resposta) << c.limite_antes << " " << c.livre;
    EXPECT_EQ(f.limite(), c.limite_depois) << c.limite_antes << " " << c.livre;
  }
}

TEST_F(SaudeTeste, FreioSubidaGradualEspacadaNoTempo) {
  Freio f(3, 10.0, 25.0, 1, 90.0);
  falso.avancar(10);
  EXPECT_EQ(f.ajustar(50.0), 0);
  falso.avancar(80);  // 90 s since construction: inclusive
  EXPECT_EQ(f.ajustar(50.0), 1);
  EXPECT_EQ(f.ajustar(50.0), 0);  // right after: wait again
  EXPECT_EQ(f.limite(), 2);
  // Just 50 of the 90 seconds have passed, yet the brake acts: lowering does not wait for the
  // interval, raising does. Counted from construction, the rise comes at 90 s, the brake at 140 s,
  // the refused rise at 229 s and the next one at 230 s.
  falso.avancar(50);
  EXPECT_EQ(f.ajustar(5.0), -1);  // a brake restarts the interval too
  falso.avancar(89);
  EXPECT_EQ(f.ajustar(50.0), 0);
  falso.avancar(1);
  EXPECT_EQ(f.ajustar(50.0), 1);
  EXPECT_EQ(f.limite(), 2);
}

// A waiter here looks at the stop request again only after an hour: a
// test that returns sooner shows that nothing waited.
constexpr double REEXAME_LONGO_S = 3600.0;

TEST_F(SaudeTeste, FreioEntrarComParada) {
  Evento parar;
  parar.definir();
  Freio f(1, 10.0, 25.0, std::nullopt, 0.0, REEXAME_LONGO_S);
  // The stop request matters only when no slot is free. The second call finds the single slot
  // taken and the stop already set, and must return before it sleeps.
  EXPECT_TRUE(f.entrar(parar));   // a free slot is taken even when stopping
  EXPECT_FALSE(f.entrar(parar));  // none free: at once, not after a wait
  f.sair();
  f.sair();  // one too many never goes below zero
  EXPECT_EQ(f.ativos(), 0);
}

TEST_F(SaudeTeste, FreioSairAcordaQuemEspera) {
  Evento parar;
  Freio f(2, 10.0, 25.0, 1, 0.0, REEXAME_LONGO_S);
  ASSERT_TRUE(f.entrar(parar));
  std::atomic<bool> entrou{false};
  std::thread t([&] {
    entrou = f.entrar(parar);
  });
  // Gives the thread time to reach its wait. From here to the join the checks are EXPECT, because
  // a failed ASSERT would return early and destroying a joinable std::thread ends the process.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entrou);
  f.sair();
  // Woken by the exit: the waiter's own look comes only in an hour.
  EXPECT_TRUE(apoio::esperar_ate([&] { return entrou.load(); }));
  t.join();
}

TEST_F(SaudeTeste, FreioSubidaDeixaEntrarExatamenteUm) {
  Evento parar;
  Freio f(3, 10.0, 25.0, 1);
  ASSERT_TRUE(f.entrar(parar));
  std::atomic<int> entraram{0};
  std::vector<std::thread> ts;
  // Adds the returned bool, 1 for a slot taken and 0 for a waiter sent away by the stop, so
  // entraram counts entries and not finished calls.
  for (int i = 0; i < 2; ++i) ts.emplace_back([&] { entraram += f.entrar(parar); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(entraram, 0);
  EXPECT_EQ(f.ajustar(50.0), 1);  // 1 -> 2 with one slot taken
  EXPECT_TRUE(apoio::esperar_ate([&] { return entraram >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(entraram, 1);
  parar.definir();  // the other sees the stop within about a second
  for (auto& t : ts) t.join();
  EXPECT_EQ(entraram, 1);
  // One slot belongs to this thread and one to the waiter let in by the rise; the waiter sent away
  // must leave no trace in the count.
  EXPECT_EQ(f.ativos(), 2);
}

// ---------------------------------------------------------------------------
// Day logs.

namespace {

class DiarioTeste : public SaudeTeste {
 protected:
  apoio::PastaTemporaria tmp;
  fs::path t1() { return tmp / "T1"; }

  void SetUp() override { falso.definir_agora(local(2026, 3, 10, 10, 30, 0)); }

  void log(const std::string& dia, const std::string& bytes) { apoio::escrever(t1() / "logs" / (dia + ".log"), bytes); }
  void log_fixture(const std::string& dia, const std::string& nome) { log(dia, apoio::ler(apoio::dados("diario/" + nome))); }

  static std::string u16(const std::string& texto, bool bom = true) {
    return (bom ? std::string("\xFF\xFE") : std::string()) + utf8_para_utf16le(texto);
  }
};

// The start lies a fraction after 10:00:00, yet the large-log test below expects lines stamped
// 10:00:00.000. The fraction therefore has to be dropped before comparing, or lines logged in the
// second of the launch would be lost.
const pf::DataHora DEZ_HORAS{2026, 3, 10, 10, 0, 0, 700000};

// The order matters: the verdict is the last Network line, so back() doubles as the expected login
// problem. Accents are written as UTF-8 byte escapes, independent of the encoding assumed for the
// source.
const std::vector<LinhaLog> FALHOU = {
    {"Terminal", "launched with /portable /config:C:\\Testes\\T1\\config_testes\\x.ini"},
    {"Terminal", "MetaTrader 5 x64 build 4620 started for MetaQuotes Ltd."},
    {"Network", "'51234567': connecting to MetaQuotes-Demo"},
    {"Network", "'51234567': authorization on MetaQuotes-Demo failed (Invalid account)"},
    {"Network", "'51234567': autoriza\xC3\xA7\xC3\xA3o recusada pela corretora \xE2\x80\x94 conta inv\xC3\xA1lida"},
};

}  // namespace

TEST_F(DiarioTeste, MesmasLinhasEmUtf16ComESemMarcaEUtf8) {
  for (const char* nome : {"login_falhou_bom.log", "login_falhou_sem_bom.log", "login_falhou_utf8.log"}) {
    log_fixture("20260310", nome);
    auto l = linhas_do_log(t1(), DEZ_HORAS);
    ASSERT_TRUE(l) << nome;
    EXPECT_EQ(*l, FALHOU) << nome;
  }
}

TEST_F(DiarioTeste, VereditoDoLoginNosDiarios) {
  struct Caso {
    const char* arquivo;
    std::optional<std::string> esperado;
  };
  std::vector<Caso> casos = {
      {"login_falhou_bom.log", FALHOU.back().second},
      {"login_falhou_sem_bom.log", FALHOU.back().second},
      {"login_falhou_utf8.log", FALHOU.back().second},
      {"login_ok_bom.log", std::nullopt},
      {"login_ok_sem_bom.log", std::nullopt},
  };
  for (const auto& c : casos) {
    log_fixture("20260310", c.arquivo);
    EXPECT_EQ(problema_de_login(linhas_do_log(t1(), DEZ_HORAS)), c.esperado) << c.arquivo;
    EXPECT_EQ(problema_de_login_desde(t1(), DEZ_HORAS), c.esperado) << c.arquivo;
  }
  // Everything is older than the start: nothing is claimed.
  log_fixture("20260310", "login_falhou_bom.log");
  auto tarde = linhas_do_log(t1(), pf::DataHora{2026, 3, 10, 10, 20, 0, 0});
  ASSERT_TRUE(tarde);
  EXPECT_TRUE(tarde->empty());
  EXPECT_EQ(problema_de_login(tarde), std::nullopt);
}

TEST_F(DiarioTeste, SemDiarioNenhum) {
  EXPECT_EQ(linhas_do_log(t1(), DEZ_HORAS), std::nullopt);
  EXPECT_EQ(problema_de_login(std::nullopt), std::nullopt);
  EXPECT_EQ(problema_de_login_desde(t1(), DEZ_HORAS), std::nullopt);
  // An existing but empty log gives an empty list, while a missing one gives nullopt; callers can
  // tell the two apart.
  log("20260310", "");
  auto vazio = linhas_do_log(t1(), DEZ_HORAS);
  ASSERT_TRUE(vazio);
  EXPECT_TRUE(vazio->empty());
}

TEST_F(DiarioTeste, DesdeOntemLeOntemEHoje) {
  pf::DataHora ontem{2026, 3, 9, 23, 59, 58, 0};
  log("20260310", u16("A\t0\t00:00:01.000\tTerminal\thoje\r\n"));
  auto so_hoje = linhas_do_log(t1(), ontem);
  ASSERT_TRUE(so_hoje);
  EXPECT_EQ(*so_hoje, (std::vector<LinhaLog>{{"Terminal", "hoje"}}));
  // The start time filters its own day only. 23:59:57.999 is dropped, 23:59:58.000 is kept because
  // the bound is inclusive, and 00:00:01 of today is kept although its clock reading is smaller.
  log("20260309", u16("A\t0\t23:59:57.999\tTerminal\tcedo demais\r\nA\t0\t23:59:58.000\tTerminal\tontem\r\n"));
  log("20260308", u16("A\t0\t23:59:59.000\tTerminal\tanteontem\r\n"));
  auto ambos = linhas_do_log(t1(), ontem);
  ASSERT_TRUE(ambos);
  EXPECT_EQ(*ambos, (std::vector<LinhaLog>{{"Terminal", "ontem"}, {"Terminal", "hoje"}}));
  // Days in between are not read.
  auto anteontem = linhas_do_log(t1(), pf::DataHora{2026, 3, 8, 0, 0, 0, 0});
  EXPECT_EQ(*anteontem, (std::vector<LinhaLog>{{"Terminal", "anteontem"}, {"Terminal", "hoje"}}));
}

TEST(Saude, ProblemaDeLogin) {
  using L = std::vector<LinhaLog>;
  const LinhaLog iniciou{"Terminal", "launched with /portable"};
  const std::string fixo = "o MT5 abriu mas nao entrou na conta da corretora";
  struct Caso {
    L linhas;
    std::optional<std::string> esperado;
  };
  // Without a Terminal line that begins with "launched with" nothing is claimed. With one,
  // "authorized on" in a Network line clears the login, even if it stands before the launch or a
  // failure follows it. Otherwise the last Network message is reported, even an empty one, and the
  // fixed sentence is used when there is none. Source names and both phrases are matched with
  // their exact case.
  std::vector<Caso> casos = {
      {{}, std::nullopt},
      {{iniciou}, fixo},
      {{iniciou, {"Network", "a"}, {"Network", "b"}}, "b"},
      {{iniciou, {"Network", "a"}, {"Network", ""}}, ""},
      {{iniciou, {"Network", "x authorized on y"}, {"Network", "depois falhou"}}, std::nullopt},
      {{{"Network", "'1': authorized on Demo"}, iniciou}, std::nullopt},
      {{{"Network", "sem inicio"}}, std::nullopt},
      {{{"Launcher", "launched with /portable"}, {"Network", "falha"}}, std::nullopt},
      {{{"Terminal", "Launched with /portable"}, {"Network", "falha"}}, std::nullopt},
      {{{"Terminal", " launched with"}}, std::nullopt},
      {{iniciou, {"network", "authorized on"}}, fixo},
      {{iniciou, {"Network", "Authorized on"}}, "Authorized on"},
  };
  for (size_t i = 0; i < casos.size(); ++i) EXPECT_EQ(problema_de_login(casos[i].linhas), casos[i].esperado) << i;
}

TEST_F(DiarioTeste, LinhasRuinsSaoPuladas) {
  log("20260310", u16("A\t0\t10:00:01\tNetwork\n"                  // four columns
                      "A\t0\t9:15:00.000\tNetwork\tuma casa\r\n"     // one-digit hour
                      "A\t0\t10:61:00.000\tNetwork\tminuto ruim\r"   // not a time
                      "A\t0\t10:00:01\tNetwork\tsem fracao\x0B"      // other breaks end lines too
                      "A\t0\t10:00:02.5\tNetwork\tcom\ttab\textra\xE2\x80\xA8"
                      "\r\n\r\n"
                      "A\t0\t10:00:03.000\tNetwork\t\r\n",
                      false));
  // The fifth column is the message, so "com", "tab", "extra" yields just "com". A time without a
  // fraction is accepted, an empty message is kept and blank lines leave nothing.
  auto l = linhas_do_log(t1(), DEZ_HORAS);
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (std::vector<LinhaLog>{{"Network", "sem fracao"}, {"Network", "com"}, {"Network", ""}}));
}

TEST(Saude, TextoDoLog) {
  // Lengths are passed because the bytes contain zeros, at which a plain literal would end. Some
  // literals below are split in two since the letter a is a hex digit and would be swallowed by
  // the \x escape before it.
  EXPECT_EQ(texto_do_log(std::string("\xFE\xFF\0a\0\xE9", 6)), "a\xC3\xA9");         // big-endian by its mark
  EXPECT_EQ(texto_do_log(std::string("a\0b\0", 4)), "ab");                           // zeros say UTF-16 LE
  EXPECT_EQ(texto_do_log(std::string("a\0", 2)), std::string("a\0", 2));            // too short to tell: UTF-8
  EXPECT_EQ(texto_do_log(std::string("\xFF\xFE" "a\0b", 5)), "a\xEF\xBF\xBD");     // odd byte left over
  EXPECT_EQ(texto_do_log(std::string("\xFF\xFE\x00\xD8" "a\0", 6)), "\xEF\xBF\xBD" "a");  // lone surrogate
  EXPECT_EQ(texto_do_log(std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6)), "\xF0\x9F\x98\x80");
  EXPECT_EQ(texto_do_log("ol\xE1!"), "ol\xEF\xBF\xBD!");                             // bad UTF-8 byte
  EXPECT_EQ(texto_do_log(""), "");
}

// The log is read in pieces: a character or a CR LF cut by a piece boundary
// must come out as if the file had been read whole.
TEST_F(DiarioTeste, DiarioGrandeLidoAosPedacos) {
  const std::string pre = "AA\t0\t10:00:00.000\tTerminal\t";
  for (bool utf16 : {true, false}) {
    std::string arquivo = utf16 ? "\xFF\xFE" : "";
    std::vector<LinhaLog> esperado;
    auto bytes = [&](const std::string& t) { return utf16 ? utf8_para_utf16le(t) : t; };
    auto add = [&](const std::string& msg) {
      arquivo += bytes(pre + msg + "\r\n");
      esperado.emplace_back("Terminal", msg);
    };
    // Pads with lines until `alvo` bytes are written.
    auto encher = [&](size_t alvo) {
      // Each line costs its message plus 29 characters: 27 of prefix and 2 of CR LF. The loop
      // stops with at most 400 characters to go and, once it has run, more than 400 - 329 = 71, so
      // the last filler has a positive length and lands exactly on the target.
      size_t por_char = utf16 ? 2 : 1;
      while (arquivo.size() + 400 * por_char < alvo) add(std::string(300, 'x'));
      size_t resta = (alvo - arquivo.size()) / por_char;
      add(std::string(resta - pre.size() - 2, 'y'));
      ASSERT_EQ(arquivo.size(), alvo);
    };
    const size_t MiB = 1 << 20;
    // A character of several bytes straddling the first boundary.
    std::string grande = utf16 ? "\xF0\x9F\x98\x80" : "\xC3\xA7";  // a surrogate pair / a two-byte letter
    // Leaves room for the prefix and one more unit before 1 MiB. The first half of the character
    // (one surrogate, or byte C3) is then the last thing before the boundary and the rest comes
    // after it.
    encher(MiB - (utf16 ? 2 : 1) - pre.size() * (utf16 ? 2 : 1));
    add(grande + "fim");
    // A CR LF straddling the second boundary.
    std::string msg(40, 'z');
    // Prefix, message and CR end exactly at 2 MiB, so LF opens the next piece. Treating the two as
    // separate breaks must not add or lose a line.
    encher(2 * MiB - (utf16 ? 2 : 1) - (pre.size() + msg.size()) * (utf16 ? 2 : 1));
    add(msg);
    add("ultima");
    log("20260310", arquivo);
    auto l = linhas_do_log(t1(), DEZ_HORAS);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->size(), esperado.size()) << utf16;
    EXPECT_TRUE(*l == esperado) << utf16;
    // The same text decoded whole gives the same lines.
    EXPECT_EQ(dividir_linhas(texto_do_log(arquivo)).size(), esperado.size());
  }
}
