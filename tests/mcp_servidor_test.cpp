// The MCP line server: framing, methods, error replies and tool results.
#include "quorvex/mcp_servidor.hpp"

#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "apoio/captura_log.hpp"
#include "quorvex/erros.hpp"

using namespace quorvex;
using mcp_servidor::Servidor;

namespace {

// A request error that is no value error: only the server's recogniser
// tells it apart.
struct PedidoRuim : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Each test gets its own fixture. The server built here holds lambdas that capture `this`, so it
// must not outlive the fixture, and what the tools record can be read after the server is gone.
struct LinhaMcp : ::testing::Test {
  // The gate reads this on every check instead of copying it, so a test can turn it around between
  // two requests.
  bool aceito = true;
  // What the body of `eco` was called with, in call order. It belongs to the fixture, so it adds
  // up over every server a test builds; an empty list proves that no call of `eco` ran.
  std::vector<Json> recebidos;

  Servidor servidor() {
    // The order counts: `ListaEChamada` compares the whole `tools/list` reply as text, with the
    // tools in this order.
    std::vector<mcp_servidor::Definicao> defs = {
        {"eco", "Echoes.", Json{{"x", Json{{"type", "string"}}}}, {"x"}},
        {"falha", "Fails.", Json::object(), {}},
        {"acentos", "Accents.", Json::object(), {}},
    };
    std::map<std::string, mcp_servidor::Ferramenta> corpos;
    // Records the arguments before answering, then sends them back as JSON text, so a test can
    // check both that the body ran and what it was given.
    corpos["eco"] = [this](const Json& a) {
      recebidos.push_back(a);
      return escrever_json(a);
    };
    // The argument `tipo` picks which error is thrown. A value outside the list, such as "outra",
    // ends in a plain `runtime_error`, which stands for a failure nobody foresaw.
    corpos["falha"] = [](const Json& a) -> std::string {
      const std::string k = a.value("tipo", "");
      if (k == "valor") throw ErroValor("valor ruim");
      if (k == "chave") throw ErroChave("dia");
      if (k == "tipo") throw ErroTipo("tipo ruim");
      if (k == "so") throw ErroSO("disco sumiu");
      if (k == "pedido") throw PedidoRuim("pedido ruim");
      throw std::runtime_error("quebrou");
    };
    corpos["acentos"] = [](const Json&) { return std::string("ação \"x\"\n"); };
    // A body with no entry in `defs`: it must not be listed, and calling it must give the
    // unknown-tool error. The opposite, an entry with no body, is refused by the constructor in
    // the last test.
    corpos["fora_da_tabela"] = [](const Json&) { return std::string("nunca"); };
    // The last argument is the recogniser. `PedidoRuim` and the "quebrou" error are both
    // `runtime_error`, so only this cast sends the first to a tool result and the second to an
    // internal error.
    return Servidor(mcp_servidor::Identidade{"teste", "1.0", "2025-06-18", "Use it.", "quorvex.mcp"}, defs, corpos,
                    [this]() -> std::optional<std::string> {
                      // No value lets the call through; a text stops it and becomes the text of
                      // the refused result.
                      if (aceito) return std::nullopt;
                      return std::string("Nao deu: termos");
                    },
                    [](const std::exception& e) { return dynamic_cast<const PedidoRuim*>(&e) != nullptr; });
  }

  // The lines `entrada` gets as replies.
  std::string rodar(const std::string& entrada) {
    // A new server for each input, so nothing a server remembers passes from one `rodar` to the
    // next; only `aceito` and `recebidos` do.
    auto s = servidor();
    std::istringstream in(entrada);
    std::ostringstream out;
    s.rodar(in, out);
    return out.str();
  }

  // For requests that must be answered. `linha` comes without its line end, and a notification
  // does not fit here, since it gives no reply to parse.
  Json um(const std::string& linha) {
    std::string r = rodar(linha + "\n");
    // Exactly one line end means one reply, and also that a line break inside a result was escaped
    // instead of splitting the reply in two.
    EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 1) << r;
    return ler_json(r);
  }
};

}  // namespace

TEST_F(LinhaMcp, LinhasQueNaoSaoPedidos) {
  EXPECT_EQ(rodar("\n   \r\n\t\n"), "");
  // Text that cannot be parsed has no id to give back, so the reply carries a null id.
  EXPECT_EQ(rodar("{\n"), "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32700, \"message\": \"JSON invalido\"}}\n");
  // A byte-order mark and bytes that are not UTF-8 are no JSON either.
  EXPECT_EQ(rodar("\xEF\xBB\xBF{\"id\": 1, \"method\": \"ping\"}\n\xFF\n"),
            "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32700, \"message\": \"JSON invalido\"}}\n"
            "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32700, \"message\": \"JSON invalido\"}}\n");
  // A batch is no object: one reply, nothing run.
  EXPECT_EQ(rodar("[{\"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": \"eco\"}}, {\"id\": 2, \"method\": \"ping\"}]\n"),
            "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32600, \"message\": \"pedido invalido\"}}\n");
  // The batch held a call of `eco`, which would have left a record here.
  EXPECT_TRUE(recebidos.empty());
  // These parse as JSON but are not objects, so the code is -32600 and not the -32700 of
  // unreadable text.
  for (std::string l : {"\"texto\"", "5", "true", "null"}) EXPECT_EQ(um(l)["error"]["code"], -32600) << l;
}

TEST_F(LinhaMcp, IdDecideSeHaResposta) {
  // 0 is an id; null or none is a notification: no reply, nothing run.
  EXPECT_EQ(rodar("{\"jsonrpc\": \"2.0\", \"id\": 0, \"method\": \"ping\"}\n"),
            "{\"jsonrpc\": \"2.0\", \"id\": 0, \"result\": {}}\n");
  EXPECT_EQ(rodar("{\"id\": null, \"method\": \"ping\"}\n{\"method\": \"tools/call\", \"params\": {\"name\": \"eco\"}}\n"
                  "{\"method\": \"notifications/initialized\"}\n"),
            "");
  EXPECT_TRUE(recebidos.empty());
  // The id comes back with the type it had: a text stays a text, and 1.5 is not cut to a whole
  // number.
  EXPECT_EQ(um("{\"id\": \"abc\", \"method\": \"ping\"}")["id"], "abc");
  EXPECT_EQ(um("{\"id\": 1.5, \"method\": \"ping\"}")["id"], 1.5);
  // Replies come in the order of the requests.
  EXPECT_EQ(rodar("{\"id\": 1, \"method\": \"ping\"}\n{\"id\": 2, \"method\": \"ping\"}\n"),
            "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {}}\n{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": {}}\n");
}

TEST_F(LinhaMcp, Initialize) {
  Json r = um("{\"id\": 1, \"method\": \"initialize\", \"params\": {\"protocolVersion\": \"1999-01-01\"}}");
  // The version asked for is echoed, even one the server was not set up with. Comparing the
  // written text also fixes the order of the keys.
  EXPECT_EQ(escrever_json(r["result"]),
            "{\"protocolVersion\": \"1999-01-01\", \"capabilities\": {\"tools\": {\"listChanged\": false}}, "
            "\"serverInfo\": {\"name\": \"teste\", \"version\": \"1.0\"}, \"instructions\": \"Use it.\"}");
  // A version that is missing, empty or no text gives the server's own one. Empty `params` of
  // another type ([], null, 0) count as absent, unlike the filled list further down.
  for (std::string p : {"", ", \"params\": {}", ", \"params\": {\"protocolVersion\": \"\"}",
                        ", \"params\": {\"protocolVersion\": 5}", ", \"params\": []", ", \"params\": null",
                        ", \"params\": 0"})
    EXPECT_EQ(um("{\"id\": 1, \"method\": \"initialize\"" + p + "}")["result"]["protocolVersion"], "2025-06-18") << p;
  apoio::CapturaLog log;
  // A list with something in it is not taken as absent: the failure becomes an internal error that
  // keeps the request's id, and is logged once with the method's name.
  r = um("{\"id\": 7, \"method\": \"initialize\", \"params\": [1]}");
  EXPECT_EQ(r["id"], 7);
  EXPECT_EQ(r["error"]["code"], -32603);
  EXPECT_EQ(r["error"]["message"].get<std::string>().rfind("erro interno: ", 0), 0u);
  EXPECT_EQ(log.contar("mcp: erro em initialize: "), 1);
}

TEST_F(LinhaMcp, MetodosDesconhecidos) {
  EXPECT_EQ(escrever_json(um("{\"id\": 1, \"method\": \"resources/list\"}")),
            "{\"jsonrpc\": \"2.0\", \"id\": 1, \"error\": {\"code\": -32601, \"message\": \"metodo nao suportado: "
            "resources/list\"}}");
  // A missing method is reported as None, names are matched by exact case, and a method that is no
  // text is shown as its JSON.
  EXPECT_EQ(um("{\"id\": 1}")["error"]["message"], "metodo nao suportado: None");
  EXPECT_EQ(um("{\"id\": 1, \"method\": \"PING\"}")["error"]["message"], "metodo nao suportado: PING");
  EXPECT_EQ(um("{\"id\": 1, \"method\": 5}")["error"]["message"], "metodo nao suportado: 5");
}

TEST_F(LinhaMcp, ListaEChamada) {
  aceito = false;  // the gate holds only tool calls
  // The gate is closed and the list still comes, whole, whatever the cursor says.
  Json lista = um("{\"id\": 1, \"method\": \"tools/list\", \"params\": {\"cursor\": \"x\"}}")["result"]["tools"];
  EXPECT_EQ(escrever_json(lista),
            "[{\"name\": \"eco\", \"description\": \"Echoes.\", \"inputSchema\": {\"type\": \"object\", \"properties\": "
            "{\"x\": {\"type\": \"string\"}}, \"required\": [\"x\"]}}, {\"name\": \"falha\", \"description\": "
            "\"Fails.\", \"inputSchema\": {\"type\": \"object\", \"properties\": {}, \"required\": []}}, {\"name\": "
            "\"acentos\", \"description\": \"Accents.\", \"inputSchema\": {\"type\": \"object\", \"properties\": {}, "
            "\"required\": []}}]");
  // A refusal by the gate is a normal result with `isError` true, not a JSON-RPC error, and it
  // comes before the body runs.
  Json r = um("{\"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": \"eco\"}}");
  EXPECT_EQ(escrever_json(r["result"]), "{\"content\": [{\"type\": \"text\", \"text\": \"Nao deu: termos\"}], \"isError\": true}");
  EXPECT_TRUE(recebidos.empty());
  aceito = true;

  // Arguments: absent or empty is {}; anything else but an object is refused.
  for (std::string a : {"", ", \"arguments\": null", ", \"arguments\": []", ", \"arguments\": \"\"", ", \"arguments\": 0"})
    EXPECT_EQ(um("{\"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": \"eco\"" + a + "}}")["result"]["content"][0]["text"],
              "{}")
        << a;
  EXPECT_EQ(um("{\"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": \"eco\", \"arguments\": {\"x\": 1}}}")
                ["result"]["content"][0]["text"],
            "{\"x\": 1}");
  // All of these end in -32602 with the same wording, even the first, where the tool exists and
  // only its arguments are of the wrong kind.
  struct Caso {
    std::string params;
    std::string mensagem;
  } casos[] = {
      {"{\"name\": \"eco\", \"arguments\": [1]}", "ferramenta desconhecida: eco"},
      {"{\"name\": \"fora_da_tabela\"}", "ferramenta desconhecida: fora_da_tabela"},
      {"{\"name\": \"ECO\"}", "ferramenta desconhecida: ECO"},
      {"{}", "ferramenta desconhecida: None"},
      {"{\"name\": 5}", "ferramenta desconhecida: 5"},
  };
  for (const auto& c : casos) {
    Json e = um("{\"id\": 3, \"method\": \"tools/call\", \"params\": " + c.params + "}");
    EXPECT_EQ(e["error"]["code"], -32602) << c.params;
    EXPECT_EQ(e["error"]["message"], c.mensagem) << c.params;
  }
  // A name that is a list cannot even be looked up: an internal error.
  EXPECT_EQ(um("{\"id\": 3, \"method\": \"tools/call\", \"params\": {\"name\": [\"eco\"]}}")["error"]["code"], -32603);
  // Five calls with absent or empty arguments plus the one with {"x": 1} make 6; none of the
  // refused calls reached the body.
  EXPECT_EQ(recebidos.size(), 6u);
}

// Failures a tool may foresee come back as results with `isError` true and the prefix "Nao deu: ";
// any other becomes error -32603. The key error's text arrives with quotes around the key.
TEST_F(LinhaMcp, FalhasDasFerramentas) {
  struct Caso {
    std::string tipo;
    std::string texto;  // empty: the internal error
  } casos[] = {{"valor", "Nao deu: valor ruim"}, {"chave", "Nao deu: 'dia'"}, {"tipo", "Nao deu: tipo ruim"},
               {"so", "Nao deu: disco sumiu"},    {"pedido", "Nao deu: pedido ruim"}, {"outra", ""}};
  for (const auto& c : casos) {
    // Made anew for each case, so the counts below see only that case's log lines.
    apoio::CapturaLog log;
    Json r = um("{\"id\": 9, \"method\": \"tools/call\", \"params\": {\"name\": \"falha\", \"arguments\": {\"tipo\": \"" +
                c.tipo + "\"}}}");
    if (c.texto.empty()) {
      EXPECT_EQ(escrever_json(r), "{\"jsonrpc\": \"2.0\", \"id\": 9, \"error\": {\"code\": -32603, \"message\": \"erro "
                                  "interno: quebrou\"}}");
      EXPECT_TRUE(log.tem_linha("mcp: erro em tools/call: quebrou"));
    } else {
      EXPECT_EQ(r["result"]["isError"], true) << c.tipo;
      EXPECT_EQ(r["result"]["content"][0]["text"], c.texto) << c.tipo;
      // A foreseen failure is an answer, not a fault of the server, so it leaves no error line in
      // the log.
      EXPECT_EQ(log.contar("mcp: erro"), 0);
    }
  }
}

// Accented letters go out as raw UTF-8, while the quotes and the line break are escaped; a raw
// line break would end the reply's line too soon.
TEST_F(LinhaMcp, SaidaEmUtf8SemEscapes) {
  EXPECT_EQ(rodar("{\"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": \"acentos\"}}\n"),
            "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {\"content\": [{\"type\": \"text\", \"text\": \"ação "
            "\\\"x\\\"\\n\"}], \"isError\": false}}\n");
}

TEST_F(LinhaMcp, CanalFechadoEncerraOLaco) {
  auto s = servidor();
  std::istringstream in("{\"id\": 1, \"method\": \"ping\"}\n{\"id\": 2, \"method\": \"ping\"}\n");
  std::ostringstream out;
  // The output is broken before the first reply, so `rodar` must leave with an error instead of
  // going on through the requests with nobody to read the answers.
  out.setstate(std::ios::badbit);
  EXPECT_THROW(s.rodar(in, out), ErroSO);
}

TEST(McpServidor, TabelaSemCorpoEErroDeUso) {
  EXPECT_THROW(Servidor(mcp_servidor::Identidade{}, {{"a", "", Json::object(), {}}}, {}), ErroArgumento);
  // The id is placed in the reply as given, here a text.
  EXPECT_EQ(escrever_json(mcp_servidor::_erro("x", -32600, "y")),
            "{\"jsonrpc\": \"2.0\", \"id\": \"x\", \"error\": {\"code\": -32600, \"message\": \"y\"}}");
}
