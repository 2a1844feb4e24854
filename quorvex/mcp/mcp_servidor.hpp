// The MCP line server: JSON-RPC 2.0 over standard input and output, one
// message per line, handled on one thread, with no MCP library; and on it the
// program's own AI tool server (`tarvelon mcp`, the second half of this file).
//
// Both MCP servers of the program speak through it. Each gives its own
// identity (name, version, protocol version, instructions, logger), its tool
// table, the tool bodies, the gate in front of every tool call and its own
// request error; the framing, the four methods, the error codes and the reply
// forms are the same for both.
//
// Methods: "initialize", "ping", "tools/list", "tools/call"; any other is
// answered -32601. Error replies, all of them:
//   -32700 "JSON invalido"                      the line is not one JSON value, or not UTF-8 (id null)
//   -32600 "pedido invalido"                    JSON, but not an object, or an object whose id is a
//                                               number no JSON can carry: NaN, Infinity, 1e400 (id null)
//   -32601 "metodo nao suportado: <method>"     a method other than the four
//   -32602 "ferramenta desconhecida: <name>"    tools/call of a name outside the table,
//                                               or with arguments that are not an object
//   -32603 "erro interno: <text>"               any other failure while a request is handled
// A tool that refuses with the server's request error, a value error, a key,
// type or operating-system error answers a tool result marked as an error
// whose text is "Nao deu: " and the error's text (a missing key reads as its
// name in single quotes). Nothing but protocol lines reaches the output, and
// every line is strict JSON (no NaN or Infinity, only UTF-8), so any client's
// parser reads it.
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
#include <string_view>
#include <vector>

#include "quorvex/nucleo/json.hpp"

namespace quorvex::tela {
class App;
}

namespace quorvex::mcp_servidor {

class Ferramentas;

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
  /// The program's AI tool server on `ferramentas` (not owned): identity
  /// "tarvelon" 1.0, the fourteen tools of DEFINICOES, the terms of use
  /// tested at every tool call (termos::aceito of the App's folder, read
  /// afresh each time), the web interface's ErroDoPedido as request error.
  explicit Servidor(Ferramentas& ferramentas);
  virtual ~Servidor() = default;

  /// The reply to one decoded message (an object), or none when no reply is
  /// due: a message without "id" or with "id" null is not handled at all; an
  /// id that is a floating number but not finite gets -32600 with id null
  /// (echoing it back would be no JSON). Every failure inside becomes the
  /// error -32603 "erro interno: " and a log line "mcp: erro em <method>:
  /// <text>"; it never raises.
  std::optional<Json> tratar(const Json& msg);

  /// The reply line to one input line (without its line end), or none: a
  /// line of blanks and a message that needs no reply get none. The line is
  /// read with `ler_json`, so bytes that are not UTF-8 get -32700 like any
  /// other unreadable line. The reply is strict JSON (OpcoesJson::estrito),
  /// ", " and ": " separators, characters outside ASCII as themselves; a
  /// reply that cannot be written (a tool answer holding bytes that are not
  /// UTF-8) becomes -32603 "erro interno: <why>" for the same id, or for id
  /// null when even that cannot be written. Never raises but for lack of
  /// memory.
  std::optional<std::string> responder(std::string_view linha);

  /// Runs the tool `nome` (a name of `nomes`) with `args` (an object) behind
  /// the gate; answers the tool result {"content": [{"type": "text", "text"}],
  /// "isError"}. Raises the failures that are not tool results (tratar turns
  /// them into -32603).
  Json _chamar(const std::string& nome, const Json& args);

  /// Reads one message per line of `entrada` until it ends and writes the
  /// reply of each (`responder`) as one line to `saida`, flushed at once.
  /// Raises ErroSO when `saida` fails (the client is gone).
  void rodar(std::istream& entrada, std::ostream& saida);

  /// The callable tool names.
  const std::set<std::string>& nomes() const { return nomes_; }
  const Identidade& identidade() const { return id_; }

  /// The tools object of the program's server (set by its constructor); none
  /// in a server built on a table of its own.
  Ferramentas* f = nullptr;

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

// ---------------------------------------------------------------------------
// The program's AI tool server (`tarvelon mcp`).
//
// Fourteen tools that call the web interface's services (`tela::App`) inside
// this process, so every check of the web interface applies to the AI client
// too, and answer one short Portuguese text each: tables made by `_tabela`,
// numbers by `_n` and `_pct`. They only read results and queue tests; none
// trades, deletes or cancels, and none starts the agent but
// `iniciar_agente`. Needs neither the web interface nor the agent running.
//
// Arguments are read leniently: a missing value, null, false, 0 or an empty
// text takes the tool's default. A text argument is used unchanged, a number
// in its decimal text form (true as "True", a list or object as its JSON
// text). A row limit is a whole number (a number truncated toward zero, true
// as 1, a text holding a signed whole number) clamped to 1..its maximum; any
// other value is refused with ErroValor (a text, a number that is not finite)
// or ErroTipo (a list or object).
//
// Failures: a service's refusal (tela::ErroDoPedido, acoes::ErroDeAcao) and
// the refusals above reach the AI client as "Nao deu: <sentence>"; a service
// reply that lacks a key read by name raises ErroChave (also "Nao deu: 'k'");
// a member read from a value that is no object is an internal error
// (-32603), as is every other failure.

/// Protocol version answered when the client names none.
inline constexpr const char* PROTOCOLO = "2025-06-18";
/// The server's own version in the "initialize" reply.
inline constexpr const char* VERSAO = "1.0";
/// The "serverInfo" name.
inline constexpr const char* NOME = "tarvelon";
/// The "instructions" of the "initialize" reply.
inline constexpr const char* INSTRUCOES =
    "Bulk backtesting and optimization on MetaTrader 5. Start with 'situacao'. Testing only: it never trades, "
    "deletes or cancels. Results come summarized to save tokens. Tool names, column names and results are in "
    "Portuguese: answer the user in their own language.";

/// The tool catalogue: the fourteen tools in the order of "tools/list" with
/// their English descriptions and input schemas. The walk-forward window
/// kinds offered are the ones the walk-forward accepts ("movel",
/// "ancorado").
extern const std::vector<Definicao> DEFINICOES;
/// The "tools/list" entries of DEFINICOES, built afresh.
Json lista_ferramentas();

/// Words for the status of a check: "ok" -> "ok", "atencao" -> "no limite",
/// "falha" -> "fraco", "sem_dado" -> "sem dado".
extern const std::map<std::string, std::string> STATUS_TEXTO;
/// The header of the result rows (thirteen labels, "teste" ... "overfit
/// (0-100)").
extern const std::vector<std::string> COLS;

/// `v` as a number with `casas` decimals: "-" for null and ""; "inf" for
/// "inf" and plus infinity; a number, or a text holding a decimal number
/// (blanks around it allowed), in fixed point rounded half to even on the
/// stored value (1.005 -> "1.00"), a whole value with 0 decimals as its
/// digits ("35"), minus infinity "-inf", NaN "nan"; any other value as its
/// plain text (`_forma`: "abc", "True"). Never fails.
std::string _n(const Json& v, int casas = 2);
/// A fraction as a whole percentage, half to even ("46%", 0.025 -> "2%");
/// "-" for what `_n` cannot read as a number. Never fails.
std::string _pct(const Json& v);
/// The plain form of a value in a running text: a text unchanged, an integer
/// in digits, a float in its shortest form with ".0" for a whole value (1e-05,
/// 1e+16; "inf", "-inf", "nan"), null "None", booleans "True" and "False", a
/// mapping as {'k': v, ...} (texts inside in single quotes), a list as
/// [v, ...]. Never fails.
std::string _forma(const Json& v);
/// A plain-text table: the labels joined by " | ", then one line per row with
/// its cells joined by " | " (null as "-", any other cell in its plain form),
/// lines joined by "\n" and none after the last; no rows: the header alone.
std::string _tabela(const std::vector<std::string>& cab, const std::vector<std::vector<Json>>& linhas);
/// The thirteen cells of COLS for one library row (a missing key counts as
/// null): teste, robo and bateria as they are, then the numbers by `_n`, the
/// two rates by `_pct` and the overfit cell.
std::vector<Json> _linha_res(const Json& r);
/// The overfit cell: "sem dado" without a score; else the score with 0
/// decimals and the level ("35 medio", "35" without level).
std::string _overfit(const Json& r);

/// The tools object: one operation per tool, named as the tool, each taking
/// the call's arguments object and answering one short Portuguese text. It
/// keeps the App it serves and nothing else; every call reads afresh.
class Ferramentas {
 public:
  explicit Ferramentas(tela::App& app) : app(app) {}
  tela::App& app;

  /// The agent's state, the active batteries of the queue (30 at most) and
  /// the batteries finished in the last 48 hours (15 at most).
  std::string situacao(const Json& a);
  /// The robots of the test terminals whose path holds `filtro` (any case),
  /// `limite` rows (50, at most 500).
  std::string robos(const Json& a);
  /// The approved tests, best first, of every battery or of `bateria`
  /// (exact), only each robot's best version unless `so_melhor` is false;
  /// `limite` rows (20, at most 200).
  std::string aprovados(const Json& a);
  /// The rejected tests with their reason; `bateria` and `limite` as above.
  std::string reprovados(const Json& a);
  /// The rule-based diagnosis of the test `teste` and its overfit meter.
  std::string explicar_teste(const Json& a);
  /// The starting tests whose robot and battery names, joined, hold
  /// `filtro`; `limite` rows (30, at most 300).
  std::string testes_de_partida(const Json& a);
  /// The inputs of the starting test `base` with their kind and suggested
  /// range.
  std::string parametros(const Json& a);
  /// The walk-forward plans, or the verdict of the plan of `bateria`.
  std::string walk_forward(const Json& a);
  /// Queues one backtest per robot of `robos` as the battery `bateria`, the
  /// fields not given taken from the robot screen's defaults.
  std::string testar_robos(const Json& a);
  /// Queues an optimization, staged optimization or walk-forward from the
  /// starting test `base` (a list of names in `faixas` takes their suggested
  /// ranges, and each of them the starting test does not store goes in
  /// `extras` with its report's value; "ancorada" is taken as "ancorado").
  std::string otimizar(const Json& a);
  /// Queues the out-of-sample test of each window's best combination.
  std::string escolher_por_janela(const Json& a);
  /// Confirms the 10 best passes of a finished optimization as full tests.
  std::string confirmar_melhores(const Json& a);
  /// Takes the next step of a two-part or staged optimization now.
  std::string seguir_etapa(const Json& a);
  /// Starts the agent; the service's own message.
  std::string iniciar_agente(const Json& a);
};

/// The entry of the `mcp` role: the process set up (`preparar_processo`), the
/// settings loaded (config::carregar; a failure raises before any message is
/// read), "MCP do Tarvelon pronto (<RAIZ>)" logged, then the server over an
/// App of RAIZ on standard input until it ends. Raises ErroSO when the
/// protocol channel fails.
void main();

}  // namespace quorvex::mcp_servidor
