// The web interface's test creation and robot library services, over real
// HTTP to a server on a free port: the "Novo teste" screen and its inputs
// cache, single-robot previews and submissions, many-robots batteries and the
// staged plan's next step, walk-forward plans, the follow-up batteries of
// approved results, and the "Meus robos" screen with uploads, compilation by
// the stand-in MetaEditor, kept sources, the inputs registry, the recycle bin
// and first tests.
#include "quorvex/web/tela.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/sistema_falso.hpp"
#include "quorvex/nucleo/banco.hpp"
#include "quorvex/nucleo/cliente_http.hpp"
#include "quorvex/nucleo/cripto.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/resultados/walkforward.hpp"
#include "quorvex/servicos/etapas.hpp"
#include "quorvex/servicos/robos.hpp"
#include "quorvex/servicos/termos.hpp"

namespace fs = std::filesystem;
using namespace quorvex;
using namespace quorvex::tela;

namespace {

/// A reply: status and parsed body.
struct R {
  // Zero stands for no reply yet. Both request helpers fill this and `corpo` together in one
  // return, so a zero seen in a test would mean an `R` that no request filled, such as a vector
  // slot whose thread did not store its answer.
  long status = 0;
  Json corpo;
  // Gives the refusal text under "erro". A body that is not an object, or an object without that
  // key, gives "?" instead of throwing, so a comparison with an expected message fails readably.
  // The same holds when a request succeeded although a refusal was expected.
  std::string erro() const { return corpo.is_object() ? corpo.value("erro", std::string("?")) : "?"; }
};

/// A program folder with the terms accepted, an `App` over it and a server on
/// a free port, stopped at the end.
struct Tela : ::testing::Test {
  // Declaration order matters, because members are destroyed in reverse: the server goes first,
  // then the `App` it serves, then the two folders both of them use. Moving the folders below the
  // pointers would delete the files while the server can still be answering.
  apoio::PastaTemporaria raiz;
  apoio::PastaTemporaria web;
  std::unique_ptr<App> app;
  std::unique_ptr<Servidor> servidor;

  // The order is part of the setup. The web folder and the cleared static state are shared by the
  // whole process, so they are set before an `App` exists, and the terms are accepted before the
  // server takes its first request. The server starts with an empty `Config`, which means no
  // terminal; a test that needs one calls `iniciar` again with its own settings.
  void SetUp() override {
    apoio::escrever(web / "index.html", "<html></html>");
    definir_web(web.caminho());
    App::reiniciar_estado();
    termos::aceitar(raiz.caminho(), termos::VERSAO, true, "pt");
    iniciar(Config{});
  }
  // Puts back what outlives the fixture. The web folder and `tempo_compilar_s` are static, and one
  // upload test lowers the latter to a second, so without this reset a later test in the same
  // process could inherit that short limit. The server is stopped first, so no request is running
  // while the statics change.
  void TearDown() override {
    if (servidor) servidor->parar();
    definir_web({});
    App::tempo_compilar_s = robos::TEMPO_COMPILAR_S;
  }

  /// (Re)starts the server over `cfg`.
  void iniciar(Config cfg) {
    // The running server was given a reference to the current `App`, and the assignment on the
    // next line destroys that object. Stopping the server first keeps it from answering over a
    // destroyed `App`. On the first call there is no server yet, hence the null check.
    if (servidor) servidor->parar();
    app = std::make_unique<App>(raiz.caminho(), std::move(cfg));
    // Port 0 lets the system pick a free port, so a restart may land on another number. That is
    // why `pedir` asks `porta()` on each call and no test keeps an address across `iniciar`.
    servidor = rodar_em_segundo_plano(*app, 0);
  }

  // Sends one request and parses the reply. The presence of a body decides the headers: with one,
  // the JSON type and the X-Tarvelon header go along; without one, as in `get`, neither is sent.
  // An empty JSON object still counts as a body, which is how tests post a request with no fields.
  R pedir(const std::string& metodo, const std::string& alvo, const std::optional<Json>& corpo) const {
    http::Pedido p;
    p.metodo = metodo;
    p.url = "http://127.0.0.1:" + std::to_string(servidor->porta()) + alvo;
    if (corpo) {
      p.cabecalhos = {{"X-Tarvelon", "1"}, {"Content-Type", "application/json"}};
      p.corpo = escrever_json(*corpo);
    }
    // The wait is long because some replies come after real work in the same request: an upload
    // answers once its sources have been compiled and installed in the terminals.
    p.tempo_s = 120;
    const http::Resposta r = http::pedir(p);
    return {r.status, ler_json(r.corpo)};
  }
  R get(const std::string& alvo) const { return pedir("GET", alvo, std::nullopt); }
  R post(const std::string& alvo, const Json& corpo) const { return pedir("POST", alvo, corpo); }

  // Computes the path without opening anything. Several tests depend on that, since they check
  // that a read-only request on a new program folder leaves this file absent, while constructing a
  // `Fila` on the path is how the tests themselves bring a queue into being.
  fs::path arq_fila() const { return raiz / "dados/fila.db"; }
  fs::path relatorios() const { return raiz / "dados/relatorios"; }
};

// ---- finished tests on a stand-in terminal

const char* const RAPIDO = "[*]\nduracao_s=0\nimagens=0\n";

/// Runs one test on a stand-in terminal as the runner does and moves its
/// report into the results folder.
fs::path rodar_no_terminal(const fs::path& terminal, const fs::path& relatorios, const std::string& bateria,
                           const TesteMT5& t) {
  // Writes the test's configuration into the terminal's folders and names the report after the
  // test's id. The report path uses a backslash, as the terminal expects, while the file is looked
  // for below with the system's own separator.
  auto [ini, set] = t.gravar(terminal / "config_testes", terminal / "MQL5" / "Profiles" / "Tester", "reports\\" + t.id());
  auto p = plataforma::sistema().abrir(
      {{(terminal / "terminal64.exe").string(), "/portable", "/config:" + ini.string()}, terminal});
  // A bad exit code is recorded without ending the function, which returns a path and so cannot
  // use a fatal assertion. If the report was not written either, the rename below throws and ends
  // the test.
  EXPECT_EQ(p->esperar(120), 0);
  // The kind of test decides the report's form: an optimization leaves an .xml table and a single
  // run an .htm page. Looking for the wrong ending would make the rename fail even though the run
  // went well.
  const std::string ext = t.otimizacao ? ".xml" : ".htm";
  fs::path destino = relatorios / bateria / (t.id() + ext);
  fs::create_directories(destino.parent_path());
  // Moves instead of copying, so the terminal's reports folder is left without the file and the
  // queue can point at one place. A rename needs both folders on the same file system, which holds
  // here because the terminal and the results lie under the same temporary root.
  fs::rename(terminal / "reports" / (t.id() + ext), destino);
  return destino;
}

/// Every waiting test of the queue (of `bateria` when given) run and done.
int rodar_fila(const fs::path& arq_fila, const fs::path& terminal, const fs::path& relatorios) {
  // Reserves and runs waiting tests until the queue has none left, whatever battery they belong
  // to. The returned count is therefore the whole queue's: the walk-forward test expects its
  // confirmations plus one tick test from a single call. A test that wants fewer runs must cancel
  // or finish the others first.
  Fila fila(arq_fila, 2, 30);
  int n = 0;
  while (auto r = fila.reservar("T1")) {
    // The full path of the moved report is stored with the finished test. Later requests for
    // inputs, analyses and follow-ups read the report from there, so the move has to be over
    // before the test is marked done.
    fila.concluir(*r, rodar_no_terminal(terminal, relatorios, r->bateria, r->teste).string());
    ++n;
  }
  return n;
}

/// A generated robot's first test: its inputs between MagicNumber and mmLots.
TesteMT5 inicial(const std::string& robo, std::int64_t periodo, double coef, const std::string& rotulo = "") {
  // Builds the same test from the same arguments, and several tests use that: calling
  // `inicial("Beta", 22, 2.5, "Beta2").id()` again gives the id to look for in a reply. Changing a
  // default here therefore changes ids, dates and expected inputs across the file.
  CamposTeste c;
  c.robo = "Tarvelon\\" + robo + ".ex5";
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2020.01.01";
  c.fim = "2022.12.31";
  c.modelo = 1;
  c.deposito = 10000;
  c.rotulo = rotulo.empty() ? robo : rotulo;
  // The list order is the order in which replies must show the inputs. It also sets up the sorting
  // that the tests expect: Periodo, Coef and StopLoss count as strategy inputs, MagicNumber and
  // mmLots as technical ones, and the boolean UsarFiltro and the text Comentario fall in neither
  // group.
  for (auto [nome, v] : std::vector<std::pair<std::string, Json>>{{"MagicNumber", 7},
                                                                   {"Periodo", periodo},
                                                                   {"Coef", coef},
                                                                   {"StopLoss", 40},
                                                                   {"UsarFiltro", true},
                                                                   {"mmLots", 0.1},
                                                                   {"Comentario", "abc"}})
    c.parametros[nome] = v;
  return TesteMT5(c);
}

/// The battery's description as the queue keeps it.
std::string descricao(const fs::path& arq_fila, const std::string& bateria) {
  // Reads the database directly, past the server, so that a check does not lean on the code being
  // tested. A battery that exists with no description gives an empty string, while a missing one
  // gives "(sem bateria)"; the tests tell "queued without a note" from "not created" this way.
  banco::Conexao con(arq_fila, 5);
  auto q = con.preparar("SELECT descricao FROM baterias WHERE nome=?");
  q.vincular(1, bateria);
  return q.passo() ? q.texto(0) : "(sem bateria)";
}

/// Makes every insert of a test fail (and undoes it), so a submission's
/// queueing fails after its checks passed.
void recusar_insercoes(const fs::path& arq_fila, bool recusar) {
  // The trigger is stored in the database file, so it also acts on the connections the server
  // opens. It needs the `testes` table to exist already, and each `true` must be followed by a
  // `false`, because creating it twice fails and leaving it in place would refuse every later
  // insert.
  banco::Conexao con(arq_fila, 5);
  con.executar(recusar ? "CREATE TRIGGER recusa BEFORE INSERT ON testes BEGIN SELECT RAISE(ABORT, 'recusado'); END;"
                       : "DROP TRIGGER recusa;");
}

// Lists an object's keys as they are iterated. The expected lists are not alphabetical ("bases",
// "modelos", "agente", "conhecidos"), so these checks cover the order in which a reply is written
// as well as which fields it has.
std::vector<std::string> chaves(const Json& o) {
  std::vector<std::string> r;
  for (auto it = o.begin(); it != o.end(); ++it) r.push_back(it.key());
  return r;
}

}  // namespace

// ===========================================================================
// Novo teste screen and start-test inputs

TEST_F(Tela, NovoSemFilaNaoCriaAFila) {
  const R r = get("/api/novo");
  ASSERT_EQ(r.status, 200) << r.corpo;
  // On a new folder the screen still gives its full set of fields, with an empty array and an
  // empty object where the queue would supply data. A page can then read each field without asking
  // whether a queue exists.
  EXPECT_EQ(chaves(r.corpo), (std::vector<std::string>{"bases", "modelos", "agente", "conhecidos"}));
  EXPECT_EQ(r.corpo["bases"], Json::array());
  EXPECT_EQ(r.corpo["conhecidos"], Json::object());
  EXPECT_EQ(r.corpo["modelos"]["0"], "todos os ticks (gerados a partir do M1)");
  EXPECT_EQ(r.corpo["modelos"]["4"], "todos os ticks reais");
  EXPECT_EQ(r.corpo["modelos"].size(), 5u);
  // With no agent and no stop request the age is null and not zero, which keeps "no request" apart
  // from "asked less than a minute ago".
  EXPECT_EQ(r.corpo["agente"], (Json{{"rodando", false}, {"parando", false}, {"stop_min", nullptr}}));
  // Opening a database for reading can create the file. This check, repeated after the two refused
  // requests below, pins that looking at the screen leaves the program folder without a queue.
  EXPECT_FALSE(fs::exists(arq_fila()));

  EXPECT_EQ(get("/api/novo/entradas").erro(), "escolha o teste de partida");
  EXPECT_EQ(get("/api/novo/varios?bateria=x").erro(), "essa bateria nao tem testes simples feitos");
  EXPECT_FALSE(fs::exists(arq_fila()));

  // A stop request of 90 s ago reads as stopping, 2 minutes old.
  apoio::escrever(raiz / "STOP", "parar");
  // Only the file's age is changed, after it is written, because writing sets the modification
  // time to now. Ninety seconds are 1.5 minutes and must read as 2.
  fs::last_write_time(raiz / "STOP", fs::file_time_type::clock::now() - std::chrono::seconds(90));
  EXPECT_EQ(get("/api/novo").corpo["agente"], (Json{{"rodando", false}, {"parando", true}, {"stop_min", 2}}));
}

TEST_F(Tela, TestesDePartidaSeguemCadaCommitComoALeituraDaFila) {
  // Start tests of three robots, some configurations run more than once and
  // some labels shared; then commits by another connection, each moving
  // what the list shows of a configuration. After each one the screen
  // answers as a fresh read of the queue does.
  {
    // Periodo is 10 + k, so the thirty configurations are all different, while robots repeat every
    // 3, Coef every 4 and labels every 5. For k = 15 this gives Alfa, Periodo 25, Coef 4.0 and the
    // label "comum". Tests 0 and 15 therefore share robot and label but differ in inputs, and a
    // later step uses that pair.
    std::vector<TesteMT5> ts;
    for (int k = 0; k < 30; ++k)
      ts.push_back(inicial(k % 3 == 0 ? "Alfa" : (k % 3 == 1 ? "Beta" : "Gama"), 10 + k, 1.0 + k % 4,
                           k % 5 == 0 ? "comum" : "r" + std::to_string(k)));
    Fila(arq_fila()).adicionar("iniciais", ts);
    banco::Conexao c(arq_fila(), 5);
    // Marks all as finished without running anything. Adding the rowid gives each test its own
    // finish time, so which run is the latest does not depend on a tie. The report paths name no
    // real files, as this test asks for the list and not for the inputs.
    c.executar("UPDATE testes SET estado = 'feito', fim = 1700000000 + rowid, relatorio = 'r/' || id || '.htm'");
    // Runs again of a few configurations, under ids that sort after and
    // before the first run's, one of them under another label.
    c.executar("INSERT INTO testes (id, bateria, spec, estado, fim, relatorio) SELECT id || 'z', 'de_novo', spec, "
               "'feito', fim + 1, relatorio FROM testes WHERE rowid IN (2, 5, 9)");
    c.executar("INSERT INTO testes (id, bateria, spec, estado, fim, relatorio) SELECT '0' || id, 'antes', "
               "json_set(spec, '$.rotulo', 'comum'), 'feito', fim + 2, relatorio FROM testes WHERE rowid IN (3, 7)");
  }
  // Takes the condition as SQL text and returns the ids in insertion order. The result is read
  // once, before the first change, so an index keeps naming the same test even after steps delete
  // or relabel rows.
  auto ids = [&](const std::string& onde) {
    std::vector<std::string> r;
    banco::Conexao c(arq_fila(), 5);
    auto q = c.preparar("SELECT id FROM testes WHERE " + onde + " ORDER BY rowid");
    while (q.passo()) r.push_back(q.texto(0));
    return r;
  };
  const std::vector<std::string> primeiros = ids("bateria = 'iniciais'");
  // Applies all the statements of a step in one transaction on a connection of its own. The server
  // thus meets one commit per step, which is the point of the steps that touch several rows or
  // change one row twice.
  auto mudar = [&](const std::vector<std::string>& sqls) {
    banco::Conexao c(arq_fila(), 5);
    banco::Transacao t(c);
    for (const std::string& s : sqls) c.executar(s);
    t.confirmar();
  };
  // Gives the id of test `k` as a quoted SQL literal, so steps can derive other ids in SQL:
  // `de(18) + " || 'y'"` names the rerun that the first step inserted under the original id with a
  // y appended.
  auto de = [&](int k) { return "'" + primeiros[static_cast<size_t>(k)] + "'"; };
  // Returns the status and the raw reply text, not parsed JSON. Comparing text also catches a
  // difference in field order, in list order or in the way a number is written, which a comparison
  // of values could let through.
  auto corpo = [&] {
    http::Pedido p;
    p.url = "http://127.0.0.1:" + std::to_string(servidor->porta()) + "/api/novo";
    p.tempo_s = 120;
    const http::Resposta r = http::pedir(p);
    return std::to_string(r.status) + " " + r.corpo;
  };
  std::size_t mostrados = 0, com_aaa = 0;
  auto conferir = [&](const std::string& o_que) {
    // Asks twice for the same state, first with the mirror on and then with it off, and requires
    // identical text. The mirror's answer must come first: it has to be produced from the copy as
    // it stood before this commit. The switch is static and reaches the server because the server
    // runs in this same process.
    const std::string com = corpo();
    banco::Espelho::ligar(false);
    const std::string sem = corpo();
    banco::Espelho::ligar(true);
    EXPECT_EQ(com, sem) << o_que;
    // Only a success is counted. The four characters "200 " are cut off before parsing, and the
    // number of listed tests is added up so that the end of the test can tell real agreement from
    // two empty or failing answers that merely match.
    if (com.rfind("200 ", 0) == 0) {
      mostrados += ler_json(com.substr(4))["bases"].size();
      if (com.find("\"aaa\"") != std::string::npos) ++com_aaa;
    }
    corpo();  // the copy made again, as the queue is now, for the next commit to follow
  };
  conferir("o comeco");
  // The steps build on each other and cannot be reordered freely. The rerun of test 18 made in the
  // first step is sent back to waiting in the second and finished again later, and test 8 is set
  // running in one step and done in another. The last two hide all tests but one and then bring
  // them back.
  const std::vector<std::pair<std::string, std::vector<std::string>>> passos = {
      {"outra repeticao, com outro rotulo, toma o lugar da primeira",
       {"INSERT INTO testes (id, bateria, spec, estado, fim, relatorio) SELECT id || 'y', 'de_novo', "
        "json_set(spec, '$.rotulo', 'aaa'), 'feito', fim + 3, relatorio FROM testes WHERE id = " + de(18)}},
      {"a repeticao volta a esperar", {"UPDATE testes SET estado = 'pendente' WHERE id = " + de(18) + " || 'y'"}},
      {"uma repeticao que perde para outra mais nova",
       {"INSERT INTO testes (id, bateria, spec, estado, fim, relatorio) SELECT id || 'y', 'de_novo', "
        "json_set(spec, '$.rotulo', 'aaa'), 'feito', fim + 3, relatorio FROM testes WHERE id = " + de(4)}},
      // Of two configurations of one robot and label, the one whose first
      // run comes first in id order stays first, though its last run does
      // not.
      {"uma repeticao de mesmo robo e rotulo, de id depois da outra",
       {"INSERT INTO testes (id, bateria, spec, estado, fim, relatorio) SELECT 'comum__zzzz', 'de_novo', spec, "
        "'feito', fim + 5, relatorio FROM testes WHERE id = (SELECT min(id) FROM testes WHERE id IN (" + de(0) + ", " +
        de(15) + "))"}},
      {"a primeira de uma configuracao apagada", {"DELETE FROM testes WHERE id = " + de(1)}},
      {"a primeira de outra volta a esperar", {"UPDATE testes SET estado = 'rodando' WHERE id = " + de(8)}},
      {"um rotulo que tira o teste da lista",
       {"UPDATE testes SET spec = json_set(spec, '$.rotulo', 'trava_x') WHERE id = " + de(10)}},
      {"dois testes passam ao rotulo de outros",
       {"UPDATE testes SET spec = json_set(spec, '$.rotulo', 'comum') WHERE id IN (" + de(11) + ", " + de(12) + ")"}},
      {"so o terminal de uma linha", {"UPDATE testes SET terminal = 'T9' WHERE id = " + de(13)}},
      {"outras entradas, outra configuracao",
       {"UPDATE testes SET spec = json_set(spec, '$.parametros.Periodo', 10) WHERE id = " + de(14)}},
      {"um teste guardado que nao se le", {"UPDATE testes SET spec = 'nao e json' WHERE id = " + de(16)}},
      {"o teste lido de novo",
       {"UPDATE testes SET spec = (SELECT spec FROM testes WHERE id = " + de(17) + ") WHERE id = " + de(16)}},
      {"varias linhas num commit",
       {"UPDATE testes SET estado = 'feito' WHERE id IN (" + de(8) + ", " + de(18) + " || 'y')",
        "UPDATE testes SET spec = json_set(spec, '$.rotulo', 'zz') WHERE id = " + de(2) + " || 'z'",
        "DELETE FROM testes WHERE id = '0' || " + de(7),
        "INSERT INTO testes (id, bateria, spec, estado, fim, relatorio) SELECT id || 'x', 'de_novo', spec, 'feito', "
        "fim + 4, relatorio FROM testes WHERE id IN (" + de(20) + ", " + de(21) + ")",
        "UPDATE testes SET spec = json_set(spec, '$.rotulo', 'comum') WHERE id = " + de(21) + " || 'x'"}},
      {"uma linha muda duas vezes num commit",
       {"UPDATE testes SET estado = 'pendente' WHERE id = " + de(22),
        "UPDATE testes SET estado = 'feito', spec = json_set(spec, '$.rotulo', 'a0') WHERE id = " + de(22)}},
      {"todas menos uma fora", {"UPDATE testes SET estado = 'pendente' WHERE id <> " + de(23)}},
      {"todas de volta", {"UPDATE testes SET estado = 'feito'"}},
  };
  // Each step is committed before it is checked, and its description goes into the failure
  // message, since the comparison itself is the same line for all of them.
  for (const auto& [o_que, sqls] : passos) {
    mudar(sqls);
    conferir(o_que);
  }
  // The lists were not empty all along, and the run again under its own
  // label showed while it was done.
  EXPECT_GT(mostrados, 20u * passos.size());
  // Guards the rerun steps in particular: the label "aaa" exists only in rows those steps insert,
  // so seeing it in several replies shows that the reruns did reach the list and did not simply
  // stay hidden in both answers.
  EXPECT_GE(com_aaa, 3u);
}

TEST_F(Tela, EntradasDoTesteDePartidaPeloCache) {
  apoio::terminal_substituto(raiz / "T1", RAPIDO);
  Fila(arq_fila()).adicionar("iniciais", {inicial("Gerado", 14, 1.5), inicial("Outro", 9, 2.0)});
  // Both tests must be finished here, because the start-test list and the inputs below come from
  // done tests and their report files.
  ASSERT_EQ(rodar_fila(arq_fila(), raiz / "T1", relatorios()), 2);

  R r = get("/api/novo");
  ASSERT_EQ(r.corpo["bases"].size(), 2u) << r.corpo;
  const Json b = r.corpo["bases"][0];
  EXPECT_EQ(chaves(b), (std::vector<std::string>{"id", "rotulo", "robo", "bateria", "spec"}));
  EXPECT_EQ(b["robo"], "Gerado");
  EXPECT_EQ(b["bateria"], "iniciais");
  EXPECT_EQ(b["spec"]["robo"], "Tarvelon\\Gerado.ex5");
  // Both robots have a Periodo, 14 in Gerado and 9 in Outro. The screen's table of known values
  // holds one value per input name, and here it is the one from the first listed test.
  EXPECT_EQ(r.corpo["conhecidos"]["Periodo"], 14);
  const std::string id = b["id"];

  r = get("/api/novo/entradas?base=" + id);
  ASSERT_EQ(r.status, 200) << r.corpo;
  EXPECT_EQ(chaves(r.corpo), (std::vector<std::string>{"entradas", "estrategia", "tecnicos", "saidas"}));
  EXPECT_EQ(chaves(r.corpo["entradas"]),
            (std::vector<std::string>{"MagicNumber", "Periodo", "Coef", "StopLoss", "UsarFiltro", "mmLots", "Comentario"}));
  EXPECT_EQ(r.corpo["entradas"]["Coef"], 1.5);
  // Of the seven inputs, the numeric ones between MagicNumber and mmLots are offered as strategy
  // inputs. StopLoss appears here and again under "saidas", so the exit list marks a part of the
  // strategy list and does not take anything out of it.
  EXPECT_EQ(r.corpo["estrategia"], (Json{"Periodo", "Coef", "StopLoss"}));
  EXPECT_EQ(r.corpo["tecnicos"], (Json{"MagicNumber", "mmLots"}));
  EXPECT_EQ(r.corpo["saidas"], (Json{"StopLoss"}));

  // Cached: a report rewritten with the same modification time is not read
  // again; the cache file holds the entry under path | whole seconds.
  const fs::path rel = relatorios() / "iniciais" / (id + ".htm");
  // Read before the report is overwritten, because writing gives the file a new time. The test
  // needs the old one to make changed contents look unchanged to the cache.
  const double quando = plataforma::modificado_em(rel).value();
  // Times set to the nanosecond on every system (the standard library's
  // setter keeps only whole seconds on Windows, which moves the rounded key).
  const auto com_hora = [&](double t) {
    // Splits a time in seconds into whole seconds and nanoseconds. For example, 1700000000.25
    // becomes 1700000000 and 250000000.
    const double s = std::floor(t);
    apoio::definir_horas(rel, static_cast<std::int64_t>(s), static_cast<long>((t - s) * 1e9));
  };
  const Json cache = ler_json_arquivo(raiz / "dados/entradas_cache.json");
  ASSERT_EQ(cache.size(), 1u) << cache;
  // Only the path part of the key is compared, since the rest depends on when the report was
  // written. The prefix ends with the bar, so a longer path that merely starts the same would not
  // match.
  EXPECT_EQ(cache.begin().key().rfind(rel.string() + "|", 0), 0u) << cache.begin().key();
  apoio::escrever(rel, "nao e mais um relatorio");
  com_hora(quando);
  // The file now holds plain text, yet the reply still gives 14. That value can only come from the
  // cached entry, which shows that the path and time alone decide whether a report is read again.
  EXPECT_EQ(get("/api/novo/entradas?base=" + id).corpo["entradas"]["Periodo"], 14);

  // A new modification time is a new key: read again, a second entry.
  com_hora(quando + 5);
  r = get("/api/novo/entradas?base=" + id);
  // A file that can be read but lists no inputs gives an empty object and no error. The result is
  // cached like any other, so the old entry and this one make two.
  EXPECT_EQ(r.corpo["entradas"], Json::object()) << r.corpo;
  EXPECT_EQ(ler_json_arquivo(raiz / "dados/entradas_cache.json").size(), 2u);
  // A report that cannot be read.
  fs::remove(rel);
  // A folder in the report's place exists under the right name but cannot be read as a file. That
  // separates this refusal, which names the robot and a reason, from the one a few lines below for
  // a report that is gone.
  fs::create_directory(rel);
  // A time of its own, so no cached entry answers for it.
  com_hora(quando + 10);
  r = get("/api/novo/entradas?base=" + id);
  EXPECT_EQ(r.status, 400) << r.corpo;
  EXPECT_EQ(r.erro().rfind("nao consegui ler os parametros de Gerado: ", 0), 0u) << r.erro();
  fs::remove(rel);
  EXPECT_EQ(get("/api/novo/entradas?base=" + id).erro(), "o relatorio do teste de partida de Gerado nao existe mais");
  EXPECT_EQ(get("/api/novo/entradas?base=nada").erro(), "escolha o teste de partida");

  // A cache file that is no JSON is passed over and replaced by the next read.
  App::reiniciar_estado();
  // Clearing the static state first matters: with the inputs still held in memory, the damaged
  // file would not have to be read at all. The single entry found at the end shows that the
  // earlier two were not carried over.
  apoio::escrever(raiz / "dados/entradas_cache.json", "{quebrado");
  const std::string outro = get("/api/novo").corpo["bases"][1]["id"];
  r = get("/api/novo/entradas?base=" + outro);
  EXPECT_EQ(r.corpo["entradas"]["Periodo"], 9) << r.corpo;
  EXPECT_EQ(ler_json_arquivo(raiz / "dados/entradas_cache.json").size(), 1u);
}

// ===========================================================================
// The main road: a start test run by the agent, then every kind of request

namespace {

/// The settings of a program folder whose one test terminal is a stand-in.
Json config_agente(const apoio::PastaTemporaria& raiz) {
  // The smallest settings with which the agent runs here: one terminal, no pop-up notices, no
  // automatic tick work, and limits on space and load that a test machine should not reach. The
  // two-terminal helper further down starts from this object and replaces just the terminal list.
  Json cfg = Json::object();
  cfg["terminais"] = Json::array({(raiz / "T1").string()});
  cfg["avisos_na_tela"] = false;
  cfg["espaco_minimo_gb"] = 0;
  cfg["reserva_piso_gb"] = 0.5;
  cfg["reserva_pct"] = 1;
  cfg["cpu_max_pct"] = 100;
  cfg["ticks_automatico"] = false;
  return cfg;
}

}  // namespace

TEST_F(Tela, EntradasDeRelatoriosReaisDeTerminaisEmOutraLingua) {
  EXIGE_AMOSTRAS();
  // Finished tests whose reports a Portuguese, Spanish and Japanese terminal
  // wrote: each lists the robot's inputs to vary.
  struct Caso {
    const char* robo;
    const char* arquivo;
    const char* nome;
    Json valor;
  };
  // And an input the start test does not store (it ran on the robot's
  // defaults): unknown to the builder as it is, it changes through `extras`
  // (the report's value, so the change takes the report's kind), and another
  // one so added takes a range.
  struct Mudanca {
    const char* nome;
    Json novo;
    Json guardado;
    const char* faixa;
  };
  // Each case ties a robot name to a sample report and one input that the report must yield with
  // its exact value. The robot name is the link between the tables: the listed tests are matched
  // to a case by it, and so are the changes below.
  const Caso casos[] = {{"RoboPT", "pt_rico_b2190_win_partials_utf8.md", "numContract", 3},
                        {"RoboES", "es_firstprudential_b5836_xauusd_commission.html", "MagicNumber", 11111},
                        {"RoboJA", "ja_xmtrading_b5833_gold.html", "InpMagicNumber", 20260411}};
  // In each entry, `novo` is what the request sends and `guardado` what the queue must hold. The
  // text "120" becomes the integer 120, "2,5" with a decimal comma becomes 2.5, and the integer 2
  // becomes 2.0 because that report gives the input as a decimal. `faixa` names a second input,
  // used for a range.
  const std::map<std::string, Mudanca> mudancas = {{"RoboPT", {"SL", "120", 120, "TP"}},
                                                   {"RoboES", {"StopLossCoef1", "2,5", 2.5, "ProfitTargetCoef1"}},
                                                   {"RoboJA", {"InpRiskPercent", 2, 2.0, "InpMinScore"}}};
  std::vector<Json> linhas;
  for (const Caso& c : casos) {
    const fs::path rel = relatorios() / "outras" / c.arquivo;
    fs::create_directories(rel.parent_path());
    fs::copy_file(apoio::amostras() / c.arquivo, rel);
    const TesteMT5 t = inicial(c.robo, 14, 1.5);
    // The rows go in already finished and pointing at the copied report, so no terminal has to
    // run. The stored inputs are those of `inicial`, which do not include the ones in the report;
    // that gap is what makes the builder call them unknown below.
    linhas.push_back(Json{{"id", t.id()},       {"bateria", "outras"}, {"spec", escrever_json(t.para_dict())},
                          {"prioridade", 0},    {"estado", "feito"},   {"tentativas", 0},
                          {"fim", 1.7e9},       {"relatorio", plataforma::texto_utf8(rel)}});
  }
  Fila(arq_fila()).inserir_linhas(linhas);
  R r = get("/api/novo");
  ASSERT_EQ(r.corpo["bases"].size(), 3u) << r.corpo;
  const fs::path cache = raiz / "dados/entradas_cache.json";
  for (const Json& b : r.corpo["bases"]) {
    const Caso* c = nullptr;
    // The listing order is not assumed. Each listed test finds its case by robot name, and a null
    // pointer stops the test before it is used.
    for (const Caso& k : casos)
      if (b["robo"] == k.robo) c = &k;
    ASSERT_NE(c, nullptr) << b;
    R e = get("/api/novo/entradas?base=" + b["id"].get<std::string>());
    ASSERT_EQ(e.status, 200) << e.corpo;
    EXPECT_GE(e.corpo["entradas"].size(), 10u) << c->arquivo;
    EXPECT_EQ(e.corpo["entradas"][c->nome], c->valor) << c->arquivo;

    const Mudanca& m = mudancas.at(c->robo);
    const std::string bateria = std::string("mudou_") + c->robo;
    // The builder reads no report: a preview writes nothing, not even the
    // inputs cache of a process that starts afresh.
    fs::remove(cache);
    App::reiniciar_estado();
    // The first preview is sent without `extras` and must be refused by name. The same request
    // then passes once `extras` carries the value from the report, so the difference between the
    // two answers comes from that one field.
    Json pedido = {{"tipo", "backtest"}, {"bateria", bateria}, {"parametros", {{m.nome, m.novo}}}};
    EXPECT_EQ(post("/api/novo/previa", Json{{"base", b["id"]}, {"pedido", pedido}}).erro(),
              std::string("parametro desconhecido: ") + m.nome);
    pedido["extras"] = {{m.nome, e.corpo["entradas"][m.nome]}};
    const Json bt = Json{{"base", b["id"]}, {"pedido", pedido}};
    R pb = post("/api/novo/previa", bt);
    ASSERT_EQ(pb.status, 200) << c->arquivo << ": " << pb.corpo;
    EXPECT_EQ(pb.corpo["testes"], 1);
    EXPECT_FALSE(fs::exists(cache)) << c->arquivo;
    R eb = post("/api/novo/enviar", bt);
    ASSERT_EQ(eb.status, 200) << c->arquivo << ": " << eb.corpo;
    EXPECT_EQ(eb.corpo["novos"], 1);
    // The range starts at the report's own value and goes up by 1 to that value plus 4. From 1,
    // for example, it runs over 1, 2, 3, 4 and 5, which is why the preview below must count 5
    // combinations whatever the report holds.
    const Json valor_base = e.corpo["entradas"][m.faixa];
    Json po_pedido = {{"tipo", "otimizacao"},
                      {"bateria", bateria},
                      {"modo", "genetica"},
                      {"faixas", {{m.faixa, {valor_base, 1, valor_base.get<double>() + 4}}}}};
    EXPECT_EQ(post("/api/novo/previa", Json{{"base", b["id"]}, {"pedido", po_pedido}}).erro(),
              std::string("parametro desconhecido: ") + m.faixa);
    po_pedido["extras"] = {{m.faixa, valor_base}};
    const Json ot = Json{{"base", b["id"]}, {"pedido", po_pedido}};
    R po = post("/api/novo/previa", ot);
    ASSERT_EQ(po.status, 200) << c->arquivo << ": " << po.corpo;
    EXPECT_EQ(po.corpo["combinacoes"], 5) << c->arquivo;
    ASSERT_EQ(post("/api/novo/enviar", ot).status, 200) << c->arquivo;
    EXPECT_FALSE(fs::exists(cache)) << c->arquivo;
    // The queue holds the change in the report's kind and the range.
    const std::vector<Json> fila = Fila(arq_fila()).testes(bateria);
    // The backtest and the optimization were sent under one battery name, so two tests are
    // expected in it. They are told apart by the `otimizacao` field, and each must hold its own
    // added input and not the other's.
    ASSERT_EQ(fila.size(), 2u) << c->arquivo;
    for (const Json& linha : fila) {
      const Json spec = ler_json(linha["spec"].get<std::string>());
      const Json& ps = spec["parametros"];
      if (spec["otimizacao"] == 0) {
        // Compared as written text because 2 and 2.0 are equal as JSON numbers. Only the text
        // shows whether the value was stored as an integer or as a decimal, and that difference is
        // what the terminal would later receive.
        EXPECT_EQ(escrever_json(ps[m.nome]), escrever_json(m.guardado)) << c->arquivo;
        EXPECT_FALSE(ps.contains(m.faixa)) << c->arquivo;
      } else {
        EXPECT_EQ(ps[m.faixa]["faixa"][2], valor_base.get<double>() + 4) << c->arquivo;
        EXPECT_FALSE(ps.contains(m.nome)) << c->arquivo;
      }
    }
  }
}

TEST_F(Tela, CaminhoPrincipalDoTesteDePartidaAosQuatroTipos) {
  // The agent runs the start test on a stand-in terminal.
  apoio::terminal_substituto(raiz / "T1", RAPIDO);
  apoio::escrever(raiz / "T1/MQL5/Experts/Tarvelon/Gerado.ex5", "robo");
  const Json cfg = config_agente(raiz);
  apoio::escrever(raiz / "agente.json", escrever_json(cfg));
  Fila(arq_fila()).adicionar("inicial", {inicial("Gerado", 14, 1.5)});
  // Runs the real program as a separate process over this folder, found through the environment
  // variable. It reads agente.json and the queue from disk, so both are written first, and it ends
  // by itself once the queue has nothing waiting.
  const apoio::Resultado agente =
      apoio::executar({apoio::programa().string(), "rodar"}, {{"TARVELON_RAIZ", raiz.caminho().string()}}, {}, 240);
  ASSERT_EQ(agente.status, 0) << agente.erro;
  // Restarts the server with the settings the agent used. The one started in `SetUp` knows no
  // terminal, and the requests below should meet the same configuration that produced the start
  // test.
  iniciar(Config::de_json(cfg));

  R r = get("/api/novo");
  ASSERT_EQ(r.corpo["bases"].size(), 1u) << r.corpo << agente.erro;
  const std::string base = r.corpo["bases"][0]["id"];
  EXPECT_EQ(r.corpo["bases"][0]["rotulo"], "Gerado");

  // Refusals of the shared step come first.
  EXPECT_EQ(post("/api/novo/previa", Json::array()).erro(), "pedido invalido");
  EXPECT_EQ(post("/api/novo/previa", Json{{"base", "nada"}}).erro(), "escolha o teste de partida");
  // The refusals follow the order of the checks: the body's form, then the start test, then the
  // kind of request. A request with a good base and nothing else therefore complains about the
  // kind.
  EXPECT_EQ(post("/api/novo/previa", Json{{"base", base}}).erro(), "escolha backtest, otimizacao ou walk-forward");

  // A backtest: previewed, queued, and again adds nothing.
  const Json bt = {{"base", base}, {"pedido", {{"tipo", "backtest"}, {"bateria", "bt"}, {"modelo", 4}}}};
  r = post("/api/novo/previa", bt);
  ASSERT_EQ(r.status, 200) << r.corpo;
  EXPECT_EQ(r.corpo, (Json{{"testes", 1},
                           {"combinacoes", 1},
                           {"otimizacoes", 0},
                           {"janelas", 0},
                           {"sugerir_genetica", false},
                           {"etapas", nullptr}}));
  r = post("/api/novo/enviar", bt);
  EXPECT_EQ(r.corpo, (Json{{"bateria", "bt"}, {"novos", 1}, {"testes", 1}, {"etapas", 0}, {"existentes", Json::array()}}))
      << r.corpo;
  // Sent again, the same test is not queued twice, and the reply says where it is.
  const std::string id_bt = Fila(arq_fila()).testes(std::string("bt")).at(0)["id"].get<std::string>();
  // What the reply says of a test that is already queued but has not run: it names the battery and
  // the state, and every result field is null. The fields are present even when empty.
  const Json existente = {{"teste", id_bt}, {"bateria", "bt"}, {"estado", "pendente"}, {"motivo", nullptr},
                          {"fim", nullptr},  {"trades", nullptr}, {"lucro", nullptr},   {"ret_dd", nullptr}};
  EXPECT_EQ(post("/api/novo/enviar", bt).corpo,
            (Json{{"bateria", "bt"}, {"novos", 0}, {"testes", 1}, {"etapas", 0}, {"existentes", Json::array({existente})}}));
  EXPECT_EQ(descricao(arq_fila(), "bt"), "");

  // Optimizations of 20,000 and 20,001 combinations around the genetic hint.
  auto otim = [&](int ate_periodo, int ate_stop) {
    // The two limits set the number of combinations, because both ranges start at 1 with step 1.
    // 200 x 100 gives exactly 20,000 and 177 x 113 gives 20,001, one on each side of the point
    // where the genetic mode is suggested.
    return Json{{"base", base},
                {"pedido",
                 {{"tipo", "otimizacao"},
                  {"bateria", "otim"},
                  {"faixas", {{"Periodo", {1, 1, ate_periodo}}, {"StopLoss", {1, 1, ate_stop}}}}}}};
  };
  r = post("/api/novo/previa", otim(200, 100));
  EXPECT_EQ(r.corpo["combinacoes"], 20000) << r.corpo;
  // At exactly 20,000 combinations the hint is still off, and one more turns it on, so the limit
  // itself counts as small enough. The hint does not block anything: the larger request is queued
  // below as it is.
  EXPECT_EQ(r.corpo["sugerir_genetica"], false);
  EXPECT_EQ(r.corpo["otimizacoes"], 1);
  r = post("/api/novo/previa", otim(177, 113));
  EXPECT_EQ(r.corpo["combinacoes"], 20001) << r.corpo;
  EXPECT_EQ(r.corpo["sugerir_genetica"], true);
  r = post("/api/novo/enviar", otim(177, 113));
  EXPECT_EQ(r.corpo, (Json{{"bateria", "otim"}, {"novos", 1}, {"testes", 1}, {"etapas", 0}, {"existentes", Json::array()}}))
      << r.corpo;

  // A staged optimization: the plan, then stage 1 alone in the queue.
  const Json etapas_ = {{"base", base},
                        {"pedido",
                         {{"tipo", "otimizacao"},
                          {"bateria", "partes"},
                          {"faixas", {{"Periodo", {10, 2, 20}}, {"StopLoss", {20, 10, 60}}}},
                          {"em_etapas", true},
                          {"etapas", {{"Periodo", 1}, {"StopLoss", 2}}}}}};
  r = post("/api/novo/previa", etapas_);
  EXPECT_EQ(r.corpo["etapas"], (Json{{{"n", 1}, {"params", {"Periodo"}}, {"combinacoes", 6}},
                                     {{"n", 2}, {"params", {"StopLoss"}}, {"combinacoes", 5}}}))
      << r.corpo;
  // The staged request counts the first stage, 10 to 20 by 2, which is 6 combinations, and not the
  // 6 x 5 = 30 that the two ranges would give together. The second stage's 5 are listed in the
  // plan and are not part of this count.
  EXPECT_EQ(r.corpo["combinacoes"], 6);
  // A failed queueing takes the plan back: a retry is not refused for it.
  recusar_insercoes(arq_fila(), true);
  // The trigger makes the insert fail after the request has passed its checks. The plan file must
  // not remain, because its presence is what makes a battery name count as taken, and the same
  // request has to succeed right afterwards.
  EXPECT_EQ(post("/api/novo/enviar", etapas_).status, 500);
  EXPECT_FALSE(fs::exists(raiz / "dados/etapas/partes.json"));
  recusar_insercoes(arq_fila(), false);
  r = post("/api/novo/enviar", etapas_);
  EXPECT_EQ(r.corpo, (Json{{"bateria", "partes"}, {"novos", 1}, {"testes", 1}, {"etapas", 2}, {"existentes", Json::array()}}))
      << r.corpo;
  EXPECT_EQ(descricao(arq_fila(), "partes"), "otimizacao em etapas: etapa 1 de 2");
  const Json plano = ler_json_arquivo(raiz / "dados/etapas/partes.json");
  EXPECT_EQ(plano["versao"], 2);
  EXPECT_EQ(plano["n_etapas"], 2);
  EXPECT_EQ(plano["otimizacao"], 1);
  // Index 1 is the second stage, since the stages are stored in order from 0. Its range waits here
  // in the plan until the first stage has results.
  EXPECT_EQ(plano["robos"]["Tarvelon\\Gerado.ex5"][1], (Json{{"StopLoss", {20.0, 10.0, 60.0}}}));
  EXPECT_EQ(post("/api/novo/enviar", etapas_).erro(),
            "ja existe uma otimizacao em etapas com esse nome de bateria; escolha outro nome");
  const auto testes_partes = Fila(arq_fila()).testes(std::string("partes"));
  ASSERT_EQ(testes_partes.size(), 1u);
  // The queued first stage varies only Periodo and keeps StopLoss at the start test's 40. The
  // second stage's range must not leak into it.
  EXPECT_EQ(ler_json(testes_partes[0]["spec"].get<std::string>())["parametros"]["StopLoss"], 40);

  // A walk-forward: two optimizations per window, the plan saved, the same
  // name refused, whatever the queue holds.
  const Json wf = {{"base", base},
                   {"pedido",
                    {{"tipo", "walkforward"},
                     {"bateria", "wfa"},
                     {"faixas", {{"Periodo", {10, 2, 20}}}},
                     {"wf", {{"is_meses", 12}, {"oos_meses", 6}}}}}};
  r = post("/api/novo/previa", wf);
  ASSERT_EQ(r.status, 200) << r.corpo;
  // The start test covers 36 months. After the first 12, the remaining 24 have room for at most
  // four steps of 6 months. The exact number depends on how the last period is closed, so the test
  // asks for at least three and derives the other counts from the reply.
  const std::int64_t janelas = r.corpo["janelas"];
  EXPECT_GE(janelas, 3);
  EXPECT_EQ(r.corpo["testes"], 2 * janelas);
  EXPECT_EQ(r.corpo["otimizacoes"], 2 * janelas);
  recusar_insercoes(arq_fila(), true);
  EXPECT_EQ(post("/api/novo/enviar", wf).status, 500);
  EXPECT_FALSE(fs::exists(raiz / "dados/walkforward/wfa.json"));
  recusar_insercoes(arq_fila(), false);
  r = post("/api/novo/enviar", wf);
  EXPECT_EQ(r.corpo, (Json{{"bateria", "wfa"},
                           {"novos", 2 * janelas},
                           {"testes", 2 * janelas},
                           {"etapas", 0},
                           {"existentes", Json::array()}}));
  EXPECT_EQ(walkforward::Plano::ler(raiz / "dados/walkforward/wfa.json").janelas.size(), static_cast<size_t>(janelas));
  // The size of the whole queue is taken before the repeated request, so the check after it would
  // notice tests added under any battery name and not just under "wfa".
  const size_t na_fila = Fila(arq_fila()).testes().size();
  EXPECT_EQ(post("/api/novo/enviar", wf).erro(), "ja existe um walk-forward com esse nome de bateria; escolha outro nome");
  EXPECT_EQ(Fila(arq_fila()).testes().size(), na_fila);
  // Only the submission looks at plan files.
  EXPECT_EQ(post("/api/novo/previa", wf).status, 200);
  for (const auto& e : fs::directory_iterator(raiz / "dados/walkforward"))
    EXPECT_EQ(e.path().filename(), "wfa.json");  // no temporary left behind
}

// Six equal requests race for one plan name. The check that the name is free and the creation of
// the plan have to act as one step; with a gap between them, two requests could both find the name
// unused and queue the optimizations twice.
TEST_F(Tela, WalkForwardDeNomeNovoSoUmaVezEmPedidosSimultaneos) {
  apoio::terminal_substituto(raiz / "T1", RAPIDO);
  Fila(arq_fila()).adicionar("inicial", {inicial("Gerado", 14, 1.5)});
  ASSERT_EQ(rodar_fila(arq_fila(), raiz / "T1", relatorios()), 1);
  const std::string base = get("/api/novo").corpo["bases"][0]["id"];
  const Json wf = {{"base", base},
                   {"pedido",
                    {{"tipo", "walkforward"},
                     {"bateria", "corrida"},
                     {"faixas", {{"Periodo", {10, 2, 20}}}},
                     {"wf", {{"is_meses", 12}, {"oos_meses", 6}}}}}};
  // The vector has its full size before any thread starts, so the references the threads write
  // through stay valid and each thread has a slot of its own. The slots are read only after every
  // thread has been joined.
  std::vector<R> rs(6);
  std::vector<std::thread> ts;
  for (auto& r : rs) ts.emplace_back([&] { r = post("/api/novo/enviar", wf); });
  for (auto& t : ts) t.join();
  int aceitos = 0;
  for (const R& r : rs) {
    // Every loser must get the ordinary refusal. A server error or a database lock message would
    // fail this comparison, even if the number of accepted requests were right.
    if (r.status == 200)
      ++aceitos;
    else
      EXPECT_EQ(r.erro(), "ja existe um walk-forward com esse nome de bateria; escolha outro nome");
  }
  EXPECT_EQ(aceitos, 1);
}

TEST_F(Tela, ArquivoDoWalkForward) {
  apoio::escrever(raiz / "dados/walkforward/plano.json", "{}");
  apoio::escrever(raiz / "dados/walkforward/plano_oos.json", "{}");
  // Forty characters is the longest name a battery may have, and the suffix of the confirmations
  // comes on top. So 40 letters plus "_oos", 44 characters in all, is a valid name here, while 41
  // plain letters are refused in the loop below.
  const std::string quarenta(40, 'a');
  apoio::escrever(raiz / ("dados/walkforward/" + quarenta + "_oos.json"), "{}");
  EXPECT_EQ(app->_arq_wf("plano"), raiz / "dados/walkforward/plano.json");
  EXPECT_EQ(app->_arq_wf("plano_oos"), raiz / "dados/walkforward/plano_oos.json");
  EXPECT_EQ(app->_arq_wf(quarenta + "_oos"), raiz / ("dados/walkforward/" + quarenta + "_oos.json"));
  // Covers values that are no text, an empty name, one that is too long, one that climbs out of
  // the folder and one with a space. All get the same answer, given before any file is looked for.
  for (const Json& ruim : {Json(nullptr), Json(5), Json(""), Json(quarenta + "b"), Json("../x"), Json("a b")})
    EXPECT_EQ(apoio::erro_valor([&] {
                // The helper records the message of an `ErroValor`, so the request error is turned
                // into one to reuse it. The text passes through unchanged, and that is what the
                // comparison checks.
                try {
                  app->_arq_wf(ruim);
                } catch (const ErroDoPedido& e) {
                  throw ErroValor(e.what());
                }
              }),
              "walk-forward invalido")
        << ruim;
  try {
    // A well-formed name with no plan behind it gets a different message from a malformed one. The
    // explicit failure on the next line catches the case where nothing is thrown at all.
    app->_arq_wf("outro");
    ADD_FAILURE();
  } catch (const ErroDoPedido& e) {
    EXPECT_STREQ(e.what(), "walk-forward nao encontrado");
  }
}

TEST_F(Tela, ListaDeWalkForwardSemFilaNemPasta) {
  EXPECT_EQ(get("/api/wf").corpo, Json::array());
  // A valid plan beside a broken one, a file of another kind and a folder;
  // names sort as written in lower case. Without a queue file every plan
  // reads as having no tests, and the list creates no queue.
  CamposTeste c = inicial("Gerado", 14, 1.5);
  // Turns the start test into an optimization over 10, 12 and 14, because a walk-forward plan is
  // built from a test with something to vary. The helper's test has fixed values only.
  c.parametros["Periodo"] = Faixa{Json(10), Json(2), Json(14)};
  c.otimizacao = 1;
  c.inicio = "2020.01.01";
  c.fim = "2022.01.01";
  auto [plano, testes] = walkforward::montar(TesteMT5(c), "Valido", 12, 6);
  plano.salvar(raiz / "dados/walkforward/Valido.json");
  apoio::escrever(raiz / "dados/walkforward/quebrado.json", "{quebrado");
  apoio::escrever(raiz / "dados/walkforward/notas.txt", "{}");
  // A folder whose name ends like a plan's. Only two entries are expected in the list, so neither
  // this folder nor the text file may show up, not even as an unreadable plan.
  fs::create_directories(raiz / "dados/walkforward/pasta.json");
  R r = get("/api/wf");
  ASSERT_EQ(r.status, 200) << r.corpo;
  ASSERT_EQ(r.corpo.size(), 2u) << r.corpo;
  EXPECT_EQ(chaves(r.corpo[0]), (std::vector<std::string>{"bateria", "erro"}));
  // In plain byte order the capital V of "Valido" would come before the small q of "quebrado".
  // Finding "quebrado" first shows that letter case is ignored when sorting.
  EXPECT_EQ(r.corpo[0]["bateria"], "quebrado");
  EXPECT_EQ(r.corpo[0]["erro"].get<std::string>().rfind("plano ilegivel: ", 0), 0u) << r.corpo[0];
  // The message must go on after its fixed beginning, so that the screen shows why the plan could
  // not be read. The reason itself comes from the parser and is not compared.
  EXPECT_GT(r.corpo[0]["erro"].get<std::string>().size(), std::string("plano ilegivel: ").size());
  EXPECT_EQ(r.corpo[1]["bateria"], "Valido");
  EXPECT_EQ(r.corpo[1]["etapa"], "sem_testes");
  // Each window of a plan stands for two optimizations, the same ratio that the submission test
  // counts. With no queue, the total still comes from the plan's windows.
  EXPECT_EQ(r.corpo[1]["otim_total"], 2 * static_cast<std::int64_t>(plano.janelas.size()));
  // The result of a plan reads without a queue too.
  r = get("/api/wf/resultado?bateria=Valido");
  ASSERT_EQ(r.status, 200) << r.corpo;
  EXPECT_EQ(r.corpo["atual"], nullptr);
  for (const Json& j : r.corpo["janelas"]) EXPECT_EQ(j["escolha"], Json::object());
  EXPECT_FALSE(fs::exists(arq_fila()));
  EXPECT_EQ(get("/api/wf/resultado").erro(), "walk-forward invalido");
  EXPECT_EQ(get("/api/wf/resultado?bateria=outro").erro(), "walk-forward nao encontrado");
}

TEST_F(Tela, WalkForwardDaAnaliseAosTicksReais) {
  // A start test, then a walk-forward over two inputs, the finer one stepping
  // in five decimals, its optimizations run on the stand-in terminal.
  apoio::terminal_substituto(raiz / "T1", RAPIDO);
  Fila(arq_fila()).adicionar("inicial", {inicial("Gerado", 14, 1.5)});
  ASSERT_EQ(rodar_fila(arq_fila(), raiz / "T1", relatorios()), 1);
  const std::string base = get("/api/novo").corpo["bases"][0]["id"];
  // The longest allowed battery name, chosen so that each follow-up has to deal with a suffix that
  // no longer fits. The confirmations keep all 40 letters, while the tick battery is shortened.
  const std::string nome(40, 'w');
  // Periodo takes 10, 12 and 14, and Coef takes 0.00005, 0.00015, 0.00025, 0.00035 and 0.00045.
  // The steps of Coef lie in the fourth decimal on an offset in the fifth, so rounding to four
  // decimals anywhere on the way would give a value that was not tested.
  const Json wf = {{"base", base},
                   {"pedido",
                    {{"tipo", "walkforward"},
                     {"bateria", nome},
                     {"faixas", {{"Periodo", {10, 2, 14}}, {"Coef", {0.00005, 0.0001, 0.00045}}}},
                     {"wf", {{"is_meses", 12}, {"oos_meses", 6}}}}}};
  R r = post("/api/novo/enviar", wf);
  ASSERT_EQ(r.status, 200) << r.corpo;
  const std::int64_t otim = r.corpo["testes"];

  r = get("/api/wf");
  ASSERT_EQ(r.corpo.size(), 1u) << r.corpo;
  EXPECT_EQ(r.corpo[0]["etapa"], "otimizando");
  EXPECT_EQ(r.corpo[0]["params"], (Json{"Periodo", "Coef"}));
  EXPECT_EQ(post("/api/wf/analisar", Json::object()).erro(), "walk-forward invalido");
  EXPECT_EQ(post("/api/wf/analisar", Json{{"bateria", "outro_oos"}}).erro(), "walk-forward nao encontrado");
  // The two actions are tried too early on purpose. The choice needs finished optimizations and
  // the tick test needs a choice, and each request says which step is missing without queueing
  // anything.
  EXPECT_EQ(post("/api/wf/analisar", Json{{"bateria", nome}}).erro(),
            "nenhuma janela teve escolha (poucos trades ou otimizacoes ainda nao terminaram)");
  EXPECT_EQ(post("/api/wf/ticks", Json{{"bateria", nome}}).erro(),
            "ainda nao ha escolha: use antes 'Escolher por janela'");

  ASSERT_EQ(rodar_fila(arq_fila(), raiz / "T1", relatorios()), otim);
  EXPECT_EQ(get("/api/wf").corpo[0]["etapa"], "escolher");
  r = post("/api/wf/analisar", Json{{"bateria", nome}});
  ASSERT_EQ(r.status, 200) << r.corpo;
  const std::int64_t conf = r.corpo["novos"];
  EXPECT_GE(conf, 1);
  // The same choice made again finds its confirmations in the queue and adds nothing, so pressing
  // the button twice does no harm to the counts checked below.
  EXPECT_EQ(post("/api/wf/analisar", Json{{"bateria", nome}}).corpo, (Json{{"novos", 0}}));
  // Confirmations go to the plan's battery with "_oos" appended, not cut.
  EXPECT_EQ(Fila(arq_fila()).testes(nome + "_oos").size(), static_cast<size_t>(conf));
  EXPECT_EQ(get("/api/wf").corpo[0]["etapa"], "confirmando");

  // The chosen inputs as they were tested: five decimals kept, integers
  // whole, the inputs in their order.
  r = get("/api/wf/resultado?bateria=" + nome);
  ASSERT_EQ(r.status, 200) << r.corpo;
  ASSERT_TRUE(r.corpo["atual"].is_object()) << r.corpo;
  const Json escolha = r.corpo["atual"]["escolha"];
  EXPECT_EQ(chaves(escolha), (std::vector<std::string>{"Periodo", "Coef"})) << escolha;
  EXPECT_TRUE(escolha["Periodo"].is_number_integer()) << escolha;
  const double coef = escolha["Coef"];
  bool da_grade = false;
  // The value has gone through a report, a plan and JSON, so it is compared with each grid value
  // within 1e-12. That is far below the grid's step of 0.0001 and cannot confuse two neighbours.
  for (double v : {0.00005, 0.00015, 0.00025, 0.00035, 0.00045}) da_grade = da_grade || std::abs(coef - v) < 1e-12;
  EXPECT_TRUE(da_grade) << escolha;
  for (const Json& j : r.corpo["janelas"]) {
    if (!j["escolha"].empty()) {
      EXPECT_EQ(chaves(j["escolha"]), (std::vector<std::string>{"Periodo", "Coef"}));
    }
  }

  // The last choice in real ticks over the whole period, once.
  const std::string ticks = std::string(34, 'w') + "_ticks";
  r = post("/api/wf/ticks", Json{{"bateria", nome}});
  EXPECT_EQ(r.corpo, (Json{{"bateria", ticks}, {"novos", 1}})) << r.corpo;
  EXPECT_EQ(post("/api/wf/ticks", Json{{"bateria", nome}}).corpo, (Json{{"bateria", ticks}, {"novos", 0}}));
  const auto em_ticks = Fila(arq_fila()).testes(ticks);
  ASSERT_EQ(em_ticks.size(), 1u);
  const Json spec = ler_json(em_ticks[0]["spec"].get<std::string>());
  EXPECT_EQ(spec["modelo"], 4);
  // Compared exactly, with no tolerance: the tick test must be queued with the very number that
  // the result screen showed as the current choice.
  EXPECT_EQ(spec["parametros"]["Coef"], coef);

  // One call runs what both buttons queued, the confirmations and the single tick test. With them
  // done the plan has nothing left to wait for, and the list moves from "confirmando" to "pronto".
  ASSERT_EQ(rodar_fila(arq_fila(), raiz / "T1", relatorios()), conf + 1);
  EXPECT_EQ(get("/api/wf").corpo[0]["etapa"], "pronto");
}

// ===========================================================================
// Follow-up batteries of approved results

namespace {

/// A clock stopped at a chosen instant; everything else is the real system.
struct Relogio : plataforma::SistemaNativo {
  // The instant in seconds since 1970, set by the test before the object is installed. Only
  // `agora` is overridden, so files, processes and the rest go on working through the native
  // system.
  double t = 0;
  double agora() override { return t; }
};

}  // namespace

TEST_F(Tela, AprovadosEmTicksReaisEForaDaAmostra) {
  for (const char* rota : {"/api/resultados/ticks", "/api/resultados/fora"}) {
    EXPECT_EQ(post(rota, Json::object()).erro(), "nenhum aprovado no filtro") << rota;
    EXPECT_EQ(post(rota, Json{{"bateria", "lote"}}).erro(), "nenhum aprovado no filtro na bateria lote") << rota;
  }

  // Alfa in three versions, Beta once, Gama already in real ticks, and a
  // battery of a 40-character name; a filter every report passes.
  apoio::terminal_substituto(raiz / "T1", RAPIDO);
  apoio::escrever(raiz / "dados/filtro.json",
                  escrever_json(Json{{"min_trades", 1},
                                     {"min_ret_dd_ano", nullptr},
                                     {"min_pf", nullptr},
                                     {"max_anos_negativos", nullptr}}));
  CamposTeste gama = inicial("Gama", 9, 2.0);
  gama.modelo = 4;
  const std::string longa(40, 'l');
  {
    Fila f(arq_fila());
    f.adicionar("lote", {inicial("Alfa", 10, 1.5, "Alfa1"), inicial("Alfa", 12, 1.5, "Alfa2"),
                         inicial("Alfa", 16, 1.5, "Alfa3"), inicial("Beta", 20, 2.5)});
    f.adicionar("reais", {TesteMT5(gama)});
    f.adicionar(longa, {inicial("Delta", 11, 1.0)});
    // A battery whose name ends in "_fora" while its test is an ordinary one. The requests below
    // must leave it out because of that ending, which makes it the counterexample in the counts.
    f.adicionar("lote_fora", {inicial("Alfa", 10, 1.5, "Alfa_fora")});
  }
  // Four tests in "lote" and one in each of the other three batteries make seven. This runs before
  // the clock is replaced, so the runs use real time and only the follow-up requests see the
  // chosen day.
  ASSERT_EQ(rodar_fila(arq_fila(), raiz / "T1", relatorios()), 7);

  Relogio relogio;
  // Noon keeps the calendar day the same in time zones up to 11 hours ahead of or 12 behind UTC.
  // The battery names and the end date below contain that day, so an instant near midnight would
  // make them depend on the machine.
  relogio.t = 1773576000;  // 2026-03-15 12:00 UTC
  apoio::Instalado com_relogio(&relogio);

  // The best version of each robot, unless every version is asked for.
  R r = post("/api/resultados/ticks", Json{{"bateria", "lote"}});
  ASSERT_EQ(r.status, 200) << r.corpo;
  EXPECT_EQ(r.corpo["bateria"], "lote_ticks");
  // Four results passed the filter in "lote", but Alfa's three versions count as one, so Alfa and
  // Beta make two. The request with "todas" below counts all four.
  EXPECT_EQ(r.corpo["aprovados"], 2);
  EXPECT_EQ(r.corpo["novos"], 2);
  EXPECT_EQ(r.corpo["pedidos"], 2);
  EXPECT_EQ(descricao(arq_fila(), "lote_ticks"), "aprovados no filtro, refeitos com ticks reais");
  {
    // The Alfa that went on is the library's highest Ret/DD per year.
    const TabelaBiblioteca livro = Biblioteca(raiz / "dados/biblioteca.db").buscar();
    std::string melhor;
    double maior = -1e300;
    // Finds the best Alfa independently of the code being tested, by scanning the library for the
    // highest yearly figure. Rows where the figure is no number are passed over, and the starting
    // value is so low that a negative figure would still win.
    for (const Json& l : livro.linhas)
      if (l["bateria"] == "lote" && l["robo"] == "Tarvelon\\Alfa.ex5" && l["ret_dd_ano"].is_number() &&
          l["ret_dd_ano"].get<double>() > maior) {
        maior = l["ret_dd_ano"];
        melhor = l["teste"];
      }
    ASSERT_FALSE(melhor.empty());
    const Json original = ler_json(Fila(arq_fila()).teste(melhor).value()["spec"].get<std::string>());
    int alfas = 0;
    for (const Json& t : Fila(arq_fila()).testes(std::string("lote_ticks"))) {
      const Json spec = ler_json(t["spec"].get<std::string>());
      EXPECT_EQ(spec["modelo"], 4);
      if (spec["robo"] == "Tarvelon\\Alfa.ex5") {
        ++alfas;
        // The tick version has an id of its own, as its model differs, so it cannot be matched by
        // id. Periodo is different in each of the three versions (10, 12 and 16) and therefore
        // tells which one was taken.
        EXPECT_EQ(spec["parametros"]["Periodo"], original["parametros"]["Periodo"]);
      }
    }
    EXPECT_EQ(alfas, 1);
  }
  r = post("/api/resultados/ticks", Json{{"bateria", "lote"}, {"todas", true}});
  EXPECT_EQ(r.corpo["aprovados"], 4) << r.corpo;
  EXPECT_EQ(r.corpo["pedidos"], 4);
  // Four are asked for and two are new: the best Alfa and Beta were queued by the request before.
  // Sending it a third time adds nothing.
  EXPECT_EQ(r.corpo["novos"], 2);
  EXPECT_EQ(post("/api/resultados/ticks", Json{{"bateria", "lote"}, {"todas", true}}).corpo["novos"], 0);
  // Already in real ticks: left out, no battery made.
  r = post("/api/resultados/ticks", Json{{"bateria", "reais"}});
  EXPECT_EQ(r.corpo["novos"], 0) << r.corpo;
  EXPECT_EQ(r.corpo["pedidos"], 0);
  // Gama's first test already used model 4, so a tick version would be the same test again. It is
  // reported in a count of its own, which explains to the user why nothing was asked for.
  EXPECT_EQ(r.corpo["ja_ticks"], 1);
  EXPECT_EQ(descricao(arq_fila(), "reais_ticks"), "(sem bateria)");
  // Out-of-sample rows never go on.
  EXPECT_EQ(post("/api/resultados/ticks", Json{{"bateria", "lote_fora"}}).erro(),
            "nenhum aprovado no filtro na bateria lote_fora");
  // Names cut to 40 characters, the suffix whole.
  EXPECT_EQ(post("/api/resultados/ticks", Json{{"bateria", longa}}).corpo["bateria"], std::string(34, 'l') + "_ticks");
  // "_fora" is one character shorter than "_ticks", so one more letter of the long name survives:
  // 35 + 5 = 40.
  EXPECT_EQ(post("/api/resultados/fora", Json{{"bateria", longa}}).corpo["bateria"], std::string(35, 'l') + "_fora");

  // Every battery, named by the day; out of sample from the first day of
  // the unseen period to today, in real ticks unless told otherwise.
  r = post("/api/resultados/ticks", Json{{"bateria", ""}});
  EXPECT_EQ(r.corpo["bateria"], "aprovados_ticks_20260315") << r.corpo;
  EXPECT_EQ(r.corpo["aprovados"], 4);  // Alfa, Beta, Gama, Delta: never the out-of-sample Alfa
  r = post("/api/resultados/fora", Json::object());
  ASSERT_EQ(r.status, 200) << r.corpo;
  EXPECT_EQ(r.corpo["bateria"], "aprovados_20260315_fora");
  EXPECT_EQ(r.corpo["pedidos"], 4);
  EXPECT_EQ(r.corpo["novos"], 3);  // Delta's copy is queued already, from its own battery
  EXPECT_EQ(r.corpo["ja_ticks"], 0);
  EXPECT_EQ(descricao(arq_fila(), "aprovados_20260315_fora"), "fora da amostra: 2026.01.01 ate 2026.03.15");
  for (const Json& t : Fila(arq_fila()).testes(std::string("aprovados_20260315_fora"))) {
    const Json spec = ler_json(t["spec"].get<std::string>());
    EXPECT_EQ(spec["modelo"], 4);
    EXPECT_EQ(spec["inicio"], "2026.01.01");
    EXPECT_EQ(spec["fim"], "2026.03.15");
  }
  // The model arrives as the text "1" and must be understood as the number. It also replaces the
  // real ticks that the request would use by default.
  r = post("/api/resultados/fora", Json{{"bateria", "lote"}, {"modelo", "1"}});
  EXPECT_EQ(r.corpo["bateria"], "lote_fora") << r.corpo;
  for (const Json& t : Fila(arq_fila()).testes(std::string("lote_fora"))) {
    // "lote_fora" already held the Alfa test made at the start, beside the ones this request adds.
    // That one is skipped by its id, computed again from the same arguments, since the request did
    // not create it.
    if (t["id"] != inicial("Alfa", 10, 1.5, "Alfa_fora").id()) {
      EXPECT_EQ(ler_json(t["spec"].get<std::string>())["modelo"], 1);
    }
  }
  EXPECT_EQ(post("/api/resultados/fora", Json{{"modelo", 7}}).erro(), "modelo invalido");
  const std::string abc = post("/api/resultados/fora", Json{{"modelo", "abc"}}).erro();
  EXPECT_EQ(abc.rfind("modelo invalido", 0), 0u) << abc;
}

// ===========================================================================
// Many robots: the battery screen, preview, submission and next step

TEST_F(Tela, VariosRobosDaTelaAoProximoPasso) {
  apoio::terminal_substituto(raiz / "T1", RAPIDO);
  // Three robots' first tests; Beta twice (the later one counts), and one
  // optimization that is no start test.
  {
    Fila f(arq_fila());
    // Queued as Gama, Alfa, Beta, while the screen must list them by name. The second Beta is
    // queued and run only after these are done, which gives it a later finish time.
    f.adicionar("iniciais", {inicial("Gama", 9, 2.0), inicial("Alfa", 14, 1.5), inicial("Beta", 20, 2.5)});
    ASSERT_EQ(rodar_fila(arq_fila(), raiz / "T1", relatorios()), 3);
    f.adicionar("iniciais", {inicial("Beta", 22, 2.5, "Beta2")});
    ASSERT_EQ(rodar_fila(arq_fila(), raiz / "T1", relatorios()), 1);
  }

  R r = get("/api/novo/varios?bateria=iniciais");
  ASSERT_EQ(r.status, 200) << r.corpo;
  ASSERT_EQ(r.corpo["robos"].size(), 3u);
  EXPECT_EQ(r.corpo["robos"][0]["robo"], "Alfa");
  EXPECT_EQ(r.corpo["robos"][1]["robo"], "Beta");
  EXPECT_EQ(r.corpo["robos"][2]["robo"], "Gama");
  // The test is identified by the id of the second Beta, so the row must come from the later run
  // and not from the first one with Periodo 20.
  EXPECT_EQ(r.corpo["robos"][1]["id"], inicial("Beta", 22, 2.5, "Beta2").id());
  EXPECT_EQ(r.corpo["robos"][0]["estrategia"], (Json{"Periodo", "Coef", "StopLoss"}));
  EXPECT_EQ(r.corpo["robos"][0]["saidas"], (Json{"StopLoss"}));
  // Every numeric input is a strategy or a technical one here.
  EXPECT_EQ(r.corpo["comuns"], Json::array());
  EXPECT_EQ(r.corpo["spec"]["robo"], "Tarvelon\\Alfa.ex5");
  EXPECT_EQ(get("/api/novo/varios").erro(), "essa bateria nao tem testes simples feitos");
  // The inputs of the three reports were read in one request: one cache file
  // with three entries.
  EXPECT_EQ(ler_json_arquivo(raiz / "dados/entradas_cache.json").size(), 3u);

  EXPECT_EQ(post("/api/novo/varios/previa", Json::array()).erro(), "pedido invalido");
  EXPECT_EQ(post("/api/novo/varios/previa", Json{{"bateria_base", "iniciais"}}).erro(),
            "marque ao menos um parametro comum ou os parametros da estrategia");

  const Json pedido = {{"bateria_base", "iniciais"},
                       {"pedido",
                        {{"bateria", "varios"},
                         {"estrategia", {{"regra", "sugerida"}}},
                         {"partes", true},
                         {"modo", "genetica"}}}};
  r = post("/api/novo/varios/previa", pedido);
  ASSERT_EQ(r.status, 200) << r.corpo;
  // One test per robot is queued for the first stage. The second stage of each holds StopLoss
  // alone, which is the exit input, so the suggested split puts the entry inputs first.
  EXPECT_EQ(r.corpo["testes"], 3);
  EXPECT_EQ(r.corpo["partes"], true);
  EXPECT_EQ(r.corpo["n_etapas"], 2);
  EXPECT_EQ(r.corpo["por_robo"].size(), 3u);
  EXPECT_EQ(r.corpo["por_robo"][0]["etapas"][1]["params"], (Json{"StopLoss"}));

  // Before stage 1 ends, the button has nothing to do.
  EXPECT_EQ(post("/api/etapas/agora", Json::object()).erro(), "diga qual bateria");
  EXPECT_EQ(post("/api/etapas/agora", Json{{"bateria", 5}}).erro(), "diga qual bateria");
  EXPECT_EQ(post("/api/etapas/agora", Json{{"bateria", "iniciais"}}).erro(),
            "essa bateria nao faz parte de uma otimizacao em etapas");

  // A failed queueing takes the plan back.
  recusar_insercoes(arq_fila(), true);
  EXPECT_EQ(post("/api/novo/varios/enviar", pedido).status, 500);
  EXPECT_FALSE(fs::exists(raiz / "dados/etapas/varios.json"));
  recusar_insercoes(arq_fila(), false);

  r = post("/api/novo/varios/enviar", pedido);
  EXPECT_EQ(r.corpo, (Json{{"bateria", "varios"}, {"testes", 3}, {"novos", 3}, {"n_etapas", 2}, {"existentes", Json::array()}}))
      << r.corpo;
  EXPECT_EQ(descricao(arq_fila(), "varios"), "otimizacao de varios robos em etapas: etapa 1 de 2");
  EXPECT_EQ(ler_json_arquivo(raiz / "dados/etapas/varios.json")["versao"], 2);
  EXPECT_EQ(post("/api/novo/varios/enviar", pedido).erro(),
            "ja existe uma otimizacao em etapas com esse nome de bateria; escolha outro nome");
  EXPECT_EQ(post("/api/etapas/agora", Json{{"bateria", "varios"}}).erro(),
            "ainda nao terminou, ou o proximo passo ja foi dado");

  // Not staged: no plan, its own description, and a repeat adds nothing.
  Json simples = pedido;
  // A copy of the request that changes only the battery name and the staging. Without a plan file
  // a repeated name is not refused: the request goes through and finds its three tests already
  // queued.
  simples["pedido"]["bateria"] = "simples";
  simples["pedido"]["partes"] = false;
  r = post("/api/novo/varios/enviar", simples);
  EXPECT_EQ(r.corpo, (Json{{"bateria", "simples"}, {"testes", 3}, {"novos", 3}, {"n_etapas", 0}, {"existentes", Json::array()}}))
      << r.corpo;
  EXPECT_EQ(post("/api/novo/varios/enviar", simples).corpo["novos"], 0);
  EXPECT_EQ(descricao(arq_fila(), "simples"), "otimizacao de varios robos");
  EXPECT_FALSE(fs::exists(raiz / "dados/etapas/simples.json"));
  // Takes the three unstaged tests out of the queue. The next run would otherwise include them as
  // well, and its expected count of 3 stands for the first stage of "varios" alone.
  Fila(arq_fila()).cancelar({"simples"});

  // Stage 1 ends: the button queues its confirmations, once.
  EXPECT_EQ(rodar_fila(arq_fila(), raiz / "T1", relatorios()), 3);
  r = post("/api/etapas/agora", Json{{"bateria", "varios"}});
  ASSERT_EQ(r.status, 200) << r.corpo;
  // The first step after stage 1 is a battery of confirmations, one for each of the three robots,
  // under the plan's name with "_e1c" added. The count of final tests stays at zero because a
  // second stage is still to come.
  EXPECT_EQ(r.corpo["bateria"], "varios_e1c");
  EXPECT_EQ(r.corpo["novos"], 3);
  EXPECT_EQ(r.corpo["finais"], 0);
  EXPECT_EQ(r.corpo["robos"].size(), 3u);
  EXPECT_EQ(post("/api/etapas/agora", Json{{"bateria", "varios"}}).erro(),
            "ainda nao terminou, ou o proximo passo ja foi dado");
  EXPECT_EQ(Fila(arq_fila()).testes(std::string("varios_e1c")).size(), 3u);
}

TEST_F(Tela, ProximoPassoDaOtimizacaoEmDuasPartes) {
  apoio::terminal_substituto(raiz / "T1", RAPIDO);
  CamposTeste c = inicial("Alfa", 14, 1.5);
  c.parametros["StopLoss"] = Faixa{Json(20), Json(10), Json(40)};
  c.otimizacao = 2;
  c.rotulo = "Alfa_otim";
  const TesteMT5 t(c);
  Fila(arq_fila()).adicionar("duas", {t});
  // Writes a two-part plan directly, since no request above makes one of this shape. It is keyed
  // by the id of the first optimization, which is why the test is built before it, and holds the
  // robot and the entry ranges that the second battery will vary.
  etapas::salvar_plano(raiz.caminho(), "duas", "duas_entrada",
                       Json{{t.id(), {{"robo", "Tarvelon\\Alfa.ex5"}, {"entradas", {{"Periodo", {10, 2, 20}}}}}}});
  EXPECT_EQ(post("/api/etapas/agora", Json{{"bateria", "duas"}}).erro(), "a 1a etapa ainda nao terminou");
  ASSERT_EQ(rodar_fila(arq_fila(), raiz / "T1", relatorios()), 1);
  R r = post("/api/etapas/agora", Json{{"bateria", "duas"}});
  ASSERT_EQ(r.status, 200) << r.corpo;
  EXPECT_EQ(r.corpo["bateria"], "duas_entrada");
  EXPECT_EQ(r.corpo["novos"], 1);
  // Once the second battery exists, the refusal names it. Before the run, the same request gave
  // the other message, so the two show both sides of the one moment when the step can be taken.
  EXPECT_EQ(post("/api/etapas/agora", Json{{"bateria", "duas"}}).erro(),
            "a 2a etapa ja foi para a fila (bateria duas_entrada)");
}

// ===========================================================================
// Meus robos

namespace {

/// Two stand-in terminals, each with the stand-in MetaEditor in the first.
struct Robos : Tela {
  // Kept as a member because some tests restart the server with no terminals and then come back to
  // these. `iniciar` takes its settings by value, so this copy stays as it was.
  Config cfg;
  void SetUp() override {
    Tela::SetUp();
    for (const char* t : {"T1", "T2"}) {
      apoio::terminal_substituto(raiz / t, RAPIDO);
      cfg.terminais.push_back((raiz / t).string());
    }
    // Only T1 gets a compiler. A source sent by a test is thus compiled in T1 and must still end
    // up installed in T2.
    plataforma::copiar_arquivo(apoio::substituto("metaeditor64"), raiz / "T1/MetaEditor64.exe");
    iniciar(cfg);
  }
  fs::path experts(const char* t) const { return raiz / t / "MQL5/Experts"; }
  // Places a robot straight into the named terminals, past the server. Leaving a terminal out of
  // `em` makes the robot incomplete, and giving other `bytes` makes it a different robot of the
  // same name.
  void robo(const std::string& rel, const std::vector<const char*>& em, const std::string& bytes = "ex5") const {
    for (const char* t : em) apoio::escrever(experts(t) / rel, bytes);
  }
  static Json arquivo(const std::string& nome, const std::string& bytes) {
    return Json{{"nome", nome}, {"conteudo", para_base64(bytes)}};
  }
};

/// A StrategyQuant X source: its header, a verbose-log switch and inputs.
std::string fonte_sqx(const std::string& marca = "") {
  // `marca` goes on a line of its own below the header, so each version of the source can be
  // recognised later in the stored file and in the compiled one. Five lines declare inputs, the
  // text separator `smm` among them, which is the number the registry must report; the verbose
  // switch is a plain variable.
  return "// Backtested on NAS100.r / M15, 2019.01.02 - 2025.12.31\n" + marca +
         "\nint sqVerboseMode = 1;\n"
         "input int MagicNumber = 77;\n"
         "input int Periodo = 14; // periodo\n"
         "input double StopLoss = 40.5;\n"
         "input string smm = \"----- Money -----\";\n"
         "input double mmLots = 0.1;\n";
}

}  // namespace

TEST_F(Robos, TelaComContagensMelhorRetDDEPadrao) {
  robo("Tarvelon/A.ex5", {"T1", "T2"});
  robo("Tarvelon/B.ex5", {"T1"});
  robo("Raiz.ex5", {"T1", "T2"});
  // Each row tries one rule of the robot list. x1 and x2 are one robot in different letter case;
  // x3 has an infinite figure; x4 was tested but has no figure; x5 belongs to a robot that is not
  // installed, so its high value must appear nowhere.
  Biblioteca(raiz / "dados/biblioteca.db")
      .guardar({Json{{"teste", "x1"}, {"robo", "Tarvelon\\A.ex5"}, {"bateria", "b"}, {"ret_dd", 2.5}},
                Json{{"teste", "x2"}, {"robo", "tarvelon\\a.EX5"}, {"bateria", "b"}, {"ret_dd", 3.123456}},
                Json{{"teste", "x3"}, {"robo", "Raiz.ex5"}, {"bateria", "b"},
                     {"ret_dd", std::numeric_limits<double>::infinity()}},
                Json{{"teste", "x4"}, {"robo", "Tarvelon\\B.ex5"}, {"bateria", "b"}, {"ret_dd", nullptr}},
                Json{{"teste", "x5"}, {"robo", "Sumiu.ex5"}, {"bateria", "b"}, {"ret_dd", 9}}});
  parametros_mq5::Registro(raiz / "dados/robos_parametros.json")
      .guardar("Tarvelon\\A.ex5", "A.mq5", parametros_mq5::ler(fonte_sqx()));

  R r = get("/api/robos");
  ASSERT_EQ(r.status, 200) << r.corpo;
  EXPECT_EQ(chaves(r.corpo), (std::vector<std::string>{"n_terminais", "pastas", "robos", "simbolos", "padrao",
                                                         "periodos", "modelos", "pasta_novos", "lixeira",
                                                         "seg_por_dia"}));
  EXPECT_EQ(r.corpo["n_terminais"], 2);
  ASSERT_EQ(r.corpo["robos"].size(), 3u) << r.corpo;
  const Json raiz_ = r.corpo["robos"][0], a = r.corpo["robos"][1], b = r.corpo["robos"][2];
  EXPECT_EQ(raiz_["rel"], "Raiz.ex5");
  EXPECT_EQ(raiz_["pasta"], "(raiz)");
  // JSON has no number for infinity, so the figure is sent as the text "inf".
  EXPECT_EQ(raiz_["melhor_ret_dd"], "inf");
  EXPECT_EQ(a["rel"], "Tarvelon\\A.ex5");
  EXPECT_EQ(a["testes"], 2);
  // The better of 2.5 and 3.123456, rounded to four decimals. Finding it together with two tests
  // shows that the row written in another letter case was counted for the same robot.
  EXPECT_EQ(a["melhor_ret_dd"], 3.1235);
  EXPECT_EQ(a["tem_parametros"], true);
  EXPECT_EQ(a["n"], 2);
  EXPECT_EQ(chaves(a), (std::vector<std::string>{"rel", "terminais", "tamanho", "data", "pasta", "nome", "n",
                                                  "testes", "melhor_ret_dd", "tem_parametros"}));
  EXPECT_EQ(b["n"], 1);
  // Terminals are given by their index in the settings, from 0, so this robot is in T1 only. That
  // is also why its folder counts one incomplete robot below.
  EXPECT_EQ(b["terminais"], (Json{0}));
  EXPECT_EQ(b["testes"], 1);
  EXPECT_EQ(b["melhor_ret_dd"], nullptr);
  EXPECT_EQ(b["tem_parametros"], false);
  EXPECT_EQ(r.corpo["pastas"], (Json{{{"pasta", "(raiz)"}, {"robos", 1}, {"incompletos", 0}},
                                     {{"pasta", "Tarvelon"}, {"robos", 2}, {"incompletos", 1}}}));
  // No queue yet: the defaults come from the robots' source headers.
  EXPECT_EQ(r.corpo["padrao"], (Json{{"simbolo", "NAS100.r"},
                                     {"periodo", "M15"},
                                     {"inicio", "2019.01.02"},
                                     {"fim", "2025.12.31"},
                                     {"modelo", 1},
                                     {"deposito", 1000.0},
                                     {"alavancagem", 100}}));
  EXPECT_EQ(r.corpo["simbolos"], Json::array());
  EXPECT_EQ(r.corpo["seg_por_dia"], Json::object());
  EXPECT_EQ(r.corpo["periodos"].size(), 21u);
  EXPECT_EQ(r.corpo["pasta_novos"], "Tarvelon");
  EXPECT_EQ(r.corpo["lixeira"], Json::array());
  EXPECT_FALSE(fs::exists(arq_fila()));

  // With a queue, its most used values win (the tick model never does).
  CamposTeste c = inicial("A", 14, 1.5);
  // Both queued tests will use model 4, yet the default model must stay 1 in the reply, while
  // deposit, period and start date follow the queue.
  c.modelo = 4;
  c.deposito = 5000;
  c.simbolo = "XAUUSD";
  Fila f(arq_fila());
  f.adicionar("q", {TesteMT5(c)});
  c.simbolo = "EURUSD";
  c.rotulo = "outro";
  f.adicionar("q", {TesteMT5(c)});
  r = get("/api/robos");
  // XAUUSD was queued first, so the list is sorted by name and not by age.
  EXPECT_EQ(r.corpo["simbolos"], (Json{"EURUSD", "XAUUSD"}));
  EXPECT_EQ(r.corpo["padrao"]["modelo"], 1);
  EXPECT_EQ(r.corpo["padrao"]["deposito"], 5000.0);
  EXPECT_EQ(r.corpo["padrao"]["periodo"], "H1");
  EXPECT_EQ(r.corpo["padrao"]["inicio"], "2020.01.01");

  // No terminal configured: nothing listed.
  iniciar(Config{});
  r = get("/api/robos");
  EXPECT_EQ(r.corpo["n_terminais"], 0);
  EXPECT_EQ(r.corpo["robos"], Json::array());
  EXPECT_EQ(r.corpo["pastas"], Json::array());
}

TEST_F(Robos, TempoPorDiaDosTestesFeitos) {
  robo("Tarvelon/A.ex5", {"T1", "T2"});
  EXPECT_EQ(get("/api/robos").corpo["seg_por_dia"], Json::object());
  EXPECT_FALSE(fs::exists(arq_fila()));

  // Finished simple tests of 10 days: the median seconds per day by tick
  // model, symbol in lower case and period; optimizations do not count.
  auto feito = [](const std::string& id, const std::string& simbolo, std::int64_t otimizacao, double segundos) {
    // Builds a finished row that covers ten days, so the seconds given divide easily. The id also
    // serves as the label, which keeps the tests distinct.
    CamposTeste c = inicial("A", 14, 1.5);
    c.simbolo = simbolo;
    c.modelo = 4;
    c.inicio = "2024.01.01";
    c.fim = "2024.01.11";
    c.rotulo = id;
    Json spec = TesteMT5(c).para_dict();
    // Set in the stored form and not through the constructor, so a row can count as an
    // optimization without a range to vary.
    spec["otimizacao"] = otimizacao;
    return Json{{"id", id},         {"bateria", "b"},    {"spec", escrever_json(spec)}, {"prioridade", 0},
                {"estado", "feito"}, {"tentativas", 0},  {"inicio", 1.7e9},             {"fim", 1.7e9 + segundos},
                {"segundos", segundos}, {"relatorio", "x.htm"}};
  };
  Fila f(arq_fila());
  f.inserir_linhas({feito("a", "XAUUSD", 0, 100), feito("b", "xauusd", 0, 300), feito("c", "XAUUSD", 1, 9000),
                    feito("d", "EURUSD", 0, 50)});
  // The two XAUUSD runs took 100 and 300 seconds over 10 days, which is 10 and 30 per day, with a
  // median of 20. The 9000-second row is an optimization and would have moved the result. EURUSD
  // has one run, 50 / 10 = 5.
  EXPECT_EQ(get("/api/robos").corpo["seg_por_dia"], (Json{{"4|xauusd|H1", 20.0}, {"4|eurusd|H1", 5.0}}));
}

TEST_F(Robos, CopiarParaTodosETestesIniciais) {
  robo("Tarvelon/A.ex5", {"T1", "T2"});
  robo("Tarvelon/B.ex5", {"T1"});
  const Json cfg_teste = {{"bateria", " iniciais "}, {"simbolo", "EURUSD"}, {"periodo", "H1"},
                          {"inicio", "2021-01-01"},  {"fim", "2021.12.31"}, {"modelo", 1},
                          {"deposito", 1000},        {"alavancagem", 100}};
  auto pedido = [&](Json robos) {
    // Each call copies the base configuration and fills in the robots, so a check can spoil one
    // field without touching the next. The battery name has spaces around it and the first date
    // uses hyphens, which the server has to tidy up.
    Json c = cfg_teste;
    c["robos"] = std::move(robos);
    return c;
  };
  R r = post("/api/robos/testar", pedido({"Tarvelon/A.ex5", "Tarvelon\\B.ex5", "tarvelon/b.EX5"}));
  // Robot A is in both terminals. The two are both spellings of B, so the count follows the names
  // as they were asked for, and the example shown uses the spelling of the first.
  EXPECT_EQ(r.erro(), "2 robo(s) nao estao em todos os MT5 de teste (ex.: Tarvelon\\B.ex5); use 'Copiar para todos' antes");
  EXPECT_EQ(post("/api/robos/copiar", Json{{"rel", "Tarvelon/B.ex5"}}).corpo, (Json{{"copiados", 1}}));
  EXPECT_EQ(apoio::ler(experts("T2") / "Tarvelon/B.ex5"), "ex5");
  // The second call finds the robot in both terminals and copies nothing, so the number tells
  // copies made and not terminals holding it.
  EXPECT_EQ(post("/api/robos/copiar", Json{{"rel", "Tarvelon/B.ex5"}}).corpo, (Json{{"copiados", 0}}));
  EXPECT_EQ(post("/api/robos/copiar", Json{{"rel", "Tarvelon/C.ex5"}}).erro(),
            "este robo nao esta em nenhum MT5 de teste");
  EXPECT_EQ(post("/api/robos/copiar", Json::object()).erro(), "nome de robo invalido: ");

  r = post("/api/robos/testar", pedido({"Tarvelon/A.ex5", "Tarvelon\\B.ex5"}));
  EXPECT_EQ(r.corpo, (Json{{"bateria", "iniciais"}, {"novos", 2}, {"testes", 2}, {"existentes", Json::array()}})) << r.corpo;
  const auto testes = Fila(arq_fila()).testes(std::string("iniciais"));
  ASSERT_EQ(testes.size(), 2u);
  const Json spec = ler_json(testes[0]["spec"].get<std::string>());
  EXPECT_EQ(spec["inicio"], "2021.01.01");
  EXPECT_EQ(spec["deposito"], 1000.0);
  // The same robot tested again (its file replaced, say) is the test the
  // queue holds, also from another battery: nothing queued, and where it is.
  apoio::escrever(experts("T1") / "Tarvelon/A.ex5", "ex5 novo");
  Json outra = pedido({"Tarvelon/A.ex5"});
  outra["bateria"] = "de_novo";
  r = post("/api/robos/testar", outra);
  EXPECT_EQ(r.corpo["novos"], 0) << r.corpo;
  ASSERT_EQ(r.corpo["existentes"].size(), 1u) << r.corpo;
  EXPECT_EQ(r.corpo["existentes"][0]["bateria"], "iniciais");
  EXPECT_EQ(r.corpo["existentes"][0]["estado"], "pendente");
  std::string id_a;
  // The order in which the two tests come out of the queue is not assumed, so A's id is found by
  // the robot path in the stored settings.
  for (const Json& t : testes)
    if (ler_json(t["spec"].get<std::string>())["robo"] == "Tarvelon\\A.ex5") id_a = t["id"].get<std::string>();
  EXPECT_EQ(r.corpo["existentes"][0]["teste"], id_a);
  EXPECT_TRUE(Fila(arq_fila()).testes(std::string("de_novo")).empty());

  // 2000 robots are accepted (one robot 2000 times is one test, told once), 2001 not.
  r = post("/api/robos/testar", pedido(Json(std::vector<std::string>(2000, "Tarvelon\\A.ex5"))));
  EXPECT_EQ(r.corpo["novos"], 0) << r.corpo;
  // The reply keeps two different counts: "testes" follows the 2000 entries of the request, while
  // "existentes" lists each known test once.
  EXPECT_EQ(r.corpo["testes"], 2000) << r.corpo;
  EXPECT_EQ(r.corpo["existentes"].size(), 1u) << r.corpo;
  for (const Json& ruim : {Json(std::vector<std::string>(2001, "Tarvelon\\A.ex5")), Json::array(), Json{5}, Json("x")})
    EXPECT_EQ(post("/api/robos/testar", pedido(ruim)).erro(), "escolha de 1 a 2000 robos");

  // The other checks, in their order.
  Json c = pedido({"Tarvelon/A.ex5"});
  c["bateria"] = std::string(41, 'a');
  EXPECT_EQ(post("/api/robos/testar", c).erro(), "nome da bateria: use so letras, numeros, _ ou - (ate 40)");
  c = pedido({"Tarvelon/A.ex5", "Tarvelon/B.ex5"});
  // The text is not valid base64, but with two robots the complaint is about their number. The
  // same text with one robot, right below, gets the decoding error, which fixes the order of the
  // two checks.
  c["set"] = "!!!";
  EXPECT_EQ(post("/api/robos/testar", c).erro(), "o .set vale para um robo so: escolha um robo");
  c = pedido({"Tarvelon/A.ex5"});
  c["set"] = "!!!";
  EXPECT_EQ(post("/api/robos/testar", c).erro(), "arquivo corrompido no envio");
  c["set"] = para_base64("; nada\n");
  EXPECT_EQ(post("/api/robos/testar", c).erro(), "o .set nao tem nenhum parametro legivel");
  // A .set line can carry an optimization range after the value, separated by double bars. A first
  // test takes the leading field alone, so Periodo becomes 12, and the other two lines show that
  // booleans and text keep their kind.
  c["set"] = para_base64("Periodo=12||10||1||20||Y\nUsar=true\nNome=abc\n");
  c["bateria"] = "com_set";
  r = post("/api/robos/testar", c);
  EXPECT_EQ(r.corpo["novos"], 1) << r.corpo;
  EXPECT_EQ(ler_json(Fila(arq_fila()).testes(std::string("com_set"))[0]["spec"].get<std::string>())["parametros"],
            (Json{{"Periodo", 12}, {"Usar", true}, {"Nome", "abc"}}));
  c = pedido({"Tarvelon/A.mq5"});
  EXPECT_EQ(post("/api/robos/testar", c).erro(), "nome de robo invalido: Tarvelon/A.mq5");
  c = pedido({"Tarvelon/A.ex5"});
  c["inicio"] = "2021-13-01";
  // The hyphens have already become dots in the message, so the date is tidied before it is
  // checked. A month given with one digit gets through that step and is refused later by the
  // test's own rules, with another message.
  EXPECT_EQ(post("/api/robos/testar", c).erro(), "data invalida: 2021.13.01 (use dia/mes/ano completo)");
  c["inicio"] = "2021.1.01";
  EXPECT_EQ(post("/api/robos/testar", c).erro(),
            "configuracao do teste invalida: data deve ser AAAA.MM.DD: 2021.1.01");
  c["inicio"] = "2022.01.01";
  EXPECT_EQ(post("/api/robos/testar", c).erro(), "configuracao do teste invalida: inicio precisa ser antes do fim");
  c["inicio"] = "2021.01.01";
  c["simbolo"] = "EUR USD";
  EXPECT_EQ(post("/api/robos/testar", c).erro(), "ativo invalido (ex.: NAS100.r)");
  EXPECT_EQ(post("/api/robos/testar", Json::array()).erro(), "pedido invalido");
}

TEST_F(Robos, EnvioCompilacaoFontesERegistro) {
  // A compiled robot, a file of another kind, and a source compiled by the
  // stand-in MetaEditor with its verbose log switched off in the copy.
  R r = post("/api/robos/enviar",
             Json{{"arquivos",
                   {arquivo("Pronto.EX5", "ex5 pronto"), arquivo("leia.txt", "x"), Json{{"conteudo", "eA=="}},
                    arquivo("C:\\sqx\\Gerado.mq5", fonte_sqx())}}});
  ASSERT_EQ(r.status, 200) << r.corpo;
  // The path sent with the source is cut to its file name and the ending becomes .ex5, while the
  // ready robot keeps its capital .EX5. Both land in the default folder, as the request names
  // none.
  EXPECT_EQ(r.corpo["instalados"], (Json{"Tarvelon\\Pronto.EX5", "Tarvelon\\Gerado.ex5"}));
  // The two bad files are refused one by one and do not stop the other two. The entry without a
  // name is listed with an empty one, and its message shows "?" in that place.
  EXPECT_EQ(r.corpo["erros"], (Json{{{"nome", "leia.txt"}, {"erro", "leia.txt: so arquivos .ex5 (compilado) ou .mq5 (codigo)"}},
                                    {{"nome", ""}, {"erro", "?: so arquivos .ex5 (compilado) ou .mq5 (codigo)"}}}));
  EXPECT_EQ(r.corpo["compilados"], 1);
  EXPECT_EQ(r.corpo["pulados"], Json::array());
  EXPECT_EQ(r.corpo["terminais"], 2);
  EXPECT_EQ(r.corpo["sem_log_sqx"], 1);
  EXPECT_EQ(chaves(r.corpo), (std::vector<std::string>{"instalados", "erros", "compilados", "pulados", "terminais",
                                                         "sem_log_sqx"}));
  for (const char* t : {"T1", "T2"}) {
    EXPECT_EQ(apoio::ler(experts(t) / "Tarvelon/Pronto.EX5"), "ex5 pronto");
    const std::string ex5 = apoio::ler(experts(t) / "Tarvelon/Gerado.ex5");
    EXPECT_NE(ex5.find("int sqVerboseMode = 0;"), std::string::npos) << ex5;
  }
  // The source is kept as sent; its inputs are in the registry.
  EXPECT_EQ(apoio::ler(raiz / "dados/robos_fonte/Tarvelon/Gerado.mq5"), fonte_sqx());
  // Asked with other letter case and a forward slash, and answered with the robot's registered
  // spelling. The source is reported as it was named in the upload, with its full path.
  r = get("/api/robos/parametros?robo=TARVELON/gerado.ex5");
  EXPECT_EQ(r.corpo["robo"], "Tarvelon\\Gerado.ex5");
  EXPECT_EQ(r.corpo["achou"], true);
  EXPECT_EQ(r.corpo["fonte"], "C:\\sqx\\Gerado.mq5");
  EXPECT_EQ(r.corpo["sqx"]["simbolo"], "NAS100.r");
  EXPECT_EQ(r.corpo["parametros"].size(), 5u);
  EXPECT_EQ(chaves(r.corpo), (std::vector<std::string>{"robo", "achou", "fonte", "lido_em", "sqx", "parametros"}));
  EXPECT_EQ(get("/api/robos/parametros?robo=Tarvelon/Pronto.EX5").corpo,
            (Json{{"robo", "Tarvelon\\Pronto.EX5"}, {"achou", false}}));
  EXPECT_EQ(get("/api/robos/parametros").erro(), "nome de robo invalido: ");

  // Installed everywhere already: skipped, the source stored again.
  r = post("/api/robos/enviar", Json{{"arquivos", {arquivo("Gerado.mq5", fonte_sqx("// v2"))}}});
  // The robot is in both terminals already, so nothing is compiled, but the new source replaces
  // the stored one. From here on the kept source can be newer than the installed robot until a
  // compilation is asked for.
  EXPECT_EQ(r.corpo["pulados"], (Json{"Tarvelon\\Gerado.ex5"}));
  EXPECT_EQ(r.corpo["compilados"], 0);
  EXPECT_EQ(apoio::ler(raiz / "dados/robos_fonte/Tarvelon/Gerado.mq5"), fonte_sqx("// v2"));
  // With `substituir`: compiled again and installed over it.
  r = post("/api/robos/enviar", Json{{"arquivos", {arquivo("Gerado.mq5", fonte_sqx("// v3"))}}, {"substituir", 1}});
  EXPECT_EQ(r.corpo["instalados"], (Json{"Tarvelon\\Gerado.ex5"}));
  EXPECT_NE(apoio::ler(experts("T2") / "Tarvelon/Gerado.ex5").find("// v3"), std::string::npos);

  // Compile errors and a compiler that never ends: that file fails alone.
  App::tempo_compilar_s = 1;
  r = post("/api/robos/enviar", Json{{"arquivos",
                                      {arquivo("Ruim.mq5", "// substituto:falhar\n"),
                                       arquivo("Preso.mq5", "// substituto:travar\n"), arquivo("Ok.ex5", "ok")}}});
  ASSERT_EQ(r.corpo["erros"].size(), 2u) << r.corpo;
  EXPECT_EQ(r.corpo["erros"][0]["nome"], "Ruim.mq5");
  EXPECT_EQ(r.corpo["erros"][0]["erro"].get<std::string>().rfind("Ruim.mq5: nao compilou (", 0), 0u) << r.corpo;
  EXPECT_EQ(r.corpo["erros"][1], (Json{{"nome", "Preso.mq5"}, {"erro", "a compilacao passou de 5 minutos e foi cancelada"}}));
  EXPECT_EQ(r.corpo["instalados"], (Json{"Tarvelon\\Ok.ex5"}));
  EXPECT_EQ(r.corpo["compilados"], 0);
  // A source that failed to compile is not kept, so a later request to compile everything again
  // will not pick it up.
  EXPECT_FALSE(fs::exists(raiz / "dados/robos_fonte/Tarvelon/Ruim.mq5"));

  // A compiled source whose place holds another robot: counted, refused
  // under its .ex5 name.
  App::tempo_compilar_s = robos::TEMPO_COMPILAR_S;
  // A different robot of the same name in T2 alone is enough to refuse the installation. The
  // compilation has already taken place by then, which is why it is counted although nothing was
  // installed.
  robo("Tarvelon/Outro.ex5", {"T2"}, "outro robo");
  r = post("/api/robos/enviar", Json{{"arquivos", {arquivo("Outro.mq5", "input int X = 1;\n")}}});
  EXPECT_EQ(r.corpo["compilados"], 1);
  EXPECT_EQ(r.corpo["erros"], (Json{{{"nome", "Outro.ex5"},
                                     {"erro", "ja existe um robo Tarvelon\\Outro.ex5 diferente deste; marque 'substituir' para trocar"}}}));

  // Folder of blanks: the root of Experts; the source kept at the root.
  r = post("/api/robos/enviar", Json{{"arquivos", {arquivo("Solto.mq5", "input int X = 2;\n")}}, {"pasta", "  "}});
  EXPECT_EQ(r.corpo["instalados"], (Json{"Solto.ex5"}));
  // A folder made of blanks means the root of Experts, and the source is stored at the matching
  // place, without a folder.
  EXPECT_TRUE(fs::exists(raiz / "dados/robos_fonte/Solto.mq5"));

  // Whole-request refusals.
  for (const Json& ruim : {Json::object(), Json{{"arquivos", Json::array()}}, Json{{"arquivos", "x"}},
                           Json{{"arquivos", Json(std::vector<Json>(51, arquivo("a.ex5", "a")))}}})
    EXPECT_EQ(post("/api/robos/enviar", ruim).erro(), "envie de 1 a 50 arquivos .ex5 ou .mq5");
  // Each text breaks strict base64 in another way: a trailing newline, a space inside, missing
  // padding, misplaced padding and a character outside the alphabet. They are refused per file, so
  // the request itself still succeeds.
  for (const char* corrompido : {"eA==\n", "e A==", "eA=", "e=A=", "*A=="}) {
    r = post("/api/robos/enviar", Json{{"arquivos", {Json{{"nome", "x.ex5"}, {"conteudo", corrompido}}}}});
    EXPECT_EQ(r.corpo["erros"], (Json{{{"nome", "x.ex5"}, {"erro", "arquivo corrompido no envio"}}})) << corrompido;
  }
  r = post("/api/robos/enviar", Json{{"arquivos", {Json{{"nome", "x.ex5"}}}}});
  EXPECT_EQ(r.corpo["erros"], (Json{{{"nome", "x.ex5"}, {"erro", "x.ex5: arquivo vazio"}}}));
  iniciar(Config{});
  EXPECT_EQ(post("/api/robos/enviar", Json{{"arquivos", {arquivo("a.ex5", "a")}}}).erro(), "nenhum MT5 de teste configurado");
}

namespace {

/// A first test of robot `rel` for the queue.
TesteMT5 do_robo(const std::string& rel, int i) {
  // The number goes into both the label and an input, so tests of one robot made with different
  // numbers are different tests and all fit in the queue side by side.
  CamposTeste c;
  c.robo = rel;
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2021.01.01";
  c.fim = "2021.12.31";
  c.modelo = 1;
  c.rotulo = "t" + std::to_string(i);
  c.parametros["n"] = Json(i);
  return TesteMT5(c);
}

}  // namespace

TEST_F(Robos, RemoverParaALixeiraERestaurar) {
  robo("Tarvelon/A.ex5", {"T1", "T2"});
  robo("Tarvelon/Ocupado.ex5", {"T1", "T2"});
  robo("Tarvelon/Esperando.ex5", {"T1", "T2"});
  // Ocupado: one test running, two waiting; Esperando: one waiting, one paused.
  {
    Fila f(arq_fila());
    f.adicionar("b", {do_robo("Tarvelon\\Ocupado.ex5", 1), do_robo("Tarvelon\\Ocupado.ex5", 2),
                      do_robo("Tarvelon\\Ocupado.ex5", 3)});
    // Takes one of the three tests of "b" as a terminal would, which leaves one running and two
    // waiting. Only battery "b" exists at this moment, so the reservation cannot fall on another
    // robot.
    ASSERT_TRUE(f.reservar("T1"));
    f.adicionar("c", {do_robo("TARVELON\\Esperando.ex5", 4), do_robo("Tarvelon\\Esperando.ex5", 5)});
    f.pausar({"c"});
    f.adicionar("d", {do_robo("Tarvelon\\Esperando.ex5", 6)});
  }
  // The count is 5: Ocupado's two waiting tests, plus Esperando's two paused and one waiting. The
  // running test is not included, and the letter case used here or in the queue makes no
  // difference.
  EXPECT_EQ(post("/api/robos/na_fila", Json{{"robos", {"Tarvelon/Ocupado.ex5", "TARVELON\\ESPERANDO.EX5", "x.mq5"}}}).corpo,
            (Json{{"testes", 5}}));
  EXPECT_EQ(post("/api/robos/na_fila", Json{{"robos", "Tarvelon/Ocupado.ex5"}}).corpo, (Json{{"testes", 0}}));

  // No terminal configured: refused before the queue is touched.
  iniciar(Config{});
  EXPECT_EQ(post("/api/robos/remover", Json{{"robos", {"Tarvelon/Ocupado.ex5"}}, {"tirar_da_fila", true}}).erro(),
            "nenhum MT5 de teste configurado");
  // The two waiting tests are still there, so the refusal came before any test was taken out, even
  // though the request had asked for that.
  EXPECT_EQ(Fila(arq_fila()).testes(std::string("b"), std::string("pendente")).size(), 2u);
  iniciar(cfg);

  // Without taking tests out, robots with waiting tests stay.
  R r = post("/api/robos/remover", Json{{"robos", {"Tarvelon/Esperando.ex5"}}});
  EXPECT_EQ(r.corpo["presos"], (Json{"Tarvelon\\Esperando.ex5"})) << r.corpo;
  EXPECT_EQ(r.corpo["tirados_da_fila"], 0);

  // Mixes the cases in one request: a robot named twice, one with a running test, one with waiting
  // tests only, one that is not installed and one whose name is invalid. Each must end in its own
  // list, and the repeated one must show up once.
  r = post("/api/robos/remover", Json{{"robos", {"Tarvelon/A.ex5", "tarvelon/a.ex5", "Tarvelon/Ocupado.ex5",
                                                 "Tarvelon/Esperando.ex5", "Tarvelon/Nada.ex5", "../x.ex5"}},
                                      {"tirar_da_fila", "sim"}});
  ASSERT_EQ(r.status, 200) << r.corpo;
  EXPECT_EQ(r.corpo["removidos"], (Json{"Tarvelon\\A.ex5", "Tarvelon\\Esperando.ex5"}));
  // Ocupado's waiting tests were taken out of the queue, but its running test still holds the
  // robot's file, so the robot stays in both terminals.
  EXPECT_EQ(r.corpo["presos"], (Json{"Tarvelon\\Ocupado.ex5"}));
  EXPECT_EQ(r.corpo["nao_achados"], (Json{"Tarvelon\\Nada.ex5"}));
  EXPECT_EQ(r.corpo["invalidos"], (Json{"../x.ex5"}));
  EXPECT_EQ(r.corpo["falharam"], Json::array());
  EXPECT_EQ(r.corpo["tirados_da_fila"], 5);
  const std::string lote = r.corpo["lote"];
  for (const char* t : {"T1", "T2"}) {
    EXPECT_FALSE(fs::exists(experts(t) / "Tarvelon/A.ex5"));
    // The bin lies beside Experts and not inside it, in a folder named after the batch. The
    // robot's own folder is kept below that, and the restore depends on it to find the way back.
    EXPECT_TRUE(fs::exists(raiz / t / ("MQL5/Tarvelon_lixeira/" + lote) / "Tarvelon/A.ex5"));
    EXPECT_TRUE(fs::exists(experts(t) / "Tarvelon/Ocupado.ex5"));
  }
  for (const Json& l : Fila(arq_fila()).testes(std::nullopt, std::string("falhou")))
    EXPECT_EQ(l["motivo"], "cancelado: robo removido");
  EXPECT_EQ(Fila(arq_fila()).testes(std::nullopt, std::string("rodando")).size(), 1u);
  EXPECT_EQ(get("/api/robos").corpo["lixeira"],
            (Json{{{"lote", lote}, {"robos", {"Tarvelon\\A.ex5", "Tarvelon\\Esperando.ex5"}}}}));

  // Back again; a robot installed meanwhile at the same place stays put.
  robo("Tarvelon/Esperando.ex5", {"T1"}, "novo");
  r = post("/api/robos/restaurar", Json{{"lote", lote}});
  // (moved back where the place was free, listed as left behind)
  EXPECT_EQ(r.corpo, (Json{{"voltaram", {"Tarvelon\\A.ex5"}}, {"ficaram", {"Tarvelon\\Esperando.ex5"}}})) << r.corpo;
  // The decision is made for each terminal. T2's place was free and got the old file back, while
  // T1's was taken and keeps the new one. One copy left in the bin is enough for the robot to be
  // listed as left behind.
  EXPECT_EQ(apoio::ler(experts("T2") / "Tarvelon/Esperando.ex5"), "ex5");
  EXPECT_EQ(apoio::ler(experts("T1") / "Tarvelon/Esperando.ex5"), "novo");
  EXPECT_EQ(apoio::ler(experts("T2") / "Tarvelon/A.ex5"), "ex5");
  EXPECT_EQ(post("/api/robos/restaurar", Json{{"lote", "ontem"}}).erro(), "lote da lixeira invalido");
  EXPECT_EQ(post("/api/robos/restaurar", Json::object()).erro(), "lote da lixeira invalido");

  for (const Json& ruim : {Json::object(), Json{{"robos", Json::array()}}, Json{{"robos", {5}}},
                           Json{{"robos", Json(std::vector<std::string>(5001, "a.ex5"))}}})
    EXPECT_EQ(post("/api/robos/remover", ruim).erro(), "escolha de 1 a 5000 robos");
  // The largest list allowed, made of one name repeated. It is accepted and answered with a single
  // entry, so repeats are merged only after the size has been checked.
  r = post("/api/robos/remover", Json{{"robos", Json(std::vector<std::string>(5000, "Tarvelon/Nada.ex5"))}});
  EXPECT_EQ(r.corpo["nao_achados"], (Json{"Tarvelon\\Nada.ex5"}));
}

TEST_F(Robos, RemoverSemFilaNaoCriaAFila) {
  robo("Tarvelon/A.ex5", {"T1", "T2"});
  // Asks for waiting tests to be taken out although there is no queue file. The removal must go on
  // with a count of zero, and the database must not come into being just to be searched.
  R r = post("/api/robos/remover", Json{{"robos", {"Tarvelon/A.ex5"}}, {"tirar_da_fila", true}});
  EXPECT_EQ(r.corpo["removidos"], (Json{"Tarvelon\\A.ex5"})) << r.corpo;
  EXPECT_EQ(r.corpo["tirados_da_fila"], 0);
  EXPECT_EQ(post("/api/robos/na_fila", Json{{"robos", {"Tarvelon/A.ex5"}}}).corpo, (Json{{"testes", 0}}));
  EXPECT_FALSE(fs::exists(arq_fila()));
}

TEST_F(Robos, RecompilarDeixaOsRobosEmUso) {
  R r = post("/api/robos/enviar",
             Json{{"arquivos", {arquivo("Livre.mq5", fonte_sqx()), arquivo("Usado.mq5", "input int X = 1;\n")}}});
  ASSERT_EQ(r.corpo["instalados"].size(), 2u) << r.corpo;
  r = post("/api/robos/enviar", Json{{"arquivos", {arquivo("Solto.mq5", "input int Y = 1;\n")}}, {"pasta", ""}});
  // Without a folder the default one is used; "  " is the root.
  EXPECT_EQ(r.corpo["instalados"], (Json{"Tarvelon\\Solto.ex5"}));
  r = post("/api/robos/enviar", Json{{"arquivos", {arquivo("Raiz.mq5", "input int Z = 1;\n")}}, {"pasta", " "}});
  EXPECT_EQ(r.corpo["instalados"], (Json{"Raiz.ex5"}));
  robo("Tarvelon/SoEx5.ex5", {"T1", "T2"});
  // Another robot where a root robot's source would otherwise go.
  robo("Tarvelon/Raiz.ex5", {"T1", "T2"}, "outro robo");
  // A paused test holds the robot just as a waiting one does. Recompiling now would make that test
  // run later on another build than the one it was queued for.
  Fila(arq_fila()).adicionar("b", {do_robo("Tarvelon\\Usado.ex5", 1)});
  Fila(arq_fila()).pausar({"b"});

  // The installed file as it was before the request, kept to show that the robot in use was left
  // untouched and not replaced by an equal build.
  const std::string antes = apoio::ler(experts("T1") / "Tarvelon/Usado.ex5");
  r = post("/api/robos/recompilar", Json{{"robos", "todos"}});
  ASSERT_EQ(r.status, 200) << r.corpo;
  EXPECT_EQ(r.corpo["recompilados"], (Json{"Raiz.ex5", "Tarvelon\\Livre.ex5", "Tarvelon\\Solto.ex5"}));
  EXPECT_EQ(r.corpo["presos"], (Json{"Tarvelon\\Usado.ex5"}));
  // Four sources were kept and three are compiled, but only Livre has the verbose switch, so only
  // one copy was changed.
  EXPECT_EQ(r.corpo["sem_log_sqx"], 1);
  EXPECT_EQ(r.corpo["sem_fonte"], Json::array());
  EXPECT_EQ(r.corpo["erros"], Json::array());
  EXPECT_EQ(chaves(r.corpo), (std::vector<std::string>{"recompilados", "sem_log_sqx", "sem_fonte", "presos", "erros"}));
  EXPECT_EQ(apoio::ler(experts("T1") / "Tarvelon/Usado.ex5"), antes);
  // The source kept at the root belongs to the robot at the root. Its result must not land on the
  // robot of the same name in the Tarvelon folder, and the next line shows where it went.
  EXPECT_EQ(apoio::ler(experts("T2") / "Tarvelon/Raiz.ex5"), "outro robo");
  EXPECT_NE(apoio::ler(experts("T2") / "Raiz.ex5").find("input int Z"), std::string::npos);
  // The kept source is unchanged by the compiled copy's switch.
  EXPECT_EQ(apoio::ler(raiz / "dados/robos_fonte/Tarvelon/Livre.mq5"), fonte_sqx());

  r = post("/api/robos/recompilar", Json{{"robos", {"Tarvelon/SoEx5.ex5", "tarvelon/livre.ex5", "x.mq5"}}});
  EXPECT_EQ(r.corpo["sem_fonte"], (Json{"Tarvelon\\SoEx5.ex5"})) << r.corpo;
  // (the path as asked: it names the same file without regard to case)
  EXPECT_EQ(r.corpo["recompilados"], (Json{"tarvelon\\livre.ex5"}));
  EXPECT_TRUE(fs::exists(experts("T2") / "Tarvelon/Livre.ex5"));
  // No second spelling of the folder (checked by listing: a file system
  // without letter case answers for "tarvelon" with "Tarvelon").
  std::vector<std::string> pastas;
  for (const auto& d : fs::directory_iterator(experts("T2"))) {
    const std::string nome = plataforma::texto_utf8(d.path().filename());
    if (nome == "Tarvelon" || nome == "tarvelon") pastas.push_back(nome);
  }
  EXPECT_EQ(pastas, (std::vector<std::string>{"Tarvelon"}));
  EXPECT_EQ(r.corpo["erros"], (Json{{{"robo", "x.mq5"}, {"erro", "nome de robo invalido: x.mq5"}}}));
  for (const Json& ruim : {Json::object(), Json{{"robos", {5}}}, Json{{"robos", "tudo"}}})
    EXPECT_EQ(post("/api/robos/recompilar", ruim).erro(), "diga quais robos");
  EXPECT_EQ(post("/api/robos/recompilar", Json{{"robos", Json::array()}}).corpo["recompilados"], Json::array());

  iniciar(Config{});
  r = post("/api/robos/recompilar", Json{{"robos", {"Tarvelon/Livre.ex5"}}});
  // Without a terminal the complaint is given per robot, inside a normal reply, and the robot's
  // name is returned exactly as it was sent.
  EXPECT_EQ(r.corpo["erros"], (Json{{{"robo", "Tarvelon/Livre.ex5"}, {"erro", "nenhum MT5 de teste configurado"}}}));
}

TEST_F(Robos, RecompilarSemPastaDeFontes) {
  const R r = post("/api/robos/recompilar", Json{{"robos", "todos"}});
  EXPECT_EQ(r.corpo, (Json{{"recompilados", Json::array()},
                           {"sem_log_sqx", 0},
                           {"sem_fonte", Json::array()},
                           {"presos", Json::array()},
                           {"erros", Json::array()}}));
}

// ===========================================================================
// Through the real program: `tarvelon tela` on a reserved port

namespace {

/// A program folder with the terms accepted and the real program serving it.
struct TelaReal : ::testing::Test {
  apoio::PastaTemporaria raiz;
  // The program runs as a process over `raiz`. Being declared after the folder, this pointer is
  // released first, so the process object is gone before its files are deleted.
  std::unique_ptr<apoio::TelaPrograma> tela;

  void SetUp() override { termos::aceitar(raiz.caminho(), termos::VERSAO, true, "pt"); }
  /// Writes `cfg` as the settings and starts the program.
  void abrir(const Json& cfg) {
    // The settings are written before the program starts, because it reads them from the folder.
    // Tests therefore prepare terminals, links and queue rows first and call this last.
    apoio::escrever(raiz / "agente.json", escrever_json(cfg));
    tela = std::make_unique<apoio::TelaPrograma>(apoio::Ambiente{{"TARVELON_RAIZ", plataforma::texto_utf8(raiz.caminho())}});
    ASSERT_TRUE(tela->pronta());
  }
  R pedir(const std::string& metodo, const std::string& alvo, const std::optional<Json>& corpo) const {
    http::Pedido p;
    p.metodo = metodo;
    p.url = tela->url(alvo);
    if (corpo) {
      p.cabecalhos = {{"X-Tarvelon", "1"}, {"Content-Type", "application/json"}};
      p.corpo = escrever_json(*corpo);
    }
    p.tempo_s = 120;
    const http::Resposta r = http::pedir(p);
    return {r.status, ler_json(r.corpo)};
  }
  R get(const std::string& alvo) const { return pedir("GET", alvo, std::nullopt); }
  R post(const std::string& alvo, const Json& corpo) const { return pedir("POST", alvo, corpo); }
  fs::path experts(const char* t) const { return raiz / t / "MQL5/Experts"; }
  /// The settings of `config_agente` over the quick stand-in terminals T1 and T2.
  Json com_dois_terminais() const {
    Json cfg = config_agente(raiz);
    for (const char* t : {"T1", "T2"}) apoio::terminal_substituto(raiz / t, RAPIDO);
    cfg["terminais"] = Json::array({(raiz / "T1").string(), (raiz / "T2").string()});
    return cfg;
  }
};

/// The refusal of a robot path that passes through a link in terminal `t`.
std::string por_link(const std::string& rel, const std::string& t) {
  // Builds the expected refusal from the robot's path, in its backslash form, and the terminal's
  // name. When a link exists in both terminals, the tests expect the first one, T1, to be named.
  return "o robo " + rel + " passa por um link (atalho) dentro da pasta Experts de " + t +
         "; so robos guardados na propria pasta podem ser usados";
}

}  // namespace

TEST_F(TelaReal, AcoesDeRoboRecusamOCaminhoQuePassaPorUmLink) {
  EXIGE_LINKS();
  const Json cfg = com_dois_terminais();
  plataforma::copiar_arquivo(apoio::substituto("metaeditor64"), raiz / "T1/MetaEditor64.exe");
  for (const char* t : {"T1", "T2"}) apoio::escrever(experts(t) / "Tarvelon/A.ex5", "ex5");
  // An outside folder behind a link in T1's Experts, and an outside file
  // behind a link in both terminals.
  apoio::PastaTemporaria fora;
  apoio::escrever(fora / "canario.ex5", "canario");
  fs::create_directory_symlink(fora.caminho(), experts("T1") / "Fora");
  // Two shapes of link are tried: above, a linked folder in T1 alone, and here a linked file
  // inside a real folder in both terminals. Checking just the last part of a path would let the
  // first shape through.
  for (const char* t : {"T1", "T2"}) fs::create_symlink(fora / "canario.ex5", experts(t) / "Tarvelon/Link.ex5");
  abrir(cfg);

  // The list never shows them.
  R r = get("/api/robos");
  ASSERT_EQ(r.status, 200) << r.corpo;
  std::vector<std::string> rels;
  for (const Json& x : r.corpo["robos"]) rels.push_back(x["rel"]);
  EXPECT_EQ(rels, std::vector<std::string>{"Tarvelon\\A.ex5"});

  // Removing: nothing behind a link moves; the others go as asked.
  r = post("/api/robos/remover", Json{{"robos", {"Fora\\canario.ex5", "Tarvelon/Link.ex5", "Tarvelon/A.ex5"}}});
  ASSERT_EQ(r.status, 200) << r.corpo;
  // The real robot is removed although the two linked ones in the same request fail, so one
  // refusal does not hold back the rest.
  EXPECT_EQ(r.corpo["removidos"], (Json{"Tarvelon\\A.ex5"}));
  ASSERT_EQ(r.corpo["falharam"].size(), 2u) << r.corpo;
  EXPECT_EQ(r.corpo["falharam"][0]["robo"], "Fora\\canario.ex5");
  EXPECT_EQ(r.corpo["falharam"][1]["robo"], "Tarvelon\\Link.ex5");
  for (const Json& f : r.corpo["falharam"])
    EXPECT_NE(f["erro"].get<std::string>().find("passa por um link (atalho)"), std::string::npos) << f;
  EXPECT_EQ(apoio::ler(fora / "canario.ex5"), "canario");
  // The links themselves have to remain, as well as the file they lead to. Moving a link into the
  // bin would leave the outside file intact and still change what the user had set up.
  EXPECT_TRUE(fs::is_symlink(experts("T1") / "Fora"));
  for (const char* t : {"T1", "T2"}) {
    EXPECT_TRUE(fs::is_symlink(experts(t) / "Tarvelon/Link.ex5")) << t;
    const auto lixo = raiz / t / "MQL5/Tarvelon_lixeira";
    // Searches the whole bin of each terminal for the outside file's name. The folder exists at
    // this point because removing A created it, so the walk has something to go through.
    for (auto it = fs::recursive_directory_iterator(lixo); it != fs::recursive_directory_iterator(); ++it)
      EXPECT_NE(it->path().filename(), "canario.ex5") << it->path();
  }

  // Copying, installing over it and testing it are refused before any file
  // is touched.
  EXPECT_EQ(post("/api/robos/copiar", Json{{"rel", "Fora/canario.ex5"}}).erro(), por_link("Fora\\canario.ex5", "T1"));
  EXPECT_FALSE(fs::exists(experts("T2") / "Fora"));
  r = post("/api/robos/enviar", Json{{"arquivos", {{{"nome", "canario.ex5"}, {"conteudo", para_base64("troca")}}}},
                                     {"pasta", "Fora"},
                                     {"substituir", true}});
  ASSERT_EQ(r.status, 200) << r.corpo;
  EXPECT_EQ(r.corpo["instalados"], Json::array());
  EXPECT_EQ(r.corpo["erros"], (Json{{{"nome", "canario.ex5"}, {"erro", por_link("Fora\\canario.ex5", "T1")}}}));
  EXPECT_EQ(apoio::ler(fora / "canario.ex5"), "canario");
  const Json teste = {{"bateria", "pelo_link"}, {"simbolo", "EURUSD"}, {"periodo", "H1"}, {"inicio", "2021.01.01"},
                      {"fim", "2021.12.31"},    {"modelo", 1},         {"deposito", 1000}, {"alavancagem", 100}};
  for (const char* rel : {"Fora\\canario.ex5", "Tarvelon\\Link.ex5"}) {
    Json c = teste;
    c["robos"] = {rel};
    EXPECT_EQ(post("/api/robos/testar", c).erro(), por_link(rel, "T1"));
  }
  // The refused first tests did not even create a queue, so the path is checked before the
  // database is opened.
  EXPECT_FALSE(fs::exists(raiz / "dados/fila.db"));

  // A compile work folder behind a link: nothing is written behind it.
  apoio::PastaTemporaria obra;
  // The outside folder starts empty and stands in the place where sources are compiled. If the
  // server wrote its work files there, they would appear behind the link, which is what the last
  // check of this test looks for.
  fs::create_directory_symlink(obra.caminho(), experts("T1") / "Tarvelon_compilando");
  r = post("/api/robos/enviar",
           Json{{"arquivos", {{{"nome", "Novo.mq5"}, {"conteudo", para_base64("input int X = 1;\n")}}}}});
  ASSERT_EQ(r.status, 200) << r.corpo;
  EXPECT_EQ(r.corpo["erros"],
            (Json{{{"nome", "Novo.mq5"},
                   {"erro", "Novo.mq5: a pasta de compilacao Tarvelon_compilando passa por um link (atalho) dentro "
                            "da pasta Experts; apague o link para compilar"}}}));
  EXPECT_TRUE(fs::is_empty(obra.caminho()));
}

namespace {

/// The queue's and the library's rows, to show that a refused request left
/// them alone.
std::pair<std::size_t, std::size_t> fila_e_biblioteca(const apoio::PastaTemporaria& raiz) {
  // Counts rows straight from the two databases, without the server. Opening them creates missing
  // files, so this is for tests that have already filled both.
  return {Fila(raiz / "dados/fila.db").testes().size(), Biblioteca(raiz / "dados/biblioteca.db").buscar().linhas.size()};
}

/// One queued test and one library row, as a program folder in use holds.
void fila_e_biblioteca_em_uso(const apoio::PastaTemporaria& raiz) {
  Fila(raiz / "dados/fila.db").adicionar("em_uso", {inicial("A", 14, 1.5)});
  Biblioteca(raiz / "dados/biblioteca.db")
      .guardar({Json{{"teste", "x1"}, {"robo", "Tarvelon\\A.ex5"}, {"bateria", "b"}, {"ret_dd", 2.5}}});
}

}  // namespace

TEST_F(TelaReal, LixeirasQuePassamPorLinkRecusadasENadaForaMexido) {
  EXIGE_LINKS();
  const Json cfg = com_dois_terminais();
  apoio::escrever(experts("T1") / "Tarvelon/A.ex5", "ex5");
  apoio::escrever(raiz / "T1/MQL5/Tarvelon_lixeira/20250101_120000/Velho.ex5", "velho");
  // T2's robot bin and the tests' trash lead to folders outside the terminal
  // and the program: a batch and an item of the right names, and a file
  // that belongs to neither.
  apoio::PastaTemporaria fora;
  // The outside folder imitates the layout of both bins at once: one batch as the robot bin names
  // them and one item as the tests' bin does. Code that followed the links would recognise them
  // and have something to delete or restore.
  apoio::escrever(fora / "20250101_120000/R.ex5", "de fora");
  apoio::escrever(fora / "20250101_120000/servicos/robos.cpp", "nao e robo");
  apoio::escrever(fora / "20240101_000000/lixeira.json", "{\"testes\": []}");
  apoio::escrever(fora / "20240101_000000/relatorios/0_x.htm", "relatorio de fora");
  fs::create_directory_symlink(fora.caminho(), raiz / "T2/MQL5/Tarvelon_lixeira");
  fs::create_directory_symlink(fora.caminho(), raiz / "dados/lixeira_testes");
  fila_e_biblioteca_em_uso(raiz);
  abrir(cfg);

  const std::string fim = "; nada foi apagado nem restaurado. Apague o link e tente de novo";
  const std::string robos_ligada = "a lixeira de T2 (MQL5\\Tarvelon_lixeira) e um link (atalho) para outra pasta" + fim;
  R r = post("/api/robos/lixeira/apagar_de_vez", Json{{"lote", "todos"}});
  EXPECT_EQ(r.status, 400) << r.corpo;
  EXPECT_EQ(r.erro(), robos_ligada);
  // The batch name is a valid one and T1 has a real batch under it, yet the request is refused as
  // a whole. One linked bin is enough to stop the action for every terminal, which the check on
  // Velho.ex5 below confirms.
  EXPECT_EQ(post("/api/robos/lixeira/apagar_de_vez", Json{{"lote", "20250101_120000"}}).erro(), robos_ligada);
  EXPECT_EQ(post("/api/robos/restaurar", Json{{"lote", "20250101_120000"}}).erro(), robos_ligada);
  // The robot screen answers, with T1's bin only.
  r = get("/api/robos");
  ASSERT_EQ(r.status, 200) << r.corpo;
  // Listing is treated more gently than acting: T2's linked bin is left out and T1's is shown, so
  // the screen stays usable while the link exists.
  EXPECT_EQ(r.corpo["lixeira"], (Json{{{"lote", "20250101_120000"}, {"robos", {"Velho.ex5"}}}}));

  const std::string testes_ligada = "a pasta da lixeira de testes " + plataforma::texto_utf8(raiz / "dados/lixeira_testes") +
                                    " e um link (atalho) para outra pasta" + fim;
  r = post("/api/lixeira_testes/apagar_de_vez", Json{{"pasta", "todos"}});
  EXPECT_EQ(r.status, 400) << r.corpo;
  EXPECT_EQ(r.erro(), testes_ligada);
  EXPECT_EQ(post("/api/lixeira_testes/restaurar", Json{{"pasta", "20240101_000000"}}).erro(), testes_ligada);
  EXPECT_EQ(get("/api/lixeira_testes").erro(), testes_ligada);

  // Nothing outside moved, nor anything of the terminals, the queue and the library.
  EXPECT_EQ(apoio::ler(fora / "20250101_120000/R.ex5"), "de fora");
  EXPECT_EQ(apoio::ler(fora / "20250101_120000/servicos/robos.cpp"), "nao e robo");
  EXPECT_EQ(apoio::ler(fora / "20240101_000000/relatorios/0_x.htm"), "relatorio de fora");
  EXPECT_EQ(apoio::ler(raiz / "T1/MQL5/Tarvelon_lixeira/20250101_120000/Velho.ex5"), "velho");
  // A restore that followed T2's link would have placed this file in Experts, so its absence
  // covers the restore as the checks above cover deletion.
  EXPECT_FALSE(fs::exists(experts("T2") / "R.ex5"));
  EXPECT_TRUE(fs::is_symlink(raiz / "T2/MQL5/Tarvelon_lixeira"));
  EXPECT_TRUE(fs::is_symlink(raiz / "dados/lixeira_testes"));
  EXPECT_EQ(fila_e_biblioteca(raiz), (std::pair<std::size_t, std::size_t>{1, 1}));
}

#ifndef _WIN32  // bytes in a name are POSIX's; Windows names are UTF-16
TEST_F(TelaReal, NomesQueNaoSaoUtf8NaoDerrubamAsTelasNemOServidorMcp) {
  Json cfg = config_agente(raiz);
  apoio::terminal_substituto(raiz / "T1", RAPIDO);
  apoio::escrever(experts("T1") / "Tarvelon/A.ex5", "ex5");
  // The byte 0xff cannot occur in UTF-8, and 0xe9 followed by a slash is not a complete character
  // either. One name is spoilt in the file and the other in the folder, because a path can be
  // unreadable at any level.
  apoio::escrever(experts("T1") / "Rob\xff.ex5", "latin-1");
  apoio::escrever(experts("T1") / "pasta\xe9/B.ex5", "latin-1");
  apoio::escrever(raiz / "dados/walkforward/\xff.json", "{}");
  apoio::escrever(raiz / "dados/walkforward/ruim.json", "{}");
  apoio::escrever(raiz / "dados/robos_fonte/Rob\xff.mq5", "input int X = 1;\n");
  fila_e_biblioteca_em_uso(raiz);
  abrir(cfg);

  R r = get("/api/robos");
  ASSERT_EQ(r.status, 200) << r.corpo;
  ASSERT_EQ(r.corpo["robos"].size(), 1u) << r.corpo;
  EXPECT_EQ(r.corpo["robos"][0]["rel"], "Tarvelon\\A.ex5");
  // The folder with the unreadable name is missing from the list as well, so the counts describe
  // what the screen can show and address.
  EXPECT_EQ(r.corpo["pastas"], (Json{{{"pasta", "Tarvelon"}, {"robos", 1}, {"incompletos", 0}}}));
  r = get("/api/wf");
  ASSERT_EQ(r.status, 200) << r.corpo;
  ASSERT_EQ(r.corpo.size(), 1u) << r.corpo;  // the other plan's fault is its own entry
  EXPECT_EQ(r.corpo[0]["bateria"], "ruim");
  // A kept source of such a name is no robot to recompile.
  r = post("/api/robos/recompilar", Json{{"robos", "todos"}});
  ASSERT_EQ(r.status, 200) << r.corpo;
  EXPECT_EQ(r.corpo["recompilados"], Json::array());
  EXPECT_EQ(r.corpo["erros"], Json::array());

  // The AI tool server, the real program over standard input and output.
  const std::string chamadas =
      "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": \"robos\"}}\n"
      "{\"jsonrpc\": \"2.0\", \"id\": 2, \"method\": \"tools/call\", \"params\": {\"name\": \"walk_forward\"}}\n";
  const apoio::Resultado mcp = apoio::executar_com_entrada(
      {apoio::programa().string(), "mcp"}, chamadas, {{"TARVELON_RAIZ", plataforma::texto_utf8(raiz.caminho())}});
  EXPECT_EQ(mcp.status, 0) << mcp.erro;
  const std::vector<std::string> linhas = dividir(mcp.saida, "\n");
  // Each request is answered on a line of its own, and the newline after the second answer leaves
  // an empty third piece when the text is split. A stray message on standard output would change
  // this count.
  ASSERT_EQ(linhas.size(), 3u) << mcp.saida;
  const Json robos_ = ler_json(linhas[0]), wf = ler_json(linhas[1]);
  // A failed call would carry an error in place of a result. The second answer is checked
  // separately below, so a fault in one tool is not hidden by the other.
  ASSERT_TRUE(robos_.contains("result")) << linhas[0];
  const std::string texto = robos_["result"]["content"][0]["text"];
  EXPECT_EQ(texto.rfind("1 robo(s) instalado(s) (mostrando 1); MT5 de teste: 1\n", 0), 0u) << texto;
  EXPECT_NE(texto.find("Tarvelon\\A.ex5"), std::string::npos) << texto;
  ASSERT_TRUE(wf.contains("result")) << linhas[1];
  EXPECT_NE(wf["result"]["content"][0]["text"].get<std::string>().find("ruim"), std::string::npos) << linhas[1];

  // Nothing acted on them, nor on the queue and the library.
  EXPECT_EQ(apoio::ler(experts("T1") / "Rob\xff.ex5"), "latin-1");
  EXPECT_EQ(apoio::ler(experts("T1") / "pasta\xe9/B.ex5"), "latin-1");
  EXPECT_EQ(apoio::ler(raiz / "dados/walkforward/\xff.json"), "{}");
  EXPECT_TRUE(fs::exists(raiz / "dados/robos_fonte/Rob\xff.mq5"));
  EXPECT_EQ(fila_e_biblioteca(raiz), (std::pair<std::size_t, std::size_t>{1, 1}));
}
#endif

TEST_F(TelaReal, ValoresDeDinheiroSemSentidoRecusadosNasDuasRotasPelaMesmaRegra) {
  // A start test run by the real agent on a stand-in terminal.
  apoio::terminal_substituto(raiz / "T1", RAPIDO);
  apoio::escrever(raiz / "T1/MQL5/Experts/Tarvelon/Gerado.ex5", "robo");
  const Json cfg = config_agente(raiz);
  apoio::escrever(raiz / "agente.json", escrever_json(cfg));
  Fila(raiz / "dados/fila.db").adicionar("inicial", {inicial("Gerado", 14, 1.5)});
  const apoio::Resultado agente =
      apoio::executar({apoio::programa().string(), "rodar"}, {{"TARVELON_RAIZ", raiz.caminho().string()}}, {}, 240);
  ASSERT_EQ(agente.status, 0) << agente.erro;
  abrir(cfg);
  R r = get("/api/novo");
  ASSERT_EQ(r.corpo["bases"].size(), 1u) << r.corpo;
  const std::string base = r.corpo["bases"][0]["id"];

  // Numbers the requests so that each gets a battery name of its own. `bateria` keeps the name
  // last used, by whichever of the two helpers ran last, and `guardado` below reads exactly that
  // battery, so it must be called before the next request.
  int n = 0;
  std::string bateria;  // of the last request
  auto novo = [&](const Json& deposito) {
    bateria = "n" + std::to_string(++n);
    return post("/api/novo/enviar",
                Json{{"base", base}, {"pedido", {{"tipo", "backtest"}, {"bateria", bateria}, {"deposito", deposito}}}});
  };
  auto testar = [&](const Json& deposito, const Json& alavancagem) {
    bateria = "t" + std::to_string(++n);
    return post("/api/robos/testar", Json{{"robos", {"Tarvelon\\Gerado.ex5"}},
                                          {"bateria", bateria},
                                          {"simbolo", "EURUSD"},
                                          {"periodo", "H1"},
                                          {"inicio", "2021.01.01"},
                                          {"fim", "2021.12.31"},
                                          {"modelo", 1},
                                          {"deposito", deposito},
                                          {"alavancagem", alavancagem}});
  };
  const std::string fora_dep = "configuracao do teste invalida: deposito deve ser um numero maior que 0 e de no maximo "
                               "1000000000: ";
  const std::string fora_alav = "configuracao do teste invalida: alavancagem deve ser um numero inteiro de 1 a 10000: ";
  // (deposit, its text in the refusal)
  const std::vector<std::pair<Json, std::string>> depositos_ruins = {
      {-5, "-5"},          {0, "0"},         {1e308, "1e+308"},          {ler_json("1000000000000000000000000000000"), "1e+30"},
      {true, "True"},      {"abc", "abc"},   {1000000001, "1000000001"}, {"-0,5", "-0,5"},
      {nullptr, "None"},
  };
  for (const auto& [d, texto_d] : depositos_ruins) {
    SCOPED_TRACE(escrever_json(d));
    // Both routes refuse the same values, but the first gives one fixed message while the second
    // names the limits and shows the value.
    EXPECT_EQ(novo(d).erro(), "modelo ou deposito invalido");
    EXPECT_EQ(testar(d, 100).erro(), fora_dep + texto_d);
  }
  const std::vector<std::pair<Json, std::string>> alavancagens_ruins = {
      {-5, "-5"}, {0, "0"}, {true, "True"}, {2.5, "2.5"}, {10001, "10001"}, {"1:100", "1:100"}, {nullptr, "None"},
  };
  for (const auto& [a, texto_a] : alavancagens_ruins) {
    SCOPED_TRACE(escrever_json(a));
    EXPECT_EQ(testar(1000, a).erro(), fora_alav + texto_a);
  }
  // Nothing of them was queued.
  Fila fila(raiz / "dados/fila.db");
  // Only the start test is left, so none of the refused requests reached the queue, including
  // those whose other fields were all valid.
  EXPECT_EQ(fila.testes().size(), 1u);

  // Sensible values pass both routes, and are stored as numbers.
  auto guardado = [&](const char* campo) {
    const auto t = fila.testes(bateria);
    // Gives a readable marker unless the battery holds exactly one test. A request that was
    // accepted but found its test already queued would leave the battery empty and show up here.
    return t.size() == 1 ? ler_json(t[0]["spec"].get<std::string>())[campo] : Json("(nenhum teste)");
  };
  // 1e9 is the limit itself and passes, while 1000000001 was refused above. The text with a
  // decimal comma must be stored as the number 10000.5.
  for (const auto& [d, valor] : std::vector<std::pair<Json, double>>{{1000, 1000}, {"10000,50", 10000.5}, {1e9, 1e9},
                                                                      {0.01, 0.01}}) {
    SCOPED_TRACE(escrever_json(d));
    r = novo(d);
    EXPECT_EQ(r.status, 200) << r.corpo;
    EXPECT_EQ(guardado("deposito"), valor);
    r = testar(d, 100);
    EXPECT_EQ(r.status, 200) << r.corpo;
    EXPECT_EQ(guardado("deposito"), valor);
  }
  // 1 and 10000 are the two ends of the allowed range. The last is sent as a decimal with no
  // fraction and accepted as a whole number, unlike the 2.5 refused above.
  for (const auto& [a, valor] : std::vector<std::pair<Json, int>>{{1, 1}, {"500", 500}, {10000.0, 10000}}) {
    r = testar(1000, a);
    EXPECT_EQ(r.status, 200) << r.corpo;
    EXPECT_EQ(guardado("alavancagem"), valor);
  }

  // A start test whose robot now lies behind a link is not built on.
  if (apoio::links_disponiveis()) {
    apoio::PastaTemporaria fora;
    // The robot's folder is moved out and a link is left in its place, so the path still leads to
    // the same file. Only the link in between is new, and that is what both routes must refuse,
    // the preview included.
    fs::rename(experts("T1") / "Tarvelon", fora / "Tarvelon");
    fs::create_directory_symlink(fora / "Tarvelon", experts("T1") / "Tarvelon");
    EXPECT_EQ(novo(1000).erro(), por_link("Tarvelon\\Gerado.ex5", "T1"));
    EXPECT_EQ(post("/api/novo/previa", Json{{"base", base}, {"pedido", {{"tipo", "backtest"}, {"bateria", "x"}}}}).erro(),
              por_link("Tarvelon\\Gerado.ex5", "T1"));
  }
}

TEST(TelaBytes, Base64Estrito) {
  // Null, false and empty text all mean that nothing was sent, and give empty bytes. Deciding
  // whether emptiness is a fault is left to the caller, as with the upload that answers "arquivo
  // vazio".
  EXPECT_EQ(App::_bytes(nullptr), "");
  EXPECT_EQ(App::_bytes(false), "");
  EXPECT_EQ(App::_bytes(""), "");
  // One, two and three bytes cover the three endings of base64: two padding signs, one, and none.
  EXPECT_EQ(App::_bytes("eA=="), "x");
  EXPECT_EQ(App::_bytes("eHk="), "xy");
  EXPECT_EQ(App::_bytes("eHl6"), "xyz");
  // Many decoders accept some of these, for example by skipping blanks or supplying the missing
  // padding. Here each must throw: incomplete groups, a line break, a space, data after the
  // padding, padding at the start or without enough data, and a letter outside the alphabet.
  for (const char* ruim : {"eA", "eA=\n", "e A=", "eA==eA==", "=eA=", "eA=x", "e===", "éA=="})
    EXPECT_THROW(App::_bytes(ruim), ErroDoPedido) << ruim;
}
