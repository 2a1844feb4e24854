// Times the report road of one finished test and the read of a large
// optimization sheet, on files generated here:
//   1. a UTF-16LE tester report of 100,000 deals: read -> trades -> calcular +
//      extras (goal: 0.12 s, peak 1.2x the file), the read alone, and the
//      trade list and metrics alone;
//   2. the same deals in an .xlsx workbook as a spreadsheet writer saves it
//      (shared strings, numbers as numbers): ler_relatorio_xlsx (goal: 0.4 s,
//      150 MB);
//   3. an optimization sheet of 200,000 passes x 12 columns, in UTF-8 and in
//      UTF-16LE: ler_otimizacao (goals: 0.25 s and 0.4 s).
// Prints, per stage, the file size, the best wall time of three runs and the
// peak memory the stage added (the resident high-water mark, reset before each
// run through /proc/self/clear_refs, less the resident size before it, freed
// memory handed back to the system first).
//
// Usage: bench/relatorio [deals] [passes] [folder]
// With a folder, the generated files are written and kept there (for a
// profiler); without, they go to a temporary folder removed at the end.
#include "quorvex/relatorios/relatorio.hpp"

#include <malloc.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/metricas.hpp"

namespace fs = std::filesystem;
using namespace quorvex;

namespace {

/// A value of /proc/self/status in bytes ("VmRSS", "VmHWM").
long long memoria(const char* campo) {
  std::ifstream f("/proc/self/status");
  std::string linha;
  while (std::getline(f, linha)) {
    // The match must be at the start of the line. The number begins after the colon; atoll skips
    // the blanks before it and stops at the unit after it, so "VmRSS:  1234 kB" gives 1234 * 1024
    // = 1263616 bytes.
    if (linha.rfind(campo, 0) == 0) return std::atoll(linha.c_str() + std::string(campo).size() + 1) * 1024;
  }
  // Reached when no line starts with `campo`, or when the file did not open and the first getline
  // fails.
  return -1;
}

/// Resets the resident high-water mark of this process (Linux 4.0 and later).
void zerar_pico() {
  std::ofstream f("/proc/self/clear_refs");
  // The value 5 sets the high-water mark back to the current resident size. The text leaves the
  // stream's buffer when `f` is destroyed on return, so the reset is done before `medir` reads its
  // clock.
  f << "5";
}

// Prints two decimals, then copies the characters and puts a space wherever the integer digits
// still to come are a multiple of three. 1234567.891 becomes 1234567.89 with the point at index 7,
// so spaces go in at i = 1 and i = 4: 1 234 567.89.
std::string numero_testador(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  // Thousands in groups of three with a plain space, as the tester prints them.
  std::string_view t = buf;
  std::string s;
  // The sign is set aside so that the grouping counts digits alone; counted as a position, it
  // would turn -300.00 into "- 300.00".
  if (t.front() == '-') {
    s += '-';
    t.remove_prefix(1);
  }
  size_t inteiros = t.find('.');
  for (size_t i = 0; i < t.size(); ++i) {
    if (i > 0 && i < inteiros && (inteiros - i) % 3 == 0) s += ' ';
    s += t[i];
  }
  return s;
}

// Builds the report as UTF-8 text, which `main` converts to UTF-16LE. The seed, the order of the
// random draws and the price formulas are the same as in `gerar_xlsx`, so both files hold the same
// deals; a draw added to one of the two must be added to the other.
std::string gerar_relatorio(int negocios) {
  std::string s;
  // About 360 bytes per deal are set aside up front, so that the string does not keep reallocating
  // and copying tens of megabytes as it grows.
  s.reserve(static_cast<size_t>(negocios) * 360 + 8192);
  s += "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\r\n<html>\r\n<head>\r\n"
       "<title>Strategy Tester Report</title>\r\n<style type=\"text/css\">\r\n<!--\r\ntd { font: 8pt Tahoma; "
       "}\r\n//-->\r\n"
       "</style>\r\n</head>\r\n<body>\r\n<div align=\"center\">\r\n<table cellspacing=\"1\" cellpadding=\"3\" "
       "border=\"0\">\r\n"
       "   <tr align=\"center\">\r\n      <td colspan=\"13\"><div style=\"font: 14pt Tahoma\"><b>Strategy Tester "
       "Report</b><br></div></td>\r\n   </tr>\r\n"
       "   <tr align=\"center\">\r\n      <td colspan=\"13\"><div style=\"font: 10pt Tahoma\"><b>Corretora-Demo (Build "
       "5000)</b><br></div></td>\r\n   </tr>\r\n";
  auto cabecalho = [&](const std::string& a, const std::string& b) {
    s += "   <tr align=\"right\">\r\n      <td nowrap colspan=\"3\">" + a +
         "</td>\r\n      <td nowrap colspan=\"10\" align=\"left\"><b>" + b + "</b></td>\r\n   </tr>\r\n";
  };
  cabecalho("Expert:", "Robo de Teste");
  cabecalho("Symbol:", "EURUSD");
  cabecalho("Inputs:", "Lots=0.1");
  // These rows have an empty label, so they stand as further lines under "Inputs:", such as
  // Param2=14.
  for (int i = 0; i < 30; ++i) cabecalho("", "Param" + std::to_string(i) + "=" + std::to_string(i * 7));
  cabecalho("Initial Deposit:", "100 000.00");
  s += "</table>\r\n<table>\r\n   <tr align=\"center\">\r\n      <th colspan=\"13\"><div><b>Deals</b></div></th>\r\n   "
       "</tr>\r\n"
       "   <tr align=\"center\" bgcolor=\"#E5F0FC\">\r\n";
  for (const char* h : {"Time", "Deal", "Symbol", "Type", "Direction", "Volume", "Price", "Order", "Commission", "Swap",
                        "Profit", "Balance", "Comment"})
    s += std::string("      <td nowrap><b>") + h + "</b></td>\r\n";
  s += "   </tr>\r\n";
  std::mt19937_64 aleatorio(42);
  std::uniform_real_distribution<double> lucro(-300, 330);
  const char* simbolos[] = {"EURUSD", "XAUUSD", "GBPJPY"};
  double saldo = 100000;
  DataHora t = *DataHora::de(2015, 1, 5, 0, 0, 0);
  char linha[512];
  // Appends one row with its cells in the order of the thirteen column names above. The balance
  // moves first, so the row shows the balance after the deal; `n` serves as both deal and order
  // number.
  auto negocio = [&](int n, const char* simbolo, const char* tipo, const char* dir, double preco, double com,
                     double swap, double luc, const char* comentario) {
    Data d = t.data();
    // Seconds since midnight, split below into hours, minutes and seconds: 45296 gives 12:34:56.
    std::int64_t seg = t.segundos_no_dia();
    saldo += luc + com + swap;
    std::snprintf(linha, sizeof linha,
                  "   <tr bgcolor=\"#F7F7F7\" align=right><td>%04d.%02d.%02d %02d:%02d:%02d</td><td>%d</td><td>%s</td>"
                  "<td>%s</td><td>%s</td><td>0.10</td><td>%.5f</td><td>%d</td><td>%.2f</td><td>%.2f</td><td>%s</td>"
                  "<td>%s</td><td>%s</td></tr>\r\n",
                  d.ano, d.mes, d.dia, static_cast<int>(seg / 3600), static_cast<int>(seg / 60 % 60),
                  static_cast<int>(seg % 60), n, simbolo, tipo, dir, preco, n, com, swap, numero_testador(luc).c_str(),
                  numero_testador(saldo).c_str(), comentario);
    s += linha;
  };
  negocio(1, "", "balance", "", 0, 0, 0, 100000, "");
  // The balance row has just added its own 100000 to `saldo`; set back here, the deals run from
  // the initial deposit in the header.
  saldo = 100000;
  // Each turn writes an entry (even n) and its exit (n + 1). With 100000 deals, n runs from 2 to
  // 100000, which makes 50000 pairs numbered 2 to 100001, after the balance row numbered 1.
  // `negocios` has to be even for the total to be the negocios + 1 rows that `main` checks.
  for (int n = 2; n <= negocios + 1; n += 2) {
    // The pair number n / 2 picks the symbol and the side: n = 2 is a XAUUSD sell, n = 4 a GBPJPY
    // buy, n = 6 a EURUSD sell.
    const char* simbolo = simbolos[(n / 2) % 3];
    bool compra = (n / 2) % 2 == 0;
    // The entry comes 1 to 20 hours after the previous exit, and the exit 5 to 604 minutes after
    // the entry, so the rows stay in time order.
    t.segundos += 3600 * (1 + static_cast<int>(aleatorio() % 20));
    negocio(n, simbolo, compra ? "buy" : "sell", "in", 1.1 + (n % 1000) * 1e-4, -0.6, 0, 0, "entrada");
    t.segundos += 60 * (5 + static_cast<int>(aleatorio() % 600));
    // Rounded to cents, so that the text here and the number in the workbook carry the same
    // profit.
    double l = std::round(lucro(aleatorio) * 100) / 100;
    negocio(n + 1, simbolo, compra ? "sell" : "buy", "out", 1.1 + (n % 977) * 1e-4, -0.6, -0.12, l,
            l > 0 ? "tp 1.23456" : "sl 1.10000");
  }
  s += "</table>\r\n</div>\r\n</body>\r\n</html>\r\n";
  return s;
}

std::string gerar_folha(int passes) {
  const char* nomes[] = {"Pass",         "Result", "Profit",      "Expected Payoff", "Profit Factor", "Recovery Factor",
                         "Sharpe Ratio", "Custom", "Equity DD %", "Trades",          "inpPeriodo",    "inpLimite"};
  std::string s;
  // Room for twelve cells of about 72 bytes per pass, some 173 MB for 200000 passes, taken in one
  // allocation.
  s.reserve(static_cast<size_t>(passes) * 12 * 72 + 4096);
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<?mso-application progid=\"Excel.Sheet\"?>\r\n"
       "<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\">\r\n<Worksheet ss:Name=\"Tester Optimizator "
       "Results\">\r\n<Table>\r\n<Row>\r\n";
  for (const char* n : nomes) s += std::string("<Cell><Data ss:Type=\"String\">") + n + "</Data></Cell>\r\n";
  s += "</Row>\r\n";
  std::mt19937_64 aleatorio(7);
  char cel[160];
  for (int p = 0; p < passes; ++p) {
    s += "<Row>\r\n";
    // The braces guarantee that the draws happen from left to right, so the fixed seed gives the
    // same sheet on each run. The order of the values is that of `nomes`.
    double v[12] = {static_cast<double>(p),
                    10000 + static_cast<double>(aleatorio() % 900000) / 100,
                    static_cast<double>(aleatorio() % 900000) / 100 - 4000,
                    static_cast<double>(aleatorio() % 3000000) / 1e6,
                    static_cast<double>(aleatorio() % 3000000) / 1e6,
                    static_cast<double>(aleatorio() % 3000000) / 1e6,
                    static_cast<double>(aleatorio() % 3000000) / 1e6,
                    0,
                    static_cast<double>(aleatorio() % 400000) / 1e4,
                    static_cast<double>(aleatorio() % 3000),
                    static_cast<double>(10 + aleatorio() % 90),
                    static_cast<double>(aleatorio() % 100) / 100};
    for (int c = 0; c < 12; ++c) {
      // Pass, Custom, Trades and inpPeriodo are written as plain integers; the other columns get
      // six decimals and a style attribute on the cell. The sheet thus mixes two cell forms: 120
      // trades appear as 120, a limit of 0.35 as 0.350000.
      bool inteiro = c == 0 || c == 7 || c == 9 || c == 10;
      if (inteiro)
        std::snprintf(cel, sizeof cel, "<Cell><Data ss:Type=\"Number\">%lld</Data></Cell>\r\n",
                      static_cast<long long>(v[c]));
      else
        std::snprintf(cel, sizeof cel, "<Cell ss:StyleID=\"ce2\"><Data ss:Type=\"Number\">%.6f</Data></Cell>\r\n",
                      v[c]);
      s += cel;
    }
    s += "</Row>\r\n";
  }
  s += "</Table>\r\n</Worksheet>\r\n</Workbook>\r\n";
  return s;
}

/// The deals of `gerar_relatorio` as a workbook: the header rows, "Deals", the
/// column names, then one row per deal with texts as shared strings and the
/// money columns as numbers.
void gerar_xlsx(const fs::path& caminho, int negocios) {
  lxw_workbook* wb = workbook_new(caminho.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Report");
  lxw_row_t r = 0;
  auto texto = [&](lxw_row_t l, lxw_col_t c, const std::string& v) { worksheet_write_string(ws, l, c, v.c_str(), nullptr); };
  texto(r++, 0, "Strategy Tester Report");
  texto(r++, 0, "Corretora-Demo (Build 5000)");
  // A label and its value share a row, so `r` advances with the second call. The value sits in
  // column 3, where the three-column label of the .htm report leaves it.
  texto(r, 0, "Expert:");
  texto(r++, 3, "Robo de Teste");
  texto(r, 0, "Inputs:");
  texto(r++, 3, "Lots=0.1");
  for (int i = 0; i < 30; ++i) texto(r++, 3, "Param" + std::to_string(i) + "=" + std::to_string(i * 7));
  texto(r, 0, "Initial Deposit:");
  worksheet_write_number(ws, r++, 3, 100000, nullptr);
  texto(r++, 0, "Deals");
  lxw_col_t c = 0;
  for (const char* h : {"Time", "Deal", "Symbol", "Type", "Direction", "Volume", "Price", "Order", "Commission", "Swap",
                        "Profit", "Balance", "Comment"})
    texto(r, c++, h);
  // The loop above moved the column and not the row, so the first deal needs this step.
  ++r;
  std::mt19937_64 aleatorio(42);
  std::uniform_real_distribution<double> lucro(-300, 330);
  const char* simbolos[] = {"EURUSD", "XAUUSD", "GBPJPY"};
  double saldo = 100000;
  DataHora t = *DataHora::de(2015, 1, 5, 0, 0, 0);
  auto negocio = [&](int n, const char* simbolo, const char* tipo, const char* dir, double volume, double preco,
                     double com, double swap, double luc, const char* comentario) {
    saldo += luc + com + swap;
    // Nineteen characters are the length of a date and time to the second; the dots at positions 4
    // and 7 give the date the form 2015.01.05, as in the .htm report.
    texto(r, 0, t.texto().substr(0, 19).replace(4, 1, ".").replace(7, 1, "."));
    worksheet_write_number(ws, r, 1, n, nullptr);
    texto(r, 2, simbolo);
    texto(r, 3, tipo);
    texto(r, 4, dir);
    // Zero means no cell here. It occurs in the balance row, which has neither volume nor price;
    // commission and swap are written even when zero.
    if (volume != 0) worksheet_write_number(ws, r, 5, volume, nullptr);
    if (preco != 0) worksheet_write_number(ws, r, 6, preco, nullptr);
    worksheet_write_number(ws, r, 7, n, nullptr);
    worksheet_write_number(ws, r, 8, com, nullptr);
    worksheet_write_number(ws, r, 9, swap, nullptr);
    worksheet_write_number(ws, r, 10, luc, nullptr);
    // Adding cents as doubles leaves tiny remainders, which rounding keeps out of the stored
    // number.
    worksheet_write_number(ws, r, 11, std::round(saldo * 100) / 100, nullptr);
    if (*comentario) texto(r, 12, comentario);
    ++r;
  };
  negocio(1, "", "balance", "", 0, 0, 0, 0, 100000, "");
  saldo = 100000;
  for (int n = 2; n <= negocios + 1; n += 2) {
    const char* simbolo = simbolos[(n / 2) % 3];
    bool compra = (n / 2) % 2 == 0;
    t.segundos += 3600 * (1 + static_cast<int>(aleatorio() % 20));
    negocio(n, simbolo, compra ? "buy" : "sell", "in", 0.1, 1.1 + (n % 1000) * 1e-4, -0.6, 0, 0, "entrada");
    t.segundos += 60 * (5 + static_cast<int>(aleatorio() % 600));
    double l = std::round(lucro(aleatorio) * 100) / 100;
    negocio(n + 1, simbolo, compra ? "sell" : "buy", "out", 0.1, 1.1 + (n % 977) * 1e-4, -0.6, -0.12, l,
            l > 0 ? "tp 1.23456" : "sl 1.10000");
  }
  // Closing is what writes the file and frees the workbook. A failure ends the program here,
  // before a bad file could be timed.
  if (workbook_close(wb) != LXW_NO_ERROR) std::abort();
}

// The start values lose to the first run: the time keeps the minimum, the peak the maximum and
// never falls below zero.
struct Medida {
  double segundos = 1e30;
  long long pico = 0;
};

// Runs `f` three times, so a callback must overwrite its results and not add to them.
Medida medir(const std::function<void()>& f) {
  Medida m;
  for (int i = 0; i < 3; ++i) {
    // Memory freed earlier goes back to the system first, so that what the
    // stage takes shows as new resident pages.
    malloc_trim(0);
    // The resident size is read after the trim and before the reset. Without the reset, the mark
    // would still hold the peak from generating the files and the difference would not belong to
    // `f`.
    long long antes = memoria("VmRSS");
    zerar_pico();
    double t0 = plataforma::monotonico();
    f();
    double t = plataforma::monotonico() - t0;
    m.segundos = std::min(m.segundos, t);
    m.pico = std::max(m.pico, memoria("VmHWM") - antes);
  }
  return m;
}

// Sizes are in millions of bytes: a file of 80000000 bytes with a peak of 96000000 shows 80.0 MB,
// +96.0 MB and 1.20x. `tamanho` must not be zero.
void mostrar(const char* nome, std::uintmax_t tamanho, const Medida& m) {
  std::printf("%-44s arquivo %8.1f MB  tempo %6.3f s  pico +%7.1f MB (%.2fx o arquivo)\n", nome, tamanho / 1e6,
              m.segundos, m.pico / 1e6, static_cast<double>(m.pico) / static_cast<double>(tamanho));
}

}  // namespace

int main(int argc, char** argv) {
  int negocios = argc > 1 ? std::atoi(argv[1]) : 100000;
  int passes = argc > 2 ? std::atoi(argv[2]) : 200000;
  // The folder is the third argument, so both counts have to be given before it.
  bool guardar = argc > 3;
  fs::path pasta = guardar ? fs::path(argv[3]) : fs::temp_directory_path() / ("tarvelon_bench_" + std::to_string(::getpid()));
  plataforma::criar_pastas(pasta);
  fs::path htm = pasta / "relatorio.htm", xlsx = pasta / "relatorio.xlsx", xml = pasta / "otimizacao.xml",
           xml16 = pasta / "otimizacao16.xml";
  // FF FE is the byte order mark of UTF-16LE.
  plataforma::gravar_arquivo(htm, "\xFF\xFE" + utf8_para_utf16le(gerar_relatorio(negocios)));
  gerar_xlsx(xlsx, negocios);
  {
    // The block frees the sheet's text before the measurements start. Both files come from the
    // same text, so their pass counts must agree.
    std::string folha = gerar_folha(passes);
    plataforma::gravar_arquivo(xml, folha);
    plataforma::gravar_arquivo(xml16, "\xFF\xFE" + utf8_para_utf16le(folha));
  }

  size_t n_trades = 0;
  Medida rel = medir([&] {
    Relatorio r = ler_relatorio(htm);
    std::vector<Trade> tr = trades(r);
    Json m = calcular(tr);
    Json e = extras(tr, r.deposito(), "H1");
    n_trades = tr.size();
    // Stops the benchmark if the metrics count other trades than the list holds; the check runs
    // inside the timed work.
    if (m["trades"] != static_cast<std::int64_t>(tr.size()) || e.empty()) std::abort();
  });
  Medida so_leitura = medir([&] { ler_relatorio(htm); });
  Medida metricas;
  {
    // Read once outside `medir`, so that neither the time nor the added memory of the read counts
    // in this stage.
    Relatorio r = ler_relatorio(htm);
    metricas = medir([&] {
      std::vector<Trade> tr = trades(r);
      Json m = calcular(tr);
      Json e = extras(tr, r.deposito(), "H1");
      if (m.empty() || e.empty()) std::abort();
    });
  }
  size_t n_xlsx = 0;
  Medida planilha = medir([&] { n_xlsx = ler_relatorio_xlsx(xlsx).negocios.size(); });
  size_t n_passes = 0, n_passes16 = 0;
  Medida otm = medir([&] { n_passes = ler_otimizacao(xml).linhas(); });
  Medida otm16 = medir([&] { n_passes16 = ler_otimizacao(xml16).linhas(); });
  // The extra row is the opening balance: 100000 deals give 100001 rows.
  if (n_xlsx != static_cast<size_t>(negocios) + 1 || n_passes16 != n_passes) std::abort();

  std::printf("%d negocios (%zu trades), %zu passes x 12 colunas\n", negocios, n_trades, n_passes);
  mostrar("relatorio .htm: ler + trades + calcular + extras", fs::file_size(htm), rel);
  mostrar("relatorio .htm: so ler", fs::file_size(htm), so_leitura);
  mostrar("relatorio .htm: so trades + calcular + extras", fs::file_size(htm), metricas);
  mostrar("relatorio .xlsx: ler_relatorio_xlsx", fs::file_size(xlsx), planilha);
  mostrar("otimizacao .xml UTF-8: ler_otimizacao", fs::file_size(xml), otm);
  // The text is ASCII, so this file is about twice the size of the UTF-8 one, and its ratio is
  // taken against that larger size.
  mostrar("otimizacao .xml UTF-16: ler_otimizacao", fs::file_size(xml16), otm16);
  // Comes after the calls above, which still ask for the file sizes. A folder given by the caller
  // is left alone.
  if (!guardar) fs::remove_all(pasta);
  return 0;
}
