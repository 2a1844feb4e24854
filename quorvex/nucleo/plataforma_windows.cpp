// The Windows side of the platform: `SistemaWindows` and the file, clock,
// console and lock helpers on the Win32 API. What both sides share lives in
// plataforma.cpp. Every text crosses into the API as UTF-16 and comes back as
// UTF-8; every path goes through its wide form, never a narrow one.
#ifdef _WIN32

#include "quorvex/nucleo/plataforma.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winternl.h>
#include <psapi.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <streambuf>
#include <thread>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex::plataforma {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Text, errors and handles.

std::wstring largo(std::string_view s) {
  // Zero length is answered here because MultiByteToWideChar treats a length of 0 as an error, not
  // as empty text.
  if (s.empty()) return {};
  // The first call has no output buffer and returns just the number of UTF-16 units needed. The
  // length is passed explicitly, so no terminator is counted: the two UTF-8 bytes of "é" ask for 1
  // unit, a four-byte emoji for 2.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The reverse of largo, with the same measure-then-fill pair of calls. The last two arguments must
// stay null: with CP_UTF8 the API rejects a default character.
std::string estreito(std::wstring_view w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// The errno value that callers test for (EEXIST, ENOENT, ...) of a Win32
// error, so an ErroSO means the same on both sides.
int errno_de(DWORD e) {
  // Several Win32 codes fold into one errno, so a caller that needs the exact reason must read the
  // number that mensagem_win puts in the text.
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_MOD_NOT_FOUND:
      return ENOENT;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_HANDLE:
      return EINVAL;
    case ERROR_BAD_EXE_FORMAT:
      return ENOEXEC;
    default:
      // An unlisted error becomes EIO, so a real failure never carries 0; only code 0 itself maps
      // to 0.
      return e == 0 ? 0 : EIO;
  }
}

// The system's own words for a Win32 error, with its number.
std::string mensagem_win(DWORD e) {
  // With ALLOCATE_BUFFER the API allocates the text itself and stores its address in `buf`, hence
  // the cast of `&buf`. IGNORE_INSERTS is needed because system messages may hold placeholders
  // such as %1 and no arguments are passed for them.
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, e, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string m = n && buf ? estreito(std::wstring_view(buf, n)) : std::string();
  // The text was already copied into `m`; the buffer came from the system's local heap and must go
  // back through LocalFree.
  if (buf) ::LocalFree(buf);
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ' || m.back() == '.')) m.pop_back();
  if (m.empty()) m = "erro do sistema";
  // System messages end in a full stop and a line break, which the loop above strips so that the
  // number can follow. On an English system code 5 reads "Access is denied (erro 5)".
  return m + " (erro " + std::to_string(e) + ")";
}

// The code is a parameter, not read in here, so a caller can save it before a cleanup call
// overwrites the thread's last error, as `mover` does around DeleteFileW.
ErroSO erro_win(const std::string& contexto, DWORD e) { return ErroSO(contexto + ": " + mensagem_win(e), errno_de(e)); }

std::wstring w(const fs::path& p) { return p.wstring(); }

// One handle, closed on the way out.
struct Alca {
  // Null is the one value that means no handle; the destructor and the bool test both rely on it.
  // Code that closes `h` by hand must set it to null afterwards, as gravar_atomico does.
  HANDLE h = nullptr;
  Alca() = default;
  // CreateFileW reports failure as INVALID_HANDLE_VALUE and OpenProcess as null. Both become null
  // here, so one test serves for either. No API is called, so GetLastError still holds the
  // failure's code after construction.
  explicit Alca(HANDLE x) : h(x == INVALID_HANDLE_VALUE ? nullptr : x) {}
  ~Alca() {
    if (h) ::CloseHandle(h);
  }
  // A copy would close the same handle twice, and by then the number might belong to another
  // object.
  Alca(const Alca&) = delete;
  Alca& operator=(const Alca&) = delete;
  explicit operator bool() const { return h != nullptr; }
};

// Lets others read, write, rename or delete the file while our handle is open.
constexpr DWORD PARTILHA_TODA = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Gives Unix seconds. The two 32-bit halves are joined, 1e7 units make a second, and 11644473600
// is the number of seconds from 1601 to 1970, so a raw value of 116444736000000000 comes out as
// 0.0.
double de_filetime(const FILETIME& ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  // 100 ns units since 1601-01-01.
  return static_cast<double>(u.QuadPart) / 1e7 - 11644473600.0;
}

// Same units as de_filetime but for a length of time, so no epoch is subtracted: 25000000 gives
// 2.5 seconds. Using de_filetime on processor times would give large negative numbers.
double duracao_filetime(const FILETIME& ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  return static_cast<double>(u.QuadPart) / 1e7;
}

// The console speaks UTF-8, as the program's own text is UTF-8.
const bool console_utf8 = [] {
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
  // The value is of no interest: it gives the lambda something to initialise the constant with, so
  // that the two calls above run during the program's static initialisation.
  return true;
}();

// ---------------------------------------------------------------------------
// Processes.

// Opens a process for `acesso`, raising the kinds the interface promises.
// A process that ended lives on as an object while anyone (its starter)
// holds a handle to it: with `fim_conta` that one raises ProcessoTerminou,
// as a reaped pid does on POSIX.
HANDLE abrir_processo(int pid, DWORD acesso, bool fim_conta = true) {
  // SYNCHRONIZE is added to the caller's rights because the wait below needs it. The caller owns
  // the handle returned and has to close it, usually by putting it in an Alca.
  HANDLE h = ::OpenProcess(acesso | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // A process handle becomes signalled when the process ends, so a wait of zero milliseconds tells
  // an ended process from a running one without blocking.
  if (h && fim_conta && ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0) {
    ::CloseHandle(h);
    throw ProcessoTerminou("processo " + std::to_string(pid) + ": terminou", ESRCH);
  }
  // Some processes grant `acesso` but not SYNCHRONIZE, so the open is tried again without it. A
  // handle obtained this way skips the check for an ended process.
  if (!h && ::GetLastError() == ERROR_ACCESS_DENIED) h = ::OpenProcess(acesso, FALSE, static_cast<DWORD>(pid));
  if (h) return h;
  // Holds the code of the last OpenProcess tried, and is read before the strings below are built,
  // since other calls may change it.
  DWORD e = ::GetLastError();
  const std::string m = "processo " + std::to_string(pid);
  if (e == ERROR_ACCESS_DENIED) throw AcessoNegado(m + ": acesso negado", EACCES);
  // OpenProcess gives ERROR_INVALID_PARAMETER for a pid that no process has, so it is reported as
  // a process that is gone and not as a bad argument.
  if (e == ERROR_INVALID_PARAMETER) throw ProcessoTerminou(m + ": nao existe", ESRCH);
  throw ErroProcesso(m + ": " + mensagem_win(e), errno_de(e));
}

// Reads the last error itself, so it must come right after the API call that failed. Being
// noreturn, it can close a function that returns a value, as in the default case of `prioridade`.
[[noreturn]] void falha_processo(int pid, const char* o_que) {
  DWORD e = ::GetLastError();
  const std::string m = "processo " + std::to_string(pid) + ": " + o_que;
  // ERROR_PARTIAL_COPY is what ReadProcessMemory reports when part of the other process's memory
  // cannot be read; callers get it as a denied access.
  if (e == ERROR_ACCESS_DENIED || e == ERROR_PARTIAL_COPY) throw AcessoNegado(m + ": acesso negado", EACCES);
  throw ErroProcesso(m + ": " + mensagem_win(e), errno_de(e));
}

// Creation time in Unix seconds. `filhos` compares two of these to notice a reused pid; none means
// the system refused the times, which is not treated as an error.
std::optional<double> criado_em(HANDLE h) {
  FILETIME c, x, k, u;
  if (!::GetProcessTimes(h, &c, &x, &k, &u)) return std::nullopt;
  return de_filetime(c);
}

// Returns an empty string instead of raising, since many system processes cannot be opened and a
// listing must still go on past them.
std::string executavel_de(DWORD pid) {
  Alca h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) return {};
  // Room for the longest path Windows allows. `n` goes in as the capacity and comes back as the
  // length without the terminator, which the resize below uses.
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(h.h, 0, buf.data(), &n)) return {};
  buf.resize(n);
  return estreito(buf);
}

// The command line text of a process: the system's own query where it
// answers (Windows 8.1 and later), else read from the process's parameter
// block.
using NtQIP = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// The function is looked up in ntdll.dll at run time, once, and may be null. Both command line
// readers test for that and return none.
NtQIP consulta_nt() {
  static NtQIP f = reinterpret_cast<NtQIP>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  return f;
}

std::optional<std::wstring> linha_pela_consulta(HANDLE h) {
  NtQIP f = consulta_nt();
  if (!f) return std::nullopt;
  constexpr ULONG PROCESS_COMMAND_LINE_INFORMATION = 60;
  std::vector<unsigned char> buf(4096);
  // Each round that fails for lack of room grows the buffer to the size the system asked for; four
  // rounds bound the loop if the answer keeps changing.
  for (int tentativa = 0; tentativa < 4; ++tentativa) {
    ULONG preciso = 0;
    LONG st = f(h, PROCESS_COMMAND_LINE_INFORMATION, buf.data(), static_cast<ULONG>(buf.size()), &preciso);
    // An NTSTATUS is a failure when negative, so zero and the positive values count as success.
    if (st >= 0) {
      auto* u = reinterpret_cast<UNICODE_STRING*>(buf.data());
      // `Length` counts bytes and leaves out any terminator, so 10 bytes are 5 units. The string
      // object copies the text, because the structure lives in `buf` and goes away with it.
      return std::wstring(u->Buffer, u->Length / sizeof(wchar_t));
    }
    // A failure that asks for no more room is not about the size, for instance a system without
    // this query; the caller then turns to linha_pelo_peb.
    if (preciso <= buf.size()) return std::nullopt;
    buf.resize(preciso);
  }
  return std::nullopt;
}

// Follows three steps in the other process's memory: the basic information gives the address of
// its PEB, the PEB that of the parameter block, and that block the address of the text. Those
// addresses mean nothing in this process, so each is read with ReadProcessMemory and never
// dereferenced. The handle needs PROCESS_VM_READ.
std::optional<std::wstring> linha_pelo_peb(HANDLE h) {
  NtQIP f = consulta_nt();
  if (!f) return std::nullopt;
  PROCESS_BASIC_INFORMATION pbi{};
  ULONG n = 0;
  if (f(h, 0 /* ProcessBasicInformation */, &pbi, sizeof pbi, &n) < 0 || !pbi.PebBaseAddress) return std::nullopt;
  PEB peb{};
  SIZE_T lidos = 0;
  if (!::ReadProcessMemory(h, pbi.PebBaseAddress, &peb, sizeof peb, &lidos)) return std::nullopt;
  RTL_USER_PROCESS_PARAMETERS par{};
  if (!peb.ProcessParameters ||
      !::ReadProcessMemory(h, peb.ProcessParameters, &par, sizeof par, &lidos))
    return std::nullopt;
  // `Length` is in bytes, so it is halved for the string and passed unhalved to ReadProcessMemory.
  // An empty command line skips the read and is returned as empty text, not as none.
  std::wstring linha(par.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!linha.empty() &&
      !::ReadProcessMemory(h, par.CommandLine.Buffer, linha.data(), par.CommandLine.Length, &lidos))
    return std::nullopt;
  return linha;
}

// The processor times of `pid` as the system's process list gives them;
// none when the list has no such process or cannot be read.
std::optional<TemposCPU> tempos_da_lista(DWORD pid) {
  using NtQSI = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
  // Looked up once and kept. Where the function is not exported the answer is none.
  static const NtQSI consulta = reinterpret_cast<NtQSI>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!consulta) return std::nullopt;
  constexpr ULONG SYSTEM_PROCESS_INFORMATION_CLASSE = 5;
  constexpr LONG TAMANHO_ERRADO = static_cast<LONG>(0xC0000004);  // STATUS_INFO_LENGTH_MISMATCH
  // The list grows between two calls when processes start: room to spare.
  std::vector<unsigned char> buf(256 * 1024);
  // Starts as the "wrong size" status so that the loop runs at least once; the loop goes on for as
  // long as that is the answer, up to five times.
  LONG st = TAMANHO_ERRADO;
  for (int tentativa = 0; tentativa < 5 && st == TAMANHO_ERRADO; ++tentativa) {
    ULONG preciso = 0;
    st = consulta(SYSTEM_PROCESS_INFORMATION_CLASSE, buf.data(), static_cast<ULONG>(buf.size()), &preciso);
    // Doubles the larger of what was asked for and what there is: with a 256 KiB buffer and 300
    // KiB needed the next try has 600 KiB.
    if (st == TAMANHO_ERRADO) buf.resize(std::max<std::size_t>(preciso, buf.size()) * 2);
  }
  if (st < 0) return std::nullopt;
  // Entries vary in length and are chained by byte offsets, so `pos` moves by NextEntryOffset and
  // not by the structure's size. The bound keeps a whole entry inside the buffer before it is
  // read.
  for (std::size_t pos = 0; pos + sizeof(SYSTEM_PROCESS_INFORMATION) <= buf.size();) {
    const auto* e = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buf.data() + pos);
    // The list stores the pid in a field of handle type, so it is compared as a number. The times
    // are in 100 ns units, and user time goes first, as TemposCPU is filled in tempos_cpu.
    if (reinterpret_cast<ULONG_PTR>(e->UniqueProcessId) == pid)
      return TemposCPU{static_cast<double>(e->UserTime.QuadPart) / 1e7,
                       static_cast<double>(e->KernelTime.QuadPart) / 1e7};
    // The last entry has offset 0; without this stop the loop would read the same entry for ever.
    if (e->NextEntryOffset == 0) break;
    pos += e->NextEntryOffset;
  }
  return std::nullopt;
}

struct Retrato {
  std::vector<PROCESSENTRY32W> itens;
};

Retrato retratar() {
  Retrato r;
  Alca s(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!s) throw erro_win("nao foi possivel listar os processos", ::GetLastError());
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the structure states its own size first. The same `e` is filled
  // again for each process, and the list keeps copies.
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(s.h, &e); ok; ok = ::Process32NextW(s.h, &e)) r.itens.push_back(e);
  return r;
}

// Every child this program starts goes into one job that ends them all when
// this program ends, however it ends.
HANDLE trabalho_dos_filhos() {
  // Made once, on first use, and its handle is never closed by the code: Windows closes it when
  // this process ends, and that closing is what ends the children. Closing it earlier would end
  // them at once.
  static HANDLE job = [] {
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    // A failure is remembered as null for the rest of the run. `abrir` then starts its children
    // without a job instead of failing.
    if (!j) return static_cast<HANDLE>(nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    // KILL_ON_JOB_CLOSE gives the job its effect; BREAKAWAY_OK lets a process inside it start one
    // outside with CREATE_BREAKAWAY_FROM_JOB, the flag `abrir` sets for detached children.
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info)) {
      ::CloseHandle(j);
      return static_cast<HANDLE>(nullptr);
    }
    return j;
  }();
  return job;
}

// A child started by CreateProcessW; its handle keeps its exit code
// readable, and Windows leaves no zombie behind.
class ProcessoWindows : public Processo {
 public:
  // Takes over the handle, which the caller must not close afterwards. While it is open the pid
  // cannot be given to another process, so pid() goes on naming this child.
  ProcessoWindows(HANDLE h, DWORD pid) : h_(h), pid_(pid) {}
  // Only lets go of the handle; the child itself is neither waited for nor ended.
  ~ProcessoWindows() override { ::CloseHandle(h_); }
  int pid() const override { return static_cast<int>(pid_); }
  bool terminou() override { return ::WaitForSingleObject(h_, 0) == WAIT_OBJECT_0; }
  std::optional<int> esperar(double segundos) override {
    DWORD ms = INFINITE;
    // A negative time waits without limit. Otherwise 2.5 becomes 2500 ms, and the cap of 4.0e9
    // keeps a long wait inside a DWORD and below INFINITE, which is 4294967295. Zero just asks for
    // the present state.
    if (segundos >= 0) ms = static_cast<DWORD>(std::min(segundos * 1000.0, 4.0e9));
    if (::WaitForSingleObject(h_, ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD codigo = 0;
    if (!::GetExitCodeProcess(h_, &codigo)) return std::nullopt;
    // Exit codes are unsigned in Windows, so one with the top bit set comes out negative: an
    // access violation, 0xC0000005, is -1073741819.
    return static_cast<int>(codigo);
  }

 private:
  HANDLE h_;
  DWORD pid_;
};

}  // namespace

/// Quotes one argument so that the C runtime's splitting (and
/// CommandLineToArgvW) gives it back unchanged: backslashes are doubled only
/// before a quote or the closing quote.
std::wstring citar_argumento(const std::wstring& a) {
  // Text without blanks or quotes goes out as it is, its backslashes untouched. An empty argument
  // does need quotes, or it would vanish from the command line.
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring r = L"\"";
  // Each round takes a whole run of backslashes and then what follows it, since that next
  // character decides how the run is written.
  for (size_t i = 0;; ++i) {
    size_t barras = 0;
    while (i < a.size() && a[i] == L'\\') {
      ++barras;
      ++i;
    }
    if (i == a.size()) {
      // The run stands before the closing quote, so it is doubled, or the last backslash would
      // escape that quote: `C:\my dir\` becomes `"C:\my dir\\"`.
      r.append(barras * 2, L'\\');
      break;
    }
    if (a[i] == L'"') {
      // Doubles the run and adds one backslash to escape the quote itself: `a "b` becomes `"a
      // \"b"`, and one backslash before a quote becomes three.
      r.append(barras * 2 + 1, L'\\');
      r.push_back(L'"');
    } else {
      // Before an ordinary character backslashes are literal and stay as they are, so the inside
      // of a path does not change.
      r.append(barras, L'\\');
      r.push_back(a[i]);
    }
  }
  r.push_back(L'"');
  return r;
}

namespace {

// The program file: a path with a folder part taken against the working
// folder; a bare name looked up in PATH (".exe" added when it has no
// extension), as the POSIX side looks it up.
std::optional<std::wstring> achar_programa(const std::string& programa) {
  fs::path p = caminho_utf8(programa);
  std::error_code ec;
  // Any slash, backslash or colon makes it a path. It is returned without checking that the file
  // exists; CreateProcessW reports a missing one later.
  if (programa.find_first_of("/\\:") != std::string::npos) {
    fs::path abs = fs::absolute(p, ec);
    return (ec ? p : abs).wstring();
  }
  // In each folder the name is tried first as given and then with ".exe", so the order of the
  // folders in PATH counts before the form of the name.
  std::vector<fs::path> nomes{p};
  if (!p.has_extension()) nomes.push_back(fs::path(p).concat(L".exe"));
  std::wstring caminhos = largo(ambiente("PATH").value_or(""));
  size_t i = 0;
  // The bound includes the end so that `i` passes it once the last piece is done: for "a;b" the
  // pieces start at 0 and 2, then `i` becomes 4 and the loop stops. An unset PATH is one empty
  // piece, which is skipped.
  while (i <= caminhos.size()) {
    size_t j = caminhos.find(L';', i);
    if (j == std::wstring::npos) j = caminhos.size();
    std::wstring d = caminhos.substr(i, j - i);
    i = j + 1;
    if (d.empty()) continue;
    for (const auto& n : nomes) {
      fs::path c = fs::path(d) / n;
      if (fs::is_regular_file(c, ec)) return c.wstring();
    }
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// SistemaWindows.

double SistemaWindows::agora() {
  // Wall clock in Unix seconds, which can jump when the system time is set; intervals are for
  // `monotonico`.
  FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  return de_filetime(ft);
}

double SistemaWindows::monotonico() {
  // The counter's frequency is fixed when the system starts, so it is read once. The count divided
  // by it gives seconds from an arbitrary start: only the difference of two readings has a
  // meaning.
  static const double freq = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  ::QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) / freq;
}

void SistemaWindows::dormir(double segundos) {
  if (segundos <= 0) return;
  // The cap keeps the conversion to the clock's 64-bit ticks from overflowing: 1e9 seconds are
  // 1e18 nanoseconds, below the limit of about 9.2e18.
  std::this_thread::sleep_for(std::chrono::duration<double>(std::min(segundos, 1e9)));
}

// Counts over all processor groups, since a single group holds at most 64 processors.
int SistemaWindows::nucleos_logicos() { return static_cast<int>(::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)); }

int SistemaWindows::nucleos_fisicos() {
  // The first call has no buffer and fails by design, leaving the size needed in `tam`. A result
  // of 0 from this method means that the count could not be read.
  DWORD tam = 0;
  ::GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &tam);
  if (tam == 0) return 0;
  std::vector<unsigned char> buf(tam);
  auto* p = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data());
  if (!::GetLogicalProcessorInformationEx(RelationProcessorCore, p, &tam)) return 0;
  int n = 0;
  // Each physical core has one entry, however many threads it runs, so counting entries counts
  // cores. Entries vary in size and are stepped over by their own `Size`; a size of 0 would loop
  // for ever, hence the break.
  for (DWORD off = 0; off < tam;) {
    auto* item = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data() + off);
    if (item->Relationship == RelationProcessorCore) ++n;
    if (item->Size == 0) break;
    off += item->Size;
  }
  return n;
}

Memoria SistemaWindows::memoria() {
  MEMORYSTATUSEX m{};
  // GlobalMemoryStatusEx refuses a structure whose length is not set. When the call fails a
  // default Memoria is returned, not an error.
  m.dwLength = sizeof m;
  if (!::GlobalMemoryStatusEx(&m)) return {};
  return Memoria{m.ullTotalPhys, m.ullAvailPhys};
}

double SistemaWindows::uso_cpu(double segundos) {
  // Each reading gives a pair of running totals over all processors, busy time and whole time.
  // Idle time is part of the kernel time, so it is subtracted once from the busy side and left in
  // the whole.
  auto ler = [] {
    FILETIME ocioso, nucleo, usuario;
    if (!::GetSystemTimes(&ocioso, &nucleo, &usuario))
      throw erro_win("GetSystemTimes nao deu o uso do processador", ::GetLastError());
    auto u = [](const FILETIME& f) { return (static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    // Kernel time includes the idle time.
    return std::pair<std::uint64_t, std::uint64_t>{u(nucleo) + u(usuario) - u(ocioso), u(nucleo) + u(usuario)};
  };
  const auto [ocupado0, total0] = ler();
  std::this_thread::sleep_for(std::chrono::duration<double>(segundos > 0 ? segundos : 0));
  const auto [ocupado1, total1] = ler();
  // No time may have passed between the readings, for instance with `segundos` 0; this returns 0
  // and avoids dividing by zero.
  if (total1 <= total0) return 0.0;
  // Usage is the growth of busy time over the growth of whole time: 20000000 units busy out of
  // 80000000 is 25 percent, for the machine as a whole.
  const double pct = 100.0 * static_cast<double>(ocupado1 - ocupado0) / static_cast<double>(total1 - total0);
  return pct < 0 ? 0.0 : (pct > 100 ? 100.0 : pct);
}

std::vector<InfoProcesso> SistemaWindows::processos() {
  std::vector<InfoProcesso> out;
  for (const auto& e : retratar().itens) {
    InfoProcesso i;
    i.pid = static_cast<int>(e.th32ProcessID);
    i.nome = estreito(e.szExeFile);
    // Left empty for a process that cannot be opened or has ended since the snapshot; its pid and
    // name still come from the snapshot, so it stays in the list.
    i.executavel = executavel_de(e.th32ProcessID);
    out.push_back(std::move(i));
  }
  return out;
}

std::vector<std::string> SistemaWindows::linha_de_comando(int pid) {
  Alca h(abrir_processo(pid, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ));
  // The system's query comes first, and the memory of the process is read only if that gives
  // nothing. PROCESS_VM_READ above is asked for because of this second way.
  std::optional<std::wstring> linha = linha_pela_consulta(h.h);
  if (!linha) linha = linha_pelo_peb(h.h);
  if (!linha) falha_processo(pid, "linha de comando ilegivel");
  std::vector<std::string> out;
  // Must return before CommandLineToArgvW, which answers an empty string with the path of the
  // calling program.
  if (linha->empty()) return out;
  int n = 0;
  // The array and its strings are one block from the local heap, so the texts are copied out
  // before a single LocalFree releases it all.
  LPWSTR* v = ::CommandLineToArgvW(linha->c_str(), &n);
  if (!v) falha_processo(pid, "linha de comando ilegivel");
  for (int i = 0; i < n; ++i) out.push_back(estreito(v[i]));
  ::LocalFree(v);
  return out;
}

TemposCPU SistemaWindows::tempos_cpu(int pid) {
  // Opened even when the times are later taken from the list, because the open is what raises the
  // errors for a process that ended or is closed to us.
  Alca h(abrir_processo(pid, PROCESS_QUERY_LIMITED_INFORMATION));
  // wine answers GetProcessTimes for any process with the caller's own
  // times, so a busy runner would see its idle terminals work and an idle
  // one never hang. Its process list carries each process's own; that list
  // walks every process, so Windows is asked directly.
  if (sob_wine() && static_cast<DWORD>(pid) != ::GetCurrentProcessId()) {
    if (auto t = tempos_da_lista(static_cast<DWORD>(pid))) return *t;
    falha_processo(pid, "tempos ilegiveis");
  }
  FILETIME c, x, k, u;
  if (!::GetProcessTimes(h.h, &c, &x, &k, &u)) falha_processo(pid, "tempos ilegiveis");
  // GetProcessTimes fills kernel before user, while TemposCPU takes user first; the order here is
  // deliberate.
  return TemposCPU{duracao_filetime(u), duracao_filetime(k)};
}

ContadoresES SistemaWindows::contadores_es(int pid) {
  Alca h(abrir_processo(pid, PROCESS_QUERY_LIMITED_INFORMATION));
  IO_COUNTERS io{};
  if (!::GetProcessIoCounters(h.h, &io)) falha_processo(pid, "contadores ilegiveis");
  // Bytes moved since the process started, not numbers of operations; a rate takes two readings.
  return ContadoresES{io.ReadTransferCount, io.WriteTransferCount, io.OtherTransferCount};
}

std::uint64_t SistemaWindows::memoria_residente(int pid) {
  Alca h(abrir_processo(pid, PROCESS_QUERY_LIMITED_INFORMATION));
  PROCESS_MEMORY_COUNTERS m{};
  m.cb = sizeof m;
  if (!::GetProcessMemoryInfo(h.h, &m, sizeof m)) falha_processo(pid, "memoria ilegivel");
  // The physical memory in use by the process now, shared pages included, not all it has reserved.
  return m.WorkingSetSize;
}

int SistemaWindows::prioridade(int pid) {
  Alca h(abrir_processo(pid, PROCESS_QUERY_LIMITED_INFORMATION));
  // Each class is given one number on the POSIX nice scale. For example -5, -10 and -20 lie in the
  // bands that definir_prioridade turns back into the same class. GetPriorityClass returns 0 on
  // failure, which falls to the default.
  switch (::GetPriorityClass(h.h)) {
    case IDLE_PRIORITY_CLASS:
      return 19;
    case BELOW_NORMAL_PRIORITY_CLASS:
      return PRIORIDADE_BAIXA;
    case NORMAL_PRIORITY_CLASS:
      return 0;
    case ABOVE_NORMAL_PRIORITY_CLASS:
      return -5;
    case HIGH_PRIORITY_CLASS:
      return -10;
    case REALTIME_PRIORITY_CLASS:
      return -20;
    default:
      falha_processo(pid, "prioridade ilegivel");
  }
}

void SistemaWindows::definir_prioridade(int pid, int nice) {
  // The bands are tested from the top down, so each line needs only its lower edge: 19 is idle, 5
  // below normal, 0 normal, -5 above normal, -10 high, and -15 or less real time. What
  // `prioridade` reads back is the class's number, not the one given here.
  DWORD classe = nice >= 15   ? IDLE_PRIORITY_CLASS
                 : nice >= 5  ? BELOW_NORMAL_PRIORITY_CLASS
                 : nice > -3  ? NORMAL_PRIORITY_CLASS
                 : nice > -8  ? ABOVE_NORMAL_PRIORITY_CLASS
                 : nice > -15 ? HIGH_PRIORITY_CLASS
                              : REALTIME_PRIORITY_CLASS;
  Alca h(abrir_processo(pid, PROCESS_SET_INFORMATION));
  if (!::SetPriorityClass(h.h, classe)) falha_processo(pid, "prioridade recusada");
}

bool SistemaWindows::tem_afinidade() { return true; }

std::vector<int> SistemaWindows::afinidade(int pid) {
  Alca h(abrir_processo(pid, PROCESS_QUERY_LIMITED_INFORMATION));
  DWORD_PTR proc = 0, sis = 0;
  if (!::GetProcessAffinityMask(h.h, &proc, &sis)) falha_processo(pid, "afinidade ilegivel");
  std::vector<int> out;
  // Bit i of the mask stands for processor i: a mask of binary 1011 gives 0, 1 and 3, in rising
  // order.
  for (int i = 0; i < 64; ++i)
    if (proc & (DWORD_PTR{1} << i)) out.push_back(i);
  return out;
}

void SistemaWindows::definir_afinidade(int pid, const std::vector<int>& nucleos) {
  // Numbers outside 0 to 63 are left out, since shifting by them would be undefined. Duplicates
  // just set the same bit again.
  DWORD_PTR mascara = 0;
  for (int n : nucleos)
    if (n >= 0 && n < 64) mascara |= DWORD_PTR{1} << n;
  Alca h(abrir_processo(pid, PROCESS_SET_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION));
  DWORD_PTR proc = 0, sis = 0;
  // SetProcessAffinityMask refuses a mask with processors the system lacks, so those bits are
  // dropped first. With eight processors, {0, 1, 9} is 0x203 and becomes 0x03.
  if (::GetProcessAffinityMask(h.h, &proc, &sis)) mascara &= sis;
  // None of the numbers asked for can be used. This is raised here as EINVAL, since an empty mask
  // is not something the system accepts.
  if (mascara == 0) throw ErroSO("afinidade sem nenhum processador utilizavel", EINVAL);
  if (!::SetProcessAffinityMask(h.h, mascara)) falha_processo(pid, "afinidade recusada");
}

void SistemaWindows::encerrar(int pid) {
  // The `false` lets through a process that has ended but still has an open handle, so ending it
  // twice is no error. A pid that no longer exists at all still raises ProcessoTerminou.
  Alca h(abrir_processo(pid, PROCESS_TERMINATE, false));
  // The process ends with exit code 1 and gets no chance to clean up. TerminateProcess returns
  // without waiting for the end, so a caller that needs it must wait itself.
  if (!::TerminateProcess(h.h, 1)) {
    // Already ending: nothing left to do.
    if (::GetLastError() == ERROR_ACCESS_DENIED && ::WaitForSingleObject(h.h, 0) == WAIT_OBJECT_0) return;
    falha_processo(pid, "nao foi possivel encerrar");
  }
}

namespace {
// Carries the wanted pid into the EnumWindows callback and the windows found back out, through the
// callback's LPARAM.
struct BuscaJanelas {
  DWORD pid;
  std::vector<HWND> achadas;
};

BOOL CALLBACK juntar_janela(HWND j, LPARAM l) {
  auto* b = reinterpret_cast<BuscaJanelas*>(l);
  DWORD dono = 0;
  ::GetWindowThreadProcessId(j, &dono);
  // Keeps visible windows without an owner, which leaves out hidden helper windows and the dialogs
  // that belong to another window.
  if (dono == b->pid && ::IsWindowVisible(j) && ::GetWindow(j, GW_OWNER) == nullptr) b->achadas.push_back(j);
  // TRUE goes on to the next window; FALSE would stop the enumeration.
  return TRUE;
}
}  // namespace

int SistemaWindows::pedir_para_fechar(int pid) {
  if (!esta_vivo(pid)) return 0;
  BuscaJanelas b{static_cast<DWORD>(pid), {}};
  ::EnumWindows(juntar_janela, reinterpret_cast<LPARAM>(&b));
  // WM_CLOSE is posted, not sent, so a program that hangs does not hold us up. It is only a
  // request: the program may ask its user or ignore it, and 0 as the result means there was no
  // window to ask.
  for (HWND j : b.achadas) ::PostMessageW(j, WM_CLOSE, 0, 0);
  return static_cast<int>(b.achadas.size());
}

bool SistemaWindows::esta_vivo(int pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // A refused open still proves that the process exists; any other failure is taken as gone.
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;
  // An ended process can still be opened while someone holds a handle to it. Its handle is then
  // signalled, so only a timeout means that it runs.
  bool vivo = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return vivo;
}

std::vector<int> SistemaWindows::filhos(int pid) {
  // Stays empty when the parent has ended or cannot be opened; the check for reused pids is then
  // skipped and the parent pid in the list is taken as it stands.
  std::optional<double> pai_criado;
  if (HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid))) {
    pai_criado = criado_em(h);
    ::CloseHandle(h);
  }
  std::vector<int> out;
  for (const auto& e : retratar().itens) {
    // Direct children only. The second test drops an entry that names itself as its parent, as the
    // idle process with pid 0 does, which would send a walk down the tree round in circles.
    if (e.th32ParentProcessID != static_cast<DWORD>(pid) || e.th32ProcessID == static_cast<DWORD>(pid)) continue;
    if (pai_criado) {
      // A reused id: a process older than its "parent" is not its child.
      Alca h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID));
      if (h) {
        std::optional<double> c = criado_em(h.h);
        // Only a strictly older process is dropped. One whose creation time cannot be read is
        // kept.
        if (c && *c < *pai_criado) continue;
      }
    }
    out.push_back(static_cast<int>(e.th32ProcessID));
  }
  return out;
}

// Works in a fixed order: find the program, build the command line, prepare the standard handles,
// list handles and job as attributes, create the child suspended, place it in the job, and only
// then let it run. Errors found on the way are raised before any child exists.
std::unique_ptr<Processo> SistemaWindows::abrir(const Abertura& a) {
  if (a.argumentos.empty() || a.argumentos[0].empty()) throw ErroArgumento("abrir: nenhum programa indicado");
  std::string erro_ctx = "nao foi possivel iniciar " + a.argumentos[0];
  if (!a.pasta.empty()) erro_ctx += " na pasta " + texto_utf8(a.pasta);
  std::optional<std::wstring> programa = achar_programa(a.argumentos[0]);
  if (!programa) throw ErroSO(erro_ctx + ": programa nao encontrado", ENOENT);
  // The first argument goes into the line as the caller wrote it, while the file actually started
  // is the one achar_programa found. The child therefore sees its own argument 0 unchanged.
  std::wstring linha;
  for (size_t i = 0; i < a.argumentos.size(); ++i) {
    if (i) linha += L' ';
    linha += citar_argumento(largo(a.argumentos[i]));
  }

  STARTUPINFOEXW si{};
  // The size is that of the extended structure, as EXTENDED_STARTUPINFO_PRESENT requires; with the
  // plain size the attribute list would not be accepted.
  si.StartupInfo.cb = sizeof si;
  // CREATE_SUSPENDED holds the child before its first instruction, so it cannot start children of
  // its own before it is in the job. ResumeThread at the end releases it.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  switch (a.janela) {
    case Janela::NORMAL:
      break;
    case Janela::MINIMIZADA_SEM_FOCO:
      si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
      si.StartupInfo.wShowWindow = SW_SHOWMINNOACTIVE;
      break;
    case Janela::SEM_JANELA:
      flags |= CREATE_NO_WINDOW;
      si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
      si.StartupInfo.wShowWindow = SW_HIDE;
      break;
    case Janela::NOVO_CONSOLE:
      flags |= CREATE_NEW_CONSOLE;
      break;
  }

  // Standard handles: the child gets this program's (or the null device when
  // it is started on its own), and no other handle of ours leaks into it.
  HANDLE proprio = ::GetCurrentProcess();
  std::vector<HANDLE> herdadas;
  // Makes an inheritable duplicate, so the program's own handles keep their settings and are not
  // passed on by other starts. A missing or invalid standard handle gives null and adds nothing to
  // the list.
  auto herdavel = [&](HANDLE origem) -> HANDLE {
    HANDLE d = nullptr;
    if (origem && origem != INVALID_HANDLE_VALUE &&
        ::DuplicateHandle(proprio, origem, proprio, &d, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      herdadas.push_back(d);
      return d;
    }
    return nullptr;
  };
  // With `saida_nula` alone the child gets the null device but stays in the job and keeps its
  // window mode; `desligado` also cuts it loose from the console, the group and the job.
  if (a.desligado || a.saida_nula) {
    // TRUE makes the two handles inheritable from the start, so they need no duplicate.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE nulo_e = ::CreateFileW(L"NUL", GENERIC_READ, PARTILHA_TODA, &sa, OPEN_EXISTING, 0, nullptr);
    HANDLE nulo_s = ::CreateFileW(L"NUL", GENERIC_WRITE, PARTILHA_TODA, &sa, OPEN_EXISTING, 0, nullptr);
    for (HANDLE h : {nulo_e, nulo_s})
      if (h != INVALID_HANDLE_VALUE) herdadas.push_back(h);
    si.StartupInfo.hStdInput = nulo_e;
    si.StartupInfo.hStdOutput = nulo_s;
    si.StartupInfo.hStdError = nulo_s;
    if (a.desligado) {
      flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
      // CREATE_NEW_CONSOLE and DETACHED_PROCESS exclude each other and CreateProcessW refuses the
      // pair, so being detached wins over the window mode chosen above.
      flags &= ~static_cast<DWORD>(CREATE_NEW_CONSOLE);
    }
  } else {
    si.StartupInfo.hStdInput = herdavel(::GetStdHandle(STD_INPUT_HANDLE));
    si.StartupInfo.hStdOutput = herdavel(::GetStdHandle(STD_OUTPUT_HANDLE));
    si.StartupInfo.hStdError = herdavel(::GetStdHandle(STD_ERROR_HANDLE));
  }
  // Closes our copies on every way out, exceptions included; the child has its own by then. It
  // refers to `herdadas` itself, so it must be declared after it.
  struct Fecha {
    std::vector<HANDLE>& v;
    ~Fecha() {
      for (HANDLE h : v) ::CloseHandle(h);
    }
  } fecha{herdadas};
  if (!herdadas.empty()) si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;

  // A child that is not detached is made inside our job. Put in only after
  // CreateProcessW returns, it could be seen as its parent's child before
  // that, and a parent ended in between would leave it behind, suspended
  // and outside the job. Where Windows refuses the job list it goes in
  // right after, still suspended.
  HANDLE trabalho[1] = {a.desligado ? nullptr : trabalho_dos_filhos()};
  // True once the job is in the attribute list. While false and with a job at hand, the child is
  // assigned to it after creation.
  bool no_trabalho = false;
  // Memory for the attribute list. The list keeps pointers to `herdadas` and `trabalho`, so all
  // three must live until CreateProcessW has returned and the list is deleted.
  std::vector<unsigned char> atributos;
  const DWORD n_atributos = (herdadas.empty() ? 0 : 1) + (trabalho[0] ? 1 : 0);
  if (n_atributos > 0) {
    SIZE_T tam = 0;
    ::InitializeProcThreadAttributeList(nullptr, n_atributos, 0, &tam);
    atributos.resize(tam);
    auto* lista = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(atributos.data());
    if (::InitializeProcThreadAttributeList(lista, n_atributos, 0, &tam)) {
      si.lpAttributeList = lista;
      // Inheritance is switched on for the whole call below, which by itself would pass every
      // inheritable handle in the process. This attribute limits it to the handles listed.
      if (!herdadas.empty())
        ::UpdateProcThreadAttribute(lista, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, herdadas.data(),
                                    herdadas.size() * sizeof(HANDLE), nullptr, nullptr);
      if (trabalho[0])
        no_trabalho = ::UpdateProcThreadAttribute(lista, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, trabalho,
                                                  sizeof trabalho, nullptr, nullptr);
    }
  }
  std::wstring pasta = a.pasta.empty() ? std::wstring() : fs::absolute(a.pasta).wstring();
  PROCESS_INFORMATION pi{};
  // Can run twice, so each try works on a fresh copy of the line. A null environment gives the
  // child this program's own, and a null folder its current one.
  auto criar = [&](DWORD f) {
    std::wstring copia = linha;  // CreateProcessW may write into it
    return ::CreateProcessW(programa->c_str(), copia.data(), nullptr, nullptr, herdadas.empty() ? FALSE : TRUE, f,
                            nullptr, pasta.empty() ? nullptr : pasta.c_str(), &si.StartupInfo, &pi);
  };
  BOOL ok = criar(flags);
  if (!ok && (flags & CREATE_BREAKAWAY_FROM_JOB) && ::GetLastError() == ERROR_ACCESS_DENIED)
    ok = criar(flags & ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB));  // our own job forbids leaving it
  // Saved before DeleteProcThreadAttributeList, which could change the last error.
  DWORD erro = ok ? 0 : ::GetLastError();
  if (si.lpAttributeList) ::DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) throw erro_win(erro_ctx, erro);
  // Still suspended here, so the child has run nothing outside the job. The result is not checked:
  // a child that cannot join the job is started all the same.
  if (trabalho[0] && !no_trabalho) ::AssignProcessToJobObject(trabalho[0], pi.hProcess);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  // The process handle passes to the object, which closes it; the thread handle was needed just
  // for ResumeThread.
  return std::make_unique<ProcessoWindows>(pi.hProcess, pi.dwProcessId);
}

bool SistemaWindows::conectar_tcp(const std::string& endereco, int porta, double segundos) {
  // Winsock is started once, on the first call, and stays up for the rest of the run. If that
  // fails, every call answers false.
  static const bool iniciado = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  if (!iniciado || porta < 0 || porta > 65535) return false;
  addrinfo dica{};
  // AF_UNSPEC asks for IPv4 and IPv6 addresses alike, tried in the order given. AI_NUMERICSERV
  // says the port text is a number, so no service name is looked up.
  dica.ai_family = AF_UNSPEC;
  dica.ai_socktype = SOCK_STREAM;
  dica.ai_flags = AI_NUMERICSERV;
  addrinfo* lista = nullptr;
  if (::getaddrinfo(endereco.c_str(), std::to_string(porta).c_str(), &dica, &lista) != 0) return false;
  bool ok = false;
  // One deadline for all the addresses together, set after the name lookup, so the time that
  // lookup takes is not part of `segundos`. The clamp keeps the conversion to clock ticks from
  // overflowing.
  auto limite = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                     std::chrono::duration<double>(std::clamp(segundos, 0.0, 1e9)));
  for (addrinfo* ai = lista; ai && !ok; ai = ai->ai_next) {
    // Not inheritable, so a child started meanwhile does not keep the connection open.
    SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) continue;
    // Non-blocking, so `connect` returns at once and the waiting is left to `select`, which can be
    // bounded.
    u_long nao_bloqueia = 1;
    ::ioctlsocket(s, FIONBIO, &nao_bloqueia);
    int r = ::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    if (r == 0) {
      ok = true;
    } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
      auto resta = std::chrono::duration_cast<std::chrono::microseconds>(limite - std::chrono::steady_clock::now());
      // Past the deadline the wait is 0, so the remaining addresses still get one quick look.
      // 2500000 microseconds split into 2 seconds and 500000.
      long long us = std::max<long long>(resta.count(), 0);
      timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
      // On Windows a failed connection shows up in the exception set, not in the write set.
      // Without it `select` would sit out the whole time on a refused port.
      fd_set escrita, excecao;
      FD_ZERO(&escrita);
      FD_ZERO(&excecao);
      FD_SET(s, &escrita);
      FD_SET(s, &excecao);
      if (::select(0, nullptr, &escrita, &excecao, &tv) > 0 && FD_ISSET(s, &escrita)) {
        // A writable socket is checked once more through its pending error; 0 there is what counts
        // as connected. The socket is closed either way: nothing is sent, this only tests that the
        // port answers.
        int erro = 0;
        int tam = sizeof erro;
        ok = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&erro), &tam) == 0 && erro == 0;
      }
    }
    ::closesocket(s);
  }
  ::freeaddrinfo(lista);
  return ok;
}

std::uint64_t SistemaWindows::espaco_livre(const fs::path& caminho) {
  ULARGE_INTEGER livre{}, total{}, todo_livre{};
  if (!::GetDiskFreeSpaceExW(w(fs::absolute(caminho)).c_str(), &livre, &total, &todo_livre))
    throw erro_win("nao foi possivel medir o espaco livre de " + texto_utf8(caminho), ::GetLastError());
  // The space open to this user, which a disk quota can make smaller than the free space of the
  // whole disk.
  return livre.QuadPart;
}

// Blocks the calling thread until the user closes the box.
void SistemaWindows::mostrar_aviso(const std::string& titulo, const std::string& texto) {
  // OK alone, a warning icon, brought to the front and kept above the rest.
  ::MessageBoxW(nullptr, largo(texto).c_str(), largo(titulo).c_str(),
                MB_OK | MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST);
}

void SistemaWindows::abrir_endereco(const std::string& endereco) {
  std::string esquema;
  for (char c : endereco) {
    if (c == ':') break;
    esquema.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // Asks for something after the colon: "http:" has 5 characters, not more than 4 + 1, and is
  // refused. So is a plain "http" without a colon.
  bool aceito = endereco.size() > esquema.size() + 1 && (esquema == "file" || esquema == "http" || esquema == "https");
  // Control characters anywhere in the address refuse it, line breaks and tabs included.
  for (unsigned char c : endereco)
    if (c < 0x20 || c == 0x7F) aceito = false;
  if (!aceito) throw ErroArgumento("endereco que nao se abre: " + endereco);
  auto r = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", largo(endereco).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW returns a number disguised as a handle: above 32 is success, up to 32 an error
  // code of its own, so it is not passed to erro_win.
  if (r <= 32) throw ErroSO("nao foi possivel abrir " + endereco + " (erro " + std::to_string(r) + ")", EIO);
}

void SistemaWindows::mover(const fs::path& de, const fs::path& para) {
  const std::string ctx = "nao foi possivel mover " + texto_utf8(de) + " para " + texto_utf8(para);
  // Without MOVEFILE_REPLACE_EXISTING the system refuses an existing target
  // in the move itself (EEXIST), so two movers never replace each other's file.
  if (::MoveFileExW(w(de).c_str(), w(para).c_str(), MOVEFILE_WRITE_THROUGH)) return;
  DWORD e = ::GetLastError();
  // MOVEFILE_COPY_ALLOWED is not passed, so a move between volumes fails with this code and the
  // copy is done here, step by step.
  if (e != ERROR_NOT_SAME_DEVICE) throw erro_win(ctx, e);
  // Another disk: copy beside the target, rename it in, then remove the
  // source, so the target is never seen half written.
  const fs::path tmp = temporario_ao_lado(para);
  if (!::CopyFileW(w(de).c_str(), w(tmp).c_str(), FALSE)) throw erro_win(ctx, ::GetLastError());
  // Again without replacing, so a target that appeared during the copy is refused here as well,
  // and the temporary copy is removed.
  if (!::MoveFileExW(w(tmp).c_str(), w(para).c_str(), MOVEFILE_WRITE_THROUGH)) {
    e = ::GetLastError();
    ::DeleteFileW(w(tmp).c_str());
    throw erro_win(ctx, e);
  }
  // If the source cannot be removed, the new copy is taken away again, so a failed move leaves the
  // file in its old place and not in both.
  if (!::DeleteFileW(w(de).c_str())) {
    e = ::GetLastError();
    ::DeleteFileW(w(para).c_str());
    throw erro_win(ctx, e);
  }
}

void SistemaWindows::estado_execucao(std::uint32_t flags) {
  // Returns the previous state, and 0 means failure. The state belongs to the calling thread, so
  // set and clear it from the same one.
  if (::SetThreadExecutionState(static_cast<EXECUTION_STATE>(flags)) == 0)
    throw erro_win("SetThreadExecutionState recusou o pedido", ::GetLastError());
}

// ---------------------------------------------------------------------------
// Program folder.

fs::path pasta_do_executavel() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fs::current_path();
    // When the buffer is too small the path is cut and the length returned equals the buffer's
    // size, so only a smaller length is a whole path. The buffer then doubles: 260, 520, and so
    // on.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  fs::path exe(buf);
  std::error_code ec;
  fs::path p = fs::weakly_canonical(exe.parent_path(), ec);
  // The links in the folder are resolved if that works; otherwise the folder is given as the
  // system named it.
  return ec ? exe.parent_path() : p;
}

// ---------------------------------------------------------------------------
// Files.

namespace {

void escrever_tudo(HANDLE h, std::string_view conteudo, const fs::path& caminho) {
  const char* p = conteudo.data();
  size_t resta = conteudo.size();
  while (resta > 0) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length, so large content goes in pieces of at most 1 GiB. Each
    // round moves on by what was really written.
    DWORD pedido = static_cast<DWORD>(std::min<size_t>(resta, 1u << 30));
    if (!::WriteFile(h, p, pedido, &n, nullptr)) throw erro_win("nao foi possivel gravar " + texto_utf8(caminho), ::GetLastError());
    p += n;
    resta -= n;
  }
}

// Windows refuses to replace a file while any handle on it is open, whatever
// its sharing. Within this process a replace and the project's own reads of
// the same file therefore take turns: a reader waits out a replace in
// progress and a replace waits for the readers inside, so a reader that reads
// the file over and over can never starve its writer. Both waits are bounded
// (a reader that also writes the file it reads, or a replace held up by
// another program, only slows the other side down); other processes are met
// by the replace's retry.
struct Vez {
  // Counts for one file: readers inside, and replaces in progress or waiting. largar_vez removes
  // the entry once both are 0, so the map holds only files in use.
  int lendo = 0;
  int trocando = 0;
};
// Guards `vezes`. One condition variable serves all the files, so every change wakes all the
// waiters and each looks again at its own key.
std::mutex vezes_mutex;
std::condition_variable vezes_cv;
std::map<std::wstring, Vez> vezes;

// One key per file however the path is spelt: absolute, normal, upper case.
std::wstring chave_de(const fs::path& p) {
  // Works on the text of the path alone, so it also serves for a file that does not exist yet. If
  // the absolute path cannot be formed the path is used as given.
  std::error_code ec;
  const fs::path a = fs::absolute(p, ec);
  std::wstring k = (ec ? p : a).lexically_normal().wstring();
  if (!k.empty()) ::CharUpperBuffW(k.data(), static_cast<DWORD>(k.size()));
  return k;
}

void largar_vez(const std::wstring& chave, bool trocando) {
  std::lock_guard l(vezes_mutex);
  auto it = vezes.find(chave);
  if (it == vezes.end()) return;
  int& n = trocando ? it->second.trocando : it->second.lendo;
  // Others of the same kind still hold the file, so nobody's condition can have changed and no one
  // is woken.
  if (--n > 0) return;
  if (it->second.lendo == 0 && it->second.trocando == 0) vezes.erase(it);
  vezes_cv.notify_all();
}

class VezDeLer {
 public:
  explicit VezDeLer(const std::wstring& chave) : chave_(chave) {
    std::unique_lock l(vezes_mutex);
    // Waits at most one second and then goes in regardless. The test uses `find`, not the index
    // operator, so that waiting creates no empty entry.
    vezes_cv.wait_for(l, std::chrono::seconds(1), [&] {
      auto it = vezes.find(chave_);
      return it == vezes.end() || it->second.trocando == 0;
    });
    ++vezes[chave_].lendo;
  }
  ~VezDeLer() { largar_vez(chave_, false); }
  VezDeLer(const VezDeLer&) = delete;
  VezDeLer& operator=(const VezDeLer&) = delete;

 private:
  std::wstring chave_;
};

class VezDeTrocar {
 public:
  VezDeTrocar(const std::wstring& chave, std::chrono::steady_clock::time_point limite) : chave_(chave) {
    std::unique_lock l(vezes_mutex);
    // Counted before waiting: from here on new readers hold back, so only those already inside
    // have to finish. Two replaces of the same file do not wait for each other.
    ++vezes[chave_].trocando;
    // When the limit passes with readers still inside, the replace goes ahead anyway and relies on
    // the retries in substituir_com_espera. The entry surely exists, since the count just added
    // keeps it in the map.
    vezes_cv.wait_until(l, limite, [&] { return vezes[chave_].lendo == 0; });
  }
  ~VezDeTrocar() { largar_vez(chave_, true); }
  VezDeTrocar(const VezDeTrocar&) = delete;
  VezDeTrocar& operator=(const VezDeTrocar&) = delete;

 private:
  std::wstring chave_;
};

// A file open for reading, sharing it with writers and with a rename or
// delete over it; a folder is refused as the POSIX side refuses it. A file
// another program holds without sharing reading is tried again for a moment.
class Leitura {
 public:
  explicit Leitura(const fs::path& caminho) {
    const std::wstring chave = chave_de(caminho);
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto pausa = std::chrono::milliseconds(5);
    while (true) {
      // The turn is taken before opening, so no replace of this process starts between the two. On
      // failure it is given back before the pause, so a reader that merely waits holds up no
      // writer.
      vez_.emplace(chave);
      h = ::CreateFileW(w(caminho).c_str(), GENERIC_READ, PARTILHA_TODA, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) break;
      h = nullptr;
      vez_.reset();
      const DWORD e = ::GetLastError();
      if (e == ERROR_SHARING_VIOLATION && std::chrono::steady_clock::now() < limite) {
        std::this_thread::sleep_for(pausa);
        // The pauses double, 5, 10, 20, 40 ms, and then stay at 50, within one second in all.
        pausa = std::min(pausa * 2, std::chrono::milliseconds(50));
        continue;
      }
      // Opening a folder this way fails with a plain refusal, so the attributes are asked in order
      // to say that it is a folder. Otherwise the first error `e` is the one reported.
      const DWORD at = ::GetFileAttributesW(w(caminho).c_str());
      if (at != INVALID_FILE_ATTRIBUTES && (at & FILE_ATTRIBUTE_DIRECTORY))
        throw ErroSO("nao foi possivel ler " + texto_utf8(caminho) + ": e uma pasta", EISDIR);
      throw erro_win("nao foi possivel ler " + texto_utf8(caminho), e);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // Covers the case where a folder could be opened after all. The destructor does not run when
    // the constructor throws, so the handle is closed by hand; the turn is a member and is given
    // back by itself.
    if (::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      ::CloseHandle(h);
      throw ErroSO("nao foi possivel ler " + texto_utf8(caminho) + ": e uma pasta", EISDIR);
    }
  }
  ~Leitura() { ::CloseHandle(h); }  // before the turn is given back
  Leitura(const Leitura&) = delete;
  Leitura& operator=(const Leitura&) = delete;

  // Open and valid for the whole life of the object; the reading functions use it directly.
  HANDLE h = nullptr;

 private:
  std::optional<VezDeLer> vez_;
};

// Windows may report a target held open as ERROR_ACCESS_DENIED, so that code counts as passing
// too. A true lack of permission is therefore also retried until the time runs out.
bool recusa_passageira(DWORD e) {
  return e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION;
}

// Renames `de` over `para`. A reader (or a virus scanner) that holds `para`
// open without delete sharing makes Windows refuse the replace for as long
// as it holds it: the rename is tried again for a short while.
DWORD substituir_com_espera(const fs::path& de, const fs::path& para) {
  // One limit of three seconds for both the wait for readers and the retries after it.
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Held until the function returns, so readers of this process stay out during the pauses between
  // tries as well.
  VezDeTrocar vez(chave_de(para), limite);
  auto pausa = std::chrono::milliseconds(5);
  while (true) {
    if (::MoveFileExW(w(de).c_str(), w(para).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    DWORD e = ::GetLastError();
    // Returns the Win32 code instead of raising, so the caller can first remove its temporary file
    // or, like mover_arquivo, turn to copying.
    if (!recusa_passageira(e) || std::chrono::steady_clock::now() >= limite) return e;
    std::this_thread::sleep_for(pausa);
    pausa = std::min(pausa * 2, std::chrono::milliseconds(100));
  }
}


}  // namespace

int pid_proprio() { return static_cast<int>(::GetCurrentProcessId()); }

bool sob_wine() {
  // Only wine's ntdll.dll exports this name, so finding it is the whole test; the answer cannot
  // change during the run and is kept.
  static const bool sim = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return sim;
}

bool processo_existe(int pid) {
  // Zero and negative numbers are turned away first: the cast to DWORD would make a huge pid of a
  // negative one.
  if (pid <= 0) return false;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;  // another user's process exists all the same
  const bool vivo = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return vivo;
}

bool eh_link(const fs::path& caminho) {
  // The attributes say quickly whether this is a reparse point at all; the tag, which says of what
  // kind, is asked for only then. A missing path is not a link.
  const DWORD at = ::GetFileAttributesW(w(caminho).c_str());
  if (at == INVALID_FILE_ATTRIBUTES || !(at & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  // Only what leads elsewhere counts: a cloud drive's placeholder (OneDrive)
  // is a reparse point too, and it is the file itself.
  WIN32_FIND_DATAW d{};
  HANDLE h = ::FindFirstFileW(w(caminho).c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::FindClose(h);
  // For a reparse point FindFirstFileW puts the tag in dwReserved0, and it describes the link, not
  // its target. Folder junctions carry the mount point tag, so they count as links.
  return d.dwReserved0 == IO_REPARSE_TAG_SYMLINK || d.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT ||
         d.dwReserved0 == 0xA000001D /* IO_REPARSE_TAG_LX_SYMLINK, a WSL link */;
}

void copiar_arquivo(const fs::path& de, const fs::path& para) {
  const std::string ctx = "nao foi possivel copiar " + texto_utf8(de) + " para " + texto_utf8(para);
  // A link at `de` is opened as itself, and then refused: never followed.
  Alca in(::CreateFileW(w(de).c_str(), GENERIC_READ | FILE_READ_ATTRIBUTES, PARTILHA_TODA, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!in) throw erro_win(ctx, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(in.h, &info)) throw erro_win(ctx, ::GetLastError());
  // BACKUP_SEMANTICS above allows a folder to be opened, so it arrives here and gets this clear
  // answer instead of a refused access.
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
    throw ErroSO(ctx + ": nao e um arquivo comum", EINVAL);
  const fs::path tmp = temporario_ao_lado(para);
  // Keeps the first failure. The steps below run only while it is 0, so the temporary file is
  // cleaned up in one place at the end.
  DWORD erro = 0;
  {
    // No sharing and CREATE_NEW: nobody else opens the half-written copy, and an existing file is
    // never taken over. The block closes it before the rename, which the open handle would
    // otherwise prevent.
    Alca out(::CreateFileW(w(tmp).c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) throw erro_win(ctx, ::GetLastError());
    std::vector<char> buf(1 << 18);
    while (erro == 0) {
      DWORD n = 0;
      if (!::ReadFile(in.h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
        erro = ::GetLastError();
        break;
      }
      // A successful read of zero bytes is the end of the file.
      if (n == 0) break;
      DWORD feito = 0;
      // A write may take less than asked, so the rest of the block is written before the next
      // read.
      while (feito < n && erro == 0) {
        DWORD k = 0;
        if (!::WriteFile(out.h, buf.data() + feito, n - feito, &k, nullptr)) erro = ::GetLastError();
        feito += k;
      }
    }
    // The times last: writing moves them.
    if (erro == 0 && !::SetFileTime(out.h, nullptr, &info.ftLastAccessTime, &info.ftLastWriteTime))
      erro = ::GetLastError();
  }
  // Set after the contents and times are in place, since a read-only file cannot be opened for
  // writing. Other attributes of the source are not carried over.
  if (erro == 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) &&
      !::SetFileAttributesW(w(tmp).c_str(), FILE_ATTRIBUTE_READONLY))
    erro = ::GetLastError();
  if (erro == 0) {
    // A read-only earlier copy is replaced too.
    DWORD at = ::GetFileAttributesW(w(para).c_str());
    // MoveFileExW does not replace a read-only file, so the flag is taken off the old target
    // first.
    if (at != INVALID_FILE_ATTRIBUTES && (at & FILE_ATTRIBUTE_READONLY))
      ::SetFileAttributesW(w(para).c_str(), at & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    erro = substituir_com_espera(tmp, para);
  }
  // The copy may already be read-only, and DeleteFileW refuses such a file, so its attributes are
  // reset before it is deleted.
  if (erro != 0) {
    ::SetFileAttributesW(w(tmp).c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(w(tmp).c_str());
    throw erro_win(ctx, erro);
  }
}

std::string ler_arquivo(const fs::path& caminho) {
  Leitura h(caminho);
  std::string out;
  LARGE_INTEGER tam{};
  // The size only reserves memory. The loop reads to the real end, so a file that grows or shrinks
  // meanwhile is still read as it is.
  if (::GetFileSizeEx(h.h, &tam) && tam.QuadPart > 0) out.reserve(static_cast<size_t>(tam.QuadPart));
  char buf[1 << 16];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(h.h, buf, sizeof buf, &n, nullptr)) {
      DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) break;
      throw erro_win("nao foi possivel ler " + texto_utf8(caminho), e);
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

void ler_arquivo_em_partes(const fs::path& caminho, const std::function<void(std::string_view)>& parte,
                           std::uint64_t* tamanho) {
  Leitura h(caminho);
  LARGE_INTEGER tam{};
  // Set before the first part is handed out, so the callback can already use it. It is the size at
  // opening, and 0 if unknown; the parts may add up to something else if the file changes.
  if (tamanho) *tamanho = ::GetFileSizeEx(h.h, &tam) && tam.QuadPart > 0 ? static_cast<std::uint64_t>(tam.QuadPart) : 0;
  char buf[1 << 16];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(h.h, buf, sizeof buf, &n, nullptr)) {
      DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) break;
      throw erro_win("nao foi possivel ler " + texto_utf8(caminho), e);
    }
    if (n == 0) break;
    // The view points into `buf`, which the next round overwrites: the callback has to copy what
    // it wants to keep.
    parte(std::string_view(buf, n));
  }
}

namespace {
void escrever_arquivo(const fs::path& caminho, std::string_view conteudo, bool acrescentar) {
  // With FILE_APPEND_DATA and no general write access the system puts each write at the current
  // end of the file, even when others append too.
  const DWORD acesso = acrescentar ? FILE_APPEND_DATA : GENERIC_WRITE;
  Alca h(::CreateFileW(w(caminho).c_str(), acesso, PARTILHA_TODA, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr));
  if (!h) throw erro_win("nao foi possivel gravar " + texto_utf8(caminho), ::GetLastError());
  // A fresh handle stands at position 0, so this empties the file before writing. Until the
  // writing is done a reader can see it empty or in part; gravar_atomico is the one that avoids
  // this.
  if (!acrescentar && !::SetEndOfFile(h.h)) throw erro_win("nao foi possivel gravar " + texto_utf8(caminho), ::GetLastError());
  escrever_tudo(h.h, conteudo, caminho);
}
}  // namespace

void gravar_arquivo(const fs::path& caminho, std::string_view conteudo) { escrever_arquivo(caminho, conteudo, false); }

void acrescentar_arquivo(const fs::path& caminho, std::string_view conteudo) {
  escrever_arquivo(caminho, conteudo, true);
}

// Every rename and move of this side is made with MOVEFILE_WRITE_THROUGH,
// which returns once the change is on the disk: no folder is left to sync.
void sincronizar_pasta(const fs::path&) {}

void gravar_atomico(const fs::path& caminho, std::string_view conteudo) {
  // A bare file name has no parent, and its folder, the current one, already exists.
  if (caminho.has_parent_path()) criar_pastas(caminho.parent_path());
  const fs::path tmp = temporario_ao_lado(caminho);
  const std::string ctx = "nao foi possivel gravar " + texto_utf8(caminho);
  {
    Alca h(::CreateFileW(w(tmp).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) throw erro_win(ctx, ::GetLastError());
    try {
      escrever_tudo(h.h, conteudo, caminho);
      // The contents must be on the disk before the rename. Otherwise a power cut could leave the
      // final name pointing at a file without its data.
      if (!::FlushFileBuffers(h.h)) throw erro_win(ctx, ::GetLastError());
    } catch (...) {
      ::CloseHandle(h.h);
      // Already closed by hand, so that the file can be deleted; null keeps the destructor from
      // closing it a second time.
      h.h = nullptr;
      ::DeleteFileW(w(tmp).c_str());
      throw;
    }
  }
  // The handle is closed by now. Until the rename succeeds the old file is untouched, and on
  // failure only the temporary one is removed.
  if (DWORD e = substituir_com_espera(tmp, caminho); e != 0) {
    ::DeleteFileW(w(tmp).c_str());
    throw erro_win(ctx, e);
  }
}

fs::path criar_pasta_temporaria(std::string_view prefixo) {
  std::wstring buf(MAX_PATH + 2, L'\0');
  DWORD n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  // `n` is the length without the terminator; with 0 the current folder serves instead.
  fs::path base = n ? fs::path(buf.substr(0, n)) : fs::current_path();
  std::random_device rd;
  for (int tentativa = 0; tentativa < 100; ++tentativa) {
    std::ostringstream sufixo;
    // Process id and a random number in hexadecimal, for instance "1a2c_9f03b7e1", so two
    // processes or two calls rarely meet on one name.
    sufixo << std::hex << ::GetCurrentProcessId() << "_" << rd();
    fs::path p = base / caminho_utf8(std::string(prefixo) + sufixo.str());
    // Creating the folder is itself the test for a free name, so no one can slip in between a
    // check and the creation. Just a name already taken leads to another try; other errors are
    // raised at once.
    if (::CreateDirectoryW(w(p).c_str(), nullptr)) return p;
    DWORD e = ::GetLastError();
    if (e != ERROR_ALREADY_EXISTS)
      throw erro_win("nao foi possivel criar uma pasta temporaria em " + texto_utf8(base), e);
  }
  throw ErroSO("nao foi possivel criar uma pasta temporaria em " + texto_utf8(base), EEXIST);
}

fs::path criar_arquivo_temporario(std::string_view prefixo, std::string_view sufixo) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);  // GetTempPathW, without the final separator
  if (ec) base = fs::current_path();
  std::random_device rd;
  for (int tentativa = 0; tentativa < 100; ++tentativa) {
    std::ostringstream unico;
    unico << std::hex << ::GetCurrentProcessId() << "_" << rd();
    fs::path p = base / caminho_utf8(std::string(prefixo) + unico.str() + std::string(sufixo));
    // CREATE_NEW: never an existing file; the temporary folder is the user's own.
    HANDLE h = ::CreateFileW(w(p).c_str(), GENERIC_WRITE, PARTILHA_TODA, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
      // The file stays behind, empty and closed; the caller has to write it and delete it.
      return p;
    }
    DWORD e = ::GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS)
      throw erro_win("nao foi possivel criar um arquivo temporario em " + texto_utf8(base), e);
  }
  throw ErroSO("nao foi possivel criar um arquivo temporario em " + texto_utf8(base), EEXIST);
}

DataHora hora_local(double t) {
  // Rounds down, not towards zero, so times before 1970 keep a positive fraction: -0.25 gives -1
  // and 750000 microseconds.
  double inteiro = std::floor(t);
  auto s = static_cast<__time64_t>(inteiro);
  std::tm tm{};
  _localtime64_s(&tm, &s);
  int micro = static_cast<int>((t - inteiro) * 1e6);
  // The C library counts years from 1900 and months from 0. The clamp keeps the microseconds
  // within six digits whatever the floating-point rounding does.
  return DataHora{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  std::clamp(micro, 0, 999999)};
}

std::string formatar_hora_local(double t, const char* formato) {
  auto s = static_cast<__time64_t>(std::floor(t));
  std::tm tm{};
  _localtime64_s(&tm, &s);
  char buf[256];
  // strftime returns 0 when the text does not fit in 256 bytes, and the result is then an empty
  // string.
  size_t n = std::strftime(buf, sizeof buf, formato, &tm);
  return std::string(buf, n);
}

void ler_em_blocos(const fs::path& caminho, std::size_t bloco, const std::function<void(std::string_view)>& ao_ler) {
  Leitura h(caminho);
  // A block size of 0 is raised to 1; with an empty buffer the outer loop would never end.
  std::string buf(std::max<std::size_t>(bloco, 1), '\0');
  while (true) {
    std::size_t cheio = 0;
    // Reads until the block is full, since one read may bring less. With blocks of 4, a file of 10
    // bytes is handed out as 4, 4 and 2.
    while (cheio < buf.size()) {
      DWORD n = 0;
      DWORD pedido = static_cast<DWORD>(std::min<std::size_t>(buf.size() - cheio, 1u << 30));
      if (!::ReadFile(h.h, buf.data() + cheio, pedido, &n, nullptr))
        throw erro_win("nao foi possivel ler " + texto_utf8(caminho), ::GetLastError());
      if (n == 0) break;
      cheio += n;
    }
    // A file whose size is a multiple of the block ends with an empty round, which is not handed
    // out; an empty file makes no call at all.
    if (cheio > 0) ao_ler(std::string_view(buf.data(), cheio));
    if (cheio < buf.size()) return;
  }
}

std::string ler_desde(const fs::path& caminho, const std::function<std::uint64_t(std::uint64_t)>& inicio) {
  Leitura h(caminho);
  LARGE_INTEGER tam{};
  if (!::GetFileSizeEx(h.h, &tam)) throw erro_win("nao foi possivel ler " + texto_utf8(caminho), ::GetLastError());
  const std::uint64_t tamanho = static_cast<std::uint64_t>(tam.QuadPart);
  LARGE_INTEGER pos{};
  // The callback gets the size and chooses where to begin. A start beyond the end is brought back
  // to it: with 100 bytes and a start of 150 the result is empty unless the file grows.
  pos.QuadPart = static_cast<LONGLONG>(std::min(inicio(tamanho), tamanho));
  if (!::SetFilePointerEx(h.h, pos, nullptr, FILE_BEGIN))
    throw erro_win("nao foi possivel ler " + texto_utf8(caminho), ::GetLastError());
  // Room for the rest plus 64 KiB, so a log that grows a little while being read needs no second
  // allocation.
  std::string out(static_cast<size_t>(tamanho - static_cast<std::uint64_t>(pos.QuadPart)) + 65536, '\0');
  size_t lidos = 0;
  while (true) {
    if (lidos == out.size()) out.resize(out.size() * 2);
    DWORD n = 0;
    if (!::ReadFile(h.h, out.data() + lidos, static_cast<DWORD>(std::min<size_t>(out.size() - lidos, 1u << 30)), &n,
                    nullptr))
      throw erro_win("nao foi possivel ler " + texto_utf8(caminho), ::GetLastError());
    if (n == 0) break;
    lidos += n;
  }
  // Cuts off the zero bytes that were only room, down to what was read.
  out.resize(lidos);
  return out;
}

void marcar_executavel(const fs::path& caminho) {
  // Windows has no execute permission bit to set. The check remains so that a missing file raises
  // an error here too.
  if (::GetFileAttributesW(w(caminho).c_str()) == INVALID_FILE_ATTRIBUTES)
    throw erro_win("nao foi possivel ler as permissoes de " + texto_utf8(caminho), ::GetLastError());
}

void mover_arquivo(const fs::path& de, const fs::path& para) {
  const std::string ctx = "nao foi possivel mover " + texto_utf8(de) + " para " + texto_utf8(para);
  // Unlike `mover`, this replaces an existing target, and waits a while if it is held open.
  DWORD e = substituir_com_espera(de, para);
  if (e == 0) return;
  if (e != ERROR_NOT_SAME_DEVICE) throw erro_win(ctx, e);
  // Another disk: the copy lands under a temporary name and replaces the
  // target in one step, so a reader never sees half a file.
  gravar_atomico(para, ler_arquivo(de));
  // If the source cannot be deleted the new target stays, so both files exist when this is raised.
  if (!::DeleteFileW(w(de).c_str()))
    throw erro_win("nao foi possivel apagar " + texto_utf8(de) + " depois de copiar", ::GetLastError());
}

void um_monte_de_memoria() {}

bool um_so_monte() { return false; }

void nomear_thread(std::string_view nome) {
  using Descrever = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Looked up at run time because older Windows versions lack it; there, naming a thread does
  // nothing.
  static Descrever f = reinterpret_cast<Descrever>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (f) f(::GetCurrentThread(), largo(nome).c_str());
}

std::optional<double> modificado_em(const fs::path& caminho) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  // Any failure gives none, a missing file included, so a caller cannot tell the reasons apart.
  if (!::GetFileAttributesExW(w(caminho).c_str(), GetFileExInfoStandard, &d)) return std::nullopt;
  return de_filetime(d.ftLastWriteTime);
}

std::optional<std::string> ambiente(const char* nome) {
  const std::wstring n = largo(nome);
  std::wstring v(256, L'\0');
  while (true) {
    ::SetLastError(0);
    DWORD k = ::GetEnvironmentVariableW(n.c_str(), v.data(), static_cast<DWORD>(v.size()));
    // The API returns 0 both for a variable that is not set and for an empty one. The last error,
    // cleared above, tells them apart: none for the first, empty text for the second.
    if (k == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success `k` is the length without the terminator; when the buffer is too small it is the
    // size needed with it. A value of 300 characters first gives 301, then fits and gives 300. The
    // loop covers a value that grows in between.
    if (k < v.size()) {
      v.resize(k);
      return estreito(v);
    }
    v.resize(k);
  }
}

// ---------------------------------------------------------------------------
// Wildcards.

namespace {

// Splits at both separators and records each one, so results can be put together as the user typed
// them. There is always one part more than separators: `a/b\*.txt` gives "a", "b", "*.txt" with
// "/" and "\". A leading separator makes the first part empty.
std::vector<std::string> partes_caminho(std::string_view p, std::vector<char>& seps) {
  std::vector<std::string> out;
  std::string atual;
  for (char c : p) {
    if (c == '/' || c == '\\') {
      out.push_back(atual);
      seps.push_back(c);
      atual.clear();
    } else {
      atual.push_back(c);
    }
  }
  out.push_back(atual);
  return out;
}

bool tem_curinga(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

}  // namespace

std::vector<std::string> expandir_curinga(std::string_view padrao) {
  std::vector<std::string> r;
  if (padrao.empty()) return r;
  std::vector<char> seps;
  const std::vector<std::string> partes = partes_caminho(padrao, seps);
  // Candidates so far, as texts; the first part ("", "C:", a name) is the
  // start: an empty first part is the root of the drive.
  std::vector<std::string> atuais;
  size_t i = 0;
  std::string inicio;
  // Joins everything before the first wildcard into one starting text, so those folders are
  // neither listed nor checked one by one.
  while (i < partes.size() && !tem_curinga(partes[i])) {
    inicio += partes[i];
    if (i < seps.size()) inicio += seps[i];
    ++i;
  }
  if (i == partes.size()) {
    std::error_code ec;
    // Without a wildcard the pattern itself is the result, if it exists. symlink_status looks at
    // the link and not its target, so a link leading nowhere still counts.
    if (fs::exists(fs::symlink_status(caminho_utf8(inicio), ec))) r.push_back(inicio);
    return r;
  }
  atuais.push_back(inicio);
  // Each round extends every candidate by one part. For `logs\*\a.txt` the start is `logs\`, the
  // first round gives `logs\x\` for each folder x, and the second keeps those that hold a.txt.
  for (; i < partes.size(); ++i) {
    const bool ultima = i + 1 == partes.size();
    const std::string sep = ultima ? std::string() : std::string(1, seps[i]);
    std::vector<std::string> proximos;
    for (const std::string& base : atuais) {
      // A plain part after a wildcard needs no listing, just a check that it exists and, unless it
      // is the last, that it is a folder.
      if (!tem_curinga(partes[i])) {
        std::string c = base + partes[i];
        std::error_code ec;
        if (fs::exists(fs::symlink_status(caminho_utf8(c), ec)) &&
            (ultima || fs::is_directory(caminho_utf8(c), ec)))
          proximos.push_back(c + sep);
        continue;
      }
      std::error_code ec;
      // An empty base means the current folder, which is listed as "." while the results keep the
      // empty base, so `*.txt` gives "a.txt" without "./" in front.
      fs::path pasta = base.empty() ? fs::path(".") : caminho_utf8(base);
      fs::directory_iterator it(pasta, ec), fim;
      // A folder that cannot be opened or read ends its own loop through `ec` and adds no more
      // names; the others go on.
      for (; !ec && it != fim; it.increment(ec)) {
        std::string nome = texto_utf8(it->path().filename());
        if (!casa_curinga(partes[i], nome, true)) continue;
        std::error_code e2;
        // With more parts to come only folders can lead further, so files are dropped here.
        if (!ultima && !it->is_directory(e2)) continue;
        proximos.push_back(base + nome + sep);
      }
    }
    atuais = std::move(proximos);
  }
  r = std::move(atuais);
  // The system promises no order for a listing; sorting makes the result the same each time.
  std::sort(r.begin(), r.end());
  return r;
}

// ---------------------------------------------------------------------------
// Console and interruptions.

namespace {
// Atomic, because Windows calls the handler on a thread of its own while the program reads these.
std::atomic<int> n_interrupcoes{0};
// All bits set stands for "no event yet"; Ctrl+C is event 0, so 0 could not serve for that.
std::atomic<DWORD> ultimo_evento{0xFFFFFFFF};

BOOL WINAPI ao_evento(DWORD evento) {
  // The event before the count: a watcher that sees the count go up also
  // sees which event it was.
  ultimo_evento.store(evento);
  // fetch_add returns the old count, hence the + 1. TRUE reports the first event as handled; FALSE
  // passes the second on to the default handler, which ends the process.
  int n = n_interrupcoes.fetch_add(1) + 1;
  // The second request of any kind ends the process as that request would.
  return n >= 2 ? FALSE : TRUE;
}
}  // namespace

void capturar_interrupcao() {
  static std::once_flag uma;
  // Registered once however often this is called; a second registration would make one Ctrl+C
  // count twice.
  std::call_once(uma, [] { ::SetConsoleCtrlHandler(ao_evento, TRUE); });
}

int interrupcoes() { return n_interrupcoes.load(); }

std::string ultima_interrupcao() {
  const DWORD evento = ultimo_evento.load();
  switch (evento) {
    case 0xFFFFFFFF:
      return "";
    case CTRL_C_EVENT:
      return "Ctrl+C";
    case CTRL_BREAK_EVENT:
      return "Ctrl+Break";
    case CTRL_CLOSE_EVENT:
      return "console fechado";
    case CTRL_LOGOFF_EVENT:
      return "fim da sessao";
    case CTRL_SHUTDOWN_EVENT:
      return "desligamento";
    default:
      return "evento " + std::to_string(evento);
  }
}

// ---------------------------------------------------------------------------
// The lock.

TravaArquivo::TravaArquivo(const fs::path& caminho) {
  // Opens or creates the file without emptying it. It is shared in full, so several programs can
  // have it open and meet only at the lock that `tentar` takes.
  HANDLE h = ::CreateFileW(w(caminho).c_str(), GENERIC_READ | FILE_APPEND_DATA, PARTILHA_TODA, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw erro_win("nao foi possivel abrir " + texto_utf8(caminho), ::GetLastError());
  alca_ = h;
}

TravaArquivo::~TravaArquivo() {
  // Closing the handle also releases a lock still held, so `soltar` is not needed first.
  if (alca_) ::CloseHandle(static_cast<HANDLE>(alca_));
}

bool TravaArquivo::tentar() {
  // The zeroed structure places the lock at offset 0, and it covers a single byte. Windows allows
  // locking past the end of a file, so an empty file will do.
  OVERLAPPED ov{};
  if (::LockFileEx(static_cast<HANDLE>(alca_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov))
    return true;
  DWORD e = ::GetLastError();
  // The lock is held elsewhere, which is an ordinary answer and not an error; a caller that wants
  // to wait has to try again.
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return false;
  throw erro_win("nao foi possivel travar o arquivo", e);
}

void TravaArquivo::soltar() {
  // Has to name the same byte that `tentar` locked. The result is not looked at, so a call without
  // a lock held raises nothing.
  OVERLAPPED ov{};
  ::UnlockFileEx(static_cast<HANDLE>(alca_), 0, 1, 0, &ov);
}

}  // namespace quorvex::plataforma

#endif  // _WIN32
