// Any bytes as lines to the program's AI tool server (`tarvelon mcp`),
// through its own line handler over a private program folder with the terms
// accepted and the agent's console faked. Each line gets no reply or one
// line of strict JSON, a JSON-RPC 2.0 reply; nothing raises.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "comum.hpp"
#include "quorvex/mcp/mcp_servidor.hpp"
#include "quorvex/nucleo/config.hpp"
#include "quorvex/servicos/termos.hpp"
#include "quorvex/web/tela.hpp"

namespace {

using namespace quorvex;

mcp_servidor::Servidor& servidor() {
  static mcp_servidor::Servidor* s = [] {
    const auto& raiz = fuzz::pasta_propria("mcp_linha");
    tela::App::abrir_agente = [](const std::vector<std::string>&, const std::filesystem::path&) {};
    termos::aceitar(raiz, termos::VERSAO, true, "pt");
    auto* app = new tela::App(raiz, Config{});
    auto* f = new mcp_servidor::Ferramentas(*app);
    return new mcp_servidor::Servidor(*f);
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t n) {
  std::string_view resto(reinterpret_cast<const char*>(dados), n);
  while (true) {
    const size_t fim = resto.find('\n');
    const std::string_view linha = resto.substr(0, fim);
    if (auto r = servidor().responder(linha)) {
      if (r->find('\n') != std::string::npos || !fuzz::json_estrito(*r) || ler_json(*r).value("jsonrpc", "") != "2.0") {
        std::fprintf(stderr, "resposta ruim: %s\n", r->c_str());
        std::abort();
      }
    }
    if (fim == std::string_view::npos) break;
    resto.remove_prefix(fim + 1);
  }
  return 0;
}
