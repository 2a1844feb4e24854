/*
 * Answers JSON-RPC requests that arrive one per line and runs the tools they name, which queue
 * trading-robot backtests and report on them. A line goes from rodar to responder, which parses it
 * and writes the reply, then to tratar, which turns exceptions into error replies, then to
 * despachar, which picks the method, and for a tool call to _chamar. The published definitions and
 * the table of bodies are joined by tool name, and a name that is published without a body stops
 * the construction. The tool bodies ask the application object for JSON and turn it into plain
 * text with the shared formatting helpers. Lenient reads show a missing field as a dash, while
 * strict reads of a missing key end the tool call with an error answer.
 */
#include "quorvex/mcp/mcp_servidor.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>
#include <utility>

#include "quorvex/nucleo/config.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/resultados/biblioteca.hpp"
#include "quorvex/resultados/explicar.hpp"
#include "quorvex/servicos/acoes.hpp"
#include "quorvex/servicos/termos.hpp"
#include "quorvex/web/tela.hpp"

namespace quorvex::mcp_servidor {

namespace {

// Empty in the sense of the protocol's lenient reading: null, false, zero, an
// empty text, array or object.
bool vazio(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  // Both 0 and 0.0 count as empty, but the text "0" does not, because a text is judged by its
  // length alone.
  if (v.is_number()) return como_double(v) == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// msg.get(chave): null when absent.
Json membro(const Json& msg, const char* chave) {
  // The result is a copy, so a caller can replace or move it without touching the message.
  auto it = msg.find(chave);
  return it == msg.end() ? Json(nullptr) : *it;
}

// The params of a request: absent or empty is an empty object; anything else
// but an object cannot be read from.
Json parametros(const Json& msg) {
  Json p = membro(msg, "params");
  // A params of null, [] or 0 reads as {}, so methods that need no parameters accept them. A
  // params of [1] is not empty and not an object, so it throws, and tratar answers with -32603.
  if (vazio(p)) return Json::object();
  if (!p.is_object()) throw Erro("params nao e um objeto: " + escrever_json(p, {.so_ascii = false}));
  return p;
}

// A tool that refuses or fails still answers inside "result", with isError true and the reason as
// text. The "error" member that _erro builds is kept for requests the server itself could not
// serve.
Json resultado_texto(const std::string& texto, bool erro) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = texto;
  Json r = Json::object();
  // The content is a list even though one text item is all that is ever put in it here.
  r["content"] = Json::array({item});
  r["isError"] = erro;
  return r;
}

}  // namespace

// The published order is the order of the definitions, and both the server's own list and the
// overload without arguments go through here.
Json lista_ferramentas(const std::vector<Definicao>& definicoes) {
  Json out = Json::array();
  for (const auto& d : definicoes) {
    Json esquema = Json::object();
    esquema["type"] = "object";
    // A definition whose properties are not an object, such as a null, still publishes an empty
    // object, so the schema keeps its shape.
    esquema["properties"] = d.propriedades.is_object() ? d.propriedades : Json::object();
    // Set before the loop so that a tool with no required argument publishes [] instead of lacking
    // the member.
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

// The id is echoed as it came so the client can match the answer to its request. Callers pass null
// when no usable id could be read.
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

Servidor::Servidor(Identidade identidade, std::vector<Definicao> definicoes,
                   std::map<std::string, Ferramenta> ferramentas, Portao portao, ErroDoPedido erro_do_pedido)
    : id_(std::move(identidade)),
      definicoes_(std::move(definicoes)),
      ferramentas_(std::move(ferramentas)),
      portao_(std::move(portao)),
      erro_do_pedido_(std::move(erro_do_pedido)) {
  // The loop reads definicoes_ and ferramentas_, not the parameters, because those were already
  // moved from in the initializer list.
  for (const auto& d : definicoes_) {
    auto it = ferramentas_.find(d.nome);
    // An empty std::function counts as no body. Failing here means a mismatch between definitions
    // and bodies shows up at start-up and not at the first call of that tool.
    if (it == ferramentas_.end() || !it->second) throw ErroArgumento("ferramenta sem corpo: " + d.nome);
    // despachar accepts the names in this set and no others, so a body without a definition cannot
    // be called.
    nomes_.insert(d.nome);
  }
}

// Runs one tool after asking the gate, and sorts its failures: the error kinds caught by name
// become tool answers with isError true, and the rest leave for tratar. The name must be one that
// the constructor registered.
Json Servidor::_chamar(const std::string& nome, const Json& args) {
  if (portao_) {
    // The gate returns a text to refuse and nothing to let the call pass. It is asked again on
    // every call, before the tool does any work, and a server built without a gate skips it.
    if (auto recusa = portao_()) return resultado_texto(*recusa, true);
  }
  try {
    // The lookup cannot miss, since despachar checks the name against nomes_ and the constructor
    // found a body for each name in it.
    return resultado_texto(ferramentas_.at(nome)(args), false);
  } catch (const ErroChave& e) {
    // The message is built from the key and not from what(): a reply lacking "novos" gives "Nao
    // deu: 'novos'".
    return resultado_texto("Nao deu: '" + e.chave() + "'", true);
  } catch (const ErroValor& e) {
    return resultado_texto(std::string("Nao deu: ") + e.what(), true);
  } catch (const ErroTipo& e) {
    return resultado_texto(std::string("Nao deu: ") + e.what(), true);
  } catch (const ErroSO& e) {
    return resultado_texto(std::string("Nao deu: ") + e.what(), true);
  } catch (const std::exception& e) {
    // The predicate lets whoever builds the server mark a further exception type as a refusal to
    // show to the user, without this class having to know that type.
    if (erro_do_pedido_ && erro_do_pedido_(e)) return resultado_texto(std::string("Nao deu: ") + e.what(), true);
    // Rethrows the same exception object, so tratar sees its original message and answers with
    // -32603.
    throw;
  }
}

// Picks the answer by method name. Error branches return at once with their own envelope, while
// the others fill r and share the success envelope at the end. Exceptions pass through, so the
// caller must be ready to catch them, as tratar is.
Json Servidor::despachar(const Json& msg) {
  Json id = membro(msg, "id");
  Json m = membro(msg, "method");
  // Methods compare as exact texts: a method that is no text is none of them.
  const std::string metodo = m.is_string() ? m.get<std::string>() : std::string();
  Json r;
  // Checked first because metodo is an empty text in this case and would hide from the message
  // what was really sent.
  if (!m.is_string()) {
    return _erro(id, -32601, "metodo nao suportado: " + texto_de_valor(m));
  } else if (metodo == "initialize") {
    Json pedida = membro(parametros(msg), "protocolVersion");
    r = Json::object();
    // A client that names a protocol version gets the same one back. The server's own version is
    // used when the member is missing, empty or not a text.
    r["protocolVersion"] = pedida.is_string() && !pedida.get<std::string>().empty() ? pedida : Json(id_.protocolo);
    // The tool list is fixed when the server is built, so no change notice is promised.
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
    // Absent, null or [] arguments become {}, so a tool without required arguments can be called
    // by name alone. Past the next check, the tool bodies can rely on receiving an object.
    if (vazio(args)) args = Json::object();
    // The order matters: is_string comes first because get<std::string> throws on any other kind,
    // and the empty name of a call without one would otherwise never reach the -32602 answer.
    if (!nome.is_string() || !nomes_.count(nome.get<std::string>()) || !args.is_object())
      return _erro(id, -32602, "ferramenta desconhecida: " + texto_de_valor(nome));
    r = _chamar(nome.get<std::string>(), args);
  } else {
    return _erro(id, -32601, "metodo nao suportado: " + metodo);
  }
  // Reached by the successful methods and by tool calls that ended in isError, since both are
  // results to the protocol.
  Json resposta = Json::object();
  resposta["jsonrpc"] = "2.0";
  resposta["id"] = id;
  resposta["result"] = std::move(r);
  return resposta;
}

// Decides whether a message deserves a reply at all and keeps any exception from ending the loop
// in rodar. An empty optional means nothing is to be written.
std::optional<Json> Servidor::tratar(const Json& msg) {
  Json id = membro(msg, "id");
  // An infinite or NaN id has no JSON form and could not be echoed, so the request is refused with
  // a null id before it is run.
  if (id.is_number_float() && !std::isfinite(id.get<double>())) return _erro(nullptr, -32600, "pedido invalido");
  // A message without an id, or with a null one, is a notification. It is dropped before
  // despachar, so a tools/call sent that way runs nothing.
  if (id.is_null()) return std::nullopt;
  // Read outside the try block so that both handlers can name the method in the log.
  const std::string nome_metodo = texto_de_valor(membro(msg, "method"));
  try {
    return despachar(msg);
  } catch (const std::exception& e) {
    registro::Registro(id_.logger).erro("mcp: erro em " + nome_metodo + ": " + e.what());
    return _erro(id, -32603, std::string("erro interno: ") + e.what());
  } catch (...) {
    // Takes what is thrown without deriving from std::exception. There is no text to read from it,
    // so a fixed one is logged and sent.
    registro::Registro(id_.logger).erro("mcp: erro em " + nome_metodo + ": falha desconhecida");
    return _erro(id, -32603, "erro interno: falha desconhecida");
  }
}

// Turns one line of input into at most one line of output, without the line break. Parse errors,
// refusals and results all end up in the same optional, which is written in one place.
std::optional<std::string> Servidor::responder(std::string_view linha) {
  const std::string texto = aparar(linha);
  // A blank line is no message and gets no answer, not even a parse error.
  if (texto.empty()) return std::nullopt;
  std::optional<Json> resposta;
  Json msg;
  // A line holding just null also leaves msg null, so the flag is what tells it apart from a
  // failed parse: null gives -32600 and broken text gives -32700.
  bool lida = true;
  try {
    msg = ler_json(texto);
  } catch (const std::exception&) {
    lida = false;
  }
  // Neither error can know the request's id, so both carry null. A list of requests is valid JSON
  // but no object, so it is answered with -32600 as a whole.
  if (!lida) resposta = _erro(nullptr, -32700, "JSON invalido");
  else if (!msg.is_object()) resposta = _erro(nullptr, -32600, "pedido invalido");
  else resposta = tratar(msg);
  if (!resposta) return std::nullopt;
  const OpcoesJson forma{.so_ascii = false, .estrito = true};
  try {
    return escrever_json(*resposta, forma);
  } catch (const std::exception& e) {
    // A text that is not UTF-8 (an outside file's bytes in a tool answer):
    // the reason goes out in its place, itself made writable.
    const std::string motivo = "erro interno: " + utf8_substituindo(e.what());
    // The first attempt keeps the id so the client can match the error. If the id itself is what
    // cannot be written, the next attempt sends the same reason with a null id.
    try {
      return escrever_json(_erro(resposta->value("id", Json(nullptr)), -32603, motivo), forma);
    } catch (const std::exception&) {
      return escrever_json(_erro(nullptr, -32603, motivo), forma);
    }
  }
}

// Handles messages strictly one after the other, so a long tool call holds back the lines behind
// it. It returns when the input ends.
void Servidor::rodar(std::istream& entrada, std::ostream& saida) {
  std::string linha;
  while (std::getline(entrada, linha)) {
    std::optional<std::string> l = responder(linha);
    // No line at all goes out here, not an empty one, since the client reads each line as a
    // message.
    if (!l) continue;
    *l += '\n';
    saida.write(l->data(), static_cast<std::streamsize>(l->size()));
    // The client waits for this answer before going on, so it cannot stay in the buffer until more
    // output comes.
    saida.flush();
    // Checked after the flush, when a closed channel shows up. Nothing here catches the exception,
    // so the loop ends instead of running tools whose answers nobody can read.
    if (!saida) throw ErroSO("o canal do protocolo fechou");
  }
}

// Sets up logging and returns the stream that protocol messages go to. The caller owns it and must
// keep it alive for as long as rodar writes, and main calls this before loading settings or
// logging anything.
std::unique_ptr<std::ostream> preparar_processo() {
  registro::definir_nivel(registro::Nivel::INFO);
  registro::definir_formato(registro::Formato::DATA_HORA_MS);
  return plataforma::reservar_saida_padrao();
}

// ---------------------------------------------------------------------------
// The program's AI tool server.

namespace {

Json texto_esquema() { return Json{{"type", "string"}}; }
Json data_esquema() { return Json{{"type", "string"}, {"description", "date YYYY-MM-DD"}}; }
Json tipo_esquema(const char* t) { return Json{{"type", t}}; }
Json descrito(const char* t, const char* descricao) { return Json{{"type", t}, {"description", descricao}}; }
// Pushing the values one by one yields an array for any count, with no chance of a braced list of
// pairs being taken for an object.
Json lista_de(std::initializer_list<const char*> valores) {
  Json l = Json::array();
  for (const char* v : valores) l.push_back(v);
  return l;
}
Json enumerado(std::initializer_list<const char*> valores) { return Json{{"type", "string"}, {"enum", lista_de(valores)}}; }

// Properties in the order given.
Json props(std::initializer_list<std::pair<const char*, Json>> ps) {
  Json o = Json::object();
  for (const auto& [k, v] : ps) o[k] = v;
  return o;
}

// Builds the published descriptions of the tools, each entry holding name, description, properties
// and required names. Every name must also stand in the table in corpos, or the server's
// constructor throws. The schemas are what the client sees; the bodies read the arguments
// themselves and apply their own defaults and limits.
std::vector<Definicao> construir_definicoes() {
  std::vector<Definicao> d;
  // The 48 hours in the text match the window that situacao asks for, so the two have to change
  // together.
  d.push_back({"situacao",
               "Tarvelon status: agent running or stopped, batches in the queue and what finished in the last 48 h.",
               Json::object(),
               {}});
  d.push_back({"robos",
               "Lists the robots (EAs) installed in the test MT5s, with how many tests each has and its best Ret/DD.",
               props({{"filtro", descrito("string", "part of the name")}, {"limite", tipo_esquema("integer")}}),
               {}});
  d.push_back({"aprovados",
               "Tests approved by the user's filter (Ret/DD, PF, trades...), best first, with the overfit risk (0-100: up "
               "to 33 low, up to 66 medium, above that high). By default only the best version of each robot.",
               props({{"bateria", texto_esquema()},
                      {"limite", tipo_esquema("integer")},
                      {"so_melhor", tipo_esquema("boolean")}}),
               {}});
  d.push_back({"reprovados", "Tests rejected by the filter, with the reason in text.",
               props({{"bateria", texto_esquema()}, {"limite", tipo_esquema("integer")}}), {}});
  // The text sends the client to the "teste" column, which is the first heading in COLS.
  d.push_back({"explicar_teste",
               "Diagnosis of one test (good and bad points by the user's rules) and the overfit meter with each check. "
               "Use the id from the 'teste' column.",
               props({{"teste", texto_esquema()}}),
               {"teste"}});
  d.push_back({"testes_de_partida",
               "Finished tests that can be the starting point to optimize or run a walk-forward (the id goes in "
               "'base').",
               props({{"filtro", texto_esquema()}, {"limite", tipo_esquema("integer")}}),
               {}});
  d.push_back({"parametros",
               "Parameters of a robot (from a starting test), with the suggested optimization range and the suggested "
               "stage.",
               props({{"base", descrito("string", "id from testes_de_partida")}}),
               {"base"}});
  d.push_back({"walk_forward",
               "Without batch: lists the walk-forwards. With batch: verdict (WFE, PBO, windows, out-of-sample Ret/DD "
               "and PF), numbers and the parameters to use now.",
               props({{"bateria", texto_esquema()}}),
               {}});
  d.push_back({"testar_robos",
               "Queues one backtest per robot (robos = paths from 'robos'). Missing symbol, timeframe, dates, model "
               "and deposit: the ones most used in the user's tests.",
               props({{"robos", Json{{"type", "array"}, {"items", texto_esquema()}}},
                      {"bateria", descrito("string", "name: letters, digits, _ or - (up to 40)")},
                      {"simbolo", descrito("string", "e.g. NAS100.r")},
                      {"periodo", descrito("string", "e.g. H1")},
                      {"inicio", data_esquema()},
                      {"fim", data_esquema()},
                      {"modelo", descrito("integer", "0 every tick, 1 M1 OHLC, 2 open prices only, 4 real ticks")},
                      {"deposito", tipo_esquema("number")},
                      {"alavancagem", tipo_esquema("integer")}}),
               {"robos", "bateria"}});
  // The two forms of faixas are told apart in otimizar: an object is passed on as it is, and a
  // list of names is expanded there into suggested ranges.
  d.push_back({"otimizar",
               "Optimization or walk-forward from a starting test. faixas = {parameter: [from, step, to]} or just the "
               "list of names (uses the suggested range). em_etapas=true: entry in stage 1, exits in stage 2 (or "
               "'etapas' = {parameter: number}); only the robots approved by the filter move on.",
               props({{"base", texto_esquema()},
                      {"bateria", texto_esquema()},
                      {"tipo", enumerado({"otimizacao", "walkforward"})},
                      // No "type": the ranges come as an object or as a list of names.
                      {"faixas", Json{{"description", "{name: [from, step, to]} or [names]"}}},
                      {"modo", enumerado({"completa", "genetica"})},
                      {"em_etapas", tipo_esquema("boolean")},
                      {"etapas", tipo_esquema("object")},
                      {"inicio", data_esquema()},
                      {"fim", data_esquema()},
                      {"modelo", tipo_esquema("integer")},
                      {"deposito", tipo_esquema("number")},
                      {"is_meses", tipo_esquema("integer")},
                      {"oos_meses", tipo_esquema("integer")},
                      // The walk-forward's own names of the window kinds.
                      {"janela", enumerado({"movel", "ancorada"})}}),
               {"base", "bateria", "faixas"}});
  d.push_back({"escolher_por_janela",
               "Walk-forward with the optimizations done: queues the out-of-sample test of the best combination of "
               "each window.",
               props({{"bateria", texto_esquema()}}),
               {"bateria"}});
  d.push_back({"confirmar_melhores",
               "Finished optimization: confirms the 10 best combinations in a full test (ticks_reais=true uses real "
               "ticks).",
               props({{"bateria", texto_esquema()}, {"ticks_reais", tipo_esquema("boolean")}}),
               {"bateria"}});
  d.push_back({"seguir_etapa", "Optimization in stages: takes the next step now (if the agent has not done it yet).",
               props({{"bateria", texto_esquema()}}), {"bateria"}});
  d.push_back({"iniciar_agente", "Starts the agent (it runs the queued tests on the test MT5s).", Json::object(), {}});
  return d;
}

// Python-like truth of an argument: null, false, 0, "", [] and {} are false.
bool verdade(const Json& v) { return !vazio(v); }

// v.get(chave) of an object: null when absent. A value that is no object
// cannot be read from: an internal error, not a refusal.
Json obter(const Json& v, const char* chave) {
  if (!v.is_object()) throw Erro(std::string("nao da para ler '") + chave + "' de " + escrever_json(v, {.so_ascii = false}));
  auto it = v.find(chave);
  return it == v.end() ? Json(nullptr) : *it;
}

// v[chave] of an object: the missing key is ErroChave.
Json campo(const Json& v, const char* chave) {
  if (!v.is_object()) throw Erro(std::string("nao da para ler '") + chave + "' de " + escrever_json(v, {.so_ascii = false}));
  auto it = v.find(chave);
  // In a tool call this surfaces as an answer with isError true that names the key, unlike obter,
  // which lets the field be missing.
  if (it == v.end()) throw ErroChave(chave);
  return *it;
}

// A list of a service's reply: an array as it is; anything else is of the
// wrong kind.
// Taken by value: the callers iterate over it, often straight from `campo`.
Json lista(Json v, const char* o_que) {
  if (!v.is_array()) throw ErroTipo(std::string(o_que) + " nao e uma lista");
  return v;
}

// A text argument: empty values give "", a text is used unchanged, anything
// else in its plain form.
std::string arg_texto(const Json& a, const char* chave) {
  // Empty covers 0 and false too, so both give "". The number 12 gives "12" and true gives "True".
  Json v = obter(a, chave);
  if (vazio(v)) return "";
  if (v.is_string()) return v.get<std::string>();
  return _forma(v);
}

// A row limit: empty values give `padrao`; otherwise a whole number clamped
// to 1..`maximo`.
std::int64_t arg_limite(const Json& a, const char* chave, std::int64_t padrao, std::int64_t maximo) {
  // With a default of 20 and a maximum of 200: absent or 0 gives 20, -5 gives 1, 7.9 gives 7, 1000
  // gives 200 and "15" gives 15. The text "0" is not empty, so it is parsed and raised to 1.
  Json v = obter(a, chave);
  if (vazio(v)) return padrao;
  double x = 0;
  if (v.is_boolean()) {
    // A false was already taken as empty above, so a boolean that gets here is true and counts as
    // 1.
    x = 1;
  } else if (v.is_number_integer() || v.is_number_unsigned()) {
    // Whole numbers are compared by sign and unsigned magnitude, so a value beyond the signed
    // 64-bit range is cut to the maximum before any cast could overflow.
    auto i = inteiro_json(v);
    if (i->negativo) return 1;
    return i->modulo > static_cast<std::uint64_t>(maximo) ? maximo : std::max<std::int64_t>(1, static_cast<std::int64_t>(i->modulo));
  } else if (v.is_number_float()) {
    x = v.get<double>();
    // Infinity and NaN are refused before truncation because neither stands for a whole number,
    // and NaN would also slip through both comparisons at the end.
    if (!std::isfinite(x)) throw ErroValor(std::string("'") + chave + "' tem que ser um numero inteiro");
    x = std::trunc(x);
  } else if (v.is_string()) {
    auto i = ler_inteiro(v.get<std::string>());
    if (!i) throw ErroValor(std::string("'") + chave + "' tem que ser um numero inteiro: " + v.get<std::string>());
    x = static_cast<double>(*i);
  } else {
    throw ErroTipo(std::string("'") + chave + "' tem que ser um numero inteiro, nao " + escrever_json(v, {.so_ascii = false}));
  }
  // The clamp is done on the double, since converting one that lies outside the range of the
  // integer type is undefined behaviour.
  if (x < 1) return 1;
  if (x > static_cast<double>(maximo)) return maximo;
  return static_cast<std::int64_t>(x);
}

// Whether a value was given to `testar_robos`: anything but absent, null and "".
bool dado(const Json& a, const char* chave) {
  // Unlike verdade, this takes 0 and false as given. A modelo of 0 is a real choice (every tick)
  // and must not be replaced by the default.
  Json v = obter(a, chave);
  return !v.is_null() && !(v.is_string() && v.get<std::string>().empty());
}

// `v` as a number, the way `_n` reads it.
std::optional<double> numero(const Json& v) {
  // A text such as "1.5" is parsed to 1.5. Booleans, lists and objects give nothing, and so does a
  // text that is no number.
  if (v.is_number()) return como_double(v);
  if (v.is_string()) return ler_float(v.get<std::string>());
  return std::nullopt;
}

std::string aspas_simples(const std::string& t) { return "'" + t + "'"; }

// Plain form inside a mapping or a list: texts quoted.
std::string forma_interna(const Json& v) { return v.is_string() ? aspas_simples(v.get<std::string>()) : _forma(v); }

// A status missing from the table is shown under its own code, so a new one still reaches the
// user.
std::string status_texto(const Json& status) {
  const std::string s = _forma(status);
  auto it = STATUS_TEXTO.find(s);
  return it == STATUS_TEXTO.end() ? s : it->second;
}

std::string linhas_juntas(const std::vector<std::string>& l) { return juntar(l, "\n"); }

std::string inteiro(std::int64_t n) { return std::to_string(n); }

}  // namespace

// Built during static initialization by functions that use none of the constants defined further
// down, so their order here does not matter to it.
const std::vector<Definicao> DEFINICOES = construir_definicoes();

Json lista_ferramentas() { return lista_ferramentas(DEFINICOES); }

const std::map<std::string, std::string> STATUS_TEXTO = {
    {"ok", "ok"}, {"atencao", "no limite"}, {"falha", "fraco"}, {"sem_dado", "sem dado"}};

// The headings pair by position with the cells of _linha_res, thirteen on each side. _tabela does
// not compare the widths, so a column added to one has to be added to the other at the same place.
const std::vector<std::string> COLS = {"teste",    "robo",         "bateria", "trades",  "pf",
                                       "dd",       "ret_dd",       "ret_dd_ano", "acerto", "empate",
                                       "g_medio",  "p_medio",      "overfit (0-100)"};

// Writes a value the way Python prints it. A text on its own is bare, while inside a list or
// object forma_interna quotes it and calls back here for the rest, so {"a": "x", "b": [1, null]}
// becomes {'a': 'x', 'b': [1, None]}.
std::string _forma(const Json& v) {
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return inteiro_json(v)->texto();
  if (v.is_number_float()) return texto_real(v.get<double>());
  if (v.is_object()) {
    std::vector<std::string> pares;
    for (const auto& [k, x] : v.items()) pares.push_back(aspas_simples(k) + ": " + forma_interna(x));
    return "{" + juntar(pares, ", ") + "}";
  }
  if (v.is_array()) {
    std::vector<std::string> itens;
    for (const Json& x : v) itens.push_back(forma_interna(x));
    return "[" + juntar(itens, ", ") + "]";
  }
  return escrever_json(v, {.so_ascii = false});
}

// Formats a table number with casas decimals. Null and "" give "-", a text that is no number is
// shown unchanged, and positive infinity reads "inf" whether it came as a number or as that text.
std::string _n(const Json& v, int casas) {
  if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) return "-";
  if (v.is_string() && v.get<std::string>() == "inf") return "inf";
  auto x = numero(v);
  if (!x) return _forma(v);
  if (std::isinf(*x) && *x > 0) return "inf";
  // Whole values asked for without decimals take this branch so that a negative zero prints as "0"
  // and not "-0". A negative casas is treated as 0 here and in the last line.
  if (casas <= 0 && std::isfinite(*x) && std::trunc(*x) == *x) {
    std::string t = fixo(*x, 0);
    return t == "-0" ? "0" : t;
  }
  return fixo(*x, std::max(0, casas));
}

// The input is a fraction, so 0.534 gives "53%". What cannot be read as a number becomes "-",
// where _n would show the text itself.
std::string _pct(const Json& v) {
  if (v.is_null()) return "-";
  auto x = numero(v);
  if (!x) return "-";
  return fixo(*x * 100, 0) + "%";
}

// Joins the headings and then one line per row, cells parted by " | ". Without rows the heading
// line stands alone, with no line break after it.
std::string _tabela(const std::vector<std::string>& cab, const std::vector<std::vector<Json>>& linhas) {
  std::string out = juntar(cab, " | ");
  for (const auto& l : linhas) {
    out += '\n';
    for (size_t i = 0; i < l.size(); ++i) {
      if (i) out += " | ";
      // Nulls are caught here because _forma would print "None". Since obter gives null for an
      // absent field, missing data shows as "-", while an empty text leaves the cell blank.
      out += l[i].is_null() ? std::string("-") : _forma(l[i]);
    }
  }
  return out;
}

std::string _overfit(const Json& r) {
  Json nota = obter(r, "overfit");
  // Only a missing score means no data; a score of 0 is a valid result and is printed.
  if (nota.is_null()) return "sem dado";
  Json nivel = obter(r, "overfit_nivel");
  // A score of 42 with the level "medio" gives "42 medio". Without a level the trim removes the
  // space left behind and gives "42".
  return aparar(_n(nota, 0) + " " + (vazio(nivel) ? std::string() : _forma(nivel)));
}

// The cells follow the order of COLS. Every field is read leniently, so a row lacking some of them
// still prints with dashes.
std::vector<Json> _linha_res(const Json& r) {
  return {obter(r, "teste"),
          obter(r, "robo"),
          obter(r, "bateria"),
          _n(obter(r, "trades"), 0),
          _n(obter(r, "pf")),
          _n(obter(r, "dd")),
          _n(obter(r, "ret_dd")),
          _n(obter(r, "ret_dd_ano")),
          _pct(obter(r, "acerto")),
          _pct(obter(r, "acerto_empate")),
          _n(obter(r, "ganho_medio")),
          _n(obter(r, "perda_media")),
          _overfit(r)};
}

// --- status and robots ------------------------------------------------------

std::string Ferramentas::situacao(const Json&) {
  const Json ag = app.agente();
  const Json fila = app.fila();
  const Json terminadas = app.terminadas(48);
  std::vector<std::string> partes;
  partes.push_back(std::string("Agente: ") + (verdade(obter(ag, "rodando")) ? "rodando" : "parado") +
                   (verdade(obter(ag, "parando")) ? " (parando)" : ""));
  std::vector<std::vector<Json>> ativas;
  for (const Json& b : lista(fila, "a fila")) {
    // Finished batches are skipped before the cap is tested, so the 30 places all go to batches
    // still under way.
    if (verdade(obter(b, "terminada"))) continue;
    if (ativas.size() >= 30) break;
    Json falta = obter(b, "falta_s");
    Json cel = "-";
    // The remaining time comes in seconds and is shown in minutes: 5400 gives "90". An unknown
    // time stays "-", and a value that is not a number ends the call instead of printing something
    // misleading.
    if (!falta.is_null()) {
      if (!falta.is_number()) throw ErroTipo("falta_s nao e numero: " + _forma(falta));
      cel = _n(como_double(falta) / 60, 0);
    }
    ativas.push_back({campo(b, "bateria"), obter(b, "pendente"), obter(b, "rodando"), obter(b, "feito"),
                      obter(b, "falhou"), cel});
  }
  if (!ativas.empty()) {
    partes.push_back("Fila (baterias em andamento):");
    partes.push_back(_tabela({"bateria", "pendente", "rodando", "feito", "falhou", "falta (min)"}, ativas));
  } else {
    partes.push_back("Fila vazia (nada esperando ou rodando).");
  }
  std::vector<std::vector<Json>> fim;
  for (const Json& b : lista(terminadas, "as terminadas")) {
    if (fim.size() >= 15) break;
    Json etapa = obter(b, "etapa");
    std::string cel;
    // The stage cell is filled, as in "1/2", for stage records whose versao is 2. Any other
    // record, or none, leaves it blank.
    if (etapa.is_object()) {
      Json v = obter(etapa, "versao");
      if (v.is_number() && como_double(v) == 2) cel = _forma(obter(etapa, "etapa")) + "/" + _forma(obter(etapa, "total"));
    }
    fim.push_back({campo(b, "bateria"), obter(b, "testes"), obter(b, "aprovados"),
                   verdade(obter(b, "walkforward")) ? "sim" : "", cel});
  }
  if (!fim.empty()) {
    partes.push_back("Terminadas nas ultimas 48 h:");
    partes.push_back(_tabela({"bateria", "testes", "aprovados", "walk-forward", "etapa"}, fim));
  }
  return linhas_juntas(partes);
}

std::string Ferramentas::robos(const Json& a) {
  // Both sides are lowered, so case does not matter. With no filter the text is empty, which is
  // found in every name, and all robots are listed.
  const std::string filtro = minusculas(arg_texto(a, "filtro"));
  const std::int64_t limite = arg_limite(a, "limite", 50, 500);
  const Json r = app.robos();
  std::vector<Json> achados;
  for (const Json& x : lista(campo(r, "robos"), "robos")) {
    if (minusculas(_forma(campo(x, "rel"))).find(filtro) != std::string::npos) achados.push_back(x);
  }
  const auto n_terminais = static_cast<std::int64_t>(app.cfg()->terminais.size());
  const auto n = static_cast<std::int64_t>(achados.size());
  std::vector<std::vector<Json>> linhas;
  for (std::int64_t i = 0; i < std::min(n, limite); ++i) {
    const Json& x = achados[static_cast<size_t>(i)];
    linhas.push_back({campo(x, "rel"), obter(x, "n"), obter(x, "testes"), _n(obter(x, "melhor_ret_dd"))});
  }
  // The first number is the count of all matches and the second is how many rows follow, so the
  // client can tell when the limit cut the list.
  return inteiro(n) + " robo(s) instalado(s) (mostrando " + inteiro(std::min(n, limite)) + "); MT5 de teste: " +
         inteiro(n_terminais) + "\n" +
         _tabela({"robo (caminho)", "em quantos MT5", "testes feitos", "melhor Ret/DD"}, linhas);
}

// --- results and explanation ---------------------------------------------------

std::string Ferramentas::aprovados(const Json& a) {
  const Json res = app.resultados();
  const std::string b = arg_texto(a, "bateria");
  const std::int64_t limite = arg_limite(a, "limite", 20, 200);
  bool so_melhor = true;
  // Absent means true, so the best version of each robot is the default. Null, false, 0 and ""
  // turn it off. An empty list or object does not, which is where this differs from vazio.
  if (auto it = a.find("so_melhor"); it != a.end()) {
    const Json& v = *it;
    so_melhor = !(v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && como_double(v) == 0) ||
                  (v.is_string() && v.get<std::string>().empty()));
  }
  std::vector<Json> rows;
  for (const Json& r : lista(campo(res, "aprovados"), "aprovados")) {
    // The battery name must match exactly, including case, unlike the partial filters in robos and
    // testes_de_partida.
    if (!b.empty() && obter(r, "bateria") != Json(b)) continue;
    if (so_melhor) {
      // A row without a "melhor" mark counts as the best one and stays in the list; a mark that is
      // null, false or otherwise empty drops it.
      Json m = r.is_object() && r.contains("melhor") ? r["melhor"] : Json(true);
      if (!verdade(m)) continue;
    }
    rows.push_back(r);
  }
  std::vector<std::string> regras;
  const Json rg = campo(res, "regras");
  if (!rg.is_object()) throw ErroTipo("regras nao e um objeto");
  for (const auto& [k, v] : rg.items()) regras.push_back(k + "=" + _forma(v));
  const auto n = static_cast<std::int64_t>(rows.size());
  std::vector<std::vector<Json>> linhas;
  // Rows keep the order of the service's list, which the heading announces as best Ret/DD first.
  // Nothing is sorted here, so the limit cuts off the tail of that order.
  for (std::int64_t i = 0; i < std::min(n, limite); ++i) linhas.push_back(_linha_res(rows[static_cast<size_t>(i)]));
  return inteiro(n) + " aprovado(s) no filtro do usuario (" + juntar(regras, ", ") + ")" +
         (b.empty() ? std::string() : " na bateria " + b) + "; mostrando " + inteiro(std::min(n, limite)) +
         ", do maior Ret/DD para o menor:\n" + _tabela(COLS, linhas);
}

// Filters by battery and cuts by limit as aprovados does, but has no choice of best version, and
// ends each row with the reason for the rejection.
std::string Ferramentas::reprovados(const Json& a) {
  const Json res = app.resultados();
  const std::string b = arg_texto(a, "bateria");
  const std::int64_t limite = arg_limite(a, "limite", 20, 200);
  std::vector<Json> rows;
  for (const Json& r : lista(campo(res, "reprovados"), "reprovados")) {
    if (!b.empty() && obter(r, "bateria") != Json(b)) continue;
    rows.push_back(r);
  }
  const auto n = static_cast<std::int64_t>(rows.size());
  std::vector<std::vector<Json>> linhas;
  for (std::int64_t i = 0; i < std::min(n, limite); ++i) {
    const Json& r = rows[static_cast<size_t>(i)];
    linhas.push_back({obter(r, "teste"), obter(r, "robo"), obter(r, "bateria"), _n(obter(r, "trades"), 0),
                      _n(obter(r, "pf")), _n(obter(r, "ret_dd_ano")), obter(r, "motivo")});
  }
  return inteiro(n) + " reprovado(s)" + (b.empty() ? std::string() : " na bateria " + b) + "; mostrando " +
         inteiro(std::min(n, limite)) + ":\n" +
         _tabela({"teste", "robo", "bateria", "trades", "pf", "ret_dd_ano", "motivo"}, linhas);
}

// Joins two views of the same test: one line per finding of the rule diagnosis, then a single last
// line for the overfit meter. An absent id is passed on as an empty text.
std::string Ferramentas::explicar_teste(const Json& a) {
  const std::string t = arg_texto(a, "teste");
  const Json linha = app._linha_teste(t);
  const Json regras = app.regras();
  const Json& da_linha = biblioteca::regras_da_linha(linha, regras);
  std::vector<std::string> partes;
  for (const Json& p : explicar::diagnostico(linha, da_linha))
    partes.push_back("[" + _forma(campo(p, "nivel")) + "] " + _forma(campo(p, "titulo")) + ": " +
                     _forma(campo(p, "texto")));
  const Json ov = app.overfit_teste(t);
  const Json nota = campo(ov, "nota");
  // The risk level is read only when there is a score, so a reply without one needs no "nivel"
  // field.
  const std::string cabeca =
      nota.is_null() ? std::string("sem dado") : _forma(nota) + "/100, risco " + _forma(campo(ov, "nivel"));
  std::vector<std::string> itens;
  for (const Json& it : lista(campo(ov, "itens"), "itens")) {
    const Json status = campo(it, "status");
    // Checks without data are left out of the list, but the counts in the last line come from the
    // service, so "usadas" of "total" still tells how many checks had a say.
    if (status == Json("sem_dado")) continue;
    itens.push_back(_forma(campo(it, "regra")) + "=" + _n(campo(it, "valor")) + " (" + status_texto(status) + ")");
  }
  std::string ultima = "[overfit] Medidor de overfit: " + cabeca + " (" + _forma(campo(ov, "usadas")) + " de " +
                       _forma(campo(ov, "total")) + " conferencias)";
  if (!itens.empty()) ultima += ": " + juntar(itens, "; ");
  partes.push_back(ultima);
  return linhas_juntas(partes);
}

// --- starting points and parameters ----------------------------------------------

std::string Ferramentas::testes_de_partida(const Json& a) {
  const std::string filtro = minusculas(arg_texto(a, "filtro"));
  const std::int64_t limite = arg_limite(a, "limite", 30, 300);
  const Json novo = app.novo();
  std::vector<Json> achados;
  for (const Json& b : lista(campo(novo, "bases"), "bases")) {
    // Robot and battery are joined into one text, so a single filter finds a match in either of
    // them.
    if (minusculas(_forma(campo(b, "robo")) + _forma(campo(b, "bateria"))).find(filtro) != std::string::npos)
      achados.push_back(b);
  }
  const auto n = static_cast<std::int64_t>(achados.size());
  std::vector<std::vector<Json>> linhas;
  for (std::int64_t i = 0; i < std::min(n, limite); ++i) {
    const Json& b = achados[static_cast<size_t>(i)];
    // The starting test must have a spec, or the call ends with an error. The fields inside it may
    // be missing and then show as "-".
    const Json spec = campo(b, "spec");
    linhas.push_back({campo(b, "id"), campo(b, "robo"), campo(b, "bateria"), obter(spec, "simbolo"),
                      obter(spec, "periodo"), obter(spec, "inicio"), obter(spec, "fim")});
  }
  return inteiro(n) + " teste(s) que servem de partida para otimizar/walk-forward (use o id):\n" +
         _tabela({"id", "robo", "bateria", "ativo", "periodo", "inicio", "fim"}, linhas);
}

namespace {

bool tem_nome(const Json& nomes, const std::string& nome) {
  // A reply without the list gives null here and simply marks no name, so the type column stays
  // blank instead of failing.
  if (!nomes.is_array()) return false;
  for (const Json& n : nomes)
    if (n.is_string() && n.get<std::string>() == nome) return true;
  return false;
}

/// The inputs the starting test `base` stores (its `parametros`), as the
/// Novo teste screen lists it; an empty object when none.
Json parametros_da_base(const tela::App& app, const std::string& base) {
  for (const Json& b : lista(campo(app.novo(), "bases"), "bases")) {
    if (obter(b, "id") != Json(base)) continue;
    const Json p = obter(campo(b, "spec"), "parametros");
    return p.is_object() ? p : Json::object();
  }
  return Json::object();
}

}  // namespace

// Lists the inputs of a starting test with their role and suggested range. The names it shows are
// the ones that otimizar accepts in its list form of faixas, since both read the same "entradas".
std::string Ferramentas::parametros(const Json& a) {
  const std::string base = arg_texto(a, "base");
  const Json e = app.novo_entradas(base);
  const Json entradas = campo(e, "entradas");
  if (!entradas.is_object()) throw ErroTipo("entradas nao e um objeto");
  const Json saidas = obter(e, "saidas");
  const Json estrategia = obter(e, "estrategia");
  std::vector<std::vector<Json>> linhas;
  for (const auto& [nome, valor] : entradas.items()) {
    std::string tipo;
    // An input found in both lists is shown as an exit, since that test comes first.
    if (tem_nome(saidas, nome)) tipo = "saida (etapa 2)";
    else if (tem_nome(estrategia, nome)) tipo = "estrategia";
    std::string faixa;
    // Texts and booleans get no range. A number may get none either, when faixa_padrao returns
    // nothing, and the cell is then blank. Otherwise it holds from, step and to.
    if (valor.is_number()) {
      if (auto f = acoes::faixa_padrao(nome, valor))
        faixa = texto_float((*f)[0]) + " / " + texto_float((*f)[1]) + " / " + texto_float((*f)[2]);
    }
    linhas.push_back({nome, valor, tipo, faixa});
  }
  return "Parametros do robo (faixa sugerida = de / passo / ate, a mesma regra da tela):\n" +
         _tabela({"parametro", "valor", "tipo", "faixa sugerida"}, linhas);
}

// --- queuing -------------------------------------------------------------------

std::string Ferramentas::testar_robos(const Json& a) {
  // These defaults come from the service and fill each field the client left out, one by one, so a
  // request may give just the dates and take the rest from here.
  const Json padrao = campo(app.robos(), "padrao");
  Json corpo = Json::object();
  corpo["robos"] = obter(a, "robos");
  corpo["bateria"] = obter(a, "bateria");
  for (const char* k : {"simbolo", "periodo", "inicio", "fim", "modelo", "deposito", "alavancagem"})
    corpo[k] = dado(a, k) ? obter(a, k) : obter(padrao, k);
  const Json r = app.robos_testar(corpo);
  return _forma(campo(r, "novos")) + " de " + _forma(campo(r, "testes")) + " teste(s) na fila (bateria " +
         _forma(campo(r, "bateria")) + "). Use iniciar_agente se ele estiver parado.";
}

// Builds the request body for an optimization or a walk-forward and sends it in one call. Most of
// the work is bringing the loose arguments into one shape: ranges as an object, flags as booleans,
// and defaults for what was not given.
std::string Ferramentas::otimizar(const Json& a) {
  const std::string base = arg_texto(a, "base");
  Json faixas = obter(a, "faixas");
  if (vazio(faixas)) faixas = Json::object();
  Json extras = Json::object();
  // A list holds just names. Each is looked up among the inputs of the starting test and given its
  // suggested range; an object already carries the ranges and skips all of this.
  if (faixas.is_array()) {
    const Json entradas = campo(app.novo_entradas(base), "entradas");
    if (!entradas.is_object()) throw ErroTipo("entradas nao e um objeto");
    const Json guardados = parametros_da_base(app, base);
    Json feitas = Json::object();
    for (const Json& nome : faixas) {
      // A name that is no input of the starting test (or no name at all) is dropped.
      if (!nome.is_string()) continue;
      const std::string k = nome.get<std::string>();
      auto it = entradas.find(k);
      // Unknown names are dropped, and a repeated name is taken once, so ["A", "A", "X"] with A as
      // the sole input yields a range for A alone.
      if (it == entradas.end() || feitas.contains(k)) continue;
      auto f = it->is_number() ? acoes::faixa_padrao(k, *it) : std::nullopt;
      // No range around a value that is no number: the request builder's own refusal.
      if (!f) throw ErroValor(k + " nao e numero: nao da para otimizar");
      // The order is from, step, to, the same as in the object form that the tool description
      // gives.
      feitas[k] = Json::array({(*f)[0], (*f)[1], (*f)[2]});
      // An input the starting test does not store (it ran on the robot's
      // defaults) reaches the builder as an added one, with the report's
      // value, as the many-robot battery sends it.
      if (!guardados.contains(k)) extras[k] = *it;
    }
    // The ranges are gathered in a separate object because the loop is still walking over faixas,
    // which can be replaced only once it is done.
    faixas = std::move(feitas);
  }
  Json pedido = Json::object();
  // The default applies when the member is absent. A value that is present is passed on unchanged,
  // even a null.
  pedido["tipo"] = a.contains("tipo") ? a["tipo"] : Json("otimizacao");
  pedido["bateria"] = obter(a, "bateria");
  pedido["modo"] = a.contains("modo") ? a["modo"] : Json("genetica");
  pedido["faixas"] = faixas;
  // Reduced to a true boolean, so 1 or "x" from the client reaches the service as true and an
  // absent flag as false.
  pedido["em_etapas"] = verdade(obter(a, "em_etapas"));
  pedido["etapas"] = verdade(obter(a, "etapas")) ? obter(a, "etapas") : Json::object();
  pedido["parametros"] = Json::object();
  pedido["extras"] = std::move(extras);
  // A field that is absent or null stays out of the request altogether. Only null is tested, so a
  // modelo of 0 is passed on.
  for (const char* k : {"inicio", "fim", "modelo", "deposito"})
    if (!obter(a, k).is_null()) pedido[k] = obter(a, k);
  // The window settings are added for a walk-forward alone. Without arguments they are is_meses
  // 12, oos_meses 3 and moving windows.
  if (pedido["tipo"] == Json("walkforward")) {
    Json janela = a.contains("janela") ? a["janela"] : Json("movel");
    // The published choice is "ancorada" (a window); the walk-forward's own
    // word "ancorado" is taken too. Both mean the anchored windows.
    if (janela == Json("ancorada")) janela = "ancorado";
    Json wf = Json::object();
    wf["is_meses"] = a.contains("is_meses") ? a["is_meses"] : Json(12);
    wf["oos_meses"] = a.contains("oos_meses") ? a["oos_meses"] : Json(3);
    wf["tipo"] = janela;
    pedido["wf"] = std::move(wf);
  }
  Json corpo = Json::object();
  corpo["base"] = base;
  corpo["pedido"] = std::move(pedido);
  const Json r = app.novo_enviar(corpo);
  // The reply must carry "etapas", but it may be 0 or null for a run without stages, and the extra
  // sentence is then left out.
  const Json etapas = campo(r, "etapas");
  const std::string nota =
      verdade(etapas) ? " Em etapas: " + _forma(etapas) + " etapas; as seguintes vao sozinhas so com os aprovados." : "";
  return _forma(campo(r, "novos")) + " de " + _forma(campo(r, "testes")) + " teste(s) na fila (bateria " +
         _forma(campo(r, "bateria")) + ")." + nota + " Use iniciar_agente se ele estiver parado.";
}

// --- walk-forward and follow-up ---------------------------------------------------

std::string Ferramentas::walk_forward(const Json& a) {
  const std::string b = arg_texto(a, "bateria");
  // Without a battery the tool is a list of the walk-forwards; with one it reports the result of
  // that walk-forward.
  if (b.empty()) {
    const Json planos = app.wf_lista();
    // The check that the reply is a list happens here, before the loop, so an unexpected reply
    // ends the call instead of being walked over.
    if (lista(planos, "os walk-forwards").empty()) return "Nenhum walk-forward.";
    std::vector<std::vector<Json>> linhas;
    for (const Json& p : planos)
      linhas.push_back({obter(p, "bateria"), obter(p, "robo"), obter(p, "etapa"), obter(p, "janelas"),
                        obter(p, "escolhidas")});
    return _tabela({"bateria", "robo", "etapa", "janelas", "escolhidas"}, linhas);
  }
  const Json r = app.wf_resultado(b);
  const Json v = campo(r, "veredito");
  std::vector<std::string> partes;
  partes.push_back("Walk-forward " + b + ": VEREDITO = " + _forma(campo(v, "nivel")));
  for (const Json& it : lista(campo(v, "itens"), "itens"))
    partes.push_back("  " + _forma(campo(it, "regra")) + ": " + _forma(obter(it, "valor")) + " -> " +
                     status_texto(campo(it, "status")));
  // The sections from here on are optional. Each is added when the reply holds a non-empty value
  // for it, so a walk-forward that has not got that far still gives its verdict and items.
  const Json oos = obter(r, "oos");
  if (verdade(oos))
    partes.push_back("Fora da amostra (junto): trades " + _n(obter(oos, "trades"), 0) + ", PF " + _n(obter(oos, "pf")) +
                     ", DD " + _n(obter(oos, "dd")) + ", Ret/DD " + _n(obter(oos, "ret_dd")) + ", ao ano " +
                     _n(obter(oos, "ret_dd_ano")) + ", acerto " + _pct(obter(oos, "acerto")) + " x empate " +
                     _pct(obter(oos, "acerto_empate")));
  const Json atual = obter(r, "atual");
  if (verdade(atual)) partes.push_back("Parametros para usar agora (ultima janela): " + _forma(campo(atual, "escolha")));
  const Json est = obter(r, "estabilidade");
  if (verdade(est))
    for (const Json& e : lista(est, "estabilidade"))
      partes.push_back("  estabilidade " + _forma(obter(e, "param")) + ": " + _forma(obter(e, "menor")) + ".." +
                       _forma(obter(e, "maior")) + " (usou " + _pct(obter(e, "uso_faixa")) + " da faixa, mudou " +
                       _forma(obter(e, "trocas")) + "x)");
  return linhas_juntas(partes);
}

std::string Ferramentas::escolher_por_janela(const Json& a) {
  const Json r = app.wf_analisar(arg_texto(a, "bateria"));
  return _forma(campo(r, "novos")) + " teste(s) fora da amostra na fila (uma escolha por janela).";
}

std::string Ferramentas::confirmar_melhores(const Json& a) {
  // An absent ticks_reais reads as false, so real ticks have to be asked for.
  const Json r = app.confirmar(arg_texto(a, "bateria"), verdade(obter(a, "ticks_reais")));
  return _forma(campo(r, "novos")) + " teste(s) de confirmacao na fila (bateria " + _forma(campo(r, "bateria")) + ").";
}

std::string Ferramentas::seguir_etapa(const Json& a) {
  const Json r = app.etapa2_agora(arg_texto(a, "bateria"));
  Json novos = obter(r, "novos");
  // A step that reports no count is shown as 0 tests, where the other queuing tools would fail on
  // the missing field.
  if (novos.is_null()) novos = 0;
  return "Proximo passo dado: " + _forma(novos) + " teste(s) na fila (bateria " + _forma(obter(r, "bateria")) + ").";
}

std::string Ferramentas::iniciar_agente(const Json&) { return app.iniciar_agente(); }

// --- the server and its entry ---------------------------------------------------

namespace {

// Binds each published name to a method of the given object. The functions keep a reference to f,
// so it must outlive the returned map and any server that holds it.
std::map<std::string, Ferramenta> corpos(Ferramentas& f) {
  using Operacao = std::string (Ferramentas::*)(const Json&);
  const std::pair<const char*, Operacao> tabela[] = {
      {"situacao", &Ferramentas::situacao},
      {"robos", &Ferramentas::robos},
      {"aprovados", &Ferramentas::aprovados},
      {"reprovados", &Ferramentas::reprovados},
      {"explicar_teste", &Ferramentas::explicar_teste},
      {"testes_de_partida", &Ferramentas::testes_de_partida},
      {"parametros", &Ferramentas::parametros},
      {"walk_forward", &Ferramentas::walk_forward},
      {"testar_robos", &Ferramentas::testar_robos},
      {"otimizar", &Ferramentas::otimizar},
      {"escolher_por_janela", &Ferramentas::escolher_por_janela},
      {"confirmar_melhores", &Ferramentas::confirmar_melhores},
      {"seguir_etapa", &Ferramentas::seguir_etapa},
      {"iniciar_agente", &Ferramentas::iniciar_agente},
  };
  std::map<std::string, Ferramenta> out;
  for (const auto& [nome, op] : tabela) {
    // Copied to a plain variable because a lambda cannot capture a structured binding before
    // C++20.
    Operacao o = op;
    out[nome] = [&f, o](const Json& a) { return (f.*o)(a); };
  }
  return out;
}

}  // namespace

// Joins the program's own identity, definitions and bodies to the general server. The gate and the
// bodies refer to ferramentas, which therefore has to outlive the server.
Servidor::Servidor(Ferramentas& ferramentas)
    : Servidor(Identidade{NOME, VERSAO, PROTOCOLO, INSTRUCOES, "quorvex.mcp"}, DEFINICOES, corpos(ferramentas),
               [&ferramentas]() -> std::optional<std::string> {
                 // The acceptance of the terms is asked on each tool call and not once at
                 // start-up. The other methods do not pass the gate, so a client can connect and
                 // list the tools before the terms are accepted.
                 if (termos::aceito(ferramentas.app.raiz)) return std::nullopt;
                 return std::string(termos::RECUSA_IA);
               },
               [](const std::exception& e) { return dynamic_cast<const tela::ErroDoPedido*>(&e) != nullptr; }) {
  // Set in the body because a constructor that delegates to another may not initialize members
  // itself. It is a plain pointer and owns nothing.
  f = &ferramentas;
}

// Starts the server and stays in it until the input ends. The local objects are declared in order
// of dependence, so the server is destroyed before the tools, the tools before the application,
// and the output stream last.
void main() {
  auto canal = preparar_processo();
  // Before any message: a settings file that cannot be read ends the server.
  // A value that fails its check only stops the agent it may start: the
  // server works on the rest and says so.
  ConfigLida lida = carregar_lida();
  // The warning goes to the log before the settings are handed to the application, and the start
  // then carries on.
  if (lida.recusa) registro::Registro("quorvex.mcp").aviso(aviso_da_recusa(*lida.recusa));
  tela::App app(RAIZ(), std::move(lida.cfg));
  registro::Registro("quorvex.mcp").info("MCP do Tarvelon pronto (" + plataforma::texto_utf8(RAIZ()) + ")");
  Ferramentas ferramentas(app);
  Servidor servidor(ferramentas);
  servidor.rodar(std::cin, *canal);
}

}  // namespace quorvex::mcp_servidor
