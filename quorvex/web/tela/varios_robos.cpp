// Many-robots battery screen and preview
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
#include "quorvex/web/tela/interno_criacao.hpp"

namespace quorvex::tela {

namespace fs = std::filesystem;
namespace pf = quorvex::plataforma;

namespace {

/// A JSON file under the program folder; null when missing, unreadable or
/// not JSON (as the setup screens read agente.json).
Json json_arq(const App& app, const std::string& rel) {
  try {
    return ler_json_arquivo(app.raiz / pf::caminho_utf8(rel), true);
  } catch (const Erro&) {
    return nullptr;
  }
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

}  // namespace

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

}  // namespace quorvex::tela
