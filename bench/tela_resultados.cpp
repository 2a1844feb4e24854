// The two screens the page polls most, over real HTTP: GET /api/painel and
// GET /api/resultados with a queue of 20,000 tests (200 batteries, a few
// still running or waiting) and a results library of 20,000 rows, the
// library already caught up with the queue (the usual state while the page
// polls). Every test is a configuration of its own, one in ten run again in
// real ticks. Each is timed several times; the panel's figure is also given
// without the 0.4 s it spends measuring the processor on purpose.
//
//   tela_resultados [linhas=20000] [vezes=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quorvex/banco.hpp"
#include "quorvex/biblioteca.hpp"
#include "quorvex/cliente_http.hpp"
#include "quorvex/fila.hpp"
#include "quorvex/plataforma.hpp"
#include "quorvex/tela.hpp"
#include "quorvex/termos.hpp"
#include "quorvex/teste.hpp"

namespace fs = std::filesystem;
using namespace quorvex;

namespace {

double agora() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

TesteMT5 teste(int i) {
  const int base = i % 10 == 9 ? i - 1 : i;
  CamposTeste c;
  c.robo = "Experts\\Robo" + std::to_string(base % 50) + ".ex5";
  c.simbolo = base % 2 ? "EURUSD" : "GBPUSD";
  c.periodo = "H1";
  c.inicio = "2021.01.01";
  c.fim = "2023.12.31";
  c.modelo = 1;
  c.rotulo = "t" + std::to_string(i);
  c.parametros["Lots"] = Json(0.1);
  // Every test its own configuration, as a library of tested variants has;
  // one in ten is the same configuration again in real ticks (a sibling the
  // overfit meter compares with).
  c.parametros["Periodo"] = Json(10 + base);
  if (i % 10 == 9) c.modelo = 4;
  return TesteMT5(c);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int vezes = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path raiz = plataforma::criar_pasta_temporaria("bench-tela-resultados-");
  termos::aceitar(raiz, termos::VERSAO, true, "pt");

  // The queue: 200 batteries; the last two still have tests waiting and one
  // running; every other test done with a report path.
  const double t_montar = agora();
  {
    Fila f(raiz / "dados" / "fila.db");
    const int por_bateria = std::max(1, n / 200);
    std::vector<TesteMT5> lote;
    for (int i = 0; i < n; ++i) {
      lote.push_back(teste(i));
      if (static_cast<int>(lote.size()) == por_bateria || i == n - 1) {
        char nome[32];
        std::snprintf(nome, sizeof nome, "B%03d", i / por_bateria);
        f.adicionar(nome, lote);
        lote.clear();
      }
    }
    banco::Conexao c(raiz / "dados" / "fila.db", 30);
    const std::string relatorios = plataforma::texto_utf8(raiz / "dados" / "relatorios");
    c.executar("UPDATE testes SET estado='feito', inicio=1718000000, fim=1718000000+rowid*60, segundos=300, "
               "relatorio='" + relatorios + "/' || bateria || '/' || id || '.htm' WHERE bateria < 'B198'");
    c.executar("UPDATE testes SET estado='rodando', inicio=1718000000 WHERE rowid = (SELECT max(rowid) FROM testes)");
  }
  // The library: one row per done test (the catch-up finds nothing to do).
  {
    Fila f(raiz / "dados" / "fila.db");
    std::vector<Json> linhas;
    int k = 0;
    for (const Json& t : f.testes(std::nullopt, "feito")) {
      const Json spec = ler_json(t["spec"].get<std::string>());
      ++k;
      linhas.push_back(Json::object({{"teste", t["id"]},
                                     {"bateria", t["bateria"]},
                                     {"robo", spec["robo"]},
                                     {"simbolo", spec["simbolo"]},
                                     {"periodo", "H1"},
                                     {"inicio", "2021.01.01"},
                                     {"fim", "2023.12.31"},
                                     {"modelo", spec["modelo"]},
                                     {"parametros", spec["parametros"]},
                                     {"rodado_em", "2024-06-10 10:00"},
                                     {"relatorio", t["relatorio"]},
                                     {"trades", 100 + k % 400},
                                     {"lucro", 1000.0 + k % 97},
                                     {"pf", 1.0 + (k % 13) / 10.0},
                                     {"dd", 200.0 + k % 31},
                                     {"ret_dd", 1.0 + (k % 17) / 4.0},
                                     {"ret_dd_ano", 0.5 + (k % 11) / 5.0},
                                     {"anos_negativos", k % 3},
                                     {"acerto", 0.5},
                                     {"folga", 0.05},
                                     {"recente_ret_dd", 1.2},
                                     {"recente_pf", 1.3}}));
    }
    Biblioteca(raiz / "dados" / "biblioteca.db").guardar(linhas);
    std::printf("montagem: %zu testes feitos na fila de %d, %zu linhas na biblioteca (%.1f s)\n", linhas.size(), n,
                linhas.size(), agora() - t_montar);
  }

  tela::App app(raiz, Config{});
  auto s = tela::rodar_em_segundo_plano(app, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(s->porta());

  for (const char* rota : {"/api/resultados", "/api/painel"}) {
    std::vector<double> tempos;
    size_t bytes = 0;
    long status = 0;
    for (int v = 0; v < vezes; ++v) {
      http::Pedido p;
      p.url = base + rota;
      p.tempo_s = 600;
      const double t0 = agora();
      const auto r = http::pedir(p);
      tempos.push_back(agora() - t0);
      bytes = r.corpo.size();
      status = r.status;
      if (r.status != 200) std::printf("  %s: status %ld: %.200s\n", rota, r.status, r.corpo.c_str());
    }
    std::sort(tempos.begin(), tempos.end());
    const double mediana = tempos[tempos.size() / 2];
    std::printf("GET %s: mediana %.3f s, melhor %.3f s, pior %.3f s (status %ld, %zu bytes)", rota, mediana,
                tempos.front(), tempos.back(), status, bytes);
    if (std::string(rota) == "/api/painel") std::printf("; sem os 0,4 s de medida do processador: %.3f s", mediana - 0.4);
    std::printf("\n");
  }
  s->parar();
  std::error_code ec;
  fs::remove_all(raiz, ec);
  return 0;
}
