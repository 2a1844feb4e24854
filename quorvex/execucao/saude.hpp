// The PC's health, judged by the agent itself so the trader never has to:
// whether the internet answers, how much memory is free and who holds it,
// whether the PC is weak for tests in parallel, the memory brake that lets
// fewer test terminals work at once when free memory runs low, and the
// reading of a test terminal's day log for a broker login that failed.
//
// The probes are stateless free functions that read the machine afresh
// through `plataforma` at every call; any thread may call them.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvex/nucleo/evento.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/testes/pc.hpp"

namespace quorvex::saude {

/// One (address, port) endpoint of the connectivity probe.
struct Destino {
  std::string endereco;
  int porta = 0;
};

/// Three public DNS resolvers that accept TCP, tried in this order.
extern const std::vector<Destino> HOSTS_INTERNET;

/// A PC with this many physical cores or fewer is weak.
inline constexpr int NUCLEOS_FRACO = 4;
/// A PC with less total memory than this (GB) is weak.
inline constexpr double MEMORIA_FRACO_GB = 16;

/// The MT5 program names: the terminal and its tester agent.
extern const std::vector<std::string> NOMES_MT5;

/// True as soon as one endpoint accepts a TCP connection within `timeout`
/// seconds (the rest are not tried); false when none does or the list is
/// empty. Never fails for network reasons.
bool internet_ok(const std::vector<Destino>& hosts = HOSTS_INTERNET, double timeout = 3.0);

/// One program and the memory of all its processes.
struct Programa {
  std::string nome;  ///< lower-case executable name
  double gb = 0;     ///< GB, one decimal
};

/// The heaviest programs other than `ignorar` (lower-case names) and the
/// Windows pseudo-processes: the resident memory of each program's processes
/// summed per name, heaviest first (ties in the order first met), cut to `n`,
/// then each below `minimo_gb` (unrounded) dropped; GB rounded to one decimal.
/// Processes that end or refuse access, and nameless ones, are passed over;
/// an unreadable memory counts 0.
std::vector<Programa> programas_pesados(int n = 3, const std::vector<std::string>& ignorar = NOMES_MT5,
                                        double minimo_gb = 1.0);

/// GB, one decimal, held by every process of the PC named one of `nomes`
/// (lower case), the trader's own MT5 terminals included; 0.0 when none.
double memoria_dos_mt5_gb(const std::vector<std::string>& nomes = NOMES_MT5);

/// Percentage of physical memory available now, 0 to 100, not rounded.
/// Raises ErroSO when the system reports no memory at all.
double memoria_livre_pct();

/// The start-up warnings for a PC: the weak-PC text (few cores or little
/// memory) first, then the low-memory text (less than a quarter free); empty
/// when the PC has room. `terminais`: how many test terminals will be used.
std::vector<std::string> avisos_do_pc(const InfoPC& info, int terminais);

// ---------------------------------------------------------------------------
// The memory brake.

/// Says how many test terminals may work at the same time right now: one
/// fewer each time free memory falls below `minimo_pct`, one more (spaced by
/// `intervalo_subida_s`, which gives a gradual start) while it stays above
/// `folga_pct`. Each worker takes a slot before a test and gives it back
/// after. Safe from any thread; its clock is `plataforma::monotonico`.
class Freio {
 public:
  /// `inicial` none or 0: start at `maximo`. The limit starts between 1 and
  /// `maximo` (1 when `maximo` is below 1).
  /// `reexame_s`: how long a waiter of `entrar` sleeps before it looks at
  /// the stop request again when nothing wakes it (tests lengthen it, so
  /// that only a wake-up can let a waiter in).
  explicit Freio(int maximo, double minimo_pct = 10.0, double folga_pct = 25.0, std::optional<int> inicial = std::nullopt,
                 double intervalo_subida_s = 0.0, double reexame_s = 1.0);

  /// Free memory `livre_pct` below `minimo_pct` (strict) with the limit above
  /// 1: lowers it, answers -1. Otherwise above `folga_pct` (strict) with the
  /// limit below `maximo` and at least `intervalo_subida_s` since the last
  /// change: raises it, wakes the waiters, answers +1. Else 0.
  int ajustar(double livre_pct);

  /// Takes a free slot (true). When none is free, answers false if `parar`
  /// is set, else waits (up to `reexame_s`, a second by default, at a time,
  /// woken by `sair` or a raise) and tries again.
  bool entrar(const Evento& parar);

  /// Gives a slot back and wakes the waiters. Never below 0.
  void sair();

  /// How many may work at once now.
  int limite() const;
  /// How many slots are taken.
  int ativos() const;
  int maximo() const { return maximo_; }

 private:
  const int maximo_;
  const double minimo_pct_;
  const double folga_pct_;
  const double intervalo_subida_s_;
  const double reexame_s_;
  mutable std::mutex trava_;
  std::condition_variable cond_;
  int limite_;
  int ativos_ = 0;
  double ultima_subida_;
};

// ---------------------------------------------------------------------------
// A test terminal's day log: <pasta>\logs\YYYYMMDD.log (found without letter
// case), UTF-16 LE (with or without byte-order mark) or UTF-8, one
// TAB-separated record per line: code, level, time, source, message. Logs can
// be gigabytes: they are read in pieces, never whole.

/// One kept record: (source, message).
using LinhaLog = std::pair<std::string, std::string>;

/// Calls `linha` with (source, message) of every record stamped at or after
/// `desde` (its fraction of a second dropped), reading the day log of the
/// date of `desde` and then that of today (one day when they are the same;
/// days in between are not read). Records with fewer than 5 columns, or whose
/// time column does not begin with HH:MM:SS, are passed over; columns after
/// the fifth are ignored. Answers whether any of the day logs exists. Bytes
/// that do not decode become U+FFFD; an error reading an existing log raises
/// ErroSO.
bool percorrer_log(const std::filesystem::path& pasta_terminal, const plataforma::DataHora& desde,
                   const std::function<void(std::string_view fonte, std::string_view mensagem)>& linha);

/// The kept records in order, or none when no day log exists.
std::optional<std::vector<LinhaLog>> linhas_do_log(const std::filesystem::path& pasta_terminal,
                                                    const plataforma::DataHora& desde);

/// Text that the terminal is started and never logged in, from its log
/// lines: none for no lines, when no "Terminal" line begins "launched with",
/// or when a "Network" line contains "authorized on"; otherwise the message
/// of the last "Network" line (possibly empty), or "o MT5 abriu mas nao entrou
/// na conta da corretora" when there is none.
std::optional<std::string> problema_de_login(const std::optional<std::vector<LinhaLog>>& linhas);

/// The same verdict straight from the day logs, keeping only what the verdict
/// needs, so a log of any size is judged in constant memory.
std::optional<std::string> problema_de_login_desde(const std::filesystem::path& pasta_terminal,
                                                   const plataforma::DataHora& desde);

/// The text of a day log's bytes: UTF-16 by its byte-order mark; UTF-16 LE
/// when the second and fourth bytes are zero; else UTF-8. Never fails.
std::string texto_do_log(std::string_view bytes);

}  // namespace quorvex::saude
