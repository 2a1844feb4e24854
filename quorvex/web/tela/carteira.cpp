// Portfolio of tests
#include "quorvex/web/tela.hpp"

#include <xlsxwriter.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <tuple>
#include <map>
#include <mutex>
#include <unordered_map>
#include <thread>
#include <unordered_set>

#include "quorvex/nucleo/cripto.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/metricas.hpp"
#include "quorvex/relatorios/relatorio.hpp"
#include "quorvex/resultados/apuracao.hpp"
#include "quorvex/resultados/explicar.hpp"
#include "quorvex/resultados/ia_local.hpp"
#include "quorvex/resultados/lixeira_testes.hpp"
#include "quorvex/resultados/overfit.hpp"
#include "quorvex/servicos/acoes.hpp"
#include "quorvex/servicos/etapas.hpp"
#include "quorvex/servicos/robos.hpp"
#include "quorvex/servicos/traducoes.hpp"

#include "quorvex/web/tela/interno_resultados.hpp"

namespace quorvex::tela {

namespace fs = std::filesystem;
namespace pf = quorvex::plataforma;

namespace {

/// "dd_max" and "passo" of the portfolio request: a number, or a text with
/// "," or "." as the decimal point; `padrao` when absent.
double numero_da_carteira(const Json& corpo, const char* chave, double padrao) {
  auto it = corpo.find(chave);
  if (it == corpo.end()) return padrao;
  std::string t;
  if (it->is_number() && !it->is_boolean())
    t = texto_de_valor(*it);
  else if (it->is_string())
    t = it->get<std::string>();
  else
    throw ErroDoPedido("DD maximo e passo do lote tem que ser numeros");
  const auto v = ler_decimal(substituir(t, ",", "."), {.palavras = true, .sublinhado = true});
  if (!v) throw ErroDoPedido("DD maximo e passo do lote tem que ser numeros");
  return *v;
}

}  // namespace

Json App::carteira(const Json& corpo) const {
  if (!corpo.is_object()) throw ErroDoPedido("pedido invalido");
  auto it = corpo.find("testes");
  bool ok = it != corpo.end() && it->is_array() && !it->empty() && it->size() <= 40;
  if (ok)
    for (const Json& x : *it)
      if (!x.is_string()) ok = false;
  if (!ok) throw ErroDoPedido("escolha de 1 a 40 testes");
  const double dd_max = numero_da_carteira(corpo, "dd_max", 300);
  // A request without a step sizes by tenths of a lot; the page sends its
  // own field's step (0.01, so a test run at 0.01 lot can enter at its lot).
  const double passo = numero_da_carteira(corpo, "passo", 0.1);
  std::vector<std::string> ids;
  for (const Json& x : *it)
    if (std::find(ids.begin(), ids.end(), x.get<std::string>()) == ids.end()) ids.push_back(x.get<std::string>());
  acoes::TradesPorTeste series;
  std::map<std::string, std::string> id_da_serie;
  LinhasDosTestes linhas(*this);
  for (const std::string& id : ids) {
    const Json linha = linhas.linha(id);
    const size_t p = id.find("__");
    std::string nome = nome_robo(valor_ou_nulo(linha, "robo")) + " · " + (p == std::string::npos ? id : id.substr(0, p));
    // Another chosen test of the same robot and label: a name of its own, so
    // no chosen test silently leaves the portfolio.
    if (id_da_serie.count(nome)) nome += " [" + (id.size() > 10 ? id.substr(id.size() - 10) : id) + "]";
    if (id_da_serie.count(nome)) nome += " [" + id + "]";
    series.emplace_back(nome, _trades_df(linha).trades);
    id_da_serie[nome] = id;
  }
  std::string metodo = "risco";
  if (auto m = corpo.find("metodo"); m != corpo.end()) metodo = m->is_string() ? m->get<std::string>() : texto_de_valor(*m);
  Json r;
  try {
    r = acoes::carteira(series, metodo, dd_max, passo);
  } catch (const acoes::ErroDeAcao& e) {
    throw ErroDoPedido(e.what());
  }
  for (Json& robo : r["robos"]) robo["id"] = id_da_serie[robo["teste"].get<std::string>()];
  return r;
}

}  // namespace quorvex::tela
