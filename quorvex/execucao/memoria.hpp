// Planned memory: the agent decides before it opens one more test terminal
// whether there is memory for it, instead of reacting once memory is gone.
//
// Three pieces: the reserve that always stays free for whoever uses the PC
// (`reserva_gb`), the memory one test terminal really takes, measured on this
// PC per test type (`Consumo`, kept in dados/consumo_memoria.json), and the
// gatekeeper `Porteiro` that admits a terminal only when free memory, less the
// reserve and less what recently opened terminals will still take, covers the
// new terminal's estimate with a margin.
//
// Every memory quantity is a byte count divided by GB (2^30), as a double.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvex/testes/pc.hpp"
#include "quorvex/testes/teste.hpp"

namespace quorvex::memoria {

/// Bytes per GB (the one constant of pc.hpp).
using quorvex::GB;

/// The beginning of the gatekeeper's refusal when no other terminal runs and
/// the test still does not fit; callers recognise that case by this prefix.
inline constexpr const char* SOZINHO_SEM_MEMORIA = "sozinho_sem_memoria";

/// The reserve in GB for a PC with `total_gb`: the larger of `piso_gb` and
/// `pct` percent of the total (a fixed floor alone wastes a large PC, a
/// percentage alone starves a small one).
double reserva_gb(double total_gb, double piso_gb = 6.0, double pct = 10.0);

/// The test's memory category, the key of the consumption record: symbol in
/// lower case ("?" when empty), "|", "ticks" (models 0 and 4) or "barras",
/// "|", "otimizacao" (mode not 0) or "teste". E.g. "eurusd|ticks|teste".
std::string tipo_do_teste(const TesteMT5& teste);

/// (available, total) physical memory of the PC in GB, read once.
std::pair<double, double> memoria_do_pc_gb();

/// The summed resident memory of the processes `pids`, in GB. A process that
/// ended or refuses access is skipped; any other failure reaches the caller.
double memoria_dos_processos_gb(const std::vector<int>& pids);

/// The measured consumption per test type: a moving average over about the
/// last ten peaks, rounded to 3 decimals. Safe from any thread; its lock
/// comes after the gatekeeper's and calls nothing else while held.
class Consumo {
 public:
  /// Cap on the averaging weight: a new peak always moves the estimate by at
  /// least a tenth of the difference.
  static constexpr int MAX_PESO = 10;

  /// One test type's estimate.
  struct Entrada {
    double gb = 0;       ///< current estimate in GB
    std::int64_t n = 0;  ///< peaks registered so far (not capped)
  };

  /// `arquivo` empty: in memory only. Otherwise the file is loaded once; a
  /// missing, unreadable, non-UTF-8 or non-JSON file (a byte-order mark
  /// included) gives an empty record, and entries of the wrong shape (not an
  /// object with a finite "gb" of 0 or more and an integer "n" of 1 or more)
  /// are dropped, all silently.
  explicit Consumo(std::filesystem::path arquivo = {});

  /// The estimate of `tipo`, or none when the type was never measured.
  /// Answered from memory.
  std::optional<double> estimativa(const std::string& tipo) const;

  /// Folds one measured peak into the type's estimate (the first peak is the
  /// estimate; then old + (peak - old) / min(n + 1, MAX_PESO)), rounds it to
  /// 3 decimals and, with a file, replaces the whole file in one step while
  /// holding the lock. A peak of 0 or less changes nothing. A file that cannot
  /// be written is passed over silently; the estimate in memory still moves.
  void registrar(const std::string& tipo, double pico_gb);

  /// A copy of every entry, keys in byte order.
  std::map<std::string, Entrada> dados() const;

  /// The file's text for `dados`: two-space indentation, sorted keys,
  /// non-ASCII escaped, a line end after the closing brace; the platform's
  /// text line ends (CR LF on Windows, LF elsewhere).
  static std::string texto_do_arquivo(const std::map<std::string, Entrada>& dados);

  const std::filesystem::path& arquivo() const { return arquivo_; }

 private:
  std::filesystem::path arquivo_;
  mutable std::mutex trava_;
  std::map<std::string, Entrada> dados_;
};

/// One test terminal the gatekeeper admitted and that still runs.
struct EmCurso {
  std::string tipo;                   ///< the test type it runs
  std::optional<double> estimativa;   ///< the type's estimate when admitted; none when never measured
  double pico = 0.0;                  ///< highest memory of its processes so far in this test, GB
  bool cuidado = false;               ///< admitted in careful mode

  /// What the terminal is still expected to take: max(0, estimate - peak),
  /// the estimate counting 0 when none. A terminal fresh on real ticks still
  /// owes most of its estimate.
  double ainda_vai_pegar() const;
};

/// The answer of an admission check: whether the terminal may open, and one
/// Portuguese sentence saying why.
struct Admissao {
  bool pode = false;
  std::string motivo;
};

/// The memory gatekeeper: decides whether one more test terminal fits now
/// and keeps the registry of the admitted ones. Safe from any thread; its
/// lock is taken before the consumption record's, never after. Refusals are
/// answers, never errors; an error of the probe or the record reaches the
/// caller with nothing registered.
class Porteiro {
 public:
  /// Safety factor on the estimated consumption.
  static constexpr double FOLGA = 1.3;
  /// GB that must stay free for Windows in careful mode; below it careful
  /// terminals are to be closed.
  static constexpr double PISO_EMERGENCIA_GB = 2.0;

  /// A memory probe: (free GB, total GB).
  using Medidor = std::function<std::pair<double, double>()>;

  /// `consumo` must not be null. `medir` empty: `memoria_do_pc_gb`.
  explicit Porteiro(std::shared_ptr<Consumo> consumo, double piso_gb = 6.0, double pct = 10.0, Medidor medir = {});

  /// The reserve for the total the probe reports now. Takes no lock.
  double reserva() const;

  /// The admission rule only; registers nothing.
  Admissao avaliar(const std::string& terminal, const std::string& tipo);

  /// The admission rule and, when it refuses with SOZINHO_SEM_MEMORIA and
  /// `com_cuidado` is set, the careful check; an admitted terminal is
  /// registered (replacing its earlier record) in the same step under the
  /// lock, so two terminals never pass through the same free memory.
  Admissao tentar_comecar(const std::string& terminal, const std::string& tipo, bool com_cuidado = false);

  /// The careful terminals to close now: every one admitted with care, in
  /// registration order, when free memory is below PISO_EMERGENCIA_GB; else
  /// none. They stay registered.
  std::vector<std::string> em_perigo();

  /// Whether the type cannot fit even with all memory free: total - reserve
  /// < estimate × FOLGA. False for a type never measured. Takes no lock.
  bool nunca_cabe(const std::string& tipo) const;

  /// Registers the terminal without any check.
  void comecar(const std::string& terminal, const std::string& tipo);

  /// Raises the terminal's recorded peak to `gb` when higher; an unknown name
  /// is ignored.
  void medir_uso(const std::string& terminal, double gb);

  /// Removes the terminal's record and, when `aproveitar_medida` and its peak
  /// is above 0, feeds the peak into the consumption record (after the lock
  /// is released). An unknown name does nothing.
  void terminar(const std::string& terminal, bool aproveitar_medida);

  /// A copy of the registered names, in registration order, taken under the
  /// lock.
  std::vector<std::string> nomes_em_curso() const;

  /// A copy of one terminal's record, or none.
  std::optional<EmCurso> em_curso(const std::string& terminal) const;

  /// The probe, for callers that quote free memory in their own texts.
  const Medidor& medir() const { return medir_; }
  const std::shared_ptr<Consumo>& consumo() const { return consumo_; }

 private:
  Admissao avaliar_(const std::string& terminal, const std::string& tipo);
  Admissao cabe_com_cuidado_(const std::string& tipo);
  EmCurso* achar_(const std::string& terminal);

  std::shared_ptr<Consumo> consumo_;
  double piso_gb_;
  double pct_;
  Medidor medir_;
  mutable std::mutex trava_;
  std::vector<std::pair<std::string, EmCurso>> em_curso_;  // in registration order
};

}  // namespace quorvex::memoria
