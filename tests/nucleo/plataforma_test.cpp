#include "quorvex/nucleo/plataforma.hpp"

#ifndef _WIN32  // POSIX processes, signals and modes; the Windows side: plataforma_windows_test.cpp
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif  // !_WIN32

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/texto.hpp"

using namespace quorvex;
namespace fs = std::filesystem;
namespace pf = plataforma;

// One reader loops while four threads replace the same file. The two contents are long runs of a
// single letter, so a short file or a mixture of both equals neither string and is counted.
TEST(Plataforma, GravacaoAtomicaNuncaMostraMeioArquivo) {
  apoio::PastaTemporaria tmp;
  fs::path alvo = tmp / "sub/estado.json";
  std::string a(200000, 'a'), b(200000, 'b');
  // Written before the reader starts, so the reader never meets an absent file. The test does not
  // create the folder "sub", so this call has to.
  plataforma::gravar_atomico(alvo, a);
  std::atomic<bool> parar{false};
  std::atomic<int> ruins{0};
  std::thread leitor([&] {
    while (!parar) {
      std::string s = apoio::ler(alvo);
      if (s != a && s != b) ++ruins;
    }
  });
  std::vector<std::thread> escritores;
  for (int k = 0; k < 4; ++k)
    escritores.emplace_back([&, k] {
      // Neighbouring writers are out of step: at i = 0 writer 0 writes b and writer 1 writes a, so
      // the content really changes during the run.
      for (int i = 0; i < 50; ++i) plataforma::gravar_atomico(alvo, (i + k) % 2 ? a : b);
    });
  for (auto& t : escritores) t.join();
  // Raised only after the writers are joined, so the reader has watched the file through every
  // replacement.
  parar = true;
  leitor.join();
  EXPECT_EQ(ruins, 0);
  // No temporary is left behind.
  size_t n = 0;
  // is_regular_file gives 0 or 1, so n counts files; the expected 1 is estado.json alone.
  for (auto& e : fs::directory_iterator(tmp / "sub")) n += e.is_regular_file();
  EXPECT_EQ(n, 1u);
}

TEST(Plataforma, LeituraEGravacao) {
  apoio::PastaTemporaria tmp;
  // The length 3 is given because a plain literal would stop at the NUL. Writing and reading must
  // both carry that byte through.
  plataforma::gravar_arquivo(tmp / "x", std::string("a\0b", 3));
  EXPECT_EQ(plataforma::ler_arquivo(tmp / "x"), std::string("a\0b", 3));
  EXPECT_THROW(plataforma::ler_arquivo(tmp / "nada"), ErroSO);
  // A folder must be an error too. On Linux a folder can be opened for reading and only the read
  // itself fails, so checking the open alone would not be enough.
  EXPECT_THROW(plataforma::ler_arquivo(tmp.caminho()), ErroSO);
  // Unlike gravar_atomico, this function does not create the folders above the file.
  EXPECT_THROW(plataforma::gravar_arquivo(tmp / "nao/existe/x", "a"), ErroSO);
}

TEST(Plataforma, MoverNuncaSobrescreve) {
  apoio::PastaTemporaria tmp;
  apoio::escrever(tmp / "a.txt", "conteudo");
  fs::create_directories(tmp / "destino");
  plataforma::mover(tmp / "a.txt", tmp / "destino/b.txt");
  EXPECT_FALSE(fs::exists(tmp / "a.txt"));
  EXPECT_EQ(apoio::ler(tmp / "destino/b.txt"), "conteudo");

  apoio::escrever(tmp / "c.txt", "outro");
  // The target name is taken, so the move fails, and the next two lines check that both files keep
  // their contents.
  EXPECT_THROW(plataforma::mover(tmp / "c.txt", tmp / "destino/b.txt"), ErroSO);
  EXPECT_EQ(apoio::ler(tmp / "c.txt"), "outro");
  EXPECT_EQ(apoio::ler(tmp / "destino/b.txt"), "conteudo");
  EXPECT_THROW(plataforma::mover(tmp / "sumiu.txt", tmp / "destino/d.txt"), ErroSO);
  // An absent destination folder is an error and is not created on the way.
  EXPECT_THROW(plataforma::mover(tmp / "c.txt", tmp / "nao_existe/d.txt"), ErroSO);

  // Across file systems (the temporary folder and /dev/shm, where they differ).
  std::error_code ec;
  // The error_code overload turns an absent /dev/shm into false instead of an exception, so the
  // rest is skipped on systems without it.
  if (fs::is_directory("/dev/shm", ec)) {
    // Unseeded, rand gives the same numbers in every run, so the time is appended to keep the name
    // from meeting a file of an earlier run.
    fs::path outro = fs::path("/dev/shm") / ("tarvelon_mover_" + std::to_string(std::rand()) + std::to_string(std::time(nullptr)));
    plataforma::mover(tmp / "c.txt", outro);
    EXPECT_EQ(apoio::ler(outro), "outro");
    EXPECT_FALSE(fs::exists(tmp / "c.txt"));
    // Moving back tests the opposite direction and also empties /dev/shm, which lies outside the
    // temporary folder.
    plataforma::mover(outro, tmp / "c.txt");
    EXPECT_EQ(apoio::ler(tmp / "c.txt"), "outro");
    EXPECT_FALSE(fs::exists(outro));
  }
}

// Movers of several files onto one name at the same moment: one wins, the
// others fail with EEXIST and keep their file.
TEST(Plataforma, MoverAoMesmoTempoSoUmGanha) {
  apoio::PastaTemporaria tmp;
  for (int rodada = 0; rodada < 20; ++rodada) {
    // A new target in each round, because the winner of the round before still occupies the old
    // name.
    const fs::path alvo = tmp / ("alvo" + std::to_string(rodada));
    std::vector<std::thread> ts;
    std::atomic<int> ganhos{0}, existe{0};
    for (int i = 0; i < 8; ++i) {
      // Each source is written before its own thread starts. The winner's file of the last round
      // was moved away, so it must be made again.
      apoio::escrever(tmp / ("f" + std::to_string(i)), std::to_string(i));
      ts.emplace_back([&, i] {
        try {
          plataforma::mover(tmp / ("f" + std::to_string(i)), alvo);
          ++ganhos;
        } catch (const ErroSO& e) {
          // A failure with another code is counted nowhere, so it shows as fewer than seven below.
          if (e.codigo() == EEXIST) ++existe;
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(ganhos, 1);
    EXPECT_EQ(existe, 7);
    int restantes = 0;
    for (int i = 0; i < 8; ++i) restantes += fs::exists(tmp / ("f" + std::to_string(i)));
    // Only the winner's source is gone: 8 - 1 = 7.
    EXPECT_EQ(restantes, 7);
  }
}

TEST(Plataforma, ArquivoTemporarioUnicoEVazio) {
  // Both calls use the same prefix and suffix, so the difference between the names has to come
  // from the function itself.
  const fs::path a = plataforma::criar_arquivo_temporario("tv_teste_", ".log");
  const fs::path b = plataforma::criar_arquivo_temporario("tv_teste_", ".log");
  EXPECT_NE(a, b);
  for (const auto& p : {a, b}) {
    EXPECT_TRUE(fs::is_regular_file(p));
    EXPECT_EQ(fs::file_size(p), 0u);
    // rfind with position 0 can match only at the start, so a result of 0 means that the name
    // begins with the prefix.
    EXPECT_EQ(p.filename().string().rfind("tv_teste_", 0), 0u);
    EXPECT_EQ(p.extension(), ".log");
    // Compared with one final separator: the system's temporary folder may come with one.
    EXPECT_EQ(pf::texto_utf8(p.parent_path() / ""), pf::texto_utf8(fs::temp_directory_path() / "")) << p;
    fs::remove(p);
  }
}

TEST(Plataforma, RelogioSubstituivel) {
  // Deriving from SistemaNativo replaces the clock alone; the other calls keep their native
  // behaviour.
  struct Parado : plataforma::SistemaNativo {
    double agora() override { return 1000.0; }
  } parado;
  plataforma::usar_sistema(&parado);
  EXPECT_EQ(plataforma::agora(), 1000.0);
  // nullptr brings the native system back. It has to happen before the test returns, because the
  // pointer given above is to a local object.
  plataforma::usar_sistema(nullptr);
  // 1.7e9 seconds after 1970 falls in November 2023, so a correctly set clock is past it while the
  // fixed 1000.0 is not.
  EXPECT_GT(plataforma::agora(), 1.7e9);
  double a = plataforma::monotonico();
  plataforma::dormir(0.01);
  // One millisecond less than the requested ten leaves room for timer rounding.
  EXPECT_GE(plataforma::monotonico() - a, 0.009);
}

TEST(Plataforma, JuntarComoWindows) {
  struct Caso {
    const char *base, *rel, *esperado;
  };
  // A relative part starting with a backslash keeps only the base's drive. "c:b" is on the base's
  // drive, compared without case, so it is joined to the folder but keeps its own drive letter:
  // c:\a\b. "D:b" is on another drive, so the base is dropped. "C:" with "x" gets no separator,
  // since C:\x would be the drive's root, another place.
  std::vector<Caso> casos = {
      {"C:\\a", "b", "C:\\a\\b"},        {"C:\\a\\", "b", "C:\\a\\b"},     {"C:\\a", "\\b", "C:\\b"},
      {"C:\\a", "D:\\b", "D:\\b"},       {"C:\\a", "c:b", "c:\\a\\b"},     {"C:\\a", "D:b", "D:b"},
      {"\\\\srv\\sh", "x", "\\\\srv\\sh\\x"}, {"C:", "x", "C:x"},
  };
  for (const auto& c : casos) EXPECT_EQ(plataforma::juntar_windows(c.base, c.rel), c.esperado) << c.base << " + " << c.rel;
}

// ---------------------------------------------------------------------------
// Processes and machine, against the real system.

#ifndef _WIN32  // POSIX processes, signals and modes; the Windows side: plataforma_windows_test.cpp
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

namespace {

namespace pf = plataforma;

// Polls `cond` for up to `segundos` of real time.
template <class F>
bool ate(F cond, double segundos = apoio::ESPERA_S) {
  // The steady clock is used so that a change of the system's date neither shortens nor lengthens
  // the wait.
  auto limite = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  // The condition is tested before the deadline, so it runs at least once, and one that came true
  // during the last sleep still counts.
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= limite) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The sleeping stand-in copied into `pasta` under `nome`, so the listing's
// name really comes from the executable's path.
fs::path copiar_dorminhoco(const fs::path& pasta, const std::string& nome) {
  // The folder is created and an earlier copy is overwritten, so the helper can be called again
  // with the same name.
  fs::create_directories(pasta);
  fs::path destino = pasta / nome;
  fs::copy_file(apoio::substituto("dorminhoco"), destino, fs::copy_options::overwrite_existing);
  // The default option of fs::permissions replaces the whole mode: the owner gets read, write and
  // execute, everyone else nothing.
  fs::permissions(destino, fs::perms::owner_all);
  return destino;
}

// Returns the lines ended by a newline. Empty lines are kept, which is how an empty argument can
// be compared, and text after the last newline is dropped: "a\n\nb" gives "a" and "".
std::vector<std::string> linhas_de(const fs::path& p) {
  std::vector<std::string> out;
  std::string s = apoio::ler(p), atual;
  for (char c : s) {
    if (c == '\n') {
      out.push_back(atual);
      atual.clear();
    } else {
      atual += c;
    }
  }
  return out;
}

// Takes a new listing at each call and returns a copy of the entry, so the result is a snapshot.
// Empty means that the id was not listed at that moment.
std::optional<pf::InfoProcesso> achar(int pid) {
  for (const auto& p : pf::sistema().processos())
    if (p.pid == pid) return p;
  return std::nullopt;
}

}  // namespace

// Follows one process through its life: started, inspected, reprioritised, killed, collected. The
// order matters, because the answers for a killed process differ before and after esperar collects
// it.
TEST(Processos, IniciaAchaPeloExecutavelBaixaPrioridadeEEncerra) {
  apoio::PastaTemporaria tmp;
  fs::path exe = copiar_dorminhoco(tmp / "T1", "metatester64.exe");
  fs::path trabalho = tmp / "trabalho";
  fs::create_directories(trabalho);
  auto& s = pf::sistema();
  // A shell would split the spaces, expand $HOME, run the operators and might lose the empty last
  // argument, so an unchanged vector shows that none took part.
  std::vector<std::string> args = {exe.string(), "um argumento com espacos", "$HOME", "a;b|c && d", ""};
  auto proc = s.abrir(pf::Abertura{args, trabalho, pf::Janela::MINIMIZADA_SEM_FOCO});
  int pid = proc->pid();
  // The appearance of this file is the sign that the program is running in its working folder; the
  // process queries below need it up.
  ASSERT_TRUE(ate([&] { return fs::exists(trabalho / "dorminhoco.txt"); }));

  // Working folder and argument vector arrive untouched: no shell between.
  EXPECT_EQ(linhas_de(trabalho / "dorminhoco.txt"), args);

  auto info = achar(pid);
  ASSERT_TRUE(info);
  // The path is made canonical because the temporary folder may itself be reached through a link,
  // while the listing gives the resolved path.
  EXPECT_EQ(info->executavel, fs::canonical(exe).string());
  EXPECT_EQ(info->nome, "metatester64.exe");  // longer than the kernel's 15-character name
  EXPECT_EQ(s.linha_de_comando(pid), args);
  // 1u << 20 is 1048576, so the figure must be in bytes: the same memory given in KiB or pages
  // would normally fall below it.
  EXPECT_GT(s.memoria_residente(pid), 1u << 20);
  EXPECT_NO_THROW(s.tempos_cpu(pid));
  EXPECT_GT(s.contadores_es(pid).lidos + s.contadores_es(pid).escritos, 0u);
  EXPECT_TRUE(s.esta_vivo(pid));
  EXPECT_FALSE(proc->terminou());

  // A child starts at its parent's priority, which is the suite's own: a
  // suite started under nice has its children there already, and only root
  // may raise one back.
  const int nosso = s.prioridade(pf::pid_proprio());
  EXPECT_EQ(s.prioridade(pid), nosso);
  // A larger number is a lower priority. If the suite already runs below PRIORIDADE_BAIXA, setting
  // it would be a raise, which an ordinary user may not do, so the step is skipped.
  if (nosso <= pf::PRIORIDADE_BAIXA) {
    s.definir_prioridade(pid, pf::PRIORIDADE_BAIXA);
    EXPECT_EQ(s.prioridade(pid), pf::PRIORIDADE_BAIXA);
  }

  ASSERT_TRUE(s.tem_afinidade());
  std::vector<int> nucleos = s.afinidade(pid);
  ASSERT_FALSE(nucleos.empty());
  // The core is taken from the list just read, because a fixed number such as 0 may be outside the
  // set this process is allowed to use.
  s.definir_afinidade(pid, {nucleos.back()});
  EXPECT_EQ(s.afinidade(pid), std::vector<int>{nucleos.back()});
  // An empty set would leave the process no core to run on, so it must be refused.
  EXPECT_THROW(s.definir_afinidade(pid, {}), ErroSO);

  s.encerrar(pid);
  // Ended but not yet collected: no longer alive, and it shows no executable.
  EXPECT_TRUE(ate([&] { return !s.esta_vivo(pid); }));
  // Whether the killed process is still listed before it is collected is left open; only its
  // executable is checked when it is.
  if (auto z = achar(pid)) {
    EXPECT_EQ(z->executavel, "");
  }
  // Death by signal is reported as 128 plus the signal number, as shells do: 128 + 9 = 137 for
  // SIGKILL. Waiting also collects the process, so its id stops existing for the checks below.
  EXPECT_EQ(proc->esperar(apoio::ESPERA_S), 128 + SIGKILL);
  EXPECT_TRUE(proc->terminou());
  EXPECT_FALSE(achar(pid));
  EXPECT_THROW(s.memoria_residente(pid), pf::ProcessoTerminou);
  EXPECT_THROW(s.tempos_cpu(pid), pf::ProcessoTerminou);
  EXPECT_THROW(s.encerrar(pid), pf::ProcessoTerminou);
  EXPECT_THROW(s.definir_prioridade(pid, 10), pf::ProcessoTerminou);
  // A request to close counts the processes it reached, so one that has ended gives 0, where the
  // calls above throw.
  EXPECT_EQ(s.pedir_para_fechar(pid), 0);
}

TEST(Processos, PedidoDeFecharChegaComoSigterm) {
  apoio::PastaTemporaria tmp;
  fs::path exe = copiar_dorminhoco(tmp / "T1", "terminal64.exe");
  auto& s = pf::sistema();
  auto educado = s.abrir(pf::Abertura{{exe.string()}, tmp.caminho(), pf::Janela::NORMAL});
  ASSERT_TRUE(ate([&] { return fs::exists(tmp / "dorminhoco.txt"); }));
  EXPECT_EQ(s.pedir_para_fechar(educado->pid()), 1);
  // The child does not handle the signal, so the request itself ends it: 128 + 15 = 143.
  EXPECT_EQ(educado->esperar(apoio::ESPERA_S), 128 + SIGTERM);

  // Without this, the wait for the second program would be satisfied by the first one's file and
  // the request could arrive before it ignores SIGTERM.
  fs::remove(tmp / "dorminhoco.txt");
  auto teimoso = s.abrir(pf::Abertura{{exe.string(), "--ignora-term"}, tmp.caminho(), pf::Janela::NORMAL});
  ASSERT_TRUE(ate([&] { return fs::exists(tmp / "dorminhoco.txt"); }));
  EXPECT_EQ(s.pedir_para_fechar(teimoso->pid()), 1);
  // Empty means that the time ran out with the program still running. The request returned 1 even
  // so: it counts delivery, not obedience.
  EXPECT_EQ(teimoso->esperar(0.2), std::nullopt);
  s.encerrar(teimoso->pid());
  EXPECT_EQ(teimoso->esperar(apoio::ESPERA_S), 128 + SIGKILL);
}

TEST(Processos, FilhosDeUmProcesso) {
  apoio::PastaTemporaria tmp;
  fs::path exe = copiar_dorminhoco(tmp / "T1", "terminal64.exe");
  auto& s = pf::sistema();
  auto pai = s.abrir(pf::Abertura{{exe.string(), "--filho"}, tmp.caminho(), pf::Janela::NORMAL});
  ASSERT_TRUE(ate([&] { return fs::exists(tmp / "dorminhoco.txt"); }));
  std::vector<int> filhos;
  // The assignment inside the condition keeps the list that satisfied it, so filhos holds the
  // child's id afterwards. Polling is needed because the parent may write its file before the
  // child is visible.
  ASSERT_TRUE(ate([&] { return (filhos = s.filhos(pai->pid())).size() == 1; }));
  EXPECT_EQ(achar(filhos[0])->executavel, fs::canonical(exe).string());
  EXPECT_TRUE(s.filhos(filhos[0]).empty());
  s.encerrar(pai->pid());
  pai->esperar(apoio::ESPERA_S);
  // Only the parent is killed here, and the child must go too; it is polled because that need not
  // happen at once.
  EXPECT_TRUE(ate([&] { return !s.esta_vivo(filhos[0]); }));
}

// The program path is relative to the opener's current folder while the child starts in another
// one. Resolved after the change of folder, the path would point somewhere else.
TEST(Processos, ProgramaRelativoValeDaPastaDeQuemAbre) {
  apoio::PastaTemporaria tmp;
  fs::path exe = copiar_dorminhoco(tmp / "T1", "terminal64.exe");
  fs::path outra = tmp / "outra";
  fs::create_directories(outra);
  fs::path relativo = fs::relative(exe, fs::current_path());
  // A name without a slash would be looked up in PATH, which is a different case from the one
  // under test.
  ASSERT_NE(relativo.string().find('/'), std::string::npos);
  auto& s = pf::sistema();
  auto p = s.abrir(pf::Abertura{{relativo.string()}, outra, pf::Janela::NORMAL});
  ASSERT_TRUE(ate([&] { return fs::exists(outra / "dorminhoco.txt"); }));
  s.encerrar(p->pid());
  EXPECT_EQ(p->esperar(apoio::ESPERA_S), 128 + SIGKILL);
}

TEST(Processos, FalhasAoIniciar) {
  apoio::PastaTemporaria tmp;
  fs::path exe = copiar_dorminhoco(tmp / "T1", "terminal64.exe");
  auto& s = pf::sistema();
  // The failures are told apart by type: an absent program or working folder is a system error, an
  // empty argument vector is the caller's mistake.
  EXPECT_THROW(s.abrir(pf::Abertura{{(tmp / "nao_existe.exe").string()}, tmp.caminho(), pf::Janela::NORMAL}), ErroSO);
  EXPECT_THROW(s.abrir(pf::Abertura{{exe.string()}, tmp / "pasta_que_nao_existe", pf::Janela::NORMAL}), ErroSO);
  EXPECT_THROW(s.abrir(pf::Abertura{{}, tmp.caminho(), pf::Janela::NORMAL}), ErroArgumento);
  try {
    s.abrir(pf::Abertura{{(tmp / "nao_existe.exe").string()}, {}, pf::Janela::NORMAL});
  } catch (const ErroSO& e) {
    // The message has to name the program, so that whoever reads it knows which one failed to
    // start.
    EXPECT_NE(std::string(e.what()).find("nao_existe.exe"), std::string::npos) << e.what();
  }
}

// Checking esta_vivo would not be enough here, since it is already false for an ended process
// nobody has collected. The test therefore waits for the /proc entry itself to go.
TEST(Processos, AlcaSoltaNaoDeixaZumbi) {
  apoio::PastaTemporaria tmp;
  fs::path exe = copiar_dorminhoco(tmp / "T1", "terminal64.exe");
  auto& s = pf::sistema();
  auto p = s.abrir(pf::Abertura{{exe.string()}, tmp.caminho(), pf::Janela::NORMAL});
  int pid = p->pid();
  ASSERT_TRUE(ate([&] { return fs::exists(tmp / "dorminhoco.txt"); }));
  p.reset();  // the program still runs; nobody holds it any more
  s.encerrar(pid);
  // Collected by the platform: the id disappears from /proc altogether.
  EXPECT_TRUE(ate([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

TEST(Processos, NovoConsoleTemSessaoPropriaESemNossosArquivos) {
  apoio::PastaTemporaria tmp;
  fs::path exe = copiar_dorminhoco(tmp / "T1", "agente");
  // A descriptor this process leaves open to its children (no close-on-exec).
  const int herdavel = ::open((tmp / "aberto.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  // Descriptors 0 to 2 are the standard ones, which the child has anyway; only a number from 3 up
  // can show below that it was not inherited.
  ASSERT_GE(herdavel, 3);
  auto p = pf::sistema().abrir(pf::Abertura{{exe.string()}, tmp.caminho(), pf::Janela::NOVO_CONSOLE});
  const int pid = p->pid();
  ASSERT_TRUE(ate([&] { return fs::exists(tmp / "dorminhoco.txt"); }));
  EXPECT_EQ(::getsid(pid), pid);  // a session of its own
  EXPECT_NE(::getsid(pid), ::getsid(0));
  std::vector<std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(fds.begin(), fds.end());
  // The list must be exact: an additional number would be a descriptor of this process that
  // reached the child.
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
  // The child's output is compared only when this process's own output is not a terminal.
  if (!::isatty(1)) {
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1"), "/dev/null");
  }
  ::close(herdavel);
  pf::sistema().encerrar(pid);
  EXPECT_TRUE(p->esperar(30));
}

TEST(Processos, AcessoNegadoAoProcessoDeOutroUsuario) {
  // Root would be refused nothing, and the second call below would then go through to process 1,
  // so the test has to leave before either call.
  if (::geteuid() == 0) GTEST_SKIP() << "rodando como root: nada e negado";
  EXPECT_THROW(pf::sistema().contadores_es(1), pf::AcessoNegado);
  EXPECT_THROW(pf::sistema().encerrar(1), pf::AcessoNegado);
}

TEST(Maquina, ConexaoTcpComPrazo) {
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(srv, 0);
  // The zeroed port asks the kernel for a free one, which getsockname reads back after the bind; a
  // fixed port might be in use.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(srv, 4), 0);
  socklen_t tam = sizeof a;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &tam);
  int porta = ntohs(a.sin_port);
  auto& s = pf::sistema();
  EXPECT_TRUE(s.conectar_tcp("127.0.0.1", porta, 2.0));
  EXPECT_TRUE(s.conectar_tcp("localhost", porta, 2.0));
  ::close(srv);
  EXPECT_FALSE(s.conectar_tcp("127.0.0.1", porta, 2.0));  // refused
  // A name that cannot be resolved is an ordinary false, not an exception.
  EXPECT_FALSE(s.conectar_tcp("nao e um endereco", 80, 0.5));
  // Ports end at 65535. Cut to 16 bits, 70000 would become 4464 and another port would be tried,
  // so the number must be refused as it stands.
  EXPECT_FALSE(s.conectar_tcp("127.0.0.1", 70000, 0.5));
}

TEST(Maquina, ConexaoSemRespostaDesisteNoPrazo) {
  // A listener whose queue is full drops new handshakes: the endpoint is
  // silent, as a resolver behind a dead link is.
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // With a backlog of 0 Linux still queues one connection, so several clients are needed to fill
  // it.
  ASSERT_EQ(::listen(srv, 0), 0);
  socklen_t tam = sizeof a;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &tam);
  std::vector<int> cheios;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because the connections that find the queue full would otherwise hold the test
    // itself in connect.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    cheios.push_back(c);
  }
  // Gives the handshakes time to settle, so that the queue is full before the measured call
  // starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t0 = std::chrono::steady_clock::now();
  bool ok = pf::sistema().conectar_tcp("127.0.0.1", ntohs(a.sin_port), 0.3);
  double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (int c : cheios) ::close(c);
  ::close(srv);
  EXPECT_FALSE(ok);
  // The lower limit tells a real wait from an immediate refusal, which would also return false;
  // 0.25 leaves some slack under the requested 0.3.
  EXPECT_GE(dt, 0.25);
  EXPECT_LT(dt, 30.0);  // its own limit, not the system's minutes of retries
}

TEST(Maquina, EspacoLivreEPastaTemporaria) {
  apoio::PastaTemporaria tmp;
  EXPECT_GT(pf::sistema().espaco_livre(tmp.caminho()), 0u);
  // A folder that does not exist has to throw; a returned 0 would read as a full disk.
  EXPECT_THROW(pf::sistema().espaco_livre(tmp / "nao/existe"), ErroSO);
  fs::path p = pf::criar_pasta_temporaria("quorvex_diag_");
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_EQ(p.filename().string().rfind("quorvex_diag_", 0), 0u);
  // Something must follow the prefix, since the same prefix is used again below and must give
  // another folder.
  EXPECT_GT(p.filename().string().size(), std::string("quorvex_diag_").size());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask leaves the nine permission bits: the owner has them all, group and others have none.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::path q = pf::criar_pasta_temporaria("quorvex_diag_");
  EXPECT_NE(q, p);
  fs::remove_all(p);
  fs::remove_all(q);
}
#endif  // !_WIN32

TEST(Maquina, UsoDoProcessadorNoIntervalo) {
  // A thread kept busy through the whole interval: the measure cannot be 0.
  std::atomic<bool> parar{false};
  std::thread ocupada([&] {
    // volatile keeps the compiler from removing a loop whose result nobody reads.
    volatile std::uint64_t x = 0;
    while (!parar) x = x + 1;
  });
  const auto t0 = std::chrono::steady_clock::now();
  // The call blocks for the interval it measures, which the check on passou confirms.
  const double pct = pf::sistema().uso_cpu(0.3);
  const double passou = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The thread loops until this is set, so it must come before the join.
  parar = true;
  ocupada.join();
  EXPECT_GT(pct, 0.0);
  EXPECT_LE(pct, 100.0);
  EXPECT_GE(passou, 0.29);
}

TEST(Maquina, HoraLocalEFormatada) {
  // The fraction 0.25 is exact in binary, so the microseconds can be compared with equality:
  // 250000.
  double t = 1800000000.25;
  pf::DataHora d = pf::hora_local(t);
  char esperado[32];
  std::snprintf(esperado, sizeof esperado, "%04d-%02d-%02d %02d:%02d:%02d", d.ano, d.mes, d.dia, d.hora, d.minuto, d.segundo);
  EXPECT_EQ(pf::formatar_hora_local(t, "%Y-%m-%d %H:%M:%S"), esperado);
  EXPECT_EQ(d.microssegundo, 250000);
  // This instant is 15 January 2027, 08:00 UTC, far enough from the turn of the year for 2027 to
  // hold in every time zone.
  EXPECT_EQ(d.ano, 2027);
}

TEST(Plataforma, AcrescentarCriaEAnexa) {
  apoio::PastaTemporaria tmp;
  plataforma::acrescentar_arquivo(tmp / "log.csv", "a;b\r\n");
  // The second call adds to the file that the first one created. The line ends must stay \r\n as
  // given, with no translation in either direction.
  plataforma::acrescentar_arquivo(tmp / "log.csv", "c\r\n");
  EXPECT_EQ(plataforma::ler_arquivo(tmp / "log.csv"), "a;b\r\nc\r\n");
  EXPECT_THROW(plataforma::acrescentar_arquivo(tmp / "nao/existe/x", "a"), ErroSO);
}

#ifndef _WIN32  // POSIX processes, signals and modes; the Windows side: plataforma_windows_test.cpp
// In contrast to mover, mover_arquivo replaces an existing target. Within one file system a rename
// does that, but between two of them rename fails with EXDEV and the content has to be copied, so
// both cases are tried.
TEST(Plataforma, MoverSubstituiNoMesmoDiscoEEntreDiscos) {
  apoio::PastaTemporaria tmp;
  apoio::escrever(tmp / "de.htm", "novo");
  apoio::escrever(tmp / "para.htm", "velho");
  plataforma::mover_arquivo(tmp / "de.htm", tmp / "para.htm");
  EXPECT_EQ(apoio::ler(tmp / "para.htm"), "novo");
  EXPECT_FALSE(std::filesystem::exists(tmp / "de.htm"));
  EXPECT_THROW(plataforma::mover_arquivo(tmp / "nada.htm", tmp / "x.htm"), ErroSO);

  // Another disk: the shared-memory disk is one when it is mounted apart.
  struct stat a {}, b {};
  // Equal device numbers mean one file system, where the second half would only repeat the rename.
  if (::stat("/dev/shm", &b) != 0 || ::stat(tmp.caminho().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "sem um segundo disco para mover entre discos";
  // The process id in the name keeps suites running at the same time from using one file.
  std::filesystem::path outro = std::filesystem::path("/dev/shm") / ("tarvelon_mover_" + std::to_string(::getpid()));
  apoio::escrever(outro, std::string(100000, 'r'));
  apoio::escrever(tmp / "destino.htm", "velho");
  plataforma::mover_arquivo(outro, tmp / "destino.htm");
  EXPECT_EQ(apoio::ler(tmp / "destino.htm"), std::string(100000, 'r'));
  // After a copy between disks the source must still be removed, or the move would leave two
  // files.
  EXPECT_FALSE(std::filesystem::exists(outro));
}
#endif  // !_WIN32

#ifndef _WIN32  // POSIX processes, signals and modes; the Windows side: plataforma_windows_test.cpp
TEST(Plataforma, NomeDaThread) {
  std::string visto;
  // A thread of its own, so that the test runner's name stays as it was.
  std::thread t([&] {
    plataforma::nomear_thread("vigia");
    char b[32] = {0};
    pthread_getname_np(pthread_self(), b, sizeof b);
    visto = b;
    // Linux holds 16 bytes with the final NUL and pthread_setname_np refuses a longer name
    // outright, so the text must be cut before it is set.
    plataforma::nomear_thread("um nome longo demais para o linux");
    pthread_getname_np(pthread_self(), b, sizeof b);
    visto += std::string("|") + b;
  });
  t.join();
  EXPECT_EQ(visto, "vigia|um nome longo d");  // the first 15 bytes
}
#endif  // !_WIN32

TEST(Plataforma, ModificacaoEAmbiente) {
  apoio::PastaTemporaria tmp;
  // An absent file gives an empty optional, not an exception.
  EXPECT_FALSE(plataforma::modificado_em(tmp / "nada"));
  apoio::escrever(tmp / "x", "1");
  auto t = plataforma::modificado_em(tmp / "x");
  ASSERT_TRUE(t);
  // The native clock is asked directly, so the comparison does not depend on a clock installed
  // through usar_sistema.
  EXPECT_NEAR(*t, plataforma::SistemaNativo().agora(), 60);
  // The time is moved back from the file's own value, which avoids converting between the file
  // clock and the system clock; 599 seconds must then come out, within 5.
  fs::last_write_time(tmp / "x", fs::last_write_time(tmp / "x") - std::chrono::seconds(599));
  EXPECT_NEAR(plataforma::SistemaNativo().agora() - *plataforma::modificado_em(tmp / "x"), 599, 5);
  ::setenv("TARVELON_TESTE_AMBIENTE", "", 1);
  // A variable that is set but empty gives an empty string, which stays distinct from the empty
  // optional for one that is not set.
  EXPECT_EQ(plataforma::ambiente("TARVELON_TESTE_AMBIENTE"), "");
  ::unsetenv("TARVELON_TESTE_AMBIENTE");
  EXPECT_FALSE(plataforma::ambiente("TARVELON_TESTE_AMBIENTE"));
}

#ifndef _WIN32  // POSIX processes, signals and modes; the Windows side: plataforma_windows_test.cpp
TEST(Plataforma, PrimeiroCtrlCEContadoOSegundoEncerra) {
  // The second signal is meant to kill, so the test runs in a child and the parent reads how it
  // ended.
  pid_t filho = ::fork();
  if (filho == 0) {
    plataforma::capturar_interrupcao();
    ::raise(SIGINT);
    // raise returns only after the handler has run in this thread, so the count can be read at
    // once. _exit leaves without the test framework's exit work, and code 10 tells this failure
    // from 11.
    if (plataforma::interrupcoes() != 1) ::_exit(10);
    ::raise(SIGINT);
    ::_exit(11);  // not reached: the second press ends the process
  }
  int st = 0;
  ASSERT_EQ(::waitpid(filho, &st, 0), filho);
  // The child must die of the signal itself: a handler that called exit would end it too, but the
  // parent could not see that it was interrupted.
  ASSERT_TRUE(WIFSIGNALED(st)) << "saiu com " << WEXITSTATUS(st);
  EXPECT_EQ(WTERMSIG(st), SIGINT);
}
#endif  // !_WIN32

#ifndef _WIN32  // POSIX processes, signals and modes; the Windows side: plataforma_windows_test.cpp
TEST(Plataforma, SinalIgnoradoAoIniciarContinuaIgnorado) {
  // As under `nohup`: SIGHUP ignored before the program starts.
  pid_t filho = ::fork();
  if (filho == 0) {
    ::signal(SIGHUP, SIG_IGN);
    plataforma::capturar_interrupcao();
    ::raise(SIGHUP);
    ::raise(SIGHUP);
    // Two were raised on purpose: had they been counted, the second would have ended the child
    // here.
    if (plataforma::interrupcoes() != 0 || plataforma::ultima_interrupcao() != "") ::_exit(10);
    ::raise(SIGTERM);
    // The ignored signals used up no request, so this SIGTERM is the first one and only the next
    // ends the process.
    if (plataforma::interrupcoes() != 1 || plataforma::ultima_interrupcao() != "SIGTERM") ::_exit(11);
    ::raise(SIGTERM);
    ::_exit(12);  // not reached
  }
  int st = 0;
  ASSERT_EQ(::waitpid(filho, &st, 0), filho);
  ASSERT_TRUE(WIFSIGNALED(st)) << "saiu com " << WEXITSTATUS(st);
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
}

TEST(Plataforma, PedidoVistoDeOutraThreadJaComSeuNome) {
  // The handler runs on the thread the signal lands on; a watcher thread
  // that sees the count go up must also see which signal it was.
  for (int sinal : {SIGINT, SIGTERM, SIGHUP, SIGTERM, SIGINT, SIGHUP}) {
    pid_t filho = ::fork();
    if (filho == 0) {
      // Installed before the watcher starts, so the signal finds the handler in place whichever
      // thread receives it.
      plataforma::capturar_interrupcao();
      std::string visto;
      std::thread vigia([&] {
        while (plataforma::interrupcoes() == 0) std::this_thread::yield();
        // Read as soon as the count is seen above zero. If the handler counted first and stored
        // the name afterwards, this could be empty.
        visto = plataforma::ultima_interrupcao();
      });
      ::kill(::getpid(), sinal);
      vigia.join();
      // SIGINT is reported as "Ctrl+C", the other two by their signal names.
      const char* nome = sinal == SIGTERM ? "SIGTERM" : sinal == SIGHUP ? "SIGHUP" : "Ctrl+C";
      ::_exit(visto == nome ? 0 : 10);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(filho, &st, 0), filho);
    // A single request is only counted, so the child must leave by its own exit and not by the
    // signal.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "sinal " << sinal;
  }
}
#endif  // !_WIN32

#ifndef _WIN32  // POSIX processes, signals and modes; the Windows side: plataforma_windows_test.cpp
TEST(Plataforma, SigtermESighupContamComoCtrlCEOSegundoPedidoEncerra) {
  // (first request, second request): the first is counted and named, the
  // second ends the process as its own signal would.
  for (auto [primeiro, segundo] : {std::pair<int, int>{SIGTERM, SIGHUP}, {SIGHUP, SIGINT}, {SIGINT, SIGTERM}}) {
    SCOPED_TRACE(std::to_string(primeiro) + " " + std::to_string(segundo));
    pid_t filho = ::fork();
    if (filho == 0) {
      plataforma::capturar_interrupcao();
      // No signal has arrived yet, so the name must be empty; code 9 tells this failure apart.
      if (plataforma::ultima_interrupcao() != "") ::_exit(9);
      ::raise(primeiro);
      const char* nome = primeiro == SIGTERM ? "SIGTERM" : primeiro == SIGHUP ? "SIGHUP" : "Ctrl+C";
      if (plataforma::interrupcoes() != 1 || plataforma::ultima_interrupcao() != nome) ::_exit(10);
      ::raise(segundo);
      ::_exit(11);  // not reached
    }
    int st = 0;
    ASSERT_EQ(::waitpid(filho, &st, 0), filho);
    ASSERT_TRUE(WIFSIGNALED(st)) << "saiu com " << WEXITSTATUS(st);
    // With SIGTERM then SIGHUP the child must be seen to die of SIGHUP, so the count is shared
    // between signals while the death belongs to the last one.
    EXPECT_EQ(WTERMSIG(st), segundo);
  }
}
#endif  // !_WIN32

TEST(Plataforma, CaminhoETextoEmUtf8) {
  apoio::PastaTemporaria tmp;
  // The name is written as bytes, so it does not depend on the character set the compiler assumes
  // for the source.
  const std::string nome = "Jo\xC3\xA3o \xE6\x97\xA5\xE6\x9C\xAC";  // "João 日本"
  fs::path p = tmp.caminho() / plataforma::caminho_utf8(nome);
  plataforma::gravar_arquivo(p, "x");
  EXPECT_EQ(plataforma::texto_utf8(p.filename()), nome);
  bool achou = false;
  // The folder is listed as well, because the name could survive the conversion in memory and
  // still be stored differently on disk.
  for (auto& e : fs::directory_iterator(tmp.caminho()))
    achou = achou || plataforma::texto_utf8(e.path().filename()) == nome;
  EXPECT_TRUE(achou);
  EXPECT_EQ(plataforma::texto_utf8(plataforma::caminho_utf8("")), "");
}

TEST(Plataforma, TextoUtf8ValidoSoDeNomesEmUtf8) {
  const std::string nome = "Jo\xC3\xA3o/\xE6\x97\xA5\xE6\x9C\xAC.ex5";  // "João/日本.ex5"
  EXPECT_EQ(plataforma::texto_utf8_valido(plataforma::caminho_utf8(nome)), nome);
  EXPECT_EQ(plataforma::texto_utf8_valido(fs::path()), "");
#ifndef _WIN32  // bytes in a name are POSIX's; Windows names are UTF-16
  // Bytes of another code, as a Latin-1 tool writes them: in the name, in a
  // folder above it, or a sequence cut short.
  apoio::PastaTemporaria tmp;
  // 0xFF never occurs in UTF-8, 0xE9 followed by "/" and 0xC3 followed by "(" lack their
  // continuation bytes, and ED A0 80 encodes a surrogate, which UTF-8 forbids.
  for (const char* ruim : {"Rob\xff.ex5", "pasta\xe9/Robo.ex5", "a\xc3(.json", "\xed\xa0\x80.ex5"}) {
    EXPECT_FALSE(plataforma::texto_utf8_valido(tmp.caminho() / ruim)) << ruim;
    EXPECT_FALSE(plataforma::texto_utf8_valido(fs::path(ruim))) << ruim;
  }
#endif
}

#ifndef _WIN32  // POSIX processes, signals and modes; the Windows side: plataforma_windows_test.cpp
TEST(Processos, DesligadoNaoHerdaNadaEViveEmSessaoPropria) {
  apoio::PastaTemporaria tmp;
  const fs::path exe = tmp / "instalador";
  fs::copy_file(apoio::substituto("instalador"), exe);
  // A descriptor this program left inheritable, as a library might.
  const int solto = ::open("/dev/null", O_RDONLY);
  // Below 3 it would be one of the standard descriptors and could not show what is inherited.
  ASSERT_GE(solto, 3);
  auto ambiente = [&](bool desligado) {
    fs::remove(tmp / "argumentos.txt");
    pf::Abertura a{{exe.string(), "/S"}, tmp.caminho(), pf::Janela::NORMAL};
    a.desligado = desligado;
    auto p = pf::sistema().abrir(a);
    EXPECT_TRUE(p->esperar(30).has_value());
    EXPECT_EQ(apoio::ler(tmp / "argumentos.txt"), "/S");
    return apoio::ler(tmp / "ambiente.txt");
  };
  const std::string comum = ambiente(false);
  // Cuts out the value between "herdados=" (9 characters) and the end of its line: from
  // "herdados=5 7\n" it takes "5 7".
  const std::string herdados = comum.substr(comum.find("herdados=") + 9, comum.find('\n', comum.find("herdados=")) - comum.find("herdados=") - 9);
  const auto lista = dividir_brancos(herdados);
  // This is the control: an ordinary start does pass the descriptor on, so the empty list expected
  // below is the effect of desligado.
  EXPECT_NE(std::find(lista.begin(), lista.end(), std::to_string(solto)), lista.end()) << comum;
  EXPECT_NE(comum.find("sessao=0"), std::string::npos);
  EXPECT_EQ(ambiente(true), "sessao=1\nherdados=\nentrada=/dev/null\nsaida=/dev/null\nerro=/dev/null\n");
  ::close(solto);
}
#endif  // !_WIN32

// A program whose chatter nobody reads: the null device, in our session.
TEST(Processos, SaidaNulaSoTrocaEntradaESaidas) {
  apoio::PastaTemporaria tmp;
#ifdef _WIN32
  const fs::path exe = tmp / "instalador.exe";
  const std::string nulo = "NUL";
#else
  const fs::path exe = tmp / "instalador";
  const std::string nulo = "/dev/null";
#endif
  fs::copy_file(apoio::substituto("instalador"), exe);
  pf::Abertura a{{pf::texto_utf8(exe), "/S"}, tmp.caminho(), pf::Janela::SEM_JANELA};
  a.saida_nula = true;
  auto p = pf::sistema().abrir(a);
  ASSERT_TRUE(p->esperar(30).has_value());
  const std::string amb = apoio::ler(tmp / "ambiente.txt");
  // Only the three streams change: the program stays in the session of its opener, which desligado
  // would not allow.
  EXPECT_NE(amb.find("sessao=0\n"), std::string::npos) << amb;
  EXPECT_NE(amb.find("entrada=" + nulo + "\nsaida=" + nulo + "\nerro=" + nulo + "\n"), std::string::npos) << amb;
}

TEST(Plataforma, LerEmBlocosEntregaBlocosCheios) {
  apoio::PastaTemporaria tmp;
  std::string dados;
  // The letters repeat every 26 bytes and 1000 is 38 * 26 + 12, so consecutive blocks start on
  // different letters and a swapped or repeated block would show.
  for (int i = 0; i < 2500; ++i) dados += static_cast<char>('a' + i % 26);
  pf::gravar_arquivo(tmp / "x", dados);
  std::vector<size_t> tamanhos;
  std::string lido;
  pf::ler_em_blocos(tmp / "x", 1000, [&](std::string_view b) {
    tamanhos.push_back(b.size());
    lido += b;
  });
  // 2500 bytes in blocks of 1000: two full ones and the remaining 500. A short block is allowed
  // only at the end.
  EXPECT_EQ(tamanhos, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(lido, dados);
  pf::gravar_arquivo(tmp / "vazio", "");
  int n = 0;
  pf::ler_em_blocos(tmp / "vazio", 1000, [&](std::string_view) { ++n; });
  // An empty file makes no call at all, not one call with an empty block.
  EXPECT_EQ(n, 0);
  EXPECT_THROW(pf::ler_em_blocos(tmp / "nada", 1000, [](std::string_view) {}), ErroSO);
  EXPECT_THROW(pf::ler_em_blocos(tmp.caminho(), 1000, [](std::string_view) {}), ErroSO);
}

#ifndef _WIN32  // POSIX processes, signals and modes; the Windows side: plataforma_windows_test.cpp
TEST(Plataforma, MarcarExecutavelSegueOsBitsDeLeitura) {
  apoio::PastaTemporaria tmp;
  pf::gravar_arquivo(tmp / "p", "x");
  fs::permissions(tmp / "p", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  pf::marcar_executavel(tmp / "p");
  // 0640 becomes 0750: execute is added where read was present, and others, who could not read,
  // get nothing.
  EXPECT_EQ(fs::status(tmp / "p").permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::owner_exec | fs::perms::group_read |
                                                     fs::perms::group_exec);
  EXPECT_THROW(pf::marcar_executavel(tmp / "nada"), ErroSO);
}
#endif  // !_WIN32

TEST(Plataforma, SepararIlegivelGuardaSemNuncaSobrescrever) {
  apoio::PastaTemporaria tmp;
  // The new name carries the local time, so the zone is fixed for the expected text; tzset makes
  // the C library take it up.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Fixo : pf::SistemaNativo {
    double agora() override { return 1741080600.0; }  // 2025-03-04 09:30:00
  } relogio;
  pf::usar_sistema(&relogio);
  EXPECT_FALSE(pf::separar_ilegivel(tmp / "a.json"));  // nothing to keep
  std::vector<std::string> nomes;
  // The clock stands still, so all three files are set aside in the same second and the later two
  // need the endings -2 and -3.
  for (const char* conteudo : {"um", "dois", "tres"}) {
    pf::gravar_arquivo(tmp / "a.json", conteudo);
    auto p = pf::separar_ilegivel(tmp / "a.json");
    ASSERT_TRUE(p);
    EXPECT_FALSE(fs::exists(tmp / "a.json"));
    EXPECT_EQ(apoio::ler(*p), conteudo);
    nomes.push_back(p->filename().string());
  }
  // The clock and the zone are shared by the process, so both are restored for the tests that
  // follow.
  pf::usar_sistema(nullptr);
  unsetenv("TZ");
  tzset();
  EXPECT_EQ(nomes, (std::vector<std::string>{"a.json.ilegivel-20250304-093000", "a.json.ilegivel-20250304-093000-2",
                                             "a.json.ilegivel-20250304-093000-3"}));
}

// ---------------------------------------------------------------- Windows paths inside a folder

TEST(CaminhoWindows, CadaParteAchadaSemCaixaEAsQueFaltamComoEscritas) {
  apoio::PastaTemporaria tmp;
  fs::path t = tmp.caminho();
  apoio::escrever(t / "config" / "Common.ini", "x");
  apoio::escrever(t / "MQL5" / "Experts" / "Pasta" / "Robo.ex5", "x");
  // Parts are resolved from the left. In "Config\Novo\a.txt" the first is found as "config",
  // "Novo" does not exist, and from there on the text is kept as written. In the path with three
  // ".." the first undoes "MQL5" and the others stay at the folder.
  struct Caso {
    std::string rel;
    fs::path esperado;
  } casos[] = {
      {"Config\\common.ini", t / "config" / "Common.ini"},
      {"CONFIG/COMMON.INI", t / "config" / "Common.ini"},
      {"config\\accounts.dat", t / "config" / "accounts.dat"},             // missing file: as spelled
      {"Config\\Novo\\a.txt", t / "config" / "Novo" / "a.txt"},            // missing folder and all after it
      {"mql5\\experts\\PASTA\\robo.EX5", t / "MQL5" / "Experts" / "Pasta" / "Robo.ex5"},
      {".\\config\\\\.\\Common.ini", t / "config" / "Common.ini"},        // empty and "." parts dropped
      {"MQL5\\..\\..\\..\\config\\Common.ini", t / "config" / "Common.ini"},  // ".." never above the folder
      {"", t},
  };
  for (const auto& c : casos) EXPECT_EQ(plataforma::caminho_windows(t, c.rel), c.esperado) << c.rel;
  // Paths with a drive, a root or a share are refused, not placed under the folder. "C:x" is among
  // them although it has no separator, because it names a drive.
  for (std::string abs : {"C:\\x", "\\x", "/x", "\\\\srv\\share\\x", "C:x"})
    EXPECT_THROW(plataforma::caminho_windows(t, abs), ErroArgumento) << abs;
}

#ifndef _WIN32  // POSIX processes, signals and modes; the Windows side: plataforma_windows_test.cpp
TEST(CaminhoWindows, GrafiaExataVenceEDepoisAMenorEmBytes) {
  apoio::PastaTemporaria tmp;
  fs::path t = tmp.caminho();
  // Three folders that differ only in case can exist side by side only where the file system tells
  // case apart.
  for (std::string n : {"config", "Config", "CONFIG"}) fs::create_directories(t / n);
  EXPECT_EQ(plataforma::caminho_windows(t, "Config"), t / "Config");
  EXPECT_EQ(plataforma::caminho_windows(t, "cOnfig"), t / "CONFIG");  // "CONFIG" < "Config" < "config"
  // Letters outside ASCII match without case too.
  fs::create_directories(t / "Relatórios");
  // The folder is found under its stored spelling, while the absent x.htm is kept as asked.
  EXPECT_EQ(plataforma::caminho_windows(t, "RELATÓRIOS\\x.htm"), t / "Relatórios" / "x.htm");
}
#endif  // !_WIN32

TEST(CaminhoWindows, CriarOQueFaltaFazAProximaBuscaAchar) {
  apoio::PastaTemporaria tmp;
  fs::path t = tmp.caminho();
  fs::create_directories(t / "config");
  // "Config" is matched to the existing "config"; "Sub" and "a.ini" do not exist yet, so their
  // spelling here is the one that gets created.
  fs::path p = plataforma::caminho_windows(t, "Config\\Sub\\a.ini");
  plataforma::criar_pastas(p.parent_path());
  apoio::escrever(p, "1");
  EXPECT_EQ(p, t / "config" / "Sub" / "a.ini");
  EXPECT_EQ(plataforma::caminho_windows(t, "CONFIG\\sub\\A.INI"), p);
  // The exact spelling is asked for, since fs::exists would find "config" under this name on a
  // disk that ignores case.
  EXPECT_FALSE(apoio::existe_com_grafia(t / "Config"));
}

#ifndef _WIN32  // POSIX processes, signals and modes; the Windows side: plataforma_windows_test.cpp
TEST(CopiarArquivo, LevaHorasEMarcaDeSoLeituraESubstituiCopiaSoLeitura) {
  apoio::PastaTemporaria tmp;
  fs::path de = tmp / "de.bin", para = tmp / "para.bin";
  // Eight bytes: three escapes and five letters. With the NUL in first place, a copy that treated
  // the content as C text would come out empty.
  apoio::escrever(de, std::string("\x00\x01\xFFtexto", 8));
  timespec ts[2];
  ts[0].tv_sec = 1600000000;
  ts[0].tv_nsec = 0;
  // The second entry is the modification time, the one compared below; its odd nanoseconds show
  // whether anything finer than a second survives.
  ts[1].tv_sec = 1700000000;
  ts[1].tv_nsec = 123456789;
  ASSERT_EQ(::utimensat(AT_FDCWD, de.c_str(), ts, 0), 0);
  // Set last, because the file has to be writable while it is filled.
  fs::permissions(de, fs::perms::owner_read | fs::perms::group_read);
  plataforma::copiar_arquivo(de, para);
  EXPECT_EQ(apoio::ler(para), apoio::ler(de));
  struct stat a {}, b {};
  ASSERT_EQ(::stat(de.c_str(), &a), 0);
  ASSERT_EQ(::stat(para.c_str(), &b), 0);
  // Compared with what stat reports for the source, not with the numbers above, because a file
  // system may store times more coarsely.
  EXPECT_EQ(b.st_mtim.tv_sec, a.st_mtim.tv_sec);
  EXPECT_EQ(b.st_mtim.tv_nsec, a.st_mtim.tv_nsec);
  EXPECT_EQ(b.st_mode & 07777, 0440u);
  // A read-only earlier copy is replaced as well.
  fs::permissions(de, fs::perms::owner_write, fs::perm_options::add);
  apoio::escrever(de, "novo");
  plataforma::copiar_arquivo(de, para);
  // The earlier copy is 0440 and could not be opened for writing by an ordinary user, so the copy
  // has to replace the file instead of writing into it.
  EXPECT_EQ(apoio::ler(para), "novo");
  // No temporary is left behind.
  int n = 0;
  // Temporary siblings begin with a dot, so names that start with one are counted.
  for (auto& e : fs::directory_iterator(tmp.caminho())) n += e.path().filename().string()[0] == '.';
  EXPECT_EQ(n, 0);
}
#endif  // !_WIN32

#ifndef _WIN32  // POSIX processes, signals and modes; the Windows side: plataforma_windows_test.cpp
TEST(CopiarArquivo, NuncaSegueLinkNemCopiaPasta) {
  apoio::PastaTemporaria tmp;
  apoio::escrever(tmp / "alvo.txt", "segredo");
  fs::create_symlink(tmp / "alvo.txt", tmp / "link.txt");
  fs::create_directories(tmp / "pasta");
  // The link is refused even though its target is a readable file, so a copy cannot bring in
  // content from wherever a link leads.
  EXPECT_THROW(plataforma::copiar_arquivo(tmp / "link.txt", tmp / "copia.txt"), ErroSO);
  EXPECT_THROW(plataforma::copiar_arquivo(tmp / "pasta", tmp / "copia.txt"), ErroSO);
  EXPECT_THROW(plataforma::copiar_arquivo(tmp / "nada.txt", tmp / "copia.txt"), ErroSO);
  // None of the refused copies may leave anything at the target, not even an empty file.
  EXPECT_FALSE(fs::exists(tmp / "copia.txt"));
}
#endif  // !_WIN32

#ifndef _WIN32  // POSIX processes, signals and modes; the Windows side: plataforma_windows_test.cpp
TEST(Plataforma, AbrirEnderecoPeloAbridorDoSistema) {
  apoio::PastaTemporaria tmp;
  // A stand-in opener first in PATH records what it was given.
  apoio::escrever(tmp / "bin" / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$0.args\"\n");
  fs::permissions(tmp / "bin" / "xdg-open", fs::perms::owner_all);
  // The PATH of the whole process is changed for this test, so it is kept here and put back at the
  // end.
  const std::string path_antes = plataforma::ambiente("PATH").value_or("");
  ::setenv("PATH", (tmp / "bin").c_str(), 1);
  plataforma::SistemaNativo s;
  s.abrir_endereco("file:///tmp/um%20relatorio.html");
  // The opener runs on its own after the call returns, so its output is awaited: 3000 * 10 ms, at
  // most 30 seconds.
  for (int i = 0; i < 3000 && !fs::exists(tmp / "bin" / "xdg-open.args"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The shell creates the output file before printf writes to it, so a file that exists may still
  // be empty for a moment.
  for (int i = 0; i < 300 && apoio::ler(tmp / "bin" / "xdg-open.args").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Each argument is printed in its own brackets: a single pair means one argument, and %20 must
  // arrive undecoded.
  EXPECT_EQ(apoio::ler(tmp / "bin" / "xdg-open.args"), "[file:///tmp/um%20relatorio.html]");
  // Only file, http and https addresses, and no control character: no
  // outside text reaches the opener as an option or a program.
  fs::remove(tmp / "bin" / "xdg-open.args");
  // The list covers options, bare paths, a drive letter that looks like a scheme, a scheme outside
  // the three, "file:" with nothing after it, a line break and the empty text.
  for (std::string e : {"-h", "--help", "/tmp/x.html", "C:\\x.html", "javascript:alert(1)", "file:", "file:///a\nb",
                        "calc.exe", ""})
    EXPECT_THROW(s.abrir_endereco(e), ErroArgumento) << e;
  ::setenv("PATH", path_antes.c_str(), 1);
  // The refusal has to come before the opener is started; its output file was removed above and
  // must not be back.
  EXPECT_FALSE(fs::exists(tmp / "bin" / "xdg-open.args"));
}
#endif  // !_WIN32

#ifndef _WIN32  // POSIX processes, signals and modes; the Windows side: plataforma_windows_test.cpp
TEST(Plataforma, SaidaPadraoReservadaParaOProtocolo) {
  int saida[2], erro[2];
  ASSERT_EQ(::pipe(saida), 0);
  ASSERT_EQ(::pipe(erro), 0);
  pid_t filho = ::fork();
  if (filho == 0) {
    ::dup2(saida[1], 1);
    ::dup2(erro[1], 2);
    ::close(saida[0]);
    ::close(erro[0]);
    // From here the returned channel alone writes to the inherited standard output; what the
    // program prints to stdout goes to standard error.
    auto canal = plataforma::reservar_saida_padrao();
    std::printf("printf\n");
    // stdout is buffered when it is not a terminal and _exit does not flush it, so the text would
    // be lost; flushing here also fixes the order expected on the error pipe.
    std::fflush(stdout);
    std::fputs("cerr\n", stderr);
    *canal << "protocolo\n";
    canal->flush();
    ::_exit(canal->good() ? 0 : 3);
  }
  ::close(saida[1]);
  ::close(erro[1]);
  // Reads until end of file, which arrives only when no write end is open. That is why the parent
  // closes its own copies first; otherwise this would wait forever.
  auto tudo = [](int fd) {
    std::string s;
    char b[256];
    ssize_t n;
    while ((n = ::read(fd, b, sizeof b)) > 0) s.append(b, static_cast<size_t>(n));
    ::close(fd);
    return s;
  };
  std::string out = tudo(saida[0]), err = tudo(erro[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(filho, &st, 0), filho);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(out, "protocolo\n");
  EXPECT_EQ(err, "printf\ncerr\n");

  // A reader that has gone makes the channel bad; the process does not die.
  ASSERT_EQ(::pipe(saida), 0);
  filho = ::fork();
  if (filho == 0) {
    ::close(saida[0]);
    ::dup2(saida[1], 1);
    ::close(saida[1]);
    auto canal = plataforma::reservar_saida_padrao();
    // The parent may still hold its read end for a moment, so the first writes can succeed. Up to
    // 100 blocks of 64 KiB, far more than a pipe normally holds, make sure that a write meets the
    // closed pipe.
    for (int i = 0; i < 100 && canal->good(); ++i) {
      *canal << std::string(65536, 'x');
      canal->flush();
    }
    ::_exit(canal->good() ? 0 : 7);
  }
  ::close(saida[0]);
  ::close(saida[1]);
  ASSERT_EQ(::waitpid(filho, &st, 0), filho);
  // Writing to a pipe without a reader raises SIGPIPE, which kills by default, so a normal exit
  // shows that the error reached the stream instead.
  ASSERT_TRUE(WIFEXITED(st)) << "terminou pelo sinal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 7);
}
#endif  // !_WIN32

#ifndef _WIN32  // POSIX processes, signals and modes; the Windows side: plataforma_windows_test.cpp
TEST(Plataforma, ExpandirCuringa) {
  apoio::PastaTemporaria tmp;
  // The set has an upper-case twin, a hidden file, another extension and an a.ini two folders
  // down, so a pattern that matches too much returns a name that is not expected.
  for (const char* f : {"inis/b.ini", "inis/a.ini", "inis/ab.ini", "inis/A.INI", "inis/.oculto.ini", "inis/c.set",
                        "outros/x/a.ini", "espaco e ç/d.ini"})
    apoio::escrever(tmp / f, "x");
  const std::string base = tmp.caminho().string() + "/";
  auto rel = [&](std::vector<std::string> v) {
    for (auto& s : v) s = base + s;
    return v;
  };
  struct Caso {
    std::string padrao;
    std::vector<std::string> esperado;
  };
  const std::vector<Caso> casos = {
      // byte order; names compared exactly; "*" skips a leading "."
      {"inis/*.ini", rel({"inis/a.ini", "inis/ab.ini", "inis/b.ini"})},
      {"inis/?.ini", rel({"inis/a.ini", "inis/b.ini"})},
      {"inis/[ab].ini", rel({"inis/a.ini", "inis/b.ini"})},
      {"inis/*", rel({"inis/A.INI", "inis/a.ini", "inis/ab.ini", "inis/b.ini", "inis/c.set"})},
      // wildcards in a folder part; "**" is no recursion
      {"*/a.ini", rel({"inis/a.ini"})},
      {"**/a.ini", rel({"inis/a.ini"})},
      {"espaco e ç/*.ini", rel({"espaco e ç/d.ini"})},
      // no wildcard: the path when it exists
      {"inis/b.ini", rel({"inis/b.ini"})},
      {"inis/nada.ini", {}},
      {"nada/*.ini", {}},
  };
  for (const auto& c : casos) EXPECT_EQ(plataforma::expandir_curinga(base + c.padrao), c.esperado) << c.padrao;
  EXPECT_TRUE(plataforma::expandir_curinga("").empty());
}
#endif  // !_WIN32

// ---------------------------------------------------------------------------
// Temporary siblings left by killed writers

namespace {
/// The id of a process that has ended: the program run once to its end.
int pid_morto() {
  // A real process is run instead of inventing a number, because an invented id might belong to
  // something that is running.
  apoio::Processo p({apoio::programa().string(), "-h"});
  EXPECT_TRUE(p.esperar(apoio::ESPERA_S).has_value());
  return p.pid();
}
}  // namespace

TEST(Temporarios, NomeDoTemporarioDizQuemOEscrevia) {
  // Such a name is a dot, the target, the writer's id, a counter and ".tmp". The target may
  // contain dots, so the numbers are found from the right: ".a.b.c.99.0.tmp" has counter 0, id 99
  // and target "a.b.c". In ".agente.json.812.tmp" 812 takes the counter's place and "json" is no
  // id. 8120000000000 does not fit an int.
  const std::vector<std::pair<std::string, std::optional<int>>> casos = {
      {".agente.json.812.0.tmp", 812},
      {".aceite_termos.json.45.17.tmp", 45},
      {".Robo.ex5.3.2.tmp", 3},
      {".a.b.c.99.0.tmp", 99},
      {"agente.json.812.0.tmp", std::nullopt},   // no leading dot
      {".agente.json.812.tmp", std::nullopt},    // no counter
      {".agente.json.x.0.tmp", std::nullopt},    // no process id
      {".agente.json.812.0.tmp.bak", std::nullopt},
      {".agente.json.0.1.tmp", std::nullopt},    // no process has id 0
      {"..812.0.tmp", std::nullopt},             // no target name
      {".812.0.tmp", std::nullopt},
      {".agente.json.-5.0.tmp", std::nullopt},
      {".agente.json.8120000000000.0.tmp", std::nullopt},
      {"agente.json.tmp", std::nullopt},
  };
  for (const auto& [nome, pid] : casos) EXPECT_EQ(pf::pid_do_temporario(nome), pid) << nome;
  // What the platform itself names.
  EXPECT_EQ(pf::pid_do_temporario(pf::texto_utf8(pf::temporario_ao_lado("x/estado.json").filename())),
            pf::pid_proprio());
}

TEST(Temporarios, SoOsDeQuemJaNaoRodaOuVelhosSaem) {
  apoio::PastaTemporaria tmp;
  const int morto = pid_morto();
  apoio::Processo vivo({apoio::substituto("dorminhoco").string()}, {}, tmp.caminho());
  // Asserted first, because the rest only makes sense if the one id is running and the other is
  // not.
  ASSERT_TRUE(pf::processo_existe(vivo.pid()));
  ASSERT_FALSE(pf::processo_existe(morto));
  EXPECT_TRUE(pf::processo_existe(pf::pid_proprio()));
  const std::string m = std::to_string(morto), v = std::to_string(vivo.pid()), eu = std::to_string(pf::pid_proprio());
  const fs::path pasta = tmp / "dados";
  // The first two go because their writer has ended. The third carries the id of a running process
  // and goes only for its age, which is set below.
  const std::vector<std::string> somem = {".agente.json." + m + ".0.tmp", ".filtro.json." + m + ".12.tmp",
                                          ".velho.json." + v + ".1.tmp"};
  const std::vector<std::string> ficam = {".agente.json." + v + ".3.tmp",  // its writer still runs
                                          ".agente.json." + eu + ".4.tmp", // this process's own
                                          "agente.json.tmp",
                                          ".agente.json." + m + ".x.tmp",
                                          ".agente.json." + m + ".0.tmp.bak",
                                          "notas.txt",
                                          "agente.json"};
  for (const auto& n : somem) apoio::escrever(pasta / n, "meio arquivo");
  for (const auto& n : ficam) apoio::escrever(pasta / n, "fica");
  // Written two hours ago by an id that the system has since given to a
  // running program: abandoned all the same.
  apoio::definir_horas(pasta / somem[2], static_cast<std::int64_t>(std::time(nullptr)) - 7200);
  // A folder named like one, and a link, are not files of the writer.
  fs::create_directories(pasta / (".pasta." + m + ".0.tmp"));
  // Where links cannot be created, the link cases are left out and the rest of the test still
  // runs.
  const bool links = apoio::links_disponiveis();
  if (links) fs::create_symlink(pasta / "notas.txt", pasta / (".link." + m + ".0.tmp"));

  // Three removed: two with the ended id and the old one. The folder and the link carry the same
  // ended id but are not counted.
  EXPECT_EQ(pf::limpar_temporarios(pasta), 3);
  for (const auto& n : somem) EXPECT_FALSE(fs::exists(pasta / n)) << n;
  for (const auto& n : ficam) EXPECT_EQ(apoio::ler(pasta / n), "fica") << n;
  EXPECT_TRUE(fs::is_directory(pasta / (".pasta." + m + ".0.tmp")));
  if (links) {
    EXPECT_TRUE(fs::is_symlink(pasta / (".link." + m + ".0.tmp")));
  }
  // Nothing more to do; a missing folder is no error.
  EXPECT_EQ(pf::limpar_temporarios(pasta), 0);
  EXPECT_EQ(pf::limpar_temporarios(tmp / "nada"), 0);
}

// Leftovers are cleared by the first write in a folder, so gravar_atomico and copiar_arquivo each
// get a folder that has not been written through them before.
TEST(Temporarios, PrimeiraGravacaoNaPastaLevaOsAbandonados) {
  apoio::PastaTemporaria tmp;
  const int morto = pid_morto();
  const fs::path abandonado = tmp / ("estado/.estado.json." + std::to_string(morto) + ".0.tmp");
  const fs::path copia = tmp / ("robos/.Robo.ex5." + std::to_string(morto) + ".7.tmp");
  apoio::escrever(abandonado, "meio");
  apoio::escrever(copia, "meio");
  apoio::escrever(tmp / "origem.ex5", "ex5");
  pf::gravar_atomico(tmp / "estado/estado.json", "{}");
  EXPECT_FALSE(fs::exists(abandonado));
  EXPECT_EQ(apoio::ler(tmp / "estado/estado.json"), "{}");
  pf::copiar_arquivo(tmp / "origem.ex5", tmp / "robos/Robo.ex5");
  EXPECT_FALSE(fs::exists(copia));
  // Only the written folders are looked at, once each.
  std::vector<std::string> nomes;
  for (const auto& e : fs::directory_iterator(tmp / "estado")) nomes.push_back(pf::texto_utf8(e.path().filename()));
  EXPECT_EQ(nomes, std::vector<std::string>{"estado.json"});
}

// ---------------------------------------------------------------------------
// Links on the way

TEST(Links, OQueEUmLinkEOCaminhoQuePassaPorUm) {
  EXIGE_LINKS();
  apoio::PastaTemporaria tmp;
  const fs::path base = tmp / "Experts";
  apoio::escrever(tmp / "fora/canario.ex5", "fora");
  apoio::escrever(base / "Pasta/Robo.ex5", "dentro");
  fs::create_directory_symlink(tmp / "fora", base / "Fora");
  fs::create_symlink(tmp / "fora/canario.ex5", base / "Pasta/Link.ex5");
  // This link points at nothing. fs::exists follows links and would say false, so eh_link has to
  // look at the link itself.
  fs::create_symlink(tmp / "nada", base / "Quebrado.ex5");

  EXPECT_TRUE(pf::eh_link(base / "Fora"));
  EXPECT_TRUE(pf::eh_link(base / "Pasta/Link.ex5"));
  EXPECT_TRUE(pf::eh_link(base / "Quebrado.ex5"));
  EXPECT_FALSE(pf::eh_link(base / "Pasta"));
  EXPECT_FALSE(pf::eh_link(base / "Pasta/Robo.ex5"));
  EXPECT_FALSE(pf::eh_link(base / "nada"));

  // One link on the way is enough, whatever follows it: "Fora/nada/x.ex5" is true although the end
  // does not exist. "Nada/x.ex5" is false, because parts that do not exist are not links.
  const std::vector<std::pair<fs::path, bool>> casos = {
      {base / "Pasta/Robo.ex5", false}, {base / "Fora/canario.ex5", true}, {base / "Fora", true},
      {base / "Fora/nada/x.ex5", true},  {base / "Pasta/Link.ex5", true},  {base / "Quebrado.ex5", true},
      {base / "Nada/x.ex5", false},      {base, false},                    {base / "Pasta/./Robo.ex5", false},
  };
  for (const auto& [caminho, sim] : casos) EXPECT_EQ(pf::passa_por_link(base, caminho), sim) << caminho;
  // The base itself is not looked at.
  fs::create_directory_symlink(base, tmp / "ExpertsLink");
  EXPECT_FALSE(pf::passa_por_link(tmp / "ExpertsLink", tmp / "ExpertsLink/Pasta/Robo.ex5"));
  EXPECT_THROW(pf::passa_por_link(base, tmp / "fora/canario.ex5"), ErroArgumento);
  // The text begins with the base, but ".." leads out of it, so comparing prefixes alone would
  // accept it.
  EXPECT_THROW(pf::passa_por_link(base, base / "../fora/canario.ex5"), ErroArgumento);
}

TEST(Links, ArvoreComLinkEmQualquerNivel) {
  EXIGE_LINKS();
  apoio::PastaTemporaria tmp;
  const fs::path base = tmp / "lixeira";
  apoio::escrever(base / "20250101_120000/Nasdaq/Robo.ex5", "robo");
  apoio::escrever(tmp / "fora/canario.txt", "fora");
  EXPECT_FALSE(pf::tem_link(base));
  EXPECT_FALSE(pf::tem_link(base / "20250101_120000/Nasdaq/Robo.ex5"));
  EXPECT_FALSE(pf::tem_link(tmp / "nada"));

  // A link at any depth, whatever it points to (nothing included), and the
  // tree's own top being one.
  const std::vector<fs::path> onde = {base / "20250101_120000/Nasdaq/Fora", base / "20250101_120000/quebrado",
                                      base / "Fora"};
  // One link at a time is created, found and removed, so each depth is proved by itself and the
  // tree is seen clear again before the next.
  for (const fs::path& link : onde) {
    if (link.filename() == "quebrado") fs::create_symlink(tmp / "nada", link);
    else fs::create_directory_symlink(tmp / "fora", link);
    EXPECT_TRUE(pf::tem_link(base)) << link;
    EXPECT_TRUE(pf::tem_link(link)) << link;
    // Removes the link and not what it points to, so the folder outside stays for the next turn.
    fs::remove(link);
    EXPECT_FALSE(pf::tem_link(base)) << link;
  }
  fs::create_directory_symlink(base, tmp / "ligada");
  EXPECT_TRUE(pf::tem_link(tmp / "ligada"));
  fs::create_symlink(tmp / "fora/canario.txt", base / "20250101_120000/arquivo_ligado.txt");
  EXPECT_TRUE(pf::tem_link(base));
  // The file outside, reached by links through the whole test, must still have its content.
  EXPECT_EQ(apoio::ler(tmp / "fora/canario.txt"), "fora");
}

TEST(Plataforma, EmPartesFazCadaPosicaoUmaVez) {
  // Each position in exactly one part, whatever the processors: no more
  // parts than asked for nor than positions (none empty but the one part
  // for none), one below the least count.
  struct Caso {
    std::size_t n, minimo, no_maximo;
  };
  // {0, 2, 4} makes one call with an empty range, {1, 2, 4} and {1000, 5000, 4} stay below the
  // least count and get one part, {3, 2, 4} may have at most three, and {5, 2, 0} asks for no
  // parts but still needs one.
  for (const Caso& c : std::vector<Caso>{
           {0, 2, 4}, {1, 2, 4}, {3, 2, 4}, {10, 2, 2}, {1000, 2, 4}, {1000, 5000, 4}, {7, 2, 1}, {5, 2, 0}}) {
    std::mutex trava;
    std::vector<int> vezes(c.n, 0);
    std::size_t partes = 0;
    pf::em_partes(
        c.n, c.minimo,
        [&](std::size_t de, std::size_t ate) {
          // Parts may run at the same time, so the counters shared between them are changed under
          // the lock.
          std::lock_guard<std::mutex> g(trava);
          ++partes;
          EXPECT_TRUE(de < ate || c.n == 0) << c.n << " " << de;
          // The range is half open: ate is the first position of the next part, so neighbouring
          // parts do not overlap.
          for (std::size_t k = de; k < ate; ++k) ++vezes[k];
        },
        c.no_maximo);
    EXPECT_TRUE(std::all_of(vezes.begin(), vezes.end(), [](int v) { return v == 1; })) << c.n << " " << c.no_maximo;
    EXPECT_GE(partes, 1u);
    // The upper limit is 1 below the least count, otherwise the number asked for with 0 taken as
    // 1: {1000, 2, 4} allows 4 and {5, 2, 0} allows 1.
    EXPECT_LE(partes, c.n < c.minimo ? 1 : std::max<std::size_t>(c.no_maximo, 1)) << c.n << " " << c.no_maximo;
    EXPECT_LE(partes, std::max<std::size_t>(c.n, 1)) << c.n;
  }
  // What a part raises reaches the caller.
  std::atomic<int> feitas{0};
  EXPECT_THROW(pf::em_partes(100, 2,
                             [&](std::size_t de, std::size_t ate) {
                               ++feitas;
                               // Position 50 lies in exactly one part however the 100 are divided,
                               // so one part throws, on whichever thread it runs.
                               if (de <= 50 && 50 < ate) throw ErroValor("parte com a posicao 50");
                             }),
               ErroValor);
  // How many parts ran depends on the machine, so only the one that threw can be counted on.
  EXPECT_GE(feitas.load(), 1);
}
