// The .htm report: its character references, the lenient tokenizer that
// collects the rows of every table, and the report read from those rows.
#include "quorvex/relatorios/relatorio.hpp"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <deque>

#include "quorvex/nucleo/entidades_html.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/relatorio/interno.hpp"

namespace fs = std::filesystem;

namespace quorvex {

namespace {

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

namespace relatorio_interno {

bool letra(char c) { return (c | 32) >= 'a' && (c | 32) <= 'z'; }

}  // namespace relatorio_interno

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

}  // namespace quorvex
