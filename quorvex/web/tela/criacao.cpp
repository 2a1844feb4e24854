// The new-test, many-robots, walk-forward and robot library services of the
// web interface.
//
// Each service is a thin adapter: it checks what the page sent, calls the
// request builder, the staged plans, the walk-forward actions or the robot
// files manager, turns their refusals into ErroDoPedido with the same
// sentence and hands back JSON-ready values. What they share across requests
// is the start-test inputs cache (`_cache_entradas` under `_trava_entradas`),
// the robot manager's compile lock and the registry's write lock; everything
// else lives in the queue, the library, the plan files and the robot files.
//
// This file holds the pieces they share; each screen's services are in the
// file of its subject: novo_teste.cpp, varios_robos.cpp, robos.cpp and
// walkforward.cpp.
#include "quorvex/web/tela.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <random>
#include <unordered_map>

#include "quorvex/nucleo/cripto.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/resultados/walkforward.hpp"
#include "quorvex/servicos/etapas.hpp"
#include "quorvex/servicos/robos.hpp"
#include "quorvex/web/tela/interno_criacao.hpp"

namespace quorvex::tela {

namespace fs = std::filesystem;
namespace pf = quorvex::plataforma;

namespace criacao {

/// A request value as the text it stands for: a text as it is, null as "",
/// anything else in its text form.
std::string texto(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return acoes::texto_de(v);
}

/// The text of a value that may be empty: an empty value gives "", any
/// other its text.
std::string texto_ou_vazio(const Json& v) { return verdade(v) ? texto(v) : std::string(); }

Json objeto() { return Json::object(); }

}  // namespace criacao

namespace {

fs::path arq_fila(const App& app) { return caminho_de(app.raiz, app.cfg()->fila); }

}  // namespace

namespace criacao {

bool tem_fila(const App& app) { return existe_arquivo(arq_fila(app)); }

robos::Terminais terminais_de(const App& app) {
  robos::Terminais r;
  for (const std::string& t : app.cfg()->terminais) r.push_back(pf::caminho_utf8(t));
  return r;
}

/// Refuses (ErroDoPedido, `robos::recusar_link`'s sentence) tests whose robot
/// path reaches its file through a link in a configured terminal: the robot
/// list never shows such a robot, so no test of it is queued either. A robot
/// named by a path that is no robot path of a terminal (an imported test's
/// own) is the tester's to find and is not looked at here.
void sem_robos_atras_de_link(const App& app, const std::vector<TesteMT5>& testes) {
  const robos::Terminais ts = terminais_de(app);
  std::set<std::string> vistos;
  for (const TesteMT5& t : testes) {
    if (!vistos.insert(minusculas(t.robo)).second) continue;
    std::string rel;
    try {
      rel = robos::caminho_seguro(t.robo);
    } catch (const ErroRobo&) {
      continue;
    }
    try {
      robos::recusar_link(ts, rel);
    } catch (const ErroRobo& e) {
      throw ErroDoPedido(e.what());
    }
  }
}

/// The tick models as the screens show them: number as text -> description.
Json modelos() {
  Json m = objeto();
  for (const auto& [n, d] : MODELOS) m[std::to_string(n)] = d;
  return m;
}

// ---------------------------------------------------------------------------

/// The start tests of the queue; none without a queue file (none is made).
std::vector<Json> bases_da_fila(const App& app) {
  if (!tem_fila(app)) return {};
  return acoes::bases(*app._fila());
}

void remover_sem_falha(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

/// The queue rows of the tests' ids, read before the tests are queued: the
/// ones already there are not queued again.
std::vector<Json> ja_na_fila(Fila& fila, const std::vector<TesteMT5>& testes) {
  std::vector<std::string> ids;
  ids.reserve(testes.size());
  for (const TesteMT5& t : testes) ids.push_back(t.id());
  return fila.linhas(ids);
}

}  // namespace criacao

}  // namespace quorvex::tela
