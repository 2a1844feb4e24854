// Shared helpers for the tests: temporary folders, sample files, stand-ins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace apoio {

/// The ceiling of a test's wait for something that only takes a moment (a
/// stand-in starting its agent, a thread reaching a point, a child ending):
/// generous, so that a sanitizer build on a machine with every core busy
/// still gets there. A wait ends as soon as its condition holds, so a passing
/// test never sits it out.
inline constexpr double ESPERA_S = 60.0;

/// Checks `condicao` every few milliseconds until it holds (true) or
/// `limite_s` seconds have passed (false, after one last check).
bool esperar_ate(const std::function<bool()>& condicao, double limite_s = ESPERA_S);

/// A fresh folder under the system's temporary folder, removed on destruction.
class PastaTemporaria {
 public:
  PastaTemporaria();
  ~PastaTemporaria();
  PastaTemporaria(const PastaTemporaria&) = delete;
  PastaTemporaria& operator=(const PastaTemporaria&) = delete;
  const std::filesystem::path& caminho() const { return caminho_; }
  /// `rel` is UTF-8 text (the one way text becomes a path).
  std::filesystem::path operator/(const std::string& rel) const;

 private:
  std::filesystem::path caminho_;
};

/// The small fixtures of tests/dados.
std::filesystem::path dados(const std::string& nome);

/// The folder of real tester samples, or empty when it is absent (tests that
/// need it skip then).
std::filesystem::path amostras();

/// A built stand-in program (tests/substitutos/<nome>.cpp).
std::filesystem::path substituto(const std::string& nome);

/// The built stand-in `nome` placed at `destino` (replacing what is there):
/// on POSIX a hard link to the built program where the file system allows
/// one, a copy otherwise (and always on Windows). Tens of tests at once each hold a few terminals, and a copy of
/// a sanitizer build's stand-in is tens of megabytes: linked, they cost the
/// disk nothing. The place must not be written to afterwards: that would
/// write the built program.
void colocar_substituto(const std::string& nome, const std::filesystem::path& destino);

/// A portable test terminal made of the stand-ins: creates `pasta` with
/// "terminal64.exe" and "metatester64.exe" placed from the built stand-ins
/// (`colocar_substituto`),
/// the folders "MQL5/Experts" and "MQL5/Profiles/Tester", and, when `cenario`
/// is not empty, the scenario file "cenario.txt" (format at the top of
/// tests/substitutos/terminal64.cpp).
void terminal_substituto(const std::filesystem::path& pasta, std::string_view cenario = "");

/// A base port such that base + 1 ... base + `n` are free on 127.0.0.1 now
/// (each bound once and released), as the terminal MCP mode numbers its
/// servers: chosen outside every range the system hands out to outgoing
/// connections, and reserved across the test processes of the PC until this
/// one ends (tests/substitutos/comum/portas.hpp). Fails the test
/// (ADD_FAILURE) and answers 0 when no such run of ports was found.
int portas_livres(int n);

/// One such port: `portas_livres(1) + 1`.
int porta_livre();

/// The built `tarvelon` program.
std::filesystem::path programa();

/// `texto` with the platform's text line ends: as it is, each "\n" becoming
/// "\r\n" on Windows. For the exact bytes of files written in text mode.
std::string texto_do_sistema(std::string texto);

/// Bytes as spaced upper-case hex ("FF FE 0D 00").
std::string hex(std::string_view bytes);

/// The message of the value error `f` raises; "" when it raises none (other
/// errors pass through).
std::string erro_valor(const std::function<void()>& f);

/// Whole file content; empty when unreadable.
std::string ler(const std::filesystem::path& p);

/// How many times `trecho` (not empty) occurs in `texto`, without overlaps.
int vezes(std::string_view texto, std::string_view trecho);

/// Writes the content, creating parent folders.
void escrever(const std::filesystem::path& p, std::string_view conteudo);

/// Every file under `pasta` (its path relative to it, as UTF-8) with its
/// content, to tell that nothing there changed.
std::map<std::string, std::string> retrato(const std::filesystem::path& pasta);

/// Sets the modification and access times of `p` (a link itself, never
/// what it points to) to `segundos` since the epoch plus `nanos`.
/// Fails the test (ADD_FAILURE) when the system refuses.
void definir_horas(const std::filesystem::path& p, std::int64_t segundos, long nanos = 0);

/// Environment values to set (or, with an empty value, to set empty) in a child.
using Ambiente = std::vector<std::pair<std::string, std::string>>;

/// Where a child's standard output and error go.
enum class Saidas {
  ARQUIVOS,  ///< two files, read back through `saida` and `erro`
#ifndef _WIN32
  /// One pipe for both, held by the test and never read (`saida` and `erro`
  /// stay empty): up to the pipe's buffer (64 KiB on Linux) the child writes
  /// freely, past it it would wait. `fechar_cano` closes it under the child
  /// as a closed console would; the child starts with SIGPIPE at its default.
  CANO,
#endif
};

/// A program started by a test, its standard output and error going to files
/// so that a chatty child never blocks. Killed (and collected) on destruction
/// when it still runs.
class Processo {
 public:
  /// Starts `args[0]` (a path) with the other items as arguments, in folder
  /// `pasta` (empty: the test's own), with the test's environment plus
  /// `ambiente`, its standard input read from the file `entrada` (empty: an
  /// empty input), its outputs as `saidas` says. Fails the test
  /// (ADD_FAILURE) when it cannot start.
  Processo(const std::vector<std::string>& args, const Ambiente& ambiente = {},
           const std::filesystem::path& pasta = {}, const std::filesystem::path& entrada = {},
           Saidas saidas = Saidas::ARQUIVOS);
  ~Processo();
  Processo(const Processo&) = delete;
  Processo& operator=(const Processo&) = delete;

  int pid() const { return pid_; }
  /// Waits up to `segundos` for the end: the exit status (128 + the signal
  /// number when a signal ended it), or none while it still runs.
  std::optional<int> esperar(double segundos);
  /// SIGKILL and collect.
  void matar();
  /// What it wrote so far, as text (on Windows the console's CR LF line
  /// ends read as LF).
  std::string saida() const;
  std::string erro() const;
#ifndef _WIN32
  /// With Saidas::CANO: closes the test's end of the pipe, so the child's
  /// next write to its standard output or error meets a closed pipe.
  void fechar_cano();
#endif

 private:
  int pid_ = -1;
#ifndef _WIN32
  int cano_ = -1;  // the read end of Saidas::CANO while the test holds it
#endif
#ifdef _WIN32
  void* alca_ = nullptr;  // the process's HANDLE
#endif
  std::optional<int> status_;
  std::filesystem::path pasta_saidas_;
};

/// `texto` with the platform's line ends, as the system writes its text
/// files: each LF as CR LF on Windows, unchanged elsewhere.
std::string texto_da_plataforma(std::string_view texto);

/// A relative path written with "/" in the platform's own spelling, as the
/// system shows paths it joined: each "/" as "\\" on Windows, unchanged
/// elsewhere.
std::string separadores_da_plataforma(std::string_view caminho);

/// A text file the system wrote with the platform's line ends, read back
/// with LF line ends: on Windows every LF of the file must follow a CR (a
/// lone LF fails the test).
std::string ler_texto_da_plataforma(const std::filesystem::path& p);

/// Whether `p` exists spelled exactly so (its name compared byte for byte
/// with the folder's entries): on Windows `fs::exists` matches without case.
bool existe_com_grafia(const std::filesystem::path& p);

/// The real program's web interface, `tarvelon tela --porta <p> --nao-abrir`
/// (and `extras`), started with `ambiente` in folder `pasta` on a reserved
/// port (`porta_livre`) and waited for, with a generous ceiling, until it
/// says it serves. When the port turned out taken meanwhile (a program that
/// binds ports at random), the program says so and ends; it is then started
/// again on another port, a few times. Fails the test (ADD_FAILURE) when it
/// does not come up; `pronta()` tells. Killed on destruction when it still
/// runs.
class TelaPrograma {
 public:
  explicit TelaPrograma(const Ambiente& ambiente, const std::vector<std::string>& extras = {},
                        const std::filesystem::path& pasta = {});
  TelaPrograma(const TelaPrograma&) = delete;
  TelaPrograma& operator=(const TelaPrograma&) = delete;

  /// Whether it came up and served.
  bool pronta() const { return pronta_; }
  /// The port it serves on.
  int porta() const { return porta_; }
  /// "http://127.0.0.1:<porta>" followed by `alvo`.
  std::string url(const std::string& alvo = "/") const;
  /// The running program.
  Processo& processo() { return *processo_; }

 private:
  std::unique_ptr<Processo> processo_;
  int porta_ = 0;
  bool pronta_ = false;
};

/// What a finished program gave.
struct Resultado {
  int status = -1;  ///< exit status; -1 when it did not end within the limit (it is then killed)
  std::string saida;
  std::string erro;
};

/// Runs a program to its end (at most `limite_s` seconds).
Resultado executar(const std::vector<std::string>& args, const Ambiente& ambiente = {},
                   const std::filesystem::path& pasta = {}, double limite_s = ESPERA_S);

/// Runs a program to its end as `executar` does, with `entrada` (any bytes)
/// as its whole standard input: a program that reads lines until its input
/// ends sees each line, then the end.
Resultado executar_com_entrada(const std::vector<std::string>& args, std::string_view entrada,
                               const Ambiente& ambiente = {}, double limite_s = ESPERA_S);

}  // namespace apoio

#ifdef _WIN32
/// setenv and unsetenv as the tests use them, on Windows: both the C
/// runtime's copy of the environment (getenv) and the system's (what the
/// platform layer and child programs read) change.
int setenv(const char* nome, const char* valor, int sobrescrever);
int unsetenv(const char* nome);

#ifndef SIGKILL
#define SIGKILL 9
#endif
#ifndef SIGHUP
#define SIGHUP 1
#endif
/// kill as the tests use it to end a program at once: SIGKILL (and SIGTERM)
/// end it through TerminateProcess with the status 128 + the signal, as the
/// signal would on POSIX. Other signals cannot be sent: -1.
int kill(int pid, int sinal);

namespace apoio {
/// Whether the test runs under wine (some Windows behaviour only a real PC
/// shows).
bool sob_wine();
}  // namespace apoio

/// Skips the current test under wine, with the reason.
#define PULA_SOB_WINE(motivo)                                       \
  do {                                                             \
    if (apoio::sob_wine()) GTEST_SKIP() << "sob o wine: " << motivo; \
  } while (0)
#else
#define PULA_SOB_WINE(motivo) \
  do {                        \
  } while (0)
#endif

namespace apoio {
/// Whether this system lets the test create symbolic links (wine does not,
/// and Windows only with a privilege or developer mode).
bool links_disponiveis();
}  // namespace apoio

namespace apoio {
/// A path the program can neither read nor take for absent, while this lives,
/// in the way each system allows to a test run by an administrator: on
/// Windows the file (created when missing) is held open without sharing, so
/// every other open fails; on POSIX, where root reads through any mode, `p`
/// becomes a loop of links, whose presence cannot even be told. Undone on
/// destruction (the POSIX loop removed).
class ArquivoIlegivel {
 public:
  explicit ArquivoIlegivel(const std::filesystem::path& p);
  ~ArquivoIlegivel();
  ArquivoIlegivel(const ArquivoIlegivel&) = delete;
  ArquivoIlegivel& operator=(const ArquivoIlegivel&) = delete;

 private:
  std::filesystem::path p_;
#ifdef _WIN32
  void* alca_ = nullptr;  // the HANDLE held open
#endif
};
}  // namespace apoio

/// Skips the current test when links cannot be created here.
#define EXIGE_LINKS()                                                                           \
  do {                                                                                          \
    if (!apoio::links_disponiveis()) GTEST_SKIP() << "este sistema nao deixa criar links aqui"; \
  } while (0)

/// Skips the current test when the real samples folder is absent.
#define EXIGE_AMOSTRAS()                                                     \
  do {                                                                       \
    if (apoio::amostras().empty()) GTEST_SKIP() << "sem a pasta de amostras"; \
  } while (0)
