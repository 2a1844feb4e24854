// The web interface's server, request pipeline, route tables, static files,
// JSON helpers and the `App` record itself. The screens' operations are in
// tela_resultados.cpp, tela_criacao.cpp and tela_preparo.cpp.
#include "quorvex/web/tela.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <list>
#include <utility>

#include "quorvex/nucleo/datahora.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/servicos/termos.hpp"
#include "quorvex/servicos/traducoes.hpp"

namespace quorvex::tela {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

const std::set<std::string, std::less<>> HOSTS_OK = {"localhost", "127.0.0.1"};

const std::vector<std::string> COLUNAS_RESULTADOS = {
    "teste",       "robo",   "simbolo",      "periodo", "bateria",        "modelo",       "trades",
    "lucro",       "pf",     "dd",           "ret_dd",  "ret_dd_ano",     "anos_negativos", "ganho_medio",
    "perda_media", "acerto", "acerto_empate", "folga",  "zerados",        "recente_ret_dd", "recente_pf",
    "rodado_em",   "overfit", "overfit_nivel", "overfit_usadas"};

namespace {

const registro::Registro log;

std::mutex trava_web;
fs::path web_definida;


}  // namespace

fs::path WEB() {
  {
    std::lock_guard<std::mutex> t(trava_web);
    if (!web_definida.empty()) return web_definida;
  }
  return plataforma::pasta_do_executavel() / "tela_web";
}

void definir_web(const fs::path& pasta) {
  std::lock_guard<std::mutex> t(trava_web);
  web_definida = pasta.empty() ? fs::path() : fs::absolute(pasta);
}

// ---------------------------------------------------------------------------
// JSON values and screen helpers

Json _limpo(const Json& v) {
  if (!v.is_number_float()) return v;
  const double d = v.get<double>();
  if (std::isnan(d)) return nullptr;
  if (std::isinf(d) || std::fabs(d) >= INFINITO) return d > 0 ? "inf" : "-inf";
  return arredondar(d, 4);
}

Json _limpo_json(const Json& v) {
  if (v.is_object()) {
    Json r = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) r[it.key()] = _limpo_json(it.value());
    return r;
  }
  if (v.is_array()) {
    Json r = Json::array();
    for (const Json& x : v) r.push_back(_limpo_json(x));
    return r;
  }
  return _limpo(v);
}

std::vector<Json> _linhas(const TabelaBiblioteca& df, const std::vector<std::string>& colunas) {
  std::vector<std::string> usadas;
  for (const auto& c : colunas)
    if (df.tem_coluna(c)) usadas.push_back(c);
  std::vector<Json> r;
  r.reserve(df.linhas.size());
  for (const Json& linha : df.linhas) {
    Json reg = Json::object();
    for (const auto& c : usadas) {
      auto it = linha.find(c);
      reg[c] = it == linha.end() ? Json(nullptr) : _limpo(*it);
    }
    r.push_back(std::move(reg));
  }
  return r;
}

std::string nome_robo(const Json& caminho) {
  std::string t;
  if (caminho.is_string())
    t = caminho.get<std::string>();
  else if (!caminho.is_null())
    t = escrever_json(caminho, {.so_ascii = false});
  std::replace(t.begin(), t.end(), '\\', '/');
  std::string_view s = t;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  const size_t barra = s.rfind('/');
  std::string_view nome = barra == std::string_view::npos ? s : s.substr(barra + 1);
  const size_t ponto = nome.rfind('.');
  if (ponto != std::string_view::npos && ponto > 0) nome = nome.substr(0, ponto);
  // A bare drive ("C:") names no file: the path is shown as it is.
  if (nome.empty() || (nome.size() == 2 && nome[1] == ':' && barra == std::string_view::npos &&
                       std::isalpha(static_cast<unsigned char>(nome[0]))))
    return t;
  return std::string(nome);
}

std::string motivo_saida(const std::optional<std::string>& motivo, double preco_entrada) {
  static const Regex nivel(R"(^(sl|tp)\s+([-\d.]+))");
  const std::string c = minusculas(aparar(motivo.value_or("")));
  if (auto m = nivel.casar_em(c, 0)) {
    if (m->grupo(1) == "tp") return "Alvo (TP)";
    const std::string preco = m->grupo(2);
    // Only plain decimals: the words for infinity are no price.
    static const Regex decimal(R"(-?(\d+\.?\d*|\.\d+))");
    if (decimal.casa_inteiro(preco)) {
      if (auto v = ler_float(preco)) {
        if (std::fabs(*v - preco_entrada) <= std::fabs(preco_entrada) * 1e-07 + 1e-09) return "Stop na entrada";
      }
    }
    return "Stop (SL)";
  }
  if (c.rfind("so ", 0) == 0) return "Stop out (margem)";
  if (c == "end of test") return "Fim do teste";
  return "Robô";
}

Json validar_regras(const Json& recebidas) {
  if (!recebidas.is_object()) throw ErroDoPedido("o filtro tem que ser uma lista de regras");
  Json r = Json::object();
  for (auto it = recebidas.begin(); it != recebidas.end(); ++it) {
    const std::string& k = it.key();
    if (!k.empty() && k[0] == '_') continue;
    if (!biblioteca::limite(k)) throw ErroDoPedido("filtro desconhecido: " + k);
    const Json& v = it.value();
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) {
      r[k] = nullptr;
      continue;
    }
    const bool numero = v.is_number() && !v.is_boolean();
    if (!numero || (v.is_number_float() && !std::isfinite(v.get<double>())))
      throw ErroDoPedido("valor invalido em " + k + ": use um numero ou deixe vazio");
    if (v.is_number_integer()) {
      r[k] = v;
    } else {
      const double d = v.get<double>();
      // An integral value the page sends as 200.0 is a whole limit; one
      // beyond 64 bits stays as it was sent.
      if (d == std::floor(d) && std::fabs(d) < 9.2e18)
        r[k] = static_cast<std::int64_t>(d);
      else
        r[k] = d;
    }
  }
  return r;
}

std::string _nome_arquivo(std::string_view texto) {
  std::string r;
  bool em_troca = false;
  for (char c : texto) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (ok) {
      r.push_back(c);
      em_troca = false;
    } else if (!em_troca) {
      r.push_back('_');
      em_troca = true;
    }
  }
  if (r.size() > 80) r.resize(80);
  return r.empty() ? "arquivo" : r;
}

// ---------------------------------------------------------------------------
// The record

void _ainda_nao(std::string_view operacao) {
  throw Erro("a operacao " + std::string(operacao) + " ainda nao esta disponivel nesta versao do programa");
}


std::mutex App::_trava_sinc;
std::set<std::string, std::less<>> App::_nao_apurados;
AbrirConsole App::abrir_agente;
std::map<std::string, Json> App::_cache_entradas;
std::mutex App::_trava_entradas;
std::map<std::string, Json> App::_cache_otim;
std::mutex App::_trava_cache_otim;

void App::reiniciar_estado() {
  {
    std::lock_guard<std::mutex> t(_trava_sinc);
    _nao_apurados.clear();
  }
  {
    std::lock_guard<std::mutex> t(_trava_entradas);
    _cache_entradas.clear();
  }
  {
    std::lock_guard<std::mutex> t(_trava_cache_otim);
    _cache_otim.clear();
  }
  abrir_agente = nullptr;
  _reiniciar_preparo();
  banco::Espelho::esquecer_todos();
}

App::App(fs::path r, Config c) : raiz(std::move(r)), ajustes_(std::make_shared<Ajustes>()) {
  ajustes_->cfg = std::make_shared<const Config>(std::move(c));
}

std::shared_ptr<const Config> App::cfg() const {
  std::lock_guard<std::mutex> t(ajustes_->trava);
  return ajustes_->cfg;
}

void App::trocar_cfg(Config novo) {
  auto c = std::make_shared<const Config>(std::move(novo));
  std::lock_guard<std::mutex> t(ajustes_->trava);
  ajustes_->cfg = std::move(c);
}

fs::path App::arq_filtro() const { return raiz / "dados" / "filtro.json"; }
fs::path App::arq_biblioteca() const { return raiz / "dados" / "biblioteca.db"; }
fs::path App::arq_avisos() const { return raiz / "logs" / "AVISOS.txt"; }
fs::path App::arq_config() const { return raiz / "agente.json"; }
fs::path App::pasta_fontes() const { return raiz / "dados" / "robos_fonte"; }
fs::path App::pasta_lixeira_testes() const { return raiz / "dados" / "lixeira_testes"; }
fs::path App::arq_ocultas() const { return raiz / "dados" / "painel_ocultas.json"; }

// A walk-forward's plan file, shared by the screens: the Results screen checks
// every name before deleting, the walk-forward screens read and act on it.
fs::path App::_arq_wf(const Json& bateria) const {
  if (!bateria.is_string()) throw ErroDoPedido("walk-forward invalido");
  const std::string& b = bateria.get_ref<const std::string&>();
  // An out-of-sample battery of a 40-character name passes the check.
  const std::string sem_oos = b.size() >= 4 && b.compare(b.size() - 4, 4, "_oos") == 0 ? b.substr(0, b.size() - 4) : b;
  if (!acoes::NOME_BATERIA.casa_inteiro(sem_oos)) throw ErroDoPedido("walk-forward invalido");
  const fs::path arq = raiz / "dados" / "walkforward" / plataforma::caminho_utf8(b + ".json");
  std::error_code ec;
  if (!fs::is_regular_file(arq, ec)) throw ErroDoPedido("walk-forward nao encontrado");
  return arq;
}

// ---------------------------------------------------------------------------
// The request pipeline

namespace {

/// A reply to send: status, body, content type and further headers.
struct Resposta {
  int status = 200;
  std::string corpo;
  std::string tipo;
  std::vector<std::pair<std::string, std::string>> extra;
};

/// The reply of `_json`: compact UTF-8 JSON with ", " and ": ", and strict:
/// a number the services did not clean and JSON has no form for goes out as
/// the Results screen's forms (NaN as null, an infinity as "inf" or "-inf"),
/// so the page's parser reads every reply. Raises ErroDecodificacao for a
/// text that is not UTF-8.
Resposta json_resposta(const Json& dados, int status = 200) {
  return {status, escrever_json(dados, {.so_ascii = false, .estrito = true}), "application/json; charset=utf-8", {}};
}

/// {"erro": texto}. Never raises (but for lack of memory): bytes of `texto`
/// that are not UTF-8 (a refusal quoting what the client sent) are replaced,
/// so every refusal reaches its client.
Resposta erro_resposta(int status, std::string_view texto) {
  Json o = Json::object();
  o["erro"] = utf8_substituindo(texto);
  return json_resposta(o, status);
}

/// A request as it arrived.
struct Pedido {
  std::string metodo, alvo, versao;
  std::vector<std::pair<std::string, std::string>> cabecalhos;
  std::string corpo;

  std::optional<std::string> cabecalho(std::string_view nome) const {
    const std::string n = minusculas_ascii(nome);
    for (const auto& [k, v] : cabecalhos)
      if (minusculas_ascii(k) == n) return v;
    return std::nullopt;
  }
  std::string caminho() const { return alvo.substr(0, alvo.find('?')); }
  /// How many headers are named `nome` (letter case ignored).
  size_t quantos(std::string_view nome) const {
    const std::string n = minusculas_ascii(nome);
    return static_cast<size_t>(
        std::count_if(cabecalhos.begin(), cabecalhos.end(), [&](const auto& c) { return minusculas_ascii(c.first) == n; }));
  }
};

const char* razao(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Unknown";
  }
}

/// "Sat, 26 Dec 2026 15:00:00 GMT".
std::string data_http(double agora) {
  static const std::array<const char*, 7> DIAS = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const std::array<const char*, 12> MESES = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const DataHora t{static_cast<std::int64_t>(std::floor(agora))};
  const Data d = t.data();
  const std::int64_t s = t.segundos_no_dia();
  char b[64];
  std::snprintf(b, sizeof b, "%s, %02d %s %04d %02d:%02d:%02d GMT", DIAS[t.dia_semana()], d.dia, MESES[d.mes - 1],
                d.ano, static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
  return b;
}

/// The head of a reply, headers in their fixed order; every reply the server
/// makes carries the four security headers.
std::string cabeca_da_resposta(const Resposta& r) {
  std::string h = "HTTP/1.0 " + std::to_string(r.status) + " " + razao(r.status) + "\r\n";
  h += "Server: Tarvelon\r\n";
  h += "Date: " + data_http(plataforma::agora()) + "\r\n";
  h += "Content-Type: " + r.tipo + "\r\n";
  h += "Content-Length: " + std::to_string(r.corpo.size()) + "\r\n";
  h += "Cache-Control: no-store\r\n";
  h += "X-Content-Type-Options: nosniff\r\n";
  h += "X-Frame-Options: DENY\r\n";
  h += "Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'\r\n";
  for (const auto& [k, v] : r.extra) h += k + ": " + v + "\r\n";
  h += "\r\n";
  return h;
}

/// The whole reply as one text: its head, then its body.
std::string montar_resposta(const Resposta& r) { return cabeca_da_resposta(r) + r.corpo; }

/// The page the HTTP layer itself makes for requests it does not handle.
Resposta pagina_do_servidor(int status, std::string_view texto) {
  std::string html = "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Error response</title></head>\n"
                     "<body><h1>Error response</h1><p>Error code: " + std::to_string(status) + "</p><p>Message: " +
                     std::string(texto) + ".</p></body>\n</html>\n";
  return {status, html, "text/html;charset=utf-8", {}};
}

/// Two `Host` headers name no one host: which of them the check read would
/// be a guess, so the request is refused before it.
std::optional<Resposta> host_repetido(const Pedido& p) {
  if (p.quantos("Host") > 1) return erro_resposta(400, "pedido com mais de um cabecalho Host");
  return std::nullopt;
}

bool host_ok(const Pedido& p) {
  std::string h = p.cabecalho("Host").value_or("");
  const size_t dois = h.rfind(':');
  if (dois != std::string::npos) h = h.substr(0, dois);
  size_t i = 0, f = h.size();
  while (i < f && (h[i] == '[' || h[i] == ']')) ++i;
  while (f > i && (h[f - 1] == '[' || h[f - 1] == ']')) --f;
  h = minusculas(h.substr(i, f - i));
  return HOSTS_OK.count(h) > 0;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// A query component decoded: "+" as a blank, percent escapes as bytes
/// (a malformed escape stays as written), invalid UTF-8 replaced.
std::string decodificar(std::string_view s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      r.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      r.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      r.push_back(s[i]);
    }
  }
  return utf8_substituindo(r);
}

/// The query parameters: the first value of each name, empty values dropped.
}  // namespace

std::map<std::string, std::string> _parametros(std::string_view alvo) {
  std::map<std::string, std::string> r;
  const size_t q = alvo.find('?');
  if (q == std::string_view::npos) return r;
  std::string_view resto = alvo.substr(q + 1);
  const size_t hash = resto.find('#');
  if (hash != std::string_view::npos) resto = resto.substr(0, hash);
  while (!resto.empty()) {
    const size_t e = resto.find_first_of("&;");
    std::string_view par = resto.substr(0, e);
    resto = e == std::string_view::npos ? std::string_view() : resto.substr(e + 1);
    const size_t igual = par.find('=');
    if (igual == std::string_view::npos) continue;
    std::string nome = decodificar(par.substr(0, igual));
    std::string valor = decodificar(par.substr(igual + 1));
    if (valor.empty()) continue;
    r.emplace(std::move(nome), std::move(valor));
  }
  return r;
}

namespace {

std::string parametro(const std::map<std::string, std::string>& q, const char* nome) {
  auto it = q.find(nome);
  return it == q.end() ? std::string() : it->second;
}

/// A JSON value's truth, as the route tables read flags.
bool verdade(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return como_double(v) != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

/// Member `k` of the body exactly as sent (null when absent). A body that is
/// not an object cannot give keys: an unexpected error.
Json chave(const Json& corpo, const char* k) {
  if (!corpo.is_object()) throw ErroTipo("o corpo do pedido nao e um objeto JSON");
  auto it = corpo.find(k);
  return it == corpo.end() ? Json(nullptr) : *it;
}

Json chave_ou_nulo(const Json& corpo, const char* k) {
  Json v = chave(corpo, k);
  return verdade(v) ? v : Json(nullptr);
}

Json chave_com_padrao(const Json& corpo, const char* k, Json padrao) {
  if (!corpo.is_object()) throw ErroTipo("o corpo do pedido nao e um objeto JSON");
  auto it = corpo.find(k);
  return it == corpo.end() ? padrao : *it;
}

Json embrulhar(const char* chave, Json valor) {
  Json o = Json::object();
  o[chave] = std::move(valor);
  return o;
}

Resposta download(std::string dados, const std::string& tipo, const std::string& nome) {
  return {200, std::move(dados), tipo, {{"Content-Disposition", "attachment; filename=\"" + nome + "\""}}};
}

constexpr const char* TIPO_EXCEL = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// ---- static page files

std::string tipo_de(const fs::path& arquivo) {
  const std::string ext = plataforma::texto_utf8(arquivo.extension());
  if (ext == ".md") return "text/markdown";
  static const std::map<std::string, std::string> TABELA = {
      {".html", "text/html"},        {".htm", "text/html"},         {".css", "text/css"},
      {".js", "application/javascript"}, {".mjs", "application/javascript"}, {".json", "application/json"},
      {".txt", "text/plain"},        {".csv", "text/csv"},          {".xml", "text/xml"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},         {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},          {".map", "application/json"},
      {".pdf", "application/pdf"},   {".wasm", "application/wasm"}};
  auto it = TABELA.find(ext);
  if (it == TABELA.end()) it = TABELA.find(minusculas_ascii(ext));
  // ".MD" is not forced to Markdown, and the table does not list it.
  if (it == TABELA.end() || minusculas_ascii(ext) == ".md") return "application/octet-stream";
  return it->second;
}

/// Whether `dentro` lies under `pasta`, comparing whole components of the two
/// canonical paths (never as text: "/x/web2" is not under "/x/web").
bool contido(const fs::path& pasta, const fs::path& dentro) {
  auto a = pasta.begin(), b = dentro.begin();
  for (; a != pasta.end(); ++a, ++b) {
    if (a->empty()) continue;  // a trailing separator
    if (b == dentro.end() || *a != *b) return false;
  }
  return true;
}

Resposta estatico(const App& app, const std::string& caminho) {
  std::string nome = caminho.empty() || caminho == "/" ? "index.html" : caminho;
  if (nome != "index.html") {
    size_t i = 0;
    while (i < nome.size() && nome[i] == '/') ++i;
    nome = nome.substr(i);
  }
  static const Regex idioma(R"(idiomas/([a-z]{2})\.json)");
  if (auto m = idioma.procurar(nome); m && m->inicio() == 0 && m->fim() == nome.size()) {
    const std::string cod = m->grupo(1);
    if (std::find(traducoes::IDIOMAS.begin(), traducoes::IDIOMAS.end(), cod) != traducoes::IDIOMAS.end())
      return json_resposta(traducoes::lista_final(app.raiz, cod, WEB()));
  }
  // A NUL ends the name where the system reads it: "index.html\0x" would be
  // index.html. No file of the page has one.
  if (nome.find('\0') != std::string::npos) return erro_resposta(404, "pagina nao encontrada");
  std::error_code ec;
  const fs::path web = fs::weakly_canonical(fs::absolute(WEB()), ec);
  if (ec) return erro_resposta(404, "pagina nao encontrada");
  const fs::path alvo = fs::weakly_canonical(web / plataforma::caminho_utf8(nome), ec);
  if (ec || !contido(web, alvo) || alvo == web || !fs::is_regular_file(alvo, ec))
    return erro_resposta(404, "pagina nao encontrada");
  std::string tipo = tipo_de(alvo);
  if (tipo.rfind("text/", 0) == 0 || tipo == "application/javascript") tipo += "; charset=utf-8";
  return {200, plataforma::ler_arquivo(alvo), tipo, {}};
}

// ---- routes

Resposta rota_get(App& app, const std::string& caminho, const std::map<std::string, std::string>& q) {
  auto j = [](const Json& v) { return json_resposta(v); };
  if (caminho == "/api/corvath") return j(app.corvath());
  if (caminho == "/api/corvath/diario") return j(app.corvath_diario(parametro(q, "conta")));
  if (caminho == "/api/corvath/sugestoes") return j(app.corvath_sugestoes(parametro(q, "conta")));
  if (caminho == "/api/idioma_padrao") {
    auto idioma = app.idioma_padrao();
    return j(embrulhar("idioma", idioma ? Json(*idioma) : Json(nullptr)));
  }
  if (caminho == "/api/atualizacao") return j(app.atualizacao());
  if (caminho == "/api/preparar") return j(app.preparar());
  if (caminho == "/api/termos") return j(app.termos());
  if (caminho == "/api/terminadas") return j(app.terminadas());
  if (caminho == "/api/painel") return {200, app.painel_json(), "application/json; charset=utf-8", {}};
  if (caminho == "/api/resultados") return {200, app.resultados_json(), "application/json; charset=utf-8", {}};
  if (caminho == "/api/conta") return j(app.conta());
  if (caminho == "/api/lixeira_testes") return j(app.lixeira());
  if (caminho == "/api/filtro") return j(app.catalogo());
  if (caminho == "/api/novo") return {200, app.novo_json(), "application/json; charset=utf-8", {}};
  if (caminho == "/api/novo/entradas") return j(app.novo_entradas(parametro(q, "base")));
  if (caminho == "/api/novo/varios") return j(app.novo_varios(parametro(q, "bateria")));
  if (caminho == "/api/pc") return j(app.meu_pc());
  if (caminho == "/api/pc/limpeza") return j(app.limpeza_previa());
  if (caminho == "/api/robos") return j(app.robos());
  if (caminho == "/api/agente") return j(app.agente());
  if (caminho == "/api/wf") return j(app.wf_lista());
  if (caminho == "/api/robos/parametros") return j(app.robos_parametros(parametro(q, "robo")));
  if (caminho == "/api/wf/resultado") return j(app.wf_resultado(parametro(q, "bateria")));
  if (caminho == "/api/overfit") return j(app.overfit_teste(parametro(q, "teste")));
  if (caminho == "/api/trades") return j(app.trades(parametro(q, "teste")));
  if (caminho == "/api/traducoes") return j(app.traducoes(parametro(q, "idioma")));
  if (caminho == "/api/traducoes/resumo") return j(app.traducoes_resumo());
  if (caminho == "/api/traducoes/csv") {
    const std::string idioma = parametro(q, "idioma");
    std::string dados = app.traducoes_csv(idioma);
    return download(std::move(dados), "text/csv; charset=utf-8", "traducao_" + _nome_arquivo(idioma) + ".csv");
  }
  if (caminho == "/api/excel/resultados")
    return download(app.excel_resultados(), TIPO_EXCEL, "resultados_tarvelon.xlsx");
  if (caminho == "/api/excel/trades") {
    const std::string teste = parametro(q, "teste");
    std::string dados = app.excel_trades(teste);
    return download(std::move(dados), TIPO_EXCEL, "trades_" + _nome_arquivo(teste) + ".xlsx");
  }
  return estatico(app, caminho);
}

/// The texts of route 37's list: texts unchanged, other items as their JSON
/// text; the first 5000 only.
std::vector<std::string> lista_de_textos(const Json& v) {
  std::vector<std::string> r;
  if (!v.is_array()) return r;
  for (const Json& x : v) {
    if (r.size() >= 5000) break;
    r.push_back(x.is_string() ? x.get<std::string>() : escrever_json(x, {.so_ascii = false}));
  }
  return r;
}

/// Routes after the terms gate; none when the path names no route.
std::optional<Resposta> rota_post(App& app, const std::string& caminho, const Json& corpo) {
  auto j = [](const Json& v) { return json_resposta(v); };
  if (caminho == "/api/corvath/acao") return j(app.corvath_acao(corpo));
  if (caminho == "/api/corvath/limites") return j(app.corvath_limites(corpo));
  if (caminho == "/api/atualizacao/verificar") return j(app.atualizacao_verificar());
  if (caminho == "/api/atualizacao/instalar") return j(app.atualizacao_instalar());
  if (caminho == "/api/preparar/comecar") return j(app.preparar_comecar(corpo));
  if (caminho == "/api/fila/pausar") return j(embrulhar("mudaram", app.pausar(chave(corpo, "baterias"), true)));
  if (caminho == "/api/fila/retomar") return j(embrulhar("mudaram", app.pausar(chave(corpo, "baterias"), false)));
  if (caminho == "/api/wf/apagar") return j(app.wf_apagar(chave(corpo, "baterias")));
  if (caminho == "/api/lixeira_testes/apagar_de_vez") return j(app.apagar_de_vez_testes(chave(corpo, "pasta")));
  if (caminho == "/api/robos/lixeira/apagar_de_vez") return j(app.apagar_de_vez_robos(chave(corpo, "lote")));
  if (caminho == "/api/avisos/limpar") return j(app.limpar_avisos());
  if (caminho == "/api/painel/apagar") return j(app.apagar_baterias(chave(corpo, "baterias")));
  if (caminho == "/api/painel/esconder")
    return j(app.ocultar_baterias(chave(corpo, "baterias"), verdade(chave(corpo, "mostrar"))));
  if (caminho == "/api/fila/cancelar") return j(embrulhar("mudaram", app.cancelar(chave(corpo, "baterias"))));
  if (caminho == "/api/fila/repetir") return j(embrulhar("mudaram", app.repetir_falhos(chave(corpo, "baterias"))));
  if (caminho == "/api/fila/confirmar")
    return j(app.confirmar(chave(corpo, "bateria"), verdade(chave(corpo, "ticks"))));
  if (caminho == "/api/agente/iniciar") return j(embrulhar("mensagem", app.iniciar_agente()));
  if (caminho == "/api/agente/parar") return j(embrulhar("mensagem", app.parar_agente()));
  if (caminho == "/api/novo/previa") return j(app.novo_previa(corpo));
  if (caminho == "/api/novo/enviar") return j(app.novo_enviar(corpo));
  if (caminho == "/api/novo/varios/previa") return j(app.novo_varios_previa(corpo));
  if (caminho == "/api/novo/varios/enviar") return j(app.novo_varios_enviar(corpo));
  if (caminho == "/api/wf/analisar") return j(app.wf_analisar(chave(corpo, "bateria")));
  if (caminho == "/api/traducoes/salvar") return j(app.traducao_salvar(corpo));
  if (caminho == "/api/traducoes/desfazer") return j(app.traducao_desfazer(corpo));
  if (caminho == "/api/wf/ticks") return j(app.wf_ticks(chave(corpo, "bateria")));
  if (caminho == "/api/explicar") return j(app.explicar_texto(chave(corpo, "teste")));
  if (caminho == "/api/pc/limpar") return j(app.limpar());
  if (caminho == "/api/pc/diagnostico") return j(embrulhar("mensagem", app.diagnostico()));
  if (caminho == "/api/pc/config") return j(app.salvar_config(chave(corpo, "config")));
  if (caminho == "/api/robos/recompilar") return j(app.robos_recompilar(chave(corpo, "robos")));
  if (caminho == "/api/robos/enviar") return j(app.robos_enviar(corpo));
  if (caminho == "/api/robos/copiar") return j(app.robos_copiar(chave(corpo, "rel")));
  if (caminho == "/api/robos/testar") return j(app.robos_testar(corpo));
  if (caminho == "/api/robos/remover") return j(app.robos_remover(corpo));
  if (caminho == "/api/robos/na_fila") {
    const Json robos = corpo.is_object() ? chave(corpo, "robos") : Json(nullptr);
    return j(embrulhar("testes", app.robos_na_fila(lista_de_textos(robos))));
  }
  if (caminho == "/api/robos/restaurar") return j(app.robos_restaurar(chave(corpo, "lote")));
  if (caminho == "/api/resultados/fora")
    return j(app.aprovados_fora(chave_ou_nulo(corpo, "bateria"), chave_com_padrao(corpo, "modelo", 4),
                                verdade(chave(corpo, "todas"))));
  if (caminho == "/api/resultados/ticks")
    return j(app.aprovados_ticks(chave_ou_nulo(corpo, "bateria"), verdade(chave(corpo, "todas"))));
  if (caminho == "/api/conta/entrar") return j(app.conta_entrar());
  if (caminho == "/api/conta/copiar") return j(app.conta_copiar());
  if (caminho == "/api/conta/conferir") return j(app.conta_conferir());
  if (caminho == "/api/etapas/agora") return j(app.etapa2_agora(chave(corpo, "bateria")));
  if (caminho == "/api/resultados/apagar") return j(app.apagar_testes(chave(corpo, "testes")));
  if (caminho == "/api/lixeira_testes/restaurar") return j(app.restaurar_testes(chave(corpo, "pasta")));
  if (caminho == "/api/carteira") return j(app.carteira(corpo));
  if (caminho == "/api/filtro/previa") return j(app.previa(chave(corpo, "regras")));
  if (caminho == "/api/filtro/salvar") return j(app.salvar_filtro(chave(corpo, "regras")));
  return std::nullopt;
}

/// An unexpected error: logged with where it happened, answered 500. A
/// full disk (507) and a read-only disk or forbidden folder (503) are no
/// fault of the program: they are answered in words the user can act on.
Resposta inesperado(const std::exception& e, const std::string& onde) {
  log.erro("tela: erro em " + utf8_substituindo(onde) + ": " + utf8_substituindo(e.what()));
  switch (recusa_do_disco(e)) {
    case RecusaDoDisco::CHEIO:
      return erro_resposta(507, std::string("disco cheio: libere espaco no disco e tente de novo (") + e.what() + ")");
    case RecusaDoDisco::SO_LEITURA:
      return erro_resposta(503, std::string("o disco nao deixa gravar (somente leitura ou sem permissao): confira a "
                                            "pasta do programa e tente de novo (") +
                                    e.what() + ")");
    case RecusaDoDisco::NENHUMA:
      break;
  }
  return erro_resposta(500, std::string("erro inesperado: ") + e.what());
}

Resposta atender_get(App& app, const Pedido& p) {
  if (auto r = host_repetido(p)) return std::move(*r);
  if (!host_ok(p)) return erro_resposta(403, "acesso so pelo proprio PC");
  const std::string caminho = p.caminho();
  const auto q = _parametros(p.alvo);
  try {
    return rota_get(app, caminho, q);
  } catch (const ErroDoPedido& e) {
    return erro_resposta(400, e.what());
  } catch (const std::exception& e) {
    return inesperado(e, caminho);
  }
}

/// The longest request head read; a longer one is answered 431.
constexpr size_t LIMITE_CABECA = 65536;

const char* const CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

/// Whether `c` may stand in a header's name: the characters of an HTTP token
/// (letters, digits and !#$%&'*+-.^_`|~), so no blank, no control character,
/// no byte past ASCII.
bool de_token(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

/// `v` without the blanks HTTP allows around a header's value (spaces and
/// tabs; any other byte is part of the value).
std::string sem_brancos_http(std::string_view v) {
  const size_t i = v.find_first_not_of(" \t");
  if (i == std::string_view::npos) return {};
  return std::string(v.substr(i, v.find_last_not_of(" \t") - i + 1));
}

/// A header line quoted in a refusal: whole when short, else its start.
std::string citar_linha(std::string_view l) { return "\"" + prefixo_cp(utf8_substituindo(l), 80) + "\""; }

/// The request line and headers of `cabeca` (the head without its blank
/// line) into `p`. Answers the refusal of a head that HTTP does not read as
/// a request, before any route: a request line that is not HTTP (the layer's
/// own 400 page), and a header line whose name is not an HTTP token, blank
/// before the colon included, that has no colon at all, or that holds a
/// line end or a NUL (400 in words).
/// A name taken apart from how HTTP reads it would let "Transfer-Encoding :"
/// or "Host :" past the checks that look them up by name, while a reader in
/// between reads them as the header they spell.
std::optional<Resposta> ler_cabeca(std::string_view cabeca, Pedido& p) {
  std::vector<std::string> linhas = dividir(std::string(cabeca), "\r\n");
  const auto partes = dividir(linhas.empty() ? std::string() : linhas[0], " ");
  if (partes.size() != 3 || partes[0].empty() || partes[1].empty() || partes[2].rfind("HTTP/", 0) != 0)
    return pagina_do_servidor(400, "Bad request syntax");
  p.metodo = partes[0];
  p.alvo = partes[1];
  p.versao = partes[2];
  for (size_t i = 1; i < linhas.size(); ++i) {
    const std::string& l = linhas[i];
    // A line end or a NUL inside a line: a reader that ends lines at a bare
    // line feed would find another header there.
    if (l.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return erro_resposta(400, "pedido com uma quebra de linha ou um byte nulo dentro de um cabecalho: " + citar_linha(l));
    if (!l.empty() && (l[0] == ' ' || l[0] == '\t') && !p.cabecalhos.empty()) {
      p.cabecalhos.back().second += " " + sem_brancos_http(l);
      continue;
    }
    const size_t dois = l.find(':');
    if (dois == std::string::npos)
      return erro_resposta(400, "pedido com uma linha de cabecalho sem dois-pontos: " + citar_linha(l));
    const std::string_view nome = std::string_view(l).substr(0, dois);
    if (nome.empty() || !std::all_of(nome.begin(), nome.end(), de_token))
      return erro_resposta(400, "pedido com nome de cabecalho invalido: " + citar_linha(nome) +
                                    " (o nome vai ate os dois-pontos, sem espacos)");
    p.cabecalhos.emplace_back(std::string(nome), sem_brancos_http(std::string_view(l).substr(dois + 1)));
  }
  return std::nullopt;
}

/// Bytes of POST bodies reserved now, across every connection and
/// `responder` call of the process; at most LIMITE_CORPOS_EM_MEMORIA.
std::atomic<std::int64_t> corpos_em_memoria{0};

/// A share of LIMITE_CORPOS_EM_MEMORIA held for one body, from before its
/// first byte is read until its reply is made; given back when released,
/// moved from or destroyed.
class ReservaDeCorpo {
 public:
  ReservaDeCorpo() = default;
  ReservaDeCorpo(ReservaDeCorpo&& o) noexcept : n_(std::exchange(o.n_, 0)) {}
  ReservaDeCorpo& operator=(ReservaDeCorpo&& o) noexcept {
    if (this != &o) {
      soltar();
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~ReservaDeCorpo() { soltar(); }

  /// `n` bytes more, or none when they would go past the bound.
  static std::optional<ReservaDeCorpo> tomar(std::int64_t n) {
    std::int64_t em_uso = corpos_em_memoria.load();
    do {
      if (em_uso + n > LIMITE_CORPOS_EM_MEMORIA) return std::nullopt;
    } while (!corpos_em_memoria.compare_exchange_weak(em_uso, em_uso + n));
    ReservaDeCorpo r;
    r.n_ = n;
    return r;
  }
  void soltar() {
    if (n_ != 0) corpos_em_memoria.fetch_sub(std::exchange(n_, 0));
  }

 private:
  std::int64_t n_ = 0;
};

/// What a POST needs before its body is read: a reply at once (no byte of
/// the body read), or how many bytes to read and their share of the bound.
struct AntesDoCorpo {
  std::optional<Resposta> resposta;
  size_t tamanho = 0;      ///< the declared length
  bool continuar = false;  ///< the client waits for "100 Continue" first
  ReservaDeCorpo reserva;
};

/// The POST pipeline up to the body: host, action header and content type,
/// a body of declared length, the path's limit and the bound of all bodies.
AntesDoCorpo antes_do_corpo(const Pedido& p) {
  AntesDoCorpo a;
  if (auto r = host_repetido(p)) {
    a.resposta = std::move(r);
    return a;
  }
  if (!host_ok(p)) {
    a.resposta = erro_resposta(403, "acesso so pelo proprio PC");
    return a;
  }
  const std::string tipo = p.cabecalho("Content-Type").value_or("");
  if (p.cabecalho(CABECALHO_ACAO).value_or("") != "1" || tipo.rfind("application/json", 0) != 0) {
    a.resposta = erro_resposta(403, "acao recusada");
    return a;
  }
  // A body sent in chunks is not read: taken as having no length, its
  // action would run on {} (a battery from every battery, say).
  if (p.cabecalho("Transfer-Encoding")) {
    a.resposta = erro_resposta(411, "o pedido precisa dizer o tamanho do corpo (Content-Length); "
                                    "corpo em partes (Transfer-Encoding) nao e aceito");
    return a;
  }
  // Two lengths name no one body: whichever the read took, a reader in
  // between could take the other, and the rest of the bytes would be read
  // as a request of their own.
  if (p.quantos("Content-Length") > 1) {
    a.resposta = erro_resposta(400, "pedido com mais de um cabecalho Content-Length");
    return a;
  }
  // The length is digits and nothing else, as HTTP writes it: a sign or a
  // blank inside is read one way here and another by a reader in between; a
  // negative length would leave the read waiting for ever. An empty one
  // counts as none, as an absent one does.
  std::int64_t n = 0;
  if (const auto declarado = p.cabecalho("Content-Length"); declarado && !declarado->empty()) {
    const bool digitos = std::all_of(declarado->begin(), declarado->end(), [](char c) { return c >= '0' && c <= '9'; });
    const auto v = digitos ? ler_inteiro(*declarado) : std::nullopt;
    if (!v) {
      a.resposta = erro_resposta(400, "Content-Length invalido: " + *declarado);
      return a;
    }
    n = *v;
  }
  const std::int64_t limite = p.caminho() == "/api/robos/enviar" ? LIMITE_CORPO_ROBOS : LIMITE_CORPO;
  if (n > limite) {
    a.resposta = erro_resposta(400, "pedido grande demais");
    return a;
  }
  auto reserva = ReservaDeCorpo::tomar(n);
  if (!reserva) {
    a.resposta = erro_resposta(503, "o programa ja esta recebendo outros envios grandes; "
                                    "espere eles terminarem e tente de novo");
    return a;
  }
  a.reserva = std::move(*reserva);
  a.tamanho = static_cast<size_t>(n);
  a.continuar = minusculas_ascii(p.cabecalho("Expect").value_or("")) == "100-continue";
  return a;
}

Resposta corpo_incompleto() { return erro_resposta(400, "pedido incompleto: o corpo nao chegou a tempo"); }

/// The POST pipeline from a body read whole (`p.corpo`): parsed (every text
/// of it UTF-8, else refused before any service runs), the terms gate, the
/// route.
Resposta atender_post(App& app, const Pedido& p) {
  const std::string caminho = p.caminho();
  try {
    const Json corpo = p.corpo.empty() ? Json::object() : ler_json(p.corpo);
    if (caminho == "/api/termos/aceitar") return json_resposta(app.termos_aceitar(corpo));
    if (!termos::aceito(app.raiz)) throw ErroDoPedido("aceite os Termos de Uso primeiro (recarregue a tela)");
    if (auto r = rota_post(app, caminho, corpo)) return std::move(*r);
    return erro_resposta(404, "acao desconhecida");
  } catch (const ErroDoPedido& e) {
    return erro_resposta(400, e.what());
  } catch (const ErroValor& e) {
    return erro_resposta(400, e.what());
  } catch (const std::exception& e) {
    return inesperado(e, p.alvo);
  }
}

/// The reply to a whole request (a POST's body in `p.corpo`, its checks
/// before the body passed). Never raises but for lack of memory.
Resposta atender(App& app, const Pedido& p) {
  try {
    if (p.metodo == "GET") return atender_get(app, p);
    if (p.metodo == "POST") return atender_post(app, p);
    return pagina_do_servidor(501, "Unsupported method ('" + p.metodo + "')");
  } catch (const std::exception& e) {
    return inesperado(e, p.alvo);
  }
}

}  // namespace

std::string responder(App& app, std::string_view bytes) {
  const size_t fim = bytes.find("\r\n\r\n");
  if (fim == std::string_view::npos || fim > LIMITE_CABECA)
    return bytes.size() > LIMITE_CABECA ? montar_resposta(pagina_do_servidor(431, "Line too long")) : std::string();
  Pedido p;
  if (auto recusa = ler_cabeca(bytes.substr(0, fim), p)) return montar_resposta(*recusa);
  std::string saida;
  if (p.metodo == "POST") {
    AntesDoCorpo a = antes_do_corpo(p);
    if (a.resposta) return montar_resposta(*a.resposta);
    if (a.continuar) saida = CONTINUE;
    const std::string_view corpo = bytes.substr(fim + 4);
    if (corpo.size() < a.tamanho) return saida + montar_resposta(corpo_incompleto());
    p.corpo = std::string(corpo.substr(0, a.tamanho));
  }
  return saida + montar_resposta(atender(app, p));
}

// ---------------------------------------------------------------------------
// The server
//
// One I/O context serves every connection, run by the thread in `servir`:
// accepting, reading heads and bodies, writing replies. An idle connection
// holds its socket, a deadline and the bytes it sent, nothing more; only a
// request read whole gets a thread, on which its route runs. At most
// `LIMITE_CONEXOES` connections are open at once: a new one closes the one
// idle longest (a client that sent nothing for the longest time), and while
// every open one is being answered the others wait in the listen queue. A
// failed accept is tried again after a pause that grows to a second, never
// ending the server; when the descriptors run out, the cap comes down so that
// the requests being answered still have descriptors for their files.

std::atomic<double> Servidor::PRAZO_LEITURA_S{30.0};
int Servidor::LIMITE_CONEXOES = 256;

namespace {
class Conexao;
}  // namespace

struct Servidor::Estado {
  App* app = nullptr;
  asio::io_context io;
  tcp::acceptor aceitador{io};
  int porta = 0;
  std::atomic<bool> parando{false};

  // Touched only by the thread running `io` (or, when none runs, by the
  // thread that stops the server).
  /// The open connections, in the order they came.
  std::list<std::shared_ptr<Conexao>> abertas;
  /// The cap: LIMITE_CONEXOES when the server was built, and the one in
  /// force, lowered for a while after the descriptors ran out.
  int limite_normal = 0;
  int limite = 0;
  std::chrono::steady_clock::time_point falta_de_descritores{};
  /// The pause before the next accept after a failed one (0: none failed).
  std::chrono::milliseconds espera{0};
  asio::steady_timer pausa{io};
  /// No accept is pending: every open connection was being answered.
  bool esperando_vaga = false;
  /// The listening socket is closed.
  bool escuta_fechada = false;

  // Shared with the other threads, under `m`.
  std::mutex m;
  std::condition_variable cv;
  /// Open connections (being read, answered or written).
  int ativos = 0;
  /// `servir` runs the I/O context.
  bool servindo = false;
};

namespace {

using Estado = Servidor::Estado;
using Relogio = std::chrono::steady_clock;

/// Fewest connections the cap comes down to, and the descriptors it leaves
/// free for the requests being answered when they ran out.
constexpr int LIMITE_MINIMO = 8;
constexpr int FOLGA_DESCRITORES = 32;
/// How long a lowered cap stays lowered after the last shortage.
constexpr auto VOLTA_DO_LIMITE = std::chrono::seconds(60);

void aceitar(const std::shared_ptr<Estado>& e);

Relogio::time_point prazo_de_leitura() {
  return Relogio::now() + std::chrono::duration_cast<Relogio::duration>(
                              std::chrono::duration<double>(Servidor::PRAZO_LEITURA_S.load()));
}

/// One connection: its socket, accepted straight into it and never moved (a
/// moved-from socket still points at its context's socket service, and on
/// Windows destroying it after that context is gone touches freed memory),
/// its deadline and what it sent. Every member is touched only on the thread
/// running the server's I/O context, but the request itself, which its
/// request thread reads while the connection is being answered.
class Conexao : public std::enable_shared_from_this<Conexao> {
 public:
  explicit Conexao(std::shared_ptr<Estado> e) : e_(std::move(e)), socket_(e_->io), relogio_(e_->io) {}

  tcp::socket& socket() { return socket_; }
  /// Still sending its request: it may be closed to make room.
  bool ociosa() const { return fase_ == Fase::CABECA || fase_ == Fase::CORPO; }
  /// When it last sent a byte (or was accepted).
  Relogio::time_point ultima() const { return ultima_; }

  /// A connection just accepted, at `lugar` in the open list: reads its head
  /// before the deadline, or closes.
  void comecar(std::list<std::shared_ptr<Conexao>>::iterator lugar) {
    lugar_ = lugar;
    ultima_ = Relogio::now();
    {
      std::lock_guard<std::mutex> t(e_->m);
      ++e_->ativos;
    }
    auto eu = shared_from_this();
    relogio_.expires_at(prazo_de_leitura());
    relogio_.async_wait([eu](const beast::error_code& ec) {
      if (!ec && eu->fase_ == Fase::CABECA) eu->fechar();  // no whole head in time: nothing to answer
    });
    ler();
  }

  /// Closes the socket and leaves the open list; idempotent.
  void fechar() {
    if (fase_ == Fase::FECHADA) return;
    auto eu = shared_from_this();
    fase_ = Fase::FECHADA;
    reserva_.soltar();
    beast::error_code ec;
    relogio_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    e_->abertas.erase(lugar_);
    {
      std::lock_guard<std::mutex> t(e_->m);
      --e_->ativos;
    }
    e_->cv.notify_all();
    if (e_->esperando_vaga) {
      e_->esperando_vaga = false;
      aceitar(e_);
    }
  }

 private:
  enum class Fase { CABECA, CORPO, ATENDENDO, ESCREVENDO, FECHADA };

  std::shared_ptr<Estado> e_;  // first: the socket goes before its context
  tcp::socket socket_;
  asio::steady_timer relogio_;
  Fase fase_ = Fase::CABECA;
  Relogio::time_point ultima_;
  std::list<std::shared_ptr<Conexao>>::iterator lugar_;
  /// The bytes of the head, then of the body; `lidos_` of them are real.
  std::string entrada_;
  size_t lidos_ = 0;
  /// Bytes of the head already searched for its end.
  size_t procurados_ = 0;
  size_t tamanho_ = 0;  ///< the body's declared length
  /// The body's share of the bound of all bodies, until its reply is made.
  ReservaDeCorpo reserva_;
  Pedido pedido_;
  std::string saida_, corpo_;  // the reply's head (or whole reply) and its body

  void ler() {
    auto eu = shared_from_this();
    const size_t falta = fase_ == Fase::CABECA ? 4096 : std::min<size_t>(tamanho_ - lidos_, 65536);
    if (entrada_.size() < lidos_ + falta) entrada_.resize(lidos_ + falta);
    socket_.async_read_some(asio::buffer(entrada_.data() + lidos_, falta),
                            [eu](const beast::error_code& ec, size_t n) { eu->lido(ec, n); });
  }

  void lido(const beast::error_code& ec, size_t n) {
    if (fase_ == Fase::FECHADA) return;
    if (ec || n == 0) {
      // A body cut short or late is refused in words; a head, never whole,
      // gets nothing.
      if (fase_ == Fase::CORPO) return responder_agora(corpo_incompleto());
      return fechar();
    }
    lidos_ += n;
    ultima_ = Relogio::now();
    if (fase_ == Fase::CABECA) return ver_cabeca();
    if (lidos_ < tamanho_) return ler();
    despachar();
  }

  void ver_cabeca() {
    const std::string_view lido(entrada_.data(), lidos_);
    const size_t fim = lido.find("\r\n\r\n", procurados_ >= 3 ? procurados_ - 3 : 0);
    procurados_ = lidos_;
    if (fim == std::string_view::npos) {
      if (lidos_ > LIMITE_CABECA + 3) return responder_agora(pagina_do_servidor(431, "Line too long"));
      return ler();
    }
    if (fim > LIMITE_CABECA) return responder_agora(pagina_do_servidor(431, "Line too long"));
    if (auto recusa = ler_cabeca(lido.substr(0, fim), pedido_)) return responder_agora(std::move(*recusa));
    std::string resto(lido.substr(fim + 4));
    entrada_.clear();
    entrada_.shrink_to_fit();
    lidos_ = 0;
    if (pedido_.metodo != "POST") return despachar();
    AntesDoCorpo a = antes_do_corpo(pedido_);
    if (a.resposta) return responder_agora(std::move(*a.resposta));
    tamanho_ = a.tamanho;
    reserva_ = std::move(a.reserva);
    // HTTP/1.0: bytes beyond the declared body are nobody's.
    if (resto.size() > tamanho_) resto.resize(tamanho_);
    lidos_ = resto.size();
    entrada_ = std::move(resto);
    fase_ = Fase::CORPO;
    // The deadline cancels the read, never closes the socket: a late client
    // still gets its answer.
    auto eu = shared_from_this();
    relogio_.expires_at(prazo_de_leitura());
    relogio_.async_wait([eu](const beast::error_code& ec) {
      if (!ec && eu->fase_ == Fase::CORPO) {
        beast::error_code c;
        eu->socket_.cancel(c);
      }
    });
    if (a.continuar) {
      asio::async_write(socket_, asio::buffer(CONTINUE, std::strlen(CONTINUE)),
                        [eu](const beast::error_code& ec, size_t) {
                          if (eu->fase_ != Fase::CORPO) return;
                          if (ec) return eu->responder_agora(corpo_incompleto());
                          if (eu->lidos_ < eu->tamanho_) return eu->ler();
                          eu->despachar();
                        });
      return;
    }
    if (lidos_ < tamanho_) return ler();
    despachar();
  }

  /// The request is whole: its route runs on a thread of its own, which
  /// hands the reply back to the I/O context to be written.
  void despachar() {
    fase_ = Fase::ATENDENDO;
    relogio_.cancel();
    if (pedido_.metodo == "POST") {
      entrada_.resize(tamanho_);
      pedido_.corpo = std::move(entrada_);
    }
    entrada_ = std::string();
    auto eu = shared_from_this();
    // Keeps the I/O context running (in `parar`) until the reply is handed back.
    auto trabalho = asio::make_work_guard(e_->io);
    try {
      std::thread([eu, trabalho = std::move(trabalho)]() mutable {
        try {
          plataforma::nomear_thread("tela-pedido");
          // The head apart from the body: a long reply (the Results
          // screen's) goes out as it was written, not copied behind its head.
          std::string cabeca, corpo;
          try {
            Resposta r = atender(*eu->e_->app, eu->pedido_);
            cabeca = cabeca_da_resposta(r);
            corpo = std::move(r.corpo);
          } catch (...) {
            cabeca = montar_resposta(erro_resposta(500, "erro inesperado: falha sem descricao"));
            corpo.clear();
          }
          // The body is done with: its memory goes before its reservation
          // does (in `escrever`).
          std::string().swap(eu->pedido_.corpo);
          asio::post(eu->e_->io, [eu, cabeca = std::move(cabeca), corpo = std::move(corpo)]() mutable {
            eu->escrever(std::move(cabeca), std::move(corpo));
          });
        } catch (...) {
          // Nothing may escape a request thread; without a reply the
          // connection is closed.
          try {
            asio::post(eu->e_->io, [eu] { eu->fechar(); });
          } catch (...) {
          }
        }
        trabalho.reset();
      }).detach();
    } catch (const std::exception& ex) {
      // No thread to be had: answered at once, as a failure.
      responder_agora(inesperado(ex, pedido_.alvo));
    }
  }

  void responder_agora(const Resposta& r) { escrever(montar_resposta(r), {}); }

  /// Writes the reply (its head, then its body, from the texts as they are),
  /// then closes; a client that does not take it within a minute is let go.
  void escrever(std::string cabeca, std::string corpo) {
    if (fase_ == Fase::FECHADA) return;
    fase_ = Fase::ESCREVENDO;
    // No read is pending now: a body cut short goes with its reservation,
    // not after a slow client took its reply.
    std::string().swap(entrada_);
    lidos_ = 0;
    reserva_.soltar();
    saida_ = std::move(cabeca);
    corpo_ = std::move(corpo);
    auto eu = shared_from_this();
    relogio_.expires_after(std::chrono::seconds(60));
    relogio_.async_wait([eu](const beast::error_code& ec) {
      if (!ec && eu->fase_ == Fase::ESCREVENDO) eu->fechar();
    });
    const std::array<asio::const_buffer, 2> partes = {asio::buffer(saida_), asio::buffer(corpo_)};
    asio::async_write(socket_, partes, [eu](const beast::error_code&, size_t) { eu->fechar(); });
  }
};

/// Closes the connection that sent nothing for the longest time among those
/// still sending their request; false when there is none.
bool fechar_a_mais_ociosa(Estado& e) {
  Conexao* escolhida = nullptr;
  for (const auto& c : e.abertas)
    if (c->ociosa() && (!escolhida || c->ultima() < escolhida->ultima())) escolhida = c.get();
  if (!escolhida) return false;
  escolhida->fechar();
  return true;
}

bool falta_de_descritor(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

void aceito(const std::shared_ptr<Estado>& e, const std::shared_ptr<Conexao>& c, const beast::error_code& ec) {
  if (e->escuta_fechada) return;
  if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) return aceitar(e);
  if (ec) {
    if (falta_de_descritor(ec)) {
      // Room for the requests being answered, whose files need descriptors.
      e->limite = std::max(LIMITE_MINIMO, static_cast<int>(e->abertas.size()) - FOLGA_DESCRITORES);
      e->falta_de_descritores = Relogio::now();
      while (static_cast<int>(e->abertas.size()) > e->limite && fechar_a_mais_ociosa(*e)) {
      }
    }
    if (e->espera.count() == 0)
      log.aviso("tela: nao consegui aceitar uma conexao (" + utf8_substituindo(ec.message()) +
                "); tento de novo em instantes");
    e->espera = std::min<std::chrono::milliseconds>(std::max<std::chrono::milliseconds>(e->espera * 2, std::chrono::milliseconds(10)),
                                                    std::chrono::seconds(1));
    e->pausa.expires_after(e->espera);
    e->pausa.async_wait([e](const beast::error_code& erro) {
      if (!erro) aceitar(e);
    });
    return;
  }
  e->espera = std::chrono::milliseconds(0);
  if (e->limite < e->limite_normal && Relogio::now() - e->falta_de_descritores > VOLTA_DO_LIMITE)
    e->limite = e->limite_normal;
  while (static_cast<int>(e->abertas.size()) >= e->limite && fechar_a_mais_ociosa(*e)) {
  }
  e->abertas.push_back(c);
  c->comecar(std::prev(e->abertas.end()));
  aceitar(e);
}

/// Starts the next accept, unless every open connection is being answered
/// with the cap reached (the next one then waits in the listen queue until
/// a connection closes).
void aceitar(const std::shared_ptr<Estado>& e) {
  if (e->escuta_fechada) return;
  if (static_cast<int>(e->abertas.size()) >= e->limite &&
      std::none_of(e->abertas.begin(), e->abertas.end(), [](const auto& c) { return c->ociosa(); })) {
    e->esperando_vaga = true;
    return;
  }
  auto c = std::make_shared<Conexao>(e);
  e->aceitador.async_accept(c->socket(), [e, c](const beast::error_code& ec) { aceito(e, c, ec); });
}

/// Closes the listening socket (the port is free at once) and drops the
/// pause of a failed accept. On the thread of the I/O context, or when
/// none runs it.
void fechar_escuta_agora(Estado& e) {
  e.escuta_fechada = true;
  e.esperando_vaga = false;
  beast::error_code ec;
  e.aceitador.close(ec);
  e.pausa.cancel();
}

/// Runs the I/O context until it stops or runs out of work; a handler that
/// raised is logged and the context goes on.
void rodar_contexto(asio::io_context& io) {
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& ex) {
      log.erro(std::string("tela: falha no servidor: ") + ex.what());
    } catch (...) {
      log.erro("tela: falha no servidor");
    }
  }
}

}  // namespace

Servidor::Servidor(App& app, int porta) : e_(std::make_shared<Estado>()) {
  // The request threads build the screens' copies in memory and their
  // replies' texts: one heap gets back what the replies free.
  plataforma::um_monte_de_memoria();
  e_->app = &app;
  e_->limite_normal = e_->limite = std::max(1, LIMITE_CONEXOES);
  try {
    tcp::endpoint ponto(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(porta));
    e_->aceitador.open(ponto.protocol());
#ifndef _WIN32
    // Lets a new server take the port while old connections linger in
    // TIME_WAIT; it never lets two servers listen on one port here.
    e_->aceitador.set_option(tcp::acceptor::reuse_address(true));
#endif
    e_->aceitador.bind(ponto);
    e_->aceitador.listen();
    e_->porta = e_->aceitador.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    throw ErroSO("nao consegui abrir a porta " + std::to_string(porta) + ": " + e.what(), e.code().value());
  }
}

Servidor::~Servidor() { parar(); }

int Servidor::porta() const { return e_->porta; }

int Servidor::ativos() const {
  std::lock_guard<std::mutex> t(e_->m);
  return e_->ativos;
}

void Servidor::servir() {
  std::shared_ptr<Estado> e = e_;
  {
    std::lock_guard<std::mutex> t(e->m);
    if (e->parando) return;
    e->servindo = true;
  }
  asio::post(e->io, [e] { aceitar(e); });
  rodar_contexto(e->io);
  std::lock_guard<std::mutex> t(e->m);
  e->servindo = false;
  e->cv.notify_all();
}

void Servidor::rodar_em_segundo_plano() {
  fundo_ = std::thread([this] {
    plataforma::nomear_thread("tela-servidor");
    try {
      servir();
    } catch (const std::exception& ex) {
      log.erro(std::string("tela: o servidor parou: ") + ex.what());
    }
  });
}

void Servidor::fechar_escuta() {
  std::shared_ptr<Estado> e = e_;
  {
    std::unique_lock<std::mutex> t(e->m);
    if (e->parando.exchange(true)) return;
    if (e->servindo) {
      // The I/O context's own thread closes the socket and stops serving;
      // this returns once the port is free.
      auto feito = std::make_shared<bool>(false);
      asio::post(e->io, [e, feito] {
        fechar_escuta_agora(*e);
        e->io.stop();
        std::lock_guard<std::mutex> g(e->m);
        *feito = true;
        e->cv.notify_all();
      });
      e->cv.wait(t, [&] { return *feito || !e->servindo; });
      if (*feito) {
        t.unlock();
        if (fundo_.joinable()) fundo_.join();
        return;
      }
    }
  }
  // Nothing runs the I/O context (any more): close here.
  fechar_escuta_agora(*e);
  if (fundo_.joinable()) fundo_.join();
}

void Servidor::parar() {
  fechar_escuta();
  std::shared_ptr<Estado> e = e_;
  {
    std::unique_lock<std::mutex> t(e->m);
    e->cv.wait(t, [&] { return !e->servindo; });
  }
  // This thread alone runs the I/O context now: the connections still
  // sending their request are broken, those being answered get their reply
  // written, and it returns when the last one is closed.
  asio::post(e->io, [e] {
    fechar_escuta_agora(*e);
    std::vector<std::shared_ptr<Conexao>> ociosas;
    for (const auto& c : e->abertas)
      if (c->ociosa()) ociosas.push_back(c);
    for (const auto& c : ociosas) c->fechar();
  });
  e->io.restart();
  rodar_contexto(e->io);
}

std::unique_ptr<Servidor> servidor(App& app, int porta) { return std::make_unique<Servidor>(app, porta); }

std::unique_ptr<Servidor> rodar_em_segundo_plano(App& app, int porta) {
  auto s = servidor(app, porta);
  s->rodar_em_segundo_plano();
  return s;
}

}  // namespace quorvex::tela
