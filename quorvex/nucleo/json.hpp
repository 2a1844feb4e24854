// The one JSON value of the system and its writer and reader.
//
// `Json` (nlohmann::ordered_json) keeps key order and the integer/float kinds.
// The writer produces the system's JSON forms byte for byte: ", " and ": "
// separators, escapes as below, shortest round-trip floats, NaN and the
// infinities as "NaN", "Infinity", "-Infinity" (or, for readers that take
// only strict JSON, as null, "inf" and "-inf"). The reader accepts the same
// forms back, keeps key order and number kinds, and gives a duplicate key its
// first position with its last value. Every text it reads must be UTF-8.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvex {

using Json = nlohmann::ordered_json;

/// How `escrever_json` lays the text out.
struct OpcoesJson {
  /// Keys of every mapping in code-point (UTF-8 byte) order.
  bool ordenar_chaves = false;
  /// Negative: one line. Otherwise each element on its own line, this many
  /// spaces per level, "," at line ends and ": " after keys.
  int recuo = -1;
  /// Every character from U+007F up as \uXXXX (surrogate pairs above U+FFFF).
  /// When false such characters stay as UTF-8; only '"', '\\' and the
  /// characters below U+0020 are escaped.
  bool so_ascii = true;
  /// "," and ":" with no blank (only on one line).
  bool compacto = false;
  /// Strict JSON, which has no number for NaN or an infinity: NaN as null and
  /// an infinity as the text "inf" or "-inf", the forms the web page and the
  /// AI clients read. Every other value is written exactly as without it.
  /// When false they are NaN, Infinity and -Infinity, which `ler_json` takes
  /// back (the system's own files).
  bool estrito = false;
};

/// The JSON text of `valor`. Raises ErroDecodificacao for a text value that is
/// not valid UTF-8.
std::string escrever_json(const Json& valor, const OpcoesJson& opcoes = {});

/// Appends the JSON text of `valor` to `destino`, exactly as `escrever_json`
/// writes it, for a text built piece by piece. Raises as `escrever_json`.
void anexar_json(std::string& destino, const Json& valor, const OpcoesJson& opcoes = {});

/// Appends `texto` as a JSON string, quoted and escaped as `escrever_json`
/// writes a string value (or, when `chave`, a key), without making a `Json` of
/// it. Raises ErroDecodificacao when it is not valid UTF-8.
void anexar_texto_json(std::string& destino, std::string_view texto, const OpcoesJson& opcoes = {},
                       bool chave = false);

/// A JSON text written piece by piece at the end of a caller's text, byte
/// for byte as `escrever_json` writes the same value on one line: for a
/// reply too large to build as a `Json` first. The caller opens and closes
/// the objects and lists in order and names each member with `chave` before
/// its value; separators come by themselves. Keys go out in the order given
/// (`ordenar_chaves` does not apply). A text that is not UTF-8 raises
/// ErroDecodificacao as `escrever_json` does, with what came before it left
/// in the text. Misuse (a value where a key is due, a close that matches no
/// open) is not checked.
class EscritaJson {
 public:
  /// Raises ErroArgumento when `opcoes` asks for lines (`recuo` >= 0).
  EscritaJson(std::string& destino, const OpcoesJson& opcoes);

  void abrir_objeto();
  void fechar_objeto();
  void abrir_lista();
  void fechar_lista();
  /// The next member's key (the separator before it, the key, ": ").
  void chave(std::string_view k);
  void texto(std::string_view t);
  /// A floating value as the writer writes one (NaN and the infinities by
  /// the options' rule).
  void real(double d);
  /// `real(arredondar(d, casas))`, written without reading the rounded
  /// value back where its digits are its text.
  void arredondado(double d, int casas);
  void inteiro(std::int64_t i);
  void verdade(bool v);
  void nulo();
  /// A whole value, as `escrever_json` writes it.
  void valor(const Json& v);
  /// A whole value already written as JSON text with the same options,
  /// put in as it stands.
  void bruto(std::string_view json);

 private:
  void antes_do_valor();
  std::string& out_;
  OpcoesJson op_;
  std::vector<bool> primeiro_;  // one per open object or list: nothing written in it yet
  bool depois_da_chave_ = false;
};

/// Parses one JSON value. Accepts NaN, Infinity and -Infinity; an integer that
/// fits 64 bits keeps an integer kind (signed, else unsigned), a larger one
/// becomes floating (beyond the floating range: an infinity). Raises
/// ErroDecodificacao "texto nao esta em UTF-8 valido (byte <n>)" when
/// `texto` is not UTF-8, before anything is parsed, so no value read holds a
/// text the writer could not write; ErroJSON (with line and column) on bad
/// text, trailing data or a byte-order mark (unless `tirar_bom`).
Json ler_json(std::string_view texto, bool tirar_bom = false);

/// The exact texts of some members of a JSON object, for a reader that needs
/// a few fields of many large objects (the stored tests of a long queue):
/// `texto` is checked whole as `ler_json` checks it, but only the members
/// named in `nomes` are kept, each as a view into `texto` to read with
/// `ler_json` when it is needed; none for a name the object lacks (of a
/// repeated key, its last value). Builds nothing else. Raises
/// ErroDecodificacao and ErroJSON as `ler_json` does, and ErroJSON when the
/// value is not an object.
std::vector<std::optional<std::string_view>> membros_json(std::string_view texto, const std::vector<std::string>& nomes);

/// Reads a UTF-8 JSON file (a leading byte-order mark dropped when
/// `tirar_bom`). Raises ErroSO when the file cannot be read,
/// ErroDecodificacao on bytes that are not UTF-8 and ErroJSON on bad JSON.
Json ler_json_arquivo(const std::filesystem::path& caminho, bool tirar_bom = true);

/// What reading a JSON object file that may be absent found.
struct ObjetoLido {
  Json valor = Json::object();  ///< the object read; empty otherwise
  bool existe = false;          ///< something is at the path
  bool objeto = false;          ///< and it read as a JSON object
  bool ilegivel = false;        ///< it is there but could not be read or is not JSON
};

/// Reads `caminho` as `ler_json_arquivo(caminho, tirar_bom)` does, for the
/// small state files that may be absent and are set aside or rewritten when
/// they do not read: nothing at the path (a dangling link counts as
/// something), or the file gone between the look and the read, gives
/// existe false; a file that cannot be read, is not UTF-8 or is not JSON
/// gives ilegivel; a JSON value other than an object gives existe alone.
/// Raises nothing of its own.
ObjetoLido ler_objeto_opcional(const std::filesystem::path& caminho, bool tirar_bom = false);

/// Whether every floating number in `v`, at any depth, is finite: whether
/// strict JSON (`OpcoesJson::estrito`) carries `v` with no value changed.
bool finito_json(const Json& v);

/// The value of a JSON number as a double (integer kinds converted). Raises
/// ErroTipo when `v` is not a number (booleans are not numbers here).
double como_double(const Json& v);

/// The member `chave` of an object; null when `objeto` is no object or has no
/// such member (the same constant null for every caller, never to be
/// written through).
const Json& membro(const Json& objeto, std::string_view chave);

/// The plain text of a value as messages and file names show it: a text as
/// it stands, integers as digits, floats in their shortest form (texto_float:
/// "123.0"), booleans as "True" and "False", null as "None", arrays and
/// objects as their JSON text. So the number 123 and the text "123" read the
/// same, while 123.0 does not.
std::string texto_de_valor(const Json& v);

/// A whole number as a JSON integer holds it: any value from -2^63 to
/// 2^64 - 1 (the reader gives 2^63 and up as unsigned), in full.
struct InteiroJson {
  bool negativo = false;     ///< below zero
  std::uint64_t modulo = 0;  ///< the absolute value

  /// The value as a signed 64-bit integer; none from 2^63 up.
  std::optional<std::int64_t> int64() const;
  /// The decimal digits in full, with "-" before them when negative.
  std::string texto() const;
};

/// The integer `v` holds when it is a JSON integer of either kind, in full:
/// never read through the other kind, which would turn 2^64 - 1 into -1.
/// None for every other value (floating numbers, booleans, texts, null).
/// Callers that also take whole floating values or numeric texts add that
/// rule themselves.
std::optional<InteiroJson> inteiro_json(const Json& v);

}  // namespace quorvex
