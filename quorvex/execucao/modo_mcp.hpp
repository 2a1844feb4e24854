// The terminal MCP mode: the second way of running the queued tests. The
// test terminals stay open for the whole run, each with its own MCP server
// switched on at a loopback port of its own, and every test is started,
// awaited and collected through that server instead of starting and closing
// the terminal for each test (the classic way, "jeito classico").
//
// `ExecutorMCP` is the parallel runner (`Executor`) with two things added:
// around the run, `preparar` (switch each terminal's server on at its port,
// start the terminals that are not running, connect one client each) and
// `encerrar` (switch every server off, close the terminals that ran by MCP);
// and, per test, `executar` routing a test either to the terminal's client
// (`_executar_mcp`) or to the runner's own classic way. Without a key every
// test goes the classic way; a terminal without `config\assistant.ini`, or
// whose server does not answer in time, runs its tests the classic way with
// its server switched off, while the others use MCP.
//
// One test through the server: its .ini (without the lines of LINHAS_FORA)
// and .set go into the terminal's MQL5\Profiles\Tester; the start call is
// made under the MCP starting line (`_largada_mcp`, held `largada_mcp_s`
// after each start: two terminals starting at once take the same port of the
// local tester agent); the worker waits in blocks of at most 60 s
// (`tester_wait`), fetching the small JSON summary after each block, while it
// watches for a stop request, the time limit and an idle terminal; the
// summary must name the test's symbol (backtests); then the summary goes to
// <resultados>/<bateria>/<id>.json and the full report the terminal writes on
// request to <id>.xlsx (backtest) or <id>.xml (optimization) beside it.
// A terminal that hangs (idle past `ocioso_teste_s`: its processes are
// killed) or whose connection breaks (silence past the client's time-limit,
// a reset, a file-system failure: its processes are left) leaves the run:
// the outcome begins with TERMINAL_CAIU, the runner returns the test to the
// queue and ends that terminal's worker, and any later test routed to it is
// refused with "terminal_caiu: ja tinha caido nesta rodada".
//
// Only the Strategy Tester tools may be called: every call goes through
// `_chamar`, which refuses any name outside PERMITIDAS (the server also has
// tools that trade on the broker account).
//
// Threads and locks: `preparar` and `encerrar` run on the thread of `rodar`,
// before the workers start and after they all ended. `executar` runs on the
// workers, one per terminal, each with its own client only. `clientes` and
// `_caidos` are shared under one lock (`_trava_mcp`, innermost, held for
// single look-ups, removals and additions). Lock order: `_otimizacao` (an
// optimization holds it for its whole run, MCP or classic) before
// `_largada_mcp`; nothing else is taken while `_largada_mcp` is held. Time
// limits and deadlines run on the monotonic clock.
//
// Logs go to the package logger "quorvex"; the key never reaches a log line,
// a notice, eventos.csv or a queue reason.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/execucao/executor.hpp"
#include "quorvex/execucao/mcp_cliente.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"

namespace quorvex::modo_mcp {

using mcp_cliente::ClienteMCP;
using mcp_cliente::ErroMCP;

/// The only tools of a terminal's server that may ever be called. The tools
/// that trade on the broker account are not among them. `tester_get_status`
/// is allowed and never called.
inline constexpr std::array<std::string_view, 6> PERMITIDAS = {
    "tester_run_backtest", "tester_get_report",      "tester_get_status",
    "tester_stop",         "tester_wait",            "tester_run_optimization"};

/// Line prefixes left out of a test's .ini in this mode: the terminal stays
/// open after a test, the report comes through the server and the inputs file
/// is passed as the tool argument "inputs_path".
inline constexpr std::array<std::string_view, 4> LINHAS_FORA = {"ShutdownTerminal=", "Report=", "ReplaceReport=",
                                                                 "ExpertParameters="};

/// The notice text when there is no key.
inline constexpr const char* SEM_CHAVE =
    "Chave do MCP nao encontrada (dados\\mcp_chave.txt): os testes vao pelo jeito classico (abre e fecha o MT5).";

/// A tool name outside PERMITIDAS: nothing was sent. Neither an ErroMCP nor
/// an OS error, so it reaches the runner as an internal error.
class ErroPermissao : public Erro {
 public:
  using Erro::Erro;
};

/// How `preparar` starts a terminal: (terminal, executable name, hidden).
using Abrir = std::function<void(const Terminal& term, const std::string& exe, bool escondido)>;

/// What `ExecutorMCP` takes besides the runner's own arguments; every member
/// has its default. Build it with designated initialisers.
struct OpcoesMCP {
  /// The MCP key (bearer token) sent to every server; none or "": no key,
  /// every test goes the classic way.
  std::optional<std::string> chave{};
  /// A terminal's port is `porta_base` + its position in `terminais`, from 1.
  std::int64_t porta_base = 22410;
  /// The start gap: the starting line stays closed this long after a start;
  /// `preparar` waits twice this long after starting a terminal.
  double largada_mcp_s = 4.0;
  /// How long `preparar` keeps trying to connect, from the end of the
  /// opening phase.
  double espera_conexao_s = 240.0;
  /// Whether `encerrar` closes the terminals that ran by MCP (the throughput
  /// diagnosis keeps them open between its steps).
  bool fechar_no_fim = true;
  /// How `preparar` starts a terminal; empty: `_abrir_terminal`.
  Abrir abrir{};
  /// Each client's limit for the connection attempt and for each wait for
  /// data, seconds. A tool call must not leave the connection silent longer.
  double tempo_cliente_s = 180.0;
  /// Clock of the idleness meter of each test; empty: the monotonic clock.
  /// Only tests replace it.
  Atividade::Relogio relogio_atividade{};
};

/// The environment variable through which a whole-program test shortens the
/// runners' pacing (never set in use): a JSON object with any of
/// "largada_mcp_s", "espera_conexao_s", "tempo_cliente_s" (this mode's) and
/// "ocioso_teste_s", "espera_memoria_s", "espera_sozinho_s",
/// "pausa_fila_vazia_s", "largada_max_s", "relatorio_estavel_s" (every
/// runner's), each a non-negative number.
inline constexpr const char* RITMO_AMBIENTE = "TARVELON_MCP_RITMO";

/// `mcp` and `op` with what RITMO_AMBIENTE sets (the runner's members go to
/// `op`); unchanged when it is not set. A value that is not such an object, or a member that is not such
/// a number, is ignored with a warning log line.
void ritmo_do_ambiente(OpcoesMCP& mcp, OpcoesExecutor& op);

/// The same for a classic runner: only the members that go to `op` apply,
/// this mode's are passed over.
void ritmo_do_ambiente(OpcoesExecutor& op);

/// The key from the key file: the whole file read as UTF-8, a leading
/// byte-order mark dropped, blanks stripped at both ends; none when that
/// leaves nothing or the file is missing or unreadable. Raises
/// ErroDecodificacao when the content is not UTF-8.
std::optional<std::string> ler_chave(const std::filesystem::path& arquivo);

/// The run id in a start tool's result: the `run_id` member of the JSON
/// object its text (`texto_do_resultado`) holds, else of its
/// "structuredContent" object; as text (a JSON text unchanged, a number in
/// its decimal form). None when neither has a non-null one.
std::optional<std::string> _run_id(const Json& r);

/// Starts `<pasta>\<exe>` with the single argument "/portable" in the
/// terminal's folder (minimised without focus when `escondido`); does not
/// wait. Raises ErroSO when it cannot be started.
void _abrir_terminal(const Terminal& term, const std::string& exe, bool escondido = true);

/// The MCP runner. Build it, set `ao_concluir` / `ao_falhar`, call `rodar`
/// (blocks), read `motivo_parada`. A new one per run: "nesta rodada" means
/// within the life of one executor.
class ExecutorMCP : public Executor {
 public:
  /// The runner's arguments go unchanged to `Executor`, which is built first;
  /// then the fields of `mcp`. `clientes` and `_caidos` start empty.
  ExecutorMCP(Fila& fila, std::vector<Terminal> terminais, std::filesystem::path pasta_resultados,
              OpcoesExecutor opcoes = {}, DependenciasExecutor dep = {}, OpcoesMCP mcp = {});
  ~ExecutorMCP() override;

  /// `porta_base` + 1 + the index of `term` (by name) in `terminais`.
  std::int64_t porta(const Terminal& term) const;

  /// Without a key: the notice "mcp_sem_chave" (no window) and nothing else.
  /// Otherwise, terminal by terminal in order: the server switched on at its
  /// port (`mcp_config::ligar_na_porta`; no assistant.ini: a warning, the
  /// classic way), the terminal started when none of its terminal processes
  /// runs (then a pause of 2 x `largada_mcp_s`), a client made for
  /// "http://127.0.0.1:<porta>/mcp". Then, until `espera_conexao_s` after
  /// that or a stop request, every pending client tries `iniciar` once per
  /// pass, 2 s between passes; an ErroMCP keeps it pending. A terminal still
  /// pending at the end, whose assistant.ini has no "Endpoint" line, or
  /// whose server failed otherwise while connecting (stalled past the
  /// client's limit, a broken reply) is not answered: closed politely (20 s),
  /// switched off, the notice "mcp_sem_conexao" (no window), its reason
  /// logged; it runs the classic way. Other failures (editing an ini,
  /// starting a terminal) reach the caller.
  void preparar();

  /// For every terminal in order: its server switched off, then, with
  /// `fechar_no_fim` and the terminal connected, a polite close (30 s)
  /// logged "<nome>: MT5 <fechado|forcado|nada>". Every terminal is handled
  /// even when one fails; each failure is logged and the first is raised at
  /// the end. `clientes` is emptied; `_caidos` stays.
  void encerrar();

  /// `preparar`, then the runner's own run, then `encerrar` in every case.
  /// The run's own error wins: `encerrar`'s is then only logged.
  void rodar() override;

  /// A connected terminal: `_executar_mcp` (an optimization under
  /// `_otimizacao`). A fallen one: (false, "terminal_caiu: ja tinha caido
  /// nesta rodada"). Any other: the runner's classic way.
  ResultadoTeste executar(const Terminal& term, const Reserva& res) override;

  /// The first terminal named `nome`; ErroArgumento when there is none.
  const Terminal& _term(const std::string& nome) const;

  /// The single gate of every tool call: ErroPermissao "ferramenta do MCP nao
  /// permitida: <nome>" (nothing sent) outside PERMITIDAS; otherwise
  /// `cli.chamar_ferramenta`, failures included.
  Json _chamar(ClienteMCP& cli, const std::string& nome, const Json& args);

  /// One test on a connected terminal. Writing the tester files is outside
  /// the failure handling (its errors reach the runner). The rest ends as:
  /// (true, stored report path); "mcp_sem_run_id: <200 of the reply>";
  /// "parado_pelo_usuario"; "terminal_caiu: travou (parado ha N min)";
  /// "timeout"; RELATORIO_VAZIO (backtest summary of another symbol);
  /// "mcp_erro: <200 of an ErroMCP>"; "terminal_caiu: <kind>: <150 of an OS
  /// error>". Other errors reach the runner.
  ResultadoTeste _executar_mcp(const Terminal& term, ClienteMCP& cli, const Reserva& res, bool otimizacao);

  /// Waits for the run: blocks of `tester_wait` (timeout_sec = whole part of
  /// min(60, max(1, time left))), the summary asked after each; before each
  /// block a stop request or `ativ` idle for `op.ocioso_teste_s` gives none,
  /// as does the time running out. `ativ` null: no idleness test.
  std::optional<Json> _esperar(ClienteMCP& cli, const std::string& run_id, double limite_s, Atividade* ativ);

  /// The summary of the run (`tester_get_report` "json"): an object whose
  /// "run_id" is `run_id` as text, or that has none; none for another run's,
  /// a non-object, bad JSON or an ErroMCP.
  std::optional<Json> _resumo(ClienteMCP& cli, const std::string& run_id);

  /// `tester_stop`; an ErroMCP is ignored, other failures reach the caller.
  void _parar_teste(ClienteMCP& cli, const std::string& run_id);

  /// Files summary and report: <resultados>/<bateria>/<id>.json first (the
  /// battery name checked before its folder is made), then the report asked
  /// at <terminal>\MQL5\Files\agente\<id>.xml, taken from that name or the
  /// same with ".xlsx", moved to <id>.xlsx (backtest) or <id>.xml
  /// (optimization), replacing one there. ErroMCP "o MCP nao gravou o
  /// relatorio em <path>" when neither exists; "planilha da otimizacao vazia
  /// ou em formato desconhecido" for an optimization sheet without passes
  /// (the file stays). Returns the stored path.
  std::string _guardar(const Terminal& term, ClienteMCP& cli, const Reserva& res, const std::string& run_id,
                       const Json& resumo, bool otimizacao);

  /// The names in `clientes` now, in name order (a copy).
  std::vector<std::string> conectados() const;
  /// Whether `nome` fell during this executor's run.
  bool caiu(const std::string& nome) const;
  /// The client of `nome`, or null (shared: the worker keeps its own alive).
  std::shared_ptr<ClienteMCP> cliente(const std::string& nome) const;

  // Own fields (see OpcoesMCP).
  std::optional<std::string> chave;
  std::int64_t porta_base;
  double largada_mcp_s;
  double espera_conexao_s;
  bool fechar_no_fim;
  double tempo_cliente_s;
  Atividade::Relogio relogio_atividade;

 protected:
  /// Takes `term` out of the run: its client dropped, its name fallen.
  void _derrubar(const Terminal& term);

  Abrir _abrir;
  mutable std::mutex _trava_mcp;  // `clientes` and `_caidos`
  std::map<std::string, std::shared_ptr<ClienteMCP>> clientes;
  std::set<std::string> _caidos;
  std::mutex _largada_mcp;  // the MCP starting line
};

}  // namespace quorvex::modo_mcp
