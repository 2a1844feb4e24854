/*
 * Checks how the machine's cores and memory are read and turned into a number of terminals. A fake
 * system with chosen figures is installed globally for the length of a test, so info() and the
 * automatic count give fixed answers. The last test installs no fake and checks only bounds, since
 * real figures differ between PCs.
 */
#include "quorvex/testes/pc.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/plataforma.hpp"

using namespace quorvex;

namespace {

// A PC of known size: the rest of the OS stays real.
class PcFalso : public plataforma::SistemaNativo {
 public:
  int fisicos = 8, logicos = 16;
  plataforma::Memoria mem{static_cast<std::uint64_t>(63.9 * GB), static_cast<std::uint64_t>(20.26 * GB)};
  int nucleos_fisicos() override { return fisicos; }
  int nucleos_logicos() override { return logicos; }
  plataforma::Memoria memoria() override { return mem; }
};

// The fake must be declared before this guard: locals die in reverse order, so the global pointer
// is withdrawn while the fake still exists.
struct Instalado {
  explicit Instalado(plataforma::Sistema* s) { plataforma::usar_sistema(s); }
  ~Instalado() { plataforma::usar_sistema(nullptr); }
};

}  // namespace

TEST(Pc, TerminaisSugeridos) {
  struct Caso {
    int nucleos;
    double memoria;
    int esperado;
  };
  // {16, 63.9} is held by cores, 16 - 2 = 14; {8, 3.8} is held by memory, which brings 6 down to
  // 1; the smallest answer is 1.
  std::vector<Caso> casos = {{16, 63.9, 14}, {4, 7.9, 2}, {8, 3.8, 1}, {2, 128, 1}, {32, 2, 1}, {1, 0.5, 1}};
  for (const auto& c : casos)
    EXPECT_EQ((InfoPC{c.nucleos, c.nucleos, c.memoria, 0}.terminais_sugeridos()), c.esperado)
        << c.nucleos << " " << c.memoria;
}

TEST(Pc, LeituraDoSistema) {
  PcFalso f;
  Instalado i(&f);
  InfoPC p = info();
  EXPECT_EQ(p.nucleos_fisicos, 8);
  EXPECT_EQ(p.nucleos_logicos, 16);
  EXPECT_EQ(p.memoria_total_gb, 63.9);
  EXPECT_EQ(p.memoria_livre_gb, 20.3);
  // A physical count of 0 falls back to the logical 16; with both at 0, each becomes 1.
  f.fisicos = 0;
  EXPECT_EQ(info().nucleos_fisicos, 16);
  f.logicos = 0;
  EXPECT_EQ(info().nucleos_fisicos, 1);
  EXPECT_EQ(info().nucleos_logicos, 1);
}

TEST(Pc, QuantosTerminais) {
  PcFalso f;  // suggests min(6, 31) = 6
  Instalado i(&f);
  struct Caso {
    Json valor;
    std::optional<int> maximo, diagnostico;
    int esperado;
  };
  // diagnostico lowers "auto" (3 gives 3) but not an explicit 20, and 0 is ignored; maximo caps
  // both, and 0 still leaves 1.
  std::vector<Caso> casos = {
      {"auto", {}, {}, 6},   {"AUTO", {}, {}, 6},   {"Auto", {}, {}, 6},    {"auto", {}, 3, 3},
      {"auto", {}, 8, 6},    {"auto", {}, 0, 6},    {12, 4, {}, 4},         {"12", 4, {}, 4},
      {" 12 ", {}, {}, 12},  {0, {}, {}, 1},        {-3, {}, {}, 1},        {5, 0, {}, 1},
      {2.9, {}, {}, 2},      {"auto", 2, {}, 2},    {20, {}, 3, 20},
      // 2^64 - 1 asks for as many as can be, never wrapped to -1.
      {Json(std::numeric_limits<std::uint64_t>::max()), 4, {}, 4},
      {Json(std::numeric_limits<std::uint64_t>::max()), {}, {}, 1 << 20},
  };
  for (const auto& c : casos)
    EXPECT_EQ(quantos_terminais(c.valor, c.maximo, c.diagnostico), c.esperado) << c.valor.dump();
  for (Json ruim : {Json("2.9"), Json(" auto "), Json("muitos")}) EXPECT_THROW(quantos_terminais(ruim), ErroValor);
}

TEST(Pc, SistemaRealResponde) {
  InfoPC p = info();
  EXPECT_GE(p.nucleos_fisicos, 1);
  EXPECT_GE(p.nucleos_logicos, p.nucleos_fisicos);
  EXPECT_GT(p.memoria_total_gb, 0.0);
}
