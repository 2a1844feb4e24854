/*
 * Runs agente::_fases over a table of modes, waiting counts, terminal counts and key flags, and
 * compares the phases it returns, in order, with the expected ones.
 */
#include "quorvex/agente.hpp"

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"

using namespace quorvex;
using agente::Fase;

namespace quorvex::agente {
// Lets a failed comparison show the three fields of a Fase. It has to stay in the type's own
// namespace, because googletest finds it by argument-dependent lookup.
void PrintTo(const Fase& f, std::ostream* o) { *o << "(" << f.modo << ", " << f.so_curtos << ", " << f.explicacao << ")"; }
}  // namespace quorvex::agente

TEST(Fases, TabelaDeModos) {
  const std::string CLASSICO = "Modo classico: abre, testa e fecha o MT5 a cada teste";
  const std::string MCP = "Modo MCP: os MT5 ficam abertos e os testes vao pelo MCP";
  auto auto_mcp = [](int n) {
    return Fase{"mcp", true, "Modo auto: " + std::to_string(n) + " teste(s) curto(s) pelo MCP (MT5 abertos)"};
  };
  auto auto_cla = [](int n) {
    return Fase{"classico", false,
                "Modo auto: " + std::to_string(n) +
                    " teste(s) pelo classico (ticks reais, otimizacoes ou poucos testes curtos)"};
  };
  // `curtos` is a part of `pendentes`, not an addition to it: with 12 and 17, the MCP phase gets
  // 12 and the classic phase 17 - 12 = 5.
  struct Caso {
    std::string modo;
    long long curtos, pendentes, n_mt5;
    bool chave;
    std::vector<Fase> fases;
  };
  // In the rows with "auto" and the key, 12 short tests on 6 terminals get an MCP phase and 11 do
  // not, which fits two per terminal.
  std::vector<Caso> casos = {
      // mcp takes everything, optimizations included, whatever the key
      {"mcp", 0, 3, 6, false, {{"mcp", false, MCP}}},
      {"classico", 12, 17, 6, true, {{"classico", false, CLASSICO}}},
      {"Auto", 12, 17, 6, true, {{"classico", false, CLASSICO}}},
      {"", 12, 17, 6, true, {{"classico", false, CLASSICO}}},
      {"auto", 12, 17, 6, true, {auto_mcp(12), auto_cla(5)}},
      {"auto", 11, 11, 6, true, {auto_cla(11)}},
      {"auto", 2, 2, 1, true, {auto_mcp(2)}},
      {"auto", 1, 1, 0, true, {auto_mcp(1)}},
      {"auto", 12, 12, 6, true, {auto_mcp(12)}},
      // two tests left running by a crash count as waiting, not as short
      {"auto", 12, 14, 6, true, {auto_mcp(12), auto_cla(2)}},
      {"auto", 12, 17, 6, false, {auto_cla(17)}},
      // nothing waiting: still one classic phase, so the round has an executor
      {"auto", 0, 0, 2, true, {auto_cla(0)}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.modo + " " + std::to_string(c.curtos) + "/" + std::to_string(c.pendentes) + "/" +
                 std::to_string(c.n_mt5) + (c.chave ? " com chave" : " sem chave"));
    EXPECT_EQ(agente::_fases(c.modo, c.curtos, c.pendentes, c.n_mt5, c.chave), c.fases);
  }
}
