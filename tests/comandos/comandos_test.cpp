// The agent commands, through the real program: each run is `tarvelon
// <command>` as a child in a temporary program folder (TARVELON_RAIZ), read
// back through its standard output and error, its exit status and the files
// it leaves. The queue rows and reports a command reads are written by the
// test itself (the queue's clock faked so the rows carry chosen end times),
// except for the walk-forward, which the agent runs on stand-in terminals.
#include "quorvex/comandos/comandos.hpp"
#include "quorvex/web/tela.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/sistema_falso.hpp"
#include "quorvex/execucao/memoria.hpp"
#include "quorvex/execucao/saude.hpp"
#include "quorvex/nucleo/banco.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/sistema.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/resultados/biblioteca.hpp"
#include "quorvex/resultados/walkforward.hpp"
#include "quorvex/servicos/termos.hpp"
#include "quorvex/testes/fila.hpp"
#include "quorvex/testes/teste.hpp"

using namespace quorvex;
namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------- fixtures

struct Relogio : plataforma::SistemaNativo {
  // 1718000000 is 06:13:20 UTC on that day. The value moves only when a test adds to it, as
  // `feito` does, so the durations and run dates of the rows written here are exact. It rules this
  // process only: the program runs as a child and reads the real clock.
  double t = 1718000000.0;  // 2024-06-10
  double agora() override { return t; }
};

// One row of the report's deals table. A trade takes two of them: the "in" row carries a profit of
// 0 and the "out" row carries the trade's whole result.
struct Lance {
  std::string hora;     // "2021.03.01 10:15:00"
  std::string tipo;     // "buy" / "sell"
  std::string direcao;  // "in" / "out"
  double lucro = 0.0;
};

std::string num2(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

// A tester .htm report (UTF-16LE with mark) whose server line names `build`.
std::string relatorio_htm(int build, const std::vector<Lance>& negocios) {
  // Both tables are spelled out by hand, with commission and swap at 0.00 in each row. That is why
  // the tally test can expect a swap total of exactly 0.0. An empty `negocios` still gives a
  // report with its deposit row but no trade, which the analyses must leave out.
  std::string h =
      "<html><head><title>Strategy Tester Report</title></head><body>\r\n<table>\r\n"
      "<tr><td colspan=\"13\"><b>Strategy Tester Report</b></td></tr>\r\n"
      "<tr><td colspan=\"13\"><b>Corretora-Demo (Build " +
      std::to_string(build) +
      ")</b></td></tr>\r\n"
      "<tr><td>Expert:</td><td><b>Robo</b></td></tr>\r\n<tr><td>Symbol:</td><td>EURUSD</td></tr>\r\n"
      "</table>\r\n<table>\r\n"
      "<tr><th colspan=\"13\"><b>Deals</b></th></tr>\r\n<tr><td>Time</td><td>Deal</td><td>Symbol</td><td>Type</td>"
      "<td>Direction</td><td>Volume</td><td>Price</td><td>Order</td><td>Commission</td><td>Swap</td><td>Profit</td>"
      "<td>Balance</td><td>Comment</td></tr>\r\n"
      "<tr><td>2021.01.01 00:00:00</td><td>1</td><td></td><td>balance</td><td></td><td></td><td></td><td></td>"
      "<td>0.00</td><td>0.00</td><td>10 000.00</td><td>10 000.00</td><td></td></tr>\r\n";
  // Starts from the same 10 000.00 that the balance row above shows, so the running balance agrees
  // with the profits. For results of 26, 26 and -30 the last cell reads 10022.00.
  double saldo = 10000;
  // Deal 1 is the balance row already written, so the first deal of the list is number 2. The same
  // number also serves as the order number.
  int n = 2;
  for (const auto& d : negocios) {
    saldo += d.lucro;
    h += "<tr><td>" + d.hora + "</td><td>" + std::to_string(n) + "</td><td>EURUSD</td><td>" + d.tipo + "</td><td>" +
         d.direcao + "</td><td>1.00</td><td>1.1</td><td>" + std::to_string(n) + "</td><td>0.00</td><td>0.00</td><td>" +
         num2(d.lucro) + "</td><td>" + num2(saldo) + "</td><td></td></tr>\r\n";
    ++n;
  }
  h += "</table></body></html>\r\n";
  // The two bytes FF FE are the UTF-16LE mark. They are put in front after the conversion, because
  // they are already bytes of the target encoding and would be mangled if converted with the text.
  return "\xFF\xFE" + utf8_para_utf16le(h);
}

// `n` trades, one a day from 2021.01.04, results following `semente`.
std::vector<Lance> negocios(int n, int semente) {
  // Everything follows from `n` and `semente`, so two calls with the same pair give the same
  // report. Tests that need different results from the same robot change only the seed.
  std::vector<Lance> v;
  for (int i = 0; i < n; ++i) {
    // Days run from 1 to 28 so that each month has them: i = 0 is 2021.01.01, i = 27 is 2021.01.28
    // and i = 28 is 2021.02.01. Past 336 trades (12 times 28) the dates would start over from
    // January; the longest list made here has 250.
    int dia = i % 28 + 1, mes = (i / 28) % 12 + 1;
    char e[32], s[32];
    // The entry hour lies between 8 and 16, so it always comes before the exit at 18:00 on the
    // same day.
    std::snprintf(e, sizeof e, "2021.%02d.%02d %02d:00:00", mes, dia, 8 + (i + semente) % 9);
    std::snprintf(s, sizeof s, "2021.%02d.%02d 18:00:00", mes, dia);
    // With seed 1 the remainders for i = 0, 1, 2 are 3, 0 and 7, giving 26, 26 and -30. Since 7
    // and 10 share no factor, ten trades in a row hold six winners and four losers whatever the
    // seed, so no run of ten is all wins or all losses.
    double r = ((i * 7 + semente * 13) % 10) < 6 ? 25.0 + semente : -30.0;
    v.push_back({e, "buy", "in", 0});
    v.push_back({s, "sell", "out", r});
  }
  return v;
}

// An optimization sheet of `n` passes: pass i has a recovery factor of
// i/100, so the best three by "recuperacao" are the last three.
std::string planilha_xml(int n) {
  // The cell type is passed in because the header cells are texts while the values of the passes
  // are numbers.
  auto celula = [](const std::string& tipo, const std::string& v) {
    return "<Cell><Data ss:Type=\"" + tipo + "\">" + v + "</Data></Cell>";
  };
  std::string x = "<?xml version=\"1.0\"?>\r\n<Workbook><Worksheet><Table>\r\n<Row>";
  for (const char* c : {"Pass", "Result", "Profit", "Expected Payoff", "Profit Factor", "Recovery Factor",
                        "Sharpe Ratio", "Custom", "Equity DD %", "Trades", "Periodo"})
    x += celula("String", c);
  x += "</Row>\r\n";
  for (int i = 0; i < n; ++i) {
    // Profits cycle between -300 and 699 and follow a different order from the recovery factor. A
    // choice made by profit would therefore pick other passes than one made by recovery.
    double lucro = (i * 37) % 1000 - 300;
    // The eleven cells must follow the header's order. Pass 499, for example, gets recovery 4.99,
    // 599 trades and Periodo 509, the last value of the range that `teste` declares.
    x += "<Row>" + celula("Number", std::to_string(i)) + celula("Number", num2(10000 + lucro)) +
         celula("Number", num2(lucro)) + celula("Number", num2(lucro / 100)) +
         celula("Number", num2(1 + (i % 50) / 100.0)) + celula("Number", num2(i / 100.0)) +
         celula("Number", "0.5") + celula("Number", "0") + celula("Number", "5.5") +
         celula("Number", std::to_string(100 + i)) + celula("Number", std::to_string(10 + i)) + "</Row>\r\n";
  }
  return x + "</Table></Worksheet></Workbook>\r\n";
}

// Builds the usual one-year EURUSD test. `i` goes into the parameter `n`, so tests that are
// otherwise alike become separate rows of the queue. A nonzero `otimizacao` makes it an
// optimization and adds the Periodo range of 10 to 509 in steps of 1, 500 values, matching a sheet
// of 500 passes from `planilha_xml`.
TesteMT5 teste(const std::string& robo, const std::string& rotulo, int i = 0, std::int64_t otimizacao = 0) {
  CamposTeste c;
  c.robo = robo + ".ex5";
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2021.01.01";
  c.fim = "2021.12.31";
  c.modelo = 1;
  c.rotulo = rotulo;
  c.parametros["n"] = Json(i);
  if (otimizacao) c.parametros["Periodo"] = Faixa{Json(10), Json(1), Json(509)};
  c.otimizacao = otimizacao;
  return TesteMT5(c);
}

// The whole standard error expected from the commands that need the agent's lock while another
// process holds it. Here that means `rodar` during a held pause and `diagnostico`.
const char* const JA_RODANDO =
    "Ja existe um agente rodando neste PC. Feche a outra janela do agente ou espere ela terminar.\n";

// Shared by the tests that start the program. A test prepares the queue and files in `raiz`, runs
// commands there, then opens the queue or the files again to see what was left. The child starts
// in `outra`, so relative paths on the command line are shown to be taken from the program folder
// and not from the current one.
struct Comandos : ::testing::Test {
  apoio::PastaTemporaria raiz;   // the program folder
  apoio::PastaTemporaria outra;  // where the program is started from
  Relogio relogio;               // the end times of the rows this test writes

  // The fake clock is a member of the fixture, so it must be installed after the fixture exists
  // and uninstalled in TearDown before the fixture is destroyed. Otherwise the process would keep
  // a pointer to a dead object.
  void SetUp() override { plataforma::usar_sistema(&relogio); }
  void TearDown() override { plataforma::usar_sistema(nullptr); }

  // Puts the program's own path in front, so that a test writes only the command and its options.
  std::vector<std::string> args(std::vector<std::string> a) {
    a.insert(a.begin(), apoio::programa().string());
    return a;
  }
  apoio::Ambiente amb() { return {{"TARVELON_RAIZ", raiz.caminho().string()}}; }
  // The time limit is in seconds. Tests whose command really runs terminals or measures raise it
  // to 240.
  apoio::Resultado rodar(std::vector<std::string> a, double limite_s = 120) {
    return apoio::executar(args(std::move(a)), amb(), outra.caminho(), limite_s);
  }

  // Opens the queue file anew on each call, so the rows read are those the child program has just
  // left. The object lives only as long as the pointer the caller keeps, often a single
  // expression.
  std::unique_ptr<Fila> fila() { return std::make_unique<Fila>(raiz / "dados/fila.db", 2, 30.0); }

  // Queues `t` in `bateria`, runs it for `segundos` and finishes it with a
  // report holding `bytes` (none written when empty) under the results folder.
  std::string feito(const std::string& bateria, const TesteMT5& t, const std::string& bytes,
                    const std::string& ext = ".htm", double segundos = 30) {
    // The count of 1 requires a test the queue does not have yet, and the next check requires that
    // no other test waits ahead of it. So call `feito` before queueing tests that are meant to
    // stay waiting; otherwise it would reserve one of those.
    auto f = fila();
    EXPECT_EQ(f->adicionar(bateria, {t}), 1);
    auto r = f->reservar("T1");
    EXPECT_TRUE(r && r->id == t.id());
    // The clock moves between the reservation and the end, so the row records a run of exactly
    // `segundos` seconds. Each call also leaves the clock later than before, which keeps the end
    // times of successive calls in order.
    relogio.t += segundos;
    fs::path rel = raiz / "dados/relatorios" / bateria / (t.id() + ext);
    // With empty `bytes` the row still says done and names a report path, but no file is there.
    // The library test uses this for a report that has vanished.
    if (!bytes.empty()) apoio::escrever(rel, bytes);
    f->concluir(*r, rel.string());
    return t.id();
  }

  // Replaces the whole of agente.json, so settings from an earlier call do not linger.
  void configurar(const Json& cfg) { apoio::escrever(raiz / "agente.json", escrever_json(cfg)); }

  // An empty `estado` is turned into no filter, so tests in every state are counted. A result of 0
  // does not tell an empty battery from one that does not exist; `bateria_existe` is there for
  // that.
  long contar(const std::string& bateria, const std::string& estado = "") {
    return static_cast<long>(
        fila()->testes(bateria, estado.empty() ? std::nullopt : std::optional<std::string>(estado)).size());
  }

  // Looks in the table of batteries itself, because a battery can exist without tests: importing
  // only tests already queued elsewhere creates one.
  bool bateria_existe(const std::string& nome) {
    banco::Conexao con(raiz / "dados/fila.db", 5);
    auto c = con.preparar("SELECT count(*) FROM baterias WHERE nome = ?");
    c.vincular(1, nome);
    c.passo();
    return c.inteiro(0) == 1;
  }

  // Waits until `cond` holds (checked every 50 ms) or `segundos` pass.
  static bool esperar(const std::function<bool()>& cond, double segundos) {
    // Uses the steady clock, so neither the fake clock nor a change of the system time can stretch
    // or cut the wait.
    auto fim = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
    while (std::chrono::steady_clock::now() < fim) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look after the deadline, so a condition that came true during the final 50 ms sleep
    // still counts, and a limit of 0 still checks once.
    return cond();
  }
};

// A helper process holding RAIZ/dados/agente.lock until `soltar` is called.
struct Trava {
  // Kept so that `soltar` and the destructor can write the release file, which is the only way the
  // helper is told to let go.
  fs::path pasta;
  std::unique_ptr<apoio::Processo> p;
  explicit Trava(const fs::path& raiz) : pasta(raiz) {
    // The lock is taken by a separate process so that the program meets it as it would meet
    // another running agent. The two sides talk through files: the helper creates trava_pronta
    // once it holds the lock and leaves when trava_soltar appears.
    p = std::make_unique<apoio::Processo>(std::vector<std::string>{
        apoio::substituto("segura_trava").string(), (raiz / "dados/agente.lock").string(),
        (raiz / "trava_pronta").string(), (raiz / "trava_soltar").string(), "120"});
    // The constructor returns only once the helper reports the lock as held. Without the wait, a
    // command started next could reach the lock first and the test would depend on timing.
    bool pronto = Comandos::esperar([&] { return fs::exists(raiz / "trava_pronta"); }, 30);
    EXPECT_TRUE(pronto) << p->erro();
  }
  void soltar() {
    apoio::escrever(pasta / "trava_soltar", "");
    // Waits for the helper to end, not just for the file to be written, so the lock is free when
    // this returns and the next command can take it.
    EXPECT_EQ(p->esperar(30), 0);
  }
  ~Trava() {
    // A test may leave early through a failed ASSERT without calling `soltar`. The release file is
    // then written here, so the helper does not outlive the test and keep files open in the
    // temporary folder.
    if (!fs::exists(pasta / "trava_soltar")) apoio::escrever(pasta / "trava_soltar", "");
    p->esperar(30);
  }
};

// One run of a table: the command line, then what it must give.
struct Caso {
  std::vector<std::string> argv;
  int status;
  std::string saida;  // the whole standard output
  std::string erro;   // the whole standard error
};

// Runs the rows in order on the same program folder, so each row sees what the earlier ones left.
// That is how the same command can be expected to queue 2 tests the first time and 0 the second.
// The checks do not stop at a failure, and the trace names the command line that failed. Both
// outputs are compared whole, so an extra warning fails the row.
void conferir(Comandos& f, const std::vector<Caso>& casos) {
  for (const Caso& c : casos) {
    SCOPED_TRACE(juntar(c.argv, " "));
    auto r = f.rodar(c.argv);
    EXPECT_EQ(r.status, c.status) << r.erro;
    EXPECT_EQ(r.saida, c.saida);
    EXPECT_EQ(r.erro, c.erro);
  }
}

// `extra` lands after the Deposit line, still inside the [Tester] section, so a test can add keys
// such as Optimization. The deposit of 5000 is checked after importing, to show that it comes from
// the file.
std::string arquivo_ini(const std::string& extra = "") {
  return "[Tester]\nExpert=Robo.ex5\nSymbol=EURUSD\nPeriod=H1\nFromDate=2020.01.01\nToDate=2020.12.31\nModel=1\n"
         "Deposit=5000\n" +
         extra;
}

}  // namespace

// ------------------------------------------------------------- queueing

TEST_F(Comandos, ImportarLeIniESetEFilaUmaVez) {
  apoio::escrever(raiz / "inis/a.ini", arquivo_ini("Optimization=1\n"));
  // Periodo carries start 10, step 5 and end 30, with Y marking it for optimization, so it must be
  // read back as a range. Lote is a plain value.
  apoio::escrever(raiz / "inis/a.set", "Lote=0.1\nPeriodo=10||10||5||30||Y\n");
  // This file has no .set of the same name beside it. The one in the sets folder must be used only
  // when --sets names that folder.
  apoio::escrever(raiz / "inis/b.ini", arquivo_ini());
  apoio::escrever(raiz / "sets/b.set", "Lote=0.3\n");
  // The rows build on each other. Patterns that match nothing are no error and count 0. A file
  // given both by name and by pattern is read twice, hence 2 read and 0 new for the battery
  // `outra`. Changing the model to 4, or taking inputs from another .set, makes a different test,
  // so those rows count as new even though the .ini files were already imported.
  conferir(*this, {
      {{"importar", "imp", "nada*.ini", "outra/*.ini"}, 0, "0 teste(s) lidos, 0 novo(s) na fila da bateria 'imp'\n", ""},
      {{"importar", "imp", "inis/*.ini"}, 0, "2 teste(s) lidos, 2 novo(s) na fila da bateria 'imp'\n", ""},
      {{"importar", "imp", "inis/?.ini"}, 0, "2 teste(s) lidos, 0 novo(s) na fila da bateria 'imp'\n", ""},
      // already queued under another battery: stays there
      {{"importar", "outra", "inis/a.ini", "inis/[a].ini"}, 0,
       "2 teste(s) lidos, 0 novo(s) na fila da bateria 'outra'\n", ""},
      {{"importar", "imp", "inis/*.ini", "--modelo", "7"}, 1, "", "Erro: modelo invalido: 7\n"},
      {{"importar", "imp4", "inis/*.ini", "--modelo", "4"}, 0, "2 teste(s) lidos, 2 novo(s) na fila da bateria 'imp4'\n",
       ""},
      {{"importar", "sets", "inis/b.ini", "--sets", "sets"}, 0, "1 teste(s) lidos, 1 novo(s) na fila da bateria 'sets'\n",
       ""},
      {{"importar", "x/y", "inis/a.ini"}, 1, "",
       "Erro: nome de bateria invalido (use so letras sem acento, numeros, _ e -, sem espacos): \"x/y\"\n"},
  });
  EXPECT_TRUE(bateria_existe("imp"));
  EXPECT_TRUE(bateria_existe("outra"));
  // The battery was created, but its test was already queued under `imp` and stayed there, so
  // `outra` is left empty.
  EXPECT_EQ(contar("outra"), 0);
  EXPECT_FALSE(bateria_existe("x/y"));
  auto imp = fila()->testes(std::string("imp"));
  ASSERT_EQ(imp.size(), 2u);
  // The `spec` column holds the test as JSON text. Rebuilding the test from it checks what the
  // agent would later read, not just what the command printed.
  TesteMT5 a = TesteMT5::de_dict(ler_json(imp[0]["spec"].get<std::string>()));
  TesteMT5 b = TesteMT5::de_dict(ler_json(imp[1]["spec"].get<std::string>()));
  EXPECT_EQ(a.rotulo, "a");
  EXPECT_EQ(a.otimizacao, 1);  // the .ini's own mode is kept
  ASSERT_TRUE(std::holds_alternative<Faixa>(a.parametros.at("Periodo")));
  EXPECT_EQ(b.rotulo, "b");
  EXPECT_TRUE(b.parametros.empty());  // no b.set beside it: no inputs, no message
  EXPECT_EQ(b.deposito, 5000.0);
  for (const Json& l : fila()->testes(std::string("imp4")))
    EXPECT_EQ(TesteMT5::de_dict(ler_json(l["spec"].get<std::string>())).modelo, 4);
  auto s = fila()->testes(std::string("sets"));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(std::get<Json>(TesteMT5::de_dict(ler_json(s[0]["spec"].get<std::string>())).parametros.at("Lote")), "0.3");  // .set values stay texts
}

// A file named as it is and not there, or not readable, is an error: nothing
// is queued and no battery is made, the queue left as it was.
TEST_F(Comandos, ImportarDeIniQueFaltaOuNaoSeLeFalhaSemCriarNada) {
  apoio::escrever(raiz / "inis/a.ini", arquivo_ini());
  // A folder with a name ending in .ini passes a check for existence but cannot be read as a file.
  // It covers the second kind of failure apart from the missing one.
  fs::create_directories(raiz / "outras/pasta.ini");
  ASSERT_EQ(rodar({"importar", "ja", "inis/a.ini"}).status, 0);
  // Taken after one successful import, so the queue file already exists and the later comparison
  // covers a real queue, not just an absent folder.
  const auto antes = apoio::retrato(raiz / "dados");
  const std::string FALTA = "Erro: arquivo .ini nao encontrado: inis/falta.ini\n";
  // The missing name stands alone, after a good file, before a pattern and with a model. In each
  // position the answer must be the same, so the files have to be checked before the first test is
  // queued.
  conferir(*this, {
      {{"importar", "b", "inis/falta.ini"}, 1, "", FALTA},
      {{"importar", "b", "inis/a.ini", "inis/falta.ini"}, 1, "", FALTA},
      {{"importar", "b", "inis/falta.ini", "inis/*.ini"}, 1, "", FALTA},
      {{"importar", "b", "inis/falta.ini", "--modelo", "4"}, 1, "", FALTA},
  });
  // Run apart from the table because the end of this message, with the path and the reason,
  // differs between systems. Only its start is compared; `rfind(x, 0) == 0` means "starts with x"
  // throughout these tests.
  const auto r = rodar({"importar", "b", "inis/a.ini", "outras/pasta.ini"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.saida, "");
  EXPECT_EQ(r.erro.rfind("Erro: nao foi possivel ler outras", 0), 0u) << r.erro;
  // Compared before the two checks below open the queue from this process, so the snapshot shows
  // only what the program did.
  EXPECT_EQ(apoio::retrato(raiz / "dados"), antes);
  EXPECT_FALSE(bateria_existe("b"));
  EXPECT_EQ(contar("ja"), 1);
}

TEST_F(Comandos, OtimizarContaCombinacoesERecusaPassoZero) {
  apoio::escrever(raiz / "inis/a.ini", arquivo_ini());
  auto json = [&](const std::string& nome, const std::string& texto) { apoio::escrever(raiz / nome, texto); };
  // P1 takes 10 values (1 to 10) and P2 takes 9 (10 to 50 in steps of 5), so 90 combinations.
  // Bounds written as texts must count like numbers.
  json("o90.json", R"({"ini": "inis/a.ini", "bateria": "opt", "rotulo": "grade",
                       "faixas": {"P1": [1, 1, 10], "P2": ["10", 5, "50"]}})");
  // Ranges that do not end on a whole step. The steps are rounded with halves going to the even
  // number, plus one for the start: 2.5 gives 2 and 3 values, 3.5 gives 4 and 5 values, 0.5 gives
  // 0 and 1 value. That makes 3 x 5 x 1 = 15. Plain truncation would give 12. With no label in the
  // file, the name of the .ini, `a`, is used.
  json("meios.json", R"({"ini": "inis/a.ini", "bateria": "opt",
                         "faixas": {"x": [0, 1, 2.5], "y": [0, 1, 3.5], "z": [0, 1, 0.5]}})");
  json("vazio.json", R"({"ini": "inis/a.ini", "bateria": "opt", "rotulo": "so", "faixas": {}, "modo": "genetica"})");
  // Begins with the UTF-8 mark that some editors write, which must not break the JSON. P1 appears
  // both as a range and as a fixed parameter, so the test can see which of the two is kept.
  json("gen.json", "\xEF\xBB\xBF" R"({"ini": "inis/a.ini", "bateria": "opt", "rotulo": "gen", "modo": "genetica",
                                     "faixas": {"P1": [1, 1, 3]}, "parametros": {"P1": 7, "Lote": 0.2}})");
  json("zero.json", R"({"ini": "inis/a.ini", "bateria": "opt", "faixas": {"P1": [1, 1, 3], "P2": [1, 0, 5]}})");
  json("semfaixas.json", R"({"ini": "inis/a.ini", "bateria": "opt"})");
  json("sembateria.json", R"({"ini": "inis/a.ini", "faixas": {"P1": [1, 1, 3]}})");
  json("modo.json", R"({"ini": "inis/a.ini", "bateria": "opt", "modo": "rapida", "faixas": {"P1": [1, 1, 3]}})");
  json("ruim.json", "{\"ini\": ");
  conferir(*this, {
      {{"otimizar", "o90.json"}, 0, "Otimizacao 'grade': 90 combinacoes (completa). Na fila.\n", ""},
      {{"otimizar", "o90.json"}, 0, "Otimizacao 'grade': 90 combinacoes (completa). Ja estava na fila.\n", ""},
      {{"otimizar", "meios.json"}, 0, "Otimizacao 'a': 15 combinacoes (completa). Na fila.\n", ""},
      {{"otimizar", "vazio.json"}, 0, "Otimizacao 'so': 1 combinacoes (genetica). Na fila.\n", ""},
      {{"otimizar", "gen.json"}, 0, "Otimizacao 'gen': 3 combinacoes (genetica). Na fila.\n", ""},
      {{"otimizar", "zero.json"}, 1, "", "A faixa de 'P2' tem passo 0: use um passo diferente de zero.\n"},
      {{"otimizar", "semfaixas.json"}, 1, "", "Erro: falta a chave 'faixas' no arquivo de otimizacao semfaixas.json\n"},
      {{"otimizar", "sembateria.json"}, 1, "",
       "Erro: falta a chave 'bateria' no arquivo de otimizacao sembateria.json\n"},
      {{"otimizar", "modo.json"}, 1, "", "Erro: modo deve ser 'completa' ou 'genetica': rapida\n"},
  });
  // Only the start of the message is checked, since the rest comes from the JSON parser and
  // describes where the text broke off.
  auto r = rodar({"otimizar", "ruim.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.erro.rfind("Erro: ", 0), 0u) << r.erro;
  auto r2 = rodar({"otimizar", "falta.json"});
  EXPECT_EQ(r2.status, 1);
  EXPECT_EQ(r2.saida, "");

  // Keyed by label because the rows are checked by name, not by order. The four accepted files
  // carry the labels grade, a, so and gen, so no two entries collide; the repeated o90.json added
  // no row.
  std::map<std::string, TesteMT5> por_rotulo;
  for (const Json& l : fila()->testes(std::string("opt"))) {
    TesteMT5 t = TesteMT5::de_dict(ler_json(l["spec"].get<std::string>()));
    por_rotulo.emplace(t.rotulo, t);
  }
  ASSERT_EQ(por_rotulo.size(), 4u);  // nothing of the refused files
  EXPECT_EQ(por_rotulo.at("grade").otimizacao, 1);
  EXPECT_EQ(por_rotulo.at("so").otimizacao, 0);  // empty ranges: a single test whatever the mode
  const TesteMT5& gen = por_rotulo.at("gen");
  // Genetic mode is stored as 2 and the complete one as 1, while 0 stands for a single test.
  EXPECT_EQ(gen.otimizacao, 2);
  EXPECT_EQ(std::get<Faixa>(gen.parametros.at("P1")), (Faixa{Json(1.0), Json(1.0), Json(3.0)}));  // the range wins
  EXPECT_EQ(std::get<Json>(gen.parametros.at("Lote")), 0.2);
}

TEST_F(Comandos, VariantesJuntamOPadraoDeCadaTeste) {
  apoio::escrever(raiz / "inis/a.ini", arquivo_ini());
  // The keys at the top are defaults and each entry overrides only what it names. Keys that begin
  // with an underscore are notes and must be ignored, both at the top and within an entry.
  apoio::escrever(raiz / "var.json", R"({"bateria": "var", "_comentario": "tres versoes", "ini": "inis/a.ini",
      "parametros": {"Lote": 0.1, "X": 1},
      "testes": [{"rotulo": "v1"}, {"rotulo": "v2", "parametros": {"Lote": 0.2}},
                 {"rotulo": "v3", "robo": "Copias\\Robo_v3.ex5", "_nota": "ignorada"}]})");
  apoio::escrever(raiz / "sem.json", R"({"bateria": "var", "ini": "inis/a.ini"})");
  apoio::escrever(raiz / "semb.json", R"({"testes": [{"ini": "inis/a.ini"}]})");
  // The first entry has no .ini of its own and the file gives no shared one, while the second
  // entry is good. It shows that a bad entry stops the good one too.
  apoio::escrever(raiz / "ruim.json", R"({"bateria": "var2", "testes": [{"rotulo": "v9"}, {"ini": "inis/a.ini"}]})");
  conferir(*this, {
      {{"variantes", "var.json"}, 0, "Bateria 'var': 3 teste(s), 3 novo(s) na fila\n", ""},
      {{"variantes", "var.json"}, 0, "Bateria 'var': 3 teste(s), 0 novo(s) na fila\n", ""},
      {{"variantes", "sem.json"}, 1, "", "Erro: falta a chave 'testes' no arquivo de variantes sem.json\n"},
      {{"variantes", "semb.json"}, 1, "", "Erro: falta a chave 'bateria' no arquivo de variantes semb.json\n"},
      // one entry without an .ini: nothing of the file is queued
      {{"variantes", "ruim.json"}, 1, "", "Erro: falta a chave 'ini' na descricao do teste\n"},
  });
  EXPECT_FALSE(bateria_existe("var2"));
  std::map<std::string, TesteMT5> v;
  for (const Json& l : fila()->testes(std::string("var"))) {
    TesteMT5 t = TesteMT5::de_dict(ler_json(l["spec"].get<std::string>()));
    v.emplace(t.rotulo, t);
  }
  ASSERT_EQ(v.size(), 3u);
  // v1 names no parameters, so it receives both shared ones, Lote and X.
  EXPECT_EQ(v.at("v1").parametros.size(), 2u);
  // an entry's own parametros replace the shared ones whole
  ASSERT_EQ(v.at("v2").parametros.size(), 1u);
  EXPECT_EQ(std::get<Json>(v.at("v2").parametros.at("Lote")), 0.2);
  EXPECT_EQ(v.at("v3").robo, "Copias\\Robo_v3.ex5");
  EXPECT_EQ(v.at("v1").robo, "Robo.ex5");
}

TEST_F(Comandos, ConfirmarEscolheOsMelhoresPasses) {
  TesteMT5 otim = teste("Robo", "grade", 0, 1);
  // This fills two of the three conditions for a source of confirmations: finished and an
  // optimization. The next two lines add tests that fail one condition each, a finished single
  // test and an optimization still waiting. Only one "500 combinacoes" line may therefore appear.
  feito("B", otim, planilha_xml(500), ".xml");
  feito("B", teste("Robo", "simples", 1), relatorio_htm(4000, negocios(3, 1)));
  fila()->adicionar("B", {teste("Robo", "esperando", 2, 1)});  // waiting: not considered
  // With --top 3 the passes 497, 498 and 499 win. Repeating the command queues nothing, but asking
  // for model 4 makes different tests, so the top 2 are queued again beside those of model 1. A
  // battery without a finished optimization succeeds with 0 and still gets its confirmation
  // battery created.
  conferir(*this, {
      {{"confirmar", "B", "--top", "3"}, 0,
       "grade: 500 combinacoes, 3 escolhidas por recuperacao\n"
       "3 teste(s) de confirmacao na fila (bateria 'B_confirma')\n",
       ""},
      {{"confirmar", "B", "--top", "3"}, 0,
       "grade: 500 combinacoes, 3 escolhidas por recuperacao\n"
       "0 teste(s) de confirmacao na fila (bateria 'B_confirma')\n",
       ""},
      {{"confirmar", "B", "--top", "2", "--modelo", "4"}, 0,
       "grade: 500 combinacoes, 2 escolhidas por recuperacao\n"
       "2 teste(s) de confirmacao na fila (bateria 'B_confirma')\n",
       ""},
      {{"confirmar", "B", "--top", "-1"}, 1, "", "--top precisa ser 0 ou mais (veio -1).\n"},
      {{"confirmar", "B", "--criterio", "lucros"}, 1, "",
       "Erro: criterio deve ser um de ['lucro', 'pf', 'recuperacao', 'sharpe']\n"},
      {{"confirmar", "B", "--top", "2", "--modelo", "9"}, 1, "", "Erro: modelo invalido: 9\n"},
      // no finished optimization: the criterion is never checked
      {{"confirmar", "nada", "--criterio", "lucros"}, 0, "0 teste(s) de confirmacao na fila (bateria 'nada_confirma')\n",
       ""},
  });
  EXPECT_TRUE(bateria_existe("nada_confirma"));
  std::vector<std::string> rotulos;
  for (const Json& l : fila()->testes(std::string("B_confirma"))) {
    TesteMT5 t = TesteMT5::de_dict(ler_json(l["spec"].get<std::string>()));
    EXPECT_EQ(t.otimizacao, 0);
    // Joins label, model and Periodo into one text that can be compared whole. Pass 497 had
    // Periodo 10 + 497, so its entry reads grade__passe497/1/507.
    rotulos.push_back(t.rotulo + "/" + std::to_string(t.modelo) + "/" + escrever_json(std::get<Json>(t.parametros.at("Periodo"))));
  }
  // Sorted so that the check does not depend on the order in which the confirmations were queued.
  std::sort(rotulos.begin(), rotulos.end());
  EXPECT_EQ(rotulos, (std::vector<std::string>{"grade__passe497/1/507", "grade__passe498/1/508", "grade__passe498/4/508",
                                                "grade__passe499/1/509", "grade__passe499/4/509"}));
}

// ------------------------------------------------------------- tally, library, filter, panel

TEST_F(Comandos, ApurarGuardaEscreveMetricasEOBuildSoSobe) {
  // `feito` advances the clock by 30 s before it finishes the test, so the expected day is taken
  // at t + 30, the moment the row will carry.
  const std::string dia1 = plataforma::formatar_hora_local(relogio.t + 30, "%Y-%m-%d");
  std::string v = feito("velho", teste("Alpha", "a"), relatorio_htm(4000, negocios(5, 1)));
  relogio.t += 86400;
  const std::string dia2 = plataforma::formatar_hora_local(relogio.t + 30, "%Y-%m-%d");
  std::string o = feito("novo", teste("Robo", "otim", 9, 1), planilha_xml(4), ".xml");
  std::string n1 = feito("novo", teste("Alpha", "b", 1), relatorio_htm(4100, negocios(4, 2)));
  relogio.t += 86400;
  std::string n2 = feito("novo", teste("Beta", "c", 2), relatorio_htm(4000, negocios(6, 3)));
  // Here the test has already finished, so the clock itself holds its end time and nothing is
  // added.
  const std::string dia3 = plataforma::formatar_hora_local(relogio.t, "%Y-%m-%d");
  const fs::path rel = raiz / "dados/relatorios";
  const fs::path registro = raiz / "dados/versao_mt5.json";

  auto r = rodar({"apurar", "velho"});
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(r.saida, "1 teste(s) apurados -> " + (rel / "velho_metricas.csv").string() +
                         " (e 1 na biblioteca de resultados)\n");
  std::string reg = apoio::ler(registro);
  ASSERT_EQ(reg.rfind("{\"build\": 4000, \"quando\": \"", 0), 0u) << reg;
  // The time in the record comes from the child's real clock and cannot be known beforehand. Only
  // the length is compared, against a text with a time of the same form.
  EXPECT_EQ(reg.size(), std::string("{\"build\": 4000, \"quando\": \"2024-06-10 12:00\"}").size()) << reg;
  std::string csv = apoio::ler(rel / "velho_metricas.csv");
  ASSERT_EQ(csv.rfind("\xEF\xBB\xBFteste;bateria;robo;simbolo;periodo;inicio;fim;rodado_em;build_mt5;swap_total;"
                      "lucro_sem_swap;segundos;trades;lucro;",
                      0),
            0u)
      << csv;
  // These columns must not reach the metrics file. The leading semicolon makes the search match
  // the start of a column name.
  for (const char* fora : {";parametros", ";relatorio", ";modelo", ";servidor"}) EXPECT_EQ(csv.find(fora), std::string::npos);
  auto linhas = dividir(csv, "\r\n");
  ASSERT_EQ(linhas.size(), 3u) << csv;  // header, one row, the final line end
  EXPECT_EQ(linhas[1].rfind(v + ";velho;Alpha.ex5;EURUSD;H1;", 0), 0u) << linhas[1];
  // The three fields in a row are the run day, the build and the swap total, so this also pins
  // their order.
  EXPECT_NE(linhas[1].find(";" + dia1 + ";4000;0.0;"), std::string::npos) << linhas[1];
  EXPECT_EQ(linhas[2], "");

  // Two builds, three days: the days and builds warnings, and the update.
  r = rodar({"apurar", "novo"});
  EXPECT_EQ(r.status, 0) << r.erro;
  // Read from the record as it stood before the second tally, because the notice quotes the time
  // at which the earlier build was last seen.
  const std::string quando = ler_json(reg)["quando"].get<std::string>();
  const std::string aviso = "O MT5 foi atualizado: versao 4000 (vista ate " + quando +
                            ") -> 4100. Testes de antes e de depois da atualizacao podem dar resultados diferentes; "
                            "para comparar, rode de novo os testes antigos.";
  // The order of the lines matters as much as their text: the optimization's file first, then the
  // warnings about days, builds and the update, and the count last. The battery has three finished
  // tests but counts 2, since an optimization is exported to its own file and not tallied.
  EXPECT_EQ(r.saida, "Otimizacao " + o + ": combinacoes -> " + (rel / "novo" / (o + ".csv")).string() + "\n" +
                         "ATENCAO: estes testes rodaram em dias diferentes (" + dia2 + ", " + dia3 +
                         "). O swap da corretora pode ter mudado entre um dia e outro: compare tambem o "
                         "'lucro_sem_swap'.\n"
                         "ATENCAO: estes testes rodaram em versoes diferentes do MT5 (4000, 4100). Uma atualizacao do "
                         "MT5 pode mudar o resultado sem o robo mudar.\n"
                         "ATENCAO: " +
                         aviso + "\n2 teste(s) apurados -> " + (rel / "novo_metricas.csv").string() +
                         " (e 2 na biblioteca de resultados)\n");
  EXPECT_TRUE(fs::exists(rel / "novo" / (o + ".csv")));
  // The last test to run used build 4000, yet the record holds 4100: the highest build seen is
  // kept, not the most recent one.
  EXPECT_EQ(ler_json(apoio::ler(registro))["build"], 4100);
  std::string avisos = apoio::ler(raiz / "logs/AVISOS.txt");
  EXPECT_NE(avisos.find("  " + aviso + "\r\n"), std::string::npos) << avisos;

  // An old battery tallied again is no downgrade: no notice, the record stays.
  const std::string antes = apoio::ler(registro);
  r = rodar({"apurar", "velho"});
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(r.saida.find("ATENCAO"), std::string::npos) << r.saida;
  // The whole text is compared, so not even the time in the record may be refreshed by a battery
  // run on a lower build.
  EXPECT_EQ(apoio::ler(registro), antes);
  // The same build again: no notice either.
  r = rodar({"apurar", "novo"});
  EXPECT_EQ(r.saida.find("O MT5 foi atualizado"), std::string::npos) << r.saida;
  EXPECT_EQ(ler_json(apoio::ler(registro))["build"], 4100);
  EXPECT_EQ(apoio::ler(raiz / "logs/AVISOS.txt"), avisos);

  // An unknown battery: nothing stored, the record untouched, a file with no rows.
  r = rodar({"apurar", "nenhuma", "--saida", ""});
  EXPECT_EQ(r.saida, "0 teste(s) apurados -> " + (rel / "nenhuma_metricas.csv").string() +
                         " (e 0 na biblioteca de resultados)\n");
  // Without rows there are no column names either: the file is the UTF-8 mark and one line end. An
  // empty --saida falls back to the usual path.
  EXPECT_EQ(apoio::ler(rel / "nenhuma_metricas.csv"), "\xEF\xBB\xBF\r\n");
  r = rodar({"apurar", "velho", "--saida", "sub/pasta/m.csv"});
  EXPECT_EQ(r.status, 0) << r.erro;
  // Only the header line is compared. The file being there at all shows that the two folders of
  // the path, which did not exist, were created.
  EXPECT_EQ(apoio::ler(raiz / "sub/pasta/m.csv").substr(0, csv.find("\r\n")), csv.substr(0, csv.find("\r\n")));

  // A battery name that would lead outside the results folder is refused first.
  r = rodar({"apurar", "../fora"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.saida, "");
  EXPECT_EQ(r.erro, "nome de bateria invalido (use so letras sem acento, numeros, _ e -, sem espacos): \"../fora\"\n");
  // This is where the name would have led: one level up from the results folder, into dados.
  EXPECT_FALSE(fs::exists(raiz / "dados/fora_metricas.csv"));

  // The three single tests, each stored once although both batteries were tallied twice. The
  // optimization is not in the library.
  EXPECT_EQ(Biblioteca(raiz / "dados/biblioteca.db").ids().size(), 3u);
  (void)n1;
  (void)n2;
}

TEST_F(Comandos, ApurarSemBuildNaoTocaORegistro) {
  // A record that is not JSON counts as none; a row without a build leaves it.
  apoio::escrever(raiz / "dados/versao_mt5.json", "lixo");
  // A server line that reads "Build 0" stands for a report without a known build.
  std::string h = relatorio_htm(0, negocios(2, 1));
  feito("b", teste("Alpha", "a"), h);
  auto r = rodar({"apurar", "b"});
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(r.saida.find("ATENCAO"), std::string::npos);
  EXPECT_EQ(apoio::ler(raiz / "dados/versao_mt5.json"), "lixo");
}

TEST_F(Comandos, BibliotecaFiltroEPainel) {
  // An empty library first.
  conferir(*this, {{{"biblioteca"}, 0, "0 resultado(s)\n", ""}});
  auto r = rodar({"biblioteca", "--saida", "vazia.csv"});
  EXPECT_EQ(r.status, 0) << r.erro;
  // Unlike the metrics file of an empty battery, the export of an empty library still has its
  // header, since its columns are fixed.
  EXPECT_EQ(apoio::ler(raiz / "vazia.csv"), "\xEF\xBB\xBF" + juntar(biblioteca::COLUNAS, ";") + "\r\n");

  // The robot's path holds the name twice in different case, for the search below. Its 250 trades
  // are above the filter's default of 200, while the two Beta tests, with 3 and 4, are far below.
  feito("B", teste("Experts\\ALPHA\\Alpha", "a"), relatorio_htm(4000, negocios(250, 1)));
  feito("B", teste("Beta", "b"), relatorio_htm(4000, negocios(3, 2)));
  feito("B_confirma", teste("Beta", "c"), relatorio_htm(4000, negocios(4, 3)));
  std::string perdido = feito("C", teste("Gama", "g"), "");  // its report is gone
  // One lost report must not stop the others: it gives a line of its own and the command still
  // succeeds. The limit of 2 applies to the rows of the table, not to the count of 3 printed above
  // it.
  r = rodar({"biblioteca", "--guardar-tudo", "--max", "2"});
  EXPECT_EQ(r.status, 0) << r.erro;
  auto l = dividir(r.saida, "\n");
  ASSERT_GE(l.size(), 5u) << r.saida;
  EXPECT_EQ(l[0].rfind("  C: nao deu para guardar (", 0), 0u) << r.saida;
  EXPECT_EQ(l[1], "3 teste(s) na biblioteca");
  EXPECT_EQ(l[2], "3 resultado(s)");
  // the table: a header and the first two rows, right-aligned under the names
  EXPECT_NE(l[3].find("rodado_em"), std::string::npos);
  EXPECT_NE(l[3].find("build_mt5"), std::string::npos);
  // Seven pieces: the notice, the two counts, the header, two rows and the empty text after the
  // last line end.
  ASSERT_EQ(l.size(), 7u) << r.saida;
  // Header and row have the same width because each column is padded on the left. The build is the
  // last column, so the row must end in its four digits.
  EXPECT_EQ(l[3].size(), l[4].size());
  EXPECT_EQ(l[4].substr(l[4].size() - 4), "4000");
  EXPECT_EQ(l[6], "");

  // The search ignores case and accepts part of the name or path. In the same way, the battery
  // filter `b` below finds both B and B_confirma, three results in all.
  r = rodar({"biblioteca", "--robo", "alp", "--saida", "alpha.csv"});
  EXPECT_EQ(dividir(r.saida, "\n")[0], "1 resultado(s)");
  std::string csv = apoio::ler(raiz / "alpha.csv");
  EXPECT_EQ(dividir(csv, "\r\n").size(), 3u) << csv;
  EXPECT_EQ(dividir(rodar({"biblioteca", "--bateria", "b"}).saida, "\n")[0], "3 resultado(s)");
  EXPECT_EQ(rodar({"biblioteca", "--max", "0"}).saida, "3 resultado(s)\n");
  r = rodar({"biblioteca", "--saida", "nao/existe.csv"});
  EXPECT_EQ(r.status, 1);
  // This command does not create folders for its export, unlike `apurar`. The failure must leave
  // no half-made path behind.
  EXPECT_FALSE(fs::exists(raiz / "nao"));

  // The catalogue touches nothing.
  r = rodar({"filtro", "--catalogo", "--saida", "x.csv"});
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(r.saida.rfind("Filtros disponiveis (em dados/filtro.json", 0), 0u) << r.saida;
  EXPECT_FALSE(fs::exists(raiz / "dados/filtro.json"));
  EXPECT_FALSE(fs::exists(raiz / "logs/filtro.txt"));
  EXPECT_FALSE(fs::exists(raiz / "x.csv"));

  r = rodar({"filtro", "--saida", "ok.csv"});
  EXPECT_EQ(r.status, 0) << r.erro;
  // The catalogue left no settings file, so this first real run is the one that writes the
  // defaults.
  EXPECT_TRUE(fs::exists(raiz / "dados/filtro.json"));
  EXPECT_EQ(r.saida.rfind("Filtro: min_trades=200, ", 0), 0u) << r.saida;
  EXPECT_NE(r.saida.find("Aprovados: "), std::string::npos);
  EXPECT_EQ(apoio::ler(raiz / "logs/filtro.txt"), apoio::texto_do_sistema(r.saida));  // the text and one line end
  EXPECT_EQ(apoio::ler(raiz / "ok.csv").rfind("\xEF\xBB\xBFteste;bateria;", 0), 0u);
  // the report is written before the export fails, and the text not printed
  fs::remove(raiz / "logs/filtro.txt");
  r = rodar({"filtro", "--saida", "nao/existe.csv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.saida, "");
  EXPECT_TRUE(fs::exists(raiz / "logs/filtro.txt"));

  // Removed so that its presence after `painel` shows that the panel writes the default filter on
  // its own.
  fs::remove(raiz / "dados/filtro.json");
  r = rodar({"painel"});
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(r.saida, "Painel pronto: " + (raiz / "painel.html").string() + "\n");
  std::string html = apoio::ler(raiz / "painel.html");
  EXPECT_NE(html.find("<html"), std::string::npos);
  EXPECT_NE(html.find("Alpha"), std::string::npos);
  EXPECT_TRUE(fs::exists(raiz / "dados/filtro.json"));
  (void)perdido;
}

// ------------------------------------------------------------- analyses

TEST_F(Comandos, AnalisarECarteira) {
  std::vector<std::string> alpha;
  // Three results of the same robot, with the same number of trades but different parameters and
  // seeds. They share one short name, so the report has to tell them apart.
  for (int i = 0; i < 3; ++i) alpha.push_back(feito("B1", teste("Experts\\Pasta\\Alpha", "al", i), relatorio_htm(4000, negocios(20, i))));
  std::string beta = feito("B1", teste("Robo.beta", "be"), relatorio_htm(4000, negocios(15, 4)));
  feito("B1", teste("Gama", "ga"), relatorio_htm(4000, {}));  // no trade
  feito("B1", teste("Robo", "otim", 0, 1), planilha_xml(3), ".xml");
  // The report goes through the tests by id. The first Alpha keeps the plain name and the later
  // ones get the last ten characters of their id, so the ids must be sorted to know which two
  // carry a suffix.
  std::sort(alpha.begin(), alpha.end());
  std::string b2 = feito("B2", teste("Alpha", "outra", 7), relatorio_htm(4000, negocios(12, 5)));
  // Together with Eps, which has no trade, this battery holds two finished tests but only one
  // usable in a portfolio, which is one too few.
  feito("B3", teste("Delta", "d"), relatorio_htm(4000, negocios(5, 1)));
  feito("B3", teste("Eps", "e"), relatorio_htm(4000, {}));
  auto fim10 = [](const std::string& id) { return id.substr(id.size() - 10); };

  auto r = rodar({"analisar", "B1", "--mc", "200"});
  ASSERT_EQ(r.status, 0) << r.erro;
  const fs::path log = raiz / "logs" / "analise_B1.txt";
  // what is printed is the report (with the system's line ends in the file) and where it went
  const std::string onde = "-> " + plataforma::texto_utf8(log) + "\n";
  // Guards the subtraction below: with a shorter output the position would wrap around to a huge
  // number and `substr` would throw.
  ASSERT_GE(r.saida.size(), onde.size());
  EXPECT_EQ(r.saida.substr(r.saida.size() - onde.size()), onde);
  const std::string txt = r.saida.substr(0, r.saida.size() - onde.size());
  // The file holds the report alone. The line that says where it went is only printed.
  EXPECT_EQ(apoio::ler(log), apoio::texto_do_sistema(txt));
  ASSERT_GE(txt.size(), 2u);
  EXPECT_EQ(txt.back(), '\n');  // exactly one line end after the report
  EXPECT_NE(txt[txt.size() - 2], '\n');
  ASSERT_EQ(txt.rfind("===== Alpha (20 trades)\nMonte Carlo (200 simulacoes, ", 0), 0u) << txt;
  EXPECT_NE(txt.find("\n\n===== Alpha [" + fim10(alpha[1]) + "] (20 trades)\n"), std::string::npos) << txt;
  EXPECT_NE(txt.find("\n\n===== Alpha [" + fim10(alpha[2]) + "] (20 trades)\n"), std::string::npos) << txt;
  EXPECT_NE(txt.find("\n\n===== Robo.beta (15 trades)\n"), std::string::npos) << txt;
  EXPECT_EQ(txt.find("Gama"), std::string::npos);
  EXPECT_EQ(txt.find("otim"), std::string::npos);
  // Each section opens with one run of five equals signs, and the search resumes after it. Four
  // sections remain of the six tests: the one without trades and the optimization are left out.
  size_t secoes = 0;
  for (size_t p = txt.find("====="); p != std::string::npos; p = txt.find("=====", p + 5)) ++secoes;
  EXPECT_EQ(secoes, 4u);
  // seed 0: the same text again
  EXPECT_EQ(rodar({"analisar", "B1", "--mc", "200"}).saida, r.saida);

  r = rodar({"analisar", "B1", "--robo", "PASTA", "--mc", "50"});
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(r.saida.find("beta"), std::string::npos);
  EXPECT_NE(r.saida.find("Monte Carlo (50 simulacoes"), std::string::npos);

  conferir(*this, {
      {{"analisar", "vazia"}, 0,
       "Nenhum teste simples feito nessa bateria.\n-> " + plataforma::texto_utf8(raiz / "logs" / "analise_vazia.txt") + "\n", ""},
      {{"analisar", "../../fora"}, 1, "",
       "nome de bateria invalido (use so letras sem acento, numeros, _ e -, sem espacos): \"../../fora\"\n"},
      {{"carteira", "B3"}, 1, "", "A carteira precisa de pelo menos 2 testes simples feitos.\n"},
      {{"carteira", "B1", "../x"}, 1, "",
       "nome de bateria invalido (use so letras sem acento, numeros, _ e -, sem espacos): \"../x\"\n"},
  });
  // An empty battery is an answer, not a failure: the sentence is also saved as that battery's
  // report.
  EXPECT_EQ(apoio::ler(raiz / "logs/analise_vazia.txt"),
            apoio::texto_do_sistema("Nenhum teste simples feito nessa bateria.\n"));
  EXPECT_FALSE(fs::exists(raiz / "logs/carteira_B3.txt"));

  // The Alpha of B2 joins the three of B1 instead of replacing one.
  r = rodar({"carteira", "B1", "B2"});
  ASSERT_EQ(r.status, 0) << r.erro;
  const fs::path cart = raiz / "logs" / "carteira_B1_B2.txt";
  EXPECT_EQ(apoio::texto_do_sistema(r.saida), apoio::ler(cart) + apoio::texto_do_sistema("-> " + plataforma::texto_utf8(cart) + "\n"));
  // The five are the three Alphas and Robo.beta of B1 plus the Alpha of B2; Gama has no trade and
  // does not count.
  EXPECT_EQ(r.saida.rfind("Carteira com 5 robos: ", 0), 0u) << r.saida;
  EXPECT_NE(r.saida.find("Alpha [" + fim10(b2) + "]"), std::string::npos) << r.saida;
  // a battery named twice adds nothing twice
  r = rodar({"carteira", "B2", "B3", "B2"});
  ASSERT_EQ(r.status, 0) << r.erro;
  // Alpha from B2 and Delta from B3. The file's name, however, keeps the batteries as they were
  // typed, repetition included.
  EXPECT_EQ(r.saida.rfind("Carteira com 2 robos: ", 0), 0u) << r.saida;
  EXPECT_TRUE(fs::exists(raiz / "logs/carteira_B2_B3_B2.txt"));

  // A report that cannot be read: nothing printed, nothing written.
  fs::remove(raiz / "dados/relatorios/B1" / (beta + ".htm"));
  // The earlier run left this file, so it has to go first; otherwise its absence afterwards could
  // not show that the failed run wrote nothing.
  fs::remove(log);
  r = rodar({"analisar", "B1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.saida, "");
  EXPECT_FALSE(fs::exists(log));
}

// A count of simulations past the bound is a usage error: nothing is read,
// computed or written (the largest would have asked for exabytes).
TEST_F(Comandos, AnalisarComMcAcimaDoMaximoEErroDeUsoSemRodarNada) {
  feito("B", teste("Alpha", "a"), relatorio_htm(4000, negocios(20, 1)));
  // The whole program folder is captured, so the comparison below also notices a new log, a
  // database file or a changed setting.
  const auto antes = apoio::retrato(raiz.caminho());
  // The first value past the limit, the first that no longer fits in 32 signed bits, and the
  // largest 64-bit signed integer. The last two show that the number is read wide enough to be
  // refused and not wrapped around.
  for (const std::string mc : {"1000001", "2147483648", "9223372036854775807"}) {
    SCOPED_TRACE(mc);
    const auto r = rodar({"analisar", "B", "--mc", mc});
    // Status 2 marks a command line that was never accepted; refusals made by a command that did
    // start give 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.saida, "");
    EXPECT_EQ(r.erro.rfind("uso: quorvex analisar [-h]", 0), 0u) << r.erro;
    EXPECT_NE(r.erro.find("quorvex analisar: erro: argumento --mc: valor acima do maximo de 1000000: '" + mc + "'\n"),
              std::string::npos)
        << r.erro;
  }
  EXPECT_EQ(apoio::retrato(raiz.caminho()), antes);
  EXPECT_FALSE(fs::exists(raiz / "logs/analise_B.txt"));
  // The battery has trades: a count within the bound analyses them.
  const auto r = rodar({"analisar", "B", "--mc", "20"});
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_NE(r.saida.find("Monte Carlo (20 simulacoes"), std::string::npos) << r.saida;
}

// ------------------------------------------------------------- agent control

TEST_F(Comandos, PausarRetomarERepetirComATravaPresa) {
  std::vector<TesteMT5> p;
  for (int i = 0; i < 3; ++i) p.push_back(teste("Robo", "p", i));
  fila()->adicionar("p", p);
  {
    auto f = fila();
    f->adicionar("f", {teste("Robo", "f", 1), teste("Robo", "f", 2)});
    // p's three tests are ahead: take them aside and give them back
    std::vector<Reserva> ps;
    // The queue hands out the oldest tests first, so p's three are reserved just to reach those of
    // f. Once these are marked as failed, p's go back and wait as before.
    for (int i = 0; i < 3; ++i) ps.push_back(*f->reservar("T1"));
    for (int i = 0; i < 2; ++i) f->desistir(*f->reservar("T1"), "timeout");
    for (auto& r : ps) f->devolver(r);
  }
  // Taken only after the block above has closed its queue, with three tests waiting in p and two
  // failed in f.
  Trava trava(raiz.caminho());

  // The agent (here its lock) does not leave in time: nothing paused, STOP stays.
  auto r = rodar({"pausar", "p", "--espera-min", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.saida, "Pedi para o agente parar; esperando ele terminar...\n");
  EXPECT_EQ(r.erro, "O agente nao parou a tempo; nada foi pausado.\n");
  EXPECT_EQ(apoio::ler(raiz / "STOP"), apoio::texto_do_sistema("pausar\n"));
  EXPECT_EQ(contar("p", "pendente"), 3);
  // retomar and repetir-falhos take no lock
  conferir(*this, {
      {{"retomar", "p"}, 0, "0 teste(s) voltaram para a fila\n", ""},
      {{"repetir-falhos", "f"}, 0, "2 teste(s) voltaram para a fila\n", ""},
      {{"repetir-falhos", "nada"}, 0, "0 teste(s) voltaram para a fila\n", ""},
  });
  // Requeueing wipes the history of a failure: the attempts return to 0 and the reason to null, so
  // the test gets its full number of tries again.
  for (const Json& l : fila()->testes(std::string("f"))) {
    EXPECT_EQ(l["estado"], "pendente");
    EXPECT_EQ(l["tentativas"], 0);
    EXPECT_TRUE(l["motivo"].is_null());
  }

  // Waiting for the lock: it pauses once the holder lets go, then holds it.
  apoio::Processo pausa(args({"pausar", "p", "--espera-min", "2", "--segurar-s", "6"}), amb(), outra.caminho());
  ASSERT_TRUE(esperar([&] { return pausa.saida().find("esperando ele terminar") != std::string::npos; }, 30));
  // A short pause in which a command that did not respect the lock would have had time to act. The
  // check after it shows that nothing is paused while another process holds the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(contar("p", "pausado"), 0);
  trava.soltar();
  ASSERT_TRUE(esperar([&] { return pausa.saida().find("Segurando") != std::string::npos; }, 30)) << pausa.erro();
  // A test that arrives while the lock is held must not slip through, so the command looks again
  // before it ends. This gives the "+1 pausado(s)" line and a total of 4.
  fila()->adicionar("p", {teste("Robo", "p", 9)});  // waiting during the hold: paused too
  // During the hold the pausing command is the owner of the lock, so an agent started now must be
  // refused.
  r = rodar({"rodar"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.erro, JA_RODANDO);
  ASSERT_EQ(pausa.esperar(60), 0) << pausa.erro();
  EXPECT_EQ(pausa.saida(),
            "Pedi para o agente parar; esperando ele terminar...\n"
            "3 teste(s) pausados (p). Segurando a trava 6 s.\n"
            "+1 pausado(s)\n"
            "Pronto.\n");
  // Once the pause has worked, the request to stop is withdrawn; a STOP file left behind would be
  // the state of a pause that failed.
  EXPECT_FALSE(fs::exists(raiz / "STOP"));
  EXPECT_EQ(contar("p", "pausado"), 4);

  // Naming a battery that does not exist changes nothing, and the message repeats the names as
  // given. A hold of 0.4 s is shown as 0 s because the seconds are printed without decimals.
  conferir(*this, {
      {{"retomar", "p", "nada"}, 0, "4 teste(s) voltaram para a fila\n", ""},
      {{"pausar", "p", "nada", "--segurar-s", "0"}, 0,
       "Pedi para o agente parar; esperando ele terminar...\n"
       "4 teste(s) pausados (p, nada). Segurando a trava 0 s.\n"
       "Pronto.\n",
       ""},
      {{"pausar", "f", "--segurar-s", "0.4"}, 0,
       "Pedi para o agente parar; esperando ele terminar...\n"
       "2 teste(s) pausados (f). Segurando a trava 0 s.\n"
       "Pronto.\n",
       ""},
  });
  // Usage errors run nothing: no STOP written.
  for (std::vector<std::string> argv : {std::vector<std::string>{"pausar", "p", "--espera-min", "nan"},
                                        std::vector<std::string>{"pausar", "p", "--segurar-s", "inf"},
                                        std::vector<std::string>{"pausar"}}) {
    r = rodar(argv);
    EXPECT_EQ(r.status, 2) << juntar(argv, " ");
    EXPECT_EQ(r.saida, "");
    EXPECT_FALSE(fs::exists(raiz / "STOP"));
  }
  // repetir-falhos without a battery takes every battery's failed tests.
  {
    // p and f are paused at this point, so the loop can reserve only the test of g and ends when
    // nothing waits any more.
    auto f = fila();
    f->adicionar("g", {teste("Robo", "g", 1)});
    while (auto res = f->reservar("T1")) f->desistir(*res, "x");
  }
  EXPECT_EQ(rodar({"repetir-falhos"}).saida, std::to_string(contar("", "falhou")) + " teste(s) voltaram para a fila\n");
  EXPECT_EQ(contar("", "falhou"), 0);
}

// ------------------------------------------------------------- PC and clean-up

TEST_F(Comandos, PcELimpar) {
  auto r = rodar({"pc"});
  EXPECT_EQ(r.status, 0) << r.erro;
  auto l = dividir_linhas(r.saida);
  // Four lines are certain. The rest depend on the machine, so the loop at the end only requires
  // that each be a warning.
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l[0].rfind("Nucleos: ", 0), 0u);
  EXPECT_NE(l[0].find(" fisicos / "), std::string::npos);
  EXPECT_EQ(l[1].rfind("Memoria: ", 0), 0u);
  EXPECT_NE(l[1].find(" GB (livre "), std::string::npos);
  EXPECT_EQ(l[2].rfind("MT5 ao mesmo tempo (sugerido): ", 0), 0u);
  EXPECT_EQ(l[3], "Terminais preparados na configuracao: 0");
  for (size_t i = 4; i < l.size(); ++i) EXPECT_EQ(l[i].rfind("AVISO: ", 0), 0u) << l[i];

  // A bad `quantos`: the four lines, then the error.
  configurar(Json::object({{"quantos", "muitos"}, {"terminais", Json::array({"T1", "T2"})}}));
  // The count of terminals does not depend on `quantos`, so the four lines are still printed
  // before the bad value is reported. The order shows that the error comes from the checks that
  // follow them.
  r = rodar({"pc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dividir_linhas(r.saida).size(), 4u) << r.saida;
  EXPECT_NE(r.saida.find("Terminais preparados na configuracao: 2\n"), std::string::npos);
  EXPECT_EQ(r.erro.rfind("Erro: ", 0), 0u) << r.erro;

  // Clean-up of two stand-in terminal trees, the second not even there.
  fs::remove(raiz / "agente.json");
  conferir(*this, {{{"limpar"}, 0, "0 arquivo(s) apagados: 0.0 GB\n", ""}});
  apoio::terminal_substituto(raiz / "T1");
  // Writes a file of the given size and sets its date back by `dias` days, since the age is what
  // decides whether most kinds are removed. The date must be set after the writing, which would
  // otherwise renew it.
  auto velho = [&](const std::string& rel, size_t bytes, double dias) {
    apoio::escrever(raiz / "T1" / rel, std::string(bytes, 'x'));
    fs::last_write_time(raiz / "T1" / rel,
                        fs::file_time_type::clock::now() - std::chrono::seconds(static_cast<long>(dias * 86400)));
  };
  velho("Tester/logs/a.log", 10, 3);
  velho("Tester/cache/b.tst", 200, 8);
  // An empty file adds nothing to the size but still counts as a file removed.
  velho("Tester/cache/c.opt", 0, 8);
  velho("logs/20240101.log", 100, 40);
  velho("logs/20240601.log", 100, 2);    // too young
  velho("reports/r.htm", 10, 2);
  velho("MQL5/Experts/Robo.ex5", 10, 400);  // never touched
  // T9 is configured but does not exist, so the clean-up has to pass over it without an error.
  configurar(Json::object({{"terminais", Json::array({(raiz / "T1").string(), (raiz / "T9").string()})}}));
  r = rodar({"limpar", "--simular"});
  EXPECT_EQ(r.status, 0) << r.erro;
  l = dividir_linhas(r.saida);
  ASSERT_EQ(l.size(), 6u) << r.saida;
  // The five are the tester's log, the two cache files, the terminal log of 40 days and the
  // leftover report. They add up to 320 bytes, which prints as 0.0 GB.
  EXPECT_EQ(l[0], "5 arquivo(s) seriam apagados: 0.0 GB");
  // largest first; equal sizes in the order met
  EXPECT_EQ(l[1], "  cache do testador: 0.0 GB");
  EXPECT_EQ(l[2], "  log do terminal: 0.0 GB");
  EXPECT_EQ(l[3], "  log do testador: 0.0 GB");
  EXPECT_EQ(l[4], "  relatorio que sobrou: 0.0 GB");
  EXPECT_EQ(l[5].rfind("Espaco livre no disco dos MT5: ", 0), 0u);
  EXPECT_EQ(l[5].substr(l[5].size() - 3), " GB");
  // The simulation must leave the files alone; the real run after it then finds the same five.
  EXPECT_TRUE(fs::exists(raiz / "T1/Tester/cache/b.tst"));
  r = rodar({"limpar"});
  EXPECT_EQ(dividir_linhas(r.saida)[0], "5 arquivo(s) apagados: 0.0 GB");
  for (const char* f : {"Tester/logs/a.log", "Tester/cache/b.tst", "Tester/cache/c.opt", "logs/20240101.log", "reports/r.htm"})
    EXPECT_FALSE(fs::exists(raiz / "T1" / f)) << f;
  EXPECT_TRUE(fs::exists(raiz / "T1/logs/20240601.log"));
  EXPECT_TRUE(fs::exists(raiz / "T1/MQL5/Experts/Robo.ex5"));
}

// ------------------------------------------------------------- the diagnosis

namespace {

// Prepares two fake terminals that take 0.3 s per test, each with its own copy of the robot that
// `curto` names, and returns the settings without writing them, so that a test can change them
// before calling `configurar`.
Json config_terminais(const apoio::PastaTemporaria& raiz) {
  Json cfg = Json::object();
  Json terms = Json::array();
  for (std::string t : {"T1", "T2"}) {
    apoio::terminal_substituto(raiz / t, "duracao_s=0.3\n");
    apoio::escrever(raiz / t / "MQL5/Experts/Robo.ex5", "robo");
    terms.push_back((raiz / t).string());
  }
  cfg["terminais"] = terms;
  cfg["quantos"] = 2;  // both at work, whatever this machine would suggest
  cfg["avisos_na_tela"] = false;
  cfg["espaco_minimo_gb"] = 0;
  // Low reserves and full CPU use, so that how busy the test machine is has as little say as
  // possible in when tests start.
  cfg["reserva_piso_gb"] = 0.5;
  cfg["reserva_pct"] = 1;
  cfg["cpu_max_pct"] = 100;
  return cfg;
}

// A three-month single test whose robot exists in the terminals made by `config_terminais`, so the
// program can really run it. `i` keeps such tests apart, as in `teste`.
TesteMT5 curto(const std::string& rotulo, int i) {
  CamposTeste c;
  c.robo = "Robo.ex5";
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2020.01.01";
  c.fim = "2020.03.31";
  c.modelo = 1;
  c.rotulo = rotulo;
  c.parametros["n"] = Json(i);
  return TesteMT5(c);
}

}  // namespace

TEST_F(Comandos, DiagnosticoRecusas) {
  Trava trava(raiz.caminho());
  // While the lock is held nothing is touched.
  conferir(*this, {{{"diagnostico"}, 1, "", JA_RODANDO}});
  // The helper that holds the lock has created the dados folder, so the checks look for the logs
  // folder and the queue file, which only the command would make.
  EXPECT_FALSE(fs::exists(raiz / "logs"));
  EXPECT_FALSE(fs::exists(raiz / "dados/fila.db"));
  trava.soltar();

  conferir(*this, {{{"diagnostico"}, 1, "", "Nenhum terminal na configuracao (agente.json -> 'terminais').\n"}});
  configurar(config_terminais(raiz));
  // The report is just an "x": choosing the test depends on the row in the queue, not on what the
  // report says. The same holds for the other rows made in this test.
  feito("otim", teste("Robo", "o", 0, 1), "x", ".xml");  // an optimization is never the test
  feito("d", curto("diagnostico_1_0", 0), "x");            // nor the diagnosis' own copies
  const std::string rode = "Rode pelo menos um teste antes: o diagnostico usa um robo seu, de tamanho tipico.\n";
  // An empty label counts as no label and gives the general message. A label belonging to the
  // diagnosis' own copies is not found even when asked for by name.
  conferir(*this, {
      {{"diagnostico"}, 1, "", rode},
      {{"diagnostico", "--rotulo", ""}, 1, "", rode},
      {{"diagnostico", "--rotulo", "diagnostico_1_0"}, 1, "", "Nenhum teste feito com o rotulo 'diagnostico_1_0'.\n"},
  });
  // 42.4 s appears as "42 s" in the first line below, which shows that the duration comes from the
  // queue's row.
  std::string id = feito("lote", curto("meu", 1), "x", ".htm", 42.4);
  // The first refusal comes after the line that names the chosen test, so it has output; the other
  // three come before anything is printed.
  conferir(*this, {
      {{"diagnostico", "--modo", "mcp"}, 1, "Diagnostico no modo mcp com o teste " + id + " (42 s quando rodou), modelo 1\n",
       "Modo MCP pedido, mas a chave do MCP nao foi encontrada (agente.json -> 'mcp_chave').\n"},
      {{"diagnostico", "--modelo", "7"}, 1, "", "Erro: modelo invalido: 7\n"},
      {{"diagnostico", "--dias", "-5"}, 1, "", "Erro: inicio precisa ser antes do fim\n"},
      {{"diagnostico", "--por-mt5", "0"}, 1, "", "--por-mt5 precisa ser 1 ou mais.\n"},
  });
  // A name that would leave logs/ or that no file name may hold is refused
  // before anything is measured.
  const std::string nome_ruim =
      "--nome vira parte do nome do arquivo: use um nome sem / ou \\, sem '..' e sem < > : \" | ? *.\n";
  // Covers climbing out of the folder, both separators, two dots within a name, the characters
  // that Windows forbids in file names, and a control character.
  for (const char* nome : {"../fora", "a/b", "a\\b", "x..y", "a:b", "a*", "a?", "a|b", "a<b", "a>b", "a\"b", "a\tb"})
    conferir(*this, {{{"diagnostico", "--nome", nome}, 1, "", nome_ruim}});
  EXPECT_FALSE(fs::exists(raiz / "dados/diagnostico.json"));
  EXPECT_FALSE(fs::exists(raiz / "logs"));
}

TEST_F(Comandos, DiagnosticoEmDoisTerminais) {
  // A diagnosis measures nothing without a connection, so on a machine without one the test is
  // skipped and not reported as failed.
  if (!saude::internet_ok()) GTEST_SKIP() << "sem internet: o diagnostico nao mede nada";
  configurar(config_terminais(raiz));
  feito("lote", curto("curto", 1), "x", ".htm", 10);
  // The middle one of the durations 10, 20 and 30 s. With no label given, this is the test the
  // diagnosis has to pick, neither the first nor the last of the queue.
  std::string id = feito("lote", curto("tipico", 2), "x", ".htm", 20);
  feito("lote", curto("longo", 3), "x", ".htm", 30);

  // The system's temporary folder, the program's own here: the measuring
  // queues and reports it holds while the diagnosis runs are gone after.
  apoio::PastaTemporaria temp;
  apoio::Ambiente ambiente = amb();
  // All three names are set because systems differ in which variable gives the temporary folder.
  // The folder belongs to this test alone, so it can be required to be empty afterwards.
  for (const char* nome : {"TMPDIR", "TMP", "TEMP"}) ambiente.emplace_back(nome, temp.caminho().string());
  auto r = apoio::executar(args({"diagnostico", "--max", "2", "--por-mt5", "1", "--completo"}), ambiente,
                           outra.caminho(), 240);
  ASSERT_EQ(r.status, 0) << r.erro;
  EXPECT_TRUE(fs::is_empty(temp.caminho()));
  const std::string primeira = "Diagnostico no modo classico com o teste " + id + " (20 s quando rodou), modelo 1\n";
  ASSERT_EQ(r.saida.rfind(primeira, 0), 0u) << r.saida;
  // The first line is printed before measuring and does not go into the report file; from here on
  // the output and the file must be the same.
  const std::string texto = r.saida.substr(primeira.size());
  EXPECT_EQ(apoio::ler(raiz / "logs/diagnostico.txt"), apoio::texto_do_sistema(texto));
  EXPECT_EQ(texto.rfind("Modo classico, modelo 1, teste " + id + "\nDiagnostico de ", 0), 0u) << texto;
  // The second step runs unless the first one already stopped the climb (a
  // loaded machine short of free memory): only the first is certain.
  EXPECT_NE(texto.find("\n   1 MT5: 1/1 ok, "), std::string::npos) << texto;
  EXPECT_NE(texto.find("\nRECOMENDADO: "), std::string::npos) << texto;
  EXPECT_EQ(texto.back(), '\n');
  EXPECT_NE(texto[texto.size() - 2], '\n');
  Json reg = ler_json(apoio::ler(raiz / "dados/diagnostico.json"));
  ASSERT_GE(reg["passos"].size(), 1u);
  EXPECT_EQ(reg["passos"][0]["mt5"], 1);
  // Either value is accepted, since how many terminals pay off depends on the machine and the
  // second step may not have run.
  EXPECT_TRUE(reg["recomendado"] == 1 || reg["recomendado"] == 2);
  EXPECT_NE(r.erro.find("Diagnostico com 1 MT5: 1/1 ok"), std::string::npos) << r.erro;

  // With a name the record stays; the name is kept as typed, and the path
  // written is printed after the text.
  const std::string antes = apoio::ler(raiz / "dados/diagnostico.json");
  r = rodar({"diagnostico", "--max", "1", "--por-mt5", "1", "--nome", "meu teste \u00e7", "--dias", "30"}, 240);
  ASSERT_EQ(r.status, 0) << r.erro;
  // A named diagnosis is an extra measurement: it gets its own text file and must not replace the
  // recommendation on record.
  EXPECT_EQ(apoio::ler(raiz / "dados/diagnostico.json"), antes);
  // The name has a space and a letter outside ASCII, so the path is built from UTF-8 explicitly to
  // reach the same file on each system.
  const fs::path arq = raiz / "logs" / plataforma::caminho_utf8("diagnostico_meu teste \u00e7.txt");
  const std::string nomeado = apoio::ler(arq);
  EXPECT_EQ(apoio::texto_do_sistema(r.saida),
            apoio::texto_do_sistema("Diagnostico no modo classico com o teste " + id + " (20 s quando rodou), modelo 1\n") +
                nomeado + apoio::texto_do_sistema("-> " + plataforma::texto_utf8(arq) + "\n"));
}

// ------------------------------------------------------------- walk-forward

TEST_F(Comandos, WalkForwardSobreBateriasRodadasPeloAgente) {
  if (!saude::internet_ok()) GTEST_SKIP() << "sem internet: o agente espera por ela antes de cada teste";
  Json cfg = config_terminais(raiz);
  configurar(cfg);
  apoio::escrever(raiz / "inis/base.ini", "[Tester]\nExpert=Robo.ex5\nSymbol=EURUSD\nPeriod=H1\nFromDate=2020.01.01\n"
                                          "ToDate=2020.12.31\nModel=1\n");
  // The months are given as 6.9 and as the text "3", and must become the whole numbers 6 and 3.
  // Windows advance by the out-of-sample length: the first optimizes from January and tests from
  // July 2020, the second optimizes from April and tests from October. A third would test from
  // January 2021, past the end date. Each window needs two optimizations, so 4.
  apoio::escrever(raiz / "wf.json", R"({"ini": "inis/base.ini", "bateria": "wfb", "rotulo": "base",
      "parametros": {"Lote": 0.1}, "faixas": {"Periodo": [10, 5, 20]},
      "walkforward": {"is_meses": 6.9, "oos_meses": "3", "min_trades": 0}})");
  apoio::escrever(raiz / "sem_faixas.json", R"({"ini": "inis/base.ini", "bateria": "wfc"})");
  apoio::escrever(raiz / "ruim.json", R"({"ini": "inis/base.ini", "bateria": "wfd", "faixas": {"Periodo": [10, 5, 20]},
      "walkforward": {"is_meses": "seis"}})");
  // Both test types measured, so that no terminal waits to measure first.
  {
    // One entry for the type of the single tests and one for that of the optimizations, the two
    // kinds the agent will run here.
    std::map<std::string, memoria::Consumo::Entrada> medido;
    medido[memoria::tipo_do_teste(curto("x", 0))] = {0.2, 3};
    medido[memoria::tipo_do_teste(teste("Robo", "o", 0, 1))] = {0.2, 3};
    apoio::escrever(raiz / "dados/consumo_memoria.json", memoria::Consumo::texto_do_arquivo(medido));
  }
  const fs::path plano = raiz / "dados/walkforward/wfb.json";
  // Assembling twice queues nothing new. Analysing before a test has run is no error: no window
  // has a choice yet, but the out-of-sample battery is already created. The refused plans must
  // leave no battery, which is checked right after.
  conferir(*this, {
      {{"wf", "montar", "wf.json"}, 0, "Walk-forward 'wfb': 2 janelas, 4 otimizacoes (4 novas na fila)\n", ""},
      {{"wf", "montar", "wf.json"}, 0, "Walk-forward 'wfb': 2 janelas, 4 otimizacoes (0 novas na fila)\n", ""},
      {{"wf", "montar", "sem_faixas.json"}, 1, "", "Erro: o teste base precisa ser uma otimizacao (com faixas)\n"},
      {{"wf", "montar", "ruim.json"}, 1, "", "Erro: numero inteiro invalido: \"seis\"\n"},
      {{"wf", "analisar", "wfb"}, 0, "0 janela(s) com escolha; 0 teste(s) fora da amostra na fila (bateria 'wfb_oos')\n",
       ""},
      {{"wf", "analisar", "../../fora"}, 1, "", "nome da bateria: use so letras, numeros, _ ou - (ate 40)\n"},
      {{"wf", "resumo", "../fora"}, 1, "", "nome da bateria: use so letras, numeros, _ ou - (ate 40)\n"},
  });
  EXPECT_FALSE(bateria_existe("wfc"));
  EXPECT_FALSE(bateria_existe("wfd"));
  EXPECT_TRUE(bateria_existe("wfb_oos"));
  walkforward::Plano p = walkforward::Plano::ler(plano);
  EXPECT_EQ(p.is_meses, 6);
  EXPECT_EQ(p.oos_meses, 3);
  // Neither the type nor the criterion is in the file, so these two lines pin the defaults.
  EXPECT_EQ(p.tipo, "movel");
  EXPECT_EQ(p.criterio, "recuperacao");
  auto r = rodar({"wf", "analisar", "wfb_oos"});
  EXPECT_EQ(r.status, 1);  // the plan is named after its own battery
  EXPECT_EQ(r.erro.rfind("Erro: ", 0), 0u) << r.erro;

  // Before any confirmation: the summary still comes, from no trade.
  r = rodar({"wf", "resumo", "wfb"});
  ASSERT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(apoio::ler(raiz / "logs/wf_wfb.txt"), apoio::texto_do_sistema(r.saida));

  // Here the real agent works through the queue on the fake terminals, so the analysis that
  // follows reads sheets produced and recorded by the program itself.
  r = rodar({"rodar"}, 240);
  ASSERT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(contar("wfb", "feito"), 4) << r.erro;

  // The first analysis chooses a pass for each window and queues its confirmation. Repeating it
  // reaches the same choices, whose tests are already queued, hence 0.
  conferir(*this, {
      {{"wf", "analisar", "wfb"}, 0, "2 janela(s) com escolha; 2 teste(s) fora da amostra na fila (bateria 'wfb_oos')\n",
       ""},
      {{"wf", "analisar", "wfb"}, 0, "2 janela(s) com escolha; 0 teste(s) fora da amostra na fila (bateria 'wfb_oos')\n",
       ""},
  });
  p = walkforward::Plano::ler(plano);
  // The choice is written back into the plan file, which is how `wf resumo` later knows which
  // confirmation belongs to which window.
  for (const auto& j : p.janelas) EXPECT_FALSE(j.confirmacao_id.empty());

  r = rodar({"rodar"}, 240);
  ASSERT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(contar("wfb_oos", "feito"), 2) << r.erro;

  r = rodar({"wf", "resumo", "wfb"});
  ASSERT_EQ(r.status, 0) << r.erro;
  const std::string txt = r.saida;
  EXPECT_EQ(apoio::ler(raiz / "logs/wf_wfb.txt"), apoio::texto_do_sistema(txt));
  EXPECT_EQ(txt.back(), '\n');
  EXPECT_NE(txt[txt.size() - 2], '\n');
  EXPECT_NE(txt.find("wfb"), std::string::npos);
  EXPECT_NE(txt.find("PBO"), std::string::npos) << txt;

  // The panel lists the report under its battery.
  r = rodar({"painel"});
  ASSERT_EQ(r.status, 0) << r.erro;
  EXPECT_NE(apoio::ler(raiz / "painel.html").find("wfb"), std::string::npos);
  // A second montar rewrites the plan without the choices.
  rodar({"wf", "montar", "wf.json"});
  // The tests stay in the queue; only the links to them are gone from the plan, so `wf analisar`
  // has to be run again after a new `montar`.
  for (const auto& j : walkforward::Plano::ler(plano).janelas) EXPECT_TRUE(j.confirmacao_id.empty());
}

namespace {

// An optimization sheet as the tester writes it: the ten tester columns and
// one column per name of `entradas`, one row of cells per pass; an empty
// cell is written as the tester leaves one, an empty text.
std::string planilha_celulas(const std::vector<std::string>& entradas,
                             const std::vector<std::vector<std::string>>& passes) {
  // Differs from `planilha_xml` in that the caller gives each cell as text, so a value can be left
  // out, and the input columns are free.
  auto celula = [](const std::string& tipo, const std::string& v) {
    return "<Cell><Data ss:Type=\"" + tipo + "\">" + v + "</Data></Cell>";
  };
  std::string x = "<?xml version=\"1.0\"?>\r\n<Workbook><DocumentProperties><Title>Robo EURUSD,H1</Title>"
                  "</DocumentProperties><Worksheet><Table>\r\n<Row>";
  std::vector<std::string> cab = {"Pass",         "Result", "Profit",      "Expected Payoff", "Profit Factor",
                                  "Recovery Factor", "Sharpe Ratio", "Custom", "Equity DD %", "Trades"};
  // The inputs come after the tester's ten columns, so the rows must be in that order too;
  // `passe_de` builds them so.
  cab.insert(cab.end(), entradas.begin(), entradas.end());
  for (const auto& c : cab) x += celula("String", c);
  x += "</Row>\r\n";
  for (const auto& p : passes) {
    x += "<Row>";
    // An empty value becomes a text cell without content, never a number cell, so the reader meets
    // a missing value and not a zero.
    for (const auto& v : p) x += v.empty() ? celula("String", "") : celula("Number", v);
    x += "</Row>\r\n";
  }
  return x + "</Table></Worksheet></Workbook>\r\n";
}

// One pass of such a sheet: its number, profit, profit factor, recovery
// factor, trades and input values, as texts ("" an empty cell).
std::vector<std::string> passe_de(int n, const std::string& lucro, const std::string& pf, const std::string& rec,
                                  int trades, const std::vector<std::string>& valores) {
  // The ten values follow the fixed columns one by one; those that no test looks at, such as the
  // Sharpe ratio, are the same in each pass.
  std::vector<std::string> r = {std::to_string(n), "10000", lucro, "1", pf, rec, "0.5", "0", "5.5",
                                std::to_string(trades)};
  r.insert(r.end(), valores.begin(), valores.end());
  return r;
}

// The sheet of five passes x = 10, 12, ... 18 with these profits and profit
// factors (recovery 1, 300 trades each).
std::string planilha_pf(const std::vector<std::string>& lucro, const std::vector<std::string>& pf) {
  // Both lists must have five entries, one per pass, since they are read by index without a check.
  // The third entry belongs to x = 14.
  std::vector<std::vector<std::string>> passes;
  for (int i = 0; i < 5; ++i) passes.push_back(passe_de(i + 1, lucro[i], pf[i], "1", 300, {std::to_string(10 + 2 * i)}));
  return planilha_celulas({"x"}, passes);
}

}  // namespace

TEST_F(Comandos, WalkForwardComFatorDeLucroVazioFicaNaFaixa) {
  // A walk-forward by profit factor through the program. Every window chooses
  // x = 14 in sample. Window 1's out-of-sample sheet leaves that pass's PF
  // empty (the tester's cell for a pass without a losing trade; here it has
  // the best profit); in windows 2 and 3 the choice has the best PF while
  // three passes have none. A missing value ranks after every number: ranks
  // 0, 1 and 1 and a PBO of 33 % ("atencao"), where they were -0.125, 0.25
  // and 0.25 and 100 % ("RUIM").
  apoio::escrever(raiz / "inis/base.ini", "[Tester]\nExpert=Robo.ex5\nSymbol=EURUSD\nPeriod=H1\nFromDate=2020.01.01\n"
                                          "ToDate=2021.01.01\nModel=1\n");
  apoio::escrever(raiz / "wf.json", R"({"ini": "inis/base.ini", "bateria": "wfpf", "rotulo": "pf",
      "faixas": {"x": [10, 2, 18]},
      "walkforward": {"is_meses": 3, "oos_meses": 3, "criterio": "pf", "min_trades": 0}})");
  conferir(*this, {{{"wf", "montar", "wf.json"}, 0, "Walk-forward 'wfpf': 3 janelas, 6 otimizacoes (6 novas na fila)\n", ""}});
  const fs::path arq = raiz / "dados/walkforward/wfpf.json";
  walkforward::Plano plano = walkforward::Plano::ler(arq);
  ASSERT_EQ(plano.janelas.size(), 3u);
  // The best profit factor, 3, sits in the middle with neighbours of 2 on both sides, so a choice
  // by plateau as well as one by the single best value lands on x = 14.
  const std::string dentro = planilha_pf({"100", "200", "300", "200", "100"}, {"1", "2", "3", "2", "1"});
  const std::string sem_perda = planilha_pf({"100", "200", "900", "300", "400"}, {"1.1", "1.2", "", "1.3", "1.4"});
  const std::string melhor = planilha_pf({"100", "200", "500", "300", "400"}, {"", "", "1.5", "", "1.2"});
  // Holds pointers to the three sheets above, which live until the end of the test. It is filled
  // from the ids in the plan, so each optimization gets the sheet meant for its window and side.
  std::map<std::string, const std::string*> folhas;
  for (size_t w = 0; w < 3; ++w) {
    folhas[plano.janelas[w].is_id] = &dentro;
    folhas[plano.janelas[w].oos_id] = w == 0 ? &sem_perda : &melhor;
  }
  {
    auto f = fila();
    // The test plays the agent: it takes each waiting optimization, writes its sheet where the
    // program looks for reports and marks it as done. `at` throws for an id that is not in the
    // plan, so an unexpected test in the queue cannot go unnoticed.
    while (auto r = f->reservar("T1")) {
      const fs::path rel = raiz / "dados/relatorios/wfpf" / (r->id + ".xml");
      apoio::escrever(rel, *folhas.at(r->id));
      f->concluir(*r, rel.string());
    }
  }

  conferir(*this, {{{"wf", "analisar", "wfpf"}, 0,
                    "3 janela(s) com escolha; 3 teste(s) fora da amostra na fila (bateria 'wfpf_oos')\n", ""}});
  plano = walkforward::Plano::ler(arq);
  // The rank is the share of the other passes that the choice beats. In window 1 its value is
  // missing and four others have numbers: 0 of 4. In windows 2 and 3 it beats the 1.2 and the
  // three missing ones: 4 of 4.
  const double ranks[] = {0.0, 1.0, 1.0};
  for (size_t w = 0; w < 3; ++w) EXPECT_EQ(plano.janelas[w].rank_oos, ranks[w]) << w;

  auto r = rodar({"wf", "resumo", "wfpf"});
  ASSERT_EQ(r.status, 0) << r.erro;
  // One window of three ranks in the lower half, hence 33%. Each window made 300 in sample and
  // 900, 500 and 500 outside it; over spans of three months on both sides, 1900 against 900 is
  // close to the 211% shown.
  EXPECT_EQ(r.saida,
            "Walk-forward 'wfpf' (movel, otimiza 3 meses, testa os 3 seguintes; escolha por plato de pf)\n"
            "   1: otimiza 2020.01.01-2020.04.01, testa 2020.04.01-2020.07.01: x=14 (IS 300.00, OOS 900.00) | no OOS "
            "ficou melhor que 0% das combinacoes\n"
            "   2: otimiza 2020.04.01-2020.07.01, testa 2020.07.01-2020.10.01: x=14 (IS 300.00, OOS 500.00) | no OOS "
            "ficou melhor que 100% das combinacoes\n"
            "   3: otimiza 2020.07.01-2020.10.01, testa 2020.10.01-2021.01.01: x=14 (IS 300.00, OOS 500.00) | no OOS "
            "ficou melhor que 100% das combinacoes\n"
            "PBO (chance de overfitting): 33% -> atencao\n"
            "WFE (lucro/ano fora da amostra / dentro): 211% (acima de ~50% costuma ser considerado bom)\n"
            "Janelas com lucro fora da amostra: 3 de 3\n");
}

TEST_F(Comandos, EtapasPeloProgramaNomeDosTicksEPlanilhaComRecuperacaoVazia) {
  // A staged plan abc through the program's AI tool server, then a second
  // one named after abc's real-ticks battery (accepted), and one named after
  // abc's confirmation battery (refused). Then the agent runs abc's first
  // optimization, whose sheet leaves the best profit's recovery cell empty:
  // the end-of-battery step takes the best pass with a value and queues its
  // confirmation.
  CamposTeste c = teste("Robo", "partida");
  // Drops the `n` that `teste` adds, so the base has exactly the two inputs that the stages will
  // vary.
  c.parametros.clear();
  c.parametros["Periodo"] = Json(14);
  c.parametros["StopLoss"] = Json(50);
  const std::string base = feito("iniciais", TesteMT5(c), relatorio_htm(4000, negocios(3, 1)));
  termos::aceitar(raiz.caminho(), termos::VERSAO, true, "pt");
  // Builds one request as a single line of JSON, the form in which the server reads them from its
  // input. Periodo belongs to stage 1 and StopLoss to stage 2. The range of Periodo differs in
  // each call, so each plan's first optimization is a new test for the queue.
  auto chamar = [&](int id, const std::string& bateria, const Json& faixa) {
    Json args = {{"base", base},         {"bateria", bateria},
                 {"faixas", {{"Periodo", faixa}, {"StopLoss", {40, 10, 60}}}},
                 {"modo", "completa"}, {"em_etapas", "sim"}, {"etapas", {{"Periodo", 1}, {"StopLoss", 2}}}};
    Json pedido = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                   {"params", {{"name", "otimizar"}, {"arguments", args}}}};
    return escrever_json(pedido) + "\n";
  };
  const std::string entrada = chamar(1, "abc", {10, 1, 12}) + chamar(2, "abc_ticks", {10, 1, 13}) +
                              chamar(3, "abc_e1c", {10, 1, 14});
  // The three requests go in together and the server ends when its input does. They are answered
  // in order, so the third is judged with the first two plans already in place.
  auto mcp = apoio::executar_com_entrada({apoio::programa().string(), "mcp"}, entrada, amb(), 120);
  ASSERT_EQ(mcp.status, 0) << mcp.erro;
  std::vector<std::string> textos;
  for (const std::string& l : dividir_linhas(mcp.saida)) textos.push_back(ler_json(l)["result"]["content"][0]["text"]);
  const std::string nota = ". Em etapas: 2 etapas; as seguintes vao sozinhas so com os aprovados. Use iniciar_agente se ele "
                           "estiver parado.";
  // abc_e1c is refused because plan abc will itself use that name for the confirmations of its
  // first stage. Two plans sharing a battery would mix their tests.
  EXPECT_EQ(textos, (std::vector<std::string>{
                        "1 de 1 teste(s) na fila (bateria abc)" + nota,
                        "1 de 1 teste(s) na fila (bateria abc_ticks)" + nota,
                        "Nao deu: ja existe uma otimizacao em etapas com esse nome de bateria; escolha outro nome",
                    }));
  EXPECT_TRUE(fs::exists(raiz / "dados/etapas/abc_ticks.json"));
  EXPECT_FALSE(fs::exists(raiz / "dados/etapas/abc_e1c.json"));
  EXPECT_FALSE(bateria_existe("abc_e1c"));

  if (!saude::internet_ok()) GTEST_SKIP() << "sem internet: o agente espera por ela antes de cada teste";
  // The agent: abc's optimization writes the sheet; abc_ticks waits for
  // another day.
  fila()->cancelar({"abc_ticks"});
  const auto otim = fila()->testes(std::string("abc"));
  ASSERT_EQ(otim.size(), 1u);
  // The fake terminal's settings are keyed by test id, so the id is needed to say which sheet it
  // must deliver.
  const std::string id_otim = otim[0]["id"];
  // Has by far the best profit but no recovery factor. If an empty cell were taken as a high
  // value, or the choice fell back to profit, Periodo 10 would be confirmed in place of 11.
  std::vector<std::string> vazia = passe_de(1, "9000", "1.5", "", 300, {"10"});
  apoio::escrever(raiz / "folha.xml",
                  planilha_celulas({"Periodo"}, {vazia, passe_de(2, "3000", "1.4", "2.5", 300, {"11"}),
                                                 passe_de(3, "1000", "1.2", "1.5", 300, {"12"})}));
  Json cfg = config_terminais(raiz);
  // One terminal is enough, since there is a single optimization and then a single confirmation;
  // it also means only T1 needs the special sheet.
  cfg["terminais"] = Json::array({(raiz / "T1").string()});
  configurar(cfg);
  // Comes after `config_terminais`, which has just set up T1 with the plain settings. This text
  // adds a section for the one optimization, so only that test gets the prepared sheet.
  apoio::terminal_substituto(raiz / "T1", "duracao_s=0.3\n[" + id_otim + "]\nrelatorio_arquivo=" +
                                              (raiz / "folha.xml").string() + "\n");
  {
    std::map<std::string, memoria::Consumo::Entrada> medido;
    TesteMT5 um = TesteMT5::de_dict(ler_json(otim[0]["spec"].get<std::string>()));
    medido[memoria::tipo_do_teste(um)] = {0.2, 3};
    // The confirmation that the agent will queue by itself, rebuilt here from the optimization:
    // the same test with the chosen value in place of the range. Its type gets an entry as well,
    // so neither of the two tests has to wait to be measured.
    CamposTeste sozinho = um;
    sozinho.otimizacao = 0;
    sozinho.parametros["Periodo"] = Json(11);
    medido[memoria::tipo_do_teste(TesteMT5(sozinho))] = {0.2, 3};
    apoio::escrever(raiz / "dados/consumo_memoria.json", memoria::Consumo::texto_do_arquivo(medido));
  }
  auto r = rodar({"rodar"}, 240);
  ASSERT_EQ(r.status, 0) << r.erro;
  const Json plano = ler_json(apoio::ler(raiz / "dados/etapas/abc.json"));
  // Periodo 11 wins with a recovery of 2.5 over the 1.5 of Periodo 12. The 2.5 reappears as
  // `ret_dd`, and 300 trades are enough not to be marked as few.
  EXPECT_EQ(plano["passos"]["e1c"]["info"], (Json::array({Json{{"robo", "Robo"},
                                                               {"ok", true},
                                                               {"valores", {{"Periodo", 11}}},
                                                               {"trades", 300},
                                                               {"ret_dd", 2.5},
                                                               {"poucos_trades", false}}})))
      << plano.dump();
  EXPECT_EQ(plano["passos"]["e1c"]["novos"], 1);
  // The confirmation is queued but not required to have run: the test ends at the step from the
  // optimization to its confirmation.
  const auto conf = fila()->testes(std::string("abc_e1c"));
  ASSERT_EQ(conf.size(), 1u);
  EXPECT_EQ(ler_json(conf[0]["spec"].get<std::string>())["parametros"]["Periodo"], 11);
  EXPECT_NE(r.erro.find("otimizacao em etapas: 1 teste(s) na fila (abc_e1c); 0 robo(s) terminaram as etapas"),
            std::string::npos)
      << r.erro;
}

// ------------------------------------------------------------- in-process

TEST(ComandosFuncoes, NomeArquivo) {
  // A run of characters that are not allowed becomes a single underscore: the three in " / " give
  // one, and so do the four bytes of two accented letters. Dots, hyphens and underscores stay, the
  // length is cut at 80, and an empty name gets a fixed word.
  const std::vector<std::pair<std::string, std::string>> casos = {
      {"EURUSD H1 / final", "EURUSD_H1_final"},
      {"a\xC3\xA7\xC3\xA3o", "a_o"},
      {"", "arquivo"},
      {"../../etc/x", ".._.._etc_x"},
      {"a\\b:c", "a_b_c"},
      {std::string(100, 'z'), std::string(80, 'z')},
      {"ok-1.2_x", "ok-1.2_x"},
  };
  for (const auto& [entrada, saida] : casos) EXPECT_EQ(tela::_nome_arquivo(entrada), saida) << entrada;
}

namespace {

// The program folder of an in-process test: RAIZ moved to a temporary folder
// for the test's lifetime.
struct NaRaiz : ::testing::Test {
  // For tests that call the command functions directly in this process, where an environment
  // variable set for a child would be of no use.
  apoio::PastaTemporaria raiz;
  // Read when the fixture is built, before SetUp changes it, so that TearDown can restore the
  // folder for the tests that come after in the same process.
  fs::path antes = plataforma::pasta_programa();
  void SetUp() override { plataforma::definir_pasta_programa(raiz.caminho()); }
  void TearDown() override { plataforma::definir_pasta_programa(antes); }
};

}  // namespace

TEST_F(NaRaiz, GravarLogEscreveOTextoEUmFimDeLinha) {
  // The text comes without a line end and the file must get exactly one. The second call writes a
  // shorter text, which shows that the file is replaced and not appended to.
  fs::path p = comandos::_gravar_log("x.txt", "um\ndois");
  EXPECT_EQ(p, raiz / "logs/x.txt");
  EXPECT_EQ(apoio::ler(p), apoio::texto_da_plataforma("um\ndois\n"));
  comandos::_gravar_log("x.txt", "tres");
  EXPECT_EQ(apoio::ler(p), apoio::texto_da_plataforma("tres\n"));
}

TEST_F(NaRaiz, PainelAbrirPedeOArquivoAoSistema) {
  // Records the addresses the program asks the system to open, so no browser starts during the
  // test. `inst` keeps it installed until the end of the scope.
  apoio::SistemaFalso sis;
  apoio::Instalado inst(&sis);
  Config cfg;
  linha_comando::Argumentos a;
  a.abrir = true;
  testing::internal::CaptureStdout();
  comandos::cmd_painel(cfg, a);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Painel pronto: " + (raiz / "painel.html").string() + "\n");
  ASSERT_EQ(sis.enderecos.size(), 1u);
  EXPECT_EQ(sis.enderecos[0], plataforma::endereco_de_arquivo(raiz / "painel.html"));
  // Without --abrir nothing is opened.
  a.abrir = false;
  testing::internal::CaptureStdout();
  comandos::cmd_painel(cfg, a);
  // The text is not needed, but the capture must be ended: only one can be active at a time.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sis.enderecos.size(), 1u);
}

TEST_F(NaRaiz, DiagnosticoSemInternetGuardaOQueHavia) {
  apoio::SistemaFalso sis;  // no TCP answer: no internet
  apoio::Instalado inst(&sis);
  Config cfg;
  cfg.terminais = {(raiz / "T1").string()};
  cfg.fila = (raiz / "dados/fila.db").string();
  {
    // Gives the diagnosis a finished test to choose, so that it gets past that refusal and reaches
    // the check for internet. The block closes the queue before the command opens it.
    Fila f(raiz / "dados/fila.db");
    f.adicionar("lote", {curto("meu", 1)});
    f.concluir(*f.reservar("T1"), "x.htm");
  }
  // These two files hold the result of an earlier diagnosis. Both are compared byte for byte at
  // the end, because a failed attempt must not cost the user the last good recommendation.
  const std::string registro = "{\"data\": \"2024-06-01 10:00\", \"recomendado\": 4}";
  apoio::escrever(raiz / "dados/diagnostico.json", registro);
  apoio::escrever(raiz / "logs/diagnostico.txt", "medido antes\n");
  linha_comando::Argumentos a;
  a.por_mt5 = 2;
  a.dias = 0;
  testing::internal::CaptureStdout();
  std::string erro;
  // Called in this process, the command reports a refusal by throwing; only this type is caught,
  // so an error of another kind fails the test.
  try {
    comandos::cmd_diagnostico(cfg, a);
  } catch (const ErroRecusa& e) {
    erro = e.what();
  }
  std::string saida = testing::internal::GetCapturedStdout();
  EXPECT_EQ(erro, "Nada foi medido: o diagnostico anterior continua valendo. Tente de novo com internet.");
  EXPECT_NE(saida.find("internet SEM INTERNET"), std::string::npos) << saida;
  EXPECT_NE(saida.find("AVISO: Sem internet: o diagnostico precisa da corretora."), std::string::npos) << saida;
  EXPECT_EQ(apoio::ler(raiz / "dados/diagnostico.json"), registro);
  EXPECT_EQ(apoio::ler(raiz / "logs/diagnostico.txt"), "medido antes\n");
  // The lock was released on the way out.
  sistema::TravaUnica t(raiz / "dados/agente.lock");
  // Entering the same lock would throw if the command had kept it when it left through the
  // exception.
  EXPECT_NO_THROW(t.entrar());
}

TEST(Status, UmaLinhaPorBateria) {
  apoio::PastaTemporaria tmp;
  Config cfg;
  cfg.fila = (tmp / "dados/fila.db").string();
  {
    auto fila = comandos::_fila(cfg);
    // b2 is queued before a1, so the reservations below all take tests of b2, while the status
    // lists the batteries by name with a1 first.
    fila->adicionar("b2", {teste("Robo", "", 0), teste("Robo", "", 1), teste("Robo", "", 2), teste("Robo", "", 3)});
    fila->adicionar("a1", {teste("Robo", "", 10)});
    auto r = fila->reservar("T1");  // b2's first test, done
    fila->concluir(*r, "x.htm");
    auto s = fila->reservar("T1");  // failed for good after its attempts
    fila->falhar(*s, "timeout");
    // The test that failed once goes back to the queue ahead of its untouched neighbours, so this
    // reserves the same one and its second failure is final. That leaves b2 with one done, one
    // failed, one running and one waiting.
    s = fila->reservar("T1");
    fila->falhar(*s, "timeout");
    fila->reservar("T2");  // running
  }
  linha_comando::Argumentos a;
  testing::internal::CaptureStdout();
  comandos::cmd_status(cfg, a);
  std::string saida = testing::internal::GetCapturedStdout();
  // a1 has no finished test and shows a dash. The finished test of b2 took a tiny but real time,
  // which rounds to 0 s.
  EXPECT_EQ(saida,
            "a1: feitos 0, pendentes 1, rodando 0, falhos 0  (tempo medio -)\n"
            "b2: feitos 1, pendentes 1, rodando 1, falhos 1  (tempo medio 0 s)\n");
}

TEST(Status, TempoMedioArredondaParaOParEZeroETraco) {
  apoio::PastaTemporaria tmp;
  apoio::SistemaFalso sis;
  apoio::Instalado inst(&sis);
  Config cfg;
  cfg.fila = (tmp / "dados/fila.db").string();
  {
    auto fila = comandos::_fila(cfg);
    int i = 0;
    // Halves go to the even second: 2.5 is shown as 2 and 3.5 as 4. A mean of exactly 0 counts as
    // no mean and is shown as a dash, unlike the tiny time in the test above.
    for (const auto& [bateria, segundos] : std::vector<std::pair<std::string, double>>{{"a", 2.5}, {"b", 3.5}, {"c", 0}}) {
      fila->adicionar(bateria, {teste("Robo", "", i++)});
      auto r = fila->reservar("T1");
      sis.avancar(segundos);
      fila->concluir(*r, "x.htm");
    }
    fila->adicionar("c", {teste("Robo", "", 9)});
    // The second test of c is paused, so c must show 0 waiting.
    fila->pausar({"c"});  // paused tests count nowhere
  }
  linha_comando::Argumentos a;
  testing::internal::CaptureStdout();
  comandos::cmd_status(cfg, a);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "a: feitos 1, pendentes 0, rodando 0, falhos 0  (tempo medio 2 s)\n"
            "b: feitos 1, pendentes 0, rodando 0, falhos 0  (tempo medio 4 s)\n"
            "c: feitos 1, pendentes 0, rodando 0, falhos 0  (tempo medio -)\n");
}
