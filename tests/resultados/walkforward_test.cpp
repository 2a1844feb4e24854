/*
 * Checks the walk-forward module in the order in which its data flows: dates become windows,
 * `montar` turns them into a plan and a list of tests, the plan goes to a JSON file and back, and
 * the plateau score picks one combination per window from the result sheets. `analisar` writes
 * choices and ranks into the plan and returns confirmation tests, from which `resumo`, `texto`,
 * `estabilidade` and `veredito` draw their numbers. Hand-made tables and small grids keep the
 * expected values computable by hand. The last test runs the whole chain through a real queue,
 * with made-up sheets and reports standing in for the tester.
 */
#include "quorvex/resultados/walkforward.hpp"

#include <bit>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/tabelas.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/relatorios/metricas.hpp"
#include "quorvex/resultados/overfit.hpp"
#include "quorvex/testes/fila.hpp"
#include "versoes_anteriores.hpp"

using namespace quorvex;
using namespace quorvex::walkforward;
namespace fs = std::filesystem;

namespace {

const double INF = std::numeric_limits<double>::infinity();

// An optimization over five years with two ranges, x and y, set between two fixed values, a and b.
// A range is written as first, step, last, so x runs from 5 to 25 by 1. Tests rely on the plan
// taking up only x and y as its parameters.
TesteMT5 base_otim(const std::string& inicio = "2019.01.01", const std::string& fim = "2024.01.01",
                   const std::string& rotulo = "rsi_h1") {
  CamposTeste c;
  c.robo = "Experts\\RSI.ex5";
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = inicio;
  c.fim = fim;
  c.parametros["a"] = Json(1);
  c.parametros["x"] = Faixa{Json(5), Json(1), Json(25)};
  c.parametros["b"] = Json(2);
  c.parametros["y"] = Faixa{Json(0.1), Json(0.1), Json(1.0)};
  c.otimizacao = 1;
  c.rotulo = rotulo;
  return TesteMT5(std::move(c));
}

using apoio::erro_valor;

// Has no out-of-sample start, because that date must equal the in-sample end; `confere` checks
// this for each window.
struct DatasJanela {
  const char* is_inicio;
  const char* is_fim;
  const char* oos_fim;
};

void confere(const std::vector<Janela>& js, const std::vector<DatasJanela>& esperado) {
  // An ASSERT inside a helper leaves the helper only, not the calling test. It is needed here
  // because the loop indexes `esperado` by the size of `js`.
  ASSERT_EQ(js.size(), esperado.size());
  for (size_t i = 0; i < js.size(); ++i) {
    EXPECT_EQ(js[i].n, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(js[i].is_inicio, esperado[i].is_inicio) << "janela " << i + 1;
    EXPECT_EQ(js[i].is_fim, esperado[i].is_fim) << "janela " << i + 1;
    EXPECT_EQ(js[i].oos_inicio, esperado[i].is_fim) << "janela " << i + 1;
    EXPECT_EQ(js[i].oos_fim, esperado[i].oos_fim) << "janela " << i + 1;
    // A fresh window carries no results: an empty choice and a NaN rank. Later steps tell "not
    // analysed" from a real zero by these values.
    EXPECT_TRUE(js[i].escolha.empty());
    EXPECT_TRUE(std::isnan(js[i].rank_oos));
  }
}

}  // namespace

// --- dates and windows ---------------------------------------------------------

TEST(Datas, MesesSomadosPrendemODia) {
  struct Caso {
    const char* de;
    int meses;
    const char* para;
  };
  // A day that the target month lacks falls back to that month's last day, so 31 January plus one
  // month is the 28th or, in a leap year, the 29th. The years 2000 and 2100 cover the century
  // rule: only the first is a leap year.
  const Caso casos[] = {
      {"2019.01.31", 1, "2019.02.28"}, {"2020.01.31", 1, "2020.02.29"}, {"2100.01.31", 1, "2100.02.28"},
      {"2000.01.31", 1, "2000.02.29"}, {"2019.11.30", 3, "2020.02.29"}, {"2019.01.01", 24, "2021.01.01"},
      {"2019.05.10", 0, "2019.05.10"}, {"2019.12.31", 12, "2020.12.31"},
  };
  for (const auto& c : casos) EXPECT_EQ(_s(_mais_meses(_d(c.de), c.meses)), c.para) << c.de << " + " << c.meses;
  // Month and day need two digits and a real calendar date, and year 0 is refused. The message
  // repeats the input, which is how the user finds the wrong field.
  for (const char* ruim : {"2019.02.29", "2019.13.01", "2019.00.10", "2019.1.01", "2019-01-01", "0000.01.01", ""})
    EXPECT_EQ(erro_valor([&] { _d(ruim); }), std::string("data deve ser AAAA.MM.DD: ") + ruim);
  // The year is padded to four digits on output. Dates written this way also compare correctly as
  // plain text.
  EXPECT_EQ(_s(_d("0999.03.04")), "0999.03.04");
}

TEST(Janelas, MovelEAncoradoDeCincoAnos) {
  // Each step moves both ends by the out-of-sample length: 60 months minus 24 for the first
  // optimization leaves 36, which is six windows of 6. The out-of-sample stretches follow one
  // another without a gap.
  confere(janelas("2019.01.01", "2024.01.01", 24, 6, "movel"),
          {{"2019.01.01", "2021.01.01", "2021.07.01"},
           {"2019.07.01", "2021.07.01", "2022.01.01"},
           {"2020.01.01", "2022.01.01", "2022.07.01"},
           {"2020.07.01", "2022.07.01", "2023.01.01"},
           {"2021.01.01", "2023.01.01", "2023.07.01"},
           {"2021.07.01", "2023.07.01", "2024.01.01"}});
  // The anchored type has the same cuts, but its optimization always starts on the first day, so
  // the in-sample part grows from 24 to 54 months.
  confere(janelas("2019.01.01", "2024.01.01", 24, 6, "ancorado"),
          {{"2019.01.01", "2021.01.01", "2021.07.01"},
           {"2019.01.01", "2021.07.01", "2022.01.01"},
           {"2019.01.01", "2022.01.01", "2022.07.01"},
           {"2019.01.01", "2022.07.01", "2023.01.01"},
           {"2019.01.01", "2023.01.01", "2023.07.01"},
           {"2019.01.01", "2023.07.01", "2024.01.01"}});
}

TEST(Janelas, CaudaCurtaEntraNaUltimaJanela) {
  // Six full windows end on 2024.01.01. With the end on the 28th, 27 days are left over, too few
  // for a window of their own, so the last one is stretched to cover them.
  auto seis = janelas("2019.01.01", "2024.01.28", 24, 6);
  ASSERT_EQ(seis.size(), 6u);
  EXPECT_EQ(seis[5].oos_inicio, "2023.07.01");
  EXPECT_EQ(seis[5].oos_fim, "2024.01.28");
  // One day more makes a remainder of 28 days, and that is enough for a seventh window with a
  // short out-of-sample part.
  auto sete = janelas("2019.01.01", "2024.01.29", 24, 6);
  ASSERT_EQ(sete.size(), 7u);
  EXPECT_EQ(sete[6].is_inicio, "2022.01.01");
  EXPECT_EQ(sete[6].is_fim, "2024.01.01");
  EXPECT_EQ(sete[6].oos_fim, "2024.01.29");
  // The same limit holds for a first window: 28 days after the 24 months give one window, while 27
  // days are an error in the table of errors below.
  confere(janelas("2019.01.01", "2021.01.29", 24, 6), {{"2019.01.01", "2021.01.01", "2021.01.29"}});
}

TEST(Janelas, DiaPresoNoFimDoMes) {
  // In-sample dates are counted from the first start, so the shortening in February does not carry
  // on: window 3 starts on 03.31 although window 2 started on 02.28. The out-of-sample end is
  // counted from its own start, so 02.28 gives 03.28, and the next stretch begins on 03.31.
  confere(janelas("2019.01.31", "2019.06.30", 1, 1),
          {{"2019.01.31", "2019.02.28", "2019.03.28"},
           {"2019.02.28", "2019.03.31", "2019.04.30"},
           {"2019.03.31", "2019.04.30", "2019.05.30"},
           {"2019.04.30", "2019.05.31", "2019.06.30"}});
}

TEST(Janelas, AteOAnoDezMil) {
  // An in-sample end in year 9999 still has its own out-of-sample end: the
  // windows follow one another up to the last day and never overlap.
  confere(janelas("9998.01.01", "9999.12.31", 12, 3),
          {{"9998.01.01", "9999.01.01", "9999.04.01"},
           {"9998.04.01", "9999.04.01", "9999.07.01"},
           {"9998.07.01", "9999.07.01", "9999.10.01"},
           {"9998.10.01", "9999.10.01", "9999.12.31"}});
  // After 9999.12.15 only 16 days remain, fewer than the 28 a window needs, so the sixth window
  // runs on to the last day. No date beyond year 9999 may be needed to find that out.
  confere(janelas("9997.06.15", "9999.12.31", 24, 1, "ancorado"),
          {{"9997.06.15", "9999.06.15", "9999.07.15"},
           {"9997.06.15", "9999.07.15", "9999.08.15"},
           {"9997.06.15", "9999.08.15", "9999.09.15"},
           {"9997.06.15", "9999.09.15", "9999.10.15"},
           {"9997.06.15", "9999.10.15", "9999.11.15"},
           {"9997.06.15", "9999.11.15", "9999.12.31"}});
}

TEST(Janelas, Erros) {
  struct Caso {
    const char* inicio;
    const char* fim;
    std::int64_t is, oos;
    const char* tipo;
    const char* erro;
  };
  // The order of the checks shows in the messages: "lixo" with a zero or negative length complains
  // about the months, not the date, so lengths are checked first. A length of 10^12 months must
  // end as "too short" and not overflow the date arithmetic.
  const Caso casos[] = {
      {"2019.01.01", "2021.01.28", 24, 6, "movel", "periodo curto demais para essas janelas"},
      {"2019.01.01", "2021.01.01", 24, 6, "movel", "periodo curto demais para essas janelas"},
      {"2019.01.01", "2020.06.01", 24, 6, "ancorado", "periodo curto demais para essas janelas"},
      {"2019.01.01", "2024.01.01", 24, 6, "Movel", "tipo deve ser 'movel' ou 'ancorado'"},
      {"lixo", "2024.01.01", 24, 0, "movel", "is_meses e oos_meses devem ser maiores que zero"},
      {"lixo", "2024.01.01", -1, 6, "movel", "is_meses e oos_meses devem ser maiores que zero"},
      {"2019.02.30", "2024.01.01", 24, 6, "movel", "data deve ser AAAA.MM.DD: 2019.02.30"},
      {"2019.01.01", "2024.01.01", 1000000000000LL, 6, "movel", "periodo curto demais para essas janelas"},
  };
  for (const auto& c : casos)
    EXPECT_EQ(erro_valor([&] { janelas(c.inicio, c.fim, c.is, c.oos, c.tipo); }), c.erro) << c.inicio << " " << c.tipo;
}

// --- plan building ------------------------------------------------------------

TEST(Montar, SeisJanelasDozeTestes) {
  TesteMT5 base = base_otim();
  // Each window yields two tests, stored in pairs: index 2i is the in-sample optimization and 2i +
  // 1 its out-of-sample twin. The checks below, and later ones, rely on this order.
  auto [plano, testes] = montar(base, "wf_rsi", 24, 6);
  ASSERT_EQ(testes.size(), 12u);
  ASSERT_EQ(plano.janelas.size(), 6u);
  EXPECT_EQ(plano.params, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(plano.base, base.para_dict());
  EXPECT_EQ(plano.bateria, "wf_rsi");
  EXPECT_EQ(plano.criterio, "recuperacao");
  EXPECT_EQ(plano.min_trades_total, 200);
  EXPECT_EQ(testes[0].rotulo, "rsi_h1_wf01_is");
  EXPECT_EQ(testes[0].inicio, "2019.01.01");
  EXPECT_EQ(testes[0].fim, "2021.01.01");
  EXPECT_EQ(testes[1].rotulo, "rsi_h1_wf01_oos");
  EXPECT_EQ(testes[1].inicio, "2021.01.01");
  EXPECT_EQ(testes[1].fim, "2021.07.01");
  EXPECT_EQ(testes[11].rotulo, "rsi_h1_wf06_oos");
  EXPECT_EQ(testes[11].fim, "2024.01.01");
  // Windows and tests are tied by id only. The id has to differ within a pair, because the queue's
  // results are looked up by it.
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(plano.janelas[i].is_id, testes[2 * i].id());
    EXPECT_EQ(plano.janelas[i].oos_id, testes[2 * i + 1].id());
    EXPECT_NE(plano.janelas[i].is_id, plano.janelas[i].oos_id);
  }
  // Only dates and label differ from the base.
  CamposTeste c = testes[3];
  // With the three changed fields put back, the test must equal the base. Any other field that
  // `montar` altered by mistake would show up here.
  c.inicio = base.inicio;
  c.fim = base.fim;
  c.rotulo = base.rotulo;
  EXPECT_EQ(TesteMT5(c), base);
}

TEST(Montar, RotulosEErros) {
  // A base without a label gives names starting with "wf". The criterion "qualquer" is accepted as
  // it stands: whether such a column exists is found out only when a result sheet is analysed.
  auto [p1, t1] = montar(base_otim("2019.01.01", "2024.01.01", ""), "b", 24, 6, "ancorado", "qualquer", 7);
  EXPECT_EQ(t1[0].rotulo, "wf_wf01_is");
  EXPECT_EQ(t1[1].rotulo, "wf_wf01_oos");
  EXPECT_EQ(p1.criterio, "qualquer");
  EXPECT_EQ(p1.min_trades_total, 7);
  for (size_t i = 0; i < p1.janelas.size(); ++i) EXPECT_EQ(t1[2 * i].inicio, "2019.01.01");

  // Nine years in steps of one month give more than a hundred windows. The number in a label has
  // at least two digits and grows to three at 100, and index 18 is the first test of window 10.
  auto [p2, t2] = montar(base_otim("2010.01.01", "2019.01.01", "e"), "b", 1, 1);
  EXPECT_EQ(t2[18].rotulo, "e_wf10_is");
  EXPECT_EQ(t2[19].rotulo, "e_wf10_oos");
  EXPECT_EQ(t2[198].rotulo, "e_wf100_is");

  CamposTeste simples = base_otim();
  simples.parametros.clear();
  simples.otimizacao = 0;
  // The type "xx" is wrong as well, yet the message is about the missing ranges: that check comes
  // first.
  EXPECT_EQ(erro_valor([&] { montar(TesteMT5(simples), "b", 24, 6, "xx"); }),
            "o teste base precisa ser uma otimizacao (com faixas)");
  // The name becomes part of a file path, so anything that could leave the folder is refused when
  // the plan is made, before a single test exists.
  for (const char* nome : {"", "../fora", "a b", "x/y", "nome_com_mais_de_quarenta_caracteres_xxxxxx"})
    EXPECT_EQ(erro_valor([&] { montar(base_otim(), nome, 24, 6); }),
              "nome da bateria: use so letras, numeros, _ ou - (ate 40)")
        << nome;
  EXPECT_EQ(erro_valor([&] { montar(base_otim(), "b", 24, 6, "movel2"); }), "tipo deve ser 'movel' ou 'ancorado'");
}

TEST(Montar, MinTradesEscalado) {
  auto [plano, testes] = montar(base_otim(), "b", 24, 6);
  // The minimum is shared out by days: the base has 1826 days and this window 731, so 200 * 731 /
  // 1826 = 80.06 gives 80. The next one has 730 days, 79.96, and also gives 80, which shows
  // rounding and not cutting.
  EXPECT_EQ(plano.min_trades("2019.01.01", "2021.01.01"), 80);
  EXPECT_EQ(plano.min_trades("2021.07.01", "2023.07.01"), 80);
  EXPECT_EQ(plano.min_trades("2019.01.01", "2023.07.01"), 180);
  EXPECT_EQ(plano.min_trades("2019.01.01", "2024.01.01"), 200);
  // A period without days asks for no trades at all.
  EXPECT_EQ(plano.min_trades("2019.01.01", "2019.01.01"), 0);
  EXPECT_EQ(erro_valor([&] { plano.min_trades("2019.1.1", "2020.01.01"); }), "data deve ser AAAA.MM.DD: 2019.1.1");
}

// --- plan file ----------------------------------------------------------------

TEST(PlanoArquivo, GravaLeEVoltaIgual) {
  apoio::PastaTemporaria tmp;
  auto [plano, testes] = montar(base_otim(), "wf_rsi", 24, 6);
  fs::path arq = caminho_plano(tmp.caminho(), "wf_rsi");
  EXPECT_EQ(arq, tmp.caminho() / "dados" / "walkforward" / "wf_rsi.json");
  plano.salvar(arq);  // creates the folders
  Plano lido = Plano::ler(arq);
  EXPECT_EQ(lido.bateria, plano.bateria);
  EXPECT_EQ(lido.base, plano.base);
  EXPECT_EQ(lido.params, plano.params);
  EXPECT_EQ(lido.tipo, "movel");
  ASSERT_EQ(lido.janelas.size(), 6u);
  // The unset numbers must come back as NaN, not as zero or null, or an unanalysed window would
  // look like one that earned nothing.
  for (const auto& j : lido.janelas) {
    EXPECT_TRUE(std::isnan(j.nota_is) && std::isnan(j.lucro_is) && std::isnan(j.lucro_oos_otim) &&
                std::isnan(j.rank_oos));
    EXPECT_TRUE(j.escolha.empty());
    EXPECT_EQ(j.confirmacao_id, "");
  }
  std::string texto = apoio::ler_texto_da_plataforma(arq);
  // The file writes the bare word NaN, which strict JSON does not allow. Another program that
  // reads a plan has to accept it.
  EXPECT_NE(texto.find("  \"nota_is\": NaN,\n"), std::string::npos);
  EXPECT_NE(texto.find("  \"escolha\": {},\n"), std::string::npos);

  // After an analysis: choices, numbers and text outside ASCII survive.
  plano.janelas[2].escolha = Json::parse(R"({"x": 14, "y": 0.5})");
  plano.janelas[2].nota_is = 1.25;
  plano.janelas[2].rank_oos = 0.75;
  plano.janelas[2].lucro_oos_otim = -INF;
  plano.janelas[2].confirmacao_id = "rsi_h1_wf03_oos_escolha__0123456789";
  plano.bateria = "wf_rsi";
  plano.base["rotulo"] = "op\xC3\xA7\xC3\xA3o";
  plano.salvar(arq);
  EXPECT_NE(apoio::ler(arq).find("\"op\xC3\xA7\xC3\xA3o\""), std::string::npos);
  lido = Plano::ler(arq);
  EXPECT_EQ(lido.janelas[2].escolha, plano.janelas[2].escolha);
  // The integer type has to survive as well as the value, because a choice is printed in reports
  // and compared as JSON, where 14 and 14.0 read differently.
  EXPECT_EQ(lido.janelas[2].escolha["x"].type(), Json::value_t::number_integer);
  EXPECT_EQ(lido.janelas[2].nota_is, 1.25);
  EXPECT_EQ(lido.janelas[2].lucro_oos_otim, -INF);
  EXPECT_EQ(lido.janelas[2].confirmacao_id, plano.janelas[2].confirmacao_id);
  EXPECT_EQ(lido.base["rotulo"], "op\xC3\xA7\xC3\xA3o");
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(arq.parent_path()), fs::directory_iterator()), 1);
}

// Pins the file byte for byte: the order of the keys, an indentation of one space, "{}" for an
// empty object and no line break at the end. Files that already exist depend on the keys, so a
// renamed field is a change of format.
TEST(PlanoArquivo, FormaExataDoArquivo) {
  apoio::PastaTemporaria tmp;
  Plano p;
  p.bateria = "b";
  p.base = Json::parse(R"({"robo": "A.ex5", "parametros": {}})");
  p.params = {"x"};
  p.is_meses = 2;
  p.oos_meses = 1;
  p.tipo = "movel";
  Janela j;
  j.n = 1;
  j.is_inicio = "2020.01.01";
  j.is_fim = "2020.03.01";
  j.oos_inicio = "2020.03.01";
  j.oos_fim = "2020.04.01";
  j.escolha["x"] = 3;
  j.lucro_is = 12.5;
  p.janelas.push_back(j);
  p.salvar(tmp / "p.json");
  EXPECT_EQ(apoio::ler_texto_da_plataforma(tmp / "p.json"),
            "{\n \"bateria\": \"b\",\n \"base\": {\n  \"robo\": \"A.ex5\",\n  \"parametros\": {}\n },\n"
            " \"params\": [\n  \"x\"\n ],\n \"is_meses\": 2,\n \"oos_meses\": 1,\n \"tipo\": \"movel\",\n"
            " \"criterio\": \"recuperacao\",\n \"min_trades_total\": 200,\n \"janelas\": [\n  {\n   \"n\": 1,\n"
            "   \"is_inicio\": \"2020.01.01\",\n   \"is_fim\": \"2020.03.01\",\n   \"oos_inicio\": \"2020.03.01\",\n"
            "   \"oos_fim\": \"2020.04.01\",\n   \"is_id\": \"\",\n   \"oos_id\": \"\",\n   \"escolha\": {\n"
            "    \"x\": 3\n   },\n   \"nota_is\": NaN,\n   \"lucro_is\": 12.5,\n   \"lucro_oos_otim\": NaN,\n"
            "   \"rank_oos\": NaN,\n   \"confirmacao_id\": \"\"\n  }\n ]\n}");
}

TEST(PlanoArquivo, LeituraRecusaOQueNaoEPlano) {
  apoio::PastaTemporaria tmp;
  const std::string janela =
      R"({"n": 1, "is_inicio": "2020.01.01", "is_fim": "2020.03.01", "oos_inicio": "2020.03.01", "oos_fim": "2020.04.01"})";
  const std::string cabeca = R"("bateria": "b", "base": {}, "params": [], "is_meses": 2, "oos_meses": 1, "tipo": "movel")";
  // Writes the content and reads it back through the real reader, so each case below passes
  // through file access, parsing and field checks.
  auto ler = [&](const std::string& conteudo) {
    apoio::escrever(tmp / "p.json", conteudo);
    return Plano::ler(tmp / "p.json");
  };
  // Without criterio and min_trades_total the defaults hold; windows keep theirs.
  Plano p = ler("{" + cabeca + R"(, "janelas": [)" + janela + "]}");
  EXPECT_EQ(p.criterio, "recuperacao");
  EXPECT_EQ(p.min_trades_total, 200);
  ASSERT_EQ(p.janelas.size(), 1u);
  EXPECT_TRUE(std::isnan(p.janelas[0].nota_is));
  EXPECT_EQ(p.janelas[0].is_id, "");

  EXPECT_THROW(Plano::ler(tmp / "nao_existe.json"), ErroSO);
  EXPECT_THROW(ler("{" + cabeca + ", \"janelas\": ["), ErroJSON);  // truncated by a crash
  // A byte-order mark in front of the text is refused like any other malformed JSON.
  EXPECT_THROW(ler("\xEF\xBB\xBF{" + cabeca + R"(, "janelas": []})"), ErroJSON);
  try {
    ler("{" + cabeca + "}");
    ADD_FAILURE();
  } catch (const ErroChave& e) {
    // A plan that lacks just its windows raises `ErroChave` with the name of the key. A missing
    // ordinary field, as in the cases below, is an `ErroTipo`.
    EXPECT_EQ(e.chave(), "janelas");
  }
  // Unknown keys are refused in the plan and in its windows alike. A misspelt optional field
  // therefore fails loudly instead of falling back to its default without a word.
  EXPECT_THROW(ler("{" + cabeca + R"(, "extra": 1, "janelas": []})"), ErroTipo);
  EXPECT_THROW(ler(R"({"bateria": "b", "janelas": []})"), ErroTipo);
  EXPECT_THROW(ler("{" + cabeca + R"(, "janelas": [{"n": 1}]})"), ErroTipo);
  EXPECT_THROW(ler("{" + cabeca + R"(, "janelas": [{"n": 1, "is_inicio": "a", "is_fim": "b", "oos_inicio": "c", "oos_fim": "d", "x": 0}]})"),
               ErroTipo);
  // The window number is given as text here. It is not converted, although "1" would be a valid
  // number.
  EXPECT_THROW(ler("{" + cabeca + R"(, "janelas": [{"n": "1", "is_inicio": "a", "is_fim": "b", "oos_inicio": "c", "oos_fim": "d"}]})"),
               ErroTipo);
  EXPECT_THROW(ler("[]"), ErroTipo);
  // An integer past the signed 64-bit range is refused in full, not wrapped.
  const std::string grande = R"("bateria": "b", "base": {}, "params": [], "is_meses": 18446744073709551615, )"
                             R"("oos_meses": 1, "tipo": "movel", "janelas": [])";
  EXPECT_EQ(erro_valor([&] { ler("{" + grande + "}"); }),
            "plano de walk-forward: o campo 'is_meses' esta fora do intervalo aceito: 18446744073709551615");
}

TEST(PlanoArquivo, NomeDaBateriaNaoMontaCaminho) {
  // The last accepted name has exactly 40 characters and the last refused one has 41. The others
  // cover separators of both systems, a dot, a drive colon, a line break and a letter outside
  // ASCII.
  for (const char* ok : {"a", "wf_EURUSD-2024", "0123456789012345678901234567890123456789"})
    EXPECT_NO_THROW(caminho_plano("/raiz", ok)) << ok;
  for (const char* ruim : {"", "..", "../x", "a/b", "a\\b", "a.json", "c:x", "a\nb", "é",
                           "01234567890123456789012345678901234567890"})
    EXPECT_THROW(caminho_plano("/raiz", ruim), ErroValor) << ruim;
}

// --- plateau --------------------------------------------------------------------

namespace {

// Turns each column into positions among its own distinct values before scoring. Neighbours are
// thus combinations one tested value apart, whatever the numeric distance between them.
NotasPlato notas_de(const std::vector<std::vector<double>>& colunas, const std::vector<double>& valores) {
  std::vector<std::vector<std::int32_t>> pos;
  for (const auto& c : colunas) pos.push_back(posicoes_eixo(c));
  return nota_plato(pos, valores.size(), valores);
}

}  // namespace

TEST(Plato, UmParametro) {
  auto n = notas_de({{10, 20, 30}}, {1, 5, 2});
  // Each score is the median over the row and its neighbours: 1 and 5 give 3; 1, 5 and 2 give 2; 5
  // and 2 give 3.5. The mean is kept beside it to settle equal scores.
  EXPECT_EQ(n.nota, (std::vector<double>{3, 2, 3.5}));
  EXPECT_DOUBLE_EQ(n.media[0], 3);
  EXPECT_DOUBLE_EQ(n.media[1], 8.0 / 3);
  EXPECT_DOUBLE_EQ(n.media[2], 3.5);
  // The peak (20) loses to 30, whose neighbourhood is better.
  EXPECT_EQ(escolher_linha(n, {1, 5, 2}, {}, 0), 2u);
  // A missing 20 makes 10 and 30 adjacent.
  auto sem20 = notas_de({{10, 30}}, {1, 2});
  EXPECT_EQ(sem20.nota, (std::vector<double>{1.5, 1.5}));
  // Isolated combinations score by their own value.
  // Isolated combinations score by their own value: (0,0) has no neighbour,
  // (1,2) and (2,1) touch diagonally.
  auto sozinho = notas_de({{1, 5, 10}, {1, 10, 5}}, {7, 9, 11});
  // The two that touch diagonally share their values, (9 + 11) / 2 = 10, so a neighbour may differ
  // by one step in every parameter at once.
  EXPECT_EQ(sozinho.nota, (std::vector<double>{7, 10, 10}));
  EXPECT_EQ(sozinho.media, (std::vector<double>{7, 10, 10}));
}

TEST(Plato, GradeTresPorTres) {
  std::vector<double> a, b, v;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Row 3i + j holds position i on the first axis and j on the second, so the index lists
      // passed to `soma` can be read off the grid.
      a.push_back(i);
      b.push_back(j * 0.5);
      v.push_back(1 << (3 * i + j));  // distinct powers of two: the mean shows who was counted
    }
  auto n = notas_de({a, b}, v);
  auto soma = [&](std::initializer_list<int> idx) {
    double s = 0;
    for (int k : idx) s += v[k];
    return s;
  };
  EXPECT_DOUBLE_EQ(n.media[4], soma({0, 1, 2, 3, 4, 5, 6, 7, 8}) / 9);  // centre: 9 values
  EXPECT_DOUBLE_EQ(n.media[1], soma({0, 1, 2, 3, 4, 5}) / 6);           // edge: 6
  EXPECT_DOUBLE_EQ(n.media[0], soma({0, 1, 3, 4}) / 4);                 // corner: 4
  // The corner's neighbourhood holds 1, 2, 8 and 16. With an even count the median is the mean of
  // the middle two, (2 + 8) / 2 = 5.
  EXPECT_DOUBLE_EQ(n.nota[0], (v[1] + v[3]) / 2);
}

TEST(Plato, RepetidasVaziasEDesempate) {
  // The earlier of two equal combinations gets no score and only the later
  // one's value counts for its neighbours.
  auto n = notas_de({{10, 20, 10}}, {100, 4, 2});
  // With the first row out, 10 is worth 2 and 20 is worth 4, so both remaining rows score 3. Had
  // the 100 been counted, the score of 20 would be higher.
  EXPECT_TRUE(std::isnan(n.nota[0]) && std::isnan(n.media[0]));
  EXPECT_EQ(n.nota[2], 3);
  EXPECT_EQ(n.nota[1], 3);
  // Score and mean are equal for rows 1 and 2, so the row's own value decides, 4 against 2. The
  // NaN row never takes part.
  EXPECT_EQ(escolher_linha(n, {100, 4, 2}, {}, 0), 1u);
  // No parameters: only the last row, by its own value.
  auto semp = nota_plato({}, 3, {1, 2, 3});
  // Without parameters all rows are the same combination, and the rule for repeats leaves just the
  // last one with a score.
  EXPECT_TRUE(std::isnan(semp.nota[0]) && std::isnan(semp.nota[1]));
  EXPECT_EQ(semp.nota[2], 3);
  // Empty table.
  auto vazio = notas_de({{}}, {});
  EXPECT_TRUE(vazio.nota.empty());
  // No row means no choice, returned as an empty optional. Callers have to test it before they use
  // the index.
  EXPECT_FALSE(escolher_linha(vazio, {}, {}, 0));
  // Full tie: the earlier row wins.
  NotasPlato empate{{2, 2, 2}, {1, 1, 1}};
  // Score and mean tie for all three, then the own value 6 beats 5, and between the two sixes the
  // lower index is taken. The choice thus never depends on chance.
  EXPECT_EQ(escolher_linha(empate, {5, 6, 6}, {}, 0), 1u);
  // NaN in the score column: that neighbourhood is unscored.
  auto comnan = notas_de({{1, 2, 3, 4}}, {1, NaN, 3, 4});
  EXPECT_TRUE(std::isnan(comnan.nota[0]));
  // Only rows that touch the NaN are lost. Row 3 sees 3 and 4 and keeps its score of 3.5, so one
  // missing value does not void the table.
  EXPECT_EQ(comnan.nota[3], 3.5);
  EXPECT_EQ(escolher_linha(comnan, {1, NaN, 3, 4}, {}, 0), 3u);
}

TEST(Plato, PicoIsoladoPerdeParaPlanalto) {
  std::vector<double> x, v;
  const double valores[] = {0.1, 0.2, 9.0, 0.1, 0.2, 2.0, 2.2, 2.1, 2.0, 0.3};
  for (int i = 0; i < 10; ++i) {
    x.push_back(i);
    v.push_back(valores[i]);
  }
  auto n = notas_de({x}, v);
  // The peak of 9.0 has neighbours 0.2 and 0.1, so its median is just 0.2. Rows 6 and 7 both see
  // 2.0, 2.1 and 2.2 and tie at 2.1 in score and mean, and row 6 wins by its own value, 2.2.
  EXPECT_EQ(escolher_linha(n, v, {}, 0), 6u);
}

TEST(Plato, MinimoDeTrades) {
  NotasPlato n{{5, 4, 3}, {5, 4, 3}};
  EXPECT_EQ(escolher_linha(n, {1, 1, 1}, {}, 0), 0u);  // no trades column needed
  // Row 0 scores best but has 100 trades, and row 1 has no count at all. A missing count never
  // meets a minimum, so the weakest score is taken.
  EXPECT_EQ(escolher_linha(n, {1, 1, 1}, {100, NaN, 250}, 200), 2u);
  EXPECT_FALSE(escolher_linha(n, {1, 1, 1}, {100, 199, NaN}, 200));
  // The minimum itself is enough: 200 trades pass a limit of 200.
  EXPECT_EQ(escolher_linha(n, {1, 1, 1}, {100, 200, 250}, 200), 1u);
}

TEST(Plato, MesmaCombinacao) {
  std::vector<std::vector<double>> cols = {{14.0, 14.0, 15.0}, {0.1, 0.1000000000005, 0.1}};
  // Values match within a tiny tolerance, since a sheet may write 0.1 with rounding noise: a
  // difference of 5e-13 matches, one of 2e-9 does not. Each matching row is returned, not just the
  // first.
  EXPECT_EQ(mesma_combinacao(cols, {14, 0.1}, 3), (std::vector<size_t>{0, 1}));
  EXPECT_TRUE(mesma_combinacao(cols, {14, 0.100000002}, 3).empty());
  EXPECT_TRUE(mesma_combinacao(cols, {16, 0.1}, 3).empty());
  // With no columns nothing can differ, so every row matches. The row count is passed separately
  // because it could not be taken from an empty list.
  EXPECT_EQ(mesma_combinacao({}, {}, 2), (std::vector<size_t>{0, 1}));
}

TEST(Plato, TrieDaOMesmoQueTodosOsPares) {
  // A sparse random grid in 4 parameters against the all-pairs definition.
  std::uint64_t s = 42;
  // A linear congruential generator on wrapping unsigned arithmetic. It gives the same table on
  // each platform, so a failure can be repeated; the shift drops the weaker low bits.
  auto rnd = [&](int m) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((s >> 33) % static_cast<std::uint64_t>(m));
  };
  const size_t N = 400, K = 4;
  std::vector<std::vector<double>> cols(K, std::vector<double>(N));
  std::vector<double> v(N);
  for (size_t i = 0; i < N; ++i) {
    // Five values in four parameters make 625 cells for 400 rows: some cells stay empty and some
    // combinations repeat, and both cases matter to the score.
    for (size_t p = 0; p < K; ++p) cols[p][i] = rnd(5) * 1.5;
    v[i] = rnd(1000) / 10.0;
  }
  auto n = notas_de(cols, v);
  std::vector<std::vector<std::int32_t>> pos;
  for (const auto& c : cols) pos.push_back(posicoes_eixo(c));
  for (size_t a = 0; a < N; ++a) {
    bool ultima = true;
    // Looks for a later row with the same combination. If there is one, row a is an earlier repeat
    // and must have no score.
    for (size_t b = a + 1; b < N && ultima; ++b) {
      bool mesma = true;
      for (size_t p = 0; p < K; ++p) mesma = mesma && pos[p][a] == pos[p][b];
      ultima = !mesma;
    }
    if (!ultima) {
      EXPECT_TRUE(std::isnan(n.nota[a]));
      continue;
    }
    std::vector<double> vals;
    for (size_t b = 0; b < N; ++b) {
      bool viz = true, ultima_b = true;
      for (size_t p = 0; p < K; ++p) viz = viz && std::abs(pos[p][a] - pos[p][b]) <= 1;
      // A neighbour counts only through its last occurrence. Without this inner search a repeated
      // combination would weigh twice in the mean and the median.
      for (size_t c = b + 1; c < N && ultima_b && viz; ++c) {
        bool mesma = true;
        for (size_t p = 0; p < K; ++p) mesma = mesma && pos[p][c] == pos[p][b];
        ultima_b = !mesma;
      }
      if (viz && ultima_b) vals.push_back(v[b]);
    }
    double soma = 0;
    for (double x : vals) soma += x;
    // The mean gets a tolerance because the order of the additions may differ between the two
    // computations. The median picks or halves the same values and has to match exactly.
    EXPECT_NEAR(n.media[a], soma / vals.size(), 1e-9) << a;
    std::sort(vals.begin(), vals.end());
    double med = vals.size() % 2 ? vals[vals.size() / 2] : (vals[vals.size() / 2 - 1] + vals[vals.size() / 2]) / 2;
    EXPECT_EQ(n.nota[a], med) << a;
  }
}

TEST(Plato, IgualAoCalculoAnterior) {
  // Random grids, dense and sparse, in 1 to 7 parameters, with repeated
  // combinations, ties, not-a-number values and positions far from zero,
  // against the earlier computation: the same scores, bit for bit (the
  // values hold no negative zero, whose sign a median among zeros would
  // leave to the order of selection).
  std::mt19937_64 g(8);
  // Draws a number from 0 to n - 1 by remainder from a generator with a fixed seed. The standard
  // distributions are left out, as their results differ between libraries.
  auto ate = [&](size_t n) { return static_cast<size_t>(g() % n); };
  for (int caso = 0; caso < 300; ++caso) {
    SCOPED_TRACE(caso);
    const size_t k = 1 + ate(7);
    // Every third case may have up to 30 values per axis, the others up to 6. Small sides make
    // crowded neighbourhoods, large ones make rows with few or no neighbours.
    const size_t lado = 1 + ate(caso % 3 == 0 ? 30 : 6);
    const size_t linhas = ate(caso % 50 == 0 ? 20000 : 400);
    const bool densa = ate(2) == 0;
    // About one case in ten moves the positions far from zero: even axes then start at -20 and odd
    // ones near a billion. This covers negative positions and arithmetic close to the limits of 32
    // bits.
    const std::int32_t deslocamento = ate(10) == 0 ? std::numeric_limits<std::int32_t>::max() - 40 : 0;
    std::vector<std::vector<std::int32_t>> pos(k, std::vector<std::int32_t>(linhas));
    std::vector<double> v(linhas);
    for (size_t i = 0; i < linhas; ++i) {
      // A dense grid reads the row number as digits in base `lado`, one digit per axis, so rows
      // fill the cells in order and repeat once the grid is full. A sparse one takes the digits
      // from a random number.
      size_t resto = densa ? i : g();
      for (size_t j = 0; j < k; ++j) {
        pos[j][i] = static_cast<std::int32_t>(resto % lado) - (deslocamento ? 20 : 0) + deslocamento / 2 * (j % 2);
        resto /= lado;
      }
      switch (ate(20)) {
        case 0: v[i] = NaN; break;
        case 1: v[i] = 0.0; break;
        case 2: v[i] = static_cast<double>(ate(4)); break;  // ties
        // The top 53 random bits become a double in 0..1 without rounding, which is then stretched
        // to run from -3 up to 5.
        default: v[i] = std::ldexp(static_cast<double>(g() >> 11), -53) * 8 - 3; break;
      }
      // Only a NaN differs from itself, so this comparison finds the missing values. Every seventh
      // case replaces them and leaves a table without gaps.
      if (caso % 7 == 0 && v[i] != v[i]) v[i] = 1.0;  // some tables without any NaN
    }
    NotasPlato a = antigo::nota_plato(pos, linhas, v), n = nota_plato(pos, linhas, v);
    ASSERT_EQ(n.nota.size(), linhas);
    for (size_t i = 0; i < linhas; ++i) {
      // Compares bit patterns, so even the last digit has to agree. NaN is the exception: any NaN
      // equals any other here, as its bits carry no meaning for the score.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(n.nota[i]) == std::bit_cast<std::uint64_t>(a.nota[i]) ||
                    (std::isnan(n.nota[i]) && std::isnan(a.nota[i])),
                true)
          << i << ": " << n.nota[i] << " / " << a.nota[i];
      ASSERT_EQ(std::bit_cast<std::uint64_t>(n.media[i]) == std::bit_cast<std::uint64_t>(a.media[i]) ||
                    (std::isnan(n.media[i]) && std::isnan(a.media[i])),
                true)
          << i << ": " << n.media[i] << " / " << a.media[i];
    }
  }
  // Axis positions, few and many distinct values, texts too.
  for (int caso = 0; caso < 100; ++caso) {
    std::vector<double> col(ate(500));
    const size_t distintos = 1 + ate(caso % 2 ? 10 : 300);
    // Quarters are exact in binary, so equal values are truly equal, and most of them are shifted
    // by -3 to bring in negative ones. The column may also be empty.
    for (double& x : col) x = static_cast<double>(ate(distintos)) * 0.25 - (ate(5) == 0 ? 0.0 : 3.0);
    ASSERT_EQ(posicoes_eixo(col), antigo::posicoes_de(col)) << caso;
    std::vector<std::string> textos;
    // Six decimals are enough to write steps of 0.25 exactly, so equal numbers give equal texts
    // and different ones stay different.
    for (double x : col) textos.push_back(std::to_string(x));
    ASSERT_EQ(posicoes_eixo(textos), antigo::posicoes_de(textos)) << caso;
  }
}

// --- rank, PBO, numbers ---------------------------------------------------------

TEST(Rank, RankRelativoEPbo) {
  struct Caso {
    std::vector<double> col;
    double valor, esperado;
  };
  // The rank is the count below plus half of the other equal values, over the number of the
  // others. For 2 in {1, 2, 2, 3} that is (1 + 0.5) / 3 = 0.5. A column with one value or none has
  // nothing to compare with and gives the neutral 0.5.
  const Caso casos[] = {
      {{1, 2, 3, 4, 5}, 5, 1.0}, {{1, 2, 3, 4, 5}, 1, 0.0}, {{1, 2, 3, 4, 5}, 3, 0.5}, {{1, 2, 2, 3}, 2, 0.5},
      {{2, 2, 2}, 2, 0.5},       {{7}, 7, 0.5},             {{}, 1, 0.5},              {{1, 2, 3}, 2.5, 0.75},
      // A missing value ranks after every number: below each number, level
      // with the other missing ones.
      {{1, NaN, 3}, 3, 1.0},     {{1, NaN, 3}, 1, 0.5},     {{1, NaN, 3}, NaN, 0.0},
      {{1.1, 1.2, NaN, 1.3, 1.4}, NaN, 0.0},  // the best profit without a losing trade: not -0.125
      {{NaN, NaN, NaN, 1.2, 1.5}, 1.5, 1.0},  // the best number: not 0.25
      {{NaN, NaN, NaN, 1.2, 1.5}, 1.2, 0.75}, {{NaN, NaN, 1, 2}, NaN, 1.0 / 6}, {{NaN, NaN}, NaN, 0.5},
  };
  for (const auto& c : casos) EXPECT_DOUBLE_EQ(rank_relativo(c.col, c.valor), c.esperado) << c.valor;
  // Every value of a column ranks within 0..1, each missing one below every number.
  const std::vector<double> mista = {NaN, 2, 0.5, NaN, 2, INF, -1, NaN};
  // Both start outside 0..1, so the first rank seen of either kind replaces them.
  double pior_numero = 2, melhor_falta = -1;
  for (double v : mista) {
    const double r = rank_relativo(mista, v);
    EXPECT_GE(r, 0.0) << v;
    EXPECT_LE(r, 1.0) << v;
    if (std::isnan(v)) melhor_falta = std::max(melhor_falta, r);
    else pior_numero = std::min(pior_numero, r);
  }
  // With three missing values among eight, each of them gets 1/7 and the lowest number, -1, gets
  // 3/7: the two groups never overlap.
  EXPECT_LT(melhor_falta, pior_numero);
  // PBO is the share of windows whose choice ranked below the middle. 0.5 itself does not count
  // and NaN is left out of both counts, so one window of three remains.
  EXPECT_DOUBLE_EQ(pbo({0.2, 0.5, 0.9, NaN}), 1.0 / 3);
  EXPECT_EQ(pbo({0.1, 0.4}), 1.0);
  // Without a single measured rank there is no share to give. NaN keeps this apart from a PBO of
  // zero, which would be the best result.
  EXPECT_TRUE(std::isnan(pbo({})));
  EXPECT_TRUE(std::isnan(pbo({NaN, NaN})));
}

TEST(Rank, NumNormaliza) {
  EXPECT_EQ(walkforward::_num(Json(10.0)), Json(10));
  // Sheets deliver whole numbers as reals, as in 10.0. They become integers so that choices print
  // and compare as the parameter was written.
  EXPECT_EQ(walkforward::_num(Json(10.0)).type(), Json::value_t::number_integer);
  EXPECT_EQ(walkforward::_num(Json("10")), Json(10));
  EXPECT_EQ(walkforward::_num(Json(" 2.5 ")), Json(2.5));
  EXPECT_TRUE(std::isnan(walkforward::_num(Json(NaN)).get<double>()));
  EXPECT_EQ(walkforward::_num(Json(INF)).get<double>(), INF);
  // 1e300 is whole, but no integer type holds it, so it has to stay a real.
  EXPECT_EQ(walkforward::_num(Json(1e300)).type(), Json::value_t::number_float);
  EXPECT_THROW(walkforward::_num(Json("abc")), ErroValor);
  EXPECT_THROW(walkforward::_num(Json(nullptr)), ErroTipo);
  // 2020 is a leap year, so these two years have 731 days, divided by a mean year of 365.25.
  EXPECT_DOUBLE_EQ(_anos("2019.01.01", "2021.01.01"), 731 / 365.25);
  // An empty or reversed period gives a tiny positive length instead of zero, so a profit per year
  // can be computed without dividing by zero.
  EXPECT_EQ(_anos("2021.01.01", "2021.01.01"), 1e-9);
  EXPECT_EQ(_anos("2021.01.02", "2021.01.01"), 1e-9);
}

// --- summary and report -----------------------------------------------------------

namespace {

// A trade that closes on day `dia` of 2020 (counting from 1 January).
Trade trade(int dia, double resultado) {
  Trade t;
  t.saida = DataHora::de_dias(dias_de_data(2020, 1, 1) + dia);
  // Entry and exit coincide, so such a trade has no duration; the expected values here come from
  // its result and its place in time.
  t.entrada = t.saida;
  t.resultado = resultado;
  return t;
}

// Three windows of a moving 12+6 plan, analysed by hand.
Plano plano_analisado() {
  auto [plano, testes] = montar(base_otim("2019.01.01", "2021.01.01", "ema"), "wf_ema", 12, 4);
  // 24 months with 12 to optimize and 4 to test make exactly three windows. The third stays as
  // `montar` left it, which stands for an optimization that has not run.
  plano.janelas.resize(3);
  plano.janelas[0].escolha = Json::parse(R"({"x": 14, "y": 0.5})");
  plano.janelas[0].nota_is = 2.0;
  plano.janelas[0].lucro_is = 1000;
  plano.janelas[0].lucro_oos_otim = 200;
  plano.janelas[0].rank_oos = 0.8;
  plano.janelas[0].confirmacao_id = "c1";
  // The value 0.1 + 0.2 as a double. The text report must print all its digits, as this is what
  // the tester has to be given again.
  plano.janelas[1].escolha = Json::parse(R"({"x": 12, "y": 0.30000000000000004})");
  plano.janelas[1].lucro_is = 500;
  plano.janelas[1].lucro_oos_otim = -50;
  plano.janelas[1].rank_oos = 0.25;
  plano.janelas[1].confirmacao_id = "c2";
  return plano;  // window 3: no choice
}

}  // namespace

TEST(Resumo, NumerosDoPlanoECurva) {
  Plano plano = plano_analisado();
  Json r = resumo(plano);
  EXPECT_EQ(r["janelas"], 3);
  EXPECT_EQ(r["janelas_com_escolha"], 2);
  // Ranks 0.8 and 0.25 are measured and only the second lies below 0.5, so PBO is 1 of 2. The
  // window without a choice is not counted.
  EXPECT_DOUBLE_EQ(r["pbo"].get<double>(), 0.5);
  double is1 = 1000 / _anos(plano.janelas[0].is_inicio, plano.janelas[0].is_fim);
  double is2 = 500 / _anos(plano.janelas[1].is_inicio, plano.janelas[1].is_fim);
  double o1 = 200 / _anos(plano.janelas[0].oos_inicio, plano.janelas[0].oos_fim);
  double o2 = -50 / _anos(plano.janelas[1].oos_inicio, plano.janelas[1].oos_fim);
  // WFE is the ratio of two means of yearly profit, outside over inside. It is not the mean of the
  // ratios per window, which would give another number.
  EXPECT_NEAR(r["wfe"].get<double>(), ((o1 + o2) / 2) / ((is1 + is2) / 2), 1e-12);
  EXPECT_EQ(r["janelas_oos_positivas"], 1);
  EXPECT_FALSE(r.contains("oos_trades"));

  // The curve starts flat: a first loss of 100 is a drawdown of 100.
  TradesFora t = {{"c2", {trade(160, 150), trade(161, 0.0)}},
                  {"c1", {trade(4, -100)}},
                  {"outro", {trade(4, 1e6)}}};
  r = resumo(plano, &t);
  // Only trades under a confirmation id of this plan count, so the million under "outro" is
  // ignored. The trade with result zero adds to the count but to neither side of the PF, 150 / 100
  // = 1.5.
  EXPECT_EQ(r["oos_trades"], 3);
  EXPECT_EQ(r["oos_lucro"], 50.0);
  EXPECT_EQ(r["oos_dd"], 100.0);
  EXPECT_EQ(r["oos_ret_dd"], 0.5);
  EXPECT_EQ(r["oos_pf"], 1.5);
  // The keys are checked in order because the summary is written out as JSON, and an ordered
  // object shows them in the order of insertion.
  std::vector<std::string> chaves;
  for (auto it = r.begin(); it != r.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"janelas", "janelas_com_escolha", "pbo", "wfe", "janelas_oos_positivas",
                                               "oos_trades", "oos_lucro", "oos_dd", "oos_ret_dd", "oos_pf"}));

  TradesFora ganhos = {{"c1", {trade(5, 10), trade(6, 20)}}};
  r = resumo(plano, &ganhos);
  EXPECT_EQ(r["oos_dd"], 0.0);
  // Profit without any drawdown or loss gives infinity for both ratios, not an error and not zero.
  EXPECT_EQ(r["oos_ret_dd"].get<double>(), INF);
  EXPECT_EQ(r["oos_pf"].get<double>(), INF);
  TradesFora perdas = {{"c1", {trade(7, -10), trade(8, -20)}}};
  r = resumo(plano, &perdas);
  EXPECT_EQ(r["oos_pf"], 0.0);
  EXPECT_EQ(r["oos_ret_dd"], -1.0);
  TradesFora vazias = {{"c1", {}}};
  // An empty list for a known window means there is nothing to measure yet, so the out-of-sample
  // keys are left out. They are not filled with zeros.
  EXPECT_FALSE(resumo(plano, &vazias).contains("oos_trades"));
  TradesFora alheias = {{"zz", {trade(9, 1)}}};
  // Ids that belong to no window at all point to another plan's trades, and that is an error
  // instead of an empty result.
  EXPECT_THROW(resumo(plano, &alheias), ErroValor);
}

TEST(Resumo, SemWfeQuandoISNaoLucra) {
  Plano plano = plano_analisado();
  plano.janelas[0].lucro_is = -1000;
  // The inside profits are now -1000 and 500, so their yearly mean is negative. A ratio to it
  // would turn two losses into a good figure, hence the key is omitted.
  EXPECT_FALSE(resumo(plano).contains("wfe"));
  plano = plano_analisado();
  plano.janelas[0].lucro_oos_otim = NaN;
  plano.janelas[1].lucro_oos_otim = NaN;
  Json r = resumo(plano);
  EXPECT_FALSE(r.contains("wfe"));
  EXPECT_EQ(r["janelas_oos_positivas"], 0);
}

TEST(Resumo, TextoDoRelatorio) {
  Plano plano = plano_analisado();
  TradesFora t = {{"c1", {trade(10, -100), trade(11, 250), trade(12, 80)}}};
  // Results of -100, 250 and 80 make a profit of 230 with a first fall of 100, so Ret/DD is 2.3
  // and PF is 330 / 100 = 3.3, as the last line of the text shows.
  Json r = resumo(plano, &t);
  EXPECT_EQ(texto(plano, r),
            "Walk-forward 'wf_ema' (movel, otimiza 12 meses, testa os 4 seguintes; escolha por plato de recuperacao)\n"
            "   1: otimiza 2019.01.01-2020.01.01, testa 2020.01.01-2020.05.01: x=14, y=0.5 (IS 1000.00, OOS 200.00)"
            " | no OOS ficou melhor que 80% das combinacoes\n"
            "   2: otimiza 2019.05.01-2020.05.01, testa 2020.05.01-2020.09.01: x=12, y=0.30000000000000004 "
            "(IS 500.00, OOS -50.00) | no OOS ficou melhor que 25% das combinacoes\n"
            "   3: otimiza 2019.09.01-2020.09.01, testa 2020.09.01-2021.01.01: sem escolha (poucos trades ou nao rodou)"
            " (IS nan)\n"
            "PBO (chance de overfitting): 50% -> RUIM (a otimizacao nao escolhe melhor que o acaso)\n"
            "WFE (lucro/ano fora da amostra / dentro): " +
                fixo(r["wfe"].get<double>() * 100, 0) +
                "% (acima de ~50% costuma ser considerado bom)\n"
                "Janelas com lucro fora da amostra: 1 de 2\n"
                "Curva so com os periodos fora da amostra: lucro 230.00, DD 100.00, Ret/DD 2.3, PF 3.3, 3 trades");

  // Nothing chosen: header, "sem escolha" lines, "0 de 0".
  auto [vazio, testes] = montar(base_otim("2019.01.01", "2021.01.01", "ema"), "wf_ema", 12, 4);
  // A window number with two digits shows that the column is right-aligned: "  12" takes up the
  // same width as "   1".
  vazio.janelas[2].n = 12;
  Json rv = resumo(vazio);
  // Nothing was ranked, so PBO is NaN in the summary, and the text drops the line instead of
  // printing "nan%".
  EXPECT_TRUE(std::isnan(rv["pbo"].get<double>()));
  EXPECT_EQ(texto(vazio, rv),
            "Walk-forward 'wf_ema' (movel, otimiza 12 meses, testa os 4 seguintes; escolha por plato de recuperacao)\n"
            "   1: otimiza 2019.01.01-2020.01.01, testa 2020.01.01-2020.05.01: sem escolha (poucos trades ou nao rodou)"
            " (IS nan)\n"
            "   2: otimiza 2019.05.01-2020.05.01, testa 2020.05.01-2020.09.01: sem escolha (poucos trades ou nao rodou)"
            " (IS nan)\n"
            "  12: otimiza 2019.09.01-2020.09.01, testa 2020.09.01-2021.01.01: sem escolha (poucos trades ou nao rodou)"
            " (IS nan)\n"
            "Janelas com lucro fora da amostra: 0 de 0");
}

TEST(Resumo, InteiroDaEscolhaPorInteiro) {
  Plano plano = plano_analisado();
  // The largest unsigned and the smallest signed 64-bit integer. Neither survives a trip through a
  // double, so each has to be printed from its integer form.
  plano.janelas[0].escolha = ler_json(R"({"x": 18446744073709551615, "y": -9223372036854775808})");
  std::string t = texto(plano, resumo(plano));
  EXPECT_NE(t.find(": x=18446744073709551615, y=-9223372036854775808 (IS 1000.00"), std::string::npos) << t;
}

TEST(Resumo, PalavrasDoPboECurvaInfinita) {
  Plano plano = plano_analisado();
  // Builds a summary with nothing but a PBO and cuts that one line out of the report. It also
  // proves that `texto` copes with a summary whose other keys are missing.
  auto linha_pbo = [&](double p) {
    Json r = Json::object();
    r["pbo"] = p;
    std::string t = texto(plano, r);
    return t.substr(t.find("PBO"), t.find('\n', t.find("PBO")) - t.find("PBO"));
  };
  EXPECT_EQ(linha_pbo(0.25), "PBO (chance de overfitting): 25% -> bom");
  EXPECT_EQ(linha_pbo(0.4), "PBO (chance de overfitting): 40% -> atencao");
  EXPECT_EQ(linha_pbo(0.5), "PBO (chance de overfitting): 50% -> RUIM (a otimizacao nao escolhe melhor que o acaso)");
  TradesFora ganhos = {{"c1", {trade(13, 10)}}};
  std::string t = texto(plano, resumo(plano, &ganhos));
  EXPECT_NE(t.find("lucro 10.00, DD 0.00, Ret/DD inf, PF inf, 1 trades"), std::string::npos);
  std::string sem_chaves = texto(plano, Json::object());
  EXPECT_EQ(sem_chaves.find("PBO"), std::string::npos);
  EXPECT_NE(sem_chaves.find("\nJanelas com lucro fora da amostra: 0 de 0"), std::string::npos);
}

// --- stability and verdict ----------------------------------------------------------

TEST(Estabilidade, ValoresTrocasEUsoDaFaixa) {
  // Five years with 12 and 6 months make eight windows, and only the first four get a choice. The
  // others must not count as a change of value.
  auto [plano, testes] = montar(base_otim(), "b", 12, 6);
  plano.params.push_back("a");       // a fixed parameter
  plano.params.push_back("nunca");   // chosen in no window
  // The same 10 comes as an integer and as a real, and 12 comes as text. They are normalized
  // before comparison, so x has two distinct values and two changes, 10 to 12 and back.
  const char* escolhas[] = {R"({"x": 10, "a": 1})", R"({"x": 10.0})", R"({"x": "12", "y": 0.5})", R"({"x": 10})"};
  for (int i = 0; i < 4; ++i) plano.janelas[i].escolha = Json::parse(escolhas[i]);
  Json e = estabilidade(plano);
  // A parameter that no window chose has no values to describe and gets no entry, so "nunca" is
  // missing from the list.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0]["param"], "x");
  // The chosen values span 12 - 10 = 2 of a range that is 25 - 5 = 20 wide, which gives the usage
  // of 0.1.
  EXPECT_EQ(escrever_json(e[0]),
            "{\"param\": \"x\", \"valores\": [10, 10, 12, 10], \"menor\": 10, \"maior\": 12, \"distintos\": 2, "
            "\"trocas\": 2, \"faixa\": [5, 25], \"uso_faixa\": 0.1}");
  EXPECT_EQ(e[1]["param"], "y");
  // With a single choice the span is zero, and so is the usage. That differs from the null of a
  // parameter without a range.
  EXPECT_EQ(e[1]["uso_faixa"], 0.0);
  EXPECT_EQ(e[1]["faixa"], Json::parse("[0.1, 1]"));
  EXPECT_EQ(e[2]["param"], "a");
  EXPECT_TRUE(e[2]["faixa"].is_null());
  EXPECT_TRUE(e[2]["uso_faixa"].is_null());

  // A range given high to low counts its width as positive; a point range has none.
  plano.base["parametros"]["x"] = Json::parse(R"({"faixa": [25, 1, 5]})");
  plano.base["parametros"]["y"] = Json::parse(R"({"faixa": [0.5, 0.1, 0.5]})");
  e = estabilidade(plano);
  EXPECT_EQ(e[0]["uso_faixa"], 0.1);
  // A range whose ends meet has no width to divide by, so the usage is null while the range itself
  // is still reported.
  EXPECT_TRUE(e[1]["uso_faixa"].is_null());
  EXPECT_FALSE(e[1]["faixa"].is_null());
  plano.janelas[0].escolha["x"] = "abc";
  EXPECT_THROW(estabilidade(plano), ErroValor);
}

TEST(Veredito, Status) {
  // `maior` gives the direction: true where a higher value is better, as for WFE, and false where
  // a lower one is, as for PBO.
  struct Caso {
    Json valor;
    double ok, falha;
    bool maior;
    const char* st;
  };
  // The limits are tested on the exact value. A WFE of 0.3 is still "atencao" and 0.2999 already
  // fails, whereas a PBO that reaches 0.5 has failed. Null and NaN both mean "sem_dado", but a
  // real zero is judged.
  const Caso casos[] = {
      {0.5, WFE_OK, WFE_FALHA, true, "ok"},        {0.3, WFE_OK, WFE_FALHA, true, "atencao"},
      {0.2999, WFE_OK, WFE_FALHA, true, "falha"},  {nullptr, WFE_OK, WFE_FALHA, true, "sem_dado"},
      {NaN, PBO_OK, PBO_FALHA, false, "sem_dado"}, {0.25, PBO_OK, PBO_FALHA, false, "ok"},
      {0.3, PBO_OK, PBO_FALHA, false, "atencao"},  {0.5, PBO_OK, PBO_FALHA, false, "falha"},
      {0, PBO_OK, PBO_FALHA, false, "ok"},
  };
  for (const auto& c : casos) EXPECT_EQ(_status(c.valor, c.ok, c.falha, c.maior), c.st) << escrever_json(c.valor);
  EXPECT_THROW(_status(Json("x"), 1, 0), ErroTipo);
}

namespace {

// Leaves the `wfe` key out when it is null, just as `resumo` does, so the verdict is tested on
// summaries of the shape it really gets.
Json resumo_de(Json wfe, Json p, int com, int positivas) {
  Json r = Json::object();
  r["janelas"] = 6;
  r["janelas_com_escolha"] = com;
  r["pbo"] = p;
  if (!wfe.is_null()) r["wfe"] = wfe;
  r["janelas_oos_positivas"] = positivas;
  return r;
}

Json metricas(int trades, Json lucro, Json rd, Json pf) {
  Json m = Json::object();
  m["trades"] = trades;
  m["lucro"] = lucro;
  m["pf"] = pf;
  m["dd"] = 10.0;
  m["ret_dd"] = rd;
  return m;
}

// Flattens a verdict into one line, the level followed by the status of each rule in order. A
// failing case then shows the whole picture at once.
std::string statuses(const Json& v) {
  std::string s;
  for (const auto& i : v["itens"]) s += i["status"].get<std::string>() + " ";
  return v["nivel"].get<std::string>() + ": " + s;
}

}  // namespace

TEST(Veredito, NiveisERegras) {
  struct Caso {
    Json r, oos;
    bool completo;
    const char* esperado;
  };
  // The order is WFE, PBO, windows, Ret/DD, PF. While the run is incomplete the level stays
  // "parcial", even with five failures. Too few positive windows alone give just "atencao", but a
  // failed Ret/DD or PF means "nao_passou". A profit of zero fails the Ret/DD rule whatever the
  // ratio says, and metrics with no trades count as missing, not as failed.
  const Caso casos[] = {
      {Json::object(), nullptr, false, "sem_dado: sem_dado sem_dado sem_dado sem_dado sem_dado "},
      {resumo_de(0.1, 0.9, 6, 0), metricas(50, 100.0, 0.5, 0.5), false, "parcial: falha falha falha falha falha "},
      {resumo_de(0.6, 0.1, 6, 3), metricas(50, 0.0, 5.0, 2.0), true, "nao_passou: ok ok ok falha ok "},
      {resumo_de(0.6, 0.1, 6, 2), metricas(50, 100.0, 5.0, 2.0), true, "atencao: ok ok falha ok ok "},
      {resumo_de(0.6, 0.1, 6, 3), nullptr, true, "atencao: ok ok ok sem_dado sem_dado "},
      {resumo_de(0.6, 0.1, 6, 3), metricas(50, 100.0, 2.0, 1.4), true, "passou: ok ok ok ok ok "},
      {resumo_de(0.6, 0.1, 6, 3), metricas(50, 100.0, 1.0, 1.0), true, "atencao: ok ok ok atencao atencao "},
      {resumo_de(0.6, 0.1, 6, 3), metricas(50, 100.0, 0.99, 0.99), true, "nao_passou: ok ok ok falha falha "},
      {resumo_de(0.6, 0.1, 6, 3), metricas(50, 100.0, INF, INF), true, "passou: ok ok ok ok ok "},
      {resumo_de(0.6, 0.1, 6, 3), metricas(0, 0.0, 0.0, 0.0), true, "atencao: ok ok ok sem_dado sem_dado "},
      {resumo_de(nullptr, NaN, 0, 0), nullptr, true, "sem_dado: sem_dado sem_dado sem_dado sem_dado sem_dado "},
      {resumo_de(0.3, 0.25, 6, 3), metricas(5, 1.0, 3.0, 2.0), true, "atencao: atencao ok ok ok ok "},
  };
  for (const auto& c : casos) EXPECT_EQ(statuses(veredito(c.r, c.oos, c.completo)), c.esperado) << escrever_json(c.r);

  Json v = veredito(resumo_de(0.6, 0.1, 6, 3), metricas(50, 100.0, 2.0, 1.4), true);
  EXPECT_EQ(escrever_json(v["itens"][2]), "{\"regra\": \"janelas\", \"valor\": 0.5, \"status\": \"ok\"}");
  Json sem_pf = metricas(5, 1.0, 3.0, 2.0);
  sem_pf.erase("pf");
  // Metrics without the `pf` key are malformed, which is an error. "sem_dado" is kept for values
  // that are known to be absent.
  EXPECT_THROW(veredito(resumo_de(0.6, 0.1, 6, 3), sem_pf, true), ErroChave);
}

// --- passes tables and window analysis --------------------------------------------

namespace {

otimizacao::Tabela tabela(const std::vector<std::string>& nomes, const std::vector<std::vector<Json>>& linhas) {
  return apoio::tabela_passes(nomes, linhas);
}

// A 3 x 3 grid of x (10, 12, 14) and y (0.3, 0.5, 0.7) whose recovery factor
// is `rf(i, j)`; passes numbered from 1.
otimizacao::Passes grade(const std::function<double(int, int)>& rf, std::int64_t trades = 300,
                         double lucro_base = 100) {
  std::vector<std::vector<Json>> linhas;
  int passe = 1;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double r = rf(i, j);
      // Profit is proportional to the recovery factor, so the profits expected in `analisar` can
      // be read from the grid: a factor of 3 with a base of 100 means 300.
      linhas.push_back({passe++, lucro_base * r, r, trades, 10 + 2 * i, 0.3 + 0.2 * j});
    }
  return otimizacao::de_tabela(tabela({"passe", "lucro", "recuperacao", "trades", "x", "y"}, linhas));
}

}  // namespace

TEST(Plato, MediaExataMesmoQuandoUmaParcialEstoura) {
  // The mean is the exact sum over the count: a neighbourhood of 1e308,
  // 1e308 and -1e308 has the mean 1e308 / 3, never NaN.
  auto n = notas_de({{10, 20, 30}}, {1e308, 1e308, -1e308});
  EXPECT_EQ(n.media[0], INF);  // 2e308 / 2: the exact sum is past the largest double
  // Added one by one, the first two values already overflow to infinity. The exact sum does not,
  // so the mean stays finite.
  EXPECT_EQ(n.media[1], 1e308 / 3);
  // 1e308 and -1e308 cancel out to an exact zero.
  EXPECT_EQ(n.media[2], 0.0);
  EXPECT_EQ(n.nota[1], 1e308);
}

TEST(Plato, CelulasDeTextoDaColunaDaNota) {
  // A score column with the words for infinity or NaN is a column of texts
  // to the sheet reader; they are numbers here, and an empty cell (the
  // tester's profit factor without a losing trade) is missing.
  auto t = tabela({"pf", "x"}, {{"inf", 10}, {"1.5", 20}, {"2", 30}, {"1", 40}});
  NotasPlato n = nota_plato(t, {"x"}, "pf");
  // The neighbourhoods are {inf, 1.5}, {inf, 1.5, 2}, {1.5, 2, 1} and {2, 1}. Infinity takes part
  // in the median as the largest number, so it lifts only the first row's score to infinity.
  EXPECT_EQ(n.nota, (std::vector<double>{INF, 2.0, 1.5, 1.5}));
  EXPECT_EQ(n.media[0], INF);
  EXPECT_DOUBLE_EQ(n.media[2], 1.5);
  auto l = escolher_plato(t, {"x"}, "pf");
  ASSERT_TRUE(l);
  // The label is the row's number in the sheet, counted from zero.
  EXPECT_EQ(l->rotulo, 0);

  auto com_vazia = tabela({"pf", "x"}, {{"1", 10}, {"3", 20}, {"", 30}, {"nan", 40}, {"2", 50}, {"4", 60}});
  NotasPlato v = nota_plato(com_vazia, {"x"}, "pf");
  EXPECT_EQ(v.nota[0], 2.0);  // 1 and 3
  for (size_t i : {1, 2, 3, 4}) EXPECT_TRUE(std::isnan(v.nota[i])) << i;  // beside the empty cell or the NaN
  EXPECT_EQ(v.nota[5], 3.0);  // 2 and 4
  l = escolher_plato(com_vazia, {"x"}, "pf");
  ASSERT_TRUE(l);
  // Only the rows at the two ends have a score, 2.0 and 3.0, so the last one is chosen although it
  // has one neighbour.
  EXPECT_EQ(l->rotulo, 5);
  // Missing values rank after every number: 4 is the best, the empty cell
  // and the NaN share the bottom.
  EXPECT_DOUBLE_EQ(rank_relativo(com_vazia, "pf", 4.0), 1.0);
  // Two missing values rank below 1 and there are five others, so 2 / 5 = 0.4. Each missing one
  // has one equal: 0.5 / 5 = 0.1.
  EXPECT_DOUBLE_EQ(rank_relativo(com_vazia, "pf", 1.0), 0.4);
  EXPECT_DOUBLE_EQ(rank_relativo(com_vazia, "pf", NaN), 0.1);
  // A word that is not a number makes the column unusable and raises an error. It is not treated
  // as missing, which would hide a wrong column.
  EXPECT_THROW(nota_plato(tabela({"pf", "x"}, {{"1", 10}, {"x", 20}}), {"x"}, "pf"), ErroTipo);
}

TEST(Plato, SobreATabelaDePasses) {
  auto t = tabela({"passe", "recuperacao", "trades", "x"}, {{1, 1.0, 10, 10}, {2, 5.0, 300, 20}, {3, 2.0, 300, 30}});
  auto l = escolher_plato(t, {"x"});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->rotulo, 2);
  EXPECT_EQ(l->valores["x"], 30);
  // The chosen row comes back with its score added under "_nota". The scores are 3, 2 and 3.5, so
  // the row with 30 wins over the best single value.
  EXPECT_EQ(l->valores["_nota"], 3.5);
  EXPECT_EQ(escolher_plato(t, {"x"}, "recuperacao", 301), std::nullopt);
  // The error names the missing column, so a plan with a mistyped criterion can be told apart from
  // a damaged sheet.
  try {
    escolher_plato(t, {"x"}, "sortino");
    ADD_FAILURE();
  } catch (const ErroChave& e) {
    EXPECT_EQ(e.chave(), "sortino");
  }
  EXPECT_THROW(escolher_plato(t, {"z"}), ErroChave);
  EXPECT_THROW(escolher_plato(t, {"x"}, "lucro"), ErroChave);
  auto so_rf = tabela({"recuperacao", "x"}, {{1.0, 1}});
  EXPECT_TRUE(escolher_plato(so_rf, {"x"}, "recuperacao", 0));  // no trades column needed
  // As soon as a minimum is asked for, the trades column has to exist. Without it the limit could
  // not be applied, and skipping it silently would accept weak passes.
  EXPECT_THROW(escolher_plato(so_rf, {"x"}, "recuperacao", 1), ErroChave);
  EXPECT_FALSE(escolher_plato(tabela({"recuperacao", "x"}, {}), {"x"}));

  // The choice is written as 20.0 and the sheet holds 20: the comparison is numeric.
  auto sel = _mesma_combinacao(t, {"x"}, Json::parse(R"({"x": 20.0})"));
  ASSERT_EQ(sel.linhas(), 1u);
  EXPECT_EQ(sel.rotulos[0], 1);
  // A choice that lacks one of the parameters would match too many rows, so it is refused.
  EXPECT_THROW(_mesma_combinacao(t, {"x"}, Json::object()), ErroChave);
  EXPECT_DOUBLE_EQ(rank_relativo(t, "recuperacao", 5.0), 1.0);
}

TEST(Analisar, EscolhaRankEConfirmacao) {
  TesteMT5 base = base_otim("2019.01.01", "2021.01.01", "ema");
  auto [plano, testes] = montar(base, "wf_ema", 12, 4);
  ASSERT_EQ(plano.janelas.size(), 3u);
  std::map<std::string, otimizacao::Passes> planilhas;
  // Window 1: the plateau at (10, 0.3) beats the single peak at (14, 0.7).
  planilhas["is1.xml"] = grade([](int i, int j) { return i == 2 && j == 2 ? 9.0 : (i <= 1 && j <= 1 ? 3.0 : 1.0); });
  // Its OOS sheet puts (10, 0.3) above 6 of the other 8 combinations.
  planilhas["oos1.xml"] = grade([](int i, int j) { return i == 0 && j == 0 ? 6.5 : static_cast<double>(3 * i + j); });
  // Window 2: nothing reaches the minimum of trades.
  planilhas["is2.xml"] = grade([](int, int) { return 1.0; }, 5);
  // Window 2 has no out-of-sample sheet and window 3 has none at all, as when an analysis runs
  // while the queue is still working.
  std::map<std::string, std::string> relatorios = {{plano.janelas[0].is_id, "is1.xml"},
                                                   {plano.janelas[0].oos_id, "oos1.xml"},
                                                   {plano.janelas[1].is_id, "is2.xml"}};
  // An empty text means that no report is ready for this id; `analisar` has to skip it and not try
  // to open it.
  auto relatorio_de = [&](const std::string& id) {
    auto it = relatorios.find(id);
    return it == relatorios.end() ? std::string() : it->second;
  };
  // Uses `at`, which throws for an unknown name, so an unexpected read fails the test.
  auto ler = [&](const fs::path& p) { return planilhas.at(p.string()); };

  auto conf = analisar(plano, relatorio_de, ler);
  ASSERT_EQ(conf.size(), 1u);
  const Janela& j1 = plano.janelas[0];
  EXPECT_EQ(escrever_json(j1.escolha), "{\"x\": 10, \"y\": 0.3}");
  // The corner (10, 0.3) sees four values of 3.0. The centre also has a median of 3.0, but its
  // mean is 25 / 9, so the corner wins the tie.
  EXPECT_EQ(j1.nota_is, 3.0);
  EXPECT_DOUBLE_EQ(j1.lucro_is, 300.0);
  EXPECT_DOUBLE_EQ(j1.lucro_oos_otim, 650.0);
  // The choice has 6.5 out of sample and the others have 1 to 8, so six of eight lie below it:
  // 0.75. Its profit is 100 * 6.5 = 650.
  EXPECT_DOUBLE_EQ(j1.rank_oos, 0.75);
  EXPECT_EQ(j1.confirmacao_id, conf[0].id());
  // The confirmation repeats the out-of-sample period as a single run, with optimization off and
  // the chosen values in place of the ranges.
  EXPECT_EQ(conf[0].rotulo, "ema_wf01_oos_escolha");
  EXPECT_EQ(conf[0].inicio, j1.oos_inicio);
  EXPECT_EQ(conf[0].fim, j1.oos_fim);
  EXPECT_EQ(conf[0].otimizacao, 0);
  Json params = Json::object();
  // `std::get` throws if a parameter still holds a range, so this loop also proves that every one
  // has become a single value.
  for (const auto& [k, v] : conf[0].parametros) params[k] = std::get<Json>(v);
  EXPECT_EQ(escrever_json(params), "{\"a\": 1, \"b\": 2, \"x\": 10, \"y\": 0.3}");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(plano.janelas[i].escolha.empty());
    EXPECT_TRUE(std::isnan(plano.janelas[i].nota_is));
    EXPECT_EQ(plano.janelas[i].confirmacao_id, "");
  }
  // Analysing again gives the same tests and leaves the windows as they are.
  auto de_novo = analisar(plano, relatorio_de, ler);
  ASSERT_EQ(de_novo.size(), 1u);
  EXPECT_EQ(de_novo[0].id(), conf[0].id());

  // A choice that the OOS sheet lacks keeps the previous OOS numbers.
  planilhas["oos1.xml"] = grade([](int, int) { return 1.0; });
  {
    // Column 4 is x in the order given by `grade`. It now holds 90 to 92, so the chosen x = 10 is
    // nowhere in the sheet.
    auto& x = planilhas["oos1.xml"].tabela.colunas[4].valores;
    for (size_t i = 0; i < x.size(); ++i) x[i] = 90 + static_cast<int>(i / 3);
  }
  analisar(plano, relatorio_de, ler);
  EXPECT_DOUBLE_EQ(plano.janelas[0].rank_oos, 0.75);
  EXPECT_DOUBLE_EQ(plano.janelas[0].lucro_oos_otim, 650.0);

  plano.criterio = "nada";
  plano.janelas[0].escolha = Json::object();
  // The choice is cleared first, so the check after the error shows that a failed analysis leaves
  // no half-written choice behind.
  EXPECT_THROW(analisar(plano, relatorio_de, ler), ErroChave);
  EXPECT_TRUE(plano.janelas[0].escolha.empty());
}

TEST(Analisar, RotulosSemBaseEJanelaCem) {
  TesteMT5 base = base_otim("2010.01.01", "2019.01.01", "");
  auto [plano, testes] = montar(base, "b", 1, 1);
  // Drops windows 1 to 99 and keeps 100 as the only one. Labels must come from the window's own
  // number, not from its index in the list.
  plano.janelas.erase(plano.janelas.begin(), plano.janelas.begin() + 99);  // keep window 100 on
  plano.janelas.resize(1);
  plano.min_trades_total = 0;
  auto conf = analisar(
      plano, [](const std::string&) { return std::string("s.xml"); },
      [](const fs::path&) { return grade([](int, int) { return 1.0; }); });
  ASSERT_EQ(conf.size(), 1u);
  EXPECT_EQ(conf[0].rotulo, "wf_wf100_oos_escolha");
  // All passes have the same factor, so the choice ties with the other eight: half of 8 over 8 is
  // 0.5.
  EXPECT_DOUBLE_EQ(plano.janelas[0].rank_oos, 0.5);
  Plano vazio = plano;
  vazio.janelas.clear();
  // A plan without windows reads nothing, so even an empty reader function is never called.
  EXPECT_TRUE(analisar(vazio, [](const std::string&) { return std::string(); }, nullptr).empty());
}

TEST(Analisar, CriterioVazioNoOosFicaAbaixoDeTodoNumero) {
  // A plan choosing by profit factor. In window 1 the OOS sheet leaves the
  // chosen pass's PF empty (the tester's cell for a pass without a losing
  // trade; here the pass with the best profit); in windows 2 and 3 the choice
  // has the best PF while three other passes have none. A missing value ranks
  // after every number: 0, 1 and 1 (before: -0.125, 0.25 and 0.25, and a PBO
  // of 100 %). Window 3 also leaves the choice's profit empty: not measured.
  auto [plano, testes] = montar(base_otim("2019.01.01", "2021.01.01", "ema"), "wf_pf", 12, 4, "movel", "pf", 0);
  ASSERT_EQ(plano.janelas.size(), 3u);
  // One sheet of five passes with x from 10 to 18 and a constant y, so the neighbourhoods run
  // along x only. An empty text stands for an empty cell.
  auto folha = [](const std::vector<Json>& lucro, const std::vector<Json>& pf) {
    std::vector<std::vector<Json>> linhas;
    for (int i = 0; i < 5; ++i) linhas.push_back({i + 1, lucro[i], pf[i], 300, 10 + 2 * i, 0.3});
    return otimizacao::de_tabela(tabela({"passe", "lucro", "pf", "trades", "x", "y"}, linhas));
  };
  // The passes at 12 and 14 both have a median of 2, but the mean at 14 is 7 / 3 against 2, which
  // settles the choice.
  const otimizacao::Passes is = folha({100.0, 200.0, 300.0, 200.0, 100.0}, {1.0, 2.0, 3.0, 2.0, 1.0});  // x = 14
  const otimizacao::Passes sem_perda = folha({100.0, 200.0, 900.0, 300.0, 400.0}, {1.1, 1.2, "", 1.3, 1.4});
  const otimizacao::Passes melhor = folha({100.0, 200.0, 500.0, 300.0, 400.0}, {"", "", 1.5, "", 1.2});
  const otimizacao::Passes sem_lucro = folha({100.0, 200.0, "", 300.0, 400.0}, {"", "", 1.5, "", 1.2});
  const otimizacao::Passes* oos[] = {&sem_perda, &melhor, &sem_lucro};
  std::map<std::string, const otimizacao::Passes*> folhas;
  for (size_t w = 0; w < 3; ++w) {
    folhas[plano.janelas[w].is_id] = &is;
    folhas[plano.janelas[w].oos_id] = oos[w];
  }
  // The report "path" is the test id itself, so the reader can fetch the sheet of that id from the
  // map without any file.
  auto conf = analisar(
      plano, [](const std::string& id) { return id; }, [&](const fs::path& p) { return *folhas.at(p.string()); });
  ASSERT_EQ(conf.size(), 3u);
  const double ranks[] = {0.0, 1.0, 1.0};
  for (size_t w = 0; w < 3; ++w) {
    EXPECT_EQ(escrever_json(plano.janelas[w].escolha), "{\"x\": 14, \"y\": 0.3}") << w;
    EXPECT_EQ(plano.janelas[w].rank_oos, ranks[w]) << w;
  }
  // Profit and rank are measured apart: the empty PF puts the pass last, but its profit of 900 is
  // still recorded.
  EXPECT_EQ(plano.janelas[0].lucro_oos_otim, 900.0);
  EXPECT_TRUE(std::isnan(plano.janelas[2].lucro_oos_otim));

  const Json r = resumo(plano);
  EXPECT_DOUBLE_EQ(r["pbo"].get<double>(), 1.0 / 3);
  // Windows 1 and 2 made 900 and 500. The unmeasured profit of window 3 counts neither as a gain
  // nor as a loss.
  EXPECT_EQ(r["janelas_oos_positivas"], 2);
  const std::string t = texto(plano, r);
  EXPECT_NE(t.find("x=14, y=0.3 (IS 300.00, OOS 900.00) | no OOS ficou melhor que 0% das combinacoes\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("x=14, y=0.3 (IS 300.00, OOS 500.00) | no OOS ficou melhor que 100% das combinacoes\n"),
            std::string::npos)
      << t;
  // With no out-of-sample profit the report leaves that part out of the brackets but still prints
  // the rank.
  EXPECT_NE(t.find("x=14, y=0.3 (IS 300.00) | no OOS ficou melhor que 100% das combinacoes\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\nPBO (chance de overfitting): 33% -> atencao\n"), std::string::npos) << t;

  // An empty trade count never reaches the minimum: that pass is not chosen.
  const auto t2 = tabela({"pf", "trades", "x"}, {{"5", "", 10}, {"1", 300, 50}});
  // The two values of x are neighbours on the axis however far apart, so score and mean tie at 3
  // and the own value 5 decides. With a minimum of 100 the empty count rules that pass out.
  EXPECT_EQ(escolher_plato(t2, {"x"}, "pf")->rotulo, 0);
  EXPECT_EQ(escolher_plato(t2, {"x"}, "pf", 100)->rotulo, 1);
  EXPECT_EQ(veredito(r, Json(), true)["itens"][1], (Json{{"regra", "pbo"}, {"valor", 1.0 / 3}, {"status", "atencao"}}));
}

// --- end to end over a queue ----------------------------------------------------------

namespace {

// An optimization result sheet as the tester writes it (Excel 2003 XML): the
// ten tester columns, then x and y.
std::string planilha_xml(const std::vector<std::vector<double>>& passes) {
  std::string s =
      "<?xml version=\"1.0\"?>\r\n<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\" "
      "xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\">\r\n<Worksheet ss:Name=\"Tester Optimizator Results\">"
      "\r\n<Table>\r\n";
  // Writes one sheet row with a single cell type: "String" for the headings and "Number" for the
  // passes.
  auto linha = [&](const std::vector<std::string>& cels, const char* tipo) {
    s += "<Row>\r\n";
    for (const auto& c : cels) s += std::string("<Cell><Data ss:Type=\"") + tipo + "\">" + c + "</Data></Cell>\r\n";
    s += "</Row>\r\n";
  };
  linha({"Pass", "Result", "Profit", "Expected Payoff", "Profit Factor", "Recovery Factor", "Sharpe Ratio", "Custom",
         "Equity DD %", "Trades", "x", "y"},
        "String");
  for (const auto& p : passes) {
    std::vector<std::string> cels;
    // Ten significant digits, so a profit divided by 300 is shortened in the sheet. The checks use
    // columns whose values fit exactly.
    for (double v : p) cels.push_back(formato_g(v, 10));
    linha(cels, "Number");
  }
  s += "</Table>\r\n</Worksheet>\r\n</Workbook>\r\n";
  return s;
}

// The sheet of the 3 x 3 grid x in {10, 12, 14}, y in {1, 2, 3}, passes 1 to 9
// in that order, with recovery factor rf[k] and profit 100 * (rf[k] - lucro0).
std::string planilha_grade(const std::vector<double>& rf, double lucro0) {
  std::vector<std::vector<double>> passes;
  for (int k = 0; k < 9; ++k) {
    // `lucro0` shifts the profit without changing the factor, so a sheet can contain losing passes
    // whose rank is still set by `rf`.
    double lucro = 100 * (rf[k] - lucro0);
    passes.push_back({static_cast<double>(k + 1), rf[k], lucro, lucro / 300, 1.5, rf[k], 0.1, 0, 5, 300,
                      10.0 + 2 * (k / 3), 1.0 + (k % 3)});
  }
  return planilha_xml(passes);
}

// A tester report with one round trip per entry of `resultados`, a day apart
// from `inicio`.
std::string relatorio_htm(const std::string& inicio, const std::vector<double>& resultados) {
  std::string s =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\r\n<html>\r\n<head>\r\n"
      "<title>Strategy Tester Report</title>\r\n</head>\r\n<body>\r\n<div align=\"center\">\r\n<table>\r\n"
      "   <tr align=\"center\">\r\n      <td colspan=\"13\"><div><b>Strategy Tester Report</b><br></div></td>\r\n   </tr>\r\n"
      "   <tr align=\"right\">\r\n      <td nowrap colspan=\"3\">Symbol:</td>\r\n"
      "      <td nowrap colspan=\"10\" align=\"left\"><b>EURUSD</b></td>\r\n   </tr>\r\n"
      "</table>\r\n<table>\r\n   <tr align=\"center\">\r\n      <th colspan=\"13\"><div><b>Deals</b></div></th>\r\n   </tr>\r\n"
      "   <tr align=\"center\" bgcolor=\"#E5F0FC\">\r\n";
  for (const char* h : {"Time", "Deal", "Symbol", "Type", "Direction", "Volume", "Price", "Order", "Commission", "Swap",
                        "Profit", "Balance", "Comment"})
    s += std::string("      <td nowrap><b>") + h + "</b></td>\r\n";
  s += "   </tr>\r\n";
  double saldo = 10000;
  Data d = _d(inicio);
  std::int64_t dia = dias_de_data(d.ano, d.mes, d.dia);
  // Appends one deal, row by row, and keeps a running balance. The first row is the deposit, so it
  // has neither symbol nor volume.
  auto negocio = [&](int n, const char* tipo, const char* dir, double lucro, int hora) {
    Data x = DataHora::de_dias(dia).data();
    char buf[512];
    saldo += lucro;
    std::snprintf(buf, sizeof buf,
                  "   <tr bgcolor=\"#F7F7F7\" align=right><td>%04d.%02d.%02d %02d:00:00</td><td>%d</td><td>%s</td>"
                  "<td>%s</td><td>%s</td><td>%s</td><td>1.10000</td><td>%d</td><td>0.00</td><td>0.00</td><td>%.2f</td>"
                  "<td>%.2f</td><td></td></tr>\r\n",
                  x.ano, x.mes, x.dia, hora, n, n == 1 ? "" : "EURUSD", tipo, dir, n == 1 ? "" : "0.10", n, lucro,
                  saldo);
    s += buf;
  };
  negocio(1, "balance", "", 10000, 0);
  saldo = 10000;
  int n = 2;
  for (double r : resultados) {
    ++dia;
    // A round trip is two deals on the same day, in at 10:00 with no profit and out at 12:00 with
    // the whole result. Deal numbers therefore advance by two.
    negocio(n, "buy", "in", 0, 10);
    negocio(n + 1, "sell", "out", r, 12);
    n += 2;
  }
  s += "</table>\r\n</div>\r\n</body>\r\n</html>\r\n";
  return s;
}

}  // namespace

TEST(PontaAPonta, QuatroJanelasPelaFila) {
  apoio::PastaTemporaria tmp;
  CamposTeste c;
  c.robo = "Experts\\Cruzamento.ex5";
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2019.01.01";
  c.fim = "2021.01.01";
  c.parametros["a"] = Json(1);
  c.parametros["x"] = Faixa{Json(10), Json(2), Json(14)};
  c.parametros["y"] = Faixa{Json(1), Json(1), Json(3)};
  c.otimizacao = 1;
  c.rotulo = "cruz";
  // 24 months with 12 to optimize and 3 to test give four windows and so eight tests for the
  // queue.
  auto [plano, testes] = montar(TesteMT5(c), "wf_cruz", 12, 3);
  ASSERT_EQ(plano.janelas.size(), 4u);
  ASSERT_EQ(testes.size(), 8u);

  Fila fila(tmp / "dados" / "fila.db");
  ASSERT_EQ(fila.adicionar(plano.bateria, testes, "walk-forward"), 8);
  const fs::path arq = caminho_plano(tmp.caminho(), plano.bateria);
  // The plan is saved before any test runs. From here on the analysis works from this file and the
  // queue, not from the objects in memory.
  plano.salvar(arq);

  // The tester's sheets: in sample the plateau lies at (14, 3) in windows 1
  // and 3 and at (10, 1) in 2 and 4; out of sample the choice beats 6 of 8
  // combinations in windows 1 to 3 and only 2 in window 4.
  const std::vector<double> subida = {0, 1, 2, 1, 2, 3, 2, 3, 4}, descida = {4, 3, 2, 3, 2, 1, 2, 1, 0};
  // Each list follows the pass order, so index 8 is (14, 3) and index 0 is (10, 1). In the good
  // sheets the choice has a factor of 6, above six others, and a profit of 100 * (6 - 4) = 200.
  const std::vector<double> fora_bom_14_3 = {0, 1, 2, 3, 4, 5, 7, 8, 6}, fora_bom_10_1 = {6, 0, 1, 2, 3, 4, 5, 7, 8};
  // The choice has a factor of 2 here, above just two of the eight others, which gives the rank
  // 0.25 and a profit of -200.
  const std::vector<double> fora_ruim_10_1 = {2, 0, 1, 3, 4, 5, 6, 7, 8};
  const fs::path pasta_rel = tmp / "dados" / "relatorios" / plano.bateria;
  std::map<std::string, std::string> sheets;
  for (int w = 0; w < 4; ++w) {
    sheets[plano.janelas[w].is_id] = planilha_grade(w % 2 == 0 ? subida : descida, 0);
    sheets[plano.janelas[w].oos_id] =
        planilha_grade(w == 3 ? fora_ruim_10_1 : (w % 2 == 0 ? fora_bom_14_3 : fora_bom_10_1), 4);
  }
  // Plays the part of a worker: take a test, write its sheet, report it as done. The loop ends
  // when the queue has nothing left to hand out.
  while (auto r = fila.reservar("T1")) {
    fs::path p = pasta_rel / (r->id + ".xml");
    apoio::escrever(p, sheets.at(r->id));
    fila.concluir(*r, p.string());
  }

  // The analysis: the plan read back, the sheets found through the queue.
  Plano lido = Plano::ler(arq);
  // Maps test id to report path for the finished tests of one battery. A test that is not done is
  // missing from the map and so counts as having no report.
  auto relatorios_de = [&](const std::string& bateria) {
    std::map<std::string, std::string> m;
    for (const auto& l : fila.testes(bateria, std::string("feito"))) m[l["id"]] = l["relatorio"].get<std::string>();
    return m;
  };
  auto feitos = relatorios_de(lido.bateria);
  // No reader is passed, so this is the place where real sheets are parsed from disk.
  auto conf = analisar(lido, [&](const std::string& id) { return feitos.count(id) ? feitos[id] : std::string(); });
  // Saved again after the analysis, because the choices and confirmation ids are needed when the
  // plan is next read. Without this the last stage would find no confirmations.
  lido.salvar(arq);
  ASSERT_EQ(conf.size(), 4u);
  // The confirmations go into a battery of their own, with "_oos" added to the name, so they stay
  // apart from the optimizations.
  EXPECT_EQ(fila.adicionar(lido.bateria + "_oos", conf), 4);
  const char* escolhas[] = {"{\"x\": 14, \"y\": 3}", "{\"x\": 10, \"y\": 1}", "{\"x\": 14, \"y\": 3}",
                            "{\"x\": 10, \"y\": 1}"};
  const double ranks[] = {0.75, 0.75, 0.75, 0.25};
  for (int w = 0; w < 4; ++w) {
    const Janela& j = lido.janelas[w];
    EXPECT_EQ(escrever_json(j.escolha), escolhas[w]) << w;
    EXPECT_EQ(j.nota_is, 3.0);
    // Both plateaus sit in a corner whose neighbours are 2, 3, 3 and 4, so the score is 3.0, while
    // the profit is that of the chosen pass itself, 100 * 4.
    EXPECT_EQ(j.lucro_is, 400.0);
    EXPECT_EQ(j.lucro_oos_otim, w == 3 ? -200.0 : 200.0);
    EXPECT_EQ(j.rank_oos, ranks[w]);
    EXPECT_EQ(conf[w].rotulo, "cruz_wf0" + std::to_string(w + 1) + "_oos_escolha");
    EXPECT_EQ(j.confirmacao_id, conf[w].id());
  }

  // The confirmations run; their reports hold the out-of-sample trades.
  const std::vector<std::vector<double>> resultados = {{150, -50}, {150, -50}, {150, -50}, {-100, 20}};
  while (auto r = fila.reservar("T1")) {
    // Finds the window by id, so the test does not depend on the order in which the queue hands
    // the confirmations out.
    size_t w = 0;
    while (conf[w].id() != r->id) ++w;
    fs::path p = tmp / "dados" / "relatorios" / (lido.bateria + "_oos") / (r->id + ".htm");
    apoio::escrever(p, relatorio_htm(conf[w].inicio, resultados[w]));
    fila.concluir(*r, p.string());
  }
  Plano final = Plano::ler(arq);
  auto confirmados = relatorios_de(final.bateria + "_oos");
  TradesFora trades_oos;
  std::vector<Trade> juntos;
  for (const auto& j : final.janelas) {
    auto lista = trades(ler_relatorio(confirmados.at(j.confirmacao_id)));
    // The trades are copied here first, because the next line moves the list away.
    juntos.insert(juntos.end(), lista.begin(), lista.end());
    trades_oos.emplace_back(j.confirmacao_id, std::move(lista));
  }
  Json r = resumo(final, &trades_oos);
  EXPECT_EQ(r["janelas"], 4);
  EXPECT_EQ(r["janelas_com_escolha"], 4);
  EXPECT_EQ(r["pbo"], 0.25);
  EXPECT_EQ(r["janelas_oos_positivas"], 3);
  double is_ano = 0, oos_ano = 0;
  for (const auto& j : final.janelas) {
    // Dividing by 4 in each step builds the mean over the four windows, the same form that
    // `resumo` uses for the WFE.
    is_ano += j.lucro_is / _anos(j.is_inicio, j.is_fim) / 4;
    oos_ano += j.lucro_oos_otim / _anos(j.oos_inicio, j.oos_fim) / 4;
  }
  EXPECT_NEAR(r["wfe"].get<double>(), oos_ano / is_ano, 1e-12);
  EXPECT_EQ(r["oos_trades"], 8);
  EXPECT_EQ(r["oos_lucro"], 220.0);
  // The curve runs 150, 100, 250, 200, 350, 300, 200, 220, so the deepest fall is from 350 to 200.
  EXPECT_EQ(r["oos_dd"], 150.0);
  // 220 / 150 = 1.4667, rounded to two places. The PF is 470 of gains over 250 of losses, 1.88.
  EXPECT_EQ(r["oos_ret_dd"], 1.47);
  EXPECT_EQ(r["oos_pf"], 1.88);
  std::string t = texto(final, r);
  EXPECT_NE(t.find("   4: otimiza 2019.10.01-2020.10.01, testa 2020.10.01-2021.01.01: x=10, y=1 (IS 400.00, OOS -200.00)"
                   " | no OOS ficou melhor que 25% das combinacoes"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("PBO (chance de overfitting): 25% -> bom"), std::string::npos);
  EXPECT_NE(t.find("Janelas com lucro fora da amostra: 3 de 4"), std::string::npos);
  EXPECT_NE(t.find("Curva so com os periodos fora da amostra: lucro 220.00, DD 150.00, Ret/DD 1.47, PF 1.88, 8 trades"),
            std::string::npos);

  // The metrics are computed over the trades in order of their exit; a stable sort keeps trades
  // with the same exit in report order.
  std::stable_sort(juntos.begin(), juntos.end(), [](const Trade& a, const Trade& b) { return a.saida < b.saida; });
  Json m = calcular(juntos);
  Json v = veredito(r, m, true);
  EXPECT_EQ(v["itens"][0]["status"], "ok");
  EXPECT_EQ(v["itens"][1]["status"], "ok");
  EXPECT_EQ(v["itens"][2]["valor"], 0.75);
  EXPECT_EQ(v["itens"][3]["valor"], m["ret_dd"]);
  EXPECT_EQ(v["itens"][4]["status"], "ok");
  // The level hangs on Ret/DD alone, since the other rules pass: from 2.0 up the plan passes,
  // below that it needs attention.
  EXPECT_EQ(v["nivel"], m["ret_dd"].get<double>() >= 2.0 ? "passou" : "atencao");
  Json e = estabilidade(final);
  // The choice flips between the two ends of the range, so three changes and a usage of 4 / 4 are
  // the worst stability this grid can show.
  EXPECT_EQ(escrever_json(e[0]["valores"]), "[14, 10, 14, 10]");
  EXPECT_EQ(e[0]["trocas"], 3);
  EXPECT_EQ(e[0]["uso_faixa"], 1.0);

  // The overfit context finds this walk-forward for the robot and symbol.
  overfit::Contexto ctx = overfit::Contexto::montar(fila.testes(), {}, arq.parent_path());
  // The robot is given with another folder and in lower case, and it must still be matched to the
  // plan's "Experts\\Cruzamento.ex5".
  Json reg = ctx.walkforward(Json("C:\\MT5\\cruzamento.ex5"), Json("EURUSD"));
  EXPECT_EQ(reg["bateria"], "wf_cruz");
  EXPECT_EQ(reg["pbo"], 0.25);
  EXPECT_EQ(reg["estabilidade"], 1.0);
  Json mw = overfit::medir_walkforward(final, r, m["trades"]);
  EXPECT_EQ(mw["itens"][3]["valor"], 4.0);
  EXPECT_EQ(mw["usadas"], 4);
}
