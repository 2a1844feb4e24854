// Finished batteries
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

}  // namespace

namespace interno {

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

}  // namespace interno

namespace {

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
  if (!b.nome.ends_with("_ticks") && !b.nome.ends_with(biblioteca::SUFIXO_FORA)) {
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

}  // namespace

namespace interno {

std::vector<Registro> terminadas_de(const App& app, FilaDaChamada& fila) {
  if (fila.da_copia()) {
    if (auto r = terminadas_das_copias(app, fila)) return std::move(*r);
    fila.sem_copia();
  }
  return terminadas_da_tabela(app, fila);
}

}  // namespace interno

namespace {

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

}  // namespace

namespace interno {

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

}  // namespace interno

namespace {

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

}  // namespace quorvex::tela
