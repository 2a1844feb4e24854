// The .xlsx workbook saved through the terminal's MCP server: its large
// parts (the sheet and its shared strings) read as a stream of XML events
// while they unpack, and the report read from the sheet's rows.
#include "quorvex/relatorios/relatorio.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/relatorio/interno.hpp"

namespace fs = std::filesystem;

namespace quorvex {

namespace {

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
