// Stands in for a running agent as far as the single-instance lock goes: it
// holds the lock of a lock file until told to let go, so tests can run the
// commands that share the lock (rodar, pausar, diagnostico) against it.
//
//   segura_trava <agente.lock> <pronto> <soltar> [vida_max_s]
//
// Takes the lock (creating the file and its folder), then creates the file
// <pronto>; checks every 20 ms for the file <soltar> and, once it exists (or
// after vida_max_s seconds, 60 by default, so it never outlives a test),
// releases the lock and ends with status 0. Status 1 when the lock is held
// by someone else or cannot be taken.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/sistema.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("uso: segura_trava <agente.lock> <pronto> <soltar> [vida_max_s]\n", stderr);
    return 2;
  }
  const double vida = argc > 4 ? std::atof(argv[4]) : 60.0;
  // The arguments are UTF-8 text: a path made straight from their bytes names
  // another file on Windows once a folder has an accent.
  namespace pf = quorvex::plataforma;
  quorvex::sistema::TravaUnica trava{pf::caminho_utf8(argv[1])};
  try {
    trava.entrar();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  pf::gravar_arquivo(pf::caminho_utf8(argv[2]), "pronto\n");
  const auto fim = std::chrono::steady_clock::now() + std::chrono::duration<double>(vida);
  std::error_code ec;
  const fs::path soltar = pf::caminho_utf8(argv[3]);
  while (!fs::exists(soltar, ec) && std::chrono::steady_clock::now() < fim)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  trava.sair();
  return 0;
}
