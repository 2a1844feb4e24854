/*
 * Exercises the stage planner end to end: it sorts inputs into stages, picks the best pass of an
 * optimizer sheet, derives battery names, keeps plan files, and steps from one battery to the
 * next. The first tests call plain functions on small tables; the Etapas fixture adds a fixed
 * clock and a temporary root folder, and EtapasFila adds a real queue inside that folder. In the
 * queue tests rodar plays the terminal: it reserves a test, leaves a sheet or a report path,
 * closes the test and then calls avancar, which may queue the next battery for the same loop to
 * run. The plan file is the state shared between steps, so many tests read it back or edit it
 * between calls. The clock, the real-ticks function and the log output are set for the whole
 * process, so each fixture resets what it installs.
 */
#include "quorvex/servicos/etapas.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/tabelas.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/servicos/acoes.hpp"
#include "quorvex/testes/fila.hpp"

using namespace quorvex;
using namespace quorvex::etapas;
using otimizacao::Coluna;
using otimizacao::Passes;
using otimizacao::Tabela;
using otimizacao::TipoColuna;
namespace fs = std::filesystem;

namespace {

// Serves as input only. NaN differs even from itself, so the tests below check such results by
// their written text or with isnan, not with an equality.
const double NAN_ = std::numeric_limits<double>::quiet_NaN();

// A fixed clock: 2025-03-04 09:30:00 UTC, with the process in UTC.
class RelogioFixo : public plataforma::SistemaNativo {
 public:
  double agora() override { return 1741080600.0; }
};

class Etapas : public ::testing::Test {
 protected:
  // tzset must follow setenv, as it is what makes the C library take up the new zone; without it a
  // time written as local could differ from the 09:30 the tests expect.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    // What is handed over is the address of a fixture member, so it may not stay installed after
    // the fixture is gone; TearDown passes nullptr for that reason.
    plataforma::usar_sistema(&relogio_);
  }
  void TearDown() override { plataforma::usar_sistema(nullptr); }

  fs::path raiz() const { return pasta_.caminho(); }
  // The free function pasta gives the plan folder under the root; the member pasta_ is the
  // temporary root itself. The extension is appended as text, so a name with a dot keeps it: "a.b"
  // gives "a.b.json".
  fs::path arquivo(const std::string& b) const { return pasta(raiz()) / (b + ".json"); }
  // Puts raw text in the plan folder without going through the system's writer, so a test can
  // plant damaged or foreign files. Unlike arquivo, it takes the name with its extension.
  void escrever_plano(const std::string& nome_arquivo, std::string_view texto) const {
    apoio::escrever(pasta(raiz()) / nome_arquivo, texto);
  }
  // A staged plan of `n` stages with one robot, written as the system writes it.
  fs::path plano_v2(const std::string& b, int n) const {
    // Each stage gets one input named after its index, so n = 3 gives P0, P1 and P2, each with
    // start 1, step 1 and end 3. The closing argument 2 is the optimization mode stored in the
    // plan.
    Json etapas = Json::array();
    for (int k = 0; k < n; ++k) etapas.push_back(Json{{"P" + std::to_string(k), {1, 1, 3}}});
    return salvar_plano_v2(raiz(), b, Json{{"R.ex5", etapas}}, 2);
  }

  // The test framework builds a new fixture object for each test, so neither the clock nor the
  // folder carries anything over from one test to the next.
  RelogioFixo relogio_;
  apoio::PastaTemporaria pasta_;
};

// Each inner list is one sheet row, with its cells in the order of the names in the first
// argument.
Tabela tabela(const std::vector<std::string>& nomes, const std::vector<std::vector<Json>>& linhas) {
  return apoio::tabela_passes(nomes, linhas);
}

// Goes through the table conversion on purpose, so that text cells, empty cells and missing
// columns reach the ranking in the form de_tabela gives them.
Passes passes_de(const std::vector<std::string>& nomes, const std::vector<std::vector<Json>>& linhas) {
  return otimizacao::de_tabela(tabela(nomes, linhas));
}

}  // namespace

// ------------------------------------------------------------ exits and stages

TEST(EtapasSaidas, NomesDeSaida) {
  // Upper and lower case both count, and the telling part may sit inside a longer name, as in
  // inpStopLossPips.
  for (const char* nome : {"TrailingStart", "inpStopLossPips", "sl2be", "UseExitOnFriday", "PRFTRG", "EODExit_x"})
    EXPECT_TRUE(eh_saida(nome)) << nome;
  // "Stop" and "Loss" each fail alone though "StopLoss" is an exit: half of a known word is not
  // enough. An empty name is no exit either.
  for (const char* nome : {"EntryLevel", "Period", "", "Stop", "Loss"}) EXPECT_FALSE(eh_saida(nome)) << nome;
  // Exits go to stage 2 and everything else to stage 1. This is the default that agrupar falls
  // back on when the caller makes no choice.
  EXPECT_EQ(etapa_sugerida("StopLoss"), 2);
  EXPECT_EQ(etapa_sugerida("Periodo"), 1);
}

// separar returns the exits first and the entries second. Comparing the dumped text checks the key
// order as well as the content: Periodo must stay ahead of Nivel, as in the input, although the
// two were not neighbours there.
TEST(EtapasSaidas, Separar) {
  auto [s0, e0] = separar(Json::object());
  EXPECT_TRUE(s0.empty() && e0.empty());
  Json f = {{"Periodo", {1, 1, 5}}, {"StopLoss", {10, 10, 50}}, {"Nivel", {1, 1, 2}}, {"TrailingStop", {1, 1, 2}}};
  auto [saidas, entradas] = separar(f);
  EXPECT_EQ(saidas.dump(), R"({"StopLoss":[10,10,50],"TrailingStop":[1,1,2]})");
  EXPECT_EQ(entradas.dump(), R"({"Periodo":[1,1,5],"Nivel":[1,1,2]})");
  auto [nada, tudo] = separar(Json{{"A", {1, 1, 2}}});
  EXPECT_TRUE(nada.empty());
  EXPECT_EQ(tudo, (Json{{"A", {1, 1, 2}}}));
}

TEST(EtapasSaidas, Agrupar) {
  const Json f = {{"Periodo", {1, 1, 5}}, {"StopLoss", {10, 10, 50}}, {"Nivel", {1, 1, 2}}, {"TrailingStop", {1, 1, 2}}};
  // With no choice given, the suggested stages apply: the two entries form group 0 and the two
  // exits group 1, each in input order.
  auto sugerido = agrupar(f);
  ASSERT_EQ(sugerido.size(), 2u);
  EXPECT_EQ(sugerido[0].dump(), R"({"Periodo":[1,1,5],"Nivel":[1,1,2]})");
  EXPECT_EQ(sugerido[1].dump(), R"({"StopLoss":[10,10,50],"TrailingStop":[1,1,2]})");

  // Only exits: stage 1 is empty and left out.
  EXPECT_EQ(agrupar(Json{{"StopLoss", {1, 1, 2}}}).size(), 1u);
  EXPECT_TRUE(agrupar(Json::object()).empty());

  // The number of groups is checked apart from the names, because a group's index is not its stage
  // number: stages without inputs are dropped and the rest move up.
  struct Caso {
    Json escolha;
    std::vector<std::string> primeiro;  // names of the first group
    size_t grupos;
  };
  const Json ab = {{"A", {1, 1, 2}}, {"B", {1, 1, 2}}};
  // Stages 1 and 3 give two groups, not three. Digits given as text count, with blanks around them
  // too, and a real number is cut to its whole part, so 2.7 lands in stage 2 beside B. A null or a
  // list in place of the choices acts as no choice at all, which puts both A and B in stage 1.
  const std::vector<Caso> casos = {
      {Json{{"A", 1}, {"B", 3}}, {"A"}, 2},
      {Json{{"A", 9}, {"B", 1}}, {"B"}, 2},
      {Json{{"A", "2"}, {"B", 1}}, {"B"}, 2},
      {Json{{"A", " 2 "}, {"B", 2}}, {"A", "B"}, 1},
      {Json{{"A", 2.7}, {"B", 2}}, {"A", "B"}, 1},
      {Json{{"Outro", 5}}, {"A", "B"}, 1},  // a choice without a range is ignored
      {Json(), {"A", "B"}, 1},
      {Json::array(), {"A", "B"}, 1},
  };
  for (const auto& c : casos) {
    auto g = agrupar(ab, c.escolha);
    // Has to be an ASSERT: the lines below read g[0], which would be out of bounds if no group
    // came back.
    ASSERT_EQ(g.size(), c.grupos) << c.escolha.dump();
    std::vector<std::string> nomes;
    for (auto it = g[0].begin(); it != g[0].end(); ++it) nomes.push_back(it.key());
    EXPECT_EQ(nomes, c.primeiro) << c.escolha.dump();
  }

  struct Falha {
    Json valor;
    const char* mensagem;
  };
  // Two messages, two causes. A number outside 1 to 9 after cutting is out of range: 0.5 becomes
  // 0. A value that gives no whole number is invalid, and text is stricter than numbers here:
  // "2.5" is refused while the number 2.7 passes above. The largest unsigned value and 1e300 do
  // not fit a signed 64-bit integer, yet they must end in the range message and not in some
  // wrapped stage.
  const std::vector<Falha> falhas = {
      {Json(0.5), "etapa de A: use de 1 a 9"},
      {Json(10), "etapa de A: use de 1 a 9"},
      {Json(-1), "etapa de A: use de 1 a 9"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "etapa de A: use de 1 a 9"},
      {Json(1e300), "etapa de A: use de 1 a 9"},
      {Json("x"), "etapa invalida em A"},
      {Json("2.5"), "etapa invalida em A"},
      {Json(""), "etapa invalida em A"},
      {Json(nullptr), "etapa invalida em A"},
      {Json(NAN_), "etapa invalida em A"},
      {Json::array(), "etapa invalida em A"},
  };
  for (const auto& f : falhas) {
    try {
      // B has no choice here and takes its suggested stage, so the error can come from A alone.
      agrupar(ab, Json{{"A", f.valor}});
      // Reached only when nothing was thrown; without it an accepted bad value would pass
      // unnoticed.
      ADD_FAILURE() << f.valor.dump();
    } catch (const ErroEtapa& e) {
      EXPECT_STREQ(e.what(), f.mensagem) << f.valor.dump();
    }
  }
}

// ------------------------------------------------------------ best combination

TEST(EtapasMelhor, RegraDaMelhorCombinacao) {
  const std::vector<std::string> cols = {"passe", "lucro", "recuperacao", "trades", "StopLoss", "Alvo"};
  // Equal recovery 3.0, drawdowns 1000 and 500: the smaller drawdown wins.
  auto m = melhor_combinacao_de(passes_de(cols, {{0, 9000.0, 2.0, 500, 1.0, 0.5},
                                                 {1, 3000.0, 3.0, 250, 2.0, 0.5},
                                                 {2, 1500.0, 3.0, 200, 3.0, 0.25},
                                                 {3, 99999.0, 9.0, 199, 4.0, 0.5}}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->passe, 2);
  EXPECT_EQ(m->trades, 200);  // exactly 200 qualifies
  EXPECT_FALSE(m->poucos_trades);
  // Compares the written text because it tells 3 from 3.0, which a numeric comparison would not.
  // StopLoss goes in as 3.0 and comes out as the integer 3, while ret_dd stays a real.
  EXPECT_EQ(escrever_json(m->json()),
            R"({"passe": 2, "valores": {"StopLoss": 3, "Alvo": 0.25}, "trades": 200, "ret_dd": 3.0, "poucos_trades": false})");

  // Fewer than 200 trades everywhere: most trades, ties to the higher recovery.
  auto p = melhor_combinacao_de(
      passes_de(cols, {{0, 10.0, 1.0, 150, 1, 1}, {1, 10.0, 2.678, 180, 2, 2}, {2, 10.0, 2.0, 180, 3, 3}}));
  // Passes 1 and 2 tie at 180 trades, so recovery decides: 2.678 beats 2.0. The reported value is
  // rounded to two places, hence 2.68 below, and poucos_trades tells the caller that the minimum
  // was not met.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->passe, 1);
  EXPECT_TRUE(p->poucos_trades);
  EXPECT_EQ(p->ret_dd, 2.68);

  // Recovery 0 or below: infinite drawdown, so among equals the sheet order decides.
  auto z = melhor_combinacao_de(passes_de(cols, {{5, -100.0, -1.0, 300, 1, 1},
                                                 {6, 50.0, 0.0, 300, 2, 2},
                                                 {7, 80.0, 0.0, 300, 3, 3}}));
  EXPECT_EQ(z->passe, 6);

  // Half-way rounding goes to the even digit; integers held as reals come back as integers.
  auto r = melhor_combinacao_de(passes_de(cols, {{4.0, 10.0, 0.125, 300.0, 1.0, 2.0}}));
  // 0.125 is exact in binary, so this is a true tie between 0.12 and 0.13. Rounding half away from
  // zero would give 0.13 and fail here.
  EXPECT_EQ(r->ret_dd, 0.12);
  EXPECT_EQ(r->passe, 4);
  EXPECT_EQ(r->trades, 300);
  EXPECT_TRUE(r->valores["StopLoss"].is_number_integer());

  // A sheet with headers but no rows, and an object with no columns at all, both give an empty
  // result and no exception. A missing column is an error only once there are rows, as
  // PlanilhaDefeituosa shows.
  EXPECT_FALSE(melhor_combinacao_de(passes_de(cols, {})));
  EXPECT_FALSE(melhor_combinacao_de(Passes{}));
}

TEST(EtapasMelhor, CelulaVaziaDaPlanilhaFaltaEFicaPorUltimo) {
  // The tester leaves a cell empty where it has no value; such a cell is
  // missing, as every other ranking of a sheet takes it, and ranks after
  // every number. Number texts ("inf") are numbers.
  const std::vector<std::string> cols = {"passe", "lucro", "recuperacao", "trades", "X"};
  // In every row the X cell is the pass number plus one, so the check on X below proves that the
  // values were taken from the same row as the chosen pass.
  struct Caso {
    const char* nome;
    std::vector<std::vector<Json>> linhas;
    std::int64_t passe;
    bool poucos;
  };
  // The fourth case needs the tie-break: both passes have recovery 2.0, pass 1 has a drawdown of
  // 100 / 2.0 = 50, and pass 0 has none for want of a profit, so pass 1 wins although it comes
  // later. In the third, the higher recovery 3.0 does not help pass 0, since a missing trade count
  // cannot reach 200.
  const std::vector<Caso> casos = {
      {"recuperacao vazia: a maior com valor", {{0, 5000.0, "", 300, 1}, {1, 3000.0, 2.0, 300, 2}, {2, 1000.0, 1.5, 250, 3}}, 1, false},
      {"recuperacao vazia no desempate dos poucos trades", {{0, 10.0, "", 190, 1}, {1, 10.0, 1.0, 190, 2}}, 1, true},
      {"trades vazio nao chega ao minimo", {{0, 100.0, 3.0, "", 1}, {1, 100.0, 1.0, 300, 2}}, 1, false},
      {"lucro vazio: drawdown sem valor perde o desempate", {{0, "", 2.0, 300, 1}, {1, 100.0, 2.0, 300, 2}}, 1, false},
      {"em branco conta como vazia", {{0, 10.0, "  ", 300, 1}, {1, 10.0, 0.5, 300, 2}}, 1, false},
      {"inf e numero", {{0, 100.0, 5.0, 300, 1}, {1, 100.0, "inf", 300, 2}}, 1, false},
      {"so vazias: a primeira", {{0, 10.0, "", 300, 1}, {1, 20.0, "", 300, 2}}, 0, false},
  };
  for (const auto& c : casos) {
    std::optional<MelhorCombinacao> m;
    // m is declared outside because the macro puts its statement in a block of its own. Catching
    // here also lets a throw be reported with the name of its case.
    ASSERT_NO_THROW(m = melhor_combinacao_de(passes_de(cols, c.linhas))) << c.nome;
    ASSERT_TRUE(m) << c.nome;
    EXPECT_EQ(m->passe, c.passe) << c.nome;
    EXPECT_EQ(m->poucos_trades, c.poucos) << c.nome;
    EXPECT_EQ(m->valores["X"], c.passe + 1) << c.nome;
  }
  // This line and the infinity check below pick cases by position: the last one is the all-empty
  // sheet and index 5 the "inf" one. A new case must go in without moving those two, or these
  // lines must change with it.
  auto so_vazias = melhor_combinacao_de(passes_de(cols, casos.back().linhas));
  EXPECT_TRUE(std::isnan(so_vazias->ret_dd));
  EXPECT_EQ(melhor_combinacao_de(passes_de(cols, casos[5].linhas))->ret_dd, std::numeric_limits<double>::infinity());
  // Any other text is still refused; an empty trade count of the chosen pass
  // is no whole number.
  EXPECT_THROW(melhor_combinacao_de(passes_de(cols, {{0, 1.0, "x", 300, 1}})), ErroTipo);
  EXPECT_THROW(melhor_combinacao_de(passes_de(cols, {{0, 1.0, 1.0, "", 1}})), ErroValor);
}

TEST(EtapasMelhor, PlanilhaDefeituosa) {
  // Each defect has its own exception type: a missing column gives ErroChave, a text where a
  // number belongs gives ErroTipo, and a pass cell that is no whole number gives ErroValor. Code
  // that tells them apart depends on this split.
  EXPECT_THROW(melhor_combinacao_de(passes_de({"passe", "lucro", "recuperacao"}, {{1, 1.0, 1.0}})), ErroChave);
  EXPECT_THROW(melhor_combinacao_de(passes_de({"passe", "lucro", "recuperacao", "trades"}, {{1, "x", 1.0, 5}})),
               ErroTipo);
  EXPECT_THROW(melhor_combinacao_de(passes_de({"passe", "lucro", "recuperacao", "trades"}, {{"p", 1.0, 1.0, 5}})),
               ErroValor);
}

// ------------------------------------------------------------ names

TEST(EtapasNomes, BateriasDerivadas) {
  // Two bases, one exactly at the 40-character limit and one with room to spare, show when a base
  // is cut and when it is kept whole.
  const std::string b40(40, 'x');
  const std::string b30(30, 'y');
  struct Caso {
    std::string obtido, esperado;
  };
  // Stage 1's optimization runs under the plan's own name; later ones add "_eN" and confirmations
  // "_eNc". When the result would pass 40 characters the base is cut and the suffix kept whole:
  // "_e3" leaves 37 characters, "_e3c" and "_e12" leave 36, "_ticks" leaves 34. The 30-character
  // base is not cut by any suffix used here.
  const std::vector<Caso> casos = {
      {nome_otim("abc", 1), "abc"},
      {nome_otim("abc", 2), "abc_e2"},
      {nome_conf("abc", 1), "abc_e1c"},
      {nome_conf("abc", 3), "abc_e3c"},
      {_derivado("abc", SUFIXO_TICKS), "abc_ticks"},
      {_derivado("abc", SUFIXO_TICKS), "abc_ticks"},
      {nome_otim(b40, 1), b40},
      {nome_otim(b40, 3), std::string(37, 'x') + "_e3"},
      {nome_conf(b40, 3), std::string(36, 'x') + "_e3c"},
      {_derivado(b40, SUFIXO_TICKS), std::string(34, 'x') + "_ticks"},
      {nome_otim(b40, 12), std::string(36, 'x') + "_e12"},
      {nome_otim(b30, 9), b30 + "_e9"},
      {nome_conf(b30, 9), b30 + "_e9c"},
      {_derivado(b30, SUFIXO_TICKS), std::string(30, 'y') + "_ticks"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(c.obtido, c.esperado);
    EXPECT_LE(c.obtido.size(), 40u);
  }
}

TEST(EtapasNomes, NomeCurtoDoRobo) {
  const std::string longo(60, 'a');
  struct Caso {
    std::string robo, curto;
  };
  // The last path part counts, with either slash as separator and a trailing slash ignored, then
  // the extension goes. A run of other characters turns into one underscore: the two bytes of the
  // accented letter and the blank after it give a single "_" in Meu_Rob_2. ".ex5" has no name
  // before its dot, so it is taken whole, and an empty path falls back to "robo".
  const std::vector<Caso> casos = {
      {"x/y/Alpha-1.ex5", "Alpha-1"},
      {"a.b.ex5", "a_b"},
      {"", "robo"},
      {"C:\\MT5\\MQL5\\Experts\\Meu Rob\xC3\xB4 2.ex5", "Meu_Rob_2"},
      {"Pasta\\" + longo + ".ex5", std::string(40, 'a')},
      {"Pasta\\#$%.ex5", "_"},
      {"sem_extensao", "sem_extensao"},
      {".ex5", "_ex5"},
      {"dir/", "dir"},
  };
  for (const auto& c : casos) EXPECT_EQ(_curto(c.robo), c.curto) << c.robo;
}

TEST(EtapasNomes, RegraDoNome) {
  // Legal names have 1 to 40 characters. A line break at the end must fail too, which a pattern
  // match that tolerates a final newline would let through. The name with a NUL inside is built
  // with an explicit length, as otherwise the string would stop after "a".
  EXPECT_TRUE(nome_valido("abc_-9"));
  EXPECT_TRUE(nome_valido(std::string(40, 'a')));
  for (std::string ruim : {std::string(""), std::string(41, 'a'), std::string("a b"), std::string("a.b"),
                           std::string("abc\n"), std::string("../x"), std::string("a\0b", 3), std::string("\xC3\xA9")})
    EXPECT_FALSE(nome_valido(ruim)) << ruim;
  // The throwing form of the same rule; the save functions below end in this exception type for a
  // bad name.
  EXPECT_THROW(exigir_nome("a/b"), ErroEtapa);
}

// ------------------------------------------------------------ plan files

TEST_F(Etapas, PlanoDeDuasPartesGravadoNaForma) {
  Json robos = {{"Robo__abc", {{"robo", "Experts\\Rob\xC3\xB4.ex5"}, {"entradas", {{"Nivel", {1, 0.5, 3}}}}}}};
  fs::path p = salvar_plano(raiz(), "dp", "dp_entrada", robos);
  EXPECT_EQ(p, arquivo("dp"));
  // Fixes the whole file layout: one blank per level, keys in the order they were set, null for a
  // second part not yet made, accented letters kept as they are, and no line break at the end. A
  // change to the writer that alters any of this shows up here.
  EXPECT_EQ(apoio::ler_texto_da_plataforma(p),
            "{\n"
            " \"bateria\": \"dp\",\n"
            " \"bateria2\": \"dp_entrada\",\n"
            " \"criado\": \"2025-03-04 09:30\",\n"
            " \"etapa2_criada\": null,\n"
            " \"robos\": {\n"
            "  \"Robo__abc\": {\n"
            "   \"robo\": \"Experts\\\\Rob\xC3\xB4.ex5\",\n"
            "   \"entradas\": {\n"
            "    \"Nivel\": [\n"
            "     1,\n"
            "     0.5,\n"
            "     3\n"
            "    ]\n"
            "   }\n"
            "  }\n"
            " }\n"
            "}");
  auto lido = ler_plano(raiz(), "dp");
  ASSERT_TRUE(lido);
  // The first key is still "bateria" after reading, so the reader keeps the order of the file and
  // does not sort.
  EXPECT_EQ(lido->begin().key(), "bateria");
  EXPECT_EQ((*lido)["robos"], robos);
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(pasta(raiz())), fs::directory_iterator()), 1);
  // The battery name becomes a file name, so "../fora" would lead out of the plan folder if the
  // name rule did not stop it. The second battery's name is held to the same rule a few lines
  // below.
  EXPECT_THROW(salvar_plano(raiz(), "../fora", "x", robos), ErroEtapa);

  // Numbers that are not finite are written as the shared reader takes them back.
  _gravar(arquivo("nf"), Json{{"a", std::numeric_limits<double>::infinity()}, {"b", NAN_}});
  EXPECT_EQ(apoio::ler_texto_da_plataforma(arquivo("nf")), "{\n \"a\": Infinity,\n \"b\": NaN\n}");
  EXPECT_TRUE(std::isinf((*_ler(arquivo("nf")))["a"].get<double>()));
  EXPECT_THROW(salvar_plano(raiz(), "ok", "x y", robos), ErroEtapa);
}

TEST_F(Etapas, LerPlanoSoDevolveDuasPartesLegiveis) {
  EXPECT_FALSE(ler_plano(raiz(), "nada"));  // no folder yet
  // What shuts a file out is a version that equals the number 2, so 2.0 is shut out as well, while
  // version 1 and the text "2" still read as two-part plans.
  escrever_plano("v1.json", R"({"bateria": "v1", "versao": 1})");
  escrever_plano("v2.json", R"({"bateria": "v2", "versao": 2})");
  escrever_plano("v2f.json", R"({"bateria": "v2f", "versao": 2.0})");
  escrever_plano("vtexto.json", R"({"bateria": "vtexto", "versao": "2"})");
  escrever_plano("ruim.json", "{nao e json");
  escrever_plano("latin.json", "{\"bateria\": \"R\xF4\"}");
  escrever_plano("bom.json", "\xEF\xBB\xBF{}");
  escrever_plano("lista.json", "[1, 2]");
  // These files exist and hold readable JSON, so when they are refused below it is the name rule
  // at work and not a missing file.
  escrever_plano("a.b.json", "{}");
  escrever_plano("a b.json", "{}");
  escrever_plano(std::string(41, 'c') + ".json", "{}");
  // A folder with a plan's file name: opening it must end in "no plan" and not in an exception.
  fs::create_directories(pasta(raiz()) / "pasta.json");

  EXPECT_TRUE(ler_plano(raiz(), "v1"));
  EXPECT_TRUE(ler_plano(raiz(), "vtexto"));
  // "v1" followed by a line break is refused although v1.json is there: the name is checked as
  // given, not trimmed.
  for (std::string b : {"v2", "v2f", "ruim", "latin", "bom", "lista", "a.b", "a b", "pasta", "v1\n"})
    EXPECT_FALSE(ler_plano(raiz(), b)) << b;
  EXPECT_FALSE(ler_plano(raiz(), std::string(41, 'c')));
}

TEST_F(Etapas, PlanoEmEtapasNovo) {
  // Each robot maps to a list of stages and each stage to its input ranges. A has two stages and B
  // three, and the plan's n_etapas below is the larger count, 3; robots may end at different
  // stages.
  Json robos = {{"A.ex5", {{{"P", {1, 1, 2}}}, {{"Q", {1, 1, 2}}}}},
                {"B.ex5", {{{"P", {1, 1, 2}}}, {{"Q", {1, 1, 2}}}, {{"R", {1, 1, 2}}}}}};
  fs::path p = salvar_plano_v2(raiz(), "novo", robos, 2);
  Json plano = ler_json_arquivo(p);
  std::vector<std::string> chaves;
  for (auto it = plano.begin(); it != plano.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"versao", "bateria", "criado", "otimizacao", "n_etapas", "robos",
                                              "passos"}));
  EXPECT_EQ(plano["n_etapas"], 3);
  EXPECT_EQ(plano["criado"], "2025-03-04 09:30");
  EXPECT_TRUE(plano["otimizacao"].is_number_integer());
  EXPECT_EQ(plano["robos"], robos);
  // The steps start as an empty object, not as a missing key, and stand last in the file. The step
  // records go in there later.
  EXPECT_NE(apoio::ler_texto_da_plataforma(p).find("\"passos\": {}\n}"), std::string::npos);
  EXPECT_FALSE(ler_plano(raiz(), "novo"));  // a staged plan is no two-part plan

  // Refused before a plan can exist: a bad name, no robots at all, and a robot with an empty list
  // of stages.
  EXPECT_THROW(salvar_plano_v2(raiz(), "x.y", robos, 2), ErroEtapa);
  EXPECT_THROW(salvar_plano_v2(raiz(), "vazio", Json::object(), 2), ErroEtapa);
  EXPECT_THROW(salvar_plano_v2(raiz(), "sem", Json{{"A.ex5", Json::array()}}, 2), ErroEtapa);
}

TEST_F(Etapas, NomesQueChocamComPlanosExistentes) {
  // Sets up the names to collide with. With three stages abc stands for abc, abc_e2 and abc_e3
  // plus the confirmations abc_e1c, abc_e2c and abc_e3c, which is why abc_e4 further down is still
  // free.
  plano_v2("abc", 3);
  salvar_plano(raiz(), "dois", "dois_entrada", Json::object());
  plano_v2(std::string(36, 'q') + "AAAA", 2);

  const std::string choque = "ja existe uma otimizacao em etapas com esse nome de bateria; escolha outro nome";
  struct Caso {
    std::string nome;
    int etapas;
    std::string mensagem;  // empty: accepted
  };
  const std::vector<Caso> casos = {
      {"abc", 1, choque},
      {"abc_e2", 1, choque},
      {"abc_e3c", 1, choque},
      {"dois", 1, choque},
      // The closing real-ticks battery of abc and the second battery of a
      // two-part plan lead back to no plan: no clash.
      {"abc_ticks", 1, ""},
      {"dois_entrada", 1, ""},
      // Two 40-character names sharing their first 36 characters make the
      // same confirmation batteries; only the new name itself is compared.
      {std::string(36, 'q') + "BBBB", 1, ""},
      {"ab", 3, ""},
      {"abc_e4", 1, ""},
  };
  for (const auto& c : casos) {
    // One input is enough per stage; what differs between the cases is the count, as it decides
    // how many battery names the new plan would make.
    Json etapas = Json::array();
    for (int k = 0; k < c.etapas; ++k) etapas.push_back(Json{{"P", {1, 1, 2}}});
    try {
      salvar_plano_v2(raiz(), c.nome, Json{{"R.ex5", etapas}}, 2);
      // Reached only when the plan was saved, so a case that expected a clash fails here.
      EXPECT_EQ(c.mensagem, "") << c.nome;
    } catch (const ErroEtapa& e) {
      EXPECT_EQ(e.what(), c.mensagem) << c.nome;
      // A refused plan must not leave a file behind. abc and dois are left out of the check
      // because their files were there before the attempt.
      EXPECT_FALSE(fs::exists(arquivo(c.nome)) && c.nome != "abc" && c.nome != "dois") << c.nome;
    }
  }

  EXPECT_TRUE(fs::exists(arquivo("abc_ticks")));
  EXPECT_TRUE(fs::exists(arquivo("dois_entrada")));

  // The other way round (the new plan's stage-2 battery is an existing
  // plan's own name) is not compared either.
  plano_v2("w_e2", 1);
  EXPECT_NO_THROW(plano_v2("w", 2));
  // The new plan's real-ticks battery is an existing plan's own name: no
  // clash either.
  plano_v2("v_ticks", 1);
  EXPECT_NO_THROW(plano_v2("v", 2));

  // An unreadable file of the same name is no clash: it is replaced.
  escrever_plano("quebrado.json", "{");
  plano_v2("quebrado", 1);
  EXPECT_EQ(ler_json_arquivo(arquivo("quebrado"))["versao"], 2);
}

TEST_F(Etapas, AcharPlanoPelasBaterias) {
  EXPECT_FALSE(achar_v2(raiz(), "abc").plano);  // no plan folder
  EXPECT_FALSE(situacao_v2(raiz(), "abc"));
  EXPECT_FALSE(faz_parte(raiz(), "abc"));

  plano_v2("abc", 3);
  // Each stage yields two entries, its optimization and its confirmation, so three stages make six
  // names. Looking up any of them must lead back to the one plan with the right stage and type.
  MapaBaterias mapa = baterias_v2(*_ler(arquivo("abc")));
  std::vector<std::string> nomes;
  for (const auto& [n, e] : mapa) nomes.push_back(n + "=" + std::to_string(e.etapa) + e.tipo);
  EXPECT_EQ(nomes, (std::vector<std::string>{"abc=1otim", "abc_e1c=1conf", "abc_e2=2otim", "abc_e2c=2conf",
                                             "abc_e3=3otim", "abc_e3c=3conf"}));

  struct Caso {
    std::string bateria;
    std::int64_t etapa;
    std::string tipo;
  };
  for (const Caso& c : std::vector<Caso>{{"abc", 1, "otim"}, {"abc_e1c", 1, "conf"}, {"abc_e3", 3, "otim"},
                                         {"abc_e3c", 3, "conf"}}) {
    Achado a = achar_v2(raiz(), c.bateria);
    ASSERT_TRUE(a.plano) << c.bateria;
    EXPECT_EQ((*a.plano)["bateria"], "abc");
    EXPECT_EQ(a.etapa, c.etapa);
    EXPECT_EQ(a.tipo, c.tipo);
    EXPECT_TRUE(faz_parte(raiz(), c.bateria));
  }
  // A miss is reported by an empty plan together with stage 0 and an empty type. Names that break
  // the rule count as misses and do not throw.
  for (std::string b : {"abc_e4", "abc_ticks", "ab", "abc.", "abc d", "abc\n"}) {
    Achado a = achar_v2(raiz(), b);
    EXPECT_FALSE(a.plano) << b;
    EXPECT_EQ(a.etapa, 0);
    EXPECT_EQ(a.tipo, "");
  }

  // Damaged files sorted before the plan are passed over.
  escrever_plano("0ruim.json", "{");
  escrever_plano("0lista.json", "[]");
  escrever_plano("0semn.json", R"({"versao": 2, "bateria": "abc"})");
  // Cut to 36 characters, this battery name would lose its "/../x" part and yield a legal name
  // ending in "_e1c". The lookup of that name further down must still find nothing, so the plan's
  // full name has to be judged before any name is derived from it.
  escrever_plano("0fora.json", R"({"versao": 2, "bateria": ")" + std::string(36, 'a') + R"(/../x", "n_etapas": 1})");
  EXPECT_TRUE(achar_v2(raiz(), "abc_e2c").plano);
  EXPECT_FALSE(achar_v2(raiz(), std::string(36, 'a') + "_e1c").plano);
  // Every name ending in ".json" is a plan file, the bare ".json" too.
  escrever_plano(".json", R"({"versao": 2, "bateria": "oculto", "n_etapas": 1, "passos": {}})");
  // The ending is compared with its case, so this file is no plan. The bare ".json" above counts
  // because the end of the name is compared; the standard library would report no extension for
  // it.
  escrever_plano("oculto2.JSON", R"({"versao": 2, "bateria": "outro", "n_etapas": 1, "passos": {}})");
  EXPECT_TRUE(achar_v2(raiz(), "oculto_e1c").plano);
  EXPECT_FALSE(achar_v2(raiz(), "outro").plano);

  // Two plans that make the same name: the file that sorts first wins.
  escrever_plano("1outro.json", R"({"versao": 2, "bateria": "abc", "n_etapas": 1, "passos": {}, "marca": 1})");
  EXPECT_EQ((*achar_v2(raiz(), "abc").plano)["marca"], 1);

  // A two-part plan is found by faz_parte but not by achar_v2; its second
  // battery has no plan file of its own.
  salvar_plano(raiz(), "dp", "dp_entrada", Json::object());
  EXPECT_FALSE(achar_v2(raiz(), "dp").plano);
  EXPECT_TRUE(faz_parte(raiz(), "dp"));
  EXPECT_FALSE(faz_parte(raiz(), "dp_entrada"));
}

TEST_F(Etapas, SituacaoDoPlano) {
  plano_v2("pl", 2);
  // Before the first step every key is already there, with null, false or an empty list as its
  // value, so a reader of the status need not test whether a key exists.
  Json s = *situacao_v2(raiz(), "pl");
  EXPECT_EQ(escrever_json(s),
            R"({"versao": 2, "plano": "pl", "etapa": 1, "total": 2, "tipo": "otim", "feito": false, "criado": null, )"
            R"("proxima": null, "info": [], "ticks": null, "ultima": false})");

  // After a step that queued nothing, and one without "ticks".
  Json plano = *_ler(arquivo("pl"));
  // The key names the step: "e1c" is what followed the end of stage 1's optimization and "e2c_fim"
  // what followed the end of stage 2's confirmation. The status of a battery reads the record of
  // the step taken when that battery ended.
  plano["passos"]["e1c"] = {{"criado", "2025-03-04 10:00"}, {"bateria", nullptr}, {"novos", 0},
                            {"info", {{{"robo", "R"}, {"ok", false}}}}, {"finais", 0}, {"ticks", nullptr}};
  plano["passos"]["e2c_fim"] = {{"criado", "2025-03-05 10:00"}, {"bateria", nullptr}, {"novos", 0},
                                {"info", Json::array()}, {"finais", 1}};
  _gravar(arquivo("pl"), plano);
  Json f = *situacao_v2(raiz(), "pl");
  // Done means that the step has a record. The next battery may still be null, as it is here, when
  // no robot made it through.
  EXPECT_TRUE(f["feito"].get<bool>());
  EXPECT_EQ(f["criado"], "2025-03-04 10:00");
  EXPECT_TRUE(f["proxima"].is_null());
  EXPECT_EQ(f["info"].size(), 1u);

  // A battery is the last one only if it is the confirmation of the final stage; pl_e2, the
  // optimization of that same stage, is not.
  EXPECT_FALSE((*situacao_v2(raiz(), "pl_e1c"))["ultima"].get<bool>());
  EXPECT_FALSE((*situacao_v2(raiz(), "pl_e2"))["ultima"].get<bool>());
  Json ultima = *situacao_v2(raiz(), "pl_e2c");
  EXPECT_TRUE(ultima["ultima"].get<bool>());
  EXPECT_TRUE(ultima["feito"].get<bool>());
  // This record was written without a "ticks" key, and the status gives null for it in the same
  // way as for a stored null.
  EXPECT_TRUE(ultima["ticks"].is_null());
  EXPECT_EQ(ultima["etapa"], 2);
  EXPECT_EQ(ultima["tipo"], "conf");
}

TEST_F(Etapas, EscritoresSimultaneosNuncaDeixamPlanoPelaMetade) {
  // The agent and the web interface may write the same plan at once; each
  // writer has its own temporary file, so a reader always sees a whole plan.
  const fs::path arq = arquivo("junto");
  // A payload of 20000 characters makes each write long enough that a file caught halfway would be
  // missing its end and fail the comparison.
  std::string grande(20000, 'x');
  // The file has to exist before the reader starts, as an absent plan counts as a bad read below.
  _gravar(arq, Json{{"versao", 2}, {"escritor", -1}, {"carga", grande}});
  std::atomic<bool> fim{false};
  std::atomic<int> lidos{0}, ruins{0};
  std::thread leitor([&] {
    // Reads at least once even if the flag were already set, so the count of reads cannot be zero.
    do {
      auto p = _ler(arq);
      if (!p || (*p)["carga"] != grande) ++ruins;
      ++lidos;
    } while (!fim);
  });
  // The writers start once the reader reads, so the two really meet.
  EXPECT_TRUE(apoio::esperar_ate([&] { return lidos > 0; }));
  std::vector<std::thread> escritores;
  for (int e = 0; e < 4; ++e)
    escritores.emplace_back([&, e] {
      for (int i = 0; i < 40; ++i) _gravar(arq, Json{{"versao", 2}, {"escritor", e}, {"carga", grande}});
    });
  // The flag goes up after all writers have ended, so the reader keeps reading through the whole
  // time of writing. Raising it earlier would leave writes that nobody watches.
  for (auto& t : escritores) t.join();
  fim = true;
  leitor.join();
  EXPECT_EQ(ruins, 0);
  EXPECT_GT(lidos, 0);
  // After 161 writes the folder holds the plan alone: every writer's temporary file was renamed or
  // removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(pasta(raiz())), fs::directory_iterator()), 1);
}

// ============================================================ with a queue

namespace {

// An optimizer sheet as the tester writes it: the ten columns, then the
// inputs; every cell given as text.
void planilha(const fs::path& p, const std::vector<std::string>& cabecalho,
              const std::vector<std::vector<std::string>>& linhas) {
  // Cells go into the markup as they are, without escaping, so test values must not contain
  // characters such as & or <.
  std::string x =
      "<?xml version=\"1.0\"?>\r\n<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\">\r\n"
      "<Worksheet ss:Name=\"Tester Optimizator Results\">\r\n<Table>\r\n";
  // Only the header row is typed String. Data cells are typed Number even when a test puts a word
  // or nothing in them, so the reader has to judge the content and not the declared type.
  auto linha = [&](const std::vector<std::string>& cells, bool cab) {
    x += "<Row>\r\n";
    for (const auto& c : cells)
      x += std::string("<Cell><Data ss:Type=\"") + (cab ? "String" : "Number") + "\">" + c + "</Data></Cell>\r\n";
    x += "</Row>\r\n";
  };
  linha(cabecalho, true);
  for (const auto& l : linhas) linha(l, false);
  x += "</Table>\r\n</Worksheet>\r\n</Workbook>\r\n";
  apoio::escrever(p, x);
}

// The order is tied to passe below, which fills the cells by position: Pass at 0, Profit at 2,
// Recovery Factor at 5 and Trades at 9. One test also empties cell 5 by its index.
const std::vector<std::string> DEZ = {"Pass",         "Result",       "Profit", "Expected Payoff", "Profit Factor",
                                      "Recovery Factor", "Sharpe Ratio", "Custom", "Equity DD %",   "Trades"};

// One pass row: pass, profit, recovery factor, trades, then the input values.
std::vector<std::string> passe(int n, double lucro, double rec, int trades, const std::vector<std::string>& valores) {
  // The constants fill columns that the tests do not vary; the values of the inputs follow the ten
  // fixed cells, in the order the caller added their headers.
  std::vector<std::string> r = {std::to_string(n), "1", texto_float(lucro), "1", "1.5", texto_float(rec), "0.5",
                                "0", "10", std::to_string(trades)};
  r.insert(r.end(), valores.begin(), valores.end());
  return r;
}

// The sheet an optimization of `t` would give: three passes, each input range
// at its start plus 0, 1 and 2 steps; the middle pass is the best one.
void planilha_de(const fs::path& p, const TesteMT5& t) {
  std::vector<std::string> cab = DEZ;
  // Points into the parameters of t, which outlives this call. Headers and pointers are added
  // together, so column and range stay aligned.
  std::vector<const Faixa*> faixas;
  for (const auto& [nome, v] : t.parametros)
    if (const Faixa* f = std::get_if<Faixa>(&v)) {
      cab.push_back(nome);
      faixas.push_back(f);
    }
  std::vector<std::vector<std::string>> linhas;
  // 3.0 in the middle makes pass 2 the winner, that is start plus one step: {1, 1, 5} gives 2 and
  // {10, 5, 30} gives 15. With 250 trades per pass all are above the minimum of 200, so recovery
  // alone decides.
  const double rec[] = {1.0, 3.0, 2.0};
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> valores;
    for (const Faixa* f : faixas) valores.push_back(_num(como_double(f->inicio) + i * como_double(f->passo)));
    linhas.push_back(passe(i + 1, 1000.0 * (i + 1), rec[i], 250, valores));
  }
  planilha(p, cab, linhas);
}

// Builds an optimization test from a stage's ranges and the inputs held fixed. The ranges are set
// after the fixed values, so an input named in both ends up as a range. With an empty first stage
// the result is still marked as an optimization.
TesteMT5 otimizacao_de(const std::string& robo, const Json& primeira, const Json& fixos, std::string rotulo,
                       std::int64_t modelo = 1) {
  CamposTeste c;
  c.robo = robo;
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2021.01.01";
  c.fim = "2023.12.31";
  c.modelo = modelo;
  c.otimizacao = 1;
  c.rotulo = std::move(rotulo);
  for (auto it = fixos.begin(); it != fixos.end(); ++it) c.parametros[it.key()] = *it;
  for (auto it = primeira.begin(); it != primeira.end(); ++it)
    c.parametros[it.key()] = Faixa{(*it)[0], (*it)[1], (*it)[2]};
  return TesteMT5(std::move(c));
}

// Also serves as an approval filter that lets every finished test pass.
std::vector<std::string> ids_feitos(Fila& fila, const std::string& bateria) {
  std::vector<std::string> r;
  for (const auto& l : fila.testes(bateria, std::string("feito"))) r.push_back(l["id"]);
  return r;
}

}  // namespace

class EtapasFila : public Etapas {
 protected:
  void SetUp() override {
    // The base comes first so that the clock is in place before the queue is created. The database
    // lies under the temporary root, so each test starts with an empty queue.
    Etapas::SetUp();
    fila_ = std::make_unique<Fila>(raiz() / "dados" / "fila.db", 1, 5.0);
    definir_aprovados_em_ticks({});
  }
  // Tests install functions that refer to their own local variables. Both are cleared here, before
  // the next test could call into variables that no longer exist. An empty function brings back
  // the system's own real-ticks queueing.
  void TearDown() override {
    definir_aprovados_em_ticks({});
    registro::definir_saida({});
    Etapas::TearDown();
  }
  Fila& fila() { return *fila_; }

  // What happened to one reserved test: a report path (done) or "" (failed).
  using Resultado = std::function<std::string(const Reserva&)>;

  // The default outcome: an optimization leaves its sheet, a single test a
  // report path.
  std::string padrao(const Reserva& r) {
    // Only the optimization's sheet is really written. For a single test the ".htm" path is just a
    // name, which is enough as nothing in these tests reads that report.
    fs::path rel = raiz() / "dados" / "relatorios" / r.bateria / (r.id + (r.teste.otimizacao ? ".xml" : ".htm"));
    if (r.teste.otimizacao) planilha_de(rel, r.teste);
    return rel.string();
  }

  // Runs every waiting test as a test terminal would; after each test that
  // ends, calls the step machine with its battery, as the agent's hook does.
  // Returns the steps taken, in order.
  std::vector<Json> rodar(const Aprovados& aprovados, bool ticks, const Resultado& resultado = {}) {
    std::vector<Json> passos;
    // Tests queued by avancar inside the loop are picked up by the next reservation, so a single
    // call can carry a plan through all its stages. It ends when nothing is waiting.
    while (auto r = fila().reservar("T1")) {
      std::string rel = resultado ? resultado(*r) : padrao(*r);
      if (rel.empty())
        fila().falhar(*r, "falhou no teste");
      else
        fila().concluir(*r, rel);
      // Must come after the test is closed, since a battery with a running test has not ended. It
      // is called for every test, but just the one that ends its battery yields a step; the other
      // calls come back empty.
      if (auto passo = avancar(fila(), raiz(), r->bateria, aprovados, ticks)) passos.push_back(*passo);
    }
    return passos;
  }

  // The returned function holds a pointer to the fixture, so it may be used inside the test but
  // not kept beyond it.
  Aprovados todos() {
    return [this](const std::string& b) { return ids_feitos(fila(), b); };
  }

  // Members of a derived class are destroyed before those of its base, so the queue goes before
  // the temporary folder that holds its database.
  std::unique_ptr<Fila> fila_;
};

TEST_F(EtapasFila, NomesDerivadosNaFila) {
  // "_confirma" and "_oos" are appended whole (the queue takes names past 40
  // characters); "_ticks" and "_fora" keep the whole suffix and cut the base.
  const std::string b40(40, 'k');
  struct Caso {
    std::string nome, esperado;
  };
  const std::vector<Caso> casos = {
      {"abc" + std::string("_confirma"), "abc_confirma"},
      {b40 + "_confirma", b40 + "_confirma"},
      {b40 + "_oos", b40 + "_oos"},
      {_derivado("abc", "_fora"), "abc_fora"},
      {_derivado(b40, "_fora"), std::string(35, 'k') + "_fora"},
      {_derivado(b40, SUFIXO_TICKS), std::string(34, 'k') + "_ticks"},
      {nome_conf(b40, 9), std::string(36, 'k') + "_e9c"},
  };
  // The same test is queued in every battery below; only the battery name matters here, so it
  // needs no ranges.
  TesteMT5 t = otimizacao_de("A.ex5", Json::object(), Json{{"X", 1}}, "n");
  for (const auto& c : casos) {
    EXPECT_EQ(c.nome, c.esperado);
    EXPECT_NO_THROW(fila().adicionar(c.nome, {t})) << c.nome;
    EXPECT_FALSE(faz_parte(raiz(), c.nome)) << c.nome;
  }
}

TEST_F(EtapasFila, BateriaTerminou) {
  // A battery without tests has not ended; if it had, a plan could take its first step before
  // anything was queued.
  EXPECT_FALSE(bateria_terminou(fila(), "vazia"));
  TesteMT5 a = otimizacao_de("A.ex5", Json{{"X", {1, 1, 3}}}, Json::object(), "a");
  TesteMT5 b = otimizacao_de("B.ex5", Json{{"X", {1, 1, 3}}}, Json::object(), "b");
  fila().adicionar("bt", {a, b});
  EXPECT_FALSE(bateria_terminou(fila(), "bt"));
  auto r1 = fila().reservar("T1");
  fila().concluir(*r1, "x.xml");
  EXPECT_FALSE(bateria_terminou(fila(), "bt"));
  fila().pausar({"bt"});
  EXPECT_FALSE(bateria_terminou(fila(), "bt"));  // a paused test keeps it open
  fila().retomar({"bt"});
  auto r2 = fila().reservar("T1");
  EXPECT_FALSE(bateria_terminou(fila(), "bt"));  // running
  // A failed test ends as surely as a finished one. Were it to keep the battery open, one bad
  // robot would hold up all the others.
  fila().falhar(*r2, "x");
  EXPECT_TRUE(bateria_terminou(fila(), "bt"));
  EXPECT_FALSE(bateria_terminou(fila(), ""));  // not "every battery"
}

TEST_F(EtapasFila, TresRobosDeUmaDuasETresEtapasAteOFim) {
  // The robots have one, two and three stages, so one of them drops out complete at the end of
  // each stage.
  const Json um = {{{"A", {1, 1, 5}}}};
  const Json dois = {{{"A", {1, 1, 5}}}, {{"B", {10, 5, 30}}}};
  const Json tres = {{{"A", {1, 1, 5}}}, {{"B", {10, 5, 30}}}, {{"C", {0.5, 0.25, 1.5}}}};
  const Json robos = {{"Experts\\Um.ex5", um}, {"Experts\\Dois.ex5", dois}, {"Experts\\Tres.ex5", tres}};
  salvar_plano_v2(raiz(), "plano", robos, 1);
  std::vector<TesteMT5> primeira;
  // The first battery optimizes A alone, with B and C held at 20 and 1.0. Those values stand until
  // the stage that optimizes the input; for the one-stage robot, B stays at 20 to the end.
  for (auto it = robos.begin(); it != robos.end(); ++it)
    primeira.push_back(otimizacao_de(it.key(), (*it)[0], Json{{"B", 20}, {"C", 1.0}, {"Lote", 0.1}},
                                     _curto(it.key()) + "_e1"));
  ASSERT_EQ(fila().adicionar("plano", primeira), 3);

  // Nothing has happened yet.
  Json s = *situacao_v2(raiz(), "plano");
  EXPECT_FALSE(s["feito"].get<bool>());
  EXPECT_EQ(s["total"], 3);

  std::vector<std::string> chamadas;
  Aprovados aprovados = [&](const std::string& b) {
    chamadas.push_back(b);
    return ids_feitos(fila(), b);
  };
  std::vector<Json> passos = rodar(aprovados, true);

  // Six steps: e1c, e1c_fim, e2c, e2c_fim, e3c, e3c_fim, in that order.
  ASSERT_EQ(passos.size(), 6u);
  // The number of new tests falls as robots finish: three confirmations, then two robots in stage
  // 2, then one in stage 3. The last step has no next battery, hence null and 0.
  const std::vector<std::pair<Json, std::int64_t>> esperado = {
      {"plano_e1c", 3}, {"plano_e2", 2}, {"plano_e2c", 2}, {"plano_e3", 1}, {"plano_e3c", 1}, {nullptr, 0}};
  // Counts the robots for which the confirmation just ended was the last one. It is 1 at each
  // "_fim" step, and the real-ticks report is present at exactly those steps.
  const std::vector<std::int64_t> finais = {0, 1, 0, 1, 0, 1};
  for (size_t i = 0; i < passos.size(); ++i) {
    EXPECT_EQ(passos[i]["bateria"], esperado[i].first) << i;
    EXPECT_EQ(passos[i]["novos"], esperado[i].second) << i;
    EXPECT_EQ(passos[i]["finais"], finais[i]) << i;
    EXPECT_EQ(passos[i]["ticks"].is_null(), finais[i] == 0) << i;
    std::vector<std::string> chaves;
    for (auto it = passos[i].begin(); it != passos[i].end(); ++it) chaves.push_back(it.key());
    EXPECT_EQ(chaves, (std::vector<std::string>{"bateria", "novos", "robos", "finais", "ticks"}));
  }
  // The approval callback ran once per confirmation step, with its battery.
  EXPECT_EQ(chamadas, (std::vector<std::string>{"plano_e1c", "plano_e2c", "plano_e3c"}));

  // Stage 1's confirmation: each robot's best combination, as a full test.
  auto conf1 = fila().testes(std::string("plano_e1c"));
  ASSERT_EQ(conf1.size(), 3u);
  for (const auto& l : conf1) {
    // The queue keeps each test as JSON text, so it has to be parsed and rebuilt before its
    // parameters can be compared.
    TesteMT5 t = TesteMT5::de_dict(ler_json(l["spec"].get<std::string>()));
    EXPECT_EQ(t.otimizacao, 0);
    EXPECT_EQ(std::get<Json>(t.parametros.at("A")), Json(2));  // start 1 plus one step
    EXPECT_EQ(std::get<Json>(t.parametros.at("B")), Json(20));
    EXPECT_EQ(t.rotulo, _curto(t.robo) + "_e1c");
  }
  // The report names the robot by its short form, "Um", and lists only the inputs optimized in
  // this stage, not the fixed ones.
  EXPECT_EQ(passos[0]["robos"][0],
            (Json{{"robo", "Um"}, {"ok", true}, {"valores", {{"A", 2}}}, {"trades", 250}, {"ret_dd", 3.0},
                  {"poucos_trades", false}}));

  // Stage 2's optimization: the next ranges over the confirmed values, mode 1.
  EXPECT_EQ(passos[1]["robos"],
            (Json{{{"robo", "Um"}, {"ok", true}, {"final", true}},
                  {{"robo", "Dois"}, {"ok", true}, {"proxima", {"B"}}},
                  {{"robo", "Tres"}, {"ok", true}, {"proxima", {"B"}}}}));
  for (const auto& l : fila().testes(std::string("plano_e2"))) {
    TesteMT5 t = TesteMT5::de_dict(ler_json(l["spec"].get<std::string>()));
    EXPECT_EQ(t.otimizacao, 1);
    EXPECT_EQ(std::get<Json>(t.parametros.at("A")), Json(2));
    EXPECT_EQ(std::get<Faixa>(t.parametros.at("B")), (Faixa{Json(10.0), Json(5.0), Json(30.0)}));
    EXPECT_EQ(t.rotulo, _curto(t.robo) + "_e2");
  }
  // At stage 2 the one-stage robot has no entry at all.
  EXPECT_EQ(passos[2]["robos"].size(), 2u);
  // Index 1 is now the three-stage robot, as the one-stage robot left the list. Its B range starts
  // at 10 with step 5, so the middle pass gives 15.
  EXPECT_EQ(passos[2]["robos"][1]["valores"], (Json{{"B", 15}}));
  // Stage 3: C's best value is a real.
  TesteMT5 c3 = TesteMT5::de_dict(ler_json(fila().testes(std::string("plano_e3c"))[0]["spec"].get<std::string>()));
  // 0.5 plus one step of 0.25. The two lines below check that the results of stages 1 and 2 were
  // carried along and not reset to the values of the first battery.
  EXPECT_EQ(std::get<Json>(c3.parametros.at("C")), Json(0.75));
  EXPECT_EQ(std::get<Json>(c3.parametros.at("B")), Json(15));
  EXPECT_EQ(std::get<Json>(c3.parametros.at("A")), Json(2));

  // All three finished robots joined the one real-ticks battery, in real ticks.
  auto ticks = fila().testes(std::string("plano_ticks"));
  ASSERT_EQ(ticks.size(), 3u);
  for (const auto& l : ticks) EXPECT_EQ(ler_json(l["spec"].get<std::string>())["modelo"], 4);
  EXPECT_EQ(passos[5]["ticks"]["bateria"], "plano_ticks");
  // Each robot is sent to real ticks as soon as it finishes, so the battery grows by one at each
  // of the three "_fim" steps.
  EXPECT_EQ(passos[5]["ticks"]["novos"], 1);
  EXPECT_EQ(ticks[0]["estado"], "feito");  // they ran too, and took no step

  // The plan records every step; the status reads it back at each battery.
  Json plano = *_ler(arquivo("plano"));
  std::vector<std::string> chaves;
  for (auto it = plano["passos"].begin(); it != plano["passos"].end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"e1c", "e1c_fim", "e2c", "e2c_fim", "e3c", "e3c_fim"}));
  std::vector<std::string> campos;
  for (auto it = plano["passos"]["e1c"].begin(); it != plano["passos"]["e1c"].end(); ++it) campos.push_back(it.key());
  EXPECT_EQ(campos, (std::vector<std::string>{"criado", "bateria", "novos", "info", "finais", "ticks"}));
  EXPECT_EQ(plano["passos"]["e1c"]["finais"], 0);
  EXPECT_TRUE(plano["passos"]["e1c"]["ticks"].is_null());
  // The record keeps just the battery's name, while the step returned to the caller carries the
  // whole answer of the queueing function, as seen above.
  EXPECT_EQ(plano["passos"]["e1c_fim"]["ticks"], "plano_ticks");

  struct Situacao {
    std::string bateria;
    Json proxima;
    bool ultima;
  };
  // Follows the chain link by link: the status at each battery names the one its step made, up to
  // the last confirmation, which has no next.
  for (const Situacao& e : std::vector<Situacao>{{"plano", "plano_e1c", false},
                                                 {"plano_e1c", "plano_e2", false},
                                                 {"plano_e2", "plano_e2c", false},
                                                 {"plano_e2c", "plano_e3", false},
                                                 {"plano_e3", "plano_e3c", false},
                                                 {"plano_e3c", nullptr, true}}) {
    Json st = *situacao_v2(raiz(), e.bateria);
    EXPECT_TRUE(st["feito"].get<bool>()) << e.bateria;
    EXPECT_EQ(st["proxima"], e.proxima) << e.bateria;
    EXPECT_EQ(st["ultima"].get<bool>(), e.ultima) << e.bateria;
    EXPECT_EQ(st["criado"], "2025-03-04 09:30");
  }
  EXPECT_EQ((*situacao_v2(raiz(), "plano_e3c"))["ticks"], "plano_ticks");
  EXPECT_FALSE(situacao_v2(raiz(), "plano_ticks"));

  // Every battery has ended; asking again takes no step.
  for (std::string b : {"plano", "plano_e1c", "plano_e2", "plano_e2c", "plano_e3", "plano_e3c", "plano_ticks"})
    EXPECT_FALSE(avancar(fila(), raiz(), b, aprovados, true)) << b;
}

TEST_F(EtapasFila, NadaAFazerNaoMexeNoPlano) {
  const Json robos = {{"R.ex5", {{{"A", {1, 1, 3}}}, {{"B", {1, 1, 3}}}}}};
  salvar_plano_v2(raiz(), "p", robos, 2);
  // The raw text is kept to show that refused calls do not rewrite the file, not even with equal
  // content.
  const std::string antes = apoio::ler(arquivo("p"));
  auto ninguem = [](const std::string&) { return std::vector<std::string>{}; };

  EXPECT_FALSE(avancar(fila(), raiz(), "p", ninguem, false));        // no tests
  EXPECT_FALSE(avancar(fila(), raiz(), "outra", ninguem, false));    // no plan
  EXPECT_FALSE(avancar(fila(), raiz(), "p x", ninguem, false));      // bad name
  TesteMT5 a = otimizacao_de("R.ex5", Json{{"A", {1, 1, 3}}}, Json::object(), "r1");
  TesteMT5 b = otimizacao_de("S.ex5", Json{{"A", {1, 1, 3}}}, Json::object(), "s1");
  fila().adicionar("p", {a, b});
  EXPECT_FALSE(avancar(fila(), raiz(), "p", ninguem, false));  // still waiting
  auto r = fila().reservar("T1");
  // padrao writes the sheet while the arguments are evaluated, so it is on disk before the test
  // counts as done.
  fila().concluir(*r, padrao(*r));
  fila().cancelar({"p"});
  EXPECT_TRUE(bateria_terminou(fila(), "p"));
  // The line above says that the battery has ended, yet no step is taken: a cancelled test holds
  // the plan back where a failed one would not.
  EXPECT_FALSE(avancar(fila(), raiz(), "p", ninguem, false));  // cancelled
  EXPECT_EQ(apoio::ler(arquivo("p")), antes);

  // Put back in the queue, the cancelled test runs and the step is taken.
  fila().repetir_falhos(std::string("p"));
  auto passos = rodar(ninguem, false);
  ASSERT_EQ(passos.size(), 2u);
  EXPECT_EQ(passos[0]["bateria"], "p_e1c");
  // The filter approves nobody, so the plan stops at this second step, with the reason given for
  // the robot.
  EXPECT_EQ(passos[1]["robos"][0]["motivo"], "nao passou no seu filtro");
}

TEST_F(EtapasFila, RoboReprovadoSaiDasEtapasSeguintes) {
  const Json duas = {{{"A", {1, 1, 3}}}, {{"B", {1, 1, 3}}}};
  const Json tres = {{{"A", {1, 1, 3}}}, {{"B", {1, 1, 3}}}, {{"C", {1, 1, 3}}}};
  salvar_plano_v2(raiz(), "f", Json{{"Bom.ex5", tres}, {"Ruim.ex5", tres}, {"Quebra.ex5", duas}}, 2);
  fila().adicionar("f", {otimizacao_de("Bom.ex5", tres[0], Json::object(), "bom"),
                         otimizacao_de("Ruim.ex5", tres[0], Json::object(), "ruim"),
                         otimizacao_de("Quebra.ex5", duas[0], Json::object(), "quebra")});
  // Ruim never passes the filter; Quebra's full test fails.
  Aprovados filtro = [&](const std::string& b) {
    std::vector<std::string> r;
    for (const auto& l : fila().testes(b, std::string("feito")))
      if (l["spec"].get<std::string>().find("Ruim") == std::string::npos) r.push_back(l["id"]);
    return r;
  };
  // The empty path makes rodar mark the test as failed. Quebra's optimization still works; only
  // its single full test is hit.
  auto passos = rodar(filtro, false, [&](const Reserva& r) {
    if (r.teste.robo == "Quebra.ex5" && r.teste.otimizacao == 0) return std::string();
    return padrao(r);
  });
  ASSERT_EQ(passos.size(), 6u);
  // Not approved and failed outright are told apart by their reasons, although both take the robot
  // out of the next stage.
  EXPECT_EQ(passos[1]["robos"],
            (Json{{{"robo", "Bom"}, {"ok", true}, {"proxima", {"B"}}},
                  {{"robo", "Ruim"}, {"ok", false}, {"motivo", "nao passou no seu filtro"}},
                  {{"robo", "Quebra"}, {"ok", false}, {"motivo", "o teste completo falhou"}}}));
  // A robot that has dropped out has no test in the stage 2 battery, and the step reports that
  // absence as a failed optimization. It keeps an entry at every stage its plan includes, so the
  // list does not shrink because of failures.
  EXPECT_EQ(passos[2]["robos"][1], (Json{{"robo", "Ruim"}, {"ok", false}, {"motivo", "a otimizacao deste robo falhou"}}));
  EXPECT_EQ(passos[2]["robos"][2],
            (Json{{"robo", "Quebra"}, {"ok", false}, {"motivo", "a otimizacao deste robo falhou"}}));
  EXPECT_EQ(passos[3]["robos"][1], (Json{{"robo", "Ruim"}, {"ok", false}, {"motivo", "o teste completo falhou"}}));
  // At stage 3 the two-stage robot has no entry; Bom finishes alone.
  EXPECT_EQ(passos[5]["robos"].size(), 2u);
  EXPECT_EQ(passos[5]["finais"], 1);
  EXPECT_TRUE(passos[5]["ticks"].is_null());  // ticks off: nothing queued
  EXPECT_TRUE(passos[5]["bateria"].is_null());
  for (const auto& l : fila().testes(std::string("f_e3"))) EXPECT_NE(l["spec"].get<std::string>().find("Bom"), std::string::npos);
  EXPECT_TRUE(fila().testes(std::string("f_ticks")).empty());
}

TEST_F(EtapasFila, PlanilhaRuimDeUmRoboNaoParaOsOutros) {
  const Json etapas = {{{"A", {1, 1, 3}}}, {{"B", {1, 1, 3}}}};
  salvar_plano_v2(raiz(), "pr",
                  Json{{"Sem.ex5", etapas}, {"Texto.ex5", etapas}, {"Falta.ex5", etapas}, {"Vazia.ex5", etapas},
                       {"Sumiu.ex5", etapas}, {"Fixo.ex5", etapas}, {"Ok.ex5", etapas}},
                  2);
  std::vector<TesteMT5> ts;
  // One optimization per robot, queued in the same order as the plan; the checks below find each
  // robot's report by that index.
  for (std::string r : {"Sem", "Texto", "Falta", "Vazia", "Sumiu", "Fixo", "Ok"})
    ts.push_back(otimizacao_de(r + ".ex5", Json{{"A", {1, 1, 3}}}, Json{{"Lote", 0.1}}, r));
  fila().adicionar("pr", ts);
  std::vector<std::string> linhas_do_registro;
  registro::definir_saida(
      [&](registro::Nivel, std::string_view, std::string_view m) { linhas_do_registro.emplace_back(m); });
  auto passos = rodar(todos(), false, [&](const Reserva& r) {
    if (r.teste.otimizacao == 0) return padrao(r);
    fs::path p = raiz() / (r.id + ".xml");
    std::vector<std::string> sem_trades(DEZ.begin(), DEZ.end() - 1);
    // Drops the last of the ten columns, Trades, and puts the optimized input in its place, so the
    // missing column is the sheet's one defect.
    sem_trades.push_back("A");
    if (r.teste.robo == "Sem.ex5")  // no Trades column
      planilha(p, sem_trades, {{"1", "1", "10", "1", "1", "2", "1", "0", "1", "2"}});
    else if (r.teste.robo == "Texto.ex5")  // a text where the profit belongs
      planilha(p, {"Pass", "Profit", "Recovery Factor", "Trades", "A"}, {{"1", "muito", "2", "300", "2"}});
    else if (r.teste.robo == "Falta.ex5")  // the optimized input is missing
      planilha(p, DEZ, {passe(1, 10, 2, 300, {})});
    else if (r.teste.robo == "Vazia.ex5")  // header only
      planilha(p, DEZ, {});
    else if (r.teste.robo == "Sumiu.ex5")  // no file at all
      return (raiz() / "nao_existe.xml").string();
    else if (r.teste.robo == "Fixo.ex5") {  // a fixed input and an unknown name in the sheet
      // Lote is fixed in the test at 0.1 but stands in the sheet as 0.5, and Outro is not an input
      // of the test. Neither may reach the confirmation.
      std::vector<std::string> cab = DEZ;
      cab.insert(cab.end(), {"A", "Lote", "Outro"});
      planilha(p, cab, {passe(7, 10, 2, 300, {"3", "0.5", "9"})});
    } else
      return padrao(r);
    return p.string();
  });
  ASSERT_GE(passos.size(), 1u);
  const Json& info = passos[0]["robos"];
  ASSERT_EQ(info.size(), 7u);
  // The text of the exception from the ranking goes into the robot's reason, so one unreadable
  // sheet becomes a line in the report and the other robots carry on.
  EXPECT_EQ(info[0]["motivo"], "nao li a planilha da otimizacao (falta a coluna trades)");
  EXPECT_EQ(info[1]["motivo"],
            "nao li a planilha da otimizacao (a coluna lucro da planilha tem textos onde deveria ter numeros)");
  EXPECT_EQ(info[2]["motivo"], "a planilha da otimizacao nao tem A");
  EXPECT_EQ(info[3]["motivo"], "a otimizacao nao gerou combinacoes");
  EXPECT_EQ(info[4]["motivo"].get<std::string>().rfind("nao li a planilha da otimizacao (", 0), 0u);
  EXPECT_EQ(info[5]["valores"], (Json{{"A", 3}}));  // the fixed input and the unknown name are ignored
  EXPECT_TRUE(info[6]["ok"].get<bool>());
  // Fixo and Ok are the two that pass. Fixo comes first in the plan, so it is also the first test
  // of the confirmation battery read below.
  EXPECT_EQ(passos[0]["novos"], 2);
  TesteMT5 fixo = TesteMT5::de_dict(ler_json(fila().testes(std::string("pr_e1c"))[0]["spec"].get<std::string>()));
  EXPECT_EQ(fixo.robo, "Fixo.ex5");
  // The fixed value comes from the queued test, 0.1, and not from the sheet's 0.5.
  EXPECT_EQ(std::get<Json>(fixo.parametros.at("Lote")), Json(0.1));
  EXPECT_EQ(fixo.parametros.count("Outro"), 0u);
  // The step machine logs nothing: the robot reports say it all.
  EXPECT_EQ(linhas_do_registro, std::vector<std::string>{});
}

TEST_F(EtapasFila, RecuperacaoVaziaNaPlanilhaNaoParaAEtapa) {
  // A sheet with a recovery cell left empty (as the walk-forward reads it)
  // moves the plan on: that pass ranks last, the best one with a value wins.
  const Json etapas = {{{"A", {1, 1, 3}}}};
  salvar_plano_v2(raiz(), "rv", Json{{"R.ex5", etapas}}, 2);
  fila().adicionar("rv", {otimizacao_de("R.ex5", etapas[0], Json::object(), "r")});
  auto passos = rodar(todos(), false, [&](const Reserva& r) {
    if (r.teste.otimizacao == 0) return padrao(r);
    fs::path p = raiz() / (r.id + ".xml");
    std::vector<std::string> cab = DEZ, vazia = passe(1, 9000, 0, 300, {"1"});
    cab.push_back("A");
    // Index 5 is the recovery cell. This pass has the highest profit, 9000, so it would stand out
    // if the empty cell were not ranked last.
    vazia[5] = "";
    planilha(p, cab, {vazia, passe(2, 3000, 2.5, 300, {"2"}), passe(3, 1000, 1.5, 300, {"3"})});
    return p.string();
  });
  ASSERT_EQ(passos.size(), 2u);
  EXPECT_EQ(passos[0]["robos"][0], (Json{{"robo", "R"},
                                         {"ok", true},
                                         {"valores", {{"A", 2}}},
                                         {"trades", 300},
                                         {"ret_dd", 2.5},
                                         {"poucos_trades", false}}));
  EXPECT_EQ(passos[0]["novos"], 1);
  // With a single stage, the end of the first confirmation already finishes the robot.
  EXPECT_EQ(passos[1]["finais"], 1);
}

TEST_F(EtapasFila, TodosFalhamETestesJaNaFila) {
  const Json etapas = {{{"A", {1, 1, 3}}}};
  salvar_plano_v2(raiz(), "tf", Json{{"A.ex5", etapas}, {"B.ex5", etapas}}, 2);
  fila().adicionar("tf", {otimizacao_de("A.ex5", etapas[0], Json::object(), "a"),
                          otimizacao_de("B.ex5", etapas[0], Json::object(), "b")});
  // Every test fails, so stage 1 yields one step that queues nothing. With no next battery the
  // loop runs dry, and no "_fim" step follows.
  auto passos = rodar(todos(), true, [](const Reserva&) { return std::string(); });
  ASSERT_EQ(passos.size(), 1u);
  EXPECT_TRUE(passos[0]["bateria"].is_null());
  EXPECT_EQ(passos[0]["novos"], 0);
  EXPECT_EQ(passos[0]["robos"].size(), 2u);
  // The step is recorded even though it led nowhere; without the record the same step would be
  // taken again on the next call.
  Json registro = (*_ler(arquivo("tf")))["passos"]["e1c"];
  EXPECT_TRUE(registro["bateria"].is_null());
  EXPECT_EQ(registro["novos"], 0);

  // A step cut short after queueing: taken again, the queue already holds
  // every test, and the record still names the battery.
  salvar_plano_v2(raiz(), "rep", Json{{"A.ex5", etapas}}, 2);
  fila().adicionar("rep", {otimizacao_de("A.ex5", etapas[0], Json{{"X", 1}}, "a")});
  ASSERT_EQ(rodar(todos(), false).size(), 2u);  // its confirmation, then the end
  Json plano = *_ler(arquivo("rep"));
  // Removes the record but leaves the confirmation tests in the queue, the state left when a step
  // stops between queueing and writing the plan.
  plano["passos"].erase("e1c");
  _gravar(arquivo("rep"), plano);
  auto de_novo = avancar(fila(), raiz(), "rep", todos(), false);
  ASSERT_TRUE(de_novo);
  EXPECT_EQ((*de_novo)["bateria"], "rep_e1c");
  EXPECT_EQ((*de_novo)["novos"], 0);
}

TEST_F(EtapasFila, PlanoSemModoOtimizaComModo2EFalhasDoChamador) {
  const Json etapas = {{{"A", {1, 1, 3}}}, {{"B", {1, 1, 3}}}};
  salvar_plano_v2(raiz(), "sm", Json{{"A.ex5", etapas}}, 1);
  Json plano = *_ler(arquivo("sm"));
  // The plan was saved with mode 1. With the key gone stage 2 must come out with mode 2, so the
  // check at the end cannot pass by reading the saved value.
  plano.erase("otimizacao");
  _gravar(arquivo("sm"), plano);
  fila().adicionar("sm", {otimizacao_de("A.ex5", etapas[0], Json::object(), "a")});

  // A callback that fails ends the call and leaves the step untaken.
  int chamadas = 0;
  // Counts its calls so that the test can prove the exception came from the callback and not from
  // an earlier check in avancar.
  Aprovados quebra = [&](const std::string&) -> std::vector<std::string> {
    ++chamadas;
    throw ErroSO("biblioteca indisponivel");
  };
  rodar(todos(), false, [&](const Reserva& r) {
    std::string rel = padrao(r);
    // rodar asks for the result before it closes the test, so the test is closed here first.
    // Otherwise the battery would still be running and the callback would not be reached.
    if (r.bateria == "sm_e1c") {
      fila().concluir(r, rel);
      EXPECT_THROW(avancar(fila(), raiz(), "sm_e1c", quebra, false), ErroSO);
      // The step must stay unrecorded. rodar then calls avancar again with a working filter, and
      // the stage 2 battery found below shows that the retry went through.
      EXPECT_FALSE((*_ler(arquivo("sm")))["passos"].contains("e1c_fim"));
    }
    return rel;
  });
  EXPECT_EQ(chamadas, 1);
  auto e2 = fila().testes(std::string("sm_e2"));
  ASSERT_EQ(e2.size(), 1u);
  EXPECT_EQ(ler_json(e2[0]["spec"].get<std::string>())["otimizacao"], 2);
}

TEST_F(EtapasFila, TicksAutomaticosPelaFuncaoInstalada) {
  const Json etapas = {{{"A", {1, 1, 3}}}};
  // A 40-character plan name makes every derived name a cut one: the confirmation keeps 36
  // characters of it and the real-ticks battery 34.
  salvar_plano_v2(raiz(), std::string(40, 'z'), Json{{"A.ex5", etapas}}, 2);
  fila().adicionar(std::string(40, 'z'), {otimizacao_de("A.ex5", etapas[0], Json::object(), "a")});
  std::vector<std::pair<std::vector<std::string>, std::string>> pedidos;
  // Stands in for the real queueing and answers with a count of 7, a number the queue could not
  // have produced here, so it is clear whose answer the step passes on.
  definir_aprovados_em_ticks([&](Fila&, const std::vector<std::string>& ids, const std::string& b) {
    pedidos.emplace_back(ids, b);
    return Json{{"bateria", b}, {"novos", 7}};
  });
  auto passos = rodar(todos(), true);
  ASSERT_EQ(passos.size(), 2u);
  ASSERT_EQ(pedidos.size(), 1u);
  EXPECT_EQ(pedidos[0].second, std::string(34, 'z') + "_ticks");
  // The function gets the ids of the approved confirmation tests, not those of the optimization.
  EXPECT_EQ(pedidos[0].first, ids_feitos(fila(), std::string(36, 'z') + "_e1c"));
  EXPECT_EQ(passos[1]["ticks"], (Json{{"bateria", std::string(34, 'z') + "_ticks"}, {"novos", 7}}));
  EXPECT_EQ((*_ler(arquivo(std::string(40, 'z'))))["passos"]["e1c_fim"]["ticks"], std::string(34, 'z') + "_ticks");

  // The record names the real-ticks battery whenever the queueing was made,
  // whatever the queueing function answered.
  salvar_plano_v2(raiz(), "nulo", Json{{"B.ex5", etapas}}, 2);
  fila().adicionar("nulo", {otimizacao_de("B.ex5", etapas[0], Json::object(), "b")});
  definir_aprovados_em_ticks([](Fila&, const std::vector<std::string>&, const std::string&) { return Json(); });
  auto nulo = rodar(todos(), true);
  ASSERT_EQ(nulo.size(), 2u);
  EXPECT_TRUE(nulo[1]["ticks"].is_null());
  EXPECT_EQ((*_ler(arquivo("nulo")))["passos"]["e1c_fim"]["ticks"], "nulo_ticks");
}

TEST_F(EtapasFila, TicksDoSistemaContaOQueNaoRefaz) {
  // The queueing the step machine uses when no test installs another.
  TesteMT5 barras = otimizacao_de("A.ex5", Json::object(), Json{{"X", 1}}, "barras", 1);
  // Copies the fields of the optimization to turn it into a single test: optimization off here,
  // and further down a second copy that is already in real ticks.
  CamposTeste c = barras;
  c.otimizacao = 0;
  TesteMT5 simples(std::move(c));
  CamposTeste d = simples;
  d.modelo = 4;
  d.rotulo = "ja";
  TesteMT5 ja(std::move(d));
  fila().adicionar("orig", {simples, ja, barras});
  // One id of each kind: simples is queued again in real ticks, ja already runs in them, barras is
  // an optimization, and the last id is not in the queue. Each is counted under its own key, so
  // the caller can account for all four.
  Json r = acoes::aprovados_em_ticks(fila(), {simples.id(), ja.id(), barras.id(), "nao__existe"}, "orig_ticks");
  EXPECT_EQ(r, (Json{{"bateria", "orig_ticks"},
                     {"novos", 1},
                     {"pedidos", 1},
                     {"ja_ticks", 1},
                     {"sem_spec", 1},
                     {"otimizacoes", 1}}));
  auto novos = fila().testes(std::string("orig_ticks"));
  ASSERT_EQ(novos.size(), 1u);
  EXPECT_EQ(ler_json(novos[0]["spec"].get<std::string>())["modelo"], 4);
  // This function answers a bad battery name with ErroValor, where the plan functions throw
  // ErroEtapa.
  EXPECT_THROW(acoes::aprovados_em_ticks(fila(), {}, "a/b"), ErroValor);
}

// ------------------------------------------------------------ two-part step

TEST_F(EtapasFila, SegundaParteDeTresRobos) {
  // Exits first; the entries are optimized from each robot's best exits.
  auto base = [&](const std::string& robo, const std::string& rotulo) {
    return otimizacao_de(robo, Json{{"StopLoss", {10, 10, 30}}}, Json{{"Nivel", 5}}, rotulo);
  };
  TesteMT5 falha = base("Experts\\Falha.ex5", "Falha_otim");
  TesteMT5 vazia = base("Experts\\Vazia.ex5", "");
  TesteMT5 boa = base("Experts\\Rob\xC3\xB4.ex5", "Alpha_otim");
  fila().adicionar("dp", {falha, vazia, boa});
  // The range is given as texts here; the second part must turn it into the numbers 1.0, 0.5 and
  // 3.0, which is checked on the queued test below.
  Json entradas = {{"Nivel", {"1", "0.5", "3"}}};
  Json robos = Json::object();
  // A two-part plan is keyed by the id of each first-part test, unlike a staged plan, which is
  // keyed by the robot's path. The ids must therefore come from the very tests that were queued.
  robos[falha.id()] = {{"robo", falha.robo}, {"entradas", entradas}};
  robos[vazia.id()] = {{"entradas", entradas}};  // no robot path: the id names it
  robos[boa.id()] = {{"robo", boa.robo}, {"entradas", entradas}};
  salvar_plano(raiz(), "dp", "dp_entrada", robos);

  EXPECT_FALSE(ao_fim(fila(), raiz(), "dp"));  // not ended
  // The queue is worked off by hand because rodar would call avancar, while a two-part plan moves
  // on through ao_fim.
  while (auto r = fila().reservar("T1")) {
    fs::path p = raiz() / (r->id + ".xml");
    if (r->teste.robo == falha.robo) {
      fila().falhar(*r, "x");
      continue;
    }
    if (r->teste.robo == vazia.robo)
      planilha(p, {"Pass", "Profit", "Recovery Factor", "Trades", "StopLoss"}, {});
    else
      planilha_de(p, r->teste);
    fila().concluir(*r, p.string());
  }
  std::vector<std::string> linhas_do_registro;
  registro::definir_saida(
      [&](registro::Nivel, std::string_view, std::string_view m) { linhas_do_registro.emplace_back(m); });
  auto res = ao_fim(fila(), raiz(), "dp");
  registro::definir_saida({});
  EXPECT_EQ(linhas_do_registro, std::vector<std::string>{});  // the report says it all
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["bateria"], "dp_entrada");
  // Only the good robot gets a second test; the other two are reported with their reasons and do
  // not hold it back.
  EXPECT_EQ((*res)["novos"], 1);
  const Json& info = (*res)["robos"];
  ASSERT_EQ(info.size(), 3u);
  // Here the robot is shown by its path as the plan has it, not by the short name used in staged
  // plans.
  EXPECT_EQ(info[0], (Json{{"robo", falha.robo}, {"ok", false}, {"motivo", "a 1a etapa deste robo falhou"}}));
  EXPECT_EQ(info[1], (Json{{"robo", vazia.id()}, {"ok", false}, {"motivo", "a otimizacao nao gerou combinacoes"}}));
  EXPECT_EQ(info[2], (Json{{"robo", boa.robo},
                           {"ok", true},
                           {"passe", 2},
                           {"saidas", {{"StopLoss", 20}}},
                           {"trades", 250},
                           {"ret_dd", 3.0},
                           {"poucos_trades", false}}));

  auto segunda = fila().testes(std::string("dp_entrada"));
  ASSERT_EQ(segunda.size(), 1u);
  TesteMT5 t = TesteMT5::de_dict(ler_json(segunda[0]["spec"].get<std::string>()));
  // The ending "_otim" of the first label is replaced, not added to, so the result is not
  // Alpha_otim_entrada.
  EXPECT_EQ(t.rotulo, "Alpha_entrada");
  EXPECT_EQ(t.otimizacao, 1);
  // The roles are swapped against the first part: StopLoss is fixed at its best value, 10 plus one
  // step of 10, and Nivel, fixed at 5 before, becomes the range.
  EXPECT_EQ(std::get<Json>(t.parametros.at("StopLoss")), Json(20));
  EXPECT_EQ(std::get<Faixa>(t.parametros.at("Nivel")), (Faixa{Json(1.0), Json(0.5), Json(3.0)}));
  std::vector<std::string> ordem;
  for (const auto& [n, v] : t.parametros) ordem.push_back(n);
  EXPECT_EQ(ordem, (std::vector<std::string>{"Nivel", "StopLoss"}));

  // The plan is marked at its end, keys in order, non-ASCII kept as it is.
  std::string texto = apoio::ler(arquivo("dp"));
  EXPECT_NE(texto.find("Rob\xC3\xB4"), std::string::npos);
  Json plano = ler_json(texto);
  std::vector<std::string> chaves;
  for (auto it = plano.begin(); it != plano.end(); ++it) chaves.push_back(it.key());
  // etapa2_criada keeps its place because the key was there from the start with null; etapa2_info
  // is new and so goes to the end.
  EXPECT_EQ(chaves,
            (std::vector<std::string>{"bateria", "bateria2", "criado", "etapa2_criada", "robos", "etapa2_info"}));
  EXPECT_EQ(plano["etapa2_criada"], "2025-03-04 09:30");
  EXPECT_EQ(plano["etapa2_info"], info);

  EXPECT_FALSE(ao_fim(fila(), raiz(), "dp"));  // once only
  EXPECT_EQ(fila().testes(std::string("dp_entrada")).size(), 1u);
}

TEST_F(EtapasFila, SegundaParteCanceladaTodosFalhamEFaltas) {
  auto base = [&](const std::string& robo, const std::string& rotulo) {
    return otimizacao_de(robo, Json{{"TrailingStop", {1, 1, 3}}, {"ExitAfterBars", {5, 5, 20}}}, Json::object(),
                         rotulo);
  };
  // Cancelled: nothing happens and the plan stays unmarked.
  TesteMT5 c1 = base("C.ex5", "c");
  fila().adicionar("canc", {c1});
  salvar_plano(raiz(), "canc", "canc_entrada", Json{{c1.id(), {{"robo", "C.ex5"}, {"entradas", Json::object()}}}});
  fila().cancelar({"canc"});
  // The cancelled test leaves nothing running or waiting, but the second part still may not start.
  // The null mark below means that it can start later.
  EXPECT_FALSE(ao_fim(fila(), raiz(), "canc"));
  EXPECT_TRUE((*ler_plano(raiz(), "canc"))["etapa2_criada"].is_null());

  // The sheet lacks both exits; a 50-character label.
  const std::string longo(50, 'L');
  TesteMT5 f = base("F.ex5", longo);
  fila().adicionar("falta", {f});
  salvar_plano(raiz(), "falta", "falta_entrada", Json{{f.id(), {{"robo", "F.ex5"}, {"entradas", Json::object()}}}});
  auto r = fila().reservar("T1");
  fs::path p = raiz() / "f.xml";
  // The row is complete for the ten fixed columns and has no input columns, so reading works and
  // the lack of both exits is the one thing left to report.
  planilha(p, DEZ, {passe(1, 10, 2, 300, {})});
  fila().concluir(*r, p.string());
  auto res = ao_fim(fila(), raiz(), "falta");
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["novos"], 0);
  // The missing names are listed alphabetically, although the test was given TrailingStop first.
  EXPECT_EQ((*res)["robos"][0]["motivo"], "a planilha da otimizacao nao tem ExitAfterBars, TrailingStop");
  EXPECT_TRUE(fila().testes(std::string("falta_entrada")).empty());
  EXPECT_FALSE((*ler_plano(raiz(), "falta"))["etapa2_criada"].is_null());  // marked even so

  // Labels of the second part.
  planilha(p, {"Pass", "Profit", "Recovery Factor", "Trades", "TrailingStop", "ExitAfterBars"},
           {{"1", "10", "2", "300", "2", "10"}});
  Json plano = *ler_plano(raiz(), "falta");
  // Called directly because ao_fim would do nothing on a plan already marked. It hands back the
  // tests and the robot reports, and putting the tests in the queue is left to the caller.
  auto [testes, relatos] = montar_etapa2(fila(), plano);
  ASSERT_EQ(testes.size(), 1u);
  // The label's base is cut to 40 characters and "_entrada" is added after that, so a label may
  // reach 48; the 40-character limit of battery names does not apply to it.
  EXPECT_EQ(testes[0].rotulo, std::string(40, 'L') + "_entrada");
  EXPECT_EQ(testes[0].rotulo.size(), 48u);
}
