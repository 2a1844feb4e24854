/*
 * Exercises the overfitting score from single rules up to whole annotated tables. Small builders
 * make queue rows, library rows and optimization sheets in memory; `Contexto::montar` takes these,
 * and `medir`, `anotar` and `notas` then ask the context for the evidence behind each rule. Most
 * expected values are hand-worked ratios, so a change to a builder's defaults moves the
 * expectations of several tests at once. Tests that check log lines put a `Linhas` on the stack
 * before the context is built, because it replaces the logger's output for as long as it lives. A
 * `Planilhas` must outlive the contexts that read through it, since its reader points back to it.
 */
#include "quorvex/resultados/overfit.hpp"

#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/banco.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/registro.hpp"

using namespace quorvex;
using namespace quorvex::overfit;
namespace fs = std::filesystem;
namespace wf = quorvex::walkforward;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Builds the `itens` array that `nota` takes. The value is null throughout, so the expected scores
// can depend only on each rule's status and weight.
Json itens_de(const std::vector<std::pair<std::string, std::string>>& regras_status) {
  Json a = Json::array();
  for (const auto& [r, s] : regras_status) a.push_back(Json::object({{"regra", r}, {"valor", nullptr}, {"status", s}}));
  return a;
}

// A passes table built column by column: numbers become a REAL column, labels 0..n-1.
otimizacao::Passes tabela(const std::vector<std::string>& nomes, const std::vector<std::vector<double>>& linhas) {
  // Transposes row-wise literals into columns. Each row needs at least as many values as there are
  // names, because `l[c]` is not bounds-checked. `de_tabela` then decides which columns are
  // parameters, so extra headings in a test can change the parameter count.
  otimizacao::Tabela t;
  for (size_t c = 0; c < nomes.size(); ++c) {
    otimizacao::Coluna col;
    col.nome = nomes[c];
    col.tipo = otimizacao::TipoColuna::real;
    for (const auto& l : linhas) col.valores.push_back(l[c]);
    t.colunas.push_back(std::move(col));
  }
  for (size_t i = 0; i < linhas.size(); ++i) t.rotulos.push_back(static_cast<std::int64_t>(i));
  return otimizacao::de_tabela(std::move(t));
}

// Captures the info lines of the package logger while alive.
struct Linhas {
  std::vector<std::string> l;
  Linhas() {
    // The callback keeps a raw `this`, so the object has to stay where it was built; a copy or a
    // move would leave the logger writing to the old address. Lines from loggers with another name
    // are dropped, which lets the tests compare exact line counts.
    registro::definir_saida([this](registro::Nivel, std::string_view logger, std::string_view m) {
      if (logger == "quorvex") l.emplace_back(m);
    });
  }
  // Installs an empty output so that no later log line reaches the destroyed vector.
  ~Linhas() { registro::definir_saida({}); }
};

// Sheets served from memory, counting reads; a missing one is an OS error.
struct Planilhas {
  std::map<std::string, otimizacao::Passes> p;
  std::map<std::string, int> leituras;
  wf::LerPasses leitor() {
    // Captures `this`, and returns the sheet by value, so the stored original stays unchanged
    // whatever the caller does with its copy.
    return [this](const fs::path& c) {
      // Counted before the lookup, so failed reads count too. That is how a test can show that an
      // unreadable sheet was tried just once.
      ++leituras[c.string()];
      auto it = p.find(c.string());
      if (it == p.end()) throw ErroSO("nao foi possivel ler " + c.string());
      return it->second;
    };
  }
};

// Describes one queued test. A nonzero `otimizacao` makes it an optimization, and a label such as
// `ema__passe3` makes it the confirmation of pass 3 of the optimization labelled `ema`. Of the
// parameters, `lote` is fixed, `x` has step 10 and `y` has step 0, the middle number of `faixa`
// being the step.
Json spec(const std::string& rotulo, std::int64_t otimizacao = 0, const std::string& inicio = "2020.01.01",
          const std::string& robo = "Experts\\Alpha.ex5") {
  Json s = Json::object();
  s["robo"] = robo;
  s["simbolo"] = "EURUSD";
  s["periodo"] = "H1";
  s["inicio"] = inicio;
  s["fim"] = "2022.01.01";
  s["parametros"] = Json::parse(R"({"lote": 0.1, "x": {"faixa": [100, 10, 140]}, "y": {"faixa": [1, 0, 1]}})");
  s["otimizacao"] = otimizacao;
  s["rotulo"] = rotulo;
  return s;
}

Json linha_fila(const std::string& id, const Json& s, const std::string& estado = "feito",
                const Json& relatorio = nullptr) {
  // The spec is stored as JSON text, as in the queue's table, so the context has to decode it. A
  // null spec stays null instead of becoming the text "null".
  return Json::object({{"id", id}, {"bateria", "b"}, {"spec", s.is_null() ? Json(nullptr) : Json(escrever_json(s))},
                       {"estado", estado}, {"relatorio", relatorio}});
}

Json linha_bib(const std::string& teste, const std::string& bateria, Json modelo, Json lucro, Json ret_dd_ano,
               const std::string& rodado_em, const std::string& parametros = "{\"x\": 110}") {
  // Dates here use hyphens, and the start carries a time, while `spec` writes them with dots. The
  // tests rely on this difference to show that both forms are brought to one. `parametros` is
  // plain text, and rows with different text are not siblings.
  return Json::object({{"teste", teste},
                       {"bateria", bateria},
                       {"robo", "Experts\\Alpha.ex5"},
                       {"simbolo", "EURUSD"},
                       {"periodo", "H1"},
                       {"parametros", parametros},
                       {"inicio", "2020-01-01 00:00:00"},
                       {"fim", "2022-01-01"},
                       {"modelo", modelo},
                       {"trades", 300},
                       {"lucro", lucro},
                       {"ret_dd_ano", ret_dd_ano},
                       {"rodado_em", rodado_em}});
}

TabelaBiblioteca tabela_bib(std::vector<Json> linhas) {
  TabelaBiblioteca t;
  // Column names come from the first row alone, so the rows are expected to share its keys. With
  // no rows there are no columns either.
  if (!linhas.empty())
    for (auto it = linhas[0].begin(); it != linhas[0].end(); ++it) t.colunas.push_back(it.key());
  t.linhas = std::move(linhas);
  return t;
}

Json valor_de(const Json& r, const std::string& regra) {
  for (const auto& i : r["itens"])
    if (i["regra"] == regra) return i["valor"];
  // A missing rule fails the test here and names itself; otherwise the null returned below could
  // pass for a rule without data.
  ADD_FAILURE() << regra;
  return nullptr;
}

std::string status_de(const Json& r, const std::string& regra) {
  for (const auto& i : r["itens"])
    if (i["regra"] == regra) return i["status"].get<std::string>();
  // No status has this text, so a missing rule fails the caller's comparison.
  return "?";
}

}  // namespace

// --- rules and score ------------------------------------------------------------

TEST(Regras, StatusNasBordas) {
  struct Caso {
    const char* regra;
    Json valor;
    const char* st;
  };
  // Pins which side each limit belongs to. For rules where more is better the limit itself gets
  // the better status: 0.6 is still "atencao" and 0.5999 is "falha". For `pbo` and `estabilidade`
  // less is better, and a `pbo` of exactly 0.5 already fails. NaN counts as missing data, while
  // infinity is a real value and is judged.
  const Caso casos[] = {
      {"plato", 0.8, "ok"},         {"plato", 0.6, "atencao"},           {"plato", 0.5999, "falha"},
      {"pbo", 0.25, "ok"},          {"pbo", 0.3, "atencao"},             {"pbo", 0.5, "falha"},
      {"estabilidade", 0.75, "falha"}, {"estabilidade", 0.25, "ok"},     {"trades_parametro", 20, "atencao"},
      {"trades_parametro", 19.9, "falha"}, {"trades_parametro", 50, "ok"}, {"fora_amostra", -1.0, "falha"},
      {"fora_amostra", 0.25, "atencao"}, {"wfe", 0, "falha"},            {"ticks_reais", nullptr, "sem_dado"},
      {"wfe", NaN, "sem_dado"},     {"pbo", INF, "falha"},
  };
  for (const auto& c : casos) EXPECT_EQ(status(c.regra, c.valor), c.st) << c.regra << " " << escrever_json(c.valor);
  EXPECT_THROW(status("sortino", 1.0), ErroChave);
  EXPECT_EQ(REGRAS.size(), 7u);
  // Ties these limits to the walk-forward constants, so that the two modules cannot drift apart
  // unnoticed.
  EXPECT_EQ(regra("wfe").ok, wf::WFE_OK);
  EXPECT_EQ(regra("pbo").ruim, wf::PBO_FALHA);
}

// The score is the weighted share of risk among the rules that have data: "ok" counts 0, "atencao"
// half and "falha" the full weight. With weights 25 and 15, a failed `wfe` beside a good
// `fora_amostra` gives 15/40 = 37.5, expected as 38. The opposite case gives 62.5, expected as 62,
// so halves round to the even number.
TEST(Regras, NotaPesadaENiveis) {
  struct Caso {
    std::vector<std::pair<std::string, std::string>> itens;
    Json nota;
    const char* nivel;
    int usadas;
  };
  std::vector<std::pair<std::string, std::string>> todas_atencao, todas_ok, todas_falha;
  // Built from `REGRAS` itself, so a rule added there enters these three cases, and the expected
  // count of 7 has to change with it.
  for (const auto& r : REGRAS) {
    todas_atencao.emplace_back(r.nome, "atencao");
    todas_ok.emplace_back(r.nome, "ok");
    todas_falha.emplace_back(r.nome, "falha");
  }
  // The cases also pin the level cuts: 33 is "baixo" and 34 "medio", 66 is "medio" and 67 "alto".
  // For 34 the sum is (15/2 + 20) / 80 = 34.4. Rules without data leave the divisor as well, and
  // fewer than two usable rules give a null score, as one alone says too little.
  const Caso casos[] = {
      {{{"fora_amostra", "ok"}, {"wfe", "falha"}}, 38, "medio", 2},
      {{{"fora_amostra", "falha"}, {"wfe", "ok"}}, 62, "medio", 2},
      {{{"plato", "ok"}, {"fora_amostra", "ok"}, {"wfe", "atencao"}}, 12, "baixo", 3},
      {todas_atencao, 50, "medio", 7},
      {todas_ok, 0, "baixo", 7},
      {todas_falha, 100, "alto", 7},
      {{{"plato", "ok"}, {"ticks_reais", "falha"}}, 33, "baixo", 2},
      {{{"plato", "ok"}, {"fora_amostra", "ok"}, {"wfe", "atencao"}, {"pbo", "falha"}}, 34, "medio", 4},
      {{{"plato", "ok"}, {"fora_amostra", "falha"}, {"wfe", "atencao"}, {"pbo", "falha"}}, 66, "medio", 4},
      {{{"plato", "atencao"}, {"ticks_reais", "falha"}}, 67, "alto", 2},
      {{{"plato", "ok"}, {"pbo", "sem_dado"}}, nullptr, "sem_dado", 1},
      {{}, nullptr, "sem_dado", 0},
  };
  for (const auto& c : casos) {
    Json n = nota(itens_de(c.itens));
    EXPECT_EQ(n["nota"], c.nota) << escrever_json(itens_de(c.itens));
    EXPECT_EQ(n["nivel"], c.nivel);
    EXPECT_EQ(n["usadas"], c.usadas);
    EXPECT_EQ(n["total"], 7);
  }
  // An item without a status is a caller's error and throws; it is not treated as missing data.
  EXPECT_THROW(nota(Json::parse(R"([{"regra": "plato"}])")), ErroChave);
}

// --- utilities --------------------------------------------------------------------

TEST(Utilidades, NumStemPasseRazao) {
  // Text is trimmed and parsed as a number. Infinity passes through, but NaN, null, arrays and
  // other text give no value, so the ratios further on do not have to handle NaN themselves.
  EXPECT_EQ(overfit::_num(Json("1.5")), 1.5);
  EXPECT_EQ(overfit::_num(Json(" 2 ")), 2.0);
  EXPECT_EQ(overfit::_num(Json(INF)), INF);
  for (const Json& v : {Json("abc"), Json(nullptr), Json(NaN), Json::array()}) EXPECT_FALSE(overfit::_num(v)) << escrever_json(v);
  // Both kinds of slash separate folders, only the last extension is removed, and the result is in
  // lower case. This is what lets a robot match however its path was written.
  EXPECT_EQ(_stem(Json("C:\\Robos\\Alpha.ex5")), "alpha");
  EXPECT_EQ(_stem(Json("dados/relatorios/b1/Abc__1f2e.xml")), "abc__1f2e");
  EXPECT_EQ(_stem(Json(nullptr)), "");
  EXPECT_EQ(_stem(Json("Alpha.v2.ex5")), "alpha.v2");
  EXPECT_EQ(_stem(Json("ROBO")), "robo");
  EXPECT_EQ(_stem(ler_json("18446744073709551615")), "18446744073709551615");  // in full, never -1

  struct Caso {
    const char* rotulo;
    const char* base;
    std::int64_t n;
  };
  // The split is at the last `__passe`, so a confirmation of a confirmation keeps the earlier
  // suffix in its base. Leading zeros are accepted, and so is an empty base.
  const Caso bons[] = {{"abc__passe3__passe12", "abc__passe3", 12}, {"abc__passe007", "abc", 7}, {"__passe1", "", 1}};
  for (const auto& c : bons) {
    auto p = _passe(c.rotulo);
    ASSERT_TRUE(p) << c.rotulo;
    EXPECT_EQ(p->first, c.base);
    EXPECT_EQ(p->second, c.n);
  }
  // The suffix must be digits up to the end of the label and fit the integer type; the last case
  // overflows and is refused rather than wrapped or cut.
  for (const char* ruim : {"abc__passe12x", "abc__passe", "abc_passe1", "", "abc__passe99999999999999999999999"})
    EXPECT_FALSE(_passe(ruim)) << ruim;

  EXPECT_EQ(_razao(Json(3.0), Json(2.0)), 1.5);
  EXPECT_EQ(_razao(Json(-3.0), Json(2.0)), -1.5);
  // A zero or negative divisor gives no ratio, since dividing by a loss would flip the sign and
  // could make a bad result look good. A negative numerator is fine.
  EXPECT_FALSE(_razao(Json(3.0), Json(0.0)));
  EXPECT_FALSE(_razao(Json(3.0), Json(-1.0)));
  EXPECT_FALSE(_razao(Json(nullptr), Json(1.0)));

  Json a = Json::object({{"rodado_em", "2024-01-02"}}), b = Json::object({{"rodado_em", ""}}),
       c = Json::object({{"rodado_em", "2024-01-02"}}), d = Json::object({{"rodado_em", nullptr}});
  // `a` and `c` have the same date, and the later one in table order wins. The pointers are
  // compared, so this checks which row was chosen and not just its contents.
  EXPECT_EQ(_mais_recente({&a, &b, &c}), &c);
  EXPECT_EQ(_mais_recente({&b, &a, &d}), &a);
  // A missing date sorts before an empty one, whatever the table order.
  Json e = Json::object({{"rodado_em", NaN}}), f = Json::object();
  EXPECT_EQ(_mais_recente({&b, &d}), &b);
  EXPECT_EQ(_mais_recente({&d, &b, &e, &f}), &b);
  EXPECT_EQ(_mais_recente({&d, &e, &f}), &f);  // all missing: the last in table order
  EXPECT_EQ(_mais_recente({}), nullptr);
}

TEST(Utilidades, PlatoDoPasse) {
  Json faixas = Json::parse(R"({"x": [100, 10, 140], "z": [0, 0, 5]})");
  // The third row's x of 110.0005 lies just beyond one step from 100 and must still count, which
  // shows that the comparison allows for rounding in the sheet. The last row, with recovery 50 at
  // x 120, is two steps away and would shift the median if it were let in.
  auto t = tabela({"passe", "recuperacao", "x", "z"},
                  {{1, 2.0, 100, 1}, {2, 1.0, 110, 9}, {3, 2.0, 110.0005, 4}, {4, 3.0, 100, 2}, {5, 4.0, 90, 3},
                   {6, 50.0, 120, 0}});
  // Around pass 1 (x=100): x 90..110.001 minus itself; z has step 0 and does not restrict.
  auto [r, n] = plato_do_passe(t.tabela, t.params, faixas, 0);
  // The last argument is a row index, not a pass number: 0 is pass 1, and 5 in the next call is
  // pass 6.
  EXPECT_EQ(n, 4);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(*r, 2.5 / 2.0);  // median of 1, 2, 3, 4
  // No range at all: every other pass is a neighbour.
  auto [r2, n2] = plato_do_passe(t.tabela, t.params, Json::object(), 5);
  EXPECT_EQ(n2, 5);
  // The other five recoveries are 2, 1, 2, 3 and 4, whose median is 2; divided by the row's own 50
  // this gives 0.04, the mark of an isolated peak.
  EXPECT_DOUBLE_EQ(*r2, 2.0 / 50.0);
  // Nobody within one step.
  auto longe = tabela({"passe", "recuperacao", "x"}, {{1, 2.0, 100}, {2, 2.0, 300}});
  auto [r3, n3] = plato_do_passe(longe.tabela, longe.params, faixas, 0);
  EXPECT_FALSE(r3);
  EXPECT_EQ(n3, 0);
  // Own recovery factor of 0 or below: no ratio, the count stays.
  auto zero = tabela({"passe", "recuperacao", "x"}, {{1, 0.0, 100}, {2, 2.0, 110}});
  auto [r4, n4] = plato_do_passe(zero.tabela, zero.params, faixas, 0);
  EXPECT_FALSE(r4);
  EXPECT_EQ(n4, 1);
  auto sem_rf = tabela({"passe", "x"}, {{1, 100}});
  // Without a recovery column the function throws. Tests through `Contexto` expect a log line and
  // a null answer for such a sheet instead.
  EXPECT_THROW(plato_do_passe(sem_rf.tabela, sem_rf.params, faixas, 0), ErroChave);
}

// --- context -----------------------------------------------------------------------

TEST(Contexto, MontarSpecsEIndice) {
  std::vector<Json> fila = {
      linha_fila("q1", nullptr),
      Json::object({{"id", "q2"}, {"spec", "{nao e json"}, {"estado", "feito"}}),
      linha_fila("otim1", spec("ema", 1), "feito", "r/otim1.xml"),
      linha_fila("otim2", spec("ema", 1), "rodando", "r/otim2.xml"),
      linha_fila("otim3", spec("ema", 1), "feito", ""),
      linha_fila("conf", spec("ema__passe3")),
  };
  Contexto ctx = Contexto::montar(fila, {}, std::nullopt, nullptr);
  // The null spec and the broken JSON are skipped without an error; the other four are decoded
  // whatever their state.
  EXPECT_EQ(ctx.specs.size(), 4u);
  EXPECT_FALSE(ctx.specs.count("q1"));
  EXPECT_TRUE(ctx.specs.count("otim2"));
  // Only `otim1` is indexed: `otim2` is still running, `otim3` has no report path and `conf` is
  // not an optimization. The key joins the robot's stem, symbol, period and label, which are what
  // a confirmation has in common with its optimization.
  ASSERT_EQ(ctx._otim.size(), 1u);
  const auto& lista = ctx._otim.begin()->second;
  ASSERT_EQ(lista.size(), 1u);
  EXPECT_EQ(lista[0].second, "r/otim1.xml");
  EXPECT_EQ(ctx._otim.begin()->first, (std::vector<std::string>{"alpha", "EURUSD", "H1", "ema"}));
}

TEST(Contexto, RastreiaAConfirmacaoAtePasse) {
  Planilhas p;
  p.p["r/a.xml"] = tabela({"Pass", "Recovery Factor", "x"}, {{3, 2.0, 100}, {4, 4.0, 110}, {5, 1.0, 120}});
  p.p["r/b.xml"] = tabela({"Pass", "Recovery Factor", "x"}, {{7, 2.0, 100}, {8, 3.0, 110}});
  // Three optimizations share one key, so the candidates must be tried in order. `c3` starts in
  // 2020, like `otX` and `otB`; the first is unreadable and the second has no pass 3, so the
  // search falls back to `otA` from 2019.
  std::vector<Json> fila = {
      linha_fila("otA", spec("ema", 1, "2019.01.01"), "feito", "r/a.xml"),
      linha_fila("otX", spec("ema", 1, "2020.01.01"), "feito", "r/faltando.xml"),
      linha_fila("otB", spec("ema", 1, "2020.01.01"), "feito", "r/b.xml"),
      linha_fila("c3", spec("ema__passe3")),
      linha_fila("c8", spec("ema__passe008")),
      linha_fila("semrot", spec("otim__passe3")),
      linha_fila("semlabel", spec("ema")),
  };
  Linhas log;
  Contexto ctx = Contexto::montar(fila, {}, std::nullopt, p.leitor());
  // Same start date first (b.xml lacks pass 3), then the other: a.xml.
  Json r = ctx.otimizacao("c3");
  // In a.xml, pass 3 has x 100 and recovery 2.0. Only pass 4, at 110, is within one step, so the
  // plateau is 4.0 / 2.0 = 2.0; pass 5, at 120, is too far.
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(escrever_json(r), "{\"plato\": 2.0, \"vizinhos\": 1, \"n_params\": 1}");
  Json r8 = ctx.otimizacao("c8");
  EXPECT_EQ(escrever_json(r8), "{\"plato\": 0.6666666666666666, \"vizinhos\": 1, \"n_params\": 1}");
  // The base label `otim` matches no optimization, the label `ema` has no pass suffix, and the
  // last id is not in the queue. All three give null without throwing.
  EXPECT_TRUE(ctx.otimizacao("semrot").is_null());
  EXPECT_TRUE(ctx.otimizacao("semlabel").is_null());
  EXPECT_TRUE(ctx.otimizacao("nao_existe").is_null());
  // Each sheet read once, the unreadable one logged once.
  EXPECT_EQ(p.leituras["r/a.xml"], 1);
  EXPECT_EQ(p.leituras["r/b.xml"], 1);
  EXPECT_EQ(p.leituras["r/faltando.xml"], 1);
  ASSERT_EQ(log.l.size(), 1u);
  EXPECT_EQ(log.l[0], "overfit: planilha da otimizacao ilegivel (r/faltando.xml): nao foi possivel ler r/faltando.xml");
}

TEST(Contexto, PlanilhaSemColunaPasseContaComoIlegivel) {
  Planilhas p;
  p.p["r/a.xml"] = tabela({"Profit", "Recovery Factor", "x"}, {{1, 2.0, 100}});
  p.p["r/b.xml"] = tabela({"Pass", "Profit", "x"}, {{3, 2.0, 100}});
  std::vector<Json> fila = {linha_fila("otA", spec("ema", 1), "feito", "r/a.xml"),
                            linha_fila("otB", spec("ema", 1), "feito", "r/b.xml"), linha_fila("c3", spec("ema__passe3"))};
  Linhas log;
  Contexto ctx = Contexto::montar(fila, {}, std::nullopt, p.leitor());
  EXPECT_TRUE(ctx.otimizacao("c3").is_null());
  // Asked twice on purpose: the log below still has one line per sheet, so a rejected sheet is
  // remembered and neither read nor reported again.
  EXPECT_TRUE(ctx.otimizacao("c3").is_null());
  EXPECT_EQ(log.l, (std::vector<std::string>{"overfit: planilha da otimizacao ilegivel (r/a.xml): falta a coluna passe",
                                             "overfit: planilha da otimizacao ilegivel (r/b.xml): falta a coluna recuperacao"}));
}

TEST(Contexto, DatasEIrmaos) {
  std::vector<Json> fila = {linha_fila("t1", spec("x")), linha_fila("t2", spec("x", 0, ""))};
  TabelaBiblioteca df = tabela_bib({linha_bib("t1", "b", 4, 1.0, 1.0, "2024-01-01"),
                                    linha_bib("t2", "b", 1, 1.0, 1.0, "2024-01-01"),
                                    linha_bib("t3", "b_fora", 1, 1.0, 1.0, "2024-01-01", "{\"x\": 120}"),
                                    linha_bib("t2", "b", 1, 1.0, 1.0, "2024-01-01")});
  // Shows that the two dates are not mixed between sources. The spec of `t2` has an end date but
  // an empty start, so both dates come from the library row, and its null end becomes an empty
  // string instead of the spec's 2022.01.01.
  df.linhas[3]["fim"] = nullptr;
  Contexto ctx = Contexto::montar(fila, df, std::nullopt, nullptr);
  EXPECT_EQ(ctx.datas(df.linhas[0]), std::make_pair(std::string("2020.01.01"), std::string("2022.01.01")));
  EXPECT_EQ(ctx.datas(df.linhas[1]), std::make_pair(std::string("2020.01.01"), std::string("2022.01.01")));
  EXPECT_EQ(ctx.datas(df.linhas[3]), std::make_pair(std::string("2020.01.01"), std::string("")));
  auto irmaos = ctx._irmaos(df.linhas[0]);
  ASSERT_EQ(irmaos.size(), 2u);  // both rows of t2; never itself; t3 has other parameters
  EXPECT_EQ((*irmaos[0])["teste"], "t2");
  // Rows are excluded by test id and not by position: the second row of `t2` is not a sibling of
  // the first, which leaves only `t1`.
  EXPECT_TRUE(ctx._irmaos(df.linhas[1]).size() == 1u);
  EXPECT_TRUE(ctx._irmaos(df.linhas[2]).empty());
  EXPECT_TRUE(ctx._irmaos(Json::object({{"robo", "outro"}})).empty());
  Json nulo = Json::object({{"robo", nullptr}}), vazio = Json::object({{"robo", ""}});
  // A null robot and an empty one must not be grouped together, whereas a missing key is the same
  // as null.
  EXPECT_NE(Contexto::_chave(nulo), Contexto::_chave(vazio));
  EXPECT_EQ(Contexto::_chave(nulo), Contexto::_chave(Json::object()));
  Contexto sem = Contexto::montar({}, {}, std::nullopt, nullptr);
  EXPECT_TRUE(sem._irmaos(df.linhas[0]).empty());
  // The sibling index is built on demand; with an empty library, even a question leaves it unset.
  EXPECT_FALSE(sem._grupos);
}

namespace {

// A plan of robot `robo` on EURUSD whose windows have been analysed by hand.
wf::Plano plano_wf(const std::string& bateria, const std::string& robo, bool com_escolha, double rank = 0.2) {
  CamposTeste c;
  c.robo = robo;
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2019.01.01";
  c.fim = "2021.01.01";
  c.parametros["x"] = Faixa{Json(0), Json(1), Json(100)};
  c.otimizacao = 1;
  // Two years with 12 months in sample and 6 out give the two windows that are filled in below.
  // Shorter dates or longer windows would make `janelas[1]` invalid.
  auto [plano, testes] = wf::montar(TesteMT5(c), bateria, 12, 6);
  if (com_escolha) {
    // The chosen x moves from 10 to 30 in a range of 100 wide, hence the stability of 0.2 that the
    // tests expect. `rank` drives the PBO: 0.2 in both windows gives 1.0, 0.6 gives 0.0 and NaN
    // gives null.
    plano.janelas[0].escolha = Json::object({{"x", 10}});
    plano.janelas[0].lucro_is = 100;
    plano.janelas[0].lucro_oos_otim = 30;
    plano.janelas[0].rank_oos = rank;
    plano.janelas[1].escolha = Json::object({{"x", 30}});
    plano.janelas[1].lucro_is = 100;
    plano.janelas[1].lucro_oos_otim = 30;
    plano.janelas[1].rank_oos = rank;
  }
  return plano;
}

void gravar_em(const wf::Plano& p, const fs::path& arq, int segundos_atras) {
  p.salvar(arq);
  // Set after saving, because writing the file updates its time. Explicit ages make the "most
  // recent" choice independent of how fast the files are written and of the clock's resolution.
  fs::last_write_time(arq, fs::file_time_type::clock::now() - std::chrono::seconds(segundos_atras));
}

}  // namespace

TEST(Contexto, WalkforwardMaisRecenteComEscolha) {
  apoio::PastaTemporaria tmp;
  // Four plans compete by age for the robot alpha. The youngest is in a subfolder, which is not
  // searched, and the next has no choice, so `novo` wins over `velho`. The robot's path and case
  // differ in each file to show that only the stem counts.
  gravar_em(plano_wf("velho", "Experts\\Alpha.ex5", true, 0.2), tmp / "velho.json", 300);
  gravar_em(plano_wf("novo", "C:/Outra/ALPHA.ex5", true, NaN), tmp / "novo.json", 200);
  gravar_em(plano_wf("sem_escolha", "alpha.ex5", false), tmp / "sem_escolha.json", 100);
  gravar_em(plano_wf("beta", "Beta.ex5", true), tmp / "beta.json", 250);
  apoio::escrever(tmp / "quebrado.json", "{\"bateria\": ");
  apoio::escrever(tmp / "nao_plano.txt", "x");
  fs::create_directories(tmp / "sub");
  gravar_em(plano_wf("sub", "Alpha.ex5", true), tmp / "sub" / "sub.json", 0);
  Linhas log;
  Contexto ctx = Contexto::montar({}, {}, tmp.caminho(), nullptr);
  Json r = ctx.walkforward("experts/alpha.EX5", "EURUSD");
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["bateria"], "novo");  // the newer file without a choice does not hide it
  EXPECT_TRUE(r["pbo"].is_null());  // NaN PBO
  EXPECT_EQ(r["estabilidade"], 0.2);
  EXPECT_EQ(r["n_params"], 1);
  EXPECT_TRUE(r["wfe"].is_number());
  // The symbol, unlike the robot's name, is compared with its case.
  EXPECT_TRUE(ctx.walkforward("alpha", "eurusd").is_null());
  EXPECT_EQ(ctx.walkforward("beta", "EURUSD")["pbo"], 1.0);
  // Several questions were asked, but the broken file is reported once, and the .txt file is not
  // reported at all.
  ASSERT_EQ(log.l.size(), 1u);
  EXPECT_EQ(log.l[0].rfind("overfit: walk-forward ilegivel (quebrado.json): ", 0), 0u) << log.l[0];

  Contexto vazio = Contexto::montar({}, {}, tmp / "nao_existe", nullptr);
  EXPECT_TRUE(vazio.walkforward("alpha", "EURUSD").is_null());
  Contexto nenhum = Contexto::montar({}, {}, std::nullopt, nullptr);
  EXPECT_TRUE(nenhum.walkforward("alpha", "EURUSD").is_null());
}

// --- meters ------------------------------------------------------------------------

TEST(Medir, SemNadaTudoSemDado) {
  Contexto ctx = Contexto::montar({}, {}, std::nullopt, nullptr);
  Json r = medir(linha_bib("t1", "b", 4, 10.0, 1.0, "2024-01-01"), ctx);
  // Compares the whole text, so key order and weights are part of the contract. `extra` exists
  // only for `plato`. The row has 300 trades, yet `trades_parametro` has no data, because nothing
  // here tells how many parameters there are.
  EXPECT_EQ(escrever_json(r),
            "{\"nota\": null, \"nivel\": \"sem_dado\", \"usadas\": 0, \"total\": 7, \"itens\": ["
            "{\"regra\": \"plato\", \"valor\": null, \"extra\": null, \"status\": \"sem_dado\", \"peso\": 20}, "
            "{\"regra\": \"fora_amostra\", \"valor\": null, \"status\": \"sem_dado\", \"peso\": 25}, "
            "{\"regra\": \"ticks_reais\", \"valor\": null, \"status\": \"sem_dado\", \"peso\": 10}, "
            "{\"regra\": \"wfe\", \"valor\": null, \"status\": \"sem_dado\", \"peso\": 15}, "
            "{\"regra\": \"pbo\", \"valor\": null, \"status\": \"sem_dado\", \"peso\": 20}, "
            "{\"regra\": \"estabilidade\", \"valor\": null, \"status\": \"sem_dado\", \"peso\": 10}, "
            "{\"regra\": \"trades_parametro\", \"valor\": null, \"status\": \"sem_dado\", \"peso\": 10}], "
            "\"walkforward\": null}");
}

TEST(Medir, ForaDaAmostraETicksReais) {
  // All four rows are siblings with the same dates. They differ in model, battery and run date, so
  // each expectation below depends on which sibling is picked; the recovery figures 4.0, 2.0, 1.5
  // and 9.0 make a wrong pick visible.
  TabelaBiblioteca df = tabela_bib({
      linha_bib("is4", "b", 4, 100.0, 4.0, "2024-03-01"),       // 0: real ticks, ran later
      linha_bib("is1", "b", 1, 100.0, 2.0, "2024-01-01"),       // 1: the row's own model
      linha_bib("oos", "b_fora", 1, 50.0, 1.5, "2024-02-01"),   // 2: out of sample
      linha_bib("oos_velho", "b_fora", 4, 50.0, 9.0, "2023-01-01"),
  });
  Contexto ctx = Contexto::montar({}, df, std::nullopt, nullptr);
  // OOS row: the in-sample row of its own model even though the other ran later.
  Json r = medir(df.linhas[2], ctx);
  // 1.5 / 2.0 = 0.75. Had the later row of model 4 been used, the result would be 1.5 / 4.0 =
  // 0.375.
  EXPECT_EQ(valor_de(r, "fora_amostra"), 0.75);
  EXPECT_EQ(status_de(r, "fora_amostra"), "ok");
  // In-sample row: the latest "_fora" sibling whatever its model.
  r = medir(df.linhas[1], ctx);
  EXPECT_EQ(valor_de(r, "fora_amostra"), 0.75);
  // Real ticks: own over the same-date sibling in another model (the latest).
  r = medir(df.linhas[0], ctx);
  // The latest sibling in another model is `oos`, with 1.5, and not `is1`, with 2.0. The value is
  // model 4 over the other model, whichever of the two rows is being measured.
  EXPECT_EQ(valor_de(r, "ticks_reais"), arredondar(4.0 / 1.5, 4));
  r = medir(df.linhas[1], ctx);
  EXPECT_EQ(valor_de(r, "ticks_reais"), 2.0);  // sibling's 4.0 over own 2.0
  EXPECT_EQ(r["usadas"], 2);
  EXPECT_EQ(r["nota"], 0);

  // A losing (or profit-less) out-of-sample run is -1.0, "falha".
  for (Json lucro : {Json(-5.0), Json(nullptr), Json(0)}) {
    TabelaBiblioteca d2 = df;
    d2.linhas[2]["lucro"] = lucro;
    Contexto c2 = Contexto::montar({}, d2, std::nullopt, nullptr);
    Json r2 = medir(d2.linhas[2], c2);
    EXPECT_EQ(valor_de(r2, "fora_amostra"), -1.0);
    EXPECT_EQ(status_de(r2, "fora_amostra"), "falha");
  }
  // Other dates are never paired for the real-ticks rule.
  TabelaBiblioteca d3 = df;
  // With a different start the two runs cover different periods, so their ratio would say nothing
  // about the tick model.
  d3.linhas[1]["inicio"] = "2020-06-01";
  Contexto c3 = Contexto::montar({}, d3, std::nullopt, nullptr);
  EXPECT_TRUE(valor_de(medir(d3.linhas[1], c3), "ticks_reais").is_null());
  // A divisor of 0 gives no value.
  TabelaBiblioteca d4 = df;
  d4.linhas[1]["ret_dd_ano"] = 0.0;
  Contexto c4 = Contexto::montar({}, d4, std::nullopt, nullptr);
  EXPECT_EQ(status_de(medir(d4.linhas[1], c4), "ticks_reais"), "sem_dado");
}

TEST(Medir, PlatoTradesEWalkforward) {
  apoio::PastaTemporaria tmp;
  gravar_em(plano_wf("wf_alpha", "Alpha.ex5", true, 0.6), tmp / "wf_alpha.json", 10);
  Planilhas p;
  // Pass 2's neighbours have recovery 3.9998 and 4.0 around its own 5.0: 0.79996 -> 0.8.
  p.p["r/o.xml"] = tabela({"Pass", "Recovery Factor", "x", "Trades"},
                          {{1, 3.9998, 100, 10}, {2, 5.0, 110, 10}, {3, 3.9998, 120, 10}, {4, 9.0, 200, 1}});
  // The confirmation finds its sheet by the label `alpha`, and the plan by the robot's stem, so
  // this one row gathers evidence from both sources.
  std::vector<Json> fila = {linha_fila("ot", spec("alpha", 1), "feito", "r/o.xml"),
                            linha_fila("c2", spec("alpha__passe2"))};
  TabelaBiblioteca df = tabela_bib({linha_bib("c2", "conf", 1, 10.0, 1.0, "2024-01-01")});
  df.linhas[0]["trades"] = 150;
  Contexto ctx = Contexto::montar(fila, df, tmp.caminho(), p.leitor());
  Json r = medir(df.linhas[0], ctx);
  EXPECT_EQ(valor_de(r, "plato"), 0.8);
  EXPECT_EQ(status_de(r, "plato"), "ok");
  EXPECT_EQ(r["itens"][0]["extra"], Json::object({{"vizinhos", 2}}));
  // The trades come from the library row, 150 / 1, not from the sheet's own `Trades` column, which
  // is not counted as a parameter either.
  EXPECT_EQ(valor_de(r, "trades_parametro"), 150.0);  // one parameter in the sheet
  EXPECT_EQ(r["walkforward"], "wf_alpha");
  EXPECT_EQ(valor_de(r, "pbo"), 0.0);
  EXPECT_EQ(valor_de(r, "estabilidade"), 0.2);
  EXPECT_EQ(status_de(r, "wfe"), "ok");
}

TEST(Medir, TradesPorParametroDoWalkforwardQuandoAOtimizacaoNaoTem) {
  apoio::PastaTemporaria tmp;
  wf::Plano plano = plano_wf("wf3", "Alpha.ex5", true);
  // Only the number of names matters here. The sheet has no parameter columns, so the count falls
  // back to the plan's four: 120 / 4 = 30.
  plano.params = {"x", "y", "z", "w"};
  gravar_em(plano, tmp / "wf3.json", 10);
  Planilhas p;
  p.p["r/o.xml"] = tabela({"Pass", "Recovery Factor"}, {{1, 2.0}, {2, 2.0}});
  std::vector<Json> fila = {linha_fila("ot", spec("alpha", 1), "feito", "r/o.xml"),
                            linha_fila("c1", spec("alpha__passe1"))};
  TabelaBiblioteca df = tabela_bib({linha_bib("c1", "conf", 1, 10.0, 1.0, "2024-01-01")});
  df.linhas[0]["trades"] = 120;
  Contexto ctx = Contexto::montar(fila, df, tmp.caminho(), p.leitor());
  Json r = medir(df.linhas[0], ctx);
  EXPECT_EQ(valor_de(r, "trades_parametro"), 30.0);
  EXPECT_EQ(status_de(r, "trades_parametro"), "atencao");
}

TEST(Anotar, ColunasSemMexerNaEntrada) {
  TabelaBiblioteca vazia;
  // `overfit` already exists, so it keeps its place and only the other two columns are appended.
  vazia.colunas = {"teste", "overfit"};
  Contexto c0 = Contexto::montar({}, vazia, std::nullopt, nullptr);
  TabelaBiblioteca a0 = anotar(vazia, c0);
  EXPECT_EQ(a0.colunas, (std::vector<std::string>{"teste", "overfit", "overfit_nivel", "overfit_usadas"}));
  EXPECT_TRUE(a0.linhas.empty());
  // With no rows to annotate, neither the sibling index nor the walk-forward folder is loaded.
  EXPECT_FALSE(c0._grupos);
  EXPECT_FALSE(c0._wf);

  TabelaBiblioteca df = tabela_bib({linha_bib("is1", "b", 1, 100.0, 2.0, "2024-01-01"),
                                    linha_bib("oos", "b_fora", 1, 50.0, 1.5, "2024-02-01"),
                                    linha_bib("so", "b", 1, 50.0, 1.5, "2024-02-01", "{}")});
  const TabelaBiblioteca copia = df;
  Contexto ctx = Contexto::montar({}, df, std::nullopt, nullptr);
  TabelaBiblioteca a = anotar(df, ctx);
  EXPECT_EQ(df.linhas, copia.linhas);
  ASSERT_EQ(a.linhas.size(), 3u);
  EXPECT_EQ(a.colunas.back(), "overfit_usadas");
  // Only the out-of-sample rule has data: one rule is no score.
  EXPECT_TRUE(a.linhas[0]["overfit"].is_null());
  EXPECT_EQ(a.linhas[0]["overfit_nivel"], "sem_dado");
  EXPECT_EQ(a.linhas[0]["overfit_usadas"], 1);
  EXPECT_EQ(a.linhas[2]["overfit_usadas"], 0);
  EXPECT_TRUE(a.linhas[2]["overfit"].is_null()) << escrever_json(medir(df.linhas[2], ctx));
  EXPECT_EQ(a.linhas[2]["overfit_nivel"], "sem_dado");
  // Annotating again replaces the columns in place.
  TabelaBiblioteca b = anotar(a, ctx);
  EXPECT_EQ(b.colunas, a.colunas);
  EXPECT_EQ(b.linhas, a.linhas);
}

TEST(Anotar, PlanilhaAusenteIlegivelOuSemColunaDaNotaVazia) {
  // Confirmation rows whose optimization sheet is missing, broken or lacks a
  // column: each row gets no score, never an error.
  Planilhas p;
  p.p["r/sem_passe.xml"] = tabela({"Profit", "Recovery Factor"}, {{1, 1}});
  p.p["r/sem_rf.xml"] = tabela({"Pass", "Profit"}, {{1, 1}});
  std::vector<Json> fila;
  TabelaBiblioteca df;
  int k = 0;
  for (const char* rel : {"r/faltando.xml", "r/sem_passe.xml", "r/sem_rf.xml"}) {
    std::string rot = "o" + std::to_string(k++);
    fila.push_back(linha_fila("ot" + rot, spec(rot, 1), "feito", rel));
    fila.push_back(linha_fila("c" + rot, spec(rot + "__passe1")));
    // `rot` also serves as the parameters text, which keeps these rows from being siblings; each
    // then depends on its own sheet alone.
    df.linhas.push_back(linha_bib("c" + rot, "conf", 1, 10.0, 1.0, "2024-01-01", rot));
  }
  df.colunas = {"teste"};
  Linhas log;
  Contexto ctx = Contexto::montar(fila, df, std::nullopt, p.leitor());
  TabelaBiblioteca a = anotar(df, ctx);
  for (const auto& l : a.linhas) {
    EXPECT_TRUE(l["overfit"].is_null());
    EXPECT_EQ(l["overfit_nivel"], "sem_dado");
  }
  EXPECT_EQ(log.l.size(), 3u);
}

TEST(MedirWalkforward, QuatroRegras) {
  wf::Plano plano = plano_wf("b", "Alpha.ex5", true);
  // Profit efficiency and PBO come from the given result, while stability and the parameter count
  // come from the plan.
  Json r = Json::object({{"wfe", 0.123456}, {"pbo", 0.2}});
  Json m = medir_walkforward(plano, r, Json(120));
  EXPECT_EQ(m["total"], 4);
  ASSERT_EQ(m["itens"].size(), 4u);
  // Values are rounded to four decimals, so 0.123456 becomes 0.1235.
  EXPECT_EQ(m["itens"][0]["valor"], 0.1235);
  EXPECT_EQ(m["itens"][0]["status"], "falha");
  EXPECT_EQ(m["itens"][2]["valor"], 0.2);
  EXPECT_EQ(m["itens"][3]["valor"], 120.0);
  EXPECT_EQ(m["usadas"], 4);
  std::vector<std::string> chaves;
  for (auto it = m.begin(); it != m.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"nota", "nivel", "usadas", "total", "itens"}));

  Json so_dois = medir_walkforward(plano, Json::object({{"wfe", 0.6}, {"pbo", NaN}}), Json(nullptr));
  EXPECT_EQ(so_dois["itens"][1]["status"], "sem_dado");
  EXPECT_TRUE(so_dois["itens"][3]["valor"].is_null());
  EXPECT_EQ(so_dois["usadas"], 2);  // wfe and stability
  EXPECT_FALSE(so_dois["nota"].is_null());
  wf::Plano sem = plano_wf("b", "Alpha.ex5", false);
  // Without choices there is no stability, and without parameters the 120 trades have no divisor.
  // Only `wfe` is left, and one rule gives no score.
  sem.params.clear();
  Json um = medir_walkforward(sem, Json::object({{"wfe", 0.6}}), Json("120"));
  EXPECT_TRUE(um["nota"].is_null());
  EXPECT_EQ(um["nivel"], "sem_dado");
  EXPECT_EQ(um["total"], 4);
  EXPECT_TRUE(um["itens"][3]["valor"].is_null());
}

TEST(Anotar, PlanilhasReaisNoDisco) {
  // The same through the real sheet reader: a good sheet gives the plateau,
  // a missing, a broken and a column-less one give no score and no error.
  apoio::PastaTemporaria tmp;
  auto xml = [](const std::vector<std::string>& cab, const std::vector<std::vector<std::string>>& linhas) {
    std::string s = "<?xml version=\"1.0\"?>\r\n<Workbook><Worksheet><Table>\r\n";
    // Captures `s` by reference and appends to it, so the heading must be written before the rows.
    // Every cell is marked as text, which makes the reader convert the numbers itself.
    auto row = [&](const std::vector<std::string>& cels) {
      s += "<Row>";
      for (const auto& c : cels) s += "<Cell><Data ss:Type=\"String\">" + c + "</Data></Cell>";
      s += "</Row>\r\n";
    };
    row(cab);
    for (const auto& l : linhas) row(l);
    return s + "</Table></Worksheet></Workbook>\r\n";
  };
  apoio::escrever(tmp / "boa.xml", xml({"Pass", "Recovery Factor", "Trades", "x"},
                                       {{"1", "2.0", "300", "100"}, {"2", "4.0", "300", "110"}, {"3", "2.0", "300", "120"}}));
  apoio::escrever(tmp / "sem_rf.xml", xml({"Pass", "Profit", "x"}, {{"2", "1", "110"}}));
  // The explicit length keeps the trailing zero byte, at which a string built from the bare
  // literal would stop.
  apoio::escrever(tmp / "quebrada.xml", std::string("\xFF\xFE\x00", 3));
  std::vector<Json> fila;
  TabelaBiblioteca df;
  df.colunas = {"teste"};
  int k = 0;
  for (const char* nome : {"boa.xml", "sem_rf.xml", "quebrada.xml", "faltando.xml"}) {
    std::string rot = "o" + std::to_string(k++);
    fila.push_back(linha_fila("ot" + rot, spec(rot, 1), "feito", (tmp / nome).string()));
    fila.push_back(linha_fila("c" + rot, spec(rot + "__passe2")));
    df.linhas.push_back(linha_bib("c" + rot, "conf", 1, 10.0, 1.0, "2024-01-01", rot));
  }
  Linhas log;
  // The reader argument is left out, so the default one opens the files from disk.
  Contexto ctx = Contexto::montar(fila, df, std::nullopt);
  TabelaBiblioteca a = anotar(df, ctx);
  // Pass 2 has recovery 4.0 at x 110, and its neighbours at 100 and 120 both have 2.0, so the
  // plateau is 2.0 / 4.0 = 0.5.
  EXPECT_EQ(valor_de(medir(df.linhas[0], ctx), "plato"), 0.5);
  EXPECT_EQ(a.linhas[0]["overfit_usadas"], 2);  // plato and trades per parameter
  EXPECT_FALSE(a.linhas[0]["overfit"].is_null());
  for (int i = 1; i < 4; ++i) {
    EXPECT_TRUE(a.linhas[i]["overfit"].is_null()) << i;
    EXPECT_EQ(a.linhas[i]["overfit_nivel"], "sem_dado");
  }
  EXPECT_EQ(log.l.size(), 3u);
}

TEST(Anotar, TabelaSimplesDaAsNotasDasLinhas) {
  // The same queue and library, once as rows and once as plain tables read
  // from their files: the same three columns for every row, the same sheets
  // read once each.
  apoio::PastaTemporaria tmp;
  Planilhas p;
  p.p["r/a.xml"] = tabela({"Pass", "Recovery Factor", "x"}, {{1, 2.0, 100}, {2, 4.0, 110}, {3, 1.0, 120}});
  std::vector<Json> fila = {
      linha_fila("otA", spec("ema", 1), "feito", "r/a.xml"),
      linha_fila("otB", spec("ema", 1, "2019.01.01"), "feito", "r/faltando.xml"),
      linha_fila("c2", spec("ema__passe2")),
      linha_fila("c3", spec("ema__passe3", 0, "2019.01.01")),
      linha_fila("t1", spec("x")),
      linha_fila("t2", spec("x", 0, "")),
      linha_fila("t3", spec("y", 0, "2021.01.01"), "feito", "r/t3.htm"),
      Json::object({{"id", "ruim"}, {"spec", "{nao e json"}, {"estado", "feito"}, {"relatorio", "r/x.htm"}}),
      Json::object({{"id", "lista"}, {"spec", "[1]"}, {"estado", "pendente"}, {"relatorio", nullptr}}),
  };
  banco::Conexao fc(tmp / "fila.db", 5);
  fc.executar("CREATE TABLE testes (id TEXT, spec TEXT, estado TEXT, relatorio TEXT)");
  auto ins = fc.preparar("INSERT INTO testes VALUES (?, ?, ?, ?)");
  for (const Json& l : fila) {
    // The statement is reused, so it is reset before each new set of values is bound.
    ins.limpar();
    ins.vincular_json(1, l["id"]).vincular_json(2, l["spec"]).vincular_json(3, l["estado"]).vincular_json(4, l["relatorio"]);
    ins.executar();
  }
  Biblioteca bib(tmp / "bib.db");
  // Mixes in awkward cells on purpose: a model stored as text, a null model, a recovery that is
  // not a number, an empty run date and a null robot. Both routes must read them alike.
  std::vector<Json> linhas = {linha_bib("c2", "conf", 1, 10.0, 1.0, "2024-01-01"),
                              linha_bib("c3", "conf", 4, 10.0, 2.0, "2024-01-02"),
                              linha_bib("t1", "b", 4, 100.0, 2.0, "2024-01-01"),
                              linha_bib("t2", "b", 1, 100.0, 1.0, "2024-01-01"),
                              linha_bib("t3", "b_fora", 1, 50.0, 1.5, "2024-02-01"),
                              linha_bib("t4", "b_fora", "4", -5.0, 1.5, "2024-02-01"),
                              linha_bib("t5", "b", nullptr, 10.0, "abc", ""),
                              linha_bib("ruim", "b", 1, 10.0, 3.0, "2024-03-01", "{\"x\": 120}")};
  linhas[1]["parametros"] = "{\"x\": 110}";
  linhas[6]["robo"] = nullptr;
  bib.inserir_linhas(linhas);
  const TabelaBiblioteca df = bib.buscar();
  Linhas log;
  Contexto velho = Contexto::montar(fila, df, tmp / "wf", p.leitor());
  const TabelaBiblioteca a = anotar(df, velho);
  // Copied and then cleared, so the second context starts from zero and the two sets of counts can
  // be compared directly.
  const auto leituras = p.leituras;
  p.leituras.clear();
  auto c = fc.preparar("SELECT * FROM testes");
  Contexto novo = Contexto::montar(banco::Tabela::ler(c), tmp / "wf", p.leitor());
  const std::vector<Nota> n = notas(bib.tabela(COLUNAS_LIDAS), novo);
  ASSERT_EQ(n.size(), a.linhas.size());
  bool alguma = false;
  // Rows are matched by position, so this relies on `buscar` and `tabela` returning the library in
  // the same order.
  for (size_t i = 0; i < n.size(); ++i) {
    EXPECT_EQ(n[i].nota ? Json(*n[i].nota) : Json(nullptr), a.linhas[i]["overfit"]) << i;
    EXPECT_EQ(Json(n[i].nivel), a.linhas[i]["overfit_nivel"]) << i;
    EXPECT_EQ(Json(n[i].usadas), a.linhas[i]["overfit_usadas"]) << i;
    alguma = alguma || n[i].nota;
  }
  // Guards against an empty success: if every score were null on both routes, the comparisons
  // above would pass without proving anything.
  EXPECT_TRUE(alguma);
  EXPECT_EQ(p.leituras, leituras);
  // The plain queue decodes only what the questions needed: the single test
  // that no question asked for stays as text.
  EXPECT_FALSE(novo.specs.count("lista"));
  EXPECT_EQ(novo.datas(df.linhas[2]), velho.datas(df.linhas[2]));
  EXPECT_EQ(novo.otimizacao("c2"), velho.otimizacao("c2"));
}
