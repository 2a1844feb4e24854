// The agent run: everything `rodar` does while it holds the single-instance
// lock. It prepares the test terminals, refuses to start when the broker
// account, the disk or a recent STOP file says so, then works the queue in
// rounds of phases (one executor each) until nothing is left or a stop is
// requested, with the end-of-test and end-of-battery hooks wired into every
// executor, and ends with the queue's status.
//
// The stop flag `parar` is one per run: created clear, shared by the STOP
// watcher, the rounds and every executor, set and tested but never cleared.
// A STOP file in the program folder sets it (looked for every 2 s), and so do
// Ctrl+C in the agent's console, a polite request to end the process (SIGTERM)
// and the loss of its console (SIGHUP); the executors then close the terminals
// of the tests in progress and hand those tests back without spending an
// attempt. A second such request ends the process at once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvex/comandos/linha_comando.hpp"
#include "quorvex/execucao/executor.hpp"
#include "quorvex/nucleo/config.hpp"
#include "quorvex/nucleo/evento.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/nucleo/sistema.hpp"
#include "quorvex/resultados/biblioteca.hpp"
#include "quorvex/testes/fila.hpp"

namespace quorvex::agente {

/// A STOP file younger than this, in seconds, keeps a new run from starting.
using sistema::STOP_RECENTE_S;

/// The notice codes of a run's start, each its own (the notice sink shows one
/// box per code every half hour, so a code shared with another notice would
/// hide that one's box): "login" (the broker account refused the start),
/// "disco" (the disk refused it), "pc_fraco" (each weak-PC warning), and this
/// one: a memory reserve the PC can never leave free, so every test waits and
/// runs alone (the memory gate's own "memoria_insuficiente" is for a type of
/// test that never fits).
inline constexpr const char* RESERVA_MAIOR_QUE_MEMORIA = "reserva_maior_que_memoria";

// ------------------------------------------------------------- phases

/// One phase of a round: one executor.
struct Fase {
  std::string modo;         ///< "mcp" (terminals kept open, tests through their MCP server) or "classico"
  bool so_curtos = false;   ///< the executor takes only short tests (no optimization, no real ticks)
  std::string explicacao;   ///< logged when the phase starts
  bool operator==(const Fase&) const = default;
};

/// The phases of one round, in running order. `modo` "mcp": one MCP phase
/// taking every test; "auto": an MCP phase for the short tests when the key
/// exists and there are at least max(2 x n_mt5, 1) of them, then a classic
/// phase for the rest (`pendentes` minus those) when any is left or no phase
/// was chosen; any other text (letter case counts): one classic phase.
std::vector<Fase> _fases(const std::string& modo, long long curtos, long long pendentes, long long n_mt5,
                         bool tem_chave);

/// A hook called with a test id on an executor's worker thread; it may raise
/// (the executor logs and goes on).
using Gancho = std::function<void(const std::string& id)>;

/// What the rounds need of one phase's executor: the classic `Executor` and
/// the terminal-MCP one both answer it.
class ExecutorDaFase {
 public:
  virtual ~ExecutorDaFase() = default;
  /// Sets the end-of-test hook (after a test finished well) and the
  /// end-of-battery hook (after a test failed for good).
  virtual void ganchos(Gancho ao_concluir, Gancho ao_falhar) = 0;
  /// Blocks until nothing it may take is left, the stop flag is set, or it
  /// stopped itself.
  virtual void rodar() = 0;
  /// Why it stopped by itself: "login", "disco", or empty.
  virtual std::string motivo_parada() const = 0;
};

/// The run's executor factory: (modo, so_curtos) -> a new executor.
using Fabrica = std::function<std::shared_ptr<ExecutorDaFase>(const std::string& modo, bool so_curtos)>;

// ------------------------------------------------------------- neighbours

/// The services of other subsystems that a run calls. `padrao()` holds what
/// this build has; a service whose subsystem is not in it does nothing (or,
/// for a follow-up step, is empty and skipped). Tests replace members.
struct Vizinhos {
  /// Switches a test terminal's own MCP server on or off: (antes, depois),
  /// "1", "0" or none.
  std::function<std::pair<std::optional<std::string>, std::optional<std::string>>(const std::filesystem::path&, bool)>
      mcp_ajustar;
  /// Makes sure the terminal's AI assistant may not trade; true when it had to change.
  std::function<bool(const std::filesystem::path&)> desligar_trading;
  /// The terminal's last login refused for account reasons, described; or none.
  std::function<std::optional<std::string>(const std::filesystem::path&)> conta_bloqueada;
  /// The terminal count of a throughput diagnosis at most 30 days old, or none.
  std::function<std::optional<int>(const std::filesystem::path& arquivo)> recomendado;
  /// The terminal-MCP key file's content, or none.
  std::function<std::optional<std::string>(const std::filesystem::path& arquivo)> ler_chave;
  /// Builds the terminal-MCP executor (fila, terminals, results folder,
  /// options, dependencies, key, base port); empty: the MCP phase runs the
  /// classic way.
  std::function<std::shared_ptr<ExecutorDaFase>(Fila&, const std::vector<Terminal>&, const std::filesystem::path&,
                                                const OpcoesExecutor&, const DependenciasExecutor&,
                                                const std::optional<std::string>& chave, std::int64_t porta_base)>
      executor_mcp;

  // End-of-battery follow-ups; each returns the mapping of what it queued,
  // or none. Empty: the step is skipped.
  /// The second stage of a two-part optimization (fila, raiz, bateria).
  std::function<std::optional<Json>(Fila&, const std::filesystem::path&, const std::string&)> ao_fim;
  /// Whether a staged plan names the battery (raiz, bateria).
  std::function<bool(const std::filesystem::path&, const std::string&)> tem_plano_v2;
  /// The staged plan's next step (fila, raiz, bateria, aprovados, ticks).
  std::function<std::optional<Json>(Fila&, const std::filesystem::path&, const std::string&,
                                    const std::function<std::vector<std::string>(const std::string&)>&, bool)>
      avancar;
  /// Whether a two-part plan is saved under the battery's name (raiz, bateria).
  std::function<bool(const std::filesystem::path&, const std::string&)> tem_plano_partes;
  /// The automatic real-ticks battery of the battery's approved tests (fila,
  /// the results library, the filter rules, bateria); it reads the library
  /// only once the battery has ended.
  std::function<std::optional<Json>(Fila&, const Biblioteca&, const Json&, const std::string&)> ticks_automaticos;
  /// Tallies a finished test into the results library; answers whether it
  /// was stored. Empty: no tally.
  std::function<bool(Fila&, const Biblioteca&, const std::string&)> apurar;
  /// Files in the library, at the run's start, every finished test it lacks
  /// (those a killed run finished but did not tally); answers the ids stored.
  /// Empty: no catch-up.
  std::function<std::vector<std::string>(Fila&, const Biblioteca&)> sincronizar;
  /// Whether `sincronizar` has a finished test to file: one the library at
  /// that path lacks (every one when the file does not exist yet). Files and
  /// queues nothing, and makes no library file. Empty, with `sincronizar`
  /// set: taken as yes.
  std::function<bool(Fila&, const std::filesystem::path& biblioteca)> falta_guardar;

  /// What this build has.
  static Vizinhos padrao();
};

// ------------------------------------------------------------- hooks

/// The end-of-test and end-of-battery hooks of one run. Called on the
/// executors' worker threads; every follow-up step runs under `trava_ticks`
/// (within this process only), so the last two tests of a battery ending
/// together start its follow-up once. The results library is
/// <raiz>/dados/biblioteca.db and the filter rules <raiz>/dados/filtro.json.
class Ganchos {
 public:
  /// `fila` and `viz` must outlive the hooks.
  Ganchos(Fila& fila, const Config& cfg, const Vizinhos& viz, std::filesystem::path raiz);

  /// After a test finished well: opens the library (an error there goes to
  /// the caller and nothing else runs), tallies the test, then runs
  /// `conferir_ticks` even when the tally raised; that error then goes on.
  void ao_concluir(const std::string& id_);

  /// After any finished or failed test: looks up the test's battery (nothing
  /// when the queue no longer has it) and takes what follows the battery's
  /// end: the second stage of a two-part plan; for a battery of a staged plan,
  /// that plan's next step (and nothing else); otherwise, with
  /// `ticks_automatico` on and no two-part plan under its name, the automatic
  /// real-ticks battery. `bib` none: the library is opened when a step needs
  /// it. Catches nothing: an error ends the call there.
  void conferir_ticks(const std::string& id_, const Biblioteca* bib = nullptr);

  /// The ids of the battery's tests that pass the filter rules: the library
  /// rows whose `bateria` is exactly `bateria` (another battery whose name
  /// begins with it does not count), split by `filtrar_tudo` with the rules
  /// file read anew (and created with the defaults when missing).
  std::vector<std::string> aprovados(const Biblioteca& bib, const std::string& bateria) const;

 private:
  Biblioteca biblioteca() const;

  Fila& fila_;
  Config cfg_;
  const Vizinhos& viz_;
  std::filesystem::path raiz_;
  std::mutex trava_ticks_;
};

// ------------------------------------------------------------- rounds

/// One round: chooses the phases once (short tests waiting, tests waiting,
/// terminal count, whether the key exists) and runs each with a new executor
/// from `executor`, hooks set, until the stop flag is set, nothing waits, or
/// an executor stopped itself. A classic phase first switches every
/// terminal's own MCP server off. Returns the last executor, or none when no
/// phase ran. Errors of the queue, the factory or an executor go to the caller.
std::shared_ptr<ExecutorDaFase> _rodar_fases(const Config& cfg, Fila& fila, const std::vector<Terminal>& terms,
                                             const Evento& parar, const Fabrica& executor, const Gancho& ao_concluir,
                                             const Gancho& ao_falhar, const Vizinhos& viz);

/// Repeats `rodada` while the stop flag is clear and tests wait, as long as
/// each round finished at least one test ("feito" or "falhou") and no
/// executor stopped itself. Returns the last executor, or none.
std::shared_ptr<ExecutorDaFase> _rodar_ate_acabar(Fila& fila, const Evento& parar,
                                                  const std::function<std::shared_ptr<ExecutorDaFase>()>& rodada);

// ------------------------------------------------------------- the run

/// One run of the agent (the caller holds the lock and the no-sleep guard).
/// Raises ErroRecusa, before the queue is opened, when no terminal is
/// configured, a used terminal folder has no terminal64.exe or is another
/// used one again (compared by real path: "T1/" or a link to T1 is T1), or
/// the results folder cannot be made or written in; returns normally
/// otherwise, a refused start (broker account, full disk, recent STOP)
/// included, having changed no test and no library row. The temporaries a
/// killed robot install left in the terminals' "Experts" go before the
/// clean-up. Once the start is admitted the library catches up with the
/// finished tests it lacks (each new one's battery then gets its
/// end-of-battery step); since that may queue tests, the account and disk
/// checks also run, before it, when no test waits but the library has
/// tests to catch up with (`falta_guardar`), and the weak-PC warnings follow
/// the tests it queued. With tests waiting and a memory reserve at or above
/// the PC's memory, the run starts and says once (notice
/// RESERVA_MAIOR_QUE_MEMORIA) that every test waits and runs alone and which
/// setting to lower. The executor options take the pacing of
/// `modo_mcp::RITMO_AMBIENTE`. Other errors go to the caller, after the STOP
/// watcher ended.
void _rodar(const Config& cfg, const linha_comando::Argumentos& a);
void _rodar(const Config& cfg, const linha_comando::Argumentos& a, const Vizinhos& viz);

}  // namespace quorvex::agente
