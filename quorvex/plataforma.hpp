// The seam between the system and the operating system.
//
// Everything that touches the OS goes through `Sistema`: clocks, sleeping, the
// machine's cores and memory, and (as the runner needs them) processes, locks
// and the other services. `SistemaPosix` is the real implementation; a test
// derives a fake from it, overrides what it wants to control (the clock, the
// memory reading, ...) and installs it with `usar_sistema`. There is no third
// way to reach the OS.
//
// Plain file helpers (read, write in place, atomic replace) live here too, so
// that every module writes files the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvex::plataforma {

/// Physical memory, in bytes.
struct Memoria {
  std::uint64_t total = 0;       ///< installed physical memory
  std::uint64_t disponivel = 0;  ///< what programs can take now without swapping
};

/// The operating system, as the system sees it. Every method is safe to call
/// from any thread.
class Sistema {
 public:
  virtual ~Sistema() = default;

  /// Wall clock: seconds since the Unix epoch, with fractions.
  virtual double agora() = 0;
  /// Monotonic clock in seconds (only differences mean anything).
  virtual double monotonico() = 0;
  /// Sleeps the calling thread for `segundos` (nothing for <= 0).
  virtual void dormir(double segundos) = 0;

  /// Physical processor cores; 0 when the system cannot tell.
  virtual int nucleos_fisicos() = 0;
  /// Logical processors; 0 when the system cannot tell.
  virtual int nucleos_logicos() = 0;
  /// Total and available physical memory.
  virtual Memoria memoria() = 0;
};

/// The real POSIX (Linux) implementation: clocks from std::chrono, cores from
/// sysconf and /sys, memory from /proc/meminfo.
class SistemaPosix : public Sistema {
 public:
  double agora() override;
  double monotonico() override;
  void dormir(double segundos) override;
  int nucleos_fisicos() override;
  int nucleos_logicos() override;
  Memoria memoria() override;
};

/// The implementation in use (the real one unless a test installed another).
Sistema& sistema();

/// Installs `s` (not owned; it must outlive its use); nullptr restores the real
/// implementation. Tests call it before starting threads.
void usar_sistema(Sistema* s);

/// Shorthands for the clocks of the implementation in use.
inline double agora() { return sistema().agora(); }
inline double monotonico() { return sistema().monotonico(); }
inline void dormir(double segundos) { sistema().dormir(segundos); }

/// The program folder: the TARVELON_RAIZ environment value when set, else the
/// folder of the running program file; absolute, links resolved. A test may
/// replace it with `definir_pasta_programa` before first use.
std::filesystem::path pasta_programa();
void definir_pasta_programa(const std::filesystem::path& pasta);

/// Whether `caminho` is absolute under Windows rules: a drive letter with a
/// root ("C:\x", "C:/x") or a UNC path ("\\srv\share"). "\x" (root, no drive)
/// and "C:x" (drive, no root) are not.
bool absoluto_windows(std::string_view caminho);

/// Joins `rel` onto `base` as Windows does: an absolute `rel` wins; a `rel`
/// with a root but no drive keeps the drive of `base` and takes that root; a
/// relative one is appended with "\" between.
std::string juntar_windows(std::string_view base, std::string_view rel);

/// The whole content of a file. Raises ErroSO when it cannot be read.
std::string ler_arquivo(const std::filesystem::path& caminho);

/// Writes `conteudo` as the whole file, in place (created or truncated).
/// Raises ErroSO on failure.
void gravar_arquivo(const std::filesystem::path& caminho, std::string_view conteudo);

/// Replaces `caminho` in one step: writes a uniquely named temporary sibling
/// (never shared with another writer), flushes it and renames it over the
/// target, so a reader sees the old or the new content, never half. Creates
/// missing parent folders. Raises ErroSO (and removes the temporary) on failure.
void gravar_atomico(const std::filesystem::path& caminho, std::string_view conteudo);

/// Creates `pasta` and its missing parents; an existing folder is no error.
/// Raises ErroSO on failure.
void criar_pastas(const std::filesystem::path& pasta);

}  // namespace quorvex::plataforma
