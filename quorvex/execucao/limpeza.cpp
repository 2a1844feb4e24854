/*
 * Collects files older than an age limit from fixed folders of a terminal, deletes or counts them,
 * and measures free disk space. The helpers that open, list, inspect and delete exist twice under
 * the same names, for POSIX and for Windows, so the code after the #endif is shared. limpar asks
 * alvos for the list of one terminal, alvos calls velhos per folder, and apagar then opens and
 * checks the folder again for each deletion. The terminal's real path, from raiz_real, goes along
 * as the boundary of every folder opening, and an empty one refuses them all.
 */
#include "quorvex/execucao/limpeza.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/testes/pc.hpp"

namespace quorvex::limpeza {

namespace fs = std::filesystem;

namespace {

#ifndef _WIN32
using Pasta = int;
constexpr Pasta SEM_PASTA = -1;

// The real path of an open folder, as the kernel knows it.
std::string caminho_real(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::error_code ec;
  fs::path p = fs::read_symlink(link, ec);
  // An unreadable link gives an empty path, which dentro refuses, so a folder whose place is
  // unknown counts as outside.
  return ec ? std::string() : p.string();
}

bool dentro(const std::string& caminho, const std::string& raiz) {
  if (raiz.empty() || caminho.empty()) return false;
  // The root already ends in its separator, so the test below would look one character too far: in
  // "/tmp" it would find 't' at index 1.
  if (raiz == "/") return true;
  // The separator after the prefix keeps out siblings with a longer name: for root "/t/mt5", the
  // path "/t/mt50/logs" shares the prefix but has '0' at index 6.
  return caminho == raiz || (caminho.size() > raiz.size() && caminho.compare(0, raiz.size(), raiz) == 0 &&
                             caminho[raiz.size()] == '/');
}

// An open folder that lies inside the terminal, or -1. The folder may be
// reached through links, as long as where it really is stays inside; the
// check is made on the open folder itself, so a link swapped in meanwhile is
// caught too.
int abrir_dentro(const fs::path& pasta, const std::string& raiz) {
  // O_DIRECTORY makes the opening fail on anything but a folder, and O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  int fd = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!dentro(caminho_real(fd), raiz)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void fechar(int fd) { ::close(fd); }

// The names directly inside an open folder, sorted.
std::vector<std::string> nomes(int fd) {
  std::vector<std::string> out;
  // closedir also closes the descriptor it was given, so a copy is handed over and the caller's
  // stays usable for info_em. Both share one read position: list a folder once per opening, as a
  // second listing would start at the end.
  int copia = ::dup(fd);
  if (copia < 0) return out;
  DIR* d = ::fdopendir(copia);
  if (!d) {
    ::close(copia);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool casa(const std::string& nome, const char* padrao) {
  // FNM_PERIOD demands an explicit leading dot: "*.log" takes "A.LOG" but not ".a.log".
  return ::fnmatch(padrao, nome.c_str(), FNM_CASEFOLD | FNM_PERIOD) == 0;
}

// With a link not followed, both flags stay false, and callers pass over it. The time is in
// seconds since 1970 on both platforms, so it can be subtracted from the reference time.
struct Info {
  bool regular = false;
  bool pasta = false;
  std::uint64_t tamanho = 0;
  double mtime = 0;
};

// What the name `n` of the open folder is; a link is looked at itself
// unless `seguir`.
std::optional<Info> info_em(int fd, const std::string& n, bool seguir) {
  struct stat st {};
  if (::fstatat(fd, n.c_str(), &st, seguir ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return Info{S_ISREG(st.st_mode), S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size),
              static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
}

// The name is resolved against the open folder that was checked, not by a path that could have
// changed. Flag 0 refuses to remove folders.
bool apagar_em(int fd, const std::string& nome) { return ::unlinkat(fd, nome.c_str(), 0) == 0; }

std::string raiz_real(const fs::path& pasta_terminal) {
  std::error_code ec;
  // Links are resolved here because caminho_real gives resolved paths too, and dentro compares
  // plain text.
  fs::path r = fs::canonical(pasta_terminal, ec);
  return ec ? std::string() : r.string();
}
#else
// On Windows an open folder is a handle; where it really lies is asked of
// the handle itself, so a link swapped in meanwhile is caught too.
using Pasta = HANDLE;
// Not constexpr, because the Windows macro casts an integer to a pointer.
const Pasta SEM_PASTA = INVALID_HANDLE_VALUE;

std::wstring real_largo(HANDLE h) {
  std::wstring buf(1024, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  // On success the call returns the length without the terminator; when the buffer is too small,
  // it returns the size needed. A result not below the buffer size therefore means a second try.
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  // The UNC form goes first because the shorter prefix matches it as well. "\\?\UNC\srv\dados"
  // becomes "\\srv\dados", and "\\?\C:\mt" becomes "C:\mt".
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + buf.substr(8);
  if (buf.rfind(L"\\\\?\\", 0) == 0) return buf.substr(4);
  return buf;
}

std::string caminho_real(HANDLE h) { return plataforma::texto_utf8(fs::path(real_largo(h))); }

HANDLE abrir_pasta(const fs::path& pasta) {
  // Windows opens a folder as a handle only with FILE_FLAG_BACKUP_SEMANTICS. The sharing flags let
  // other programs go on using the folder meanwhile.
  return ::CreateFileW(pasta.wstring().c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Windows names compare without regard to case.
bool dentro(const std::string& caminho, const std::string& raiz) {
  if (raiz.empty() || caminho.empty()) return false;
  const std::string c = minusculas(caminho), r = minusculas(raiz);
  if (c == r) return true;
  // A drive root such as "C:\" brings its own separator, so "C:\logs" must pass although index 3
  // holds 'l'.
  const bool raiz_com_barra = r.back() == '\\';
  return c.size() > r.size() && c.compare(0, r.size(), r) == 0 && (raiz_com_barra || c[r.size()] == '\\');
}

HANDLE abrir_dentro(const fs::path& pasta, const std::string& raiz) {
  HANDLE h = abrir_pasta(pasta);
  if (h == INVALID_HANDLE_VALUE) return h;
  if (!dentro(caminho_real(h), raiz)) {
    ::CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

void fechar(HANDLE h) { ::CloseHandle(h); }

std::vector<std::string> nomes(HANDLE h) {
  std::vector<std::string> out;
  const std::wstring base = real_largo(h);
  // An empty base would turn the search into "\*", the root of the current drive.
  if (base.empty()) return out;
  WIN32_FIND_DATAW d{};
  HANDLE busca = ::FindFirstFileW((base + L"\\*").c_str(), &d);
  if (busca == INVALID_HANDLE_VALUE) return out;
  do {
    std::wstring n = d.cFileName;
    if (n != L"." && n != L"..") out.push_back(plataforma::texto_utf8(fs::path(n)));
  } while (::FindNextFileW(busca, &d));
  ::FindClose(busca);
  std::sort(out.begin(), out.end());
  return out;
}

bool casa(const std::string& nome, const char* padrao) { return plataforma::casa_curinga(padrao, nome, true); }

struct Info {
  bool regular = false;
  bool pasta = false;
  std::uint64_t tamanho = 0;
  double mtime = 0;
};

std::optional<Info> info_em(HANDLE h, const std::string& n, bool seguir) {
  const std::wstring c = real_largo(h) + L"\\" + plataforma::caminho_utf8(n).wstring();
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!::GetFileAttributesExW(c.c_str(), GetFileExInfoStandard, &d)) return std::nullopt;
  const bool link = d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  const bool pasta = d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  // The attributes describe the link itself, so unless it is to be followed it is reported as
  // neither file nor folder.
  if (link && !seguir) return Info{false, false, 0, 0};
  if (link) {
    std::error_code ec;
    const fs::file_status st = fs::status(fs::path(c), ec);
    if (ec) return std::nullopt;
    if (fs::is_directory(st)) return Info{false, true, 0, 0};
  }
  ULARGE_INTEGER t;
  t.LowPart = d.ftLastWriteTime.dwLowDateTime;
  t.HighPart = d.ftLastWriteTime.dwHighDateTime;
  // File times count steps of 100 ns from 1601: dividing by 1e7 gives seconds, and the subtraction
  // moves the start to 1970. A count of 116444736000000000 gives 0.
  return Info{!pasta && !(d.dwFileAttributes & FILE_ATTRIBUTE_DEVICE), pasta,
              (static_cast<std::uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow,
              static_cast<double>(t.QuadPart) / 1e7 - 11644473600.0};
}

bool apagar_em(HANDLE h, const std::string& nome) {
  const std::wstring c = real_largo(h) + L"\\" + plataforma::caminho_utf8(nome).wstring();
  return !c.empty() && ::DeleteFileW(c.c_str());
}

std::string raiz_real(const fs::path& pasta_terminal) {
  // Both sides of the comparison in dentro come from caminho_real, so they have the same form.
  HANDLE h = abrir_pasta(pasta_terminal);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string r = caminho_real(h);
  ::CloseHandle(h);
  return r;
}
#endif

// The old regular files of one folder (never its subfolders).
void velhos(const fs::path& pasta, const std::string& raiz, const std::vector<const char*>& padroes, double idade_s,
            double agora, const char* motivo, std::vector<Alvo>& out) {
  Pasta fd = abrir_dentro(pasta, raiz);
  if (fd == SEM_PASTA) return;
  std::vector<std::string> todos = nomes(fd);
  // Results are grouped by pattern, then by name. A name matching two patterns would be listed
  // twice, so the patterns of one call must not overlap.
  for (const char* padrao : padroes)
    for (const auto& n : todos) {
      if (!casa(n, padrao)) continue;
      std::optional<Info> st = info_em(fd, n, false);
      if (!st || !st->regular) continue;
      // With a limit of 2 days, an age of exactly 172800 s stays and 172801 s is taken. A
      // modification time in the future gives a negative age and stays.
      if (agora - st->mtime > idade_s) out.push_back(Alvo{pasta / plataforma::caminho_utf8(n), st->tamanho, motivo});
    }
  fechar(fd);
}

// Deletes one found file, only if it is still a regular file in a folder
// that really lies inside the terminal.
bool apagar(const fs::path& arquivo, const std::string& raiz) {
  Pasta fd = abrir_dentro(arquivo.parent_path(), raiz);
  if (fd == SEM_PASTA) return false;
  std::string nome = plataforma::texto_utf8(arquivo.filename());
  std::optional<Info> st = info_em(fd, nome, false);
  // The order matters: deletion is tried only after the entry proved to be a regular file. Failure
  // at any step gives false, and the folder is closed either way.
  bool ok = st && st->regular && apagar_em(fd, nome);
  fechar(fd);
  return ok;
}

}  // namespace

std::vector<Alvo> alvos(const fs::path& pasta_terminal, const Idades& idades) {
  // The clock is read once, so all folders of this terminal are measured against the same instant.
  double agora = idades.agora && *idades.agora != 0 ? *idades.agora : plataforma::agora();
  std::vector<Alvo> out;
  std::string raiz = raiz_real(pasta_terminal);
  if (raiz.empty()) return out;
  const fs::path tester = pasta_terminal / "Tester";
  velhos(tester / "logs", raiz, {"*.log"}, idades.dias_logs * DIA, agora, "log do testador", out);
  if (Pasta fd = abrir_dentro(tester, raiz); fd != SEM_PASTA) {
    for (const auto& n : nomes(fd)) {
      if (!casa(n, "Agent-*")) continue;
      // Links are followed here, as an agent's folder may be one; velhos still refuses its
      // subfolders if they really lie outside the terminal.
      std::optional<Info> st = info_em(fd, n, true);
      if (!st || !st->pasta) continue;
      velhos(tester / plataforma::caminho_utf8(n) / "logs", raiz, {"*.log"}, idades.dias_logs * DIA, agora, "log do agente do testador", out);
      velhos(tester / plataforma::caminho_utf8(n) / "temp", raiz, {"*.tmp"}, idades.dias_temp * DIA, agora, "temporario do agente do testador", out);
    }
    fechar(fd);
  }
  velhos(tester / "cache", raiz, {"*.tst", "*.opt"}, idades.dias_cache * DIA, agora, "cache do testador", out);
  velhos(pasta_terminal / "logs", raiz, {"*.log"}, idades.dias_logs_terminal * DIA, agora, "log do terminal", out);
  velhos(pasta_terminal / "reports", raiz, {"*.htm", "*.xml", "*.png"}, idades.dias_reports * DIA, agora,
         "relatorio que sobrou", out);
  return out;
}

Resultado limpar(const std::vector<fs::path>& terminais, bool simular, const Idades& idades) {
  Resultado r;
  for (const auto& pasta : terminais) {
    std::string raiz = raiz_real(pasta);
    for (const auto& a : alvos(pasta, idades)) {
      // When simulating, the short circuit skips apagar and the file is counted. Otherwise a
      // failed deletion leaves all totals untouched.
      if (!simular && !apagar(a.caminho, raiz)) continue;
      ++r.arquivos;
      r.bytes += a.tamanho;
      // A linear search keeps the reasons in the order first met: files of 100 and 50 bytes with
      // the same reason end as one entry of 150.
      auto it = std::find_if(r.por_motivo.begin(), r.por_motivo.end(), [&](const auto& e) { return e.first == a.motivo; });
      if (it == r.por_motivo.end())
        r.por_motivo.emplace_back(a.motivo, a.tamanho);
      else
        it->second += a.tamanho;
    }
  }
  return r;
}

double espaco_livre_gb(const fs::path& caminho) {
  std::error_code ec;
  // A relative path is made absolute so that the loop has parents to climb: if only "/a" of
  // "/a/b/c" exists, the disk of "/a" is measured.
  fs::path p = fs::absolute(caminho.empty() ? fs::path(".") : caminho, ec);
  if (ec) p = caminho;
  while (!fs::exists(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  return static_cast<double>(plataforma::sistema().espaco_livre(p)) / static_cast<double>(GB);
}

std::string gb(std::uint64_t n_bytes) {
  return fixo(static_cast<double>(n_bytes) / static_cast<double>(GB), 1) + " GB";
}

}  // namespace quorvex::limpeza
