/*
 * Reads the machine's cores and memory through plataforma and turns them, or the `quantos`
 * setting, into a number of test terminals. Only "auto" leads to a reading of the system; an
 * explicit number skips it, and both paths end in the same cap and floor.
 */
#include "quorvex/testes/pc.hpp"

#include <algorithm>
#include <cmath>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex {

// With 8 physical cores and 16 GB, cores allow 6 and memory floor(16 * 0.75 / 1.5) = 8, so the
// answer is 6.
int InfoPC::terminais_sugeridos() const {
  int por_nucleo = std::max(1, nucleos_fisicos - NUCLEOS_LIVRES);
  int por_memoria = std::max(1, static_cast<int>(std::floor(memoria_total_gb * FRACAO_MEMORIA / GB_POR_TERMINAL)));
  return std::max(1, std::min(por_nucleo, por_memoria));
}

InfoPC info() {
  auto& s = plataforma::sistema();
  plataforma::Memoria m = s.memoria();
  int logicos = s.nucleos_logicos();
  int fisicos = s.nucleos_fisicos();
  // A physical count of 0 or less falls back to the logical one: 0 and 8 give 8 and 8, 0 and 0
  // give 1 and 1.
  if (fisicos <= 0) fisicos = logicos > 0 ? logicos : 1;
  if (logicos <= 0) logicos = 1;
  return InfoPC{fisicos, logicos, arredondar(static_cast<double>(m.total) / GB, 1),
                arredondar(static_cast<double>(m.disponivel) / GB, 1)};
}

int quantos_terminais(const Json& config_valor, std::optional<int> maximo, std::optional<int> diagnostico) {
  std::int64_t n = 0;
  if (config_valor.is_string() && minusculas(config_valor.get<std::string>()) == "auto") {
    n = info().terminais_sugeridos();
    if (diagnostico && *diagnostico != 0) n = std::min<std::int64_t>(n, *diagnostico);
  } else if (config_valor.is_string()) {
    auto v = ler_inteiro(config_valor.get<std::string>());
    if (!v) throw ErroValor("quantos deve ser \"auto\" ou um numero inteiro: " + config_valor.get<std::string>());
    n = *v;
  } else if (config_valor.is_boolean()) {
    n = config_valor.get<bool>() ? 1 : 0;
  } else if (config_valor.is_number()) {
    double x = como_double(config_valor);
    if (!std::isfinite(x)) throw ErroValor("quantos deve ser \"auto\" ou um numero inteiro: " + escrever_json(config_valor));
    // An integer from 2^63 up asks for more than any PC has: the cap below.
    n = config_valor.is_number_float() ? static_cast<std::int64_t>(std::trunc(x))
                                       : inteiro_json(config_valor)->int64().value_or(INT64_MAX);
  } else {
    throw ErroValor("quantos deve ser \"auto\" ou um numero inteiro: " + escrever_json(config_valor));
  }
  if (maximo) n = std::min<std::int64_t>(n, *maximo);
  // The upper bound, 1048576, keeps the conversion to int in range. The floor comes last, so a
  // setting of -3 or a `maximo` of 0 still gives 1.
  return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(n, 1 << 20)));
}

}  // namespace quorvex
