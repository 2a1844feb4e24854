// Times the update status over a ready installer of the largest size
// accepted (600 MiB): `pronta` hashes the whole installer on every call, and
// so does `situacao` in the packaged build.
//
//   bench/atualizacao [MiB]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "quorvex/nucleo/cripto.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/servicos/atualizacao.hpp"

namespace fs = std::filesystem;
using namespace quorvex;

namespace {

double segundos_desde(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 600;
  const fs::path raiz = fs::temp_directory_path() / ("tarvelon_bench_atualizacao_" + std::to_string(::getpid()));
  const fs::path inst = atualizacao::_arq(raiz, "1.2.0");
  fs::create_directories(inst.parent_path());

  // An installer of `mib` MiB, written block by block with its digest.
  Sha256 h;
  std::string bloco(atualizacao::BLOCO, '\0');
  for (std::uint64_t b = 0; b < mib; ++b) {
    for (std::size_t i = 0; i < bloco.size(); i += 8) bloco[i] = static_cast<char>((b * 131 + i) & 0xFF);
    h.acrescentar(bloco);
    plataforma::acrescentar_arquivo(inst, bloco);
  }
  const std::string sha = h.hex();
  plataforma::gravar_arquivo(inst.parent_path() / "pronta.json",
                             "{\"versao\": \"1.2.0\", \"sha256\": \"" + sha + "\", \"notas\": \"bench\"}");

  atualizacao::Fixos f = atualizacao::fixos_do_build();
  f.versao = "1.0.0";
  f.empacotado = true;
  atualizacao::definir_fixos(f);

  std::vector<double> tempos;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    const Json p = atualizacao::pronta(raiz);
    tempos.push_back(segundos_desde(t0));
    if (p.is_null()) {
      std::fprintf(stderr, "pronta deveria achar o instalador\n");
      return 1;
    }
  }
  std::sort(tempos.begin(), tempos.end());
  std::printf("pronta com instalador de %llu MiB: mediana %.3f s, menor %.3f s, maior %.3f s (5 chamadas)\n",
              static_cast<unsigned long long>(mib), tempos[2], tempos[0], tempos[4]);

  auto t0 = std::chrono::steady_clock::now();
  atualizacao::situacao(raiz);
  std::printf("situacao (versao empacotada): %.3f s\n", segundos_desde(t0));

  fs::remove_all(raiz);
  return 0;
}
