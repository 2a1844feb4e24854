// The small ini files a test terminal keeps in its configuration folder, edited
// line by line so that whatever the terminal wrote stays as it was: encoding,
// line ends, order, comments, blank lines and every other key. Only the line
// that carries the edited key changes, or one line or one section is added.
//
// Three jobs on `<terminal>\config\assistant.ini`:
// - the terminal's own MCP server on or off ("[MCP.MetaTrader]" "Enable"): it
//   stays off for the classic runner, since a terminal with the server on
//   hangs on closing after long tests far more often;
// - that server's loopback address ("Endpoint"), for the terminal MCP mode;
// - the AI assistant kept from trading ("[Assistant]" "PermissionsTrade=2").
// The generic operations (`ler`, `gravar`, `trocar_valor`, `garantir_valor`)
// also serve the terminal's `config\common.ini` when a test copy is made safe.
//
// Used on the portable test terminals only, never on a live installation.
// Before the system first changes an `assistant.ini` it keeps a byte copy,
// `assistant.ini.original`, written once and never replaced nor read.
//
// Text model of every editing operation: the line separator is CR LF when the
// text holds one, else LF; the text is split at every separator (so a final
// separator leaves an empty last line, an empty text is one empty line, and
// with CR LF a lone LF stays inside its line), edited as a list and joined
// with the same separator. A header is a line whose trimmed form begins with
// "["; it opens a wanted section when its trimmed form, lower-cased, equals
// the wanted header lower-cased. A key line of K is a non-header line of the
// section whose trimmed, lower-cased form begins with K lower-cased and "=".
// A written line is exactly key, "=" and value, the key spelled as given.
//
// Plain functions without state; each reads the file afresh. No log lines,
// no notices: callers report what they need. Any thread may call them; two
// writers of one terminal's file at once are not coordinated.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorvex/nucleo/erros.hpp"

namespace quorvex::mcp_config {

/// The MCP section header in lower case, brackets included.
inline constexpr const char* SECAO = "[mcp.metatrader]";
/// The "PermissionsTrade" value that keeps the assistant from trading.
inline constexpr const char* TRADING_DESLIGADO = "2";
/// Encoding tags of `ler` and `gravar`.
inline constexpr const char* UTF16 = "utf-16";  ///< FF FE and UTF-16 little-endian, as MT5 writes
inline constexpr const char* UTF8 = "utf-8";    ///< UTF-8, written without byte-order mark

/// `trocar_valor` found no key line of the key in the section. A value
/// error: its message is the section, a blank, the key and " nao encontrado".
class ChaveNaoEncontrada : public ErroValor {
 public:
  using ErroValor::ErroValor;
};

/// An ini file's text and its encoding tag.
struct Lido {
  std::string texto;  ///< UTF-8, the byte-order mark dropped
  std::string cod;    ///< UTF16 or UTF8
};

/// Reads the whole file: FF FE first means UTF-16 little-endian ("utf-16"),
/// anything else UTF-8 with a leading EF BB BF dropped ("utf-8"). Decoding is
/// strict: ErroDecodificacao for bytes that are not valid in that encoding
/// (an odd count after FF FE, an 8-bit code page), ErroSO when the file
/// cannot be read.
Lido ler(const std::filesystem::path& arq);

/// Writes `texto` as the whole file: FF FE and UTF-16 little-endian when
/// `cod` is exactly "utf-16", else UTF-8 without byte-order mark. The file
/// is replaced in one step (a temporary sibling renamed over it), as every
/// file the terminal reads. Raises ErroSO when it cannot be written,
/// ErroDecodificacao when `texto` is not valid UTF-8.
void gravar(const std::filesystem::path& arq, std::string_view texto, std::string_view cod);

/// The trimmed value of the first "Enable" key line found in any occurrence
/// of the MCP section (lines broken at every line break), possibly empty; none
/// when there is no such section or line.
std::optional<std::string> estado(std::string_view texto);

/// The text with "Enable=" + `valor` in the first MCP section: its first
/// "Enable" key line replaced; else the line inserted just before the next
/// header (after the blank lines that end the section), or appended when the
/// section is last; with no MCP section, "[MCP.MetaTrader]" and the line
/// appended. Nothing is removed first, so a final separator leaves a blank
/// line before appended lines and the result ends without separator.
std::string trocar(std::string_view texto, std::string_view valor);

/// `<pasta_terminal>\config\assistant.ini`, found without regard to letter
/// case (`plataforma::caminho_windows`).
std::filesystem::path arquivo(const std::filesystem::path& pasta_terminal);

/// "Enable" before the call (none when absent) and the value wanted now,
/// "1" with `ligado`, else "0". When they differ the backup is made if it
/// does not exist yet and the file is rewritten through `trocar`; when
/// they agree nothing is written. (none, none) when the terminal has no
/// `assistant.ini`: nothing is created. Read, decoding and write errors
/// reach the caller (nothing written when reading fails).
std::pair<std::optional<std::string>, std::optional<std::string>> ajustar(
    const std::filesystem::path& pasta_terminal, bool ligado);

/// The text with the first key line of `chave` in `secao` (header with its
/// brackets; every occurrence of the section is searched) replaced by `chave`
/// "=" `valor`. Raises ChaveNaoEncontrada when there is none; never adds.
std::string trocar_valor(std::string_view texto, std::string_view secao, std::string_view chave,
                         std::string_view valor);

/// `trocar_valor` when the key line exists; else the line inserted right
/// after the first header of `secao`; else, with empty last lines dropped,
/// `secao`, the line and an empty line appended (the text then ends with one
/// separator). Only ChaveNaoEncontrada is turned into adding.
std::string garantir_valor(std::string_view texto, std::string_view secao, std::string_view chave,
                           std::string_view valor);

/// Switches the server on at "http://127.0.0.1:<porta>/mcp": backup when
/// missing, "Enable=1" through `trocar`, then the existing "Endpoint" line of
/// "[MCP.MetaTrader]" replaced, and the file rewritten on every call. True
/// when written; false when the terminal has no `assistant.ini`. Raises
/// ChaveNaoEncontrada ("[MCP.MetaTrader] Endpoint nao encontrado") when the
/// section has no "Endpoint" line: the key is never added and the file is
/// left unchanged (the backup may have been made just before).
bool ligar_na_porta(const std::filesystem::path& pasta_terminal, int porta);

/// Makes sure "[Assistant]" holds "PermissionsTrade=2" (`garantir_valor`).
/// True when the file had to change and was rewritten, after the backup when
/// missing; false when it was already right (nothing written) or the
/// terminal has no `assistant.ini`.
bool desligar_trading(const std::filesystem::path& pasta_terminal);

}  // namespace quorvex::mcp_config
