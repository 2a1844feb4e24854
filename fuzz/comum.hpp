// What the fuzz targets of the servers share: a private folder for the
// program's files, the one property every reply has, and the MCP servers'
// line loop.
#pragma once

#include <cstdio>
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

/// Hands each line of `bytes` to the MCP server's line handler: each gets no
/// reply or one line of strict JSON, a JSON-RPC 2.0 reply; anything else aborts.
template <class Servidor>
void cada_linha_mcp(Servidor& servidor, std::string_view bytes) {
  while (true) {
    const size_t fim = bytes.find('\n');
    const std::string_view linha = bytes.substr(0, fim);
    if (auto r = servidor.responder(linha)) {
      if (r->find('\n') != std::string::npos || !json_estrito(*r) ||
          quorvex::ler_json(*r).value("jsonrpc", "") != "2.0") {
        std::fprintf(stderr, "resposta ruim: %s\n", r->c_str());
        std::abort();
      }
    }
    if (fim == std::string_view::npos) break;
    bytes.remove_prefix(fim + 1);
  }
}

}  // namespace fuzz
