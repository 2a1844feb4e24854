// The companion's MCP server: helpers, catalogue, folder reader, the seven
// tools and the server over them.
#include "quorvex/mcp/corvath_mcp.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/captura_log.hpp"
#include "apoio/sistema_falso.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/texto.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace quorvex;
using namespace quorvex::corvath_mcp;
namespace fs = std::filesystem;

namespace {

// Replaces just the wall clock and keeps the rest of the native system, so files and their
// modification times stay real while a test decides how old they look.
struct Relogio : plataforma::SistemaNativo {
  std::atomic<double> t{1.7e9};
  double agora() override { return t.load(); }
};

// Returns the message of an ErroDoPedido, or "" when nothing was thrown. Any other exception
// passes through and fails the test, so comparing the text also checks the type.
std::string erro_pedido(const std::function<void()>& f) {
  try {
    f();
  } catch (const ErroDoPedido& e) {
    return e.what();
  }
  return "";
}

// Polls every 20 ms on the steady clock, which an installed fake does not touch. The last look
// after the deadline catches a condition that became true during the final sleep.
bool esperar(const std::function<bool()>& cond, double segundos) {
  auto fim = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  while (std::chrono::steady_clock::now() < fim) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// The error_code overloads turn a missing folder into an empty list instead of an exception, which
// pollers need before the first command exists. Names are sorted because directory order is
// unspecified.
std::vector<std::string> nomes_em(const fs::path& pasta) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The status of account 111 as the companion writes it.
const char* const STATUS_111 = R"({
  "conta": {"login": 111, "corretora": "XP", "capital": 10250, "moeda": "BRL"},
  "dia": {"resultado": -50.5, "perda": 120.5, "limite": 300},
  "trava": {"travada": true, "motivo": "perda do dia"},
  "comparacao_tv": {"vencida": true, "dias_desde_ultima": 9},
  "mesa": {"ligado": true, "saldo_inicial": 10000, "piso": 9000, "meta": 11000},
  "protecoes_extra": [{"regra": "Desligada", "situacao": "off", "estado": 0},
                      {"regra": "Noticias", "situacao": "sem eventos", "estado": 1},
                      {"regra": "Estranha", "situacao": "?", "estado": 4}],
  "regras": {"multiplo_dd": 1.5, "veterano_multiplo": 2, "veterano_lucro_x": 3, "pct_atencao": 80, "horas_espera": 24},
  "robos": [
    {"magic": 101, "nome": "Tendencia", "simbolo": "WIN", "carteira": "Indices", "estado": "ok", "trades": 40,
     "zerados": 2, "ganhos": 25, "perdas": 13, "soma_ganhos": 2500, "soma_perdas": 1300, "lucro_total": 1200,
     "hoje": 10, "flutuante": 0, "ret_dd": 2.5, "sharpe": 1.1, "estabilidade": 0.8, "estagnacao_dias": 5,
     "estagnacao_max": 30, "seq_perdas_max": 4, "dd_atual": 100, "dd_max": 300, "dd_backtest": 500,
     "lote_backtest": 0, "lote_atual": 1, "multiplo": 1.5, "multiplo_cliente": 1.5, "limite": 750, "pct_limite": 40,
     "motivo": ""},
    {"magic": 102, "nome": "Reversao", "simbolo": "WDO", "carteira": "", "estado": "bloqueado", "trades": 20,
     "ganhos": 8, "perdas": 12, "soma_ganhos": 800, "soma_perdas": 1500, "lucro_total": -700, "hoje": -30,
     "flutuante": -30, "ret_dd": -0.5, "sharpe": -0.2, "estabilidade": 0.3, "estagnacao_dias": 40,
     "dd_atual": 900, "dd_max": 1012, "dd_backtest": 400, "lote_backtest": 0.1, "lote_atual": 0.2, "multiplo": 1.25,
     "multiplo_cliente": 0, "limite": 1000, "pct_limite": 101.2, "motivo": "DD passou do limite",
     "bloqueado_em": "2025.03.01 10:00"},
    {"magic": "103", "nome": "Scalper", "simbolo": "SP500", "estado": "atencao", "trades": 0, "dd_backtest": 0,
     "dd_max": 438, "limite": 500, "pct_limite": 87.6, "motivo": "perto do limite"},
    {"magic": 104, "simbolo": "WIN", "estado": "bloqueado", "dd_max": 10, "limite": null, "pct_limite": null,
     "motivo": "manual", "carteira": "SP500"}
  ],
  "grupos_ativo": [
    {"grupo": "WIN", "robos": 2, "bloqueados": 1, "trades": 40, "lucro_total": 1200, "hoje": 10, "dd_max": 300,
     "ret_dd": 2.5, "sharpe": 1.1, "estabilidade": 0.8, "estagnacao_dias": 5},
    {"grupo": "Conta", "total_conta": true, "robos": 4, "bloqueados": 2, "trades": 60, "ganhos": 5, "perdas": 0,
     "soma_ganhos": 50, "lucro_total": 500, "hoje": -20, "dd_max": 1100, "ret_dd": 0.4, "sharpe": 0.3,
     "estabilidade": 0.5, "estagnacao_dias": 40}
  ],
  "grupos_carteira": [
    {"grupo": "Sem carteira", "robos": 2, "bloqueados": 1, "trades": 20, "ganhos": 8, "perdas": 12,
     "soma_ganhos": 800, "soma_perdas": 1500, "lucro_total": -700, "hoje": -30, "dd_max": 1012, "ret_dd": -0.5,
     "sharpe": -0.2, "estabilidade": 0.3, "estagnacao_dias": 40},
    {"grupo": "Conta", "total_conta": true, "robos": 4, "bloqueados": 2, "trades": 60, "lucro_total": 500,
     "hoje": -20, "dd_max": 1100, "ret_dd": 0.4, "sharpe": 0.3, "estabilidade": 0.5, "estagnacao_dias": 40}
  ]
})";

// An unlocked account without robots.
const char* const STATUS_222 = R"({
  "conta": {"login": "222", "corretora": "Genial", "capital": "abc", "moeda": "USD"},
  "dia": {"resultado": 5, "perda": 0, "limite": 0},
  "trava": {"travada": false, "motivo": ""},
  "comparacao_tv": {"vencida": false},
  "mesa": {"ligado": false},
  "regras": {},
  "robos": []
})";

// Shared setup of the tests on the companion's folder. tmp must stay declared before pasta, which
// is built from it. The folder starts out missing, and several tests rely on that to check the
// empty case or that a refused action left no comandos/ behind.
struct Companheiro : ::testing::Test {
  apoio::PastaTemporaria tmp;
  fs::path pasta = tmp / "CorvathPro";

  void status(const std::string& login, const std::string& json) {
    apoio::escrever(pasta / ("status_" + login + ".json"), json);
  }
  // The default confirmer says no, so a test that reaches the confirmation without supplying its
  // own sends no command. espera is the time in seconds a confirmed action waits for its reply.
  Ferramentas ferramentas(Confirmador c = [](const std::string&, const std::string&) { return false; },
                          double espera = 20) {
    return Ferramentas(Dados(pasta), std::move(c), espera);
  }
  // One tool call through the server: the reply's result (or error).
  Json chamar(Ferramentas& f, const std::string& nome, const Json& args = Json::object()) {
    // A new server for each call, used without an initialize message first. The request has an id
    // and so gets a reply, which is why the result of tratar is dereferenced directly.
    Servidor s(f);
    Json pedido = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}};
    pedido["params"] = {{"name", nome}, {"arguments", args}};
    return *s.tratar(pedido);
  }
  std::string texto(Ferramentas& f, const std::string& nome, const Json& args = Json::object()) {
    Json r = chamar(f, nome, args);
    EXPECT_EQ(r["result"]["isError"], false) << r.dump();
    return r["result"]["content"][0]["text"].get<std::string>();
  }
  // A failing tool still produces a JSON-RPC result, marked isError, with the reason as text.
  // Protocol and internal errors come under "error" instead, and tests for those call chamar
  // directly.
  std::string falha(Ferramentas& f, const std::string& nome, const Json& args = Json::object()) {
    Json r = chamar(f, nome, args);
    EXPECT_EQ(r["result"]["isError"], true) << r.dump();
    return r["result"]["content"][0].value("text", "");
  }
};

}  // namespace

// ---------------------------------------------------------------- helpers

TEST(CorvathMcp, NumeroComCasasFixas) {
  // "-" stands for whatever is no number: null, a list, a boolean, or text such as "1,5" with a
  // comma. Numeric text is accepted, spaces around it included. Exact ties go to the even digit
  // (0.25 gives 0.2, 12.5 gives 12), while 2.675 gives 2.67 because the nearest double lies
  // slightly below it. A small negative keeps its sign as -0.00.
  struct Caso {
    Json v;
    int casas;
    std::string esperado;
  } casos[] = {{nullptr, 2, "-"},    {"abc", 2, "-"},       {"1,5", 2, "-"},     {Json::array({1}), 2, "-"},
               {true, 2, "-"},       {"1.5", 2, "1.50"},    {" 2 ", 1, "2.0"},   {1234.5, 2, "1234.50"},
               {2, 0, "2"},          {2.675, 2, "2.67"},    {0.25, 1, "0.2"},    {-0.004, 2, "-0.00"},
               {87.6, 0, "88"},      {12.5, 0, "12"},       {1e20, 0, "100000000000000000000"}};
  for (const auto& c : casos) EXPECT_EQ(_n(c.v, c.casas), c.esperado) << c.v << " " << c.casas;
  EXPECT_EQ(_n(Json(3)), "3.00");
}

TEST(CorvathMcp, TabelaDeTexto) {
  // Without rows just the header comes out, with no line break after it. In cells null becomes
  // "-", 12.0 keeps its decimal and true reads True, but an empty string stays empty; a column
  // that wants "-" for it must convert it itself.
  EXPECT_EQ(_tabela({"a", "b"}, {}), "a | b");
  EXPECT_EQ(_tabela({"a", "b", "c"}, {{1, nullptr, "x"}, {12.0, true, ""}}), "a | b | c\n1 | - | x\n12.0 | True | ");
}

TEST(CorvathMcp, PastaPadrao) {
  // Both variables are copied before being changed, since they belong to the whole process and
  // other tests may read them.
  const auto antes_c = plataforma::ambiente("CORVATH_PASTA"), antes_a = plataforma::ambiente("APPDATA");
  ::setenv("CORVATH_PASTA", "", 1);
  ::setenv("APPDATA", "/ap", 1);
  // An empty CORVATH_PASTA counts as unset, so APPDATA decides. When set, it is the folder itself
  // and nothing is appended; with neither variable the path is relative.
  EXPECT_EQ(pasta_padrao(), fs::path("/ap/MetaQuotes/Terminal/Common/Files/CorvathPro"));
  ::setenv("CORVATH_PASTA", "/minha pasta", 1);
  EXPECT_EQ(pasta_padrao(), fs::path("/minha pasta"));
  ::unsetenv("CORVATH_PASTA");
  ::unsetenv("APPDATA");
  EXPECT_EQ(pasta_padrao(), fs::path("MetaQuotes/Terminal/Common/Files/CorvathPro"));
  // Variables that existed before are put back, and those that did not are already unset. The
  // checks above are EXPECT, so a failure does not skip this step.
  if (antes_c) ::setenv("CORVATH_PASTA", antes_c->c_str(), 1);
  if (antes_a) ::setenv("APPDATA", antes_a->c_str(), 1);
}

TEST(CorvathMcp, Metricas) {
  auto m = [](const char* j) { return metricas(ler_json(j)); };
  // The average win is 300/3 = 100 and the average loss 50/1 = 50. The hit rate is 3/4 = 75%,
  // break-even is 50/(100+50) = 33.3%, and the margin between them is 41.7. Payoff is 100/50 = 2
  // and the profit factor 300/50 = 6. Expectancy needs trades and lucro_total, so here it is null.
  Json r = m(R"({"ganhos": 3, "perdas": 1, "soma_ganhos": 300, "soma_perdas": 50})");
  EXPECT_EQ(r["ganho_medio"], 100.0);
  EXPECT_EQ(r["perda_media"], 50.0);
  EXPECT_EQ(r["acerto"], 75.0);
  EXPECT_NEAR(r["empate"].get<double>(), 33.3333, 1e-3);
  EXPECT_NEAR(r["folga"].get<double>(), 41.6667, 1e-3);
  EXPECT_EQ(r["payoff"], 2.0);
  EXPECT_EQ(r["pf"], 6.0);
  EXPECT_EQ(r["expectativa"], nullptr);
  std::vector<std::string> chaves;
  for (auto it = r.begin(); it != r.end(); ++it) chaves.push_back(it.key());
  // The order of the keys is part of the contract and is compared as well. A metric that can't be
  // computed keeps its key with a null value instead of disappearing.
  EXPECT_EQ(chaves, (std::vector<std::string>{"acerto", "empate", "folga", "ganho_medio", "perda_media", "payoff", "pf",
                                              "expectativa"}));
  std::vector<std::string> shown;
  for (const char* k : {"acerto", "empate", "folga"}) shown.push_back(_n(r[k], 1));
  for (const char* k : {"ganho_medio", "perda_media", "payoff", "pf"}) shown.push_back(_n(r[k]));
  EXPECT_EQ(shown, (std::vector<std::string>{"75.0", "33.3", "41.7", "100.00", "50.00", "2.00", "6.00"}));

  struct Caso {
    std::string entrada;
    std::string nulos;  // the keys that are null, in order
  } casos[] = {
      {R"({"magic": 1})", "acerto empate folga ganho_medio perda_media payoff pf expectativa"},
      {R"({"ganhos": 0, "perdas": 2, "soma_perdas": 10})", "empate folga ganho_medio payoff expectativa"},
      {R"({"ganhos": 2, "perdas": 1, "soma_ganhos": 0, "soma_perdas": 5})", "empate folga payoff expectativa"},
      {R"({"ganhos": 2, "soma_ganhos": 10, "soma_perdas": 0})", "empate folga perda_media payoff pf expectativa"},
      {R"({"ganhos": "", "perdas": null, "trades": 4, "lucro_total": "10"})",
       "acerto empate folga ganho_medio perda_media payoff pf"},
      // Averages that add up to 0 have no break-even rate.
      {R"({"ganhos": 1, "perdas": 1, "soma_ganhos": 5, "soma_perdas": -5})", "empate folga expectativa"},
  };
  // A null marks a division that has no meaning, while a true zero survives. With 0 wins and 2
  // losses the hit rate is 0, but the average win is null and takes break-even, margin and payoff
  // with it. Empty text and null in the counts are read as 0.
  for (const auto& c : casos) {
    Json x = m(c.entrada.c_str());
    std::vector<std::string> nulos;
    for (auto it = x.begin(); it != x.end(); ++it)
      if (it->is_null()) nulos.push_back(it.key());
    EXPECT_EQ(juntar(nulos, " "), c.nulos) << c.entrada;
  }
  EXPECT_EQ(m(R"({"ganhos": 0, "perdas": 2})")["acerto"], 0.0);
  EXPECT_EQ(m(R"({"ganhos": 2.9, "soma_ganhos": 10})")["ganho_medio"], 5.0);  // a fraction is cut
  EXPECT_EQ(m(R"({"trades": 4, "lucro_total": "10"})")["expectativa"], 2.5);
  // Text must hold a whole number for a count, so "2.5" fails although the number 2.9 is cut to 2.
  // ErroValor means unreadable text and ErroTipo a value of the wrong kind, such as a list; trades
  // given as text falls under the second.
  EXPECT_THROW(m(R"({"ganhos": "abc"})"), ErroValor);
  EXPECT_THROW(m(R"({"ganhos": "2.5"})"), ErroValor);
  EXPECT_THROW(m(R"({"soma_perdas": "x"})"), ErroValor);
  EXPECT_THROW(m(R"({"trades": "12", "lucro_total": 1})"), ErroTipo);
  EXPECT_THROW(m(R"({"perdas": [1]})"), ErroTipo);
}

TEST(CorvathMcp, ColunasDoRobo) {
  // Builds one table row for the given column keys. An empty header leaves just the line break
  // before the row, and substr(1) removes it.
  auto linha = [](const char* j, const std::vector<std::string>& chaves) {
    Json r = ler_json(j);
    Json m = metricas(r);
    std::vector<Json> cel;
    for (const auto& k : chaves) cel.push_back(coluna(k)->celula(r, m));
    return _tabela({}, {cel}).substr(1);
  };
  std::vector<std::string> todas;
  for (const auto& c : COLUNAS) todas.push_back(c.chave);
  ASSERT_EQ(todas.size(), 34u);
  // Only a magic: every other cell "-", the percentage "-%".
  EXPECT_EQ(linha(R"({"magic": 7})", todas),
            "7 | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | - | "
            "- | - | - | -% | - | - | -");
  EXPECT_EQ(linha(R"({"magic": 1, "pct_limite": 87.6, "carteira": "", "trades": 12, "ultima_operacao": ""})",
                  {"pct_limite", "carteira", "trades", "ultima_operacao", "nome"}),
            "88% | - | 12 | - | -");
  // 12.5 is an exact tie and goes to the even 12; the column shows no decimals.
  EXPECT_EQ(linha(R"({"magic": 1, "pct_limite": 12.5})", {"pct_limite"}), "12%");
  EXPECT_EQ(linha(R"({"magic": 1, "slippage_negocios": 0, "slippage_pontos_medio": 3, "slippage_dinheiro": 4})",
                  {"slippage_pontos", "slippage_dinheiro"}),
            "- | -");
  // Slippage cells are filled only when slippage_negocios is not zero; with 0 deals, as above, the
  // stored averages are ignored. 3.25 is shown with one decimal as 3.2, again the even digit.
  EXPECT_EQ(linha(R"({"magic": 1, "slippage_negocios": 5, "slippage_pontos_medio": 3.25, "slippage_dinheiro": 4})",
                  {"slippage_pontos", "slippage_dinheiro"}),
            "3.2 | 4.00");
  // Column keys and status fields have different names: lucro reads lucro_total, lote reads
  // lote_atual, estagnacao reads estagnacao_dias and seq_perdas reads seq_perdas_max.
  EXPECT_EQ(linha(R"({"magic": 1, "lucro_total": 10, "lote_atual": 0.5, "estagnacao_dias": 3, "seq_perdas_max": 2})",
                  {"lucro", "lote", "estagnacao", "seq_perdas"}),
            "10.00 | 0.50 | 3 | 2");
  // magic is the one cell that does not fall back to "-": a robot without it can't be identified,
  // so its row fails with ErroChave.
  EXPECT_THROW(coluna("magic")->celula(Json::object(), Json::object()), ErroChave);
  std::vector<std::string> cab;
  for (const auto& k : COLUNAS_PADRAO) cab.push_back(coluna(k)->rotulo);
  EXPECT_EQ(juntar(cab, " | "),
            "magic | símbolo | estado | trades | acerto% | empate% | folga | g.médio | p.média | PF | Ret/DD | Sharpe | "
            "estab. | estag.dias | DD máx | limite | % limite");
  // An unknown key gives a null pointer, so callers must check before using the column.
  EXPECT_EQ(coluna("nada"), nullptr);
}

TEST(CorvathMcp, Catalogo) {
  Json l = lista_ferramentas();
  std::vector<std::string> nomes;
  for (const Json& t : l) nomes.push_back(t["name"]);
  EXPECT_EQ(nomes, (std::vector<std::string>{"corvath_situacao", "corvath_robos", "corvath_carteiras",
                                             "corvath_instancias", "corvath_explicar_robo", "corvath_diario",
                                             "corvath_preparar_acao"}));
  EXPECT_EQ(escrever_json(l[0]["inputSchema"]), "{\"type\": \"object\", \"properties\": {}, \"required\": []}");
  EXPECT_EQ(l[4]["inputSchema"]["required"], Json::array({"magic"}));
  EXPECT_EQ(l[6]["inputSchema"]["required"], Json::array({"acao"}));
  // Two of the seven tools have a mandatory argument, magic and acao, and the other five list
  // none. The empty list is still written out in their schemas.
  int vazios = 0;
  for (const Json& t : l) vazios += t["inputSchema"]["required"].empty();
  EXPECT_EQ(vazios, 5);
  const Json& p = l[1]["inputSchema"]["properties"];
  // The values allowed for ordenar and for colunas are the same 34 keys as the column table, so a
  // new column must show up in both lists and in these counts.
  EXPECT_EQ(p["ordenar"]["enum"].size(), 34u);
  EXPECT_EQ(p["ordenar"]["enum"].front(), "magic");
  EXPECT_EQ(p["ordenar"]["enum"].back(), "slippage_dinheiro");
  EXPECT_EQ(p["colunas"]["items"]["enum"], p["ordenar"]["enum"]);
  EXPECT_EQ(escrever_json(p["conta"]),
            "{\"type\": \"string\", \"description\": \"account number; can be omitted if there is only one\"}");
  std::vector<std::string> props;
  for (auto it = l[6]["inputSchema"]["properties"].begin(); it != l[6]["inputSchema"]["properties"].end(); ++it)
    props.push_back(it.key());
  EXPECT_EQ(props, (std::vector<std::string>{"conta", "acao", "magic", "valor", "motivo"}));
}

// ---------------------------------------------------------------- the reader

TEST_F(Companheiro, ContaEscolhidaPeloLeitor) {
  Dados d(pasta);
  // A folder that does not exist yet reads as no accounts, no instances and no journal. Only
  // asking for a specific account is an error, and its message names the folder that was searched.
  EXPECT_EQ(d.contas(), Json::array());
  EXPECT_EQ(d.instancias(), Json::array());
  EXPECT_EQ(d.diario("1", 10), Json::array());
  EXPECT_EQ(erro_pedido([&] { d.conta(nullptr); }),
            "nenhum Ostrivel encontrado em " + pasta.string() + " (o robô CorvathPro está ligado no MT5?)");
  status("222", STATUS_222);
  // With a single account, null and "" both select it. From the second account on the caller must
  // choose, and the error lists the logins available.
  EXPECT_EQ(d.conta(nullptr)["conta"]["login"], "222");  // the only one, whatever it is
  EXPECT_EQ(d.conta("")["conta"]["login"], "222");
  status("111", STATUS_111);
  // A file that is not complete JSON is skipped without an error, so 0 is missing from the list of
  // accounts in the message below.
  status("0", "{");  // caught half-written
  EXPECT_EQ(erro_pedido([&] { d.conta(nullptr); }), "há mais de uma conta; informe 'conta': 111, 222");
  // Logins are compared as text: the number 222 finds the account stored as "222", and "111" finds
  // the one stored as a number. "0111" is a different text and finds nothing.
  EXPECT_EQ(d.conta(Json(222))["conta"]["corretora"], "Genial");
  EXPECT_EQ(d.conta("111")["conta"]["corretora"], "XP");
  EXPECT_EQ(erro_pedido([&] { d.conta("0111"); }), "conta 0111 não tem Ostrivel rodando");
  Json c = d.contas()[0];
  EXPECT_TRUE(c["_idade_s"].is_number_float());
  EXPECT_FALSE(c.contains("_parado"));
  // A record without conta.login fails where logins are compared.
  status("333", R"({"sem": "conta"})");
  EXPECT_THROW(d.conta("999"), ErroChave);
  fs::remove(pasta / "status_333.json");
  // Valid JSON of the wrong shape is not skipped like a half-written file: a list where a map is
  // expected raises ErroTipo for the whole listing.
  status("9", "[1]");
  EXPECT_THROW(d.contas(), ErroTipo);
}

TEST_F(Companheiro, AvisoDeIdadeERobo) {
  // The warning starts above 120 seconds, not at 120, and cuts to whole minutes: 121 s reads 2 min
  // and 3600.5 s reads 60 min. A record without an age gives no warning. The text ends in a line
  // break so it can be put straight before the account's line.
  EXPECT_EQ(_aviso_idade(Json{{"_idade_s", 121.0}}),
            "ATENÇÃO: dados de 2 min atrás -- o Ostrivel desta conta pode estar parado ou o MT5 fechado.\n");
  EXPECT_EQ(_aviso_idade(Json{{"_idade_s", 120}}), "");
  EXPECT_EQ(_aviso_idade(Json::object()), "");
  EXPECT_EQ(_aviso_idade(Json{{"_idade_s", 3600.5}}).rfind("ATENÇÃO: dados de 60 min atrás", 0), 0u);
  Json c = ler_json(STATUS_111);
  // magic is compared as text too: robot 103 is stored as text and asked for by number, 101 the
  // other way round. A missing magic appears as None in the error.
  EXPECT_EQ(_robo(c, Json(103))["nome"], "Scalper");
  EXPECT_EQ(_robo(c, "101")["nome"], "Tendencia");
  EXPECT_EQ(erro_pedido([&] { _robo(c, 999); }), "robô 999 não aparece no Ostrivel da conta 111");
  EXPECT_EQ(erro_pedido([&] { _robo(c, nullptr); }), "robô None não aparece no Ostrivel da conta 111");
}

TEST_F(Companheiro, InstanciasEDiarioDoLeitor) {
  Dados d(pasta);
  // The byte-order mark, outer spaces and line end are stripped. Fields past the sixth are
  // ignored, and the unreadable sixth ("abc") becomes 0 in visto instead of discarding the record.
  // A file with five fields or without the .txt extension is left out.
  apoio::escrever(pasta / "instancias" / "b.txt", "\xEF\xBB\xBF 1;C;MT5 B;G;90;abc;sete;oito \r\n");
  apoio::escrever(pasta / "instancias" / "a.txt", "1;C;MT5 A;G;100");  // five fields
  apoio::escrever(pasta / "instancias" / "c.log", "1;C;M;G;1;2");
  EXPECT_EQ(escrever_json(d.instancias()),
            "[{\"conta\": \"1\", \"corretora\": \"C\", \"mt5\": \"MT5 B\", \"grafico\": \"G\", \"inicio\": 90, "
            "\"visto\": 0, \"arquivo\": \"b.txt\"}]");
  std::string j = "data;nivel;magic;mensagem;extra\n";
  // Each message holds a quoted line break, so one record spans two lines of the file. Asking for
  // the last 100 of 500 must count records and begin at 401; counting lines would start in the
  // middle of one.
  for (int i = 1; i <= 500; ++i) j += "d;INFO;" + std::to_string(i) + ";\"m\nx\";e\n";
  apoio::escrever(pasta / "diario_111.csv", j);
  Json r = d.diario(111, 100);
  ASSERT_EQ(r.size(), 100u);
  EXPECT_EQ(r[0], Json::array({"d", "INFO", "401", "m\nx", "e"}));  // every field kept
  EXPECT_EQ(r[99][2], "500");
  apoio::escrever(pasta / "diario_2.csv", "so;cabecalho\r\n\r\n");
  EXPECT_EQ(d.diario("2", 10), Json::array());
  // A login from a status file is checked before it becomes a file name.
  for (Json l : {Json("../x"), Json("1;2"), Json(""), Json(1.5), Json("123456789012345678901")}) {
    // The three operations that build a file name from the login refuse the same values: path
    // characters, a separator, empty text, a fraction and a 21-digit number. The refusal comes
    // before any folder is created, as the last check of this test confirms.
    EXPECT_EQ(erro_pedido([&] { d.diario(l, 10); }), "conta inválida") << l;
    EXPECT_EQ(erro_pedido([&] { d.gravar_pedido(l, "DESTRAVAR_CONTA"); }), "conta inválida") << l;
    EXPECT_EQ(erro_pedido([&] { d.esperar_resposta(l, "x", 0); }), "conta inválida") << l;
  }
  EXPECT_FALSE(fs::exists(pasta / "comandos"));
}

TEST_F(Companheiro, PedidoEResposta) {
  Dados d(pasta);
  {
    apoio::SistemaFalso falso;
    std::tm tm{};
    tm.tm_year = 125;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    tm.tm_isdst = -1;
    falso.definir_agora(static_cast<double>(std::mktime(&tm)));
    // Declared after falso, so it is uninstalled before the fake is destroyed. The inner block
    // ends its effect there, because the second half of the test needs real time to pass.
    apoio::Instalado inst(&falso);
    const std::string id = d.gravar_pedido(Json(111), "DESTRAVAR_CONTA");
    // The id is the local time to the second plus six hex digits, so two orders within one second
    // still get different names.
    EXPECT_TRUE(Regex("20250307090509_[0-9a-f]{6}").casa_inteiro(id)) << id;
    EXPECT_EQ(nomes_em(pasta / "comandos"), std::vector<std::string>{"111_" + id + ".txt"});  // no temporary left
    // An order is one line ended by CR LF, stored as login_id.txt. The reply is looked up under
    // that same name in respostas/.
    EXPECT_EQ(apoio::ler(pasta / "comandos" / ("111_" + id + ".txt")), "DESTRAVAR_CONTA\r\n");
    // With the fake clock every wait passes at once.
    EXPECT_FALSE(d.esperar_resposta(111, id, 20));
    EXPECT_FALSE(d.esperar_resposta(111, id, 0));
  }
  // A reply written a moment later is read as soon as it is there.
  const std::string id = d.gravar_pedido("111", "LIBERAR;102");
  // Plays the companion from another thread. Writing atomically means the reader sees either no
  // reply or the whole one; the mark, the leading spaces and the line end around the text must not
  // reach the caller.
  std::thread companheiro([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    plataforma::gravar_atomico(pasta / "respostas" / ("111_" + id + ".txt"), "\xEF\xBB\xBF  OK;robô 102 liberado\r\n");
  });
  auto t = std::chrono::steady_clock::now();
  auto r = d.esperar_resposta("111", id, 30);
  companheiro.join();
  EXPECT_EQ(r, "OK;robô 102 liberado");
  // The limit passed above is 30 s, so staying under 25 s shows that the wait ended with the
  // arrival of the reply and not with the time-out.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count(), 25);
  EXPECT_TRUE(fs::exists(pasta / "respostas" / ("111_" + id + ".txt")));  // left in place
  plataforma::gravar_atomico(pasta / "respostas" / "111_ruim.txt", "OK;\xFF");
  // A reply that is not valid UTF-8 raises an error. It is not repaired with replacement
  // characters, since this text decides whether an action is reported as done.
  EXPECT_THROW(d.esperar_resposta("111", "ruim", 5), ErroDecodificacao);
}

// ---------------------------------------------------------------- reading tools

TEST_F(Companheiro, Situacao) {
  auto f = ferramentas();
  // Finding no companion is a normal answer for this tool, not a failure: texto would fail the
  // test if isError were set.
  EXPECT_EQ(texto(f, "corvath_situacao"),
            "Nenhum Ostrivel encontrado em " + pasta.string() + ". O robô CorvathPro está ligado em algum MT5?");
  status("111", STATUS_111);
  status("222", STATUS_222);
  // Arguments the tool does not know are ignored. The table lists only robots that are blocked or
  // need attention, so 101 is counted but not shown. A protection with state 0 is left out, and
  // state 4, which has no label, is shown as [?]. In account 222 the unreadable capital becomes
  // "-" and a limit of 0 drops the phrase about the day's loss.
  EXPECT_EQ(texto(f, "corvath_situacao", Json{{"qualquer", 1}}),
            "Conta 111 (XP): capital 10250.00 BRL, hoje -50.50, perda do dia 120.50 de 300.00. Conta TRAVADA (perda "
            "do dia). Robôs: 4, bloqueados 2, em atenção 1. Comparação Real x Backtest ATRASADA (9 dias).\n"
            "  Mesa: saldo inicial 10000.00, piso 9000.00, meta 11000.00\n"
            "  Proteções extras: Noticias: sem eventos [ok]; Estranha: ? [?]\n"
            "magic | símbolo | estado | DD máx | limite | % limite | motivo\n"
            "102 | WDO | bloqueado | 1012.00 | 1000.00 | 101% | DD passou do limite\n"
            "104 | WIN | bloqueado | 10.00 | - | -% | manual\n"
            "103 | SP500 | atencao | 438.00 | 500.00 | 88% | perto do limite\n"
            "Conta 222 (Genial): capital - USD, hoje 5.00. Conta livre. Robôs: 0, bloqueados 0, em atenção 0.");
  // A stale status: the warning stands on its own line above the account.
  Relogio relogio;
  // The age comes from the file's modification time, so the clock is set to 300 s after it: 300/60
  // gives the 5 minutes in the text. It is set before the clock is installed.
  relogio.t = *plataforma::modificado_em(pasta / "status_222.json") + 300;
  apoio::Instalado inst(&relogio);
  fs::remove(pasta / "status_111.json");
  EXPECT_EQ(texto(f, "corvath_situacao"),
            "ATENÇÃO: dados de 5 min atrás -- o Ostrivel desta conta pode estar parado ou o MT5 fechado.\n"
            "Conta 222 (Genial): capital - USD, hoje 5.00. Conta livre. Robôs: 0, bloqueados 0, em atenção 0.");
}

TEST_F(Companheiro, FalhasDeFormaDoStatus) {
  auto f = ferramentas();
  status("1", R"({"conta": {"login": 1, "corretora": "X", "capital": 1, "moeda": "R"}, "trava": {"travada": false}})");
  // A missing member is reported by its quoted key after "Nao deu: ", as an ordinary tool failure.
  // Below, a robot that is a plain text instead of a map ends as JSON-RPC error -32603, outside
  // the tool result.
  EXPECT_EQ(falha(f, "corvath_situacao"), "Nao deu: 'dia'");
  status("1", R"({"conta": {"login": 1, "corretora": "X", "capital": 1, "moeda": "R"},
                  "dia": {"resultado": 0, "limite": "300"}})");
  EXPECT_EQ(falha(f, "corvath_situacao").rfind("Nao deu: ", 0), 0u);
  // A member read from something that is no map: the server's internal error.
  status("1", R"({"conta": {"login": 1}, "robos": ["x"]})");
  Json r = chamar(f, "corvath_robos", Json{{"carteira", "SP"}});
  EXPECT_EQ(r["error"]["code"], -32603) << r.dump();
  // A robot without magic cannot make its row.
  status("1", R"({"conta": {"login": 1}, "robos": [{"estado": "ok"}]})");
  EXPECT_EQ(falha(f, "corvath_robos"), "Nao deu: 'magic'");
}

// Expected figures come from STATUS_111. For robot 101 the hit rate is 25/38 = 65.8%, both
// averages are 100, break-even is therefore 50% and the margin 15.8; its profit factor is
// 2500/1300 = 1.92. Rows run from the highest pct_limite down (101.2, 87.6, 40), and the robot
// without a value comes last.
TEST_F(Companheiro, TabelaDeRobos) {
  auto f = ferramentas();
  status("111", STATUS_111);
  // colunas may be one text separated by commas: spaces are trimmed and empty pieces dropped.
  // magic is put first without being asked for.
  std::string t = texto(f, "corvath_robos", Json{{"colunas", "pf, ret_dd,,sharpe"}});
  EXPECT_EQ(t,
            "Conta 111: 4 robô(s), ordenados por pct_limite:\n"
            "magic | PF | Ret/DD | Sharpe\n102 | 0.53 | -0.50 | -0.20\n103 | - | - | -\n101 | 1.92 | 2.50 | 1.10\n"
            "104 | - | - | -");
  std::string todas;
  for (const auto& c : COLUNAS) todas += (todas.empty() ? "" : ", ") + c.chave;
  // The unknown columns are reported together, with the valid pf left out of the complaint, so the
  // caller can correct them in one go. The list of choices follows the order of the column table.
  EXPECT_EQ(falha(f, "corvath_robos", Json{{"colunas", Json::array({"pf", "xyz", "abc"})}}),
            "Nao deu: coluna(s) desconhecida(s): xyz, abc. Use: " + todas);
  // The state is compared without regard to case, and a column asked for twice is shown twice.
  EXPECT_EQ(texto(f, "corvath_robos", Json{{"estado", "BLOQUEADO"}, {"colunas", Json::array({"estado", "estado"})}}),
            "Conta 111: 2 robô(s), ordenados por pct_limite:\nmagic | estado | estado\n102 | bloqueado | bloqueado\n"
            "104 | bloqueado | bloqueado");
  // A portfolio name or a symbol.
  EXPECT_EQ(texto(f, "corvath_robos", Json{{"carteira", "SP500"}, {"colunas", "nome"}, {"ordenar", "nome"}}),
            "Conta 111: 2 robô(s), ordenados por nome:\nmagic | nome\n103 | Scalper\n104 | -");
  // Filters combine, so a robot has to satisfy both. No match still gives the title and the
  // header, not an error.
  EXPECT_EQ(texto(f, "corvath_robos", Json{{"estado", "ok"}, {"carteira", "WDO"}}),
            "Conta 111: 0 robô(s), ordenados por pct_limite:\nmagic | símbolo | estado | trades | acerto% | empate% | "
            "folga | g.médio | p.média | PF | Ret/DD | Sharpe | estab. | estag.dias | DD máx | limite | % limite");
  // The default columns of one robot.
  EXPECT_NE(texto(f, "corvath_robos", Json{{"estado", "ok"}})
                .find("\n101 | WIN | ok | 40 | 65.8 | 50.0 | 15.8 | 100.00 | 100.00 | 1.92 | 2.50 | 1.10 | 0.80 | 5 | "
                      "300.00 | 750.00 | 40%"),
            std::string::npos);
}

TEST_F(Companheiro, OrdemDosRobos) {
  auto f = ferramentas();
  // Robots are told apart by magic alone, and their fields mix numbers, numeric text, unreadable
  // text, null and missing values to show how each kind is ranked.
  status("1", R"({"conta": {"login": 1}, "robos": [
      {"magic": 1, "pct_limite": 50, "lucro_total": 5, "lote_atual": 0.1, "slippage_pontos_medio": 1, "nome": "b"},
      {"magic": 2, "pct_limite": null, "lucro_total": -1, "lote_atual": 3, "nome": "a"},
      {"magic": 3, "pct_limite": -5, "lucro_total": 9, "lote_atual": "x", "slippage_pontos_medio": 7},
      {"magic": 4, "pct_limite": "80", "lucro_total": 0, "lote_atual": 0.2},
      {"magic": 5, "pct_limite": "abc", "ganhos": 1, "perdas": 1}]})");
  auto ordem = [&](const std::string& chave) {
    // Asking for magic alone leaves just the first column, since it is not repeated, so each line
    // after title and header is one number and the order can be compared as text.
    Json a = Json{{"colunas", "magic"}};
    if (!chave.empty()) a["ordenar"] = chave;
    auto linhas = dividir(texto(f, "corvath_robos", a), "\n");
    return juntar(std::vector<std::string>(linhas.begin() + 2, linhas.end()), " ");
  };
  // Descending by value: the text "80" counts as 80, then 50, then null and "abc" as 0, then -5.
  // Robots 2 and 5 tie at 0 and keep their order in the file.
  EXPECT_EQ(ordem(""), "4 1 2 5 3");  // no value comes between positive and negative
  EXPECT_EQ(ordem("lucro"), "3 1 4 5 2");
  EXPECT_EQ(ordem("lote"), "2 4 1 3 5");
  EXPECT_EQ(ordem("slippage_pontos"), "3 1 2 4 5");
  // A name holds no number, so all tie and the file's order remains. An unknown key, checked next,
  // behaves the same way and is not refused. acerto is a computed metric and can be sorted on too:
  // robot 5 has 1 win in 2, the others none to count.
  EXPECT_EQ(ordem("nome"), "1 2 3 4 5");
  EXPECT_EQ(ordem("nenhuma"), "1 2 3 4 5");
  EXPECT_EQ(ordem("acerto"), "5 1 2 3 4");
  std::string muitos = R"({"conta": {"login": 1}, "robos": [)";
  for (int i = 0; i < 250; ++i) muitos += (i ? "," : "") + std::string("{\"magic\": ") + std::to_string(i) + "}";
  status("1", muitos + "]}");
  auto linhas = dividir(texto(f, "corvath_robos"), "\n");
  EXPECT_EQ(linhas[0], "Conta 1: 250 robô(s), ordenados por pct_limite:");
  // Title, header and 200 rows: the table is cut at 200 robots while the title still gives the
  // full 250.
  EXPECT_EQ(linhas.size(), 202u);
}

TEST_F(Companheiro, ExplicacaoDeUmRobo) {
  auto f = ferramentas();
  status("111", STATUS_111);
  // The limit can be recomputed from the text: 400 of backtest drawdown x scale 0.20/0.10 = 2 x
  // multiple 1.25 = 1000. multiplo_cliente is 0, so the standard and veteran multiples are
  // explained. The average loss is 1500/12 = 125, break-even 125/225 = 55.6% and the margin 40 -
  // 55.6 = -15.6. zerados is missing and counts as 0; a missing worst stagnation shows "-".
  EXPECT_EQ(texto(f, "corvath_explicar_robo", Json{{"magic", "102"}}),
            "Robô 102 Reversao (WDO) na conta 111: BLOQUEADO\n"
            "DD do backtest 400.00 no lote 0.10; lote atual 0.20 (escala 2.00x); múltiplo usado 1.25x (padrão 1.50x; "
            "veterano 2.00x quando o lucro passa 3.00x o DD) => limite 1000.00.\n"
            "DD máximo desde o último reset 1012.00 = 101% do limite (atenção a partir de 80%). DD atual 900.00, "
            "flutuante -30.00.\n"
            "Desde o início: 20 trades (0 zerados), acerto 40.0% x empate 55.6% (folga -15.6), ganho médio 100.00 x "
            "perda média 125.00, PF 0.53, Ret/DD -0.50, Sharpe -0.20, estabilidade 0.30, 40 dias sem nova máxima (pior "
            "-), lucro -700.00; hoje -30.00.\n"
            "Bloqueado em 2025.03.01 10:00 (DD passou do limite). Só novas entradas são impedidas. Pode ser liberado 24 "
            "h depois do bloqueio (ação 'liberar', com confirmação).");
  // A backtest drawdown of 0 gives no reference to scale, so the explanation stops after saying
  // the robot is only monitored, although its status does carry a limit.
  EXPECT_EQ(texto(f, "corvath_explicar_robo", Json{{"magic", 103}, {"conta", 111}}),
            "Robô 103 Scalper (SP500) na conta 111: ATENCAO\n"
            "Sem DD de referência do backtest: só monitorado, sem bloqueio. Rode o backtest no Tarvelon.");
  // A backtest lot of 0 can't be divided by, so the scale falls back to 1.00: 500 x 1 x 1.5 = 750.
  // multiplo_cliente is set here, so the multiple is credited to the client.
  std::string t = texto(f, "corvath_explicar_robo", Json{{"magic", 101}});
  EXPECT_NE(t.find("(escala 1.00x); múltiplo usado 1.50x (escolhido pelo cliente) => limite 750.00."), std::string::npos)
      << t;
  EXPECT_NE(t.find("Desde o início: 40 trades (2 zerados)"), std::string::npos);
  EXPECT_EQ(t.find("Bloqueado em"), std::string::npos);
  // nome is mandatory here, while the robot table shows "-" for the same robot.
  EXPECT_EQ(falha(f, "corvath_explicar_robo", Json{{"magic", 104}}), "Nao deu: 'nome'");
  EXPECT_EQ(falha(f, "corvath_explicar_robo", Json{{"magic", 999}}),
            "Nao deu: robô 999 não aparece no Ostrivel da conta 111");
}

TEST_F(Companheiro, Carteiras) {
  auto f = ferramentas();
  status("111", STATUS_111);
  const std::string CAB = "grupo | robôs | bloq. | trades | acerto% | empate% | folga | PF | lucro | hoje | DD máx | "
                          "Ret/DD | Sharpe | estab. | estag.dias";
  // The group flagged total_conta is shown as CONTA INTEIRA instead of by its own name. It has 5
  // wins and no losses, hence 100.0, but without an average loss or a sum of losses break-even,
  // margin and profit factor stay "-".
  EXPECT_EQ(texto(f, "corvath_carteiras"),
            "Conta 111 por ativo (DD e métricas da curva combinada do grupo):\n" + CAB +
                "\nWIN | 2 | 1 | 40 | - | - | - | - | 1200.00 | 10.00 | 300.00 | 2.50 | 1.10 | 0.80 | 5"
                "\nCONTA INTEIRA | 4 | 2 | 60 | 100.0 | - | - | - | 500.00 | -20.00 | 1100.00 | 0.40 | 0.30 | 0.50 | 40");
  // por is read without regard to case. The closing hint on how to define portfolios appears when
  // "Sem carteira" is the only group besides the account total; renaming that group below makes it
  // vanish.
  std::string t = texto(f, "corvath_carteiras", Json{{"por", "CARTEIRA"}});
  EXPECT_EQ(t.substr(0, t.find('\n')), "Conta 111 por carteira (DD e métricas da curva combinada do grupo):");
  EXPECT_NE(t.find("\nSem carteira | 2 | 1 | 20 | 40.0 | 55.6 | -15.6 | 0.53 |"), std::string::npos) << t;
  EXPECT_EQ(t.substr(t.rfind('\n') + 1),
            "Nenhuma carteira definida: o cliente define no parâmetro 'Carteiras' do Ostrivel "
            "(Nome:magic,magic;Nome2:magic) ou no arquivo carteiras_<conta>.csv (magic;carteira).");
  // The word given in por is repeated in the title as received.
  EXPECT_EQ(texto(f, "corvath_carteiras", Json{{"por", "simbolo"}}).substr(0, 24), "Conta 111 por simbolo (D");
  // A real portfolio among them: no notice.
  Json c = ler_json(STATUS_111);
  c["grupos_carteira"][0]["grupo"] = "Indices";
  status("111", escrever_json(c));
  EXPECT_EQ(texto(f, "corvath_carteiras", Json{{"por", "carteira"}}).find("Nenhuma carteira"), std::string::npos);
  status("222", STATUS_222);
  // A status without groups gets an explanation as normal text. Leaving out the account while two
  // exist is a failure, because the choice can't be made for the caller.
  EXPECT_EQ(texto(f, "corvath_carteiras", Json{{"conta", "222"}}),
            "Sem grupos (o Ostrivel precisa ser a versão 1.23 ou mais nova).");
  EXPECT_EQ(falha(f, "corvath_carteiras"), "Nao deu: há mais de uma conta; informe 'conta': 111, 222");
}

TEST_F(Companheiro, Instancias) {
  auto f = ferramentas();
  EXPECT_EQ(texto(f, "corvath_instancias"), "Nenhum Ostrivel registrado neste PC.");
  Relogio relogio;
  const double agora = 1.7e9;
  relogio.t = agora;
  apoio::Instalado inst(&relogio);
  // Gives the last-seen field of an instance heard from that many seconds ago, in whole seconds as
  // the instance files hold it.
  auto v = [&](double ha) { return std::to_string(static_cast<long long>(agora - ha)); };
  // The last two fields are the start and the last sign of life. Silence of 60 s still counts as
  // running and 61 s as stopped. Among the running ones of an account the earliest start is the
  // principal: G (98) beats F (99), and the tie between A and B goes to the first. E started
  // before D but is stopped, so D is the principal and account 3 is not in the warning.
  apoio::escrever(pasta / "instancias" / "a.txt", "1;XP;MT5 A;WIN,M5;100;" + v(0));
  apoio::escrever(pasta / "instancias" / "b.txt", "1;XP;MT5 B;WDO,M1;100;" + v(5));
  apoio::escrever(pasta / "instancias" / "c.txt", "2;XP;MT5 C;G;50;" + v(61));
  apoio::escrever(pasta / "instancias" / "d.txt", "3;XP;MT5 D;G;50;" + v(60));
  apoio::escrever(pasta / "instancias" / "e.txt", "3;XP;MT5 E;G;10;abc");
  apoio::escrever(pasta / "instancias" / "f.txt", "4;XP;MT5 F;G;99;" + v(1));
  apoio::escrever(pasta / "instancias" / "g.txt", "4;XP;MT5 G;G;98;" + v(1));
  EXPECT_EQ(texto(f, "corvath_instancias"),
            "conta | corretora | gráfico | estado | MT5\n"
            "1 | XP | WIN,M5 | principal | MT5 A\n"
            "1 | XP | WDO,M1 | observando | MT5 B\n"
            "2 | XP | G | parado há 1 min | MT5 C\n"
            "3 | XP | G | principal | MT5 D\n"
            "3 | XP | G | parado há " + std::to_string(static_cast<long long>(agora / 60)) + " min | MT5 E\n"
            "4 | XP | G | observando | MT5 F\n"
            "4 | XP | G | principal | MT5 G\n"
            "ATENÇÃO: conta(s) 1, 4 com Ostrivel em mais de um MT5 -- só o principal age.");
}

TEST_F(Companheiro, Diario) {
  auto f = ferramentas();
  status("111", STATUS_111);
  EXPECT_EQ(texto(f, "corvath_diario"), "Diário vazio.");
  std::string j = "data;nivel;magic;mensagem;extra\r\n";
  // The day digit is 1 + i % 9, so record 399 falls on 04 and record 400 on 05, as the last two
  // rows below show.
  for (int i = 1; i <= 400; ++i) j += "2025.03.0" + std::to_string(1 + i % 9) + ";INFO;" + std::to_string(i) + ";m" + std::to_string(i) + ";x\r\n";
  apoio::escrever(pasta / "diario_111.csv", j);
  // The default of 30 applies when the limit is absent, 0 or empty. Anything else is cut to a
  // whole number and held between 1 and 300: 1000 gives 300, -5 gives 1, 2.7 gives 2 and true
  // gives 1.
  struct Caso {
    Json limite;
    int linhas;
  } casos[] = {{nullptr, 30}, {0, 30}, {"", 30}, {1000, 300}, {-5, 1}, {"40", 40}, {2.7, 2}, {true, 1}};
  for (const auto& c : casos) {
    Json a = Json::object();
    if (!c.limite.is_null()) a["limite"] = c.limite;
    std::string t = texto(f, "corvath_diario", a);
    EXPECT_EQ(t.substr(0, t.find('\n')),
              "Últimos " + std::to_string(c.linhas) + " registros do Ostrivel (conta 111):")
        << c.limite;
    // Title, header and the records are joined without a final line break, so n records make n + 2
    // lines and n + 1 breaks.
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), c.linhas + 1) << c.limite;
  }
  EXPECT_EQ(texto(f, "corvath_diario", Json{{"limite", 2}}),
            "Últimos 2 registros do Ostrivel (conta 111):\ndata | nível | magic | mensagem\n"
            "2025.03.04 | INFO | 399 | m399\n2025.03.05 | INFO | 400 | m400");
  for (Json l : {Json("abc"), Json("1.5")}) EXPECT_EQ(falha(f, "corvath_diario", Json{{"limite", l}}).rfind("Nao deu: ", 0), 0u);
}

// ---------------------------------------------------------------- the action

TEST_F(Companheiro, AcaoRecusadaNaoAbreJanelaNemGrava) {
  status("111", STATUS_111);
  status("222", STATUS_222);
  Json c = ler_json(STATUS_111);
  // Account 333 copies 111 and gains a blocked robot whose magic contains a separator. It is
  // blocked so that the request passes the state check and reaches the check of the number.
  c["conta"]["login"] = 333;
  c["robos"].push_back(Json{{"magic", "5;DESTRAVAR_CONTA"}, {"simbolo", "X"}, {"estado", "bloqueado"}, {"motivo", "m"}});
  status("333", escrever_json(c));
  int janelas = 0;
  // Counts the windows and answers yes. A refusal that came too late would then show twice: in the
  // counter and as a command file on disk.
  auto f = ferramentas([&](const std::string&, const std::string&) { return ++janelas, true; });
  const std::string ACAO = "Nao deu: acao deve ser: liberar, multiplo ou destravar_conta";
  const std::string VALOR = "Nao deu: informe 'valor' de 1 a 2 (ex.: 1.5; 0 volta ao padrão)";
  const std::string FAIXA = "Nao deu: valor fora da faixa: de 1 a 2 (0 volta ao padrão)";
  struct Caso {
    Json args;
    std::string erro;
  } casos[] = {
      {{{"conta", "111"}, {"acao", " liberar"}, {"magic", "102"}}, ACAO},
      {{{"conta", "111"}}, ACAO},
      {{{"conta", "111"}, {"acao", "fechar_posicao"}}, ACAO},
      {{{"conta", "111"}, {"acao", "liberar"}, {"magic", "101"}}, "Nao deu: robô 101 não está bloqueado"},
      {{{"conta", "111"}, {"acao", "liberar"}, {"magic", "999"}}, "Nao deu: robô 999 não aparece no Ostrivel da conta 111"},
      // The robot is looked up before the value is read.
      {{{"conta", "111"}, {"acao", "multiplo"}, {"magic", "999"}, {"valor", "abc"}},
       "Nao deu: robô 999 não aparece no Ostrivel da conta 111"},
      {{{"conta", "111"}, {"acao", "multiplo"}, {"magic", "101"}}, VALOR},
      {{{"conta", "111"}, {"acao", "multiplo"}, {"magic", "101"}, {"valor", "abc"}}, VALOR},
      {{{"conta", "111"}, {"acao", "multiplo"}, {"magic", "101"}, {"valor", true}}, VALOR},
      {{{"conta", "111"}, {"acao", "multiplo"}, {"magic", "101"}, {"valor", 2.001}}, FAIXA},
      {{{"conta", "111"}, {"acao", "multiplo"}, {"magic", "101"}, {"valor", 0.5}}, FAIXA},
      {{{"conta", "111"}, {"acao", "multiplo"}, {"magic", "101"}, {"valor", "nan"}}, FAIXA},
      {{{"conta", "222"}, {"acao", "destravar_conta"}}, "Nao deu: a conta 222 não está travada"},
      {{{"acao", "destravar_conta"}}, "Nao deu: há mais de uma conta; informe 'conta': 111, 222, 333"},
      // A status file cannot slip a second command into the line.
      {{{"conta", "333"}, {"acao", "liberar"}, {"magic", "5;DESTRAVAR_CONTA"}},
       "Nao deu: o Ostrivel mostra um número mágico inválido (5;DESTRAVAR_CONTA)"},
  };
  // acao is not trimmed, so " liberar" is unknown. For valor, text that is no number and true ask
  // for a value, while "nan" parses as a number and is then rejected by the range, like 0.5 and
  // 2.001. Each refusal has to come before the question to the person.
  for (const auto& k : casos) EXPECT_EQ(falha(f, "corvath_preparar_acao", k.args), k.erro) << k.args;
  EXPECT_EQ(janelas, 0);
  EXPECT_FALSE(fs::exists(pasta / "comandos"));
}

TEST_F(Companheiro, PerguntaDaJanelaENaoConfirmado) {
  status("111", STATUS_111);
  std::vector<std::pair<std::string, std::string>> perguntas;
  // Records title and text of the question and declines, so the exact wording can be compared
  // while nothing is sent.
  auto f = ferramentas([&](const std::string& t, const std::string& x) {
    perguntas.emplace_back(t, x);
    return false;
  });
  // The action name is accepted in capitals. A reason made of spaces adds no paragraph, one with
  // spaces around it is trimmed and one of 500 characters is cut to 300. A value of 0 is worded as
  // the standard, and 1.234 is shown as 1.23.
  struct Caso {
    Json args;
    std::string pergunta;
  } casos[] = {
      {{{"conta", "111"}, {"acao", "LIBERAR"}, {"magic", 102}, {"motivo", "   "}},
       "Liberar o robô 102 (WDO) na conta 111?\n\nMotivo do bloqueio: DD passou do limite\nO DD dele volta a contar do "
       "zero."},
      {{{"conta", 111}, {"acao", "multiplo"}, {"magic", "101"}, {"valor", 0}},
       "Mudar o limite do robô 101 (WIN) na conta 111?\n\nHoje: 1.50x (limite 750.00)\nNovo: o padrão"},
      {{{"conta", "111"}, {"acao", "multiplo"}, {"magic", "101"}, {"valor", 1.234}, {"motivo", " DD alto "}},
       "Mudar o limite do robô 101 (WIN) na conta 111?\n\nHoje: 1.50x (limite 750.00)\nNovo: 1.23x o DD do "
       "backtest\n\nPor que a IA sugere: DD alto"},
      {{{"conta", "111"}, {"acao", "destravar_conta"}, {"motivo", std::string(500, 'a')}},
       "Destravar a conta 111?\n\nMotivo da trava: perda do dia\n\nPor que a IA sugere: " + std::string(300, 'a')},
  };
  for (const auto& c : casos) {
    perguntas.clear();
    EXPECT_EQ(texto(f, "corvath_preparar_acao", c.args), CANCELADO);
    // An ASSERT, because the next lines read the first element, which does not exist if no
    // question was asked.
    ASSERT_EQ(perguntas.size(), 1u);
    EXPECT_EQ(perguntas[0].first, "Ostrivel - confirmar ação");
    EXPECT_EQ(perguntas[0].second, c.pergunta);
  }
  EXPECT_FALSE(fs::exists(pasta / "comandos"));
  apoio::CapturaLog log;
  Ferramentas padrao{Dados(pasta)};
#ifdef _WIN32
  // The default confirmer shows its window; closed by the title bar (as the
  // person would) it answers no.
  std::atomic<bool> fechou{false};
  {
    // The tool call below blocks while its window is open, so another thread has to close it. The
    // jthread joins at the end of the block, which makes fechou final before it is checked.
    std::jthread pessoa([&] {
      const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int>(apoio::ESPERA_S));
      while (std::chrono::steady_clock::now() < limite) {
        if (HWND j = ::FindWindowW(L"TarvelonConfirmacaoCorvath", L"Ostrivel - confirmar a\u00e7\u00e3o")) {
          // PostMessageW just queues the close request and does not wait for the window; a result
          // other than zero means that it was queued.
          fechou = ::PostMessageW(j, WM_CLOSE, 0, 0) != 0;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    EXPECT_EQ(texto(padrao, "corvath_preparar_acao", Json{{"acao", "destravar_conta"}}), CANCELADO);
  }
  EXPECT_TRUE(fechou);
  EXPECT_FALSE(log.tem_linha("Win32 indisponível: ação recusada por falta de confirmação"));
#else
  // The default confirmer has no window here: it says why and answers no.
  EXPECT_EQ(texto(padrao, "corvath_preparar_acao", Json{{"acao", "destravar_conta"}}), CANCELADO);
  EXPECT_TRUE(log.tem_linha("Win32 indisponível: ação recusada por falta de confirmação"));
#endif
  // Nobody answers: no (after the time-out, where there is a window).
  EXPECT_FALSE(confirmar_na_tela("t", "x", 1));
  EXPECT_FALSE(fs::exists(pasta / "comandos"));
}

TEST_F(Companheiro, AcaoConfirmadaChegaAoCompanheiro) {
  Json cenario = Json::object();
  cenario["vida_max_s"] = 90;
  cenario["contas"] = Json::array({ler_json(STATUS_111)});
  cenario["respostas"] = {{"LIBERAR", "bom"}, {"MULTIPLO", "erro"}, {"DESTRAVAR_CONTA", "atraso"}};
  cenario["atraso_s"] = 1;
  apoio::escrever(tmp / "cenario.json", escrever_json(cenario));
  apoio::Processo companheiro({apoio::substituto("corvathpro").string(), pasta.string(), (tmp / "cenario.json").string()});
  Dados d(pasta);
  // The process needs time to start and write its first status. The actions below can't find an
  // account before that, hence an ASSERT.
  ASSERT_TRUE(esperar([&] { return d.contas().size() == 1; }, 30));
  int janelas = 0;
  auto f = ferramentas([&](const std::string&, const std::string&) { return ++janelas, true; });

  EXPECT_EQ(texto(f, "corvath_preparar_acao", Json{{"acao", "liberar"}, {"magic", "102"}}), "Feito: robô 102 liberado");
  // The reply and the new status are separate files written by another process, so the state is
  // polled instead of being read once right after the reply.
  EXPECT_TRUE(esperar([&] { return _robo(d.conta(111), 102)["estado"] == "ok"; }, 30));
  EXPECT_EQ(texto(f, "corvath_preparar_acao", Json{{"acao", "multiplo"}, {"magic", 101}, {"valor", 1.5}}),
            "O Ostrivel recusou: recusado pelo substituto");
  EXPECT_EQ(texto(f, "corvath_preparar_acao", Json{{"acao", "destravar_conta"}}), "Feito: conta destravada");
  EXPECT_TRUE(esperar([&] { return d.conta(111)["trava"]["travada"] == false; }, 30));
  // One question per action, the refused one included: the companion's refusal comes after the
  // person's yes.
  EXPECT_EQ(janelas, 3);
  // Each action is one .txt line in comandos/, as the companion recorded it.
  auto comandos = nomes_em(pasta / "comandos");
  ASSERT_EQ(comandos.size(), 3u);
  std::vector<std::string> linhas;
  for (const auto& n : comandos) {
    EXPECT_TRUE(Regex("111_\\d{14}_[0-9a-f]{6}\\.txt").casa_inteiro(n)) << n;
    linhas.push_back(apoio::ler(pasta / "comandos" / n));
  }
  // Sorted by content because the file names can't give a stable order: orders of the same second
  // differ only in their random suffix. The multiple is written with two decimals, 1.5 as 1.50.
  std::sort(linhas.begin(), linhas.end());
  EXPECT_EQ(linhas, (std::vector<std::string>{"DESTRAVAR_CONTA\r\n", "LIBERAR;102\r\n", "MULTIPLO;101;1.50\r\n"}));
  const std::string registro = apoio::ler(pasta / "substituto_recebidos.txt");
  for (std::string l : {"\tLIBERAR;102\n", "\tMULTIPLO;101;1.50\n", "\tDESTRAVAR_CONTA\n"})
    EXPECT_NE(registro.find(l), std::string::npos) << registro;
}

TEST_F(Companheiro, AcaoSemRespostaOuComRespostaEstranha) {
  status("111", STATUS_111);
  // Confirms at once and waits just 1 s for a reply that nobody will write.
  auto f = ferramentas([](const std::string&, const std::string&) { return true; }, 1);
  std::string t = texto(f, "corvath_preparar_acao", Json{{"acao", "destravar_conta"}});
  auto comandos = nomes_em(pasta / "comandos");
  ASSERT_EQ(comandos.size(), 1u);
  // Skips the four characters of "111_" and takes the id: 14 digits, an underscore and 6 hex
  // digits make 21.
  const std::string id = comandos[0].substr(4, 21);
  // A time-out is not reported as a failure: the order stays in comandos/ and may still be carried
  // out, so the text gives its id and where to check later.
  EXPECT_EQ(t, "Confirmado e enviado (pedido " + id +
                   "), mas o Ostrivel não respondeu em 1 s. Ele aplica quando voltar a rodar; confira depois com "
                   "corvath_diario.");
  // Only a reply starting with OK in capitals counts as done; "ok" is a refusal. The reply is
  // split at the first semicolon alone, so "espere 24 h; depois" arrives whole, and a bare "OK"
  // leaves the text after "Feito: " empty.
  for (auto [resposta, esperado] : std::vector<std::pair<std::string, std::string>>{
           {"OK", "Feito: "}, {"ok;feito?", "O Ostrivel recusou: feito?"}, {"ERRO;espere 24 h; depois", "O Ostrivel recusou: espere 24 h; depois"}}) {
    // Removes the order of the previous round, which the answering thread would otherwise find and
    // answer in place of the new one.
    fs::remove_all(pasta / "comandos");
    auto g = ferramentas([](const std::string&, const std::string&) { return true; }, 30);
    std::thread companheiro([&, resposta = resposta] {
      esperar(
          [&] {
            // The finished command, not its temporary sibling.
            for (const auto& n : nomes_em(pasta / "comandos"))
              if (n[0] != '.' && n.size() > 4 && n.substr(n.size() - 4) == ".txt") {
                // The reply takes the name of the order, which is how the waiting tool finds it.
                // Writing it atomically keeps a partial reply from being read.
                plataforma::gravar_atomico(pasta / "respostas" / n, resposta);
                return true;
              }
            return false;
          },
          30);
    });
    EXPECT_EQ(texto(g, "corvath_preparar_acao", Json{{"acao", "liberar"}, {"magic", "102"}}), esperado);
    companheiro.join();
  }
}

// ---------------------------------------------------------------- the server

TEST_F(Companheiro, ServidorDoCompanheiro) {
  status("111", STATUS_111);
  std::ostringstream saida;
  // Starts at -1 so that a confirmer that was never called can't be mistaken for a window with 0
  // replies before it.
  int respondidas_na_janela = -1;
  auto f = ferramentas([&](const std::string&, const std::string&) {
    // While the window is open no other message is answered.
    const std::string s = saida.str();
    // Each reply is one line, so counting line breaks tells how many messages were answered before
    // the window opened. Only initialize may be among them; the ping waiting behind the action
    // must not be.
    respondidas_na_janela = static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    return false;
  });
  Servidor s(f);
  EXPECT_EQ(s.nomes().size(), 7u);
  std::istringstream entrada(
      "{\"jsonrpc\": \"2.0\", \"id\": 0, \"method\": \"initialize\", \"params\": {\"protocolVersion\": \"2024-11-05\"}}\n"
      "{\"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": \"corvath_preparar_acao\", \"arguments\": "
      "{\"acao\": \"destravar_conta\"}}}\n"
      "{\"id\": 2, \"method\": \"ping\"}\n"
      "{\"id\": 3, \"method\": \"tools/call\", \"params\": {\"name\": \"situacao\"}}\n"
      "{\"id\": 4, \"method\": \"tools/call\", \"params\": {\"name\": \"corvath_robos\"}}\n");
  // Returns when the input ends, and by then the five messages have been answered in the order
  // they came.
  s.rodar(entrada, saida);
  auto linhas = dividir(saida.str(), "\n");
  // Five replies each end in a line break, so splitting gives a sixth, empty piece, which the last
  // check confirms.
  ASSERT_EQ(linhas.size(), 6u) << saida.str();
  EXPECT_EQ(respondidas_na_janela, 1);
  Json init = ler_json(linhas[0]);
  EXPECT_EQ(init["id"], 0);
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(escrever_json(init["result"]["serverInfo"]), "{\"name\": \"corvath\", \"version\": \"1.0\"}");
  EXPECT_EQ(init["result"]["instructions"], INSTRUCOES);
  EXPECT_EQ(ler_json(linhas[1])["result"]["content"][0]["text"], CANCELADO);
  EXPECT_EQ(ler_json(linhas[2])["result"], Json::object());
  // An unknown tool is a protocol error with code -32602, not a tool result with isError. The name
  // must match in full: "situacao" without its prefix is not found.
  EXPECT_EQ(linhas[3], "{\"jsonrpc\": \"2.0\", \"id\": 3, \"error\": {\"code\": -32602, \"message\": \"ferramenta "
                       "desconhecida: situacao\"}}");
  // Texts outside ASCII go out as themselves.
  EXPECT_NE(linhas[4].find("\"text\": \"Conta 111: 4 robô(s), ordenados por pct_limite:\\nmagic | símbolo"),
            std::string::npos)
      << linhas[4];
  EXPECT_EQ(linhas[5], "");
}
