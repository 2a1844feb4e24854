// The build stamp. The packaging step generates "carimbo_gerado.hpp" with the
// delivered version; a development build has no such file and no values.
#pragma once

#include <optional>
#include <string_view>

#if __has_include("carimbo_gerado.hpp")
#include "carimbo_gerado.hpp"
#else
namespace quorvex::_build {
inline constexpr std::optional<std::string_view> VERSAO = std::nullopt;
inline constexpr std::optional<bool> EMPACOTADO = std::nullopt;
}  // namespace quorvex::_build
#endif
