// The robot screen lists every robot of every test terminal, and every
// uploaded source is read for its inputs. This times:
//   - `robos::listar` over 16 terminals x 3,000 robots in 50 folders (48,000
//     files, the folder tree walked anew at every call);
//   - `parametros_mq5::ler` of a 30 MiB source (an exported strategy's code
//     repeated, its inputs at the top), of one 1 MB line full of ";", and of
//     a 30 MiB source of long lines that each look like a declaration but
//     never end as one (the match limit's worst case);
//   - `robos::desligar_log_sqx` of the 30 MiB source, as every upload runs it.
// Each figure is the best of three runs, in wall-clock and processor seconds.
//
//   robos [terminais robos pastas]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/relatorios/parametros_mq5.hpp"
#include "quorvex/servicos/robos.hpp"

#include "bench/medir.hpp"

namespace fs = std::filesystem;
using namespace quorvex;
using bench::melhor_de_tres;
using bench::Tempo;

namespace {

std::string fonte_30mib() {
  std::string cabeca =
      "//+------------------------------------------------------------------+\r\n"
      "// Backtested on NAS100.r / H1, 2019.01.02 - 2026.01.02\r\n"
      "int sqVerboseMode = 1;\r\n"
      "input string smm = \"----------- Money Management -----------\";\r\n"
      "input double mmLots = 0.1; // lote\r\n"
      "input int MagicNumber = 11;\r\n";
  for (int i = 0; i < 120; ++i)
    cabeca += "input double ProfitTargetCoef" + std::to_string(i) + " = " + std::to_string(i) + ".5;   //ProfitTargetCoef" +
              std::to_string(i) + "\r\n";
  cabeca += "input string sep = \"-------- Geral --------\";\r\n";
  const std::string corpo =
      "   if(sqIsBarOpen && !sqIsTradingTime()) { ticket = sqOpenOrder(OP_BUY, \"Entrada\", 0.0); }\r\n"
      "   double valor = sqGetIndicatorValue(INDICATOR_ATR, 1, 14) * ProfitTargetCoef1;\r\n"
      "   // comentario: input double nao = 1; dentro de um comentario\r\n";
  std::string s = cabeca;
  s.reserve(30u << 20);
  while (s.size() + corpo.size() <= (30u << 20)) s += corpo;
  return s;
}

std::string linhas_que_nao_fecham() {
  const std::string linha = "input string S = \"" + std::string(200 * 1024, 'x') + " ;; x\r\n";
  std::string s;
  while (s.size() + linha.size() <= (30u << 20)) s += linha;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int n_term = argc > 1 ? std::atoi(argv[1]) : 16;
  const int n_robos = argc > 2 ? std::atoi(argv[2]) : 3000;
  const int n_pastas = argc > 3 ? std::atoi(argv[3]) : 50;
  const fs::path pasta = plataforma::criar_pasta_temporaria("bench_robos_");
  int codigo = 0;
  try {
    robos::Terminais ts;
    const std::string bytes(4096, 'e');
    for (int t = 0; t < n_term; ++t) {
      ts.push_back(pasta / ("T" + std::to_string(t + 1)));
      for (int p = 0; p < n_pastas; ++p) fs::create_directories(ts.back() / "MQL5" / "Experts" / ("Pasta" + std::to_string(p)));
      for (int r = 0; r < n_robos; ++r)
        plataforma::gravar_arquivo(ts.back() / "MQL5" / "Experts" / ("Pasta" + std::to_string(r % n_pastas)) /
                                       ("Robo_" + std::to_string(r) + ".ex5"),
                                   bytes);
    }
    size_t n = 0;
    int completos = 0;
    Tempo tl = melhor_de_tres([&] {
      const auto l = robos::listar(ts);
      n = l.size();
      completos = static_cast<int>(std::count_if(l.begin(), l.end(), [&](const robos::Robo& r) { return r.n == n_term; }));
    });
    std::printf("listar: %d terminais x %d robos em %d pastas: %.3f s (cpu %.3f s; %zu robos, %d em todos)\n", n_term,
                n_robos, n_pastas, tl.parede, tl.cpu, n, completos);

    const std::string grande = fonte_30mib();
    size_t np = 0;
    Tempo tg = melhor_de_tres([&] { np = parametros_mq5::ler(grande)["parametros"].size(); });
    std::printf("ler: fonte de %.1f MiB: %.3f s (cpu %.3f s; %zu entradas)\n", grande.size() / 1048576.0, tg.parede, tg.cpu,
                np);

    const std::string cheia(1000000, ';');
    Tempo tc = melhor_de_tres([&] { np = parametros_mq5::ler(cheia)["parametros"].size(); });
    std::printf("ler: uma linha de 1 MB de \";\": %.3f s (cpu %.3f s; %zu entradas)\n", tc.parede, tc.cpu, np);

    const std::string ruins = linhas_que_nao_fecham();
    Tempo tr = melhor_de_tres([&] { np = parametros_mq5::ler(ruins)["parametros"].size(); });
    std::printf("ler: %.1f MiB de linhas de 200 KiB que nao fecham: %.3f s (cpu %.3f s; %zu entradas)\n",
                ruins.size() / 1048576.0, tr.parede, tr.cpu, np);

    bool mudou = false;
    Tempo td = melhor_de_tres([&] { mudou = robos::desligar_log_sqx(grande).second; });
    std::printf("desligar_log_sqx: fonte de %.1f MiB: %.3f s (cpu %.3f s; mudou %s)\n", grande.size() / 1048576.0,
                td.parede, td.cpu, mudou ? "sim" : "nao");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "erro: %s\n", e.what());
    codigo = 1;
  }
  std::error_code ec;
  fs::remove_all(pasta, ec);
  return codigo;
}
