// Writes a results library of made-up tests into a program folder, for the
// browser tests of the Results screen (tests/js): the real library writer,
// `Biblioteca::guardar`, over rows that vary from one test to the next.
//
//   biblioteca_exemplo <raiz> <n> [linhas.json]
//
// <raiz>/dados/biblioteca.db gets <n> rows: tests "t000001", ... of robots
// "Experts\Robo_<k>.ex5" (k up to 500) in batteries "lote_<j>" (j up to 200),
// about one row in three failing the default rules on too few trades; then
// the rows of the JSON array in linhas.json, as they are (a test that needs
// exact stored values). No queue is written, so the screens find nothing to
// catch up. Exit status 0 when the library was written, 1 (with the error on
// standard error) otherwise.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <vector>

#include "quorvex/nucleo/json.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/resultados/biblioteca.hpp"

using quorvex::Json;
namespace fs = std::filesystem;
namespace plat = quorvex::plataforma;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "uso: biblioteca_exemplo <raiz> <n> [linhas.json]\n";
    return 1;
  }
  try {
    const fs::path raiz = plat::caminho_utf8(argv[1]);
    const int n = std::atoi(argv[2]);
    plat::criar_pastas(raiz / "dados");
    std::vector<Json> linhas;
    linhas.reserve(static_cast<size_t>(n));
    for (int k = 1; k <= n; ++k) {
      char teste[16], robo[40], bateria[16];
      std::snprintf(teste, sizeof teste, "t%06d", k);
      std::snprintf(robo, sizeof robo, "Experts\\Robo_%d.ex5", k % 500);
      std::snprintf(bateria, sizeof bateria, "lote_%d", k % 200);
      linhas.push_back(Json::object({{"teste", teste},
                                     {"bateria", bateria},
                                     {"robo", robo},
                                     {"simbolo", k % 2 ? "EURUSD" : "GBPUSD"},
                                     {"periodo", "H1"},
                                     {"inicio", "2021.01.01"},
                                     {"fim", "2023.12.31"},
                                     {"modelo", 1},
                                     {"parametros", "{\"lote\": 0.1}"},
                                     {"rodado_em", "2024-06-10 10:00"},
                                     {"trades", k % 3 ? 100 + k % 400 : 20},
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
    if (argc == 4)
      for (const Json& l : quorvex::ler_json_arquivo(plat::caminho_utf8(argv[3]))) linhas.push_back(l);
    quorvex::Biblioteca(raiz / "dados" / "biblioteca.db").guardar(linhas);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
