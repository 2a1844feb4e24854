// Times the results library's reads over a large library: `buscar` of 50,000
// rows, `filtrar_tudo` and `marcar_melhores` over them.
//
//   bench/biblioteca [linhas]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <unistd.h>

#include "quorvex/resultados/biblioteca.hpp"

namespace fs = std::filesystem;
using namespace quorvex;

namespace {

double segundos_desde(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The fixed seed repeats the same rows on every run. All random values come from one generator, so
// an added or moved draw changes the values after it.
std::vector<Json> gerar(int n) {
  std::mt19937 g(42);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Json> linhas;
  linhas.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Json l = Json::object();
    // Every column gets a filler first, so no row lacks one: text repeats after 97 rows, numbers
    // lie between 0 and 10. The assignments below then replace some of them.
    for (const auto& c : biblioteca::COLUNAS) {
      if (biblioteca::TEXTO.count(c))
        l[c] = c + "_" + std::to_string(i % 97);
      else
        l[c] = u(g) * 10;
    }
    char id[32];
    // The row number keeps the ids distinct, whatever the random suffix is.
    std::snprintf(id, sizeof id, "Robo%05d__%010x", i, static_cast<unsigned>(g()));
    l["teste"] = id;
    // 50 is a multiple of 10, so batteries 0, 10, 20, 30 and 40 appear only with the `_fora`
    // ending: row 20 goes to lote20_fora, row 21 to lote21.
    l["bateria"] = (i % 10 == 0) ? "lote" + std::to_string(i % 50) + "_fora" : "lote" + std::to_string(i % 50);
    l["robo"] = "Experts\\Robo" + std::to_string(i % 400) + ".ex5";
    l["trades"] = static_cast<double>(100 + (i % 300));
    l["pf"] = 1.0 + u(g);
    l["ret_dd_ano"] = u(g) * 3;
    l["ret_dd"] = u(g) * 8;
    l["anos_negativos"] = static_cast<double>(i % 3);
    // Months run from 01 to 09 and days from 10 to 19, so the fixed digits always form a valid
    // date: row 12 gives 2024-04-12.
    l["rodado_em"] = "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10);
    linhas.push_back(std::move(l));
  }
  return linhas;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 50000;
  fs::path pasta = fs::temp_directory_path() / ("tarvelon_bench_biblioteca_" + std::to_string(::getpid()));
  fs::create_directories(pasta);
  {
    // The block closes the library before its folder is deleted.
    Biblioteca b(pasta / "biblioteca.db");
    auto t0 = std::chrono::steady_clock::now();
    b.guardar(gerar(n));
    std::printf("guardar de %d linhas: %.3f s\n", n, segundos_desde(t0));

    t0 = std::chrono::steady_clock::now();
    // This one table feeds both steps below, so their figures include no `buscar`.
    TabelaBiblioteca df = b.buscar();
    std::printf("buscar (%zu linhas): %.3f s\n", df.linhas.size(), segundos_desde(t0));

    // The rules are obtained before the clock restarts and stay out of the filter's figure.
    Json r = biblioteca::regras(pasta / "filtro.json");
    t0 = std::chrono::steady_clock::now();
    auto res = biblioteca::filtrar_tudo(df, r);
    std::printf("filtrar_tudo (%zu aprovados, %zu reprovados): %.3f s\n", res.aprovados.linhas.size(),
                res.reprovados.linhas.size(), segundos_desde(t0));

    t0 = std::chrono::steady_clock::now();
    // Takes the whole table, not just the rows that passed the filter.
    auto todas = biblioteca::marcar_melhores(df);
    std::printf("marcar_melhores (%zu linhas): %.3f s\n", todas.linhas.size(), segundos_desde(t0));
  }
  fs::remove_all(pasta);
  return 0;
}
