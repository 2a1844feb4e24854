// Stand-in for the other processes that write the test queue and the
// results library while the screens read them (the agent, the AI tool
// server, the command line): one round of made-up changes, chosen by a seed,
// through the real queue and library writers, each in transactions of its
// own as those processes make them.
//
//   fila_mexida <raiz> <relatorio.htm> <semente> <rodada>
//
// <raiz>/dados/fila.db and biblioteca.db are written; <relatorio.htm> is a
// tester report copied as the report of every test finished. Round 0 makes
// the start: a few batteries of tests of a few robots, most of them done
// (tallied into the library as the agent does, some left for the screens'
// catch-up, one with its report missing), some failed, waiting, running
// (one waiting for memory) or paused, a done optimization whose sheet is
// missing, and the end times of every done test spread over the last days.
// Every later round adds a battery, starts, finishes, fails and gives up
// tests, cancels a battery, pauses and resumes one, retries the failed tests
// of one, deletes finished tests from the queue and the library (as the test
// trash does), stores other metrics for some library rows, notes a test
// waiting for memory and moves end times. Exit status 0, or 1 with the error
// on standard error.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "quorvex/nucleo/banco.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/resultados/apuracao.hpp"
#include "quorvex/resultados/biblioteca.hpp"
#include "quorvex/testes/fila.hpp"
#include "quorvex/testes/teste.hpp"

using quorvex::Json;
namespace fs = std::filesystem;
namespace plat = quorvex::plataforma;

namespace {

std::mt19937 sorte;

int entre(int de, int ate) { return std::uniform_int_distribution<int>(de, ate)(sorte); }
bool talvez(int por_cento) { return entre(1, 100) <= por_cento; }

quorvex::TesteMT5 teste(int rodada, int k) {
  quorvex::CamposTeste c;
  c.robo = "Experts\\R" + std::to_string(entre(0, 4)) + ".ex5";
  c.simbolo = talvez(50) ? "EURUSD" : "GBPUSD";
  c.periodo = talvez(80) ? "H1" : "M15";
  c.inicio = talvez(80) ? "2021.01.01" : "2022.01.01";
  c.fim = "2023.12.31";
  c.modelo = talvez(20) ? 4 : 1;
  c.rotulo = "r" + std::to_string(rodada) + "t" + std::to_string(k);
  c.parametros["Lots"] = Json(0.1);
  c.parametros["Periodo"] = Json(entre(1, 6));
  if (talvez(30)) c.parametros["Saida"] = Json(entre(10, 12));
  return quorvex::TesteMT5(c);
}

struct Mexida {
  fs::path raiz, relatorio;
  quorvex::Fila fila;
  quorvex::Biblioteca bib;

  Mexida(const fs::path& r, const fs::path& rel)
      : raiz(r), relatorio(rel), fila(r / "dados" / "fila.db", 2, 30), bib(r / "dados" / "biblioteca.db") {}

  std::vector<std::string> ids(const char* estado) {
    std::vector<std::string> r;
    for (const Json& t : fila.testes(std::nullopt, std::string(estado))) r.push_back(t["id"].get<std::string>());
    return r;
  }
  std::vector<std::string> baterias() {
    std::vector<std::string> r;
    for (const Json& b : fila.resumo()) r.push_back(b["bateria"].get<std::string>());
    return r;
  }
  template <class T>
  const T& uma(const std::vector<T>& v) {
    return v[static_cast<size_t>(entre(0, static_cast<int>(v.size()) - 1))];
  }

  void nova_bateria(int rodada, int n) {
    std::vector<quorvex::TesteMT5> testes;
    for (int k = 0; k < n; ++k) testes.push_back(teste(rodada, k));
    fila.adicionar("b" + std::to_string(rodada) + "_" + std::to_string(entre(0, 999)), testes);
  }

  // Reserves and finishes up to `n` waiting tests: most tallied into the
  // library as the agent does, some left to the screens' catch-up, some
  // with no report left behind.
  void terminar(int n) {
    for (int k = 0; k < n; ++k) {
      auto r = fila.reservar("T1");
      if (!r) return;
      const fs::path destino = raiz / "dados" / "relatorios" / r->bateria / (r->id + ".htm");
      if (!talvez(10)) {
        plat::criar_pastas(destino.parent_path());
        plat::copiar_arquivo(relatorio, destino);
      }
      fila.concluir(*r, plat::texto_utf8(destino));
      if (talvez(75)) quorvex::apuracao::apurar_teste(fila, bib, r->id);
    }
  }

  void uma_otimizacao(int rodada) {
    quorvex::CamposTeste c = teste(rodada, 99);
    c.rotulo = "r" + std::to_string(rodada) + "otim";
    c.otimizacao = 1;
    c.parametros["Periodo"] = quorvex::Faixa{Json(1), Json(1), Json(6)};
    fila.adicionar("otim" + std::to_string(rodada), {quorvex::TesteMT5(c)});
    if (auto r = fila.reservar("T1"))
      fila.concluir(*r, plat::texto_utf8(raiz / "dados" / "relatorios" / r->bateria / (r->id + ".xml")));
  }

  // Other metrics for some library rows, so the filter and the best-version
  // marks change.
  void outras_metricas(int n) {
    std::vector<std::string> todos = bib.ids();
    if (todos.empty()) return;
    std::vector<std::string> escolhidos;
    for (int k = 0; k < n; ++k) escolhidos.push_back(uma(todos));
    std::vector<Json> linhas = bib.linhas(escolhidos);
    for (Json& l : linhas) {
      l["trades"] = entre(50, 400);
      l["ret_dd"] = entre(5, 60) / 10.0;
      l["ret_dd_ano"] = entre(5, 30) / 10.0;
      l["pf"] = entre(9, 25) / 10.0;
      l["dd"] = entre(100, 900) * 1.0;
    }
    bib.guardar(linhas);
  }

  // The end times of the done tests spread over the last days, so some
  // batteries finished within the panel's window and some before it.
  // A test reserved that waits for memory, as the executor notes it (with
  // the reason, or the bare word).
  void esperar_memoria() {
    if (auto r = fila.reservar("T3"))
      fila.anotar(r->id, talvez(50) ? "esperando_memoria: nao cabe: faltam 2 GB" : "esperando_memoria");
  }

  void espalhar_fins() {
    quorvex::banco::Conexao c(raiz / "dados" / "fila.db", 30);
    c.executar("UPDATE testes SET fim = " + std::to_string(plat::agora()) +
               " - (abs(random()) % 400000) WHERE estado IN ('feito', 'falhou') AND abs(random()) % 3 = 0");
  }

  void rodada(int n) {
    if (n == 0) {
      for (int b = 0; b < 6; ++b) nova_bateria(n, entre(6, 10));
      terminar(30);
      for (int k = 0; k < 3; ++k)
        if (auto r = fila.reservar("T1")) fila.falhar(*r, talvez(50) ? "relatorio nao apareceu" : "", 5);
      uma_otimizacao(n);
      fila.pausar({uma(baterias())});
      fila.reservar("T2");
      esperar_memoria();
      espalhar_fins();
      return;
    }
    if (talvez(70)) nova_bateria(n, entre(2, 6));
    terminar(entre(0, 6));
    if (talvez(40))
      if (auto r = fila.reservar("T1")) {
        if (talvez(50))
          fila.falhar(*r, "o terminal fechou", 5);
        else
          fila.desistir(*r, "robo removido");
      }
    if (talvez(30)) fila.cancelar({uma(baterias())});
    if (talvez(30)) fila.pausar({uma(baterias())});
    if (talvez(30)) fila.retomar({uma(baterias())});
    if (talvez(25)) fila.repetir_falhos(uma(baterias()));
    if (talvez(40)) {
      // As the test trash takes tests out: the queue rows and library rows.
      std::vector<std::string> fora;
      for (const char* estado : {"feito", "falhou"}) {
        const auto v = ids(estado);
        if (!v.empty() && talvez(60)) fora.push_back(uma(v));
      }
      fila.apagar(fora);
      bib.apagar(fora);
    }
    if (talvez(50)) outras_metricas(entre(1, 4));
    if (talvez(20)) uma_otimizacao(n);
    if (talvez(40)) espalhar_fins();
    if (talvez(30)) fila.reservar("T2");
    if (talvez(30)) esperar_memoria();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "uso: fila_mexida <raiz> <relatorio.htm> <semente> <rodada>\n";
    return 1;
  }
  try {
    const int rodada = std::atoi(argv[4]);
    sorte.seed(static_cast<unsigned>(std::atoi(argv[3]) * 7919 + rodada));
    Mexida m(plat::caminho_utf8(argv[1]), plat::caminho_utf8(argv[2]));
    m.rodada(rodada);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
