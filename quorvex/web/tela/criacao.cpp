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

namespace quorvex::tela {

namespace fs = std::filesystem;
namespace pf = quorvex::plataforma;

double App::tempo_compilar_s = robos::TEMPO_COMPILAR_S;

namespace {

const registro::Registro log("quorvex.tela");

const char* const MSG_BATERIA = "nome da bateria: use so letras, numeros, _ ou - (ate 40)";
const char* const MSG_WF_EXISTE = "ja existe um walk-forward com esse nome de bateria; escolha outro nome";
const char* const MSG_CORROMPIDO = "arquivo corrompido no envio";

/// A path named by the settings, under the program folder when relative.
fs::path caminho_de(const fs::path& raiz, const std::string& rel) {
  fs::path p = pf::caminho_utf8(rel);
  return p.is_absolute() ? p : raiz / p;
}

/// Whether something is at `p`; a path the system cannot tell about counts
/// as absent.
bool existe(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool arquivo_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

/// A request value's truth: everything but null, false, zero, the empty
/// text, list or mapping.
bool verdade(const Json& v) { return !acoes::vazio(v); }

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

/// The member `k` of an object, null when absent (or not an object).
const Json& membro(const Json& o, std::string_view k) {
  static const Json nulo;
  if (!o.is_object()) return nulo;
  auto it = o.find(k);
  return it == o.end() ? nulo : *it;
}

Json objeto() { return Json::object(); }

fs::path arq_fila(const App& app) { return caminho_de(app.raiz, app.cfg()->fila); }

bool tem_fila(const App& app) { return existe(arq_fila(app)); }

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

/// A JSON file under the program folder; null when missing, unreadable or
/// not JSON (as the setup screens read agente.json).
Json json_arq(const App& app, const std::string& rel) {
  try {
    return ler_json_arquivo(app.raiz / pf::caminho_utf8(rel), true);
  } catch (const Erro&) {
    return nullptr;
  }
}

// ---------------------------------------------------------------------------

/// The start tests of the queue; none without a queue file (none is made).
std::vector<Json> bases_da_fila(const App& app) {
  if (!tem_fila(app)) return {};
  return acoes::bases(*app._fila());
}

/// A short unique text for temporary names of this process.
std::string unico() {
  static std::atomic<std::uint64_t> n{0};
  static const std::uint64_t semente = [] {
    std::random_device d;
    return (static_cast<std::uint64_t>(d()) << 32) ^ d();
  }();
  const std::uint64_t v = semente ^ (++n * 0x9E3779B97F4A7C15ull);
  static const char* hex = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 0; i < 16; ++i) s[static_cast<size_t>(i)] = hex[(v >> (4 * i)) & 0xF];
  return s;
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

/// Whether `t` is whole standard base64: groups of four characters of the
/// alphabet, "=" only as the fill of the last group.
bool base64_estrito(std::string_view t) {
  if (t.size() % 4 != 0) return false;
  size_t fim = t.size();
  if (fim >= 1 && t[fim - 1] == '=') --fim;
  if (fim >= 1 && fim + 1 == t.size() && t[fim - 1] == '=') --fim;
  for (size_t i = 0; i < fim; ++i) {
    const char c = t[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

/// Two numbers compared by value (integers exactly, anything else as reals).
bool menor(const Json& a, const Json& b) {
  auto ia = inteiro_json(a), ib = inteiro_json(b);
  if (ia && ib) {
    if (ia->negativo != ib->negativo) return ia->negativo;
    return ia->negativo ? ia->modulo > ib->modulo : ia->modulo < ib->modulo;
  }
  return como_double(a) < como_double(b);
}

/// Counts of values, first met first: the most frequent value, the one met
/// first among equals. Numbers count by value (1000 and 1000.0 are one
/// value), texts by their text.
class Contador {
 public:
  void somar(const Json& v) {
    const std::string k = chave(v);
    auto it = pos_.find(k);
    if (it == pos_.end()) {
      pos_.emplace(k, itens_.size());
      itens_.push_back({v, 1});
    } else {
      ++itens_[it->second].second;
    }
  }
  bool vazio() const { return itens_.empty(); }
  const Json& mais_comum() const {
    size_t melhor = 0;
    for (size_t i = 1; i < itens_.size(); ++i)
      if (itens_[i].second > itens_[melhor].second) melhor = i;
    return itens_[melhor].first;
  }
  const std::vector<std::pair<Json, std::int64_t>>& itens() const { return itens_; }

 private:
  static std::string chave(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? "b1" : "b0";
    if (auto i = inteiro_json(v)) return "n" + texto_float(como_double(v)) + "|" + i->texto();
    if (v.is_number()) {
      const double d = v.get<double>();
      // An integral real is the same value as the integer of that value.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18)
        return "n" + texto_float(d) + "|" + std::to_string(static_cast<std::int64_t>(d));
      return "n" + texto_float(d);
    }
    if (v.is_string()) return "s" + v.get<std::string>();
    if (v.is_null()) return "z";
    return "j" + escrever_json(v, {.so_ascii = false});
  }
  std::vector<std::pair<Json, std::int64_t>> itens_;
  std::unordered_map<std::string, size_t> pos_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Novo teste screen and start-test inputs

Json App::novo() const {
  std::vector<Json> bs;
  std::unique_ptr<Fila> f;
  if (tem_fila(*this)) {
    f = _fila();
    bs = acoes::bases(*f);
  }
  Json lista = Json::array();
  for (const Json& b : bs) {
    Json e = objeto();
    e["id"] = membro(b, "id");
    e["rotulo"] = membro(b, "rotulo");
    e["robo"] = membro(b, "robo");
    e["bateria"] = membro(b, "bateria");
    e["spec"] = membro(b, "spec");
    lista.push_back(std::move(e));
  }
  Json r = objeto();
  r["bases"] = std::move(lista);
  r["modelos"] = modelos();
  r["agente"] = agente();
  r["conhecidos"] = bs.empty() ? objeto() : acoes::parametros_conhecidos(*f);
  return r;
}

std::string App::novo_json() const {
  const OpcoesJson opcoes{.so_ascii = false, .estrito = true};
  // The start tests are written from the copy's rows inside its use; the
  // agent's state, read after, goes in last.
  std::string out;
  std::optional<Json> conhecidos;
  bool serve = true, vazia = true;
  if (tem_fila(*this)) {
    auto f = _fila();
    serve = f->espelho([&](const banco::Espelho::Leitura& l) {
      const auto bs = acoes::bases(l);
      if (!bs) return;
      vazia = (*bs)->empty();
      if (!vazia) {
        conhecidos = acoes::parametros_conhecidos(l);
        if (!conhecidos) return;
      }
      out.reserve((*bs)->size() * 448 + 1024);
      out += "{\"bases\": [";
      for (size_t k = 0; k < (*bs)->size(); ++k) {
        if (k) out += ", ";
        acoes::escrever_base(out, *(**bs)[k], l);
      }
      out += ']';
    });
    // Whatever the copy cannot tell is read the other way, which raises its
    // own failures.
    if (!serve || out.empty()) return escrever_json(novo(), opcoes);
  } else {
    out = "{\"bases\": []";
  }
  out += ", \"modelos\": ";
  anexar_json(out, modelos(), opcoes);
  out += ", \"agente\": ";
  anexar_json(out, agente(), opcoes);
  out += ", \"conhecidos\": ";
  anexar_json(out, vazia ? objeto() : *conhecidos, opcoes);
  out += '}';
  return out;
}

Json App::_entradas(const Json& base) const { return _entradas_de({base}).front(); }

std::vector<Json> App::_entradas_de(const std::vector<Json>& bases) const {
  // The key and report of every entry; a report that is not there refuses
  // the whole call before anything is read.
  struct Alvo {
    std::string chave;
    fs::path relatorio;
    std::string robo;
  };
  std::vector<Alvo> alvos;
  alvos.reserve(bases.size());
  for (const Json& b : bases) {
    const std::string caminho = texto_ou_vazio(membro(b, "relatorio"));
    const std::string robo = texto(membro(b, "robo"));
    const fs::path arq = caminho.empty() ? fs::path() : caminho_de(raiz, caminho);
    const auto quando = caminho.empty() ? std::nullopt : pf::modificado_em(arq);
    if (!quando) throw ErroDoPedido("o relatorio do teste de partida de " + robo + " nao existe mais");
    alvos.push_back({caminho + "|" + std::to_string(static_cast<std::int64_t>(arredondar_inteiro(*quando))), arq, robo});
  }

  const fs::path arq_cache = raiz / "dados" / "entradas_cache.json";
  std::vector<std::optional<Json>> achados(alvos.size());
  {
    std::lock_guard<std::mutex> t(_trava_entradas);
    if (_cache_entradas.empty() && existe(arq_cache)) {
      try {
        const Json c = ler_json_arquivo(arq_cache, true);
        // A file that holds some other JSON value is as good as none.
        if (c.is_object())
          for (auto it = c.begin(); it != c.end(); ++it) _cache_entradas[it.key()] = it.value();
      } catch (const std::exception&) {
      }
    }
    for (size_t i = 0; i < alvos.size(); ++i) {
      auto it = _cache_entradas.find(alvos[i].chave);
      if (it != _cache_entradas.end()) achados[i] = it->second;
    }
  }

  // The reports not in the cache, each read once, without the lock.
  std::vector<std::pair<std::string, Json>> lidos;
  std::unordered_map<std::string, size_t> lido_em;
  std::optional<std::string> falha;
  for (size_t i = 0; i < alvos.size() && !falha; ++i) {
    if (achados[i]) continue;
    auto ja = lido_em.find(alvos[i].chave);
    if (ja != lido_em.end()) {
      achados[i] = lidos[ja->second].second;
      continue;
    }
    try {
      Json e = acoes::entradas(alvos[i].relatorio);
      achados[i] = e;
      lido_em.emplace(alvos[i].chave, lidos.size());
      lidos.emplace_back(alvos[i].chave, std::move(e));
    } catch (const std::exception& e) {
      falha = "nao consegui ler os parametros de " + alvos[i].robo + ": " + e.what();
    }
  }

  // What was read goes into the cache and its file, once for the call.
  if (!lidos.empty()) {
    std::lock_guard<std::mutex> t(_trava_entradas);
    for (auto& [k, v] : lidos) _cache_entradas[k] = std::move(v);
    try {
      Json tudo = objeto();
      for (const auto& [k, v] : _cache_entradas) tudo[k] = v;
      pf::gravar_atomico(arq_cache, escrever_json(tudo, {.so_ascii = false}));
    } catch (const std::exception&) {
      // The entries stay in memory; the file is written again next time.
    }
  }
  if (falha) throw ErroDoPedido(*falha);

  std::vector<Json> r;
  r.reserve(achados.size());
  for (auto& a : achados) r.push_back(std::move(*a));
  return r;
}

Json App::novo_entradas(const std::string& base_id) const {
  for (const Json& b : bases_da_fila(*this)) {
    if (membro(b, "id") != base_id) continue;
    const Json ent = _entradas(b);
    Json tecnicos = Json::array(), saidas = Json::array();
    for (auto it = ent.begin(); it != ent.end(); ++it) {
      if (acoes::eh_tecnico(Json(it.key()))) tecnicos.push_back(it.key());
      if (etapas::eh_saida(it.key())) saidas.push_back(it.key());
    }
    Json r = objeto();
    r["entradas"] = ent;
    r["estrategia"] = acoes::estrategia(ent);
    r["tecnicos"] = std::move(tecnicos);
    r["saidas"] = std::move(saidas);
    return r;
  }
  throw ErroDoPedido("escolha o teste de partida");
}

// ---------------------------------------------------------------------------
// Many-robots battery screen and preview

std::vector<Json> App::_bases_da_bateria(const std::string& bateria) const {
  std::vector<Json> kept;
  std::vector<double> fins;
  std::unordered_map<std::string, size_t> pos;
  for (Json& b : bases_da_fila(*this)) {
    const Json& bt = membro(b, "bateria");
    if (!bt.is_string() || bt.get_ref<const std::string&>() != bateria) continue;
    const std::string robo = minusculas(texto(membro(membro(b, "spec"), "robo")));
    const Json& f = membro(b, "fim_teste");
    const double fim = f.is_number() ? como_double(f) : 0.0;
    auto it = pos.find(robo);
    if (it == pos.end()) {
      pos.emplace(robo, kept.size());
      kept.push_back(std::move(b));
      fins.push_back(fim);
    } else if (fim > fins[it->second]) {
      kept[it->second] = std::move(b);
      fins[it->second] = fim;
    }
  }
  if (kept.empty()) throw ErroDoPedido("essa bateria nao tem testes simples feitos");
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Json& a, const Json& b) { return texto(membro(a, "robo")) < texto(membro(b, "robo")); });
  return kept;
}

Json App::novo_varios(const std::string& bateria) const {
  const std::vector<Json> bs = _bases_da_bateria(bateria);
  const std::vector<Json> ents = _entradas_de(bs);

  std::vector<std::vector<std::string>> estrategias;
  std::set<std::string> de_alguma;
  std::map<std::string, size_t> numericas;  // input -> robots where it is a number
  for (const Json& e : ents) {
    estrategias.push_back(acoes::estrategia(e));
    de_alguma.insert(estrategias.back().begin(), estrategias.back().end());
    for (auto it = e.begin(); it != e.end(); ++it)
      if (it->is_number()) ++numericas[it.key()];
  }

  Json comuns = Json::array();
  const Json& primeiro = ents.front();
  for (auto it = primeiro.begin(); it != primeiro.end(); ++it) {
    const std::string& nome = it.key();
    auto n = numericas.find(nome);
    if (n == numericas.end() || n->second != ents.size()) continue;
    if (acoes::eh_tecnico(Json(nome)) || de_alguma.count(nome)) continue;
    Json mn = ents.front()[nome], mx = mn;
    bool inteiro = true;
    for (const Json& e : ents) {
      const Json& v = e[nome];
      if (menor(v, mn)) mn = v;
      if (menor(mx, v)) mx = v;
      if (!v.is_number_integer()) inteiro = false;
    }
    Json c = objeto();
    c["nome"] = nome;
    c["min"] = mn;
    c["max"] = mx;
    c["inteiro"] = inteiro;
    c["saida"] = etapas::eh_saida(nome);
    comuns.push_back(std::move(c));
  }

  Json lista = Json::array();
  for (size_t i = 0; i < bs.size(); ++i) {
    Json saidas = Json::array();
    for (const std::string& n : estrategias[i])
      if (etapas::eh_saida(n)) saidas.push_back(n);
    Json r = objeto();
    r["id"] = membro(bs[i], "id");
    r["robo"] = membro(bs[i], "robo");
    r["estrategia"] = estrategias[i];
    r["saidas"] = std::move(saidas);
    lista.push_back(std::move(r));
  }
  Json r = objeto();
  r["robos"] = std::move(lista);
  r["comuns"] = std::move(comuns);
  r["spec"] = membro(bs.front(), "spec");
  return r;
}

acoes::MontagemVarios App::_montar_varios(const Json& corpo) const {
  if (!corpo.is_object()) throw ErroDoPedido("pedido invalido");
  const std::vector<Json> bs = _bases_da_bateria(texto_ou_vazio(membro(corpo, "bateria_base")));
  const std::vector<Json> ents = _entradas_de(bs);
  Json por_id = objeto();
  for (size_t i = 0; i < bs.size(); ++i) por_id[texto(membro(bs[i], "id"))] = ents[i];
  const Json& pedido = membro(corpo, "pedido");
  try {
    acoes::MontagemVarios m = acoes::montar_varios(bs, por_id, verdade(pedido) ? pedido : objeto());
    sem_robos_atras_de_link(*this, m.testes);
    return m;
  } catch (const acoes::ErroDeAcao& e) {
    throw ErroDoPedido(e.what());
  }
}

Json App::novo_varios_previa(const Json& corpo) const {
  const acoes::MontagemVarios m = _montar_varios(corpo);
  Json por_robo = Json::array();
  for (const acoes::PorRobo& p : m.por_robo) por_robo.push_back(p.json());
  Json r = objeto();
  r["testes"] = m.testes.size();
  r["por_robo"] = std::move(por_robo);
  r["combinacoes_max"] = m.combinacoes_max.json();
  r["partes"] = m.partes;
  r["n_etapas"] = m.n_etapas;
  return r;
}

// ---------------------------------------------------------------------------
// Many-robots submission and next step by hand

Json App::novo_varios_enviar(const Json& corpo) const {
  const acoes::MontagemVarios m = _montar_varios(corpo);
  std::optional<fs::path> plano;
  if (m.partes) {
    try {
      plano = etapas::salvar_plano_v2(raiz, m.bateria, m.plano, m.testes.front().otimizacao);
    } catch (const etapas::ErroEtapa& e) {
      throw ErroDoPedido(e.what());
    }
  }
  std::string descricao = "otimizacao de varios robos";
  if (m.partes) descricao += " em etapas: etapa 1 de " + std::to_string(m.n_etapas);
  std::int64_t novos = 0;
  std::vector<Json> antes;
  try {
    const std::unique_ptr<Fila> fila = _fila();
    antes = ja_na_fila(*fila, m.testes);
    novos = fila->adicionar(m.bateria, m.testes, descricao);
  } catch (...) {
    // A plan whose tests never entered the queue would refuse every retry
    // under its name.
    if (plano) remover_sem_falha(*plano);
    throw;
  }
  Json r = objeto();
  r["bateria"] = m.bateria;
  r["testes"] = m.testes.size();
  r["novos"] = novos;
  r["n_etapas"] = m.partes ? m.n_etapas : 0;
  r["existentes"] = _existentes(m.testes, antes);
  return r;
}

std::set<std::string> App::_aprovados_ids(const std::string& bateria) const {
  const TabelaBiblioteca df = _biblioteca();
  std::set<std::string> r;
  if (df.linhas.empty()) return r;
  TabelaBiblioteca da_bateria;
  da_bateria.colunas = df.colunas;
  for (const Json& l : df.linhas) {
    const Json& b = membro(l, "bateria");
    if (!b.is_null() && texto(b) == bateria) da_bateria.linhas.push_back(l);
  }
  if (da_bateria.linhas.empty()) return r;
  const biblioteca::ResultadoFiltro f = biblioteca::filtrar_tudo(da_bateria, regras());
  for (const Json& l : f.aprovados.linhas) r.insert(texto(membro(l, "teste")));
  return r;
}

Json App::etapa2_agora(const Json& bateria) const {
  if (!bateria.is_string()) throw ErroDoPedido("diga qual bateria");
  const std::string b = bateria.get<std::string>();

  if (const auto plano = etapas::ler_plano(raiz, b)) {
    if (verdade(membro(*plano, "etapa2_criada")))
      throw ErroDoPedido("a 2a etapa ja foi para a fila (bateria " + texto(membro(*plano, "bateria2")) + ")");
    auto r = etapas::ao_fim(*_fila(), raiz, b);
    if (!r) throw ErroDoPedido("a 1a etapa ainda nao terminou");
    return *r;
  }

  if (!etapas::achar_v2(raiz, b).plano) throw ErroDoPedido("essa bateria nao faz parte de uma otimizacao em etapas");
  // The settings file as it is now: the trader may have switched the
  // closing real-ticks battery off since the screen started.
  bool ticks = cfg()->ticks_automatico;
  const Json agora = json_arq(*this, "agente.json");
  if (agora.is_object() && agora.contains("ticks_automatico")) ticks = verdade(agora["ticks_automatico"]);
  const etapas::Aprovados aprovados = [this](const std::string& x) {
    const std::set<std::string> s = _aprovados_ids(x);
    return std::vector<std::string>(s.begin(), s.end());
  };
  auto r = etapas::avancar(*_fila(), raiz, b, aprovados, ticks);
  if (!r) throw ErroDoPedido("ainda nao terminou, ou o proximo passo ja foi dado");
  return *r;
}

// ---------------------------------------------------------------------------
// Single-robot request preview and submission

std::pair<Json, acoes::Montagem> App::_montar(const Json& corpo) const {
  if (!corpo.is_object()) throw ErroDoPedido("pedido invalido");
  const Json& base = membro(corpo, "base");
  for (Json& b : bases_da_fila(*this)) {
    if (membro(b, "id") != base) continue;
    const Json& pedido = membro(corpo, "pedido");
    try {
      acoes::Montagem m = acoes::montar_novo(membro(b, "spec"), verdade(pedido) ? pedido : objeto());
      sem_robos_atras_de_link(*this, m.testes);
      return {std::move(b), std::move(m)};
    } catch (const acoes::ErroDeAcao& e) {
      throw ErroDoPedido(e.what());
    }
  }
  throw ErroDoPedido("escolha o teste de partida");
}

Json App::novo_previa(const Json& corpo) const {
  const acoes::Montagem m = _montar(corpo).second;
  std::int64_t otimizacoes = 0;
  for (const TesteMT5& t : m.testes)
    if (t.otimizacao != 0) ++otimizacoes;
  Json etapas_ = nullptr;
  if (m.etapas_resumo) {
    etapas_ = Json::array();
    for (const acoes::ResumoEtapa& e : *m.etapas_resumo) etapas_.push_back(e.json());
  }
  Json r = objeto();
  r["testes"] = m.testes.size();
  r["combinacoes"] = m.combinacoes.json();
  r["otimizacoes"] = otimizacoes;
  r["janelas"] = m.plano ? m.plano->janelas.size() : 0;
  r["sugerir_genetica"] = m.combinacoes > acoes::Contagem(static_cast<std::uint64_t>(acoes::LIMITE_GRADE));
  r["etapas"] = std::move(etapas_);
  return r;
}

Json App::novo_enviar(const Json& corpo) const {
  const acoes::Montagem m = _montar(corpo).second;
  const fs::path pasta_wf = raiz / "dados" / "walkforward";
  const fs::path arq_wf = pasta_wf / pf::caminho_utf8(m.bateria + ".json");
  if (m.plano && existe(arq_wf)) throw ErroDoPedido(MSG_WF_EXISTE);

  const bool em_etapas = m.etapas && !m.etapas->empty();
  std::optional<fs::path> plano_etapas;
  if (em_etapas) {
    Json robos = objeto();
    robos[m.testes.front().robo] = *m.etapas;
    try {
      plano_etapas = etapas::salvar_plano_v2(raiz, m.bateria, robos, m.testes.front().otimizacao);
    } catch (const etapas::ErroEtapa& e) {
      throw ErroDoPedido(e.what());
    }
  }

  // The walk-forward plan takes its name before any test is queued, in one
  // step that never replaces a plan written meanwhile: of two submissions
  // of one new name, the second is refused.
  bool plano_wf = false;
  if (m.plano) {
    pf::criar_pastas(pasta_wf);
    const fs::path novo = pasta_wf / pf::caminho_utf8("." + m.bateria + "." + unico() + ".novo");
    try {
      m.plano->salvar(novo);
      pf::mover(novo, arq_wf);
    } catch (const ErroSO& e) {
      remover_sem_falha(novo);
      if (e.codigo() == EEXIST) throw ErroDoPedido(MSG_WF_EXISTE);
      throw;
    } catch (...) {
      remover_sem_falha(novo);
      throw;
    }
    plano_wf = true;
  }

  std::int64_t novos = 0;
  std::vector<Json> antes;
  try {
    // The plan's new name on the disk before its tests are queued (the move
    // alone may wait in the file system's journal).
    if (plano_wf) pf::sincronizar_pasta(pasta_wf);
    const std::string descricao =
        em_etapas ? "otimizacao em etapas: etapa 1 de " + std::to_string(m.etapas->size()) : std::string();
    const std::unique_ptr<Fila> fila = _fila();
    antes = ja_na_fila(*fila, m.testes);
    novos = fila->adicionar(m.bateria, m.testes, descricao);
  } catch (...) {
    // A plan whose tests never entered the queue would refuse every retry
    // under its name.
    if (plano_etapas) remover_sem_falha(*plano_etapas);
    if (plano_wf) remover_sem_falha(arq_wf);
    throw;
  }
  Json r = objeto();
  r["bateria"] = m.bateria;
  r["novos"] = novos;
  r["testes"] = m.testes.size();
  r["etapas"] = em_etapas ? m.etapas->size() : 0;
  r["existentes"] = _existentes(m.testes, antes);
  return r;
}

// ---------------------------------------------------------------------------
// Robot library screen

Json App::robos() const {
  const robos::Terminais ts = terminais_de(*this);
  const std::vector<robos::Robo> lista = robos::listar(ts);

  // Library rows by robot path in lower case: how many, and the best Ret/DD.
  struct Soma {
    std::int64_t testes = 0;
    std::optional<double> melhor;
  };
  std::unordered_map<std::string, Soma> soma;
  {
    const TabelaBiblioteca df = _biblioteca();
    for (const Json& l : df.linhas) {
      Soma& s = soma[minusculas(acoes::texto_de(membro(l, "robo")))];
      ++s.testes;
      if (auto v = biblioteca::numero(membro(l, "ret_dd")))
        if (!s.melhor || *v > *s.melhor) s.melhor = *v;
    }
  }

  const Json registro = parametros().tudo();
  static const char* const CAMPOS_SQX[] = {"simbolo", "periodo", "inicio", "fim"};
  std::map<std::string, Contador> cabecalhos;
  Json robos_ = Json::array();
  for (const robos::Robo& r : lista) {
    Json j = r.json();
    const std::string chave = minusculas(r.rel);
    auto s = soma.find(chave);
    j["data"] = _limpo(j["data"]);
    j["testes"] = s == soma.end() ? 0 : s->second.testes;
    j["melhor_ret_dd"] = s == soma.end() || !s->second.melhor ? Json(nullptr) : _limpo(*s->second.melhor);
    const Json& entrada = membro(registro, chave);
    j["tem_parametros"] = registro.is_object() && registro.contains(chave);
    const Json& sqx = membro(entrada, "sqx");
    if (sqx.is_object())
      for (const char* k : CAMPOS_SQX)
        if (verdade(membro(sqx, k))) cabecalhos[k].somar(sqx[k]);
    robos_.push_back(std::move(j));
  }

  static const char* const CAMPOS[] = {"simbolo", "periodo", "inicio", "fim", "modelo", "deposito", "alavancagem"};
  std::map<std::string, Contador> na_fila;
  if (tem_fila(*this)) {
    for (const Json& t : _fila()->testes()) {
      const Json spec = ler_json(texto(membro(t, "spec")));
      if (!spec.is_object()) throw ErroJSON("o teste " + texto(membro(t, "id")) + " guardado na fila nao e um objeto JSON");
      for (const char* k : CAMPOS) na_fila[k].somar(membro(spec, k));
    }
  }

  std::vector<std::pair<std::string, Json>> simbolos;
  for (const auto& [v, n] : na_fila["simbolo"].itens())
    if (verdade(v)) simbolos.emplace_back(texto(v), v);
  std::stable_sort(simbolos.begin(), simbolos.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json simbolos_ = Json::array();
  for (auto& [t, v] : simbolos) simbolos_.push_back(v);

  Json padrao = objeto();
  padrao["simbolo"] = "";
  padrao["periodo"] = "H1";
  padrao["inicio"] = "2019.01.01";
  padrao["fim"] = "2026.01.01";
  padrao["modelo"] = 1;
  padrao["deposito"] = 1000.0;
  padrao["alavancagem"] = 100;
  for (const char* k : CAMPOS) {
    // The tick model is never learnt: a first test is a quick one.
    if (std::string_view(k) != "modelo" && !na_fila[k].vazio())
      padrao[k] = na_fila[k].mais_comum();
    else if (!cabecalhos[k].vazio())
      padrao[k] = cabecalhos[k].mais_comum();
  }

  Json pastas = Json::array();
  for (const robos::Pasta& p : robos::pastas(lista, static_cast<int>(ts.size()))) pastas.push_back(p.json());
  Json periodos = Json::array();
  for (const char* p : PERIODOS) periodos.push_back(p);
  Json lixeira = Json::array();
  for (const robos::Lote& l : robos::lixeira(ts)) lixeira.push_back(l.json());

  Json r = objeto();
  r["n_terminais"] = ts.size();
  r["pastas"] = std::move(pastas);
  r["robos"] = std::move(robos_);
  r["simbolos"] = std::move(simbolos_);
  r["padrao"] = std::move(padrao);
  r["periodos"] = std::move(periodos);
  r["modelos"] = modelos();
  r["pasta_novos"] = robos::PASTA_NOVOS;
  r["lixeira"] = std::move(lixeira);
  // Opening the queue creates its file: without one there is no history.
  r["seg_por_dia"] = tem_fila(*this) ? acoes::segundos_por_dia(*_fila()) : objeto();
  return r;
}

// ---------------------------------------------------------------------------
// Robot upload, compilation and kept sources

std::string App::_bytes(const Json& b64) {
  if (!verdade(b64)) return {};
  const std::string outro = b64.is_string() ? std::string() : texto(b64);
  const std::string& t = b64.is_string() ? b64.get_ref<const std::string&>() : outro;
  if (!base64_estrito(t)) throw ErroDoPedido(MSG_CORROMPIDO);
  try {
    return de_base64(t);
  } catch (const ErroValor&) {
    throw ErroDoPedido(MSG_CORROMPIDO);
  }
}

parametros_mq5::Registro App::parametros() const {
  return parametros_mq5::Registro(raiz / "dados" / "robos_parametros.json");
}

fs::path App::_arq_fonte(const std::string& rel) const {
  const std::string r = robos::caminho_seguro(rel, ".ex5");
  return pf::caminho_windows(pasta_fontes(), r.substr(0, r.size() - 4) + ".mq5");
}

void App::_guardar_fonte(const std::string& rel, const std::string& codigo) const {
  try {
    const fs::path arq = _arq_fonte(rel);
    pf::criar_pastas(arq.parent_path());
    pf::gravar_arquivo(arq, codigo);
  } catch (const std::exception& e) {
    log.erro("nao consegui guardar o codigo de " + rel + ": " + e.what());
  }
}

void App::_guardar_parametros(const std::string& rel, const std::string& fonte, const std::string& codigo) const {
  try {
    parametros().guardar(rel, fonte, parametros_mq5::ler(codigo));
  } catch (const std::exception& e) {
    log.erro("nao consegui ler os parametros de " + fonte + ": " + e.what());
  }
}

Json App::robos_enviar(const Json& corpo) const {
  const Json& arquivos = membro(corpo, "arquivos");
  if (!arquivos.is_array() || arquivos.empty() || arquivos.size() > 50)
    throw ErroDoPedido("envie de 1 a 50 arquivos .ex5 ou .mq5");
  const robos::Terminais ts = terminais_de(*this);
  if (ts.empty()) throw ErroDoPedido("nenhum MT5 de teste configurado");
  const Json& pasta_v = membro(corpo, "pasta");
  const std::string pasta = aparar(verdade(pasta_v) ? texto(pasta_v) : std::string(robos::PASTA_NOVOS));
  const bool substituir = verdade(membro(corpo, "substituir"));

  Json instalados = Json::array(), erros = Json::array(), pulados = Json::array();
  std::int64_t compilados = 0, sem_log_sqx = 0;
  for (const Json& item : arquivos) {
    std::string nome = item.is_object() ? texto_ou_vazio(membro(item, "nome")) : std::string();
    try {
      const size_t ponto = nome.rfind('.');
      const std::string ext = ponto == std::string::npos ? std::string() : minusculas_ascii(nome.substr(ponto + 1));
      if (ext != "ex5" && ext != "mq5")
        throw ErroRobo((nome.empty() ? std::string("?") : nome) + ": so arquivos .ex5 (compilado) ou .mq5 (codigo)");
      // One file's bytes at a time: a body may carry 50 robots.
      const std::string conteudo = _bytes(membro(item, "conteudo"));
      if (ext == "ex5") {
        instalados.push_back(robos::instalar(ts, nome, conteudo, pasta, substituir));
        continue;
      }
      const std::string fonte = nome;
      const std::string radical = nome.substr(0, nome.size() - 4);
      if (auto ja = robos::ja_instalado(ts, pasta, radical + ".ex5"); ja && !substituir) {
        pulados.push_back(*ja);
        _guardar_parametros(*ja, fonte, conteudo);
        _guardar_fonte(*ja, conteudo);
        continue;
      }
      const auto [copia, mudou] = robos::desligar_log_sqx(conteudo);
      const std::string ex5 = robos::compilar(ts.front(), nome, copia, tempo_compilar_s);
      nome = radical + ".ex5";
      ++compilados;
      if (mudou) ++sem_log_sqx;
      const std::string rel = robos::instalar(ts, nome, ex5, pasta, substituir);
      _guardar_parametros(rel, fonte, conteudo);
      _guardar_fonte(rel, conteudo);
      instalados.push_back(rel);
    } catch (const ErroRobo& e) {
      erros.push_back(Json{{"nome", nome}, {"erro", e.what()}});
    } catch (const ErroDoPedido& e) {
      erros.push_back(Json{{"nome", nome}, {"erro", e.what()}});
    }
  }
  Json r = objeto();
  r["instalados"] = std::move(instalados);
  r["erros"] = std::move(erros);
  r["compilados"] = compilados;
  r["pulados"] = std::move(pulados);
  r["terminais"] = ts.size();
  r["sem_log_sqx"] = sem_log_sqx;
  return r;
}

// ---------------------------------------------------------------------------
// Recompilation and robot inputs registry services

namespace {

/// The robot paths of every kept source under `pasta`: each ".mq5" file at
/// any depth, in path order without letter case, as its path relative to
/// the folder with "\" between the parts and ".ex5" for its extension.
Json fontes_guardadas(const fs::path& pasta) {
  std::vector<std::pair<std::vector<std::string>, std::string>> achadas;
  std::error_code ec;
  if (!fs::is_directory(pasta, ec)) return Json::array();
  for (auto it = fs::recursive_directory_iterator(pasta, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    // A name that is no UTF-8, here or in a folder above, names no robot.
    const std::optional<std::string> rel = pf::texto_utf8_valido(it->path().lexically_relative(pasta));
    if (!rel) continue;
    const std::string nome = pf::texto_utf8(it->path().filename());
    if (!termina_sem_caixa(nome, ".mq5")) continue;
    std::vector<std::string> partes, chave;
    for (const fs::path& p : it->path().lexically_relative(pasta)) partes.push_back(pf::texto_utf8(p));
    for (const std::string& p : partes) chave.push_back(minusculas(p));
    partes.back() = partes.back().substr(0, partes.back().size() - 4) + ".ex5";
    achadas.emplace_back(std::move(chave), juntar(partes, "\\"));
  }
  std::stable_sort(achadas.begin(), achadas.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json r = Json::array();
  for (auto& [k, rel] : achadas) r.push_back(rel);
  return r;
}

}  // namespace

Json App::robos_recompilar(const Json& rels) const {
  const Json lista = rels.is_string() && rels.get_ref<const std::string&>() == "todos" ? fontes_guardadas(pasta_fontes())
                                                                                        : rels;
  bool ok = lista.is_array();
  if (ok)
    for (const Json& e : lista) ok = ok && e.is_string();
  if (!ok) throw ErroDoPedido("diga quais robos");

  const std::set<std::string> em_uso = _robos_em_uso();
  const robos::Terminais ts = terminais_de(*this);
  Json recompilados = Json::array(), sem_fonte = Json::array(), presos = Json::array(), erros = Json::array();
  std::int64_t sem_log_sqx = 0;
  for (const Json& e : lista) {
    const std::string& entrada = e.get_ref<const std::string&>();
    try {
      const std::string rel = robos::caminho_seguro(entrada, ".ex5");
      const fs::path arq = _arq_fonte(rel);
      if (em_uso.count(minusculas(rel))) {
        presos.push_back(rel);
        continue;
      }
      if (!arquivo_regular(arq)) {
        sem_fonte.push_back(rel);
        continue;
      }
      const auto [copia, mudou] = robos::desligar_log_sqx(pf::ler_arquivo(arq));
      if (ts.empty()) throw ErroRobo("nenhum MT5 de teste configurado");
      const size_t barra = rel.rfind('\\');
      const std::string arquivo = barra == std::string::npos ? rel : rel.substr(barra + 1);
      const std::string ex5 =
          robos::compilar(ts.front(), arquivo.substr(0, arquivo.size() - 4) + ".mq5", copia, tempo_compilar_s);
      // A source kept without a folder belongs to a robot at the root of
      // "Experts": it goes back there, not over another robot elsewhere.
      const std::string pasta = barra == std::string::npos ? std::string() : rel.substr(0, barra);
      recompilados.push_back(robos::instalar(ts, arquivo, ex5, pasta, true));
      if (mudou) ++sem_log_sqx;
    } catch (const ErroRobo& x) {
      erros.push_back(Json{{"robo", entrada}, {"erro", x.what()}});
    }
  }
  Json r = objeto();
  r["recompilados"] = std::move(recompilados);
  r["sem_log_sqx"] = sem_log_sqx;
  r["sem_fonte"] = std::move(sem_fonte);
  r["presos"] = std::move(presos);
  r["erros"] = std::move(erros);
  return r;
}

Json App::robos_parametros(const std::string& rel) const {
  std::string r;
  try {
    r = robos::caminho_seguro(rel, ".ex5");
  } catch (const ErroRobo& e) {
    throw ErroDoPedido(e.what());
  }
  const auto entrada = parametros().de(r);
  Json out = objeto();
  out["robo"] = r;
  out["achou"] = entrada.has_value();
  if (entrada && entrada->is_object())
    for (auto it = entrada->begin(); it != entrada->end(); ++it) out[it.key()] = it.value();
  return out;
}

// ---------------------------------------------------------------------------
// Robot removal, restore, copy and queue checks

namespace {

/// The lower-case robot path of a stored test, as the queue compares it.
std::string robo_do_teste(const Json& linha) {
  const Json spec = ler_json(texto(membro(linha, "spec")));
  if (!spec.is_object()) throw ErroJSON("o teste " + texto(membro(linha, "id")) + " guardado na fila nao e um objeto JSON");
  const Json& r = membro(spec, "robo");
  if (r.is_null() && !spec.contains("robo")) return {};
  return minusculas(r.is_string() ? r.get_ref<const std::string&>() : escrever_json(r));
}

/// The valid robot paths of `rels`, in lower case.
std::set<std::string> alvos_de(const std::vector<std::string>& rels) {
  std::set<std::string> r;
  for (const std::string& v : robos::separar_validos(rels).first) r.insert(minusculas(v));
  return r;
}

/// A request list of robot paths: 1 to `maximo` texts, else none.
std::optional<std::vector<std::string>> lista_de_robos(const Json& v, size_t maximo) {
  if (!v.is_array() || v.empty() || v.size() > maximo) return std::nullopt;
  std::vector<std::string> r;
  r.reserve(v.size());
  for (const Json& x : v) {
    if (!x.is_string()) return std::nullopt;
    r.push_back(x.get<std::string>());
  }
  return r;
}

}  // namespace

std::set<std::string> App::_robos_em_uso() const {
  std::set<std::string> r;
  if (!tem_fila(*this)) return r;
  auto f = _fila();
  for (const char* estado : {"pendente", "rodando", "pausado"})
    for (const Json& t : f->testes(std::nullopt, std::string(estado))) r.insert(robo_do_teste(t));
  return r;
}

std::int64_t App::robos_na_fila(const std::vector<std::string>& rels) const {
  if (!tem_fila(*this)) return 0;
  const std::set<std::string> alvo = alvos_de(rels);
  if (alvo.empty()) return 0;
  auto f = _fila();
  std::int64_t n = 0;
  for (const char* estado : {"pendente", "pausado"})
    for (const Json& t : f->testes(std::nullopt, std::string(estado)))
      if (alvo.count(robo_do_teste(t))) ++n;
  return n;
}

Json App::robos_remover(const Json& corpo) const {
  const auto rels = lista_de_robos(membro(corpo, "robos"), 5000);
  if (!corpo.is_object() || !rels) throw ErroDoPedido("escolha de 1 a 5000 robos");
  const robos::Terminais ts = terminais_de(*this);
  // Checked before the queue is touched: a refused removal changes nothing.
  if (ts.empty()) throw ErroDoPedido("nenhum MT5 de teste configurado");
  std::int64_t tirados = 0;
  if (verdade(membro(corpo, "tirar_da_fila")) && tem_fila(*this)) {
    const std::set<std::string> alvo = alvos_de(*rels);
    if (!alvo.empty()) tirados = _fila()->cancelar_robos(alvo);
  }
  // Only now: a robot whose waiting tests just left the queue may go.
  const std::set<std::string> em_uso = _robos_em_uso();
  Json r;
  try {
    r = robos::remover(ts, *rels, em_uso).json();
  } catch (const ErroRobo& e) {
    throw ErroDoPedido(e.what());
  }
  r["tirados_da_fila"] = tirados;
  return r;
}

Json App::robos_restaurar(const Json& lote) const {
  try {
    return robos::restaurar(terminais_de(*this), lote.is_null() ? std::nullopt : std::optional(texto(lote))).json();
  } catch (const ErroRobo& e) {
    throw ErroDoPedido(e.what());
  }
}

Json App::robos_copiar(const Json& rel) const {
  try {
    Json r = objeto();
    r["copiados"] = robos::copiar_para_todos(terminais_de(*this), texto(rel));
    return r;
  } catch (const ErroRobo& e) {
    throw ErroDoPedido(e.what());
  }
}

// ---------------------------------------------------------------------------
// Robot test battery

Json App::robos_testar(const Json& corpo) const {
  if (!corpo.is_object()) throw ErroDoPedido("pedido invalido");
  const auto rels = lista_de_robos(membro(corpo, "robos"), 2000);
  if (!rels) throw ErroDoPedido("escolha de 1 a 2000 robos");
  const std::string bateria = aparar(texto_ou_vazio(membro(corpo, "bateria")));
  if (!acoes::NOME_BATERIA.casa_inteiro(bateria)) throw ErroDoPedido(MSG_BATERIA);

  Json parametros_ = objeto();
  if (const Json& set = membro(corpo, "set"); verdade(set)) {
    if (rels->size() != 1) throw ErroDoPedido("o .set vale para um robo so: escolha um robo");
    try {
      parametros_ = robos::ler_set(_bytes(set));
    } catch (const ErroRobo& e) {
      throw ErroDoPedido(e.what());
    }
  }

  // A terminal without the robot would fail its test: every robot must be in
  // every configured terminal.
  const robos::Terminais ts = terminais_de(*this);
  std::unordered_map<std::string, int> presentes;
  for (const robos::Robo& r : robos::listar(ts)) presentes[minusculas(r.rel)] = r.n;
  std::vector<std::string> faltam;
  for (const std::string& rel : *rels) {
    std::string seguro;
    try {
      seguro = robos::caminho_seguro(rel);
      robos::recusar_link(ts, seguro);
    } catch (const ErroRobo& e) {
      throw ErroDoPedido(e.what());
    }
    auto it = presentes.find(minusculas(seguro));
    const int n = it == presentes.end() ? 0 : it->second;
    if (static_cast<size_t>(n) < ts.size()) faltam.push_back(rel);
  }
  if (!faltam.empty())
    throw ErroDoPedido(std::to_string(faltam.size()) + " robo(s) nao estao em todos os MT5 de teste (ex.: " +
                       faltam.front() + "); use 'Copiar para todos' antes");

  std::vector<TesteMT5> testes;
  try {
    Json cfg_teste = corpo;
    cfg_teste["inicio"] = acoes::_data(membro(corpo, "inicio"));
    cfg_teste["fim"] = acoes::_data(membro(corpo, "fim"));
    // The money values by the request builder's own check (a missing one is
    // reported by the test builder, with the other missing keys).
    if (corpo.contains("deposito")) {
      const std::optional<double> d = acoes::deposito_de(corpo["deposito"]);
      if (!d)
        throw ErroDoPedido("configuracao do teste invalida: deposito deve ser um numero maior que 0 e de no maximo " +
                           acoes::texto_de(Json(static_cast<std::int64_t>(acoes::DEPOSITO_MAX))) + ": " +
                           acoes::texto_de(corpo["deposito"]));
      cfg_teste["deposito"] = *d;
    }
    if (corpo.contains("alavancagem")) {
      const std::optional<std::int64_t> a = acoes::alavancagem_de(corpo["alavancagem"]);
      if (!a)
        throw ErroDoPedido("configuracao do teste invalida: alavancagem deve ser um numero inteiro de 1 a " +
                           std::to_string(acoes::ALAVANCAGEM_MAX) + ": " + acoes::texto_de(corpo["alavancagem"]));
      cfg_teste["alavancagem"] = *a;
    }
    testes = robos::testes_iniciais(*rels, cfg_teste, parametros_);
  } catch (const acoes::ErroDeAcao& e) {
    throw ErroDoPedido(e.what());
  } catch (const ErroRobo& e) {
    throw ErroDoPedido(e.what());
  }
  const std::unique_ptr<Fila> fila = _fila();
  const std::vector<Json> antes = ja_na_fila(*fila, testes);
  const std::int64_t novos = fila->adicionar(bateria, testes);
  Json r = objeto();
  r["bateria"] = bateria;
  r["novos"] = novos;
  r["testes"] = testes.size();
  r["existentes"] = _existentes(testes, antes);
  return r;
}

Json App::_existentes(const std::vector<TesteMT5>& testes, const std::vector<Json>& antes) const {
  std::unordered_map<std::string, const Json*> por_id;
  for (const Json& l : antes) por_id.emplace(texto(membro(l, "id")), &l);
  std::vector<const Json*> achados;
  std::set<std::string> vistos;
  bool algum_feito = false;
  for (const TesteMT5& t : testes) {
    const std::string id = t.id();
    auto it = por_id.find(id);
    if (it == por_id.end() || !vistos.insert(id).second) continue;
    achados.push_back(it->second);
    algum_feito = algum_feito || texto(membro(*it->second, "estado")) == "feito";
  }
  std::unordered_map<std::string, const Json*> na_biblioteca;
  TabelaBiblioteca df;
  if (algum_feito) {
    df = _biblioteca();
    for (const Json& l : df.linhas) na_biblioteca.emplace(texto(membro(l, "teste")), &l);
  }
  Json r = Json::array();
  for (const Json* l : achados) {
    const std::string id = texto(membro(*l, "id"));
    Json e = objeto();
    e["teste"] = id;
    e["bateria"] = membro(*l, "bateria");
    e["estado"] = membro(*l, "estado");
    e["motivo"] = membro(*l, "motivo");
    e["fim"] = _limpo(membro(*l, "fim"));
    auto b = na_biblioteca.find(id);
    for (const char* c : {"trades", "lucro", "ret_dd"}) e[c] = b == na_biblioteca.end() ? Json() : _limpo(membro(*b->second, c));
    r.push_back(std::move(e));
  }
  return r;
}

// ---------------------------------------------------------------------------
// Walk-forward services and the follow-up batteries of approved results

namespace {

/// The queue as a read sees it: the program's own when its file exists,
/// otherwise an empty one in a temporary folder of its own, removed with it,
/// so that a read never creates dados/fila.db.
class FilaDeLeitura {
 public:
  explicit FilaDeLeitura(const App& app) {
    if (tem_fila(app)) {
      fila_ = app._fila();
      return;
    }
    pasta_ = pf::criar_pasta_temporaria("tarvelon-fila-");
    try {
      fila_ = std::make_unique<Fila>(*pasta_ / "fila.db");
    } catch (...) {
      apagar();
      throw;
    }
  }
  ~FilaDeLeitura() {
    fila_.reset();
    apagar();
  }
  FilaDeLeitura(const FilaDeLeitura&) = delete;
  FilaDeLeitura& operator=(const FilaDeLeitura&) = delete;
  Fila& operator*() const { return *fila_; }

 private:
  void apagar() {
    if (!pasta_) return;
    std::error_code ec;
    fs::remove_all(*pasta_, ec);
  }
  std::optional<fs::path> pasta_;
  std::unique_ptr<Fila> fila_;
};

/// `escolha` with only its non-finite values made JSON-ready: the chosen
/// inputs go into a live robot as they are, so no digit is rounded away.
Json escolha_limpa(const Json& escolha) {
  if (!escolha.is_object()) return escolha;
  Json r = Json::object();
  for (auto it = escolha.begin(); it != escolha.end(); ++it) {
    const Json& v = it.value();
    r[it.key()] = v.is_number_float() && !std::isfinite(v.get<double>()) ? _limpo(v) : v;
  }
  return r;
}

}  // namespace

Json App::wf_lista() const {
  const fs::path pasta = raiz / "dados" / "walkforward";
  std::error_code ec;
  if (!fs::is_directory(pasta, ec)) return Json::array();
  std::vector<std::pair<std::string, fs::path>> arquivos;
  for (const auto& e : fs::directory_iterator(pasta, ec)) {
    std::error_code e2;
    if (!e.is_regular_file(e2)) continue;
    // A plan is named by its file: a name that is no UTF-8 names none.
    const std::optional<std::string> valido = pf::texto_utf8_valido(e.path().filename());
    if (!valido) continue;
    const std::string& nome = *valido;
    if (!nome.ends_with(".json")) continue;
    arquivos.emplace_back(minusculas(pf::texto_utf8(e.path())), e.path());
  }
  std::sort(arquivos.begin(), arquivos.end());
  Json r = Json::array();
  for (const auto& par : arquivos) {
    const fs::path& arq = par.second;
    const auto ilegivel = [&](const std::exception& e) {
      Json x = objeto();
      x["bateria"] = pf::texto_utf8(arq.stem());
      x["erro"] = std::string("plano ilegivel: ") + e.what();
      r.push_back(std::move(x));
    };
    // One plan's fault is its own entry; the others are listed all the same.
    try {
      FilaDeLeitura f(*this);
      r.push_back(acoes::wf_estado(*f, arq));
    } catch (const ErroValor& e) {
      ilegivel(e);
    } catch (const ErroChave& e) {
      ilegivel(e);
    } catch (const ErroTipo& e) {
      ilegivel(e);
    } catch (const ErroArgumento& e) {
      ilegivel(e);
    } catch (const ErroSO& e) {
      ilegivel(e);
    }
  }
  return r;
}

Json App::wf_analisar(const Json& bateria) const {
  const fs::path arq = _arq_wf(bateria);
  try {
    Json r = objeto();
    r["novos"] = acoes::wf_analisar(*_fila(), arq);
    return r;
  } catch (const acoes::ErroDeAcao& e) {
    throw ErroDoPedido(e.what());
  }
}

Json App::wf_resultado(const std::string& bateria) const {
  const fs::path arq = _arq_wf(bateria);
  FilaDeLeitura f(*this);
  Json r = acoes::wf_resultado(*f, arq);
  if (r.contains("janelas") && r["janelas"].is_array())
    for (Json& j : r["janelas"])
      if (j.is_object() && j.contains("escolha")) j["escolha"] = escolha_limpa(j["escolha"]);
  if (r.contains("atual") && r["atual"].is_object() && r["atual"].contains("escolha"))
    r["atual"]["escolha"] = escolha_limpa(r["atual"]["escolha"]);
  return r;
}

Json App::wf_ticks(const Json& bateria) const {
  const fs::path arq = _arq_wf(bateria);
  try {
    return acoes::wf_ticks(*_fila(), arq);
  } catch (const acoes::ErroDeAcao& e) {
    throw ErroDoPedido(e.what());
  }
}

// ---------------------------------------------------------------------------
// Follow-up batteries of approved results

namespace {

/// Today's local date in `formato`, by the platform's clock.
std::string hoje(const char* formato) { return pf::formatar_hora_local(pf::agora(), formato); }

/// The ids of a table's rows, as text, in row order.
std::vector<std::string> ids_de(const TabelaBiblioteca& t) {
  std::vector<std::string> r;
  r.reserve(t.linhas.size());
  for (const Json& l : t.linhas) r.push_back(texto(membro(l, "teste")));
  return r;
}

}  // namespace

TabelaBiblioteca App::_aprovados_de(const Json& bateria, bool todas) const {
  const TabelaBiblioteca df = _biblioteca();
  TabelaBiblioteca ok = df.linhas.empty() ? df : biblioteca::filtrar_tudo(df, regras()).aprovados;
  // The out-of-sample run is the last step of the line: its rows never go on.
  if (!ok.linhas.empty())
    std::erase_if(ok.linhas, [](const Json& l) {
      return texto(membro(l, "bateria")).ends_with(biblioteca::SUFIXO_FORA);
    });
  if (!ok.linhas.empty() && !todas) {
    ok = biblioteca::marcar_melhores(ok);
    std::erase_if(ok.linhas, [](const Json& l) { return membro(l, "melhor") != true; });
  }
  const bool com_bateria = verdade(bateria);
  const std::string b = com_bateria ? texto(bateria) : std::string();
  if (com_bateria && !ok.linhas.empty())
    std::erase_if(ok.linhas, [&](const Json& l) { return texto(membro(l, "bateria")) != b; });
  if (ok.linhas.empty())
    throw ErroDoPedido(std::string("nenhum aprovado no filtro") + (com_bateria ? " na bateria " + b : std::string()));
  return ok;
}

Json App::aprovados_ticks(const Json& bateria, bool todas) const {
  const TabelaBiblioteca ok = _aprovados_de(bateria, todas);
  const std::string nova =
      verdade(bateria) ? acoes::nome_derivado(texto(bateria), "_ticks") : "aprovados_ticks_" + hoje("%Y%m%d");
  Json r;
  try {
    r = acoes::aprovados_em_ticks(*_fila(), ids_de(ok), nova);
  } catch (const acoes::ErroDeAcao& e) {
    throw ErroDoPedido(e.what());
  }
  r["aprovados"] = ok.linhas.size();
  return r;
}

Json App::aprovados_fora(const Json& bateria, const Json& modelo, bool todas) const {
  const TabelaBiblioteca ok = _aprovados_de(bateria, todas);
  const std::string nova = verdade(bateria)
                               ? acoes::nome_derivado(texto(bateria), biblioteca::SUFIXO_FORA)
                               : "aprovados_" + hoje("%Y%m%d") + std::string(biblioteca::SUFIXO_FORA);
  // The tick model is one integer for every test (each test's own model is
  // not an option here).
  const auto m = acoes::inteiro_de(modelo);
  if (!m) throw ErroDoPedido("modelo invalido: " + acoes::texto_de(modelo));
  Json r;
  try {
    r = acoes::aprovados_fora_da_amostra(*_fila(), ids_de(ok), nova, Json(*m));
  } catch (const ErroValor& e) {
    throw ErroDoPedido(*e.what() ? e.what() : "modelo invalido");
  } catch (const ErroTipo& e) {
    throw ErroDoPedido(*e.what() ? e.what() : "modelo invalido");
  }
  r["aprovados"] = ok.linhas.size();
  return r;
}

}  // namespace quorvex::tela
