// Any bytes as lines to the companion's MCP server (`tarvelon corvath-mcp`),
// through its own line handler over a private companion folder holding one
// account, with the person's confirmation always refused and no wait for the
// robot. Each line gets no reply or one line of strict JSON, a JSON-RPC 2.0
// reply; nothing raises.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "comum.hpp"
#include "quorvex/mcp/corvath_mcp.hpp"
#include "quorvex/nucleo/plataforma.hpp"

namespace {

using namespace quorvex;

const char* const STATUS = R"({
  "conta": {"login": "123", "corretora": "Demo", "capital": 10000, "moeda": "USD"},
  "dia": {"resultado": -50, "perda": 50, "limite": 300},
  "trava": {"travada": false, "motivo": ""},
  "comparacao_tv": {"vencida": false},
  "mesa": {"ligado": false},
  "regras": {},
  "robos": [
    {"magic": 101, "nome": "Alfa", "simbolo": "EURUSD", "estado": "ok", "trades": 40, "ganhos": 25, "perdas": 15,
     "soma_ganhos": 900, "soma_perdas": 600, "lucro_total": 300, "dd_max": 200, "dd_backtest": 250, "lote": 0.1,
     "multiplo": 1.5, "limite": 375, "pct_limite": 53.3, "carteira": "FX"},
    {"magic": 102, "nome": "Beta", "simbolo": "WIN", "estado": "bloqueado", "motivo": "limite", "trades": 10}
  ],
  "grupos_ativo": [{"grupo": "Conta", "total_conta": true, "robos": 2, "trades": 50, "lucro_total": 300}],
  "grupos_carteira": []
})";

corvath_mcp::Servidor& servidor() {
  static corvath_mcp::Servidor* s = [] {
    const auto& pasta = fuzz::pasta_propria("corvath_mcp_linha");
    plataforma::gravar_arquivo(pasta / "status_123.json", STATUS);
    plataforma::gravar_arquivo(pasta / "diario_123.csv",
                               "data;tipo;magic;texto\r\n2024.01.02 10:00;aviso;101;perto do limite\r\n");
    auto* f = new corvath_mcp::Ferramentas(corvath_mcp::Dados(pasta),
                                           [](const std::string&, const std::string&) { return false; }, 0);
    return new corvath_mcp::Servidor(*f);
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t n) {
  fuzz::cada_linha_mcp(servidor(), std::string_view(reinterpret_cast<const char*>(dados), n));
  return 0;
}
