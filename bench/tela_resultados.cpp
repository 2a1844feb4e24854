// The screens a trader keeps open, over real HTTP: GET /api/resultados, GET
// /api/painel, GET /api/corvath/sugestoes, GET /api/novo and the portfolio
// screen's POST /api/carteira (five chosen tests), with a queue of `linhas`
// tests (200 batteries; the last one still running 60 tests with more
// waiting) and a results library of one row per done test, the library
// already caught up with the queue (the usual state while the page polls).
// The last six done batteries finished within the last hours, so the panel
// lists them as just finished. Every test is a configuration of its own, one
// in ten run again in real ticks.
//
// Each route is called once (the first call of the process, which reads the
// files whole) and then `vezes` times more; the figures are the wall time and
// the server's processor time (the process's, less the client thread's own),
// the first call apart, the repeats as their median, and the process's
// resident memory after the route's calls. The panel's wall time holds the
// 0.2 s it spends measuring the processor on purpose. The panel is also
// called `vezes` times with three tests finished (and tallied into the
// library, as the agent does) and three more started before each call. Then
// each of the four screens that follow the files is called `vezes` times
// after another process (this program started again, `--terminar`) commits
// K = 1 and K = 100 finished tests in one transaction of the queue and one of
// the library, as the agent's tally stores them: the waiting and running
// tests of the last batteries first, then those of the recent batteries that
// finished longest ago, finished again with other metrics. Then the
// process's resident memory before the screens and after them (what their
// copies in memory keep), and, at 20,000 rows or fewer, the Results screen's
// first page of rows in headless chromium over this server
// (tests/js/bench_resultados.mjs; needs node, chromium and `npm ci` in
// tests/js). The machine's load average is printed at the start and the end.
//
//   tela_resultados [linhas=200000] [vezes=5] [rota: only the routes whose path has this text]
#include <malloc.h>
#include <time.h>
#include <unistd.h>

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
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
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

/// The library row the agent's tally stores for a done queue row `t`, the
/// `k`-th of the library.
Json linha_da_biblioteca(const Json& t, int k) {
  const Json spec = ler_json(t["spec"].get<std::string>());
  return Json::object({{"teste", t["id"]},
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
                       {"recente_pf", 1.3}});
}

/// This thread's processor seconds so far.
double cpu_da_thread_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

/// The machine's load averages, as `uptime` prints them.
std::string carga() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "?";
  char b[128] = {};
  const bool lido = std::fgets(b, sizeof b, f) != nullptr;
  std::fclose(f);
  if (!lido) return "?";
  std::string t(b);
  size_t p = 0;
  for (int k = 0; k < 3 && p != std::string::npos; ++k) p = t.find(' ', p + 1);
  return t.substr(0, p);
}

/// Another process's commit of `k` finished tests (`--terminar`): one
/// transaction of the queue and one of the library, as the agent's tally
/// stores them; `k0` numbers their metrics.
int terminar(const fs::path& raiz, int k, int k0) {
  const fs::path arq_fila = raiz / "dados" / "fila.db";
  const std::string relatorios = plataforma::texto_utf8(raiz / "dados" / "relatorios");
  Fila f(arq_fila);
  std::vector<std::string> ids;
  {
    banco::Conexao c(arq_fila, 30);
    auto sel = c.preparar(
        "SELECT id FROM testes WHERE bateria >= 'B192' ORDER BY estado = 'feito', fim, id LIMIT ?");
    sel.vincular(1, k);
    while (sel.passo()) ids.push_back(sel.texto(0));
    const std::string agora_s = std::to_string(plataforma::agora());
    banco::Transacao tr(c);
    auto upd = c.preparar("UPDATE testes SET estado='feito', inicio=" + agora_s + "-300, fim=" + agora_s +
                          ", segundos=300, relatorio=? || '/' || bateria || '/' || id || '.htm' WHERE id = ?");
    for (const std::string& id : ids) upd.vincular_todos(relatorios, id).executar();
    tr.confirmar();
  }
  std::vector<Json> novas;
  int n = k0;
  for (const Json& t : f.linhas(ids)) novas.push_back(linha_da_biblioteca(t, ++n));
  Biblioteca(raiz / "dados" / "biblioteca.db").guardar(novas);
  return static_cast<int>(novas.size()) == k ? 0 : 1;
}

struct Medida {
  double parede = 0, cpu = 0;
  long status = 0;
  size_t bytes = 0;
};

/// The resident memory of this process now, in MB, after the freed heap
/// went back to the system.
double residente_mb() {
  malloc_trim(0);
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long paginas = 0, residentes = 0;
  const int lidos = std::fscanf(f, "%ld %ld", &paginas, &residentes);
  std::fclose(f);
  return lidos == 2 ? static_cast<double>(residentes) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--terminar")
    return terminar(plataforma::caminho_utf8(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  std::printf("carga da maquina no inicio: %s\n", carga().c_str());
  const int n = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int vezes = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string so = argc > 3 ? argv[3] : "";
  const fs::path raiz = plataforma::criar_pasta_temporaria("bench-tela-resultados-");
  termos::aceitar(raiz, termos::VERSAO, true, "pt");
  const fs::path arq_fila = raiz / "dados" / "fila.db";
  const std::string relatorios = plataforma::texto_utf8(raiz / "dados" / "relatorios");

  // The queue: 200 batteries; the last two still have tests waiting, and the
  // last one 60 running; every other test done with a report path.
  const double t_montar = agora();
  {
    Fila f(arq_fila);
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
    banco::Conexao c(arq_fila, 30);
    c.executar("UPDATE testes SET estado='feito', inicio=1718000000, fim=1718000000+rowid*60, segundos=300, "
               "relatorio='" + relatorios + "/' || bateria || '/' || id || '.htm' WHERE bateria < 'B198'");
    // The night's last few batteries finished within the last hours, inside
    // the panel's 48-hour window: each poll then reads, filters and marks the
    // library for them, as it does the morning after a night of tests.
    const std::int64_t agora_s = static_cast<std::int64_t>(plataforma::agora());
    c.executar("UPDATE testes SET inicio=" + std::to_string(agora_s - 6 * 3600) + "+rowid%600, fim=" +
               std::to_string(agora_s - 3600) +
               "-(198-CAST(substr(bateria,2) AS INTEGER))*1800+rowid%600 WHERE bateria >= 'B192' AND bateria < 'B198'");
    c.executar("UPDATE testes SET estado='rodando', terminal='T1', inicio=" + std::to_string(agora_s - 120) +
               " WHERE rowid IN (SELECT rowid FROM testes WHERE bateria = (SELECT max(bateria) FROM testes) "
               "ORDER BY rowid LIMIT 60)");
  }
  // The library: one row per done test (the catch-up finds nothing to do).
  Json escolhidos = Json::array();
  int k_biblioteca = 0;
  {
    Fila f(arq_fila);
    std::vector<Json> linhas;
    for (const Json& t : f.testes(std::nullopt, "feito")) linhas.push_back(linha_da_biblioteca(t, ++k_biblioteca));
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

  const double residente_antes = residente_mb();
  tela::definir_web(plataforma::pasta_do_executavel().parent_path() / "tela_web");
  tela::App app(raiz, Config{});
  auto s = tela::rodar_em_segundo_plano(app, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(s->porta());

  auto pedir = [&](const std::string& caminho, const std::optional<std::string>& corpo) {
    http::Pedido p;
    p.url = base + caminho;
    p.tempo_s = 600;
    if (corpo) {
      p.metodo = "POST";
      p.corpo = *corpo;
      p.cabecalhos = {{"Content-Type", "application/json"}, {"X-Tarvelon", "1"}};
    }
    Medida m;
    const double c0 = bench::cpu_s(), cliente0 = cpu_da_thread_s();
    const double t0 = agora();
    const auto r = http::pedir(p);
    m.parede = agora() - t0;
    m.cpu = (bench::cpu_s() - c0) - (cpu_da_thread_s() - cliente0);
    m.bytes = r.corpo.size();
    m.status = r.status;
    if (r.status != 200) std::printf("  %s: status %ld: %.200s\n", caminho.c_str(), r.status, r.corpo.c_str());
    return m;
  };

  struct Rota {
    const char* nome;
    std::string caminho;
    std::optional<std::string> corpo;
  };
  const std::vector<Rota> rotas = {
      {"GET /api/resultados", "/api/resultados", std::nullopt},
      {"GET /api/painel", "/api/painel", std::nullopt},
      {"GET /api/corvath/sugestoes", "/api/corvath/sugestoes?conta=12345678", std::nullopt},
      {"GET /api/novo", "/api/novo", std::nullopt},
      {"POST /api/carteira (5 testes)", "/api/carteira", escrever_json(Json::object({{"testes", escolhidos}}))},
  };
  std::printf("(cpu: do servidor, o do processo menos o da thread que pede; memoria: residente depois das chamadas)\n");
  std::printf("%-32s %20s   %-38s %12s\n", "", "primeira chamada", "repeticoes (mediana, melhor, pior)", "");
  std::printf("%-32s %9s %10s   %9s %10s %9s %9s %7s %12s %9s\n", "rota", "parede", "cpu", "parede", "cpu", "melhor",
              "pior", "status", "bytes", "memoria");
  auto linha = [&](const char* nome, const Medida& primeira, const std::vector<Medida>& ms) {
    std::vector<double> paredes, cpus;
    for (const Medida& m : ms) {
      paredes.push_back(m.parede);
      cpus.push_back(m.cpu);
    }
    std::printf("%-32s %8.3fs %9.3fs   %8.3fs %9.3fs %8.3fs %8.3fs %7ld %12zu %6.0f MB\n", nome, primeira.parede,
                primeira.cpu, mediana(paredes), mediana(cpus), *std::min_element(paredes.begin(), paredes.end()),
                *std::max_element(paredes.begin(), paredes.end()), ms.back().status, ms.back().bytes, residente_mb());
  };
  for (const Rota& rota : rotas) {
    if (rota.caminho.find(so) == std::string::npos) continue;
    const Medida primeira = pedir(rota.caminho, rota.corpo);
    std::vector<Medida> ms;
    for (int v = 0; v < std::max(1, vezes); ++v) ms.push_back(pedir(rota.caminho, rota.corpo));
    linha(rota.nome, primeira, ms);
  }

  // The panel while tests finish: before each call, three running tests of
  // the last battery are done and tallied into the library (as the agent
  // does, from its own connections) and three waiting ones start.
  if (std::string("/api/painel").find(so) != std::string::npos) {
    std::vector<Medida> ms;
    Fila f(arq_fila);
    const Biblioteca bib(raiz / "dados" / "biblioteca.db");
    for (int v = 0; v < std::max(1, vezes); ++v) {
      std::vector<std::string> ids;
      {
        banco::Conexao c(arq_fila, 30);
        auto sel = c.preparar("SELECT id FROM testes WHERE estado='rodando' ORDER BY rowid LIMIT 3");
        while (sel.passo()) ids.push_back(sel.texto(0));
        const std::string agora_s = std::to_string(plataforma::agora());
        c.preparar("UPDATE testes SET estado='feito', fim=" + agora_s + ", segundos=" + agora_s +
                   "-inicio, relatorio='" + relatorios +
                   "/' || bateria || '/' || id || '.htm' WHERE id IN (SELECT value FROM json_each(?))")
            .vincular(1, banco::lista_json(ids))
            .executar();
      }
      std::vector<Json> novas;
      for (const Json& t : f.linhas(ids)) novas.push_back(linha_da_biblioteca(t, ++k_biblioteca));
      bib.guardar(novas);
      {
        banco::Conexao c(arq_fila, 30);
        c.executar("UPDATE testes SET estado='rodando', terminal='T1', inicio=" + std::to_string(plataforma::agora()) +
                   " WHERE rowid IN (SELECT rowid FROM testes WHERE estado='pendente' ORDER BY rowid LIMIT 3)");
      }
      ms.push_back(pedir("/api/painel", std::nullopt));
    }
    std::vector<double> paredes, cpus;
    for (const Medida& m : ms) {
      paredes.push_back(m.parede);
      cpus.push_back(m.cpu);
    }
    std::printf("%-32s %20s   %8.3fs %9.3fs %8.3fs %8.3fs %7ld %12zu %6.0f MB\n", "GET /api/painel, 3 terminados", "",
                mediana(paredes), mediana(cpus), *std::min_element(paredes.begin(), paredes.end()),
                *std::max_element(paredes.begin(), paredes.end()), ms.back().status, ms.back().bytes, residente_mb());
  }

  // Each screen that follows the files after another process commits K
  // finished tests: the program itself, started again, commits them.
  {
    const std::string programa = plataforma::texto_utf8(plataforma::arquivo_programa());
    int k_metricas = 1000000;
    auto outro_processo = [&](int k) {
      plataforma::Abertura a;
      a.argumentos = {programa, "--terminar", plataforma::texto_utf8(raiz), std::to_string(k), std::to_string(k_metricas)};
      k_metricas += k;
      const auto fim = plataforma::sistema().abrir(a)->esperar(600);
      if (fim != 0) std::printf("  o outro processo falhou (%s)\n", fim ? std::to_string(*fim).c_str() : "sem fim");
    };
    std::printf("\ndepois de outro processo concluir K testes (mediana de %d)  K=1: parede, cpu    K=100: parede, cpu"
                "      memoria\n",
                std::max(1, vezes));
    for (const Rota& rota : rotas) {
      if (rota.corpo || rota.caminho.find(so) == std::string::npos) continue;
      std::printf("%-32s", rota.nome);
      for (const int k : {1, 100}) {
        std::vector<double> paredes, cpus;
        for (int v = 0; v < std::max(1, vezes); ++v) {
          outro_processo(k);
          const Medida m = pedir(rota.caminho, rota.corpo);
          paredes.push_back(m.parede);
          cpus.push_back(m.cpu);
        }
        std::printf("   %8.3fs %8.3fs", mediana(paredes), mediana(cpus));
      }
      std::printf("   %6.0f MB\n", residente_mb());
    }
  }
  std::printf("memoria residente do processo: %.0f MB antes das telas, %.0f MB depois delas\n", residente_antes,
              residente_mb());

  // The Results screen's first page in chromium, over this server.
  if (n <= 20000 && std::string("/api/resultados").find(so) != std::string::npos) {
    const fs::path script = fs::path(TARVELON_FONTES) / "tests" / "js" / "bench_resultados.mjs";
    std::fflush(stdout);
    std::optional<int> fim;
    try {
      plataforma::Abertura a;
      a.argumentos = {"node", plataforma::texto_utf8(script), base + "/", std::to_string(std::max(1, vezes))};
      a.pasta = script.parent_path();
      fim = plataforma::sistema().abrir(a)->esperar(600);
    } catch (const ErroSO&) {
    }
    if (fim != 0) std::printf("chromium: nao medido (precisa de node, chromium e npm ci em tests/js)\n");
  }
  s->parar();
  std::error_code ec;
  fs::remove_all(raiz, ec);
  std::printf("carga da maquina no fim: %s\n", carga().c_str());
  return 0;
}
