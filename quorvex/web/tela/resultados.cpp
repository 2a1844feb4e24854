// The Results screen read from the files: its columns, the view, and the
// scoring and the judging of its rows.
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

}  // namespace

namespace interno {

/// A library cell as the value `buscar` makes of it: a number as a real, a
/// text (or a BLOB's bytes) as a text, NULL as null.
Json json_da_biblioteca(const banco::Celula& v) {
  if (v.numero()) return Json(v.real);
  if (v.texto()) return Json(std::string(v.bytes));
  return Json(nullptr);
}

/// A library cell as a rejection reason names it: the robot by its screen
/// name, the overfit columns as the meter's integers, null for a column the
/// table does not hold.
Json valor_do_motivo(const banco::Tabela& t, std::size_t i, std::string_view coluna) {
  const auto c = t.coluna(coluna);
  if (!c) return nullptr;
  if (coluna == "robo") return nome_robo(json_da_biblioteca(t(i, *c)));
  const banco::Celula& x = t(i, *c);
  // The overfit columns hold the meter's integers.
  if (x.tipo == banco::Tipo::INTEIRO && (coluna == "overfit" || coluna == "overfit_usadas")) return Json(x.inteiro);
  return json_da_biblioteca(x);
}

}  // namespace interno

namespace {

}  // namespace

namespace interno {

/// The columns the screen computes: never read from the file (the screen's
/// own values replace any the file holds).
bool calculada(std::string_view c) {
  return c == "overfit" || c == "overfit_nivel" || c == "overfit_usadas" || c == "melhor" || c == "versoes" ||
         c == "motivo";
}

}  // namespace interno

namespace {

}  // namespace

namespace interno {

/// The library columns the Results screen reads under the rules `r`: those it
/// shows, those the overfit meter, the order and the best-version marks read,
/// and those of every rule with a limit.
std::vector<std::string> colunas_dos_resultados(const Json& r) {
  std::vector<std::string> c;
  auto por = [&](const std::string& nome) {
    if (!calculada(nome) && std::find(c.begin(), c.end(), nome) == c.end()) c.push_back(nome);
  };
  for (const std::string& k : COLUNAS_RESULTADOS) por(k);
  for (const std::string& k : overfit::COLUNAS_LIDAS) por(k);
  for (const char* k : {"ret_dd", "dd", "ret_dd_ano", "robo", "bateria", "teste", "parametros"}) por(k);
  for (const Json* regras : {&r, &biblioteca::REGRAS_FORA}) {
    if (!regras->is_object()) continue;
    for (const biblioteca::Limite& l : biblioteca::LIMITES) {
      auto it = regras->find(l.chave);
      if (it != regras->end() && !it->is_null()) por(l.coluna);
    }
  }
  return c;
}

}  // namespace interno

namespace {

}  // namespace

namespace interno {

/// The columns of `_linhas` for the approved (`aprovados`) or rejected rows:
/// `COLUNAS_RESULTADOS` that the table has, then the screen's own.
std::vector<Saida> saidas(const Vista& v, bool aprovados) {
  std::vector<Saida> r;
  for (const std::string& c : COLUNAS_RESULTADOS) {
    auto i = v.coluna(c);
    if (!i) continue;
    // The meter's score and count are its integers, not library numbers.
    const Saida::De de = c == "robo"                                   ? Saida::De::robo
                         : c == "overfit" || c == "overfit_usadas" ? Saida::De::inteiro
                                                                     : Saida::De::celula;
    r.push_back({de, c, *i});
  }
  if (aprovados) {
    r.push_back({Saida::De::melhor, "melhor", 0});
    r.push_back({Saida::De::versoes, "versoes", 0});
  } else {
    r.push_back({Saida::De::motivo, "motivo", 0});
  }
  return r;
}

}  // namespace interno

namespace {

}  // namespace

namespace interno {

/// A library cell as `_limpo` cleans the value `buscar` makes of it.
void escrever_celula(EscritaJson& e, const banco::Celula& v) {
  if (v.numero()) {
    const double d = v.real;
    if (std::isnan(d))
      e.nulo();
    else if (std::isinf(d) || std::fabs(d) >= INFINITO)
      e.texto(d > 0 ? "inf" : "-inf");
    else
      e.arredondado(d, 4);
  } else if (v.texto()) {
    e.texto(v.bytes);
  } else {
    e.nulo();
  }
}

}  // namespace interno

namespace {

}  // namespace

namespace interno {

/// One record of the reply: the `k`-th approved row (`aprovado`) or rejected one.
void escrever_linha(EscritaJson& e, const Vista& v, const std::vector<Saida>& cols, bool aprovado, std::size_t k) {
  const std::size_t i = aprovado ? v.f.aprovados[k] : v.f.reprovados[k];
  e.abrir_objeto();
  for (const Saida& c : cols) {
    e.chave(c.nome);
    switch (c.de) {
      case Saida::De::celula: escrever_celula(e, v.celula(i, c.coluna)); break;
      case Saida::De::inteiro: {
        const banco::Celula x = v.celula(i, c.coluna);
        if (x.tipo == banco::Tipo::INTEIRO)
          e.inteiro(x.inteiro);
        else
          e.nulo();
        break;
      }
      case Saida::De::robo: e.texto(nome_robo(json_da_biblioteca(v.celula(i, c.coluna)))); break;
      case Saida::De::melhor: e.verdade(v.marcas[k].melhor); break;
      case Saida::De::versoes: e.inteiro(v.marcas[k].versoes); break;
      case Saida::De::motivo: e.texto(v.motivos[k]); break;
      case Saida::De::diferencas: e.valor(v.diferencas[i]); break;
    }
  }
  e.fechar_objeto();
}

}  // namespace interno

namespace {


/// What tells apart the rows of one robot (by its screen name) in one
/// battery: the pass a row confirms and the inputs that differ; symbol and
/// period have their own columns.
void com_diferencas(Vista& v) {
  const std::size_t n = v.t->linhas();
  const auto c_robo = v.t->coluna("robo"), c_bateria = v.t->coluna("bateria"), c_teste = v.t->coluna("teste"),
             c_parametros = v.t->coluna("parametros");
  std::vector<std::string> grupos(n), testes(n);
  std::unordered_map<std::string_view, std::string> nomes;  // stored path -> screen name
  for (std::size_t i = 0; i < n; ++i) {
    if (c_robo) {
      const banco::Celula& x = (*v.t)(i, *c_robo);
      if (x.texto()) {
        auto it = nomes.find(x.bytes);
        if (it == nomes.end()) it = nomes.emplace(x.bytes, nome_robo(json_da_biblioteca(x))).first;
        grupos[i] = it->second;
      } else {
        grupos[i] = nome_robo(json_da_biblioteca(x));
      }
    }
    grupos[i] += '\n';
    if (c_bateria) grupos[i] += texto_da_biblioteca((*v.t)(i, *c_bateria));
    if (c_teste) testes[i] = texto_da_biblioteca((*v.t)(i, *c_teste));
  }
  v.diferencas = biblioteca::diferencas(grupos, testes, [&](std::size_t i) {
    Json c = Json::object();
    if (!c_parametros) return c;
    // A stored text that does not read as inputs counts as none.
    try {
      const banco::Celula& x = (*v.t)(i, *c_parametros);
      if (x.texto()) c["parametros"] = ler_json(x.bytes);
    } catch (const std::exception&) {
    }
    return c;
  });
}

/// The rest of the screen over the library rows of `v.t` (already caught
/// up): the overfit score of every row (a context over the queue rows `fila`,
/// the walk-forward plans and the sheets `ler` reads), the split, the marks,
/// the reasons in words and what tells each row apart.
void pontuar_e_julgar(Vista& v, banco::Tabela fila, const fs::path& pasta_wf, walkforward::LerPasses ler) {
  const Json& r = v.regras;
  const std::size_t n = v.t->linhas();
  v.n = n;
  v.colunas = v.t->colunas();
  if (n == 0) return;

  // The overfit score of every row.
  {
    overfit::Contexto ctx = overfit::Contexto::montar(std::move(fila), pasta_wf, std::move(ler));
    v.notas = overfit::notas(*v.t, ctx);
    std::vector<banco::Celula> nota(n), nivel(n), usadas(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (v.notas[i].nota) nota[i] = {banco::Tipo::INTEIRO, *v.notas[i].nota, static_cast<double>(*v.notas[i].nota), {}};
      nivel[i] = {banco::Tipo::TEXTO, 0, 0, v.notas[i].nivel};
      usadas[i] = {banco::Tipo::INTEIRO, v.notas[i].usadas, static_cast<double>(v.notas[i].usadas), {}};
    }
    v.t->acrescentar("overfit", std::move(nota));
    v.t->acrescentar("overfit_nivel", std::move(nivel));
    v.t->acrescentar("overfit_usadas", std::move(usadas));
    v.colunas = v.t->colunas();
  }

  const banco::Tabela& t = *v.t;
  v.f = biblioteca::filtrar_tudo(t, r);
  v.marcas = biblioteca::marcar_melhores(t, v.f.aprovados);
  // The reasons with each row's own values: the row as the old table had it
  // after the robot paths became screen names (no reason names the robot).
  explicar::MotivosComValores em_palavras;
  v.motivos.reserve(v.f.reprovados.size());
  for (std::size_t k = 0; k < v.f.reprovados.size(); ++k) {
    const std::size_t i = v.f.reprovados[k];
    v.motivos.push_back(juntar(
        em_palavras(v.f.motivos[k], [&](std::string_view coluna) { return valor_do_motivo(t, i, coluna); }), "; "));
  }
  com_diferencas(v);
}

}  // namespace

namespace interno {

/// The Results screen's view under the rules `r`, with the steps and the
/// order of reads of `App::resultados`, over reads of the files.
Vista vista_do_arquivo(const App& app, const Json& r) {
  Vista v;
  v.regras = r;
  Biblioteca bib(app.arq_biblioteca());
  const std::vector<std::string> colunas = colunas_dos_resultados(r);
  v.t = bib.tabela(colunas);
  // The queue, read once: for the catch-up and for the overfit score.
  const fs::path arq_fila = caminho_de(app.raiz, app.cfg()->fila);
  const bool com_fila = existe_arquivo(arq_fila);
  banco::Tabela fila;
  if (com_fila) fila = app._fila()->tabela({"rowid", "id", "spec", "estado", "relatorio"});
  IdsLidos lidos(*v.t);
  const bool guardou = app._recuperar(std::ref(lidos), com_fila ? &fila : nullptr);
  if (guardou) v.t = bib.tabela(colunas);
  pontuar_e_julgar(v, std::move(fila), app.raiz / "dados" / "walkforward", otimizacao::passes);
  return v;
}

}  // namespace interno

namespace {

}  // namespace

}  // namespace quorvex::tela
