// The handlers of the agent commands. Each is called as handler(cfg, a) with
// the loaded settings and the parsed arguments (linha_comando); its value is
// not used. Results for the user are plain Portuguese lines on standard
// output, each pushed out at once; the log goes to standard error.
//
// How a command ends: it returns (status 0); it refuses to run or to go on
// and raises ErroRecusa, which the program's entry turns into its one
// sentence on standard error and status 1, after every lock and guard was
// released on the way out; or any other error travels to the entry, which
// prints "Erro: " and its description with status 1.
//
// The commands that queue tests (importar, otimizar, variantes, confirmar, wf)
// build every test first and add them with a single `Fila::adicionar`, one
// transaction: a command that fails queues nothing. A battery name typed on
// the command line that becomes part of a file name (apurar, analisar,
// carteira, wf) is checked before anything is read or written, so it can
// never lead outside the folder it belongs in.
//
// One lock file, RAIZ/dados/agente.lock, excludes across processes a running
// agent (`rodar`), the hold of a pause (`pausar`) and a diagnosis
// (`diagnostico`); every other command takes no lock and may run beside them.
//
// Text reports under RAIZ/logs (filter, walk-forward summary, diagnosis,
// analyses, portfolio) are written whole through `_gravar_log`: UTF-8
// without byte-order mark, the text plus one line end, the platform's line
// ends (CR LF on Windows).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/comandos/agente.hpp"
#include "quorvex/comandos/linha_comando.hpp"
#include "quorvex/nucleo/config.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/resultados/analise.hpp"
#include "quorvex/resultados/biblioteca.hpp"
#include "quorvex/testes/fila.hpp"
#include "quorvex/testes/teste.hpp"

namespace quorvex::comandos {

using linha_comando::Argumentos;

// ---------------------------------------------------------------------------
// Shared by several commands.

/// The test queue at `cfg.caminho(cfg.fila)` (created when missing); each
/// call opens a new, independent queue object.
std::unique_ptr<Fila> _fila(const Config& cfg);

/// The results library RAIZ/dados/biblioteca.db, whatever the settings say
/// (created when missing).
Biblioteca _biblioteca();

/// The library rows of the battery's done single tests ("feito"), in test id
/// order (`apuracao::linha_do_teste`). A done optimization gives no row: its
/// passes file is written beside its result sheet and the line "Otimizacao
/// <id>: combinacoes -> <path of the .csv>" is printed. An error reading a
/// report ends the call.
std::vector<Json> _apurar_linhas(const Config& cfg, const std::string& bateria);

/// The MT5 build check of a tally's rows: prints the several-builds warning
/// when the rows' non-zero builds differ; compares the highest with the
/// record RAIZ/dados/versao_mt5.json ({"build": N, "quando": "%Y-%m-%d
/// %H:%M"}; an unreadable, unparsable or odd record counts as none). Only a
/// build above the stored one is an update: then "ATENCAO: O MT5 foi
/// atualizado: ..." is printed, the notice appended to RAIZ/logs/AVISOS.txt
/// (code "versao_mt5") and the record takes the new build. An equal build only
/// renews the record's time; a lower one (an old battery tallied again) leaves
/// the record as it is, so the stored build never goes down. Rows without a
/// build leave everything untouched. Raises ErroSO when the record cannot be
/// written.
void _conferir_versao_mt5(const std::vector<Json>& linhas);

/// The test a JSON description names: its .ini (`ini`, required) and .set
/// (`set`), then `parametros`, `faixas` (each [inicio, passo, fim] of numbers
/// or numeric texts, as reals), `modo` ("completa" 1 or "genetica" 2, read
/// only with ranges), `criterio_mt5` and the fields `inicio`, `fim`, `modelo`,
/// `simbolo`, `periodo`, `robo` taken unchanged; every other key is ignored.
/// Relative paths resolve against the working folder (the program folder).
/// Reads the files, writes nothing. Raises ErroValor naming a missing or
/// malformed key, the errors of `de_ini` and the record's own checks.
TesteMT5 _teste_de_otimizacao(const Json& spec);

/// The walk-forward plan file of a battery, RAIZ/dados/walkforward/<b>.json.
/// Raises ErroRecusa, touching nothing, unless the name is 1 to 40 ASCII
/// letters, digits, "_" or "-".
std::filesystem::path _arq_plano_wf(const std::string& bateria);

/// The trade lists of the battery's done single tests (an optimization, a
/// test whose `otimizacao` is anything but absent, 0, false, null or empty,
/// is passed over), in test id order, under display names: the robot file's
/// name without its last extension ("\" and "/" both separate folders), or,
/// when an earlier test already took that name, the name + " [" + the last 10
/// characters of the test id + "]". `robo` not empty keeps only the tests
/// whose robot path contains it, letter case ignored. A report that cannot be
/// read ends the call with its error.
analise::TradesPorRobo _trades_da_bateria(const Config& cfg, const std::string& bateria,
                                          const std::string& robo = "");

/// Writes `txt` and one line end to RAIZ/logs/<nome> (the folder created when
/// missing; the file replaced in one step), UTF-8 without byte-order mark,
/// every line feed as the platform's line end. Returns the file's path.
/// Raises ErroSO when the folder or the file cannot be written.
std::filesystem::path _gravar_log(const std::string& nome, const std::string& txt);

/// Removes what a robot install or copy killed midway left in the configured
/// test terminals' "Experts" folders (`robos::limpar_temporarios`); the web
/// interface and the agent call it at their start. Never fails.
void _limpar_temporarios_dos_terminais(const Config& cfg);


// ---------------------------------------------------------------------------
// The commands.

/// Prints the cores, the memory, the suggested and the configured number of
/// test terminals, then one "AVISO: " line per PC warning for the count the
/// agent would use. A `quantos` setting that is neither "auto" nor a whole
/// number raises ErroValor after the first four lines.
void cmd_pc(const Config& cfg, const Argumentos& a);

/// Queues tester .ini files (`a.ini`: paths or wildcard patterns, expanded by
/// the platform's rules and sorted; a pattern that matches nothing adds
/// nothing), each with the .set of its name from `--sets` or its own folder
/// (a missing .set gives a test without inputs), `--modelo` replacing the tick
/// model, as battery `a.bateria`; prints "<lidos> teste(s) lidos, <novos>
/// novo(s) na fila da bateria '<b>'". The battery is recorded even when empty.
void cmd_importar(const Config& cfg, const Argumentos& a);

/// Runs the agent: holds the single-instance lock RAIZ/dados/agente.lock, the
/// same lock on "agente.lock" beside the queue file when that is another file
/// (a queue outside dados/, which an agent of another program folder may
/// share through its `fila` setting), and the no-sleep guard around the agent
/// run. Raises sistema::JaRodando (a refusal) when another agent holds either
/// lock for a second on end (a status probe holds one only for an instant),
/// and the run's own refusals.
void cmd_rodar(const Config& cfg, const Argumentos& a);

/// Prints one line per battery of the queue on standard output: "<bateria>:
/// feitos N, pendentes N, rodando N, falhos N  (tempo medio N s)", the mean
/// seconds of the done tests without decimals (ties to even), or "(tempo
/// medio -)" when no done test has a duration or the mean is 0.
void cmd_status(const Config& cfg, const Argumentos& a);

/// Tallies battery `a.bateria`: its rows (`_apurar_linhas`), the several-days
/// warning, the build check (`_conferir_versao_mt5`), the rows stored in the
/// library under that battery, and the metrics file (`--saida`, else
/// <resultados>/<b>_metricas.csv; folders created; the rows' columns in order
/// of first appearance less parametros, relatorio, modelo and servidor). Ends
/// with "<n> teste(s) apurados -> <file> (e <k> na biblioteca de resultados)".
/// Refuses a battery name the queue would not take before anything is read.
void cmd_apurar(const Config& cfg, const Argumentos& a);

/// Queues the one test (usually an optimization) of the JSON file
/// `a.arquivo` (a test description plus `bateria` and a required `faixas`);
/// prints "Otimizacao '<rotulo>': <n> combinacoes (<modo>). Na fila." or "Ja
/// estava na fila.". A range whose step is 0 is refused before anything is
/// counted or queued.
void cmd_otimizar(const Config& cfg, const Argumentos& a);

/// With `--guardar-tudo` first files every battery's done single tests in the
/// library (a battery that fails gets the line "  <b>: nao deu para guardar
/// (<erro>)" and is skipped); then searches the library (`--robo`,
/// `--simbolo`, `--bateria`), prints "<n> resultado(s)" and a table of the
/// first `--max` rows (none for 0 or less), and writes every match with every
/// column to `--saida` (whose folder must exist).
void cmd_biblioteca(const Config& cfg, const Argumentos& a);

/// `--catalogo`: prints the filterable columns and touches nothing. Otherwise
/// applies RAIZ/dados/filtro.json (created with the defaults when missing) to
/// the searched library, writes the report to logs/filtro.txt, the approved
/// rows to `--saida` (whose folder must exist), and prints the report.
void cmd_filtro(const Config& cfg, const Argumentos& a);

/// For each done single test with trades of battery `a.bateria` (`--robo`
/// filters): the shuffled and the resampled Monte Carlo (`--mc` runs, seed 0)
/// and the what-if by weekday and hour; prints the report, saves it as
/// logs/analise_<b>.txt and prints "-> <path>". Refuses an unusable battery
/// name before anything is read.
void cmd_analisar(const Config& cfg, const Argumentos& a);

/// Joins the done single tests with trades of the batteries `a.baterias` into
/// a portfolio; prints its report, saves logs/carteira_<b1>_<b2>....txt and
/// prints "-> <path>". Display names are unique across all the batteries
/// named (a robot met again gets " [<last 10 characters of its id>]"), so no
/// test replaces another. Refuses with "A carteira precisa de pelo menos 2
/// testes simples feitos." when fewer than two remain.
void cmd_carteira(const Config& cfg, const Argumentos& a);

/// Writes RAIZ/STOP ("pausar"), then tries the single-instance lock once a
/// second until `--espera-min` minutes have passed (refusing with "O agente
/// nao parou a tempo; nada foi pausado." and leaving STOP in place); holding
/// it, pauses the waiting tests of the batteries, keeps pausing the ones that
/// become waiting every 2 s for `--segurar-s` seconds, releases the lock,
/// deletes STOP and prints "Pronto.".
void cmd_pausar(const Config& cfg, const Argumentos& a);

/// Puts the paused tests of the batteries back to waiting; prints "<n>
/// teste(s) voltaram para a fila".
void cmd_retomar(const Config& cfg, const Argumentos& a);

/// `montar <json>`: builds the walk-forward plan of the description (a test
/// description plus `bateria` and the optional `walkforward` settings
/// is_meses 24, oos_meses 6, tipo "movel", criterio "recuperacao", min_trades
/// 200), queues its window optimizations and saves the plan. `analisar <b>`:
/// chooses each window's combination among the finished optimizations, saves
/// the plan and queues the confirmations in <b>_oos. `resumo <b>`: the summary
/// of the finished confirmations, saved as logs/wf_<b>.txt and printed. A
/// battery name that cannot name a plan file is refused before anything is
/// read.
void cmd_wf(const Config& cfg, const Argumentos& a);

/// Picks the best `--top` passes (`--criterio`, `--min-trades`) of each done
/// optimization of `a.bateria`, in test id order, and queues them as single
/// tests (`--modelo` replacing the tick model) in <b>_confirma; one line per
/// optimization and a final count. A negative `--top` is refused first.
void cmd_confirmar(const Config& cfg, const Argumentos& a);

/// `a.acao` status: prints "Inicio automatico LIGADO (<path>)" or "Inicio
/// automatico desligado (<path>)" for the autostart file in the Startup
/// folder; ligar/desligar: writes or deletes it for RAIZ and prints "Inicio
/// automatico LIGADO: <path>" or "Inicio automatico desligado: <path>".
void cmd_autoiniciar(const Config& cfg, const Argumentos& a);

/// Deletes (with `--simular` only counts) the old tester files of every
/// configured test terminal; prints the count and size, one line per reason
/// (largest first), and the free space of the first terminal's disk.
void cmd_limpar(const Config& cfg, const Argumentos& a);

/// The throughput diagnosis: holds the single-instance lock and the no-sleep
/// guard around `_diagnostico`. Raises sistema::JaRodando, touching nothing,
/// while another process holds the lock for a second on end.
void cmd_diagnostico(const Config& cfg, const Argumentos& a);

/// The diagnosis itself (the caller holds the lock): chooses the typical done
/// single test (`--rotulo`), shortens it (`--dias`), changes its tick model
/// (`--modelo`), switches every terminal's own MCP server and AI trading off
/// (`viz`), measures with the runner of the mode (`--modo`, else the setting;
/// "mcp" needs the key `viz.ler_chave` finds), saves the recommendation
/// (RAIZ/dados/diagnostico.json, not with `--nome`) and writes and prints the
/// text (logs/diagnostico.txt, or logs/diagnostico_<nome>.txt with the name
/// as given, the path written printed after the text). A `--nome` holding
/// "/", "\", ".." or a character no file name may hold (< > : " | ? * and
/// the control characters) is refused with ErroRecusa before any terminal or
/// the queue is touched. When no step could be measured (no
/// internet), the stored record and report stay as they were: the text is
/// printed and the command refuses, so the agent keeps its last measurement.
void _diagnostico(const Config& cfg, const Argumentos& a, const agente::Vizinhos& viz);
void _diagnostico(const Config& cfg, const Argumentos& a);

/// Queues the single tests of the variants file `a.arquivo` (`bateria`,
/// `testes`; every other top-level key not beginning with "_" is a default of
/// each entry); prints "Bateria '<b>': <n> teste(s), <novos> novo(s) na fila".
void cmd_variantes(const Config& cfg, const Argumentos& a);

/// Writes the offline panel RAIZ/painel.html from the queue, the whole
/// library, the filter rules and RAIZ/logs, prints "Painel pronto: <path>"
/// and, with `--abrir`, opens it in the default application without waiting.
void cmd_painel(const Config& cfg, const Argumentos& a);

/// The web interface on 127.0.0.1:`--porta` until Ctrl+C, opening the
/// browser unless `--nao-abrir`. In a development build a non-empty
/// TARVELON_TESTE_IA ("http://127.0.0.1:<porta>") replaces the local model's
/// address (tests point it at a stand-in); the packaged build ignores it.
void cmd_tela(const Config& cfg, const Argumentos& a);

/// Puts the failed tests of `a.bateria`, or of every battery, back to waiting
/// with their attempts reset; prints "<n> teste(s) voltaram para a fila".
void cmd_repetir(const Config& cfg, const Argumentos& a);

}  // namespace quorvex::comandos
