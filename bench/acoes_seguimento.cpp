// The follow-up actions that run often: `estimar_tempos`, which the
// dashboard polls, over queues of 10,000 and 100,000 rows; the summary of an
// optimization (`resumo_otimizacao`) over a sheet of 200,000 passes; and the
// agent's end-of-test follow-up (`Ganchos::conferir_ticks`, the automatic
// real-ticks battery) over a results library of 50,000 rows, once for a test
// whose battery is still running (the common case) and once for the last
// test of a battery that ended. Each figure is the best of three runs, in
// wall-clock and processor seconds.
//
//   acoes_seguimento [linhas da fila...]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvex/comandos/agente.hpp"
#include "quorvex/nucleo/config.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/resultados/biblioteca.hpp"
#include "quorvex/servicos/acoes.hpp"
#include "quorvex/testes/fila.hpp"

#include "bench/medir.hpp"

namespace fs = std::filesystem;
using namespace quorvex;
using bench::melhor_de_tres;
using bench::Tempo;

namespace {

// A stored test as the request builder stores them: about 20 inputs, one in
// ten an optimization over two ranges.
Json spec(int i, int robo, bool otimizacao, int modelo) {
  Json params = Json::object();
  params["MagicNumber"] = 1000 + robo;
  for (int k = 0; k < 18; ++k) params["Entrada" + std::to_string(k)] = 0.5 * ((i + k) % 40);
  params["mmLots"] = 0.1;
  if (otimizacao) {
    params["Entrada1"] = Json{{"faixa", {1, 1, 20}}};
    params["Entrada2"] = Json{{"faixa", {0.5, 0.25, 3.0}}};
  }
  return Json{{"robo", "Experts\\Pacote\\Robo_" + std::to_string(robo) + ".ex5"},
              {"simbolo", robo % 3 == 0 ? "XAUUSD" : "EURUSD"},
              {"periodo", robo % 2 == 0 ? "H1" : "M15"},
              {"inicio", "2020.01.01"},
              {"fim", "2024.12.31"},
              {"modelo", modelo},
              {"deposito", 10000.0},
              {"moeda", "USD"},
              {"alavancagem", 100},
              {"parametros", params},
              {"otimizacao", otimizacao ? 2 : 0},
              {"criterio", 0},
              {"atraso_ms", 0},
              {"rotulo", "t" + std::to_string(i)}};
}

// A queue of `n` rows in batteries of 500: nine in ten finished with their
// durations, the rest waiting, a few running.
std::vector<Json> fila_de(int n) {
  std::vector<Json> r;
  r.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const int robo = i % 40;
    const bool otim = i % 10 == 9;
    const char* estado = i % 10 == 0 ? "pendente" : i % 97 == 0 ? "rodando" : "feito";
    char id[32];
    std::snprintf(id, sizeof id, "t%08d", i);
    Json l = Json{{"id", id},
                  {"bateria", "bateria_" + std::to_string(i / 500)},
                  {"spec", escrever_json(spec(i, robo, otim, i % 3 == 0 ? 4 : 1))},
                  {"prioridade", 0},
                  {"estado", estado},
                  {"tentativas", 0}};
    if (std::string(estado) == "feito") l["segundos"] = 60.0 + i % 900;
    if (std::string(estado) == "rodando") l["inicio"] = 1.7e9;
    r.push_back(std::move(l));
  }
  return r;
}

// A sheet of 200 x 100 x 10 = 200,000 passes over three inputs.
void planilha(const fs::path& arq) {
  std::string s =
      "<?xml version=\"1.0\"?>\r\n<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\" "
      "xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\">\r\n<Worksheet ss:Name=\"Tester Optimizator Results\">"
      "\r\n<Table>\r\n<Row>\r\n";
  for (const char* c : {"Pass", "Result", "Profit", "Expected Payoff", "Profit Factor", "Recovery Factor",
                        "Sharpe Ratio", "Custom", "Equity DD %", "Trades", "A", "B", "C"})
    s += std::string("<Cell><Data ss:Type=\"String\">") + c + "</Data></Cell>\r\n";
  s += "</Row>\r\n";
  unsigned semente = 12345;
  auto proximo = [&] {
    semente = semente * 1103515245u + 12345u;
    return static_cast<int>((semente >> 8) % 10000);
  };
  int passe = 0;
  for (int a = 0; a < 200; ++a)
    for (int b = 0; b < 100; ++b)
      for (int c = 0; c < 10; ++c) {
        const double lucro = proximo() - 3000;
        const std::vector<std::string> cels = {std::to_string(passe++), fixo(10000 + lucro, 2), fixo(lucro, 2),
                                               fixo(lucro / 250, 4), fixo(proximo() / 3000.0, 2),
                                               fixo(proximo() / 1000.0 - 2, 2), fixo(proximo() / 5000.0, 2), "0",
                                               fixo(proximo() / 200.0, 2), std::to_string(100 + proximo() % 300),
                                               std::to_string(10 + a), fixo(0.5 + 0.05 * b, 2), std::to_string(c)};
        s += "<Row>\r\n";
        for (const auto& x : cels) s += "<Cell><Data ss:Type=\"Number\">" + x + "</Data></Cell>\r\n";
        s += "</Row>\r\n";
      }
  s += "</Table>\r\n</Worksheet>\r\n</Workbook>\r\n";
  plataforma::gravar_arquivo(arq, s);
}

// A library row of a finished test.
Json linha_livro(const std::string& teste, const std::string& bateria, int robo, int i) {
  return Json{{"teste", teste},        {"bateria", bateria},         {"robo", "Robo_" + std::to_string(robo)},
              {"simbolo", "EURUSD"},   {"periodo", "H1"},            {"modelo", 1},
              {"trades", 150 + i % 200}, {"lucro", 1000.0 + i % 700}, {"pf", 1.2 + (i % 9) / 10.0},
              {"dd", 300.0 + i % 400}, {"ret_dd", 2.0 + (i % 13) / 4.0}, {"ret_dd_ano", 1.0 + (i % 17) / 5.0},
              {"anos_negativos", i % 3}, {"rodado_em", "2025-01-01 10:00"}};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> tamanhos;
  for (int i = 1; i < argc; ++i) tamanhos.push_back(std::atoi(argv[i]));
  if (tamanhos.empty()) tamanhos = {10000, 100000};
  registro::definir_nivel(registro::Nivel::AVISO);
  const fs::path pasta = plataforma::criar_pasta_temporaria("bench_acoes_seguimento_");
  int codigo = 0;
  try {
    // 1. The queue's time estimates.
    for (int n : tamanhos) {
      Fila fila(pasta / ("fila_" + std::to_string(n) + ".db"));
      fila.inserir_linhas(fila_de(n));
      size_t baterias = 0;
      Tempo t = melhor_de_tres([&] { baterias = acoes::estimar_tempos(fila, 4, 1.7e9 + 100).size(); });
      std::printf("estimar_tempos, %7d linhas: %.3f s (cpu %.3f s; %zu baterias abertas)\n", n, t.parede, t.cpu,
                  baterias);
    }

    // 2. The summary of a 200,000-pass optimization.
    const fs::path xml = pasta / "otimizacao.xml";
    planilha(xml);
    Json s = Json{{"robo", "Experts\\Robo.ex5"}, {"inicio", "2020.01.01"}, {"fim", "2024.12.31"},
                  {"parametros", {{"A", {{"faixa", {10, 1, 209}}}}, {"B", {{"faixa", {0.5, 0.05, 5.45}}}},
                                  {"C", {{"faixa", {0, 1, 9}}}}}},
                  {"otimizacao", 1}};
    Json linha = Json{{"id", "otim__0123456789"}, {"spec", escrever_json(s)}, {"relatorio", xml.string()}};
    size_t melhores = 0;
    Tempo tr = melhor_de_tres([&] { melhores = acoes::resumo_otimizacao(linha)["melhores"].size(); });
    std::printf("resumo_otimizacao, 200000 passes: %.3f s (cpu %.3f s; %zu melhores)\n", tr.parede, tr.cpu, melhores);

    // 3. The end-of-test follow-up over a library of 50,000 rows: 100
    // batteries of 500 tests; the queue holds the same tests.
    const fs::path raiz = pasta / "agente";
    Fila fila(raiz / "dados" / "fila.db");
    Biblioteca bib(raiz / "dados" / "biblioteca.db");
    std::vector<Json> linhas_fila, livro;
    for (int i = 0; i < 50000; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "t%08d", i);
      const std::string bateria = "lote_" + std::to_string(i / 500);
      const bool aberta = bateria == "lote_7" && i % 500 == 499;  // one battery still running
      linhas_fila.push_back(Json{{"id", id},
                                 {"bateria", bateria},
                                 {"spec", escrever_json(spec(i, i % 40, false, 1))},
                                 {"prioridade", 0},
                                 {"estado", aberta ? "rodando" : "feito"},
                                 {"tentativas", 0},
                                 {"segundos", 100.0}});
      livro.push_back(linha_livro(id, bateria, i % 40, i));
    }
    fila.inserir_linhas(linhas_fila);
    bib.guardar(livro);
    Config cfg;
    const agente::Vizinhos viz = agente::Vizinhos::padrao();
    agente::Ganchos ganchos(fila, cfg, viz, raiz);
    Tempo aberta = melhor_de_tres([&] { ganchos.conferir_ticks("t00003600"); });
    // Three batteries that ended, each called once (it queues their
    // real-ticks tests): the slowest of the three.
    double acabou = 0;
    for (int k = 0; k < 3; ++k) {
      char id[32];
      std::snprintf(id, sizeof id, "t%08d", (8 + k) * 500);
      const double t0 = plataforma::monotonico();
      ganchos.conferir_ticks(id);
      acabou = std::max(acabou, plataforma::monotonico() - t0);
    }
    Tempo tudo = melhor_de_tres([&] { (void)bib.buscar(); });
    std::printf("gancho de fim de teste, 50000 linhas na biblioteca: bateria ainda rodando %.3f s (cpu %.3f s); "
                "bateria que acabou %.3f s (%zu testes em ticks reais); so ler a biblioteca inteira %.3f s\n",
                aberta.parede, aberta.cpu, acabou, fila.testes(std::string("lote_8_ticks")).size(), tudo.parede);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "erro: %s\n", e.what());
    codigo = 1;
  }
  std::error_code ec;
  fs::remove_all(pasta, ec);
  return codigo;
}
