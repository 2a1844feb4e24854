// Times the plateau score over large passes tables and the overfit columns
// over a large library table. Prints one line per case, in seconds; the
// plateau score alone (`nota_plato`, best of three) for the two sizes with a
// goal: 200,000 passes on a full grid of 5 stepped inputs (0.25 s) and 20,000
// passes with 8 inputs (0.08 s).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "quorvex/resultados/overfit.hpp"
#include "quorvex/resultados/walkforward.hpp"

using namespace quorvex;
namespace fs = std::filesystem;

namespace {

double segundos(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Builds one column of real numbers; `grade` uses it for every column, so whole values such as the
// pass number are stored as doubles too.
otimizacao::Coluna real(const std::string& nome, std::vector<double> v) {
  otimizacao::Coluna c;
  c.nome = nome;
  c.tipo = otimizacao::TipoColuna::real;
  for (double x : v) c.valores.push_back(x);
  return c;
}

// `linhas` passes over `k` parameters: a full grid of `lado` values per axis
// walked in order (dense), or random points of it (sparse, as a genetic search
// leaves them).
otimizacao::Tabela grade(size_t linhas, size_t k, int lado, bool esparsa, std::mt19937_64& g) {
  // Column order matters to callers: passe, recuperacao and trades take indexes 0 to 2 and the
  // parameters start at 3, which `anotar` relies on when it renames one.
  otimizacao::Tabela t;
  std::vector<std::vector<double>> params(k, std::vector<double>(linhas));
  std::vector<double> passe(linhas), rf(linhas), trades(linhas);
  std::uniform_int_distribution<int> eixo(0, lado - 1);
  std::normal_distribution<double> ruido(1.5, 1.0);
  for (size_t i = 0; i < linhas; ++i) {
    // The dense grid reads the row number as digits in base `lado`, lowest digit first. With
    // `lado` 12, row 30 gives position 6 on p0 (30 % 12) and 2 on p1 (30 / 12), so the values 6.5
    // and 5.5. Rows repeat a point only when `linhas` exceeds `lado` to the power `k`.
    size_t resto = i;
    for (size_t p = 0; p < k; ++p) {
      int pos = esparsa ? eixo(g) : static_cast<int>(resto % lado);
      resto /= lado;
      // Steps of 0.25 are exact in binary, so equal positions give bit-identical values and
      // neighbours differ by exactly one step.
      params[p][i] = 5.0 + 0.25 * pos;
    }
    passe[i] = static_cast<double>(i + 1);
    rf[i] = ruido(g);
    trades[i] = 100 + static_cast<double>(i % 400);
  }
  t.colunas.push_back(real("passe", passe));
  t.colunas.push_back(real("recuperacao", rf));
  t.colunas.push_back(real("trades", trades));
  for (size_t p = 0; p < k; ++p) t.colunas.push_back(real("p" + std::to_string(p), params[p]));
  // Labels count from 0 while the passe column counts from 1, so label 0 is pass 1.
  for (size_t i = 0; i < linhas; ++i) t.rotulos.push_back(static_cast<std::int64_t>(i));
  return t;
}

// Times one call of `escolher_plato`; the table and the parameter names are built before the clock
// starts. The chosen label is printed, or -1 when no pass was chosen.
void plato(size_t linhas, size_t k, int lado, bool esparsa, std::mt19937_64& g) {
  auto t = grade(linhas, k, lado, esparsa, g);
  std::vector<std::string> params;
  for (size_t p = 0; p < k; ++p) params.push_back("p" + std::to_string(p));
  auto t0 = std::chrono::steady_clock::now();
  auto escolhida = walkforward::escolher_plato(t, params, "recuperacao", 200);
  double s = segundos(t0);
  std::printf("escolher_plato %7zu passes, %zu entradas, %s (%d por eixo): %.3f s (escolhida %lld)\n", linhas, k,
              esparsa ? "esparsa" : "grade  ", lado, s, escolhida ? static_cast<long long>(escolhida->rotulo) : -1LL);
}

// Runs the score three times on one dense table and keeps the fastest, which is the run least
// disturbed by other load.
void nota(size_t linhas, size_t k, int lado, std::mt19937_64& g) {
  auto t = grade(linhas, k, lado, false, g);
  std::vector<std::string> params;
  for (size_t p = 0; p < k; ++p) params.push_back("p" + std::to_string(p));
  double melhor = 1e30;
  size_t com_nota = 0;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto notas = walkforward::nota_plato(t, params, "recuperacao");
    melhor = std::min(melhor, segundos(t0));
    // Reset on every round, so the printed count is that of the last call and not the sum of
    // three. NaN marks a pass without a score.
    com_nota = 0;
    for (double x : notas.nota) com_nota += std::isnan(x) ? 0 : 1;
  }
  std::printf("nota_plato     %7zu passes, %zu entradas, grade   (%d por eixo): %.3f s (melhor de 3; %zu notas)\n",
              linhas, k, lado, melhor, com_nota);
}

// Builds a queue, a library table, saved plans and one passes table, then times building the
// context and annotating the rows together.
void anotar(size_t linhas, std::mt19937_64& g) {
  // Configurations of four rows each: in sample in two tick models, out of
  // sample, and a confirmation of an optimization pass; a few walk-forward plans.
  std::vector<Json> fila;
  TabelaBiblioteca df;
  df.colunas = {"teste", "bateria", "robo", "simbolo", "periodo", "parametros", "inicio", "fim", "modelo",
                "trades", "lucro", "ret_dd_ano", "rodado_em"};
  std::uniform_real_distribution<double> u(-1, 4);
  const size_t robos = 50;
  // One optimization per robot, labelled r0 to r49. Their reports share five file names, ten
  // robots to each.
  for (size_t r = 0; r < robos; ++r) {
    Json spec = Json::object({{"robo", "Experts\\R" + std::to_string(r) + ".ex5"}, {"simbolo", "EURUSD"},
                              {"periodo", "H1"}, {"inicio", "2020.01.01"}, {"fim", "2024.01.01"},
                              {"parametros", Json::object({{"x", Json::object({{"faixa", {5, 0.25, 30}}})}})},
                              {"otimizacao", 1}, {"rotulo", "r" + std::to_string(r)}});
    fila.push_back(Json::object({{"id", "ot" + std::to_string(r)}, {"spec", escrever_json(spec)}, {"estado", "feito"},
                                 {"relatorio", "planilha" + std::to_string(r % 5) + ".xml"}}));
  }
  for (size_t i = 0; i < linhas; ++i) {
    // Four consecutive rows share a configuration. Row 7 has `cfg` 1, `tipo` 3 and `r` 1, so its
    // label is `r1__passe2`: pass 2 of the optimization labelled r1.
    size_t cfg = i / 4, tipo = i % 4, r = cfg % robos;
    std::string id = "t" + std::to_string(i);
    std::string rotulo = tipo == 3 ? "r" + std::to_string(r) + "__passe" + std::to_string(1 + cfg % 10000) : id;
    Json spec = Json::object({{"robo", "Experts\\R" + std::to_string(r) + ".ex5"}, {"simbolo", "EURUSD"},
                              {"periodo", "H1"}, {"inicio", "2020.01.01"}, {"fim", "2024.01.01"}, {"otimizacao", 0},
                              {"rotulo", rotulo}});
    fila.push_back(Json::object({{"id", id}, {"spec", escrever_json(spec)}, {"estado", "feito"}, {"relatorio", ""}}));
    // The four rows of a configuration carry the same robot and parameters and differ in battery,
    // model, results and run day, which rises with `tipo`.
    df.linhas.push_back(Json::object({{"teste", id},
                                      {"bateria", tipo == 2 ? "b_fora" : "b"},
                                      {"robo", spec["robo"]},
                                      {"simbolo", "EURUSD"},
                                      {"periodo", "H1"},
                                      {"parametros", "{\"x\": " + std::to_string(cfg) + "}"},
                                      {"inicio", "2020.01.01"},
                                      {"fim", "2024.01.01"},
                                      {"modelo", tipo == 1 ? 4 : 1},
                                      {"trades", 300},
                                      {"lucro", u(g) * 100},
                                      {"ret_dd_ano", u(g)},
                                      {"rodado_em", "2024-01-0" + std::to_string(1 + tipo)}}));
  }
  fs::path pasta = fs::temp_directory_path() / ("bench_wf_" + std::to_string(g()));
  for (size_t r = 0; r < 10; ++r) {
    CamposTeste c;
    c.robo = "R" + std::to_string(r) + ".ex5";
    c.simbolo = "EURUSD";
    c.periodo = "H1";
    c.inicio = "2019.01.01";
    c.fim = "2024.01.01";
    c.parametros["x"] = Faixa{Json(5), Json(1), Json(30)};
    c.otimizacao = 1;
    auto [plano, testes] = walkforward::montar(TesteMT5(c), "wf" + std::to_string(r), 24, 6);
    // No test runs here, so each window is given its choice and results by hand before the plan is
    // saved.
    for (auto& j : plano.janelas) {
      j.escolha = Json::object({{"x", 10 + j.n}});
      j.lucro_is = 100;
      j.lucro_oos_otim = 40;
      j.rank_oos = 0.6;
    }
    plano.salvar(pasta / (plano.bateria + ".json"));
  }
  // A generator of its own keeps this table the same whatever the earlier cases drew from `g`.
  std::mt19937_64 g2(7);
  auto planilha = grade(10000, 1, 10000, false, g2);
  // Index 3 is p0, the first parameter after the three fixed columns; it takes the name x that the
  // optimization specs use. The 10,000 passes cover every pass number written in the labels above.
  planilha.colunas[3].nome = "x";
  otimizacao::Passes passes{planilha, {"x"}};
  // Ignores the path and returns a copy of the same table, so no spreadsheet is read or parsed,
  // though each call pays for the copy.
  auto ler = [&](const fs::path&) { return passes; };

  auto t0 = std::chrono::steady_clock::now();
  auto ctx = overfit::Contexto::montar(fila, df, pasta, ler);
  auto anotada = overfit::anotar(df, ctx);
  double s = segundos(t0);
  size_t com_nota = 0;
  // Counted after the clock has stopped; a null overfit value means the row got no score.
  for (const auto& l : anotada.linhas) com_nota += l["overfit"].is_null() ? 0 : 1;
  std::printf("anotar %zu linhas da biblioteca (%zu na fila): %.3f s (%zu com nota)\n", linhas, fila.size(), s,
              com_nota);
  // With an error code the removal does not throw, so a failed cleanup cannot end the benchmark.
  std::error_code ec;
  fs::remove_all(pasta, ec);
}

}  // namespace

int main() {
  // One generator runs through all the cases in order, so adding, removing or reordering a case
  // changes the data of those after it.
  std::mt19937_64 g(20240101);
  // In the dense cases `lado` is the smallest that gives every row its own point: 12 to the 5th is
  // 248,832, enough for 200,000 rows, while 11 to the 5th is 161,051.
  nota(200000, 5, 12, g);
  nota(20000, 8, 4, g);
  plato(200000, 3, 59, false, g);
  plato(200000, 4, 22, false, g);
  plato(200000, 5, 12, false, g);
  plato(200000, 3, 200, true, g);
  plato(200000, 5, 20, true, g);
  plato(20000, 8, 4, false, g);
  plato(20000, 8, 5, true, g);
  // Three values on 8 axes make only 6,561 points, so these 20,000 random passes must contain
  // repeated ones.
  plato(20000, 8, 3, true, g);
  anotar(10000, g);
  return 0;
}
