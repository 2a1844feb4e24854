/*
 * Covers staged optimisation from parameter ranges to plan files on disk. Ranges are split into
 * exits and entries and grouped into stages, the best pass is picked from a result table, and
 * battery names are derived from a plan's name. The plan tests share a fixture with a fixed UTC
 * clock and a fresh folder. They write plans through the library, or raw text when a damaged file
 * is needed, and then look them up by their battery names. The last test runs several writers
 * against one reader on a single file.
 */
#include "quorvex/etapas.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "quorvex/plataforma.hpp"

using namespace quorvex;
using namespace quorvex::etapas;
using otimizacao::Coluna;
using otimizacao::Passes;
using otimizacao::TabelaPasses;
using otimizacao::TipoColuna;
namespace fs = std::filesystem;

namespace {

// A number that cannot become an integer, used below as a stage choice that must be refused.
const double NAN_ = std::numeric_limits<double>::quiet_NaN();

// A fixed clock: 2025-03-04 09:30:00 UTC, with the process in UTC.
class RelogioFixo : public plataforma::SistemaPosix {
 public:
  // Only the clock is overridden, and everything else is inherited from SistemaPosix, so the plans
  // are still written to real files.
  double agora() override { return 1741080600.0; }
};

class Etapas : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plans store local time, so the zone is set to make the expected 09:30 the same on each
    // machine. tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    plataforma::usar_sistema(&relogio_);
  }
  // TearDown runs before the fixture's members are destroyed, so the system stops pointing at
  // relogio_ while that object still exists.
  void TearDown() override { plataforma::usar_sistema(nullptr); }

  fs::path raiz() const { return pasta_.caminho(); }
  fs::path arquivo(const std::string& b) const { return pasta(raiz()) / (b + ".json"); }
  // Writes the text as given, with no check of name or content. This is how the tests plant
  // damaged files and names that the library would refuse to save.
  void escrever_plano(const std::string& nome_arquivo, std::string_view texto) const {
    apoio::escrever(pasta(raiz()) / nome_arquivo, texto);
  }
  // A staged plan of `n` stages with one robot, written as the system writes it.
  fs::path plano_v2(const std::string& b, int n) const {
    // Stage k gets a single range named P0, P1 and so on, so a plan of 3 stages holds three groups
    // for the one robot. The final 2 passed below is stored as the plan's otimizacao value.
    Json etapas = Json::array();
    for (int k = 0; k < n; ++k) etapas.push_back(Json{{"P" + std::to_string(k), {1, 1, 3}}});
    return salvar_plano_v2(raiz(), b, Json{{"R.ex5", etapas}}, 2);
  }

  RelogioFixo relogio_;
  apoio::PastaTemporaria pasta_;
};

// Turns rows of Json cells into the typed columns that the optimisation code works on. Each row
// needs at least as many cells as there are names, because the cells are read without a bounds
// check.
TabelaPasses tabela(const std::vector<std::string>& nomes, const std::vector<std::vector<Json>>& linhas) {
  TabelaPasses t;
  for (size_t j = 0; j < nomes.size(); ++j) {
    Coluna c;
    c.nome = nomes[j];
    bool inteiros = true, numeros = true;
    for (const auto& l : linhas) {
      inteiros = inteiros && l[j].is_number_integer();
      numeros = numeros && l[j].is_number();
    }
    // A column is integer only if all its cells are, real if they are all numbers, and text
    // otherwise: 1 and 2.5 make a real column, and one \"x\" makes the whole column text. With no
    // rows both flags stay true, so the column is an empty integer one.
    c.tipo = inteiros ? TipoColuna::INTEIRO : numeros ? TipoColuna::REAL : TipoColuna::TEXTO;
    for (const auto& l : linhas) {
      if (c.tipo == TipoColuna::INTEIRO) c.inteiros.push_back(l[j].get<std::int64_t>());
      else if (c.tipo == TipoColuna::REAL) c.reais.push_back(l[j].get<double>());
      else c.textos.push_back(l[j].is_string() ? l[j].get<std::string>() : escrever_json(l[j]));
    }
    t.colunas.push_back(std::move(c));
  }
  // The row labels are simply 0, 1, 2 and so on, in the order given.
  for (size_t i = 0; i < linhas.size(); ++i) t.rotulos.push_back(static_cast<std::int64_t>(i));
  return t;
}

Passes passes_de(const std::vector<std::string>& nomes, const std::vector<std::vector<Json>>& linhas) {
  return otimizacao::de_tabela(tabela(nomes, linhas));
}

}  // namespace

// ------------------------------------------------------------ exits and stages

TEST(EtapasSaidas, NomesDeSaida) {
  // The match ignores case and finds the word inside a longer name, as in inpStopLossPips. Stop or
  // Loss alone is not enough, although StopLoss is an exit.
  for (const char* nome : {"TrailingStart", "inpStopLossPips", "sl2be", "UseExitOnFriday", "PRFTRG", "EODExit_x"})
    EXPECT_TRUE(eh_saida(nome)) << nome;
  for (const char* nome : {"EntryLevel", "Period", "", "Stop", "Loss"}) EXPECT_FALSE(eh_saida(nome)) << nome;
  // An exit is suggested for stage 2 and any other parameter for stage 1, which is the split
  // agrupar makes when it is given no choice.
  EXPECT_EQ(etapa_sugerida("StopLoss"), 2);
  EXPECT_EQ(etapa_sugerida("Periodo"), 1);
}

TEST(EtapasSaidas, Separar) {
  auto [s0, e0] = separar(Json::object());
  EXPECT_TRUE(s0.empty() && e0.empty());
  Json f = {{"Periodo", {1, 1, 5}}, {"StopLoss", {10, 10, 50}}, {"Nivel", {1, 1, 2}}, {"TrailingStop", {1, 1, 2}}};
  auto [saidas, entradas] = separar(f);
  // Comparing the dumped text checks the order of the keys as well as their values: each half
  // keeps the order of the input. Exits come first in the pair.
  EXPECT_EQ(saidas.dump(), R"({"StopLoss":[10,10,50],"TrailingStop":[1,1,2]})");
  EXPECT_EQ(entradas.dump(), R"({"Periodo":[1,1,5],"Nivel":[1,1,2]})");
  auto [nada, tudo] = separar(Json{{"A", {1, 1, 2}}});
  EXPECT_TRUE(nada.empty());
  EXPECT_EQ(tudo, (Json{{"A", {1, 1, 2}}}));
}

TEST(EtapasSaidas, Agrupar) {
  const Json f = {{"Periodo", {1, 1, 5}}, {"StopLoss", {10, 10, 50}}, {"Nivel", {1, 1, 2}}, {"TrailingStop", {1, 1, 2}}};
  auto sugerido = agrupar(f);
  ASSERT_EQ(sugerido.size(), 2u);
  EXPECT_EQ(sugerido[0].dump(), R"({"Periodo":[1,1,5],"Nivel":[1,1,2]})");
  EXPECT_EQ(sugerido[1].dump(), R"({"StopLoss":[10,10,50],"TrailingStop":[1,1,2]})");

  // Only exits: stage 1 is empty and left out.
  EXPECT_EQ(agrupar(Json{{"StopLoss", {1, 1, 2}}}).size(), 1u);
  EXPECT_TRUE(agrupar(Json::object()).empty());

  struct Caso {
    Json escolha;
    std::vector<std::string> primeiro;  // names of the first group
    size_t grupos;
  };
  const Json ab = {{"A", {1, 1, 2}}, {"B", {1, 1, 2}}};
  // Stages without parameters are dropped, so the choices 1 and 3 give two groups and not three.
  // Numbers are cut to their whole part, so 2.7 joins stage 2, and text may have spaces around it.
  // A null or an array counts as no choice, and both names then fall into the suggested stage 1.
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
    // The size must be right before g[0] is read, so a mismatch ends the test here.
    ASSERT_EQ(g.size(), c.grupos) << c.escolha.dump();
    std::vector<std::string> nomes;
    for (auto it = g[0].begin(); it != g[0].end(); ++it) nomes.push_back(it.key());
    EXPECT_EQ(nomes, c.primeiro) << c.escolha.dump();
  }

  struct Falha {
    Json valor;
    const char* mensagem;
  };
  // The number 0.5 is cut to 0 and fails the range check, while the text \"2.5\" is not a whole
  // number and fails as invalid. The two kinds of error carry different messages.
  const std::vector<Falha> falhas = {
      {Json(0.5), "etapa de A: use de 1 a 9"},
      {Json(10), "etapa de A: use de 1 a 9"},
      {Json(-1), "etapa de A: use de 1 a 9"},
      {Json("x"), "etapa invalida em A"},
      {Json("2.5"), "etapa invalida em A"},
      {Json(""), "etapa invalida em A"},
      {Json(nullptr), "etapa invalida em A"},
      {Json(NAN_), "etapa invalida em A"},
      {Json::array(), "etapa invalida em A"},
  };
  for (const auto& f : falhas) {
    try {
      agrupar(ab, Json{{"A", f.valor}});
      // Reached only if agrupar did not throw, which would otherwise let the case pass unnoticed.
      ADD_FAILURE() << f.valor.dump();
    } catch (const ErroEtapa& e) {
      EXPECT_STREQ(e.what(), f.mensagem) << f.valor.dump();
    }
  }
}

// ------------------------------------------------------------ best combination

TEST(EtapasMelhor, RegraDaMelhorCombinacao) {
  // The columns after the first four are the parameters and end up in valores. Pass 3 has the best
  // recovery, 9.0, but its 199 trades keep it out while other passes reach 200. The drawdown is
  // profit divided by recovery: 3000 / 3 = 1000 against 1500 / 3 = 500.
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
  // The StopLoss of 3.0 is written as 3 because it is whole, while ret_dd stays a real number and
  // keeps its decimal.
  EXPECT_EQ(escrever_json(m->json()),
            R"({"passe": 2, "valores": {"StopLoss": 3, "Alvo": 0.25}, "trades": 200, "ret_dd": 3.0, "poucos_trades": false})");

  // Fewer than 200 trades everywhere: most trades, ties to the higher recovery.
  auto p = melhor_combinacao_de(
      passes_de(cols, {{0, 10.0, 1.0, 150, 1, 1}, {1, 10.0, 2.678, 180, 2, 2}, {2, 10.0, 2.0, 180, 3, 3}}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->passe, 1);
  EXPECT_TRUE(p->poucos_trades);
  // The recovery is rounded to two decimals in the result: 2.678 becomes 2.68.
  EXPECT_EQ(p->ret_dd, 2.68);

  // Recovery 0 or below: infinite drawdown, so among equals the sheet order decides.
  auto z = melhor_combinacao_de(passes_de(cols, {{5, -100.0, -1.0, 300, 1, 1},
                                                 {6, 50.0, 0.0, 300, 2, 2},
                                                 {7, 80.0, 0.0, 300, 3, 3}}));
  // Pass 5 loses on its recovery of -1.0. Passes 6 and 7 tie at 0.0, and the larger profit of 7
  // does not help it.
  EXPECT_EQ(z->passe, 6);

  // Half-way rounding goes to the even digit; integers held as reals come back as integers.
  auto r = melhor_combinacao_de(passes_de(cols, {{4.0, 10.0, 0.125, 300.0, 1.0, 2.0}}));
  EXPECT_EQ(r->ret_dd, 0.12);
  EXPECT_EQ(r->passe, 4);
  EXPECT_EQ(r->trades, 300);
  EXPECT_TRUE(r->valores["StopLoss"].is_number_integer());

  // A sheet with columns but no rows and a default Passes both give an empty result, not an error.
  EXPECT_FALSE(melhor_combinacao_de(passes_de(cols, {})));
  EXPECT_FALSE(melhor_combinacao_de(Passes{}));
}

TEST(EtapasMelhor, PlanilhaDefeituosa) {
  // Each defect has its own error type: a missing trades column, text in the profit column and
  // text in the pass column. One text cell is enough, because tabela then makes the whole column
  // text.
  EXPECT_THROW(melhor_combinacao_de(passes_de({"passe", "lucro", "recuperacao"}, {{1, 1.0, 1.0}})), ErroChave);
  EXPECT_THROW(melhor_combinacao_de(passes_de({"passe", "lucro", "recuperacao", "trades"}, {{1, "x", 1.0, 5}})),
               ErroTipo);
  EXPECT_THROW(melhor_combinacao_de(passes_de({"passe", "lucro", "recuperacao", "trades"}, {{"p", 1.0, 1.0, 5}})),
               ErroValor);
}

// ------------------------------------------------------------ names

TEST(EtapasNomes, BateriasDerivadas) {
  // One name is already at the limit of 40 characters and the other leaves room for each suffix
  // used with it. When base and suffix are too long together, the base is cut and the suffix kept
  // whole: 40 characters with _e3 keep 37 of the base, and with _ticks 34. Stage 1 uses the plan's
  // own name with no suffix.
  const std::string b40(40, 'x');
  const std::string b30(30, 'y');
  struct Caso {
    std::string obtido, esperado;
  };
  const std::vector<Caso> casos = {
      {nome_otim("abc", 1), "abc"},
      {nome_otim("abc", 2), "abc_e2"},
      {nome_conf("abc", 1), "abc_e1c"},
      {nome_conf("abc", 3), "abc_e3c"},
      {nome_ticks("abc"), "abc_ticks"},
      {_derivado("abc", SUFIXO_TICKS), "abc_ticks"},
      {nome_otim(b40, 1), b40},
      {nome_otim(b40, 3), std::string(37, 'x') + "_e3"},
      {nome_conf(b40, 3), std::string(36, 'x') + "_e3c"},
      {nome_ticks(b40), std::string(34, 'x') + "_ticks"},
      {nome_otim(b40, 12), std::string(36, 'x') + "_e12"},
      {nome_otim(b30, 9), b30 + "_e9"},
      {nome_conf(b30, 9), b30 + "_e9c"},
      {nome_ticks(b30), std::string(30, 'y') + "_ticks"},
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
  // Both kinds of slash separate folders, and the last part loses its extension. A run of
  // characters outside the allowed set becomes one underscore, so the two bytes of the accented
  // letter and the space after it give a single one. A name that starts with its only dot has no
  // extension to lose, an empty path gives robo, and the result is cut to 40 characters.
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
  EXPECT_TRUE(nome_valido("abc_-9"));
  EXPECT_TRUE(nome_valido(std::string(40, 'a')));
  // The whole text must match, so a line end at the close is refused. The zero byte needs the
  // explicit length 3, without which the string would be just \"a\", a valid name.
  for (std::string ruim : {std::string(""), std::string(41, 'a'), std::string("a b"), std::string("a.b"),
                           std::string("abc\n"), std::string("../x"), std::string("a\0b", 3), std::string("\xC3\xA9")})
    EXPECT_FALSE(nome_valido(ruim)) << ruim;
  EXPECT_THROW(exigir_nome("a/b"), ErroEtapa);
}

// ------------------------------------------------------------ plan files

TEST_F(Etapas, PlanoDeDuasPartesGravadoNaForma) {
  Json robos = {{"Robo__abc", {{"robo", "Experts\\Rob\xC3\xB4.ex5"}, {"entradas", {{"Nivel", {1, 0.5, 3}}}}}}};
  fs::path p = salvar_plano(raiz(), "dp", "dp_entrada", robos);
  EXPECT_EQ(p, arquivo("dp"));
  // Fixes the key order, the one-space indent and the fixed clock's date. The second stage has no
  // date yet and is stored as null. The 1 and the 3 stay integers beside 0.5.
  EXPECT_EQ(apoio::ler(p),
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
  // The keys come back in the order in which they were written, not sorted by name.
  EXPECT_EQ(lido->begin().key(), "bateria");
  EXPECT_EQ((*lido)["robos"], robos);
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(pasta(raiz())), fs::directory_iterator()), 1);
  // Both names are checked, the plan's own and that of its second battery.
  EXPECT_THROW(salvar_plano(raiz(), "../fora", "x", robos), ErroEtapa);
  EXPECT_THROW(salvar_plano(raiz(), "ok", "x y", robos), ErroEtapa);
}

TEST_F(Etapas, LerPlanoSoDevolveDuasPartesLegiveis) {
  EXPECT_FALSE(ler_plano(raiz(), "nada"));  // no folder yet
  // A versao equal to the number 2, even written as 2.0, marks a staged plan, which ler_plano does
  // not return. The text \"2\" is not that number, so vtexto is read as a two-part plan.
  escrever_plano("v1.json", R"({"bateria": "v1", "versao": 1})");
  escrever_plano("v2.json", R"({"bateria": "v2", "versao": 2})");
  escrever_plano("v2f.json", R"({"bateria": "v2f", "versao": 2.0})");
  escrever_plano("vtexto.json", R"({"bateria": "vtexto", "versao": "2"})");
  escrever_plano("ruim.json", "{nao e json");
  escrever_plano("latin.json", "{\"bateria\": \"R\xF4\"}");
  escrever_plano("bom.json", "\xEF\xBB\xBF{}");
  escrever_plano("lista.json", "[1, 2]");
  escrever_plano("a.b.json", "{}");
  escrever_plano("a b.json", "{}");
  escrever_plano(std::string(41, 'c') + ".json", "{}");
  fs::create_directories(pasta(raiz()) / "pasta.json");

  EXPECT_TRUE(ler_plano(raiz(), "v1"));
  EXPECT_TRUE(ler_plano(raiz(), "vtexto"));
  // The files for a.b and \"a b\" exist and hold a valid object, so they are turned down for their
  // names alone. The others fail on content: wrong version, broken JSON, bytes that are not UTF-8,
  // a byte-order mark, a list, or a folder in the file's place.
  for (std::string b : {"v2", "v2f", "ruim", "latin", "bom", "lista", "a.b", "a b", "pasta", "v1\n"})
    EXPECT_FALSE(ler_plano(raiz(), b)) << b;
  EXPECT_FALSE(ler_plano(raiz(), std::string(41, 'c')));
}

TEST_F(Etapas, PlanoEmEtapasNovo) {
  // The robots may have different numbers of stages. n_etapas is the largest, here 3 from B.ex5.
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
  EXPECT_NE(apoio::ler(p).find("\"passos\": {}\n}"), std::string::npos);
  EXPECT_FALSE(ler_plano(raiz(), "novo"));  // a staged plan is no two-part plan

  // Refused in turn: a bad name, a plan without robots and a robot without stages.
  EXPECT_THROW(salvar_plano_v2(raiz(), "x.y", robos, 2), ErroEtapa);
  EXPECT_THROW(salvar_plano_v2(raiz(), "vazio", Json::object(), 2), ErroEtapa);
  EXPECT_THROW(salvar_plano_v2(raiz(), "sem", Json{{"A.ex5", Json::array()}}, 2), ErroEtapa);
}

TEST_F(Etapas, NomesQueChocamComPlanosExistentes) {
  plano_v2("abc", 3);
  salvar_plano(raiz(), "dois", "dois_entrada", Json::object());
  // This name has 40 characters, so its confirmation batteries keep only the first 36, the q's.
  // Another name with the same start would then produce identical batteries.
  plano_v2(std::string(36, 'q') + "AAAA", 2);

  const std::string choque = "ja existe uma otimizacao em etapas com esse nome de bateria; escolha outro nome";
  struct Caso {
    std::string nome;
    int etapas;
    std::string mensagem;  // empty: accepted
  };
  // The cases run in order in one folder, so a plan accepted by an earlier case exists for the
  // later ones. abc_e4 is free because abc has just 3 stages, and ab shares a prefix with abc but
  // none of its battery names.
  const std::vector<Caso> casos = {
      {"abc", 1, choque},
      {"abc_e2", 1, choque},
      {"abc_e3c", 1, choque},
      {"dois", 1, choque},
      // The closing real-ticks battery of abc.
      {"abc_ticks", 1, "a bateria abc_ticks desta otimizacao em etapas ja faz parte da otimizacao abc; escolha outro nome"},
      // The second battery of a two-part plan.
      {"dois_entrada", 1,
       "a bateria dois_entrada desta otimizacao em etapas ja faz parte da otimizacao dois; escolha outro nome"},
      // Two 40-character names sharing their first 36 characters make the
      // same confirmation batteries.
      {std::string(36, 'q') + "BBBB", 1,
       "a bateria " + std::string(36, 'q') + "_e1c desta otimizacao em etapas ja faz parte da otimizacao " +
           std::string(36, 'q') + "AAAA; escolha outro nome"},
      {"ab", 3, ""},
      {"abc_e4", 1, ""},
  };
  for (const auto& c : casos) {
    Json etapas = Json::array();
    for (int k = 0; k < c.etapas; ++k) etapas.push_back(Json{{"P", {1, 1, 2}}});
    try {
      salvar_plano_v2(raiz(), c.nome, Json{{"R.ex5", etapas}}, 2);
      EXPECT_EQ(c.mensagem, "") << c.nome;
    } catch (const ErroEtapa& e) {
      EXPECT_EQ(e.what(), c.mensagem) << c.nome;
      // A refused plan must leave no file behind. abc and dois are left out because their files
      // were there before the loop.
      EXPECT_FALSE(fs::exists(arquivo(c.nome)) && c.nome != "abc" && c.nome != "dois") << c.nome;
    }
  }

  // The other way round: the new plan's stage-2 battery is an existing
  // plan's own name; with one stage there is no stage-2 battery.
  plano_v2("w_e2", 1);
  EXPECT_THROW(plano_v2("w", 2), ErroEtapa);
  EXPECT_NO_THROW(plano_v2("w", 1));

  // An unreadable file of the same name is no clash: it is replaced.
  escrever_plano("quebrado.json", "{");
  plano_v2("quebrado", 1);
  EXPECT_EQ(ler_json_arquivo(arquivo("quebrado"))["versao"], 2);
}

TEST_F(Etapas, AcharPlanoPelasBaterias) {
  // The three lookups must cope with a plan folder that does not exist yet and report nothing
  // found.
  EXPECT_FALSE(achar_v2(raiz(), "abc").plano);  // no plan folder
  EXPECT_FALSE(situacao_v2(raiz(), "abc"));
  EXPECT_FALSE(faz_parte(raiz(), "abc"));

  plano_v2("abc", 3);
  // Each stage gives two batteries, the optimisation and its confirmation. The map has no entry
  // for abc_ticks, although a new plan may not take that name.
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
  // The names fail for different reasons: a stage beyond the third, the battery missing from the
  // map, a mere prefix, and characters that no name may have. A failed lookup gives stage 0 and an
  // empty type.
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
  // The bad name is 36 a's followed by a path. Cutting it to fit the suffix would drop the path
  // and leave the valid battery name looked up below, so the plan's own name has to be checked
  // before any name is derived from it.
  escrever_plano("0fora.json", R"({"versao": 2, "bateria": ")" + std::string(36, 'a') + R"(/../x", "n_etapas": 1})");
  EXPECT_TRUE(achar_v2(raiz(), "abc_e2c").plano);
  EXPECT_FALSE(achar_v2(raiz(), std::string(36, 'a') + "_e1c").plano);

  // Two plans that make the same name: the file that sorts first wins.
  escrever_plano("1outro.json", R"({"versao": 2, "bateria": "abc", "n_etapas": 1, "passos": {}, "marca": 1})");
  // The marca key exists only in the planted file, so it shows which of the two plans was
  // returned.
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
  Json s = *situacao_v2(raiz(), "pl");
  EXPECT_EQ(escrever_json(s),
            R"({"versao": 2, "plano": "pl", "etapa": 1, "total": 2, "tipo": "otim", "feito": false, "criado": null, )"
            R"("proxima": null, "info": [], "ticks": null, "ultima": false})");

  // After a step that queued nothing, and one without "ticks".
  Json plano = *_ler(arquivo("pl"));
  // A stage counts as done once its step is recorded, even if that step queued nothing: bateria is
  // null here, so proxima stays null while feito becomes true. The second entry has no ticks key,
  // which must read as null.
  plano["passos"]["e1c"] = {{"criado", "2025-03-04 10:00"}, {"bateria", nullptr}, {"novos", 0},
                            {"info", {{{"robo", "R"}, {"ok", false}}}}, {"finais", 0}, {"ticks", nullptr}};
  plano["passos"]["e2c_fim"] = {{"criado", "2025-03-05 10:00"}, {"bateria", nullptr}, {"novos", 0},
                                {"info", Json::array()}, {"finais", 1}};
  _gravar(arquivo("pl"), plano);
  Json f = *situacao_v2(raiz(), "pl");
  EXPECT_TRUE(f["feito"].get<bool>());
  EXPECT_EQ(f["criado"], "2025-03-04 10:00");
  EXPECT_TRUE(f["proxima"].is_null());
  EXPECT_EQ(f["info"].size(), 1u);

  // Only the confirmation of the final stage is the last battery. pl_e2 belongs to stage 2 of 2 as
  // well, but its confirmation still follows.
  EXPECT_FALSE((*situacao_v2(raiz(), "pl_e1c"))["ultima"].get<bool>());
  EXPECT_FALSE((*situacao_v2(raiz(), "pl_e2"))["ultima"].get<bool>());
  Json ultima = *situacao_v2(raiz(), "pl_e2c");
  EXPECT_TRUE(ultima["ultima"].get<bool>());
  EXPECT_TRUE(ultima["feito"].get<bool>());
  EXPECT_TRUE(ultima["ticks"].is_null());
  EXPECT_EQ(ultima["etapa"], 2);
  EXPECT_EQ(ultima["tipo"], "conf");
}

TEST_F(Etapas, EscritoresSimultaneosNuncaDeixamPlanoPelaMetade) {
  // The agent and the web interface may write the same plan at once; each
  // writer has its own temporary file, so a reader always sees a whole plan.
  const fs::path arq = arquivo("junto");
  // A long payload makes a partly written file easy to catch, since the reader compares all of it.
  std::string grande(20000, 'x');
  // The file has to exist before the reader starts, because a failed read counts as a bad one.
  _gravar(arq, Json{{"versao", 2}, {"escritor", -1}, {"carga", grande}});
  std::atomic<bool> fim{false};
  std::atomic<int> lidos{0}, ruins{0};
  std::thread leitor([&] {
    while (!fim) {
      auto p = _ler(arq);
      if (!p || (*p)["carga"] != grande) ++ruins;
      ++lidos;
    }
  });
  std::vector<std::thread> escritores;
  for (int e = 0; e < 4; ++e)
    escritores.emplace_back([&, e] {
      for (int i = 0; i < 40; ++i) _gravar(arq, Json{{"versao", 2}, {"escritor", e}, {"carga", grande}});
    });
  for (auto& t : escritores) t.join();
  // The flag is set only after all four writers have finished their 40 writes each, so the reader
  // overlaps them. It must also come before the reader is joined, whose loop would otherwise not
  // end.
  fim = true;
  leitor.join();
  EXPECT_EQ(ruins, 0);
  // Without this the test could pass with no read made at all.
  EXPECT_GT(lidos, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(pasta(raiz())), fs::directory_iterator()), 1);
}
