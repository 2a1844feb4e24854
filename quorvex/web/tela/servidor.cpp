// The web interface's server.
//
// One I/O context serves every connection, run by the thread in `servir`:
// accepting, reading heads and bodies, writing replies. An idle connection
// holds its socket, a deadline and the bytes it sent, nothing more; only a
// request read whole gets a thread, on which its route runs. At most
// `LIMITE_CONEXOES` connections are open at once: a new one closes the one
// idle longest (a client that sent nothing for the longest time), and while
// every open one is being answered the others wait in the listen queue. A
// failed accept is tried again after a pause that grows to a second, never
// ending the server; when the descriptors run out, the cap comes down so that
// the requests being answered still have descriptors for their files.
#include "quorvex/web/tela.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <list>
#include <utility>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/web/tela/interno.hpp"

namespace quorvex::tela {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

const registro::Registro log;

}  // namespace

std::atomic<double> Servidor::PRAZO_LEITURA_S{30.0};
int Servidor::LIMITE_CONEXOES = 256;

namespace {
class Conexao;
}  // namespace

struct Servidor::Estado {
  App* app = nullptr;
  asio::io_context io;
  tcp::acceptor aceitador{io};
  int porta = 0;
  std::atomic<bool> parando{false};

  // Touched only by the thread running `io` (or, when none runs, by the
  // thread that stops the server).
  /// The open connections, in the order they came.
  std::list<std::shared_ptr<Conexao>> abertas;
  /// The cap: LIMITE_CONEXOES when the server was built, and the one in
  /// force, lowered for a while after the descriptors ran out.
  int limite_normal = 0;
  int limite = 0;
  std::chrono::steady_clock::time_point falta_de_descritores{};
  /// The pause before the next accept after a failed one (0: none failed).
  std::chrono::milliseconds espera{0};
  asio::steady_timer pausa{io};
  /// No accept is pending: every open connection was being answered.
  bool esperando_vaga = false;
  /// The listening socket is closed.
  bool escuta_fechada = false;

  // Shared with the other threads, under `m`.
  std::mutex m;
  std::condition_variable cv;
  /// Open connections (being read, answered or written).
  int ativos = 0;
  /// `servir` runs the I/O context.
  bool servindo = false;
};

namespace {

using Estado = Servidor::Estado;
using Relogio = std::chrono::steady_clock;

/// Fewest connections the cap comes down to, and the descriptors it leaves
/// free for the requests being answered when they ran out.
constexpr int LIMITE_MINIMO = 8;
constexpr int FOLGA_DESCRITORES = 32;
/// How long a lowered cap stays lowered after the last shortage.
constexpr auto VOLTA_DO_LIMITE = std::chrono::seconds(60);

void aceitar(const std::shared_ptr<Estado>& e);

Relogio::time_point prazo_de_leitura() {
  return Relogio::now() + std::chrono::duration_cast<Relogio::duration>(
                              std::chrono::duration<double>(Servidor::PRAZO_LEITURA_S.load()));
}

/// One connection: its socket, accepted straight into it and never moved (a
/// moved-from socket still points at its context's socket service, and on
/// Windows destroying it after that context is gone touches freed memory),
/// its deadline and what it sent. Every member is touched only on the thread
/// running the server's I/O context, but the request itself, which its
/// request thread reads while the connection is being answered.
class Conexao : public std::enable_shared_from_this<Conexao> {
 public:
  explicit Conexao(std::shared_ptr<Estado> e) : e_(std::move(e)), socket_(e_->io), relogio_(e_->io) {}

  tcp::socket& socket() { return socket_; }
  /// Still sending its request: it may be closed to make room.
  bool ociosa() const { return fase_ == Fase::CABECA || fase_ == Fase::CORPO; }
  /// When it last sent a byte (or was accepted).
  Relogio::time_point ultima() const { return ultima_; }

  /// A connection just accepted, at `lugar` in the open list: reads its head
  /// before the deadline, or closes.
  void comecar(std::list<std::shared_ptr<Conexao>>::iterator lugar) {
    lugar_ = lugar;
    ultima_ = Relogio::now();
    {
      std::lock_guard<std::mutex> t(e_->m);
      ++e_->ativos;
    }
    auto eu = shared_from_this();
    relogio_.expires_at(prazo_de_leitura());
    relogio_.async_wait([eu](const beast::error_code& ec) {
      if (!ec && eu->fase_ == Fase::CABECA) eu->fechar();  // no whole head in time: nothing to answer
    });
    ler();
  }

  /// Closes the socket and leaves the open list; idempotent.
  void fechar() {
    if (fase_ == Fase::FECHADA) return;
    auto eu = shared_from_this();
    fase_ = Fase::FECHADA;
    reserva_.soltar();
    beast::error_code ec;
    relogio_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    e_->abertas.erase(lugar_);
    {
      std::lock_guard<std::mutex> t(e_->m);
      --e_->ativos;
    }
    e_->cv.notify_all();
    if (e_->esperando_vaga) {
      e_->esperando_vaga = false;
      aceitar(e_);
    }
  }

 private:
  enum class Fase { CABECA, CORPO, ATENDENDO, ESCREVENDO, FECHADA };

  std::shared_ptr<Estado> e_;  // first: the socket goes before its context
  tcp::socket socket_;
  asio::steady_timer relogio_;
  Fase fase_ = Fase::CABECA;
  Relogio::time_point ultima_;
  std::list<std::shared_ptr<Conexao>>::iterator lugar_;
  /// The bytes of the head, then of the body; `lidos_` of them are real.
  std::string entrada_;
  size_t lidos_ = 0;
  /// Bytes of the head already searched for its end.
  size_t procurados_ = 0;
  size_t tamanho_ = 0;  ///< the body's declared length
  /// The body's share of the bound of all bodies, until its reply is made.
  ReservaDeCorpo reserva_;
  Pedido pedido_;
  std::string saida_, corpo_;  // the reply's head (or whole reply) and its body

  void ler() {
    auto eu = shared_from_this();
    const size_t falta = fase_ == Fase::CABECA ? 4096 : std::min<size_t>(tamanho_ - lidos_, 65536);
    if (entrada_.size() < lidos_ + falta) entrada_.resize(lidos_ + falta);
    socket_.async_read_some(asio::buffer(entrada_.data() + lidos_, falta),
                            [eu](const beast::error_code& ec, size_t n) { eu->lido(ec, n); });
  }

  void lido(const beast::error_code& ec, size_t n) {
    if (fase_ == Fase::FECHADA) return;
    if (ec || n == 0) {
      // A body cut short or late is refused in words; a head, never whole,
      // gets nothing.
      if (fase_ == Fase::CORPO) return responder_agora(corpo_incompleto());
      return fechar();
    }
    lidos_ += n;
    ultima_ = Relogio::now();
    if (fase_ == Fase::CABECA) return ver_cabeca();
    if (lidos_ < tamanho_) return ler();
    despachar();
  }

  void ver_cabeca() {
    const std::string_view lido(entrada_.data(), lidos_);
    const size_t fim = lido.find("\r\n\r\n", procurados_ >= 3 ? procurados_ - 3 : 0);
    procurados_ = lidos_;
    if (fim == std::string_view::npos) {
      if (lidos_ > LIMITE_CABECA + 3) return responder_agora(pagina_do_servidor(431, "Line too long"));
      return ler();
    }
    if (fim > LIMITE_CABECA) return responder_agora(pagina_do_servidor(431, "Line too long"));
    if (auto recusa = ler_cabeca(lido.substr(0, fim), pedido_)) return responder_agora(std::move(*recusa));
    std::string resto(lido.substr(fim + 4));
    entrada_.clear();
    entrada_.shrink_to_fit();
    lidos_ = 0;
    if (pedido_.metodo != "POST") return despachar();
    AntesDoCorpo a = antes_do_corpo(pedido_);
    if (a.resposta) return responder_agora(std::move(*a.resposta));
    tamanho_ = a.tamanho;
    reserva_ = std::move(a.reserva);
    // HTTP/1.0: bytes beyond the declared body are nobody's.
    if (resto.size() > tamanho_) resto.resize(tamanho_);
    lidos_ = resto.size();
    entrada_ = std::move(resto);
    fase_ = Fase::CORPO;
    // The deadline cancels the read, never closes the socket: a late client
    // still gets its answer.
    auto eu = shared_from_this();
    relogio_.expires_at(prazo_de_leitura());
    relogio_.async_wait([eu](const beast::error_code& ec) {
      if (!ec && eu->fase_ == Fase::CORPO) {
        beast::error_code c;
        eu->socket_.cancel(c);
      }
    });
    if (a.continuar) {
      asio::async_write(socket_, asio::buffer(CONTINUE, std::strlen(CONTINUE)),
                        [eu](const beast::error_code& ec, size_t) {
                          if (eu->fase_ != Fase::CORPO) return;
                          if (ec) return eu->responder_agora(corpo_incompleto());
                          if (eu->lidos_ < eu->tamanho_) return eu->ler();
                          eu->despachar();
                        });
      return;
    }
    if (lidos_ < tamanho_) return ler();
    despachar();
  }

  /// The request is whole: its route runs on a thread of its own, which
  /// hands the reply back to the I/O context to be written.
  void despachar() {
    fase_ = Fase::ATENDENDO;
    relogio_.cancel();
    if (pedido_.metodo == "POST") {
      entrada_.resize(tamanho_);
      pedido_.corpo = std::move(entrada_);
    }
    entrada_ = std::string();
    auto eu = shared_from_this();
    // Keeps the I/O context running (in `parar`) until the reply is handed back.
    auto trabalho = asio::make_work_guard(e_->io);
    try {
      std::thread([eu, trabalho = std::move(trabalho)]() mutable {
        try {
          plataforma::nomear_thread("tela-pedido");
          // The head apart from the body: a long reply (the Results
          // screen's) goes out as it was written, not copied behind its head.
          std::string cabeca, corpo;
          try {
            Resposta r = atender(*eu->e_->app, eu->pedido_);
            cabeca = cabeca_da_resposta(r);
            corpo = std::move(r.corpo);
          } catch (...) {
            cabeca = montar_resposta(erro_resposta(500, "erro inesperado: falha sem descricao"));
            corpo.clear();
          }
          // The body is done with: its memory goes before its reservation
          // does (in `escrever`).
          std::string().swap(eu->pedido_.corpo);
          asio::post(eu->e_->io, [eu, cabeca = std::move(cabeca), corpo = std::move(corpo)]() mutable {
            eu->escrever(std::move(cabeca), std::move(corpo));
          });
        } catch (...) {
          // Nothing may escape a request thread; without a reply the
          // connection is closed.
          try {
            asio::post(eu->e_->io, [eu] { eu->fechar(); });
          } catch (...) {
          }
        }
        trabalho.reset();
      }).detach();
    } catch (const std::exception& ex) {
      // No thread to be had: answered at once, as a failure.
      responder_agora(inesperado(ex, pedido_.alvo));
    }
  }

  void responder_agora(const Resposta& r) { escrever(montar_resposta(r), {}); }

  /// Writes the reply (its head, then its body, from the texts as they are),
  /// then closes; a client that does not take it within a minute is let go.
  void escrever(std::string cabeca, std::string corpo) {
    if (fase_ == Fase::FECHADA) return;
    fase_ = Fase::ESCREVENDO;
    // No read is pending now: a body cut short goes with its reservation,
    // not after a slow client took its reply.
    std::string().swap(entrada_);
    lidos_ = 0;
    reserva_.soltar();
    saida_ = std::move(cabeca);
    corpo_ = std::move(corpo);
    auto eu = shared_from_this();
    relogio_.expires_after(std::chrono::seconds(60));
    relogio_.async_wait([eu](const beast::error_code& ec) {
      if (!ec && eu->fase_ == Fase::ESCREVENDO) eu->fechar();
    });
    const std::array<asio::const_buffer, 2> partes = {asio::buffer(saida_), asio::buffer(corpo_)};
    asio::async_write(socket_, partes, [eu](const beast::error_code&, size_t) { eu->fechar(); });
  }
};

/// Closes the connection that sent nothing for the longest time among those
/// still sending their request; false when there is none.
bool fechar_a_mais_ociosa(Estado& e) {
  Conexao* escolhida = nullptr;
  for (const auto& c : e.abertas)
    if (c->ociosa() && (!escolhida || c->ultima() < escolhida->ultima())) escolhida = c.get();
  if (!escolhida) return false;
  escolhida->fechar();
  return true;
}

bool falta_de_descritor(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

void aceito(const std::shared_ptr<Estado>& e, const std::shared_ptr<Conexao>& c, const beast::error_code& ec) {
  if (e->escuta_fechada) return;
  if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) return aceitar(e);
  if (ec) {
    if (falta_de_descritor(ec)) {
      // Room for the requests being answered, whose files need descriptors.
      e->limite = std::max(LIMITE_MINIMO, static_cast<int>(e->abertas.size()) - FOLGA_DESCRITORES);
      e->falta_de_descritores = Relogio::now();
      while (static_cast<int>(e->abertas.size()) > e->limite && fechar_a_mais_ociosa(*e)) {
      }
    }
    if (e->espera.count() == 0)
      log.aviso("tela: nao consegui aceitar uma conexao (" + utf8_substituindo(ec.message()) +
                "); tento de novo em instantes");
    e->espera = std::min<std::chrono::milliseconds>(std::max<std::chrono::milliseconds>(e->espera * 2, std::chrono::milliseconds(10)),
                                                    std::chrono::seconds(1));
    e->pausa.expires_after(e->espera);
    e->pausa.async_wait([e](const beast::error_code& erro) {
      if (!erro) aceitar(e);
    });
    return;
  }
  e->espera = std::chrono::milliseconds(0);
  if (e->limite < e->limite_normal && Relogio::now() - e->falta_de_descritores > VOLTA_DO_LIMITE)
    e->limite = e->limite_normal;
  while (static_cast<int>(e->abertas.size()) >= e->limite && fechar_a_mais_ociosa(*e)) {
  }
  e->abertas.push_back(c);
  c->comecar(std::prev(e->abertas.end()));
  aceitar(e);
}

/// Starts the next accept, unless every open connection is being answered
/// with the cap reached (the next one then waits in the listen queue until
/// a connection closes).
void aceitar(const std::shared_ptr<Estado>& e) {
  if (e->escuta_fechada) return;
  if (static_cast<int>(e->abertas.size()) >= e->limite &&
      std::none_of(e->abertas.begin(), e->abertas.end(), [](const auto& c) { return c->ociosa(); })) {
    e->esperando_vaga = true;
    return;
  }
  auto c = std::make_shared<Conexao>(e);
  e->aceitador.async_accept(c->socket(), [e, c](const beast::error_code& ec) { aceito(e, c, ec); });
}

/// Closes the listening socket (the port is free at once) and drops the
/// pause of a failed accept. On the thread of the I/O context, or when
/// none runs it.
void fechar_escuta_agora(Estado& e) {
  e.escuta_fechada = true;
  e.esperando_vaga = false;
  beast::error_code ec;
  e.aceitador.close(ec);
  e.pausa.cancel();
}

/// Runs the I/O context until it stops or runs out of work; a handler that
/// raised is logged and the context goes on.
void rodar_contexto(asio::io_context& io) {
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& ex) {
      log.erro(std::string("tela: falha no servidor: ") + ex.what());
    } catch (...) {
      log.erro("tela: falha no servidor");
    }
  }
}

}  // namespace

Servidor::Servidor(App& app, int porta) : e_(std::make_shared<Estado>()) {
  // The request threads build the screens' copies in memory and their
  // replies' texts: one heap gets back what the replies free.
  plataforma::um_monte_de_memoria();
  e_->app = &app;
  e_->limite_normal = e_->limite = std::max(1, LIMITE_CONEXOES);
  try {
    tcp::endpoint ponto(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(porta));
    e_->aceitador.open(ponto.protocol());
#ifndef _WIN32
    // Lets a new server take the port while old connections linger in
    // TIME_WAIT; it never lets two servers listen on one port here.
    e_->aceitador.set_option(tcp::acceptor::reuse_address(true));
#endif
    e_->aceitador.bind(ponto);
    e_->aceitador.listen();
    e_->porta = e_->aceitador.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    throw ErroSO("nao consegui abrir a porta " + std::to_string(porta) + ": " + e.what(), e.code().value());
  }
}

Servidor::~Servidor() { parar(); }

int Servidor::porta() const { return e_->porta; }

int Servidor::ativos() const {
  std::lock_guard<std::mutex> t(e_->m);
  return e_->ativos;
}

void Servidor::servir() {
  std::shared_ptr<Estado> e = e_;
  {
    std::lock_guard<std::mutex> t(e->m);
    if (e->parando) return;
    e->servindo = true;
  }
  asio::post(e->io, [e] { aceitar(e); });
  rodar_contexto(e->io);
  std::lock_guard<std::mutex> t(e->m);
  e->servindo = false;
  e->cv.notify_all();
}

void Servidor::rodar_em_segundo_plano() {
  fundo_ = std::thread([this] {
    plataforma::nomear_thread("tela-servidor");
    try {
      servir();
    } catch (const std::exception& ex) {
      log.erro(std::string("tela: o servidor parou: ") + ex.what());
    }
  });
}

void Servidor::fechar_escuta() {
  std::shared_ptr<Estado> e = e_;
  {
    std::unique_lock<std::mutex> t(e->m);
    if (e->parando.exchange(true)) return;
    if (e->servindo) {
      // The I/O context's own thread closes the socket and stops serving;
      // this returns once the port is free.
      auto feito = std::make_shared<bool>(false);
      asio::post(e->io, [e, feito] {
        fechar_escuta_agora(*e);
        e->io.stop();
        std::lock_guard<std::mutex> g(e->m);
        *feito = true;
        e->cv.notify_all();
      });
      e->cv.wait(t, [&] { return *feito || !e->servindo; });
      if (*feito) {
        t.unlock();
        if (fundo_.joinable()) fundo_.join();
        return;
      }
    }
  }
  // Nothing runs the I/O context (any more): close here.
  fechar_escuta_agora(*e);
  if (fundo_.joinable()) fundo_.join();
}

void Servidor::parar() {
  fechar_escuta();
  std::shared_ptr<Estado> e = e_;
  {
    std::unique_lock<std::mutex> t(e->m);
    e->cv.wait(t, [&] { return !e->servindo; });
  }
  // This thread alone runs the I/O context now: the connections still
  // sending their request are broken, those being answered get their reply
  // written, and it returns when the last one is closed.
  asio::post(e->io, [e] {
    fechar_escuta_agora(*e);
    std::vector<std::shared_ptr<Conexao>> ociosas;
    for (const auto& c : e->abertas)
      if (c->ociosa()) ociosas.push_back(c);
    for (const auto& c : ociosas) c->fechar();
  });
  e->io.restart();
  rodar_contexto(e->io);
}

std::unique_ptr<Servidor> servidor(App& app, int porta) { return std::make_unique<Servidor>(app, porta); }

std::unique_ptr<Servidor> rodar_em_segundo_plano(App& app, int porta) {
  auto s = servidor(app, porta);
  s->rodar_em_segundo_plano();
  return s;
}

}  // namespace quorvex::tela
