// The agent command line: one list of arguments becomes one command.
//
//   quorvex [--config arquivo.json] <comando> ...
//
//   pc              shows the cores, the memory and how many MT5 test terminals the PC can take
//   importar        queues tests that are already built: each .ini with the .set of the same name
//   rodar           runs the queue on several MT5 test terminals at once; stopped by Ctrl+C or the STOP file
//   status          how many tests are in each state, per battery
//   apurar          reads the finished reports and writes the metrics, one line per test
//   otimizar        queues one MT5 optimization described by the file
//   biblioteca      searches the older tests kept in the results library
//   filtro          applies the filter rules of dados/filtro.json
//   analisar        Monte Carlo and "e se" (entry hour, weekday) of each test of the battery
//   carteira        joins the robots into a portfolio: Ret/DD, DD, correlation, contribution
//   pausar          pauses batteries safely, also while the agent runs
//   retomar         puts paused batteries back to waiting
//   wf              automatic walk-forward with PBO and plateau: montar | analisar | resumo
//   confirmar       picks the best combinations of the battery's finished optimizations and
//                   queues them as single tests in <bateria>_confirma
//                   (--criterio recuperacao | pf | lucro | sharpe)
//   autoiniciar     the agent starts again by itself when Windows starts: ligar | desligar | status
//   limpar          deletes old logs and caches of the test terminals
//   diagnostico     measures how many MT5 test terminals the broker account and the PC can
//                   take, and writes dados/diagnostico.json
//   variantes       queues the single tests that the file describes
//   painel          writes the offline HTML panel
//   tela            serves the web interface and opens it in the browser
//   repetir-falhos  returns the failed tests (of one battery, or of all) to the queue
//
// Program options come before the command word; everything after it belongs
// to the command. A long option may be shortened to any beginning of its name
// that no other option of the same place shares ("--guardar" for
// "--guardar-tudo", "--conf" for "--config"); a shared one is a usage error
// that names the options it could be. Usage errors go to standard error with
// status 2; -h/--help prints the help on standard output with status 0.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorvex/nucleo/config.hpp"

namespace quorvex::linha_comando {

/// The parsed arguments. `config` and `cmd` always; then one field per
/// argument and option of the chosen command (the option's name without its
/// dashes, inner dashes as "_"), holding its value or default. Fields of other
/// commands keep their empty values; `campos` names the fields the chosen
/// command has.
struct Argumentos {
  std::optional<std::string> config;  ///< --config, as given (an empty text counts as none)
  std::string cmd;                    ///< the command word
  std::set<std::string> campos;       ///< names of the chosen command's fields

  // Positional arguments.
  std::optional<std::string> bateria;  ///< importar, apurar, analisar, confirmar, repetir-falhos (optional); option of biblioteca, filtro
  std::vector<std::string> ini;        ///< importar: one or more .ini files
  std::optional<std::string> arquivo;  ///< otimizar, variantes: a .json file
  std::vector<std::string> baterias;   ///< carteira, pausar, retomar: one or more
  std::optional<std::string> acao;     ///< wf: montar/analisar/resumo; autoiniciar: ligar/desligar/status
  std::optional<std::string> alvo;     ///< wf: the .json file (montar) or the battery name

  // Options.
  std::optional<std::string> sets;        ///< importar --sets
  std::optional<std::int64_t> modelo;     ///< importar, confirmar, diagnostico --modelo
  std::optional<std::string> saida;       ///< apurar, biblioteca, filtro --saida
  std::optional<std::string> robo;        ///< biblioteca, filtro, analisar --robo
  std::optional<std::string> simbolo;     ///< biblioteca, filtro --simbolo
  std::optional<std::int64_t> max;        ///< biblioteca --max (50), diagnostico --max (none)
  bool guardar_tudo = false;              ///< biblioteca --guardar-tudo
  bool catalogo = false;                  ///< filtro --catalogo
  std::optional<std::int64_t> mc;         ///< analisar --mc (2000)
  std::optional<double> espera_min;       ///< pausar --espera-min (30.0)
  std::optional<double> segurar_s;        ///< pausar --segurar-s (180.0)
  std::optional<std::int64_t> top;        ///< confirmar --top (10)
  std::optional<std::string> criterio;    ///< confirmar --criterio ("recuperacao")
  std::optional<std::int64_t> min_trades; ///< confirmar --min-trades (0)
  bool simular = false;                   ///< limpar --simular
  std::optional<std::int64_t> dias;       ///< diagnostico --dias (0)
  std::optional<std::string> modo;        ///< diagnostico --modo: classico or mcp
  std::optional<std::string> rotulo;      ///< diagnostico --rotulo
  std::optional<std::int64_t> por_mt5;    ///< diagnostico --por-mt5 (2)
  bool completo = false;                  ///< diagnostico --completo
  std::optional<std::string> nome;        ///< diagnostico --nome
  bool abrir = false;                     ///< painel --abrir
  std::optional<std::int64_t> porta;      ///< tela --porta (8765)
  bool nao_abrir = false;                 ///< tela --nao-abrir
};

/// Parsing ended the process's work early: help (status 0, text for standard
/// output) or a usage error (status 2, usage line and error line for
/// standard error).
struct FimAntecipado {
  int status;
  std::string saida;  ///< for standard output
  std::string erro;   ///< for standard error
};

/// Parses `argv` (without the program path). Raises FimAntecipado for help
/// and for every usage error: no command word, a word that is no command, a
/// missing positional argument, a value outside its choices, a value that is
/// not a whole or a finite real number where one is required ("nan" and
/// "inf" are refused), an argument the command does not take (--config after
/// the command word included).
Argumentos analisar(const std::vector<std::string>& argv);

/// The command words, in registration order.
const std::vector<std::string>& COMANDOS();

/// A command handler: (settings, parsed arguments). A handler that refuses to
/// run raises ErroRecusa.
using Manipulador = std::function<void(const Config&, const Argumentos&)>;

/// The handler of a command word (one of COMANDOS()).
const Manipulador& manipulador(const std::string& cmd);

/// Whether the command runs tests on the test terminals ("rodar",
/// "diagnostico"); raises ErroArgumento for a word that is no command.
bool roda_testes(const std::string& cmd);

/// The command line: sets up logging ("HH:MM:SS message" at INFO on standard
/// error), parses `argv`, loads the settings (`--config` when not empty,
/// relative to the working folder, which the entry made the program folder;
/// else agente.json there) and runs the command's handler. Settings with a
/// value that fails its check (`carregar_lida`) stop a command that runs
/// tests with that sentence as an ErroValor; any other command gets a warning
/// line with the sentence and runs on the record, the refused value at its
/// default. Returns 0 when the handler returns, 0 after help, 2 after a usage
/// error (texts written). Other errors of the settings load and of the
/// handler (ErroRecusa included) go to the caller.
int main(const std::vector<std::string>& argv);

}  // namespace quorvex::linha_comando
