// Walk-forward actions: a plan's state, the choice of each window, the
// result with its verdict, and the last window's inputs in real ticks.
#include "quorvex/servicos/acoes.hpp"

#include <cmath>
#include <map>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/relatorios/metricas.hpp"
#include "quorvex/relatorios/relatorio.hpp"
#include "quorvex/resultados/overfit.hpp"
#include "quorvex/servicos/acoes/interno.hpp"
#include "quorvex/testes/fila.hpp"

namespace quorvex::acoes {

namespace {

// A window counts as chosen only when its choice is an object with at least one entry. A null
// choice and an empty {} both mean that nothing was picked, so the stage, the verdict and the tick
// test leave such a window out.
bool tem_escolha(const walkforward::Janela& j) { return j.escolha.is_object() && !j.escolha.empty(); }

// Keeps plan order, so back() is the latest window with a choice. The pointers go into
// plano.janelas: the plan must outlive the result, and its windows must not be added, removed or
// moved meanwhile.
std::vector<const walkforward::Janela*> escolhidas_de(const walkforward::Plano& plano) {
  std::vector<const walkforward::Janela*> r;
  for (const auto& j : plano.janelas)
    if (tem_escolha(j)) r.push_back(&j);
  return r;
}

// "<de> – <ate>": a blank, the en dash and a blank between the two dates.
std::string periodo_texto(const std::string& de, const std::string& ate) { return de + " \xE2\x80\x93 " + ate; }

// The measures that _metricas_limpas copies from the output of calcular. A key that calcular did
// not give is skipped, so readers of the cleaned object must test for presence.
const char* const CHAVES_LIMPAS[] = {"trades",       "lucro",       "pf",          "dd",      "ret_dd",
                                     "ret_dd_ano",   "acerto",      "acerto_empate", "folga", "ganho_medio",
                                     "perda_media",  "zerados",     "anos_negativos"};

}  // namespace

// Maps the id of each finished test to its report, over both the plan's battery and its "_oos"
// sibling, where wf_analisar queues the confirmations. Presence in the map is what the other
// actions take as "finished". An id found in both batteries keeps the "_oos" report, since that
// one is read last.
std::map<std::string, std::string> _feitos(Fila& fila, const std::string& bateria) {
  std::map<std::string, std::string> r;
  for (const std::string& b : {bateria, bateria + "_oos"})
    for (const Json& l : fila.testes(b, std::string("feito"))) r[texto_de(l["id"])] = texto_de(l["relatorio"]);
  return r;
}

// Brings a loose value to something JSON can carry, as it has no NaN or infinity. A truth value
// counts as 1 or 0 and a numeric text is parsed; NaN and what is no number become null, infinity
// becomes a text, and the rest is rounded: 3.14159265 gives 3.1416.
Json _num_ou_none(const Json& v) {
  std::optional<double> x;
  if (v.is_boolean())
    x = v.get<bool>() ? 1.0 : 0.0;
  else if (v.is_number())
    x = como_double(v);
  else if (v.is_string())
    x = ler_float(v.get_ref<const std::string&>());
  if (!x || std::isnan(*x)) return Json();
  if (std::isinf(*x)) return "inf";
  return arredondar(*x, 4);
}

// Null stands for "nothing to measure", whether the report was not read (null pointer) or held no
// trades. Callers that need to tell the two apart must look at the pointer, as wf_resultado does
// for "confirmado".
Json _metricas_limpas(const std::vector<Trade>* tr) {
  if (!tr || tr->empty()) return Json();
  const Json m = calcular(*tr);
  Json r = Json::object();
  for (const char* k : CHAVES_LIMPAS)
    if (m.contains(k)) r[k] = _num_ou_none(m[k]);
  return r;
}

// Derives the stage afresh from the plan file and the queue on each call; no progress is stored.
// Only chosen windows count towards the confirmations, while each window counts twice in the
// optimisations, once for is_id and once for oos_id.
Json wf_estado(Fila& fila, const std::filesystem::path& arq_plano) {
  const walkforward::Plano plano = walkforward::Plano::ler(arq_plano);
  const auto feitos = _feitos(fila, plano.bateria);
  std::int64_t otim_feitas = 0, conf_feitas = 0;
  for (const auto& j : plano.janelas) otim_feitas += (feitos.count(j.is_id) ? 1 : 0) + (feitos.count(j.oos_id) ? 1 : 0);
  const auto escolhidas = escolhidas_de(plano);
  for (const auto* j : escolhidas)
    if (feitos.count(j->confirmacao_id)) ++conf_feitas;
  const TesteMT5 base = TesteMT5::de_dict(plano.base);
  const size_t na_fila = fila.testes(plano.bateria).size() + fila.testes(plano.bateria + "_oos").size();
  const auto janelas = static_cast<std::int64_t>(plano.janelas.size());
  const std::int64_t otim_total = janelas * 2;
  // The first condition that holds wins, so the order matters. With 5 windows otim_total is 10: 9
  // finished gives "otimizando", 10 without a choice "escolher", 4 choices with 3 confirmed
  // "confirmando", and 4 of 4 "pronto".
  const char* etapa = na_fila == 0                 ? "sem_testes"
                      : otim_feitas < otim_total   ? "otimizando"
                      : escolhidas.empty()         ? "escolher"
                      : conf_feitas < static_cast<std::int64_t>(escolhidas.size()) ? "confirmando"
                                                                                   : "pronto";
  Json r = Json::object();
  r["bateria"] = plano.bateria;
  r["robo"] = nome_do_robo(base.robo);
  r["simbolo"] = base.simbolo;
  r["periodo"] = base.periodo;
  r["inicio"] = base.inicio;
  r["fim"] = base.fim;
  r["params"] = plano.params;
  r["is_meses"] = plano.is_meses;
  r["oos_meses"] = plano.oos_meses;
  r["tipo"] = plano.tipo;
  r["janelas"] = janelas;
  r["otim_feitas"] = otim_feitas;
  r["otim_total"] = otim_total;
  r["escolhidas"] = static_cast<std::int64_t>(escolhidas.size());
  r["conf_feitas"] = conf_feitas;
  r["etapa"] = etapa;
  return r;
}

std::int64_t wf_analisar(Fila& fila, const std::filesystem::path& arq_plano) {
  walkforward::Plano plano = walkforward::Plano::ler(arq_plano);
  const auto feitos = _feitos(fila, plano.bateria);
  // The analysis gets reports through this lookup, where an empty text means the test has not
  // finished. It works on the plan in place, which is why the plan is not const here and is saved
  // afterwards.
  const std::vector<TesteMT5> conf = walkforward::analisar(plano, [&](const std::string& id) {
    auto it = feitos.find(id);
    return it == feitos.end() ? std::string() : it->second;
  });
  // The measures of the analysis stay in the plan even when nothing is chosen.
  plano.salvar(arq_plano);
  if (conf.empty()) throw ErroDeAcao("nenhuma janela teve escolha (poucos trades ou otimizacoes ainda nao terminaram)");
  return fila.adicionar(plano.bateria + "_oos", conf);
}

Json wf_resultado(Fila& fila, const std::filesystem::path& arq_plano) {
  const walkforward::Plano plano = walkforward::Plano::ler(arq_plano);
  const auto feitos = _feitos(fila, plano.bateria);

  // The trades of every finished confirmation, in plan order.
  walkforward::TradesFora trades_oos;
  // Answers a pointer into trades_oos, which a later emplace_back may invalidate. While the loop
  // below still fills the list it serves only as a "was it read" test; pointers are kept only once
  // the list is final.
  auto lidos = [&](const std::string& id) -> const std::vector<Trade>* {
    for (const auto& [k, v] : trades_oos)
      if (k == id) return &v;
    return nullptr;
  };
  for (const auto& j : plano.janelas) {
    auto f = feitos.find(j.confirmacao_id);
    // Skips windows without a confirmation or with an unfinished one, and an id already read, so
    // trades shared by two windows enter the list once.
    if (j.confirmacao_id.empty() || f == feitos.end() || lidos(j.confirmacao_id)) continue;
    auto ilegivel = [&](const std::exception& e) {
      registro::Registro("quorvex").aviso("walk-forward " + plano.bateria + ": relatorio da janela " +
                                          std::to_string(j.n) + " ilegivel (" + e.what() + ")");
    };
    // An unreadable report costs only its own window: it is logged, the window stays unconfirmed,
    // and if it was chosen the result is no longer complete.
    try {
      trades_oos.emplace_back(j.confirmacao_id, trades(ler_qualquer(plataforma::caminho_utf8(f->second))));
    } catch (const ErroSO& e) {
      ilegivel(e);
    } catch (const ErroValor& e) {
      ilegivel(e);
    } catch (const ErroChave& e) {
      ilegivel(e);
    }
  }
  const auto escolhidas = escolhidas_de(plano);

  // The summary sees only the chosen windows' trades (the ones it measures).
  walkforward::TradesFora das_escolhidas;
  for (const auto* j : escolhidas)
    if (const auto* v = lidos(j->confirmacao_id)) das_escolhidas.emplace_back(j->confirmacao_id, *v);
  const Json r = walkforward::resumo(plano, das_escolhidas.empty() ? nullptr : &das_escolhidas);

  // The joined out-of-sample trades: the chosen windows', or else all read.
  std::vector<Trade> juntos;
  // Falls back to everything read only when no chosen window has a readable confirmation. A
  // confirmation read with zero trades still counts as present, so it prevents the fallback and
  // can leave the joined list empty.
  for (const auto& [id, v] : das_escolhidas.empty() ? trades_oos : das_escolhidas)
    juntos.insert(juntos.end(), v.begin(), v.end());
  juntos = por_saida(std::move(juntos));
  const Json curva = _curva_diaria(juntos);
  const Json oos = juntos.empty() ? Json() : calcular(juntos);
  // Complete needs at least one choice and a readable confirmation for each one. A report without
  // trades satisfies this, as the pointer is then not null.
  bool completo = !escolhidas.empty();
  for (const auto* j : escolhidas)
    if (!lidos(j->confirmacao_id)) completo = false;

  Json janelas = Json::array();
  for (const auto& j : plano.janelas) {
    const std::vector<Trade>* tr = j.confirmacao_id.empty() ? nullptr : lidos(j.confirmacao_id);
    const Json m = _metricas_limpas(tr);
    // Gives null for a missing measure or a window without measures, so each row has the same
    // keys.
    auto de_m = [&](const char* k) { return m.is_object() && m.contains(k) ? m[k] : Json(); };
    Json l = Json::object();
    l["n"] = j.n;
    l["otimiza"] = periodo_texto(j.is_inicio, j.is_fim);
    l["testa"] = periodo_texto(j.oos_inicio, j.oos_fim);
    l["escolha"] = j.escolha.is_object() ? j.escolha : Json::object();
    l["lucro_is"] = _num_ou_none(j.lucro_is);
    l["lucro_oos"] = _num_ou_none(j.lucro_oos_otim);
    l["rank_oos"] = _num_ou_none(j.rank_oos);
    l["confirmado"] = tr != nullptr;
    l["oos_trades"] = de_m("trades");
    l["oos_lucro"] = de_m("lucro");
    l["oos_pf"] = de_m("pf");
    l["oos_dd"] = de_m("dd");
    janelas.push_back(std::move(l));
  }

  Json atual;
  // The last window with a choice, not the last of the plan: if window 6 of 6 has none, window 5
  // is shown.
  if (!escolhidas.empty()) {
    const auto* u = escolhidas.back();
    atual = Json{{"n", u->n}, {"otimiza", periodo_texto(u->is_inicio, u->is_fim)}, {"escolha", u->escolha}};
  }
  // The verdict is reached on the unrounded summary and measures; rounding comes after it and
  // touches only what is shown, so a value near a limit is not shifted first.
  Json ver = walkforward::veredito(r, oos, completo);
  if (ver.contains("itens"))
    for (Json& item : ver["itens"])
      if (item.is_object() && item.contains("valor")) item["valor"] = _num_ou_none(item["valor"]);
  const Json oos_limpo = oos.is_null() ? Json() : _metricas_limpas(&juntos);
  Json resumo_limpo = Json::object();
  for (auto it = r.begin(); it != r.end(); ++it) resumo_limpo[it.key()] = _num_ou_none(*it);
  const Json trades_fora = oos_limpo.is_object() && oos_limpo.contains("trades") ? oos_limpo["trades"] : Json();

  Json res = Json::object();
  res["estado"] = wf_estado(fila, arq_plano);
  res["resumo"] = std::move(resumo_limpo);
  res["oos"] = oos_limpo;
  res["veredito"] = std::move(ver);
  res["overfit"] = overfit::medir_walkforward(plano, r, trades_fora);
  res["estabilidade"] = walkforward::estabilidade(plano);
  res["atual"] = std::move(atual);
  res["janelas"] = std::move(janelas);
  res["curva"] = curva;
  res["texto"] = walkforward::texto(plano, r);
  return res;
}

// Builds one test from the plan's base with the last choice filled in. The other base fields, the
// dates among them, are kept, hence a run over the whole period.
Json wf_ticks(Fila& fila, const std::filesystem::path& arq_plano) {
  const walkforward::Plano plano = walkforward::Plano::ler(arq_plano);
  const auto escolhidas = escolhidas_de(plano);
  if (escolhidas.empty()) throw ErroDeAcao("ainda nao ha escolha: use antes 'Escolher por janela'");
  const TesteMT5 base = TesteMT5::de_dict(plano.base);
  CamposTeste c = base;
  Parametros params;
  // Ranges are dropped and single values kept, then the choice is laid on top and wins on equal
  // names. With A fixed at 10, B a range and a choice of B = 7, the test gets A = 10 and B = 7.
  for (const auto& [nome, v] : base.parametros)
    if (!std::holds_alternative<Faixa>(v)) params[nome] = v;
  const Json& escolha = escolhidas.back()->escolha;
  for (auto it = escolha.begin(); it != escolha.end(); ++it) params[it.key()] = *it;
  c.parametros = std::move(params);
  c.otimizacao = 0;
  c.modelo = MODELO_TICKS_REAIS;
  c.rotulo = (base.rotulo.empty() ? std::string("wf") : base.rotulo) + "_atual_ticks";
  const TesteMT5 t(std::move(c));
  // A battery of its own keeps this test out of the two that wf_estado counts.
  const std::string nova = nome_derivado(plano.bateria, "_ticks");
  const std::int64_t novos =
      fila.adicionar(nova, {t}, "walk-forward: parametros da ultima janela em ticks reais (periodo inteiro)");
  return Json{{"bateria", nova}, {"novos", novos}};
}

}  // namespace quorvex::acoes
