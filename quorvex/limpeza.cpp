/*
 * Finds old leftover files below a terminal's folder and deletes them, or only counts them in a
 * simulated run. alvos resolves the terminal's real root and scans a fixed set of subfolders by
 * name pattern and age; limpar hands each hit to apagar, which checks it again before unlinking.
 * Both steps work on open folder descriptors whose real location is compared with that root, so
 * the spelling of a path is not relied on.
 */
#include "quorvex/limpeza.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quorvex/numeros.hpp"
#include "quorvex/pc.hpp"
#include "quorvex/plataforma.hpp"

namespace quorvex::limpeza {

namespace fs = std::filesystem;

namespace {

// The real path of an open folder, as the kernel knows it.
std::string caminho_real(int fd) {
  // The link follows the descriptor, so it names the folder that was really opened. A failed read
  // gives an empty string, which dentro refuses.
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::error_code ec;
  fs::path p = fs::read_symlink(link, ec);
  return ec ? std::string() : p.string();
}

// Compares whole path components: with root /a/mt, /a/mt/logs passes and /a/mt2 does not, because
// a slash must follow the prefix.
bool dentro(const std::string& caminho, const std::string& raiz) {
  if (raiz.empty() || caminho.empty()) return false;
  if (raiz == "/") return true;
  return caminho == raiz || (caminho.size() > raiz.size() && caminho.compare(0, raiz.size(), raiz) == 0 &&
                             caminho[raiz.size()] == '/');
}

// An open folder that lies inside the terminal, or -1. The folder may be
// reached through links, as long as where it really is stays inside; the
// check is made on the open folder itself, so a link swapped in meanwhile is
// caught too.
int abrir_dentro(const fs::path& pasta, const std::string& raiz) {
  int fd = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!dentro(caminho_real(fd), raiz)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The names directly inside an open folder, sorted.
std::vector<std::string> nomes(int fd) {
  std::vector<std::string> out;
  // closedir also closes the descriptor given to fdopendir, so a duplicate is handed over and the
  // caller can go on using fd for fstatat.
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

// Letter case is ignored, so *.log matches X.LOG; FNM_PERIOD keeps a wildcard from matching a
// leading dot, so .x.log is passed over.
bool casa(const std::string& nome, const char* padrao) {
  return ::fnmatch(padrao, nome.c_str(), FNM_CASEFOLD | FNM_PERIOD) == 0;
}

double mtime(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// The old regular files of one folder (never its subfolders).
void velhos(const fs::path& pasta, const std::string& raiz, const std::vector<const char*>& padroes, double idade_s,
            double agora, const char* motivo, std::vector<Alvo>& out) {
  int fd = abrir_dentro(pasta, raiz);
  if (fd < 0) return;
  std::vector<std::string> todos = nomes(fd);
  // A file matching two patterns would be listed and counted twice, so the patterns of one call
  // must not overlap.
  for (const char* padrao : padroes)
    for (const auto& n : todos) {
      if (!casa(n, padrao)) continue;
      struct stat st {};
      if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode)) continue;
      // Strictly older: a file whose age equals idade_s stays.
      if (agora - mtime(st) > idade_s) out.push_back(Alvo{pasta / n, static_cast<std::uint64_t>(st.st_size), motivo});
    }
  ::close(fd);
}

// Links are resolved so the result can be compared with the kernel's path. Empty on failure, which
// makes alvos find nothing.
std::string raiz_real(const fs::path& pasta_terminal) {
  std::error_code ec;
  fs::path r = fs::canonical(pasta_terminal, ec);
  return ec ? std::string() : r.string();
}

// Deletes one found file, only if it is still a regular file in a folder
// that really lies inside the terminal.
bool apagar(const fs::path& arquivo, const std::string& raiz) {
  int fd = abrir_dentro(arquivo.parent_path(), raiz);
  if (fd < 0) return false;
  std::string nome = arquivo.filename().string();
  struct stat st {};
  // Time passes between listing and deleting, so the type is tested again; the age is not.
  // unlinkat resolves the name inside the folder just checked.
  bool ok = ::fstatat(fd, nome.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            ::unlinkat(fd, nome.c_str(), 0) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::vector<Alvo> alvos(const fs::path& pasta_terminal, const Idades& idades) {
  // A given time of 0 counts as not given. One instant serves all the folders.
  double agora = idades.agora && *idades.agora != 0 ? *idades.agora : plataforma::agora();
  std::vector<Alvo> out;
  std::string raiz = raiz_real(pasta_terminal);
  if (raiz.empty()) return out;
  const fs::path tester = pasta_terminal / "Tester";
  velhos(tester / "logs", raiz, {"*.log"}, idades.dias_logs * DIA, agora, "log do testador", out);
  if (int fd = abrir_dentro(tester, raiz); fd >= 0) {
    for (const auto& n : nomes(fd)) {
      if (!casa(n, "Agent-*")) continue;
      struct stat st {};
      // Links are followed here, so an agent folder may be a link; velhos then checks where its
      // logs and temp really lie.
      if (::fstatat(fd, n.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
      velhos(tester / n / "logs", raiz, {"*.log"}, idades.dias_logs * DIA, agora, "log do agente do testador", out);
      velhos(tester / n / "temp", raiz, {"*.tmp"}, idades.dias_temp * DIA, agora, "temporario do agente do testador", out);
    }
    ::close(fd);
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
      // A simulation counts each target; a real run counts just the files that were removed.
      if (!simular && !apagar(a.caminho, raiz)) continue;
      ++r.arquivos;
      r.bytes += a.tamanho;
      auto it = std::find_if(r.por_motivo.begin(), r.por_motivo.end(), [&](const auto& e) { return e.first == a.motivo; });
      if (it == r.por_motivo.end())
        r.por_motivo.emplace_back(a.motivo, a.tamanho);
      else
        it->second += a.tamanho;
    }
  }
  return r;
}

// A path that does not exist yet is measured at its nearest existing ancestor: with /a present and
// /a/b/c absent, /a is asked.
double espaco_livre_gb(const fs::path& caminho) {
  std::error_code ec;
  fs::path p = fs::absolute(caminho.empty() ? fs::path(".") : caminho, ec);
  if (ec) p = caminho;
  while (!fs::exists(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  return static_cast<double>(plataforma::sistema().espaco_livre(p)) / static_cast<double>(GB);
}

std::string gb(std::uint64_t n_bytes) {
  return fixo(static_cast<double>(n_bytes) / static_cast<double>(GB), 1) + " GB";
}

}  // namespace quorvex::limpeza
