// Times the translation report (`relatorio`: the review of all thirteen
// languages, with every check) over a page of 3,000 texts, and the review and
// merged list of one language.
//
//   bench/traducoes [chaves]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/servicos/traducoes.hpp"

namespace fs = std::filesystem;
using namespace quorvex;

namespace {

// Seconds come from the steady clock, so a change of the system time during a run cannot distort a
// figure.
double segundos_desde(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Twenty entries, the count that `g() % 20` in main draws from; the two must change together or
// the index runs past the end.
const char* const PALAVRAS[] = {"Salvar", "teste", "robô", "otimização", "do", "para", "configuração", "resultado",
                                "Ret/DD", "lucro", "perda", "(US$)", "janela", "terminal", "MT5", "passo", "não",
                                "você", "filtro", "período"};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 3000;
  const fs::path base = fs::temp_directory_path() / ("tarvelon_bench_traducoes_" + std::to_string(::getpid()));
  const fs::path web = base / "tela_web", raiz = base / "programa";
  // The seed is fixed and the draws use plain remainders, so a given `n` produces the same texts
  // on every run.
  std::mt19937 g(42);

  Json chaves = Json::array();
  for (int i = 0; i < n; ++i) {
    // Every seventh text starts with a space and every eleventh ends with one: text 0 has both,
    // text 7 only the first.
    std::string t = (i % 7 == 0) ? " " : "";
    const int palavras = 1 + static_cast<int>(g() % 8);
    for (int k = 0; k < palavras; ++k) t += std::string(k ? " " : "") + PALAVRAS[g() % 20];
    if (i % 3 == 0) t += " " + std::to_string(g() % 500);
    // The reviews below are stored in an object keyed by the text, where duplicates would collapse
    // into one entry.
    t += " #" + std::to_string(i);  // every text its own
    if (i % 11 == 0) t += " ";
    chaves.push_back(t);
  }
  plataforma::gravar_atomico(web / "idiomas" / "chaves.json", escrever_json(chaves));
  for (std::string_view idioma : traducoes::IDIOMAS) {
    // Entry i here belongs to key i, so each case below pushes exactly one entry, null included;
    // skipping one would shift the rest.
    Json fab = Json::array();
    for (int i = 0; i < n; ++i) {
      const std::string& pt = chaves[i].get_ref<const std::string&>();
      switch (g() % 10) {
        case 0: fab.push_back(nullptr); break;                       // untranslated
        case 1: fab.push_back(pt); break;                            // left in Portuguese
        case 2: fab.push_back(pt + " and a great deal more text to read"); break;
        // Seven draws in ten land here. A leading space is dropped while a trailing one stays, and
        // the search always finds a character because every text carries its `#` number.
        default: fab.push_back("[" + std::string(idioma) + "] " + pt.substr(pt.find_first_not_of(' '))); break;
      }
    }
    plataforma::gravar_atomico(web / "idiomas" / (std::string(idioma) + ".json"), escrever_json(fab));
    // Every thirtieth text gets a review entry, 100 of them for 3,000 texts.
    Json rev = Json::object();
    for (int i = 0; i < n; i += 30)
      rev[chaves[i].get<std::string>()] = Json{{"quando", "2025-03-04 09:30"}, {"revisado", true}, {"texto", nullptr}};
    traducoes::_gravar(raiz, idioma, rev);
  }

  std::vector<double> tempos;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    const Json r = traducoes::relatorio(raiz, web);
    tempos.push_back(segundos_desde(t0));
    if (i == 0) std::printf("en: %s\n", escrever_json(r["en"]).c_str());
  }
  // Sorting puts the median of the five runs at index 2, with the extremes at 0 and 4.
  std::sort(tempos.begin(), tempos.end());
  std::printf("relatorio de 13 idiomas x %d chaves: mediana %.3f s, menor %.3f s, maior %.3f s (5 chamadas)\n", n,
              tempos[2], tempos[0], tempos[4]);

  auto t0 = std::chrono::steady_clock::now();
  traducoes::linhas(raiz, "ja", web);
  std::printf("linhas de um idioma: %.3f s\n", segundos_desde(t0));
  t0 = std::chrono::steady_clock::now();
  traducoes::lista_final(raiz, "ja", web);
  std::printf("lista_final de um idioma: %.3f s\n", segundos_desde(t0));

  fs::remove_all(base);
  return 0;
}
