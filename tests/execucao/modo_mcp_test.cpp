// The terminal MCP mode: one test through a terminal's server (against an
// in-process stand-in server scripted by each test), the executor's start
// and end (servers started through the `abrir` seam), and whole runs on
// stand-in terminals whose own MCP server the runner switches on.
#include "quorvex/execucao/modo_mcp.hpp"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/captura_log.hpp"
#include "quorvex/execucao/mcp_config.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/relatorio.hpp"
#include "quorvex/testes/teste.hpp"
#include "servidor_mcp.hpp"

using namespace quorvex;
using namespace quorvex::modo_mcp;
namespace fs = std::filesystem;
using substitutos::Canal;
using substitutos::ServidorMCP;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const std::string ROBO = "Pasta\\Robo.ex5";

// Labels must differ between the tests of a battery: results are found by id, and two
// optimizations that differ in the label alone have to count as two. The accented Nome makes the
// parameters carry a non-ASCII character. An optimization gets a Faixa for Periodo on top; a plain
// test has fixed values.
TesteMT5 um_teste(const std::string& rotulo, std::int64_t otimizacao = 0, std::string simbolo = "EURUSD",
                  std::string robo = ROBO) {
  CamposTeste c;
  c.robo = std::move(robo);
  c.simbolo = std::move(simbolo);
  c.periodo = "H1";
  c.inicio = "2021.01.01";
  c.fim = "2021.03.31";
  c.modelo = 1;
  c.otimizacao = otimizacao;
  c.rotulo = rotulo;
  c.parametros["Lotes"] = Json(0.1);
  c.parametros["Nome"] = Json("Ab\xC3\xA7");
  if (otimizacao) c.parametros["Periodo"] = Faixa{Json(10), Json(5), Json(20)};
  return TesteMT5(std::move(c));
}

// The runner's pacing for runs of a few seconds, off the network.
OpcoesExecutor rapidas() {
  // The timeouts are in minutes, so 20.0 / 60 is 20 seconds. ocioso_teste_s at 30 lies above them,
  // which keeps the idleness limit out of play unless a test lowers it. Brake and planned memory
  // are off so that the load of the machine does not hold back a start. Designated fields must
  // follow the declaration order of OpcoesExecutor.
  return OpcoesExecutor{
      .timeout_min = 20.0 / 60,
      .timeout_otimizacao_min = 20.0 / 60,
      .espera_testador_s = 10.0,
      .espera_testador_depois_s = 10.0,
      .ocioso_largada_s = 5.0,
      .ocioso_teste_s = 30.0,
      .largada_max_s = 5.0,
      .relatorio_estavel_s = 0.6,
      .freio = false,
      .intervalo_vigia_s = 0.2,
      .pausa_fila_vazia_s = 0.1,
      .subida_gradual_s = 0,
      .cpu_max_pct = 100,
      .memoria_planejada = false,
      .espera_memoria_s = 0.1,
      .passo_largada_s = 0.02,
      .passo_s = 0.05,
      .pausa_conferir_s = 0.05,
      .intervalo_trabalhadores_s = 0.05,
      .espera_fim_vigia_s = 2.0,
  };
}

// Replaces the outside world with fixed answers, internet present and 50 GB free, so the state of
// the real machine cannot change a result. The stop event is shared with the test, which may set
// it from another thread.
DependenciasExecutor sem_rede(std::shared_ptr<Evento> parar = nullptr) {
  DependenciasExecutor d;
  d.parar = std::move(parar);
  d.avisos = std::make_shared<avisos::Avisos>();
  d.checar_internet = [] { return true; };
  d.memoria_livre = [] { return 50.0; };
  return d;
}

// Wraps text as a tool result: a content list with one item of type text. JSON put inside stays a
// string, so the code under test has to parse it a second time.
Json texto_mcp(const std::string& t) {
  return Json::object({{"content", Json::array({Json::object({{"type", "text"}, {"text", t}})})}});
}

// An optimization sheet with one pass (or none).
std::string planilha_xml(bool com_passe) {
  // The title row is there in both forms. Without the pass row the sheet has columns and no
  // result, which executar must report as a failure.
  std::string x =
      "<?xml version=\"1.0\"?>\r\n<Workbook>\r\n<Table>\r\n<Row><Cell><Data ss:Type=\"String\">Pass</Data></Cell>"
      "<Cell><Data ss:Type=\"String\">Profit</Data></Cell></Row>\r\n";
  if (com_passe)
    x += "<Row><Cell><Data ss:Type=\"Number\">0</Data></Cell><Cell><Data ss:Type=\"Number\">12.5</Data></Cell></Row>\r\n";
  return x + "</Table>\r\n</Workbook>\r\n";
}

/// A tester behind an in-process stand-in server, scripted per test. Every
/// call is recorded (name, arguments, monotonic time).
struct Testador {
  explicit Testador(substitutos::OpcoesServidorMCP op = {}, int porta = 0) : s(op, porta) {
    // One handler serves each name in PERMITIDAS, so a newly allowed tool is recorded without
    // further work here. The handler holds this, so a Testador must stay where it was built, and
    // it owns a copy of the name as a string.
    for (std::string_view n : PERMITIDAS) {
      std::string nome(n);
      s.ferramenta(nome, nome, [this, nome](const Json& a, Canal& c) { return atender(nome, a, c); });
    }
    // Exists on the server but lies outside PERMITIDAS, so its refusal has to come from the
    // executor and not from a server that lacks the tool.
    s.ferramenta("trade_position_open", "trades", [](const Json&, Canal&) { return texto_mcp("no"); });
  }

  // The call is recorded first, so one whose hook blocks or throws still shows in the list. The
  // hook is copied under the lock and run without it: some hooks wait up to 30 seconds, and
  // holding m would block de and nomes in the test's thread. When a hook returns normally, the
  // scripted reply below still follows.
  Json atender(const std::string& nome, const Json& a, Canal& c) {
    std::function<void(const Json&, Canal&)> gancho;
    {
      std::lock_guard<std::mutex> g(m);
      chamadas.push_back({nome, a, plataforma::monotonico()});
      auto it = ganchos.find(nome);
      if (it != ganchos.end()) gancho = it->second;
    }
    if (gancho) gancho(a, c);
    std::lock_guard<std::mutex> g(m);
    if (nome == "tester_run_backtest" || nome == "tester_run_optimization") {
      if (!erro_ao_iniciar.empty()) throw substitutos::ErroRpc(-32000, erro_ao_iniciar);
      return inicio;
    }
    if (nome == "tester_stop") {
      if (parar_com_erro) throw substitutos::ErroRpc(-32000, "ocupado");
      return texto_mcp("stopped");
    }
    if (nome == "tester_get_report" && a.value("file_format", "") == "json") {
      // Queued summaries go out one per request, oldest first; once the queue is empty, resumo
      // answers from then on. This scripts a server that still reports earlier runs before the
      // current one.
      if (!resumos.empty()) {
        std::string r = resumos.front();
        resumos.erase(resumos.begin());
        return texto_mcp(r);
      }
      return texto_mcp(resumo);
    }
    if (nome == "tester_get_report") {
      fs::path p = plataforma::caminho_utf8(a.value("path", ""));
      // Says ok and writes nothing, so the executor has to look at the disk instead of believing
      // the reply.
      if (relatorio == "nenhum") return texto_mcp("ok");
      // The caller asks for an .xml path, but the file lands beside it as .xlsx, a name the
      // executor has to look for as well.
      if (relatorio == "xlsx" || relatorio == "xlsx_vazia") p.replace_extension(".xlsx");
      apoio::escrever(p, conteudo.empty() ? planilha_xml(relatorio != "xlsx_vazia") : conteudo);
      return texto_mcp("ok");
    }
    return texto_mcp("{}");
  }

  struct Chamada {
    std::string nome;
    Json args;
    // Taken when the call reaches the server; the gap between two starts is measured from these.
    double t;
  };
  // Returns copies made under the lock, since the server's threads may append while the test
  // compares.
  std::vector<Chamada> de(const std::string& nome) {
    std::lock_guard<std::mutex> g(m);
    std::vector<Chamada> v;
    for (const auto& c : chamadas)
      if (c.nome == nome) v.push_back(c);
    return v;
  }
  std::vector<std::string> nomes() {
    std::lock_guard<std::mutex> g(m);
    std::vector<std::string> v;
    for (const auto& c : chamadas) v.push_back(c.nome);
    return v;
  }

  std::mutex m;
  std::vector<Chamada> chamadas;
  std::map<std::string, std::function<void(const Json&, Canal&)>> ganchos;
  Json inicio = texto_mcp("{\"run_id\": \"r1\"}");
  std::string erro_ao_iniciar;
  std::string resumo = "{\"run_id\": \"r1\", \"symbol\": \"EURUSD\", \"profit\": 1.5}";
  std::vector<std::string> resumos;
  std::string relatorio = "xml";  // "xml", "xlsx", "xlsx_vazia", "nenhum"
  std::string conteudo;           // the report's bytes ("": an optimization sheet)
  bool parar_com_erro = false;
  ServidorMCP s;  // last: stopped before the fields its tools read
};

/// Exposes the shared maps of the executor to the tests.
struct ExecutorDeTeste : ExecutorMCP {
  using ExecutorMCP::_caidos;
  using ExecutorMCP::ExecutorMCP;
  using ExecutorMCP::clientes;
  // Puts a client in place directly, without preparar and its config files, starts and waits. The
  // lock is taken because the map is shared with the executor.
  void conectar(const std::string& nome, std::shared_ptr<ClienteMCP> cli) {
    std::lock_guard<std::mutex> g(_trava_mcp);
    clientes[nome] = std::move(cli);
  }
};

/// One test through a connected terminal "T1" without processes.
struct UmTeste : ::testing::Test {
  apoio::PastaTemporaria pasta;
  Fila fila{pasta / "fila.db"};
  std::shared_ptr<Evento> parar = std::make_shared<Evento>();
  Terminal term{pasta / "T1"};
  Testador tst;
  std::shared_ptr<ClienteMCP> cli = std::make_shared<ClienteMCP>(tst.s.url(), std::string("k"), 10);
  OpcoesExecutor op = rapidas();
  OpcoesMCP mcp{.chave = std::string("k"), .largada_mcp_s = 0.0};
  // Declared last so that it is destroyed first, before the server, the queue and the folder it
  // works on. In the same way tst precedes cli, which needs the server's address when it is built.
  std::unique_ptr<ExecutorDeTeste> ex;

  void SetUp() override {
    fs::create_directories(term.pasta / "MQL5" / "Profiles" / "Tester");
    cli->iniciar();
  }
  // Built on first use, with op and mcp as they stand at that moment. A test that changes either
  // one after a run has to call ex.reset(); the new executor then starts with T1 connected and not
  // fallen.
  ExecutorDeTeste& executor() {
    if (!ex) {
      ex = std::make_unique<ExecutorDeTeste>(fila, std::vector<Terminal>{term}, pasta / "res", op, sem_rede(parar),
                                             mcp);
      ex->conectar("T1", cli);
    }
    return *ex;
  }
  Reserva reservar(const TesteMT5& t, const std::string& bateria = "lote") {
    fila.adicionar(bateria, {t});
    auto r = fila.reservar("T1");
    EXPECT_TRUE(r);
    return *r;
  }
  // Calls executar with no worker loop around it, so the pair is the executor's own verdict: true
  // with the path of the stored report, or false with the reason.
  ResultadoTeste rodar(const TesteMT5& t) {
    Reserva r = reservar(t);
    return executor().executar(term, r);
  }
  fs::path guardado(const TesteMT5& t, const std::string& ext) { return pasta / "res" / "lote" / (t.id() + ext); }
};

/// A controlled clock for the idleness meter.
struct Relogio {
  // The time sits behind a shared pointer so that the function handed to the executor stays valid
  // whatever happens to this object. It is atomic because hooks set it on the server's side while
  // the executor reads it.
  std::shared_ptr<std::atomic<double>> t = std::make_shared<std::atomic<double>>(0.0);
  Atividade::Relogio funcao() const {
    auto p = t;
    return [p] { return p->load(); };
  }
};

}  // namespace

// ---------------------------------------------------------------- pieces

TEST(Chamar, SoAsFerramentasDoTestador) {
  apoio::PastaTemporaria pasta;
  Fila fila(pasta / "f.db");
  Testador tst;
  ClienteMCP cli(tst.s.url());
  cli.iniciar();
  ExecutorMCP ex(fila, {Terminal(pasta / "T1")}, pasta / "res", rapidas(), sem_rede());
  // Names are matched whole and by case: tester_run, which begins like an allowed tool, the
  // capital in Tester_wait and the empty name are refused just like the trading tool, and the
  // error quotes the name.
  for (std::string nome : {"trade_position_open", "tester_run", "Tester_wait", ""}) {
    try {
      ex._chamar(cli, nome, Json::object());
      ADD_FAILURE() << nome;
    } catch (const ErroPermissao& e) {
      EXPECT_EQ(std::string(e.what()), "ferramenta do MCP nao permitida: " + nome);
    }
  }
  EXPECT_TRUE(tst.nomes().empty());  // nothing was sent
  EXPECT_EQ(mcp_cliente::texto_do_resultado(ex._chamar(cli, "tester_get_status", Json::object())), "{}");
  EXPECT_EQ(tst.nomes(), std::vector<std::string>{"tester_get_status"});
}

TEST(RunId, DoTextoOuDoConteudoEstruturado) {
  struct Caso {
    const char* nome;
    Json r;
    std::optional<std::string> esperado;
  };
  auto com_estrutura = [](const std::string& t, const Json& e) {
    Json r = texto_mcp(t);
    r["structuredContent"] = e;
    return r;
  };
  // The text is tried first and must be a JSON object whose run_id is not null; failing that,
  // structuredContent is asked. Numbers become text, 17 to "17". An empty string is still an id
  // and comes back as "", which callers must keep apart from no id. A reply without content gives
  // no id and does not throw.
  std::vector<Caso> casos = {
      {"numero no texto", texto_mcp("{\"run_id\": 17}"), "17"},
      {"texto no texto", texto_mcp("{\"run_id\": \"a-1\", \"x\": 2}"), "a-1"},
      {"texto vazio", texto_mcp("{\"run_id\": \"\"}"), ""},
      {"estruturado", com_estrutura("teste iniciado", Json::object({{"run_id", "s9"}})), "s9"},
      {"estruturado numerico", com_estrutura("ok", Json::object({{"run_id", 9}})), "9"},
      {"texto sem run_id vai ao estruturado", com_estrutura("{\"status\": 1}", Json::object({{"run_id", "s1"}})),
       "s1"},
      {"lista sem estruturado", texto_mcp("[{\"run_id\": 1}]"), std::nullopt},
      {"estruturado nulo", com_estrutura("x", nullptr), std::nullopt},
      {"estruturado vazio", com_estrutura("x", Json::object()), std::nullopt},
      {"run_id nulo", texto_mcp("{\"run_id\": null}"), std::nullopt},
      {"sem conteudo", Json::object(), std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(_run_id(c.r), c.esperado) << c.nome;
}

TEST(LerChave, BomBrancosEFaltando) {
  apoio::PastaTemporaria pasta;
  // The byte-order mark and the blanks around the key are removed. The no-break space (C2 A0) is a
  // blank too, so b.txt counts as no key, the same as a missing file or a folder. Bytes that are
  // not UTF-8 throw instead, so a damaged key file is not mistaken for an absent one.
  apoio::escrever(pasta / "a.txt", "\xEF\xBB\xBF  chave-\xC3\xA9 \r\n");
  EXPECT_EQ(ler_chave(pasta / "a.txt"), "chave-\xC3\xA9");
  apoio::escrever(pasta / "b.txt", " \t\r\n \xC2\xA0");
  EXPECT_EQ(ler_chave(pasta / "b.txt"), std::nullopt);
  EXPECT_EQ(ler_chave(pasta / "nao_existe.txt"), std::nullopt);
  EXPECT_EQ(ler_chave(pasta.caminho()), std::nullopt);  // a folder cannot be read
  apoio::escrever(pasta / "c.txt", "chave\xFF");
  EXPECT_THROW(ler_chave(pasta / "c.txt"), ErroDecodificacao);
}

TEST(Porta, PelaPosicaoNaLista) {
  apoio::PastaTemporaria pasta;
  Fila fila(pasta / "f.db");
  ExecutorMCP ex(fila, {Terminal(pasta / "T1"), Terminal(pasta / "T2"), Terminal(pasta / "T3")}, pasta / "res");
  // A port is porta_base plus the terminal's place in the list, counted from one: 22410 + 1 for
  // T1. The lookup goes by name, so another folder called T1 gets the same port, and a name that
  // is not listed throws instead of yielding a port.
  EXPECT_EQ(ex.porta(Terminal(pasta / "outra" / "T1")), 22411);  // by name
  EXPECT_EQ(ex.porta(ex.terminais[1]), 22412);
  EXPECT_EQ(ex.porta(ex.terminais[2]), 22413);
  EXPECT_THROW(ex.porta(Terminal(pasta / "T9")), ErroArgumento);
  // Compares addresses: _term hands out the element of terminais itself and not a copy, so the
  // reference is good for as long as the vector is left alone.
  EXPECT_EQ(&ex._term("T2"), &ex.terminais[1]);
  // The defaults of the mode.
  EXPECT_EQ(ex.porta_base, 22410);
  EXPECT_EQ(ex.largada_mcp_s, 4.0);
  EXPECT_EQ(ex.espera_conexao_s, 240.0);
  EXPECT_TRUE(ex.fechar_no_fim);
  EXPECT_EQ(ex.tempo_cliente_s, 180.0);
  EXPECT_EQ(ex.chave, std::nullopt);
  EXPECT_TRUE(ex.conectados().empty());
}

TEST(Ritmo, DoAmbiente) {
  // The environment belongs to the whole process, so the variable is cleared before the first
  // check and again at the end; a value left behind would reach later tests.
  OpcoesMCP mcp;
  OpcoesExecutor op;
  ::unsetenv(RITMO_AMBIENTE);
  ritmo_do_ambiente(mcp, op);
  EXPECT_EQ(mcp.largada_mcp_s, 4.0);
  ::setenv(RITMO_AMBIENTE,
           "{\"largada_mcp_s\": 0.2, \"espera_conexao_s\": 5, \"tempo_cliente_s\": 3, \"ocioso_teste_s\": 2, "
           "\"outra\": 1, \"largada_mcp_s\": -1}",
           1);
  apoio::CapturaLog log;
  // A bad or unknown member costs itself alone: the valid ones are still applied, ocioso_teste_s
  // to the executor's options and the other two to the mode's.
  ritmo_do_ambiente(mcp, op);
  EXPECT_EQ(mcp.largada_mcp_s, 4.0);  // the repeated key's last value, negative: ignored
  EXPECT_EQ(mcp.espera_conexao_s, 5.0);
  EXPECT_EQ(mcp.tempo_cliente_s, 3.0);
  EXPECT_EQ(op.ocioso_teste_s, 2.0);
  EXPECT_TRUE(log.tem("TARVELON_MCP_RITMO: outra ignorado"));
  ::setenv(RITMO_AMBIENTE, "[1]", 1);
  ritmo_do_ambiente(mcp, op);
  EXPECT_TRUE(log.tem("TARVELON_MCP_RITMO ignorado: nao e um objeto"));
  // A classic runner takes the members that go to its options; this mode's
  // are passed over without a word.
  ::setenv(RITMO_AMBIENTE,
           "{\"espera_memoria_s\": 0.1, \"espera_sozinho_s\": 1, \"pausa_fila_vazia_s\": 0.5, \"largada_mcp_s\": 0.2, "
           "\"largada_max_s\": 0.4, \"relatorio_estavel_s\": 1.5}",
           1);
  OpcoesExecutor classico;
  // A fresh capture, because the first one already holds lines with the word that the last check
  // forbids.
  apoio::CapturaLog so_este;
  ritmo_do_ambiente(classico);
  EXPECT_EQ(classico.espera_memoria_s, 0.1);
  EXPECT_EQ(classico.espera_sozinho_s, 1.0);
  EXPECT_EQ(classico.pausa_fila_vazia_s, 0.5);
  EXPECT_EQ(classico.largada_max_s, 0.4);
  EXPECT_EQ(classico.relatorio_estavel_s, 1.5);
  EXPECT_EQ(classico.ocioso_teste_s, OpcoesExecutor{}.ocioso_teste_s);
  EXPECT_FALSE(so_este.tem("ignorado"));
  ::unsetenv(RITMO_AMBIENTE);
}

// ---------------------------------------------------------------- one test

TEST_F(UmTeste, ArquivosDoTestadorSemAsLinhasDeFora) {
  // A robot path that holds "Report=" further on keeps its line.
  TesteMT5 t = um_teste("linhas", 0, "EURUSD", "Pasta\\Report=Robo.ex5");
  tst.relatorio = "xlsx";
  ResultadoTeste r = rodar(t);
  EXPECT_TRUE(r.first) << r.second;
  const fs::path ini = term.pasta / "MQL5" / "Profiles" / "Tester" / (t.id() + ".ini");
  const fs::path st = term.pasta / "MQL5" / "Profiles" / "Tester" / (t.id() + ".set");
  std::vector<std::string> esperado;
  // rfind with position 0 gives 0 when the line starts with the prefix and npos otherwise, so the
  // chain keeps a line when none of the four prefixes opens it. A shutdown line in particular
  // would be at odds with a terminal that stays open between tests.
  for (const auto& l : t.linhas_ini("x"))
    if (l.rfind("ShutdownTerminal=", 0) && l.rfind("Report=", 0) && l.rfind("ReplaceReport=", 0) &&
        l.rfind("ExpertParameters=", 0))
      esperado.push_back(l);
  // Pins the number of lines left, so that a shorter linhas_ini cannot make the comparison below
  // pass on too little.
  EXPECT_EQ(esperado.size(), 15u);
  EXPECT_EQ(ler_utf16(ini), esperado);
  // The little-endian byte-order mark of UTF-16.
  EXPECT_EQ(apoio::ler(ini).substr(0, 2), "\xFF\xFE");
  EXPECT_THAT(ler_utf16(ini), ::testing::Contains("Expert=Pasta\\Report=Robo.ex5"));
  EXPECT_EQ(ler_utf16(st), t.linhas_set());
  // The start: both files by their whole path, without waiting.
  auto inicio = tst.de("tester_run_backtest");
  ASSERT_EQ(inicio.size(), 1u);
  // With wait false the start returns with the run id at once. The waiting is then done in
  // tester_wait blocks, between which a stop, a hang or the time limit can be noticed.
  EXPECT_EQ(escrever_json(inicio[0].args),
            escrever_json(Json::object({{"config_path", plataforma::texto_utf8(fs::absolute(ini))},
                                        {"inputs_path", plataforma::texto_utf8(fs::absolute(st))},
                                        {"wait", false}})));
  // The calls in order: start, one block, the summary, the report.
  EXPECT_EQ(tst.nomes(), (std::vector<std::string>{"tester_run_backtest", "tester_wait", "tester_get_report",
                                                   "tester_get_report"}));
  auto rel = tst.de("tester_get_report");
  EXPECT_EQ(rel[0].args, Json::object({{"run_id", "r1"}, {"file_format", "json"}}));
  EXPECT_EQ(escrever_json(rel[1].args),
            escrever_json(Json::object(
                {{"run_id", "r1"},
                 {"file_format", "xml"},
                 {"path", plataforma::texto_utf8(fs::absolute(term.pasta / "MQL5" / "Files" / "agente" /
                                                              (t.id() + ".xml")))}})));
}

TEST_F(UmTeste, BlocosDeEsperaPeloTempoQueResta) {
  TesteMT5 t = um_teste("blocos");
  // A block asks for the time left in whole seconds, held between 1 and 60: 3600 gives 60, 59.7 is
  // cut to 59, and 0.3 gives 1 because 0 would not wait at all. The cap bounds how long one call
  // runs before the loop can look around again.
  for (auto [limite, pedido] : std::vector<std::pair<double, int>>{{3600, 60}, {59.7, 59}, {0.3, 1}, {1.0, 1}}) {
    std::size_t antes = tst.de("tester_wait").size();
    // The default summary already names r1, so the wait ends after one block and the count rises
    // by exactly one.
    auto resumo = executor()._esperar(*cli, "r1", limite, nullptr);
    ASSERT_TRUE(resumo) << limite;
    auto blocos = tst.de("tester_wait");
    ASSERT_EQ(blocos.size(), antes + 1) << limite;
    EXPECT_EQ(blocos.back().args, Json::object({{"run_id", "r1"}, {"timeout_sec", pedido}})) << limite;
  }
  // No time at all: no block, no summary.
  std::size_t antes = tst.chamadas.size();
  EXPECT_FALSE(executor()._esperar(*cli, "r1", 0, nullptr));
  EXPECT_FALSE(executor()._esperar(*cli, "r1", -5, nullptr));
  EXPECT_EQ(tst.chamadas.size(), antes);
}

TEST_F(UmTeste, ResumoDeOutraCorridaEIgnorado) {
  // The server gives the last finished run's summary: an earlier test's
  // first, then this run's.
  tst.resumos = {"{\"run_id\": \"r0\", \"symbol\": \"EURUSD\"}", "nao e json", "[1, 2]",
                 "{\"run_id\": \"r1\", \"symbol\": \"EURUSD\", \"n\": 1}"};
  auto r = executor()._esperar(*cli, "r1", 60, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["n"], 1);
  // One block per summary: an earlier run's id, text that is not JSON and a list each send the
  // loop round again, and the fourth summary is taken.
  EXPECT_EQ(tst.de("tester_wait").size(), 4u);

  tst.resumo = "{\"symbol\": \"EURUSD\"}";  // no id: taken
  EXPECT_TRUE(executor()._resumo(*cli, "r1"));
  tst.resumo = "{\"run_id\": 17}";  // the number matches the text
  EXPECT_TRUE(executor()._resumo(*cli, "17"));
  // Ids are compared as text, so the number 17 equals "17" but not "17.0".
  EXPECT_FALSE(executor()._resumo(*cli, "17.0"));
  // A null id is not the same as an absent one: the summary without run_id was taken, this one is
  // refused.
  tst.resumo = "{\"run_id\": null}";
  EXPECT_FALSE(executor()._resumo(*cli, "r1"));
  // A server error is no summary either.
  tst.ganchos["tester_get_report"] = [](const Json&, Canal&) { throw substitutos::ErroRpc(-1, "sem relatorio"); };
  EXPECT_FALSE(executor()._resumo(*cli, "17"));
}

TEST_F(UmTeste, SimboloDoResumo) {
  tst.relatorio = "xlsx";
  // The summary has the symbol in lower case and the test in upper case; the comparison ignores
  // case.
  tst.resumo = "{\"run_id\": \"r1\", \"symbol\": \"eurusd\"}";
  TesteMT5 a = um_teste("minusculas", 0, "EURUSD");
  EXPECT_TRUE(rodar(a).first);

  // The symbol is checked before storing: without one, neither summary nor sheet reaches the
  // results folder, so a run that tested nothing cannot be taken for a result. A different symbol
  // gives the same reason.
  tst.resumo = "{\"run_id\": \"r1\"}";
  TesteMT5 b = um_teste("sem_simbolo");
  EXPECT_EQ(rodar(b), ResultadoTeste(false, "relatorio_vazio (robo ou simbolo nao encontrado)"));
  EXPECT_FALSE(fs::exists(guardado(b, ".json")));
  EXPECT_FALSE(fs::exists(guardado(b, ".xlsx")));
  tst.resumo = "{\"run_id\": \"r1\", \"symbol\": \"GBPUSD\"}";
  TesteMT5 c = um_teste("outro_simbolo");
  EXPECT_EQ(rodar(c).second, "relatorio_vazio (robo ou simbolo nao encontrado)");

  // A test without a symbol passes whatever the summary names.
  tst.resumo = "{\"run_id\": \"r1\", \"symbol\": \"GBPUSD\"}";
  TesteMT5 v = um_teste("simbolo_vazio", 0, "");
  EXPECT_TRUE(rodar(v).first);
  EXPECT_TRUE(fs::exists(guardado(v, ".xlsx")));

  // An optimization skips the check.
  tst.relatorio = "xml";
  TesteMT5 o = um_teste("otimizacao", 1);
  ResultadoTeste r = rodar(o);
  EXPECT_EQ(r, ResultadoTeste(true, plataforma::texto_utf8(guardado(o, ".xml"))));
  EXPECT_EQ(tst.de("tester_run_optimization").size(), 1u);
}

TEST_F(UmTeste, SemRunIdEAGuardaDaLargada) {
  mcp.largada_mcp_s = 0.4;
  // Longer than the reason may quote. Of the 200 characters kept, 12 are the opening up to the
  // value's first quote and 188 are the letter y.
  std::string longo = "{\"status\": \"" + std::string(300, 'y') + "\"}";
  tst.inicio = texto_mcp(longo);
  ResultadoTeste r = rodar(um_teste("sem_id_1"));
  EXPECT_EQ(r, ResultadoTeste(false, "mcp_sem_run_id: " + longo.substr(0, 200)));
  // Without an id there is nothing to wait for or fetch, so the start is the last call made.
  EXPECT_EQ(tst.nomes(), std::vector<std::string>{"tester_run_backtest"});
  // The gap is kept after a start without id: the next start waits for it.
  tst.inicio = texto_mcp("{\"run_id\": \"r1\"}");
  tst.relatorio = "xlsx";
  EXPECT_TRUE(rodar(um_teste("sem_id_2")).first);
  auto inicios = tst.de("tester_run_backtest");
  ASSERT_EQ(inicios.size(), 2u);
  // A lower bound alone, since a loaded machine can widen the gap but must not shorten it.
  EXPECT_GE(inicios[1].t - inicios[0].t, 0.4);

  // A start that fails releases the line at once, with no gap.
  mcp.largada_mcp_s = 30;
  ex.reset();
  tst.erro_ao_iniciar = "tester ocupado";
  auto t0 = std::chrono::steady_clock::now();
  r = rodar(um_teste("sem_id_3"));
  EXPECT_EQ(r, ResultadoTeste(false, "mcp_erro: erro do servidor: {\"code\": -32000, \"message\": \"tester ocupado\"}"));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 20.0);
}

TEST_F(UmTeste, ParadaDuranteAEspera) {
  Relogio relogio;
  mcp.relogio_atividade = relogio.funcao();
  // Not JSON, so no summary ends the wait and the loop goes on until something else stops it.
  tst.resumo = "nenhum terminado";
  for (bool ocioso : {false, true}) {
    // In the second round the clock also jumps to 1000 seconds, far past the idleness limit of 30,
    // within the same block as the stop. The user's stop has to win: a hang would drop the
    // terminal, whereas here T1 stays connected and its run is stopped by id.
    tst.ganchos["tester_wait"] = [&, ocioso](const Json&, Canal&) {
      if (ocioso) relogio.t->store(1000);
      parar->definir();
    };
    ResultadoTeste r = rodar(um_teste(ocioso ? "parado_ocioso" : "parado"));
    EXPECT_EQ(r, ResultadoTeste(false, "parado_pelo_usuario")) << ocioso;
    EXPECT_EQ(tst.de("tester_stop").back().args, Json::object({{"run_id", "r1"}}));
    EXPECT_EQ(executor().conectados(), std::vector<std::string>{"T1"});
    // Both rounds share the stop event; left set, it would cut the second one short.
    parar->limpar();
    relogio.t->store(0);
  }
}

TEST_F(UmTeste, ParadoOuSoSemTempo) {
  struct Caso {
    double parado, ocioso, limite_min;
    bool parar_com_erro;
    std::string esperado;
  };
  // Reaching the idleness limit is enough: 300 against 300 is a hang. Minutes are rounded, 350 /
  // 60 = 5.8 to 6, and a half goes to the even side, 270 / 60 = 4.5 to 4. In the last two cases
  // 100 is below 300 and the limit of 0.5 / 60 minutes is half a second, so time runs out first.
  std::vector<Caso> casos = {
      {350, 300, 1, false, "terminal_caiu: travou (parado ha 6 min)"},
      {270, 240, 1, true, "terminal_caiu: travou (parado ha 4 min)"},  // 4.5 to even
      {300, 300, 1, false, "terminal_caiu: travou (parado ha 5 min)"},
      {100, 300, 0.5 / 60, false, "timeout"},
      {100, 300, 0.5 / 60, true, "timeout"},  // the stop's error is ignored
  };
  tst.resumo = "nenhum terminado";
  for (const auto& c : casos) {
    Relogio relogio;
    mcp.relogio_atividade = relogio.funcao();
    op.ocioso_teste_s = c.ocioso;
    op.timeout_min = c.limite_min;
    // The limits and the clock change with each case and are handed over at construction. A new
    // executor also brings T1 back after a case that dropped it.
    ex.reset();
    tst.parar_com_erro = c.parar_com_erro;
    tst.ganchos["tester_wait"] = [&relogio, c](const Json&, Canal& canal) {
      // The clock jumps while the block is open, as if the terminal had stood still that long. The
      // short pause keeps the timeout cases from racing through calls until their half second is
      // over.
      relogio.t->store(c.parado);
      canal.esperar_parada(0.05);
    };
    std::size_t paradas = tst.de("tester_stop").size();
    ResultadoTeste r = rodar(um_teste("ocioso_" + fixo(c.parado, 0) + (c.parar_com_erro ? "e" : "")));
    EXPECT_EQ(r, ResultadoTeste(false, c.esperado)) << c.parado;
    // Both endings ask the tester to stop once, even when that stop fails. A hang then marks T1 as
    // fallen and drops its client; a timeout leaves it ready for the next test.
    EXPECT_EQ(tst.de("tester_stop").size(), paradas + 1) << c.parado;
    const bool caiu = c.esperado != "timeout";
    EXPECT_EQ(executor().caiu("T1"), caiu) << c.parado;
    EXPECT_EQ(executor().conectados().empty(), caiu) << c.parado;
  }
}

TEST_F(UmTeste, GuardaResumoERelatorio) {
  tst.relatorio = "xlsx";
  tst.conteudo = "planilha do backtest";
  tst.resumo = "{\"run_id\": \"r1\", \"symbol\": \"EURUSD\", \"nome\": \"Jo\xC3\xA3o\", \"v\": [1, {}], \"x\": {\"a\": null}}";
  TesteMT5 t = um_teste("guarda");
  EXPECT_EQ(rodar(t), ResultadoTeste(true, plataforma::texto_utf8(guardado(t, ".xlsx"))));
  EXPECT_EQ(apoio::ler(guardado(t, ".xlsx")), "planilha do backtest");
  // The summary is written out anew and not copied: CR LF line ends, one space of indent per
  // level, keys in the server's order, accents as plain UTF-8, an empty object kept as {} and no
  // line end after the last brace.
  EXPECT_EQ(apoio::ler(guardado(t, ".json")),
            "{\r\n \"run_id\": \"r1\",\r\n \"symbol\": \"EURUSD\",\r\n \"nome\": \"Jo\xC3\xA3o\",\r\n \"v\": [\r\n  1,\r\n"
            "  {}\r\n ],\r\n \"x\": {\r\n  \"a\": null\r\n }\r\n}");
  EXPECT_FALSE(fs::exists(term.pasta / "MQL5" / "Files" / "agente" / (t.id() + ".xlsx")));  // moved

  // The same test again: both files replaced; the terminal wrote the name asked.
  tst.relatorio = "xml";
  tst.conteudo = "outra vez";
  tst.resumo = "{\"run_id\": \"r1\", \"symbol\": \"EURUSD\"}";
  // Made by hand to run the same id again without the queue. The new summary is shorter than the
  // stored one, so a write that did not truncate would leave a tail behind.
  Reserva de_novo{t.id(), "lote", t, 2};
  EXPECT_TRUE(executor().executar(term, de_novo).first);
  EXPECT_EQ(apoio::ler(guardado(t, ".xlsx")), "outra vez");
  EXPECT_EQ(apoio::ler(guardado(t, ".json")), "{\r\n \"run_id\": \"r1\",\r\n \"symbol\": \"EURUSD\"\r\n}");

  // An optimization written as .xlsx is stored as .xml.
  tst.relatorio = "xlsx";
  // Empty means the default sheet with one pass, hence the single row read back below.
  tst.conteudo = "";
  TesteMT5 o = um_teste("otim_xlsx", 1);
  EXPECT_EQ(rodar(o), ResultadoTeste(true, plataforma::texto_utf8(guardado(o, ".xml"))));
  EXPECT_EQ(ler_otimizacao(guardado(o, ".xml")).linhas(), 1u);

  // No report: the summary is there already.
  tst.relatorio = "nenhum";
  TesteMT5 n = um_teste("sem_relatorio");
  const std::string no_mt5 =
      plataforma::texto_utf8(fs::absolute(term.pasta / "MQL5" / "Files" / "agente" / (n.id() + ".xml")));
  // The reason is cut to 200 code points and the path in it can be longer than that, so the
  // expected text is cut in the same way.
  EXPECT_EQ(rodar(n), ResultadoTeste(false, "mcp_erro: " + prefixo_cp("o MCP nao gravou o relatorio em " + no_mt5, 200)));
  EXPECT_TRUE(fs::exists(guardado(n, ".json")));

  // An optimization sheet without passes stays where it was moved.
  tst.relatorio = "xlsx_vazia";
  TesteMT5 v = um_teste("otim_vazia", 1);
  EXPECT_EQ(rodar(v), ResultadoTeste(false, "mcp_erro: planilha da otimizacao vazia ou em formato desconhecido"));
  EXPECT_TRUE(fs::exists(guardado(v, ".xml")));
  // An unusable report counts against the test and not against the terminal, which stays in the
  // round.
  EXPECT_FALSE(executor().caiu("T1"));
}

TEST_F(UmTeste, ConexaoQueCaiTiraOTerminalSemMatarOsProcessos) {
  // A process of the terminal's folder, which must stay alive.
  fs::copy_file(apoio::substituto("dorminhoco"), term.pasta / "terminal64.exe");
  apoio::Processo vivo({(term.pasta / "terminal64.exe").string()}, {}, term.pasta);
  // Looks up to 200 times, 20 ms apart, for about 4 seconds, since a new process does not show at
  // once. Without this, the check after the run could fail for a process that had not yet
  // appeared.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200 && term.processos({"terminal64.exe"}).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !term.processos({"terminal64.exe"}).empty();
  }());
  // The client gives up after 1 second while the hook stays silent for up to 30, so the connection
  // fails before the server has answered.
  cli->timeout = 1.0;
  tst.ganchos["tester_wait"] = [](const Json&, Canal& c) {
    c.esperar_parada(30);
    throw std::runtime_error("mudo");
  };
  ResultadoTeste r = rodar(um_teste("cai"));
  EXPECT_FALSE(r.first);
  EXPECT_THAT(r.second, StartsWith("terminal_caiu: ErroHttp: ")) << r.second;
  // The prefix plus at most 150 characters of the error keeps the reason short, however long the
  // transport's message is.
  EXPECT_LE(tamanho_cp(r.second), std::string("terminal_caiu: ErroHttp: ").size() + 150);
  EXPECT_TRUE(executor().caiu("T1"));
  EXPECT_TRUE(executor().conectados().empty());
  EXPECT_FALSE(term.processos({"terminal64.exe"}).empty());
  // Any later test for it is refused, never sent the classic way.
  fila.adicionar("lote", {um_teste("depois")});
  auto res = fila.reservar("T1");
  ASSERT_TRUE(res);
  EXPECT_EQ(executor().executar(term, *res), ResultadoTeste(false, "terminal_caiu: ja tinha caido nesta rodada"));
  // Still one: the refused test did not reach the tester.
  EXPECT_EQ(tst.de("tester_run_backtest").size(), 1u);
}

TEST_F(UmTeste, FalhaDoSistemaDeArquivosTiraOTerminal) {
  // With a file in its place the results folder cannot be made. executar answers with a
  // terminal_caiu reason and takes T1 out, unlike an .ini that cannot be written, which is thrown
  // to the caller.
  apoio::escrever(pasta / "res", "um arquivo onde devia estar a pasta");
  ResultadoTeste r = rodar(um_teste("disco"));
  EXPECT_THAT(r.second, StartsWith("terminal_caiu: ErroSO: ")) << r.second;
  EXPECT_TRUE(executor().caiu("T1"));
}

TEST_F(UmTeste, NomeDeBateriaRuimNaoViraPasta) {
  // Made by hand so that the name reaches executar without passing through the queue. It has to be
  // refused before a folder is made, as ../fora leads out of res, and T1 is not blamed for it.
  Reserva r{"x", "../fora", um_teste("fora"), 1};
  EXPECT_THROW(executor().executar(term, r), ErroValor);
  EXPECT_FALSE(fs::exists(pasta / "fora"));
  EXPECT_FALSE(executor().caiu("T1"));
}

TEST_F(UmTeste, ArquivosQueNaoDaoParaGravarChegamAoExecutor) {
  // The tester folder is a file: writing the .ini fails before any call.
  fs::remove_all(term.pasta / "MQL5" / "Profiles" / "Tester");
  apoio::escrever(term.pasta / "MQL5" / "Profiles" / "Tester", "x");
  Reserva r = reservar(um_teste("sem_pasta"));
  // Before the run exists on the tester, an error belongs to the caller: it is thrown, no tool has
  // been called and T1 stays in the round.
  EXPECT_THROW(executor().executar(term, r), ErroSO);
  EXPECT_TRUE(tst.nomes().empty());
  EXPECT_FALSE(executor().caiu("T1"));
}

// ---------------------------------------------------------------- start and end

namespace {

// The server starts switched off, with an address on port 1 that no test listens on, so a right
// address later shows that the runner rewrote the line. Without com_endpoint there is no line to
// rewrite, which the runner has to treat as a server it cannot switch on.
void assistente(const fs::path& pasta, bool com_endpoint = true) {
  apoio::escrever(pasta / "config" / "assistant.ini",
                  std::string("[Assistant]\r\nPermissionsTrade=2\r\n\r\n[MCP.MetaTrader]\r\nEnable=0\r\n") +
                      (com_endpoint ? "Endpoint=http://127.0.0.1:1/mcp\r\n" : ""));
}

// Keeps a terminal without a config apart from one whose server is off: the first gives nullopt,
// the second "0".
std::optional<std::string> ligado(const fs::path& pasta) {
  std::error_code ec;
  if (!fs::exists(mcp_config::arquivo(pasta), ec)) return std::nullopt;
  return mcp_config::estado(mcp_config::ler(mcp_config::arquivo(pasta)).texto);
}

/// Terminals whose "start" (the `abrir` seam) puts an in-process tester at
/// the terminal's port, unless the test says otherwise.
struct Ciclo : ::testing::Test {
  apoio::PastaTemporaria pasta;
  Fila fila{pasta / "fila.db"};
  std::shared_ptr<Evento> parar = std::make_shared<Evento>();
  std::vector<Terminal> terms;
  std::mutex m;
  // Held by pointer because a server's handlers keep the address of their Testador, and kept here
  // so that the servers go on listening until the fixture ends.
  std::map<std::string, std::unique_ptr<Testador>> servidores;
  std::vector<std::string> abertos;       // (name) in the order started
  std::set<std::string> sem_servidor;     // started, but nothing listens
  std::set<std::string> mudos;            // started, accepts and stays silent
  std::function<void(const Terminal&)> ao_abrir;
  OpcoesExecutor op = rapidas();
  OpcoesMCP mcp;
  std::shared_ptr<avisos::Avisos> av = std::make_shared<avisos::Avisos>();
  // Start of a block of free ports; terminal Tn is reached at base + n.
  int base = apoio::portas_livres(3);

  void SetUp() override {
    for (const char* n : {"T1", "T2", "T3"}) {
      fs::create_directories(pasta / n / "MQL5" / "Profiles" / "Tester");
      assistente(pasta / n);
      terms.emplace_back(pasta / n);
    }
    mcp.chave = "k";
    mcp.porta_base = base;
    mcp.largada_mcp_s = 0.01;
    mcp.espera_conexao_s = 0.6;
    mcp.tempo_cliente_s = 5;
    // Takes the place of launching a process. The start is noted before ao_abrir runs, so one that
    // throws is still on the list. The port comes from the digit in the name, '2' - '0' = 2, which
    // limits names to T and one digit and must agree with what porta computes.
    mcp.abrir = [this](const Terminal& t, const std::string& exe, bool escondido) {
      EXPECT_EQ(exe, "terminal64.exe");
      EXPECT_TRUE(escondido);
      std::lock_guard<std::mutex> g(m);
      abertos.push_back(t.nome);
      if (ao_abrir) ao_abrir(t);
      if (sem_servidor.count(t.nome)) return;
      int p = base + (t.nome[1] - '0');
      auto tst = std::make_unique<Testador>(substitutos::OpcoesServidorMCP{.chave = "k"}, p);
      // A server that takes the request, holds it for up to 30 seconds and closes without a reply.
      // The client's own limit is shorter, so that is what ends the call.
      if (mudos.count(t.nome))
        tst->s.interceptar([](const substitutos::RecebidoMCP&, Canal& c) {
          c.esperar_parada(30);
          c.fechar();
          return true;
        });
      servidores[t.nome] = std::move(tst);
    };
  }
  // Hands over mcp and op as they are now, so a test sets them before this call. av is shared by
  // the executors of one test, so their notices add up.
  std::unique_ptr<ExecutorMCP> executor() {
    DependenciasExecutor dep = sem_rede(parar);
    dep.avisos = av;
    return std::make_unique<ExecutorMCP>(fila, terms, pasta / "res", op, dep, mcp);
  }
  std::vector<std::string> avisos_de(const std::string& codigo) {
    std::vector<std::string> v;
    for (const auto& [c, t] : av->historico())
      if (c == codigo) v.push_back(t);
    return v;
  }
};

}  // namespace

TEST_F(Ciclo, SemChaveNadaLigaNemAbre) {
  mcp.chave = "";
  std::map<std::string, std::string> antes;
  for (const auto& t : terms) antes[t.nome] = apoio::ler(mcp_config::arquivo(t.pasta));
  // T3 is found already switched on. Without a key preparar leaves the files of T1 and T2 byte for
  // byte as they were, while encerrar still switches T3 off although this run opened nothing.
  apoio::escrever(mcp_config::arquivo(terms[2].pasta), "[MCP.MetaTrader]\r\nEnable=1\r\nEndpoint=x\r\n");
  auto ex = executor();
  apoio::CapturaLog log;
  ex->preparar();
  EXPECT_EQ(avisos_de("mcp_sem_chave"),
            std::vector<std::string>{"Chave do MCP nao encontrada (dados\\mcp_chave.txt): os testes vao pelo jeito "
                                     "classico (abre e fecha o MT5)."});
  EXPECT_TRUE(abertos.empty());
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(apoio::ler(mcp_config::arquivo(terms[i].pasta)), antes[terms[i].nome]);
  EXPECT_TRUE(ex->conectados().empty());
  ex->encerrar();
  for (const auto& t : terms) EXPECT_EQ(ligado(t.pasta), "0") << t.nome;
  // No closing outcome is logged, since no terminal was opened for this mode.
  EXPECT_EQ(log.contar(": MT5 "), 0);
  // Without a key nothing differs for a missing one.
  mcp.chave = std::nullopt;
  executor()->preparar();
  // One notice for the empty key and one for the missing key, as both executors share av.
  EXPECT_EQ(avisos_de("mcp_sem_chave").size(), 2u);
}

TEST_F(Ciclo, LigaAbreEConectaCadaUmNaSuaPorta) {
  // T2 keeps its place in the list, so T3 stays at base + 3 although T2 is neither opened nor
  // connected. This is logged once and raises no mcp_sem_conexao notice, unlike a terminal that
  // should have answered and did not.
  fs::remove(mcp_config::arquivo(terms[1].pasta));  // T2: no assistant.ini
  auto ex = executor();
  apoio::CapturaLog log;
  ex->preparar();
  EXPECT_EQ(abertos, (std::vector<std::string>{"T1", "T3"}));
  EXPECT_EQ(ex->conectados(), (std::vector<std::string>{"T1", "T3"}));
  EXPECT_EQ(ex->cliente("T1")->url, "http://127.0.0.1:" + std::to_string(base + 1) + "/mcp");
  EXPECT_EQ(ex->cliente("T3")->url, "http://127.0.0.1:" + std::to_string(base + 3) + "/mcp");
  EXPECT_EQ(ex->cliente("T1")->timeout, 5.0);
  EXPECT_EQ(ex->cliente("T1")->token, "k");
  EXPECT_TRUE(log.tem_linha("T1: conectado pelo MCP (porta " + std::to_string(base + 1) + ")"));
  EXPECT_TRUE(log.tem_linha("T3: conectado pelo MCP (porta " + std::to_string(base + 3) + ")"));
  EXPECT_EQ(log.contar("T2: sem config\\assistant.ini; vai pelo jeito classico"), 1);
  EXPECT_EQ(ligado(terms[0].pasta), "1");
  EXPECT_THAT(mcp_config::ler(mcp_config::arquivo(terms[0].pasta)).texto,
              HasSubstr("Endpoint=http://127.0.0.1:" + std::to_string(base + 1) + "/mcp"));
  EXPECT_EQ(ligado(terms[1].pasta), std::nullopt);
  EXPECT_TRUE(avisos_de("mcp_sem_conexao").empty());

  ex->encerrar();
  EXPECT_TRUE(ex->conectados().empty());
  EXPECT_EQ(ligado(terms[0].pasta), "0");
  EXPECT_EQ(ligado(terms[2].pasta), "0");
  EXPECT_FALSE(fs::exists(mcp_config::arquivo(terms[1].pasta)));  // nothing created
  // The outcome is nada because the abrir seam started no process that could be closed. T2 was not
  // connected, so closing it is not even tried.
  EXPECT_TRUE(log.tem_linha("T1: MT5 nada"));
  EXPECT_TRUE(log.tem_linha("T3: MT5 nada"));
  EXPECT_FALSE(log.tem("T2: MT5"));
}

TEST_F(Ciclo, SemEnderecoTravadoOuCaladoVaiPeloClassico) {
  // T1: no Endpoint line; T2: accepts and never answers; T3: nothing listens.
  assistente(terms[0].pasta, false);
  // Three failures at three points: T1 before it is opened, T2 while connecting, when the client's
  // 1 second runs out, and T3 when the 1.5 seconds of waiting end. They get the same notice, are
  // switched off again and are not marked as fallen, because executar refuses a fallen terminal
  // and these must go on the classic way.
  mudos = {"T2"};
  sem_servidor = {"T3"};
  mcp.tempo_cliente_s = 1.0;
  mcp.espera_conexao_s = 1.5;
  auto ex = executor();
  apoio::CapturaLog log;
  ex->preparar();  // nothing of it ends the run
  EXPECT_EQ(abertos, (std::vector<std::string>{"T2", "T3"}));
  EXPECT_TRUE(ex->conectados().empty());
  EXPECT_EQ(avisos_de("mcp_sem_conexao"),
            (std::vector<std::string>{"T1 nao respondeu pelo MCP; vai pelo jeito classico.",
                                      "T2 nao respondeu pelo MCP; vai pelo jeito classico.",
                                      "T3 nao respondeu pelo MCP; vai pelo jeito classico."}));
  EXPECT_TRUE(log.tem("T1: o MCP nao pode ser ligado ([MCP.MetaTrader] Endpoint nao encontrado); vai pelo jeito "
                      "classico"));
  EXPECT_TRUE(log.tem("T2: o MCP nao respondeu direito ao conectar (ErroHttp: "));
  for (const auto& t : terms) EXPECT_EQ(ligado(t.pasta), "0") << t.nome;
  // Each of them now runs the classic way: the runner's own starts.
  EXPECT_EQ(ex->caiu("T1") || ex->caiu("T2") || ex->caiu("T3"), false);
}

TEST_F(Ciclo, ParadaDuranteAEsperaDaConexao) {
  sem_servidor = {"T1", "T2", "T3"};
  mcp.espera_conexao_s = 120;
  auto ex = executor();
  // The stop comes 0.3 seconds into a wait of 120. The bound of 60 leaves room for a loaded
  // machine and still fails if the wait ignores the stop. The terminals given up are reported and
  // switched off as after a wait that ran out.
  std::thread paradeiro([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    parar->definir();
  });
  auto t0 = std::chrono::steady_clock::now();
  ex->preparar();
  paradeiro.join();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 60.0);
  EXPECT_EQ(avisos_de("mcp_sem_conexao").size(), 3u);
  for (const auto& t : terms) EXPECT_EQ(ligado(t.pasta), "0");
}

TEST_F(Ciclo, EncerrarCuidaDeCadaTerminal) {
  auto ex = executor();
  ex->preparar();
  ASSERT_EQ(ex->conectados().size(), 3u);
  // T1's file turns unreadable during the run.
  apoio::escrever(mcp_config::arquivo(terms[0].pasta), "[MCP.MetaTrader]\r\nEnable=1\xFF\r\n");
  apoio::CapturaLog log;
  // The error is held back until the others are done: one damaged file must not leave T2 and T3
  // with their servers on. Switching off and closing are separate steps, so T1 is still closed
  // although its file could not be read.
  EXPECT_THROW(ex->encerrar(), ErroDecodificacao);
  EXPECT_TRUE(log.tem("T1: nao consegui desligar o MCP: "));
  EXPECT_TRUE(log.tem_linha("T1: MT5 nada"));  // still closed
  EXPECT_EQ(ligado(terms[1].pasta), "0");
  EXPECT_EQ(ligado(terms[2].pasta), "0");
  EXPECT_TRUE(log.tem_linha("T3: MT5 nada"));
  EXPECT_TRUE(ex->conectados().empty());
}

TEST_F(Ciclo, SemFecharNoFimSoDesliga) {
  mcp.fechar_no_fim = false;
  auto ex = executor();
  ex->preparar();
  ASSERT_EQ(ex->conectados().size(), 3u);
  apoio::CapturaLog log;
  // The servers are switched off in the files while the terminals stay open, hence no closing
  // outcome in the log.
  ex->encerrar();
  for (const auto& t : terms) EXPECT_EQ(ligado(t.pasta), "0");
  EXPECT_EQ(log.contar(": MT5 "), 0);
}

TEST_F(Ciclo, ErroDaRodadaVenceODoEncerrar) {
  // Starting T2 fails; T1's file is unreadable by then: the start's error
  // reaches the caller and every terminal is still switched off.
  ao_abrir = [&](const Terminal& t) {
    // Runs inside the start of T2, with T1 already switched on. Spoiling T1's file makes encerrar
    // fail as well, so two errors compete; the caller has to get the one from the start, since it
    // ended the run.
    if (t.nome != "T2") return;
    apoio::escrever(mcp_config::arquivo(terms[0].pasta), "\xFF");
    throw ErroSO("nao abriu o T2");
  };
  auto ex = executor();
  try {
    ex->rodar();
    FAIL() << "devia falhar";
  } catch (const ErroSO& e) {
    EXPECT_STREQ(e.what(), "nao abriu o T2");
  }
  EXPECT_EQ(ligado(terms[1].pasta), "0");
  EXPECT_EQ(ligado(terms[2].pasta), "0");  // never switched on
}

// ---------------------------------------------------------------- whole runs on stand-in terminals

namespace {

struct Carimbo {
  double t;
  std::string pasta, pid, id, evento;
  bool otimizacao;
};

std::vector<Carimbo> carimbos(const std::vector<Terminal>& ts) {
  std::vector<Carimbo> v;
  for (const auto& t : ts)
    for (const auto& l : dividir_linhas(apoio::ler(t.pasta / "carimbos.txt"))) {
      auto c = dividir(l, "\t");
      if (c.size() == 6) v.push_back({*ler_float(c[0]), c[1], c[2], c[3], c[4], c[5] == "1"});
    }
  std::sort(v.begin(), v.end(), [](const Carimbo& a, const Carimbo& b) { return a.t < b.t; });
  return v;
}

// Asks once more after the deadline, so a condition met during the last sleep still counts.
bool esperar(const std::function<bool()>& cond, double segundos) {
  auto fim = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  while (std::chrono::steady_clock::now() < fim) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

struct Substitutos : ::testing::Test {
  apoio::PastaTemporaria pasta;
  Fila fila{pasta / "fila.db"};
  std::shared_ptr<Evento> parar = std::make_shared<Evento>();
  std::vector<Terminal> terms;
  std::shared_ptr<avisos::Avisos> av = std::make_shared<avisos::Avisos>();
  OpcoesExecutor op = rapidas();
  OpcoesMCP mcp;
  int base = 0;

  // `n` stand-in terminals sharing `cenario`, each with an assistant.ini
  // unless listed in `sem_assistente`.
  void terminais(int n, const std::string& cenario, const std::set<std::string>& sem_assistente = {}) {
    base = apoio::portas_livres(n);
    for (int i = 1; i <= n; ++i) {
      std::string nome = "T" + std::to_string(i);
      // The common lines go before cenario because it may open sections such as [@T2]; placed
      // after one, they would belong to that section. The key here must equal mcp.chave below, or
      // server and client would not agree.
      apoio::terminal_substituto(pasta / nome, "vida_max_s=90\nmcp_chave=segredo\n" + cenario);
      apoio::escrever(pasta / nome / "MQL5" / "Experts" / "Pasta" / "Robo.ex5", "ex5");
      if (!sem_assistente.count(nome)) assistente(pasta / nome);
      terms.emplace_back(pasta / nome);
    }
    mcp.chave = "segredo";
    mcp.porta_base = base;
    mcp.largada_mcp_s = 0.05;
    mcp.espera_conexao_s = 20;
    mcp.tempo_cliente_s = 10;
  }
  std::unique_ptr<ExecutorMCP> executor() {
    DependenciasExecutor dep = sem_rede(parar);
    dep.avisos = av;
    return std::make_unique<ExecutorMCP>(fila, terms, pasta / "res", op, dep, mcp);
  }
  void TearDown() override {
    for (const auto& t : terms) t.fechar_tudo({"terminal64.exe", "metatester64.exe"});
  }
  bool nada_rodando() {
    for (const auto& t : terms)
      if (!t.processos({"terminal64.exe", "metatester64.exe"}).empty()) return false;
    return true;
  }
  std::string estado(const std::string& id) { return fila.teste(id).value()["estado"].get<std::string>(); }
};

}  // namespace

TEST_F(Substitutos, TresTerminaisUmPeloClassico) {
  // T3 has no assistant.ini and runs the classic way beside two MCP terminals. Timing decides
  // which terminal takes which test, so the checks below read the terminal from the queue.
  terminais(3, "duracao_s=0.8\n", {"T3"});
  std::vector<TesteMT5> v;
  for (int i = 0; i < 5; ++i) v.push_back(um_teste("bt" + std::to_string(i)));
  v.push_back(um_teste("otim_a", 1));
  v.push_back(um_teste("otim_b", 1));
  fila.adicionar("lote", v);
  auto ex = executor();
  apoio::CapturaLog log;
  ex->rodar();

  std::map<std::string, std::string> por_id;
  for (const Json& row : fila.testes()) {
    EXPECT_EQ(row["estado"], "feito") << row.dump();
    por_id[row["id"]] = row["terminal"];
  }
  for (const auto& t : v) {
    const bool otim = t.otimizacao != 0;
    const bool classico = por_id[t.id()] == "T3";
    fs::path base_res = pasta / "res" / "lote" / t.id();
    if (classico) {
      // The files tell the two ways apart: the classic one leaves an .htm, or an .xml for an
      // optimization, while MCP leaves a .json summary beside an .xlsx or .xml.
      EXPECT_TRUE(fs::exists(base_res.string() + (otim ? ".xml" : ".htm"))) << t.id();
      continue;
    }
    EXPECT_TRUE(fs::exists(base_res.string() + ".json")) << t.id();
    if (otim) {
      EXPECT_GT(ler_otimizacao(base_res.string() + ".xml").linhas(), 0u) << t.id();
    } else {
      Relatorio r = ler_relatorio_xlsx(base_res.string() + ".xlsx");
      EXPECT_FALSE(trades(r).empty()) << t.id();
      EXPECT_EQ(r.configuracao["Symbol"], "EURUSD");
      Json resumo = ler_json_arquivo(base_res.string() + ".json");
      EXPECT_EQ(resumo["symbol"], "EURUSD");
    }
  }
  auto cs = carimbos(terms);
  // Each MCP terminal was started once for the whole run; the classic one once per test.
  std::map<std::string, int> inicios;
  for (const auto& c : cs)
    if (c.evento == "inicio") ++inicios[c.pasta];
  EXPECT_EQ(inicios["T1"], 1);
  EXPECT_EQ(inicios["T2"], 1);
  int classicos = 0;
  for (const auto& [id, t] : por_id) classicos += t == "T3";
  EXPECT_EQ(inicios["T3"], classicos);
  // Starts through MCP at least the gap apart; optimizations one after the
  // other, MCP or classic.
  std::vector<double> inicios_mcp;
  std::map<std::string, std::pair<double, double>> otim;
  for (const auto& c : cs) {
    if (c.evento == "mcp_inicio") inicios_mcp.push_back(c.t);
    // Both ways stamp their own event names, so either start and either end is taken; the pair
    // then holds the span of one optimization.
    if (c.otimizacao && (c.evento == "mcp_inicio" || c.evento == "inicio")) otim[c.id].first = c.t;
    if (c.otimizacao && (c.evento == "mcp_fim" || c.evento == "fim")) otim[c.id].second = c.t;
  }
  // The stamps can come from two processes, so a millisecond of tolerance is allowed.
  for (size_t i = 1; i < inicios_mcp.size(); ++i) EXPECT_GE(inicios_mcp[i] - inicios_mcp[i - 1], 0.05 - 1e-3);
  ASSERT_EQ(otim.size(), 2u);
  auto a = otim.begin()->second, b = std::next(otim.begin())->second;
  // Two spans are apart when one ends before the other begins; which optimization came first does
  // not matter.
  EXPECT_TRUE(a.second <= b.first || b.second <= a.first) << a.first << "-" << a.second << " " << b.first << "-" << b.second;
  // At the end: servers off, terminals closed, the trading tool never called.
  for (const auto& t : terms) EXPECT_NE(ligado(t.pasta), "1") << t.nome;
  EXPECT_TRUE(esperar([&] { return nada_rodando(); }, 10));
  for (std::string n : {"T1", "T2"}) {
    std::string chamadas = apoio::ler(pasta / n / "mcp_ferramentas.txt");
    EXPECT_THAT(chamadas, HasSubstr("tester_run_backtest")) << n;
    EXPECT_THAT(chamadas, ::testing::Not(HasSubstr("trade_"))) << n;
  }
  EXPECT_TRUE(log.tem_linha("T1: MT5 fechado"));
  EXPECT_TRUE(log.tem_linha("T2: MT5 fechado"));
  for (const auto& l : log.linhas()) EXPECT_THAT(l, ::testing::Not(HasSubstr("segredo")));
}

TEST_F(Substitutos, JaAbertoTardioENuncaResponde) {
  // T2's server comes up a second late, well inside the 6 seconds allowed below; T3's does not
  // come up at all.
  terminais(3, "duracao_s=0.2\n[@T2]\nmcp_atraso_s=1\n[@T3]\nmcp_servidor=nenhum\n");
  mcp.espera_conexao_s = 6;
  // T1 is already open, its server on at its port.
  mcp_config::ligar_na_porta(terms[0].pasta, base + 1);
  apoio::Processo aberto({(terms[0].pasta / "terminal64.exe").string(), "/portable"}, {}, terms[0].pasta);
  ASSERT_TRUE(esperar([&] { return !terms[0].processos({"terminal64.exe"}).empty(); }, 20));
  std::vector<TesteMT5> v;
  for (int i = 0; i < 4; ++i) v.push_back(um_teste("t" + std::to_string(i)));
  fila.adicionar("lote", v);
  auto ex = executor();
  apoio::CapturaLog log;
  ex->rodar();
  for (const auto& t : v) EXPECT_EQ(estado(t.id()), "feito") << t.id();
  auto cs = carimbos(terms);
  // The one start expected is the one this test made itself.
  int inicios_t1 = 0;
  for (const auto& c : cs) inicios_t1 += c.pasta == "T1" && c.evento == "inicio";
  EXPECT_EQ(inicios_t1, 1);  // not started again
  EXPECT_TRUE(log.tem_linha("T1: conectado pelo MCP (porta " + std::to_string(base + 1) + ")"));
  EXPECT_TRUE(log.tem_linha("T2: conectado pelo MCP (porta " + std::to_string(base + 2) + ")"));
  EXPECT_FALSE(log.tem("T3: conectado"));
  std::vector<std::string> sem;
  for (const auto& [c, t] : av->historico())
    if (c == "mcp_sem_conexao") sem.push_back(t);
  EXPECT_EQ(sem, std::vector<std::string>{"T3 nao respondeu pelo MCP; vai pelo jeito classico."});
  // T3's tests went the classic way: reports of the classic runner.
  for (const Json& row : fila.testes()) {
    // Timing decides which tests T3 takes, so the loop picks its rows from the queue and accepts
    // that there may be none.
    if (row["terminal"] != "T3") continue;
    EXPECT_TRUE(fs::exists(pasta / "res" / "lote" / (row["id"].get<std::string>() + ".htm"))) << row.dump();
  }
  EXPECT_TRUE(esperar([&] { return nada_rodando(); }, 10));
  for (const auto& t : terms) EXPECT_EQ(ligado(t.pasta), "0");
}

TEST_F(Substitutos, TravadoNoMeioDoTesteSaiDaRodada) {
  // T1 works (burns processor time) so that only T2, idle, counts as hung,
  // however slow a loaded machine makes its tests.
  terminais(2, "duracao_s=0.2\nmcp_espera_max_s=0.2\n[@T1]\nocupado=1\n[trava @T2]\ntravar=1\n");
  // Three idle seconds make a hang, and 3 / 60 rounds to the 0 minutes expected in the event
  // below.
  op.ocioso_teste_s = 3;
  std::vector<TesteMT5> v = {um_teste("trava"), um_teste("normal_1"), um_teste("normal_2")};
  fila.adicionar("lote", v);
  auto ex = executor();
  // T2 reserves first so that it takes the test that hangs on it.
  ex->terminais = {terms[1], terms[0]};
  apoio::CapturaLog log;
  ex->rodar();
  for (const auto& t : v) EXPECT_EQ(estado(t.id()), "feito") << t.id() << "\n" << juntar(log.linhas(), "\n");
  EXPECT_TRUE(ex->caiu("T2"));
  EXPECT_FALSE(ex->caiu("T1"));
  EXPECT_TRUE(log.tem("T2: o MT5 caiu (terminal_caiu: travou (parado ha "));
  EXPECT_EQ(fila.teste(v[0].id()).value()["terminal"], "T1");
  // The test went back to the queue and ended on T1; the attempt lost with the fallen terminal
  // does not add to the count.
  EXPECT_EQ(fila.teste(v[0].id()).value()["tentativas"], 1);
  std::string eventos = apoio::ler(pasta / "res" / "eventos.csv");
  EXPECT_THAT(eventos, HasSubstr(";T2;lote;" + v[0].id() + ";terminal_caiu;terminal_caiu: travou (parado ha 0 min)"));
  // T2 was killed for hanging; T1 closed at the end.
  EXPECT_TRUE(esperar([&] { return nada_rodando(); }, 10));
  EXPECT_TRUE(log.tem_linha("T1: MT5 fechado"));
  // T2 left the round when it hung, so the closing at the end must log none of its three outcomes
  // for it.
  for (const char* fim : {"fechado", "forcado", "nada"}) EXPECT_FALSE(log.tem_linha(std::string("T2: MT5 ") + fim));
}

TEST_F(Substitutos, CenariosDoServidorDoTerminal) {
  // One stand-in terminal, its server on; each test id picks a scenario.
  terminais(1,
            "duracao_s=0.3\nmcp_espera_max_s=0.1\nmcp_resumo_velho=1\n"
            "[simbolo_errado]\nmcp_simbolo=GBPUSD\n[sem_id]\nmcp_run_id=nenhum\n[numerico]\nmcp_run_id=numero\n"
            "[estruturado]\nmcp_run_id=estruturado\n[nome_xml]\nmcp_relatorio_nome=xml\n"
            "[sem_relatorio]\nmcp_relatorio=nenhum\n[otim_vazia]\nmcp_relatorio=vazio\n"
            "[otim_xlsx]\nmcp_relatorio_nome=xlsx\n[espera_nunca]\nmcp_espera=nunca\n");
  const Terminal& t1 = terms[0];
  // Switched on and opened by the test itself, since executar is called here without preparar and
  // encerrar around it.
  mcp_config::ligar_na_porta(t1.pasta, base + 1);
  apoio::Processo aberto({(t1.pasta / "terminal64.exe").string(), "/portable"}, {}, t1.pasta);
  auto cli = std::make_shared<ClienteMCP>("http://127.0.0.1:" + std::to_string(base + 1) + "/mcp",
                                          std::string("segredo"), 3.0);
  // The process takes a while before its server listens, so iniciar is tried again until it stops
  // throwing. Errors other than ErroMCP are not retried.
  ASSERT_TRUE(esperar(
      [&] {
        try {
          cli->iniciar();
          return true;
        } catch (const ErroMCP&) {
          return false;
        }
      },
      20));
  DependenciasExecutor dep = sem_rede(parar);
  ExecutorDeTeste ex(fila, terms, pasta / "res", op, dep, mcp);
  ex.conectar("T1", cli);
  auto rodar = [&](const TesteMT5& t) {
    fila.adicionar("lote", {t});
    auto r = fila.reservar("T1");
    EXPECT_TRUE(r);
    return r ? ex.executar(t1, *r) : ResultadoTeste{};
  };
  auto guardado = [&](const TesteMT5& t, const std::string& ext) { return pasta / "res" / "lote" / (t.id() + ext); };

  // An earlier run's summary comes first and is passed over.
  TesteMT5 normal = um_teste("normal");
  EXPECT_EQ(rodar(normal), ResultadoTeste(true, plataforma::texto_utf8(guardado(normal, ".xlsx"))));
  EXPECT_FALSE(trades(ler_relatorio_xlsx(guardado(normal, ".xlsx"))).empty());
  EXPECT_EQ(ler_json_arquivo(guardado(normal, ".json"))["symbol"], "EURUSD");

  EXPECT_EQ(rodar(um_teste("simbolo_errado")).second, "relatorio_vazio (robo ou simbolo nao encontrado)");
  // The reply is plain text and not JSON, so the whole of it goes into the reason.
  EXPECT_EQ(rodar(um_teste("sem_id")).second, "mcp_sem_run_id: test started");
  for (const char* n : {"numerico", "estruturado"}) EXPECT_TRUE(rodar(um_teste(n)).first) << n;
  TesteMT5 nome_xml = um_teste("nome_xml");
  EXPECT_TRUE(rodar(nome_xml).first);
  // Under the .xml name lies a workbook; a backtest's report is stored as .xlsx whatever name the
  // terminal gave it.
  EXPECT_FALSE(trades(ler_relatorio_xlsx(guardado(nome_xml, ".xlsx"))).empty());
  EXPECT_THAT(rodar(um_teste("sem_relatorio")).second, StartsWith("mcp_erro: o MCP nao gravou o relatorio em "));
  EXPECT_EQ(rodar(um_teste("otim_vazia", 1)).second,
            "mcp_erro: planilha da otimizacao vazia ou em formato desconhecido");
  TesteMT5 otim = um_teste("otim_xlsx", 1);
  EXPECT_TRUE(rodar(otim).first);
  EXPECT_GT(ler_otimizacao(guardado(otim, ".xml")).linhas(), 0u);
  // A tester_wait that never answers: the connection is given up.
  ResultadoTeste r = rodar(um_teste("espera_nunca"));
  EXPECT_THAT(r.second, StartsWith("terminal_caiu: ErroHttp: ")) << r.second;
  EXPECT_TRUE(ex.caiu("T1"));
  EXPECT_FALSE(t1.processos({"terminal64.exe"}).empty());  // left as it is
  std::string chamadas = apoio::ler(t1.pasta / "mcp_ferramentas.txt");
  EXPECT_THAT(chamadas, HasSubstr("tester_run_optimization"));
  EXPECT_THAT(chamadas, ::testing::Not(HasSubstr("trade_")));
}
