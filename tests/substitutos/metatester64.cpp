// Stand-in for the MetaTrader 5 tester agent (metatester64.exe). The stand-in
// terminal (terminal64.cpp) starts it as its child from the same folder; it
// has no window and does nothing but exist (and, with "/ocupado", burn
// processor time, so that the runner's idleness meter sees work) until:
//   - it is asked to end (SIGTERM), or killed;
//   - its terminal ends (the terminal asks the kernel to kill it then);
//   - "/vida:<seconds>" have passed (default 60), so that it never outlives a
//     test.
// On Windows it has no window: the terminal ends it with TerminateProcess,
// and it watches its terminal's process to end with it.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <tlhelp32.h>

#include <thread>
#else
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <string>

namespace {
#ifdef _WIN32
volatile int fim = 0;

// The process that started this one, held open so its end can be seen.
HANDLE abrir_pai() {
  DWORD proprio = ::GetCurrentProcessId(), pai = 0;
  HANDLE s = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(s, &e); ok; ok = ::Process32NextW(s, &e))
    if (e.th32ProcessID == proprio) pai = e.th32ParentProcessID;
  ::CloseHandle(s);
  return pai ? ::OpenProcess(SYNCHRONIZE, FALSE, pai) : nullptr;
}
#else
volatile sig_atomic_t fim = 0;
void ao_sigterm(int) { fim = 1; }
#endif

double mono() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  HANDLE pai = abrir_pai();
  auto com_o_pai = [&] { return !pai || ::WaitForSingleObject(pai, 0) == WAIT_TIMEOUT; };
  auto pausa = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
#else
  ::signal(SIGTERM, ao_sigterm);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_UNBLOCK, &term, nullptr);  // the terminal starts it with SIGTERM blocked
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  pid_t pai = ::getppid();
  auto com_o_pai = [&] { return ::getppid() == pai; };
  auto pausa = [] { ::usleep(10000); };
#endif
  bool ocupado = false;
  double vida = 60;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "/ocupado") ocupado = true;
    if (a.rfind("/vida:", 0) == 0) vida = std::atof(a.c_str() + 6);
  }
  double inicio = mono();
  volatile double x = 1.0;
  while (!fim && mono() - inicio < vida && com_o_pai()) {
    if (ocupado) {
      double ate = mono() + 0.01;
      while (mono() < ate)
        for (int i = 0; i < 20000; ++i) x = x * 1.0000001 + 0.0000001;
    } else {
      pausa();
    }
  }
  return 0;
}
