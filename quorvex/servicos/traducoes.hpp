// The page's translations: the factory files that come with the page, the
// trader's corrections kept on the PC, the checks of a translation and the
// services of the translation screen.
//
// Files (`web` is the page folder, `raiz` the program folder; all UTF-8
// without a byte-order mark):
//   web/idiomas/chaves.json      the keys: a JSON list of the page's
//                                Portuguese texts in their fixed order
//   web/idiomas/<idioma>.json    the factory translations, one per code of
//                                IDIOMAS: a list, entry i translating key i;
//                                entries may be null or "", the list may be
//                                shorter than the keys
//   raiz/dados/traducoes/<idioma>.json
//                                the corrections: an object from a key text,
//                                exactly as it stands, to {"quando":
//                                "AAAA-MM-DD HH:MM", "revisado": bool,
//                                "texto": text or null (the factory text
//                                kept)}; written with sorted keys, indented by
//                                one space, non-ASCII kept, no final line end
// Corrections are keyed by the Portuguese text, not its position, so they
// survive new texts and new factory files; an entry whose text left the page
// stays and is ignored by every reader.
//
// Nothing is cached: every call reads its files again, so a saved correction
// shows at the next call (the page's next load). Readers take no lock; the
// writers (`salvar`, `desfazer`) hold one lock of the module for all
// languages around read, change and write, and replace the file through a
// unique temporary sibling in one step, so a reader sees the old file or the
// new one. Only the web interface process writes corrections.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"

namespace quorvex::traducoes {

/// A refused request of the translation screen; the message is the sentence
/// the page shows.
class ErroTraducao : public ErroValor {
 public:
  using ErroValor::ErroValor;
};

/// The languages that can be reviewed and corrected, in the report's order;
/// Portuguese ("pt") is the source and is not among them.
inline constexpr std::array<std::string_view, 13> IDIOMAS = {"en", "es", "fr", "he", "ru", "de", "it",
                                                             "tr", "id", "vi", "zh", "ja", "ar"};

/// Chinese and Japanese: their own punctuation may stand for an edge blank,
/// brackets are not checked and characters count twice in the length rule.
inline constexpr std::array<std::string_view, 2> CJK = {"zh", "ja"};
/// The punctuation that may stand at the edge of a Chinese or Japanese piece.
inline constexpr std::string_view CJK_SEPARA = "：，、。；（）「」『』—";
/// Terms that are never translated.
inline constexpr std::array<std::string_view, 9> TERMOS = {"Ret/DD", "PF",       "MT5",      "SQX",         ".mq5",
                                                           ".ex5",   "US$",      "Tarvelon", "Walk-forward"};
/// The longest correction accepted, in characters (code points).
inline constexpr size_t MAX_TEXTO = 2000;
/// The problem codes that refuse a save; the others are only shown.
inline constexpr std::array<std::string_view, 1> ESPACO_BLOQUEIA = {"espaco"};

/// The page folder the web interface serves: "tela_web" beside the program.
std::filesystem::path WEB();

// ------------------------------------------------------------ reading

/// The keys, read on every call. A missing, unreadable or malformed file (a
/// byte-order mark included) raises its reading error (ErroSO, ErroJSON, ...)
/// unchanged; a value that is not a list of texts raises ErroJSON.
std::vector<std::string> chaves(const std::filesystem::path& web = WEB());

/// The factory list of `idioma` as read (any JSON value the file holds), or
/// an empty list when the file does not exist. A file that exists but cannot
/// be read or parsed raises its reading error.
Json _base(std::string_view idioma, const std::filesystem::path& web = WEB());

/// raiz/dados/traducoes/<idioma>.json.
std::filesystem::path _arq_rev(const std::filesystem::path& raiz, std::string_view idioma);

/// The corrections of `idioma`: the file's object, or an empty object when it
/// is missing, unreadable, not UTF-8, not JSON (a byte-order mark included)
/// or not an object, silently.
Json revisoes(const std::filesystem::path& raiz, std::string_view idioma);

/// `idioma` unchanged when it is one of IDIOMAS (exactly: "EN", "en " and
/// "pt" are not); else ErroTraducao "idioma invalido".
std::string _validar_idioma(std::string_view idioma);

/// The list the page loads as its language file: with no corrections the
/// factory list exactly as read (the keys not even read); otherwise the
/// factory list lengthened with nulls to the keys' length (never shortened)
/// with each correction's non-empty `texto` at its key's position (entries of
/// unknown texts, or whose value or `texto` is of another kind, change
/// nothing). The code is not checked: callers pass codes of IDIOMAS.
Json lista_final(const std::filesystem::path& raiz, std::string_view idioma, const std::filesystem::path& web = WEB());

/// Whether a Portuguese text is technical (a name, command or internal
/// description that stays the same in every language): once trimmed it holds
/// no blank (U+0020), or starts with ".", "#" or "^", or begins with one of
/// the four internal descriptions; or the text holds a line feed or a
/// backslash.
bool _so_tecnico(std::string_view pt);

// ------------------------------------------------------------ checks

/// What looks wrong in the translation `tr` (none: no translation) of the
/// Portuguese text `pt` into `idioma`, as problem codes in this order:
/// "sem_traducao" (alone), "espaco", "numeros", "termo", "parenteses",
/// "portugues", "longo". Unicode letters and digits, lengths in code points,
/// a blank is U+0020 only. Reads nothing, raises nothing; safe from any
/// thread.
std::vector<std::string> conferir(std::string_view idioma, const std::optional<std::string>& pt,
                                  const std::optional<std::string>& tr);

// ------------------------------------------------------------ review

/// The review of `idioma`: {"idioma", "idiomas": IDIOMAS, "linhas": one row
/// per key that has a letter and is not a technical text without factory
/// translation, "resumo": {"total", "revisados", "corrigidos",
/// "com_problema", "sem_traducao"}}. A row is {"i", "pt", "tr" (correction
/// or factory text), "fabrica", "corrigido", "revisado", "quando",
/// "problemas"}. Raises ErroTraducao "idioma invalido"; reading errors of the
/// keys or factory file pass through.
Json linhas(const std::filesystem::path& raiz, std::string_view idioma, const std::filesystem::path& web = WEB());

/// Saves the correction `texto` (null: keep the factory text) and the
/// reviewed mark of the key `pt`, and answers {"pt", "tr" (now in effect),
/// "corrigido", "revisado", "problemas"}. Refusals, each with ErroTraducao and
/// nothing written: "idioma invalido"; "texto em portugues nao encontrado"
/// (`pt` not a text exactly among the keys); "traducao invalida" (`texto`
/// neither null nor a text, or over MAX_TEXTO characters); "o espaco do
/// comeco/fim tem que ficar como no portugues (o texto se junta com um
/// numero)" (its checks give a code of ESPACO_BLOQUEIA). A blank `texto`, or
/// one equal to the factory text, is stored as null. Under the module's lock
/// the entry's texto, revisado and quando (local "AAAA-MM-DD HH:MM") are set,
/// other keys of the entry kept, and the whole file rewritten. A corrections
/// file that exists but cannot be used (unreadable, not JSON, not an object)
/// is first set aside with `plataforma::separar_ilegivel` and the save starts
/// from no corrections. A corrections file that is a link raises ErroLink
/// (`plataforma::recusar_link`) and nothing is moved or written. Write
/// failures pass as ErroSO, the old file whole.
Json salvar(const std::filesystem::path& raiz, std::string_view idioma, const Json& pt, const Json& texto,
            bool revisado, const std::filesystem::path& web = WEB());

/// Removes the entry of `pt` (not checked against the keys) under the
/// module's lock, rewriting the file only when there was one, and answers
/// {"desfeito": whether it was there}. Raises ErroTraducao "idioma invalido";
/// ErroLink when the file to rewrite is a link.
Json desfazer(const std::filesystem::path& raiz, std::string_view idioma, const Json& pt);

/// The review of `idioma` as a spreadsheet: UTF-8 byte-order mark, then
/// ";"-separated rows ended by CR LF: "n;portugues;<idioma>;revisado;problemas",
/// then per row its position, text, translation in effect ("" when none),
/// "sim" when reviewed, its codes joined by blanks. A field holding ";", a
/// double quote, CR or LF is quoted, inner quotes doubled. Errors as `linhas`.
std::string exportar_csv(const std::filesystem::path& raiz, std::string_view idioma,
                         const std::filesystem::path& web = WEB());

/// Every language of IDIOMAS in order: the five counts of its review summary
/// followed by "tipos", the number of rows carrying each problem code (codes
/// in the order first met). Reading errors pass through.
Json relatorio(const std::filesystem::path& raiz, const std::filesystem::path& web = WEB());

/// Writes the whole corrections object of `idioma` (see the top of this
/// file); called only under the module's lock. Failures pass as ErroSO.
void _gravar(const std::filesystem::path& raiz, std::string_view idioma, const Json& rev);

}  // namespace quorvex::traducoes
