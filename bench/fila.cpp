// Throughput of the test queue under several processes: N processes (1, 4
// and 8 unless given) share one queue file and each reserves and finishes
// tests until none is left. Prints the reservations per second of the whole
// run, the 50th and 99th percentile of a `reservar` call, and the processors'
// time and the bytes and writes handed to the system (where /proc/self/io
// tells them) per reserved and finished test. Each count of processes runs
// `vezes` times with the file's log of changed rows (the triggers that the
// screens' copies in memory read) and as many times without it, taken turns
// about; then the medians side by side.
//
//   fila [testes=2000] [vezes=3] [processos...]
//
// The processes are forked and open the queue before the clock starts (the
// log-free runs drop the log's triggers then, after every process made its
// schema), and are released together through a pipe, so start-up is not
// counted.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvex/nucleo/banco.hpp"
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

// This process's bytes and write calls handed to the system so far, from
// /proc/self/io ({-1, -1} where it does not exist): a page more per pair is
// 4 KiB more and two writes more (a frame's header and its page).
std::pair<double, double> escrito() {
  std::ifstream f("/proc/self/io");
  std::string chave;
  double valor = 0, bytes = -1, escritas = -1;
  while (f >> chave >> valor) {
    if (chave == "wchar:") bytes = valor;
    if (chave == "syscw:") escritas = valor;
  }
  return {bytes, escritas};
}

// One worker process: opens the queue, says so on `pronto`, waits for the
// start, then works the queue and writes the duration of every successful
// `reservar` (seconds, binary doubles).
[[noreturn]] void trabalhar(const fs::path& db, int k, int pronto, int largada, const fs::path& saida) {
  std::vector<double> tempos;
  std::pair<double, double> antes{-1, -1};
  int codigo = 0;
  try {
    Fila fila(db);
    const char c = 1;
    if (::write(pronto, &c, 1) != 1) throw std::runtime_error("sem cano");
    char x;
    while (::read(largada, &x, 1) > 0) {
    }
    antes = escrito();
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
  const std::pair<double, double> depois = escrito();
  std::ofstream f(saida, std::ios::binary);
  f.write(reinterpret_cast<const char*>(tempos.data()), static_cast<std::streamsize>(tempos.size() * sizeof(double)));
  f.close();
  std::ofstream e(saida.string() + ".io");
  if (antes.first >= 0 && depois.first >= 0)
    e << depois.first - antes.first << ' ' << depois.second - antes.second << '\n';
  e.close();  // std::_Exit runs no destructor
  std::_Exit(codigo);
}

double percentil(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

/// The figures of one run.
struct Rodada {
  bool ok = false;
  double por_s = 0, p50_ms = 0, p99_ms = 0, cpu_ms = 0;
  double kib = -1, escritas = -1;  // handed to the system per pair; -1: not known
};

/// The processors' time of every child waited for so far, seconds.
double cpu_dos_filhos() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

Rodada rodada(int processos, int testes, bool com_registro) {
  Rodada res;
  fs::path pasta = fs::temp_directory_path() / ("tarvelon_bench_fila_" + std::to_string(::getpid()) + "_" +
                                                std::to_string(processos));
  fs::remove_all(pasta);
  fs::create_directories(pasta);
  const fs::path db = pasta / "fila.db";
  {
    Fila fila(db);
    fila.adicionar("bench", carga(testes));
  }
  int canos[2], prontos[2];
  if (::pipe(canos) != 0 || ::pipe(prontos) != 0) return res;
  const double cpu_antes = cpu_dos_filhos();
  std::vector<pid_t> pids;
  for (int k = 0; k < processos; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(canos[1]);
      ::close(prontos[0]);
      trabalhar(db, k, prontos[1], canos[0], pasta / ("tempos_" + std::to_string(k)));
    }
    pids.push_back(pid);
  }
  ::close(canos[0]);
  ::close(prontos[1]);
  char c;
  int abertos = 0;
  while (abertos < processos && ::read(prontos[0], &c, 1) == 1) ++abertos;
  ::close(prontos[0]);
  if (!com_registro) {
    banco::Conexao con(db, 30);
    con.executar("DROP TRIGGER testes_mudadas_ins; DROP TRIGGER testes_mudadas_upd; DROP TRIGGER testes_mudadas_del; "
                 "DROP TRIGGER testes_mudadas_mov");
  }
  const double inicio = plataforma::monotonico();
  ::close(canos[1]);  // every worker starts now
  bool ok = abertos == processos;
  for (pid_t pid : pids) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  const double duracao = plataforma::monotonico() - inicio;
  const double cpu = cpu_dos_filhos() - cpu_antes;

  std::vector<double> tempos;
  for (int k = 0; k < processos; ++k) {
    std::ifstream f(pasta / ("tempos_" + std::to_string(k)), std::ios::binary);
    double t;
    while (f.read(reinterpret_cast<char*>(&t), sizeof t)) tempos.push_back(t);
  }
  res.ok = ok && static_cast<int>(tempos.size()) == testes;
  res.por_s = static_cast<double>(tempos.size()) / duracao;
  res.p50_ms = percentil(tempos, 0.50) * 1000;
  res.p99_ms = percentil(tempos, 0.99) * 1000;
  res.cpu_ms = tempos.empty() ? 0 : cpu * 1000 / static_cast<double>(tempos.size());
  double bytes = 0, escritas = 0;
  bool sabido = !tempos.empty();
  for (int k = 0; k < processos; ++k) {
    std::ifstream e(pasta / ("tempos_" + std::to_string(k) + ".io"));
    double b = 0, w = 0;
    if (e >> b >> w) {
      bytes += b;
      escritas += w;
    } else {
      sabido = false;
    }
  }
  if (sabido) {
    res.kib = bytes / 1024 / static_cast<double>(tempos.size());
    res.escritas = escritas / static_cast<double>(tempos.size());
  }
  std::printf("processos=%d %s reservas=%zu tempo=%.2f s reservas/s=%.0f reservar p50=%.2f ms p99=%.2f ms "
              "cpu por reserva+conclusao=%.3f ms escrito por par=%.1f KiB em %.1f escritas%s\n",
              processos, com_registro ? "com registro" : "sem registro", tempos.size(), duracao, res.por_s, res.p50_ms,
              res.p99_ms, res.cpu_ms, res.kib, res.escritas, res.ok ? "" : "  (FALHOU)");
  std::fflush(stdout);
  fs::remove_all(pasta);
  return res;
}

double mediana_de(std::vector<double> v) { return percentil(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  const int testes = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int vezes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<int> processos;
  for (int i = 3; i < argc; ++i) processos.push_back(std::atoi(argv[i]));
  if (processos.empty()) processos = {1, 4, 8};
  bool ok = true;
  struct Lado {
    std::vector<double> por_s, p50, p99, cpu, kib;
  };
  std::vector<std::pair<Lado, Lado>> lados(processos.size());
  for (size_t i = 0; i < processos.size(); ++i)
    for (int v = 0; v < vezes; ++v)
      // Turns about, each side first every other time.
      for (const bool com : {v % 2 == 0, v % 2 != 0}) {
        const Rodada r = rodada(processos[i], testes, com);
        ok = ok && r.ok;
        Lado& l = com ? lados[i].first : lados[i].second;
        l.por_s.push_back(r.por_s);
        l.p50.push_back(r.p50_ms);
        l.p99.push_back(r.p99_ms);
        l.cpu.push_back(r.cpu_ms);
        l.kib.push_back(r.kib);
      }
  std::printf("\nmedianas de %d rodadas     reservas/s (com / sem registro)   p99 ms (com / sem)   cpu ms por par (com / sem)"
              "   KiB escritos por par (com / sem)\n",
              vezes);
  for (size_t i = 0; i < processos.size(); ++i) {
    const Lado &com = lados[i].first, &sem = lados[i].second;
    const double a = mediana_de(com.por_s), b = mediana_de(sem.por_s);
    std::printf("processos=%-3d %8.0f / %-8.0f (%+.1f%%)    %6.2f / %-6.2f          %.3f / %.3f            %.1f / %.1f\n",
                processos[i], a, b, b > 0 ? (a / b - 1) * 100 : 0.0, mediana_de(com.p99), mediana_de(sem.p99),
                mediana_de(com.cpu), mediana_de(sem.cpu), mediana_de(com.kib), mediana_de(sem.kib));
  }
  return ok ? 0 : 1;
}
