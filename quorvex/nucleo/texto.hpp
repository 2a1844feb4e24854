// Text helpers shared by every subsystem. Text inside the system is UTF-8 in
// std::string; these functions convert at the edges and do the Unicode-aware
// work (lines, case, blanks, code-point lengths).
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex {

/// Decodes a text file written by the tester: FF FE or FE FF at the start mean
/// UTF-16 in that byte order (the mark is dropped; invalid UTF-16, an odd byte
/// count included, raises ErroDecodificacao); anything else is UTF-8, each
/// invalid sequence becoming U+FFFD (a UTF-8 byte-order mark stays as U+FEFF).
std::string decodificar_testador(std::string_view bytes);

/// `decodificar_testador` fed in parts, for a file read piece by piece: only
/// the decoded text is ever whole in memory. Same text, same errors (raised
/// by `terminar`, in the order the whole-buffer form raises them). One object
/// decodes one file; not for several threads at once.
class DecodificadorTestador {
 public:
  /// `tamanho`: the number of bytes to come when known (0 if not), so that
  /// the text is sized once.
  explicit DecodificadorTestador(std::uint64_t tamanho = 0) : tamanho_(tamanho) {}

  /// The next bytes, in file order. A code unit, pair or mark cut between two
  /// parts waits for the rest.
  void parte(std::string_view bytes);

  /// Moves the text decoded so far that can no longer change to the end of
  /// `destino`, for a reader that consumes the text as it comes (after an
  /// invalid UTF-8 sequence nothing more moves: `terminar` gives the rest
  /// with its replacements). `terminar` then gives only what was not moved.
  void retirar(std::string& destino);

  /// The text of every byte given (less what `retirar` took). Raises
  /// ErroDecodificacao as `decodificar_testador` would on all the bytes at
  /// once.
  std::string terminar();

 private:
  enum class Modo { indefinido, utf8, utf16le, utf16be };
  void decidir();
  void utf16(const unsigned char* b, size_t n);
  void validar(bool fim);

  std::uint64_t tamanho_;
  Modo modo_ = Modo::indefinido;
  std::string texto_;
  unsigned char pendente_[4] = {};  ///< bytes waiting for the rest of their unit or pair
  size_t n_pendente_ = 0;
  std::uint64_t bytes_utf16_ = 0;   ///< bytes after the mark, for the odd count
  const char* erro_ = nullptr;      ///< the first fault met (decoding stops there)
  size_t validado_ = 0;             ///< UTF-8: the text before it is known valid
  bool invalido_ = false;           ///< UTF-8: an invalid sequence was met
};

/// UTF-16 bytes (no byte-order mark) to UTF-8. Raises ErroDecodificacao on an
/// odd byte count or a lone surrogate.
std::string utf16_para_utf8(std::string_view bytes, bool little_endian);

/// UTF-16 bytes (no byte-order mark) to UTF-8, never failing: a lone
/// surrogate becomes U+FFFD, and so does an odd last byte.
std::string utf16_substituindo(std::string_view bytes, bool little_endian);

/// UTF-8 to UTF-16 little-endian bytes (no mark). Raises ErroDecodificacao when
/// the input is not valid UTF-8.
std::string utf8_para_utf16le(std::string_view utf8);

/// UTF-8 bytes with each invalid sequence replaced by U+FFFD (maximal subparts,
/// as the Unicode standard recommends).
std::string utf8_substituindo(std::string_view bytes);

/// The bytes unchanged when they are valid UTF-8; else ErroDecodificacao.
std::string utf8_estrito(std::string_view bytes);

/// Whether `bytes` is valid UTF-8.
bool utf8_valido(std::string_view bytes);

/// UTF-8 to code points and back (input assumed valid; invalid bytes become
/// U+FFFD on the way in).
std::u32string para_u32(std::string_view utf8);
std::string de_u32(std::u32string_view texto);

/// Appends the UTF-8 form of one code point.
void anexar_utf8(std::string& destino, char32_t cp);

/// Number of code points.
size_t tamanho_cp(std::string_view utf8);

/// The first `n` code points.
std::string prefixo_cp(std::string_view utf8, size_t n);

/// The last `n` code points (the whole text when it has no more); never cuts
/// inside a UTF-8 sequence.
std::string sufixo_cp(std::string_view utf8, size_t n);

/// The text padded with blanks on the left (`a_direita`) or on the right
/// (`a_esquerda`) to `largura` code points; a longer text comes back whole
/// (the "%4d" / "%-40s" layouts of fixed-width report columns).
std::string a_direita(std::string_view utf8, size_t largura);
std::string a_esquerda(std::string_view utf8, size_t largura);

/// Splits at every line break (CR LF, LF, CR, VT, FF, FS, GS, RS, NEL, U+2028,
/// U+2029), without the breaks. A break at the very end adds no empty line;
/// empty lines in the middle are kept.
std::vector<std::string> dividir_linhas(std::string_view texto);

/// The text on one line: each run of line breaks (those of dividir_linhas)
/// becomes one blank, and breaks at either end are dropped. For outside text
/// (a path, a broker's message) put into a one-line-per-entry file.
std::string em_uma_linha(std::string_view texto);

/// Byte width of the line break that starts at byte `i` of `s`: 1 for CR (the
/// LF of a CR LF is the caller's to skip), LF, VT, FF, FS, GS and RS; 2 for NEL;
/// 3 for U+2028 and U+2029; 0 when no break starts there.
size_t largura_quebra(std::string_view s, size_t i);

/// Unicode full case mapping (ICU, root locale).
std::string minusculas(std::string_view texto);
std::string maiusculas(std::string_view texto);

/// Whether a code point is a blank (Unicode white space, as the Python runtime
/// counts it: ASCII blanks, FS..US, NEL, NBSP, the Unicode spaces).
bool e_branco(char32_t cp);

/// The text without blanks at both ends / at the start / at the end.
std::string aparar(std::string_view texto);
std::string aparar_inicio(std::string_view texto);
std::string aparar_fim(std::string_view texto);

/// Splits at every occurrence of `separador` (non-empty); n occurrences give
/// n + 1 parts.
std::vector<std::string> dividir(std::string_view texto, std::string_view separador);

/// Splits at runs of blanks, dropping empty parts.
std::vector<std::string> dividir_brancos(std::string_view texto);

/// Joins the parts with `separador` between them.
std::string juntar(const std::vector<std::string>& partes, std::string_view separador);

/// Every occurrence of `de` (non-empty) replaced by `para`.
std::string substituir(std::string_view texto, std::string_view de, std::string_view para);

/// The text with every Unicode decimal digit (general category Nd: Arabic-
/// Indic, Devanagari, fullwidth, ...) replaced by the ASCII digit of the same
/// value; everything else unchanged. For reading numbers that a regular
/// expression with Unicode classes (`\d`) found.
std::string digitos_ascii(std::string_view texto);

/// ASCII-only lower case (for keys and tags that are ASCII by definition).
std::string minusculas_ascii(std::string_view texto);

/// Whether `texto` ends with `fim`, ASCII letters compared without case.
bool termina_sem_caixa(std::string_view texto, std::string_view fim);

/// Reads delimited text by the common CSV rules, one record at a time, so a
/// long file never has to sit in memory whole. Fields are split at
/// `separador`; a field that begins with a double quote runs to its closing
/// quote, may hold the separator and line breaks (kept as they stand), and
/// reads a doubled quote as one; text after a closing quote joins the field,
/// and a quote inside an unquoted field is an ordinary character. CR LF, LF
/// and CR end a record outside quotes. A blank line is a record with no field;
/// a quoted field still open at the end of the input ends there. A leading
/// UTF-8 byte-order mark is skipped. One object is used by one thread.
class LeitorCsv {
 public:
  /// Reads from `entrada` (not owned; it must outlive the reader).
  LeitorCsv(std::istream& entrada, char separador);
  /// The next record into `campos` (replaced); false at the end of the input.
  /// Raises ErroDecodificacao when a field is not valid UTF-8 and ErroSO when
  /// the stream fails while reading.
  bool proximo(std::vector<std::string>& campos);

 private:
  int ler();
  std::istream& entrada_;
  char sep_;
  bool inicio_ = true;
  std::string pendente_;  // bytes of a partial byte-order mark, read again as text
};

/// Every record of `texto` as LeitorCsv reads them.
std::vector<std::vector<std::string>> ler_csv(std::string_view texto, char separador);

/// The text `t` kept once for the process's life, whoever asks: for texts
/// that many kept records share (a robot's name, a run day), each record
/// holding only the address. Safe from any thread.
const std::string* texto_guardado(std::string_view t);

/// Texts much alike from one record to the next (a column of stored tests or
/// of report paths, a screen's rows) kept in a fraction of their bytes: each
/// is written against a mold, a text of the same kind kept for the
/// process's life, so that only where the two differ takes bytes of its own.
/// Safe from any thread.
///
/// Texts shorter than this are not worth packing.
inline constexpr std::size_t MENOR_COMPRIMIDO = 24;
/// The number of the mold of `t`: the one made of the same text, else a new
/// one (up to a few thousand in a process); -1 when `t` makes none (shorter
/// than `MENOR_COMPRIMIDO` or longer than 64 KiB), -2 when the process made
/// all it keeps.
std::int32_t molde_de(std::string_view t);
/// Appends to `out` the text `t` packed against the mold numbered `molde`;
/// false, with `out` left as it was, when that takes no fewer bytes than `t`.
bool comprimir(std::string_view t, std::int32_t molde, std::string& out);
/// The text that `comprimir` packed into `comprimido`, into `onde`.
void descomprimir(std::string_view comprimido, std::string& onde);

}  // namespace quorvex
