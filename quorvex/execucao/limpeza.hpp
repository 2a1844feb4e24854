// Disk clean-up of the test terminals: the Strategy Tester writes a great
// deal (a day's terminal log has reached 4 GB, each tester agent's ticks take
// about 10 GB), and a full disk stops everything. This module finds old files
// of six known kinds inside a test terminal's folder, deletes them (or only
// counts them), and measures free disk space.
//
// Nothing else is ever deleted: not price history, robots, configuration nor
// the agent's results. Only files directly inside the six kinds of folders
// are considered, and a folder (or a file) that is a link leading out of the
// terminal's folder is never followed, so nothing outside the terminal can be
// touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvex::limpeza {

/// Seconds in a day.
inline constexpr double DIA = 86400;

/// One file to delete.
struct Alvo {
  std::filesystem::path caminho;  ///< the file, under the terminal's folder as given
  std::uint64_t tamanho = 0;      ///< its size in bytes when it was found
  std::string motivo;             ///< the reason word of its kind ("log do testador", ...)

  bool operator==(const Alvo&) const = default;
};

/// Age limits in days (reals) and the reference time.
struct Idades {
  double dias_logs = 2;            ///< Tester/logs and the agents' logs
  double dias_cache = 7;           ///< Tester/cache
  double dias_logs_terminal = 30;  ///< the terminal's own logs
  double dias_reports = 1;         ///< reports left behind
  double dias_temp = 1;            ///< the agents' temp
  std::optional<double> agora;     ///< seconds since the epoch; none or 0: now
};

/// The old files of one terminal folder, in this order: Tester/logs "*.log",
/// for each "Agent-*" folder of Tester in name order its logs "*.log" and temp
/// "*.tmp", Tester/cache "*.tst" and "*.opt", logs "*.log", reports "*.htm",
/// "*.xml", "*.png". Names are matched without regard to case; a file is taken
/// when it is a regular file (not a link) older than its limit (strictly).
/// Unreadable entries and missing folders give nothing.
std::vector<Alvo> alvos(const std::filesystem::path& pasta_terminal, const Idades& idades = {});

/// What a clean-up removed (or, simulated, would remove).
struct Resultado {
  std::uint64_t arquivos = 0;                                    ///< files
  std::uint64_t bytes = 0;                                       ///< their sizes
  std::vector<std::pair<std::string, std::uint64_t>> por_motivo;  ///< bytes per reason, in the order first met

  bool operator==(const Resultado&) const = default;
};

/// Cleans the terminals' folders in order. With `simular` nothing is deleted
/// and everything found is counted; otherwise a file that cannot be deleted
/// (held open, already gone, no longer inside the terminal) is passed over
/// silently and not counted.
Resultado limpar(const std::vector<std::filesystem::path>& terminais, bool simular = false, const Idades& idades = {});

/// Free GB of the disk that holds `caminho` (or its nearest existing parent).
/// Raises ErroSO when the disk cannot be read.
double espaco_livre_gb(const std::filesystem::path& caminho);

/// A byte count for people: GB with one decimal and " GB" ("1.5 GB").
std::string gb(std::uint64_t n_bytes);

}  // namespace quorvex::limpeza
