// The broker-account board the page polls, GET /api/conta, over real HTTP:
// 16 test terminals, each with 7 day logs of 5 MB (UTF-16, tab-separated
// terminal lines) and no login line in them, the worst case, since the board
// then reads the tail of every log. Reports the first poll, repeated polls
// with unchanged logs (goal: under 0.5 s each), and a poll after one
// terminal's newest log grew.
//
//   tela_conta [polls=20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quorvex/nucleo/cliente_http.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/web/tela.hpp"

namespace fs = std::filesystem;
using namespace quorvex;

namespace {

double agora() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

constexpr int TERMINAIS = 16;
constexpr int DIAS = 7;
constexpr size_t TAMANHO = 5 * 1000 * 1000;

/// About `TAMANHO` bytes of UTF-16 day-log lines without a login line.
std::string dia_sem_login() {
  std::string texto;
  const std::string linha = "KO\t0\t12:00:00.000\tExperts\texpert Robo (EURUSD,H1) loaded successfully\r\n";
  while (texto.size() * 2 < TAMANHO) texto += linha;
  return "\xFF\xFE" + utf8_para_utf16le(texto);
}

double poll(const std::string& url) {
  http::Pedido p;
  p.url = url;
  p.tempo_s = 120;
  const double t0 = agora();
  const http::Resposta r = http::pedir(p);
  const double t = agora() - t0;
  if (r.status != 200) {
    std::fprintf(stderr, "GET /api/conta: HTTP %ld %s\n", r.status, r.corpo.c_str());
    std::exit(1);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int polls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const fs::path raiz = plataforma::criar_pasta_temporaria("bench-tela-conta-");
  // One log on disk, linked under every day and terminal: 5 MB of disk for
  // 560 MB of logs.
  const fs::path modelo = raiz / "modelo.log";
  plataforma::gravar_arquivo(modelo, dia_sem_login());
  Config cfg;
  for (int t = 1; t <= TERMINAIS; ++t) {
    const fs::path pasta = raiz / "terminais" / ("T" + std::to_string(t));
    plataforma::criar_pastas(pasta / "logs");
    plataforma::criar_pastas(pasta / "Config");
    plataforma::gravar_arquivo(pasta / "Config" / "common.ini",
                               "\xFF\xFE" + utf8_para_utf16le("[Common]\r\nLogin=5551234\r\nServer=Corretora-Real\r\n"));
    for (int d = 1; d <= DIAS; ++d) fs::create_hard_link(modelo, pasta / "logs" / ("2026010" + std::to_string(d) + ".log"));
    cfg.terminais.push_back(plataforma::texto_utf8(pasta));
  }
  tela::App app(raiz, cfg);
  auto s = tela::rodar_em_segundo_plano(app, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(s->porta()) + "/api/conta";

  const double primeira = poll(url);
  std::vector<double> tempos;
  for (int i = 0; i < polls; ++i) tempos.push_back(poll(url));
  std::sort(tempos.begin(), tempos.end());
  // One terminal's newest log grows: that terminal alone is read again.
  const fs::path novo = raiz / "terminais" / "T1" / "logs" / "20260108.log";
  plataforma::gravar_arquivo(novo, dia_sem_login());
  const double mudou = poll(url);

  std::printf("GET /api/conta, %d terminais x %d logs de %.0f MB, sem linha de entrada:\n", TERMINAIS, DIAS,
              static_cast<double>(TAMANHO) / 1e6);
  std::printf("  primeira leitura:            %.3f s\n", primeira);
  std::printf("  repetida, logs iguais (%d):  mediana %.4f s, pior %.4f s (meta < 0.5 s)\n", polls,
              tempos[tempos.size() / 2], tempos.back());
  std::printf("  um log novo num terminal:    %.3f s\n", mudou);
  s->parar();
  std::error_code ec;
  fs::remove_all(raiz, ec);
  return tempos.back() < 0.5 ? 0 : 1;
}
