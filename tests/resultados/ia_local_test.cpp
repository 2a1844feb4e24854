// The local language model: requests over real HTTP to the stand-in server,
// the number check, the cleaning of the answer and the whole rewording.
#include "quorvex/resultados/ia_local.hpp"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/ollama.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/resultados/apuracao.hpp"
#include "quorvex/resultados/biblioteca.hpp"
#include "quorvex/resultados/explicar.hpp"
#include "quorvex/testes/fila.hpp"
#include "quorvex/testes/teste.hpp"
#include "servidor_http.hpp"

namespace fs = std::filesystem;
using namespace quorvex;

namespace {

/// The message of the ErroIA `f` raises ("" when it raises none).
template <class F>
std::string erro_ia(F&& f) {
  // Only ErroIA is turned into text. Any other exception leaves this helper and fails the test,
  // which keeps model problems apart from type and JSON errors.
  try {
    f();
  } catch (const ia_local::ErroIA& e) {
    return e.what();
  }
  return "";
}

/// A port nothing listens on.
int porta_fechada() {
  // The server is opened just to obtain a port number that can be bound, then stopped, so a
  // connection to it finds no listener. Its handler does nothing because no request is expected.
  substitutos::ServidorHttp s([](const substitutos::PedidoHttp&, substitutos::Canal&) {});
  int p = s.porta();
  s.parar();
  return p;
}

// The second point writes its negative number with the Unicode minus sign (U+2212) and not the
// ASCII hyphen, so the number check has to treat both as the same sign.
std::vector<Json> pontos_exemplo() {
  return {Json{{"nivel", "bom"}, {"titulo", "Retorno sobre o DD"},
               {"texto", "Ret/DD 8,40 no total, 2,10 por ano (lucro 12.500,50 para um DD de 1.488,15)."}},
          Json{{"nivel", "ruim"}, {"titulo", "Últimos 3 meses no negativo"},
               {"texto", "Ret/DD −0,57 e PF 0,80 em 12 trades."}}};
}

}  // namespace

// A name must have 1 to 80 characters, and the whole string has to fit the allowed set. Slashes,
// dots, colons, hyphens and underscores pass; a space or a trailing newline does not.
TEST(IaLocal, NomeDoModelo) {
  EXPECT_TRUE(ia_local::nome_modelo_valido("qwen3:32b"));
  EXPECT_TRUE(ia_local::nome_modelo_valido("hf.co/org/modelo-x_1.5:Q4"));
  EXPECT_TRUE(ia_local::nome_modelo_valido(std::string(80, 'a')));
  EXPECT_FALSE(ia_local::nome_modelo_valido(std::string(81, 'a')));
  EXPECT_FALSE(ia_local::nome_modelo_valido(""));
  EXPECT_FALSE(ia_local::nome_modelo_valido("qwen 3"));
  EXPECT_FALSE(ia_local::nome_modelo_valido("qwen3\n"));
}

// The address has to be plain http on this PC with no path after the port. Another host, the https
// scheme and an extra "/x" are each refused with ErroArgumento.
TEST(IaLocal, EnderecoDeTesteSoNoProprioPc) {
  EXPECT_THROW(ia_local::usar_endereco("http://exemplo.com:11434"), ErroArgumento);
  EXPECT_THROW(ia_local::usar_endereco("https://127.0.0.1:1"), ErroArgumento);
  EXPECT_THROW(ia_local::usar_endereco("http://127.0.0.1:1/x"), ErroArgumento);
}

// A dot followed by groups of three digits separates thousands, so "1.234" is 1234 while "1.5" is
// one and a half. A final dot is punctuation, and "1.2.3" fits neither reading and yields nothing.
// A hyphen right before digits counts as a minus, which makes "2020-2021" give 2020 and -2021.
// Values are rounded to four decimals.
TEST(IaLocal, NumerosDoTexto) {
  struct Caso {
    const char* texto;
    std::set<double> esperado;
  };
  const Caso casos[] = {
      {"1.234,56", {1234.56}},
      {"47%", {47}},
      {"\u22120,57", {-0.57}},
      {"1.234", {1234}},
      {"1.5", {1.5}},
      {"em 2024.", {2024}},
      {"10.000.", {10000}},
      {"1.2.3", {}},
      {"3,5,7", {3.5, 7}},
      {"", {}},
      {"M15 de 2020-2021", {15, 2020, -2021}},
      {"12.345.678", {12345678}},
      {"0,123456", {0.1235}},
      {"\u0661\u0662\u0663", {123}},        // Arabic-Indic digits
      {"\uFF14\uFF15,5", {45.5}},           // fullwidth digits
  };
  for (const auto& c : casos) EXPECT_EQ(ia_local::numeros(c.texto), c.esperado) << c.texto;
}

// `conferir` returns the numbers in a text that the points do not contain; an empty result means
// the text is accepted. The first case drops the minus sign of −0,57 and still passes, since prose
// often puts the sign into words.
TEST(IaLocal, ConferirNumeros) {
  const auto pontos = pontos_exemplo();
  using V = std::vector<double>;
  EXPECT_EQ(ia_local::conferir("o Ret/DD recente foi de 0,57", pontos), V{});
  EXPECT_EQ(ia_local::conferir("lucro de 12500,50 e DD 1488,15", pontos), V{});
  // Numbers are compared by value, not by spelling: 1234,56 matches 1.234,56.
  EXPECT_EQ(ia_local::conferir("lucro de 1234,56", {Json{{"titulo", "x"}, {"texto", "1.234,56"}}}), V{});
  EXPECT_EQ(ia_local::conferir("a versao 7 foi bem", pontos, "Robo v7"), V{});
  // The same sentence was accepted one line earlier because digits in the robot's name are allowed
  // too. Without the name, 7 has no source.
  EXPECT_EQ(ia_local::conferir("a versao 7 foi bem", pontos), V{7});
  // 2,10 is in the points and drops out; the rest come back in ascending order, not in the order
  // of the text.
  EXPECT_EQ(ia_local::conferir("5 e 9 e 2,10 e -7", pontos), (V{-7, 5, 9}));
}

// Thinking blocks are removed only when they are closed, so an unfinished one stays in the text.
// Asterisks, backticks and hash signs are deleted without touching the spaces around them, hence
// the double space before "titulo". Runs of blank lines shrink to one, and the ends are trimmed.
TEST(IaLocal, LimparTexto) {
  struct Caso {
    const char* bruto;
    const char* limpo;
  };
  const Caso casos[] = {
      {"<think>\npensando\nmais\n</think>\nTexto final.", "Texto final."},
      {"<think>sem fim\nTexto", "<think>sem fim\nTexto"},
      {"**negrito** e `codigo` e # titulo", "negrito e codigo e  titulo"},
      {"a\n\n\n\nb", "a\n\nb"},
      {"  \n\n texto \n\n ", "texto"},
      {"a<think>x</think>b<think>y</think>c", "abc"},
  };
  for (const auto& c : casos) EXPECT_EQ(ia_local::limpar_texto(c.bruto), c.limpo) << c.bruto;
}

TEST(IaLocal, SemServidorOuvindo) {
  apoio::IaEm e("http://127.0.0.1:" + std::to_string(porta_fechada()));
  // Listing models hides the connection failure and returns an empty list, while `_pedir` raises
  // it. `explicar` must then report the same message as a direct request.
  EXPECT_TRUE(ia_local::modelos().empty());
  EXPECT_EQ(erro_ia([] { ia_local::_pedir("/api/tags"); }), "a IA local (Ollama) não está aberta neste PC");
  EXPECT_EQ(erro_ia([] { ia_local::explicar("Robo", pontos_exemplo()); }),
            "a IA local (Ollama) não está aberta neste PC");
}

TEST(IaLocal, ServidorCaladoDemoraDemais) {
  apoio::Ollama ollama(Json{{"tags", {{"calado", true}}}});
  apoio::IaEm e(ollama.endereco());
  // Passing 1 as the limit keeps the wait on the silent server short. A server that accepts the
  // connection but never answers gets its own message, different from the one for a closed port.
  EXPECT_EQ(erro_ia([] { ia_local::_pedir("/api/tags", std::nullopt, 1); }),
            "a IA local demorou demais para responder");
  EXPECT_TRUE(ia_local::modelos().empty());
}

TEST(IaLocal, StatusDeErroDoServidor) {
  apoio::Ollama ollama;
  apoio::IaEm e(ollama.endereco());
  struct Caso {
    int status;
    const char* corpo;
    const char* mensagem;
  };
  // The detail after the status code comes from the "error" field of a JSON body. When the body is
  // empty, is not JSON or has an empty "error", only the code is shown, so an HTML error page
  // never reaches the user.
  const Caso casos[] = {
      {404, R"({"error": "model not found"})", "o Ollama recusou o pedido (404: model not found)"},
      {500, "", "o Ollama recusou o pedido (500)"},
      {400, R"({"error": ""})", "o Ollama recusou o pedido (400)"},
      {503, "<html>fora</html>", "o Ollama recusou o pedido (503)"},
  };
  for (const auto& c : casos) {
    // The scenario is swapped on the running server, so the address set above stays valid for each
    // case.
    ollama.cenario(Json{{"chat", {{"status", c.status}, {"corpo", c.corpo}}}});
    EXPECT_EQ(erro_ia([] { ia_local::_pedir("/api/chat", Json::object()); }), c.mensagem);
  }
  // A success body that is not JSON is not a model problem.
  ollama.cenario(Json{{"chat", {{"status", 200}, {"corpo", "nao e json"}}}});
  // This is an ErroJSON and not an ErroIA, so `erro_ia` would not have caught it.
  EXPECT_THROW(ia_local::_pedir("/api/chat", Json::object()), ErroJSON);
}

TEST(IaLocal, ListaDeModelos) {
  apoio::Ollama ollama(Json{{"tags", {{"modelos", {"b", "a:7b"}}}}});
  apoio::IaEm e(ollama.endereco());
  // The server lists "b" first; the result is sorted by name.
  EXPECT_EQ(ia_local::modelos(), (std::vector<std::string>{"a:7b", "b"}));
  // Each of these bodies is an object whose list is missing, null or filled with unusable entries.
  // All of them read as "no models" and raise nothing.
  for (const char* corpo : {"{}", R"({"models": null})", R"({"models": [{"size": 1}]})", R"({"models": [1]})",
                            R"({"models": [{"name": 3}]})"}) {
    ollama.cenario(Json{{"tags", {{"status", 200}, {"corpo", corpo}}}});
    EXPECT_TRUE(ia_local::modelos().empty()) << corpo;
  }
  ollama.cenario(Json{{"tags", {{"status", 200}, {"corpo", "[]"}}}});
  EXPECT_THROW(ia_local::modelos(), ErroTipo);  // JSON that is not an object
  // A GET carries no body but still the JSON content type.
  const auto pedidos = ollama.pedidos();
  // The log holds the requests since the server started, so its front is the first listing call.
  // The ASSERT protects the front() calls that follow.
  ASSERT_FALSE(pedidos.empty());
  EXPECT_EQ(pedidos.front()["metodo"], "GET");
  EXPECT_EQ(pedidos.front()["content_type"], "application/json");
  EXPECT_EQ(pedidos.front()["corpo"], "");
}

// The refusals follow the steps of `explicar`: the name is checked first, then the installed
// models, and only then is the chat sent and its answer judged.
TEST(IaLocal, ExplicarRecusas) {
  apoio::Ollama ollama(Json{{"tags", {{"modelos", {"qwen3:8b", "llama3:latest"}}}}});
  apoio::IaEm e(ollama.endereco());
  const auto pontos = pontos_exemplo();
  // An empty or bad name sends nothing at all.
  EXPECT_EQ(erro_ia([&] { ia_local::explicar("Robo", pontos, ""); }), "nome de modelo invalido");
  EXPECT_EQ(erro_ia([&] { ia_local::explicar("Robo", pontos, "qwen 3"); }), "nome de modelo invalido");
  // An empty log proves that the name is checked before any request goes out, even the one for the
  // model list. An empty name given explicitly is an error, unlike leaving the argument out, which
  // DeUmaLinhaDeVerdade does.
  EXPECT_TRUE(ollama.pedidos().empty());

  // The name must match in full, tag included: "qwen3" does not select "qwen3:8b". The message
  // lists the installed models in sorted order.
  EXPECT_EQ(erro_ia([&] { ia_local::explicar("Robo", pontos, "qwen3"); }),
            "o modelo qwen3 não está instalado no Ollama (instalados: llama3:latest, qwen3:8b)");

  // A server with no models gives the same message as no server at all, because both reach
  // `explicar` as an empty list.
  ollama.cenario(Json{{"tags", {{"modelos", Json::array()}}}});
  EXPECT_EQ(erro_ia([&] { ia_local::explicar("Robo", pontos, "qwen3:8b"); }),
            "a IA local (Ollama) não está aberta neste PC");

  // 2,10 belongs to the points, and the other seven numbers do not. The message names the five
  // smallest, so 7 and 9 are left out.
  ollama.cenario(Json{{"tags", {{"modelos", {"qwen3:8b"}}}},
                      {"chat", {{"resposta", "Numeros 9 7 6 5 4 2 1 e 2,10 aparecem."}}}});
  EXPECT_EQ(erro_ia([&] { ia_local::explicar("Robo", pontos, "qwen3:8b"); }),
            "a IA escreveu número(s) que não estão no diagnóstico (1, 2, 4, 5, 6); o texto foi descartado");

  // The answer is made of marks and line breaks only. It is not empty as received but is once
  // cleaned, so emptiness has to be judged after `limpar_texto`.
  ollama.cenario(Json{{"tags", {{"modelos", {"qwen3:8b"}}}}, {"chat", {{"resposta", "**\n\n#\n\n``"}}}});
  EXPECT_EQ(erro_ia([&] { ia_local::explicar("Robo", pontos, "qwen3:8b"); }), "a IA local respondeu vazio");

  ollama.cenario(Json{{"tags", {{"modelos", {"qwen3:8b"}}}},
                      {"chat", {{"status", 200}, {"corpo", R"({"message": null})"}}}});
  EXPECT_EQ(erro_ia([&] { ia_local::explicar("Robo", pontos, "qwen3:8b"); }), "a IA local respondeu vazio");

  ollama.cenario(Json{{"tags", {{"modelos", {"qwen3:8b"}}}},
                      {"chat", {{"status", 200}, {"corpo", R"({"message": "texto"})"}}}});
  // A null message counts as an empty answer, but a string where an object is expected is a type
  // error and passes through as such.
  EXPECT_THROW(ia_local::explicar("Robo", pontos, "qwen3:8b"), ErroTipo);  // not a model problem
}

TEST(IaLocal, ExplicarComRespostaBoa) {
  // The thinking block contains the number 2, which is not in the points. The answer is accepted
  // only because the block is removed before the numbers are checked.
  apoio::Ollama ollama(Json{
      {"tags", {{"modelos", {"qwen3:8b"}}}},
      {"chat", {{"resposta", "<think>conta 2+2</think>\n**Resumo:** o Ret/DD foi 8,40 no total e 2,10 por ano; "
                             "nos ultimos meses ficou em -0,57 com 12 trades.\n\n\n\nRepita o teste."}}}});
  apoio::IaEm e(ollama.endereco());
  const auto pontos = pontos_exemplo();
  // The braces in the name show that it enters the prompt literally, even though it looks like a
  // template field.
  Json r = ia_local::explicar("Robo {v3}", pontos, "qwen3:8b");
  EXPECT_EQ(r["texto"],
            "Resumo: o Ret/DD foi 8,40 no total e 2,10 por ano; nos ultimos meses ficou em -0,57 com 12 trades."
            "\n\nRepita o teste.");
  EXPECT_EQ(r["modelo"], "qwen3:8b");
  // Only the type is checked, because the elapsed time varies from run to run.
  EXPECT_TRUE(r["segundos"].is_number_integer());
  EXPECT_EQ(std::vector<std::string>({"texto", "modelo", "segundos"}),
            (std::vector<std::string>{r.begin().key(), std::next(r.begin()).key(), std::next(r.begin(), 2).key()}));

  // The chat body, as the server got it: six fields in order, one user message
  // whose prompt names the robot as given and ends with the points.
  const auto pedidos = ollama.pedidos();
  // ASSERT is needed because pedidos[1] is indexed next. Two requests also show that the model
  // list is fetched before each chat.
  ASSERT_EQ(pedidos.size(), 2u);  // the model list, then the chat
  EXPECT_EQ(pedidos[1]["metodo"], "POST");
  EXPECT_EQ(pedidos[1]["alvo"], "/api/chat");
  EXPECT_EQ(pedidos[1]["content_type"], "application/json");
  // The server logs the body as raw text. Parsing it again keeps the field order, which the list
  // of keys then checks.
  const Json corpo = ler_json(pedidos[1]["corpo"].get<std::string>());
  std::vector<std::string> chaves;
  for (auto it = corpo.begin(); it != corpo.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"model", "stream", "think", "keep_alive", "options", "messages"}));
  EXPECT_EQ(corpo["model"], "qwen3:8b");
  EXPECT_EQ(corpo["stream"], false);
  EXPECT_EQ(corpo["think"], false);
  EXPECT_EQ(corpo["keep_alive"], "1m");
  EXPECT_EQ(corpo["options"], (Json{{"temperature", 0.2}}));
  ASSERT_EQ(corpo["messages"].size(), 1u);
  EXPECT_EQ(corpo["messages"][0]["role"], "user");
  const std::string prompt = corpo["messages"][0]["content"];
  // Each point becomes "- titulo: texto", without its level and with no newline after the last.
  // The U+2212 minus is sent as written.
  const std::string texto_pontos =
      "- Retorno sobre o DD: Ret/DD 8,40 no total, 2,10 por ano (lucro 12.500,50 para um DD de 1.488,15).\n"
      "- Últimos 3 meses no negativo: Ret/DD −0,57 e PF 0,80 em 12 trades.";
  EXPECT_EQ(prompt.substr(prompt.size() - texto_pontos.size()), texto_pontos);
  EXPECT_NE(prompt.find("\nRobo: Robo {v3}\nPontos:\n"), std::string::npos);
  // rfind with position 0 can match only at the start, so this is a prefix test. Comparing just
  // the first 40 bytes avoids the later part, where the name and the points are filled in.
  EXPECT_EQ(prompt.rfind(ia_local::PROMPT.substr(0, 40), 0), 0u);
}

TEST(IaLocal, DeUmaLinhaDeVerdade) {
  // A report written by the stand-in terminal, tallied into the library,
  // explained by the rules and reworded through the stand-in model.
  apoio::PastaTemporaria d;
  const fs::path terminal = d / "T1";
  apoio::terminal_substituto(terminal, "[*]\nduracao_s=0\nimagens=0\n");
  Fila fila(d / "dados/fila.db", 2, 5.0);
  Biblioteca bib(d / "dados/biblioteca.db");
  CamposTeste c;
  c.robo = "Experts\\RoboA.ex5";
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2021.01.01";
  c.fim = "2022.12.31";
  c.modelo = 1;
  c.parametros["Lots"] = Json(0.1);
  TesteMT5 t(c);
  fila.adicionar("S", {t});
  auto r = fila.reservar("T1");
  // The reservation is dereferenced further down when the test is concluded, so the test has to
  // stop here if the queue gave nothing.
  ASSERT_TRUE(r);
  // The report name given here is relative to the terminal folder, which is why the file is later
  // picked up from its reports directory under the test's id.
  auto [ini, set] = t.gravar(terminal / "config_testes", terminal / "MQL5" / "Profiles" / "Tester", "reports\\" + t.id());
  auto p = plataforma::sistema().abrir(
      {{(terminal / "terminal64.exe").string(), "/portable", "/config:" + ini.string()}, terminal});
  ASSERT_EQ(p->esperar(60), 0);
  fs::path destino = d / "dados/relatorios/S" / (t.id() + ".htm");
  // A rename does not create directories, so the destination folder has to exist first.
  fs::create_directories(destino.parent_path());
  fs::rename(terminal / "reports" / (t.id() + ".htm"), destino);
  // The report is moved before the test is concluded, so the path stored in the queue already
  // points to an existing file when `sincronizar` tallies it.
  fila.concluir(*r, destino.string());
  ASSERT_EQ(apuracao::sincronizar(fila, bib).guardados, 1);

  const auto tabela = bib.buscar("", "", "S");
  ASSERT_EQ(tabela.linhas.size(), 1u);
  const Json& linha = tabela.linhas[0];
  // This test writes no filtro.json, and the verdict below still quotes the minimum of 200 trades.
  const Json regras = biblioteca::regras(d / "dados/filtro.json");
  const auto pontos = explicar::diagnostico(linha, biblioteca::regras_da_linha(linha, regras));
  ASSERT_GE(pontos.size(), 3u);
  EXPECT_EQ(pontos.front()["titulo"], "Não passa no seu filtro");  // a handful of trades
  // Only the start is compared, since a small report may break further rules and add more reasons
  // after the first.
  EXPECT_EQ(pontos.front()["texto"].get<std::string>().rfind("Numero de trades abaixo de 200", 0), 0u);
  EXPECT_EQ(pontos[1]["titulo"], "Poucos trades");

  // The model repeats the points' own texts: every number is accounted for.
  std::string eco;
  for (const Json& ponto : pontos) eco += ponto["texto"].get<std::string>() + " ";
  apoio::Ollama ollama(Json{{"tags", {{"modelos", {"qwen3:32b"}}}}, {"chat", {{"resposta", eco}}}});
  apoio::IaEm e(ollama.endereco());
  // With no model name given, the one installed on the server is used, as the next line confirms.
  Json res = ia_local::explicar("RoboA", pontos);
  EXPECT_EQ(res["modelo"], "qwen3:32b");
  // The echo ends in a space and may hold characters that cleaning removes, so the expected text
  // goes through `limpar_texto` as well.
  EXPECT_EQ(res["texto"], ia_local::limpar_texto(eco));
}
