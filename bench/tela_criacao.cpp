// Two screens of the web interface that read much at once, timed over real
// HTTP:
//   - GET /api/novo/varios for a battery of N robots (300 unless given), each
//     with its own tester report (the report given, else a real report of
//     the samples folder when it is there, else one of the stand-in terminal
//     with about 40 inputs; copied N times): cold (no inputs cache in memory
//     or on disk: every report is read), warm (the cache in memory), and
//     after a restart (the cache file only);
//   - GET /api/robos over 8 test terminals of 3,000 robots each in 30
//     folders, a results library of 20,000 rows and a queue of 20,000 tests.
// Each warm figure is the best of five calls; cold and restart are one call
// each (the first call is the one being measured).
//
//   tela_criacao [robos=300] [relatorio]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quorvex/nucleo/cliente_http.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/resultados/biblioteca.hpp"
#include "quorvex/servicos/termos.hpp"
#include "quorvex/testes/fila.hpp"
#include "quorvex/web/tela.hpp"

namespace fs = std::filesystem;
using namespace quorvex;

namespace {

double agora() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

/// A generated robot's test with about 40 inputs.
TesteMT5 teste_do_robo(int i) {
  CamposTeste c;
  char nome[32];
  std::snprintf(nome, sizeof nome, "Robo_%03d", i);
  c.robo = std::string("Tarvelon\\") + nome + ".ex5";
  c.simbolo = "NAS100.r";
  c.periodo = "M15";
  c.inicio = "2020.01.01";
  c.fim = "2024.12.31";
  c.modelo = 1;
  c.rotulo = nome;
  c.parametros["MagicNumber"] = Json(1000 + i);
  for (int k = 0; k < 12; ++k) c.parametros["Periodo" + std::to_string(k)] = Json(10 + (i + k) % 40);
  for (int k = 0; k < 8; ++k) c.parametros["Coef" + std::to_string(k)] = Json(0.5 + 0.25 * ((i + k) % 9));
  c.parametros["ProfitTarget1"] = Json(3.3);
  c.parametros["StopLossCoef1"] = Json(2.1);
  c.parametros["TrailingActCef1"] = Json(1.5);
  c.parametros["ExitAfterBars1"] = Json(20);
  c.parametros["smm"] = Json("----- Money Management -----");
  c.parametros["mmLots"] = Json(0.1);
  for (int k = 0; k < 12; ++k) c.parametros["Geral" + std::to_string(k)] = Json(k % 2 == 0);
  return TesteMT5(c);
}

/// Runs one test on the stand-in terminal and returns its report.
fs::path relatorio_substituto(const fs::path& pasta, const TesteMT5& t) {
  const fs::path substitutos = plataforma::pasta_do_executavel().parent_path() / "substitutos";
  fs::create_directories(pasta / "MQL5/Profiles/Tester");
  fs::copy_file(substitutos / "terminal64", pasta / "terminal64.exe", fs::copy_options::overwrite_existing);
  fs::copy_file(substitutos / "metatester64", pasta / "metatester64.exe", fs::copy_options::overwrite_existing);
  plataforma::gravar_arquivo(pasta / "cenario.txt", "[*]\nduracao_s=0\nimagens=0\n");
  auto [ini, set] = t.gravar(pasta / "config_testes", pasta / "MQL5/Profiles/Tester", "reports\\" + t.id());
  auto p = plataforma::sistema().abrir({{(pasta / "terminal64.exe").string(), "/portable", "/config:" + ini.string()}, pasta});
  if (p->esperar(120) != 0) {
    std::fprintf(stderr, "o terminal substituto falhou\n");
    std::exit(1);
  }
  return pasta / "reports" / (t.id() + ".htm");
}

/// A finished queue row of test `t` with report `relatorio`.
Json linha_feita(const TesteMT5& t, const std::string& bateria, const std::string& relatorio, double fim) {
  return Json{{"id", t.id()},     {"bateria", bateria}, {"spec", t.json()},   {"prioridade", 0},
              {"estado", "feito"}, {"tentativas", 1},    {"terminal", "T1"},   {"inicio", fim - 60},
              {"fim", fim},       {"segundos", 60},      {"motivo", nullptr}, {"relatorio", relatorio}};
}

double pedir(const std::string& url, long* status = nullptr) {
  http::Pedido p;
  p.url = url;
  p.tempo_s = 600;
  const double t0 = agora();
  const http::Resposta r = http::pedir(p);
  const double dt = agora() - t0;
  if (status) *status = r.status;
  if (r.status != 200) std::fprintf(stderr, "%s: status %ld: %.300s\n", url.c_str(), r.status, r.corpo.c_str());
  return dt;
}

double melhor_de(int n, const std::string& url) {
  double m = 1e300;
  for (int i = 0; i < n; ++i) m = std::min(m, pedir(url));
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int n_robos = argc > 1 ? std::atoi(argv[1]) : 300;

  // ---- the many-robots screen
  {
    const fs::path raiz = plataforma::criar_pasta_temporaria("bench-tela-criacao-");
    termos::aceitar(raiz, termos::VERSAO, true, "pt");
    const fs::path amostra = plataforma::pasta_do_executavel() / "../../../../shared/amostras_mt5" /
                             "en_exness_b4424_gbpusd_h1_hedging.html";
    std::error_code e0;
    const fs::path modelo = argc > 2                   ? fs::path(argv[2])
                            : fs::exists(amostra, e0) ? amostra
                                                      : relatorio_substituto(raiz / "T1", teste_do_robo(0));
    std::printf("relatorio copiado: %s (%.0f KB)\n", modelo.filename().string().c_str(),
                static_cast<double>(fs::file_size(modelo)) / 1024.0);
    std::vector<Json> linhas;
    for (int i = 0; i < n_robos; ++i) {
      const TesteMT5 t = teste_do_robo(i);
      const fs::path rel = raiz / "dados/relatorios/b300" / (t.id() + ".htm");
      fs::create_directories(rel.parent_path());
      fs::copy_file(modelo, rel, fs::copy_options::overwrite_existing);
      linhas.push_back(linha_feita(t, "b300", rel.string(), 1.7e9 + i));
    }
    Fila(raiz / "dados/fila.db").inserir_linhas(linhas);

    tela::App::reiniciar_estado();
    tela::App app(raiz, Config{});
    auto s = tela::rodar_em_segundo_plano(app, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(s->porta()) + "/api/novo/varios?bateria=b300";
    const double frio = pedir(url);
    const double quente = melhor_de(5, url);
    tela::App::reiniciar_estado();
    const double reinicio = pedir(url);
    std::printf("GET /api/novo/varios, %d robos: frio %.3f s, quente %.3f s, "
                "depois de reiniciar (so o arquivo do cache) %.3f s\n",
                n_robos, frio, quente, reinicio);
    s->parar();
    std::error_code ec;
    fs::remove_all(raiz, ec);
  }

  // ---- the robot library screen
  {
    const int n_terminais = 8, por_terminal = 3000, pastas = 30, linhas_bib = 20000, linhas_fila = 20000;
    const fs::path raiz = plataforma::criar_pasta_temporaria("bench-tela-robos-");
    Config cfg;
    for (int t = 0; t < n_terminais; ++t) {
      const fs::path term = raiz / ("T" + std::to_string(t + 1));
      cfg.terminais.push_back(term.string());
      for (int p = 0; p < pastas; ++p) {
        const fs::path pasta = term / "MQL5/Experts" / ("Pacote_" + std::to_string(p));
        fs::create_directories(pasta);
        for (int i = p; i < por_terminal; i += pastas)
          plataforma::gravar_arquivo(pasta / ("Robo_" + std::to_string(i) + ".ex5"), std::string(64, 'x'));
      }
    }
    auto rel_de = [&](int i) { return "Pacote_" + std::to_string(i % pastas) + "\\Robo_" + std::to_string(i) + ".ex5"; };
    std::vector<Json> bib;
    for (int i = 0; i < linhas_bib; ++i)
      bib.push_back(Json{{"teste", "t" + std::to_string(i)},
                         {"robo", rel_de(i % por_terminal)},
                         {"bateria", "b" + std::to_string(i / 1000)},
                         {"simbolo", "NAS100.r"},
                         {"periodo", "M15"},
                         {"trades", 300 + i % 500},
                         {"ret_dd", 0.5 + (i % 97) * 0.05},
                         {"ret_dd_ano", 0.2 + (i % 89) * 0.03},
                         {"pf", 1.1 + (i % 13) * 0.05},
                         {"dd", 100.0 + i % 700}});
    Biblioteca(raiz / "dados/biblioteca.db").guardar(bib);
    std::vector<Json> fila;
    for (int i = 0; i < linhas_fila; ++i) {
      CamposTeste c;
      c.robo = rel_de(i % por_terminal);
      c.simbolo = i % 3 == 0 ? "XAUUSD" : "NAS100.r";
      c.periodo = "M15";
      c.inicio = "2020.01.01";
      c.fim = "2024.12.31";
      c.modelo = 1;
      c.rotulo = "r" + std::to_string(i);
      c.parametros["n"] = Json(i);
      fila.push_back(linha_feita(TesteMT5(c), "b" + std::to_string(i / 1000), "", 1.7e9 + i));
    }
    Fila(raiz / "dados/fila.db").inserir_linhas(fila);

    tela::App app(raiz, cfg);
    auto s = tela::rodar_em_segundo_plano(app, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(s->porta()) + "/api/robos";
    const double primeiro = pedir(url);
    const double melhor = melhor_de(5, url);
    std::printf("GET /api/robos, %d terminais x %d robos, %d linhas na biblioteca, %d testes na fila: "
                "primeira %.3f s, melhor de 5 %.3f s\n",
                n_terminais, por_terminal, linhas_bib, linhas_fila, primeiro, melhor);
    s->parar();
    std::error_code ec;
    fs::remove_all(raiz, ec);
  }
  return 0;
}
