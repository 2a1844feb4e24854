// A small HTTP/1.1 server on 127.0.0.1 for the stand-ins of outside servers
// (the terminal's MCP server, the local model server, the update server) and
// for tests that talk to one in-process. Boost.Beast, synchronous, one thread
// per connection, one request per connection; plain or TLS.
//
// The handler answers through a `Canal`: a whole reply with `responder`, or,
// to play a faulty peer, raw bytes, silence (`esperar_parada`) and a closed
// connection mid-reply.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace substitutos {

using CabecalhoHttp = std::pair<std::string, std::string>;

/// One request as it arrived.
struct PedidoHttp {
  std::string metodo;                     ///< "GET", "POST", ...
  std::string alvo;                       ///< the request target: "/api/tags?x=1"
  std::vector<CabecalhoHttp> cabecalhos;  ///< in the order received
  std::string corpo;

  /// The first header named `nome`, compared without letter case.
  std::optional<std::string> cabecalho(std::string_view nome) const;
  /// The target without its query.
  std::string caminho() const;
};

/// The answering side of one connection.
class Canal {
 public:
  virtual ~Canal() = default;
  /// The whole reply: status line, `cabecalhos` in order, then
  /// "Content-Length" and "Connection: close", then the body.
  void responder(int status, const std::vector<CabecalhoHttp>& cabecalhos, std::string_view corpo);
  /// Bytes written as they are (a head promising more than follows, a part
  /// of a body). Raises on a broken connection.
  virtual void escrever(std::string_view bytes) = 0;
  /// Closes the connection now.
  virtual void fechar() = 0;
  /// Blocks until the server stops or `teto_s` passes: a peer that stays
  /// silent. Returns true when the server is stopping.
  virtual bool esperar_parada(double teto_s) = 0;
};

using TratadorHttp = std::function<void(const PedidoHttp&, Canal&)>;

/// Certificate and key (PEM) for a TLS server.
struct TlsHttp {
  std::string certificado_pem;
  std::string chave_pem;
};

/// A fresh self-signed certificate for "127.0.0.1" and "localhost" (an
/// Ed25519 key, valid for a day); the certificate is its own CA, so a client
/// that trusts `certificado_pem` as its CA file verifies the server.
TlsHttp certificado_de_teste();

/// The server. Listens from construction on; the destructor stops it.
class ServidorHttp {
 public:
  /// Listens on 127.0.0.1:`porta` (0: a free port) and serves every request
  /// with `tratador` on the connection's own thread. A fixed `porta` that is
  /// taken is tried again for up to 30 s before the bind error is raised. A handler that throws
  /// closes its connection. With `tls`, speaks HTTPS.
  explicit ServidorHttp(TratadorHttp tratador, int porta = 0, std::optional<TlsHttp> tls = {});
  ~ServidorHttp();
  ServidorHttp(const ServidorHttp&) = delete;
  ServidorHttp& operator=(const ServidorHttp&) = delete;

  /// The port it listens on.
  int porta() const;
  /// "http://127.0.0.1:<porta>" (or https).
  std::string endereco() const;
  /// Stops listening, wakes silent handlers, breaks open connections and
  /// waits for every connection thread. Idempotent.
  void parar();

  struct Estado;

 private:
  std::shared_ptr<Estado> estado_;
};

}  // namespace substitutos
