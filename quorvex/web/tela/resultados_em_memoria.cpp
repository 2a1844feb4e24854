// The Results screen kept in memory between calls, row by row, and brought
// up to date by what the files' change logs say changed, and the screen's
// routes, which answer from it.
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
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <list>
#include <tuple>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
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
#include "quorvex/servicos/corvath.hpp"
#include "quorvex/servicos/etapas.hpp"
#include "quorvex/servicos/robos.hpp"
#include "quorvex/servicos/traducoes.hpp"

#include "quorvex/web/tela/interno_resultados.hpp"

namespace quorvex::tela {

namespace fs = std::filesystem;
namespace pf = quorvex::plataforma;

namespace {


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
  const Proprios p{texto_guardado(robo), texto_guardado(simbolo), texto_guardado(inicio), texto_guardado(fim)};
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

/// The least count of rows of a view for which a step over its rows or its
/// groups is split over a few threads (`pf::em_partes`): below it the
/// threads cost more than they save. Only the steps that allocate little
/// are split into as many parts as that gives: the process's threads share
/// one heap (`um_monte_de_memoria`), and a step that makes many texts and
/// JSON values runs slower on four threads than on one, waiting for it; such
/// a step is split in two at most, and only beside steps of another kind.
constexpr std::size_t EM_PARTES_DESDE = 1000;

/// `fazer(de, ate)` over `n` items (rows, groups) of a step over a view of
/// `linhas` rows, in a few parts at once (`no_maximo` at most) when the view
/// holds many rows.
void em_partes_da_viva(std::size_t linhas, std::size_t n, const std::function<void(std::size_t, std::size_t)>& fazer,
                       std::size_t no_maximo = 4) {
  pf::em_partes(n, linhas >= EM_PARTES_DESDE ? 2 : std::numeric_limits<std::size_t>::max(), fazer, no_maximo);
}

/// The mold the rows' shown values are packed against: made of the first
/// ones the process packs (the rows of every rule set are alike enough).
std::int32_t molde_das_linhas(std::string_view t) {
  static std::atomic<std::int32_t> molde{-1};
  std::int32_t k = molde.load(std::memory_order_acquire);
  if (k != -1) return k;
  k = molde_de(t);
  if (k == -1) return k;  // a text too short: the next one makes it
  std::int32_t antes = -1;
  return molde.compare_exchange_strong(antes, k) ? k : antes;
}

/// One library row of the Results screen kept between calls: what it shows
/// (the JSON text of each of its library columns, what tells it apart in
/// its group, its reason), its score, verdict and marks, and the few values
/// that order it and group it with others. Texts many rows share are kept
/// once (`interno`).
struct LinhaViva {
  /// The library's key (its own bytes: no second block a row), then the
  /// JSON texts of each shown library column (each ended by '\0'; packed,
  /// `comprimir`, when that makes them shorter: most of them are alike from
  /// row to row), then of what tells it apart, then of its reason in words
  /// (empty when approved).
  std::string textos;
  /// On a view's full read, until its texts are put in whole (`mudar`): its
  /// key and shown values, in a block the view holds (`VistaViva::prestados`),
  /// `textos` empty meanwhile; so that a row's texts take one block of their
  /// own, made once.
  const char* prestados = nullptr;
  std::uint32_t fim_teste = 0, fim_valores = 0, fim_dif = 0;
  // The small fields sit where the larger ones leave room: a long library
  // holds hundreds of thousands of rows.
  std::int32_t versoes = 0;   ///< the versions of its robot in its battery, when approved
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
  std::uint8_t tipo_rodado = 0;  ///< its run day's kind as stored (a `banco::Tipo`)
  bool fora = false, aprovado = false, melhor = false;
  bool tocada = false;        ///< its place in the orders is to be made again
  std::uint8_t ordem = 0;     ///< the order it is in: 0 none, 1 approved, 2 rejected, 3 rejected out of sample
  bool comprimidos = false;   ///< the shown values are kept packed

  banco::Celula rodado_em() const {
    banco::Celula c;
    c.tipo = static_cast<banco::Tipo>(tipo_rodado);
    c.real = real_rodado;
    c.inteiro = inteiro_rodado;
    if (texto_rodado) c.bytes = *texto_rodado;
    return c;
  }
  /// Its texts, wherever they are.
  std::string_view todos() const {
    return prestados ? std::string_view(prestados, fim_valores) : std::string_view(textos);
  }
  /// The library's key.
  std::string_view teste() const { return todos().substr(0, fim_teste); }
  /// The shown values, unpacked into `onde` when they are kept packed.
  std::string_view valores(std::string& onde) const {
    const std::string_view v = todos().substr(fim_teste, fim_valores - fim_teste);
    if (!comprimidos) return v;
    descomprimir(v, onde);
    return onde;
  }
  std::string_view diferencas() const { return todos().substr(fim_valores, fim_dif - fim_valores); }
  std::string_view motivo() const { return todos().substr(fim_dif); }
  /// Puts in what tells it apart and its reason (JSON texts; either may be
  /// its own, `diferencas()` or `motivo()`: the new texts are made before
  /// the old ones go).
  void mudar(std::string_view dif, std::string_view motivo_json) {
    std::string t;
    t.reserve(fim_valores + dif.size() + motivo_json.size());
    t += todos().substr(0, fim_valores);
    t += dif;
    t += motivo_json;
    fim_dif = static_cast<std::uint32_t>(fim_valores + dif.size());
    textos = std::move(t);
    prestados = nullptr;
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

/// `std::sort` of the rows `v` by `antes`; a long order in four parts at
/// once, then merged: sorting allocates nothing, so the parts do not wait
/// for the one heap.
template <class Antes>
void ordenar(std::vector<LinhaViva*>& v, Antes antes) {
  constexpr std::size_t PARTES = 4;
  if (v.size() < EM_PARTES_DESDE) {
    std::sort(v.begin(), v.end(), antes);
    return;
  }
  auto limite = [&](std::size_t p) { return v.begin() + static_cast<std::ptrdiff_t>(p * v.size() / PARTES); };
  pf::em_partes(PARTES, 2, [&](std::size_t de, std::size_t ate) {
    for (std::size_t p = de; p < ate; ++p) std::sort(limite(p), limite(p + 1), antes);
  });
  pf::em_partes(PARTES / 2, 2, [&](std::size_t de, std::size_t ate) {
    for (std::size_t p = de; p < ate; ++p)
      std::inplace_merge(limite(2 * p), limite(2 * p + 1), limite(2 * p + 2), antes);
  });
  std::inplace_merge(v.begin(), limite(PARTES / 2), v.end(), antes);
}

/// The library's order of rows: run day descending, then test id.
struct PorBiblioteca {
  bool operator()(const LinhaViva* a, const LinhaViva* b) const {
    const int c = banco::comparar(a->rodado_em(), b->rodado_em());
    if (c != 0) return c > 0;
    return a->teste() < b->teste();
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
  std::string_view operator()(const LinhaViva& l) const { return l.teste(); }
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
    if (LinhaViva* velha = achar(l->teste())) tirar(velha);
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
  /// The library columns `lidas` of every row, read beside the catch-up
  /// before the view was first made, and the copy's state they were read
  /// in: a full read of that same state takes them instead of reading.
  std::uint64_t lidas_antes_em = 0;
  std::unique_ptr<banco::Tabela> lidas_antes;
  /// The blocks of the rows' first texts on a full read (`LinhaViva::prestados`),
  /// held until every row has its own.
  std::list<std::string> prestados;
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

/// The robot's screen name of the row of `t` at `i` (its robot at `c_robo`),
/// shown and grouped by.
std::string robo_da_linha(const banco::Tabela& t, std::size_t i, const std::optional<std::size_t>& c_robo) {
  return c_robo ? nome_robo(json_da_biblioteca(t.valor(i, c_robo))) : std::string();
}

/// Appends to `out` the texts `LinhaViva::textos` begins with for the row of
/// `t` at `i` (its columns those of `v.lidas`, at `c`; `robo` its robot's
/// screen name): its key, then the JSON text of each shown value (each ended
/// by '\0'), packed when that is shorter. Gives where its key ends in them
/// and whether the values are packed. `mostrados` holds the values meanwhile.
std::pair<std::uint32_t, bool> anexar_inicio(const VistaViva& v, const banco::Tabela& t, std::size_t i,
                                             const ColunasDaViva& c, std::string_view robo, std::string& out,
                                             std::string& mostrados) {
  const std::size_t de = out.size();
  const banco::Celula& k = t.valor(i, c.teste);
  if (k.texto())
    out += k.bytes;
  else
    out += texto_da_biblioteca(k);
  const auto fim_teste = static_cast<std::uint32_t>(out.size() - de);
  mostrados.clear();
  {
    // Values at the top of the text take no separator: one writer for all.
    EscritaJson e(mostrados, OPCOES_WEB);
    for (std::size_t q = 0; q < v.mostradas.size(); ++q) {
      if (v.mostradas[q] == "robo")
        e.texto(robo);
      else
        escrever_celula(e, t.valor(i, c.mostradas[q]));
      mostrados.push_back('\0');
    }
  }
  const std::int32_t molde = molde_das_linhas(mostrados);
  const bool comprimidos = molde >= 0 && comprimir(mostrados, molde, out);
  if (!comprimidos) out += mostrados;
  return {fim_teste, comprimidos};
}

/// The row of `t` at `i` (its columns those of `v.lidas`, at `c`) as kept,
/// without what its group, the queue and the rules make of it; `inicio` its
/// texts as `anexar_inicio` wrote them, with where its key ends and whether
/// its values are packed, `robo` its robot's screen name. With `prestado`,
/// `inicio` lies in a block held until its texts are put in whole, and is
/// not copied.
std::unique_ptr<LinhaViva> linha_viva(const banco::Tabela& t, std::size_t i, const ColunasDaViva& c,
                                      std::string_view inicio, std::pair<std::uint32_t, bool> fim,
                                      std::string_view robo, bool prestado) {
  auto l = std::make_unique<LinhaViva>();
  if (prestado)
    l->prestados = inicio.data();
  else
    l->textos = inicio;
  l->fim_teste = fim.first;
  l->comprimidos = fim.second;
  l->fim_valores = l->fim_dif = static_cast<std::uint32_t>(inicio.size());
  {
    const banco::Celula& d = t.valor(i, c.rodado);
    l->tipo_rodado = static_cast<std::uint8_t>(d.tipo);
    l->real_rodado = d.real;
    l->inteiro_rodado = d.inteiro;
    if (d.texto()) l->texto_rodado = texto_guardado(d.bytes);
  }
  l->ret_dd = guardado(biblioteca::numero(t.valor(i, c.ret_dd)));
  l->dd = guardado(biblioteca::numero(t.valor(i, c.dd)));
  const banco::Celula& b = t.valor(i, c.bateria);
  thread_local std::string g;
  // The pair (robot, battery) as one key, as the marks group it.
  g = biblioteca::como_texto(t.valor(i, c.robo));
  g += '\x1f';
  g += biblioteca::como_texto(b);
  l->grupo_marcas = texto_guardado(g);
  g = robo;
  g += '\n';
  if (c.bateria) g += texto_da_biblioteca(b);
  l->grupo_dif = texto_guardado(g);
  l->proprios_ = proprios(texto_da_biblioteca(t.valor(i, c.robo)), texto_da_biblioteca(t.valor(i, c.simbolo)),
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

/// The same, its texts made here.
std::unique_ptr<LinhaViva> linha_viva(const VistaViva& v, const banco::Tabela& t, std::size_t i,
                                      const ColunasDaViva& c) {
  const std::string robo = robo_da_linha(t, i, c.robo);
  thread_local std::string inicio, mostrados;
  inicio.clear();
  const auto fim = anexar_inicio(v, t, i, c, robo, inicio, mostrados);
  return linha_viva(t, i, c, inicio, fim, robo, false);
}

/// `linha_viva` of every row of `t`, in order, their first texts borrowed
/// from blocks put in `prestados` (`LinhaViva::prestados`). Those texts (the
/// shown values, most of the work) are written a few parts at once, each
/// part into one block of its own with its robots' names found once: that
/// allocates next to nothing, so the parts do not wait for the one heap.
/// The rows themselves are then made on this thread: each allocates, and
/// threads that share one heap make them slower than one. A long table is
/// made a window of rows at a time, its rows made while their texts are
/// fresh.
std::vector<std::unique_ptr<LinhaViva>> linhas_vivas(const VistaViva& v, const banco::Tabela& t,
                                                     const ColunasDaViva& c, std::list<std::string>& prestados) {
  constexpr std::size_t JANELA = 2048;
  const std::size_t n = t.linhas();
  struct Inicio {
    std::string_view textos;
    std::pair<std::uint32_t, bool> fim;
    const std::string* robo = nullptr;
  };
  // What a part keeps while its rows are made, besides their texts: its
  // robots' names by stored robot text (kept from window to window), and the
  // names of rows whose robot is stored as no text (each its own).
  struct Parte {
    std::string mostrados;
    std::map<std::string, std::string, std::less<>> nomes;
    std::deque<std::string> outros;
  };
  std::mutex trava;
  std::vector<std::unique_ptr<Parte>> partes, livres;
  std::vector<Inicio> inicios(std::min(n, JANELA));
  std::vector<std::size_t> fins(inicios.size());  // where each row's texts end in its part's block
  std::vector<std::unique_ptr<LinhaViva>> r(n);
  std::size_t bytes = 0;  // of the texts written so far: each part's block made about the size it takes
  for (std::size_t janela = 0; janela < n; janela += JANELA) {
    const std::size_t fim_janela = std::min(n, janela + JANELA);
    const std::size_t por_linha = janela == 0 ? 0 : bytes / janela + 16;
    em_partes_da_viva(n, fim_janela - janela, [&](std::size_t de, std::size_t ate) {
      Parte* p;
      std::string* bloco;
      {
        std::lock_guard<std::mutex> g(trava);
        if (livres.empty()) livres.push_back(std::make_unique<Parte>());
        partes.push_back(std::move(livres.back()));
        livres.pop_back();
        p = partes.back().get();
        bloco = &prestados.emplace_back();
      }
      p->outros.clear();
      bloco->reserve((ate - de) * por_linha);
      for (std::size_t k = de; k < ate; ++k) {
        const std::size_t i = janela + k;
        const banco::Celula* x = c.robo ? &t.valor(i, c.robo) : nullptr;
        const std::string* robo;
        if (x && x->texto()) {
          auto it = p->nomes.find(x->bytes);
          if (it == p->nomes.end()) it = p->nomes.emplace(std::string(x->bytes), robo_da_linha(t, i, c.robo)).first;
          robo = &it->second;
        } else {
          robo = &p->outros.emplace_back(robo_da_linha(t, i, c.robo));
        }
        inicios[k].robo = robo;
        inicios[k].fim = anexar_inicio(v, t, i, c, *robo, *bloco, p->mostrados);
        fins[k] = bloco->size();
      }
      // The block no longer grows: its rows' views hold.
      std::size_t desde = 0;
      for (std::size_t k = de; k < ate; ++k) {
        inicios[k].textos = std::string_view(*bloco).substr(desde, fins[k] - desde);
        desde = fins[k];
      }
    });
    for (std::size_t i = janela; i < fim_janela; ++i) {
      const Inicio& x = inicios[i - janela];
      r[i] = linha_viva(t, i, c, x.textos, x.fim, *x.robo, true);
      bytes += x.textos.size();
    }
    for (auto& p : partes) livres.push_back(std::move(p));
    partes.clear();
  }
  return r;
}

/// What tells apart the rows `linhas` of `t` (a table with their "teste"
/// and "parametros"), one group: a JSON text for each, in that order.
biblioteca::TextosDeDiferencas diferencas_de(const banco::Tabela& t, const std::vector<std::size_t>& linhas) {
  const auto c_teste = t.coluna("teste"), c_parametros = t.coluna("parametros");
  std::vector<std::string_view> grupos(linhas.size()), testes(linhas.size());
  std::deque<std::string> outros;  // the ids stored as no text, as texts
  for (std::size_t k = 0; k < linhas.size(); ++k) {
    const banco::Celula& x = t.valor(linhas[k], c_teste);
    testes[k] = x.texto() ? x.bytes : std::string_view(outros.emplace_back(texto_da_biblioteca(x)));
  }
  return biblioteca::diferencas_em_texto(grupos, testes, [&](std::size_t k) {
    Json c = Json::object();
    if (!c_parametros) return c;
    // A stored text that does not read as inputs counts as none.
    try {
      const banco::Celula& x = t.valor(linhas[k], c_parametros);
      if (x.texto()) c["parametros"] = ler_json(x.bytes);
    } catch (const std::exception&) {
    }
    return c;
  }, OPCOES_WEB);
}

/// Puts in each row of `membros` what tells it apart, `dif` (in the same
/// order).
void mudar_diferencas(const std::vector<LinhaViva*>& membros, const biblioteca::TextosDeDiferencas& dif) {
  for (std::size_t k = 0; k < membros.size(); ++k) membros[k]->mudar(dif[k], membros[k]->motivo());
}

/// What tells apart the rows `membros` of one group: their inputs read from
/// `t` (a table of their "teste" and "parametros", in the same order).
void diferencas_do_grupo(const std::vector<LinhaViva*>& membros, const banco::Tabela& t) {
  std::vector<std::size_t> linhas(t.linhas());
  std::iota(linhas.begin(), linhas.end(), std::size_t{0});
  mudar_diferencas(membros, diferencas_de(t, linhas));
}

/// The verdicts of the rows `linhas` (their library columns in `t`, in the
/// same order): the filter's split under `r`, each reason in words with the
/// row's own values. `dif`, when given, holds (in the same order) what tells
/// each row apart, put in with its reason: a row's texts made once.
void julgar_linhas(const std::vector<LinhaViva*>& linhas, banco::Tabela t, const Json& r,
                   const std::vector<std::string_view>* dif = nullptr) {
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
    l.mudar(dif ? (*dif)[i] : l.diferencas(), {});
  }
  explicar::MotivosComValores em_palavras;
  for (std::size_t k = 0; k < f.reprovados.size(); ++k) {
    const std::size_t i = f.reprovados[k];
    LinhaViva& l = *linhas[i];
    l.aprovado = false;
    std::string motivo;
    anexar_valor(motivo, [&](EscritaJson& e) {
      e.texto(juntar(
          em_palavras(f.motivos[k], [&](std::string_view coluna) { return valor_do_motivo(t, i, coluna); }), "; "));
    });
    l.mudar(dif ? (*dif)[i] : l.diferencas(), motivo);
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
    if (l->aprovado) l->versoes = static_cast<std::int32_t>(versoes);
  if (melhor) melhor->melhor = true;
}

/// The score of every row of a sibling group, in the library's order; the
/// rows whose score changed are added to `mudadas` (when given).
void pontuar_grupo(std::vector<LinhaViva*> membros, std::unordered_set<LinhaViva*>* mudadas) {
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
      if (mudadas) mudadas->insert(l);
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

/// What the queue says of one library row's test: its stored test's text
/// (in `onde` when the copy keeps it packed), or none when the queue has no
/// test of that id or it is no text.
std::optional<std::string_view> spec_na_fila(const banco::Espelho::Leitura& f, std::string_view id,
                                             std::string& onde) {
  const banco::Espelho::Linha* q = f.achar(id);
  if (!q) return std::nullopt;
  const banco::Celula s = q->valor(f.coluna("spec"), onde);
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
      if (v.lidas_antes && v.lidas_antes_em == b.geracao())
        lidas_novas = std::move(v.lidas_antes);
      else
        lidas_novas = std::make_unique<banco::Tabela>(b.ler_todas(v.lidas));
      v.lidas_antes.reset();
      // The shown columns: those of the screen the file has.
      v.mostradas.clear();
      for (const std::string& c : COLUNAS_RESULTADOS)
        if (!calculada(c) && lidas_novas->coluna(c)) v.mostradas.push_back(c);
      novas.reserve(lidas_novas->linhas());
      const ColunasDaViva colunas(v, *lidas_novas);
      v.prestados.clear();
      for (auto& l : linhas_vivas(v, *lidas_novas, colunas, v.prestados)) {
        novas.push_back(l.get());
        v.por_dif[l->grupo_dif].push_back(l.get());
        v.linhas.por(std::move(l));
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
      for (LinhaViva* l : it->second) deles.push_back(b.achar(l->teste()));
      diferencas_do_grupo(it->second, b.ler({"teste", "parametros"}, deles));
    }
  });
  if (!serve) return false;

  // Every row new: while the queue's part and the scores run, which leave
  // the rows' texts and every value the orders read as they are, two
  // threads of their own work out what tells each group's rows apart (put
  // in with the verdicts' reasons) and sort both orders of all the rows
  // (sorting allocates nothing); the verdicts then only split them.
  std::vector<LinhaViva*> por_biblioteca, por_aprovacao;
  std::vector<biblioteca::TextosDeDiferencas> difs;  // by group
  std::vector<std::string_view> dif_das_novas;        // by row of `novas`, their texts in `difs`
  std::exception_ptr falha_ao_ordenar, falha_ao_diferenciar;
  std::jthread ordenando, diferenciando;
  if (de_novo) {
    por_biblioteca = novas;
    por_aprovacao = novas;
    dif_das_novas.resize(novas.size());
    ordenando = std::jthread([&] {
      try {
        ordenar(por_biblioteca, PorBiblioteca());
        ordenar(por_aprovacao, PorAprovacao());
      } catch (...) {
        falha_ao_ordenar = std::current_exception();
      }
    });
    diferenciando = std::jthread([&] {
      try {
        std::unordered_map<const std::string*, std::vector<std::size_t>> por_grupo;
        for (std::size_t i = 0; i < novas.size(); ++i) por_grupo[novas[i]->grupo_dif].push_back(i);
        std::vector<const std::vector<std::size_t>*> grupos;
        for (const auto& [g, linhas] : por_grupo) grupos.push_back(&linhas);
        difs.resize(grupos.size());
        // In two parts at most: each makes many JSON values, and more
        // threads than that on the one heap wait for it more than they gain.
        em_partes_da_viva(
            novas.size(), grupos.size(),
            [&](std::size_t de, std::size_t ate) {
              for (std::size_t q = de; q < ate; ++q) {
                difs[q] = diferencas_de(*lidas_novas, *grupos[q]);
                for (std::size_t k = 0; k < grupos[q]->size(); ++k) dif_das_novas[(*grupos[q])[k]] = difs[q][k];
              }
            },
            2);
      } catch (...) {
        falha_ao_diferenciar = std::current_exception();
      }
    });
  }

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
  // The rows whose pass and dates are asked again: read whole, every row
  // (`novas`, in the library's order); else those read now and those the
  // queue's changes add.
  std::unordered_set<LinhaViva*> medidas;
  if (!de_novo) medidas.insert(novas.begin(), novas.end());
  const auto quantas_medidas = [&] { return de_novo ? novas.size() : medidas.size(); };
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
  // The pass, the walk-forward record and the dates of every row of
  // `medidas`, `spec_de(l, onde)` its stored test. The context keeps what it
  // reads (sheets, plans) as it is asked, so it is asked on this thread only:
  // once per robot and symbol, and for the pass only of a text that may name
  // one. The rows' own reads (their stored test unpacked, its dates) are made
  // in two parts at once: they make texts, and on a read whole other threads
  // work beside them on the one heap.
  auto medir_todas = [&](auto&& spec_de) {
    const std::vector<LinhaViva*> ls = de_novo ? novas : std::vector<LinhaViva*>(medidas.begin(), medidas.end());
    std::unordered_map<const Proprios*, const Json*> wf;
    for (const LinhaViva* l : ls) {
      auto [it, novo] = wf.try_emplace(l->proprios_, nullptr);
      if (novo) it->second = json_guardado(v.ctx->walkforward_de(*l->proprios_->robo, *l->proprios_->simbolo));
    }
    std::mutex trava;
    std::vector<LinhaViva*> com_passe;
    em_partes_da_viva(ls.size(), ls.size(), [&](std::size_t de, std::size_t ate) {
      std::string onde;
      std::vector<LinhaViva*> deles;
      for (std::size_t k = de; k < ate; ++k) {
        LinhaViva* l = ls[k];
        const Proprios& p = *l->proprios_;
        const std::optional<std::string_view> spec = spec_de(l, onde);
        l->datas = com_irmaos(l) ? datas_guardadas(overfit::datas_pedidas(*p.inicio, *p.fim, spec)) : nullptr;
        l->otim.reset();
        if (spec && overfit::pode_ter_passe(*spec)) deles.push_back(l);
        l->wf = wf.find(l->proprios_)->second;
      }
      std::lock_guard<std::mutex> g(trava);
      com_passe.insert(com_passe.end(), deles.begin(), deles.end());
    }, 2);
    std::string onde;
    for (LinhaViva* l : com_passe) {
      const Json otim = v.ctx->otimizacao_de(spec_de(l, onde));
      if (!otim.is_null()) l->otim = std::make_unique<Json>(otim);
    }
    for (const LinhaViva* l : ls) grupos_irmaos.insert(l->irmaos);
  };
  // The rows of a group that came to have siblings: their dates are asked
  // for now. Where every row was just measured, with every group whole,
  // none is left.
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
          std::string antes, depois, aberto;  // stored tests, unpacked
          if (!de_novo && v.fila != 0) {
            const auto m = f.mudancas_desde(v.fila);
            if (!m) {
              v.linhas.todas([&](LinhaViva* l) { medidas.insert(l); });
            } else {
              for (const banco::Espelho::Mudanca& x : *m) {
                const banco::Celula sa = x.antes ? x.antes->valor(c_spec, antes) : banco::Celula{},
                                    sd = x.depois ? x.depois->valor(c_spec, depois) : banco::Celula{};
                if (static_cast<bool>(x.antes) == static_cast<bool>(x.depois) && sa.tipo == sd.tipo &&
                    sa.bytes == sd.bytes)
                  continue;
                if (LinhaViva* l = v.linhas.achar(x.chave)) medidas.insert(l);
              }
            }
          }
          medir_todas([&](const LinhaViva* l, std::string& onde) { return spec_na_fila(f, l->teste(), onde); });
          // Each text is read before the next is asked for.
          if (quantas_medidas() != v.linhas.size())
            datas_que_faltam([&](const LinhaViva* l) { return spec_na_fila(f, l->teste(), aberto); });
        }))
      return false;
  } else {
    medir_todas([](const LinhaViva*, std::string&) { return std::optional<std::string_view>(); });
    if (quantas_medidas() != v.linhas.size())
      datas_que_faltam([](const LinhaViva*) { return std::optional<std::string_view>(); });
  }

  // The scores of every sibling group a row left, joined or changed in.
  // Each group's scores read only its own rows: a few parts of the groups
  // at once.
  std::unordered_set<LinhaViva*> com_nota_nova;
  {
    std::vector<const Resumo*> grupos;
    grupos.reserve(grupos_irmaos.size());
    for (const Resumo& d : grupos_irmaos) grupos.push_back(&d);
    std::mutex trava;
    em_partes_da_viva(quantas_medidas(), grupos.size(), [&](std::size_t de, std::size_t ate) {
      std::unordered_set<LinhaViva*> mudadas;
      for (std::size_t k = de; k < ate; ++k) {
        std::vector<LinhaViva*> deles = irmaos_de(*grupos[k]);
        // Read whole, every row is judged anyway.
        if (!deles.empty()) pontuar_grupo(std::move(deles), de_novo ? nullptr : &mudadas);
      }
      std::lock_guard<std::mutex> g(trava);
      com_nota_nova.merge(mudadas);
    });
  }

  if (ordenando.joinable()) ordenando.join();
  if (diferenciando.joinable()) diferenciando.join();
  if (falha_ao_ordenar) std::rethrow_exception(falha_ao_ordenar);
  if (falha_ao_diferenciar) std::rethrow_exception(falha_ao_diferenciar);

  // The verdicts: of the rows read now, and of the others whose score
  // changed under rules on the score (their columns read again).
  std::vector<LinhaViva*> julgadas = novas;
  {
    std::vector<LinhaViva*> outras;
    if (v.regras_de_overfit && !de_novo) {
      const std::unordered_set<LinhaViva*> lidas(novas.begin(), novas.end());
      for (LinhaViva* l : com_nota_nova)
        if (!lidas.count(l)) outras.push_back(l);
    }
    if (!novas.empty()) julgar_linhas(novas, std::move(*lidas_novas), v.regras, de_novo ? &dif_das_novas : nullptr);
    if (!outras.empty()) {
      bool mesma = true;
      serve = bib.espelho([&](const banco::Espelho::Leitura& b) {
        if (b.geracao() != estado_bib) {
          mesma = false;
          return;
        }
        std::vector<const banco::Espelho::Linha*> deles;
        for (LinhaViva* l : outras) deles.push_back(b.achar(l->teste()));
        julgar_linhas(outras, b.ler(v.lidas, deles), v.regras);
      });
      if (!serve) return false;
      // The library changed meanwhile: all of it is read again.
      if (!mesma) {
        v.biblioteca = 0;
        return atualizar_viva(v, app);
      }
      julgadas.insert(julgadas.end(), outras.begin(), outras.end());
    }
  }
  if (de_novo) {
    // Every row was judged, and so has texts of its own (one the verdicts
    // left out takes them here): the blocks its first ones were borrowed
    // from can go.
    for (std::size_t k = 0; k < novas.size(); ++k)
      if (novas[k]->prestados) novas[k]->mudar(dif_das_novas[k], novas[k]->motivo());
    v.prestados.clear();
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
    // Every row is new: each order is its sorted rows of that verdict.
    for (LinhaViva* l : por_aprovacao)
      if (l->ordem == 1) v.aprovados.push_back(l);
    for (LinhaViva* l : por_biblioteca)
      if (l->ordem > 1) (l->ordem == 3 ? v.reprovados_fora : v.reprovados).push_back(l);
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

/// Appends the record of row `l` with the fields `campos`; `aberto`: where
/// its values are unpacked.
void escrever_viva(std::string& out, const LinhaViva& l, const std::vector<CampoViva>& campos, std::string& aberto) {
  std::size_t de = 0;
  const std::string_view valores = l.valores(aberto);
  for (const CampoViva& c : campos) {
    out += c.antes;
    switch (c.de) {
      case CampoViva::De::valor: {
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
  const std::string texto = escrever_json(r);
  bool nova = true;
  {
    std::lock_guard<std::mutex> g(trava_vivas);
    for (const auto& x : vivas) nova = nova && x->regras_texto != texto;
  }
  // A view made for the first time reads the library's columns of every
  // row: that read runs beside the catch-up, which meanwhile makes the
  // queue's copy (reading a file allocates little, so the two do not wait
  // for the one heap; the library's copy, which allocates, is brought up to
  // date first). A commit between the two leaves it unused.
  const std::vector<std::string> lidas = colunas_dos_resultados(r);
  std::uint64_t antes_em = 0;
  std::unique_ptr<banco::Tabela> antes;
  std::jthread lendo;
  if (nova && Biblioteca(app.arq_biblioteca()).espelho([](const banco::Espelho::Leitura&) {}))
    lendo = std::jthread([&] {
      try {
        Biblioteca(app.arq_biblioteca()).espelho([&](const banco::Espelho::Leitura& b) {
          antes = std::make_unique<banco::Tabela>(b.ler_todas(lidas));
          antes_em = b.geracao();
        });
      } catch (...) {
        // The view's own read meets the failure.
        antes.reset();
      }
    });
  const std::optional<bool> copias = recuperar_pelas_copias(app);
  if (lendo.joinable()) lendo.join();
  if (!copias) return std::nullopt;
  VivaEmUso u{std::unique_lock<std::mutex>(trava_vivas), nullptr};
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
    u.v->lidas_antes_em = antes_em;
    u.v->lidas_antes = std::move(antes);
    u.v->lidas = lidas;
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
      const std::size_t n = aprovados ? v.aprovados.size() : v.reprovados.size() + v.reprovados_fora.size();
      auto linha = [&](std::size_t k) {
        if (aprovados) return v.aprovados[k];
        return k < v.reprovados.size() ? v.reprovados[k] : v.reprovados_fora[k - v.reprovados.size()];
      };
      // A long list in a few parts at once (writing a row allocates
      // nothing): the first part straight into the reply, the others each
      // into a text of its own, put after it in their order.
      std::mutex trava;
      std::map<std::size_t, std::string> depois;
      em_partes_da_viva(v.linhas.size(), n, [&](std::size_t de, std::size_t ate) {
        std::string parte;
        std::string& s = de == 0 ? out : parte;
        if (de != 0) s.reserve((ate - de) * 640);
        std::string aberto;
        for (std::size_t k = de; k < ate; ++k) {
          if (k != 0) s += ", ";
          escrever_viva(s, *linha(k), campos, aberto);
        }
        if (de == 0) return;
        std::lock_guard<std::mutex> g(trava);
        depois.emplace(de, std::move(parte));
      });
      for (const auto& [de, parte] : depois) out += parte;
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

Json App::_melhores_aprovados(bool um_por_robo) const {
  Json r = Json::array();
  std::set<std::string> robos;  // those taken, with `um_por_robo`
  if (auto u = viva_em_uso(*this, regras())) {
    const std::vector<CampoViva> campos = campos_da_viva(*u->v, true, false);
    // Where the robot's value is among a row's shown values (kept in the
    // order of the shown columns): a row of a robot already taken is told by
    // it alone, unread.
    std::optional<std::size_t> pos_robo;
    const std::vector<std::string>& mostradas = u->v->mostradas;
    if (auto it = std::find(mostradas.begin(), mostradas.end(), "robo"); it != mostradas.end())
      pos_robo = static_cast<std::size_t>(it - mostradas.begin());
    std::string texto, aberto;
    for (const LinhaViva* l : u->v->aprovados) {
      if (!l->melhor) continue;
      if (um_por_robo) {
        Json so_o_robo = Json::object();
        if (pos_robo) {
          const std::string_view valores = l->valores(aberto);
          std::size_t de = 0;
          for (std::size_t i = 0; i < *pos_robo; ++i) de = valores.find('\0', de) + 1;
          so_o_robo["robo"] = ler_json(valores.substr(de, valores.find('\0', de) - de));
        }
        if (!robos.insert(corvath::robo_da_sugestao(so_o_robo)).second) continue;
      }
      texto.clear();
      escrever_viva(texto, *l, campos, aberto);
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
    Json linha = ler_json(texto);
    if (um_por_robo && !robos.insert(corvath::robo_da_sugestao(linha)).second) continue;
    r.push_back(std::move(linha));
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

}  // namespace quorvex::tela
