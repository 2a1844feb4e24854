// Stand-in for the MetaTrader 5 tester agent (metatester64.exe). The stand-in
// terminal (terminal64.cpp) starts it as its child from the same folder; it
// has no window and does nothing but exist (and, with "/ocupado", burn
// processor time, so that the runner's idleness meter sees work) until:
//   - it is asked to end (SIGTERM), or killed;
//   - its terminal ends (the terminal asks the kernel to kill it then);
//   - "/vida:<seconds>" have passed (default 60), so that it never outlives a
//     test.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {
volatile sig_atomic_t fim = 0;
void ao_sigterm(int) { fim = 1; }

double mono() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGTERM, ao_sigterm);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_UNBLOCK, &term, nullptr);  // the terminal starts it with SIGTERM blocked
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  pid_t pai = ::getppid();
  bool ocupado = false;
  double vida = 60;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "/ocupado") ocupado = true;
    if (a.rfind("/vida:", 0) == 0) vida = std::atof(a.c_str() + 6);
  }
  double inicio = mono();
  volatile double x = 1.0;
  while (!fim && mono() - inicio < vida && ::getppid() == pai) {
    if (ocupado) {
      double ate = mono() + 0.01;
      while (mono() < ate)
        for (int i = 0; i < 20000; ++i) x = x * 1.0000001 + 0.0000001;
    } else {
      ::usleep(10000);
    }
  }
  return 0;
}
