/*
 * Checks what one call of `avisar` leaves behind: a log line, a line in the file if a path was
 * given, an entry in the history and, when allowed, a window. The fixture installs a fake system
 * that supplies the clock and records the windows instead of showing them. Windows come from
 * another thread, so the tests wait for the expected number, and sleep a little more where an
 * extra one would be an error. A failure in the file or the window must not stop the other steps
 * or reach the caller.
 */
#include "quorvex/nucleo/avisos.hpp"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/sistema_falso.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"

using namespace quorvex;
using avisos::Avisos;
namespace fs = std::filesystem;

namespace {

// Captures the log lines while alive.
class Captura {
 public:
  // The log output is one for the whole process and the lambda holds `this`, so only one capture
  // can work at a time and it must not be moved.
  Captura() {
    registro::definir_saida([this](registro::Nivel n, std::string_view, std::string_view m) {
      // Lines also arrive from the threads that show windows, while the test is reading.
      std::lock_guard<std::mutex> g(trava_);
      linhas_.emplace_back(n, std::string(m));
    });
  }
  // Sets an empty output and does not bring back an earlier one, so captures cannot be nested.
  ~Captura() { registro::definir_saida({}); }
  // Returns a copy, so the caller walks through it without holding the lock.
  std::vector<std::pair<registro::Nivel, std::string>> linhas() const {
    std::lock_guard<std::mutex> g(trava_);
    return linhas_;
  }
  // True when a line of that level begins with `inicio`. The lock is taken inside `linhas()`;
  // taking it here as well would block, as the mutex is not recursive.
  bool tem(registro::Nivel n, const std::string& inicio) const {
    for (const auto& [nivel, m] : linhas())
      if (nivel == n && m.rfind(inicio, 0) == 0) return true;
    return false;
  }

 private:
  mutable std::mutex trava_;
  std::vector<std::pair<registro::Nivel, std::string>> linhas_;
};

class AvisosTeste : public ::testing::Test {
 protected:
  apoio::SistemaFalso falso;
  // Declared after `falso`, so it is destroyed first and the fake is still alive while it is
  // installed.
  apoio::Instalado instalado{&falso};
  apoio::PastaTemporaria tmp;

  // Takes the fake's lock, so it must not be called by code that already holds it.
  size_t janelas() {
    std::lock_guard<std::mutex> g(falso.trava);
    return falso.janelas.size();
  }
};

}  // namespace

TEST_F(AvisosTeste, LinhaDoArquivoDataDoisBrancosTextoCrLf) {
  falso.definir_agora(1800000000.5);
  Avisos a(tmp / "logs/AVISOS.txt");
  a.avisar("disco", "O disco esta quase cheio (9.5 GB livres).", false);
  a.avisar("internet", "A internet voltou. Os testes continuaram.", false);
  // Built with the same local time function instead of a fixed text, so the test holds in any time
  // zone. The half second does not show: the date has 10 characters, a space and 8 for the time,
  // 19 in all.
  std::string data = plataforma::formatar_hora_local(1800000000.5, "%Y-%m-%d %H:%M:%S");
  EXPECT_EQ(data.size(), 19u);
  EXPECT_EQ(apoio::ler(tmp / "logs/AVISOS.txt"), data + "  O disco esta quase cheio (9.5 GB livres).\r\n" + data +
                                                     "  A internet voltou. Os testes continuaram.\r\n");
  auto h = a.historico();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"disco", "O disco esta quase cheio (9.5 GB livres)."}));
}

// The folder is looked for at each warning, not only when the object is made; the first line is
// lost with the old folder.
TEST_F(AvisosTeste, PastaApagadaEhCriadaDeNovo) {
  Avisos a(tmp / "logs/AVISOS.txt");
  a.avisar("x", "um", false);
  fs::remove_all(tmp / "logs");
  a.avisar("x", "dois", false);
  EXPECT_NE(apoio::ler(tmp / "logs/AVISOS.txt").find("  dois\r\n"), std::string::npos);
  EXPECT_EQ(apoio::ler(tmp / "logs/AVISOS.txt").find("um"), std::string::npos);
}

TEST_F(AvisosTeste, SemArquivoSoRegistroEHistorico) {
  Captura cap;
  Avisos a;
  a.avisar("login", "O MT5 de teste T1 nao conseguiu entrar na conta.");
  EXPECT_TRUE(cap.tem(registro::Nivel::AVISO, "AVISO: O MT5 de teste T1 nao conseguiu entrar na conta."));
  EXPECT_EQ(a.historico().size(), 1u);
  EXPECT_TRUE(fs::is_empty(tmp.caminho()));
  EXPECT_EQ(janelas(), 0u);  // windows off by default
}

// Times from the first box: 0 s shows it, 600 s is held back, and 600 + 1200 = 1800 s shows the
// next. The limit itself is enough, and the warning held back at 600 s does not start the interval
// again.
TEST_F(AvisosTeste, IntervaloDaJanelaPorCodigo) {
  falso.definir_agora(1800000000);
  Avisos a({}, true);
  a.avisar("memoria", "primeira");
  ASSERT_TRUE(falso.esperar_janelas(1));
  falso.avancar(600);
  a.avisar("memoria", "dez minutos depois");  // logged and kept, no box
  a.avisar("disco", "outro codigo");          // its own interval
  ASSERT_TRUE(falso.esperar_janelas(2));
  a.avisar("memoria", "sem tela", false);  // never a box, and holds nothing back
  falso.avancar(1200);                     // exactly 1800 s after the first box
  a.avisar("memoria", "de novo");
  ASSERT_TRUE(falso.esperar_janelas(3));
  // Gives a box that should not exist time to appear before the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> g(falso.trava);
  ASSERT_EQ(falso.janelas.size(), 3u);
  EXPECT_EQ(falso.janelas[0], (std::pair<std::string, std::string>{"Agente de testes MT5", "primeira"}));
  EXPECT_EQ(falso.janelas[1].second, "outro codigo");
  EXPECT_EQ(falso.janelas[2].second, "de novo");
}

TEST_F(AvisosTeste, AvisoSemTelaNaoAtrasaAJanelaSeguinte) {
  Avisos a({}, true);
  a.avisar("robo_sumiu", "sem tela", false);
  a.avisar("robo_sumiu", "com tela");
  ASSERT_TRUE(falso.esperar_janelas(1));
  Avisos desligado({}, false);
  desligado.avisar("robo_sumiu", "sink sem janelas");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(janelas(), 1u);
}

// Both warnings must be kept, but deciding on the box and noting its time has to be one step, or
// both threads would find the interval free.
TEST_F(AvisosTeste, DuasThreadsMesmoCodigoDuasLinhasUmaJanela) {
  Avisos a(tmp / "AVISOS.txt", true);
  std::thread t1([&] { a.avisar("internet", "A internet caiu."); });
  std::thread t2([&] { a.avisar("internet", "A internet caiu."); });
  t1.join();
  t2.join();
  ASSERT_TRUE(falso.esperar_janelas(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(janelas(), 1u);
  std::string s = apoio::ler(tmp / "AVISOS.txt");
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 2);
  EXPECT_EQ(a.historico().size(), 2u);
}

TEST_F(AvisosTeste, TextoDeForaFicaNumaLinhaENaoViraFormato) {
  Captura cap;
  Avisos a(tmp / "AVISOS.txt");
  // Mixes line breaks, which could forge a second dated entry, with percent signs that a format
  // function would try to read.
  std::string texto = "robo C:\\x\\%s%n%d.ex5 sumiu\r\nlinha falsa\n2026-01-01 00:00:00  outra\r";
  a.avisar("robo_sumiu", texto, false);
  std::string s = apoio::ler(tmp / "AVISOS.txt");
  // 21 skips the 19 characters of the date and the two spaces. Each line break inside, CR LF or
  // LF, becomes one space, and the final CR leaves none.
  EXPECT_EQ(s.substr(21), "robo C:\\x\\%s%n%d.ex5 sumiu linha falsa 2026-01-01 00:00:00  outra\r\n");
  EXPECT_TRUE(cap.tem(registro::Nivel::AVISO, "AVISO: robo C:\\x\\%s%n%d.ex5 sumiu linha falsa 2026"));
  EXPECT_EQ(a.historico()[0].second, texto);  // the holder still gets the text as passed
}

TEST_F(AvisosTeste, ArquivoQueNaoGravaSoRegistraEContinua) {
  Captura cap;
  fs::create_directories(tmp / "AVISOS.txt");  // a folder where the file should be
  Avisos a(tmp / "AVISOS.txt", true);
  a.avisar("disco", "disco cheio");
  EXPECT_TRUE(cap.tem(registro::Nivel::AVISO, "nao consegui gravar o aviso: "));
  EXPECT_EQ(a.historico().size(), 1u);
  EXPECT_TRUE(falso.esperar_janelas(1));  // the box decision is made as usual
}

TEST_F(AvisosTeste, JanelaQueFalhaSoRegistraNaThreadDela) {
  struct SemTela : apoio::SistemaFalso {
    void mostrar_aviso(const std::string&, const std::string&) override { throw ErroSO("sem area de trabalho"); }
  } sem_tela;
  // Takes the place of the fixture's fake until the test ends. `sem_tela` is declared first
  // because it must outlive this.
  apoio::Instalado outro(&sem_tela);
  Captura cap;
  Avisos a({}, true);
  a.avisar("login", "falhou");  // returns at once, no error
  // The error is thrown in the window's thread, so its log line may come after `avisar` has
  // returned.
  EXPECT_TRUE(apoio::esperar_ate(
      [&] { return cap.tem(registro::Nivel::AVISO, "nao consegui mostrar a janela de aviso: sem area de trabalho"); }));
}
