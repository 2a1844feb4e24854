/*
 * Gives the program its access to the operating system: clocks, processors, memory, the program
 * folder and files, plus Windows path rules that work on text alone. sistema() returns the real
 * system unless usar_sistema has put another in its place. The program folder is worked out at
 * first use and kept under a mutex. The file functions report failed system calls as ErroSO with
 * the errno value.
 */
#include "quorvex/plataforma.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "quorvex/erros.hpp"

namespace quorvex::plataforma {

namespace fs = std::filesystem;

// Wall-clock seconds since the epoch; the value can jump when the clock is set, so intervals
// belong to monotonico.
double SistemaPosix::agora() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SistemaPosix::monotonico() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SistemaPosix::dormir(double segundos) {
  // Zero, negative and NaN durations return at once.
  if (segundos > 0) std::this_thread::sleep_for(std::chrono::duration<double>(segundos));
}

int SistemaPosix::nucleos_logicos() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // Zero means the count is unknown, since sysconf returns -1 on failure.
  return n > 0 ? static_cast<int>(n) : 0;
}

// Threads of one core share the same pair, so 8 logical processors with two threads per core give
// 4. The result is 0 if the folder cannot be read.
int SistemaPosix::nucleos_fisicos() {
  // Distinct (package, core) pairs of the online processors.
  std::set<std::pair<std::string, std::string>> nucleos;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/devices/system/cpu", ec)) {
    std::string nome = e.path().filename().string();
    // Accepts cpu0 or cpu12 and passes over neighbours such as cpufreq and cpuidle.
    if (nome.rfind("cpu", 0) != 0 || nome.size() < 4 || nome.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    std::ifstream pacote(e.path() / "topology/physical_package_id");
    std::ifstream nucleo(e.path() / "topology/core_id");
    std::string p, c;
    if (!(pacote >> p) || !(nucleo >> c)) continue;
    nucleos.emplace(p, c);
  }
  return static_cast<int>(nucleos.size());
}

Memoria SistemaPosix::memoria() {
  Memoria m;
  std::ifstream f("/proc/meminfo");
  std::string chave;
  std::uint64_t valor = 0;
  std::string unidade;
  // Expects key, number and unit. Lines without a unit end the loop, but they come late in the
  // file, after the two wanted entries. Values are in kB, hence the factor 1024.
  while (f >> chave >> valor >> unidade) {
    if (chave == "MemTotal:") m.total = valor * 1024;
    if (chave == "MemAvailable:") m.disponivel = valor * 1024;
  }
  return m;
}

namespace {
// Not owned: whoever installs a system must keep it alive while it is in use.
std::atomic<Sistema*> instalado{nullptr};

std::mutex trava_pasta;
fs::path pasta_definida;
}  // namespace

Sistema& sistema() {
  static SistemaPosix real;
  Sistema* s = instalado.load(std::memory_order_acquire);
  return s ? *s : real;
}

// Null brings the real system back.
void usar_sistema(Sistema* s) { instalado.store(s, std::memory_order_release); }

fs::path pasta_programa() {
  std::lock_guard<std::mutex> g(trava_pasta);
  // Once set, the folder stays: a later change of the environment variable has no effect.
  if (pasta_definida.empty()) {
    std::error_code ec;
    // An empty variable counts as unset.
    if (const char* env = std::getenv("TARVELON_RAIZ"); env && *env) {
      fs::path p = fs::weakly_canonical(fs::absolute(env, ec), ec);
      pasta_definida = p.empty() ? fs::path(env) : p;
    } else {
      fs::path exe = fs::read_symlink("/proc/self/exe", ec);
      // The folder that holds the executable, or the current one if the link cannot be read.
      pasta_definida = ec ? fs::current_path() : fs::weakly_canonical(exe.parent_path(), ec);
    }
  }
  return pasta_definida;
}

void definir_pasta_programa(const fs::path& pasta) {
  std::lock_guard<std::mutex> g(trava_pasta);
  std::error_code ec;
  // Made absolute now, so a later change of the current folder does not move it.
  fs::path p = fs::weakly_canonical(fs::absolute(pasta, ec), ec);
  pasta_definida = p.empty() ? pasta : p;
}

namespace {
bool sep_win(char c) { return c == '\\' || c == '/'; }

struct PartesWindows {
  std::string unidade;  // "C:" or "\\srv\share", may be empty
  std::string raiz;     // one separator or empty
  std::string resto;
};

// Splits without touching the disk: "C:\a\b" gives "C:", "\" and "a\b", while "C:b" has an empty
// raiz. "\\srv\share\x" gives "\\srv\share", "\" and "x".
PartesWindows partes_windows(std::string_view p) {
  PartesWindows r;
  // Exactly two leading separators mark a share; with three the path is an ordinary rooted one.
  if (p.size() >= 2 && sep_win(p[0]) && sep_win(p[1]) && (p.size() < 3 || !sep_win(p[2]))) {
    // UNC: \\server\share\rest
    size_t i = p.find_first_of("\\/", 2);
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

bool absoluto_windows(std::string_view caminho) {
  PartesWindows p = partes_windows(caminho);
  if (p.unidade.size() > 2) return true;  // UNC share
  // A drive alone is not enough: "C:x" depends on that drive's current folder, and "\x" on the
  // current drive.
  return !p.unidade.empty() && !p.raiz.empty();
}

std::string juntar_windows(std::string_view base, std::string_view rel) {
  PartesWindows r = partes_windows(base);
  PartesWindows q = partes_windows(rel);
  // A rooted rel replaces the path but keeps the base's drive if it has none: "C:\a" with "\b"
  // gives "C:\b".
  if (!q.raiz.empty()) {
    if (!q.unidade.empty() || r.unidade.empty()) r.unidade = q.unidade;
    r.raiz = q.raiz;
    r.resto = q.resto;
  } else {
    if (!q.unidade.empty() && q.unidade != r.unidade) {
      // Another drive discards the base: "C:\a" with "D:b" gives "D:b". The same drive in another
      // case is joined, so "c:b" gives "c:\a\b".
      if (minusc(q.unidade) != minusc(r.unidade)) return std::string(rel);
      r.unidade = q.unidade;
    }
    if (!r.resto.empty() && !sep_win(r.resto.back())) r.resto += '\\';
    r.resto += q.resto;
  }
  // A bare share needs a separator before the rest, or "\\srv\share" and "x" would run together;
  // "C:" with "x" must stay "C:x".
  if (!r.resto.empty() && r.raiz.empty() && !r.unidade.empty() && r.unidade.back() != ':' &&
      !sep_win(r.unidade.back()))
    return r.unidade + "\\" + r.resto;
  return r.unidade + r.raiz + r.resto;
}

std::string ler_arquivo(const fs::path& caminho) {
  int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message may change errno.
    int e = errno;
    throw ErroSO("nao foi possivel ler " + caminho.string() + ": " + std::strerror(e), e);
  }
  std::string out;
  struct stat st {};
  // Opening a folder for reading succeeds, so it is caught here with a clear message.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw ErroSO("nao foi possivel ler " + caminho.string() + ": e uma pasta", EISDIR);
  }
  // Only a hint: files under /proc report size 0, and the loop reads to the end regardless.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw ErroSO("nao foi possivel ler " + caminho.string() + ": " + std::strerror(e), e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {
void escrever_tudo(int fd, std::string_view conteudo, const fs::path& caminho) {
  const char* p = conteudo.data();
  size_t resta = conteudo.size();
  while (resta > 0) {
    // write may take fewer bytes than asked, so the loop continues from where it stopped.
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

// Empties the file before writing, so a failure midway leaves it partial; gravar_atomico keeps the
// old content in that case.
void gravar_arquivo(const fs::path& caminho, std::string_view conteudo) {
  int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
  // close can be the first call to report a delayed write error.
  if (::close(fd) != 0) {
    int e = errno;
    throw ErroSO("nao foi possivel gravar " + caminho.string() + ": " + std::strerror(e), e);
  }
}

void gravar_atomico(const fs::path& caminho, std::string_view conteudo) {
  static std::atomic<unsigned long> contador{0};
  if (caminho.has_parent_path()) criar_pastas(caminho.parent_path());
  std::ostringstream nome;
  // Process id and counter keep the names of concurrent writers apart. The temporary file shares
  // the target's folder because rename cannot cross file systems.
  nome << "." << caminho.filename().string() << "." << ::getpid() << "." << contador.fetch_add(1) << ".tmp";
  fs::path tmp = caminho.parent_path() / nome.str();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    throw ErroSO("nao foi possivel gravar " + caminho.string() + ": " + std::strerror(e), e);
  }
  try {
    escrever_tudo(fd, conteudo, caminho);
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete content.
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
}

void criar_pastas(const fs::path& pasta) {
  std::error_code ec;
  fs::create_directories(pasta, ec);
  // An error does not matter if the folder exists after all, for instance because another process
  // has just created it.
  if (ec && !fs::is_directory(pasta))
    throw ErroSO("nao foi possivel criar a pasta " + pasta.string() + ": " + ec.message(), ec.value());
}

}  // namespace quorvex::plataforma
