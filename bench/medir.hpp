// The benchmarks' timing helper: the best of three runs of a piece of work.
#pragma once

#include <algorithm>
#include <ctime>

#include "quorvex/nucleo/plataforma.hpp"

namespace bench {

/// Wall-clock seconds and this process's processor seconds (the second moves
/// less when other programs load the machine).
struct Tempo {
  double parede = 1e300;
  double cpu = 1e300;
};

/// Runs `f` three times and keeps the smallest of each measure.
template <typename F>
Tempo melhor_de_tres(F f) {
  Tempo melhor;
  for (int k = 0; k < 3; ++k) {
    const double t0 = quorvex::plataforma::monotonico();
    const std::clock_t c0 = std::clock();
    f();
    melhor.cpu = std::min(melhor.cpu, static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
    melhor.parede = std::min(melhor.parede, quorvex::plataforma::monotonico() - t0);
  }
  return melhor;
}

}  // namespace bench
