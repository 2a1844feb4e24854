// Throughput of the test queue under several processes: N processes (1, 4
// and 8 unless given) share one queue file and each reserves and finishes
// tests until none is left. Prints the reservations per second of the whole
// run and the 50th and 99th percentile of a `reservar` call.
//
//   fila [testes=2000] [processos...]
//
// The processes are forked before any of them opens the queue and released
// together through a pipe, so start-up is not counted.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/testes/fila.hpp"

namespace fs = std::filesystem;
using namespace quorvex;

namespace {

std::vector<TesteMT5> carga(int n) {
  std::vector<TesteMT5> v;
  for (int i = 0; i < n; ++i) {
    CamposTeste c;
    c.robo = "Experts\\Bench.ex5";
    c.simbolo = "EURUSD";
    c.periodo = "H1";
    c.inicio = "2020.01.01";
    c.fim = "2021.01.01";
    c.rotulo = "b" + std::to_string(i);
    v.emplace_back(std::move(c));
  }
  return v;
}

// One worker process: waits for the start, then works the queue and writes
// the duration of every successful `reservar` (seconds, binary doubles).
[[noreturn]] void trabalhar(const fs::path& db, int k, int largada, const fs::path& saida) {
  char c;
  while (::read(largada, &c, 1) > 0) {
  }
  std::vector<double> tempos;
  int codigo = 0;
  try {
    Fila fila(db);
    const std::string terminal = "B" + std::to_string(k);
    for (;;) {
      double t0 = plataforma::monotonico();
      auto r = fila.reservar(terminal);
      double t1 = plataforma::monotonico();
      if (!r) break;
      tempos.push_back(t1 - t0);
      fila.concluir(*r, "x.htm");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "processo %d: %s\n", k, e.what());
    codigo = 1;
  }
  std::ofstream f(saida, std::ios::binary);
  f.write(reinterpret_cast<const char*>(tempos.data()), static_cast<std::streamsize>(tempos.size() * sizeof(double)));
  f.close();
  std::_Exit(codigo);
}

double percentil(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

bool rodada(int processos, int testes) {
  fs::path pasta = fs::temp_directory_path() / ("tarvelon_bench_fila_" + std::to_string(::getpid()) + "_" +
                                                std::to_string(processos));
  fs::remove_all(pasta);
  fs::create_directories(pasta);
  const fs::path db = pasta / "fila.db";
  {
    Fila fila(db);
    fila.adicionar("bench", carga(testes));
  }
  int canos[2];
  if (::pipe(canos) != 0) return false;
  std::vector<pid_t> pids;
  for (int k = 0; k < processos; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(canos[1]);
      trabalhar(db, k, canos[0], pasta / ("tempos_" + std::to_string(k)));
    }
    pids.push_back(pid);
  }
  ::close(canos[0]);
  const double inicio = plataforma::monotonico();
  ::close(canos[1]);  // every worker starts now
  bool ok = true;
  for (pid_t pid : pids) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  const double duracao = plataforma::monotonico() - inicio;

  std::vector<double> tempos;
  for (int k = 0; k < processos; ++k) {
    std::ifstream f(pasta / ("tempos_" + std::to_string(k)), std::ios::binary);
    double t;
    while (f.read(reinterpret_cast<char*>(&t), sizeof t)) tempos.push_back(t);
  }
  std::printf("processos=%d reservas=%zu tempo=%.2f s reservas/s=%.0f reservar p50=%.2f ms p99=%.2f ms%s\n",
              processos, tempos.size(), duracao, static_cast<double>(tempos.size()) / duracao,
              percentil(tempos, 0.50) * 1000, percentil(tempos, 0.99) * 1000,
              ok && static_cast<int>(tempos.size()) == testes ? "" : "  (FALHOU)");
  std::fflush(stdout);
  fs::remove_all(pasta);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int testes = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::vector<int> processos;
  for (int i = 2; i < argc; ++i) processos.push_back(std::atoi(argv[i]));
  if (processos.empty()) processos = {1, 4, 8};
  bool ok = true;
  for (int n : processos) ok = rodada(n, testes) && ok;
  return ok ? 0 : 1;
}
