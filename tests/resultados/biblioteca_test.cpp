// The results library, its filter rules, best versions and text reports.
#include "quorvex/resultados/biblioteca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/banco.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/otimizacao.hpp"

namespace fs = std::filesystem;
using namespace quorvex;
using namespace quorvex::biblioteca;

namespace {

// Infinity is a legal metric here: the filter compares it like a number, while guardar stores it
// as 1e12.
constexpr double INF = std::numeric_limits<double>::infinity();

// A table whose columns are the keys of the rows, in first-seen order.
TabelaBiblioteca tabela(std::vector<Json> linhas, std::vector<std::string> colunas = {}) {
  // Columns passed in keep their places and the rows' keys are appended only when missing, so a
  // row that lacks a key doesn't remove the column from the table.
  TabelaBiblioteca t;
  t.colunas = std::move(colunas);
  for (const auto& l : linhas)
    for (auto it = l.begin(); it != l.end(); ++it)
      if (!t.tem_coluna(it.key())) t.colunas.push_back(it.key());
  // Moved only after the loop above has read the keys; moving earlier would leave nothing to
  // collect columns from.
  t.linhas = std::move(linhas);
  return t;
}

// Ids in row order, so ElementsAre on the result checks sorting as well as membership. Each row
// needs a text id.
std::vector<std::string> ids(const TabelaBiblioteca& t) {
  std::vector<std::string> r;
  for (const auto& l : t.linhas) r.push_back(l["teste"].get<std::string>());
  return r;
}

// Works only on rejected rows, since motivo is the column the filter adds to them; the order
// matches that of ids on the same table.
std::vector<std::string> motivos(const TabelaBiblioteca& t) {
  std::vector<std::string> r;
  for (const auto& l : t.linhas) r.push_back(l["motivo"].get<std::string>());
  return r;
}

// A row that meets the default rules.
Json boa(const std::string& id, double ret_dd = 5.0, double dd = 100.0) {
  // Passes with trades 300 >= 200, pf 1.8 >= 1.4, ret_dd_ano 2.0 >= 1.4 and anos_negativos 0 <= 1.
  // The defaults set no limit on ret_dd and dd, so these two parameters change the ranking and not
  // the verdict. Raising a default limit above these numbers would break many tests below.
  return Json::object({{"teste", id},
                       {"bateria", "b1"},
                       {"robo", "R"},
                       {"trades", 300.0},
                       {"pf", 1.8},
                       {"dd", dd},
                       {"ret_dd", ret_dd},
                       {"ret_dd_ano", 2.0},
                       {"anos_negativos", 0.0}});
}

}  // namespace

// ---------------------------------------------------------------------------
// Rules file

TEST(Regras, ArquivoAusenteGanhaOsPadroesComCrlfEInteiroDeUmaVez) {
  apoio::PastaTemporaria d;
  // Neither dados nor sub exists yet, so reading the rules has to create the folders as well as
  // the file.
  fs::path arq = d / "dados/sub/filtro.json";
  Json r = regras(arq);
  EXPECT_EQ(r, REGRAS_PADRAO);
  std::vector<std::string> chaves;
  for (auto it = r.begin(); it != r.end(); ++it) chaves.push_back(it.key());
  EXPECT_THAT(chaves, ::testing::ElementsAre("_comentario", "min_trades", "min_ret_dd_ano", "min_pf", "min_ret_dd",
                                             "max_anos_negativos", "min_folga", "min_recente_ret_dd", "min_recente_pf",
                                             "max_dd"));

  std::string bytes = apoio::ler(arq);
  // Stops here on a shorter file, so that the byte checks below have something to look at.
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF");
  // The wording of _comentario is left free; from min_trades to the last byte the text is fixed,
  // including how 1.4 and null are written, the two-space indent and the closing CRLF.
  std::string resto = bytes.substr(bytes.find("\"min_trades\""));
  EXPECT_EQ(resto,
            "\"min_trades\": 200,\r\n"
            "  \"min_ret_dd_ano\": 1.4,\r\n"
            "  \"min_pf\": 1.4,\r\n"
            "  \"min_ret_dd\": null,\r\n"
            "  \"max_anos_negativos\": 1,\r\n"
            "  \"min_folga\": null,\r\n"
            "  \"min_recente_ret_dd\": null,\r\n"
            "  \"min_recente_pf\": null,\r\n"
            "  \"max_dd\": null\r\n"
            "}\r\n");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(bytes.rfind("{\r\n  \"_comentario\": \"", 0), 0u);
  // No lone LF anywhere, and the temporary sibling is gone.
  EXPECT_EQ(substituir(bytes, "\r\n", "").find('\n'), std::string::npos);
  int arquivos = 0;
  for (const auto& e : fs::directory_iterator(arq.parent_path())) ++arquivos, (void)e;
  EXPECT_EQ(arquivos, 1);

  // Deleted by the user: written again at the next read.
  fs::remove(arq);
  EXPECT_EQ(regras(arq), REGRAS_PADRAO);
  // The second write must give the same bytes as the first, so the file's content can't depend on
  // when it was created.
  EXPECT_EQ(apoio::ler(arq), bytes);
}

// The file is laid over the defaults key by key. An explicit null replaces a default, which
// switches the rule off, and so differs from leaving the key out, which keeps the default. Keys
// the defaults don't know are kept too.
TEST(Regras, ChavesDoArquivoPorCimaDosPadroes) {
  struct Caso {
    std::string arquivo;
    std::string chave;
    Json esperado;
    bool no_fim;  // a new key goes after the defaults
  };
  std::vector<Caso> casos = {
      {"{}", "min_pf", 1.4, false},
      {"{\"min_pf\": null}", "min_pf", nullptr, false},
      {"{\"max_overfit\": 50}", "max_overfit", 50, true},
      {"\xEF\xBB\xBF{\"min_trades\": 100}", "min_trades", 100, false},
      {"{\"_nota\": [1, 2]}", "_nota", Json::array({1, 2}), true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.arquivo);
    apoio::PastaTemporaria d;
    apoio::escrever(d / "filtro.json", c.arquivo);
    Json r = regras(d / "filtro.json");
    EXPECT_EQ(r[c.chave], c.esperado);
    // An overridden key must not be counted twice: only a key new to the defaults makes the object
    // one larger.
    EXPECT_EQ(r.size(), REGRAS_PADRAO.size() + (c.no_fim ? 1 : 0));
    // Key order is part of the result. Overriding min_pf leaves max_dd last, while max_overfit
    // lands after it.
    std::string ultima = (--r.end()).key();
    EXPECT_EQ(ultima, c.no_fim ? c.chave : "max_dd");
    EXPECT_EQ(apoio::ler(d / "filtro.json"), c.arquivo);  // never rewritten
  }
}

TEST(Regras, ArquivoRuimFalhaSemSerSubstituido) {
  struct Caso {
    std::string conteudo;
    bool decodificacao;
  };
  // Covers cut-off JSON, then valid JSON that isn't an object (number, null, array), then the byte
  // FF, which can't occur in UTF-8. The last one must raise the decoding error and not the JSON
  // one.
  for (const Caso& c : {Caso{"{\"min_pf\": ", false}, Caso{"12", false}, Caso{"null", false},
                        Caso{"[1]", false}, Caso{"{\"a\": \"\xFF\"}", true}}) {
    SCOPED_TRACE(c.conteudo);
    apoio::PastaTemporaria d;
    apoio::escrever(d / "filtro.json", c.conteudo);
    if (c.decodificacao)
      EXPECT_THROW(regras(d / "filtro.json"), ErroDecodificacao);
    else
      EXPECT_THROW(regras(d / "filtro.json"), ErroJSON);
    // The failed read must leave the file as it was; falling back to writing the defaults would
    // destroy the user's own rules.
    EXPECT_EQ(apoio::ler(d / "filtro.json"), c.conteudo);
  }
}

// ---------------------------------------------------------------------------
// Filtering

TEST(Filtrar, MotivosDeCadaRegraNaOrdemDoCatalogo) {
  // Each case names just what departs from a passing row and from the default rules, so the
  // expected reason comes from that change alone.
  struct Caso {
    const char* nome;
    Json linha;   // over boa("t")
    Json regras;  // over the defaults
    std::string motivo;  // "" = approved
  };
  // Limits are inclusive: 200 trades pass a minimum of 200, 199 don't. Null, NaN and unreadable
  // text count as missing and are rejected once per active rule, hence the repeated reason when pf
  // has both a minimum and a maximum. Text that reads as a number is compared, so "1.2" gives pf <
  // 1.4. Reasons print the limit with its own number form: 3 stays 3, 2.0 stays 2.0. A rule whose
  // column the table lacks is skipped.
  std::vector<Caso> casos = {
      {"200 trades passa", {{"trades", 200.0}}, Json::object(), ""},
      {"199 trades", {{"trades", 199.0}}, Json::object(), "trades < 200"},
      {"limite 0 vale", {{"anos_negativos", 1.0}}, {{"max_anos_negativos", 0}}, "anos_negativos > 0"},
      {"pf ausente", {{"pf", nullptr}}, Json::object(), "sem dado de pf"},
      {"pf nan", {{"pf", std::nan("")}}, Json::object(), "sem dado de pf"},
      {"pf texto", {{"pf", "abc"}}, Json::object(), "sem dado de pf"},
      {"pf texto numerico", {{"pf", "1.2"}}, Json::object(), "pf < 1.4"},
      {"pf min e max", {{"pf", nullptr}}, {{"max_pf", 3}}, "sem dado de pf; sem dado de pf"},
      {"pf infinito passa", {{"pf", INF}}, Json::object(), ""},
      {"pf infinito e max", {{"pf", INF}}, {{"max_pf", 3}}, "pf > 3"},
      {"menos infinito", {{"pf", -INF}}, Json::object(), "pf < 1.4"},
      {"min_pf desligado", {{"pf", 0.5}}, {{"min_pf", nullptr}}, ""},
      {"ordem do catalogo", {{"trades", 10.0}, {"pf", 1.0}, {"anos_negativos", 3.0}, {"folga", nullptr}},
       {{"min_folga", 0}},
       "trades < 200; pf < 1.4; anos_negativos > 1; sem dado de folga"},
      {"fracao inteira", {{"ret_dd", 1.0}}, {{"min_ret_dd", 2.0}}, "ret_dd < 2.0"},
      {"fracao pequena", {{"lucro", 0.0}}, {{"min_lucro", 1e-05}}, "lucro < 1e-05"},
      {"fracao grande", {{"lucro", 0.0}}, {{"min_lucro", 1e16}}, "lucro < 1e+16"},
      {"chave sem coluna do catalogo", {{"pf", 1.0}}, {{"min_pf", nullptr}, {"min_xyz", 5}, {"_x", 9}}, ""},
      {"coluna fora da tabela", Json::object(), {{"min_sharpe", 1}}, ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // Later values win: the case's fields replace those of the base row, or are added when new,
    // and the rules below are built the same way.
    Json l = boa("t");
    for (auto it = c.linha.begin(); it != c.linha.end(); ++it) l[it.key()] = it.value();
    Json r = REGRAS_PADRAO;
    for (auto it = c.regras.begin(); it != c.regras.end(); ++it) r[it.key()] = it.value();
    auto res = filtrar(tabela({l}), r);
    if (c.motivo.empty()) {
      EXPECT_EQ(res.aprovados.linhas.size(), 1u);
      EXPECT_TRUE(res.reprovados.linhas.empty());
    } else {
      // Fatal on purpose, since the next line indexes row 0.
      ASSERT_EQ(res.reprovados.linhas.size(), 1u);
      EXPECT_EQ(res.reprovados.linhas[0]["motivo"], c.motivo);
      EXPECT_TRUE(res.aprovados.linhas.empty());
    }
  }
}

TEST(Filtrar, OverfitSemNotaPassaEComNotaAltaReprova) {
  // A null overfit passes here, where a null pf would be rejected as missing data: a test without
  // a score isn't punished for it.
  Json sem = boa("sem");
  sem["overfit"] = nullptr;
  Json alto = boa("alto");
  alto["overfit"] = 70;
  Json baixo = boa("baixo");
  baixo["overfit"] = 20;
  Json r = REGRAS_PADRAO;
  r["max_overfit"] = 66;
  auto res = filtrar(tabela({sem, alto, baixo}), r);
  // Order is left open because both rows tie on ret_dd 5 and dd 100; the ranking has its own test.
  EXPECT_THAT(ids(res.aprovados), ::testing::UnorderedElementsAre("sem", "baixo"));
  EXPECT_THAT(motivos(res.reprovados), ::testing::ElementsAre("overfit > 66"));

  // A table without the overfit annotation skips the overfit rules.
  Json r2 = REGRAS_PADRAO;
  r2["min_overfit"] = 50;
  EXPECT_EQ(filtrar(tabela({boa("x")}), r2).aprovados.linhas.size(), 1u);
}

// Approved rows go by ret_dd from high to low, then dd from low to high, with missing values after
// present ones and full ties in input order. Rejected rows are not sorted.
TEST(Filtrar, AprovadosPorRetDdDepoisDdEReprovadosNaOrdemDeEntrada) {
  std::vector<Json> linhas = {boa("a", 3.0, 200.0), boa("b", 5.0, 300.0), boa("c", 5.0, 100.0),
                              boa("d", 3.0, 200.0)};
  Json sem_ret = boa("e");
  sem_ret["ret_dd"] = nullptr;
  Json sem_dd = boa("f", 5.0);
  sem_dd["dd"] = nullptr;
  Json ruim1 = boa("g");
  ruim1["trades"] = 1.0;
  Json ruim2 = boa("h");
  ruim2["pf"] = 1.0;
  // Inserting at the front gives the input order e, h, f, g, a, b, c, d, numbered 0 to 7. The row
  // without ret_dd comes first here and must still end up last.
  linhas.insert(linhas.begin(), {sem_ret, ruim2, sem_dd, ruim1});
  Json r = REGRAS_PADRAO;
  auto res = filtrar(tabela(linhas), r);
  // c and b share ret_dd 5 and c has the smaller dd; f has the same 5 but no dd, so it follows
  // them. a and d tie fully and keep their order; e has no ret_dd.
  EXPECT_THAT(ids(res.aprovados), ::testing::ElementsAre("c", "b", "f", "a", "d", "e"));
  EXPECT_THAT(ids(res.reprovados), ::testing::ElementsAre("h", "g"));
  // The reason column is appended to the rejected side only; the approved side keeps the input's
  // columns.
  EXPECT_EQ(res.reprovados.colunas.back(), "motivo");
  EXPECT_FALSE(res.aprovados.tem_coluna("motivo"));
  // Copies keep every column.
  EXPECT_EQ(res.aprovados.colunas, tabela(linhas).colunas);
  EXPECT_EQ(res.aprovados.linhas[0], boa("c", 5.0, 100.0));

  // The row-number form splits and orders the same way, reasons aligned.
  auto idx = filtrar_indices(tabela(linhas), r);
  // The numbers are positions in the input table, not ranks: 6, 5, 2, 4, 7, 0 are c, b, f, a, d,
  // e.
  EXPECT_THAT(idx.aprovados, ::testing::ElementsAre(6, 5, 2, 4, 7, 0));
  EXPECT_THAT(idx.reprovados, ::testing::ElementsAre(1, 3));
  // Reason k belongs to rejected row number k, so the two lists must have equal length before they
  // are read together.
  ASSERT_EQ(idx.motivos.size(), 2u);
  EXPECT_EQ(idx.motivos[0], res.reprovados.linhas[0]["motivo"]);
  EXPECT_EQ(idx.motivos[1], res.reprovados.linhas[1]["motivo"]);
}

TEST(Filtrar, TabelaVaziaELimiteQueNaoENumero) {
  TabelaBiblioteca vazia;
  // With no rows to take keys from, the columns must come from the table itself, and motivo must
  // appear even when nothing was rejected.
  vazia.colunas = COLUNAS;
  auto res = filtrar(vazia, REGRAS_PADRAO);
  EXPECT_TRUE(res.aprovados.linhas.empty());
  EXPECT_TRUE(res.reprovados.linhas.empty());
  EXPECT_TRUE(res.reprovados.tem_coluna("motivo"));
  EXPECT_EQ(res.aprovados.colunas, COLUNAS);

  // A limit has to be a real number. The text "200" isn't converted, unlike a text in a row's
  // cell, and true isn't taken as 1.
  for (Json ruim : {Json("200"), Json(true), Json::array({1})}) {
    Json r = REGRAS_PADRAO;
    r["min_trades"] = ruim;
    EXPECT_THROW(filtrar(tabela({boa("a")}), r), ErroValor);
  }
}

TEST(FiltrarTudo, ForaDaAmostraSoPelaRegraPropria) {
  // An out-of-sample row, recognised by its battery's _fora ending. It has 50 trades and no pf, so
  // the default rules would reject it; it passes because only ret_dd >= 2.0 is asked of it.
  Json fora_boa = Json::object({{"teste", "f1"}, {"bateria", "x_fora"}, {"trades", 50.0}, {"ret_dd", 2.5}, {"dd", 10.0}});
  Json fora_ruim = fora_boa;
  fora_ruim["teste"] = "f2";
  fora_ruim["ret_dd"] = 1.9;
  Json fora_sem = fora_boa;
  fora_sem["teste"] = "f3";
  fora_sem["ret_dd"] = nullptr;
  Json nao_e_fora = fora_boa;  // "_fora" followed by more text
  nao_e_fora["teste"] = "n1";
  nao_e_fora["bateria"] = "x_fora2";
  // Good by the defaults, but rejected below because min_ret_dd is raised to 100.
  Json normal = boa("n2", 3.0);
  Json normal_ruim = boa("n3");
  normal_ruim["pf"] = 1.0;
  Json r = REGRAS_PADRAO;
  // The same limit applied to f1, whose ret_dd is 2.5, would reject it, so its approval proves
  // that the two rule sets stay apart.
  r["min_ret_dd"] = 100;  // never reaches the out-of-sample rows

  auto res = filtrar_tudo(tabela({fora_ruim, normal, fora_boa, nao_e_fora, normal_ruim, fora_sem}), r);
  EXPECT_THAT(ids(res.aprovados), ::testing::ElementsAre("f1"));
  // Rejected regular rows come first and out-of-sample ones after them, each part in input order:
  // f2 is the first input row yet comes fourth.
  EXPECT_THAT(ids(res.reprovados), ::testing::ElementsAre("n2", "n1", "n3", "f2", "f3"));
  EXPECT_EQ(res.reprovados.linhas[3]["motivo"], "ret_dd < 2.0");
  EXPECT_EQ(res.reprovados.linhas[4]["motivo"], "sem dado de ret_dd");
  // Treated as a regular row, n1 collects one reason per failed rule. The order is the
  // catalogue's, with ret_dd before ret_dd_ano, while the rules object lists them the other way
  // round.
  EXPECT_EQ(res.reprovados.linhas[1]["motivo"],
            "trades < 200; sem dado de pf; ret_dd < 100; sem dado de ret_dd_ano; sem dado de anos_negativos");
  EXPECT_EQ(res.reprovados.linhas[2]["motivo"], "pf < 1.4; ret_dd < 100");

  // Both approved parts are sorted together; ties keep regular rows first.
  Json f = fora_boa;
  f["ret_dd"] = 6.0;
  Json g = fora_boa;
  g["teste"] = "g";
  g["ret_dd"] = 3.0;
  g["dd"] = 100.0;
  // The approved parts are merged by rank: the out-of-sample f1 leads with 6.0, the regular b
  // follows with 4.0, and a and g tie on ret_dd 3.0 and dd 100.
  auto res2 = filtrar_tudo(tabela({f, boa("a", 3.0), g, boa("b", 4.0)}), REGRAS_PADRAO);
  EXPECT_THAT(ids(res2.aprovados), ::testing::ElementsAre("f1", "b", "a", "g"));

  // No out-of-sample row, no battery column, empty table: plain filtrar.
  EXPECT_EQ(ids(filtrar_tudo(tabela({boa("a"), boa("b", 9.0)}), r).reprovados).size(), 2u);
  // Without a battery there is nothing that could mark the row as out-of-sample, so it falls under
  // the regular rules.
  Json sem_bateria = boa("s");
  sem_bateria.erase("bateria");
  // Uses the defaults because r still asks for ret_dd >= 100, which this row's 5.0 wouldn't meet.
  EXPECT_EQ(filtrar_tudo(tabela({sem_bateria}), REGRAS_PADRAO).aprovados.linhas.size(), 1u);
  EXPECT_TRUE(filtrar_tudo(TabelaBiblioteca{}, r).reprovados.tem_coluna("motivo"));
}

TEST(FiltrarTudo, RegrasDaLinhaEEFora) {
  Json r = REGRAS_PADRAO;
  // Addresses are compared, not contents: the function returns a reference to the rules it was
  // given or to REGRAS_FORA. The caller must therefore keep its rules alive while using the
  // result.
  EXPECT_EQ(&regras_da_linha(Json::object({{"bateria", "abc_fora"}}), r), &REGRAS_FORA);
  EXPECT_EQ(&regras_da_linha(Json::object({{"bateria", "abc"}}), r), &r);
  // A missing or null battery falls back to the regular rules instead of failing.
  EXPECT_EQ(&regras_da_linha(Json::object({{"teste", "x"}}), r), &r);
  EXPECT_EQ(&regras_da_linha(Json::object({{"bateria", nullptr}}), r), &r);
  // The suffix alone is enough, it must stand at the very end, and the match is case-sensitive.
  EXPECT_TRUE(e_fora("_fora"));
  EXPECT_FALSE(e_fora("a_fora_b"));
  EXPECT_FALSE(e_fora("a_FORA"));
  EXPECT_FALSE(e_fora(nullptr));
}

// ---------------------------------------------------------------------------
// Best versions

TEST(MarcarMelhores, MelhorVersaoPorRoboEBateria) {
  // The two metrics are passed as Json so that a row can carry null or text in place of a number.
  auto v = [](std::string id, std::string robo, std::string bat, Json ret_ano, Json dd) {
    return Json::object({{"teste", id}, {"robo", robo}, {"bateria", bat}, {"ret_dd_ano", ret_ano}, {"dd", dd}});
  };
  // A group is one robot in one battery. The highest ret_dd_ano wins and a lower dd breaks ties:
  // a2 and a3 both have 3.4, and a3 wins with 800 against 1200. The text "x" counts as no value.
  // n2 wins with 0.1 in spite of its much larger dd, because a value outranks none.
  auto t = marcar_melhores(tabela({
      v("a1", "A", "b1", 3.1, 900.0), v("a2", "A", "b1", 3.4, 1200.0), v("a3", "A", "b1", 3.4, 800.0),
      v("e1", "E", "b1", 2.0, 5.0), v("e2", "E", "b1", 2.0, 5.0),     // full tie: first wins
      v("a4", "A", "b2", 1.0, 1.0),                                    // same robot, other battery
      v("m1", "M", "b1", nullptr, 1.0), v("m2", "M", "b1", "x", 2.0),  // no value in the group
      v("n1", "N", "b1", nullptr, 1.0), v("n2", "N", "b1", 0.1, 99.0),  // a value beats none
  }));
  EXPECT_EQ(t.colunas.back(), "versoes");
  EXPECT_EQ(t.colunas[t.colunas.size() - 2], "melhor");
  std::vector<std::pair<std::string, bool>> melhor;
  std::vector<std::int64_t> versoes;
  for (const auto& l : t.linhas) {
    melhor.emplace_back(l["teste"], l["melhor"].get<bool>());
    versoes.push_back(l["versoes"].get<std::int64_t>());
  }
  using P = std::pair<std::string, bool>;
  // Exactly one row per group is marked, even in group M where no row has a usable ret_dd_ano.
  EXPECT_THAT(melhor, ::testing::ElementsAre(P{"a1", false}, P{"a2", false}, P{"a3", true}, P{"e1", true},
                                             P{"e2", false}, P{"a4", true}, P{"m1", true}, P{"m2", false},
                                             P{"n1", false}, P{"n2", true}));
  // versoes is the size of the group repeated on each of its rows; rows without a value are
  // counted too, which is why m1 and n1 show 2.
  EXPECT_THAT(versoes, ::testing::ElementsAre(3, 3, 3, 2, 2, 1, 2, 2, 2, 2));
  // The input keeps its columns; the copy adds nothing else.
  EXPECT_EQ(t.linhas[0].size(), 7u);
}

TEST(MarcarMelhores, TabelaVaziaGanhaAsColunas) {
  TabelaBiblioteca vazia;
  vazia.colunas = {"teste", "robo"};
  // Both columns are added without any row, so code that reads them needs no special case for an
  // empty table.
  auto t = marcar_melhores(vazia);
  EXPECT_THAT(t.colunas, ::testing::ElementsAre("teste", "robo", "melhor", "versoes"));
  EXPECT_TRUE(t.linhas.empty());
}

// ---------------------------------------------------------------------------
// Text reports

TEST(Textos, CatalogoIgualAoGuardado) {
  std::string t = texto_catalogo();
  // Compared in full with the stored text, so a change to the catalogue's wording or spacing needs
  // the stored file changed with it.
  EXPECT_EQ(t, apoio::ler(apoio::dados("biblioteca/catalogo.txt")));
  auto linhas = dividir(t, "\n");
  ASSERT_EQ(linhas.size(), 29u);
  // Starts at 1 because the first line doesn't follow the column layout checked here.
  for (std::size_t i = 1; i < linhas.size(); ++i) {
    // Columns are counted in characters, not bytes: an accented letter takes two bytes in UTF-8
    // and would shift the positions below.
    std::u32string u = para_u32(linhas[i]);
    EXPECT_EQ(de_u32(u.substr(57, 6)), " SQX: ") << linhas[i];
    EXPECT_NE(u[90], U' ') << linhas[i];  // the how-computed text at the 91st character
    EXPECT_EQ(u[89], U' ') << linhas[i];
  }
}

TEST(Textos, ResumoIgualAoGuardado) {
  // The first row has a long robot path with folders and fractional metrics; the second has nulls,
  // a loss, a zero average loss and a seven-digit trade count, to exercise the report's formatting
  // at its edges.
  std::vector<Json> ok = {
      Json::object({{"teste", "t1"}, {"robo", "Experts\\Pasta\\Um robo com um nome bem comprido demais.ex5"},
                    {"simbolo", "EURUSD"}, {"ret_dd", 12.345}, {"pf", 1.875}, {"dd", 1234.5}, {"lucro", 15239.116},
                    {"trades", 250.0}, {"ganho_medio", 80.0}, {"perda_media", -45.5}, {"acerto", 0.553},
                    {"acerto_empate", 0.3625}, {"rodado_em", "2024-05-01"}}),
      Json::object({{"teste", "t2"}, {"robo", "Curto.ex5"}, {"simbolo", "XAUUSD.cash"}, {"ret_dd", 2.0},
                    {"pf", nullptr}, {"dd", 100.0}, {"lucro", -3.0}, {"trades", 1234567.0}, {"ganho_medio", 1.0},
                    {"perda_media", 0.0}, {"acerto", 1.0}, {"acerto_empate", 0.0}, {"rodado_em", nullptr}}),
  };
  // These three rows have no fields at all, so the report can take nothing but their number from
  // the rejected table.
  TabelaBiblioteca fora;
  fora.linhas.resize(3);
  Json r = REGRAS_PADRAO;
  r["max_overfit"] = 66;
  r["outra"] = "x";
  EXPECT_EQ(texto(tabela(ok), fora, r), apoio::ler(apoio::dados("biblioteca/resumo.txt")));
}

TEST(Textos, ResumoRegrasELimiteDeLinhas) {
  // A key starting with an underscore is a note and a null limit is switched off, so neither
  // counts and the report says there are no rules.
  Json r = Json::object({{"_c", 1}, {"min_pf", nullptr}});
  TabelaBiblioteca vazia;
  EXPECT_EQ(texto(vazia, vazia, r), "Filtro: sem regras\nAprovados: 0   Reprovados: 0");
  // Only active rules are listed, in the order of the rules object and with each limit written as
  // stored: 200, not 200.0.
  EXPECT_EQ(dividir(texto(vazia, vazia, REGRAS_PADRAO), "\n")[0],
            "Filtro: min_trades=200, min_ret_dd_ano=1.4, min_pf=1.4, max_anos_negativos=1");

  std::vector<Json> muitas;
  // 45 identical rows apart from the id, more than the default limit shows and fewer than the
  // limit of 50 used below.
  for (int i = 0; i < 45; ++i) muitas.push_back(boa("t" + std::to_string(i)));
  auto t = tabela(muitas);
  // Two lines are the head. By default 30 more follow, a limit of 0 leaves the head alone, and 50
  // shows the 45 that exist: 2 + 45 = 47.
  EXPECT_EQ(dividir(texto(t, vazia, REGRAS_PADRAO), "\n").size(), 32u);
  EXPECT_EQ(dividir(texto(t, vazia, REGRAS_PADRAO, 0), "\n").size(), 2u);
  EXPECT_EQ(dividir(texto(t, vazia, REGRAS_PADRAO, 50), "\n").size(), 47u);
}

// ---------------------------------------------------------------------------
// The database

namespace {

// A clock the test sets.
struct RelogioFixo : plataforma::SistemaNativo {
  // Tests move this forward to make time pass; agora is the only call replaced, the rest is
  // inherited from the native system.
  double t = 1700000000.0;
  double agora() override { return t; }
};

// Installs the clock before each test body. TearDown withdraws the pointer while the fixture still
// exists, as the clock is its member and would otherwise be left dangling for later tests.
struct ComRelogio : ::testing::Test {
  RelogioFixo relogio;
  void SetUp() override { plataforma::usar_sistema(&relogio); }
  void TearDown() override { plataforma::usar_sistema(nullptr); }
};

// Reads name and declared type through its own connection, so it sees what is in the file and not
// what a Biblioteca object remembers. In SQLite's table_info, result columns 1 and 2 hold these.
std::vector<std::pair<std::string, std::string>> esquema(const fs::path& arquivo) {
  banco::Conexao con(arquivo, 1);
  auto c = con.preparar("PRAGMA table_info(resultados)");
  std::vector<std::pair<std::string, std::string>> r;
  while (c.passo()) r.emplace_back(c.texto(1), c.texto(2));
  return r;
}

// Gives a null Json when the id isn't stored, so that callers needn't handle the empty list
// themselves.
Json um(const Biblioteca& b, const std::string& id) {
  auto l = b.linhas({id});
  return l.empty() ? Json() : l[0];
}

std::vector<std::string> ids_de(const TabelaBiblioteca& t) {
  std::vector<std::string> r;
  for (const auto& l : t.linhas) r.push_back(l["teste"].get<std::string>());
  return r;
}

}  // namespace

using Banco = ComRelogio;

TEST_F(Banco, AbrirCriaPastasETabelaUmaVez) {
  apoio::PastaTemporaria d;
  fs::path arq = d / "a/b/biblioteca.db";
  Biblioteca b(arq);
  EXPECT_EQ(b.arquivo, arq);
  auto cols = esquema(arq);
  // Fatal, because the loop uses each position to index COLUNAS as well.
  ASSERT_EQ(cols.size(), 51u);
  for (std::size_t i = 0; i < cols.size(); ++i) {
    EXPECT_EQ(cols[i].first, COLUNAS[i]);
    // A column is TEXT when its name is in TEXTO and REAL otherwise. SQLite's type affinity
    // follows the declaration, so it decides how values written to the column are kept.
    EXPECT_EQ(cols[i].second, TEXTO.count(COLUNAS[i]) ? "TEXT" : "REAL") << COLUNAS[i];
  }
  // Opening an existing library must leave its schema alone: no column added twice, no change of
  // order.
  Biblioteca outra(arq);
  EXPECT_EQ(esquema(arq), cols);
  // One table, the key's index, the index of the newest-first order, and
  // the log of changed rows that the copies in memory read.
  banco::Conexao con(arq, 1);
  auto c = con.preparar("SELECT type, name FROM sqlite_master ORDER BY name");
  std::vector<std::string> objetos;
  while (c.passo()) objetos.push_back(c.texto(0) + " " + c.texto(1));
  // The sqlite_autoindex entry is made by SQLite itself for the text primary key; the others
  // belong to the library. Any table, index or trigger added to the schema has to be listed here.
  EXPECT_THAT(objetos, ::testing::UnorderedElementsAre(
                           "index idx_rodado_em", "index sqlite_autoindex_resultados_1", "table resultados",
                           "table resultados_mudadas", "trigger resultados_mudadas_ins",
                           "trigger resultados_mudadas_upd", "trigger resultados_mudadas_del",
                           "trigger resultados_mudadas_mov"));
}

TEST_F(Banco, ArquivoAntigoGanhaAsColunasQueFaltam) {
  apoio::PastaTemporaria d;
  fs::path arq = d / "velha.db";
  {
    // The inner block closes this connection before the library opens the file and alters the
    // table.
    banco::Conexao con(arq, 1);
    // Builds an older layout: the columns before ret_dd_ano, then one that COLUNAS doesn't know.
    std::string sql = "CREATE TABLE resultados (teste TEXT PRIMARY KEY";
    auto fim = std::find(COLUNAS.begin(), COLUNAS.end(), "ret_dd_ano");
    // Skips the first column, teste, which the statement already declares as the primary key.
    for (auto it = COLUNAS.begin() + 1; it != fim; ++it) sql += ", " + *it + (TEXTO.count(*it) ? " TEXT" : " REAL");
    sql += ", extra TEXT)";
    con.executar(sql);
    con.executar("INSERT INTO resultados (teste, robo, lucro, extra) VALUES ('t1', 'R', 10.5, 'x')");
  }
  Biblioteca b(arq);
  auto cols = esquema(arq);
  ASSERT_EQ(cols.size(), 52u);
  EXPECT_EQ(cols[33].first, "guardado_em");
  EXPECT_EQ(cols[34].first, "extra");
  // New columns are appended after the foreign one, so from position 35 on the file is one ahead
  // of COLUNAS: 34 known, 1 extra and 17 added make 52. Code must find columns by name, not by
  // position.
  for (std::size_t i = 35; i < 52; ++i) EXPECT_EQ(cols[i].first, COLUNAS[i - 1]);
  Json l = um(b, "t1");
  EXPECT_EQ(l["robo"], "R");
  EXPECT_EQ(l["lucro"], 10.5);
  EXPECT_EQ(l["extra"], "x");
  // Rows stored before the upgrade read as null in the added columns, not as zero.
  EXPECT_TRUE(l["ret_dd_ano"].is_null());
  EXPECT_TRUE(l["exposicao_pct"].is_null());
  auto t = b.buscar();
  // A column the library doesn't know is still returned, at its place in the file.
  EXPECT_EQ(t.colunas[34], "extra");
  EXPECT_EQ(t.linhas[0]["extra"], "x");
  // Storing writes the known columns only.
  b.guardar({Json::object({{"teste", "t2"}, {"extra", "nao"}})});
  EXPECT_TRUE(um(b, "t2")["extra"].is_null());
}

TEST_F(Banco, RegrasDeGuardar) {
  apoio::PastaTemporaria d;
  Biblioteca b(d / "b.db");
  // Keys are out of order at both levels and one value has accents, to show that the stored text
  // sorts keys at each level and keeps the accents unescaped.
  Json params = Json::object({{"b", 1}, {"a", Json::object({{"d", 2.5}, {"c", "ação"}})}});
  // One row with a conversion per field: integers, infinities and NaN in number columns, a
  // boolean, a number in a text column, an object, two keys without a column, and a time stamp of
  // the caller's own.
  Json linha = Json::object({{"teste", "t1"},     {"robo", "R"},     {"trades", 250},   {"modelo", 1},
                             {"pf", INF},         {"ret_dd", -INF},  {"dd", std::nan("")},
                             {"acerto", true},    {"simbolo", 5},    {"parametros", params},
                             {"ano_2021", 12.0},  {"overfit", 40},   {"guardado_em", "ontem"}});
  const Json antes = linha;
  EXPECT_EQ(b.guardar({linha}), 1);
  // Compared as text because NaN isn't equal to itself: comparing the objects would fail on dd
  // even though nothing had changed.
  EXPECT_EQ(escrever_json(linha), escrever_json(antes));  // the given row is not changed
  Json l = um(b, "t1");
  // The result has exactly the table's columns: ano_2021 and overfit are dropped and those not
  // given, such as lucro, come back null.
  EXPECT_EQ(l.size(), 51u);
  EXPECT_TRUE(l["trades"].is_number_float());
  EXPECT_EQ(l["trades"], 250.0);
  EXPECT_EQ(l["modelo"], 1.0);
  // Infinities are stored as plus or minus 1e12, so they still rank at the ends; NaN becomes null,
  // that is, no data.
  EXPECT_EQ(l["pf"], 1e12);
  EXPECT_EQ(l["ret_dd"], -1e12);
  EXPECT_TRUE(l["dd"].is_null());
  EXPECT_EQ(l["acerto"], 1.0);
  EXPECT_EQ(l["simbolo"], "5");
  EXPECT_EQ(l["parametros"], "{\"a\": {\"c\": \"ação\", \"d\": 2.5}, \"b\": 1}");
  // The library stamps the row with its own clock; the "ontem" given by the caller is ignored.
  EXPECT_EQ(l["guardado_em"], plataforma::formatar_hora_local(relogio.t, "%Y-%m-%d %H:%M"));
  EXPECT_FALSE(l.contains("ano_2021"));
  EXPECT_FALSE(l.contains("overfit"));
  EXPECT_TRUE(l["lucro"].is_null());
  auto t = b.buscar();
  // The stored 1e12 isn't turned back into infinity on reading, and buscar agrees with linhas on
  // this.
  EXPECT_EQ(t.linhas[0]["pf"], 1e12);
  EXPECT_EQ(t.linhas[0]["ret_dd"], -1e12);

  // Text parameters stay as they are.
  b.guardar({Json::object({{"teste", "t2"}, {"parametros", "{\"z\":1}"}})});
  EXPECT_EQ(um(b, "t2")["parametros"], "{\"z\":1}");
}

TEST_F(Banco, GuardarSubstituiALinhaInteira) {
  apoio::PastaTemporaria d;
  Biblioteca b(d / "b.db");
  b.guardar({Json::object({{"teste", "t1"}, {"lucro", 10.0}, {"pf", 2.0}})});
  // 26 hours change both the date and the hour, so an old stamp can't pass for the new one.
  relogio.t += 3600 * 26;
  EXPECT_EQ(b.guardar({Json::object({{"teste", "t1"}, {"pf", 3.0}})}), 1);
  Json l = um(b, "t1");
  // Storing again replaces the row and doesn't merge: lucro was 10.0 and is null now, because the
  // second call didn't give it.
  EXPECT_TRUE(l["lucro"].is_null());
  EXPECT_EQ(l["pf"], 3.0);
  EXPECT_EQ(l["guardado_em"], plataforma::formatar_hora_local(relogio.t, "%Y-%m-%d %H:%M"));

  // The count is of rows written, not of rows left: an id given twice in one call counts 2, and
  // the later row wins.
  EXPECT_EQ(b.guardar({Json::object({{"teste", "t2"}, {"pf", 1.0}}), Json::object({{"teste", "t2"}, {"pf", 2.0}})}), 2);
  EXPECT_EQ(um(b, "t2")["pf"], 2.0);
  EXPECT_EQ(b.buscar().linhas.size(), 2u);
  EXPECT_EQ(b.guardar({}), 0);
}

TEST_F(Banco, ValorQueOBancoNaoGuardaDesfazAChamada) {
  apoio::PastaTemporaria d;
  Biblioteca b(d / "b.db");
  // The first row is valid but must not stay: a call is stored whole or not at all, so the array
  // in t2's pf also undoes t1.
  EXPECT_THROW(b.guardar({Json::object({{"teste", "t1"}}), Json::object({{"teste", "t2"}, {"pf", Json::array({1})}})}),
               ErroTipo);
  // Objects are turned into text for parametros only; in another text column they are a type
  // error.
  EXPECT_THROW(b.guardar({Json::object({{"teste", "t3"}, {"robo", Json::object({{"a", 1}})}})}), ErroTipo);
  EXPECT_TRUE(b.buscar().linhas.empty());
  // A row without teste has no key to restore under. The error must also take back the good row
  // given before it.
  EXPECT_THROW(b.inserir_linhas({Json::object({{"teste", "ok"}}), Json::object({{"outra", 1}})}), ErroArgumento);
  EXPECT_TRUE(b.buscar().linhas.empty());
}

TEST_F(Banco, TirarEPorDeVoltaSaoIdenticos) {
  apoio::PastaTemporaria d;
  Biblioteca b(d / "b.db");
  b.guardar({Json::object({{"teste", "t1"}, {"robo", "R"}, {"lucro", 1.5}, {"parametros", Json::object({{"x", 1}})}}),
             Json::object({{"teste", "t2"}, {"bateria", "B"}, {"trades", 3}})});
  // Unknown ids are left out of the answer without an error, so its length can be smaller than the
  // request.
  auto antes = b.linhas({"t1", "t2", "nao_existe"});
  ASSERT_EQ(antes.size(), 2u);
  relogio.t += 600;  // a later time stamp must not leak into the restore
  // Counts the rows really removed, not the ids asked for; a second removal of t1 gives 0.
  EXPECT_EQ(b.apagar({"t1", "t2", "nao_existe"}), 2);
  EXPECT_EQ(b.apagar({"t1"}), 0);
  EXPECT_TRUE(b.linhas({"t1", "t2"}).empty());
  // Unlike guardar, this puts values back as they were read, guardado_em included; that is what
  // makes a removal reversible.
  EXPECT_EQ(b.inserir_linhas(antes), 2);
  auto depois = b.linhas({"t1", "t2"});
  // Both lists are sorted by id so the comparison doesn't rely on the order linhas returns. It
  // also puts t1 at index 0, which the end of this test uses.
  std::sort(antes.begin(), antes.end(), [](const Json& x, const Json& y) { return x["teste"] < y["teste"]; });
  std::sort(depois.begin(), depois.end(), [](const Json& x, const Json& y) { return x["teste"] < y["teste"]; });
  EXPECT_EQ(depois, antes);

  // A test stored again meanwhile keeps its new row.
  b.apagar({"t1"});
  b.guardar({Json::object({{"teste", "t1"}, {"robo", "Novo"}})});
  // An id that exists is skipped and not counted, so an undo can't overwrite newer data.
  EXPECT_EQ(b.inserir_linhas({antes[0]}), 0);
  EXPECT_EQ(um(b, "t1")["robo"], "Novo");
}

TEST_F(Banco, ListasVaziasNaoAbremOArquivoEListasLongasPassam) {
  apoio::PastaTemporaria d;
  fs::path arq = d / "b.db";
  Biblioteca b(arq);
  // With the file gone, any call that opened the database would create it again; its absence at
  // the end shows that empty lists return before that.
  fs::remove(arq);
  EXPECT_TRUE(b.linhas({}).empty());
  EXPECT_EQ(b.apagar({}), 0);
  EXPECT_EQ(b.guardar({}), 0);
  EXPECT_EQ(b.inserir_linhas({}), 0);
  EXPECT_FALSE(fs::exists(arq));

  // A new object is needed because the tables are created on construction, and the file was just
  // deleted.
  Biblioteca nova(arq);
  std::vector<Json> linhas;
  std::vector<std::string> ids;
  // More ids than SQLite takes as parameters of one statement (32,766).
  for (int i = 0; i < 33000; ++i) {
    ids.push_back("t" + std::to_string(i));
    // Stores every 33rd id, 0, 33, 66 and so on, which makes 1000 rows out of 33000 ids. Most ids
    // match nothing, and the counts below must still add up when the list doesn't fit one
    // statement.
    if (i % 33 == 0) linhas.push_back(Json::object({{"teste", ids.back()}}));
  }
  EXPECT_EQ(nova.guardar(linhas), 1000);
  EXPECT_EQ(nova.linhas(ids).size(), 1000u);
  EXPECT_EQ(nova.apagar(ids), 1000);
  EXPECT_TRUE(nova.buscar().linhas.empty());
}

TEST_F(Banco, IdsDaBateriaSaoExatosEBuscarPorTrechoSemCaixa) {
  apoio::PastaTemporaria d;
  Biblioteca b(d / "b.db");
  auto l = [](std::string id, std::string bat, std::string robo, Json rodado) {
    return Json::object({{"teste", id}, {"bateria", bat}, {"robo", robo}, {"simbolo", "EURUSD"}, {"rodado_em", rodado}});
  };
  // Stored from t5 down to t0, so results ordered by id can't be mere insertion order.
  b.guardar({l("t5", "abc", "Alfa", "2024-01-02"), l("t4", "abc_fora", "alfa2", "2024-01-02"),
             l("t3", "ABC", "Beta", "2024-03-01"), l("t2", "xabc", "a_c", nullptr), l("t1", "outra", "abc", ""),
             l("t0", "a%c", "BETA", "2023-12-31")});
  // Neither ABC nor abc_fora belongs to the battery abc: the match covers the whole name and its
  // case, unlike the search below.
  EXPECT_THAT(b.ids_da_bateria("abc"), ::testing::ElementsAre("t5"));
  EXPECT_TRUE(b.ids_da_bateria("ab").empty());
  // The arguments are robot, symbol and battery, and an empty one doesn't restrict. Here t3 has
  // the newest day, t4 and t5 share a day and go by id, and t2 has no date.
  EXPECT_THAT(ids_de(b.buscar("", "", "abc")), ::testing::ElementsAre("t3", "t4", "t5", "t2"));
  EXPECT_THAT(ids_de(b.buscar("ALFA")), ::testing::ElementsAre("t4", "t5"));
  // Filters combine: both the robot and the symbol must match, each as a piece of text in any
  // case.
  EXPECT_THAT(ids_de(b.buscar("beta", "usd")), ::testing::ElementsAre("t3", "t0"));
  // The underscore matches one character of any kind, so a%c is found as well as abc, ABC and
  // xabc.
  EXPECT_THAT(ids_de(b.buscar("", "", "a_c")), ::testing::ElementsAre("t3", "t4", "t5", "t0", "t2"));
  EXPECT_THAT(ids_de(b.buscar("a_c")), ::testing::ElementsAre("t1", "t2"));  // "_" is any one character
  // Newest day first, same day by id, undated last.
  EXPECT_THAT(ids_de(b.buscar()), ::testing::ElementsAre("t3", "t4", "t5", "t0", "t1", "t2"));
  EXPECT_TRUE(b.buscar("zzz").linhas.empty());
}

TEST_F(Banco, BuscarNaBibliotecaVazia) {
  apoio::PastaTemporaria d;
  Biblioteca b(d / "b.db");
  auto t = b.buscar();
  EXPECT_TRUE(t.linhas.empty());
  // An empty search still has the full set of columns, so readers can look them up by name.
  EXPECT_EQ(t.colunas, COLUNAS);
}

TEST_F(Banco, ArquivoQueNaoEBancoFalhaNaAbertura) {
  apoio::PastaTemporaria d;
  // These bytes lack the header SQLite expects. The error must come from the constructor, not from
  // the first query made later.
  apoio::escrever(d / "b.db", std::string(4096, 'x'));
  EXPECT_THROW(Biblioteca(d / "b.db"), ErroBanco);
}

TEST(BancoEmParalelo, VariasThreadsGuardamNoMesmoArquivo) {
  // Runs on the real clock without the fixture; it has a suite name of its own because googletest
  // doesn't allow TEST and TEST_F in the same suite.
  apoio::PastaTemporaria d;
  Biblioteca b(d / "b.db");
  std::vector<std::thread> ts;
  for (int k = 0; k < 4; ++k)
    ts.emplace_back([&b, k] {
      // Each thread writes ids of its own, 4 times 25, so a total below 100 means that a write was
      // lost. All threads share one Biblioteca object.
      for (int i = 0; i < 25; ++i)
        b.guardar({Json::object({{"teste", "t" + std::to_string(k) + "_" + std::to_string(i)}, {"lucro", i}})});
    });
  // Joined before the count, and before the library they refer to goes out of scope.
  for (auto& t : ts) t.join();
  EXPECT_EQ(b.buscar().linhas.size(), 100u);
}

TEST_F(Banco, TabelaSimplesFiltraEMarcaComoATabelaDeLinhas) {
  // Raw values as other programs may store them: texts in number columns,
  // infinities, integers, NULL test ids, ties of every key.
  apoio::PastaTemporaria pasta;
  Biblioteca b(pasta / "bib.db");
  // Writes through a connection of its own, past the conversions of guardar, so that values
  // guardar would have changed, such as infinities, reach the table.
  banco::Conexao con(b.arquivo, 5);
  con.executar("ALTER TABLE resultados ADD COLUMN extra REAL");
  auto ins = con.preparar(
      "INSERT OR REPLACE INTO resultados (teste, bateria, robo, rodado_em, trades, pf, ret_dd, ret_dd_ano, dd, anos_negativos, extra) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // A small pool chosen to collide: values on a limit (1.4), either side of one (2 and 250 for
  // trades), missing, textual and infinite ones.
  const std::vector<Json> valores = {Json(nullptr), Json(1.5), Json(2), Json(250), Json("3"), Json("x"), Json(INF),
                                     Json(-INF),    Json(0.0), Json(1e12), Json(1.4)};
  const std::vector<Json> baterias = {Json("B"), Json("B_fora"), Json(nullptr), Json("C")};
  const std::vector<Json> robos = {Json("A.ex5"), Json("B.ex5"), Json(nullptr), Json(7)};
  // A fixed start makes the table the same on each run, so a failing row number can be found
  // again. The unsigned product wraps around by definition.
  std::uint64_t x = 12345;
  auto sorteio = [&](size_t n) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the high bits, since the low bits of such a generator repeat after short cycles.
    return static_cast<size_t>((x >> 33) % n);
  };
  // One transaction for the 300 inserts, instead of a commit for each.
  banco::Transacao tr(con);
  for (int i = 0; i < 300; ++i) {
    ins.limpar();
    // Rows 5, 42, 79 and so on get a null id, which SQLite accepts more than once in a text
    // primary key. Rows 290 to 299 reuse the names t0 to t9 and replace an earlier row of that
    // name.
    ins.vincular_json(1, i % 37 == 5 ? Json(nullptr) : Json("t" + std::to_string(i % 290)));
    ins.vincular_json(2, baterias[sorteio(baterias.size())]);
    ins.vincular_json(3, robos[sorteio(robos.size())]);
    // Only three different days, so the newest-first order depends heavily on its tie-breaks.
    ins.vincular_json(4, Json(std::string("2024-01-0") + std::to_string(1 + sorteio(3))));
    // Parameters 5 to 11 are the seven number columns, from trades to extra.
    for (int k = 5; k <= 11; ++k) ins.vincular_json(k, valores[sorteio(valores.size())]);
    ins.executar();
  }
  // Must come before the reads below: the library uses other connections, which don't see
  // uncommitted rows.
  tr.confirmar();
  const TabelaBiblioteca df = b.buscar();
  std::vector<std::string> colunas = COLUNAS;
  colunas.push_back("extra");
  // A column the file doesn't have; the table must report it as absent rather than fail.
  colunas.push_back("ausente");
  const banco::Tabela t = b.tabela(colunas);
  ASSERT_EQ(t.linhas(), df.linhas.size());
  EXPECT_FALSE(t.coluna("ausente"));
  // Shows that row i is the same test in both forms. The rest relies on this, as it uses row
  // numbers from one form to index the other.
  for (size_t i = 0; i < t.linhas(); ++i) {
    EXPECT_EQ(como_texto(t(i, *t.coluna("teste"))), df.linhas[i]["teste"].is_null() ? "" : df.linhas[i]["teste"].get<std::string>());
    EXPECT_EQ(numero(t(i, *t.coluna("pf"))), numero(df.linhas[i]["pf"])) << i;
  }

  Json regras = {{"min_trades", 200}, {"min_pf", 1.4}, {"max_anos_negativos", 1}, {"min_extra", 0}, {"max_dd", 1e11}};
  for (const Json& r : {regras, Json::object(), Json(REGRAS_PADRAO)}) {
    // The form with JSON rows is the reference; the compact one returns row numbers and must give
    // the same split, order and reasons.
    const ResultadoFiltro velho = filtrar_tudo(df, r);
    const IndicesFiltro novo = filtrar_tudo(t, r);
    // Fatal size checks, since the loops below index both sides with one counter.
    ASSERT_EQ(novo.aprovados.size(), velho.aprovados.linhas.size());
    ASSERT_EQ(novo.reprovados.size(), velho.reprovados.linhas.size());
    ASSERT_EQ(novo.motivos.size(), novo.reprovados.size());
    for (size_t k = 0; k < novo.aprovados.size(); ++k)
      EXPECT_EQ(df.linhas[novo.aprovados[k]], velho.aprovados.linhas[k]) << k;
    for (size_t k = 0; k < novo.reprovados.size(); ++k) {
      // A copy of the source row plus its reason has to equal the rejected row of the reference
      // form in full.
      Json l = df.linhas[novo.reprovados[k]];
      l["motivo"] = novo.motivos[k];
      EXPECT_EQ(l, velho.reprovados.linhas[k]) << k;
    }
    const TabelaBiblioteca marcada = marcar_melhores(velho.aprovados);
    // Mark k belongs to the k-th approved number, not to row k of the table. Only approved rows
    // compete, so rejected versions aren't counted in versoes.
    const std::vector<Marca> marcas = marcar_melhores(t, novo.aprovados);
    ASSERT_EQ(marcas.size(), marcada.linhas.size());
    for (size_t k = 0; k < marcas.size(); ++k) {
      EXPECT_EQ(marcas[k].melhor, marcada.linhas[k]["melhor"].get<bool>()) << k;
      EXPECT_EQ(marcas[k].versoes, marcada.linhas[k]["versoes"].get<std::int64_t>()) << k;
    }
  }
  // A limit that isn't a number is an error only when its column exists; the rule for the absent
  // column is skipped before its limit is looked at.
  EXPECT_THROW(filtrar_tudo(t, Json{{"min_pf", "x"}}), ErroValor);
  EXPECT_NO_THROW(filtrar_tudo(t, Json{{"min_ausente", "x"}}));
}

// What tells apart tests of one group: fields and inputs not alike in all of
// its rows (an input some rows lack too), the pass from the id; the fields
// are read only for rows that share their group, once each.
TEST(Diferencas, CamposEEntradasQueNaoSaoIguaisNoGrupo) {
  // Rows 0, 2 and 3 form group A; B and C have one row each and so nothing to be compared with.
  const std::vector<std::string> grupos = {"A", "B", "A", "A", "C"};
  const std::vector<std::string> testes = {"x__passe4__0123456789", "y__0123456789", "x__passe9__0123456789",
                                           "z__0123456789", "w__passe1__0123456789"};
  const std::vector<Json> campos = {
      Json::parse(R"({"simbolo": "WIN$N", "inicio": "2020.01.01", "parametros": {"SL": 10, "TP": 5, "Lote": 1}})"),
      Json::parse(R"({"simbolo": "EURUSD", "parametros": {"SL": 99}})"),
      Json::parse(R"({"simbolo": "WDO$N", "inicio": "2020.01.01", "parametros": {"SL": 10.0, "TP": 6, "Lote": 1}})"),
      Json::parse(R"({"simbolo": "WIN$N", "inicio": "2020.01.01", "parametros": {"SL": 10, "TP": 5}})"),
      Json::parse(R"({"simbolo": "X", "parametros": "nao e objeto"})"),
  };
  // Counts the callback's calls per row, because reading a row's fields is work that rows alone in
  // their group should be spared.
  std::vector<int> lidas(campos.size(), 0);
  const std::vector<Json> d = diferencas(grupos, testes, [&](std::size_t i) {
    ++lidas[i];
    return campos[i];
  });
  ASSERT_EQ(d.size(), 5u);
  // inicio is alike in group A and SL is 10 or 10.0, which are equal, so both are left out. TP is
  // 5, 6 and 5. Lote is 1 wherever it occurs but row 3 lacks it, and that counts as a difference.
  EXPECT_EQ(d[0], Json::parse(R"({"passe": 4, "simbolo": "WIN$N", "entradas": {"TP": 5, "Lote": 1}})"));
  EXPECT_EQ(d[2], Json::parse(R"({"passe": 9, "simbolo": "WDO$N", "entradas": {"TP": 6, "Lote": 1}})"));
  EXPECT_EQ(d[3], Json::parse(R"({"simbolo": "WIN$N", "entradas": {"TP": 5}})"));
  EXPECT_EQ(d[1], Json::object());
  // The pass comes from the id alone, so a row without companions still gets it.
  EXPECT_EQ(d[4], Json::parse(R"({"passe": 1})"));
  EXPECT_EQ(lidas, (std::vector<int>{1, 0, 1, 1, 0}));
}

// What `diferencas` gives by its own description, row by row, the slow way:
// the oracle of the random rounds below.
std::vector<Json> diferencas_pela_descricao(const std::vector<std::string>& grupos,
                                            const std::vector<std::string>& testes, const std::vector<Json>& campos) {
  // Starts each row as an empty object, which stays the answer for a row with neither a pass nor a
  // difference.
  std::vector<Json> r(grupos.size(), Json::object());
  for (std::size_t i = 0; i < grupos.size(); ++i) {
    // The list of ids may be shorter than that of groups; rows beyond it get no pass.
    if (i < testes.size())
      if (const auto p = otimizacao::passe_confirmado(testes[i])) r[i]["passe"] = *p;
    std::vector<std::size_t> grupo;
    for (std::size_t k = 0; k < grupos.size(); ++k)
      if (grupos[k] == grupos[i]) grupo.push_back(k);
    if (grupo.size() < 2) continue;
    // Whether the name differs among the rows' objects `de(k)`.
    auto difere = [&](const std::string& nome, auto&& de) {
      // The optional keeps a missing name apart from one present with the value null.
      std::vector<std::optional<Json>> v;
      for (std::size_t k : grupo) {
        const Json o = de(k);
        v.push_back(o.contains(nome) ? std::optional<Json>(o.at(nome)) : std::nullopt);
      }
      // Comparing with the first is enough: the values are all alike exactly when none differs
      // from it.
      return std::any_of(v.begin(), v.end(), [&](const std::optional<Json>& x) { return x != v.front(); });
    };
    auto plano = [&](std::size_t k) {
      Json o = campos[k];
      o.erase("parametros");
      return o;
    };
    // Inputs that are missing or not an object count as no inputs, so the names other rows have
    // then differ.
    auto entradas = [&](std::size_t k) {
      return campos[k].contains("parametros") && campos[k]["parametros"].is_object() ? campos[k]["parametros"]
                                                                                       : Json::object();
    };
    // Names in first-seen order over the whole group, not just this row: this fixes the key order
    // of the result, which is compared as text later.
    std::vector<std::string> nomes;
    for (std::size_t k : grupo) {
      const Json o = plano(k);
      for (auto it = o.begin(); it != o.end(); ++it)
        if (std::find(nomes.begin(), nomes.end(), it.key()) == nomes.end()) nomes.push_back(it.key());
    }
    const Json meu = plano(i);
    for (const std::string& f : nomes)
      if (difere(f, plano) && meu.contains(f)) r[i][f] = meu[f];
    // The inputs keep the row's own order, unlike the plain fields above.
    Json e = Json::object();
    const Json minhas = entradas(i);
    for (auto it = minhas.begin(); it != minhas.end(); ++it)
      if (difere(it.key(), entradas)) e[it.key()] = it.value();
    // Written last, so it replaces a plain field called entradas. Likewise a differing plain field
    // called passe replaces the number taken from the id.
    if (!e.empty()) r[i]["entradas"] = e;
  }
  return r;
}

// What tells rows apart is what its description says, and the texts
// written without making the objects are those of the objects written:
// groups whose rows hold their inputs in one order and in several,
// inputs only some rows have, inputs that are no object, plain fields (two
// named as the keys the texts write themselves), rows alone, ids past the
// list, each under options that keep, order and pack the keys; then random
// groups of every kind.
TEST(Diferencas, EmTextoEscreveOQueOsObjetosDariam) {
  const std::vector<OpcoesJson> opcoes = {OpcoesJson{.so_ascii = false, .estrito = true}, OpcoesJson{},
                                          OpcoesJson{.ordenar_chaves = true}, OpcoesJson{.compacto = true}};
  struct Caso {
    const char* nome;
    std::vector<std::string> grupos, testes;
    std::vector<const char*> campos;
  };
  // In the first case SL is 10, 10.0 and 10, so it is left out, while TP and Nome differ; the
  // control character in the third Nome has to be escaped in the text. In the fifth case there are
  // four rows but two ids, and the rows of group C have none.
  const std::vector<Caso> casos = {
      {"uma ordem",
       {"A", "A", "A"},
       {"r__passe3__1", "r__2", "r__passe12__3"},
       {R"({"parametros": {"SL": 10, "TP": 5, "Nome": "é"}})",
        R"({"parametros": {"SL": 10.0, "TP": 6, "Nome": "é"}})",
        R"({"parametros": {"SL": 10, "TP": 5, "Nome": "\u0001"}})"}},
      {"ordens diferentes e faltas",
       {"A", "A", "A", "B", "B"},
       {"a__1", "a__2", "a__3", "b__1", "b__2"},
       {R"({"parametros": {"SL": 10, "TP": 5}})", R"({"parametros": {"TP": 5, "SL": 11}})",
        R"({"parametros": {"SL": 10, "Lote": [1, 2]}})", R"({"parametros": {"Z": {"b": 1, "a": 2}}})",
        R"({"parametros": {"Z": {"a": 2, "b": 1}}})"}},
      {"entradas que nao sao objeto",
       {"A", "A", "A"},
       {"x__passe1__1", "x__2", "x__3"},
       {R"({"parametros": "nada"})", R"({"parametros": {"SL": 1}})", R"({})"}},
      {"campos simples",
       {"A", "A", "A"},
       {"x__passe1__1", "x__passe2__2", "x__3"},
       {R"({"simbolo": "WIN", "passe": 7, "entradas": 1, "parametros": {"SL": 1}})",
        R"({"simbolo": "WDO", "passe": 8, "entradas": 2, "parametros": {"SL": 2}})",
        R"({"simbolo": "WIN", "parametros": {"SL": 1}})"}},
      {"sozinhas e ids a menos",
       {"A", "B", "C", "C"},
       {"x__passe5__1", "y__1"},
       {R"({"parametros": {"SL": 1}})", R"({"parametros": {"SL": 2}})", R"({"parametros": {"SL": 3}})",
        R"({"parametros": {"SL": 4}})"}},
      {"vazio", {}, {}, {}},
  };
  // Checks in two steps: the objects against the slow description, then the texts against those
  // same objects written out. A failure thus shows which of the two is off.
  auto conferir = [&](const std::string& nome, const std::vector<std::string>& grupos,
                      const std::vector<std::string>& testes, const std::vector<Json>& campos) {
    // The views point into the caller's strings, which outlive both calls.
    const std::vector<std::string_view> g(grupos.begin(), grupos.end()), t(testes.begin(), testes.end());
    auto de = [&](std::size_t i) { return campos[i]; };
    const std::vector<Json> objetos = diferencas(grupos, testes, de);
    const std::vector<Json> esperados = diferencas_pela_descricao(grupos, testes, campos);
    // Compared as text because that also pins the key order and the number form; as values, 1 and
    // 1.0 would be equal.
    for (std::size_t i = 0; i < grupos.size(); ++i)
      EXPECT_EQ(escrever_json(objetos[i]), escrever_json(esperados[i])) << nome << ", linha " << i;
    for (std::size_t o = 0; o < opcoes.size(); ++o) {
      const TextosDeDiferencas textos = diferencas_em_texto(g, t, de, opcoes[o]);
      // A fatal check leaves only this lambda, so the remaining cases still run.
      ASSERT_EQ(textos.onde.size(), grupos.size()) << nome;
      for (std::size_t i = 0; i < grupos.size(); ++i)
        EXPECT_EQ(textos[i], escrever_json(objetos[i], opcoes[o])) << nome << ", opcoes " << o << ", linha " << i;
    }
  };
  for (const Caso& c : casos) {
    std::vector<Json> campos;
    for (const char* x : c.campos) campos.push_back(ler_json(x));
    conferir(c.nome, c.grupos, c.testes, campos);
  }
  // The fixed seed repeats the same draws, so a round named in a failure can be run again.
  std::mt19937 gerador(20261229);
  // Gives 0 to n - 1; n must be above zero, as it is the divisor.
  auto ate = [&](int n) { return static_cast<int>(gerador() % static_cast<unsigned>(n)); };
  const std::vector<std::string> nomes = {"SL", "TP", "Lote", "Modo", "Periodo"};
  // Chosen to be close to each other: 1 equals 1.0 but not the text "1", and null must not be
  // taken for a missing input.
  const std::vector<Json> valores = {Json(1), Json(1.0), Json(2), Json("1"), Json(nullptr), Json::array({1}),
                                     Json::object({{"a", 1}})};
  for (int rodada = 0; rodada < 300; ++rodada) {
    // One to eight rows over three groups, which yields both shared groups and rows alone.
    const int n = 1 + ate(8);
    std::vector<std::string> grupos, testes;
    std::vector<Json> campos;
    // Most rounds keep one order of the inputs for every row, as a battery does.
    const bool uma_ordem = ate(3) != 0;
    for (int i = 0; i < n; ++i) {
      grupos.push_back(std::string(1, static_cast<char>('A' + ate(3))));
      // Pass numbers repeat among rows, while the row number at the end keeps the ids distinct.
      testes.push_back("r__passe" + std::to_string(ate(4)) + "__" + std::to_string(i));
      Json p = Json::object();
      std::vector<std::string> seus = nomes;
      if (!uma_ordem) std::shuffle(seus.begin(), seus.end(), gerador);
      // Rounds of mixed order also drop each input one time in four, so rows differ in which
      // inputs they have.
      for (const std::string& k : seus)
        if (uma_ordem || ate(4) != 0) p[k] = valores[static_cast<std::size_t>(ate(static_cast<int>(valores.size())))];
      Json c = Json::object();
      // About one row in ten has no parametros at all, a case apart from having an empty object.
      if (ate(10) != 0) c["parametros"] = std::move(p);
      if (ate(4) == 0) c["simbolo"] = ate(2) ? "WIN" : "WDO";
      campos.push_back(std::move(c));
    }
    conferir("rodada " + std::to_string(rodada), grupos, testes, campos);
  }
}
