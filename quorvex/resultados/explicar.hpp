// The rule-based explanation of one finished test ("Explicar").
//
// Fixed rules turn a results-library row into ordered diagnosis points, each a
// level, a title and a Portuguese sentence; every number a point shows is a
// value of the row, written in the Brazilian style by the formatters below
// ("1.234,56", "—" for a missing value, "∞" for an infinite one), or one of the
// fixed references (200 trades, 1,4, ...). The local model (`ia_local`) may
// only reword the points, and its numbers are checked against them, so these
// formats are exact.
//
// Everything here is a pure function of its arguments: no files, no state, no
// locks; safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/nucleo/json.hpp"

namespace quorvex::explicar {

/// The tester's tick-model number of the one-minute OHLC model.
inline constexpr int MODELO_M1 = 1;

/// `v` in the Brazilian style with `casas` decimals: correctly rounded from
/// the exact binary value (a tie to the even digit), "." every three integer
/// digits and "," before the decimals ("1.234,56"; 2.5 with 0 decimals "2").
/// Absent or NaN gives "—"; an infinity of either sign "∞".
std::string _n(std::optional<double> v, int casas = 2);

/// A fraction as a percentage: `v` times 100 in double precision, written
/// with `casas` decimals by the rule of `_n` (no thousands mark), then "%"
/// (0.456 -> "46%", 0.285 -> "28%"; with 1 decimal 0.2915 -> "29,1%", as the
/// screens show a hit rate). Absent (or not finite) gives "—".
std::string _pct(std::optional<double> v, int casas = 0);

/// The row's value under `k` as a number: a number as it is, a text that reads
/// as a decimal number as that number; a missing key, null, other text and NaN
/// give none. At or beyond plus or minus 1e11 (the library stores infinite
/// metrics as plus or minus 1e12) the value is infinite.
std::optional<double> _num(const Json& linha, std::string_view k);

/// The filter's terse reason ("ret_dd_ano < 1.4; sem dado de pf") as
/// Portuguese phrases with the catalogue's column names, in order:
/// "Ret/DD por ano abaixo de 1,4", "sem o dado de Fator de lucro (PF)"; a part
/// of another form passes unchanged. The limit of a column kept as a fraction
/// (`biblioteca::em_fracao`) is written in percent: "Acerto % abaixo de 50%".
/// Absent or empty gives no phrase. Raises ErroValor when a comparison's
/// limit is not a number ("1.2.3").
std::vector<std::string> motivo_em_texto(const std::optional<std::string>& motivo);

/// As `motivo_em_texto`, but each comparison shows the row's own value and the
/// limit: "Ret/DD por ano: 1,25 (mínimo 1,40)"; "?" for a value the row lacks.
/// A fraction column shows its value in percent with one decimal, as the
/// screens' tables do, and its limit in percent: "Acerto %: 29,1% (mínimo 50%)".
std::vector<std::string> motivo_com_valores(const std::optional<std::string>& motivo,
                                            const Json& linha);

/// `motivo_com_valores` for the many rows of one screen: each distinct reason
/// is taken apart once, and a row is read only for the columns its reason
/// names. `valor(coluna)` gives the row's value under that column as its
/// `Json` (null when the row lacks it). Same texts and errors, raised at the
/// same row. One object belongs to one thread and one screen call.
class MotivosComValores {
 public:
  MotivosComValores();
  ~MotivosComValores();
  MotivosComValores(const MotivosComValores&) = delete;
  MotivosComValores& operator=(const MotivosComValores&) = delete;

  template <class Valor>
  std::vector<std::string> operator()(const std::optional<std::string>& motivo, const Valor& valor) {
    std::vector<std::string> frases;
    if (!motivo || motivo->empty()) return frases;
    for (const Parte& p : partes(*motivo)) frases.push_back(p.comparacao ? frase(p, valor(p.coluna)) : p.frase);
    return frases;
  }

  /// One part of a reason, taken apart: a comparison of a column with a
  /// limit, or a phrase that stands as it is.
  struct Parte {
    bool comparacao = false;
    std::string frase;   ///< the phrase (not a comparison)
    std::string coluna;  ///< the column compared
    std::string nome;    ///< its catalogue name
    double limite = 0;
    bool minimo = true;  ///< "<" (the value is below a minimum), else ">"
    bool fracao = false; ///< the column is kept as a fraction: shown in percent
  };

 private:
  const std::vector<Parte>& partes(const std::string& motivo);
  static std::string frase(const Parte& p, const Json& valor);
  struct Lidos;
  std::unique_ptr<Lidos> lidos_;
};

/// The diagnosis points of one library row, judged first by `regras` (the
/// filter rules that apply to the row: the user's, or the out-of-sample
/// rules), then by the fixed references: a list of objects with the keys
/// `nivel` ("bom", "atencao", "ruim", "info"), `titulo` and `texto`, in this
/// order; the verdict first and the suggested next step last. A value the row
/// lacks leaves out the points that depend on it. Errors of the filter (a
/// limit that is not a number) pass to the caller.
std::vector<Json> diagnostico(const Json& linha, const Json& regras);

}  // namespace quorvex::explicar
