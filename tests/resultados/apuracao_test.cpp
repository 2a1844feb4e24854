// The tally: finished tests of the queue become library rows.
#include "quorvex/resultados/apuracao.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/testes/fila.hpp"
#include "quorvex/testes/teste.hpp"

namespace fs = std::filesystem;
using namespace quorvex;
using ::testing::ElementsAre;

namespace {

// --- a small writer of tester reports (UTF-16LE .htm, as the tester saves them)

struct Lance {
  // Goes into the report as it stands, so it must already have the dotted form that the tester
  // uses.
  std::string hora;  // "2021.03.01 10:15:00"
  std::string tipo;  // "buy" / "sell"
  std::string direcao;  // "in" / "out"
  double volume = 1.0;
  // Only fills the price cell. The profit cell comes from `lucro`, so the two need not agree.
  double preco = 1.1;
  // Charged on top of `lucro`: it has its own cell and also moves the running balance.
  double swap = 0.0;
  double lucro = 0.0;
  std::string comentario;
};

// Two decimals, for the volume, swap, profit and balance cells. Prices go through std::to_string
// instead, because two decimals would turn 1.101 into 1.10.
std::string num(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

// `servidor`: the second row's text ("" for a report without that line).
std::string relatorio_htm(const std::string& servidor, const std::vector<Lance>& negocios) {
  std::string h =
      "<html><head><title>Strategy Tester Report</title></head><body>\r\n<table>\r\n"
      "<tr><td colspan=\"13\"><b>Strategy Tester Report</b></td></tr>\r\n";
  // The second row exists in both cases, so only its text changes. CasosDaLinha expects an empty
  // server and a null build from the plain variant.
  h += servidor.empty() ? "<tr><td colspan=\"13\">Relatorio</td></tr>\r\n"
                        : "<tr><td colspan=\"13\"><b>" + servidor + "</b></td></tr>\r\n";
  // The header names thirteen columns and each deal row below must fill the same thirteen in the
  // same order, or values land under the wrong heading. The opening balance row is deal 1 and
  // writes its amounts with a space between the thousands, "10 000.00", so the parser meets that
  // form too.
  h += "<tr><td>Expert:</td><td><b>Robo</b></td></tr>\r\n<tr><td>Symbol:</td><td>EURUSD</td></tr>\r\n"
       "<tr><td>Inputs:</td><td>Lots=0.1</td></tr>\r\n</table>\r\n<table>\r\n"
       "<tr><th colspan=\"13\"><b>Deals</b></th></tr>\r\n<tr><td>Time</td><td>Deal</td><td>Symbol</td><td>Type</td>"
       "<td>Direction</td><td>Volume</td><td>Price</td><td>Order</td><td>Commission</td><td>Swap</td><td>Profit</td>"
       "<td>Balance</td><td>Comment</td></tr>\r\n"
       "<tr><td>2021.01.01 00:00:00</td><td>1</td><td></td><td>balance</td><td></td><td></td><td></td><td></td>"
       "<td>0.00</td><td>0.00</td><td>10 000.00</td><td>10 000.00</td><td></td></tr>\r\n";
  double saldo = 10000;
  // Deal 1 is the balance row, so the trades are numbered from 2. The same number serves as the
  // order number.
  int n = 2;
  for (const auto& d : negocios) {
    // Commission is zero in these rows, so profit and swap alone move the balance. For dois_trades
    // it goes 10000, 10098.50, 10048.50.
    saldo += d.lucro + d.swap;
    // The texts are not escaped, so a `comentario` or `servidor` given by a test must not hold
    // markup characters such as < or &.
    h += "<tr><td>" + d.hora + "</td><td>" + std::to_string(n) + "</td><td>EURUSD</td><td>" + d.tipo + "</td><td>" +
         d.direcao + "</td><td>" + num(d.volume) + "</td><td>" + std::to_string(d.preco) + "</td><td>" +
         std::to_string(n) + "</td><td>0.00</td><td>" + num(d.swap) + "</td><td>" + num(d.lucro) + "</td><td>" +
         num(saldo) + "</td><td>" + d.comentario + "</td></tr>\r\n";
    ++n;
  }
  h += "</table></body></html>\r\n";
  // The two bytes in front are the UTF-16LE byte order mark. They are added after the conversion
  // because they are already raw bytes, not UTF-8 text.
  return "\xFF\xFE" + utf8_para_utf16le(h);
}

// Two trades: +100 with a swap of -1.50 (2021), then -50 (early 2022).
std::vector<Lance> dois_trades() {
  // The net result is 100 - 1.5 - 50 = 48.5. The second trade opens in 2021 and closes in 2022,
  // which lets OrdemDasChavesDaLinha check that a trade counts in the year it closes. Many
  // expected numbers below rest on these four deals.
  return {{"2021.03.01 10:15:00", "buy", "in", 1, 1.1, 0, 0, ""},
          {"2021.03.02 12:00:00", "sell", "out", 1, 1.101, -1.5, 100, "tp 1.10100"},
          {"2021.06.01 09:00:00", "buy", "in", 1, 1.2, 0, 0, ""},
          {"2022.01.10 16:30:00", "sell", "out", 1, 1.195, 0, -50, "sl 1.19500"}};
}

// 250 trades, two wins of 30 for each loss of 20, one a day.
std::vector<Lance> muitos_trades() {
  // There are 83 losses (i = 2, 5, ... 248) and 167 wins, so the net is 5010 - 1660 = 3350. The
  // count of 250 clears the filter's minimum of 200 trades.
  std::vector<Lance> v;
  for (int i = 0; i < 250; ++i) {
    // Days stop at 28 so that every month, February included, gets valid dates. For example, i =
    // 28 gives 2021.02.01 and the last one, i = 249, gives 2021.09.26. The year would only change
    // from i = 336 on.
    int dia = i % 28 + 1, mes = (i / 28) % 12 + 1, ano = 2021 + i / (28 * 12);
    char e[32], s[32];
    std::snprintf(e, sizeof e, "%04d.%02d.%02d 09:00:00", ano, mes, dia);
    std::snprintf(s, sizeof s, "%04d.%02d.%02d 15:00:00", ano, mes, dia);
    v.push_back({e, "buy", "in", 1, 1.1, 0, 0, ""});
    v.push_back({s, "sell", "out", 1, 1.1, 0, i % 3 == 2 ? -20.0 : 30.0, ""});
  }
  return v;
}

// Keeps the order of the table's rows, so ElementsAre can check order as well as content.
std::vector<std::string> ids_de_tabela(const TabelaBiblioteca& t) {
  std::vector<std::string> r;
  for (const auto& l : t.linhas) r.push_back(l["teste"].get<std::string>());
  return r;
}

// Only the clock is replaced; everything else still comes from the native system. Time stands
// still until a test moves `t`, which makes durations and finish dates exact.
struct Relogio : plataforma::SistemaNativo {
  double t = 1718000000.0;
  double agora() override { return t; }
};

// The label lets two tests of the same robot have different ids, as "f", "pendente" and "falho" of
// robot R do below. Robot and label are the only things that vary; the rest of the setup is fixed.
TesteMT5 teste_de(const std::string& robo, const std::string& rotulo) {
  CamposTeste c;
  c.robo = "Experts\\" + robo + ".ex5";
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2021.01.01";
  c.fim = "2022.12.31";
  c.modelo = 1;
  c.rotulo = rotulo;
  c.parametros["Lots"] = Json(0.1);
  return TesteMT5(c);
}

// Members are destroyed in reverse order, so the library and the queue go before the folder that
// holds their database files, and the clock goes last.
struct Apuracao : ::testing::Test {
  Relogio relogio;
  apoio::PastaTemporaria d;
  std::unique_ptr<Fila> fila;
  std::unique_ptr<Biblioteca> bib;

  void SetUp() override {
    // The clock is installed before the queue is built, so whatever the queue does with time from
    // its first moment on uses the test's clock.
    plataforma::usar_sistema(&relogio);
    fila = std::make_unique<Fila>(d / "dados/fila.db", 2, 5.0);
    bib = std::make_unique<Biblioteca>(d / "dados/biblioteca.db");
  }
  void TearDown() override {
    // The readers and outputs set by the tests capture local variables by reference. Those are
    // gone once the test body ends, so the hooks must be cleared here before another test can call
    // them. The system pointer is reset for the same reason: `relogio` dies with the fixture.
    apuracao::usar_leitor_de_passes({});
    registro::definir_saida({});
    plataforma::usar_sistema(nullptr);
  }

  // Queues, runs (for `segundos` seconds) and finishes a test whose report
  // holds `negocios`; returns its id.
  std::string rodar(const std::string& bateria, const TesteMT5& t, const std::vector<Lance>& negocios,
                    double segundos = 30, const std::string& servidor = "Corretora-Demo (Build 4321)") {
    // Call this only while no other test waits in the queue: the reservation that follows must
    // return the test just added.
    fila->adicionar(bateria, {t});
    auto r = fila->reservar("T1");
    EXPECT_TRUE(r && r->id == t.id());
    // Moving the clock between reserving and finishing is what gives the test its duration: 42.5
    // here becomes 42 in the library row.
    relogio.t += segundos;
    fs::path rel = d / "dados/relatorios" / bateria / (t.id() + ".htm");
    apoio::escrever(rel, relatorio_htm(servidor, negocios));
    fila->concluir(*r, rel.string());
    return t.id();
  }

  std::map<std::string, Json> por_teste(const TabelaBiblioteca& t, const char* coluna) {
    // Keyed by test id, so a repeated id would collapse into one entry. The size of the map
    // therefore counts distinct tests.
    std::map<std::string, Json> m;
    for (const auto& l : t.linhas) m[l["teste"].get<std::string>()] = l[coluna];
    return m;
  }
};

// Queue row for linha_do_teste without a queue.
Json linha_da_fila(const fs::path& relatorio, Json spec, Json fim = 1718000000.0, Json segundos = 12.0) {
  // The spec travels as JSON text inside the row, not as a nested object. ErrosDaLinha relies on
  // this when it swaps in text that does not parse.
  return Json::object({{"id", "t__1"}, {"bateria", "B"}, {"spec", escrever_json(spec)}, {"estado", "feito"},
                       {"fim", fim}, {"segundos", segundos}, {"relatorio", relatorio.string()}});
}

Json spec_minima() {
  // Just the five keys a row cannot do without; ErrosDaLinha removes them one at a time and
  // expects ErroChave. Deposit, model and parameters are left out, so tests add them when they
  // matter.
  return Json::object({{"robo", "Experts\\R.ex5"}, {"simbolo", "EURUSD"}, {"periodo", "H1"}, {"inicio", "2021.01.01"},
                       {"fim", "2022.12.31"}});
}

}  // namespace

TEST_F(Apuracao, ApuracaoDePontaAPonta) {
  // Taken before `rodar` moves the clock, so the first test ends at exactly this value plus 42.5.
  const double fim_dos_testes = relogio.t;
  std::string a = rodar("B", teste_de("RoboA", "a"), dois_trades(), 42.5);
  std::string b = rodar("B", teste_de("RoboB", "b"), {});
  std::string c = rodar("B", teste_de("RoboC", "c"), muitos_trades());
  // Same trades as `a` in another battery. The filter judges it by other rules, as the different
  // reasons further down show.
  std::string f = rodar("B_fora", teste_de("RoboA", "a_fora"), dois_trades());
  // An older row of the library, stored before profit factors were kept.
  bib->guardar({Json::object({{"teste", "velho__0000000000"}, {"bateria", "V"}, {"robo", "Experts\\Velho.ex5"},
                              {"trades", 300}, {"lucro", 10.0}, {"ret_dd", 3.0}, {"ret_dd_ano", 2.0},
                              {"anos_negativos", 0}, {"dd", 5.0}})});

  auto s = apuracao::sincronizar(*fila, *bib);
  EXPECT_EQ(s.guardados, 4);
  EXPECT_TRUE(s.erros.empty());

  // The search for "B" also brings the row of "B_fora", hence four rows. The old row of battery
  // "V" stays out.
  auto tudo = bib->buscar("", "", "B");
  ASSERT_EQ(tudo.linhas.size(), 4u);
  Json la = bib->linhas({a})[0];
  EXPECT_EQ(la["bateria"], "B");
  EXPECT_EQ(la["robo"], "Experts\\RoboA.ex5");
  EXPECT_EQ(la["inicio"], "2021-03-01 10:15:00");
  EXPECT_EQ(la["fim"], "2022-01-10 16:30:00");
  // The run date is the local day on which the queue saw the test finish, and has nothing to do
  // with the dates of the trades.
  EXPECT_EQ(la["rodado_em"], plataforma::formatar_hora_local(fim_dos_testes + 42.5, "%Y-%m-%d"));
  EXPECT_EQ(la["build_mt5"], 4321.0);
  EXPECT_EQ(la["servidor"], "Corretora-Demo (Build 4321)");
  EXPECT_EQ(la["trades"], 2.0);
  EXPECT_EQ(la["lucro"], 48.5);
  EXPECT_EQ(la["swap_total"], -1.5);
  // Taking the swap out of the profit means subtracting a negative: 48.5 - (-1.5) = 50.
  EXPECT_EQ(la["lucro_sem_swap"], 50.0);
  // Swap counts inside its trade, so the win is 98.5 and the factor is 98.5 / 50 = 1.97, not 2.
  EXPECT_EQ(la["pf"], 1.97);
  // The fall from the peak of 10098.50 to 10048.50.
  EXPECT_EQ(la["dd"], 50.0);
  EXPECT_EQ(la["segundos"], 42.0);  // 42.5 to the even whole number
  EXPECT_EQ(la["modelo"], 1.0);
  // The library gives the parameters back as JSON text, while linha_do_teste holds them as an
  // object.
  EXPECT_EQ(la["parametros"], "{\"Lots\": 0.1}");
  EXPECT_TRUE(la["retorno_anual_pct"].is_number());
  Json lb = bib->linhas({b})[0];
  EXPECT_EQ(lb["inicio"], "2021.01.01");  // no trades: the requested dates
  // Without trades the factor is 0 and not null, so the filter later says "pf < 1.4" and not "sem
  // dado de pf". The yearly ratio below is null and does get the "sem dado" reason.
  EXPECT_EQ(lb["pf"], 0.0);
  EXPECT_TRUE(lb["ret_dd_ano"].is_null());

  // Only one limit is set; the others, such as 200 trades, keep their defaults. The tiny value
  // also fixes how a number is written in a reason: "1e-05".
  apoio::escrever(d / "dados/filtro.json", "{\"min_lucro\": 1e-05}");
  auto res = biblioteca::filtrar_tudo(bib->buscar(), biblioteca::regras(d / "dados/filtro.json"));
  EXPECT_THAT(ids_de_tabela(res.aprovados), ElementsAre(c));
  auto motivos = por_teste(res.reprovados, "motivo");
  // Every broken rule is listed, joined by "; ". No ret_dd reason appears here, although `f`, with
  // the same trades, is rejected for exactly that and for nothing else.
  EXPECT_EQ(motivos[a], "trades < 200; ret_dd_ano < 1.4");
  EXPECT_EQ(motivos[b], "trades < 200; lucro < 1e-05; pf < 1.4; sem dado de ret_dd_ano; sem dado de anos_negativos");
  EXPECT_EQ(motivos[f], "ret_dd < 2.0");
  // This row passes the rules it has data for. A missing value rejects a row just as a bad one
  // does.
  EXPECT_EQ(motivos["velho__0000000000"], "sem dado de pf");
  EXPECT_EQ(motivos.size(), 4u);
  // Regular rows first, in the library's order; then the out-of-sample one.
  EXPECT_EQ(res.reprovados.linhas.back()["teste"], f);
}

TEST_F(Apuracao, OrdemDasChavesDaLinha) {
  fs::path rel = d / "r.htm";
  apoio::escrever(rel, relatorio_htm("Srv (Build 1)", dois_trades()));
  Json spec = spec_minima();
  spec["deposito"] = 5000;
  spec["modelo"] = 4;
  auto l = apuracao::linha_do_teste(linha_da_fila(rel, spec));
  ASSERT_TRUE(l);
  std::vector<std::string> chaves;
  // The loop reads the keys in the order the object keeps them, so adding, dropping or moving a
  // column in the row breaks this test on purpose.
  for (auto it = l->begin(); it != l->end(); ++it) chaves.push_back(it.key());
  EXPECT_THAT(chaves,
              ElementsAre("teste", "bateria", "robo", "simbolo", "periodo", "inicio", "fim", "rodado_em", "build_mt5",
                          "swap_total", "lucro_sem_swap", "segundos", "trades", "lucro", "pf", "dd", "ret_dd",
                          "ret_dd_ano", "zerados", "acerto", "ganho_medio", "perda_media", "acerto_empate", "folga",
                          "pior_dia", "anos_negativos", "recente_trades", "recente_lucro", "recente_pf",
                          "recente_ret_dd", "retorno_anual_pct", "dd_pct", "cagr_pct", "cagr_dd", "payout",
                          "ganhos_perdas", "r_expectancy", "sharpe", "estabilidade", "simetria", "lucro_compra",
                          "lucro_venda", "barras_media", "barras_ganho", "barras_perda", "exposicao_pct", "ano_2021",
                          "ano_2022", "modelo", "parametros", "servidor", "relatorio"));
  // 100 less the swap of 1.50. The trade opened in June 2021 is absent here because it closed in
  // January 2022.
  EXPECT_EQ((*l)["ano_2021"], 98.5);
  EXPECT_EQ((*l)["ano_2022"], -50.0);
  EXPECT_EQ((*l)["parametros"], Json::object());
  EXPECT_EQ((*l)["modelo"], 4);
  EXPECT_EQ((*l)["segundos"], 12);
  EXPECT_EQ((*l)["relatorio"], rel.string());
  // The deposit reaches the extra metrics: half the deposit, twice the return.
  Json spec2 = spec_minima();
  // No deposit in this spec. For the ratio of two to hold against 5000, the default has to act as
  // 10000.
  auto l2 = apuracao::linha_do_teste(linha_da_fila(rel, spec2));
  EXPECT_NEAR((*l)["retorno_anual_pct"].get<double>(), 2 * (*l2)["retorno_anual_pct"].get<double>(), 0.01);
}

TEST_F(Apuracao, CasosDaLinha) {
  struct Caso {
    const char* nome;
    std::string servidor;
    std::vector<Lance> negocios;
    Json deposito;  // null = absent
    Json segundos;
    Json fim;
    // expectations
    Json build, servidor_lido, segundos_lido, rodado;
    // Whether the metrics that need a deposit are in the row at all, checked through
    // retorno_anual_pct.
    bool extras;
  };
  // A position that is opened and never closed: no trade is counted, yet its swap was charged.
  std::vector<Lance> so_entrada = {{"2021.03.01 10:15:00", "buy", "in", 1, 1.1, -1.25, 0, ""}};
  // Seconds cover null (0), numeric text ("7" becomes 7) and halves, which go to the even number:
  // 2.5 gives 2 and 3.5 gives 4. Finish times of 0, null and "" all give an empty run date. A
  // deposit of 0 or -5 drops the extra metrics without failing the row.
  std::vector<Caso> casos = {
      {"sem trades, swap de posicao aberta", "Srv (Build 77)", so_entrada, nullptr, nullptr, 0, 77, "Srv (Build 77)", 0,
       "", false},
      {"servidor sem numero de build", "Srv (Build x)", dois_trades(), 0, 2.5, nullptr, nullptr, "Srv (Build x)", 2, "",
       false},
      {"sem linha de servidor", "", dois_trades(), 10000, 3.5, "", nullptr, "", 4, "", true},
      {"deposito negativo", "Srv (Build 1)", dois_trades(), -5, "7", 1718000000.0, 1, "Srv (Build 1)", 7,
       plataforma::formatar_hora_local(1718000000.0, "%Y-%m-%d"), false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::path rel = d / "r.htm";
    apoio::escrever(rel, relatorio_htm(c.servidor, c.negocios));
    Json spec = spec_minima();
    if (!c.deposito.is_null()) spec["deposito"] = c.deposito;
    auto l = apuracao::linha_do_teste(linha_da_fila(rel, spec, c.fim, c.segundos));
    ASSERT_TRUE(l);
    EXPECT_EQ((*l)["build_mt5"], c.build);
    EXPECT_EQ((*l)["servidor"], c.servidor_lido);
    EXPECT_EQ((*l)["segundos"], c.segundos_lido);
    EXPECT_EQ((*l)["rodado_em"], c.rodado);
    EXPECT_EQ(l->contains("retorno_anual_pct"), c.extras);
    // Only the open position case has a single deal. Its profit is 0, so the profit without swap
    // is 0 - (-1.25) = 1.25, and the dates fall back to the requested ones. Keys that need closed
    // trades are absent, not null.
    if (c.negocios.size() == 1) {
      EXPECT_EQ((*l)["trades"], 0);
      EXPECT_EQ((*l)["lucro"], 0.0);
      EXPECT_EQ((*l)["swap_total"], -1.25);
      EXPECT_EQ((*l)["lucro_sem_swap"], 1.25);
      EXPECT_EQ((*l)["inicio"], "2021.01.01");
      EXPECT_EQ((*l)["fim"], "2022.12.31");
      EXPECT_FALSE(l->contains("ano_2021"));
      EXPECT_FALSE(l->contains("ret_dd_ano"));
    }
  }
}

TEST_F(Apuracao, ErrosDaLinha) {
  fs::path rel = d / "r.htm";
  apoio::escrever(rel, relatorio_htm("Srv (Build 1)", dois_trades()));
  for (const char* falta : {"robo", "simbolo", "periodo", "inicio", "fim"}) {
    Json spec = spec_minima();
    spec.erase(falta);
    EXPECT_THROW(apuracao::linha_do_teste(linha_da_fila(rel, spec)), ErroChave) << falta;
  }
  Json t = linha_da_fila(rel, spec_minima());
  t["spec"] = "{nao e json";
  EXPECT_THROW(apuracao::linha_do_teste(t), ErroJSON);
  EXPECT_THROW(apuracao::linha_do_teste(linha_da_fila(d / "sumiu.htm", spec_minima())), ErroSO);
  Json sem_segundos = linha_da_fila(rel, spec_minima());
  // A null duration is accepted and counts as 0, as CasosDaLinha shows; a missing key is an error.
  sem_segundos.erase("segundos");
  EXPECT_THROW(apuracao::linha_do_teste(sem_segundos), ErroChave);
}

TEST(ApuracaoData, DataLocalOuVazia) {
  EXPECT_EQ(apuracao::_data(nullptr), "");
  EXPECT_EQ(apuracao::_data(0), "");
  EXPECT_EQ(apuracao::_data(""), "");
  // The expected text comes from the same local formatter, so the test holds in any time zone.
  EXPECT_EQ(apuracao::_data(1718000000.5), plataforma::formatar_hora_local(1718000000.5, "%Y-%m-%d"));
  EXPECT_EQ(apuracao::_data(1718000000), plataforma::formatar_hora_local(1718000000, "%Y-%m-%d"));
}

TEST_F(Apuracao, OtimizacaoViraArquivoDePasses) {
  TesteMT5 t = teste_de("Otim", "o");
  // A value other than zero turns the test into an optimization, whose report is a table of passes
  // and not a list of deals.
  t.otimizacao = 2;
  fila->adicionar("O", {t});
  auto r = fila->reservar("T1");
  // The extension is in capitals on purpose: the .csv must still land beside the report under the
  // same name.
  fs::path xml = d / "dados/relatorios/O" / (t.id() + ".XML");
  apoio::escrever(xml,
                  "<Workbook><Table>\r\n"
                  "<Row><Cell><Data ss:Type=\"String\">Pass</Data></Cell><Cell><Data ss:Type=\"String\">Profit</Data>"
                  "</Cell><Cell><Data ss:Type=\"String\">Recovery Factor</Data></Cell><Cell><Data ss:Type=\"String\">"
                  "Periodo</Data></Cell></Row>\r\n"
                  "<Row><Cell><Data ss:Type=\"Number\">4</Data></Cell><Cell><Data ss:Type=\"Number\">-20</Data></Cell>"
                  "<Cell><Data ss:Type=\"Number\">0.5</Data></Cell><Cell><Data ss:Type=\"Number\">14</Data></Cell></Row>\r\n"
                  "</Table></Workbook>");
  fila->concluir(*r, xml.string());
  fs::path csv = fs::path(xml).replace_extension(".csv");

  // The optimization pipelines' reader: every column, with the Portuguese names.
  EXPECT_FALSE(apuracao::apurar_teste(*fila, *bib, t.id()));
  // The file starts with the UTF-8 mark and uses semicolons and CRLF. Known headings are
  // translated, while the robot's own input "Periodo" keeps its name. The hex escape ends only
  // because "p" is no hex digit; a heading starting with a to f would need a split literal.
  EXPECT_EQ(apoio::ler(csv), "\xEF\xBB\xBFpasse;lucro;recuperacao;Periodo\r\n4;-20;0.5;14\r\n");
  // Removed so that the next check can only pass on a newly written file.
  fs::remove(csv);

  std::vector<fs::path> lidos;
  apuracao::usar_leitor_de_passes([&](const fs::path& p) {
    lidos.push_back(p);
    TabelaPasses tab;
    tab.colunas.push_back({"passe", TipoColuna::inteiro, {Json(1), Json(2)}});
    tab.colunas.push_back({"lucro", TipoColuna::real, {Json(10.5), Json(1e-05)}});
    // One text holds the separator and the other holds quotes. Both must come out quoted, with
    // inner quotes doubled, or the columns would shift.
    tab.colunas.push_back({"Modo", TipoColuna::texto, {Json("a;b"), Json("diz \"oi\"")}});
    return tab;
  });
  EXPECT_FALSE(apuracao::apurar_teste(*fila, *bib, t.id()));
  EXPECT_THAT(lidos, ElementsAre(xml));
  EXPECT_EQ(apoio::ler(csv), "\xEF\xBB\xBFpasse;lucro;Modo\r\n1;10.5;\"a;b\"\r\n2;1e-05;\"diz \"\"oi\"\"\"\r\n");
  EXPECT_TRUE(bib->buscar().linhas.empty());

  // The catch-up skips optimizations: no reader call, no error.
  fs::remove(csv);
  auto s = apuracao::sincronizar(*fila, *bib);
  EXPECT_EQ(s.guardados, 0);
  EXPECT_TRUE(s.erros.empty());
  EXPECT_EQ(lidos.size(), 1u);
  EXPECT_FALSE(fs::exists(csv));
}

TEST_F(Apuracao, ApurarTesteSoDeTestesFeitos) {
  // Runs first because `rodar` needs a queue with nothing else waiting.
  std::string feito = rodar("B", teste_de("R", "f"), dois_trades());
  fila->adicionar("B", {teste_de("R", "pendente")});
  TesteMT5 falho = teste_de("R", "falho");
  fila->adicionar("B", {falho});
  // The queue may hand out "pendente" before "falho", so reservations go on until the right one
  // comes. An empty queue ends the loop and the assertion below stops the test. "pendente" may
  // stay reserved, which still is not finished.
  auto rf = fila->reservar("T1");
  while (rf && rf->id != falho.id()) rf = fila->reservar("T1");
  ASSERT_TRUE(rf);
  fila->desistir(*rf, "robo sumiu");

  EXPECT_FALSE(apuracao::apurar_teste(*fila, *bib, "nao_existe"));
  EXPECT_FALSE(apuracao::apurar_teste(*fila, *bib, teste_de("R", "pendente").id()));
  EXPECT_FALSE(apuracao::apurar_teste(*fila, *bib, falho.id()));
  EXPECT_TRUE(bib->buscar().linhas.empty());
  EXPECT_TRUE(apuracao::apurar_teste(*fila, *bib, feito));
  EXPECT_EQ(bib->buscar().linhas.size(), 1u);
}

TEST_F(Apuracao, RelatorioQueSumiuViraAvisoSemDerrubarOAgente) {
  std::vector<std::string> avisos;
  // Other loggers and levels are ignored, so the count of one below speaks for the tally alone.
  // The message arrives as a view and is copied into a string to outlive the call.
  registro::definir_saida([&](registro::Nivel n, std::string_view logger, std::string_view m) {
    if (n == registro::Nivel::AVISO && logger == "quorvex.apuracao") avisos.emplace_back(m);
  });
  std::string id = rodar("B", teste_de("R", "x"), dois_trades());
  fs::remove(d / "dados/relatorios/B" / (id + ".htm"));
  EXPECT_FALSE(apuracao::apurar_teste(*fila, *bib, id));
  ASSERT_EQ(avisos.size(), 1u);
  // Finding the text at position 0 means "starts with". What follows ErroSO is the system's own
  // message and is left unchecked.
  EXPECT_EQ(avisos[0].rfind("nao consegui apurar " + id + " agora; a tela Resultados tenta de novo\nErroSO: ", 0), 0u);
  EXPECT_TRUE(bib->buscar().linhas.empty());
}

TEST_F(Apuracao, SincronizarSeguePassandoPorRelatorioRuim) {
  std::string a = rodar("B", teste_de("R", "a"), dois_trades());
  // A report path long enough that the error's message passes 120 characters.
  TesteMT5 tb = teste_de("R", "b");
  fila->adicionar("B", {tb});
  auto rb = fila->reservar("T1");
  // The queue accepts a path to a file that does not exist; the failure appears only when the
  // tally reads it. The bad test sits between two good ones, so storing `c` shows that the loop
  // went on.
  fila->concluir(*rb, (d / std::string(150, 'p') / "sumiu.htm").string());
  std::string c = rodar("B", teste_de("R", "c"), muitos_trades());

  auto s = apuracao::sincronizar(*fila, *bib);
  EXPECT_EQ(s.guardados, 2);
  ASSERT_EQ(s.erros.size(), 1u);
  const std::string prefixo = tb.id() + ": ErroSO: ";
  EXPECT_EQ(s.erros[0].rfind(prefixo, 0), 0u);
  // The error's message is cut to 120 code points, not bytes, and the id and error name in front
  // do not count towards them.
  EXPECT_EQ(tamanho_cp(s.erros[0]) - tamanho_cp(prefixo), 120u);
  EXPECT_EQ(bib->linhas({a, c}).size(), 2u);

  // Everything known: nothing is read (the reports are gone) and nothing fails.
  fs::remove_all(d / "dados/relatorios");
  // The given set names the tests to skip. It includes the failed one, so not even that report is
  // tried again.
  auto ja = apuracao::sincronizar(*fila, *bib, std::set<std::string>{a, c, tb.id()});
  EXPECT_EQ(ja.guardados, 0);
  EXPECT_TRUE(ja.erros.empty());
  // Without a set, the ids already in the library are the known ones. `a` and `c` are skipped
  // although their files are gone, while the failed test was never stored and is retried.
  auto de_novo = apuracao::sincronizar(*fila, *bib);  // b is still unknown and still fails
  EXPECT_EQ(de_novo.guardados, 0);
  EXPECT_EQ(de_novo.erros.size(), 1u);
}

// The tally over reports the stand-in terminal itself wrote: the terminal is
// started as the runner starts it, its report is filed, and the library and the
// filter see the test.
TEST(ApuracaoSubstituto, RelatoriosDoTerminalSubstituto) {
  // No fixture here: this test runs a real process on the native system and clock.
  apoio::PastaTemporaria d;
  const fs::path terminal = d / "T1";
  apoio::terminal_substituto(terminal, "[*]\nduracao_s=0\nimagens=0\n");
  Fila fila(d / "dados/fila.db", 2, 5.0);
  Biblioteca bib(d / "dados/biblioteca.db");

  std::vector<std::string> ids;
  for (const char* robo : {"RoboA", "RoboB"}) {
    TesteMT5 t = teste_de(robo, "");
    fila.adicionar("S", {t});
    auto r = fila.reservar("T1");
    ASSERT_TRUE(r);
    auto [ini, set] =
        t.gravar(terminal / "config_testes", terminal / "MQL5" / "Profiles" / "Tester", "reports\\" + t.id());
    auto p = plataforma::sistema().abrir(
        {{(terminal / "terminal64.exe").string(), "/portable", "/config:" + ini.string()}, terminal});
    // The report may be moved only after the process has ended, and a non-zero exit stops the test
    // before it looks for a file.
    ASSERT_EQ(p->esperar(apoio::ESPERA_S), 0);
    fs::path destino = d / "dados/relatorios/S" / (t.id() + ".htm");
    // A rename does not create folders, so the target's parent must exist first.
    fs::create_directories(destino.parent_path());
    fs::rename(terminal / "reports" / (t.id() + ".htm"), destino);
    fila.concluir(*r, destino.string());
    ids.push_back(t.id());
  }

  auto s = apuracao::sincronizar(fila, bib);
  EXPECT_EQ(s.guardados, 2);
  EXPECT_TRUE(s.erros.empty());
  auto tabela = bib.buscar("", "", "S");
  ASSERT_EQ(tabela.linhas.size(), 2u);
  for (const Json& l : tabela.linhas) {
    // The stand-in writes between 4 and 12 deals per test.
    EXPECT_GE(l["trades"].get<double>(), 4.0);
    EXPECT_LE(l["trades"].get<double>(), 12.0);
    EXPECT_EQ(l["simbolo"], "EURUSD");
    EXPECT_TRUE(l["lucro"].is_number());
  }
  // No filter file was written in this folder, so the default limits apply.
  auto res = biblioteca::filtrar_tudo(tabela, biblioteca::regras(d / "dados/filtro.json"));
  EXPECT_TRUE(res.aprovados.linhas.empty());
  ASSERT_EQ(res.reprovados.linhas.size(), 2u);
  // With at most 12 trades, the minimum of 200 always fails and comes first. The later reasons
  // depend on the generated deals, so only the start is compared.
  for (const Json& l : res.reprovados.linhas)
    EXPECT_EQ(l["motivo"].get<std::string>().rfind("trades < 200", 0), 0u) << l["motivo"];
}
