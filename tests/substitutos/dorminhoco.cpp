// A program that sleeps until it is ended, standing in for a test terminal or
// a tester agent in tests against real processes.
//
// On start it touches a few megabytes (so it has resident memory), writes its
// arguments, one per line, to "dorminhoco.txt" in its working folder (so a
// test can see the folder and the argument vector it was given), and then
// sleeps. Options among its arguments:
//   --ignora-term   a close request (SIGTERM) is ignored
//   --filho         it starts one child of itself that sleeps too and ends
//                   with its parent
// On Windows it has no window, so a close request reaches nothing; the child
// is started through the platform, whose job object ends it with its parent.
#ifdef _WIN32
#include <chrono>
#include <thread>

#include "quorvex/nucleo/plataforma.hpp"
#else
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  bool ignora = false, filho = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ignora-term") == 0) ignora = true;
    if (std::strcmp(argv[i], "--filho") == 0) filho = true;
  }
  std::vector<char> memoria(8 << 20);
  for (size_t i = 0; i < memoria.size(); i += 4096) memoria[i] = static_cast<char>(i);
#ifdef _WIN32
  (void)ignora;
  namespace pf = quorvex::plataforma;
  std::unique_ptr<pf::Processo> menor;
  if (filho) menor = pf::sistema().abrir(pf::Abertura{{pf::texto_utf8(pf::caminho_utf8(argv[0]))}, {}, {}});
  {
    std::ofstream f("dorminhoco.txt.tmp", std::ios::binary);  // LF line ends, as on POSIX
    for (int i = 0; i < argc; ++i) f << argv[i] << "\n";
  }
  std::remove("dorminhoco.txt");
  std::rename("dorminhoco.txt.tmp", "dorminhoco.txt");
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
#else
  if (ignora) ::signal(SIGTERM, SIG_IGN);
  if (filho && ::fork() == 0) {
    // The child never outlives its parent.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) return 0;
    while (true) ::pause();
  }
  {
    std::ofstream f("dorminhoco.txt.tmp");
    for (int i = 0; i < argc; ++i) f << argv[i] << "\n";
  }
  ::rename("dorminhoco.txt.tmp", "dorminhoco.txt");
  while (true) ::pause();
#endif
}
