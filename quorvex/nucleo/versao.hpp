// The program's version and whether it runs as the packaged build, both fixed
// at build time from the stamp (`_build`).
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "quorvex/nucleo/_build.hpp"

namespace quorvex::versao {

/// The pair taken from a stamp's values: both present give them; either
/// missing gives ("dev", false), so the two never come apart.
constexpr std::pair<std::string_view, bool> resolver(std::optional<std::string_view> versao,
                                                     std::optional<bool> empacotado) {
  if (!versao || !empacotado) return {"dev", false};
  return {*versao, *empacotado};
}

/// The stamp's version ("1.0.0" in the delivered build), else "dev".
inline constexpr std::string_view VERSAO = resolver(_build::VERSAO, _build::EMPACOTADO).first;
/// Whether this is the packaged build, else false.
inline constexpr bool EMPACOTADO = resolver(_build::VERSAO, _build::EMPACOTADO).second;

/// The package's own version number, which nothing reads as the program's.
inline constexpr std::string_view VERSAO_PACOTE = "0.1.0";

}  // namespace quorvex::versao
