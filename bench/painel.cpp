// Times the offline panel over a large library and measures its memory:
// `painel::gerar` with 50,000 library rows (as `Biblioteca::buscar` gives
// them), a queue of 40 batteries, notices and walk-forward reports. The peak
// memory is what the generation adds to the process (the peak resident set
// during the call less the resident set before it), against the page's size.
//
//   bench/painel [linhas]
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/resultados/biblioteca.hpp"
#include "quorvex/resultados/painel.hpp"

namespace fs = std::filesystem;
using namespace quorvex;

namespace {

double segundos_desde(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long kb(const char* campo) {
  std::ifstream f("/proc/self/status");
  std::string nome;
  long valor = -1;
  while (f >> nome) {
    if (nome == std::string(campo) + ":") {
      f >> valor;
      break;
    }
    std::getline(f, nome);
  }
  return valor;
}

TabelaBiblioteca biblioteca_grande(int n) {
  std::mt19937 g(42);
  std::uniform_real_distribution<double> u(0, 1);
  TabelaBiblioteca t;
  t.colunas = biblioteca::COLUNAS;
  t.linhas.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Json l = Json::object();
    for (const auto& c : biblioteca::COLUNAS) {
      if (biblioteca::TEXTO.count(c))
        l[c] = c + "_" + std::to_string(i % 97);
      else
        l[c] = u(g) * 10;
    }
    char id[32];
    std::snprintf(id, sizeof id, "Robo%05d__%010x", i, static_cast<unsigned>(g()));
    l["teste"] = id;
    l["bateria"] = "lote" + std::to_string(i % 50);
    l["robo"] = "C:\\MT5\\T1\\MQL5\\Experts\\Robo" + std::to_string(i % 400) + ".ex5";
    l["simbolo"] = (i % 3) ? "EURUSD" : "XAUUSD";
    l["trades"] = static_cast<double>(100 + (i % 300));
    l["lucro"] = (u(g) - 0.3) * 20000;
    l["pf"] = (i % 500 == 0) ? 1e12 : 1.0 + u(g);
    l["ret_dd_ano"] = u(g) * 3;
    l["ret_dd"] = u(g) * 8;
    l["anos_negativos"] = static_cast<double>(i % 3);
    l["parametros"] = "{\"mmLots\": 0.1, \"periodo_rsi\": " + std::to_string(5 + i % 30) +
                      ", \"stop\": 250.0, \"alvo\": 500.0, \"hora_ini\": 8, \"hora_fim\": 20, \"filtro\": true, "
                      "\"ma\": 50}";
    l["rodado_em"] = "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10);
    t.linhas.push_back(std::move(l));
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 50000;
  const fs::path pasta = fs::temp_directory_path() / ("tarvelon_bench_painel_" + std::to_string(::getpid()));
  fs::create_directories(pasta / "logs");
  {
    std::string avisos;
    for (int i = 0; i < 500; ++i) avisos += "2024-05-01 10:00:00  aviso " + std::to_string(i) + "\n";
    plataforma::gravar_arquivo(pasta / "logs" / "AVISOS.txt", avisos);
    for (int i = 0; i < 20; ++i)
      plataforma::gravar_arquivo(pasta / "logs" / ("wf_lote" + std::to_string(i) + ".txt"),
                                 std::string(4000, 'x') + "\n");
    std::vector<Json> fila;
    for (int i = 0; i < 40; ++i)
      fila.push_back(Json{{"bateria", "lote" + std::to_string(i)}, {"pendente", i % 3}, {"rodando", i % 2},
                          {"feito", 20 + i}, {"falhou", i % 4}, {"seg_medio", 90.5 + i}});
    const TabelaBiblioteca df = biblioteca_grande(n);
    const Json regras = biblioteca::REGRAS_PADRAO;

    // Hand back what building the inputs freed, reset the peak, then measure.
    ::malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long antes = kb("VmRSS");
    auto t0 = std::chrono::steady_clock::now();
    painel::gerar(fila, df, regras, pasta / "logs", pasta / "painel.html");
    const double s = segundos_desde(t0);
    const long pico = kb("VmHWM");
    const double pagina = static_cast<double>(fs::file_size(pasta / "painel.html"));
    const double extra = static_cast<double>(pico - antes) * 1024.0;
    std::printf("gerar (%d linhas da biblioteca): %.3f s; pagina %.1f MB; memoria a mais no pico %.1f MB (%.2fx a pagina)\n",
                n, s, pagina / 1e6, extra / 1e6, extra / pagina);
  }
  fs::remove_all(pasta);
  return 0;
}
