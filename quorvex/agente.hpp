// The agent run: everything `rodar` does while it holds the single-instance
// lock. It prepares the test terminals, refuses to start when the broker
// account, the disk or a recent STOP file says so, then works the queue in
// rounds of phases (one executor each) until nothing is left or a stop is
// requested, with the end-of-test and end-of-battery hooks wired into every
// executor.
#pragma once

#include <string>
#include <vector>

#include "quorvex/config.hpp"
#include "quorvex/linha_comando.hpp"

namespace quorvex::agente {

/// A STOP file younger than this, in seconds, keeps a new run from starting.
inline constexpr int STOP_RECENTE_S = 600;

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

/// One run of the agent (the caller holds the lock and the no-sleep guard).
/// Raises ErroRecusa when no terminal is configured or a used terminal folder
/// has no terminal64.exe; returns normally otherwise, refused starts included.
void _rodar(const Config& cfg, const linha_comando::Argumentos& a);

}  // namespace quorvex::agente
