/*
 * Answers MCP requests over a `ServidorHttp`, whose connection threads all enter through `tratar`.
 * A request is recorded, checked for path, verb and key, offered to the interceptor, and then
 * matched to a session and a method; replies to JSON-RPC requests leave through `responder`, which
 * wraps them in the current reply form. The registration and query methods run on the test's
 * threads and share tools, sessions and records with the handlers under `m_`. Callbacks are copied
 * under that lock and run after it is released.
 */
#include "servidor_mcp.hpp"

#include <algorithm>
#include <utility>

namespace substitutos {

using quorvex::Json;

std::string RecebidoMCP::metodo() const {
  if (!mensagem.is_object()) return "";
  auto m = mensagem.find("method");
  return m != mensagem.end() && m->is_string() ? m->get<std::string>() : "";
}

// The options must be in place before the server is created, since it listens from construction on
// and a request can reach `tratar` before `http_` is even assigned.
ServidorMCP::ServidorMCP(OpcoesServidorMCP op, int porta) : op_(std::move(op)) {
  http_ = std::make_unique<ServidorHttp>([this](const PedidoHttp& p, Canal& c) { tratar(p, c); }, porta);
}

// Stopping waits for the connection threads, which use the members through the captured `this`, so
// it has to come before any member is destroyed.
ServidorMCP::~ServidorMCP() { parar(); }

void ServidorMCP::parar() {
  if (http_) http_->parar();
}

void ServidorMCP::ferramenta(const std::string& nome, const std::string& descricao, FerramentaMCP f) {
  std::lock_guard<std::mutex> g(m_);
  // A name registered again keeps its place in the listing; only its description and function
  // change.
  if (!ferramentas_.count(nome)) ordem_.push_back(nome);
  ferramentas_[nome] = {descricao, std::move(f)};
}

void ServidorMCP::interceptar(InterceptarMCP f) {
  std::lock_guard<std::mutex> g(m_);
  interceptar_ = std::move(f);
}

void ServidorMCP::ao_chamar(std::function<void(const std::string&)> f) {
  std::lock_guard<std::mutex> g(m_);
  ao_chamar_ = std::move(f);
}

void ServidorMCP::derrubar_sessoes() {
  std::lock_guard<std::mutex> g(m_);
  // The id counter is not reset, so a dropped id is never handed out again and stays unknown.
  sessoes_.clear();
}

void ServidorMCP::forma(const std::string& f) {
  std::lock_guard<std::mutex> g(m_);
  // The only option that changes after construction, which is why the handlers read the others
  // without the lock.
  op_.forma = f;
}

std::vector<RecebidoMCP> ServidorMCP::recebidos() const {
  std::lock_guard<std::mutex> g(m_);
  return recebidos_;
}

std::vector<std::string> ServidorMCP::ferramentas_chamadas() const {
  std::lock_guard<std::mutex> g(m_);
  return chamadas_;
}

int ServidorMCP::porta() const { return http_->porta(); }

std::string ServidorMCP::url() const { return http_->endereco() + op_.caminho; }

namespace {

Json erro_rpc(const Json& id, int codigo, const std::string& msg) {
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["error"] = Json::object({{"code", codigo}, {"message", msg}});
  return r;
}

Json resultado_rpc(const Json& id, Json resultado) {
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["result"] = std::move(resultado);
  return r;
}

void json_de_erro(Canal& c, int status, const std::string& msg) {
  c.responder(status, {{"Content-Type", "application/json"}},
              quorvex::escrever_json(Json::object({{"error", msg}})));
}

}  // namespace

void ServidorMCP::responder(Canal& c, const Json& resposta, const std::vector<CabecalhoHttp>& extra) {
  // Copied so that the lock is not held while writing to a client that may read slowly.
  std::string forma;
  {
    std::lock_guard<std::mutex> g(m_);
    forma = op_.forma;
  }
  std::vector<CabecalhoHttp> cab = extra;
  Json progresso = Json::object(
      {{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", Json::object({{"progress", 1}})}});
  if (forma == "sse" || forma == "sse_sem_fim") {
    cab.emplace_back("Content-Type", "text/event-stream");
    // A blank line ends an event. The comment line belongs to the second event and must be skipped
    // by the client; that event ends with a single line break here, and only "sse" adds the one
    // that completes it.
    std::string corpo = "event: message\nid: 1\ndata: " + quorvex::escrever_json(progresso) + "\n\n" +
                        ": comentario\nevent: message\nid: 2\ndata: " + quorvex::escrever_json(resposta) + "\n";
    if (forma == "sse") corpo += "\n";
    c.responder(200, cab, corpo);
    return;
  }
  cab.emplace_back("Content-Type", "application/json");
  if (forma == "lote") {
    c.responder(200, cab, quorvex::escrever_json(Json::array({progresso, resposta})));
    return;
  }
  c.responder(200, cab, quorvex::escrever_json(resposta));
}

void ServidorMCP::tratar(const PedidoHttp& p, Canal& c) {
  RecebidoMCP rec;
  rec.http = p;
  try {
    rec.mensagem = quorvex::ler_json(p.corpo);
  } catch (const std::exception&) {
    // Null marks a body that is not JSON; the request is still recorded and can still be
    // intercepted.
    rec.mensagem = nullptr;
  }
  InterceptarMCP intercepta;
  {
    std::lock_guard<std::mutex> g(m_);
    // Comes before every check, so requests refused with 401 or 404 also show up in `recebidos`.
    recebidos_.push_back(rec);
    intercepta = interceptar_;
  }
  if (p.caminho() != op_.caminho) return json_de_erro(c, 404, "not found");
  if (p.metodo != "POST") return json_de_erro(c, 405, "method not allowed");
  if (!op_.chave.empty() && p.cabecalho("Authorization").value_or("") != "Bearer " + op_.chave)
    return json_de_erro(c, 401, "unauthorized");
  // Runs ahead of the JSON and session checks, so an interceptor can also receive a null message
  // or an unknown session.
  if (intercepta && intercepta(rec, c)) return;

  const Json& m = rec.mensagem;
  // A JSON array is refused here too, so batches sent by a client get -32700.
  if (!m.is_object()) {
    c.responder(400, {{"Content-Type", "application/json"}},
                quorvex::escrever_json(erro_rpc(nullptr, -32700, "parse error")));
    return;
  }
  const std::string metodo = rec.metodo();
  // Presence decides, not value: a message with "id": null is still answered as a request.
  const bool tem_id = m.contains("id");
  const Json id = tem_id ? m["id"] : Json();

  // Handled ahead of the session check because the client has no id yet. Each call opens another
  // session and leaves the earlier ones valid.
  if (metodo == "initialize") {
    std::vector<CabecalhoHttp> extra;
    if (op_.dar_sessao) {
      std::lock_guard<std::mutex> g(m_);
      std::string s = "sessao-" + std::to_string(proxima_sessao_++);
      sessoes_.insert(s);
      extra.emplace_back("Mcp-Session-Id", s);
    }
    Json r = Json::object();
    if (!op_.protocolo.empty()) r["protocolVersion"] = op_.protocolo;
    r["capabilities"] = Json::object({{"tools", Json::object()}});
    r["serverInfo"] = Json::object({{"name", "MetaTrader 5 (substituto)"}, {"version", "6230"}});
    return responder(c, resultado_rpc(id, r), extra);
  }

  // Applies to notifications and "ping" as well.
  if (op_.dar_sessao) {
    auto s = p.cabecalho("Mcp-Session-Id");
    if (!s) return json_de_erro(c, 400, "missing session");
    bool conhecida;
    {
      std::lock_guard<std::mutex> g(m_);
      conhecida = sessoes_.count(*s) > 0;
    }
    if (!conhecida) return json_de_erro(c, 404, "session not found");
  }

  if (!tem_id) {  // a notification
    c.responder(202, {}, "");
    return;
  }

  if (metodo == "tools/list") {
    Json lista = Json::array();
    size_t inicio = 0;
    const Json& params = m.contains("params") ? m["params"] : Json();
    // The cursor is the decimal index of the next tool. With 5 tools and `por_pagina` 2, the pages
    // cover 0-1, 2-3 and 4, with "nextCursor" "2", then "4", then absent. An index past the end
    // gives an empty list.
    if (params.is_object() && params.contains("cursor") && params["cursor"].is_string())
      inicio = std::stoul(params["cursor"].get<std::string>());
    size_t fim;
    {
      std::lock_guard<std::mutex> g(m_);
      fim = op_.por_pagina > 0 ? std::min(ordem_.size(), inicio + static_cast<size_t>(op_.por_pagina)) : ordem_.size();
      for (size_t i = inicio; i < fim; ++i) {
        const std::string& nome = ordem_[i];
        lista.push_back(Json::object({{"name", nome},
                                      {"description", ferramentas_[nome].first},
                                      {"inputSchema", Json::object({{"type", "object"}})}}));
      }
      Json r = Json::object({{"tools", lista}});
      if (fim < ordem_.size()) r["nextCursor"] = std::to_string(fim);
      lista = r;
    }
    return responder(c, resultado_rpc(id, lista), {});
  }

  if (metodo == "tools/call") {
    const Json& params = m.contains("params") ? m["params"] : Json();
    std::string nome = params.is_object() && params.contains("name") && params["name"].is_string()
                           ? params["name"].get<std::string>()
                           : "";
    FerramentaMCP f;
    std::function<void(const std::string&)> aviso;
    {
      std::lock_guard<std::mutex> g(m_);
      // Recorded before the lookup, so unknown names, and "" for a missing one, are listed too.
      chamadas_.push_back(nome);
      aviso = ao_chamar_;
      auto it = ferramentas_.find(nome);
      if (it != ferramentas_.end()) f = it->second.second;
    }
    // Called without the lock, which is not recursive: the callback, like the tool below, may call
    // back into this object's public methods.
    if (aviso) aviso(nome);
    if (!f) return responder(c, erro_rpc(id, -32602, "Unknown tool: " + nome), {});
    Json args = params.is_object() && params.contains("arguments") ? params["arguments"] : Json::object();
    Json resultado;
    try {
      resultado = f(args, c);
    } catch (const ErroRpc& e) {
      return responder(c, erro_rpc(id, e.codigo, e.what()), {});
    }
    return responder(c, resultado_rpc(id, resultado), {});
  }

  if (metodo == "ping") return responder(c, resultado_rpc(id, Json::object()), {});
  responder(c, erro_rpc(id, -32601, "Method not found: " + metodo), {});
}

}  // namespace substitutos
