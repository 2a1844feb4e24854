// The panel, queue, agent, results, filter editor, trades, exports, deletions
// and portfolio services of the web interface.
//
// Every screen reads the results library through `_biblioteca`, which first
// stores the finished tests the library lacks (one catch-up at a time per
// process, never waited for) and the filter rules through `regras`. The two
// small state files that these screens rewrite, the hidden batteries and the
// filter rules, are each changed under one process-wide lock around the
// whole read-change-write, and written through a uniquely named temporary
// sibling renamed over the file, so two requests never undo each other or
// share a temporary file.
//
// The pieces the screens of this file share with the others are in
// interno.hpp.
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

namespace interno {

const registro::Registro log;

std::mutex trava_ocultas;
std::mutex trava_filtro;
std::mutex trava_avisos;

fs::path caminho_de(const fs::path& raiz, const std::string& rel) {
  fs::path p = pf::caminho_utf8(rel);
  return p.is_absolute() ? p : raiz / p;
}

bool existe_arquivo(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool verdade(const Json& v) { return !acoes::vazio(v); }

bool arquivo_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

/// A value as the text a battery name or id is compared as.
std::string texto_ou_vazio(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return texto_de_valor(v);
}

const Json* campo(const Json& linha, std::string_view k) {
  auto it = linha.find(k);
  return it == linha.end() ? nullptr : &*it;
}

Json valor_ou_nulo(const Json& linha, std::string_view k) {
  const Json* v = campo(linha, k);
  return v ? *v : Json(nullptr);
}

/// The entries of a rule set without its comment keys ("_...").
Json sem_comentarios(const Json& r) {
  Json o = Json::object();
  if (!r.is_object()) return o;
  for (auto it = r.begin(); it != r.end(); ++it)
    if (it.key().empty() || it.key()[0] != '_') o[it.key()] = it.value();
  return o;
}

/// A table's columns with `extra` added at the end (once).
std::vector<std::string> com_colunas(std::vector<std::string> cols, std::initializer_list<const char*> extra) {
  for (const char* c : extra)
    if (std::find(cols.begin(), cols.end(), c) == cols.end()) cols.emplace_back(c);
  return cols;
}

/// The empty rejected table of an empty library: its columns and `motivo`.
TabelaBiblioteca com_motivo_vazio(const TabelaBiblioteca& df) {
  TabelaBiblioteca r;
  r.colunas = com_colunas(df.colunas, {"motivo"});
  return r;
}

/// The system's own description of a failure (its error number's text), or
/// the failure's whole text when it carries no number.
std::string descricao_do_sistema(const ErroSO& e) {
  return e.codigo() != 0 ? std::string(std::strerror(e.codigo())) : std::string(e.what());
}

/// The test id of a request value: a text as it is, null as "", another
/// value as its text (which then names no test).
std::string id_de(const Json& teste) { return texto_ou_vazio(teste); }

}  // namespace interno

// ---------------------------------------------------------------------------
// Results library access and the Results screen

std::unique_ptr<Fila> App::_fila() const { return std::make_unique<Fila>(caminho_de(raiz, cfg()->fila)); }

bool App::_recuperar(const std::function<bool(std::string_view id)>& lido, const banco::Tabela* testes) const {
  if (!existe_arquivo(caminho_de(raiz, cfg()->fila))) return false;
  std::unique_lock<std::mutex> trava(_trava_sinc, std::try_to_lock);
  // Another request is catching up: the library as it stands, at once.
  if (!trava.owns_lock()) return false;
  auto fila = _fila();
  auto ja = [&](std::string_view id) { return _nao_apurados.count(id) > 0 || lido(id); };
  const Biblioteca bib(arq_biblioteca());
  const apuracao::Sincronizacao s =
      testes ? apuracao::sincronizar(*fila, bib, ja, *testes) : apuracao::sincronizar(*fila, bib, ja);
  for (const std::string& e : s.erros) {
    _nao_apurados.insert(e.substr(0, e.find(':')));
    log.aviso("Resultados: nao deu para apurar " + e);
  }
  return s.guardados != 0;
}

namespace {

/// The finished single tests a catch-up would tally (`apuracao::apuravel`),
/// by id, kept in step with the queue's copy; and of them, those the library
/// lacks and that are not in `App::_nao_apurados`, kept in step with both
/// copies. Used only while `App::_trava_sinc` is held.
struct Prontos {
  std::uint64_t geracao = 0;  // the state of the queue's copy
  /// In key order, one per key: a pointer a row where a map takes a node.
  std::vector<banco::Espelho::LinhaPtr> linhas;

  /// The order of `linhas`, between rows and keys.
  struct PorChave {
    bool operator()(const banco::Espelho::LinhaPtr& a, std::string_view k) const { return a->chave() < k; }
    bool operator()(const banco::Espelho::LinhaPtr& a, const banco::Espelho::LinhaPtr& b) const {
      return a->chave() < b->chave();
    }
  };

  const banco::Espelho::LinhaPtr* achar(std::string_view id) const {
    auto it = std::lower_bound(linhas.begin(), linhas.end(), id, PorChave());
    return it != linhas.end() && (*it)->chave() == id ? &*it : nullptr;
  }
  /// Every row of `todas` that `pronto` takes, the first of each key.
  template <class F>
  void refazer(const banco::Espelho::Linhas& todas, F&& pronto) {
    linhas.clear();
    for (const banco::Espelho::LinhaPtr& t : todas)
      if (pronto(t)) linhas.push_back(t);
    if (!std::is_sorted(linhas.begin(), linhas.end(), PorChave()))
      std::stable_sort(linhas.begin(), linhas.end(), PorChave());
    linhas.erase(std::unique(linhas.begin(), linhas.end(),
                             [](const auto& a, const auto& b) { return a->chave() == b->chave(); }),
                 linhas.end());
    linhas.shrink_to_fit();
  }
  /// The changes `m` put in: each changed key in when `pronto` takes the
  /// row the change left, else out. Only the changed keys are looked up
  /// (the rows between them are moved as pointers, never read), so a poll
  /// after a small commit does not walk every row of a long queue.
  template <class F>
  void mudar(const std::vector<banco::Espelho::Mudanca>& m, F&& pronto) {
    if (m.empty()) return;
    std::map<std::string_view, banco::Espelho::LinhaPtr> ultimo;  // by key: the row now, null when out
    for (const banco::Espelho::Mudanca& x : m) ultimo[x.chave] = pronto(x.depois) ? x.depois : nullptr;
    std::vector<banco::Espelho::LinhaPtr> novas;
    novas.reserve(linhas.size() + ultimo.size());
    auto de = linhas.begin();
    for (auto& [chave, l] : ultimo) {
      const auto ate = std::lower_bound(de, linhas.end(), chave, PorChave());
      novas.insert(novas.end(), std::make_move_iterator(de), std::make_move_iterator(ate));
      de = ate;
      if (de != linhas.end() && (*de)->chave() == chave) ++de;  // the key's row as it was goes
      if (l) novas.push_back(std::move(l));
    }
    novas.insert(novas.end(), std::make_move_iterator(de), std::make_move_iterator(linhas.end()));
    linhas = std::move(novas);
  }
} prontos;
struct Faltas {
  std::uint64_t fila = 0, biblioteca = 0;  // the states of the copies it was worked out for
  std::size_t nao_apurados = 0;
  std::set<std::string> ids;
} faltas;

}  // namespace

namespace interno {

/// The catch-up of `App::_recuperar` over the copies in memory of the queue
/// and the library (same lock, skips and warnings): what the library lacks
/// is brought up to date from what changed in the two copies, so a catch-up
/// that finds nothing costs the reads of what changed in the two files.
/// Whether rows were stored; none, with nothing done, when a copy cannot
/// serve (the caller catches up its own way).
std::optional<bool> recuperar_pelas_copias(const App& app) {
  if (!banco::Espelho::ligado()) return std::nullopt;
  if (!existe_arquivo(caminho_de(app.raiz, app.cfg()->fila))) return false;
  std::unique_lock<std::mutex> trava(App::_trava_sinc, std::try_to_lock);
  // Another request is catching up: the library as it stands, at once.
  if (!trava.owns_lock()) return false;
  auto fila = app._fila();
  // The finished tests, and the ids changed since the missing ones were
  // last worked out (none: all of them).
  std::optional<std::vector<std::string>> mudadas;
  if (!fila->espelho([&](const banco::Espelho::Leitura& l) {
        const auto c_estado = l.coluna("estado"), c_rel = l.coluna("relatorio");
        std::string rel;  // the report's path, unpacked
        auto pronto = [&](const banco::Espelho::LinhaPtr& t) {
          return t && apuracao::apuravel(t->valor(c_estado), t->valor(c_rel, rel));
        };
        if (prontos.geracao != l.geracao()) {
          auto m = prontos.geracao ? l.mudancas_desde(prontos.geracao) : std::nullopt;
          if (m)
            prontos.mudar(*m, pronto);
          else
            prontos.refazer(l.linhas(), pronto);
          prontos.geracao = l.geracao();
        }
        if (faltas.fila && faltas.fila != l.geracao())
          if (auto m = l.mudancas_desde(faltas.fila)) {
            mudadas.emplace();
            for (const banco::Espelho::Mudanca& x : *m) mudadas->push_back(x.chave);
          }
        if (faltas.fila == l.geracao()) mudadas.emplace();
      }))
    return std::nullopt;
  const Biblioteca bib(app.arq_biblioteca());
  if (!bib.espelho([&](const banco::Espelho::Leitura& b) {
        auto falta = [&](std::string_view id) { return !App::_nao_apurados.count(id) && !b.achar(id); };
        std::optional<std::vector<banco::Espelho::Mudanca>> na_biblioteca;
        if (mudadas && faltas.nao_apurados == App::_nao_apurados.size()) na_biblioteca = b.mudancas_desde(faltas.biblioteca);
        if (!na_biblioteca) {
          faltas.ids.clear();
          for (const banco::Espelho::LinhaPtr& t : prontos.linhas)
            if (falta(t->chave())) faltas.ids.emplace(t->chave());
        } else {
          auto ver = [&](const std::string& id) {
            if (prontos.achar(id) && falta(id))
              faltas.ids.insert(id);
            else
              faltas.ids.erase(id);
          };
          for (const std::string& id : *mudadas) ver(id);
          for (const banco::Espelho::Mudanca& x : *na_biblioteca) ver(x.chave);
        }
        faltas.fila = prontos.geracao;
        faltas.biblioteca = b.geracao();
        faltas.nao_apurados = App::_nao_apurados.size();
      }))
    return std::nullopt;
  if (faltas.ids.empty()) return false;
  std::vector<std::int64_t> chaves;
  for (const std::string& id : faltas.ids) {
    const banco::Espelho::LinhaPtr* t = prontos.achar(id);
    if (!t) throw std::out_of_range("teste pronto sem linha na fila: " + id);
    chaves.push_back((*t)->rowid());
  }
  const apuracao::Sincronizacao s = apuracao::sincronizar(*fila, bib, chaves);
  for (const std::string& e : s.erros) {
    const std::string id = e.substr(0, e.find(':'));
    App::_nao_apurados.insert(id);
    faltas.ids.erase(id);
    log.aviso("Resultados: nao deu para apurar " + e);
  }
  faltas.nao_apurados = App::_nao_apurados.size();
  return s.guardados != 0;
}

}  // namespace interno

namespace {

}  // namespace

TabelaBiblioteca App::_biblioteca() const {
  Biblioteca bib(arq_biblioteca());
  TabelaBiblioteca df = bib.buscar();
  const bool guardou = _recuperar([&, ids = std::optional<std::set<std::string, std::less<>>>()](std::string_view id) mutable {
    if (!ids) {
      ids.emplace();
      for (const Json& l : df.linhas) ids->insert(texto_ou_vazio(valor_ou_nulo(l, "teste")));
    }
    return ids->count(id) > 0;
  });
  if (guardou) df = bib.buscar();
  return df;
}

namespace {

}  // namespace

namespace interno {

/// A library cell as `texto_ou_vazio` reads the value `buscar` makes of it.
std::string texto_da_biblioteca(const banco::Celula& v) {
  if (v.texto()) return std::string(v.bytes);
  if (v.numero()) return texto_float(v.real);
  return "";
}

}  // namespace interno

namespace {

}  // namespace

Json App::_linha_teste(const std::string& teste) const { return LinhasDosTestes(*this).linha(teste); }

Json App::regras() const { return biblioteca::regras(arq_filtro()); }

overfit::Contexto App::_overfit_ctx(const TabelaBiblioteca& df) const {
  std::vector<Json> fila_testes;
  if (existe_arquivo(caminho_de(raiz, cfg()->fila))) fila_testes = _fila()->testes();
  return overfit::Contexto::montar(fila_testes, df, raiz / "dados" / "walkforward");
}

Json App::overfit_teste(const std::string& teste) const {
  const Json linha = _linha_teste(teste);
  overfit::Contexto ctx = _overfit_ctx(_biblioteca());
  const Json m = overfit::medir(linha, ctx);
  Json r = Json::object();
  r["teste"] = teste;
  r["robo"] = nome_robo(valor_ou_nulo(linha, "robo"));
  for (auto it = m.begin(); it != m.end(); ++it) r[it.key()] = it.value();
  return r;
}

}  // namespace quorvex::tela
