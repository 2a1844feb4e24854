// Stand-in for MetaTrader 5's compiler (MetaEditor64.exe). Tests copy this
// program into a test terminal folder as "MetaEditor64.exe" and the system
// starts it the way it starts the real one:
//
//   MetaEditor64.exe /portable /compile:<full path of the source> /log:<full path of the log>
//
// It reads the source (any encoding MetaEditor reads), writes its log in
// UTF-16LE with a byte-order mark, CR LF line ends, and on success writes
// "<stem>.ex5" beside the source: the line "EX5 substituto" followed by the
// source's bytes, so a test can tell which source an output came from.
//
// Markers in the source's text choose what it does:
//   substituto:falhar       no output; the log starts with a "0 error(s)"
//                           summary line and holds four error lines, each
//                           starting with the source's full path, then a
//                           "Result: 4 errors" line (status 1)
//   substituto:travar       never finish: sleep until killed (the safety net
//                           below still ends it after 60 s)
//   substituto:velho        write the output, but dated one hour back, as a
//                           file left over from an earlier run would be
//   substituto:demorar=S    take S seconds before writing anything
//
// Stamps: one line appended (one write, O_APPEND) per event to
// "carimbos_metaeditor.txt" beside the program:
//   <epoch seconds, 6 decimals> TAB <pid> TAB <event> TAB <log path>
// Events: "inicio" (first thing) and "fim" (just before a normal end); a run
// that was killed has no "fim".
// On Windows the safety net is a thread that ends the program, and the
// stamps are appended through the platform.
#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/parametros_mq5.hpp"

namespace fs = std::filesystem;

namespace {

double agora() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

fs::path pasta_do_programa(const char* argv0) {
#ifdef _WIN32
  (void)argv0;
  return quorvex::plataforma::pasta_do_executavel();
#endif
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) p = fs::absolute(argv0);
  return p.parent_path();
}

void carimbar(const fs::path& arquivo, const std::string& evento, const std::string& log) {
#ifdef _WIN32
  const std::string linha =
      quorvex::fixo(agora(), 6) + "\t" + std::to_string(::_getpid()) + "\t" + evento + "\t" + log + "\n";
  try {
    quorvex::plataforma::acrescentar_arquivo(arquivo, linha);
  } catch (const std::exception&) {
  }
  return;
#else
  const std::string linha =
      quorvex::fixo(agora(), 6) + "\t" + std::to_string(::getpid()) + "\t" + evento + "\t" + log + "\n";
  int fd = ::open(arquivo.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t r = ::write(fd, linha.data(), linha.size());
  (void)r;
  ::close(fd);
#endif
}

void escrever_log(const std::string& log, const std::vector<std::string>& linhas) {
  std::string texto;
  for (const auto& l : linhas) texto += l + "\r\n";
  try {
    quorvex::plataforma::gravar_arquivo(quorvex::plataforma::caminho_utf8(log), "\xFF\xFE" + quorvex::utf8_para_utf16le(texto));
  } catch (const std::exception&) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The safety net: no stand-in outlives a test.
#ifdef _WIN32
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(3);
  }).detach();
#else
  ::alarm(60);
#endif
  std::string fonte, log;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("/compile:", 0) == 0) fonte = a.substr(9);
    if (a.rfind("/log:", 0) == 0) log = a.substr(5);
  }
  const fs::path carimbos = pasta_do_programa(argv[0]) / "carimbos_metaeditor.txt";
  carimbar(carimbos, "inicio", log);

  std::string bytes;
  try {
    bytes = quorvex::plataforma::ler_arquivo(quorvex::plataforma::caminho_utf8(fonte));
  } catch (const std::exception&) {
    escrever_log(log, {fonte + " : error 1: cannot open source file"});
    carimbar(carimbos, "fim", log);
    return 1;
  }
  const std::string texto = quorvex::parametros_mq5::decodificar(bytes);

  const size_t d = texto.find("substituto:demorar=");
  if (d != std::string::npos) {
    auto s = quorvex::ler_float(texto.substr(d + 19, texto.find_first_of(" \r\n", d + 19) - (d + 19)));
    if (s && *s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(*s));
  }
  if (texto.find("substituto:travar") != std::string::npos)
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));

  if (texto.find("substituto:falhar") != std::string::npos) {
    escrever_log(log, {
                          fonte + " : information: compiling 'tv_compilar.mq5'",
                          "code generated with 0 error(s), 0 warning(s) in the first pass",
                          fonte + "(10,5) : error 256: 'Foo' - undeclared identifier",
                          fonte + "(11,5) : error 165: 'Bar' - wrong parameters count",
                          fonte + "(12,9) : error 130: ';' - unexpected token",
                          fonte + "(20,1) : error 149: '}' - unexpected end of program",
                          "Result: 4 errors, 0 warnings",
                      });
    carimbar(carimbos, "fim", log);
    return 1;
  }

  const fs::path saida = quorvex::plataforma::caminho_utf8(fonte).replace_extension(".ex5");
  try {
    quorvex::plataforma::gravar_arquivo(saida, "EX5 substituto\n" + bytes);
  } catch (const std::exception&) {
    return 2;
  }
  if (texto.find("substituto:velho") != std::string::npos) {
#ifdef _WIN32
    std::error_code ec;
    fs::last_write_time(saida, fs::last_write_time(saida, ec) - std::chrono::hours(1), ec);
#else
    const double antes = agora() - 3600;
    timespec t[2];
    t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(antes);
    t[0].tv_nsec = t[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, saida.c_str(), t, 0);
#endif
  }
  escrever_log(log, {fonte + " : information: compiling 'tv_compilar.mq5'", "Result: 0 errors, 0 warnings"});
  carimbar(carimbos, "fim", log);
  return 0;
}
