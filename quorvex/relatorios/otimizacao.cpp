/*
 * Carries an optimization sheet from raw cells to a ranked choice and on to single tests whose
 * labels hold the pass number. `passes` reads the sheet and hands it to `de_tabela`; the renaming
 * done there has to come first, because `escolher` and `testes_de_confirmacao` look columns up by
 * their Portuguese names. Cells stay JSON values in the table and are turned into numbers for
 * ranking or labelling. `passe_confirmado` reverses the label that `testes_de_confirmacao` writes,
 * so the two must keep agreeing on `MARCA_PASSE`.
 */
#include "quorvex/relatorios/otimizacao.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"

namespace quorvex::otimizacao {

namespace fs = std::filesystem;

// The right-hand names are also written as literals below ("trades", "lucro", "passe") and as the
// targets in `CRITERIOS`, so renaming one here means renaming it there too.
const std::array<std::pair<const char*, const char*>, 10> COLUNAS_MT5 = {{
    {"Pass", "passe"},
    {"Result", "resultado"},
    {"Profit", "lucro"},
    {"Expected Payoff", "media_trade"},
    {"Profit Factor", "pf"},
    {"Recovery Factor", "recuperacao"},
    {"Sharpe Ratio", "sharpe"},
    {"Custom", "custom"},
    {"Equity DD %", "dd_pct"},
    {"Trades", "trades"},
}};

// The second name of each pair must be a right-hand name of `COLUNAS_MT5`; otherwise a valid
// criterion would end in ErroChave inside `escolher`.
const std::array<std::pair<const char*, const char*>, 4> CRITERIOS = {{
    {"recuperacao", "recuperacao"},
    {"pf", "pf"},
    {"lucro", "lucro"},
    {"sharpe", "sharpe"},
}};

// ---------------------------------------------------------------- the table

double numero(const Coluna& c, size_t i) {
  const Json& v = c.valores.at(i);
  // Both the column's kind and the cell are tested, so a number sitting in a column of texts is
  // refused as well.
  if (c.tipo == TipoColuna::texto || !v.is_number())
    throw ErroTipo("a coluna " + c.nome + " da planilha tem textos onde deveria ter numeros");
  return como_double(v);
}

double numero_de_criterio(const Coluna& c, size_t i) {
  const Json& v = c.valores.at(i);
  if (v.is_string()) {
    const std::string& t = v.get_ref<const std::string&>();
    // An empty text also ends up here, since the search finds no non-blank character in it.
    if (t.find_first_not_of(" \t\r\n") == std::string::npos) return std::numeric_limits<double>::quiet_NaN();
    if (auto x = ler_float(t)) return *x;
  }
  // A text that did not parse, such as "abc", falls through on purpose: `numero` rejects it with
  // the error that names the column.
  return numero(c, i);
}

std::vector<double> numeros_de_criterio(const Coluna& c) {
  std::vector<double> r(c.valores.size());
  for (size_t i = 0; i < r.size(); ++i) r[i] = numero_de_criterio(c, i);
  return r;
}

const Coluna* Tabela::achar(std::string_view nome) const {
  // The pointer returned points into `colunas`, so it is valid only while that vector is neither
  // changed nor moved.
  for (const auto& c : colunas)
    if (c.nome == nome) return &c;
  return nullptr;
}

const Coluna& Tabela::coluna(std::string_view nome) const {
  if (const Coluna* c = achar(nome)) return *c;
  throw ErroChave(std::string(nome));
}

std::vector<std::string> Tabela::nomes() const {
  std::vector<std::string> r;
  r.reserve(colunas.size());
  for (const auto& c : colunas) r.push_back(c.nome);
  return r;
}

Tabela Tabela::selecionar(const std::vector<size_t>& posicoes) const {
  Tabela r;
  r.rotulos.reserve(posicoes.size());
  // Labels are copied, not renumbered: positions {2, 0} of a table labelled 0, 1, 2 give rows
  // labelled 2, 0.
  for (size_t p : posicoes) r.rotulos.push_back(rotulos.at(p));
  r.colunas.reserve(colunas.size());
  for (const auto& c : colunas) {
    Coluna n;
    n.nome = c.nome;
    n.tipo = c.tipo;
    n.valores.reserve(posicoes.size());
    for (size_t p : posicoes) n.valores.push_back(c.valores.at(p));
    r.colunas.push_back(std::move(n));
  }
  return r;
}

// ------------------------------------------------------------ vocabulary

const char* coluna_do_criterio(std::string_view criterio) {
  for (const auto& [nome, coluna] : CRITERIOS)
    if (criterio == nome) return coluna;
  return nullptr;
}

std::string mensagem_criterio() {
  std::vector<std::string> nomes;
  for (const auto& [nome, coluna] : CRITERIOS) nomes.emplace_back(nome);
  // Sorted because the message lists the names alphabetically, while `CRITERIOS` has its own
  // order.
  std::sort(nomes.begin(), nomes.end());
  std::string r = "criterio deve ser um de [";
  for (size_t i = 0; i < nomes.size(); ++i) r += (i ? ", '" : "'") + nomes[i] + "'";
  return r + "]";
}

namespace {

bool eh_nome_mt5(std::string_view nome) {
  for (const auto& [cabecalho, portugues] : COLUNAS_MT5)
    if (nome == portugues) return true;
  return false;
}

// "a before b" for a key sorted from the highest down, NaN after every number.
bool maior_antes(double a, double b) {
  // Two NaNs are equivalent, neither going before the other. This keeps the strict weak ordering
  // that the sort requires; a bare `a > b` would make NaN equivalent to every number and break it.
  if (std::isnan(b)) return !std::isnan(a);
  if (std::isnan(a)) return false;
  return a > b;
}

}  // namespace

Passes de_tabela(Tabela tabela) {
  for (auto& c : tabela.colunas)
    for (const auto& [cabecalho, portugues] : COLUNAS_MT5)
      if (c.nome == cabecalho) {
        c.nome = portugues;
        break;
      }
  Passes r;
  // Runs after the renaming, because `eh_nome_mt5` knows only the Portuguese names, and before the
  // move below, which empties `tabela`.
  for (const auto& c : tabela.colunas)
    if (!eh_nome_mt5(c.nome)) r.params.push_back(c.nome);
  r.tabela = std::move(tabela);
  return r;
}

// ------------------------------------------------------------ choice

Tabela escolher(const Tabela& df, std::string_view criterio, std::int64_t n, std::int64_t min_trades) {
  const char* chave = coluna_do_criterio(criterio);
  if (!chave) throw ErroValor(mensagem_criterio());
  if (n < 0) throw ErroValor("o numero de passes a escolher nao pode ser negativo");

  // These are row positions in `df`, not labels; filtering and sorting move only the positions,
  // and the rows are copied once at the end.
  std::vector<size_t> linhas(df.linhas());
  std::iota(linhas.begin(), linhas.end(), size_t{0});
  if (min_trades != 0) {
    std::vector<double> trades = numeros_de_criterio(df.coluna("trades"));
    const double minimo = static_cast<double>(min_trades);
    // The negated `>=` also drops a NaN, which a plain `<` would keep. With a minimum of 30,
    // trades of 50, NaN and 12 leave only the first row.
    std::erase_if(linhas, [&](size_t i) { return !(trades[i] >= minimo); });
  }
  std::vector<double> criterio_v = numeros_de_criterio(df.coluna(chave));
  std::vector<double> lucro = numeros_de_criterio(df.coluna("lucro"));
  // With criterion values 2.0, NaN, 2.0 and profits 100, 900, 300, the order is positions 2, 0, 1:
  // profit settles the tie, and the NaN goes last despite its higher profit.
  std::stable_sort(linhas.begin(), linhas.end(), [&](size_t a, size_t b) {
    if (maior_antes(criterio_v[a], criterio_v[b])) return true;
    if (maior_antes(criterio_v[b], criterio_v[a])) return false;
    return maior_antes(lucro[a], lucro[b]);
  });
  // `n` was checked as non-negative above, so the cast cannot wrap round to a huge size. With `n`
  // 0 the result has no rows but keeps its columns.
  if (linhas.size() > static_cast<size_t>(n)) linhas.resize(static_cast<size_t>(n));
  return df.selecionar(linhas);
}

// ------------------------------------------------------------ confirmations

Json _limpo(const Json& v) {
  if (!v.is_number_float()) return v;
  // The limit of 9.2e18 used below lies just under 2^63 (about 9.22e18), so the cast to a 64-bit
  // integer stays in range.
  double x = v.get<double>();
  // Whole values inside the 64-bit range become integers; larger ones (which
  // no robot input holds) stay as they are.
  if (std::isfinite(x) && std::trunc(x) == x && std::fabs(x) < 9.2e18) return Json(static_cast<std::int64_t>(x));
  return v;
}

std::int64_t inteiro_de(const Json& v) {
  if (auto i = inteiro_json(v)) {
    // An integer too large for 64 bits skips the other branches and reaches the throw at the end.
    if (auto n = i->int64()) return *n;
  } else if (v.is_number_float()) {
    double x = v.get<double>();
    // Cuts toward zero: 7.9 gives 7 and -7.9 gives -7.
    if (std::isfinite(x) && std::fabs(x) < 9.2e18) return static_cast<std::int64_t>(std::trunc(x));
  } else if (v.is_string()) {
    if (auto i = ler_inteiro(v.get_ref<const std::string&>())) return *i;
  }
  throw ErroValor("numero inteiro invalido: " + escrever_json(v));
}

namespace {

// The end of a confirmation test's label before its pass number.
constexpr std::string_view MARCA_PASSE = "__passe";

}  // namespace

std::vector<TesteMT5> testes_de_confirmacao(const TesteMT5& base, const Tabela& escolhidos,
                                            const std::vector<std::string>& params) {
  // Columns are looked up per chosen row: no row, nothing to look up (an
  // empty sheet has no columns at all).
  if (escolhidos.linhas() == 0) return {};
  Parametros fixos;
  // Ranges are dropped here because a single test needs one value per input; the chosen row
  // supplies it further down.
  for (const auto& [nome, valor] : base.parametros)
    if (!std::holds_alternative<Faixa>(valor)) fixos[nome] = valor;
  const std::string prefixo = base.rotulo.empty() ? std::string("otim") : base.rotulo;

  const Coluna& passe = escolhidos.coluna("passe");
  std::vector<const Coluna*> colunas;
  colunas.reserve(params.size());
  // Resolving the columns before the loop makes a missing one raise before any test is built. The
  // pointers stay valid because `escolhidos` is not changed here.
  for (const auto& nome : params) colunas.push_back(&escolhidos.coluna(nome));

  std::vector<TesteMT5> testes;
  testes.reserve(escolhidos.linhas());
  for (size_t i = 0; i < escolhidos.linhas(); ++i) {
    CamposTeste c;
    c.robo = base.robo;
    c.simbolo = base.simbolo;
    c.periodo = base.periodo;
    c.inicio = base.inicio;
    c.fim = base.fim;
    c.modelo = base.modelo;
    c.deposito = base.deposito;
    c.moeda = base.moeda;
    c.alavancagem = base.alavancagem;
    c.atraso_ms = base.atraso_ms;
    Parametros p(fixos);  // an ordered map cannot be copy-assigned
    c.parametros.swap(p);
    // Assigning by key lets the row's value replace a fixed one of the same name.
    for (size_t j = 0; j < params.size(); ++j) c.parametros[params[j]] = _limpo(colunas[j]->valores.at(i));
    c.otimizacao = 0;
    // With an empty base label, pass 17 is labelled "otim__passe17".
    c.rotulo = prefixo + std::string(MARCA_PASSE) + std::to_string(inteiro_de(passe.valores.at(i)));
    testes.emplace_back(std::move(c));
  }
  return testes;
}

std::optional<std::int64_t> passe_confirmado(std::string_view id) {
  // For "otim__passe17__x", cutting at the last "__" leaves "otim__passe17", and the digits after
  // the marker give 17. A bare "otim__passe17" is cut down to "otim" and gives none.
  const size_t fim = id.rfind("__");
  if (fim == std::string_view::npos) return std::nullopt;
  const std::string_view rotulo = id.substr(0, fim);
  // The last marker is the one that counts, so a base label that itself contains "__passe" does
  // not hide the pass number added after it.
  const size_t marca = rotulo.rfind(MARCA_PASSE);
  if (marca == std::string_view::npos) return std::nullopt;
  const std::string_view n = rotulo.substr(marca + MARCA_PASSE.size());
  // Digits alone: no sign and no blank around them.
  if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return ler_inteiro(n);
}

}  // namespace quorvex::otimizacao

namespace quorvex::otimizacao {

Passes passes(const fs::path& caminho_xml) {
  quorvex::TabelaPasses lida = ler_otimizacao(caminho_xml);
  Tabela t;
  t.colunas = std::move(lida.colunas);
  // The first column decides the row count, and a sheet without columns gets no labels.
  t.rotulos.resize(t.colunas.empty() ? 0 : t.colunas.front().valores.size());
  std::iota(t.rotulos.begin(), t.rotulos.end(), std::int64_t{0});
  return de_tabela(std::move(t));
}

}  // namespace quorvex::otimizacao
