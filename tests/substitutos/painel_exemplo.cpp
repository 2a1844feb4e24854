// Writes an offline panel page from a fixed small platform, for the browser
// tests of the page's script (tests/js/painel.test.mjs): the real generator,
// `painel::gerar`, over a made-up queue, notices file and library.
//
//   painel_exemplo <destino.html>
//
// The library has five approved tests (one with an infinite profit factor,
// one with no recent Ret/DD) and two rejected ones; the notices file and a
// walk-forward report go into "logs" beside the page. Exit status 0 when the
// page was written, 1 (with the error on standard error) otherwise.
#include <exception>
#include <iostream>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/resultados/biblioteca.hpp"
#include "quorvex/resultados/painel.hpp"

using quorvex::Json;
namespace fs = std::filesystem;
namespace plat = quorvex::plataforma;

namespace {

Json linha(const char* teste, const char* robo, const char* simbolo, const char* bateria, double trades, double lucro,
           double pf, double ret_dd, Json recente) {
  return Json{{"teste", teste},   {"bateria", bateria}, {"robo", robo},       {"simbolo", simbolo},
              {"trades", trades}, {"lucro", lucro},     {"pf", pf},           {"dd", 400.0},
              {"ret_dd", ret_dd}, {"ret_dd_ano", 2.0},  {"recente_ret_dd", recente},
              {"ganho_medio", 30.0}, {"perda_media", 20.0}, {"acerto", 0.5}, {"acerto_empate", 0.4},
              {"anos_negativos", 0.0}, {"parametros", "{\"lote\": 0.1}"}, {"rodado_em", "2024-05-01"}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "uso: painel_exemplo <destino.html>\n";
    return 1;
  }
  try {
    const fs::path destino = plat::caminho_utf8(argv[1]);
    const fs::path logs = destino.parent_path() / "logs";
    plat::criar_pastas(logs);
    plat::gravar_arquivo(logs / "AVISOS.txt", "2024-05-01 10:00:00  memoria baixa\n");
    plat::gravar_arquivo(logs / "wf_alfa.txt", "Walk-forward alfa\n");

    std::vector<Json> fila = {
        Json{{"bateria", "lote_a"}, {"pendente", 2}, {"rodando", 1}, {"feito", 5}, {"falhou", 0}, {"seg_medio", 80.0}},
        Json{{"bateria", "lote_b"}, {"pendente", 0}, {"rodando", 0}, {"feito", 7}, {"falhou", 1}, {"seg_medio", 60.0}},
    };
    quorvex::TabelaBiblioteca t;
    t.colunas = quorvex::biblioteca::COLUNAS;
    t.linhas = {
        linha("t1", "Experts\\Alfa.ex5", "EURUSD", "lote_a", 300, 1500.0, 1.9, 3.75, 2.0),
        linha("t2", "Experts\\Beta.ex5", "GBPUSD", "lote_a", 250, -20.5, 1e12, 3.5, nullptr),
        linha("t3", "Experts\\Gama.ex5", "USDJPY", "lote_b", 420, 12000.25, 1.45, 5.0, 1.0),
        linha("t4", "Experts\\Delta.ex5", "EURUSD", "lote_b", 210, 800.0, 2.2, 4.0, 3.0),
        linha("t5", "Experts\\Epsilon.ex5", "XAUUSD", "lote_a", 260, 950.0, 1.6, 2.5, 0.5),
        linha("t6", "Experts\\Fraco.ex5", "EURUSD", "lote_b", 40, 100.0, 1.2, 0.5, nullptr),
        linha("t7", "Experts\\Curto.ex5", "GBPUSD", "lote_a", 90, 10.0, 1.5, 1.0, nullptr),
    };
    quorvex::painel::gerar(fila, t, quorvex::biblioteca::REGRAS_PADRAO, logs, destino);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
