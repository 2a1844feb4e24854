// Holds ports for a test written in another language (tests/js/apoio.mjs),
// so that every test of the suite reserves its ports one way
// (comum/portas.hpp) and no two of them, C++ or JavaScript, pick the same.
//
//   porta_reservada [N]
//
// Reserves a run of N ports (1 when absent), writes the base port on a line
// of its own to standard output (the ports are base + 1 ... base + N), and
// keeps them reserved until its standard input ends: the test's end of the
// pipe closes when the test releases them or ends, however it ends. Status
// 1, with nothing written, when no run of ports was found.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "portas.hpp"

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1;
  const std::optional<int> base = substitutos::reservar_portas(n);
  if (!base) return 1;
  std::printf("%d\n", *base);
  std::fflush(stdout);
  char buf[256];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  return 0;
}
