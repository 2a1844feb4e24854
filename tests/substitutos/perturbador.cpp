// A busy neighbour on the PC, for running the suite next to it: it does
// what browsers, clients and other programs do to a machine's ports, so the
// suite's choice of ports (comum/portas.hpp) can be seen to hold.
//
//   perturbador [segundos] [conexoes_por_segundo] [portas_seguras]
//
// For `segundos` (600 when absent) it, at the same time:
//   - opens and closes outgoing TCP connections to a listener of its own on
//     127.0.0.1, `conexoes_por_segundo` (50) a second, a few at once: each
//     takes a local port from the system's range for outgoing connections
//     and leaves it waiting (TIME_WAIT) for a minute after it closes;
//   - binds and listens on random ports from 1024 to 65535 on 127.0.0.1,
//     about `portas_seguras` (20) held at any moment, each for 20 to 500 ms.
// The rates are modest on purpose: the PC's other users keep their ports.
// At the end it writes one line: connections made, ports bound, binds
// refused (the port was taken). Status 0.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using relogio = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const double segundos = argc > 1 ? std::atof(argv[1]) : 600;
  const int por_segundo = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  const int seguras = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
  const auto fim = relogio::now() + std::chrono::duration_cast<relogio::duration>(std::chrono::duration<double>(segundos));
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");

  asio::io_context io;
  tcp::acceptor ouvinte(io, tcp::endpoint(loopback, 0));
  const unsigned short porta = ouvinte.local_endpoint().port();
  std::atomic<bool> acabou{false};
  std::atomic<long> conexoes{0}, ligadas{0}, recusadas{0};

  // The listener takes each connection and lets it go.
  std::thread aceitar([&] {
    while (!acabou) {
      tcp::socket s(io);
      boost::system::error_code ec;
      ouvinte.accept(s, ec);
      if (!ec) s.close(ec);
    }
  });

  // Outgoing connections: a burst of a few every tenth of a second.
  std::thread sair([&] {
    const int por_rodada = std::max(1, por_segundo / 10);
    while (relogio::now() < fim) {
      std::vector<tcp::socket> abertas;
      for (int i = 0; i < por_rodada; ++i) {
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(loopback, porta), ec);
        if (!ec) {
          ++conexoes;
          abertas.push_back(std::move(s));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (auto& s : abertas) {
        boost::system::error_code ec;
        s.close(ec);  // closed from this side: its local port waits a minute
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  // Random ports held for a moment.
  std::thread ligar([&] {
    std::mt19937 sorteio(std::random_device{}());
    std::uniform_int_distribution<int> qual(1024, 65535);
    std::uniform_int_distribution<int> quanto(20, 500);
    std::deque<std::pair<relogio::time_point, tcp::acceptor>> presas;
    while (relogio::now() < fim) {
      while (!presas.empty() && presas.front().first <= relogio::now()) presas.pop_front();
      if (static_cast<int>(presas.size()) < seguras) {
        tcp::acceptor a(io);
        boost::system::error_code ec;
        a.open(tcp::v4(), ec);
        if (!ec) a.bind(tcp::endpoint(loopback, static_cast<unsigned short>(qual(sorteio))), ec);
        if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
          ++recusadas;
        } else {
          ++ligadas;
          auto ate = relogio::now() + std::chrono::milliseconds(quanto(sorteio));
          // Kept in the order they end.
          auto it = presas.begin();
          while (it != presas.end() && it->first <= ate) ++it;
          presas.emplace(it, ate, std::move(a));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  sair.join();
  ligar.join();
  acabou = true;
  {
    // Wakes the listener's last accept.
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(loopback, porta), ec);
  }
  aceitar.join();
  std::printf("conexoes de saida: %ld; portas ligadas: %ld; recusadas (ja tomadas): %ld\n", conexoes.load(),
              ligadas.load(), recusadas.load());
  return 0;
}
