// Stand-in for the local language-model server (Ollama's HTTP interface).
//
//   ollama <pasta> [--porta N]
//
// Listens on 127.0.0.1 (a free port unless --porta), writes the port to
// <pasta>/porta.txt once it listens, and answers GET /api/tags and
// POST /api/chat from <pasta>/cenario.json, read again on every request so a
// test can change it while the server runs:
//
//   {"tags": {...}, "chat": {...}, "vida_max_s": 300}
//
// where each of "tags" and "chat" may hold
//   "modelos": ["a", "b"]   (tags) the installed names; default ["qwen3:32b"]
//   "resposta": "texto"     (chat) the reply's message.content; default "ok"
//   "status": 404, "corpo": "..."  an exact status and raw body instead
//   "atraso_s": 1.5          wait before answering
//   "calado": true           never answer (until the server stops)
// Every request is appended to <pasta>/pedidos.jsonl as one JSON line:
// {"metodo", "alvo", "content_type", "corpo"}. It ends on SIGTERM or SIGINT,
// or after "vida_max_s" seconds, so no stand-in outlives its test.
#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "quorvex/nucleo/json.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "servidor_http.hpp"

using quorvex::Json;
namespace fs = std::filesystem;

namespace {

std::atomic<bool> fim{false};
void ao_sinal(int) { fim = true; }

Json cenario(const fs::path& pasta) {
  try {
    return quorvex::ler_json_arquivo(pasta / "cenario.json");
  } catch (...) {
    return Json::object();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const fs::path pasta = quorvex::plataforma::caminho_utf8(argv[1]);
  int porta = 0;
  for (int i = 2; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--porta") porta = std::atoi(argv[i + 1]);
  std::signal(SIGTERM, ao_sinal);
  std::signal(SIGINT, ao_sinal);

  std::mutex trava_registro;
  substitutos::ServidorHttp servidor(
      [&](const substitutos::PedidoHttp& p, substitutos::Canal& canal) {
        {
          Json linha = Json::object();
          linha["metodo"] = p.metodo;
          linha["alvo"] = p.alvo;
          linha["content_type"] = p.cabecalho("Content-Type").value_or("");
          linha["corpo"] = p.corpo;
          std::lock_guard<std::mutex> t(trava_registro);
          quorvex::plataforma::acrescentar_arquivo(pasta / "pedidos.jsonl", quorvex::escrever_json(linha) + "\n");
        }
        const Json c = cenario(pasta);
        const std::string caminho = p.caminho();
        const char* chave = caminho == "/api/tags" ? "tags" : caminho == "/api/chat" ? "chat" : nullptr;
        if (!chave) {
          canal.responder(404, {{"Content-Type", "text/plain"}}, "404 page not found");
          return;
        }
        const Json regra = c.contains(chave) && c[chave].is_object() ? c[chave] : Json::object();
        if (regra.value("calado", false)) {
          canal.esperar_parada(3600);
          return;
        }
        const double atraso = regra.value("atraso_s", 0.0);
        if (atraso > 0 && canal.esperar_parada(atraso)) return;
        if (regra.contains("status") || regra.contains("corpo")) {
          canal.responder(regra.value("status", 200), {{"Content-Type", "application/json"}},
                          regra.value("corpo", std::string()));
          return;
        }
        Json corpo = Json::object();
        if (std::string(chave) == "tags") {
          Json lista = Json::array();
          const Json nomes = regra.contains("modelos") ? regra["modelos"] : Json::array({"qwen3:32b"});
          for (const Json& n : nomes) lista.push_back(Json{{"name", n}, {"size", 1}});
          corpo["models"] = lista;
        } else {
          corpo["model"] = "substituto";
          corpo["message"] = Json{{"role", "assistant"}, {"content", regra.value("resposta", std::string("ok"))}};
          corpo["done"] = true;
        }
        canal.responder(200, {{"Content-Type", "application/json; charset=utf-8"}},
                        quorvex::escrever_json(corpo, {.so_ascii = false}));
      },
      porta);

  quorvex::plataforma::gravar_atomico(pasta / "porta.txt", std::to_string(servidor.porta()));
  const double vida = cenario(pasta).value("vida_max_s", 300.0);
  const auto limite = std::chrono::steady_clock::now() + std::chrono::duration<double>(vida);
  while (!fim && std::chrono::steady_clock::now() < limite)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  servidor.parar();
  return 0;
}
