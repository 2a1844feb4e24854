// The throughput diagnosis: how many test terminals this PC and the trader's
// broker account can usefully run at the same time, found by measurement.
//
// One real test of typical size runs in copies on 1, 2, 4, 6, 8 ... test
// terminals at once, one step per terminal count. Each step measures the
// throughput (done tests per minute, from the first test's start to the last
// test's end), the median test duration and the lowest free memory. The
// climb stops at the first step where a test did not finish, free memory fell
// under a floor, or more terminals did not raise the throughput by at least
// 10 % over the best valid step so far. The recommendation is the fewest
// terminals that reach 95 % of the best valid throughput; it is kept in
// dados/diagnostico.json and used for "auto" for 30 days.
//
// Judging by total throughput rather than by each test's duration matters:
// with a very short test the steps measure the runner's starting line (one
// terminal starts its tester at a time) instead of the broker, and the answer
// comes out too low. Hence the typical test (`teste_tipico`), optionally cut
// to its last days (`teste_curto`).
//
// Nothing here takes a lock of its own except the shared free-memory minimum
// of a running step; the record file is written in place (a reader that meets
// it half-written fails to parse it and `recomendado` gives none).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorvex/json.hpp"
#include "quorvex/teste.hpp"

namespace quorvex::diagnostico {

/// Days for which a stored recommendation is used.
inline constexpr double VALIDADE_DIAS = 30;

/// The battery every step queues its copies under.
inline constexpr const char* BATERIA = "diagnostico";

/// The measurement of one step. Field order is the member order of the
/// record file.
struct Passo {
  int mt5 = 0;                         ///< test terminals run at once
  int testes = 0;                      ///< tests queued (mt5 x tests per terminal)
  int feitos = 0;                      ///< tests that ended "feito"
  int falhos = 0;                      ///< queued minus done (failed, given up or left waiting)
  double minutos = 0.0;                ///< throughput window, minutes, 2 decimals
  double testes_por_min = 0.0;         ///< feitos / unrounded window, 2 decimals; 0 for an empty window
  double seg_mediano = 0.0;            ///< median duration of the done tests, s, 1 decimal; 0.0 when none
  double memoria_livre_min_pct = 0.0;  ///< lowest free memory seen, percent, 1 decimal
  std::string motivo_parada;           ///< why the climb stopped after this step; empty while it goes on
  double minutos_total = 0.0;          ///< wall-clock minutes of the whole runner, opening/closing included
  bool valido = true;                  ///< false when a test did not end done or memory fell under the floor
};

/// The outcome of one diagnosis. Field order is the member order of the
/// record file.
struct Resultado {
  std::string data;            ///< local start, "%Y-%m-%d %H:%M"
  int nucleos = 0;             ///< physical cores
  double memoria_gb = 0.0;     ///< total memory, GB
  double disco_livre_gb = 0.0; ///< free disk, GB, 1 decimal
  bool internet = false;       ///< answer of the connectivity probe
  int sugerido_pelo_pc = 0;    ///< what the PC's capacity rule suggests (not capped by the terminals)
  int recomendado = 1;         ///< recommended terminal count; 1 until the steps are judged
  std::vector<Passo> passos;   ///< the steps in the order they ran
  std::vector<std::string> avisos;  ///< warnings about the PC and the run
};

// ---------------------------------------------------------------------------
// The steps and the test copies.

/// The terminal counts to try, ascending: 1, 2, 4, then the even counts from
/// 6 up, all not above `maximo`, and `maximo` itself (so an odd `maximo` from
/// 5 up comes after the last even count; 0 gives the single step 0).
std::vector<int> passos_padrao(int maximo);

/// `base` cut to its last `dias` days (its start when the period is shorter),
/// as a single test labelled "diagnostico"; every other field, the end
/// included, unchanged. The copy is built (and checked) as a new record.
/// Raises ErroValor when a date is not a real day "AAAA.MM.DD" or the copy
/// fails the record's checks.
TesteMT5 teste_curto(const TesteMT5& base, int dias = 90);

/// `n` copies of `t` for the step of `passo` terminals, with distinct
/// identities: copy i gets the deposit `t.deposito` + passo x 1000 + i and the
/// label "diagnostico_<passo>_<i>". The deposit does not change how long a
/// test runs, but it enters the test's id, so the copies are distinct tests in
/// the queue.
std::vector<TesteMT5> _variantes(const TesteMT5& t, int n, int passo);

// ---------------------------------------------------------------------------
// Judging and keeping the outcome.

/// The recommended terminal count: among the steps that are valid and have
/// done tests, the smallest `mt5` whose `testes_por_min` is at least `quase`
/// x the best of them (the product formed first); 1 when no step qualifies.
/// The answer is then kept within [1, `teto`] when a ceiling is given (the
/// number of terminals the diagnosis had). Raises ErroArgumento when `quase`
/// is above 1 (no step could ever qualify).
int recomendar(const std::vector<Passo>& passos, double quase = 0.95, std::optional<int> teto = std::nullopt);

/// The typical test among finished queue rows: the row at position n / 2
/// (rounded down) after a stable sort by "segundos" ascending, a null, zero or
/// non-numeric value counting as 0 (of 4 rows the third fastest). None for an
/// empty list. The row is returned whole.
std::optional<Json> teste_tipico(const std::vector<Json>& feitos);

/// The record as the JSON object of the file: the fields of `Resultado` in
/// order, "passos" holding one object per step with the fields of `Passo`.
Json para_json(const Resultado& res);

/// The file's text: one member or element per line, one blank of indentation
/// per level, ": " after keys, reals always with a point or exponent,
/// characters outside ASCII as they are, no line end after the closing brace.
std::string texto_json(const Resultado& res);

/// Writes the record to `arquivo` in place (no temporary sibling), creating
/// its folders. Raises ErroSO when the folder or file cannot be written.
void salvar(const Resultado& res, const std::filesystem::path& arquivo);

/// The stored recommendation while the record is fresh: none when the file is
/// missing or unreadable, not JSON (a byte-order mark counts as bad), not an
/// object, without a text "data" of the form "%Y-%m-%d %H:%M", more than
/// `validade_dias` days older than the local time now (exactly that old, or
/// in the future, still counts), or when "recomendado" is not a positive
/// whole count (a number loses its fraction, a text of a whole number is read;
/// absent, null, booleans, 0, empty, negative and anything else give none).
/// Never raises because of the file.
std::optional<int> recomendado(const std::filesystem::path& arquivo, double validade_dias = VALIDADE_DIAS);

/// The report for the trader, lines joined with "\n" and none after the last:
/// the date, the PC, one line per step, the recommendation, one "AVISO: " line
/// per warning. Numbers with a point, fixed decimals, ties to even.
std::string texto(const Resultado& res);

/// A new folder in the system's temporary folder named "quorvex_diag_" and a
/// unique part, open to the current user only, for the step queues and step
/// results. Nothing removes it afterwards. Raises ErroSO on failure.
std::filesystem::path pasta_temporaria();

}  // namespace quorvex::diagnostico
