// Filter editor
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

Json App::catalogo() const {
  const Json r = regras();
  auto limite = [&](const std::string& k) -> Json {
    const Json* v = campo(r, k);
    return v ? *v : Json(nullptr);
  };
  Json cat = Json::array();
  for (const biblioteca::EntradaCatalogo& c : biblioteca::CATALOGO) {
    Json e = Json::object();
    e["coluna"] = c.coluna;
    e["nome"] = c.nome;
    e["sqx"] = c.sqx;
    e["calculo"] = c.como;
    e["min"] = limite("min_" + c.coluna);
    e["max"] = limite("max_" + c.coluna);
    cat.push_back(std::move(e));
  }
  Json res = Json::object();
  res["regras"] = sem_comentarios(r);
  res["padrao"] = sem_comentarios(biblioteca::REGRAS_PADRAO);
  res["catalogo"] = std::move(cat);
  return res;
}

Json App::previa(const Json& recebidas) const {
  const Json r = validar_regras(recebidas);
  const TabelaBiblioteca df = _biblioteca();
  std::int64_t aprovados = 0;
  if (!df.linhas.empty()) aprovados = static_cast<std::int64_t>(biblioteca::filtrar_tudo(df, r).aprovados.linhas.size());
  Json res = Json::object();
  res["total"] = static_cast<std::int64_t>(df.linhas.size());
  res["aprovados"] = aprovados;
  return res;
}

Json App::salvar_filtro(const Json& recebidas) const {
  const Json novas = validar_regras(recebidas);
  Json saida = Json::object();
  {
    std::lock_guard<std::mutex> trava(trava_filtro);
    const fs::path arq = arq_filtro();
    // A link there is refused before its target is even read.
    pf::recusar_link(arq, raiz);
    Json atual = Json::object();
    if (existe_arquivo(arq)) {
      atual = ler_json_arquivo(arq, true);
      if (!atual.is_object()) throw ErroJSON("o arquivo dados/filtro.json nao guarda uma lista de regras");
    }
    for (auto it = atual.begin(); it != atual.end(); ++it)
      if (!it.key().empty() && it.key()[0] == '_') saida[it.key()] = it.value();
    for (auto it = atual.begin(); it != atual.end(); ++it)
      if ((it.key().empty() || it.key()[0] != '_') && biblioteca::limite(it.key())) saida[it.key()] = it.value();
    for (auto it = novas.begin(); it != novas.end(); ++it) saida[it.key()] = it.value();
    // A value kept from the file that is no rule value would be refused by
    // the count after the save: refuse it before anything is written.
    validar_regras(saida);
    pf::gravar_atomico_sem_link(arq, escrever_json(saida, {.recuo = 2, .so_ascii = false}) + "\n", raiz);
  }
  // The count the Results screen shows straight after: the rules in force
  // (the defaults under the saved file) over the library with its overfit
  // score, as that screen filters; the saved file alone would leave out
  // every default rule the page did not send.
  const Json r = regras();
  TabelaBiblioteca df = _biblioteca();
  std::int64_t aprovados = 0;
  if (!df.linhas.empty()) {
    overfit::Contexto ctx = _overfit_ctx(df);
    df = overfit::anotar(df, ctx);
    aprovados = static_cast<std::int64_t>(biblioteca::filtrar_tudo(df, r).aprovados.linhas.size());
  }
  Json res = Json::object();
  res["total"] = static_cast<std::int64_t>(df.linhas.size());
  res["aprovados"] = aprovados;
  return res;
}

}  // namespace quorvex::tela
