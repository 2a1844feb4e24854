// The program's entry, through the real program file.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "quorvex/biblioteca.hpp"
#include "quorvex/executor.hpp"
#include "quorvex/fila.hpp"
#include "quorvex/json.hpp"
#include "quorvex/mcp_config.hpp"
#include "quorvex/memoria.hpp"
#include "quorvex/regex.hpp"
#include "quorvex/teste.hpp"
#include "quorvex/texto.hpp"

using namespace quorvex;

namespace fs = std::filesystem;

namespace {

struct Programa : ::testing::Test {
  apoio::PastaTemporaria raiz;   // the program folder
  apoio::PastaTemporaria outra;  // where the program is started from

  apoio::Resultado rodar(std::vector<std::string> args, apoio::Ambiente amb = {}) {
    args.insert(args.begin(), apoio::programa().string());
    amb.emplace_back("TARVELON_RAIZ", raiz.caminho().string());
    return apoio::executar(args, amb, outra.caminho());
  }
};

}  // namespace

TEST_F(Programa, AjudaEErroDeUso) {
  auto r = rodar({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.saida.rfind("uso: quorvex [-h] [--config CONFIG] {pc,", 0), 0u) << r.saida;
  EXPECT_EQ(r.erro, "");
  // A role word is compared exactly: another letter case is a command word,
  // and no command is called that.
  r = rodar({"MCP"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.saida, "");
  EXPECT_NE(r.erro.find("escolha invalida: 'MCP'"), std::string::npos) << r.erro;
}

TEST_F(Programa, PapeisAindaAusentesRecusamComStatus1) {
  for (std::string papel : {"mcp", "ligar-ia"}) {
    auto r = rodar({papel, "--qualquer", "coisa"});
    EXPECT_EQ(r.status, 1) << papel;
    EXPECT_EQ(r.erro, "O modo '" + papel + "' ainda nao esta disponivel nesta versao do programa.\n");
    EXPECT_EQ(r.saida, "");
  }
  // No argument is the web interface, the command tela.
  auto r = rodar({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.erro, "O comando 'tela' ainda nao esta disponivel nesta versao do programa.\n");
}

TEST_F(Programa, ServidorDoCompanheiroTerminaComAEntrada) {
  // Standard input ends at once: the server starts, says so on standard
  // error, writes nothing on standard output and ends with status 0. The
  // first argument chooses the role.
  auto r = rodar({"corvath-mcp"}, {{"CORVATH_PASTA", (outra / "Corvath").string()}});
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(r.saida, "");
  EXPECT_TRUE(Regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} MCP do Corvath pronto \\(.*\\)\n")
                  .casa_inteiro(r.erro))
      << r.erro;
  EXPECT_NE(r.erro.find("(" + (outra / "Corvath").string() + ")"), std::string::npos) << r.erro;
  r = rodar({"corvath-mcp", "extra"}, {{"CORVATH_PASTA", ""}, {"APPDATA", "/ap"}});
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_NE(r.erro.find("MCP do Corvath pronto (/ap/MetaQuotes/Terminal/Common/Files/CorvathPro)"), std::string::npos)
      << r.erro;
}

TEST_F(Programa, TudoResolveNaPastaDoPrograma) {
  // A relative --config is read from the program folder, not from where the
  // program was started.
  apoio::escrever(raiz / "ruim.json", "{\"terminais\": [");
  apoio::escrever(outra / "ruim.json", "{}");
  auto r = rodar({"--config", "ruim.json", "autoiniciar", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.erro.rfind("Erro: ", 0), 0u) << r.erro;
  // agente.json with a syntax error stops every command before it starts.
  apoio::escrever(raiz / "agente.json", "{,}");
  r = rodar({"autoiniciar", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.saida, "");
  fs::remove(raiz / "agente.json");
  // Without APPDATA the Startup folder is relative, so under the program folder.
  r = rodar({"autoiniciar", "ligar"}, {{"APPDATA", ""}});
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(r.saida, "Inicio automatico LIGADO: Microsoft/Windows/Start Menu/Programs/Startup/agente_testes_mt5.bat\n");
  std::string bat = apoio::ler(raiz / "Microsoft/Windows/Start Menu/Programs/Startup/agente_testes_mt5.bat");
  EXPECT_NE(bat.find("cd /d \"" + raiz.caminho().string() + "\"\r\n"), std::string::npos) << bat;
  EXPECT_FALSE(fs::exists(outra / "Microsoft"));
  r = rodar({"autoiniciar", "status"}, {{"APPDATA", ""}});
  EXPECT_EQ(r.saida, "Inicio automatico LIGADO (Microsoft/Windows/Start Menu/Programs/Startup/agente_testes_mt5.bat)\n");
  r = rodar({"autoiniciar", "desligar"}, {{"APPDATA", ""}});
  EXPECT_EQ(r.saida, "Inicio automatico desligado: Microsoft/Windows/Start Menu/Programs/Startup/agente_testes_mt5.bat\n");
  r = rodar({"autoiniciar", "status"}, {{"APPDATA", ""}});
  EXPECT_EQ(r.saida, "Inicio automatico desligado (Microsoft/Windows/Start Menu/Programs/Startup/agente_testes_mt5.bat)\n");
}

// ---------------------------------------------------------------- the agent

namespace {

TesteMT5 teste_do_robo(int i) {
  CamposTeste c;
  c.robo = "Robo.ex5";
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2020.01.01";
  c.fim = "2020.06.30";
  c.modelo = 1;
  c.parametros["Lote"] = Json(0.1);
  c.parametros["Periodo"] = Json(10 + i);
  c.rotulo = "lote" + std::to_string(i);
  return TesteMT5(c);
}

struct Agente : Programa {
  std::vector<std::string> ids;

  // Two stand-in terminals, the settings naming them and a queued battery.
  void preparar(const std::string& cenario, int n_testes) {
    Json cfg = Json::object();
    Json terms = Json::array();
    for (std::string t : {"T1", "T2"}) {
      apoio::terminal_substituto(raiz / t, cenario);
      apoio::escrever(raiz / t / "MQL5/Experts/Robo.ex5", "robo");
      terms.push_back((raiz / t).string());
    }
    cfg["terminais"] = terms;
    cfg["avisos_na_tela"] = false;
    cfg["espaco_minimo_gb"] = 0;
    cfg["reserva_piso_gb"] = 0.5;
    cfg["reserva_pct"] = 1;
    cfg["cpu_max_pct"] = 100;
    apoio::escrever(raiz / "agente.json", escrever_json(cfg));
    std::vector<TesteMT5> v;
    for (int i = 0; i < n_testes; ++i) {
      v.push_back(teste_do_robo(i));
      ids.push_back(v.back().id());
    }
    Fila(raiz / "dados/fila.db").adicionar("lote", v);
    // A measured consumption for these tests, so that both terminals work at
    // once from the start instead of one measuring first.
    std::map<std::string, memoria::Consumo::Entrada> medido;
    medido[memoria::tipo_do_teste(v.front())] = {0.2, 3};
    apoio::escrever(raiz / "dados/consumo_memoria.json", memoria::Consumo::texto_do_arquivo(medido));
  }

  std::vector<std::string> args(std::vector<std::string> a) {
    a.insert(a.begin(), apoio::programa().string());
    return a;
  }
  apoio::Ambiente amb() { return {{"TARVELON_RAIZ", raiz.caminho().string()}}; }

  // Waits until `cond` holds (checked every 50 ms) or `segundos` pass.
  static bool esperar(const std::function<bool()>& cond, double segundos) {
    auto fim = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
    while (std::chrono::steady_clock::now() < fim) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
  }

  long contar(const std::string& estado) {
    return static_cast<long>(Fila(raiz / "dados/fila.db").testes(std::nullopt, estado).size());
  }
};

const char* const JA_RODANDO =
    "Ja existe um agente rodando neste PC. Feche a outra janela do agente ou espere ela terminar.\n";

}  // namespace

TEST_F(Agente, RodaAFilaAteOFimESegundoAgenteRecusa) {
  preparar("duracao_s=1.5\n", 4);
  apoio::Processo primeiro(args({"rodar"}), amb(), outra.caminho());
  ASSERT_TRUE(esperar([&] { return primeiro.erro().find("Rodando 4 teste(s) pendentes em 2 MT5") != std::string::npos; },
                      30))
      << primeiro.erro();

  // A second agent meanwhile stops at once and disturbs nothing.
  auto t = std::chrono::steady_clock::now();
  auto segundo = rodar({"rodar"});
  EXPECT_EQ(segundo.status, 1);
  EXPECT_EQ(segundo.erro, JA_RODANDO);
  EXPECT_EQ(segundo.saida, "");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count(), 10.0);

  auto st = primeiro.esperar(120);
  ASSERT_TRUE(st) << primeiro.erro();
  EXPECT_EQ(*st, 0) << primeiro.erro();
  std::string erro = primeiro.erro();
  for (const auto& l : dividir_linhas(erro))
    EXPECT_TRUE(l.size() > 9 && l[2] == ':' && l[5] == ':' && l[8] == ' ') << "linha de log fora do formato: " << l;
  EXPECT_NE(erro.find("Modo classico: abre, testa e fecha o MT5 a cada teste"), std::string::npos) << erro;
  EXPECT_NE(erro.find(" Fim em "), std::string::npos) << erro;
  std::string saida = primeiro.saida();
  EXPECT_EQ(saida.rfind("lote: feitos 4, pendentes 0, rodando 0, falhos 0  (tempo medio ", 0), 0u) << saida;
  EXPECT_EQ(saida.substr(saida.size() - 4), " s)\n") << saida;
  for (const auto& id : ids) EXPECT_TRUE(fs::exists(raiz / "dados/relatorios/lote" / (id + ".htm"))) << id;
  // Every finished test was tallied into the results library.
  auto no_livro = Biblioteca(raiz / "dados/biblioteca.db").ids();
  std::sort(no_livro.begin(), no_livro.end());
  auto esperados = ids;
  std::sort(esperados.begin(), esperados.end());
  EXPECT_EQ(no_livro, esperados);
  EXPECT_TRUE(fs::exists(raiz / "dados/agente.lock"));
  EXPECT_EQ(fs::file_size(raiz / "dados/agente.lock"), 0u);
}

TEST_F(Agente, StopNoMeioDevolveOsTestesSemGastarTentativa) {
  preparar("travar=1\nvida_max_s=90\n", 3);
  apoio::Processo agente(args({"rodar"}), amb(), outra.caminho());
  ASSERT_TRUE(esperar([&] { return contar("rodando") == 2; }, 30)) << agente.erro();
  apoio::escrever(raiz / "STOP", "");
  auto t = std::chrono::steady_clock::now();
  auto st = agente.esperar(30);
  ASSERT_TRUE(st) << agente.erro();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count(), 15.0);
  EXPECT_EQ(*st, 0) << agente.erro();
  std::string erro = agente.erro();
  size_t p = erro.find("Arquivo STOP encontrado: terminando os testes em andamento e saindo");
  EXPECT_NE(p, std::string::npos) << erro;
  EXPECT_EQ(erro.find("Arquivo STOP encontrado", p + 1), std::string::npos) << erro;
  EXPECT_NE(erro.find(" Fim em "), std::string::npos) << erro;
  EXPECT_EQ(agente.saida(), "lote: feitos 0, pendentes 3, rodando 0, falhos 0  (tempo medio -)\n");
  for (const Json& row : Fila(raiz / "dados/fila.db").testes()) {
    EXPECT_EQ(row["estado"], "pendente") << row.dump();
    EXPECT_EQ(row["tentativas"], 0) << row.dump();
  }
  // No terminal is left behind.
  for (std::string t : {"T1", "T2"}) EXPECT_TRUE(Terminal(raiz / t).processos({"terminal64.exe", "metatester64.exe"}).empty());

  // The file stays, so a new start within ten minutes is refused and changes nothing.
  EXPECT_TRUE(fs::exists(raiz / "STOP"));
  auto de_novo = rodar({"rodar"});
  EXPECT_EQ(de_novo.status, 0) << de_novo.erro;
  EXPECT_NE(de_novo.erro.find("Arquivo STOP de 0 min atras: nao vou comecar. Para rodar agora, apague o STOP (ou "
                              "espere 10 min)."),
            std::string::npos)
      << de_novo.erro;
  EXPECT_EQ(contar("pendente"), 3);
}

TEST_F(Agente, CtrlCParaEmOrdem) {
  preparar("travar=1\nvida_max_s=90\n", 2);
  apoio::Processo agente(args({"rodar"}), amb(), outra.caminho());
  ASSERT_TRUE(esperar([&] { return contar("rodando") == 2; }, 30)) << agente.erro();
  ::kill(agente.pid(), SIGINT);
  auto st = agente.esperar(30);
  ASSERT_TRUE(st) << agente.erro();
  EXPECT_EQ(*st, 0) << agente.erro();
  EXPECT_NE(agente.erro().find("Ctrl+C: terminando os testes em andamento e saindo"), std::string::npos) << agente.erro();
  for (const Json& row : Fila(raiz / "dados/fila.db").testes()) {
    EXPECT_EQ(row["estado"], "pendente") << row.dump();
    EXPECT_EQ(row["tentativas"], 0) << row.dump();
  }
}

TEST_F(Agente, SemTerminaisNaConfiguracao) {
  apoio::escrever(raiz / "agente.json", "{\"terminais\": []}");
  auto r = rodar({"rodar"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.erro, "Nenhum terminal na configuracao (agente.json -> 'terminais').\n");
  // The lock was taken (and released) around the run.
  EXPECT_TRUE(fs::exists(raiz / "dados/agente.lock"));
}

// ---------------------------------------------------------------- the agent in MCP mode

namespace {

const std::string CHAVE = "chave-do-mcp-7f3a9c";

struct AgenteMcp : Programa {
  std::vector<std::string> nomes;
  int base = 0;

  // Stand-in terminals T1.. (an assistant.ini for those not in
  // `sem_assistente`), the settings, the key file (unless `sem_chave`) and
  // a queued battery.
  void preparar(const std::string& modo, int n_terminais, const std::string& cenario, const std::vector<TesteMT5>& v,
                const std::set<std::string>& sem_assistente = {}, bool sem_chave = false) {
    base = apoio::portas_livres(n_terminais);
    Json terms = Json::array();
    for (int i = 1; i <= n_terminais; ++i) {
      std::string t = "T" + std::to_string(i);
      nomes.push_back(t);
      apoio::terminal_substituto(raiz / t, "vida_max_s=120\nmcp_chave=" + CHAVE + "\n" + cenario);
      apoio::escrever(raiz / t / "MQL5/Experts/Robo.ex5", "robo");
      if (!sem_assistente.count(t))
        apoio::escrever(raiz / t / "config/assistant.ini",
                        "[Assistant]\r\nPermissionsTrade=1\r\n\r\n[MCP.MetaTrader]\r\nEnable=1\r\n"
                        "Endpoint=http://127.0.0.1:1/mcp\r\n");
      terms.push_back((raiz / t).string());
    }
    Json cfg = Json::object();
    cfg["terminais"] = terms;
    cfg["modo"] = modo;
    cfg["mcp_porta_base"] = base;
    cfg["avisos_na_tela"] = false;
    cfg["espaco_minimo_gb"] = 0;
    cfg["reserva_piso_gb"] = 0.5;
    cfg["reserva_pct"] = 1;
    cfg["cpu_max_pct"] = 100;
    apoio::escrever(raiz / "agente.json", escrever_json(cfg));
    if (!sem_chave) apoio::escrever(raiz / "dados/mcp_chave.txt", "\xEF\xBB\xBF" + CHAVE + "\r\n");
    Fila(raiz / "dados/fila.db").adicionar("lote", v);
    std::map<std::string, memoria::Consumo::Entrada> medido;
    for (const auto& t : v) medido[memoria::tipo_do_teste(t)] = {0.2, 3};
    apoio::escrever(raiz / "dados/consumo_memoria.json", memoria::Consumo::texto_do_arquivo(medido));
  }

  apoio::Resultado rodar_agente() {
    return rodar({"rodar"}, {{"TARVELON_MCP_RITMO",
                              "{\"largada_mcp_s\": 0.1, \"espera_conexao_s\": 30, \"tempo_cliente_s\": 20, "
                              "\"ocioso_teste_s\": 3}"}});
  }

  std::map<std::string, Json> linhas() {
    std::map<std::string, Json> m;
    for (const Json& r : Fila(raiz / "dados/fila.db").testes()) m[r["id"].get<std::string>()] = r;
    return m;
  }
  int inicios(const std::string& t) {
    int n = 0;
    for (const auto& l : dividir_linhas(apoio::ler(raiz / t / "carimbos.txt")))
      n += l.find("\tinicio\t") != std::string::npos;
    return n;
  }
  std::optional<std::string> mcp_ligado(const std::string& t) {
    std::string texto = apoio::ler(raiz / t / "config/assistant.ini");
    if (texto.empty()) return std::nullopt;
    return mcp_config::estado(texto);
  }
  bool tudo_fechado() {
    for (const auto& t : nomes)
      if (!Terminal(raiz / t).processos({"terminal64.exe", "metatester64.exe"}).empty()) return false;
    return true;
  }
  // Every file under `pasta`, and the texts given, without the key.
  void sem_chave_em(const fs::path& pasta, const std::vector<std::string>& textos) {
    for (const auto& e : fs::recursive_directory_iterator(pasta)) {
      if (!e.is_regular_file() || e.path().filename() == "mcp_chave.txt") continue;
      EXPECT_EQ(apoio::ler(e.path()).find(CHAVE), std::string::npos) << e.path();
    }
    for (const auto& t : textos) EXPECT_EQ(t.find(CHAVE), std::string::npos) << t;
  }
};

TesteMT5 teste_mcp(const std::string& rotulo, std::int64_t modelo = 1) {
  CamposTeste c;
  c.robo = "Robo.ex5";
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2020.01.01";
  c.fim = "2020.03.31";
  c.modelo = modelo;
  c.parametros["Lote"] = Json(0.1);
  c.rotulo = rotulo;
  return TesteMT5(c);
}

}  // namespace

TEST_F(AgenteMcp, TresTerminaisUmClassicoEUmQueTrava) {
  std::vector<TesteMT5> v;
  for (int i = 0; i < 7; ++i) v.push_back(teste_mcp("mcp" + std::to_string(i)));
  preparar("mcp", 3, "duracao_s=0.3\nmcp_espera_max_s=0.2\n[@T2]\ntravar=1\n", v, {"T3"});
  auto r = rodar_agente();
  ASSERT_EQ(r.status, 0) << r.erro;
  EXPECT_NE(r.erro.find("Modo MCP: os MT5 ficam abertos e os testes vao pelo MCP"), std::string::npos) << r.erro;
  EXPECT_NE(r.erro.find("T1: conectado pelo MCP (porta " + std::to_string(base + 1) + ")"), std::string::npos);
  EXPECT_NE(r.erro.find("T2: conectado pelo MCP (porta " + std::to_string(base + 2) + ")"), std::string::npos);
  EXPECT_NE(r.erro.find("T3: sem config\\assistant.ini; vai pelo jeito classico"), std::string::npos) << r.erro;
  // T2 hung in the middle of its test and left the run; another terminal did that test.
  EXPECT_NE(r.erro.find("T2: o MT5 caiu (terminal_caiu: travou (parado ha 0 min))"), std::string::npos) << r.erro;
  std::string eventos = apoio::ler(raiz / "dados/relatorios/eventos.csv");
  EXPECT_NE(eventos.find(";T2;lote;"), std::string::npos) << eventos;
  EXPECT_NE(eventos.find(";terminal_caiu;terminal_caiu: travou (parado ha 0 min)"), std::string::npos) << eventos;

  int por_t3 = 0;
  for (const auto& [id, row] : linhas()) {
    EXPECT_EQ(row["estado"], "feito") << row.dump();
    EXPECT_EQ(row["tentativas"], 1) << row.dump();  // the hung test's attempt was given back
    const fs::path base_res = raiz / "dados/relatorios/lote" / id;
    if (row["terminal"] == "T3") {
      ++por_t3;
      EXPECT_TRUE(fs::exists(base_res.string() + ".htm")) << id;
    } else {
      EXPECT_EQ(row["terminal"], "T1") << row.dump();
      EXPECT_TRUE(fs::exists(base_res.string() + ".xlsx")) << id;
      EXPECT_TRUE(fs::exists(base_res.string() + ".json")) << id;
    }
  }
  EXPECT_GT(por_t3, 0);
  EXPECT_LT(por_t3, 7);
  // Every test was tallied into the results library.
  auto no_livro = Biblioteca(raiz / "dados/biblioteca.db").ids();
  EXPECT_EQ(no_livro.size(), v.size());
  // The MCP terminals started once for the whole battery, the classic one per test.
  EXPECT_EQ(inicios("T1"), 1);
  EXPECT_EQ(inicios("T2"), 1);
  EXPECT_EQ(inicios("T3"), por_t3);
  // At the end: servers off, terminals closed, the trading tool never called,
  // the key nowhere.
  EXPECT_EQ(mcp_ligado("T1"), "0");
  EXPECT_EQ(mcp_ligado("T2"), "0");
  EXPECT_EQ(mcp_ligado("T3"), std::nullopt);
  EXPECT_TRUE(tudo_fechado());
  for (std::string t : {"T1", "T2"}) {
    std::string chamadas = apoio::ler(raiz / t / "mcp_ferramentas.txt");
    EXPECT_NE(chamadas.find("tester_run_backtest"), std::string::npos) << t;
    EXPECT_EQ(chamadas.find("trade_"), std::string::npos) << t;
  }
  std::vector<std::string> textos = {r.erro, r.saida};
  for (const auto& [id, row] : linhas()) textos.push_back(row.dump());
  sem_chave_em(raiz / "dados", textos);
  sem_chave_em(raiz / "logs", {});
}

TEST_F(AgenteMcp, AutoMandaOsCurtosPeloMcpEORestoPeloClassico) {
  std::vector<TesteMT5> v;
  for (int i = 0; i < 4; ++i) v.push_back(teste_mcp("curto" + std::to_string(i)));
  for (int i = 0; i < 2; ++i) v.push_back(teste_mcp("ticks" + std::to_string(i), 4));
  preparar("auto", 2, "duracao_s=0.2\n", v);
  auto r = rodar_agente();
  ASSERT_EQ(r.status, 0) << r.erro;
  EXPECT_NE(r.erro.find("Modo auto: 4 teste(s) curto(s) pelo MCP (MT5 abertos)"), std::string::npos) << r.erro;
  EXPECT_NE(r.erro.find("Modo auto: 2 teste(s) pelo classico"), std::string::npos) << r.erro;
  for (const auto& t : v) {
    const fs::path base_res = raiz / "dados/relatorios/lote" / t.id();
    const bool curto = t.modelo != 4;
    EXPECT_EQ(fs::exists(base_res.string() + ".xlsx"), curto) << t.id();
    EXPECT_EQ(fs::exists(base_res.string() + ".json"), curto) << t.id();
    EXPECT_EQ(fs::exists(base_res.string() + ".htm"), !curto) << t.id();
  }
  EXPECT_EQ(inicios("T1") + inicios("T2"), 2 + 2);  // one each for MCP, one per real-ticks test
  EXPECT_EQ(mcp_ligado("T1"), "0");
  EXPECT_EQ(mcp_ligado("T2"), "0");
  EXPECT_TRUE(tudo_fechado());
}

TEST_F(AgenteMcp, SemChaveUmAvisoETudoPeloClassico) {
  std::vector<TesteMT5> v = {teste_mcp("a"), teste_mcp("b")};
  preparar("mcp", 2, "duracao_s=0.2\n", v, {}, true);
  auto r = rodar_agente();
  ASSERT_EQ(r.status, 0) << r.erro;
  // One notice of the missing key (a loaded PC may add its own about memory).
  std::string avisos = apoio::ler(raiz / "logs/AVISOS.txt");
  int sem_chave = 0;
  for (const auto& l : dividir_linhas(avisos)) {
    sem_chave += l.find("  Chave do MCP nao encontrada (dados\\mcp_chave.txt): os testes vao pelo jeito classico "
                        "(abre e fecha o MT5).") != std::string::npos;
    EXPECT_EQ(l.find("nao respondeu pelo MCP"), std::string::npos) << l;
  }
  EXPECT_EQ(sem_chave, 1) << avisos;
  EXPECT_EQ(r.erro.find("conectado pelo MCP"), std::string::npos) << r.erro;
  for (const auto& t : v) EXPECT_TRUE(fs::exists(raiz / "dados/relatorios/lote" / (t.id() + ".htm"))) << t.id();
  EXPECT_EQ(mcp_ligado("T1"), "0");  // the start of the run switched it off
  EXPECT_TRUE(tudo_fechado());
}
