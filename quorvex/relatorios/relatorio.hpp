// Tester reports: the single test's `.htm` report, the `.xlsx` workbook saved
// through the terminal's own MCP server, the optimization's `.xml` sheet of
// passes, and the trade list built from a report's deals.
//
// Every reader takes the whole file into memory, works in one pass and keeps
// nothing between calls; every function here is safe from any thread. Bad
// content that the user can mend (not valid UTF-16, a date that does not
// exist, a number the tester would not write, a file that is no workbook)
// raises ErroValor (or its ErroDecodificacao) with a Portuguese sentence; a
// file that cannot be read raises ErroSO. Nothing is caught here.
//
// Times are `DataHora` values (quorvex/nucleo/datahora.hpp): zone-free seconds, to
// the second, printed as "AAAA-MM-DD HH:MM:SS".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/nucleo/datahora.hpp"
#include "quorvex/nucleo/json.hpp"

namespace quorvex {

/// One row of the report's deals table (13 columns, in the report's order).
struct Negocio {
  DataHora hora;           ///< "Time": read with or without seconds (then 0)
  std::string negocio;     ///< "Deal": the cell text
  std::string simbolo;     ///< "Symbol"
  std::string tipo;        ///< "Type": trimmed, full Unicode lower case ("balance", "buy", "sell", ...)
  std::string direcao;     ///< "Direction": trimmed, lower case, in the terminal's language ("in", "out", ...)
  double volume = 0;       ///< "Volume"
  double preco = 0;        ///< "Price"
  std::string ordem;       ///< "Order"
  double comissao = 0;     ///< "Commission"
  double swap = 0;         ///< "Swap"
  double lucro = 0;        ///< "Profit"
  double saldo = 0;        ///< "Balance"
  std::string comentario;  ///< "Comment" ("sl 1.105", "tp ...", "end of test", the robot's own)
};

/// The names of the 13 deal columns, in order ("hora", "negocio", ...).
extern const std::array<const char*, 13> COLUNAS_NEGOCIOS;

/// One tester report as read, from either kind of report.
struct Relatorio {
  /// The report header, in the order met: always "Inputs" first (a mapping
  /// from robot input name to value, both text), then "Servidor" (the server
  /// line, only when the report has one), then one text entry per header row
  /// ("Expert", "Symbol", "Initial Deposit", ... in the terminal's language).
  /// No value is converted to a number or a date.
  Json configuracao = Json::object({{"Inputs", Json::object()}});
  /// The deals in report order (balance operations included).
  std::vector<Negocio> negocios;

  /// The initial deposit: `lucro` of the first deal whose `tipo` is exactly
  /// "balance"; 0.0 when there is none.
  double deposito() const;
};

/// Reads a single test's `.htm` report (whatever the file name's suffix).
/// The bytes are decoded by `_texto`'s rule as they are read (only the decoded
/// text is ever whole in memory); the header and the deals come from
/// the rows of every table in the document. Raises ErroSO when the file cannot
/// be read, ErroDecodificacao when it starts with a UTF-16 mark but is not
/// UTF-16, and ErroValor for a deal whose time is no real date and time or
/// whose number cell `numero` refuses. Malformed markup is no error: it loses
/// only the rows and cells it breaks.
Relatorio ler_relatorio(const std::filesystem::path& caminho);

/// `ler_relatorio` on the bytes of a report already in memory.
Relatorio ler_relatorio_bytes(std::string bytes);

/// Reads the `.xlsx` report saved through the terminal's MCP server: the first
/// worksheet (found through the workbook's relations), shared and inline
/// strings, the stored value of formula cells. Unpacks in memory only; the
/// sheet and its shared strings are read as they unpack, never whole.
/// Raises ErroSO when the file cannot be read; ErroValor with a Portuguese
/// sentence when it is not a zip workbook, when an entry would unpack past
/// `MAX_ENTRADA_XLSX` bytes (or all read entries past `MAX_TOTAL_XLSX`), when
/// a needed part is not well-formed XML, when a row lies past
/// `MAX_LINHAS_XLSX`, and for deal cells as `ler_relatorio`.
Relatorio ler_relatorio_xlsx(const std::filesystem::path& caminho);

/// Bounds against archives that unpack to far more than any real report (a
/// "zip bomb"): per entry and over every entry the reader unpacks.
inline constexpr std::uint64_t MAX_ENTRADA_XLSX = 512ull << 20;
inline constexpr std::uint64_t MAX_TOTAL_XLSX = 1024ull << 20;

/// The rows a worksheet holds at most (as in Excel): a row numbered past it,
/// or one without a number after the last, makes the reader refuse the file
/// as no workbook (ErroValor).
inline constexpr long MAX_LINHAS_XLSX = 1048576;

/// `ler_relatorio_xlsx` on the bytes of a workbook already in memory, with
/// the unpacking bounds given (tests lower them).
Relatorio ler_relatorio_xlsx_bytes(std::string_view bytes, std::uint64_t max_entrada = MAX_ENTRADA_XLSX,
                                   std::uint64_t max_total = MAX_TOTAL_XLSX);

/// The reader chosen by the name: `ler_relatorio_xlsx` when the whole path, in
/// lower case, ends with ".xlsx"; `ler_relatorio` for anything else.
Relatorio ler_qualquer(const std::filesystem::path& caminho);

/// The build number of the terminal that ran the test: the digits after the
/// first "Build " (case-sensitive) in the "Servidor" entry; absent when there
/// is none (or the number does not fit 64 bits).
std::optional<std::int64_t> build_mt5(const Relatorio& rel);

/// Sum of `swap` over the deals whose `tipo` is "buy" or "sell"; 0.0 without.
double swap_total(const Relatorio& rel);

/// Reads a number as the tester prints it: every space (U+0020) and no-break
/// space (U+00A0) removed wherever it stands ("100 000.00"); nothing left is
/// 0.0; then a decimal number with a point (optional sign and exponent), or
/// failing that with every "," read as "." ("1 234,56"). Anything else, and
/// words for infinity or not-a-number, raises ErroValor naming the text.
double numero(std::string_view s);

// ---------------------------------------------------------------------------
// Trade list.

/// One trade: one closing deal matched with the open entries of its symbol.
struct Trade {
  DataHora entrada;          ///< time of the oldest open entry it closed (its own exit time when none)
  DataHora saida;            ///< the closing deal's time
  std::string lado;          ///< "compra", "venda", or "?" when no open entry was found
  double volume = 0;         ///< the closing deal's whole volume
  double preco_entrada = 0;  ///< price of that oldest entry (the exit's price when none)
  double preco_saida = 0;    ///< the closing deal's price
  /// profit + commission + swap of the closing deal plus the commission and
  /// swap of the entries it closes, in proportion to the volume it takes.
  double resultado = 0;
  std::string motivo;  ///< the closing deal's comment ("" when empty)
};

/// The names of the 8 trade columns, in order ("entrada", "saida", ...).
extern const std::array<const char*, 8> COLUNAS_TRADES;

/// The labels (without their colon) under which a terminal lists the robot
/// inputs, in the terminal languages the system knows: "Inputs" (English),
/// "Parâmetros de entrada" (Portuguese), "Parámetros de entrada" (Spanish),
/// "パラメータ" (Japanese). Compared exactly; the inputs of every one are kept
/// under "Inputs", and no entry of the label's own is made.
extern const std::array<std::string_view, 4> ROTULOS_INPUTS;

/// Direction words in the terminal languages the system knows, compared with
/// `direcao` exactly as the readers deliver it: a deal that opens a position
/// ("in", "entrada", "entrée", ...) / one that closes ("out", "saída",
/// "sortie", ...; "in/out" and "out by" only close).
extern const std::array<std::string_view, 6> PALAVRAS_ENTRADA;
extern const std::array<std::string_view, 10> PALAVRAS_SAIDA;

/// The trade list of a report: the "buy" and "sell" deals in report order,
/// entries queued per symbol, each exit closing the oldest open entries of
/// its symbol first (volumes and entry costs taken in proportion; 1e-9 is the
/// tolerance on volumes). One row per exit, in the exits' order. A direction
/// word of neither set opens when the deal's profit is 0 and its symbol has no
/// open entry, and closes otherwise. Entries left open give no row. Reads
/// `rel` only; never raises.
std::vector<Trade> trades(const Relatorio& rel);

/// The `resultado` column of a trade list, in row order.
std::vector<double> resultados(const std::vector<Trade>& tr);

// ---------------------------------------------------------------------------
// Optimization sheet.

/// The kind of a column of passes.
enum class TipoColuna { inteiro, real, texto };

/// One column of passes: its header text and one value per pass, a Json
/// integer, floating number or string as `tipo` says.
struct ColunaPasses {
  std::string nome;
  TipoColuna tipo = TipoColuna::texto;
  std::vector<Json> valores;
};

/// The optimization's passes: columns named by the sheet's header row, in
/// order (names may repeat), all of the same length.
struct TabelaPasses {
  std::vector<ColunaPasses> colunas;

  /// Number of passes (0 also when there is no column).
  size_t linhas() const { return colunas.empty() ? 0 : colunas.front().valores.size(); }
  /// Pass `i` as a mapping from column name to value, in column order (a
  /// repeated name keeps its first place and its last value).
  Json linha(size_t i) const;
};

/// Reads an optimization's Excel 2003 XML sheet: every "<Row>" element
/// (written without attributes) of the whole text, its cells the exact texts
/// between each "<Data ...>" tag and the nearest "</Data>" (no entities
/// decoded, no blanks removed). The first row names the columns; every later
/// row with exactly as many cells is a pass; other rows are left out. Each
/// column is typed by `_num_col`. A text without rows gives a table without
/// columns. The file is decoded and read as rows as it is read, so that
/// neither its bytes nor its text are ever whole in memory. Raises ErroSO
/// when the file cannot be read and ErroDecodificacao for a UTF-16 mark over
/// bytes that are not UTF-16.
TabelaPasses ler_otimizacao(const std::filesystem::path& caminho);

/// `ler_otimizacao` on bytes already in memory.
TabelaPasses ler_otimizacao_bytes(std::string bytes);

/// Types one column of cell texts: integers (optional sign, digits, fitting
/// 64 bits) when every text is one; else floating numbers when every text is
/// a finite decimal number (optional sign, point and exponent, blanks around
/// allowed); else the texts unchanged.
ColunaPasses _num_col(std::string nome, const std::vector<std::string_view>& textos);

// ---------------------------------------------------------------------------
// Pieces shared by the readers, public for their tests.

/// Decodes a tester text file: FF FE or FE FF at the start mean UTF-16 in
/// that byte order (the mark dropped; invalid UTF-16 raises
/// ErroDecodificacao); anything else is UTF-8 with each invalid sequence
/// replaced by U+FFFD (a UTF-8 byte-order mark stays as U+FEFF). Raises ErroSO
/// when the file cannot be read.
std::string _texto(const std::filesystem::path& caminho);

/// `_texto` on bytes in memory (valid UTF-8 is moved through without a copy).
/// `_texto` itself decodes the file as it reads it, so that the raw bytes are
/// never whole in memory.
std::string _texto_bytes(std::string bytes);

/// Adds one input line ("name=value") to `dest`: nothing without "="; else the
/// trimmed name before the first "=" maps to the trimmed rest, replacing an
/// earlier value of that name in its place.
void _input(Json& dest, std::string_view texto);

/// Whether a cell is a deal time: "dddd.dd.dd dd:dd" with optional ":dd", ASCII
/// digits, nothing before or after.
bool _data_hora(std::string_view s);

/// The time of a cell that `_data_hora` accepts, seconds 0 when absent. Raises
/// ErroValor when it is no real date and time (month 13, hour 25, 30
/// February, year 0).
DataHora _ler_hora(std::string_view s);

/// One row of cells as the collector hands it over: views into the document
/// or into the collector's own buffers, valid during the call only.
using LinhaHtml = std::span<const std::string_view>;

/// The row collector of the `.htm` reader: a lenient single-pass HTML
/// tokenizer that calls `cada_linha` for every "tr" whose end tag is seen,
/// with the row's cells. Tag names compare without case; a "tr" start
/// discards a row left open (its open cell stays open); a "td"/"th" start
/// opens a cell only inside a row, discarding a cell left open; text goes to
/// the open cell only (character references decoded: decimal, hexadecimal,
/// every HTML5 name); a "td"/"th" end closes the cell, trimmed of blanks
/// (no-break spaces included); a "tr" end stores the row even when empty.
/// Other elements add only their text; comments, declarations and processing
/// instructions are skipped; script and style contents are raw text. Nothing is
/// flushed at the end. Linear in the text's size.
void _percorrer_linhas(std::string_view html, const std::function<void(LinhaHtml)>& cada_linha);

/// Every row `_percorrer_linhas` collects, in the order the rows end.
std::vector<std::vector<std::string>> _linhas_html(std::string_view html);

/// Text with its character references replaced, as the collector does.
std::string _decodificar_referencias(std::string_view texto);

}  // namespace quorvex
