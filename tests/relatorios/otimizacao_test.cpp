#include "quorvex/relatorios/otimizacao.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/tabelas.hpp"
#include "quorvex/nucleo/erros.hpp"

using namespace quorvex;
using namespace quorvex::otimizacao;

namespace {

const double NAN_ = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// A table from rows of JSON cells, each column typed as the sheet reader types
// it: integers when every cell is one, reals when every cell is a number,
// texts otherwise. Labels count from 0.
Tabela tabela(const std::vector<std::string>& nomes, const std::vector<std::vector<Json>>& linhas) {
  return apoio::tabela_passes(nomes, linhas);
}

std::vector<std::int64_t> passes_de(const Tabela& t) {
  std::vector<std::int64_t> r;
  const Coluna& c = t.coluna("passe");
  for (size_t i = 0; i < t.linhas(); ++i) r.push_back(inteiro_de(c.valores[i]));
  return r;
}

// Pass, criterion columns, trades: the choice sees only these.
Tabela exemplo() {
  return tabela({"passe", "lucro", "pf", "recuperacao", "sharpe", "trades", "Periodo"},
                {
                    {0, 1000.0, 1.5, 2.0, 0.5, 150, 10},
                    {1, 3000.0, 1.2, 3.0, 0.9, 250, 20},
                    {2, 1500.0, 1.9, 3.0, 0.7, 300, 30},
                    {3, 1500.0, 1.1, 3.0, 0.2, 180, 40},
                    {4, 500.0, 2.5, 1.0, NAN_, 400, 50},
                });
}

}  // namespace

TEST(Otimizacao, Vocabulario) {
  ASSERT_EQ(COLUNAS_MT5.size(), 10u);
  EXPECT_STREQ(COLUNAS_MT5[0].first, "Pass");
  EXPECT_STREQ(COLUNAS_MT5[5].second, "recuperacao");
  EXPECT_STREQ(COLUNAS_MT5[8].first, "Equity DD %");
  EXPECT_STREQ(coluna_do_criterio("pf"), "pf");
  EXPECT_EQ(coluna_do_criterio("Pf"), nullptr);
  EXPECT_EQ(mensagem_criterio(), "criterio deve ser um de ['lucro', 'pf', 'recuperacao', 'sharpe']");
}

TEST(Otimizacao, RenomeiaSoOsDezCabecalhosExatos) {
  Passes p = de_tabela(tabela({"Pass", "Profit", "profit", "Trades", "Recovery Factor", "StopLoss", "Entrada"},
                              {{1, 2.0, 3, 4, 5.0, 6, 7}}));
  EXPECT_EQ(p.tabela.nomes(), (std::vector<std::string>{"passe", "lucro", "profit", "trades", "recuperacao",
                                                        "StopLoss", "Entrada"}));
  EXPECT_EQ(p.params, (std::vector<std::string>{"profit", "StopLoss", "Entrada"}));

  // A tester in another language: every header stays and counts as a parameter.
  Passes outra = de_tabela(tabela({"Passe", "Lucro"}, {}));
  EXPECT_EQ(outra.params, (std::vector<std::string>{"Passe", "Lucro"}));
  EXPECT_EQ(outra.tabela.linhas(), 0u);

  Passes vazia = de_tabela(Tabela{});
  EXPECT_TRUE(vazia.tabela.colunas.empty());
  EXPECT_TRUE(vazia.params.empty());
}

TEST(Otimizacao, EscolherOrdenaPeloCriterioDepoisLucroEstavel) {
  struct Caso {
    const char* criterio;
    std::int64_t n, min_trades;
    std::vector<std::int64_t> esperado;
  };
  const std::vector<Caso> casos = {
      // 3.0 three times: lucro 3000 first, then the two of 1500 in sheet order.
      {"recuperacao", 10, 0, {1, 2, 3, 0, 4}},
      {"recuperacao", 2, 0, {1, 2}},
      {"recuperacao", 0, 0, {}},
      {"recuperacao", 10, 200, {1, 2, 4}},
      {"recuperacao", 10, 300, {2, 4}},  // >= keeps exactly 300
      {"pf", 3, 0, {4, 2, 0}},
      {"lucro", 10, 0, {1, 2, 3, 0, 4}},
      {"sharpe", 10, 0, {1, 2, 0, 3, 4}},  // NaN after every number
  };
  const Tabela t = exemplo();
  for (const auto& c : casos) {
    Tabela r = escolher(t, c.criterio, c.n, c.min_trades);
    EXPECT_EQ(passes_de(r), c.esperado) << c.criterio << " n=" << c.n << " min=" << c.min_trades;
    EXPECT_EQ(r.rotulos, c.esperado);  // labels follow their rows
    EXPECT_EQ(r.nomes(), t.nomes());
  }
}

TEST(Otimizacao, EscolherSemTradesComMinimoZeroEErros) {
  Tabela sem_trades = tabela({"passe", "lucro", "recuperacao"}, {{0, 1.0, 1.0}, {1, 2.0, 5.0}});
  EXPECT_EQ(passes_de(escolher(sem_trades)), (std::vector<std::int64_t>{1, 0}));
  try {
    escolher(sem_trades, "recuperacao", 10, 1);
    FAIL();
  } catch (const ErroChave& e) {
    EXPECT_EQ(e.chave(), "trades");
  }
  try {
    escolher(exemplo(), "Recuperacao");
    FAIL();
  } catch (const ErroValor& e) {
    EXPECT_STREQ(e.what(), "criterio deve ser um de ['lucro', 'pf', 'recuperacao', 'sharpe']");
  }
  // An unknown criterion is refused before the table is looked at.
  EXPECT_THROW(escolher(Tabela{}, "x"), ErroValor);
  EXPECT_THROW(escolher(Tabela{}), ErroChave);
  EXPECT_THROW(escolher(tabela({"passe", "recuperacao", "lucro"}, {{0, 1.0, "x"}})), ErroTipo);
  EXPECT_THROW(escolher(exemplo(), "pf", -1), ErroValor);
  // Header only: all columns, no rows.
  Tabela so_cabecalho = tabela({"passe", "lucro", "recuperacao", "trades", "X"}, {});
  Tabela r = escolher(so_cabecalho, "recuperacao", 10, 100);
  EXPECT_EQ(r.linhas(), 0u);
  EXPECT_EQ(r.nomes().size(), 5u);
}

TEST(Otimizacao, CelulaVaziaDoCriterioEAusente) {
  // The tester leaves the profit factor of a pass without a losing trade
  // empty: the column is then texts. An empty cell is missing (after every
  // number), every other cell its number, the words for infinity and NaN
  // included.
  struct Caso {
    const char* nome;
    std::vector<Json> pf;
    std::vector<std::int64_t> esperado;
  };
  const std::vector<Json> lucro = {100.0, 500.0, 300.0, 200.0, 400.0};
  const std::vector<Caso> casos = {
      {"vazias por ultimo, pelo lucro", {1.5, "", 2.5, 1.2, ""}, {2, 0, 3, 1, 4}},
      {"inf e nan como numeros", {1.5, "", "inf", "nan", " 2 "}, {2, 4, 0, 1, 3}},
      {"em branco conta como vazia", {"  ", 1.0, 0.5, "", "-Infinity"}, {1, 2, 4, 3, 0}},
      {"so vazias: pelo lucro", {"", "", "", "", ""}, {1, 4, 2, 3, 0}},
  };
  for (const auto& c : casos) {
    std::vector<std::vector<Json>> linhas;
    for (size_t i = 0; i < c.pf.size(); ++i)
      linhas.push_back({static_cast<std::int64_t>(i), lucro[i], c.pf[i], static_cast<std::int64_t>(100 + i)});
    Tabela t = tabela({"passe", "lucro", "pf", "trades"}, linhas);
    EXPECT_EQ(passes_de(escolher(t, "pf")), c.esperado) << c.nome;
    // With a trades minimum that leaves pass 0 out, the same order without it.
    std::vector<std::int64_t> sem_0;
    for (auto x : c.esperado)
      if (x != 0 && sem_0.size() < 2) sem_0.push_back(x);
    EXPECT_EQ(passes_de(escolher(t, "pf", 2, 101)), sem_0) << c.nome;
  }
  // The profit and the trades are read the same way: an empty profit loses
  // the tie, an empty trade count never reaches a minimum.
  Tabela outras = tabela({"passe", "lucro", "pf", "trades"},
                         {{0, "", 2.0, 300}, {1, 50.0, 2.0, ""}, {2, 10.0, 2.0, 300}, {3, 20.0, 1.0, 300}});
  EXPECT_EQ(passes_de(escolher(outras, "pf")), (std::vector<std::int64_t>{1, 2, 0, 3}));
  EXPECT_EQ(passes_de(escolher(outras, "pf", 10, 100)), (std::vector<std::int64_t>{2, 0, 3}));
  // Any other text is still refused.
  EXPECT_THROW(escolher(tabela({"passe", "lucro", "pf"}, {{0, 1.0, 1.5}, {1, 2.0, "x"}}), "pf"), ErroTipo);
  EXPECT_TRUE(std::isnan(numero_de_criterio(tabela({"pf"}, {{""}, {1.0}}).coluna("pf"), 0)));
  EXPECT_EQ(numero_de_criterio(tabela({"pf"}, {{"inf"}}).coluna("pf"), 0), INF);
}

TEST(Otimizacao, Limpo) {
  EXPECT_EQ(_limpo(Json(14.0)), Json(14));
  EXPECT_TRUE(_limpo(Json(14.0)).is_number_integer());
  EXPECT_TRUE(_limpo(Json(-3.0)).is_number_integer());
  EXPECT_TRUE(_limpo(Json(0.25)).is_number_float());
  EXPECT_TRUE(_limpo(Json(7)).is_number_integer());
  EXPECT_TRUE(std::isnan(_limpo(Json(NAN_)).get<double>()));
  EXPECT_TRUE(std::isinf(_limpo(Json(INF)).get<double>()));
  EXPECT_EQ(_limpo(Json("3.0")), Json("3.0"));
  EXPECT_TRUE(_limpo(Json(1e300)).is_number_float());
}

TEST(Otimizacao, InteiroDe) {
  EXPECT_EQ(inteiro_de(Json(12)), 12);
  EXPECT_EQ(inteiro_de(Json(12.0)), 12);
  EXPECT_EQ(inteiro_de(Json(12.7)), 12);
  EXPECT_EQ(inteiro_de(Json(" 12 ")), 12);
  EXPECT_THROW(inteiro_de(Json(NAN_)), ErroValor);
  EXPECT_THROW(inteiro_de(Json("12.0")), ErroValor);
  EXPECT_THROW(inteiro_de(Json(nullptr)), ErroValor);
  // Integers past the signed 64-bit range are refused in full, not wrapped.
  EXPECT_EQ(inteiro_de(Json(std::uint64_t{7})), 7);
  EXPECT_EQ(apoio::erro_valor([] { inteiro_de(ler_json("18446744073709551615")); }),
            "numero inteiro invalido: 18446744073709551615");
  EXPECT_EQ(apoio::erro_valor([] { inteiro_de(ler_json("9223372036854775808")); }),
            "numero inteiro invalido: 9223372036854775808");
}

TEST(Otimizacao, TestesDeConfirmacao) {
  CamposTeste c;
  c.robo = "Pasta\\Robo.ex5";
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2020.01.01";
  c.fim = "2023.12.31";
  c.modelo = 1;
  c.deposito = 5000.0;
  c.moeda = "EUR";
  c.alavancagem = 30;
  c.atraso_ms = 7;
  c.otimizacao = 2;
  c.criterio = 6;
  c.parametros["Lote"] = Json(0.1);
  c.parametros["Periodo"] = Faixa{Json(10), Json(5), Json(50)};
  c.parametros["Nome"] = Json("fixo");
  c.parametros["Esquecido"] = Faixa{Json(1), Json(1), Json(3)};  // range missing from the sheet
  TesteMT5 base(c);

  // Pass numbers held as reals; a value 3.0, one 0.5 and a text.
  Tabela t = tabela({"passe", "lucro", "Periodo", "Nome", "Alvo", "Modo"},
                          {{12.0, 1.0, 3.0, "novo", 0.5, "A"}, {7.0, 2.0, 15.0, "x", 1.5, "B"}});
  auto testes = testes_de_confirmacao(base, t, {"Periodo", "Nome", "Alvo", "Modo"});
  ASSERT_EQ(testes.size(), 2u);
  const TesteMT5& a = testes[0];
  EXPECT_EQ(a.rotulo, "otim__passe12");
  EXPECT_EQ(testes[1].rotulo, "otim__passe7");
  EXPECT_EQ(a.otimizacao, 0);
  EXPECT_EQ(a.criterio, 0);
  EXPECT_EQ(a.modelo, 1);
  EXPECT_EQ(a.deposito, 5000.0);
  EXPECT_EQ(a.moeda, "EUR");
  EXPECT_EQ(a.alavancagem, 30);
  EXPECT_EQ(a.atraso_ms, 7);
  EXPECT_EQ(a.robo, base.robo);
  // Fixed ones in the base's order (Nome keeps its place, takes the row's
  // value), then the sheet's other names; the forgotten range is gone.
  std::vector<std::string> nomes;
  for (const auto& [n, v] : a.parametros) nomes.push_back(n);
  EXPECT_EQ(nomes, (std::vector<std::string>{"Lote", "Nome", "Periodo", "Alvo", "Modo"}));
  EXPECT_EQ(a.para_dict()["parametros"].dump(),
            R"({"Lote":0.1,"Nome":"novo","Periodo":3,"Alvo":0.5,"Modo":"A"})");
  EXPECT_TRUE(std::get<Json>(a.parametros.at("Periodo")).is_number_integer());

  // A label of the base is kept.
  CamposTeste c2 = base;
  c2.rotulo = "Meu";
  auto rotulado = testes_de_confirmacao(TesteMT5(std::move(c2)), t, {"Periodo"});
  EXPECT_EQ(rotulado[0].rotulo, "Meu__passe12");
  // The pass reads back from the test's id, and from no other id.
  EXPECT_EQ(passe_confirmado(a.id()), 12);
  EXPECT_EQ(passe_confirmado(rotulado[0].id()), 12);
  for (const char* outro : {"otim__0123456789", "otim__passe__0123456789", "otim__passe-3__0123456789",
                            "otim__passe 3__0123456789", "otim__passe3x__0123456789", "otim__passe3", "passe3",
                            "otim__passe99999999999999999999__0123456789", ""})
    EXPECT_EQ(passe_confirmado(outro), std::nullopt) << outro;

  // A whole value held as real or as integer gives the same test id.
  Tabela inteira = tabela({"passe", "Periodo"}, {{12, 3}});
  Tabela real = tabela({"passe", "Periodo"}, {{12.0, 3.0}});
  EXPECT_EQ(testes_de_confirmacao(base, inteira, {"Periodo"})[0].id(),
            testes_de_confirmacao(base, real, {"Periodo"})[0].id());

  EXPECT_TRUE(testes_de_confirmacao(base, tabela({"passe", "Periodo"}, {}), {"Periodo"}).empty());
  // No row: no column is looked up, not even on a table without columns.
  EXPECT_TRUE(testes_de_confirmacao(base, Tabela{}, {}).empty());
  EXPECT_TRUE(testes_de_confirmacao(base, tabela({"lucro"}, {}), {"Periodo"}).empty());
  EXPECT_THROW(testes_de_confirmacao(base, t, {"Falta"}), ErroChave);
  EXPECT_THROW(testes_de_confirmacao(base, tabela({"Periodo"}, {{1}}), {"Periodo"}), ErroChave);
  EXPECT_THROW(testes_de_confirmacao(base, tabela({"passe", "Periodo"}, {{"p", 1}}), {"Periodo"}), ErroValor);
}

// ------------------------------------------------------------ from the sheet

namespace {

void planilha(const std::filesystem::path& p, const std::vector<std::vector<std::string>>& linhas) {
  std::string x = "<?xml version=\"1.0\"?>\r\n<Workbook>\r\n<Worksheet>\r\n<Table>\r\n";
  for (const auto& l : linhas) {
    x += "<Row>\r\n";
    for (const auto& c : l) x += "<Cell><Data ss:Type=\"String\">" + c + "</Data></Cell>\r\n";
    x += "</Row>\r\n";
  }
  apoio::escrever(p, x + "</Table>\r\n</Worksheet>\r\n</Workbook>\r\n");
}

TesteMT5 simples() {
  CamposTeste c;
  c.robo = "Experts\\EmaCross.ex5";
  c.simbolo = "BTCUSD";
  c.periodo = "M5";
  c.inicio = "2025.01.01";
  c.fim = "2025.11.30";
  return TesteMT5(std::move(c));
}

}  // namespace

TEST(Otimizacao, PassesDaPlanilha) {
  apoio::PastaTemporaria pasta;
  const auto xml = pasta / "otim.xml";
  planilha(xml, {{"Pass", "Profit", "Recovery Factor", "Trades", "Periodo", "Modo"},
                 {"3", "100.5", "2", "250", "14", "A"},
                 {"1", "-20", "0.5", "90", "21", "B"}});
  Passes p = passes(xml);
  EXPECT_EQ(p.tabela.nomes(), (std::vector<std::string>{"passe", "lucro", "recuperacao", "trades", "Periodo", "Modo"}));
  EXPECT_EQ(p.params, (std::vector<std::string>{"Periodo", "Modo"}));
  EXPECT_EQ(p.tabela.rotulos, (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(p.tabela.coluna("lucro").valores[1], Json(-20.0));
  EXPECT_EQ(p.tabela.coluna("Modo").valores[0], Json("A"));

  // Header only: every column, no rows, the whole parameter list.
  planilha(xml, {{"Pass", "Profit", "X"}});
  Passes so = passes(xml);
  EXPECT_EQ(so.tabela.colunas.size(), 3u);
  EXPECT_EQ(so.tabela.linhas(), 0u);
  EXPECT_EQ(so.params, (std::vector<std::string>{"X"}));
  EXPECT_TRUE(testes_de_confirmacao(simples(), escolher(passes(xml).tabela, "lucro"), so.params).empty());

  // No rows at all: an empty table, and the choice misses its column.
  apoio::escrever(xml, "<Workbook></Workbook>");
  Passes nada = passes(xml);
  EXPECT_TRUE(nada.tabela.colunas.empty());
  EXPECT_TRUE(nada.params.empty());
  EXPECT_THROW(escolher(nada.tabela), ErroChave);

  EXPECT_THROW(passes(pasta / "nao_existe.xml"), ErroSO);
}

TEST(Otimizacao, AmostrasReais) {
  EXIGE_AMOSTRAS();
  Passes p = passes(apoio::amostras() / "opt_fpmarkets_btcusd_156passes.xml");
  EXPECT_EQ(p.tabela.linhas(), 156u);
  EXPECT_EQ(p.params, (std::vector<std::string>{"inpHurstPeriod", "inpHurstThreshold"}));
  Tabela melhores = escolher(p.tabela, "recuperacao", 5, 10);
  ASSERT_EQ(melhores.linhas(), 5u);
  const Coluna& rec = melhores.coluna("recuperacao");
  for (size_t i = 1; i < melhores.linhas(); ++i) EXPECT_GE(numero(rec, i - 1), numero(rec, i));
  CamposTeste c = simples();
  c.otimizacao = 1;
  c.parametros["inpHurstPeriod"] = Faixa{Json(10), Json(10), Json(200)};
  auto testes = testes_de_confirmacao(TesteMT5(std::move(c)), melhores, p.params);
  ASSERT_EQ(testes.size(), 5u);
  EXPECT_EQ(testes[0].rotulo.rfind("otim__passe", 0), 0u);
  EXPECT_TRUE(std::get<Json>(testes[0].parametros.at("inpHurstPeriod")).is_number_integer());

  // The tester left some profit factor cells empty: choosing by it works.
  ASSERT_EQ(p.tabela.coluna("pf").tipo, TipoColuna::texto);
  Tabela por_pf = escolher(p.tabela, "pf", 200);
  ASSERT_EQ(por_pf.linhas(), 156u);
  const Coluna& pf = por_pf.coluna("pf");
  EXPECT_FALSE(std::isnan(numero_de_criterio(pf, 0)));
  for (size_t i = 1; i < por_pf.linhas(); ++i) {
    double a = numero_de_criterio(pf, i - 1), b = numero_de_criterio(pf, i);
    EXPECT_TRUE(std::isnan(b) || a >= b) << i;
  }
  EXPECT_TRUE(std::isnan(numero_de_criterio(pf, 155)));
  CamposTeste base = simples();
  base.otimizacao = 1;
  EXPECT_EQ(testes_de_confirmacao(TesteMT5(std::move(base)), escolher(p.tabela, "pf", 3), p.params).size(), 3u);

  Passes s = passes(apoio::amostras() / "opt_metaquotes_symbols_35passes.xml");
  EXPECT_EQ(s.tabela.linhas(), 35u);
  EXPECT_EQ(s.params, (std::vector<std::string>{"Symbol"}));
}
