// The terminal MCP client over real HTTP to the stand-in MCP server
// (tests/substitutos/comum/servidor_mcp.hpp), plus the reading of reply
// bodies and tool results.
#include "quorvex/execucao/mcp_cliente.hpp"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvex/nucleo/cliente_http.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"
#include "servidor_http.hpp"
#include "servidor_mcp.hpp"

using namespace quorvex;
using namespace quorvex::mcp_cliente;
using substitutos::Canal;
using substitutos::OpcoesServidorMCP;
using substitutos::RecebidoMCP;
using substitutos::ServidorMCP;

namespace {

/// The message of the ErroMCP `f` raises; "" when it raises none.
template <class F>
std::string erro_mcp(F&& f) {
  // Only ErroMCP is caught. An ErroJSON or http::ErroHttp passes through and fails the calling
  // test, so a wrong kind of error cannot be mistaken for a message.
  try {
    f();
  } catch (const ErroMCP& e) {
    return e.what();
  }
  return "";
}

// rfind with position 0 can match only at the start, which makes it a prefix test.
bool comeca(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

/// An echo tool: its arguments back as a text item.
void com_eco(ServidorMCP& s) {
  // Returning the serialised arguments lets a test compare what really reached the server after
  // the trip through the client.
  s.ferramenta("eco", "echo", [](const Json& a, Canal&) {
    return Json::object({{"content", Json::array({Json::object({{"type", "text"}, {"text", escrever_json(a)}})})}});
  });
}

/// A reply of one raw body from a test's interceptor.
void corpo(Canal& c, const std::string& tipo, const std::string& texto, int status = 200) {
  // An empty tipo adds no Content-Type header at all, rather than one with an empty value.
  c.responder(status, tipo.empty() ? std::vector<substitutos::CabecalhoHttp>{}
                                   : std::vector<substitutos::CabecalhoHttp>{{"Content-Type", tipo}},
              texto);
}

// Keeps the order of arrival, so index 0 is the first message of that method.
std::vector<RecebidoMCP> de(const std::vector<RecebidoMCP>& todos, const std::string& metodo) {
  std::vector<RecebidoMCP> v;
  for (const auto& r : todos)
    if (r.metodo() == metodo) v.push_back(r);
  return v;
}

/// A port nothing listens on.
int porta_fechada() {
  // Starting a server yields a port that was free, and stopping it leaves that port without a
  // listener.
  substitutos::ServidorHttp s([](const substitutos::PedidoHttp&, Canal&) {});
  int p = s.porta();
  s.parar();
  return p;
}

}  // namespace

// ---------------------------------------------------------------- headers and bodies

TEST(ClienteMCP, CabecalhosDeCadaMensagem) {
  ServidorMCP s({.chave = "segredo-123"});
  com_eco(s);
  ClienteMCP cli(s.url(), std::string("segredo-123"));
  Json r = cli.iniciar();
  EXPECT_EQ(r["protocolVersion"], "2025-06-18");
  EXPECT_EQ(cli.protocolo, "2025-06-18");
  EXPECT_EQ(cli.sessao, "sessao-1");
  EXPECT_EQ(cli.info_servidor, r);
  cli.chamar_ferramenta("eco", Json::object({{"nome", "Jo\xC3\xA3o"}}));

  auto rec = s.recebidos();
  // iniciar sends two requests, initialize and the notification, and the tool call is the third.
  // The notification has no id, which is why the tool call is id 2. ASSERT ends the test here if
  // requests are missing, before the indexing below.
  ASSERT_EQ(rec.size(), 3u);
  for (const auto& m : rec) {
    EXPECT_EQ(m.http.metodo, "POST");
    EXPECT_EQ(m.http.cabecalho("Content-Type"), "application/json");
    EXPECT_EQ(m.http.cabecalho("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(m.http.cabecalho("Authorization"), "Bearer segredo-123");
    for (unsigned char ch : m.http.corpo) EXPECT_LT(ch, 0x80) << m.http.corpo;  // plain ASCII
  }
  // The first initialize: neither session nor revision.
  EXPECT_FALSE(rec[0].http.cabecalho("Mcp-Session-Id"));
  EXPECT_FALSE(rec[0].http.cabecalho("MCP-Protocol-Version"));
  // The whole body is compared as text, so key order and the blanks after colons and commas are
  // fixed as well.
  EXPECT_EQ(rec[0].http.corpo,
            "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"initialize\", \"params\": {\"protocolVersion\": "
            "\"2025-06-18\", \"capabilities\": {}, \"clientInfo\": {\"name\": \"quorvex\", \"version\": \"0.1\"}}}");
  // The notification: the session and, now, the revision.
  EXPECT_EQ(rec[1].http.corpo, "{\"jsonrpc\": \"2.0\", \"method\": \"notifications/initialized\"}");
  EXPECT_EQ(rec[1].http.cabecalho("Mcp-Session-Id"), "sessao-1");
  EXPECT_EQ(rec[1].http.cabecalho("MCP-Protocol-Version"), "2025-06-18");
  // A tool call: id 2, the non-ASCII text escaped.
  EXPECT_EQ(rec[2].http.corpo,
            "{\"jsonrpc\": \"2.0\", \"id\": 2, \"method\": \"tools/call\", \"params\": {\"name\": \"eco\", "
            "\"arguments\": {\"nome\": \"Jo\\u00e3o\"}}}");
  EXPECT_EQ(rec[2].http.cabecalho("Mcp-Session-Id"), "sessao-1");
}

TEST(ClienteMCP, ChaveVaziaNaoVaiEServidorSemSessaoNuncaAbreOutra) {
  ServidorMCP s({.dar_sessao = false});
  com_eco(s);
  s.interceptar([](const RecebidoMCP& r, Canal& c) {
    if (r.metodo() != "tools/call") return false;
    corpo(c, "application/json", "{\"error\": \"gone\"}", 404);
    return true;
  });
  // An empty key counts as no key: the loop below expects no Authorization header on any request.
  ClienteMCP cli(s.url(), std::string(""));
  cli.iniciar();
  EXPECT_FALSE(cli.sessao);
  std::string e = erro_mcp([&] { cli.chamar_ferramenta("eco", Json::object()); });
  // A 404 leads to a new session only when the client had one. Without a session there is nothing
  // to renew, so the error goes straight to the caller and a single initialize is seen.
  EXPECT_EQ(e, "HTTP 404: {\"error\": \"gone\"}");
  for (const auto& m : s.recebidos()) {
    EXPECT_FALSE(m.http.cabecalho("Authorization"));
    EXPECT_FALSE(m.http.cabecalho("Mcp-Session-Id"));
  }
  EXPECT_EQ(de(s.recebidos(), "initialize").size(), 1u);
}

TEST(ClienteMCP, SessaoDerrubadaAbreUmaNovaComIdsSeguidos) {
  ServidorMCP s;
  com_eco(s);
  ClienteMCP cli(s.url());
  cli.iniciar();                                      // id 1
  cli.chamar_ferramenta("eco", Json::object());       // id 2
  // The client still holds sessao-1, which the server no longer accepts. The next call must
  // recover by itself: get the 404, open a new session and repeat the request.
  s.derrubar_sessoes();
  Json r = cli.chamar_ferramenta("eco", Json::object({{"x", 1}}));  // id 3 -> 404, init 4, again as 5
  EXPECT_EQ(texto_do_resultado(r), "{\"x\": 1}");
  EXPECT_EQ(cli.sessao, "sessao-2");
  // Ids 1 to 5 are spent, including the one of the refused call, and the two notifications spend
  // none.
  EXPECT_EQ(cli.proximo_id(), 6);

  std::vector<Json> ids;
  std::vector<std::string> metodos;
  for (const auto& m : s.recebidos()) {
    metodos.push_back(m.metodo());
    // A null fills the place of a notification, so ids and metodos stay aligned position by
    // position.
    ids.push_back(m.mensagem.contains("id") ? m.mensagem["id"] : Json());
  }
  EXPECT_EQ(metodos, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call", "tools/call",
                                               "initialize", "notifications/initialized", "tools/call"}));
  EXPECT_EQ(ids, (std::vector<Json>{1, nullptr, 2, 3, 4, nullptr, 5}));
  auto rec = s.recebidos();
  // The new initialize goes out as from a new client: no session, no revision.
  EXPECT_FALSE(rec[4].http.cabecalho("Mcp-Session-Id"));
  EXPECT_FALSE(rec[4].http.cabecalho("MCP-Protocol-Version"));
  EXPECT_EQ(rec[6].http.cabecalho("Mcp-Session-Id"), "sessao-2");
  // The repeated call has the arguments of the refused one; its id changes from 3 to 5 and its
  // session to the new one.
  EXPECT_EQ(rec[6].mensagem["params"], rec[3].mensagem["params"]);
}

TEST(ClienteMCP, Segundo404DepoisDaNovaSessaoChegaAoChamador) {
  ServidorMCP s;
  com_eco(s);
  s.interceptar([](const RecebidoMCP& r, Canal& c) {
    if (r.metodo() != "tools/call") return false;
    corpo(c, "text/plain", "sessao desconhecida", 404);
    return true;
  });
  ClienteMCP cli(s.url());
  cli.iniciar();
  EXPECT_EQ(erro_mcp([&] { cli.chamar_ferramenta("eco", Json::object()); }), "HTTP 404: sessao desconhecida");
  // One initialize comes from iniciar and one from the recovery. The two tool calls are the first
  // try and its single repeat, so a server that answers 404 forever cannot keep the client in a
  // loop.
  EXPECT_EQ(de(s.recebidos(), "initialize").size(), 2u);
  EXPECT_EQ(de(s.recebidos(), "tools/call").size(), 2u);
  // The recovery's initialize is never recovered itself, and the client stays usable.
  s.interceptar({});
  EXPECT_EQ(texto_do_resultado(cli.chamar_ferramenta("eco", Json::object({{"y", 2}}))), "{\"y\": 2}");
}

TEST(ClienteMCP, FormasDeResposta) {
  // The way the server packs its reply must not show in the result: the same call gives the same
  // text in each of the four forms. The form is a construction option, so each one needs its own
  // server.
  for (const char* forma : {"json", "sse", "sse_sem_fim", "lote"}) {
    OpcoesServidorMCP op;
    op.forma = forma;
    ServidorMCP s(op);
    com_eco(s);
    ClienteMCP cli(s.url());
    cli.iniciar();
    EXPECT_EQ(texto_do_resultado(cli.chamar_ferramenta("eco", Json::object({{"f", forma}}))),
              std::string("{\"f\": \"") + forma + "\"}")
        << forma;
  }
}

TEST(ClienteMCP, SessaoNovaEmQualquerRespostaDeSucesso) {
  ServidorMCP s({.dar_sessao = false});
  com_eco(s);
  // The notification's reply carries another session id.
  s.interceptar([](const RecebidoMCP& r, Canal& c) {
    // With dar_sessao off, initialize hands out no session, so the id found later can only come
    // from this 202 reply.
    if (r.metodo() != "notifications/initialized") return false;
    c.responder(202, {{"Mcp-Session-Id", "trocada"}}, "");
    return true;
  });
  ClienteMCP cli(s.url());
  cli.iniciar();
  EXPECT_EQ(cli.sessao, "trocada");
  cli.chamar_ferramenta("eco", Json::object());
  // The changed id must already be on the very next request.
  EXPECT_EQ(s.recebidos().back().http.cabecalho("Mcp-Session-Id"), "trocada");
  // An error status never changes it.
  s.interceptar([](const RecebidoMCP&, Canal& c) {
    c.responder(500, {{"Mcp-Session-Id", "outra"}}, "falhou");
    return true;
  });
  EXPECT_EQ(erro_mcp([&] { cli.chamar_ferramenta("eco", Json::object()); }), "HTTP 500: falhou");
  EXPECT_EQ(cli.sessao, "trocada");
}

TEST(ClienteMCP, RespostasQueOServidorEscreveAoSeuModo) {
  ServidorMCP s;
  std::string tipo, texto;
  int status = 200;
  s.interceptar([&](const RecebidoMCP& r, Canal& c) {
    if (r.metodo() != "tools/call") return false;
    // Copies taken before any byte goes out: a client that stops reading
    // early (an error body is cut) lets the test move on and change the
    // case while this thread is still writing.
    const std::string t = tipo, x = texto;
    const int st = status;
    corpo(c, t, x, st);
    return true;
  });
  ClienteMCP cli(s.url());
  cli.iniciar();  // id 1
  // A lambda, so that the same call can run in the case loop, under erro_mcp and inside
  // EXPECT_THROW.
  auto chamar = [&] { return cli.chamar_ferramenta("x", Json::object()); };
  // One text field serves both outcomes. A case that should fail but returns a result, or the
  // reverse, does not match and is reported under its name.
  struct Caso {
    std::string nome, tipo, texto;
    std::string resultado;  // the result as JSON, or the ErroMCP's message
  };
  // Ids: each case spends one, from 2 on.
  std::vector<Caso> casos = {
      {"lote com o id no meio", "application/json",
       "[{\"jsonrpc\":\"2.0\",\"method\":\"x\"},{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}},"
       "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"ok\":1}}]",
       "{\"ok\": 1}"},
      {"id como texto nao vale", "application/json", "{\"jsonrpc\":\"2.0\",\"id\":\"3\",\"result\":{}}",
       "resposta sem o id 3: {\"jsonrpc\":\"2.0\",\"id\":\"3\",\"result\":{}}"},
      {"erro ganha do resultado", "application/json",
       "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{\"ok\":1},\"error\":{\"code\":-1,\"message\":\"m\"}}",
       "erro do servidor: {\"code\": -1, \"message\": \"m\"}"},
      {"sem resultado da {}", "application/json", "{\"jsonrpc\":\"2.0\",\"id\":5}", "{}"},
      {"corpo vazio", "application/json", "", "resposta sem o id 6: "},
      {"so brancos", "application/json", " \r\n\t ", "resposta sem o id 7:  \r\n\t "},
      {"data: vale qualquer tipo", "application/json",
       "data: {\"jsonrpc\":\"2.0\",\"id\":8,\"result\":{\"sse\":true}}", "{\"sse\": true}"},
      {"evento em duas linhas e data: vazio", "text/event-stream",
       "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\r\ndata:    \r\ndata: \"id\":9,\"result\":{\"a\":[1,\r\ndata: 2]}}\r\n\r\n",
       "{\"a\": [1, 2]}"},
      {"evento ruim e descartado", "text/event-stream",
       "data: {nao e json\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":10,\"result\":{\"b\":2}}", "{\"b\": 2}"},
      {"fim em CR", "text/event-stream",
       "id: 7\rdata: {\"jsonrpc\":\"2.0\",\"id\":11,\"result\":{\"c\":3}}\r\r", "{\"c\": 3}"},
  };
  // Among the less obvious cases, an error member wins over a result in the same message, and an
  // id sent as the text "3" does not answer request 3. The event split over several data: lines
  // only becomes valid JSON once its pieces are joined: the part up to the version, a blank one,
  // the part ending in [1, and the closing 2]}}.
  for (const auto& c : casos) {
    // The reply texts contain fixed ids. iniciar spent 1, so the first case is request 2 and the
    // tenth is 11; adding or moving a case means renumbering those after it.
    tipo = c.tipo;
    texto = c.texto;
    try {
      EXPECT_EQ(escrever_json(chamar()), c.resultado) << c.nome;
    } catch (const ErroMCP& e) {
      EXPECT_EQ(e.what(), c.resultado) << c.nome;
    }
  }
  // An error body is cut to 500 characters.
  status = 503;
  texto = std::string(600, 'x');
  // The limit covers the body alone; the "HTTP 503: " prefix comes on top of the 500 characters.
  EXPECT_EQ(erro_mcp(chamar), "HTTP 503: " + std::string(500, 'x'));
  // A plain body that is not JSON is a decoding failure, not an ErroMCP.
  status = 200;
  tipo = "application/json";
  texto = "isto nao e json";
  EXPECT_THROW(chamar(), ErroJSON);
  // Id 1 went to iniciar, 2 to 11 to the ten cases, 12 to the 503 and 13 to the body that is not
  // JSON: a failed call spends its id too.
  EXPECT_EQ(cli.proximo_id(), 14);
}

TEST(ClienteMCP, ProtocoloDaRespostaOuOPadrao) {
  // With an empty revision from the server the client falls back to 2025-06-18; otherwise it takes
  // the server's, even an older one, and sends it from the notification on, which is request 1
  // below.
  for (std::string versao : {"", "2025-03-26"}) {
    OpcoesServidorMCP op;
    op.protocolo = versao;
    ServidorMCP s(op);
    ClienteMCP cli(s.url());
    cli.iniciar();
    EXPECT_EQ(cli.protocolo, versao.empty() ? "2025-06-18" : versao);
    EXPECT_EQ(s.recebidos()[1].http.cabecalho("MCP-Protocol-Version"), cli.protocolo);
  }
}

TEST(ClienteMCP, FalhaNaNotificacaoGuardaASessao) {
  ServidorMCP s;
  // Captured by reference, so clearing it later makes the same interceptor let the notification
  // through.
  bool recusar = true;
  s.interceptar([&](const RecebidoMCP& r, Canal& c) {
    if (r.metodo() != "notifications/initialized" || !recusar) return false;
    corpo(c, "", "ocupado", 503);
    return true;
  });
  ClienteMCP cli(s.url());
  EXPECT_EQ(erro_mcp([&] { cli.iniciar(); }), "HTTP 503: ocupado");
  // initialize had succeeded before the notification failed, so its session and revision are kept
  // although iniciar threw.
  EXPECT_EQ(cli.sessao, "sessao-1");
  EXPECT_EQ(cli.protocolo, "2025-06-18");
  recusar = false;
  cli.iniciar();
  auto inits = de(s.recebidos(), "initialize");
  ASSERT_EQ(inits.size(), 2u);
  // Calling iniciar again sends what is stored. This differs from the recovery after a 404, whose
  // initialize goes out without either header.
  EXPECT_EQ(inits[1].http.cabecalho("Mcp-Session-Id"), "sessao-1");
  EXPECT_EQ(inits[1].http.cabecalho("MCP-Protocol-Version"), "2025-06-18");
}

TEST(ClienteMCP, FerramentasDeTodasAsPaginas) {
  ServidorMCP s({.por_pagina = 2});
  com_eco(s);
  // These tools are listed but not called, so they need no handler.
  for (const char* n : {"a", "b", "c", "d", "e"}) s.ferramenta(n, n, {});
  ClienteMCP cli(s.url());
  cli.iniciar();
  std::vector<std::string> nomes;
  for (const Json& f : cli.ferramentas()) nomes.push_back(f["name"]);
  EXPECT_EQ(nomes, (std::vector<std::string>{"eco", "a", "b", "c", "d", "e"}));
  auto listas = de(s.recebidos(), "tools/list");
  // Six tools at two a page make three requests. The first has empty params and the later ones
  // carry a cursor.
  ASSERT_EQ(listas.size(), 3u);
  EXPECT_EQ(listas[0].mensagem["params"], Json::object());
  EXPECT_EQ(listas[1].mensagem["params"], Json::object({{"cursor", "2"}}));

  // A null or empty cursor ends the list as an absent one does.
  for (const char* fim : {"null", "\"\""}) {
    ServidorMCP s2;
    s2.interceptar([&](const RecebidoMCP& r, Canal& c) {
      if (r.metodo() != "tools/list") return false;
      // The request's id is copied into the reply because the client accepts only an answer to its
      // own id.
      corpo(c, "application/json",
            "{\"jsonrpc\":\"2.0\",\"id\":" + escrever_json(r.mensagem["id"]) +
                ",\"result\":{\"tools\":[{\"name\":\"t\"}],\"nextCursor\":" + fim + "}}");
      return true;
    });
    ClienteMCP c2(s2.url());
    c2.iniciar();
    EXPECT_EQ(c2.ferramentas().size(), 1u) << fim;
    // A client that took null or an empty text for a real cursor would ask for another page, so
    // exactly one request proves that the list ended.
    EXPECT_EQ(de(s2.recebidos(), "tools/list").size(), 1u) << fim;
  }
}

// ---------------------------------------------------------------- failures by kind

TEST(ClienteMCP, SemConexaoEErroMCP) {
  // Kept in a variable because the error message must repeat this address.
  const std::string url = "http://127.0.0.1:" + std::to_string(porta_fechada()) + "/mcp";
  ClienteMCP cli(url, std::string("k"), 5);
  // Failing to connect is reported as ErroMCP, unlike the failures after connecting in the next
  // test, which stay http::ErroHttp.
  std::string e = erro_mcp([&] { cli.iniciar(); });
  EXPECT_TRUE(comeca(e, "sem conexao com " + url + ": ")) << e;
  // The id was taken before the connection was tried, so it is spent even though nothing arrived.
  EXPECT_EQ(cli.proximo_id(), 2);
}

TEST(ClienteMCP, SilencioOuConexaoCortadaSaoErrosDoSistema) {
  ServidorMCP s;
  // Read on the stand-in's connection thread while the test moves on to the
  // next case.
  std::atomic<bool> mudo{false};
  s.interceptar([&](const RecebidoMCP& r, Canal& c) {
    if (r.metodo() != "tools/call") return false;
    if (mudo) {
      // Keeps the connection open without writing a byte, so the client's own limit of 0.5 runs
      // out first.
      c.esperar_parada(30);
    } else {
      // Announces 500 bytes, sends ten and then closes, so the body ends early without any
      // timeout.
      c.escrever("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"jsonrpc\"");
    }
    c.fechar();
    return true;
  });
  ClienteMCP cli(s.url(), std::nullopt, 0.5);
  cli.iniciar();
  for (std::string m : {"mudo", "cortada"}) {
    mudo = m == "mudo";
    try {
      cli.chamar_ferramenta("x", Json::object());
      // ADD_FAILURE records the failure without leaving the test, so the second case still runs.
      ADD_FAILURE() << m << ": devia falhar";
    } catch (const ErroMCP& e) {
      ADD_FAILURE() << m << ": nao devia ser ErroMCP: " << e.what();
    } catch (const http::ErroHttp& e) {
      // Both cases break after the connection was made, when the server may already have the
      // request. Only the silent one counts as a timeout, which lets a caller tell the two apart.
      EXPECT_FALSE(e.antes_da_conexao()) << m;
      EXPECT_EQ(e.tempo_esgotado(), m == "mudo") << m << ": " << e.what();
    }
  }
}

TEST(ClienteMCP, ChaveNuncaEmMensagemENenhumRedirecionamento) {
  ServidorMCP destino;
  substitutos::ServidorHttp eco([&](const substitutos::PedidoHttp& p, Canal& c) {
    if (p.corpo.find("initialize") != std::string::npos) {
      c.responder(307, {{"Location", destino.url()}}, "");
      return;
    }
    // Sends the received key back inside the error body, the place where it could leak into an
    // exception message.
    c.responder(401, {}, "chave recusada: " + p.cabecalho("Authorization").value_or(""));
  });
  ClienteMCP cli(eco.endereco() + "/mcp", std::string("segredo-xyz"));
  EXPECT_EQ(erro_mcp([&] { cli.iniciar(); }), "HTTP 307: ");
  EXPECT_TRUE(destino.recebidos().empty());  // the key went nowhere else
  std::string e = erro_mcp([&] { cli.chamar_ferramenta("x", Json::object()); });
  // The server did receive the real key; the client masks it in the quoted body and leaves the
  // rest of the text as it came.
  EXPECT_EQ(e, "HTTP 401: chave recusada: Bearer ***");
}

TEST(ClienteMCP, ChaveComQuebraDeLinhaNuncaVai) {
  ServidorMCP s;
  ClienteMCP cli(s.url(), std::string("abc\r\nX-Outro: 1"));
  // CR LF inside the key would end the Authorization header and start another one, X-Outro. The
  // client refuses the key before sending, so the server receives nothing.
  EXPECT_EQ(erro_mcp([&] { cli.iniciar(); }),
            "a chave do MCP tem caracteres de controle; confira o arquivo da chave");
  EXPECT_TRUE(s.recebidos().empty());
}

// ---------------------------------------------------------------- pieces

TEST(Mensagens, TiposEFormas) {
  struct Caso {
    const char* nome;
    std::string texto, tipo;
    std::vector<Json> esperado;
  };
  // The message most cases expect; the batch case shows that an array is spread into its elements,
  // even those that are not objects.
  const Json um = Json::object({{"id", 1}});
  std::vector<Caso> casos = {
      {"vazio", "", "text/event-stream", {}},
      {"brancos", " \n ", "application/json", {}},
      {"json", " {\"id\": 1} \n", "application/json", {um}},
      {"json sem tipo", "{\"id\": 1}", "", {um}},
      {"lote", "[{\"id\": 1}, 2]", "", {um, 2}},
      {"event: no inicio", "event: message\ndata: {\"id\": 1}", "", {um}},
      {"id: no inicio", "id: 4\ndata: {\"id\": 1}\n\n", "", {um}},
      {"tipo decide", "\n{\"id\": 1}\n\n", "text/event-stream; charset=utf-8", {}},
      {"tipo em maiusculas nao", "{\"id\": 1}", "TEXT/EVENT-STREAM", {um}},
      {"data: so no comeco da linha", "data: {\"id\": 1}\n data: {\"id\": 2}\n\n", "text/event-stream", {um}},
      {"dois eventos", "data: 1\n\ndata: 2", "text/event-stream", {1, 2}},
      {"linha so de brancos termina o evento", "data: 1\n   \ndata: 2\n", "text/event-stream", {1, 2}},
  };
  // A body is read as events when its type starts with text/event-stream in lower case, or when
  // the text itself begins with data:, event: or id:. Otherwise it is read as JSON. Under the
  // event type a bare JSON body has no data: line and so gives no message, while the same type in
  // capitals leaves it as JSON. A data: after a leading blank is not a data line.
  for (const auto& c : casos) EXPECT_EQ(_mensagens(c.texto, c.tipo), c.esperado) << c.nome;
  // Broken JSON in a plain body throws, whereas a broken event in a stream is dropped and the
  // reading goes on.
  EXPECT_THROW(_mensagens("{x", "application/json"), ErroJSON);
}

TEST(TextoDoResultado, JuntaOsItensDeTexto) {
  Json r = ler_json(
      "{\"content\": [{\"type\": \"text\", \"text\": \"um\"}, {\"type\": \"image\", \"data\": \"x\"}, "
      "{\"type\": \"text\", \"text\": \"dois\"}, {\"type\": \"text\"}], \"isError\": true}");
  // The image is skipped, but a text item without its text counts as an empty string, hence the
  // final line break. isError does not affect the joining.
  EXPECT_EQ(texto_do_resultado(r), "um\ndois\n");
  EXPECT_EQ(texto_do_resultado(Json::object()), "");
  EXPECT_EQ(texto_do_resultado(ler_json("{\"content\": [{\"type\": \"image\"}]}")), "");
}
