// The parallel runner's own cost per test and its throughput, with instant
// stand-in terminals (the stand-in "tests" for 0 s and writes its report at
// once), on 1, 4 and 8 terminals.
//
// Cost per test: from the reservation to the queue's `concluir` (the queue
// row's `segundos`), minus the time the stand-in terminal process itself was
// alive (its own start and end stamps): what the runner spends on writing the
// tester files, the starting line, polling, checking and filing the report,
// and the queue. Measured with the runner's real pacing (0.3 s starting-line
// poll, 1 s watch poll, 1 s pause before the checks) and with the pacing that
// the tests use (0.02 s everywhere), which leaves only the runner's work.
//
// Needs the stand-ins of a full build: run it from the build tree as
// build/<cfg>/bench/executor [tests-per-terminal].
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "quorvex/execucao/executor.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"

using namespace quorvex;
namespace fs = std::filesystem;

namespace {

fs::path substitutos() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path() / "substitutos";
}

TesteMT5 teste(int i) {
  CamposTeste c;
  c.robo = "Robo.ex5";
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2021.01.01";
  c.fim = "2021.12.31";
  c.modelo = 1;
  c.rotulo = "bench" + std::to_string(i);
  c.parametros["Lotes"] = Json(0.1);
  return TesteMT5(std::move(c));
}

struct Medida {
  int terminais = 0;
  int testes = 0;
  double segundos = 0;
  double custo_medio = 0, custo_mediana = 0, custo_max = 0;
  double vida_mediana = 0;  // the stand-in terminal's own life per test
};

Medida medir(int n_terminais, int por_terminal, bool ritmo_real) {
  fs::path base = fs::temp_directory_path() / ("quorvex_bench_exec_" + std::to_string(::getpid()) + "_" +
                                              std::to_string(n_terminais) + (ritmo_real ? "r" : "c"));
  fs::remove_all(base);
  std::vector<Terminal> terminais;
  for (int i = 1; i <= n_terminais; ++i) {
    fs::path p = base / ("T" + std::to_string(i));
    fs::create_directories(p / "MQL5" / "Profiles" / "Tester");
    fs::copy_file(substitutos() / "terminal64", p / "terminal64.exe");
    fs::copy_file(substitutos() / "metatester64", p / "metatester64.exe");
    std::ofstream(p / "cenario.txt") << "[*]\nduracao_s=0\nimagens=0\n";
    terminais.emplace_back(p);
  }
  Fila fila(base / "fila.db");
  std::vector<TesteMT5> ts;
  for (int i = 0; i < n_terminais * por_terminal; ++i) ts.push_back(teste(i));
  fila.adicionar("bench", ts);

  OpcoesExecutor op;
  op.pausa_fila_vazia_s = 0.2;  // the idle pause matters only once the queue is empty
  op.freio = false;
  op.memoria_planejada = false;
  op.subida_gradual_s = 0;
  if (!ritmo_real) {
    op.passo_largada_s = op.passo_s = op.pausa_conferir_s = 0.02;
    op.intervalo_trabalhadores_s = 0.02;
  }
  DependenciasExecutor d;
  d.checar_internet = [] { return true; };
  Executor ex(fila, terminais, base / "resultados", op, d);
  auto t0 = std::chrono::steady_clock::now();
  ex.rodar();
  Medida m;
  m.terminais = n_terminais;
  m.segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  // The stand-in's own lifetime per test, from its stamps.
  std::map<std::string, std::pair<double, double>> vida;
  for (const auto& t : terminais)
    for (const auto& l : dividir_linhas(plataforma::ler_arquivo(t.pasta / "carimbos.txt"))) {
      auto c = dividir(l, "\t");
      if (c.size() != 6) continue;
      if (c[4] == "inicio") vida[c[3]].first = *ler_float(c[0]);
      if (c[4] == "fim") vida[c[3]].second = *ler_float(c[0]);
    }
  std::vector<double> custos, vidas;
  double primeiro = 1e300, ultimo = 0;
  for (const auto& l : fila.testes(std::string("bench"), std::string("feito"))) {
    primeiro = std::min(primeiro, l["inicio"].get<double>());
    ultimo = std::max(ultimo, l["fim"].get<double>());
    auto it = vida.find(l["id"].get<std::string>());
    if (it == vida.end() || !l["segundos"].is_number()) continue;
    double v = it->second.second - it->second.first;
    vidas.push_back(v);
    custos.push_back(l["segundos"].get<double>() - v);
  }
  m.testes = static_cast<int>(custos.size());
  // Throughput over the stretch in which tests ran: from the first
  // reservation to the last test done (the staggered worker starts and the
  // last idle pause are left out).
  m.segundos = ultimo > primeiro ? ultimo - primeiro : m.segundos;
  std::sort(custos.begin(), custos.end());
  m.custo_max = custos.empty() ? 0 : custos.back();
  double soma = 0;
  for (double c : custos) soma += c;
  m.custo_medio = custos.empty() ? 0 : soma / static_cast<double>(custos.size());
  m.custo_mediana = mediana(custos);
  m.vida_mediana = mediana(vidas);
  fs::remove_all(base);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  int por_terminal = argc > 1 ? std::atoi(argv[1]) : 6;
  if (por_terminal < 1) por_terminal = 1;
  if (!fs::exists(substitutos() / "terminal64")) {
    std::fprintf(stderr, "substitutos nao encontrados em %s (compile tudo antes)\n", substitutos().c_str());
    return 1;
  }
  registro::definir_nivel(registro::Nivel::AVISO);
  std::printf("%-6s %9s %7s %9s %14s %30s %12s\n", "ritmo", "terminais", "testes", "segundos", "testes/minuto",
              "custo/teste s (media mediana max)", "substituto s");
  for (bool real : {true, false}) {
    for (int n : {1, 4, 8}) {
      Medida m = medir(n, por_terminal, real);
      std::printf("%-6s %9d %7d %9s %14s %12s %8s %8s %12s\n", real ? "real" : "curto", m.terminais, m.testes,
                  fixo(m.segundos, 1).c_str(), fixo(m.testes / m.segundos * 60.0, 1).c_str(),
                  fixo(m.custo_medio, 3).c_str(), fixo(m.custo_mediana, 3).c_str(), fixo(m.custo_max, 3).c_str(),
                  fixo(m.vida_mediana, 3).c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
