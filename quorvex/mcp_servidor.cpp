/*
 * Answers JSON-RPC requests read line by line and turns whatever goes wrong while handling one
 * into a reply, so that a bad request does not end the loop. Control runs from rodar, which parses
 * a line, to tratar, which drops messages without an id and catches failures, to despachar, which
 * picks the method, and for a tool call on to _chamar, which runs the gate and then the body. A
 * refused tool call travels back as a normal result with isError set, while a protocol failure
 * becomes an error reply built by _erro. The table, bodies and name set are filled by the
 * constructor, and these methods just read them.
 */
#include "quorvex/mcp_servidor.hpp"

#include <string>
#include <utility>

#include "quorvex/erros.hpp"
#include "quorvex/plataforma.hpp"
#include "quorvex/registro.hpp"
#include "quorvex/texto.hpp"

namespace quorvex::mcp_servidor {

namespace {

// Empty in the sense of the protocol's lenient reading: null, false, zero, an
// empty text, array or object.
bool vazio(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  // Both 0 and -0.0 count as empty, since they compare equal to 0.
  if (v.is_number()) return como_double(v) == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// msg.get(chave): null when absent.
Json membro(const Json& msg, const char* chave) {
  auto it = msg.find(chave);
  return it == msg.end() ? Json(nullptr) : *it;
}

// The params of a request: absent or empty is an empty object; anything else
// but an object cannot be read from.
Json parametros(const Json& msg) {
  // A request with params [], 0 or "" is read like one with {}; params [1] throws, which tratar
  // turns into -32603.
  Json p = membro(msg, "params");
  if (vazio(p)) return Json::object();
  if (!p.is_object()) throw Erro("params nao e um objeto: " + escrever_json(p, {.so_ascii = false}));
  return p;
}

Json resultado_texto(const std::string& texto, bool erro) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = texto;
  Json r = Json::object();
  r["content"] = Json::array({item});
  r["isError"] = erro;
  return r;
}

}  // namespace

Json lista_ferramentas(const std::vector<Definicao>& definicoes) {
  Json out = Json::array();
  for (const auto& d : definicoes) {
    Json esquema = Json::object();
    esquema["type"] = "object";
    // A null or any other non-object value falls back to {}, so a client always finds an object
    // under "properties".
    esquema["properties"] = d.propriedades.is_object() ? d.propriedades : Json::object();
    esquema["required"] = Json::array();
    for (const auto& r : d.requeridos) esquema["required"].push_back(r);
    Json e = Json::object();
    e["name"] = d.nome;
    e["description"] = d.descricao;
    e["inputSchema"] = std::move(esquema);
    out.push_back(std::move(e));
  }
  return out;
}

Json _erro(const Json& id_, int codigo, const std::string& texto) {
  Json e = Json::object();
  e["code"] = codigo;
  e["message"] = texto;
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id_;
  r["error"] = std::move(e);
  return r;
}

// The loop reads the members because the parameters have already been moved from. An empty
// std::function is refused along with a missing one, so a bad table fails at start-up and not at
// the first call. A name repeated in the table is listed twice but enters nomes_ once.
Servidor::Servidor(Identidade identidade, std::vector<Definicao> definicoes,
                   std::map<std::string, Ferramenta> ferramentas, Portao portao, ErroDoPedido erro_do_pedido)
    : id_(std::move(identidade)),
      definicoes_(std::move(definicoes)),
      ferramentas_(std::move(ferramentas)),
      portao_(std::move(portao)),
      erro_do_pedido_(std::move(erro_do_pedido)) {
  for (const auto& d : definicoes_) {
    auto it = ferramentas_.find(d.nome);
    if (it == ferramentas_.end() || !it->second) throw ErroArgumento("ferramenta sem corpo: " + d.nome);
    nomes_.insert(d.nome);
  }
}

Json Servidor::_chamar(const std::string& nome, const Json& args) {
  // The gate stands outside the try: an exception it throws is not worded as a tool refusal but
  // reaches tratar as an internal error.
  if (portao_) {
    if (auto recusa = portao_()) return resultado_texto(*recusa, true);
  }
  try {
    // at() finds the name because despachar has checked it against nomes_ and the constructor
    // required a body for each of those names.
    return resultado_texto(ferramentas_.at(nome)(args), false);
  } catch (const ErroChave& e) {
    return resultado_texto("Nao deu: '" + e.chave() + "'", true);
  } catch (const ErroValor& e) {
    return resultado_texto(std::string("Nao deu: ") + e.what(), true);
  } catch (const ErroTipo& e) {
    return resultado_texto(std::string("Nao deu: ") + e.what(), true);
  } catch (const ErroSO& e) {
    return resultado_texto(std::string("Nao deu: ") + e.what(), true);
  } catch (const std::exception& e) {
    if (erro_do_pedido_ && erro_do_pedido_(e)) return resultado_texto(std::string("Nao deu: ") + e.what(), true);
    // Rethrows the same exception object, so its own text reaches the log and the -32603 reply in
    // tratar.
    throw;
  }
}

Json Servidor::despachar(const Json& msg) {
  Json id = membro(msg, "id");
  Json m = membro(msg, "method");
  // Methods compare as exact texts: a method that is no text is none of them.
  const std::string metodo = m.is_string() ? m.get<std::string>() : std::string();
  Json r;
  if (!m.is_string()) {
    return _erro(id, -32601, "metodo nao suportado: " + texto_de_valor(m));
  } else if (metodo == "initialize") {
    Json pedida = membro(parametros(msg), "protocolVersion");
    r = Json::object();
    // The client's version is echoed without a check; a missing, empty or non-text one gets the
    // server's own.
    r["protocolVersion"] = pedida.is_string() && !pedida.get<std::string>().empty() ? pedida : Json(id_.protocolo);
    r["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
    Json info = Json::object();
    info["name"] = id_.nome;
    info["version"] = id_.versao;
    r["serverInfo"] = std::move(info);
    r["instructions"] = id_.instrucoes;
  } else if (metodo == "ping") {
    r = Json::object();
  } else if (metodo == "tools/list") {
    r = Json::object();
    r["tools"] = lista_ferramentas(definicoes_);
  } else if (metodo == "tools/call") {
    Json p = parametros(msg);
    Json nome = membro(p, "name");
    // A name that is a list or an object cannot even be looked up.
    if (nome.is_array() || nome.is_object())
      throw Erro("nome de ferramenta que nao e texto: " + escrever_json(nome, {.so_ascii = false}));
    Json args = membro(p, "arguments");
    // Arguments that are null, [] or "" become {}, so a tool without required arguments can be
    // called bare. A value such as [1] stays as it is and is answered -32602 below, even when the
    // tool name is known.
    if (vazio(args)) args = Json::object();
    if (!nome.is_string() || !nomes_.count(nome.get<std::string>()) || !args.is_object())
      return _erro(id, -32602, "ferramenta desconhecida: " + texto_de_valor(nome));
    r = _chamar(nome.get<std::string>(), args);
  } else {
    return _erro(id, -32601, "metodo nao suportado: " + metodo);
  }
  Json resposta = Json::object();
  resposta["jsonrpc"] = "2.0";
  resposta["id"] = id;
  resposta["result"] = std::move(r);
  return resposta;
}

std::optional<Json> Servidor::tratar(const Json& msg) {
  Json id = membro(msg, "id");
  // An id of 0 or "" is not null and still gets its reply. Returning here also means that a
  // tools/call without an id never runs its tool.
  if (id.is_null()) return std::nullopt;
  const std::string nome_metodo = texto_de_valor(membro(msg, "method"));
  try {
    return despachar(msg);
  } catch (const std::exception& e) {
    registro::Registro(id_.logger).erro("mcp: erro em " + nome_metodo + ": " + e.what());
    return _erro(id, -32603, std::string("erro interno: ") + e.what());
  } catch (...) {
    registro::Registro(id_.logger).erro("mcp: erro em " + nome_metodo + ": falha desconhecida");
    return _erro(id, -32603, "erro interno: falha desconhecida");
  }
}

void Servidor::rodar(std::istream& entrada, std::ostream& saida) {
  std::string linha;
  while (std::getline(entrada, linha)) {
    const std::string texto = aparar(linha);
    if (texto.empty()) continue;
    std::optional<Json> resposta;
    Json msg;
    // A separate flag is needed because the line "null" parses well into the same value msg starts
    // with; it must get -32600, not -32700.
    bool lida = true;
    try {
      msg = ler_json(texto);
    } catch (const std::exception&) {
      lida = false;
    }
    if (!lida) resposta = _erro(nullptr, -32700, "JSON invalido");
    else if (!msg.is_object()) resposta = _erro(nullptr, -32600, "pedido invalido");
    else resposta = tratar(msg);
    if (!resposta) continue;
    std::string l;
    try {
      // The whole reply is turned into text before any byte is written, so a failure here can
      // still be replaced by an error reply without leaving half a line on the channel.
      l = escrever_json(*resposta, {.so_ascii = false});
    } catch (const std::exception& e) {
      // A text that is not UTF-8 (an outside file's bytes in a tool answer).
      l = escrever_json(_erro(resposta->value("id", Json(nullptr)), -32603, std::string("erro interno: ") + e.what()),
                        {.so_ascii = false});
    }
    l += '\n';
    saida.write(l.data(), static_cast<std::streamsize>(l.size()));
    // The client may wait for this reply before sending its next line, so text left in the buffer
    // could stall both sides. The stream is tested after the flush because a buffered write may
    // fail only then.
    saida.flush();
    if (!saida) throw ErroSO("o canal do protocolo fechou");
  }
}

// The caller owns the returned stream and must keep it alive while rodar runs, which holds just a
// reference to it.
std::unique_ptr<std::ostream> preparar_processo() {
  registro::definir_nivel(registro::Nivel::INFO);
  registro::definir_formato(registro::Formato::DATA_HORA_MS);
  return plataforma::reservar_saida_padrao();
}

}  // namespace quorvex::mcp_servidor
