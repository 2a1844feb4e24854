#include "quorvex/execucao/mcp_cliente.hpp"

#include <algorithm>
#include <utility>

#include "quorvex/nucleo/cliente_http.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex::mcp_cliente {

namespace {

bool comeca(std::string_view s, std::string_view prefixo) { return s.substr(0, prefixo.size()) == prefixo; }

// Lines split at LF, CR LF and CR only: an event stream knows no other break.
std::vector<std::string_view> linhas_do_fluxo(std::string_view t) {
  std::vector<std::string_view> v;
  size_t inicio = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\n' && t[i] != '\r') continue;
    v.push_back(t.substr(inicio, i - inicio));
    if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
    inicio = i + 1;
  }
  v.push_back(t.substr(inicio));
  return v;
}

// The JSON form of a value for a message: a text as it stands.
std::string como_texto(const Json& v) { return v.is_string() ? v.get<std::string>() : escrever_json(v); }

}  // namespace

// ------------------------------------------------------------------ messages

std::vector<Json> _mensagens(std::string_view texto, std::string_view tipo) {
  const std::string limpo = aparar(texto);
  std::vector<Json> msgs;
  if (limpo.empty()) return msgs;
  const bool fluxo = tipo.find("text/event-stream") != std::string_view::npos || comeca(limpo, "data:") ||
                     comeca(limpo, "event:") || comeca(limpo, "id:");
  if (!fluxo) {
    Json v = ler_json(limpo);
    if (v.is_array()) {
      for (auto& e : v) msgs.push_back(std::move(e));
    } else {
      msgs.push_back(std::move(v));
    }
    return msgs;
  }
  std::vector<std::string_view> linhas = linhas_do_fluxo(limpo);
  linhas.emplace_back();  // ends a last event that has no blank line after it
  std::vector<std::string> partes;
  for (std::string_view l : linhas) {
    if (comeca(l, "data:")) {
      partes.push_back(aparar(l.substr(5)));
      continue;
    }
    if (!aparar(l).empty() || partes.empty()) continue;
    try {
      msgs.push_back(ler_json(juntar(partes, "\n")));
    } catch (const ErroValor&) {  // not JSON, or not UTF-8
      // An event whose data is not JSON is dropped without a word.
    }
    partes.clear();
  }
  return msgs;
}

std::string texto_do_resultado(const Json& resultado) {
  if (!resultado.is_object()) return "";
  auto c = resultado.find("content");
  if (c == resultado.end() || !c->is_array()) return "";
  std::vector<std::string> textos;
  for (const Json& item : *c) {
    if (!item.is_object()) continue;
    auto tipo = item.find("type");
    if (tipo == item.end() || *tipo != "text") continue;
    auto t = item.find("text");
    textos.push_back(t == item.end() || t->is_null() ? "" : como_texto(*t));
  }
  return juntar(textos, "\n");
}

// ------------------------------------------------------------------ client

ClienteMCP::ClienteMCP(std::string url_, std::optional<std::string> token_, double timeout_)
    : url(std::move(url_)), token(std::move(token_)), timeout(timeout_) {}

std::string ClienteMCP::_sem_chave(std::string texto) const {
  if (token && !token->empty()) texto = substituir(texto, *token, "***");
  return texto;
}

std::optional<Json> ClienteMCP::_post(const Json& corpo, bool esperar_resposta) {
  // A key read from the trader's file with a line break or another control
  // character inside would break the request's headers: it is never sent.
  if (token && std::any_of(token->begin(), token->end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    throw ErroMCP("a chave do MCP tem caracteres de controle; confira o arquivo da chave");
  http::Pedido p;
  p.metodo = "POST";
  p.url = url;
  p.cabecalhos = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  if (token && !token->empty()) p.cabecalhos.emplace_back("Authorization", "Bearer " + *token);
  if (sessao && !sessao->empty()) p.cabecalhos.emplace_back("Mcp-Session-Id", *sessao);
  if (protocolo && !protocolo->empty()) p.cabecalhos.emplace_back("MCP-Protocol-Version", *protocolo);
  p.corpo = escrever_json(corpo);  // every non-ASCII character escaped: the body is plain ASCII
  p.tempo_s = timeout;
  p.redirecionar = http::Redirecionar::nunca;  // the key must never go to another address

  http::Resposta r;
  try {
    r = http::pedir(p);
  } catch (const http::ErroHttp& e) {
    if (e.antes_da_conexao()) throw ErroMCP(_sem_chave("sem conexao com " + url + ": " + e.what()));
    throw;  // silence, a reset or a reply cut short: the OS error as it is
  }
  const std::string texto = utf8_substituindo(r.corpo);
  if (!r.sucesso())
    throw ErroMCP(_sem_chave("HTTP " + std::to_string(r.status) + ": " + prefixo_cp(texto, 500)));
  if (auto s = r.cabecalho("Mcp-Session-Id"); s && !s->empty()) sessao = *s;
  if (!esperar_resposta) return std::nullopt;

  const std::string tipo = r.cabecalho("Content-Type").value_or("");
  const Json& id = corpo.contains("id") ? corpo["id"] : Json();
  for (Json& m : _mensagens(texto, tipo)) {
    if (!m.is_object()) continue;
    auto mid = m.find("id");
    if (mid == m.end() || *mid != id) continue;
    if (auto e = m.find("error"); e != m.end())
      throw ErroMCP(_sem_chave("erro do servidor: " + como_texto(*e)));
    auto res = m.find("result");
    return res == m.end() ? Json::object() : std::move(*res);
  }
  throw ErroMCP(_sem_chave("resposta sem o id " + como_texto(id) + ": " + prefixo_cp(texto, 500)));
}

Json ClienteMCP::_chamar(const std::string& metodo, const std::optional<Json>& params) {
  auto pedido = [&] {
    Json m = Json::object();
    m["jsonrpc"] = "2.0";
    m["id"] = _ids++;
    m["method"] = metodo;
    m["params"] = params && !params->empty() ? *params : Json::object();
    return m;
  };
  Json corpo = pedido();
  try {
    return *_post(corpo);
  } catch (const ErroMCP& e) {
    const bool sessao_caiu = metodo != "initialize" && sessao && !sessao->empty() && comeca(e.what(), "HTTP 404");
    if (!sessao_caiu) throw;
  }
  // Under MCP a server answers 404 to a session id it no longer holds: one
  // new session, and the same request once more under a new id.
  sessao.reset();
  protocolo.reset();
  iniciar();
  corpo = pedido();
  return *_post(corpo);
}

Json ClienteMCP::iniciar() {
  Json params = Json::object();
  params["protocolVersion"] = VERSAO_PROTOCOLO;
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json::object({{"name", "quorvex"}, {"version", "0.1"}});
  Json res = _chamar("initialize", params);
  std::string versao = VERSAO_PROTOCOLO;
  if (res.is_object()) {
    auto v = res.find("protocolVersion");
    if (v != res.end() && !v->is_null()) versao = v->is_string() ? v->get<std::string>() : texto_de_valor(*v);
  }
  protocolo = versao;
  info_servidor = res;
  Json aviso = Json::object();
  aviso["jsonrpc"] = "2.0";
  aviso["method"] = "notifications/initialized";
  _post(aviso, false);
  return res;
}

std::vector<Json> ClienteMCP::ferramentas() {
  std::vector<Json> todas;
  std::optional<std::string> cursor;
  while (true) {
    Json params = Json::object();
    if (cursor && !cursor->empty()) params["cursor"] = *cursor;
    Json res = _chamar("tools/list", params);
    if (res.is_object()) {
      auto t = res.find("tools");
      if (t != res.end() && t->is_array())
        for (const Json& x : *t) todas.push_back(x);
    }
    cursor.reset();
    if (res.is_object()) {
      auto c = res.find("nextCursor");
      if (c != res.end() && !c->is_null()) cursor = como_texto(*c);
    }
    if (!cursor || cursor->empty()) return todas;
  }
}

Json ClienteMCP::chamar_ferramenta(const std::string& nome, const Json& argumentos) {
  Json params = Json::object();
  params["name"] = nome;
  params["arguments"] = argumentos;
  return _chamar("tools/call", params);
}

}  // namespace quorvex::mcp_cliente
