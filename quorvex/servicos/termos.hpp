// The trader's acceptance of the terms of use.
//
// The page shows the risk notice and the terms (tela_web/termos/en.md, the
// binding text, and its Portuguese translation pt.md) with a "Li e aceito"
// box; until the version in `VERSAO` is accepted, the web interface refuses
// every action but the acceptance itself and the AI tool server refuses every
// tool. The acceptance is kept as proof of an active choice (the box ticked):
// version, local date and time with the UTC offset, and the screen's language,
// with the earlier acceptances in a short history.
//
// The record dados/aceite_termos.json is one JSON object, UTF-8 without a
// byte-order mark, indented by one space, keys in this order, non-ASCII kept
// as it is, no line end after the closing brace:
//   versao      the terms version accepted
//   aceito_em   "AAAA-MM-DDTHH:MM:SS-03:00" (local time and its UTC offset)
//   idioma      at most 8 characters
//   anteriores  the earlier acceptances, oldest first, at most 20; each with
//               versao, aceito_em and idioma in that order (null where the
//               replaced record lacked the key)
//
// Nothing is cached: every status reads the file, so an acceptance made in the
// web interface counts at once for the AI tool servers in other processes.
// Only the web interface process writes the record; within it one lock
// serialises the read, change and write of an acceptance, and the record is
// replaced through a unique temporary sibling in one step, so a reader sees
// the old record or the new one, never a mix.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"

namespace quorvex::termos {

/// The version of the terms that the page shows now. Compared for equality
/// only, never ordered or read as a date; it is not the program's version.
inline constexpr std::string_view VERSAO = "2026-11-23";

/// The record, relative to the program folder.
inline constexpr std::string_view ARQ = "dados/aceite_termos.json";

/// The web router's refusal of every POST but the acceptance while the
/// current terms are not accepted.
inline constexpr std::string_view RECUSA_WEB = "aceite os Termos de Uso primeiro (recarregue a tela)";
/// The single text of the AI tool server's error result for every tool call
/// while the current terms are not accepted.
inline constexpr std::string_view RECUSA_IA =
    "Nao deu: o usuario ainda nao aceitou os Termos de Uso. Peca para ele abrir a plataforma (36_PLATAFORMA.bat) e "
    "aceitar.";

/// An acceptance refused (box not ticked, terms changed); the message is the
/// Portuguese sentence the page shows.
class ErroTermos : public Erro {
 public:
  using Erro::Erro;
};

/// The stored record of `raiz` (the program folder): the JSON object as
/// written, or an empty object when the file is missing (silently), holds
/// another JSON value (a list, a text, ...: silently) or cannot be read, is
/// not UTF-8 or not JSON (a warning "termos: <path> ilegivel; o aceite sera
/// pedido de novo" on the package logger).
Json _ler(const std::filesystem::path& raiz);

/// The status: {"versao": VERSAO, "aceito": bool, "aceito_em": text or null}.
/// Accepted exactly when the record's "versao" is the text VERSAO;
/// "aceito_em" is the record's (null when it has none) only then. Reads the
/// record on every call; never raises for a bad record.
Json situacao(const std::filesystem::path& raiz);

/// Whether the current terms are accepted: the "aceito" of `situacao`.
bool aceito(const std::filesystem::path& raiz);

/// Records an acceptance and answers `situacao` read back from the file.
/// Raises ErroTermos, writing nothing, with "marque a caixa "Li e aceito""
/// when `marcou` is false (checked first) and with "os termos mudaram;
/// recarregue a tela (Ctrl+F5) e leia a versão nova" when `versao` is not
/// VERSAO. Otherwise the replaced record's version (when not empty) moves into
/// the history with its time and language, the history keeps its last 20, and
/// the new record holds VERSAO, the current local time and `idioma` ("pt" when
/// empty, cut to 8 characters). A record that exists but cannot be used (not
/// readable, not JSON, not an object, or a history that is not a list) is
/// first set aside with `plataforma::separar_ilegivel`, so nothing it held is
/// lost, and the new record starts with the history it could carry (none for
/// an unreadable file). Creates the dados folder when missing. A record that
/// is a link raises ErroLink (`plataforma::recusar_link`), nothing moved or
/// written. Failures to set aside, create or write pass to the caller as
/// ErroSO, the previous record whole.
Json aceitar(const std::filesystem::path& raiz, std::string_view versao, bool marcou,
             std::string_view idioma = "pt");

/// The local time `t` (wall-clock seconds since the epoch) as the record
/// writes it: "AAAA-MM-DDTHH:MM:SS" and the offset from UTC as "+HH:MM" or
/// "-HH:MM".
std::string _carimbo(double t);

}  // namespace quorvex::termos
