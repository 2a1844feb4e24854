#include "quorvex/resultados/overfit.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <unordered_set>
#include <unordered_map>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex::overfit {

namespace fs = std::filesystem;

const std::vector<Regra> REGRAS = {
    {"plato", 20, 0.8, 0.6, true},
    {"fora_amostra", 25, 0.5, 0.25, true},
    {"ticks_reais", 10, 0.8, 0.6, true},
    {"wfe", 15, walkforward::WFE_OK, walkforward::WFE_FALHA, true},
    {"pbo", 20, walkforward::PBO_OK, walkforward::PBO_FALHA, false},
    {"estabilidade", 10, 0.25, 0.75, false},
    {"trades_parametro", 10, 50.0, 20.0, true},
};

const std::vector<std::string> REGRAS_WF = {"wfe", "pbo", "estabilidade", "trades_parametro"};

namespace {

const registro::Registro LOG("quorvex");

// The text form of a cell: texts as they are, null as empty, numbers in full.
std::string texto_de(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (auto i = inteiro_json(v)) return i->texto();
  if (v.is_number_float()) return texto_float(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return escrever_json(v);
}

Json opcional(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

const Regra& regra(const std::string& nome) {
  for (const auto& r : REGRAS)
    if (nome == r.nome) return r;
  throw ErroChave(nome);
}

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

namespace {

// The score of the points gathered: `usadas` rules with data, their weights
// and weighted points.
Nota pontuar(int usadas, double pesos, double soma) {
  Nota n;
  n.usadas = usadas;
  if (usadas < MIN_REGRAS) return n;
  const auto valor = static_cast<std::int64_t>(arredondar_inteiro(100 * soma / pesos));
  n.nota = valor;
  n.nivel = valor <= BAIXO_ATE ? "baixo" : valor <= MEDIO_ATE ? "medio" : "alto";
  return n;
}

}  // namespace

Json nota(const Json& itens) {
  int usadas = 0;
  double pesos = 0, soma = 0;
  for (const auto& item : itens) {
    if (!item.is_object() || !item.contains("status")) throw ErroChave("status");
    auto p = item["status"].is_string() ? pontos(item["status"].get<std::string>()) : std::nullopt;
    if (!p) continue;
    if (!item.contains("regra") || !item["regra"].is_string()) throw ErroChave("regra");
    const Regra& r = regra(item["regra"].get<std::string>());
    ++usadas;
    pesos += r.peso;
    soma += r.peso * *p;
  }
  const Nota r = pontuar(usadas, pesos, soma);
  Json n = Json::object();
  n["nota"] = r.nota ? Json(*r.nota) : Json(nullptr);
  n["nivel"] = r.nivel;
  n["usadas"] = r.usadas;
  n["total"] = static_cast<std::int64_t>(REGRAS.size());
  return n;
}

// ---------------------------------------------------------------------------
// Utilities

std::optional<double> _num(const Json& v) { return biblioteca::numero(v); }

std::string _stem(const std::string& caminho) {
  std::string s = substituir(caminho, "\\", "/");
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t barra = s.rfind('/');
  std::string nome = barra == std::string::npos ? s : s.substr(barra + 1);
  size_t ponto = nome.rfind('.');
  if (ponto != std::string::npos && ponto > 0 && nome.find_first_not_of('.') < ponto) nome.resize(ponto);
  return minusculas(nome);
}

std::string _stem(const Json& caminho) { return _stem(texto_de(caminho)); }

std::optional<std::pair<std::string, std::int64_t>> _passe(const std::string& rotulo) {
  static const Regex PASSE("^(.*)__passe([0-9]+)$", Regex::PONTO_TUDO);
  auto m = PASSE.casar_em(rotulo);
  if (!m || m->fim() != rotulo.size()) return std::nullopt;
  auto n = ler_inteiro(m->grupo(2));
  if (!n) return std::nullopt;  // beyond 64 bits: no pass has that number
  return std::make_pair(m->grupo(1), *n);
}

std::pair<std::optional<double>, std::int64_t> plato_do_passe(const otimizacao::Tabela& df,
                                                              const std::vector<std::string>& params,
                                                              const Json& faixas, size_t linha) {
  const size_t n = df.linhas();
  std::vector<bool> vizinho(n, true);
  for (const auto& nome : params) {
    double passo = 0;
    const Json& faixa = membro(faixas, nome.c_str());
    if (faixa.is_array() && faixa.size() >= 2) passo = _num(faixa[1]).value_or(0.0);
    if (!(passo > 0)) continue;
    const auto& col = df.coluna(nome);
    const double proprio = otimizacao::numero(col, linha), limite = passo * 1.0001;
    for (size_t i = 0; i < n; ++i)
      if (vizinho[i] && !(std::fabs(otimizacao::numero(col, i) - proprio) <= limite)) vizinho[i] = false;
  }
  const auto& passe = df.coluna("passe");
  const auto& rec = df.coluna("recuperacao");
  const Json& proprio_passe = passe.valores.at(linha);
  std::vector<double> valores;
  std::int64_t conta = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!vizinho[i] || passe.valores[i] == proprio_passe) continue;
    ++conta;
    double r = otimizacao::numero_de_criterio(rec, i);
    if (!std::isnan(r)) valores.push_back(r);
  }
  const double proprio = otimizacao::numero_de_criterio(rec, linha);
  if (conta == 0 || proprio <= 0) return {std::nullopt, conta};
  return {mediana(valores) / proprio, conta};
}

std::optional<double> _razao(const Json& de, const Json& sobre) {
  auto a = _num(de), b = _num(sobre);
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
    auto d = chave(membro(*l, "rodado_em"));
    if (melhor == nullptr || d >= data_melhor) {
      melhor = l;
      data_melhor = std::move(d);
    }
  }
  return melhor;
}

// ---------------------------------------------------------------------------
// Context

const std::vector<std::string> COLUNAS_LIDAS = {"teste", "robo",   "simbolo",    "periodo", "parametros",
                                                "bateria", "modelo", "lucro", "ret_dd_ano", "trades",
                                                "rodado_em", "inicio", "fim"};

namespace {

std::vector<std::string> chave_otimizacao(const Json& spec) {
  return {_stem(membro(spec, "robo")), texto_de(membro(spec, "simbolo")), texto_de(membro(spec, "periodo")),
          texto_de(membro(spec, "rotulo"))};
}

bool otimizacao_feita(const Json& spec, const Json& linha) {
  auto modo = _num(membro(spec, "otimizacao"));
  const Json& rel = membro(linha, "relatorio");
  return modo && *modo != 0 && membro(linha, "estado") == "feito" && rel.is_string() && !rel.get<std::string>().empty();
}

// A queue cell as `texto_de` writes the value `Fila::testes` makes of it.
std::string texto_da_fila(const banco::Celula& v) {
  if (v.texto()) return std::string(v.bytes);
  if (v.tipo == banco::Tipo::INTEIRO) return std::to_string(v.inteiro);
  if (v.tipo == banco::Tipo::REAL) return texto_float(v.real);
  return "";
}

// What the meter reads of one library row, read once; the parts only some
// rows need are read from the row when first asked for.
struct Medida : MedidaDaLinha {
  std::string chave;  // the sibling key
  bool com_datas = false;  // `datas` worked out
  /// The row itself: a Json row, or a row of a plain table with the
  /// positions of `COLUNAS_LIDAS` in it.
  const Json* json = nullptr;
  const banco::Tabela* tabela = nullptr;
  const std::vector<std::optional<size_t>>* colunas = nullptr;
  size_t linha = 0;
};

std::pair<std::string, std::string> datas_da_linha(const std::string& inicio, const std::string& fim) {
  return {substituir(inicio.substr(0, 10), "-", "."), substituir(fim.substr(0, 10), "-", ".")};
}

std::string texto_da_celula(const banco::Celula& v);

// The text form (`texto_de`) of the row's value in column `k` of `COLUNAS_LIDAS`.
std::string texto_da_medida(const Medida& m, int k) {
  if (m.json) return texto_de(membro(*m.json, COLUNAS_LIDAS[static_cast<size_t>(k)].c_str()));
  return texto_da_celula(m.tabela->valor(m.linha, (*m.colunas)[static_cast<size_t>(k)]));
}

Medida medida_de(const Json& l) {
  Medida m;
  m.teste = texto_de(membro(l, "teste"));
  m.chave = Contexto::_chave(l);
  m.fora = biblioteca::e_fora(membro(l, "bateria"));
  m.modelo = _num(membro(l, "modelo"));
  m.lucro = _num(membro(l, "lucro"));
  m.ret_dd_ano = _num(membro(l, "ret_dd_ano"));
  m.trades = _num(membro(l, "trades"));
  const Json& d = membro(l, "rodado_em");
  const bool falta = d.is_null() || (d.is_number_float() && std::isnan(d.get<double>()));
  m.data = {!falta, falta ? std::string() : texto_de(d)};
  m.json = &l;
  return m;
}

// A library cell as `texto_de` writes the value `buscar` makes of it (a
// number as a real).
std::string texto_da_celula(const banco::Celula& v) {
  if (v.texto()) return std::string(v.bytes);
  if (v.numero()) return texto_float(v.real);
  return "";
}

enum { TESTE, ROBO, SIMBOLO, PERIODO, PARAMETROS, BATERIA, MODELO, LUCRO, RET_DD_ANO, TRADES, RODADO_EM, INICIO, FIM };

// The sibling key of row `i` of `t` (`c`: the positions of `COLUNAS_LIDAS`):
// length-prefixed, null in a form of its own, as `_chave` writes it.
std::string chave_de(const banco::Tabela& t, size_t i, const std::vector<std::optional<size_t>>& c) {
  std::string chave;
  for (int k : {ROBO, SIMBOLO, PERIODO, PARAMETROS}) {
    const banco::Celula& v = t.valor(i, c[static_cast<size_t>(k)]);
    const std::string x = v.nula() ? std::string("\x01null") : texto_da_celula(v);
    chave += std::to_string(x.size());
    chave += ':';
    chave += x;
  }
  return chave;
}

// What the meter reads of row `i` of `t` itself (`c` as above); the dates
// and what the outside sources say are left to the caller.
MedidaDaLinha da_tabela(const banco::Tabela& t, size_t i, const std::vector<std::optional<size_t>>& c) {
  MedidaDaLinha m;
  auto v = [&](int k) -> const banco::Celula& { return t.valor(i, c[static_cast<size_t>(k)]); };
  m.teste = texto_da_celula(v(TESTE));
  const std::string bateria = biblioteca::como_texto(v(BATERIA));
  m.fora = bateria.size() >= SUFIXO_FORA.size() &&
           std::string_view(bateria).substr(bateria.size() - SUFIXO_FORA.size()) == SUFIXO_FORA;
  m.modelo = biblioteca::numero(v(MODELO));
  m.lucro = biblioteca::numero(v(LUCRO));
  m.ret_dd_ano = biblioteca::numero(v(RET_DD_ANO));
  m.trades = biblioteca::numero(v(TRADES));
  const banco::Celula& d = v(RODADO_EM);
  const bool falta = d.nula() || (d.numero() && std::isnan(d.real));
  m.data = {!falta, falta ? std::string() : texto_da_celula(d)};
  return m;
}

// `c`: the positions of `COLUNAS_LIDAS` in `t`, alive as long as the rows.
std::vector<Medida> medidas_de(const banco::Tabela& t, const std::vector<std::optional<size_t>>& c) {
  std::vector<Medida> r(t.linhas());
  for (size_t i = 0; i < t.linhas(); ++i) {
    Medida& m = r[i];
    static_cast<MedidaDaLinha&>(m) = da_tabela(t, i, c);
    m.chave = chave_de(t, i, c);
    m.tabela = &t;
    m.colunas = &c;
    m.linha = i;
  }
  return r;
}

}  // namespace

/// Rows grouped by a key: the last row of each key, and before each row
/// the previous one of its key (none: `SEM`), so that a group costs no list
/// of its own.
struct Grupos {
  static constexpr std::uint32_t SEM = 0xFFFFFFFF;
  std::unordered_map<std::string_view, std::uint32_t> ultima;
  std::vector<std::uint32_t> anterior;

  void por(std::string_view chave, std::uint32_t linha) {
    auto [it, nova] = ultima.try_emplace(chave, linha);
    anterior.push_back(nova ? SEM : it->second);
    if (!nova) it->second = linha;
  }
  /// The rows of `chave`, last first; none when it has none.
  std::uint32_t primeira(std::string_view chave) const {
    auto it = ultima.find(chave);
    return it == ultima.end() ? SEM : it->second;
  }
};

struct Contexto::Interno {
  /// The plain queue table a context was made from (its texts back `textos`).
  std::optional<banco::Tabela> fila;
  /// The stored tests not yet decoded: the text of each queue row, the rows
  /// by id (ids that are not texts of the table are kept in `ids_proprios`),
  /// and the ids already decoded or found undecodable (`resolvidos`).
  std::vector<std::string_view> textos;
  Grupos por_id;
  std::deque<std::string> ids_proprios;
  std::unordered_set<std::string_view> resolvidos;  // views of `por_id`'s keys
  /// What the meter read of each row of `df`, and the rows by sibling key.
  std::optional<std::vector<Medida>> medidas;
  Grupos grupos;

  /// Whether the queue has stored tests of `id` still to decode.
  bool pendente(std::string_view id) const {
    auto it = por_id.ultima.find(id);
    return it != por_id.ultima.end() && !resolvidos.count(it->first);
  }
  /// Marks the stored tests of `id` (one the queue has) as decoded.
  void resolver(std::string_view id) { resolvidos.insert(por_id.ultima.find(id)->first); }
};

Contexto Contexto::montar(const std::vector<Json>& fila_testes, TabelaBiblioteca df,
                          std::optional<fs::path> pasta_wf, walkforward::LerPasses ler_passes) {
  Contexto ctx;
  ctx._interno = std::make_shared<Interno>();
  ctx.df = std::move(df);
  ctx.pasta_wf = std::move(pasta_wf);
  ctx.ler_passes = std::move(ler_passes);
  for (const auto& linha : fila_testes) {
    const Json& texto = membro(linha, "spec");
    if (!texto.is_string()) continue;
    Json spec;
    try {
      spec = ler_json(texto.get<std::string>());
    } catch (const ErroValor&) {
      continue;
    }
    if (!spec.is_object()) continue;
    ctx.specs[texto_de(membro(linha, "id"))] = spec;
    if (otimizacao_feita(spec, linha))
      ctx._otim[chave_otimizacao(spec)].emplace_back(spec, linha["relatorio"].get<std::string>());
  }
  return ctx;
}

namespace {

bool branco_json(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether a stored test's text, when it is a JSON object at all, surely has
// no optimization mode (its member `otimizacao` absent or 0): the name
// appears once, unescaped, with the plain number 0 after it. Said only when
// nothing else can be read into the text; otherwise the member is decoded.
bool sem_otimizacao(std::string_view t) {
  if (t.find("\\u") != std::string_view::npos) return false;
  static constexpr std::string_view CHAVE = "\"otimizacao\"";
  const size_t p = t.find(CHAVE);
  if (p == std::string_view::npos) return true;
  if (t.find(CHAVE, p + 1) != std::string_view::npos) return false;
  size_t i = p + CHAVE.size();
  while (i < t.size() && branco_json(t[i])) ++i;
  if (i >= t.size() || t[i] != ':') return false;
  ++i;
  while (i < t.size() && branco_json(t[i])) ++i;
  if (i >= t.size() || t[i] != '0') return false;
  ++i;
  return i < t.size() && (branco_json(t[i]) || t[i] == ',' || t[i] == '}');
}

}  // namespace

Contexto Contexto::montar(banco::Tabela fila_testes, std::optional<fs::path> pasta_wf,
                          walkforward::LerPasses ler_passes) {
  Contexto ctx;
  ctx._interno = std::make_shared<Interno>();
  ctx.pasta_wf = std::move(pasta_wf);
  ctx.ler_passes = std::move(ler_passes);
  Interno& in = *ctx._interno;
  in.fila.emplace(std::move(fila_testes));
  const banco::Tabela& t = *in.fila;
  const auto c_id = t.coluna("id"), c_spec = t.coluna("spec"), c_estado = t.coluna("estado"),
             c_rel = t.coluna("relatorio");
  static const std::vector<std::string> OTIMIZACAO = {"otimizacao"};
  in.por_id.ultima.reserve(t.linhas());
  auto guardar = [&](const banco::Celula& id, std::string_view texto) {
    std::string_view chave = id.bytes;
    if (!id.texto()) chave = in.ids_proprios.emplace_back(texto_da_fila(id));
    in.por_id.por(chave, static_cast<std::uint32_t>(in.textos.size()));
    in.textos.push_back(texto);
  };
  for (size_t i = 0; i < t.linhas(); ++i) {
    const banco::Celula& spec = t.valor(i, c_spec);
    if (!spec.texto()) continue;
    const banco::Celula& id = t.valor(i, c_id);
    const banco::Celula& estado = t.valor(i, c_estado);
    const banco::Celula& rel = t.valor(i, c_rel);
    // Only a finished test with a report can be an optimization of the
    // index: of the others nothing is decoded now.
    if (!(estado.texto() && estado.bytes == "feito" && rel.texto() && !rel.bytes.empty()) || sem_otimizacao(spec.bytes)) {
      guardar(id, spec.bytes);
      continue;
    }
    std::optional<double> modo;
    try {
      const auto membros = membros_json(spec.bytes, OTIMIZACAO);
      if (membros[0]) modo = _num(ler_json(*membros[0]));
    } catch (const ErroValor&) {
      // Not a JSON object: never decoded, as `montar` skips it.
      continue;
    }
    // Decoded or not, the text stays in line for `_spec`: of one id, the
    // last stored test that decodes counts.
    guardar(id, spec.bytes);
    if (!modo || *modo == 0) continue;
    Json s = ler_json(spec.bytes);
    ctx._otim[chave_otimizacao(s)].emplace_back(std::move(s), std::string(rel.bytes));
  }
  return ctx;
}

namespace {

// The columns of the queue's copy those read.
struct Colunas {
  std::optional<size_t> spec, estado, rel;
};

// Where the texts of one row the copy keeps packed are unpacked, and its
// stored test as read (its bytes in `spec` or the row).
struct Abertos {
  std::string spec, rel;
  banco::Celula lida;
};

// Whether a queue row (of the copy) is one `montar` may put in its index of
// finished optimizations, and with which report (in `a` or the row); its
// stored test is left in `a.lida`.
std::optional<std::string_view> relatorio_de_otimizacao(const banco::Espelho::Linha& l, const Colunas& c,
                                                        Abertos& a) {
  a.lida = l.valor(c.spec, a.spec);
  const banco::Celula& spec = a.lida;
  const banco::Celula estado = l.valor(c.estado), rel = l.valor(c.rel, a.rel);
  if (!spec.texto() || !(estado.texto() && estado.bytes == "feito" && rel.texto() && !rel.bytes.empty()) ||
      sem_otimizacao(spec.bytes))
    return std::nullopt;
  return rel.bytes;
}

// Whether a change of a queue row changes what `montar` reads of the queue.
bool muda_o_contexto(const banco::Espelho::LinhaPtr& antes, const banco::Espelho::LinhaPtr& depois, const Colunas& c) {
  if (!antes || !depois) return true;
  Abertos a, d;
  const auto ra = relatorio_de_otimizacao(*antes, c, a), rd = relatorio_de_otimizacao(*depois, c, d);
  return a.lida.tipo != d.lida.tipo || a.lida.bytes != d.lida.bytes || ra != rd;
}

struct VersaoDaFila {
  std::uint64_t geracao = 0;
  std::uint64_t versao = 0;
};

std::atomic<std::uint64_t> g_versoes{0};
const std::size_t ESPACO_VERSAO = banco::Espelho::novo_espaco();
const std::size_t ESPACO_VERSAO_OTIM = banco::Espelho::novo_espaco();

// The version, kept in the copy's space `espaco`, of what a reader of the
// queue sees: it moves on when a change of a row makes `muda_a_linha` true,
// or when the changes since the last look are no longer known.
template <class F>
std::uint64_t versao_pela(const banco::Espelho::Leitura& fila, std::size_t espaco, F muda_a_linha) {
  std::shared_ptr<void>& p = fila.acompanhante(espaco);
  if (!p) p = std::make_shared<VersaoDaFila>();
  VersaoDaFila& v = *static_cast<VersaoDaFila*>(p.get());
  if (v.geracao == fila.geracao()) return v.versao;
  const Colunas c{fila.coluna("spec"), fila.coluna("estado"), fila.coluna("relatorio")};
  const auto m = v.geracao ? fila.mudancas_desde(v.geracao) : std::nullopt;
  bool muda = !m;
  if (m)
    for (const banco::Espelho::Mudanca& x : *m)
      if (muda_a_linha(x, c)) {
        muda = true;
        break;
      }
  if (muda) v.versao = ++g_versoes;
  v.geracao = fila.geracao();
  return v.versao;
}

}  // namespace

std::uint64_t versao_da_fila(const banco::Espelho::Leitura& fila) {
  return versao_pela(fila, ESPACO_VERSAO, [](const banco::Espelho::Mudanca& x, const Colunas& c) {
    return muda_o_contexto(x.antes, x.depois, c);
  });
}

std::uint64_t versao_das_otimizacoes(const banco::Espelho::Leitura& fila) {
  return versao_pela(fila, ESPACO_VERSAO_OTIM, [](const banco::Espelho::Mudanca& x, const Colunas& c) {
    Abertos a, d;
    const auto antes = x.antes ? relatorio_de_otimizacao(*x.antes, c, a) : std::nullopt;
    const auto depois = x.depois ? relatorio_de_otimizacao(*x.depois, c, d) : std::nullopt;
    if (antes != depois) return true;
    if (!antes) return false;
    return a.lida.tipo != d.lida.tipo || a.lida.bytes != d.lida.bytes;
  });
}

std::vector<const banco::Espelho::Linha*> otimizacoes_da_fila(const banco::Espelho::Leitura& fila) {
  const Colunas c{fila.coluna("spec"), fila.coluna("estado"), fila.coluna("relatorio")};
  std::vector<const banco::Espelho::Linha*> r;
  Abertos a;
  for (const banco::Espelho::LinhaPtr& l : fila.linhas())
    if (relatorio_de_otimizacao(*l, c, a)) r.push_back(l.get());
  return r;
}

const Json* Contexto::_spec(const std::string& id) {
  if (_interno && _interno->pendente(id)) {
    // The last stored test of that id that decodes to an object, as
    // `montar` keeps it.
    Interno& in = *_interno;
    in.resolver(id);
    for (std::uint32_t k = in.por_id.primeira(id); k != Grupos::SEM; k = in.por_id.anterior[k]) {
      try {
        Json s = ler_json(in.textos[k]);
        if (!s.is_object()) continue;
        specs[id] = std::move(s);
        break;
      } catch (const ErroValor&) {
      }
    }
  }
  auto s = specs.find(id);
  return s == specs.end() ? nullptr : &s->second;
}

const Planilha* Contexto::_planilha(const Json& spec, const std::string& relatorio) {
  auto it = _planilhas.find(relatorio);
  if (it == _planilhas.end()) {
    std::optional<Planilha> p;
    try {
      if (!ler_passes) throw ErroSO("sem leitor de planilhas");
      Planilha lida;
      lida.passes = ler_passes(relatorio);
      // The meter needs these two columns; a sheet without them is as good as
      // unreadable, and must not take the whole screen down with it.
      for (const char* coluna : {"passe", "recuperacao"})
        if (lida.passes.tabela.achar(coluna) == nullptr) throw ErroChave(coluna);
      lida.faixas = Json::object();
      const Json& params = membro(spec, "parametros");
      if (params.is_object())
        for (auto p_it = params.begin(); p_it != params.end(); ++p_it)
          if (p_it->is_object() && p_it->contains("faixa")) lida.faixas[p_it.key()] = (*p_it)["faixa"];
      p = std::move(lida);
    } catch (const ErroChave& e) {
      LOG.info("overfit: planilha da otimizacao ilegivel (" + relatorio + "): falta a coluna " + e.chave());
    } catch (const Erro& e) {
      LOG.info("overfit: planilha da otimizacao ilegivel (" + relatorio + "): " + e.what());
    }
    it = _planilhas.emplace(relatorio, std::move(p)).first;
  }
  return it->second ? &*it->second : nullptr;
}

Json Contexto::otimizacao(const Json& teste) {
  return _otimizacao(texto_de(teste));
}

Json Contexto::_otimizacao(const std::string& id) {
  static const Json NENHUMA;
  // A stored test not decoded yet whose text cannot hold a pass label has no
  // pass behind it: it is not decoded for this question.
  if (_interno && _interno->pendente(id) && !specs.count(id)) {
    bool pode = false;
    for (std::uint32_t k = _interno->por_id.primeira(id); k != Grupos::SEM && !pode; k = _interno->por_id.anterior[k])
      pode = pode_ter_passe(_interno->textos[k]);
    if (!pode) return nullptr;
  }
  const Json* s = _spec(id);
  return otimizacao_do_teste(s ? *s : NENHUMA);
}

bool pode_ter_passe(std::string_view texto) {
  // The piece itself, or an escape that could spell it.
  return texto.find("__passe") != std::string_view::npos || texto.find("\\u") != std::string_view::npos;
}

Json Contexto::otimizacao_de(const std::optional<std::string_view>& texto) {
  static const Json NENHUMA;
  if (!texto || !pode_ter_passe(*texto)) return nullptr;
  Json spec;
  try {
    spec = ler_json(*texto);
  } catch (const ErroValor&) {
    return nullptr;
  }
  return otimizacao_do_teste(spec.is_object() ? spec : NENHUMA);
}

Json Contexto::walkforward_de(const std::string& robo, const std::string& simbolo) {
  // With no walk-forward record at all the row's robot is not even looked at.
  Json wf = _walkforward("", "");
  if (!_wf->empty()) wf = _walkforward(_stem(robo), simbolo);
  return wf;
}

Json Contexto::otimizacao_do_teste(const Json& spec) {
  const Json& rotulo = membro(spec, "rotulo");
  auto passe = _passe(rotulo.is_string() ? rotulo.get<std::string>() : "");
  if (!passe) return nullptr;
  auto c = _otim.find({_stem(membro(spec, "robo")), texto_de(membro(spec, "simbolo")), texto_de(membro(spec, "periodo")),
                       passe->first});
  if (c == _otim.end()) return nullptr;
  std::vector<const std::pair<Json, std::string>*> candidatos;
  for (const auto& cand : c->second) candidatos.push_back(&cand);
  const Json& inicio = membro(spec, "inicio");
  std::stable_sort(candidatos.begin(), candidatos.end(), [&](auto* a, auto* b) {
    return membro(a->first, "inicio") == inicio && !(membro(b->first, "inicio") == inicio);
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
      _planilhas[cand->second] = std::nullopt;
    }
  }
  return nullptr;
}

Json Contexto::walkforward(const Json& robo, const Json& simbolo) { return _walkforward(_stem(robo), texto_de(simbolo)); }

Json Contexto::_walkforward(const std::string& stem, const std::string& simbolo) {
  if (!_wf) {
    _wf.emplace();
    std::vector<std::pair<fs::file_time_type, fs::path>> arquivos;
    std::error_code ec;
    if (pasta_wf && fs::is_directory(*pasta_wf, ec)) {
      for (const auto& e : fs::directory_iterator(*pasta_wf, ec)) {
        if (e.path().extension() != ".json" || !e.is_regular_file(ec)) continue;
        arquivos.emplace_back(e.last_write_time(ec), e.path());
      }
    }
    std::sort(arquivos.begin(), arquivos.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second < b.second;
    });
    for (const auto& [quando, arq] : arquivos) {
      try {
        walkforward::Plano plano = walkforward::Plano::ler(arq);
        TesteMT5 base = TesteMT5::de_dict(plano.base);
        Json r = walkforward::resumo(plano);
        std::optional<double> uso;
        for (const auto& e : walkforward::estabilidade(plano))
          if (e["uso_faixa"].is_number()) uso = std::max(uso.value_or(-INFINITY), e["uso_faixa"].get<double>());
        if (!r["janelas_com_escolha"].is_number() || r["janelas_com_escolha"].get<double>() == 0) continue;
        Json reg = Json::object();
        reg["bateria"] = plano.bateria;
        reg["wfe"] = r.contains("wfe") ? r["wfe"] : Json(nullptr);
        reg["pbo"] = opcional(_num(r["pbo"]));
        reg["estabilidade"] = opcional(uso);
        reg["n_params"] = static_cast<std::int64_t>(plano.params.size());
        (*_wf)[{_stem(base.robo), base.simbolo}] = std::move(reg);
      } catch (const Erro& e) {
        LOG.info("overfit: walk-forward ilegivel (" + arq.filename().string() + "): " + e.what());
      } catch (const Json::exception& e) {
        LOG.info("overfit: walk-forward ilegivel (" + arq.filename().string() + "): " + e.what());
      }
    }
  }
  auto it = _wf->find({stem, simbolo});
  return it == _wf->end() ? Json(nullptr) : it->second;
}

namespace {

// The requested dates of a row: those of its stored test (`texto`: the
// queue's text of it; none when the queue has no such test), when both are
// there, else its own (`inicio`, `fim`: the row's texts).
std::pair<std::string, std::string> datas_do_teste(const std::string& inicio, const std::string& fim,
                                                   const std::optional<std::string_view>& texto) {
  std::pair<std::string, std::string> r = datas_da_linha(inicio, fim);
  if (!texto) return r;
  // Only the two dates of the stored test, read from its text, when it is a
  // JSON object.
  static const std::vector<std::string> DATAS = {"inicio", "fim"};
  try {
    const auto membros = membros_json(*texto, DATAS);
    auto valor = [](const std::optional<std::string_view>& v) { return v ? texto_de(ler_json(*v)) : std::string(); };
    std::pair<std::string, std::string> da_spec(valor(membros[0]), valor(membros[1]));
    if (!da_spec.first.empty() && !da_spec.second.empty()) r = std::move(da_spec);
  } catch (const ErroValor&) {
  }
  return r;
}

// The requested dates of a row the meter read: its stored test's, else its own.
const std::pair<std::string, std::string>& datas_de(Medida& m, Contexto& ctx) {
  if (!m.com_datas) {
    m.com_datas = true;
    m.datas = datas_da_linha(texto_da_medida(m, INICIO), texto_da_medida(m, FIM));
    std::optional<std::pair<std::string, std::string>> da_spec;
    if (ctx._interno && ctx._interno->pendente(m.teste) && !ctx.specs.count(m.teste)) {
      // Only the two dates of the stored test, read from its text: the last
      // of that id that is a JSON object, as `_spec` would decode it.
      static const std::vector<std::string> DATAS = {"inicio", "fim"};
      const Contexto::Interno& in = *ctx._interno;
      for (std::uint32_t k = in.por_id.primeira(m.teste); k != Grupos::SEM; k = in.por_id.anterior[k]) {
        try {
          const auto membros = membros_json(in.textos[k], DATAS);
          auto texto = [](const std::optional<std::string_view>& v) { return v ? texto_de(ler_json(*v)) : std::string(); };
          da_spec = std::make_pair(texto(membros[0]), texto(membros[1]));
          break;
        } catch (const ErroValor&) {
        }
      }
    } else if (const Json* s = ctx._spec(m.teste)) {
      da_spec = std::make_pair(texto_de(membro(*s, "inicio")), texto_de(membro(*s, "fim")));
    }
    if (da_spec && !da_spec->first.empty() && !da_spec->second.empty()) m.datas = std::move(*da_spec);
  }
  return m.datas;
}

}  // namespace

std::pair<std::string, std::string> Contexto::datas(const Json& linha) {
  Medida m = medida_de(linha);
  return datas_de(m, *this);
}

std::string Contexto::_chave(const Json& l) {
  std::string k;
  for (const char* c : {"robo", "simbolo", "periodo", "parametros"}) {
    const Json& v = membro(l, c);
    // Length-prefixed so that no text can imitate another key; null has a
    // form of its own, shared by every null.
    std::string t = v.is_null() ? std::string("\x01null") : texto_de(v);
    k += std::to_string(t.size()) + ":" + t;
  }
  return k;
}

std::vector<const Json*> Contexto::_irmaos(const Json& linha) {
  std::vector<const Json*> r;
  if (df.linhas.empty()) return r;
  if (!_grupos) {
    _grupos.emplace();
    for (size_t i = 0; i < df.linhas.size(); ++i) (*_grupos)[_chave(df.linhas[i])].push_back(i);
  }
  auto it = _grupos->find(_chave(linha));
  if (it == _grupos->end()) return r;
  const std::string proprio = texto_de(membro(linha, "teste"));
  for (size_t i : it->second)
    if (texto_de(membro(df.linhas[i], "teste")) != proprio) r.push_back(&df.linhas[i]);
  return r;
}

// ---------------------------------------------------------------------------
// Meters

namespace {

Json item(const std::string& nome, Json valor, const Json* extra = nullptr) {
  if (valor.is_number_float()) valor = arredondar(valor.get<double>(), 4);
  Json o = Json::object();
  o["regra"] = nome;
  o["valor"] = valor;
  if (extra) o["extra"] = *extra;
  o["status"] = status(nome, valor);
  o["peso"] = regra(nome).peso;
  return o;
}

// `_mais_recente` over rows the meter read.
const MedidaDaLinha* mais_recente(const std::vector<const MedidaDaLinha*>& linhas) {
  const MedidaDaLinha* melhor = nullptr;
  for (const MedidaDaLinha* l : linhas)
    if (melhor == nullptr || l->data >= melhor->data) melhor = l;
  return melhor;
}

std::optional<double> razao(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b || *b <= 0) return std::nullopt;
  return *a / *b;
}

// The values of the seven rules for one row, before rounding: the
// optimization behind it and the walk-forward record they came from.
struct Valores {
  Json otim;
  Json fora_amostra, ticks_reais, trades_parametro;
  Json wf;
};

// The rules' values of `linha` among its siblings `irmaos` (in table order),
// from what each of them holds: their dates are read only when there are
// siblings.
Valores valores_de(const MedidaDaLinha& linha, const std::vector<const MedidaDaLinha*>& irmaos) {
  Valores v;
  const bool fora_da_amostra = linha.fora;
  const auto& modelo = linha.modelo;
  v.otim = linha.otim;

  const MedidaDaLinha *l_fora = nullptr, *dentro = nullptr;
  if (!irmaos.empty()) {
    if (fora_da_amostra) {
      std::vector<const MedidaDaLinha*> candidatos, mesmo_modelo;
      for (const MedidaDaLinha* i : irmaos)
        if (!i->fora) {
          candidatos.push_back(i);
          if (modelo && i->modelo == modelo) mesmo_modelo.push_back(i);
        }
      l_fora = &linha;
      dentro = mais_recente(mesmo_modelo.empty() ? candidatos : mesmo_modelo);
    } else {
      std::vector<const MedidaDaLinha*> candidatos;
      for (const MedidaDaLinha* i : irmaos)
        if (i->fora) candidatos.push_back(i);
      l_fora = mais_recente(candidatos);
      dentro = &linha;
    }
  }
  v.fora_amostra = nullptr;
  if (l_fora && dentro) {
    const auto& lucro = l_fora->lucro;
    v.fora_amostra = !lucro || *lucro <= 0 ? Json(-1.0) : opcional(razao(l_fora->ret_dd_ano, dentro->ret_dd_ano));
  }

  const MedidaDaLinha *ticks = nullptr, *outro = nullptr;
  if (!irmaos.empty()) {
    const auto& datas = linha.datas;
    const bool em_ticks = modelo && *modelo == MODELO_TICKS_REAIS;
    std::vector<const MedidaDaLinha*> pares;
    for (const MedidaDaLinha* i : irmaos) {
      if (i->datas != datas) continue;
      const bool ticks_reais = i->modelo && *i->modelo == MODELO_TICKS_REAIS;
      if (ticks_reais != em_ticks) pares.push_back(i);
    }
    if (em_ticks) {
      ticks = &linha;
      outro = mais_recente(pares);
    } else {
      ticks = mais_recente(pares);
      outro = &linha;
    }
  }
  v.ticks_reais = ticks && outro ? opcional(razao(ticks->ret_dd_ano, outro->ret_dd_ano)) : Json();

  v.wf = linha.wf;
  std::optional<double> n_params;
  if (!v.otim.is_null()) n_params = _num(v.otim["n_params"]);
  if (!n_params || *n_params == 0) n_params = _num(membro(v.wf, "n_params"));
  const auto& trades = linha.trades;
  v.trades_parametro = n_params && *n_params != 0 && trades ? Json(*trades / *n_params) : Json(nullptr);
  return v;
}

// What the outside sources say of a row the meter read, asked once: the
// pass behind it and the walk-forward record of its robot and symbol; and,
// when it has siblings, its dates and theirs.
void resolver(Medida& linha, const std::vector<Medida*>& irmaos, Contexto& ctx) {
  linha.otim = ctx._otimizacao(linha.teste);
  if (!irmaos.empty()) {
    datas_de(linha, ctx);
    for (Medida* i : irmaos) datas_de(*i, ctx);
  }
  linha.wf = ctx.walkforward_de(texto_da_medida(linha, ROBO), texto_da_medida(linha, SIMBOLO));
}

Valores valores(Medida& linha, const std::vector<Medida*>& irmaos, Contexto& ctx) {
  resolver(linha, irmaos, ctx);
  return valores_de(linha, std::vector<const MedidaDaLinha*>(irmaos.begin(), irmaos.end()));
}

// The siblings of a row among the rows `todas` grouped by key (the row's own
// test id left out), in table order.
std::vector<Medida*> irmaos_de(const Medida& m, std::vector<Medida>& todas, const Grupos& grupos) {
  std::vector<Medida*> r;
  for (std::uint32_t k = grupos.primeira(m.chave); k != Grupos::SEM; k = grupos.anterior[k])
    if (todas[k].teste != m.teste) r.push_back(&todas[k]);
  std::reverse(r.begin(), r.end());
  return r;
}

Grupos agrupar(const std::vector<Medida>& todas) {
  Grupos g;
  g.ultima.reserve(todas.size());
  for (size_t i = 0; i < todas.size(); ++i) g.por(todas[i].chave, static_cast<std::uint32_t>(i));
  return g;
}

// What the meter read of `ctx.df`, read once per context.
std::vector<Medida>& medidas_do_df(Contexto& ctx) {
  if (!ctx._interno) ctx._interno = std::make_shared<Contexto::Interno>();
  Contexto::Interno& in = *ctx._interno;
  if (!in.medidas) {
    in.medidas.emplace();
    in.medidas->reserve(ctx.df.linhas.size());
    for (const Json& l : ctx.df.linhas) in.medidas->push_back(medida_de(l));
    in.grupos = agrupar(*in.medidas);
  }
  return *in.medidas;
}

Nota nota_de(const Valores& v) {
  int usadas = 0;
  double pesos = 0, soma = 0;
  auto contar = [&](const char* nome, Json valor) {
    if (valor.is_number_float()) valor = arredondar(valor.get<double>(), 4);
    const auto p = pontos(status(nome, valor));
    if (!p) return;
    ++usadas;
    const int peso = regra(nome).peso;
    pesos += peso;
    soma += peso * *p;
  };
  contar("plato", v.otim.is_null() ? Json(nullptr) : v.otim["plato"]);
  contar("fora_amostra", v.fora_amostra);
  contar("ticks_reais", v.ticks_reais);
  contar("wfe", membro(v.wf, "wfe"));
  contar("pbo", membro(v.wf, "pbo"));
  contar("estabilidade", membro(v.wf, "estabilidade"));
  contar("trades_parametro", v.trades_parametro);
  return pontuar(usadas, pesos, soma);
}

}  // namespace

Json medir(const Json& linha, Contexto& ctx) {
  std::vector<Medida>& todas = medidas_do_df(ctx);
  Medida m = medida_de(linha);
  const Valores v = valores(m, irmaos_de(m, todas, ctx._interno->grupos), ctx);

  Json itens = Json::array();
  Json extra = v.otim.is_null() ? Json(nullptr) : Json::object({{"vizinhos", v.otim["vizinhos"]}});
  itens.push_back(item("plato", v.otim.is_null() ? Json(nullptr) : v.otim["plato"], &extra));
  itens.push_back(item("fora_amostra", v.fora_amostra));
  itens.push_back(item("ticks_reais", v.ticks_reais));
  itens.push_back(item("wfe", membro(v.wf, "wfe")));
  itens.push_back(item("pbo", membro(v.wf, "pbo")));
  itens.push_back(item("estabilidade", membro(v.wf, "estabilidade")));
  itens.push_back(item("trades_parametro", v.trades_parametro));

  Json r = nota(itens);
  r["itens"] = std::move(itens);
  r["walkforward"] = membro(v.wf, "bateria");
  return r;
}

TabelaBiblioteca anotar(const TabelaBiblioteca& df, Contexto& ctx) {
  std::vector<Json> resultados;
  resultados.reserve(df.linhas.size());
  for (const auto& linha : df.linhas) resultados.push_back(medir(linha, ctx));
  TabelaBiblioteca r = df;
  for (const char* c : {"overfit", "overfit_nivel", "overfit_usadas"})
    if (std::find(r.colunas.begin(), r.colunas.end(), c) == r.colunas.end()) r.colunas.push_back(c);
  for (size_t i = 0; i < r.linhas.size(); ++i) {
    r.linhas[i]["overfit"] = resultados[i]["nota"];
    r.linhas[i]["overfit_nivel"] = resultados[i]["nivel"];
    r.linhas[i]["overfit_usadas"] = resultados[i]["usadas"];
  }
  return r;
}

std::vector<Nota> notas(const banco::Tabela& t, Contexto& ctx) {
  std::vector<std::optional<size_t>> c;
  for (const std::string& nome : COLUNAS_LIDAS) c.push_back(t.coluna(nome));
  std::vector<Medida> todas = medidas_de(t, c);
  const auto grupos = agrupar(todas);
  std::vector<Nota> r;
  r.reserve(todas.size());
  for (Medida& m : todas) r.push_back(nota_de(valores(m, irmaos_de(m, todas, grupos), ctx)));
  return r;
}

ColunasDoMedidor colunas_do_medidor(const banco::Tabela& t) {
  ColunasDoMedidor c;
  for (const std::string& nome : COLUNAS_LIDAS) c.posicoes.push_back(t.coluna(nome));
  return c;
}

std::string chave_de_irmaos(const banco::Tabela& t, size_t linha, const ColunasDoMedidor& colunas) {
  return chave_de(t, linha, colunas.posicoes);
}

MedidaDaLinha medida_da_linha(const banco::Tabela& t, size_t linha, const ColunasDoMedidor& colunas) {
  const std::vector<std::optional<size_t>>& c = colunas.posicoes;
  MedidaDaLinha m = da_tabela(t, linha, c);
  m.datas = datas_da_linha(texto_da_celula(t.valor(linha, c[INICIO])), texto_da_celula(t.valor(linha, c[FIM])));
  return m;
}

std::pair<std::string, std::string> datas_pedidas(const std::string& inicio, const std::string& fim,
                                                  const std::optional<std::string_view>& spec) {
  return datas_do_teste(inicio, fim, spec);
}

Nota nota_entre(const MedidaDaLinha& linha, const std::vector<const MedidaDaLinha*>& irmaos) {
  return nota_de(valores_de(linha, irmaos));
}

Json medir_walkforward(const walkforward::Plano& plano, const Json& resumo, const Json& trades_fora) {
  std::optional<double> uso;
  for (const auto& e : walkforward::estabilidade(plano))
    if (e["uso_faixa"].is_number()) uso = std::max(uso.value_or(-INFINITY), e["uso_faixa"].get<double>());
  const double n = static_cast<double>(plano.params.size());
  auto trades = _num(trades_fora);
  std::map<std::string, Json> valores;
  valores["wfe"] = opcional(_num(membro(resumo, "wfe")));
  valores["pbo"] = opcional(_num(membro(resumo, "pbo")));
  valores["estabilidade"] = opcional(uso);
  valores["trades_parametro"] = trades && n > 0 ? Json(*trades / n) : Json(nullptr);
  Json itens = Json::array();
  for (const auto& nome : REGRAS_WF) itens.push_back(item(nome, valores[nome]));
  Json r = nota(itens);
  r["total"] = static_cast<std::int64_t>(REGRAS_WF.size());
  r["itens"] = std::move(itens);
  return r;
}

}  // namespace quorvex::overfit
