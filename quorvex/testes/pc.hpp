// How much the PC can take: cores, memory, and how many test terminals may run
// at once.
#pragma once

#include <cstdint>
#include <optional>

#include "quorvex/nucleo/json.hpp"

namespace quorvex {

inline constexpr std::uint64_t GB = 1073741824ULL;
inline constexpr double GB_POR_TERMINAL = 1.5;  ///< memory planned per terminal with its tester
inline constexpr int NUCLEOS_LIVRES = 2;        ///< physical cores left to the PC
inline constexpr double FRACAO_MEMORIA = 0.75;  ///< share of memory the terminals may take

/// The PC's capacity.
struct InfoPC {
  int nucleos_fisicos;      ///< physical processor cores
  int nucleos_logicos;      ///< logical processors
  double memoria_total_gb;  ///< total memory in GB, one decimal
  double memoria_livre_gb;  ///< memory available now in GB, one decimal

  /// How many terminals the PC can run at once: min(cores - 2, 75% of memory
  /// / 1.5 GB cut to an integer), each at least 1. Reads nothing.
  int terminais_sugeridos() const;
};

/// A fresh reading of the system (through plataforma).
InfoPC info();

/// The number of test terminals to run. `config_valor` is the `quantos`
/// setting: "auto" in any letter case takes the PC's suggestion, lowered by a
/// non-zero `diagnostico`; otherwise a number (cut to an integer) or a text of
/// a decimal integer is obeyed. `maximo` (0 included) caps the count; the
/// result is at least 1. Raises ErroValor for any other text.
int quantos_terminais(const Json& config_valor, std::optional<int> maximo = std::nullopt,
                      std::optional<int> diagnostico = std::nullopt);

}  // namespace quorvex
