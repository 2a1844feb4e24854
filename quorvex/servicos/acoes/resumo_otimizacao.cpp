// Optimisation summary and confirmation: the best passes of a finished
// optimization, the confirmation tests of a battery's optimizations, and
// whether a battery has a finished optimization at all.
#include "quorvex/servicos/acoes.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/relatorios/otimizacao.hpp"
#include "quorvex/resultados/overfit.hpp"
#include "quorvex/servicos/acoes/interno.hpp"
#include "quorvex/testes/fila.hpp"

namespace quorvex::acoes {

namespace {

// A cell or stored bound that must read as a number (ErroValor otherwise).
double numero_exigido(const Json& v, const std::string& onde) {
  if (v.is_number()) return como_double(v);
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string())
    if (auto x = ler_float(v.get_ref<const std::string&>())) return *x;
  throw ErroValor(onde + ": nao e numero: " + texto_de(v));
}

// Descending by one value, a missing one (not-a-number) after every number:
// -1 when a goes first, 1 when b does, 0 when neither.
int desc_nan_por_ultimo(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  if (a > b) return -1;
  if (a < b) return 1;
  return 0;
}

// The stored ranges of a test: name -> the stored list, for every input
// holding {"faixa": [...]}.
Json faixas_guardadas(const Json& spec) {
  Json r = Json::object();
  auto p = spec.find("parametros");
  if (p == spec.end() || p->is_null() || vazio(*p)) return r;
  if (!p->is_object()) throw ErroTipo("os parametros guardados nao sao um mapeamento: " + texto_de(*p));
  for (auto it = p->begin(); it != p->end(); ++it)
    if (it->is_object() && it->contains("faixa")) r[it.key()] = (*it)["faixa"];
  return r;
}

// A number of the summary rounded to 2 decimals; a cell the tester left
// empty (a pass without trades has no profit factor) stays missing: null.
Json duas_casas(double x) { return std::isnan(x) ? Json() : Json(arredondar(x, 2)); }

// An input's cell as the summary shows it: a number (or a text holding one)
// cleaned by `_limpo_num`; a text holding no number, as an optimization over
// symbols writes its symbol, as written; an empty cell missing (null).
Json valor_do_passe(const Json& cel) {
  if (cel.is_string()) {
    const std::string& s = cel.get_ref<const std::string&>();
    if (s.find_first_not_of(" \t\r\n") == std::string::npos) return Json();
    if (!ler_float(s)) return cel;
  }
  return _limpo_num(cel);
}

std::filesystem::path relatorio_da_linha(const Json& linha) {
  const Json& r = linha.at("relatorio");
  if (!r.is_string()) throw ErroTipo("teste sem relatorio: " + texto_de(linha.value("id", Json())));
  return plataforma::caminho_utf8(r.get_ref<const std::string&>());
}

}  // namespace

Json _limpo_num(const Json& v) {
  const double x = numero_exigido(v, "valor");
  if (integral(x)) return inteiro_ou_real(x);
  if (!std::isfinite(x)) return x;
  return arredondar(x, 4);
}

Json resumo_otimizacao(const Json& t, std::int64_t n, std::int64_t min_trades) {
  const Json spec = spec_parseado(t);
  if (!spec.is_object()) throw ErroTipo("teste guardado nao e um mapeamento: " + texto_de(t.value("id", Json())));
  const Json faixas = faixas_guardadas(spec);
  const otimizacao::Passes p = otimizacao::passes(relatorio_da_linha(t));
  const otimizacao::Tabela& df = p.tabela;
  const double anos = std::max(_dias(spec) / 365.25, 1e-9);

  // Every column is read as the choice of passes reads it: a cell the tester
  // left empty is missing (NaN), every other one its number.
  const size_t linhas = df.linhas();
  auto ler = [&](const char* nome) { return otimizacao::numeros_de_criterio(df.coluna(nome)); };
  const otimizacao::Coluna& col_trades = df.coluna("trades");
  const std::vector<double> trades = ler("trades"), rf = ler("recuperacao"), lucro = ler("lucro");
  std::vector<size_t> qualificados, todos;
  for (size_t i = 0; i < linhas; ++i) {
    todos.push_back(i);
    if (trades[i] >= static_cast<double>(min_trades)) qualificados.push_back(i);
  }
  const bool poucos = qualificados.empty();
  std::vector<size_t> ranking = poucos ? todos : qualificados;
  std::stable_sort(ranking.begin(), ranking.end(), [&](size_t a, size_t b) {
    if (int c = desc_nan_por_ultimo(rf[a], rf[b])) return c < 0;
    return desc_nan_por_ultimo(lucro[a], lucro[b]) < 0;
  });

  // The bounds of each parameter that has a stored range.
  std::map<std::string, std::pair<double, double>> bordas;
  for (const std::string& nome : p.params) {
    auto f = faixas.find(nome);
    if (f == faixas.end()) continue;
    if (!f->is_array() || f->size() != 3) throw ErroValor("faixa de " + nome + ": nao tem tres numeros");
    bordas[nome] = {numero_exigido((*f)[0], "faixa de " + nome), numero_exigido((*f)[2], "faixa de " + nome)};
  }

  Json melhores = Json::array();
  const size_t k = n > 0 ? std::min(ranking.size(), static_cast<size_t>(n)) : 0;
  const std::vector<double> pf = k ? ler("pf") : std::vector<double>(), dd = k ? ler("dd_pct") : std::vector<double>();
  for (size_t j = 0; j < k; ++j) {
    const size_t i = ranking[j];
    const auto [plato, vizinhos] = overfit::plato_do_passe(df, p.params, faixas, i);
    Json valores = Json::object();
    Json no_limite = Json::array();
    for (const std::string& nome : p.params) {
      const Json& cel = df.coluna(nome).valores.at(i);
      valores[nome] = valor_do_passe(cel);
      auto b = bordas.find(nome);
      if (b == bordas.end()) continue;
      const double x = numero_exigido(cel, nome);
      if (std::fabs(x - b->second.first) < 1e-9 || std::fabs(x - b->second.second) < 1e-9) no_limite.push_back(nome);
    }
    Json passe = Json::object();
    passe["passe"] = otimizacao::inteiro_de(df.coluna("passe").valores.at(i));
    passe["valores"] = std::move(valores);
    passe["trades"] = std::isnan(trades[i]) ? Json() : Json(otimizacao::inteiro_de(col_trades.valores.at(i)));
    passe["pf"] = duas_casas(pf[i]);
    passe["lucro"] = duas_casas(lucro[i]);
    passe["ret_dd"] = duas_casas(rf[i]);
    passe["ret_dd_ano"] = duas_casas(rf[i] / anos);
    passe["dd_pct"] = duas_casas(dd[i]);
    passe["plato"] = plato && !std::isnan(*plato) ? Json(arredondar(*plato, 2)) : Json();
    passe["vizinhos"] = vizinhos;
    passe["no_limite"] = std::move(no_limite);
    melhores.push_back(std::move(passe));
  }

  auto robo = spec.find("robo");
  if (robo == spec.end()) throw ErroChave("robo");
  Json r = Json::object();
  r["teste"] = t.at("id");
  r["robo"] = nome_do_robo(texto_de(*robo));
  r["combinacoes"] = static_cast<std::int64_t>(linhas);
  r["com_trades"] = static_cast<std::int64_t>(qualificados.size());
  r["min_trades"] = min_trades;
  r["poucos_trades"] = poucos;
  r["parametros"] = p.params;
  r["melhores"] = std::move(melhores);
  return r;
}

Confirmacao confirmar(Fila& fila, const std::string& bateria, const std::string& criterio, std::int64_t top,
                      std::int64_t min_trades, std::optional<std::int64_t> modelo) {
  Confirmacao c;
  std::vector<TesteMT5> novos;
  for (const Json& linha : fila.testes(bateria, std::string("feito"))) {
    const TesteMT5 base = TesteMT5::de_dict(spec_parseado(linha));
    if (base.otimizacao == 0) continue;  // single tests are not confirmed
    const otimizacao::Passes p = otimizacao::passes(relatorio_da_linha(linha));
    const otimizacao::Tabela escolhidos = otimizacao::escolher(p.tabela, criterio, top, min_trades);
    std::vector<TesteMT5> testes = otimizacao::testes_de_confirmacao(base, escolhidos, p.params);
    if (modelo) {
      for (TesteMT5& t : testes) {
        CamposTeste campos = t;
        campos.modelo = *modelo;
        t = TesteMT5(std::move(campos));
      }
    }
    for (TesteMT5& t : testes) novos.push_back(std::move(t));
    c.linhas.push_back(base.rotulo + ": " + std::to_string(p.tabela.linhas()) + " combinacoes, " +
                       std::to_string(escolhidos.linhas()) + " escolhidas por " + criterio);
  }
  if (novos.empty()) {
    if (c.linhas.empty()) c.linhas.push_back("nenhuma otimizacao feita nesta bateria");
    return c;
  }
  c.novos = fila.adicionar(bateria + "_confirma", novos);
  return c;
}

bool tem_otimizacao_feita(Fila& fila, const std::string& bateria) {
  for (const Json& linha : fila.testes(bateria, std::string("feito"))) {
    const Json spec = spec_parseado(linha);
    if (spec.is_object() && e_otimizacao(spec)) return true;
  }
  return false;
}

bool tem_otimizacao_feita(TestesLidos& testes, const std::string& bateria) {
  const banco::Tabela& t = testes.tabela();
  const auto c_spec = t.coluna("spec"), c_id = t.coluna("id");
  static const size_t OTIMIZACAO =
      static_cast<size_t>(std::find(MEMBROS_TEMPO.begin(), MEMBROS_TEMPO.end(), "otimizacao") - MEMBROS_TEMPO.begin());
  for (size_t i : testes.feitos_da_bateria(bateria)) {
    const banco::Celula& spec = t.valor(i, c_spec);
    if (!spec.texto()) throw ErroTipo("teste guardado sem JSON: " + texto_de(t.valor(i, c_id).json()));
    const std::string_view texto = spec.bytes;
    const size_t p = texto.find_first_not_of(" \t\n\r");
    if (p == std::string_view::npos || texto[p] != '{') {
      // Not an object, if JSON at all: read whole for its error, if any.
      (void)ler_json(texto);
      continue;
    }
    // An object's members read as a whole read would, its errors the same.
    const auto& membros = testes.membros(i);
    const auto& otim = membros[OTIMIZACAO];
    // A simple test stores 0 (or null): the usual answer needs no reading.
    if (!otim || *otim == "0" || *otim == "null") continue;
    if (!vazio(ler_json(*otim))) return true;
  }
  return false;
}

namespace {

// By battery, its done optimizations and done rows that fail to be read,
// kept in step with the queue's copy.
struct OtimizacoesAcompanhadas {
  std::uint64_t geracao = 0;
  std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> por_bateria;
};

const std::size_t ESPACO_OTIMIZACOES = banco::Espelho::novo_espaco();

}  // namespace

std::optional<bool> tem_otimizacao_feita(const banco::Espelho::Leitura& fila, const std::string& bateria) {
  const auto c_bateria = fila.coluna("bateria"), c_estado = fila.coluna("estado"), c_spec = fila.coluna("spec");
  const OtimizacoesAcompanhadas& o = banco::acompanhar<OtimizacoesAcompanhadas>(
      fila, ESPACO_OTIMIZACOES, [&](OtimizacoesAcompanhadas& o, const banco::Espelho::LinhaPtr& l, int sinal) {
        // The rows "bateria=? AND estado='feito'" finds: texts, never BLOBs.
        const banco::Celula b = l->valor(c_bateria), e = l->valor(c_estado);
        if (b.tipo != banco::Tipo::TEXTO || e.tipo != banco::Tipo::TEXTO || e.bytes != "feito") return;
        const OtimizacaoDaLinha k = otimizacao_da_linha(*l, c_spec);
        if (k == OtimizacaoDaLinha::simples) return;
        auto& [otimizacoes, falhas] = o.por_bateria[std::string(b.bytes)];
        (k == OtimizacaoDaLinha::otimizacao ? otimizacoes : falhas) += sinal;
      });
  auto it = o.por_bateria.find(bateria);
  if (it == o.por_bateria.end()) return false;
  // A row that fails to be read may come before the first optimization, or
  // after it: only the read of the rows in order tells.
  if (it->second.second != 0) return std::nullopt;
  return it->second.first > 0;
}

}  // namespace quorvex::acoes
