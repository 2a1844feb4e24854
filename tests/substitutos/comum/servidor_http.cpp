#include "servidor_http.hpp"

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace substitutos {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Changes ASCII letters only, whatever the locale, which suits header names.
std::string minusculas(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

}  // namespace

// Names are compared without regard to case and the first match wins; the value is returned as it
// was received.
std::optional<std::string> PedidoHttp::cabecalho(std::string_view nome) const {
  const std::string alvo_nome = minusculas(nome);
  for (const auto& [n, v] : cabecalhos)
    if (minusculas(n) == alvo_nome) return v;
  return std::nullopt;
}

// Without a query, find gives npos and substr returns the whole target; "/a?b=1" gives "/a".
std::string PedidoHttp::caminho() const { return alvo.substr(0, alvo.find('?')); }

// Adds Content-Length and Connection itself, so a caller that also passes them would send them
// twice. Handlers that need a partial or slow answer write the bytes themselves with escrever.
void Canal::responder(int status, const std::vector<CabecalhoHttp>& cabecalhos,
                      std::string_view corpo) {
  std::string cabeca = "HTTP/1.1 " + std::to_string(status) + " " +
                       std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))) +
                       "\r\n";
  for (const auto& [n, v] : cabecalhos) cabeca += n + ": " + v + "\r\n";
  cabeca += "Content-Length: " + std::to_string(corpo.size()) + "\r\nConnection: close\r\n\r\n";
  escrever(cabeca);
  if (!corpo.empty()) escrever(corpo);
}

// The mutex m guards abertos and ativos. parando is atomic because the accept loop reads it
// without the lock.
struct ServidorHttp::Estado {
  asio::io_context io;
  // Built from io, so it has to be declared after it.
  tcp::acceptor aceitador{io};
  std::optional<asio::ssl::context> ctx;
  TratadorHttp tratador;
  int porta = 0;
  std::atomic<bool> parando{false};
  std::mutex m;
  std::condition_variable cv;
  std::set<tcp::socket::native_handle_type> abertos;  // native sockets of live connections
  int ativos = 0;         // connection threads still running
  std::thread laco;
};

namespace {

using Estado = ServidorHttp::Estado;

// Fluxo is either the plain socket or the TLS stream over it, while bruto is always the socket
// underneath. Only references are held, so a channel must not outlive the handler's call.
template <class Fluxo>
class CanalDe final : public Canal {
 public:
  CanalDe(Fluxo& fluxo, tcp::socket& bruto, Estado& e) : fluxo_(fluxo), bruto_(bruto), e_(e) {}
  // Sends every byte or throws; the exception unwinds through the handler and ends the connection
  // in atender.
  void escrever(std::string_view bytes) override { asio::write(fluxo_, asio::buffer(bytes.data(), bytes.size())); }
  // Cuts the connection at the socket, with no TLS goodbye, so a client sees it drop. The error
  // codes are ignored so that a client already gone does not cause an exception.
  void fechar() override {
    boost::system::error_code ec;
    bruto_.shutdown(tcp::socket::shutdown_both, ec);
    bruto_.close(ec);
  }
  bool esperar_parada(double teto_s) override {
    std::unique_lock<std::mutex> trava(e_.m);
    // Gives true as soon as the server is stopping and false once the time is up. parar sets the
    // flag without the lock but takes it before notifying, so a wake-up cannot fall between the
    // check and the wait.
    return e_.cv.wait_for(trava, std::chrono::duration<double>(teto_s), [&] { return e_.parando.load(); });
  }

 private:
  Fluxo& fluxo_;
  tcp::socket& bruto_;
  Estado& e_;
};

template <class Fluxo>
void servir(Estado& e, Fluxo& fluxo, tcp::socket& bruto) {
  beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::string_body> leitor;
  // Allows bodies of up to 2 GiB, since Beast's default limit for requests is far lower.
  leitor.body_limit(1ULL << 31);
  bhttp::read(fluxo, buffer, leitor);
  const auto& msg = leitor.get();
  PedidoHttp pedido;
  pedido.metodo = std::string(msg.method_string());
  pedido.alvo = std::string(msg.target());
  // Order and repeated headers are kept as they arrived.
  for (const auto& campo : msg)
    pedido.cabecalhos.emplace_back(std::string(campo.name_string()), std::string(campo.value()));
  pedido.corpo = msg.body();
  CanalDe<Fluxo> canal(fluxo, bruto, e);
  e.tratador(pedido, canal);
}

// Takes its own share of the state because the thread is detached and nothing else guarantees its
// lifetime.
void atender(std::shared_ptr<Estado> e, tcp::socket bruto) {
  // Noted now because the handler may close the socket, after which it no longer reports this
  // handle.
  const auto fd = bruto.native_handle();
  try {
    if (e->ctx) {
      asio::ssl::stream<tcp::socket&> fluxo(bruto, *e->ctx);
      fluxo.handshake(asio::ssl::stream_base::server);
      servir(*e, fluxo, bruto);
    } else {
      servir(*e, bruto, bruto);
    }
  } catch (...) {
    // A client that went away or a handler that gave up: the connection ends.
  }
  boost::system::error_code ec;
  {
    // Removed before the close below, which frees the number for reuse; parar shuts down every
    // handle still listed.
    std::lock_guard<std::mutex> trava(e->m);
    e->abertos.erase(fd);
  }
  bruto.shutdown(tcp::socket::shutdown_both, ec);
  bruto.close(ec);
  std::lock_guard<std::mutex> trava(e->m);
  // Lowered last, after the socket is closed, because parar returns once this reaches zero.
  --e->ativos;
  e->cv.notify_all();
}

}  // namespace

ServidorHttp::ServidorHttp(TratadorHttp tratador, int porta, std::optional<TlsHttp> tls)
    : estado_(std::make_shared<Estado>()) {
  auto& e = *estado_;
  e.tratador = std::move(tratador);
  if (tls) {
    e.ctx.emplace(asio::ssl::context::tls_server);
    e.ctx->use_certificate_chain(asio::buffer(tls->certificado_pem));
    e.ctx->use_private_key(asio::buffer(tls->chave_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ponto(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(porta));
  e.aceitador.open(ponto.protocol());
  // A fixed port that another program holds for a moment (one that binds
  // ports at random) is waited for, with a generous ceiling; the port was
  // reserved for the test (portas.hpp), so no other test comes for it.
  const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(porta == 0 ? 0 : 30);
  while (true) {
    boost::system::error_code ec;
    e.aceitador.bind(ponto, ec);
    if (!ec) break;
    // With port 0 the deadline is already past, so the first failure throws; an error other than a
    // port in use is not waited out either.
    if (ec != asio::error::address_in_use || std::chrono::steady_clock::now() >= fim)
      throw boost::system::system_error(ec, "bind");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  e.aceitador.listen();
  // Asked of the socket, since port 0 lets the system choose. The server is already listening when
  // the constructor returns, so a client may connect at once.
  e.porta = e.aceitador.local_endpoint().port();
  std::shared_ptr<Estado> dono = estado_;
  e.laco = std::thread([dono] {
    Estado& e = *dono;
    while (!e.parando) {
      tcp::socket s(e.io);
      boost::system::error_code ec;
      e.aceitador.accept(s, ec);
      // Checked right after accept, so the connection parar makes to wake this thread is not
      // served.
      if (e.parando) break;
      if (ec) continue;
      {
        // Counted before its thread starts; otherwise parar could see zero while a connection was
        // about to begin.
        std::lock_guard<std::mutex> trava(e.m);
        e.abertos.insert(s.native_handle());
        ++e.ativos;
      }
      try {
        std::thread(atender, dono, std::move(s)).detach();
      } catch (...) {
        std::lock_guard<std::mutex> trava(e.m);
        --e.ativos;
      }
    }
  });
}

ServidorHttp::~ServidorHttp() { parar(); }

int ServidorHttp::porta() const { return estado_->porta; }

std::string ServidorHttp::endereco() const {
  return std::string(estado_->ctx ? "https" : "http") + "://127.0.0.1:" + std::to_string(porta());
}

void ServidorHttp::parar() {
  auto& e = *estado_;
  // Only the first call does the work, so an explicit stop followed by the destructor is fine. A
  // second call made meanwhile returns without waiting.
  if (e.parando.exchange(true)) return;
  {
    // Wake the blocking accept with one connection of our own.
    boost::system::error_code ec;
    tcp::socket s(e.io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(e.porta)), ec);
  }
  // Joined before the acceptor is closed, because that thread uses it, and from here on no
  // connection can be added.
  if (e.laco.joinable()) e.laco.join();
  boost::system::error_code ec;
  e.aceitador.close(ec);
  std::unique_lock<std::mutex> trava(e.m);
#ifdef _WIN32
  for (auto fd : e.abertos) ::shutdown(fd, SD_BOTH);
#else
  // Wakes threads blocked reading or writing; each still closes its own socket.
  for (int fd : e.abertos) ::shutdown(fd, SHUT_RDWR);
#endif
  e.cv.notify_all();
  // Waiting releases the mutex, which the connection threads need in order to finish. There is no
  // time limit, so a handler that ignores the stop holds this up.
  e.cv.wait(trava, [&] { return e.ativos == 0; });
}

namespace {
// Whether the certificate's ECDSA signature has r and s of 32 bytes each.
bool assinatura_inteira(const X509* cert) {
  const ASN1_BIT_STRING* assinatura = nullptr;
  X509_get0_signature(&assinatura, nullptr, cert);
  // The decoder advances the pointer it is given, so it gets a copy.
  const unsigned char* p = assinatura->data;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, assinatura->length);
  if (!sig) return false;
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  // Leading zero bytes are not counted: a value whose top byte is zero measures 31 or less.
  const bool inteira = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
  ECDSA_SIG_free(sig);
  return inteira;
}
}  // namespace

TlsHttp certificado_de_teste() {
  EVP_PKEY* chave = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!chave) throw std::runtime_error("nao gerei a chave de teste");
  X509* cert = X509_new();
  // The value 2 means X.509 version 3, which the extensions below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::time(nullptr)));
  // Valid from an hour ago, to allow for clocks that differ, until 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, chave);
  X509_NAME* nome = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(nome, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same, so a client can trust this one certificate directly.
  X509_set_issuer_name(cert, nome);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Clients match the address against the alternative names, so both the IP and localhost are
  // listed.
  for (auto [nid, valor] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, valor);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signed again until both halves of the ECDSA signature take their full
  // 32 bytes: wine's certificate chain check (crypt32) refuses a signature
  // whose r or s is shorter, about one certificate in a hundred, and the
  // client then sees a server it cannot trust. Each signature is random.
  for (int i = 0; i < 1000; ++i) {
    // Signing comes after every field is set, because the signature covers them all.
    X509_sign(cert, chave, EVP_sha256());
    if (assinatura_inteira(cert)) break;
  }
  auto para_pem = [](auto escrever) {
    BIO* bio = BIO_new(BIO_s_mem());
    escrever(bio);
    char* dados = nullptr;
    long n = BIO_get_mem_data(bio, &dados);
    // The data belongs to the BIO, so it is copied before the BIO is freed.
    std::string pem(dados, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
  };
  TlsHttp tls;
  tls.certificado_pem = para_pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  tls.chave_pem = para_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, chave, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(chave);
  return tls;
}

}  // namespace substitutos
