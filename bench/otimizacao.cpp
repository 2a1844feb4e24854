// Times the passes table and the choice of the best passes over a sheet of
// 200,000 passes (the ten tester columns and two inputs), as the optimizer
// writes it, and the test id that a confirmation of the best passes computes
// for each of them. Prints the figures; the goals are under 1 s for the read
// and the choice together, and 1 us per id.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/relatorios/otimizacao.hpp"
#include "quorvex/servicos/etapas.hpp"
#include "quorvex/testes/teste.hpp"

using namespace quorvex;
namespace fs = std::filesystem;

namespace {

double agora() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::string celula(const std::string& tipo, const std::string& valor) {
  return "<Cell><Data ss:Type=\"" + tipo + "\">" + valor + "</Data></Cell>\r\n";
}

std::string planilha(int passes) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::string x =
      "<?xml version=\"1.0\"?>\r\n<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\">\r\n"
      "<Worksheet ss:Name=\"Tester Optimizator Results\">\r\n<Table>\r\n<Row>\r\n";
  for (const char* c : {"Pass", "Result", "Profit", "Expected Payoff", "Profit Factor", "Recovery Factor",
                        "Sharpe Ratio", "Custom", "Equity DD %", "Trades", "inpPeriodo", "inpNivel"})
    x += celula("String", c);
  x += "</Row>\r\n";
  char buf[64];
  for (int i = 0; i < passes; ++i) {
    x += "<Row>\r\n";
    x += celula("Number", std::to_string(i));
    const double lucro = (u(rng) - 0.3) * 20000;
    for (double v : {lucro * 1.1, lucro, lucro / 300, 0.5 + u(rng) * 2, u(rng) * 8, u(rng) * 3, 0.0, u(rng) * 40}) {
      std::snprintf(buf, sizeof buf, "%.2f", v);
      x += celula("Number", buf);
    }
    x += celula("Number", std::to_string(50 + static_cast<int>(u(rng) * 500)));
    x += celula("Number", std::to_string(5 + i % 200));
    std::snprintf(buf, sizeof buf, "%.2f", 0.05 * (i % 37));
    x += celula("Number", buf);
    x += "</Row>\r\n";
  }
  return x + "</Table>\r\n</Worksheet>\r\n</Workbook>\r\n";
}

/// Microseconds per `TesteMT5::id` of a confirmation-like test (an optimized
/// robot with its chosen inputs fixed), best of three runs of `n` calls.
void medir_id(int n) {
  CamposTeste c;
  c.robo = "Experts\\Advisors\\Robo Grande v2.ex5";
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2020.01.01";
  c.fim = "2024.06.30";
  c.modelo = 1;
  c.deposito = 10000.0;
  c.parametros["inpPeriodo"] = Json(14);
  c.parametros["inpNivel"] = Json(0.35);
  c.parametros["inpLote"] = Json(0.1);
  c.parametros["inpComentario"] = Json("robo grande");
  c.parametros["inpUsarFiltro"] = Json(true);
  c.parametros["inpStop"] = Json(250);
  c.rotulo = "conf_robo_grande__passe123";
  TesteMT5 t(c);
  size_t soma = 0;
  double melhor = 1e30;
  for (int r = 0; r < 3; ++r) {
    double t0 = agora();
    for (int i = 0; i < n; ++i) {
      t.parametros["inpPeriodo"] = Json(i);
      soma += t.id().size();
    }
    melhor = std::min(melhor, agora() - t0);
  }
  std::printf("TesteMT5::id: %.3f us por chamada (melhor de 3 x %d; %zu)\n", melhor / n * 1e6, n, soma);
}

}  // namespace

int main() {
  const int N = 200000;
  const fs::path pasta = fs::temp_directory_path() / ("bench_otimizacao_" + std::to_string(::getpid()));
  fs::create_directories(pasta);
  const fs::path xml = pasta / "otim.xml";
  plataforma::gravar_arquivo(xml, planilha(N));
  const auto tamanho = fs::file_size(xml);

  double t0 = agora();
  otimizacao::Passes p = otimizacao::passes(xml);
  double t1 = agora();
  otimizacao::Tabela melhores = otimizacao::escolher(p.tabela, "recuperacao", 10, 100);
  double t2 = agora();
  auto melhor = etapas::melhor_combinacao_de(p);
  double t3 = agora();

  std::printf("planilha: %d passes x %zu colunas, %.1f MB\n", N, p.tabela.colunas.size(), tamanho / 1e6);
  std::printf("passes (leitura + tabela): %.3f s\n", t1 - t0);
  std::printf("escolher (10 melhores, min 100 trades): %.3f s\n", t2 - t1);
  std::printf("passes + escolher: %.3f s (meta: < 1 s)\n", t2 - t0);
  std::printf("melhor_combinacao sobre a tabela: %.3f s\n", t3 - t2);
  std::printf("melhor passe escolhido: %lld; melhor combinacao: passe %lld\n",
              static_cast<long long>(otimizacao::inteiro_de(melhores.coluna("passe").valores.at(0))),
              static_cast<long long>(melhor ? melhor->passe : -1));
  fs::remove_all(pasta);
  medir_id(200000);
  return 0;
}
