// Stand-in for the MetaTrader 5 terminal (terminal64.exe) of a portable test
// terminal. Tests copy this program into a temporary terminal folder as
// "terminal64.exe", next to the stand-in tester agent (metatester64 copied as
// "metatester64.exe"), and start it the way the runner does:
//
//   terminal64.exe /portable /config:<full path of the test's .ini>
//
// or, as the trader or the login check opens it, with "/portable" alone: it
// then logs into the account of its Config\common.ini (see the login keys)
// and stays open until it is closed or its life limit ends it. On a polite
// close (SIGTERM, as a click on the close box) it first writes its saved
// logins, Config\accounts.dat, as the real terminal does, then ends. Opened
// that way while config\assistant.ini switches its MCP server on, it also
// serves the tester through that server (see "the MCP server" below). Its
// folders are found without letter case, as on Windows ("config" and
// "Config" are one folder).
//
// It reads the UTF-16 .ini (section [Tester]: Expert, Symbol, Period,
// FromDate, ToDate, Deposit, Currency, Leverage, Model, Optimization,
// ExpertParameters, Report), reads the robot inputs from
// MQL5/Profiles/Tester/<ExpertParameters>, writes day-log lines into
// logs/YYYYMMDD.log (UTF-16LE, tab-separated: code, level, time, source,
// message), starts its tester agent as a child process, "tests" for a while
// and writes the report the .ini names, relative to its own folder ("\" read as
// "/"): "<Report>.htm" for a single test (UTF-16LE with byte-order mark, the
// tester's two-table layout, deals that follow deterministically from the
// test's inputs) or "<Report>.xml" for an optimization (the UTF-8 SpreadsheetML
// sheet of passes), plus four .png images named after the report. Then it
// stops its agent and ends, as ShutdownTerminal=1 asks.
//
// Scenario file
// -------------
// "cenario.txt" beside the program (UTF-8, optional) chooses what it does. One
// "key=value" per line; blank lines and lines starting with "#" are ignored.
// Keys are grouped in sections; a section applies when all of its conditions
// hold, and later sections that apply override keys of earlier ones. Keys
// before the first section always apply.
//
//   [*]                 always
//   [texto]             the test id (the .ini file name without ".ini")
//                       contains "texto"
//   [@T2]               this terminal's folder is named T2
//   [texto @T2]         both (any number of space-separated conditions)
//
// Keys (defaults in parentheses):
//   agente_atraso_s=S   seconds from the start to the agent's start (0)
//   sem_agente=1        never start the tester agent; stay open, idle (0)
//   agente_invisivel=1  test and write the report as usual but never start
//                       the agent, as a test so short that its agent comes
//                       and goes between two looks of the runner (0)
//   sair_logo=1         end at once after the login line (a failed one
//                       included): no agent, no report, exit status
//                       codigo_saida (0)
//   login=MODO          ok | falha | nenhum: the "Network" line written for
//                       the Login=/Server= of Config\common.ini (1000123 and
//                       Substituto-Demo when absent): "'<conta>': authorized
//                       on <server> through <login_ponto>", "'<conta>':
//                       authorization on <server> failed (<login_motivo>)"
//                       (then no agent starts and it stays open), or no line
//                       at all (ok)
//   login_motivo=TEXTO  the reason of a refusal (Invalid account)
//   login_ponto=TEXTO   the access point of a login (Access Point EU 1)
//   login_atraso_s=S    seconds from the start to the login line (0)
//   duracao_s=S         seconds of "testing" with the agent running (0.2)
//   ocupado=1           burn processor time in every wait, terminal and
//                       agent, so the runner's idleness meter sees work (0)
//   travar=1            never finish the test: stay in the test phase (idle,
//                       or busy with ocupado=1) until closed or killed (0)
//   relatorio_parcial=1 with travar=1, first write the report cut short (0)
//   relatorio=MODO      completo | truncado (cut, no closing tag) | nenhum |
//                       sem_simbolo (no deal and no mention of the symbol)
//                       (completo)
//   relatorio_arquivo=CAMINHO  the report's bytes are those of this file (a
//                       real tester report or sheet, written as it is: a
//                       single test's .htm or an optimization's .xml by the
//                       test's kind) in place of the made-up one; "truncado"
//                       cuts it and "nenhum" writes none as usual (none)
//   imagens=0           write no .png images (1)
//   ficar_aberto=1      after the report, end the agent but keep the terminal
//                       open (idle) until closed or killed (0)
//   agente_fica=1       after the report, keep both the agent and the
//                       terminal open (idle) until closed or killed (0)
//   fechar_educado=MODO honrar | ignorar: what a polite close request
//                       (SIGTERM) does (honrar: end the agent, log, exit 0)
//   cair=1              crash in the middle of the test: end abruptly with
//                       status 3, no report (the agent dies with it) (0)
//   cair_apos_s=S       seconds into the test phase before the crash
//                       (half of duracao_s)
//   codigo_saida=N      exit status of a normal end (0)
//   vida_max_s=S        safety net: whatever the scenario, end after S
//                       seconds so that no stand-in outlives a test (60)
//   carimbos=CAMINHO    file for the stamps (carimbos.txt in the folder)
//
// Stamps
// ------
// Each stamp is one line appended (one write, O_APPEND) to the stamps file:
//   <epoch seconds, 6 decimals> TAB <folder name> TAB <pid> TAB <test id>
//   TAB <event> TAB <1 for an optimization, else 0>
// Events: "inicio" (first thing at start), "agente" (right before the agent
// is started), "relatorio" (report written), "caiu" (just before a crash),
// "fim" (just before a normal or polite end). A run that was killed has no
// "fim". The runner holds its starting line from before "inicio" until after
// "agente", so over all terminals the [inicio, agente] intervals never overlap;
// the [inicio, fim] intervals of optimizations never overlap either.
// On Windows the polite close is a WM_CLOSE to its window (a visible
// top-level window, shown as its starter asks: minimised without focus, as
// the runner starts it), and the agent is started through the platform, whose
// job object ends it with the terminal.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <process.h>

#include <memory>
#include <thread>
#else
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <xlsxwriter.h>

#include "quorvex/execucao/conta.hpp"
#include "quorvex/execucao/mcp_config.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/testes/teste.hpp"
#include "servidor_mcp.hpp"

namespace fs = std::filesystem;
using quorvex::fixo;

namespace {

#ifdef _WIN32
volatile LONG pedido_fechar = 0;
bool ignorar_fechar_janela = false;

LRESULT CALLBACK janela_terminal(HWND j, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_CLOSE) {
    if (!ignorar_fechar_janela) pedido_fechar = 1;
    return 0;
  }
  return ::DefWindowProcW(j, m, w, l);
}

// The terminal's main window, with its own message loop.
void abrir_janela() {
  std::thread([] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = janela_terminal;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"SubstitutoTerminal64";
    ::RegisterClassW(&wc);
    HWND j = ::CreateWindowExW(0, wc.lpszClassName, L"MetaTrader 5 (substituto)", WS_OVERLAPPEDWINDOW, 0, 0, 320, 200,
                               nullptr, nullptr, wc.hInstance, nullptr);
    if (!j) return;
    // As the parent asked (minimised, without the focus); wine ignores the
    // request behind SW_SHOWDEFAULT, so it is read from the startup info here.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    ::GetStartupInfoW(&si);
    ::ShowWindow(j, (si.dwFlags & STARTF_USESHOWWINDOW) ? si.wShowWindow : SW_SHOWDEFAULT);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }).detach();
}

int meu_pid() { return _getpid(); }
void pausa_curta() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }
#else
volatile sig_atomic_t pedido_fechar = 0;
void ao_sigterm(int) { pedido_fechar = 1; }
int meu_pid() { return ::getpid(); }
void pausa_curta() { ::usleep(10000); }
#endif

double agora() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}
double mono() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- scenario

using Chaves = std::map<std::string, std::string>;

Chaves ler_cenario(const fs::path& arquivo, const std::string& id, const std::string& pasta_nome) {
  Chaves c;
  std::ifstream f(arquivo);
  std::string linha;
  bool vale = true;
  while (std::getline(f, linha)) {
    linha = quorvex::aparar(linha);
    if (linha.empty() || linha[0] == '#') continue;
    if (linha.front() == '[' && linha.back() == ']') {
      vale = true;
      for (const auto& cond : quorvex::dividir_brancos(linha.substr(1, linha.size() - 2))) {
        if (cond == "*") continue;
        if (cond[0] == '@') {
          if (cond.substr(1) != pasta_nome) vale = false;
        } else if (id.find(cond) == std::string::npos) {
          vale = false;
        }
      }
      continue;
    }
    size_t eq = linha.find('=');
    if (!vale || eq == std::string::npos) continue;
    c[quorvex::aparar(linha.substr(0, eq))] = quorvex::aparar(linha.substr(eq + 1));
  }
  return c;
}

struct Cenario {
  double agente_atraso_s = 0;
  bool sem_agente = false;
  std::string login = "ok";
  std::string login_motivo = "Invalid account";
  std::string login_ponto = "Access Point EU 1";
  double login_atraso_s = 0;
  double duracao_s = 0.2;
  bool ocupado = false;
  bool travar = false;
  bool relatorio_parcial = false;
  std::string relatorio = "completo";
  std::string relatorio_arquivo;
  bool imagens = true;
  bool ficar_aberto = false;
  bool agente_fica = false;
  bool agente_invisivel = false;
  bool sair_logo = false;
  bool ignorar_fechar = false;
  bool cair = false;
  double cair_apos_s = -1;
  int codigo_saida = 0;
  double vida_max_s = 60;
  fs::path carimbos;
};

double real(const Chaves& c, const std::string& k, double padrao) {
  auto it = c.find(k);
  if (it == c.end()) return padrao;
  auto v = quorvex::ler_float(it->second);
  return v ? *v : padrao;
}
bool sim(const Chaves& c, const std::string& k, bool padrao) {
  auto it = c.find(k);
  if (it == c.end()) return padrao;
  return it->second == "1" || it->second == "sim" || it->second == "true";
}
std::string texto(const Chaves& c, const std::string& k, const std::string& padrao) {
  auto it = c.find(k);
  return it == c.end() ? padrao : it->second;
}

Cenario montar_cenario(const Chaves& c, const fs::path& pasta) {
  Cenario s;
  s.agente_atraso_s = real(c, "agente_atraso_s", 0);
  s.sem_agente = sim(c, "sem_agente", false);
  s.login = texto(c, "login", "ok");
  s.login_motivo = texto(c, "login_motivo", "Invalid account");
  s.login_ponto = texto(c, "login_ponto", "Access Point EU 1");
  s.login_atraso_s = real(c, "login_atraso_s", 0);
  s.duracao_s = real(c, "duracao_s", 0.2);
  s.ocupado = sim(c, "ocupado", false);
  s.travar = sim(c, "travar", false);
  s.relatorio_parcial = sim(c, "relatorio_parcial", false);
  s.relatorio = texto(c, "relatorio", "completo");
  s.relatorio_arquivo = texto(c, "relatorio_arquivo", "");
  s.imagens = sim(c, "imagens", true);
  s.ficar_aberto = sim(c, "ficar_aberto", false);
  s.agente_fica = sim(c, "agente_fica", false);
  s.agente_invisivel = sim(c, "agente_invisivel", false);
  s.sair_logo = sim(c, "sair_logo", false);
  s.ignorar_fechar = texto(c, "fechar_educado", "honrar") == "ignorar";
  s.cair = sim(c, "cair", false);
  s.cair_apos_s = real(c, "cair_apos_s", s.duracao_s / 2);
  s.codigo_saida = static_cast<int>(real(c, "codigo_saida", 0));
  s.vida_max_s = real(c, "vida_max_s", 60);
  std::string cam = texto(c, "carimbos", "");
  s.carimbos = cam.empty() ? pasta / "carimbos.txt" : quorvex::plataforma::caminho_utf8(cam);
  return s;
}

// ---------------------------------------------------------------- files

void acrescentar(const fs::path& arq, const std::string& bytes) {
  try {
    quorvex::plataforma::acrescentar_arquivo(arq, bytes);  // one write
  } catch (...) {
  }
}

void gravar(const fs::path& arq, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(arq.parent_path(), ec);
  std::ofstream f(arq, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string utf16(const std::string& utf8) { return "\xFF\xFE" + quorvex::utf8_para_utf16le(utf8); }

// ---------------------------------------------------------------- state

struct Estado {
  fs::path pasta;
  std::string pasta_nome;
  std::string id;
  bool otimizacao = false;
  Cenario cen;
#ifdef _WIN32
  std::unique_ptr<quorvex::plataforma::Processo> agente;
#else
  pid_t agente = 0;
#endif
  double inicio_mono = 0;
  fs::path log_dir;
};

Estado E;

void carimbo(const std::string& evento) {
  char t[64];
  std::snprintf(t, sizeof t, "%.6f", agora());
  std::string linha = std::string(t) + "\t" + E.pasta_nome + "\t" + std::to_string(meu_pid()) + "\t" + E.id +
                      "\t" + evento + "\t" + (E.otimizacao ? "1" : "0") + "\n";
  acrescentar(E.cen.carimbos, linha);
}

// One day-log line: code, level, time, source, message.
void log_dia(const std::string& fonte, const std::string& msg) {
  using namespace std::chrono;
  auto agora_tp = system_clock::now();
  const double t = duration<double>(agora_tp.time_since_epoch()).count();
  const quorvex::plataforma::DataHora tm = quorvex::plataforma::hora_local(t);
  int ms = static_cast<int>(duration_cast<milliseconds>(agora_tp.time_since_epoch()).count() % 1000);
  char dia[16], hora[32];
  std::snprintf(dia, sizeof dia, "%04d%02d%02d", tm.ano, tm.mes, tm.dia);
  std::snprintf(hora, sizeof hora, "%02d:%02d:%02d.%03d", tm.hora, tm.minuto, tm.segundo, ms);
  static const char* CODIGOS[] = {"QO", "DI", "ER", "PJ", "OG", "NF", "PK", "LL", "FG", "EN"};
  static int n = 0;
  std::string linha = std::string(CODIGOS[n++ % 10]) + "\t0\t" + hora + "\t" + fonte + "\t" + msg + "\r\n";
  std::error_code ec;
  fs::create_directories(E.log_dir, ec);
  fs::path arq = E.log_dir / (std::string(dia) + ".log");
  bool novo = !fs::exists(arq, ec);
  acrescentar(arq, (novo ? std::string("\xFF\xFE") : std::string()) + quorvex::utf8_para_utf16le(linha));
}

// ---------------------------------------------------------------- agent and ends

#ifdef _WIN32
void parar_agente() {
  if (!E.agente) return;
  try {
    quorvex::plataforma::sistema().encerrar(E.agente->pid());
  } catch (...) {
  }
  E.agente->esperar(5);
  E.agente.reset();
}

void colher_agente() {
  if (E.agente && E.agente->terminou()) E.agente.reset();
}
#else
void colher_agente() {
  if (E.agente > 0) {  // an agent that ended by itself is reaped
    pid_t r = ::waitpid(E.agente, nullptr, WNOHANG);
    if (r == E.agente) E.agente = 0;
  }
}

void parar_agente() {
  if (E.agente <= 0) return;
  ::kill(E.agente, SIGTERM);
  double limite = mono() + 2.0;
  while (mono() < limite) {
    int st = 0;
    pid_t r = ::waitpid(E.agente, &st, WNOHANG);
    if (r == E.agente || r < 0) {
      E.agente = 0;
      return;
    }
    ::usleep(10000);
  }
  ::kill(E.agente, SIGKILL);
  ::waitpid(E.agente, nullptr, 0);
  E.agente = 0;
}
#endif

void parar_mcp();

[[noreturn]] void encerrar(int codigo) {
  parar_mcp();
  parar_agente();
  log_dia("Terminal", "exit with code " + std::to_string(codigo));
  log_dia("Terminal", "shutdown with " + std::to_string(codigo));
  carimbo("fim");
  std::exit(codigo);
}

// The saved logins the real terminal writes when it closes: opaque bytes
// here, new on every close.
void gravar_contas() {
  quorvex::conta::Login l = quorvex::conta::ler_ini(E.pasta);
  gravar(quorvex::plataforma::caminho_windows(E.pasta, "Config\\accounts.dat"),
         "contas salvas do substituto\n" + l.conta + "@" + l.servidor + "\n" + fixo(agora(), 6) + "\n");
}

[[noreturn]] void fechar_educado() {
  gravar_contas();
  encerrar(0);
}

[[noreturn]] void cair() {
  carimbo("caiu");
  std::_Exit(3);  // no clean-up: the agent dies with its parent
}

void queimar(double segundos) {
  double fim = mono() + segundos;
  volatile double x = 1.0;
  while (mono() < fim)
    for (int i = 0; i < 20000; ++i) x = x * 1.0000001 + 0.0000001;
}

// Waits `segundos` (negative: for ever), in small steps, honouring the polite
// close and the life limit. `ate_queda` >= 0 crashes at that moment.
void esperar(double segundos, double ate_queda = -1) {
  double inicio = mono();
  while (segundos < 0 || mono() - inicio < segundos) {
    if (pedido_fechar && !E.cen.ignorar_fechar) fechar_educado();
    if (mono() - E.inicio_mono >= E.cen.vida_max_s) encerrar(0);
    if (ate_queda >= 0 && mono() - inicio >= ate_queda) cair();
    colher_agente();
    if (E.cen.ocupado)
      queimar(0.01);
    else
      pausa_curta();
  }
}

void iniciar_agente() {
  fs::path exe = E.pasta / "metatester64.exe";
  std::error_code ec;
  if (!fs::exists(exe, ec)) {
    log_dia("Tester", "cannot start tester agent: metatester64.exe not found");
    return;
  }
#ifdef _WIN32
  std::vector<std::string> args = {quorvex::plataforma::texto_utf8(exe), "/vida:" + std::to_string(E.cen.vida_max_s)};
  if (E.cen.ocupado) args.push_back("/ocupado");
  try {
    E.agente = quorvex::plataforma::sistema().abrir(
        quorvex::plataforma::Abertura{args, E.pasta, quorvex::plataforma::Janela::SEM_JANELA});
  } catch (const std::exception& e) {
    log_dia("Tester", std::string("cannot start tester agent: ") + e.what());
  }
}
#else
  pid_t pai = ::getpid();
  // A close request sent right after the start must reach the agent itself,
  // not this program's handler in the child before the agent's own program
  // runs: SIGTERM stays blocked across the start, and the agent unblocks it
  // once its handler is in place.
  sigset_t term, antes;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, &antes);
  pid_t p = ::fork();
  if (p < 0) {
    ::sigprocmask(SIG_SETMASK, &antes, nullptr);
    return;
  }
  if (p == 0) {
    ::signal(SIGTERM, SIG_DFL);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != pai) ::_exit(0);
    std::string vida = "/vida:" + std::to_string(E.cen.vida_max_s);
    std::vector<const char*> argv = {"metatester64.exe", vida.c_str()};
    if (E.cen.ocupado) argv.push_back("/ocupado");
    argv.push_back(nullptr);
    ::execv(exe.c_str(), const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  E.agente = p;
  ::sigprocmask(SIG_SETMASK, &antes, nullptr);
}
#endif

// ---------------------------------------------------------------- deterministic numbers

struct Gerador {
  std::uint64_t s;
  std::uint64_t proximo() {  // splitmix64
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::int64_t entre(std::int64_t a, std::int64_t b) {  // inclusive
    return a + static_cast<std::int64_t>(proximo() % static_cast<std::uint64_t>(b - a + 1));
  }
};

std::uint64_t fnv1a(const std::string& s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t dias_civis(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool ler_data(const std::string& t, std::int64_t& dias) {
  int y = 0;
  unsigned m = 0, d = 0;
  if (std::sscanf(t.c_str(), "%d.%u.%u", &y, &m, &d) != 3 || m < 1 || m > 12 || d < 1 || d > 31) return false;
  dias = dias_civis(y, m, d);
  return true;
}

std::string data_hora(std::int64_t segundos) {
  std::time_t tt = static_cast<std::time_t>(segundos);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &tt);
#else
  gmtime_r(&tt, &tm);
#endif
  char b[32];
  std::strftime(b, sizeof b, "%Y.%m.%d %H:%M:%S", &tm);
  return b;
}

// Money as the tester prints it: a plain space between thousands.
std::string dinheiro(double x) {
  std::string s = fixo(x, 2);
  bool neg = !s.empty() && s[0] == '-';
  std::string inteiro = s.substr(neg ? 1 : 0, s.find('.') - (neg ? 1 : 0));
  std::string resto = s.substr(s.find('.'));
  std::string out;
  for (size_t i = 0; i < inteiro.size(); ++i) {
    if (i > 0 && (inteiro.size() - i) % 3 == 0) out += ' ';
    out += inteiro[i];
  }
  return (neg ? "-" : "") + out + resto;
}

std::string escapar(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '&') o += "&amp;";
    else if (c == '<') o += "&lt;";
    else if (c == '>') o += "&gt;";
    else if (c == '"') o += "&quot;";
    else o += c;
  }
  return o;
}

// ---------------------------------------------------------------- the test

struct Entrada {
  std::string nome;
  std::string valor;
  bool otimizar = false;
  double inicio = 0, passo = 0, fim = 0;
};

struct Teste {
  Chaves ini;
  std::vector<Entrada> entradas;
  std::string expert_nome;
  std::string simbolo;
  std::string periodo;
  std::string de, ate;
  double deposito = 10000;
  std::string moeda = "USD";
  std::string alavancagem = "100";
  int modelo = 4;
  std::uint64_t semente = 0;
};

// `set_explicito`: the inputs file a terminal-MCP start names, in place of
// the .ini's ExpertParameters.
Teste ler_teste(const fs::path& ini, const fs::path& set_explicito = {}) {
  Teste t;
  for (const auto& l : quorvex::ler_utf16(ini)) {
    size_t eq = l.find('=');
    if (l.empty() || l[0] == '[' || eq == std::string::npos) continue;
    t.ini[quorvex::aparar(l.substr(0, eq))] = quorvex::aparar(l.substr(eq + 1));
  }
  std::string expert = quorvex::substituir(texto(t.ini, "Expert", "Robo.ex5"), "\\", "/");
  t.expert_nome = quorvex::plataforma::texto_utf8(quorvex::plataforma::caminho_utf8(expert).stem());
  t.simbolo = texto(t.ini, "Symbol", "");
  t.periodo = texto(t.ini, "Period", "H1");
  t.de = texto(t.ini, "FromDate", "2020.01.01");
  t.ate = texto(t.ini, "ToDate", "2020.12.31");
  t.deposito = real(t.ini, "Deposit", 10000);
  t.moeda = texto(t.ini, "Currency", "USD");
  t.alavancagem = texto(t.ini, "Leverage", "100");
  t.modelo = static_cast<int>(real(t.ini, "Model", 4));

  std::string set_texto;
  std::string set_nome = set_explicito.empty() ? texto(t.ini, "ExpertParameters", "") : set_explicito.string();
  fs::path set = set_explicito.empty()
                     ? quorvex::plataforma::caminho_windows(E.pasta, "MQL5\\Profiles\\Tester\\" + set_nome)
                     : set_explicito;
  std::error_code ec;
  if (!set_nome.empty() && fs::exists(set, ec)) {
    for (const auto& l : quorvex::ler_utf16(set)) {
      if (l.empty() || l[0] == ';') continue;
      size_t eq = l.find('=');
      if (eq == std::string::npos) continue;
      set_texto += l + "\n";
      Entrada e;
      e.nome = l.substr(0, eq);
      auto partes = quorvex::dividir(std::string_view(l).substr(eq + 1), "||");
      e.valor = partes[0];
      if (partes.size() >= 5 && partes[4] == "Y") {
        e.otimizar = true;
        e.inicio = quorvex::ler_float(partes[1]).value_or(0);
        e.passo = quorvex::ler_float(partes[2]).value_or(1);
        e.fim = quorvex::ler_float(partes[3]).value_or(e.inicio);
      }
      t.entradas.push_back(e);
    }
  }
  t.semente = fnv1a(expert + "|" + t.simbolo + "|" + t.periodo + "|" + t.de + "|" + t.ate + "|" +
                    texto(t.ini, "Deposit", "") + "|" + std::to_string(t.modelo) + "|" + t.moeda + "|" +
                    t.alavancagem + "|" + set_texto);
  return t;
}

struct Negocio {
  std::int64_t entrada = 0, saida = 0;
  bool compra = true;
  double preco_entrada = 0, preco_saida = 0;
  double lucro = 0, swap = 0;
};

std::vector<Negocio> negocios(const Teste& t) {
  Gerador g{t.semente};
  std::int64_t d0 = 0, d1 = 0;
  if (!ler_data(t.de, d0)) d0 = dias_civis(2020, 1, 1);
  if (!ler_data(t.ate, d1) || d1 < d0) d1 = d0 + 30;
  std::int64_t ini = d0 * 86400, span = (d1 - d0 + 1) * 86400;
  int n = static_cast<int>(g.entre(4, 12));
  std::int64_t fatia = span / n;
  double base = 1.0 + static_cast<double>(g.entre(0, 60000)) / 100000.0;
  std::vector<Negocio> v;
  for (int i = 0; i < n; ++i) {
    Negocio ng;
    ng.entrada = ini + i * fatia + g.entre(0, std::max<std::int64_t>(1, fatia / 2));
    ng.saida = ng.entrada + g.entre(600, std::max<std::int64_t>(601, std::min<std::int64_t>(fatia / 3, 172800)));
    ng.compra = g.entre(0, 1) == 0;
    ng.lucro = static_cast<double>(g.entre(-8000, 12000)) / 100.0;
    ng.swap = g.entre(0, 3) == 0 ? -static_cast<double>(g.entre(1, 150)) / 100.0 : 0.0;
    ng.preco_entrada = quorvex::arredondar(base * (1.0 + static_cast<double>(g.entre(-500, 500)) / 10000.0), 5);
    double mov = ng.lucro / 10000.0;
    ng.preco_saida = quorvex::arredondar(ng.preco_entrada + (ng.compra ? mov : -mov), 5);
    v.push_back(ng);
  }
  return v;
}

std::string modelo_texto(int m) {
  switch (m) {
    case 0: return "Every tick";
    case 1: return "1 minute OHLC";
    case 2: return "Open prices only";
    case 3: return "Math calculations";
    default: return "Every tick based on real ticks";
  }
}

struct Linhas {
  std::vector<std::string> v;
  Linhas& operator<<(const std::string& s) {
    v.push_back(s);
    return *this;
  }
  std::string texto() const { return quorvex::juntar(v, "\r\n") + "\r\n"; }
};

std::string linha_cfg(const std::string& rotulo, const std::string& valor) {
  return "   <tr align=\"right\">\r\n      <td nowrap colspan=\"3\">" + escapar(rotulo) +
         "</td>\r\n      <td nowrap colspan=\"10\" align=\"left\"><b>" + escapar(valor) + "</b></td>\r\n   </tr>";
}

std::string linha_res(const std::vector<std::pair<std::string, std::string>>& pares) {
  std::string s = "   <tr align=\"right\">";
  for (size_t i = 0; i < pares.size(); ++i) {
    s += "\r\n      <td nowrap colspan=\"3\">" + escapar(pares[i].first) + "</td>";
    s += std::string("\r\n      <td nowrap") + (i + 1 == pares.size() && pares.size() == 3 ? " colspan=\"2\"" : "") +
         "><b>" + escapar(pares[i].second) + "</b></td>";
  }
  return s + "\r\n   </tr>";
}

std::string pct(double x) { return fixo(x, 2) + "%"; }

std::string relatorio_htm(const Teste& t, bool com_simbolo) {
  std::vector<Negocio> ns = com_simbolo ? negocios(t) : std::vector<Negocio>{};
  const std::string sim = com_simbolo ? t.simbolo : "";
  const std::string nome = fs::path(quorvex::substituir(texto(t.ini, "Report", E.id), "\\", "/")).filename().string();

  // Figures of the results block, from the deals.
  double saldo = t.deposito, pico = t.deposito, dd_max = 0, dd_pct = 0, minimo = t.deposito;
  double bruto_lucro = 0, bruto_perda = 0, maior_lucro = 0, maior_perda = 0, swap_total = 0;
  int ganhos = 0, perdas = 0, compras = 0, compras_g = 0, vendas = 0, vendas_g = 0;
  for (const auto& n : ns) {
    double r = n.lucro + n.swap;
    saldo += r;
    swap_total += n.swap;
    if (r >= 0) {
      bruto_lucro += r;
      ++ganhos;
      maior_lucro = std::max(maior_lucro, r);
    } else {
      bruto_perda += r;
      ++perdas;
      maior_perda = std::min(maior_perda, r);
    }
    (n.compra ? compras : vendas)++;
    if (r > 0) (n.compra ? compras_g : vendas_g)++;
    pico = std::max(pico, saldo);
    minimo = std::min(minimo, saldo);
    if (pico - saldo > dd_max) {
      dd_max = pico - saldo;
      dd_pct = dd_max / pico * 100;
    }
  }
  double liquido = saldo - t.deposito;
  int total = static_cast<int>(ns.size());
  auto razao = [](int a, int b) { return b == 0 ? 0.0 : 100.0 * a / b; };

  Linhas h;
  h << "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" \"http://www.w3.org/TR/html4/loose.dtd\">"
    << "<html>" << "  <head>" << "    <title>Strategy Tester Report</title>"
    << "    <meta name=\"generator\" content=\"strategy tester\">" << "  </head>" << "<body>" << "<div align=\"center\">"
    << "<table cellspacing=\"1\" cellpadding=\"3\" border=\"0\">"
    << "   <tr align=\"center\">"
    << "      <td colspan=\"13\"><div style=\"font: 14pt Tahoma\"><b>Strategy Tester Report</b><br></div></td>"
    << "   </tr>"
    << "   <tr align=\"center\">"
    << "      <td colspan=\"13\"><div style=\"font: 10pt Tahoma\"><b>Substituto-Demo (Build 4157)</b><br></div></td>"
    << "   </tr>"
    << "   <tr>" << "      <td nowrap style=\"height: 10px\"></td>" << "    </tr>"
    << "   <tr>" << "      <td colspan=\"13\" align=\"center\"><div style=\"font: 10pt Tahoma\"><b>Settings</b></div></td>"
    << "   </tr>";
  h << linha_cfg("Expert:", t.expert_nome) << linha_cfg("Symbol:", sim)
    << linha_cfg("Period:", t.periodo + " (" + t.de + " - " + t.ate + ")");
  if (t.entradas.empty()) {
    h << linha_cfg("Inputs:", "");
  } else {
    for (size_t i = 0; i < t.entradas.size(); ++i)
      h << linha_cfg(i == 0 ? "Inputs:" : "", t.entradas[i].nome + "=" + t.entradas[i].valor);
  }
  h << linha_cfg("Company:", "Substituto Ltd.") << linha_cfg("Currency:", t.moeda)
    << linha_cfg("Initial Deposit:", dinheiro(t.deposito)) << linha_cfg("Leverage:", "1:" + t.alavancagem);
  h << "   <tr>" << "      <td nowrap style=\"height: 10px\"></td>" << "    </tr>"
    << "   <tr>" << "      <td colspan=\"13\" align=\"center\"><div style=\"font: 10pt Tahoma\"><b>Results</b></div></td>"
    << "   </tr>";
  h << "   <tr align=\"right\">\r\n      <td nowrap colspan=\"3\">History Quality:</td>\r\n      <td nowrap><b>" +
           std::string(t.modelo == 4 ? "100% real ticks" : "n/a") + "</b></td>\r\n   </tr>";
  h << linha_res({{"Bars:", std::to_string(1000 + t.semente % 90000)},
                  {"Ticks:", std::to_string(100000 + t.semente % 9000000)},
                  {"Symbols:", "1"}});
  h << linha_res({{"Total Net Profit:", dinheiro(liquido)},
                  {"Balance Drawdown Absolute:", dinheiro(t.deposito - minimo)},
                  {"Equity Drawdown Absolute:", dinheiro(t.deposito - minimo)}});
  h << linha_res({{"Gross Profit:", dinheiro(bruto_lucro)},
                  {"Balance Drawdown Maximal:", dinheiro(dd_max) + " (" + pct(dd_pct) + ")"},
                  {"Equity Drawdown Maximal:", dinheiro(dd_max) + " (" + pct(dd_pct) + ")"}});
  h << linha_res({{"Gross Loss:", dinheiro(bruto_perda)},
                  {"Balance Drawdown Relative:", pct(dd_pct) + " (" + dinheiro(dd_max) + ")"},
                  {"Equity Drawdown Relative:", pct(dd_pct) + " (" + dinheiro(dd_max) + ")"}});
  h << linha_res({{"Profit Factor:", bruto_perda < 0 ? fixo(bruto_lucro / -bruto_perda, 2) : ""},
                  {"Expected Payoff:", total ? dinheiro(liquido / total) : "0.00"},
                  {"Margin Level:", "1000.00%"}});
  h << linha_res({{"Recovery Factor:", dd_max > 0 ? fixo(liquido / dd_max, 2) : "0.00"},
                  {"Sharpe Ratio:", "0.00"},
                  {"Z-Score:", "0.00 (0.00%)"}});
  h << linha_res({{"Total Trades:", std::to_string(total)},
                  {"Short Trades (won %):", std::to_string(vendas) + " (" + pct(razao(vendas_g, vendas)) + ")"},
                  {"Long Trades (won %):", std::to_string(compras) + " (" + pct(razao(compras_g, compras)) + ")"}});
  h << linha_res({{"Total Deals:", std::to_string(2 * total)},
                  {"Profit Trades (% of total):", std::to_string(ganhos) + " (" + pct(razao(ganhos, total)) + ")"},
                  {"Loss Trades (% of total):", std::to_string(perdas) + " (" + pct(razao(perdas, total)) + ")"}});
  h << "   <tr align=\"right\">\r\n      <td nowrap colspan=\"4\"></td>\r\n      <td nowrap colspan=\"3\">Largest profit "
       "trade:</td>\r\n      <td nowrap><b>" +
           dinheiro(maior_lucro) +
           "</b></td>\r\n      <td nowrap colspan=\"3\">Largest loss trade:</td>\r\n      <td nowrap colspan=\"2\"><b>" +
           dinheiro(maior_perda) + "</b></td>\r\n   </tr>";
  for (const char* sufixo : {"", "-hst", "-mfemae", "-holding"}) {
    h << "   <tr align=\"center\">"
      << "      <th colspan=\"13\"><img src=\"" + nome + sufixo +
             ".png\" width=860 height=200 border=0 alt=\"Graph\"></th>"
      << "   </tr>";
  }
  h << "</table>";

  // Second table: Orders and Deals.
  h << "<table cellspacing=\"1\" cellpadding=\"3\" border=\"0\">" << "   <tr>";
  for (const char* w : {"90", "40", "60", "60", "60", "60", "60", "70", "70", "60", "60", "60", "100"})
    h << std::string("      <td style=\"width: ") + w + "px;\"></td>";
  h << "   </tr>"
    << "   <tr align=\"center\">"
    << "      <th colspan=\"13\" style=\"height: 25px\"><div style=\"font: 10pt Tahoma\"><b>Orders</b></div></th>"
    << "   </tr>"
    << "   <tr align=\"center\" bgcolor=\"#E5F0FC\">"
    << "      <td nowrap style=\"height: 30px\"><b>Open Time</b></td>" << "      <td nowrap><b>Order</b></td>"
    << "      <td nowrap><b>Symbol</b></td>" << "      <td nowrap><b>Type</b></td>"
    << "      <td nowrap colspan=\"2\"><b>Volume</b></td>" << "      <td nowrap><b>Price</b></td>"
    << "      <td nowrap><b>S / L</b></td>" << "      <td nowrap><b>T / P</b></td>"
    << "      <td nowrap colspan=\"2\"><b>Time</b></td>" << "      <td nowrap><b>State</b></td>"
    << "      <td nowrap><b>Comment</b></td>" << "   </tr>";
  int ordem = 2;
  bool par = false;
  auto cor = [&]() { return (par = !par) ? "#FFFFFF" : "#F7F7F7"; };
  for (const auto& n : ns) {
    for (int k = 0; k < 2; ++k) {
      bool compra = k == 0 ? n.compra : !n.compra;
      std::string hora = data_hora(k == 0 ? n.entrada : n.saida);
      h << std::string("   <tr bgcolor=\"") + cor() + "\" align=right><td>" + hora + "</td><td>" +
               std::to_string(ordem++) + "</td><td>" + escapar(sim) + "</td><td>" + (compra ? "buy" : "sell") +
               "</td><td colspan=\"2\">0.1 / 0.1</td><td>0.00000</td><td></td><td></td><td colspan=\"2\">" + hora +
               "</td><td>filled</td><td></td></tr>";
    }
  }
  h << "   <tr>" << "      <td nowrap style=\"height: 10px\"></td>" << "   </tr>"
    << "   <tr align=\"center\">"
    << "      <th colspan=\"13\" style=\"height: 25px\"><div style=\"font: 10pt Tahoma\"><b>Deals</b></div></th>"
    << "   </tr>"
    << "   <tr align=\"center\" bgcolor=\"#E5F0FC\">";
  bool primeiro = true;
  for (const char* c : {"Time", "Deal", "Symbol", "Type", "Direction", "Volume", "Price", "Order", "Commission", "Swap",
                        "Profit", "Balance", "Comment"}) {
    h << std::string("      <td nowrap") + (primeiro ? " style=\"height: 30px\"" : "") + "><b>" + c + "</b></td>";
    primeiro = false;
  }
  h << "   </tr>";
  par = false;
  std::int64_t d0 = 0;
  if (!ler_data(t.de, d0)) d0 = dias_civis(2020, 1, 1);
  h << std::string("   <tr bgcolor=\"") + cor() + "\" align=right><td>" + data_hora(d0 * 86400) +
           "</td><td>1</td><td></td><td>balance</td><td></td><td></td><td></td><td></td><td>0.00</td><td>0.00</td><td>" +
           dinheiro(t.deposito) + "</td><td>" + dinheiro(t.deposito) + "</td><td></td></tr>";
  double bal = t.deposito;
  int negocio = 2;
  for (const auto& n : ns) {
    h << std::string("   <tr bgcolor=\"") + cor() + "\" align=right><td>" + data_hora(n.entrada) + "</td><td>" +
             std::to_string(negocio) + "</td><td>" + escapar(sim) + "</td><td>" + (n.compra ? "buy" : "sell") +
             "</td><td>in</td><td>0.1</td><td>" + fixo(n.preco_entrada, 5) + "</td><td>" + std::to_string(negocio) +
             "</td><td>0.00</td><td>0.00</td><td>0.00</td><td>" + dinheiro(bal) + "</td><td>" +
             escapar(t.expert_nome) + "</td></tr>";
    ++negocio;
    bal += n.lucro + n.swap;
    std::string coment = std::string(n.lucro < 0 ? "sl " : "tp ") + fixo(n.preco_saida, 5);
    h << std::string("   <tr bgcolor=\"") + cor() + "\" align=right><td>" + data_hora(n.saida) + "</td><td>" +
             std::to_string(negocio) + "</td><td>" + escapar(sim) + "</td><td>" + (n.compra ? "sell" : "buy") +
             "</td><td>out</td><td>0.1</td><td>" + fixo(n.preco_saida, 5) + "</td><td>" + std::to_string(negocio) +
             "</td><td>0.00</td><td>" + dinheiro(n.swap) + "</td><td>" + dinheiro(n.lucro) + "</td><td>" +
             dinheiro(bal) + "</td><td>" + coment + "</td></tr>";
    ++negocio;
  }
  h << "   <tr align=\"right\">" << "      <td nowrap colspan=\"8\" style=\"height: 30px\"></td>"
    << "      <td nowrap><b>0.00</b></td>" << "      <td nowrap><b>" + dinheiro(swap_total) + "</b></td>"
    << "      <td nowrap><b>" + dinheiro(liquido - swap_total) + "</b></td>"
    << "      <td nowrap><b>" + dinheiro(bal) + "</b></td>" << "      <td nowrap></td>" << "   </tr>"
    << "   <tr>" << "      <td nowrap style=\"height: 10px\"></td>" << "   </tr>" << "</table>" << "</div>"
    << "</body>" << "</html>";
  return h.texto();
}

std::string num_xml(double x) {
  std::string s = fixo(x, 6);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string celula(const std::string& tipo, const std::string& v, const char* estilo = nullptr) {
  return std::string("<Cell") + (estilo ? std::string(" ss:StyleID=\"") + estilo + "\"" : "") + "><Data ss:Type=\"" +
         tipo + "\">" + escapar(v) + "</Data></Cell>";
}

std::string relatorio_xml(const Teste& t, bool com_simbolo) {
  std::vector<const Entrada*> otim;
  for (const auto& e : t.entradas)
    if (e.otimizar) otim.push_back(&e);
  // Combinations of the optimized inputs, at most 200.
  std::vector<std::vector<double>> combos{{}};
  for (const Entrada* e : otim) {
    std::vector<double> valores;
    double passo = e->passo > 0 ? e->passo : 1;
    for (double v = e->inicio; v <= e->fim + passo * 1e-9 && valores.size() < 50; v += passo) valores.push_back(v);
    if (valores.empty()) valores.push_back(e->inicio);
    std::vector<std::vector<double>> novas;
    for (const auto& c : combos)
      for (double v : valores) {
        if (novas.size() >= 200) break;
        auto n = c;
        n.push_back(v);
        novas.push_back(n);
      }
    combos = novas;
  }
  if (otim.empty()) combos.assign(10, {});

  struct Passe {
    int n;
    double resultado, lucro, payoff, pf, rf, sharpe, dd;
    int trades;
    std::vector<double> v;
  };
  Gerador g{t.semente};
  std::vector<Passe> ps;
  for (size_t i = 0; i < combos.size(); ++i) {
    Passe p;
    p.n = static_cast<int>(i);
    p.lucro = static_cast<double>(g.entre(-300000, 600000)) / 100.0;
    p.resultado = t.deposito + p.lucro;
    p.trades = static_cast<int>(g.entre(10, 300));
    p.payoff = p.lucro / p.trades;
    p.pf = static_cast<double>(g.entre(50, 300)) / 100.0;
    p.rf = static_cast<double>(g.entre(-100, 500)) / 100.0;
    p.sharpe = static_cast<double>(g.entre(-50, 300)) / 100.0;
    p.dd = static_cast<double>(g.entre(100, 6000)) / 100.0;
    p.v = combos[i];
    ps.push_back(p);
  }
  std::stable_sort(ps.begin(), ps.end(), [](const Passe& a, const Passe& b) { return a.resultado > b.resultado; });

  std::string titulo = t.expert_nome + " " + (com_simbolo ? t.simbolo : std::string()) + "," + t.periodo + " " + t.de +
                       "-" + t.ate;
  Linhas x;
  x << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    << "<?mso-application progid=\"Excel.Sheet\"?>"
    << "<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\""
    << "xmlns:o=\"urn:schemas-microsoft-com:office:office\""
    << "xmlns:x=\"urn:schemas-microsoft-com:office:excel\""
    << "xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\""
    << "xmlns:html=\"http://www.w3.org/TR/REC-html40\">"
    << "<DocumentProperties xmlns=\"urn:schemas-microsoft-com:office:office\">"
    << "<Title>" + escapar(titulo) + "</Title>" << "<Author>Substituto Ltd.</Author>" << "<Version>500</Version>"
    << "<Build>64</Build>" << "<Server>Substituto-Demo</Server>"
    << "<Deposit>" + num_xml(t.deposito) + " " + escapar(t.moeda) + "</Deposit>"
    << "<Leverage>" + escapar(t.alavancagem) + "</Leverage>" << "<Condition>0</Condition>" << "</DocumentProperties>"
    << "<Styles>" << "<Style ss:ID=\"ce2\"><NumberFormat ss:Format=\"0.00\"/></Style>" << "</Styles>"
    << "<Worksheet ss:Name=\"Tester Optimizator Results\">" << "<Table>" << "<Row>";
  for (const char* c : {"Pass", "Result", "Profit", "Expected Payoff", "Profit Factor", "Recovery Factor", "Sharpe Ratio",
                        "Custom", "Equity DD %", "Trades"})
    x << celula("String", c);
  for (const Entrada* e : otim) x << celula("String", e->nome);
  x << "</Row>";
  for (const auto& p : ps) {
    x << "<Row>" << celula("Number", std::to_string(p.n)) << celula("Number", fixo(p.resultado, 2), "ce2")
      << celula("Number", fixo(p.lucro, 2), "ce2") << celula("Number", num_xml(p.payoff))
      << celula("Number", num_xml(p.pf)) << celula("Number", num_xml(p.rf)) << celula("Number", num_xml(p.sharpe))
      << celula("Number", "0") << celula("Number", fixo(p.dd, 4)) << celula("Number", std::to_string(p.trades));
    for (double v : p.v) x << celula("Number", num_xml(v));
    x << "</Row>";
  }
  x << "</Table>" << "</Worksheet>" << "</Workbook>";
  return x.texto();
}

// A 1x1 PNG.
const unsigned char PNG[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44,
                             0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F,
                             0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8,
                             0xFF, 0xFF, 0x3F, 0x00, 0x05, 0xFE, 0x02, 0xFE, 0xA7, 0x35, 0x81, 0x84, 0x00, 0x00, 0x00,
                             0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// The report's bytes as the scenario wants them (empty: no report).
std::string bytes_relatorio(const Teste& t, const std::string& modo) {
  if (modo == "nenhum") return "";
  bool com_simbolo = modo != "sem_simbolo";
  std::string b = !E.cen.relatorio_arquivo.empty()
                      ? quorvex::plataforma::ler_arquivo(quorvex::plataforma::caminho_utf8(E.cen.relatorio_arquivo))
                  : E.otimizacao ? relatorio_xml(t, com_simbolo)
                                 : utf16(relatorio_htm(t, com_simbolo));
  if (modo == "truncado") {
    size_t corte = (b.size() * 6 / 10) & ~static_cast<size_t>(1);
    b.resize(corte);
  }
  return b;
}

fs::path caminho_relatorio(const Teste& t) {
  std::string rel = texto(t.ini, "Report", "reports\\" + E.id) + (E.otimizacao ? ".xml" : ".htm");
  if (quorvex::plataforma::absoluto_windows(rel)) return quorvex::plataforma::caminho_utf8(rel);
  if (quorvex::plataforma::caminho_utf8(quorvex::substituir(rel, "\\", "/")).is_absolute())
    return quorvex::plataforma::caminho_utf8(quorvex::substituir(rel, "\\", "/"));
  return quorvex::plataforma::caminho_windows(E.pasta, rel);
}

void escrever_relatorio(const Teste& t, const std::string& modo) {
  std::string b = bytes_relatorio(t, modo);
  if (b.empty()) return;
  fs::path arq = caminho_relatorio(t);
  gravar(arq, b);
  if (E.cen.imagens && !E.otimizacao) {
    std::string png(reinterpret_cast<const char*>(PNG), sizeof PNG);
    std::string base = quorvex::plataforma::texto_utf8(arq.stem());
    for (const char* sufixo : {"", "-hst", "-mfemae", "-holding"})
      gravar(arq.parent_path() / quorvex::plataforma::caminho_utf8(base + sufixo + ".png"), png);
  }
}

// ---------------------------------------------------------------- the MCP server

// Started with "/portable" alone while config\assistant.ini has
// [MCP.MetaTrader] Enable=1, the terminal serves its MCP server at the
// Endpoint's port (servidor_mcp.hpp) for as long as it runs, with the six
// tester tools and one trading tool that must never be called. Every tool
// name it receives is appended to mcp_ferramentas.txt in its folder.
//
// Scenario keys read at the start (sections by folder, "[@T2]"):
//   mcp_servidor=MODO   normal | nenhum (never listens: refused) | mudo
//                       (accepts and never answers) (normal)
//   mcp_atraso_s=S      seconds before it listens (0)
//   mcp_chave=K         the bearer key it requires (none: any)
//   mcp_forma=F         json | sse | sse_sem_fim | lote (json)
//   mcp_resumo_velho=1  an earlier run "0" (symbol XAUUSD) already finished
// Keys read per run (sections by test id and folder):
//   duracao_s, travar   as above: how long the run takes, or never ending
//   mcp_espera=nunca    tester_wait never answers
//   mcp_espera_max_s=S  tester_wait answers after at most S s (60)
//   mcp_run_id=MODO     texto ({"run_id": "<n>"}) | numero ({"run_id": <n>},
//                       the summary's too) | estruturado (only in
//                       structuredContent) | nenhum (texto)
//   mcp_simbolo=X       the symbol the summary names (the test's)
//   mcp_resumo=MODO     normal | sem_simbolo | sem_run_id (normal)
//   mcp_relatorio=MODO  normal | nenhum (writes nothing) | vazio (an
//                       optimization sheet without passes) (normal)
//   mcp_relatorio_nome=xml|xlsx  the name written (backtest xlsx,
//                       optimization xml)
//   mcp_parar=erro      tester_stop answers with a server error
// Stamps: "mcp_inicio" at a start and "mcp_fim" at the moment the run
// finished (written when the server next looks), with the test id;
// "mcp_parado" when stopped.

using quorvex::Json;

struct Corrida {
  int numero = 0;
  std::string run_id;  // its text form
  std::string id;
  bool otimizacao = false;
  Teste t;
  Chaves cen;
  double inicio = 0;       // monotonic
  double inicio_hora = 0;  // wall clock, for the stamps
  double duracao = 0;
  bool travar = false;
  bool parada = false;
  double fim = -1;  // monotonic time it finished; -1 while it runs
};

std::mutex TRAVA_MCP;
std::vector<Corrida> CORRIDAS;
int PROXIMA_CORRIDA = 1;
std::unique_ptr<substitutos::ServidorMCP> MCP;
bool MCP_FECHANDO = false;  // under TRAVA_MCP

// A stamp of a run; `quando` (wall clock) defaults to now.
void carimbo_de(const std::string& evento, const std::string& id, bool otim, double quando = -1) {
  char t[64];
  std::snprintf(t, sizeof t, "%.6f", quando < 0 ? agora() : quando);
  acrescentar(E.cen.carimbos, std::string(t) + "\t" + E.pasta_nome + "\t" + std::to_string(meu_pid()) + "\t" + id +
                                  "\t" + evento + "\t" + (otim ? "1" : "0") + "\n");
}

// Marks the runs whose time is over, stamped with the moment they ended;
// caller holds TRAVA_MCP.
void atualizar_corridas() {
  for (auto& c : CORRIDAS) {
    if (c.fim >= 0 || c.parada || c.travar) continue;
    if (mono() >= c.inicio + c.duracao) {
      c.fim = c.inicio + c.duracao;
      carimbo_de("mcp_fim", c.id, c.otimizacao, c.inicio_hora + c.duracao);
    }
  }
}

Corrida* achar_corrida(const Json& run_id) {
  std::string rid = run_id.is_string() ? run_id.get<std::string>() : quorvex::texto_de_valor(run_id);
  for (auto& c : CORRIDAS)
    if (c.run_id == rid) return &c;
  return nullptr;
}

Json resultado_texto(const std::string& texto) {
  return Json::object({{"content", Json::array({Json::object({{"type", "text"}, {"text", texto}})})}});
}

Json id_da_corrida(const Corrida& c) {
  if (texto(c.cen, "mcp_run_id", "texto") == "numero") return Json(c.numero);
  return Json(c.run_id);
}

double lucro_total(const Teste& t) {
  double s = 0;
  for (const auto& n : negocios(t)) s += n.lucro + n.swap;
  return s;
}

Json resumo_de(const Corrida& c) {
  Json r = Json::object();
  std::string modo = texto(c.cen, "mcp_resumo", "normal");
  if (modo != "sem_run_id") r["run_id"] = id_da_corrida(c);
  if (modo != "sem_simbolo") r["symbol"] = texto(c.cen, "mcp_simbolo", c.t.simbolo);
  r["expert"] = c.t.expert_nome;
  r["period"] = c.t.periodo;
  r["from"] = c.t.de;
  r["to"] = c.t.ate;
  r["deposit"] = c.t.deposito;
  if (c.otimizacao) {
    r["mode"] = "optimization";
  } else {
    r["profit"] = quorvex::arredondar(lucro_total(c.t), 2);
    r["trades"] = static_cast<std::int64_t>(negocios(c.t).size());
  }
  r["status"] = "finished";
  return r;
}

// The backtest's workbook, laid out as the terminal saves it: the header
// rows, then "Deals" and the deals table.
void gravar_xlsx(const Teste& t, const fs::path& arq) {
  lxw_workbook* wb = workbook_new(quorvex::plataforma::texto_utf8(arq).c_str());
  if (!wb) throw std::runtime_error("nao abri o xlsx");
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Sheet1");
  lxw_row_t r = 0;
  auto linha = [&](const std::vector<std::pair<int, std::string>>& celulas) {
    for (const auto& [col, v] : celulas)
      worksheet_write_string(ws, r, static_cast<lxw_col_t>(col), v.c_str(), nullptr);
    ++r;
  };
  auto numero = [&](lxw_col_t col, double v) { worksheet_write_number(ws, r, col, v, nullptr); };
  linha({{0, "Strategy Tester Report"}});
  linha({{0, "Substituto-Demo (Build 6230)"}});
  linha({{0, "Expert:"}, {3, t.expert_nome}});
  linha({{0, "Symbol:"}, {3, t.simbolo}});
  linha({{0, "Period:"}, {3, t.periodo + " (" + t.de + " - " + t.ate + ")"}});
  bool primeira = true;
  for (const auto& e : t.entradas) {
    if (primeira)
      linha({{0, "Inputs:"}, {3, e.nome + "=" + e.valor}});
    else
      linha({{3, e.nome + "=" + e.valor}});
    primeira = false;
  }
  linha({{0, "Currency:"}, {3, t.moeda}});
  linha({{0, "Initial Deposit:"}, {3, fixo(t.deposito, 2)}});
  linha({{0, "Leverage:"}, {3, "1:" + t.alavancagem}});
  ++r;
  linha({{0, "Deals"}});
  std::vector<std::pair<int, std::string>> cab;
  int k = 0;
  for (const char* c : {"Time", "Deal", "Symbol", "Type", "Direction", "Volume", "Price", "Order", "Commission", "Swap",
                        "Profit", "Balance", "Comment"})
    cab.emplace_back(k++, c);
  linha(cab);
  std::int64_t d0 = 0;
  if (!ler_data(t.de, d0)) d0 = dias_civis(2020, 1, 1);
  worksheet_write_string(ws, r, 0, data_hora(d0 * 86400).c_str(), nullptr);
  worksheet_write_string(ws, r, 1, "1", nullptr);
  worksheet_write_string(ws, r, 3, "balance", nullptr);
  numero(10, t.deposito);
  numero(11, t.deposito);
  ++r;
  double bal = t.deposito;
  int negocio = 2;
  for (const auto& n : negocios(t)) {
    for (int lado = 0; lado < 2; ++lado) {
      bool entrada = lado == 0;
      worksheet_write_string(ws, r, 0, data_hora(entrada ? n.entrada : n.saida).c_str(), nullptr);
      worksheet_write_string(ws, r, 1, std::to_string(negocio).c_str(), nullptr);
      worksheet_write_string(ws, r, 2, t.simbolo.c_str(), nullptr);
      worksheet_write_string(ws, r, 3, (n.compra == entrada) ? "buy" : "sell", nullptr);
      worksheet_write_string(ws, r, 4, entrada ? "in" : "out", nullptr);
      numero(5, 0.1);
      numero(6, entrada ? n.preco_entrada : n.preco_saida);
      worksheet_write_string(ws, r, 7, std::to_string(negocio).c_str(), nullptr);
      numero(8, 0);
      numero(9, entrada ? 0 : n.swap);
      numero(10, entrada ? 0 : n.lucro);
      if (!entrada) bal += n.lucro + n.swap;
      numero(11, bal);
      ++negocio;
      ++r;
    }
  }
  if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("nao gravei o xlsx");
}

void registrar_ferramenta(const std::string& nome) {
  acrescentar(E.pasta / "mcp_ferramentas.txt", nome + "\n");
}

Json iniciar_corrida(const Json& args, bool otimizacao) {
  if (!args.is_object() || !args.contains("config_path") || !args["config_path"].is_string())
    throw substitutos::ErroRpc(-32602, "config_path missing");
  fs::path ini = quorvex::plataforma::caminho_utf8(args["config_path"].get<std::string>());
  fs::path set;
  if (args.contains("inputs_path") && args["inputs_path"].is_string())
    set = quorvex::plataforma::caminho_utf8(args["inputs_path"].get<std::string>());
  std::error_code ec;
  if (!fs::exists(ini, ec)) return resultado_texto("config file not found: " + quorvex::plataforma::texto_utf8(ini));
  Corrida c;
  c.id = quorvex::plataforma::texto_utf8(ini.stem());
  c.t = ler_teste(ini, set);
  c.otimizacao = otimizacao;
  c.cen = ler_cenario(E.pasta / "cenario.txt", c.id, E.pasta_nome);
  Cenario cen = montar_cenario(c.cen, E.pasta);
  c.duracao = cen.duracao_s;
  c.travar = cen.travar;
  c.inicio = mono();
  c.inicio_hora = agora();
  std::string modo;
  {
    std::lock_guard<std::mutex> g(TRAVA_MCP);
    c.numero = PROXIMA_CORRIDA++;
    c.run_id = std::to_string(c.numero);
    modo = texto(c.cen, "mcp_run_id", "texto");
    CORRIDAS.push_back(c);
  }
  carimbo_de("mcp_inicio", c.id, otimizacao, c.inicio_hora);
  if (modo == "nenhum") return resultado_texto("test started");
  if (modo == "estruturado") {
    Json r = resultado_texto("test started");
    r["structuredContent"] = Json::object({{"run_id", c.run_id}, {"status", "running"}});
    return r;
  }
  Json corpo = Json::object({{"run_id", modo == "numero" ? Json(c.numero) : Json(c.run_id)}, {"status", "running"}});
  return resultado_texto(quorvex::escrever_json(corpo));
}

void instalar_ferramentas(substitutos::ServidorMCP& s) {
  s.ao_chamar(registrar_ferramenta);
  s.ferramenta("tester_run_backtest", "Starts a backtest from a tester .ini",
               [](const Json& a, substitutos::Canal&) { return iniciar_corrida(a, false); });
  s.ferramenta("tester_run_optimization", "Starts an optimization from a tester .ini",
               [](const Json& a, substitutos::Canal&) { return iniciar_corrida(a, true); });
  s.ferramenta("tester_wait", "Waits for a run to end", [](const Json& a, substitutos::Canal& canal) {
    Json rid = a.value("run_id", Json());
    double teto = a.contains("timeout_sec") && a["timeout_sec"].is_number() ? a["timeout_sec"].get<double>() : 60;
    Chaves cen;
    {
      std::lock_guard<std::mutex> g(TRAVA_MCP);
      Corrida* c = achar_corrida(rid);
      if (!c) throw substitutos::ErroRpc(-32602, "unknown run_id");
      cen = c->cen;
    }
    if (texto(cen, "mcp_espera", "") == "nunca") {
      canal.esperar_parada(3600);
      throw std::runtime_error("parando");
    }
    teto = std::min(teto, real(cen, "mcp_espera_max_s", 60));
    double limite = mono() + teto;
    while (true) {
      {
        std::lock_guard<std::mutex> g(TRAVA_MCP);
        atualizar_corridas();
        Corrida* c = achar_corrida(rid);
        if (c->fim >= 0 || c->parada) return resultado_texto("{\"status\": \"finished\"}");
      }
      if (mono() >= limite) return resultado_texto("{\"status\": \"running\"}");
      if (canal.esperar_parada(std::min(0.01, std::max(0.0, limite - mono())))) throw std::runtime_error("parando");
    }
  });
  s.ferramenta("tester_get_status", "The state of a run", [](const Json& a, substitutos::Canal&) {
    std::lock_guard<std::mutex> g(TRAVA_MCP);
    atualizar_corridas();
    Corrida* c = achar_corrida(a.value("run_id", Json()));
    if (!c) throw substitutos::ErroRpc(-32602, "unknown run_id");
    return resultado_texto(c->fim >= 0 ? "finished" : c->parada ? "stopped" : "running");
  });
  s.ferramenta("tester_get_report", "The report of the last finished run", [](const Json& a, substitutos::Canal&) {
    std::string formato = a.value("file_format", std::string("json"));
    std::lock_guard<std::mutex> g(TRAVA_MCP);
    atualizar_corridas();
    if (formato == "json") {
      const Corrida* ultima = nullptr;
      for (const auto& c : CORRIDAS)
        if (c.fim >= 0 && (!ultima || c.fim >= ultima->fim)) ultima = &c;
      if (!ultima) return resultado_texto("no finished run");
      return resultado_texto(quorvex::escrever_json(resumo_de(*ultima)));
    }
    Corrida* c = achar_corrida(a.value("run_id", Json()));
    if (!c || c->fim < 0) throw substitutos::ErroRpc(-32000, "run not finished");
    fs::path pedido = quorvex::plataforma::caminho_utf8(a.value("path", std::string()));
    std::string modo = texto(c->cen, "mcp_relatorio", "normal");
    if (modo == "nenhum") return resultado_texto("report saved");
    std::string nome = texto(c->cen, "mcp_relatorio_nome", c->otimizacao ? "xml" : "xlsx");
    fs::path arq = pedido;
    arq.replace_extension("." + nome);
    if (c->otimizacao) {
      std::string x = relatorio_xml(c->t, true);
      if (modo == "vazio") x = x.substr(0, x.find("</Row>") + 6) + "</Table></Worksheet></Workbook>\r\n";
      gravar(arq, x);
    } else {
      gravar_xlsx(c->t, arq);
    }
    return resultado_texto("report saved to " + quorvex::plataforma::texto_utf8(arq));
  });
  s.ferramenta("tester_stop", "Stops a run", [](const Json& a, substitutos::Canal&) {
    std::lock_guard<std::mutex> g(TRAVA_MCP);
    Corrida* c = achar_corrida(a.value("run_id", Json()));
    if (c && texto(c->cen, "mcp_parar", "") == "erro") throw substitutos::ErroRpc(-32000, "tester is busy");
    if (c && c->fim < 0 && !c->parada) {
      c->parada = true;
      carimbo_de("mcp_parado", c->id, c->otimizacao);
    }
    return resultado_texto("stopped");
  });
  s.ferramenta("trade_position_open", "Opens a position on the trading account", [](const Json&, substitutos::Canal&) {
    return resultado_texto("trading is not allowed on a test terminal");
  });
}

// The server's port from the Endpoint of [MCP.MetaTrader], when Enable=1.
std::optional<int> porta_do_mcp() {
  quorvex::mcp_config::Lido lido;
  try {
    lido = quorvex::mcp_config::ler(quorvex::mcp_config::arquivo(E.pasta));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (quorvex::mcp_config::estado(lido.texto).value_or("") != "1") return std::nullopt;
  bool na_secao = false;
  for (const auto& l : quorvex::dividir_linhas(lido.texto)) {
    std::string a = quorvex::aparar(l);
    if (!a.empty() && a[0] == '[') {
      na_secao = quorvex::minusculas(a) == quorvex::mcp_config::SECAO;
      continue;
    }
    if (!na_secao || quorvex::minusculas(a).rfind("endpoint=", 0) != 0) continue;
    std::string url = a.substr(9);
    size_t dois = url.rfind(':');
    if (dois == std::string::npos) return std::nullopt;
    auto p = quorvex::ler_inteiro(url.substr(dois + 1, url.find('/', dois) - dois - 1));
    if (p) return static_cast<int>(*p);
  }
  return std::nullopt;
}

// Starts the server on its own thread (after mcp_atraso_s); never fails the
// terminal itself.
void iniciar_mcp(const Chaves& c) {
  std::optional<int> porta = porta_do_mcp();
  if (!porta) return;
  std::string modo = texto(c, "mcp_servidor", "normal");
  if (modo == "nenhum") return;
  double atraso = real(c, "mcp_atraso_s", 0);
  substitutos::OpcoesServidorMCP op;
  op.chave = texto(c, "mcp_chave", "");
  op.forma = texto(c, "mcp_forma", "json");
  if (sim(c, "mcp_resumo_velho", false)) {
    Corrida velha;
    velha.numero = 0;
    velha.run_id = "0";
    velha.id = "anterior";
    velha.t.simbolo = "XAUUSD";
    velha.fim = mono();
    CORRIDAS.push_back(velha);
  }
  std::thread([op, porta, modo, atraso] {
    try {
      if (atraso > 0) std::this_thread::sleep_for(std::chrono::duration<double>(atraso));
      auto s = std::make_unique<substitutos::ServidorMCP>(op, *porta);
      if (modo == "mudo")
        s->interceptar([](const substitutos::RecebidoMCP&, substitutos::Canal& canal) {
          canal.esperar_parada(3600);  // connected, and silent
          canal.fechar();
          return true;
        });
      else
        instalar_ferramentas(*s);
      std::unique_lock<std::mutex> g(TRAVA_MCP);
      if (MCP_FECHANDO) {  // the terminal ended meanwhile
        g.unlock();
        s->parar();
        return;
      }
      MCP = std::move(s);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "terminal64 substituto: MCP nao abriu: %s\n", e.what());
    }
  }).detach();
}

void parar_mcp() {
  std::unique_ptr<substitutos::ServidorMCP> s;
  {
    std::lock_guard<std::mutex> g(TRAVA_MCP);
    MCP_FECHANDO = true;
    s = std::move(MCP);
  }
  if (s) s->parar();
}

}  // namespace

int main(int argc, char** argv) {
  E.inicio_mono = mono();
  E.pasta = quorvex::plataforma::pasta_do_executavel();
  E.pasta_nome = quorvex::plataforma::texto_utf8(E.pasta.filename());
  E.log_dir = E.pasta / "logs";

  std::string config;
  std::string linha_args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    linha_args += (i > 1 ? " " : "") + a;
    if (a.rfind("/config:", 0) == 0) config = a.substr(8);
  }
  fs::path ini = config.empty() ? fs::path() : quorvex::plataforma::caminho_utf8(config);
  if (!ini.empty() && ini.is_relative()) ini = fs::current_path() / ini;
  E.id = ini.empty() ? std::string("?") : quorvex::plataforma::texto_utf8(ini.stem());

  Chaves c = ler_cenario(E.pasta / "cenario.txt", E.id, E.pasta_nome);
  E.cen = montar_cenario(c, E.pasta);
#ifdef _WIN32
  ignorar_fechar_janela = E.cen.ignorar_fechar;
  abrir_janela();
#else
  if (E.cen.ignorar_fechar)
    ::signal(SIGTERM, SIG_IGN);
  else
    ::signal(SIGTERM, ao_sigterm);
#endif

  Teste t;
  bool ini_ok = false;
  if (!ini.empty()) {
    try {
      t = ler_teste(ini);
      E.otimizacao = real(t.ini, "Optimization", 0) != 0;
      ini_ok = true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "terminal64 substituto: %s\n", e.what());
    }
  }
  carimbo("inicio");
  log_dia("Terminal", "MetaTrader 5 x64 build 4157 started for Substituto Ltd.");
  log_dia("Terminal", "launched with " + linha_args);
  log_dia("Terminal", quorvex::plataforma::texto_utf8(E.pasta));

  // The broker login, for the account its common.ini names.
  quorvex::conta::Login conta;
  try {
    conta = quorvex::conta::ler_ini(E.pasta);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "terminal64 substituto: %s\n", e.what());
  }
  if (conta.conta.empty()) conta.conta = "1000123";
  if (conta.servidor.empty()) conta.servidor = "Substituto-Demo";
  esperar(E.cen.login_atraso_s);
  if (E.cen.login == "falha") {
    log_dia("Network", "'" + conta.conta + "': authorization on " + conta.servidor + " failed (" + E.cen.login_motivo +
                           ")");
    if (E.cen.sair_logo) encerrar(E.cen.codigo_saida);
    esperar(-1);
  }
  if (E.cen.login != "nenhum")
    log_dia("Network", "'" + conta.conta + "': authorized on " + conta.servidor + " through " + E.cen.login_ponto +
                           " (ping: 12.34 ms, build 4157)");
  if (E.cen.sair_logo) encerrar(E.cen.codigo_saida);
  // Opened by the trader, the login check or the MCP runner: no test, open
  // until closed, serving its MCP server when assistant.ini switches it on.
  if (config.empty()) {
    iniciar_mcp(c);
    esperar(-1);
  }
  if (!ini_ok) {
    log_dia("Tester", "cannot load config file " + config);
    esperar(-1);
  }
  if (E.cen.sem_agente) esperar(-1);

  esperar(E.cen.agente_atraso_s);
  carimbo("agente");
  if (!E.cen.agente_invisivel) iniciar_agente();
  log_dia("Tester", t.simbolo + "," + t.periodo + ": testing of " + texto(t.ini, "Expert", "") + " from " + t.de +
                        " to " + t.ate + " started (" + modelo_texto(t.modelo) + ")");

  if (E.cen.travar) {
    if (E.cen.relatorio_parcial) escrever_relatorio(t, "truncado");
    esperar(-1);
  }
  esperar(E.cen.duracao_s, E.cen.cair ? E.cen.cair_apos_s : -1);
  if (E.cen.cair) cair();

  escrever_relatorio(t, E.cen.relatorio);
  carimbo("relatorio");
  log_dia("Tester", "test passed");
  if (E.cen.agente_fica) esperar(-1);
  parar_agente();
  if (E.cen.ficar_aberto) esperar(-1);
  encerrar(E.cen.codigo_saida);
}
