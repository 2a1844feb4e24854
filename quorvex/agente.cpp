/*
 * Splits a round's pending tests between MCP and classic phases by counts alone, while the run
 * entry point refuses every call by throwing.
 */
#include "quorvex/agente.hpp"

#include <algorithm>

#include "quorvex/erros.hpp"

namespace quorvex::agente {

std::vector<Fase> _fases(const std::string& modo, long long curtos, long long pendentes, long long n_mt5,
                         bool tem_chave) {
  if (modo == "mcp") return {{"mcp", false, "Modo MCP: os MT5 ficam abertos e os testes vao pelo MCP"}};
  if (modo != "auto") return {{"classico", false, "Modo classico: abre, testa e fecha o MT5 a cada teste"}};
  std::vector<Fase> f;
  // With 3 terminals, 6 short tests qualify and 5 do not; the floor of 1 stops zero terminals from
  // yielding an MCP phase with no tests.
  bool com_mcp = tem_chave && curtos >= std::max(2 * n_mt5, 1LL);
  if (com_mcp)
    f.push_back({"mcp", true, "Modo auto: " + std::to_string(curtos) + " teste(s) curto(s) pelo MCP (MT5 abertos)"});
  long long resto = com_mcp ? pendentes - curtos : pendentes;
  // An empty queue still gets a classic phase, so the list is never empty.
  if (resto > 0 || f.empty())
    f.push_back({"classico", false,
                 "Modo auto: " + std::to_string(resto) +
                     " teste(s) pelo classico (ticks reais, otimizacoes ou poucos testes curtos)"});
  return f;
}

void _rodar(const Config&, const linha_comando::Argumentos&) {
  throw ErroRecusa("O agente ainda nao esta disponivel nesta versao do programa.");
}

}  // namespace quorvex::agente
