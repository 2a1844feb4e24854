// The system's one HTTP and HTTPS client, over libcurl.
//
// Three peers use it: each test terminal's own MCP server and the local
// language-model server (both on the loopback address), and the update server
// (HTTPS). What they share is written here once:
//   - the time limit bounds the connection attempt and each single wait for
//     data, never the whole exchange (a tool call or a chat answer may take
//     many minutes while bytes keep coming, or arrive all at the end after a
//     long silence only if the caller's limit allows it);
//   - failures are told apart by whether the connection was made: before it
//     (refused, unreachable, connect time-out, TLS handshake, request not
//     sent) or after it (silence past the limit, reset, a reply cut short);
//   - an error status is a reply, not a failure: the caller reads it;
//   - no redirect is followed unless asked, and then only to https://
//     addresses (a key or a download must never leave for another scheme);
//   - TLS peers are always verified; a test may name its own CA file;
//   - no proxy is used for loopback addresses.
// Nothing here logs a header or a body, so a bearer key never reaches a log.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvex/nucleo/erros.hpp"

namespace quorvex::http {

/// A header: name and value, as sent or received.
using Cabecalho = std::pair<std::string, std::string>;

/// Which redirects an exchange follows.
enum class Redirecionar {
  nunca,     ///< a 3xx reply is returned as it is
  so_https,  ///< followed (up to 5), but only to https:// addresses
};

/// One request.
struct Pedido {
  std::string metodo = "GET";          ///< "GET" or "POST" (any other verb as given)
  std::string url;                     ///< the whole address
  std::vector<Cabecalho> cabecalhos;   ///< sent in this order
  std::optional<std::string> corpo;    ///< the request body (none: no body)
  /// Seconds allowed for the connection attempt and for each single wait for
  /// data (no byte sent or received for this long ends the exchange).
  double tempo_s = 60.0;
  Redirecionar redirecionar = Redirecionar::nunca;
  /// A file of CA certificates to trust instead of the system's (tests).
  std::string arquivo_ca;
  /// The User-Agent header; empty sends none.
  std::string agente;
  /// When set, the body is handed over here piece by piece as it arrives
  /// (only for a success status; an error body is still collected) instead of
  /// being kept in `Resposta::corpo`. Returning false stops the exchange:
  /// `pedir` then raises ErroHttp with `interrompido()` true. What it raises
  /// stops the exchange too and reaches the caller of `pedir` unchanged.
  std::function<bool(std::string_view)> ao_receber;
  /// Asked between pieces of data and while waiting; true stops the exchange
  /// as `ao_receber` returning false does (and what it raises, as there).
  std::function<bool()> parar;
};

/// The reply that ended the exchange (the last one when redirects were
/// followed).
struct Resposta {
  long status = 0;                     ///< the HTTP status code
  std::vector<Cabecalho> cabecalhos;   ///< in the order received
  std::string corpo;                   ///< the body (empty when streamed out)

  /// The value of the first header named `nome`, compared without letter
  /// case; none when absent.
  std::optional<std::string> cabecalho(std::string_view nome) const;
  /// Whether the status is 2xx.
  bool sucesso() const { return status >= 200 && status < 300; }
};

/// An exchange that failed without a whole reply. It is an OS error: the
/// network refused, went silent or broke. `antes_da_conexao()` tells whether
/// the failure came before the connection was made and the request sent;
/// `tempo_esgotado()` whether a time limit ran out; `interrompido()` whether
/// the caller stopped it (`ao_receber` false or `parar` true). The message is
/// libcurl's reason text, in English.
class ErroHttp : public ErroSO {
 public:
  ErroHttp(const std::string& mensagem, bool antes_da_conexao, bool tempo_esgotado,
           bool interrompido)
      : ErroSO(mensagem),
        antes_(antes_da_conexao),
        tempo_(tempo_esgotado),
        interrompido_(interrompido) {}
  bool antes_da_conexao() const { return antes_; }
  bool tempo_esgotado() const { return tempo_; }
  bool interrompido() const { return interrompido_; }

 private:
  bool antes_, tempo_, interrompido_;
};

/// Runs one exchange on its own connection (closed at the end) and returns the
/// reply, whatever its status. Raises ErroHttp when no whole reply came. Safe
/// from several threads at once (each call has its own handle).
Resposta pedir(const Pedido& pedido);

}  // namespace quorvex::http
