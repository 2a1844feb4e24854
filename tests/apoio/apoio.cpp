#include "apoio/apoio.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
#include <process.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <thread>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "portas.hpp"

namespace fs = std::filesystem;

namespace apoio {

// The steady clock keeps the limit right when the wall clock is changed. The condition runs on the
// calling thread, so a slow one can overrun the limit.
bool esperar_ate(const std::function<bool()>& condicao, double limite_s) {
  auto fim = std::chrono::steady_clock::now() + std::chrono::duration<double>(limite_s);
  while (std::chrono::steady_clock::now() < fim) {
    if (condicao()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Catches a condition that came true during the last sleep. With a limit of zero the loop is
  // normally skipped and this is the one check made.
  return condicao();
}

namespace {
int meu_pid() {
#ifdef _WIN32
  return _getpid();
#else
  return ::getpid();
#endif
}
}  // namespace

// The process id separates test programs running at once, the counter separates folders within one
// program, and the random number avoids a folder left by an earlier process with the same id.
PastaTemporaria::PastaTemporaria() {
  static std::atomic<int> n{0};
  std::random_device rd;
  std::ostringstream nome;
  nome << "tarvelon_teste_" << meu_pid() << "_" << n++ << "_" << rd();
  caminho_ = fs::temp_directory_path() / nome.str();
  fs::create_directories(caminho_);
  // Resolves links in the temporary folder's own path, so that it compares equal to paths resolved
  // elsewhere. The folder must already exist, hence the order.
  caminho_ = fs::canonical(caminho_);
}

fs::path PastaTemporaria::operator/(const std::string& rel) const {
  return caminho_ / quorvex::plataforma::caminho_utf8(rel);
}

// The error code overload keeps a failed removal from throwing out of a destructor. A file still
// held open on Windows leaves the folder behind without failing the test.
PastaTemporaria::~PastaTemporaria() {
  std::error_code ec;
  fs::remove_all(caminho_, ec);
}

std::string texto_do_sistema(std::string texto) {
#ifdef _WIN32
  // Pass text with bare LF ends: a CR already present is kept, so "a\r\n" would become "a\r\r\n".
  std::string r;
  for (char c : texto) {
    if (c == '\n') r += '\r';
    r += c;
  }
  return r;
#else
  return texto;
#endif
}

fs::path dados(const std::string& nome) { return fs::path(TARVELON_DADOS_TESTE) / nome; }

fs::path amostras() {
  const char* env = std::getenv("TARVELON_AMOSTRAS");
  // An unset or empty variable falls back to the folder fixed at build time. A variable naming
  // something that is not a folder gives the empty path, with no second try at the built-in one.
  fs::path p = env && *env ? fs::path(env) : fs::path(TARVELON_AMOSTRAS);
  std::error_code ec;
  if (fs::is_directory(p, ec)) return p;
  return {};
}

fs::path substituto(const std::string& nome) {
#ifdef _WIN32
  return fs::path(TARVELON_SUBSTITUTOS) / (nome + ".exe");
#else
  return fs::path(TARVELON_SUBSTITUTOS) / nome;
#endif
}

void colocar_substituto(const std::string& nome, const fs::path& destino) {
#ifdef _WIN32
  // Windows and wine know a running program by its file, not by the name it
  // was started from: two terminals started from links to one file would
  // share one identity (wine names the process by either link, and refuses
  // to delete one link while the other runs). A copy each, as a trader's
  // terminals are; this build's stand-ins are small.
  fs::copy_file(substituto(nome), destino, fs::copy_options::overwrite_existing);
#else
  std::error_code ec;
  // The old entry goes first because a hard link cannot be created over an existing name, and
  // because copying onto a link left by an earlier call would write through it into the file it
  // shares.
  fs::remove(destino, ec);
  fs::create_hard_link(substituto(nome), destino, ec);
  if (ec) fs::copy_file(substituto(nome), destino, fs::copy_options::overwrite_existing);
#endif
}

void terminal_substituto(const fs::path& pasta, std::string_view cenario) {
  fs::create_directories(pasta / "MQL5" / "Experts");
  fs::create_directories(pasta / "MQL5" / "Profiles" / "Tester");
  colocar_substituto("terminal64", pasta / "terminal64.exe");
  colocar_substituto("metatester64", pasta / "metatester64.exe");
  // With no scenario given, a "cenario.txt" already in the folder stays as it is.
  if (!cenario.empty()) escrever(pasta / "cenario.txt", cenario);
}

int portas_livres(int n) {
  if (const std::optional<int> base = substitutos::reservar_portas(n)) return *base;
  ADD_FAILURE() << "nenhuma faixa de " << n << " porta(s) livre(s) fora das portas de saida";
  return 0;
}

// The base is not part of the reserved run, which starts at base + 1.
int porta_livre() { return portas_livres(1) + 1; }

fs::path programa() { return fs::path(TARVELON_PROGRAMA); }

std::string hex(std::string_view b) {
  static const char H[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    // Without the unsigned cast, a byte such as 0xFF could be negative and index before the table.
    // The byte 0x0D gives H[0] and H[13], so "0D".
    if (i) s += ' ';
    auto c = static_cast<unsigned char>(b[i]);
    s += H[c >> 4];
    s += H[c & 0xF];
  }
  return s;
}

std::string erro_valor(const std::function<void()>& f) {
  try {
    f();
  } catch (const quorvex::ErroValor& e) {
    return e.what();
  }
  return "";
}

void definir_horas(const fs::path& p, std::int64_t segundos, long nanos) {
#ifdef _WIN32
  // Backup semantics let a folder be opened as well as a file, and the reparse point flag opens a
  // link itself instead of its target.
  HANDLE h = ::CreateFileW(p.wstring().c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "nao foi possivel abrir " << p << ": erro " << ::GetLastError();
    return;
  }
  ULARGE_INTEGER u;
  // FILETIME counts steps of 100 ns from 1601, and 11644473600 is the number of seconds from there
  // to 1970. Nanoseconds below a full step are dropped: 250 adds 2 steps.
  u.QuadPart = static_cast<ULONGLONG>((segundos + 11644473600LL) * 10000000LL + nanos / 100);
  FILETIME ft{u.LowPart, u.HighPart};
  // The null argument leaves the creation time alone; access and modification times get the same
  // value.
  if (!::SetFileTime(h, nullptr, &ft, &ft)) ADD_FAILURE() << "SetFileTime falhou em " << p;
  ::CloseHandle(h);
#else
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(segundos);
  ts[0].tv_nsec = ts[1].tv_nsec = nanos;
  if (::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) ADD_FAILURE() << "utimensat falhou em " << p;
#endif
}

bool links_disponiveis() {
  // Tried once per test program and remembered. The target is never created, since a link may
  // point at a missing name.
  static const bool sim = [] {
    std::error_code ec;
    PastaTemporaria t;
    fs::create_symlink(t / "alvo", t / "link", ec);
    return !ec;
  }();
  return sim;
}

ArquivoIlegivel::ArquivoIlegivel(const fs::path& p) : p_(p) {
#ifdef _WIN32
  // A share mode of 0 is what makes other opens fail for as long as the handle lives.
  HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) ADD_FAILURE() << p << ": nao deu para prender o arquivo (erro " << ::GetLastError() << ")";
  else alca_ = h;
#else
  std::error_code ec;
  // On POSIX the file that was at `p` is deleted for good: the destructor removes the loop but
  // does not bring the old content back.
  fs::remove(p, ec);
  fs::create_symlink(p, p, ec);
  if (ec) ADD_FAILURE() << p << ": nao deu para criar o laco de links: " << ec.message();
#endif
}

ArquivoIlegivel::~ArquivoIlegivel() {
#ifdef _WIN32
  if (alca_) ::CloseHandle(static_cast<HANDLE>(alca_));
#else
  std::error_code ec;
  fs::remove(p_, ec);
#endif
}

// An empty `trecho` counts as 0; without that test the search would never advance. The search
// resumes after the whole match, so "aa" occurs twice in "aaaa".
int vezes(std::string_view texto, std::string_view trecho) {
  int n = 0;
  for (size_t p = texto.find(trecho); !trecho.empty() && p != std::string_view::npos; p = texto.find(trecho, p + trecho.size()))
    ++n;
  return n;
}

std::string ler(const fs::path& p) {
#ifdef _WIN32
  // Read as the program reads its own files: std::ifstream does not share
  // deleting, so on Windows it fails for an instant each time a writer renames
  // a new version over the file, and it holds up that writer's replace.
  try {
    return quorvex::plataforma::ler_arquivo(p);
  } catch (const quorvex::ErroSO&) {
    return "";
  }
#else
  // A file that cannot be opened gives an empty stream and so "", the same answer as an empty
  // file.
  std::ifstream f(p, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
#endif
}

void escrever(const fs::path& p, std::string_view conteudo) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(conteudo.data(), static_cast<std::streamsize>(conteudo.size()));
}

std::map<std::string, std::string> retrato(const fs::path& pasta) {
  std::map<std::string, std::string> r;
  std::error_code ec;
  // The walk stops at the first error, so a missing folder gives an empty map. Empty subfolders
  // leave no entry, and a change that only adds or removes one does not show.
  for (fs::recursive_directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec))
    if (it->is_regular_file(ec)) r[quorvex::plataforma::texto_utf8(fs::relative(it->path(), pasta))] = ler(it->path());
  return r;
}

#ifdef _WIN32
namespace {
// Every program a test starts goes into one job that ends them all when the
// test program ends, however it ends.
HANDLE trabalho() {
  // The handle is deliberately kept open until the process ends. The system then closes it, and
  // closing the last handle of the job is what kills the programs in it.
  static HANDLE job = [] {
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (j) ::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info);
    return j;
  }();
  return job;
}

std::wstring largo(const std::string& s) { return quorvex::plataforma::caminho_utf8(s).wstring(); }

// The name of an environment entry, for comparison (Windows ignores case).
std::wstring nome_env(const std::wstring& e) {
  // The search for "=" starts at position 1 because Windows keeps hidden entries whose name begins
  // with "=": "=C:=C:\x" has the name "=C:".
  std::wstring n = e.substr(0, e.find(L'=', 1));
  for (auto& c : n) c = static_cast<wchar_t>(::towupper(c));
  return n;
}
}  // namespace

Processo::Processo(const std::vector<std::string>& args, const Ambiente& ambiente, const fs::path& pasta,
                   const fs::path& entrada, Saidas) {
  static std::atomic<int> n{0};
  pasta_saidas_ = fs::temp_directory_path() /
                  ("tarvelon_proc_" + std::to_string(meu_pid()) + "_" + std::to_string(n++));
  fs::create_directories(pasta_saidas_);
  std::vector<std::wstring> env;
  if (wchar_t* bloco = ::GetEnvironmentStringsW()) {
    for (wchar_t* e = bloco; *e; e += std::wcslen(e) + 1) {
      std::wstring v = e;
      bool trocado = false;
      // Inherited entries that `ambiente` redefines are dropped here, so the block built below
      // does not hold the same name twice.
      for (const auto& [k, _] : ambiente) trocado |= nome_env(v) == nome_env(largo(k) + L"=");
      if (!trocado) env.push_back(v);
    }
    ::FreeEnvironmentStringsW(bloco);
  }
  for (const auto& [k, v] : ambiente) env.push_back(largo(k) + L"=" + largo(v));
  // Windows expects the environment block sorted by name without regard to case.
  std::sort(env.begin(), env.end(), [](const std::wstring& a, const std::wstring& b) { return nome_env(a) < nome_env(b); });
  std::wstring bloco;
  for (const auto& e : env) bloco += e + L'\0';
  // Each entry ends with its own NUL, and this extra one ends the block.
  bloco += L'\0';
  std::wstring linha;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) linha += L' ';
    // CreateProcessW takes one command line rather than a list, so each argument is quoted for the
    // child to split them back the same way.
    linha += quorvex::plataforma::citar_argumento(largo(args[i]));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // Sharing lets the test read the output files while the child is still writing them.
  const DWORD partilha = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE fo = ::CreateFileW((pasta_saidas_ / "saida").wstring().c_str(), GENERIC_WRITE, partilha, &sa, CREATE_ALWAYS,
                            0, nullptr);
  HANDLE fe = ::CreateFileW((pasta_saidas_ / "erro").wstring().c_str(), GENERIC_WRITE, partilha, &sa, CREATE_ALWAYS,
                            0, nullptr);
  HANDLE fi = ::CreateFileW(entrada.empty() ? L"NUL" : fs::absolute(entrada).wstring().c_str(), GENERIC_READ, partilha,
                            &sa, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = fi;
  si.StartupInfo.hStdOutput = fo;
  si.StartupInfo.hStdError = fe;
  // The child inherits its three standard handles and nothing else: an
  // inherited socket of this test program (a server it runs) would stay
  // open in the child after the test closed it, and a pending accept on it
  // would never end.
  std::vector<HANDLE> herdadas;
  for (HANDLE h : {fi, fo, fe})
    if (h != INVALID_HANDLE_VALUE) herdadas.push_back(h);
  std::vector<unsigned char> atributos;
  // This first call is expected to fail: it only stores the needed size in `tam`.
  SIZE_T tam = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &tam);
  atributos.resize(tam);
  auto* lista = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(atributos.data());
  DWORD extra = 0;
  // The list keeps a pointer to `herdadas`, which must therefore stay alive and unchanged until
  // the process is created. If the list cannot be set up, the child starts with ordinary
  // inheritance.
  if (!herdadas.empty() && ::InitializeProcThreadAttributeList(lista, 1, 0, &tam) &&
      ::UpdateProcThreadAttribute(lista, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, herdadas.data(),
                                  herdadas.size() * sizeof(HANDLE), nullptr, nullptr)) {
    si.lpAttributeList = lista;
    extra = EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  std::wstring dir = pasta.empty() ? std::wstring() : fs::absolute(pasta).wstring();
  std::wstring programa = fs::absolute(quorvex::plataforma::caminho_utf8(args.empty() ? std::string() : args[0])).wstring();
  // The child starts suspended so that it enters the job before running any code; otherwise a
  // program it started at once could remain outside the job. The command line is passed as a
  // writable buffer because CreateProcessW may modify it.
  BOOL ok = ::CreateProcessW(programa.c_str(), linha.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW | extra, bloco.data(),
                             dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  if (si.lpAttributeList) ::DeleteProcThreadAttributeList(si.lpAttributeList);
  DWORD erro = ok ? 0 : ::GetLastError();
  // The child has its own inherited copies, so the test's handles are closed whether or not the
  // start worked.
  for (HANDLE h : {fo, fe, fi})
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  if (!ok) {
    ADD_FAILURE() << "CreateProcessW falhou: erro " << erro;
    return;
  }
  if (HANDLE j = trabalho()) ::AssignProcessToJobObject(j, pi.hProcess);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  alca_ = pi.hProcess;
  pid_ = static_cast<int>(pi.dwProcessId);
}

Processo::~Processo() {
  // The child must end first: Windows does not normally let files be removed while a running
  // process holds them open.
  matar();
  if (alca_) ::CloseHandle(static_cast<HANDLE>(alca_));
  std::error_code ec;
  fs::remove_all(pasta_saidas_, ec);
}

std::optional<int> Processo::esperar(double segundos) {
  if (status_ || !alca_) return status_;
  // The clamp keeps the product within a DWORD and below INFINITE: 4.0e6 s becomes 4,000,000,000
  // ms, under 4,294,967,295. A negative wait becomes 0, a single look.
  const DWORD ms = static_cast<DWORD>(std::clamp(segundos, 0.0, 4.0e6) * 1000.0);
  if (::WaitForSingleObject(static_cast<HANDLE>(alca_), ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD codigo = 0;
  ::GetExitCodeProcess(static_cast<HANDLE>(alca_), &codigo);
  status_ = static_cast<int>(codigo);
  return status_;
}

void Processo::matar() {
  if (status_ || !alca_) return;
  // As SIGKILL would report it.
  ::TerminateProcess(static_cast<HANDLE>(alca_), 128 + 9);
  // TerminateProcess returns before the process is really gone. This wait sees the end and stores
  // the status, 137.
  esperar(60);
}

#else
namespace {
// An exit with 3 gives 3, and a death by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it.
int status_de(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}
}  // namespace

Processo::Processo(const std::vector<std::string>& args, const Ambiente& ambiente, const fs::path& pasta,
                   const fs::path& entrada, Saidas saidas) {
  static std::atomic<int> n{0};
  pasta_saidas_ = fs::temp_directory_path() /
                  ("tarvelon_proc_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
  fs::create_directories(pasta_saidas_);
  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are made.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    bool trocado = false;
    // The "=" is part of the compared prefix, so that setting "PATH" does not also drop
    // "PATHEXT=...".
    for (const auto& [k, _] : ambiente) trocado |= v.rfind(k + "=", 0) == 0;
    if (!trocado) env.push_back(v);
  }
  for (const auto& [k, v] : ambiente) env.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // These pointers refer into the strings of `env`, so nothing may be added to it from here on.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string out = (pasta_saidas_ / "saida").string(), err = (pasta_saidas_ / "erro").string();
  std::string dir = pasta.string();
  std::string in = entrada.empty() ? std::string("/dev/null") : fs::absolute(entrada).string();
  int cano[2] = {-1, -1};
  // Close-on-exec matters for the read end: if the started program kept a copy of it, closing the
  // test's end would not break the pipe. The dup2 copies on 1 and 2 do not carry the flag and
  // survive execve.
  if (saidas == Saidas::CANO && ::pipe2(cano, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe falhou: " << std::strerror(errno);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    int fo = cano[1] >= 0 ? cano[1] : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fe = cano[1] >= 0 ? cano[1] : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fi = ::open(in.c_str(), O_RDONLY);
    // _exit skips the exit handlers and stdio buffers copied from the test program. Failures after
    // the fork therefore reach the test only as a status: 126 for setup, 127 when execve fails.
    if (fo < 0 || fe < 0 || fi < 0) ::_exit(126);
    ::dup2(fi, 0);
    ::dup2(fo, 1);
    ::dup2(fe, 2);
    // As a shell starts a program, whatever this test program ignores.
    if (cano[1] >= 0) ::signal(SIGPIPE, SIG_DFL);
    // The folder changes before execve, so a relative args[0] is looked up from `pasta`. The
    // output and input files were opened earlier and are not affected.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) ADD_FAILURE() << "fork falhou: " << std::strerror(errno);
  // Leaves the write end to the child alone. Without a pipe both descriptors are -1, and `cano_`
  // stays -1.
  if (cano[1] >= 0) ::close(cano[1]);
  cano_ = cano[0];
}

Processo::~Processo() {
  matar();
  fechar_cano();
  std::error_code ec;
  fs::remove_all(pasta_saidas_, ec);
}

// Setting -1 makes a second call harmless, which the destructor relies on when a test has already
// closed the pipe.
void Processo::fechar_cano() {
  if (cano_ >= 0) ::close(cano_);
  cano_ = -1;
}

// waitpid collects a child only once, so the status is stored and later calls answer from it. With
// 0 seconds the loop looks once and returns without sleeping.
std::optional<int> Processo::esperar(double segundos) {
  if (status_ || pid_ <= 0) return status_;
  auto fim = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = status_de(st);
      return status_;
    }
    // An error means there is no child here left to collect, so the answer is none without waiting
    // out the limit.
    if (r < 0) return status_;
    if (std::chrono::steady_clock::now() >= fim) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Processo::matar() {
  // Both guards protect other processes: kill with -1 would signal everything the user may signal,
  // and the id of a collected child may already belong to another program.
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  // Blocks until the child is gone, so no zombie remains and its output files are complete.
  if (::waitpid(pid_, &st, 0) == pid_) status_ = status_de(st);
}

#endif

namespace {
// What a program wrote to its console, as text: on Windows the C runtime's
// text mode writes each line end as CR LF.
std::string como_texto(std::string s) {
#ifdef _WIN32
  std::string r;
  r.reserve(s.size());
  // Only a CR directly before an LF is dropped. A lone CR stays, and "\r\r\n" becomes "\r\n".
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) r.push_back(s[i]);
  return r;
#else
  return s;
#endif
}
}  // namespace

std::string Processo::saida() const { return como_texto(ler(pasta_saidas_ / "saida")); }
std::string Processo::erro() const { return como_texto(ler(pasta_saidas_ / "erro")); }

std::string separadores_da_plataforma(std::string_view caminho) {
  std::string r(caminho);
#ifdef _WIN32
  for (char& c : r)
    if (c == '/') c = '\\';
#endif
  return r;
}

std::string texto_da_plataforma(std::string_view texto) {
#ifdef _WIN32
  std::string r;
  for (char c : texto) {
    if (c == '\n') r += '\r';
    r += c;
  }
  return r;
#else
  return std::string(texto);
#endif
}

std::string ler_texto_da_plataforma(const fs::path& p) {
  std::string s = ler(p);
#ifdef _WIN32
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) {
      ADD_FAILURE() << p << ": fim de linha sem CR na posicao " << i;
      // One lone LF is enough to fail the test; stopping here avoids a failure for each line of
      // the file.
      break;
    }
  return como_texto(std::move(s));
#else
  return s;
#endif
}

bool existe_com_grafia(const fs::path& p) {
  std::error_code ec;
  // Looks at the entry itself, so a link whose target is missing still counts as existing.
  if (!fs::exists(fs::symlink_status(p, ec))) return false;
  const std::string nome = quorvex::plataforma::texto_utf8(p.filename());
  // A bare file name has no parent, so the current folder is listed. Only the last part of the
  // path is compared by spelling, not the folders above it.
  const fs::path pasta = p.has_parent_path() ? p.parent_path() : fs::path(".");
  for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec))
    if (quorvex::plataforma::texto_utf8(it->path().filename()) == nome) return true;
  return false;
}

TelaPrograma::TelaPrograma(const Ambiente& ambiente, const std::vector<std::string>& extras, const fs::path& pasta) {
  for (int tentativa = 0; tentativa < 5; ++tentativa) {
    porta_ = porta_livre();
    std::vector<std::string> args = {programa().string(), "tela", "--porta", std::to_string(porta_), "--nao-abrir"};
    args.insert(args.end(), extras.begin(), extras.end());
    processo_ = std::make_unique<Processo>(args, ambiente, pasta);
    bool acabou = false;
    // The wait ends on either outcome, because both lambdas' assignments also serve as the
    // returned value: the ready text appeared, or the process ended. `esperar(0)` only looks and
    // does not block.
    esperar_ate([&] {
      if (processo_->saida().find("Deixe esta janela") != std::string::npos) return pronta_ = true;
      return acabou = processo_->esperar(0).has_value();
    });
    if (pronta_) return;
    // Taken between the look and the bind: another port.
    if (acabou && processo_->saida().find(" em uso)") != std::string::npos) continue;
    break;
  }
  ADD_FAILURE() << "a tela nao abriu na porta " << porta_ << ": " << processo_->saida() << processo_->erro();
}

std::string TelaPrograma::url(const std::string& alvo) const {
  return "http://127.0.0.1:" + std::to_string(porta_) + alvo;
}

namespace {
// Waits for the program up to the limit (killing it past that) and keeps what it wrote.
Resultado ate_o_fim(Processo& p, double limite_s) {
  Resultado r;
  auto st = p.esperar(limite_s);
  if (!st) p.matar();
  // `st` is still empty after a kill, so a run that passed the limit gives -1 and not the 137 that
  // matar stored. The outputs are read after the end, when nothing more can be added.
  r.status = st.value_or(-1);
  r.saida = p.saida();
  r.erro = p.erro();
  return r;
}
}  // namespace

Resultado executar(const std::vector<std::string>& args, const Ambiente& ambiente, const fs::path& pasta,
                   double limite_s) {
  Processo p(args, ambiente, pasta);
  return ate_o_fim(p, limite_s);
}

Resultado executar_com_entrada(const std::vector<std::string>& args, std::string_view entrada,
                               const Ambiente& ambiente, double limite_s) {
  // Declared before the process so that it is destroyed after it: the input file outlives the
  // child reading it.
  PastaTemporaria pasta;
  const fs::path arquivo = pasta / "entrada";
  escrever(arquivo, entrada);
  Processo p(args, ambiente, {}, arquivo);
  return ate_o_fim(p, limite_s);
}

}  // namespace apoio

#ifdef _WIN32
// With `sobrescrever` at 0, a variable that already exists keeps its value and the call still
// answers 0.
int setenv(const char* nome, const char* valor, int sobrescrever) {
  if (!sobrescrever && std::getenv(nome)) return 0;
  ::_putenv_s(nome, valor);
  ::SetEnvironmentVariableW(quorvex::plataforma::caminho_utf8(nome).wstring().c_str(),
                            quorvex::plataforma::caminho_utf8(valor).wstring().c_str());
  return 0;
}

// An empty value makes _putenv_s remove the variable from the C runtime's copy, and a null value
// does the same in the system's.
int unsetenv(const char* nome) {
  ::_putenv_s(nome, "");
  ::SetEnvironmentVariableW(quorvex::plataforma::caminho_utf8(nome).wstring().c_str(), nullptr);
  return 0;
}

// A SIGTERM (15) ends the target with status 143 and gives it no chance to handle the signal. A
// process that cannot be opened, such as one that does not exist, gives -1.
int kill(int pid, int sinal) {
  if (sinal != SIGKILL && sinal != SIGTERM) return -1;
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) return -1;
  const BOOL ok = ::TerminateProcess(h, static_cast<UINT>(128 + sinal));
  ::CloseHandle(h);
  return ok ? 0 : -1;
}

bool apoio::sob_wine() { return quorvex::plataforma::sob_wine(); }
#endif
