// The pieces of the screens that read the queue and the results library
// (the Results screen, the dashboard, its finished batteries and the actions
// beside them), lent from one of their files of tela/ to the others: no part
// of the module's contract, which tela.hpp alone holds, and included only by
// those files. Each function is defined once, in the file its group names.
#pragma once

#include "quorvex/web/tela.hpp"

#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quorvex/nucleo/banco.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/resultados/overfit.hpp"
#include "quorvex/web/tela/interno.hpp"

namespace quorvex::tela::interno {

namespace fs = std::filesystem;
namespace pf = quorvex::plataforma;

// ---------------------------------------------------------------------------
// Shared by every screen (biblioteca.cpp).

extern const registro::Registro log;

/// Guards each read-change-write of `dados/painel_ocultas.json`.
extern std::mutex trava_ocultas;
/// Guards each read-change-write of `dados/filtro.json`.
extern std::mutex trava_filtro;
/// Guards the archiving of the notices file (one archive name at a time).
extern std::mutex trava_avisos;

bool arquivo_regular(const fs::path& p);

/// A value as the text a battery name or id is compared as.
std::string texto_ou_vazio(const Json& v);

const Json* campo(const Json& linha, std::string_view k);

Json valor_ou_nulo(const Json& linha, std::string_view k);

/// The entries of a rule set without its comment keys ("_...").
Json sem_comentarios(const Json& r);

/// A table's columns with `extra` added at the end (once).
std::vector<std::string> com_colunas(std::vector<std::string> cols, std::initializer_list<const char*> extra);

/// The empty rejected table of an empty library: its columns and `motivo`.
TabelaBiblioteca com_motivo_vazio(const TabelaBiblioteca& df);

/// The system's own description of a failure (its error number's text), or
/// the failure's whole text when it carries no number.
std::string descricao_do_sistema(const ErroSO& e);

/// The test id of a request value: a text as it is, null as "", another
/// value as its text (which then names no test).
std::string id_de(const Json& teste);

/// How the screens write their replies' JSON.
inline const OpcoesJson OPCOES_WEB{.so_ascii = false, .estrito = true};

// ---------------------------------------------------------------------------
// The results library as the screens read it (biblioteca.cpp).

/// The catch-up of `App::_recuperar` over the copies in memory of the queue
/// and the library (same lock, skips and warnings): what the library lacks
/// is brought up to date from what changed in the two copies, so a catch-up
/// that finds nothing costs the reads of what changed in the two files.
/// Whether rows were stored; none, with nothing done, when a copy cannot
/// serve (the caller catches up its own way).
std::optional<bool> recuperar_pelas_copias(const App& app);

/// A library cell as `texto_ou_vazio` reads the value `buscar` makes of it.
std::string texto_da_biblioteca(const banco::Celula& v);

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

// ---------------------------------------------------------------------------
// The Results screen read from the files (resultados.cpp).

/// A library cell as the value `buscar` makes of it: a number as a real, a
/// text (or a BLOB's bytes) as a text, NULL as null.
Json json_da_biblioteca(const banco::Celula& v);

/// A library cell as a rejection reason names it: the robot by its screen
/// name, the overfit columns as the meter's integers, null for a column the
/// table does not hold.
Json valor_do_motivo(const banco::Tabela& t, std::size_t i, std::string_view coluna);

/// The columns the screen computes: never read from the file (the screen's
/// own values replace any the file holds).
bool calculada(std::string_view c);

/// The library columns the Results screen reads under the rules `r`: those it
/// shows, those the overfit meter, the order and the best-version marks read,
/// and those of every rule with a limit.
std::vector<std::string> colunas_dos_resultados(const Json& r);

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
std::vector<Saida> saidas(const Vista& v, bool aprovados);

/// A library cell as `_limpo` cleans the value `buscar` makes of it.
void escrever_celula(EscritaJson& e, const banco::Celula& v);

/// One record of the reply: the `k`-th approved row (`aprovado`) or rejected one.
void escrever_linha(EscritaJson& e, const Vista& v, const std::vector<Saida>& cols, bool aprovado, std::size_t k);

/// The Results screen's view under the rules `r`, with the steps and the
/// order of reads of `App::resultados`, over reads of the files.
Vista vista_do_arquivo(const App& app, const Json& r);

// ---------------------------------------------------------------------------
// The dashboard's queue as one call reads it (painel.cpp; `Registro`,
// `terminadas_de` and `retrato` in baterias_feitas.cpp).

/// The columns of the queue one dashboard call reads, once, for the time
/// estimates, the optimization test, the finished batteries and the catch-up.
inline const std::vector<std::string> COLUNAS_DO_PAINEL = {"rowid",  "id",       "bateria", "spec",     "estado",
                                                    "inicio", "fim",      "segundos", "motivo", "relatorio"};

/// The hidden batteries that still count as hidden, over the hidden list
/// `oc` already read (`bruta`: the queue rows, asked for only when `oc` is
/// not empty).
std::set<std::string> escondidas_de(const Json& oc, const std::function<const std::vector<Json>&()>& bruta);

/// The rows of `App::_fila_bruta` of the battery summaries of `Fila::resumo`.
std::vector<Json> linhas_brutas(const std::vector<Json>& resumo);

/// A queue cell as `texto_ou_vazio` reads the value `Fila::testes` makes of it.
std::string texto_da_fila(const banco::Celula& v);

/// The part of a test id after its last "__" (its hexadecimal digits); the
/// whole id when it has none.
std::string_view chave_do_id(std::string_view id);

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
bool aberto(const banco::Celula& estado);

/// Whether a row cancelled by the user is of this state and reason, as
/// "estado='falhou' AND motivo=?" finds it: texts only.
bool cancelado(const banco::Celula& estado, const banco::Celula& motivo);

/// The batteries of every row of `todas` (in id order), in the order they
/// first appear; `nomes_proprios` keeps the names that are no texts of the
/// table.
std::vector<Bateria> varrer(const banco::Tabela& todas, std::deque<std::string>& nomes_proprios);

/// The finished batteries: those that ended at `limite` or later, none open,
/// and that were never cancelled (asked only of those that pass the first
/// tests), the latest end first, equal ends in the order they first received
/// an end time.
std::vector<const Bateria*> escolher(const std::vector<const Bateria*>& bats, double limite,
                                     const std::function<bool(const Bateria&)>& cancelada);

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

inline const std::size_t ESPACO_BATERIAS = banco::Espelho::novo_espaco();

/// Whether a row of the queue is finished with an end time, and that time.
std::optional<double> fim_da_linha(const banco::Espelho::Linha& t, const std::optional<std::size_t>& c_estado,
                                   const std::optional<std::size_t>& c_fim);

BateriasAcompanhadas& baterias_da_copia(const banco::Espelho::Leitura& l);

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
std::int64_t paralelos_de(const App& app, const Json& pc);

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

}  // namespace quorvex::tela::interno

namespace quorvex::tela {
// The files of tela/ call these pieces by their bare names, as they did when
// the pieces were one file's own.
using namespace interno;
}  // namespace quorvex::tela
