// The client of a test terminal's own MCP server: a minimal Model Context
// Protocol client, revision "2025-06-18", over the protocol's HTTP transport.
//
// Every message is one JSON-RPC 2.0 object POSTed to the server's address on
// a connection of its own (nothing stays open between exchanges); the reply
// is either one JSON document (a single message or a batch array) or an event
// stream whose "data:" lines carry the messages. The client opens a session
// (`iniciar`), lists the tools (`ferramentas`) and calls one
// (`chamar_ferramenta`). When the server has dropped the session (HTTP 404 to
// a request that carries a session id) it opens a new one by itself, once,
// and sends the request again with a new id.
//
// It knows nothing of the tester tools: their names, arguments and results
// belong to the MCP executor (modo_mcp).
//
// The key: sent only as "Authorization: Bearer <key>"; the client logs
// nothing and writes the key into no message: an error text that would carry
// it (a server echoing the header, say) has it masked. A key holding a
// control character (a line break inside the key file's line) is never sent:
// every exchange then fails with an ErroMCP.
//
// Failures, by kind:
//   ErroMCP    no connection made or the request not sent ("sem conexao com
//              <url>: <reason>"), a status outside 2xx ("HTTP <status>: <up to
//              500 characters of the body>"), no message with the request's
//              id ("resposta sem o id <id>: <up to 500 characters>"), an
//              "error" in the response ("erro do servidor: <error>");
//   ErroHttp   (an ErroSO) once the connection was made: silence past the
//              time limit, a reset, a reply cut short;
//   ErroJSON   a plain (not event-stream) body that is not JSON.
// After any failure the client stays usable; the id counter has moved on.
//
// Not thread-safe: one client is used by one thread at a time (the system
// keeps one per test terminal, used by that terminal's worker only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"

namespace quorvex::mcp_cliente {

/// The protocol revision the client asks for.
inline constexpr const char* VERSAO_PROTOCOLO = "2025-06-18";

/// The client's error: one unaccented Portuguese message and nothing else.
/// Only its prefix "HTTP 404" is ever matched (by the session recovery).
class ErroMCP : public Erro {
 public:
  using Erro::Erro;
};

/// One client for one server address. States: new (no session, no
/// revision), open (after `iniciar`), recovering (inside `_chamar` from the
/// dropped session to the new `iniciar`). Holds no connection; never closed.
class ClienteMCP {
 public:
  /// A new client; no traffic. `timeout` bounds the connection attempt and
  /// each single wait for data (seconds), never a whole exchange.
  explicit ClienteMCP(std::string url, std::optional<std::string> token = std::nullopt, double timeout = 60.0);

  /// Opens a session: "initialize" through `_chamar` (its reply's
  /// "Mcp-Session-Id" becomes `sessao`), `protocolo` set to the result's
  /// "protocolVersion" (or VERSAO_PROTOCOLO when it has none; any revision is
  /// taken), `info_servidor` to the result, then the notification
  /// "notifications/initialized" (an error status or no connection there
  /// still fails the call with ErroMCP, the fields already set). Returns the
  /// "initialize" result.
  Json iniciar();

  /// Every tool description of the server, the pages of "tools/list"
  /// joined in order; a page whose "nextCursor" is absent, null or "" is the
  /// last. No bound on the number of pages.
  std::vector<Json> ferramentas();

  /// Calls one tool ("tools/call" with "name" and "arguments") and returns
  /// the tool result as the server sent it. A result marked "isError" is
  /// returned like any other: the caller reads it.
  Json chamar_ferramenta(const std::string& nome, const Json& argumentos);

  /// One request with the session recovery: id = the next value of the
  /// counter, "params" = `params` when given and not empty, else {}. On an
  /// ErroMCP "HTTP 404..." to a request other than "initialize" while a
  /// session id is held: forgets `sessao` and `protocolo`, calls `iniciar`,
  /// and sends the same request once more with the next id; a failure there
  /// reaches the caller unchanged. Every other failure reaches the caller.
  Json _chamar(const std::string& metodo, const std::optional<Json>& params = std::nullopt);

  /// One HTTP exchange of `corpo` (written ASCII-only). Headers built afresh:
  /// Content-Type, Accept, then Authorization (a non-empty token),
  /// Mcp-Session-Id (a non-empty session) and MCP-Protocol-Version (a
  /// non-empty revision). A success reply's non-empty "Mcp-Session-Id"
  /// replaces `sessao`. With `esperar_resposta` false the body is dropped and
  /// none is returned; otherwise the `result` of the first message whose
  /// "id" equals the request's (as JSON values), {} when it has none. No
  /// redirect is followed.
  std::optional<Json> _post(const Json& corpo, bool esperar_resposta = true);

  std::string url;                    ///< the address every message is posted to, unchanged
  std::optional<std::string> token;   ///< the server's key; sent when not empty
  double timeout;                     ///< seconds: connection attempt and each wait for data
  std::optional<std::string> sessao;     ///< the session id the server gave last
  std::optional<std::string> protocolo;  ///< the revision agreed by the last `iniciar`
  Json info_servidor = Json::object();   ///< the whole result of the last "initialize"

  /// The id the next request gets (1, 2, 3, ... for the life of the client).
  std::int64_t proximo_id() const { return _ids; }

 private:
  /// `texto` with the key masked, for every text that goes into an ErroMCP.
  std::string _sem_chave(std::string texto) const;

  std::int64_t _ids = 1;
};

/// The text items of a tool result joined: the "content" list (absent:
/// empty), the items whose "type" is "text" in order, each one's "text"
/// (absent: ""), with one line feed between items. No text item: "".
std::string texto_do_resultado(const Json& resultado);

/// The messages of a reply body. `texto` stripped of blanks at both ends;
/// empty gives none. An event stream (`tipo` holds "text/event-stream", or the
/// stripped text begins with "data:", "event:" or "id:"): lines split at LF,
/// CR LF and CR, one empty line added; "data:" lines (at the first character)
/// collect their trimmed rest, a blank line ends an event whose parts, joined
/// by line feeds, are decoded as JSON (an event that fails to decode is
/// dropped); every other line is ignored. Otherwise plain JSON: an array
/// gives its elements (a batch), anything else that one message; a decoding
/// failure raises ErroJSON.
std::vector<Json> _mensagens(std::string_view texto, std::string_view tipo);

}  // namespace quorvex::mcp_cliente
