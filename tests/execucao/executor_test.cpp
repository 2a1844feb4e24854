#include "quorvex/execucao/executor.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "apoio/captura_log.hpp"
#include "apoio/sistema_falso.hpp"
#include "quorvex/nucleo/banco.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/relatorio.hpp"

using namespace quorvex;

// Absolute paths of fake processes: with a drive on Windows.
#ifdef _WIN32
#define DRIVE_FALSO "C:"
#else
#define DRIVE_FALSO ""
#endif
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const std::string ROBO = "Pasta\\Robo.ex5";

TesteMT5 um_teste(const std::string& rotulo, std::int64_t otimizacao = 0, std::int64_t modelo = 1,
                  std::string simbolo = "EURUSD") {
  CamposTeste c;
  c.robo = ROBO;
  c.simbolo = std::move(simbolo);
  c.periodo = "H1";
  c.inicio = "2021.01.01";
  c.fim = "2021.06.30";
  c.modelo = modelo;
  c.otimizacao = otimizacao;
  c.rotulo = rotulo;
  c.parametros["Lotes"] = Json(0.1);
  if (otimizacao) c.parametros["Periodo"] = Faixa{Json(10), Json(5), Json(30)};
  return TesteMT5(std::move(c));
}

// Options for runs of a few seconds: quick polling, and limits with room for
// a loaded machine. A working stand-in takes well under a second to start its
// agent, test and end, but a sanitizer build on a machine with every core
// busy may take seconds: each limit that a working stand-in must stay within
// is several times what it needs there. The limits a test's own stand-in is
// meant to hit (a hung test, an agent that never comes) cost their full
// length, so they are not longer than that room asks.
OpcoesExecutor rapidas() {
  return OpcoesExecutor{
      .timeout_min = 20.0 / 60,
      .timeout_otimizacao_min = 30.0 / 60,
      .espera_testador_s = 20.0,
      .espera_testador_depois_s = 20.0,
      // A stand-in whose agent is not there when the starting line gives up
      // (largada_max_s) fails its start after this much idleness more.
      .ocioso_largada_s = 2.0,
      .ocioso_teste_s = 30.0,
      // A working stand-in's agent shows up within the starting line, so
      // only one terminal at a time is ever between its start and its agent.
      .largada_max_s = 8.0,
      // Longer than a working stand-in takes from its report to its exit.
      .relatorio_estavel_s = 8.0,
      .freio = false,
      .intervalo_vigia_s = 0.2,
      .pausa_fila_vazia_s = 0.1,
      .subida_gradual_s = 0,
      .cpu_max_pct = 100,
      .memoria_planejada = false,
      .espera_memoria_s = 0.1,
      .passo_largada_s = 0.05,
      .passo_s = 0.05,
      .pausa_conferir_s = 0.05,
      .intervalo_trabalhadores_s = 0.05,
      .espera_fim_vigia_s = 2.0,
  };
}

DependenciasExecutor sem_rede(std::shared_ptr<Evento> parar = nullptr) {
  DependenciasExecutor d;
  d.parar = parar;
  d.avisos = std::make_shared<avisos::Avisos>();
  d.checar_internet = [] { return true; };
  d.memoria_livre = [] { return 50.0; };
  return d;
}

// One stamp line of a stand-in terminal.
struct Carimbo {
  double t;
  std::string pasta, pid, id, evento;
  bool otimizacao;
};

std::vector<Carimbo> carimbos(const std::vector<fs::path>& pastas) {
  std::vector<Carimbo> v;
  for (const auto& p : pastas) {
    for (const auto& l : dividir_linhas(apoio::ler(p / "carimbos.txt"))) {
      auto c = dividir(l, "\t");
      if (c.size() != 6) continue;
      v.push_back({*ler_float(c[0]), c[1], c[2], c[3], c[4], c[5] == "1"});
    }
  }
  return v;
}

// [start, end] per stand-in process for two of its events. A process id
// may come back for a later process (Windows hands freed ids out again at
// once), so each start opens a new interval of its folder and id; the stamps
// of one folder are in the order they were written.
std::vector<std::pair<double, double>> intervalos(const std::vector<Carimbo>& cs, const std::string& de,
                                                  const std::string& ate, bool so_otimizacao) {
  std::vector<std::pair<double, double>> todos;
  std::map<std::pair<std::string, std::string>, size_t> aberto;  // (folder, pid) -> its latest interval
  for (const auto& c : cs) {
    if (so_otimizacao && !c.otimizacao) continue;
    const auto chave = std::make_pair(c.pasta, c.pid);
    if (c.evento == de) {
      aberto[chave] = todos.size();
      todos.emplace_back(c.t, 0.0);
    }
    auto it = aberto.find(chave);
    if (c.evento == ate && it != aberto.end()) todos[it->second].second = c.t;
  }
  std::vector<std::pair<double, double>> v;
  for (auto& iv : todos)
    if (iv.first > 0 && iv.second > 0) v.push_back(iv);
  std::sort(v.begin(), v.end());
  return v;
}

void sem_sobreposicao(const std::vector<std::pair<double, double>>& v) {
  for (size_t i = 1; i < v.size(); ++i)
    EXPECT_LE(v[i - 1].second, v[i].first) << "intervalos " << i - 1 << " e " << i << " se sobrepoem";
}

// Stand-in terminals T1..Tn under one temporary folder, with the robot file.
struct Bancada {
  apoio::PastaTemporaria tmp;
  std::vector<fs::path> pastas;
  std::vector<Terminal> terminais;
  std::unique_ptr<Fila> fila;
  fs::path resultados;

  Bancada(int n, const std::string& cenario, int max_tentativas = 2) {
    for (int i = 1; i <= n; ++i) {
      fs::path p = tmp / ("T" + std::to_string(i));
      apoio::terminal_substituto(p, cenario);
      apoio::escrever(p / "MQL5" / "Experts" / "Pasta" / "Robo.ex5", "ex5");
      pastas.push_back(p);
      terminais.emplace_back(p);
    }
    fila = std::make_unique<Fila>(tmp / "fila.db", max_tentativas, 10.0);
    resultados = tmp / "resultados";
  }

  // No process of any stand-in folder is left running. A process the runner
  // killed may take a moment to be gone on a loaded machine (the kill does
  // not wait for it): only one that stays is left running.
  void nada_rodando() {
    for (const auto& t : terminais)
      EXPECT_TRUE(apoio::esperar_ate([&] { return t.processos({"terminal64.exe", "metatester64.exe"}).empty(); }))
          << t.nome;
  }

  Json linha(const TesteMT5& t) { return *fila->teste(t.id()); }
};

bool comeca_com(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

std::vector<std::string> linhas_eventos(const fs::path& resultados) {
  return dividir_linhas(apoio::ler(resultados / "eventos.csv"));
}

// The bench's one test was taken as done after the runner closed a terminal
// that did not close itself: one attempt, its complete report filed, and
// that one event.
void tomado_ao_fechar(Bancada& b, const TesteMT5& t) {
  Json l = b.linha(t);
  EXPECT_EQ(l["estado"], "feito") << l.dump();
  EXPECT_EQ(l["tentativas"], 1);
  EXPECT_TRUE(relatorio_completo(b.resultados / "bat" / (t.id() + ".htm")));
  auto linhas = linhas_eventos(b.resultados);
  ASSERT_EQ(linhas.size(), 2u) << juntar(linhas, "\n");
  EXPECT_THAT(linhas[1], HasSubstr(";trava_ao_fechar;\"relatorio completo; MT5 fechado pelo agente\""));
}

}  // namespace

// ------------------------------------------------------------------ end to end

TEST(ExecutorPontaAPonta, BateriaMistaEmTresTerminais) {
  Bancada b(3,
            "[*]\nduracao_s=0.3\n"
            "[trava]\ntravar=1\n"
            "[cortado]\nrelatorio=truncado\n"
            "[semagente]\nsem_agente=1\n"
            "[semsimbolo]\nrelatorio=sem_simbolo\n"
            // Its agent lives long enough to be seen on a loaded machine:
            // a crash before any agent was seen is a failed start.
            "[cai]\ncair=1\nduracao_s=4\ncair_apos_s=2\n");
  std::vector<TesteMT5> bons;
  for (int i = 1; i <= 6; ++i) bons.push_back(um_teste("bom" + std::to_string(i)));
  TesteMT5 otim = um_teste("otimiza", 1);
  TesteMT5 trava = um_teste("trava"), cortado = um_teste("cortado"), semagente = um_teste("semagente"),
           semsimbolo = um_teste("semsimbolo"), cai = um_teste("cai");
  std::vector<TesteMT5> todos = bons;
  for (const auto& t : {otim, trava, cortado, semagente, semsimbolo, cai}) todos.push_back(t);
  ASSERT_EQ(b.fila->adicionar("bat", todos), 12);

  OpcoesExecutor op = rapidas();
  op.max_falhas_largada = 5;  // the terminal that fails a start twice stays (its own test below)
  Executor ex(*b.fila, b.terminais, b.resultados, op, sem_rede());
  std::vector<std::string> concluidos, falhos;
  std::mutex m;
  ex.ao_concluir = [&](const std::string& id) {
    std::lock_guard<std::mutex> g(m);
    concluidos.push_back(id);
  };
  ex.ao_falhar = [&](const std::string& id) {
    std::lock_guard<std::mutex> g(m);
    falhos.push_back(id);
  };
  ex.rodar();

  for (const auto& t : bons) {
    Json l = b.linha(t);
    EXPECT_EQ(l["estado"], "feito") << t.id();
    EXPECT_EQ(l["tentativas"], 1);
    fs::path rel = b.resultados / "bat" / (t.id() + ".htm");
    EXPECT_EQ(l["relatorio"], rel.string());
    EXPECT_TRUE(relatorio_completo(rel));
  }
  EXPECT_EQ(b.linha(otim)["estado"], "feito");
  EXPECT_TRUE(fs::exists(b.resultados / "bat" / (otim.id() + ".xml")));

  struct Esperado {
    const TesteMT5& t;
    std::string motivo;
    int tentativas;
  };
  for (const auto& e : {Esperado{trava, "timeout", 2}, Esperado{cortado, "relatorio_incompleto", 2},
                        Esperado{semagente, "testador_nao_iniciou", 3}, Esperado{semsimbolo, RELATORIO_VAZIO, 3},
                        Esperado{cai, "sem_relatorio", 2}}) {
    Json l = b.linha(e.t);
    EXPECT_EQ(l["estado"], "falhou") << e.t.id();
    EXPECT_EQ(l["motivo"], e.motivo) << e.t.id();
    EXPECT_EQ(l["tentativas"], e.tentativas) << e.t.id();
  }
  EXPECT_EQ(concluidos.size(), 7u);
  EXPECT_EQ(falhos.size(), 5u);

  // Reports filed alone: the images of the done tests are gone from the
  // terminals and were not moved; those of failed runs stay.
  bool imagem_de_falha = false;
  for (const auto& p : b.pastas)
    for (const auto& e : fs::directory_iterator(p / "reports")) {
      std::string n = e.path().filename().string();
      for (const auto& t : bons) EXPECT_FALSE(comeca_com(n, t.id())) << n;
      imagem_de_falha = imagem_de_falha || comeca_com(n, semsimbolo.id());
    }
  EXPECT_TRUE(imagem_de_falha);
  for (const auto& e : fs::directory_iterator(b.resultados / "bat")) EXPECT_NE(e.path().extension(), ".png");

  // One row per event: every failed attempt, 12 in all, after the header.
  auto linhas = linhas_eventos(b.resultados);
  ASSERT_EQ(linhas.size(), 13u) << juntar(linhas, "\n");
  EXPECT_EQ(linhas[0], "data_hora;terminal;bateria;teste;evento;detalhe");
  int falhas = 0;
  for (size_t i = 1; i < linhas.size(); ++i) {
    auto c = dividir(linhas[i], ";");
    ASSERT_EQ(c.size(), 6u) << linhas[i];
    EXPECT_EQ(c[2], "bat");
    if (c[4] == "falha") ++falhas;
  }
  EXPECT_EQ(falhas, 12);
  b.nada_rodando();

  // The starting line held one terminal at a time.
  sem_sobreposicao(intervalos(carimbos(b.pastas), "inicio", "agente", false));
}

TEST(ExecutorPontaAPonta, UmaOtimizacaoPorVezEUmTerminalNaLargada) {
  // The single tests outlast a start by far (a start takes seconds on a busy
  // machine under wine), so one is still running when the next begins.
  Bancada b(3, "[*]\nduracao_s=0.4\nagente_atraso_s=0.1\n[simples]\nduracao_s=3\n");
  std::vector<TesteMT5> ts;
  for (int i = 0; i < 4; ++i) ts.push_back(um_teste("otim" + std::to_string(i), 1));
  for (int i = 0; i < 4; ++i) ts.push_back(um_teste("simples" + std::to_string(i)));
  b.fila->adicionar("bat", ts);
  Executor ex(*b.fila, b.terminais, b.resultados, rapidas(), sem_rede());
  ex.rodar();
  for (const auto& t : ts) EXPECT_EQ(b.linha(t)["estado"], "feito") << t.id();
  auto cs = carimbos(b.pastas);
  auto otims = intervalos(cs, "inicio", "fim", true);
  EXPECT_EQ(otims.size(), 4u);
  sem_sobreposicao(otims);
  auto largadas = intervalos(cs, "inicio", "agente", false);
  EXPECT_EQ(largadas.size(), 8u);
  sem_sobreposicao(largadas);
  // Single tests did run beside the optimizations.
  auto todos = intervalos(cs, "inicio", "fim", false);
  bool junto = false;
  for (size_t i = 1; i < todos.size(); ++i) junto = junto || todos[i].first < todos[i - 1].second;
  EXPECT_TRUE(junto);
  b.nada_rodando();
}

TEST(ExecutorPontaAPonta, PedidoDeParadaDevolveTudoSemGastarTentativa) {
  // Tests far longer than anything the run waits for: only the stop ends them.
  Bancada b(3, "[*]\nduracao_s=120\nvida_max_s=180\n");
  std::vector<TesteMT5> ts;
  for (int i = 0; i < 5; ++i) ts.push_back(um_teste("longo" + std::to_string(i)));
  b.fila->adicionar("bat", ts);
  auto parar = std::make_shared<Evento>();
  OpcoesExecutor op = rapidas();
  op.timeout_min = 5.0;
  Executor ex(*b.fila, b.terminais, b.resultados, op, sem_rede(parar));
  std::thread t([&] { ex.rodar(); });
  // Wait until the three terminals are testing (their agents run).
  EXPECT_TRUE(apoio::esperar_ate([&] {
    int agentes = 0;
    for (const auto& term : b.terminais) agentes += !term.processos({"metatester64.exe"}).empty();
    return agentes == 3;
  }));
  EXPECT_EQ(b.fila->contar_rodando(), 3);
  parar->definir();
  t.join();
  for (const auto& x : ts) {
    Json l = b.linha(x);
    EXPECT_EQ(l["estado"], "pendente");
    EXPECT_EQ(l["tentativas"], 0);
  }
  EXPECT_EQ(b.fila->testes(std::nullopt, std::string("pendente")).size(), 5u);
  EXPECT_FALSE(fs::exists(b.resultados / "eventos.csv"));
  b.nada_rodando();
}

namespace {

// An executor that tells whether a terminal's tester has been seen, so a
// test knows the runner is past the wait for the agent.
class ExecutorQueConta : public Executor {
 public:
  using Executor::Executor;
  bool ja_abriu(const std::string& nome) { return _ja_abriu_tem(nome); }
};

}  // namespace

TEST(ExecutorPontaAPonta, TerminalMortoDeForaNuncaDeixaOTesteRodando) {
  Bancada b(1, "[*]\nduracao_s=120\nvida_max_s=180\n", 1);
  TesteMT5 t = um_teste("morto");
  b.fila->adicionar("bat", {t});
  OpcoesExecutor op = rapidas();
  op.timeout_min = 5.0;  // the kill, not the time limit, ends this run
  ExecutorQueConta ex(*b.fila, b.terminais, b.resultados, op, sem_rede());
  std::thread th([&] { ex.rodar(); });
  // Killed once the runner is watching the test: it has seen the tester of
  // T1. (A terminal killed before the runner saw its agent at all is a
  // failed start.) Not by the agent's lowered priority: a suite started
  // under nice has its stand-ins low from their start.
  int pid = 0;
  apoio::esperar_ate([&] {
    if (!ex.ja_abriu(b.terminais[0].nome)) return false;
    auto ps = b.terminais[0].processos({"terminal64.exe"});
    if (!ps.empty()) pid = ps[0].pid;
    return pid != 0;
  });
  ASSERT_NE(pid, 0);
  plataforma::sistema().encerrar(pid);
  th.join();
  Json l = b.linha(t);
  EXPECT_EQ(l["estado"], "falhou");
  EXPECT_EQ(l["motivo"], "sem_relatorio");
  b.nada_rodando();
}

TEST(ExecutorPontaAPonta, LoginFalhoDevolveOTesteEParaARodada) {
  // Whether the terminal stays open or ends at once after its refused login.
  for (std::string cenario : {"[*]\nlogin=falha\n", "[*]\nlogin=falha\nsair_logo=1\n"}) {
    SCOPED_TRACE(cenario);
    Bancada b(1, cenario);
    TesteMT5 t = um_teste("login");
    b.fila->adicionar("bat", {t, um_teste("outro")});
    Executor ex(*b.fila, b.terminais, b.resultados, rapidas(), sem_rede());
    ex.rodar();
    Json l = b.linha(t);
    EXPECT_EQ(l["estado"], "pendente");
    EXPECT_EQ(l["motivo"], "login_falhou");
    EXPECT_EQ(l["tentativas"], 0);
    EXPECT_EQ(ex.motivo_parada(), "login");
    EXPECT_TRUE(ex.parar->definido());
    auto linhas = linhas_eventos(b.resultados);
    ASSERT_EQ(linhas.size(), 2u);
    EXPECT_THAT(linhas[1],
                HasSubstr(";login_falhou;'1000123': authorization on Substituto-Demo failed (Invalid account)"));
    auto h = ex.avisos->historico();
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.back().first, "login");
    EXPECT_THAT(h.back().second, HasSubstr("O MT5 de teste T1 nao conseguiu entrar na conta da corretora ('1000123'"));
    b.nada_rodando();
  }
}

TEST(ExecutorPontaAPonta, RelatorioProntoComMT5AbertoEFechadoPeloAgente) {
  // The terminal stays open after its report, its agent gone. In the first
  // case the agent lives a few seconds, so the runner sees it however slowly
  // a loaded machine lets it look; in the second the test was so short that
  // its agent came and went unseen: this run's report (the old one was
  // removed before the start) shows that the tester ran, so the wait for
  // the agent ends there and the watch takes the report all the same.
  for (const char* cenario : {"[*]\nficar_aberto=1\nduracao_s=3\n", "[*]\nficar_aberto=1\nagente_invisivel=1\n"}) {
    SCOPED_TRACE(cenario);
    Bancada b(1, cenario, 1);
    TesteMT5 t = um_teste("aberto");
    b.fila->adicionar("bat", {t});
    OpcoesExecutor op = rapidas();
    op.timeout_min = 1.0;  // the stable report, not the time limit, ends this run
    Executor ex(*b.fila, b.terminais, b.resultados, op, sem_rede());
    apoio::CapturaLog cap;
    ex.rodar();
    tomado_ao_fechar(b, t);
    EXPECT_FALSE(cap.tem("o testador nao abriu"));
    b.nada_rodando();
  }
}

TEST(ExecutorPontaAPonta, MT5ParadoNoMeioDoTesteTravou) {
  Bancada b(1, "[*]\ntravar=1\nrelatorio_parcial=1\n", 1);
  TesteMT5 t = um_teste("parado");
  b.fila->adicionar("bat", {t});
  OpcoesExecutor op = rapidas();
  op.ocioso_teste_s = 1.0;
  Executor ex(*b.fila, b.terminais, b.resultados, op, sem_rede());
  ex.rodar();
  Json l = b.linha(t);
  // A passing fault: one attempt more, on the same terminal once nothing runs.
  EXPECT_EQ(l["estado"], "falhou");
  EXPECT_EQ(l["tentativas"], 2);
  EXPECT_EQ(l["motivo"], "travou: MT5 parado ha 0 min");
  b.nada_rodando();
}

TEST(ExecutorPontaAPonta, SimboloVazioPassaNaConferencia) {
  // The record allows an empty symbol: there is no name to look for.
  Bancada b(1, "", 1);
  TesteMT5 t = um_teste("vazio", 0, 1, "");
  b.fila->adicionar("bat", {t});
  Executor ex(*b.fila, b.terminais, b.resultados, rapidas(), sem_rede());
  ex.rodar();
  Json l = b.linha(t);
  EXPECT_EQ(l["estado"], "feito") << l.dump();
  EXPECT_EQ(l["tentativas"], 1);
  EXPECT_TRUE(relatorio_completo(b.resultados / "bat" / (t.id() + ".htm")));
}

TEST(ExecutorPontaAPonta, AgenteOciosoDepoisDoRelatorioCompletoFechadoPeloAgente) {
  // The report is done, the agent stays alive and everything stands idle:
  // neither the hang rule (the report is complete) nor the stable-report
  // exit while no agent runs applies, and only the idle rule ends the wait
  // well before the time limit.
  Bancada b(1, "[*]\nagente_fica=1\n");
  TesteMT5 t = um_teste("fica");
  b.fila->adicionar("bat", {t});
  OpcoesExecutor op = rapidas();
  op.timeout_min = 1.0;
  op.ocioso_teste_s = 4.0;  // room for the stand-in to test and write its report
  op.relatorio_estavel_s = 1.0;
  Executor ex(*b.fila, b.terminais, b.resultados, op, sem_rede());
  auto t0 = std::chrono::steady_clock::now();
  ex.rodar();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 50.0);
  tomado_ao_fechar(b, t);
  b.nada_rodando();
}

TEST(ExecutorPontaAPonta, AgenteQueFicaTrabalhandoDepoisDoRelatorioCompletoEFechadoAposAEspera) {
  // The report is done and the agent stays, both it and the terminal busy
  // (as a terminal connected to its broker never looks idle): the idleness
  // meter never lets the idle rule end the wait, and once the complete
  // report has stood unchanged for the longer wait the terminal is asked to
  // close, then killed when it does not. Either way the report is taken.
  struct Caso {
    const char* cenario;
    const char* fechou;  // the polite close's outcome in the log
    bool salvou;         // the terminal saved its logins on the way out
  };
  for (const Caso& c : {Caso{"[*]\nagente_fica=1\nocupado=1\n", "T1: MT5 fechado", true},
                        Caso{"[*]\nagente_fica=1\nocupado=1\nfechar_educado=ignorar\n", "T1: MT5 forcado", false}}) {
    SCOPED_TRACE(c.cenario);
    Bancada b(1, c.cenario, 1);
    TesteMT5 t = um_teste("fica");
    b.fila->adicionar("bat", {t});
    OpcoesExecutor op = rapidas();
    op.timeout_min = 2.0;          // a ceiling: the longer wait, not the limit, ends the run
    op.ocioso_teste_s = 600.0;     // the idle rule never applies
    op.relatorio_estavel_s = 1.0;
    op.relatorio_estavel_testador_s = 3.0;
    Executor ex(*b.fila, b.terminais, b.resultados, op, sem_rede());
    apoio::CapturaLog cap;
    ex.rodar();
    tomado_ao_fechar(b, t);
    EXPECT_TRUE(cap.tem_linha("T1: relatorio pronto mas o MT5 nao fechou; fechando"));
    EXPECT_TRUE(cap.tem_linha(c.fechou));
    EXPECT_EQ(fs::exists(b.pastas[0] / "Config" / "accounts.dat"), c.salvou);
    b.nada_rodando();
  }
}

TEST(ExecutorPontaAPonta, TerminalQueSaiAntesDoAgente) {
  // "sai" ends at once after its login line, without agent nor report: a
  // failed start (one attempt more), not a test without a report. "tarde"
  // starts its agent after the starting line and after the later, shorter
  // wait, but within the first one, which a failed start must leave to the
  // terminal. "rapido", run by a new executor (so with the first wait too),
  // writes its report with no agent ever to be seen, as a test so short that
  // its agent came and went between two looks: it passes.
  Bancada b(1, "[sai]\nsair_logo=1\n[rapido]\nagente_invisivel=1\n[tarde]\nagente_atraso_s=2\n");
  TesteMT5 sai = um_teste("sai"), rapido = um_teste("rapido"), tarde = um_teste("tarde");
  OpcoesExecutor op = rapidas();
  op.largada_max_s = 0.3;
  op.espera_testador_depois_s = 0.3;
  op.ocioso_largada_s = 20.0;
  b.fila->adicionar("bat", {sai, tarde});
  Executor(*b.fila, b.terminais, b.resultados, op, sem_rede()).rodar();
  b.fila->adicionar("bat", {rapido});
  Executor(*b.fila, b.terminais, b.resultados, op, sem_rede()).rodar();

  Json l = b.linha(sai);
  EXPECT_EQ(l["estado"], "falhou") << l.dump();
  EXPECT_EQ(l["motivo"], TESTADOR_NAO_INICIOU);
  EXPECT_EQ(l["tentativas"], 3);  // two attempts and the passing fault's extra one
  for (const auto& t : {tarde, rapido}) {
    Json lt = b.linha(t);
    EXPECT_EQ(lt["estado"], "feito") << lt.dump();
    EXPECT_EQ(lt["tentativas"], 1) << lt.dump();
  }
  int falhas = 0;
  for (const auto& linha : linhas_eventos(b.resultados))
    if (linha.find(";falha;testador_nao_iniciou -> ") != std::string::npos) ++falhas;
  EXPECT_EQ(falhas, 3);
  b.nada_rodando();
}

TEST(ExecutorPontaAPonta, RelatorioVelhoEApagadoAntesDaLargada) {
  // Its agent lives long enough to be seen on a loaded machine (one gone
  // unseen, with no report, is a tester that did not start).
  Bancada b(1, "[*]\nrelatorio=nenhum\nduracao_s=2\n", 1);
  TesteMT5 t = um_teste("velho");
  b.fila->adicionar("bat", {t});
  // A complete report left by an earlier run of the same test.
  apoio::escrever(b.pastas[0] / "reports" / (t.id() + ".htm"), "<html>EURUSD</html>");
  Executor ex(*b.fila, b.terminais, b.resultados, rapidas(), sem_rede());
  ex.rodar();
  EXPECT_EQ(b.linha(t)["motivo"], "sem_relatorio");
  EXPECT_FALSE(fs::exists(b.resultados / "bat" / (t.id() + ".htm")));
}

TEST(ExecutorPontaAPonta, ProgramaDoTerminalAusenteMT5NaoAbriu) {
  Bancada b(1, "", 1);
  fs::remove(b.pastas[0] / "terminal64.exe");
  TesteMT5 t = um_teste("ausente");
  b.fila->adicionar("bat", {t});
  Executor ex(*b.fila, b.terminais, b.resultados, rapidas(), sem_rede());
  ex.rodar();
  Json l = b.linha(t);
  EXPECT_EQ(l["estado"], "falhou");
  EXPECT_THAT(l["motivo"].get<std::string>(), StartsWith("mt5_nao_abriu: "));
}

TEST(ExecutorPontaAPonta, PastaRelativaDoTerminalRecebeOCaminhoCompletoDoIni) {
  // The terminal runs in its own folder: a path of the .ini relative to the
  // program's folder would name nothing from there.
  Bancada b(1, "", 1);
  struct Pasta {  // the program's folder, as the agent makes it, then back
    fs::path antes = fs::current_path();
    explicit Pasta(const fs::path& p) { fs::current_path(p); }
    ~Pasta() { fs::current_path(antes); }
  } pasta(b.tmp.caminho());
  std::vector<Terminal> relativos = {Terminal("T1")};
  TesteMT5 t = um_teste("relativo");
  b.fila->adicionar("bat", {t});
  Executor ex(*b.fila, relativos, b.resultados, rapidas(), sem_rede());
  ex.rodar();
  EXPECT_EQ(b.linha(t)["estado"], "feito") << b.linha(t)["motivo"];
  b.nada_rodando();
}

TEST(ExecutorPontaAPonta, ParadaEsperandoOTestadorDevolveSemGastarTentativa) {
  // A stop must neither wait for a tester agent that may take minutes nor
  // spend the test's attempt as a failed start.
  Bancada b(1, "[*]\nsem_agente=1\n");
  TesteMT5 t = um_teste("esperando");
  b.fila->adicionar("bat", {t});
  OpcoesExecutor op = rapidas();
  op.espera_testador_s = 120.0;
  op.ocioso_largada_s = 120.0;
  op.largada_max_s = 1.0;  // one terminal, no agent to come: nothing to keep apart
  auto parar = std::make_shared<Evento>();
  Executor ex(*b.fila, b.terminais, b.resultados, op, sem_rede(parar));
  std::thread th([&] { ex.rodar(); });
  EXPECT_TRUE(apoio::esperar_ate([&] { return !b.terminais[0].processos({"terminal64.exe"}).empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  parar->definir();
  th.join();
  // Well short of the two minutes the wait for the agent would last.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 60.0);
  Json l = b.linha(t);
  EXPECT_EQ(l["estado"], "pendente");
  EXPECT_EQ(l["motivo"], PARADO_PELO_USUARIO);
  EXPECT_EQ(l["tentativas"], 0);
  b.nada_rodando();
}

TEST(ExecutorPontaAPonta, TerminalQueNaoAbreOTestadorSaiDaRodada) {
  // T1 never starts its agent, T2 works: T1 leaves after two failed starts.
  // Each of T2's tests lasts long enough that tests still wait when T1's
  // first failed start ends (after the starting line and its idle time), so
  // T1 always takes a second one.
  Bancada b(2, "[@T1]\nsem_agente=1\n[@T2]\nduracao_s=2\n");
  std::vector<TesteMT5> ts;
  for (int i = 0; i < 6; ++i) ts.push_back(um_teste("t" + std::to_string(i)));
  b.fila->adicionar("bat", ts);
  OpcoesExecutor op = rapidas();
#ifdef _WIN32
  // Wine charges each process list taken (by any watcher) to the processor
  // time of every process in it: at the fast poll the idle stand-in looks
  // busy and never fails its start by idleness. A slower poll keeps the
  // idleness meter true there.
  if (apoio::sob_wine()) op.passo_s = 0.5;
#endif
  Executor ex(*b.fila, b.terminais, b.resultados, op, sem_rede());
  ex.rodar();
  for (const auto& t : ts) EXPECT_EQ(b.linha(t)["estado"], "feito") << t.id();
  int fora = 0;
  for (const auto& l : linhas_eventos(b.resultados))
    if (l.find(";mt5_fora_da_rodada;testador nao abriu 2x") != std::string::npos) ++fora;
  EXPECT_EQ(fora, 1);
  b.nada_rodando();
}

TEST(ExecutorPontaAPonta, OsRelatoriosDoSubstitutoSaoDeterministas) {
  Bancada b(2, "");
  TesteMT5 t = um_teste("mesmo");
  auto gerar = [&](const fs::path& pasta) {
    auto arquivos = t.gravar(pasta / "config_testes", pasta / "MQL5" / "Profiles" / "Tester", "reports\\" + t.id());
    auto p = abrir_processo({(pasta / "terminal64.exe").string(), "/portable", "/config:" + arquivos.first.string()},
                            pasta, true);
    EXPECT_EQ(p->esperar(apoio::ESPERA_S), 0);
    return apoio::ler(pasta / "reports" / (t.id() + ".htm"));
  };
  std::string a = gerar(b.pastas[0]), c = gerar(b.pastas[1]);
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, c);
  EXPECT_EQ(apoio::hex(a.substr(0, 2)), "FF FE");
  std::string texto = _ler_texto(b.pastas[0] / "reports" / (t.id() + ".htm"));
  EXPECT_THAT(texto, HasSubstr("<td>EURUSD</td>"));
  EXPECT_THAT(texto, HasSubstr("Lotes=0.1"));
}

TEST(Substitutos, OsRelatoriosSaoLidosPelosLeitoresDoSistema) {
  Bancada b(1, "[sem]\nrelatorio=sem_simbolo\n[corte]\nrelatorio=truncado\n");
  fs::path pasta = b.pastas[0];
  auto rodar = [&](const TesteMT5& t, const std::string& ext) {
    auto arquivos = t.gravar(pasta / "config_testes", pasta / "MQL5" / "Profiles" / "Tester", "reports\\" + t.id());
    auto p = abrir_processo({(pasta / "terminal64.exe").string(), "/portable", "/config:" + arquivos.first.string()},
                            pasta, true);
    EXPECT_EQ(p->esperar(apoio::ESPERA_S), 0);
    return pasta / "reports" / (t.id() + ext);
  };

  fs::path htm = rodar(um_teste("leitura"), ".htm");
  ASSERT_TRUE(relatorio_completo(htm));
  Relatorio rel = ler_relatorio(htm);
  EXPECT_EQ(rel.configuracao["Symbol"], "EURUSD");
  EXPECT_EQ(rel.configuracao["Expert"], "Robo");
  EXPECT_EQ(rel.configuracao["Inputs"], (Json{{"Lotes", "0.1"}}));
  EXPECT_EQ(build_mt5(rel), 4157);
  EXPECT_DOUBLE_EQ(rel.deposito(), 10000.0);
  ASSERT_GE(rel.negocios.size(), 9u);  // the balance row and 4 to 12 trades of two deals each
  EXPECT_EQ(rel.negocios.size() % 2, 1u);
  double saldo = rel.deposito();
  for (size_t i = 1; i < rel.negocios.size(); ++i) {
    const Negocio& n = rel.negocios[i];
    EXPECT_EQ(n.simbolo, "EURUSD");
    EXPECT_EQ(n.direcao, i % 2 ? "in" : "out");
    saldo += n.lucro + n.swap + n.comissao;
    EXPECT_NEAR(n.saldo, saldo, 0.005) << i;
    EXPECT_GE(n.hora.texto(), "2021-01-01");
    EXPECT_LE(n.hora.texto(), "2021-07-31");
  }
  auto tr = trades(rel);
  EXPECT_EQ(tr.size(), (rel.negocios.size() - 1) / 2);
  for (const auto& t : tr) EXPECT_NE(t.lado, "?");

  fs::path xml = rodar(um_teste("leitura", 1), ".xml");
  ASSERT_TRUE(relatorio_completo(xml));
  TabelaPasses passes = ler_otimizacao(xml);
  ASSERT_EQ(passes.colunas.size(), 11u);
  EXPECT_EQ(passes.colunas[0].nome, "Pass");
  EXPECT_EQ(passes.colunas[9].nome, "Trades");
  EXPECT_EQ(passes.colunas[10].nome, "Periodo");
  EXPECT_EQ(passes.linhas(), 5u);  // 10, 15, 20, 25, 30
  EXPECT_EQ(passes.colunas[0].tipo, TipoColuna::inteiro);
  EXPECT_EQ(passes.colunas[1].tipo, TipoColuna::real);
  EXPECT_THAT(_ler_texto(xml), HasSubstr("EURUSD"));

  fs::path sem = rodar(um_teste("sem"), ".htm");
  EXPECT_TRUE(relatorio_completo(sem));
  EXPECT_EQ(minusculas(_ler_texto(sem)).find("eurusd"), std::string::npos);
  fs::path corte = rodar(um_teste("corte"), ".htm");
  EXPECT_FALSE(relatorio_completo(corte));
}

// ------------------------------------------------------------------ a scripted runner

namespace {

// The real worker loop over a scripted `executar`, so that the loop's rules
// can be driven without terminals.
class ExecutorRoteiro : public Executor {
 public:
  using Executor::Executor;
  using Executor::_fechados_memoria_por;
  using Executor::_otim_ticks;
  std::function<ResultadoTeste(ExecutorRoteiro&, const Terminal&, const Reserva&)> roteiro;
  ResultadoTeste executar(const Terminal& t, const Reserva& r) override { return roteiro(*this, t, r); }
};

struct Palco {
  apoio::PastaTemporaria tmp;
  std::vector<Terminal> terminais;
  std::unique_ptr<Fila> fila;
  fs::path resultados;
  explicit Palco(int n, int max_tentativas = 2) {
    for (int i = 1; i <= n; ++i) {
      fs::create_directories(tmp / ("T" + std::to_string(i)));
      terminais.emplace_back(tmp / ("T" + std::to_string(i)));
    }
    fila = std::make_unique<Fila>(tmp / "fila.db", max_tentativas, 10.0);
    resultados = tmp / "res";
  }
  Json linha(const std::string& id) { return *fila->teste(id); }
};


}  // namespace

TEST(TrabalhadorRoteiro, RoboAusenteDesisteComOuSemLixeira) {
  Palco p(1);
  fs::path pasta = p.terminais[0].pasta;
  fs::create_directories(pasta / "MQL5" / "Experts");
  apoio::escrever(pasta / "MQL5" / "Experts" / "Pasta" / "Presente.ex5", "x");
  apoio::escrever(pasta / "MQL5" / "Tarvelon_lixeira" / "20240101_1" / "Pasta" / "Removido.ex5", "x");
  auto com_robo = [](const std::string& rotulo, const std::string& robo) {
    TesteMT5 t = um_teste(rotulo);
    t.robo = robo;
    return t;
  };
  TesteMT5 removido = com_robo("removido", "Pasta\\Removido.ex5");
  TesteMT5 sumido = com_robo("sumido", "Pasta\\Sumido.ex5");
  TesteMT5 presente = com_robo("presente", "Pasta/Presente.ex5");
  p.fila->adicionar("bat", {removido, sumido, presente});
  ExecutorRoteiro ex(*p.fila, p.terminais, p.resultados, rapidas(), sem_rede());
  ex.roteiro = [](ExecutorRoteiro&, const Terminal&, const Reserva& r) { return ResultadoTeste{true, "rel/" + r.id}; };
  std::vector<std::string> falhos;
  ex.ao_falhar = [&](const std::string& id) { falhos.push_back(id); };
  ex.rodar();
  EXPECT_EQ(p.linha(removido.id())["motivo"], "robo_removido: Pasta\\Removido.ex5");
  EXPECT_EQ(p.linha(removido.id())["estado"], "falhou");
  EXPECT_EQ(p.linha(sumido.id())["motivo"], "robo_nao_existe: Pasta\\Sumido.ex5");
  EXPECT_EQ(p.linha(presente.id())["estado"], "feito");
  EXPECT_EQ(falhos, (std::vector<std::string>{removido.id(), sumido.id()}));
  auto h = ex.avisos->historico();
  ASSERT_EQ(h.size(), 1u);  // only the robot that is nowhere
  EXPECT_EQ(h[0].first, "robo_sumiu");
  EXPECT_THAT(h[0].second, HasSubstr("O robo Pasta\\Sumido.ex5 nao esta no MT5 de teste T1."));
  auto ev = linhas_eventos(p.resultados);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_THAT(ev[1], HasSubstr(";robo_removido;Pasta\\Removido.ex5"));
  EXPECT_THAT(ev[2], HasSubstr(";robo_nao_existe;Pasta\\Sumido.ex5"));
}

TEST(TrabalhadorRoteiro, PastaDeResultadosSemEscritaDevolveAntesDeRodarETiraOsTerminais) {
  // The results folder is a file: no report could be filed, so no test runs;
  // none spends an attempt, and every worker leaves instead of taking them
  // again and again.
  Palco p(2);
  apoio::escrever(p.resultados, "x");
  p.fila->adicionar("bat", {um_teste("a"), um_teste("b"), um_teste("c")});
  ExecutorRoteiro ex(*p.fila, p.terminais, p.resultados, rapidas(), sem_rede());
  std::atomic<int> rodou{0};
  ex.roteiro = [&](ExecutorRoteiro&, const Terminal&, const Reserva& r) {
    ++rodou;
    return ResultadoTeste{true, "rel/" + r.id};
  };
  ex.rodar();
  EXPECT_EQ(rodou, 0);
  for (const Json& l : p.fila->testes()) {
    EXPECT_EQ(l["estado"], "pendente") << l.dump();
    EXPECT_EQ(l["tentativas"], 0) << l.dump();
  }
  int devolvidos = 0;
  for (const Json& l : p.fila->testes())
    devolvidos += l["motivo"].is_string() && l["motivo"].get<std::string>().rfind("pasta_resultados: ", 0) == 0;
  EXPECT_GE(devolvidos, 1);  // each terminal handed one back (maybe the same) and left the run
  auto h = ex.avisos->historico();
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h[0].first, "pasta_resultados");
  EXPECT_THAT(h[0].second, HasSubstr("Nao consigo gravar na pasta de resultados " + p.resultados.string()));
}

TEST(TrabalhadorRoteiro, ErroDepoisDaReservaDevolveOTesteENaoPrendeOsOutros) {
  Palco p(2);
  TesteMT5 t = um_teste("erro");
  p.fila->adicionar("bat", {t});
  std::atomic<int> sondas{0};
  DependenciasExecutor d = sem_rede();
  // The start of the run probes once; the failure triage's probe then fails.
  d.checar_internet = [&]() -> bool {
    if (sondas++ == 0) return true;
    throw ErroSO("sonda quebrada");
  };
  ExecutorRoteiro ex(*p.fila, p.terminais, p.resultados, rapidas(), d);
  ex.roteiro = [](ExecutorRoteiro&, const Terminal&, const Reserva&) { return ResultadoTeste{false, "timeout"}; };
  apoio::CapturaLog cap;
  auto t0 = std::chrono::steady_clock::now();
  ex.rodar();
  // Well short of the 30 s a worker waiting for the internet would sit out.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 20.0);
  Json l = p.linha(t.id());
  EXPECT_EQ(l["estado"], "pendente");
  EXPECT_EQ(l["motivo"], "erro_interno: ErroSO: sonda quebrada");
  EXPECT_EQ(l["tentativas"], 0);
  EXPECT_TRUE(cap.tem("erro com o teste " + t.id()));
}

TEST(TrabalhadorRoteiro, ErroDepoisDaAdmissaoNaMemoriaLiberaOPorteiro) {
  // The gate admits the terminal, then the queue cannot note the real start:
  // the test goes back and the terminal's memory must not stay booked.
  Palco p(1);
  TesteMT5 t = um_teste("admitido");
  p.fila->adicionar("bat", {t});
  p.fila->espera_s = 0.2;
  std::thread trava;
  Evento segurando;
  std::atomic<bool> admitir{false};
  const double t0 = plataforma::monotonico();
  apoio::CapturaLog cap;
  DependenciasExecutor d = sem_rede();
  d.memoria_gb = [&]() -> std::pair<double, double> {
    if (plataforma::monotonico() - t0 < 0.3) return {5.0, 16.0};  // alone and short: refused
    if (!admitir.exchange(true)) {
      // The write lock is held until the worker has given up on the queue,
      // however long that takes on a loaded machine.
      trava = std::thread([&] {
        banco::Conexao con(p.tmp / "fila.db", 1.0);
        banco::Transacao tr(con);
        segurando.definir();
        apoio::esperar_ate([&] { return cap.tem("erro com o teste " + t.id()); });
      });
      segurando.esperar(apoio::ESPERA_S);
    }
    return {12.0, 16.0};
  };
  OpcoesExecutor op = rapidas();
  op.memoria_planejada = true;
  op.espera_memoria_s = 0.05;
  ExecutorRoteiro ex(*p.fila, p.terminais, p.resultados, op, d);
  int corridas = 0;
  ex.roteiro = [&](ExecutorRoteiro&, const Terminal&, const Reserva&) {
    ++corridas;
    return ResultadoTeste{true, "rel"};
  };
  ex.rodar();
  if (trava.joinable()) trava.join();
  EXPECT_EQ(corridas, 0);
  Json l = p.linha(t.id());
  EXPECT_EQ(l["estado"], "pendente");
  EXPECT_THAT(l["motivo"].get<std::string>(), StartsWith("erro_interno: ErroBanco: "));
  EXPECT_TRUE(ex.porteiro.nomes_em_curso().empty());
}

TEST(TrabalhadorRoteiro, FilaOcupadaNaHoraDeConcluirTentaDeNovo) {
  Palco p(1);
  TesteMT5 t = um_teste("ocupada");
  p.fila->adicionar("bat", {t});
  p.fila->espera_s = 0.2;
  ExecutorRoteiro ex(*p.fila, p.terminais, p.resultados, rapidas(), sem_rede());
  std::thread trava;
  Evento segurando;
  apoio::CapturaLog cap;
  ex.roteiro = [&](ExecutorRoteiro&, const Terminal&, const Reserva&) {
    // Another process takes the queue's write lock just as the test ends,
    // and keeps it until the worker has found the queue busy, however long
    // that takes.
    trava = std::thread([&] {
      banco::Conexao con(p.tmp / "fila.db", 1.0);
      banco::Transacao tr(con);
      segurando.definir();
      apoio::esperar_ate([&] { return cap.tem("fila ocupada, tentando de novo"); });
    });
    segurando.esperar(apoio::ESPERA_S);
    return ResultadoTeste{true, "rel"};
  };
  ex.rodar();
  trava.join();
  EXPECT_EQ(p.linha(t.id())["estado"], "feito");
  EXPECT_TRUE(cap.tem("fila ocupada, tentando de novo"));
}

TEST(TrabalhadorRoteiro, ErroEmExecutarViraErroInternoCortadoEGastaTentativa) {
  Palco p(1, 1);
  TesteMT5 t = um_teste("lanca");
  p.fila->adicionar("bat", {t});
  ExecutorRoteiro ex(*p.fila, p.terminais, p.resultados, rapidas(), sem_rede());
  ex.roteiro = [](ExecutorRoteiro&, const Terminal&, const Reserva&) -> ResultadoTeste {
    throw ErroValor(std::string(400, 'x'));
  };
  ex.rodar();
  Json l = p.linha(t.id());
  EXPECT_EQ(l["estado"], "falhou");
  EXPECT_EQ(l["motivo"], "erro_interno: ErroValor: " + std::string(150, 'x'));
  EXPECT_EQ(l["tentativas"], 1);
}

TEST(TrabalhadorRoteiro, MarcaDeFechadoPorMemoriaSaiDepoisDeCadaRodada) {
  Palco p(1, 1);
  TesteMT5 a = um_teste("a"), b2 = um_teste("b"), c = um_teste("c");
  p.fila->adicionar("bat", {a, b2, c});
  ExecutorRoteiro ex(*p.fila, p.terminais, p.resultados, rapidas(), sem_rede());
  int vezes_c = 0;
  ex.roteiro = [&](ExecutorRoteiro& e, const Terminal& term, const Reserva& r) {
    if (r.id == a.id()) {  // closed by the watcher, yet the report was ready
      e._fechados_memoria_por(term.nome);
      return ResultadoTeste{true, "rel"};
    }
    if (r.id == b2.id()) return ResultadoTeste{false, "timeout"};
    if (vezes_c++ > 0) return ResultadoTeste{true, "rel"};
    e._fechados_memoria_por(term.nome);  // really closed for memory mid-test
    return ResultadoTeste{false, "sem_relatorio"};
  };
  ex.rodar();
  EXPECT_EQ(p.linha(a.id())["estado"], "feito");
  // The later real failure spends its attempt instead of coming back.
  EXPECT_EQ(p.linha(b2.id())["estado"], "falhou");
  EXPECT_EQ(p.linha(b2.id())["motivo"], "timeout");
  // Returned without spending its attempt, then done.
  Json lc = p.linha(c.id());
  EXPECT_EQ(lc["estado"], "feito");
  EXPECT_EQ(lc["tentativas"], 1);
  auto ev = linhas_eventos(p.resultados);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_THAT(ev[1], HasSubstr(";falha;timeout -> falhou"));
  EXPECT_THAT(ev[2], HasSubstr(";memoria_baixa;fechado durante o teste com cuidado"));
}

TEST(TrabalhadorRoteiro, DuasOtimizacoesPesadasSeguramOsTicksAteAUltimaAcabar) {
  // Two workers that start together may each reserve a heavy optimization
  // (real ticks) before either marks it; the first to end must not free the
  // tick tests while the second still runs. The race is the workers' own, so
  // the scenario is tried a few times until it happens.
  for (int vez = 0; vez < 8; ++vez) {
    Palco p(2);
    TesteMT5 a = um_teste("pesadaA", 1, 4), b2 = um_teste("pesadaB", 1, 4), c = um_teste("ticks", 0, 4);
    p.fila->adicionar("bat", {a, b2}, "", 1);
    p.fila->adicionar("bat", {c});
    OpcoesExecutor op = rapidas();
    op.intervalo_trabalhadores_s = 0;
    ExecutorRoteiro ex(*p.fila, p.terminais, p.resultados, op, sem_rede());
    std::mutex m;
    std::map<std::string, std::pair<double, double>> quando;
    ex.roteiro = [&](ExecutorRoteiro&, const Terminal&, const Reserva& r) {
      double ini = plataforma::monotonico();
      plataforma::dormir(r.id == a.id() || r.id == b2.id() ? 0.3 : 0.01);
      std::lock_guard<std::mutex> g(m);
      quando[r.id] = {ini, plataforma::monotonico()};
      return ResultadoTeste{true, "rel"};
    };
    ex.rodar();
    ASSERT_EQ(quando.size(), 3u);
    EXPECT_EQ(ex._otim_ticks.load(), 0);
    auto [pa, pb] = std::minmax(quando[a.id()], quando[b2.id()]);
    if (pb.first >= pa.second) continue;  // they did not overlap this time
    EXPECT_GE(quando[c.id()].first, std::max(pa.second, pb.second));
    return;
  }
  GTEST_SKIP() << "as duas otimizacoes nunca rodaram juntas";
}

TEST(TrabalhadorRoteiro, DesfechosQueDevolvemOuTiramOTerminal) {
  Palco p(2, 1);
  TesteMT5 parado = um_teste("parado"), caiu = um_teste("caiu"), resto = um_teste("resto");
  p.fila->adicionar("bat", {caiu}, "", 2);
  p.fila->adicionar("bat", {parado}, "", 1);
  p.fila->adicionar("bat", {resto});
  ExecutorRoteiro ex(*p.fila, p.terminais, p.resultados, rapidas(), sem_rede());
  std::map<std::string, std::vector<std::string>> por_terminal;
  std::mutex m;
  std::atomic<int> vezes_parado{0}, vezes_caiu{0};
  ex.roteiro = [&](ExecutorRoteiro&, const Terminal& term, const Reserva& r) {
    {
      std::lock_guard<std::mutex> g(m);
      por_terminal[term.nome].push_back(r.id);
    }
    if (r.id == caiu.id() && vezes_caiu++ == 0) return ResultadoTeste{false, "terminal_caiu: sem resposta"};
    if (r.id == parado.id() && vezes_parado++ == 0) return ResultadoTeste{false, PARADO_PELO_USUARIO};
    return ResultadoTeste{true, "rel"};
  };
  ex.rodar();
  // The terminal that went down left the run; its test came back and ran on
  // the other terminal, as did the others.
  for (const auto& t : {parado, caiu, resto}) EXPECT_EQ(p.linha(t.id())["estado"], "feito") << t.id();
  EXPECT_EQ(p.linha(parado.id())["tentativas"], 1);
  EXPECT_EQ(p.linha(caiu.id())["tentativas"], 1);
  std::string quem_caiu = por_terminal["T1"].front() == caiu.id() ? "T1" : "T2";
  EXPECT_EQ(por_terminal[quem_caiu].size(), 1u);
  auto ev = linhas_eventos(p.resultados);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_THAT(ev[1], HasSubstr(";terminal_caiu;terminal_caiu: sem resposta"));
  auto h = ex.avisos->historico();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].first, "terminal_caiu");
}

TEST(TrabalhadorRoteiro, InternetCaidaDevolveEEsperaAVolta) {
  Palco p(2, 1);
  std::vector<TesteMT5> ts = {um_teste("n1"), um_teste("n2"), um_teste("n3")};
  p.fila->adicionar("bat", ts);
  std::atomic<bool> online{true};
  std::atomic<int> sondas_offline{0};
  DependenciasExecutor d = sem_rede();
  d.checar_internet = [&] {
    if (!online) {
      // The internet comes back after a few probes.
      if (++sondas_offline >= 3) online = true;
      return false;
    }
    return true;
  };
  OpcoesExecutor op = rapidas();
  op.espera_internet_s = 0.1;
  ExecutorRoteiro ex(*p.fila, p.terminais, p.resultados, op, d);
  std::atomic<int> n{0};
  ex.roteiro = [&](ExecutorRoteiro&, const Terminal&, const Reserva&) {
    if (n++ == 0) {
      online = false;
      return ResultadoTeste{false, "timeout"};
    }
    return ResultadoTeste{true, "rel"};
  };
  ex.rodar();
  for (const auto& t : ts) {
    EXPECT_EQ(p.linha(t.id())["estado"], "feito");
    EXPECT_EQ(p.linha(t.id())["tentativas"], 1);  // the failed run gave its attempt back
  }
  auto h = ex.avisos->historico();
  int caiu = 0, voltou = 0;
  for (const auto& [codigo, texto] : h) {
    caiu += codigo == "internet";
    voltou += codigo == "internet_voltou";
  }
  EXPECT_EQ(caiu, 1);
  EXPECT_EQ(voltou, 1);
  auto ev = linhas_eventos(p.resultados);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_THAT(ev[1], HasSubstr(";internet_caiu;timeout"));
}

TEST(TrabalhadorRoteiro, ParadaDuranteAInternetCaidaEncerraOsTrabalhadores) {
  Palco p(2);
  p.fila->adicionar("bat", {um_teste("x")});
  DependenciasExecutor d = sem_rede();
  d.checar_internet = [] { return false; };
  auto parar = d.parar = std::make_shared<Evento>();
  ExecutorRoteiro ex(*p.fila, p.terminais, p.resultados, rapidas(), d);
  ex.roteiro = [](ExecutorRoteiro&, const Terminal&, const Reserva&) { return ResultadoTeste{true, "rel"}; };
  std::thread t([&] { ex.rodar(); });
  // The workers are waiting for the internet once they have said so.
  EXPECT_TRUE(apoio::esperar_ate([&] { return !ex.avisos->historico().empty(); }));
  auto t0 = std::chrono::steady_clock::now();
  parar->definir();
  t.join();
  // Well short of the 30 s between two probes of a worker that missed it.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 15.0);
  EXPECT_EQ(p.linha(um_teste("x").id())["estado"], "pendente");
  ASSERT_FALSE(ex.avisos->historico().empty());
  EXPECT_EQ(ex.avisos->historico()[0].first, "internet");
}

TEST(TrabalhadorRoteiro, AoConcluirQueFalhaNaoDesfazOTeste) {
  Palco p(1);
  TesteMT5 t = um_teste("apura");
  p.fila->adicionar("bat", {t});
  ExecutorRoteiro ex(*p.fila, p.terminais, p.resultados, rapidas(), sem_rede());
  ex.roteiro = [](ExecutorRoteiro&, const Terminal&, const Reserva&) { return ResultadoTeste{true, "rel"}; };
  ex.ao_concluir = [](const std::string&) { throw ErroValor("biblioteca ocupada"); };
  apoio::CapturaLog cap;
  ex.rodar();
  EXPECT_EQ(p.linha(t.id())["estado"], "feito");
  EXPECT_TRUE(cap.tem("T1: nao apurei " + t.id() + " agora (a tela tenta depois)"));
}

TEST(TrabalhadorRoteiro, SoCurtosComSoOtimizacoesNadaReservaETermina) {
  Palco p(2);
  p.fila->adicionar("bat", {um_teste("o", 1), um_teste("ticks", 0, 4)});
  OpcoesExecutor op = rapidas();
  op.so_curtos = true;
  ExecutorRoteiro ex(*p.fila, p.terminais, p.resultados, op, sem_rede());
  int chamadas = 0;
  ex.roteiro = [&](ExecutorRoteiro&, const Terminal&, const Reserva&) {
    ++chamadas;
    return ResultadoTeste{true, "rel"};
  };
  ex.rodar();
  EXPECT_EQ(chamadas, 0);
  EXPECT_EQ(p.fila->contar_pendentes(), 2);
}

TEST(TrabalhadorRoteiro, SemSairQuandoVaziaSoTerminaComParada) {
  Palco p(1);
  OpcoesExecutor op = rapidas();
  op.sair_quando_vazia = false;
  auto parar = std::make_shared<Evento>();
  ExecutorRoteiro ex(*p.fila, p.terminais, p.resultados, op, sem_rede(parar));
  std::atomic<bool> acabou{false};
  std::thread t([&] {
    ex.rodar();
    acabou = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(acabou);
  parar->definir();
  t.join();
  EXPECT_TRUE(acabou);
}

TEST(TrabalhadorRoteiro, SemTerminaisRodarVoltaLogo) {
  Palco p(0);
  p.fila->adicionar("bat", {um_teste("x")});
  ExecutorRoteiro ex(*p.fila, p.terminais, p.resultados, rapidas(), sem_rede());
  auto t0 = std::chrono::steady_clock::now();
  ex.rodar();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 20.0);
}

TEST(TrabalhadorRoteiro, TestesDeixadosRodandoVoltamAntesDosTrabalhadores) {
  Palco p(1);
  TesteMT5 t = um_teste("orfao");
  p.fila->adicionar("bat", {t});
  ASSERT_TRUE(p.fila->reservar("T9"));  // as a crashed agent leaves it
  ExecutorRoteiro ex(*p.fila, p.terminais, p.resultados, rapidas(), sem_rede());
  ex.roteiro = [](ExecutorRoteiro&, const Terminal&, const Reserva& r) {
    EXPECT_EQ(r.tentativas, 1);
    return ResultadoTeste{true, "rel"};
  };
  apoio::CapturaLog cap;
  ex.rodar();
  EXPECT_EQ(p.linha(t.id())["estado"], "feito");
  EXPECT_TRUE(cap.tem("1 teste(s) que estavam rodando voltaram para a fila"));
}

TEST(ExecutorConstrucao, PartidaGradualSoSemMemoriaPlanejadaEComTicksReais) {
  struct Caso {
    bool planejada;
    double subida;
    std::int64_t modelo;
    bool rodando;
    bool gradual;
  };
  for (const auto& c : {Caso{false, 90, 4, false, true}, Caso{false, 90, 4, true, true}, Caso{false, 90, 0, false, false},
                        Caso{true, 90, 4, false, false}, Caso{false, 0, 4, false, false}}) {
    Palco p(3);
    p.fila->adicionar("bat", {um_teste("g", 0, c.modelo)});
    if (c.rodando) p.fila->reservar("T9");
    OpcoesExecutor op = rapidas();
    op.memoria_planejada = c.planejada;
    op.subida_gradual_s = c.subida;
    Executor ex(*p.fila, p.terminais, p.resultados, op, sem_rede());
    EXPECT_EQ(ex.gradual(), c.gradual) << c.planejada << " " << c.subida << " " << c.modelo;
    EXPECT_EQ(ex.freio.limite(), c.gradual ? 1 : 3);
  }
}

// ------------------------------------------------------------------ pieces, with a fake system

TEST(Terminal, NomeEPrefixoNormalizado) {
  EXIGE_LINKS();
  apoio::PastaTemporaria tmp;
  fs::create_directories(tmp / "T1");
  EXPECT_EQ(Terminal(tmp / "T1").nome, "T1");
  EXPECT_EQ(Terminal((tmp / "T1").string() + "/").nome, "T1");
  EXPECT_EQ(Terminal(tmp / "T1", "").nome, "T1");
  EXPECT_EQ(Terminal(tmp / "T1", "Meu").nome, "Meu");
  std::string pre = Terminal(tmp / "T1").prefixo();
  EXPECT_EQ(pre, (tmp / "T1").string() + "/");
  for (const std::string& forma : {(tmp / "T1").string() + "/", (tmp / "T1").string() + "//",
                                   (tmp / "x" / ".." / "T1").string(), (tmp / "." / "T1").string()})
    EXPECT_EQ(Terminal(forma).prefixo(), pre) << forma;
  fs::create_directory_symlink(tmp / "T1", tmp / "atalho");
  EXPECT_EQ(Terminal(tmp / "atalho").prefixo(), pre);
}

TEST(Terminal, ProcessosSoDaPropriaPasta) {
  apoio::SistemaFalso s;
  apoio::Instalado inst(&s);
  const std::string t1 = DRIVE_FALSO "/testes/T1", t10 = DRIVE_FALSO "/testes/T10", vivo = DRIVE_FALSO "/opt/mt5";
  using P = apoio::SistemaFalso::Proc;
  auto proc = [](int pid, std::string nome, std::string exe, std::vector<std::string> linha = {}) {
    P p;
    p.pid = pid;
    p.nome = std::move(nome);
    p.executavel = std::move(exe);
    p.linha = std::move(linha);
    return p;
  };
  s.adicionar(proc(1, "terminal64.exe", t1 + "/terminal64.exe"));              // ours
  s.adicionar(proc(2, "terminal64.exe", t10 + "/terminal64.exe"));             // the sibling T10
  s.adicionar(proc(3, "Terminal64.EXE", t1 + "/Terminal64.EXE"));              // name in other case
  s.adicionar(proc(4, "metatester64.exe", t1 + "/Agent/metatester64.exe"));    // below the folder
  s.adicionar(proc(5, "terminal64.exe", "", {"python", t1 + "/terminal64.exe"}));  // no path: arguments decide
  s.adicionar(proc(6, "terminal64.exe", "", {"python", "-u", t1 + "/terminal64.exe"}));  // only the third item
  s.adicionar(proc(7, "terminal64.exe", vivo + "/terminal64.exe", {t1 + "/terminal64.exe", "/portable"}));  // live
  P negado = proc(8, "terminal64.exe", "");
  negado.negado = true;  // refuses its command line
  s.adicionar(negado);
  s.adicionar(proc(9, "python.exe", t1 + "/python.exe"));                      // another name
  s.adicionar(proc(10, "", t1 + "/terminal64.exe"));                           // nameless
  Terminal term(t1);
  auto pids = [](const std::vector<plataforma::InfoProcesso>& ps) {
    std::vector<int> v;
    for (const auto& p : ps) v.push_back(p.pid);
    return v;
  };
  EXPECT_EQ(pids(term.processos({"terminal64.exe", "metatester64.exe"})), (std::vector<int>{1, 3, 4, 5}));
  EXPECT_EQ(pids(term.processos({"metatester64.exe"})), (std::vector<int>{4}));
  EXPECT_EQ(pids(Terminal(t10 + "/").processos({"terminal64.exe"})), (std::vector<int>{2}));
  // Killing touches only ours; the live terminal 7 stays.
  term.fechar_tudo({"terminal64.exe", "metatester64.exe"});
  EXPECT_EQ(s.encerrados, (std::vector<int>{1, 3, 4, 5}));
}

TEST(Atividade, LimiaresDeProcessadorEEntradaSaida) {
  apoio::SistemaFalso s;
  apoio::Instalado inst(&s);
  apoio::SistemaFalso::Proc term, agente;
  term.pid = 1;
  term.nome = "terminal64.exe";
  term.executavel = DRIVE_FALSO "/t/T1/terminal64.exe";
  term.cpu = {1.0, 0.5};
  term.es = {1000, 1000, 0};
  agente.pid = 2;
  agente.nome = "metatester64.exe";
  agente.executavel = DRIVE_FALSO "/t/T1/metatester64.exe";
  agente.cpu = {2.0, 0.0};
  s.adicionar(term);
  s.adicionar(agente);
  double relogio = 0;
  Atividade a(Terminal(DRIVE_FALSO "/t/T1"), {"terminal64.exe", "metatester64.exe"}, [&] { return relogio; });
  relogio = 5;
  EXPECT_EQ(a.parado_ha(), 0.0);  // the first call sets the baseline
  EXPECT_EQ(a._medir(), (std::pair<double, double>{3.5, 2000.0}));
  struct Passo {
    double dt, cpu, es;
    double esperado;
  };
  // Changes of the terminal against the last active point.
  std::vector<Passo> passos = {
      {10, 0.49, 0, 10},        {10, 0.0, 262143, 20},  {10, 0.01, 1, 0},   // 0.5 s of processor, inclusive
      {10, 0.2, 0, 10},         {10, 0.2, 0, 20},       {10, 0.2, 0, 0},    // slow work adds up
      {300, 0, 262144, 0},      {300, 0, 0, 300},
  };
  for (const auto& p : passos) {
    relogio += p.dt;
    s.alterar(1, [&](apoio::SistemaFalso::Proc& x) {
      x.cpu.usuario += p.cpu;
      x.es.lidos += static_cast<std::uint64_t>(p.es);
    });
    EXPECT_DOUBLE_EQ(a.parado_ha(), p.esperado) << "relogio " << relogio;
  }
  // The agent ends: the processor total falls, which counts as activity.
  s.remover(2);
  relogio += 50;
  EXPECT_EQ(a.parado_ha(), 0.0);
  relogio += 7;
  EXPECT_EQ(a.parado_ha(), 7.0);
  // A process that refuses its reads is passed over.
  s.alterar(1, [](apoio::SistemaFalso::Proc& x) { x.negado = true; });
  EXPECT_EQ(a._medir(), (std::pair<double, double>{0.0, 0.0}));
}

TEST(Relatorio, CompletoSoQuandoChegouAoFim) {
  apoio::PastaTemporaria tmp;
  auto utf16 = [](const std::string& s) { return "\xFF\xFE" + utf8_para_utf16le(s); };
  auto utf16be = [](const std::string& s) {
    std::string le = utf8_para_utf16le(s), be;
    for (size_t i = 0; i + 1 < le.size(); i += 2) be += std::string{le[i + 1], le[i]};
    return "\xFE\xFF" + be;
  };
  std::string longo = "<html>" + std::string(1000, 'x') + "</html>\r\n";
  struct Caso {
    std::string nome, bytes;
    bool completo;
  };
  std::vector<Caso> casos = {
      {"utf16 com quebra no fim", utf16(longo), true},
      {"utf16 cortado na ultima tag", utf16(longo).substr(0, utf16(longo).size() - 6), false},
      {"utf16 grande-endiano", utf16be(longo), true},
      {"utf16 com cauda impar", utf16(longo) + "x", false},
      {"planilha", "<Workbook>\r\n</Workbook>\r\n", true},
      {"utf8 em maiusculas e linhas em branco", "<HTML>x</HTML>\n\n  \n", true},
      {"curto com marca", utf16("</html>"), true},
      {"sem fim", "<html><body>", false},
      {"vazio", "", false},
  };
  for (const auto& c : casos) {
    apoio::escrever(tmp / "r.htm", c.bytes);
    EXPECT_EQ(relatorio_completo(tmp / "r.htm"), c.completo) << c.nome;
  }
  EXPECT_FALSE(relatorio_completo(tmp / "nao_existe.htm"));
  apoio::escrever(tmp / "r.htm", utf16("<td>XAUUSD</td>\r\n</html>"));
  EXPECT_EQ(_ler_texto(tmp / "r.htm"), "<td>XAUUSD</td>\r\n</html>");
  apoio::escrever(tmp / "r.htm", "a\xFF" "b");
  EXPECT_EQ(_ler_texto(tmp / "r.htm"), "a\xEF\xBF\xBD" "b");
  EXPECT_THROW(_ler_texto(tmp / "nao_existe.htm"), ErroSO);
}

TEST(Relatorio, EstabilidadeContaDesdeAUltimaMudanca) {
  apoio::PastaTemporaria tmp;
  apoio::SistemaFalso s;
  apoio::Instalado inst(&s);
  fs::path arq = tmp / "r.htm";
  _Estabilidade e(arq);
  EXPECT_EQ(e.parado_ha(), 0.0);  // missing
  apoio::escrever(arq, "");
  s.avancar(5);
  EXPECT_EQ(e.parado_ha(), 0.0);  // empty
  apoio::escrever(arq, "abc");
  EXPECT_EQ(e.parado_ha(), 0.0);
  s.avancar(3);
  EXPECT_EQ(e.parado_ha(), 3.0);
  apoio::escrever(arq, "abcd");  // grew
  s.avancar(1);
  EXPECT_EQ(e.parado_ha(), 0.0);
  s.avancar(2);
  EXPECT_EQ(e.parado_ha(), 2.0);
  fs::remove(arq);
  EXPECT_EQ(e.parado_ha(), 0.0);
  apoio::escrever(arq, "abcd");  // written again: a new count
  s.avancar(4);
  EXPECT_EQ(e.parado_ha(), 0.0);
}

TEST(Falhas, QuaisSaoDoTerminal) {
  struct Caso {
    const char* info;
    bool passageira;
  };
  for (const auto& c : {Caso{"testador_nao_iniciou", true}, Caso{"testador_nao_iniciou ", false},
                        Caso{"testador_nao_iniciou: x", false}, Caso{RELATORIO_VAZIO, true},
                        Caso{"travou: MT5 parado ha 5 min", true}, Caso{"timeout", false}, Caso{"sem_relatorio", false},
                        Caso{"relatorio_incompleto", false}, Caso{"mt5_nao_abriu: x", false},
                        Caso{"erro_interno: ErroSO: x", false}})
    EXPECT_EQ(falha_passageira(c.info), c.passageira) << c.info;
}

TEST(Terminal, RoboComQualquerSeparador) {
  apoio::PastaTemporaria tmp;
  apoio::escrever(tmp / "MQL5" / "Experts" / "Pasta" / "Robo.ex5", "x");
  Terminal t(tmp.caminho());
  EXPECT_TRUE(robo_existe(t, "Pasta\\Robo.ex5"));
  EXPECT_TRUE(robo_existe(t, "Pasta/Robo.ex5"));
  EXPECT_FALSE(robo_existe(t, "Pasta\\Outro.ex5"));
}

TEST(Cpu, NucleosPermitidosSaoOsUltimos) {
  apoio::SistemaFalso s;
  apoio::Instalado inst(&s);
  apoio::PastaTemporaria tmp;
  Fila fila(tmp / "f.db");
  struct Caso {
    int logicos;
    double pct;
    std::vector<int> nucleos;
  };
  for (const auto& c : {Caso{16, 50, {8, 9, 10, 11, 12, 13, 14, 15}}, Caso{6, 50, {3, 4, 5}}, Caso{5, 50, {3, 4}},
                        Caso{6, 33, {5}}, Caso{1, 50, {0}}, Caso{8, 0, {7}}, Caso{8, -5, {7}},
                        Caso{8, 150, {0, 1, 2, 3, 4, 5, 6, 7}}, Caso{0, 50, {0}}}) {
    s.definir_nucleos(c.logicos, c.logicos);
    OpcoesExecutor op;
    op.cpu_max_pct = c.pct;
    Executor ex(fila, {}, tmp / "res", op, sem_rede());
    EXPECT_EQ(ex.nucleos_permitidos(), c.nucleos) << c.logicos << " " << c.pct;
  }
}

TEST(Eventos, CabecalhoUmaVezAspasQuandoPrecisaECRLF) {
  apoio::PastaTemporaria tmp;
  Fila fila(tmp / "f.db");
  Executor ex(fila, {}, tmp / "res" / "sub", rapidas(), sem_rede());
  Terminal t(tmp / "T1");
  Reserva r{"teste__1", "bat", um_teste("teste"), 1};
  ex.evento(t, r, "falha", "timeout -> pendente");
  ex.evento(t, r, "falha", "a;b");
  ex.evento(t, r, "falha", "disse \"nao\"");
  ex.evento(t, r, "robo_sumiu", "linha\r\nquebrada");
  ex.evento(t, r, "trava_ao_fechar");
  std::string txt = apoio::ler(tmp / "res" / "sub" / "eventos.csv");
  auto linhas = dividir(txt, "\r\n");
  ASSERT_EQ(linhas.size(), 8u);  // header, 5 rows (one holding a quoted CR LF), the empty rest
  EXPECT_EQ(linhas[0], "data_hora;terminal;bateria;teste;evento;detalhe");
  EXPECT_TRUE(Regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2};T1;bat;teste__1;falha;timeout -> pendente")
                  .casa_inteiro(linhas[1]))
      << linhas[1];
  EXPECT_THAT(linhas[2], ::testing::EndsWith(";falha;\"a;b\""));
  EXPECT_THAT(linhas[3], ::testing::EndsWith(";falha;\"disse \"\"nao\"\"\""));
  EXPECT_THAT(linhas[4], ::testing::EndsWith(";robo_sumiu;\"linha"));
  EXPECT_EQ(linhas[5], "quebrada\"");  // inside quotes: still one row for a CSV reader
  EXPECT_THAT(linhas[6], ::testing::EndsWith(";trava_ao_fechar;"));
  EXPECT_EQ(linhas[7], "");
}

TEST(Eventos, FalhaAoGravarSoAvisa) {
  apoio::PastaTemporaria tmp;
  apoio::escrever(tmp / "arquivo", "x");  // the results folder cannot be made under a file
  Fila fila(tmp / "f.db");
  Executor ex(fila, {}, tmp / "arquivo" / "res", rapidas(), sem_rede());
  apoio::CapturaLog cap;
  EXPECT_NO_THROW(ex.evento(Terminal(tmp / "T1"), Reserva{"x", "bat", um_teste("x"), 1}, "falha", "y"));
  EXPECT_TRUE(cap.tem("nao consegui gravar evento: "));
}

// ------------------------------------------------------------------ real processes

namespace {

// Starts the stand-in terminal of `pasta` on a test that lasts, and waits for
// its agent; answers the started process.
std::unique_ptr<plataforma::Processo> abrir_substituto(const fs::path& pasta, const std::string& rotulo) {
  TesteMT5 t = um_teste(rotulo);
  auto arquivos = t.gravar(pasta / "config_testes", pasta / "MQL5" / "Profiles" / "Tester", "reports\\" + t.id());
  auto p = abrir_processo({(pasta / "terminal64.exe").string(), "/portable", "/config:" + arquivos.first.string()},
                          pasta, true);
  Terminal term(pasta);
  EXPECT_TRUE(apoio::esperar_ate([&] { return !term.processos({"metatester64.exe"}).empty(); }));
  return p;
}

}  // namespace

TEST(ProcessosReais, CpuPresaPrioridadeBaixaEFechamentoEducado) {
  if (!plataforma::sistema().tem_afinidade() || plataforma::sistema().nucleos_logicos() < 2)
    GTEST_SKIP() << "sem afinidade de processador ou com um nucleo so";
  apoio::PastaTemporaria tmp;
  apoio::terminal_substituto(tmp / "T1", "[*]\nduracao_s=30\n");
  Terminal term(tmp / "T1");
  auto proc = abrir_substituto(term.pasta, "cpu");
  const NomesProcesso nomes = {"terminal64.exe", "metatester64.exe"};
  auto ps = term.processos(nomes);
  ASSERT_EQ(ps.size(), 2u);

  Fila fila(tmp / "f.db");
  OpcoesExecutor op = rapidas();
  op.cpu_max_pct = 50;
  Executor ex(fila, {term}, tmp / "res", op, sem_rede());
  auto permitidos = ex.nucleos_permitidos();
  // The stand-ins inherit this suite's cores, and a suite started on the
  // machine's last cores gives them exactly the allowed ones, leaving the
  // cap nothing to change: they are put on other cores first (one of the
  // allowed, or another when only one is allowed). Where the system does not
  // let this process put them on the allowed cores (a container that owns
  // only some of the machine's cores narrows or refuses the request), the
  // cap cannot be seen at work here.
  const std::vector<int> outros =
      permitidos.size() > 1 ? std::vector<int>{permitidos.front()} : std::vector<int>{permitidos.front() == 0 ? 1 : 0};
  std::string porque;
  try {
    plataforma::sistema().definir_afinidade(ps[0].pid, permitidos);
    if (plataforma::sistema().afinidade(ps[0].pid) != permitidos) porque = "o sistema nao deu todos os nucleos pedidos";
    for (const auto& p : ps) plataforma::sistema().definir_afinidade(p.pid, outros);
    for (const auto& p : ps)
      if (plataforma::sistema().afinidade(p.pid) != outros) porque = "o sistema nao deu todos os nucleos pedidos";
  } catch (const ErroSO& e) {
    porque = e.what();
  }
  if (!porque.empty()) {
    term.fechar_tudo(nomes);
    proc->esperar(apoio::ESPERA_S);
    GTEST_SKIP() << "os nucleos dos substitutos nao podem ser escolhidos aqui: " << porque;
  }
  // One process is already at the lowest value (Windows' idle class). On
  // Windows it goes up to below normal, a class of its own; on POSIX a
  // process niced further stays so.
  plataforma::sistema().definir_prioridade(ps[1].pid, 19);
  EXPECT_EQ(ex._limitar_cpu(), 2);
  for (const auto& p : ps) EXPECT_EQ(plataforma::sistema().afinidade(p.pid), permitidos);
  // A suite started under a deeper nice has its stand-ins there, which
  // counts as low already.
  EXPECT_EQ(plataforma::sistema().prioridade(ps[0].pid),
            std::max(plataforma::PRIORIDADE_BAIXA, plataforma::sistema().prioridade(plataforma::pid_proprio())));
#ifdef _WIN32
  EXPECT_EQ(plataforma::sistema().prioridade(ps[1].pid), plataforma::PRIORIDADE_BAIXA);
#else
  EXPECT_EQ(plataforma::sistema().prioridade(ps[1].pid), 19);
#endif
  EXPECT_EQ(ex._limitar_cpu(), 0);  // nothing left to change

  // With the limit off nothing is bound at all.
  ex.op.cpu_max_pct = 100;
  EXPECT_EQ(ex._limitar_cpu(), 0);

  // The stand-in honours the polite close.
  EXPECT_EQ(term.fechar_com_educacao(nomes, apoio::ESPERA_S), "fechado");
  EXPECT_EQ(proc->esperar(apoio::ESPERA_S), 0);
  EXPECT_EQ(term.fechar_com_educacao(nomes, 5.0), "nada");
}

TEST(ProcessosReais, FechamentoEducadoIgnoradoViraForcado) {
  apoio::PastaTemporaria tmp;
  apoio::terminal_substituto(tmp / "T1", "[*]\nduracao_s=30\nfechar_educado=ignorar\n");
  Terminal term(tmp / "T1");
  auto proc = abrir_substituto(term.pasta, "teimoso");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(term.fechar_com_educacao({"terminal64.exe", "metatester64.exe"}, 1.5), "forcado");
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(s, 1.4);
  EXPECT_LT(s, 30.0);  // the grace, then the kill: never a wait of its own
  EXPECT_TRUE(proc->esperar(apoio::ESPERA_S).has_value());
  EXPECT_TRUE(apoio::esperar_ate([&] { return term.processos({"terminal64.exe", "metatester64.exe"}).empty(); }));
}

TEST(ProcessosReais, AtividadeVeOSubstitutoOcupadoEParado) {
  apoio::PastaTemporaria tmp;
  apoio::terminal_substituto(tmp / "T1", "[*]\nduracao_s=30\n[ocupado]\nocupado=1\n");
  apoio::terminal_substituto(tmp / "T2", "[*]\nduracao_s=30\n");
  auto p1 = abrir_substituto(tmp / "T1", "ocupado");
  auto p2 = abrir_substituto(tmp / "T2", "parado");
  Atividade ocupado(Terminal(tmp / "T1"), {"terminal64.exe", "metatester64.exe"});
  Atividade parado(Terminal(tmp / "T2"), {"terminal64.exe", "metatester64.exe"});
  EXPECT_EQ(ocupado.parado_ha(), 0.0);
  EXPECT_EQ(parado.parado_ha(), 0.0);
  const double inicio = plataforma::monotonico();
  // The burning one is seen working again and again (its idle time falls
  // back), however slowly a loaded machine lets it burn; the idle one never.
  int voltas = 0;
  double antes = 0;
  EXPECT_TRUE(apoio::esperar_ate([&] {
    double agora = ocupado.parado_ha();
    if (agora < antes) ++voltas;
    antes = agora;
    return voltas >= 2 && parado.parado_ha() > 1.3;
  }));
  EXPECT_GE(parado.parado_ha(), plataforma::monotonico() - inicio - 0.1);
  for (const char* t : {"T1", "T2"}) Terminal(tmp / t).fechar_tudo({"terminal64.exe", "metatester64.exe"});
  p1->esperar(apoio::ESPERA_S);
  p2->esperar(apoio::ESPERA_S);
}

// ------------------------------------------------------------------ planned memory and the watcher

namespace {

// A memory probe under the test's control.
struct MemoriaFalsa {
  std::atomic<double> livre{20.0};
  double total = 16.0;
  std::atomic<int> chamadas{0};
  memoria::Porteiro::Medidor medidor() {
    return [this] {
      ++chamadas;
      return std::pair<double, double>{livre.load(), total};
    };
  }
};

struct Portao {
  Palco palco{2};
  MemoriaFalsa mem;
  std::shared_ptr<avisos::Avisos> avisos = std::make_shared<avisos::Avisos>();
  std::unique_ptr<Executor> ex;
  std::optional<Reserva> res;
  Portao(OpcoesExecutor op = rapidas(), std::shared_ptr<memoria::Consumo> consumo = nullptr) {
    op.memoria_planejada = true;
    DependenciasExecutor d = sem_rede();
    d.avisos = avisos;
    d.memoria_gb = mem.medidor();
    d.consumo = consumo;
    ex = std::make_unique<Executor>(*palco.fila, palco.terminais, palco.resultados, op, d);
    palco.fila->adicionar("bat", {um_teste("mem")});
    res = palco.fila->reservar("T1");
  }
  std::vector<std::string> codigos() {
    std::vector<std::string> v;
    for (const auto& [c, t] : avisos->historico()) v.push_back(c);
    return v;
  }
};

}  // namespace

TEST(MemoriaPlanejada, AdmitidoDePrimeiraSemNotaNemLog) {
  Portao p;
  apoio::CapturaLog cap;
  EXPECT_TRUE(p.ex->_esperar_memoria(p.palco.terminais[0], *p.res));
  EXPECT_TRUE(cap.linhas().empty());
  EXPECT_TRUE(p.palco.linha(p.res->id)["motivo"].is_null());
  EXPECT_EQ(p.ex->porteiro.nomes_em_curso(), (std::vector<std::string>{"T1"}));
}

TEST(MemoriaPlanejada, RecusadoUmaVezDepoisCabe) {
  OpcoesExecutor op = rapidas();
  op.espera_memoria_s = 0.05;
  Portao p(op);
  p.mem.livre = 5.0;  // alone: 5 GB free against a reserve of 6
  // The memory comes back once the waiting test has been noted in the queue.
  Json nota;
  std::thread libera([&] {
    apoio::esperar_ate([&] { return (nota = p.palco.linha(p.res->id)["motivo"]).is_string(); });
    p.mem.livre = 12.0;
  });
  apoio::CapturaLog cap;
  p.palco.fila->anotar(p.res->id, std::nullopt);
  double inicio_antes = p.palco.linha(p.res->id)["inicio"].get<double>();
  EXPECT_TRUE(p.ex->_esperar_memoria(p.palco.terminais[0], *p.res));
  libera.join();
  ASSERT_TRUE(nota.is_string());
  EXPECT_THAT(nota.get<std::string>(), StartsWith("esperando_memoria: sozinho_sem_memoria"));
  EXPECT_LE(nota.get<std::string>().size(), std::string("esperando_memoria: ").size() + 150);
  EXPECT_TRUE(cap.tem("T1: esperando memoria para " + p.res->id + " (sozinho_sem_memoria"));
  EXPECT_TRUE(cap.tem("T1: agora cabe, comecando " + p.res->id));
  Json l = p.palco.linha(p.res->id);
  EXPECT_TRUE(l["motivo"].is_null());  // cleared by the real start
  EXPECT_GT(l["inicio"].get<double>(), inicio_antes);
  EXPECT_EQ(p.codigos(), (std::vector<std::string>{"memoria_baixa_espera"}));
  EXPECT_THAT(p.avisos->historico()[0].second,
              HasSubstr("Pouca memoria livre (5 GB): para nao apertar o seu PC, os testes estao esperando."));
  EXPECT_THAT(p.avisos->historico()[0].second, HasSubstr("Se continuar assim por 10 min, o agente roda"));
}

TEST(MemoriaPlanejada, SoAPrimeiraRecusaEAnotadaEOPainelMostraEla) {
  // First the type's first measure on another terminal holds the test back,
  // then the memory itself, whose refusals name a free-memory figure: only
  // the first refusal is logged and noted on the queue row, and the panel's
  // summary of the battery shows that one until the real start clears it.
  OpcoesExecutor op = rapidas();
  op.espera_memoria_s = 0.05;
  Portao p(op);
  const std::string tipo = memoria::tipo_do_teste(p.res->teste);
  const std::string primeira =
      "esperando_memoria: primeira medida de '" + tipo + "': um MT5 de cada vez ate medir o consumo";
  ASSERT_TRUE(p.ex->porteiro.tentar_comecar("T2", tipo).pode);
  auto nota = [&] {
    Json m = p.palco.linha(p.res->id)["motivo"];
    return m.is_string() ? m.get<std::string>() : std::string();
  };
  std::string depois;
  Json painel;
  std::thread muda([&] {
    if (apoio::esperar_ate([&] { return nota() == primeira; })) {
      p.mem.livre = 5.0;  // alone: 5 GB free against a reserve of 6
      p.ex->porteiro.medir_uso("T2", 2.0);
      p.ex->porteiro.terminar("T2", true);
      // Refused as alone (its notice given), then asked at least twice more.
      if (apoio::esperar_ate([&] { return !p.codigos().empty(); })) {
        const int chamadas = p.mem.chamadas.load();
        if (apoio::esperar_ate([&] { return p.mem.chamadas.load() >= chamadas + 3; })) {
          depois = nota();
          for (const Json& b : p.palco.fila->resumo())
            if (b["bateria"] == "bat") painel = b;
        }
      }
    }
    p.ex->porteiro.terminar("T2", false);
    p.mem.livre = 12.0;  // in every case, so that the wait ends
  });
  apoio::CapturaLog cap;
  EXPECT_TRUE(p.ex->_esperar_memoria(p.palco.terminais[0], *p.res));
  muda.join();
  EXPECT_EQ(p.codigos(), (std::vector<std::string>{"memoria_baixa_espera"}));
  EXPECT_EQ(depois, primeira);
  ASSERT_TRUE(painel.is_object());
  EXPECT_EQ(painel["esperando_memoria"], 1) << painel.dump();
  EXPECT_EQ(painel["motivo_memoria"], primeira.substr(std::string("esperando_memoria: ").size())) << painel.dump();
  EXPECT_EQ(cap.contar("esperando memoria para"), 1);
  EXPECT_TRUE(cap.tem("T1: esperando memoria para " + p.res->id + " (primeira medida de '"));
  EXPECT_TRUE(p.palco.linha(p.res->id)["motivo"].is_null());  // cleared by the real start
}

TEST(MemoriaPlanejada, SozinhoTempoDemaisRodaComCuidado) {
  OpcoesExecutor op = rapidas();
  op.espera_memoria_s = 0.05;
  op.espera_sozinho_s = 0.2;
  Portao p(op);
  p.mem.livre = 5.0;
  apoio::CapturaLog cap;
  EXPECT_TRUE(p.ex->_esperar_memoria(p.palco.terminais[0], *p.res));
  EXPECT_TRUE(cap.tem("T1: rodando " + p.res->id + " com cuidado: "));
  EXPECT_TRUE(cap.tem("se a memoria livre cair abaixo de 2 GB, este MT5 e fechado e o teste volta para a fila"));
  ASSERT_TRUE(p.ex->porteiro.em_curso("T1"));
  EXPECT_TRUE(p.ex->porteiro.em_curso("T1")->cuidado);
}

TEST(MemoriaPlanejada, CuidadoRecusadoRecomecaEParadaDevolveFalso) {
  OpcoesExecutor op = rapidas();
  op.espera_memoria_s = 0.05;
  op.espera_sozinho_s = 0.15;
  auto consumo = std::make_shared<memoria::Consumo>();
  consumo->registrar("eurusd|barras|teste", 100.0);  // never fits beside the reserve
  Portao p(op, consumo);
  p.mem.livre = 1.5;  // not even with care
  // The stop comes once the wait has begun again after a refused try.
  std::thread para([&] {
    apoio::esperar_ate([&] {
      auto c = p.codigos();
      return std::count(c.begin(), c.end(), "memoria_baixa_espera") >= 2;
    });
    p.ex->parar->definir();
  });
  EXPECT_FALSE(p.ex->_esperar_memoria(p.palco.terminais[0], *p.res));
  para.join();
  auto c = p.codigos();
  EXPECT_EQ(c.front(), "memoria_insuficiente");
  EXPECT_THAT(p.avisos->historico()[0].second, HasSubstr("(eurusd|barras|teste)"));
  EXPECT_GE(std::count(c.begin(), c.end(), "memoria_baixa_espera"), 2);  // one per stretch alone
  EXPECT_TRUE(p.ex->porteiro.nomes_em_curso().empty());
}

TEST(Vigia, DiscoCheioParaARodadaUmaVez) {
  Palco p(1);
  DependenciasExecutor d = sem_rede();
  d.espaco_livre = [] { return 9.46; };
  OpcoesExecutor op = rapidas();
  Executor ex(*p.fila, p.terminais, p.resultados, op, d);
  ex._tique_vigia();
  ex._tique_vigia();
  EXPECT_EQ(ex.motivo_parada(), "disco");
  EXPECT_TRUE(ex.parar->definido());
  auto h = ex.avisos->historico();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].first, "disco");
  EXPECT_THAT(h[0].second, StartsWith("O disco esta quase cheio (9.5 GB livres). Os testes foram pausados"));
}

TEST(Vigia, FreioBaixaComAvisoESobeComLog) {
  Palco p(4);
  std::atomic<double> livre{8.0};
  DependenciasExecutor d = sem_rede();
  d.memoria_livre = [&] { return livre.load(); };
  OpcoesExecutor op = rapidas();
  op.freio = true;
  Executor ex(*p.fila, p.terminais, p.resultados, op, d);
  ASSERT_EQ(ex.freio.limite(), 4);
  ex._tique_vigia();
  EXPECT_EQ(ex.freio.limite(), 3);
  auto h = ex.avisos->historico();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].first, "memoria");
  EXPECT_THAT(h[0].second, StartsWith("O PC esta com pouca memoria livre (8%). Para nao travar, o agente passou a usar "
                                      "3 MT5 ao mesmo tempo. Feche programas pesados que nao esteja usando. Os MT5 de "
                                      "teste usam "));
  livre = 30.0;
  apoio::CapturaLog cap;
  ex._tique_vigia();
  EXPECT_EQ(ex.freio.limite(), 4);
  EXPECT_TRUE(cap.tem("Memoria livre de novo (30%): voltando a usar 4 MT5"));
  EXPECT_EQ(ex.avisos->historico().size(), 1u);
}

TEST(Vigia, FechaSoOTerminalAdmitidoComCuidado) {
  OpcoesExecutor op = rapidas();
  Portao p(op);
  p.mem.livre = 5.0;
  auto& porteiro = p.ex->porteiro;
  ASSERT_TRUE(porteiro.tentar_comecar("T1", "eurusd|barras|teste", true).pode);  // with care
  porteiro.comecar("T2", "eurusd|barras|teste");                                 // normally
  p.mem.livre = 1.5;
  apoio::CapturaLog cap;
  p.ex->_tique_vigia();
  p.ex->_tique_vigia();
  EXPECT_EQ(p.codigos(), (std::vector<std::string>{"memoria_fechou_mt5"}));
  EXPECT_THAT(p.avisos->historico()[0].second,
              HasSubstr("o agente fechou o MT5 de teste T1 para nao travar o PC"));
  EXPECT_TRUE(cap.tem("T1: memoria livre abaixo de 2 GB; MT5 fechado, o teste volta para a fila"));
  EXPECT_FALSE(cap.tem("T2: memoria livre"));
}

// ------------------------------------------------------------------ folders spelled otherwise

TEST(Terminal, RoboEPastasEncontradosSemCaixa) {
  apoio::PastaTemporaria tmp;
  apoio::escrever(tmp / "T1" / "mql5" / "experts" / "Pasta" / "Robo.ex5", "x");
  apoio::escrever(tmp / "Robo.ex5", "fora do terminal");
  Terminal t(tmp / "T1");
  EXPECT_TRUE(robo_existe(t, "PASTA\\robo.EX5"));
  EXPECT_FALSE(robo_existe(t, "C:\\Robo.ex5"));
  EXPECT_FALSE(robo_existe(t, "..\\..\\..\\Robo.ex5"));  // never above the terminal's folder
}

TEST(ExecutorPontaAPonta, TerminalComPastasEmOutraCaixa) {
  apoio::PastaTemporaria tmp;
  fs::path p = tmp / "T1";
  apoio::terminal_substituto(p, "[*]\nduracao_s=0.1\n");
  // Through a third name: wine keeps the old spelling of a rename that only
  // changes case.
  auto trocar_grafia = [](const fs::path& de, const fs::path& para) {
    fs::rename(de, de.parent_path() / "_renomeando");
    fs::rename(de.parent_path() / "_renomeando", para);
  };
  trocar_grafia(p / "MQL5", p / "mql5");
  trocar_grafia(p / "mql5" / "Profiles", p / "mql5" / "profiles");
  fs::create_directories(p / "Reports");
  fs::create_directories(p / "Config_Testes");
  apoio::escrever(p / "mql5" / "Experts" / "pasta" / "robo.ex5", "ex5");
  Fila fila(tmp / "fila.db");
  TesteMT5 t = um_teste("caixa");
  fila.adicionar("bat", {t});
  Executor ex(fila, {Terminal(p)}, tmp / "resultados", rapidas(), sem_rede());
  ex.rodar();
  EXPECT_EQ((*fila.teste(t.id()))["estado"], "feito");
  EXPECT_TRUE(fs::exists(tmp / "resultados" / "bat" / (t.id() + ".htm")));
  // Nothing was made beside the folders the terminal already had.
  for (const char* n : {"MQL5", "reports", "config_testes"}) EXPECT_FALSE(apoio::existe_com_grafia(p / n)) << n;
  EXPECT_TRUE(fs::exists(p / "Config_Testes" / (t.id() + ".ini")));
  EXPECT_TRUE(fs::exists(p / "mql5" / "profiles" / "Tester" / (t.id() + ".set")));
}
