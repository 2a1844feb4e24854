// The new-test request builder: one request of the new-test screen made into
// the tests to queue (with a walk-forward's plan, or a staged optimization's
// stages).
#include "quorvex/servicos/acoes.hpp"

#include <cstdio>

#include "quorvex/nucleo/datahora.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/parametros_mq5.hpp"
#include "quorvex/servicos/acoes/interno.hpp"
#include "quorvex/servicos/robos.hpp"

namespace quorvex::acoes {

namespace {

// A robot input's value as JSON (a range in its stored form).
Json como_json(const ValorParametro& v) {
  if (const Faixa* f = std::get_if<Faixa>(&v)) return Json{{"faixa", Json::array({f->inicio, f->passo, f->fim})}};
  return std::get<Json>(v);
}

// Runs of characters outside [A-Za-z0-9_-] made one "_", then the first 50.
std::string rotulo_limpo(std::string_view s) {
  std::string r;
  bool corrida = false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (ok) {
      r += c;
      corrida = false;
    } else if (!corrida) {
      r += '_';
      corrida = true;
    }
  }
  if (r.size() > 50) r.resize(50);
  return r;
}

// Tomorrow's date on the PC's local calendar, "AAAA.MM.DD".
std::string amanha() {
  plataforma::DataHora h = plataforma::hora_local(plataforma::agora());
  Data d = data_de_dias(dias_de_data(h.ano, h.mes, h.dia) + 1);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d.%02d.%02d", d.ano, d.mes, d.dia);
  return buf;
}

}  // namespace

Json ResumoEtapa::json() const {
  return Json{{"n", n}, {"params", params}, {"combinacoes", combinacoes.json()}};
}

Montagem montar_novo(const Json& base_spec, const Json& pedido) {
  // 1. Kind.
  const Json& tipo_v = membro(pedido, "tipo");
  const std::string tipo = tipo_v.is_string() ? tipo_v.get<std::string>() : std::string();
  if (tipo != "backtest" && tipo != "otimizacao" && tipo != "walkforward")
    throw ErroDeAcao("escolha backtest, otimizacao ou walk-forward");

  // 2. Battery.
  const Json& bateria_v = membro(pedido, "bateria");
  const std::string bateria = aparar(vazio(bateria_v) ? std::string() : texto_de(bateria_v));
  if (!NOME_BATERIA.casa_inteiro(bateria)) throw ErroDeAcao(MSG_BATERIA);

  // 3. Start test: its own errors pass unchanged.
  const TesteMT5 base = TesteMT5::de_dict(base_spec);

  // 4. Fixed values, texts of old .set files typed.
  Parametros fixos;
  for (const auto& [nome, v] : base.parametros) {
    const Json* j = std::get_if<Json>(&v);
    if (j && j->is_string())
      fixos[nome] = robos::_tipado(j->get_ref<const std::string&>());
    else
      fixos[nome] = v;
  }

  // 5. Added inputs; a name the start test has keeps the start test's value.
  const Json extras = mapeamento(pedido, "extras");
  for (auto it = extras.begin(); it != extras.end(); ++it) {
    const std::string& nome = it.key();
    if (!NOME_PARAMETRO.casa_inteiro(nome)) throw ErroDeAcao("nome de parametro invalido: " + nome);
    if (fixos.count(nome)) continue;
    fixos[nome] = _valor_novo(nome, *it);
  }

  // 6. Changed inputs, in the kind of the current value.
  const Json parametros = mapeamento(pedido, "parametros");
  for (auto it = parametros.begin(); it != parametros.end(); ++it) {
    auto f = fixos.find(it.key());
    if (f == fixos.end()) throw ErroDeAcao("parametro desconhecido: " + it.key());
    f->second = _mesmo_tipo(it.key(), como_json(f->second), *it);
  }

  // 7. Ranges; a backtest does not read them.
  MapaFaixas faixas;
  if (tipo != "backtest") {
    const Json pedidas = mapeamento(pedido, "faixas");
    for (auto it = pedidas.begin(); it != pedidas.end(); ++it) {
      const std::string& nome = it.key();
      auto f = fixos.find(nome);
      if (f == fixos.end()) throw ErroDeAcao("parametro desconhecido: " + nome);
      const Json* j = std::get_if<Json>(&f->second);
      if (j && (j->is_boolean() || j->is_string())) throw ErroDeAcao(nome + " nao e numero: nao da para otimizar");
      faixas[nome] = _faixa_numerica(nome, *it);
    }
    if (faixas.empty()) throw ErroDeAcao("marque pelo menos um parametro para otimizar");
  }

  // 8. Mode, checked for every kind.
  std::string modo = "completa";
  if (tem(pedido, "modo")) {
    const Json& m = pedido["modo"];
    modo = m.is_string() ? m.get<std::string>() : std::string();
  }
  if (modo != "completa" && modo != "genetica") throw ErroDeAcao("modo da otimizacao: completa ou genetica");
  const bool completa = modo == "completa";

  // 9. Stages of a staged optimization.
  std::optional<std::vector<Json>> grupos;
  if (tipo == "otimizacao" && !vazio(membro(pedido, "em_etapas"))) {
    const Json etapa_de = mapeamento(pedido, "etapas");
    std::vector<Json> g;
    try {
      g = parametros_mq5::agrupar(json_de(faixas), etapa_de);
    } catch (const parametros_mq5::ErroEtapa& e) {
      throw ErroDeAcao(e.what());
    }
    if (g.size() < 2)
      throw ErroDeAcao(
          "em etapas: coloque os parametros em pelo menos 2 etapas diferentes (ou desligue 'em etapas')");
    if (completa) {
      for (size_t i = 0; i < g.size(); ++i) {
        Contagem c = combinacoes(mapa_de_json(g[i]));
        if (c > Contagem(MAX_COMBINACOES))
          throw ErroDeAcao("etapa " + std::to_string(i + 1) + ": " + c.agrupado('.') +
                           " combinacoes e demais para a grade completa; use a genetica ou faixas menores");
      }
    }
    faixas = mapa_de_json(g[0]);
    grupos = std::move(g);
  }

  // 10-11. Grid count and the complete grid's limit.
  const Contagem n_comb = faixas.empty() ? Contagem(1) : combinacoes(faixas);
  if (completa && n_comb > Contagem(MAX_COMBINACOES))
    throw ErroDeAcao(n_comb.agrupado('.') + " combinacoes e demais para a grade completa; use a genetica ou faixas menores");

  // 12. Tick model and deposit, the deposit by the one check every route
  // that queues tests shares (a non-finite or absurd one would otherwise
  // fail only at the tester, after a staged plan had been saved).
  const std::optional<std::int64_t> modelo =
      inteiro_de(tem(pedido, "modelo") ? pedido["modelo"] : Json(base.modelo));
  const std::optional<double> deposito = deposito_de(tem(pedido, "deposito") ? pedido["deposito"] : Json(base.deposito));
  if (!modelo || !deposito || !modelo_valido(*modelo)) throw ErroDeAcao("modelo ou deposito invalido");

  // 13. The test's inputs: the fixed values with the ranges in place.
  Parametros params = fixos;
  for (const auto& [nome, t] : faixas) params[nome] = Faixa{Json(t[0]), Json(t[1]), Json(t[2])};

  // 14. Label.
  const Json& rotulo_v = membro(pedido, "rotulo");
  const std::string rotulo = rotulo_limpo(vazio(rotulo_v) ? bateria : texto_de(rotulo_v));

  // 15-16. End date, at most tomorrow.
  const std::string fim = _data(tem(pedido, "fim") ? pedido["fim"] : Json(base.fim));
  if (fim > amanha())
    throw ErroDeAcao("a data final (" + fim + ") e depois de hoje: use no maximo a data de hoje");

  // 17. Start date and the test record's own checks.
  std::optional<TesteMT5> teste;
  try {
    CamposTeste c = base;
    c.inicio = _data(tem(pedido, "inicio") ? pedido["inicio"] : Json(base.inicio));
    c.fim = fim;
    c.modelo = *modelo;
    c.deposito = *deposito;
    c.parametros = std::move(params);
    c.otimizacao = faixas.empty() ? 0 : (completa ? 1 : 2);
    c.rotulo = rotulo;
    teste.emplace(std::move(c));
  } catch (const ErroValor& e) {
    throw ErroDeAcao(e.what());
  }

  // 18. Everything but a walk-forward.
  Montagem m;
  m.bateria = bateria;
  m.combinacoes = n_comb;
  m.tipo = tipo;
  if (grupos) {
    std::vector<ResumoEtapa> resumo;
    for (size_t i = 0; i < grupos->size(); ++i)
      resumo.push_back({static_cast<std::int64_t>(i + 1), nomes_ordenados((*grupos)[i]),
                        combinacoes(mapa_de_json((*grupos)[i]))});
    m.etapas = std::move(grupos);
    m.etapas_resumo = std::move(resumo);
  }
  if (tipo != "walkforward") {
    m.testes.push_back(std::move(*teste));
    return m;
  }

  // 19. Walk-forward months.
  const Json wf = mapeamento(pedido, "wf");
  const std::optional<std::int64_t> is_meses = tem(wf, "is_meses") ? inteiro_de(wf["is_meses"]) : 24;
  const std::optional<std::int64_t> oos_meses = tem(wf, "oos_meses") ? inteiro_de(wf["oos_meses"]) : 6;
  if (!is_meses || !oos_meses) throw ErroDeAcao("meses do walk-forward invalidos");
  if (!(1 <= *oos_meses && *oos_meses <= *is_meses && *is_meses <= 120))
    throw ErroDeAcao("walk-forward: meses de teste entre 1 e os meses de otimizacao (maximo 120)");

  // 20. The plan and its window tests.
  const std::string wf_tipo = tem(wf, "tipo") ? texto_de(wf["tipo"]) : std::string("movel");
  try {
    auto [plano, testes] = walkforward::montar(*teste, bateria, *is_meses, *oos_meses, wf_tipo, "recuperacao", 200);
    m.plano = std::move(plano);
    m.testes = std::move(testes);
  } catch (const ErroValor& e) {
    throw ErroDeAcao(std::string("walk-forward: ") + e.what());
  }
  return m;
}

}  // namespace quorvex::acoes
