// The terminal MCP runner's own cost per test and its throughput, beside the
// classic runner in the same run, with instant stand-in terminals (the
// stand-in's tester finishes at once; its MCP server writes the report when
// asked), on 1 and 4 terminals.
//
// Cost per test: from the reservation to the queue's `concluir` (the queue
// row's `segundos`), minus the start gap the runner keeps after each start
// (`largada_mcp_s`) and minus the stand-in's own test time (from its stamps
// "mcp_inicio" to "mcp_fim"; for the classic runner its process life): what
// the runner spends on the tester files, the start call, the waiting blocks,
// the summary, fetching and filing the report, and the queue. The MCP rows
// run once with the real gap (4 s: throughput bound by it, about 15 starts a
// minute whatever the number of terminals) and once without it (the runner
// alone); with the gap and 4 terminals a test also waits in the starting line
// for the others, which the cost column then holds too.
//
// Throughput: tests done per minute from the first reservation to the last
// test done (the terminals' opening and closing left out).
//
// Needs the stand-ins of a full build: run it from the build tree as
// build/<cfg>/bench/modo_mcp [tests-per-terminal].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quorvex/execucao/executor.hpp"
#include "quorvex/execucao/mcp_config.hpp"
#include "quorvex/execucao/modo_mcp.hpp"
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

// A base port whose next `n` ports are free now.
int portas_livres(int n) {
  std::mt19937 sorteio(std::random_device{}());
  auto livre = [](int porta) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(porta));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  };
  while (true) {
    int base = std::uniform_int_distribution<int>(20000, 59000)(sorteio);
    bool todas = true;
    for (int i = 1; i <= n && todas; ++i) todas = livre(base + i);
    if (todas) return base;
  }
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
  c.parametros["Periodo"] = Json(10 + i);
  return TesteMT5(std::move(c));
}

struct Medida {
  int testes = 0;
  double segundos = 0;
  double custo_medio = 0, custo_mediana = 0, custo_max = 0;
  double testador_mediana = 0;
};

enum class Modo { classico, mcp };

Medida medir(Modo modo, int n_terminais, int por_terminal, double largada) {
  fs::path base = fs::temp_directory_path() /
                  ("quorvex_bench_mcp_" + std::to_string(::getpid()) + "_" + std::to_string(n_terminais) +
                   (modo == Modo::mcp ? "m" + fixo(largada, 0) : std::string("c")));
  fs::remove_all(base);
  std::vector<Terminal> terminais;
  for (int i = 1; i <= n_terminais; ++i) {
    fs::path p = base / ("T" + std::to_string(i));
    fs::create_directories(p / "MQL5" / "Profiles" / "Tester");
    fs::create_directories(p / "config");
    fs::copy_file(substitutos() / "terminal64", p / "terminal64.exe");
    fs::copy_file(substitutos() / "metatester64", p / "metatester64.exe");
    std::ofstream(p / "cenario.txt") << "[*]\nduracao_s=0\nimagens=0\nvida_max_s=900\nmcp_chave=bench\n";
    std::ofstream(p / "config" / "assistant.ini") << "[MCP.MetaTrader]\r\nEnable=0\r\nEndpoint=http://127.0.0.1:1/mcp\r\n";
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
  DependenciasExecutor d;
  d.checar_internet = [] { return true; };
  std::unique_ptr<Executor> ex;
  if (modo == Modo::mcp) {
    modo_mcp::OpcoesMCP m;
    m.chave = "bench";
    m.porta_base = portas_livres(n_terminais);
    m.largada_mcp_s = largada;
    ex = std::make_unique<modo_mcp::ExecutorMCP>(fila, terminais, base / "resultados", op, d, m);
  } else {
    ex = std::make_unique<Executor>(fila, terminais, base / "resultados", op, d);
  }
  ex->rodar();

  // The stand-in's own test time, from its stamps.
  const std::string de = modo == Modo::mcp ? "mcp_inicio" : "inicio";
  const std::string ate = modo == Modo::mcp ? "mcp_fim" : "fim";
  std::map<std::string, std::pair<double, double>> testador;
  for (const auto& t : terminais)
    for (const auto& l : dividir_linhas(plataforma::ler_arquivo(t.pasta / "carimbos.txt"))) {
      auto c = dividir(l, "\t");
      if (c.size() != 6) continue;
      if (c[4] == de) testador[c[3]].first = *ler_float(c[0]);
      if (c[4] == ate) testador[c[3]].second = *ler_float(c[0]);
    }
  std::vector<double> custos, tempos;
  double primeiro = 1e300, ultimo = 0;
  Medida m;
  for (const auto& l : fila.testes(std::string("bench"), std::string("feito"))) {
    primeiro = std::min(primeiro, l["inicio"].get<double>());
    ultimo = std::max(ultimo, l["fim"].get<double>());
    auto it = testador.find(l["id"].get<std::string>());
    if (it == testador.end() || !l["segundos"].is_number()) continue;
    double v = it->second.second - it->second.first;
    tempos.push_back(v);
    custos.push_back(l["segundos"].get<double>() - v - (modo == Modo::mcp ? largada : 0.0));
  }
  m.testes = static_cast<int>(custos.size());
  m.segundos = ultimo > primeiro ? ultimo - primeiro : 0;
  std::sort(custos.begin(), custos.end());
  m.custo_max = custos.empty() ? 0 : custos.back();
  double soma = 0;
  for (double c : custos) soma += c;
  m.custo_medio = custos.empty() ? 0 : soma / static_cast<double>(custos.size());
  m.custo_mediana = mediana(custos);
  m.testador_mediana = mediana(tempos);
  fs::remove_all(base);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  int por_terminal = argc > 1 ? std::atoi(argv[1]) : 5;
  if (por_terminal < 1) por_terminal = 1;
  if (!fs::exists(substitutos() / "terminal64")) {
    std::fprintf(stderr, "substitutos nao encontrados em %s (compile tudo antes)\n", substitutos().c_str());
    return 1;
  }
  registro::definir_nivel(registro::Nivel::AVISO);
  std::printf("%-22s %9s %7s %9s %14s %33s %11s\n", "runner", "terminais", "testes", "segundos", "testes/minuto",
              "custo/teste s (media mediana max)", "testador s");
  struct Linha {
    const char* nome;
    Modo modo;
    double largada;
    int por_terminal;
  };
  const int curto = std::max(1, por_terminal / 2);
  for (const Linha& l : {Linha{"classico", Modo::classico, 0, por_terminal},
                         Linha{"mcp (largada 4 s)", Modo::mcp, 4.0, curto},
                         Linha{"mcp (sem largada)", Modo::mcp, 0.0, por_terminal}}) {
    for (int n : {1, 4}) {
      Medida m;
      try {
        m = medir(l.modo, n, l.por_terminal, l.largada);
      } catch (const std::exception& e) {
        std::printf("%-22s %9d  falhou: %s\n", l.nome, n, e.what());
        continue;
      }
      std::printf("%-22s %9d %7d %9s %14s %13s %9s %9s %11s\n", l.nome, n, m.testes, fixo(m.segundos, 1).c_str(),
                  fixo(m.segundos > 0 ? m.testes / m.segundos * 60.0 : 0, 1).c_str(), fixo(m.custo_medio, 3).c_str(),
                  fixo(m.custo_mediana, 3).c_str(), fixo(m.custo_max, 3).c_str(), fixo(m.testador_mediana, 3).c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
