// Robot inputs read from `.mq5` sources, and the registry that keeps them.
//
// A compiled robot (`.ex5`) does not reveal its inputs; its source does, one
// declaration per line ("input double ProfitTargetCoef1 = 3.3; //comment").
// `decodificar` turns the bytes of a source into text whatever wrote it
// (MetaEditor's UTF-16 or UTF-8, StrategyQuant X's ASCII), `ler` reads the
// declared inputs with a group for each, and `Registro` keeps the last reading
// of every uploaded source in `dados/robos_parametros.json`, so the inputs
// stay known after only the `.ex5` is installed.
//
// Groups: StrategyQuant X sources keep their strategy inputs between the
// input named "MagicNumber" and the first separator input (a text input whose
// value starts with "---"); inside that stretch an input that is not a text
// is "saida" when `eh_saida` says its name is an exit parameter, else
// "entrada"; every other input is "geral". A source without "MagicNumber"
// has all of its inputs in the stretch.
//
// `decodificar` and `ler` are pure, never fail and are safe from any thread.
// `Registro` serialises its writes with one lock of the process; readers take
// no lock and see the whole old file or the whole new one.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"

namespace quorvex::parametros_mq5 {

/// The most inputs read from one source.
inline constexpr std::size_t MAX_PARAMETROS = 500;

/// The value of a separator input: it begins with at least three dashes.
inline constexpr const char* _SEPARADOR = "^-{3,}";

/// One input declaration, matched against one whole line: "input" or
/// "sinput", an optional "const", the type, the name, "=", the value (a
/// quoted text in double or single quotes, a backslash escaping the next
/// character, or the shortest run without ";"), ";" and an optional "//"
/// comment. Case-sensitive; blanks, word characters and digits are Unicode's.
/// The quoted texts repeat possessively: their closing quote can only follow
/// the longest run of characters and escapes, so giving some back never
/// helps, and a long quoted value is read in one pass.
inline constexpr const char* _INPUT =
    "^\\s*(?:input|sinput)\\s+(?:const\\s+)?(?P<tipo>[A-Za-z_]\\w*)\\s+(?P<nome>[A-Za-z_]\\w*)\\s*=\\s*"
    "(?P<valor>\"(?:[^\"\\\\]|\\\\.)*+\"|'(?:[^'\\\\]|\\\\.)*+'|[^;]*?)\\s*;\\s*(?://\\s*(?P<comentario>.*))?$";

/// The StrategyQuant X tested-on header ("Backtested on NAS100.r / H1,
/// 2019.01.02 - 2026.01.02"), searched for in the first 5000 characters.
inline constexpr const char* _SQX_TESTE =
    "Backtested on\\s+(?P<simbolo>\\S+)\\s*/\\s*(?P<periodo>\\w+),\\s*(?P<inicio>\\d{4}\\.\\d{2}\\.\\d{2})\\s*-\\s*"
    "(?P<fim>\\d{4}\\.\\d{2}\\.\\d{2})";

/// The step limit of each line's match against `_INPUT`: far above what any
/// real declaration needs, low enough that a huge odd line is given up at
/// once. A line that reaches it counts as no declaration.
inline constexpr std::uint32_t LIMITE_PASSOS = 200000;

/// The text of a source's bytes, without any byte-order mark; never fails.
/// The first rule that applies wins: FF FE or FE FF at the start is UTF-16 in
/// that byte order (an unpaired surrogate or an odd last byte becomes
/// U+FFFD); EF BB BF at the start is UTF-8 after the mark (each invalid
/// sequence becoming U+FFFD); valid UTF-8 is UTF-8; anything else is
/// ISO 8859-1 (each byte the character of the same code).
std::string decodificar(std::string_view conteudo);

/// The inputs declared in the source `conteudo`, never failing on any bytes:
///   {"sqx": {"simbolo", "periodo", "inicio", "fim"} or null,
///    "parametros": [{"nome", "tipo", "valor", "comentario", "grupo"}, ...]}
/// Lines are split at every line boundary (`dividir_linhas`) and each whole
/// line is matched against `_INPUT`: a line that does not match (an input
/// group, a commented-out or multi-line declaration, one followed by a block
/// comment or a second statement) is passed over. `valor` is trimmed and
/// loses one pair of enclosing double or single quotes (escapes inside stay
/// as written); `comentario` is trimmed ("" without one). Reading stops at
/// `MAX_PARAMETROS` inputs; `sqx` comes from the first `_SQX_TESTE` lying
/// wholly within the first 5000 characters of the text. The groups follow
/// the rule at the top of this header.
Json ler(std::string_view conteudo);

/// The robot inputs registry: one JSON object, keyed by the robot text in
/// lower case, of entries {"robo", "fonte", "lido_em", "sqx", "parametros"}
/// ("lido_em" the local time "%Y-%m-%d %H:%M:%S"). Written as UTF-8 on one
/// line (", " between items, ": " after keys, non-ASCII characters as they
/// are) through a unique temporary sibling renamed over the file. A robot
/// stored again keeps its entry's place. Build one object per use; every
/// object of the process shares one lock for its writes, whatever its file.
class Registro {
 public:
  /// A registry on the file `arquivo`; nothing is read yet.
  explicit Registro(std::filesystem::path arquivo);

  /// The registry file's path.
  const std::filesystem::path& arquivo() const { return arquivo_; }

  /// The whole registry: an empty object when the file is missing,
  /// unreadable, not UTF-8 (a leading byte-order mark is passed over), not
  /// JSON or a JSON value other than an object. Never fails; takes no lock.
  Json tudo() const;

  /// The entry stored under `robo` in lower case (full Unicode lower case),
  /// or none. Never fails; takes no lock.
  std::optional<Json> de(std::string_view robo) const;

  /// Stores the entry of `robo`: "robo" as given, "fonte", "lido_em" now,
  /// then every key of `lido` (a result of `ler`), under `robo` in lower case,
  /// replacing an entry already there at its place. Under the lock: reads the
  /// registry, creates the file's folder when missing and replaces the file in
  /// one step. A file that exists but does not read as an object (see `tudo`)
  /// is first set aside, renamed (`plataforma::separar_ilegivel`), so the
  /// entries it may hold are never lost; the new registry then starts with
  /// this entry. Raises ErroDecodificacao, before touching the disk, when
  /// `robo` or `fonte` is not UTF-8, and ErroSO when the folder, the write or
  /// the setting aside fails (the file on disk then stays as it was).
  void guardar(std::string_view robo, std::string_view fonte, const Json& lido);

 private:
  std::filesystem::path arquivo_;
  static std::mutex _trava;
};

// ------------------------------------------------------- exits and stages
//
// Which inputs are exits, and which stage of an optimization by parts each
// input goes to: the rule of the input groups above, of the request builder's
// stages and of the staged plans (`etapas`, which keeps these names).

/// A stage problem, one Portuguese sentence for the user; the request builder
/// and the web interface turn it into their own request errors.
class ErroEtapa : public ErroValor {
 public:
  using ErroValor::ErroValor;
};

/// The exit-name alternatives, matched without regard to case anywhere in an
/// input name (profit target, stop loss, trailing, exit after bars,
/// break-even, stop and target bounds, end-of-day and Friday exits, in full
/// and abbreviated).
extern const char* const _SAIDA;

/// Whether `nome` is an exit input (an alternative of `_SAIDA` occurs in it).
bool eh_saida(std::string_view nome);

/// Splits ranges (a JSON object: input name to range) into (exits, entries),
/// each in the given order, the values unchanged. A value that is not an
/// object gives two empty objects.
std::pair<Json, Json> separar(const Json& faixas);

/// The suggested stage of an input: 2 for an exit input, 1 otherwise.
int etapa_sugerida(std::string_view nome);

/// Groups the ranges (a JSON object: input name to its [de, passo, ate] list)
/// into stages: the input's chosen number in `etapa_de` (a JSON object; null
/// or empty means no choice), or the suggested one. A chosen value may be an
/// integer, a real (cut toward zero) or a text holding an integer. Returns
/// one object per used stage number, in ascending order of the number (the
/// numbers themselves are not kept), each mapping input name to a copy of its
/// range, in the order of the ranges. Raises ErroEtapa "etapa invalida em
/// <nome>" for a value that is no integer and "etapa de <nome>: use de 1 a 9"
/// outside 1..9; the first failing input stops the grouping.
std::vector<Json> agrupar(const Json& faixas, const Json& etapa_de = Json());

}  // namespace quorvex::parametros_mq5
