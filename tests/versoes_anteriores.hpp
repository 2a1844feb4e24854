// The report and sheet readers, the plateau score and the test id as they
// stood before they were made faster, kept only so that tests can compare the
// old and the new results on the same input. Not built into the program.
#pragma once

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <numeric>
#include <functional>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quorvex/nucleo/cripto.hpp"
#include "quorvex/nucleo/entidades_html.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/relatorio.hpp"
#include "quorvex/resultados/walkforward.hpp"
#include "quorvex/testes/teste.hpp"

// Each test program uses only some of these.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"

namespace quorvex::antigo {
namespace {

using LinhaHtml = std::span<const std::string>;

std::string utf16_para_utf8_antigo(std::string_view b, bool le) {
  if (b.size() % 2 != 0) throw ErroDecodificacao("texto UTF-16 com numero impar de bytes");
  std::string out;
  out.reserve(b.size() / 2);
  size_t n = b.size() / 2;
  auto un = [&](size_t k) -> char32_t {
    auto a = static_cast<unsigned char>(b[2 * k]);
    auto c = static_cast<unsigned char>(b[2 * k + 1]);
    return le ? static_cast<char32_t>(a | (c << 8)) : static_cast<char32_t>((a << 8) | c);
  };
  for (size_t k = 0; k < n; ++k) {
    char32_t u = un(k);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 >= n) throw ErroDecodificacao("texto UTF-16 termina no meio de um par substituto");
      char32_t v = un(k + 1);
      if (v < 0xDC00 || v > 0xDFFF) throw ErroDecodificacao("texto UTF-16 com substituto isolado");
      anexar_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
      ++k;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      throw ErroDecodificacao("texto UTF-16 com substituto isolado");
    } else {
      anexar_utf8(out, u);
    }
  }
  return out;
}

std::string decodificar_testador_antigo(std::string_view bytes) {
  if (bytes.size() >= 2) {
    auto a = static_cast<unsigned char>(bytes[0]);
    auto b = static_cast<unsigned char>(bytes[1]);
    if (a == 0xFF && b == 0xFE) return utf16_para_utf8_antigo(bytes.substr(2), true);
    if (a == 0xFE && b == 0xFF) return utf16_para_utf8_antigo(bytes.substr(2), false);
  }
  return utf8_substituindo(bytes);
}

namespace {

// ---------------------------------------------------------------------------
// Small text pieces.

/// A short, printable excerpt of an offending value for an error message.
std::string trecho(std::string_view s) {
  std::string t = utf8_substituindo(s.substr(0, std::min<size_t>(s.size(), 240)));
  if (tamanho_cp(t) > 60) t = prefixo_cp(t, 60) + "...";
  return "\"" + t + "\"";
}

/// Length of the blank (Unicode white space) starting at byte `i`, 0 if none.
size_t branco_em(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return e_branco(c) ? 1 : 0;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) return 0;
  char32_t cp = para_u32(s.substr(i, n)).front();
  return e_branco(cp) ? n : 0;
}

/// Length of the blank ending just before byte `f`, 0 if none.
size_t branco_antes(std::string_view s, size_t f) {
  auto c = static_cast<unsigned char>(s[f - 1]);
  if (c < 0x80) return e_branco(c) ? 1 : 0;
  size_t i = f - 1;
  while (i > 0 && f - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  std::u32string u = para_u32(s.substr(i, f - i));
  return u.size() == 1 && e_branco(u.front()) ? f - i : 0;
}

/// `s` without blanks at both ends (the blanks of Python's str.strip).
std::string_view aparado(std::string_view s) {
  size_t i = 0, f = s.size();
  while (i < f) {
    size_t n = branco_em(s, i);
    if (!n) break;
    i += n;
  }
  while (f > i) {
    size_t n = branco_antes(s, f);
    if (!n) break;
    f -= n;
  }
  return s.substr(i, f - i);
}

bool e_digito(char c) { return c >= '0' && c <= '9'; }

/// A finite decimal number: optional sign, digits with an optional point,
/// optional exponent, ASCII blanks around. Words (inf, nan) are refused.
std::optional<double> decimal_finito(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r'))) ++i;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (i >= t.size() || !(e_digito(t[i]) || t[i] == '.')) return std::nullopt;
  auto v = ler_float(t);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

/// Builds a JSON object from pairs whose keys are known to be distinct (the
/// ordered map's own insertion searches linearly, which a report with very
/// many header rows would turn quadratic).
Json objeto_de(std::vector<std::pair<std::string, Json>>& pares) {
  Json obj = Json::object();
  auto& base = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
  base.reserve(pares.size());
  for (auto& [k, v] : pares) base.emplace_back(std::move(k), std::move(v));
  return obj;
}

/// The header mapping as the readers fill it: "Inputs" (the last value of a
/// name wins, in its first place), the server line, and the header entries
/// (the first value of a key wins). Linear in the number of entries.
class Cabecalho {
 public:
  void input(std::string_view texto) {
    size_t eq = texto.find('=');
    if (eq == std::string_view::npos) return;
    std::string nome(aparado(texto.substr(0, eq)));
    std::string valor(aparado(texto.substr(eq + 1)));
    auto it = pos_inputs_.find(nome);
    if (it != pos_inputs_.end()) {
      inputs_[it->second].second = std::move(valor);
      return;
    }
    pos_inputs_.emplace(nome, inputs_.size());
    inputs_.emplace_back(std::move(nome), Json(std::move(valor)));
  }

  void entrada(std::string chave, std::string valor) {
    if (!chaves_.insert(chave).second) return;
    entradas_.emplace_back(std::move(chave), Json(std::move(valor)));
  }

  void servidor(std::string linha) { servidor_ = std::move(linha); }

  /// The mapping: "Inputs", "Servidor" (set before any header row, so an
  /// entry of that name from a header row never replaces it), then entries.
  Json montar() {
    std::vector<std::pair<std::string, Json>> tudo;
    tudo.reserve(entradas_.size() + 2);
    tudo.emplace_back("Inputs", objeto_de(inputs_));
    if (servidor_) tudo.emplace_back("Servidor", Json(std::move(*servidor_)));
    for (auto& e : entradas_) {
      if (servidor_ && e.first == "Servidor") continue;
      tudo.push_back(std::move(e));
    }
    return objeto_de(tudo);
  }

 private:
  std::vector<std::pair<std::string, Json>> inputs_;
  std::unordered_map<std::string, size_t> pos_inputs_;
  std::vector<std::pair<std::string, Json>> entradas_;
  std::unordered_set<std::string> chaves_;
  std::optional<std::string> servidor_;
};

/// A header label: the text without its trailing ":" characters, trimmed.
std::string rotulo(std::string_view a) {
  while (!a.empty() && a.back() == ':') a.remove_suffix(1);
  return std::string(aparado(a));
}

std::string tipo_de(std::string_view s) { return minusculas(aparado(s)); }

// ---------------------------------------------------------------------------
// Character references.

// Windows-1252 meanings that HTML5 gives to numeric references 0x80 to 0x9F.
constexpr char32_t CP1252[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                                 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                                 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

bool alnum_ascii(char c) { return e_digito(c) || ((c | 32) >= 'a' && (c | 32) <= 'z'); }

int valor_hex(char c) {
  if (e_digito(c)) return c - '0';
  char b = static_cast<char>(c | 32);
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  return -1;
}

/// Decodes the reference at `s[p]` == '&' into `out`; returns the position
/// after it, or p + 1 (with a literal "&") when there is none.
size_t referencia(std::string_view s, size_t p, std::string& out) {
  size_t q = p + 1, n = s.size();
  if (q < n && s[q] == '#') {
    size_t r = q + 1;
    bool hex = r < n && (s[r] == 'x' || s[r] == 'X');
    if (hex) ++r;
    size_t ini = r;
    std::uint32_t v = 0;
    bool grande = false;
    while (r < n) {
      int d = hex ? valor_hex(s[r]) : (e_digito(s[r]) ? s[r] - '0' : -1);
      if (d < 0) break;
      if (!grande) {
        v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        if (v > 0x10FFFF) grande = true;
      }
      ++r;
    }
    if (r == ini) {
      out += '&';
      return q;
    }
    if (r < n && s[r] == ';') ++r;
    char32_t cp = static_cast<char32_t>(v);
    if (grande || cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF))
      cp = 0xFFFD;
    else if (cp >= 0x80 && cp <= 0x9F)
      cp = CP1252[cp - 0x80];
    anexar_utf8(out, cp);
    return r;
  }
  size_t f = q;
  while (f < n && f - q < 40 && alnum_ascii(s[f])) ++f;
  size_t len = f - q;
  if (len > 0 && f < n && s[f] == ';') {
    if (auto e = entidade_html(s.substr(q, len + 1))) {
      out += *e;
      return f + 1;
    }
  }
  // The legacy names that the standard also takes without ";" (at most 6
  // letters): the longest that starts the run wins.
  for (size_t k = std::min<size_t>(len, 6); k >= 2; --k) {
    if (auto e = entidade_html(s.substr(q, k))) {
      out += *e;
      return q + k;
    }
  }
  out += '&';
  return q;
}

void anexar_texto(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t a = s.find('&', i);
    if (a == std::string_view::npos) {
      out.append(s.data() + i, s.size() - i);
      return;
    }
    out.append(s.data() + i, a - i);
    i = referencia(s, a, out);
  }
}

// ---------------------------------------------------------------------------
// The tokenizer.

bool letra(char c) { return (c | 32) >= 'a' && (c | 32) <= 'z'; }
bool branco_html(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

enum class Nome { outro, tr, celula, script, style };

bool igual_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 32) != b[i]) return false;
  return true;
}

Nome classificar(std::string_view nome) {
  switch (nome.size()) {
    case 2:
      if (igual_ci(nome, "tr")) return Nome::tr;
      if (igual_ci(nome, "td") || igual_ci(nome, "th")) return Nome::celula;
      return Nome::outro;
    case 5:
      return igual_ci(nome, "style") ? Nome::style : Nome::outro;
    case 6:
      return igual_ci(nome, "script") ? Nome::script : Nome::outro;
    default:
      return Nome::outro;
  }
}

/// From just after a tag's name, the position after its closing ">" (quoted
/// attribute values may hold ">"), or npos when the text ends first.
size_t fim_da_tag(std::string_view s, size_t j) {
  size_t n = s.size();
  while (j < n) {
    char c = s[j];
    if (c == '>') return j + 1;
    if (branco_html(c) || c == '/') {
      ++j;
      continue;
    }
    // An attribute name (its first character may be "=").
    ++j;
    while (j < n && !branco_html(s[j]) && s[j] != '/' && s[j] != '>' && s[j] != '=') ++j;
    while (j < n && branco_html(s[j])) ++j;
    if (j < n && s[j] == '=') {
      ++j;
      while (j < n && branco_html(s[j])) ++j;
      if (j < n && (s[j] == '"' || s[j] == '\'')) {
        size_t fecha = s.find(s[j], j + 1);
        if (fecha == std::string_view::npos) return std::string_view::npos;
        j = fecha + 1;
      } else {
        while (j < n && !branco_html(s[j]) && s[j] != '>') ++j;
      }
    }
  }
  return std::string_view::npos;
}

/// Where the raw text of a script or style element ends: the "<" of its end
/// tag, or the end of the text.
size_t fim_texto_cru(std::string_view s, size_t j, std::string_view nome) {
  size_t n = s.size();
  while (true) {
    size_t lt = s.find("</", j);
    if (lt == std::string_view::npos) return n;
    size_t k = lt + 2;
    if (k + nome.size() <= n && igual_ci(s.substr(k, nome.size()), nome)) {
      size_t d = k + nome.size();
      if (d >= n || branco_html(s[d]) || s[d] == '/' || s[d] == '>') return lt;
    }
    j = lt + 1;
  }
}

/// After "<!--" at `p`: the position after the comment's end (or the text's end).
size_t fim_comentario(std::string_view s, size_t p) {
  size_t j = p + 4, n = s.size();
  if (j < n && s[j] == '>') return j + 1;
  if (j + 1 < n && s[j] == '-' && s[j + 1] == '>') return j + 2;
  while (true) {
    size_t d = s.find("--", j);
    if (d == std::string_view::npos) return n;
    if (d + 2 < n && s[d + 2] == '>') return d + 3;
    if (d + 3 < n && s[d + 2] == '!' && s[d + 3] == '>') return d + 4;
    j = d + 1;
  }
}

/// The row and cell state of the collector; cell strings are reused from row
/// to row so that a long report allocates little.
class Coletor {
 public:
  explicit Coletor(const std::function<void(LinhaHtml)>& cada) : cada_(cada) {}

  void abre_linha() {
    linha_aberta_ = true;
    usadas_ = 0;
  }
  void abre_celula() {
    if (!linha_aberta_) return;
    celula_aberta_ = true;
    celula_.clear();
  }
  void texto(std::string_view t, bool cru) {
    if (!celula_aberta_) return;
    if (cru)
      celula_.append(t);
    else
      anexar_texto(celula_, t);
  }
  void fecha_celula() {
    if (!linha_aberta_ || !celula_aberta_) return;
    if (usadas_ == celulas_.size()) celulas_.emplace_back();
    celulas_[usadas_++].assign(aparado(celula_));
    celula_aberta_ = false;
  }
  void fecha_linha() {
    if (!linha_aberta_) return;
    linha_aberta_ = false;
    cada_(LinhaHtml(celulas_.data(), usadas_));
  }

 private:
  const std::function<void(LinhaHtml)>& cada_;
  std::vector<std::string> celulas_;
  size_t usadas_ = 0;
  std::string celula_;
  bool linha_aberta_ = false;
  bool celula_aberta_ = false;
};

}  // namespace

void _percorrer_linhas(std::string_view s, const std::function<void(LinhaHtml)>& cada_linha) {
  Coletor col(cada_linha);
  size_t i = 0, n = s.size();
  while (i < n) {
    size_t lt = s.find('<', i);
    size_t fim = lt == std::string_view::npos ? n : lt;
    if (fim > i) col.texto(s.substr(i, fim - i), false);
    if (lt == std::string_view::npos) break;
    i = lt;
    char c = i + 1 < n ? s[i + 1] : '\0';
    if (letra(c)) {
      size_t j = i + 1;
      while (j < n && !branco_html(s[j]) && s[j] != '/' && s[j] != '>') ++j;
      Nome nome = classificar(s.substr(i + 1, j - i - 1));
      size_t depois = fim_da_tag(s, j);
      if (depois == std::string_view::npos) break;  // a tag cut by the end is dropped
      i = depois;
      if (nome == Nome::tr) {
        col.abre_linha();
      } else if (nome == Nome::celula) {
        col.abre_celula();
      } else if (nome == Nome::script || nome == Nome::style) {
        size_t f = fim_texto_cru(s, i, nome == Nome::script ? "script" : "style");
        col.texto(s.substr(i, f - i), true);
        i = f;
      }
    } else if (c == '/') {
      char d = i + 2 < n ? s[i + 2] : '\0';
      if (letra(d)) {
        size_t j = i + 2;
        while (j < n && !branco_html(s[j]) && s[j] != '/' && s[j] != '>') ++j;
        Nome nome = classificar(s.substr(i + 2, j - i - 2));
        size_t depois = fim_da_tag(s, j);
        if (depois == std::string_view::npos) break;
        i = depois;
        if (nome == Nome::tr)
          col.fecha_linha();
        else if (nome == Nome::celula)
          col.fecha_celula();
      } else if (d == '>') {
        i += 3;
      } else if (i + 2 >= n) {
        col.texto("</", true);
        break;
      } else {
        size_t gt = s.find('>', i + 2);
        i = gt == std::string_view::npos ? n : gt + 1;
      }
    } else if (c == '!') {
      if (s.compare(i, 4, "<!--") == 0) {
        i = fim_comentario(s, i);
      } else {
        size_t gt = s.find('>', i + 2);
        i = gt == std::string_view::npos ? n : gt + 1;
      }
    } else if (c == '?') {
      size_t gt = s.find('>', i + 2);
      i = gt == std::string_view::npos ? n : gt + 1;
    } else {
      col.texto("<", true);
      i += 1;
    }
  }
}

std::vector<std::vector<std::string>> _linhas_html(std::string_view html) {
  std::vector<std::vector<std::string>> linhas;
  _percorrer_linhas(html, [&](LinhaHtml l) { linhas.emplace_back(l.begin(), l.end()); });
  return linhas;
}

// ---------------------------------------------------------------------------
// Shared pieces.

std::string _texto_bytes(std::string bytes) {
  if (bytes.size() >= 2) {
    auto a = static_cast<unsigned char>(bytes[0]);
    auto b = static_cast<unsigned char>(bytes[1]);
    if ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF)) return decodificar_testador_antigo(bytes);
  }
  if (utf8_valido(bytes)) return bytes;
  return utf8_substituindo(bytes);
}

bool _data_hora(std::string_view s) {
  if (s.size() != 16 && s.size() != 19) return false;
  static constexpr char FORMA[] = "dddd.dd.dd dd:dd:dd";
  for (size_t i = 0; i < s.size(); ++i) {
    if (FORMA[i] == 'd' ? !e_digito(s[i]) : s[i] != FORMA[i]) return false;
  }
  return true;
}

DataHora _ler_hora(std::string_view s) {
  if (!_data_hora(s)) throw ErroValor("data e hora invalida no relatorio: " + trecho(s));
  auto dois = [&](size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); };
  int ano = dois(0) * 100 + dois(2);
  auto t = DataHora::de(ano, dois(5), dois(8), dois(11), dois(14), s.size() == 19 ? dois(17) : 0);
  if (!t) throw ErroValor("data e hora invalida no relatorio: " + trecho(s));
  return *t;
}

double numero(std::string_view s) {
  std::string limpo;
  std::string_view t = s;
  if (t.find(' ') != std::string_view::npos || t.find("\xC2\xA0") != std::string_view::npos) {
    limpo.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == ' ') continue;
      if (t[i] == '\xC2' && i + 1 < t.size() && t[i + 1] == '\xA0') {
        ++i;
        continue;
      }
      limpo += t[i];
    }
    t = limpo;
  }
  if (t.empty()) return 0.0;
  if (auto v = decimal_finito(t)) return *v;
  if (t.find(',') != std::string_view::npos) {
    std::string virgula(t);
    std::replace(virgula.begin(), virgula.end(), ',', '.');
    if (auto v = decimal_finito(virgula)) return *v;
  }
  throw ErroValor("numero invalido no relatorio: " + trecho(s));
}

// ---------------------------------------------------------------------------
// The .htm report.

namespace {

Negocio negocio_de(LinhaHtml c) {
  Negocio n;
  n.hora = _ler_hora(c[0]);
  n.negocio = c[1];
  n.simbolo = c[2];
  n.tipo = tipo_de(c[3]);
  n.direcao = tipo_de(c[4]);
  n.volume = numero(c[5]);
  n.preco = numero(c[6]);
  n.ordem = c[7];
  n.comissao = numero(c[8]);
  n.swap = numero(c[9]);
  n.lucro = numero(c[10]);
  n.saldo = numero(c[11]);
  n.comentario = c[12];
  return n;
}

}  // namespace

Relatorio ler_relatorio_bytes(std::string bytes) {
  std::string texto = _texto_bytes(std::move(bytes));
  bytes = std::string();
  Cabecalho cab;
  Relatorio rel;
  std::optional<std::string> ultimo;  // the last header key
  size_t indice = 0;
  _percorrer_linhas(texto, [&](LinhaHtml c) {
    // The server line is the second row's first cell, when it names a build.
    if (indice++ == 1 && !c.empty() && c[0].find("(Build") != std::string::npos) cab.servidor(c[0]);
    if (rel.negocios.empty() && c.size() >= 2) {
      const std::string& a = c[0];
      if (!a.empty() && a.back() == ':') {
        ultimo = rotulo(a);
        if (*ultimo == "Inputs")
          cab.input(c[1]);
        else
          cab.entrada(*ultimo, c[1]);
      } else if (a.empty() && ultimo && *ultimo == "Inputs") {
        cab.input(c[1]);
      }
    }
    if (c.size() >= 13 && _data_hora(c[0])) rel.negocios.push_back(negocio_de(c));
  });
  rel.configuracao = cab.montar();
  return rel;
}

// ---------------------------------------------------------------------------
// The optimization sheet.

TabelaPasses ler_otimizacao_bytes(std::string bytes) {
  const std::string texto = _texto_bytes(std::move(bytes));
  bytes = std::string();
  std::string_view s = texto;
  std::vector<std::string_view> cabecalho, celulas;
  std::vector<std::vector<std::string_view>> textos;
  bool tem_cabecalho = false;
  size_t pos = 0;
  while (true) {
    size_t a = s.find("<Row>", pos);
    if (a == std::string_view::npos) break;
    size_t b = s.find("</Row>", a + 5);
    if (b == std::string_view::npos) break;
    std::string_view linha = s.substr(a + 5, b - a - 5);
    pos = b + 6;
    celulas.clear();
    size_t p = 0;
    while ((p = linha.find("<Data", p)) != std::string_view::npos) {
      size_t gt = linha.find('>', p + 5);
      if (gt == std::string_view::npos) break;
      size_t f = linha.find("</Data>", gt + 1);
      if (f == std::string_view::npos) break;
      celulas.push_back(linha.substr(gt + 1, f - gt - 1));
      p = f + 7;
    }
    if (!tem_cabecalho) {
      tem_cabecalho = true;
      cabecalho = celulas;
      textos.resize(cabecalho.size());
    } else if (celulas.size() == cabecalho.size()) {
      for (size_t j = 0; j < celulas.size(); ++j) textos[j].push_back(celulas[j]);
    }
  }
  TabelaPasses tab;
  tab.colunas.reserve(cabecalho.size());
  for (size_t j = 0; j < cabecalho.size(); ++j) {
    tab.colunas.push_back(quorvex::_num_col(std::string(cabecalho[j]), textos[j]));
    textos[j] = {};
  }
  return tab;
}

// ---------------------------------------------------------------------------
// The .xlsx workbook.

namespace {

const char* const NAO_PLANILHA = "o arquivo nao e uma planilha .xlsx valida";

/// One cell value as the workbook stores it.
struct Valor {
  enum Tipo { ausente, texto, numero, booleano, data } tipo = ausente;
  std::string txt;  ///< the value written as text (for every kind but absent)
};

/// The archive, opened over bytes in memory.
class Zip {
 public:
  Zip(std::string_view bytes, std::uint64_t max_entrada, std::uint64_t max_total)
      : max_entrada_(max_entrada), max_total_(max_total) {
    zip_error_t erro;
    zip_error_init(&erro);
    zip_source_t* fonte = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &erro);
    if (!fonte) {
      zip_error_fini(&erro);
      throw ErroValor(NAO_PLANILHA);
    }
    zip_ = zip_open_from_source(fonte, ZIP_RDONLY, &erro);
    zip_error_fini(&erro);
    if (!zip_) {
      zip_source_free(fonte);
      throw ErroValor(std::string(NAO_PLANILHA) + " (nao e um arquivo zip)");
    }
  }
  ~Zip() { zip_discard(zip_); }
  Zip(const Zip&) = delete;
  Zip& operator=(const Zip&) = delete;

  bool tem(const std::string& nome) const { return indice(nome) >= 0; }

  /// The unpacked content of an entry, or absent when there is none. Refuses
  /// an entry that declares or unpacks to more than the bounds.
  std::optional<std::string> ler(const std::string& nome) {
    zip_int64_t i = indice(nome);
    if (i < 0) return std::nullopt;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, static_cast<zip_uint64_t>(i), 0, &st) != 0)
      throw ErroValor(std::string(NAO_PLANILHA) + " (entrada ilegivel: " + nome + ")");
    if ((st.valid & ZIP_STAT_SIZE) && (st.size > max_entrada_ || total_ + st.size > max_total_))
      throw ErroValor(excesso(nome));
    zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(i), 0);
    if (!f) throw ErroValor(std::string(NAO_PLANILHA) + " (entrada ilegivel: " + nome + ")");
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guarda(f, zip_fclose);
    std::string out;
    if (st.valid & ZIP_STAT_SIZE) out.reserve(static_cast<size_t>(st.size));
    char buf[1 << 16];
    while (true) {
      zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) throw ErroValor(std::string(NAO_PLANILHA) + " (entrada corrompida: " + nome + ")");
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (out.size() > max_entrada_ || total_ + out.size() > max_total_) throw ErroValor(excesso(nome));
    }
    total_ += out.size();
    return out;
  }

 private:
  zip_t* zip_ = nullptr;
  std::uint64_t max_entrada_;
  std::uint64_t max_total_;
  std::uint64_t total_ = 0;

  zip_int64_t indice(const std::string& nome) const {
    zip_int64_t i = zip_name_locate(zip_, nome.c_str(), 0);
    if (i < 0) i = zip_name_locate(zip_, nome.c_str(), ZIP_FL_NOCASE);
    return i;
  }
  static std::string excesso(const std::string& nome) {
    return "a planilha .xlsx descompactada passaria do tamanho aceito (" + nome +
           "); o arquivo parece corrompido ou malicioso";
  }
};

/// Element name without its namespace prefix.
std::string_view local(const char* nome) {
  std::string_view n(nome);
  size_t p = n.find(':');
  return p == std::string_view::npos ? n : n.substr(p + 1);
}

pugi::xml_node filho(pugi::xml_node no, std::string_view nome) {
  for (pugi::xml_node f = no.first_child(); f; f = f.next_sibling())
    if (f.type() == pugi::node_element && local(f.name()) == nome) return f;
  return {};
}

const char* atributo(pugi::xml_node no, std::string_view nome) {
  for (pugi::xml_attribute a = no.first_attribute(); a; a = a.next_attribute())
    if (local(a.name()) == nome) return a.value();
  return nullptr;
}

/// A part parsed in place; raises ErroValor when it is not well-formed.
struct Parte {
  std::string bytes;
  pugi::xml_document doc;

  Parte(std::string conteudo, const std::string& nome) : bytes(std::move(conteudo)) {
    auto r = doc.load_buffer_inplace(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!r) throw ErroValor(std::string(NAO_PLANILHA) + " (XML invalido em " + nome + ")");
  }
  pugi::xml_node raiz() const { return doc.document_element(); }
};

/// The text of a shared or inline string: its "t", or the "t" of each run.
std::string texto_rico(pugi::xml_node no) {
  std::string out;
  for (pugi::xml_node f = no.first_child(); f; f = f.next_sibling()) {
    if (f.type() != pugi::node_element) continue;
    std::string_view n = local(f.name());
    if (n == "t") {
      out += f.text().get();
    } else if (n == "r") {
      if (pugi::xml_node t = filho(f, "t")) out += t.text().get();
    }
  }
  return out;
}

/// The folder part of a part name ("xl/workbook.xml" -> "xl/").
std::string pasta_de(const std::string& parte) {
  size_t p = parte.rfind('/');
  return p == std::string::npos ? "" : parte.substr(0, p + 1);
}

/// A relation's target resolved against the folder of its source part.
std::string resolver(const std::string& pasta, std::string_view alvo) {
  std::string caminho = !alvo.empty() && alvo.front() == '/' ? std::string(alvo.substr(1)) : pasta + std::string(alvo);
  std::vector<std::string> partes;
  for (const std::string& p : dividir(caminho, "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!partes.empty()) partes.pop_back();
      continue;
    }
    partes.push_back(p);
  }
  return juntar(partes, "/");
}

struct Relacao {
  std::string tipo;  ///< the last segment of the relation type ("worksheet", ...)
  std::string alvo;  ///< resolved part name
};

/// The relations of a part, by id.
std::unordered_map<std::string, Relacao> relacoes(Zip& zip, const std::string& parte) {
  std::unordered_map<std::string, Relacao> rel;
  std::string pasta = pasta_de(parte);
  std::string nome = pasta + "_rels/" + parte.substr(pasta.size()) + ".rels";
  auto conteudo = zip.ler(nome);
  if (!conteudo) return rel;
  Parte p(std::move(*conteudo), nome);
  for (pugi::xml_node r = p.raiz().first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || local(r.name()) != "Relationship") continue;
    const char* modo = atributo(r, "TargetMode");
    if (modo && std::string_view(modo) == "External") continue;
    const char* id = atributo(r, "Id");
    const char* tipo = atributo(r, "Type");
    const char* alvo = atributo(r, "Target");
    if (!id || !tipo || !alvo) continue;
    std::string_view t(tipo);
    size_t barra = t.rfind('/');
    rel.emplace(id,
                Relacao{std::string(barra == std::string_view::npos ? t : t.substr(barra + 1)), resolver(pasta, alvo)});
  }
  return rel;
}

/// Whether a number format code shows a date or a time.
bool formato_de_data(std::string_view codigo) {
  codigo = codigo.substr(0, codigo.find(';'));
  std::string limpo;
  for (size_t i = 0; i < codigo.size(); ++i) {
    char c = codigo[i];
    if (c == '"') {
      size_t f = codigo.find('"', i + 1);
      if (f == std::string_view::npos) break;
      i = f;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      size_t f = codigo.find(']', i + 1);
      if (f == std::string_view::npos) break;
      std::string_view dentro = codigo.substr(i + 1, f - i - 1);
      // Elapsed-time brackets ([h], [mm], [ss]) are time formats; colours and
      // locales are not.
      if (!dentro.empty() && dentro.size() <= 2 && dentro.find_first_not_of(dentro[0]) == std::string_view::npos &&
          std::string_view("hHmMsS").find(dentro[0]) != std::string_view::npos)
        limpo += dentro[0];
      i = f;
    } else {
      limpo += c;
    }
  }
  return limpo.find_first_of("dmhysDMHYS") != std::string::npos;
}

/// For each cell style (index of "cellXfs"), whether it shows dates.
std::vector<bool> estilos_de_data(Zip& zip, const std::string& nome) {
  std::vector<bool> estilos;
  auto conteudo = zip.ler(nome);
  if (!conteudo) return estilos;
  Parte p(std::move(*conteudo), nome);
  std::unordered_map<long, bool> formatos;
  for (long id = 14; id <= 22; ++id) formatos[id] = true;
  for (long id = 45; id <= 47; ++id) formatos[id] = true;
  if (pugi::xml_node fmts = filho(p.raiz(), "numFmts")) {
    for (pugi::xml_node f = fmts.first_child(); f; f = f.next_sibling()) {
      const char* id = atributo(f, "numFmtId");
      const char* codigo = atributo(f, "formatCode");
      if (id && codigo) formatos[std::strtol(id, nullptr, 10)] = formato_de_data(codigo);
    }
  }
  if (pugi::xml_node xfs = filho(p.raiz(), "cellXfs")) {
    for (pugi::xml_node x = xfs.first_child(); x; x = x.next_sibling()) {
      if (x.type() != pugi::node_element) continue;
      const char* id = atributo(x, "numFmtId");
      auto it = formatos.find(id ? std::strtol(id, nullptr, 10) : 0);
      estilos.push_back(it != formatos.end() && it->second);
    }
  }
  return estilos;
}

/// The text of a date serial, as the spreadsheet reader prints the date-time
/// (or only the time of day for a serial below 1).
std::string texto_de_serial(double serial, bool base_1904) {
  if (!std::isfinite(serial) || std::abs(serial) > 3.0e6) return texto_float(serial);
  double dia = std::floor(serial);
  double ms = arredondar_inteiro((serial - dia) * 86400000.0);
  std::int64_t total_ms = static_cast<std::int64_t>(ms);
  std::int64_t dias = static_cast<std::int64_t>(dia) + total_ms / 86400000;
  total_ms %= 86400000;
  bool so_hora = serial >= 0 && serial < 1 && dias == 0;
  if (!base_1904 && serial > 0 && serial < 60) dias += 1;  // the 1900 leap-year slip
  std::int64_t base = base_1904 ? dias_de_data(1904, 1, 1) : dias_de_data(1899, 12, 30);
  DataHora t{(base + dias) * 86400 + total_ms / 1000};
  std::string s = t.texto();
  if (so_hora) s = s.substr(11);
  if (total_ms % 1000) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%03d000", static_cast<int>(total_ms % 1000));
    s += buf;
  }
  return s;
}

/// The text of a stored number as the spreadsheet reader gives it: an integer
/// when the stored text has no point and no exponent, else a float.
std::optional<std::string> texto_de_numero(std::string_view v, double* valor) {
  bool real = v.find_first_of(".eE") != std::string_view::npos;
  if (!real) {
    if (auto i = ler_inteiro(v)) {
      *valor = static_cast<double>(*i);
      return std::to_string(*i);
    }
  }
  auto f = ler_float(v);
  if (!f) return std::nullopt;
  *valor = *f;
  return texto_float(*f);
}

/// Column index of a cell reference ("D5" -> 3), or -1 when it has none.
long coluna_de(const char* ref) {
  long c = 0;
  size_t i = 0;
  for (; ref[i] && letra(ref[i]); ++i) {
    c = c * 26 + ((ref[i] | 32) - 'a' + 1);
    if (c > 100000) return 100000;
  }
  return i == 0 ? -1 : c - 1;
}

struct Livro {
  std::vector<std::string> compartilhadas;
  std::vector<bool> estilo_data;
  bool base_1904 = false;
};

Valor valor_da_celula(pugi::xml_node c, const Livro& livro) {
  Valor v;
  const char* t = atributo(c, "t");
  std::string_view tipo = t ? t : "n";
  if (tipo == "inlineStr") {
    if (pugi::xml_node is = filho(c, "is")) {
      v.tipo = Valor::texto;
      v.txt = texto_rico(is);
    }
    return v;
  }
  pugi::xml_node vn = filho(c, "v");
  if (!vn) return v;
  std::string_view bruto = vn.text().get();
  if (tipo == "s") {
    auto i = ler_inteiro(bruto);
    if (!i || *i < 0 || static_cast<std::uint64_t>(*i) >= livro.compartilhadas.size())
      throw ErroValor(std::string(NAO_PLANILHA) + " (texto compartilhado inexistente)");
    v.tipo = Valor::texto;
    v.txt = livro.compartilhadas[static_cast<size_t>(*i)];
  } else if (tipo == "str") {
    v.tipo = Valor::texto;
    v.txt = std::string(bruto);
  } else if (tipo == "b") {
    v.tipo = Valor::booleano;
    v.txt = aparado(bruto) == "1" || aparado(bruto) == "true" ? "True" : "False";
  } else if (tipo == "e") {
    // An error value ("#N/A") reads as its text.
    v.tipo = Valor::texto;
    v.txt = std::string(bruto);
  } else if (tipo == "d") {
    v.tipo = Valor::data;
    v.txt = substituir(aparado(bruto), "T", " ");
  } else {
    double num = 0;
    auto txt = texto_de_numero(bruto, &num);
    if (!txt) throw ErroValor(std::string(NAO_PLANILHA) + " (numero invalido numa celula: " + trecho(bruto) + ")");
    const char* s = atributo(c, "s");
    long estilo = s ? std::strtol(s, nullptr, 10) : 0;
    if (estilo >= 0 && static_cast<size_t>(estilo) < livro.estilo_data.size() &&
        livro.estilo_data[static_cast<size_t>(estilo)]) {
      v.tipo = Valor::data;
      v.txt = texto_de_serial(num, livro.base_1904);
    } else {
      v.tipo = Valor::numero;
      v.txt = std::move(*txt);
    }
  }
  return v;
}

/// The cells A to M of one row (the only columns the report uses).
struct LinhaXlsx {
  std::array<Valor, 13> celulas;
  bool tem_celulas = false;
};

const std::string& txt(const Valor& v) { return v.txt; }  // "" for an absent value

/// Whether a value counts as given: not absent, not the empty text, not a
/// zero, not false.
bool verdadeiro(const Valor& v) {
  switch (v.tipo) {
    case Valor::ausente:
      return false;
    case Valor::texto:
      return !v.txt.empty();
    case Valor::numero:
      return numero(v.txt) != 0;
    case Valor::booleano:
      return v.txt == "True";
    case Valor::data:
      return true;
  }
  return false;
}
double num(const Valor& v) { return v.tipo == Valor::ausente ? 0.0 : numero(v.txt); }

Negocio negocio_xlsx(const LinhaXlsx& l) {
  const auto& c = l.celulas;
  Negocio n;
  n.hora = _ler_hora(c[0].txt);
  n.negocio = txt(c[1]);
  n.simbolo = txt(c[2]);
  n.tipo = tipo_de(txt(c[3]));
  n.direcao = tipo_de(txt(c[4]));
  n.volume = num(c[5]);
  n.preco = num(c[6]);
  n.ordem = txt(c[7]);
  n.comissao = num(c[8]);
  n.swap = num(c[9]);
  n.lucro = num(c[10]);
  n.saldo = num(c[11]);
  n.comentario = txt(c[12]);
  return n;
}

}  // namespace

Relatorio ler_relatorio_xlsx_bytes(std::string_view bytes, std::uint64_t max_entrada, std::uint64_t max_total) {
  Zip zip(bytes, max_entrada, max_total);
  // The workbook part, through the package relations.
  std::string parte_livro = "xl/workbook.xml";
  for (auto& [id, r] : relacoes(zip, ""))
    if (r.tipo == "officeDocument") parte_livro = r.alvo;
  auto conteudo_livro = zip.ler(parte_livro);
  if (!conteudo_livro) throw ErroValor(std::string(NAO_PLANILHA) + " (falta a pasta de trabalho)");
  Parte livro_xml(std::move(*conteudo_livro), parte_livro);
  auto rel = relacoes(zip, parte_livro);

  Livro livro;
  if (pugi::xml_node pr = filho(livro_xml.raiz(), "workbookPr")) {
    const char* d = atributo(pr, "date1904");
    livro.base_1904 = d && (std::string_view(d) == "1" || std::string_view(d) == "true");
  }
  std::optional<std::string> parte_folha;
  if (pugi::xml_node folhas = filho(livro_xml.raiz(), "sheets")) {
    for (pugi::xml_node f = folhas.first_child(); f && !parte_folha; f = f.next_sibling()) {
      if (f.type() != pugi::node_element || local(f.name()) != "sheet") continue;
      const char* id = atributo(f, "id");
      auto it = id ? rel.find(id) : rel.end();
      if (it != rel.end() && it->second.tipo == "worksheet") parte_folha = it->second.alvo;
    }
  }
  if (!parte_folha) throw ErroValor(std::string(NAO_PLANILHA) + " (nenhuma folha de calculo)");

  std::string parte_textos = pasta_de(parte_livro) + "sharedStrings.xml";
  std::string parte_estilos = pasta_de(parte_livro) + "styles.xml";
  for (auto& [id, r] : rel) {
    if (r.tipo == "sharedStrings") parte_textos = r.alvo;
    if (r.tipo == "styles") parte_estilos = r.alvo;
  }
  if (auto conteudo = zip.ler(parte_textos)) {
    Parte p(std::move(*conteudo), parte_textos);
    for (pugi::xml_node si = p.raiz().first_child(); si; si = si.next_sibling())
      if (si.type() == pugi::node_element && local(si.name()) == "si") livro.compartilhadas.push_back(texto_rico(si));
  }
  livro.estilo_data = estilos_de_data(zip, parte_estilos);

  auto conteudo_folha = zip.ler(*parte_folha);
  if (!conteudo_folha) throw ErroValor(std::string(NAO_PLANILHA) + " (falta a folha " + *parte_folha + ")");
  Parte folha(std::move(*conteudo_folha), *parte_folha);
  pugi::xml_node dados = filho(folha.raiz(), "sheetData");

  Cabecalho cab;
  Relatorio relatorio;
  std::optional<std::string> ultimo;
  bool em_negocios = false;
  long numero_linha = 0;
  LinhaXlsx l;
  for (pugi::xml_node r = dados.first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || local(r.name()) != "row") continue;
    const char* rr = atributo(r, "r");
    long n = rr ? std::strtol(rr, nullptr, 10) : 0;
    numero_linha = n > 0 ? n : numero_linha + 1;
    l = LinhaXlsx{};
    long col = -1;
    for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || local(c.name()) != "c") continue;
      l.tem_celulas = true;
      const char* ref = atributo(c, "r");
      long k = ref ? coluna_de(ref) : -1;
      col = k >= 0 ? k : col + 1;
      if (col < 13) l.celulas[static_cast<size_t>(col)] = valor_da_celula(c, livro);
    }
    if (!l.tem_celulas) continue;
    const Valor& a = l.celulas[0];
    const Valor& d = l.celulas[3];
    if (numero_linha == 2 && verdadeiro(a)) cab.servidor(a.txt);
    if (a.tipo == Valor::texto && a.txt == "Deals") {
      em_negocios = true;
      continue;
    }
    if (em_negocios) {
      if (a.tipo == Valor::texto && _data_hora(a.txt)) relatorio.negocios.push_back(negocio_xlsx(l));
      continue;
    }
    if (a.tipo == Valor::texto && !a.txt.empty() && a.txt.back() == ':') {
      ultimo = rotulo(a.txt);
      if (*ultimo == "Inputs")
        cab.input(d.txt);
      else if (d.tipo != Valor::ausente)
        cab.entrada(*ultimo, d.txt);
    } else if (a.tipo == Valor::ausente) {
      if (ultimo && *ultimo == "Inputs" && d.tipo == Valor::texto) cab.input(d.txt);
    } else if (a.tipo == Valor::texto) {
      ultimo.reset();
    }
  }
  relatorio.configuracao = cab.montar();
  return relatorio;
}


// ---------------------------------------------------------------------------
// The plateau score.

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
using walkforward::NotasPlato;

template <typename T>
std::vector<std::int32_t> posicoes_de(const std::vector<T>& coluna) {
  std::vector<T> eixo(coluna);
  std::sort(eixo.begin(), eixo.end());
  eixo.erase(std::unique(eixo.begin(), eixo.end()), eixo.end());
  std::vector<std::int32_t> pos(coluna.size());
  for (size_t i = 0; i < coluna.size(); ++i)
    pos[i] = static_cast<std::int32_t>(std::lower_bound(eixo.begin(), eixo.end(), coluna[i]) - eixo.begin());
  return pos;
}

// The recorded combinations as a trie of sorted levels: level j holds one node
// per distinct prefix of j + 1 positions, in lexicographic order, and each
// node's children are a contiguous, position-sorted range of level j + 1. A
// neighbour search walks only the prefixes that exist, so an empty region of
// the grid costs nothing however many parameters there are.
struct Trie {
  size_t k = 0;
  std::vector<std::vector<std::int32_t>> pos;    // pos[j][node]
  std::vector<std::vector<std::uint32_t>> filho; // filho[j][node]..filho[j][node + 1] in level j + 1
  std::vector<size_t> linha_da_folha;            // leaf -> the row that represents its combination
};

void coletar(const Trie& t, const std::vector<std::int32_t>& chave, size_t j, size_t lo, size_t hi,
             const std::vector<double>& folhas, std::vector<double>& saida) {
  const auto& p = t.pos[j];
  const std::int32_t alvo = chave[j];
  size_t i = static_cast<size_t>(std::lower_bound(p.begin() + lo, p.begin() + hi, alvo - 1) - p.begin());
  if (j + 1 == t.k) {  // the leaves' values lie side by side
    for (; i < hi && p[i] <= alvo + 1; ++i) saida.push_back(folhas[i]);
    return;
  }
  for (; i < hi && p[i] <= alvo + 1; ++i) coletar(t, chave, j + 1, t.filho[j][i], t.filho[j][i + 1], folhas, saida);
}

void pontuar(std::vector<double>& vals, double& nota, double& media) {
  for (double v : vals)
    if (std::isnan(v)) {
      nota = media = NaN;
      return;
    }
  media = soma_exata(vals) / static_cast<double>(vals.size());
  size_t m = vals.size() / 2;
  std::nth_element(vals.begin(), vals.begin() + m, vals.end());
  double alto = vals[m];
  if (vals.size() % 2 == 1) {
    nota = alto;
  } else {
    double baixo = *std::max_element(vals.begin(), vals.begin() + m);
    nota = (baixo + alto) / 2;
  }
}

NotasPlato nota_plato(const std::vector<std::vector<std::int32_t>>& posicoes, size_t linhas,
                      const std::vector<double>& valores) {
  if (valores.size() != linhas) throw ErroArgumento("nota_plato: coluna de valores com tamanho errado");
  for (const auto& p : posicoes)
    if (p.size() != linhas) throw ErroArgumento("nota_plato: coluna de parametro com tamanho errado");
  NotasPlato r;
  r.nota.assign(linhas, NaN);
  r.media.assign(linhas, NaN);
  if (linhas == 0) return r;
  const size_t k = posicoes.size();
  if (k == 0) {  // every row shares the empty combination: the last one stands for it
    r.nota[linhas - 1] = r.media[linhas - 1] = valores[linhas - 1];
    return r;
  }
  auto chave_de = [&](size_t i, std::vector<std::int32_t>& c) {
    for (size_t j = 0; j < k; ++j) c[j] = posicoes[j][i];
  };
  // Rows in combination order; equal combinations keep row order, so the last
  // of each run is the row that represents it.
  std::vector<size_t> ordem(linhas);
  std::iota(ordem.begin(), ordem.end(), 0);
  std::stable_sort(ordem.begin(), ordem.end(), [&](size_t a, size_t b) {
    for (size_t j = 0; j < k; ++j)
      if (posicoes[j][a] != posicoes[j][b]) return posicoes[j][a] < posicoes[j][b];
    return false;
  });
  Trie t;
  t.k = k;
  t.pos.resize(k);
  t.filho.resize(k);
  size_t anterior = linhas;  // previous row in `ordem`
  for (size_t i : ordem) {
    size_t difere = 0;  // first level at which this combination leaves the previous one
    if (anterior != linhas) {
      while (difere < k && posicoes[difere][i] == posicoes[difere][anterior]) ++difere;
    }
    if (difere == k) {  // same combination again: the later row replaces it
      t.linha_da_folha.back() = i;
    } else {
      for (size_t j = difere; j < k; ++j) {
        t.pos[j].push_back(posicoes[j][i]);
        if (j + 1 < k) t.filho[j].push_back(static_cast<std::uint32_t>(t.pos[j + 1].size()));
      }
      t.linha_da_folha.push_back(i);
    }
    anterior = i;
  }
  for (size_t j = 0; j + 1 < k; ++j) t.filho[j].push_back(static_cast<std::uint32_t>(t.pos[j + 1].size()));
  std::vector<double> folhas(t.linha_da_folha.size());
  for (size_t f = 0; f < folhas.size(); ++f) folhas[f] = valores[t.linha_da_folha[f]];
  std::vector<std::int32_t> chave(k);
  std::vector<double> vals;
  for (size_t folha = 0; folha < t.linha_da_folha.size(); ++folha) {
    size_t linha = t.linha_da_folha[folha];
    chave_de(linha, chave);
    vals.clear();
    coletar(t, chave, 0, 0, t.pos[0].size(), folhas, vals);
    pontuar(vals, r.nota[linha], r.media[linha]);
  }
  return r;
}


// ---------------------------------------------------------------------------
// The test id: the mapping form, written by the JSON writer with sorted keys.

// The label cleaned for file names: runs outside [A-Za-z0-9_-] become one "_",
// "_" stripped at both ends, then cut to 60 characters.
std::string limpar_rotulo(std::string_view s) {
  std::string out;
  bool em_corrida = false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (ok) {
      out += c;
      em_corrida = false;
    } else if (!em_corrida) {
      out += '_';
      em_corrida = true;
    }
  }
  size_t a = out.find_first_not_of('_');
  if (a == std::string::npos) return "";
  size_t b = out.find_last_not_of('_');
  out = out.substr(a, b - a + 1);
  if (out.size() > 60) out.resize(60);
  return out;
}

std::string fonte_do_rotulo(const CamposTeste& t) {
  if (!t.rotulo.empty()) return t.rotulo;
  std::string r = substituir(t.robo, "\\", "/");
  size_t barra = r.rfind('/');
  std::string comp = barra == std::string::npos ? r : r.substr(barra + 1);
  size_t ponto = comp.rfind('.');
  if (ponto == std::string::npos) return comp;
  std::string base = comp.substr(0, ponto);
  if (base.find_first_not_of('.') == std::string::npos) return comp;
  return base;
}

std::string id_teste(const TesteMT5& t) {
  Json d = t.para_dict();
  d.erase("rotulo");
  OpcoesJson op;
  op.ordenar_chaves = true;
  std::string hash = sha1_hex(escrever_json(d, op)).substr(0, 10);
  return limpar_rotulo(fonte_do_rotulo(t)) + "__" + hash;
}

// ---------------------------------------------------------------------------
// The shortest float text, without its fast road for whole numbers.

std::string texto_float(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  bool negativo = false;
  if (!s.empty() && s.front() == '-') {
    negativo = true;
    s.remove_prefix(1);
  }
  size_t pe = s.find('e');
  std::string_view mantissa = s.substr(0, pe);
  int expoente = 0;
  std::from_chars(s.data() + pe + 1 + (s[pe + 1] == '+' ? 1 : 0), s.data() + s.size(), expoente);
  std::string digitos;
  for (char c : mantissa)
    if (c != '.') digitos.push_back(c);
  std::string out = negativo ? "-" : "";
  if (x == 0 || (expoente >= -4 && expoente < 16)) {
    if (expoente < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-expoente - 1), '0');
      out += digitos;
    } else {
      size_t inteiros = static_cast<size_t>(expoente) + 1;
      if (digitos.size() <= inteiros) {
        out += digitos;
        out.append(inteiros - digitos.size(), '0');
        out += ".0";
      } else {
        out += digitos.substr(0, inteiros);
        out += '.';
        out += digitos.substr(inteiros);
      }
    }
    return out;
  }
  out += digitos[0];
  if (digitos.size() > 1) {
    out += '.';
    out += digitos.substr(1);
  }
  char eb[16];
  auto re = std::to_chars(eb, eb + sizeof eb, std::abs(expoente));
  out += 'e';
  out += expoente < 0 ? '-' : '+';
  if (re.ptr - eb < 2) out += '0';
  out.append(eb, re.ptr);
  return out;
}

}  // namespace
}  // namespace quorvex::antigo

#pragma GCC diagnostic pop
