/*
 * Turns an optimisation sheet into single confirmation tests. de_tabela gives the known headers
 * their internal names and lists the remaining columns as robot parameters, escolher filters and
 * ranks the rows, and testes_de_confirmacao builds one test per chosen row; csv writes a table as
 * text. Tables are stored by column: row i is the i-th cell of every column, so the columns must
 * stay equally long. No state is kept between calls, but escolher and testes_de_confirmacao look
 * columns up by internal name, so the renaming has to come first.
 */
#include "quorvex/otimizacao.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "quorvex/erros.hpp"
#include "quorvex/numeros.hpp"
#include "quorvex/plataforma.hpp"

namespace quorvex::otimizacao {

namespace fs = std::filesystem;

// Sheet header on the left, internal name on the right. de_tabela renames by the left side and
// then treats as a parameter whatever is not on the right side, so a result column absent from
// this list would be taken for a robot input.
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

// Accepted criterion on the left, column to sort by on the right. The right side must be an
// internal name from COLUNAS_MT5, since escolher looks it up after the renaming.
const std::array<std::pair<const char*, const char*>, 4> CRITERIOS = {{
    {"recuperacao", "recuperacao"},
    {"pf", "pf"},
    {"lucro", "lucro"},
    {"sharpe", "sharpe"},
}};

// ---------------------------------------------------------------- the table

size_t Coluna::tamanho() const {
  // Only the vector picked by tipo is counted; cells put into another one would not show.
  switch (tipo) {
    case TipoColuna::INTEIRO: return inteiros.size();
    case TipoColuna::REAL: return reais.size();
    case TipoColuna::TEXTO: return textos.size();
  }
  return 0;
}

// The cell keeps its type, so an integer column gives JSON integers. An index past the end throws
// std::out_of_range through at().
Json Coluna::valor(size_t i) const {
  switch (tipo) {
    case TipoColuna::INTEIRO: return Json(inteiros.at(i));
    case TipoColuna::REAL: return Json(reais.at(i));
    case TipoColuna::TEXTO: return Json(textos.at(i));
  }
  return Json();
}

// A text column throws even if its texts look like digits, as no parsing is tried.
double Coluna::numero(size_t i) const {
  switch (tipo) {
    case TipoColuna::INTEIRO: return static_cast<double>(inteiros.at(i));
    case TipoColuna::REAL: return reais.at(i);
    case TipoColuna::TEXTO: break;
  }
  throw ErroTipo("a coluna " + nome + " da planilha tem textos onde deveria ter numeros");
}

// The first column wins if a name is repeated. The pointer leads into colunas and is good only
// until that vector changes.
const Coluna* TabelaPasses::achar(std::string_view nome) const {
  for (const auto& c : colunas)
    if (c.nome == nome) return &c;
  return nullptr;
}

// For columns that must exist: absence becomes an ErroChave carrying the name.
const Coluna& TabelaPasses::coluna(std::string_view nome) const {
  if (const Coluna* c = achar(nome)) return *c;
  throw ErroChave(std::string(nome));
}

std::vector<std::string> TabelaPasses::nomes() const {
  std::vector<std::string> r;
  r.reserve(colunas.size());
  for (const auto& c : colunas) r.push_back(c.nome);
  return r;
}

// Copies rows in the order of posicoes, so one call both filters and reorders: {2, 0} gives old
// row 2, then old row 0. An empty list keeps the columns, with their types, and no rows.
TabelaPasses TabelaPasses::selecionar(const std::vector<size_t>& posicoes) const {
  TabelaPasses r;
  r.rotulos.reserve(posicoes.size());
  for (size_t p : posicoes) r.rotulos.push_back(rotulos.at(p));
  r.colunas.reserve(colunas.size());
  for (const auto& c : colunas) {
    Coluna n;
    n.nome = c.nome;
    n.tipo = c.tipo;
    switch (c.tipo) {
      case TipoColuna::INTEIRO:
        n.inteiros.reserve(posicoes.size());
        for (size_t p : posicoes) n.inteiros.push_back(c.inteiros.at(p));
        break;
      case TipoColuna::REAL:
        n.reais.reserve(posicoes.size());
        for (size_t p : posicoes) n.reais.push_back(c.reais.at(p));
        break;
      case TipoColuna::TEXTO:
        n.textos.reserve(posicoes.size());
        for (size_t p : posicoes) n.textos.push_back(c.textos.at(p));
        break;
    }
    r.colunas.push_back(std::move(n));
  }
  return r;
}

// ------------------------------------------------------------ vocabulary

const char* coluna_do_criterio(std::string_view criterio) {
  // Null marks an unknown criterion, which escolher turns into the message below.
  for (const auto& [nome, coluna] : CRITERIOS)
    if (criterio == nome) return coluna;
  return nullptr;
}

std::string mensagem_criterio() {
  std::vector<std::string> nomes;
  for (const auto& [nome, coluna] : CRITERIOS) nomes.emplace_back(nome);
  // Sorting frees the message from the order of CRITERIOS: it lists 'lucro', 'pf', 'recuperacao',
  // 'sharpe'.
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

// The column's cells as numbers (ErroTipo for a column of texts).
std::vector<double> numeros_da(const Coluna& c) {
  std::vector<double> r(c.tamanho());
  for (size_t i = 0; i < r.size(); ++i) r[i] = c.numero(i);
  return r;
}

// "a before b" for a key sorted from the highest down, NaN after every number.
bool maior_antes(double a, double b) {
  // Two NaN are equal here, false both ways. A plain a > b would make NaN equal to every number
  // and break the strict weak ordering that stable_sort demands.
  if (std::isnan(b)) return !std::isnan(a);
  if (std::isnan(a)) return false;
  return a > b;
}

}  // namespace

Passes de_tabela(TabelaPasses tabela) {
  for (auto& c : tabela.colunas)
    for (const auto& [cabecalho, portugues] : COLUNAS_MT5)
      if (c.nome == cabecalho) {
        c.nome = portugues;
        break;
      }
  Passes r;
  // Must follow the renaming and precede the move of tabela. Headers Pass, Profit and StopLoss
  // leave only StopLoss in params, and the sheet's column order is kept.
  for (const auto& c : tabela.colunas)
    if (!eh_nome_mt5(c.nome)) r.params.push_back(c.nome);
  r.tabela = std::move(tabela);
  return r;
}

// ------------------------------------------------------------ choice

TabelaPasses escolher(const TabelaPasses& df, std::string_view criterio, std::int64_t n, std::int64_t min_trades) {
  const char* chave = coluna_do_criterio(criterio);
  if (!chave) throw ErroValor(mensagem_criterio());
  // Checked before the cast to size_t below, where -1 would become a huge limit.
  if (n < 0) throw ErroValor("o numero de passes a escolher nao pode ser negativo");

  std::vector<size_t> linhas(df.linhas());
  std::iota(linhas.begin(), linhas.end(), size_t{0});
  // Zero turns the filter off, and then the trades column need not exist.
  if (min_trades != 0) {
    std::vector<double> trades = numeros_da(df.coluna("trades"));
    const double minimo = static_cast<double>(min_trades);
    // The negated >= also drops rows whose trade count is NaN, which a plain < would keep.
    std::erase_if(linhas, [&](size_t i) { return !(trades[i] >= minimo); });
  }
  std::vector<double> criterio_v = numeros_da(df.coluna(chave));
  std::vector<double> lucro = numeros_da(df.coluna("lucro"));
  // Criterion first, profit on a tie, then sheet order, as the sort is stable. With pf and lucro
  // of (2.0, 100), (2.0, 300) and (NaN, 900) the order is second, first, third.
  std::stable_sort(linhas.begin(), linhas.end(), [&](size_t a, size_t b) {
    if (maior_antes(criterio_v[a], criterio_v[b])) return true;
    if (maior_antes(criterio_v[b], criterio_v[a])) return false;
    return maior_antes(lucro[a], lucro[b]);
  });
  if (linhas.size() > static_cast<size_t>(n)) linhas.resize(static_cast<size_t>(n));
  return df.selecionar(linhas);
}

// ------------------------------------------------------------ confirmations

Json _limpo(const Json& v) {
  // Floats alone are rewritten: 14.0 becomes 14, while 0.5 and NaN stay as they are.
  if (!v.is_number_float()) return v;
  double x = v.get<double>();
  // Whole values inside the 64-bit range become integers; larger ones (which
  // no robot input holds) stay as they are.
  if (std::isfinite(x) && std::trunc(x) == x && std::fabs(x) < 9.2e18) return Json(static_cast<std::int64_t>(x));
  return v;
}

std::int64_t inteiro_de(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  } else if (v.is_number_float()) {
    double x = v.get<double>();
    // Truncates toward zero, 7.9 to 7 and -7.9 to -7. The bound lies just under 2^63, about
    // 9.223e18, so the cast cannot overflow.
    if (std::isfinite(x) && std::fabs(x) < 9.2e18) return static_cast<std::int64_t>(std::trunc(x));
  } else if (v.is_string()) {
    if (auto i = ler_inteiro(v.get_ref<const std::string&>())) return *i;
  }
  throw ErroValor("numero inteiro invalido: " + escrever_json(v));
}

std::vector<TesteMT5> testes_de_confirmacao(const TesteMT5& base, const TabelaPasses& escolhidos,
                                            const std::vector<std::string>& params) {
  Parametros fixos;
  // Ranges are left out because the row's single values replace them; a range whose name is not in
  // params does not reach the test at all.
  for (const auto& [nome, valor] : base.parametros)
    if (!std::holds_alternative<Faixa>(valor)) fixos[nome] = valor;
  const std::string prefixo = base.rotulo.empty() ? std::string("otim") : base.rotulo;

  const Coluna& passe = escolhidos.coluna("passe");
  std::vector<const Coluna*> colunas;
  colunas.reserve(params.size());
  // Looked up before the loop, so a missing column throws before any test is built.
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
    // Written after the fixed values, so the row wins where both hold the same name.
    for (size_t j = 0; j < params.size(); ++j) c.parametros[params[j]] = _limpo(colunas[j]->valor(i));
    c.otimizacao = 0;
    // _passe in overfit.cpp splits this label again to find the optimisation, so the "__passe"
    // form must match there. Label abc and pass 37 give abc__passe37.
    c.rotulo = prefixo + "__passe" + std::to_string(inteiro_de(passe.valor(i)));
    testes.emplace_back(std::move(c));
  }
  return testes;
}

// ------------------------------------------------------------ the .csv

namespace {

void campo_csv(std::string& out, std::string_view s, bool sozinho = false) {
  // A lone empty field is quoted, so that the line does not read as empty.
  if (s.find_first_of(";\"\r\n") == std::string_view::npos && !(sozinho && s.empty())) {
    out += s;
    return;
  }
  // Inner quotes are doubled: a"b is written as "a""b", and a;b as "a;b".
  out += '"';
  for (char ch : s) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

void real_csv(std::string& out, double x, bool sozinho) {
  // NaN becomes an empty cell, quoted if it is the line's only one.
  if (std::isnan(x)) {
    if (sozinho) out += "\"\"";
    return;
  }
  if (std::isinf(x)) {
    out += x > 0 ? "inf" : "-inf";
    return;
  }
  out += texto_float(x);
}

}  // namespace

std::string csv(const TabelaPasses& tabela) {
  // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding.
  std::string out = "\xEF\xBB\xBF";
  for (size_t j = 0; j < tabela.colunas.size(); ++j) {
    if (j) out += ';';
    campo_csv(out, tabela.colunas[j].nome, tabela.colunas.size() == 1);
  }
  out += '\n';
  for (size_t i = 0; i < tabela.linhas(); ++i) {
    for (size_t j = 0; j < tabela.colunas.size(); ++j) {
      if (j) out += ';';
      const Coluna& c = tabela.colunas[j];
      switch (c.tipo) {
        // Indexing is unchecked here, so each column must hold at least linhas() cells.
        case TipoColuna::INTEIRO: out += std::to_string(c.inteiros[i]); break;
        case TipoColuna::REAL: real_csv(out, c.reais[i], tabela.colunas.size() == 1); break;
        case TipoColuna::TEXTO: campo_csv(out, c.textos[i], tabela.colunas.size() == 1); break;
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace quorvex::otimizacao
