/*
 * Turns diagnosis points into a chat prompt, sends it over local HTTP and accepts the answer only
 * after a numeric check. The main path checks the model name against the pattern and then the
 * server's list, fills the template, times the request, cleans the reply and compares its numbers
 * with those of the points. Both requests go through one function, which turns network failures
 * and refusals into ErroIA, while a malformed reply raises a different error type. The one mutable
 * shared value is the test address, guarded by a mutex; the patterns are built once and then only
 * read.
 */
#include "quorvex/resultados/ia_local.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "quorvex/nucleo/cliente_http.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex::ia_local {

// The ban on rounding and calculating matters beyond style: a rounded figure is a new number to
// `conferir`, and it discards the whole answer. `explicar` needs both placeholders present, with
// "{pontos}" the last of them.
const std::string PROMPT =
    "Voce escreve para um trader experiente, em portugues do Brasil, de forma direta.\n"
    "Reescreva os pontos abaixo (diagnostico de um backtest de robo de trading) em 1 ou 2 paragrafos curtos.\n"
    "Regras obrigatorias:\n"
    "- Use SOMENTE as informacoes e os numeros que estao nos pontos. Nao invente, nao arredonde, nao calcule nada.\n"
    "- Escreva os numeros exatamente como aparecem (com virgula decimal).\n"
    "- Nao de conselho de investimento; no fim, repita o proximo passo sugerido.\n"
    "- Texto simples, sem titulos, sem listas, sem markdown.\n"
    "\n"
    "Robo: {robo}\n"
    "Pontos:\n"
    "{pontos}";

namespace {

constexpr const char* FECHADA = "a IA local (Ollama) não está aberta neste PC";

std::mutex trava_endereco;
std::string endereco_teste;  // empty: ENDERECO

// Returns a copy made under the lock, so the mutex is free again before the request starts and a
// long wait blocks nobody.
std::string endereco() {
  std::lock_guard<std::mutex> t(trava_endereco);
  return endereco_teste.empty() ? std::string(ENDERECO) : endereco_teste;
}

const Regex& padrao_nome() {
  static const Regex r(NOME_MODELO);
  return r;
}

/// A number written in a text: an optional minus (hyphen or U+2212), a digit,
/// digits and dots, and an optional decimal comma with digits.
const Regex& padrao_numero() {
  static const Regex r("[-\u2212]?\\d[\\d.]*(?:,\\d+)?");
  return r;
}

// Matches only complete groups of three digits after each dot: "1.234" and "12.345.678" fit, "1.5"
// and "1.2.3" do not.
const Regex& padrao_milhares() {
  static const Regex r(R"(-?\d{1,3}(\.\d{3})+)");
  return r;
}

/// A member that stands for nothing: null, false, 0, "", [] or {}.
bool vazio(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return como_double(v) == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

/// "%.6g" with the point turned into a comma (the discard sentence).
std::string numero_curto(double x) { return substituir(formato_g(x, 6), ".", ","); }

}  // namespace

bool nome_modelo_valido(std::string_view nome) { return padrao_nome().casa_inteiro(nome); }

void usar_endereco(std::string_view e) {
  static const Regex so_local(R"(http://127\.0\.0\.1:\d{1,5})");
  if (!e.empty() && !so_local.casa_inteiro(e))
    throw ErroArgumento("a IA local so pode estar em http://127.0.0.1:<porta>: " + std::string(e));
  // Reached only after validation, so a refused address leaves the previous one in force.
  std::lock_guard<std::mutex> t(trava_endereco);
  endereco_teste = std::string(e);
}

Json _pedir(std::string_view caminho, const std::optional<Json>& corpo, double tempo) {
  http::Pedido p;
  p.metodo = corpo ? "POST" : "GET";
  p.url = endereco() + std::string(caminho);
  p.cabecalhos = {{"Content-Type", "application/json"}};
  if (corpo) p.corpo = escrever_json(*corpo);
  p.tempo_s = tempo;
  http::Resposta r;
  try {
    r = http::pedir(p);
  } catch (const http::ErroHttp& e) {
    // A time-out is recognised by the error's flag or, failing that, by its message, because the
    // user gets a different sentence for slow than for closed.
    if (e.tempo_esgotado() || std::string_view(e.what()).find("timed out") != std::string_view::npos)
      throw ErroIA("a IA local demorou demais para responder");
    throw ErroIA(FECHADA);
  }
  if (!r.sucesso()) {
    std::string detalhe;
    try {
      Json erro = ler_json(r.corpo);
      if (erro.is_object() && erro.contains("error") && erro["error"].is_string())
        detalhe = erro["error"].get<std::string>();
    } catch (const Erro&) {
      // An error body that is not JSON carries no detail.
    }
    throw ErroIA("o Ollama recusou o pedido (" + std::to_string(r.status) +
                 (detalhe.empty() ? "" : ": " + detalhe) + ")");
  }
  // Parsed outside the try blocks, so a bad body in a successful reply surfaces as a decoding
  // error, not as ErroIA.
  return ler_json(r.corpo);
}

std::vector<std::string> modelos() {
  Json resposta;
  try {
    // Every ErroIA here becomes an empty list, which `explicar` then reports as a closed server.
    // The short limit keeps that answer quick.
    resposta = _pedir("/api/tags", std::nullopt, 3);
  } catch (const ErroIA&) {
    return {};
  }
  if (!resposta.is_object()) throw ErroTipo("a lista de modelos da IA local nao e um objeto JSON");
  std::vector<std::string> nomes;
  auto it = resposta.find("models");
  if (it == resposta.end() || it->is_null()) return nomes;
  // One malformed entry drops the whole list, never returning part of it.
  if (!it->is_array()) return {};
  for (const Json& m : *it) {
    if (!m.is_object()) return {};
    auto n = m.find("name");
    if (n == m.end() || !n->is_string()) return {};
    nomes.push_back(n->get<std::string>());
  }
  // Byte order of UTF-8 is code-point order.
  std::sort(nomes.begin(), nomes.end());
  return nomes;
}

std::set<double> numeros(std::string_view t) {
  std::set<double> achados;
  for (const auto& m : padrao_numero().todos(t)) {
    std::string c = digitos_ascii(substituir(m.grupo(), "\u2212", "-"));
    while (!c.empty() && c.back() == '.') c.pop_back();
    // A comma settles the notation: dots are thousands marks and the comma is the decimal point,
    // so "1.234,56" becomes 1234.56. Without a comma, "1.234" reads as 1234 but "1.5" stays 1.5.
    if (c.find(',') != std::string::npos) {
      c = substituir(substituir(c, ".", ""), ",", ".");
    } else if (padrao_milhares().casa_inteiro(c)) {
      c = substituir(c, ".", "");
    }
    auto v = ler_float(c);
    if (!v) continue;  // dots that are no thousands groups: "1.2.3"
    // Rounding gives both sides of the check the same double, so exact set lookup works: "1,40"
    // and "1.4" are one entry.
    achados.insert(arredondar(*v, 4));
  }
  return achados;
}

std::vector<double> conferir(std::string_view texto, const std::vector<Json>& pontos, std::string_view extra) {
  std::vector<std::string> pedacos;
  for (const Json& p : pontos) {
    auto campo = [&](const char* k) {
      auto it = p.find(k);
      if (it == p.end() || it->is_null()) return std::string();
      return it->is_string() ? it->get<std::string>() : escrever_json(*it);
    };
    pedacos.push_back(campo("titulo") + " " + campo("texto"));
  }
  // The joining spaces keep digits of neighbouring fields apart; "12" followed by "5" would
  // otherwise read as 125.
  std::set<double> permitidos = numeros(juntar(pedacos, " ") + " " + std::string(extra));
  // Absolute values are accepted because a hyphen may be a dash: "10-20" yields 10 and -20, and a
  // loss of -350 may be reworded as "perda de 350".
  for (double n : std::set<double>(permitidos)) permitidos.insert(std::fabs(n));
  std::vector<double> fora;
  for (double n : numeros(texto))
    if (!permitidos.count(n) && !permitidos.count(std::fabs(n))) fora.push_back(n);
  return fora;  // a set's order: ascending
}

std::string limpar_texto(std::string_view t) {
  static const Regex raciocinio("<think>.*?</think>", Regex::PONTO_TUDO);
  static const Regex linhas_demais("\n{3,}");
  std::string s = raciocinio.substituir(t, "");
  // Marks go before line feeds are collapsed, since a line holding only "#" becomes blank and can
  // lengthen a run.
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '*' || c == '#' || c == '`'; }), s.end());
  s = linhas_demais.substituir(s, "\n\n");
  return aparar(s);
}

Json explicar(std::string_view robo, const std::vector<Json>& pontos, std::string_view modelo) {
  if (!nome_modelo_valido(modelo)) throw ErroIA("nome de modelo invalido");
  const std::vector<std::string> instalados = modelos();
  if (instalados.empty()) throw ErroIA(FECHADA);
  // The comparison is exact, tag included: "qwen3" does not match an installed "qwen3:32b".
  if (std::find(instalados.begin(), instalados.end(), modelo) == instalados.end())
    throw ErroIA("o modelo " + std::string(modelo) + " não está instalado no Ollama (instalados: " +
                 juntar(instalados, ", ") + ")");

  std::vector<std::string> linhas;
  for (const Json& p : pontos)
    linhas.push_back("- " + p.value("titulo", std::string()) + ": " + p.value("texto", std::string()));
  const std::string texto_pontos = juntar(linhas, "\n");
  // Filled in one pass each, so braces in the robot's name stay as they are.
  std::string prompt = PROMPT;
  const size_t r = prompt.find("{robo}");
  prompt.replace(r, 6, robo);
  // Searching from the end finds the template's own placeholder even when the robot's name
  // contains "{pontos}".
  const size_t k = prompt.rfind("{pontos}");
  prompt.replace(k, 8, texto_pontos);

  Json corpo = Json::object();
  corpo["model"] = std::string(modelo);
  // Without streaming the reply is one JSON document, which `_pedir` needs because it parses the
  // body whole.
  corpo["stream"] = false;
  corpo["think"] = false;
  corpo["keep_alive"] = "1m";
  corpo["options"] = Json{{"temperature", 0.2}};
  Json mensagem = Json::object();
  mensagem["role"] = "user";
  mensagem["content"] = prompt;
  corpo["messages"] = Json::array({mensagem});

  // The monotonic clock: a clock step during a long wait must not bend the
  // figure.
  const double inicio = plataforma::monotonico();
  const Json resposta = _pedir("/api/chat", corpo, TEMPO_MAX_S);
  const double segundos = plataforma::monotonico() - inicio;

  if (!resposta.is_object()) throw ErroTipo("a resposta da IA local nao e um objeto JSON");
  std::string conteudo;
  auto m = resposta.find("message");
  // A missing or empty message leaves the content empty and ends in the "respondeu vazio" error; a
  // non-empty one of the wrong type raises ErroTipo.
  if (m != resposta.end() && !vazio(*m)) {
    if (!m->is_object()) throw ErroTipo("a mensagem da IA local nao e um objeto JSON");
    auto c = m->find("content");
    if (c != m->end() && !c->is_null()) {
      if (!c->is_string()) throw ErroTipo("o texto da IA local nao e texto");
      conteudo = c->get<std::string>();
    }
  }
  const std::string limpo = limpar_texto(conteudo);
  if (limpo.empty()) throw ErroIA("a IA local respondeu vazio");

  // The check runs on the cleaned text, the same string that is returned. The robot's name is
  // passed as extra so that digits in it are not taken for invented figures.
  const std::vector<double> fora = conferir(limpo, pontos, robo);
  if (!fora.empty()) {
    std::vector<std::string> primeiros;
    for (size_t i = 0; i < fora.size() && i < 5; ++i) primeiros.push_back(numero_curto(fora[i]));
    throw ErroIA("a IA escreveu número(s) que não estão no diagnóstico (" + juntar(primeiros, ", ") +
                 "); o texto foi descartado");
  }

  Json resultado = Json::object();
  resultado["texto"] = limpo;
  resultado["modelo"] = std::string(modelo);
  resultado["segundos"] = static_cast<std::int64_t>(arredondar_inteiro(segundos));
  return resultado;
}

}  // namespace quorvex::ia_local
