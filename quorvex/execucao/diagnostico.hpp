// The throughput diagnosis: how many test terminals this PC and the trader's
// broker account can usefully run at the same time, found by measurement.
//
// One real test of typical size runs in copies on 1, 2, 4, 6, 8 ... test
// terminals at once, one step per terminal count. Each step measures the
// throughput (done tests per minute, from the first test's start to the last
// test's end), the median test duration and the lowest free memory. The
// climb stops at the first step where a test did not finish, free memory fell
// under a floor, or more terminals did not raise the throughput by at least
// 10 % over the best valid step so far. The recommendation is the fewest
// terminals that reach 95 % of the best valid throughput; it is kept in
// dados/diagnostico.json and used for "auto" for 30 days.
//
// Judging by total throughput rather than by each test's duration matters:
// with a very short test the steps measure the runner's starting line (one
// terminal starts its tester at a time) instead of the broker, and the answer
// comes out too low. Hence the typical test (`teste_tipico`), optionally cut
// to its last days (`teste_curto`).
//
// A diagnosis runs on the caller's thread: each step builds a runner over a
// fresh queue of its own in the work folder, runs it (the runner's threads do
// the work) while one watcher thread samples free memory every 2 s, and drops
// it. The terminals stay open from step to step and are closed once at the
// end. Nothing else takes a lock; the record file is written in place (a
// reader that meets it half-written fails to parse it and `recomendado` gives
// none).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvex/execucao/executor.hpp"
#include "quorvex/nucleo/evento.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/testes/fila.hpp"
#include "quorvex/testes/pc.hpp"
#include "quorvex/testes/teste.hpp"

namespace quorvex::diagnostico {

/// Days for which a stored recommendation is used.
inline constexpr double VALIDADE_DIAS = 30;

/// The record file, relative to the program folder.
inline constexpr const char* ARQUIVO = "dados/diagnostico.json";

/// The battery every step queues its copies under.
inline constexpr const char* BATERIA = "diagnostico";

/// The measurement of one step. Field order is the member order of the
/// record file.
struct Passo {
  int mt5 = 0;                         ///< test terminals run at once
  int testes = 0;                      ///< tests queued (mt5 x tests per terminal)
  int feitos = 0;                      ///< tests that ended "feito"
  int falhos = 0;                      ///< queued minus done (failed, given up or left waiting)
  double minutos = 0.0;                ///< throughput window, minutes, 2 decimals
  double testes_por_min = 0.0;         ///< feitos / unrounded window, 2 decimals; 0 for an empty window
  double seg_mediano = 0.0;            ///< median duration of the done tests, s, 1 decimal; 0.0 when none
  double memoria_livre_min_pct = 0.0;  ///< lowest free memory seen, percent, 1 decimal
  std::string motivo_parada;           ///< why the climb stopped after this step; empty while it goes on
  double minutos_total = 0.0;          ///< wall-clock minutes of the whole runner, opening/closing included
  bool valido = true;                  ///< false when a test did not end done or memory fell under the floor
};

/// The outcome of one diagnosis. Field order is the member order of the
/// record file.
struct Resultado {
  std::string data;            ///< local start, "%Y-%m-%d %H:%M"
  int nucleos = 0;             ///< physical cores
  double memoria_gb = 0.0;     ///< total memory, GB
  double disco_livre_gb = 0.0; ///< free disk, GB, 1 decimal
  bool internet = false;       ///< answer of the connectivity probe
  int sugerido_pelo_pc = 0;    ///< what the PC's capacity rule suggests (not capped by the terminals)
  int recomendado = 1;         ///< recommended terminal count; 1 until the steps are judged
  std::vector<Passo> passos;   ///< the steps in the order they ran
  std::vector<std::string> avisos;  ///< warnings about the PC and the run
};

// ---------------------------------------------------------------------------
// The steps and the test copies.

/// The terminal counts to try, ascending: 1, 2, 4, then the even counts from
/// 6 up, all not above `maximo`, and `maximo` itself (so an odd `maximo` from
/// 5 up comes after the last even count; 0 gives the single step 0).
std::vector<int> passos_padrao(int maximo);

/// `base` cut to its last `dias` days (its start when the period is shorter),
/// as a single test labelled "diagnostico"; every other field, the end
/// included, unchanged. The copy is built (and checked) as a new record.
/// Raises ErroValor when a date is not a real day "AAAA.MM.DD" or the copy
/// fails the record's checks.
TesteMT5 teste_curto(const TesteMT5& base, int dias = 90);

/// `n` copies of `t` for the step of `passo` terminals, with distinct
/// identities: copy i gets the deposit `t.deposito` + passo x 1000 + i and the
/// label "diagnostico_<passo>_<i>". The deposit does not change how long a
/// test runs, but it enters the test's id, so the copies are distinct tests in
/// the queue.
std::vector<TesteMT5> _variantes(const TesteMT5& t, int n, int passo);

// ---------------------------------------------------------------------------
// Judging and keeping the outcome.

/// The recommended terminal count: among the steps that are valid and have
/// done tests, the smallest `mt5` whose `testes_por_min` is at least `quase`
/// x the best of them (the product formed first); 1 when no step qualifies.
/// The answer is then kept within [1, `teto`] when a ceiling is given (the
/// number of terminals the diagnosis had). Raises ErroArgumento when `quase`
/// is above 1 (no step could ever qualify).
int recomendar(const std::vector<Passo>& passos, double quase = 0.95, std::optional<int> teto = std::nullopt);

/// The typical test among finished queue rows: the row at position n / 2
/// (rounded down) after a stable sort by "segundos" ascending, a null, zero or
/// non-numeric value counting as 0 (of 4 rows the third fastest). None for an
/// empty list. The row is returned whole.
std::optional<Json> teste_tipico(const std::vector<Json>& feitos);

/// The record as the JSON object of the file: the fields of `Resultado` in
/// order, "passos" holding one object per step with the fields of `Passo`.
Json para_json(const Resultado& res);

/// The file's text: one member or element per line, one blank of indentation
/// per level, ": " after keys, reals always with a point or exponent,
/// characters outside ASCII as they are, no line end after the closing brace;
/// the platform's text line ends (CR LF on Windows, LF elsewhere).
std::string texto_json(const Resultado& res);

/// Writes the record to `arquivo` in place (no temporary sibling), creating
/// its folders. Raises ErroSO when the folder or file cannot be written.
void salvar(const Resultado& res, const std::filesystem::path& arquivo);

/// The stored recommendation while the record is fresh: none when the file is
/// missing or unreadable, not JSON (a byte-order mark counts as bad), not an
/// object, without a text "data" of the form "%Y-%m-%d %H:%M", more than
/// `validade_dias` days older than the local time now (exactly that old, or
/// in the future, still counts), or when "recomendado" is not a positive
/// whole count (a number loses its fraction, a text of a whole number is read;
/// absent, null, booleans, 0, empty, negative and anything else give none).
/// Never raises because of the file.
std::optional<int> recomendado(const std::filesystem::path& arquivo, double validade_dias = VALIDADE_DIAS);

/// The report for the trader, lines joined with "\n" and none after the last:
/// the date, the PC, one line per step, the recommendation, one "AVISO: " line
/// per warning. Numbers with a point, fixed decimals, ties to even.
std::string texto(const Resultado& res);

/// A new folder in the system's temporary folder named "quorvex_diag_" and a
/// unique part, open to the current user only, for the step queues and step
/// results. Nothing removes it afterwards. Raises ErroSO on failure.
std::filesystem::path pasta_temporaria();

// ---------------------------------------------------------------------------
// The run.

/// What a step drives: a runner over the step's queue and terminals.
class Executavel {
 public:
  virtual ~Executavel() = default;
  /// Runs until the step's queue has no more work; must not close the
  /// terminals (the next step finds them open). May raise.
  virtual void rodar() = 0;
  /// The runner's options when it has them, else null. The diagnosis puts a
  /// copy without planned memory there before `rodar`: it measures what the
  /// PC takes, so the gatekeeper must not hold terminals back.
  virtual OpcoesExecutor* op() { return nullptr; }
};

/// The classic runner (or a subclass of it) as a step drives it.
class ExecutavelExecutor : public Executavel {
 public:
  explicit ExecutavelExecutor(std::unique_ptr<Executor> executor) : executor_(std::move(executor)) {}
  void rodar() override { executor_->rodar(); }
  OpcoesExecutor* op() override { return &executor_->op; }
  Executor& executor() { return *executor_; }

 private:
  std::unique_ptr<Executor> executor_;
};

/// Builds the runner of one step over `fila` (which outlives the runner), the
/// step's `terminais` and its results folder `pasta_resultados`.
using CriarExecutor = std::function<std::unique_ptr<Executavel>(
    Fila& fila, const std::vector<Terminal>& terminais, const std::filesystem::path& pasta_resultados)>;

/// Closes what the steps left open, given every terminal of the diagnosis.
using FecharTerminais = std::function<void(const std::vector<Terminal>& terminais)>;

/// The tunables of one diagnosis; every member has a default.
struct OpcoesDiagnostico {
  /// Largest terminal count to try; none or 0: the PC's suggestion. Never
  /// more than the terminals given. Negative is refused.
  std::optional<int> maximo;
  /// Tests per terminal in each step (at least 1).
  int testes_por_mt5 = 2;
  /// Free-memory floor, percent: a step that falls below it is not valid.
  double memoria_minima_pct = 15.0;
  /// Least relative throughput gain that justifies more terminals.
  double ganho_minimo = 0.1;
  /// When set, no further step starts (read before each step); none: nobody
  /// stops the diagnosis.
  std::shared_ptr<Evento> parar;
  /// Run every step even when the gain rule would stop the climb.
  bool completo = false;
  /// Free memory in percent of the total; empty: `saude::memoria_livre_pct`.
  std::function<double()> memoria_livre;
  /// Free disk in GB; empty: the disk of the first terminal's folder.
  std::function<double()> disco;
  /// Closes the terminals at the end (see `fechar_todos`); empty: nothing
  /// is closed.
  FecharTerminais fechar;
  /// The connectivity probe; empty: `saude::internet_ok` with its defaults.
  /// Replaceable so that a machine without internet can be tested.
  std::function<bool()> internet;
  /// The PC facts; empty: `info()`.
  std::function<InfoPC()> info_pc;
  /// Period of the free-memory watcher, seconds.
  double intervalo_vigia_s = 2.0;
  /// How long the end of a step waits for its watcher, seconds.
  double espera_vigia_s = 5.0;
};

/// The notice a diagnosis without internet ends with.
inline constexpr const char* SEM_INTERNET =
    "Sem internet: o diagnostico precisa da corretora. Tente de novo com internet.";

/// Runs a whole diagnosis of `teste` (a single test) on `terminais` and
/// returns its result (not saved; see `salvar`).
///
/// Reads the PC facts, free disk and the internet once; without internet it
/// returns at once with `SEM_INTERNET` as its last warning, no step and no
/// terminal touched. Otherwise, for each count n of `passos_padrao` (the
/// maximum capped by the terminals), until a stop rule fires or `parar` is
/// set: queues n x `testes_por_mt5` copies (`_variantes`) in a new queue
/// "diag_<n>.db" of `pasta_trabalho`, builds a runner with `criar_executor`
/// over the first n terminals and the results folder "res_<n>", runs it while
/// a watcher samples free memory, and measures the step (`Passo`). A step
/// stops the climb when a test did not end done, when free memory fell below
/// the floor (both make it invalid), or, unless `completo`, when its
/// throughput is below the best valid one so far times (1 + `ganho_minimo`).
/// Then `fechar` closes every terminal, and the recommendation (`recomendar`,
/// kept within [1, number of terminals]) is filled in.
///
/// Closing never costs the result: an error of `fechar` is logged and the
/// result returned. Any error during the climb (a runner that fails to build
/// or run, the queue, a probe) closes the terminals the same way and then
/// reaches the caller unchanged, with no result. Raises ErroValor, before
/// touching anything, for an empty terminal list, an optimization, a negative
/// `maximo` or fewer than 1 test per terminal. The work folder's queues and
/// result folders are left in place.
Resultado diagnosticar(const std::vector<Terminal>& terminais, const TesteMT5& teste,
                       const CriarExecutor& criar_executor, const std::filesystem::path& pasta_trabalho,
                       const OpcoesDiagnostico& opcoes = {});

/// The runner factory of a diagnosis: each call builds a new classic runner
/// over the step's queue, terminals and results folder with the options `op`
/// and a copy of `dependencias` (probes, notices; their defaults unless a
/// caller chooses otherwise; a stop event there would be shared by every
/// step). The runner never closes its terminals at its end, so they stay open
/// for the next step. With `modo_mcp` each call builds the terminal MCP
/// runner (`modo_mcp::ExecutorMCP`) with the key `chave` (none: it runs the
/// classic way after its "mcp_sem_chave" notice), `porta_base` and
/// `fechar_no_fim` false, so the terminals stay open from step to step and
/// only their servers are switched off after each step; the pacing the
/// environment sets (`modo_mcp::RITMO_AMBIENTE`) applies.
CriarExecutor criar_executor_padrao(const OpcoesExecutor& op, bool modo_mcp, const std::optional<std::string>& chave,
                                    int porta_base, DependenciasExecutor dependencias = {});

/// The closer of a diagnosis: for each given terminal, one after the other,
/// switches its own MCP server off in its configuration
/// (`mcp_config::ajustar` with `ligado` false, result ignored), then closes
/// it politely (`fechar_com_educacao` with the programs named by `op` in
/// lower case), killing what is left after `espera_s`. A terminal whose
/// switch or close fails does not keep the others open: every terminal is
/// tried, then the first error is raised.
FecharTerminais fechar_todos(const OpcoesExecutor& op, double espera_s = 30.0);

}  // namespace quorvex::diagnostico
