// The MCP line server: framing, methods, error replies and tool results; and
// the program's AI tool server on it: catalogue, answer texts, terms gate and
// the tools over a real program folder.
#include "quorvex/mcp/mcp_servidor.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/captura_log.hpp"
#include "quorvex/nucleo/config.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/resultados/biblioteca.hpp"
#include "quorvex/servicos/acoes.hpp"
#include "quorvex/servicos/termos.hpp"
#include "quorvex/testes/fila.hpp"
#include "quorvex/testes/teste.hpp"
#include "quorvex/web/tela.hpp"

using namespace quorvex;
using mcp_servidor::Servidor;

namespace {

// A request error that is no value error: only the server's recogniser
// tells it apart.
struct PedidoRuim : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Each call of rodar builds a new Servidor, but the fixture's two fields outlive it. A test can
// therefore send several inputs through separate servers and still see one running record of what
// the eco tool received.
struct LinhaMcp : ::testing::Test {
  // The gate lambda reads this field at call time through the captured this, so a test may flip it
  // between calls. False makes the gate return its refusal text.
  bool aceito = true;
  // Filled by the eco body alone, in call order. An empty vector after a tools/call that names eco
  // shows that the request was turned away before the body ran.
  std::vector<Json> recebidos;

  // The bodies and the gate capture this, so the returned server must not outlive the fixture. The
  // three definitions and the map of bodies are joined by name, and the order of the definitions
  // is the order tools/list must report.
  Servidor servidor() {
    std::vector<mcp_servidor::Definicao> defs = {
        {"eco", "Echoes.", Json{{"x", Json{{"type", "string"}}}}, {"x"}},
        {"falha", "Fails.", Json::object(), {}},
        {"acentos", "Accents.", Json::object(), {}},
    };
    std::map<std::string, mcp_servidor::Ferramenta> corpos;
    // Returning the received arguments as JSON text lets a test see what the server made of them,
    // for instance {} for a missing arguments member.
    corpos["eco"] = [this](const Json& a) {
      recebidos.push_back(a);
      return escrever_json(a);
    };
    // The tipo argument selects the exception class, so one tool covers the whole error mapping.
    // With no tipo, or one not listed, value() gives a text that matches no branch and the plain
    // runtime_error is thrown.
    corpos["falha"] = [](const Json& a) -> std::string {
      const std::string k = a.value("tipo", "");
      if (k == "valor") throw ErroValor("valor ruim");
      if (k == "chave") throw ErroChave("dia");
      if (k == "tipo") throw ErroTipo("tipo ruim");
      if (k == "so") throw ErroSO("disco sumiu");
      if (k == "pedido") throw PedidoRuim("pedido ruim");
      throw std::runtime_error("quebrou");
    };
    // The answer mixes accented letters, quotes and a line break, the three things the writer must
    // treat differently: letters go out as they are, the other two are escaped.
    corpos["acentos"] = [](const Json&) { return std::string("ação \"x\"\n"); };
    // A body with no matching definition is accepted by the constructor but cannot be reached:
    // ListaEChamada expects its name to be answered as an unknown tool.
    corpos["fora_da_tabela"] = [](const Json&) { return std::string("nunca"); };
    // The third identity text is the protocol version answered when the client names none, and the
    // fourth goes out as instructions. The gate and the recogniser come last; the recogniser turns
    // a PedidoRuim, which would otherwise count as an internal failure, into a tool result.
    return Servidor(mcp_servidor::Identidade{"teste", "1.0", "2025-06-18", "Use it.", "quorvex.mcp"}, defs, corpos,
                    [this]() -> std::optional<std::string> {
                      // No value means the call may go on. A text stops it and becomes the tool's
                      // answer with isError true, not a JSON-RPC error.
                      if (aceito) return std::nullopt;
                      return std::string("Nao deu: termos");
                    },
                    [](const std::exception& e) { return dynamic_cast<const PedidoRuim*>(&e) != nullptr; });
  }

  // The lines `entrada` gets as replies.
  std::string rodar(const std::string& entrada) {
    // String streams stand in for standard input and output, so the loop ends when the text runs
    // out and the whole output can be compared byte for byte.
    auto s = servidor();
    std::istringstream in(entrada);
    std::ostringstream out;
    s.rodar(in, out);
    return out.str();
  }

  // For one request that must get one reply. The newline is added here, so the line is passed
  // without it. A notification does not fit: it produces no line, and there would be nothing to
  // parse.
  Json um(const std::string& linha) {
    std::string r = rodar(linha + "\n");
    // Counting newlines checks the framing as well as the content: a reply broken over two lines,
    // or two replies to one request, would show here.
    EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 1) << r;
    return ler_json(r);
  }
};

}  // namespace

// Three outcomes are kept apart: blank lines are skipped without a reply, unreadable text gives
// -32700, and readable JSON of the wrong shape gives -32600. In the last two the id is null, since
// none could be taken from the line.
TEST_F(LinhaMcp, LinhasQueNaoSaoPedidos) {
  EXPECT_EQ(rodar("\n   \r\n\t\n"), "");
  EXPECT_EQ(rodar("{\n"), "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32700, \"message\": \"JSON invalido\"}}\n");
  // A byte-order mark and bytes that are not UTF-8 are no JSON either.
  EXPECT_EQ(rodar("\xEF\xBB\xBF{\"id\": 1, \"method\": \"ping\"}\n\xFF\n"),
            "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32700, \"message\": \"JSON invalido\"}}\n"
            "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32700, \"message\": \"JSON invalido\"}}\n");
  // A batch is no object: one reply, nothing run.
  EXPECT_EQ(rodar("[{\"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": \"eco\"}}, {\"id\": 2, \"method\": \"ping\"}]\n"),
            "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32600, \"message\": \"pedido invalido\"}}\n");
  // The batch held a valid eco call, so an empty record shows that the array was refused whole and
  // its members were not run one by one.
  EXPECT_TRUE(recebidos.empty());
  // These lines are valid JSON but no objects, so they must get the invalid-request code and not
  // the parse error.
  for (std::string l : {"\"texto\"", "5", "true", "null"}) EXPECT_EQ(um(l)["error"]["code"], -32600) << l;
}

TEST_F(LinhaMcp, IdDecideSeHaResposta) {
  // 0 is an id; null or none is a notification: no reply, nothing run.
  EXPECT_EQ(rodar("{\"jsonrpc\": \"2.0\", \"id\": 0, \"method\": \"ping\"}\n"),
            "{\"jsonrpc\": \"2.0\", \"id\": 0, \"result\": {}}\n");
  // Three ways of having no reply: an explicit null id, a missing id on a tool call, and a regular
  // notification. The first would get a reply if null were merely echoed like other ids.
  EXPECT_EQ(rodar("{\"id\": null, \"method\": \"ping\"}\n{\"method\": \"tools/call\", \"params\": {\"name\": \"eco\"}}\n"
                  "{\"method\": \"notifications/initialized\"}\n"),
            "");
  // The eco call without an id was dropped, not run silently: its body left no trace.
  EXPECT_TRUE(recebidos.empty());
  // The id comes back with its JSON type kept: a text stays a text and a fraction is not cut to an
  // integer.
  EXPECT_EQ(um("{\"id\": \"abc\", \"method\": \"ping\"}")["id"], "abc");
  EXPECT_EQ(um("{\"id\": 1.5, \"method\": \"ping\"}")["id"], 1.5);
  // Replies come in the order of the requests.
  EXPECT_EQ(rodar("{\"id\": 1, \"method\": \"ping\"}\n{\"id\": 2, \"method\": \"ping\"}\n"),
            "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {}}\n{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": {}}\n");
}

TEST_F(LinhaMcp, Initialize) {
  // The version asked for is echoed as it stands, even one that differs from the server's own
  // 2025-06-18; there is no negotiation.
  Json r = um("{\"id\": 1, \"method\": \"initialize\", \"params\": {\"protocolVersion\": \"1999-01-01\"}}");
  EXPECT_EQ(escrever_json(r["result"]),
            "{\"protocolVersion\": \"1999-01-01\", \"capabilities\": {\"tools\": {\"listChanged\": false}}, "
            "\"serverInfo\": {\"name\": \"teste\", \"version\": \"1.0\"}, \"instructions\": \"Use it.\"}");
  // Without a usable version the server answers its own. That covers an empty text, a number, and
  // params that are missing, null, zero or an empty array, all of which count as no params.
  for (std::string p : {"", ", \"params\": {}", ", \"params\": {\"protocolVersion\": \"\"}",
                        ", \"params\": {\"protocolVersion\": 5}", ", \"params\": []", ", \"params\": null",
                        ", \"params\": 0"})
    EXPECT_EQ(um("{\"id\": 1, \"method\": \"initialize\"" + p + "}")["result"]["protocolVersion"], "2025-06-18") << p;
  // The capture must exist before the request is sent, as it has to see the line logged while the
  // failure is handled.
  apoio::CapturaLog log;
  // A non-empty array is not taken as empty params, so looking up a member in it fails. The reply
  // is an internal error that still carries the id 7, so the client can match it.
  r = um("{\"id\": 7, \"method\": \"initialize\", \"params\": [1]}");
  EXPECT_EQ(r["id"], 7);
  EXPECT_EQ(r["error"]["code"], -32603);
  // Just the fixed prefix is compared. rfind with position 0 returns 0 when the text starts with
  // it, and the reason that follows is left free.
  EXPECT_EQ(r["error"]["message"].get<std::string>().rfind("erro interno: ", 0), 0u);
  EXPECT_EQ(log.contar("mcp: erro em initialize: "), 1);
}

TEST_F(LinhaMcp, MetodosDesconhecidos) {
  EXPECT_EQ(escrever_json(um("{\"id\": 1, \"method\": \"resources/list\"}")),
            "{\"jsonrpc\": \"2.0\", \"id\": 1, \"error\": {\"code\": -32601, \"message\": \"metodo nao suportado: "
            "resources/list\"}}");
  // A missing method is reported as None, and the reply is the unsupported-method one, not -32600:
  // an object with an id counts as a request.
  EXPECT_EQ(um("{\"id\": 1}")["error"]["message"], "metodo nao suportado: None");
  // Method names are matched with letter case, so PING is not ping.
  EXPECT_EQ(um("{\"id\": 1, \"method\": \"PING\"}")["error"]["message"], "metodo nao suportado: PING");
  // A method that is no text is not an invalid request either: its value is written into the
  // message.
  EXPECT_EQ(um("{\"id\": 1, \"method\": 5}")["error"]["message"], "metodo nao suportado: 5");
}

// Follows the gate through closed and open states, then the argument rules and the refusals. The
// counts at the end depend on the eco calls made along the way, so adding one here changes the
// last expectation.
TEST_F(LinhaMcp, ListaEChamada) {
  aceito = false;  // the gate holds only tool calls
  // The cursor is ignored: the whole list comes back at once, with the gate still closed.
  Json lista = um("{\"id\": 1, \"method\": \"tools/list\", \"params\": {\"cursor\": \"x\"}}")["result"]["tools"];
  EXPECT_EQ(escrever_json(lista),
            "[{\"name\": \"eco\", \"description\": \"Echoes.\", \"inputSchema\": {\"type\": \"object\", \"properties\": "
            "{\"x\": {\"type\": \"string\"}}, \"required\": [\"x\"]}}, {\"name\": \"falha\", \"description\": "
            "\"Fails.\", \"inputSchema\": {\"type\": \"object\", \"properties\": {}, \"required\": []}}, {\"name\": "
            "\"acentos\", \"description\": \"Accents.\", \"inputSchema\": {\"type\": \"object\", \"properties\": {}, "
            "\"required\": []}}]");
  // A closed gate gives a normal result marked isError, which the client's model can read and pass
  // on, where a JSON-RPC error would signal a broken request.
  Json r = um("{\"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": \"eco\"}}");
  EXPECT_EQ(escrever_json(r["result"]), "{\"content\": [{\"type\": \"text\", \"text\": \"Nao deu: termos\"}], \"isError\": true}");
  EXPECT_TRUE(recebidos.empty());
  // Opens the gate for the rest of the test; the servers built from here on read the new value.
  aceito = true;

  // Arguments: absent or empty is {}; anything else but an object is refused.
  for (std::string a : {"", ", \"arguments\": null", ", \"arguments\": []", ", \"arguments\": \"\"", ", \"arguments\": 0"})
    EXPECT_EQ(um("{\"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": \"eco\"" + a + "}}")["result"]["content"][0]["text"],
              "{}")
        << a;
  EXPECT_EQ(um("{\"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": \"eco\", \"arguments\": {\"x\": 1}}}")
                ["result"]["content"][0]["text"],
            "{\"x\": 1}");
  // Calls answered with -32602. The first shows that a good name with a non-empty array as
  // arguments gets the same message as an unknown name. The others cover a body without a
  // definition, letter case, a missing name and a numeric name.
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
  // Five calls with empty arguments plus the one with x = 1 make six. The gated call, the refused
  // cases and the list name added nothing, so none of them reached the body.
  EXPECT_EQ(recebidos.size(), 6u);
}

// Separates failures meant for the user from broken code. The known error classes and the
// recognised PedidoRuim become tool results starting with "Nao deu: "; an exception of another
// kind becomes the internal error -32603 and is logged.
TEST_F(LinhaMcp, FalhasDasFerramentas) {
  // The key error is the odd one: its text shows the key in quotes, so ErroChave("dia") reads
  // 'dia' in the answer, while the others give their message unchanged.
  struct Caso {
    std::string tipo;
    std::string texto;  // empty: the internal error
  } casos[] = {{"valor", "Nao deu: valor ruim"}, {"chave", "Nao deu: 'dia'"}, {"tipo", "Nao deu: tipo ruim"},
               {"so", "Nao deu: disco sumiu"},    {"pedido", "Nao deu: pedido ruim"}, {"outra", ""}};
  for (const auto& c : casos) {
    // Declared inside the loop, so the log counts below belong to this case alone and a line from
    // an earlier case cannot satisfy or spoil them.
    apoio::CapturaLog log;
    Json r = um("{\"id\": 9, \"method\": \"tools/call\", \"params\": {\"name\": \"falha\", \"arguments\": {\"tipo\": \"" +
                c.tipo + "\"}}}");
    if (c.texto.empty()) {
      // A plain runtime_error is not recognised, so its message goes out behind "erro interno: "
      // at the JSON-RPC level, with the request's id kept.
      EXPECT_EQ(escrever_json(r), "{\"jsonrpc\": \"2.0\", \"id\": 9, \"error\": {\"code\": -32603, \"message\": \"erro "
                                  "interno: quebrou\"}}");
      EXPECT_TRUE(log.tem_linha("mcp: erro em tools/call: quebrou"));
    } else {
      EXPECT_EQ(r["result"]["isError"], true) << c.tipo;
      EXPECT_EQ(r["result"]["content"][0]["text"], c.texto) << c.tipo;
      // An expected refusal must not leave an error line in the log.
      EXPECT_EQ(log.contar("mcp: erro"), 0);
    }
  }
}

TEST_F(LinhaMcp, IdSemFormaEmJsonEhPedidoInvalido) {
  // Echoed back, these ids would make a line no JSON parser reads.
  for (const char* id : {"NaN", "Infinity", "-Infinity", "1e400", "-1e999"}) {
    // 1e400 and -1e999 are beyond the range of a double, so they end up in the same class as the
    // written infinities. The reply uses a null id because the given one cannot be written back.
    EXPECT_EQ(rodar(std::string("{\"id\": ") + id + ", \"method\": \"tools/call\", \"params\": {\"name\": \"eco\"}}\n"),
              "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32600, \"message\": \"pedido invalido\"}}\n")
        << id;
  }
  // The request is refused on its id before the tool is looked at: the eco call did not run.
  EXPECT_TRUE(recebidos.empty());
  // The counterpart of 1e400: large but within a double's range, so it is a normal id and comes
  // back equal.
  EXPECT_EQ(um("{\"id\": 1e300, \"method\": \"ping\"}")["id"], 1e300);
}

// The byte sequences differ on purpose: a lone 0xFF, a lead byte followed by an ASCII letter, and
// an encoded surrogate (ED A0 80), which has the shape of a three-byte character but is not
// allowed in UTF-8. The last request shows the loop still running.
TEST_F(LinhaMcp, TextoQueNaoEhUtf8NaoEncerraOLaco) {
  // In an id, a method or an argument: the line is unreadable, and the next
  // one is answered.
  EXPECT_EQ(rodar("{\"jsonrpc\": \"2.0\", \"id\": \"\xff\", \"method\": \"ping\"}\n"
                  "{\"id\": 1, \"method\": \"pi\xc3ng\"}\n"
                  "{\"id\": 2, \"method\": \"tools/call\", \"params\": {\"name\": \"eco\", \"arguments\": {\"x\": \"\xed\xa0\x80\"}}}\n"
                  "{\"id\": 3, \"method\": \"ping\"}\n"),
            "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32700, \"message\": \"JSON invalido\"}}\n"
            "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32700, \"message\": \"JSON invalido\"}}\n"
            "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32700, \"message\": \"JSON invalido\"}}\n"
            "{\"jsonrpc\": \"2.0\", \"id\": 3, \"result\": {}}\n");
  EXPECT_TRUE(recebidos.empty());
  // A tool answer that cannot be written (a name read from the disk): the
  // reason, for the same id.
  Servidor s(mcp_servidor::Identidade{"teste", "1.0", "2025-06-18", "Use it.", "quorvex.mcp"},
             {{"bytes", "Bytes.", Json::object(), {}}},
             {{"bytes", [](const Json&) { return std::string("nome \xff do disco"); }}});
  // responder takes one line and returns the reply without the closing newline, so the stream loop
  // is not involved. The failure arises when the answer is written, after the tool succeeded, and
  // must still give a reply: a client waiting for id 4 would otherwise hang.
  EXPECT_EQ(s.responder("{\"id\": 4, \"method\": \"tools/call\", \"params\": {\"name\": \"bytes\"}}"),
            "{\"jsonrpc\": \"2.0\", \"id\": 4, \"error\": {\"code\": -32603, \"message\": \"erro interno: texto nao "
            "esta em UTF-8 valido\"}}");
}

TEST_F(LinhaMcp, SaidaEmUtf8SemEscapes) {
  EXPECT_EQ(rodar("{\"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": \"acentos\"}}\n"),
            "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {\"content\": [{\"type\": \"text\", \"text\": \"ação "
            "\\\"x\\\"\\n\"}], \"isError\": false}}\n");
}

TEST_F(LinhaMcp, CanalFechadoEncerraOLaco) {
  auto s = servidor();
  std::istringstream in("{\"id\": 1, \"method\": \"ping\"}\n{\"id\": 2, \"method\": \"ping\"}\n");
  std::ostringstream out;
  // With badbit set the stream refuses writes, as a closed pipe would, so the first reply cannot
  // go out.
  out.setstate(std::ios::badbit);
  // The loop reports the loss by throwing ErroSO and does not go on answering requests whose
  // replies nobody can receive.
  EXPECT_THROW(s.rodar(in, out), ErroSO);
}

TEST(McpServidor, TabelaSemCorpoEErroDeUso) {
  // A definition without a body is refused when the server is built, not at the first call. The
  // opposite case, a body without a definition, is let through, as servidor() relies on.
  EXPECT_THROW(Servidor(mcp_servidor::Identidade{}, {{"a", "", Json::object(), {}}}, {}), ErroArgumento);
  // The id is a JSON value put in as given, and the members keep the fixed order jsonrpc, id,
  // error that the exact text comparisons in these tests need.
  EXPECT_EQ(escrever_json(mcp_servidor::_erro("x", -32600, "y")),
            "{\"jsonrpc\": \"2.0\", \"id\": \"x\", \"error\": {\"code\": -32600, \"message\": \"y\"}}");
}

// ===========================================================================
// Both servers of the program over their real standard input and output

namespace {

/// Whether `linha` is strict JSON (RFC 8259): UTF-8, and no number that
/// only the system's own files write (NaN, Infinity, out of range).
bool json_estrito(const std::string& linha) {
  // Two checks are needed: ler_json throws ErroValor for unreadable text but accepts NaN, Infinity
  // and overflowing numbers, which finito_json then rejects.
  try {
    return finito_json(ler_json(linha));
  } catch (const ErroValor&) {
    return false;
  }
}

}  // namespace

// Runs the real program as a child process in both of its server roles, with the same lines and
// the same expected replies. This covers what string streams cannot: the process's own input and
// output, and its exit status.
TEST(McpPrograma, NenhumaLinhaEncerraOsServidores) {
  apoio::PastaTemporaria raiz;
  apoio::PastaTemporaria companheiro;
  apoio::escrever(raiz / "agente.json", "{}");
  // The two names end like the error codes they hold, -32700 and -32600. Both replies have a null
  // id.
  const std::string nulo_700 = R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "JSON invalido"}})";
  const std::string nulo_600 = R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "pedido invalido"}})";
  struct Caso {
    std::string linha;
    std::string resposta;
  };
  // Good requests stand among the bad ones and at the end: the closing ping with id "fim" is
  // answered only if no earlier line ended the loop. The tools/call carries invalid bytes, so
  // neither role gets as far as looking for a tool.
  const std::vector<Caso> casos = {
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"ping\"}", nulo_700},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc": "2.0", "id": 1, "result": {}})"},
      {R"({"jsonrpc":"2.0","id":NaN,"method":"ping"})", nulo_600},
      {R"({"jsonrpc":"2.0","id":Infinity,"method":"ping"})", nulo_600},
      {R"({"jsonrpc":"2.0","id":-Infinity,"method":"tools/list"})", nulo_600},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", nulo_600},
      {"{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"x\",\"arguments\":{\"f\":\"\xc3(\"}}}",
       nulo_700},
      {"\xff\xfe{}", nulo_700},
      {"{\"id\": 5, \"method\": \"\xe9\"}", nulo_700},
      {R"({"jsonrpc":"2.0","id":"fim","method":"ping"})", R"({"jsonrpc": "2.0", "id": "fim", "result": {}})"},
  };
  // All lines go in as one input and all replies are compared as one text, so a missing, extra or
  // misplaced reply fails the test even when the others are right.
  std::string entrada, esperado;
  for (const auto& c : casos) {
    entrada += c.linha + "\n";
    esperado += c.resposta + "\n";
  }
  // Each role gets a temporary folder of its own through its environment variable, so neither run
  // touches real data or the other's files.
  const std::vector<std::pair<std::string, apoio::Ambiente>> papeis = {
      {"mcp", {{"TARVELON_RAIZ", plataforma::texto_utf8(raiz.caminho())}}},
      {"corvath-mcp", {{"CORVATH_PASTA", plataforma::texto_utf8(companheiro.caminho())}}},
  };
  for (const auto& [papel, ambiente] : papeis) {
    // The input ends after the last line; the server must take that as the normal end and exit
    // with status 0. The error output is shown when an expectation fails.
    const auto r = apoio::executar_com_entrada({apoio::programa().string(), papel}, entrada, ambiente);
    EXPECT_EQ(r.status, 0) << papel << ": " << r.erro;
    EXPECT_EQ(r.saida, esperado) << papel << ": " << r.erro;
    // Splitting leaves an empty piece after the final newline, which is no reply and is skipped.
    for (const std::string& l : dividir(r.saida, "\n"))
      if (!l.empty()) {
        EXPECT_TRUE(json_estrito(l)) << papel << ": " << l;
      }
  }
}

// ===========================================================================
// The program's AI tool server

namespace {

namespace fs = std::filesystem;
using mcp_servidor::Ferramentas;

// Returns the keys in iteration order. The schema tests compare that order as well as the names,
// because the catalogue's text is sent to the client exactly in it.
std::vector<std::string> chaves(const Json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

const double INF = std::numeric_limits<double>::infinity();

}  // namespace

// Pins the published catalogue. Clients see these names, descriptions and schemas, so a change of
// order, wording or required arguments fails here.
TEST(Catalogo, QuatorzeFerramentasNaOrdem) {
  const Json l = mcp_servidor::lista_ferramentas();
  std::vector<std::string> nomes;
  for (const Json& e : l) nomes.push_back(e["name"]);
  EXPECT_EQ(nomes, (std::vector<std::string>{"situacao", "robos", "aprovados", "reprovados", "explicar_teste",
                                             "testes_de_partida", "parametros", "walk_forward", "testar_robos",
                                             "otimizar", "escolher_por_janela", "confirmar_melhores", "seguir_etapa",
                                             "iniciar_agente"}));
  EXPECT_EQ(escrever_json(l[0]),
            "{\"name\": \"situacao\", \"description\": \"Tarvelon status: agent running or stopped, batches in the "
            "queue and what finished in the last 48 h.\", \"inputSchema\": {\"type\": \"object\", \"properties\": {}, "
            "\"required\": []}}");
  EXPECT_EQ(escrever_json(l[1]["inputSchema"]),
            "{\"type\": \"object\", \"properties\": {\"filtro\": {\"type\": \"string\", \"description\": \"part of the "
            "name\"}, \"limite\": {\"type\": \"integer\"}}, \"required\": []}");
  EXPECT_EQ(escrever_json(l[8]["inputSchema"]["properties"]["robos"]),
            "{\"type\": \"array\", \"items\": {\"type\": \"string\"}}");
  // Braces around plain texts build a JSON array, here ["robos", "bateria"], while the pairs used
  // for inicio below build an object.
  EXPECT_EQ(l[8]["inputSchema"]["required"], (Json{"robos", "bateria"}));
  EXPECT_EQ(l[8]["inputSchema"]["properties"]["inicio"], (Json{{"type", "string"}, {"description", "date YYYY-MM-DD"}}));
  const Json& o = l[9]["inputSchema"];
  // The order is that of the whole argument list, and just the three names checked next are
  // required; the others have defaults.
  EXPECT_EQ(chaves(o["properties"]),
            (std::vector<std::string>{"base", "bateria", "tipo", "faixas", "modo", "em_etapas", "etapas", "inicio",
                                      "fim", "modelo", "deposito", "is_meses", "oos_meses", "janela"}));
  EXPECT_EQ(o["required"], (Json{"base", "bateria", "faixas"}));
  // This property has no type member because the tool takes two shapes: an object of ranges, or an
  // array of names whose ranges are then suggested.
  EXPECT_EQ(escrever_json(o["properties"]["faixas"]), "{\"description\": \"{name: [from, step, to]} or [names]\"}");
  // The window kinds the walk-forward takes.
  EXPECT_EQ(o["properties"]["janela"], (Json{{"type", "string"}, {"enum", {"movel", "ancorada"}}}));
  EXPECT_EQ(l[4]["inputSchema"]["required"], Json{"teste"});
  EXPECT_EQ(l[11]["inputSchema"]["properties"]["ticks_reais"], (Json{{"type", "boolean"}}));
  // A tool without arguments still has an empty properties object and an empty required array, so
  // the three schema keys are present throughout.
  EXPECT_EQ(l[13]["inputSchema"], (Json{{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}}));
  // Checks the shape of all entries, including those whose content is not compared above.
  for (const Json& e : l) {
    EXPECT_EQ(chaves(e), (std::vector<std::string>{"name", "description", "inputSchema"}));
    EXPECT_EQ(chaves(e["inputSchema"]), (std::vector<std::string>{"type", "properties", "required"}));
  }
}

TEST(TextosCurtos, NumerosEPercentagens) {
  // The rules for one cell: null and empty text give "-", other text that is no number stays as it
  // is, and text that reads as a number is formatted like one. Exact ties go to the even digit, so
  // 12.5 gives 12 and 13.5 gives 14. 1.005 gives 1.00 because its double lies just below the tie.
  // Minus zero loses its sign, and true is written True, not 1.
  struct Caso {
    Json v;
    int casas;
    std::string n;
  } casos[] = {
      {nullptr, 2, "-"},        {"", 2, "-"},          {"abc", 2, "abc"},      {INF, 2, "inf"},
      {"inf", 0, "inf"},        {-INF, 2, "-inf"},     {std::nan(""), 2, "nan"}, {12.0, 0, "12"},
      {12.5, 0, "12"},          {13.5, 0, "14"},       {12.0, 2, "12.00"},     {12, 0, "12"},
      {12, 2, "12.00"},         {"1.5", 2, "1.50"},    {" 2.5 ", 0, "2"},      {1.005, 2, "1.00"},
      {1234.5, 2, "1234.50"},   {35.0, 0, "35"},       {-0.0, 0, "0"},         {true, 2, "True"},
      {1e20, 0, "100000000000000000000"},
  };
  for (const auto& c : casos) EXPECT_EQ(mcp_servidor::_n(c.v, c.casas), c.n) << escrever_json(c.v) << " " << c.casas;
  // A fraction is multiplied by 100 and rounded to a whole percentage, again with ties to even:
  // 0.125 is 12.5 and gives 12%, 0.005 is 0.5 and gives 0%. Unlike _n, text that is no number
  // gives "-".
  struct Pct {
    Json v;
    std::string t;
  } pcts[] = {{nullptr, "-"}, {"", "-"}, {"x", "-"}, {0.5, "50%"}, {0.005, "0%"}, {0.025, "2%"},
              {0.015, "2%"},  {0.4567, "46%"}, {1, "100%"}, {0.125, "12%"}, {"0.5", "50%"}};
  for (const auto& c : pcts) EXPECT_EQ(mcp_servidor::_pct(c.v), c.t) << escrever_json(c.v);
}

TEST(TextosCurtos, TabelaLinhaDeResultadoEOverfit) {
  using mcp_servidor::_tabela;
  // Cells are joined by " | " and rows by a newline, with none after the last row. Callers count
  // lines by splitting, so a trailing newline would change their counts.
  EXPECT_EQ(_tabela({"a", "b"}, {{1, nullptr}, {"x", 2.5}}), "a | b\n1 | -\nx | 2.5");
  // Numbers keep their kind: 3.0 stays a float with its decimal and -2 stays an integer. The
  // exponent form starts at 1e16 and below 0.0001. An empty text leaves an empty cell, while null
  // in the table above gives "-".
  EXPECT_EQ(_tabela({"a", "b", "c", "d"}, {{3.0, true, false, 1e-05}, {1e16, 0.0001, "", -2}}),
            "a | b | c | d\n3.0 | True | False | 1e-05\n1e+16 | 0.0001 |  | -2");
  EXPECT_EQ(_tabela({"só"}, {}), "só");
  // An object in a cell is written with single quotes around keys and texts, not as JSON.
  EXPECT_EQ(_tabela({"m"}, {{Json{{"ExitAfterBars", 20}, {"TrailingStopCoef", 1.5}, {"Modo", "x"}}}}),
            "m\n{'ExitAfterBars': 20, 'TrailingStopCoef': 1.5, 'Modo': 'x'}");
  EXPECT_EQ(mcp_servidor::_forma(Json::object()), "{}");
  // _forma on its own writes None for null; the "-" comes from the table.
  EXPECT_EQ(mcp_servidor::_forma(nullptr), "None");

  // A row built from an empty object has one cell for each name in COLS, so a result without data
  // still lines up with its header.
  const std::vector<Json> vazia = mcp_servidor::_linha_res(Json::object());
  ASSERT_EQ(vazia.size(), mcp_servidor::COLS.size());
  EXPECT_EQ(_tabela(mcp_servidor::COLS, {vazia}),
            "teste | robo | bateria | trades | pf | dd | ret_dd | ret_dd_ano | acerto | empate | g_medio | p_medio | "
            "overfit (0-100)\n- | - | - | - | - | - | - | - | - | - | - | - | sem dado");
  // One row with values that show each column's rule: pf 1.456 becomes 1.46, perda_media -20.125
  // is an exact tie and becomes -20.12, acerto 0.4567 becomes 46%, and the text "inf" passes
  // through. overfit 35.4 is cut to 35 and joined with its level.
  const Json r = {{"teste", "t__1"},    {"robo", "Alpha"},       {"bateria", "B"},          {"trades", 312.0},
                  {"pf", 1.456},        {"dd", 120.5},           {"ret_dd", "inf"},         {"ret_dd_ano", 2.345},
                  {"acerto", 0.4567},   {"acerto_empate", 0.3},  {"ganho_medio", 30},       {"perda_media", -20.125},
                  {"overfit", 35.4},    {"overfit_nivel", "medio"}};
  EXPECT_EQ(_tabela({"x"}, {mcp_servidor::_linha_res(r)}),
            "x\nt__1 | Alpha | B | 312 | 1.46 | 120.50 | inf | 2.35 | 46% | 30% | 30.00 | -20.12 | 35 medio");
  // Zero is a real score and must not be mistaken for a missing one.
  EXPECT_EQ(mcp_servidor::_overfit(Json{{"overfit", 0}, {"overfit_nivel", "baixo"}}), "0 baixo");
  EXPECT_EQ(mcp_servidor::_overfit(Json{{"overfit", 35}}), "35");
  EXPECT_EQ(mcp_servidor::_overfit(Json{{"overfit", 35}, {"overfit_nivel", ""}}), "35");
  // Without a score the level is ignored: the word alto alone would look like a measurement.
  EXPECT_EQ(mcp_servidor::_overfit(Json{{"overfit", nullptr}, {"overfit_nivel", "alto"}}), "sem dado");
  EXPECT_EQ(mcp_servidor::STATUS_TEXTO.at("atencao"), "no limite");
  EXPECT_EQ(mcp_servidor::STATUS_TEXTO.at("falha"), "fraco");
}

namespace {

// The stand-in test terminal's scenario: no test time, no images.
const char* const RAPIDO = "[*]\nduracao_s=0\nimagens=0\n";

// A program folder, an App over it with `cfg`, the tools and the server.
struct ServidorTarvelon : ::testing::Test {
  // Destruction runs from the last member to the first, so the server goes before the tools it
  // uses, the tools before their App, and the App before its folder is removed. Keep this order.
  apoio::PastaTemporaria raiz;
  std::unique_ptr<tela::App> app;
  std::unique_ptr<Ferramentas> f;
  std::unique_ptr<Servidor> s;

  // App has static state shared by the tests of this process, so it is reset before and after each
  // one. The default start uses an empty configuration; a test that needs terminals calls iniciar
  // again.
  void SetUp() override {
    tela::App::reiniciar_estado();
    iniciar(Config{});
  }
  void TearDown() override { tela::App::reiniciar_estado(); }
  // May be called again within a test to change the configuration over the same folder. The server
  // and the tools are dropped first because they are built on references to the objects below
  // them, and then rebuilt in the opposite order.
  void iniciar(Config cfg) {
    s.reset();
    f.reset();
    app = std::make_unique<tela::App>(raiz.caminho(), std::move(cfg));
    f = std::make_unique<Ferramentas>(*app);
    s = std::make_unique<Servidor>(*f);
  }
  // The acceptance is recorded under the program folder, not in the App, so it holds across a
  // later call of iniciar and may be given before or after it.
  void aceitar() { termos::aceitar(raiz.caminho(), termos::VERSAO, true, "pt"); }
  /// One stand-in test terminal T1 holding the robot Tarvelon\Gerado.ex5,
  /// the settings naming it and the terms accepted: the queue's file.
  fs::path com_terminal() {
    // The terminal and its robot are put on disk before iniciar builds the App over them.
    apoio::terminal_substituto(raiz / "T1", RAPIDO);
    apoio::escrever(raiz / "T1/MQL5/Experts/Tarvelon/Gerado.ex5", "robo");
    Config cfg;
    cfg.terminais = {(raiz / "T1").string()};
    iniciar(cfg);
    aceitar();
    // Only the path is returned. Tests open it through their own Fila objects, next to the one the
    // tools use.
    return raiz / "dados/fila.db";
  }
  /// Whether the web service `servico` calls is not in this build yet (it
  /// says so in its error); any other outcome means it is there.
  static bool falta(const std::function<void()>& servico) {
    // The service is really run, so it should be passed arguments that do no harm. EXIGE passes
    // empty names: an error about them shows that the service exists.
    try {
      servico();
    } catch (const Erro& e) {
      // The decision rests on this wording in the message. If it changed, the tests would run and
      // fail where they are meant to be skipped.
      return std::string(e.what()).find("ainda nao esta disponivel") != std::string::npos;
    } catch (...) {
    }
    return false;
  }

  // Takes the full path through text lines, for tests about framing and escaping; chamar below
  // enters after the parsing.
  std::string linhas(const std::string& entrada) {
    std::istringstream in(entrada);
    std::ostringstream out;
    s->rodar(in, out);
    return out.str();
  }
  /// The tool result of one call: (isError, text); fails the test on a
  /// JSON-RPC error.
  std::pair<bool, std::string> chamar(const std::string& nome, const Json& args = Json::object()) {
    // Builds the request as a value and hands it to tratar, so no text is written or parsed. The
    // id makes it a request that must be answered.
    Json msg = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", nome}, {"arguments", args}}}};
    auto r = s->tratar(msg);
    // tratar gives no value for a message without a reply, and a reply without result is a
    // JSON-RPC error, such as an unknown tool name.
    if (!r || !r->contains("result")) {
      // ADD_FAILURE marks the test as failed without leaving it, so a pair must still be returned;
      // the caller goes on with an empty text.
      ADD_FAILURE() << nome << ": " << (r ? escrever_json(*r) : "sem resposta");
      return {true, ""};
    }
    return {(*r)["result"]["isError"].get<bool>(), (*r)["result"]["content"][0]["text"].get<std::string>()};
  }
  /// The answer of a call that must succeed.
  std::string ok(const std::string& nome, const Json& args = Json::object()) {
    // The expectation does not stop the test. If the call was refused, the refusal text is
    // returned and the later comparisons show it.
    auto [erro, t] = chamar(nome, args);
    EXPECT_FALSE(erro) << nome << " " << escrever_json(args) << ": " << t;
    return t;
  }
  /// The text of a call that must be refused.
  std::string recusa(const std::string& nome, const Json& args = Json::object()) {
    // Covers both the gate's refusal and a tool's own, which differ only in their text, so callers
    // compare it.
    auto [erro, t] = chamar(nome, args);
    EXPECT_TRUE(erro) << nome << " " << escrever_json(args) << ": " << t;
    return t;
  }
};

// The full reply line for a request with id 1 while the terms are not accepted. The sentence
// inside must match termos::RECUSA_IA, which the gate test compares directly.
const std::string TERMOS_LINHA_1 =
    "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {\"content\": [{\"type\": \"text\", \"text\": \"Nao deu: o usuario "
    "ainda nao aceitou os Termos de Uso. Peca para ele abrir a plataforma (36_PLATAFORMA.bat) e aceitar.\"}], "
    "\"isError\": true}}\n";

}  // namespace

// The tools answer through the web interface's services; a test of a tool
// whose service this build does not hold yet is skipped, naming it.
#define EXIGE(servico) \
  if (falta([&] { (void)(servico); })) GTEST_SKIP() << "servico ainda nao disponivel: " #servico

// The terms are not accepted anywhere in this test, which shows the order of the checks: an
// unknown tool and unusable arguments get -32602 before the gate is asked, while a known tool with
// null arguments gets as far as the terms refusal.
TEST_F(ServidorTarvelon, ProtocoloLinhaALinha) {
  struct Caso {
    std::string entrada;
    std::string saida;
  } casos[] = {
      {"\n  \t \r\n", ""},
      {"{\n", "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32700, \"message\": \"JSON invalido\"}}\n"},
      {"[{\"id\": 1, \"method\": \"ping\"}, {\"id\": 2, \"method\": \"ping\"}]\n",
       "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32600, \"message\": \"pedido invalido\"}}\n"},
      {"{\"id\": 0, \"method\": \"ping\"}\n", "{\"jsonrpc\": \"2.0\", \"id\": 0, \"result\": {}}\n"},
      {"{\"id\": null, \"method\": \"ping\"}\n{\"method\": \"ping\"}\n", ""},
      {"{\"id\": \"a\", \"method\": \"initialize\", \"params\": []}\n",
       "{\"jsonrpc\": \"2.0\", \"id\": \"a\", \"result\": {\"protocolVersion\": \"2025-06-18\", \"capabilities\": "
       "{\"tools\": {\"listChanged\": false}}, \"serverInfo\": {\"name\": \"tarvelon\", \"version\": \"1.0\"}, "
       "\"instructions\": \"Bulk backtesting and optimization on MetaTrader 5. Start with 'situacao'. Testing only: it "
       "never trades, deletes or cancels. Results come summarized to save tokens. Tool names, column names and results "
       "are in Portuguese: answer the user in their own language.\"}}\n"},
      {"{\"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": \"situacao\", \"arguments\": null}}\n",
       TERMOS_LINHA_1},
      {"{\"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": \"situacao\", \"arguments\": [1]}}\n",
       "{\"jsonrpc\": \"2.0\", \"id\": 1, \"error\": {\"code\": -32602, \"message\": \"ferramenta desconhecida: "
       "situacao\"}}\n"},
      {"{\"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": \"apagar_tudo\"}}\n",
       "{\"jsonrpc\": \"2.0\", \"id\": 1, \"error\": {\"code\": -32602, \"message\": \"ferramenta desconhecida: "
       "apagar_tudo\"}}\n"},
      {"{\"id\": 1, \"method\": \"resources/list\"}\n",
       "{\"jsonrpc\": \"2.0\", \"id\": 1, \"error\": {\"code\": -32601, \"message\": \"metodo nao suportado: "
       "resources/list\"}}\n"},
  };
  // All cases go through the same server, so a line that left it in a bad state would show in a
  // later case.
  for (const auto& c : casos) EXPECT_EQ(linhas(c.entrada), c.saida) << c.entrada;
  // params [1]: reading a member fails, an internal error with its log line.
  apoio::CapturaLog log;
  const std::string r = linhas("{\"id\": 5, \"method\": \"initialize\", \"params\": [1]}\n");
  EXPECT_EQ(r.rfind("{\"jsonrpc\": \"2.0\", \"id\": 5, \"error\": {\"code\": -32603, \"message\": \"erro interno: ", 0), 0u)
      << r;
  EXPECT_EQ(log.contar("mcp: erro em initialize: "), 1);
  // tools/list needs no terms; it lists the catalogue.
  Json lista = ler_json(linhas("{\"id\": 2, \"method\": \"tools/list\"}\n"));
  // Compares the list that went through text and back with the one built in memory, so the
  // catalogue survives being written and parsed.
  EXPECT_EQ(lista["result"]["tools"], mcp_servidor::lista_ferramentas());
}

TEST_F(ServidorTarvelon, TermosConferidosEmCadaChamada) {
  // Called without arguments on purpose: tools that require some still answer with the terms text,
  // so the gate stands before their own argument checks.
  for (const auto& d : mcp_servidor::DEFINICOES) {
    EXPECT_EQ(recusa(d.nome), std::string(termos::RECUSA_IA)) << d.nome;
  }
  EXPECT_FALSE(fs::exists(raiz / "dados/fila.db"));  // no tool ran
  EXPECT_FALSE(fs::exists(raiz / "dados/biblioteca.db"));
  // Placed after the first half, so the refusals are still tested in a build that lacks this
  // service. EXIGE leaves the test at this point.
  EXIGE(app->_linha_teste(""));
  // Accepted in the web interface meanwhile: the next call runs.
  aceitar();
  // Another refusal, but the tool's own: it can only appear when the gate let the call through.
  // The same server is used, so acceptance is read again at the call and not kept from its
  // construction.
  EXPECT_EQ(recusa("explicar_teste"), "Nao deu: diga qual teste");
  // An unreadable record counts as not accepted again.
  apoio::escrever(raiz / std::string(termos::ARQ), "{");
  EXPECT_EQ(recusa("explicar_teste"), std::string(termos::RECUSA_IA));
}

namespace {

/// A library row with the result columns the filter reads.
Json linha_bib(const std::string& teste, const std::string& bateria, const std::string& robo, double trades,
               double ret_dd_ano, double pf, double ret_dd, double dd) {
  // lucro is derived so that it agrees with the ratio: ret_dd 3.0 with dd 100 gives 300. The fixed
  // columns make the rows alike except for what the filter and the ranking look at.
  return Json{{"teste", teste},       {"bateria", bateria},        {"robo", robo},      {"simbolo", "EURUSD"},
              {"periodo", "H1"},      {"modelo", 1},               {"inicio", "2021.01.01"}, {"fim", "2022.12.31"},
              {"rodado_em", "2024-01-01 10:00"}, {"trades", trades}, {"lucro", ret_dd * dd}, {"pf", pf},
              {"dd", dd},             {"ret_dd", ret_dd},          {"ret_dd_ano", ret_dd_ano}, {"anos_negativos", 0}};
}

}  // namespace

TEST_F(ServidorTarvelon, RobosComFiltroELimites) {
  EXIGE(app->robos());
  Config cfg;
  // Both terminals hold the same 510 files, which must count once each. With the accented robot
  // placed in T1 alone, the total is 511, just above the 500 rows a call may show.
  for (const char* t : {"T1", "T2"}) {
    cfg.terminais.push_back((raiz / t).string());
    for (int i = 0; i < 510; ++i) {
      char nome[32];
      std::snprintf(nome, sizeof nome, "R%03d.ex5", i);
      apoio::escrever(raiz / t / "MQL5/Experts/Lote" / nome, "ex5");
    }
  }
  apoio::escrever(raiz / "T1/MQL5/Experts/Ação/Tendência.ex5", "ex5");
  // The App is rebuilt after the files exist, with both terminals in its configuration.
  iniciar(cfg);
  aceitar();
  auto linhas_de = [](const std::string& t) { return dividir(t, "\n").size(); };
  // An absent, zero, empty or false limit means the default of 50. Other values are brought into 1
  // to 500: -3 gives 1 and 1000 gives 500. The number 7.9 is cut to 7. The text "0" is not empty,
  // so it is read as 0 and raised to 1; true counts as 1.
  struct Caso {
    Json limite;
    size_t linhas;  // table rows shown
  } casos[] = {{nullptr, 50}, {0, 50}, {"", 50}, {false, 50}, {-3, 1}, {1000, 500}, {7.9, 7},
               {"20", 20},    {" 20 ", 20}, {"0", 1}, {true, 1},  {"-2", 1}};
  for (const auto& c : casos) {
    // A null limit here stands for leaving the argument out, so the first case calls the tool with
    // no arguments.
    Json a = Json::object();
    if (!c.limite.is_null()) a["limite"] = c.limite;
    const std::string t = ok("robos", a);
    // The two extra lines are the title and the column names. The title still gives the full total
    // of 511.
    EXPECT_EQ(linhas_de(t), c.linhas + 2) << escrever_json(c.limite);
    EXPECT_EQ(t.substr(0, t.find('\n')),
              "511 robo(s) instalado(s) (mostrando " + std::to_string(c.linhas) + "); MT5 de teste: 2")
        << escrever_json(c.limite);
  }
  // Text must be a whole number, so "7.9" is refused although the number 7.9 is accepted and cut.
  for (const Json& ruim : {Json("abc"), Json("7.9"), Json::array({1}), Json{{"a", 1}}})
    EXPECT_EQ(recusa("robos", {{"limite", ruim}}).rfind("Nao deu: 'limite' tem que ser um numero inteiro", 0), 0u)
        << escrever_json(ruim);
  // The filter ignores case and finds the accented folder; the accents go out as they are.
  EXPECT_EQ(ok("robos", {{"filtro", "AÇÃO"}}),
            "1 robo(s) instalado(s) (mostrando 1); MT5 de teste: 2\n"
            "robo (caminho) | em quantos MT5 | testes feitos | melhor Ret/DD\n"
            "Ação\\Tendência.ex5 | 1 | 0 | -");
  // No match is an answer, not an error: the title and columns still come.
  EXPECT_EQ(ok("robos", {{"filtro", "nada disso"}}),
            "0 robo(s) instalado(s) (mostrando 0); MT5 de teste: 2\n"
            "robo (caminho) | em quantos MT5 | testes feitos | melhor Ret/DD");
  const std::string linha = linhas("{\"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": \"robos\", "
                                   "\"arguments\": {\"filtro\": \"tendência\"}}}\n");
  EXPECT_NE(linha.find("Ação\\\\Tendência.ex5 | 1 | 0 | -"), std::string::npos) << linha;
  EXPECT_EQ(linha.find("\\u"), std::string::npos) << linha;
}

TEST_F(ServidorTarvelon, AprovadosReprovadosEExplicacao) {
  EXIGE(app->resultados());
  EXIGE(app->overfit_teste(""));
  aceitar();
  // Two passing versions of Alpha in battery B, one in B2, and a Beta that has 100 trades and pf
  // 1.2, below the filter's 200 and 1.4. Alpha's paths use backslashes and Beta's a slash, yet the
  // answers show both by bare file name.
  Biblioteca(raiz / "dados/biblioteca.db")
      .guardar({linha_bib("a1__0000000001", "B", "C:\\Robos\\Alpha.ex5", 300, 2.0, 2.0, 3.0, 100),
                linha_bib("a2__0000000002", "B", "C:\\Robos\\Alpha.ex5", 300, 3.0, 2.0, 4.0, 100),
                linha_bib("a3__0000000003", "B2", "C:\\Robos\\Alpha.ex5", 300, 1.5, 2.0, 2.0, 100),
                linha_bib("r1__0000000004", "B", "Experts/Beta.ex5", 100, 2.0, 1.2, 5.0, 100)});
  apoio::escrever(raiz / "dados/filtro.json",
                  "{\"min_trades\": 200, \"min_ret_dd_ano\": 1.4, \"min_pf\": 1.4, \"max_anos_negativos\": null}");
  const std::string regras = ler_json(apoio::ler(raiz / "dados/filtro.json")).dump();
  std::string t = ok("aprovados");
  auto l = dividir(t, "\n");
  // Title, columns and two rows: a1 is left out because a2 is the better version of the same robot
  // in the same battery, while a3 stays because its battery differs. The assertion guards the
  // indexing below.
  ASSERT_EQ(l.size(), 4u) << t;
  EXPECT_EQ(l[0].rfind("2 aprovado(s) no filtro do usuario (min_trades=200, ", 0), 0u) << l[0];
  // A rule switched off with null is still listed, as None, so the reader sees the whole filter.
  EXPECT_NE(l[0].find("max_anos_negativos=None"), std::string::npos) << l[0];
  EXPECT_NE(l[0].find("min_pf=1.4"), std::string::npos) << l[0];
  EXPECT_NE(l[0].find("); mostrando 2, do maior Ret/DD para o menor:"), std::string::npos) << l[0];
  EXPECT_EQ(l[1], "teste | robo | bateria | trades | pf | dd | ret_dd | ret_dd_ano | acerto | empate | g_medio | p_medio | "
                  "overfit (0-100)");
  // The last column, the overfit text, is left out of the comparison by testing the start of the
  // row.
  EXPECT_EQ(l[2].rfind("a2__0000000002 | Alpha | B | 300 | 2.00 | 100.00 | 4.00 | 3.00 | - | - | - | - | ", 0), 0u)
      << l[2];
  EXPECT_EQ(l[3].rfind("a3__0000000003 | Alpha | B2 | ", 0), 0u) << l[3];
  // Every version, one battery, another letter case, a limit.
  t = ok("aprovados", {{"so_melhor", false}, {"bateria", "B"}});
  EXPECT_NE(t.find(") na bateria B; mostrando 2, do maior"), std::string::npos) << t;
  EXPECT_EQ(dividir(t, "\n").size(), 4u) << t;
  // The text "sim" counts as true, so just a2 remains: title, columns and one row.
  EXPECT_EQ(dividir(ok("aprovados", {{"so_melhor", "sim"}, {"bateria", "B"}}), "\n").size(), 3u);
  // The battery name is matched with letter case, unlike the robot filter: "b" finds nothing in
  // "B".
  t = ok("aprovados", {{"bateria", "b"}});
  EXPECT_EQ(t.substr(0, 2), "0 ");
  EXPECT_NE(t.find("; mostrando 0, do maior"), std::string::npos) << t;
  EXPECT_EQ(dividir(t, "\n").size(), 2u);
  // so_melhor 0 counts as false, so three versions pass, and the limit then cuts them to one row.
  EXPECT_EQ(dividir(ok("aprovados", {{"limite", 1}, {"so_melhor", 0}}), "\n").size(), 3u);

  t = ok("reprovados");
  l = dividir(t, "\n");
  ASSERT_EQ(l.size(), 3u) << t;
  EXPECT_EQ(l[0], "1 reprovado(s); mostrando 1:");
  EXPECT_EQ(l[1], "teste | robo | bateria | trades | pf | ret_dd_ano | motivo");
  EXPECT_EQ(l[2].rfind("r1__0000000004 | Beta | B | 100 | 1.20 | 2.00 | ", 0), 0u) << l[2];
  EXPECT_EQ(ok("reprovados", {{"bateria", "B2"}}), "0 reprovado(s) na bateria B2; mostrando 0:\n"
                                                    "teste | robo | bateria | trades | pf | ret_dd_ano | motivo");

  // The explanation: the diagnosis points, then the meter line.
  t = ok("explicar_teste", {{"teste", "a2__0000000002"}});
  l = dividir(t, "\n");
  // The size is asserted before back() and the loop, which need at least one diagnosis line and
  // the meter line.
  ASSERT_GE(l.size(), 2u) << t;
  // The bound i + 1 leaves out the last line, which is the meter and is checked separately.
  for (size_t i = 0; i + 1 < l.size(); ++i) EXPECT_EQ(l[i][0], '[') << l[i];
  EXPECT_EQ(l.back().rfind("[overfit] Medidor de overfit: ", 0), 0u) << l.back();
  EXPECT_NE(l.back().find(" conferencias)"), std::string::npos) << l.back();
  EXPECT_EQ(recusa("explicar_teste"), "Nao deu: diga qual teste");
  EXPECT_EQ(recusa("explicar_teste", {{"teste", "nao__existe"}}), "Nao deu: teste nao encontrado na biblioteca");
}

namespace {

// A first test of a robot with inputs of every kind.
TesteMT5 inicial(const std::string& robo, std::int64_t periodo, double coef) {
  // The same arguments give a test with the same id, so the tests below call inicial again just to
  // get the id of what was queued. Changing a field here changes it in both places.
  CamposTeste c;
  c.robo = "Tarvelon\\" + robo + ".ex5";
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2020.01.01";
  c.fim = "2022.12.31";
  c.modelo = 1;
  c.deposito = 10000;
  c.rotulo = robo;
  // A list of pairs keeps the order of the inputs, which the parametros answer must follow line by
  // line. The kinds cover integer, float, boolean and text.
  const std::vector<std::pair<std::string, Json>> ps = {{"MagicNumber", 7}, {"Periodo", periodo}, {"Coef", coef},
                                                        {"UsarFiltro", true}, {"Comentario", "abc"}};
  for (const auto& p : ps) c.parametros[p.first] = p.second;
  return TesteMT5(c);
}

// Every waiting test of the queue run on the stand-in terminal and done, its
// report moved into the results folder as the runner does.
int rodar_fila(const fs::path& arq_fila, const fs::path& terminal, const fs::path& relatorios) {
  Fila fila(arq_fila, 2, 30);
  int n = 0;
  // Runs until no waiting test is left to reserve, whatever its battery, so all batteries queued
  // so far are emptied in one call.
  while (auto r = fila.reservar("T1")) {
    const TesteMT5& t = r->teste;
    // Writes the configuration and the set file into the terminal's folders; the report name is
    // relative to the terminal and built from the test's id, which is how the report is found
    // below.
    auto [ini, set] = t.gravar(terminal / "config_testes", terminal / "MQL5" / "Profiles" / "Tester", "reports\\" + t.id());
    auto p = plataforma::sistema().abrir(
        {{(terminal / "terminal64.exe").string(), "/portable", "/config:" + ini.string()}, terminal});
    EXPECT_EQ(p->esperar(120), 0);
    // An optimization leaves an .xml report and a single test an .htm one; the wrong ending would
    // make the rename fail.
    const std::string ext = t.otimizacao ? ".xml" : ".htm";
    const fs::path destino = relatorios / r->bateria / (t.id() + ext);
    fs::create_directories(destino.parent_path());
    // The report is in its final place before concluir records the path, so a finished test points
    // to a file that exists. Both folders lie under the same temporary root, which a rename needs.
    fs::rename(terminal / "reports" / (t.id() + ext), destino);
    fila.concluir(*r, destino.string());
    ++n;
  }
  return n;
}

// For inputs that have a default range: the result is used without a check, so a text or a boolean
// must not be passed. Periodo 14 gives "7.0 / 1.0 / 21.0", in the order from, step, to.
std::string faixa_texto(const std::string& nome, const Json& v) {
  auto f = acoes::faixa_padrao(nome, v);
  return texto_float((*f)[0]) + " / " + texto_float((*f)[1]) + " / " + texto_float((*f)[2]);
}

}  // namespace

// One long story over a single queue: later steps rely on batteries queued earlier, and the status
// table near the end lists all of them. Adding or moving a battery changes that table and the
// confirmation counts.
TEST_F(ServidorTarvelon, PartidaParametrosEFilas) {
  EXIGE(app->novo());
  EXIGE(app->terminadas());
  EXIGE(app->confirmar("", false));
  const fs::path arq_fila = com_terminal();
  Fila(arq_fila).adicionar("iniciais", {inicial("Gerado", 14, 1.5), inicial("Outro", 9, 2.0)});
  ASSERT_EQ(rodar_fila(arq_fila, raiz / "T1", raiz / "dados/relatorios"), 2);
  // Ids are derived from the test's fields, so this is the id of the first queued test and serves
  // as base below.
  const std::string id = inicial("Gerado", 14, 1.5).id();

  EXPECT_EQ(ok("testes_de_partida"),
            "2 teste(s) que servem de partida para otimizar/walk-forward (use o id):\n"
            "id | robo | bateria | ativo | periodo | inicio | fim\n" +
                id + " | Gerado | iniciais | EURUSD | H1 | 2020.01.01 | 2022.12.31\n" + inicial("Outro", 9, 2.0).id() +
                " | Outro | iniciais | EURUSD | H1 | 2020.01.01 | 2022.12.31");
  // The robot's name and the battery's joined: the end of one and the start of the other match.
  const std::string t = ok("testes_de_partida", {{"filtro", "ADOINI"}, {"limite", "5"}});
  // "Gerado" followed by "iniciais" contains "adoini" across the join, and case is ignored;
  // "Outro" followed by "iniciais" does not. The limit comes as text and is accepted.
  EXPECT_EQ(t.substr(0, t.find('\n')), "1 teste(s) que servem de partida para otimizar/walk-forward (use o id):");
  // A negative limit is raised to 1: title, columns and one row.
  EXPECT_EQ(dividir(ok("testes_de_partida", {{"limite", -1}}), "\n").size(), 3u);

  const std::string p = ok("parametros", {{"base", id}});
  const auto l = dividir(p, "\n");
  // Two heading lines and one for each of the five inputs of inicial, in their order.
  ASSERT_EQ(l.size(), 7u) << p;
  EXPECT_EQ(l[0], "Parametros do robo (faixa sugerida = de / passo / ate, a mesma regra da tela):");
  EXPECT_EQ(l[1], "parametro | valor | tipo | faixa sugerida");
  EXPECT_EQ(l[2].rfind("MagicNumber | 7 | ", 0), 0u) << l[2];
  EXPECT_EQ(l[3].rfind("Periodo | 14 | ", 0), 0u) << l[3];
  EXPECT_NE(l[3].find(" | " + faixa_texto("Periodo", 14)), std::string::npos) << l[3];
  // The literal text has 19 characters, so it is compared with the end of the line. It pins the
  // rule itself, where faixa_texto above only repeats what the program computes.
  EXPECT_EQ(l[3].substr(l[3].size() - 19), " | 7.0 / 1.0 / 21.0") << l[3];
  EXPECT_NE(l[4].find("Coef | 1.5 | "), std::string::npos) << l[4];
  EXPECT_NE(l[4].find(" | " + faixa_texto("Coef", 1.5)), std::string::npos) << l[4];
  // A boolean and a text have no range.
  EXPECT_EQ(l[5].rfind("UsarFiltro | True | ", 0), 0u) << l[5];
  // The row ends in the separator followed by nothing: the range cell is there but empty, so the
  // column count stays the same.
  EXPECT_EQ(l[5].substr(l[5].size() - 3), " | ") << l[5];
  EXPECT_EQ(l[6].rfind("Comentario | abc | ", 0), 0u) << l[6];
  EXPECT_EQ(l[6].substr(l[6].size() - 3), " | ") << l[6];
  EXPECT_EQ(recusa("parametros"), "Nao deu: escolha o teste de partida");
  EXPECT_EQ(recusa("parametros", {{"base", "nada"}}), "Nao deu: escolha o teste de partida");

  // One backtest per robot; the fields not given from the robot screen's defaults.
  const Json robos = {"Tarvelon\\Gerado.ex5"};
  // An empty simbolo counts as not given and takes the default EURUSD, while modelo 0 is a real
  // choice and must not be replaced by a default. The stored spec below confirms both.
  EXPECT_EQ(ok("testar_robos", {{"robos", robos}, {"bateria", "lote1"}, {"modelo", 0}, {"simbolo", ""}}),
            "1 de 1 teste(s) na fila (bateria lote1). Use iniciar_agente se ele estiver parado.");
  // The same test again in the same battery is not queued twice, which the answer shows as 0 of 1.
  // Leaving simbolo out or giving it empty leads to the same test.
  EXPECT_EQ(ok("testar_robos", {{"robos", robos}, {"bateria", "lote1"}, {"modelo", 0}}),
            "0 de 1 teste(s) na fila (bateria lote1). Use iniciar_agente se ele estiver parado.");
  const auto lote = Fila(arq_fila).testes("lote1");
  ASSERT_EQ(lote.size(), 1u);
  const Json spec = ler_json(lote[0]["spec"].get<std::string>());
  EXPECT_EQ(spec["simbolo"], "EURUSD");
  EXPECT_EQ(spec["modelo"], 0);
  EXPECT_EQ(spec["periodo"], "H1");
  EXPECT_EQ(recusa("testar_robos", {{"robos", robos}}), "Nao deu: nome da bateria: use so letras, numeros, _ ou - (ate 40)");
  EXPECT_EQ(recusa("testar_robos", {{"bateria", "x"}}), "Nao deu: escolha de 1 a 2000 robos");

  // An optimization from the list of names: the suggested range of each input
  // of the starting test, the other names dropped.
  std::string r = ok("otimizar", {{"base", id}, {"bateria", "opt1"}, {"faixas", {"Periodo", "NaoExiste", "Periodo"}},
                                 {"modo", "completa"}});
  // The number of tests is read from the queue and then required in the answer, so the two must
  // agree without the count being fixed here.
  auto n = Fila(arq_fila).testes("opt1").size();
  ASSERT_GE(n, 1u);
  EXPECT_EQ(r, std::to_string(n) + " de " + std::to_string(n) +
                   " teste(s) na fila (bateria opt1). Use iniciar_agente se ele estiver parado.");
  const Json opt = ler_json(Fila(arq_fila).testes("opt1")[0]["spec"].get<std::string>());
  auto f = acoes::faixa_padrao("Periodo", 14);
  // A ranged input is stored as an object with faixa holding from, step and to. Periodo was named
  // twice and still has one range.
  EXPECT_EQ(opt["parametros"]["Periodo"], (Json{{"faixa", {(*f)[0], (*f)[1], (*f)[2]}}})) << opt;
  // An input that was not named keeps the single value of the starting test.
  EXPECT_EQ(opt["parametros"]["Coef"], 1.5) << opt;
  // A name that exists but holds text is refused, unlike an unknown name, which is dropped without
  // a word.
  EXPECT_EQ(recusa("otimizar", {{"base", id}, {"bateria", "opt2"}, {"faixas", {"Comentario"}}}),
            "Nao deu: Comentario nao e numero: nao da para otimizar");
  EXPECT_EQ(recusa("otimizar", {{"base", id}, {"bateria", "opt2"}, {"faixas", {"Periodo"}}, {"modo", "x"}}),
            "Nao deu: modo da otimizacao: completa ou genetica");
  EXPECT_EQ(recusa("otimizar", {{"base", "nada"}, {"bateria", "opt2"}, {"faixas", {{"Periodo", {10, 1, 20}}}}}),
            "Nao deu: escolha o teste de partida");
  // A walk-forward of anchored windows, named as a client may well write it.
  r = ok("otimizar", {{"base", id},
                      {"bateria", "wf1"},
                      {"tipo", "walkforward"},
                      {"faixas", {{"Periodo", {10, 2, 20}}}},
                      {"janela", "ancorada"},
                      {"is_meses", 12},
                      {"oos_meses", 6}});
  EXPECT_NE(r.find(" teste(s) na fila (bateria wf1). Use iniciar_agente se ele estiver parado."), std::string::npos) << r;
  const Json plano = ler_json(apoio::ler(raiz / "dados/walkforward/wf1.json"));
  // The published word "ancorada" is translated to the plan's own "ancorado" before it is stored.
  EXPECT_EQ(plano["tipo"], "ancorado") << plano;
  // The plan file is named after the battery, so a second walk-forward with the same name is
  // refused and the first plan stays.
  EXPECT_EQ(recusa("otimizar", {{"base", id}, {"bateria", "wf1"}, {"tipo", "walkforward"}, {"faixas", {"Periodo"}}}),
            "Nao deu: ja existe um walk-forward com esse nome de bateria; escolha outro nome");
  // A staged optimization: the stage note before the reminder.
  r = ok("otimizar", {{"base", id}, {"bateria", "etp"}, {"faixas", {"Periodo", "Coef"}}, {"em_etapas", "sim"},
                      {"etapas", {{"Periodo", 1}, {"Coef", 2}}}});
  EXPECT_NE(r.find("). Em etapas: 2 etapas; as seguintes vao sozinhas so com os aprovados. Use iniciar_agente se ele "
                   "estiver parado."),
            std::string::npos)
      << r;

  EXPECT_EQ(recusa("seguir_etapa", {{"bateria", "iniciais"}}),
            "Nao deu: essa bateria nao faz parte de uma otimizacao em etapas");
  // The first stage is still waiting in the queue, so there are no results from which to pick the
  // next one.
  EXPECT_EQ(recusa("seguir_etapa", {{"bateria", "etp"}}), "Nao deu: ainda nao terminou, ou o proximo passo ja foi dado");
  // The first stage run without the agent's end-of-battery step: the tool takes it.
  EXPECT_EQ(recusa("confirmar_melhores"), "Nao deu: diga qual bateria");
  // Empties everything queued so far: lote1, opt1, the walk-forward and the first stage. The
  // status, the confirmation and the next stage all need these reports.
  rodar_fila(arq_fila, raiz / "T1", raiz / "dados/relatorios");
  // Everything ran: the queue is empty, the batteries finished, the latest
  // first; the staged plan's first battery at stage 1 of 2.
  EXPECT_EQ(ok("situacao"),
            "Agente: parado\nFila vazia (nada esperando ou rodando).\nTerminadas nas ultimas 48 h:\n"
            "bateria | testes | aprovados | walk-forward | etapa\netp | 1 | 0 |  | 1/2\nwf1 | 8 | 0 | sim | \n"
            "opt1 | 1 | 0 |  | \nlote1 | 1 | 0 |  | \niniciais | 2 | 0 |  | ");
  // The best passes confirmed in real ticks ("sim" counts as true).
  EXPECT_EQ(ok("confirmar_melhores", {{"bateria", "opt1"}, {"ticks_reais", "sim"}}),
            "7 teste(s) de confirmacao na fila (bateria opt1_confirma).");
  const auto confirma = Fila(arq_fila).testes("opt1_confirma");
  ASSERT_EQ(confirma.size(), 7u);
  // ticks_reais changes the model of the confirmation tests to 4, while the starting test used 1.
  EXPECT_EQ(ler_json(confirma[0]["spec"].get<std::string>())["modelo"], 4);
  EXPECT_EQ(ok("seguir_etapa", {{"bateria", "etp"}}), "Proximo passo dado: 1 teste(s) na fila (bateria etp_e1c).");
  // A stage can be advanced once: the second call finds the step already taken and must not queue
  // it again.
  EXPECT_EQ(recusa("seguir_etapa", {{"bateria", "etp"}}), "Nao deu: ainda nao terminou, ou o proximo passo ja foi dado");

  // The walk-forward's own word for the anchored windows is taken as well as
  // the published "ancorada".
  r = ok("otimizar", {{"base", id}, {"bateria", "wf2"}, {"tipo", "walkforward"}, {"faixas", {{"Periodo", {10, 2, 20}}}},
                      {"janela", "ancorado"}});
  EXPECT_NE(r.find("(bateria wf2)"), std::string::npos) << r;
  EXPECT_EQ(ler_json(apoio::ler(raiz / "dados/walkforward/wf2.json"))["tipo"], "ancorado");
}

// A start test run on the robot's defaults stores no input: the list form
// of `faixas` takes the names its report lists, and sends each of them
// through `extras` with the report's value, as the many-robot battery does.
TEST_F(ServidorTarvelon, OtimizarPelaListaDeNomesDeUmTesteNosPadroesDoRobo) {
  EXIGE(app->novo());
  const fs::path arq_fila = com_terminal();
  // Run first to obtain a real report that lists the inputs with their values, 14 and 1.5; the
  // test on defaults borrows that report below.
  const TesteMT5 com_entradas = inicial("Gerado", 14, 1.5);
  Fila(arq_fila).adicionar("iniciais", {com_entradas});
  ASSERT_EQ(rodar_fila(arq_fila, raiz / "T1", raiz / "dados/relatorios"), 1);
  // The same robot on its defaults, its report listing the inputs.
  CamposTeste c = com_entradas;
  // Without stored inputs the spec differs, so padrao gets an id of its own and the inputs can be
  // learned from its report alone.
  c.parametros.clear();
  c.rotulo = "padrao";
  const TesteMT5 padrao(c);
  const fs::path rel = raiz / "dados/relatorios/padrao" / (padrao.id() + ".htm");
  fs::create_directories(rel.parent_path());
  // Copied under the new id into the battery's folder, as the runner would have left it. The
  // folder must exist before the copy.
  fs::copy_file(raiz / "dados/relatorios/iniciais" / (com_entradas.id() + ".htm"), rel);
  // Puts the row straight into the queue as already done, with its report path, so the test counts
  // as a finished starting point without being run.
  Fila(arq_fila).inserir_linhas({Json{{"id", padrao.id()}, {"bateria", "padrao"}, {"spec", escrever_json(padrao.para_dict())},
                                      {"prioridade", 0}, {"estado", "feito"}, {"tentativas", 0}, {"fim", 1.7e9},
                                      {"relatorio", plataforma::texto_utf8(rel)}}});

  EXPECT_EQ(ok("otimizar", {{"base", padrao.id()}, {"bateria", "lista"}, {"faixas", {"Periodo", "Coef", "NaoExiste"}}}),
            "1 de 1 teste(s) na fila (bateria lista). Use iniciar_agente se ele estiver parado.");
  const auto lista = Fila(arq_fila).testes("lista");
  ASSERT_EQ(lista.size(), 1u);
  const Json ps = ler_json(lista[0]["spec"].get<std::string>())["parametros"];
  // The expected ranges start from 14 and 1.5, which can only have come from the report, as padrao
  // stores no inputs.
  const auto fp = acoes::faixa_padrao("Periodo", 14), fc = acoes::faixa_padrao("Coef", 1.5);
  // The two ranged inputs, and nothing else of the report.
  EXPECT_EQ(ps, (Json{{"Periodo", {{"faixa", {(*fp)[0], (*fp)[1], (*fp)[2]}}}},
                      {"Coef", {{"faixa", {(*fc)[0], (*fc)[1], (*fc)[2]}}}}}))
      << ps;
  // The object form goes as it is: the builder knows no input the start
  // test does not store.
  EXPECT_EQ(recusa("otimizar", {{"base", padrao.id()}, {"bateria", "objeto"}, {"faixas", {{"Periodo", {10, 1, 20}}}}}),
            "Nao deu: parametro desconhecido: Periodo");
  // A starting test that stores the input sends no `extras` for it: its own value stays.
  EXPECT_EQ(ok("otimizar", {{"base", com_entradas.id()}, {"bateria", "guardado"}, {"faixas", {"Periodo"}}}),
            "1 de 1 teste(s) na fila (bateria guardado). Use iniciar_agente se ele estiver parado.");
  const Json pg = ler_json(Fila(arq_fila).testes("guardado")[0]["spec"].get<std::string>())["parametros"];
  // Coef was not named, yet it remains with its stored value, in contrast to the battery above,
  // where unnamed inputs are absent.
  EXPECT_EQ(pg["Coef"], 1.5) << pg;
  EXPECT_TRUE(pg["Periodo"].contains("faixa")) << pg;
}

TEST_F(ServidorTarvelon, SituacaoEAgente) {
  EXIGE(app->agente());
  EXIGE(app->fila());
  EXIGE(app->terminadas());
  aceitar();
  // An idle system: two lines.
  EXPECT_EQ(ok("situacao"), "Agente: parado\nFila vazia (nada esperando ou rodando).");
  // The STOP file adds "(parando)" to the status even with no agent running; the 24 characters
  // compared are exactly that first part.
  apoio::escrever(raiz / "STOP", "parar");
  EXPECT_EQ(ok("situacao").substr(0, 24), "Agente: parado (parando)");
  // Removed at once, because the status would otherwise keep showing the stop request in the
  // checks below.
  fs::remove(raiz / "STOP");
  // Waiting tests without a time history: "-" in the minutes left.
  Fila(raiz / "dados/fila.db").adicionar("espera", {inicial("Gerado", 14, 1.5), inicial("Outro", 9, 2.0)});
  // The table has one row per battery in progress, with a column for each state. As soon as
  // something waits, it replaces the line about the empty queue.
  EXPECT_EQ(ok("situacao"), "Agente: parado\nFila (baterias em andamento):\n"
                            "bateria | pendente | rodando | feito | falhou | falta (min)\nespera | 2 | 0 | 0 | 0 | -");
  // The agent: started through the console opener, or found running by its lock.
  std::vector<std::vector<std::string>> abertos;
  // Replaces the opener, so no window or process is started and the commands are just recorded.
  // The lambda holds abertos by reference and must not be called after this test ends.
  tela::App::abrir_agente = [&](const std::vector<std::string>& c, const fs::path&) { abertos.push_back(c); };
  EXPECT_EQ(ok("iniciar_agente"),
            "Agente iniciado. A janela dele fica minimizada na barra de tarefas (nao feche: fechar para os testes). "
            "Acompanhe tudo aqui no Painel.");
  EXPECT_EQ(abertos.size(), 1u);
  {
    // The agent counts as running while its lock file is held, so taking the lock here plays the
    // agent. The block limits how long it is held.
    plataforma::TravaArquivo trava(raiz / "dados/agente.lock");
    ASSERT_TRUE(trava.tentar());
    EXPECT_EQ(ok("iniciar_agente"), "O agente ja esta rodando.");
    EXPECT_EQ(ok("situacao").substr(0, 15), "Agente: rodando");
  }
  // Still one: the call made while the lock was held did not open a second agent.
  EXPECT_EQ(abertos.size(), 1u);
}
