#include "apoio/apoio.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "quorvex/erros.hpp"

namespace fs = std::filesystem;

namespace apoio {

PastaTemporaria::PastaTemporaria() {
  static std::atomic<int> n{0};
  std::random_device rd;
  std::ostringstream nome;
  nome << "tarvelon_teste_" << ::getpid() << "_" << n++ << "_" << rd();
  caminho_ = fs::temp_directory_path() / nome.str();
  fs::create_directories(caminho_);
  caminho_ = fs::canonical(caminho_);
}

PastaTemporaria::~PastaTemporaria() {
  std::error_code ec;
  fs::remove_all(caminho_, ec);
}

fs::path dados(const std::string& nome) { return fs::path(TARVELON_DADOS_TESTE) / nome; }

fs::path amostras() {
  const char* env = std::getenv("TARVELON_AMOSTRAS");
  fs::path p = env && *env ? fs::path(env) : fs::path(TARVELON_AMOSTRAS);
  std::error_code ec;
  if (fs::is_directory(p, ec)) return p;
  return {};
}

fs::path substituto(const std::string& nome) { return fs::path(TARVELON_SUBSTITUTOS) / nome; }

void terminal_substituto(const fs::path& pasta, std::string_view cenario) {
  fs::create_directories(pasta / "MQL5" / "Experts");
  fs::create_directories(pasta / "MQL5" / "Profiles" / "Tester");
  fs::copy_file(substituto("terminal64"), pasta / "terminal64.exe", fs::copy_options::overwrite_existing);
  fs::copy_file(substituto("metatester64"), pasta / "metatester64.exe", fs::copy_options::overwrite_existing);
  if (!cenario.empty()) escrever(pasta / "cenario.txt", cenario);
}

fs::path programa() { return fs::path(TARVELON_PROGRAMA); }

std::string hex(std::string_view b) {
  static const char H[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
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

std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

void escrever(const fs::path& p, std::string_view conteudo) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(conteudo.data(), static_cast<std::streamsize>(conteudo.size()));
}

}  // namespace apoio
