// Multi-robot optimisation batteries: one optimization per start test, over
// the common ranges and the strategy's own inputs around each robot's values.
#include "quorvex/servicos/acoes.hpp"

#include <algorithm>

#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/parametros_mq5.hpp"
#include "quorvex/servicos/acoes/interno.hpp"

namespace quorvex::acoes {

// The stage list stays an empty array when the request was not split, because only the split
// branch of montar_varios fills it.
Json PorRobo::json() const {
  Json e = Json::array();
  for (const ResumoEtapa& r : etapas) e.push_back(r.json());
  return Json{{"robo", robo}, {"combinacoes", combinacoes.json()}, {"estrategia", estrategia}, {"etapas", e}};
}

// Reads the options shared by the whole request once, then for each robot merges ranges, hands
// them to montar_novo with that robot's own spec and gathers the tests. The result is a local
// value, so a throw for one robot discards what was built for the earlier ones.
MontagemVarios montar_varios(const std::vector<Json>& bases_lista, const Json& ents, const Json& pedido) {
  // 1-5. The whole request.
  if (bases_lista.empty()) throw ErroDeAcao("escolha uma bateria com testes simples feitos");
  const Json comuns = mapeamento(pedido, "comuns");

  enum class Regra { NENHUMA, SUGERIDA, BANDA };
  Regra regra = Regra::NENHUMA;
  double pct = 30;
  std::int64_t valores = 5;
  // An empty value leaves the rule at NENHUMA. A filled mapping whose regra is missing or is not
  // the text "sugerida" selects the band.
  if (!vazio(membro(pedido, "estrategia"))) {
    const Json e = mapeamento(pedido, "estrategia");
    const Json& r = membro(e, "regra");
    if (r.is_string() && r.get<std::string>() == "sugerida") {
      regra = Regra::SUGERIDA;
    } else {
      regra = Regra::BANDA;
      // A missing key takes its default, while a key that is present but unreadable yields no
      // value and is refused below.
      std::optional<double> p = tem(e, "pct") ? real_de(e["pct"], false) : std::optional<double>(30.0);
      std::optional<std::int64_t> n = tem(e, "valores") ? inteiro_de(e["valores"]) : std::optional<std::int64_t>(5);
      if (!p || !n) throw ErroDeAcao("estrategia: porcentagem e quantidade de valores invalidas");
      // The comparisons are written negated so that a not-a-number percentage, which fails every
      // comparison, is refused too.
      if (!(*p > 0 && *p <= 90) || !(*n >= 3 && *n <= 15))
        throw ErroDeAcao("estrategia: porcentagem de 1 a 90 e de 3 a 15 valores");
      pct = *p;
      valores = *n;
    }
  }
  if (comuns.empty() && regra == Regra::NENHUMA)
    throw ErroDeAcao("marque ao menos um parametro comum ou os parametros da estrategia");
  const bool partes = !vazio(membro(pedido, "partes"));
  const Json tabela = mapeamento(pedido, "etapas_comuns");
  const bool completa = tem(pedido, "modo") && pedido["modo"].is_string() && pedido["modo"] == "completa";

  MontagemVarios r;
  r.partes = partes;
  for (const Json& base : bases_lista) {
    const std::string robo = texto_de(membro(base, "robo"));
    const Json& spec = membro(base, "spec");
    const Json& guardados = membro(spec, "parametros");
    const Json& id = membro(base, "id");

    // 6. The robot's inputs as read from its report.
    Json ent = Json::object();
    if (ents.is_object() && id.is_string()) {
      auto it = ents.find(id.get<std::string>());
      if (it != ents.end() && it->is_object()) ent = *it;
    }

    // 7-8. Common inputs, which the robot must have.
    for (auto it = comuns.begin(); it != comuns.end(); ++it)
      if (!ent.contains(it.key()) && !tem(guardados, it.key().c_str()))
        throw ErroDeAcao(robo + " nao tem o parametro " + it.key());
    // A fresh copy per robot: strategy ranges are added to it and a split replaces it with the
    // first stage, while comuns must reach the next robot unchanged.
    Json faixas = comuns;

    // 9. Strategy inputs around the robot's own values.
    std::vector<std::string> lista;
    if (regra != Regra::NENHUMA) {
      for (const std::string& nome : estrategia(ent)) {
        // A range given in the common ones wins over the one derived from the robot's value.
        if (faixas.contains(nome)) continue;
        const Json& valor = ent[nome];
        std::optional<Triplo> f;
        if (regra == Regra::SUGERIDA) {
          // The suggested rule skips inputs holding 0, false or an empty text; the band rule
          // passes them on to faixa_em_volta.
          if (!vazio(valor)) f = faixa_padrao(nome, valor);
        } else {
          f = faixa_em_volta(valor, pct, valores);
        }
        if (!f) continue;
        faixas[nome] = Json::array({(*f)[0], (*f)[1], (*f)[2]});
        lista.push_back(nome);
      }
    }

    // 10-11.
    if (faixas.empty()) throw ErroDeAcao(robo + ": nenhum parametro para otimizar");
    // Taken before faixas shrinks to the first stage, so that extras below also covers the inputs
    // of later stages.
    std::vector<std::string> todas;
    for (auto it = faixas.begin(); it != faixas.end(); ++it) todas.push_back(it.key());

    // 12. Stages.
    std::vector<Json> estagios;
    if (partes) {
      const MapaFaixas numericas = _faixas_numericas(faixas);
      try {
        estagios = parametros_mq5::agrupar(json_de(numericas), tabela);
      } catch (const parametros_mq5::ErroEtapa& e) {
        throw ErroDeAcao(e.what());
      }
      // The limit is checked stage by stage, and only in complete mode.
      if (completa) {
        for (size_t i = 0; i < estagios.size(); ++i) {
          Contagem c = combinacoes(mapa_de_json(estagios[i]));
          if (c > Contagem(MAX_COMBINACOES))
            throw ErroDeAcao(substituir(robo + ": a etapa " + std::to_string(i + 1) + " teria " + c.agrupado(',') +
                                            " combinacoes; use a genetica",
                                        ",", "."));
        }
      }
      // Only the first stage goes into the request; the full list of stages is kept in the plan.
      faixas = estagios.at(0);
    }

    // 13. Inputs the start test does not list come from the report.
    Json extras = Json::object();
    // A common name missing from the stored test is in ent, since steps 7-8 refused the robot
    // otherwise.
    for (const std::string& nome : todas)
      if (!tem(guardados, nome.c_str())) extras[nome] = ent.contains(nome) ? ent[nome] : Json();

    // 14. The robot's own optimization request.
    Json req = Json::object();
    req["tipo"] = "otimizacao";
    req["bateria"] = membro(pedido, "bateria");
    req["rotulo"] = robo + "_otim";
    // The request wins over the robot's stored test. A key found in neither is left out of req.
    for (const char* k : {"inicio", "fim", "modelo", "deposito"}) {
      if (tem(pedido, k))
        req[k] = pedido[k];
      else if (tem(spec, k))
        req[k] = spec[k];
    }
    req["extras"] = std::move(extras);
    req["faixas"] = faixas;
    req["modo"] = tem(pedido, "modo") ? pedido["modo"] : Json("genetica");
    Montagem m = montar_novo(spec, req);

    // 15-16.
    r.bateria = m.bateria;
    PorRobo pr;
    pr.robo = robo;
    pr.combinacoes = m.combinacoes;
    pr.estrategia = std::move(lista);
    if (partes) {
      Json lista_etapas = Json::array();
      for (size_t i = 0; i < estagios.size(); ++i) {
        // Stage numbers start at 1, so index 0 is reported as stage 1.
        pr.etapas.push_back({static_cast<std::int64_t>(i + 1), nomes_ordenados(estagios[i]),
                             combinacoes(mapa_de_json(estagios[i]))});
        lista_etapas.push_back(estagios[i]);
      }
      // Must run before the tests are moved into r.testes below. The key is the robot name carried
      // by the built test, not the local robo.
      r.plano[m.testes.at(0).robo] = std::move(lista_etapas);
      r.n_etapas = std::max(r.n_etapas, static_cast<std::int64_t>(estagios.size()));
    }
    // Keeps the largest count of a single robot, not the sum. The emptiness test recognises the
    // first robot, so pr may join por_robo only after it.
    if (r.por_robo.empty() || pr.combinacoes > r.combinacoes_max) r.combinacoes_max = pr.combinacoes;
    for (TesteMT5& t : m.testes) r.testes.push_back(std::move(t));
    r.por_robo.push_back(std::move(pr));
  }
  return r;
}

}  // namespace quorvex::acoes
