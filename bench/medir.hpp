// The benchmarks' timing helpers: this process's processor time, and the best
// of three runs of a piece of work.
#pragma once

#include <algorithm>
#include <ctime>

#include "quorvex/nucleo/plataforma.hpp"

namespace bench {

/// This process's processor seconds so far, every thread's (std::clock on
/// Linux, where the benchmarks run, in microseconds rather than the system's
/// 10 ms ticks).
inline double cpu_s() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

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
    const double c0 = cpu_s();
    f();
    melhor.cpu = std::min(melhor.cpu, cpu_s() - c0);
    melhor.parede = std::min(melhor.parede, quorvex::plataforma::monotonico() - t0);
  }
  return melhor;
}

}  // namespace bench
