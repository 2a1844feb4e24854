// Stand-in for the installer of a new version. The update server stand-in
// serves this program as the installer; the update service downloads it and
// starts it. It only records how it was started, in two files beside itself
// (its own folder, found through /proc/self/exe), and ends:
//   ambiente.txt    "sessao=1" when it leads a session of its own (else 0),
//                   "herdados=" and the open descriptors above 2 it found at
//                   start, blank-separated (empty when none), and "entrada=",
//                   "saida=", "erro=" with what descriptors 0, 1 and 2 point to
//   argumentos.txt  its arguments (without the program name), one per line,
//                   no final line end; written last and in one step, so a
//                   test that sees it sees both files whole
// On Windows: "sessao=1" when it runs outside its starter's job (so it
// outlives it), "herdados=" the handle value named by TARVELON_ALCA_TESTE
// when that handle is open in it (a handle the starter left inheritable),
// and "NUL", "console", "pipe" or the file's path for the standard handles.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
std::string alvo_da_alca(DWORD qual) {
  HANDLE h = ::GetStdHandle(qual);
  if (!h || h == INVALID_HANDLE_VALUE) return "-";
  DWORD modo = 0;
  switch (::GetFileType(h)) {
    case FILE_TYPE_CHAR:
      return ::GetConsoleMode(h, &modo) ? "console" : "NUL";
    case FILE_TYPE_PIPE:
      return "pipe";
    case FILE_TYPE_DISK: {
      wchar_t buf[1024];
      DWORD n = ::GetFinalPathNameByHandleW(h, buf, 1024, 0);
      return n && n < 1024 ? fs::path(std::wstring(buf, n)).string() : "arquivo";
    }
    default:
      return "-";
  }
}
#else
std::string alvo_do_fd(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::string("-") : p.string();
}
#endif

void gravar(const fs::path& arq, const std::string& conteudo) {
  const fs::path tmp = fs::path(arq).concat(".tmp");
  {
    std::ofstream f(tmp, std::ios::binary);
    f << conteudo;
  }
  fs::rename(tmp, arq);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  std::string herdados;
  if (const char* v = std::getenv("TARVELON_ALCA_TESTE")) {
    DWORD info = 0;
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(v, nullptr, 10)));
    if (::GetHandleInformation(h, &info)) herdados = v;
  }
  wchar_t exe[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, exe, MAX_PATH * 4);
  const fs::path pasta = fs::path(std::wstring(exe, n)).parent_path();
  BOOL no_trabalho = FALSE;
  ::IsProcessInJob(::GetCurrentProcess(), nullptr, &no_trabalho);
  std::string ambiente = "sessao=" + std::string(no_trabalho ? "0" : "1") + "\n";
  ambiente += "herdados=" + herdados + "\n";
  ambiente += "entrada=" + alvo_da_alca(STD_INPUT_HANDLE) + "\nsaida=" + alvo_da_alca(STD_OUTPUT_HANDLE) +
              "\nerro=" + alvo_da_alca(STD_ERROR_HANDLE) + "\n";
#else
  std::string herdados;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int proprio = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (e->d_name[0] < '0' || e->d_name[0] > '9' || fd <= 2 || fd == proprio) continue;
      herdados += (herdados.empty() ? "" : " ") + std::to_string(fd);
    }
    ::closedir(d);
  }
  const fs::path pasta = fs::read_symlink("/proc/self/exe").parent_path();
  std::string ambiente = "sessao=" + std::string(::getsid(0) == ::getpid() ? "1" : "0") + "\n";
  ambiente += "herdados=" + herdados + "\n";
  ambiente += "entrada=" + alvo_do_fd(0) + "\nsaida=" + alvo_do_fd(1) + "\nerro=" + alvo_do_fd(2) + "\n";
#endif
  gravar(pasta / "ambiente.txt", ambiente);
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? "\n" : "") + std::string(argv[i]);
  gravar(pasta / "argumentos.txt", args);
  return 0;
}
