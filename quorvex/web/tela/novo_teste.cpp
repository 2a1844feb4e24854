// Novo teste screen and start-test inputs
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

const char* const MSG_WF_EXISTE = "ja existe um walk-forward com esse nome de bateria; escolha outro nome";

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

}  // namespace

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
    if (_cache_entradas.empty() && existe_arquivo(arq_cache)) {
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
  if (m.plano && existe_arquivo(arq_wf)) throw ErroDoPedido(MSG_WF_EXISTE);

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

}  // namespace quorvex::tela
