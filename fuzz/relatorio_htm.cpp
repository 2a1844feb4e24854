// Any bytes as a tester .htm report: the reader, the trade list and both
// metric mappings must either work or refuse with a value error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/relatorios/metricas.hpp"
#include "quorvex/relatorios/relatorio.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t n) {
  using namespace quorvex;
  try {
    Relatorio r = ler_relatorio_bytes(std::string(reinterpret_cast<const char*>(dados), n));
    std::vector<Trade> tr = trades(r);
    calcular(tr);
    extras(tr, r.deposito() > 0 ? r.deposito() : 10000.0, "M5");
    build_mt5(r);
    swap_total(r);
  } catch (const ErroValor&) {
  }
  return 0;
}
