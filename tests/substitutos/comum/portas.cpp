#include "portas.hpp"

#include <boost/asio.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/plataforma.hpp"

namespace substitutos {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Faixa = std::pair<int, int>;  // inclusive

namespace {

// The lowest port chosen: below it lie the ports that services of a PC
// tend to take for themselves.
constexpr int MENOR = 20000;
constexpr int MAIOR = 65535;

// Every range some system hands out to outgoing connections.
std::vector<Faixa> faixas_de_saida() {
  return {faixa_de_saida(), {32768, 60999}, {49152, 65535}};
}

// [de, ate] without the ranges of `fora`, as separate ranges.
std::vector<Faixa> sem(Faixa faixa, const std::vector<Faixa>& fora) {
  std::vector<Faixa> r{faixa};
  for (const Faixa& f : fora) {
    std::vector<Faixa> novo;
    for (const Faixa& x : r) {
      if (f.second < x.first || f.first > x.second) {
        novo.push_back(x);
        continue;
      }
      if (x.first < f.first) novo.emplace_back(x.first, f.first - 1);
      if (f.second < x.second) novo.emplace_back(f.second + 1, x.second);
    }
    r = std::move(novo);
  }
  return r;
}

// Whether 127.0.0.1:`porta` can be bound now (bound once and closed). The
// socket gets no reuse option: on Windows that option would let it bind a
// port another program holds.
bool livre(int porta) {
  static asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor a(io);
  a.open(tcp::v4(), ec);
  if (ec) return false;
  a.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(porta)), ec);
  const bool ok = !ec;
  a.close(ec);
  return ok;
}

std::mutex trava;
// The reservations of this process, held until it ends.
std::vector<std::unique_ptr<quorvex::plataforma::TravaArquivo>> reservas;

fs::path pasta_das_travas() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  if (ec) return {};
  p /= "tarvelon-portas";
  fs::create_directories(p, ec);
  // Shared by every user's test runs on the PC; best effort.
  fs::permissions(p, fs::perms::all, fs::perm_options::add, ec);
  return fs::is_directory(p, ec) ? p : fs::path();
}

}  // namespace

Faixa faixa_de_saida() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int de = 0, ate = 0;
  if (f >> de >> ate && de > 0 && ate >= de && ate <= MAIOR) return {de, ate};
  return {32768, 60999};
}

std::optional<int> reservar_portas(int n) {
  if (n < 1) n = 1;
  std::vector<Faixa> faixas = sem({MENOR, MAIOR}, faixas_de_saida());
  auto cabe = [&](const Faixa& f) { return f.second - f.first + 1 >= n; };
  if (std::none_of(faixas.begin(), faixas.end(), cabe)) faixas = sem({1024, MAIOR}, faixas_de_saida());
  // A system that hands every port out to outgoing connections leaves only
  // the reservation and the look.
  if (std::none_of(faixas.begin(), faixas.end(), cabe)) faixas = {{MENOR, MAIOR}};
  faixas.erase(std::remove_if(faixas.begin(), faixas.end(), [&](const Faixa& f) { return !cabe(f); }), faixas.end());
  if (faixas.empty()) return std::nullopt;

  std::lock_guard<std::mutex> g(trava);
  static std::mt19937 sorteio(std::random_device{}());
  const fs::path pasta = pasta_das_travas();
  std::vector<int> pesos;
  for (const Faixa& f : faixas) pesos.push_back(f.second - f.first + 2 - n);
  std::discrete_distribution<size_t> qual(pesos.begin(), pesos.end());
  for (int tentativa = 0; tentativa < 500; ++tentativa) {
    const Faixa& f = faixas[qual(sorteio)];
    const int base = std::uniform_int_distribution<int>(f.first - 1, f.second - n)(sorteio);
    std::vector<std::unique_ptr<quorvex::plataforma::TravaArquivo>> minhas;
    bool todas = true;
    for (int i = 1; i <= n && todas; ++i) {
      if (!pasta.empty()) {
        try {
          auto t = std::make_unique<quorvex::plataforma::TravaArquivo>(pasta / (std::to_string(base + i) + ".trava"));
          if (!t->tentar()) {
            todas = false;  // another test process holds it
            break;
          }
          minhas.push_back(std::move(t));
        } catch (const quorvex::ErroSO&) {
          // No lock here (a file system without locks): the look alone.
        }
      }
      todas = livre(base + i);
    }
    if (!todas) continue;
    for (auto& t : minhas) reservas.push_back(std::move(t));
    return base;
  }
  return std::nullopt;
}

}  // namespace substitutos
