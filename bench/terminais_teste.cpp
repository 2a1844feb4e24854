// Cost of the test-terminal reads and the refresh of the copies:
//   - the account board (`conta::situacao`) over 16 terminals with 7 day logs
//     of 12 MB each and no login line in any of them (the worst case: every
//     4 MiB tail is read and walked to its first line); goal 2 s;
//   - the run gate (`conta::conta_bloqueada`) of one such terminal; goal 0.2 s;
//   - a refresh with nothing changed (`preparar::preparar_um`) of 16 copies of
//     a 2,000-file installation; goal 2 s.
// Each figure is measured `vezes` times (default 3) with the files in the
// page cache, as they are on a PC that just wrote them; the median is shown.
//
//   terminais_teste [vezes=3]
//
// The day logs are one 12 MB file hard-linked under every name, so the
// benchmark costs 12 MB of disk, not 1.3 GB.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quorvex/execucao/conta.hpp"
#include "quorvex/execucao/preparar.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace fs = std::filesystem;
using namespace quorvex;

namespace {

double medir(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void figura(const char* nome, double meta, int vezes, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < vezes; ++i) t.push_back(medir(f));
  std::sort(t.begin(), t.end());
  std::printf("%-52s mediana %.3f s (min %.3f, max %.3f; meta %.1f s)\n", nome, t[t.size() / 2], t.front(), t.back(),
              meta);
}

// A day log of `bytes` bytes (UTF-16 with its mark, CR LF) with no login line.
std::string dia_sem_login(size_t bytes) {
  std::string texto;
  texto.reserve(bytes / 2 + 256);
  for (long i = 0; texto.size() * 2 < bytes; ++i) {
    char l[200];
    std::snprintf(l, sizeof l,
                  "QO\t0\t%02ld:%02ld:%02ld.%03ld\tRobo (EURUSD,H1)\tlote 0.10, preco 1.%05ld, saldo %ld.00, "
                  "ordem #%ld enviada\r\n",
                  (i / 3600) % 24, (i / 60) % 60, i % 60, i % 1000, i % 100000, 10000 + i % 5000, i);
    texto += l;
  }
  return "\xFF\xFE" + utf8_para_utf16le(texto);
}

}  // namespace

int main(int argc, char** argv) {
  const int vezes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path tmp = plataforma::criar_pasta_temporaria("quorvex_bench_terminais_");

  // 16 terminals x 7 day logs of 12 MB.
  const fs::path modelo = tmp / "modelo.log";
  plataforma::gravar_arquivo(modelo, dia_sem_login(12u << 20));
  std::vector<fs::path> terminais;
  for (int t = 1; t <= 16; ++t) {
    fs::path pasta = tmp / "logs" / ("T" + std::to_string(t));
    plataforma::criar_pastas(pasta / "logs");
    plataforma::criar_pastas(pasta / "Config");
    plataforma::gravar_arquivo(pasta / "Config" / "common.ini", "[Common]\nLogin=12345678\nServer=Broker-Live\n");
    for (int d = 1; d <= 7; ++d) fs::create_hard_link(modelo, pasta / "logs" / ("2026110" + std::to_string(d) + ".log"));
    terminais.push_back(pasta);
  }
  figura("situacao: 16 terminais x 7 logs de 12 MB", 2.0, vezes, [&] {
    conta::Situacao s = conta::situacao(terminais);
    if (s.terminais.size() != 16 || s.terminais[0].estado != "sem_registro") std::abort();
  });
  figura("conta_bloqueada: 1 terminal, 7 logs de 12 MB", 0.2, vezes, [&] {
    if (conta::conta_bloqueada(terminais[0])) std::abort();
  });

  // A 2,000-file installation and 16 copies of it.
  const fs::path inst = tmp / "MetaTrader 5", dados = tmp / "Dados";
  plataforma::criar_pastas(inst);
  plataforma::gravar_arquivo(inst / "terminal64.exe", std::string(4096, 'e'));
  int n = 1;
  for (int p = 0; n < 1990; ++p)
    for (int f = 0; f < 50 && n < 1990; ++f, ++n) {
      fs::path arq = inst / ("Pasta" + std::to_string(p % 8)) / ("Sub" + std::to_string(p)) / ("a" + std::to_string(f) + ".dat");
      plataforma::criar_pastas(arq.parent_path());
      plataforma::gravar_arquivo(arq, std::string(1024 + f, 'x'));
    }
  plataforma::criar_pastas(dados / "config");
  plataforma::gravar_arquivo(dados / "config" / "common.ini", "\xFF\xFE" + utf8_para_utf16le("[Common]\r\nLogin=1\r\n"));
  for (int k = 0; k < 8; ++k) {
    fs::path arq = dados / "MQL5" / "Include" / ("i" + std::to_string(k) + ".mqh");
    plataforma::criar_pastas(arq.parent_path());
    plataforma::gravar_arquivo(arq, "//");
  }
  plataforma::gravar_arquivo(dados / "config" / "servers.dat", "s");
  std::vector<fs::path> copias;
  for (int t = 1; t <= 16; ++t) copias.push_back(tmp / "terminais" / ("T" + std::to_string(t)));
  long total = 0;
  for (const auto& c : copias) total += preparar::preparar_um(inst, dados, c);
  std::printf("(primeira preparacao: %ld arquivos, %ld por copia)\n", total, total / 16);
  figura("preparar_um sem mudancas: 16 copias de 2000 arquivos", 2.0, vezes, [&] {
    long copiados = 0;
    for (const auto& c : copias) copiados += preparar::preparar_um(inst, dados, c);
    if (copiados != 16) std::abort();  // only the common.ini that making it safe changed
  });

  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
