/*
 * Drives http::pedir against a local ServidorHttp whose handler scripts the reply through a Canal,
 * then checks either the returned answer or the ErroHttp raised. An HTTP status, even 404, comes
 * back as an answer; an exchange that could not finish raises ErroHttp, whose flags tell a failure
 * before the connection, a time-out and a stop by the caller apart. Handlers capture test locals
 * by reference, so those locals are declared before the server and outlive it.
 */
#include "quorvex/nucleo/cliente_http.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "servidor_http.hpp"

using namespace quorvex;
using substitutos::Canal;
using substitutos::PedidoHttp;
using substitutos::ServidorHttp;

namespace {

http::Pedido get(const std::string& url, double tempo_s = 30) {
  http::Pedido p;
  p.url = url;
  p.tempo_s = tempo_s;
  return p;
}

/// A port nothing listens on: a server's, right after it stopped.
int porta_fechada() {
  ServidorHttp s([](const PedidoHttp&, Canal&) {});
  int p = s.porta();
  s.parar();
  return p;
}

}  // namespace

TEST(ClienteHttp, PostLevaCorpoECabecalhosNaOrdemERespostaTrazOsDoServidor) {
  PedidoHttp visto;
  // The request is copied before the reply goes out, so visto is already filled when pedir
  // returns.
  ServidorHttp s([&](const PedidoHttp& p, Canal& c) {
    visto = p;
    c.responder(200, {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "abc"}}, "{\"ok\": 1}");
  });
  http::Pedido p;
  p.metodo = "POST";
  p.url = s.endereco() + "/mcp?x=1";
  p.cabecalhos = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};
  p.corpo = std::string(3 * 1024 * 1024, 'x');  // large: no "Expect: 100-continue" wait
  auto r = http::pedir(p);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.sucesso());
  EXPECT_EQ(r.corpo, "{\"ok\": 1}");
  // Header lookup ignores case: the server sent "Mcp-Session-Id". With value_or a missing header
  // fails the comparison instead of reading an empty optional.
  EXPECT_EQ(r.cabecalho("mcp-session-id").value_or(""), "abc");
  EXPECT_FALSE(r.cabecalho("X-Nada"));
  EXPECT_EQ(visto.metodo, "POST");
  EXPECT_EQ(visto.alvo, "/mcp?x=1");
  EXPECT_EQ(visto.corpo.size(), p.corpo->size());
  EXPECT_EQ(visto.cabecalho("authorization").value_or(""), "Bearer k");
  // libcurl adds this header to large HTTP/1.1 bodies on its own, so its absence has to be checked
  // on the server's side.
  EXPECT_FALSE(visto.cabecalho("Expect"));
}

TEST(ClienteHttp, StatusDeErroEhRespostaNaoFalha) {
  ServidorHttp s([](const PedidoHttp&, Canal& c) { c.responder(404, {}, "{\"error\": \"model not found\"}"); });
  auto r = http::pedir(get(s.endereco() + "/api/chat"));
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(r.sucesso());
  EXPECT_EQ(r.corpo, "{\"error\": \"model not found\"}");
}

TEST(ClienteHttp, RedirecionamentoNaoSeguidoPorPadraoESoParaHttps) {
  ServidorHttp destino([](const PedidoHttp&, Canal& c) { c.responder(200, {}, "chegou"); });
  ServidorHttp s([&](const PedidoHttp&, Canal& c) {
    c.responder(302, {{"Location", destino.endereco() + "/x"}}, "");
  });
  auto r = http::pedir(get(s.endereco()));
  EXPECT_EQ(r.status, 302);  // returned as it is
  auto p = get(s.endereco());
  p.redirecionar = http::Redirecionar::so_https;
  EXPECT_THROW(http::pedir(p), http::ErroHttp);  // http:// is not followed
}

TEST(ClienteHttp, SemNinguemOuvindoFalhaAntesDaConexao) {
  try {
    http::pedir(get("http://127.0.0.1:" + std::to_string(porta_fechada()) + "/", 5));
    FAIL() << "sem servidor deveria falhar";
  } catch (const http::ErroHttp& e) {
    EXPECT_TRUE(e.antes_da_conexao());
    EXPECT_FALSE(e.tempo_esgotado());
    EXPECT_FALSE(e.interrompido());
  }
}

TEST(ClienteHttp, SilencioDepoisDoPedidoEsgotaOTempoDepoisDaConexao) {
  // Accepts the request and writes nothing. The 120 s hold is far beyond the client's 1 s limit,
  // so the client is the one to give up.
  ServidorHttp s([](const PedidoHttp&, Canal& c) { c.esperar_parada(120); });
  const double t0 = plataforma::monotonico();
  try {
    http::pedir(get(s.endereco(), 1.0));
    FAIL() << "um servidor calado deveria esgotar o tempo";
  } catch (const http::ErroHttp& e) {
    EXPECT_FALSE(e.antes_da_conexao());
    EXPECT_TRUE(e.tempo_esgotado());
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos);
  }
  // 60 s is half the handler's hold, so staying below it shows that the client's own limit ended
  // the wait.
  EXPECT_LT(plataforma::monotonico() - t0, 60.0);  // a ceiling, not a timing
}

TEST(ClienteHttp, DadosChegandoDevagarNaoEsgotamOTempo) {
  // Each wait is shorter than the limit although the whole exchange is longer.
  ServidorHttp s([](const PedidoHttp&, Canal& c) {
    c.escrever("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
    for (char ch : std::string("abcd")) {
      // A true result means the server is stopping, so the handler leaves without finishing the
      // body.
      if (c.esperar_parada(0.4)) return;
      c.escrever(std::string(1, ch));
    }
  });
  auto r = http::pedir(get(s.endereco(), 3));
  EXPECT_EQ(r.corpo, "abcd");
}

TEST(ClienteHttp, ConexaoCortadaNoMeioDoCorpoFalhaDepoisDaConexao) {
  ServidorHttp s([](const PedidoHttp&, Canal& c) {
    // The body carries 6 of the 1000 bytes announced. Without Content-Length the close would count
    // as a normal end of the body, and nothing would be missing.
    c.escrever("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nmetade");
    c.fechar();
  });
  try {
    http::pedir(get(s.endereco()));
    FAIL() << "corpo incompleto deveria falhar";
  } catch (const http::ErroHttp& e) {
    EXPECT_FALSE(e.antes_da_conexao());
    EXPECT_FALSE(e.tempo_esgotado());
  }
}

TEST(ClienteHttp, CorpoEntregueEmPedacosEInterrompidoPeloChamador) {
  const std::string grande(5 * 1024 * 1024, 'z');
  ServidorHttp s([&](const PedidoHttp&, Canal& c) { c.responder(200, {}, grande); });
  auto p = get(s.endereco());
  size_t recebido = 0;
  // Returning true asks for the next piece. With this callback set the body goes only to it, so
  // r.corpo stays empty.
  p.ao_receber = [&](std::string_view pedaco) {
    recebido += pedaco.size();
    return true;
  };
  auto r = http::pedir(p);
  EXPECT_EQ(recebido, grande.size());
  EXPECT_TRUE(r.corpo.empty());

  // The lambda adds to the same counter. Left at 5242880 from the first exchange, it would stop
  // the second at its first piece and break the final comparison.
  recebido = 0;
  p.ao_receber = [&](std::string_view pedaco) {
    recebido += pedaco.size();
    // The piece that reaches 1048576 bytes is counted before false is returned, so recebido may
    // end somewhat above 1 MiB, yet below the full 5 MiB.
    return recebido < 1024 * 1024;
  };
  try {
    http::pedir(p);
    FAIL() << "o chamador parou a troca";
  } catch (const http::ErroHttp& e) {
    EXPECT_TRUE(e.interrompido());
  }
  EXPECT_LT(recebido, grande.size());
}

TEST(ClienteHttp, OQueOChamadorLancaNoMeioDoCorpoChegaIntacto) {
  ServidorHttp s([&](const PedidoHttp&, Canal& c) { c.responder(200, {}, std::string(1 << 20, 'z')); });
  auto p = get(s.endereco());
  p.ao_receber = [](std::string_view) -> bool { throw ErroSO("disco cheio", 28); };
  try {
    http::pedir(p);
    FAIL() << "o erro do chamador deveria chegar";
  } catch (const http::ErroHttp&) {
    FAIL() << "chegou como falha da rede";
  } catch (const ErroSO& e) {
    EXPECT_STREQ(e.what(), "disco cheio");
    EXPECT_EQ(e.codigo(), 28);
  }
  // The same request is reused; with the old callback still set, its ErroSO could arrive before
  // the ErroValor expected here.
  p.ao_receber = nullptr;
  p.parar = []() -> bool { throw ErroValor("parar falhou"); };
  EXPECT_THROW(http::pedir(p), ErroValor);
}

TEST(ClienteHttp, PararDuranteOSilencioEncerraATroca) {
  ServidorHttp s([](const PedidoHttp&, Canal& c) { c.esperar_parada(120); });
  // Atomic because thread t writes it while pedir reads it through p.parar.
  std::atomic<bool> parar{false};
  auto p = get(s.endereco(), 120);
  p.parar = [&] { return parar.load(); };
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    parar = true;
  });
  try {
    http::pedir(p);
    // Not FAIL(), which returns from the test at once: t would be destroyed unjoined, and that
    // ends the whole process.
    ADD_FAILURE() << "parar deveria encerrar";
  } catch (const http::ErroHttp& e) {
    EXPECT_TRUE(e.interrompido());
  }
  t.join();
}

TEST(ClienteHttp, HttpsVerificaOServidorPeloArquivoDeCa) {
  auto tls = substitutos::certificado_de_teste();
  apoio::PastaTemporaria tmp;
  apoio::escrever(tmp / "ca.pem", tls.certificado_pem);
  ServidorHttp s([](const PedidoHttp&, Canal& c) { c.responder(200, {}, "seguro"); }, 0, tls);
  // Searching backwards from position 0 makes this a prefix test. It is an ASSERT because over
  // plain HTTP the rest would prove nothing about certificates.
  ASSERT_EQ(s.endereco().rfind("https://", 0), 0u);
#ifdef _WIN32
  // By the certificate's DNS name: curl's Schannel checks a host only
  // against the DNS names of a certificate, never its IP addresses.
  const std::string base = "https://localhost:" + std::to_string(s.porta());
#else
  const std::string base = s.endereco();
#endif

  auto p = get(base + "/manifesto.json");
  p.arquivo_ca = plataforma::texto_utf8(tmp / "ca.pem");
  EXPECT_EQ(http::pedir(p).corpo, "seguro");

  // Without the test's CA the certificate is not trusted: verification is
  // never switched off. (wine's Schannel takes a self-signed certificate
  // without a CA file; only a real Windows PC checks the refusal.)
#ifdef _WIN32
  if (apoio::sob_wine()) return;
#endif
  try {
    http::pedir(get(base));
    FAIL() << "certificado sem CA confiavel deveria ser recusado";
  } catch (const http::ErroHttp& e) {
    // A refused certificate counts as before the connection, although the TCP link was already
    // open: the TLS handshake failed, so no request was sent.
    EXPECT_TRUE(e.antes_da_conexao());
  }
}
