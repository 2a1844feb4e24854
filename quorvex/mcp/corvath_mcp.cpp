/*
 * Offers the state of a trading companion to an AI client as MCP tools. Dados reads status,
 * instance, diary and answer files from one shared folder, Ferramentas turns them into text, and
 * Servidor ties each tool name to a method of Ferramentas and talks over standard input and a
 * prepared output channel. The reading tools load the files afresh at each call. The action tool
 * asks a person in a window first, then writes a one-line command file and polls for an answer
 * file bearing the same login and id. ErroDoPedido is the error type reported to the server as the
 * caller's own mistake.
 */
#include "quorvex/mcp/corvath_mcp.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <utility>

#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/servicos/corvath.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace quorvex::corvath_mcp {

namespace fs = std::filesystem;

namespace {

const registro::Registro LOG("corvath.mcp");

// A member read from something that is no map: the companion's records have
// a shape the tools do not know, which no correction by the AI can mend. The
// server answers it as its internal error.
class ErroForma : public Erro {
 public:
  using Erro::Erro;
};

std::string texto(const Json& v) { return texto_de_valor(v); }

const char* tipo(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "nulo";
    case Json::value_t::boolean: return "booleano";
    case Json::value_t::string: return "texto";
    case Json::value_t::array: return "lista";
    case Json::value_t::object: return "objeto";
    default: return "número";
  }
}

// o[chave] of a record that must have it: a missing key raises ErroChave, a
// parent that is no map ErroTipo.
const Json& campo(const Json& o, const char* chave) {
  if (!o.is_object()) throw ErroTipo(std::string("campo '") + chave + "' lido de um valor " + tipo(o));
  auto it = o.find(chave);
  if (it == o.end()) throw ErroChave(chave);
  return *it;
}

// o.get(chave): null when absent.
const Json& obter(const Json& o, const char* chave) {
  // One static null lets a reference be returned for an absent key. A found value is a reference
  // into o, so the caller must keep o alive while using it; passing a temporary would leave the
  // reference dangling.
  static const Json NULO;
  if (!o.is_object()) throw ErroForma(std::string("campo '") + chave + "' lido de um valor " + tipo(o));
  auto it = o.find(chave);
  return it == o.end() ? NULO : *it;
}

// Null, false, 0, empty text, an empty list and an empty map are false. The text "0" is true
// because it is not empty. The tools use this to treat an absent argument and an empty one alike.
bool verdadeiro(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return como_double(v) != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// A value compared with a number (booleans count as 0 and 1).
double comparavel(const Json& v, const char* nome) {
  // Stricter than numero: text is refused here even when it spells a number, and the error names
  // the field and the type found.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number()) return como_double(v);
  throw ErroTipo(std::string("'") + nome + "' não é um número (" + tipo(v) + ")");
}

// The elements of a list that may be absent (null, empty: none).
std::vector<Json> lista(const Json& v, const char* nome) {
  // A false value of another type, such as 0 or "", also counts as no elements; just a non-empty
  // value that is not a list raises. The elements are copied, so the result may outlive v.
  if (!verdadeiro(v)) return {};
  if (!v.is_array()) throw ErroTipo(std::string("'") + nome + "' não é uma lista (" + tipo(v) + ")");
  return std::vector<Json>(v.begin(), v.end());
}

// The lenient reader behind display and sorting: what cannot be read gives no value instead of an
// error. Numeric text is parsed, while booleans give none, unlike in comparavel.
std::optional<double> numero(const Json& v) {
  if (v.is_number()) return como_double(v);
  if (v.is_string()) return ler_float(v.get<std::string>());
  return std::nullopt;
}

// A count of the metrics: absent, null, 0 or empty is 0, a fraction is cut.
std::int64_t contagem(const Json& r, const char* chave) {
  const Json& v = obter(r, chave);
  if (!verdadeiro(v)) return 0;
  if (v.is_boolean()) return 1;
  // is_number_integer is also true for unsigned values, so this test has to come first. A value
  // above INT64_MAX is held at that maximum instead of turning negative in the cast.
  if (v.is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX));
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double x = v.get<double>();
    // Casting a double outside the int64 range is undefined behaviour. The bound lies a little
    // under 2^63 (about 9.223e18), so whatever passes fits; 12.9 then becomes 12 and -12.9 becomes
    // -12.
    if (!std::isfinite(x) || std::fabs(x) >= 9.2e18)
      throw ErroValor(std::string("'") + chave + "' não é um número inteiro: " + texto(v));
    return static_cast<std::int64_t>(std::trunc(x));
  }
  if (v.is_string()) {
    if (auto n = ler_inteiro(v.get<std::string>())) return *n;
    throw ErroValor(std::string("'") + chave + "' não é um número inteiro: " + texto(v));
  }
  throw ErroTipo(std::string("'") + chave + "' não é um número (" + tipo(v) + ")");
}

// A sum of the metrics: absent, null, 0 or empty is 0.0.
double soma(const Json& r, const char* chave) {
  // The counterpart of contagem for amounts: fractions are kept, and numeric text is accepted.
  // Text that does not parse raises ErroValor rather than counting as 0, so a bad sum cannot pass
  // for an empty one.
  const Json& v = obter(r, chave);
  if (!verdadeiro(v)) return 0.0;
  if (v.is_boolean()) return 1.0;
  if (v.is_number()) return como_double(v);
  if (v.is_string()) {
    if (auto x = ler_float(v.get<std::string>())) return *x;
    throw ErroValor(std::string("'") + chave + "' não é um número: " + texto(v));
  }
  throw ErroTipo(std::string("'") + chave + "' não é um número (" + tipo(v) + ")");
}

// A metric that could not be computed becomes null, which _n prints as "-", so it stays distinct
// from a real 0.
Json opcional(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

using Celula = std::function<Json(const Json&, const Json&)>;

// These factories build the table cells; each cell receives the robot's record and the map from
// metricas, and reads one of them. They capture c as a bare pointer, so it must outlive the cell,
// which the string literals in construir_colunas do.
Celula campo_puro(const char* c) {
  return [c](const Json& r, const Json&) { return obter(r, c); };
}
// A false value becomes "-", so a 0 or an empty text is shown the same way as an absent field.
Celula campo_ou_traco(const char* c) {
  return [c](const Json& r, const Json&) {
    const Json& v = obter(r, c);
    return verdadeiro(v) ? v : Json("-");
  };
}
Celula campo_n(const char* c, int casas = 2) {
  return [c, casas](const Json& r, const Json&) { return Json(_n(obter(r, c), casas)); };
}
Celula metrica_n(const char* c, int casas = 2) {
  return [c, casas](const Json&, const Json& m) { return Json(_n(obter(m, c), casas)); };
}
// The average means something only when slippage_negocios is not zero; otherwise "-" is shown, so
// that a stored 0 is not read as a measured slippage of zero.
Celula slippage(const char* c, int casas) {
  return [c, casas](const Json& r, const Json&) {
    return verdadeiro(obter(r, "slippage_negocios")) ? Json(_n(obter(r, c), casas)) : Json("-");
  };
}

// Each entry gives the key used in requests, the heading and the cell function. When a cell reads
// a field whose name differs from its key, the key also needs an entry in ALIASES, unless metricas
// returns it; without one, sorting by that key finds nothing. magic goes through campo, so a
// record without it raises instead of giving a row nobody can identify.
std::vector<Coluna> construir_colunas() {
  return {
      {"magic", "magic", [](const Json& r, const Json&) { return campo(r, "magic"); }},
      {"nome", "nome", campo_puro("nome")},
      {"simbolo", "símbolo", campo_puro("simbolo")},
      {"carteira", "carteira", campo_ou_traco("carteira")},
      {"estado", "estado", campo_puro("estado")},
      {"trades", "trades", campo_puro("trades")},
      {"zerados", "zerados", campo_puro("zerados")},
      {"acerto", "acerto%", metrica_n("acerto", 1)},
      {"empate", "empate%", metrica_n("empate", 1)},
      {"folga", "folga", metrica_n("folga", 1)},
      {"ganho_medio", "g.médio", metrica_n("ganho_medio")},
      {"perda_media", "p.média", metrica_n("perda_media")},
      {"payoff", "payoff", metrica_n("payoff")},
      {"pf", "PF", metrica_n("pf")},
      {"lucro", "lucro", campo_n("lucro_total")},
      {"hoje", "hoje", campo_n("hoje")},
      {"flutuante", "flutuante", campo_n("flutuante")},
      {"expectativa", "expect.", metrica_n("expectativa")},
      {"ret_dd", "Ret/DD", campo_n("ret_dd")},
      {"sharpe", "Sharpe", campo_n("sharpe")},
      {"estabilidade", "estab.", campo_n("estabilidade")},
      {"estagnacao", "estag.dias", campo_puro("estagnacao_dias")},
      {"estagnacao_max", "estag.máx", campo_puro("estagnacao_max")},
      {"seq_perdas", "seq.perdas", campo_puro("seq_perdas_max")},
      {"dd_atual", "DD atual", campo_n("dd_atual")},
      {"dd_max", "DD máx", campo_n("dd_max")},
      {"dd_backtest", "DD backtest", campo_n("dd_backtest")},
      {"lote", "lote", campo_n("lote_atual")},
      {"multiplo", "múltiplo", campo_n("multiplo")},
      {"limite", "limite", campo_n("limite")},
      {"pct_limite", "% limite",
       [](const Json& r, const Json&) { return Json(_n(obter(r, "pct_limite"), 0) + "%"); }},
      {"ultima_operacao", "última op.", campo_ou_traco("ultima_operacao")},
      {"slippage_pontos", "slip pts", slippage("slippage_pontos_medio", 1)},
      {"slippage_dinheiro", "slip $", slippage("slippage_dinheiro", 2)},
  };
}

// The record field behind a column key whose cell reads a field of another
// name, for sorting.
const std::map<std::string, std::string> ALIASES = {{"lucro", "lucro_total"},
                                                    {"estagnacao", "estagnacao_dias"},
                                                    {"seq_perdas", "seq_perdas_max"},
                                                    {"lote", "lote_atual"},
                                                    {"slippage_pontos", "slippage_pontos_medio"}};

Json esquema_texto() { return Json{{"type", "string"}}; }

Json esquema_conta() {
  Json e = Json::object();
  e["type"] = "string";
  e["description"] = "account number; can be omitted if there is only one";
  return e;
}

Json esquema_enum(std::vector<std::string> valores) {
  Json e = Json::object();
  e["type"] = "string";
  e["enum"] = Json(valores);
  return e;
}

// Each definition holds the tool's name, the description sent to the client, its argument schema
// and the names of its required arguments. Every name here must also be a key of OPERACOES,
// because corpos looks it up there when the server is built. COLUNAS must already be filled when
// this runs.
std::vector<mcp_servidor::Definicao> construir_definicoes() {
  std::vector<std::string> chaves;
  for (const auto& c : COLUNAS) chaves.push_back(c.chave);
  std::vector<mcp_servidor::Definicao> d;

  d.push_back({"corvath_situacao",
               "Ostrivel: summary of all accounts -- capital, day result and day loss vs limit, account locked or "
               "free, blocked robots and robots in warning, overdue Live x Backtest comparison. Start here.",
               Json::object(),
               {}});

  Json robos = Json::object();
  robos["conta"] = esquema_conta();
  robos["estado"] = esquema_enum({"ok", "atencao", "bloqueado"});
  Json colunas = Json::object();
  colunas["type"] = "array";
  // The allowed values come from COLUNAS, so a new column shows up in the schema by itself. The
  // tool still checks the keys, and it also accepts one comma-separated text.
  colunas["items"] = esquema_enum(chaves);
  robos["colunas"] = colunas;
  robos["ordenar"] = esquema_enum(chaves);
  Json carteira = Json::object();
  carteira["type"] = "string";
  carteira["description"] = "show only one portfolio (or one symbol, e.g. SP500)";
  robos["carteira"] = carteira;
  d.push_back({"corvath_robos",
               "Table of the robots (magic numbers) of one account. 'colunas' picks what to show (default: win rate "
               "vs breakeven win rate, margin, avg win/loss, PF, Ret/DD, Sharpe, stability, stagnation, DD and "
               "limit); 'ordenar' sorts by any column.",
               robos,
               {}});

  Json carteiras = Json::object();
  carteiras["conta"] = esquema_conta();
  carteiras["por"] = esquema_enum({"ativo", "carteira"});
  d.push_back({"corvath_carteiras",
               "Result by SYMBOL or by the client's PORTFOLIO (and the whole account): robots, blocked, win rate vs "
               "breakeven, margin, PF, profit, max DD, Ret/DD, Sharpe, stability and stagnation, from the group's "
               "combined curve.",
               carteiras,
               {}});

  d.push_back({"corvath_instancias",
               "On which MT5s of this PC Ostrivel is running (account, broker, chart) and whether any account has "
               "Ostrivel twice (only the main one acts).",
               Json::object(),
               {}});

  Json explicar = Json::object();
  explicar["conta"] = esquema_conta();
  explicar["magic"] = esquema_texto();
  d.push_back({"corvath_explicar_robo",
               "Explains one robot: how its limit was calculated (backtest DD, lot, multiple, veteran), how much of "
               "it is used, and why it was blocked.",
               explicar,
               {"magic"}});

  Json diario = Json::object();
  diario["conta"] = esquema_conta();
  diario["limite"] = Json{{"type", "integer"}};
  d.push_back({"corvath_diario", "Latest entries of the Ostrivel log (blocks, warnings, closed entries, actions).",
               diario,
               {}});

  // The schema requires just acao, since magic and valor depend on which action is chosen.
  // corvath_preparar_acao checks them itself for the actions that need them.
  Json acao = Json::object();
  acao["conta"] = esquema_conta();
  acao["acao"] = esquema_enum({"liberar", "multiplo", "destravar_conta"});
  acao["magic"] = esquema_texto();
  acao["valor"] = Json{{"type", "number"}};
  Json motivo = Json::object();
  motivo["type"] = "string";
  motivo["description"] = "why the AI suggests it (shown in the window)";
  acao["motivo"] = motivo;
  d.push_back({"corvath_preparar_acao",
               "Prepares ONE action and asks the person to confirm it in a window on the PC (the AI cannot "
               "confirm). acao: 'liberar' (blocked robot; needs magic), 'multiplo' (limit = backtest DD x valor, "
               "from 1 to 2; 0 = default; needs magic and valor) or 'destravar_conta'. Ostrivel still applies the "
               "waiting time. There is no action to open/close trades or to turn protections off.",
               acao,
               {"acao"}});
  return d;
}

// The login becomes part of file names in diario, gravar_pedido and esperar_resposta, so each of
// them passes it through here before building a path. A login refused by login_valido ends the
// request with no file touched.
std::string login_checado(const Json& login) {
  std::string t = texto(login);
  if (!corvath::login_valido(t)) throw ErroDoPedido("conta inválida");
  return t;
}

// Text shorter than three bytes compares unequal and comes back unchanged.
std::string sem_bom(std::string t) {
  if (t.compare(0, 3, "\xEF\xBB\xBF") == 0) t.erase(0, 3);
  return t;
}

// The files of `pasta` whose names start with `prefixo` and end with
// `sufixo`, sorted by path.
std::vector<fs::path> arquivos(const fs::path& pasta, std::string_view prefixo, std::string_view sufixo) {
  // A folder that is missing or cannot be opened sets ec and gives an empty list, not an error.
  // increment(ec) likewise ends the scan on failure, and the names gathered so far are returned.
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(pasta, ec), fim;
  for (; !ec && it != fim; it.increment(ec)) {
    std::string n = plataforma::texto_utf8(it->path().filename());
#ifdef _WIN32
    // Names are lowered before the comparison on Windows, so prefixo and sufixo must be passed in
    // lower case.
    n = minusculas(n);
#endif
    // The length test keeps prefix and suffix from sharing characters and stops n.size() -
    // sufixo.size() from wrapping below zero. With "status_" and ".json", status_5.json passes and
    // status.json does not.
    if (n.size() >= prefixo.size() + sufixo.size() && n.compare(0, prefixo.size(), prefixo) == 0 &&
        n.compare(n.size() - sufixo.size(), sufixo.size(), sufixo) == 0)
      out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Constants and helpers.

const std::vector<Coluna> COLUNAS = construir_colunas();

// Used by corvath_robos when the request names no column. Each key must exist in COLUNAS, because
// these defaults pass through the same check for unknown columns as the caller's own.
const std::vector<std::string> COLUNAS_PADRAO = {"magic",       "simbolo", "estado",      "trades", "acerto",
                                                 "empate",      "folga",   "ganho_medio", "perda_media",
                                                 "pf",          "ret_dd",  "sharpe",      "estabilidade",
                                                 "estagnacao",  "dd_max",  "limite",      "pct_limite"};

// Must stay below COLUNAS: globals of one source file are initialised in the order they are
// defined, and construir_definicoes reads the column keys.
const std::vector<mcp_servidor::Definicao> DEFINICOES = construir_definicoes();

// The pointer leads into the constant table and stays valid while the program runs. An unknown key
// gives nullptr, which corvath_robos uses to collect the wrong names before it dereferences any
// result.
const Coluna* coluna(const std::string& chave) {
  for (const auto& c : COLUNAS)
    if (c.chave == chave) return &c;
  return nullptr;
}

Json lista_ferramentas() { return mcp_servidor::lista_ferramentas(DEFINICOES); }

// A non-empty CORVATH_PASTA wins over the shared MetaTrader folder under APPDATA. When APPDATA is
// absent as well, the path is relative to the working directory.
fs::path pasta_padrao() {
  auto v = plataforma::ambiente("CORVATH_PASTA");
  if (v && !v->empty()) return plataforma::caminho_utf8(*v);
  std::string appdata = plataforma::ambiente("APPDATA").value_or("");
  return plataforma::caminho_utf8(appdata) / "MetaQuotes" / "Terminal" / "Common" / "Files" / "CorvathPro";
}

// Null, booleans, lists and text that is no number all become "-". Numeric text is formatted like
// a number.
std::string _n(const Json& v, int casas) {
  auto x = numero(v);
  if (!x) return "-";
  return fixo(*x, casas);
}

// A null cell prints as "-". Widths are not padded, separators inside a cell are not escaped, and
// row length is not compared with the headings, so callers must list the cells in the order of
// cab.
std::string _tabela(const std::vector<std::string>& cab, const std::vector<std::vector<Json>>& linhas) {
  std::string out = juntar(cab, " | ");
  for (const auto& l : linhas) {
    out += '\n';
    for (size_t i = 0; i < l.size(); ++i) {
      if (i) out += " | ";
      out += l[i].is_null() ? std::string("-") : texto(l[i]);
    }
  }
  return out;
}

// Works on a robot or on a group, as both carry the same totals. Example: 60 wins summing 1200 and
// 40 losses summing 400 give averages of 20 and 10, a win rate of 60%, breakeven at 100 * 10 / 30
// = 33.3%, a margin of 26.7 points, payoff 2 and profit factor 3. Losses enter as positive
// amounts; a negative sum would turn payoff and profit factor negative. A ratio whose divisor is 0
// stays null.
Json metricas(const Json& r) {
  const std::int64_t g = contagem(r, "ganhos");
  const std::int64_t p = contagem(r, "perdas");
  const double sg = soma(r, "soma_ganhos");
  const double sp = soma(r, "soma_perdas");
  std::optional<double> gm, pm, acerto, empate, folga, payoff, pf, expectativa;
  if (g != 0) gm = sg / static_cast<double>(g);
  if (p != 0) pm = sp / static_cast<double>(p);
  if (g + p != 0) acerto = 100.0 * static_cast<double>(g) / static_cast<double>(g + p);
  // The win rate at which average win and average loss cancel out. Both averages must be non-zero,
  // and so must their sum, which could vanish if they had opposite signs.
  if (gm && pm && *gm != 0 && *pm != 0 && *gm + *pm != 0) empate = 100.0 * *pm / (*gm + *pm);
  if (acerto && empate) folga = *acerto - *empate;
  if (gm && pm && *gm != 0 && *pm != 0) payoff = *gm / *pm;
  if (sp != 0) pf = sg / sp;
  const Json& trades = obter(r, "trades");
  // Divides by the record's own trade count, which may differ from wins plus losses. comparavel
  // raises if that count is text, although soma accepts text for the profit.
  if (verdadeiro(trades)) {
    const double lucro = soma(r, "lucro_total");
    expectativa = lucro / comparavel(trades, "trades");
  }
  Json m = Json::object();
  m["acerto"] = opcional(acerto);
  m["empate"] = opcional(empate);
  m["folga"] = opcional(folga);
  m["ganho_medio"] = opcional(gm);
  m["perda_media"] = opcional(pm);
  m["payoff"] = opcional(payoff);
  m["pf"] = opcional(pf);
  m["expectativa"] = opcional(expectativa);
  return m;
}

// ---------------------------------------------------------------------------
// The confirmation window.

#ifdef _WIN32
namespace {

// State shared between mostrar_janela, which holds it on its stack, and the window procedure,
// which reaches it through GWLP_USERDATA. ok becomes true just on a click on the yes button, so
// the no button, closing the window and the timeout all end as a refusal.
struct Janela {
  bool ok = false;
  HWND sim = nullptr;
  HWND nao = nullptr;
};

// Child window ids: Windows returns them in the low word of WM_COMMAND, where janela tells the two
// buttons apart.
constexpr int ID_SIM = 101;
constexpr int ID_NAO = 102;
constexpr UINT_PTR ID_TEMPO = 1;
// The procedure that both buttons had before botao replaced it. They are of the same window class,
// so one variable serves both.
WNDPROC botao_original = nullptr;

// Converts in two calls, the first asking just for the length. The length is passed explicitly, so
// no terminator is counted. Empty text returns early because MultiByteToWideChar treats a length
// of 0 as an error.
std::wstring largo(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

// The buttons ignore Enter and Space: only a click answers.
LRESULT CALLBACK botao(HWND h, UINT m, WPARAM w, LPARAM l) {
  // Key messages carry virtual-key codes and WM_CHAR carries characters, so both forms are tested.
  // Dropping them before the original procedure runs means that someone typing as the window
  // appears cannot press a button by accident.
  if ((m == WM_KEYDOWN || m == WM_KEYUP || m == WM_CHAR) && (w == VK_SPACE || w == VK_RETURN || w == L' ' || w == L'\r'))
    return 0;
  return CallWindowProcW(botao_original, h, m, w, l);
}

LRESULT CALLBACK janela(HWND h, UINT m, WPARAM w, LPARAM l) {
  // Null until mostrar_janela stores the pointer, which happens after CreateWindowExW returns.
  // Messages sent during creation therefore arrive without state, and j is tested before it is
  // written to.
  auto* j = reinterpret_cast<Janela*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  switch (m) {
    case WM_COMMAND:
      if (j && LOWORD(w) == ID_SIM && HIWORD(w) == BN_CLICKED) {
        j->ok = true;  // sim
        DestroyWindow(h);
        return 0;
      }
      if (LOWORD(w) == ID_NAO && HIWORD(w) == BN_CLICKED) {
        DestroyWindow(h);
        return 0;
      }
      break;
    case WM_TIMER:
      // The timeout closes the window with ok still false, so silence counts as a refusal.
      if (w == ID_TEMPO) {
        KillTimer(h, ID_TEMPO);
        DestroyWindow(h);
        return 0;
      }
      break;
    case WM_CLOSE:
      DestroyWindow(h);
      return 0;
    case WM_DESTROY:
      // Ends the GetMessageW loop in mostrar_janela. The buttons, the timer and WM_CLOSE all call
      // DestroyWindow and so arrive here; without this message the caller would go on waiting
      // after the window is gone.
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(h, m, w, l);
}

// Blocks the calling thread in its own message loop until a click, a close or the timeout. Raises
// ErroSO when the class or the window cannot be created, which confirmar_na_tela turns into a
// refusal.
bool mostrar_janela(const std::string& titulo, const std::string& texto, int timeout_s) {
  const wchar_t* CLASSE = L"TarvelonConfirmacaoCorvath";
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = janela;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = CLASSE;
  // The class stays registered for the life of the process, so from the second window on this call
  // fails with "already exists", which is accepted.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    throw ErroSO("nao foi possivel registrar a janela de confirmacao", static_cast<int>(GetLastError()));

  // Line ends are first reduced to a bare line feed and then expanded, so text that already has CR
  // LF does not end up with two carriage returns.
  std::wstring corpo = largo(substituir(substituir(texto, "\r\n", "\n"), "\n", "\r\n"));
  HDC tela = GetDC(nullptr);
  const int dpi = GetDeviceCaps(tela, LOGPIXELSY);
  // A negative height asks for character height rather than cell height. At 96 dpi, 11 points give
  // 11 * 96 / 72 = 14.67, rounded by MulDiv to 15.
  HFONT fonte = CreateFontW(-MulDiv(11, dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                            OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
  HGDIOBJ antiga = SelectObject(tela, fonte);
  RECT medida{0, 0, 0, 0};
  // DT_CALCRECT measures without drawing. There is no word wrap, so the longest line sets the
  // width. DT_NOPREFIX matches SS_NOPREFIX on the label, so an ampersand takes the same room when
  // measured and when shown.
  DrawTextW(tela, corpo.c_str(), static_cast<int>(corpo.size()), &medida,
            DT_CALCRECT | DT_LEFT | DT_NOPREFIX | DT_EXPANDTABS);
  TEXTMETRICW tm{};
  GetTextMetricsW(tela, &tm);
  // The previous font goes back before the screen's device context is released; fonte itself stays
  // alive for the controls.
  SelectObject(tela, antiga);
  ReleaseDC(nullptr, tela);

  const int texto_l = medida.right - medida.left, texto_a = medida.bottom - medida.top;
  const int sim_l = tm.tmAveCharWidth * 16 + 12, nao_l = tm.tmAveCharWidth * 10 + 12;
  const int botao_a = tm.tmHeight + 12;
  // Width of the button row: 8 at each end and 16 between the buttons. With an average character
  // width of 7 the buttons are 124 and 82 wide, so the row takes 8 + 124 + 16 + 82 + 8 = 238. The
  // x positions used when the buttons are created must follow the same sums.
  const int linha_l = 8 + sim_l + 8 + 8 + nao_l + 8;
  const int cliente_l = std::max(20 + texto_l + 20, linha_l);
  const int cliente_a = 15 + texto_a + 15 + 10 + botao_a + 10;

  const DWORD estilo = WS_CAPTION | WS_SYSMENU;  // no resizing, no maximising
  const DWORD estilo_ext = WS_EX_TOPMOST | WS_EX_DLGMODALFRAME;
  RECT r{0, 0, cliente_l, cliente_a};
  // CreateWindowExW expects the outer size, so the client area is enlarged by caption and borders.
  // Without this the lower edge would cut into the buttons.
  AdjustWindowRectEx(&r, estilo, FALSE, estilo_ext);
  Janela estado;
  HWND h = CreateWindowExW(estilo_ext, CLASSE, largo(titulo).c_str(), estilo, CW_USEDEFAULT, CW_USEDEFAULT,
                           r.right - r.left, r.bottom - r.top, nullptr, nullptr, inst, nullptr);
  if (!h) {
    DeleteObject(fonte);
    throw ErroSO("nao foi possivel criar a janela de confirmacao", static_cast<int>(GetLastError()));
  }
  SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&estado));
  HWND rotulo = CreateWindowExW(0, L"STATIC", corpo.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 20, 15,
                                texto_l, texto_a, h, nullptr, inst, nullptr);
  const int linha_x = (cliente_l - linha_l) / 2, linha_y = 15 + texto_a + 15 + 10;
  // For a child window the menu parameter carries the control's id, hence the cast of ID_SIM to
  // HMENU.
  estado.sim = CreateWindowExW(0, L"BUTTON", L"Sim, confirmo", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, linha_x + 8,
                               linha_y, sim_l, botao_a, h, reinterpret_cast<HMENU>(static_cast<INT_PTR>(ID_SIM)), inst, nullptr);
  estado.nao = CreateWindowExW(0, L"BUTTON", L"N\u00e3o", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON,
                               linha_x + 8 + sim_l + 16, linha_y, nao_l, botao_a, h, reinterpret_cast<HMENU>(static_cast<INT_PTR>(ID_NAO)),
                               inst, nullptr);
  // Controls start with the system font. They need the one the text was measured with, or the
  // label might not fit its rectangle.
  for (HWND c : {rotulo, estado.sim, estado.nao})
    if (c) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(fonte), TRUE);
  for (HWND b : {estado.sim, estado.nao})
    if (b) {
      // Replaces the button's procedure and keeps the previous one, to which botao passes on
      // whatever it does not swallow.
      WNDPROC antes = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(b, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(botao)));
      if (antes) botao_original = antes;
    }
  // Seconds become milliseconds, so 60 gives 60000. A negative timeout counts as 0 and closes the
  // window almost at once, as a refusal.
  SetTimer(h, ID_TEMPO, static_cast<UINT>(std::max(0, timeout_s)) * 1000u, nullptr);
  ShowWindow(h, SW_SHOWNORMAL);
  SetForegroundWindow(h);
  BringWindowToTop(h);
  // The focus goes to the window itself and not to a button, so a key press does not land on
  // either answer.
  SetFocus(h);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The controls use this font until they are destroyed, so it is deleted once the loop has ended.
  DeleteObject(fonte);
  return estado.ok;
}

}  // namespace
#endif

// True comes only from a click on the yes button. A window that cannot be shown, and a build
// without Win32, both log a warning and answer false, so the action tool stops before writing a
// command.
bool confirmar_na_tela(const std::string& titulo, const std::string& texto, int timeout_s) {
#ifdef _WIN32
  try {
    return mostrar_janela(titulo, texto, timeout_s);
  } catch (const std::exception& e) {
    LOG.aviso(std::string("janela de confirmação indisponível: ação recusada (") + e.what() + ")");
    return false;
  }
#else
  (void)titulo;
  (void)texto;
  (void)timeout_s;
  LOG.aviso("Win32 indisponível: ação recusada por falta de confirmação");
  return false;
#endif
}

// ---------------------------------------------------------------------------
// The folder reader.

Dados::Dados(fs::path pasta) : pasta_(std::move(pasta)) {}

// Returns the parsed status of each account with its age in _idade_s. A file that cannot be read,
// is not valid UTF-8 or does not parse is skipped, and so its account is missing from that one
// answer. A file that parses to something other than a map raises and fails the whole call.
Json Dados::contas() const {
  Json out = Json::array();
  for (const auto& arquivo : arquivos(pasta_, "status_", ".json")) {
    Json c;
    std::optional<double> quando;
    try {
      // The time is taken before the content. If the file is replaced in between, the data may
      // look older than it is, but not fresher.
      quando = plataforma::modificado_em(arquivo);
      std::string t = sem_bom(plataforma::ler_arquivo(arquivo));
      if (!quando || !utf8_valido(t)) continue;
      c = ler_json(t);
    } catch (const std::exception&) {
      continue;  // caught while the companion writes it
    }
    if (!c.is_object())
      throw ErroTipo("o status " + plataforma::texto_utf8(arquivo.filename()) + " não é um objeto JSON");
    c["_idade_s"] = plataforma::agora() - *quando;
    out.push_back(std::move(c));
  }
  return out;
}

// Without a login the answer is clear only when a single account exists; with more, the error
// lists the logins so the caller can choose. Logins are compared as text, so the number 123 and
// the text "123" find the same account.
Json Dados::conta(const Json& login) const {
  Json cs = contas();
  if (cs.empty())
    throw ErroDoPedido("nenhum Ostrivel encontrado em " + plataforma::texto_utf8(pasta_) +
                       " (o robô CorvathPro está ligado no MT5?)");
  if (!verdadeiro(login)) {
    if (cs.size() > 1) {
      std::vector<std::string> logins;
      for (const Json& c : cs) logins.push_back(texto(campo(campo(c, "conta"), "login")));
      throw ErroDoPedido("há mais de uma conta; informe 'conta': " + juntar(logins, ", "));
    }
    return cs[0];
  }
  const std::string procurado = texto(login);
  for (const Json& c : cs)
    if (texto(campo(campo(c, "conta"), "login")) == procurado) return c;
  throw ErroDoPedido("conta " + procurado + " não tem Ostrivel rodando");
}

// Files that ler_instancia gives nothing for are skipped. The file name is added to each record
// because corvath_instancias uses it to break a tie between equal start times.
Json Dados::instancias() const {
  Json out = Json::array();
  for (const auto& arquivo : arquivos(pasta_ / "instancias", "", ".txt")) {
    std::optional<Json> r = corvath::ler_instancia(arquivo);
    if (!r) continue;
    (*r)["arquivo"] = plataforma::texto_utf8(arquivo.filename());
    out.push_back(std::move(*r));
  }
  return out;
}

// Returns the last limite rows, oldest first. The whole file is read, but just a sliding window is
// kept: with limite 2 and rows a, b, c, the arrival of c pushes a out and leaves b, c. A missing
// file gives an empty list, and a limite below 1 counts as 1.
Json Dados::diario(const Json& login, std::int64_t limite) const {
  const fs::path arquivo = pasta_ / ("diario_" + login_checado(login) + ".csv");
  Json out = Json::array();
  std::error_code ec;
  if (!fs::exists(arquivo, ec)) return out;
  std::ifstream in(arquivo, std::ios::binary);
  if (!in) throw ErroSO("nao foi possivel abrir " + plataforma::texto_utf8(arquivo));
  const size_t n = static_cast<size_t>(std::max<std::int64_t>(limite, 1));
  LeitorCsv leitor(in, ';');
  std::vector<std::string> campos;
  std::deque<std::vector<std::string>> ultimas;
  bool cabecalho = true;
  while (leitor.proximo(campos)) {
    if (campos.empty()) continue;
    // The first non-empty record is taken as the heading and dropped, whatever it contains.
    if (cabecalho) {
      cabecalho = false;
      continue;
    }
    ultimas.push_back(std::move(campos));
    if (ultimas.size() > n) ultimas.pop_front();
  }
  for (auto& l : ultimas) out.push_back(Json(l));
  return out;
}

// The answer is expected in respostas under the same login and id, so the returned id must be
// handed to esperar_resposta. The login is checked before it enters the path.
std::string Dados::gravar_pedido(const Json& login, const std::string& linha) const {
  const std::string lg = login_checado(login);
  const std::string id = corvath::novo_id();
  plataforma::gravar_atomico(pasta_ / "comandos" / (lg + "_" + id + ".txt"), linha + "\r\n");
  return id;
}

// Looks every half second until espera_s has passed, on the monotonic clock, so a change of the
// PC's time neither shortens nor lengthens the wait. No value means that time ran out; with
// espera_s of 0 the folder is not looked at.
std::optional<std::string> Dados::esperar_resposta(const Json& login, const std::string& id, double espera_s) const {
  const fs::path arquivo = pasta_ / "respostas" / (login_checado(login) + "_" + id + ".txt");
  const double fim = plataforma::monotonico() + espera_s;
  while (plataforma::monotonico() < fim) {
    std::error_code ec;
    if (fs::exists(arquivo, ec)) {
      std::string t;
      try {
        t = plataforma::ler_arquivo(arquivo);
      } catch (const ErroSO&) {
        // Still held by the companion: looked at again shortly.
      }
      t = aparar(utf8_estrito(sem_bom(std::move(t))));
      // Empty text covers both a read that failed and a file created but not yet filled. Either
      // way the loop looks again instead of taking it for an answer.
      if (!t.empty()) return t;
    }
    plataforma::dormir(0.5);
  }
  return std::nullopt;
}

// The warning ends in a line break so callers can put it in front of their text, and it is empty
// when the data is recent enough. A missing age counts as 0. Minutes are cut, not rounded: 3599 s
// reads as 59.
std::string _aviso_idade(const Json& c) {
  const Json& v = obter(c, "_idade_s");
  const double idade = v.is_null() ? 0.0 : comparavel(v, "_idade_s");
  if (!(idade > STATUS_VELHO_S)) return "";
  return "ATENÇÃO: dados de " + std::to_string(static_cast<long long>(idade / 60)) +
         " min atrás -- o Ostrivel desta conta pode estar parado ou o MT5 fechado.\n";
}

// Compares the magic as text, so a number and its spelling match, and takes the first robot found.
// It returns a copy because the list it walks is a temporary that ends with the loop.
Json _robo(const Json& c, const Json& magic) {
  const std::string procurado = texto(magic);
  for (const Json& r : lista(obter(c, "robos"), "robos"))
    if (texto(obter(r, "magic")) == procurado) return r;
  throw ErroDoPedido("robô " + procurado + " não aparece no Ostrivel da conta " +
                     texto(campo(campo(c, "conta"), "login")));
}

// ---------------------------------------------------------------------------
// The tools.

Ferramentas::Ferramentas(Dados dados, Confirmador confirmar_, double espera)
    : d(std::move(dados)),
      confirmar(confirmar_ ? std::move(confirmar_)
                           : Confirmador([](const std::string& t, const std::string& x) {
                               // Used when no confirmer was passed in. Whatever function is given
                               // instead takes over the one step where a person agrees to an
                               // action.
                               return confirmar_na_tela(t, x);
                             })),
      espera_s(espera) {}

// Writes one block per account: a status line, then optional lines for the desk rules, the extra
// protections and the robots needing attention. Most fields go through campo, so a status lacking
// one raises and no partial summary is returned.
std::string Ferramentas::corvath_situacao(const Json&) {
  Json cs = d.contas();
  if (cs.empty())
    return "Nenhum Ostrivel encontrado em " + plataforma::texto_utf8(d.pasta()) +
           ". O robô CorvathPro está ligado em algum MT5?";
  static const std::map<int, std::string> NOMES = {{1, "ok"}, {2, "ATENÇÃO"}, {3, "ATIVA/BATEU"}};
  std::vector<std::string> partes;
  for (const Json& c : cs) {
    std::vector<Json> bloqueados, atencao;
    const auto robos = lista(obter(c, "robos"), "robos");
    for (const Json& r : robos) {
      // Robots in other states appear just in the total count. The two groups are kept apart so
      // that the table lists blocked robots before those in warning.
      const Json& e = campo(r, "estado");
      if (e == "bloqueado") bloqueados.push_back(r);
      else if (e == "atencao") atencao.push_back(r);
    }
    const Json& conta = campo(c, "conta");
    std::string l = _aviso_idade(c) + "Conta " + texto(campo(conta, "login")) + " (" + texto(campo(conta, "corretora")) +
                    "): capital " + _n(campo(conta, "capital")) + " " + texto(campo(conta, "moeda"));
    const Json& dia = campo(c, "dia");
    l += ", hoje " + _n(campo(dia, "resultado"));
    // A day limit of 0 or below means there is nothing to compare with, so the loss is left out.
    if (comparavel(campo(dia, "limite"), "limite") > 0)
      l += ", perda do dia " + _n(campo(dia, "perda")) + " de " + _n(campo(dia, "limite"));
    const Json& trava = campo(c, "trava");
    if (verdadeiro(campo(trava, "travada"))) {
      const Json& motivo = campo(trava, "motivo");
      if (!motivo.is_string()) throw ErroTipo(std::string("'motivo' da trava não é texto (") + tipo(motivo) + ")");
      l += ". Conta TRAVADA (" + motivo.get<std::string>() + ")";
    } else {
      l += ". Conta livre";
    }
    l += ". Robôs: " + std::to_string(robos.size()) + ", bloqueados " + std::to_string(bloqueados.size()) +
         ", em atenção " + std::to_string(atencao.size()) + ".";
    const Json& tv = campo(c, "comparacao_tv");
    if (verdadeiro(campo(tv, "vencida")))
      l += " Comparação Real x Backtest ATRASADA (" + texto(campo(tv, "dias_desde_ultima")) + " dias).";
    partes.push_back(l);
    const Json& mesa = campo(c, "mesa");
    if (verdadeiro(campo(mesa, "ligado")))
      partes.push_back("  Mesa: saldo inicial " + _n(campo(mesa, "saldo_inicial")) + ", piso " +
                       _n(campo(mesa, "piso")) + ", meta " + _n(campo(mesa, "meta")));
    std::vector<std::string> protecoes;
    for (const Json& p : lista(obter(c, "protecoes_extra"), "protecoes_extra")) {
      const Json& e = obter(p, "estado");
      const double estado = e.is_null() ? 0.0 : comparavel(e, "estado");
      if (!(estado > 0)) continue;
      // 2.0 finds "ATENÇÃO", while 2.5 and 7 are shown as "?". The upper bound is tested before
      // the cast, so a huge value is not converted to int.
      auto it = estado == std::floor(estado) && estado <= 3 ? NOMES.find(static_cast<int>(estado)) : NOMES.end();
      protecoes.push_back(texto(campo(p, "regra")) + ": " + texto(campo(p, "situacao")) + " [" +
                          (it == NOMES.end() ? std::string("?") : it->second) + "]");
    }
    if (!protecoes.empty()) partes.push_back("  Proteções extras: " + juntar(protecoes, "; "));
    if (!bloqueados.empty() || !atencao.empty()) {
      std::vector<std::vector<Json>> linhas;
      for (const auto* grupo : {&bloqueados, &atencao})
        for (const Json& r : *grupo)
          linhas.push_back({campo(r, "magic"), campo(r, "simbolo"), campo(r, "estado"), _n(campo(r, "dd_max")),
                            _n(campo(r, "limite")), _n(campo(r, "pct_limite"), 0) + "%", campo(r, "motivo")});
      partes.push_back(_tabela({"magic", "símbolo", "estado", "DD máx", "limite", "% limite", "motivo"}, linhas));
    }
  }
  return juntar(partes, "\n");
}

// Checks the columns, filters the robots, sorts them with the largest value first and builds the
// table. The columns are settled before any robot is looked at, so a wrong name is reported even
// when the account has none.
std::string Ferramentas::corvath_robos(const Json& a) {
  Json c = d.conta(obter(a, "conta"));
  const std::string filtro = minusculas(verdadeiro(obter(a, "estado")) ? texto(obter(a, "estado")) : "");
  std::vector<std::string> chaves;
  const Json& col = obter(a, "colunas");
  if (!verdadeiro(col)) {
    chaves = COLUNAS_PADRAO;
  } else if (col.is_string()) {
    // "pf, sharpe" gives two keys; blanks around them are trimmed and empty parts dropped.
    for (const auto& parte : dividir(col.get<std::string>(), ",")) {
      std::string k = aparar(parte);
      if (!k.empty()) chaves.push_back(k);
    }
  } else if (col.is_array()) {
    for (const Json& k : col) chaves.push_back(texto(k));
  } else {
    throw ErroTipo(std::string("'colunas' precisa ser uma lista ou um texto (") + tipo(col) + ")");
  }
  // Text made of commas and blanks leaves no key, so the default set applies once more.
  if (chaves.empty()) chaves = COLUNAS_PADRAO;
  std::vector<std::string> desconhecidas;
  for (const auto& k : chaves)
    if (!coluna(k)) desconhecidas.push_back(k);
  // This check must come before the table is built, since the code below dereferences the result
  // of coluna without testing it.
  if (!desconhecidas.empty()) {
    std::vector<std::string> todas;
    for (const auto& k : COLUNAS) todas.push_back(k.chave);
    throw ErroDoPedido("coluna(s) desconhecida(s): " + juntar(desconhecidas, ", ") + ". Use: " + juntar(todas, ", "));
  }
  // Without the magic number a row could not be tied to a robot, so it is put first when the
  // caller left it out.
  if (std::find(chaves.begin(), chaves.end(), "magic") == chaves.end()) chaves.insert(chaves.begin(), "magic");
  const Json& ord = obter(a, "ordenar");
  const std::string ordenar = verdadeiro(ord) ? texto(ord) : "pct_limite";

  std::vector<Json> robos;
  for (const Json& r : lista(obter(c, "robos"), "robos"))
    if (filtro.empty() || campo(r, "estado") == filtro) robos.push_back(r);
  // One argument serves two filters: a robot stays if its portfolio or its symbol equals the text.
  // The comparison is exact, letter case included, unlike the state filter, which is lowered
  // first.
  const Json& cart = obter(a, "carteira");
  const std::string carteira = cart.is_null() ? "" : texto(cart);
  if (!carteira.empty()) {
    std::vector<Json> ficam;
    for (const Json& r : robos)
      if (obter(r, "carteira") == carteira || obter(r, "simbolo") == carteira) ficam.push_back(r);
    robos = std::move(ficam);
  }

  // Pairs of sort value and index into robos. Sorting these instead of the records keeps robos and
  // ms in step, as both are read through the same index.
  std::vector<std::pair<double, size_t>> ordem;
  std::vector<Json> ms;
  for (size_t i = 0; i < robos.size(); ++i) {
    Json m = metricas(robos[i]);
    Json v;
    // A computed metric is looked for first, then the alias of a column whose field has another
    // name, then a field named like the key. A key found nowhere gives 0 for each robot and so
    // leaves their order unchanged.
    if (m.contains(ordenar)) v = m[ordenar];
    else if (auto it = ALIASES.find(ordenar); it != ALIASES.end()) v = obter(robos[i], it->second.c_str());
    else v = obter(robos[i], ordenar.c_str());
    auto x = numero(v);
    // NaN is replaced because it would break the ordering that the sort relies on. Values that
    // cannot be read count as 0 too, and so come after positive ones and before negative ones.
    ordem.emplace_back(x && !std::isnan(*x) ? *x : 0.0, i);
    ms.push_back(std::move(m));
  }
  // Equal values keep the order of the status file. Values 1.2, none and 3.0 at indexes 0, 1 and 2
  // come out as 2, 0, 1.
  std::stable_sort(ordem.begin(), ordem.end(), [](const auto& x, const auto& y) { return x.first > y.first; });

  std::vector<std::string> cab;
  for (const auto& k : chaves) cab.push_back(coluna(k)->rotulo);
  std::vector<std::vector<Json>> linhas;
  // At most 200 rows are printed, while the count in the heading line below is that of all the
  // robots that passed the filters.
  for (size_t j = 0; j < ordem.size() && j < 200; ++j) {
    const size_t i = ordem[j].second;
    std::vector<Json> linha;
    for (const auto& k : chaves) linha.push_back(coluna(k)->celula(robos[i], ms[i]));
    linhas.push_back(std::move(linha));
  }
  return _aviso_idade(c) + "Conta " + texto(campo(campo(c, "conta"), "login")) + ": " + std::to_string(robos.size()) +
         " robô(s), ordenados por " + ordenar + ":\n" + _tabela(cab, linhas);
}

// Puts the stored figures into sentences: how the limit came about, what the robot has done since
// the start, and why it is blocked. The limit itself is read from the record and not worked out
// again here.
std::string Ferramentas::corvath_explicar_robo(const Json& a) {
  Json c = d.conta(obter(a, "conta"));
  Json r = _robo(c, obter(a, "magic"));
  const Json& regras = campo(c, "regras");
  std::vector<std::string> linhas;
  linhas.push_back(_aviso_idade(c) + "Robô " + texto(campo(r, "magic")) + " " + texto(campo(r, "nome")) + " (" +
                   texto(campo(r, "simbolo")) + ") na conta " + texto(campo(campo(c, "conta"), "login")) + ": " +
                   maiusculas(texto(campo(r, "estado"))));
  if (comparavel(campo(r, "dd_backtest"), "dd_backtest") > 0) {
    const Json& atual = campo(r, "lote_atual");
    const Json& bt = campo(r, "lote_backtest");
    // The ratio of current lot to backtest lot, for display: 0.20 against 0.10 gives 2.00x. It
    // stays 1 when either lot is 0 or less, which also avoids a division by zero.
    double escala = 1;
    if (comparavel(atual, "lote_atual") > 0 && comparavel(bt, "lote_backtest") > 0)
      escala = comparavel(atual, "lote_atual") / comparavel(bt, "lote_backtest");
    std::string l = "DD do backtest " + _n(campo(r, "dd_backtest")) + " no lote " + _n(bt) + "; lote atual " +
                    _n(atual) + " (escala " + _n(escala) + "x); múltiplo usado " + _n(campo(r, "multiplo")) + "x";
    const Json& cliente = obter(r, "multiplo_cliente");
    // A client multiple above 0 means it was chosen by hand; otherwise the default and veteran
    // rules are quoted from the account's settings.
    if (verdadeiro(cliente) && comparavel(cliente, "multiplo_cliente") > 0)
      l += " (escolhido pelo cliente)";
    else
      l += " (padrão " + _n(campo(regras, "multiplo_dd")) + "x; veterano " + _n(campo(regras, "veterano_multiplo")) +
           "x quando o lucro passa " + _n(campo(regras, "veterano_lucro_x")) + "x o DD)";
    l += " => limite " + _n(campo(r, "limite")) + ".";
    linhas.push_back(l);
    linhas.push_back("DD máximo desde o último reset " + _n(campo(r, "dd_max")) + " = " + _n(campo(r, "pct_limite"), 0) +
                     "% do limite (atenção a partir de " + texto(campo(regras, "pct_atencao")) + "%). DD atual " +
                     _n(campo(r, "dd_atual")) + ", flutuante " + _n(campo(r, "flutuante")) + ".");
  } else {
    linhas.push_back("Sem DD de referência do backtest: só monitorado, sem bloqueio. Rode o backtest no Tarvelon.");
  }
  const Json& trades = obter(r, "trades");
  if (verdadeiro(trades)) {
    Json m = metricas(r);
    auto ou = [&](const char* k, const char* padrao) {
      const Json& v = obter(r, k);
      return v.is_null() ? std::string(padrao) : texto(v);
    };
    linhas.push_back("Desde o início: " + texto(trades) + " trades (" + ou("zerados", "0") + " zerados), acerto " +
                     _n(m["acerto"], 1) + "% x empate " + _n(m["empate"], 1) + "% (folga " + _n(m["folga"], 1) +
                     "), ganho médio " + _n(m["ganho_medio"]) + " x perda média " + _n(m["perda_media"]) + ", PF " +
                     _n(m["pf"]) + ", Ret/DD " + _n(campo(r, "ret_dd")) + ", Sharpe " + _n(campo(r, "sharpe")) +
                     ", estabilidade " + _n(campo(r, "estabilidade")) + ", " + ou("estagnacao_dias", "-") +
                     " dias sem nova máxima (pior " + ou("estagnacao_max", "-") + "), lucro " +
                     _n(campo(r, "lucro_total")) + "; hoje " + _n(campo(r, "hoje")) + ".");
  }
  if (campo(r, "estado") == "bloqueado")
    linhas.push_back("Bloqueado em " + texto(campo(r, "bloqueado_em")) + " (" + texto(campo(r, "motivo")) +
                     "). Só novas entradas são impedidas. Pode ser liberado " + texto(campo(regras, "horas_espera")) +
                     " h depois do bloqueio (ação 'liberar', com confirmação).");
  return juntar(linhas, "\n");
}

std::string Ferramentas::corvath_carteiras(const Json& a) {
  Json c = d.conta(obter(a, "conta"));
  const std::string login = texto(campo(campo(c, "conta"), "login"));
  const Json& por = obter(a, "por");
  // Only "carteira" reads the portfolio groups; other values read the groups by symbol.
  const std::string modo = minusculas(verdadeiro(por) ? texto(por) : "ativo");
  const auto grupos = lista(obter(c, modo == "carteira" ? "grupos_carteira" : "grupos_ativo"), "grupos");
  if (grupos.empty()) return _aviso_idade(c) + "Sem grupos (o Ostrivel precisa ser a versão 1.23 ou mais nova).";
  std::vector<std::vector<Json>> linhas;
  bool so_sem_carteira = true;
  for (const Json& g : grupos) {
    Json m = metricas(g);
    const bool total = verdadeiro(obter(g, "total_conta"));
    const Json& nome = obter(g, "grupo");
    // The flag survives only if each group is the account total or the unnamed portfolio, in
    // either language. A single group with another name clears it and drops the hint on defining
    // portfolios at the end.
    if (!total && nome != "Sem carteira" && nome != "No portfolio") so_sem_carteira = false;
    // The averages come from metricas applied to the group's own totals, while drawdown, Ret/DD,
    // Sharpe and stability are taken as stored. The total row gets a fixed label, so its grupo
    // field may be absent.
    linhas.push_back({total ? Json("CONTA INTEIRA") : campo(g, "grupo"), campo(g, "robos"), campo(g, "bloqueados"),
                      campo(g, "trades"), _n(m["acerto"], 1), _n(m["empate"], 1), _n(m["folga"], 1), _n(m["pf"]),
                      _n(campo(g, "lucro_total")), _n(campo(g, "hoje")), _n(campo(g, "dd_max")),
                      _n(campo(g, "ret_dd")), _n(campo(g, "sharpe")), _n(campo(g, "estabilidade")),
                      campo(g, "estagnacao_dias")});
  }
  std::string out = _aviso_idade(c) + "Conta " + login + " por " + modo +
                    " (DD e métricas da curva combinada do grupo):\n" +
                    _tabela({"grupo", "robôs", "bloq.", "trades", "acerto%", "empate%", "folga", "PF", "lucro", "hoje",
                             "DD máx", "Ret/DD", "Sharpe", "estab.", "estag.dias"},
                            linhas);
  if (modo == "carteira" && so_sem_carteira)
    out += "\nNenhuma carteira definida: o cliente define no parâmetro 'Carteiras' do Ostrivel "
           "(Nome:magic,magic;Nome2:magic) ou no arquivo carteiras_<conta>.csv (magic;carteira).";
  return out;
}

// Lists the registered copies and decides, for each account, which live one is the main one.
// Nothing is stored; the roles are worked out from the instance files at each call.
std::string Ferramentas::corvath_instancias(const Json&) {
  Json lista_i = d.instancias();
  if (lista_i.empty()) return "Nenhum Ostrivel registrado neste PC.";
  const double agora = plataforma::agora();
  // A copy counts as running if it was seen within the last 60 seconds.
  auto vivo = [&](const Json& i) { return agora - comparavel(campo(i, "visto"), "visto") <= 60; };
  std::vector<std::vector<Json>> linhas;
  std::set<std::string> duplicadas;
  for (const Json& i : lista_i) {
    std::string estado;
    if (vivo(i)) {
      bool principal = true;
      // Among live copies of one account the earliest start wins, and equal starts are settled by
      // the smaller file name. With starts 100 and 200, the first is "principal" and the second
      // "observando". A stopped copy does not compete, so an old file cannot hold the role.
      const auto par = std::make_pair(comparavel(campo(i, "inicio"), "inicio"), texto(campo(i, "arquivo")));
      for (const Json& o : lista_i) {
        // Comparing addresses skips the copy itself, which works because both loops walk the same
        // array by reference.
        if (&o == &i || campo(o, "conta") != campo(i, "conta") || !vivo(o)) continue;
        if (!(par < std::make_pair(comparavel(campo(o, "inicio"), "inicio"), texto(campo(o, "arquivo")))))
          principal = false;
      }
      estado = principal ? "principal" : "observando";
      // A set, so an account with three copies is named once in the warning.
      if (!principal) duplicadas.insert(texto(campo(i, "conta")));
    } else {
      estado = "parado há " +
               std::to_string(static_cast<long long>((agora - comparavel(campo(i, "visto"), "visto")) / 60)) + " min";
    }
    linhas.push_back({campo(i, "conta"), campo(i, "corretora"), campo(i, "grafico"), estado, campo(i, "mt5")});
  }
  std::string out = _tabela({"conta", "corretora", "gráfico", "estado", "MT5"}, linhas);
  if (!duplicadas.empty())
    out += "\nATENÇÃO: conta(s) " + juntar(std::vector<std::string>(duplicadas.begin(), duplicadas.end()), ", ") +
           " com Ostrivel em mais de um MT5 -- só o principal age.";
  return out;
}

std::string Ferramentas::corvath_diario(const Json& a) {
  Json c = d.conta(obter(a, "conta"));
  // A reference into c, which must therefore live until the text is built.
  const Json& login = campo(campo(c, "conta"), "login");
  const Json& lim_v = obter(a, "limite");
  std::int64_t lim = 30;
  // An absent, null, empty or zero limite keeps this default, because verdadeiro treats them all
  // as not given.
  if (verdadeiro(lim_v)) {
    if (lim_v.is_boolean()) lim = 1;
    else if (lim_v.is_number_integer() || lim_v.is_number_unsigned())
      lim = lim_v.is_number_unsigned() ? 300 : lim_v.get<std::int64_t>();
    else if (lim_v.is_number_float()) {
      double x = lim_v.get<double>();
      if (!std::isfinite(x)) throw ErroValor("'limite' não é um número inteiro: " + texto(lim_v));
      // Large values are settled before the cast, which could overflow: 1e12 gives 300 and -1e12
      // gives 1. Smaller ones are cut, so 12.7 becomes 12.
      lim = std::fabs(x) > 1e9 ? (x > 0 ? 300 : 1) : static_cast<std::int64_t>(std::trunc(x));
    } else if (lim_v.is_string()) {
      auto n = ler_inteiro(lim_v.get<std::string>());
      if (!n) throw ErroValor("'limite' não é um número inteiro: " + texto(lim_v));
      lim = *n;
    } else {
      throw ErroTipo(std::string("'limite' não é um número (") + tipo(lim_v) + ")");
    }
  }
  lim = std::clamp<std::int64_t>(lim, 1, 300);
  Json linhas = d.diario(login, lim);
  if (linhas.empty()) return "Diário vazio.";
  std::vector<std::vector<Json>> tabela;
  for (const Json& l : linhas) {
    std::vector<Json> cel;
    // Only the first four fields have a heading; later ones are dropped, and a shorter record
    // gives a shorter row.
    for (size_t k = 0; k < l.size() && k < 4; ++k) cel.push_back(l[k]);
    tabela.push_back(std::move(cel));
  }
  return "Últimos " + std::to_string(linhas.size()) + " registros do Ostrivel (conta " + texto(login) + "):\n" +
         _tabela({"data", "nível", "magic", "mensagem"}, tabela);
}

// Validates the request and builds both the command line and the question, then asks, writes and
// waits, in that order. The refusals for a wrong robot, value or state come before the window
// opens, so the person is asked only about a command that is ready to be sent.
std::string Ferramentas::corvath_preparar_acao(const Json& a) {
  Json status = d.conta(obter(a, "conta"));
  const Json& login = campo(campo(status, "conta"), "login");
  const std::string lg = texto(login);
  const Json& acao_v = obter(a, "acao");
  const std::string acao = minusculas(verdadeiro(acao_v) ? texto(acao_v) : "");
  // The line carries the robot's magic as the status holds it; only digits
  // may go into it, so no ";" or line break of a status file adds a command.
  auto magic_da_linha = [](const Json& robo) {
    std::string m = texto(campo(robo, "magic"));
    if (!corvath::magic_valido(m)) throw ErroDoPedido("o Ostrivel mostra um número mágico inválido (" + m + ")");
    return m;
  };
  std::string linha, pergunta;
  if (acao == "liberar") {
    Json robo = _robo(status, obter(a, "magic"));
    // Tested against the status just read, so a robot already released is refused here without
    // disturbing the person.
    if (campo(robo, "estado") != "bloqueado")
      throw ErroDoPedido("robô " + texto(campo(robo, "magic")) + " não está bloqueado");
    const std::string m = magic_da_linha(robo);
    linha = "LIBERAR;" + m;
    pergunta = "Liberar o robô " + m + " (" + texto(campo(robo, "simbolo")) + ") na conta " + lg +
               "?\n\nMotivo do bloqueio: " + texto(campo(robo, "motivo")) + "\nO DD dele volta a contar do zero.";
  } else if (acao == "multiplo") {
    Json robo = _robo(status, obter(a, "magic"));
    auto v = numero(obter(a, "valor"));
    if (!v) throw ErroDoPedido("informe 'valor' de 1 a 2 (ex.: 1.5; 0 volta ao padrão)");
    // Written as a negated range so that NaN is refused as well, since each comparison with it is
    // false. 0 skips the range test because it asks for the default.
    if (*v != 0 && !(*v >= MULTIPLO_MIN && *v <= MULTIPLO_MAX))
      throw ErroDoPedido("valor fora da faixa: de 1 a 2 (0 volta ao padrão)");
    // Minus zero equals 0, so it is turned into plain 0.0 and no sign reaches the command line.
    const double valor = *v == 0 ? 0.0 : *v;
    const std::string m = magic_da_linha(robo);
    // For magic 123 and value 1.5 the line reads MULTIPLO;123;1.50.
    linha = "MULTIPLO;" + m + ";" + fixo(valor, 2);
    const std::string novo = valor == 0 ? std::string("o padrão") : fixo(valor, 2) + "x o DD do backtest";
    pergunta = "Mudar o limite do robô " + m + " (" + texto(campo(robo, "simbolo")) + ") na conta " + lg +
               "?\n\nHoje: " + _n(campo(robo, "multiplo")) + "x (limite " + _n(campo(robo, "limite")) + ")\nNovo: " +
               novo;
  } else if (acao == "destravar_conta") {
    // Acts on the whole account, so no magic is read, and a lock must be in force for the request
    // to go on.
    const Json& trava = campo(status, "trava");
    if (!verdadeiro(campo(trava, "travada"))) throw ErroDoPedido("a conta " + lg + " não está travada");
    linha = "DESTRAVAR_CONTA";
    pergunta = "Destravar a conta " + lg + "?\n\nMotivo da trava: " + texto(campo(trava, "motivo"));
  } else {
    throw ErroDoPedido("acao deve ser: liberar, multiplo ou destravar_conta");
  }
  const Json& motivo_v = obter(a, "motivo");
  // This text comes from the AI client, so it is cut to 300, added after the facts read from the
  // status, and labelled as the AI's own reason.
  const std::string motivo = aparar(verdadeiro(motivo_v) ? texto(motivo_v) : "");
  if (!motivo.empty()) pergunta += "\n\nPor que a IA sugere: " + prefixo_cp(motivo, 300);

  // Nothing has been written up to this point, so a refusal leaves no trace in the companion's
  // folder.
  if (!confirmar(TITULO_CONFIRMACAO, pergunta)) return CANCELADO;
  const std::string id = d.gravar_pedido(login, linha);
  auto resposta = d.esperar_resposta(login, id, espera_s);
  // A missing answer is reported as text and not as an error: the command file is already written
  // and may still be carried out later, so repeating the request could send it twice.
  if (!resposta)
    return "Confirmado e enviado (pedido " + id + "), mas o Ostrivel não respondeu em " +
           std::to_string(static_cast<long long>(espera_s)) +
           " s. Ele aplica quando voltar a rodar; confira depois com corvath_diario.";
  // "OK;limit changed" splits into the verdict "OK" and its message. Without a semicolon the whole
  // text is the verdict and the message stays empty. A verdict other than exactly "OK" is reported
  // as a refusal.
  const size_t pv = resposta->find(';');
  const std::string veredito = resposta->substr(0, pv);
  const std::string mensagem = pv == std::string::npos ? std::string() : resposta->substr(pv + 1);
  return veredito == "OK" ? "Feito: " + mensagem : "O Ostrivel recusou: " + mensagem;
}

// ---------------------------------------------------------------------------
// The server.

namespace {

using Operacao = std::string (Ferramentas::*)(const Json&);

const std::map<std::string, Operacao> OPERACOES = {
    {"corvath_situacao", &Ferramentas::corvath_situacao},
    {"corvath_robos", &Ferramentas::corvath_robos},
    {"corvath_carteiras", &Ferramentas::corvath_carteiras},
    {"corvath_instancias", &Ferramentas::corvath_instancias},
    {"corvath_explicar_robo", &Ferramentas::corvath_explicar_robo},
    {"corvath_diario", &Ferramentas::corvath_diario},
    {"corvath_preparar_acao", &Ferramentas::corvath_preparar_acao},
};

// Pairs each definition with its method. at throws when a defined tool has no entry in OPERACOES,
// so a mismatch shows when the server is built and not at the first call.
std::map<std::string, mcp_servidor::Ferramenta> corpos(Ferramentas& f) {
  std::map<std::string, mcp_servidor::Ferramenta> out;
  for (const auto& def : DEFINICOES) {
    Operacao op = OPERACOES.at(def.nome);
    // The function keeps a reference to f, so the Ferramentas object must outlive the server that
    // holds these functions. op is copied, as it changes with each turn of the loop.
    out[def.nome] = [&f, op](const Json& args) { return (f.*op)(args); };
  }
  return out;
}

}  // namespace

// The final function given to the base class answers true for ErroDoPedido and types derived from
// it, which marks those errors as the caller's. The other error types raised by the tools answer
// false.
Servidor::Servidor(Ferramentas& ferramentas)
    : mcp_servidor::Servidor(mcp_servidor::Identidade{NOME, VERSAO, PROTOCOLO, INSTRUCOES, "corvath.mcp"}, DEFINICOES,
                             corpos(ferramentas), {},
                             [](const std::exception& e) { return dynamic_cast<const ErroDoPedido*>(&e) != nullptr; }),
      f(ferramentas) {}

void main() {
  // Runs before the first log line and before any input is read; the channel it returns is where
  // rodar sends its output.
  auto canal = mcp_servidor::preparar_processo();
  const fs::path pasta = pasta_padrao();
  LOG.info("MCP do Corvath pronto (" + plataforma::texto_utf8(pasta) + ")");
  // Declared before servidor, so it is destroyed after it; the server's functions refer to this
  // object.
  Ferramentas ferramentas{Dados(pasta)};
  Servidor servidor(ferramentas);
  servidor.rodar(std::cin, *canal);
}

}  // namespace quorvex::corvath_mcp
