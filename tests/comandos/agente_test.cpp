/*
 * Checks the agent from the choice of phases up to a whole run, with a real queue and real files
 * in a temporary folder. The first group drives _rodar_ate_acabar, which repeats rounds while
 * tests wait; a round asks the factory for an executor per phase and gets a `Falso`. The second
 * calls Ganchos, which turns a finished test into the follow-ups of its battery. The last runs
 * _rodar under a fake system and judges it by the log, the notices, the files and the queue it
 * leaves. Functions in Vizinhos are swapped for lambdas to record calls or force a case.
 */
#include "quorvex/comandos/agente.hpp"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/captura_log.hpp"
#include "apoio/sistema_falso.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/servicos/etapas.hpp"
#include "quorvex/testes/teste.hpp"

using namespace quorvex;
using agente::ExecutorDaFase;
using agente::Fase;
using agente::Gancho;
namespace fs = std::filesystem;

namespace quorvex::agente {
// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of Fase;
// without it a failed comparison would print raw bytes.
void PrintTo(const Fase& f, std::ostream* o) { *o << "(" << f.modo << ", " << f.so_curtos << ", " << f.explicacao << ")"; }
}  // namespace quorvex::agente

namespace {

// The id depends on the content alone, so callers build the test again to learn its id. A
// different i gives a different test. In the calls below, modelo 4 means real ticks and a nonzero
// otimizacao an optimization; neither counts as short.
TesteMT5 um_teste(int i, std::int64_t modelo = 1, std::int64_t otimizacao = 0) {
  CamposTeste c;
  c.robo = "Robo.ex5";
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2020.01.01";
  c.fim = "2021.01.01";
  c.modelo = modelo;
  c.otimizacao = otimizacao;
  c.parametros["n"] = Json(i);
  c.rotulo = "t" + std::to_string(i);
  return TesteMT5(c);
}


// An executor that does what the test tells it.
struct Falso : ExecutorDaFase {
  std::string modo;
  bool so_curtos = false;
  // The work of the phase, run inside rodar(). It gets the executor itself, to read so_curtos,
  // call the hook or set the reason for stopping.
  std::function<void(Falso&)> ao_rodar;
  Gancho concluir, falhar;
  std::string motivo;
  int rodadas = 0;
  // Keeps the hooks the round hands over, so that ao_rodar can later report a finished test the
  // way a real executor would.
  void ganchos(Gancho c, Gancho f) override {
    concluir = std::move(c);
    falhar = std::move(f);
  }
  void rodar() override {
    ++rodadas;
    if (ao_rodar) ao_rodar(*this);
  }
  // Empty means the phase ended by itself; any text ends the remaining phases and rounds as well.
  std::string motivo_parada() const override { return motivo; }
};

// Finishes every test this executor may take, calling the end-of-test hook.
void terminar_tudo(Fila& fila, Falso& ex) {
  // so_curtos feeds both filters of the reservation: a phase for short tests stops once these run
  // out and leaves the others waiting, while a phase without the limit empties the queue.
  while (auto r = fila.reservar("T1", ex.so_curtos, ex.so_curtos)) {
    // The queue is updated before the hook runs, because a hook may count the finished tests of
    // the battery.
    fila.concluir(*r, "/r/" + r->id + ".htm");
    if (ex.concluir) ex.concluir(r->id);
  }
}

struct Rodadas : ::testing::Test {
  // Declared first because the queue and the terminals below are built from its path.
  apoio::PastaTemporaria tmp;
  Fila fila{tmp / "dados/fila.db"};
  Config cfg;
  std::vector<Terminal> terms{Terminal(tmp / "T1"), Terminal(tmp / "T2")};
  Evento parar;
  agente::Vizinhos viz = agente::Vizinhos::padrao();
  // The executors in the order the factory made them, one per phase that really ran. Their number
  // and modes tell a test which phases took place.
  std::vector<std::shared_ptr<Falso>> feitos;
  std::function<void(Falso&)> comportamento;
  std::vector<fs::path> desligados;

  agente::Fabrica fabrica() {
    return [this](const std::string& modo, bool so_curtos) {
      auto e = std::make_shared<Falso>();
      e->modo = modo;
      e->so_curtos = so_curtos;
      // Copied when the phase starts, so a test must set comportamento before it runs the round.
      e->ao_rodar = comportamento;
      feitos.push_back(e);
      return e;
    };
  }
  std::shared_ptr<ExecutorDaFase> rodada(const Gancho& ao_concluir = {}) {
    return agente::_rodar_fases(cfg, fila, terms, parar, fabrica(), ao_concluir, {}, viz);
  }
  void com_chave() {
    // Auto mode uses MCP only when a key can be read; this gives one for whatever folder is asked.
    viz.ler_chave = [](const fs::path&) { return std::optional<std::string>("k"); };
  }
  // The range is half open: adicionar("b", 4, 5, 4) queues the single test n = 4, on real ticks.
  void adicionar(const std::string& bateria, int de, int ate, std::int64_t modelo = 1, std::int64_t otim = 0) {
    std::vector<TesteMT5> v;
    for (int i = de; i < ate; ++i) v.push_back(um_teste(i, modelo, otim));
    fila.adicionar(bateria, v);
  }
};

}  // namespace

TEST(Fases, TabelaDeModos) {
  const std::string CLASSICO = "Modo classico: abre, testa e fecha o MT5 a cada teste";
  const std::string MCP = "Modo MCP: os MT5 ficam abertos e os testes vao pelo MCP";
  // These two build the expected phase with its log sentence, so the count in the text is checked
  // together with the mode.
  auto auto_mcp = [](int n) {
    return Fase{"mcp", true, "Modo auto: " + std::to_string(n) + " teste(s) curto(s) pelo MCP (MT5 abertos)"};
  };
  auto auto_cla = [](int n) {
    return Fase{"classico", false,
                "Modo auto: " + std::to_string(n) +
                    " teste(s) pelo classico (ticks reais, otimizacoes ou poucos testes curtos)"};
  };
  struct Caso {
    std::string modo;
    long long curtos, pendentes, n_mt5;
    bool chave;
    std::vector<Fase> fases;
  };
  // Auto mode takes the MCP when there is a key and at least two short tests per terminal: with 6
  // terminals, 12 are enough and 11 are not. The classic phase then gets the rest, 17 - 12 = 5,
  // and is left out when nothing remains. The mode is compared exactly, so "Auto" counts as
  // classic.
  std::vector<Caso> casos = {
      // mcp takes everything, optimizations included, whatever the key
      {"mcp", 0, 3, 6, false, {{"mcp", false, MCP}}},
      {"classico", 12, 17, 6, true, {{"classico", false, CLASSICO}}},
      {"Auto", 12, 17, 6, true, {{"classico", false, CLASSICO}}},
      {"", 12, 17, 6, true, {{"classico", false, CLASSICO}}},
      {"auto", 12, 17, 6, true, {auto_mcp(12), auto_cla(5)}},
      {"auto", 11, 11, 6, true, {auto_cla(11)}},
      {"auto", 2, 2, 1, true, {auto_mcp(2)}},
      {"auto", 1, 1, 0, true, {auto_mcp(1)}},
      {"auto", 12, 12, 6, true, {auto_mcp(12)}},
      // two tests left running by a crash count as waiting, not as short
      {"auto", 12, 14, 6, true, {auto_mcp(12), auto_cla(2)}},
      {"auto", 12, 17, 6, false, {auto_cla(17)}},
      // nothing waiting: still one classic phase, so the round has an executor
      {"auto", 0, 0, 2, true, {auto_cla(0)}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.modo + " " + std::to_string(c.curtos) + "/" + std::to_string(c.pendentes) + "/" +
                 std::to_string(c.n_mt5) + (c.chave ? " com chave" : " sem chave"));
    EXPECT_EQ(agente::_fases(c.modo, c.curtos, c.pendentes, c.n_mt5, c.chave), c.fases);
  }
}

TEST_F(Rodadas, NadaEsperandoNaoChamaARodada) {
  int chamadas = 0;
  // The lambda would return null as well, so the call count is what proves the round was skipped.
  auto ex = agente::_rodar_ate_acabar(fila, parar, [&] {
    ++chamadas;
    return std::shared_ptr<ExecutorDaFase>();
  });
  EXPECT_EQ(ex, nullptr);
  EXPECT_EQ(chamadas, 0);
}

TEST_F(Rodadas, FaseMcpTerminaTudoEAClassicaNaoRoda) {
  cfg.modo = "auto";
  com_chave();
  // Four short tests on two terminals just reach the two per terminal that auto mode asks for, so
  // the round plans an MCP phase and a classic one for the fifth test.
  adicionar("b", 0, 4);             // 4 short tests: 2 per terminal
  adicionar("b", 4, 5, 4);          // one on real ticks
  comportamento = [this](Falso& e) {
    // the MCP phase here also takes what a classic phase would
    while (auto r = fila.reservar("T1")) {
      fila.concluir(*r, "x.htm");
      if (e.concluir) e.concluir(r->id);
    }
  };
  apoio::CapturaLog cap;
  auto ex = agente::_rodar_ate_acabar(fila, parar, [&] { return rodada(); });
  ASSERT_EQ(feitos.size(), 1u);
  EXPECT_EQ(feitos[0]->modo, "mcp");
  EXPECT_TRUE(feitos[0]->so_curtos);
  EXPECT_EQ(ex, feitos[0]);
  EXPECT_TRUE(cap.tem_linha("Modo auto: 4 teste(s) curto(s) pelo MCP (MT5 abertos)"));
  // The classic phase was planned, but the queue is empty by the time its turn comes, so it gets
  // neither an executor nor a log line.
  EXPECT_EQ(cap.contar("pelo classico"), 0);
}

TEST_F(Rodadas, AutoRodaCurtosPeloMcpEORestoNoClassico) {
  cfg.modo = "auto";
  com_chave();
  adicionar("b", 0, 4);
  adicionar("b", 4, 5, 4);
  adicionar("b", 5, 6, 1, 1);  // an optimization
  // The first phase reserves with the short filter and leaves the real-ticks test and the
  // optimization; the second has no filter and takes both.
  comportamento = [this](Falso& e) { terminar_tudo(fila, e); };
  std::vector<fs::path> desligou;
  viz.mcp_ajustar = [&](const fs::path& p, bool ligado) {
    EXPECT_FALSE(ligado);
    desligou.push_back(p);
    return std::pair<std::optional<std::string>, std::optional<std::string>>{};
  };
  auto ex = agente::_rodar_ate_acabar(fila, parar, [&] { return rodada(); });
  ASSERT_EQ(feitos.size(), 2u);
  EXPECT_EQ(feitos[0]->modo, "mcp");
  EXPECT_EQ(feitos[1]->modo, "classico");
  EXPECT_FALSE(feitos[1]->so_curtos);
  // The caller gets the executor of the last phase that ran, whose reason for stopping it can then
  // read.
  EXPECT_EQ(ex, feitos[1]);
  EXPECT_EQ(fila.pendentes(), 0);
  // Only the classic phase switches the terminals' own MCP server off.
  EXPECT_EQ(desligou, (std::vector<fs::path>{tmp / "T1", tmp / "T2"}));
}

TEST_F(Rodadas, ParadaDoExecutorEncerraFasesERodadas) {
  cfg.modo = "auto";
  com_chave();
  adicionar("b", 0, 6);
  adicionar("b", 6, 7, 4);
  comportamento = [this](Falso& e) {
    // Finishing one test matters: a round that finishes none ends the loop by itself, and here the
    // reason for stopping has to be what ends it.
    if (auto r = fila.reservar("T1", true, true)) fila.concluir(*r, "x");
    e.motivo = "disco";
  };
  int rodadas = 0;
  auto ex = agente::_rodar_ate_acabar(fila, parar, [&] {
    ++rodadas;
    return rodada();
  });
  // Tests still wait in the queue, yet neither the classic phase nor a second round begins.
  EXPECT_EQ(rodadas, 1);
  ASSERT_EQ(feitos.size(), 1u);
  EXPECT_EQ(ex->motivo_parada(), "disco");
}

TEST_F(Rodadas, RodadaSemNadaTerminadoNaoSeRepete) {
  adicionar("b", 0, 3);
  // every test goes back to the queue without finishing
  comportamento = [this](Falso&) {
    // All are reserved before any is given back; returned at once, a test could be reserved again
    // and the loop would not end.
    std::vector<Reserva> rs;
    while (auto r = fila.reservar("T1")) rs.push_back(*r);
    for (const auto& r : rs) fila.devolver(r, "internet_caiu");
  };
  int rodadas = 0;
  auto ex = agente::_rodar_ate_acabar(fila, parar, [&] {
    ++rodadas;
    return rodada();
  });
  // Three tests still wait, so a loop that looked at the queue alone would repeat this round
  // forever. It stops because the round finished nothing.
  EXPECT_EQ(rodadas, 1);
  EXPECT_NE(ex, nullptr);
  EXPECT_EQ(fila.pendentes(), 3);
}

TEST_F(Rodadas, BateriaQueAcabaEnfileiraOutraRodada) {
  cfg.modo = "auto";
  com_chave();
  adicionar("b", 0, 4);
  // The battery's end queues its approved tests on real ticks, which are not
  // short: the next round chooses a classic phase for them.
  Gancho ao_concluir = [this](const std::string&) {
    // The hook runs once per finished test. The first three calls find fewer than 4 done and do
    // nothing; the fourth queues the new battery, and the check on b_ticks keeps later calls from
    // queueing it twice.
    if (fila.testes("b", "feito").size() == 4 && fila.testes("b_ticks").empty()) adicionar("b_ticks", 0, 4, 4);
  };
  comportamento = [this](Falso& e) { terminar_tudo(fila, e); };
  int rodadas = 0;
  agente::_rodar_ate_acabar(fila, parar, [&] {
    ++rodadas;
    return rodada(ao_concluir);
  });
  // The first round planned just the MCP phase, since its 4 tests were all short. The 4 queued
  // during it are left for a second round, which plans anew from what waits.
  EXPECT_EQ(rodadas, 2);
  ASSERT_EQ(feitos.size(), 2u);
  EXPECT_EQ(feitos[0]->modo, "mcp");
  EXPECT_EQ(feitos[1]->modo, "classico");
  EXPECT_EQ(fila.pendentes(), 0);
}

TEST_F(Rodadas, ParadaDuranteAFaseNaoComecaOutra) {
  cfg.modo = "auto";
  com_chave();
  adicionar("b", 0, 4);
  adicionar("b", 4, 5, 4);
  comportamento = [this](Falso& e) {
    if (auto r = fila.reservar("T1", true, true)) fila.concluir(*r, "x");
    // Set while the phase is running, as a stop asked for from outside would be. One test was
    // finished and others wait, so without the event the classic phase would follow.
    parar.definir();
    (void)e;
  };
  auto ex = agente::_rodar_ate_acabar(fila, parar, [&] { return rodada(); });
  ASSERT_EQ(feitos.size(), 1u);
  EXPECT_EQ(ex, feitos[0]);
}

// ---------------------------------------------------------------- hooks

namespace {
struct Ganchos : ::testing::Test {
  apoio::PastaTemporaria tmp;
  Fila fila{tmp / "dados/fila.db"};
  Config cfg;
  agente::Vizinhos viz;  // every follow-up empty unless a test sets it
  std::vector<std::string> chamadas;
  std::mutex m;

  void anota(const std::string& s) {
    std::lock_guard<std::mutex> g(m);
    chamadas.push_back(s);
  }
  // Queues one test and gives its id, the form in which the hooks receive a finished test.
  std::string um(const std::string& bateria, int i = 0) {
    fila.adicionar(bateria, {um_teste(i)});
    return um_teste(i).id();
  }
  // Installs six recorders that note the order of the calls. The battery's name picks the path:
  // "etapas" has a staged plan, "partes" a plan in two parts, any other name neither. The rest
  // answer that nothing was created, so a test that wants a result replaces one of them after this
  // call.
  void todos() {
    viz.ao_fim = [this](Fila&, const fs::path& r, const std::string& b) {
      EXPECT_EQ(r, tmp.caminho());
      anota("ao_fim " + b);
      return std::optional<Json>();
    };
    viz.tem_plano_v2 = [this](const fs::path&, const std::string& b) {
      anota("v2 " + b);
      return b == "etapas";
    };
    viz.avancar = [this](Fila&, const fs::path&, const std::string& b,
                         const std::function<std::vector<std::string>(const std::string&)>&, bool ticks) {
      anota("avancar " + b + (ticks ? " ticks" : " sem ticks"));
      return std::optional<Json>();
    };
    viz.tem_plano_partes = [this](const fs::path&, const std::string& b) {
      anota("partes " + b);
      return b == "partes";
    };
    viz.ticks_automaticos = [this](Fila&, const Biblioteca&, const Json& regras, const std::string& b) {
      // No rules file exists in the new folder, so the value comes from the defaults.
      EXPECT_EQ(regras["min_trades"], 200);
      anota("ticks " + b);
      return std::optional<Json>();
    };
    viz.apurar = [this](Fila&, const Biblioteca& bib, const std::string& id) {
      EXPECT_EQ(bib.arquivo, tmp / "dados/biblioteca.db");
      anota("apurar " + id);
      return true;
    };
  }
};
}  // namespace

TEST_F(Ganchos, BateriaComumPassaPelosTresPassos) {
  todos();
  std::string id = um("comum");
  agente::Ganchos g(fila, cfg, viz, tmp.caminho());
  g.ao_concluir(id);
  // The result is collected first, and the real-ticks step comes last, once both plan lookups have
  // said no.
  EXPECT_EQ(chamadas, (std::vector<std::string>{"apurar " + id, "ao_fim comum", "v2 comum", "partes comum",
                                                "ticks comum"}));
  // ticks_automatico off: the staged-plan lookup still runs, nothing else.
  chamadas.clear();
  cfg.ticks_automatico = false;
  agente::Ganchos h(fila, cfg, viz, tmp.caminho());
  h.conferir_ticks(id);
  EXPECT_EQ(chamadas, (std::vector<std::string>{"ao_fim comum", "v2 comum"}));
}

TEST_F(Ganchos, PlanoEmEtapasDecideSozinho) {
  todos();
  std::string id = um("etapas");
  for (bool ticks : {true, false}) {
    chamadas.clear();
    cfg.ticks_automatico = ticks;
    agente::Ganchos g(fila, cfg, viz, tmp.caminho());
    g.conferir_ticks(id);
    // With a staged plan, avancar is called whatever ticks_automatico says; the setting is just
    // passed on to it. The lookup for a plan in parts and the usual real-ticks step are not
    // reached.
    EXPECT_EQ(chamadas, (std::vector<std::string>{"ao_fim etapas", "v2 etapas",
                                                  std::string("avancar etapas ") + (ticks ? "ticks" : "sem ticks")}));
  }
}

TEST_F(Ganchos, PrimeiraEtapaDePlanoPorPartesNaoVaiParaTicks) {
  todos();
  viz.ao_fim = [this](Fila&, const fs::path&, const std::string& b) {
    anota("ao_fim " + b);
    // The log line takes the battery's name and the number of tests from this result.
    return std::optional<Json>(Json{{"bateria", "partes_2"}, {"novos", 3}, {"robos", Json::object()}});
  };
  std::string id = um("partes");
  apoio::CapturaLog cap;
  agente::Ganchos g(fila, cfg, viz, tmp.caminho());
  g.conferir_ticks(id);
  // The lookup for the plan in parts answers yes, which ends the check before the real-ticks step,
  // although a second stage was just queued.
  EXPECT_EQ(chamadas, (std::vector<std::string>{"ao_fim partes", "v2 partes", "partes partes"}));
  EXPECT_TRUE(cap.tem_linha("otimizacao por partes: 2a etapa (entrada) na fila: 3 teste(s) (partes_2)"));
}

TEST_F(Ganchos, ResultadosSaoRegistrados) {
  todos();
  viz.ticks_automaticos = [](Fila&, const Biblioteca&, const Json&, const std::string&) {
    return std::optional<Json>(Json{{"bateria", "comum_ticks"}, {"novos", 2}});
  };
  viz.avancar = [](Fila&, const fs::path&, const std::string&,
                   const std::function<std::vector<std::string>(const std::string&)>&, bool) {
    // "finais" supplies the second half of the log line, the robots that have gone through their
    // stages.
    return std::optional<Json>(Json{{"criado", 1.0}, {"bateria", "etapas_e2"}, {"novos", 5}, {"finais", 1}});
  };
  agente::Ganchos g(fila, cfg, viz, tmp.caminho());
  apoio::CapturaLog cap;
  g.conferir_ticks(um("comum"));
  // The other index gives this test an id of its own, apart from the one in "comum".
  g.conferir_ticks(um("etapas", 1));
  EXPECT_TRUE(cap.tem_linha("ticks reais automaticos: 2 teste(s) na fila (comum_ticks)"));
  EXPECT_TRUE(cap.tem_linha("otimizacao em etapas: 5 teste(s) na fila (etapas_e2); 1 robo(s) terminaram as etapas"));
}

TEST_F(Ganchos, TesteQueSumiuNaoFazNada) {
  todos();
  agente::Ganchos g(fila, cfg, viz, tmp.caminho());
  // The battery is looked up through the test, so an id the queue does not know ends the check
  // before any follow-up.
  g.conferir_ticks("nao_existe__0123456789");
  EXPECT_TRUE(chamadas.empty());
}

TEST_F(Ganchos, ErroParaAConferenciaEApuracaoComErroAindaConfere) {
  todos();
  viz.ao_fim = [](Fila&, const fs::path&, const std::string&) -> std::optional<Json> {
    throw ErroValor("plano ilegivel");
  };
  std::string id = um("comum");
  agente::Ganchos g(fila, cfg, viz, tmp.caminho());
  EXPECT_THROW(g.conferir_ticks(id), ErroValor);
  EXPECT_TRUE(chamadas.empty());  // neither the staged lookup nor the real-ticks step

  // Puts the recorders back, so that this time only apurar fails.
  todos();
  viz.apurar = [](Fila&, const Biblioteca&, const std::string&) -> bool { throw ErroSO("biblioteca travada"); };
  agente::Ganchos h(fila, cfg, viz, tmp.caminho());
  // The error is held while the battery's check runs and goes on afterwards; otherwise a library
  // failure on the last test would cost the battery its follow-up.
  EXPECT_THROW(h.ao_concluir(id), ErroSO);
  EXPECT_EQ(chamadas.back(), "ticks comum");  // the check ran before the error went on
}

TEST_F(Ganchos, AprovadosSoDaBateriaExata) {
  Biblioteca bib(tmp / "dados/biblioteca.db");
  agente::Ganchos g(fila, cfg, viz, tmp.caminho());
  EXPECT_TRUE(g.aprovados(bib, "lote").empty());  // no rows at all
  auto linha = [](const std::string& teste, const std::string& bateria, double pf) {
    return Json{{"teste", teste}, {"bateria", bateria}, {"trades", 300}, {"ret_dd_ano", 2.0},
                {"pf", pf},       {"anos_negativos", 0}, {"ret_dd", 3.0}, {"dd", 100.0}};
  };
  // One row should pass. "fraco" has a profit factor of 1.1, too low for the default rules, and
  // the others are good results of batteries whose names differ by a suffix or by the case of a
  // letter.
  bib.guardar({linha("bom", "lote", 2.0), linha("fraco", "lote", 1.1), linha("outro", "lote_confirma", 2.0),
               linha("primo", "Lote", 2.0)});
  EXPECT_EQ(g.aprovados(bib, "lote"), std::vector<std::string>{"bom"});
  EXPECT_TRUE(g.aprovados(bib, "vazia").empty());
  EXPECT_TRUE(fs::exists(tmp / "dados/filtro.json"));  // the rules file is made with the defaults
  // The staged plan's step gets exactly this through its callback.
  viz.tem_plano_v2 = [](const fs::path&, const std::string&) { return true; };
  std::vector<std::string> visto;
  viz.avancar = [&](Fila&, const fs::path&, const std::string& b,
                    const std::function<std::vector<std::string>(const std::string&)>& aprovados, bool) {
    // The callback is used while avancar is still running, as a staged plan does when it picks the
    // robots for the next stage.
    visto = aprovados(b);
    return std::optional<Json>();
  };
  fila.adicionar("lote", {um_teste(0)});
  agente::Ganchos h(fila, cfg, viz, tmp.caminho());
  h.conferir_ticks(um_teste(0).id());
  EXPECT_EQ(visto, std::vector<std::string>{"bom"});
}

TEST_F(Ganchos, PlanoPorPartesDeVerdadeAvancaUmaVez) {
  // A two-part plan whose only first-stage optimization failed for good: the
  // second stage is made once (with no test, the robot cannot go on) and
  // marked in the plan.
  fila.adicionar("partes", {um_teste(0, 1, 1)});
  std::string id = um_teste(0, 1, 1).id();
  // The first failure puts the test back in the queue, which is why a second reservation succeeds;
  // the second failure is final.
  for (int i = 0; i < 2; ++i) fila.falhar(*fila.reservar("T1"), "timeout");
  ASSERT_EQ(fila.teste(id).value()["estado"], "falhou");
  Json robos = {{id, {{"robo", "Robo.ex5"}, {"entradas", {{"x", {1, 1, 5}}}}}}};
  etapas::salvar_plano(tmp.caminho(), "partes", "partes_entrada", robos);
  // The default functions replace the fixture's empty ones, so the plan is read and advanced on
  // disk.
  agente::Vizinhos reais = agente::Vizinhos::padrao();
  agente::Ganchos g(fila, cfg, reais, tmp.caminho());
  apoio::CapturaLog cap;
  g.conferir_ticks(id);
  g.conferir_ticks(id);
  // Both calls see the battery as ended, but the second finds the mark in the plan and creates
  // nothing, hence a single log line.
  EXPECT_EQ(cap.contar("otimizacao por partes: 2a etapa (entrada) na fila: 0 teste(s) (partes_entrada)"), 1);
  EXPECT_FALSE(etapas::ler_plano(tmp.caminho(), "partes").value()["etapa2_criada"].is_null());
}

TEST_F(Ganchos, FimSimultaneoGeraUmSoSeguimento) {
  // The last two tests of a battery end together: the follow-up, which acts
  // once, runs under the lock, so the second caller finds it made.
  std::atomic<int> dentro{0}, sobreposto{0}, criados{0};
  viz.ticks_automaticos = [&](Fila& f, const Biblioteca&, const Json&, const std::string& b) -> std::optional<Json> {
    if (++dentro > 1) ++sobreposto;
    // The pause comes before the look at the queue and widens the window: without a lock, both
    // threads would be inside together and the overlap would be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::optional<Json> r;
    if (f.testes(b + "_ticks").empty()) {
      f.adicionar(b + "_ticks", {um_teste(100, 4)});
      ++criados;
      r = Json{{"bateria", b + "_ticks"}, {"novos", 1}};
    }
    --dentro;
    return r;
  };
  std::string a = um("comum", 1), b = um("comum", 2);
  agente::Ganchos g(fila, cfg, viz, tmp.caminho());
  apoio::CapturaLog cap;
  std::thread t1([&] { g.conferir_ticks(a); });
  std::thread t2([&] { g.conferir_ticks(b); });
  t1.join();
  t2.join();
  EXPECT_EQ(sobreposto, 0);
  EXPECT_EQ(criados, 1);
  // The second caller finds the battery already made and returns nothing, so there is no second
  // log line.
  EXPECT_EQ(cap.contar("ticks reais automaticos:"), 1);
}

// ---------------------------------------------------------------- the run

namespace {
struct Corrida : ::testing::Test {
  apoio::PastaTemporaria tmp;
  apoio::SistemaFalso so;
  Config cfg;
  linha_comando::Argumentos a;
  agente::Vizinhos viz = agente::Vizinhos::padrao();
  std::vector<std::string> trading, contas;

  Corrida() {
    // Makes the run keep its data, logs and STOP file in the temporary folder.
    plataforma::definir_pasta_programa(tmp.caminho());
    so.definir_nucleos(8, 16);
    so.definir_memoria(64ULL << 30, 48ULL << 30);  // suggests 6 terminals
    // Starts the fake clock at the real time, because files written by the tests get their times
    // from the real one.
    so.definir_agora(plataforma::SistemaNativo().agora());
    cfg.avisos_na_tela = false;
    viz.desligar_trading = [this](const fs::path& p) {
      trading.push_back(p.string());
      // Says that something was switched off for T1 alone, so exactly one log line is expected.
      return p.filename() == "T1";
    };
    viz.conta_bloqueada = [this](const fs::path& p) {
      contas.push_back(p.string());
      return std::optional<std::string>();
    };
  }
  fs::path terminal(const std::string& nome, bool com_exe = true) {
    // The path joins the configuration even without a program file, which is how a test sets up a
    // terminal that cannot be found.
    fs::path p = tmp / nome;
    fs::create_directories(p);
    if (com_exe) apoio::escrever(p / "terminal64.exe", "");
    cfg.terminais.push_back(p.string());
    return p;
  }
  void fila_com(int n) {
    // The queue is local, so it is closed again before the run opens the same file.
    Fila f(tmp / "dados/fila.db");
    std::vector<TesteMT5> v;
    for (int i = 0; i < n; ++i) v.push_back(um_teste(i));
    f.adicionar("b", v);
  }
  void rodar() {
    // The fake system is in place just for this call and is taken out on return.
    apoio::Instalado i(&so);
    agente::_rodar(cfg, a, viz);
  }
  std::string avisos() { return apoio::ler(tmp / "logs/AVISOS.txt"); }
  // The run's executors do nothing and are counted: the run starts, works
  // no test and ends.
  // `ao_rodar`, when set, is what each of them does, given the notice sink
  // the run handed it.
  int executores = 0;
  std::function<void(avisos::Avisos&)> ao_rodar;
  void executor_falso() {
    // In mcp mode the run gets its executor from viz.executor_mcp, the function replaced here.
    cfg.modo = "mcp";
    viz.executor_mcp = [this](Fila&, const std::vector<Terminal>&, const fs::path&, const OpcoesExecutor&,
                              const DependenciasExecutor& dep, const std::optional<std::string>&, std::int64_t) {
      ++executores;
      auto ex = std::make_shared<Falso>();
      // The sink is copied into the capture, since `dep` is a reference given for this call while
      // the executor runs later.
      if (ao_rodar) ex->ao_rodar = [this, av = dep.avisos](Falso&) { ao_rodar(*av); };
      return ex;
    };
  }
  // A STOP file whose age, seen by the fake clock, is `idade` seconds.
  void stop_de(double idade) {
    apoio::escrever(tmp / "STOP", "");
    // The clock is moved instead of the file's time, which gives ages exact enough to test both
    // sides of a limit.
    so.definir_agora(*plataforma::modificado_em(tmp / "STOP") + idade);
  }
};
}  // namespace

TEST_F(Corrida, SemTerminaisRecusaAntesDeTocarEmQualquerCoisa) {
  try {
    rodar();
    FAIL();
  } catch (const ErroRecusa& e) {
    EXPECT_STREQ(e.what(), "Nenhum terminal na configuracao (agente.json -> 'terminais').");
  }
  // The refusal comes before the run makes its folders, so the temporary folder is still empty.
  EXPECT_TRUE(fs::is_empty(tmp.caminho()));
}

TEST_F(Corrida, TerminalUsadoSemProgramaRecusa) {
  terminal("T1");
  fs::path t2 = terminal("T2", false);
  // With a count of 2, T2 is among the terminals used and its program must exist.
  cfg.quantos = 2;
  try {
    rodar();
    FAIL();
  } catch (const ErroRecusa& e) {
    EXPECT_EQ(std::string(e.what()), "Terminal nao encontrado: " + t2.string());
  }
  EXPECT_FALSE(fs::exists(tmp / "dados"));
}

TEST_F(Corrida, SoOsTerminaisUsadosSaoExaminadosMasTodosPerdemOTrading) {
  terminal("T1");
  terminal("T2");
  terminal("T3", false);  // beyond the count: not examined
  cfg.quantos = 2;
  apoio::CapturaLog cap;
  // The output is captured and dropped, so that it does not mix with the test report.
  testing::internal::CaptureStdout();
  rodar();
  testing::internal::GetCapturedStdout();
  // T3 is beyond the count and has no program, yet its trading is switched off too.
  EXPECT_EQ(trading, (std::vector<std::string>{(tmp / "T1").string(), (tmp / "T2").string(), (tmp / "T3").string()}));
  EXPECT_TRUE(cap.tem_linha("T1: Trading do assistente de IA desligado"));
  EXPECT_EQ(cap.contar("Trading do assistente"), 1);
  // Empty queue: no account, disk or PC checks; the run still starts and ends.
  EXPECT_TRUE(contas.empty());
  EXPECT_TRUE(cap.tem_linha("Rodando 0 teste(s) pendentes em 2 MT5"));
  EXPECT_TRUE(cap.tem_linha("Fim em 0.0 min"));
  EXPECT_TRUE(fs::exists(tmp / "dados/fila.db"));
}

TEST_F(Corrida, McpLigadoEDesligadoNaPartida) {
  terminal("T1");
  terminal("T2");
  cfg.quantos = 2;
  viz.mcp_ajustar = [](const fs::path& p, bool ligado) {
    EXPECT_FALSE(ligado);
    using R = std::pair<std::optional<std::string>, std::optional<std::string>>;
    // The pair is the setting before and after. T2 went from 1 to 0 and is reported; T1 was at 0
    // already and is not.
    return p.filename() == "T2" ? R{"1", "0"} : R{"0", "0"};
  };
  apoio::CapturaLog cap;
  testing::internal::CaptureStdout();
  rodar();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(cap.tem_linha("T2: MCP estava ligado; desliguei (evita travar ao fechar)"));
  EXPECT_EQ(cap.contar("MCP estava ligado"), 1);
}

TEST_F(Corrida, DiagnosticoRecenteBaixaOAutomatico) {
  for (int i = 1; i <= 8; ++i) terminal("T" + std::to_string(i));
  // The hardware suggests 6 of the 8 terminals. A recommendation of 3 brings that down, and with
  // none the 6 stand.
  for (std::optional<int> r : {std::optional<int>(3), std::optional<int>()}) {
    viz.recomendado = [&](const fs::path& arq) {
      EXPECT_EQ(arq, tmp / "dados/diagnostico.json");
      return r;
    };
    apoio::CapturaLog cap;
    testing::internal::CaptureStdout();
    rodar();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(cap.tem_linha(r ? "Rodando 0 teste(s) pendentes em 3 MT5" : "Rodando 0 teste(s) pendentes em 6 MT5"));
  }
}

TEST_F(Corrida, DiagnosticoDoArquivoValePor30Dias) {
  for (int i = 1; i <= 8; ++i) terminal("T" + std::to_string(i));
  struct Caso {
    double dias;
    const char* linha;
  };
  // The limit is 30 days: at 10 the recommendation of 3 still counts, at 31 it is ignored and the
  // hardware's 6 return.
  for (Caso c : {Caso{10, "Rodando 0 teste(s) pendentes em 3 MT5"}, Caso{31, "Rodando 0 teste(s) pendentes em 6 MT5"}}) {
    double quando = plataforma::SistemaNativo().agora() - c.dias * 86400;
    Json d = {{"data", plataforma::formatar_hora_local(quando, "%Y-%m-%d %H:%M")}, {"recomendado", 3}};
    apoio::escrever(tmp / "dados/diagnostico.json", escrever_json(d));
    apoio::CapturaLog cap;
    testing::internal::CaptureStdout();
    rodar();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(cap.tem_linha(c.linha)) << c.dias;
  }
}

TEST_F(Corrida, ContaRecusadaNaoComecaENaoMexeNoStop) {
  terminal("T1");
  terminal("T2");
  fila_com(2);
  stop_de(700);  // old enough to go, but the account check comes first
  viz.conta_bloqueada = [this](const fs::path& p) {
    contas.push_back(p.string());
    return std::optional<std::string>("'123' em Corretora-Demo: conta desativada (2024.01.01 10:00)");
  };
  apoio::CapturaLog cap;
  rodar();
  EXPECT_EQ(contas, std::vector<std::string>{(tmp / "T1").string()});  // the first terminal only
  EXPECT_NE(avisos().find("A conta da corretora nao entrou na ultima vez ('123' em Corretora-Demo: conta desativada "
                          "(2024.01.01 10:00)). Os testes nao foram iniciados e nenhum teste foi perdido. Acerte em "
                          "Meu PC e agente > Conta da corretora ('Entrar / trocar a conta' e depois 'Copiar para os "
                          "outros') e inicie de novo."),
            std::string::npos)
      << avisos();
  // A start that reached the STOP rule would have removed a file 700 seconds old, so its presence
  // shows that the account is checked first.
  EXPECT_TRUE(fs::exists(tmp / "STOP"));
  EXPECT_EQ(cap.contar("Rodando"), 0);
  EXPECT_EQ(Fila(tmp / "dados/fila.db").testes("", "pendente").size(), 2u);
}

TEST_F(Corrida, DiscoNoMinimoPassaUmPoucoAbaixoRecusa) {
  terminal("T1");
  fila_com(1);
  cfg.espaco_minimo_gb = 10;
  so.definir_nucleos(4, 8);  // weak PC: a warning, never a refusal
  // Free space equal to the minimum is enough; the refusal starts below it.
  so.disco_livre = 10ULL << 30;
  stop_de(10);  // so that a start that passes the disk check stops at the STOP rule
  apoio::CapturaLog cap;
  rodar();
  EXPECT_EQ(avisos().find("O disco esta quase cheio"), std::string::npos);
  EXPECT_NE(avisos().find("nucleos"), std::string::npos) << avisos();
  EXPECT_TRUE(cap.tem_linha("Arquivo STOP de 0 min atras: nao vou comecar. Para rodar agora, apague o STOP (ou espere 10 min)."));

  // One byte under 9.9 GB, which the message still rounds to 9.9.
  so.disco_livre = (10ULL << 30) - (1ULL << 30) / 10 - 1;
  rodar();
  EXPECT_NE(avisos().find("O disco esta quase cheio (9.9 GB livres; o minimo e 10 GB). Os testes nao foram iniciados. "
                          "Libere espaco (ou rode 'limpar') e tente de novo."),
            std::string::npos)
      << avisos();
  // The second start ends at the disk check, before the STOP rule, so the count stays at the one
  // line from the first.
  EXPECT_EQ(cap.contar("Arquivo STOP de"), 1);
}

TEST_F(Corrida, RegraDoStopDe600Segundos) {
  terminal("T1");
  // 599 seconds are shown as 10 minutes after rounding, yet the start is still refused: the rule
  // compares seconds.
  stop_de(599);
  apoio::CapturaLog cap;
  rodar();
  EXPECT_TRUE(cap.tem_linha("Arquivo STOP de 10 min atras: nao vou comecar. Para rodar agora, apague o STOP (ou espere 10 min)."));
  EXPECT_TRUE(fs::exists(tmp / "STOP"));
  EXPECT_EQ(cap.contar("Rodando"), 0);

  // At exactly 600 seconds the file is considered old; the run deletes it and goes on.
  stop_de(600);
  testing::internal::CaptureStdout();
  rodar();
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(tmp / "STOP"));
  EXPECT_TRUE(cap.tem_linha("Rodando 0 teste(s) pendentes em 1 MT5"));
}

TEST_F(Corrida, ABibliotecaSoPoeEmDiaDepoisDeAdmitidaAPartidaECadaBateriaNovaGanhaSeuFimDeBateria) {
  terminal("T1");
  executor_falso();
  Fila f(tmp / "dados/fila.db");
  f.adicionar("a", {um_teste(1), um_teste(2)});
  f.adicionar("b", {um_teste(3)});
  int sincronizadas = 0;
  std::vector<std::string> fins;
  viz.sincronizar = [&](Fila&, const Biblioteca& bib) {
    ++sincronizadas;
    EXPECT_EQ(bib.arquivo.filename(), "biblioteca.db");
    // The last id is not in the queue. It counts among the 4 in the log line but leads to no
    // battery.
    return std::vector<std::string>{um_teste(1).id(), um_teste(2).id(), um_teste(3).id(), "sumiu__0123456789"};
  };
  viz.ao_fim = [&](Fila&, const fs::path&, const std::string& b) {
    fins.push_back(b);
    return std::optional<Json>();
  };
  apoio::CapturaLog cap;
  // A refused start touches neither the library nor the queue: a fresh STOP,
  // the broker account, a full disk.
  stop_de(10);
  rodar();
  fs::remove(tmp / "STOP");
  viz.conta_bloqueada = [](const fs::path&) { return std::optional<std::string>("conta desativada"); };
  rodar();
  // With an empty function the account check is skipped, so the next start gets as far as the
  // disk.
  viz.conta_bloqueada = {};
  cfg.espaco_minimo_gb = 1e9;
  rodar();
  EXPECT_EQ(sincronizadas, 0);
  EXPECT_TRUE(fins.empty());
  EXPECT_EQ(cap.contar("Biblioteca:"), 0);
  EXPECT_EQ(cap.contar("Rodando"), 0);

  // Admitted: the catch-up, then each battery's end once; an id gone from
  // the queue, nothing.
  cfg.espaco_minimo_gb = 0;
  testing::internal::CaptureStdout();
  rodar();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sincronizadas, 1);
  EXPECT_TRUE(cap.tem_linha("Biblioteca: 4 teste(s) feito(s) que faltavam foram guardados"));
  // Two of the ids belong to "a", but its end is handled once.
  EXPECT_EQ(fins, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cap.contar("Rodando 3 teste(s) pendentes em 1 MT5"), 1);

  // A catch-up that fails is only a warning: the run goes on.
  viz.sincronizar = [](Fila&, const Biblioteca&) -> std::vector<std::string> { throw ErroSO("biblioteca travada"); };
  testing::internal::CaptureStdout();
  rodar();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(cap.tem_linha("nao consegui atualizar a biblioteca de resultados: biblioteca travada"));
  // The log capture spans both admitted runs, so 2 here means one more than before.
  EXPECT_EQ(cap.contar("Rodando 3 teste(s) pendentes em 1 MT5"), 2);
}

TEST_F(Corrida, PartidaRecusadaSemTesteEsperandoNaoPoeEmDiaNemEnfileira) {
  // Nothing waits, but the library lacks a finished test whose battery's end
  // queues a follow-up: the catch-up could queue tests, so the start meets
  // its checks before it, and a start that one of them refuses changes
  // neither the library nor the queue.
  terminal("T1");
  executor_falso();
  Fila f(tmp / "dados/fila.db");
  f.adicionar("a", {um_teste(1)});
  // Leaves a finished test and nothing waiting, so the pending count alone gives the start no
  // reason for its checks.
  f.concluir(*f.reservar("T1"), "/r/a.htm");
  int sincronizadas = 0;
  viz.sincronizar = [&](Fila&, const Biblioteca&) {
    ++sincronizadas;
    return std::vector<std::string>{um_teste(1).id()};
  };
  viz.ao_fim = [](Fila& fila, const fs::path&, const std::string& b) {
    // Only "a" has a follow-up, so the end of "a_2" queues nothing more.
    if (b != "a") return std::optional<Json>();
    fila.adicionar(b + "_2", {um_teste(2)});
    return std::optional<Json>(Json::object());
  };
  std::optional<std::string> bloqueio;
  viz.conta_bloqueada = [&](const fs::path& p) {
    contas.push_back(p.string());
    return bloqueio;
  };
  // The whole queue as text, so that any change a refused start made to it would show.
  const std::string antes = escrever_json(f.testes());
  struct Caso {
    const char* nome;
    // `por` sets up the reason to refuse and `tirar` removes it right after the run, so each case
    // is refused for its own reason alone.
    std::function<void()> por, tirar;
    std::string frase;
  };
  const std::vector<Caso> casos = {
      {"conta recusada", [&] { bloqueio = "conta desativada"; }, [&] { bloqueio.reset(); },
       "A conta da corretora nao entrou na ultima vez (conta desativada)."},
      {"disco cheio", [&] { cfg.espaco_minimo_gb = 1e9; }, [&] { cfg.espaco_minimo_gb = 10; },
       "O disco esta quase cheio ("},
      {"STOP recente", [&] { stop_de(10); }, [&] { fs::remove(tmp / "STOP"); },
       "Arquivo STOP de 0 min atras: nao vou comecar."},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    c.por();
    apoio::CapturaLog cap;
    rodar();
    c.tirar();
    EXPECT_TRUE(cap.tem(c.frase)) << c.frase;
    EXPECT_EQ(sincronizadas, 0);
    EXPECT_EQ(escrever_json(f.testes()), antes);
    // The library file is not even created by a refused start.
    EXPECT_FALSE(fs::exists(tmp / "dados/biblioteca.db"));
    EXPECT_EQ(cap.contar("Rodando"), 0);
    EXPECT_EQ(executores, 0);
  }
  EXPECT_EQ(contas.size(), 3u);  // the account was looked at every time

  // Admitted: the catch-up, and the follow-up it queued runs.
  apoio::CapturaLog cap;
  testing::internal::CaptureStdout();
  rodar();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sincronizadas, 1);
  EXPECT_EQ(f.testes("a_2", "pendente").size(), 1u);
  EXPECT_TRUE(cap.tem_linha("Rodando 1 teste(s) pendentes em 1 MT5"));
  EXPECT_EQ(executores, 1);

  // Nothing to catch up with (the library holds the test) and nothing
  // waiting: no check at all.
  f.cancelar({"a_2"});
  // Stored by hand, as the replaced sincronizar does not write to the library. With the follow-up
  // cancelled as well, the start has neither tests to run nor results to catch up with.
  Biblioteca(tmp / "dados/biblioteca.db").guardar({Json{{"teste", um_teste(1).id()}, {"bateria", "a"}}});
  contas.clear();
  testing::internal::CaptureStdout();
  rodar();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(contas.empty());
}

TEST_F(Corrida, AvisoDaReservaQueOPcNaoTemTemCodigoProprioENaoEscondeOAvisoDaMemoria) {
  // The start's notice of a reserve the PC never has, and then the memory
  // gate's own notice of a type that never fits: the sink shows one box per
  // code every half hour, so each needs its own code for both to be seen.
  terminal("T1");
  executor_falso();
  fila_com(1);
  // The reserve is 6 GB by default and the PC has 6 GB in all, so it could not be met even with
  // every program closed.
  so.definir_memoria(6ULL << 30, 3ULL << 30);
  cfg.avisos_na_tela = true;
  std::vector<std::pair<std::string, std::string>> historico;
  ao_rodar = [&](avisos::Avisos& av) {
    av.avisar("memoria_insuficiente", "Este PC nao tem memoria para rodar mais de um teste deste tipo");
    // Copied while the executor runs, because the sink belongs to the run and the test looks at
    // the history afterwards.
    historico = av.historico();
  };
  // The boxes are shown on threads of their own, which may run after the run
  // has returned: the fake system stays in place until they are counted.
  apoio::Instalado instalado(&so);
  testing::internal::CaptureStdout();
  // Called directly and not through rodar(), which would take the fake system out as soon as the
  // run returned.
  agente::_rodar(cfg, a, viz);
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(agente::RESERVA_MAIOR_QUE_MEMORIA, "reserva_maior_que_memoria");
  std::set<std::string> codigos;
  int da_reserva = 0;
  for (const auto& [codigo, texto] : historico) {
    codigos.insert(codigo);
    // Searching backwards from position 0 can match just at the start, so this tests the beginning
    // of the text.
    if (texto.rfind("A memoria guardada para quem usa o PC (6.0 GB", 0) == 0) {
      ++da_reserva;
      EXPECT_EQ(codigo, agente::RESERVA_MAIOR_QUE_MEMORIA);
    }
  }
  EXPECT_EQ(da_reserva, 1);
  EXPECT_EQ(codigos.count("memoria_insuficiente"), 1u);
  // One box per code (the weak-PC warnings of this small PC have theirs).
  ASSERT_TRUE(so.esperar_janelas(codigos.size()));
  int caixas = 0;
  for (const auto& [titulo, texto] : so.janelas)
    caixas += texto.rfind("A memoria guardada", 0) == 0 || texto.rfind("Este PC nao tem memoria", 0) == 0;
  EXPECT_EQ(caixas, 2);
}

TEST_F(Corrida, ReservaQueOPcNaoTemComecaEAvisaUmaVezQualAjusteMudar) {
  terminal("T1");
  executor_falso();
  struct Caso {
    const char* nome;
    std::uint64_t total;
    double piso, pct;
    int testes;
    std::string aviso;  // empty: none
  };
  const std::string meio =
      " GB). Os testes rodam assim mesmo, um de cada vez: cada um espera 10 min por memoria e depois roda sozinho, "
      "com cuidado. Para rodar mais depressa, diminua ";
  const std::string fim = " em agente.json (na tela: Meu PC > Configuracoes) para menos que a memoria do PC.";
  // The reserve is the larger of the floor and the percentage: for 6 GB with 8 GB and 150% it is
  // max(8, 9) = 9. The notice appears when it is not below the PC's memory and names each setting
  // that reaches that size alone, here both. With 6.5 GB, a reserve of 6 fits and nothing is said.
  const std::vector<Caso> casos = {
      {"PC de 6 GB, piso padrao", 6ULL << 30, 6.0, 10.0, 2,
       "A memoria guardada para quem usa o PC (6.0 GB: reserva_piso_gb 6 GB, reserva_pct 10%) nao e menor que a "
       "memoria deste PC (6.0" + meio + "'reserva_piso_gb'" + fim},
      {"PC de 4 GB", 4ULL << 30, 6.0, 10.0, 2,
       "A memoria guardada para quem usa o PC (6.0 GB: reserva_piso_gb 6 GB, reserva_pct 10%) nao e menor que a "
       "memoria deste PC (4.0" + meio + "'reserva_piso_gb'" + fim},
      {"100% de 64 GB", 64ULL << 30, 6.0, 100.0, 2,
       "A memoria guardada para quem usa o PC (64.0 GB: reserva_piso_gb 6 GB, reserva_pct 100%) nao e menor que a "
       "memoria deste PC (64.0" + meio + "'reserva_pct'" + fim},
      {"os dois", 6ULL << 30, 8.0, 150.0, 2,
       "A memoria guardada para quem usa o PC (9.0 GB: reserva_piso_gb 8 GB, reserva_pct 150%) nao e menor que a "
       "memoria deste PC (6.0" + meio + "'reserva_piso_gb' e 'reserva_pct'" + fim},
      {"sobra memoria", (6ULL << 30) + (1ULL << 29), 6.0, 10.0, 2, ""},
      {"nada esperando", 6ULL << 30, 6.0, 10.0, 0, ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // A new queue and a new notices file, so that neither tests nor notices from the previous case
    // are counted.
    fs::remove_all(tmp / "dados");
    fs::remove_all(tmp / "logs");
    fila_com(c.testes);
    so.definir_memoria(c.total, c.total / 2);
    cfg.reserva_piso_gb = c.piso;
    cfg.reserva_pct = c.pct;
    executores = 0;
    apoio::CapturaLog cap;
    testing::internal::CaptureStdout();
    rodar();
    testing::internal::GetCapturedStdout();
    // The run starts whatever the reserve.
    EXPECT_EQ(executores, c.testes > 0 ? 1 : 0);
    EXPECT_EQ(cap.contar("Rodando " + std::to_string(c.testes) + " teste(s) pendentes em 1 MT5"), 1);
    // The file exists only if something was noted, and a case without notices may leave none.
    const std::string notas = fs::exists(tmp / "logs/AVISOS.txt") ? avisos() : "";
    if (c.aviso.empty()) {
      EXPECT_EQ(notas.find("A memoria guardada"), std::string::npos) << notas;
      EXPECT_EQ(cap.contar("A memoria guardada"), 0);
    } else {
      // The indent and the line end are part of the search, so the notice must match as a whole
      // line.
      EXPECT_NE(notas.find("  " + c.aviso + "\r\n"), std::string::npos) << notas;
      EXPECT_EQ(cap.contar("A memoria guardada"), 1);
      EXPECT_TRUE(cap.tem_linha("AVISO: " + c.aviso));
    }
  }
}
