/*
 * Exercises three helpers: the TravaUnica file lock, the SemSuspensao guard and the autoiniciar
 * shortcut. The lock tests need a second process, so filho_com_trava starts one that reports once
 * it holds the lock, and matar ends it abruptly; the Windows and POSIX branches offer the same
 * functions. The guard tests install a recording system and a log sink, both shared by the whole
 * process, so each must be put back before the local object behind it dies. The autoiniciar tests
 * write inside temporary folders.
 */
#include "quorvex/nucleo/sistema.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <memory>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"

using namespace quorvex;
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// Another process that takes the lock (the stand-in that holds it) and
// waits to be killed.
using Filho = std::unique_ptr<apoio::Processo>;

// Starts the substitute program with the lock path, a ready marker and a release marker, then
// polls until the ready marker appears, the child ends or 30 seconds pass. Null means the lock was
// never reported as held.
Filho filho_com_trava(const fs::path& arquivo) {
  const fs::path pronto = arquivo.parent_path().parent_path() / "pronto";
  auto p = std::make_unique<apoio::Processo>(std::vector<std::string>{
      apoio::substituto("segura_trava").string(), arquivo.string(), pronto.string(), (pronto.parent_path() / "soltar").string()});
  const double limite = plataforma::monotonico() + 30;
  while (!fs::exists(pronto) && !p->esperar(0.01) && plataforma::monotonico() < limite) {
  }
  if (!fs::exists(pronto)) return nullptr;
  return p;
}

bool valido(const Filho& f) { return f != nullptr; }
void matar(Filho& f) { f->matar(); }
#else
using Filho = pid_t;
bool valido(pid_t f) { return f > 0; }
// Waiting after the kill returns once the child has ended, so its lock is already free when the
// caller tries to take it.
void matar(pid_t f) {
  ::kill(f, SIGKILL);
  ::waitpid(f, nullptr, 0);
}

// A child process that takes the lock, tells the parent through a pipe and
// then waits to be killed.
pid_t filho_com_trava(const fs::path& arquivo) {
  int canal[2];
  if (::pipe(canal) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(canal[0]);
    char r = 'n';
    try {
      // Static because an automatic object would be destroyed at the end of the try block,
      // releasing the lock before the parent can test it.
      static sistema::TravaUnica t(arquivo);
      t.entrar();
      r = 's';
    } catch (...) {
    }
    if (::write(canal[1], &r, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(canal[1]);
  char r = 0;
  // The parent has closed its own write end, so a child that exits without writing gives a read of
  // 0 here instead of blocking. An 'n' means that building or entering the guard threw.
  if (::read(canal[0], &r, 1) != 1 || r != 's') {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ::close(canal[0]);
  return pid;
}
#endif

}  // namespace

TEST(TravaUnica, OutroProcessoSeguraEAoMorrerSoltaNaHora) {
  apoio::PastaTemporaria tmp;
  fs::path arquivo = tmp / "dados/agente.lock";
  Filho filho = filho_com_trava(arquivo);
  ASSERT_TRUE(valido(filho));

  sistema::TravaUnica t(arquivo);
  try {
    t.entrar();
    FAIL() << "a trava de outro processo foi tomada";
  } catch (const sistema::JaRodando& e) {
    EXPECT_STREQ(e.what(),
                 "Ja existe um agente rodando neste PC. Feche a outra janela do agente ou espere ela terminar.");
  }
  EXPECT_FALSE(t.segura());

  // Killed without any chance to clean up: the system drops its lock.
  matar(filho);
  EXPECT_TRUE(fs::exists(arquivo));
  t.entrar();
  EXPECT_TRUE(t.segura());
  t.sair();
  // Releasing keeps the file, so its presence says nothing about whether the lock is held.
  EXPECT_TRUE(fs::exists(arquivo));
  EXPECT_EQ(fs::file_size(arquivo), 0u);
}

TEST(TravaUnica, DuasGuardasNoMesmoProcessoSeExcluemEReentram) {
  apoio::PastaTemporaria tmp;
  fs::path arquivo = tmp / "a/b/agente.lock";
  sistema::TravaUnica a(arquivo);
  EXPECT_FALSE(fs::exists(arquivo));  // building touches nothing
  a.sair();                           // leaving a guard that holds nothing does nothing
  a.entrar();
  EXPECT_TRUE(fs::is_regular_file(arquivo));
  {
    sistema::TravaUnica b(arquivo);
    EXPECT_THROW(b.entrar(), sistema::JaRodando);
    // A guard that already holds the lock is refused as well: entrar is not recursive.
    EXPECT_THROW(a.entrar(), sistema::JaRodando);
  }
  a.sair();
  a.sair();
  {
    sistema::TravaUnica b(arquivo);
    b.entrar();  // released by its destructor
  }
  a.entrar();
  EXPECT_TRUE(a.segura());
}

// A system error while opening must stay distinct from "already running". The JaRodando handler
// stands before the ErroSO one, so the two are told apart whatever the relation between the types.
TEST(TravaUnica, FalhaAoAbrirNaoViraJaRodando) {
  apoio::PastaTemporaria tmp;
  fs::create_directories(tmp / "dados/agente.lock");  // a folder in the file's place
  sistema::TravaUnica t(tmp / "dados/agente.lock");
  try {
    t.entrar();
    FAIL();
  } catch (const sistema::JaRodando&) {
    FAIL() << "erro do sistema virou JaRodando";
  } catch (const ErroSO&) {
  }
  apoio::escrever(tmp / "arquivo", "x");  // a file in the folder's place
  sistema::TravaUnica u(tmp / "arquivo/agente.lock");
  EXPECT_THROW(u.entrar(), ErroSO);
}

namespace {
struct SistemaRegistrado : plataforma::SistemaNativo {
  std::vector<std::uint32_t> pedidos;
  bool falhar = false;
  // The request is recorded before the throw, so pedidos counts failed calls too.
  void estado_execucao(std::uint32_t f) override {
    pedidos.push_back(f);
    if (falhar) throw ErroSO("sem kernel32");
  }
};

// The sink captures this, so the object must stay in place until its destructor puts an empty sink
// back.
struct Captura {
  std::vector<std::string> linhas;
  Captura() {
    registro::definir_saida([this](registro::Nivel n, std::string_view, std::string_view m) {
      if (n >= registro::Nivel::AVISO) linhas.emplace_back(m);
    });
  }
  ~Captura() { registro::definir_saida({}); }
};
}  // namespace

TEST(SemSuspensao, PedeEDevolveOEstadoDeExecucao) {
  SistemaRegistrado s;
  plataforma::usar_sistema(&s);
  {
    sistema::SemSuspensao g;
    g.entrar();
    EXPECT_EQ(s.pedidos, std::vector<std::uint32_t>{0x80000001u});
  }
  EXPECT_EQ(s.pedidos, (std::vector<std::uint32_t>{0x80000001u, 0x80000000u}));
  {
    sistema::SemSuspensao nunca_entrou;
  }
  EXPECT_EQ(s.pedidos.size(), 2u);
  plataforma::usar_sistema(nullptr);
}

TEST(SemSuspensao, FalhaAvisaUmaVezNaEntradaESegue) {
  SistemaRegistrado s;
  s.falhar = true;
  plataforma::usar_sistema(&s);
  Captura c;
  {
    sistema::SemSuspensao g;
    g.entrar();
  }
  // Undone before the ASSERT, which returns from the test on failure and would leave a dead local
  // installed as the system.
  plataforma::usar_sistema(nullptr);
  ASSERT_EQ(c.linhas.size(), 1u);
  EXPECT_EQ(c.linhas[0], "nao consegui impedir a suspensao do Windows: sem kernel32");
  // Leaving the guard still makes its request, but that second failure logs no warning: two
  // requests, one line.
  EXPECT_EQ(s.pedidos.size(), 2u);
}

TEST(Autoiniciar, ConteudoDoAtalho) {
  // A percent sign is doubled because a batch file would otherwise read it as the start of a
  // variable: 100% becomes 100%%. The switch to code page 65001 comes before cd, so that the
  // path's UTF-8 bytes are read as such.
  std::string esperado =
      "@echo off\r\n"
      "rem Criado pelo agente de testes MT5: continua a fila depois de falta de luz ou reinicio.\r\n"
      "rem Para desligar: rode 'tarvelon.exe autoiniciar desligar' (ou apague este arquivo).\r\n"
      "chcp 65001 >nul\r\n"
      "cd /d \"C:\\Users\\Jo\xC3\xA3o\\Meus Robos 100%%\\Tarvelon\"\r\n"
      "call tarvelon_ambiente.bat\r\n"
      "if not exist logs mkdir logs\r\n"
      "%PY% rodar >> logs\\agente_automatico.txt 2>&1\r\n";
  EXPECT_EQ(sistema::conteudo_atalho(plataforma::caminho_utf8("C:\\Users\\Jo\xC3\xA3o\\Meus Robos 100%\\Tarvelon")), esperado);
  // A quote would close the quoted cd argument and a line break would split the command, so such
  // paths are refused instead of escaped.
  for (const char* ruim : {"C:\\a\"b", "C:\\a\rb", "C:\\a\nb"})
    EXPECT_THROW(sistema::conteudo_atalho(plataforma::caminho_utf8(ruim)), ErroValor) << ruim;
}

TEST(Autoiniciar, LigaDesligaEPastaPadrao) {
  apoio::PastaTemporaria tmp;
  fs::path raiz = tmp / "programa";
  fs::create_directories(raiz);
  fs::path inicio = tmp / "Startup";
  fs::path f = sistema::autoiniciar(true, raiz, inicio);
  EXPECT_EQ(f, inicio / "agente_testes_mt5.bat");
  std::string primeira = apoio::ler(f);
  EXPECT_EQ(primeira, sistema::conteudo_atalho(raiz));
  EXPECT_EQ(apoio::ler(raiz / "tarvelon_ambiente.bat"), sistema::conteudo_lancador());
  // A launcher that is already there is left alone.
  apoio::escrever(raiz / "tarvelon_ambiente.bat", "set PY=outro\r\n");
  EXPECT_EQ(sistema::autoiniciar(true, raiz, inicio), f);
  EXPECT_EQ(apoio::ler(f), primeira);
  EXPECT_EQ(apoio::ler(raiz / "tarvelon_ambiente.bat"), "set PY=outro\r\n");
  size_t n = 0;
  for (auto& e : fs::directory_iterator(inicio)) n += e.is_regular_file();
  EXPECT_EQ(n, 1u);

  EXPECT_EQ(sistema::autoiniciar(false, raiz, inicio), f);
  EXPECT_FALSE(fs::exists(f));
  EXPECT_EQ(sistema::autoiniciar(false, raiz, inicio), f);  // already gone: no error

  // A refused folder writes nothing.
  EXPECT_THROW(sistema::autoiniciar(true, tmp / "a\"b", tmp / "outra"), ErroValor);
  EXPECT_FALSE(fs::exists(tmp / "outra"));
}

TEST(Autoiniciar, SemAppdataAPastaERelativaAPastaAtual) {
  apoio::PastaTemporaria tmp;
  const char* antes = std::getenv("APPDATA");
  // Copied because the setenv and unsetenv calls below may invalidate the pointer from getenv;
  // afterwards antes serves just as a null test.
  std::string guardado = antes ? antes : "";
  fs::path cwd = fs::current_path();
  ::unsetenv("APPDATA");
  fs::current_path(tmp.caminho());
  EXPECT_EQ(sistema::pasta_inicializar(), fs::path("Microsoft/Windows/Start Menu/Programs/Startup"));
  fs::path f = sistema::autoiniciar(true, tmp.caminho(), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(tmp / "Microsoft/Windows/Start Menu/Programs/Startup/agente_testes_mt5.bat"));
  EXPECT_TRUE(f.is_relative());
  ::setenv("APPDATA", plataforma::texto_utf8(tmp / "ad").c_str(), 1);
  EXPECT_EQ(sistema::pasta_inicializar(), tmp / "ad/Microsoft/Windows/Start Menu/Programs/Startup");
  // The working folder has to be restored before tmp goes out of scope, since it currently lies
  // inside it.
  fs::current_path(cwd);
  if (antes)
    ::setenv("APPDATA", guardado.c_str(), 1);
  else
    ::unsetenv("APPDATA");
}
