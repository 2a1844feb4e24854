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
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string alvo_do_fd(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::string("-") : p.string();
}

void gravar(const fs::path& arq, const std::string& conteudo) {
  const fs::path tmp = arq.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary);
    f << conteudo;
  }
  fs::rename(tmp, arq);
}

}  // namespace

int main(int argc, char** argv) {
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
  gravar(pasta / "ambiente.txt", ambiente);
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? "\n" : "") + std::string(argv[i]);
  gravar(pasta / "argumentos.txt", args);
  return 0;
}
