// What the fuzz targets of the servers share: a private folder for the
// program's files, and the one property every reply has.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"

namespace fuzz {

/// A fresh folder under the system's temporary folder, removed when the
/// process ends normally.
inline const std::filesystem::path& pasta_propria(const char* nome) {
  static const std::filesystem::path p = [nome] {
    std::random_device r;
    auto caminho = std::filesystem::temp_directory_path() /
                   (std::string("tarvelon_fuzz_") + nome + "_" + std::to_string(r()) + std::to_string(r()));
    std::filesystem::create_directories(caminho);
    return caminho;
  }();
  static const bool removida = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    });
    return true;
  }();
  (void)removida;
  return p;
}

/// Whether `texto` is strict JSON (RFC 8259): UTF-8, and no NaN, Infinity or
/// number out of range.
inline bool json_estrito(std::string_view texto) {
  try {
    return quorvex::finito_json(quorvex::ler_json(texto));
  } catch (const quorvex::ErroValor&) {
    return false;
  }
}

}  // namespace fuzz
