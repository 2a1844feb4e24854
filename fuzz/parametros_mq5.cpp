// Any bytes as a robot's .mq5 source: reading its inputs and switching off
// StrategyQuant X's verbose log never fail, and keep their promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/parametros_mq5.hpp"
#include "quorvex/servicos/robos.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t n) {
  using namespace quorvex;
  const std::string bytes(reinterpret_cast<const char*>(dados), n);
  const std::string texto = parametros_mq5::decodificar(bytes);
  if (!utf8_valido(texto)) std::abort();
  const Json r = parametros_mq5::ler(bytes);
  if (!r["parametros"].is_array() || r["parametros"].size() > parametros_mq5::MAX_PARAMETROS) std::abort();
  escrever_json(r);  // every text in it is valid UTF-8
  auto [novo, mudou] = robos::desligar_log_sqx(bytes);
  if (!mudou && novo != bytes) std::abort();
  const bool utf16 = n >= 2 && ((dados[0] == 0xFF && dados[1] == 0xFE) || (dados[0] == 0xFE && dados[1] == 0xFF));
  if (mudou && !utf16) {
    // Only digits changed, each to "0".
    if (novo.size() != bytes.size()) std::abort();
    for (std::size_t i = 0; i < n; ++i)
      if (novo[i] != bytes[i] && !(novo[i] == '0' && (bytes[i] == '1' || bytes[i] == '2'))) std::abort();
  }
  return 0;
}
