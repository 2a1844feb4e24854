/*
 * Answers the program's questions to the operating system: clocks, processes, files, locks and
 * signals on Linux, plus path and wildcard helpers that also serve Windows builds. Process queries
 * read text files under /proc through ler_proc and campos_stat, and falha_processo turns their
 * errno into the exception kinds that callers catch. Atomic writes and copies share one path:
 * temporario_ao_lado picks a name beside the target, the bytes go there, and a rename puts them in
 * place. A failed write removes its own temporary, and those left by a killed process are cleared
 * by limpar_temporarios before the next write into that folder. Shared state is small: the
 * installed Sistema, the program's folder and file under trava_pasta, the set of cleaned folders,
 * and the signal counters.
 */
#include "quorvex/nucleo/plataforma.hpp"

// The POSIX side of the platform and what both sides share; the Windows
// side is plataforma_windows.cpp.
#ifndef _WIN32
#include <dirent.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <glob.h>
#include <pthread.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <streambuf>
#include <thread>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"

// Handed to posix_spawn in abrir, so a child starts with this process's environment as it stands
// at that moment.
extern char** environ;

namespace quorvex::plataforma {

namespace fs = std::filesystem;

#ifndef _WIN32
// Wall clock, in seconds since 1970 with a fraction. It may jump when the machine's clock is set,
// so differences between two readings belong to monotonico instead.
double SistemaPosix::agora() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Counts from an arbitrary start and never goes back. Only the difference of two readings means
// something; a single value is no date.
double SistemaPosix::monotonico() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SistemaPosix::dormir(double segundos) {
  // Zero, a negative value and NaN all fail this test and return at once.
  if (segundos > 0) std::this_thread::sleep_for(std::chrono::duration<double>(segundos));
}

int SistemaPosix::nucleos_logicos() {
  // The processors online now, not those installed. A failure (-1) becomes 0, which callers have
  // to read as "unknown" and not use as a divisor.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 0;
}

// Logical processors that share a core report the same pair and the set keeps one of them: 8
// logical processors on 4 two-way cores leave 4 pairs. The package is part of the key because core
// ids start over in each package. The answer is 0 when the folder cannot be read.
int SistemaPosix::nucleos_fisicos() {
  // Distinct (package, core) pairs of the online processors.
  std::set<std::pair<std::string, std::string>> nucleos;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/devices/system/cpu", ec)) {
    std::string nome = e.path().filename().string();
    // Keeps "cpu0" or "cpu12" and passes over siblings such as "cpufreq" and "cpuidle": after the
    // three letters there must be digits and nothing else.
    if (nome.rfind("cpu", 0) != 0 || nome.size() < 4 || nome.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    std::ifstream pacote(e.path() / "topology/physical_package_id");
    std::ifstream nucleo(e.path() / "topology/core_id");
    std::string p, c;
    // A processor that is offline may have no topology files. It is skipped, so it adds no empty
    // pair to the set.
    if (!(pacote >> p) || !(nucleo >> c)) continue;
    nucleos.emplace(p, c);
  }
  return static_cast<int>(nucleos.size());
}

// Does nothing here: the request is accepted and ignored, so callers need no test for the system.
void SistemaPosix::estado_execucao(std::uint32_t) {}

Memoria SistemaPosix::memoria() {
  Memoria m;
  std::ifstream f("/proc/meminfo");
  std::string chave;
  std::uint64_t valor = 0;
  std::string unidade;
  // Reads "name value unit" triples and stops at the first entry that does not fit that shape,
  // such as a count without "kB". The two wanted lines stand near the top of the file, before any
  // of those. The values are in KiB, hence the 1024. A field that is not found keeps the default
  // of Memoria.
  while (f >> chave >> valor >> unidade) {
    if (chave == "MemTotal:") m.total = valor * 1024;
    if (chave == "MemAvailable:") m.disponivel = valor * 1024;
  }
  return m;
}

namespace {

// The busy and total processor ticks of the "cpu" line of /proc/stat (idle
// and iowait are not busy; guest time is already inside user and nice).
std::pair<std::uint64_t, std::uint64_t> ticks_cpu() {
  std::ifstream f("/proc/stat");
  std::string rotulo;
  f >> rotulo;
  if (!f || rotulo != "cpu") throw ErroSO("nao consegui ler /proc/stat");
  // The first eight columns are user, nice, system, idle, iowait, irq, softirq and steal. Reading
  // further would add the guest columns and count that time twice.
  std::uint64_t v[8] = {};
  for (auto& x : v) {
    if (!(f >> x)) throw ErroSO("nao consegui ler /proc/stat");
  }
  const std::uint64_t ocioso = v[3] + v[4];
  std::uint64_t total = 0;
  for (auto x : v) total += x;
  return {total - ocioso, total};
}

}  // namespace

// Blocks the calling thread for `segundos`, because the kernel only gives counters since boot and
// a rate needs two samples. With 1200 ticks passed in between and 300 of them busy the answer is
// 25.0. The figure is for the whole machine, so one full core out of four shows as about 25.
double SistemaPosix::uso_cpu(double segundos) {
  const auto [ocupado0, total0] = ticks_cpu();
  std::this_thread::sleep_for(std::chrono::duration<double>(segundos > 0 ? segundos : 0));
  const auto [ocupado1, total1] = ticks_cpu();
  // With a very short wait no tick may have passed. Leaving here avoids a division by zero, and a
  // wrapped unsigned difference should the total ever go back.
  if (total1 <= total0) return 0.0;
  const double pct = 100.0 * static_cast<double>(ocupado1 - ocupado0) / static_cast<double>(total1 - total0);
  return pct < 0 ? 0.0 : (pct > 100 ? 100.0 : pct);
}

// ---------------------------------------------------------------------------
// Processes, read from /proc.

namespace {

std::string proc(int pid, const char* item) { return "/proc/" + std::to_string(pid) + "/" + item; }

// Turns a failed read about `pid` into the error kind the callers expect.
[[noreturn]] void falha_processo(int pid, int e, const std::string& o_que) {
  std::string m = "processo " + std::to_string(pid) + ": " + o_que + ": " + std::strerror(e);
  // ENOENT is what opening a file of a vanished /proc folder gives, and ESRCH what kill,
  // getpriority and the affinity calls give. Both mean the same to a caller, so both become
  // ProcessoTerminou.
  if (e == ENOENT || e == ESRCH) throw ProcessoTerminou(m, e);
  if (e == EACCES || e == EPERM) throw AcessoNegado(m, e);
  throw ErroSO(m, e);
}

// A whole small /proc file; raises the process errors.
std::string ler_proc(int pid, const char* item) {
  std::string caminho = proc(pid, item);
  int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) falha_processo(pid, errno, std::string("nao foi possivel ler ") + item);
  // Files in /proc report a size of 0, so the length cannot be asked beforehand: the loop reads
  // until a read returns nothing.
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      // A process that ends while its file is read answers ESRCH.
      falha_processo(pid, e == ESRCH ? ESRCH : e, std::string("nao foi possivel ler ") + item);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The fields of /proc/PID/stat after the command name (which may hold blanks
// and parentheses): field 3 (state) is element 0.
std::vector<std::string> campos_stat(int pid, std::string* comm = nullptr) {
  std::string s = ler_proc(pid, "stat");
  size_t abre = s.find('(');
  // The last ")" and not the first, since the name itself may hold one: in "42 (a) b) S 1" the
  // name is "a) b" and the fields start at "S". No later field contains a parenthesis.
  size_t fecha = s.rfind(')');
  if (abre == std::string::npos || fecha == std::string::npos || fecha < abre)
    throw ProcessoTerminou("processo " + std::to_string(pid) + ": stat ilegivel", ESRCH);
  if (comm) *comm = s.substr(abre + 1, fecha - abre - 1);
  std::vector<std::string> campos;
  std::istringstream resto(s.substr(fecha + 1));
  std::string c;
  while (resto >> c) campos.push_back(c);
  return campos;
}

// Process folders are the entries of /proc whose name is all digits; this tells them from
// "meminfo", "self" and the like.
bool numerico(const char* nome) {
  if (!*nome) return false;
  for (const char* p = nome; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// The ids in /proc, in the directory's order.
std::vector<int> pids() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  // An unreadable /proc gives an empty list and no exception, so processos and filhos then answer
  // "none".
  if (!d) return out;
  while (dirent* e = ::readdir(d))
    if (numerico(e->d_name)) out.push_back(std::atoi(e->d_name));
  ::closedir(d);
  return out;
}

// Follows /proc/PID/exe; empty when it cannot be read. A program whose file
// was replaced or deleted shows " (deleted)" after its path.
std::string executavel(int pid) {
  std::string caminho = proc(pid, "exe");
  std::vector<char> buf(512);
  while (true) {
    // readlink neither ends the text with a NUL nor reports that it was cut. A result that fills
    // the buffer may be a truncated one, so it is accepted only when shorter, and otherwise read
    // again with twice the room (512, 1024, and so on).
    ssize_t n = ::readlink(caminho.c_str(), buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) {
      std::string alvo(buf.data(), static_cast<size_t>(n));
      const std::string apagado = " (deleted)";
      if (alvo.size() > apagado.size() && alvo.compare(alvo.size() - apagado.size(), apagado.size(), apagado) == 0) {
        // A file may really be called "x (deleted)". The suffix is cut only when nothing exists
        // under the full text.
        struct stat st {};
        if (::stat(alvo.c_str(), &st) != 0) alvo.resize(alvo.size() - apagado.size());
      }
      return alvo;
    }
    buf.resize(buf.size() * 2);
  }
}

// Asked once and kept: the initialisation of a local static runs a single time even with several
// threads arriving together. The fallback of 100 also keeps tempos_cpu from dividing by zero.
long tiques_por_segundo() {
  static const long t = [] {
    long v = sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100L;
  }();
  return t;
}

std::uint64_t para_u64(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }

// Checks only that the id is positive, not that the process lives; the call that follows finds
// that out. The check matters because 0 and negative ids have other meanings for the kernel:
// kill(0, ...) signals the caller's whole group, kill(-1, ...) nearly everything it may reach, and
// getpriority with 0 answers about the caller.
void exigir_vivo(int pid) {
  if (pid <= 0) throw ProcessoTerminou("processo " + std::to_string(pid) + ": id invalido", ESRCH);
}

}  // namespace

std::vector<InfoProcesso> SistemaPosix::processos() {
  std::vector<InfoProcesso> out;
  for (int pid : pids()) {
    InfoProcesso p;
    p.pid = pid;
    p.executavel = executavel(pid);
    if (!p.executavel.empty()) {
      // Preferred over the name in stat because the kernel cuts that one to 15 bytes.
      p.nome = fs::path(p.executavel).filename().string();
    } else {
      // Without the executable only the kernel's short name is left.
      try {
        std::string comm;
        campos_stat(pid, &comm);
        p.nome = comm;
      } catch (const ProcessoTerminou&) {
        // It ended between the listing and this read, so it is left out. Any other failure keeps
        // it in the list with an empty name, since the process does exist.
        continue;
      } catch (const ErroSO&) {
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The file holds the arguments each followed by a NUL, so empty ones survive: "a\0\0b\0" gives
// "a", "" and "b". Kernel threads and zombies have an empty file and give an empty list.
std::vector<std::string> SistemaPosix::linha_de_comando(int pid) {
  exigir_vivo(pid);
  std::string s = ler_proc(pid, "cmdline");
  std::vector<std::string> args;
  size_t i = 0;
  while (i < s.size()) {
    size_t fim = s.find('\0', i);
    // A program may overwrite its own argument area, and the text then need not end with a NUL;
    // the rest counts as one last argument.
    if (fim == std::string::npos) fim = s.size();
    args.emplace_back(s, i, fim - i);
    i = fim + 1;
  }
  return args;
}

TemposCPU SistemaPosix::tempos_cpu(int pid) {
  exigir_vivo(pid);
  auto c = campos_stat(pid);
  // utime and stime are fields 14 and 15 of the file: elements 11 and 12.
  if (c.size() < 13) throw ProcessoTerminou("processo " + std::to_string(pid) + ": stat incompleto", ESRCH);
  // The counters are in clock ticks: 250 ticks at 100 per second are 2.5 seconds. Both cover the
  // process since its start, so a load figure needs two calls and their difference.
  double t = static_cast<double>(tiques_por_segundo());
  return TemposCPU{static_cast<double>(para_u64(c[11])) / t, static_cast<double>(para_u64(c[12])) / t};
}

ContadoresES SistemaPosix::contadores_es(int pid) {
  exigir_vivo(pid);
  std::istringstream f(ler_proc(pid, "io"));
  ContadoresES r;
  std::string chave;
  std::uint64_t valor = 0;
  while (f >> chave >> valor) {
    // rchar and wchar count the bytes passed through read and write calls, including pipes and
    // data served from the cache. They are not the bytes that reached a disk.
    if (chave == "rchar:") r.lidos = valor;
    if (chave == "wchar:") r.escritos = valor;
  }
  return r;
}

std::uint64_t SistemaPosix::memoria_residente(int pid) {
  exigir_vivo(pid);
  std::istringstream f(ler_proc(pid, "statm"));
  std::uint64_t tamanho = 0, residente = 0;
  if (!(f >> tamanho >> residente)) throw ProcessoTerminou("processo " + std::to_string(pid) + ": statm ilegivel", ESRCH);
  // statm counts pages, not bytes: 2560 resident pages of 4096 bytes are 10485760.
  return residente * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

int SistemaPosix::prioridade(int pid) {
  exigir_vivo(pid);
  // -1 is a valid nice value as well as the error return. Only errno tells them apart, and a
  // successful call does not clear it, so it has to be zero beforehand.
  errno = 0;
  int v = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  if (v == -1 && errno != 0) falha_processo(pid, errno, "nao foi possivel ler a prioridade");
  return v;
}

// `nice` goes to the kernel as given: a higher number means a lower priority. Lowering the number
// usually needs a privilege, whose absence arrives as AcessoNegado.
void SistemaPosix::definir_prioridade(int pid, int nice) {
  exigir_vivo(pid);
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) != 0)
    falha_processo(pid, errno, "nao foi possivel mudar a prioridade");
}

bool SistemaPosix::tem_afinidade() { return true; }

std::vector<int> SistemaPosix::afinidade(int pid) {
  exigir_vivo(pid);
  // The kernel refuses a mask smaller than its own with EINVAL, so the set holds at least
  // CPU_SETSIZE processors and more on a larger machine. The _S macros take the size in bytes
  // (`tam`), while CPU_ALLOC takes the number of processors.
  int n = std::max(CPU_SETSIZE, nucleos_logicos());
  cpu_set_t* conj = CPU_ALLOC(n);
  size_t tam = CPU_ALLOC_SIZE(n);
  CPU_ZERO_S(tam, conj);
  if (::sched_getaffinity(pid, tam, conj) != 0) {
    // Copied before the set is released, because the release may change errno; the set must be
    // released here since falha_processo does not return.
    int e = errno;
    CPU_FREE(conj);
    falha_processo(pid, e, "nao foi possivel ler os nucleos");
  }
  std::vector<int> out;
  for (int i = 0; i < n; ++i)
    if (CPU_ISSET_S(i, tam, conj)) out.push_back(i);
  CPU_FREE(conj);
  return out;
}

void SistemaPosix::definir_afinidade(int pid, const std::vector<int>& nucleos) {
  exigir_vivo(pid);
  // Has to come first: max_element of an empty list gives end(), which must not be read.
  if (nucleos.empty()) throw ErroSO("processo " + std::to_string(pid) + ": nenhum nucleo pedido", EINVAL);
  // Room up to the highest core asked for, so that CPU_SET_S below finds its bit: core 1500 needs
  // a set of 1501.
  int n = std::max(CPU_SETSIZE, *std::max_element(nucleos.begin(), nucleos.end()) + 1);
  cpu_set_t* conj = CPU_ALLOC(n);
  size_t tam = CPU_ALLOC_SIZE(n);
  CPU_ZERO_S(tam, conj);
  for (int i : nucleos) {
    if (i < 0) {
      CPU_FREE(conj);
      throw ErroSO("processo " + std::to_string(pid) + ": nucleo invalido " + std::to_string(i), EINVAL);
    }
    CPU_SET_S(i, tam, conj);
  }
  int r = ::sched_setaffinity(pid, tam, conj);
  int e = errno;
  CPU_FREE(conj);
  if (r != 0) falha_processo(pid, e, "nao foi possivel mudar os nucleos");
}

// SIGKILL cannot be caught or ignored, so the program gets no chance to save anything. The call
// returns once the signal is sent, and the process may still be seen for a moment;
// pedir_para_fechar is the polite way.
void SistemaPosix::encerrar(int pid) {
  exigir_vivo(pid);
  if (::kill(pid, SIGKILL) != 0) falha_processo(pid, errno, "nao foi possivel encerrar");
}

// Answers how many requests were delivered, 1 or 0, and does not raise. The program may catch or
// ignore SIGTERM, so a 1 does not mean that it will end.
int SistemaPosix::pedir_para_fechar(int pid) {
  if (pid <= 0) return 0;
  return ::kill(pid, SIGTERM) == 0 ? 1 : 0;
}

// Reads the state because a signal test cannot tell a zombie: a child that ended and was not
// collected still has its id and answers kill(pid, 0). Here it counts as dead, whereas
// processo_existe counts it as existing. A stat that cannot be read also counts as dead.
bool SistemaPosix::esta_vivo(int pid) {
  if (pid <= 0) return false;
  try {
    auto c = campos_stat(pid);
    return !c.empty() && c[0] != "Z" && c[0] != "X" && c[0] != "x";
  } catch (const ErroSO&) {
    return false;
  }
}

// Direct children only; a caller that wants the whole tree repeats the call for each answer. The
// processes are read one after another, so a child started meanwhile may be missed, and one that
// ends before its turn is skipped.
std::vector<int> SistemaPosix::filhos(int pid) {
  std::vector<int> out;
  if (pid <= 0) return out;
  for (int p : pids()) {
    try {
      auto c = campos_stat(p);
      // ppid is field 4: element 1.
      if (c.size() > 1 && std::atoi(c[1].c_str()) == pid && c[0] != "Z" && c[0] != "X") out.push_back(p);
    } catch (const ErroSO&) {
    }
  }
  return out;
}

namespace {

// A child started by posix_spawn. It is collected exactly once, under the
// lock; a handle dropped while the child runs hands the collecting to a
// small detached thread that holds nothing but the id.
class ProcessoPosix : public Processo {
 public:
  explicit ProcessoPosix(pid_t pid) : pid_(pid) {}
  ~ProcessoPosix() override {
    std::lock_guard<std::mutex> g(trava_);
    // After the child was collected its id may belong to another process, so waitpid must not be
    // called on it again.
    if (codigo_ || colhido_) return;
    if (colher(WNOHANG)) return;
    // Copied into a local because the thread outlives this object and must not reach its members.
    pid_t pid = pid_;
    try {
      std::thread([pid] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (...) {
      // No thread to spare: the child is collected by nobody until exit.
    }
  }
  int pid() const override { return pid_; }
  // Not a mere look: when the child has ended, this call collects it and stores its code for a
  // later esperar.
  bool terminou() override {
    std::lock_guard<std::mutex> g(trava_);
    return colhido_ || colher(WNOHANG);
  }
  // A negative time waits without limit, zero looks once. The answer is absent when the time ran
  // out, and also when the child was collected elsewhere so that its code is unknown; `terminou`
  // tells the two apart.
  std::optional<int> esperar(double segundos) override {
    if (segundos < 0) {
      // Wait without collecting, so `terminou` from another thread is not
      // held up meanwhile; then collect under the lock.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      std::lock_guard<std::mutex> g(trava_);
      if (!colhido_) colher(0);
      return codigo_;
    }
    // Keeps the conversion to the clock's integer ticks from overflowing. 1e9 seconds is more than
    // 31 years, so no real wait is cut short.
    segundos = std::min(segundos, 1e9);
    auto limite = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(segundos));
    // Pauses of 1, 2, 4, 8, 16, 32 and then 50 ms: a short program is noticed quickly and a long
    // one costs at most some twenty looks a second. The sleep is taken outside the lock, so other
    // threads can use the handle meanwhile.
    std::chrono::steady_clock::duration pausa = std::chrono::milliseconds(1);
    while (true) {
      {
        std::lock_guard<std::mutex> g(trava_);
        if (colhido_ || colher(WNOHANG)) return codigo_;
      }
      auto agora = std::chrono::steady_clock::now();
      if (agora >= limite) return std::nullopt;
      std::this_thread::sleep_for(std::min(pausa, limite - agora));
      pausa = std::min<std::chrono::steady_clock::duration>(pausa * 2, std::chrono::milliseconds(50));
    }
  }

 private:
  // One waitpid; true when the child has been collected (or is no longer
  // ours to collect).
  bool colher(int opcoes) {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, opcoes);
    } while (r < 0 && errno == EINTR);
    // Happens only with WNOHANG: the child is still running.
    if (r == 0) return false;
    // Set even when waitpid failed, for instance with ECHILD because somebody else collected the
    // child. No further wait could succeed then, and codigo_ stays absent.
    colhido_ = true;
    if (r == pid_) {
      // An end by signal is given as the shell gives it, 128 plus the signal: SIGKILL, number 9,
      // reads as 137.
      if (WIFEXITED(st)) codigo_ = WEXITSTATUS(st);
      else if (WIFSIGNALED(st)) codigo_ = 128 + WTERMSIG(st);
    }
    return true;
  }

  pid_t pid_;
  std::mutex trava_;
  // Once true it stays true, and colher must not be called any more. trava_ guards this field and
  // codigo_, while pid_ does not change after construction.
  bool colhido_ = false;
  std::optional<int> codigo_;
};

}  // namespace

std::unique_ptr<Processo> SistemaPosix::abrir(const Abertura& a) {
  if (a.argumentos.empty() || a.argumentos[0].empty()) throw ErroArgumento("abrir: nenhum programa indicado");
  std::string programa = a.argumentos[0];
  // The rule of the shell: a name with "/" is a path, and one without is looked up in PATH
  // (posix_spawnp below). The relative path is made absolute because the child changes to its
  // folder before it runs the program, which would otherwise be searched for from there.
  bool com_pasta = programa.find('/') != std::string::npos;
  if (com_pasta && programa[0] != '/') {
    std::error_code ec;
    fs::path abs = fs::absolute(programa, ec);
    if (!ec) programa = abs.string();
  }
  // argv needs writable char pointers, so the texts are copied. The pointers lead into `args`,
  // which must stay alive and unresized until the spawn returns.
  std::vector<std::string> args = a.argumentos;
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t acoes;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&acoes);
  posix_spawnattr_init(&attr);
  std::string pasta = a.pasta.string();
  if (!pasta.empty()) posix_spawn_file_actions_addchdir_np(&acoes, pasta.c_str());
  // Ignored signals and the signal mask survive an exec. Without this reset a child would inherit
  // our ignored SIGPIPE (see ignorar_saida_fechada) and whatever the calling thread has blocked.
  // SIGKILL and SIGSTOP are left out because their handling cannot be set.
  sigset_t padrao, vazio;
  sigfillset(&padrao);
  sigdelset(&padrao, SIGKILL);
  sigdelset(&padrao, SIGSTOP);
  sigemptyset(&vazio);
  posix_spawnattr_setsigdefault(&attr, &padrao);
  posix_spawnattr_setsigmask(&attr, &vazio);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // The file actions run in the child in the order they are added here: first descriptors 0 to 2
  // are replaced, then in the two branches below everything from 3 up is closed.
  if (a.desligado || a.saida_nula) {
    posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&acoes, 2, "/dev/null", O_WRONLY, 0);
  }
  if (a.desligado) {
    // Nothing of ours leaks into it (a listening socket, a lock file, the
    // console), and it lives on in its own session after we end.
    posix_spawn_file_actions_addclosefrom_np(&acoes, 3);
    flags |= POSIX_SPAWN_SETSID;
  } else if (a.janela == Janela::NOVO_CONSOLE) {
    // The nearest thing to a console of its own: a session of its own (the
    // starter's terminal and its end do not reach it), no input, output on
    // the starter's terminal when it has one (a pipe would end the program
    // with SIGPIPE once its reader is gone), and none of our files, sockets
    // or locks (a listening socket held by an agent would keep the web
    // interface from starting again).
    posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
    // Tested in the parent, whose descriptors 1 and 2 the child would inherit.
    for (int fd : {1, 2})
      if (!::isatty(fd)) posix_spawn_file_actions_addopen(&acoes, fd, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&acoes, 3);
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  int r = com_pasta ? posix_spawn(&pid, programa.c_str(), &acoes, &attr, argv.data(), environ)
                    : posix_spawnp(&pid, programa.c_str(), &acoes, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and does not promise to set errno.
  if (r != 0) {
    std::string m = "nao foi possivel iniciar " + a.argumentos[0];
    if (!pasta.empty()) m += " na pasta " + pasta;
    throw ErroSO(m + ": " + std::strerror(r), r);
  }
  return std::make_unique<ProcessoPosix>(pid);
}

// ---------------------------------------------------------------------------
// Machine.

bool SistemaPosix::conectar_tcp(const std::string& endereco, int porta, double segundos) {
  addrinfo dica{};
  dica.ai_family = AF_UNSPEC;
  dica.ai_socktype = SOCK_STREAM;
  dica.ai_flags = AI_NUMERICSERV;
  addrinfo* lista = nullptr;
  if (porta < 0 || porta > 65535) return false;
  if (::getaddrinfo(endereco.c_str(), std::to_string(porta).c_str(), &dica, &lista) != 0) return false;
  bool ok = false;
  // One deadline for all the addresses together, counted from here, after the name was resolved. A
  // name with an IPv6 and an IPv4 address does not get twice the time.
  auto limite = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                     std::chrono::duration<double>(std::clamp(segundos, 0.0, 1e9)));
  for (addrinfo* ai = lista; ai && !ok; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the waiting is left to
    // poll, which can be limited.
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) continue;
    int r = ::connect(s, ai->ai_addr, ai->ai_addrlen);
    if (r == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      while (true) {
        auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now());
        if (resta.count() <= 0) break;
        pollfd pf{s, POLLOUT, 0};
        // The remaining milliseconds are capped at 2^30 so that they fit poll's int. After an
        // interrupted wait the loop computes the rest anew, so signals do not stretch the
        // deadline.
        int n = ::poll(&pf, 1, static_cast<int>(std::min<long long>(resta.count(), 1 << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
          // A refused connection also wakes poll, so writable does not mean connected. SO_ERROR
          // holds the outcome of the attempt, with 0 for success.
          int erro = 0;
          socklen_t tam = sizeof erro;
          ok = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &erro, &tam) == 0 && erro == 0;
        }
        break;
      }
    }
    ::close(s);
  }
  ::freeaddrinfo(lista);
  return ok;
}

// f_bavail is what an ordinary user may still fill, without the blocks reserved for root, and it
// is counted in units of f_frsize. The path must exist.
std::uint64_t SistemaPosix::espaco_livre(const fs::path& caminho) {
  struct statvfs v {};
  if (::statvfs(caminho.c_str(), &v) != 0) {
    int e = errno;
    throw ErroSO("nao foi possivel medir o espaco livre de " + caminho.string() + ": " + std::strerror(e), e);
  }
  return static_cast<std::uint64_t>(v.f_bavail) * static_cast<std::uint64_t>(v.f_frsize);
}

// No window is opened on this side: the text goes to the log at debug level and the title is
// dropped.
void SistemaPosix::mostrar_aviso(const std::string&, const std::string& texto) {
  registro::Registro("quorvex").debug("janela de aviso: " + texto);
}

void SistemaPosix::abrir_endereco(const std::string& endereco) {
  std::string esquema;
  for (char c : endereco) {
    if (c == ':') break;
    esquema.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // Only these three schemes reach the opener, compared in lower case, and something must follow
  // the colon: "http:" has 5 characters, not more than 4 + 1, and is refused. A text without a
  // colon ends up wholly in `esquema` and fails the same test.
  bool aceito = endereco.size() > esquema.size() + 1 && (esquema == "file" || esquema == "http" || esquema == "https");
  for (unsigned char c : endereco)
    if (c < 0x20 || c == 0x7F) aceito = false;
  if (!aceito) throw ErroArgumento("endereco que nao se abre: " + endereco);
  // The handle is dropped at once: the opener runs on by itself and is
  // collected when it ends.
  abrir(Abertura{{"xdg-open", endereco}, {}, Janela::NORMAL});
}

void SistemaPosix::mover(const fs::path& de, const fs::path& para) {
  auto falha = [&](int e) {
    return ErroSO("nao foi possivel mover " + de.string() + " para " + para.string() + ": " + std::strerror(e), e);
  };
  // The kernel refuses an existing target in the rename itself, so two
  // movers at the same moment never replace each other's file; a file
  // system without that flag gets the look first.
  if (::renameat2(AT_FDCWD, de.c_str(), AT_FDCWD, para.c_str(), RENAME_NOREPLACE) == 0) return;
  // The file system or the kernel does not know the flag. From here on the look and the rename are
  // two steps, so a target created between them would be replaced.
  if (errno == EINVAL || errno == ENOSYS) {
    struct stat st {};
    if (::lstat(para.c_str(), &st) == 0) throw falha(EEXIST);
    if (::rename(de.c_str(), para.c_str()) == 0) return;
  }
  // Only a move between file systems goes on below; any other failure is final. errno is the one
  // from renameat2 or from the plain rename, whichever ran last.
  if (errno != EXDEV) throw falha(errno);
  struct stat st {};
  if (::lstat(para.c_str(), &st) == 0) throw falha(EEXIST);
  // Another file system: copy beside the target, rename it in, then remove
  // the source, so the target is never seen half written.
  std::error_code ec;
  // The temporary lies in the target's folder, hence on the target's file system, where the rename
  // that follows can work.
  const fs::path tmp = temporario_ao_lado(para);
  fs::copy_file(de, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw falha(ec.value());
  }
  if (::rename(tmp.c_str(), para.c_str()) != 0) {
    int e = errno;
    fs::remove(tmp, ec);
    throw falha(e);
  }
  // The source could not be removed, so the new copy is withdrawn: a failed move leaves the file
  // only where it was. mover_arquivo behaves differently and keeps both.
  if (::unlink(de.c_str()) != 0) {
    int e = errno;
    fs::remove(para, ec);
    throw falha(e);
  }
}

#endif  // !_WIN32

namespace {
// Null means the native system. The pointer is borrowed: whoever calls usar_sistema keeps the
// object alive until another one, or null, is installed and no thread still uses the old one.
std::atomic<Sistema*> instalado{nullptr};

// Guards the two paths below. An empty path means "not set": pasta_programa then works its answer
// out and stores it, arquivo_programa works it out at each call.
std::mutex trava_pasta;
fs::path pasta_definida;
fs::path arquivo_definido;
}  // namespace

Sistema& sistema() {
  // Never destroyed: a warning box's thread may still use it at exit.
  static SistemaNativo* real = new SistemaNativo;
  // Pairs with the release in usar_sistema: a thread that sees the new pointer also sees the
  // object as it was built before being installed.
  Sistema* s = instalado.load(std::memory_order_acquire);
  return s ? *s : *real;
}

void usar_sistema(Sistema* s) { instalado.store(s, std::memory_order_release); }

// Going through u8string makes the bytes count as UTF-8 on every system. A path built from a plain
// string would be read in the local code page on Windows.
fs::path caminho_utf8(std::string_view texto) {
  return fs::path(std::u8string(texto.begin(), texto.end()));
}

std::string texto_utf8(const fs::path& caminho) {
  const std::u8string u = caminho.u8string();
  return std::string(u.begin(), u.end());
}

std::optional<std::string> texto_utf8_valido(const fs::path& caminho) {
  try {
    // On Windows a lone surrogate has no UTF-8 form: the conversion raises.
    std::string t = texto_utf8(caminho);
    // On Linux a file name may be any bytes, and the conversion passes them through unchecked, so
    // bad ones are caught here.
    if (!utf8_valido(t)) return std::nullopt;
    return t;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The first call settles the answer and later ones return it: a change of the environment variable
// after that has no effect, while definir_pasta_programa still replaces it. The path is returned
// by value, so callers hold no reference to the guarded variable.
fs::path pasta_programa() {
  std::lock_guard<std::mutex> g(trava_pasta);
  if (pasta_definida.empty()) {
    std::error_code ec;
    if (const std::optional<std::string> env = ambiente("TARVELON_RAIZ"); env && !env->empty()) {
      const fs::path dada = caminho_utf8(*env);
      fs::path p = fs::weakly_canonical(fs::absolute(dada, ec), ec);
      // weakly_canonical gives an empty path on failure, and the folder is then kept as it was
      // given.
      pasta_definida = p.empty() ? dada : p;
    } else {
      pasta_definida = pasta_do_executavel();
    }
  }
  return pasta_definida;
}

std::string endereco_de_arquivo(const fs::path& alvo) {
  std::string g = texto_utf8(alvo);
#ifdef _WIN32
  std::replace(g.begin(), g.end(), '\\', '/');
#endif
  std::string base;
  if (g.rfind("//", 0) == 0) base = "file:";
  else if (g.rfind("/", 0) == 0) base = "file://";
  else base = "file:///";
  static const char HEX[] = "0123456789ABCDEF";
  for (unsigned char c : g) {
    // "%" is among them so that a name that already holds "%20" reads back as itself, and "#" and
    // "?" because they would end the path part of an address.
    if (c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '?') {
      base += '%';
      base += HEX[c >> 4];
      base += HEX[c & 15];
    } else {
      base += static_cast<char>(c);
    }
  }
  return base;
}

#ifndef _WIN32
// Does not raise when the link is unreadable, but falls back to the current folder;
// arquivo_programa raises in the same case.
fs::path pasta_do_executavel() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  fs::path p = fs::weakly_canonical(exe.parent_path(), ec);
  return ec ? exe.parent_path() : p;
}
#endif

fs::path arquivo_programa() {
  {
    std::lock_guard<std::mutex> g(trava_pasta);
    if (!arquivo_definido.empty()) return arquivo_definido;
  }
#ifdef _WIN32
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) throw ErroSO("nao foi possivel saber o arquivo do programa (erro " + std::to_string(::GetLastError()) + ")", EIO);
    // The call answers the buffer's full size when the path did not fit, so only a smaller number
    // is a whole path. Otherwise the buffer is doubled and asked again.
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
#else
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw ErroSO("nao foi possivel saber o arquivo do programa: " + ec.message(), ec.value());
  return exe;
#endif
}

void definir_arquivo_programa(const fs::path& arquivo) {
  std::lock_guard<std::mutex> g(trava_pasta);
  std::error_code ec;
  // An empty argument takes the setting back, and arquivo_programa asks the system again. A
  // relative path is fixed against the current folder now, so a later change of folder does not
  // move it.
  arquivo_definido = arquivo.empty() ? fs::path() : fs::absolute(arquivo, ec);
}

void definir_pasta_programa(const fs::path& pasta) {
  std::lock_guard<std::mutex> g(trava_pasta);
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(pasta, ec), ec);
  pasta_definida = p.empty() ? pasta : p;
}

namespace {
bool sep_win(char c) { return c == '\\' || c == '/'; }

// The three texts joined in this order give back the path that was split, with its separators and
// letter case untouched. juntar_windows relies on that to rebuild paths.
struct PartesWindows {
  std::string unidade;  // "C:" or "\\srv\share", may be empty
  std::string raiz;     // one separator or empty
  std::string resto;
};

PartesWindows partes_windows(std::string_view p) {
  PartesWindows r;
  // Exactly two leading separators open a share. With three, the text is treated as a rooted path
  // without a drive: one separator goes to `raiz` and the others stay in `resto`.
  if (p.size() >= 2 && sep_win(p[0]) && sep_win(p[1]) && (p.size() < 3 || !sep_win(p[2]))) {
    // UNC: \\server\share\rest
    size_t i = p.find_first_of("\\/", 2);
    // "\\srv" alone, or "\\srv\share" with nothing after it, is all `unidade` with an empty
    // `raiz`.
    if (i == std::string_view::npos) {
      r.unidade = std::string(p);
      return r;
    }
    size_t j = p.find_first_of("\\/", i + 1);
    if (j == std::string_view::npos) {
      r.unidade = std::string(p);
      return r;
    }
    r.unidade = std::string(p.substr(0, j));
    r.raiz = std::string(p.substr(j, 1));
    r.resto = std::string(p.substr(j + 1));
    return r;
  }
  if (p.size() >= 2 && p[1] == ':') {
    r.unidade = std::string(p.substr(0, 2));
    p.remove_prefix(2);
  }
  if (!p.empty() && sep_win(p[0])) {
    r.raiz = std::string(p.substr(0, 1));
    p.remove_prefix(1);
  }
  r.resto = std::string(p);
  return r;
}

std::string minusc(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// "C:\x" and a share are absolute. "C:x" depends on the current folder of that drive and "\x" on
// the current drive, so neither is.
bool absoluto_windows(std::string_view caminho) {
  PartesWindows p = partes_windows(caminho);
  if (p.unidade.size() > 2) return true;  // UNC share
  return !p.unidade.empty() && !p.raiz.empty();
}

// With base "C:\a": "b" gives "C:\a\b", "\b" gives "C:\b", "D:x" gives "D:x" because it is another
// drive, and "c:x" gives "c:\a\x" because it is the same drive in the spelling of `rel`. Nothing
// is looked up on the disk and ".." is not resolved.
std::string juntar_windows(std::string_view base, std::string_view rel) {
  PartesWindows r = partes_windows(base);
  PartesWindows q = partes_windows(rel);
  if (!q.raiz.empty()) {
    if (!q.unidade.empty() || r.unidade.empty()) r.unidade = q.unidade;
    r.raiz = q.raiz;
    r.resto = q.resto;
  } else {
    if (!q.unidade.empty() && q.unidade != r.unidade) {
      if (minusc(q.unidade) != minusc(r.unidade)) return std::string(rel);
      r.unidade = q.unidade;
    }
    if (!r.resto.empty() && !sep_win(r.resto.back())) r.resto += '\\';
    r.resto += q.resto;
  }
  // A share without a trailing separator needs one before the rest: "\\srv\share" and "x" give
  // "\\srv\share\x". After a drive none is added, since "C:x" and "C:\x" are different places.
  if (!r.resto.empty() && r.raiz.empty() && !r.unidade.empty() && r.unidade.back() != ':' &&
      !sep_win(r.unidade.back()))
    return r.unidade + "\\" + r.resto;
  return r.unidade + r.raiz + r.resto;
}

// Finds on a disk that tells letter case apart the file a Windows-style relative path means. Each
// part is tried as spelled, then by a listing that ignores case; an absolute or drive path is
// refused.
fs::path caminho_windows(const fs::path& base, std::string_view rel) {
  PartesWindows pw = partes_windows(rel);
  if (!pw.unidade.empty() || !pw.raiz.empty())
    throw ErroArgumento("caminho do Windows absoluto onde se espera um caminho dentro da pasta: " + std::string(rel));
  std::vector<std::string_view> partes;
  for (size_t i = 0; i <= rel.size();) {
    size_t j = rel.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view p = rel.substr(i, j - i);
    // A ".." with nothing left to drop is ignored, so "..\..\a" becomes "a" under the base. This
    // works on the text alone, before the disk is consulted.
    if (p == "..") {
      if (!partes.empty()) partes.pop_back();
    } else if (!p.empty() && p != ".") {
      partes.push_back(p);
    }
    i = j + 1;
  }
  fs::path atual = base;
  // Once a part is missing nothing below it can exist, so the remaining parts are added as spelled
  // without further looks. The result then names a file yet to be created.
  bool faltou = false;
  for (std::string_view p : partes) {
    const fs::path nome = caminho_utf8(p);
    if (!faltou) {
      // The exact spelling costs one look; only a miss lists the folder.
      fs::path exato = atual / nome;
#ifndef _WIN32
      struct stat st {};
      if (::lstat(exato.c_str(), &st) == 0) {
        atual = std::move(exato);
        continue;
      }
#else
      // The system matches without case; the entry's own spelling goes in.
      WIN32_FIND_DATAW achada{};
      HANDLE busca = ::FindFirstFileW(exato.wstring().c_str(), &achada);
      if (busca != INVALID_HANDLE_VALUE) {
        ::FindClose(busca);
        atual /= fs::path(std::wstring(achada.cFileName));
        continue;
      }
#endif
      const std::string alvo = minusculas(p);
      std::optional<std::string> achado;
#ifndef _WIN32
      if (DIR* d = ::opendir(atual.empty() ? "." : atual.c_str())) {
        while (dirent* e = ::readdir(d)) {
          std::string n = e->d_name;
          if (n == "." || n == "..") continue;
          // Several names may differ only in case, and the directory's order is not fixed. Taking
          // the smallest in byte order gives the same answer each time: "ABC" wins over "Abc".
          if ((!achado || n < *achado) && minusculas(n) == alvo) achado = std::move(n);
        }
        ::closedir(d);
      }
#else
      std::error_code ec_lista;
      for (fs::directory_iterator it(atual.empty() ? fs::path(".") : atual, ec_lista), fim; !ec_lista && it != fim;
           it.increment(ec_lista)) {
        std::optional<std::string> n = texto_utf8_valido(it->path().filename());
        if (n && (!achado || *n < *achado) && minusculas(*n) == alvo) achado = std::move(n);
      }
#endif
      if (achado) {
        atual /= caminho_utf8(*achado);
        continue;
      }
      faltou = true;
    }
    atual /= nome;
  }
  return atual;
}

// Absence is a plain false, but a question the system could not answer, such as a folder without
// access, raises. Links are followed, so one that points nowhere does not exist here.
bool existe(const fs::path& caminho) {
  std::error_code ec;
  bool sim = fs::exists(caminho, ec);
  if (ec) throw ErroSO("nao foi possivel consultar " + texto_utf8(caminho) + ": " + ec.message(), ec.value());
  return sim;
}

// ---------------------------------------------------------------------------
// Temporary siblings and links (both systems).

namespace {
bool so_digitos(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The folders already cleaned by this process, so each costs one look.
std::mutex trava_limpas;
std::set<fs::path> pastas_limpas;

void limpar_temporarios_uma_vez(const fs::path& pasta) {
  std::error_code ec;
  fs::path chave = fs::absolute(pasta.empty() ? fs::path(".") : pasta, ec).lexically_normal();
  if (ec) chave = pasta;
  {
    std::lock_guard<std::mutex> g(trava_limpas);
    // The folder is marked before it is cleaned, and the lock is free during the cleaning: a
    // second thread goes on at once and does not clean the same folder again.
    if (!pastas_limpas.insert(chave).second) return;
  }
  limpar_temporarios(pasta.empty() ? fs::path(".") : pasta);
}
}  // namespace

// Undoes the name built by temporario_ao_lado: in ".conf.json.1234.7.tmp" the middle is
// "conf.json.1234.7", the last dot sets off the counter 7, the one before it the id 1234, and the
// target "conf.json" may hold dots itself. Change both functions together.
std::optional<int> pid_do_temporario(std::string_view nome) {
  constexpr std::string_view FIM = ".tmp";
  if (nome.size() < 2 + FIM.size() || nome.front() != '.' || nome.substr(nome.size() - FIM.size()) != FIM)
    return std::nullopt;
  std::string_view meio = nome.substr(1, nome.size() - 1 - FIM.size());  // "<alvo>.<pid>.<n>"
  const size_t p2 = meio.rfind('.');
  if (p2 == std::string_view::npos || !so_digitos(meio.substr(p2 + 1))) return std::nullopt;
  const size_t p1 = meio.rfind('.', p2 == 0 ? 0 : p2 - 1);
  if (p1 == std::string_view::npos || p1 == 0 || p2 <= p1 + 1) return std::nullopt;
  const std::string_view pid = meio.substr(p1 + 1, p2 - p1 - 1);
  // Nine digits reach 999999999 at most, which fits an int, so stoi below cannot throw.
  if (!so_digitos(pid) || pid.size() > 9) return std::nullopt;
  const int n = std::stoi(std::string(pid));
  if (n <= 0) return std::nullopt;
  return n;
}

// Only makes the name; the caller creates the file. The process id keeps two processes apart and
// the counter two writes of this one, even to the same target. Being in the target's folder is
// what allows the final rename in one step.
fs::path temporario_ao_lado(const fs::path& alvo) {
  static std::atomic<unsigned long> contador{0};
  // Before the first write into a folder: what a killed writer left there goes.
  limpar_temporarios_uma_vez(alvo.parent_path());
  std::ostringstream nome;
  nome << "." << texto_utf8(alvo.filename()) << "." << pid_proprio() << "." << contador.fetch_add(1) << ".tmp";
  return alvo.parent_path() / caminho_utf8(nome.str());
}

int limpar_temporarios(const fs::path& pasta) {
  const int eu = pid_proprio();
  const double agora = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Collected first and deleted afterwards: whether an entry removed during the walk still shows
  // up in it is not specified.
  std::vector<fs::path> abandonados;
  std::error_code ec;
  for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
    const fs::path caminho = it->path();
    // A name that is no UTF-8 is no temporary of ours (and must not stop a start).
    const std::optional<std::string> nome = texto_utf8_valido(caminho.filename());
    const std::optional<int> pid = nome ? pid_do_temporario(*nome) : std::nullopt;
    // Names without a valid id belong to others. Those with our own id may be in use by another
    // thread at this moment.
    if (!pid || *pid == eu) continue;
    std::error_code e2;
    if (it->symlink_status(e2).type() != fs::file_type::regular || e2 || eh_link(caminho)) continue;
    const std::optional<double> quando = modificado_em(caminho);
    // The age covers an id that was given to a new process: the writer is gone although
    // processo_existe says yes. When the time cannot be read, only the id decides.
    const bool velho = quando && agora - *quando > TEMPORARIO_VELHO_S;
    if (velho || !processo_existe(*pid)) abandonados.push_back(caminho);
  }
  int n = 0;
  for (const fs::path& p : abandonados) {
    std::error_code e3;
    // A file that cannot be removed is left without an error, since cleaning must not stop the
    // write that triggered it. Only real removals are counted.
    if (fs::remove(p, e3) && !e3) ++n;
  }
  if (n > 0)
    registro::Registro("quorvex").debug("apaguei " + std::to_string(n) + " arquivo(s) temporario(s) abandonado(s) em " +
                                        texto_utf8(pasta));
  return n;
}

// Walks from the base down and tests each part below it; the base itself may be a link. The work
// on "." and ".." is done on the text first, so a path that leaves the base raises before the disk
// is touched.
bool passa_por_link(const fs::path& base, const fs::path& caminho) {
  fs::path b = base.lexically_normal();
  // "a/b/" has an empty last element, which would spoil the relative path; this drops the trailing
  // separator.
  if (!b.empty() && b.filename().empty()) b = b.parent_path();
  const fs::path rel = caminho.lexically_normal().lexically_relative(b);
  if (rel.empty() || *rel.begin() == "..")
    throw ErroArgumento(texto_utf8(caminho) + " nao fica dentro de " + texto_utf8(base));
  fs::path atual = b;
  for (const fs::path& parte : rel) {
    if (parte.empty() || parte == ".") continue;
    atual /= parte;
    if (eh_link(atual)) return true;
    std::error_code ec;
    // Below a part that does not exist there can be no link, so the walk ends here.
    if (fs::symlink_status(atual, ec).type() == fs::file_type::not_found) return false;
  }
  return false;
}

void recusar_link(const fs::path& caminho, const fs::path& base) {
  if (!eh_link(caminho)) return;
  const fs::path rel = caminho.lexically_normal().lexically_relative(base.lexically_normal());
  std::string nome = texto_utf8(rel.empty() || *rel.begin() == ".." ? caminho : rel);
#ifdef _WIN32
  nome = substituir(nome, "\\", "/");
#endif
  throw ErroLink("o arquivo " + nome +
                 " e um link (atalho) para outro arquivo; nada foi salvo, para o link nao virar um arquivo comum. "
                 "Apague o link e salve de novo");
}

void gravar_atomico_sem_link(const fs::path& caminho, std::string_view conteudo, const fs::path& base) {
  // Must come before the write: the rename in gravar_atomico replaces the name itself, so a link
  // would be lost and its target left with the old content.
  recusar_link(caminho, base);
  gravar_atomico(caminho, conteudo);
}

bool tem_link(const fs::path& pasta) {
  // Asked before is_directory, which follows links. Since the recursion never enters a linked
  // folder, a link that leads back up cannot make it endless.
  if (eh_link(pasta)) return true;
  std::error_code ec;
  if (!fs::is_directory(pasta, ec)) return false;
  auto falha = [&] {
    return ErroSO("nao foi possivel ler a pasta " + texto_utf8(pasta) + ": " + ec.message(), ec.value());
  };
  fs::directory_iterator it(pasta, ec), fim;
  if (ec) throw falha();
  for (; it != fim; it.increment(ec)) {
    if (ec) throw falha();
    if (tem_link(it->path())) return true;
  }
  // A failed increment also moves the iterator to the end, so the loop can finish because of an
  // error. Without this check, a folder read halfway would pass for one without links.
  if (ec) throw falha();
  return false;
}

#ifndef _WIN32
int pid_proprio() { return static_cast<int>(::getpid()); }

bool sob_wine() { return false; }

// Signal 0 delivers nothing and only runs the kernel's checks. A zombie counts as existing;
// esta_vivo is the one that leaves it out.
bool processo_existe(int pid) {
  if (pid <= 0) return false;
  // Another user's process refuses the signal but exists all the same.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool eh_link(const fs::path& caminho) {
  struct stat st {};
  return ::lstat(caminho.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void copiar_arquivo(const fs::path& de, const fs::path& para) {
  auto falha = [&](int e) {
    return ErroSO("nao foi possivel copiar " + texto_utf8(de) + " para " + texto_utf8(para) + ": " + std::strerror(e),
                  e);
  };
  // O_NOFOLLOW makes the open fail when `de` itself is a link, so the content of another file is
  // not copied by mistake. Links in the folders above are followed.
  int in = ::open(de.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) throw falha(errno);
  struct stat st {};
  // Checked on the open descriptor and not on the name, which could change in between. A folder,
  // device or pipe is refused with EINVAL.
  int e_stat = ::fstat(in, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : 0;
  if (e_stat != 0) {
    ::close(in);
    throw falha(e_stat);
  }
  const fs::path tmp = temporario_ao_lado(para);
  // O_EXCL refuses a name that already exists. The copy stays readable by its owner alone until
  // fchmod gives it the source's bits, so private content is not exposed while it is being
  // written.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    throw falha(e);
  }
  int erro = 0;
  std::vector<char> buf(1 << 18);
  while (erro == 0) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno != EINTR) erro = errno;
      continue;
    }
    if (n == 0) break;
    // A write may take fewer bytes than offered, so it goes on from where the last one stopped.
    for (ssize_t feito = 0; feito < n && erro == 0;) {
      ssize_t k = ::write(out, buf.data() + feito, static_cast<size_t>(n - feito));
      if (k < 0) {
        if (errno != EINTR) erro = errno;
      } else {
        feito += k;
      }
    }
  }
  ::close(in);
  // The times last: writing moves them. The bits after the bytes, so a
  // read-only source still lets the copy be written.
  const struct timespec tempos[2] = {st.st_atim, st.st_mtim};
  if (erro == 0 && ::fchmod(out, st.st_mode & 07777) != 0) erro = errno;
  if (erro == 0 && ::futimens(out, tempos) != 0) erro = errno;
  // Some file systems report a failed write only at the close. The first error is the one kept,
  // and any error stops the rename, so the target keeps its old content.
  if (::close(out) != 0 && erro == 0) erro = errno;
  if (erro == 0 && ::rename(tmp.c_str(), para.c_str()) != 0) erro = errno;
  if (erro != 0) {
    ::unlink(tmp.c_str());
    throw falha(erro);
  }
}

// `parte` gets a view of a buffer that the next read overwrites: what is to be kept must be
// copied. It may throw, and the descriptor is still closed by `fechar`.
void ler_arquivo_em_partes(const fs::path& caminho, const std::function<void(std::string_view)>& parte,
                           std::uint64_t* tamanho) {
  int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    throw ErroSO("nao foi possivel ler " + caminho.string() + ": " + std::strerror(e), e);
  }
  struct Fechar {
    int fd;
    ~Fechar() { ::close(fd); }
  } fechar{fd};
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    throw ErroSO("nao foi possivel ler " + caminho.string() + ": e uma pasta", EISDIR);
  // Filled in before the first call of `parte`, so that ler_arquivo can reserve its memory there.
  // It is only a hint: the file may grow or shrink meanwhile, and /proc files say 0.
  if (tamanho) *tamanho = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      throw ErroSO("nao foi possivel ler " + caminho.string() + ": " + std::strerror(e), e);
    }
    if (n == 0) break;
    parte(std::string_view(buf, static_cast<size_t>(n)));
  }
}

std::string ler_arquivo(const fs::path& caminho) {
  std::string out;
  std::uint64_t tamanho = 0;
  bool primeira = true;
  ler_arquivo_em_partes(
      caminho,
      [&](std::string_view p) {
        if (primeira && tamanho > 0) out.reserve(static_cast<size_t>(tamanho));
        primeira = false;
        out.append(p);
      },
      &tamanho);
  return out;
}

namespace {
// Repeats until nothing is left, as write may accept only part. The descriptor stays the caller's
// to close, also after an exception; `caminho` only serves the message.
void escrever_tudo(int fd, std::string_view conteudo, const fs::path& caminho) {
  const char* p = conteudo.data();
  size_t resta = conteudo.size();
  while (resta > 0) {
    ssize_t n = ::write(fd, p, resta);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      throw ErroSO("nao foi possivel gravar " + caminho.string() + ": " + std::strerror(e), e);
    }
    p += n;
    resta -= static_cast<size_t>(n);
  }
}
}  // namespace

namespace {
// Opens `caminho` with `modo` (truncate or append), writes all of `conteudo`
// and closes it, raising ErroSO on any failure.
void escrever_arquivo(const fs::path& caminho, std::string_view conteudo, int modo) {
  // 0644, reduced by the umask, applies only when the file is created here; an existing file keeps
  // its permissions.
  int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | modo, 0644);
  if (fd < 0) {
    int e = errno;
    throw ErroSO("nao foi possivel gravar " + caminho.string() + ": " + std::strerror(e), e);
  }
  try {
    escrever_tudo(fd, conteudo, caminho);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) {
    int e = errno;
    throw ErroSO("nao foi possivel gravar " + caminho.string() + ": " + std::strerror(e), e);
  }
}
}  // namespace

// Empties the existing file and writes into it, so a reader may see it half written and a failure
// loses the old content. It keeps the file itself, its permissions and a link to it;
// gravar_atomico makes the opposite trade.
void gravar_arquivo(const fs::path& caminho, std::string_view conteudo) {
  escrever_arquivo(caminho, conteudo, O_TRUNC);
}

void sincronizar_pasta(const fs::path& pasta) {
  const fs::path p = pasta.empty() ? fs::path(".") : pasta;
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // A folder this process may write in but not read (mode -wx) cannot be
    // opened to sync: its names stay as the system keeps them.
    if (e == EACCES) return;
    throw ErroSO("nao foi possivel confirmar no disco a pasta " + p.string() + ": " + std::strerror(e), e);
  }
  int r;
  do r = ::fsync(fd);
  while (r != 0 && errno == EINTR);
  const int e = r != 0 ? errno : 0;
  ::close(fd);
  // EINVAL: a file system that has no sync for folders (its names are
  // written as they change, or never kept).
  if (r != 0 && e != EINVAL)
    throw ErroSO("nao foi possivel confirmar no disco a pasta " + p.string() + ": " + std::strerror(e), e);
}

// Leaves either the old content or the new under the name, never a mixture. The order carries
// this: write the temporary, sync it, rename it, sync the folder. The file is a new one with mode
// 0644 less the umask, so permissions set on the old one are not carried over.
void gravar_atomico(const fs::path& caminho, std::string_view conteudo) {
  if (caminho.has_parent_path()) criar_pastas(caminho.parent_path());
  const fs::path tmp = temporario_ao_lado(caminho);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    throw ErroSO("nao foi possivel gravar " + caminho.string() + ": " + std::strerror(e), e);
  }
  try {
    escrever_tudo(fd, conteudo, caminho);
    // Before the rename: otherwise the new name could reach the disk ahead of the bytes, and a
    // power cut would leave an empty or partial file under it.
    if (::fsync(fd) != 0) {
      int e = errno;
      throw ErroSO("nao foi possivel gravar " + caminho.string() + ": " + std::strerror(e), e);
    }
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), caminho.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw ErroSO("nao foi possivel gravar " + caminho.string() + ": " + std::strerror(e), e);
  }
  // The rename is a change of the folder, not of the file: until the folder
  // itself is synced it may still wait in the file system's journal, and a
  // power cut then finds the old content under the name (and the new bytes
  // in a temporary that the next start removes).
  try {
    // A failure here is raised although the new content already stands under the name: what is
    // missing is only the assurance that it survives a power cut.
    sincronizar_pasta(caminho.parent_path());
  } catch (const ErroSO& e) {
    throw ErroSO("nao foi possivel gravar " + caminho.string() + ": " + e.what(), e.codigo());
  }
}

#endif  // !_WIN32

void criar_pastas(const fs::path& pasta) {
  std::error_code ec;
  fs::create_directories(pasta, ec);
  // An error does not matter if the folder is there after all, for example because another process
  // created it at the same moment.
  if (ec && !fs::is_directory(pasta))
    throw ErroSO("nao foi possivel criar a pasta " + pasta.string() + ": " + ec.message(), ec.value());
}

#ifndef _WIN32
fs::path criar_pasta_temporaria(std::string_view prefixo) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string modelo = (base / (std::string(prefixo) + "XXXXXX")).string();
  // mkdtemp writes the chosen letters over the six X in `modelo`, which is why that text is
  // returned. The folder is open to its owner only, and removing it is up to the caller.
  if (::mkdtemp(modelo.data()) == nullptr) {
    int e = errno;
    throw ErroSO("nao foi possivel criar uma pasta temporaria em " + base.string() + ": " + std::strerror(e), e);
  }
  return fs::path(modelo);
}

fs::path criar_arquivo_temporario(std::string_view prefixo, std::string_view sufixo) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string modelo = (base / (std::string(prefixo) + "XXXXXX" + std::string(sufixo))).string();
  // The X need not be last, but mkstemps must be told how many bytes follow them. The file is
  // created empty, which reserves the name; the caller fills and deletes it.
  int fd = ::mkstemps(modelo.data(), static_cast<int>(sufixo.size()));
  if (fd < 0) {
    int e = errno;
    throw ErroSO("nao foi possivel criar um arquivo temporario em " + base.string() + ": " + std::strerror(e), e);
  }
  ::close(fd);
  return fs::path(modelo);
}

DataHora hora_local(double t) {
  // floor and not truncation, so that times before 1970 keep a positive fraction: -0.25 becomes
  // second -1 and 750000 microseconds. The clamp below holds the value to six digits whatever the
  // rounding.
  double inteiro = std::floor(t);
  auto s = static_cast<std::time_t>(inteiro);
  std::tm tm{};
  localtime_r(&s, &tm);
  int micro = static_cast<int>((t - inteiro) * 1e6);
  return DataHora{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  std::clamp(micro, 0, 999999)};
}

std::string formatar_hora_local(double t, const char* formato) {
  auto s = static_cast<std::time_t>(std::floor(t));
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[256];
  // Gives 0 when the text does not fit the 256 bytes, and the answer is then empty.
  size_t n = std::strftime(buf, sizeof buf, formato, &tm);
  return std::string(buf, n);
}

void ler_em_blocos(const fs::path& caminho, std::size_t bloco,
                   const std::function<void(std::string_view)>& ao_ler) {
  int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    throw ErroSO("nao foi possivel ler " + caminho.string() + ": " + std::strerror(e), e);
  }
  struct Fecha {
    int fd;
    ~Fecha() { ::close(fd); }
  } fecha{fd};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    throw ErroSO("nao foi possivel ler " + caminho.string() + ": e uma pasta", EISDIR);
  // A `bloco` of 0 would make an empty buffer and hand over nothing, so it counts as 1.
  std::string buf(std::max<std::size_t>(bloco, 1), '\0');
  while (true) {
    // Fill the block before handing it over, so every block but the last
    // has exactly `bloco` bytes whatever the system's reads return.
    std::size_t cheio = 0;
    while (cheio < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + cheio, buf.size() - cheio);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        throw ErroSO("nao foi possivel ler " + caminho.string() + ": " + std::strerror(e), e);
      }
      if (n == 0) break;
      cheio += static_cast<std::size_t>(n);
    }
    if (cheio > 0) ao_ler(std::string_view(buf.data(), cheio));
    // A block that was not filled means the end of the file. With blocks of 4, 10 bytes arrive as
    // 4, 4 and 2; 8 bytes arrive as 4 and 4, and the empty third one is not passed on.
    if (cheio < buf.size()) return;
  }
}

void marcar_executavel(const fs::path& caminho) {
  struct stat st {};
  if (::stat(caminho.c_str(), &st) != 0) {
    int e = errno;
    throw ErroSO("nao foi possivel ler as permissoes de " + caminho.string() + ": " + std::strerror(e), e);
  }
  // Those who may read may now also execute: 0644 becomes 0755 and 0640 becomes 0750. A group
  // without read access gains nothing.
  mode_t modo = st.st_mode & 07777;
  if (modo & S_IRUSR) modo |= S_IXUSR;
  if (modo & S_IRGRP) modo |= S_IXGRP;
  if (modo & S_IROTH) modo |= S_IXOTH;
  if (::chmod(caminho.c_str(), modo) != 0) {
    int e = errno;
    throw ErroSO("nao foi possivel tornar executavel " + caminho.string() + ": " + std::strerror(e), e);
  }
}

#endif  // !_WIN32

// Renames a file that could not be understood, so that its content is kept while a new one can
// take its name. Absent when there is nothing to move; otherwise the answer is the new path, in
// the same folder.
std::optional<fs::path> separar_ilegivel(const fs::path& arquivo) {
#ifndef _WIN32
  struct stat st {};
  // lstat, so that a link pointing nowhere counts as present and is itself moved aside.
  if (::lstat(arquivo.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    int e = errno;
    throw ErroSO("nao foi possivel ler " + arquivo.string() + ": " + std::strerror(e), e);
  }
#else
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(arquivo, ec);
  if (st.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) throw ErroSO("nao foi possivel ler " + texto_utf8(arquivo) + ": " + ec.message(), ec.value());
#endif
  const std::string base =
      texto_utf8(arquivo.filename()) + ".ilegivel-" + formatar_hora_local(agora(), "%Y%m%d-%H%M%S");
  for (int n = 1;; ++n) {
    fs::path destino = arquivo.parent_path() / caminho_utf8(n == 1 ? base : base + "-" + std::to_string(n));
    try {
      // Relies on `mover` refusing an existing target with EEXIST. The loop then tries the same
      // name with "-2", "-3" and so on, and gives up at 1000.
      sistema().mover(arquivo, destino);
      return destino;
    } catch (const ErroSO& e) {
      // Taken by an earlier file set aside in the same second: the next name.
      if (e.codigo() != EEXIST || n >= 1000) throw;
    }
  }
}

namespace {
// One "[...]" set at `p` (just past "["): whether `c` is in it, and where the
// set ends; none when the "[" opens no set (then it is a plain character).
std::optional<std::pair<bool, size_t>> casa_conjunto(const std::u32string& pd, size_t p, char32_t c) {
  bool negado = p < pd.size() && (pd[p] == U'!' || pd[p] == U'^');
  if (negado) ++p;
  bool achou = false;
  size_t i = p;
  for (; i < pd.size(); ++i) {
    // A "]" right after the opening, or after "!" or "^", is a member and does not close the set:
    // "[]a]" holds "]" and "a".
    if (pd[i] == U']' && i > p) break;
    char32_t de = pd[i];
    // A range needs a character after the "-" other than "]", so in "[a-]" the "-" stands for
    // itself. For "[a-c]x" and "b" the range matches, the loop stops at the "]" at position 4, and
    // the answer is true with 5 as the place to go on.
    if (i + 2 < pd.size() && pd[i + 1] == U'-' && pd[i + 2] != U']') {
      if (de <= c && c <= pd[i + 2]) achou = true;
      i += 2;
    } else if (de == c) {
      achou = true;
    }
  }
  if (i >= pd.size()) return std::nullopt;
  return std::make_pair(achou != negado, i + 1);
}

// Matches the pattern from `p` against the name from `i`; both must be used up together. A leading
// "." in the name is matched only by a "." in the pattern, so "*" does not show hidden files. "/"
// gets no special treatment.
bool casa_desde(const std::u32string& pd, size_t p, const std::u32string& n, size_t i) {
  while (p < pd.size()) {
    const char32_t c = pd[p];
    const bool ponto_inicial = i == 0 && i < n.size() && n[i] == U'.';
    if (c == U'*') {
      if (ponto_inicial) return false;
      while (p < pd.size() && pd[p] == U'*') ++p;
      if (p == pd.size()) return true;
      // Lets the star take 0, 1, 2 and more characters until the rest fits: for "*.txt" and
      // "a.txt" the tail ".txt" fails at position 0 and fits at 1. k reaches n.size() so that a
      // tail may also meet the end of the name.
      for (size_t k = i; k <= n.size(); ++k)
        if (casa_desde(pd, p, n, k)) return true;
      return false;
    }
    if (i == n.size()) return false;
    if (c == U'?') {
      if (ponto_inicial) return false;
      ++p;
      ++i;
      continue;
    }
    if (c == U'[') {
      if (auto r = casa_conjunto(pd, p + 1, n[i])) {
        if (!r->first || ponto_inicial) return false;
        p = r->second;
        ++i;
        continue;
      }
    }
    // Also the way for a "[" that opens no set, which has to match itself.
    if (c != n[i]) return false;
    ++p;
    ++i;
  }
  return i == n.size();
}
}  // namespace

bool casa_curinga(std::string_view padrao, std::string_view nome, bool sem_caixa) {
  // Compared by code points and not by bytes, so that "?" takes a whole accented letter, which is
  // two bytes in UTF-8.
  const std::u32string pd = para_u32(sem_caixa ? minusculas(padrao) : std::string(padrao));
  const std::u32string n = para_u32(sem_caixa ? minusculas(nome) : std::string(nome));
  return casa_desde(pd, 0, n, 0);
}

#ifndef _WIN32
std::string ler_desde(const fs::path& caminho, const std::function<std::uint64_t(std::uint64_t)>& inicio) {
  auto falha = [&](int e) { return ErroSO("nao foi possivel ler " + texto_utf8(caminho) + ": " + std::strerror(e), e); };
  int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw falha(errno);
  struct Fecha {
    int fd;
    ~Fecha() { ::close(fd); }
  } fecha{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw falha(errno);
  if (S_ISDIR(st.st_mode)) throw falha(EISDIR);
  const auto tamanho = static_cast<std::uint64_t>(st.st_size);
  // `inicio` is given the size and answers where to start, which lets a caller ask for "the last
  // 1000 bytes". A start past the end, as after the file was cut, is brought back to the end.
  const std::uint64_t de = std::min(inicio(tamanho), tamanho);
  // Read straight into the text's buffer, to the end the file has now.
  std::string bytes(static_cast<size_t>(tamanho - de) + 65536, '\0');
  size_t lidos = 0;
  for (off_t pos = static_cast<off_t>(de);;) {
    // The 65536 spare bytes leave room for what is appended during the reading; if even that fills
    // up, the buffer doubles. A read with no room would return 0 and look like the end of the
    // file.
    if (lidos == bytes.size()) bytes.resize(bytes.size() * 2);
    ssize_t n = ::pread(fd, bytes.data() + lidos, bytes.size() - lidos, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw falha(errno);
    }
    if (n == 0) break;
    lidos += static_cast<size_t>(n);
    pos += n;
  }
  bytes.resize(lidos);
  return bytes;
}

void acrescentar_arquivo(const fs::path& caminho, std::string_view conteudo) {
  // With O_APPEND the kernel places each write at the current end, so two writers do not overwrite
  // each other's bytes.
  escrever_arquivo(caminho, conteudo, O_APPEND);
}

// Replaces an existing target, unlike SistemaPosix::mover, which refuses one.
void mover_arquivo(const fs::path& de, const fs::path& para) {
  if (::rename(de.c_str(), para.c_str()) == 0) return;
  int e = errno;
  if (e != EXDEV) throw ErroSO("nao foi possivel mover " + de.string() + " para " + para.string() + ": " + std::strerror(e), e);
  // Another disk: the copy lands under a temporary name and replaces the
  // target in one step, so a reader never sees half a file.
  gravar_atomico(para, ler_arquivo(de));
  // The content is already at the target by now, so on this error the file exists in both places
  // and the message says so.
  if (::unlink(de.c_str()) != 0) {
    int e2 = errno;
    throw ErroSO("nao foi possivel apagar " + de.string() + " depois de copiar: " + std::strerror(e2), e2);
  }
}

void nomear_thread(std::string_view nome) {
  // Linux allows 16 bytes with the closing NUL and refuses a longer name outright, so it is cut to
  // 15 to get at least its beginning.
  std::string curto(nome.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), curto.c_str());
}

namespace {
std::atomic<bool> g_um_monte{false};
}

// Holds glibc's allocator to a single arena shared by the threads: less memory kept aside per
// thread, at the price of more waiting for one another. Elsewhere it does nothing, and um_so_monte
// keeps answering false.
void um_monte_de_memoria() {
#ifdef __GLIBC__
  ::mallopt(M_ARENA_MAX, 1);
  g_um_monte = true;
#endif
}

bool um_so_monte() { return g_um_monte; }
#endif

// Splits the positions 0 to n into contiguous ranges and runs them in parallel, one in the calling
// thread. For n = 10 and 4 parts the ranges are 0-2, 2-5, 5-7 and 7-10, the end not included.
// `fazer` runs in several threads at once and must not share unguarded state; it returns here only
// when all the parts are done.
void em_partes(std::size_t n, std::size_t minimo, const std::function<void(std::size_t de, std::size_t ate)>& fazer,
               std::size_t no_maximo) {
  // Never more parts than positions (one, empty, for none).
  const std::size_t teto = std::max<std::size_t>(std::min(no_maximo, n), 1);
  // hardware_concurrency may answer 0 when it does not know, and the clamp turns that into 1.
  const std::size_t partes = n < minimo ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, teto);
  // One slot per part, so the threads store their exceptions without a lock. An exception leaving
  // a thread's function would end the program.
  std::vector<std::exception_ptr> falhas(partes);
  auto parte = [&](std::size_t p) {
    try {
      fazer(p * n / partes, (p + 1) * n / partes);
    } catch (...) {
      falhas[p] = std::current_exception();
    }
  };
  std::vector<std::thread> outras;
  std::size_t p = 1;
  try {
    for (; p < partes; ++p) outras.emplace_back(parte, p);
  } catch (...) {
    // No thread to be had: the parts left are done here.
  }
  // `p` stands at the first part that got no thread, so no range is lost or done twice.
  for (; p < partes; ++p) parte(p);
  parte(0);
  // The joins come before any rethrow: the threads use this function's locals, and destroying a
  // thread that was not joined ends the program. If several parts failed, the lowest one's
  // exception is raised and the others are dropped.
  for (std::thread& t : outras) t.join();
  for (const std::exception_ptr& f : falhas)
    if (f) std::rethrow_exception(f);
}

namespace {

// A stream buffer that writes to one file descriptor (a C runtime descriptor
// in binary mode on Windows).
class SaidaDescritor : public std::streambuf {
 public:
  // Takes over the descriptor and closes it at destruction, after a last attempt to write what is
  // still buffered.
  explicit SaidaDescritor(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }
  ~SaidaDescritor() override {
    sync();
#ifdef _WIN32
    ::_close(fd_);
#else
    ::close(fd_);
#endif
  }

 protected:
  // Called when the buffer is full: it is emptied first and the character that did not fit becomes
  // its first content.
  int_type overflow(int_type c) override {
    if (!esvaziar()) return traits_type::eof();
    if (c != traits_type::eof()) {
      *pptr() = static_cast<char>(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return esvaziar() ? 0 : -1; }

 private:
  bool esvaziar() {
    const char* p = pbase();
    while (p < pptr()) {
#ifdef _WIN32
      int n = ::_write(fd_, p, static_cast<unsigned>(pptr() - p));
#else
      ssize_t n = ::write(fd_, p, static_cast<size_t>(pptr() - p));
      if (n < 0 && errno == EINTR) continue;
#endif
      if (n <= 0) {
        // The bytes not written are dropped. Left in place they would be tried again at the next
        // flush, the destructor's included; the failure reaches the user of the stream as its bad
        // state.
        setp(buf_, buf_ + sizeof buf_);
        return false;
      }
      p += n;
    }
    setp(buf_, buf_ + sizeof buf_);
    return true;
  }

  int fd_;
  char buf_[8192];
};

// Ties the buffer and the stream to one lifetime, so the caller has a single object to hold.
class CanalProtocolo : public std::ostream {
 public:
  // The base is built before the member buf_, so it starts without a buffer and gets it in the
  // body. rdbuf also clears the bad state that a stream without a buffer begins with.
  explicit CanalProtocolo(int fd) : std::ostream(nullptr), buf_(fd) { rdbuf(&buf_); }

 private:
  SaidaDescritor buf_;
};

}  // namespace

void ignorar_saida_fechada() {
#ifndef _WIN32
  ::signal(SIGPIPE, SIG_IGN);
#endif
}

// Keeps the real standard output for the returned stream and sends descriptor 1 to the standard
// error, so that a stray print anywhere in the program cannot mix into the protocol. Belongs at
// the start, before other output or threads.
std::unique_ptr<std::ostream> reservar_saida_padrao() {
  // Text still held by the two libraries was meant for the old output; flushed later, it would
  // come out on the standard error.
  std::fflush(stdout);
  std::cout.flush();
#ifdef _WIN32
  int fd = ::_dup(1);
  if (fd < 0) throw ErroSO(std::string("nao foi possivel guardar a saida padrao: ") + std::strerror(errno), errno);
  if (::_dup2(2, 1) < 0) {
    int e = errno;
    ::_close(fd);
    throw ErroSO(std::string("nao foi possivel desviar a saida padrao: ") + std::strerror(e), e);
  }
  // Children inherit the system's standard handle, not the C runtime's.
  ::SetStdHandle(STD_OUTPUT_HANDLE, ::GetStdHandle(STD_ERROR_HANDLE));
  // The protocol's bytes pass unchanged both ways: text mode would add a CR
  // before every LF written and stop reading at a Ctrl+Z.
  ::_setmode(fd, _O_BINARY);
  ::_setmode(::_fileno(stdin), _O_BINARY);
#else
  // A number from 3 up, so that it never takes the place of a closed standard descriptor, and
  // closed on exec, so that children cannot write into the protocol.
  int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) throw ErroSO(std::string("nao foi possivel guardar a saida padrao: ") + std::strerror(errno), errno);
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    int e = errno;
    ::close(fd);
    throw ErroSO(std::string("nao foi possivel desviar a saida padrao: ") + std::strerror(e), e);
  }
  ignorar_saida_fechada();
#endif
  return std::make_unique<CanalProtocolo>(fd);
}

#ifndef _WIN32

// In seconds since 1970, comparable with the system clock as limpar_temporarios does. It follows
// links, and any failure, not just a missing file, gives an absent answer.
std::optional<double> modificado_em(const fs::path& caminho) {
  struct stat st {};
  if (::stat(caminho.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::vector<std::string> expandir_curinga(std::string_view padrao) {
  std::vector<std::string> r;
  if (padrao.empty()) return r;
  const std::string p(padrao);
  glob_t g{};
  // GLOB_NOESCAPE: a backslash is a plain character, as in a Windows path.
  if (::glob(p.c_str(), GLOB_NOESCAPE, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) r.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  // glob sorts by the rules of the locale; sorting by bytes gives the same order on any machine.
  std::sort(r.begin(), r.end());
  return r;
}

// A variable that is set but empty gives an empty text, one that is not set gives nothing. The
// copy matters because a later change of the environment may invalidate the pointer.
std::optional<std::string> ambiente(const char* nome) {
  const char* v = std::getenv(nome);
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {
// Written by the handler on whichever thread the signal lands, read by the
// watcher threads: atomics that need no lock, so both sides are safe in a
// signal handler and between threads. The signal is stored before the count,
// so a reader that sees the count go up also sees which signal it was.
std::atomic<int> n_interrupcoes{0};
std::atomic<int> ultimo_sinal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop counters must be usable in a signal handler");

// Ctrl+C, a polite request to end (what a service manager or `kill` sends)
// and the loss of the console all ask for the same orderly stop; the second
// one of any of them ends the process as that signal would.
constexpr int SINAIS_DE_PARADA[] = {SIGINT, SIGTERM, SIGHUP};

void ao_interromper(int sinal) {
  ultimo_sinal.store(sinal);
  const int n = n_interrupcoes.fetch_add(1) + 1;
  // On the second signal the default action is restored and the signal raised again. It is blocked
  // while the handler runs, so it takes effect on return, and the parent sees a death by that
  // signal and not an ordinary exit.
  if (n >= 2) {
    ::signal(sinal, SIG_DFL);
    ::raise(sinal);
  }
}
}  // namespace

void capturar_interrupcao() {
  // Installs the handlers a single time; further calls do nothing.
  static std::once_flag uma;
  std::call_once(uma, [] {
    struct sigaction sa {};
    // SA_RESTART is not set, so a signal makes blocking calls return with EINTR. The read, write,
    // poll and waitpid loops of this code are written to go on after it.
    sa.sa_handler = ao_interromper;
    sigemptyset(&sa.sa_mask);
    // Each signal held off while the handler runs for another, so two that
    // arrive together still count twice, one after the other.
    for (int s : SINAIS_DE_PARADA) sigaddset(&sa.sa_mask, s);
    for (int s : SINAIS_DE_PARADA) {
      // A signal the program was started ignoring (`nohup` ignores SIGHUP)
      // stays ignored: whoever started it asked for that.
      struct sigaction antes {};
      if (::sigaction(s, nullptr, &antes) == 0 && !(antes.sa_flags & SA_SIGINFO) && antes.sa_handler == SIG_IGN)
        continue;
      ::sigaction(s, &sa, nullptr);
    }
  });
}

// The count only goes up and is not reset, so a watcher compares it with the value it saw before.
int interrupcoes() { return n_interrupcoes.load(); }

std::string ultima_interrupcao() {
  const int sinal = ultimo_sinal.load();
  switch (sinal) {
    case 0:
      return "";
    case SIGINT:
      return "Ctrl+C";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "sinal " + std::to_string(sinal);
  }
}

// Creates the file if needed and does not empty it. Opening takes no lock; that is for `tentar`.
TravaArquivo::TravaArquivo(const fs::path& caminho) {
  fd_ = ::open(caminho.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    int e = errno;
    throw ErroSO("nao foi possivel abrir " + caminho.string() + ": " + std::strerror(e), e);
  }
}

// Closing the descriptor also gives up a lock still held, and the system does the same when the
// process dies, so no stale lock remains.
TravaArquivo::~TravaArquivo() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// These locks belong to the open file and not to the process. Two TravaArquivo on the same path
// therefore exclude each other even within one process, and closing some other descriptor of the
// file does not drop the lock, as it would with classic fcntl locks. Only byte 0 is locked, which
// works on an empty file too.
int trava_ofd(int fd, short tipo) {
  struct flock fl {};
  fl.l_type = tipo;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required by open-file-description locks
  return ::fcntl(fd, F_OFD_SETLK, &fl);
}
}  // namespace

// Does not wait: false means that another holder has it, and the caller decides whether to try
// again. It is advisory, so only programs that ask for the same lock are held back.
bool TravaArquivo::tentar() {
  if (trava_ofd(fd_, F_WRLCK) == 0) return true;
  int e = errno;
  if (e == EAGAIN || e == EACCES) return false;
  throw ErroSO(std::string("nao foi possivel travar o arquivo: ") + std::strerror(e), e);
}

void TravaArquivo::soltar() { trava_ofd(fd_, F_UNLCK); }
#endif  // !_WIN32

}  // namespace quorvex::plataforma
