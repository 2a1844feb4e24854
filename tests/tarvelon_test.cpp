// The program's entry, through the real program file.
#include <signal.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/sysmacros.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/mount.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "quorvex/execucao/executor.hpp"
#include "quorvex/execucao/mcp_config.hpp"
#include "quorvex/execucao/memoria.hpp"
#include "quorvex/execucao/modo_mcp.hpp"
#include "quorvex/nucleo/banco.hpp"
#include "quorvex/nucleo/cliente_http.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/sistema.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/resultados/biblioteca.hpp"
#include "quorvex/testes/fila.hpp"
#include "quorvex/testes/teste.hpp"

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

TEST_F(Programa, ServidorDeIaTerminaComAEntrada) {
  // Standard input ends at once: the server says where it serves on standard
  // error, writes nothing on standard output and ends with status 0. The
  // first argument chooses the role.
  auto r = rodar({"mcp", "extra"});
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(r.saida, "");
  EXPECT_TRUE(Regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} MCP do Tarvelon pronto \\(.*\\)\n")
                  .casa_inteiro(r.erro))
      << r.erro;
  EXPECT_NE(r.erro.find("(" + fs::canonical(raiz.caminho()).string() + ")"), std::string::npos) << r.erro;
  // Settings that cannot be read stop it before any message.
  apoio::escrever(raiz / "agente.json", "{,}");
  r = rodar({"mcp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.saida, "");
  EXPECT_EQ(r.erro.find("MCP do Tarvelon pronto"), std::string::npos) << r.erro;
  // A value the agent refuses stops only the agent: the server starts and
  // says it once.
  apoio::escrever(raiz / "agente.json", "{\"timeout_min\": 0}");
  r = rodar({"mcp"});
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(r.saida, "");
  EXPECT_NE(r.erro.find("MCP do Tarvelon pronto"), std::string::npos) << r.erro;
  EXPECT_EQ(apoio::vezes(r.erro, "agente.json: timeout_min deve ser maior que 0, veio 0. O agente nao comeca ate isso "
                                 "ser acertado"),
            1)
      << r.erro;
}

TEST_F(Programa, LigarIaSemPastaDoClienteTerminaCom1) {
  auto r = rodar({"ligar-ia"}, {{"APPDATA", ""}, {"LOCALAPPDATA", ""}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.saida, "Nao achei a pasta de configuracao do Claude Desktop (APPDATA). Ele esta instalado?\n");
  r = rodar({"ligar-ia"}, {{"APPDATA", (outra / "ap").string()}, {"LOCALAPPDATA", ""}});
  EXPECT_EQ(r.status, 0) << r.erro;
  const fs::path arq = outra / "ap" / "Claude" / "claude_desktop_config.json";
  EXPECT_EQ(r.saida.rfind(arq.string() + ": entrada 'tarvelon' gravada.\n", 0), 0u) << r.saida;
  const Json d = ler_json(apoio::ler(arq));
  EXPECT_EQ(d["mcpServers"]["tarvelon"]["command"], fs::canonical(apoio::programa()).string());
  EXPECT_EQ(d["mcpServers"]["tarvelon"]["args"], Json{"mcp"});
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
  EXPECT_NE(r.erro.find("MCP do Corvath pronto (/ap" +
                        apoio::separadores_da_plataforma("/MetaQuotes/Terminal/Common/Files/CorvathPro") + ")"),
            std::string::npos)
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
  const std::string bat_rel = apoio::separadores_da_plataforma("Microsoft/Windows/Start Menu/Programs/Startup/agente_testes_mt5.bat");
  EXPECT_EQ(r.saida, "Inicio automatico LIGADO: " + bat_rel + "\n");
  std::string bat = apoio::ler(raiz / "Microsoft/Windows/Start Menu/Programs/Startup/agente_testes_mt5.bat");
  EXPECT_NE(bat.find("cd /d \"" + raiz.caminho().string() + "\"\r\n"), std::string::npos) << bat;
  EXPECT_FALSE(fs::exists(outra / "Microsoft"));
  r = rodar({"autoiniciar", "status"}, {{"APPDATA", ""}});
  EXPECT_EQ(r.saida, "Inicio automatico LIGADO (" + bat_rel + ")\n");
  r = rodar({"autoiniciar", "desligar"}, {{"APPDATA", ""}});
  EXPECT_EQ(r.saida, "Inicio automatico desligado: " + bat_rel + "\n");
  r = rodar({"autoiniciar", "status"}, {{"APPDATA", ""}});
  EXPECT_EQ(r.saida, "Inicio automatico desligado (" + bat_rel + ")\n");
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

// ---------------------------------------------------------------------------
// Robustness of the web interface's process

namespace {

http::Resposta get_em(int porta, const std::string& alvo) {
  http::Pedido p;
  p.url = "http://127.0.0.1:" + std::to_string(porta) + alvo;
  p.tempo_s = 30;
  return http::pedir(p);
}

http::Resposta post_em(int porta, const std::string& alvo, const Json& corpo) {
  http::Pedido p;
  p.metodo = "POST";
  p.url = "http://127.0.0.1:" + std::to_string(porta) + alvo;
  p.cabecalhos = {{"X-Tarvelon", "1"}, {"Content-Type", "application/json"}};
  p.corpo = escrever_json(corpo);
  p.tempo_s = 30;
  return http::pedir(p);
}

// Accepts the terms in force, as the page's box does.
void aceitar_termos(int porta) {
  const Json t = ler_json(get_em(porta, "/api/termos").corpo);
  auto r = post_em(porta, "/api/termos/aceitar", {{"versao", t["versao"]}, {"aceito", true}});
  ASSERT_EQ(r.status, 200) << r.corpo;
}

}  // namespace

TEST_F(Programa, TemporariosDeUmaTelaMortaSaemNoProximoInicio) {
  const apoio::Ambiente amb = {{"TARVELON_RAIZ", raiz.caminho().string()}};
  // The real program killed at once, again and again, as a power cut would;
  // each time its process id is one that no longer runs.
  std::vector<int> mortos;
  for (int i = 0; i < 3; ++i) {
    apoio::TelaPrograma tela(amb, {}, outra.caminho());
    ASSERT_TRUE(tela.pronta());
    ::kill(tela.processo().pid(), SIGKILL);
    ASSERT_TRUE(tela.processo().esperar(apoio::ESPERA_S));
    mortos.push_back(tela.processo().pid());
  }
  // What such a kill leaves in the middle of a write, beside what is not
  // the program's to remove.
  apoio::Processo vivo({apoio::substituto("dorminhoco").string()}, {}, outra.caminho());
  std::vector<fs::path> somem, ficam;
  for (size_t i = 0; i < mortos.size(); ++i) {
    const std::string m = std::to_string(mortos[i]), n = std::to_string(i);
    somem.push_back(raiz / (".agente.json." + m + "." + n + ".tmp"));
    somem.push_back(raiz / ("dados/.aceite_termos.json." + m + "." + n + ".tmp"));
    somem.push_back(raiz / ("dados/.filtro.json." + m + "." + n + ".tmp"));
  }
  const std::string v = std::to_string(vivo.pid());
  ficam = {raiz / (".agente.json." + v + ".0.tmp"),  // its writer runs
           raiz / "dados/filtro.json.tmp", raiz / "dados/.filtro.json.tmp", raiz / "agente.json.bak",
           raiz / ("dados/.filtro.json." + std::to_string(mortos[0]) + ".tmp")};
  for (const auto& p : somem) apoio::escrever(p, "{\"meio\": ");
  for (const auto& p : ficam) apoio::escrever(p, "fica");

  apoio::TelaPrograma tela(amb, {}, outra.caminho());
  ASSERT_TRUE(tela.pronta());
  EXPECT_EQ(get_em(tela.porta(), "/api/termos").status, 200);
  for (const auto& p : somem) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : ficam) EXPECT_EQ(apoio::ler(p), "fica") << p;
}

TEST_F(Programa, TemporariosDeUmaInstalacaoMortaSaemDoExpertsNoProximoInicio) {
  const apoio::Ambiente amb = {{"TARVELON_RAIZ", plataforma::texto_utf8(raiz.caminho())}};
  apoio::terminal_substituto(raiz / "T1");
  apoio::escrever(raiz / "agente.json",
                  escrever_json(Json{{"terminais", Json::array({plataforma::texto_utf8(raiz / "T1")})},
                                     {"avisos_na_tela", false}, {"espaco_minimo_gb", 0}}));
  const fs::path experts = raiz / "T1/MQL5/Experts";
  // A writer killed in the middle of an install, as a power cut would.
  int morto = 0;
  {
    apoio::TelaPrograma tela(amb, {}, outra.caminho());
    ASSERT_TRUE(tela.pronta());
    ::kill(tela.processo().pid(), SIGKILL);
    ASSERT_TRUE(tela.processo().esperar(apoio::ESPERA_S));
    morto = tela.processo().pid();
  }
  apoio::Processo vivo({apoio::substituto("dorminhoco").string()}, {}, outra.caminho());
  const std::string m = std::to_string(morto), v = std::to_string(vivo.pid());
  // At every depth a robot path reaches, the compile folder included.
  const std::vector<fs::path> somem = {experts / (".Raiz.ex5." + m + ".0.tmp"),
                                       experts / ("Tarvelon/.A.ex5." + m + ".1.tmp"),
                                       experts / ("A/B/C/.R.ex5." + m + ".2.tmp"),
                                       experts / ("Tarvelon_compilando/.tv_compilar.mq5." + m + ".3.tmp")};
  std::vector<fs::path> ficam = {experts / "Tarvelon/A.ex5", experts / ("Tarvelon/.A.ex5." + v + ".0.tmp"),
                                 experts / "Tarvelon/A.ex5.tmp"};
  apoio::PastaTemporaria fora;
  if (apoio::links_disponiveis()) {
    fs::create_directory_symlink(fora.caminho(), experts / "Fora");
    ficam.push_back(fora / (".X.ex5." + m + ".0.tmp"));  // behind a link: not the terminal's
  }
  for (const std::string papel : {"tela", "rodar"}) {
    for (const auto& p : somem) apoio::escrever(p, "meio robo");
    for (const auto& p : ficam) apoio::escrever(p, "fica");
    if (papel == "tela") {
      apoio::TelaPrograma tela(amb, {}, outra.caminho());
      ASSERT_TRUE(tela.pronta());
    } else {
      const apoio::Resultado r = rodar({"rodar"});
      ASSERT_EQ(r.status, 0) << r.erro;
    }
    for (const auto& p : somem) EXPECT_FALSE(fs::exists(p)) << papel << ": " << p;
    for (const auto& p : ficam) EXPECT_EQ(apoio::ler(p), "fica") << papel << ": " << p;
  }
}

#ifndef _WIN32  // signals are POSIX; on Windows the console's events stand in
TEST_F(Programa, TelaSobNohupSegueNoSighupEAnotaOFimPorSinal) {
  const apoio::Ambiente amb = {{"TARVELON_RAIZ", raiz.caminho().string()}};
  // Started as `nohup` starts it: SIGHUP ignored before the program runs
  // (the child inherits the disposition through fork and exec).
  struct sigaction ignorar {}, antes {};
  ignorar.sa_handler = SIG_IGN;
  sigemptyset(&ignorar.sa_mask);
  ASSERT_EQ(::sigaction(SIGHUP, &ignorar, &antes), 0);
  auto tela = std::make_unique<apoio::TelaPrograma>(amb, std::vector<std::string>{}, outra.caminho());
  ::sigaction(SIGHUP, &antes, nullptr);
  ASSERT_TRUE(tela->pronta());
  ::kill(tela->processo().pid(), SIGHUP);
  ::kill(tela->processo().pid(), SIGHUP);
  EXPECT_EQ(get_em(tela->porta(), "/api/termos").status, 200);
  EXPECT_FALSE(tela->processo().esperar(0.5));  // still serving
  ::kill(tela->processo().pid(), SIGTERM);
  EXPECT_EQ(tela->processo().esperar(apoio::ESPERA_S), 0);
  EXPECT_NE(tela->processo().erro().find("Pedido para encerrar (SIGTERM): fechando a plataforma"), std::string::npos)
      << tela->processo().erro();
  EXPECT_EQ(tela->processo().erro().find("SIGHUP"), std::string::npos) << tela->processo().erro();

  // Started normally, the loss of the console is an orderly stop, logged.
  tela = std::make_unique<apoio::TelaPrograma>(amb, std::vector<std::string>{}, outra.caminho());
  ASSERT_TRUE(tela->pronta());
  ::kill(tela->processo().pid(), SIGHUP);
  EXPECT_EQ(tela->processo().esperar(apoio::ESPERA_S), 0);
  EXPECT_NE(tela->processo().erro().find("Pedido para encerrar (SIGHUP): fechando a plataforma"), std::string::npos)
      << tela->processo().erro();
}
#endif  // !_WIN32

#ifndef _WIN32  // only a POSIX process is ended by a closed pipe (SIGPIPE)
TEST_F(Programa, TelaComOConsoleFechadoSegueRespondendo) {
  // The console the web interface was started from is closed under it (its
  // window closed, a `| head` that ended): every line it logs from then on
  // meets a closed pipe.
  const int porta = apoio::porta_livre();
  apoio::Processo tela({apoio::programa().string(), "tela", "--porta", std::to_string(porta), "--nao-abrir"},
                       {{"TARVELON_RAIZ", raiz.caminho().string()}}, outra.caminho(), {}, apoio::Saidas::CANO);
  auto serve = [&] {
    try {
      return get_em(porta, "/api/termos").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  };
  ASSERT_TRUE(apoio::esperar_ate([&] { return serve() || tela.esperar(0).has_value(); }));
  ASSERT_FALSE(tela.esperar(0).has_value()) << "a tela terminou ao abrir";
  tela.fechar_cano();
  // A logged line (the acceptance of the terms), then a logged error (a save
  // that fails: the filter file is a folder): each is answered.
  aceitar_termos(porta);
  fs::create_directories(raiz / "dados/filtro.json");
  auto r = post_em(porta, "/api/filtro/salvar", {{"regras", {{"min_trades", 150}}}});
  EXPECT_EQ(r.status, 500) << r.corpo;
  EXPECT_NE(r.corpo.find("erro inesperado: "), std::string::npos) << r.corpo;
  EXPECT_EQ(get_em(porta, "/api/termos").status, 200);
  EXPECT_FALSE(tela.esperar(0.5).has_value());  // still serving
  // Its orderly end is logged to nowhere, and is orderly all the same.
  ::kill(tela.pid(), SIGTERM);
  EXPECT_EQ(tela.esperar(apoio::ESPERA_S), 0);
}
#endif  // !_WIN32

#ifdef __linux__
namespace {

// A program of the system: mkfs.ext4, mount and umount live in sbin folders
// that a test's PATH may leave out. Empty when absent.
fs::path do_sistema(const std::string& nome) {
  for (const char* pasta : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const fs::path p = fs::path(pasta) / nome;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// An ext4 image mounted on a folder through a loop device (released again
// with the mount); unmounted on destruction.
class DiscoDeImagem {
 public:
  // Mounts `imagem` on `pasta` with the extra mount options `opcoes` (each
  // after a ","); empty, or the reason when it cannot.
  std::string montar(const fs::path& imagem, const fs::path& pasta, const std::string& opcoes = "") {
    auto r = apoio::executar({do_sistema("mount").string(), "-t", "ext4", "-o", "loop" + opcoes, imagem.string(),
                              pasta.string()});
    if (r.status != 0) return "mount terminou com " + std::to_string(r.status) + ": " + r.erro;
    pasta_ = pasta;
    return "";
  }
  void desmontar() {
    if (pasta_.empty()) return;
    auto r = apoio::executar({do_sistema("umount").string(), pasta_.string()});
    EXPECT_EQ(r.status, 0) << r.erro;
    pasta_.clear();
  }
  ~DiscoDeImagem() { desmontar(); }

 private:
  fs::path pasta_;
};

}  // namespace

// A power cut right after the page was told its save is done. The program
// folder is an ext4 file system of its own (an image on a loop device)
// whose journal is written only every 60 s unless a sync asks for it
// sooner; the saves go through the real web interface, and the image file is
// copied the moment each reply arrives. The image holds exactly what the
// file system had handed to its disk by then: what it still kept in memory
// (a rename waiting in its journal) is lost, as in a power cut. Each copy is
// mounted again (its journal replayed), the program starts on it once (and
// removes what it takes for a killed writer's temporaries), and the saved
// value must be the new one, every time.
TEST(CorteDeEnergia, OQueATelaConfirmouEstaNoDiscoDepoisDoCorte) {
  if (::geteuid() != 0) GTEST_SKIP() << "precisa de root: monta um disco de teste num dispositivo loop";
  if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "sem dispositivos loop (/dev/loop-control)";
  for (const char* p : {"mkfs.ext4", "mount", "umount"})
    if (do_sistema(p).empty()) GTEST_SKIP() << "sem o programa " << p;
  apoio::PastaTemporaria tmp;
  const fs::path imagem = tmp / "disco.img", raiz = tmp / "raiz", volta = tmp / "volta";
  fs::create_directories(raiz);
  fs::create_directories(volta);
  std::ofstream(imagem).close();
  fs::resize_file(imagem, 16 << 20);
  auto r = apoio::executar({do_sistema("mkfs.ext4").string(), "-q", "-F", imagem.string()});
  if (r.status != 0) GTEST_SKIP() << "mkfs.ext4 nao fez o disco de teste: " << r.erro;
  DiscoDeImagem vivo;
  if (std::string erro = vivo.montar(imagem, raiz, ",commit=60"); !erro.empty())
    GTEST_SKIP() << "o disco de teste nao monta aqui: " << erro;

  struct Corte {
    std::string arquivo, chave;
    std::int64_t valor;
    fs::path copia;
  };
  constexpr int CORTES = 20;
  std::vector<Corte> cortes;
  {
    apoio::TelaPrograma tela({{"TARVELON_RAIZ", raiz.string()}}, {}, tmp.caminho());
    ASSERT_TRUE(tela.pronta());
    aceitar_termos(tela.porta());
    for (int i = 0; i < CORTES; ++i) {
      // The settings and the filter rules in turn, each save a new value.
      Corte c = i % 2 == 0 ? Corte{"agente.json", "cpu_max_pct", 11 + i, {}}
                           : Corte{"dados/filtro.json", "min_trades", 101 + i, {}};
      auto resposta = i % 2 == 0 ? post_em(tela.porta(), "/api/pc/config", {{"config", {{c.chave, c.valor}}}})
                                 : post_em(tela.porta(), "/api/filtro/salvar", {{"regras", {{c.chave, c.valor}}}});
      ASSERT_EQ(resposta.status, 200) << resposta.corpo;
      c.copia = tmp / ("corte" + std::to_string(i) + ".img");
      // The power goes. The bytes are read as any reader of the image sees
      // them (never cloned on the disk beneath, which a file system with
      // shared extents might do for a copy).
      apoio::escrever(c.copia, apoio::ler(imagem));
      cortes.push_back(std::move(c));
    }
  }
  vivo.desmontar();

  int novos = 0;
  std::string relato;
  for (const Corte& c : cortes) {
    DiscoDeImagem de_novo;
    ASSERT_EQ(de_novo.montar(c.copia, volta), "");
    auto inicio = apoio::executar({apoio::programa().string(), "-h"}, {{"TARVELON_RAIZ", volta.string()}});
    EXPECT_EQ(inicio.status, 0) << inicio.erro;
    Json no_disco = "ausente";
    try {
      if (fs::exists(volta / c.arquivo)) no_disco = ler_json(apoio::ler(volta / c.arquivo)).value(c.chave, Json());
    } catch (const std::exception& e) {
      no_disco = std::string("ilegivel: ") + e.what();
    }
    const bool novo = no_disco == Json(c.valor);
    novos += novo;
    relato += c.arquivo + " " + c.chave + "=" + std::to_string(c.valor) + ": no disco " + no_disco.dump() +
              (novo ? "" : "  <- perdido") + "\n";
    de_novo.desmontar();
    fs::remove(c.copia);
  }
  EXPECT_EQ(novos, CORTES) << relato;
}

// A full disk and a read-only one under the running web interface: each save
// is answered in words the user can act on (507, 503), not as a fault of the
// program, and nothing already saved is lost. The program folder is a small
// disk of its own (tmpfs), filled up, then made read-only.
TEST_F(Programa, DiscoCheioESomenteLeituraRespondemEmPalavras) {
  apoio::PastaTemporaria tmp;
  const fs::path disco = tmp / "disco";
  fs::create_directories(disco);
  if (::mount("tarvelon", disco.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "nao deu para montar um disco pequeno (tmpfs; precisa de root): " << std::strerror(errno);
  struct Desmontar {
    fs::path pasta;
    ~Desmontar() { ::umount2(pasta.c_str(), MNT_DETACH); }
  } desmontar{disco};
  apoio::TelaPrograma tela({{"TARVELON_RAIZ", disco.string()}}, {}, outra.caminho());
  ASSERT_TRUE(tela.pronta());
  aceitar_termos(tela.porta());
  auto salvar = [&](int pct) { return post_em(tela.porta(), "/api/pc/config", {{"config", {{"cpu_max_pct", pct}}}}); };
  ASSERT_EQ(salvar(50).status, 200);
  const Json guardado = ler_json(apoio::ler(disco / "agente.json"));
  // A settings file, the filter rules, the queue (SQLite) and a screen state file.
  struct Caso {
    std::string alvo;
    Json corpo;
  };
  const std::vector<Caso> casos = {{"/api/pc/config", {{"config", {{"cpu_max_pct", 60}}}}},
                                   {"/api/filtro/salvar", {{"regras", {{"min_trades", 150}}}}},
                                   {"/api/fila/cancelar", {{"baterias", {"lote"}}}},
                                   {"/api/painel/esconder", {{"baterias", {"lote"}}}}};
  auto todos = [&](long status, const std::string& inicio) {
    for (const Caso& c : casos) {
      SCOPED_TRACE(c.alvo);
      auto r = post_em(tela.porta(), c.alvo, c.corpo);
      EXPECT_EQ(r.status, status) << r.corpo;
      std::string erro;
      try {
        erro = ler_json(r.corpo).value("erro", std::string());
      } catch (const std::exception&) {
      }
      EXPECT_EQ(erro.rfind(inicio, 0), 0u) << r.corpo;
    }
    EXPECT_EQ(ler_json(apoio::ler(disco / "agente.json")), guardado);
  };

  {
    std::ofstream enche(disco / "enche", std::ios::binary);
    const std::string mb(1 << 20, 'x');
    while (enche.write(mb.data(), static_cast<std::streamsize>(mb.size()))) {
    }
  }
  todos(507, "disco cheio: libere espaco no disco e tente de novo (");
  fs::remove(disco / "enche");
  // No half-written temporary is left behind.
  for (const auto& e : fs::recursive_directory_iterator(disco)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();

  // (A file the program holds open for writing at that moment keeps the
  // system from making the disk read-only: tried again while it is busy.)
  int rc = -1;
  apoio::esperar_ate([&] {
    rc = ::mount(nullptr, disco.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
    return rc == 0 || errno != EBUSY;
  });
  ASSERT_EQ(rc, 0) << std::strerror(errno);
  todos(503, "o disco nao deixa gravar (somente leitura ou sem permissao): confira a pasta do programa e tente de "
             "novo (");
  // Writable again: the save goes through.
  ASSERT_EQ(::mount(nullptr, disco.c_str(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);
  EXPECT_EQ(salvar(60).status, 200);
  EXPECT_EQ(ler_json(apoio::ler(disco / "agente.json"))["cpu_max_pct"], 60);
}
#endif  // __linux__

TEST_F(Programa, NumeroInteiroForaDaFaixaEErroDeUsoSemRodarNada) {
  struct Caso {
    std::vector<std::string> args;
    std::string erro;
  };
  const std::vector<Caso> casos = {
      {{"tela", "--porta", "70000", "--nao-abrir"}, "argumento --porta: valor fora da faixa de 0 a 65535: '70000'"},
      {{"tela", "--porta", "-1"}, "argumento --porta: valor fora da faixa de 0 a 65535: '-1'"},
      {{"diagnostico", "--max", "4294967297"},
       "argumento --max: valor fora da faixa de -2147483648 a 2147483647: '4294967297'"},
      {{"diagnostico", "--dias", "4294967296"},
       "argumento --dias: valor fora da faixa de -2147483648 a 2147483647: '4294967296'"},
      {{"diagnostico", "--por-mt5", "4294967298"},
       "argumento --por-mt5: valor fora da faixa de -2147483648 a 2147483647: '4294967298'"},
      {{"biblioteca", "--max", "18446744073709551617"}, "argumento --max: valor inteiro invalido: '18446744073709551617'"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    auto r = rodar(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.saida, "");
    EXPECT_EQ(r.erro.rfind("uso: quorvex " + c.args[0] + " [-h]", 0), 0u) << r.erro;
    EXPECT_NE(r.erro.find(c.erro), std::string::npos) << r.erro;
  }
  // Nothing ran: no folder of the program's state was made.
  EXPECT_FALSE(fs::exists(raiz / "dados"));
  EXPECT_FALSE(fs::exists(raiz / "logs"));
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
    // Both at work whatever this machine would suggest ("auto" gives a PC
    // of few cores or little memory a single terminal).
    cfg["quantos"] = 2;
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
  ASSERT_TRUE(apoio::esperar_ate(
      [&] { return primeiro.erro().find("Rodando 4 teste(s) pendentes em 2 MT5") != std::string::npos; }))
      << primeiro.erro();

  // A second agent meanwhile stops at once and disturbs nothing.
  auto segundo = rodar({"rodar"});
  EXPECT_EQ(segundo.status, 1);
  EXPECT_EQ(segundo.erro, JA_RODANDO);
  EXPECT_EQ(segundo.saida, "");

  auto st = primeiro.esperar(2 * apoio::ESPERA_S);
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
  // The tests hang far longer than the wait below: only the stop ends them.
  preparar("travar=1\nvida_max_s=300\n", 3);
  apoio::Processo agente(args({"rodar"}), amb(), outra.caminho());
  ASSERT_TRUE(apoio::esperar_ate([&] { return contar("rodando") == 2; })) << agente.erro();
  apoio::escrever(raiz / "STOP", "");
  auto st = agente.esperar(apoio::ESPERA_S);
  ASSERT_TRUE(st) << agente.erro();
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
  // (A killed process may take a moment to be gone on a loaded machine.)
  for (std::string t : {"T1", "T2"})
    EXPECT_TRUE(apoio::esperar_ate(
        [&] { return Terminal(raiz / t).processos({"terminal64.exe", "metatester64.exe"}).empty(); }));

  // The file stays, so a new start within ten minutes is refused and changes
  // nothing. (Its age in the line is however long this machine took to stop.)
  EXPECT_TRUE(fs::exists(raiz / "STOP"));
  auto de_novo = rodar({"rodar"});
  EXPECT_EQ(de_novo.status, 0) << de_novo.erro;
  EXPECT_NE(de_novo.erro.find("Arquivo STOP de "), std::string::npos) << de_novo.erro;
  EXPECT_NE(de_novo.erro.find(" min atras: nao vou comecar. Para rodar agora, apague o STOP (ou espere 10 min)."),
            std::string::npos)
      << de_novo.erro;
  EXPECT_EQ(contar("pendente"), 3);
}

TEST_F(Agente, CtrlCParaEmOrdem) {
#ifdef _WIN32
  GTEST_SKIP() << "no Windows o Ctrl+C e o fim educado vem do console de quem usa o PC: conferido a mao num PC com Windows";
#endif
  preparar("travar=1\nvida_max_s=300\n", 2);
  apoio::Processo agente(args({"rodar"}), amb(), outra.caminho());
  ASSERT_TRUE(apoio::esperar_ate([&] { return contar("rodando") == 2; })) << agente.erro();
  ::kill(agente.pid(), SIGINT);
  auto st = agente.esperar(apoio::ESPERA_S);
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

// The whole program from a folder whose name has accents (as a Windows user
// folder often has): the agent runs the queue over two stand-in terminals in
// it, a second agent is refused by the lock, and on Windows the start-up batch
// file goes into the user's own Startup folder and names this folder.
TEST(ProgramaComAcento, RodaAFilaRecusaOSegundoEIniciaSozinho) {
  apoio::PastaTemporaria tmp, outra;
  const fs::path raiz = tmp / "Usu\xC3\xA1rio Jo\xC3\xA3o \xC3\xA7";
  const std::string raiz_txt = plataforma::texto_utf8(raiz);
  Json terms = Json::array();
  for (const char* t : {"T1", "T2"}) {
    apoio::terminal_substituto(raiz / t, "duracao_s=0.5\n");
    apoio::escrever(raiz / t / "MQL5/Experts/Robo.ex5", "robo");
    terms.push_back(plataforma::texto_utf8(raiz / t));
  }
  Json cfg = Json::object();
  cfg["terminais"] = terms;
  cfg["quantos"] = 2;  // both at work, whatever this machine would suggest
  cfg["avisos_na_tela"] = false;
  cfg["espaco_minimo_gb"] = 0;
  cfg["reserva_piso_gb"] = 0.5;
  cfg["reserva_pct"] = 1;
  cfg["cpu_max_pct"] = 100;
  apoio::escrever(raiz / "agente.json", escrever_json(cfg));
  std::vector<TesteMT5> v;
  for (int i = 0; i < 3; ++i) v.push_back(teste_do_robo(i));
  Fila(raiz / "dados/fila.db").adicionar("lote", v);
  std::map<std::string, memoria::Consumo::Entrada> medido;
  medido[memoria::tipo_do_teste(v.front())] = {0.2, 3};
  apoio::escrever(raiz / "dados/consumo_memoria.json", memoria::Consumo::texto_do_arquivo(medido));

  const apoio::Ambiente amb = {{"TARVELON_RAIZ", raiz_txt}};
  const std::string programa = plataforma::texto_utf8(apoio::programa());
  apoio::Processo primeiro({programa, "rodar"}, amb, outra.caminho());
  ASSERT_TRUE(apoio::esperar_ate(
      [&] { return primeiro.erro().find("Rodando 3 teste(s) pendentes em 2 MT5") != std::string::npos; }))
      << primeiro.erro();
  auto segundo = apoio::executar({programa, "rodar"}, amb, outra.caminho());
  EXPECT_EQ(segundo.status, 1);
  EXPECT_EQ(segundo.erro, JA_RODANDO);
  auto st = primeiro.esperar(2 * apoio::ESPERA_S);
  ASSERT_TRUE(st) << primeiro.erro();
  EXPECT_EQ(*st, 0) << primeiro.erro();
  for (const Json& row : Fila(raiz / "dados/fila.db").testes()) EXPECT_EQ(row["estado"], "feito") << row.dump();
  for (const auto& t : v) EXPECT_TRUE(fs::exists(raiz / "dados/relatorios/lote" / (t.id() + ".htm"))) << t.id();
  EXPECT_EQ(Biblioteca(raiz / "dados/biblioteca.db").ids().size(), v.size());

#ifdef _WIN32
  // The Startup folder the system names for this user (under wine, the
  // prefix's own); the file is removed again at the end.
  const fs::path bat = sistema::pasta_inicializar() / sistema::NOME_ATALHO;
  auto r = apoio::executar({programa, "autoiniciar", "ligar"}, amb, outra.caminho());
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(r.saida, "Inicio automatico LIGADO: " + plataforma::texto_utf8(bat) + "\n");
  EXPECT_NE(apoio::ler(bat).find("cd /d \"" + raiz_txt + "\"\r\n"), std::string::npos) << apoio::ler(bat);
  EXPECT_TRUE(fs::exists(raiz / sistema::NOME_LANCADOR));
  r = apoio::executar({programa, "autoiniciar", "desligar"}, amb, outra.caminho());
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_FALSE(fs::exists(bat));
#endif
}

// ---------------------------------------------------------------- one mistake never costs the night

namespace {

struct AgenteRobusto : Agente {
  // Rewrites agente.json through `mudar`.
  void configurar(const std::function<void(Json&)>& mudar) {
    Json c = ler_json(apoio::ler(raiz / "agente.json"));
    mudar(c);
    apoio::escrever(raiz / "agente.json", escrever_json(c));
  }
  // Whether any stand-in terminal started (each stamps its start first).
  bool algum_mt5_comecou() {
    return fs::exists(raiz / "T1/carimbos.txt") || fs::exists(raiz / "T2/carimbos.txt");
  }
  // The test ids the stand-ins started, over both terminals.
  std::set<std::string> comecados() {
    std::set<std::string> ids;
    for (std::string t : {"T1", "T2"})
      for (const auto& l : dividir_linhas(apoio::ler(raiz / t / "carimbos.txt"))) {
        auto campos = dividir(l, "\t");
        if (campos.size() > 4 && campos[4] == "inicio") ids.insert(campos[3]);
      }
    return ids;
  }
  // Every test of the queue waits, with no attempt spent.
  void tudo_intacto(const fs::path& db) {
    for (const Json& row : Fila(db).testes()) {
      EXPECT_EQ(row["estado"], "pendente") << row.dump();
      EXPECT_EQ(row["tentativas"], 0) << row.dump();
    }
  }
  Json linha(const std::string& id) { return *Fila(raiz / "dados/fila.db").teste(id); }
  // One terminal at work: with two, the one left without a test waits 10 s
  // for the other's before the run ends.
  void um_terminal() {
    configurar([](Json& c) { c["quantos"] = 1; });
  }
  // Three starts that a check refuses (a fresh STOP, a full disk, the broker
  // account): each says why, files nothing in the library (which the test
  // has removed), leaves the queue as it is and starts no terminal.
  void recusadas_nada_mudam() {
    const std::string antes = escrever_json(Fila(raiz / "dados/fila.db").testes());
    const auto comecados_antes = comecados();
    struct Caso {
      const char* nome;
      std::function<void()> por, tirar;
      std::string onde, frase;
    };
    const std::vector<Caso> casos = {
        {"STOP recente", [&] { apoio::escrever(raiz / "STOP", ""); }, [&] { fs::remove(raiz / "STOP"); }, "log",
         "Arquivo STOP de 0 min atras: nao vou comecar."},
        {"disco cheio", [&] { configurar([](Json& c) { c["espaco_minimo_gb"] = 1e9; }); },
         [&] { configurar([](Json& c) { c["espaco_minimo_gb"] = 0; }); }, "avisos", "O disco esta quase cheio ("},
        {"conta recusada",
         [&] {
           fs::remove_all(raiz / "T1/logs");
           fs::copy(apoio::dados("conta/T1/logs"), raiz / "T1/logs");
         },
         [&] { fs::remove_all(raiz / "T1/logs"); }, "avisos", "A conta da corretora nao entrou na ultima vez ("},
    };
    for (const auto& c : casos) {
      SCOPED_TRACE(c.nome);
      c.por();
      auto r = rodar({"rodar"});
      c.tirar();
      EXPECT_EQ(r.status, 0) << r.erro;
      const std::string onde = c.onde == "log" ? r.erro : apoio::ler(raiz / "logs/AVISOS.txt");
      EXPECT_NE(onde.find(c.frase), std::string::npos) << onde;
      EXPECT_EQ(r.erro.find("Biblioteca:"), std::string::npos) << r.erro;
      EXPECT_FALSE(fs::exists(raiz / "dados/biblioteca.db"));
      EXPECT_EQ(escrever_json(Fila(raiz / "dados/fila.db").testes()), antes);
      EXPECT_EQ(comecados(), comecados_antes);
    }
  }
};

}  // namespace

TEST_F(AgenteRobusto, TerminalRepetidoRecusaPeloCaminhoRealENadaRoda) {
  EXIGE_LINKS();
  preparar("", 2);
  const std::string t1 = (raiz / "T1").string();
  fs::create_directory_symlink(raiz / "T1", raiz / "atalho");
  for (const std::string& de_novo : {t1, t1 + "/", (raiz / "atalho").string(), (raiz / "T2/../T1").string()}) {
    SCOPED_TRACE(de_novo);
    configurar([&](Json& c) {
      c["terminais"] = Json::array({t1, de_novo});
      c["quantos"] = 2;
    });
    auto r = rodar({"rodar"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.erro, "O terminal " + de_novo +
                          " aparece duas vezes em agente.json -> 'terminais' (e a mesma pasta que " + t1 +
                          "). Dois MT5 de teste na mesma pasta fecham os testes um do outro: deixe cada pasta uma vez "
                          "so.\n");
    EXPECT_EQ(r.saida, "");
  }
  EXPECT_FALSE(algum_mt5_comecou());
  tudo_intacto(raiz / "dados/fila.db");
}

TEST_F(AgenteRobusto, ConfiguracaoQueFalhariaTudoRecusaNomeandoAChave) {
  preparar("", 2);
  const std::string base = apoio::ler(raiz / "agente.json");
  struct Caso {
    std::string chave, valor, trecho;
  };
  const std::vector<Caso> casos = {
      {"timeout_min", "0", "Erro: agente.json: timeout_min deve ser maior que 0, veio 0\n"},
      {"timeout_min", "-1", "Erro: agente.json: timeout_min deve ser maior que 0, veio -1\n"},
      {"timeout_min", "NaN", "Erro: agente.json: timeout_min deve ser um numero finito, veio NaN\n"},
      {"espera_testador_s", "0", "Erro: agente.json: espera_testador_s deve ser maior que 0, veio 0\n"},
      {"reserva_piso_gb", "NaN", "Erro: agente.json: reserva_piso_gb deve ser um numero finito, veio NaN\n"},
      {"reserva_piso_gb", "1e999", "Erro: agente.json: reserva_piso_gb deve ser um numero finito, veio Infinity\n"},
      {"quantos", "[2]", "Erro: agente.json: quantos deve ser \"auto\" ou um numero, veio [2]\n"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.chave + " " + c.valor);
    // The value goes in as text (1e999 is no number our writer would write),
    // in place of the one preparar wrote.
    Json sem = ler_json(base);
    sem.erase(c.chave);
    std::string texto = escrever_json(sem);
    texto.insert(1, "\"" + c.chave + "\": " + c.valor + ", ");
    apoio::escrever(raiz / "agente.json", texto);
    // The commands that run tests refuse with the sentence alone.
    for (const char* cmd : {"rodar", "diagnostico"}) {
      auto r = rodar({cmd});
      EXPECT_EQ(r.status, 1) << cmd;
      EXPECT_EQ(r.erro, c.trecho) << cmd;
      EXPECT_EQ(r.saida, "") << cmd;
    }
    // The others work on the rest and say it once: the queue's status.
    auto r = rodar({"status"});
    EXPECT_EQ(r.status, 0) << r.erro;
    EXPECT_EQ(r.saida, "lote: feitos 0, pendentes 2, rodando 0, falhos 0  (tempo medio -)\n");
    const std::string frase = c.trecho.substr(6, c.trecho.size() - 7);  // without "Erro: " and the line end
    EXPECT_EQ(apoio::vezes(r.erro, frase + ". O agente nao comeca ate isso ser acertado (na tela, Meu PC > "
                                             "Configuracoes, ou no proprio arquivo).\n"),
              1)
        << r.erro;
  }
  EXPECT_FALSE(algum_mt5_comecou());
  tudo_intacto(raiz / "dados/fila.db");
}

TEST_F(AgenteRobusto, PastaDeResultadosQueNaoSeGravaRecusaAntesDeRodar) {
  preparar("", 2);
  apoio::escrever(raiz / "dados/um_arquivo", "x");
  configurar([](Json& c) { c["resultados"] = "dados/um_arquivo"; });
  auto r = rodar({"rodar"});
  EXPECT_EQ(r.status, 1);
  const std::string pasta = (raiz / "dados/um_arquivo").string();
  EXPECT_EQ(r.erro.rfind("A pasta de resultados " + pasta + " nao pode ser usada (", 0), 0u) << r.erro;
  EXPECT_NE(r.erro.find("). Acerte 'resultados' em agente.json (uma pasta em que o programa possa gravar) e inicie "
                        "de novo.\n"),
            std::string::npos)
      << r.erro;
  EXPECT_FALSE(algum_mt5_comecou());
  tudo_intacto(raiz / "dados/fila.db");
}

TEST_F(AgenteRobusto, PastaDaBateriaBloqueadaFalhaOTesteSemRodarEOsOutrosSeguem) {
  preparar("", 2);
  um_terminal();
  // A file where the battery's folder of reports would go.
  apoio::escrever(raiz / "dados/relatorios/lote", "x");
  TesteMT5 outro = teste_do_robo(7);
  Fila(raiz / "dados/fila.db").adicionar("outra", {outro});
  auto r = rodar({"rodar"});
  EXPECT_EQ(r.status, 0) << r.erro;
  for (const auto& id : ids) {
    Json l = linha(id);
    EXPECT_EQ(l["estado"], "falhou") << l.dump();
    EXPECT_EQ(l["motivo"].get<std::string>().rfind("pasta de resultados da bateria nao pode ser gravada: ", 0), 0u)
        << l.dump();
  }
  EXPECT_EQ(linha(outro.id())["estado"], "feito");
  EXPECT_EQ(comecados(), std::set<std::string>{outro.id()});  // the two never cost a run
}

TEST_F(AgenteRobusto, BateriaComNomeInvalidoNaFilaFalhaSemRodar) {
  preparar("", 1);
  um_terminal();
  // Rows a hand-edited or restored queue may hold.
  std::vector<Json> linhas;
  std::map<std::string, std::string> esperado;
  int i = 20;
  for (std::string nome : {"../fora", "a\nb", "a/b", ""}) {
    TesteMT5 t = teste_do_robo(i++);
    linhas.push_back(Json{{"id", t.id()}, {"bateria", nome}, {"spec", t.json()}, {"prioridade", 5},
                          {"estado", "pendente"}, {"tentativas", 0}});
    esperado[t.id()] = "nome de bateria invalido: " + escrever_json(Json(nome));
  }
  ASSERT_EQ(Fila(raiz / "dados/fila.db").inserir_linhas(linhas), 4);
  auto r = rodar({"rodar"});
  EXPECT_EQ(r.status, 0) << r.erro;
  for (const auto& [id, motivo] : esperado) {
    Json l = linha(id);
    EXPECT_EQ(l["estado"], "falhou") << l.dump();
    EXPECT_EQ(l["motivo"], motivo) << l.dump();
  }
  EXPECT_EQ(linha(ids[0])["estado"], "feito");
  EXPECT_EQ(comecados(), std::set<std::string>{ids[0]});
  EXPECT_FALSE(fs::exists(raiz / "dados/fora"));
  EXPECT_FALSE(fs::exists(raiz / "dados/relatorios/a"));
}

TEST_F(AgenteRobusto, TesteGuardadoQueOSqliteNaoLeNaoParaOsOutros) {
  preparar("", 2);
  um_terminal();
  Json com_nan = ler_json(teste_do_robo(30).json());
  com_nan["deposito"] = std::nan("");
  std::string fundo = "{\"robo\": ";
  for (int k = 0; k < 2100; ++k) fundo += "[";
  for (int k = 0; k < 2100; ++k) fundo += "]";
  fundo += "}";
  std::vector<Json> linhas;
  for (const auto& [id, spec] : std::vector<std::pair<std::string, std::string>>{
           {"nao_json", "{isto nao e json"}, {"com_nan", escrever_json(com_nan)}, {"fundo", fundo}})
    linhas.push_back(Json{{"id", id}, {"bateria", "lote"}, {"spec", spec}, {"prioridade", 0},
                          {"estado", "pendente"}, {"tentativas", 0}});
  ASSERT_EQ(Fila(raiz / "dados/fila.db").inserir_linhas(linhas), 3);
  ASSERT_NE(linhas[1]["spec"].get<std::string>().find("NaN"), std::string::npos);
  for (int vez = 0; vez < 2; ++vez) {  // and a second start does not stop on them either
    auto r = rodar({"rodar"});
    EXPECT_EQ(r.status, 0) << r.erro;
    EXPECT_EQ(r.erro.find("malformed JSON"), std::string::npos) << r.erro;
  }
  for (const char* id : {"nao_json", "com_nan", "fundo"}) {
    Json l = linha(id);
    EXPECT_EQ(l["estado"], "falhou") << l.dump();
    EXPECT_EQ(l["motivo"].get<std::string>().rfind("teste guardado na fila nao pode ser lido: ", 0), 0u) << l.dump();
  }
  for (const auto& id : ids) EXPECT_EQ(linha(id)["estado"], "feito") << id;
}

TEST_F(AgenteRobusto, TesteFeitoForaDaBibliotecaEntraNoProximoRodar) {
  preparar("", 2);
  um_terminal();
  auto r = rodar({"rodar"});
  ASSERT_EQ(r.status, 0) << r.erro;
  ASSERT_EQ(contar("feito"), 2);
  // What a kill between finishing a test and filing it leaves: done in the
  // queue, absent from the library.
  for (std::string sufixo : {"", "-wal", "-shm"}) fs::remove(raiz / ("dados/biblioteca.db" + sufixo));
  r = rodar({"rodar"});
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_NE(r.erro.find("Biblioteca: 2 teste(s) feito(s) que faltavam foram guardados"), std::string::npos) << r.erro;
  auto no_livro = Biblioteca(raiz / "dados/biblioteca.db").ids();
  EXPECT_EQ(std::set<std::string>(no_livro.begin(), no_livro.end()), std::set<std::string>(ids.begin(), ids.end()));
  // Nothing to catch up: no line.
  r = rodar({"rodar"});
  EXPECT_EQ(r.erro.find("Biblioteca:"), std::string::npos) << r.erro;
}

namespace {
// A queue row in short: state, reason, attempts and seconds spent.
std::string resumo(const Json& l) {
  return l["id"].get<std::string>() + ": " + texto_de_valor(l["estado"]) + ", motivo " + escrever_json(l["motivo"]) +
         ", tentativas " + escrever_json(l["tentativas"]) + ", segundos " + escrever_json(l["segundos"]);
}
}  // namespace

TEST_F(AgenteRobusto, ReservaNaoMenorQueAMemoriaDoPcRodaCadaTesteSozinhoComCuidado) {
  // The careful start keeps 2 GB free beside the measured test (0.2 GB).
  if (memoria::memoria_do_pc_gb().first < 3.0) GTEST_SKIP() << "pouca memoria livre aqui para rodar com cuidado";
  preparar("duracao_s=0.5\n", 2);
  // A reserve no PC of this suite has: what the default floor of 6 GB is to
  // a PC of 6 GB.
  configurar([](Json& c) { c["reserva_piso_gb"] = 100000; });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = rodar({"rodar"}, {{"TARVELON_MCP_RITMO", "{\"espera_memoria_s\": 0.05, \"espera_sozinho_s\": 1, \"pausa_fila_vazia_s\": 0.2}"}});
  const double gasto = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(r.status, 0) << r.erro;
  // Said once at the start, in the log and in the notices, with the setting
  // to lower.
  const std::string parte = "nao e menor que a memoria deste PC (";
  const std::string avisos = apoio::ler(raiz / "logs/AVISOS.txt");
  EXPECT_EQ(apoio::vezes(r.erro, "AVISO: A memoria guardada para quem usa o PC (100000.0 GB: reserva_piso_gb 100000 GB, "
                                 "reserva_pct 1%) " + parte),
            1)
      << r.erro;
  EXPECT_EQ(apoio::vezes(avisos, parte), 1) << avisos;
  EXPECT_NE(avisos.find("Os testes rodam assim mesmo, um de cada vez: cada um espera 0 min por memoria e depois roda "
                        "sozinho, com cuidado. Para rodar mais depressa, diminua 'reserva_piso_gb' em agente.json"),
            std::string::npos)
      << avisos;
  EXPECT_LT(r.erro.find(parte), r.erro.find("Rodando 2 teste(s) pendentes em 2 MT5")) << r.erro;
  // Every test ran and was filed, each admitted alone with care after its
  // wait, none beside another.
  for (const auto& id : ids) {
    Json l = linha(id);
    std::cout << "  " << resumo(l) << "\n";
    EXPECT_EQ(l["estado"], "feito") << l.dump();
    EXPECT_EQ(l["motivo"], nullptr) << l.dump();
    EXPECT_EQ(l["tentativas"], 1) << l.dump();
    EXPECT_TRUE(l["segundos"].is_number()) << l.dump();
    EXPECT_EQ(apoio::vezes(r.erro, "rodando " + id + " com cuidado: "), 1) << r.erro;
  }
  std::cout << "  agente rodou em " << fixo(gasto, 1) << " s\n";
  EXPECT_EQ(Biblioteca(raiz / "dados/biblioteca.db").ids().size(), ids.size());
  std::vector<std::pair<double, double>> vezes_;
  for (std::string t : {"T1", "T2"}) {
    std::map<std::string, double> inicio;
    for (const auto& l : dividir_linhas(apoio::ler(raiz / t / "carimbos.txt"))) {
      auto c = dividir(l, "\t");
      if (c.size() < 5) continue;
      if (c[4] == "inicio") inicio[c[3]] = std::stod(c[0]);
      if (c[4] == "fim") vezes_.emplace_back(inicio[c[3]], std::stod(c[0]));
    }
  }
  ASSERT_EQ(vezes_.size(), ids.size());
  std::sort(vezes_.begin(), vezes_.end());
  EXPECT_LE(vezes_[0].second, vezes_[1].first);
}

TEST_F(AgenteRobusto, PartidaRecusadaNaoGuardaNaBibliotecaNemMexeNaFila) {
  preparar("", 2);
  um_terminal();
  ASSERT_EQ(rodar({"rodar"}).status, 0);
  ASSERT_EQ(contar("feito"), 2);
  // Done in the queue, absent from the library (a kill between the two), and
  // a battery waiting.
  for (std::string sufixo : {"", "-wal", "-shm"}) fs::remove(raiz / ("dados/biblioteca.db" + sufixo));
  const TesteMT5 outro = teste_do_robo(7);
  Fila(raiz / "dados/fila.db").adicionar("outra", {outro});
  recusadas_nada_mudam();
  for (const Json& l : Fila(raiz / "dados/fila.db").testes()) std::cout << "  recusada: " << resumo(l) << "\n";

  // Admitted: the library catches up, then the waiting battery runs.
  auto r = rodar({"rodar"});
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_NE(r.erro.find("Biblioteca: 2 teste(s) feito(s) que faltavam foram guardados"), std::string::npos) << r.erro;
  EXPECT_LT(r.erro.find("Biblioteca: 2"), r.erro.find("Rodando ")) << r.erro;
  auto no_livro = Biblioteca(raiz / "dados/biblioteca.db").ids();
  for (const auto& id : ids) EXPECT_NE(std::find(no_livro.begin(), no_livro.end(), id), no_livro.end()) << id;
  Json l = linha(outro.id());
  std::cout << "  admitida: " << resumo(l) << "\n";
  EXPECT_EQ(l["estado"], "feito") << l.dump();
  EXPECT_EQ(l["tentativas"], 1) << l.dump();
}

TEST_F(AgenteRobusto, PartidaRecusadaSemTesteEsperandoNaoPoeEmDiaNemEnfileiraOsTicks) {
  // Nothing waits, but the library lacks a finished battery whose tests all
  // pass the filter, so filing them would queue the battery's real-ticks
  // follow-up: a start that a check refuses files nothing and queues
  // nothing.
  preparar("", 2);
  um_terminal();
  configurar([](Json& c) { c["ticks_automatico"] = false; });
  ASSERT_EQ(rodar({"rodar"}).status, 0);
  ASSERT_EQ(contar("feito"), 2);
  for (std::string sufixo : {"", "-wal", "-shm"}) fs::remove(raiz / ("dados/biblioteca.db" + sufixo));
  apoio::escrever(raiz / "dados/filtro.json",
                  R"({"min_trades": null, "min_ret_dd_ano": null, "min_pf": null, "max_anos_negativos": null})");
  configurar([](Json& c) { c["ticks_automatico"] = true; });
  recusadas_nada_mudam();

  // Admitted: the library catches up and the follow-up it queued runs.
  auto r = rodar({"rodar"});
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_NE(r.erro.find("Biblioteca: 2 teste(s) feito(s) que faltavam foram guardados"), std::string::npos) << r.erro;
  EXPECT_NE(r.erro.find("ticks reais automaticos: "), std::string::npos) << r.erro;
  const auto ticks = Fila(raiz / "dados/fila.db").testes(std::string("lote_ticks"));
  EXPECT_FALSE(ticks.empty());
  for (const Json& l : ticks) {
    std::cout << "  admitida: " << resumo(l) << "\n";
    EXPECT_EQ(l["estado"], "feito") << l.dump();
  }
}

TEST_F(AgenteRobusto, SegundoAgenteDeOutraPastaNaMesmaFilaRecusaSemTocarNela) {
  apoio::PastaTemporaria segunda;      // another program folder
  apoio::PastaTemporaria compartilhada;  // a queue outside both
  preparar("travar=1\nvida_max_s=90\n", 2);
  // (queue of the first agent, queue setting of the second)
  const fs::path propria = raiz / "dados/fila.db";
  const fs::path fora = compartilhada / "fila.db";
  const std::vector<std::pair<fs::path, fs::path>> casos = {{fora, fora}, {propria, propria}};
  for (const auto& [do_primeiro, do_segundo] : casos) {
    SCOPED_TRACE(do_primeiro.string());
    if (do_primeiro == fora) {
      configurar([&](Json& c) { c["fila"] = fora.string(); });
      std::vector<TesteMT5> v = {teste_do_robo(0), teste_do_robo(1)};
      Fila(fora).adicionar("lote", v);
    } else {
      configurar([&](Json& c) { c.erase("fila"); });
    }
    apoio::Processo primeiro(args({"rodar"}), amb(), outra.caminho());
    ASSERT_TRUE(apoio::esperar_ate([&] { return Fila(do_primeiro).testes(std::nullopt, std::string("rodando")).size() == 2; }))
        << primeiro.erro();

    apoio::terminal_substituto(segunda / "T9", "");
    Json cfg = {{"terminais", Json::array({(segunda / "T9").string()})}, {"fila", do_segundo.string()},
                {"avisos_na_tela", false}};
    apoio::escrever(segunda / "agente.json", escrever_json(cfg));
    auto r = apoio::executar(args({"rodar"}), {{"TARVELON_RAIZ", segunda.caminho().string()}}, outra.caminho());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.erro, JA_RODANDO);
    // The first agent's tests are still its own.
    for (const Json& row : Fila(do_primeiro).testes(std::nullopt, std::string("rodando"))) {
      EXPECT_EQ(row["tentativas"], 1) << row.dump();
      EXPECT_NE(row["terminal"], "T9") << row.dump();
    }
    EXPECT_FALSE(fs::exists(segunda / "T9/carimbos.txt"));

    apoio::escrever(raiz / "STOP", "");
    auto st = primeiro.esperar(60);
    ASSERT_TRUE(st) << primeiro.erro();
    EXPECT_EQ(*st, 0) << primeiro.erro();
    tudo_intacto(do_primeiro);
    fs::remove(raiz / "STOP");
  }
}

TEST_F(AgenteRobusto, SigtermESighupParamComoOCtrlC) {
#ifdef _WIN32
  GTEST_SKIP() << "no Windows o Ctrl+C e o fim educado vem do console de quem usa o PC: conferido a mao num PC com Windows";
#endif
  preparar("travar=1\nvida_max_s=90\n", 2);
  for (auto [sinal, nome] : {std::pair<int, const char*>{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(nome);
    apoio::Processo agente(args({"rodar"}), amb(), outra.caminho());
    ASSERT_TRUE(apoio::esperar_ate([&] { return contar("rodando") == 2; })) << agente.erro();
    ::kill(agente.pid(), sinal);
    auto st = agente.esperar(60);
    ASSERT_TRUE(st) << agente.erro();
    EXPECT_EQ(*st, 0) << agente.erro();
    EXPECT_NE(agente.erro().find(std::string("Pedido para encerrar (") + nome +
                                 "): terminando os testes em andamento e saindo"),
              std::string::npos)
        << agente.erro();
    tudo_intacto(raiz / "dados/fila.db");
    // A stand-in's tester may still be on its way out as the agent ends: a
    // process the system has not reaped yet is not one left behind.
    for (std::string t : {"T1", "T2"})
      EXPECT_TRUE(apoio::esperar_ate(
          [&] { return Terminal(raiz / t).processos({"terminal64.exe", "metatester64.exe"}).empty(); }))
          << t;
  }
}

#ifndef _WIN32  // only a POSIX process is ended by a closed pipe (SIGPIPE)
TEST_F(AgenteRobusto, ConsoleFechadoNoMeioNaoDerrubaOAgente) {
  // The agent's console is closed while two tests run (they hang until
  // stopped); every line it logs or prints from then on meets a closed pipe,
  // and the stop goes on in order all the same.
  preparar("travar=1\nvida_max_s=300\n", 3);
  apoio::Processo agente(args({"rodar"}), amb(), outra.caminho(), {}, apoio::Saidas::CANO);
  ASSERT_TRUE(apoio::esperar_ate([&] { return contar("rodando") == 2; }));
  agente.fechar_cano();
  apoio::escrever(raiz / "STOP", "");
  auto st = agente.esperar(apoio::ESPERA_S);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  // No test left running with an attempt spent, no terminal left behind.
  tudo_intacto(raiz / "dados/fila.db");
  for (std::string t : {"T1", "T2"})
    EXPECT_TRUE(apoio::esperar_ate(
        [&] { return Terminal(raiz / t).processos({"terminal64.exe", "metatester64.exe"}).empty(); }))
        << t;
}
#endif  // !_WIN32

// ---------------------------------------------------------------- corners of one test's run

namespace {

struct AgenteCantos : AgenteRobusto {
  // The environment of a run with the runner's limits that these corners
  // meet shortened (`ritmo`, a JSON object; empty: none).
  apoio::Ambiente amb_com(const std::string& ritmo) {
    apoio::Ambiente a = amb();
    if (!ritmo.empty()) a.emplace_back(modo_mcp::RITMO_AMBIENTE, ritmo);
    return a;
  }
  // `tarvelon rodar` to its end; `segundos` gets its wall time. The limit is
  // a ceiling for a loaded machine, far above what a run here takes.
  apoio::Resultado rodar_agente(double& segundos, const std::string& ritmo = "") {
    auto t0 = std::chrono::steady_clock::now();
    auto r = apoio::executar(args({"rodar"}), amb_com(ritmo), outra.caminho(), 2 * apoio::ESPERA_S);
    segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    RecordProperty("rodar_s", fixo(segundos, 1));
    return r;
  }
  // A queue row's outcome as a property of the test: the figures the run gave.
  void anotar(const std::string& nome, const Json& l) {
    RecordProperty(nome, escrever_json(Json{{"estado", l["estado"]},
                                            {"motivo", l["motivo"]},
                                            {"tentativas", l["tentativas"]},
                                            {"segundos", l["segundos"]}}));
  }
  std::vector<std::string> eventos() { return dividir_linhas(apoio::ler(raiz / "dados/relatorios/eventos.csv")); }
  int contar_eventos(const std::string& trecho) {
    int n = 0;
    for (const auto& l : eventos()) n += l.find(trecho) != std::string::npos;
    return n;
  }
  // The one test of the run, taken as done after the runner closed its
  // terminal: its row (noted as `nome`), one attempt, the filed complete
  // report, the event, and no process of T1 left. Answers the row.
  Json tomado_ao_fechar(const apoio::Resultado& r, const std::string& nome, double segundos) {
    EXPECT_EQ(r.status, 0) << r.erro;
    Json l = linha(ids[0]);
    anotar(nome, l);
    std::cout << "  " << resumo(l) << "; rodar " << fixo(segundos, 1) << " s\n";
    EXPECT_EQ(l["estado"], "feito") << l.dump();
    EXPECT_EQ(l["tentativas"], 1);
    EXPECT_TRUE(l["motivo"].is_null()) << l.dump();
    EXPECT_TRUE(relatorio_completo(raiz / "dados/relatorios/lote" / (ids[0] + ".htm")));
    EXPECT_EQ(contar_eventos(";" + ids[0] + ";trava_ao_fechar;\"relatorio completo; MT5 fechado pelo agente\""), 1)
        << juntar(eventos(), "\n");
    EXPECT_NE(r.erro.find("T1: relatorio pronto mas o MT5 nao fechou; fechando"), std::string::npos) << r.erro;
    EXPECT_TRUE(apoio::esperar_ate(
        [&] { return Terminal(raiz / "T1").processos({"terminal64.exe", "metatester64.exe"}).empty(); }));
    return l;
  }
};

}  // namespace

TEST_F(AgenteCantos, AgenteOciosoDepoisDoRelatorioCompletoNaoEsperaOTempoLimite) {
  // The stand-in writes its complete report and then stays open, its agent
  // alive, both idle: the run closes it once idle and takes the report, well
  // before the one-minute time limit the test sets as a ceiling.
  preparar("[*]\nagente_fica=1\n", 1);
  um_terminal();
  configurar([](Json& c) { c["timeout_min"] = 1; });
  double segundos = 0;
  auto r = rodar_agente(segundos, "{\"ocioso_teste_s\": 3, \"relatorio_estavel_s\": 1}");
  Json l = tomado_ao_fechar(r, "fica", segundos);
  EXPECT_LT(l["segundos"].get<double>(), 50.0);
}

TEST_F(AgenteCantos, AgenteQueFicaDepoisDoRelatorioCompletoSaiEmUmMinutoComOsValoresPadrao) {
  // The stand-in writes its complete report and then stays open, its agent
  // alive. Every wait is the system's own: the complete report standing
  // unchanged for a minute ends the test, whatever the idleness meter says,
  // far inside the ten-minute time limit.
  preparar("[*]\nagente_fica=1\nvida_max_s=1400\n", 1);
  um_terminal();
  configurar([](Json& c) { c["timeout_min"] = 10; });
  double segundos = 0;
  auto r = rodar_agente(segundos);
  Json l = tomado_ao_fechar(r, "fica", segundos);
  EXPECT_GE(l["segundos"].get<double>(), 60.0);  // the minute of the wait itself
  EXPECT_LT(l["segundos"].get<double>(), 300.0);
  EXPECT_NE(r.erro.find("T1: MT5 fechado"), std::string::npos) << r.erro;  // it honoured the request to close
}

TEST_F(AgenteCantos, TerminalQueFicaAbertoDepoisDeUmTesteCujoAgenteNinguemViuEntregaORelatorio) {
  // A test so short that its agent came and went unseen, and a terminal
  // that stays open after it: this run's report ends the wait for the agent,
  // and the complete report is taken with the system's own waits.
  preparar("[*]\nficar_aberto=1\nagente_invisivel=1\nvida_max_s=600\n", 1);
  um_terminal();
  configurar([](Json& c) { c["timeout_min"] = 4; });
  double segundos = 0;
  auto r = rodar_agente(segundos);
  Json l = tomado_ao_fechar(r, "aberto", segundos);
  EXPECT_LT(l["segundos"].get<double>(), 240.0);
  EXPECT_EQ(r.erro.find("o testador nao abriu"), std::string::npos) << r.erro;
}

TEST_F(AgenteCantos, TerminalQueSaiLogoComLoginRecusadoParaARodada) {
  // The terminal writes its refused login into its day log and ends at
  // once, no agent ever started: the login check of a failed start finds it.
  preparar("[*]\nlogin=falha\nsair_logo=1\n", 2);
  um_terminal();
  double segundos = 0;
  auto r = rodar_agente(segundos);
  EXPECT_EQ(r.status, 0) << r.erro;
  Json l = linha(ids[0]);
  anotar("login", l);
  EXPECT_EQ(l["estado"], "pendente") << l.dump();
  EXPECT_EQ(l["motivo"], "login_falhou");
  EXPECT_EQ(l["tentativas"], 0);
  Json outro = linha(ids[1]);
  anotar("outro", outro);
  EXPECT_EQ(outro["estado"], "pendente");
  EXPECT_EQ(outro["tentativas"], 0);
  EXPECT_EQ(comecados(), std::set<std::string>{ids[0]});  // the run stopped there
  EXPECT_EQ(contar_eventos(";login_falhou;'1000123': authorization on Substituto-Demo failed (Invalid account)"), 1)
      << juntar(eventos(), "\n");
  EXPECT_NE(apoio::ler(raiz / "logs/AVISOS.txt")
                .find("O MT5 de teste T1 nao conseguiu entrar na conta da corretora ('1000123': authorization on "
                      "Substituto-Demo failed (Invalid account)). Confira o login, a senha e o servidor da conta."),
            std::string::npos)
      << apoio::ler(raiz / "logs/AVISOS.txt");
  EXPECT_NE(r.erro.find("Parado: o MT5 nao conseguiu entrar na conta"), std::string::npos) << r.erro;
}

TEST_F(AgenteCantos, TerminalQueSaiLogoSemAgenteEUmaLargadaFalha) {
  // T1 logs in and ends at once, no agent ever started; T2 works. Each of
  // T1's runs is a failed start: one attempt more, taken by T2, and after
  // two of them T1 leaves the run.
  preparar("[@T1]\nsair_logo=1\n", 3);
  double segundos = 0;
  auto r = rodar_agente(segundos);
  EXPECT_EQ(r.status, 0) << r.erro;
  std::int64_t tentativas = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    Json l = linha(ids[i]);
    anotar("lote" + std::to_string(i), l);
    EXPECT_EQ(l["estado"], "feito") << l.dump();
    EXPECT_EQ(l["terminal"], "T2") << l.dump();
    tentativas += l["tentativas"].get<std::int64_t>();
  }
  EXPECT_EQ(tentativas, 5);  // three done, two failed starts on T1
  EXPECT_EQ(contar_eventos(";falha;testador_nao_iniciou -> pendente"), 2) << juntar(eventos(), "\n");
  EXPECT_EQ(contar_eventos(";mt5_fora_da_rodada;testador nao abriu 2x"), 1) << juntar(eventos(), "\n");
  EXPECT_EQ(contar_eventos(";login_falhou;"), 0);
  EXPECT_NE(apoio::ler(raiz / "logs/AVISOS.txt").find("O MT5 de teste T1 nao abriu o testador 2 vezes seguidas"),
            std::string::npos);
}

TEST_F(AgenteCantos, SemSimboloEAgenteQueNinguemViuPassam) {
  // A test with an empty symbol (the record allows it), and one so short
  // that its agent is never seen: the terminal ends with a complete report.
  preparar("[lote0]\nagente_invisivel=1\n", 1);
  um_terminal();
  CamposTeste c = teste_do_robo(9);
  c.simbolo = "";
  c.rotulo = "semsimbolo";
  const TesteMT5 sem(c);
  Fila(raiz / "dados/fila.db").adicionar("lote", {sem});
  double segundos = 0;
  auto r = rodar_agente(segundos);
  EXPECT_EQ(r.status, 0) << r.erro;
  for (const auto& [nome, id] : std::vector<std::pair<std::string, std::string>>{{"rapido", ids[0]},
                                                                                 {"semsimbolo", sem.id()}}) {
    Json l = linha(id);
    anotar(nome, l);
    EXPECT_EQ(l["estado"], "feito") << l.dump();
    EXPECT_EQ(l["tentativas"], 1) << l.dump();
    EXPECT_TRUE(fs::exists(raiz / "dados/relatorios/lote" / (id + ".htm"))) << id;
  }
  EXPECT_FALSE(fs::exists(raiz / "dados/relatorios/eventos.csv")) << juntar(eventos(), "\n");
  auto no_livro = Biblioteca(raiz / "dados/biblioteca.db").ids();
  EXPECT_NE(std::find(no_livro.begin(), no_livro.end(), sem.id()), no_livro.end());
}

TEST_F(AgenteCantos, StopEsperandoOTestadorNaoGastaTentativa) {
  // The terminal never starts its agent, and the wait for it would last two
  // minutes: a STOP meanwhile ends the run at once and spends no attempt.
  preparar("[*]\nsem_agente=1\nvida_max_s=300\n", 1);
  um_terminal();
  configurar([](Json& c) { c["espera_testador_s"] = 120; });
  auto t0 = std::chrono::steady_clock::now();
  apoio::Processo agente(args({"rodar"}), amb_com("{\"largada_max_s\": 0.5}"), outra.caminho());
  ASSERT_TRUE(apoio::esperar_ate([&] { return contar("rodando") == 1; })) << agente.erro();
  ASSERT_TRUE(apoio::esperar_ate([&] { return !Terminal(raiz / "T1").processos({"terminal64.exe"}).empty(); }));
  apoio::escrever(raiz / "STOP", "");
  auto st = agente.esperar(apoio::ESPERA_S);
  ASSERT_TRUE(st) << agente.erro();
  EXPECT_EQ(*st, 0) << agente.erro();
  double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  RecordProperty("rodar_s", fixo(segundos, 1));
  EXPECT_LT(segundos, 100.0);  // short of the two minutes the wait would last
  Json l = linha(ids[0]);
  anotar("esperando", l);
  EXPECT_EQ(l["estado"], "pendente") << l.dump();
  EXPECT_EQ(l["motivo"], PARADO_PELO_USUARIO);
  EXPECT_EQ(l["tentativas"], 0);
  EXPECT_TRUE(
      apoio::esperar_ate([&] { return Terminal(raiz / "T1").processos({"terminal64.exe", "metatester64.exe"}).empty(); }));
}

#ifndef _WIN32  // a device node that is always full exists only on POSIX
TEST_F(AgenteRobusto, DiscoCheioDizQualDiscoEmPortuguesENadaSePerde) {
  preparar("", 2);
  um_terminal();
  const fs::path db = raiz / "dados/fila.db";
  ASSERT_FALSE(fs::exists(raiz / "dados/fila.db-wal"));
  // The queue's write-ahead log is a device that is always full (what
  // /dev/full is): every write to it fails as on a full disk (ENOSPC). SQLite
  // follows no link there, so it is a device node of its own.
  const fs::path wal = raiz / "dados/fila.db-wal";
  if (::mknod(wal.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0)
    GTEST_SKIP() << "sem permissao para criar um dispositivo: " << std::strerror(errno);
  {
    std::ofstream prova(wal, std::ios::binary);
    if (!(prova << 'x' << std::flush).fail()) GTEST_SKIP() << "o dispositivo nao se comporta como /dev/full";
  }
  {
    // Holds the log open, so no connection of the agent is the last one (the
    // last one would delete the link).
    banco::Conexao guarda(db, 5);
    ASSERT_TRUE(guarda.preparar("SELECT COUNT(*) FROM testes").passo());
    auto r = rodar({"rodar"});
    EXPECT_NE(r.erro.find("o disco que guarda " + db.string() + " esta cheio: libere espaco nesse disco (pasta " +
                          (raiz / "dados").string() + ") e tente de novo"),
              std::string::npos)
        << r.erro;
    EXPECT_FALSE(algum_mt5_comecou());
  }
  std::error_code ec;
  fs::remove(wal, ec);
  tudo_intacto(db);
  // Space again: everything runs.
  auto r = rodar({"rodar"});
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(contar("feito"), 2);
}
#endif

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
    cfg["quantos"] = terms.size();  // every one at work, whatever this machine would suggest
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
  // T1 works (burns processor time): only T2, idle, may count as hung.
  preparar("mcp", 3, "duracao_s=0.3\nmcp_espera_max_s=0.2\n[@T1]\nocupado=1\n[@T2]\ntravar=1\n", v, {"T3"});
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
