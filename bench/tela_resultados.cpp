// The screens a trader keeps open, over real HTTP: GET /api/resultados, GET
// /api/painel, GET /api/corvath/sugestoes and the portfolio screen's POST
// /api/carteira (five chosen tests), with a queue of `linhas` tests (200
// batteries, a few still running or waiting) and a results library of one
// row per done test, the library already caught up with the queue (the usual
// state while the page polls). The last six done batteries finished within
// the last hours, so the panel lists them as just finished. Every test is a
// configuration of its own, one in ten run again in real ticks. Each route is
// timed several times (the median wall time is the figure); the panel's is
// also given without the 0.4 s it spends measuring the processor on purpose,
// and with the processor time this process spends per panel call (server and
// client share it; the client's part is small).
//
//   tela_resultados [linhas=20000] [vezes=5] [rota: only the routes whose path has this text]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "medir.hpp"
#include "quorvex/nucleo/banco.hpp"
#include "quorvex/nucleo/cliente_http.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/resultados/biblioteca.hpp"
#include "quorvex/servicos/termos.hpp"
#include "quorvex/testes/fila.hpp"
#include "quorvex/testes/teste.hpp"
#include "quorvex/web/tela.hpp"

namespace fs = std::filesystem;
using namespace quorvex;

namespace {

double agora() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

/// A small tester report (UTF-16LE .htm, as the tester saves it) with `n`
/// trades a day apart, for the portfolio's chosen tests.
std::string relatorio_htm(int n, int semente) {
  std::string h =
      "<html><head><title>Strategy Tester Report</title></head><body>\r\n<table>\r\n"
      "<tr><td colspan=\"13\"><b>Strategy Tester Report</b></td></tr>\r\n"
      "<tr><td colspan=\"13\"><b>Corretora-Demo (Build 4321)</b></td></tr>\r\n"
      "<tr><td>Expert:</td><td><b>Robo</b></td></tr>\r\n<tr><td>Symbol:</td><td>EURUSD</td></tr>\r\n"
      "</table>\r\n<table>\r\n"
      "<tr><th colspan=\"13\"><b>Deals</b></th></tr>\r\n<tr><td>Time</td><td>Deal</td><td>Symbol</td><td>Type</td>"
      "<td>Direction</td><td>Volume</td><td>Price</td><td>Order</td><td>Commission</td><td>Swap</td><td>Profit</td>"
      "<td>Balance</td><td>Comment</td></tr>\r\n"
      "<tr><td>2021.01.01 00:00:00</td><td>1</td><td></td><td>balance</td><td></td><td></td><td></td><td></td>"
      "<td>0.00</td><td>0.00</td><td>10 000.00</td><td>10 000.00</td><td></td></tr>\r\n";
  double saldo = 10000;
  int deal = 2;
  for (int i = 0; i < n; ++i) {
    const int dia = 4 + i % 25, mes = 1 + (i / 25) % 12, ano = 2021 + i / 300;
    char data[16];
    std::snprintf(data, sizeof data, "%04d.%02d.%02d", ano, mes, dia);
    const double lucro = (i + semente) % 3 == 2 ? -20.0 : 30.0;
    for (int lado = 0; lado < 2; ++lado) {
      const double l = lado ? lucro : 0.0;
      saldo += l;
      char linha[512];
      std::snprintf(linha, sizeof linha,
                    "<tr><td>%s %s</td><td>%d</td><td>EURUSD</td><td>%s</td><td>%s</td><td>1.00</td><td>1.1</td>"
                    "<td>%d</td><td>0.00</td><td>0.00</td><td>%.2f</td><td>%.2f</td><td></td></tr>\r\n",
                    data, lado ? "15:00:00" : "09:00:00", deal, lado ? "sell" : "buy", lado ? "out" : "in", deal, l,
                    saldo);
      h += linha;
      ++deal;
    }
  }
  h += "</table></body></html>\r\n";
  return "\xFF\xFE" + utf8_para_utf16le(h);
}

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
  const std::string so = argc > 3 ? argv[3] : "";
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
    // The night's last few batteries finished within the last hours, inside
    // the panel's 48-hour window: each poll then reads, filters and marks the
    // library for them, as it does the morning after a night of tests.
    const std::int64_t agora_s = static_cast<std::int64_t>(plataforma::agora());
    c.executar("UPDATE testes SET inicio=" + std::to_string(agora_s - 6 * 3600) + "+rowid%600, fim=" +
               std::to_string(agora_s - 3600) +
               "-(198-CAST(substr(bateria,2) AS INTEGER))*1800+rowid%600 WHERE bateria >= 'B192' AND bateria < 'B198'");
    c.executar("UPDATE testes SET estado='rodando', inicio=1718000000 WHERE rowid = (SELECT max(rowid) FROM testes)");
  }
  // The library: one row per done test (the catch-up finds nothing to do).
  Json escolhidos = Json::array();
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
    // The portfolio's five chosen tests have their reports on disk.
    for (size_t k = 0; k < 5 && k < linhas.size(); ++k) {
      const fs::path rel = plataforma::caminho_utf8(linhas[k]["relatorio"].get<std::string>());
      plataforma::criar_pastas(rel.parent_path());
      plataforma::gravar_atomico(rel, relatorio_htm(300, static_cast<int>(k)));
      escolhidos.push_back(linhas[k]["teste"]);
    }
    std::printf("montagem: %zu testes feitos na fila de %d, %zu linhas na biblioteca (%.1f s)\n", linhas.size(), n,
                linhas.size(), agora() - t_montar);
  }

  tela::App app(raiz, Config{});
  auto s = tela::rodar_em_segundo_plano(app, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(s->porta());

  struct Rota {
    const char* nome;
    const char* caminho;
    std::optional<std::string> corpo;
  };
  const std::vector<Rota> rotas = {
      {"GET /api/resultados", "/api/resultados", std::nullopt},
      {"GET /api/painel", "/api/painel", std::nullopt},
      {"GET /api/corvath/sugestoes", "/api/corvath/sugestoes?conta=12345678", std::nullopt},
      {"POST /api/carteira (5 testes)", "/api/carteira", escrever_json(Json::object({{"testes", escolhidos}}))},
  };
  std::printf("%-32s %9s %9s %9s %7s %12s\n", "rota", "mediana", "melhor", "pior", "status", "bytes");
  for (const Rota& rota : rotas) {
    if (std::string(rota.caminho).find(so) == std::string::npos) continue;
    std::vector<double> tempos, cpus;
    size_t bytes = 0;
    long status = 0;
    for (int v = 0; v < vezes; ++v) {
      http::Pedido p;
      p.url = base + rota.caminho;
      p.tempo_s = 600;
      if (rota.corpo) {
        p.metodo = "POST";
        p.corpo = *rota.corpo;
        p.cabecalhos = {{"Content-Type", "application/json"}, {"X-Tarvelon", "1"}};
      }
      const double c0 = bench::cpu_s();
      const double t0 = agora();
      const auto r = http::pedir(p);
      tempos.push_back(agora() - t0);
      cpus.push_back(bench::cpu_s() - c0);
      bytes = r.corpo.size();
      status = r.status;
      if (r.status != 200) std::printf("  %s: status %ld: %.200s\n", rota.nome, r.status, r.corpo.c_str());
    }
    std::sort(tempos.begin(), tempos.end());
    std::sort(cpus.begin(), cpus.end());
    const double mediana = tempos[tempos.size() / 2];
    std::printf("%-32s %8.3fs %8.3fs %8.3fs %7ld %12zu", rota.nome, mediana, tempos.front(), tempos.back(), status,
                bytes);
    if (std::string(rota.caminho) == "/api/painel")
      std::printf("  sem os 0,4 s de medida: %.3f s; processador por chamada: mediana %.3f s", mediana - 0.4,
                  cpus[cpus.size() / 2]);
    std::printf("\n");
  }
  s->parar();
  std::error_code ec;
  fs::remove_all(raiz, ec);
  return 0;
}
