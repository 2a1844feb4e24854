// The classic parallel test runner: works the test queue on several portable
// test terminals at once, one test per terminal at a time.
//
// One worker thread per test terminal reserves a test, writes its tester
// files, starts the terminal with "/portable /config:<ini>" through the
// starting line (only one terminal at a time starts its tester), watches the
// run with the idleness meter and the time limit, checks the report (complete,
// and naming the test's symbol), files it in <resultados>/<bateria>/<id>.htm
// (or .xml for an optimization) and settles the test in the queue. Failures
// that are not the test's own (a stop, memory, the internet, the broker login,
// a terminal that went down) hand the test back without spending an attempt;
// a passing fault of the terminal spends one but earns one more, elsewhere.
// An optional resource watcher thread ("vigia") keeps the test processes on
// their share of the cores, measures their memory, closes terminals admitted
// with care when memory runs out, stops the run on a full disk and adjusts the
// memory brake. Every problem becomes one row of <resultados>/eventos.csv.
//
// The runner only ever lists, measures, re-prioritises, binds or closes
// processes that run from a test terminal's own folder (`Terminal`), never the
// trader's live terminals.
//
// Lock order: `_otimizacao` before `_largada` before `_eventos`; the
// gatekeeper's and the brake's own locks and the notice sink's are taken
// inside, never around, these.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quorvex/execucao/memoria.hpp"
#include "quorvex/execucao/saude.hpp"
#include "quorvex/nucleo/avisos.hpp"
#include "quorvex/nucleo/evento.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/testes/fila.hpp"

namespace quorvex {

/// Every tunable of the runner. A plain value: build it with designated
/// initialisers, copy it and change a field. The executor reads the field it
/// needs at the moment of use (those marked "construction" only when it is
/// built). No range checks.
struct OpcoesExecutor {
  double timeout_min = 60.0;               ///< time limit of a single test, minutes, from the end of the starting line
  double timeout_otimizacao_min = 480.0;   ///< the same for an optimization
  double espera_testador_s = 480.0;        ///< wait for the tester agent at a terminal's first start in this executor
  double espera_testador_depois_s = 150.0; ///< the same wait at its later starts
  double ocioso_largada_s = 90.0;          ///< idle this long before the agent appears: failed start
  double ocioso_teste_s = 300.0;           ///< idle this long mid-test: hung with an incomplete report, done with a stable complete one
  int max_falhas_largada = 2;              ///< failed tester starts before a terminal leaves the run
  double largada_max_s = 20.0;             ///< longest stay in the starting line
  double relatorio_estavel_s = 20.0;       ///< complete report unchanged this long, no agent (or all idle): close the terminal
  /// Complete report unchanged this long (wall clock, and at least
  /// `relatorio_estavel_s`) while a tester agent still runs: the test is over
  /// whatever the idleness meter says (a terminal connected to its broker
  /// never looks idle), so the terminal is closed politely, then by force.
  double relatorio_estavel_testador_s = 60.0;
  bool prioridade_baixa = true;            ///< test processes at below-normal priority
  bool freio = true;                       ///< the watcher adjusts the memory brake
  double memoria_minima_pct = 10.0;        ///< brake: minimum free memory, percent (construction)
  double memoria_folga_pct = 25.0;         ///< brake: comfortable free memory, percent (construction)
  double intervalo_vigia_s = 10.0;         ///< period of the resource watcher
  double espera_internet_s = 30.0;         ///< pause between two probes while the internet is down
  double espaco_minimo_gb = 10.0;          ///< free disk below this stops the run ("disco")
  double pausa_fila_vazia_s = 10.0;        ///< pause of a worker that found nothing to reserve
  bool sair_quando_vazia = true;           ///< a worker ends when nothing it may take waits and nothing runs
  std::string exe_terminal = "terminal64.exe";   ///< terminal program in each terminal folder (construction)
  std::string exe_testador = "metatester64.exe"; ///< tester agent program name (construction)
  bool janelas_escondidas = true;          ///< start terminals minimised without taking the focus
  double subida_gradual_s = 90.0;          ///< raise interval of a gradual start; <= 0 never gradual (construction)
  double cpu_max_pct = 50.0;               ///< share of the logical cores for test processes; >= 100 no binding
  bool memoria_planejada = true;           ///< planned-memory gate and careful-mode closing
  double reserva_piso_gb = 6.0;            ///< memory always left to the trader, floor (construction)
  double reserva_pct = 10.0;               ///< memory always left to the trader, share of the total (construction)
  double espera_memoria_s = 15.0;          ///< pause between two gatekeeper checks
  double espera_sozinho_s = 600.0;         ///< alone and short of memory this long: try with care
  bool so_curtos = false;                  ///< reserve neither optimizations nor tests on ticks

  // Pacing of the runner's own polling, shortened by tests; the defaults are
  // the system's fixed rhythm.
  double passo_largada_s = 0.3;            ///< poll of the starting line
  double passo_s = 1.0;                    ///< poll while waiting for the agent and while watching a test
  double pausa_conferir_s = 1.0;           ///< pause after the terminal ended, before the report checks
  double intervalo_trabalhadores_s = 0.5;  ///< between two worker starts
  double espera_fim_vigia_s = 5.0;         ///< how long `rodar` waits for the watcher at the end
};

/// Show state that starts a program minimised and not activated (Windows).
inline constexpr int SW_SHOWMINNOACTIVE = 7;
/// Event and notice code, and the leading text of a run's reason, for a test
/// terminal that itself went down mid-test.
inline constexpr const char* TERMINAL_CAIU = "terminal_caiu";
/// The endings of a complete report: a backtest's .htm, an optimization's .xml.
inline constexpr std::array<const char*, 2> _FIM_RELATORIO = {"</html>", "</workbook>"};

/// Notice code, and the event of a test handed back, when the results folder
/// cannot be written.
inline constexpr const char* PASTA_RESULTADOS = "pasta_resultados";
/// Reasons of a run of a test (the `info` of a failed result).
inline constexpr const char* TESTADOR_NAO_INICIOU = "testador_nao_iniciou";
inline constexpr const char* PARADO_PELO_USUARIO = "parado_pelo_usuario";
inline constexpr const char* RELATORIO_VAZIO = "relatorio_vazio (robo ou simbolo nao encontrado)";

/// The outcome of one run of a test: (true, path of the filed report) or
/// (false, reason).
using ResultadoTeste = std::pair<bool, std::string>;

/// Executable names in lower case, as the process look-ups take them.
using NomesProcesso = std::vector<std::string>;

/// One portable test terminal: a folder with its own terminal program, data,
/// tester, reports and logs. A value; holds no process or state. Any thread
/// may call any method.
class Terminal {
 public:
  /// `pasta` is kept exactly as given; `nome` empty: the folder's last
  /// component ("T1").
  explicit Terminal(std::filesystem::path pasta, std::string nome = "");

  std::filesystem::path pasta;  ///< the terminal's folder, as given
  std::string nome;             ///< name in logs, events, notices and the queue

  /// The folder in the normalised form process paths are compared against:
  /// absolute, links resolved, lexically normal, ending with exactly one
  /// separator (so "T1" is never a prefix of "T10"). On Windows also in lower
  /// case with "\" separators. Computed at every call.
  std::string prefixo() const;

  /// Whether the listed process runs from this folder: its executable path,
  /// normalised, begins with `prefixo`. Only when the system gave no
  /// executable path are the first two command-line items looked at (a
  /// program an interpreter runs from a script inside the folder); a process
  /// that ended or refuses access meanwhile is not ours.
  bool _e_meu(const plataforma::InfoProcesso& p) const;

  /// This folder's running processes whose executable name, in lower case, is
  /// one of `nomes` (given in lower case), in listing order. Processes that
  /// end or refuse access meanwhile are passed over; never raises for them.
  std::vector<plataforma::InfoProcesso> processos(const NomesProcesso& nomes) const;

  /// Ends every process of `processos(nomes)` at once (no chance to save);
  /// does not wait. Ended or refusing processes are passed over.
  void fechar_tudo(const NomesProcesso& nomes) const;

  /// Asks this folder's processes of `nomes` to close (`_pedir_para_fechar`),
  /// waits in steps of 1 s while a request was sent, fewer than `espera_s`
  /// seconds passed and some remain, then kills what is left. Answers "nada"
  /// (nothing ran), "fechado" (all gone) or "forcado" (some had to be killed).
  /// Blocks up to about `espera_s` + 1 s.
  std::string fechar_com_educacao(const NomesProcesso& nomes, double espera_s = 30.0) const;
};

/// Starts `args[0]` with the other items as its arguments in the folder `cwd`,
/// minimised without focus when `escondido` (Windows), never through a shell.
/// Raises ErroSO when the program cannot be started.
std::unique_ptr<plataforma::Processo> abrir_processo(const std::vector<std::string>& args,
                                                     const std::filesystem::path& cwd, bool escondido);

/// Whether `<term.pasta>\MQL5\Experts\<robo>` exists (file or folder), the
/// Windows path resolved without letter case (`plataforma::caminho_windows`):
/// "\" and "/" both separate the parts of `robo`.
bool robo_existe(const Terminal& term, std::string_view robo);

/// Makes the folder `pasta` (and its missing parents) and checks that a file
/// can be written in it: a small file of a name no other writer uses,
/// removed at once. None when it can; otherwise why not (the system's
/// message: a file in the folder's place, no permission, a read-only or full
/// disk). Never raises.
std::optional<std::string> pasta_sem_escrita(const std::filesystem::path& pasta);

/// The name of an error's own type, without namespaces ("ErroSO"), as
/// failure reasons show it.
std::string nome_do_erro(const std::exception& e);

/// Whether a failure reason is a passing fault of the terminal, not of the
/// test: exactly "testador_nao_iniciou", or beginning with "relatorio_vazio"
/// or "travou". Such a test gets one attempt more, on another terminal.
bool falha_passageira(std::string_view info);

/// Whether the report at `caminho` reached its end: its last 400 bytes
/// (UTF-16 by the file's byte-order mark, else UTF-8, bad bytes replaced),
/// trimmed and in lower case, end with one of `_FIM_RELATORIO`. False for a
/// missing or unreadable file; never raises.
bool relatorio_completo(const std::filesystem::path& caminho);

/// The whole file as text: UTF-16 in the order of its byte-order mark (the
/// mark dropped), else UTF-8, bad units replaced. Raises ErroSO when the file
/// cannot be read.
std::string _ler_texto(const std::filesystem::path& caminho);

/// Asks the process's main windows to close, as their close button does;
/// answers how many requests were sent (0 when it has none or is gone). On
/// POSIX the request is one SIGTERM.
int _pedir_para_fechar(int pid);

/// How long a file has stayed unchanged. Owned by one run; not shared.
class _Estabilidade {
 public:
  explicit _Estabilidade(std::filesystem::path caminho);
  /// Seconds (wall clock) since the file's size or modification time last
  /// changed; 0.0 while it is missing or empty (a missing file forgets what
  /// was seen, so a file written again starts over). The first call that sees
  /// a non-empty file answers 0.0.
  double parado_ha();

 private:
  std::filesystem::path caminho_;
  std::optional<std::pair<std::uintmax_t, std::int64_t>> _assinatura;
  double _desde = 0.0;
};

/// The idleness meter of a terminal's processes (terminal and tester agents):
/// for how many seconds they have done no work at all, neither processor nor
/// input/output. Owned by one run; not shared.
class Atividade {
 public:
  /// Growth of the summed processor seconds that counts as work.
  static constexpr double CPU_MIN_S = 0.5;
  /// Growth of the summed input/output bytes that counts as work.
  static constexpr double IO_MIN_BYTES = 262144;

  using Relogio = std::function<double()>;

  /// `relogio` empty: the monotonic clock.
  Atividade(Terminal term, NomesProcesso nomes, Relogio relogio = {});

  /// One measurement: (processor seconds, input/output bytes) summed over the
  /// processes now; a process that ends or refuses a read is passed over from
  /// that read on.
  std::pair<double, double> _medir();

  /// Seconds since work was last seen. Work is seen at the first call, when
  /// the processor total grew by CPU_MIN_S or the bytes by IO_MIN_BYTES since
  /// the baseline (both inclusive), or when the processor total fell (a
  /// process ended); then the baseline moves to now. Never moves otherwise,
  /// so slow steady work adds up.
  double parado_ha();

 private:
  Terminal term_;
  NomesProcesso nomes_;
  Relogio relogio_;
  std::optional<std::pair<double, double>> _ultimo;
  double _desde;
};

/// What an executor may be given besides the queue, terminals, results
/// folder and options; every member has a default. Build it with designated
/// initialisers: `{.parar = ev, .avisos = av}`.
struct DependenciasExecutor {
  /// The run's stop request; none: a new one, clear.
  std::shared_ptr<Evento> parar;
  /// Notice sink; none: a sink without file or boxes.
  std::shared_ptr<avisos::Avisos> avisos;
  /// Internet probe; empty: `saude::internet_ok`.
  std::function<bool()> checar_internet;
  /// Free memory in percent, for the brake; empty: `saude::memoria_livre_pct`.
  std::function<double()> memoria_livre;
  /// Free disk in GB; empty: the disk is not watched.
  std::function<double()> espaco_livre;
  /// Measured consumption per test type; none: one kept in memory only.
  std::shared_ptr<memoria::Consumo> consumo;
  /// (free GB, total GB) for the gatekeeper; empty: the PC's memory.
  memoria::Porteiro::Medidor memoria_gb;
};

/// The classic parallel runner. Build it, optionally set `ao_concluir` and
/// `ao_falhar`, call `rodar` (blocks), then read `motivo_parada`. The queue
/// must outlive the executor. Not copyable. A subclass may replace `rodar`
/// (the terminal MCP runner wraps it) and `executar`.
class Executor {
 public:
  /// Keeps the arguments; builds the gatekeeper (over `dep.consumo`, the
  /// options' reserve and `dep.memoria_gb`) and the memory brake (as many
  /// slots as terminals; a gradual start — one slot, one more every
  /// `subida_gradual_s` — only when that is above 0, planned memory is off and
  /// a real-ticks test waits or runs in the queue; a queue that cannot be read
  /// means not gradual). Starts nothing; raises nothing of its own.
  Executor(Fila& fila, std::vector<Terminal> terminais, std::filesystem::path pasta_resultados,
           OpcoesExecutor opcoes = {}, DependenciasExecutor dep = {});
  virtual ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  /// Runs until every worker has ended: nothing left that the workers may
  /// take, a stop request (running tests then go back to the queue without
  /// spending an attempt), or the run stopped itself (`motivo_parada`). First
  /// returns tests left "rodando" by a crash to the queue (an error of the
  /// queue there reaches the caller before any thread starts), marks the
  /// internet down when the probe fails, starts the watcher when it has a
  /// duty, then one worker per terminal `intervalo_trabalhadores_s` apart.
  virtual void rodar();

  /// Runs one reserved test on `term`: an optimization holds `_otimizacao`
  /// for its whole run (one at a time) and gets ".xml" and
  /// `timeout_otimizacao_min`; a single test ".htm" and `timeout_min`.
  virtual ResultadoTeste executar(const Terminal& term, const Reserva& res);

  /// The run itself: preparation, starting line, wait for the tester agent,
  /// watching, checks and filing. Reasons: "mt5_nao_abriu: ...",
  /// "testador_nao_iniciou", "parado_pelo_usuario", "timeout", "travou: MT5
  /// parado ha N min", "sem_relatorio", "relatorio_incompleto", RELATORIO_VAZIO.
  /// Other errors (writing the tester files, moving the report) are raised;
  /// the started terminal is killed on every way out of the guarded phases.
  /// A stop request is seen once a second from the end of the starting line
  /// on, the wait for the tester agent included: it ends the run with
  /// "parado_pelo_usuario" at once, so a stop never waits minutes for an
  /// agent nor spends the test's attempt as a failed start.
  /// While waiting for the tester agent, this run's report on disk counts as
  /// the agent seen (the report of an earlier run was removed before the
  /// start): a test so short that its agent came and went between two looks
  /// is watched and checked as usual, whether its terminal ended or stays
  /// open. A terminal that leaves neither is a failed start
  /// ("testador_nao_iniciou", and the terminal keeps its longer first wait).
  /// While watching: idle `ocioso_teste_s` with the report incomplete is a
  /// hang; a complete report unchanged for `relatorio_estavel_s` while no
  /// agent runs closes the terminal at once; with an agent still running,
  /// once that report has stood unchanged `relatorio_estavel_testador_s`
  /// (or everything, agent included, has stood idle `ocioso_teste_s`), the
  /// terminal is asked to close, then killed. Either way the event
  /// "trava_ao_fechar" is written and the report is used. An empty symbol
  /// passes the report's symbol check.
  ResultadoTeste _executar(const Terminal& term, const Reserva& res, const std::string& ext, double timeout_min);

  /// Appends one row (local time, terminal, battery, test id, `tipo`,
  /// `detalhe`) to <resultados>/eventos.csv, creating it with its header row;
  /// ";"-separated UTF-8, CR LF, a field with ";", '"', CR or LF quoted. A
  /// failure is logged ("nao consegui gravar evento: ...") and swallowed.
  void evento(const Terminal& term, const Reserva& res, const std::string& tipo, const std::string& detalhe = "");

  /// The failure triage of a failed run: internet down -> returned
  /// "internet_caiu"; a failed tester start whose day log since `inicio_dt`
  /// shows a launch without login -> returned "login_falhou" and the whole run
  /// stops ("login"); otherwise failed in the queue (one attempt more for a
  /// passing fault), after a "robo_sumiu" notice when the report lacked the
  /// symbol and the robot file is gone. An error reading the day log reaches
  /// the caller.
  void _tratar_falha(const Terminal& term, const Reserva& res, const std::string& info,
                     const plataforma::DataHora& inicio_dt);

  /// Marks the internet down and gives the "internet" notice, once per outage.
  void _internet_caiu();
  /// Waits while the internet is down (one worker probes, every
  /// `espera_internet_s`; the others wait on it in 1 s steps). False when a
  /// stop is requested.
  bool _esperar_internet();
  /// The planned-memory gate: blocks until the gatekeeper admits `term` for
  /// the test's memory type (trying with care after `espera_sozinho_s` alone
  /// and short of memory). The first refusal is logged and noted on the
  /// test's queue row ("esperando_memoria: " and that refusal, cut to 150
  /// characters); later refusals of the same wait, whatever their reason,
  /// are neither; the real start clears the note. False when a stop is
  /// requested (nothing stays registered then).
  bool _esperar_memoria(const Terminal& term, const Reserva& res);

  /// One tick of the resource watcher's duties, as `_vigiar_memoria` runs
  /// them: CPU share, memory measure and emergency close, disk, brake.
  void _tique_vigia();
  /// The watcher thread's body: a tick every `intervalo_vigia_s` until `_fim`.
  void _vigiar_memoria();
  /// Feeds the gatekeeper with each registered terminal's memory.
  void _medir_consumo();
  /// Kills the careful-mode terminals in danger (once each until their worker
  /// has handled it).
  void _fechar_se_faltar_memoria();

  /// The allowed logical cores: the last k of `total`, k = max(1, min(total,
  /// trunc(total * cpu_max_pct / 100))), ascending.
  std::vector<int> nucleos_permitidos() const;
  /// Binds every test process to `nucleos_permitidos` (when below 100% and
  /// the platform can) and lowers priorities; answers how many changed.
  int _limitar_cpu();
  /// Puts `term`'s test processes below normal priority (when
  /// `prioridade_baixa`), each one not yet there by
  /// `plataforma::em_prioridade_baixa` (on Windows an idle-class one goes up
  /// to it); ended or refusing processes are passed over.
  void _baixar_prioridade(const Terminal& term);

  /// Whether a test on real ticks (model 4) waits or runs in the queue; false
  /// on any error.
  bool _tem_ticks_reais();

  /// The worker loop of one terminal.
  void _trabalhador(const Terminal& term);
  /// Runs the worker loop and keeps `_ativos` right however it ends; an error
  /// that escapes is logged and ends this worker only.
  void _trabalhador_contado(const Terminal& term);
  /// Calls `ao_falhar` when the test has failed for good; errors are logged.
  void _avisar_falha(const std::string& id_);

  /// Whether the run started gradually (decided at construction).
  bool gradual() const { return gradual_; }

  // Fields, as the run, the watcher and subclasses read them.
  Fila& fila;
  std::function<void(const std::string&)> ao_concluir;  ///< after a test is done; may raise
  std::function<void(const std::string&)> ao_falhar;    ///< after a test failed for good; may raise
  std::vector<Terminal> terminais;
  std::filesystem::path resultados;
  OpcoesExecutor op;
  std::shared_ptr<Evento> parar;
  std::shared_ptr<avisos::Avisos> avisos;
  std::function<bool()> checar_internet;
  std::function<double()> memoria_livre;
  std::function<double()> espaco_livre;
  /// Why the run stopped by itself: "login" or "disco"; empty while it may go on.
  std::string motivo_parada() const;

 private:
  const bool gradual_;  // decided before the brake is built

 public:
  memoria::Porteiro porteiro;
  saude::Freio freio;

 protected:
  void definir_motivo_parada(const std::string& m);

  /// Heavy runs (optimizations on real ticks) under way; while above 0 no
  /// worker reserves a test on ticks. A count, so the first of two to end
  /// does not clear it for the second.
  std::atomic<int> _otim_ticks{0};
  Evento _online;
  std::mutex _checando_internet;
  Evento _fim;
  std::mutex _largada;
  std::mutex _otimizacao;
  std::mutex _eventos;
  NomesProcesso _nomes;
  std::atomic<int> _ativos{0};
  std::mutex _trava_ativos;

  // The shared sets and maps, each under its own lock.
  bool _ja_abriu_tem(const std::string& nome);
  void _ja_abriu_por(const std::string& nome);
  std::set<std::string> _falhou_em_de(const std::string& nome);
  void _falhou_em_por(const std::string& nome, const std::string& id);
  int _contar_falha_largada(const std::string& nome);
  void _zerar_falhas_largada(const std::string& nome);
  bool _fechados_memoria_tem(const std::string& nome);
  bool _fechados_memoria_por(const std::string& nome);
  bool _fechados_memoria_tirar(const std::string& nome);

 private:
  /// One reserved test from the robot check to its settling in the queue;
  /// `resolvido` turns true once the queue holds its outcome. Answers whether
  /// the worker leaves the run.
  bool _rodar_reserva(const Terminal& term, const Reserva& res, bool& resolvido);
  /// The guarded phases of a run (waiting for the tester agent, watching):
  /// a result when the run ends there, none when the report is to be checked.
  /// The started terminal is killed on the way out when it still runs.
  std::optional<ResultadoTeste> _acompanhar(const Terminal& term, const Reserva& res, plataforma::Processo& proc,
                                            const std::filesystem::path& relatorio, double timeout_min);
  bool _otimizacao_ocupada();
  void _devolver_apos_erro(const Terminal& term, const Reserva& res, const std::string& motivo);

  std::mutex trava_online_;  // makes "test and clear _online" one step
  mutable std::mutex trava_motivo_;
  std::string motivo_parada_;
  std::mutex trava_ja_abriu_;
  std::set<std::string> _ja_abriu;
  std::mutex trava_falhou_em_;
  std::map<std::string, std::set<std::string>> _falhou_em;
  std::mutex trava_falhas_largada_;
  std::map<std::string, int> _falhas_largada;
  std::mutex trava_fechados_;
  std::set<std::string> _fechados_memoria;
  std::thread vigia_;
  Evento vigia_acabou_;
};

}  // namespace quorvex
