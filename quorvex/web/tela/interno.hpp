// The web interface's own pieces, lent from one file of tela/ to the
// others: no part of the module's contract, which tela.hpp alone holds, and
// included only by the files of this folder. Each function is defined once,
// in the file its group names.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvex/nucleo/json.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/web/tela.hpp"

namespace quorvex::tela::interno {

// ---------------------------------------------------------------------------
// Pieces every screen uses (biblioteca.cpp).

/// A path named by the settings, under the program folder when relative
/// (the program folder is where the settings resolve their paths).
std::filesystem::path caminho_de(const std::filesystem::path& raiz, const std::string& rel);

/// Whether something is at `p`; a path the system cannot tell about counts
/// as absent.
bool existe_arquivo(const std::filesystem::path& p);

/// A request value's truth, as the page's flags are read: everything but
/// null, false, zero, the empty text, list or mapping (`acoes::vazio`).
bool verdade(const Json& v);

// ---------------------------------------------------------------------------
// The request pipeline (pedidos.cpp).

/// A reply to send: status, body, content type and further headers.
struct Resposta {
  int status = 200;
  std::string corpo;
  std::string tipo;
  std::vector<std::pair<std::string, std::string>> extra;
};

/// The reply of `_json`: compact UTF-8 JSON with ", " and ": ", and strict:
/// a number the services did not clean and JSON has no form for goes out as
/// the Results screen's forms (NaN as null, an infinity as "inf" or "-inf"),
/// so the page's parser reads every reply. Raises ErroDecodificacao for a
/// text that is not UTF-8.
Resposta json_resposta(const Json& dados, int status = 200);

/// {"erro": texto}. Never raises (but for lack of memory): bytes of `texto`
/// that are not UTF-8 (a refusal quoting what the client sent) are replaced,
/// so every refusal reaches its client.
Resposta erro_resposta(int status, std::string_view texto);

/// A request as it arrived.
struct Pedido {
  std::string metodo, alvo, versao;
  std::vector<std::pair<std::string, std::string>> cabecalhos;
  std::string corpo;

  std::optional<std::string> cabecalho(std::string_view nome) const {
    const std::string n = minusculas_ascii(nome);
    for (const auto& [k, v] : cabecalhos)
      if (minusculas_ascii(k) == n) return v;
    return std::nullopt;
  }
  std::string caminho() const { return alvo.substr(0, alvo.find('?')); }
  /// How many headers are named `nome` (letter case ignored).
  size_t quantos(std::string_view nome) const {
    const std::string n = minusculas_ascii(nome);
    return static_cast<size_t>(
        std::count_if(cabecalhos.begin(), cabecalhos.end(), [&](const auto& c) { return minusculas_ascii(c.first) == n; }));
  }
};

/// The head of a reply, headers in their fixed order; every reply the server
/// makes carries the four security headers.
std::string cabeca_da_resposta(const Resposta& r);

/// The whole reply as one text: its head, then its body.
std::string montar_resposta(const Resposta& r);

/// The page the HTTP layer itself makes for requests it does not handle.
Resposta pagina_do_servidor(int status, std::string_view texto);

/// An unexpected error: logged with where it happened, answered 500. A
/// full disk (507) and a read-only disk or forbidden folder (503) are no
/// fault of the program: they are answered in words the user can act on.
Resposta inesperado(const std::exception& e, const std::string& onde);

/// The longest request head read; a longer one is answered 431.
constexpr size_t LIMITE_CABECA = 65536;

const char* const CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

/// The request line and headers of `cabeca` (the head without its blank
/// line) into `p`. Answers the refusal of a head that HTTP does not read as
/// a request, before any route: a request line that is not HTTP (the layer's
/// own 400 page), and a header line whose name is not an HTTP token, blank
/// before the colon included, that has no colon at all, or that holds a
/// line end or a NUL (400 in words).
/// A name taken apart from how HTTP reads it would let "Transfer-Encoding :"
/// or "Host :" past the checks that look them up by name, while a reader in
/// between reads them as the header they spell.
std::optional<Resposta> ler_cabeca(std::string_view cabeca, Pedido& p);

/// Bytes of POST bodies reserved now, across every connection and
/// `responder` call of the process; at most LIMITE_CORPOS_EM_MEMORIA.
extern std::atomic<std::int64_t> corpos_em_memoria;

/// A share of LIMITE_CORPOS_EM_MEMORIA held for one body, from before its
/// first byte is read until its reply is made; given back when released,
/// moved from or destroyed.
class ReservaDeCorpo {
 public:
  ReservaDeCorpo() = default;
  ReservaDeCorpo(ReservaDeCorpo&& o) noexcept : n_(std::exchange(o.n_, 0)) {}
  ReservaDeCorpo& operator=(ReservaDeCorpo&& o) noexcept {
    if (this != &o) {
      soltar();
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~ReservaDeCorpo() { soltar(); }

  /// `n` bytes more, or none when they would go past the bound.
  static std::optional<ReservaDeCorpo> tomar(std::int64_t n) {
    std::int64_t em_uso = corpos_em_memoria.load();
    do {
      if (em_uso + n > LIMITE_CORPOS_EM_MEMORIA) return std::nullopt;
    } while (!corpos_em_memoria.compare_exchange_weak(em_uso, em_uso + n));
    ReservaDeCorpo r;
    r.n_ = n;
    return r;
  }
  void soltar() {
    if (n_ != 0) corpos_em_memoria.fetch_sub(std::exchange(n_, 0));
  }

 private:
  std::int64_t n_ = 0;
};

/// What a POST needs before its body is read: a reply at once (no byte of
/// the body read), or how many bytes to read and their share of the bound.
struct AntesDoCorpo {
  std::optional<Resposta> resposta;
  size_t tamanho = 0;      ///< the declared length
  bool continuar = false;  ///< the client waits for "100 Continue" first
  ReservaDeCorpo reserva;
};

/// The POST pipeline up to the body: host, action header and content type,
/// a body of declared length, the path's limit and the bound of all bodies.
AntesDoCorpo antes_do_corpo(const Pedido& p);

Resposta corpo_incompleto();

/// The reply to a whole request (a POST's body in `p.corpo`, its checks
/// before the body passed). Never raises but for lack of memory.
Resposta atender(App& app, const Pedido& p);

// ---------------------------------------------------------------------------
// The route tables (rotas.cpp).

/// The GET routes, the page's static files last.
Resposta rota_get(App& app, const std::string& caminho, const std::map<std::string, std::string>& q);

/// Routes after the terms gate; none when the path names no route.
std::optional<Resposta> rota_post(App& app, const std::string& caminho, const Json& corpo);

}  // namespace quorvex::tela::interno

namespace quorvex::tela {
// The files of tela/ call these pieces by their bare names, as they did
// when the pieces were one file's own.
using namespace interno;
}  // namespace quorvex::tela
