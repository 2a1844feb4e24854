// Any bytes as lines to the program's AI tool server (`tarvelon mcp`),
// through its own line handler over a private program folder with the terms
// accepted and the agent's console faked. Each line gets no reply or one
// line of strict JSON, a JSON-RPC 2.0 reply; nothing raises.
#include <cstddef>
#include <cstdint>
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
  fuzz::cada_linha_mcp(servidor(), std::string_view(reinterpret_cast<const char*>(dados), n));
  return 0;
}
