// Deleting tests, batteries and plans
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

/// The refusals of the test trash become refusals of the request.
template <typename F>
Json pela_lixeira(F&& f) {
  try {
    return f();
  } catch (const ErroLixeira& e) {
    // Keeps the trash's own text as the message; exceptions of other types go through untouched.
    throw ErroDoPedido(e.what());
  }
}

}  // namespace

// Gives the two places where a battery's plan may be, whether or not the files exist; the caller
// keeps the regular files. A name that fits neither pattern gives an empty list, so it never
// becomes part of a path.
std::vector<fs::path> App::_planos_da_bateria(const std::string& bateria) const {
  static const Regex LARGO(R"([\w\-]{1,120})");
  std::string_view base = bateria;
  // The suffix is dropped only for the NOME_BATERIA check. For "b1_oos" the check sees "b1", but
  // the file looked for is still "b1_oos.json".
  if (base.size() >= 4 && base.substr(base.size() - 4) == "_oos") base.remove_suffix(4);
  if (!acoes::NOME_BATERIA.casa_inteiro(base) && !LARGO.casa_inteiro(bateria)) return {};
  const fs::path nome = pf::caminho_utf8(bateria + ".json");
  return {raiz / "dados" / "walkforward" / nome, raiz / "dados" / "etapas" / nome};
}

Json App::apagar_testes(const Json& ids) const {
  return pela_lixeira([&] {
    Biblioteca bib(arq_biblioteca());
    return lixeira_testes::apagar(*_fila(), bib, ids, pasta_lixeira_testes());
  });
}

// Collects test ids and plan files of the batteries with nothing in progress, then hands them to
// the trash in a single call. Batteries with a test still in progress are skipped and named in the
// reply, so one open battery does not stop the others from being deleted.
Json App::apagar_baterias(const Json& baterias) const {
  const std::vector<std::string> nomes = _conferir_baterias(baterias);
  auto fila = _fila();
  Biblioteca bib(arq_biblioteca());
  Json ids = Json::array();
  std::vector<std::string> abertas;
  std::vector<fs::path> planos;
  for (const std::string& b : nomes) {
    const std::vector<Json> linhas = fila->testes(b);
    // One row in a state listed in EM_ANDAMENTO is enough to hold back the whole battery.
    const bool aberta = std::any_of(linhas.begin(), linhas.end(), [](const Json& l) {
      const std::string e = texto_ou_vazio(valor_ou_nulo(l, "estado"));
      return std::find(lixeira_testes::EM_ANDAMENTO.begin(), lixeira_testes::EM_ANDAMENTO.end(), e) !=
             lixeira_testes::EM_ANDAMENTO.end();
    });
    if (aberta) {
      abertas.push_back(b);
      continue;
    }
    for (const Json& l : linhas) ids.push_back(valor_ou_nulo(l, "id"));
    // The library is asked as well as the queue, so results whose queue rows are gone are still
    // found. A test known to both is added twice here.
    for (std::string& id : bib.ids_da_bateria(b)) ids.push_back(std::move(id));
    for (fs::path& p : _planos_da_bateria(b))
      if (arquivo_regular(p)) planos.push_back(std::move(p));
  }
  // A plan file alone is enough to go on. With nothing collected, the message depends on whether a
  // battery was skipped, since cancelling only helps in that case.
  if (ids.empty() && planos.empty())
    throw ErroDoPedido(abertas.empty() ? "nenhum teste nessas baterias"
                                       : "essas baterias ainda tem testes na fila (use Cancelar antes)");
  Json r = pela_lixeira([&] { return lixeira_testes::apagar(*fila, bib, ids, pasta_lixeira_testes(), planos); });
  {
    // The lock spans the read, the erase and the write, so two requests cannot overwrite each
    // other's change to the hidden list. It comes after the deletion: if that throws, the list
    // stays as it was.
    std::lock_guard<std::mutex> trava(trava_ocultas);
    Json oc = _ocultas();
    for (const std::string& b : nomes) oc.erase(b);
    _gravar_ocultas(oc);
  }
  // Counts the names that were not skipped, even those that had no tests: 3 names with 1 open give
  // 2.
  r["baterias"] = static_cast<std::int64_t>(nomes.size() - abertas.size());
  r["abertas"] = abertas;
  return r;
}

Json App::wf_apagar(const Json& baterias) const {
  const std::vector<std::string> nomes = _conferir_baterias(baterias);
  // Called only for its exceptions; the path is dropped. All names are checked before the first
  // deletion, so one unknown walk-forward leaves the rest untouched.
  for (const std::string& b : nomes) _arq_wf(b);
  Json todas = Json::array();
  for (const std::string& b : nomes) {
    todas.push_back(b);
    // The out-of-sample battery goes with its walk-forward: "b1" asks for "b1" and "b1_oos".
    todas.push_back(b + "_oos");
  }
  return apagar_baterias(todas);
}

Json App::lixeira() const {
  return pela_lixeira([&] {
    Json r = Json::array();
    for (Json& i : lixeira_testes::listar(pasta_lixeira_testes())) r.push_back(std::move(i));
    return r;
  });
}

Json App::restaurar_testes(const Json& nome) const {
  // The name is checked here, before the settings are read or the library is opened.
  if (!nome.is_string() || !lixeira_testes::nome_de_item(nome.get_ref<const std::string&>()))
    throw ErroDoPedido(lixeira_testes::ITEM_INVALIDO);
  const auto c = cfg();
  // Files go back only into the results folder and the plan folders of this
  // program folder.
  const std::vector<fs::path> origens = {caminho_de(raiz, c->resultados), raiz / "dados" / "walkforward",
                                         raiz / "dados" / "etapas"};
  return pela_lixeira([&] {
    Biblioteca bib(arq_biblioteca());
    return lixeira_testes::restaurar(*_fila(), bib, pasta_lixeira_testes(), nome, origens);
  });
}

Json App::apagar_de_vez_testes(const Json& nome) const {
  // Null is refused because the call below uses null to mean the whole trash; a request without a
  // name must not empty it.
  if (nome.is_null()) throw ErroDoPedido(lixeira_testes::ITEM_INVALIDO);
  const Json qual = nome.is_string() && nome.get_ref<const std::string&>() == "todos" ? Json(nullptr) : nome;
  return pela_lixeira([&] { return lixeira_testes::apagar_de_vez(pasta_lixeira_testes(), qual); });
}

Json App::apagar_de_vez_robos(const Json& lote) const {
  if (lote.is_null()) throw ErroDoPedido("lote da lixeira invalido");
  std::optional<std::string> qual;
  if (!(lote.is_string() && lote.get_ref<const std::string&>() == "todos")) qual = texto_de_valor(lote);
  robos::Terminais terminais;
  for (const std::string& t : cfg()->terminais) terminais.push_back(caminho_de(raiz, t));
  try {
    return robos::apagar_de_vez(terminais, qual).json();
  } catch (const ErroRobo& e) {
    throw ErroDoPedido(e.what());
  } catch (const ErroSO& e) {
    throw ErroDoPedido("nao consegui apagar tudo (feche os MT5 de teste e tente de novo): " + descricao_do_sistema(e));
  }
}

}  // namespace quorvex::tela
