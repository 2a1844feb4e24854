/*
 * Runs the platform layer against real files and clocks: atomic replacement under concurrent
 * access, plain reads and writes with their error cases, and clock substitution. Windows path
 * joining is checked on plain strings.
 */
#include "quorvex/plataforma.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "quorvex/erros.hpp"

using namespace quorvex;
namespace fs = std::filesystem;

TEST(Plataforma, GravacaoAtomicaNuncaMostraMeioArquivo) {
  apoio::PastaTemporaria tmp;
  fs::path alvo = tmp / "sub/estado.json";
  std::string a(200000, 'a'), b(200000, 'b');
  // Written once before the threads start, so the reader finds a file from its first pass.
  plataforma::gravar_atomico(alvo, a);
  std::atomic<bool> parar{false};
  std::atomic<int> ruins{0};
  std::thread leitor([&] {
    while (!parar) {
      std::string s = apoio::ler(alvo);
      if (s != a && s != b) ++ruins;
    }
  });
  std::vector<std::thread> escritores;
  for (int k = 0; k < 4; ++k)
    escritores.emplace_back([&, k] {
      // k shifts the parity, so neighbouring writers start with different contents: at i = 0,
      // writer 0 writes b and writer 1 writes a.
      for (int i = 0; i < 50; ++i) plataforma::gravar_atomico(alvo, (i + k) % 2 ? a : b);
    });
  for (auto& t : escritores) t.join();
  parar = true;
  leitor.join();
  EXPECT_EQ(ruins, 0);
  // No temporary is left behind.
  size_t n = 0;
  for (auto& e : fs::directory_iterator(tmp / "sub")) n += e.is_regular_file();
  EXPECT_EQ(n, 1u);
}

TEST(Plataforma, LeituraEGravacao) {
  apoio::PastaTemporaria tmp;
  plataforma::gravar_arquivo(tmp / "x", std::string("a\0b", 3));
  EXPECT_EQ(plataforma::ler_arquivo(tmp / "x"), std::string("a\0b", 3));
  EXPECT_THROW(plataforma::ler_arquivo(tmp / "nada"), ErroSO);
  EXPECT_THROW(plataforma::ler_arquivo(tmp.caminho()), ErroSO);
  // Unlike gravar_atomico, which made the folder sub in the test above, this call does not create
  // missing parents.
  EXPECT_THROW(plataforma::gravar_arquivo(tmp / "nao/existe/x", "a"), ErroSO);
}

TEST(Plataforma, RelogioSubstituivel) {
  struct Parado : plataforma::SistemaPosix {
    double agora() override { return 1000.0; }
  } parado;
  plataforma::usar_sistema(&parado);
  EXPECT_EQ(plataforma::agora(), 1000.0);
  // Null puts the native system back; parado is a local and must not stay installed.
  plataforma::usar_sistema(nullptr);
  EXPECT_GT(plataforma::agora(), 1.7e9);
  double a = plataforma::monotonico();
  plataforma::dormir(0.01);
  EXPECT_GE(plataforma::monotonico() - a, 0.009);
}

TEST(Plataforma, JuntarComoWindows) {
  struct Caso {
    const char *base, *rel, *esperado;
  };
  // A drive in rel decides: c:b names the base's drive, case ignored, and joins onto its path,
  // while D:b replaces the base. A leading backslash keeps just the base's drive.
  std::vector<Caso> casos = {
      {"C:\\a", "b", "C:\\a\\b"},        {"C:\\a\\", "b", "C:\\a\\b"},     {"C:\\a", "\\b", "C:\\b"},
      {"C:\\a", "D:\\b", "D:\\b"},       {"C:\\a", "c:b", "c:\\a\\b"},     {"C:\\a", "D:b", "D:b"},
      {"\\\\srv\\sh", "x", "\\\\srv\\sh\\x"}, {"C:", "x", "C:x"},
  };
  for (const auto& c : casos) EXPECT_EQ(plataforma::juntar_windows(c.base, c.rel), c.esperado) << c.base << " + " << c.rel;
}
