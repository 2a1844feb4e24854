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

#include "quorvex/entidades_html.hpp"
#include "quorvex/erros.hpp"
#include "quorvex/numeros.hpp"
#include "quorvex/relatorio.hpp"
#include "quorvex/cripto.hpp"
#include "quorvex/teste.hpp"
#include "quorvex/texto.hpp"
#include "quorvex/walkforward.hpp"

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

// ===========================================================================
// The Results, panel, suggestions and portfolio services as they stood before
// they read the library and the queue as plain rows and wrote their replies
// straight to text: the filter, the best-version marks, the overfit meter,
// the library's catch-up, the time estimates and the App operations, each a
// copy of its code then. Only the comparison tests of tela_resultados_test
// use them.

#include <cxxabi.h>

#include <map>
#include <mutex>
#include <typeinfo>
#include <set>
#include <tuple>

#include "quorvex/acoes.hpp"
#include "quorvex/apuracao.hpp"
#include "quorvex/biblioteca.hpp"
#include "quorvex/corvath.hpp"
#include "quorvex/etapas.hpp"
#include "quorvex/explicar.hpp"
#include "quorvex/fila.hpp"
#include "quorvex/json.hpp"
#include "quorvex/overfit.hpp"
#include "quorvex/parametros_mq5.hpp"
#include "quorvex/plataforma.hpp"
#include "quorvex/regex.hpp"
#include "quorvex/registro.hpp"
#include "quorvex/tela.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"

namespace quorvex::antigo::telas {
namespace {

namespace fs = std::filesystem;
namespace pf = quorvex::plataforma;
using quorvex::tela::App;
using quorvex::tela::_limpo;
using quorvex::tela::_linhas;
using quorvex::tela::nome_robo;
using quorvex::tela::COLUNAS_RESULTADOS;
using quorvex::tela::ErroDoPedido;

// ---------------------------------------------------------------------------
// biblioteca: the filter and the best-version marks
namespace bib {
using quorvex::biblioteca::Comparacao;
using quorvex::biblioteca::IndicesFiltro;
using quorvex::biblioteca::LIMITES;
using quorvex::biblioteca::Limite;
using quorvex::biblioteca::REGRAS_FORA;
using quorvex::biblioteca::ResultadoFiltro;
using quorvex::biblioteca::SEM_DADO_PASSA;
using quorvex::biblioteca::SUFIXO_FORA;
using quorvex::biblioteca::numero;
using quorvex::biblioteca::texto_limite;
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

// The reasons of each row `idx[k]` under the rules `r` (empty: approved).
std::vector<std::string> motivos(const TabelaBiblioteca& df, const std::vector<std::size_t>& idx, const Json& r) {
  std::vector<std::string> m(idx.size());
  if (!r.is_object()) return m;
  for (const Limite& l : LIMITES) {
    auto it = r.find(l.chave);
    if (it == r.end() || it->is_null() || !df.tem_coluna(l.coluna)) continue;
    if (!it->is_number())
      throw ErroValor("o limite de " + l.chave + " no filtro precisa ser um numero ou null");
    const double lim = como_double(*it);
    const bool minimo = l.comparacao == Comparacao::MINIMO;
    const std::string falha = l.coluna + (minimo ? " < " : " > ") + texto_limite(*it) + "; ";
    const std::string sem_dado = "sem dado de " + l.coluna + "; ";
    const bool passa_sem_dado = SEM_DADO_PASSA.count(l.coluna) > 0;
    for (std::size_t k = 0; k < idx.size(); ++k) {
      auto v = numero(valor(df.linhas[idx[k]], l.coluna));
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
void ordenar_por_ret_dd(const TabelaBiblioteca& df, std::vector<std::size_t>& idx) {
  struct Chave {
    std::optional<double> ret_dd, dd;
    std::size_t linha;
  };
  std::vector<Chave> chaves;
  chaves.reserve(idx.size());
  for (auto i : idx) chaves.push_back({numero(valor(df.linhas[i], "ret_dd")), numero(valor(df.linhas[i], "dd")), i});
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

struct Partes {
  std::vector<std::size_t> aprovados, reprovados;
  std::vector<std::string> motivos_reprovados;
};

void separar(const TabelaBiblioteca& df, const std::vector<std::size_t>& idx, const Json& r, Partes& p) {
  auto m = motivos(df, idx, r);
  for (std::size_t k = 0; k < idx.size(); ++k) {
    if (m[k].empty()) {
      p.aprovados.push_back(idx[k]);
    } else {
      p.reprovados.push_back(idx[k]);
      p.motivos_reprovados.push_back(sem_separador_final(std::move(m[k])));
    }
  }
}

ResultadoFiltro montar(const TabelaBiblioteca& df, Partes& p) {
  ordenar_por_ret_dd(df, p.aprovados);
  ResultadoFiltro res;
  res.aprovados.colunas = df.colunas;
  res.aprovados.linhas.reserve(p.aprovados.size());
  for (auto i : p.aprovados) res.aprovados.linhas.push_back(df.linhas[i]);
  res.reprovados.colunas = df.colunas;
  if (!res.reprovados.tem_coluna("motivo")) res.reprovados.colunas.push_back("motivo");
  res.reprovados.linhas.reserve(p.reprovados.size());
  for (std::size_t k = 0; k < p.reprovados.size(); ++k) {
    Json linha = copia_com_espaco(df.linhas[p.reprovados[k]], 1);
    linha["motivo"] = std::move(p.motivos_reprovados[k]);
    res.reprovados.linhas.push_back(std::move(linha));
  }
  return res;
}

ResultadoFiltro filtrar(const TabelaBiblioteca& df, const Json& r) {
  std::vector<std::size_t> todos(df.linhas.size());
  std::iota(todos.begin(), todos.end(), std::size_t{0});
  Partes p;
  separar(df, todos, r, p);
  return montar(df, p);
}

IndicesFiltro filtrar_indices(const TabelaBiblioteca& df, const Json& r) {
  std::vector<std::size_t> todos(df.linhas.size());
  std::iota(todos.begin(), todos.end(), std::size_t{0});
  Partes p;
  separar(df, todos, r, p);
  ordenar_por_ret_dd(df, p.aprovados);
  return IndicesFiltro{std::move(p.aprovados), std::move(p.reprovados), std::move(p.motivos_reprovados)};
}

bool e_fora(const Json& bateria) {
  const std::string b = como_texto(bateria);
  return b.size() >= SUFIXO_FORA.size() && std::string_view(b).substr(b.size() - SUFIXO_FORA.size()) == SUFIXO_FORA;
}

const Json& regras_da_linha(const Json& linha, const Json& regras) {
  return e_fora(valor(linha, "bateria")) ? REGRAS_FORA : regras;
}

ResultadoFiltro filtrar_tudo(const TabelaBiblioteca& df, const Json& regras) {
  std::vector<std::size_t> normais, fora;
  if (df.tem_coluna("bateria")) {
    for (std::size_t i = 0; i < df.linhas.size(); ++i)
      (e_fora(valor(df.linhas[i], "bateria")) ? fora : normais).push_back(i);
  }
  if (fora.empty()) return filtrar(df, regras);
  Partes normal, foradaamostra;
  separar(df, normais, regras, normal);
  separar(df, fora, REGRAS_FORA, foradaamostra);
  // Approved: both parts together, sorted again (ties: regular rows first);
  // rejected: the regular rows, then the out-of-sample ones.
  normal.aprovados.insert(normal.aprovados.end(), foradaamostra.aprovados.begin(), foradaamostra.aprovados.end());
  normal.reprovados.insert(normal.reprovados.end(), foradaamostra.reprovados.begin(), foradaamostra.reprovados.end());
  for (auto& m : foradaamostra.motivos_reprovados) normal.motivos_reprovados.push_back(std::move(m));
  return montar(df, normal);
}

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
  const std::size_t n = t.linhas.size();
  if (n == 0) return t;

  constexpr double INF = std::numeric_limits<double>::infinity();
  std::vector<double> a(n), b(n);
  std::vector<std::string> grupo(n);
  std::map<std::string, std::int64_t> tamanho;
  for (std::size_t i = 0; i < n; ++i) {
    const Json& l = t.linhas[i];
    a[i] = numero(valor(l, "ret_dd_ano")).value_or(-INF);
    b[i] = numero(valor(l, "dd")).value_or(INF);
    // The pair (robot, battery) as one key; "\x1f" cannot occur in either.
    grupo[i] = como_texto(valor(l, "robo")) + '\x1f' + como_texto(valor(l, "bateria"));
    ++tamanho[grupo[i]];
  }
  std::vector<std::size_t> ordem(n);
  std::iota(ordem.begin(), ordem.end(), std::size_t{0});
  std::stable_sort(ordem.begin(), ordem.end(), [&](std::size_t x, std::size_t y) {
    if (a[x] != a[y]) return a[x] > a[y];
    return b[x] < b[y];
  });
  std::unordered_set<std::string> vistos, melhores;
  for (auto i : ordem)
    if (vistos.insert(grupo[i]).second) melhores.insert(como_texto(valor(t.linhas[i], "teste")));
  for (std::size_t i = 0; i < n; ++i) {
    Json& l = t.linhas[i];
    l["melhor"] = melhores.count(como_texto(valor(l, "teste"))) > 0;
    l["versoes"] = tamanho[grupo[i]];
  }
  return t;
}

}  // namespace bib

// ---------------------------------------------------------------------------
// overfit: the context and the meter
namespace ov {
using quorvex::overfit::Planilha;
using quorvex::overfit::MODELO_TICKS_REAIS;
using quorvex::overfit::_num;
using quorvex::overfit::_stem;
using quorvex::overfit::_passe;
using quorvex::overfit::_razao;
using quorvex::overfit::plato_do_passe;
using quorvex::overfit::status;
using quorvex::overfit::regra;
using quorvex::overfit::nota;

struct Contexto {
  std::map<std::string, Json> specs;  ///< queue test id -> its stored test, decoded
  TabelaBiblioteca df;                ///< the library rows answered about
  std::optional<std::filesystem::path> pasta_wf;  ///< folder of the walk-forward plans
  /// Reads a sheet (the passes reader unless the caller gives another).
  walkforward::LerPasses ler_passes;
  /// (robot stem, symbol, timeframe, label) -> finished optimizations (spec,
  /// report path), in queue order.
  std::map<std::vector<std::string>, std::vector<std::pair<Json, std::string>>> _otim;
  /// Report path -> its sheet, or absent when it could not be used.
  std::map<std::string, std::optional<Planilha>> _planilhas;
  /// (robot stem, symbol) -> walk-forward record; absent until first asked.
  std::optional<std::map<std::pair<std::string, std::string>, Json>> _wf;
  /// Sibling key -> row positions in `df`; absent until first asked.
  std::optional<std::unordered_map<std::string, std::vector<size_t>>> _grupos;

  /// A context over the queue rows (`spec`, `id`, `estado`, `relatorio` are
  /// read; a row whose spec is not JSON text is skipped), the library table and
  /// the plans folder. Finished optimizations with a report are indexed by
  /// their optimization key.
  static Contexto montar(const std::vector<Json>& fila_testes, TabelaBiblioteca df,
                         std::optional<std::filesystem::path> pasta_wf,
                         walkforward::LerPasses ler_passes = otimizacao::passes);

  /// The sheet of an optimization, read once per report path. A sheet that
  /// cannot be read, or that lacks the "passe" or "recuperacao" column, is
  /// logged once ("overfit: planilha da otimizacao ilegivel (...): ...") and
  /// answers null from then on.
  const Planilha* _planilha(const Json& spec, const std::string& relatorio);

  /// The optimization pass behind test `teste` (traced by its label
  /// "<label>__passe<n>"): {"plato", "vizinhos", "n_params"}, or null. Same-start
  /// optimizations are tried first; a sheet that fails is passed over.
  Json otimizacao(const Json& teste);

  /// The latest readable walk-forward plan with a chosen window for this robot
  /// (by stem) and symbol (exact): {"bateria", "wfe", "pbo", "estabilidade",
  /// "n_params"}, or null.
  Json walkforward(const Json& robo, const Json& simbolo);

  /// The requested dates of a library row: those of its stored test in the queue,
  /// else its own "inicio"/"fim" cut to 10 characters with "-" as ".".
  std::pair<std::string, std::string> datas(const Json& linha) const;

  /// The sibling key: text forms of "robo", "simbolo", "periodo", "parametros".
  static std::string _chave(const Json& l);

  /// The other rows of `df` with the same sibling key (the row's own test id
  /// left out), in table order.
  std::vector<const Json*> _irmaos(const Json& linha);
};

const registro::Registro LOG("quorvex");

// The text form of a cell: texts as they are, null as empty, numbers in full.
std::string texto_de(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (auto i = inteiro_json(v)) return i->texto();
  if (v.is_number_float()) return texto_float(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return escrever_json(v);
}

const Json& campo(const Json& o, const char* chave) {
  static const Json NULO;
  if (!o.is_object()) return NULO;
  auto it = o.find(chave);
  return it == o.end() ? NULO : *it;
}

Json opcional(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

const Json* _mais_recente(const std::vector<const Json*>& linhas) {
  // Sort key: (has a date at all, its text). A missing date sorts first, so an
  // empty text still beats it.
  auto chave = [](const Json& v) {
    const bool falta = v.is_null() || (v.is_number_float() && std::isnan(v.get<double>()));
    return std::make_pair(!falta, falta ? std::string() : texto_de(v));
  };
  const Json* melhor = nullptr;
  std::pair<bool, std::string> data_melhor;
  for (const Json* l : linhas) {
    auto d = chave(campo(*l, "rodado_em"));
    if (melhor == nullptr || d >= data_melhor) {
      melhor = l;
      data_melhor = std::move(d);
    }
  }
  return melhor;
}

std::vector<std::string> chave_otimizacao(const Json& spec) {
  return {_stem(campo(spec, "robo")), texto_de(campo(spec, "simbolo")), texto_de(campo(spec, "periodo")),
          texto_de(campo(spec, "rotulo"))};
}

bool otimizacao_feita(const Json& spec, const Json& linha) {
  auto modo = _num(campo(spec, "otimizacao"));
  const Json& rel = campo(linha, "relatorio");
  return modo && *modo != 0 && campo(linha, "estado") == "feito" && rel.is_string() && !rel.get<std::string>().empty();
}

Contexto Contexto::montar(const std::vector<Json>& fila_testes, TabelaBiblioteca df,
                          std::optional<fs::path> pasta_wf, walkforward::LerPasses ler_passes) {
  Contexto ctx;
  ctx.df = std::move(df);
  ctx.pasta_wf = std::move(pasta_wf);
  ctx.ler_passes = std::move(ler_passes);
  for (const auto& linha : fila_testes) {
    const Json& texto = campo(linha, "spec");
    if (!texto.is_string()) continue;
    Json spec;
    try {
      spec = ler_json(texto.get<std::string>());
    } catch (const ErroValor&) {
      continue;
    }
    if (!spec.is_object()) continue;
    ctx.specs[texto_de(campo(linha, "id"))] = spec;
    if (otimizacao_feita(spec, linha))
      ctx._otim[chave_otimizacao(spec)].emplace_back(spec, linha["relatorio"].get<std::string>());
  }
  return ctx;
}

const Planilha* Contexto::_planilha(const Json& spec, const std::string& relatorio) {
  auto it = _planilhas.find(relatorio);
  if (it == _planilhas.end()) {
    std::optional<Planilha> p;
    try {
      if (!ler_passes) throw ErroSO("sem leitor de planilhas");
      Planilha lida;
      lida.passes = ler_passes(relatorio);
      // The meter needs these two columns; a sheet without them is as good as
      // unreadable, and must not take the whole screen down with it.
      for (const char* coluna : {"passe", "recuperacao"})
        if (lida.passes.tabela.achar(coluna) == nullptr) throw ErroChave(coluna);
      lida.faixas = Json::object();
      const Json& params = campo(spec, "parametros");
      if (params.is_object())
        for (auto p_it = params.begin(); p_it != params.end(); ++p_it)
          if (p_it->is_object() && p_it->contains("faixa")) lida.faixas[p_it.key()] = (*p_it)["faixa"];
      p = std::move(lida);
    } catch (const ErroChave& e) {
      LOG.info("overfit: planilha da otimizacao ilegivel (" + relatorio + "): falta a coluna " + e.chave());
    } catch (const Erro& e) {
      LOG.info("overfit: planilha da otimizacao ilegivel (" + relatorio + "): " + e.what());
    }
    it = _planilhas.emplace(relatorio, std::move(p)).first;
  }
  return it->second ? &*it->second : nullptr;
}

Json Contexto::otimizacao(const Json& teste) {
  static const Json NENHUMA;
  auto s = specs.find(texto_de(teste));
  const Json& spec = s == specs.end() ? NENHUMA : s->second;
  const Json& rotulo = campo(spec, "rotulo");
  auto passe = _passe(rotulo.is_string() ? rotulo.get<std::string>() : "");
  if (!passe) return nullptr;
  auto c = _otim.find({_stem(campo(spec, "robo")), texto_de(campo(spec, "simbolo")), texto_de(campo(spec, "periodo")),
                       passe->first});
  if (c == _otim.end()) return nullptr;
  std::vector<const std::pair<Json, std::string>*> candidatos;
  for (const auto& cand : c->second) candidatos.push_back(&cand);
  const Json& inicio = campo(spec, "inicio");
  std::stable_sort(candidatos.begin(), candidatos.end(), [&](auto* a, auto* b) {
    return campo(a->first, "inicio") == inicio && !(campo(b->first, "inicio") == inicio);
  });
  for (const auto* cand : candidatos) {
    const Planilha* p = _planilha(cand->first, cand->second);
    if (p == nullptr) continue;
    try {
      const auto& col = p->passes.tabela.coluna("passe");
      if (col.tipo == otimizacao::TipoColuna::texto) continue;
      std::optional<size_t> linha;
      for (size_t i = 0; i < col.valores.size() && !linha; ++i)
        if (otimizacao::numero(col, i) == static_cast<double>(passe->second)) linha = i;
      if (!linha) continue;
      auto [plato, vizinhos] = plato_do_passe(p->passes.tabela, p->passes.params, p->faixas, *linha);
      Json r = Json::object();
      r["plato"] = opcional(plato);
      r["vizinhos"] = vizinhos;
      r["n_params"] = static_cast<std::int64_t>(p->passes.params.size());
      return r;
    } catch (const Erro& e) {
      // A parameter column of texts under a stepped range: the sheet cannot
      // give a plateau; it is passed over like an unreadable one.
      LOG.info("overfit: planilha da otimizacao ilegivel (" + cand->second + "): " + e.what());
      _planilhas[cand->second] = std::nullopt;
    }
  }
  return nullptr;
}

Json Contexto::walkforward(const Json& robo, const Json& simbolo) {
  if (!_wf) {
    _wf.emplace();
    std::vector<std::pair<fs::file_time_type, fs::path>> arquivos;
    std::error_code ec;
    if (pasta_wf && fs::is_directory(*pasta_wf, ec)) {
      for (const auto& e : fs::directory_iterator(*pasta_wf, ec)) {
        if (e.path().extension() != ".json" || !e.is_regular_file(ec)) continue;
        arquivos.emplace_back(e.last_write_time(ec), e.path());
      }
    }
    std::sort(arquivos.begin(), arquivos.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second < b.second;
    });
    for (const auto& [quando, arq] : arquivos) {
      try {
        walkforward::Plano plano = walkforward::Plano::ler(arq);
        TesteMT5 base = TesteMT5::de_dict(plano.base);
        Json r = walkforward::resumo(plano);
        std::optional<double> uso;
        for (const auto& e : walkforward::estabilidade(plano))
          if (e["uso_faixa"].is_number()) uso = std::max(uso.value_or(-INFINITY), e["uso_faixa"].get<double>());
        if (!r["janelas_com_escolha"].is_number() || r["janelas_com_escolha"].get<double>() == 0) continue;
        Json reg = Json::object();
        reg["bateria"] = plano.bateria;
        reg["wfe"] = r.contains("wfe") ? r["wfe"] : Json(nullptr);
        reg["pbo"] = opcional(_num(r["pbo"]));
        reg["estabilidade"] = opcional(uso);
        reg["n_params"] = static_cast<std::int64_t>(plano.params.size());
        (*_wf)[{_stem(base.robo), base.simbolo}] = std::move(reg);
      } catch (const Erro& e) {
        LOG.info("overfit: walk-forward ilegivel (" + arq.filename().string() + "): " + e.what());
      } catch (const Json::exception& e) {
        LOG.info("overfit: walk-forward ilegivel (" + arq.filename().string() + "): " + e.what());
      }
    }
  }
  auto it = _wf->find({_stem(robo), texto_de(simbolo)});
  return it == _wf->end() ? Json(nullptr) : it->second;
}

std::pair<std::string, std::string> Contexto::datas(const Json& linha) const {
  auto s = specs.find(texto_de(campo(linha, "teste")));
  if (s != specs.end()) {
    std::string ini = texto_de(campo(s->second, "inicio")), fim = texto_de(campo(s->second, "fim"));
    if (!ini.empty() && !fim.empty()) return {ini, fim};
  }
  auto da_linha = [&](const char* chave) { return substituir(texto_de(campo(linha, chave)).substr(0, 10), "-", "."); };
  return {da_linha("inicio"), da_linha("fim")};
}

std::string Contexto::_chave(const Json& l) {
  std::string k;
  for (const char* c : {"robo", "simbolo", "periodo", "parametros"}) {
    const Json& v = campo(l, c);
    // Length-prefixed so that no text can imitate another key; null has a
    // form of its own, shared by every null.
    std::string t = v.is_null() ? std::string("\x01null") : texto_de(v);
    k += std::to_string(t.size()) + ":" + t;
  }
  return k;
}

std::vector<const Json*> Contexto::_irmaos(const Json& linha) {
  std::vector<const Json*> r;
  if (df.linhas.empty()) return r;
  if (!_grupos) {
    _grupos.emplace();
    for (size_t i = 0; i < df.linhas.size(); ++i) (*_grupos)[_chave(df.linhas[i])].push_back(i);
  }
  auto it = _grupos->find(_chave(linha));
  if (it == _grupos->end()) return r;
  const std::string proprio = texto_de(campo(linha, "teste"));
  for (size_t i : it->second)
    if (texto_de(campo(df.linhas[i], "teste")) != proprio) r.push_back(&df.linhas[i]);
  return r;
}

Json item(const std::string& nome, Json valor, const Json* extra = nullptr) {
  if (valor.is_number_float()) valor = arredondar(valor.get<double>(), 4);
  Json o = Json::object();
  o["regra"] = nome;
  o["valor"] = valor;
  if (extra) o["extra"] = *extra;
  o["status"] = status(nome, valor);
  o["peso"] = regra(nome).peso;
  return o;
}

bool fora(const Json& linha) { return biblioteca::e_fora(campo(linha, "bateria")); }

Json medir(const Json& linha, Contexto& ctx) {
  const auto irmaos = ctx._irmaos(linha);
  const bool fora_da_amostra = fora(linha);
  const auto modelo = _num(campo(linha, "modelo"));
  const Json otim = ctx.otimizacao(campo(linha, "teste"));

  Json itens = Json::array();
  Json extra = otim.is_null() ? Json(nullptr) : Json::object({{"vizinhos", otim["vizinhos"]}});
  itens.push_back(item("plato", otim.is_null() ? Json(nullptr) : otim["plato"], &extra));

  const Json *l_fora = nullptr, *dentro = nullptr;
  if (!irmaos.empty()) {
    if (fora_da_amostra) {
      std::vector<const Json*> candidatos, mesmo_modelo;
      for (const Json* i : irmaos)
        if (!fora(*i)) {
          candidatos.push_back(i);
          if (modelo && _num(campo(*i, "modelo")) == modelo) mesmo_modelo.push_back(i);
        }
      l_fora = &linha;
      dentro = _mais_recente(mesmo_modelo.empty() ? candidatos : mesmo_modelo);
    } else {
      std::vector<const Json*> candidatos;
      for (const Json* i : irmaos)
        if (fora(*i)) candidatos.push_back(i);
      l_fora = _mais_recente(candidatos);
      dentro = &linha;
    }
  }
  Json v_fora = nullptr;
  if (l_fora && dentro) {
    auto lucro = _num(campo(*l_fora, "lucro"));
    v_fora = !lucro || *lucro <= 0 ? Json(-1.0)
                                   : opcional(_razao(campo(*l_fora, "ret_dd_ano"), campo(*dentro, "ret_dd_ano")));
  }
  itens.push_back(item("fora_amostra", v_fora));

  const Json *ticks = nullptr, *outro = nullptr;
  if (!irmaos.empty()) {
    const auto datas = ctx.datas(linha);
    const bool em_ticks = modelo && *modelo == MODELO_TICKS_REAIS;
    std::vector<const Json*> pares;
    for (const Json* i : irmaos) {
      if (ctx.datas(*i) != datas) continue;
      auto m = _num(campo(*i, "modelo"));
      bool ticks_reais = m && *m == MODELO_TICKS_REAIS;
      if (ticks_reais != em_ticks) pares.push_back(i);
    }
    if (em_ticks) {
      ticks = &linha;
      outro = _mais_recente(pares);
    } else {
      ticks = _mais_recente(pares);
      outro = &linha;
    }
  }
  Json v_ticks = ticks && outro ? opcional(_razao(campo(*ticks, "ret_dd_ano"), campo(*outro, "ret_dd_ano"))) : Json();
  itens.push_back(item("ticks_reais", v_ticks));

  const Json wf = ctx.walkforward(campo(linha, "robo"), campo(linha, "simbolo"));
  itens.push_back(item("wfe", campo(wf, "wfe")));
  itens.push_back(item("pbo", campo(wf, "pbo")));
  itens.push_back(item("estabilidade", campo(wf, "estabilidade")));

  std::optional<double> n_params;
  if (!otim.is_null()) n_params = _num(otim["n_params"]);
  if (!n_params || *n_params == 0) n_params = _num(campo(wf, "n_params"));
  auto trades = _num(campo(linha, "trades"));
  Json v_trades = n_params && *n_params != 0 && trades ? Json(*trades / *n_params) : Json(nullptr);
  itens.push_back(item("trades_parametro", v_trades));

  Json r = nota(itens);
  r["itens"] = std::move(itens);
  r["walkforward"] = campo(wf, "bateria");
  return r;
}

TabelaBiblioteca anotar(const TabelaBiblioteca& df, Contexto& ctx) {
  std::vector<Json> resultados;
  resultados.reserve(df.linhas.size());
  for (const auto& linha : df.linhas) resultados.push_back(medir(linha, ctx));
  TabelaBiblioteca r = df;
  for (const char* c : {"overfit", "overfit_nivel", "overfit_usadas"})
    if (std::find(r.colunas.begin(), r.colunas.end(), c) == r.colunas.end()) r.colunas.push_back(c);
  for (size_t i = 0; i < r.linhas.size(); ++i) {
    r.linhas[i]["overfit"] = resultados[i]["nota"];
    r.linhas[i]["overfit_nivel"] = resultados[i]["nivel"];
    r.linhas[i]["overfit_usadas"] = resultados[i]["usadas"];
  }
  return r;
}

}  // namespace ov

// ---------------------------------------------------------------------------
// apuracao: the library's catch-up
namespace ap {
using quorvex::apuracao::Sincronizacao;
using quorvex::apuracao::linha_do_teste;

std::string nome_do_tipo(const std::exception& e) {
  const char* bruto = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> nome(abi::__cxa_demangle(bruto, nullptr, nullptr, &status), std::free);
  std::string n = status == 0 && nome ? nome.get() : bruto;
  auto p = n.rfind("::");
  return p == std::string::npos ? n : n.substr(p + 2);
}

std::string texto_de(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return escrever_json(v, OpcoesJson{.so_ascii = false});
}

Sincronizacao sincronizar(Fila& fila, const Biblioteca& biblioteca, const std::optional<std::set<std::string>>& ja) {
  std::set<std::string> conhecidos;
  if (ja) {
    conhecidos = *ja;
  } else {
    auto ids = biblioteca.ids();
    conhecidos.insert(ids.begin(), ids.end());
  }
  Sincronizacao r;
  std::vector<Json> novas;
  for (const Json& t : fila.testes(std::nullopt, std::string("feito"))) {
    const std::string id = texto_de(t.value("id", Json()));
    const std::string relatorio = texto_de(t.value("relatorio", Json()));
    if (conhecidos.count(id) || relatorio.empty() || termina_sem_caixa(relatorio, ".xml")) continue;
    try {
      if (auto l = linha_do_teste(t)) novas.push_back(std::move(*l));
    } catch (const std::exception& e) {
      r.erros.push_back(id + ": " + nome_do_tipo(e) + ": " + prefixo_cp(utf8_substituindo(e.what()), 120));
    }
  }
  if (!novas.empty()) r.guardados = biblioteca.guardar(novas);
  return r;
}

}  // namespace ap

// ---------------------------------------------------------------------------
// explicar: the reasons in words
namespace ex {
using quorvex::explicar::_n;
constexpr double LIMITE_INFINITO = 1e11;

const Regex& padrao_comparacao() {
  static const Regex r(R"(^(\w+) ([<>]) ([-\d.e]+)$)");
  return r;
}

const Regex& padrao_sem_dado() {
  static const Regex r(R"(^sem dado de (\w+)$)");
  return r;
}

/// A row value as a number, NaN kept: numbers as they are, a text that reads
/// as a decimal number as that number, anything else none.
std::optional<double> ler_valor(const Json& linha, std::string_view k) {
  if (!linha.is_object()) return std::nullopt;
  auto it = linha.find(std::string(k));
  if (it == linha.end()) return std::nullopt;
  const Json& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return como_double(v);
  if (v.is_string()) return ler_float(digitos_ascii(v.get_ref<const std::string&>()));
  return std::nullopt;
}

/// A comparison's limit as a number; a limit that is not one is the user's
/// (or a hand-edited rule's) fault and is refused.
double ler_limite(const std::string& limite) {
  auto v = ler_float(digitos_ascii(limite));
  // The pattern lets only "-", digits, "." and "e" through, so no word for
  // infinity can reach here; what does not read is not a number.
  if (!v) throw ErroValor("limite de regra nao e um numero: " + limite);
  return *v;
}

std::string nome_da_coluna(const std::string& coluna) {
  for (const auto& e : biblioteca::CATALOGO)
    if (e.coluna == coluna) return e.nome;
  return coluna;
}

std::vector<std::string> partes_do_motivo(const std::optional<std::string>& motivo) {
  std::vector<std::string> partes;
  if (!motivo || motivo->empty()) return partes;
  for (const auto& p : dividir(*motivo, ";")) {
    std::string a = aparar(p);
    if (!a.empty()) partes.push_back(std::move(a));
  }
  return partes;
}

/// The phrase of one part for `motivo_em_texto`.
std::string frase_em_texto(const std::string& parte) {
  if (auto m = padrao_comparacao().procurar(parte)) {
    const double limite = ler_limite(m->grupo(3));
    std::string t = substituir(formato_g(limite, 6), ".", ",");
    return nome_da_coluna(m->grupo(1)) + " " + (m->grupo(2) == "<" ? "abaixo de" : "acima de") + " " + t;
  }
  if (auto m = padrao_sem_dado().procurar(parte)) return "sem o dado de " + nome_da_coluna(m->grupo(1));
  return parte;
}

bool inteiro(double v) { return std::isfinite(v) && v == std::floor(v); }

std::vector<std::string> motivo_com_valores(const std::optional<std::string>& motivo, const Json& linha) {
  std::vector<std::string> frases;
  for (const auto& parte : partes_do_motivo(motivo)) {
    auto m = padrao_comparacao().procurar(parte);
    if (!m) {
      frases.push_back(frase_em_texto(parte));
      continue;
    }
    const std::string coluna = m->grupo(1);
    const double limite = ler_limite(m->grupo(3));
    const std::optional<double> valor = ler_valor(linha, coluna);
    const bool valor_inteiro = !valor || !std::isfinite(*valor) || inteiro(*valor);
    const int casas = inteiro(limite) && valor_inteiro ? 0 : 2;
    const std::string t_valor = valor ? _n(valor, casas) : "?";
    frases.push_back(nome_da_coluna(coluna) + ": " + t_valor + " (" +
                     (m->grupo(2) == "<" ? "mínimo" : "máximo") + " " + _n(limite, casas) + ")");
  }
  return frases;
}

}  // namespace ex

// ---------------------------------------------------------------------------
// acoes: the time estimates and the optimization test
namespace ac {
using quorvex::acoes::TipoTempo;
using quorvex::acoes::_tipo_tempo;
using quorvex::acoes::_unidades;
using quorvex::acoes::texto_de;
using quorvex::acoes::vazio;
constexpr double DOIS_63 = 9223372036854775808.0;  // 2^63
bool e_otimizacao(const Json& spec) {
  auto it = spec.find("otimizacao");
  return it != spec.end() && !vazio(*it);
}

Json inteiro_ou_real(double x) {
  if (std::isfinite(x) && x >= -DOIS_63 && x < DOIS_63) return static_cast<std::int64_t>(x);
  return x;
}

// The stored test of a queue row, parsed (ErroJSON when it is not JSON).
Json spec_parseado(const Json& linha) {
  const Json& s = linha.at("spec");
  if (!s.is_string()) throw ErroTipo("teste guardado sem JSON: " + texto_de(linha.value("id", Json())));
  return ler_json(s.get_ref<const std::string&>());
}

bool numero_nao_nulo(const Json& v) { return v.is_number() && como_double(v) != 0.0; }

// An open test of a battery, as the estimate needs it.
struct Aberto {
  TipoTempo tipo;
  double unidades = 0;
  bool otimizacao = false;
  bool rodando = false;  ///< really running: started, not waiting for memory
  double inicio = 0;
};

// The members of a stored test that the estimates read; the inputs last.
const std::vector<std::string> MEMBROS_TEMPO = {"inicio",  "fim",        "modelo",    "simbolo",
                                                "periodo", "otimizacao", "parametros"};

Json estimar_tempos(Fila& fila, std::optional<std::int64_t> paralelos, std::optional<double> agora = std::nullopt) {
  const double t = agora ? *agora : plataforma::agora();

  // One pass over the queue: the history by likeness key, the open tests by
  // battery (in the order their first open row appears).
  std::map<TipoTempo, std::vector<double>> historia;
  std::vector<std::pair<std::string, std::vector<Aberto>>> baterias;
  std::unordered_map<std::string, size_t> onde;
  // Only the members the estimates read come out of each stored test, and
  // the inputs only of an optimization: a dashboard poll over a long queue
  // does not parse every test whole.
  for (const Json& linha : fila.testes()) {
    const Json& estado = linha["estado"];
    if (!estado.is_string()) continue;
    const std::string& e = estado.get_ref<const std::string&>();
    const Json& texto = linha["spec"];
    if (!texto.is_string()) throw ErroTipo("teste guardado sem JSON: " + texto_de(linha.value("id", Json())));
    const auto membros = membros_json(texto.get_ref<const std::string&>(), MEMBROS_TEMPO);
    if (e != "feito" && e != "pendente" && e != "rodando") continue;
    Json spec = Json::object();
    for (size_t k = 0; k + 1 < MEMBROS_TEMPO.size(); ++k)
      if (membros[k]) spec[MEMBROS_TEMPO[k]] = ler_json(*membros[k]);
    if (e_otimizacao(spec) && membros.back()) spec["parametros"] = ler_json(*membros.back());
    if (e == "feito") {
      const Json& seg = linha["segundos"];
      if (!numero_nao_nulo(seg)) continue;
      const double u = _unidades(spec);
      if (u == 0) continue;
      historia[_tipo_tempo(spec)].push_back(como_double(seg) / u);
    } else if (e == "pendente" || e == "rodando") {
      Aberto a;
      a.tipo = _tipo_tempo(spec);
      a.unidades = _unidades(spec);
      a.otimizacao = spec.is_object() && e_otimizacao(spec);
      const Json& inicio = linha["inicio"];
      const Json& motivo = linha["motivo"];
      const bool esperando =
          motivo.is_string() && motivo.get_ref<const std::string&>().rfind("esperando_memoria", 0) == 0;
      a.rodando = e == "rodando" && numero_nao_nulo(inicio) && !esperando;
      if (a.rodando) a.inicio = como_double(inicio);
      const std::string bateria = texto_de(linha["bateria"]);
      auto [it, nova] = onde.try_emplace(bateria, baterias.size());
      if (nova) baterias.emplace_back(bateria, std::vector<Aberto>{});
      baterias[it->second].second.push_back(std::move(a));
    }
  }
  std::map<TipoTempo, double> media;
  for (auto& [tipo, v] : historia) media[tipo] = soma_exata(v) / static_cast<double>(v.size());

  const std::int64_t terminais = paralelos && *paralelos != 0 ? *paralelos : 1;
  Json r = Json::object();
  for (const auto& [nome, abertos] : baterias) {
    double simples = 0, otim = 0, rodando_ha = 0;
    std::int64_t sem = 0, n_simples = 0;
    bool passou = false;
    for (const Aberto& a : abertos)
      if (!a.otimizacao) ++n_simples;
    for (const Aberto& a : abertos) {
      const double ja = a.rodando ? t - a.inicio : 0;
      rodando_ha = std::max(rodando_ha, ja);
      auto m = media.find(a.tipo);
      if (m == media.end()) {
        ++sem;
        continue;
      }
      double est = m->second * a.unidades;
      if (a.rodando) {
        if (ja > est) passou = true;
        est = std::max(est * 0.1, est - ja);
      }
      (a.otimizacao ? otim : simples) += est;
    }
    const std::int64_t juntos = std::max<std::int64_t>(1, std::min(terminais, n_simples == 0 ? 1 : n_simples));
    Json e = Json::object();
    e["falta_s"] = sem < static_cast<std::int64_t>(abertos.size())
                       ? inteiro_ou_real(arredondar_inteiro(simples / static_cast<double>(juntos) + otim))
                       : Json();
    e["sem_historico"] = sem;
    e["juntos"] = juntos;
    e["rodando_ha_s"] = inteiro_ou_real(arredondar_inteiro(rodando_ha));
    e["passou_estimativa"] = passou;
    r[nome] = std::move(e);
  }
  return r;
}

bool tem_otimizacao_feita(Fila& fila, const std::string& bateria) {
  for (const Json& linha : fila.testes(bateria, std::string("feito"))) {
    const Json spec = spec_parseado(linha);
    if (spec.is_object() && e_otimizacao(spec)) return true;
  }
  return false;
}

}  // namespace ac

// ---------------------------------------------------------------------------
// tela: the App operations, as free functions over one record

const registro::Registro log;

fs::path caminho_de(const fs::path& raiz, const std::string& rel) {
  fs::path p = pf::caminho_utf8(rel);
  return p.is_absolute() ? p : raiz / p;
}

bool existe_arquivo(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool arquivo_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

/// A value as the text a battery name or id is compared as.
std::string texto_ou_vazio(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return texto_de_valor(v);
}

const Json* campo(const Json& linha, std::string_view k) {
  auto it = linha.find(k);
  return it == linha.end() ? nullptr : &*it;
}

Json valor_ou_nulo(const Json& linha, std::string_view k) {
  const Json* v = campo(linha, k);
  return v ? *v : Json(nullptr);
}

/// The entries of a rule set without its comment keys ("_...").
Json sem_comentarios(const Json& r) {
  Json o = Json::object();
  if (!r.is_object()) return o;
  for (auto it = r.begin(); it != r.end(); ++it)
    if (it.key().empty() || it.key()[0] != '_') o[it.key()] = it.value();
  return o;
}

/// Every `robo` of the table replaced by its screen name.
void nomes_de_robo(TabelaBiblioteca& t) {
  if (!t.tem_coluna("robo")) return;
  for (Json& l : t.linhas) {
    auto it = l.find("robo");
    if (it != l.end()) *it = nome_robo(*it);
  }
}

/// A table's columns with `extra` added at the end (once).
std::vector<std::string> com_colunas(std::vector<std::string> cols, std::initializer_list<const char*> extra) {
  for (const char* c : extra)
    if (std::find(cols.begin(), cols.end(), c) == cols.end()) cols.emplace_back(c);
  return cols;
}

/// The empty rejected table of an empty library: its columns and `motivo`.
TabelaBiblioteca com_motivo_vazio(const TabelaBiblioteca& df) {
  TabelaBiblioteca r;
  r.colunas = com_colunas(df.colunas, {"motivo"});
  return r;
}

std::string chave_do_id(const std::string& id) {
  const size_t p = id.rfind("__");
  return p == std::string::npos ? id : id.substr(p + 2);
}

bool termina_com(std::string_view t, std::string_view fim) {
  return t.size() >= fim.size() && t.substr(t.size() - fim.size()) == fim;
}

/// A number for sorting: its value, or 0 for null, "inf" and any text.
double numero_ou_zero(const Json& v) { return v.is_number() && !v.is_boolean() ? v.get<double>() : 0.0; }

TabelaBiblioteca _biblioteca(const App& app) {
  Biblioteca bib(app.arq_biblioteca());
  TabelaBiblioteca df = bib.buscar();
  if (!existe_arquivo(caminho_de(app.raiz, app.cfg()->fila))) return df;
  std::unique_lock<std::mutex> trava(App::_trava_sinc, std::try_to_lock);
  // Another request is catching up: the library as it stands, at once.
  if (!trava.owns_lock()) return df;
  std::set<std::string> ja(App::_nao_apurados.begin(), App::_nao_apurados.end());
  for (const Json& l : df.linhas) ja.insert(texto_ou_vazio(valor_ou_nulo(l, "teste")));
  auto fila = app._fila();
  const apuracao::Sincronizacao s = ap::sincronizar(*fila, bib, ja);
  for (const std::string& e : s.erros) {
    App::_nao_apurados.insert(e.substr(0, e.find(':')));
    log.aviso("Resultados: nao deu para apurar " + e);
  }
  if (s.guardados != 0) df = bib.buscar();
  return df;
}

Json _linha_teste(const App& app, const std::string& teste) {
  if (teste.empty()) throw ErroDoPedido("diga qual teste");
  const TabelaBiblioteca df = _biblioteca(app);
  for (const Json& l : df.linhas) {
    const Json* t = campo(l, "teste");
    if (t && t->is_string() && t->get_ref<const std::string&>() == teste) return l;
  }
  throw ErroDoPedido("teste nao encontrado na biblioteca");
}

ov::Contexto _overfit_ctx(const App& app, const TabelaBiblioteca& df) {
  std::vector<Json> fila_testes;
  if (existe_arquivo(caminho_de(app.raiz, app.cfg()->fila))) fila_testes = app._fila()->testes();
  return ov::Contexto::montar(fila_testes, df, app.raiz / "dados" / "walkforward");
}

Json resultados(const App& app, const std::optional<Json>& regras_dadas = std::nullopt) {
  const Json r = regras_dadas ? *regras_dadas : app.regras();
  TabelaBiblioteca df = _biblioteca(app);
  if (!df.linhas.empty()) {
    ov::Contexto ctx = _overfit_ctx(app, df);
    df = ov::anotar(df, ctx);
  }
  TabelaBiblioteca ok, fora;
  if (df.linhas.empty()) {
    ok = df;
    fora = com_motivo_vazio(df);
  } else {
    biblioteca::ResultadoFiltro f = bib::filtrar_tudo(df, r);
    ok = std::move(f.aprovados);
    fora = std::move(f.reprovados);
  }
  // The best version per (stored robot path, battery), before the paths
  // become screen names.
  ok = bib::marcar_melhores(ok);
  nomes_de_robo(ok);
  nomes_de_robo(fora);
  if (fora.tem_coluna("motivo")) {
    for (Json& l : fora.linhas) {
      const Json m = valor_ou_nulo(l, "motivo");
      const std::optional<std::string> motivo = m.is_string() ? std::optional(m.get<std::string>()) : std::nullopt;
      l["motivo"] = juntar(ex::motivo_com_valores(motivo, l), "; ");
    }
  }
  Json res = Json::object();
  res["total"] = static_cast<std::int64_t>(df.linhas.size());
  Json aprovados = Json::array();
  for (Json& l : _linhas(ok, com_colunas(COLUNAS_RESULTADOS, {"melhor", "versoes"}))) aprovados.push_back(std::move(l));
  Json reprovados = Json::array();
  for (Json& l : _linhas(fora, com_colunas(COLUNAS_RESULTADOS, {"motivo"}))) reprovados.push_back(std::move(l));
  res["aprovados"] = std::move(aprovados);
  res["reprovados"] = std::move(reprovados);
  res["regras"] = sem_comentarios(r);
  res["regras_fora"] = biblioteca::REGRAS_FORA;
  res["fora_inicio"] = std::string(biblioteca::FORA_INICIO);
  return res;
}

std::vector<Json> _fila_bruta(const App& app) {
  std::vector<Json> r;
  if (!existe_arquivo(caminho_de(app.raiz, app.cfg()->fila))) return r;
  for (const Json& s : app._fila()->resumo()) {
    auto n = [&](const char* k) -> std::int64_t {
      const Json* v = campo(s, k);
      return v && v->is_number() ? v->get<std::int64_t>() : 0;
    };
    Json l = Json::object();
    const std::int64_t pendente = n("pendente"), rodando = n("rodando"), feito = n("feito"), falhou = n("falhou"),
                       pausado = n("pausado");
    l["pendente"] = pendente;
    l["rodando"] = rodando;
    l["feito"] = feito;
    l["falhou"] = falhou;
    l["pausado"] = pausado;
    l["bateria"] = valor_ou_nulo(s, "bateria");
    l["total"] = pendente + rodando + feito + falhou + pausado;
    l["seg_medio"] = _limpo(valor_ou_nulo(s, "seg_medio"));
    l["esperando_memoria"] = n("esperando_memoria");
    l["terminada"] = pendente == 0 && rodando == 0 && pausado == 0;
    r.push_back(std::move(l));
  }
  return r;
}

std::set<std::string> escondidas(const App& app, const std::optional<std::vector<Json>>& bruta) {
  std::set<std::string> r;
  const Json oc = app._ocultas();
  if (oc.empty()) return r;
  const std::vector<Json> linhas = bruta ? *bruta : _fila_bruta(app);
  for (const Json& l : linhas) {
    const std::string b = texto_ou_vazio(l["bateria"]);
    auto it = oc.find(b);
    if (it != oc.end() && l["terminada"].get<bool>() && it->get<std::int64_t>() == l["total"].get<std::int64_t>())
      r.insert(b);
  }
  return r;
}

Json fila(const App& app) {
  Json r = Json::array();
  if (!existe_arquivo(caminho_de(app.raiz, app.cfg()->fila))) return r;
  const std::vector<Json> todas = _fila_bruta(app);
  std::set<std::string> nomes;
  for (const Json& l : todas) nomes.insert(texto_ou_vazio(l["bateria"]));
  const std::set<std::string> fora = escondidas(app, todas);
  std::vector<Json> entradas;
  for (const Json& l : todas)
    if (!fora.count(texto_ou_vazio(l["bateria"]))) entradas.push_back(l);
  auto f = app._fila();
  std::int64_t paralelos = static_cast<std::int64_t>(app.cfg()->terminais.size());
  try {
    const Json p = app.pc();
    auto it = p.find("mt5_teste_abertos");
    if (it != p.end() && it->is_number_integer() && it->get<std::int64_t>() != 0) paralelos = it->get<std::int64_t>();
  } catch (const std::exception&) {
    // The configured number of terminals stands in.
  }
  const Json tempos = ac::estimar_tempos(*f, paralelos);
  for (Json& e : entradas) {
    const std::string b = texto_ou_vazio(e["bateria"]);
    auto t = tempos.find(b);
    if (t != tempos.end())
      for (auto it = t->begin(); it != t->end(); ++it) e[it.key()] = it.value();
    bool pode = e["terminada"].get<bool>() && e["feito"].get<std::int64_t>() > 0;
    if (pode) {
      const bool wf = existe_arquivo(app.raiz / "dados" / "walkforward" / pf::caminho_utf8(b + ".json"));
      pode = !wf && !etapas::faz_parte(app.raiz, b);
    }
    if (pode) pode = !(b.size() >= 9 && b.compare(b.size() - 9, 9, "_confirma") == 0);
    if (pode) pode = !nomes.count(b + "_confirma");
    if (pode) pode = ac::tem_otimizacao_feita(*f, b);
    e["pode_confirmar"] = pode;
  }
  std::stable_sort(entradas.begin(), entradas.end(), [](const Json& a, const Json& b) {
    auto chave = [](const Json& x) {
      return std::make_tuple(x["terminada"].get<bool>(), -x["rodando"].get<std::int64_t>(),
                             -x["pendente"].get<std::int64_t>(), x["bateria"].get<std::string>());
    };
    return chave(a) < chave(b);
  });
  for (Json& e : entradas) r.push_back(std::move(e));
  return r;
}

Json terminadas(const App& app, double horas) {
  Json res = Json::array();
  if (!existe_arquivo(caminho_de(app.raiz, app.cfg()->fila))) return res;
  auto f = app._fila();
  const std::vector<Json> todas = f->testes();

  struct Bateria {
    std::string nome;
    std::vector<const Json*> testes;
    bool aberta = false;
    bool tem_fim = false;
    double fim = 0;
    size_t ordem = 0;  // when it first received an end time
  };
  std::vector<Bateria> bats;
  std::unordered_map<std::string, size_t> indice;
  size_t ordem = 0;
  for (const Json& t : todas) {
    const std::string b = texto_ou_vazio(valor_ou_nulo(t, "bateria"));
    auto [it, novo] = indice.emplace(b, bats.size());
    if (novo) {
      bats.emplace_back();
      bats.back().nome = b;
    }
    Bateria& bat = bats[it->second];
    const std::string e = texto_ou_vazio(valor_ou_nulo(t, "estado"));
    if (e == "pendente" || e == "rodando" || e == "pausado") {
      bat.aberta = true;
    } else {
      const Json fim = valor_ou_nulo(t, "fim");
      if (fim.is_number() && !fim.is_boolean() && fim.get<double>() != 0) {
        if (!bat.tem_fim) {
          bat.tem_fim = true;
          bat.ordem = ordem++;
        }
        bat.fim = std::max(bat.fim, fim.get<double>());
      }
    }
    bat.testes.push_back(&t);
  }

  const double limite = pf::agora() - horas * 3600.0;
  std::vector<const Bateria*> terminadas_;
  for (const Bateria& b : bats)
    if (b.tem_fim && !b.aberta && b.fim >= limite && !f->foi_cancelada(b.nome)) terminadas_.push_back(&b);
  if (terminadas_.empty()) return res;
  std::stable_sort(terminadas_.begin(), terminadas_.end(), [](const Bateria* a, const Bateria* b) {
    if (a->fim != b->fim) return a->fim > b->fim;
    return a->ordem < b->ordem;
  });

  const TabelaBiblioteca df = _biblioteca(app);
  const Json r = app.regras();
  TabelaBiblioteca ok, fora;
  if (!df.linhas.empty()) {
    biblioteca::ResultadoFiltro div = bib::filtrar_tudo(df, r);
    ok = std::move(div.aprovados);
    fora = std::move(div.reprovados);
  }
  std::unordered_set<std::string> aprovados, melhores;
  std::unordered_map<std::string, Json> versoes, motivos;
  std::unordered_map<std::string, const Json*> linhas;
  for (const Json& l : ok.linhas) aprovados.insert(texto_ou_vazio(valor_ou_nulo(l, "teste")));
  if (!ok.linhas.empty()) {
    for (const Json& l : bib::marcar_melhores(ok).linhas) {
      const std::string id = texto_ou_vazio(valor_ou_nulo(l, "teste"));
      if (valor_ou_nulo(l, "melhor") == true) melhores.insert(id);
      versoes[id] = valor_ou_nulo(l, "versoes");
    }
  }
  for (const Json& l : fora.linhas) motivos[texto_ou_vazio(valor_ou_nulo(l, "teste"))] = valor_ou_nulo(l, "motivo");
  for (const Json& l : df.linhas) linhas[texto_ou_vazio(valor_ou_nulo(l, "teste"))] = &l;

  // The state of every queued test by the hexadecimal part of its id.
  std::unordered_map<std::string, std::string> estado_por_chave;
  for (const Bateria& b : bats)
    for (const Json* t : b.testes)
      estado_por_chave[chave_do_id(texto_ou_vazio(valor_ou_nulo(*t, "id")))] =
          texto_ou_vazio(valor_ou_nulo(*t, "estado"));

  static const char* const COLUNAS_LINHA[] = {"trades", "lucro",          "pf",             "dd",    "ret_dd",
                                              "ret_dd_ano", "anos_negativos", "recente_ret_dd", "modelo"};
  for (const Bateria* b : terminadas_) {
    const bool wf = existe_arquivo(app.raiz / "dados" / "walkforward" / pf::caminho_utf8(b->nome + ".json"));
    std::vector<Json> ls;
    Json falhos = Json::array(), otims = Json::array();
    std::unordered_map<std::string, Json> specs;
    for (const Json* t : b->testes) {
      const std::string id = texto_ou_vazio(valor_ou_nulo(*t, "id"));
      specs[id] = valor_ou_nulo(*t, "spec");
      const std::string e = texto_ou_vazio(valor_ou_nulo(*t, "estado"));
      if (e == "falhou") {
        const std::string m = texto_ou_vazio(valor_ou_nulo(*t, "motivo"));
        falhos.push_back(Json::object({{"teste", id}, {"motivo", m.empty() ? "falhou" : m}}));
        continue;
      }
      if (termina_sem_caixa(texto_ou_vazio(valor_ou_nulo(*t, "relatorio")), ".xml")) {
        if (!wf) {
          Json s = app._resumo_otim(*t);
          if (!s.is_null()) otims.push_back(std::move(s));
        }
        continue;
      }
      auto li = linhas.find(id);
      if (li == linhas.end()) continue;
      const Json& row = *li->second;
      Json l = Json::object();
      l["teste"] = id;
      l["robo"] = nome_robo(valor_ou_nulo(row, "robo"));
      l["aprovado"] = aprovados.count(id) > 0;
      l["melhor"] = melhores.count(id) > 0;
      auto v = versoes.find(id);
      l["versoes"] = v == versoes.end() || v->second.is_null() ? Json(0) : v->second;
      auto m = motivos.find(id);
      const std::string motivo = m == motivos.end() ? std::string() : texto_ou_vazio(m->second);
      l["motivos"] = ex::motivo_com_valores(motivo, row);
      for (const char* c : COLUNAS_LINHA) l[c] = _limpo(valor_ou_nulo(row, c));
      ls.push_back(std::move(l));
    }
    std::stable_sort(ls.begin(), ls.end(), [](const Json& a, const Json& b) {
      const bool na = !a["aprovado"].get<bool>(), nb = !b["aprovado"].get<bool>();
      if (na != nb) return na < nb;
      return -numero_ou_zero(a["ret_dd"]) < -numero_ou_zero(b["ret_dd"]);
    });

    Json ticks = nullptr;
    if (!termina_com(b->nome, "_ticks") && !termina_com(b->nome, biblioteca::SUFIXO_FORA)) {
      std::int64_t pedidos = 0, testes = 0, feitos = 0, falhos_ = 0;
      for (const Json& l : ls) {
        if (!l["melhor"].get<bool>()) continue;
        auto s = specs.find(l["teste"].get<std::string>());
        if (s == specs.end()) continue;
        const auto id_t = acoes::id_em_ticks(s->second);
        if (!id_t || id_t->empty()) continue;
        ++pedidos;
        auto e = estado_por_chave.find(chave_do_id(*id_t));
        if (e == estado_por_chave.end()) continue;
        ++testes;
        if (e->second == "feito") ++feitos;
        if (e->second == "falhou") ++falhos_;
      }
      ticks = Json::object({{"bateria", acoes::nome_derivado(b->nome, "_ticks")},
                            {"pedidos", pedidos},
                            {"testes", testes},
                            {"feitos", feitos},
                            {"falhos", falhos_}});
    }
    Json etapa = nullptr;
    if (auto plano = etapas::ler_plano(app.raiz, b->nome)) {
      const Json info = valor_ou_nulo(*plano, "etapa2_info");
      etapa = Json::object({{"bateria2", valor_ou_nulo(*plano, "bateria2")},
                            {"criada", valor_ou_nulo(*plano, "etapa2_criada")},
                            {"info", info.is_null() ? Json::array() : info}});
    } else if (auto v2 = etapas::situacao_v2(app.raiz, b->nome)) {
      etapa = *v2;
    }
    if (!etapa.is_null()) ticks = nullptr;

    std::int64_t n_aprovados = 0, estrategias = 0;
    for (const Json& l : ls) {
      if (l["aprovado"].get<bool>()) ++n_aprovados;
      if (l["melhor"].get<bool>()) ++estrategias;
    }
    Json o = Json::object();
    o["bateria"] = b->nome;
    o["fim"] = b->fim;
    o["testes"] = static_cast<std::int64_t>(b->testes.size());
    o["aprovados"] = n_aprovados;
    o["estrategias_aprovadas"] = estrategias;
    o["linhas"] = ls;
    o["falhos"] = std::move(falhos);
    const bool pode = !otims.empty() && etapa.is_null();
    o["otimizacoes"] = std::move(otims);
    o["pode_confirmar"] = pode;
    o["ticks"] = std::move(ticks);
    o["etapa"] = std::move(etapa);
    o["walkforward"] = wf;
    res.push_back(std::move(o));
  }
  return res;
}

Json fila(const App& app);
std::set<std::string> escondidas(const App& app, const std::optional<std::vector<Json>>& bruta = std::nullopt);
Json painel(const App& app) {
  const std::set<std::string> fora = escondidas(app);
  Json r = Json::object();
  r["pc"] = app.pc();
  r["fila"] = fila(app);
  r["avisos"] = app.avisos(15);
  r["agente"] = app.agente();
  Json term = Json::array();
  for (Json& b : terminadas(app, 48))
    if (!fora.count(texto_ou_vazio(b["bateria"]))) term.push_back(std::move(b));
  r["terminadas"] = std::move(term);
  r["escondidas"] = std::vector<std::string>(fora.begin(), fora.end());
  return r;
}

double numero_da_carteira(const Json& corpo, const char* chave, double padrao) {
  auto it = corpo.find(chave);
  if (it == corpo.end()) return padrao;
  std::string t;
  if (it->is_number() && !it->is_boolean())
    t = texto_de_valor(*it);
  else if (it->is_string())
    t = it->get<std::string>();
  else
    throw ErroDoPedido("DD maximo e passo do lote tem que ser numeros");
  const auto v = ler_decimal(substituir(t, ",", "."), {.palavras = true, .sublinhado = true});
  if (!v) throw ErroDoPedido("DD maximo e passo do lote tem que ser numeros");
  return *v;
}

Json carteira(const App& app, const Json& corpo) {
  if (!corpo.is_object()) throw ErroDoPedido("pedido invalido");
  auto it = corpo.find("testes");
  bool ok = it != corpo.end() && it->is_array() && !it->empty() && it->size() <= 40;
  if (ok)
    for (const Json& x : *it)
      if (!x.is_string()) ok = false;
  if (!ok) throw ErroDoPedido("escolha de 1 a 40 testes");
  const double dd_max = numero_da_carteira(corpo, "dd_max", 300);
  const double passo = numero_da_carteira(corpo, "passo", 0.1);
  std::vector<std::string> ids;
  for (const Json& x : *it)
    if (std::find(ids.begin(), ids.end(), x.get<std::string>()) == ids.end()) ids.push_back(x.get<std::string>());
  acoes::TradesPorTeste series;
  std::map<std::string, std::string> id_da_serie;
  for (const std::string& id : ids) {
    const Json linha = _linha_teste(app, id);
    const size_t p = id.find("__");
    std::string nome = nome_robo(valor_ou_nulo(linha, "robo")) + " · " + (p == std::string::npos ? id : id.substr(0, p));
    // Another chosen test of the same robot and label: a name of its own, so
    // no chosen test silently leaves the portfolio.
    if (id_da_serie.count(nome)) nome += " [" + (id.size() > 10 ? id.substr(id.size() - 10) : id) + "]";
    if (id_da_serie.count(nome)) nome += " [" + id + "]";
    series.emplace_back(nome, app._trades_df(linha).trades);
    id_da_serie[nome] = id;
  }
  std::string metodo = "risco";
  if (auto m = corpo.find("metodo"); m != corpo.end()) metodo = m->is_string() ? m->get<std::string>() : texto_de_valor(*m);
  Json r;
  try {
    r = acoes::carteira(series, metodo, dd_max, passo);
  } catch (const acoes::ErroDeAcao& e) {
    throw ErroDoPedido(e.what());
  }
  for (Json& robo : r["robos"]) robo["id"] = id_da_serie[robo["teste"].get<std::string>()];
  return r;
}

std::string texto_simples(const Json& v) { return v.is_null() ? std::string() : texto_de_valor(v); }

Json objeto(std::initializer_list<std::pair<const char*, Json>> pares) {
  Json o = Json::object();
  for (const auto& [k, v] : pares) o[k] = v;
  return o;
}

Json corvath_sugestoes(const App& app, const std::string& login) {
  // The best version of each approved robot, in the Results screen's order.
  const Json res = resultados(app);
  Json candidatos = Json::array();
  for (const Json& l : res.value("aprovados", Json::array()))
    if (l.is_object() && l.value("melhor", false) == true) candidatos.push_back(l);

  // The limits already written for the account: the page lists them as rows,
  // one per magic number (the last of equal ones, where the first stood).
  Json atuais = Json::array();
  if (corvath::login_valido(login)) {
    try {
      Json por_magic = Json::object();
      for (const Json& l : corvath::ler_limites(login))
        if (l.contains("magic")) por_magic[texto_simples(l["magic"])] = l;
      for (Json& linha : por_magic) atuais.push_back(std::move(linha));
    } catch (const Erro&) {
      atuais = Json::array();  // an unreadable limits file shows as none
    }
  }

  // The robots' recorded inputs, by robot name in lower case.
  Json padroes = Json::object();
  const Json registro = parametros_mq5::Registro(app.raiz / "dados" / "robos_parametros.json").tudo();
  if (registro.is_object()) {
    for (const auto& [chave, entrada] : registro.items()) {
      if (!entrada.is_object()) continue;
      Json entradas = Json::object();
      const Json params = entrada.value("parametros", Json::array());
      if (params.is_array())
        for (const Json& p : params) {
          if (!p.is_object() || !p.contains("nome") || p["nome"].is_null()) continue;
          const std::string nome = texto_simples(p["nome"]);
          if (nome.empty()) continue;
          entradas[nome] = p.value("valor", Json());
        }
      padroes[minusculas(nome_robo(entrada.value("robo", Json())))] = std::move(entradas);
    }
  }
  return objeto({{"sugestoes", corvath::sugestoes(candidatos, padroes)}, {"atuais", std::move(atuais)}});
}


}  // namespace
}  // namespace quorvex::antigo::telas

#pragma GCC diagnostic pop
