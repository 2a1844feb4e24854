// One Strategy Tester test (`TesteMT5`), its identity, its mapping/JSON form,
// the tester's .ini/.set files built from it, and the import of existing
// tester files. Nothing here depends on the operating system except the final
// file writes; every record gives the same `id` on any machine.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/ordered_map.hpp>

#include "quorvex/nucleo/json.hpp"

namespace quorvex {

/// One optimized robot input: the tester tries `inicio` to `fim` in steps of
/// `passo`. Each bound is a JSON number that keeps its kind (integer or
/// floating), since the kind shows in the JSON form and so in the id.
struct Faixa {
  Json inicio;
  Json passo;
  Json fim;

  bool operator==(const Faixa& o) const {
    return inicio == o.inicio && passo == o.passo && fim == o.fim && inicio.type() == o.inicio.type() &&
           passo.type() == o.passo.type() && fim.type() == o.fim.type();
  }
};

/// A robot input's value: a fixed value (boolean, integer, floating, text, or
/// whatever JSON `de_dict` was given) or a range.
using ValorParametro = std::variant<Json, Faixa>;

/// The robot inputs in their order (the order of the .set lines). Assigning to
/// an existing name keeps its place.
using Parametros = nlohmann::ordered_map<std::string, ValorParametro>;

/// The tick models, number to the text shown to the user.
extern const std::array<std::pair<int, const char*>, 5> MODELOS;

/// The 21 accepted timeframe names, in order.
extern const std::array<const char*, 21> PERIODOS;

/// The fields of a test, with their defaults. Build a `TesteMT5` from them.
struct CamposTeste {
  std::string robo;      ///< path to the compiled robot (".ex5"), written unchanged as the expert
  std::string simbolo;   ///< symbol to test (may be empty)
  std::string periodo;   ///< one of PERIODOS
  std::string inicio;    ///< first day "AAAA.MM.DD"
  std::string fim;       ///< last day "AAAA.MM.DD"
  std::int64_t modelo = 4;          ///< tick model, a key of MODELOS
  double deposito = 10000.0;        ///< initial deposit
  std::string moeda = "USD";        ///< deposit currency
  std::int64_t alavancagem = 100;   ///< leverage as the plain number (100 for 1:100)
  Parametros parametros;            ///< robot inputs, in order
  std::int64_t otimizacao = 0;      ///< 0 single test; else the tester's optimization mode
  std::int64_t criterio = 0;        ///< optimization criterion, passed through
  std::int64_t atraso_ms = 0;       ///< execution delay in ms, passed through
  std::string rotulo;               ///< readable label; the only field outside the id's hash
};

/// A test record. Construction runs the six checks in order and raises
/// ErroValor with the first failing message; fields may be changed afterwards
/// without new checks (id, mapping form and files follow the current values).
class TesteMT5 : public CamposTeste {
 public:
  explicit TesteMT5(CamposTeste campos);

  /// The six checks of a new record; raises ErroValor.
  static void validar(const CamposTeste& c);

  /// The test's identity: cleaned label, "__", 10 hex digits of SHA-1 over the
  /// key-sorted JSON form without "rotulo". Computed anew at every call.
  std::string id() const;

  /// The mapping form: the fourteen fields in order; a range becomes
  /// {"faixa": [inicio, passo, fim]}.
  Json para_dict() const;

  /// The JSON text of the mapping form (as the queue stores it).
  std::string json() const;

  /// Builds a record from a mapping form. Raises ErroArgumento on a missing
  /// required field, an unknown key, a "parametros" that is not a mapping, a
  /// "faixa" without exactly three numbers or a field of the wrong kind;
  /// ErroValor, with the value in full, on an integer field from 2^63 up
  /// (the fields hold signed 64-bit values; for `modelo` it is the tick-model
  /// check's message); then the checks' ErroValor.
  static TesteMT5 de_dict(const Json& d);

  /// The 19 lines of the .ini, without line ends. `relatorio` is the report
  /// path relative to the terminal folder, without extension. Raises ErroValor
  /// when a text that goes into the file holds CR, LF or NUL.
  std::vector<std::string> linhas_ini(std::string_view relatorio) const;

  /// The .set lines (empty without parameters). Raises ErroValor when an input
  /// name or text value holds CR, LF or NUL, or a name holds "=".
  std::vector<std::string> linhas_set() const;

  /// Writes <pasta_ini>/<id>.ini, then <pasta_set>/<id>.set (UTF-16LE with
  /// mark, CRLF) and returns both paths in that order. Both contents are built
  /// (and checked) before anything is written.
  std::pair<std::filesystem::path, std::filesystem::path> gravar(const std::filesystem::path& pasta_ini,
                                                                 const std::filesystem::path& pasta_set,
                                                                 std::string_view relatorio) const;

  bool operator==(const TesteMT5& o) const;
};

/// A number as the tester reads it: rounded to 10 significant digits, trailing
/// zeros dropped ("10000", "0.1", "1e+10", "1e-05"; "inf", "-inf", "nan").
std::string _num(double x);
/// A JSON number (or boolean, as 1 or 0) as `_num` writes it.
std::string _num(const Json& x);

/// A fixed parameter value as .set text: booleans "true"/"false", floating
/// values through `_num`, integers in full, texts unchanged.
std::string _valor(const Json& v);

/// Writes `linhas` joined by CR LF, with a final CR LF, as UTF-16LE after the
/// mark FF FE, in place; creates missing folders. Raises ErroDecodificacao
/// before opening the file when a line is not valid UTF-8, ErroSO on failure.
void gravar_utf16(const std::filesystem::path& caminho, const std::vector<std::string>& linhas);

/// The non-empty lines of a tester text file (UTF-16 by mark, else UTF-8 with
/// replacement). Raises ErroSO when unreadable, ErroDecodificacao on bad UTF-16.
std::vector<std::string> ler_utf16(const std::filesystem::path& caminho);

/// The test described by an existing .ini and, when given and present, .set.
/// The label is `rotulo`, else the .ini file's name without extension. Raises
/// ErroSO when the .ini, or a .set that is there (or cannot be told absent),
/// cannot be read; ErroChave naming the first missing required key,
/// ErroValor on numbers that do not read and the record's own check messages.
TesteMT5 de_ini(const std::filesystem::path& ini, const std::optional<std::filesystem::path>& set_ = std::nullopt,
                std::string_view rotulo = "");

}  // namespace quorvex
