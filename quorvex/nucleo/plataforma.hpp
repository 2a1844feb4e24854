// The seam between the system and the operating system.
//
// Everything that touches the OS goes through `Sistema`: clocks, sleeping, the
// machine's cores and memory, and (as the runner needs them) processes, locks
// and the other services. `SistemaPosix` is the real implementation; a test
// derives a fake from it, overrides what it wants to control (the clock, the
// memory reading, ...) and installs it with `usar_sistema`. There is no third
// way to reach the OS. tests/apoio/sistema_falso.hpp holds a reusable fake of
// the whole interface (processes, network, disk, boxes and clocks included).
//
// Plain file helpers (read, write in place, atomic replace) live here too, so
// that every module writes files the same way.
#pragma once

#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/nucleo/erros.hpp"

#ifdef _WIN32
#include <pthread.h>
#endif

namespace quorvex::plataforma {

/// Physical memory, in bytes.
struct Memoria {
  std::uint64_t total = 0;       ///< installed physical memory
  std::uint64_t disponivel = 0;  ///< what programs can take now without swapping
};

/// A read about one process failed because the process is gone or because the
/// system refused access. Every caller that walks processes passes over such a
/// process; the two kinds are told apart only where that matters.
class ErroProcesso : public ErroSO {
 public:
  using ErroSO::ErroSO;
};

/// The process has ended (or never existed) meanwhile.
class ProcessoTerminou : public ErroProcesso {
 public:
  using ErroProcesso::ErroProcesso;
};

/// The system refused access to the process (another user's, say).
class AcessoNegado : public ErroProcesso {
 public:
  using ErroProcesso::ErroProcesso;
};

/// One entry of the process listing. Reading the listing costs one look at
/// each process; everything else is asked per process id on demand.
struct InfoProcesso {
  int pid = 0;             ///< process id
  std::string nome;        ///< file name of the executable ("metatester64.exe"); empty when unknown
  std::string executavel;  ///< absolute path of the executable; empty when the system does not tell
};

/// Processor time a process has used so far, in seconds.
struct TemposCPU {
  double usuario = 0;  ///< user mode
  double sistema = 0;  ///< kernel mode
};

/// Input/output a process has done so far, in bytes.
struct ContadoresES {
  std::uint64_t lidos = 0;     ///< bytes read (files, pipes and sockets alike)
  std::uint64_t escritos = 0;  ///< bytes written (likewise)
  std::uint64_t outros = 0;    ///< bytes of other operations; 0 where the system keeps no such counter
};

/// How a started program shows its window. Only Windows has windows to
/// show: on POSIX every choice starts the program the same way.
enum class Janela {
  NORMAL,               ///< as the program wishes
  MINIMIZADA_SEM_FOCO,  ///< minimised, without taking the focus from the person at the PC
  SEM_JANELA,           ///< no window at all
  /// A console window of its own, so the program outlives this one. On POSIX
  /// (no console to make) a session of its own: it reads the null device,
  /// writes to this process's terminal when its output and error are one
  /// (else to the null device), and inherits no other open file, socket or
  /// lock of this program.
  NOVO_CONSOLE,
};

/// What to start: never a shell command line.
struct Abertura {
  std::vector<std::string> argumentos;  ///< the program, then its arguments, each passed as one item
  std::filesystem::path pasta;          ///< working folder of the program; empty: the caller's
  Janela janela = Janela::NORMAL;       ///< see Janela
  /// Started on its own, for a program that must outlive this one (an
  /// installer that replaces it): it inherits no open file, socket or handle
  /// of this program, runs in a session of its own (a console's Ctrl+C or
  /// closing does not reach it) and reads and writes the null device as
  /// its standard input, output and error. On Windows: no inherited handles,
  /// a detached process.
  bool desligado = false;
  /// Standard input, output and error on the null device: for a program
  /// whose chatter nobody reads (a compiler that writes its own log). Without
  /// it they are the caller's. `desligado` implies it.
  bool saida_nula = false;
};

/// A program started by `Sistema::abrir`. The handle owns the child: once
/// the program has ended the handle collects it, and a handle dropped while
/// the program still runs leaves the collecting to the platform, so no ended
/// child is ever left behind as a zombie. Methods are safe from any thread.
class Processo {
 public:
  virtual ~Processo() = default;
  /// The process id.
  virtual int pid() const = 0;
  /// Whether the program has ended, without waiting.
  virtual bool terminou() = 0;
  /// Waits up to `segundos` (negative: with no limit) for the program to end.
  /// Answers its exit status (128 + the signal number when a signal ended
  /// it), or none when it still runs at the limit.
  virtual std::optional<int> esperar(double segundos = -1) = 0;
};

/// The operating system, as the system sees it. Every method is safe to call
/// from any thread.
class Sistema {
 public:
  virtual ~Sistema() = default;

  /// Wall clock: seconds since the Unix epoch, with fractions.
  virtual double agora() = 0;
  /// Monotonic clock in seconds (only differences mean anything).
  virtual double monotonico() = 0;
  /// Sleeps the calling thread for `segundos` (nothing for <= 0).
  virtual void dormir(double segundos) = 0;

  /// Physical processor cores; 0 when the system cannot tell.
  virtual int nucleos_fisicos() = 0;
  /// Logical processors; 0 when the system cannot tell.
  virtual int nucleos_logicos() = 0;
  /// Total and available physical memory.
  virtual Memoria memoria() = 0;
  /// Whole-system processor use in percent (0 to 100, all logical
  /// processors together) over the next `segundos` of real time: the call
  /// waits that long. Raises ErroSO when the system gives no figures.
  virtual double uso_cpu(double segundos) = 0;

  // Processes. A read about one process id raises ProcessoTerminou when the
  // process is gone and AcessoNegado when the system refuses, ErroSO for
  // anything else; callers that walk processes pass over the first two.

  /// Every running process, in the system's order. A process that ends
  /// while it is being listed is left out; one whose executable the system
  /// does not show is listed with an empty `executavel`.
  virtual std::vector<InfoProcesso> processos() = 0;
  /// The command line as its list of arguments (empty for a process that has
  /// none, such as a kernel thread or an ended child not yet collected).
  virtual std::vector<std::string> linha_de_comando(int pid) = 0;
  /// User and kernel processor seconds used so far.
  virtual TemposCPU tempos_cpu(int pid) = 0;
  /// Input/output bytes so far.
  virtual ContadoresES contadores_es(int pid) = 0;
  /// Resident memory (working set), in bytes.
  virtual std::uint64_t memoria_residente(int pid) = 0;
  /// The scheduling priority as a nice value: larger is lower, 0 normal.
  virtual int prioridade(int pid) = 0;
  /// Sets the nice value (see PRIORIDADE_BAIXA). Lowering one's own
  /// processes is always allowed; raising may be refused (AcessoNegado).
  virtual void definir_prioridade(int pid, int nice) = 0;
  /// Whether this system can bind a process to chosen processors.
  virtual bool tem_afinidade() = 0;
  /// The logical processors (0-based) the process may run on, ascending.
  virtual std::vector<int> afinidade(int pid) = 0;
  /// Binds the process to `nucleos` (0-based logical processors). Raises
  /// ErroSO when the set is empty or names no usable processor.
  virtual void definir_afinidade(int pid, const std::vector<int>& nucleos) = 0;
  /// Ends the process at once, giving it no chance to save anything. Does not
  /// wait for it to be gone.
  virtual void encerrar(int pid) = 0;
  /// Asks the program to close as a click on its main window's close button
  /// does, so it may save its state first; does not wait. Answers how many
  /// requests were sent (on POSIX one SIGTERM: 1; 0 when the process is gone
  /// or refuses it).
  virtual int pedir_para_fechar(int pid) = 0;
  /// Whether the process still runs (an ended child not yet collected counts
  /// as ended).
  virtual bool esta_vivo(int pid) = 0;
  /// The ids of the running processes whose parent is `pid` (empty when none).
  virtual std::vector<int> filhos(int pid) = 0;
  /// Starts `a.argumentos[0]` with the other items as its arguments, in the
  /// folder `a.pasta`, directly (no shell, so no item is ever interpreted).
  /// A program path with a folder part is taken against the caller's working
  /// folder, not the child's; one without is looked up in PATH. Does not wait.
  /// Raises ErroSO when the program cannot be started (missing file, bad
  /// folder) and ErroArgumento for an empty argument list.
  virtual std::unique_ptr<Processo> abrir(const Abertura& a) = 0;

  // Machine.

  /// Whether a TCP connection to `endereco` (a numeric address or a name) at
  /// `porta` is accepted within `segundos`; the connection is closed at once.
  /// Never raises for network reasons: any failure answers false.
  virtual bool conectar_tcp(const std::string& endereco, int porta, double segundos) = 0;
  /// Free bytes, for an unprivileged program, of the disk that holds the
  /// existing path `caminho`. Raises ErroSO when the disk cannot be read.
  virtual std::uint64_t espaco_livre(const std::filesystem::path& caminho) = 0;
  /// Shows a warning box with an OK button above every other window and
  /// returns when the person closes it. Where there is no desktop (POSIX) it
  /// only writes the text to the log. Tests replace it to record the boxes.
  virtual void mostrar_aviso(const std::string& titulo, const std::string& texto) = 0;
  /// Opens `endereco` in the person's default application for it, as a
  /// double click would: a file:// address of a web page in the default
  /// browser, an http:// or https:// address likewise. Only those three
  /// schemes (in any letter case) are taken, and no control character, so no
  /// outside text can reach the opener as an option or as a program to run:
  /// anything else raises ErroArgumento. Does not wait for the application.
  /// Raises ErroSO when the opener cannot be started. Tests replace it to
  /// record the addresses.
  virtual void abrir_endereco(const std::string& endereco) = 0;

  // Files.

  /// Moves the file `de` to `para`, which must not exist yet (its folder
  /// must): a rename, or across file systems a copy beside the target renamed
  /// in and the source removed. A file that appears at `para` meanwhile (a
  /// second mover at the same moment) is never replaced: the loser raises
  /// ErroSO with the code EEXIST. Raises ErroSO on failure, leaving `de`
  /// where it was.
  virtual void mover(const std::filesystem::path& de, const std::filesystem::path& para) = 0;

  // Power.

  /// Windows' execution-state request for the calling thread (the flags of
  /// SetThreadExecutionState: ES_CONTINUOUS | ES_SYSTEM_REQUIRED keeps the PC
  /// awake, ES_CONTINUOUS alone ends the request). Raises ErroSO when the
  /// request cannot be made at all. Systems without such a request do nothing.
  virtual void estado_execucao(std::uint32_t flags) = 0;
};

/// The nice value of a below-normal priority: what a test terminal runs at,
/// so the person's own programs stay ahead.
inline constexpr int PRIORIDADE_BAIXA = 10;

/// Whether a process whose `prioridade` is `nice` already runs as low as a
/// test terminal should, so that nothing is to change. Windows has one class
/// per process: only the below-normal class itself counts; a process in the
/// idle class (19) is put back up into it, for an idle-class terminal gets
/// the processor only when nothing else wants it and would run out its time
/// limits behind the person's own programs. On POSIX any nice value from
/// PRIORIDADE_BAIXA up counts: a process niced further stays so (raising it
/// back needs privileges).
constexpr bool em_prioridade_baixa(int nice) {
#ifdef _WIN32
  return nice == PRIORIDADE_BAIXA;
#else
  return nice >= PRIORIDADE_BAIXA;
#endif
}

#ifndef _WIN32
/// The real POSIX (Linux) implementation: clocks from std::chrono, cores from
/// sysconf and /sys, memory from /proc/meminfo.
class SistemaPosix : public Sistema {
 public:
  double agora() override;
  double monotonico() override;
  void dormir(double segundos) override;
  int nucleos_fisicos() override;
  int nucleos_logicos() override;
  Memoria memoria() override;
  /// From the first line of /proc/stat, read before and after the wait.
  double uso_cpu(double segundos) override;

  /// Read from /proc: the name is the file name of /proc/PID/exe (the kernel's
  /// short name cuts long names such as "metatester64.exe"); only when the
  /// executable cannot be read does the kernel's short name stand in.
  std::vector<InfoProcesso> processos() override;
  std::vector<std::string> linha_de_comando(int pid) override;
  TemposCPU tempos_cpu(int pid) override;
  /// From /proc/PID/io: every byte read or written through the system's
  /// calls, files, pipes and sockets alike, as the Windows counters count.
  ContadoresES contadores_es(int pid) override;
  std::uint64_t memoria_residente(int pid) override;
  int prioridade(int pid) override;
  void definir_prioridade(int pid, int nice) override;
  bool tem_afinidade() override;
  std::vector<int> afinidade(int pid) override;
  void definir_afinidade(int pid, const std::vector<int>& nucleos) override;
  /// SIGKILL.
  void encerrar(int pid) override;
  /// SIGTERM.
  int pedir_para_fechar(int pid) override;
  bool esta_vivo(int pid) override;
  std::vector<int> filhos(int pid) override;
  /// posix_spawn with the working folder set in the child; `janela` counts
  /// only for NOVO_CONSOLE (see there). The child starts with default signal
  /// dispositions and mask.
  std::unique_ptr<Processo> abrir(const Abertura& a) override;
  bool conectar_tcp(const std::string& endereco, int porta, double segundos) override;
  std::uint64_t espaco_livre(const std::filesystem::path& caminho) override;
  /// Logs "janela de aviso: " and the text at debug level.
  void mostrar_aviso(const std::string& titulo, const std::string& texto) override;
  /// Starts `xdg-open <endereco>` from an argument list and leaves it.
  void abrir_endereco(const std::string& endereco) override;
  void mover(const std::filesystem::path& de, const std::filesystem::path& para) override;
  /// Nothing: a POSIX desktop has no per-thread sleep request.
  void estado_execucao(std::uint32_t flags) override;
};
#else
/// The real Windows implementation, on the Win32 API: Toolhelp32 for the
/// process listing, the process's own counters, CreateProcessW, window
/// messages for a polite close, MessageBoxW for the warning box.
class SistemaWindows : public Sistema {
 public:
  double agora() override;
  double monotonico() override;
  void dormir(double segundos) override;
  int nucleos_fisicos() override;
  int nucleos_logicos() override;
  Memoria memoria() override;
  /// From GetSystemTimes, read before and after the wait.
  double uso_cpu(double segundos) override;
  /// Toolhelp32's listing; the executable from QueryFullProcessImageNameW
  /// (empty where access is refused).
  std::vector<InfoProcesso> processos() override;
  /// Read from the process's own memory (its parameter block), split as
  /// CommandLineToArgvW splits.
  std::vector<std::string> linha_de_comando(int pid) override;
  TemposCPU tempos_cpu(int pid) override;
  /// GetProcessIoCounters: read, write and other operations' bytes.
  ContadoresES contadores_es(int pid) override;
  std::uint64_t memoria_residente(int pid) override;
  /// The priority class as a nice value: normal 0, below normal 10, idle
  /// 19, above normal -5, high -10, real time -20.
  int prioridade(int pid) override;
  /// The priority class nearest the nice value (see `prioridade`).
  void definir_prioridade(int pid, int nice) override;
  /// The process's affinity mask (one processor group: at most 64 logical
  /// processors).
  bool tem_afinidade() override;
  std::vector<int> afinidade(int pid) override;
  void definir_afinidade(int pid, const std::vector<int>& nucleos) override;
  /// TerminateProcess with exit code 1.
  void encerrar(int pid) override;
  /// WM_CLOSE to each visible top-level window of the process that no other
  /// window owns; answers how many were sent (0 for a program without one).
  int pedir_para_fechar(int pid) override;
  bool esta_vivo(int pid) override;
  /// The processes whose recorded parent is `pid` and that started after it
  /// (process ids are reused: an older process cannot be its child).
  std::vector<int> filhos(int pid) override;
  /// CreateProcessW with a command line quoted as the C runtime splits it
  /// back; `janela` chooses the window (minimised without focus, none, a new
  /// console). Every child is put in a job object that ends it when this
  /// program ends, unless it is `desligado`.
  std::unique_ptr<Processo> abrir(const Abertura& a) override;
  bool conectar_tcp(const std::string& endereco, int porta, double segundos) override;
  std::uint64_t espaco_livre(const std::filesystem::path& caminho) override;
  /// MessageBoxW with OK, a warning icon, above every other window.
  void mostrar_aviso(const std::string& titulo, const std::string& texto) override;
  /// ShellExecuteW "open".
  void abrir_endereco(const std::string& endereco) override;
  /// MoveFileExW, copying across disks.
  void mover(const std::filesystem::path& de, const std::filesystem::path& para) override;
  /// SetThreadExecutionState.
  void estado_execucao(std::uint32_t flags) override;
};
#endif

/// The real implementation of the platform the program was built for: what
/// `sistema()` answers when no test installed another. Tests that fake a
/// few calls derive from it.
#ifdef _WIN32
using SistemaNativo = SistemaWindows;
#else
using SistemaNativo = SistemaPosix;
#endif

/// One `T` per thread, made at its first use in that thread. A thread_local
/// whose destructor frees a library's object may, under mingw, run at the
/// process's exit after that library cleaned up or after its own storage is
/// gone (a crash at the end of the program): on Windows the object lives
/// under a thread key instead, freed when a thread of ours ends, while the
/// main thread's simply ends with the process.
template <class T>
T& por_thread() {
#ifdef _WIN32
  static const pthread_key_t chave = [] {
    pthread_key_t nova{};
    pthread_key_create(&nova, [](void* p) { delete static_cast<T*>(p); });
    return nova;
  }();
  auto* c = static_cast<T*>(pthread_getspecific(chave));
  if (!c) {
    c = new T;
    pthread_setspecific(chave, c);
  }
  return *c;
#else
  thread_local T c;
  return c;
#endif
}

/// The implementation in use (the real one unless a test installed another).
Sistema& sistema();

/// Installs `s` (not owned; it must outlive its use); nullptr restores the real
/// implementation. Tests call it before starting threads.
void usar_sistema(Sistema* s);

/// Shorthands for the clocks of the implementation in use.
inline double agora() { return sistema().agora(); }
inline double monotonico() { return sistema().monotonico(); }
inline void dormir(double segundos) { sistema().dormir(segundos); }
inline void mover(const std::filesystem::path& de, const std::filesystem::path& para) {
  sistema().mover(de, para);
}

/// The program folder: the TARVELON_RAIZ environment value when set, else the
/// folder of the running program file; absolute, links resolved. A test may
/// replace it with `definir_pasta_programa` before first use.
std::filesystem::path pasta_programa();
void definir_pasta_programa(const std::filesystem::path& pasta);

/// The file:// address of an absolute path, for the opener: UTF-8, the
/// characters that would change its meaning (blanks, controls, "#", "%", "?")
/// percent-encoded; on Windows the separators become "/".
std::string endereco_de_arquivo(const std::filesystem::path& alvo);

/// The folder of the running program file itself, links resolved; unlike
/// `pasta_programa`, TARVELON_RAIZ does not move it (files delivered beside
/// the program, such as the web page, are found here). The working folder
/// when the system does not tell.
std::filesystem::path pasta_do_executavel();

/// The running program file, absolute (what starts the program's own
/// commands as processes of their own). A test points it at the built
/// program with `definir_arquivo_programa` (an empty path restores the
/// running one). Raises ErroSO when the system does not tell.
std::filesystem::path arquivo_programa();
void definir_arquivo_programa(const std::filesystem::path& arquivo);

/// The path of the UTF-8 text `texto`, and the UTF-8 text of a path: the one
/// way text becomes a path and a path text. Built on `u8string`, so a name
/// such as "João" means the same file on every platform (a narrow string
/// would be read in the system's code page on Windows).
std::filesystem::path caminho_utf8(std::string_view texto);
std::string texto_utf8(const std::filesystem::path& caminho);

/// The UTF-8 text of `caminho` when it has one, none when a name in it is no
/// valid UTF-8: bytes of some other code on POSIX ("Rob\xff.ex5" written by
/// a Latin-1 tool), a lone surrogate on Windows. `texto_utf8` would hand
/// such bytes on (POSIX) or raise (Windows); no screen can show them and no
/// text from a screen can name the file again, so a listing of a folder
/// passes such an entry over with this, and nothing acts on it. Never fails.
std::optional<std::string> texto_utf8_valido(const std::filesystem::path& caminho);

/// Whether `caminho` is absolute under Windows rules: a drive letter with a
/// root ("C:\x", "C:/x") or a UNC path ("\\srv\share"). "\x" (root, no drive)
/// and "C:x" (drive, no root) are not.
bool absoluto_windows(std::string_view caminho);

/// Joins `rel` onto `base` as Windows does: an absolute `rel` wins; a `rel`
/// with a root but no drive keeps the drive of `base` and takes that root; a
/// relative one is appended with "\" between.
std::string juntar_windows(std::string_view base, std::string_view rel);

/// The file-system path of the Windows path `rel` inside the folder `base`
/// (a test terminal's folder, an installation, a data folder): the one way a
/// terminal-relative Windows path such as "Config\common.ini" becomes a path.
/// Windows ignores letter case, so a terminal may spell its folder "config"
/// or "Config"; here both are found alike.
///
/// Contract:
/// - `rel` is split at "\" and "/" (a backslash always separates, it is never
///   part of a name); empty and "." parts are dropped; ".." steps back one
///   part, never above `base`. An empty `rel` gives `base` itself.
/// - Parts are resolved one after the other. A part is looked up in the
///   folder reached so far: an entry spelled exactly like it wins, else the
///   first entry, in byte order of the names, whose Unicode lower-case form
///   equals the part's; that entry's own spelling goes into the path.
/// - From the first part that matches no entry on, that part and all after
///   it are appended as spelled, so a caller that creates the path (a file,
///   `criar_pastas`) creates the missing parts as spelled, and the next call
///   finds them.
/// - Reads folders only and creates nothing; a folder that cannot be listed
///   counts as empty. The one error is ErroArgumento, for an absolute `rel`
///   (drive, root or share), which names no place inside `base`.
/// On Windows, whose file system matches without case itself, the same rules
/// hold with the system doing the matching. Safe from any thread; it sees
/// the folders as they are at the call.
std::filesystem::path caminho_windows(const std::filesystem::path& base, std::string_view rel);

/// Copies the regular file `de` over `para` (created or replaced) with its
/// modification and access times and its permission bits (on Windows, the
/// read-only mark): the bytes go to a uniquely named temporary sibling of
/// `para`, which then gets the times and bits and is renamed over `para` in
/// one step, so a reader sees the old file or the new one whole, and a
/// read-only earlier copy is replaced too. A link at `de` is never followed,
/// and anything but a regular file there is refused. `para`'s folder must
/// exist. Raises ErroSO (the temporary removed, `para` untouched) on failure.
void copiar_arquivo(const std::filesystem::path& de, const std::filesystem::path& para);

/// The whole content of a file. Raises ErroSO when it cannot be read.
/// On Windows the file is opened sharing reading, writing and deleting, so a
/// writer may replace it meanwhile; one another program holds without
/// sharing reading is tried again for about a second.
std::string ler_arquivo(const std::filesystem::path& caminho);

/// Whether something exists at `caminho` (links followed: a link to nothing
/// is nothing). Raises ErroSO when the system cannot tell, as with a folder
/// on the way that may not be searched or a loop of links: such a path is
/// not taken for absent.
bool existe(const std::filesystem::path& caminho);

/// The content of a file handed to `parte` in order, in pieces of at most
/// 64 KiB (each view valid during its call only), so that a reader can decode
/// as it reads and never hold the raw bytes whole. `tamanho`, when given,
/// receives the size the system reports at opening (0 when none), before the
/// first piece. Raises ErroSO as `ler_arquivo`; what `parte` raises passes
/// through (the file is closed).
void ler_arquivo_em_partes(const std::filesystem::path& caminho,
                           const std::function<void(std::string_view parte)>& parte,
                           std::uint64_t* tamanho = nullptr);

/// Writes `conteudo` as the whole file, in place (created or truncated).
/// Raises ErroSO on failure.
void gravar_arquivo(const std::filesystem::path& caminho, std::string_view conteudo);

/// The line end of the text files the system writes for the trader to open:
/// CR LF on Windows, LF elsewhere.
#ifdef _WIN32
inline constexpr const char* FIM_DE_LINHA = "\r\n";
#else
inline constexpr const char* FIM_DE_LINHA = "\n";
#endif

/// Replaces `caminho` in one step: writes a uniquely named temporary sibling
/// (never shared with another writer), flushes it and renames it over the
/// target, so a reader sees the old or the new content, never half. Creates
/// missing parent folders. Raises ErroSO (and removes the temporary) on failure.
/// On return the new content is on the disk under its name and survives a
/// power cut: on POSIX the folder is synced after the rename
/// (`sincronizar_pasta`), on Windows the rename is written through
/// (MOVEFILE_WRITE_THROUGH). A failure of that last sync raises ErroSO with
/// the new content already in place.
/// On Windows, where no file can be replaced while it is open, the rename
/// waits for this process's own reads of the target (and they for it), and
/// is tried again for a few seconds while another program holds the target.
void gravar_atomico(const std::filesystem::path& caminho, std::string_view conteudo);

/// Refuses to save over a link: when `caminho` itself is a link (`eh_link`:
/// a symbolic link, a junction, one that points at nothing included),
/// raises ErroLink with a sentence for the user that names the file as it
/// lies under `base` ("dados/filtro.json" under the program folder; the
/// whole path when it lies elsewhere). A replace in one step renames a new
/// file over the name: the link would become a plain file and what it
/// points to would be left unsaved. Touches nothing.
void recusar_link(const std::filesystem::path& caminho, const std::filesystem::path& base);

/// `gravar_atomico` for a settings or state file that the user saves
/// (`agente.json`, the files under `dados/`): first `recusar_link`, so that
/// a link and what it points to are left as they were and the user is told
/// why nothing was saved.
void gravar_atomico_sem_link(const std::filesystem::path& caminho, std::string_view conteudo,
                             const std::filesystem::path& base);

/// Puts on the disk the names of folder `pasta` (empty: the working folder)
/// as they are now: a rename into it, a file made or removed there, which
/// the file system may otherwise keep in its journal in memory for seconds.
/// POSIX syncs the folder itself; a folder that cannot be opened for reading
/// (permission) or a file system without a sync for folders is passed over.
/// On Windows it does nothing: the platform's own renames and moves are
/// written through. Raises ErroSO when the system reports a failed sync.
void sincronizar_pasta(const std::filesystem::path& pasta);

/// A new path for a temporary sibling of `alvo`, never given twice by this
/// process: "." + `alvo`'s name + "." + this process's id + "." + a counter
/// + ".tmp", the one form of every temporary sibling the platform writes
/// (`gravar_atomico`, `copiar_arquivo`, a move across disks). Before the
/// first name in a folder, the folder's abandoned siblings are removed
/// (`limpar_temporarios`). Creates nothing itself.
std::filesystem::path temporario_ao_lado(const std::filesystem::path& alvo);

/// This process's id.
int pid_proprio();

/// Whether this program runs under wine (the Windows build on Linux or
/// macOS, as MetaTrader itself often does there): some of wine's answers
/// about other processes differ from Windows' own. Always false on POSIX.
bool sob_wine();

/// Whether a process of id `pid` runs on this PC now, asked of the system
/// itself (never through `sistema()`, so a test's fake does not change the
/// answer). Another user's process counts; an ended child not yet collected
/// counts too.
bool processo_existe(int pid);

/// The process id in `nome` when it is the name of a temporary sibling of
/// `gravar_atomico` or `copiar_arquivo`: "." + the target's name + "." +
/// the writer's process id + "." + a counter + ".tmp" (".agente.json.812.0.tmp"
/// gives 812); none for any other name.
std::optional<int> pid_do_temporario(std::string_view nome);

/// How old (in seconds of the wall clock) a temporary sibling must be to be
/// taken as abandoned even though a process of its id runs (the system may
/// have given the id of a killed writer to another program).
inline constexpr double TEMPORARIO_VELHO_S = 3600;

/// Removes from the folder `pasta` (not its sub-folders) the temporary
/// siblings that `gravar_atomico` and `copiar_arquivo` leave behind when
/// their process is killed in the middle of a write: every regular file
/// whose name `pid_do_temporario` reads and whose writer no longer runs, or
/// whose last change is older than TEMPORARIO_VELHO_S. Those of this process
/// are never touched, nor is anything else in the folder (other names,
/// folders, links). A missing or unreadable folder and a file that cannot be
/// removed are passed over. Answers how many were removed. The process check
/// and the clock are the system's own, never a test's fake `Sistema`. Safe
/// from any thread. `gravar_atomico` and `copiar_arquivo` call it once per
/// folder and process, before their first write there; the program's entry
/// calls it at start for its own state folders.
int limpar_temporarios(const std::filesystem::path& pasta);

/// Whether `caminho` itself is a link: a symbolic link, or on Windows any
/// reparse point (a junction, a symbolic link); what it points to is never
/// looked at. A path that does not exist or cannot be read is no link.
bool eh_link(const std::filesystem::path& caminho);

/// Whether `caminho`, a path inside the folder `base`, reaches its place
/// through a link: whether any of its parts after `base`, the last one
/// included, is a link (`eh_link`). `base` itself is not looked at (a
/// program folder may well sit behind a link). The look stops at the first
/// part that does not exist, since nothing lies below it. Raises
/// ErroArgumento when `caminho` does not lie inside `base` (compared as
/// written, without resolving anything).
bool passa_por_link(const std::filesystem::path& base, const std::filesystem::path& caminho);

/// Whether the folder tree `pasta` holds a link (`eh_link`): `pasta` itself
/// or any entry at any depth below it, whatever its name. Links are never
/// entered. A deletion of the tree (`std::filesystem::remove_all`, which on
/// Windows may walk into a junction) or a move of its files asks this first,
/// so that nothing behind a link is reached. A `pasta` that does not exist,
/// or is a file, holds none unless it is a link itself. Raises ErroSO when a
/// folder of the tree cannot be listed: what it holds cannot be told.
bool tem_link(const std::filesystem::path& pasta);

/// Creates `pasta` and its missing parents; an existing folder is no error.
/// Raises ErroSO on failure.
void criar_pastas(const std::filesystem::path& pasta);

/// A new, uniquely named folder in the system's temporary folder, named
/// `prefixo` followed by a unique part, open to the current user only.
/// Raises ErroSO on failure.
std::filesystem::path criar_pasta_temporaria(std::string_view prefixo);

/// A new, uniquely named empty file in the system's temporary folder, named
/// `prefixo`, a unique part and `sufixo`, open to the current user only; its
/// handle is closed before the call returns. Raises ErroSO on failure.
std::filesystem::path criar_arquivo_temporario(std::string_view prefixo, std::string_view sufixo);

/// A moment broken down in the PC's local time zone.
struct DataHora {
  int ano = 1970, mes = 1, dia = 1;        ///< calendar date
  int hora = 0, minuto = 0, segundo = 0;   ///< time of day
  int microssegundo = 0;                   ///< fraction of the second
};

/// `t` (wall-clock seconds since the epoch) in local time.
DataHora hora_local(double t);

/// The strftime text of `formato` for `t` in local time ("%Y-%m-%d %H:%M:%S").
std::string formatar_hora_local(double t, const char* formato);

/// Names the calling thread as the system shows it (debuggers, process
/// viewers); Linux keeps the first 15 bytes. A failure is passed over: the
/// name is only a help to whoever looks at the running program.
void nomear_thread(std::string_view nome);

/// Has the memory of the threads started from now on come from the one heap
/// the process started with, where the system's allocator otherwise gives
/// threads heaps of their own (glibc's arenas): a server whose short-lived
/// request threads build long-lived copies of files beside the transient
/// texts of their replies then gets back what the replies freed, instead of
/// keeping it scattered over the threads' heaps. Nothing where threads share
/// one heap already (Windows).
void um_monte_de_memoria();
/// Whether `um_monte_de_memoria` gave the threads one heap: work that makes
/// many small values (JSON read, texts) then runs slower on several threads
/// than on one, each waiting for the heap, and is better left on one.
bool um_so_monte();

/// Runs `fazer(de, ate)` over the positions 0 to `n` cut into a few parts
/// (at most `no_maximo` and `n`, as many as the processors; each part holds
/// at least one position, and one empty part is made for none) done at once
/// on threads of their own and this one, or in one part here when `n` is
/// below `minimo`: for the first reading of a long table, each row made
/// apart from the others. What a part raises reaches the caller once every
/// part ended; a thread that cannot be had leaves its part to this one.
void em_partes(std::size_t n, std::size_t minimo, const std::function<void(std::size_t de, std::size_t ate)>& fazer,
               std::size_t no_maximo = 4);

/// Reads the file `caminho` from start to end in blocks of at most `bloco`
/// bytes (the last one may be shorter; an empty file gives none), handing each
/// to `ao_ler`, so a large file never sits whole in memory. Raises ErroSO when
/// the file cannot be opened or read; what `ao_ler` raises passes through.
void ler_em_blocos(const std::filesystem::path& caminho, std::size_t bloco,
                   const std::function<void(std::string_view)>& ao_ler);

/// Lets the file `caminho` be started as a program: on POSIX adds the execute
/// permission wherever the read permission is; on Windows nothing (a
/// program is told by its name). Raises ErroSO on failure.
void marcar_executavel(const std::filesystem::path& caminho);

/// Sets aside a state file that its reader could not use (unreadable, not
/// UTF-8, not JSON, not of the expected shape) before a writer replaces it,
/// so what it held is never lost: renames `arquivo` to the sibling named after
/// it with ".ilegivel-AAAAMMDD-HHMMSS" appended (local time of the clock in
/// use), adding "-2", "-3", ... when that name is taken, never over an
/// existing file. The new name keeps no extension a folder reader looks for.
/// Answers the new path, or none when `arquivo` does not exist. Raises ErroSO
/// when the rename fails, and the caller then must not write over the file.
/// The caller holds whatever lock guards the file's read and write.
std::optional<std::filesystem::path> separar_ilegivel(const std::filesystem::path& arquivo);

/// Appends `conteudo` at the end of the file (created when missing) in one
/// write, without line-end translation; the file is opened and closed by the
/// call. For logs that other programs read while they grow. Raises ErroSO.
void acrescentar_arquivo(const std::filesystem::path& caminho, std::string_view conteudo);

/// Moves the file `de` to `para`, replacing a file already there: a rename,
/// and when the two lie on different disks a copy to a temporary sibling of
/// `para` renamed over it, then `de` removed. Raises ErroSO on failure (`de`
/// is then left in place).
void mover_arquivo(const std::filesystem::path& de, const std::filesystem::path& para);
/// The last modification time of `caminho` in wall-clock seconds since the
/// epoch (with fractions); none when it does not exist or cannot be read.
std::optional<double> modificado_em(const std::filesystem::path& caminho);

/// The existing paths that the wildcard pattern `padrao` matches ("*", "?"
/// and "[...]" in any part of the path; "**" is no recursive wildcard; "\"
/// escapes nothing), as UTF-8 texts sorted ascending by their bytes. Names
/// compare as the platform's file names do (exactly on POSIX, without regard
/// to case on Windows); "*" and "?" do not match a leading "." of a name. A
/// pattern without wildcards gives itself when that path exists. A relative
/// pattern resolves against the working folder and the paths stay relative.
/// Nothing matching (a missing or unreadable folder included) gives none.
std::vector<std::string> expandir_curinga(std::string_view padrao);

/// Whether the file name `nome` matches the wildcard pattern `padrao` of one
/// name: "*" any run of characters, "?" one character, "[...]" one of a set
/// (ranges "a-z", negation with a leading "!" or "^"); "\" escapes nothing.
/// A leading "." of the name is matched only by a "." written in the
/// pattern. With `sem_caixa` letters compare by their Unicode lower-case
/// forms. Characters are Unicode code points, never bytes.
bool casa_curinga(std::string_view padrao, std::string_view nome, bool sem_caixa);

/// The bytes of the file `caminho` from an offset to its end: opens the file
/// (a folder is refused, EISDIR), takes its size and asks `inicio(tamanho)`
/// where to start (beyond the end: nothing), then reads to the end the file
/// has now (it may have grown meanwhile). For the tail of a large log
/// without reading it whole. Raises ErroSO when it cannot be read.
std::string ler_desde(const std::filesystem::path& caminho,
                      const std::function<std::uint64_t(std::uint64_t tamanho)>& inicio);

#ifdef _WIN32
/// One argument quoted for a Windows command line so that the C runtime
/// (and CommandLineToArgvW) splits it back unchanged; how `abrir` builds the
/// command line.
std::wstring citar_argumento(const std::wstring& argumento);
#endif

/// The value of the environment variable `nome`; none when it is not set.
std::optional<std::string> ambiente(const char* nome);

/// From this call on, a first request to end the process (Ctrl+C, SIGINT; a
/// polite request, SIGTERM; the console gone, SIGHUP; on Windows the console's
/// own events) no longer ends it: it is counted for `interrupcoes` to report,
/// so the caller can stop in order; a second one of any kind ends the process
/// as that request would. A request the program was started ignoring stays
/// ignored and is never counted (under `nohup` the loss of the console ends
/// nothing; on Windows a console's Ctrl+C that the parent switched off does
/// not reach the program either). Calling it again changes nothing. The
/// counter and the last request are lock-free atomics: written by the
/// system's handler, read from any thread, the request stored before the
/// count goes up.
void capturar_interrupcao();
/// The requests counted since `capturar_interrupcao`.
int interrupcoes();
/// What the last counted request was, for a log line: "Ctrl+C", "SIGTERM",
/// "SIGHUP" (elsewhere the system's own name for it); empty before the first.
std::string ultima_interrupcao();

/// From this call on, a write to a pipe or socket whose reader has gone (a
/// console closed under the program, `| head`) fails with an error
/// (EPIPE) instead of ending the process: SIGPIPE is ignored. A process
/// this one starts gets the default back. Every role of the program calls
/// it first; nothing to do on Windows, which has no such signal. Calling it
/// again changes nothing.
void ignorar_saida_fechada();

/// Keeps the process's standard output for the caller alone: from this call
/// on every other write to standard output (stdout, std::cout, file
/// descriptor 1, from any part of the program or a child it starts) goes to
/// standard error instead. Returns a stream on the kept channel; it carries
/// bytes unchanged, and `flush` hands them on at once. Writing to a channel
/// whose reader has gone makes the stream bad (the process no longer ends
/// on a closed pipe: SIGPIPE is ignored from then on). For the MCP servers,
/// whose standard output carries the protocol and nothing else. Call it once,
/// before threads start. Raises ErroSO when the channel cannot be kept.
std::unique_ptr<std::ostream> reservar_saida_padrao();

/// An exclusive lock between processes on the first byte of a file. It is an
/// open-file-description lock (never a classic per-process fcntl lock): it
/// belongs to this object's open file, so two objects exclude each other even
/// inside one process, and the system drops it when the file is closed or the
/// process ends, however it ends; no stale lock is ever left behind. The file
/// is never written. One object is used by one thread at a time.
class TravaArquivo {
 public:
  /// Opens `caminho` for appending and reading: created empty when missing,
  /// never truncated. Raises ErroSO when it cannot be opened.
  explicit TravaArquivo(const std::filesystem::path& caminho);
  /// Closes the file, which releases a lock still held.
  ~TravaArquivo();
  TravaArquivo(const TravaArquivo&) = delete;
  TravaArquivo& operator=(const TravaArquivo&) = delete;

  /// One attempt, without waiting, to lock 1 byte at offset 0. True when the
  /// byte is now held by this object; false when another holder has it.
  /// Raises ErroSO for any other failure (a file system without locks).
  bool tentar();
  /// Releases the byte; a failure is ignored.
  void soltar();

 private:
#ifdef _WIN32
  void* alca_ = nullptr;  // the file's HANDLE
#else
  int fd_ = -1;
#endif
};

}  // namespace quorvex::plataforma
