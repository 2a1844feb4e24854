// Times the trade-list analyses on a long backtest: `monte_carlo` of 10,000
// trades with 2,000 simulations in both methods, then the what-if and a
// portfolio of ten such robots for scale.
//
//   bench/analise [trades] [simulacoes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "quorvex/resultados/analise.hpp"

using namespace quorvex;

namespace {

double segundos_desde(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/// `n` trades an hour or so apart from 2015, results around a small edge.
std::vector<Trade> lista(int n, unsigned semente) {
  std::mt19937 g(semente);
  std::normal_distribution<double> r(3.0, 40.0);
  std::vector<Trade> tr;
  tr.reserve(static_cast<std::size_t>(n));
  std::int64_t t = DataHora::de(2015, 1, 5)->segundos;
  for (int i = 0; i < n; ++i) {
    t += 3600 + static_cast<std::int64_t>(g() % 20000);
    Trade x;
    x.entrada = DataHora{t};
    x.saida = DataHora{t + 1800};
    x.resultado = std::round(r(g) * 100) / 100;
    tr.push_back(x);
  }
  return tr;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int sims = argc > 2 ? std::atoi(argv[2]) : 2000;
  const auto tr = lista(n, 7);
  for (const char* metodo : {"embaralhar", "reamostrar"}) {
    auto t0 = std::chrono::steady_clock::now();
    auto m = analise::monte_carlo(tr, sims, metodo);
    std::printf("monte_carlo %s (%d trades, %d simulacoes): %.3f s  (DD 95%% %.2f)\n", metodo, n, sims,
                segundos_desde(t0), m.dd_p95);
  }
  auto t0 = std::chrono::steady_clock::now();
  auto sugs = analise::e_se(tr);
  std::printf("e_se (%d trades, %zu sugestoes): %.3f s\n", n, sugs.size(), segundos_desde(t0));

  analise::TradesPorRobo robos;
  for (unsigned k = 0; k < 10; ++k) robos.emplace_back("robo_" + std::to_string(k), lista(n, 100 + k));
  t0 = std::chrono::steady_clock::now();
  auto c = analise::carteira(robos);
  std::printf("carteira (10 robos x %d trades): %.3f s  (%lld trades)\n", n, segundos_desde(t0),
              static_cast<long long>(c.trades));
  return 0;
}
