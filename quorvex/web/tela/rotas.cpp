// The route tables: each GET and POST path of the interface and the `App`
// operation it calls, with the readings of the request's values they share,
// and the page's static files.
#include "quorvex/web/tela.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/servicos/traducoes.hpp"
#include "quorvex/web/tela/interno.hpp"

namespace quorvex::tela {

namespace fs = std::filesystem;

namespace {

// An absent value reads as empty text, so the operations cannot tell "?conta=" from no "conta" at
// all.
std::string parametro(const std::map<std::string, std::string>& q, const char* nome) {
  auto it = q.find(nome);
  return it == q.end() ? std::string() : it->second;
}

/// Member `k` of the body exactly as sent (null when absent). A body that is
/// not an object cannot give keys: an unexpected error.
Json chave(const Json& corpo, const char* k) {
  if (!corpo.is_object()) throw ErroTipo("o corpo do pedido nao e um objeto JSON");
  auto it = corpo.find(k);
  return it == corpo.end() ? Json(nullptr) : *it;
}

// Folds blank values into null, so the operation has a single form of "not chosen" to handle. A
// body that is not an object still throws, through chave.
Json chave_ou_nulo(const Json& corpo, const char* k) {
  Json v = chave(corpo, k);
  return verdade(v) ? v : Json(nullptr);
}

// The default stands in only for an absent key. A key sent as null stays null, unlike the blank
// values in chave_ou_nulo: for "modelo" with default 4, no key gives 4 and an explicit null gives
// null.
Json chave_com_padrao(const Json& corpo, const char* k, Json padrao) {
  if (!corpo.is_object()) throw ErroTipo("o corpo do pedido nao e um objeto JSON");
  auto it = corpo.find(k);
  return it == corpo.end() ? padrao : *it;
}

// Gives a bare result a name, so that the page receives an object: the key "mudaram" with the
// value 3 becomes {"mudaram":3}.
Json embrulhar(const char* chave, Json valor) {
  Json o = Json::object();
  o[chave] = std::move(valor);
  return o;
}

// The name is placed between quotes as it is, with no escaping, so it must not contain quotes or
// line breaks. Callers pass a fixed name or build it with _nome_arquivo.
Resposta download(std::string dados, const std::string& tipo, const std::string& nome) {
  return {200, std::move(dados), tipo, {{"Content-Disposition", "attachment; filename=\"" + nome + "\""}}};
}

constexpr const char* TIPO_EXCEL = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// ---- static page files

std::string tipo_de(const fs::path& arquivo) {
  const std::string ext = plataforma::texto_utf8(arquivo.extension());
  // Answered before the table, and for the lower-case form only.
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
  // The second look covers extensions in other letter case, so ".PNG" is served as image/png. An
  // extension unknown in both forms becomes a plain byte stream below.
  if (it == TABELA.end()) it = TABELA.find(minusculas_ascii(ext));
  // ".MD" is not forced to Markdown, and the table does not list it.
  if (it == TABELA.end() || minusculas_ascii(ext) == ".md") return "application/octet-stream";
  return it->second;
}

/// Whether `dentro` lies under `pasta`, comparing whole components of the two
/// canonical paths (never as text: "/x/web2" is not under "/x/web").
bool contido(const fs::path& pasta, const fs::path& dentro) {
  // Walks both paths together and succeeds once the components of the folder run out.
  // "/x/web/css/a.css" is under "/x/web", while "/x/web2" differs at the last component. A folder
  // also counts as inside itself, which is why estatico compares the two separately.
  auto a = pasta.begin(), b = dentro.begin();
  for (; a != pasta.end(); ++a, ++b) {
    if (a->empty()) continue;  // a trailing separator
    // The inner path ending first means that it is a parent of the folder, or shorter, and so not
    // inside it.
    if (b == dentro.end() || *a != *b) return false;
  }
  return true;
}

// Serves a translation list or a file of the page. Paths that lead outside the folder, name a
// folder or do not exist get the same 404, so the reply does not tell these cases apart.
Resposta estatico(const App& app, const std::string& caminho) {
  std::string nome = caminho.empty() || caminho == "/" ? "index.html" : caminho;
  if (nome != "index.html") {
    size_t i = 0;
    while (i < nome.size() && nome[i] == '/') ++i;
    // The leading slashes must go because joining an absolute path to the web folder would replace
    // the folder instead of extending it. A path of several slashes alone leaves an empty name,
    // which resolves to the folder itself and is refused below.
    nome = nome.substr(i);
  }
  static const Regex idioma(R"(idiomas/([a-z]{2})\.json)");
  // The search can match in the middle of a name, so both ends are compared: "idiomas/pt.json" is
  // taken, "x/idiomas/pt.json" is not.
  if (auto m = idioma.procurar(nome); m && m->inicio() == 0 && m->fim() == nome.size()) {
    const std::string cod = m->grupo(1);
    // A listed language is answered with a list put together for this request. A code outside the
    // list goes on and is looked up as an ordinary file.
    if (std::find(traducoes::IDIOMAS.begin(), traducoes::IDIOMAS.end(), cod) != traducoes::IDIOMAS.end())
      return json_resposta(traducoes::lista_final(app.raiz, cod, WEB()));
  }
  // A NUL ends the name where the system reads it: "index.html\0x" would be
  // index.html. No file of the page has one.
  if (nome.find('\0') != std::string::npos) return erro_resposta(404, "pagina nao encontrada");
  std::error_code ec;
  // The folder is made canonical too, since contido compares components and a link or ".." left on
  // one side would make equal places look different.
  const fs::path web = fs::weakly_canonical(fs::absolute(WEB()), ec);
  if (ec) return erro_resposta(404, "pagina nao encontrada");
  // Resolves ".." and links before the check: "../a.txt" becomes a path beside the web folder, and
  // contido then refuses it. The weak form accepts names that do not exist, leaving those to the
  // regular file test.
  const fs::path alvo = fs::weakly_canonical(web / plataforma::caminho_utf8(nome), ec);
  if (ec || !contido(web, alvo) || alvo == web || !fs::is_regular_file(alvo, ec))
    return erro_resposta(404, "pagina nao encontrada");
  std::string tipo = tipo_de(alvo);
  // Only text types and JavaScript get the charset. Images, fonts and the JSON files keep the bare
  // type.
  if (tipo.rfind("text/", 0) == 0 || tipo == "application/javascript") tipo += "; charset=utf-8";
  return {200, plataforma::ler_arquivo(alvo), tipo, {}};
}

}  // namespace

// ---- routes

namespace interno {

// Paths are compared whole and in order, and the first match answers. Whatever matches nothing
// goes to estatico, so an unknown "/api/" path ends as a page file lookup and normally a 404.
Resposta rota_get(App& app, const std::string& caminho, const std::map<std::string, std::string>& q) {
  auto j = [](const Json& v) { return json_resposta(v); };
  if (caminho == "/api/corvath") return j(app.corvath());
  if (caminho == "/api/corvath/diario") return j(app.corvath_diario(parametro(q, "conta")));
  if (caminho == "/api/corvath/sugestoes") return j(app.corvath_sugestoes(parametro(q, "conta")));
  if (caminho == "/api/idioma_padrao") {
    auto idioma = app.idioma_padrao();
    // With no default language the key is still present, holding null.
    return j(embrulhar("idioma", idioma ? Json(*idioma) : Json(nullptr)));
  }
  if (caminho == "/api/atualizacao") return j(app.atualizacao());
  if (caminho == "/api/preparar") return j(app.preparar());
  if (caminho == "/api/termos") return j(app.termos());
  if (caminho == "/api/terminadas") return j(app.terminadas());
  // The operation returns finished JSON text, so it becomes the body as it is, with the content
  // type given here, and does not pass through json_resposta. The results and new test routes do
  // the same.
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
    // The language is used as sent to find the translations, but goes through _nome_arquivo before
    // it becomes part of the file name in the header.
    return download(std::move(dados), "text/csv; charset=utf-8", "traducao_" + _nome_arquivo(idioma) + ".csv");
  }
  if (caminho == "/api/excel/resultados")
    return download(app.excel_resultados(), TIPO_EXCEL, "resultados_tarvelon.xlsx");
  if (caminho == "/api/excel/trades") {
    const std::string teste = parametro(q, "teste");
    std::string dados = app.excel_trades(teste);
    // As with the CSV, the test id from the query reaches the file name only through
    // _nome_arquivo.
    return download(std::move(dados), TIPO_EXCEL, "trades_" + _nome_arquivo(teste) + ".xlsx");
  }
  return estatico(app, caminho);
}

}  // namespace interno

namespace {

/// The texts of route 37's list: texts unchanged, other items as their JSON
/// text; the first 5000 only.
std::vector<std::string> lista_de_textos(const Json& v) {
  std::vector<std::string> r;
  // Anything other than a list counts as an empty one, for which robos_na_fila answers 0.
  if (!v.is_array()) return r;
  for (const Json& x : v) {
    // Stops quietly at the limit, while robos_remover refuses a list longer than the same 5000.
    // With 6000 paths the count covers the first 5000.
    if (r.size() >= 5000) break;
    r.push_back(x.is_string() ? x.get<std::string>() : escrever_json(x, {.so_ascii = false}));
  }
  return r;
}

}  // namespace

namespace interno {

// Has no fallback of its own: an unknown path gives an empty optional and the caller decides the
// reply. Routes that read a key through chave throw ErroTipo for a body that is not an object;
// those given the whole body leave that check to the operation.
std::optional<Resposta> rota_post(App& app, const std::string& caminho, const Json& corpo) {
  auto j = [](const Json& v) { return json_resposta(v); };
  if (caminho == "/api/corvath/acao") return j(app.corvath_acao(corpo));
  if (caminho == "/api/corvath/limites") return j(app.corvath_limites(corpo));
  if (caminho == "/api/atualizacao/verificar") return j(app.atualizacao_verificar());
  if (caminho == "/api/atualizacao/instalar") return j(app.atualizacao_instalar());
  if (caminho == "/api/preparar/comecar") return j(app.preparar_comecar(corpo));
  // Pausing and resuming are one operation, told apart by the flag: true here, false in the next
  // route.
  if (caminho == "/api/fila/pausar") return j(embrulhar("mudaram", app.pausar(chave(corpo, "baterias"), true)));
  if (caminho == "/api/fila/retomar") return j(embrulhar("mudaram", app.pausar(chave(corpo, "baterias"), false)));
  if (caminho == "/api/wf/apagar") return j(app.wf_apagar(chave(corpo, "baterias")));
  if (caminho == "/api/lixeira_testes/apagar_de_vez") return j(app.apagar_de_vez_testes(chave(corpo, "pasta")));
  if (caminho == "/api/robos/lixeira/apagar_de_vez") return j(app.apagar_de_vez_robos(chave(corpo, "lote")));
  if (caminho == "/api/avisos/limpar") return j(app.limpar_avisos());
  if (caminho == "/api/painel/apagar") return j(app.apagar_baterias(chave(corpo, "baterias")));
  // A missing "mostrar" is read as null by chave before verdade turns it into the flag.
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
    // Tests the body first because chave would throw for one that is not an object. Here such a
    // body simply counts zero tests.
    const Json robos = corpo.is_object() ? chave(corpo, "robos") : Json(nullptr);
    return j(embrulhar("testes", app.robos_na_fila(lista_de_textos(robos))));
  }
  if (caminho == "/api/robos/restaurar") return j(app.robos_restaurar(chave(corpo, "lote")));
  // A blank "bateria" becomes null, and "modelo" falls back to 4 only when its key is absent.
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

}  // namespace interno

}  // namespace quorvex::tela
