// Any bytes as an optimization's .xml sheet: the reader must either work or
// refuse with a value error, and every column must have one value per pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/relatorios/relatorio.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t n) {
  using namespace quorvex;
  try {
    TabelaPasses t = ler_otimizacao_bytes(std::string(reinterpret_cast<const char*>(dados), n));
    for (const ColunaPasses& c : t.colunas)
      if (c.valores.size() != t.linhas()) std::abort();
    if (t.linhas() > 0) t.linha(0);
  } catch (const ErroValor&) {
  }
  return 0;
}
