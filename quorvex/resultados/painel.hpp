// The offline HTML panel: one self-contained page, `painel.html` in the
// program folder, that shows the platform at the moment it is generated: the
// queue by battery with its counters, the agent's latest notices, the results
// library split by the filter rules into approved tests (sortable,
// searchable) and rejected tests with their reasons, and the walk-forward
// reports under `logs/`. Its style sheet and script are written inside the
// file, so it opens offline in any browser and loads nothing from anywhere.
//
// Safety of the markup: every data text (battery, robot, symbol, parameters,
// reasons, notices, reports, rules) is escaped (& < > " ' become &amp; &lt;
// &gt; &quot; &#x27;); the `data-v` sort values and the element ids are made
// only of numbers and constants, never of stored text.
//
// The fragment functions return text and change nothing; `gerar` writes the
// page and returns its path. Each call rebuilds the whole page; no state
// survives it. The notices file and the reports are read without a lock while
// the agent may append to them: the page shows what they hold at that moment.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvex/nucleo/json.hpp"
#include "quorvex/resultados/biblioteca.hpp"

namespace quorvex::painel {

/// A table column: library key and heading.
using Coluna = std::pair<std::string, std::string>;

/// The approved table's 15 columns, in order ("robo" "Robô" ... "rodado_em"
/// "Rodou em").
extern const std::vector<Coluna> COLUNAS;

/// The rejected table's 6 columns: robo, bateria, trades, ret_dd, pf, motivo.
extern const std::vector<Coluna> COLUNAS_REPROVADOS;

/// The text columns; every other column is a number column (right-aligned,
/// class `n`, its cells carrying their sort value in `data-v`).
bool e_texto(std::string_view coluna);

/// The page's fixed style sheet and script (each begins and ends with "\n").
extern const std::string_view CSS;
extern const std::string_view JS;

/// & < > " ' as HTML references (& first, so nothing is escaped twice).
std::string escapar(std::string_view texto);

/// The plain text form of a value: an integer in digits; a real in its
/// shortest round-trip form with a point or exponent ("10.0", "1e+16",
/// "inf"); text unchanged; true, false and null as True, False and None; a
/// list or a mapping as its one-line JSON text.
std::string texto_simples(const Json& v);

/// The cell text of `v` in column `col` (escaped where it holds text): empty
/// for null and NaN; `acerto`/`acerto_empate` as a whole percentage ("46%");
/// `trades` cut toward zero; `lucro`, `dd`, `ganho_medio`, `perda_media` with
/// two decimals and "," grouping; `pf`, `ret_dd`, `recente_ret_dd` with two
/// decimals, "∞" at or above 1e11 (the library's 1e12 for +infinity); `robo`
/// as the file name without its extension; `parametros` as the first six
/// "name=value" of its JSON mapping without `mmLots`; any other value as its
/// escaped plain text. In the number rules a text is read as a number; a
/// value that is not one (a word, a list) shows as its escaped plain text.
std::string _fmt(std::string_view col, const Json& v);

/// A sortable table of the rows `linhas` of `df` (row numbers, in that order)
/// over `colunas`, with element id `ident`, preceded by `extra`; without rows
/// "<p class='vazio'>Nada por aqui ainda.</p>" alone. `motivos`, when not
/// null, gives the `motivo` cell of each listed row (aligned with `linhas`).
/// A column `df` lacks reads as null.
std::string _tabela(const TabelaBiblioteca& df, const std::vector<std::size_t>& linhas,
                    const std::vector<Coluna>& colunas, std::string_view ident, std::string_view extra = "",
                    const std::vector<std::string>* motivos = nullptr);

/// `_tabela` over every row of `df` in its order.
std::string _tabela(const TabelaBiblioteca& df, const std::vector<Coluna>& colunas, std::string_view ident,
                    std::string_view extra = "");

/// One queue table row for a summary record of `Fila::resumo` (`pausado`
/// absent counts 0; failed tests count in the total, so a battery with
/// failures never reaches 100%).
std::string _linha_fila(const Json& r);

/// The queue section's content: active batteries (pending, running or paused
/// tests) in a table on top, finished ones in a closed details item.
std::string _fila(const std::vector<Json>& resumo);

/// The last `n` non-blank lines of the notices file, newest first; "Nenhum
/// aviso." when the file is missing, unreadable or has none.
std::string _avisos(const std::filesystem::path& arquivo, std::size_t n = 12);

/// The walk-forward reports `wf_*.txt` of the folder (the platform's name
/// matching: case-blind on Windows), by lower-cased name, without
/// "*_execucao.txt", each in a closed details item under its battery name.
/// Raises ErroSO when a listed report cannot be read.
std::string _wf(const std::filesystem::path& pasta_logs);

/// Builds the page from the queue summary, the whole library (newest first),
/// the filter rules and the logs folder, and writes it to `destino` (UTF-8
/// without byte-order mark, line ends of the platform's text mode: CR LF on
/// Windows) in one step through a temporary sibling, creating missing
/// folders; returns `destino`. Raises the filter's ErroValor for a rule that
/// is not a number, ErroSO when a report cannot be read or the page cannot be
/// written.
std::filesystem::path gerar(const std::vector<Json>& fila_resumo, const TabelaBiblioteca& df_biblioteca,
                            const Json& regras, const std::filesystem::path& pasta_logs,
                            const std::filesystem::path& destino);

/// The page text that `gerar` writes (with "\n" line ends), for `gerar` and
/// its tests.
std::string documento(const std::vector<Json>& fila_resumo, const TabelaBiblioteca& df_biblioteca,
                      const Json& regras, const std::filesystem::path& pasta_logs);

}  // namespace quorvex::painel
