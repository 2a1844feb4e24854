// Trade list: each closing deal of a report matched with the open entries of
// its symbol.
#include "quorvex/relatorios/relatorio.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>

namespace quorvex {

namespace {

// Walks the deals in report order, queues entries per symbol and turns each other buy or sell into
// one Trade, consuming the oldest entries first. An entry's commission and swap wait in the queue
// until exits take their share. Entries still open at the end yield no trade.
struct Aberto {
  DataHora hora;
  const char* lado;
  double volume;
  double preco;
  double custo;
};

template <size_t N>
bool contem(const std::array<std::string_view, N>& palavras, std::string_view p) {
  return std::find(palavras.begin(), palavras.end(), p) != palavras.end();
}

}  // namespace

std::vector<Trade> trades(const Relatorio& rel) {
  constexpr double TOL = 1e-9;
  std::vector<Trade> lista;
  std::unordered_map<std::string_view, std::deque<Aberto>> abertos;
  for (const Negocio& d : rel.negocios) {
    if (d.tipo != "buy" && d.tipo != "sell") continue;
    auto it = abertos.find(d.simbolo);
    bool sem_aberto = it == abertos.end() || it->second.empty();
    // A direction in neither list counts as an entry only when profit is zero and the symbol has
    // nothing open.
    bool entrada =
        contem(PALAVRAS_ENTRADA, d.direcao) || (!contem(PALAVRAS_SAIDA, d.direcao) && d.lucro == 0 && sem_aberto);
    if (entrada) {
      if (it == abertos.end()) it = abertos.emplace(d.simbolo, std::deque<Aberto>{}).first;
      it->second.push_back(
          Aberto{d.hora, d.tipo == "buy" ? "compra" : "venda", d.volume, d.preco, d.comissao + d.swap});
      continue;
    }
    Trade t;
    t.saida = d.hora;
    t.volume = d.volume;
    t.preco_saida = d.preco;
    t.motivo = d.comentario;
    if (sem_aberto) {
      t.entrada = d.hora;
      t.lado = "?";
      t.preco_entrada = d.preco;
    } else {
      // Read before the loop below can pop it; an exit spanning several entries shows only the
      // oldest one's time, side and price.
      const Aberto& velho = it->second.front();
      t.entrada = velho.hora;
      t.lado = velho.lado;
      t.preco_entrada = velho.preco;
    }
    double resta = d.volume;
    double custo_ent = 0.0;
    if (!sem_aberto) {
      auto& fila = it->second;
      while (resta > TOL && !fila.empty()) {
        Aberto& e = fila.front();
        double usa = std::min(resta, e.volume);
        // Closing 0.4 of an entry of 1.0 with cost -4 takes -1.6 and leaves -2.4 on 0.6 for later
        // exits.
        double parte = e.volume != 0 ? e.custo * (usa / e.volume) : 0.0;
        custo_ent += parte;
        e.custo -= parte;
        e.volume -= usa;
        resta -= usa;
        // The tolerance drops an entry whose remainder is only rounding.
        if (e.volume <= TOL) fila.pop_front();
      }
    }
    t.resultado = d.lucro + d.comissao + d.swap + custo_ent;
    lista.push_back(std::move(t));
  }
  return lista;
}

std::vector<double> resultados(const std::vector<Trade>& tr) {
  std::vector<double> r;
  r.reserve(tr.size());
  for (const Trade& t : tr) r.push_back(t.resultado);
  return r;
}

}  // namespace quorvex
