// Any bytes as POST requests to the web interface, through the server's own
// pipeline (`tela::responder`), over a private program folder with the terms
// accepted and the services that would act outside it faked: no console
// opens, no update is fetched, nothing waits for the companion. An input
// that begins with "POST " is the whole request as sent; any other picks a
// route by its first byte and is that action's body. Every request gets one
// whole reply: a status line, headers whose length is the body's, and a
// body that is strict JSON whenever it says it is JSON. Nothing raises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "comum.hpp"
#include "quorvex/nucleo/config.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/servicos/termos.hpp"
#include "quorvex/web/tela.hpp"

namespace {

using namespace quorvex;

const std::vector<std::string> ROTAS = {
    "/api/termos/aceitar",        "/api/corvath/acao",          "/api/corvath/limites",
    "/api/atualizacao/verificar", "/api/atualizacao/instalar",  "/api/preparar/comecar",
    "/api/fila/pausar",           "/api/fila/retomar",          "/api/wf/apagar",
    "/api/lixeira_testes/apagar_de_vez", "/api/robos/lixeira/apagar_de_vez", "/api/avisos/limpar",
    "/api/painel/apagar",         "/api/painel/esconder",       "/api/fila/cancelar",
    "/api/fila/repetir",          "/api/fila/confirmar",        "/api/agente/iniciar",
    "/api/agente/parar",          "/api/novo/previa",           "/api/novo/enviar",
    "/api/novo/varios/previa",    "/api/novo/varios/enviar",    "/api/wf/analisar",
    "/api/traducoes/salvar",      "/api/traducoes/desfazer",    "/api/wf/ticks",
    "/api/explicar",              "/api/pc/limpar",             "/api/pc/diagnostico",
    "/api/pc/config",             "/api/robos/recompilar",      "/api/robos/enviar",
    "/api/robos/copiar",          "/api/robos/testar",          "/api/robos/remover",
    "/api/robos/na_fila",         "/api/robos/restaurar",       "/api/resultados/fora",
    "/api/resultados/ticks",      "/api/conta/entrar",          "/api/conta/copiar",
    "/api/conta/conferir",        "/api/etapas/agora",          "/api/resultados/apagar",
    "/api/lixeira_testes/restaurar", "/api/carteira",           "/api/filtro/previa",
    "/api/filtro/salvar",         "/api/nenhuma"};

tela::App& app() {
  static tela::App* a = [] {
    const auto& raiz = fuzz::pasta_propria("pedido_post");
    std::error_code ec;
    std::filesystem::create_directories(raiz / "companheiro", ec);
    // The companion's folder is named by the environment alone (fuzzing runs
    // on POSIX only).
    setenv("CORVATH_PASTA", (raiz / "companheiro").c_str(), 1);
    tela::App::abrir_agente = [](const std::vector<std::string>&, const std::filesystem::path&) {};
    tela::App::_sair = [](int) {};
    tela::App::esperas.corvath_s = 0;
    tela::App::esperas.conferencia_s = 0;
    tela::App::esperas.fechar_s = 0;
    tela::App::esperas.sair_s = 0;
    tela::App::tempo_compilar_s = 0.1;
    tela::App::opcoes_atualizacao.url = "http://127.0.0.1:9/manifesto.json";
    return new tela::App(raiz, Config{});
  }();
  return *a;
}

[[noreturn]] void quebrou(const char* porque, std::string_view resposta) {
  std::fprintf(stderr, "%s\n%.*s\n", porque, static_cast<int>(std::min<size_t>(resposta.size(), 4000)), resposta.data());
  std::abort();
}

/// The header `nome` (compared without case) of a header block; none: "".
std::string cabecalho(std::string_view cabeca, std::string_view nome) {
  for (const std::string& l : dividir(cabeca, "\r\n")) {
    const size_t dois = l.find(':');
    if (dois != std::string::npos && minusculas_ascii(l.substr(0, dois)) == minusculas_ascii(nome))
      return aparar(l.substr(dois + 1));
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t n) {
  tela::App& a = app();
  if (!termos::aceito(a.raiz)) termos::aceitar(a.raiz, termos::VERSAO, true, "pt");
  std::string_view bruto(reinterpret_cast<const char*>(dados), n);
  std::string pedido;
  if (bruto.substr(0, 5) == "POST ") {
    pedido = std::string(bruto);
  } else {
    if (bruto.empty()) return 0;
    const std::string& rota = ROTAS[static_cast<unsigned char>(bruto[0]) % ROTAS.size()];
    const std::string_view corpo = bruto.substr(1);
    pedido = "POST " + rota + " HTTP/1.1\r\nHost: localhost\r\nX-Tarvelon: 1\r\nContent-Type: application/json\r\n"
             "Content-Length: " + std::to_string(corpo.size()) + "\r\n\r\n" + std::string(corpo);
  }
  std::string_view r;
  const std::string resposta = tela::responder(a, pedido);
  r = resposta;
  if (r.empty()) {
    // Only a head that never ends gets no reply (the server waits for it).
    const size_t fim_cabeca = pedido.find("\r\n\r\n");
    if (fim_cabeca != std::string::npos && fim_cabeca <= 65536) quebrou("sem resposta", r);
    return 0;
  }
  if (r.substr(0, 25) == "HTTP/1.1 100 Continue\r\n\r\n") r.remove_prefix(25);
  if (r.substr(0, 9) != "HTTP/1.0 ") quebrou("sem linha de estado", r);
  const size_t fim = r.find("\r\n\r\n");
  if (fim == std::string_view::npos) quebrou("cabecalhos sem fim", r);
  const std::string_view cabeca = r.substr(0, fim), corpo = r.substr(fim + 4);
  if (cabecalho(cabeca, "Content-Length") != std::to_string(corpo.size())) quebrou("Content-Length errado", r);
  if (cabecalho(cabeca, "Content-Type").rfind("application/json", 0) == 0 && !fuzz::json_estrito(corpo))
    quebrou("JSON que nao e estrito", r);
  return 0;
}
