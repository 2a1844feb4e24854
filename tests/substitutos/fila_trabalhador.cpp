// Stand-in for an agent process working the test queue: several threads share
// one queue object, reserve tests until none is left and finish each one.
//
//   fila_trabalhador <fila.db> <terminal> <threads> <registro> [pausa_ms] [so_reservar]
//
// Every reservation is logged as "R <id>" and every finished test as
// "F <id>", one write per line on a file opened for appending, so a line is
// either whole in the file or absent even when the process is killed. A line
// "F" is written only after the queue committed the test as done. With
// `so_reservar` the tests are reserved and left running. Exit status 0, or 1
// when a thread met an error (logged as "E <message>").
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/testes/fila.hpp"

namespace {

std::filesystem::path g_saida;

void linha(const std::string& texto) {
  // One append per line keeps lines of several threads whole.
  try {
    quorvex::plataforma::acrescentar_arquivo(g_saida, texto + "\n");
  } catch (...) {
    std::_Exit(3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "uso: fila_trabalhador <fila.db> <terminal> <threads> <registro> [pausa_ms] [so_reservar]\n");
    return 2;
  }
  const std::string caminho = argv[1];
  const std::string terminal = argv[2];
  const int n = std::atoi(argv[3]);
  g_saida = quorvex::plataforma::caminho_utf8(argv[4]);
  try {
    quorvex::plataforma::acrescentar_arquivo(g_saida, "");
  } catch (...) {
    return 2;
  }
  const double pausa = argc > 5 ? std::atof(argv[5]) / 1000.0 : 0.0;
  const bool so_reservar = argc > 6 && std::string(argv[6]) == "so_reservar";

  std::atomic<bool> erro{false};
  try {
    quorvex::Fila fila(quorvex::plataforma::caminho_utf8(caminho));
    std::vector<std::thread> threads;
    for (int k = 0; k < n; ++k) {
      threads.emplace_back([&, k] {
        try {
          const std::string nome = terminal + "-" + std::to_string(k);
          while (auto r = fila.reservar(nome)) {
            linha("R " + r->id);
            if (pausa > 0) quorvex::plataforma::dormir(pausa);
            if (so_reservar) continue;
            fila.concluir(*r, "relatorios/" + r->bateria + "/" + r->id + ".htm");
            linha("F " + r->id);
          }
        } catch (const std::exception& e) {
          linha(std::string("E ") + e.what());
          erro = true;
        }
      });
    }
    for (auto& t : threads) t.join();
  } catch (const std::exception& e) {
    linha(std::string("E ") + e.what());
    return 1;
  }
  return erro ? 1 : 0;
}
