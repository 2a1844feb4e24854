// Start tests and robot inputs: the finished simple tests a new test may
// start from, the inputs the queue knows, and the inputs a report lists (the
// strategy's among them).
#include "quorvex/servicos/acoes.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/relatorio.hpp"
#include "quorvex/servicos/acoes/interno.hpp"
#include "quorvex/servicos/robos.hpp"
#include "quorvex/testes/fila.hpp"

namespace quorvex::acoes {

const std::vector<std::string> TECNICOS = {
    "ExpirationTime",      "InitialCapital", "InpInfoPanelCorner", "MagicNumber",
    "MainChartTickSizeSQ", "MAX_ORDER_RETRIES", "mmLots",          "mmMultiplier",
    "mmStep",              "OpenBarDelay",   "OrderTypeToExit",    "preferredFillingType",
    "TextColorDarkBackground", "TextColorLightBackground"};

const std::vector<std::string> LOTES = {"fixedlot",   "fixedlots", "inplot", "inplots", "inplotsize",
                                        "inpvolume",  "lot",       "lot_size", "lote",  "lots",
                                        "lotsize",    "mmlots",    "volume"};

namespace interno {

std::string nome_do_robo(std::string caminho) {
  std::replace(caminho.begin(), caminho.end(), '\\', '/');
  while (caminho.size() > 1 && caminho.back() == '/') caminho.pop_back();
  size_t barra = caminho.rfind('/');
  std::string nome = barra == std::string::npos ? caminho : caminho.substr(barra + 1);
  size_t ponto = nome.rfind('.');
  if (ponto != std::string::npos && ponto > 0 && ponto + 1 < nome.size()) nome.resize(ponto);
  return nome;
}

}  // namespace interno

namespace {

const Json& exigir_campo(const Json& spec, const char* campo) {
  auto it = spec.find(campo);
  if (it == spec.end()) throw ErroChave(campo);
  return *it;
}

// From how many rows a whole read of the queue is made in a few parts at
// once. Each row reads its stored test as JSON: where the threads share one
// heap (the web interface's) the parts wait on each other's allocations and
// take longer than one thread, at several times its processor time.
std::size_t em_partes_desde() {
  return plataforma::um_so_monte() ? std::numeric_limits<std::size_t>::max() : 20000;
}

// A finished queue row as the start tests and the known inputs read it:
// `spec()` its stored test's text (none when the column holds no text),
// `campo(nome)` one column as JSON, `id()` its id for a message. Either a
// row of `Fila::testes` or a row of the queue's copy, whose stored test is
// read where the copy keeps it instead of being copied into a JSON row
// first (a first reading reads every row's).
struct LinhaJson {
  const Json& linha;
  std::optional<std::string_view> spec() const {
    const Json& s = linha.at("spec");
    if (!s.is_string()) return std::nullopt;
    return std::string_view(s.get_ref<const std::string&>());
  }
  Json campo(const char* nome) const { return linha.at(nome); }
  Json id() const { return linha.value("id", Json()); }
};

struct LinhaDaCopia {
  const banco::Espelho::Linha& l;
  const banco::Espelho::Leitura& fila;
  std::string aberto;  // the stored test, unpacked
  std::optional<std::string_view> spec() {
    const banco::Celula c = l.valor(fila.coluna("spec"), aberto);
    if (!c.texto()) return std::nullopt;
    return c.bytes;
  }
  Json campo(const char* nome) const {
    std::string a;  // a text the copy keeps packed
    return l.valor(fila.coluna(nome), a).json();
  }
  Json id() const { return campo("id"); }
};

template <class Linha>
Json spec_da_linha(Linha& linha) {
  const std::optional<std::string_view> s = linha.spec();
  if (!s) throw ErroTipo("teste guardado sem JSON: " + texto_de(linha.id()));
  Json spec = ler_json(*s);
  if (!spec.is_object()) throw ErroTipo("teste guardado nao e um mapeamento: " + texto_de(linha.id()));
  return spec;
}

}  // namespace

namespace {

// The start test entry of one finished queue row and its configuration key
// (the canonical JSON `bases` compares), or none for a row that is no start
// test. Raises as `bases` does.
template <class Linha>
std::optional<std::pair<std::string, Json>> base_da_linha(Linha&& linha) {
  OpcoesJson canonica;
  canonica.ordenar_chaves = true;
  Json spec = spec_da_linha(linha);
  const std::string rotulo = spec.contains("rotulo") ? texto_de(spec["rotulo"]) : std::string();
  if (spec.contains("otimizacao") && !vazio(spec["otimizacao"])) return std::nullopt;
  if (rotulo.rfind("trava_", 0) == 0 || rotulo.rfind("diagnostico", 0) == 0 ||
      rotulo.find("_wf") != std::string::npos)
    return std::nullopt;
  Json tipados = Json::object();
  if (auto p = spec.find("parametros"); p != spec.end() && !vazio(*p)) {
    tipados = std::move(*p);
    tipar(tipados);
  }

  // The typed inputs move into the key and back, uncopied.
  auto ou_nulo = [&](const char* campo) { return spec.contains(campo) ? spec[campo] : Json(); };
  Json chave_json = Json::array();
  chave_json.push_back(exigir_campo(spec, "robo"));
  chave_json.push_back(exigir_campo(spec, "simbolo"));
  chave_json.push_back(exigir_campo(spec, "periodo"));
  chave_json.push_back(std::move(tipados));
  chave_json.push_back(ou_nulo("inicio"));
  chave_json.push_back(ou_nulo("fim"));
  chave_json.push_back(ou_nulo("modelo"));
  std::string chave = escrever_json(chave_json, canonica);

  const std::string robo = nome_do_robo(texto_de(spec["robo"]));
  spec["parametros"] = std::move(chave_json[3]);
  const Json fim = linha.campo("fim");
  Json entrada = Json::object();
  entrada["id"] = linha.campo("id");
  entrada["rotulo"] = rotulo.empty() ? robo : rotulo;
  entrada["robo"] = robo;
  entrada["spec"] = std::move(spec);
  entrada["relatorio"] = linha.campo("relatorio");
  entrada["bateria"] = linha.campo("bateria");
  entrada["fim_teste"] = fim.is_number() && !vazio(fim) ? fim : Json(0);
  return std::make_pair(std::move(chave), std::move(entrada));
}

// The order of `bases`: by robot name, then label, in character order.
bool antes_na_lista(std::string_view robo_a, std::string_view rotulo_a, std::string_view robo_b,
                    std::string_view rotulo_b) {
  if (robo_a != robo_b) return robo_a < robo_b;
  return rotulo_a < rotulo_b;
}

}  // namespace

namespace {

// Whether two versions of a row agree in the columns `colunas`.
bool iguais_em(const banco::Espelho::Linha& a, const banco::Espelho::Linha& b, const banco::Espelho::Leitura& fila,
               std::initializer_list<const char*> colunas) {
  std::string ax, by;  // texts the copy keeps packed
  for (const char* c : colunas) {
    const banco::Celula x = a.valor(fila.coluna(c), ax), y = b.valor(fila.coluna(c), by);
    if (banco::comparar(x, y) != 0 || x.tipo != y.tipo) return false;
  }
  return true;
}

// The finished rows of the queue's copy as start tests, kept in step with
// it: each row's entry (made once per row), the rows that fail to be read,
// and, once per change of the finished rows, the list in `bases`' order.
// By id: the key of each entry's row.
struct PorIdDaBase {
  using is_transparent = void;
  bool operator()(const BaseDoNovo& a, const BaseDoNovo& b) const { return a.linha->chave() < b.linha->chave(); }
  bool operator()(const BaseDoNovo& a, std::string_view b) const { return a.linha->chave() < b; }
  bool operator()(std::string_view a, const BaseDoNovo& b) const { return a < b.linha->chave(); }
};

bool menor_resumo(const Resumo& x, const Resumo& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; }

// The start tests by the digest of their configuration key, then by id:
// each configuration's entries side by side, in id order.
bool antes_pelo_resumo(const BaseDoNovo* x, const BaseDoNovo* y) {
  if (x->chave != y->chave) return menor_resumo(x->chave, y->chave);
  return x->linha->chave() < y->linha->chave();
}

// The list's order: by robot and label, then by the place of the
// configuration's first entry (id order), which is where the stable order of
// `bases` leaves entries of one robot and label.
bool antes_na_lista_do_novo(const BaseDoNovo* x, const BaseDoNovo* y) {
  if (*x->robo != *y->robo || x->rotulo != y->rotulo) return antes_na_lista(*x->robo, x->rotulo, *y->robo, y->rotulo);
  return x->primeira->linha->chave() < y->primeira->linha->chave();
}

// Puts `novos` (in the order `antes`) into `v` (in that order too), each
// after the equal ones: the places are found by halves, so the pass that
// moves the rest compares nothing.
template <class Antes>
void por_em_ordem(std::vector<const BaseDoNovo*>& v, std::vector<const BaseDoNovo*> novos, Antes antes) {
  if (novos.empty()) return;
  std::sort(novos.begin(), novos.end(), antes);
  std::vector<std::size_t> onde;
  onde.reserve(novos.size());
  for (const BaseDoNovo* b : novos)
    onde.push_back(static_cast<std::size_t>(std::upper_bound(v.begin(), v.end(), b, antes) - v.begin()));
  std::vector<const BaseDoNovo*> todos;
  todos.reserve(v.size() + novos.size());
  std::size_t e = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    while (e < novos.size() && onde[e] == i) todos.push_back(novos[e++]);
    todos.push_back(v[i]);
  }
  while (e < novos.size()) todos.push_back(novos[e++]);
  v = std::move(todos);
}

struct BasesAcompanhadas {
  std::uint64_t geracao = 0;
  std::int64_t falhas = 0;
  std::set<BaseDoNovo, PorIdDaBase> feitos;
  // Every start test (neither left out nor failing) in `antes_pelo_resumo`
  // order, and the list of `bases` over them; both follow each change of
  // the finished rows by the configurations it touches.
  std::vector<const BaseDoNovo*> por_resumo;
  std::shared_ptr<ListaDoNovo> lista;
};

const std::size_t ESPACO_BASES = banco::Espelho::novo_espaco();

bool feito_de_texto(const banco::Espelho::Linha& l, const banco::Espelho::Leitura& fila) {
  // As "estado=?" finds the done tests: the text, never a BLOB.
  const banco::Celula e = l.valor(fila.coluna("estado"));
  return e.tipo == banco::Tipo::TEXTO && e.bytes == "feito";
}

}  // namespace

std::optional<std::shared_ptr<const ListaDoNovo>> bases(const banco::Espelho::Leitura& fila) {
  std::shared_ptr<void>& p = fila.acompanhante(ESPACO_BASES);
  if (!p) p = std::make_shared<BasesAcompanhadas>();
  BasesAcompanhadas& a = *static_cast<BasesAcompanhadas*>(p.get());
  const OpcoesJson web{.so_ascii = false, .estrito = true};
  const auto c_spec = fila.coluna("spec");
  // The entry of one finished row, made apart from every other (the first
  // reading makes many at once).
  auto fazer = [&](const banco::Espelho::LinhaPtr& l) {
    BaseDoNovo b;
    b.linha = l;
    try {
      if (auto x = base_da_linha(LinhaDaCopia{*l, fila, {}})) {
        b.chave = resumo_de(x->first);
        const Json& e = x->second;
        b.robo = texto_guardado(e["robo"].get_ref<const std::string&>());
        b.rotulo = e["rotulo"].get<std::string>();
        std::string texto;
        EscritaJson w(texto, web);
        w.abrir_objeto();
        for (const char* k : {"id", "rotulo", "robo", "bateria"}) {
          w.chave(k);
          w.valor(e[k]);
        }
        w.chave("spec");
        // The stored test as the screen writes it is mostly the stored text
        // itself: then the entry is written from the row at each call (what
        // is written here only shows it can be).
        const std::string spec = escrever_json(e["spec"], web);
        std::string aberta;
        const banco::Celula guardada = l->valor(c_spec, aberta);
        if (guardada.tipo != banco::Tipo::TEXTO || guardada.bytes != spec) {
          w.bruto(spec);
          w.fechar_objeto();
          b.texto = std::make_unique<std::string>(std::move(texto));
        }
        b.rotulo.shrink_to_fit();
      } else {
        b.fora = true;
      }
    } catch (const Erro&) {
      b.falha = true;
    } catch (const Json::exception&) {
      b.falha = true;
    }
    return b;
  };
  // An entry put in, its failure counted (in id order the hint makes each
  // insertion of a whole reading take constant time).
  auto por = [&](BaseDoNovo b) -> const BaseDoNovo& {
    if (b.falha) ++a.falhas;
    return *a.feitos.insert(a.feitos.end(), std::move(b));
  };
  std::vector<std::string> refeitos;  // the ids of the entries made again by a change
  auto contar = [&](const banco::Espelho::LinhaPtr& l, int sinal) {
    if (!feito_de_texto(*l, fila)) return;
    if (auto it = a.feitos.find(l->chave()); it != a.feitos.end()) {
      if (it->falha) --a.falhas;
      a.feitos.erase(it);
    }
    if (sinal < 0) return;
    refeitos.emplace_back(por(fazer(l)).linha->chave());
  };
  auto serve = [](const BaseDoNovo& b) { return !b.fora && !b.falha; };
  // The entries of one digest, in id order, made into configurations: the
  // last entry of each takes the place of its first. Two entries of one
  // digest are compared by their whole keys, made again from their rows.
  auto configuracoes = [&](const BaseDoNovo* const* de, const BaseDoNovo* const* ate,
                           std::vector<const BaseDoNovo*>& vencedoras) {
    for (auto p = de; p != ate; ++p) (*p)->primeira = nullptr;
    if (ate - de == 1) {
      (*de)->primeira = *de;
      vencedoras.push_back(*de);
      return;
    }
    struct Configuracao {
      std::string chave;
      const BaseDoNovo *primeira, *ultima;
    };
    std::vector<Configuracao> cs;
    for (auto p = de; p != ate; ++p) {
      std::string k = base_da_linha(LinhaDaCopia{*(*p)->linha, fila, {}})->first;
      auto it = std::find_if(cs.begin(), cs.end(), [&](const Configuracao& c) { return c.chave == k; });
      if (it == cs.end())
        cs.push_back({std::move(k), *p, *p});
      else
        it->ultima = *p;
    }
    for (const Configuracao& c : cs) {
      c.ultima->primeira = c.primeira;
      vencedoras.push_back(c.ultima);
    }
  };
  // Each run of one digest in `v` (in `antes_pelo_resumo` order) made into
  // configurations.
  auto por_resumo = [&](const std::vector<const BaseDoNovo*>& v, std::vector<const BaseDoNovo*>& vencedoras) {
    for (std::size_t r = 0; r < v.size();) {
      std::size_t fim = r + 1;
      while (fim < v.size() && v[fim]->chave == v[r]->chave) ++fim;
      configuracoes(v.data() + r, v.data() + fim, vencedoras);
      r = fim;
    }
  };
  // As `bases`: of one configuration the last row in id order, at the place
  // of the first; then by robot and label, stably.
  auto montar_tudo = [&] {
    // Sorted with each digest beside its entry, so the sort reads no entry;
    // the entries come in id order and stay so within a digest.
    std::vector<std::pair<Resumo, const BaseDoNovo*>> pares;
    pares.reserve(a.feitos.size());
    for (const BaseDoNovo& b : a.feitos)
      if (serve(b)) pares.emplace_back(b.chave, &b);
    std::stable_sort(pares.begin(), pares.end(),
                     [](const auto& x, const auto& y) { return menor_resumo(x.first, y.first); });
    a.por_resumo.clear();
    a.por_resumo.reserve(pares.size());
    for (const auto& [r, b] : pares) a.por_resumo.push_back(b);
    a.por_resumo.shrink_to_fit();
    auto lista = std::make_shared<ListaDoNovo>();
    lista->reserve(a.por_resumo.size());
    por_resumo(a.por_resumo, *lista);
    std::sort(lista->begin(), lista->end(), antes_na_lista_do_novo);
    lista->shrink_to_fit();
    a.lista = std::move(lista);
  };
  // The digests whose entries are taken out of both lists by a change (in
  // order), the ids of those entries, and whether the lists lost their
  // order (they are then made whole again).
  std::vector<Resumo> tirados;
  auto tirado = [&](const Resumo& r) { return std::binary_search(tirados.begin(), tirados.end(), r, menor_resumo); };
  std::vector<std::string> sairam;
  bool perdida = false;
  // Takes out of both lists every entry of these digests (each entry held
  // in them is still alive here).
  auto tirar = [&](std::vector<Resumo> rs) {
    std::sort(rs.begin(), rs.end(), menor_resumo);
    rs.erase(std::unique(rs.begin(), rs.end()), rs.end());
    std::erase_if(rs, tirado);
    if (rs.empty()) return;
    ListaDoNovo& lista = *a.lista;
    std::vector<std::pair<std::size_t, std::size_t>> faixas;
    std::vector<std::size_t> da_lista;
    for (const Resumo& r : rs) {
      const auto de = std::lower_bound(a.por_resumo.begin(), a.por_resumo.end(), r,
                                       [](const BaseDoNovo* x, const Resumo& y) { return menor_resumo(x->chave, y); });
      const auto ate = std::upper_bound(de, a.por_resumo.end(), r,
                                        [](const Resumo& y, const BaseDoNovo* x) { return menor_resumo(y, x->chave); });
      for (auto p = de; p != ate; ++p) {
        sairam.emplace_back((*p)->linha->chave());
        if (!(*p)->primeira) continue;
        const auto it = std::lower_bound(lista.begin(), lista.end(), *p, antes_na_lista_do_novo);
        if (it == lista.end() || *it != *p)
          perdida = true;
        else
          da_lista.push_back(static_cast<std::size_t>(it - lista.begin()));
      }
      faixas.emplace_back(static_cast<std::size_t>(de - a.por_resumo.begin()),
                          static_cast<std::size_t>(ate - a.por_resumo.begin()));
    }
    for (const auto& [de, ate] : faixas)
      for (std::size_t i = de; i < ate; ++i) a.por_resumo[i] = nullptr;
    for (std::size_t i : da_lista) lista[i] = nullptr;
    std::erase(a.por_resumo, nullptr);
    std::erase(lista, nullptr);
    std::vector<Resumo> todos;
    std::merge(tirados.begin(), tirados.end(), rs.begin(), rs.end(), std::back_inserter(todos), menor_resumo);
    tirados = std::move(todos);
  };
  if (a.geracao != fila.geracao()) {
    auto m = a.geracao ? fila.mudancas_desde(a.geracao) : std::nullopt;
    if (m) {
      // A change of a few rows moves only the configurations it touches:
      // theirs leave both lists before any entry goes, and come back as they
      // are after the change.
      const bool seguir = a.lista != nullptr;
      std::vector<bool> so_a_linha(m->size());
      for (std::size_t k = 0; k < m->size(); ++k) {
        const banco::Espelho::Mudanca& x = (*m)[k];
        so_a_linha[k] = x.antes && x.depois &&
                        iguais_em(*x.antes, *x.depois, fila, {"estado", "id", "bateria", "spec", "fim", "relatorio"});
      }
      if (seguir) {
        std::vector<Resumo> rs;
        for (std::size_t k = 0; k < m->size(); ++k)
          if (!so_a_linha[k])
            if (auto it = a.feitos.find((*m)[k].chave); it != a.feitos.end() && serve(*it)) rs.push_back(it->chave);
        tirar(std::move(rs));
      }
      for (std::size_t k = 0; k < m->size(); ++k) {
        const banco::Espelho::Mudanca& x = (*m)[k];
        if (so_a_linha[k]) {
          // The entry holds the row as it is now (the old one goes); the
          // node keeps its place in memory, and so in both lists.
          if (auto it = a.feitos.find(x.chave); it != a.feitos.end()) {
            auto no = a.feitos.extract(it);
            no.value().linha = x.depois;
            a.feitos.insert(std::move(no));
          }
          continue;
        }
        if (x.antes) contar(x.antes, -1);
        if (x.depois) contar(x.depois, +1);
      }
      if (seguir && !perdida) {
        // The configurations the new entries join leave too (their entries
        // are all still there), then every entry of the digests taken out
        // comes back.
        std::vector<Resumo> rs;
        for (const std::string& id : refeitos)
          if (auto it = a.feitos.find(id); it != a.feitos.end() && serve(*it)) rs.push_back(it->chave);
        tirar(std::move(rs));
        std::vector<const BaseDoNovo*> voltam;
        for (const auto* ids : {&sairam, &refeitos})
          for (const std::string& id : *ids)
            if (auto it = a.feitos.find(id); it != a.feitos.end() && serve(*it) && tirado(it->chave))
              voltam.push_back(&*it);
        std::sort(voltam.begin(), voltam.end(), antes_pelo_resumo);
        voltam.erase(std::unique(voltam.begin(), voltam.end()), voltam.end());
        std::vector<const BaseDoNovo*> vencedoras;
        por_resumo(voltam, vencedoras);
        por_em_ordem(a.por_resumo, std::move(voltam), antes_pelo_resumo);
        por_em_ordem(*a.lista, std::move(vencedoras), antes_na_lista_do_novo);
      }
      if (perdida) a.lista = nullptr;
    } else {
      a.lista = nullptr;
      std::vector<const BaseDoNovo*>().swap(a.por_resumo);
      a.feitos.clear();
      a.falhas = 0;
      // Every finished row, in id order (the copy's), made on a few threads
      // at once unless they share one heap, then put in at the end one after
      // another.
      std::vector<const banco::Espelho::LinhaPtr*> feitas;
      for (const banco::Espelho::LinhaPtr& l : fila.linhas())
        if (feito_de_texto(*l, fila)) feitas.push_back(&l);
      std::vector<BaseDoNovo> novas(feitas.size());
      plataforma::em_partes(feitas.size(), em_partes_desde(), [&](std::size_t de, std::size_t ate) {
        for (std::size_t k = de; k < ate; ++k) novas[k] = fazer(*feitas[k]);
      });
      for (BaseDoNovo& b : novas) por(std::move(b));
    }
    a.geracao = fila.geracao();
  }
  if (a.falhas != 0) {
    // No list while a row raises; it is made whole once none does.
    a.lista = nullptr;
    std::vector<const BaseDoNovo*>().swap(a.por_resumo);
    return std::nullopt;
  }
  if (!a.lista) montar_tudo();
  return a.lista;
}

void escrever_base(std::string& out, const BaseDoNovo& b, const banco::Espelho::Leitura& fila) {
  if (b.texto) {
    out += *b.texto;
    return;
  }
  // As the entry was first written (`bases`, one writer's separators and
  // keys): its id and battery from the row, then the stored test as it is
  // stored.
  const OpcoesJson web{.so_ascii = false, .estrito = true};
  out += "{\"id\": ";
  anexar_texto_json(out, b.linha->chave(), web);
  out += ", \"rotulo\": ";
  anexar_texto_json(out, b.rotulo, web);
  out += ", \"robo\": ";
  anexar_texto_json(out, *b.robo, web);
  out += ", \"bateria\": ";
  const banco::Celula bateria = b.linha->valor(fila.coluna("bateria"));
  if (bateria.tipo == banco::Tipo::TEXTO)
    anexar_texto_json(out, bateria.bytes, web);
  else
    anexar_json(out, bateria.json(), web);
  out += ", \"spec\": ";
  // Unpacked into one place per thread: a reply writes many thousands.
  thread_local std::string aberta;
  out += b.linha->valor(fila.coluna("spec"), aberta).bytes;
  out += '}';
}

std::vector<Json> bases(Fila& fila) {
  std::vector<Json> lista;
  std::unordered_map<std::string, size_t> por_chave;
  for (const Json& linha : fila.testes(std::nullopt, std::string("feito"))) {
    auto b = base_da_linha(LinhaJson{linha});
    if (!b) continue;
    auto [it, nova] = por_chave.try_emplace(std::move(b->first), lista.size());
    if (nova)
      lista.push_back(std::move(b->second));
    else
      lista[it->second] = std::move(b->second);
  }
  std::stable_sort(lista.begin(), lista.end(), [](const Json& a, const Json& b) {
    return antes_na_lista(a["robo"].get_ref<const std::string&>(), a["rotulo"].get_ref<const std::string&>(),
                          b["robo"].get_ref<const std::string&>(), b["rotulo"].get_ref<const std::string&>());
  });
  return lista;
}

namespace {

// Each input of one queue row's stored test with its example (a range's
// start, else the value as stored), in the test's order. Raises as
// `parametros_conhecidos` does.
template <class Linha>
std::vector<std::pair<std::string, Json>> exemplos_da_linha(Linha&& linha) {
  std::vector<std::pair<std::string, Json>> r;
  const Json spec = spec_da_linha(linha);
  auto p = spec.find("parametros");
  if (p == spec.end() || p->is_null()) return r;
  if (!p->is_object()) throw ErroTipo("os parametros devem ser um mapeamento: " + texto_de(*p));
  for (auto it = p->begin(); it != p->end(); ++it) {
    const Json& v = *it;
    if (v.is_object() && v.contains("faixa")) {
      const Json& f = v["faixa"];
      r.emplace_back(it.key(), f.is_array() && !f.empty() ? f[0] : f);
    } else {
      r.emplace_back(it.key(), v);
    }
  }
  return r;
}

}  // namespace

Json parametros_conhecidos(Fila& fila) {
  std::map<std::string, Json> exemplos;
  for (const Json& linha : fila.testes())
    for (auto& [nome, v] : exemplos_da_linha(LinhaJson{linha})) exemplos.emplace(std::move(nome), std::move(v));
  Json r = Json::object();
  for (auto& [nome, v] : exemplos) r[nome] = std::move(v);
  return r;
}

namespace {

// The inputs the queue's copy knows, kept in step with it: for each name the
// smallest id whose stored test has it and the example of that test; the
// rows that fail to be read. A change that takes away the row an example
// came from reads every row again.
struct ConhecidosAcompanhados {
  std::uint64_t geracao = 0;
  std::int64_t falhas = 0;
  std::map<std::string, std::pair<std::string, Json>> por_nome;
};

const std::size_t ESPACO_CONHECIDOS = banco::Espelho::novo_espaco();

}  // namespace

std::optional<Json> parametros_conhecidos(const banco::Espelho::Leitura& fila) {
  std::shared_ptr<void>& p = fila.acompanhante(ESPACO_CONHECIDOS);
  if (!p) p = std::make_shared<ConhecidosAcompanhados>();
  ConhecidosAcompanhados& a = *static_cast<ConhecidosAcompanhados*>(p.get());
  using Exemplos = std::vector<std::pair<std::string, Json>>;
  // The examples of one row's stored test; none when it cannot be read.
  auto ler = [&](const banco::Espelho::Linha& l) -> std::optional<Exemplos> {
    try {
      return exemplos_da_linha(LinhaDaCopia{l, fila, {}});
    } catch (const Erro&) {
      return std::nullopt;
    }
  };
  // A row's examples counted in (`sinal` > 0) or out; false when an example
  // it gave goes, and every row must be read again.
  auto contar_lidos = [&](std::string_view chave, std::optional<Exemplos> exemplos, int sinal) -> bool {
    if (!exemplos) {
      a.falhas += sinal;
      return true;
    }
    const std::string id(chave);
    for (auto& [nome, v] : *exemplos) {
      auto it = a.por_nome.find(nome);
      if (sinal > 0) {
        if (it == a.por_nome.end() || id < it->second.first) a.por_nome[nome] = {id, std::move(v)};
      } else if (it != a.por_nome.end() && it->second.first == id) {
        return false;  // an example gone: read again
      }
    }
    return true;
  };
  auto contar = [&](const banco::Espelho::Linha& l, int sinal) { return contar_lidos(l.chave(), ler(l), sinal); };
  if (a.geracao != fila.geracao()) {
    auto m = a.geracao ? fila.mudancas_desde(a.geracao) : std::nullopt;
    bool ok = m.has_value();
    if (m)
      for (const banco::Espelho::Mudanca& x : *m) {
        // Only the stored test counts.
        if (x.antes && x.depois && iguais_em(*x.antes, *x.depois, fila, {"spec"})) continue;
        if (x.antes && !contar(*x.antes, -1)) {
          ok = false;
          break;
        }
        if (x.depois) contar(*x.depois, +1);
      }
    if (!ok) {
      a.falhas = 0;
      a.por_nome.clear();
      // Each row's inputs read on a few threads at once unless they share
      // one heap, then counted in id order as one after another.
      std::vector<const banco::Espelho::Linha*> todas;
      todas.reserve(fila.linhas().size());
      for (const banco::Espelho::LinhaPtr& l : fila.linhas()) todas.push_back(l.get());
      std::vector<std::optional<Exemplos>> lidos(todas.size());
      plataforma::em_partes(todas.size(), em_partes_desde(), [&](std::size_t de, std::size_t ate) {
        for (std::size_t k = de; k < ate; ++k) lidos[k] = ler(*todas[k]);
      });
      for (std::size_t k = 0; k < todas.size(); ++k) contar_lidos(todas[k]->chave(), std::move(lidos[k]), +1);
    }
    a.geracao = fila.geracao();
  }
  if (a.falhas != 0) return std::nullopt;
  Json r = Json::object();
  for (const auto& [nome, x] : a.por_nome) r[nome] = x.second;
  return r;
}

bool eh_tecnico(const Json& nome) {
  const std::string s = texto_de(nome);
  if (std::find(TECNICOS.begin(), TECNICOS.end(), s) != TECNICOS.end()) return true;
  const std::string baixo = minusculas(s);
  return baixo.find("magic") != std::string::npos || std::find(LOTES.begin(), LOTES.end(), baixo) != LOTES.end();
}

Json entradas(const std::filesystem::path& relatorio) {
  const Relatorio rel = ler_qualquer(relatorio);
  Json r = Json::object();
  auto inputs = rel.configuracao.find("Inputs");
  if (inputs == rel.configuracao.end() || !inputs->is_object()) return r;
  for (auto it = inputs->begin(); it != inputs->end(); ++it) {
    const std::string valor = texto_de(*it);
    if (!NOME_PARAMETRO.casa_inteiro(it.key()) || valor.rfind("---", 0) == 0) continue;
    r[it.key()] = robos::_tipado(valor);
  }
  return r;
}

std::vector<std::string> estrategia(const Json& ent) {
  std::vector<std::string> nomes;
  if (!ent.is_object()) return nomes;
  for (auto it = ent.begin(); it != ent.end(); ++it) nomes.push_back(it.key());
  auto magic = std::find(nomes.begin(), nomes.end(), "MagicNumber");
  if (magic == nomes.end()) return {};
  auto lotes = std::find(nomes.begin(), nomes.end(), "mmLots");
  if (lotes == nomes.end() || lotes < magic) return {};
  std::vector<std::string> r;
  for (auto it = magic + 1; it < lotes; ++it) {
    const Json& v = ent[*it];
    if (v.is_number() && !eh_tecnico(*it)) r.push_back(*it);
  }
  return r;
}

}  // namespace quorvex::acoes
