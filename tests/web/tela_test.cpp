// The web interface's server: request checks, replies, routes and static
// files over real HTTP on 127.0.0.1, and the JSON and screen helpers.
#include "quorvex/web/tela.hpp"

#include <boost/asio.hpp>

#include <signal.h>
#ifdef __linux__
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/cliente_http.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/servicos/termos.hpp"
#include "quorvex/testes/fila.hpp"
#include "quorvex/testes/teste.hpp"

namespace fs = std::filesystem;
using namespace quorvex;
using namespace quorvex::tela;
using namespace std::string_literals;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

/// What arrives on `s` until the server closes, or with `so_a_cabeca` until
/// a whole head is in (or `teto_s`).
std::string ler_de(boost::asio::ip::tcp::socket& s, bool so_a_cabeca, double teto_s = 60) {
  namespace asio = boost::asio;
  std::string r;
  char b[4096];
  const auto fim = std::chrono::steady_clock::now() + std::chrono::duration<double>(teto_s);
  s.non_blocking(true);
  while (std::chrono::steady_clock::now() < fim && !(so_a_cabeca && r.find("\r\n\r\n") != std::string::npos)) {
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(b), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (ec || n == 0) break;
    r.append(b, n);
  }
  return r;
}

/// Sends raw bytes to 127.0.0.1:`porta` and reads until the server closes
/// (or `teto_s`).
std::string bruto_em(int porta, const std::string& texto, double teto_s = 60) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(porta)});
  asio::write(s, asio::buffer(texto));
  return ler_de(s, false, teto_s);
}

/// A program folder and a page folder of its own, a server on a free port
/// over them, stopped at the end.
struct Servidor_ : ::testing::Test {
  apoio::PastaTemporaria raiz;
  apoio::PastaTemporaria web;
  std::unique_ptr<App> app;
  std::unique_ptr<Servidor> servidor;

  void SetUp() override {
    apoio::escrever(web / "index.html", "<html>Saída</html>");
    apoio::escrever(web / "app.js", "export const x = 1;\n");
    apoio::escrever(web / "estilo.css", "body{}");
    apoio::escrever(web / "termos/pt.md", "# Termos\n");
    apoio::escrever(web / "LEIA.MD", "x");
    apoio::escrever(web / "dados.xyz", "x");
    apoio::escrever(web / "fonte.woff2", "wOF2");
    apoio::escrever(web / "idiomas/chaves.json", R"(["Painel", "Resultados"])");
    apoio::escrever(web / "idiomas/en.json", R"(["Panel", "Results"])");
    apoio::escrever(web / "idiomas/pt.json", R"(["arquivo pt"])");
    apoio::escrever(raiz / "segredo.txt", "nao saia daqui");
    apoio::escrever(raiz / "agente.json", "{}");
    // A link needs a privilege on Windows; without it the case still holds
    // (the address names no file of the page).
    std::error_code sem_link;
    fs::create_symlink(raiz / "segredo.txt", web / "atalho.txt", sem_link);
    definir_web(web.caminho());
    App::reiniciar_estado();
    app = std::make_unique<App>(raiz.caminho(), Config{});
    servidor = rodar_em_segundo_plano(*app, 0);
  }
  void TearDown() override {
    servidor->parar();
    definir_web({});
  }

  std::string url(const std::string& alvo) const {
    return "http://127.0.0.1:" + std::to_string(servidor->porta()) + alvo;
  }
  http::Resposta get(const std::string& alvo, std::vector<http::Cabecalho> cab = {}) const {
    http::Pedido p;
    p.url = url(alvo);
    p.cabecalhos = std::move(cab);
    p.tempo_s = 60;
    return http::pedir(p);
  }
  http::Resposta post(const std::string& alvo, const std::string& corpo,
                      std::vector<http::Cabecalho> cab = {{"X-Tarvelon", "1"}, {"Content-Type", "application/json"}}) const {
    http::Pedido p;
    p.metodo = "POST";
    p.url = url(alvo);
    p.cabecalhos = std::move(cab);
    p.corpo = corpo;
    p.tempo_s = 60;
    return http::pedir(p);
  }
  void aceitar_termos() const { termos::aceitar(raiz.caminho(), termos::VERSAO, true, "pt"); }

  /// Sends raw bytes and reads until the server closes (or `teto_s`).
  std::string bruto(const std::string& texto, double teto_s = 60) const {
    return bruto_em(servidor->porta(), texto, teto_s);
  }
};

std::string erro_de(const http::Resposta& r) { return ler_json(r.corpo).value("erro", std::string("?")); }

/// The header names of a reply, in order.
std::vector<std::string> nomes(const http::Resposta& r) {
  std::vector<std::string> n;
  for (const auto& [k, v] : r.cabecalhos) n.push_back(k);
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

TEST(TelaAjudantes, Limpo) {
  EXPECT_EQ(_limpo(NaN), Json(nullptr));
  EXPECT_EQ(_limpo(INF), "inf");
  EXPECT_EQ(_limpo(-INF), "-inf");
  EXPECT_EQ(_limpo(1e12), "inf");
  EXPECT_EQ(_limpo(-1e12), "-inf");
  EXPECT_EQ(_limpo(1e11), "inf");
  EXPECT_EQ(_limpo(-1e11), "-inf");
  EXPECT_EQ(_limpo(99999999999.5), 99999999999.5);
  EXPECT_EQ(_limpo(0.123456), 0.1235);
  EXPECT_EQ(_limpo(0.00004), 0.0);
  EXPECT_EQ(_limpo(Json(1000000000000LL)), Json(1000000000000LL));
  EXPECT_TRUE(_limpo(Json(1000000000000LL)).is_number_integer());
  EXPECT_EQ(_limpo(true), true);
  EXPECT_EQ(_limpo("x"), "x");
  const Json lista = Json::array({NaN});
  EXPECT_TRUE(_limpo(lista)[0].is_number_float());  // not entered

  const Json aninhado = {{"a", Json::array({1.23456, NaN})}, {"b", {{"c", 1e12}}}};
  EXPECT_EQ(escrever_json(_limpo_json(aninhado)), R"({"a": [1.2346, null], "b": {"c": "inf"}})");
}

TEST(TelaAjudantes, Linhas) {
  TabelaBiblioteca t;
  t.colunas = {"teste", "robo", "pf"};
  t.linhas = {Json{{"teste", "a"}, {"robo", "R"}, {"pf", 1.23456}}};
  auto r = _linhas(t, {"teste", "robo", "overfit"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(escrever_json(r[0]), R"({"teste": "a", "robo": "R"})");
  EXPECT_TRUE(_linhas(TabelaBiblioteca{}, {"teste"}).empty());
}

TEST(TelaAjudantes, NomeDoRobo) {
  EXPECT_EQ(nome_robo(nullptr), "");
  EXPECT_EQ(nome_robo("Alpha.ex5"), "Alpha");
  EXPECT_EQ(nome_robo("C:\\Robos\\Alpha.ex5"), "Alpha");
  EXPECT_EQ(nome_robo("C:/Robos/Alpha.ex5"), "Alpha");
  EXPECT_EQ(nome_robo("Experts/Grupo/Alpha.beta.ex5"), "Alpha.beta");
  EXPECT_EQ(nome_robo("Tarvelon\\.oculto"), ".oculto");
  EXPECT_EQ(nome_robo("C:"), "C:");
  EXPECT_EQ(nome_robo(""), "");
}

TEST(TelaAjudantes, MotivoDeSaida) {
  struct Caso {
    std::optional<std::string> comentario;
    double entrada;
    const char* motivo;
  };
  const Caso casos[] = {
      {"tp 1.23456", 9.0, "Alvo (TP)"},       {"  SL 1.10000 ", 1.1, "Stop na entrada"},
      {"sl 1.1000001", 1.1, "Stop na entrada"}, {"sl 1.1002", 1.1, "Stop (SL)"},
      {"sl 0", 0.0, "Stop na entrada"},        {"sl 1.2.3", 1.1, "Stop (SL)"},
      {"sl -", 1.1, "Stop (SL)"},              {"sl", 1.1, "Robô"},
      {"so 35.2%", 1.1, "Stop out (margem)"},  {"so", 1.1, "Robô"},
      {"End of test", 1.1, "Fim do teste"},    {"end of test 2", 1.1, "Robô"},
      {"[sl 1.1]", 1.1, "Robô"},               {"", 1.1, "Robô"},
      {std::nullopt, 1.1, "Robô"},
  };
  for (const auto& c : casos)
    EXPECT_EQ(motivo_saida(c.comentario, c.entrada), c.motivo) << c.comentario.value_or("(nada)");
}

TEST(TelaAjudantes, ValidarRegras) {
  auto erro = [](const Json& r) {
    try {
      validar_regras(r);
    } catch (const ErroDoPedido& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(erro(Json::array()), "o filtro tem que ser uma lista de regras");
  EXPECT_EQ(erro(nullptr), "o filtro tem que ser uma lista de regras");
  EXPECT_EQ(validar_regras(Json::object()), Json::object());
  EXPECT_EQ(escrever_json(validar_regras(Json{{"_nota", 1}, {"min_pf", 1.5}})), R"({"min_pf": 1.5})");
  const Json inteiro = validar_regras(Json{{"min_trades", 200.0}});
  EXPECT_TRUE(inteiro["min_trades"].is_number_integer());
  EXPECT_EQ(inteiro["min_trades"], 200);
  EXPECT_EQ(validar_regras(Json{{"max_dd", ""}}), (Json{{"max_dd", nullptr}}));
  EXPECT_EQ(erro(Json{{"min_pf", true}}), "valor invalido em min_pf: use um numero ou deixe vazio");
  EXPECT_EQ(erro(Json{{"min_pf", "1.4"}}), "valor invalido em min_pf: use um numero ou deixe vazio");
  EXPECT_EQ(erro(Json{{"min_pf", NaN}}), "valor invalido em min_pf: use um numero ou deixe vazio");
  EXPECT_EQ(erro(Json{{"min_xyz", nullptr}}), "filtro desconhecido: min_xyz");
  EXPECT_EQ(erro(Json{{"min_pf", 1.4}, {"nada", 1}}), "filtro desconhecido: nada");
}

TEST(TelaAjudantes, NomeDeArquivo) {
  EXPECT_EQ(_nome_arquivo("EURUSD H1 / final"), "EURUSD_H1_final");
  EXPECT_EQ(_nome_arquivo("ação"), "a_o");
  EXPECT_EQ(_nome_arquivo(""), "arquivo");
  EXPECT_EQ(_nome_arquivo(std::string(100, 'a')), std::string(80, 'a'));
  EXPECT_EQ(_nome_arquivo("ABC__0123456789"), "ABC__0123456789");
}

TEST(TelaAjudantes, ParametrosDaConsulta) {
  auto q = _parametros("/api/corvath/diario?conta=123&conta=456&vazio=&x=a+b%20c%2F&y=%zz");
  EXPECT_EQ(q["conta"], "123");
  EXPECT_EQ(q.count("vazio"), 0u);
  EXPECT_EQ(q["x"], "a b c/");
  EXPECT_EQ(q["y"], "%zz");
  EXPECT_TRUE(_parametros("/api/painel").empty());
}

TEST(TelaAjudantes, ConstantesDoModulo) {
  EXPECT_EQ(COLUNAS_RESULTADOS.size(), 25u);
  EXPECT_EQ(COLUNAS_RESULTADOS.front(), "teste");
  EXPECT_EQ(COLUNAS_RESULTADOS.back(), "overfit_usadas");
  EXPECT_EQ(HOSTS_OK, (std::set<std::string, std::less<>>{"127.0.0.1", "localhost"}));
}

// ---------------------------------------------------------------------------
// Requests

TEST_F(Servidor_, HostSoDoProprioPc) {
  struct Caso {
    std::optional<std::string> host;
    bool aceito;
  };
  const Caso casos[] = {
      {"LOCALHOST:8765", true},     {"localhost", true},        {"127.0.0.1:1", true},
      {"[localhost]", true},        {std::nullopt, false},      {"[::1]:8765", false},
      {"192.168.0.5:8765", false},  {"localhost.", false},      {"evil.example:8765", false},
  };
  for (const auto& c : casos) {
    std::string pedido = "GET /api/termos HTTP/1.1\r\n";
    if (c.host) pedido += "Host: " + *c.host + "\r\n";
    pedido += "\r\n";
    const std::string r = bruto(pedido);
    if (c.aceito) {
      EXPECT_EQ(r.rfind("HTTP/1.0 200 ", 0), 0u) << c.host.value_or("(nenhum)") << "\n" << r;
    } else {
      EXPECT_EQ(r.rfind("HTTP/1.0 403 ", 0), 0u) << c.host.value_or("(nenhum)");
      EXPECT_NE(r.find(R"({"erro": "acesso so pelo proprio PC"})"), std::string::npos);
    }
  }
  // A POST from another host name (DNS rebinding) is refused before anything else.
  auto r = post("/api/termos/aceitar", "{}", {{"Host", "evil.example:8765"}, {"X-Tarvelon", "1"},
                                               {"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(erro_de(r), "acesso so pelo proprio PC");
}

TEST_F(Servidor_, CabecalhoDeAcaoETipoDoCorpo) {
  struct Caso {
    std::vector<http::Cabecalho> cab;
    bool passa;
  };
  const Caso casos[] = {
      {{{"X-Tarvelon", "true"}, {"Content-Type", "application/json"}}, false},
      {{{"Content-Type", "application/json"}}, false},
      {{{"X-Tarvelon", "1"}, {"Content-Type", "text/plain"}}, false},
      {{{"X-Tarvelon", "1"}, {"Content-Type", "Application/JSON"}}, false},
      {{{"X-Tarvelon", "1"}, {"Content-Type", "application/x-www-form-urlencoded"}}, false},
      {{{"X-Tarvelon", "1"}, {"Content-Type", "application/json; charset=utf-8"}}, true},
  };
  for (const auto& c : casos) {
    auto r = post("/api/qualquer", "{}", c.cab);
    if (c.passa) {
      EXPECT_EQ(r.status, 400);  // on to the terms gate
      EXPECT_EQ(erro_de(r), "aceite os Termos de Uso primeiro (recarregue a tela)");
    } else {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(erro_de(r), "acao recusada");
    }
  }
}

TEST_F(Servidor_, PortaoDosTermos) {
  auto r = post("/api/qualquer", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(erro_de(r), "aceite os Termos de Uso primeiro (recarregue a tela)");
  // The acceptance itself passes the gate, and its refusals come back as 400
  // in UTF-8 ("versão", not an escape).
  r = post("/api/termos/aceitar", R"({"aceito": true, "versao": "velha"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.corpo.find("versão nova"), std::string::npos) << r.corpo;
  r = post("/api/termos/aceitar", R"({"aceito": 0, "versao": ")" + std::string(termos::VERSAO) + "\"}");
  EXPECT_EQ(erro_de(r), "marque a caixa \"Li e aceito\"");
  r = post("/api/termos/aceitar", R"({"aceito": true, "versao": ")" + std::string(termos::VERSAO) + "\"}");
  ASSERT_EQ(r.status, 200) << r.corpo;
  EXPECT_EQ(ler_json(r.corpo)["aceito"], true);
  r = post("/api/qualquer", "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(erro_de(r), "acao desconhecida");
  // GET is never gated.
  EXPECT_EQ(get("/api/termos").status, 200);
}

TEST_F(Servidor_, TamanhoDoCorpo) {
  aceitar_termos();
  // Exactly 2 MiB is read and parsed (a JSON text that fills it).
  std::string grande = "\"" + std::string(2097152 - 2, 'a') + "\"";
  auto r = post("/api/qualquer", grande);
  EXPECT_EQ(r.status, 404) << r.corpo.substr(0, 200);
  // One byte more is answered before a single body byte is sent.
  std::string resposta = bruto(
      "POST /api/qualquer HTTP/1.1\r\nHost: localhost\r\nX-Tarvelon: 1\r\nContent-Type: application/json\r\n"
      "Content-Length: 2097153\r\n\r\n");
  EXPECT_EQ(resposta.rfind("HTTP/1.0 400 ", 0), 0u) << resposta;
  EXPECT_NE(resposta.find("pedido grande demais"), std::string::npos);
  // The robot upload takes 80 MiB: the server asks for the body.
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(servidor->porta())});
  asio::write(s, asio::buffer(std::string(
                     "POST /api/robos/enviar?x=1 HTTP/1.1\r\nHost: localhost\r\nX-Tarvelon: 1\r\n"
                     "Content-Type: application/json\r\nContent-Length: 83886080\r\nExpect: 100-continue\r\n\r\n")));
  char b[64] = {0};
  size_t n = s.read_some(asio::buffer(b, 25));
  EXPECT_EQ(std::string(b, n).rfind("HTTP/1.1 100 Continue", 0), 0u);
  s.close();
  resposta = bruto(
      "POST /api/robos/enviar HTTP/1.1\r\nHost: localhost\r\nX-Tarvelon: 1\r\nContent-Type: application/json\r\n"
      "Content-Length: 83886081\r\n\r\n");
  EXPECT_NE(resposta.find("pedido grande demais"), std::string::npos);
}

TEST_F(Servidor_, ComprimentoECorpoInvalidos) {
  aceitar_termos();
  auto cabeca = [](const std::string& cl) {
    return "POST /api/qualquer HTTP/1.1\r\nHost: localhost\r\nX-Tarvelon: 1\r\nContent-Type: application/json\r\n"
           "Content-Length: " + cl + "\r\n\r\n";
  };
  std::string r = bruto(cabeca("abc"));
  EXPECT_EQ(r.rfind("HTTP/1.0 400 ", 0), 0u) << r;
  EXPECT_NE(r.find("Content-Length invalido: abc"), std::string::npos);
  r = bruto(cabeca("-5"));
  EXPECT_EQ(r.rfind("HTTP/1.0 400 ", 0), 0u) << r;
  auto j = post("/api/qualquer", "{");
  EXPECT_EQ(j.status, 400);
  EXPECT_NE(erro_de(j), "?");
  // No length and no body: the body {} (the route then answers).
  r = bruto("POST /api/qualquer HTTP/1.1\r\nHost: localhost\r\nX-Tarvelon: 1\r\nContent-Type: application/json\r\n\r\n");
  EXPECT_NE(r.find("acao desconhecida"), std::string::npos) << r;
}

TEST_F(Servidor_, ClienteQueNaoMandaOCorpoLiberaSuaThread) {
  aceitar_termos();
  Servidor::PRAZO_LEITURA_S = 1.0;
  std::string preso;
  std::thread lento([&] {
    preso = bruto(
        "POST /api/qualquer HTTP/1.1\r\nHost: localhost\r\nX-Tarvelon: 1\r\nContent-Type: application/json\r\n"
        "Content-Length: 10\r\n\r\n{",
        120);
  });
  // Others are served meanwhile.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/api/termos").status, 200);
  lento.join();
  Servidor::PRAZO_LEITURA_S = 30.0;
  EXPECT_EQ(preso.rfind("HTTP/1.0 400 ", 0), 0u) << preso;
  // A client that sends nothing at all is let go too.
  Servidor::PRAZO_LEITURA_S = 1.0;
  EXPECT_EQ(bruto("", 120), "");
  Servidor::PRAZO_LEITURA_S = 30.0;
}

TEST_F(Servidor_, RecusaQueCitaBytesQueNaoSaoUtf8AindaResponde) {
  aceitar_termos();
  // The refusal quotes what came, which is no UTF-8: it is replaced, never
  // left unwritten.
  std::string r = bruto(
      "POST /api/qualquer HTTP/1.1\r\nHost: localhost\r\nX-Tarvelon: 1\r\nContent-Type: application/json\r\n"
      "Content-Length: 1\xff\r\n\r\n");
  ASSERT_EQ(r.rfind("HTTP/1.0 400 ", 0), 0u) << r;
  const std::string corpo = r.substr(r.find("\r\n\r\n") + 4);
  EXPECT_EQ(ler_json(corpo)["erro"], "Content-Length invalido: 1\xef\xbf\xbd");
  // A body with such bytes is refused as unreadable, on any path, before the
  // route is even looked up.
  for (const char* alvo : {"/api/qualquer", "/api/filtro/salvar", "/api/fila/pausar"}) {
    auto j = post(alvo, "{\"regras\": {\"\xff\": 1}, \"baterias\": [\"b\xc3\"]}");
    EXPECT_EQ(j.status, 400) << alvo;
    EXPECT_EQ(erro_de(j).rfind("texto nao esta em UTF-8 valido (byte ", 0), 0u) << alvo << ": " << j.corpo;
  }
}

TEST_F(Servidor_, ORespondedorSemSoqueteRespondeComoOServidor) {
  aceitar_termos();
  // Everything but the Date header.
  auto sem_data = [](std::string r) {
    const size_t d = r.find("\r\nDate: ");
    if (d != std::string::npos) r.erase(d, r.find("\r\n", d + 2) - d);
    return r;
  };
  const std::string acao = "X-Tarvelon: 1\r\nContent-Type: application/json\r\n";
  for (const std::string& pedido : {
           std::string("GET /api/termos HTTP/1.1\r\nHost: localhost\r\n\r\n"),
           std::string("GET /api/termos HTTP/1.1\r\nHost: evil.example\r\n\r\n"),
           std::string("GET /nada HTTP/1.1\r\nHost: localhost\r\n\r\n"),
           "POST /api/qualquer HTTP/1.1\r\nHost: localhost\r\n" + acao + "Content-Length: 2\r\n\r\n{}",
           "POST /api/qualquer HTTP/1.1\r\nHost: localhost\r\n" + acao + "Content-Length: 3\r\n\r\n[1]xyz",
           "POST /api/qualquer HTTP/1.1\r\nHost: localhost\r\n" + acao +
               "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}",
           "POST /api/qualquer HTTP/1.1\r\nHost: localhost\r\n" + acao + "Content-Length: 3000000\r\n\r\n",
           std::string("POST /api/qualquer HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}"),
           std::string("HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n"),
           std::string("isto nao e http\r\n\r\n"),
           "POST /api/qualquer HTTP/1.1\r\nHost: localhost\r\n" + acao +
               "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
           std::string("GET /api/termos HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n"),
           "GET /index.html\0x HTTP/1.1\r\nHost: localhost\r\n\r\n"s,
       }) {
    const std::string direto = responder(*app, pedido);
    EXPECT_EQ(sem_data(direto), sem_data(bruto(pedido))) << pedido;
    EXPECT_EQ(direto.rfind("HTTP/1.", 0), 0u) << pedido;
  }
  // What the server would wait for until its deadline: a head that never
  // ends closes without a word, a body cut short is refused.
  EXPECT_EQ(responder(*app, "GET / HTTP/1.1\r\nHost: localhost\r\n"), "");
  EXPECT_NE(responder(*app, "POST /api/qualquer HTTP/1.1\r\nHost: localhost\r\n" + acao + "Content-Length: 5\r\n\r\n{}")
                .find("pedido incompleto"),
            std::string::npos);
  EXPECT_EQ(responder(*app, std::string(70000, 'a')).rfind("HTTP/1.0 431 ", 0), 0u);
}

TEST_F(Servidor_, OutrosMetodosEPreflight) {
  for (const char* m : {"HEAD", "PUT", "OPTIONS", "DELETE"}) {
    std::string r = bruto(std::string(m) + " /api/termos HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\n"
                          "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: x-tarvelon\r\n\r\n");
    EXPECT_EQ(r.rfind("HTTP/1.0 501 ", 0), 0u) << m;
    EXPECT_EQ(minusculas_ascii(r).find("access-control"), std::string::npos) << m;
  }
  EXPECT_EQ(bruto("isto nao e http\r\n\r\n").rfind("HTTP/1.0 400 ", 0), 0u);
}

// A body is read only by the length it declares: one sent in chunks is
// refused before any route, the terms acceptance included; a request names
// one host; a file name ends at no NUL.
TEST_F(Servidor_, CorpoSoPeloTamanhoDitoUmHostENomeSemNul) {
  aceitar_termos();
  const std::string acao = "X-Tarvelon: 1\r\nContent-Type: application/json\r\n";
  const std::string EM_PARTES =
      "o pedido precisa dizer o tamanho do corpo (Content-Length); corpo em partes (Transfer-Encoding) nao e aceito";
  const std::string HOSTS = "pedido com mais de um cabecalho Host";
  const std::string COMPRIMENTOS = "pedido com mais de um cabecalho Content-Length";
  struct Caso {
    std::string pedido;
    std::string status;
    std::string erro;
  };
  const Caso casos[] = {
      {"POST /api/qualquer HTTP/1.1\r\nHost: localhost\r\n" + acao +
           "Transfer-Encoding: chunked\r\n\r\n13\r\n{\"bateria\":\"outro\"}\r\n0\r\n\r\n",
       "411 Length Required", EM_PARTES},
      // Sent the head alone: answered at once, the body never waited for.
      {"POST /api/resultados/fora HTTP/1.1\r\nHost: localhost\r\n" + acao + "transfer-encoding: chunked\r\n\r\n",
       "411 Length Required", EM_PARTES},
      {"POST /api/qualquer HTTP/1.1\r\nHost: localhost\r\n" + acao +
           "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}",
       "411 Length Required", EM_PARTES},
      {"POST /api/qualquer HTTP/1.1\r\nHost: localhost\r\n" + acao + "Transfer-Encoding: identity\r\n\r\n{}",
       "411 Length Required", EM_PARTES},
      {"POST /api/termos/aceitar HTTP/1.1\r\nHost: localhost\r\n" + acao + "Transfer-Encoding: chunked\r\n\r\n",
       "411 Length Required", EM_PARTES},
      // The checks before it still come first.
      {"POST /api/qualquer HTTP/1.1\r\nHost: evil.example\r\n" + acao + "Transfer-Encoding: chunked\r\n\r\n",
       "403 Forbidden", "acesso so pelo proprio PC"},
      {"POST /api/qualquer HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n", "403 Forbidden",
       "acao recusada"},
      {"GET /api/termos HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", "400 Bad Request", HOSTS},
      {"GET /api/termos HTTP/1.1\r\nhost: localhost\r\nHOST: localhost\r\n\r\n", "400 Bad Request", HOSTS},
      {"GET / HTTP/1.1\r\nHost: evil.example\r\nHost: localhost\r\n\r\n", "400 Bad Request", HOSTS},
      {"POST /api/termos/aceitar HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n" + acao +
           "Content-Length: 2\r\n\r\n{}",
       "400 Bad Request", HOSTS},
      // Two lengths, the same or not, in any spelling.
      {"POST /api/termos/aceitar HTTP/1.1\r\nHost: localhost\r\n" + acao +
           "Content-Length: 2\r\nContent-Length: 40\r\n\r\n{}",
       "400 Bad Request", COMPRIMENTOS},
      {"POST /api/termos/aceitar HTTP/1.1\r\nHost: localhost\r\n" + acao +
           "content-length: 2\r\nCONTENT-LENGTH: 2\r\n\r\n{}",
       "400 Bad Request", COMPRIMENTOS},
      {"GET /index.html\0x HTTP/1.1\r\nHost: localhost\r\n\r\n"s, "404 Not Found", "pagina nao encontrada"},
      {"GET /app.js\0 HTTP/1.1\r\nHost: localhost\r\n\r\n"s, "404 Not Found", "pagina nao encontrada"},
      {"GET /idiomas/en.json\0.png HTTP/1.1\r\nHost: localhost\r\n\r\n"s, "404 Not Found", "pagina nao encontrada"},
  };
  for (const auto& c : casos) {
    const std::string r = bruto(c.pedido);
    ASSERT_EQ(r.rfind("HTTP/1.0 " + c.status + "\r\n", 0), 0u) << c.pedido << "\n" << r;
    EXPECT_EQ(ler_json(r.substr(r.find("\r\n\r\n") + 4))["erro"], c.erro) << c.pedido;
  }
  // What stays as it was: one Host, a length, a file named whole.
  EXPECT_EQ(get("/api/termos").status, 200);
  EXPECT_EQ(post("/api/qualquer", R"({"bateria": "outro"})").status, 404);
  const auto pagina = get("/index.html");
  EXPECT_EQ(pagina.status, 200);
  EXPECT_EQ(pagina.corpo, "<html>Saída</html>");
}

// The head is read as HTTP reads it: a header's name is a token that ends
// at its colon, a length is digits. Anything else is refused before any
// route (the terms acceptance below never runs), so a "Transfer-Encoding :"
// or a second "Host :" cannot pass the checks that look them up by name.
TEST_F(Servidor_, CabecaLidaComoOHttpLe) {
  const std::string acao = "X-Tarvelon: 1\r\nContent-Type: application/json\r\n";
  const std::string aceite = "POST /api/termos/aceitar HTTP/1.1\r\nHost: localhost\r\n" + acao;
  const std::string NOME = "pedido com nome de cabecalho invalido: ";
  const std::string SEM_NOME = " (o nome vai ate os dois-pontos, sem espacos)";
  struct Caso {
    std::string pedido;
    std::string erro;
  };
  const Caso casos[] = {
      // A chunked body of one battery, which read as {} would act on every one.
      {"POST /api/resultados/fora HTTP/1.1\r\nHost: localhost\r\n" + acao +
           "Transfer-Encoding : chunked\r\n\r\n10\r\n{\"bateria\":\"b1\"}\r\n0\r\n\r\n",
       NOME + "\"Transfer-Encoding \"" + SEM_NOME},
      {aceite + "Transfer-Encoding : chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", NOME + "\"Transfer-Encoding \"" + SEM_NOME},
      {"GET /api/termos HTTP/1.1\r\nHost: localhost\r\nHost : evil.com\r\n\r\n", NOME + "\"Host \"" + SEM_NOME},
      {"POST /api/termos/aceitar HTTP/1.1\r\nHost: localhost\r\nHost : evil.com\r\n" + acao + "Content-Length: 2\r\n\r\n{}",
       NOME + "\"Host \"" + SEM_NOME},
      {aceite + "Content-Length: 2\r\nContent-Length : 5\r\n\r\n{}", NOME + "\"Content-Length \"" + SEM_NOME},
      {aceite + "Content-Length\t: 2\r\n\r\n{}", NOME + "\"Content-Length\t\"" + SEM_NOME},
      {"POST /api/termos/aceitar HTTP/1.1\r\n Host: localhost\r\n" + acao + "Content-Length: 2\r\n\r\n{}",
       NOME + "\" Host\"" + SEM_NOME},
      {aceite + "Content Length: 2\r\n\r\n{}", NOME + "\"Content Length\"" + SEM_NOME},
      {aceite + "Conte\xc3\xba" "do: 1\r\nContent-Length: 2\r\n\r\n{}", NOME + "\"Conte\xc3\xba" "do\"" + SEM_NOME},
      {aceite + "X(y): 1\r\nContent-Length: 2\r\n\r\n{}", NOME + "\"X(y)\"" + SEM_NOME},
      {aceite + ": 1\r\nContent-Length: 2\r\n\r\n{}", NOME + "\"\"" + SEM_NOME},
      {aceite + "sem dois-pontos\r\nContent-Length: 2\r\n\r\n{}",
       "pedido com uma linha de cabecalho sem dois-pontos: \"sem dois-pontos\""},
      // A bare line feed ends a line for some readers: "Host : evil.com" there.
      {aceite + "X-Nota: a\nHost : evil.com\r\nContent-Length: 2\r\n\r\n{}",
       "pedido com uma quebra de linha ou um byte nulo dentro de um cabecalho: \"X-Nota: a\nHost : evil.com\""},
      {aceite + "X-Nota: a\0b\r\nContent-Length: 2\r\n\r\n{}"s,
       "pedido com uma quebra de linha ou um byte nulo dentro de um cabecalho: \"X-Nota: a\0b\""s},
      // Digits only, however the number reader would take the rest.
      {aceite + "Content-Length: +2\r\n\r\n{}", "Content-Length invalido: +2"},
      {aceite + "Content-Length: +29\r\n\r\n{}", "Content-Length invalido: +29"},
      {aceite + "Content-Length: -1\r\n\r\n{}", "Content-Length invalido: -1"},
      {aceite + "Content-Length: 2 2\r\n\r\n{}", "Content-Length invalido: 2 2"},
      {aceite + "Content-Length: \v2\r\n\r\n{}", "Content-Length invalido: \v2"},
      {aceite + "Content-Length: \xc2\xa0" "2\r\n\r\n{}", "Content-Length invalido: \xc2\xa0" "2"},
      {aceite + "Content-Length: 2\r\n 2\r\n\r\n{}", "Content-Length invalido: 2 2"},
      {aceite + "Content-Length: 0x2\r\n\r\n{}", "Content-Length invalido: 0x2"},
      {aceite + "Content-Length: 99999999999999999999\r\n\r\n{}", "Content-Length invalido: 99999999999999999999"},
  };
  for (const auto& c : casos) {
    for (const std::string& r : {bruto(c.pedido), responder(*app, c.pedido)}) {
      ASSERT_EQ(r.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << c.pedido << "\n" << r;
      EXPECT_EQ(ler_json(r.substr(r.find("\r\n\r\n") + 4))["erro"], utf8_substituindo(c.erro)) << c.pedido;
    }
  }
  EXPECT_FALSE(termos::aceito(raiz.caminho()));
  EXPECT_FALSE(fs::exists(raiz / "dados" / "fila.db"));
  // An empty length counts as none: the body is then {}, which the terms
  // acceptance refuses in its own words, not as a length.
  for (const std::string cl : {"Content-Length:\r\n", "Content-Length:   \r\n"}) {
    const std::string r = responder(*app, aceite + cl + "\r\n");
    EXPECT_EQ(r.find("Content-Length invalido"), std::string::npos) << r;
  }
  EXPECT_FALSE(termos::aceito(raiz.caminho()));
  // What HTTP allows stays allowed: blanks around a value, a folded line, a
  // name of any token characters and letter case; the terms are accepted.
  const std::string corpo = R"({"versao": ")" + std::string(termos::VERSAO) + R"(", "aceito": true})";
  const std::string r = bruto(
      "POST /api/termos/aceitar HTTP/1.1\r\nhost:localhost\r\nX-Tarvelon: \t1 \r\nContent-Type: application/json\r\n"
      "X-Nota: uma\r\n\tduas\r\nX!#$%&'*+-.^_`|~9: 1\r\ncontent-length:\t " +
      std::to_string(corpo.size()) + " \r\n\r\n" + corpo);
  EXPECT_EQ(r.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << r;
  EXPECT_TRUE(termos::aceito(raiz.caminho()));
}

namespace {

/// A connection that sent a POST head asking for "100 Continue" and holds it
/// open, with the first answer the server gave (none within `teto_s`: empty).
struct Pendente {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s{io};
  std::string resposta;

  Pendente(int porta, const std::string& cabeca, double teto_s = 60) {
    namespace asio = boost::asio;
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(porta)});
    asio::write(s, asio::buffer(cabeca));
    resposta = ler(teto_s);
  }
  /// What arrives until a whole head is in or the server closes (or `teto_s`).
  std::string ler(double teto_s = 60) { return ler_de(s, true, teto_s); }
  bool continua() const { return resposta.rfind("HTTP/1.1 100 Continue\r\n", 0) == 0; }
};

std::string cabeca_de_envio(std::int64_t tamanho, bool continuar = true) {
  return "POST /api/robos/enviar HTTP/1.1\r\nHost: localhost\r\nX-Tarvelon: 1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(tamanho) + "\r\n" + (continuar ? "Expect: 100-continue\r\n" : "") + "\r\n";
}

const char* const OCUPADO = "o programa ja esta recebendo outros envios grandes; espere eles terminarem e tente de novo";

}  // namespace

// The bodies held at once across connections have a bound: two uploads at
// the largest and room for the page's small actions beside them. A body
// past it is refused before a byte of it is read, and each body's share
// comes back when its reply is made (not when its client goes).
TEST_F(Servidor_, CorposAoMesmoTempoTemUmTetoNaMemoria) {
  static_assert(LIMITE_CORPOS_EM_MEMORIA < 3 * LIMITE_CORPO_ROBOS);
  static_assert(LIMITE_CORPOS_EM_MEMORIA - 2 * LIMITE_CORPO_ROBOS >= 16 * LIMITE_CORPO);
  aceitar_termos();
  const int porta = servidor->porta();
  auto a = std::make_unique<Pendente>(porta, cabeca_de_envio(LIMITE_CORPO_ROBOS));
  auto b = std::make_unique<Pendente>(porta, cabeca_de_envio(LIMITE_CORPO_ROBOS));
  ASSERT_TRUE(a->continua()) << a->resposta;
  ASSERT_TRUE(b->continua()) << b->resposta;
  // A third is refused in words, as the pipeline without a socket refuses
  // it: the bound is the process's.
  for (const std::string& r : {bruto(cabeca_de_envio(LIMITE_CORPO_ROBOS, false)),
                               responder(*app, cabeca_de_envio(LIMITE_CORPO_ROBOS, false))}) {
    ASSERT_EQ(r.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << r;
    EXPECT_EQ(ler_json(r.substr(r.find("\r\n\r\n") + 4))["erro"], OCUPADO);
  }
  EXPECT_TRUE(Pendente(porta, cabeca_de_envio(LIMITE_CORPOS_EM_MEMORIA - 2 * LIMITE_CORPO_ROBOS + 1)).resposta.rfind(
                  "HTTP/1.0 503 ", 0) == 0);
  // The page's small actions still pass, the largest of them too.
  EXPECT_EQ(post("/api/qualquer", "{}").status, 404);
  EXPECT_EQ(post("/api/qualquer", "\"" + std::string(LIMITE_CORPO - 2, 'a') + "\"").status, 404);

  // A client that goes gives its share back.
  a.reset();
  std::unique_ptr<Pendente> c;
  ASSERT_TRUE(apoio::esperar_ate([&] {
    c = std::make_unique<Pendente>(porta, cabeca_de_envio(LIMITE_CORPO_ROBOS));
    return c->continua();
  }));
  b.reset();
  c.reset();

  // So does a body cut short, as soon as it is refused, its client still
  // there.
  Servidor::PRAZO_LEITURA_S = 1.0;
  std::vector<std::unique_ptr<Pendente>> lentos;
  ASSERT_TRUE(apoio::esperar_ate([&] {
    lentos.clear();
    for (int i = 0; i < 2; ++i) lentos.push_back(std::make_unique<Pendente>(porta, cabeca_de_envio(LIMITE_CORPO_ROBOS)));
    return lentos[0]->continua() && lentos[1]->continua();
  }));
  for (auto& l : lentos) {
    const std::string r = l->ler();
    EXPECT_EQ(r.rfind("HTTP/1.0 400 ", 0), 0u) << r;
  }
  Servidor::PRAZO_LEITURA_S = 30.0;
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(Pendente(porta, cabeca_de_envio(LIMITE_CORPO_ROBOS)).continua()) << i;
}

TEST_F(Servidor_, OrdemDosCabecalhosDeCadaResposta) {
  const std::vector<std::string> fixos = {"Server", "Date", "Content-Type", "Content-Length", "Cache-Control",
                                          "X-Content-Type-Options", "X-Frame-Options", "Content-Security-Policy"};
  for (const auto& r : {get("/api/termos"), get("/"), get("/nada"), post("/api/qualquer", "{}")}) {
    EXPECT_EQ(nomes(r), fixos);
    EXPECT_EQ(r.cabecalho("Cache-Control"), "no-store");
    EXPECT_EQ(r.cabecalho("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.cabecalho("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.cabecalho("Content-Security-Policy"), "default-src 'self'; style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(r.cabecalho("Server").value_or("").rfind("Tarvelon", 0), 0u);
  }
  auto j = get("/api/termos");
  EXPECT_EQ(j.cabecalho("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(j.cabecalho("Content-Length"), std::to_string(j.corpo.size()));
}

TEST_F(Servidor_, ErroDeValorEmGetEhInesperado) {
  apoio::escrever(raiz / "dados/idioma_padrao.txt", "\xff\xfe");
  auto r = get("/api/idioma_padrao");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(erro_de(r).rfind("erro inesperado: ", 0), 0u);
  apoio::escrever(raiz / "dados/idioma_padrao.txt", " ES \n");
  EXPECT_EQ(get("/api/idioma_padrao").corpo, R"({"idioma": "es"})");
  apoio::escrever(raiz / "dados/idioma_padrao.txt", "pt-br");
  EXPECT_EQ(get("/api/idioma_padrao").corpo, R"({"idioma": null})");
  fs::remove(raiz / "dados/idioma_padrao.txt");
  EXPECT_EQ(get("/api/idioma_padrao").corpo, R"({"idioma": null})");
}

TEST_F(Servidor_, ArquivosDaPagina) {
  struct Caso {
    const char* alvo;
    int status;
    const char* tipo;  // empty: not checked
  };
  const Caso casos[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"//index.html", 200, "text/html; charset=utf-8"},
      {"/index.html?v=2", 200, "text/html; charset=utf-8"},
      {"/app.js", 200, "application/javascript; charset=utf-8"},
      {"/estilo.css", 200, "text/css; charset=utf-8"},
      {"/termos/pt.md", 200, "text/markdown; charset=utf-8"},
      {"/fonte.woff2", 200, "font/woff2"},
      {"/LEIA.MD", 200, "application/octet-stream"},
      {"/dados.xyz", 200, "application/octet-stream"},
      {"/idiomas/chaves.json", 200, "application/json"},
      {"/idiomas/pt.json", 200, "application/json"},
      {"//", 404, ""},
      {"/idiomas", 404, ""},
      {"/../agente.json", 404, ""},
      {"/idiomas/../../agente.json", 404, ""},
      {"/atalho.txt", 404, ""},  // a link out of the page folder
      {"/api/nada", 404, ""},
      {"/api/painel/", 404, ""},
      {"/API/painel", 404, ""},
      {"/index%2Ehtml", 404, ""},
  };
  for (const auto& c : casos) {
    auto r = get(c.alvo);
    EXPECT_EQ(r.status, c.status) << c.alvo;
    if (*c.tipo) {
      EXPECT_EQ(r.cabecalho("Content-Type").value_or(""), c.tipo) << c.alvo;
    }
    if (c.status == 404) {
      EXPECT_EQ(erro_de(r), "pagina nao encontrada") << c.alvo;
    }
  }
  EXPECT_EQ(get("/").corpo, "<html>Saída</html>");
  EXPECT_EQ(get("/atalho.txt").corpo.find("nao saia"), std::string::npos);
  // A language of the list comes from the translations, corrections laid over.
  EXPECT_EQ(get("/idiomas/en.json").corpo, R"(["Panel", "Results"])");
  apoio::escrever(raiz / "dados/traducoes/en.json", R"({"Resultados": {"texto": "Outcomes"}})");
  auto r = get("/idiomas/en.json");
  EXPECT_EQ(r.cabecalho("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.corpo, R"(["Panel", "Outcomes"])");
  // Upper case is no language code: a plain file request, which finds no file
  // here; Windows' file system ignores case and gives the page's file as it
  // lies, without the corrections.
  auto maiusculas = get("/idiomas/EN.json");
#ifdef _WIN32
  EXPECT_EQ(maiusculas.status, 200);
  EXPECT_EQ(maiusculas.cabecalho("Content-Type"), "application/json");
  EXPECT_EQ(maiusculas.corpo, R"(["Panel", "Results"])");
#else
  EXPECT_EQ(maiusculas.status, 404);
#endif
}

TEST(TelaServidor, PortaLivreEPortaOcupada) {
  App app(fs::temp_directory_path(), Config{});
  auto a = servidor(app, 0);
  EXPECT_GT(a->porta(), 0);
  EXPECT_THROW(servidor(app, a->porta()), ErroSO);
  a->parar();
  // Once stopped the port is free at once.
  auto b = servidor(app, a->porta());
  EXPECT_EQ(b->porta(), a->porta());
}

TEST(TelaServidor, ComOLimiteCheioANovaConexaoFechaAOciosaMaisAntiga) {
  namespace asio = boost::asio;
  apoio::PastaTemporaria raiz;
  App app(raiz.caminho(), Config{});
  const int limite = Servidor::LIMITE_CONEXOES;
  Servidor::LIMITE_CONEXOES = 4;
  auto s = rodar_em_segundo_plano(app, 0);
  Servidor::LIMITE_CONEXOES = limite;
  asio::io_context io;
  const asio::ip::tcp::endpoint destino(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s->porta()));
  // Four idle ones, the first having sent part of a head, the others nothing
  // since; then one more, which takes the place of the first.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> ociosas;
  for (int i = 0; i < 5; ++i) {
    auto c = std::make_unique<asio::ip::tcp::socket>(io);
    c->connect(destino);
    if (i == 0) asio::write(*c, asio::buffer(std::string("GET /api/termos HTTP/1.1\r\n")));
    ociosas.push_back(std::move(c));
      ASSERT_TRUE(apoio::esperar_ate([&] { return s->ativos() == std::min(i + 1, 4); })) << i << ": " << s->ativos();
  }
  // The first learns it was closed; the others are still open.
  char b[16];
  boost::system::error_code ec;
  ociosas[0]->read_some(asio::buffer(b), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  for (int i = 1; i < 5; ++i) {
    ociosas[i]->non_blocking(true);
    ociosas[i]->read_some(asio::buffer(b), ec);
    EXPECT_EQ(ec, asio::error::would_block) << i << ": " << ec.message();
  }
  // A client that sends its request is answered, closing the oldest idle.
  http::Pedido p;
  p.url = "http://127.0.0.1:" + std::to_string(s->porta()) + "/api/termos";
  p.tempo_s = 60;
  EXPECT_EQ(http::pedir(p).status, 200);
  ociosas[1]->non_blocking(false);
  ociosas[1]->read_some(asio::buffer(b), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  s->parar();
  EXPECT_EQ(s->ativos(), 0);
}

// ---------------------------------------------------------------------------
// The `tela` command through the real program

namespace {

/// Waits (a ceiling, ending as soon as it holds) until `condicao` holds.
bool esperar(const std::function<bool()>& condicao, double teto_s = 60) {
  const auto fim = std::chrono::steady_clock::now() + std::chrono::duration<double>(teto_s);
  while (std::chrono::steady_clock::now() < fim) {
    if (condicao()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condicao();
}

http::Resposta get_em(int porta, const std::string& alvo) {
  http::Pedido p;
  p.url = "http://127.0.0.1:" + std::to_string(porta) + alvo;
  p.tempo_s = 30;
  return http::pedir(p);
}

/// A stand-in browser opener first on PATH: it records its arguments.
struct AbridorFalso {
  apoio::PastaTemporaria bin;
  AbridorFalso() {
    apoio::escrever(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/abertos.txt\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  }
  std::string path() const { return bin.caminho().string() + ":" + plataforma::ambiente("PATH").value_or(""); }
  std::string abertos() const { return apoio::ler(bin / "abertos.txt"); }
};

}  // namespace

// On Windows the browser is the shell's (no stand-in on PATH) and Ctrl+C comes
// from the user's console: there the program serves, answers over HTTP and
// refuses a second one, and the end is by TerminateProcess.
TEST(TelaPrograma, ServeSegundaAbreAPrimeiraECtrlCLiberaAPorta) {
  apoio::PastaTemporaria raiz;
#ifdef _WIN32
  const apoio::Ambiente amb = {{"TARVELON_RAIZ", plataforma::texto_utf8(raiz.caminho())}};
#else
  AbridorFalso abridor;
  const apoio::Ambiente amb = {{"TARVELON_RAIZ", raiz.caminho().string()}, {"PATH", abridor.path()}};
#endif
  apoio::TelaPrograma programa(amb);
  ASSERT_TRUE(programa.pronta());
  apoio::Processo& tela = programa.processo();
  const int porta = programa.porta();
  const std::string p = std::to_string(porta);
  const std::string endereco = "http://127.0.0.1:" + p + "/";
  EXPECT_EQ(tela.saida(), "Plataforma Tarvelon aberta em " + endereco +
                              "\nDeixe esta janela aberta enquanto usa. Para fechar a plataforma, feche esta "
                              "janela (ou Ctrl+C).\n");
  auto pagina = get_em(porta, "/");
  EXPECT_EQ(pagina.status, 200);
  EXPECT_NE(pagina.corpo.find("Tarvelon"), std::string::npos);
  auto termos_ = get_em(porta, "/api/termos");
  EXPECT_EQ(termos_.status, 200);
  EXPECT_EQ(ler_json(termos_.corpo)["aceito"], false);

#ifdef _WIN32
  auto segunda = apoio::executar({apoio::programa().string(), "tela", "--porta", p, "--nao-abrir"}, amb);
  EXPECT_EQ(segunda.status, 0);
  EXPECT_EQ(segunda.saida, "A plataforma ja esta aberta (porta " + p + " em uso). Abrindo " + endereco + "\n");
  tela.matar();
  ASSERT_TRUE(esperar([&] {
    try {
      App app(raiz.caminho(), Config{});
      servidor(app, porta);
      return true;
    } catch (const ErroSO&) {
      return false;  // the system frees the port a moment after the end
    }
  }));
#else
  // A second one finds the port taken, says so, opens the first (not with
  // --nao-abrir) and ends with status 0.
  auto segunda = apoio::executar({apoio::programa().string(), "tela", "--porta", p}, amb);
  EXPECT_EQ(segunda.status, 0);
  EXPECT_EQ(segunda.saida, "A plataforma ja esta aberta (porta " + p + " em uso). Abrindo " + endereco + "\n");
  EXPECT_TRUE(esperar([&] { return abridor.abertos() == endereco + "\n"; })) << abridor.abertos();
  segunda = apoio::executar({apoio::programa().string(), "tela", "--porta", p, "--nao-abrir"}, amb);
  EXPECT_EQ(segunda.status, 0);
  EXPECT_EQ(abridor.abertos(), endereco + "\n");  // nothing more opened

  // Ctrl+C: status 0 and the port free at once.
  ::kill(tela.pid(), SIGINT);
  EXPECT_EQ(tela.esperar(60), 0) << tela.erro();
  App app(raiz.caminho(), Config{});
  EXPECT_NO_THROW(servidor(app, porta));
#endif
}

TEST(TelaPrograma, PortaZeroServeNaQueOSistemaDeuEMostraEla) {
  apoio::PastaTemporaria raiz;
  apoio::Processo tela({apoio::programa().string(), "tela", "--porta", "0", "--nao-abrir"},
                       {{"TARVELON_RAIZ", plataforma::texto_utf8(raiz.caminho())}});
  ASSERT_TRUE(esperar([&] { return tela.saida().find("Deixe esta janela") != std::string::npos; }))
      << tela.saida() << tela.erro();
  const std::string inicio = "Plataforma Tarvelon aberta em http://127.0.0.1:";
  const std::string saida = tela.saida();
  ASSERT_EQ(saida.rfind(inicio, 0), 0u) << saida;
  const auto porta = ler_inteiro(saida.substr(inicio.size(), saida.find('/', inicio.size()) - inicio.size()));
  ASSERT_TRUE(porta) << saida;
  EXPECT_GT(*porta, 0);
  EXPECT_EQ(get_em(static_cast<int>(*porta), "/api/termos").status, 200);
  tela.matar();
}

TEST(TelaPrograma, SemArgumentosServeEAbreONavegador) {
#ifdef _WIN32
  GTEST_SKIP() << "no Windows o Ctrl+C e o fim educado vem do console de quem usa o PC: conferido a mao num PC com Windows";
#endif
  // The program started with no argument, as the README's first command does.
  App sonda(fs::temp_directory_path(), Config{});
  try {
    servidor(sonda, PORTA_PADRAO);
  } catch (const ErroSO&) {
    GTEST_SKIP() << "a porta " << PORTA_PADRAO << " ja esta em uso neste PC";
  }
  apoio::PastaTemporaria raiz;
  AbridorFalso abridor;
  apoio::Processo tela({apoio::programa().string()},
                       {{"TARVELON_RAIZ", raiz.caminho().string()}, {"PATH", abridor.path()}});
  EXPECT_TRUE(esperar([&] { return abridor.abertos() == "http://127.0.0.1:8765/\n"; })) << tela.erro();
  EXPECT_EQ(get_em(PORTA_PADRAO, "/").status, 200);
  ::kill(tela.pid(), SIGINT);
  EXPECT_EQ(tela.esperar(60), 0);
}

#ifdef __linux__
namespace {

/// What the system tells of a running process: its open descriptors, its
/// threads, its resident memory (KiB) and the processor time it used (s).
struct Sonda {
  int pid;
  int descritores() const {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), fim; !ec && it != fim; it.increment(ec))
      ++n;
    return n;
  }
  long campo(const std::string& nome) const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(f, l);)
      if (l.rfind(nome + ":", 0) == 0) return std::stol(l.substr(nome.size() + 1));
    return -1;
  }
  int threads() const { return static_cast<int>(campo("Threads")); }
  long memoria_kb() const { return campo("VmRSS"); }
  double processador_s() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string tudo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream resto(tudo.substr(tudo.rfind(')') + 2));
    std::string c;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && resto >> c; ++i) {
      if (i == 14) utime = std::stod(c);
      if (i == 15) stime = std::stod(c);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
};

/// The environment of a program over `raiz` whose memory a test measures.
/// Under the address sanitizer freed memory waits in a quarantine before it
/// is used again: without one the program's own memory is what is measured
/// (other builds ignore the value).
apoio::Ambiente medido_em(const fs::path& raiz) {
  const std::string asan = plataforma::ambiente("ASAN_OPTIONS").value_or("");
  return {{"TARVELON_RAIZ", raiz.string()}, {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0"}};
}

}  // namespace
#endif

// Thousands of idle connections (a page left open in many tabs, a program
// that opens sockets and sends nothing) against a server whose descriptor
// limit is far below them: it keeps answering, does not spin, and gives
// every descriptor and its memory back once they are closed.
TEST(TelaPrograma, MilharesDeConexoesOciosasNaoDerrubamOServidor) {
#ifndef __linux__
  GTEST_SKIP() << "os descritores e a memoria de outro processo sao lidos em /proc";
#else
  constexpr int OCIOSAS = 5000;
  rlimit proprio{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &proprio), 0);
  const rlim_t preciso = OCIOSAS + 256;
  if (proprio.rlim_max != RLIM_INFINITY && proprio.rlim_max < preciso)
    GTEST_SKIP() << "este sistema nao deixa o teste abrir " << OCIOSAS << " conexoes";
  struct Limite {
    rlimit antes;
    ~Limite() { ::setrlimit(RLIMIT_NOFILE, &antes); }
  } volta{proprio};
  rlimit mais = proprio;
  if (mais.rlim_cur != RLIM_INFINITY && mais.rlim_cur < preciso) mais.rlim_cur = preciso;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mais), 0);

  apoio::PastaTemporaria raiz;
  apoio::TelaPrograma programa(medido_em(raiz.caminho()));
  ASSERT_TRUE(programa.pronta());
  apoio::Processo& tela = programa.processo();
  const int porta = programa.porta();
  // The server's own limit: below its cap of connections, so accepting
  // also runs out of descriptors.
  const rlimit baixo{200, 200};
  ASSERT_EQ(::prlimit(tela.pid(), RLIMIT_NOFILE, &baixo, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(get_em(porta, "/api/termos").status, 200);
  const Sonda sonda{tela.pid()};
  const int descritores = sonda.descritores();
  const int threads = sonda.threads();
  const long memoria = sonda.memoria_kb();

  namespace asio = boost::asio;
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> ociosas;
  ociosas.reserve(OCIOSAS);
  const asio::ip::tcp::endpoint destino(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(porta));
  for (int i = 0; i < OCIOSAS; ++i) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    boost::system::error_code ec;
    s->connect(destino, ec);
    ASSERT_FALSE(ec) << "conexao " << i << ": " << ec.message();
    ociosas.push_back(std::move(s));
  }
  // A new client is answered while every one of them is held open.
  const auto r = get_em(porta, "/api/termos");
  EXPECT_EQ(r.status, 200) << r.corpo;
  EXPECT_EQ(ler_json(r.corpo)["aceito"], false);
  EXPECT_FALSE(tela.esperar(0)) << tela.erro();
  // Idle connections cost no thread, and waiting on them costs no processor.
  EXPECT_TRUE(esperar([&] { return sonda.threads() <= threads; })) << sonda.threads() << " > " << threads;
  const double antes = sonda.processador_s();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(sonda.processador_s() - antes, 0.5);

  ociosas.clear();
  EXPECT_TRUE(esperar([&] { return sonda.descritores() <= descritores; }))
      << sonda.descritores() << " descritores abertos, " << descritores << " antes";
  EXPECT_LE(sonda.memoria_kb(), memoria + 16 * 1024) << "antes " << memoria << " KiB";
  EXPECT_EQ(get_em(porta, "/api/termos").status, 200);
  EXPECT_FALSE(tela.esperar(0)) << tela.erro();
  ::kill(tela.pid(), SIGINT);
  EXPECT_EQ(tela.esperar(60), 0) << tela.erro();
#endif
}

namespace {

http::Resposta post_em(int porta, const std::string& alvo, const std::string& corpo) {
  http::Pedido p;
  p.metodo = "POST";
  p.url = "http://127.0.0.1:" + std::to_string(porta) + alvo;
  p.cabecalhos = {{"X-Tarvelon", "1"}, {"Content-Type", "application/json"}};
  p.corpo = corpo;
  p.tempo_s = 60;
  return http::pedir(p);
}

/// A single test of `robo` for the queue, of 2021 in H1.
TesteMT5 teste_de(const std::string& robo, const std::string& rotulo, int n = 0) {
  CamposTeste c;
  c.robo = robo;
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2021.01.01";
  c.fim = "2021.12.31";
  c.modelo = 1;
  c.rotulo = rotulo;
  c.parametros["n"] = Json(n);
  return TesteMT5(c);
}

}  // namespace

// A body whose texts are not all UTF-8 is refused before any service runs,
// on every route, and the refusal always reaches the client: nothing is
// moved, cancelled, started or written.
TEST(TelaPrograma, CorpoQueNaoEhUtf8ERecusadoAntesDeQualquerServico) {
  apoio::PastaTemporaria raiz;
  apoio::PastaTemporaria companheiro;
  const fs::path t1 = raiz / "T1";
  apoio::escrever(t1 / "MQL5/Experts/Teste/A.ex5", "ex5");
  apoio::escrever(raiz / "agente.json",
                  escrever_json(Json{{"terminais", Json::array({plataforma::texto_utf8(t1)})}}, {.so_ascii = false}));
  termos::aceitar(raiz.caminho(), termos::VERSAO, true, "pt");
  {
    Fila f(raiz / "dados/fila.db");
    std::vector<TesteMT5> testes;
    for (int i = 0; i < 11; ++i) testes.push_back(teste_de("Teste\\A.ex5", "t" + std::to_string(i), i));
    ASSERT_EQ(f.adicionar("b", testes), 11);
  }
  apoio::TelaPrograma programa({{"TARVELON_RAIZ", plataforma::texto_utf8(raiz.caminho())},
                                {"CORVATH_PASTA", plataforma::texto_utf8(companheiro.caminho())}});
  ASSERT_TRUE(programa.pronta());
  apoio::Processo& tela = programa.processo();
  const int porta = programa.porta();
  const auto antes = apoio::retrato(raiz.caminho());

  const std::vector<std::pair<std::string, std::string>> pedidos = {
      {"/api/robos/remover", "{\"robos\": [\"Teste\\\\A.ex5\", \"\xff\"], \"tirar_da_fila\": true}"},
      {"/api/agente/iniciar", "{\"x\": \"\xff\"}"},
      {"/api/pc/diagnostico", "{\"x\": \"\xc3\"}"},
      {"/api/resultados/fora", "{\"bateria\": \"b\xff\", \"todas\": true}"},
      {"/api/resultados/ticks", "{\"bateria\": \"\xff\"}"},
      {"/api/pc/config", "{\"config\": {\"cpu_max_pct\": 50, \"\xff\": 1}}"},
      {"/api/filtro/previa", "{\"regras\": {\"min_pf\": 1, \"\xff\": 1}}"},
      {"/api/filtro/salvar", "{\"regras\": {\"\xed\xa0\x80\": 1}}"},
      {"/api/robos/copiar", "{\"rel\": \"Teste\\\\\xff.ex5\"}"},
      {"/api/corvath/acao", "{\"conta\": \"123\", \"acao\": \"liberar\", \"magic\": \"\xff\", \"confirmado\": true}"},
      {"/api/novo/enviar", "{\"base\": \"x\", \"pedido\": {\"bateria\": \"\xf0\x9f\x98\"}}"},
  };
  for (const auto& [rota, corpo] : pedidos) {
    const auto r = post_em(porta, rota, corpo);
    EXPECT_EQ(r.status, 400) << rota << ": " << r.corpo;
    Json j;
    ASSERT_NO_THROW(j = ler_json(r.corpo)) << rota << ": " << r.corpo;
    EXPECT_EQ(j.value("erro", std::string()).rfind("texto nao esta em UTF-8 valido", 0), 0u) << rota << ": " << r.corpo;
  }
  EXPECT_EQ(apoio::retrato(raiz.caminho()), antes);
  EXPECT_TRUE(apoio::retrato(companheiro.caminho()).empty());
  EXPECT_EQ(Fila(raiz / "dados/fila.db").testes(std::string("b"), std::string("pendente")).size(), 11u);
  EXPECT_FALSE(tela.esperar(0)) << tela.erro();

  // The same removal in valid text does act: the robot goes, its tests too.
  const auto r = post_em(porta, "/api/robos/remover", R"({"robos": ["Teste\\A.ex5"], "tirar_da_fila": true})");
  ASSERT_EQ(r.status, 200) << r.corpo;
  EXPECT_EQ(ler_json(r.corpo)["removidos"], Json::array({"Teste\\A.ex5"}));
  EXPECT_EQ(ler_json(r.corpo)["tirados_da_fila"], 11);
  EXPECT_FALSE(fs::exists(t1 / "MQL5/Experts/Teste/A.ex5"));
}

// A body sent in chunks is refused before any route, so its action never
// runs on a body of nothing: out of sample, that would queue a battery from
// the approved tests of every battery instead of the one named.
TEST(TelaPrograma, CorpoEmPartesERecusadoSemQueAAcaoRode) {
  apoio::PastaTemporaria raiz;
  termos::aceitar(raiz.caminho(), termos::VERSAO, true, "pt");
  {
    Fila f(raiz / "dados/fila.db");
    Biblioteca bib(raiz / "dados/biblioteca.db");
    std::vector<Json> livro;
    for (const std::string b : {"outro", "mais"}) {
      const TesteMT5 t = teste_de("Teste\\" + b + ".ex5", b);
      ASSERT_EQ(f.adicionar(b, {t}), 1);
      livro.push_back(Json{{"teste", t.id()}, {"bateria", b}, {"robo", t.robo}, {"trades", 300}, {"ret_dd_ano", 2.0},
                           {"pf", 2.0}, {"anos_negativos", 0}, {"ret_dd", 3.0}, {"dd", 100.0}});
    }
    bib.guardar(livro);
  }
  apoio::TelaPrograma programa({{"TARVELON_RAIZ", plataforma::texto_utf8(raiz.caminho())}});
  ASSERT_TRUE(programa.pronta());
  const int porta = programa.porta();
  const auto antes = apoio::retrato(raiz.caminho());
  const std::string cabeca =
      "POST /api/resultados/fora HTTP/1.1\r\nHost: localhost\r\nX-Tarvelon: 1\r\nContent-Type: application/json\r\n";
  for (const std::string& pedido : {cabeca + "Transfer-Encoding: chunked\r\n\r\n13\r\n{\"bateria\":\"outro\"}\r\n0\r\n\r\n",
                                    cabeca + "Transfer-Encoding: chunked\r\n\r\n"}) {
    const std::string r = bruto_em(porta, pedido);
    ASSERT_EQ(r.rfind("HTTP/1.0 411 Length Required\r\n", 0), 0u) << r;
    EXPECT_EQ(ler_json(r.substr(r.find("\r\n\r\n") + 4))["erro"],
              "o pedido precisa dizer o tamanho do corpo (Content-Length); corpo em partes (Transfer-Encoding) nao e "
              "aceito");
  }
  // The queue and the library are as they were: no battery made.
  EXPECT_EQ(apoio::retrato(raiz.caminho()), antes);
  EXPECT_TRUE(Fila(raiz / "dados/fila.db").testes(std::string("outro_fora")).empty());
  EXPECT_FALSE(programa.processo().esperar(0)) << programa.processo().erro();

  // The same body with its length names the one battery.
  const auto r = post_em(porta, "/api/resultados/fora", R"({"bateria":"outro"})");
  ASSERT_EQ(r.status, 200) << r.corpo;
  EXPECT_EQ(ler_json(r.corpo)["bateria"], "outro_fora");
  EXPECT_EQ(ler_json(r.corpo)["pedidos"], 1);
  EXPECT_EQ(Fila(raiz / "dados/fila.db").testes(std::string("outro_fora")).size(), 1u);
}

// Large uploads sent at once (another tab, a script) are held within the
// bound of all bodies: beyond it each one is refused in words before its
// body is read, the program's memory stays within a few bodies' worth, and
// it goes on serving.
TEST(TelaPrograma, EnviosGrandesAoMesmoTempoFicamNoTetoDeMemoria) {
#ifndef __linux__
  GTEST_SKIP() << "a memoria de outro processo e lida em /proc";
#else
  namespace asio = boost::asio;
  apoio::PastaTemporaria raiz;
  termos::aceitar(raiz.caminho(), termos::VERSAO, true, "pt");
  apoio::TelaPrograma programa(medido_em(raiz.caminho()));
  ASSERT_TRUE(programa.pronta());
  apoio::Processo& tela = programa.processo();
  const int porta = programa.porta();
  const Sonda sonda{tela.pid()};
  ASSERT_EQ(get_em(porta, "/api/termos").status, 200);
  const long antes = sonda.campo("VmHWM");

  auto cabeca = [](std::int64_t n) {
    return "POST /api/robos/enviar HTTP/1.1\r\nHost: localhost\r\nX-Tarvelon: 1\r\nContent-Type: application/json\r\n"
           "Expect: 100-continue\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
  };
  asio::io_context io;
  const asio::ip::tcp::endpoint destino(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(porta));
  // Two uploads at the largest hold their share while they send.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> grandes;
  for (int i = 0; i < 2; ++i) {
    grandes.push_back(std::make_unique<asio::ip::tcp::socket>(io));
    grandes.back()->connect(destino);
    asio::write(*grandes.back(), asio::buffer(cabeca(LIMITE_CORPO_ROBOS)));
    ASSERT_EQ(ler_de(*grandes.back(), true).rfind("HTTP/1.1 100 Continue", 0), 0u);
  }
  // Six more, each asking first, then sending a real body when let in.
  constexpr int ENVIOS = 6;
  constexpr std::int64_t TAMANHO = 24 * 1024 * 1024;
  const std::string inicio = R"({"arquivos": [{"nome": "Grande.ex5", "conteudo": ")", fim = R"("}]})";
  const std::string corpo = inicio + std::string(TAMANHO - inicio.size() - fim.size(), 'A') + fim;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> envios;
  std::vector<std::string> primeiras;
  for (int i = 0; i < ENVIOS; ++i) {
    envios.push_back(std::make_unique<asio::ip::tcp::socket>(io));
    envios.back()->connect(destino);
    asio::write(*envios.back(), asio::buffer(cabeca(TAMANHO)));
    primeiras.push_back(ler_de(*envios.back(), true));
  }
  std::vector<std::string> respostas(ENVIOS);
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < ENVIOS; ++i)
      ts.emplace_back([&, i] {
        if (primeiras[i].rfind("HTTP/1.1 100 Continue", 0) != 0) {
          respostas[i] = primeiras[i] + ler_de(*envios[i], false);
          return;
        }
        boost::system::error_code ec;
        envios[i]->non_blocking(false);
        asio::write(*envios[i], asio::buffer(corpo), ec);
        respostas[i] = ler_de(*envios[i], false);
      });
    for (auto& t : ts) t.join();
  }
  // One fits beside the two, and reaches the robot service; the others are
  // told why, unread.
  int atendidos = 0, recusados = 0;
  for (const std::string& r : respostas) {
    SCOPED_TRACE(r.substr(0, 300));
    const size_t fim_cabeca = r.find("\r\n\r\n");
    ASSERT_NE(fim_cabeca, std::string::npos);
    const Json j = ler_json(r.substr(fim_cabeca + 4));
    if (r.rfind("HTTP/1.0 503 ", 0) == 0) {
      ++recusados;
      EXPECT_EQ(j["erro"], "o programa ja esta recebendo outros envios grandes; espere eles terminarem e tente de novo");
    } else {
      ++atendidos;
      EXPECT_EQ(j["erro"], "nenhum MT5 de teste configurado");
    }
  }
  EXPECT_EQ(atendidos, 1);
  EXPECT_EQ(recusados, ENVIOS - 1);
  // Answering a body costs about twice its size: the six read at once would
  // have taken some 290 MiB; the one let in, under 3 bodies' worth.
  const long pico_mb = (sonda.campo("VmHWM") - antes) / 1024;
  EXPECT_LT(pico_mb, 3 * TAMANHO / (1024 * 1024)) << "pico " << pico_mb << " MiB acima do inicio";
  grandes.clear();
  envios.clear();
  // With the two gone, an upload at the largest is let in again, and the
  // program serves on.
  ASSERT_TRUE(esperar([&] {
    asio::ip::tcp::socket s(io);
    s.connect(destino);
    asio::write(s, asio::buffer(cabeca(LIMITE_CORPO_ROBOS)));
    return ler_de(s, true).rfind("HTTP/1.1 100 Continue", 0) == 0;
  }));
  EXPECT_EQ(get_em(porta, "/api/termos").status, 200);
  EXPECT_FALSE(tela.esperar(0)) << tela.erro();
  EXPECT_EQ(tela.erro().find("bad_alloc"), std::string::npos) << tela.erro();
#endif
}
