// A stand-in for the MCP server built into the MetaTrader 5 terminal: the
// Model Context Protocol over its HTTP transport, as the system's client
// relies on it, on 127.0.0.1 (over `ServidorHttp`).
//
// Protocol:
//   - JSON-RPC 2.0 by POST to the endpoint path ("/mcp"); any other path 404,
//     any other verb 405;
//   - the key: with `chave` set, a request without "Authorization: Bearer
//     <chave>" gets 401 (the key itself is never echoed);
//   - sessions: "initialize" opens one ("Mcp-Session-Id" in its reply, when
//     `dar_sessao`); a later request without the header gets 400, one with an
//     id the server does not hold (never given, or dropped by
//     `derrubar_sessoes`) 404, as MCP servers answer;
//   - a notification gets 202 with no body;
//   - a reply is one JSON document ("json"), an event stream with a progress
//     notification before the response ("sse"), the same without a blank
//     line after the last event ("sse_sem_fim"), or a JSON array holding a
//     notification and the response ("lote");
//   - "tools/list" pages of `por_pagina` tools with "nextCursor";
//   - "tools/call" runs a registered tool (an unknown name: JSON-RPC error
//     -32602). A tool returns the result object; it may throw `ErroRpc` for a
//     JSON-RPC error, or block on the connection (`Canal::esperar_parada`) and
//     throw anything else to close it without a reply.
// Every request is recorded with its headers; every tool name called is
// recorded (and handed to `ao_chamar`) before the tool runs.
//
// `interceptar` lets a test take over the reply of any request (raw bodies,
// odd statuses, silence) after the key check. The stand-in terminal runs one
// of these with its tester tools; tests of the client run one alone.
// Thread-safe: each connection is served on its own thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvex/nucleo/json.hpp"
#include "servidor_http.hpp"

namespace substitutos {

/// One request as the server received it.
struct RecebidoMCP {
  PedidoHttp http;          ///< method, target, headers and body as sent
  quorvex::Json mensagem;   ///< the body parsed (null when it is not JSON)
  std::string metodo() const;  ///< the message's "method" ("" when none)
};

/// A tool's failure as a JSON-RPC error of the response.
class ErroRpc : public std::runtime_error {
 public:
  ErroRpc(int codigo, const std::string& mensagem) : std::runtime_error(mensagem), codigo(codigo) {}
  int codigo;
};

/// A tool: the "arguments" object in, the result object out.
using FerramentaMCP = std::function<quorvex::Json(const quorvex::Json& argumentos, Canal& canal)>;

/// Takes over one request when it returns true (it answered on `canal`).
using InterceptarMCP = std::function<bool(const RecebidoMCP& pedido, Canal& canal)>;

struct OpcoesServidorMCP {
  std::string chave = "";                ///< bearer key required; empty: none
  bool dar_sessao = true;                ///< give and require a session id
  std::string forma = "json";            ///< "json", "sse", "sse_sem_fim" or "lote"
  std::string protocolo = "2025-06-18";  ///< "protocolVersion" answered; empty: the member left out
  int por_pagina = 0;                    ///< tools per "tools/list" page; 0: one page
  std::string caminho = "/mcp";          ///< the endpoint path
};

class ServidorMCP {
 public:
  /// Listens on 127.0.0.1:`porta` (0: a free one) at once.
  explicit ServidorMCP(OpcoesServidorMCP op = {}, int porta = 0);
  ~ServidorMCP();
  ServidorMCP(const ServidorMCP&) = delete;
  ServidorMCP& operator=(const ServidorMCP&) = delete;

  /// Registers (or replaces) a tool, listed in registration order.
  void ferramenta(const std::string& nome, const std::string& descricao, FerramentaMCP f);
  void interceptar(InterceptarMCP f);
  /// Called with every tool name that "tools/call" receives, before it runs.
  void ao_chamar(std::function<void(const std::string&)> f);
  /// Forgets every session: requests carrying one get 404 from now on.
  void derrubar_sessoes();
  /// Changes the reply form from now on.
  void forma(const std::string& f);

  std::vector<RecebidoMCP> recebidos() const;
  std::vector<std::string> ferramentas_chamadas() const;
  int porta() const;
  /// "http://127.0.0.1:<porta>/mcp".
  std::string url() const;
  void parar();

 private:
  void tratar(const PedidoHttp& p, Canal& c);
  void responder(Canal& c, const quorvex::Json& resposta, const std::vector<CabecalhoHttp>& extra);

  OpcoesServidorMCP op_;
  mutable std::mutex m_;
  std::vector<RecebidoMCP> recebidos_;
  std::vector<std::string> chamadas_;
  std::vector<std::string> ordem_;
  std::map<std::string, std::pair<std::string, FerramentaMCP>> ferramentas_;
  std::set<std::string> sessoes_;
  int proxima_sessao_ = 1;
  InterceptarMCP interceptar_;
  std::function<void(const std::string&)> ao_chamar_;
  std::unique_ptr<ServidorHttp> http_;
};

}  // namespace substitutos
