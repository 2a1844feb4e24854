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
// The Results screen is kept between calls (`VistaViva`), over the copies in
// memory of the queue and the library (`banco::Espelho`): each row's JSON
// texts, its score and verdict, followed row by row after a commit. This
// departs from reading the library anew at every call, and the copies need
// the change log's table and triggers in "fila.db" and "biblioteca.db"
// besides the files' own tables (the library otherwise holds its one
// table); both stay because every reply is byte for byte what a fresh read
// of the files gives (`App::resultados_json` writes one way or the other,
// and the tests compare them).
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

namespace quorvex::tela {

namespace fs = std::filesystem;
namespace pf = quorvex::plataforma;

namespace {

const registro::Registro log;

/// Guards each read-change-write of `dados/painel_ocultas.json`.
std::mutex trava_ocultas;
/// Guards each read-change-write of `dados/filtro.json`.
std::mutex trava_filtro;
/// Guards the archiving of the notices file (one archive name at a time).
std::mutex trava_avisos;

#ifdef _WIN32
constexpr const char* FIM_DE_LINHA = "\r\n";
#else
constexpr const char* FIM_DE_LINHA = "\n";
#endif

/// A path named by the settings, under the program folder when relative
/// (the program folder is where the settings resolve their paths).
fs::path caminho_de(const fs::path& raiz, const std::string& rel) {
  fs::path p = pf::caminho_utf8(rel);
  return p.is_absolute() ? p : raiz / p;
}

bool existe_arquivo(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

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

}  // namespace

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
  std::map<std::string_view, banco::Espelho::LinhaPtr> linhas;
} prontos;
struct Faltas {
  std::uint64_t fila = 0, biblioteca = 0;  // the states of the copies it was worked out for
  std::size_t nao_apurados = 0;
  std::set<std::string> ids;
} faltas;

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
        auto pronto = [&](const banco::Espelho::LinhaPtr& t) {
          return t && apuracao::apuravel(t->valor(c_estado), t->valor(c_rel));
        };
        if (prontos.geracao != l.geracao()) {
          auto m = prontos.geracao ? l.mudancas_desde(prontos.geracao) : std::nullopt;
          if (m) {
            for (const banco::Espelho::Mudanca& x : *m) {
              prontos.linhas.erase(x.chave);
              if (pronto(x.depois)) prontos.linhas.emplace(x.depois->chave(), x.depois);
            }
          } else {
            prontos.linhas.clear();
            for (const banco::Espelho::LinhaPtr& t : l.linhas())
              if (pronto(t)) prontos.linhas.emplace_hint(prontos.linhas.end(), t->chave(), t);
          }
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
          for (const auto& [id, t] : prontos.linhas)
            if (falta(id)) faltas.ids.emplace(id);
        } else {
          auto ver = [&](const std::string& id) {
            if (prontos.linhas.count(id) && falta(id))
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
  for (const std::string& id : faltas.ids) chaves.push_back(prontos.linhas.at(id)->rowid());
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

/// A library cell as `texto_ou_vazio` reads the value `buscar` makes of it.
std::string texto_da_biblioteca(const banco::Celula& v) {
  if (v.texto()) return std::string(v.bytes);
  if (v.numero()) return texto_float(v.real);
  return "";
}

/// The test ids of a plain read of the library (its column "teste"), as the
/// catch-up asks for them: made on the first question, texts not copied.
class IdsLidos {
 public:
  IdsLidos(const banco::Tabela& t) : t_(t) {}
  bool operator()(std::string_view id) {
    if (!pronto_) {
      pronto_ = true;
      const auto c = t_.coluna("teste");
      ids_.reserve(t_.linhas());
      for (std::size_t i = 0; i < t_.linhas(); ++i) {
        const banco::Celula& x = t_.valor(i, c);
        if (x.texto())
          ids_.insert(x.bytes);
        else
          outros_.push_back(texto_da_biblioteca(x));
      }
      for (const std::string& o : outros_) ids_.insert(o);
    }
    return ids_.count(id) > 0;
  }

 private:
  const banco::Tabela& t_;
  bool pronto_ = false;
  std::unordered_set<std::string_view> ids_;
  std::deque<std::string> outros_;
};

/// The library rows of the tests a request names, by test id: the library's
/// ids read and caught up once, on the first question that names a test.
class LinhasDosTestes {
 public:
  explicit LinhasDosTestes(const App& app) : app_(app), bib_(app.arq_biblioteca()) {}

  /// The row of `teste` as `_linha_teste` gives it, or its refusal.
  Json linha(const std::string& teste) {
    if (teste.empty()) throw ErroDoPedido("diga qual teste");
    if (!lida_) {
      lida_ = true;
      t_ = bib_.tabela({"rowid", "teste"});
      IdsLidos lidos(t_);
      if (app_._recuperar(std::ref(lidos))) t_ = bib_.tabela({"rowid", "teste"});
      const auto c = t_.coluna("teste");
      primeira_.reserve(t_.linhas());
      for (std::size_t i = 0; i < t_.linhas(); ++i) {
        const banco::Celula& x = t_.valor(i, c);
        if (x.texto()) primeira_.try_emplace(x.bytes, i);
      }
    }
    auto it = primeira_.find(teste);
    if (it != primeira_.end())
      if (auto l = bib_.linha_por_chave(t_(it->second, *t_.coluna("rowid")).inteiro)) return *l;
    throw ErroDoPedido("teste nao encontrado na biblioteca");
  }

 private:
  const App& app_;
  Biblioteca bib_;
  bool lida_ = false;
  banco::Tabela t_;
  std::unordered_map<std::string_view, std::size_t> primeira_;  // the first row of each text id
};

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

namespace {

/// A library cell as the value `buscar` makes of it: a number as a real, a
/// text (or a BLOB's bytes) as a text, NULL as null.
Json json_da_biblioteca(const banco::Celula& v) {
  if (v.numero()) return Json(v.real);
  if (v.texto()) return Json(std::string(v.bytes));
  return Json(nullptr);
}

/// The columns the screen computes: never read from the file (the screen's
/// own values replace any the file holds).
bool calculada(std::string_view c) {
  return c == "overfit" || c == "overfit_nivel" || c == "overfit_usadas" || c == "melhor" || c == "versoes" ||
         c == "motivo";
}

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

/// The Results screen computed once over the library's plain rows: the
/// split, the marks of the approved rows and the reasons in words. The rows
/// are a read of the library (`t`), or the library copy's rows with their
/// scores (a view kept between calls).
struct Vista {
  Json regras;
  std::size_t n = 0;                 ///< rows
  std::vector<std::string> colunas;  ///< the library table's columns, the overfit ones last when it has rows
  std::optional<banco::Tabela> t;
  std::vector<banco::Espelho::LinhaPtr> linhas;
  std::vector<std::size_t> na_copia;  ///< each column's position in `linhas` (SEM: an overfit column)
  std::vector<overfit::Nota> notas;
  biblioteca::IndicesFiltro f;
  std::vector<biblioteca::Marca> marcas;  ///< aligned with `f.aprovados`
  std::vector<std::string> motivos;       ///< in words, aligned with `f.reprovados`
  std::vector<Json> diferencas;           ///< per table row (`com_diferencas`)

  static constexpr std::size_t SEM = static_cast<std::size_t>(-1);

  std::optional<std::size_t> coluna(std::string_view nome) const {
    for (std::size_t i = 0; i < colunas.size(); ++i)
      if (colunas[i] == nome) return i;
    return std::nullopt;
  }
  /// The value of row `i` in column `c`, as the table of the screen has it.
  banco::Celula celula(std::size_t i, std::size_t c) const {
    if (t) return (*t)(i, c);
    if (na_copia[c] != SEM) return linhas[i]->valor(na_copia[c]);
    const overfit::Nota& x = notas[i];
    banco::Celula v;
    if (colunas[c] == "overfit_nivel") {
      v.tipo = banco::Tipo::TEXTO;
      v.bytes = x.nivel;
    } else if (colunas[c] == "overfit_usadas" || x.nota) {
      v.tipo = banco::Tipo::INTEIRO;
      v.inteiro = colunas[c] == "overfit_usadas" ? x.usadas : *x.nota;
      v.real = static_cast<double>(v.inteiro);
    }
    return v;
  }
};

/// One column of a written record: where its values come from.
struct Saida {
  enum class De { celula, inteiro, robo, melhor, versoes, motivo, diferencas } de = De::celula;
  std::string nome;
  std::size_t coluna = 0;  ///< the table's column (cells and robots)
};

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

/// A library cell as `_limpo` cleans the value `buscar` makes of it.
void escrever_celula(EscritaJson& e, const banco::Celula& v) {
  if (v.numero()) {
    const double d = v.real;
    if (std::isnan(d))
      e.nulo();
    else if (std::isinf(d) || std::fabs(d) >= INFINITO)
      e.texto(d > 0 ? "inf" : "-inf");
    else
      e.real(arredondar(d, 4));
  } else if (v.texto()) {
    e.texto(v.bytes);
  } else {
    e.nulo();
  }
}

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

const OpcoesJson OPCOES_WEB{.so_ascii = false, .estrito = true};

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
    v.motivos.push_back(juntar(em_palavras(v.f.motivos[k], [&](std::string_view coluna) -> Json {
                                 const auto c = t.coluna(coluna);
                                 if (!c) return nullptr;
                                 if (coluna == "robo") return nome_robo(json_da_biblioteca(t(i, *c)));
                                 const banco::Celula& x = t(i, *c);
                                 // The overfit columns hold the meter's integers.
                                 if (x.tipo == banco::Tipo::INTEIRO && (coluna == "overfit" || coluna == "overfit_usadas"))
                                   return Json(x.inteiro);
                                 return json_da_biblioteca(x);
                               }),
                               "; "));
  }
  com_diferencas(v);
}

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

/// A file as a view of the screen last found it: its path, and its
/// modification time (nanoseconds) and size; none when it was not there.
struct EstadoDeArquivo {
  std::string caminho;
  std::optional<std::pair<std::int64_t, std::uintmax_t>> visto;
  bool operator==(const EstadoDeArquivo&) const = default;
};

EstadoDeArquivo estado_de(const fs::path& p) {
  EstadoDeArquivo e{pf::texto_utf8(p), std::nullopt};
  std::error_code ec;
  const auto quando = fs::last_write_time(p, ec);
  if (ec) return e;
  const auto tamanho = fs::file_size(p, ec);
  if (ec) return e;
  e.visto = std::make_pair(static_cast<std::int64_t>(quando.time_since_epoch().count()), tamanho);
  return e;
}

/// The walk-forward plans a context reads: every regular ".json" file of the
/// folder, by path.
std::vector<EstadoDeArquivo> planos_de(const fs::path& pasta) {
  std::vector<EstadoDeArquivo> r;
  std::error_code ec;
  if (!fs::is_directory(pasta, ec)) return r;
  for (const auto& e : fs::directory_iterator(pasta, ec)) {
    if (e.path().extension() != ".json" || !e.is_regular_file(ec)) continue;
    r.push_back(estado_de(e.path()));
  }
  std::sort(r.begin(), r.end(), [](const EstadoDeArquivo& a, const EstadoDeArquivo& b) { return a.caminho < b.caminho; });
  return r;
}

/// Texts that many rows share (a robot's group in a battery, a run day, the
/// dates asked for), each kept once for the process's life.
const std::string* interno(std::string_view t) { return texto_guardado(t); }

/// What the meter reads of a row's own texts, kept once for all the rows
/// that share them: its robot and symbol (for the walk-forward records) and
/// its own period.
struct Proprios {
  const std::string *robo, *simbolo, *inicio, *fim;  // each kept by `interno`
  bool operator<(const Proprios& o) const {
    return std::tie(robo, simbolo, inicio, fim) < std::tie(o.robo, o.simbolo, o.inicio, o.fim);
  }
};

const Proprios* proprios(std::string_view robo, std::string_view simbolo, std::string_view inicio,
                         std::string_view fim) {
  const Proprios p{interno(robo), interno(simbolo), interno(inicio), interno(fim)};
  static std::mutex trava;
  static std::set<Proprios> todos;
  std::lock_guard<std::mutex> g(trava);
  return &*todos.insert(p).first;
}

/// The dates asked for and the walk-forward records, each kept once.
const std::pair<std::string, std::string>* datas_guardadas(std::pair<std::string, std::string> d) {
  static std::mutex trava;
  static std::set<std::pair<std::string, std::string>> todas;
  std::lock_guard<std::mutex> g(trava);
  return &*todas.insert(std::move(d)).first;
}

const Json* json_guardado(const Json& j) {
  static std::mutex trava;
  static std::map<std::string, Json> todos;  // by its text
  if (j.is_null()) return nullptr;
  std::string k = escrever_json(j);
  std::lock_guard<std::mutex> g(trava);
  return &todos.try_emplace(std::move(k), j).first->second;
}

/// A number as kept: NaN for a missing one (the library's numbers are never
/// NaN: `numero` gives none for it).
double guardado(const std::optional<double>& v) { return v ? *v : std::numeric_limits<double>::quiet_NaN(); }
std::optional<double> de_guardado(double v) { return std::isnan(v) ? std::nullopt : std::optional<double>(v); }

/// One library row of the Results screen kept between calls: what it shows
/// (the JSON text of each of its library columns, what tells it apart in
/// its group, its reason), its score, verdict and marks, and the few values
/// that order it and group it with others. Texts many rows share are kept
/// once (`interno`).
struct LinhaViva {
  std::string teste;     ///< the library's key
  /// The JSON texts of each shown library column (each ended by '\0'),
  /// then of what tells it apart, then of its reason in words (empty when
  /// approved).
  std::string textos;
  std::uint32_t fim_valores = 0, fim_dif = 0;
  banco::Tipo tipo_rodado = banco::Tipo::NULO;  ///< its run day as stored
  double real_rodado = 0;
  std::int64_t inteiro_rodado = 0;
  const std::string* texto_rodado = nullptr;
  double ret_dd = 0, dd = 0;                     ///< as the approval order reads them (NaN: missing)
  double modelo = 0, lucro = 0, ret_dd_ano = 0, trades = 0;  ///< as the meter reads them (NaN: missing)
  const Proprios* proprios_ = nullptr;
  /// The dates asked for, worked out only while it has siblings (null else).
  const std::pair<std::string, std::string>* datas = nullptr;
  std::unique_ptr<Json> otim;                    ///< the pass behind it, when there is one
  const Json* wf = nullptr;                      ///< the walk-forward record of its robot and symbol
  Resumo irmaos;                                 ///< its sibling key
  const std::string* grupo_marcas = nullptr;     ///< its stored robot path and battery
  const std::string* grupo_dif = nullptr;        ///< its robot's screen name and battery
  overfit::Nota nota;
  std::int64_t versoes = 0;
  bool fora = false, aprovado = false, melhor = false;
  bool tocada = false;        ///< its place in the orders is to be made again
  std::uint8_t ordem = 0;     ///< the order it is in: 0 none, 1 approved, 2 rejected, 3 rejected out of sample

  banco::Celula rodado_em() const {
    banco::Celula c;
    c.tipo = tipo_rodado;
    c.real = real_rodado;
    c.inteiro = inteiro_rodado;
    if (texto_rodado) c.bytes = *texto_rodado;
    return c;
  }
  std::string_view valores() const { return std::string_view(textos).substr(0, fim_valores); }
  std::string_view diferencas() const { return std::string_view(textos).substr(fim_valores, fim_dif - fim_valores); }
  std::string_view motivo() const { return std::string_view(textos).substr(fim_dif); }
  /// Puts in what tells it apart and its reason (JSON texts).
  void mudar(std::string_view dif, std::string_view motivo_json) {
    std::string t;
    t.reserve(fim_valores + dif.size() + motivo_json.size());
    t.append(textos, 0, fim_valores);
    t += dif;
    t += motivo_json;
    fim_dif = static_cast<std::uint32_t>(fim_valores + dif.size());
    textos = std::move(t);
  }
  /// What the meter reads of it; its run day and its dates only when it has
  /// siblings (`com_irmaos`), the only case the meter reads them in.
  overfit::MedidaDaLinha medida(bool com_irmaos) const {
    overfit::MedidaDaLinha m;
    m.fora = fora;
    m.modelo = de_guardado(modelo);
    m.lucro = de_guardado(lucro);
    m.ret_dd_ano = de_guardado(ret_dd_ano);
    m.trades = de_guardado(trades);
    if (com_irmaos) {
      const banco::Celula d = rodado_em();
      const bool falta = d.nula() || (d.numero() && std::isnan(d.real));
      m.data = {!falta, falta ? std::string() : texto_da_biblioteca(d)};
      m.datas = *datas;
    }
    if (otim) m.otim = *otim;
    if (wf) m.wf = *wf;
    return m;
  }
};

/// The library's order of rows: run day descending, then test id.
struct PorBiblioteca {
  bool operator()(const LinhaViva* a, const LinhaViva* b) const {
    const int c = banco::comparar(a->rodado_em(), b->rodado_em());
    if (c != 0) return c > 0;
    return a->teste < b->teste;
  }
};

/// The approved rows' order: `ret_dd` descending, then `dd` ascending
/// (missing values last), then regular rows before out-of-sample ones, then
/// the library's order.
struct PorAprovacao {
  bool operator()(const LinhaViva* a, const LinhaViva* b) const {
    const bool ra = !std::isnan(a->ret_dd), rb = !std::isnan(b->ret_dd);
    if (ra != rb) return ra;
    if (ra && a->ret_dd != b->ret_dd) return a->ret_dd > b->ret_dd;
    const bool da = !std::isnan(a->dd), db = !std::isnan(b->dd);
    if (da != db) return da;
    if (da && a->dd != b->dd) return a->dd < b->dd;
    if (a->fora != b->fora) return !a->fora;
    return PorBiblioteca()(a, b);
  }
};

/// The keys a kept row is found by.
struct TesteDaViva {
  std::string_view operator()(const LinhaViva& l) const { return l.teste; }
};
struct IrmaosDaViva {
  const Resumo& operator()(const LinhaViva& l) const { return l.irmaos; }
};

/// The kept rows by key, owned: a table of their addresses, a few bytes a
/// row where a node-based map takes dozens.
class LinhasDaViva {
 public:
  LinhasDaViva() = default;
  LinhasDaViva(const LinhasDaViva&) = delete;
  LinhasDaViva& operator=(const LinhasDaViva&) = delete;
  ~LinhasDaViva() { limpar(); }
  LinhaViva* achar(std::string_view teste) const { return const_cast<LinhaViva*>(i_.achar(teste)); }
  /// Puts `l` in, in place of a row of its key already in.
  void por(std::unique_ptr<LinhaViva> l) {
    if (LinhaViva* velha = achar(l->teste)) tirar(velha);
    i_.por(l.get());
    l.release();
  }
  /// Takes `l` out, handed back.
  std::unique_ptr<LinhaViva> tirar(LinhaViva* l) {
    i_.tirar(l);
    return std::unique_ptr<LinhaViva>(l);
  }
  std::size_t size() const { return i_.tamanho(); }
  template <class F>
  void todas(F&& f) const {
    i_.todas([&](const LinhaViva* l) { f(const_cast<LinhaViva*>(l)); });
  }
  void limpar() {
    i_.todas([](const LinhaViva* l) { delete l; });
    i_.limpar();
  }

 private:
  banco::IndiceDeLinhas<std::string_view, TesteDaViva, std::hash<std::string_view>, false, LinhaViva> i_;
};

/// The Results screen under one rule set, kept in step with the copies in
/// memory of the queue and the library: every row's texts and the orders
/// and groups that place them. A commit of K rows costs the K rows, their
/// groups and their places; a change of what every row reads (the columns
/// of the file, the finished optimizations, the walk-forward plans, the
/// sheets the scores read) makes it anew.
struct VistaViva {
  Json regras;
  std::string regras_texto;
  bool regras_de_overfit = false;                  ///< a rule on the meter's columns is active
  std::vector<std::string> lidas;                  ///< the library columns read of a row
  std::vector<std::string> mostradas;              ///< the shown library columns, in the screen's order
  std::uint64_t biblioteca = 0, fila = 0;          ///< the copies' states it was brought to
  bool com_fila = false;
  std::uint64_t otimizacoes = 0;                   ///< `overfit::versao_das_otimizacoes` when made
  std::vector<EstadoDeArquivo> planos, planilhas;  ///< the files the scores read, as they were
  std::optional<overfit::Contexto> ctx;            ///< the queue's optimizations, the sheets and the plans
  std::shared_ptr<std::vector<EstadoDeArquivo>> planilhas_lidas;  ///< the sheets `ctx` read so far
  LinhasDaViva linhas;                                                       ///< every row, by key
  std::vector<LinhaViva*> aprovados, reprovados, reprovados_fora;            ///< sorted
  /// The rows by sibling key: most are alone in theirs.
  banco::IndiceDeLinhas<Resumo, IrmaosDaViva, HashDoResumo, true, LinhaViva> por_irmaos;
  std::unordered_map<const std::string*, std::vector<LinhaViva*>> por_marcas, por_dif;
};

std::mutex trava_vivas;
std::deque<std::shared_ptr<VistaViva>> vivas;  // the last two rule sets, the most recent first

template <class M, class K>
void tirar_de(M& grupos, const K& k, LinhaViva* l) {
  auto it = grupos.find(k);
  if (it == grupos.end()) return;
  auto& v = it->second;
  v.erase(std::remove(v.begin(), v.end(), l), v.end());
  if (v.empty()) grupos.erase(it);
}

/// The JSON text of one value as the writer of the replies writes it.
template <class F>
void anexar_valor(std::string& s, F&& escrever) {
  EscritaJson e(s, OPCOES_WEB);
  escrever(e);
}

/// Where the columns a kept row is made of are in a table of the library,
/// found once for all its rows.
struct ColunasDaViva {
  std::optional<std::size_t> teste, rodado, robo, bateria, simbolo, inicio, fim, ret_dd, dd;
  std::vector<std::optional<std::size_t>> mostradas;
  overfit::ColunasDoMedidor medidor;
  ColunasDaViva(const VistaViva& v, const banco::Tabela& t)
      : teste(t.coluna("teste")), rodado(t.coluna("rodado_em")), robo(t.coluna("robo")), bateria(t.coluna("bateria")),
        simbolo(t.coluna("simbolo")), inicio(t.coluna("inicio")), fim(t.coluna("fim")), ret_dd(t.coluna("ret_dd")),
        dd(t.coluna("dd")), medidor(overfit::colunas_do_medidor(t)) {
    for (const std::string& c : v.mostradas) mostradas.push_back(t.coluna(c));
  }
};

/// The row of `t` at `i` (its columns those of `v.lidas`, at `c`) as kept,
/// without what its group, the queue and the rules make of it.
std::unique_ptr<LinhaViva> linha_viva(const VistaViva& v, const banco::Tabela& t, std::size_t i,
                                      const ColunasDaViva& c) {
  auto l = std::make_unique<LinhaViva>();
  const auto c_teste = c.teste, c_rodado = c.rodado, c_robo = c.robo, c_bateria = c.bateria;
  l->teste = texto_da_biblioteca(t.valor(i, c_teste));
  {
    const banco::Celula& d = t.valor(i, c_rodado);
    l->tipo_rodado = d.tipo;
    l->real_rodado = d.real;
    l->inteiro_rodado = d.inteiro;
    if (d.texto()) l->texto_rodado = interno(d.bytes);
  }
  {
    // Values at the top of the text take no separator: one writer for all.
    EscritaJson e(l->textos, OPCOES_WEB);
    for (std::size_t k = 0; k < v.mostradas.size(); ++k) {
      const banco::Celula& x = t.valor(i, c.mostradas[k]);
      if (v.mostradas[k] == "robo")
        e.texto(nome_robo(json_da_biblioteca(x)));
      else
        escrever_celula(e, x);
      l->textos.push_back('\0');
    }
  }
  l->fim_valores = l->fim_dif = static_cast<std::uint32_t>(l->textos.size());
  l->textos.shrink_to_fit();
  l->ret_dd = guardado(biblioteca::numero(t.valor(i, c.ret_dd)));
  l->dd = guardado(biblioteca::numero(t.valor(i, c.dd)));
  const banco::Celula& b = t.valor(i, c_bateria);
  // The pair (robot, battery) as one key, as the marks group it.
  l->grupo_marcas = interno(biblioteca::como_texto(t.valor(i, c_robo)) + '\x1f' + biblioteca::como_texto(b));
  {
    std::string g = c_robo ? nome_robo(json_da_biblioteca(t.valor(i, c_robo))) : std::string();
    g += '\n';
    if (c_bateria) g += texto_da_biblioteca(b);
    l->grupo_dif = interno(g);
  }
  l->proprios_ = proprios(texto_da_biblioteca(t.valor(i, c_robo)), texto_da_biblioteca(t.valor(i, c.simbolo)),
                          texto_da_biblioteca(t.valor(i, c.inicio)), texto_da_biblioteca(t.valor(i, c.fim)));
  l->irmaos = resumo_de(overfit::chave_de_irmaos(t, i, c.medidor));
  const overfit::MedidaDaLinha m = overfit::medida_da_linha(t, i, c.medidor);
  l->fora = m.fora;
  l->modelo = guardado(m.modelo);
  l->lucro = guardado(m.lucro);
  l->ret_dd_ano = guardado(m.ret_dd_ano);
  l->trades = guardado(m.trades);
  return l;
}

/// `linha_viva` of every row of `t`, in order, made on a few threads at once
/// when there are many (a whole library read at the first call).
std::vector<std::unique_ptr<LinhaViva>> linhas_vivas(const VistaViva& v, const banco::Tabela& t,
                                                     const ColunasDaViva& c) {
  std::vector<std::unique_ptr<LinhaViva>> r(t.linhas());
  pf::em_partes(r.size(), 20000, [&](std::size_t de, std::size_t ate) {
    for (std::size_t i = de; i < ate; ++i) r[i] = linha_viva(v, t, i, c);
  });
  return r;
}

/// What tells apart the rows `membros` of one group: their inputs read from
/// `t` (a table of their "teste" and "parametros", in the same order).
void diferencas_do_grupo(const std::vector<LinhaViva*>& membros, const banco::Tabela& t) {
  const auto c_teste = t.coluna("teste"), c_parametros = t.coluna("parametros");
  std::vector<std::string> grupos(membros.size(), std::string()), testes(membros.size());
  for (std::size_t k = 0; k < membros.size(); ++k) testes[k] = texto_da_biblioteca(t.valor(k, c_teste));
  const std::vector<Json> d = biblioteca::diferencas(grupos, testes, [&](std::size_t k) {
    Json c = Json::object();
    if (!c_parametros) return c;
    // A stored text that does not read as inputs counts as none.
    try {
      const banco::Celula& x = t.valor(k, c_parametros);
      if (x.texto()) c["parametros"] = ler_json(x.bytes);
    } catch (const std::exception&) {
    }
    return c;
  });
  for (std::size_t k = 0; k < membros.size(); ++k) {
    LinhaViva& l = *membros[k];
    const std::string motivo(l.motivo());
    l.mudar(escrever_json(d[k], OPCOES_WEB), motivo);
  }
}

/// The verdicts of the rows `linhas` (their library columns in `t`, in the
/// same order): the filter's split under `r`, each reason in words with the
/// row's own values.
void julgar_linhas(const std::vector<LinhaViva*>& linhas, banco::Tabela t, const Json& r) {
  if (linhas.empty()) return;
  std::vector<banco::Celula> nota(linhas.size()), nivel(linhas.size()), usadas(linhas.size());
  for (std::size_t i = 0; i < linhas.size(); ++i) {
    const overfit::Nota& x = linhas[i]->nota;
    if (x.nota) nota[i] = {banco::Tipo::INTEIRO, *x.nota, static_cast<double>(*x.nota), {}};
    nivel[i] = {banco::Tipo::TEXTO, 0, 0, x.nivel};
    usadas[i] = {banco::Tipo::INTEIRO, x.usadas, static_cast<double>(x.usadas), {}};
  }
  t.acrescentar("overfit", std::move(nota));
  t.acrescentar("overfit_nivel", std::move(nivel));
  t.acrescentar("overfit_usadas", std::move(usadas));
  const biblioteca::IndicesFiltro f = biblioteca::filtrar_tudo(t, r);
  for (std::size_t i : f.aprovados) {
    LinhaViva& l = *linhas[i];
    l.aprovado = true;
    const std::string dif(l.diferencas());
    l.mudar(dif, {});
  }
  explicar::MotivosComValores em_palavras;
  for (std::size_t k = 0; k < f.reprovados.size(); ++k) {
    const std::size_t i = f.reprovados[k];
    LinhaViva& l = *linhas[i];
    l.aprovado = false;
    std::string motivo;
    anexar_valor(motivo, [&](EscritaJson& e) {
      e.texto(juntar(em_palavras(f.motivos[k], [&](std::string_view coluna) -> Json {
                       const auto c = t.coluna(coluna);
                       if (!c) return nullptr;
                       if (coluna == "robo") return nome_robo(json_da_biblioteca(t(i, *c)));
                       const banco::Celula& x = t(i, *c);
                       // The overfit columns hold the meter's integers.
                       if (x.tipo == banco::Tipo::INTEIRO && (coluna == "overfit" || coluna == "overfit_usadas"))
                         return Json(x.inteiro);
                       return json_da_biblioteca(x);
                     }),
                     "; "));
    });
    const std::string dif(l.diferencas());
    l.mudar(dif, motivo);
  }
}

/// The best version of each robot in each battery among the approved rows of
/// a group, and how many versions it has.
void marcar_grupo(const std::vector<LinhaViva*>& membros) {
  LinhaViva* melhor = nullptr;
  std::int64_t versoes = 0;
  constexpr double INF = std::numeric_limits<double>::infinity();
  // The marks read `ret_dd_ano` and `dd`, a missing one the worst.
  auto a = [&](const LinhaViva* l) { return std::isnan(l->ret_dd_ano) ? -INF : l->ret_dd_ano; };
  auto b = [&](const LinhaViva* l) { return std::isnan(l->dd) ? INF : l->dd; };
  for (LinhaViva* l : membros) {
    l->melhor = false;
    l->versoes = 0;
    if (!l->aprovado) continue;
    ++versoes;
    if (!melhor || a(l) > a(melhor) ||
        (a(l) == a(melhor) && (b(l) < b(melhor) || (b(l) == b(melhor) && PorAprovacao()(l, melhor)))))
      melhor = l;
  }
  for (LinhaViva* l : membros)
    if (l->aprovado) l->versoes = versoes;
  if (melhor) melhor->melhor = true;
}

/// The score of every row of a sibling group, in the library's order; the
/// rows whose score changed are added to `mudadas`.
void pontuar_grupo(std::vector<LinhaViva*> membros, std::unordered_set<LinhaViva*>& mudadas) {
  std::sort(membros.begin(), membros.end(), PorBiblioteca());
  std::vector<overfit::MedidaDaLinha> medidas;
  medidas.reserve(membros.size());
  for (const LinhaViva* l : membros) medidas.push_back(l->medida(membros.size() > 1));
  std::vector<const overfit::MedidaDaLinha*> irmaos;
  for (std::size_t k = 0; k < membros.size(); ++k) {
    LinhaViva* l = membros[k];
    irmaos.clear();
    for (std::size_t j = 0; j < membros.size(); ++j)
      if (j != k) irmaos.push_back(&medidas[j]);
    const overfit::Nota n = overfit::nota_entre(medidas[k], irmaos);
    if (n.nota != l->nota.nota || std::strcmp(n.nivel, l->nota.nivel) != 0 || n.usadas != l->nota.usadas) {
      l->nota = n;
      mudadas.insert(l);
    }
  }
}

/// Makes again the places of the rows marked `tocada` (a row whose order
/// it is not in anymore, or that left the library, has `ordem` 0): each
/// order without them, with them merged back where they now go.
void arrumar(VistaViva& v, std::vector<LinhaViva*>& tocadas) {
  auto refazer = [&](std::vector<LinhaViva*>& ordem, std::uint8_t qual, auto antes) {
    ordem.erase(std::remove_if(ordem.begin(), ordem.end(), [](const LinhaViva* l) { return l->tocada; }), ordem.end());
    std::vector<LinhaViva*> entram;
    for (LinhaViva* l : tocadas)
      if (l->ordem == qual) entram.push_back(l);
    if (entram.empty()) return;
    std::sort(entram.begin(), entram.end(), antes);
    std::vector<LinhaViva*> todas;
    todas.reserve(ordem.size() + entram.size());
    std::merge(ordem.begin(), ordem.end(), entram.begin(), entram.end(), std::back_inserter(todas), antes);
    ordem = std::move(todas);
  };
  if (tocadas.empty()) return;
  refazer(v.aprovados, 1, PorAprovacao());
  refazer(v.reprovados, 2, PorBiblioteca());
  refazer(v.reprovados_fora, 3, PorBiblioteca());
  for (LinhaViva* l : tocadas) l->tocada = false;
  tocadas.clear();
}

/// Marks a row whose place is to be made again, with the order it now goes to.
void tocar(std::vector<LinhaViva*>& tocadas, LinhaViva* l, bool na_biblioteca = true) {
  l->ordem = !na_biblioteca ? 0 : l->aprovado ? 1 : l->fora ? 3 : 2;
  if (!l->tocada) {
    l->tocada = true;
    tocadas.push_back(l);
  }
}

/// What the queue says of one library row's test: its stored test's text,
/// or none when the queue has no test of that id or it is no text.
std::optional<std::string_view> spec_na_fila(const banco::Espelho::Leitura& f, const std::string& id) {
  const banco::Espelho::Linha* q = f.achar(id);
  if (!q) return std::nullopt;
  const banco::Celula s = q->valor(f.coluna("spec"));
  if (!s.texto()) return std::nullopt;
  return s.bytes;
}

/// Brings `v` up to date with the copies (made anew when `v` is new, or when
/// what every row reads changed); false when a copy cannot serve.
bool atualizar_viva(VistaViva& v, const App& app) {
  const fs::path arq_fila = caminho_de(app.raiz, app.cfg()->fila);
  const bool com_fila = existe_arquivo(arq_fila);
  const fs::path pasta_wf = app.raiz / "dados" / "walkforward";
  std::unique_ptr<Fila> fila;
  if (com_fila) fila = app._fila();
  const Biblioteca bib(app.arq_biblioteca());

  // The queue's optimizations, and the plans and sheets the scores read:
  // when any changed, every score is made anew.
  std::uint64_t otimizacoes = 0;
  if (fila && !fila->espelho([&](const banco::Espelho::Leitura& l) { otimizacoes = overfit::versao_das_otimizacoes(l); }))
    return false;
  const std::vector<EstadoDeArquivo> planos = planos_de(pasta_wf);
  bool de_novo = v.biblioteca == 0 || v.com_fila != com_fila || v.otimizacoes != otimizacoes || v.planos != planos ||
                 !std::all_of(v.planilhas.begin(), v.planilhas.end(),
                              [](const EstadoDeArquivo& e) { return estado_de(pf::caminho_utf8(e.caminho)) == e; });

  // The library: the rows that changed, read whole, and the groups of what
  // tells rows apart that they leave or join, made again.
  std::vector<LinhaViva*> novas;                // rows read now: everything about them to be made
  std::vector<std::unique_ptr<LinhaViva>> saem;  // rows gone, kept until the orders let them go
  std::vector<LinhaViva*> tocadas;
  std::unique_ptr<banco::Tabela> lidas_novas;   // the library columns of `novas`, in that order
  std::unordered_set<const std::string*> grupos_marcas;
  std::unordered_set<Resumo, HashDoResumo> grupos_irmaos;
  std::uint64_t estado_bib = 0;
  bool serve = bib.espelho([&](const banco::Espelho::Leitura& b) {
    estado_bib = b.geracao();
    std::optional<std::vector<banco::Espelho::Mudanca>> m;
    if (!de_novo) m = b.mudancas_desde(v.biblioteca);
    if (!m) de_novo = true;
    if (de_novo) {
      log.debug("tela: resultados lidos da biblioteca inteira");
      v.aprovados.clear();
      v.reprovados.clear();
      v.reprovados_fora.clear();
      v.por_irmaos.limpar();
      v.linhas.limpar();
      v.por_marcas.clear();
      v.por_dif.clear();
      v.ctx.reset();
      v.planilhas.clear();
      v.planilhas_lidas.reset();
      lidas_novas = std::make_unique<banco::Tabela>(b.ler_todas(v.lidas));
      // The shown columns: those of the screen the file has.
      v.mostradas.clear();
      for (const std::string& c : COLUNAS_RESULTADOS)
        if (!calculada(c) && lidas_novas->coluna(c)) v.mostradas.push_back(c);
      novas.reserve(lidas_novas->linhas());
      const ColunasDaViva colunas(v, *lidas_novas);
      for (auto& l : linhas_vivas(v, *lidas_novas, colunas)) {
        novas.push_back(l.get());
        v.por_dif[l->grupo_dif].push_back(l.get());
        v.linhas.por(std::move(l));
      }
      // What tells rows apart, group by group, from the rows just read.
      std::unordered_map<const std::string*, std::vector<std::size_t>> por_grupo;
      for (std::size_t i = 0; i < novas.size(); ++i) por_grupo[novas[i]->grupo_dif].push_back(i);
      const auto c_teste = lidas_novas->coluna("teste"), c_par = lidas_novas->coluna("parametros");
      for (const auto& [g, idx] : por_grupo) {
        std::vector<LinhaViva*> membros;
        banco::Tabela t({"teste", "parametros"});
        for (std::size_t i : idx) {
          membros.push_back(novas[i]);
          t.acrescentar_linha({lidas_novas->valor(i, c_teste), lidas_novas->valor(i, c_par)});
        }
        diferencas_do_grupo(membros, t);
      }
      return;
    }
    std::vector<const banco::Espelho::Linha*> a_ler;
    std::unordered_set<const std::string*> grupos_dif;
    for (const banco::Espelho::Mudanca& x : *m) {
      if (LinhaViva* velha = v.linhas.achar(x.chave)) {
        tocar(tocadas, velha, false);
        v.por_irmaos.tirar(velha);
        tirar_de(v.por_marcas, velha->grupo_marcas, velha);
        tirar_de(v.por_dif, velha->grupo_dif, velha);
        grupos_marcas.insert(velha->grupo_marcas);
        grupos_irmaos.insert(velha->irmaos);
        grupos_dif.insert(velha->grupo_dif);
        saem.push_back(v.linhas.tirar(velha));
      }
      if (x.depois) a_ler.push_back(x.depois.get());
    }
    lidas_novas = std::make_unique<banco::Tabela>(b.ler(v.lidas, a_ler));
    const ColunasDaViva colunas(v, *lidas_novas);
    for (std::size_t i = 0; i < lidas_novas->linhas(); ++i) {
      auto l = linha_viva(v, *lidas_novas, i, colunas);
      novas.push_back(l.get());
      grupos_dif.insert(l->grupo_dif);
      v.por_dif[l->grupo_dif].push_back(l.get());
      v.linhas.por(std::move(l));
    }
    // Each group a row left or joined, told apart again from its rows' inputs.
    for (const std::string* g : grupos_dif) {
      auto it = v.por_dif.find(g);
      if (it == v.por_dif.end()) continue;
      std::vector<const banco::Espelho::Linha*> deles;
      for (LinhaViva* l : it->second) deles.push_back(b.achar(l->teste));
      diferencas_do_grupo(it->second, b.ler({"teste", "parametros"}, deles));
    }
  });
  if (!serve) return false;

  // The queue: the stored tests of the rows read now and of the rows whose
  // test's stored test changed, for the dates asked for and the pass behind.
  if (!v.ctx) {
    if (fila) {
      std::optional<banco::Tabela> otims;
      if (!fila->espelho([&](const banco::Espelho::Leitura& f) {
            otims = f.tabela({"rowid", "id", "spec", "estado", "relatorio"}, overfit::otimizacoes_da_fila(f));
          }))
        return false;
      auto lidas = std::make_shared<std::vector<EstadoDeArquivo>>();
      v.ctx = overfit::Contexto::montar(std::move(*otims), pasta_wf, [lidas](const fs::path& xml) {
        lidas->push_back(estado_de(xml));
        return otimizacao::passes(xml);
      });
      v.planilhas_lidas = lidas;
    } else {
      v.ctx = overfit::Contexto::montar(banco::Tabela({"rowid", "id", "spec", "estado", "relatorio"}), pasta_wf);
    }
  }
  std::unordered_set<LinhaViva*> medidas(novas.begin(), novas.end());  // rows whose pass and dates are asked again
  for (LinhaViva* l : novas) v.por_irmaos.por(l);
  // The rows of one sibling key.
  auto irmaos_de = [&](const Resumo& d) {
    std::vector<LinhaViva*> r;
    v.por_irmaos.cada(d, [&](const LinhaViva* l) {
      r.push_back(const_cast<LinhaViva*>(l));
      return true;
    });
    return r;
  };
  auto com_irmaos = [&](const LinhaViva* l) {
    int n = 0;
    v.por_irmaos.cada(l->irmaos, [&](const LinhaViva*) { return ++n < 2; });
    return n > 1;
  };
  auto medir = [&](LinhaViva* l, const std::optional<std::string_view>& spec) {
    const Proprios& p = *l->proprios_;
    l->datas = com_irmaos(l) ? datas_guardadas(overfit::datas_pedidas(*p.inicio, *p.fim, spec)) : nullptr;
    const Json otim = v.ctx->otimizacao_de(spec);
    l->otim = otim.is_null() ? nullptr : std::make_unique<Json>(otim);
    l->wf = json_guardado(v.ctx->walkforward_de(*p.robo, *p.simbolo));
  };
  // The rows of a group that came to have siblings: their dates are asked
  // for now.
  auto datas_que_faltam = [&](auto&& spec_de) {
    for (const Resumo& d : grupos_irmaos) {
      const std::vector<LinhaViva*> deles = irmaos_de(d);
      if (deles.size() < 2) continue;
      for (LinhaViva* l : deles)
        if (!l->datas) l->datas = datas_guardadas(overfit::datas_pedidas(*l->proprios_->inicio, *l->proprios_->fim, spec_de(l)));
    }
  };
  std::uint64_t estado_fila = 0;
  if (fila) {
    if (!fila->espelho([&](const banco::Espelho::Leitura& f) {
          estado_fila = f.geracao();
          const auto c_spec = f.coluna("spec");
          if (!de_novo && v.fila != 0) {
            const auto m = f.mudancas_desde(v.fila);
            if (!m) {
              v.linhas.todas([&](LinhaViva* l) { medidas.insert(l); });
            } else {
              for (const banco::Espelho::Mudanca& x : *m) {
                const banco::Celula sa = x.antes ? x.antes->valor(c_spec) : banco::Celula{},
                                    sd = x.depois ? x.depois->valor(c_spec) : banco::Celula{};
                if (static_cast<bool>(x.antes) == static_cast<bool>(x.depois) && sa.tipo == sd.tipo &&
                    sa.bytes == sd.bytes)
                  continue;
                if (LinhaViva* l = v.linhas.achar(x.chave)) medidas.insert(l);
              }
            }
          }
          for (LinhaViva* l : medidas) {
            medir(l, spec_na_fila(f, l->teste));
            grupos_irmaos.insert(l->irmaos);
          }
          datas_que_faltam([&](const LinhaViva* l) { return spec_na_fila(f, l->teste); });
        }))
      return false;
  } else {
    for (LinhaViva* l : medidas) {
      medir(l, std::nullopt);
      grupos_irmaos.insert(l->irmaos);
    }
    datas_que_faltam([](const LinhaViva*) { return std::optional<std::string_view>(); });
  }

  // The scores of every sibling group a row left, joined or changed in.
  std::unordered_set<LinhaViva*> com_nota_nova;
  for (const Resumo& d : grupos_irmaos) {
    std::vector<LinhaViva*> deles = irmaos_de(d);
    if (!deles.empty()) pontuar_grupo(std::move(deles), com_nota_nova);
  }

  // The verdicts: of the rows read now, and of the others whose score
  // changed under rules on the score (their columns read again).
  std::unordered_set<LinhaViva*> julgadas(novas.begin(), novas.end());
  {
    std::vector<LinhaViva*> outras;
    if (v.regras_de_overfit)
      for (LinhaViva* l : com_nota_nova)
        if (!julgadas.count(l)) outras.push_back(l);
    if (!novas.empty()) julgar_linhas(novas, std::move(*lidas_novas), v.regras);
    if (!outras.empty()) {
      bool mesma = true;
      serve = bib.espelho([&](const banco::Espelho::Leitura& b) {
        if (b.geracao() != estado_bib) {
          mesma = false;
          return;
        }
        std::vector<const banco::Espelho::Linha*> deles;
        for (LinhaViva* l : outras) deles.push_back(b.achar(l->teste));
        julgar_linhas(outras, b.ler(v.lidas, deles), v.regras);
      });
      if (!serve) return false;
      // The library changed meanwhile: all of it is read again.
      if (!mesma) {
        v.biblioteca = 0;
        return atualizar_viva(v, app);
      }
      julgadas.insert(outras.begin(), outras.end());
    }
  }
  // The marks of every group a row left, joined or was judged in.
  for (LinhaViva* l : novas) v.por_marcas[l->grupo_marcas].push_back(l);
  for (LinhaViva* l : julgadas) grupos_marcas.insert(l->grupo_marcas);
  for (const std::string* g : grupos_marcas) {
    auto it = v.por_marcas.find(g);
    if (it != v.por_marcas.end()) marcar_grupo(it->second);
  }
  for (LinhaViva* l : julgadas) tocar(tocadas, l);
  if (de_novo) {
    // Every row is new: the orders are sorted whole.
    for (LinhaViva* l : tocadas) (l->ordem == 1 ? v.aprovados : l->ordem == 3 ? v.reprovados_fora : v.reprovados).push_back(l);
    std::sort(v.aprovados.begin(), v.aprovados.end(), PorAprovacao());
    std::sort(v.reprovados.begin(), v.reprovados.end(), PorBiblioteca());
    std::sort(v.reprovados_fora.begin(), v.reprovados_fora.end(), PorBiblioteca());
    for (LinhaViva* l : tocadas) l->tocada = false;
    tocadas.clear();
  }
  arrumar(v, tocadas);
  saem.clear();
  v.biblioteca = estado_bib;
  v.fila = estado_fila;
  v.com_fila = com_fila;
  v.otimizacoes = otimizacoes;
  v.planos = planos;
  if (v.planilhas_lidas) v.planilhas = *v.planilhas_lidas;
  return true;
}

/// One field of a row of the reply: where its value comes from and the text
/// before it (the separator and the key).
struct CampoViva {
  enum class De { valor, nota, nivel, usadas, melhor, versoes, motivo, diferencas } de;
  std::string antes;
};

/// The fields of the approved (`aprovados`) or rejected rows of `v`, the
/// screen's columns that the table has first, `diferencas` last when asked.
std::vector<CampoViva> campos_da_viva(const VistaViva& v, bool aprovados, bool com_diferencas) {
  std::vector<CampoViva> r;
  auto campo = [&](CampoViva::De de, std::string_view chave) {
    std::string antes = r.empty() ? "{" : ", ";
    anexar_texto_json(antes, chave, OPCOES_WEB, true);
    antes += ": ";
    r.push_back({de, std::move(antes)});
  };
  for (const std::string& c : COLUNAS_RESULTADOS) {
    if (c == "overfit")
      campo(CampoViva::De::nota, c);
    else if (c == "overfit_nivel")
      campo(CampoViva::De::nivel, c);
    else if (c == "overfit_usadas")
      campo(CampoViva::De::usadas, c);
    else if (std::find(v.mostradas.begin(), v.mostradas.end(), c) != v.mostradas.end())
      campo(CampoViva::De::valor, c);
  }
  if (aprovados) {
    campo(CampoViva::De::melhor, "melhor");
    campo(CampoViva::De::versoes, "versoes");
  } else {
    campo(CampoViva::De::motivo, "motivo");
  }
  if (com_diferencas) campo(CampoViva::De::diferencas, "diferencas");
  return r;
}

/// Appends the record of row `l` with the fields `campos`.
void escrever_viva(std::string& out, const LinhaViva& l, const std::vector<CampoViva>& campos) {
  std::size_t de = 0;
  for (const CampoViva& c : campos) {
    out += c.antes;
    switch (c.de) {
      case CampoViva::De::valor: {
        const std::string_view valores = l.valores();
        const std::size_t ate = valores.find('\0', de);
        out.append(valores.substr(de, ate - de));
        de = ate + 1;
        break;
      }
      case CampoViva::De::nota:
        if (l.nota.nota)
          anexar_valor(out, [&](EscritaJson& e) { e.inteiro(*l.nota.nota); });
        else
          out += "null";
        break;
      case CampoViva::De::nivel: anexar_valor(out, [&](EscritaJson& e) { e.texto(l.nota.nivel); }); break;
      case CampoViva::De::usadas: anexar_valor(out, [&](EscritaJson& e) { e.inteiro(l.nota.usadas); }); break;
      case CampoViva::De::melhor: out += l.melhor ? "true" : "false"; break;
      case CampoViva::De::versoes: anexar_valor(out, [&](EscritaJson& e) { e.inteiro(l.versoes); }); break;
      case CampoViva::De::motivo: out += l.motivo(); break;
      case CampoViva::De::diferencas: out += l.diferencas(); break;
    }
  }
  out += '}';
}

/// The Results screen kept in memory under the rules `r`, brought up to date
/// with the copies, with its lock held while the caller writes from it;
/// none when a copy cannot serve (the caller reads the files).
struct VivaEmUso {
  std::unique_lock<std::mutex> trava;
  std::shared_ptr<VistaViva> v;
};

std::optional<VivaEmUso> viva_em_uso(const App& app, const Json& r) {
  if (!recuperar_pelas_copias(app)) return std::nullopt;
  VivaEmUso u{std::unique_lock<std::mutex>(trava_vivas), nullptr};
  const std::string texto = escrever_json(r);
  for (auto it = vivas.begin(); it != vivas.end(); ++it)
    if ((*it)->regras_texto == texto) {
      u.v = *it;
      vivas.erase(it);
      break;
    }
  if (!u.v) {
    u.v = std::make_shared<VistaViva>();
    u.v->regras = r;
    u.v->regras_texto = texto;
    u.v->lidas = colunas_dos_resultados(r);
    for (const biblioteca::Limite& l : biblioteca::LIMITES)
      if (calculada(l.coluna)) {
        auto it = r.is_object() ? r.find(l.chave) : r.end();
        if (it != r.end() && !it->is_null()) u.v->regras_de_overfit = true;
      }
  }
  vivas.push_front(u.v);
  while (vivas.size() > 2) vivas.pop_back();
  try {
    if (!atualizar_viva(*u.v, app)) {
      vivas.pop_front();
      return std::nullopt;
    }
  } catch (...) {
    // Half brought up to date: made anew by the next call.
    vivas.pop_front();
    throw;
  }
  return u;
}

/// The Results screen's view under `regras` over reads of the files.
std::shared_ptr<const Vista> vista_resultados(const App& app, const Json& r) {
  return std::make_shared<const Vista>(vista_do_arquivo(app, r));
}

}  // namespace

std::string App::resultados_json(const std::optional<Json>& regras_dadas) const {
  const Json r = regras_dadas ? *regras_dadas : regras();
  std::string out;
  auto fim = [&](const Json& regras_aplicadas) {
    out += ", \"regras\": ";
    anexar_json(out, sem_comentarios(regras_aplicadas), OPCOES_WEB);
    out += ", \"regras_fora\": ";
    anexar_json(out, biblioteca::REGRAS_FORA, OPCOES_WEB);
    out += ", \"fora_inicio\": ";
    anexar_texto_json(out, biblioteca::FORA_INICIO, OPCOES_WEB);
    out += '}';
  };
  if (auto u = viva_em_uso(*this, r)) {
    // The reply written from the rows' kept texts, once.
    const VistaViva& v = *u->v;
    out.reserve(v.linhas.size() * 640 + 1024);
    out += "{\"total\": " + std::to_string(v.linhas.size());
    for (const bool aprovados : {true, false}) {
      out += aprovados ? ", \"aprovados\": [" : ", \"reprovados\": [";
      const std::vector<CampoViva> campos = campos_da_viva(v, aprovados, true);
      bool primeira = true;
      auto escrever = [&](const LinhaViva* l) {
        if (!primeira) out += ", ";
        primeira = false;
        escrever_viva(out, *l, campos);
      };
      if (aprovados)
        for (const LinhaViva* l : v.aprovados) escrever(l);
      else {
        for (const LinhaViva* l : v.reprovados) escrever(l);
        for (const LinhaViva* l : v.reprovados_fora) escrever(l);
      }
      out += ']';
    }
    fim(v.regras);
    return out;
  }
  const auto vista = vista_resultados(*this, r);
  const Vista& v = *vista;
  out.reserve(v.n * 640 + 1024);
  EscritaJson e(out, OPCOES_WEB);
  e.abrir_objeto();
  e.chave("total");
  e.inteiro(static_cast<std::int64_t>(v.n));
  for (const bool aprovados : {true, false}) {
    e.chave(aprovados ? "aprovados" : "reprovados");
    e.abrir_lista();
    std::vector<Saida> cols = saidas(v, aprovados);
    cols.push_back({Saida::De::diferencas, "diferencas", 0});
    const std::size_t n = aprovados ? v.f.aprovados.size() : v.f.reprovados.size();
    for (std::size_t k = 0; k < n; ++k) escrever_linha(e, v, cols, aprovados, k);
    e.fechar_lista();
  }
  e.chave("regras");
  e.valor(sem_comentarios(v.regras));
  e.chave("regras_fora");
  e.valor(biblioteca::REGRAS_FORA);
  e.chave("fora_inicio");
  e.texto(biblioteca::FORA_INICIO);
  e.fechar_objeto();
  return out;
}

Json App::resultados(const std::optional<Json>& regras_dadas) const {
  // The reply's own text read back: every value in it is a cleaned one, and
  // a reader gets back exactly what was written. The rules alone may hold
  // numbers strict JSON has no form for: they come back as they are.
  const Json r = regras_dadas ? *regras_dadas : regras();
  Json res = ler_json(resultados_json(r));
  res["regras"] = sem_comentarios(r);
  return res;
}

Json App::_melhores_aprovados() const {
  Json r = Json::array();
  if (auto u = viva_em_uso(*this, regras())) {
    const std::vector<CampoViva> campos = campos_da_viva(*u->v, true, false);
    std::string texto;
    for (const LinhaViva* l : u->v->aprovados) {
      if (!l->melhor) continue;
      texto.clear();
      escrever_viva(texto, *l, campos);
      r.push_back(ler_json(texto));
    }
    return r;
  }
  const auto vista = vista_resultados(*this, regras());
  const Vista& v = *vista;
  if (v.f.aprovados.empty()) return r;
  const std::vector<Saida> cols = saidas(v, true);
  for (std::size_t k = 0; k < v.f.aprovados.size(); ++k) {
    if (!v.marcas[k].melhor) continue;
    std::string texto;
    EscritaJson e(texto, OPCOES_WEB);
    escrever_linha(e, v, cols, true, k);
    r.push_back(ler_json(texto));
  }
  return r;
}

Json App::explicar_texto(const Json& teste) const {
  const Json linha = _linha_teste(id_de(teste));
  const Json todas = regras();
  const Json& r = biblioteca::regras_da_linha(linha, todas);
  const std::vector<Json> pontos = explicar::diagnostico(linha, r);
  try {
    return ia_local::explicar(nome_robo(valor_ou_nulo(linha, "robo")), pontos, cfg()->ia_modelo);
  } catch (const ia_local::ErroIA& e) {
    throw ErroDoPedido(e.what());
  }
}

// ---------------------------------------------------------------------------
// Agent control and queue actions

Json App::agente() const { return acoes::estado_agente(raiz); }

std::string App::iniciar_agente() const { return acoes::iniciar_agente(raiz, abrir_agente); }

std::string App::parar_agente() const { return acoes::parar_agente(raiz); }

Json App::confirmar(const Json& bateria, bool ticks) const {
  if (!bateria.is_string() || bateria.get_ref<const std::string&>().empty()) throw ErroDoPedido("diga qual bateria");
  const std::string b = bateria.get<std::string>();
  auto f = _fila();
  acoes::Confirmacao r;
  try {
    r = acoes::confirmar(*f, b, "recuperacao", 10, 200,
                         ticks ? std::optional<std::int64_t>(acoes::MODELO_TICKS_REAIS) : std::nullopt);
  } catch (const acoes::ErroDeAcao& e) {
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
  bool ok = baterias.is_array() && !baterias.empty();
  std::vector<std::string> r;
  if (ok) {
    for (const Json& b : baterias) {
      if (!b.is_string() || b.get_ref<const std::string&>().empty()) {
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
  std::int64_t n = 0;
  // One battery per call: the queue retries every battery when none is named.
  for (const std::string& b : lista) n += f->repetir_falhos(b);
  return n;
}

// ---------------------------------------------------------------------------
// Dashboard snapshot and queue view

namespace {

/// The columns of the queue one dashboard call reads, once, for the time
/// estimates, the optimization test, the finished batteries and the catch-up.
const std::vector<std::string> COLUNAS_DO_PAINEL = {"rowid",  "id",       "bateria", "spec",     "estado",
                                                    "inicio", "fim",      "segundos", "motivo", "relatorio"};

/// The hidden batteries that still count as hidden, over the hidden list
/// `oc` already read (`bruta`: the queue rows, asked for only when `oc` is
/// not empty).
std::set<std::string> escondidas_de(const Json& oc, const std::function<const std::vector<Json>&()>& bruta) {
  std::set<std::string> r;
  if (oc.empty()) return r;
  for (const Json& l : bruta()) {
    const std::string b = texto_ou_vazio(l["bateria"]);
    auto it = oc.find(b);
    if (it != oc.end() && l["terminada"].get<bool>() && it->get<std::int64_t>() == l["total"].get<std::int64_t>())
      r.insert(b);
  }
  return r;
}

/// The rows of `App::_fila_bruta` of the battery summaries of `Fila::resumo`.
std::vector<Json> linhas_brutas(const std::vector<Json>& resumo) {
  std::vector<Json> r;
  r.reserve(resumo.size());
  for (const Json& s : resumo) {
    auto n = [&](const char* k) -> std::int64_t {
      const Json* v = campo(s, k);
      return v && v->is_number() ? v->get<std::int64_t>() : 0;
    };
    Json l = Json::object();
    const std::int64_t pendente = n("pendente"), rodando = n("rodando"), feito = n("feito"), falhou = n("falhou"),
                       pausado = n("pausado");
    l["pendente"] = pendente;
    l["rodando"] = rodando;
    l["feito"] = feito;
    l["falhou"] = falhou;
    l["pausado"] = pausado;
    l["bateria"] = valor_ou_nulo(s, "bateria");
    l["total"] = pendente + rodando + feito + falhou + pausado;
    l["seg_medio"] = _limpo(valor_ou_nulo(s, "seg_medio"));
    l["esperando_memoria"] = n("esperando_memoria");
    l["motivo_memoria"] = l["esperando_memoria"].get<std::int64_t>() > 0 ? valor_ou_nulo(s, "motivo_memoria") : Json(nullptr);
    l["terminada"] = pendente == 0 && rodando == 0 && pausado == 0;
    r.push_back(std::move(l));
  }
  return r;
}

/// A queue cell as `texto_ou_vazio` reads the value `Fila::testes` makes of it.
std::string texto_da_fila(const banco::Celula& v) {
  if (v.texto()) return std::string(v.bytes);
  if (v.nula()) return {};
  return texto_de_valor(v.json());
}

/// The part of a test id after its last "__" (its hexadecimal digits); the
/// whole id when it has none.
std::string_view chave_do_id(std::string_view id) {
  const size_t p = id.rfind("__");
  return p == std::string_view::npos ? id : id.substr(p + 2);
}

/// A battery of the queue as the scan of the finished batteries sees it.
struct Bateria {
  std::string nome;
  std::vector<std::size_t> testes;  ///< its rows in its table, in id order
  bool aberta = false;              ///< a test of it waits, runs or is paused
  bool tem_fim = false;             ///< a finished test of it has an end time
  double fim = 0;                   ///< the latest end time of its finished tests
  size_t ordem = 0;                 ///< when it first received an end time in the scan
};

/// Whether a state (a cell of the queue) is one of the open ones; a state
/// that is no text is none.
bool aberto(const banco::Celula& estado) {
  const std::string_view e = estado.texto() ? estado.bytes : std::string_view();
  return e == "pendente" || e == "rodando" || e == "pausado";
}

/// Whether a row cancelled by the user is of this state and reason, as
/// "estado='falhou' AND motivo=?" finds it: texts only.
bool cancelado(const banco::Celula& estado, const banco::Celula& motivo) {
  return estado.tipo == banco::Tipo::TEXTO && estado.bytes == "falhou" && motivo.tipo == banco::Tipo::TEXTO &&
         motivo.bytes == MOTIVO_CANCELADO;
}

/// The batteries of every row of `todas` (in id order), in the order they
/// first appear; `nomes_proprios` keeps the names that are no texts of the
/// table.
std::vector<Bateria> varrer(const banco::Tabela& todas, std::deque<std::string>& nomes_proprios) {
  const auto c_bateria = todas.coluna("bateria"), c_estado = todas.coluna("estado"), c_fim = todas.coluna("fim");
  std::vector<Bateria> bats;
  std::unordered_map<std::string_view, size_t> indice;
  size_t ordem = 0;
  for (std::size_t t = 0; t < todas.linhas(); ++t) {
    const banco::Celula& bc = todas.valor(t, c_bateria);
    const std::string_view b = bc.texto() ? bc.bytes : std::string_view(nomes_proprios.emplace_back(texto_da_fila(bc)));
    auto [it, novo] = indice.emplace(b, bats.size());
    if (novo) {
      bats.emplace_back();
      bats.back().nome = std::string(b);
    }
    Bateria& bat = bats[it->second];
    if (aberto(todas.valor(t, c_estado))) {
      bat.aberta = true;
    } else {
      const banco::Celula& fim = todas.valor(t, c_fim);
      if (fim.numero() && fim.real != 0) {
        if (!bat.tem_fim) {
          bat.tem_fim = true;
          bat.ordem = ordem++;
        }
        bat.fim = std::max(bat.fim, fim.real);
      }
    }
    bat.testes.push_back(t);
  }
  return bats;
}

/// The finished batteries: those that ended at `limite` or later, none open,
/// and that were never cancelled (asked only of those that pass the first
/// tests), the latest end first, equal ends in the order they first received
/// an end time.
std::vector<const Bateria*> escolher(const std::vector<const Bateria*>& bats, double limite,
                                     const std::function<bool(const Bateria&)>& cancelada) {
  std::vector<const Bateria*> r;
  for (const Bateria* b : bats)
    if (b->tem_fim && !b->aberta && b->fim >= limite && !cancelada(*b)) r.push_back(b);
  std::stable_sort(r.begin(), r.end(), [](const Bateria* a, const Bateria* b) {
    if (a->fim != b->fim) return a->fim > b->fim;
    return a->ordem < b->ordem;
  });
  return r;
}

/// One battery of the queue's copy, kept in step with it: its rows in id
/// order, how many are open and cancelled and how many have an end time;
/// the latest of those end times and the first id of them (which orders the
/// batteries that end together), worked out from the rows again when the
/// row that gave one leaves.
struct BateriaAcompanhada {
  std::vector<banco::Espelho::LinhaPtr> linhas;
  std::int64_t abertos = 0;
  std::int64_t canceladas = 0;
  std::int64_t com_fim = 0;
  bool conhecidos = true;  // `fim` and `primeira` hold for the rows as they are
  double fim = 0;
  std::string_view primeira;  // a view into one of `linhas`
};

/// The hexadecimal part of a row's id (`chave_do_id`).
struct HexDaLinha {
  std::string_view operator()(const banco::Espelho::Linha& l) const { return chave_do_id(l.chave()); }
};

/// The batteries of the queue's copy, kept in step with it, and its rows by
/// the hexadecimal part of their ids; `sem_nome` counts rows whose battery is
/// no text (the call then reads the queue).
struct BateriasAcompanhadas {
  std::uint64_t geracao = 0;
  std::int64_t sem_nome = 0;
  std::map<std::string, BateriaAcompanhada, std::less<>> baterias;
  banco::IndiceDeLinhas<std::string_view, HexDaLinha, std::hash<std::string_view>, true> por_chave;
};

const std::size_t ESPACO_BATERIAS = banco::Espelho::novo_espaco();

/// Whether a row of the queue is finished with an end time, and that time.
std::optional<double> fim_da_linha(const banco::Espelho::Linha& t, const std::optional<std::size_t>& c_estado,
                                   const std::optional<std::size_t>& c_fim) {
  const banco::Celula e = t.valor(c_estado), fim = t.valor(c_fim);
  if (aberto(e) || !fim.numero() || fim.real == 0) return std::nullopt;
  return fim.real;
}

BateriasAcompanhadas& baterias_da_copia(const banco::Espelho::Leitura& l) {
  const auto c_bateria = l.coluna("bateria"), c_estado = l.coluna("estado"), c_fim = l.coluna("fim"),
             c_motivo = l.coluna("motivo");
  auto por_id = [](const banco::Espelho::LinhaPtr& a, std::string_view id) { return a->chave() < id; };
  BateriasAcompanhadas& r = banco::acompanhar<BateriasAcompanhadas>(
      l, ESPACO_BATERIAS, [&](BateriasAcompanhadas& a, const banco::Espelho::LinhaPtr& t, int sinal) {
        const banco::Celula bc = t->valor(c_bateria);
        if (bc.tipo != banco::Tipo::TEXTO) {
          a.sem_nome += sinal;
          return;
        }
        auto it = a.baterias.find(bc.bytes);
        if (it == a.baterias.end()) it = a.baterias.emplace(std::string(bc.bytes), BateriaAcompanhada{}).first;
        BateriaAcompanhada& b = it->second;
        const banco::Celula e = t->valor(c_estado);
        const bool abre = aberto(e);
        const auto fim = fim_da_linha(*t, c_estado, c_fim);
        auto lugar = std::lower_bound(b.linhas.begin(), b.linhas.end(), t->chave(), por_id);
        if (sinal > 0) {
          b.linhas.insert(lugar, t);
          a.por_chave.por(t.get());
          if (abre) ++b.abertos;
          if (fim) {
            if (b.conhecidos) {
              if (b.com_fim == 0 || *fim > b.fim) b.fim = *fim;
              if (b.com_fim == 0 || t->chave() < b.primeira) b.primeira = t->chave();
            }
            ++b.com_fim;
          }
          if (cancelado(e, t->valor(c_motivo))) ++b.canceladas;
          return;
        }
        if (abre) --b.abertos;
        if (fim) {
          --b.com_fim;
          if (*fim == b.fim || t->chave() == b.primeira) b.conhecidos = false;
        }
        if (cancelado(e, t->valor(c_motivo))) --b.canceladas;
        a.por_chave.tirar(t.get());
        if (lugar != b.linhas.end() && lugar->get() == t.get()) b.linhas.erase(lugar);
        if (b.linhas.empty()) a.baterias.erase(it);
      });
  // The end times and first ids that a leaving row took along, from the rows.
  for (auto& [nome, b] : r.baterias) {
    if (b.conhecidos) continue;
    b.fim = 0;
    b.primeira = {};
    bool algum = false;
    for (const banco::Espelho::LinhaPtr& t : b.linhas)
      if (const auto fim = fim_da_linha(*t, c_estado, c_fim)) {
        if (!algum || *fim > b.fim) b.fim = *fim;
        if (!algum) b.primeira = t->chave();
        algum = true;
      }
    b.conhecidos = true;
  }
  return r;
}

/// A finished battery as one call takes it from the queue's copy: what the
/// scan says of it and its rows in id order.
struct BateriaDaCopia {
  Bateria b;
  std::vector<banco::Espelho::LinhaPtr> linhas;
};

/// What one dashboard call reads of the queue, read once when first asked
/// for: from the process's copy in memory when it can serve (the summaries,
/// the estimates, the optimization tests and the finished batteries kept in
/// step with the copy), else from one read of the whole queue; the same
/// answers either way. The one queue object the call's own reads go through
/// (each construction runs the schema script).
class FilaDaChamada {
 public:
  /// `paralelos`: the estimates are wanted, for that many terminals;
  /// `horas`: the batteries finished within that window are wanted.
  FilaDaChamada(const App& app, std::optional<std::int64_t> paralelos, std::optional<double> horas)
      : app_(app), paralelos_(paralelos), horas_(horas) {}

  Fila& fila() {
    if (!f_) f_ = app_._fila();
    return *f_;
  }

  /// The rows of `App::_fila_bruta`.
  const std::vector<Json>& bruta() {
    ler_copia();
    if (!bruta_) bruta_ = linhas_brutas(fila().resumo());
    return *bruta_;
  }

  /// The estimates for `paralelos` terminals.
  const Json& tempos() {
    ler_copia();
    if (!tempos_) tempos_ = acoes::estimar_tempos(testes(), paralelos_);
    return *tempos_;
  }

  /// Whether a done test of `bateria` is an optimization.
  bool tem_otimizacao(const std::string& bateria) {
    ler_copia();
    auto it = otim_.find(bateria);
    if (it != otim_.end() && it->second) return *it->second;
    // Read the other way, which raises its own failure, if any.
    return acoes::tem_otimizacao_feita(testes(), bateria);
  }

  /// The finished batteries within `horas` from the copy, each with its
  /// rows; none when they come from the read of the queue (`terminadas`).
  const std::optional<std::vector<BateriaDaCopia>>& da_copia() {
    ler_copia();
    return da_copia_terminadas_;
  }
  /// The columns of the copy's rows.
  const std::vector<std::string>& colunas_da_copia() const { return colunas_; }
  /// From here on the finished batteries come from the read of the queue.
  void sem_copia() {
    ler_copia();
    da_copia_terminadas_.reset();
  }

  /// The finished batteries within `horas` from the read of the queue, and
  /// the table their rows' positions point into.
  const std::vector<const Bateria*>& terminadas() {
    if (!terminadas_) {
      bats_ = varrer(tabela(), nomes_proprios_);
      std::vector<const Bateria*> todas;
      for (const Bateria& b : bats_) todas.push_back(&b);
      terminadas_ = escolher(todas, pf::agora() - *horas_ * 3600.0,
                             [&](const Bateria& b) { return fila().foi_cancelada(b.nome); });
    }
    return *terminadas_;
  }
  const banco::Tabela& tabela() { return testes().tabela(); }

  /// The queue's state of each test whose id's hexadecimal part is one of
  /// `chaves` (the last test of the scan wins), absent when no test has it:
  /// over the copy when the finished batteries came from it, else over the
  /// read of the queue.
  std::map<std::string, std::string> estados(const std::set<std::string>& chaves) {
    std::map<std::string, std::string> r;
    if (chaves.empty()) return r;
    if (da_copia_terminadas_ && estados_da_copia(chaves, r)) return r;
    if (!estados_) {
      estados_.emplace();
      const banco::Tabela& todas = tabela();
      terminadas();
      const auto c_id = todas.coluna("id"), c_estado = todas.coluna("estado");
      auto texto = [&](std::size_t t, const auto& c) -> std::string_view {
        const banco::Celula& v = todas.valor(t, c);
        return v.texto() ? v.bytes : std::string_view(nomes_proprios_.emplace_back(texto_da_fila(v)));
      };
      for (const Bateria& b : bats_)
        for (std::size_t t : b.testes) (*estados_)[chave_do_id(texto(t, c_id))] = texto(t, c_estado);
    }
    for (const std::string& k : chaves) {
      auto it = estados_->find(k);
      if (it != estados_->end()) r.emplace(k, std::string(it->second));
    }
    return r;
  }

  /// The whole queue as this call read it from the file, for the catch-up
  /// to go over; null when the call did not read it.
  const banco::Tabela* tabela_inteira() { return t_ ? &*t_ : nullptr; }

 private:
  acoes::TestesLidos& testes() {
    if (!lidos_) {
      t_ = fila().tabela(COLUNAS_DO_PAINEL);
      lidos_.emplace(*t_);
    }
    return *lidos_;
  }

  // One use of the copy for everything the call asked for at its start.
  void ler_copia() {
    if (tentou_copia_) return;
    tentou_copia_ = true;
    if (!banco::Espelho::ligado()) return;
    fila().espelho([&](const banco::Espelho::Leitura& l) {
      colunas_ = l.colunas();
      bruta_ = linhas_brutas(*fila().resumo(l));
      if (paralelos_)
        if (auto t = acoes::estimar_tempos(l, *paralelos_)) tempos_ = std::move(*t);
      for (const Json& e : *bruta_)
        if (e["terminada"].get<bool>() && e["feito"].get<std::int64_t>() > 0 && e["bateria"].is_string())
          otim_.emplace(e["bateria"].get<std::string>(), acoes::tem_otimizacao_feita(l, e["bateria"].get<std::string>()));
      if (!horas_) return;
      const BateriasAcompanhadas& bats = baterias_da_copia(l);
      if (bats.sem_nome != 0) return;
      // The scan's batteries; the order they first received an end time is
      // that of the first row that gave one.
      std::vector<Bateria> todas;
      std::vector<const BateriaAcompanhada*> de;
      todas.reserve(bats.baterias.size());
      for (const auto& [nome, b] : bats.baterias) {
        Bateria x;
        x.nome = nome;
        x.aberta = b.abertos > 0;
        x.tem_fim = b.com_fim > 0;
        if (x.tem_fim) x.fim = std::max(0.0, b.fim);
        todas.push_back(std::move(x));
        de.push_back(&b);
      }
      std::vector<size_t> por_fim(todas.size());
      for (size_t i = 0; i < todas.size(); ++i) por_fim[i] = i;
      std::sort(por_fim.begin(), por_fim.end(), [&](size_t a, size_t b) {
        const bool ta = de[a]->com_fim > 0, tb = de[b]->com_fim > 0;
        if (ta != tb) return ta;
        return ta && de[a]->primeira < de[b]->primeira;
      });
      for (size_t k = 0; k < por_fim.size(); ++k) todas[por_fim[k]].ordem = k;
      std::vector<const Bateria*> ponteiros;
      for (const Bateria& b : todas) ponteiros.push_back(&b);
      da_copia_terminadas_.emplace();
      for (const Bateria* b : escolher(ponteiros, pf::agora() - *horas_ * 3600.0, [&](const Bateria& b) {
             return de[static_cast<size_t>(&b - todas.data())]->canceladas > 0;
           })) {
        BateriaDaCopia d;
        d.b = *b;
        d.linhas = de[static_cast<size_t>(b - todas.data())]->linhas;
        da_copia_terminadas_->push_back(std::move(d));
      }
    });
  }

  // The states of `chaves` over a fresh look at the copy; false when it
  // cannot serve.
  bool estados_da_copia(const std::set<std::string>& chaves, std::map<std::string, std::string>& r) {
    bool ok = false;
    return fila().espelho([&](const banco::Espelho::Leitura& l) {
      const BateriasAcompanhadas& bats = baterias_da_copia(l);
      if (bats.sem_nome != 0) return;
      ok = true;
      const auto c_estado = l.coluna("estado");
      // The last of the scan: batteries in the order they first appear
      // (their first id), then ids.
      struct Achado {
        const banco::Espelho::Linha* linha = nullptr;
        std::string_view primeira;
      };
      const auto c_bateria = l.coluna("bateria");
      for (const std::string& k : chaves) {
        Achado a;
        bats.por_chave.cada(k, [&](const banco::Espelho::Linha* t) {
          const auto b = bats.baterias.find(t->valor(c_bateria).bytes);
          const std::string_view primeira = b->second.linhas.front()->chave();
          if (!a.linha || primeira > a.primeira || (primeira == a.primeira && t->chave() > a.linha->chave()))
            a = {t, primeira};
          return true;
        });
        if (a.linha) r.emplace(k, texto_da_fila(a.linha->valor(c_estado)));
      }
    }) && ok;
  }

  const App& app_;
  const std::optional<std::int64_t> paralelos_;
  const std::optional<double> horas_;
  std::unique_ptr<Fila> f_;
  bool tentou_copia_ = false;
  std::vector<std::string> colunas_;
  std::optional<banco::Tabela> t_;
  std::optional<acoes::TestesLidos> lidos_;
  std::optional<std::vector<Json>> bruta_;
  std::optional<Json> tempos_;
  std::map<std::string, std::optional<bool>> otim_;  // from the copy; none: read the other way
  std::optional<std::vector<BateriaDaCopia>> da_copia_terminadas_;
  std::vector<Bateria> bats_;
  std::optional<std::vector<const Bateria*>> terminadas_;
  std::deque<std::string> nomes_proprios_;
  std::optional<std::unordered_map<std::string_view, std::string_view>> estados_;
};

/// The number of test terminals the estimates assume: those the PC probe
/// `pc` found open, else the configured ones.
std::int64_t paralelos_de(const App& app, const Json& pc) {
  std::int64_t paralelos = static_cast<std::int64_t>(app.cfg()->terminais.size());
  auto it = pc.find("mt5_teste_abertos");
  if (it != pc.end() && it->is_number_integer() && it->get<std::int64_t>() != 0) paralelos = it->get<std::int64_t>();
  return paralelos;
}

Json fila_de(const App& app, const Json& oc, FilaDaChamada& fila);
struct Registro;
std::vector<Registro> terminadas_de(const App& app, FilaDaChamada& fila);

/// The parts of the polled snapshot, in its order; the finished batteries'
/// records keep their lines apart.
struct Retrato {
  Json pc, fila;
  std::vector<std::string> avisos;
  Json agente;
  std::vector<Registro> terminadas;
  std::vector<std::string> escondidas;
};
Retrato retrato(const App& app);

}  // namespace


namespace {

/// The components of a path as the test-terminal count compares them: "\" and
/// "/" both separate, empty and "." parts dropped, ".." steps back, letters in
/// lower case (Windows ignores letter case in paths).
std::vector<std::string> componentes(std::string_view caminho) {
  std::vector<std::string> r;
  std::string parte;
  auto fechar = [&] {
    if (parte.empty() || parte == ".") {
    } else if (parte == "..") {
      if (!r.empty() && r.back() != "/") r.pop_back();
    } else {
      r.push_back(minusculas(parte));
    }
    parte.clear();
  };
  if (!caminho.empty() && (caminho[0] == '/' || caminho[0] == '\\')) r.push_back("/");
  for (char c : caminho) {
    if (c == '/' || c == '\\')
      fechar();
    else
      parte.push_back(c);
  }
  fechar();
  return r;
}

/// Whether the path of components `arquivo` lies inside the folder `pasta`:
/// every component of the folder, whole, then at least one more.
bool dentro_de(const std::vector<std::string>& pasta, const std::vector<std::string>& arquivo) {
  if (pasta.empty() || arquivo.size() <= pasta.size()) return false;
  return std::equal(pasta.begin(), pasta.end(), arquivo.begin());
}

}  // namespace


Json App::pc() const {
  const auto cfg_ = cfg();
  try {
    pf::Sistema& s = pf::sistema();
    const pf::Memoria mem = s.memoria();
    if (mem.total == 0) return Json::object();
    std::vector<std::vector<std::string>> pastas;
    for (const std::string& t : cfg_->terminais) pastas.push_back(componentes(t));
    std::int64_t abertos = 0;
    for (const pf::InfoProcesso& p : s.processos()) {
      if (minusculas(p.nome) != "terminal64.exe" || p.executavel.empty()) continue;
      const auto exe = componentes(p.executavel);
      for (const auto& pasta : pastas) {
        if (dentro_de(pasta, exe)) {
          ++abertos;
          break;
        }
      }
    }
    const double cpu = s.uso_cpu(0.2);
    Json r = Json::object();
    r["memoria_total_gb"] = arredondar(static_cast<double>(mem.total) / 1073741824.0, 1);
    r["memoria_livre_pct"] = static_cast<std::int64_t>(
        arredondar_inteiro(static_cast<double>(mem.disponivel) / static_cast<double>(mem.total) * 100.0));
    r["cpu_pct"] = static_cast<std::int64_t>(arredondar_inteiro(cpu));
    r["mt5_teste_abertos"] = abertos;
    r["mt5_teste_total"] = static_cast<std::int64_t>(cfg_->terminais.size());
    r["cpu_max_pct"] = cfg_->cpu_max_pct;
    return r;
  } catch (const ErroSO&) {
    // The machine's probes cannot be used at all.
    return Json::object();
  }
}


std::vector<Json> App::_fila_bruta() const {
  if (!existe_arquivo(caminho_de(raiz, cfg()->fila))) return {};
  return FilaDaChamada(*this, std::nullopt, std::nullopt).bruta();
}

std::set<std::string> App::escondidas(const std::optional<std::vector<Json>>& bruta) const {
  std::optional<std::vector<Json>> lidas;
  return escondidas_de(_ocultas(), [&]() -> const std::vector<Json>& {
    if (bruta) return *bruta;
    if (!lidas) lidas = _fila_bruta();
    return *lidas;
  });
}

Json App::fila() const {
  if (!existe_arquivo(caminho_de(raiz, cfg()->fila))) return Json::array();
  std::int64_t paralelos = static_cast<std::int64_t>(cfg()->terminais.size());
  try {
    paralelos = paralelos_de(*this, pc());
  } catch (const std::exception&) {
    // The configured number of terminals stands in.
  }
  FilaDaChamada fila(*this, paralelos, std::nullopt);
  return fila_de(*this, _ocultas(), fila);
}

namespace {

Json fila_de(const App& app, const Json& oc, FilaDaChamada& fila) {
  const std::vector<Json>& todas = fila.bruta();
  Json r = Json::array();
  std::set<std::string> nomes;
  for (const Json& l : todas) nomes.insert(texto_ou_vazio(l["bateria"]));
  const std::set<std::string> fora = escondidas_de(oc, [&]() -> const std::vector<Json>& { return todas; });
  std::vector<Json> entradas;
  for (const Json& l : todas)
    if (!fora.count(texto_ou_vazio(l["bateria"]))) entradas.push_back(l);
  const Json& tempos = fila.tempos();
  for (Json& e : entradas) {
    const std::string b = texto_ou_vazio(e["bateria"]);
    auto t = tempos.find(b);
    if (t != tempos.end())
      for (auto it = t->begin(); it != t->end(); ++it) e[it.key()] = it.value();
    bool pode = e["terminada"].get<bool>() && e["feito"].get<std::int64_t>() > 0;
    if (pode) {
      const bool wf = existe_arquivo(app.raiz / "dados" / "walkforward" / pf::caminho_utf8(b + ".json"));
      pode = !wf && !etapas::faz_parte(app.raiz, b);
    }
    if (pode) pode = !(b.size() >= 9 && b.compare(b.size() - 9, 9, "_confirma") == 0);
    if (pode) pode = !nomes.count(b + "_confirma");
    if (pode) pode = fila.tem_otimizacao(b);
    e["pode_confirmar"] = pode;
  }
  std::stable_sort(entradas.begin(), entradas.end(), [](const Json& a, const Json& b) {
    auto chave = [](const Json& x) {
      return std::make_tuple(x["terminada"].get<bool>(), -x["rodando"].get<std::int64_t>(),
                             -x["pendente"].get<std::int64_t>(), x["bateria"].get<std::string>());
    };
    return chave(a) < chave(b);
  });
  for (Json& e : entradas) r.push_back(std::move(e));
  return r;
}

}  // namespace

std::vector<std::string> App::avisos(int n) const {
  std::vector<std::string> r;
  std::string bytes;
  try {
    if (!arquivo_regular(arq_avisos())) return r;
    bytes = pf::ler_arquivo(arq_avisos());
  } catch (const ErroSO&) {
    return r;
  }
  std::vector<std::string> guardadas;
  for (std::string& l : dividir_linhas(utf8_substituindo(bytes)))
    if (!aparar(l).empty()) guardadas.push_back(std::move(l));
  for (auto it = guardadas.rbegin(); it != guardadas.rend() && static_cast<int>(r.size()) < n; ++it)
    r.push_back(std::move(*it));
  return r;
}


// ---------------------------------------------------------------------------
// Finished batteries

namespace {

bool termina_com(std::string_view t, std::string_view fim) {
  return t.size() >= fim.size() && t.substr(t.size() - fim.size()) == fim;
}

/// A number for sorting: its value, or 0 for null, "inf" and any text.
double numero_ou_zero(const Json& v) { return v.is_number() && !v.is_boolean() ? v.get<double>() : 0.0; }

/// The library columns the finished batteries' lines read: the lines', the
/// filter's and the marks'.
const char* const COLUNAS_LINHA[] = {"trades",     "lucro",          "pf",             "dd",    "ret_dd",
                                     "ret_dd_ano", "anos_negativos", "recente_ret_dd", "modelo"};

const std::vector<std::string>& colunas_das_terminadas() {
  static const std::vector<std::string> c = [] {
    std::vector<std::string> r = {"teste", "robo", "bateria", "dd", "ret_dd", "ret_dd_ano"};
    for (const char* x : COLUNAS_LINHA) r.emplace_back(x);
    for (const biblioteca::EntradaCatalogo& x : biblioteca::CATALOGO) r.push_back(x.coluna);
    return r;
  }();
  return c;
}

/// What the filter and the best-version marks say of the library rows `df`
/// under the rules `r`, by test id (none when the library has no rows: a
/// rule that is no number fails over any library with rows, as over the
/// whole library).
struct Juizo {
  std::unordered_set<std::string> aprovados, melhores;
  std::unordered_map<std::string, std::int64_t> versoes;
  std::unordered_map<std::string, std::string> motivos;
  std::unordered_map<std::string, std::size_t> linhas;  ///< the row of each id in `df`
};

Juizo julgar(const banco::Tabela& df, const Json& r, bool com_linhas) {
  Juizo j;
  biblioteca::IndicesFiltro div;
  if (com_linhas) div = biblioteca::filtrar_tudo(df, r);
  const auto c_teste = df.coluna("teste");
  auto id_da_linha = [&](std::size_t i) { return texto_da_biblioteca(df.valor(i, c_teste)); };
  for (std::size_t i : div.aprovados) j.aprovados.insert(id_da_linha(i));
  if (!div.aprovados.empty()) {
    const std::vector<biblioteca::Marca> m = biblioteca::marcar_melhores(df, div.aprovados);
    for (std::size_t k = 0; k < m.size(); ++k) {
      const std::string id = id_da_linha(div.aprovados[k]);
      if (m[k].melhor) j.melhores.insert(id);
      j.versoes[id] = m[k].versoes;
    }
  }
  for (std::size_t k = 0; k < div.reprovados.size(); ++k) j.motivos[id_da_linha(div.reprovados[k])] = div.motivos[k];
  for (std::size_t i = 0; i < df.linhas(); ++i) j.linhas[id_da_linha(i)] = i;
  return j;
}

/// What a finished battery's queue rows, its library rows and the rules
/// make of it: its test lines (sorted), its failures, the queue rows of its
/// finished optimizations, and the real-ticks ids of its best lines.
struct ParteDaBateria {
  Json linhas = Json::array();
  std::string linhas_json;  ///< `linhas` as the web replies write it
  Json falhos = Json::array();
  std::vector<Json> otimizacoes;  ///< whole queue rows, in queue order
  std::vector<std::string> ticks;  ///< of each best line, in line order, when it has one
  std::int64_t aprovados = 0, estrategias = 0;
};

ParteDaBateria linhas_da_bateria(const Bateria& b, const banco::Tabela& todas, const banco::Tabela& df, const Juizo& j) {
  const auto c_id = todas.coluna("id"), c_estado = todas.coluna("estado"), c_motivo = todas.coluna("motivo"),
             c_rel = todas.coluna("relatorio"), c_spec = todas.coluna("spec");
  explicar::MotivosComValores em_palavras;
  ParteDaBateria r;
  std::vector<Json> ls;
  std::unordered_map<std::string, Json> specs;
  for (std::size_t t : b.testes) {
    const std::string id = texto_da_fila(todas.valor(t, c_id));
    specs[id] = todas.valor(t, c_spec).json();
    const std::string e = texto_da_fila(todas.valor(t, c_estado));
    if (e == "falhou") {
      const std::string m = texto_da_fila(todas.valor(t, c_motivo));
      r.falhos.push_back(Json::object({{"teste", id}, {"motivo", m.empty() ? "falhou" : m}}));
      continue;
    }
    if (termina_sem_caixa(texto_da_fila(todas.valor(t, c_rel)), ".xml")) {
      r.otimizacoes.push_back(todas.linha_json(t));
      continue;
    }
    auto li = j.linhas.find(id);
    if (li == j.linhas.end()) continue;
    const std::size_t row = li->second;
    auto celula = [&](std::string_view c) -> const banco::Celula& { return df.valor(row, df.coluna(c)); };
    Json l = Json::object();
    l["teste"] = id;
    l["robo"] = nome_robo(json_da_biblioteca(celula("robo")));
    l["aprovado"] = j.aprovados.count(id) > 0;
    l["melhor"] = j.melhores.count(id) > 0;
    auto v = j.versoes.find(id);
    l["versoes"] = v == j.versoes.end() ? 0 : v->second;
    auto m = j.motivos.find(id);
    l["motivos"] = em_palavras(m == j.motivos.end() ? std::string() : m->second,
                               [&](std::string_view coluna) { return json_da_biblioteca(celula(coluna)); });
    for (const char* c : COLUNAS_LINHA) l[c] = _limpo(json_da_biblioteca(celula(c)));
    ls.push_back(std::move(l));
  }
  // What tells apart the lines of one robot: the pass, and the symbol,
  // period, dates and inputs the tests were asked with that differ.
  {
    std::vector<std::string> grupos, ids;
    for (const Json& l : ls) {
      grupos.push_back(l["robo"].get<std::string>());
      ids.push_back(l["teste"].get<std::string>());
    }
    const std::vector<Json> d = biblioteca::diferencas(grupos, ids, [&](std::size_t k) {
      Json c = Json::object();
      auto sp = specs.find(ids[k]);
      if (sp == specs.end() || !sp->second.is_string()) return c;
      // A stored test that does not read tells nothing apart.
      Json spec;
      try {
        spec = ler_json(sp->second.get_ref<const std::string&>());
      } catch (const std::exception&) {
        return c;
      }
      if (!spec.is_object()) return c;
      for (const char* f : {"simbolo", "periodo", "inicio", "fim", "parametros"})
        if (spec.contains(f)) c[f] = spec[f];
      return c;
    });
    for (std::size_t k = 0; k < ls.size(); ++k) ls[k]["diferencas"] = d[k];
  }
  std::stable_sort(ls.begin(), ls.end(), [](const Json& a, const Json& b) {
    const bool na = !a["aprovado"].get<bool>(), nb = !b["aprovado"].get<bool>();
    if (na != nb) return na < nb;
    return -numero_ou_zero(a["ret_dd"]) < -numero_ou_zero(b["ret_dd"]);
  });
  for (Json& l : ls) r.linhas.push_back(std::move(l));
  r.linhas_json = escrever_json(r.linhas, OPCOES_WEB);
  for (const Json& l : r.linhas) {
    if (l["aprovado"].get<bool>()) ++r.aprovados;
    if (!l["melhor"].get<bool>()) continue;
    ++r.estrategias;
    auto s = specs.find(l["teste"].get<std::string>());
    if (s == specs.end()) continue;
    const auto id_t = acoes::id_em_ticks(s->second);
    if (id_t && !id_t->empty()) r.ticks.push_back(*id_t);
  }
  return r;
}

/// The record of a finished battery, with its lines apart (`o` holds null in
/// their place): the JSON value as the replies hold it (`json`), or written
/// straight into a reply with the lines' text kept (`escrever`).
struct Registro {
  Json o;
  std::shared_ptr<const ParteDaBateria> parte;
  Json json() && {
    o["linhas"] = parte->linhas;
    return std::move(o);
  }
  void escrever(EscritaJson& e) const {
    e.abrir_objeto();
    for (auto it = o.begin(); it != o.end(); ++it) {
      e.chave(it.key());
      if (it.key() == "linhas")
        e.bruto(parte->linhas_json);
      else
        e.valor(it.value());
    }
    e.fechar_objeto();
  }
};

/// The record of a finished battery: its lines and failures, and what the
/// files say now (walk-forward plan, optimization summaries, staged plan)
/// and the queue (`estados`: the states of the real-ticks tests by the
/// hexadecimal part of their ids).
Registro registro(const App& app, const Bateria& b, std::shared_ptr<const ParteDaBateria> parte,
                  const std::map<std::string, std::string>& estados) {
  const ParteDaBateria& f = *parte;
  const bool wf = existe_arquivo(app.raiz / "dados" / "walkforward" / pf::caminho_utf8(b.nome + ".json"));
  Json otims = Json::array();
  if (!wf)
    for (const Json& t : f.otimizacoes) {
      Json s = app._resumo_otim(t);
      if (!s.is_null()) otims.push_back(std::move(s));
    }
  Json ticks = nullptr;
  if (!termina_com(b.nome, "_ticks") && !termina_com(b.nome, biblioteca::SUFIXO_FORA)) {
    std::int64_t testes = 0, feitos = 0, falhos = 0;
    for (const std::string& id_t : f.ticks) {
      auto e = estados.find(std::string(chave_do_id(id_t)));
      if (e == estados.end()) continue;
      ++testes;
      if (e->second == "feito") ++feitos;
      if (e->second == "falhou") ++falhos;
    }
    ticks = Json::object({{"bateria", acoes::nome_derivado(b.nome, "_ticks")},
                          {"pedidos", static_cast<std::int64_t>(f.ticks.size())},
                          {"testes", testes},
                          {"feitos", feitos},
                          {"falhos", falhos}});
  }
  Json etapa = nullptr;
  if (auto plano = etapas::ler_plano(app.raiz, b.nome)) {
    const Json info = valor_ou_nulo(*plano, "etapa2_info");
    etapa = Json::object({{"bateria2", valor_ou_nulo(*plano, "bateria2")},
                          {"criada", valor_ou_nulo(*plano, "etapa2_criada")},
                          {"info", info.is_null() ? Json::array() : info}});
  } else if (auto v2 = etapas::situacao_v2(app.raiz, b.nome)) {
    etapa = *v2;
  }
  if (!etapa.is_null()) ticks = nullptr;

  Json o = Json::object();
  o["bateria"] = b.nome;
  o["fim"] = b.fim;
  o["testes"] = static_cast<std::int64_t>(b.testes.size());
  o["aprovados"] = f.aprovados;
  o["estrategias_aprovadas"] = f.estrategias;
  o["linhas"] = nullptr;
  o["falhos"] = f.falhos;
  const bool pode = !otims.empty() && etapa.is_null();
  o["otimizacoes"] = std::move(otims);
  o["pode_confirmar"] = pode;
  o["ticks"] = std::move(ticks);
  o["etapa"] = std::move(etapa);
  o["walkforward"] = wf;
  return {std::move(o), std::move(parte)};
}

/// The hexadecimal keys of every real-ticks id of `linhas`.
std::set<std::string> chaves_dos_ticks(const std::vector<const ParteDaBateria*>& linhas) {
  std::set<std::string> r;
  for (const ParteDaBateria* l : linhas)
    for (const std::string& id : l->ticks) r.emplace(chave_do_id(id));
  return r;
}

/// The finished batteries over one read of the queue: the library rows of
/// their tests and of every battery those share, caught up first, filtered
/// and marked together.
std::vector<Registro> terminadas_da_tabela(const App& app, FilaDaChamada& fila) {
  std::vector<Registro> res;
  const std::vector<const Bateria*>& terminadas_ = fila.terminadas();
  if (terminadas_.empty()) return res;
  const banco::Tabela& todas = fila.tabela();
  const auto c_id = todas.coluna("id");
  Biblioteca bib(app.arq_biblioteca());
  // The catch-up needs only the ids; the lines only the rows of these
  // batteries' tests and of the batteries they share marks with, since the
  // filter judges each row alone and the marks group by robot and battery.
  bool com_linhas = false;
  {
    const banco::Tabela so_ids = bib.tabela({"teste"});
    IdsLidos ids(so_ids);
    com_linhas = app._recuperar(std::ref(ids), fila.tabela_inteira()) || so_ids.linhas() > 0;
  }
  std::vector<std::string> ids_das_terminadas;
  for (const Bateria* b : terminadas_)
    for (std::size_t t : b->testes) ids_das_terminadas.push_back(texto_da_fila(todas.valor(t, c_id)));
  const banco::Tabela df = bib.tabela(colunas_das_terminadas(), ids_das_terminadas);
  const Json r = app.regras();
  const Juizo j = julgar(df, r, com_linhas);
  std::vector<std::shared_ptr<const ParteDaBateria>> feitas;
  std::vector<const ParteDaBateria*> todas_linhas;
  for (const Bateria* b : terminadas_) {
    feitas.push_back(std::make_shared<const ParteDaBateria>(linhas_da_bateria(*b, todas, df, j)));
    todas_linhas.push_back(feitas.back().get());
  }
  const auto estados = fila.estados(chaves_dos_ticks(todas_linhas));
  for (size_t k = 0; k < terminadas_.size(); ++k) res.push_back(registro(app, *terminadas_[k], feitas[k], estados));
  return res;
}

/// The rows of the library's copy by battery (each battery's in no order),
/// kept in step with it; `sem_nome` counts rows whose battery is no text
/// (the call then reads the library).
struct BibliotecaPorBateria {
  std::uint64_t geracao = 0;
  std::int64_t sem_nome = 0;
  std::unordered_map<std::string, std::vector<banco::Espelho::LinhaPtr>> por_bateria;
};

const std::size_t ESPACO_BIBLIOTECA_POR_BATERIA = banco::Espelho::novo_espaco();

/// The lines of one finished battery made the last time, with what they
/// were made from: the battery's queue rows, the library rows of its group,
/// the rules and whether the library had rows. The rows are held, so a row
/// another one replaced never shares its address.
struct LinhasFeitas {
  std::vector<banco::Espelho::LinhaPtr> fila, biblioteca;
  std::uint64_t estado_da_biblioteca = 0;   // the library copy's state `biblioteca` was taken from
  std::set<std::string, std::less<>> baterias;          // the library batteries of the group
  std::shared_ptr<const std::unordered_set<std::string_view>> ids;  // the battery's test ids (views into `fila`)
  std::string regras;
  bool com_linhas = false;
  std::shared_ptr<const ParteDaBateria> linhas;
};

std::mutex trava_linhas_feitas;
std::map<std::string, std::shared_ptr<const LinhasFeitas>> linhas_feitas;  // by battery, of the last call's batteries

/// Whether the library changes `mudancas` leave a battery's group as it was
/// taken: no changed row is of one of its batteries, or of one of its tests.
bool grupo_intocado(const LinhasFeitas& f, const std::vector<banco::Espelho::Mudanca>& mudancas,
                    const std::optional<std::size_t>& c_bateria) {
  for (const banco::Espelho::Mudanca& m : mudancas) {
    if (f.ids->count(m.chave)) return false;
    for (const auto& l : {m.antes, m.depois})
      if (l && f.baterias.count(l->valor(c_bateria).bytes)) return false;
  }
  return true;
}

/// The finished batteries over the copies of the queue and the library: the
/// catch-up and the library rows of each battery's group from the copies,
/// and each battery's lines made again only when its queue rows, its
/// group's library rows or the rules changed. None when a copy cannot serve
/// (the call then reads the files).
std::optional<std::vector<Registro>> terminadas_das_copias(const App& app, FilaDaChamada& fila) {
  const std::vector<BateriaDaCopia>& bats = *fila.da_copia();
  std::vector<Registro> res;
  if (bats.empty()) return res;
  for (const BateriaDaCopia& b : bats)
    for (const banco::Espelho::LinhaPtr& t : b.linhas)
      if (!utf8_valido(t->chave())) return std::nullopt;
  const auto guardou = recuperar_pelas_copias(app);
  if (!guardou) return std::nullopt;

  // What was made for these batteries the last time.
  std::vector<std::shared_ptr<const LinhasFeitas>> antes(bats.size());
  {
    std::lock_guard<std::mutex> t(trava_linhas_feitas);
    for (size_t k = 0; k < bats.size(); ++k) {
      auto it = linhas_feitas.find(bats[k].b.nome);
      if (it != linhas_feitas.end() && it->second->fila == bats[k].linhas) antes[k] = it->second;
    }
  }
  // Each battery's group: the library rows of its tests' batteries, taken
  // again only when a library row of them changed.
  std::vector<std::vector<banco::Espelho::LinhaPtr>> grupos(bats.size());
  std::vector<std::set<std::string, std::less<>>> baterias_dos_grupos(bats.size());
  std::uint64_t estado_da_biblioteca = 0;
  bool vazia = true, com_nomes = true;
  const Json r = app.regras();
  const std::string regras = escrever_json(r);
  // The library columns of each group whose lines are made again, read
  // from the copy's state.
  std::vector<std::optional<banco::Tabela>> dfs(bats.size());
  const Biblioteca bib(app.arq_biblioteca());
  if (!bib.espelho([&](const banco::Espelho::Leitura& l) {
        const auto c_bateria = l.coluna("bateria");
        const BibliotecaPorBateria& pb = banco::acompanhar<BibliotecaPorBateria>(
            l, ESPACO_BIBLIOTECA_POR_BATERIA,
            [&](BibliotecaPorBateria& a, const banco::Espelho::LinhaPtr& t, int sinal) {
              const banco::Celula bc = t->valor(c_bateria);
              if (bc.tipo != banco::Tipo::TEXTO) {
                a.sem_nome += sinal;
                return;
              }
              if (sinal > 0) {
                a.por_bateria[std::string(bc.bytes)].push_back(t);
                return;
              }
              auto it = a.por_bateria.find(std::string(bc.bytes));
              auto& v = it->second;
              v.erase(std::find(v.begin(), v.end(), t));
              if (v.empty()) a.por_bateria.erase(it);
            });
        com_nomes = pb.sem_nome == 0;
        if (!com_nomes) return;
        vazia = l.linhas().empty();
        estado_da_biblioteca = l.geracao();
        for (size_t k = 0; k < bats.size(); ++k) {
          if (antes[k]) {
            const auto m = l.mudancas_desde(antes[k]->estado_da_biblioteca);
            if (m && grupo_intocado(*antes[k], *m, c_bateria)) {
              grupos[k] = antes[k]->biblioteca;
              baterias_dos_grupos[k] = antes[k]->baterias;
              continue;
            }
          }
          for (const banco::Espelho::LinhaPtr& t : bats[k].linhas)
            if (const banco::Espelho::Linha* x = l.achar(t->chave()))
              baterias_dos_grupos[k].emplace(x->valor(c_bateria).bytes);
          for (const std::string& b : baterias_dos_grupos[k]) {
            auto it = pb.por_bateria.find(b);
            if (it != pb.por_bateria.end()) grupos[k].insert(grupos[k].end(), it->second.begin(), it->second.end());
          }
          std::sort(grupos[k].begin(), grupos[k].end(), l.linhas().key_comp());
        }
        const bool com_linhas = *guardou || !vazia;
        for (size_t k = 0; k < bats.size(); ++k) {
          if (antes[k] && antes[k]->biblioteca == grupos[k] && antes[k]->regras == regras &&
              antes[k]->com_linhas == com_linhas)
            continue;
          std::vector<const banco::Espelho::Linha*> p;
          p.reserve(grupos[k].size());
          for (const auto& x : grupos[k]) p.push_back(x.get());
          dfs[k] = l.ler(colunas_das_terminadas(), p);
        }
      }) ||
      !com_nomes)
    return std::nullopt;
  const bool com_linhas = *guardou || !vazia;

  std::vector<std::shared_ptr<const ParteDaBateria>> feitas(bats.size());
  for (size_t k = 0; k < bats.size(); ++k)
    if (!dfs[k]) feitas[k] = antes[k]->linhas;
  std::vector<Bateria> com_testes(bats.size());
  for (size_t k = 0; k < bats.size(); ++k) {
    com_testes[k] = bats[k].b;
    com_testes[k].testes.resize(bats[k].linhas.size());
    for (size_t i = 0; i < bats[k].linhas.size(); ++i) com_testes[k].testes[i] = i;
    if (feitas[k]) continue;
    auto ponteiros = [](const std::vector<banco::Espelho::LinhaPtr>& v) {
      std::vector<const banco::Espelho::Linha*> p;
      p.reserve(v.size());
      for (const auto& x : v) p.push_back(x.get());
      return p;
    };
    const banco::Tabela todas = banco::Espelho::tabela(fila.colunas_da_copia(), COLUNAS_DO_PAINEL, ponteiros(bats[k].linhas));
    const banco::Tabela& df = *dfs[k];
    feitas[k] = std::make_shared<const ParteDaBateria>(linhas_da_bateria(com_testes[k], todas, df, julgar(df, r, com_linhas)));
  }
  {
    std::map<std::string, std::shared_ptr<const LinhasFeitas>> agora;
    for (size_t k = 0; k < bats.size(); ++k) {
      auto f = std::make_shared<LinhasFeitas>();
      f->fila = bats[k].linhas;
      f->biblioteca = std::move(grupos[k]);
      f->estado_da_biblioteca = estado_da_biblioteca;
      f->baterias = std::move(baterias_dos_grupos[k]);
      if (antes[k]) {
        f->ids = antes[k]->ids;
      } else {
        auto ids = std::make_shared<std::unordered_set<std::string_view>>();
        for (const banco::Espelho::LinhaPtr& t : f->fila) ids->insert(t->chave());
        f->ids = std::move(ids);
      }
      f->regras = regras;
      f->com_linhas = com_linhas;
      f->linhas = feitas[k];
      agora[bats[k].b.nome] = std::move(f);
    }
    std::lock_guard<std::mutex> t(trava_linhas_feitas);
    linhas_feitas.swap(agora);
  }
  std::vector<const ParteDaBateria*> todas_linhas;
  for (const auto& f : feitas) todas_linhas.push_back(f.get());
  const auto estados = fila.estados(chaves_dos_ticks(todas_linhas));
  for (size_t k = 0; k < bats.size(); ++k) res.push_back(registro(app, com_testes[k], feitas[k], estados));
  return res;
}

std::vector<Registro> terminadas_de(const App& app, FilaDaChamada& fila) {
  if (fila.da_copia()) {
    if (auto r = terminadas_das_copias(app, fila)) return std::move(*r);
    fila.sem_copia();
  }
  return terminadas_da_tabela(app, fila);
}

}  // namespace

Json App::terminadas(double horas) const {
  Json r = Json::array();
  if (!existe_arquivo(caminho_de(raiz, cfg()->fila))) return r;
  FilaDaChamada fila(*this, std::nullopt, horas);
  for (Registro& x : terminadas_de(*this, fila)) r.push_back(std::move(x).json());
  return r;
}

Json App::painel() const {
  Retrato x = retrato(*this);
  Json r = Json::object();
  r["pc"] = std::move(x.pc);
  r["fila"] = std::move(x.fila);
  r["avisos"] = x.avisos;
  r["agente"] = std::move(x.agente);
  Json term = Json::array();
  for (Registro& b : x.terminadas) term.push_back(std::move(b).json());
  r["terminadas"] = std::move(term);
  r["escondidas"] = x.escondidas;
  return r;
}

std::string App::painel_json() const {
  const Retrato x = retrato(*this);
  std::string out;
  EscritaJson e(out, OPCOES_WEB);
  e.abrir_objeto();
  e.chave("pc");
  e.valor(x.pc);
  e.chave("fila");
  e.valor(x.fila);
  e.chave("avisos");
  e.valor(x.avisos);
  e.chave("agente");
  e.valor(x.agente);
  e.chave("terminadas");
  e.abrir_lista();
  for (const Registro& b : x.terminadas) b.escrever(e);
  e.fechar_lista();
  e.chave("escondidas");
  e.valor(x.escondidas);
  e.fechar_objeto();
  return out;
}

namespace {

Retrato retrato(const App& app) {
  // One read of the hidden list, one probe of the PC, and one read of the
  // queue (its copy in memory), shared by every part of the snapshot.
  const Json oc = app._ocultas();
  const bool com_fila = existe_arquivo(caminho_de(app.raiz, app.cfg()->fila));
  Retrato r;
  r.pc = app.pc();
  FilaDaChamada fila(app, paralelos_de(app, r.pc), 48);
  const std::set<std::string> fora = escondidas_de(oc, [&]() -> const std::vector<Json>& {
    static const std::vector<Json> NENHUMA;
    return com_fila ? fila.bruta() : NENHUMA;
  });
  r.fila = com_fila ? fila_de(app, oc, fila) : Json::array();
  r.avisos = app.avisos(15);
  r.agente = app.agente();
  if (com_fila)
    for (Registro& b : terminadas_de(app, fila))
      if (!fora.count(texto_ou_vazio(b.o["bateria"]))) r.terminadas.push_back(std::move(b));
  r.escondidas.assign(fora.begin(), fora.end());
  return r;
}

}  // namespace

Json App::_resumo_otim(const Json& t) const {
  const std::string rel = texto_ou_vazio(valor_ou_nulo(t, "relatorio"));
  fs::path arq = pf::caminho_utf8(rel);
  if (arq.is_relative()) arq = raiz / arq;
  const auto quando = pf::modificado_em(arq);
  if (rel.empty() || !quando) return nullptr;
  const std::string chave = rel + "|" + fixo(*quando, 0);
  {
    std::lock_guard<std::mutex> trava(_trava_cache_otim);
    auto it = _cache_otim.find(chave);
    if (it != _cache_otim.end()) return it->second;
  }
  Json s;
  try {
    s = acoes::resumo_otimizacao(t);
  } catch (const std::exception& e) {
    log.aviso("nao consegui resumir a otimizacao " + texto_ou_vazio(valor_ou_nulo(t, "id")) + ": " + e.what());
    return nullptr;
  }
  std::lock_guard<std::mutex> trava(_trava_cache_otim);
  _cache_otim[chave] = s;
  return s;
}

// ---------------------------------------------------------------------------
// Hidden batteries and the notices archive

namespace {

/// A stored count as a whole number: a number cut toward zero, true/false as
/// 1/0, a text of decimal digits (a sign and blanks around allowed); none for
/// anything else.
std::optional<std::int64_t> contagem_de(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string t = aparar(v.get<std::string>());
    static const Regex DIGITOS(R"([+-]?[0-9]+)");
    if (!DIGITOS.casa_inteiro(t)) return std::nullopt;
    return ler_inteiro(t);
  }
  return std::nullopt;
}

}  // namespace

Json App::_ocultas() const {
  Json r = Json::object();
  try {
    if (!arquivo_regular(arq_ocultas())) return r;
    const std::string bytes = pf::ler_arquivo(arq_ocultas());
    if (!utf8_valido(bytes)) return r;
    const Json d = ler_json(bytes);  // a byte-order mark is refused here
    if (!d.is_object()) return r;
    for (auto it = d.begin(); it != d.end(); ++it) {
      auto n = contagem_de(it.value());
      if (!n) return Json::object();
      r[it.key()] = *n;
    }
    return r;
  } catch (const Erro&) {
    return Json::object();
  }
}

void App::_gravar_ocultas(const Json& d) const {
  std::string t;
  if (d.empty()) {
    t = "{}";
  } else {
    t = std::string("{") + FIM_DE_LINHA;
    size_t i = 0;
    for (auto it = d.begin(); it != d.end(); ++it, ++i) {
      t += " " + escrever_json(Json(it.key()), {.so_ascii = false}) + ": " + escrever_json(it.value());
      if (i + 1 < d.size()) t += ",";
      t += FIM_DE_LINHA;
    }
    t += "}";
  }
  pf::gravar_atomico_sem_link(arq_ocultas(), t, raiz);
}

std::vector<std::string> App::_conferir_baterias(const Json& baterias) const {
  bool ok = baterias.is_array() && !baterias.empty() && baterias.size() <= 2000;
  if (ok)
    for (const Json& b : baterias)
      if (!b.is_string() || b.get_ref<const std::string&>().empty()) ok = false;
  if (!ok) throw ErroDoPedido("marque pelo menos uma bateria");
  std::vector<std::string> r;
  std::unordered_set<std::string> vistas;
  for (const Json& b : baterias)
    if (vistas.insert(b.get<std::string>()).second) r.push_back(b.get<std::string>());
  return r;
}

Json App::ocultar_baterias(const Json& baterias, bool mostrar) const {
  std::int64_t mudaram = 0;
  std::lock_guard<std::mutex> trava(trava_ocultas);
  Json oc = _ocultas();
  if (mostrar) {
    std::vector<std::string> nomes;
    if (baterias.is_string() && baterias.get_ref<const std::string&>() == "todas") {
      for (auto it = oc.begin(); it != oc.end(); ++it) nomes.push_back(it.key());
    } else {
      nomes = _conferir_baterias(baterias);
    }
    for (const std::string& b : nomes) {
      auto it = oc.find(b);
      if (it != oc.end()) {
        oc.erase(it);
        ++mudaram;
      }
    }
  } else {
    const std::vector<std::string> nomes = _conferir_baterias(baterias);
    std::unordered_map<std::string, Json> linhas;
    for (Json& l : _fila_bruta()) linhas.emplace(texto_ou_vazio(l["bateria"]), std::move(l));
    for (const std::string& b : nomes) {
      auto it = linhas.find(b);
      if (it == linhas.end() || !it->second["terminada"].get<bool>()) continue;
      oc[b] = it->second["total"];
      ++mudaram;
    }
  }
  _gravar_ocultas(oc);
  Json r = Json::object();
  r["mudaram"] = mudaram;
  r["ocultas"] = static_cast<std::int64_t>(oc.size());
  return r;
}

Json App::limpar_avisos() const {
  std::lock_guard<std::mutex> trava(trava_avisos);
  Json r = Json::object();
  const fs::path arq = arq_avisos();
  if (!arquivo_regular(arq)) {
    r["guardado"] = nullptr;
    return r;
  }
  const std::string base = "AVISOS_ate_" + pf::formatar_hora_local(pf::agora(), "%Y%m%d_%H%M%S");
  // A second archive within the same second gets "_2", "_3", ...: no
  // archive ever replaces another.
  std::string nome = base + ".txt";
  for (int k = 2; existe_arquivo(arq.parent_path() / pf::caminho_utf8(nome)); ++k)
    nome = base + "_" + std::to_string(k) + ".txt";
  try {
    pf::mover(arq, arq.parent_path() / pf::caminho_utf8(nome));
  } catch (const ErroSO& e) {
    throw ErroDoPedido("nao consegui limpar os avisos agora (tente de novo): " + descricao_do_sistema(e));
  }
  r["guardado"] = nome;
  return r;
}

// ---------------------------------------------------------------------------
// Filter editor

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

// ---------------------------------------------------------------------------
// Trade list of a test and Excel exports

TabelaTrades App::_trades_df(const Json& linha) const {
  const std::string rel = texto_ou_vazio(valor_ou_nulo(linha, "relatorio"));
  fs::path arq = pf::caminho_utf8(rel);
  if (!rel.empty() && arq.is_relative()) arq = raiz / arq;
  if (rel.empty() || !arquivo_regular(arq))
    throw ErroDoPedido("o relatorio deste teste nao esta mais no PC (foi apagado ou movido)");
  TabelaTrades t;
  t.trades = quorvex::trades(ler_qualquer(arq));
  const std::vector<bool> zero = quorvex::zerados(t.trades);
  double soma = 0;
  for (size_t i = 0; i < t.trades.size(); ++i) {
    const Trade& tr = t.trades[i];
    t.tipo.push_back(zero[i] ? "zerado" : (tr.resultado > 0 ? "ganho" : "perda"));
    t.saida_por.push_back(motivo_saida(tr.motivo, tr.preco_entrada));
    soma += tr.resultado;
    t.acumulado.push_back(soma);
  }
  return t;
}

Json App::trades(const std::string& teste) const {
  const Json linha = _linha_teste(teste);
  const TabelaTrades t = _trades_df(linha);
  Json teste_ = Json::object();
  for (const std::string& c : COLUNAS_RESULTADOS) teste_[c] = _limpo(valor_ou_nulo(linha, c));
  teste_["robo"] = nome_robo(valor_ou_nulo(linha, "robo"));
  teste_["inicio"] = valor_ou_nulo(linha, "inicio");
  teste_["fim"] = valor_ou_nulo(linha, "fim");
  std::int64_t ganho = 0, perda = 0, zerado = 0;
  Json lista = Json::array();
  for (size_t i = 0; i < t.trades.size(); ++i) {
    const Trade& tr = t.trades[i];
    if (t.tipo[i] == "ganho") ++ganho;
    else if (t.tipo[i] == "perda") ++perda;
    else ++zerado;
    Json o = Json::object();
    o["n"] = static_cast<std::int64_t>(i + 1);
    o["entrada"] = tr.entrada.texto().substr(0, 16);
    o["saida"] = tr.saida.texto().substr(0, 16);
    o["lado"] = tr.lado == "compra" ? "Compra" : "Venda";
    o["lote"] = _limpo(tr.volume);
    o["preco_entrada"] = _limpo(tr.preco_entrada);
    o["preco_saida"] = _limpo(tr.preco_saida);
    o["saida_por"] = t.saida_por[i];
    o["tipo"] = t.tipo[i];
    o["resultado"] = _limpo(tr.resultado);
    o["acumulado"] = _limpo(t.acumulado[i]);
    lista.push_back(std::move(o));
  }
  Json contagem = Json::object();
  contagem["total"] = static_cast<std::int64_t>(t.trades.size());
  contagem["ganho"] = ganho;
  contagem["perda"] = perda;
  contagem["zerado"] = zerado;
  const Json todas = regras();
  Json diag = Json::array();
  for (Json& p : explicar::diagnostico(linha, biblioteca::regras_da_linha(linha, todas))) diag.push_back(std::move(p));
  Json r = Json::object();
  r["teste"] = std::move(teste_);
  r["diagnostico"] = std::move(diag);
  r["contagem"] = std::move(contagem);
  r["trades"] = std::move(lista);
  return r;
}

namespace {

/// One workbook written with libxlsxwriter. The library writes only to a
/// file, so the workbook goes to a private temporary folder (this user's
/// only), is read back whole and removed with its folder.
class Planilha {
 public:
  Planilha() : pasta_(pf::criar_pasta_temporaria("tarvelon-xlsx-")), arq_(pasta_ / "planilha.xlsx") {
    wb_ = workbook_new(pf::texto_utf8(arq_).c_str());
    if (!wb_) {
      remover();
      throw ErroSO("nao consegui criar a planilha");
    }
    data_hora_ = workbook_add_format(wb_);
    format_set_num_format(data_hora_, "YYYY-MM-DD HH:MM:SS");
    cabecalho_ = workbook_add_format(wb_);
    format_set_bold(cabecalho_);
  }
  ~Planilha() {
    if (wb_) workbook_close(wb_);
    remover();
  }
  Planilha(const Planilha&) = delete;
  Planilha& operator=(const Planilha&) = delete;

  lxw_worksheet* folha(const char* nome) {
    lxw_worksheet* f = workbook_add_worksheet(wb_, nome);
    if (!f) throw ErroSO(std::string("nao consegui criar a folha ") + nome);
    return f;
  }
  /// A header cell: bold text.
  void titulo(lxw_worksheet* f, lxw_col_t c, const std::string& t) {
    conferir(worksheet_write_string(f, 0, c, utf8_substituindo(t).c_str(), cabecalho_));
  }
  /// The header row stays in view and carries the filter buttons over
  /// `colunas` columns and `linhas` rows below it.
  void cabecalho_fixo(lxw_worksheet* f, size_t linhas, size_t colunas) {
    worksheet_freeze_panes(f, 1, 0);
    if (colunas > 0)
      conferir(worksheet_autofilter(f, 0, 0, static_cast<lxw_row_t>(linhas), static_cast<lxw_col_t>(colunas - 1)));
  }

  /// A text cell: always a string, never a formula, whatever it begins with.
  void texto(lxw_worksheet* f, lxw_row_t l, lxw_col_t c, const std::string& t) {
    conferir(worksheet_write_string(f, l, c, utf8_substituindo(t).c_str(), nullptr));
  }
  /// A number cell in the general format, which shows the number as it is
  /// (no rounding of its own beside the screens' and the reasons').
  void numero(lxw_worksheet* f, lxw_row_t l, lxw_col_t c, double v) {
    if (std::isnan(v)) return;  // a missing value: an empty cell
    if (std::isinf(v)) return texto(f, l, c, v > 0 ? "inf" : "-inf");
    conferir(worksheet_write_number(f, l, c, v, nullptr));
  }
  void verdade(lxw_worksheet* f, lxw_row_t l, lxw_col_t c, bool v) {
    conferir(worksheet_write_boolean(f, l, c, v ? 1 : 0, nullptr));
  }
  void data_hora(lxw_worksheet* f, lxw_row_t l, lxw_col_t c, const DataHora& t) {
    const Data d = t.data();
    const std::int64_t s = t.segundos_no_dia();
    lxw_datetime dt{d.ano, d.mes, d.dia, static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                    static_cast<double>(s % 60)};
    conferir(worksheet_write_datetime(f, l, c, &dt, data_hora_));
  }
  /// A value of a library table: null empty, texts as texts, numbers (the
  /// stored 1e12 and -1e12 as the infinite values they stand for).
  void valor(lxw_worksheet* f, lxw_row_t l, lxw_col_t c, const Json& v) {
    if (v.is_null()) return;
    if (v.is_boolean()) return verdade(f, l, c, v.get<bool>());
    if (v.is_number()) {
      double d = v.get<double>();
      if (d == 1e12) d = std::numeric_limits<double>::infinity();
      if (d == -1e12) d = -std::numeric_limits<double>::infinity();
      return numero(f, l, c, d);
    }
    if (v.is_string()) return texto(f, l, c, v.get<std::string>());
    texto(f, l, c, escrever_json(v, {.so_ascii = false}));
  }

  /// Closes the workbook and answers its bytes.
  std::string bytes() {
    lxw_workbook* wb = wb_;
    wb_ = nullptr;
    const lxw_error e = workbook_close(wb);
    if (e != LXW_NO_ERROR) throw ErroSO(std::string("nao consegui gravar a planilha: ") + lxw_strerror(e));
    return pf::ler_arquivo(arq_);
  }

 private:
  fs::path pasta_, arq_;
  lxw_workbook* wb_ = nullptr;
  lxw_format* data_hora_ = nullptr;
  lxw_format* cabecalho_ = nullptr;

  static void conferir(lxw_error e) {
    if (e != LXW_NO_ERROR) throw ErroSO(std::string("nao consegui escrever na planilha: ") + lxw_strerror(e));
  }
  void remover() {
    std::error_code ec;
    fs::remove_all(pasta_, ec);
  }
};

/// One sheet of the results workbook: the table's columns in its order
/// under their own names, then one row per test, each value as stored.
void escrever_tabela(Planilha& p, lxw_worksheet* f, const TabelaBiblioteca& t) {
  for (size_t c = 0; c < t.colunas.size(); ++c) p.titulo(f, static_cast<lxw_col_t>(c), t.colunas[c]);
  for (size_t l = 0; l < t.linhas.size(); ++l)
    for (size_t c = 0; c < t.colunas.size(); ++c)
      p.valor(f, static_cast<lxw_row_t>(l + 1), static_cast<lxw_col_t>(c), valor_ou_nulo(t.linhas[l], t.colunas[c]));
  p.cabecalho_fixo(f, t.linhas.size(), t.colunas.size());
}

}  // namespace

std::string App::excel_resultados() const {
  const TabelaBiblioteca df = _biblioteca();
  TabelaBiblioteca ok, fora;
  if (df.linhas.empty()) {
    ok = df;
    fora = com_motivo_vazio(df);
  } else {
    biblioteca::ResultadoFiltro f = biblioteca::filtrar_tudo(df, regras());
    ok = std::move(f.aprovados);
    fora = std::move(f.reprovados);
  }
  Planilha p;
  escrever_tabela(p, p.folha("Aprovados"), ok);
  escrever_tabela(p, p.folha("Reprovados"), fora);
  return p.bytes();
}

std::string App::excel_trades(const std::string& teste) const {
  const TabelaTrades t = _trades_df(_linha_teste(teste));
  Planilha p;
  lxw_worksheet* f = p.folha("Trades");
  static const char* const CABECALHOS[] = {"Entrada",   "Saída",           "Lado", "Lote",      "Preço entrada",
                                           "Preço saída", "Resultado", "Comentário do MT5", "Tipo", "Saída por",
                                           "Acumulado"};
  for (lxw_col_t c = 0; c < 11; ++c) p.texto(f, 0, c, CABECALHOS[c]);
  for (size_t i = 0; i < t.trades.size(); ++i) {
    const Trade& tr = t.trades[i];
    const auto l = static_cast<lxw_row_t>(i + 1);
    p.data_hora(f, l, 0, tr.entrada);
    p.data_hora(f, l, 1, tr.saida);
    p.texto(f, l, 2, tr.lado);
    p.numero(f, l, 3, tr.volume);
    p.numero(f, l, 4, tr.preco_entrada);
    p.numero(f, l, 5, tr.preco_saida);
    p.numero(f, l, 6, tr.resultado);
    p.texto(f, l, 7, tr.motivo);
    p.texto(f, l, 8, t.tipo[i]);
    p.texto(f, l, 9, t.saida_por[i]);
    p.numero(f, l, 10, t.acumulado[i]);
  }
  return p.bytes();
}

// ---------------------------------------------------------------------------
// Deleting tests, batteries and plans

namespace {

/// The refusals of the test trash become refusals of the request.
template <typename F>
Json pela_lixeira(F&& f) {
  try {
    return f();
  } catch (const ErroLixeira& e) {
    throw ErroDoPedido(e.what());
  }
}

}  // namespace

std::vector<fs::path> App::_planos_da_bateria(const std::string& bateria) const {
  static const Regex LARGO(R"([\w\-]{1,120})");
  std::string_view base = bateria;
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

Json App::apagar_baterias(const Json& baterias) const {
  const std::vector<std::string> nomes = _conferir_baterias(baterias);
  auto fila = _fila();
  Biblioteca bib(arq_biblioteca());
  Json ids = Json::array();
  std::vector<std::string> abertas;
  std::vector<fs::path> planos;
  for (const std::string& b : nomes) {
    const std::vector<Json> linhas = fila->testes(b);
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
    for (std::string& id : bib.ids_da_bateria(b)) ids.push_back(std::move(id));
    for (fs::path& p : _planos_da_bateria(b))
      if (arquivo_regular(p)) planos.push_back(std::move(p));
  }
  if (ids.empty() && planos.empty())
    throw ErroDoPedido(abertas.empty() ? "nenhum teste nessas baterias"
                                       : "essas baterias ainda tem testes na fila (use Cancelar antes)");
  Json r = pela_lixeira([&] { return lixeira_testes::apagar(*fila, bib, ids, pasta_lixeira_testes(), planos); });
  {
    std::lock_guard<std::mutex> trava(trava_ocultas);
    Json oc = _ocultas();
    for (const std::string& b : nomes) oc.erase(b);
    _gravar_ocultas(oc);
  }
  r["baterias"] = static_cast<std::int64_t>(nomes.size() - abertas.size());
  r["abertas"] = abertas;
  return r;
}

Json App::wf_apagar(const Json& baterias) const {
  const std::vector<std::string> nomes = _conferir_baterias(baterias);
  for (const std::string& b : nomes) _arq_wf(b);
  Json todas = Json::array();
  for (const std::string& b : nomes) {
    todas.push_back(b);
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

// ---------------------------------------------------------------------------
// Portfolio of tests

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
