// Stand-in for the update server: HTTPS on 127.0.0.1, serving the signed
// manifest and the installers, and playing its faults on demand.
//
//   servidor_atualizacao <pasta> [--sem-tls] [--porta <n>]
//
// It listens on port <n> (a test's reserved port), or on one the system
// picks when none is given.
// With "certificado.pem" and "chave.pem" in <pasta> (and no --sem-tls) it
// speaks TLS with them; a test makes them with substitutos::certificado_de_teste()
// and has the client trust the certificate as its CA file. Once it listens it
// writes its port to <pasta>/porta.txt (in one step), and every request it
// receives appends one line to <pasta>/pedidos.txt:
//   <method> SP <target> TAB <User-Agent>
// It ends on SIGTERM or SIGINT, when its parent ends, or after 600 s.
//
// Paths (files are read on every request, so a test may change them between
// requests):
//   /functions/v1/atualizacao  <pasta>/manifesto.json as it is (404 when absent)
//   /arquivos/<nome>           <pasta>/arquivos/<nome> (404 when absent)
//   /lento/<nome>              the same file in 64 KiB pieces, 20 ms apart
//   /cai/<nome>                promises the whole file, sends half, then
//                              drops the connection
//   /erro/<status>             that status with a short body
//   /silencio                  accepts and never answers
//   /vazio                     200 with an empty body
//   /grande                    200 with 1,500,000 bytes of "{" (longer than
//                              a manifest may be)
//   /redireciona?para=<url>    302 to <url> as given
// On Windows it serves until it is ended (the test's job ends it with the
// test) or for 600 seconds.
#ifndef _WIN32
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>
#else
#include <chrono>
#include <thread>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "quorvex/nucleo/plataforma.hpp"
#include "servidor_http.hpp"

namespace fs = std::filesystem;
using substitutos::Canal;
using substitutos::PedidoHttp;

namespace {

std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool existe(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A file name from the request: one plain name, no folder part.
bool nome_simples(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\\') == std::string::npos;
}

void enviar_cabeca(Canal& c, int status, size_t tamanho, const char* tipo) {
  c.escrever("HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Type: " + tipo +
             "\r\nContent-Length: " + std::to_string(tamanho) + "\r\nConnection: close\r\n\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "uso: servidor_atualizacao <pasta> [--sem-tls] [--porta <n>]\n");
    return 2;
  }
  const fs::path pasta = quorvex::plataforma::caminho_utf8(argv[1]);
  bool tls = true;
  int porta = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sem-tls") tls = false;
    if (a == "--porta" && i + 1 < argc) porta = std::stoi(argv[++i]);
  }

#ifndef _WIN32
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  sigset_t sinais;
  sigemptyset(&sinais);
  sigaddset(&sinais, SIGTERM);
  sigaddset(&sinais, SIGINT);
  // Blocked before any thread starts, so only the wait below takes them.
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);
  if (::getppid() == 1) return 0;
#endif

  std::optional<substitutos::TlsHttp> certificado;
  if (tls && existe(pasta / "certificado.pem") && existe(pasta / "chave.pem"))
    certificado = substitutos::TlsHttp{ler(pasta / "certificado.pem"), ler(pasta / "chave.pem")};

  std::mutex trava_log;
  auto tratar = [&](const PedidoHttp& p, Canal& c) {
    {
      std::lock_guard<std::mutex> g(trava_log);
      std::ofstream log(pasta / "pedidos.txt", std::ios::app | std::ios::binary);
      log << p.metodo << " " << p.alvo << "\t" << p.cabecalho("User-Agent").value_or("") << "\n";
    }
    const std::string caminho = p.caminho();
    auto depois = [&](const std::string& prefixo) -> std::optional<std::string> {
      if (caminho.rfind(prefixo, 0) != 0) return std::nullopt;
      return caminho.substr(prefixo.size());
    };
    if (caminho == "/functions/v1/atualizacao") {
      if (!existe(pasta / "manifesto.json")) return c.responder(404, {}, "sem manifesto");
      return c.responder(200, {{"Content-Type", "application/json"}}, ler(pasta / "manifesto.json"));
    }
    if (caminho == "/silencio") {
      c.esperar_parada(300);
      return;
    }
    if (caminho == "/vazio") return c.responder(200, {}, "");
    if (caminho == "/grande") return c.responder(200, {}, std::string(1500000, '{'));
    if (caminho == "/redireciona") {
      const std::string alvo = p.alvo;
      const size_t i = alvo.find("para=");
      return c.responder(302, {{"Location", i == std::string::npos ? "" : alvo.substr(i + 5)}}, "");
    }
    if (auto s = depois("/erro/")) return c.responder(std::stoi(*s), {}, "erro do servidor");
    for (const char* modo : {"/arquivos/", "/lento/", "/cai/"}) {
      auto nome = depois(modo);
      if (!nome) continue;
      const fs::path arq = pasta / "arquivos" / *nome;
      if (!nome_simples(*nome) || !existe(arq)) return c.responder(404, {}, "nao existe");
      const std::string corpo = ler(arq);
      enviar_cabeca(c, 200, corpo.size(), "application/octet-stream");
      const std::string m = modo;
      if (m == "/cai/") {
        c.escrever(std::string_view(corpo).substr(0, corpo.size() / 2));
        c.fechar();
        return;
      }
      const size_t pedaco = m == "/lento/" ? 64 * 1024 : 256 * 1024;
      for (size_t i = 0; i < corpo.size(); i += pedaco) {
        c.escrever(std::string_view(corpo).substr(i, pedaco));
        if (m == "/lento/" && c.esperar_parada(0.02)) return;
      }
      return;
    }
    c.responder(404, {}, "caminho desconhecido");
  };

  substitutos::ServidorHttp servidor(tratar, porta, certificado);
  {
    const fs::path tmp = pasta / "porta.txt.tmp";
    std::ofstream(tmp) << servidor.porta();
    fs::rename(tmp, pasta / "porta.txt");
  }
#ifdef _WIN32
  std::this_thread::sleep_for(std::chrono::seconds(600));
#else
  timespec limite{600, 0};
  sigtimedwait(&sinais, nullptr, &limite);
#endif
  servidor.parar();
  return 0;
}
