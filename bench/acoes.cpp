// The new-test screen reads the whole queue: `bases` (the finished simple
// tests, one per configuration) and `parametros_conhecidos` (every input name
// any test used). This times both over a queue of N rows (10,000 and 100,000
// unless given): 40 robots, about 20 inputs each (a third of them old .set
// texts), four in five rows finished, one in ten an optimization, and every
// configuration run twice under other labels. Each figure is the best of
// three runs, the queue read included, in wall-clock and processor seconds.
//
//   acoes [linhas...]
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/servicos/acoes.hpp"
#include "quorvex/testes/fila.hpp"

#include "bench/medir.hpp"

namespace fs = std::filesystem;
using namespace quorvex;
using bench::melhor_de_tres;
using bench::Tempo;

namespace {

std::vector<Json> linhas(int n) {
  std::vector<Json> r;
  r.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const int config = i / 2;  // each configuration twice
    const int robo = config % 40;
    Json params = Json::object();
    params["MagicNumber"] = 1000 + robo;
    for (int k = 0; k < 18; ++k) {
      const std::string nome = "Entrada" + std::to_string(robo % 7) + "_" + std::to_string(k);
      if (k % 3 == 0)
        params[nome] = std::to_string((config + k) % 50);  // an old .set text
      else if (k % 3 == 1)
        params[nome] = 0.5 * ((config * 7 + k) % 40);
      else
        params[nome] = (config + k) % 2 == 0;
    }
    params["mmLots"] = 0.1;
    const bool otimizacao = i % 10 == 9;
    if (otimizacao) params["Entrada0_1"] = Json{{"faixa", {1, 1, 20}}};
    Json spec = Json{{"robo", "Experts\\Pacote\\Robo_" + std::to_string(robo) + ".ex5"},
                     {"simbolo", robo % 3 == 0 ? "XAUUSD" : "EURUSD"},
                     {"periodo", "H1"},
                     {"inicio", "2020.01.01"},
                     {"fim", "2024.12.31"},
                     {"modelo", 4},
                     {"deposito", 10000.0 + (i % 2) * 5000},
                     {"moeda", "USD"},
                     {"alavancagem", 100},
                     {"parametros", params},
                     {"otimizacao", otimizacao ? 2 : 0},
                     {"criterio", 0},
                     {"atraso_ms", 0},
                     {"rotulo", "bateria_" + std::to_string(i / 500) + "_" + std::to_string(i % 2)}};
    char id[32];
    std::snprintf(id, sizeof id, "t%08d", i);
    r.push_back(Json{{"id", id},
                     {"bateria", "bateria_" + std::to_string(i / 500)},
                     {"spec", escrever_json(spec)},
                     {"prioridade", 0},
                     {"estado", i % 5 == 4 ? "pendente" : "feito"},
                     {"tentativas", 0},
                     {"fim", 1.7e9 + i},
                     {"relatorio", std::string("dados/relatorios/x/") + id + ".htm"}});
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> tamanhos;
  for (int i = 1; i < argc; ++i) tamanhos.push_back(std::atoi(argv[i]));
  if (tamanhos.empty()) tamanhos = {10000, 100000};
  const fs::path pasta = plataforma::criar_pasta_temporaria("bench_acoes_");
  int codigo = 0;
  try {
    for (int n : tamanhos) {
      Fila fila(pasta / ("fila_" + std::to_string(n) + ".db"));
      fila.inserir_linhas(linhas(n));
      size_t n_bases = 0, n_nomes = 0;
      Tempo tb = melhor_de_tres([&] { n_bases = acoes::bases(fila).size(); });
      Tempo tp = melhor_de_tres([&] { n_nomes = acoes::parametros_conhecidos(fila).size(); });
      Tempo tr = melhor_de_tres([&] { (void)fila.testes(); });
      std::printf("%7d linhas: bases %.3f s (cpu %.3f s; %zu testes iniciais), parametros_conhecidos %.3f s "
                  "(cpu %.3f s; %zu nomes), juntos %.3f s; so ler a fila %.3f s\n",
                  n, tb.parede, tb.cpu, n_bases, tp.parede, tp.cpu, n_nomes, tb.parede + tp.parede, tr.parede);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "erro: %s\n", e.what());
    codigo = 1;
  }
  std::error_code ec;
  fs::remove_all(pasta, ec);
  return codigo;
}
