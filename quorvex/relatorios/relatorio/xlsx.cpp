#include "quorvex/relatorios/relatorio.hpp"

#include <zip.h>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <pugixml.hpp>
#include <unordered_map>
#include <unordered_set>

#include "quorvex/nucleo/entidades_html.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace fs = std::filesystem;

namespace quorvex {

const std::array<const char*, 13> COLUNAS_NEGOCIOS = {"hora",   "negocio", "simbolo",   "tipo",     "direcao",
                                                      "volume", "preco",   "ordem",     "comissao", "swap",
                                                      "lucro",  "saldo",   "comentario"};

const std::array<const char*, 8> COLUNAS_TRADES = {"entrada",       "saida",       "lado",      "volume",
                                                   "preco_entrada", "preco_saida", "resultado", "motivo"};

// Written with universal character names (UTF-8 in the program): "entrée",
// "saída" and the Hebrew "כניסה" (entry) and "יציאה" (exit).
const std::array<std::string_view, 6> PALAVRAS_ENTRADA = {
    "in", "\u05db\u05e0\u05d9\u05e1\u05d4", "ingresso", "entrada", "eingang", "entr\u00e9e"};

const std::array<std::string_view, 10> PALAVRAS_SAIDA = {
    "out", "uscita", "sa\u00edda", "sortie", "ausgang", "in/out", "salida", "\u05d9\u05e6\u05d9\u05d0\u05d4",
    "saida", "out by"};

// "Parâmetros de entrada", "Parámetros de entrada" and the Japanese "パラメータ".
const std::array<std::string_view, 4> ROTULOS_INPUTS = {
    "Inputs", "Par\u00e2metros de entrada", "Par\u00e1metros de entrada", "\u30d1\u30e9\u30e1\u30fc\u30bf"};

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

std::string_view aparado_lento(std::string_view s);

/// `s` without blanks at both ends (the blanks of Python's str.strip).
inline std::string_view aparado(std::string_view s) {
  if (s.empty()) return s;
  // Printable ASCII at both ends, as in nearly every cell: nothing to trim.
  auto a = static_cast<unsigned char>(s.front()), z = static_cast<unsigned char>(s.back());
  if (a > 0x20 && a < 0x80 && z > 0x20 && z < 0x80) return s;
  return aparado_lento(s);
}

std::string_view aparado_lento(std::string_view s) {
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

/// Whether a header label (as `rotulo` gives it) opens the robot inputs list.
bool rotulo_de_inputs(std::string_view r) {
  for (std::string_view i : ROTULOS_INPUTS)
    if (r == i) return true;
  return false;
}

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

/// The row and cell state of the collector. A cell whose text is one piece of
/// the document without references is a view into the document; only cells
/// built from several pieces or holding references get a buffer of their own
/// (one per cell position, reused from row to row, so a long report allocates
/// little).
template <typename Cada>
class Coletor {
 public:
  explicit Coletor(Cada& cada) : cada_(cada) {}

  void abre_linha() {
    linha_aberta_ = true;
    usadas_ = 0;
  }
  void abre_celula() {
    if (!linha_aberta_) return;
    celula_aberta_ = true;
    vista_ = {};
    em_buffer_ = false;
  }
  /// Text of the document; `cru` when it holds no reference to decode.
  void texto(std::string_view t, bool cru) {
    if (!celula_aberta_) return;
    if (!em_buffer_) {
      if (vista_.empty() && cru) {
        vista_ = t;
        return;
      }
      buffer_.assign(vista_);
      em_buffer_ = true;
    }
    if (cru)
      buffer_.append(t);
    else
      anexar_texto(buffer_, t);
  }
  void fecha_celula() {
    if (!linha_aberta_ || !celula_aberta_) return;
    if (usadas_ == celulas_.size()) {
      celulas_.emplace_back();
      buffers_.emplace_back();
    }
    if (em_buffer_) {
      buffers_[usadas_].swap(buffer_);
      celulas_[usadas_] = aparado(buffers_[usadas_]);
    } else {
      celulas_[usadas_] = aparado(vista_);
    }
    ++usadas_;
    celula_aberta_ = false;
  }
  void fecha_linha() {
    if (!linha_aberta_) return;
    linha_aberta_ = false;
    cada_(LinhaHtml(celulas_.data(), usadas_));
  }

 private:
  Cada& cada_;
  std::vector<std::string_view> celulas_;  ///< the closed cells of the open row
  /// The texts the views of `celulas_` may point into: a deque, since adding
  /// one must not move the others (a short text lives inside its string).
  std::deque<std::string> buffers_;
  size_t usadas_ = 0;
  std::string_view vista_;  ///< the open cell's text while it is one piece
  std::string buffer_;      ///< the open cell's text once it is not
  bool em_buffer_ = false;
  bool linha_aberta_ = false;
  bool celula_aberta_ = false;
};

/// The next "<" from `i`, or npos; `referencia` tells whether an "&" comes
/// before it (so that the text up to it needs its references decoded). Sixteen
/// bytes at a time where the processor allows.
size_t proximo_lt(std::string_view s, size_t i, bool& referencia) {
  const size_t n = s.size();
  const char* d = s.data();
#if defined(__SSE2__) || defined(_M_X64)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, lt)));
    auto a = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, amp)));
    if (m) {
      unsigned antes = (m & (0u - m)) - 1;  // the bits below the first "<"
      if (a & antes) referencia = true;
      return i + static_cast<size_t>(std::countr_zero(m));
    }
    if (a) referencia = true;
  }
#endif
  for (; i < n; ++i) {
    if (d[i] == '<') return i;
    if (d[i] == '&') referencia = true;
  }
  return std::string_view::npos;
}

/// The collector's single pass over the document, calling `cada_linha` with
/// each row (its views valid during the call only).
template <typename Cada>
void percorrer(std::string_view s, Cada&& cada_linha) {
  Coletor<Cada> col(cada_linha);
  size_t i = 0, n = s.size();
  while (i < n) {
    bool referencia = false;
    size_t lt = proximo_lt(s, i, referencia);
    size_t fim = lt == std::string_view::npos ? n : lt;
    if (fim > i) col.texto(s.substr(i, fim - i), !referencia);
    if (lt == std::string_view::npos) break;
    i = lt;
    // The bare cell tags that fill a report's tables, read as the general
    // road below would read them.
    if (i + 4 < n && (s[i + 1] | 32) == 't' && ((s[i + 2] | 32) == 'd' || (s[i + 2] | 32) == 'h') && s[i + 3] == '>') {
      col.abre_celula();
      i += 4;
      continue;
    }
    if (i + 5 < n && s[i + 1] == '/' && (s[i + 2] | 32) == 't' && ((s[i + 3] | 32) == 'd' || (s[i + 3] | 32) == 'h') &&
        s[i + 4] == '>') {
      col.fecha_celula();
      i += 5;
      continue;
    }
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

}  // namespace

std::string _decodificar_referencias(std::string_view texto) {
  std::string out;
  out.reserve(texto.size());
  anexar_texto(out, texto);
  return out;
}

void _percorrer_linhas(std::string_view s, const std::function<void(LinhaHtml)>& cada_linha) {
  percorrer(s, cada_linha);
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
    if ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF)) return decodificar_testador(bytes);
  }
  if (utf8_valido(bytes)) return bytes;
  return utf8_substituindo(bytes);
}

std::string _texto(const fs::path& caminho) {
  // Decoded as it is read: the raw bytes (twice the text for UTF-16) are never
  // whole in memory.
  std::uint64_t tamanho = 0;
  std::optional<DecodificadorTestador> d;
  plataforma::ler_arquivo_em_partes(
      caminho,
      [&](std::string_view parte) {
        if (!d) d.emplace(tamanho);
        d->parte(parte);
      },
      &tamanho);
  if (!d) d.emplace();
  return d->terminar();
}

void _input(Json& dest, std::string_view texto) {
  size_t eq = texto.find('=');
  if (eq == std::string_view::npos) return;
  dest[std::string(aparado(texto.substr(0, eq)))] = std::string(aparado(texto.substr(eq + 1)));
}

bool _data_hora(std::string_view s) {
  if (s.size() != 16 && s.size() != 19) return false;
  auto d = [&](size_t i) { return static_cast<unsigned char>(s[i] - '0') <= 9; };
  auto dd = [&](size_t i) { return d(i) && d(i + 1); };
  if (!(dd(0) && dd(2) && s[4] == '.' && dd(5) && s[7] == '.' && dd(8) && s[10] == ' ' && dd(11) && s[13] == ':' &&
        dd(14)))
    return false;
  return s.size() == 16 || (s[16] == ':' && dd(17));
}

DataHora _ler_hora(std::string_view s) {
  if (!_data_hora(s)) throw ErroValor("data e hora invalida no relatorio: " + trecho(s));
  auto dois = [&](size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); };
  int ano = dois(0) * 100 + dois(2);
  auto t = DataHora::de(ano, dois(5), dois(8), dois(11), dois(14), s.size() == 19 ? dois(17) : 0);
  if (!t) throw ErroValor("data e hora invalida no relatorio: " + trecho(s));
  return *t;
}

namespace {

/// The tester's usual number in one pass: an optional minus, at most 15
/// digits (in groups that spaces may separate, when `espacos`) with an
/// optional point among them, nothing else. Absent for any other text. The digits make an integer
/// below 2^53 and the power of ten below 10^16, both exact doubles, so their
/// one correctly rounded quotient is the very double the standard reading
/// gives.
std::optional<double> decimal_curto(std::string_view s, bool espacos) {
  static constexpr double POT10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  std::uint64_t m = 0;
  int digitos = 0, decimais = 0;
  bool negativo = false;
  const size_t n = s.size();
  size_t i = 0;
  if (i < n && s[i] == '-') {
    negativo = true;
    ++i;
  }
  unsigned d = 0;
  for (; i < n && (d = static_cast<unsigned char>(s[i] - '0')) <= 9; ++i, ++digitos) m = m * 10 + d;
  if (i < n && s[i] == '.') {
    for (++i; i < n && (d = static_cast<unsigned char>(s[i] - '0')) <= 9; ++i, ++decimais) m = m * 10 + d;
  }
  if (i != n) {
    // Spaces between the digit groups ("100 000.00"): read again, skipping them.
    if (!espacos || s.find(' ') == std::string_view::npos) return std::nullopt;
    m = 0;
    digitos = decimais = 0;
    negativo = false;
    bool ponto = false, algum = false;
    for (char c : s) {
      d = static_cast<unsigned char>(c - '0');
      if (d <= 9) {
        if (++digitos > 15) return std::nullopt;
        m = m * 10 + d;
        decimais += ponto;
        algum = true;
      } else if (c == '.' && !ponto) {
        ponto = true;
      } else if (c == '-' && !negativo && !algum && !ponto) {
        negativo = true;
      } else if (c != ' ') {
        return std::nullopt;
      }
    }
    digitos -= decimais;
  }
  if (digitos + decimais == 0 || digitos + decimais > 15) return std::nullopt;
  double v = static_cast<double>(m);
  if (decimais) v /= POT10[decimais];
  return negativo ? -v : v;
}

}  // namespace

double numero(std::string_view s) {
  // The tester's usual form in one pass: an optional minus, digits (in groups
  // that spaces may separate), an optional point and digits. Anything else,
  // and whatever the standard reading refuses or cannot hold, takes the full
  // road below.
  if (auto v = decimal_curto(s, true)) return *v;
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

double Relatorio::deposito() const {
  for (const Negocio& n : negocios)
    if (n.tipo == "balance") return n.lucro;
  return 0.0;
}

// ---------------------------------------------------------------------------
// The .htm report.

namespace {

/// The fewest bytes of text a deal row can take: "<tr>", thirteen cells of
/// "<td>" and "</td>", the 16 characters of its time (no reference gives a
/// digit, point, colon or space in fewer bytes than it stands for) and
/// "</tr>". The deal list is sized once from it: the pages of the part never
/// filled are never touched, so they take no memory.
constexpr size_t MIN_BYTES_NEGOCIO = 4 + 13 * (4 + 5) + 16 + 5;

void negocio_de(LinhaHtml c, Negocio& n) {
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
}

Relatorio relatorio_do_texto(std::string_view texto) {
  Cabecalho cab;
  Relatorio rel;
  rel.negocios.reserve(texto.size() / MIN_BYTES_NEGOCIO + 1);
  std::optional<std::string> ultimo;  // the last header key
  size_t indice = 0;
  percorrer(texto, [&](LinhaHtml c) {
    // The server line is the second row's first cell, when it names a build.
    if (indice++ == 1 && !c.empty() && c[0].find("(Build") != std::string_view::npos) cab.servidor(std::string(c[0]));
    if (rel.negocios.empty() && c.size() >= 2) {
      std::string_view a = c[0];
      if (!a.empty() && a.back() == ':') {
        ultimo = rotulo(a);
        if (rotulo_de_inputs(*ultimo))
          cab.input(c[1]);
        else
          cab.entrada(*ultimo, std::string(c[1]));
      } else if (a.empty() && ultimo && rotulo_de_inputs(*ultimo)) {
        cab.input(c[1]);
      }
    }
    if (c.size() >= 13 && _data_hora(c[0])) negocio_de(c, rel.negocios.emplace_back());
  });
  rel.configuracao = cab.montar();
  return rel;
}

}  // namespace

Relatorio ler_relatorio_bytes(std::string bytes) {
  std::string texto = _texto_bytes(std::move(bytes));
  bytes = std::string();
  return relatorio_do_texto(texto);
}

Relatorio ler_relatorio(const fs::path& caminho) { return relatorio_do_texto(_texto(caminho)); }

Relatorio ler_qualquer(const fs::path& caminho) {
  if (termina_sem_caixa(caminho.string(), ".xlsx")) return ler_relatorio_xlsx(caminho);
  return ler_relatorio(caminho);
}

std::optional<std::int64_t> build_mt5(const Relatorio& rel) {
  static const Regex BUILD("Build ([0-9]+)");
  std::string servidor;
  auto it = rel.configuracao.find("Servidor");
  if (it != rel.configuracao.end() && it->is_string()) servidor = it->get<std::string>();
  auto m = BUILD.procurar(servidor);
  if (!m) return std::nullopt;
  return ler_inteiro(m->grupo(1));
}

double swap_total(const Relatorio& rel) {
  std::vector<double> swaps;
  for (const Negocio& n : rel.negocios)
    if (n.tipo == "buy" || n.tipo == "sell") swaps.push_back(n.swap);
  return soma_exata(swaps);
}

// ---------------------------------------------------------------------------
// Trade list.

namespace {

struct Aberto {
  DataHora hora;
  const char* lado;
  double volume;
  double preco;
  double custo;
};

template <size_t N>
bool contem(const std::array<std::string_view, N>& palavras, std::string_view p) {
  return std::find(palavras.begin(), palavras.end(), p) != palavras.end();
}

}  // namespace

std::vector<Trade> trades(const Relatorio& rel) {
  constexpr double TOL = 1e-9;
  std::vector<Trade> lista;
  std::unordered_map<std::string_view, std::deque<Aberto>> abertos;
  for (const Negocio& d : rel.negocios) {
    if (d.tipo != "buy" && d.tipo != "sell") continue;
    auto it = abertos.find(d.simbolo);
    bool sem_aberto = it == abertos.end() || it->second.empty();
    bool entrada =
        contem(PALAVRAS_ENTRADA, d.direcao) || (!contem(PALAVRAS_SAIDA, d.direcao) && d.lucro == 0 && sem_aberto);
    if (entrada) {
      if (it == abertos.end()) it = abertos.emplace(d.simbolo, std::deque<Aberto>{}).first;
      it->second.push_back(
          Aberto{d.hora, d.tipo == "buy" ? "compra" : "venda", d.volume, d.preco, d.comissao + d.swap});
      continue;
    }
    Trade t;
    t.saida = d.hora;
    t.volume = d.volume;
    t.preco_saida = d.preco;
    t.motivo = d.comentario;
    if (sem_aberto) {
      t.entrada = d.hora;
      t.lado = "?";
      t.preco_entrada = d.preco;
    } else {
      const Aberto& velho = it->second.front();
      t.entrada = velho.hora;
      t.lado = velho.lado;
      t.preco_entrada = velho.preco;
    }
    double resta = d.volume;
    double custo_ent = 0.0;
    if (!sem_aberto) {
      auto& fila = it->second;
      while (resta > TOL && !fila.empty()) {
        Aberto& e = fila.front();
        double usa = std::min(resta, e.volume);
        double parte = e.volume != 0 ? e.custo * (usa / e.volume) : 0.0;
        custo_ent += parte;
        e.custo -= parte;
        e.volume -= usa;
        resta -= usa;
        if (e.volume <= TOL) fila.pop_front();
      }
    }
    t.resultado = d.lucro + d.comissao + d.swap + custo_ent;
    lista.push_back(std::move(t));
  }
  return lista;
}

// ---------------------------------------------------------------------------
// The optimization sheet.

Json TabelaPasses::linha(size_t i) const {
  Json l = Json::object();
  for (const ColunaPasses& c : colunas) l[c.nome] = c.valores.at(i);
  return l;
}

ColunaPasses _num_col(std::string nome, const std::vector<std::string_view>& textos) {
  ColunaPasses col;
  col.nome = std::move(nome);
  col.valores.reserve(textos.size());
  bool inteiros = true;
  for (std::string_view t : textos) {
    if (!ler_inteiro(t)) {
      inteiros = false;
      break;
    }
  }
  if (inteiros) {
    col.tipo = TipoColuna::inteiro;
    for (std::string_view t : textos) col.valores.emplace_back(*ler_inteiro(t));
    return col;
  }
  bool reais = true;
  for (std::string_view t : textos) {
    auto v = ler_float(t);
    size_t k = 0;
    while (k < t.size() && (t[k] == ' ' || (t[k] >= '\t' && t[k] <= '\r'))) ++k;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
    if (!v || std::isnan(*v) || k >= t.size() || !(e_digito(t[k]) || t[k] == '.')) {
      reais = false;
      break;
    }
    col.valores.emplace_back(*v);
  }
  if (reais) {
    col.tipo = TipoColuna::real;
    return col;
  }
  col.tipo = TipoColuna::texto;
  col.valores.clear();
  for (std::string_view t : textos) col.valores.emplace_back(std::string(t));
  return col;
}

namespace {

/// A plain integer (an optional minus and 1 to 18 digits, so that it fits 64
/// bits, as `ler_inteiro` reads it), with its count of digits; absent for any
/// other text.
std::optional<std::int64_t> inteiro_simples(std::string_view t, size_t& digitos) {
  bool negativo = !t.empty() && t.front() == '-';
  if (negativo) t.remove_prefix(1);
  if (t.empty() || t.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : t) {
    auto d = static_cast<unsigned char>(c - '0');
    if (d > 9) return std::nullopt;
    v = v * 10 + d;
  }
  digitos = t.size();
  return negativo ? -v : v;
}

/// Whether `s` holds `palavra` at `i` (i <= s.size()).
template <size_t N>
bool em(std::string_view s, size_t i, const char (&palavra)[N]) {
  return s.size() - i >= N - 1 && std::memcmp(s.data() + i, palavra, N - 1) == 0;
}

/// The next "<" from `i`, or npos; sixteen bytes at a time where the
/// processor allows.
inline size_t proximo_menor(std::string_view s, size_t i) {
  const size_t n = s.size();
  const char* d = s.data();
#if defined(__SSE2__) || defined(_M_X64)
  const __m128i lt = _mm_set1_epi8('<');
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    if (auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, lt))))
      return i + static_cast<size_t>(std::countr_zero(m));
  }
#endif
  for (; i < n; ++i)
    if (d[i] == '<') return i;
  return std::string_view::npos;
}

/// One column of passes as the rows are read. Plain numbers, as the tester
/// writes them, are typed cell by cell while the cell is at hand: an integer
/// column while every text is a plain integer, then a floating one while
/// every text is a `decimal_curto` (without spaces) — the very columns and
/// values `_num_col` gives for such texts. A column with any other text is
/// left to `_num_col` at the end. The texts are kept too (the sheet's text
/// itself is not), one after the other.
struct ColunaLida {
  enum Estado { inteiros, reais, outra } estado = inteiros;
  bool curtos = true;  ///< every integer so far has at most 15 digits (a `decimal_curto` too)
  std::string textos;            ///< the cells' texts, one after the other
  std::vector<size_t> fins{0};   ///< where each text ends in `textos` (after a leading 0)
  std::vector<Json> valores;

  std::string_view texto(size_t i) const { return std::string_view(textos).substr(fins[i], fins[i + 1] - fins[i]); }

  void celula(std::string_view t) {
    textos.append(t);
    fins.push_back(textos.size());
    if (estado == inteiros) {
      size_t digitos = 0;
      if (auto v = inteiro_simples(t, digitos)) {
        valores.emplace_back(*v);
        curtos = curtos && digitos <= 15;
        return;
      }
      // Not all integers: the earlier texts are read again as decimals.
      estado = reais;
      valores.clear();
      if (!curtos) {
        parar();
        return;
      }
      for (size_t i = 0; i + 2 < fins.size(); ++i) valores.emplace_back(*decimal_curto(texto(i), false));
    }
    if (estado == reais) {
      if (auto v = decimal_curto(t, false))
        valores.emplace_back(*v);
      else
        parar();
    }
  }
  void parar() {
    estado = outra;
    valores = {};
  }
  void reservar(size_t n, size_t bytes) {
    fins.reserve(n + 1);
    textos.reserve(bytes);
    if (estado != outra) valores.reserve(n);
  }
  ColunaPasses montar(std::string nome) {
    if (estado == outra) {
      std::vector<std::string_view> vistas(fins.size() - 1);
      for (size_t i = 0; i < vistas.size(); ++i) vistas[i] = texto(i);
      return _num_col(std::move(nome), vistas);
    }
    ColunaPasses c;
    c.nome = std::move(nome);
    c.tipo = estado == inteiros ? TipoColuna::inteiro : TipoColuna::real;
    c.valores = std::move(valores);
    return c;
  }
};

/// What the reading of one row found.
enum class Linha { completa, espera, sem_fim };

/// One row of the sheet from its "<Row>" at `a`, in one pass "<" by "<" up to
/// its first "</Row>" (at `b`): the cells are the texts between each
/// "<Data ...>" and the next "</Data>"; the first "<Data" whose ">" or
/// "</Data>" is not met before the row's end ends the cells (the rest of the
/// row is only searched for its end). `espera` when the text read so far
/// ends before that can be told (never at the text's `fim`); `sem_fim` when
/// the row never ends.
Linha ler_linha(std::string_view s, size_t a, bool fim, std::vector<std::string_view>& celulas, size_t& b) {
  celulas.clear();
  auto falta = [&](size_t ate) { return ate > s.size() && !fim; };
  size_t p = a + 5;
  while (true) {
    size_t lt = proximo_menor(s, p);
    if (lt == std::string_view::npos) return fim ? Linha::sem_fim : Linha::espera;
    if (falta(lt + 6)) return Linha::espera;
    if (em(s, lt, "</Row>")) {
      b = lt;
      return Linha::completa;
    }
    p = lt + 1;
    if (!em(s, lt, "<Data")) continue;
    size_t gt = s.find('>', lt + 5);
    if (gt == std::string_view::npos) {
      if (!fim) return Linha::espera;
      continue;  // nor any "</Row>" after it
    }
    if (gt >= lt + 10 && em(s, gt - 5, "</Row>")) {  // the ">" is the row's end
      b = gt - 5;
      return Linha::completa;
    }
    size_t f = gt + 1;
    while (true) {
      f = proximo_menor(s, f);
      if (f == std::string_view::npos) return fim ? Linha::sem_fim : Linha::espera;
      if (falta(f + 7)) return Linha::espera;
      if (em(s, f, "</Data>")) break;
      if (em(s, f, "</Row>")) {
        b = f;
        return Linha::completa;
      }
      ++f;
    }
    celulas.push_back(s.substr(gt + 1, f - gt - 1));
    p = f + 7;
  }
}

/// The optimization sheet read as its text arrives, in parts of any size:
/// whole rows are read and dropped from the text as soon as they are there,
/// so that the sheet's text is never whole in memory.
class LeitorPasses {
 public:
  /// `tamanho`: the file's size in bytes (0 when unknown), to size the
  /// columns once the first rows show their pace.
  explicit LeitorPasses(std::uint64_t tamanho) : tamanho_(tamanho) {}

  /// More text; `lidos` is how many bytes of the file have been read so far.
  void parte(std::string_view texto, std::uint64_t lidos) {
    if (acabou_) return;
    if (pos_ > 0) {
      janela_.erase(0, pos_);
      pos_ = 0;
    }
    janela_.append(texto);
    // A row cut by the end is read again only once the text waiting has
    // doubled, so that a very long row costs no more than a few readings.
    if (janela_.size() < espera_) return;
    espera_ = 0;
    avancar(false);
    if (!reservado_ && passes_ >= AMOSTRA && tamanho_ > lidos && lidos > 0) {
      reservado_ = true;
      const double fator = static_cast<double>(tamanho_) / static_cast<double>(lidos) * 1.125;
      for (ColunaLida& c : colunas_)
        c.reservar(static_cast<size_t>(static_cast<double>(c.fins.size()) * fator),
                   static_cast<size_t>(static_cast<double>(c.textos.size()) * fator));
    }
  }

  TabelaPasses terminar() {
    if (!acabou_) avancar(true);
    TabelaPasses tab;
    tab.colunas.reserve(cabecalho_.size());
    for (size_t j = 0; j < cabecalho_.size(); ++j) {
      tab.colunas.push_back(colunas_[j].montar(std::move(cabecalho_[j])));
      colunas_[j] = {};
    }
    return tab;
  }

 private:
  static constexpr size_t AMOSTRA = 64;

  void avancar(bool fim) {
    while (true) {
      std::string_view s = janela_;
      size_t a = s.find("<Row>", pos_);
      if (a == std::string_view::npos) {
        // A "<Row>" cut by the end is looked for again with what follows.
        if (!fim) pos_ = std::max(pos_, s.size() >= 4 ? s.size() - 4 : 0);
        return;
      }
      size_t b = 0;
      Linha l = ler_linha(s, a, fim, celulas_, b);
      if (l == Linha::espera) {
        pos_ = a;
        espera_ = 2 * (s.size() - a);
        return;
      }
      if (l == Linha::sem_fim) {  // a row that never ends is dropped with the rest
        acabou_ = true;
        return;
      }
      pos_ = b + 6;
      if (!tem_cabecalho_) {
        tem_cabecalho_ = true;
        for (std::string_view c : celulas_) cabecalho_.emplace_back(c);
        colunas_.resize(cabecalho_.size());
      } else if (celulas_.size() == cabecalho_.size()) {
        for (size_t j = 0; j < celulas_.size(); ++j) colunas_[j].celula(celulas_[j]);
        ++passes_;
      }
    }
  }

  std::uint64_t tamanho_;
  std::string janela_;  ///< the text not yet read as rows
  size_t pos_ = 0;      ///< where the search for the next "<Row>" resumes in `janela_`
  size_t espera_ = 0;   ///< read again only once `janela_` holds this much
  bool acabou_ = false;
  bool tem_cabecalho_ = false;
  bool reservado_ = false;
  size_t passes_ = 0;
  std::vector<std::string> cabecalho_;
  std::vector<ColunaLida> colunas_;
  std::vector<std::string_view> celulas_;
};

}  // namespace

TabelaPasses ler_otimizacao_bytes(std::string bytes) {
  const std::uint64_t tamanho = bytes.size();
  const std::string texto = _texto_bytes(std::move(bytes));
  LeitorPasses leitor(tamanho);
  leitor.parte(texto, tamanho);
  return leitor.terminar();
}

TabelaPasses ler_otimizacao(const fs::path& caminho) {
  // Decoded and read as rows as it is read: neither the file nor its text is
  // ever whole in memory.
  std::uint64_t tamanho = 0, lidos = 0;
  std::optional<DecodificadorTestador> d;
  std::optional<LeitorPasses> leitor;
  std::string pedaco;
  plataforma::ler_arquivo_em_partes(
      caminho,
      [&](std::string_view parte) {
        if (!d) {
          d.emplace(0);
          leitor.emplace(tamanho);
        }
        d->parte(parte);
        lidos += parte.size();
        pedaco.clear();
        d->retirar(pedaco);
        leitor->parte(pedaco, lidos);
      },
      &tamanho);
  if (!d) {
    d.emplace(0);
    leitor.emplace(0);
  }
  leitor->parte(d->terminar(), lidos);
  return leitor->terminar();
}

// ---------------------------------------------------------------------------
// The .xlsx workbook.

namespace {

const char* const NAO_PLANILHA = "o arquivo nao e uma planilha .xlsx valida";

/// One cell value as the workbook stores it.
struct Valor {
  enum Tipo { ausente, texto, numero, booleano, data } tipo = ausente;
  /// The value written as text (for every kind but absent; for a number only
  /// once `texto_de` asks for it).
  std::string txt;
  const std::string* compartilhado = nullptr;  ///< a shared string's text, instead of `txt`
  double num = 0;                              ///< a number: its value
  std::int64_t inteiro = 0;                    ///< a number stored as an integer: that integer
  bool e_inteiro = false;                      ///< a number: stored as an integer (no point, no exponent)
  bool txt_pronto = false;                     ///< a number: `txt` is written

  void limpar() {
    tipo = ausente;
    txt.clear();
    compartilhado = nullptr;
    txt_pronto = false;
  }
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

  /// One entry, unpacked as it is read: `ler` hands out its bytes in order and
  /// refuses to go past the bounds, counting what it read against the total.
  class Entrada {
   public:
    Entrada(Zip& zip, zip_file_t* f, std::string nome) : zip_(zip), f_(f, zip_fclose), nome_(std::move(nome)) {}

    /// Up to `max` more bytes into `destino`; 0 at the end. Raises ErroValor
    /// for a corrupt entry or one that unpacks past the bounds.
    size_t ler(char* destino, size_t max) {
      if (fim_) return 0;
      zip_int64_t n = zip_fread(f_.get(), destino, max);
      if (n < 0) throw ErroValor(std::string(NAO_PLANILHA) + " (entrada corrompida: " + nome_ + ")");
      if (n == 0) {
        fim_ = true;
        zip_.total_ += lidos_;
        return 0;
      }
      lidos_ += static_cast<std::uint64_t>(n);
      if (lidos_ > zip_.max_entrada_ || zip_.total_ + lidos_ > zip_.max_total_) throw ErroValor(excesso(nome_));
      return static_cast<size_t>(n);
    }
    /// Reads and drops whatever is left (so that the bounds are still checked).
    void esgotar() {
      char buf[1 << 16];
      while (ler(buf, sizeof buf) > 0) {
      }
    }
    const std::string& nome() const { return nome_; }

   private:
    Zip& zip_;
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f_;
    std::string nome_;
    std::uint64_t lidos_ = 0;
    bool fim_ = false;
  };

  /// The entry named `nome`, or absent when there is none. Refuses an entry
  /// that declares more than the bounds.
  std::optional<Entrada> abrir(const std::string& nome) {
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
    tamanho_ = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    return std::optional<Entrada>(std::in_place, *this, f, nome);
  }

  /// The whole unpacked content of an entry, or absent when there is none.
  std::optional<std::string> ler(const std::string& nome) {
    auto e = abrir(nome);
    if (!e) return std::nullopt;
    std::string out;
    out.reserve(static_cast<size_t>(std::min<std::uint64_t>(tamanho_, max_entrada_)));
    char buf[1 << 16];
    while (size_t n = e->ler(buf, sizeof buf)) out.append(buf, n);
    return out;
  }

 private:
  zip_t* zip_ = nullptr;
  std::uint64_t max_entrada_;
  std::uint64_t max_total_;
  std::uint64_t total_ = 0;
  std::uint64_t tamanho_ = 0;  ///< the declared size of the entry last opened (0 when none)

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
inline std::string_view local(std::string_view n) {
  for (size_t p = 0; p < n.size(); ++p)
    if (n[p] == ':') return std::string_view(n.data() + p + 1, n.size() - p - 1);
  return n;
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

/// Column index of a cell reference ("D5" -> 3), or -1 when it has none.
long coluna_de(std::string_view ref) {
  long c = 0;
  size_t i = 0;
  for (; i < ref.size() && ref[i] && letra(ref[i]); ++i) {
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

// ---------------------------------------------------------------------------
// The large parts (the sheet and its shared strings) are read as a stream of
// XML events while they are unpacked, so that neither the unpacked text nor a
// tree of it is ever whole in memory. The events are those of the tree the
// small parts are parsed into (pugixml with its default options, white space
// kept only as an element's sole child): the same elements, attributes and
// texts, entities and line ends decoded alike; what that parser refuses as
// malformed is refused here too.

/// A malformed XML part; the caller names the part.
struct XmlInvalido {};

/// One attribute of a start tag: its name and its decoded value (views valid
/// during the event only).
struct AtributoXml {
  std::string_view nome;
  std::string_view valor;
};

/// Character classes of the XML parser: 1 blank, 2 may start a name, 4 may
/// continue one (bytes from 0x80 up are name characters).
constexpr std::array<unsigned char, 256> CLASSES_XML = [] {
  std::array<unsigned char, 256> t{};
  for (int c : {' ', '\t', '\n', '\r'}) t[static_cast<size_t>(c)] = 1;
  for (int c = 0; c < 256; ++c) {
    bool inicio = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (inicio) t[static_cast<size_t>(c)] |= 2 | 4;
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') t[static_cast<size_t>(c)] |= 4;
  }
  return t;
}();
inline bool branco_xml(char c) { return CLASSES_XML[static_cast<unsigned char>(c)] & 1; }
inline bool inicio_de_nome(char c) { return CLASSES_XML[static_cast<unsigned char>(c)] & 2; }
inline bool parte_de_nome(char c) { return CLASSES_XML[static_cast<unsigned char>(c)] & 4; }

/// Whether two short texts are equal (names, compared byte by byte).
inline bool iguais(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

/// The number at the start of a text as C's strtol reads it in base 10:
/// leading blanks, a sign, the digits; 0 without digits, the long limits
/// past them.
long strtol_de(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r'))) ++i;
  bool negativo = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negativo = t[i++] == '-';
  unsigned long v = 0;
  const unsigned long limite = negativo ? static_cast<unsigned long>(std::numeric_limits<long>::max()) + 1
                                        : static_cast<unsigned long>(std::numeric_limits<long>::max());
  bool excedeu = false;
  for (; i < t.size() && e_digito(t[i]); ++i) {
    auto d = static_cast<unsigned long>(t[i] - '0');
    if (v > (limite - d) / 10) excedeu = true;
    if (!excedeu) v = v * 10 + d;
  }
  if (excedeu) return negativo ? std::numeric_limits<long>::min() : std::numeric_limits<long>::max();
  return negativo ? static_cast<long>(0 - v) : static_cast<long>(v);
}

/// Appends the code point as the XML parser writes a character reference (the
/// plain UTF-8 form, without limits).
void anexar_referencia(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(static_cast<unsigned char>(0xF0 | (c >> 18)));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

/// The entity or character reference at s[i] == '&': its text appended to
/// `out` and the position after it; or, when there is none, the characters
/// read so far appended as they stand and the position of the first one that
/// does not fit (as the XML parser leaves them).
size_t entidade_xml(std::string_view s, size_t i, std::string& out) {
  const size_t n = s.size();
  auto em_i = [&](size_t k) { return k < n ? s[k] : '\0'; };
  size_t j = i + 1;
  auto literal = [&](size_t ate) {
    out.append(s.data() + i, ate - i);
    return ate;
  };
  auto palavra = [&](std::string_view resto, char valor) {
    for (char c : resto) {
      if (em_i(j) != c) return literal(j);
      ++j;
    }
    out += valor;
    return j;
  };
  switch (em_i(j)) {
    case '#': {
      std::uint32_t c = 0;
      if (em_i(j + 1) == 'x') {
        j += 2;
        if (em_i(j) == ';') return literal(j);
        for (;; ++j) {
          char ch = em_i(j);
          if (static_cast<unsigned>(ch - '0') <= 9)
            c = 16 * c + static_cast<std::uint32_t>(ch - '0');
          else if (static_cast<unsigned>((ch | ' ') - 'a') <= 5)
            c = 16 * c + static_cast<std::uint32_t>((ch | ' ') - 'a' + 10);
          else if (ch == ';')
            break;
          else
            return literal(j);
        }
      } else {
        ++j;
        if (em_i(j) == ';') return literal(j);
        for (;; ++j) {
          char ch = em_i(j);
          if (static_cast<unsigned>(ch - '0') <= 9)
            c = 10 * c + static_cast<std::uint32_t>(ch - '0');
          else if (ch == ';')
            break;
          else
            return literal(j);
        }
      }
      anexar_referencia(out, c);
      return j + 1;
    }
    case 'a':
      ++j;
      if (em_i(j) == 'm') {
        ++j;
        return palavra("p;", '&');
      }
      if (em_i(j) == 'p') {
        ++j;
        return palavra("os;", '\'');
      }
      return literal(j);
    case 'g':
      ++j;
      return palavra("t;", '>');
    case 'l':
      ++j;
      return palavra("t;", '<');
    case 'q':
      ++j;
      return palavra("uot;", '"');
    default:
      return literal(j);
  }
}

/// Text as the parser stores it: references decoded; in element text a
/// CR LF or a lone CR becomes LF, in attribute values every white space
/// becomes a blank (CR LF one blank). Cut at a NUL, as the parser's texts are.
void decodificar_xml(std::string_view s, bool atributo, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '&') {
      i = entidade_xml(s, i, out);
    } else if (c == '\r') {
      out += atributo ? ' ' : '\n';
      i += i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    } else {
      out += atributo && (c == '\n' || c == '\t') ? ' ' : c;
      ++i;
    }
  }
  size_t nul = out.find('\0');
  if (nul != std::string::npos) out.resize(nul);
}

/// `decodificar_xml` where there is something to decode; else the text itself.
inline std::string_view texto_xml(std::string_view s, bool atributo, std::string& buffer) {
  bool simples = true;
  for (char c : s) {
    // '&', CR, NUL and, in attributes, LF and tab: all below '\'' but the
    // blank and the rest of the printable range.
    if (static_cast<unsigned char>(c) <= '&' && c != ' ' &&
        (c == '&' || c == '\r' || c == '\0' || (atributo && (c == '\n' || c == '\t')))) {
      simples = false;
      break;
    }
  }
  if (simples) return s;
  decodificar_xml(s, atributo, buffer);
  return buffer;
}

/// Reads one XML part from `ler` (which fills a buffer and returns 0 at the
/// end) and calls `h.inicio(nome, atributos)`, `h.fim()` and `h.texto(t)` for
/// element starts, element ends and the text nodes (kept text and CDATA
/// sections) in document order. Raises XmlInvalido for a malformed part;
/// what `ler` and `h` raise passes through.
template <class Ler, class H>
void percorrer_xml(Ler&& ler, H& h) {
  std::string buf;
  size_t p = 0;
  bool fim = false;
  // More input: what was read goes, the rest is kept and at least as much
  // again is added, so that a token cut by the end is read again only a few
  // times however long it is.
  auto mais = [&]() {
    if (fim) return false;
    buf.erase(0, p);
    p = 0;
    const size_t antes = buf.size(), quero = std::max<size_t>(1 << 16, antes);
    buf.resize(antes + quero);
    size_t lidos = 0;
    while (lidos < quero) {
      size_t n = ler(buf.data() + antes + lidos, quero - lidos);
      if (n == 0) {
        fim = true;
        break;
      }
      lidos += n;
    }
    buf.resize(antes + lidos);
    return lidos > 0;
  };
  // The open elements' names, one after the other in `pilha` (`inicios`
  // where each starts), and whether each has a child node yet.
  std::string pilha;
  std::vector<size_t> inicios;
  std::vector<char> com_filho;
  size_t abertos = 0, topo_pilha = 0;
  std::vector<AtributoXml> atributos;
  std::vector<std::string> valores;  // decoded attribute values
  std::string texto;
  bool algum_elemento = false;

  // Each token is read whole from `p`; INCOMPLETO asks for more input and
  // the token is read again.
  enum { PRONTO, INCOMPLETO };
  auto token = [&]() -> int {
    std::string_view s(buf);
    const size_t n = s.size();
    if (s[p] != '<') {
      size_t lt = proximo_menor(s, p);
      if (lt == std::string_view::npos) {
        if (!fim) return INCOMPLETO;
        lt = n;
      } else if (lt + 1 >= n && !fim) {
        return INCOMPLETO;  // whether "</" follows decides on white space
      }
      if (abertos > 0) {
        std::string_view t(s.data() + p, lt - p);
        bool so_brancos = branco_xml(t.front()) && std::all_of(t.begin(), t.end(), branco_xml);
        bool guardar = !so_brancos || (lt + 1 < n && s[lt + 1] == '/' && !com_filho[abertos - 1]);
        if (guardar) {
          com_filho[abertos - 1] = 1;
          h.texto(texto_xml(t, false, texto));
        }
      }
      p = lt;
      return PRONTO;
    }
    if (p + 1 >= n) {
      if (!fim) return INCOMPLETO;
      throw XmlInvalido{};
    }
    const char c = s[p + 1];
    auto fora = [&](size_t k) {  // position k lies past the input read so far
      if (k < n) return false;
      if (fim) throw XmlInvalido{};
      return true;
    };
    if (inicio_de_nome(c)) {
      size_t j = p + 1;
      while (j < n && parte_de_nome(s[j])) ++j;
      if (fora(j)) return INCOMPLETO;
      std::string_view nome(s.data() + p + 1, j - p - 1);
      atributos.clear();
      size_t usados = 0;
      bool vazio = false;
      if (s[j] == '/') {
        if (fora(j + 1)) return INCOMPLETO;
        if (s[j + 1] != '>') throw XmlInvalido{};
        vazio = true;
        j += 2;
      } else if (s[j] == '>') {
        ++j;
      } else if (branco_xml(s[j])) {
        while (true) {
          while (j < n && branco_xml(s[j])) ++j;
          if (fora(j)) return INCOMPLETO;
          if (inicio_de_nome(s[j])) {
            size_t a = j;
            while (j < n && parte_de_nome(s[j])) ++j;
            if (fora(j)) return INCOMPLETO;
            std::string_view nome_atr(s.data() + a, j - a);
            while (j < n && branco_xml(s[j])) ++j;
            if (fora(j)) return INCOMPLETO;
            if (s[j] != '=') throw XmlInvalido{};
            ++j;
            while (j < n && branco_xml(s[j])) ++j;
            if (fora(j)) return INCOMPLETO;
            char aspa = s[j];
            if (aspa != '"' && aspa != '\'') throw XmlInvalido{};
            size_t f = j + 1;
            bool simples = true;  // nothing to decode: no '&', CR, LF, tab or NUL
            for (; f < n && s[f] != aspa; ++f)
              if (static_cast<unsigned char>(s[f]) <= '&' && s[f] != ' ' && s[f] != '"' && s[f] != '!' &&
                  s[f] != '#' && s[f] != '$' && s[f] != '%')
                simples = false;
            if (fora(f)) return INCOMPLETO;
            std::string_view valor(s.data() + j + 1, f - j - 1);
            if (!simples) {
              if (usados == valores.size()) valores.emplace_back();
              decodificar_xml(valor, true, valores[usados]);
              valor = valores[usados++];
            }
            atributos.push_back({nome_atr, valor});
            j = f + 1;
            if (fora(j)) return INCOMPLETO;
            if (inicio_de_nome(s[j])) throw XmlInvalido{};
          } else if (s[j] == '/') {
            if (fora(j + 1)) return INCOMPLETO;
            if (s[j + 1] != '>') throw XmlInvalido{};
            vazio = true;
            j += 2;
            break;
          } else if (s[j] == '>') {
            ++j;
            break;
          } else {
            throw XmlInvalido{};
          }
        }
      } else {
        throw XmlInvalido{};
      }
      if (abertos > 0) com_filho[abertos - 1] = 1;
      algum_elemento = true;
      if (!vazio) {
        if (abertos == inicios.size()) {
          inicios.push_back(0);
          com_filho.push_back(0);
        }
        inicios[abertos] = topo_pilha;
        if (pilha.size() < topo_pilha + nome.size()) pilha.resize(2 * (topo_pilha + nome.size()));
        std::memcpy(pilha.data() + topo_pilha, nome.data(), nome.size());
        topo_pilha += nome.size();
        com_filho[abertos] = 0;
        ++abertos;
      }
      p = j;
      h.inicio(nome, atributos);
      if (vazio) h.fim();
      return PRONTO;
    }
    if (c == '/') {
      if (abertos == 0) throw XmlInvalido{};
      size_t f = p + 2;
      while (f < n && parte_de_nome(s[f])) ++f;
      size_t j = f;
      while (j < n && branco_xml(s[j])) ++j;
      if (fora(j)) return INCOMPLETO;
      const size_t ini = inicios[abertos - 1];
      if (!iguais(std::string_view(s.data() + p + 2, f - p - 2), std::string_view(pilha.data() + ini, topo_pilha - ini)) ||
          s[j] != '>')
        throw XmlInvalido{};
      topo_pilha = ini;
      --abertos;
      p = j + 1;
      h.fim();
      return PRONTO;
    }
    // Markup that is no element: skipped up to its end, CDATA kept as text.
    auto ate = [&](size_t desde, std::string_view fecho) -> size_t {
      size_t f = s.find(fecho, desde);
      if (f != std::string_view::npos) return f;
      if (fim) throw XmlInvalido{};
      return std::string_view::npos;
    };
    if (c == '!') {
      if (fora(p + 3)) return INCOMPLETO;
      if (s[p + 2] == '-') {
        if (s[p + 3] != '-') throw XmlInvalido{};
        size_t f = ate(p + 4, "-->");
        if (f == std::string_view::npos) return INCOMPLETO;
        p = f + 3;
        return PRONTO;
      }
      if (s[p + 2] == '[') {
        if (fora(p + 8)) return INCOMPLETO;
        if (s.substr(p + 3, 6) != "CDATA[") throw XmlInvalido{};
        size_t f = ate(p + 9, "]]>");
        if (f == std::string_view::npos) return INCOMPLETO;
        if (abertos > 0) com_filho[abertos - 1] = 1;
        std::string_view t = s.substr(p + 9, f - p - 9);
        if (t.find('\r') != std::string_view::npos || t.find('\0') != std::string_view::npos) {
          texto.clear();
          for (size_t i = 0; i < t.size(); ++i) {
            if (t[i] == '\r') {
              texto += '\n';
              if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
            } else {
              texto += t[i];
            }
          }
          size_t nul = texto.find('\0');
          if (nul != std::string::npos) texto.resize(nul);
          t = texto;
        }
        p = f + 3;
        if (abertos > 0) h.texto(t);
        return PRONTO;
      }
      if (fora(p + 8)) return INCOMPLETO;
      if (s.substr(p + 2, 7) != "DOCTYPE" || abertos > 0) throw XmlInvalido{};
      // A document type: up to its ">", past quoted texts and a bracketed
      // internal subset.
      int colchetes = 0;
      for (size_t j = p + 9;; ++j) {
        if (fora(j)) return INCOMPLETO;
        char d = s[j];
        if (d == '"' || d == '\'') {
          size_t f = ate(j + 1, std::string_view(&d, 1));
          if (f == std::string_view::npos) return INCOMPLETO;
          j = f;
        } else if (d == '[') {
          ++colchetes;
        } else if (d == ']') {
          --colchetes;
        } else if (d == '>' && colchetes <= 0) {
          p = j + 1;
          return PRONTO;
        }
      }
    }
    if (c == '?') {
      if (fora(p + 2)) return INCOMPLETO;
      if (!inicio_de_nome(s[p + 2])) throw XmlInvalido{};
      size_t f = ate(p + 2, "?>");
      if (f == std::string_view::npos) return INCOMPLETO;
      p = f + 2;
      return PRONTO;
    }
    throw XmlInvalido{};
  };

  while (true) {
    if (p >= buf.size() && !mais()) break;
    if (token() == INCOMPLETO && !mais()) throw XmlInvalido{};
  }
  if (abertos > 0 || !algum_elemento) throw XmlInvalido{};
}

/// Reads the entry through `percorrer_xml` into `h`, and raises ErroValor
/// naming the part when it is malformed. A fault that `h` sets aside
/// (`h.erro`) is raised only once the whole part has proved well formed, and
/// a malformed part is still unpacked to its end, so that the faults come in
/// the order of a reader that unpacks, then parses, then reads the rows.
template <class H>
void ler_parte(Zip::Entrada& e, H& h) {
  // The first bytes say the encoding, as the parser reads them: a UTF-8 mark
  // is dropped; a part in UTF-16 (by its mark, or by a first "<" in either
  // byte order) is unpacked whole and read as UTF-8 (such parts are rare).
  std::string inicio(1 << 16, '\0');
  size_t n = 0;
  while (n < 4) {
    size_t m = e.ler(inicio.data() + n, inicio.size() - n);
    if (m == 0) break;
    n += m;
  }
  inicio.resize(n);
  auto comeca = [&](std::string_view m) { return inicio.compare(0, m.size(), m) == 0; };
  std::optional<bool> utf16_le;
  size_t marca = 0;
  if (comeca("\xEF\xBB\xBF")) {
    marca = 3;
  } else if (comeca("\xFF\xFE") || comeca("\xFE\xFF")) {
    utf16_le = comeca("\xFF\xFE");
    marca = 2;
  } else if (comeca(std::string_view("<\0", 2)) || comeca(std::string_view("\0<", 2))) {
    utf16_le = inicio[0] == '<';
  }
  if (utf16_le) {
    char buf[1 << 16];
    while (size_t m = e.ler(buf, sizeof buf)) inicio.append(buf, m);
    inicio = utf16_substituindo(std::string_view(inicio).substr(marca), *utf16_le);
    marca = 0;
  }
  size_t servidos = marca;
  auto ler = [&](char* destino, size_t max) -> size_t {
    if (servidos < inicio.size()) {
      size_t m = std::min(max, inicio.size() - servidos);
      std::memcpy(destino, inicio.data() + servidos, m);
      servidos += m;
      return m;
    }
    return utf16_le ? 0 : e.ler(destino, max);
  };
  bool invalido = false;
  try {
    percorrer_xml(ler, h);
  } catch (const XmlInvalido&) {
    invalido = true;
  }
  if (invalido) {
    e.esgotar();
    throw ErroValor(std::string(NAO_PLANILHA) + " (XML invalido em " + e.nome() + ")");
  }
  if (h.erro) std::rethrow_exception(h.erro);
}

/// The value of the first attribute whose name without prefix is `nome`.
const std::string_view* atributo_xml(const std::vector<AtributoXml>& atributos, std::string_view nome) {
  for (const AtributoXml& a : atributos)
    if (local(a.nome) == nome) return &a.valor;
  return nullptr;
}

/// The text of a shared or inline string ("si" or "is") from its events:
/// the first text of each "t" child, and of each "r" child the first text of
/// its first "t".
class TextoRico {
 public:
  /// A new string whose element is at depth `profundidade`.
  void comecar(int profundidade) {
    base_ = profundidade;
    texto_.clear();
    t_ = r_ = 0;
  }
  bool ativo() const { return base_ > 0; }
  void inicio(int d, std::string_view nome) {
    std::string_view l = local(nome);
    if (d == base_ + 1) {
      if (iguais(l, "t")) {
        t_ = d;
        com_texto_ = false;
      } else if (iguais(l, "r")) {
        r_ = d;
        r_com_t_ = false;
      }
    } else if (d == base_ + 2 && r_ == base_ + 1 && !r_com_t_ && iguais(l, "t")) {
      r_com_t_ = true;
      t_ = d;
      com_texto_ = false;
    }
  }
  /// A text node whose parent is at depth `d`.
  void texto(int d, std::string_view t) {
    if (t_ != 0 && d == t_ && !com_texto_) {
      texto_ += t;
      com_texto_ = true;
    }
  }
  /// The end of the element at depth `d`; true when it is the string's own.
  bool fim(int d) {
    if (d == t_) t_ = 0;
    if (d == r_) r_ = 0;
    if (d != base_) return false;
    base_ = 0;
    return true;
  }
  std::string& texto() { return texto_; }

 private:
  int base_ = 0;
  int t_ = 0, r_ = 0;
  bool com_texto_ = false, r_com_t_ = false;
  std::string texto_;
};

/// The shared strings: each "si" child of the root element.
struct LeitorTextos {
  explicit LeitorTextos(std::vector<std::string>& s) : saida(s) {}
  std::vector<std::string>& saida;
  std::exception_ptr erro;
  int prof = 0;
  bool na_raiz = false, raiz_vista = false;
  TextoRico rico;

  void inicio(std::string_view nome, const std::vector<AtributoXml>&) {
    ++prof;
    if (prof == 1) {
      na_raiz = !raiz_vista;
      raiz_vista = true;
    } else if (prof == 2 && na_raiz && iguais(local(nome), "si")) {
      rico.comecar(prof);
    } else if (rico.ativo()) {
      rico.inicio(prof, nome);
    }
  }
  void texto(std::string_view t) {
    if (rico.ativo()) rico.texto(prof, t);
  }
  void fim() {
    if (rico.ativo() && rico.fim(prof)) saida.push_back(std::move(rico.texto()));
    if (prof == 1) na_raiz = false;
    --prof;
  }
};

/// The cells A to M of one row (the only columns the report uses).
struct LinhaXlsx {
  std::array<Valor, 13> celulas;
  bool tem_celulas = false;
};

/// The text of a value ("" for an absent one); a number's is written on
/// first asking.
const std::string& texto_de(const Valor& v) {
  if (v.compartilhado) return *v.compartilhado;
  if (v.tipo == Valor::numero && !v.txt_pronto) {
    // As `texto_de_numero` writes it: the integer in full, else the float.
    Valor& m = const_cast<Valor&>(v);
    m.txt = v.e_inteiro ? std::to_string(v.inteiro) : texto_float(v.num);
    m.txt_pronto = true;
  }
  return v.txt;
}

/// A value as a number, as `numero` reads its text.
double num(const Valor& v) {
  if (v.tipo == Valor::ausente) return 0.0;
  // A stored number's text is written so that it reads back to the value;
  // only the words for infinity and not-a-number are refused.
  if (v.tipo == Valor::numero && std::isfinite(v.num)) return v.num;
  return numero(texto_de(v));
}

/// Whether a value counts as given: not absent, not the empty text, not a
/// zero, not false.
bool verdadeiro(const Valor& v) {
  switch (v.tipo) {
    case Valor::ausente:
      return false;
    case Valor::texto:
      return !texto_de(v).empty();
    case Valor::numero:
      return num(v) != 0;
    case Valor::booleano:
      return v.txt == "True";
    case Valor::data:
      return true;
  }
  return false;
}

void negocio_xlsx(const LinhaXlsx& l, Negocio& n) {
  const auto& c = l.celulas;
  n.hora = _ler_hora(texto_de(c[0]));
  n.negocio = texto_de(c[1]);
  n.simbolo = texto_de(c[2]);
  n.tipo = tipo_de(texto_de(c[3]));
  n.direcao = tipo_de(texto_de(c[4]));
  n.volume = num(c[5]);
  n.preco = num(c[6]);
  n.ordem = texto_de(c[7]);
  n.comissao = num(c[8]);
  n.swap = num(c[9]);
  n.lucro = num(c[10]);
  n.saldo = num(c[11]);
  n.comentario = texto_de(c[12]);
}

/// The report from the sheet's events: the rows of the root's first
/// "sheetData" child, their "c" cells, each cell's first "v" (or "is") child.
/// A cell's value is read from the first text of its "v" as soon as it comes.
/// A fault in the rows is set aside in `erro` and ends the reading of rows.
class LeitorFolha {
 public:
  LeitorFolha(const Livro& livro, Relatorio& rel, Cabecalho& cab) : livro_(livro), rel_(rel), cab_(cab) {}

  std::exception_ptr erro;

  void inicio(std::string_view nome, const std::vector<AtributoXml>& atributos) {
    ++prof_;
    if (erro) return;
    switch (prof_) {
      case 1:
        na_raiz_ = !raiz_vista_;
        raiz_vista_ = true;
        return;
      case 2:
        if (na_raiz_ && !dados_vistos_ && iguais(local(nome), "sheetData")) dados_vistos_ = nos_dados_ = true;
        return;
      case 3:
        if (nos_dados_ && iguais(local(nome), "row")) protegido([&] { abrir_linha(atributos); });
        return;
      case 4:
        if (na_linha_ && iguais(local(nome), "c")) abrir_celula(atributos);
        return;
      case 5:
        if (na_celula_) {
          std::string_view l = local(nome);
          if (iguais(l, "v") && !v_visto_) {
            v_visto_ = no_v_ = true;
          } else if (iguais(l, "is") && !is_visto_) {
            is_visto_ = true;
            rico_.comecar(prof_);
          }
        }
        return;
      default:
        if (rico_.ativo()) rico_.inicio(prof_, nome);
    }
  }

  void texto(std::string_view t) {
    if (erro) return;
    if (no_v_ && prof_ == 5) {
      if (!v_lido_) protegido([&] { ler_v(t); });
    } else if (rico_.ativo()) {
      rico_.texto(prof_, t);
    }
  }

  void fim() {
    if (!erro) protegido([&] { fechar(); });
    --prof_;
  }

 private:
  /// The cell types the value depends on.
  enum class Tipo { numero, compartilhado, formula, booleano, erro, data, em_linha };

  template <class F>
  void protegido(F&& f) {
    try {
      f();
    } catch (const ErroValor&) {
      erro = std::current_exception();
    }
  }

  void abrir_linha(const std::vector<AtributoXml>& atributos) {
    na_linha_ = true;
    long n = 0;
    const std::string_view* r = atributo_xml(atributos, "r");
    if (r) n = strtol_de(*r);
    // A row past the last one a sheet can hold is no workbook the tester
    // wrote; counting on from it would also run past the largest number.
    if (n > MAX_LINHAS_XLSX || (n <= 0 && numero_linha_ >= MAX_LINHAS_XLSX))
      throw ErroValor(std::string(NAO_PLANILHA) + " (linha " +
                      (n > 0 ? trecho(*r) : "depois da " + std::to_string(numero_linha_)) +
                      " alem das " + std::to_string(MAX_LINHAS_XLSX) + " linhas de uma folha)");
    numero_linha_ = n > 0 ? n : numero_linha_ + 1;
    for (Valor& v : linha_.celulas) v.limpar();
    linha_.tem_celulas = false;
    col_ = -1;
  }

  void abrir_celula(const std::vector<AtributoXml>& atributos) {
    na_celula_ = true;
    linha_.tem_celulas = true;
    // The first attribute of each name counts, whatever its prefix.
    const std::string_view *ref = nullptr, *t = nullptr, *s = nullptr;
    for (const AtributoXml& a : atributos) {
      std::string_view l = local(a.nome);
      if (l.size() != 1) continue;
      if (l[0] == 'r' && !ref) ref = &a.valor;
      if (l[0] == 't' && !t) t = &a.valor;
      if (l[0] == 's' && !s) s = &a.valor;
    }
    long k = ref ? coluna_de(*ref) : -1;
    col_ = k >= 0 ? k : col_ + 1;
    tipo_ = Tipo::numero;
    if (t) {
      std::string_view v = *t;
      if (iguais(v, "inlineStr"))
        tipo_ = Tipo::em_linha;
      else if (iguais(v, "s"))
        tipo_ = Tipo::compartilhado;
      else if (iguais(v, "str"))
        tipo_ = Tipo::formula;
      else if (iguais(v, "b"))
        tipo_ = Tipo::booleano;
      else if (iguais(v, "e"))
        tipo_ = Tipo::erro;
      else if (iguais(v, "d"))
        tipo_ = Tipo::data;
    }
    estilo_ = s ? strtol_de(*s) : 0;
    v_visto_ = no_v_ = v_lido_ = is_visto_ = false;
    if (col_ < 13) linha_.celulas[static_cast<size_t>(col_)].limpar();
  }

  void fechar() {
    switch (prof_) {
      case 5:
        if (na_celula_) {
          if (no_v_ && !v_lido_) ler_v("");  // a "v" without text
          no_v_ = false;
          rico_.fim(prof_);
        }
        return;
      case 4:
        if (na_celula_) {
          na_celula_ = false;
          if (col_ < 13 && tipo_ == Tipo::em_linha && is_visto_) {
            Valor& v = linha_.celulas[static_cast<size_t>(col_)];
            v.tipo = Valor::texto;
            v.txt = std::move(rico_.texto());
          }
        }
        return;
      case 3:
        if (na_linha_) {
          na_linha_ = false;
          fechar_linha();
        }
        return;
      case 2:
        nos_dados_ = false;
        return;
      case 1:
        na_raiz_ = false;
        return;
      default:
        if (rico_.ativo()) rico_.fim(prof_);
    }
  }

  /// The cell's value from the first text of its first "v" ("" when it has
  /// none); an inline string takes its "is" instead.
  void ler_v(std::string_view bruto) {
    v_lido_ = true;
    if (col_ >= 13 || tipo_ == Tipo::em_linha) return;
    Valor& v = linha_.celulas[static_cast<size_t>(col_)];
    switch (tipo_) {
      case Tipo::compartilhado: {
        size_t digitos = 0;
        auto i = inteiro_simples(bruto, digitos);
        if (!i) i = ler_inteiro(bruto);
        if (!i || *i < 0 || static_cast<std::uint64_t>(*i) >= livro_.compartilhadas.size())
          throw ErroValor(std::string(NAO_PLANILHA) + " (texto compartilhado inexistente)");
        v.tipo = Valor::texto;
        v.compartilhado = &livro_.compartilhadas[static_cast<size_t>(*i)];
        return;
      }
      case Tipo::formula:
      case Tipo::erro:  // an error value ("#N/A") reads as its text
        v.tipo = Valor::texto;
        v.txt.assign(bruto);
        return;
      case Tipo::booleano:
        v.tipo = Valor::booleano;
        v.txt = aparado(bruto) == "1" || aparado(bruto) == "true" ? "True" : "False";
        return;
      case Tipo::data:
        v.tipo = Valor::data;
        v.txt = substituir(aparado(bruto), "T", " ");
        return;
      default:
        break;
    }
    if (!valor_numerico(bruto, v))
      throw ErroValor(std::string(NAO_PLANILHA) + " (numero invalido numa celula: " + trecho(bruto) + ")");
    if (estilo_ >= 0 && static_cast<size_t>(estilo_) < livro_.estilo_data.size() &&
        livro_.estilo_data[static_cast<size_t>(estilo_)]) {
      v.tipo = Valor::data;
      v.txt = texto_de_serial(v.num, livro_.base_1904);
    } else {
      v.tipo = Valor::numero;
    }
  }

  /// A stored number as `texto_de_numero` reads it: an integer when there is
  /// no point and no exponent and it reads as one, else a float.
  static bool valor_numerico(std::string_view t, Valor& v) {
    if (t.find_first_of(".eE") == std::string_view::npos) {
      size_t digitos = 0;
      auto i = inteiro_simples(t, digitos);
      if (!i) i = ler_inteiro(t);
      if (i) {
        v.e_inteiro = true;
        v.inteiro = *i;
        v.num = static_cast<double>(*i);
        return true;
      }
    }
    v.e_inteiro = false;
    if (auto d = decimal_curto(t, false)) {
      v.num = *d;
      return true;
    }
    auto f = ler_float(t);
    if (!f) return false;
    v.num = *f;
    return true;
  }

  void fechar_linha() {
    if (!linha_.tem_celulas) return;
    const Valor& a = linha_.celulas[0];
    const Valor& d = linha_.celulas[3];
    if (numero_linha_ == 2 && verdadeiro(a)) cab_.servidor(texto_de(a));
    if (a.tipo == Valor::texto && texto_de(a) == "Deals") {
      em_negocios_ = true;
      return;
    }
    if (em_negocios_) {
      if (a.tipo == Valor::texto && _data_hora(texto_de(a))) negocio_xlsx(linha_, rel_.negocios.emplace_back());
      return;
    }
    if (a.tipo == Valor::texto && !texto_de(a).empty() && texto_de(a).back() == ':') {
      ultimo_ = rotulo(texto_de(a));
      if (rotulo_de_inputs(*ultimo_))
        cab_.input(texto_de(d));
      else if (d.tipo != Valor::ausente)
        cab_.entrada(*ultimo_, texto_de(d));
    } else if (a.tipo == Valor::ausente) {
      if (ultimo_ && rotulo_de_inputs(*ultimo_) && d.tipo == Valor::texto) cab_.input(texto_de(d));
    } else if (a.tipo == Valor::texto) {
      ultimo_.reset();
    }
  }

  const Livro& livro_;
  Relatorio& rel_;
  Cabecalho& cab_;
  int prof_ = 0;
  bool na_raiz_ = false, raiz_vista_ = false, dados_vistos_ = false, nos_dados_ = false;
  bool na_linha_ = false, na_celula_ = false;
  bool v_visto_ = false, no_v_ = false, v_lido_ = false, is_visto_ = false;
  long numero_linha_ = 0, col_ = -1, estilo_ = 0;
  Tipo tipo_ = Tipo::numero;
  TextoRico rico_;
  LinhaXlsx linha_;
  std::optional<std::string> ultimo_;
  bool em_negocios_ = false;
};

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
  if (auto e = zip.abrir(parte_textos)) {
    LeitorTextos textos(livro.compartilhadas);
    ler_parte(*e, textos);
  }
  livro.estilo_data = estilos_de_data(zip, parte_estilos);

  auto folha = zip.abrir(*parte_folha);
  if (!folha) throw ErroValor(std::string(NAO_PLANILHA) + " (falta a folha " + *parte_folha + ")");
  Cabecalho cab;
  Relatorio relatorio;
  LeitorFolha leitor(livro, relatorio, cab);
  ler_parte(*folha, leitor);
  relatorio.configuracao = cab.montar();
  return relatorio;
}

Relatorio ler_relatorio_xlsx(const fs::path& caminho) {
  std::string bytes = plataforma::ler_arquivo(caminho);
  return ler_relatorio_xlsx_bytes(bytes);
}

}  // namespace quorvex
