// The web server's own cost: small GETs per second with 1 and 8 clients
// (GET /api/termos, which reads one small file), and the time and peak memory
// of an 80 MiB robot upload body (read, parsed, answered).
//
//   tela [pedidos_por_cliente=2000]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/nucleo/cliente_http.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/servicos/termos.hpp"
#include "quorvex/web/tela.hpp"

namespace fs = std::filesystem;
using namespace quorvex;

namespace {

double agora() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

long pico_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int por_cliente = argc > 1 ? std::atoi(argv[1]) : 2000;
  const fs::path raiz = plataforma::criar_pasta_temporaria("bench-tela-");
  termos::aceitar(raiz, termos::VERSAO, true, "pt");
  tela::App app(raiz, Config{});
  auto s = tela::rodar_em_segundo_plano(app, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(s->porta());

  for (int clientes : {1, 8}) {
    std::atomic<int> falhas{0};
    const double t0 = agora();
    std::vector<std::thread> ts;
    for (int c = 0; c < clientes; ++c)
      ts.emplace_back([&] {
        http::Pedido p;
        p.url = base + "/api/termos";
        for (int i = 0; i < por_cliente; ++i) {
          try {
            if (http::pedir(p).status != 200) ++falhas;
          } catch (...) {
            ++falhas;
          }
        }
      });
    for (auto& t : ts) t.join();
    const double dt = agora() - t0;
    std::printf("GET /api/termos, %d cliente(s): %.0f pedidos/s (%d pedidos, %d falhas)\n", clientes,
                clientes * por_cliente / dt, clientes * por_cliente, falhas.load());
  }

  // 80 MiB: a JSON object with one base64-like text, as the robot upload sends.
  const size_t tamanho = 83886080;
  std::string corpo = "{\"arquivos\": [{\"nome\": \"x.ex5\", \"dados\": \"";
  corpo.append(tamanho - corpo.size() - 4, 'A');
  corpo += "\"}]}";
  const long antes = pico_kb();
  http::Pedido p;
  p.metodo = "POST";
  p.url = base + "/api/robos/enviar";
  p.cabecalhos = {{"X-Tarvelon", "1"}, {"Content-Type", "application/json"}};
  p.corpo = std::move(corpo);
  const double t0 = agora();
  const auto r = http::pedir(p);
  const double dt = agora() - t0;
  std::printf("POST de %.0f MiB: %.3f s (status %ld), pico de memoria do processo %.0f MiB (antes %.0f MiB)\n",
              tamanho / 1048576.0, dt, r.status, pico_kb() / 1024.0, antes / 1024.0);
  s->parar();
  std::error_code ec;
  fs::remove_all(raiz, ec);
  return 0;
}
