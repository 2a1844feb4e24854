#include "quorvex/resultados/biblioteca.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "quorvex/nucleo/banco.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/otimizacao.hpp"

namespace fs = std::filesystem;

namespace quorvex {

bool TabelaBiblioteca::tem_coluna(std::string_view nome) const {
  return std::find(colunas.begin(), colunas.end(), nome) != colunas.end();
}

namespace biblioteca {

const std::vector<std::string> COLUNAS = {
    "teste",          "bateria",        "robo",           "simbolo",           "periodo",
    "inicio",         "fim",            "modelo",         "parametros",        "rodado_em",
    "build_mt5",      "servidor",       "relatorio",      "trades",            "lucro",
    "pf",             "dd",             "ret_dd",         "acerto",            "ganho_medio",
    "perda_media",    "acerto_empate",  "folga",          "pior_dia",          "anos_negativos",
    "swap_total",     "zerados",        "lucro_sem_swap", "recente_trades",    "recente_lucro",
    "recente_pf",     "recente_ret_dd", "segundos",       "guardado_em",       "ret_dd_ano",
    "retorno_anual_pct", "dd_pct",      "cagr_pct",       "cagr_dd",           "payout",
    "ganhos_perdas",  "r_expectancy",   "sharpe",         "estabilidade",      "simetria",
    "lucro_compra",   "lucro_venda",    "barras_media",   "barras_ganho",      "barras_perda",
    "exposicao_pct",
};

const std::set<std::string, std::less<>> TEXTO = {
    "teste", "bateria",   "robo",     "simbolo",  "periodo",   "inicio",
    "fim",   "parametros", "rodado_em", "servidor", "relatorio", "guardado_em",
};

}  // namespace biblioteca

// ---------------------------------------------------------------------------
// The database

namespace {

using biblioteca::COLUNAS;
using biblioteca::TEXTO;

// How long a statement waits for another connection's lock.
constexpr double ESPERA_OCUPADO_S = 30.0;

constexpr double INFINITO_GUARDADO = 1e12;

// The scoped connection of one operation: opened here, closed when it leaves
// scope; writes go through a `banco::Transacao` on it.
banco::Conexao abrir(const fs::path& arquivo) { return banco::Conexao(arquivo, ESPERA_OCUPADO_S); }

std::string declaracao(const std::string& coluna) {
  return coluna + (TEXTO.count(coluna) ? " TEXT" : " REAL");
}

std::set<std::string> colunas_do_arquivo(banco::Conexao& con) {
  std::set<std::string> nomes;
  auto c = con.preparar("PRAGMA table_info(resultados)");
  while (c.passo()) nomes.insert(c.texto(1));
  return nomes;
}

std::string sql_guardar() {
  std::string nomes, marcas;
  for (std::size_t i = 0; i < COLUNAS.size(); ++i) {
    if (i) {
      nomes += ", ";
      marcas += ", ";
    }
    nomes += COLUNAS[i];
    marcas += "?";
  }
  return "INSERT OR REPLACE INTO resultados (" + nomes + ") VALUES (" + marcas + ")";
}

// Binds one value of a row handed to `guardar`, converted as the library
// stores it.
void vincular_para_guardar(banco::Comando& c, int pos, const std::string& coluna, const Json& v) {
  if (coluna == "parametros" && v.is_object()) {
    OpcoesJson op;
    op.ordenar_chaves = true;
    op.so_ascii = false;
    c.vincular(pos, escrever_json(v, op));
    return;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d))
      c.vincular(pos, nullptr);
    else if (std::isinf(d))
      c.vincular(pos, d > 0 ? INFINITO_GUARDADO : -INFINITO_GUARDADO);
    else
      c.vincular(pos, d);
    return;
  }
  if (v.is_structured())
    throw ErroTipo("a coluna " + coluna + " da biblioteca nao guarda " + (v.is_array() ? "listas" : "mapeamentos"));
  c.vincular_json(pos, v);
}

// A stored value as the library table shows it: numbers as floating.
Json valor_da_tabela(const banco::Comando& c, int i) {
  switch (c.tipo(i)) {
    case banco::Tipo::INTEIRO:
    case banco::Tipo::REAL: return Json(c.real(i));
    case banco::Tipo::NULO: return Json(nullptr);
    default: return c.valor(i);
  }
}

std::vector<Json> linhas_do_comando(banco::Comando& c) {
  std::vector<Json> r;
  while (c.passo()) r.push_back(c.linha());
  return r;
}

}  // namespace

Biblioteca::Biblioteca(fs::path arquivo_) : arquivo(std::move(arquivo_)) {
  if (arquivo.has_parent_path()) plataforma::criar_pastas(arquivo.parent_path());
  auto con = abrir(arquivo);
  std::string criar = "CREATE TABLE IF NOT EXISTS resultados (teste TEXT PRIMARY KEY";
  for (std::size_t i = 1; i < COLUNAS.size(); ++i) criar += ", " + declaracao(COLUNAS[i]);
  criar += ")";
  con.executar(criar);
  auto existentes = colunas_do_arquivo(con);
  for (const auto& coluna : COLUNAS) {
    if (existentes.count(coluna)) continue;
    try {
      con.executar("ALTER TABLE resultados ADD COLUMN " + declaracao(coluna));
    } catch (const ErroBanco&) {
      // Another process opening the same older file may have added it a
      // moment ago; only a column still missing is a failure.
      existentes = colunas_do_arquivo(con);
      if (!existentes.count(coluna)) throw;
    }
  }
  // The screens read every row newest run first: in the index's order, with
  // no sort of the whole table on each read.
  con.executar("CREATE INDEX IF NOT EXISTS idx_rodado_em ON resultados(rodado_em DESC, teste)");
  // The log of the test ids written, which the copies in memory read.
  banco::instalar_mudancas(con, "resultados");
  banco::podar_mudancas(con, "resultados");
}

std::int64_t Biblioteca::guardar(const std::vector<Json>& linhas) const {
  if (linhas.empty()) return 0;
  const std::string agora = plataforma::formatar_hora_local(plataforma::agora(), "%Y-%m-%d %H:%M");
  auto con = abrir(arquivo);
  banco::Transacao t(con);
  auto c = con.preparar(sql_guardar());
  std::int64_t n = 0;
  for (const Json& linha : linhas) {
    c.limpar();
    for (std::size_t i = 0; i < COLUNAS.size(); ++i) {
      const int pos = static_cast<int>(i) + 1;
      const std::string& coluna = COLUNAS[i];
      if (coluna == "guardado_em") {
        c.vincular(pos, agora);
        continue;
      }
      auto it = linha.is_object() ? linha.find(coluna) : linha.end();
      if (it == linha.end())
        c.vincular(pos, nullptr);
      else
        vincular_para_guardar(c, pos, coluna, *it);
    }
    c.executar();
    ++n;
  }
  t.confirmar();
  return n;
}

std::vector<Json> Biblioteca::linhas(const std::vector<std::string>& ids) const {
  if (ids.empty()) return {};
  auto con = abrir(arquivo);
  auto c = con.preparar("SELECT * FROM resultados WHERE teste IN (SELECT value FROM json_each(?))");
  c.vincular(1, banco::lista_json(ids));
  return linhas_do_comando(c);
}

std::int64_t Biblioteca::apagar(const std::vector<std::string>& ids) const {
  if (ids.empty()) return 0;
  auto con = abrir(arquivo);
  banco::Transacao t(con);
  auto c = con.preparar("DELETE FROM resultados WHERE teste IN (SELECT value FROM json_each(?))");
  c.vincular(1, banco::lista_json(ids));
  std::int64_t n = c.executar();
  t.confirmar();
  return n;
}

std::int64_t Biblioteca::inserir_linhas(const std::vector<Json>& linhas) const {
  if (linhas.empty()) return 0;
  auto con = abrir(arquivo);
  banco::Transacao t(con);
  // Rows taken out together share their columns: one statement per set of
  // columns. The names spliced into the SQL are those of COLUNAS, never a
  // row's own keys.
  std::map<std::vector<std::size_t>, banco::Comando> comandos;
  std::int64_t n = 0;
  for (const Json& linha : linhas) {
    std::vector<std::size_t> presentes;
    if (linha.is_object())
      for (std::size_t i = 0; i < COLUNAS.size(); ++i)
        if (linha.contains(COLUNAS[i])) presentes.push_back(i);
    if (presentes.empty()) throw ErroArgumento("linha da biblioteca sem nenhuma coluna conhecida");
    auto it = comandos.find(presentes);
    if (it == comandos.end()) {
      std::string nomes, marcas;
      for (std::size_t k = 0; k < presentes.size(); ++k) {
        if (k) {
          nomes += ", ";
          marcas += ", ";
        }
        nomes += COLUNAS[presentes[k]];
        marcas += "?";
      }
      it = comandos.emplace(presentes, con.preparar("INSERT OR IGNORE INTO resultados (" + nomes + ") VALUES (" +
                                                    marcas + ")")).first;
    }
    banco::Comando& c = it->second;
    c.limpar();
    for (std::size_t k = 0; k < presentes.size(); ++k) c.vincular_json(static_cast<int>(k) + 1, linha[COLUNAS[presentes[k]]]);
    n += c.executar();
  }
  t.confirmar();
  return n;
}

std::vector<std::string> Biblioteca::ids() const {
  auto con = abrir(arquivo);
  auto c = con.preparar("SELECT teste FROM resultados");
  std::vector<std::string> ids;
  while (c.passo())
    if (!c.nulo(0)) ids.push_back(c.texto(0));
  return ids;
}

std::vector<std::string> Biblioteca::ids_da_bateria(std::string_view bateria) const {
  auto con = abrir(arquivo);
  auto c = con.preparar("SELECT teste FROM resultados WHERE bateria=?");
  c.vincular(1, bateria);
  std::vector<std::string> ids;
  while (c.passo())
    if (!c.nulo(0)) ids.push_back(c.texto(0));
  return ids;
}

TabelaBiblioteca Biblioteca::buscar(std::string_view robo, std::string_view simbolo, std::string_view bateria) const {
  std::string sql = "SELECT * FROM resultados WHERE 1=1";
  std::vector<std::string> parametros;
  const std::pair<const char*, std::string_view> filtros[] = {{"robo", robo}, {"simbolo", simbolo}, {"bateria", bateria}};
  for (const auto& [coluna, valor] : filtros) {
    if (valor.empty()) continue;
    sql += std::string(" AND lower(") + coluna + ") LIKE ?";
    parametros.push_back("%" + minusculas(valor) + "%");
  }
  sql += " ORDER BY rodado_em DESC, teste";

  auto con = abrir(arquivo);
  auto c = con.preparar(sql);
  for (std::size_t i = 0; i < parametros.size(); ++i) c.vincular(static_cast<int>(i) + 1, parametros[i]);
  TabelaBiblioteca t;
  const int n = c.colunas();
  for (int i = 0; i < n; ++i) t.colunas.push_back(c.nome_coluna(i));
  while (c.passo()) {
    Json linha(Json::value_t::object);
    auto& obj = linha.get_ref<Json::object_t&>();
    obj.reserve(static_cast<std::size_t>(n));
    // Column names of one table are distinct: append without the map's
    // per-key search.
    for (int i = 0; i < n; ++i) obj.emplace_back(t.colunas[static_cast<std::size_t>(i)], valor_da_tabela(c, i));
    t.linhas.push_back(std::move(linha));
  }
  return t;
}

banco::Tabela Biblioteca::tabela(const std::vector<std::string>& colunas) const {
  return ler_tabela(colunas, nullptr);
}

banco::Tabela Biblioteca::tabela(const std::vector<std::string>& colunas,
                                 const std::vector<std::string>& testes) const {
  const bool todos_utf8 = std::all_of(testes.begin(), testes.end(), [](const std::string& t) { return utf8_valido(t); });
  return ler_tabela(colunas, todos_utf8 ? &testes : nullptr);
}

banco::Tabela Biblioteca::ler_tabela(const std::vector<std::string>& colunas,
                                     const std::vector<std::string>* testes) const {
  auto con = abrir(arquivo);
  std::vector<std::string> do_arquivo;
  {
    auto c = con.preparar("PRAGMA table_info(resultados)");
    while (c.passo()) do_arquivo.push_back(c.texto(1));
  }
  std::string sql;
  std::set<std::string_view> postas;
  for (const std::string& nome : colunas) {
    if ((nome != "rowid" && std::find(do_arquivo.begin(), do_arquivo.end(), nome) == do_arquivo.end()) ||
        !postas.insert(nome).second)
      continue;
    sql += sql.empty() ? "SELECT \"" : ", \"";
    sql += substituir(nome, "\"", "\"\"");
    sql += '"';
  }
  // No column asked for: the rows still count.
  if (sql.empty()) sql = "SELECT NULL AS nenhuma";
  sql += " FROM resultados";
  if (testes)
    // A row of those ids is among the rows of its own battery, or has a
    // battery that is no text.
    sql += " WHERE typeof(teste) <> 'text' OR typeof(bateria) <> 'text'"
           " OR bateria IN (SELECT bateria FROM resultados WHERE teste IN (SELECT value FROM json_each(?1)))";
  // Over a few rows, one pass of the table and a sort of what it keeps is
  // cheaper than a walk of the whole date index that visits every row; the
  // order is the same (the test id breaks every tie).
  sql += testes ? " ORDER BY +rodado_em DESC, +teste" : " ORDER BY rodado_em DESC, teste";
  std::size_t previstas = 0;
  if (!testes) {
    auto n = con.preparar("SELECT COUNT(*) FROM resultados");
    if (n.passo()) previstas = static_cast<std::size_t>(std::max<std::int64_t>(0, n.inteiro(0)));
  }
  auto c = con.preparar(sql);
  if (testes) c.vincular(1, banco::lista_json(*testes));
  return banco::Tabela::ler(c, previstas);
}

bool Biblioteca::espelho(const std::function<void(const banco::Espelho::Leitura&)>& f) const {
  static const banco::Espelho::Definicao DEF = [] {
    banco::Espelho::Definicao d;
    d.tabela = "resultados";
    d.chave = "teste";
    d.ordem = {{"rodado_em", true}, {"teste", false}};
    // The order, and the battery the screens group rows by: what else they
    // show of a row they read from the file (`Leitura::ler`) or keep.
    d.colunas = {"teste", "bateria", "rodado_em"};
    d.espera_s = ESPERA_OCUPADO_S;
    return d;
  }();
  auto copia = banco::Espelho::de(arquivo, DEF);
  return copia && copia->ler(f);
}

std::optional<Json> Biblioteca::linha_por_chave(std::int64_t chave) const {
  auto con = abrir(arquivo);
  auto c = con.preparar("SELECT * FROM resultados WHERE rowid = ?");
  c.vincular(1, static_cast<long long>(chave));
  if (!c.passo()) return std::nullopt;
  Json linha(Json::value_t::object);
  auto& obj = linha.get_ref<Json::object_t&>();
  const int n = c.colunas();
  obj.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) obj.emplace_back(c.nome_coluna(i), valor_da_tabela(c, i));
  return linha;
}

namespace biblioteca {

// ---------------------------------------------------------------------------
// Filter rules

namespace {
// The house definitions on which the default rules were agreed.
const std::string CASA = "definicao da casa";
}  // namespace

const std::vector<EntradaCatalogo> CATALOGO = {
    {"trades", "Numero de trades", "# of trades", "igual"},
    {"lucro", "Lucro liquido", "Net profit", "igual"},
    {"pf", "Fator de lucro (PF)", "Profit factor", "igual"},
    {"dd", "Drawdown em dinheiro", "Drawdown", "igual (no saldo, trade a trade)"},
    {"dd_pct", "Drawdown %", "Max DD %", "igual (sobre o deposito do teste)"},
    {"ret_dd", "Ret/DD", "Ret/DD Ratio", "igual"},
    {"ret_dd_ano", "Ret/DD por ano", "-", CASA + ": Ret/DD total / anos do teste"},
    {"retorno_anual_pct", "Retorno anual %", "Annual % Return", "igual (simples, sobre o deposito)"},
    {"cagr_dd", "CAGR / DD %", "CAGR/Max DD %", "igual"},
    {"ganho_medio", "Ganho medio", "Avg. Win", "igual"},
    {"perda_media", "Perda media", "Avg. Loss", CASA + ": so as perdas (zerados fora)"},
    {"payout", "Ganho medio / perda media", "Win/Loss ratio (payout)", "igual (perda media sem zerados)"},
    {"ganhos_perdas", "Trades ganhos / perdidos", "-", "n\u00ba de trades ganhos dividido pelo de perdidos"},
    {"acerto", "Acerto %", "Winning %", CASA + ": ganhos / (ganhos + perdas), zerados fora"},
    {"zerados", "Trades zerados", "-", CASA + ": sairam no preco de entrada (nem ganho nem perda)"},
    {"barras_media", "Barras por trade", "Avg. Bars in Trade", "igual (sem fins de semana)"},
    {"barras_ganho", "Barras por trade ganho", "Avg. Bars Win", "igual (sem fins de semana)"},
    {"barras_perda", "Barras por trade perdido", "Avg. Bars Loss", "igual (sem fins de semana)"},
    {"exposicao_pct", "Exposicao % (tempo posicionado)", "Exposure", "igual (sem fins de semana)"},
    {"sharpe", "Sharpe", "Sharpe Ratio", "nossa: resultado por dia util, anualizado"},
    {"r_expectancy", "Expectativa em R", "R Expectancy", "nossa: trade medio / perda media"},
    {"estabilidade", "Estabilidade da curva", "Stability", "nossa: R2 da reta na curva de saldo (1 = reta subindo)"},
    {"simetria", "Simetria compra x venda %", "Symmetry", "nossa: lucro do lado menor / lado maior"},
    {"anos_negativos", "Anos negativos", "-", CASA},
    {"folga", "Folga do acerto", "-", CASA + ": acerto - acerto de empate"},
    {"recente_ret_dd", "Ret/DD recente", "(OOS)", CASA + ": ultimos 3 meses"},
    {"recente_pf", "PF recente", "(OOS)", CASA + ": ultimos 3 meses"},
    {"overfit", "Risco de overfit (0 a 100)", "-",
     "nossa: medidor de overfit (plato, fora da amostra, ticks reais, walk-forward, trades por parametro); "
     "0-33 baixo, 34-66 medio, 67-100 alto"},
};

bool em_fracao(std::string_view coluna) {
  return coluna == "acerto" || coluna == "acerto_empate" || coluna == "folga";
}

namespace {
std::vector<Limite> montar_limites() {
  std::vector<Limite> l;
  for (const auto& e : CATALOGO) {
    l.push_back({"min_" + e.coluna, e.coluna, Comparacao::MINIMO});
    l.push_back({"max_" + e.coluna, e.coluna, Comparacao::MAXIMO});
  }
  return l;
}
}  // namespace

const std::vector<Limite> LIMITES = montar_limites();

const Limite* limite(std::string_view chave) {
  for (const auto& l : LIMITES)
    if (l.chave == chave) return &l;
  return nullptr;
}

const std::set<std::string, std::less<>> SEM_DADO_PASSA = {"overfit"};

const Json REGRAS_PADRAO = Json::object({
    {"_comentario",
     "Regras padrao do filtro. null = sem limite (ainda nao combinado). Qualquer coluna do catalogo vira "
     "filtro como min_<coluna> ou max_<coluna>; a lista sai no comando filtro com --catalogo. Edite os "
     "valores e rode o comando filtro. Ordem: Ret/DD do maior para o menor; no empate, o menor drawdown "
     "em dinheiro."},
    {"min_trades", 200},
    {"min_ret_dd_ano", 1.4},
    {"min_pf", 1.4},
    {"min_ret_dd", nullptr},
    {"max_anos_negativos", 1},
    {"min_folga", nullptr},
    {"min_recente_ret_dd", nullptr},
    {"min_recente_pf", nullptr},
    {"max_dd", nullptr},
});

const Json REGRAS_FORA = Json::object({{"min_ret_dd", 2.0}});

namespace {

// The default rules file: two-space indentation, CR LF line ends, a line end
// after the closing brace, non-ASCII characters as they are.
std::string texto_padrao() {
  OpcoesJson op;
  op.recuo = 2;
  op.so_ascii = false;
  std::string t = substituir(escrever_json(REGRAS_PADRAO, op), "\n", "\r\n");
  t += "\r\n";
  return t;
}

}  // namespace

Json regras(const fs::path& arquivo) {
  std::error_code ec;
  if (!fs::exists(arquivo, ec)) {
    // Readers (the agent's hook, the web page) may open the file at any
    // moment: it appears whole or not at all.
    plataforma::gravar_atomico(arquivo, texto_padrao());
  }
  Json arq = ler_json_arquivo(arquivo, true);
  if (!arq.is_object()) throw ErroJSON("o arquivo de filtro " + arquivo.string() + " precisa ter um objeto JSON");
  Json r = REGRAS_PADRAO;
  for (auto it = arq.begin(); it != arq.end(); ++it) r[it.key()] = it.value();
  return r;
}

std::optional<double> numero(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return std::nullopt;
      return d;
    }
    case Json::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
    case Json::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::string: {
      auto d = ler_float(v.get_ref<const std::string&>());
      if (!d || std::isnan(*d)) return std::nullopt;
      return d;
    }
    default: return std::nullopt;
  }
}

std::string texto_limite(const Json& v) {
  if (v.is_number_integer()) return v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>())
                                                           : std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    return texto_float(d);
  }
  if (v.is_string()) return v.get<std::string>();
  return escrever_json(v, OpcoesJson{.so_ascii = false});
}

namespace {

const Json NULO = nullptr;

const Json& valor(const Json& linha, std::string_view coluna) {
  auto it = linha.find(coluna);
  return it == linha.end() ? NULO : *it;
}

// A value as text, for grouping and for the battery suffix test: a text as it
// is, null as "", anything else as its JSON text.
std::string como_texto(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_number_float()) return texto_limite(v);
  return escrever_json(v, OpcoesJson{.so_ascii = false});
}

// The filter and the best-version marks read a table through one of these
// two: the rows of a `TabelaBiblioteca` (Json objects, a column found by its
// key in each row) or the columns of a plain `banco::Tabela` as the library
// gives it (an INTEGER read as the real `buscar` would give). `coluna` tells
// whether the table has a column; a column it lacks reads as null in every
// row, as a key a Json row lacks does.
struct LinhasJson {
  const TabelaBiblioteca& t;
  using Coluna = std::string_view;
  std::size_t n() const { return t.linhas.size(); }
  std::optional<Coluna> coluna(std::string_view nome) const {
    return t.tem_coluna(nome) ? std::optional<Coluna>(nome) : std::nullopt;
  }
  Coluna sempre(std::string_view nome) const { return nome; }
  std::optional<double> num(std::size_t i, Coluna c) const { return numero(valor(t.linhas[i], c)); }
  std::string texto(std::size_t i, Coluna c) const { return como_texto(valor(t.linhas[i], c)); }
  bool fora(std::size_t i, Coluna c) const { return e_fora(valor(t.linhas[i], c)); }
};

// A library cell as a number, as `numero` reads the value `buscar` makes of it.
std::optional<double> numero_da_celula(const banco::Celula& v) {
  if (v.numero()) {
    if (std::isnan(v.real)) return std::nullopt;
    return v.real;
  }
  if (v.texto()) {
    auto d = ler_float(v.bytes);
    if (!d || std::isnan(*d)) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

// A library cell as `como_texto` writes the value `buscar` makes of it.
std::string texto_da_celula(const banco::Celula& v) {
  if (v.texto()) return std::string(v.bytes);
  if (v.numero()) return texto_limite(Json(v.real));
  return "";
}

struct LinhasTabela {
  const banco::Tabela& t;
  using Coluna = std::optional<std::size_t>;
  std::size_t n() const { return t.linhas(); }
  std::optional<Coluna> coluna(std::string_view nome) const {
    auto c = t.coluna(nome);
    return c ? std::optional<Coluna>(c) : std::nullopt;
  }
  Coluna sempre(std::string_view nome) const { return t.coluna(nome); }
  std::optional<double> num(std::size_t i, Coluna c) const { return numero_da_celula(t.valor(i, c)); }
  std::string texto(std::size_t i, Coluna c) const { return texto_da_celula(t.valor(i, c)); }
  bool fora(std::size_t i, Coluna c) const {
    const banco::Celula& v = t.valor(i, c);
    return v.texto() && v.bytes.size() >= SUFIXO_FORA.size() &&
           v.bytes.substr(v.bytes.size() - SUFIXO_FORA.size()) == SUFIXO_FORA;
  }
};

// The reasons of each row `idx[k]` under the rules `r` (empty: approved).
template <class L>
std::vector<std::string> motivos(const L& df, const std::vector<std::size_t>& idx, const Json& r) {
  std::vector<std::string> m(idx.size());
  if (!r.is_object()) return m;
  for (const Limite& l : LIMITES) {
    auto it = r.find(l.chave);
    if (it == r.end() || it->is_null()) continue;
    const auto coluna = df.coluna(l.coluna);
    if (!coluna) continue;
    if (!it->is_number())
      throw ErroValor("o limite de " + l.chave + " no filtro precisa ser um numero ou null");
    const double lim = como_double(*it);
    const bool minimo = l.comparacao == Comparacao::MINIMO;
    const std::string falha = l.coluna + (minimo ? " < " : " > ") + texto_limite(*it) + "; ";
    const std::string sem_dado = "sem dado de " + l.coluna + "; ";
    const bool passa_sem_dado = SEM_DADO_PASSA.count(l.coluna) > 0;
    for (std::size_t k = 0; k < idx.size(); ++k) {
      auto v = df.num(idx[k], *coluna);
      if (!v) {
        if (!passa_sem_dado) m[k] += sem_dado;
      } else if (minimo ? !(*v >= lim) : !(*v <= lim)) {
        m[k] += falha;
      }
    }
  }
  return m;
}

// Sorts the rows `idx` of `df` by `ret_dd` descending, then `dd` ascending;
// missing values after present ones; ties keep their order.
template <class L>
void ordenar_por_ret_dd(const L& df, std::vector<std::size_t>& idx) {
  struct Chave {
    std::optional<double> ret_dd, dd;
    std::size_t linha;
  };
  const auto c_ret_dd = df.sempre("ret_dd"), c_dd = df.sempre("dd");
  std::vector<Chave> chaves;
  chaves.reserve(idx.size());
  for (auto i : idx) chaves.push_back({df.num(i, c_ret_dd), df.num(i, c_dd), i});
  std::stable_sort(chaves.begin(), chaves.end(), [](const Chave& x, const Chave& y) {
    if (x.ret_dd.has_value() != y.ret_dd.has_value()) return x.ret_dd.has_value();
    if (x.ret_dd && *x.ret_dd != *y.ret_dd) return *x.ret_dd > *y.ret_dd;
    if (x.dd.has_value() != y.dd.has_value()) return x.dd.has_value();
    if (x.dd && *x.dd != *y.dd) return *x.dd < *y.dd;
    return false;
  });
  for (std::size_t k = 0; k < chaves.size(); ++k) idx[k] = chaves[k].linha;
}

// A copy of a row with room for `extra` more columns, so that adding them
// does not move the row a second time.
Json copia_com_espaco(const Json& linha, std::size_t extra) {
  if (!linha.is_object()) return linha;
  Json c(Json::value_t::object);
  auto& obj = c.get_ref<Json::object_t&>();
  const auto& orig = linha.get_ref<const Json::object_t&>();
  obj.reserve(orig.size() + extra);
  for (const auto& par : orig) obj.emplace_back(par.first, par.second);
  return c;
}

std::string sem_separador_final(std::string m) {
  while (!m.empty() && (m.back() == ';' || m.back() == ' ')) m.pop_back();
  return m;
}

template <class L>
void separar(const L& df, const std::vector<std::size_t>& idx, const Json& r, IndicesFiltro& p) {
  auto m = motivos(df, idx, r);
  for (std::size_t k = 0; k < idx.size(); ++k) {
    if (m[k].empty()) {
      p.aprovados.push_back(idx[k]);
    } else {
      p.reprovados.push_back(idx[k]);
      p.motivos.push_back(sem_separador_final(std::move(m[k])));
    }
  }
}

// Every row under `r` alone (`com_fora` false), or the rows of out-of-sample
// batteries under `REGRAS_FORA` and the others under `r`: approved in
// approval order (ties: regular rows first), rejected rows regular first,
// each part in input order.
template <class L>
IndicesFiltro dividir(const L& df, const Json& r, bool com_fora) {
  std::vector<std::size_t> normais, fora;
  const auto bateria = com_fora ? df.coluna("bateria") : std::nullopt;
  if (bateria) {
    for (std::size_t i = 0; i < df.n(); ++i) (df.fora(i, *bateria) ? fora : normais).push_back(i);
  } else {
    normais.resize(df.n());
    std::iota(normais.begin(), normais.end(), std::size_t{0});
  }
  IndicesFiltro p;
  separar(df, normais, r, p);
  if (!fora.empty()) {
    IndicesFiltro f;
    separar(df, fora, REGRAS_FORA, f);
    p.aprovados.insert(p.aprovados.end(), f.aprovados.begin(), f.aprovados.end());
    p.reprovados.insert(p.reprovados.end(), f.reprovados.begin(), f.reprovados.end());
    for (auto& m : f.motivos) p.motivos.push_back(std::move(m));
  }
  ordenar_por_ret_dd(df, p.aprovados);
  return p;
}

ResultadoFiltro montar(const TabelaBiblioteca& df, IndicesFiltro& p) {
  ResultadoFiltro res;
  res.aprovados.colunas = df.colunas;
  res.aprovados.linhas.reserve(p.aprovados.size());
  for (auto i : p.aprovados) res.aprovados.linhas.push_back(df.linhas[i]);
  res.reprovados.colunas = df.colunas;
  if (!res.reprovados.tem_coluna("motivo")) res.reprovados.colunas.push_back("motivo");
  res.reprovados.linhas.reserve(p.reprovados.size());
  for (std::size_t k = 0; k < p.reprovados.size(); ++k) {
    Json linha = copia_com_espaco(df.linhas[p.reprovados[k]], 1);
    linha["motivo"] = std::move(p.motivos[k]);
    res.reprovados.linhas.push_back(std::move(linha));
  }
  return res;
}

// The best version of each (robot, battery) among the rows `linhas`: the
// highest `ret_dd_ano`, on a tie the lowest `dd`, on a further tie the first;
// every row of a test id that is the best one's is marked, and each counts
// the rows of its pair.
template <class L>
std::vector<Marca> marcas(const L& t, const std::vector<std::size_t>& linhas) {
  const std::size_t n = linhas.size();
  std::vector<Marca> r(n);
  if (n == 0) return r;
  constexpr double INF = std::numeric_limits<double>::infinity();
  const auto c_ano = t.sempre("ret_dd_ano"), c_dd = t.sempre("dd"), c_robo = t.sempre("robo"),
             c_bateria = t.sempre("bateria"), c_teste = t.sempre("teste");
  std::vector<double> a(n), b(n);
  std::vector<std::string> grupo(n);
  std::unordered_map<std::string, std::int64_t> tamanho;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = linhas[k];
    a[k] = t.num(i, c_ano).value_or(-INF);
    b[k] = t.num(i, c_dd).value_or(INF);
    // The pair (robot, battery) as one key; "\x1f" cannot occur in either.
    grupo[k] = t.texto(i, c_robo) + '\x1f' + t.texto(i, c_bateria);
    ++tamanho[grupo[k]];
  }
  std::vector<std::size_t> ordem(n);
  std::iota(ordem.begin(), ordem.end(), std::size_t{0});
  std::stable_sort(ordem.begin(), ordem.end(), [&](std::size_t x, std::size_t y) {
    if (a[x] != a[y]) return a[x] > a[y];
    return b[x] < b[y];
  });
  std::unordered_set<std::string> vistos, melhores;
  for (auto k : ordem)
    if (vistos.insert(grupo[k]).second) melhores.insert(t.texto(linhas[k], c_teste));
  for (std::size_t k = 0; k < n; ++k) {
    r[k].melhor = melhores.count(t.texto(linhas[k], c_teste)) > 0;
    r[k].versoes = tamanho[grupo[k]];
  }
  return r;
}

}  // namespace

ResultadoFiltro filtrar(const TabelaBiblioteca& df, const Json& r) {
  IndicesFiltro p = dividir(LinhasJson{df}, r, false);
  return montar(df, p);
}

IndicesFiltro filtrar_indices(const TabelaBiblioteca& df, const Json& r) { return dividir(LinhasJson{df}, r, false); }

bool e_fora(const Json& bateria) {
  const std::string b = como_texto(bateria);
  return b.size() >= SUFIXO_FORA.size() && std::string_view(b).substr(b.size() - SUFIXO_FORA.size()) == SUFIXO_FORA;
}

const Json& regras_da_linha(const Json& linha, const Json& regras) {
  return e_fora(valor(linha, "bateria")) ? REGRAS_FORA : regras;
}

ResultadoFiltro filtrar_tudo(const TabelaBiblioteca& df, const Json& regras) {
  IndicesFiltro p = dividir(LinhasJson{df}, regras, true);
  return montar(df, p);
}

IndicesFiltro filtrar_tudo(const banco::Tabela& t, const Json& regras) { return dividir(LinhasTabela{t}, regras, true); }

std::optional<double> numero(const banco::Celula& valor) { return numero_da_celula(valor); }

std::string como_texto(const banco::Celula& valor) { return texto_da_celula(valor); }

// ---------------------------------------------------------------------------
// Best versions and filter reports

namespace {
void acrescentar_coluna(TabelaBiblioteca& t, const std::string& nome) {
  if (!t.tem_coluna(nome)) t.colunas.push_back(nome);
}
}  // namespace

TabelaBiblioteca marcar_melhores(const TabelaBiblioteca& ok) {
  TabelaBiblioteca t;
  t.colunas = ok.colunas;
  t.linhas.reserve(ok.linhas.size());
  for (const auto& l : ok.linhas) t.linhas.push_back(copia_com_espaco(l, 2));
  acrescentar_coluna(t, "melhor");
  acrescentar_coluna(t, "versoes");
  std::vector<std::size_t> todas(t.linhas.size());
  std::iota(todas.begin(), todas.end(), std::size_t{0});
  const std::vector<Marca> m = marcas(LinhasJson{ok}, todas);
  for (std::size_t i = 0; i < t.linhas.size(); ++i) {
    Json& l = t.linhas[i];
    l["melhor"] = m[i].melhor;
    l["versoes"] = m[i].versoes;
  }
  return t;
}

std::vector<Marca> marcar_melhores(const banco::Tabela& t, const std::vector<std::size_t>& aprovados) {
  return marcas(LinhasTabela{t}, aprovados);
}

namespace {

// Which names of the objects `objs` not all of them hold alike (a name one
// lacks counting as one more value): `nomes`, in the order they first come;
// and, when every object holds the same names in the same order (the rows
// of one battery mostly do), `por_posicao`, whether the name at each place
// is one of them.
struct QueDiferem {
  std::vector<std::string> nomes;
  std::optional<std::vector<char>> por_posicao;
  std::unordered_set<std::string> por_nome;  // `nomes`, when there is no `por_posicao`
  /// Whether the name `nome`, at place `j` of its object, is one of them.
  bool difere(std::size_t j, const std::string& nome) const {
    return por_posicao ? (*por_posicao)[j] != 0 : por_nome.count(nome) > 0;
  }
};

QueDiferem que_diferem(const std::vector<const Json*>& objs) {
  QueDiferem r;
  if (objs.empty()) return r;
  // Every object with the names of the first, in its order: a name differs
  // where a value at its place does.
  const Json& a = *objs.front();
  bool mesma_ordem = true;
  for (std::size_t k = 1; k < objs.size() && mesma_ordem; ++k) {
    const Json& b = *objs[k];
    if (b.size() != a.size()) {
      mesma_ordem = false;
      break;
    }
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key()) {
        mesma_ordem = false;
        break;
      }
  }
  if (mesma_ordem) {
    std::vector<char> d(a.size(), 0);
    for (std::size_t k = 1; k < objs.size(); ++k) {
      std::size_t j = 0;
      for (auto x = a.begin(), y = objs[k]->begin(); x != a.end(); ++x, ++y, ++j)
        if (!d[j] && *y != *x) d[j] = 1;
    }
    std::size_t j = 0;
    for (auto x = a.begin(); x != a.end(); ++x, ++j)
      if (d[j]) r.nomes.push_back(x.key());
    r.por_posicao = std::move(d);
    return r;
  }
  std::vector<std::string> nomes;
  std::unordered_set<std::string> vistos;
  for (const Json* o : objs)
    for (auto it = o->begin(); it != o->end(); ++it)
      if (vistos.insert(it.key()).second) nomes.push_back(it.key());
  for (const std::string& n : nomes) {
    const Json* primeiro = nullptr;
    bool primeiro_tem = false, difere = false;
    for (size_t k = 0; k < objs.size() && !difere; ++k) {
      auto it = objs[k]->find(n);
      const bool tem = it != objs[k]->end();
      if (k == 0) {
        primeiro_tem = tem;
        primeiro = tem ? &*it : nullptr;
      } else {
        difere = tem != primeiro_tem || (tem && *it != *primeiro);
      }
    }
    if (difere) r.nomes.push_back(n);
  }
  r.por_nome.insert(r.nomes.begin(), r.nomes.end());
  return r;
}

// What tells one row that shares its group apart: its plain fields and
// which of them differ in the group, its inputs (an object) and which of
// them differ.
struct DiferencaDaLinha {
  const Json& plano;
  const QueDiferem& campos;
  const Json& entradas;
  const QueDiferem& nas_entradas;
};

// The object of `diferencas` for a row: its pass, and what tells it apart
// when it shares its group (`d`; null else).
Json objeto_da_diferenca(const std::optional<std::int64_t>& passe, const DiferencaDaLinha* d) {
  Json o = Json::object();
  if (passe) o["passe"] = *passe;
  if (!d) return o;
  for (const std::string& f : d->campos.nomes)
    if (auto it = d->plano.find(f); it != d->plano.end()) o[f] = *it;
  Json e = Json::object();
  std::size_t j = 0;
  for (auto it = d->entradas.begin(); it != d->entradas.end(); ++it, ++j)
    if (d->nas_entradas.difere(j, it.key())) e[it.key()] = *it;
  if (!e.empty()) o["entradas"] = std::move(e);
  return o;
}

// The work of `diferencas`: `dar(i, passe, d)` once for each row i, group
// by group, `d` what tells it apart when it shares its group (null else).
using DarDiferenca = std::function<void(std::size_t, const std::optional<std::int64_t>&, const DiferencaDaLinha*)>;
void cada_diferenca(const std::vector<std::string_view>& grupos, const std::vector<std::string_view>& testes,
                    const std::function<Json(std::size_t)>& campos, const DarDiferenca& dar) {
  const size_t n = grupos.size();
  auto passe = [&](size_t i) {
    return i < testes.size() ? otimizacao::passe_confirmado(testes[i]) : std::optional<std::int64_t>();
  };
  std::unordered_map<std::string_view, std::vector<size_t>> por_grupo;
  std::vector<std::string_view> ordem;
  for (size_t i = 0; i < n; ++i) {
    auto [it, novo] = por_grupo.try_emplace(grupos[i]);
    if (novo) ordem.push_back(grupos[i]);
    it->second.push_back(i);
  }
  static const Json NADA = Json::object();
  for (std::string_view g : ordem) {
    const std::vector<size_t>& linhas = por_grupo[g];
    if (linhas.size() < 2) {
      dar(linhas.front(), passe(linhas.front()), nullptr);
      continue;
    }
    std::vector<Json> c;
    c.reserve(linhas.size());
    for (size_t i : linhas) {
      Json x = campos(i);
      c.push_back(x.is_object() ? std::move(x) : Json::object());
    }
    // The inputs taken out of each row's fields, the plain fields left.
    std::vector<Json> params(c.size());
    std::vector<const Json*> planos, entradas;
    for (size_t k = 0; k < c.size(); ++k) {
      auto p = c[k].find("parametros");
      if (p != c[k].end()) {
        params[k] = std::move(*p);
        c[k].erase("parametros");
      }
      entradas.push_back(params[k].is_object() ? &params[k] : &NADA);
      planos.push_back(&c[k]);
    }
    const QueDiferem campos_dif = que_diferem(planos), entradas_dif = que_diferem(entradas);
    for (size_t k = 0; k < linhas.size(); ++k) {
      const DiferencaDaLinha d{*planos[k], campos_dif, *entradas[k], entradas_dif};
      dar(linhas[k], passe(linhas[k]), &d);
    }
  }
}

}  // namespace

std::vector<Json> diferencas(const std::vector<std::string>& grupos, const std::vector<std::string>& testes,
                             const std::function<Json(std::size_t)>& campos) {
  std::vector<Json> r(grupos.size());
  cada_diferenca({grupos.begin(), grupos.end()}, {testes.begin(), testes.end()}, campos,
                 [&](std::size_t i, const std::optional<std::int64_t>& passe, const DiferencaDaLinha* d) {
                   r[i] = objeto_da_diferenca(passe, d);
                 });
  return r;
}

std::string_view TextosDeDiferencas::operator[](std::size_t i) const {
  return std::string_view(texto).substr(onde[i].first, onde[i].second - onde[i].first);
}

TextosDeDiferencas diferencas_em_texto(const std::vector<std::string_view>& grupos,
                                       const std::vector<std::string_view>& testes,
                                       const std::function<Json(std::size_t)>& campos, const OpcoesJson& opcoes) {
  TextosDeDiferencas r;
  r.onde.resize(grupos.size());
  // Each row's object is a whole value of its own: at the top the writer
  // puts nothing between two.
  EscritaJson e(r.texto, opcoes);
  cada_diferenca(grupos, testes, campos, [&](std::size_t i, const std::optional<std::int64_t>& passe,
                                             const DiferencaDaLinha* d) {
    r.onde[i].first = r.texto.size();
    // Keys in order, or a plain field named as one of the keys written
    // here: the object is made and written whole.
    if (opcoes.ordenar_chaves ||
        (d && std::any_of(d->campos.nomes.begin(), d->campos.nomes.end(),
                          [](const std::string& f) { return f == "passe" || f == "entradas"; }))) {
      e.valor(objeto_da_diferenca(passe, d));
    } else {
      e.abrir_objeto();
      if (passe) {
        e.chave("passe");
        e.inteiro(*passe);
      }
      if (d) {
        for (const std::string& f : d->campos.nomes)
          if (auto it = d->plano.find(f); it != d->plano.end()) {
            e.chave(f);
            e.valor(*it);
          }
        bool abertas = false;
        std::size_t j = 0;
        for (auto it = d->entradas.begin(); it != d->entradas.end(); ++it, ++j) {
          if (!d->nas_entradas.difere(j, it.key())) continue;
          if (!abertas) {
            e.chave("entradas");
            e.abrir_objeto();
            abertas = true;
          }
          e.chave(it.key());
          e.valor(*it);
        }
        if (abertas) e.fechar_objeto();
      }
      e.fechar_objeto();
    }
    r.onde[i].second = r.texto.size();
  });
  return r;
}

namespace {

// Left-aligned in `largura` characters (code points); a longer text whole.
std::string esquerda(std::string_view t, std::size_t largura) {
  std::string s(t);
  std::size_t n = tamanho_cp(t);
  if (n < largura) s.append(largura - n, ' ');
  return s;
}

std::string direita(std::string_view t, std::size_t largura) {
  std::size_t n = tamanho_cp(t);
  std::string s;
  if (n < largura) s.assign(largura - n, ' ');
  s += t;
  return s;
}

// The last `n` code points of `t`.
std::string ultimos(std::string_view t, std::size_t n) {
  std::u32string u = para_u32(t);
  if (u.size() <= n) return std::string(t);
  return de_u32(std::u32string_view(u).substr(u.size() - n));
}

double numero_ou_nan(const Json& linha, std::string_view coluna) {
  return numero(valor(linha, coluna)).value_or(std::numeric_limits<double>::quiet_NaN());
}

}  // namespace

std::string texto_catalogo() {
  std::string t = "Filtros disponiveis (em dados/filtro.json use min_<coluna> ou max_<coluna>; null = sem limite):";
  for (const auto& e : CATALOGO) {
    t += "\n  ";
    t += esquerda(e.coluna, 20);
    t += ' ';
    t += esquerda(e.nome, 34);
    t += " SQX: ";
    t += esquerda(e.sqx, 26);
    t += ' ';
    t += e.como;
  }
  return t;
}

std::string texto(const TabelaBiblioteca& ok, const TabelaBiblioteca& fora, const Json& r, int maximo) {
  std::vector<std::string> ativas;
  if (r.is_object()) {
    for (auto it = r.begin(); it != r.end(); ++it) {
      if (it.key().rfind('_', 0) == 0 || it.value().is_null()) continue;
      ativas.push_back(it.key() + "=" + texto_limite(it.value()));
    }
  }
  std::string t = ativas.empty() ? "Filtro: sem regras" : "Filtro: " + juntar(ativas, ", ");
  t += "\nAprovados: " + std::to_string(ok.linhas.size()) + "   Reprovados: " + std::to_string(fora.linhas.size());
  const std::size_t limite_linhas = maximo > 0 ? static_cast<std::size_t>(maximo) : 0;
  for (std::size_t i = 0; i < ok.linhas.size() && i < limite_linhas; ++i) {
    const Json& l = ok.linhas[i];
    t += "\n  ";
    t += esquerda(ultimos(como_texto(valor(l, "robo")), 40), 40);
    t += ' ';
    t += esquerda(como_texto(valor(l, "simbolo")), 10);
    t += " Ret/DD " + direita(fixo(numero_ou_nan(l, "ret_dd"), 2), 6);
    t += "  PF " + direita(fixo(numero_ou_nan(l, "pf"), 2), 5);
    t += "  DD " + direita(fixo(numero_ou_nan(l, "dd"), 2), 8);
    t += "  lucro " + direita(fixo(numero_ou_nan(l, "lucro"), 2), 9);
    t += "  " + direita(fixo(numero_ou_nan(l, "trades"), 0), 5);
    t += " trades  ganho medio " + fixo(numero_ou_nan(l, "ganho_medio"), 2);
    t += " / perda media " + fixo(numero_ou_nan(l, "perda_media"), 2);
    t += "  acerto " + fixo(numero_ou_nan(l, "acerto") * 100, 0) + "%";
    t += " (empate " + fixo(numero_ou_nan(l, "acerto_empate") * 100, 0) + "%";
    t += ")  rodou " + como_texto(valor(l, "rodado_em"));
  }
  return t;
}

}  // namespace biblioteca
}  // namespace quorvex
