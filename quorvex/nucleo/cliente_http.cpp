/*
 * Runs one HTTP exchange on a fresh libcurl handle and turns its outcome into a reply or an
 * exception. While curl_easy_perform blocks, libcurl calls back on the same thread with header
 * lines, body pieces and progress ticks, and these callbacks share one Troca on the stack of
 * `pedir`. They fill the reply, note the time of the last activity and record why they stopped the
 * transfer. Once it returns, `pedir` reads those notes together with the libcurl code to choose
 * between returning, rethrowing and raising ErroHttp.
 */
#include "quorvex/nucleo/cliente_http.hpp"

#include <curl/curl.h>

#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex::http {

namespace {

// Threads that arrive during the first call wait in call_once until the global setup is done, so
// no handle is created before it.
void iniciar_curl() {
  static std::once_flag uma_vez;
  std::call_once(uma_vez, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Troca {
  const Pedido* pedido = nullptr;
  CURL* curl = nullptr;
  Resposta resposta;
  bool interrompido = false;
  bool ocioso_demais = false;
  std::exception_ptr falha;  // what a callback of the caller raised
  double ultima_atividade = 0;
  // Starting at -1 makes the first progress tick, even with 0 bytes both ways, count as activity.
  curl_off_t visto_baixado = -1, visto_enviado = -1;
};

long status_atual(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Any return other than the full size makes libcurl abort the transfer, so skipped lines return it
// too. The data has no terminating zero, hence the view with an explicit length.
size_t ao_cabecalho(char* dados, size_t tamanho, size_t n, void* usuario) {
  auto* t = static_cast<Troca*>(usuario);
  std::string_view linha(dados, tamanho * n);
  t->ultima_atividade = plataforma::monotonico();
  if (linha.rfind("HTTP/", 0) == 0) {
    // A new reply begins (an interim 1xx or a followed redirect): only the
    // last one's headers and body count.
    t->resposta.cabecalhos.clear();
    t->resposta.corpo.clear();
    return tamanho * n;
  }
  while (!linha.empty() && (linha.back() == '\n' || linha.back() == '\r')) linha.remove_suffix(1);
  const size_t dois_pontos = linha.find(':');
  // Drops the blank line that closes the headers.
  if (dois_pontos == std::string_view::npos) return tamanho * n;
  std::string_view valor = linha.substr(dois_pontos + 1);
  while (!valor.empty() && (valor.front() == ' ' || valor.front() == '\t')) valor.remove_prefix(1);
  while (!valor.empty() && (valor.back() == ' ' || valor.back() == '\t')) valor.remove_suffix(1);
  // "Content-Type:  text/html \r\n" is stored as "Content-Type" and "text/html". Both are copied
  // because libcurl's buffer is only valid during the call.
  t->resposta.cabecalhos.emplace_back(std::string(linha.substr(0, dois_pontos)), std::string(valor));
  return tamanho * n;
}

size_t ao_dado(char* dados, size_t tamanho, size_t n, void* usuario) {
  auto* t = static_cast<Troca*>(usuario);
  const size_t total = tamanho * n;
  t->ultima_atividade = plataforma::monotonico();
  const long status = status_atual(t->curl);
  if (t->pedido->ao_receber && status >= 200 && status < 300) {
    bool seguir = false;
    try {
      seguir = t->pedido->ao_receber(std::string_view(dados, total));
    } catch (...) {
      // Never through libcurl's C frames: carried out and raised by `pedir`.
      t->falha = std::current_exception();
    }
    // Also reached after an exception, since `seguir` is then still false.
    if (!seguir) {
      t->interrompido = true;
      return 0;  // libcurl ends the exchange with a write error
    }
    return total;
  }
  t->resposta.corpo.append(dados, total);
  return total;
}

int ao_progresso(void* usuario, curl_off_t, curl_off_t baixado, curl_off_t, curl_off_t enviado) {
  auto* t = static_cast<Troca*>(usuario);
  const double agora = plataforma::monotonico();
  if (baixado != t->visto_baixado || enviado != t->visto_enviado) {
    t->visto_baixado = baixado;
    t->visto_enviado = enviado;
    t->ultima_atividade = agora;
  }
  bool parar = false;
  try {
    parar = t->pedido->parar && t->pedido->parar();
  } catch (...) {
    t->falha = std::current_exception();
    parar = true;
  }
  // Tested before the silence limit, so when both hold the exchange is reported as interrupted,
  // not as timed out.
  if (parar) {
    t->interrompido = true;
    return 1;
  }
  // With a limit of 60 and the last activity at 100.0, the first tick after 160.0 ends the
  // exchange.
  if (agora - t->ultima_atividade > t->pedido->tempo_s) {
    t->ocioso_demais = true;
    return 1;
  }
  return 0;
}

struct ApagaCurl {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ApagaLista {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::optional<std::string> Resposta::cabecalho(std::string_view nome) const {
  for (const auto& [n, v] : cabecalhos)
    if (minusculas_ascii(n) == minusculas_ascii(nome)) return v;
  return std::nullopt;
}

Resposta pedir(const Pedido& pedido) {
  iniciar_curl();
  std::unique_ptr<CURL, ApagaCurl> curl(curl_easy_init());
  if (!curl) throw ErroHttp("curl_easy_init falhou", true, false, false);
  CURL* c = curl.get();

  Troca t;
  t.pedido = &pedido;
  t.curl = c;
  t.ultima_atividade = plataforma::monotonico();

  std::unique_ptr<curl_slist, ApagaLista> lista;
  auto acrescentar = [&](const std::string& linha) {
    // On failure the append returns null and leaves the old list intact, still owned by `lista`,
    // which frees it during the throw. On success it returns the same head for a non-empty list,
    // so ownership is released first; otherwise reset would free the list just extended.
    curl_slist* nova = curl_slist_append(lista.get(), linha.c_str());
    if (!nova) throw ErroHttp("sem memoria para os cabecalhos", true, false, false);
    lista.release();
    lista.reset(nova);
  };
  for (const auto& [nome, valor] : pedido.cabecalhos) acrescentar(nome + ": " + valor);
  // A body waits for no "100 Continue": each exchange is one request.
  acrescentar("Expect:");

  char erro[CURL_ERROR_SIZE] = {0};
  // Rounded up to whole milliseconds, at least 1: 1.2345 s gives 1235. A 0 would make libcurl use
  // its own default connection limit.
  const long ms = static_cast<long>(std::ceil(std::max(0.001, pedido.tempo_s) * 1000.0));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, erro);
  curl_easy_setopt(c, CURLOPT_URL, pedido.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which would be unsafe with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, lista.get());
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!pedido.arquivo_ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, pedido.arquivo_ca.c_str());
  if (!pedido.agente.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, pedido.agente.c_str());
  if (pedido.redirecionar == Redirecionar::so_https) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }

  if (pedido.corpo) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps only this pointer, so the body must stay alive and unchanged until the
    // transfer ends. The explicit size lets it hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, pedido.corpo->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(pedido.corpo->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  // CUSTOMREQUEST replaces just the verb on the request line. A GET with a body needs it because
  // CURLOPT_POST above would otherwise send POST.
  if (pedido.metodo != "GET" && pedido.metodo != "POST")
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, pedido.metodo.c_str());
  else if (pedido.metodo == "GET" && pedido.corpo)
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, ao_cabecalho);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ao_dado);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this neither `parar` nor the silence limit would
  // ever be checked.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, ao_progresso);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  // Comes before the look at `rc`, which would show only a write error or an aborted callback and
  // hide the caller's own exception.
  if (t.falha) std::rethrow_exception(t.falha);
  if (rc == CURLE_OK) {
    t.resposta.status = status_atual(c);
    return std::move(t.resposta);
  }

  // Whether the request got through to a connected peer: the transfer phase
  // begins once the connection (and its TLS handshake) is up.
  curl_off_t pre = 0;
  curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pre);
  // A refused connection leaves `pre` at 0. A send error counts as before even with the connection
  // up, because the request did not get out whole.
  const bool antes = pre == 0 || rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                     rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_SEND_ERROR ||
                     rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PEER_FAILED_VERIFICATION ||
                     rc == CURLE_URL_MALFORMAT;
  // A silence stop reaches libcurl as a callback abort, not as a time-out, so the flag is needed
  // beside the code.
  const bool tempo = t.ocioso_demais || rc == CURLE_OPERATION_TIMEDOUT;
  std::string mensagem = erro[0] ? std::string(erro) : std::string(curl_easy_strerror(rc));
  if (t.ocioso_demais) mensagem = "Operation timed out: no data for the time limit";
  throw ErroHttp(mensagem, antes, tempo, t.interrompido);
}

}  // namespace quorvex::http
