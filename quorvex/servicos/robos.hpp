// Robot files across the test terminals: listing, installing, compiling with
// MetaEditor, copying, the recycle bin, `.set` files and first tests.
//
// Every test terminal must hold the same robot (`.ex5`) under the same robot
// path, its path relative to the terminal's "MQL5\Experts" folder: one to four
// parts joined by single backslashes ("Tarvelon\X.ex5"), compared without
// letter case. A test fails in a terminal that lacks its robot. A robot path
// is a Windows path: it is resolved part by part without letter case
// (`plataforma::caminho_windows`), so "A\x.ex5" and "a\X.EX5" name one file
// here as on the terminals. Every robot name that comes from outside passes
// `caminho_seguro` before any file is touched.
//
// Layout inside one test terminal folder:
//   MQL5\Experts                        the robots, `.ex5` at any depth
//   MQL5\Experts\Tarvelon               default folder of robots sent from the page
//   MQL5\Experts\Tarvelon_compilando    compile work folder; never listed
//   MQL5\Tarvelon_lixeira\<lote>        recycle bin, one batch folder per removal
//                                       ("%Y%m%d_%H%M%S" of the removal's start),
//                                       the removed files under their robot paths
//   MetaEditor64.exe                    the terminal's compiler
//
// Robot files are written through a unique temporary sibling whose name does
// not end in ".ex5" and renamed over the target (`_gravar`), so a terminal, a
// listing or a second writer sees the old file or the new one, never half.
//
// Refusals raise ErroRobo with one Portuguese sentence that the screen shows
// unchanged; file-system failures are ErroSO, as they come. Nothing is kept
// between calls but one lock of the process that lets one compilation run at
// a time. Every function is safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/testes/teste.hpp"

namespace quorvex {

/// A refused robot request; `what()` is the sentence for the screen.
class ErroRobo : public ErroValor {
 public:
  using ErroValor::ErroValor;
};

namespace robos {

/// Default sub-folder of "Experts" for robots sent from the page.
inline constexpr const char* PASTA_NOVOS = "Tarvelon";
/// Largest robot file accepted, `.ex5` or `.mq5` (30 MiB; this size is accepted).
inline constexpr std::size_t TAMANHO_MAX = 31457280;
/// What every part of a robot path must match as a whole.
inline constexpr const char* PARTE_OK = "^[A-Za-z0-9_][A-Za-z0-9 _().+-]{0,99}$";
/// Compile work folder directly under "Experts"; skipped at any depth by `listar`.
inline constexpr const char* PASTA_COMPILAR = "Tarvelon_compilando";
/// The compiler's file name in the terminal folder.
inline constexpr const char* COMPILADOR = "MetaEditor64.exe";
/// Time limit of one compilation, in seconds.
inline constexpr double TEMPO_COMPILAR_S = 300;
/// Recycle-bin folder under "MQL5".
inline constexpr const char* PASTA_LIXEIRA = "Tarvelon_lixeira";
/// Name of a recycle-bin batch folder: eight digits, "_", six digits.
inline constexpr const char* _LOTE = "^\\d{8}_\\d{6}$";
/// The StrategyQuant X logging switch set to 1 or 2 ("int sqVerboseMode = 1;").
inline constexpr const char* _LOG_SQX = "(\\bint\\s+sqVerboseMode\\s*=\\s*)[12](\\s*;)";

/// The test terminals' folders, in the order of the settings.
using Terminais = std::vector<std::filesystem::path>;

// ===========================================================================
// Robot paths and listing

/// One robot of `listar`: every copy of one robot path, merged.
struct Robo {
  std::string rel;             ///< robot path, in the letter case of the first copy found
  std::vector<int> terminais;  ///< positions (from 0) of the terminals holding a copy, ascending
  std::uint64_t tamanho = 0;   ///< size in bytes of the largest copy
  double data = 0;             ///< newest modification time of the copies (epoch seconds)
  std::string pasta;           ///< the folder part of `rel`, or "(raiz)" directly in "Experts"
  std::string nome;            ///< the file name without its final extension
  int n = 0;                   ///< the number of entries of `terminais`
  /// {"rel", "terminais", "tamanho", "data", "pasta", "nome", "n"}.
  Json json() const;
};

/// One folder of `pastas`.
struct Pasta {
  std::string pasta;    ///< a `pasta` of the robots
  int robos = 0;        ///< robots in it
  int incompletos = 0;  ///< of them, found in fewer terminals than configured
  /// {"pasta", "robos", "incompletos"}.
  Json json() const;
};

/// The terminal's "MQL5\Experts" folder (found without letter case; it need
/// not exist and is not created).
std::filesystem::path experts(const std::filesystem::path& terminal);

/// The file of robot path `rel` (already checked) in the terminal's
/// "Experts", resolved without letter case; a missing part is spelled as
/// given.
std::filesystem::path no_terminal(const std::filesystem::path& terminal, std::string_view rel);

/// Whether the robot path `rel` (already checked) reaches its file in the
/// terminal through a link (a symbolic link or junction at any part below
/// "Experts", the file itself included). `listar` never shows such a robot
/// and no action touches what lies behind the link.
bool passa_por_link(const std::filesystem::path& terminal, std::string_view rel);

/// Raises ErroRobo "o robo " + `rel` + " passa por um link (atalho) dentro da
/// pasta Experts de " + the terminal folder's name + "; so robos guardados na
/// propria pasta podem ser usados" when `rel` passes through a link in any of
/// `terminais` (`passa_por_link`); nothing otherwise. Every action that takes
/// a robot path (install, copy, test) calls it before touching a file.
void recusar_link(const Terminais& terminais, std::string_view rel);

/// The normalised robot path of the name `rel` as received: split at every
/// run of "\" and "/" (empty parts dropped), one to four parts, each matching
/// PARTE_OK as a whole (so no "." or "..", no drive, no leading blank), the
/// last one, in lower case, ending with `ext` (given in lower case); returned
/// joined by single backslashes with every letter's case kept. Raises ErroRobo
/// "nome de robo invalido: " + `rel` as received otherwise.
std::string caminho_seguro(std::string_view rel, std::string_view ext = ".ex5");

/// The valid names of `rels` as normalised robot paths without repeats (compared
/// without letter case, the first spelling wins, in the order first met), and
/// the refused names as they came (repeats kept). Never refuses.
std::pair<std::vector<std::string>, std::vector<std::string>> separar_validos(const std::vector<std::string>& rels);

/// Every robot (`.ex5` in any letter case, at any depth) of the terminals'
/// "Experts" folders, merged by robot path in lower case and sorted by `pasta`
/// and then `nome` in lower case (stable). A terminal without an "Experts"
/// folder adds nothing; a folder that cannot be read is passed over; a copy
/// whose status cannot be read still counts for its terminal. Folders named
/// PASTA_COMPILAR in any letter case are skipped at every depth, and so is
/// every link (to a folder or a file): what lies behind it is not the
/// terminal's; and so is every file or folder whose name is no UTF-8
/// ("Rob\xff.ex5"), which no screen could show nor name back. Never fails
/// for the terminals' sake. Reads the disk anew at every call.
std::vector<Robo> listar(const Terminais& terminais);

/// The folders of `lista` (as `listar` gives it): exact `pasta` texts, with
/// their robot counts and how many have `n` below `n_terminais`, sorted by
/// `pasta` in lower case (stable). Never fails.
std::vector<Pasta> pastas(const std::vector<Robo>& lista, int n_terminais);

/// Writes `conteudo` as the whole file `destino`, creating its folders: to a
/// unique temporary sibling (never ending in ".ex5"), then renamed over the
/// target, so two writers never mix their bytes and the target holds one
/// complete content. Raises ErroSO; the target keeps its former content unless
/// the rename succeeded.
void _gravar(const std::filesystem::path& destino, std::string_view conteudo);

/// Removes the temporary siblings that `_gravar` (an install, a copy) leaves
/// when its process is killed midway, in every folder of each terminal's
/// "Experts" tree that `listar` walks (`plataforma::limpar_temporarios`:
/// only abandoned ones, never a live writer's). Links are not entered.
/// Answers how many went. Never fails; each role that writes robots calls it
/// once at its start.
int limpar_temporarios(const Terminais& terminais);

// ===========================================================================
// Installation and compilation

/// Puts one compiled robot into every terminal, under `pasta` (parts split
/// by "\" or "/"; empty: directly in "Experts"), and returns its robot path.
/// `nome` is reduced to its last component ("C:\tmp\Robo.ex5" is "Robo.ex5").
/// Refuses, in this order, before writing anything: no terminal ("nenhum MT5
/// de teste configurado"); the path (`caminho_seguro`); empty content
/// (`nome` + ": arquivo vazio"); over TAMANHO_MAX (`nome` + ": arquivo grande
/// demais para um robo (.ex5)"); a different file already at the path in any
/// terminal while `substituir` is false ("ja existe um robo " + path + "
/// diferente deste; marque 'substituir' para trocar"; the same bytes are no
/// conflict); a path through a link in any terminal (`recusar_link`). Then
/// writes every terminal in order with `_gravar`. A file error passes as
/// ErroSO; terminals written before keep the new file.
std::string instalar(const Terminais& terminais, std::string_view nome, std::string_view conteudo,
                     std::string_view pasta = PASTA_NOVOS, bool substituir = false);

/// The robot path of `pasta` + `nome` (reduced as in `instalar`) when it is a
/// regular file, reached through no link, in every terminal; none otherwise
/// (and for no terminal).
/// Raises the ErroRobo of `caminho_seguro`.
std::optional<std::string> ja_instalado(const Terminais& terminais, std::string_view pasta, std::string_view nome);

/// The source to compile with StrategyQuant X's verbose log switched off,
/// and whether anything changed. Every `_LOG_SQX` of the decoded text
/// (`parametros_mq5::decodificar`) gets the value 0, spacing kept. No match:
/// the very bytes and false. A UTF-16 source comes back as UTF-16LE after FF
/// FE. Any other source keeps every byte but the changed digits (a mark, bytes
/// that are not UTF-8, latin-1 letters alike). Never fails.
std::pair<std::string, bool> desligar_log_sqx(std::string_view conteudo);

/// The `.ex5` bytes of the source `conteudo`, compiled by the MetaEditor of
/// `terminal`. `nome` (reduced as in `instalar`) must pass `caminho_seguro`
/// under PASTA_COMPILAR with ".mq5" (any letter case). Refuses before
/// anything else: the name; empty content (`nome` + ": arquivo vazio");
/// over TAMANHO_MAX (`nome` + ": arquivo grande demais para um robo
/// (.mq5)"); no COMPILADOR in the terminal folder ("o compilador do MT5 nao
/// foi achado em " + its path); a work folder reached through a link
/// (`nome` + ": a pasta de compilacao Tarvelon_compilando passa por um link
/// (atalho) dentro da pasta Experts; apague o link para compilar"). Then,
/// under the process's compile lock
/// (waited for without limit): creates the log "tv_compilar_*.log" in the
/// system's temporary folder, writes the source as "tv_compilar.mq5" in the
/// terminal's work folder, runs `_rodar_compilador` with `tempo`, and takes
/// the ".ex5" beside the source only when it is no older than the start
/// minus 2 s. Without it raises ErroRobo `nome` + ": nao compilou (" + the
/// first 3 error lines of the log, "tv_compilar.mq5" shown as `nome` + ")",
/// or `nome` + ": nao compilou (veja no MetaEditor do T1)" when the log has
/// none. The work source, the output and the log are deleted after every
/// run, whatever happened (the work folder stays). File errors pass as ErroSO.
std::string compilar(const std::filesystem::path& terminal, std::string_view nome, std::string_view conteudo,
                     double tempo = TEMPO_COMPILAR_S);

/// Runs the compiler command `cmd` (program, then arguments, each passed as
/// one item) without a window, its output on the null device, and waits up
/// to `tempo` seconds; its exit status is not looked at. Past the limit the
/// program is killed and collected, and ErroRobo "a compilacao passou de 5
/// minutos e foi cancelada" is raised (the text does not follow `tempo`).
/// A program that cannot be started raises ErroRobo "nao consegui abrir o
/// compilador do MT5 (" + the system's description + ")".
void _rodar_compilador(const std::vector<std::string>& cmd, double tempo = TEMPO_COMPILAR_S);

/// The first `n` error lines of the compiler's log `log`, joined by " | ";
/// empty when none or when the log cannot be read. The log is UTF-16 by its
/// mark, else UTF-8 (bad bytes become U+FFFD); a line counts when it holds
/// the whole word "error" in any letter case and not "0 error"; each is
/// trimmed, loses a leading path before its ".mq5" file name and is cut to
/// 200 characters. Never fails.
std::string _erros_do_log(const std::filesystem::path& log, std::size_t n = 3);

// ===========================================================================
// Copy, settings files and first tests

/// Copies robot path `rel` (checked by `caminho_seguro`) from the first
/// terminal that holds it as a regular file to every terminal that lacks it,
/// and answers how many received it. Terminals holding any version are left
/// alone. Raises, before reading or writing anything, the ErroRobo of
/// `recusar_link` when the path passes through a link in any terminal, and
/// ErroRobo "este robo nao esta em nenhum MT5 de teste" when none holds it;
/// file errors pass as ErroSO (copies written stay).
int copiar_para_todos(const Terminais& terminais, std::string_view rel);

/// The value that the text `v` of a robot input stands for. Surrounding
/// white space is trimmed first; then:
///   - "true" or "false" in any letter case: a boolean (true only for "true");
///   - an optional "+" or "-" and ASCII digits only: an integer ("007" is 7,
///     "+5" is 5). An integer beyond the signed 64-bit range keeps its digit
///     text, written canonically (no "+", no leading zeros), so the value
///     reaches a `.set` again unchanged and two spellings of it compare equal;
///   - an optional sign, then digits with a point and optional further digits,
///     a point and digits, or digits alone, then an optional exponent ("e" or
///     "E", an optional sign, digits): a floating number ("5." is 5.0, ".5" is
///     0.5, "1e3" is 1000.0; "1e999" is +infinity, as the decimal reading
///     gives it);
///   - anything else: the trimmed text itself (a decimal comma, "inf", "nan",
///     "_" between digits, two points and the empty text stay texts).
/// Never fails.
Json _tipado(std::string_view v);

/// The robot inputs of an MT5 `.set` file: a JSON object, name -> `_tipado`
/// of the value, in the order names first appear (a later line replaces the
/// value in place). UTF-16 by its mark (strictly), else UTF-8 (a mark dropped,
/// bad bytes becoming U+FFFD); lines split at CR LF, LF or CR and trimmed;
/// empty lines, ";" comments and lines without "=" are passed over; the name
/// before the first "=" is trimmed and must be a letter or "_" and then up to
/// 62 letters, digits or "_", else the line is passed over; the value is cut
/// at its first "||" (an optimization range keeps its start). Raises ErroRobo
/// "o .set nao tem nenhum parametro legivel" when nothing was read, and
/// ErroDecodificacao for bad UTF-16.
Json ler_set(std::string_view conteudo);

/// One first backtest per robot path of `rels`, in order, from the settings
/// record `cfg` ("simbolo", "periodo", "inicio", "fim", "modelo",
/// "deposito", "alavancagem") and the inputs `parametros` (a JSON object,
/// copied for each test; null or empty: none). The symbol is checked first:
/// its text, trimmed, must be 1 to 30 of letters, digits and "._#+-$" (the
/// B3 continuous futures are "WIN$N", "WDO$N"), else
/// ErroRobo "ativo invalido (ex.: NAS100.r)". Each path passes
/// `caminho_seguro`. A missing key, a value that does not convert (a text
/// that is no integer, a deposit that is not a finite number) or a record
/// that `TesteMT5` refuses raises ErroRobo "configuracao do teste invalida: "
/// + the reason (a missing key as 'chave'). The label is the robot's file
/// stem with every run of characters other than ASCII letters, digits, "_"
/// and "-" made one "_", cut to 50 characters. No partial list is returned.
std::vector<TesteMT5> testes_iniciais(const std::vector<std::string>& rels, const Json& cfg,
                                      const Json& parametros = nullptr);

// ===========================================================================
// Recycle bin

/// One robot whose move into the bin failed in some terminal.
struct FalhaRemocao {
  std::string robo;  ///< robot path
  std::string erro;  ///< description of the last failure
};

/// What `remover` did; every valid name is in exactly one of the four lists
/// `removidos`, `presos`, `nao_achados`, `falharam`, in request order.
struct Remocao {
  std::string lote;                      ///< this removal's batch name (even when nothing moved)
  std::vector<std::string> removidos;    ///< moved out of at least one terminal, no move failing
  std::vector<std::string> presos;       ///< left in place: in use
  std::vector<std::string> nao_achados;  ///< a file in no terminal
  std::vector<std::string> invalidos;    ///< refused names, as sent
  std::vector<FalhaRemocao> falharam;    ///< a move failed in at least one terminal
  /// {"lote", "removidos", "presos", "nao_achados", "invalidos",
  ///  "falharam": [{"robo", "erro"}]}.
  Json json() const;
};

/// One batch of the bin.
struct Lote {
  std::string lote;                ///< batch name
  std::vector<std::string> robos;  ///< robot paths of its `.ex5` files, over all terminals
  /// {"lote", "robos"}.
  Json json() const;
};

/// What `apagar_de_vez` deleted.
struct Apagados {
  int lotes = 0;  ///< distinct batch names deleted
  int robos = 0;  ///< distinct robot files deleted, counted per batch
  /// {"lotes", "robos"}.
  Json json() const;
};

/// What `restaurar` did.
struct Restauracao {
  std::vector<std::string> voltaram;  ///< moved back into "Experts" (in no terminal left behind)
  std::vector<std::string> ficaram;   ///< left in the bin in some terminal: the place was taken
  /// {"voltaram", "ficaram"}.
  Json json() const;
};

/// The terminal's bin folder "MQL5\Tarvelon_lixeira" (path only).
std::filesystem::path lixeira_de(const std::filesystem::path& terminal);

/// Moves the file `origem` to `destino` in one step, creating the folders
/// above `destino`; a file already at `destino` is never replaced. Raises
/// ErroSO (EEXIST for a taken destination).
void _mover(const std::filesystem::path& origem, const std::filesystem::path& destino);

/// Moves the robots `rels` (names as sent, through `separar_validos`) out of
/// every terminal's "Experts" into the batch named by the local time of
/// `plataforma::agora()` at the start ("%Y%m%d_%H%M%S"), under their robot
/// paths. A robot whose lower-case path is in `em_uso` stays everywhere. A
/// robot path that passes through a link in a terminal is not moved there
/// (what lies behind the link stays put) and counts as a failed move; so
/// does a robot whose place in the bin passes through a link (the bin, the
/// batch or a folder of it: "a lixeira de " + terminal + "
/// (MQL5\Tarvelon_lixeira) passa por um link (atalho); o robo ficou onde
/// estava"). A
/// failed move (the file locked, the place in the batch already taken by a
/// removal of the same second) does not stop the others: the robot goes to
/// `falharam` with the last failure's description, and copies moved from
/// other terminals stay in the batch. Raises ErroRobo "nenhum MT5 de teste
/// configurado" for no terminal; file failures are never raised.
Remocao remover(const Terminais& terminais, const std::vector<std::string>& rels,
                const std::set<std::string>& em_uso = {});

/// The bin's batches with `.ex5` files (any letter case) in any terminal, one
/// per batch name, newest first; each robot list merges equal texts and is
/// sorted without letter case. Other files and folders of the bin are passed
/// over, and so are an unreadable batch folder, links (a bin that is a link
/// counts as none, a linked batch or sub-folder is not entered) and names
/// that are no UTF-8. Raises ErroSO when a bin folder's entries cannot be
/// read.
std::vector<Lote> lixeira(const Terminais& terminais);

/// Link refusals of `apagar_de_vez` and `restaurar`, raised as ErroRobo before
/// anything is touched in any terminal: a bin that is a link ("a lixeira de
/// " + terminal + " (MQL5\Tarvelon_lixeira) e um link (atalho) para outra
/// pasta" + RESTO), and a batch they would take that is a link or holds one
/// at any depth ("o lote " + batch + " da lixeira de " + terminal + " passa
/// por um link (atalho)" + RESTO), RESTO being "; nada foi apagado nem
/// restaurado. Apague o link e tente de novo". A deletion would otherwise
/// reach what lies behind the link.

/// Deletes the batch `lote`, or every batch when absent, in every terminal,
/// whatever it holds. Raises ErroRobo "lote da lixeira invalido" (a name that
/// is not a batch name, before anything is touched), the link refusals above,
/// and "esse lote nao esta mais na lixeira" (a named batch that no terminal
/// holds); a folder that cannot be deleted raises ErroSO, batches deleted
/// before staying deleted.
Apagados apagar_de_vez(const Terminais& terminais, const std::optional<std::string>& lote = std::nullopt);

/// Puts the files of batch `lote` back into each terminal's "Experts" under
/// their robot paths; a file whose place is taken (a file or folder there)
/// or lies behind a link stays in the bin. Then the batch's empty folders are removed, deepest
/// first. Raises ErroRobo "lote da lixeira invalido" for an absent, empty or
/// malformed name, and the link refusals above; a move that fails raises
/// ErroSO (files moved before stay in "Experts"). A batch that no terminal
/// holds gives two empty lists.
Restauracao restaurar(const Terminais& terminais, const std::optional<std::string>& lote);

}  // namespace robos
}  // namespace quorvex
