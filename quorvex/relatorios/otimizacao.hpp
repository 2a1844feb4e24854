// Optimizations in two stages: an optimization explores a grid in one test
// terminal and the tester writes a sheet of passes; the best passes are then
// run again as full single tests (the confirmations), whose report gives the
// platform's own metrics.
//
// This module reads a sheet into the passes table (the tester's ten columns
// renamed to Portuguese, one column per optimized input), chooses the best
// passes by a criterion and builds the confirmation tests. The tally of a
// finished optimization keeps the table (from `passes`) as a `.csv` beside the
// sheet. Everything here is a plain function without state, safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvex/nucleo/json.hpp"
#include "quorvex/relatorios/relatorio.hpp"
#include "quorvex/testes/teste.hpp"

namespace quorvex::otimizacao {

/// The kind of a column's cells and one column of the table, as the sheet
/// reader gives them (name, kind, one JSON cell per row).
using TipoColuna = quorvex::TipoColuna;
using Coluna = quorvex::ColunaPasses;

/// Cell `i` of `c` as a number; raises ErroTipo naming the column when the
/// column holds texts.
double numero(const Coluna& c, size_t i);

/// Cell `i` of a ranking column (the column of a choice criterion) as a
/// number: a number as it is; in a column of texts, a text that reads as a
/// number as that number ("inf", "nan" and "-Infinity" included), and an
/// empty or blank cell as missing (NaN, never chosen before a number): the
/// tester leaves a cell empty when it has no value, as the profit factor of
/// a pass without a losing trade. Raises ErroTipo naming the column for any
/// other text.
double numero_de_criterio(const Coluna& c, size_t i);

/// Every cell of a column that ranks passes (a criterion, and the profit,
/// trades and drawdown the rankings also look at), each read by
/// `numero_de_criterio`: the one reading of the tester's cells that every
/// ranking of a sheet shares. Raises its ErroTipo.
std::vector<double> numeros_de_criterio(const Coluna& c);

/// The passes of an optimization: one row per pass, in sheet order. Every row
/// carries its label (its position among the passes of the full sheet,
/// counting from 0), which every operation here keeps, so a chosen row can be
/// found again in the full table. All columns have `rotulos.size()` cells.
struct Tabela {
  std::vector<Coluna> colunas;          ///< in the sheet's order
  std::vector<std::int64_t> rotulos;    ///< one label per row

  size_t linhas() const { return rotulos.size(); }
  /// The first column of that name, or nullptr.
  const Coluna* achar(std::string_view nome) const;
  /// The first column of that name; raises ErroChave(nome) when absent.
  const Coluna& coluna(std::string_view nome) const;
  /// The column names, in order.
  std::vector<std::string> nomes() const;
  /// A table of the rows at positions `posicoes` (0-based, in that order),
  /// every column kept, labels carried along.
  Tabela selecionar(const std::vector<size_t>& posicoes) const;
};

/// The ten columns that the tester always writes: the sheet's header and the
/// passes table's name, in this order. A header is renamed only when it is
/// one of these texts exactly (letter case included).
extern const std::array<std::pair<const char*, const char*>, 10> COLUNAS_MT5;

/// The choice criteria: criterion name and the column that ranks the passes,
/// in this order: recuperacao, pf, lucro, sharpe.
extern const std::array<std::pair<const char*, const char*>, 4> CRITERIOS;

/// The column that criterion `criterio` ranks by, or nullptr for a name that
/// is no criterion.
const char* coluna_do_criterio(std::string_view criterio);

/// The sentence that refuses a criterion: "criterio deve ser um de ['lucro',
/// 'pf', 'recuperacao', 'sharpe']".
std::string mensagem_criterio();

/// A passes table plus its parameter list: the names of the columns that are
/// not among the ten Portuguese names, in column order (the optimized inputs).
struct Passes {
  Tabela tabela;
  std::vector<std::string> params;
};

/// Renames the tester's ten headers of a sheet's table to their Portuguese
/// names (order kept) and lists the parameters. An empty table stays empty.
Passes de_tabela(Tabela tabela);

/// Reads the optimizer's result sheet (.xml) at `caminho_xml` into the passes
/// table and its parameter list. The reading error of the sheet reader
/// (ErroSO for a missing or unreadable file) reaches the caller unchanged. A
/// sheet without rows gives an empty table and an empty list.
Passes passes(const std::filesystem::path& caminho_xml);

/// The best passes first: at most `n` rows of `df`, with every column and
/// their labels. Only rows whose `trades` is >= `min_trades` count when
/// `min_trades` is not 0 (with 0 the `trades` column is not looked at). Rows
/// are ranked by the criterion's column descending, then by `lucro`
/// descending; the sort is stable, and a NaN goes after every number. The
/// three columns are read by `numero_de_criterio`: an empty cell is missing
/// (a row whose `trades` is missing never reaches a minimum), a number text
/// its number.
/// Raises ErroValor (`mensagem_criterio`) for an unknown criterion before
/// anything else; ErroChave naming a missing column (`trades`, the criterion's
/// column, `lucro`); ErroTipo when one of them holds other texts.
Tabela escolher(const Tabela& df, std::string_view criterio = "recuperacao", std::int64_t n = 10,
                      std::int64_t min_trades = 0);

/// The confirmation tests of the chosen passes, one per row of `escolhidos`
/// in its order: a single test (`otimizacao` 0, `criterio` 0) with the base's
/// robot, symbol, period, dates, tick model, deposit, currency, leverage and
/// delay; parameters = the base's fixed ones (in its order) then each name of
/// `params` with the row's value cleaned by `_limpo` (a name in both keeps its
/// place and takes the row's value; a base range absent from `params` is left
/// out); label = the base's label (or "otim") + "__passe" + the pass number.
/// Raises ErroChave for a missing column (`passe` or a name of `params`),
/// ErroValor when a pass number cannot be made an integer, and the test
/// record's own ErroValor; no test is returned then. A table without rows
/// gives an empty list whatever its columns.
std::vector<TesteMT5> testes_de_confirmacao(const TesteMT5& base, const Tabela& escolhidos,
                                            const std::vector<std::string>& params);

/// The pass that a confirmation test of `testes_de_confirmacao` confirms, read
/// from its id (the label before the id's last "__" ends with "__passe" and
/// the pass number); none for any other test.
std::optional<std::int64_t> passe_confirmado(std::string_view id);

/// A value cleaned for a test: a floating value with no fractional part (14.0)
/// becomes the equal integer; integers, other reals (0.25, NaN, the
/// infinities), texts and everything else come back unchanged.
Json _limpo(const Json& v);

/// A cell as a whole number, the way a pass number or trade count is taken:
/// integers as they are, finite reals cut toward zero, texts holding a decimal
/// integer. Raises ErroValor ("numero inteiro invalido: ...") otherwise.
std::int64_t inteiro_de(const Json& v);

}  // namespace quorvex::otimizacao
