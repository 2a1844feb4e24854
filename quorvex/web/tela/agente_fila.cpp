// Agent control and queue actions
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

// Turns the page's agent and queue requests into calls to acoes and the queue, keeping nothing
// between calls. The agent methods only pass the program folder on. The queue actions check the
// battery names in the JSON first and ask for the queue after, so a malformed request is refused
// before any test changes. Such refusals leave as ErroDoPedido, the error type the request's
// caller gets.
Json App::agente() const { return acoes::estado_agente(raiz); }

std::string App::iniciar_agente() const { return acoes::iniciar_agente(raiz, abrir_agente); }

std::string App::parar_agente() const { return acoes::parar_agente(raiz); }

Json App::confirmar(const Json& bateria, bool ticks) const {
  // The type test has to come first: get_ref on a value that is not a string throws a JSON error
  // instead of this refusal.
  if (!bateria.is_string() || bateria.get_ref<const std::string&>().empty()) throw ErroDoPedido("diga qual bateria");
  const std::string b = bateria.get<std::string>();
  auto f = _fila();
  acoes::Confirmacao r;
  try {
    r = acoes::confirmar(*f, b, "recuperacao", 10, 200,
                         ticks ? std::optional<std::int64_t>(acoes::MODELO_TICKS_REAIS) : std::nullopt);
  } catch (const acoes::ErroDeAcao& e) {
    // Only ErroDeAcao is translated, with its text kept; other exceptions pass through unchanged.
    throw ErroDoPedido(e.what());
  }
  Json o = Json::object();
  o["novos"] = r.novos;
  o["bateria"] = b + "_confirma";
  o["info"] = r.linhas;
  return o;
}

namespace {

/// The battery list of a queue action: a non-empty list of non-empty texts.
std::vector<std::string> lista_de_baterias(const Json& baterias) {
  // An empty list is refused like a wrong type, so an action never runs without a named battery.
  bool ok = baterias.is_array() && !baterias.empty();
  std::vector<std::string> r;
  if (ok) {
    for (const Json& b : baterias) {
      if (!b.is_string() || b.get_ref<const std::string&>().empty()) {
        // One bad entry refuses the whole list: ["a", ""] throws even though "a" was already
        // collected.
        ok = false;
        break;
      }
      r.push_back(b.get<std::string>());
    }
  }
  if (!ok) throw ErroDoPedido("diga quais baterias");
  return r;
}

}  // namespace

std::int64_t App::pausar(const Json& baterias, bool pausar) const {
  const auto lista = lista_de_baterias(baterias);
  auto f = _fila();
  return pausar ? f->pausar(lista) : f->retomar(lista);
}

std::int64_t App::cancelar(const Json& baterias) const {
  const auto lista = lista_de_baterias(baterias);
  return _fila()->cancelar(lista);
}

std::int64_t App::repetir_falhos(const Json& baterias) const {
  const auto lista = lista_de_baterias(baterias);
  auto f = _fila();
  // Adds up the counts of the separate calls, so two batteries giving 3 and 2 return 5.
  std::int64_t n = 0;
  // One battery per call: the queue retries every battery when none is named.
  for (const std::string& b : lista) n += f->repetir_falhos(b);
  return n;
}

}  // namespace quorvex::tela
