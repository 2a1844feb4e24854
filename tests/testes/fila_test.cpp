/*
 * Checks a persistent queue of robot tests stored in an SQLite file by driving it through its own
 * operations and reading the rows back. A test starts as "pendente", becomes "rodando" when
 * reserved and ends as "feito" or "falhou", while "pausado" keeps a waiting test from being
 * reserved. The fixture puts a new database in a temporary folder and replaces the wall clock, so
 * stored times can be compared exactly. The later cases start worker processes on one database and
 * compare the logs they write with the final rows, to show that no test is reserved twice or lost
 * when a process is killed.
 */
#include "quorvex/testes/fila.hpp"

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/banco.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/plataforma.hpp"

// posix_spawn takes the child's environment as an explicit argument; passing this one lets the
// workers inherit the environment of the test program.
extern char** environ;

using namespace quorvex;
namespace fs = std::filesystem;

namespace {

// Stands for an SQL null in the expected "terminal" and "motivo" columns of the state table
// further down.
const Json N = nullptr;

// The wall clock under the test's control; everything else stays real.
class RelogioFalso : public plataforma::SistemaNativo {
 public:
  // The half second has an exact binary form, so the stored time prints as "1700000000.5" with no
  // rounding noise. Tests move this field by hand; time does not advance between two calls unless
  // they do.
  double t = 1700000000.5;
  double agora() override { return t; }
};

// Builds the same test for the same arguments, so a case can call teste(1).id() again instead of
// keeping the object. The label is padded to four digits, teste(5) giving "t0005", and the cases
// rely on ids beginning with it: they cut the first five characters and expect ids to sort by
// number.
TesteMT5 teste(int i, std::int64_t modelo = 4, std::int64_t otimizacao = 0,
               std::string robo = "Experts\\Robo.ex5") {
  CamposTeste c;
  c.robo = std::move(robo);
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2020.01.01";
  c.fim = "2021.01.01";
  c.modelo = modelo;
  c.otimizacao = otimizacao;
  char rotulo[16];
  std::snprintf(rotulo, sizeof rotulo, "t%04d", i);
  c.rotulo = rotulo;
  return TesteMT5(std::move(c));
}

// The range is half open: testes(0, 3) gives t0000, t0001 and t0002, and testes(3, 9) gives six
// tests.
std::vector<TesteMT5> testes(int de, int ate) {
  std::vector<TesteMT5> v;
  for (int i = de; i < ate; ++i) v.push_back(teste(i));
  return v;
}

// Comparing the written text pins more than the value: "0" and "0.0" differ, so an integer column
// that came back as a real number would be noticed, and so would a change in the order of an
// object's keys.
std::string texto(const Json& v) { return escrever_json(v); }

#ifdef _WIN32
using pid_t = int;
// Owns each started process until esperar collects it, so that a bare pid can be passed around as
// on the other platforms.
std::map<int, std::unique_ptr<apoio::Processo>> iniciados;

pid_t iniciar(const std::vector<std::string>& args) {
  auto p = std::make_unique<apoio::Processo>(args);
  // The pid is read before the move on the next line, which leaves p empty.
  const int pid = p->pid();
  iniciados[pid] = std::move(p);
  return pid;
}

// Exit status, or minus the signal that ended the process (the helper's
// kill reports 128 + 9, as SIGKILL would).
int esperar(pid_t pid) {
  // A pid that was not started here, or was already collected, makes at() throw. The entry is
  // erased even when the wait gives no status, so a pid can be awaited once.
  auto st = iniciados.at(pid)->esperar(600);
  iniciados.erase(pid);
  if (!st) return -1000;
  // A status of 137 becomes -(137 - 128) = -9, the same value the signal branch of the other
  // platforms returns for SIGKILL. A status of 128 or less is passed on unchanged.
  return *st > 128 ? -(*st - 128) : *st;
}
#else
// Starts a program from an argument list; returns its pid.
pid_t iniciar(const std::vector<std::string>& args) {
  // The array holds pointers into the strings of args, so args must stay alive and unchanged until
  // posix_spawn returns. The cast is there because the call takes pointers to non-const
  // characters.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end in a null pointer; without it the call would read past the end of
  // the vector.
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  // posix_spawn hands back the error number as its result rather than through errno, so rc is what
  // goes into the message.
  if (rc != 0) throw std::runtime_error("posix_spawn falhou: " + std::to_string(rc));
  return pid;
}

// Exit status, or minus the signal that ended the process.
int esperar(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    // A signal arriving during the wait interrupts waitpid without the child having ended, so the
    // wait is repeated. Other errors give -1000, a value outside the exit statuses and negated
    // signals.
    if (errno != EINTR) return -1000;
  }
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return WEXITSTATUS(st);
}
#endif

// What the worker processes say they did, gathered from their logs and later compared with what
// the database holds.
struct Registro {
  std::map<std::string, int> reservas;  ///< id -> times reserved
  std::set<std::string> feitos;
  std::vector<std::string> erros;
};

// Adds to r instead of replacing it, so the logs of several workers can be merged: an id reserved
// by two processes then counts 2. A line "R t0001" counts a reservation of "t0001" and "F t0001"
// marks it finished; a line with neither prefix is kept as an error.
void ler_registro(const fs::path& p, Registro& r) {
  std::istringstream in(apoio::ler(p));
  std::string l;
  while (std::getline(in, l)) {
    if (l.rfind("R ", 0) == 0) r.reservas[l.substr(2)]++;
    else if (l.rfind("F ", 0) == 0) r.feitos.insert(l.substr(2));
    else r.erros.push_back(l);
  }
}

class FilaTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the queue is constructed before the false clock
  // is installed, and what the test body does runs under it.
  FilaTest() { plataforma::usar_sistema(&relogio); }
  // The native system is put back before the members are destroyed; otherwise the global pointer
  // would outlive the clock it points to.
  ~FilaTest() override { plataforma::usar_sistema(nullptr); }

  // An id that is not in the queue records a failure without ending the test and gives a null
  // value, so the caller's own comparisons run on and usually fail as well.
  Json linha(const std::string& id) {
    auto l = fila.teste(id);
    EXPECT_TRUE(l.has_value()) << id;
    return l ? *l : Json();
  }
  // Adds a test and moves it to `estado` through the queue's own operations.
  std::string em_estado(int i, const std::string& estado, const std::string& bateria = "b") {
    TesteMT5 t = teste(i);
    fila.adicionar(bateria, {t});
    if (estado == "pausado") {
      // The pause covers the whole battery, so other waiting tests already in it are paused too.
      // Cases that need a waiting test beside a paused one add it afterwards.
      fila.pausar({bateria});
    } else if (estado != "pendente") {
      // A reservation picks by priority and order of entry, not by id. Excluding the other waiting
      // tests leaves this one as the sole candidate, whatever the case queued before.
      auto r = fila.reservar("T1", false, false, outros_pendentes(t.id()));
      EXPECT_TRUE(r && r->id == t.id());
      if (estado == "feito") fila.concluir(*r, "rel.htm");
      if (estado == "falhou") fila.desistir(*r, "robo ausente");
    }
    EXPECT_EQ(linha(t.id())["estado"], estado);
    return t.id();
  }
  std::set<std::string> outros_pendentes(const std::string& menos) {
    std::set<std::string> s;
    for (const Json& l : fila.testes(std::nullopt, "pendente"))
      if (l["id"] != menos) s.insert(l["id"].get<std::string>());
    return s;
  }

  // The order of these members matters. The queue's path is built from the folder, so the folder
  // comes first, and destruction runs backwards: the queue closes its database before the folder
  // goes away.
  RelogioFalso relogio;
  apoio::PastaTemporaria pasta;
  Fila fila{pasta / "dados" / "sub" / "fila.db"};
};

// --- database, construction, connections ------------------------------------------

TEST_F(FilaTest, ConstrucaoCriaPastasTabelasEIndicesEReabrirGuardaAsLinhas) {
  ASSERT_TRUE(fs::exists(pasta / "dados" / "sub" / "fila.db"));
  {
    banco::Conexao con(fila.caminho, 5);
    // The last condition leaves out SQLite's internal objects, such as the automatic index behind
    // a primary key, so the list holds just what the queue creates.
    auto c = con.preparar("SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%' "
                          "ORDER BY name");
    std::vector<std::string> nomes;
    while (c.passo()) nomes.push_back(c.texto(0));
    EXPECT_EQ(nomes, (std::vector<std::string>{"baterias", "idx_bateria", "idx_estado", "idx_reserva", "idx_resumo",
                                               "testes", "testes_mudadas"}));
    // Ordering by cid gives the columns as declared in the table. They must match COLUNAS in order
    // as well as in name, since whole rows come back with their keys in that order.
    auto cols = con.preparar("SELECT name FROM pragma_table_info('testes') ORDER BY cid");
    std::vector<std::string> nomes_cols;
    while (cols.passo()) nomes_cols.push_back(cols.texto(0));
    EXPECT_EQ(nomes_cols, std::vector<std::string>(COLUNAS.begin(), COLUNAS.end()));
    EXPECT_EQ(con.modo_wal(), "wal");
  }
  EXPECT_EQ(fila.adicionar("b", testes(0, 3)), 3);
  Fila de_novo(fila.caminho);
  EXPECT_EQ(de_novo.testes().size(), 3u);
  EXPECT_EQ(de_novo.max_tentativas, 2);
  EXPECT_EQ(MOTIVO_CANCELADO, std::string("cancelado pelo usuario"));
  EXPECT_EQ(MOTIVO_ROBO_REMOVIDO, std::string("cancelado: robo removido"));
}

TEST_F(FilaTest, ArquivoQueNaoEBancoNaoViraFila) {
  // A file full of 'x' does not begin with the SQLite header. Opening it must fail with an error
  // that is not marked busy, so a caller that waits and tries again on a busy database can tell
  // the two cases apart.
  apoio::escrever(pasta / "lixo.db", std::string(4096, 'x'));
  try {
    Fila f(pasta / "lixo.db");
    FAIL() << "abriu um arquivo que nao e banco";
  } catch (const ErroBanco& e) {
    EXPECT_FALSE(e.ocupado());
  }
}

TEST_F(FilaTest, EscritorEsperaOPrazoEDepoisFalhaComBancoOcupado) {
  fila.adicionar("b", {teste(1)});
  auto r = fila.reservar("T1");
  // Shortens the wait for the write lock so that the three blocked writes below end quickly.
  fila.espera_s = 0.2;
  banco::Conexao outra(fila.caminho, 5);
  auto tr = std::make_unique<banco::Transacao>(outra);  // holds the write lock
  const double t0 = plataforma::monotonico();
  // One operation of each kind: adding, finishing a running test and cancelling by robot. Each
  // must give up with the busy error, not hang or return as if it had written.
  for (const auto& op : std::vector<std::function<void()>>{[&] { fila.adicionar("b", {teste(2)}); },
                                                          [&] { fila.concluir(*r, "x"); },
                                                          [&] { fila.cancelar_robos({"experts\\robo.ex5"}); }}) {
    try {
      op();
      ADD_FAILURE() << "escreveu com o banco travado";
    } catch (const ErroBanco& e) {
      EXPECT_TRUE(e.ocupado()) << e.what();
    }
  }
  // Three waits of about 0.2 s add up to about 0.6 s, and the limit of 0.5 leaves room for timing
  // slack. The monotonic clock is used because the fixture freezes the wall clock.
  EXPECT_GE(plataforma::monotonico() - t0, 0.5);
  // Readers are not held up by the write lock, and nothing half-done shows.
  EXPECT_EQ(fila.pendentes(), 1);
  EXPECT_EQ(linha(r->id)["estado"], "rodando");
  // Ends the other connection's transaction, so the same writes can now go through.
  tr.reset();
  // The in-process lock was released on every failure.
  EXPECT_EQ(fila.adicionar("b", {teste(2)}), 1);
  fila.concluir(*r, "x");
  EXPECT_EQ(linha(r->id)["estado"], "feito");
}

// --- adding ---------------------------------------------------------------------

TEST_F(FilaTest, AdicionarGuardaOTesteEContaSoOsNovos) {
  TesteMT5 a = teste(1), b = teste(2);
  // The test a is listed twice in one call and counted once, so the result is 2.
  EXPECT_EQ(fila.adicionar("bat", {a, b, a}, "primeira", 3), 2);
  Json l = linha(a.id());
  EXPECT_EQ(l["spec"], a.json());
  EXPECT_EQ(l["bateria"], "bat");
  // The fourth argument of adicionar is the priority; it is compared as text to show that it is
  // stored as an integer.
  EXPECT_EQ(texto(l["prioridade"]), "3");
  EXPECT_EQ(l["estado"], "pendente");
  EXPECT_EQ(texto(l["tentativas"]), "0");
  for (const char* c : {"terminal", "inicio", "fim", "segundos", "motivo", "relatorio"}) EXPECT_TRUE(l[c].is_null()) << c;

  // Existing battery: first creation time and description stay; an id already
  // queued (elsewhere, or failed) is left alone and not counted.
  relogio.t += 100;
  // Both tests share priority 3, so the reservation takes a, which entered first. Giving it up
  // leaves it failed, which shows below that a failed id still blocks a second entry.
  auto r = fila.reservar("T1");
  fila.desistir(*r, "robo ausente");
  EXPECT_EQ(fila.adicionar("outra", {a, b, teste(3)}, "segunda"), 1);
  EXPECT_EQ(fila.adicionar("bat", {teste(4)}, "terceira"), 1);
  EXPECT_EQ(linha(a.id())["estado"], "falhou");
  EXPECT_EQ(linha(b.id())["bateria"], "bat");
  // An empty list adds no test but still creates the battery, which is why "vazia" appears in the
  // rows read below.
  EXPECT_EQ(fila.adicionar("vazia", {}), 0);

  banco::Conexao con(fila.caminho, 5);
  auto c = con.preparar("SELECT nome, criada, descricao FROM baterias ORDER BY nome");
  std::vector<std::string> vistos;
  while (c.passo()) vistos.push_back(c.texto(0) + "|" + texto(c.valor(1)) + "|" + c.texto(2));
  // The clock moved 100 s between the calls: "bat" keeps 1700000000.5 and "primeira" although it
  // was added to again, while the two batteries created later carry 1700000100.5.
  EXPECT_EQ(vistos, (std::vector<std::string>{"bat|1700000000.5|primeira", "outra|1700000100.5|segunda",
                                              "vazia|1700000100.5|"}));
}

TEST_F(FilaTest, AdicionarRecusaNomeDeBateriaInvalido) {
  // The refused names cover the empty one, blanks, path separators, dots, line breaks, punctuation
  // and letters outside ASCII, here written as UTF-8 bytes. The check must come before any write,
  // because neither a test nor a battery row may remain.
  for (const char* ruim : {"", "com espaco", "barra/dentro", "..", "a\\b", "acentua\xC3\xA7\xC3\xA3o", "nova\nlinha",
                           "ponto.e", "x;DROP"}) {
    SCOPED_TRACE(ruim);
    EXPECT_THROW(fila.adicionar(ruim, {teste(1)}), ErroValor);
  }
  EXPECT_TRUE(fila.testes().empty());
  banco::Conexao con(fila.caminho, 5);
  EXPECT_FALSE(con.preparar("SELECT 1 FROM baterias").passo());

  // What the system itself makes passes, derived names over 40 included.
  const std::string longa(40, 'a');
  // Each name gets a new test number, since an id already in the queue would give 0 whatever the
  // name. The long names reach 40 + 9 = 49 and 40 + 4 = 44 characters.
  int i = 0;
  for (const std::string& bom : {std::string("Bateria_1-x"), longa + "_confirma", longa + "_oos", std::string("9")})
    EXPECT_EQ(fila.adicionar(bom, {teste(++i)}), 1) << bom;
}

TEST_F(FilaTest, AdicionarRecusaNumeroNaoFinitoENaoGuardaNadaDaChamada) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Puts the bad number in three different places: a plain field, a robot parameter and one value
  // of a range. A check that looked at the fields alone would miss the last two.
  std::vector<std::function<void(TesteMT5&)>> estragos = {
      [&](TesteMT5& t) { t.deposito = nan; },
      [&](TesteMT5& t) { t.parametros["Lote"] = Json(-inf); },
      [&](TesteMT5& t) {
        t.otimizacao = 1;
        t.parametros["P"] = Faixa{Json(1.0), Json(inf), Json(5.0)};
      },
  };
  for (size_t k = 0; k < estragos.size(); ++k) {
    SCOPED_TRACE(k);
    TesteMT5 ruim = teste(50);
    estragos[k](ruim);
    try {
      // The bad test stands between two good ones, so both a write made before it is reached and
      // one made after it would show up in the checks below.
      fila.adicionar("nova", {teste(1), ruim, teste(2)});
      ADD_FAILURE() << "aceitou um numero nao finito";
    } catch (const ErroValor& e) {
      EXPECT_NE(std::string(e.what()).find("NaN ou infinito"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(fila.testes().empty());
  banco::Conexao con(fila.caminho, 5);
  EXPECT_FALSE(con.preparar("SELECT 1 FROM baterias").passo());
}

// The byte 0xFF never occurs in valid UTF-8, so the test cannot be written as JSON. A good test
// comes first in the list, and it must not be kept either.
TEST_F(FilaTest, AdicionarQueFalhaNoMeioNaoGuardaNada) {
  TesteMT5 ruim = teste(9);
  ruim.robo = "Experts\\\xFF.ex5";  // no JSON text can hold this
  EXPECT_THROW(fila.adicionar("nova", {teste(1), ruim}), ErroDecodificacao);
  EXPECT_TRUE(fila.testes().empty());
}

// --- reserving --------------------------------------------------------------------

TEST_F(FilaTest, ReservaPorPrioridadeDepoisPelaOrdemDeEntrada) {
  // The ids are entered out of order on purpose, to tell order of entry from order of id. The two
  // with priority 5 come out first, t0008 then t0002, and then the zeros as they entered: t0009,
  // t0001, t0007.
  fila.adicionar("b", {teste(9), teste(1)}, "", 0);
  fila.adicionar("c", {teste(8), teste(2)}, "", 5);
  fila.adicionar("d", {teste(7)}, "", 0);
  std::vector<std::string> ordem;
  while (auto r = fila.reservar("T1")) ordem.push_back(r->id.substr(0, 5));
  EXPECT_EQ(ordem, (std::vector<std::string>{"t0008", "t0002", "t0009", "t0001", "t0007"}));
  EXPECT_EQ(fila.contar_rodando(), 5);
}

TEST_F(FilaTest, ReservaDevolveOTesteEATentativaQueComeca) {
  TesteMT5 t = teste(1);
  t.parametros["Lote"] = Json(0.1);
  fila.adicionar("b", {t});
  auto r = fila.reservar("T1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, t.id());
  EXPECT_EQ(r->bateria, "b");
  EXPECT_TRUE(r->teste == t);
  // The attempt counter goes up when the test is reserved, not when it ends, so the first
  // reservation already says 1.
  EXPECT_EQ(r->tentativas, 1);
  Json l = linha(t.id());
  EXPECT_EQ(l["terminal"], "T1");
  EXPECT_EQ(texto(l["inicio"]), "1700000000.5");
  EXPECT_EQ(texto(l["tentativas"]), "1");
  // Attempt 1 is below the default limit of 2, so the test goes back to waiting and T2 can take it
  // as attempt 2. T3 then finds nothing, because the single test is running.
  fila.falhar(*r, "sem relatorio");
  r = fila.reservar("T2");
  EXPECT_EQ(r->tentativas, 2);
  EXPECT_FALSE(fila.reservar("T3"));
  EXPECT_EQ(texto(linha(t.id())["tentativas"]), "2");
}

TEST_F(FilaTest, FiltrosEExclusaoDaReserva) {
  EXPECT_EQ(Fila::_filtro(false, false), "");
  // The text is compared whole because of the CASE around each condition: json_extract raises an
  // error on malformed JSON, and the CASE makes sure it is reached just for rows that json_valid
  // accepts.
  EXPECT_EQ(Fila::_filtro(true, true),
            " AND CASE WHEN json_valid(spec) THEN COALESCE(json_extract(spec, '$.otimizacao'), 0) = 0 ELSE 0 END"
            " AND CASE WHEN json_valid(spec) THEN COALESCE(json_extract(spec, '$.modelo'), 4) NOT IN (0, 4) "
            "ELSE 0 END");
  // One test for each way through the filters: an optimisation, models 0 and 4, which the second
  // filter rejects, and models 1 and 2, which it lets through.
  TesteMT5 otim = teste(1, 1, 2), ticks0 = teste(2, 0), ticks4 = teste(3, 4), ohlc = teste(4, 1), aberto = teste(5, 2);
  fila.adicionar("b", {otim, ticks0, ticks4, ohlc, aberto});
  // A stored test without "modelo" counts as real ticks; without
  // "otimizacao", as a plain test.
  Json sem_chaves = ler_json(teste(6, 1).json());
  sem_chaves.erase("modelo");
  sem_chaves.erase("otimizacao");
  // The row is inserted directly because adicionar takes a complete test and could not produce a
  // spec without these two keys.
  Json l = Json::object({{"id", "sem_chaves"}, {"bateria", "b"}, {"spec", escrever_json(sem_chaves)},
                         {"prioridade", 0}, {"estado", "pendente"}, {"tentativas", 0}});
  fila.inserir_linhas({l});

  EXPECT_EQ(fila.contar_pendentes(), 6);
  // The first filter drops just the optimisation, 6 - 1 = 5; the row without "otimizacao" is read
  // as 0 and stays.
  EXPECT_EQ(fila.contar_pendentes(true, false), 5);
  // The second filter keeps otim, ohlc and aberto. It drops models 0 and 4 and the row without
  // "modelo", which is read as 4. With both filters, ohlc and aberto remain.
  EXPECT_EQ(fila.contar_pendentes(false, true), 3);
  EXPECT_EQ(fila.contar_pendentes(true, true), 2);

  EXPECT_EQ(fila.reservar("T1", true, true, {ohlc.id()})->id, aberto.id());
  // What is left for a worker: the waiting tests its filters let through
  // (whatever it excludes) and every running test, whichever its filters.
  EXPECT_EQ(fila.contar_restantes(true, true), 2);
  // Here otim and ohlc are waiting and pass the filter, and aberto is running: 2 + 1 = 3. Without
  // filters the sum is 5 waiting plus 1 running.
  EXPECT_EQ(fila.contar_restantes(false, true), 3);
  EXPECT_EQ(fila.contar_restantes(), 6);
  // The one waiting test that passes both filters is the excluded one, so nothing is given even
  // though five tests wait.
  EXPECT_FALSE(fila.reservar("T1", true, true, {ohlc.id()}));
  EXPECT_EQ(fila.reservar("T1", true, false)->id, ticks0.id());
  EXPECT_EQ(fila.reservar("T1", false, true)->id, otim.id());
  EXPECT_EQ(fila.reservar("T1", false, true)->id, ohlc.id());
  EXPECT_FALSE(fila.reservar("T1", false, true));
  EXPECT_EQ(fila.reservar("T1", true, false)->id, ticks4.id());
  EXPECT_EQ(fila.reservar("T1", true, false)->id, "sem_chaves");
  EXPECT_FALSE(fila.reservar("T1"));
  // Nothing waits any more, but the six running tests count whatever the filters say, since a
  // failure could send one back to waiting.
  EXPECT_EQ(fila.contar_restantes(true, true), 6);
}

TEST_F(FilaTest, SoOtimizacoesEsperandoComFiltroNaoDaNada) {
  // The single waiting test is an optimisation. The filtered reservation must return nothing and
  // leave the row waiting, not mark it as failed.
  fila.adicionar("b", {teste(1, 1, 1)});
  EXPECT_FALSE(fila.reservar("T1", true));
  EXPECT_EQ(fila.contar_pendentes(), 1);
  EXPECT_EQ(fila.contar_pendentes(true), 0);
  EXPECT_EQ(linha(teste(1, 1, 1).id())["estado"], "pendente");
}

TEST_F(FilaTest, TesteGuardadoIlegivelFalhaComMotivoEAReservaSegue) {
  fila.adicionar("b", {teste(1)}, "", 0);
  // Priority 9 puts these rows ahead of the good test, so the reservation has to deal with them
  // before it can reach a test it can give.
  Json base = Json::object({{"bateria", "b"}, {"prioridade", 9}, {"estado", "pendente"}, {"tentativas", 0}});
  Json nao_json = base, campo_estranho = base, invalido = base;
  nao_json["id"] = "nao_json";
  nao_json["spec"] = "{isto nao e json";
  Json d = ler_json(teste(2).json());
  // Three kinds of unreadable spec: text that is not JSON, a valid test with an unknown key, and,
  // once that key is removed again, a known key with a value that is not accepted.
  d["campo_novo"] = 1;
  campo_estranho["id"] = "campo_estranho";
  campo_estranho["spec"] = escrever_json(d);
  d.erase("campo_novo");
  d["periodo"] = "H7";
  invalido["id"] = "invalido";
  invalido["spec"] = escrever_json(d);
  ASSERT_EQ(fila.inserir_linhas({nao_json, campo_estranho, invalido}), 3);

  relogio.t = 1700000500.0;
  auto r = fila.reservar("T1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, teste(1).id());
  for (const char* id : {"nao_json", "campo_estranho", "invalido"}) {
    SCOPED_TRACE(id);
    Json l = linha(id);
    EXPECT_EQ(l["estado"], "falhou");
    // The rows fail without having been handed to a terminal, so no attempt is counted, although
    // they do get an end time and a reason.
    EXPECT_EQ(texto(l["tentativas"]), "0");
    EXPECT_EQ(texto(l["fim"]), "1700000500.0");
    // Searching backwards from position 0 can match just at the start, so this is a prefix test;
    // the text after the prefix depends on the cause.
    EXPECT_EQ(l["motivo"].get<std::string>().rfind("teste guardado na fila nao pode ser lido: ", 0), 0u);
  }
  EXPECT_NE(linha("invalido")["motivo"].get<std::string>().find("periodo invalido: H7"), std::string::npos);
  EXPECT_EQ(fila.contar_rodando(), 1);
}

TEST_F(FilaTest, TesteQueOSqliteNaoLeComoJsonNaoQuebraFiltrosNemContagens) {
  // One row json_extract cannot read used to fail every filtered statement
  // ("malformed JSON"), every start again.
  fila.adicionar("b", {teste(1, 1), teste(2, 4)});
  Json com_nan = ler_json(teste(3, 1).json());
  com_nan["deposito"] = std::nan("");  // our reader takes NaN, SQLite's does not
  std::string fundo = "{\"robo\": ";   // nesting past SQLite's limit
  for (int k = 0; k < 2100; ++k) fundo += "[";
  for (int k = 0; k < 2100; ++k) fundo += "]";
  fundo += "}";
  Json base = Json::object({{"bateria", "b"}, {"prioridade", 9}, {"estado", "pendente"}, {"tentativas", 0}});
  std::vector<Json> ruins;
  for (const auto& [id, spec] : std::vector<std::pair<std::string, std::string>>{
           {"nao_json", "{isto nao e json"}, {"com_nan", escrever_json(com_nan)}, {"fundo", fundo}}) {
    Json l = base;
    l["id"] = id;
    l["spec"] = spec;
    ruins.push_back(l);
  }
  ASSERT_EQ(fila.inserir_linhas(ruins), 3);

  // Counts: the filters pass over them; the plain count still sees them, as
  // a reservation will take them.
  EXPECT_EQ(fila.contar_pendentes(), 5);
  EXPECT_EQ(fila.contar_pendentes(true, false), 2);
  EXPECT_EQ(fila.contar_pendentes(true, true), 1);

  // A filtered reservation takes them first (higher priority) and fails each
  // with its reason, then gives the test that passes.
  relogio.t = 1700000900.0;
  auto r = fila.reservar("T1", true, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, teste(1, 1).id());
  for (const char* id : {"nao_json", "com_nan", "fundo"}) {
    SCOPED_TRACE(id);
    Json l = linha(id);
    EXPECT_EQ(l["estado"], "falhou");
    EXPECT_EQ(texto(l["tentativas"]), "0");
    EXPECT_EQ(texto(l["fim"]), "1700000900.0");
    EXPECT_EQ(l["motivo"].get<std::string>().rfind("teste guardado na fila nao pode ser lido: ", 0), 0u) << l["motivo"];
  }
  // This spec can be read by the queue's own parser, so the reason must say that SQLite is the one
  // that cannot read it.
  EXPECT_EQ(linha("com_nan")["motivo"],
            "teste guardado na fila nao pode ser lido: o SQLite nao consegue ler este JSON (NaN, Infinity ou "
            "aninhamento fundo demais)");
  EXPECT_EQ(fila.contar_pendentes(), 1);
  EXPECT_EQ(fila.reservar("T1")->id, teste(2, 4).id());
}

// Odd threads use one queue object and even threads the other, so an in-process lock held by one
// object cannot be enough; the database has to decide who wins.
TEST_F(FilaTest, DuasFilasEmThreadsDisputandoUmTeste) {
  fila.adicionar("b", {teste(1)});
  Fila outra(fila.caminho);
  std::atomic<int> ganhos{0}, erros{0};
  std::vector<std::thread> ts;
  for (int k = 0; k < 8; ++k)
    ts.emplace_back([&, k] {
      // An exception leaving a thread function would end the whole program, so failures are
      // counted here and checked after the threads are joined.
      try {
        if ((k % 2 ? fila : outra).reservar("T" + std::to_string(k))) ++ganhos;
      } catch (...) {
        ++erros;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ganhos, 1);
  EXPECT_EQ(erros, 0);
  EXPECT_EQ(texto(linha(teste(1).id())["tentativas"]), "1");
}

// --- attempts and the state walk ---------------------------------------------------

TEST_F(FilaTest, TabelaDeTentativas) {
  // A failed test waits again while its attempts are below the queue's limit plus the extra
  // allowance. With the limit at 2, attempt 2 fails for good (2 < 2 is false), while an extra of 1
  // lets it back (2 < 3) and stops attempt 3.
  struct Caso {
    int tentativas, extra;
    const char* estado;
  };
  const Caso casos[] = {{1, 0, "pendente"}, {2, 0, "falhou"}, {3, 0, "falhou"},
                        {1, 1, "pendente"}, {2, 1, "pendente"}, {3, 1, "falhou"}};
  int i = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::to_string(c.tentativas) + " extra " + std::to_string(c.extra));
    fila.adicionar("b", {teste(++i)});
    auto r = fila.reservar("T1");
    ASSERT_TRUE(r);
    r->tentativas = c.tentativas;  // the decision rests on the reservation alone
    EXPECT_EQ(fila.falhar(*r, "travou", c.extra), c.estado);
    Json l = linha(r->id);
    EXPECT_EQ(l["estado"], c.estado);
    // The changed number in the reservation decides the outcome but is not written to the row,
    // which keeps the 1 from its own reservation.
    EXPECT_EQ(texto(l["tentativas"]), "1");
    // Takes the test out of the waiting ones; otherwise the next round would reserve this older
    // entry instead of the one it has just added.
    if (l["estado"] == "pendente") fila.desistir(*r, "fora");
  }
  // A queue opened with a limit of 3 sends attempt 2 back to waiting, where the fixture's queue
  // would have failed it.
  Fila tres(fila.caminho, 3);
  tres.adicionar("b", {teste(99)});
  auto r = tres.reservar("T1");
  r->tentativas = 2;
  EXPECT_EQ(tres.falhar(*r, "x"), "pendente");
}

TEST_F(FilaTest, CaminhoDeEstadosDeUmTeste) {
  const TesteMT5 t = teste(1);
  const std::string id = t.id();
  std::optional<Reserva> r;
  // One step of the walk: the action and what the row must hold after it. The steps are not
  // independent; each starts from the state the previous one left.
  struct Passo {
    const char* nome;
    std::function<void()> fazer;
    const char* estado;
    int tentativas;
    Json terminal, motivo;
  };
  // The steps share r by reference, so falhar, devolver, desistir and concluir act on the latest
  // reservation. Reserving adds one attempt, falhar keeps the count, devolver and devolver_rodando
  // take one back, and the two repetir calls set it to 0. Of these operations devolver alone
  // clears the terminal.
  const std::vector<Passo> passos = {
      {"adicionar", [&] { fila.adicionar("b", {t}); }, "pendente", 0, N, N},
      {"reservar", [&] { r = fila.reservar("T1"); }, "rodando", 1, "T1", N},
      {"anotar", [&] { fila.anotar(id, "esperando_memoria: 3 GB"); }, "rodando", 1, "T1", "esperando_memoria: 3 GB"},
      {"comecou", [&] { fila.comecou(id); }, "rodando", 1, "T1", N},
      {"falhar volta", [&] { EXPECT_EQ(fila.falhar(*r, "sem relatorio"), "pendente"); }, "pendente", 1, "T1",
       "sem relatorio"},
      {"reservar de novo", [&] { r = fila.reservar("T2"); }, "rodando", 2, "T2", "sem relatorio"},
      {"devolver", [&] { fila.devolver(*r, "internet caiu"); }, "pendente", 1, N, "internet caiu"},
      {"reservar", [&] { r = fila.reservar("T3"); }, "rodando", 2, "T3", "internet caiu"},
      {"falhar final", [&] { EXPECT_EQ(fila.falhar(*r, "travou"), "falhou"); }, "falhou", 2, "T3", "travou"},
      {"anotar e comecou ignorados", [&] { fila.anotar(id, "x");
         fila.comecou(id); }, "falhou", 2, "T3", "travou"},
      {"repetir_falhos", [&] { EXPECT_EQ(fila.repetir_falhos("b"), 1); }, "pendente", 0, "T3", N},
      {"pausar", [&] { EXPECT_EQ(fila.pausar({"b"}), 1); }, "pausado", 0, "T3", N},
      {"pausado nao se reserva", [&] { EXPECT_FALSE(fila.reservar("T9")); }, "pausado", 0, "T3", N},
      {"retomar", [&] { EXPECT_EQ(fila.retomar({"b"}), 1); }, "pendente", 0, "T3", N},
      {"reservar", [&] { r = fila.reservar("T4"); }, "rodando", 1, "T4", N},
      {"devolver_rodando", [&] { EXPECT_EQ(fila.devolver_rodando(), 1); }, "pendente", 0, "T4", N},
      {"reservar", [&] { r = fila.reservar("T5"); }, "rodando", 1, "T5", N},
      {"desistir", [&] { fila.desistir(*r, "robo ausente"); }, "falhou", 1, "T5", "robo ausente"},
      {"repetir_ids", [&] { EXPECT_EQ(fila.repetir_ids({id}), 1); }, "pendente", 0, "T5", N},
      {"cancelar", [&] { EXPECT_EQ(fila.cancelar({"b"}), 1); }, "falhou", 0, "T5", MOTIVO_CANCELADO},
      {"repetir_falhos de todas", [&] { EXPECT_EQ(fila.repetir_falhos(), 1); }, "pendente", 0, "T5", N},
      {"cancelar_robos", [&] { EXPECT_EQ(fila.cancelar_robos({"experts\\robo.ex5"}), 1); }, "falhou", 0, "T5",
       MOTIVO_ROBO_REMOVIDO},
      {"repetir_ids", [&] { EXPECT_EQ(fila.repetir_ids({id}), 1); }, "pendente", 0, "T5", N},
      {"reservar", [&] { r = fila.reservar("T6"); }, "rodando", 1, "T6", N},
      {"concluir", [&] { fila.concluir(*r, "rel/b/x.htm"); }, "feito", 1, "T6", N},
  };
  // The lines of the copies' log: a reservation, a write of a running test
  // and its end write none (the queue's copy reads the running tests again
  // at every look, and those that left them or the waiting ones since);
  // a test sent back to wait writes one.
  auto registradas = [&] {
    banco::Conexao con(fila.caminho, 5);
    auto c = con.preparar("SELECT count(*) FROM testes_mudadas");
    EXPECT_TRUE(c.passo());
    return c.inteiro(0);
  };
  std::string estado_antes;
  for (const Passo& p : passos) {
    SCOPED_TRACE(p.nome);
    relogio.t += 10;
    // Counted just before the action, so the comparisons below see what this one step added.
    const std::int64_t antes = registradas();
    p.fazer();
    Json l = linha(id);
    EXPECT_EQ(l["estado"], p.estado);
    EXPECT_EQ(texto(l["tentativas"]), std::to_string(p.tentativas));
    EXPECT_EQ(l["terminal"], p.terminal);
    EXPECT_EQ(l["motivo"], p.motivo);
    const std::string depois = p.estado;
    // Covers a reservation and whatever a running test does apart from going back to waiting;
    // these must add no line to the log. On the first step estado_antes is empty, so neither
    // branch applies, and steps from other states are not checked.
    if ((estado_antes == "pendente" && depois == "rodando") || (estado_antes == "rodando" && depois != "pendente")) {
      EXPECT_EQ(registradas(), antes);
    } else if (estado_antes == "rodando") {
      EXPECT_GT(registradas(), antes);
    }
    estado_antes = depois;
    // The copy sees every step as the file has it.
    Json da_copia;
    // The assertions inside the callback leave the callback, not the test. If the row were not
    // found, da_copia would stay null and the text comparison below would report it.
    ASSERT_TRUE(fila.espelho([&](const banco::Espelho::Leitura& c) {
      const banco::Espelho::Linha* x = c.achar(id);
      ASSERT_NE(x, nullptr);
      std::string aberto;
      da_copia = Json::object();
      for (size_t k = 0; k < c.colunas().size(); ++k) da_copia[c.colunas()[k]] = x->valor(k, aberto).json();
    }));
    // Comparing text makes the copy agree with the file in column order and number types as well
    // as in values.
    EXPECT_EQ(texto(da_copia), texto(l));
  }
  EXPECT_EQ(linha(id)["relatorio"], "rel/b/x.htm");
  // Deleted to the trash and back, as it was.
  Json guardada = fila.linhas({id}).at(0);
  EXPECT_EQ(fila.apagar({id}), 1);
  EXPECT_FALSE(fila.teste(id));
  EXPECT_EQ(fila.inserir_linhas({guardada}), 1);
  EXPECT_EQ(texto(linha(id)), texto(guardada));
}

TEST_F(FilaTest, TemposDosFins) {
  fila.adicionar("b", testes(1, 5));
  relogio.t = 1000.0;
  auto a = fila.reservar("T1"), b = fila.reservar("T1"), c = fila.reservar("T1"), d = fila.reservar("T1");
  relogio.t = 1030.25;
  // Moves the start from 1000.0 to 1030.25, so the duration is 1050.5 - 1030.25 = 20.25 s. Test b
  // was not touched and counts from its reservation: 50.5 s.
  fila.comecou(a->id);  // waited for memory: its time counts from here
  relogio.t = 1050.5;
  fila.concluir(*a, "a.htm");
  fila.falhar(*b, "");
  fila.desistir(*c, "robo ausente");
  fila.devolver(*d);
  Json la = linha(a->id), lb = linha(b->id), lc = linha(c->id), ld = linha(d->id);
  EXPECT_EQ(texto(la["inicio"]), "1030.25");
  EXPECT_EQ(texto(la["fim"]), "1050.5");
  EXPECT_EQ(texto(la["segundos"]), "20.25");
  EXPECT_EQ(texto(lb["segundos"]), "50.5");
  EXPECT_EQ(lb["motivo"], "");  // only devolver turns an empty reason into null
  EXPECT_EQ(lb["estado"], "pendente");
  // Giving a test up stores a duration of 0.0, even though 50.5 s passed since the reservation.
  EXPECT_EQ(texto(lc["segundos"]), "0.0");
  EXPECT_EQ(texto(lc["fim"]), "1050.5");
  EXPECT_TRUE(ld["motivo"].is_null());
  // Sending a test back does not count as an end: no end time is written, and the start of the
  // interrupted attempt stays in the row.
  EXPECT_TRUE(ld["fim"].is_null());
  EXPECT_EQ(texto(ld["inicio"]), "1000.0");

  // A second concluir overwrites; a row without `inicio` gets no duration.
  relogio.t = 1060.0;
  fila.concluir(*a, "a2.htm");
  la = linha(a->id);
  // The start time survives the first finish, so the new duration is 1060.0 - 1030.25 = 29.75 s.
  EXPECT_EQ(texto(la["segundos"]), "29.75");
  EXPECT_EQ(la["relatorio"], "a2.htm");
  Json sem_inicio = Json::object({{"id", "sem_inicio"}, {"bateria", "b"}, {"spec", teste(9).json()},
                                  {"prioridade", 0}, {"estado", "rodando"}, {"tentativas", 1}});
  fila.inserir_linhas({sem_inicio});
  // A reservation built by hand for the row inserted above, which has no start time. The end is
  // still recorded, and the duration stays null since there is nothing to subtract from.
  Reserva rs{"sem_inicio", "b", teste(9), 1};
  fila.concluir(rs, "s.htm");
  EXPECT_TRUE(linha("sem_inicio")["segundos"].is_null());
  EXPECT_EQ(texto(linha("sem_inicio")["fim"]), "1060.0");
}

TEST_F(FilaTest, AnotarComecouEDevolverRodando) {
  std::string rod1 = em_estado(1, "rodando"), rod2 = em_estado(2, "rodando");
  std::vector<std::string> outros = {em_estado(3, "pendente"), em_estado(4, "feito"), em_estado(5, "falhou")};
  fila.anotar(rod1, "esperando_memoria: 2 GB");
  fila.anotar(rod2, "nota");
  // Passing no note clears the one written just before it.
  fila.anotar(rod2, std::nullopt);
  EXPECT_TRUE(linha(rod2)["motivo"].is_null());
  std::vector<std::string> antes;
  // Notes and start marks apply to running tests alone. These rows must stay identical, down to
  // the text, and an unknown id is ignored without an error.
  for (const auto& id : outros) {
    fila.anotar(id, "x");
    fila.comecou(id);
    antes.push_back(texto(linha(id)));
  }
  fila.anotar("nao_existe", "x");
  fila.comecou("nao_existe");
  for (size_t k = 0; k < outros.size(); ++k) EXPECT_EQ(texto(linha(outros[k])), antes[k]);

  // Attempts are given back, never below 0; terminal and note are kept.
  Json zero = Json::object({{"id", "zero"}, {"bateria", "b"}, {"spec", teste(9).json()}, {"prioridade", 0},
                            {"estado", "rodando"}, {"tentativas", 0}, {"terminal", "T7"}});
  fila.inserir_linhas({zero});
  // The three are rod1, rod2 and the inserted row; the second call finds nothing running and
  // returns 0.
  EXPECT_EQ(fila.devolver_rodando(), 3);
  EXPECT_EQ(fila.devolver_rodando(), 0);
  EXPECT_EQ(texto(linha("zero")["tentativas"]), "0");
  EXPECT_EQ(linha("zero")["terminal"], "T7");
  Json l1 = linha(rod1);
  EXPECT_EQ(l1["estado"], "pendente");
  EXPECT_EQ(texto(l1["tentativas"]), "0");
  EXPECT_EQ(l1["terminal"], "T1");
  EXPECT_EQ(l1["motivo"], "esperando_memoria: 2 GB");
}

TEST_F(FilaTest, DevolverNuncaDeixaTentativasNegativas) {
  Json zero = Json::object({{"id", "zero"}, {"bateria", "b"}, {"spec", teste(9).json()}, {"prioridade", 0},
                            {"estado", "rodando"}, {"tentativas", 0}, {"inicio", 5.5}, {"fim", 6.5}, {"segundos", 1.0}});
  fila.inserir_linhas({zero});
  // The row already has 0 attempts while the reservation says 1, so a plain subtraction would
  // store -1. The times left in the row by an earlier run are not cleared either.
  fila.devolver(Reserva{"zero", "b", teste(9), 1}, "parar");
  Json l = linha("zero");
  EXPECT_EQ(texto(l["tentativas"]), "0");
  EXPECT_EQ(l["motivo"], "parar");
  EXPECT_EQ(texto(l["inicio"]), "5.5");
  EXPECT_EQ(texto(l["fim"]), "6.5");
  EXPECT_EQ(texto(l["segundos"]), "1.0");
}

// --- summaries and lookups ---------------------------------------------------------

TEST_F(FilaTest, LeiturasDeFilaVazia) {
  EXPECT_TRUE(fila.resumo().empty());
  EXPECT_TRUE(fila.testes().empty());
  EXPECT_FALSE(fila.teste("x"));
  EXPECT_EQ(fila.pendentes(), 0);
  EXPECT_EQ(fila.contar_rodando(), 0);
  // The summary is built from tests, so a battery that holds none does not appear in it.
  fila.adicionar("so_bateria", {});
  EXPECT_TRUE(fila.resumo().empty());
}

TEST_F(FilaTest, ResumoPorBateria) {
  // A1 enters first, so the five reservations below take t0003 to t0007 and leave t0008 waiting,
  // which the pause then catches.
  fila.adicionar("A1", testes(3, 9));
  fila.adicionar("B2", {teste(1)});
  fila.adicionar("a1", {teste(2)});
  // A1: two done (10 s and 20 s), one failed after 99 s, two running of which
  // one waits for memory (note in capitals), one paused, one waiting.
  relogio.t = 0;
  auto r1 = fila.reservar("T1"), r2 = fila.reservar("T1"), r3 = fila.reservar("T1");
  auto r4 = fila.reservar("T1"), r5 = fila.reservar("T1");
  relogio.t = 10;
  fila.concluir(*r1, "x");
  relogio.t = 20;
  fila.concluir(*r2, "x");
  relogio.t = 99;
  // Raises the attempt to the limit of 2, so the failure is final instead of sending the test back
  // to waiting.
  r3->tentativas = 2;
  EXPECT_EQ(fila.falhar(*r3, "travou"), "falhou");
  fila.anotar(r4->id, "ESPERANDO_MEMORIA: 1 GB");
  fila.anotar(r5->id, "outra nota");
  fila.pausar({"A1"});
  // Added after the pause, so it stays waiting and gives the row one paused and one waiting test.
  fila.adicionar("A1", {teste(20)});
  Json B2_antes = ler_json(R"({"bateria": "B2", "pendente": 1, "rodando": 0, "feito": 0, "falhou": 0, "seg_medio": null})");

  auto res = fila.resumo();
  ASSERT_EQ(res.size(), 3u);
  // The mean is (10 + 20) / 2 = 15.0; the 99 s of the failed test are left out. The last three
  // keys are present because their counts are not zero, and the batteries without such tests lack
  // them.
  EXPECT_EQ(texto(res[0]),
            "{\"bateria\": \"A1\", \"pendente\": 1, \"rodando\": 2, \"feito\": 2, \"falhou\": 1, \"seg_medio\": 15.0, "
            "\"pausado\": 1, \"esperando_memoria\": 1, \"motivo_memoria\": \"1 GB\"}");
  EXPECT_EQ(texto(res[1]), texto(B2_antes));
  // Names sort by byte value and stay case sensitive, so "a1" comes after "B2" and is not merged
  // with "A1".
  EXPECT_EQ(res[2]["bateria"], "a1");
  EXPECT_FALSE(res[2].contains("pausado"));
  EXPECT_FALSE(res[2].contains("esperando_memoria"));

  // Two waiting for memory: the reason of the first by id; a note that is the
  // bare word gives none.
  fila.anotar(r5->id, "esperando_memoria: primeira medida de 'x': um MT5 de cada vez");
  // The expected reason is chosen by comparing the two ids, because the summary takes it from the
  // lower id and not from the latest note.
  const bool r4_antes = r4->id < r5->id;
  EXPECT_EQ(fila.resumo()[0]["motivo_memoria"], r4_antes ? "1 GB" : "primeira medida de 'x': um MT5 de cada vez");
  EXPECT_EQ(fila.resumo()[0]["esperando_memoria"], 2);
  fila.anotar(r4->id, "esperando_memoria");
  fila.anotar(r5->id, "esperando_memoria:");
  EXPECT_EQ(fila.resumo()[0]["motivo_memoria"], nullptr);

  // A battery with failed tests only has no mean; one all paused counts zeros.
  fila.adicionar("so_pausa", testes(30, 32));
  fila.pausar({"so_pausa"});
  // Turns the single test of B2 into a failed one. A cancelled test carries a duration of 0.0, yet
  // the mean must be null, as it counts finished tests alone.
  fila.cancelar({"B2"});
  res = fila.resumo();
  EXPECT_TRUE(res[1]["seg_medio"].is_null());
  EXPECT_EQ(res[1]["falhou"], 1);
  EXPECT_EQ(texto(res[3]), "{\"bateria\": \"so_pausa\", \"pendente\": 0, \"rodando\": 0, \"feito\": 0, \"falhou\": 0, "
                           "\"seg_medio\": null, \"pausado\": 2}");
  // pendentes counts waiting and running, never paused.
  EXPECT_EQ(fila.pendentes(), 1 + 2 + 1);
}

TEST_F(FilaTest, TestesETeste) {
  // t0005 enters before t0003, so the reservation takes it, while the listings below still come
  // back in id order.
  fila.adicionar("b", {teste(5), teste(3)});
  fila.adicionar("c", {teste(1)});
  fila.reservar("T1");  // t0005
  auto ids = [](const std::vector<Json>& ls) {
    std::vector<std::string> v;
    for (const auto& l : ls) v.push_back(l["id"].get<std::string>().substr(0, 5));
    return v;
  };
  EXPECT_EQ(ids(fila.testes()), (std::vector<std::string>{"t0001", "t0003", "t0005"}));
  EXPECT_EQ(ids(fila.testes("b")), (std::vector<std::string>{"t0003", "t0005"}));
  // An empty battery or state means no filter, just like leaving the argument out.
  EXPECT_EQ(ids(fila.testes("", "")), ids(fila.testes()));
  EXPECT_EQ(ids(fila.testes("b", "rodando")), (std::vector<std::string>{"t0005"}));
  EXPECT_EQ(ids(fila.testes(std::nullopt, "pendente")), (std::vector<std::string>{"t0001", "t0003"}));
  Json l = linha(teste(1).id());
  std::vector<std::string> chaves;
  for (auto it = l.begin(); it != l.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, std::vector<std::string>(COLUNAS.begin(), COLUNAS.end()));
  EXPECT_TRUE(l["prioridade"].is_number_integer());
}

// --- battery control ---------------------------------------------------------------

TEST_F(FilaTest, PausarRetomarECancelamentoDoUsuario) {
  std::string rod = em_estado(1, "rodando");
  fila.adicionar("b", {teste(2), teste(3)});
  fila.adicionar("outra", {teste(4)});
  auto r = fila.reservar("T1");  // t0002 fails once and waits again
  EXPECT_EQ(fila.falhar(*r, "sem relatorio"), "pendente");
  // Two tests wait in "b", t0002 and t0003. Naming the battery twice does not count them twice,
  // and the running test is not touched.
  EXPECT_EQ(fila.pausar({"b", "b"}), 2);
  EXPECT_EQ(fila.pausar({"b"}), 0);
  EXPECT_EQ(fila.retomar({"nenhuma"}), 0);
  // An empty list of batteries means none, not all of them: nothing changes and the result is 0.
  EXPECT_EQ(fila.pausar({}), 0);
  EXPECT_EQ(fila.retomar({}), 0);
  EXPECT_EQ(fila.cancelar({}), 0);
  EXPECT_EQ(linha(rod)["estado"], "rodando");
  EXPECT_EQ(linha(teste(4).id())["estado"], "pendente");
  EXPECT_EQ(fila.retomar({"b"}), 2);
  Json l2 = linha(r->id);  // a pause changes nothing but the state
  EXPECT_EQ(texto(l2["tentativas"]), "1");
  EXPECT_EQ(l2["motivo"], "sem relatorio");

  EXPECT_FALSE(fila.foi_cancelada("b"));
  relogio.t = 5000.0;
  EXPECT_EQ(fila.cancelar({"b"}), 2);
  for (int i : {2, 3}) {
    Json l = linha(teste(i).id());
    EXPECT_EQ(l["estado"], "falhou");
    EXPECT_EQ(l["motivo"], MOTIVO_CANCELADO);
    EXPECT_EQ(texto(l["segundos"]), "0.0");
    EXPECT_EQ(texto(l["fim"]), "5000.0");
  }
  EXPECT_EQ(texto(linha(r->id)["tentativas"]), "1");
  EXPECT_EQ(linha(rod)["estado"], "rodando");
  // True while "b" holds tests failed with the user's cancellation reason. Repeating them clears
  // the reason, so the answer goes back to false below.
  EXPECT_TRUE(fila.foi_cancelada("b"));
  EXPECT_FALSE(fila.foi_cancelada("outra"));
  EXPECT_FALSE(fila.foi_cancelada("sem_testes"));

  EXPECT_EQ(fila.repetir_falhos("b"), 2);
  EXPECT_FALSE(fila.foi_cancelada("b"));
  Json depois = linha(r->id);
  EXPECT_EQ(depois["estado"], "pendente");
  EXPECT_TRUE(depois["motivo"].is_null());
  // Repeating gives the test a new start, with 0 attempts and no reason, but leaves the last
  // terminal in the row.
  EXPECT_EQ(texto(depois["tentativas"]), "0");
  EXPECT_EQ(depois["terminal"], "T1");
  EXPECT_EQ(fila.repetir_falhos("outra"), 0);
}

TEST_F(FilaTest, CancelarUmDeCadaEstado) {
  // Waiting tests of other batteries stay; battery "z" holds one test of
  // each state.
  std::string pen = em_estado(4, "pendente", "x");
  std::string pau = em_estado(5, "pausado", "y");
  std::string rod = em_estado(11, "rodando", "z"), fei = em_estado(12, "feito", "z"), fal = em_estado(13, "falhou", "z");
  std::string zpau = em_estado(14, "pausado", "z");
  // Added after em_estado paused test 14, because that call pauses the whole battery and would
  // have caught this one as well.
  fila.adicionar("z", {teste(15)});
  // Cancelling takes the waiting and the paused test, 2 in all, and leaves the running, finished
  // and already failed ones with their own state and reason.
  EXPECT_EQ(fila.cancelar({"z", "z"}), 2);
  EXPECT_EQ(linha(zpau)["motivo"], MOTIVO_CANCELADO);
  EXPECT_EQ(linha(teste(15).id())["motivo"], MOTIVO_CANCELADO);
  EXPECT_EQ(linha(rod)["estado"], "rodando");
  EXPECT_EQ(linha(fei)["estado"], "feito");
  EXPECT_EQ(linha(fal)["motivo"], "robo ausente");
  EXPECT_EQ(linha(pen)["estado"], "pendente");
  EXPECT_EQ(linha(pau)["estado"], "pausado");
}

TEST_F(FilaTest, RepetirIds) {
  std::string fal = em_estado(1, "falhou"), fei = em_estado(2, "feito");
  std::string antes = texto(linha(fei));
  EXPECT_EQ(fila.repetir_ids({}), 0);
  // One of the four entries counts: fal is listed twice and taken once, fei has finished rather
  // than failed, and the unknown id is ignored.
  EXPECT_EQ(fila.repetir_ids({fal, fei, "nao_existe", fal}), 1);
  EXPECT_EQ(texto(linha(fei)), antes);
  EXPECT_EQ(linha(fal)["estado"], "pendente");
}

TEST_F(FilaTest, RepetirFalhosSemBateriaValeParaTodas) {
  em_estado(1, "falhou", "b");
  em_estado(2, "falhou", "c");
  // An empty battery name means every battery, the same as passing no argument, as the second
  // round shows.
  EXPECT_EQ(fila.repetir_falhos(""), 2);
  em_estado(3, "falhou", "b");
  em_estado(4, "falhou", "c");
  EXPECT_EQ(fila.repetir_falhos(), 2);
}

TEST_F(FilaTest, CancelarRobosComparaOCaminhoGuardadoEmMinusculas) {
  TesteMT5 caixa = teste(1, 4, 0, "Experts\\Meu Robo.EX5"), barra = teste(2, 4, 0, "Experts/Meu Robo.EX5"),
           outro = teste(3, 4, 0, "Experts\\Outro.ex5"), rodando = teste(4, 4, 0, "Experts\\meu robo.ex5"),
           pausado = teste(5, 4, 0, "EXPERTS\\MEU ROBO.ex5");
  // This test is queued alone and reserved before the others arrive, so it is certain to be the
  // running one.
  fila.adicionar("b", {rodando});
  auto r = fila.reservar("T1");
  fila.adicionar("p", {pausado});
  fila.pausar({"p"});
  fila.adicionar("b", {caixa, barra, outro});
  relogio.t = 777.0;
  // The two hits are caixa and pausado, whose stored paths match once lowered. The path with a
  // forward slash is a different text and does not match, and the running test is left alone.
  EXPECT_EQ(fila.cancelar_robos({"experts\\meu robo.ex5"}), 2);
  for (const auto* t : {&caixa, &pausado}) {
    Json l = linha(t->id());
    EXPECT_EQ(l["estado"], "falhou");
    EXPECT_EQ(l["motivo"], "cancelado: robo removido");
    EXPECT_EQ(texto(l["fim"]), "777.0");
    // Cancelling by robot leaves the duration null, while cancelling a battery stores 0.0.
    EXPECT_TRUE(l["segundos"].is_null());
    EXPECT_EQ(texto(l["tentativas"]), "0");
  }
  EXPECT_EQ(linha(barra.id())["estado"], "pendente");
  EXPECT_EQ(linha(outro.id())["estado"], "pendente");
  EXPECT_EQ(linha(rodando.id())["estado"], "rodando");
  // These tests failed with another reason, so the battery does not count as cancelled by the
  // user.
  EXPECT_FALSE(fila.foi_cancelada("b"));
  EXPECT_EQ(fila.cancelar_robos({"Experts\\Outro.ex5"}), 0);  // capitals never match
  EXPECT_EQ(fila.cancelar_robos({"experts\\outro.ex5"}, "removido"), 1);
  EXPECT_EQ(linha(outro.id())["motivo"], "removido");
}

TEST_F(FilaTest, CancelarRobosComTesteGuardadoRuimNaoMudaNada) {
  fila.adicionar("b", {teste(1)});
  // The first spec is not JSON; the second is, but it is a list and has no robot to compare.
  // Either one must stop the whole call, so the good test that would have matched keeps waiting.
  for (const char* spec : {"{nao e json", "[1, 2]"}) {
    SCOPED_TRACE(spec);
    Json ruim = Json::object({{"id", std::string("ruim") + spec[0]}, {"bateria", "b"}, {"spec", spec},
                              {"prioridade", 0}, {"estado", "pendente"}, {"tentativas", 0}});
    fila.inserir_linhas({ruim});
    EXPECT_THROW(fila.cancelar_robos({"experts\\robo.ex5"}), ErroJSON);
    EXPECT_EQ(linha(teste(1).id())["estado"], "pendente");
    fila.pausar({"b"});
    fila.cancelar({"b"});  // out of the way for the next case
    // Pausing and cancelling moved both rows to failed. Just the good test is brought back, so the
    // next round meets a single bad row again.
    fila.repetir_ids({teste(1).id()});
  }
}

// --- rows for the test trash --------------------------------------------------------

TEST_F(FilaTest, LinhasApagarInserirLinhasDevolvemAsDozeColunasIguais) {
  fila.adicionar("b", testes(1, 5), "desc", 7);
  // Times with six decimals check that a real number survives being read, deleted and inserted
  // without losing digits.
  relogio.t = 1700000000.123456;
  auto a = fila.reservar("T1"), b = fila.reservar("T2"), c = fila.reservar("T3");
  relogio.t = 1700000123.987654;
  fila.concluir(*a, "dados/relatorios/b/" + a->id + ".htm");
  fila.falhar(*b, "relatorio vazio \xC3\xA9");
  // Attempt 1 sent t0002 back to waiting, and it still comes before t0004 by order of entry, so
  // this reserves t0002 again. The second failure is final, which makes the row eligible for
  // deletion.
  auto b2 = fila.reservar("T4");
  fila.falhar(*b2, "de novo");
  fila.desistir(*c, "robo ausente");
  fila.adicionar("b", {teste(9)}, "", 7);
  // Includes an unknown id and a repeated one; the result must have one row for each test that
  // exists, hence 3.
  std::vector<std::string> ids = {a->id, b->id, c->id, "nao_existe", a->id};
  std::vector<Json> guardadas = fila.linhas(ids);
  ASSERT_EQ(guardadas.size(), 3u);
  auto por_id = [](std::vector<Json> v) {
    std::map<std::string, std::string> m;
    for (const auto& l : v) m[l["id"].get<std::string>()] = escrever_json(l);
    return m;
  };
  auto antes = por_id(guardadas);
  for (const auto& l : guardadas) EXPECT_EQ(l.size(), 12u);

  // Only finished tests go; the waiting one stays; the battery row stays.
  std::string pen = teste(4).id();
  EXPECT_EQ(fila.apagar({a->id, b->id, c->id, pen}), 3);
  EXPECT_EQ(fila.linhas(ids).size(), 0u);
  EXPECT_EQ(linha(pen)["estado"], "pendente");
  // The clock is set far back so that a restored row that took the present time instead of its own
  // would differ from the saved one.
  relogio.t = 1;
  EXPECT_EQ(fila.inserir_linhas(guardadas), 3);
  EXPECT_EQ(por_id(fila.linhas(ids)), antes);

  // Restored and repeated, it comes after every test present at its return.
  EXPECT_EQ(fila.repetir_ids({b->id}), 1);
  EXPECT_EQ(fila.reservar("T1")->id, pen);
  EXPECT_EQ(fila.reservar("T1")->id, teste(9).id());
  EXPECT_EQ(fila.reservar("T1")->id, b->id);

  banco::Conexao con(fila.caminho, 5);
  auto q = con.preparar("SELECT descricao, criada FROM baterias WHERE nome='b'");
  ASSERT_TRUE(q.passo());
  EXPECT_EQ(q.texto(0), "desc");
}

TEST_F(FilaTest, ListasVaziasNaoAbremOBanco) {
#ifdef _WIN32
  GTEST_SKIP() << "o teste apaga o banco que a fila tem aberto, o que o Windows nao deixa";
#endif
  Fila sem_arquivo(pasta / "outra.db");
  // With the files gone, any call that opened the database would create it again. The check at the
  // end can therefore tell an early return from a query that found nothing.
  fs::remove(pasta / "outra.db");
  fs::remove(pasta / "outra.db-wal");
  fs::remove(pasta / "outra.db-shm");
  EXPECT_TRUE(sem_arquivo.linhas({}).empty());
  EXPECT_EQ(sem_arquivo.apagar({}), 0);
  EXPECT_EQ(sem_arquivo.repetir_ids({}), 0);
  EXPECT_FALSE(fs::exists(pasta / "outra.db"));
  EXPECT_EQ(fila.inserir_linhas({}), 0);
}

TEST_F(FilaTest, InserirLinhas) {
  std::string fei = em_estado(1, "feito");
  Json atual = linha(fei);
  Json velha = atual;
  // The same id as a test still in the queue, with other values: the row present wins and the
  // changes are dropped, so the call counts just the restored one.
  velha["relatorio"] = "velho.htm";
  velha["bateria"] = "nova_bat";
  Json nova = atual;
  nova["id"] = "restaurado";
  nova["bateria"] = "nova_bat";
  nova["chave_estranha"] = "ignorada";
  relogio.t = 4242.0;
  // A test present again keeps its row; its battery is created all the same.
  EXPECT_EQ(fila.inserir_linhas({velha, nova}), 1);
  EXPECT_EQ(texto(linha(fei)), texto(atual));
  EXPECT_EQ(linha("restaurado")["bateria"], "nova_bat");
  banco::Conexao con(fila.caminho, 5);
  auto q = con.preparar("SELECT criada, descricao FROM baterias WHERE nome='nova_bat'");
  ASSERT_TRUE(q.passo());
  EXPECT_EQ(texto(q.valor(0)), "4242.0");
  EXPECT_EQ(q.texto(1), "");

  // A null where the table forbids it, or no id, skips the row silently.
  Json sem_spec = nova, sem_id = nova;
  sem_spec["id"] = "sem_spec";
  sem_spec.erase("spec");
  sem_id.erase("id");
  // Neither row can be stored, one for lack of a spec and the other of an id. They are skipped
  // without an error, and the call returns 0.
  EXPECT_EQ(fila.inserir_linhas({sem_spec, sem_id}), 0);
  EXPECT_FALSE(fila.teste("sem_spec"));

  // A row without "bateria" fails the whole call.
  Json r1 = nova, r3 = nova, r2 = nova;
  r1["id"] = "um";
  r2["id"] = "dois";
  r2.erase("bateria");
  r3["id"] = "tres";
  r1["bateria"] = r3["bateria"] = "outra_bat";
  // The bad row is in the middle, so the good rows on both sides and the battery they name show
  // whether the call is all or nothing.
  EXPECT_THROW(fila.inserir_linhas({r1, r2, r3}), ErroArgumento);
  EXPECT_FALSE(fila.teste("um"));
  EXPECT_FALSE(fila.teste("tres"));
  auto q2 = con.preparar("SELECT 1 FROM baterias WHERE nome='outra_bat'");
  EXPECT_FALSE(q2.passo());
  Json lista = nova;
  lista["id"] = "lista";
  // A list cannot be held in a column, so it is refused with a type error instead of being stored
  // as text.
  lista["motivo"] = Json::array({1});
  EXPECT_THROW(fila.inserir_linhas({lista}), ErroTipo);
  // Keys never reach the SQL text.
  Json injecao = nova;
  injecao["id"] = "injecao";
  injecao["estado) VALUES (1); DROP TABLE testes; --"] = "x";
  EXPECT_EQ(fila.inserir_linhas({injecao}), 1);
  EXPECT_EQ(linha("injecao")["estado"], "feito");
}

TEST_F(FilaTest, ListasDeQualquerTamanho) {
  fila.adicionar("b", testes(1, 4));
  fila.adicionar("c", {teste(10)});
  std::vector<std::string> muitos_nomes, muitos_ids;
  // More than the 32,766 parameters SQLite takes in one statement.
  for (int i = 0; i < 33000; ++i) {
    muitos_nomes.push_back("bat" + std::to_string(i));
    muitos_ids.push_back("id" + std::to_string(i));
  }
  muitos_nomes.push_back("b");
  std::string alvo = teste(2).id();
  muitos_ids.push_back(alvo);
  // The exclusion set holds t0002 and now t0001 besides the 33,000 made-up ids, so the first test
  // left in order of entry is t0003.
  std::set<std::string> excluir(muitos_ids.begin(), muitos_ids.end());
  excluir.insert(teste(1).id());

  EXPECT_EQ(fila.reservar("T1", false, false, excluir)->id, teste(3).id());
  // t0003 is running, so the pause finds t0001 and t0002, and so do the resume and the
  // cancellation below.
  EXPECT_EQ(fila.pausar(muitos_nomes), 2);
  EXPECT_EQ(fila.retomar(muitos_nomes), 2);
  EXPECT_EQ(fila.linhas(muitos_ids).size(), 1u);
  EXPECT_EQ(fila.cancelar(muitos_nomes), 2);
  // Just t0002 is in the id list. That leaves t0001 as the one failed test for the next call, and
  // both are cancelled again so that t0002 can be deleted.
  EXPECT_EQ(fila.repetir_ids(muitos_ids), 1);
  EXPECT_EQ(fila.repetir_falhos(), 1);
  fila.cancelar({"b"});
  EXPECT_EQ(fila.apagar(muitos_ids), 1);
  EXPECT_FALSE(fila.teste(alvo));
}

// --- several processes ---------------------------------------------------------------

TEST(FilaProcessos, QuatroProcessosDeOitoThreadsReservamMilTestesUmaVezCada) {
  apoio::PastaTemporaria pasta;
  const fs::path db = pasta / "fila.db";
  Fila fila(db);
  ASSERT_EQ(fila.adicionar("carga", testes(0, 1000)), 1000);
  std::vector<pid_t> pids;
  for (int p = 0; p < 4; ++p)
    pids.push_back(iniciar({apoio::substituto("fila_trabalhador").string(), db.string(), "P" + std::to_string(p), "8",
                            (pasta / ("p" + std::to_string(p) + ".log")).string()}));
  for (pid_t pid : pids) EXPECT_EQ(esperar(pid), 0);

  Registro reg;
  // The four logs go into one record, so a test reserved by two different processes would show a
  // count of 2.
  for (int p = 0; p < 4; ++p) ler_registro(pasta / ("p" + std::to_string(p) + ".log"), reg);
  // The streamed part is evaluated just when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(reg.erros.empty()) << reg.erros.front();
  EXPECT_EQ(reg.reservas.size(), 1000u);
  for (const auto& [id, n] : reg.reservas) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(reg.feitos.size(), 1000u);
  auto linhas = fila.testes();
  ASSERT_EQ(linhas.size(), 1000u);
  for (const Json& l : linhas) {
    EXPECT_EQ(l["estado"], "feito") << l["id"];
    // An attempt count of 1 in the database confirms from the other side what the logs say: no
    // test was reserved a second time.
    EXPECT_EQ(texto(l["tentativas"]), "1") << l["id"];
    EXPECT_TRUE(reg.reservas.count(l["id"].get<std::string>()));
  }
}

TEST(FilaProcessos, ProcessoMortoNoMeioNaoPerdeNadaConfirmado) {
  apoio::PastaTemporaria pasta;
  const fs::path db = pasta / "fila.db";
  const fs::path log = pasta / "morto.log";
  {
    // The inner scope closes this queue before the database is opened again, so the new one starts
    // with no connection left open by the old.
    Fila fila(db);
    ASSERT_EQ(fila.adicionar("carga", testes(0, 400)), 400);
    // 100 ms per test: the 400 would take 10 s, so the kill always falls in
    // the middle, however late a loaded machine lets this thread see the 30.
    pid_t pid = iniciar({apoio::substituto("fila_trabalhador").string(), db.string(), "K", "4", log.string(), "100"});
    const double limite = plataforma::monotonico() + apoio::ESPERA_S;
    while (plataforma::monotonico() < limite) {
      auto res = fila.resumo();
      // Stops waiting at 30 finished tests, or at the time limit. In the second case the kill
      // still happens and the count of at least 30 checked below reports the problem.
      if (!res.empty() && res[0]["feito"].get<int>() >= 30) break;
      plataforma::dormir(0.005);
    }
    ::kill(pid, SIGKILL);
    EXPECT_EQ(esperar(pid), -SIGKILL);
  }

  Fila depois(db);  // opens again after the kill
  {
    banco::Conexao con(db, 5);
    auto c = con.preparar("PRAGMA integrity_check");
    ASSERT_TRUE(c.passo());
    EXPECT_EQ(c.texto(0), "ok");
  }
  Registro reg;
  ler_registro(log, reg);
  EXPECT_TRUE(reg.erros.empty());
  // The child logs a finish only after its commit, so the kill may fall
  // between the two: the queue may hold a few more finished tests than the log.
  EXPECT_LT(reg.feitos.size(), 400u);
  std::set<std::string> rodando;
  size_t feitos_na_fila = 0;
  for (const Json& l : depois.testes()) {
    const std::string id = l["id"];
    // The comparison adds 1 or 0, which counts the finished tests in the database apart from those
    // in the log.
    feitos_na_fila += l["estado"] == "feito";
    // What the log calls finished was committed before it was logged, so the database must agree.
    // The reverse is not required.
    if (reg.feitos.count(id)) {
      EXPECT_EQ(l["estado"], "feito") << id;
    }
    if (l["estado"] == "rodando") {
      rodando.insert(id);
      // Reserved by the killed process (perhaps killed before it could log
      // the reservation) and not reported done.
      EXPECT_EQ(l["terminal"].get<std::string>().rfind("K-", 0), 0u) << id;
      EXPECT_FALSE(reg.feitos.count(id)) << id;
    }
    EXPECT_NE(l["estado"], "falhou");
  }
  EXPECT_GE(feitos_na_fila, 30u);
  EXPECT_GE(feitos_na_fila, reg.feitos.size());
  EXPECT_GE(rodando.size(), 1u);  // four threads each hold a reservation most of the time
  // Each test left running by the killed process goes back to waiting with its attempt returned,
  // from 1 to 0, so the interruption does not use up a try.
  EXPECT_EQ(depois.devolver_rodando(), static_cast<std::int64_t>(rodando.size()));
  EXPECT_EQ(depois.contar_rodando(), 0);
  for (const auto& id : rodando) {
    Json l = *depois.teste(id);
    EXPECT_EQ(l["estado"], "pendente");
    EXPECT_EQ(texto(l["tentativas"]), "0");
  }
  // Another agent finishes the rest.
  pid_t pid = iniciar({apoio::substituto("fila_trabalhador").string(), db.string(), "N", "4",
                       (pasta / "novo.log").string()});
  EXPECT_EQ(esperar(pid), 0);
  auto res = depois.resumo();
  ASSERT_EQ(res.size(), 1u);
  // The 400 is the full load: tests finished before the kill, those interrupted and those not yet
  // begun.
  EXPECT_EQ(res[0]["feito"], 400);
}

TEST(FilaProcessos, CancelarRobosNaoTocaEmTesteReservadoPorOutroProcesso) {
  apoio::PastaTemporaria pasta;
  const fs::path db = pasta / "fila.db";
  const fs::path log = pasta / "reservas.log";
  Fila fila(db);
  ASSERT_EQ(fila.adicionar("b", testes(0, 300)), 300);
  pid_t pid = iniciar(
      {apoio::substituto("fila_trabalhador").string(), db.string(), "R", "1", log.string(), "1", "so_reservar"});
  // Waits until at least five tests are reserved, so the cancellation falls while the worker is
  // busy taking tests. The time limit keeps a worker that does not start from hanging the case.
  const double limite = plataforma::monotonico() + apoio::ESPERA_S;
  while (fila.contar_rodando() < 5 && plataforma::monotonico() < limite) plataforma::dormir(0.002);
  const std::int64_t tirados = fila.cancelar_robos({"experts\\robo.ex5"});
  EXPECT_EQ(esperar(pid), 0);

  Registro reg;
  ler_registro(log, reg);
  EXPECT_TRUE(reg.erros.empty());
  std::int64_t falhos = 0;
  for (const Json& l : fila.testes()) {
    const std::string id = l["id"];
    // A test must be on one side alone: reserved in the log and still running, or not reserved and
    // cancelled. A test with both would have been taken from under the worker.
    if (reg.reservas.count(id)) {
      EXPECT_EQ(l["estado"], "rodando") << id << " reservado e depois tirado";
    } else {
      EXPECT_EQ(l["estado"], "falhou") << id;
      EXPECT_EQ(l["motivo"], MOTIVO_ROBO_REMOVIDO);
      ++falhos;
    }
  }
  EXPECT_EQ(tirados, falhos);
  // With the previous check this accounts for each of the 300 tests, so none was dropped between
  // the two processes.
  EXPECT_EQ(static_cast<std::int64_t>(reg.reservas.size()) + falhos, 300);
}

TEST_F(FilaTest, ThreadsDeUmaFilaReservamCadaTesteUmaVez) {
  fila.adicionar("b", testes(0, 200));
  std::mutex m;
  std::map<std::string, int> vistos;
  std::atomic<int> erros{0};
  std::vector<std::thread> ts;
  for (int k = 0; k < 8; ++k)
    ts.emplace_back([&, k] {
      try {
        while (auto r = fila.reservar("T" + std::to_string(k))) {
          {
            // The map is shared by the eight threads and needs the lock. It is released before the
            // queue is called, so the threads still compete for the queue itself.
            std::lock_guard<std::mutex> g(m);
            vistos[r->id]++;
          }
          // Odd threads finish their test; even ones fail it, which sends a first attempt back to
          // waiting for any thread to take.
          if (k % 2) fila.concluir(*r, "x");
          else fila.falhar(*r, "x", 0);
        }
      } catch (...) {
        ++erros;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(erros, 0);
  EXPECT_EQ(vistos.size(), 200u);
  int total = 0;
  for (const auto& [id, n] : vistos) total += n;
  // A thread stops when it finds nothing waiting, but one that has just sent a test back loops
  // once more, so such a test is still picked up and nothing is left at the end.
  EXPECT_EQ(fila.pendentes(), 0);
  // With a limit of 2 attempts, a test can be reserved twice at most: 200 * 2 = 400.
  EXPECT_LE(total, 400);
}

}  // namespace

TEST_F(FilaTest, TabelaSimplesEFeitosEscolhidosComoAsLinhasInteiras) {
  std::vector<std::string> ids;
  // The remainder chooses the state: 0 and 3 finish, 1 and 4 wait, 2 and 5 fail. The first three
  // are in "b" and the rest in "c", so ids[3] is the one finished test of "c".
  for (int i = 0; i < 6; ++i) ids.push_back(em_estado(i, i % 3 == 0 ? "feito" : i % 3 == 1 ? "pendente" : "falhou",
                                                      i < 3 ? "b" : "c"));
  // A plain table holds what the whole rows hold, column by column.
  const banco::Tabela t = fila.tabela({"id", "estado", "fim", "spec"});
  const std::vector<Json> todas = fila.testes();
  ASSERT_EQ(t.linhas(), todas.size());
  // Cells are matched by position, so this also requires the table and the whole rows to come in
  // the same order.
  for (size_t i = 0; i < t.linhas(); ++i)
    for (size_t c = 0; c < t.colunas().size(); ++c) EXPECT_EQ(t(i, c).json(), todas[i][t.colunas()[c]]) << i << c;
  const banco::Tabela so = fila.tabela({"id"}, std::string("c"), std::string("feito"));
  ASSERT_EQ(so.linhas(), 1u);
  EXPECT_EQ(so(0, 0).bytes, ids[3]);
  // An unknown column, a repeated one and an empty list are refused as bad arguments, before any
  // table is returned.
  EXPECT_THROW(fila.tabela({"id", "outra"}), ErroArgumento);
  EXPECT_THROW(fila.tabela({"id", "id"}), ErroArgumento);
  EXPECT_THROW(fila.tabela({}), ErroArgumento);

  // The finished tests the reader picks, whole and in id order.
  std::vector<std::string> vistos;
  // The callback is offered the id and the report of each finished test and says whether to keep
  // it. It sees ids[0] and ids[3], both with "rel.htm", and keeps the second, which comes back as
  // a whole row.
  const std::vector<Json> escolhidos = fila.feitos_escolhidos([&](const banco::Celula& id, const banco::Celula& rel) {
    vistos.emplace_back(id.bytes);
    EXPECT_EQ(rel.bytes, "rel.htm");
    return id.bytes == ids[3];
  });
  EXPECT_EQ(vistos.size(), 2u);
  ASSERT_EQ(escolhidos.size(), 1u);
  EXPECT_EQ(escolhidos[0], linha(ids[3]));
  EXPECT_TRUE(fila.feitos_escolhidos([](const banco::Celula&, const banco::Celula&) { return false; }).empty());
}
