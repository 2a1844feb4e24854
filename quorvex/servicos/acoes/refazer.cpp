// Re-runs in real ticks and out of sample: approved tests queued again in
// another tick model or period, and a finished battery's best re-run in real
// ticks of itself.
#include "quorvex/servicos/acoes.hpp"

#include <set>
#include <unordered_map>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/servicos/acoes/interno.hpp"
#include "quorvex/testes/fila.hpp"

namespace quorvex::acoes {

std::string nome_derivado(std::string_view bateria, std::string_view sufixo) {
  const size_t n = tamanho_cp(sufixo);
  return prefixo_cp(bateria, n < 40 ? 40 - n : 0) + std::string(sufixo);
}

Json refazer_aprovados(Fila& fila, const std::vector<std::string>& ids, const std::string& bateria_nova,
                       const Json& modelo, const std::optional<std::string>& inicio,
                       const std::optional<std::string>& fim, const std::string& descricao) {
  // 1-2. The checks, before anything is read.
  if (!NOME_BATERIA.casa_inteiro(bateria_nova)) throw ErroDeAcao(MSG_BATERIA);
  std::optional<std::int64_t> novo_modelo;
  if (!modelo.is_null()) {
    novo_modelo = inteiro_de(modelo);
    if (!novo_modelo) throw ErroValor("modelo invalido: " + texto_de(modelo));
    if (!modelo_valido(*novo_modelo)) throw ErroDeAcao("modelo invalido");
  }
  const bool novo_periodo = inicio && !inicio->empty();

  // 3. The stored tests of the ids, by id (the rows of these ids alone: the
  // same as over every row, without reading the whole queue).
  std::vector<std::string> unicos;
  {
    std::set<std::string> vistos;
    for (const std::string& id : ids)
      if (vistos.insert(id).second) unicos.push_back(id);
  }
  std::unordered_map<std::string, std::string> specs;
  for (const Json& linha : fila.linhas(unicos)) {
    const Json& s = linha["spec"];
    specs.emplace(texto_de(linha["id"]), s.is_string() ? s.get<std::string>() : texto_de(s));
  }

  // 4-5. The copies; nothing is queued before every one is built.
  std::vector<TesteMT5> novos;
  std::int64_t ja_ticks = 0, sem_spec = 0, otimizacoes = 0;
  for (const std::string& id : unicos) {
    auto s = specs.find(id);
    if (s == specs.end()) {
      ++sem_spec;
      continue;
    }
    const TesteMT5 teste = TesteMT5::de_dict(ler_json(s->second));
    if (teste.otimizacao != 0) {
      ++otimizacoes;
      continue;
    }
    if (novo_modelo && !inicio && teste.modelo == *novo_modelo) {
      ++ja_ticks;
      continue;
    }
    CamposTeste c = teste;
    if (novo_modelo) c.modelo = *novo_modelo;
    if (novo_periodo) {
      c.inicio = *inicio;
      c.fim = fim.value_or("");
    }
    novos.emplace_back(std::move(c));
  }

  // 6-7. Queued, and those that had failed waiting again.
  std::int64_t n = 0;
  if (!novos.empty()) {
    n = fila.adicionar(bateria_nova, novos, descricao);
    std::vector<std::string> refeitos;
    for (const TesteMT5& t : novos) refeitos.push_back(t.id());
    n += fila.repetir_ids(refeitos);
  }
  Json r = Json::object();
  r["bateria"] = bateria_nova;
  r["novos"] = n;
  r["pedidos"] = static_cast<std::int64_t>(novos.size());
  r["ja_ticks"] = ja_ticks;
  r["sem_spec"] = sem_spec;
  r["otimizacoes"] = otimizacoes;
  return r;
}

Json aprovados_em_ticks(Fila& fila, const std::vector<std::string>& ids, const std::string& bateria_nova) {
  return refazer_aprovados(fila, ids, bateria_nova, Json(MODELO_TICKS_REAIS), std::nullopt, std::nullopt,
                           "aprovados no filtro, refeitos com ticks reais");
}

Json aprovados_fora_da_amostra(Fila& fila, const std::vector<std::string>& ids, const std::string& bateria_nova,
                               const Json& modelo, const std::string& hoje) {
  const std::string fim = !hoje.empty() ? hoje : plataforma::formatar_hora_local(plataforma::agora(), "%Y.%m.%d");
  const std::string inicio(biblioteca::FORA_INICIO);
  return refazer_aprovados(fila, ids, bateria_nova, modelo, inicio, fim, "fora da amostra: " + inicio + " ate " + fim);
}

std::optional<std::string> id_em_ticks(const Json& spec_json) {
  if (!spec_json.is_string()) return std::nullopt;
  try {
    const TesteMT5 t = TesteMT5::de_dict(ler_json(spec_json.get_ref<const std::string&>()));
    if (t.otimizacao != 0) return std::nullopt;
    CamposTeste c = t;
    c.modelo = MODELO_TICKS_REAIS;
    return TesteMT5(std::move(c)).id();
  } catch (const ErroValor&) {
  } catch (const ErroTipo&) {
  } catch (const ErroChave&) {
  } catch (const ErroArgumento&) {
  }
  return std::nullopt;
}

namespace {

// The battery's rows of a library table whose model is not real ticks.
TabelaBiblioteca linhas_para_ticks(const TabelaBiblioteca& df, const std::string& bateria) {
  TabelaBiblioteca r{df.colunas, {}};
  for (const Json& l : df.linhas) {
    auto b = l.find("bateria");
    if (b == l.end() || b->is_null() || texto_de(*b) != bateria) continue;
    auto m = l.find("modelo");
    const double modelo = (m == l.end() ? std::nullopt : biblioteca::numero(*m)).value_or(1.0);
    if (modelo != static_cast<double>(MODELO_TICKS_REAIS)) r.linhas.push_back(l);
  }
  return r;
}

// `ticks_automaticos` with the library table read only once the battery is
// known to have ended.
std::optional<Json> ticks_quando_acabou(Fila& fila, const std::function<TabelaBiblioteca()>& linhas_da_bateria,
                                        const Json& regras, const std::string& bateria) {
  if (bateria.ends_with("_ticks") || bateria.ends_with(biblioteca::SUFIXO_FORA)) return std::nullopt;
  for (const Json& l : fila.testes(bateria)) {
    const Json& e = l["estado"];
    if (e == "pendente" || e == "rodando" || e == "pausado") return std::nullopt;
  }
  if (fila.foi_cancelada(bateria)) return std::nullopt;
  const TabelaBiblioteca linhas = linhas_da_bateria();
  if (linhas.linhas.empty()) return std::nullopt;
  const TabelaBiblioteca marcadas = biblioteca::marcar_melhores(biblioteca::filtrar_tudo(linhas, regras).aprovados);
  std::vector<std::string> ids;
  for (const Json& l : marcadas.linhas) {
    auto m = l.find("melhor");
    if (m == l.end() || !m->is_boolean() || !m->get<bool>()) continue;
    auto t = l.find("teste");
    if (t != l.end() && !t->is_null()) ids.push_back(texto_de(*t));
  }
  if (ids.empty()) return std::nullopt;
  Json r = aprovados_em_ticks(fila, ids, nome_derivado(bateria, "_ticks"));
  if (r["novos"] == 0) return std::nullopt;
  return r;
}

}  // namespace

std::optional<Json> ticks_automaticos(Fila& fila, const TabelaBiblioteca& df, const Json& regras,
                                      const std::string& bateria) {
  return ticks_quando_acabou(
      fila, [&] { return linhas_para_ticks(df, bateria); }, regras, bateria);
}

std::optional<Json> ticks_automaticos(Fila& fila, const Biblioteca& bib, const Json& regras,
                                      const std::string& bateria) {
  // The library's own search narrows the rows to names containing the
  // battery's (case and "_" read loosely); the exact ones are kept after.
  return ticks_quando_acabou(
      fila, [&] { return linhas_para_ticks(bib.buscar("", "", bateria), bateria); }, regras, bateria);
}

}  // namespace quorvex::acoes
