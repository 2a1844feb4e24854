// The handlers of the agent commands. Each is called as handler(cfg, a) with
// the loaded settings and the parsed arguments (linha_comando); its value is
// not used. A handler that refuses to run raises ErroRecusa, which the
// program's entry turns into its sentence on standard error and status 1.
//
// Commands whose subsystem is not in this build refuse with "O comando '<x>'
// ainda nao esta disponivel nesta versao do programa."
#pragma once

#include <memory>

#include "quorvex/biblioteca.hpp"
#include "quorvex/config.hpp"
#include "quorvex/fila.hpp"
#include "quorvex/linha_comando.hpp"

namespace quorvex::comandos {

using linha_comando::Argumentos;

/// The test queue at `cfg.caminho(cfg.fila)` (created when missing).
std::unique_ptr<Fila> _fila(const Config& cfg);

/// The results library RAIZ/dados/biblioteca.db (created when missing).
Biblioteca _biblioteca();

/// The cores, the memory and how many test terminals the PC can take.
void cmd_pc(const Config& cfg, const Argumentos& a);
/// Queues ready .ini/.set pairs as battery `a.bateria`.
void cmd_importar(const Config& cfg, const Argumentos& a);
/// Runs the agent: holds the single-instance lock RAIZ/dados/agente.lock, the
/// same lock on "agente.lock" beside the queue file when that is another file
/// (a queue outside dados/, which an agent of another program folder may
/// share through its `fila` setting), and the no-sleep guard around the agent
/// run. Raises sistema::JaRodando (a refusal) when another agent holds either
/// lock, and the run's own refusals.
void cmd_rodar(const Config& cfg, const Argumentos& a);
/// Prints one line per battery of the queue on standard output: "<bateria>:
/// feitos N, pendentes N, rodando N, falhos N  (tempo medio N s)", the mean
/// seconds of the done tests without decimals, or "(tempo medio -)" without.
void cmd_status(const Config& cfg, const Argumentos& a);
void cmd_apurar(const Config& cfg, const Argumentos& a);
void cmd_otimizar(const Config& cfg, const Argumentos& a);
void cmd_biblioteca(const Config& cfg, const Argumentos& a);
void cmd_filtro(const Config& cfg, const Argumentos& a);
void cmd_analisar(const Config& cfg, const Argumentos& a);
void cmd_carteira(const Config& cfg, const Argumentos& a);
void cmd_pausar(const Config& cfg, const Argumentos& a);
void cmd_retomar(const Config& cfg, const Argumentos& a);
void cmd_wf(const Config& cfg, const Argumentos& a);
void cmd_confirmar(const Config& cfg, const Argumentos& a);
/// `a.acao` status: prints "Inicio automatico LIGADO (<path>)" or "Inicio
/// automatico desligado (<path>)" for the autostart file in the Startup
/// folder; ligar/desligar: writes or deletes it for RAIZ and prints "Inicio
/// automatico LIGADO: <path>" or "Inicio automatico desligado: <path>".
void cmd_autoiniciar(const Config& cfg, const Argumentos& a);
void cmd_limpar(const Config& cfg, const Argumentos& a);
void cmd_diagnostico(const Config& cfg, const Argumentos& a);
void cmd_variantes(const Config& cfg, const Argumentos& a);
void cmd_painel(const Config& cfg, const Argumentos& a);
void cmd_tela(const Config& cfg, const Argumentos& a);
void cmd_repetir(const Config& cfg, const Argumentos& a);

}  // namespace quorvex::comandos
