/*
 * Marks how overfitted a backtest looks, from 0 to 100 with higher being worse. medir collects one
 * value per rule, item turns it into a status, and nota blends the statuses by weight; anotar does
 * this for a table and medir_walkforward for a single plan. Contexto supplies the evidence: montar
 * fills it from the test queue, and sheets, plans and sibling groups are then loaded at first need
 * and kept. One Contexto can thus serve a whole table, but it does not notice later changes on
 * disk, and it changes itself without a lock while being read.
 */
#include "quorvex/overfit.hpp"

#include <algorithm>
#include <cmath>

#include "quorvex/erros.hpp"
#include "quorvex/numeros.hpp"
#include "quorvex/registro.hpp"
#include "quorvex/regex.hpp"
#include "quorvex/texto.hpp"

namespace quorvex::overfit {

namespace fs = std::filesystem;

// Each row holds the name, the weight, the limit for ok, the limit for the bad side and whether
// larger values are better. For pbo and estabilidade smaller is better. The weights add up to 110;
// nota divides by the weights it used, so they need not total 100.
const std::vector<Regra> REGRAS = {
    {"plato", 20, 0.8, 0.6, true},
    {"fora_amostra", 25, 0.5, 0.25, true},
    {"ticks_reais", 10, 0.8, 0.6, true},
    {"wfe", 15, walkforward::WFE_OK, walkforward::WFE_FALHA, true},
    {"pbo", 20, walkforward::PBO_OK, walkforward::PBO_FALHA, false},
    {"estabilidade", 10, 0.25, 0.75, false},
    {"trades_parametro", 10, 50.0, 20.0, true},
};

// The rules a walk-forward plan can answer without a library row. Each name must also be in
// REGRAS, or item throws ErroChave.
const std::vector<std::string> REGRAS_WF = {"wfe", "pbo", "estabilidade", "trades_parametro"};

namespace {

const registro::Registro LOG("quorvex");

// The text form of a cell: texts as they are, null as empty, numbers in full.
std::string texto_de(const Json& v) {
  // The results serve as map keys and are compared with each other, so a value's text must not
  // vary from call to call.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (auto i = inteiro_json(v)) return i->texto();
  if (v.is_number_float()) return texto_float(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return escrever_json(v);
}

// A non-object or a missing key gives a shared null, so lookups can be chained without tests.
// Otherwise the reference points into o, which must outlive it.
const Json& campo(const Json& o, const char* chave) {
  static const Json NULO;
  if (!o.is_object()) return NULO;
  auto it = o.find(chave);
  return it == o.end() ? NULO : *it;
}

Json opcional(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

const Regra& regra(const std::string& nome) {
  for (const auto& r : REGRAS)
    if (nome == r.nome) return r;
  throw ErroChave(nome);
}

// Higher is worse. An unknown status gives no points at all, which nota leaves out; 0.0 would
// count it as a good result.
std::optional<double> pontos(const std::string& status) {
  if (status == "ok") return 0.0;
  if (status == "atencao") return 0.5;
  if (status == "falha") return 1.0;
  return std::nullopt;
}

std::string status(const std::string& nome, const Json& valor) {
  const Regra& r = regra(nome);
  return walkforward::_status(valor, r.ok, r.ruim, r.maior);
}

// Weighted mean of the points, times 100. With plato ok (20 x 0), fora_amostra atencao (25 x 0.5)
// and wfe falha (15 x 1), soma is 27.5 and pesos 60, so the mark is 46, provided three rules reach
// MIN_REGRAS.
Json nota(const Json& itens) {
  int usadas = 0;
  double pesos = 0, soma = 0;
  for (const auto& item : itens) {
    if (!item.is_object() || !item.contains("status")) throw ErroChave("status");
    auto p = item["status"].is_string() ? pontos(item["status"].get<std::string>()) : std::nullopt;
    // A rule without data adds neither weight nor points, so it does not pull the mark either way.
    if (!p) continue;
    if (!item.contains("regra") || !item["regra"].is_string()) throw ErroChave("regra");
    const Regra& r = regra(item["regra"].get<std::string>());
    ++usadas;
    pesos += r.peso;
    soma += r.peso * *p;
  }
  Json n = Json::object();
  // Too few rules give no mark instead of a shaky one. usadas is still reported, so the reader can
  // see why.
  if (usadas < MIN_REGRAS) {
    n["nota"] = nullptr;
    n["nivel"] = "sem_dado";
  } else {
    auto valor = static_cast<std::int64_t>(arredondar_inteiro(100 * soma / pesos));
    n["nota"] = valor;
    n["nivel"] = valor <= BAIXO_ATE ? "baixo" : valor <= MEDIO_ATE ? "medio" : "alto";
  }
  n["usadas"] = usadas;
  n["total"] = static_cast<std::int64_t>(REGRAS.size());
  return n;
}

// ---------------------------------------------------------------------------
// Utilities

std::optional<double> _num(const Json& v) { return biblioteca::numero(v); }

// Reduces a path to the name used for matching robots: "C:\Robos\Abc.ex5" and "abc" both give
// "abc". Backslashes are converted first, as the paths may come from Windows.
std::string _stem(const std::string& caminho) {
  std::string s = substituir(caminho, "\\", "/");
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t barra = s.rfind('/');
  std::string nome = barra == std::string::npos ? s : s.substr(barra + 1);
  size_t ponto = nome.rfind('.');
  // The dot must have something other than dots before it, so ".set" keeps its whole name.
  if (ponto != std::string::npos && ponto > 0 && nome.find_first_not_of('.') < ponto) nome.resize(ponto);
  return minusculas(nome);
}

std::string _stem(const Json& caminho) { return _stem(texto_de(caminho)); }

std::optional<std::pair<std::string, std::int64_t>> _passe(const std::string& rotulo) {
  // The first group is greedy, so the last "__passe" splits the label: "a__passe3__passe7" gives
  // "a__passe3" and 7.
  static const Regex PASSE("^(.*)__passe([0-9]+)$", Regex::PONTO_TUDO);
  auto m = PASSE.casar_em(rotulo);
  // The match has to reach the very end, because in many regex dialects $ also matches before a
  // final line break.
  if (!m || m->fim() != rotulo.size()) return std::nullopt;
  auto n = ler_inteiro(m->grupo(2));
  if (!n) return std::nullopt;  // beyond 64 bits: no pass has that number
  return std::make_pair(m->grupo(1), *n);
}

// Compares the pass's recovery with the median of its neighbours, the rows within one step of it
// in every stepped parameter. Own recovery 4 with neighbours 3, 3.6 and 3.8 gives 3.6 / 4 = 0.9;
// near 1 means a plateau, far below it a lone peak. The second value counts the neighbours,
// including those without a usable recovery.
std::pair<std::optional<double>, std::int64_t> plato_do_passe(const otimizacao::Tabela& df,
                                                              const std::vector<std::string>& params,
                                                              const Json& faixas, size_t linha) {
  const size_t n = df.linhas();
  std::vector<bool> vizinho(n, true);
  for (const auto& nome : params) {
    double passo = 0;
    const Json& faixa = campo(faixas, nome.c_str());
    // The step is the second element of the range.
    if (faixa.is_array() && faixa.size() >= 2) passo = _num(faixa[1]).value_or(0.0);
    // Without a positive step there is no distance to judge by, so this parameter excludes no row.
    if (!(passo > 0)) continue;
    const auto& col = df.coluna(nome);
    // The small margin absorbs rounding: 0.4 - 0.3 comes out slightly above 0.1 and would
    // otherwise miss a step of 0.1.
    const double proprio = otimizacao::numero(col, linha), limite = passo * 1.0001;
    // The negated <= also excludes rows whose cell is NaN.
    for (size_t i = 0; i < n; ++i)
      if (vizinho[i] && !(std::fabs(otimizacao::numero(col, i) - proprio) <= limite)) vizinho[i] = false;
  }
  const auto& passe = df.coluna("passe");
  const auto& rec = df.coluna("recuperacao");
  const Json& proprio_passe = passe.valores.at(linha);
  std::vector<double> valores;
  std::int64_t conta = 0;
  for (size_t i = 0; i < n; ++i) {
    // Compared by pass number and not by position, so a repeated row of the same pass is no
    // neighbour either.
    if (!vizinho[i] || passe.valores[i] == proprio_passe) continue;
    ++conta;
    double r = otimizacao::numero_de_criterio(rec, i);
    if (!std::isnan(r)) valores.push_back(r);
  }
  const double proprio = otimizacao::numero_de_criterio(rec, linha);
  // A ratio to a zero or negative recovery would say nothing about a plateau; the count is
  // returned all the same.
  if (conta == 0 || proprio <= 0) return {std::nullopt, conta};
  return {mediana(valores) / proprio, conta};
}

std::optional<double> _razao(const Json& de, const Json& sobre) {
  auto a = _num(de), b = _num(sobre);
  // A base of zero or less gives no ratio: -1 over -2 would read as a respectable 0.5.
  if (!a || !b || *b <= 0) return std::nullopt;
  return *a / *b;
}

const Json* _mais_recente(const std::vector<const Json*>& linhas) {
  // Sort key: (has a date at all, its text). A missing date sorts first, so an
  // empty text still beats it.
  auto chave = [](const Json& v) {
    const bool falta = v.is_null() || (v.is_number_float() && std::isnan(v.get<double>()));
    return std::make_pair(!falta, falta ? std::string() : texto_de(v));
  };
  const Json* melhor = nullptr;
  std::pair<bool, std::string> data_melhor;
  for (const Json* l : linhas) {
    auto d = chave(campo(*l, "rodado_em"));
    // With >= the later row wins a tie. Dates are compared as text, so their order in time holds
    // only for a year-first form. An empty list leaves melhor null.
    if (melhor == nullptr || d >= data_melhor) {
      melhor = l;
      data_melhor = std::move(d);
    }
  }
  return melhor;
}

// ---------------------------------------------------------------------------
// Context

namespace {

// Contexto::otimizacao builds the same four parts by hand, with the label taken from before
// "__passe". Both must keep the same parts in the same order, or no test finds its optimisation.
std::vector<std::string> chave_otimizacao(const Json& spec) {
  return {_stem(campo(spec, "robo")), texto_de(campo(spec, "simbolo")), texto_de(campo(spec, "periodo")),
          texto_de(campo(spec, "rotulo"))};
}

bool otimizacao_feita(const Json& spec, const Json& linha) {
  auto modo = _num(campo(spec, "otimizacao"));
  const Json& rel = campo(linha, "relatorio");
  // montar reads relatorio as a string without another check, relying on this test.
  return modo && *modo != 0 && campo(linha, "estado") == "feito" && rel.is_string() && !rel.get<std::string>().empty();
}

}  // namespace

Contexto Contexto::montar(const std::vector<Json>& fila_testes, TabelaBiblioteca df,
                          std::optional<fs::path> pasta_wf, walkforward::LerPasses ler_passes) {
  Contexto ctx;
  ctx.df = std::move(df);
  ctx.pasta_wf = std::move(pasta_wf);
  ctx.ler_passes = std::move(ler_passes);
  for (const auto& linha : fila_testes) {
    const Json& texto = campo(linha, "spec");
    // A queue row with an absent or unreadable spec is passed over, so that one bad row does not
    // cost the whole context.
    if (!texto.is_string()) continue;
    Json spec;
    try {
      spec = ler_json(texto.get<std::string>());
    } catch (const ErroValor&) {
      continue;
    }
    if (!spec.is_object()) continue;
    // Every readable spec is kept, optimisation or not, as datas and otimizacao look tests up by
    // id. A repeated id keeps the last one.
    ctx.specs[texto_de(campo(linha, "id"))] = spec;
    if (otimizacao_feita(spec, linha))
      ctx._otim[chave_otimizacao(spec)].emplace_back(spec, linha["relatorio"].get<std::string>());
  }
  return ctx;
}

// Reads a sheet once per report path and keeps the outcome. The pointer leads into that cache and
// is null for a sheet that could not be used.
const Planilha* Contexto::_planilha(const Json& spec, const std::string& relatorio) {
  auto it = _planilhas.find(relatorio);
  if (it == _planilhas.end()) {
    std::optional<Planilha> p;
    try {
      // Thrown inside the try, so a missing reader ends like an unreadable sheet: logged, with a
      // null result.
      if (!ler_passes) throw ErroSO("sem leitor de planilhas");
      Planilha lida;
      lida.passes = ler_passes(relatorio);
      // The meter needs these two columns; a sheet without them is as good as
      // unreadable, and must not take the whole screen down with it.
      for (const char* coluna : {"passe", "recuperacao"})
        if (lida.passes.tabela.achar(coluna) == nullptr) throw ErroChave(coluna);
      lida.faixas = Json::object();
      const Json& params = campo(spec, "parametros");
      // Only parameters with a "faixa" are kept; plato_do_passe treats the others as having no
      // step.
      if (params.is_object())
        for (auto p_it = params.begin(); p_it != params.end(); ++p_it)
          if (p_it->is_object() && p_it->contains("faixa")) lida.faixas[p_it.key()] = (*p_it)["faixa"];
      p = std::move(lida);
    } catch (const ErroChave& e) {
      LOG.info("overfit: planilha da otimizacao ilegivel (" + relatorio + "): falta a coluna " + e.chave());
    } catch (const Erro& e) {
      LOG.info("overfit: planilha da otimizacao ilegivel (" + relatorio + "): " + e.what());
    }
    // Failures are stored too, as an empty optional, so a bad sheet is read and logged only once.
    it = _planilhas.emplace(relatorio, std::move(p)).first;
  }
  return it->second ? &*it->second : nullptr;
}

// Goes from the test id to its spec, splits the label into optimisation label and pass number,
// finds the finished optimisations under that key and measures the pass in the first usable sheet.
// Null is returned if a link of this chain is missing.
Json Contexto::otimizacao(const Json& teste) {
  static const Json NENHUMA;
  auto s = specs.find(texto_de(teste));
  const Json& spec = s == specs.end() ? NENHUMA : s->second;
  const Json& rotulo = campo(spec, "rotulo");
  auto passe = _passe(rotulo.is_string() ? rotulo.get<std::string>() : "");
  if (!passe) return nullptr;
  auto c = _otim.find({_stem(campo(spec, "robo")), texto_de(campo(spec, "simbolo")), texto_de(campo(spec, "periodo")),
                       passe->first});
  if (c == _otim.end()) return nullptr;
  std::vector<const std::pair<Json, std::string>*> candidatos;
  for (const auto& cand : c->second) candidatos.push_back(&cand);
  const Json& inicio = campo(spec, "inicio");
  // Optimisations with the test's own start date are tried first; the others follow in queue order
  // as a fallback.
  std::stable_sort(candidatos.begin(), candidatos.end(), [&](auto* a, auto* b) {
    return campo(a->first, "inicio") == inicio && !(campo(b->first, "inicio") == inicio);
  });
  for (const auto* cand : candidatos) {
    const Planilha* p = _planilha(cand->first, cand->second);
    if (p == nullptr) continue;
    try {
      const auto& col = p->passes.tabela.coluna("passe");
      if (col.tipo == otimizacao::TipoColuna::texto) continue;
      std::optional<size_t> linha;
      for (size_t i = 0; i < col.valores.size() && !linha; ++i)
        if (otimizacao::numero(col, i) == static_cast<double>(passe->second)) linha = i;
      // This sheet lacks the pass, but another optimisation under the same label may have it.
      if (!linha) continue;
      auto [plato, vizinhos] = plato_do_passe(p->passes.tabela, p->passes.params, p->faixas, *linha);
      Json r = Json::object();
      r["plato"] = opcional(plato);
      r["vizinhos"] = vizinhos;
      r["n_params"] = static_cast<std::int64_t>(p->passes.params.size());
      return r;
    } catch (const Erro& e) {
      // A parameter column of texts under a stepped range: the sheet cannot
      // give a plateau; it is passed over like an unreadable one.
      LOG.info("overfit: planilha da otimizacao ilegivel (" + cand->second + "): " + e.what());
      // Marks the sheet as unusable for later calls. This destroys what p points to, so p must not
      // be used after it.
      _planilhas[cand->second] = std::nullopt;
    }
  }
  return nullptr;
}

// The first call indexes all plans in the folder by robot name and symbol; later calls only look
// up.
Json Contexto::walkforward(const Json& robo, const Json& simbolo) {
  if (!_wf) {
    // Created before the scan, so a missing folder leaves an empty index and is not tried again.
    _wf.emplace();
    std::vector<std::pair<fs::file_time_type, fs::path>> arquivos;
    std::error_code ec;
    if (pasta_wf && fs::is_directory(*pasta_wf, ec)) {
      for (const auto& e : fs::directory_iterator(*pasta_wf, ec)) {
        if (e.path().extension() != ".json" || !e.is_regular_file(ec)) continue;
        arquivos.emplace_back(e.last_write_time(ec), e.path());
      }
    }
    // Oldest first, so that a newer plan for the same robot and symbol overwrites an older one.
    // The path settles equal times and keeps the result repeatable.
    std::sort(arquivos.begin(), arquivos.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second < b.second;
    });
    for (const auto& [quando, arq] : arquivos) {
      try {
        walkforward::Plano plano = walkforward::Plano::ler(arq);
        TesteMT5 base = TesteMT5::de_dict(plano.base);
        Json r = walkforward::resumo(plano);
        // Ends as the highest uso_faixa among the parameters, so the least stable one decides; it
        // stays empty if none has a number.
        std::optional<double> uso;
        for (const auto& e : walkforward::estabilidade(plano))
          if (e["uso_faixa"].is_number()) uso = std::max(uso.value_or(-INFINITY), e["uso_faixa"].get<double>());
        // A plan without a single chosen window must not replace an older one that has results.
        if (!r["janelas_com_escolha"].is_number() || r["janelas_com_escolha"].get<double>() == 0) continue;
        Json reg = Json::object();
        reg["bateria"] = plano.bateria;
        reg["wfe"] = r.contains("wfe") ? r["wfe"] : Json(nullptr);
        reg["pbo"] = opcional(_num(r["pbo"]));
        reg["estabilidade"] = opcional(uso);
        reg["n_params"] = static_cast<std::int64_t>(plano.params.size());
        (*_wf)[{_stem(base.robo), base.simbolo}] = std::move(reg);
      } catch (const Erro& e) {
        // A broken file costs only its own plan; the loop goes on with the next.
        LOG.info("overfit: walk-forward ilegivel (" + arq.filename().string() + "): " + e.what());
      } catch (const Json::exception& e) {
        LOG.info("overfit: walk-forward ilegivel (" + arq.filename().string() + "): " + e.what());
      }
    }
  }
  auto it = _wf->find({_stem(robo), texto_de(simbolo)});
  return it == _wf->end() ? Json(nullptr) : it->second;
}

std::pair<std::string, std::string> Contexto::datas(const Json& linha) const {
  auto s = specs.find(texto_de(campo(linha, "teste")));
  if (s != specs.end()) {
    std::string ini = texto_de(campo(s->second, "inicio")), fim = texto_de(campo(s->second, "fim"));
    // Both dates must come from the same source, so a spec with only one of them is not used.
    if (!ini.empty() && !fim.empty()) return {ini, fim};
  }
  // Keeps the date part and changes the separators: "2024-01-31 00:00" becomes "2024.01.31".
  auto da_linha = [&](const char* chave) { return substituir(texto_de(campo(linha, chave)).substr(0, 10), "-", "."); };
  return {da_linha("inicio"), da_linha("fim")};
}

std::string Contexto::_chave(const Json& l) {
  std::string k;
  for (const char* c : {"robo", "simbolo", "periodo", "parametros"}) {
    const Json& v = campo(l, c);
    // Length-prefixed so that no text can imitate another key; null has a
    // form of its own, shared by every null.
    std::string t = v.is_null() ? std::string("\x01null") : texto_de(v);
    // Without the lengths, "ab" + "c" and "a" + "bc" would give the same key; with them they are
    // 2:ab1:c and 1:a2:bc.
    k += std::to_string(t.size()) + ":" + t;
  }
  return k;
}

// Siblings are rows with the same robot, symbol, period and parameters but another test. The index
// holds positions in df.linhas and the result points into it, so df must not change once this has
// been called.
std::vector<const Json*> Contexto::_irmaos(const Json& linha) {
  std::vector<const Json*> r;
  if (df.linhas.empty()) return r;
  if (!_grupos) {
    _grupos.emplace();
    for (size_t i = 0; i < df.linhas.size(); ++i) (*_grupos)[_chave(df.linhas[i])].push_back(i);
  }
  auto it = _grupos->find(_chave(linha));
  if (it == _grupos->end()) return r;
  // Excluded by test id and not by address, since linha may be a copy from another table, as in
  // anotar.
  const std::string proprio = texto_de(campo(linha, "teste"));
  for (size_t i : it->second)
    if (texto_de(campo(df.linhas[i], "teste")) != proprio) r.push_back(&df.linhas[i]);
  return r;
}

// ---------------------------------------------------------------------------
// Meters

namespace {

Json item(const std::string& nome, Json valor, const Json* extra = nullptr) {
  // Rounded before the status is taken, so the value shown is the value judged: 0.79996 is judged
  // as 0.8. Null and integers pass unchanged.
  if (valor.is_number_float()) valor = arredondar(valor.get<double>(), 4);
  Json o = Json::object();
  o["regra"] = nome;
  o["valor"] = valor;
  if (extra) o["extra"] = *extra;
  o["status"] = status(nome, valor);
  o["peso"] = regra(nome).peso;
  return o;
}

bool fora(const Json& linha) { return biblioteca::e_fora(campo(linha, "bateria")); }

}  // namespace

// Adds one item per rule even if its value is null, so itens has the same rules in the same order
// for each row. The pointers from _irmaos lead into ctx.df, which must stay unchanged during the
// call.
Json medir(const Json& linha, Contexto& ctx) {
  const auto irmaos = ctx._irmaos(linha);
  const bool fora_da_amostra = fora(linha);
  const auto modelo = _num(campo(linha, "modelo"));
  const Json otim = ctx.otimizacao(campo(linha, "teste"));

  Json itens = Json::array();
  Json extra = otim.is_null() ? Json(nullptr) : Json::object({{"vizinhos", otim["vizinhos"]}});
  itens.push_back(item("plato", otim.is_null() ? Json(nullptr) : otim["plato"], &extra));

  const Json *l_fora = nullptr, *dentro = nullptr;
  if (!irmaos.empty()) {
    // The ratio is always out of sample over in sample. The row takes the side it belongs to and a
    // sibling fills the other.
    if (fora_da_amostra) {
      std::vector<const Json*> candidatos, mesmo_modelo;
      for (const Json* i : irmaos)
        if (!fora(*i)) {
          candidatos.push_back(i);
          if (modelo && _num(campo(*i, "modelo")) == modelo) mesmo_modelo.push_back(i);
        }
      l_fora = &linha;
      // A partner with the same model is preferred, so that a change of model does not pass for a
      // loss out of sample.
      dentro = _mais_recente(mesmo_modelo.empty() ? candidatos : mesmo_modelo);
    } else {
      std::vector<const Json*> candidatos;
      for (const Json* i : irmaos)
        if (fora(*i)) candidatos.push_back(i);
      l_fora = _mais_recente(candidatos);
      dentro = &linha;
    }
  }
  Json v_fora = nullptr;
  if (l_fora && dentro) {
    auto lucro = _num(campo(*l_fora, "lucro"));
    // Missing or non-positive profit out of sample becomes -1, below both limits of the rule, so
    // it counts against the row instead of being left out as missing data. Otherwise 1.2 over 3.0
    // gives 0.4, between the limits 0.5 and 0.25.
    v_fora = !lucro || *lucro <= 0 ? Json(-1.0)
                                   : opcional(_razao(campo(*l_fora, "ret_dd_ano"), campo(*dentro, "ret_dd_ano")));
  }
  itens.push_back(item("fora_amostra", v_fora));

  const Json *ticks = nullptr, *outro = nullptr;
  if (!irmaos.empty()) {
    const auto datas = ctx.datas(linha);
    const bool em_ticks = modelo && *modelo == MODELO_TICKS_REAIS;
    std::vector<const Json*> pares;
    for (const Json* i : irmaos) {
      // Only runs over the same dates are compared; otherwise the ratio would mix the tick model
      // with the period.
      if (ctx.datas(*i) != datas) continue;
      auto m = _num(campo(*i, "modelo"));
      bool ticks_reais = m && *m == MODELO_TICKS_REAIS;
      // Keeps siblings from the other side only: real ticks if the row is not on them, and the
      // reverse.
      if (ticks_reais != em_ticks) pares.push_back(i);
    }
    if (em_ticks) {
      ticks = &linha;
      outro = _mais_recente(pares);
    } else {
      ticks = _mais_recente(pares);
      outro = &linha;
    }
  }
  Json v_ticks = ticks && outro ? opcional(_razao(campo(*ticks, "ret_dd_ano"), campo(*outro, "ret_dd_ano"))) : Json();
  itens.push_back(item("ticks_reais", v_ticks));

  const Json wf = ctx.walkforward(campo(linha, "robo"), campo(linha, "simbolo"));
  itens.push_back(item("wfe", campo(wf, "wfe")));
  itens.push_back(item("pbo", campo(wf, "pbo")));
  itens.push_back(item("estabilidade", campo(wf, "estabilidade")));

  std::optional<double> n_params;
  if (!otim.is_null()) n_params = _num(otim["n_params"]);
  // The sheet's parameter count comes first and the walk-forward's is the fallback; zero counts as
  // unknown. 300 trades over 6 parameters give 50, the rule's ok limit.
  if (!n_params || *n_params == 0) n_params = _num(campo(wf, "n_params"));
  auto trades = _num(campo(linha, "trades"));
  Json v_trades = n_params && *n_params != 0 && trades ? Json(*trades / *n_params) : Json(nullptr);
  itens.push_back(item("trades_parametro", v_trades));

  Json r = nota(itens);
  r["itens"] = std::move(itens);
  r["walkforward"] = campo(wf, "bateria");
  return r;
}

// Works on a copy and leaves df as it was. Siblings are sought in ctx.df and not in df, so the two
// should describe the same library.
TabelaBiblioteca anotar(const TabelaBiblioteca& df, Contexto& ctx) {
  std::vector<Json> resultados;
  resultados.reserve(df.linhas.size());
  for (const auto& linha : df.linhas) resultados.push_back(medir(linha, ctx));
  TabelaBiblioteca r = df;
  // Columns are added only if absent, so annotating a table again replaces the values without
  // doubling the columns.
  for (const char* c : {"overfit", "overfit_nivel", "overfit_usadas"})
    if (std::find(r.colunas.begin(), r.colunas.end(), c) == r.colunas.end()) r.colunas.push_back(c);
  for (size_t i = 0; i < r.linhas.size(); ++i) {
    r.linhas[i]["overfit"] = resultados[i]["nota"];
    r.linhas[i]["overfit_nivel"] = resultados[i]["nivel"];
    r.linhas[i]["overfit_usadas"] = resultados[i]["usadas"];
  }
  return r;
}

// Puts a plan on the same scale as medir, using only the rules in REGRAS_WF. The out-of-sample
// trade count comes from the caller.
Json medir_walkforward(const walkforward::Plano& plano, const Json& resumo, const Json& trades_fora) {
  std::optional<double> uso;
  for (const auto& e : walkforward::estabilidade(plano))
    if (e["uso_faixa"].is_number()) uso = std::max(uso.value_or(-INFINITY), e["uso_faixa"].get<double>());
  const double n = static_cast<double>(plano.params.size());
  auto trades = _num(trades_fora);
  std::map<std::string, Json> valores;
  valores["wfe"] = opcional(_num(campo(resumo, "wfe")));
  valores["pbo"] = opcional(_num(campo(resumo, "pbo")));
  valores["estabilidade"] = opcional(uso);
  valores["trades_parametro"] = trades && n > 0 ? Json(*trades / n) : Json(nullptr);
  Json itens = Json::array();
  for (const auto& nome : REGRAS_WF) itens.push_back(item(nome, valores[nome]));
  Json r = nota(itens);
  // Replaces the total set by nota, which counts all of REGRAS, so that usadas is read against the
  // rules that could apply.
  r["total"] = static_cast<std::int64_t>(REGRAS_WF.size());
  r["itens"] = std::move(itens);
  return r;
}

}  // namespace quorvex::overfit
