// The request pipeline: a request's head read and checked, a POST's body
// checked before it is read and held within the bound of all bodies, the
// GET and POST pipelines up to their routes, the replies and their heads,
// and `responder`, the pipeline over one request's bytes.
#include "quorvex/web/tela.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "quorvex/nucleo/datahora.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/servicos/termos.hpp"
#include "quorvex/web/tela/interno.hpp"

namespace quorvex::tela {

namespace {

const registro::Registro log;

}  // namespace

namespace interno {

Resposta json_resposta(const Json& dados, int status) {
  return {status, escrever_json(dados, {.so_ascii = false, .estrito = true}), "application/json; charset=utf-8", {}};
}

Resposta erro_resposta(int status, std::string_view texto) {
  Json o = Json::object();
  o["erro"] = utf8_substituindo(texto);
  return json_resposta(o, status);
}

}  // namespace interno

namespace {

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

}  // namespace

namespace interno {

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

std::string montar_resposta(const Resposta& r) { return cabeca_da_resposta(r) + r.corpo; }

Resposta pagina_do_servidor(int status, std::string_view texto) {
  std::string html = "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Error response</title></head>\n"
                     "<body><h1>Error response</h1><p>Error code: " + std::to_string(status) + "</p><p>Message: " +
                     std::string(texto) + ".</p></body>\n</html>\n";
  return {status, html, "text/html;charset=utf-8", {}};
}

}  // namespace interno

namespace {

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

namespace interno {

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

}  // namespace interno

namespace {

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

}  // namespace

namespace interno {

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

std::atomic<std::int64_t> corpos_em_memoria{0};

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

}  // namespace interno

namespace {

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

}  // namespace

namespace interno {

Resposta atender(App& app, const Pedido& p) {
  try {
    if (p.metodo == "GET") return atender_get(app, p);
    if (p.metodo == "POST") return atender_post(app, p);
    return pagina_do_servidor(501, "Unsupported method ('" + p.metodo + "')");
  } catch (const std::exception& e) {
    return inesperado(e, p.alvo);
  }
}

}  // namespace interno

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

}  // namespace quorvex::tela
