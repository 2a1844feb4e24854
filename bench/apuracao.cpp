// Times the Results screen's catch-up: `sincronizar` of N finished tests
// whose reports (UTF-16LE .htm, T trades each) are not in the library yet.
//
//   bench/apuracao [testes] [trades]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/resultados/apuracao.hpp"
#include "quorvex/testes/fila.hpp"
#include "quorvex/testes/teste.hpp"

namespace fs = std::filesystem;
using namespace quorvex;

namespace {

// steady_clock never moves backwards, so a change to the system's date during a run cannot distort
// a figure.
double segundos_desde(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Builds one report in memory: a heading, one opening balance deal, then an entry row and an exit
// row per trade. `semente` shifts only the profits, and two seeds that differ by a multiple of 5
// give the same report.
std::string relatorio(int trades, int semente) {
  std::string h =
      "<html><body><table><tr><td>Strategy Tester Report</td></tr><tr><td>Corretora (Build 4321)</td></tr>"
      "<tr><td>Symbol:</td><td>EURUSD</td></tr></table><table><tr><td>Time</td><td>Deal</td><td>Symbol</td>"
      "<td>Type</td><td>Direction</td><td>Volume</td><td>Price</td><td>Order</td><td>Commission</td><td>Swap</td>"
      "<td>Profit</td><td>Balance</td><td>Comment</td></tr>\r\n"
      "<tr><td>2020.01.01 00:00:00</td><td>1</td><td></td><td>balance</td><td></td><td></td><td></td><td></td>"
      "<td>0.00</td><td>0.00</td><td>10000.00</td><td>10000.00</td><td></td></tr>\r\n";
  char linha[512];
  for (int i = 0; i < trades; ++i) {
    // Days stop at 28, so each date exists in every month, and 336 trades (28 x 12) fill a year.
    // For i = 200 the day is 5, the month 8 and the year 2020. Up to 1344 trades stay inside the
    // 2020 to 2023 period that `main` gives the tests.
    int dia = i % 28 + 1, mes = (i / 28) % 12 + 1, ano = 2020 + i / 336;
    // The profit is one of -35, -15, 5, 25 or 45, so wins and losses mix: with seed 0, trade 0
    // gives -35 and trade 1 gives 5.
    double lucro = ((i * 7 + semente) % 5) * 20.0 - 35.0;
    // Deal 1 is the opening balance, so trade i takes deals 2i+2 and 2i+3. Each pair of rows has
    // to fit in `linha`, since snprintf cuts longer text without an error.
    std::snprintf(linha, sizeof linha,
                  "<tr><td>%04d.%02d.%02d 09:00:00</td><td>%d</td><td>EURUSD</td><td>buy</td><td>in</td><td>1.00</td>"
                  "<td>1.10000</td><td>%d</td><td>-1.00</td><td>0.00</td><td>0.00</td><td>0</td><td></td></tr>\r\n"
                  "<tr><td>%04d.%02d.%02d 15:00:00</td><td>%d</td><td>EURUSD</td><td>sell</td><td>out</td>"
                  "<td>1.00</td><td>1.10100</td><td>%d</td><td>-1.00</td><td>-0.50</td><td>%.2f</td><td>0</td>"
                  "<td>tp</td></tr>\r\n",
                  ano, mes, dia, 2 * i + 2, 2 * i + 2, ano, mes, dia, 2 * i + 3, 2 * i + 3, lucro);
    h += linha;
  }
  h += "</table></body></html>";
  // The byte-order mark goes in front as raw bytes, after the conversion, because FF FE is not
  // valid UTF-8.
  return "\xFF\xFE" + utf8_para_utf16le(h);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int trades = argc > 2 ? std::atoi(argv[2]) : 200;
  fs::path pasta = fs::temp_directory_path() / ("tarvelon_bench_apuracao_" + std::to_string(::getpid()));
  fs::create_directories(pasta);
  {
    // The enclosing block destroys the queue and the library before `remove_all` deletes the
    // folder that holds their files.
    Fila fila(pasta / "fila.db");
    Biblioteca bib(pasta / "biblioteca.db");
    std::vector<TesteMT5> testes;
    for (int i = 0; i < n; ++i) {
      CamposTeste c;
      c.robo = "Experts\\Robo" + std::to_string(i % 50) + ".ex5";
      c.simbolo = "EURUSD";
      c.periodo = "H1";
      c.inicio = "2020.01.01";
      c.fim = "2023.12.31";
      // The label is the only field that tells test i from test i + 50, as the robot names repeat
      // after 50.
      c.rotulo = "t" + std::to_string(i);
      testes.emplace_back(c);
    }
    fila.adicionar("bench", testes);
    for (int i = 0; i < n; ++i) {
      auto r = fila.reservar("T1");
      fs::path rel = pasta / "relatorios" / (r->id + ".htm");
      plataforma::criar_pastas(rel.parent_path());
      // The report is on disk before `concluir` records its path. All of this setup runs before
      // the clock starts.
      plataforma::gravar_arquivo(rel, relatorio(trades, i));
      fila.concluir(*r, rel.string());
    }
    auto t0 = std::chrono::steady_clock::now();
    auto s = apuracao::sincronizar(fila, bib);
    std::printf("sincronizar de %d relatorios novos (%d trades cada): %lld guardados, %zu erros, %.3f s\n", n, trades,
                static_cast<long long>(s.guardados), s.erros.size(), segundos_desde(t0));
    // The same queue and library again, with no test finished in between: this is the cost of a
    // call that finds nothing to add.
    t0 = std::chrono::steady_clock::now();
    auto s2 = apuracao::sincronizar(fila, bib);
    std::printf("sincronizar de novo (nada novo): %lld guardados, %.3f s\n", static_cast<long long>(s2.guardados),
                segundos_desde(t0));
  }
  fs::remove_all(pasta);
  return 0;
}
