// The MCP line server: JSON-RPC 2.0 over standard input and output, one
// message per line, handled on one thread, with no MCP library.
//
// Both MCP servers of the program speak through it. Each gives its own
// identity (name, version, protocol version, instructions, logger), its tool
// table, the tool bodies, the gate in front of every tool call and its own
// request error; the framing, the four methods, the error codes and the reply
// forms are the same for both.
//
// Methods: "initialize", "ping", "tools/list", "tools/call"; any other is
// answered -32601. Error replies, all of them:
//   -32700 "JSON invalido"                      the line is not one JSON value (id null)
//   -32600 "pedido invalido"                    JSON, but not an object (id null)
//   -32601 "metodo nao suportado: <method>"     a method other than the four
//   -32602 "ferramenta desconhecida: <name>"    tools/call of a name outside the table,
//                                               or with arguments that are not an object
//   -32603 "erro interno: <text>"               any other failure while a request is handled
// A tool that refuses with the server's request error, a value error, a key,
// type or operating-system error answers a tool result marked as an error
// whose text is "Nao deu: " and the error's text (a missing key reads as its
// name in single quotes). Nothing but protocol lines reaches the output.
#pragma once

#include <exception>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "quorvex/json.hpp"

namespace quorvex::mcp_servidor {

/// One row of a tool table: what "tools/list" shows of a tool.
struct Definicao {
  std::string nome;                      ///< the tool's name, also the name of its body
  std::string descricao;                 ///< English text the AI client reads
  Json propriedades = Json::object();    ///< argument name -> JSON schema, in order
  std::vector<std::string> requeridos;   ///< required argument names (may be empty)
};

/// The "tools/list" entries of a table, in its order: {"name", "description",
/// "inputSchema": {"type": "object", "properties", "required"}}, "required"
/// present also when empty. Never fails.
Json lista_ferramentas(const std::vector<Definicao>& definicoes);

/// Who the server is, as "initialize" answers.
struct Identidade {
  std::string nome;        ///< "serverInfo" name
  std::string versao;      ///< "serverInfo" version (the server's, not the program's)
  std::string protocolo;   ///< protocol version answered when the client names none
  std::string instrucoes;  ///< "instructions"
  std::string logger;      ///< logger of the server's lines ("quorvex.mcp", "corvath.mcp")
};

/// A tool body: takes the call's arguments object, answers the short text.
using Ferramenta = std::function<std::string(const Json& argumentos)>;

/// The gate in front of every tool call: none lets the tool run; a text
/// refuses the call, which is answered as an error result with that text
/// (the whole text, "Nao deu: " included). Called on every "tools/call".
using Portao = std::function<std::optional<std::string>()>;

/// Whether `e` is the server's own request error. Request errors that derive
/// from ErroValor are recognised without it.
using ErroDoPedido = std::function<bool(const std::exception& e)>;

class Servidor {
 public:
  /// A server on the table `definicoes` whose names are dispatched to the
  /// bodies of `ferramentas` of the same names (`nomes`, fixed now: a body
  /// whose name is not in the table is never called). Raises ErroArgumento
  /// when a name of the table has no body.
  Servidor(Identidade identidade, std::vector<Definicao> definicoes, std::map<std::string, Ferramenta> ferramentas,
           Portao portao = {}, ErroDoPedido erro_do_pedido = {});
  virtual ~Servidor() = default;

  /// The reply to one decoded message (an object), or none when no reply is
  /// due: a message without "id" or with "id" null is not handled at all.
  /// Every failure inside becomes the error -32603 "erro interno: " and a
  /// log line "mcp: erro em <method>: <text>"; it never raises.
  std::optional<Json> tratar(const Json& msg);

  /// Runs the tool `nome` (a name of `nomes`) with `args` (an object) behind
  /// the gate; answers the tool result {"content": [{"type": "text", "text"}],
  /// "isError"}. Raises the failures that are not tool results (tratar turns
  /// them into -32603).
  Json _chamar(const std::string& nome, const Json& args);

  /// Reads one message per line of `entrada` until it ends and writes each
  /// reply as one JSON line to `saida` (", " and ": " separators, characters
  /// outside ASCII as themselves), flushed at once. A line of blanks gets no
  /// reply. Raises ErroSO when `saida` fails (the client is gone).
  void rodar(std::istream& entrada, std::ostream& saida);

  /// The callable tool names.
  const std::set<std::string>& nomes() const { return nomes_; }
  const Identidade& identidade() const { return id_; }

 private:
  // The reply to a message that has an id (its failures reach tratar).
  Json despachar(const Json& msg);

  Identidade id_;
  std::vector<Definicao> definicoes_;
  std::map<std::string, Ferramenta> ferramentas_;
  Portao portao_;
  ErroDoPedido erro_do_pedido_;
  std::set<std::string> nomes_;
};

/// The error reply {"jsonrpc": "2.0", "id": id_, "error": {"code", "message"}}.
Json _erro(const Json& id_, int codigo, const std::string& texto);

/// The start shared by the MCP servers' entries: log lines at info level and
/// above on standard error in the dated form with milliseconds, standard
/// output kept as the protocol channel and every other write to it sent to
/// standard error (plataforma::reservar_saida_padrao). Returns the channel.
std::unique_ptr<std::ostream> preparar_processo();

}  // namespace quorvex::mcp_servidor
