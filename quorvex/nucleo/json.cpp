/*
 * Turns `Json` values into text and text back into values, with a recursive writer and a recursive
 * reader that keeps its place in one byte index. A whole value is written through `Escritor` and a
 * text built in pieces through `EscritaJson`; both share the same string escaping, which decodes
 * UTF-8 without checking it, so their callers validate first. Reading checks the encoding before
 * it parses anything. `membros_json` walks the same grammar with the `pular` methods, which have
 * to accept and refuse just what the building methods do. The functions at the end take plain
 * values out of a parsed `Json`.
 */
#include "quorvex/nucleo/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <limits>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex {

namespace {

const char HEX[] = "0123456789abcdef";

// Writes exactly four lowercase hex digits, so `u` must fit 16 bits: higher bits would be dropped.
// Code points above U+FFFF are split into two calls by the caller.
void escapar_u(std::string& out, unsigned u) {
  out += "\\u";
  out += HEX[(u >> 12) & 0xF];
  out += HEX[(u >> 8) & 0xF];
  out += HEX[(u >> 4) & 0xF];
  out += HEX[u & 0xF];
}

// Needs valid UTF-8 in `s`: the decoding below trusts the lead byte for the length and reads that
// many bytes without looking at `n`.
void escrever_texto(std::string& out, std::string_view s, bool so_ascii) {
  out += '"';
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // A run of printable ASCII that needs no escape goes in one piece.
    size_t j = i;
    while (j < n) {
      auto d = static_cast<unsigned char>(s[j]);
      if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') break;
      ++j;
    }
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (!so_ascii) {
        // Continuation bytes have the form 10xxxxxx, so this takes the rest of the character and
        // copies it whole.
        size_t j = i + 1;
        while (j < n && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
        out.append(s.data() + i, j - i);
        i = j;
        continue;
      }
      // Decode one code point (the text was validated before writing).
      size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      char32_t cp = c & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        escapar_u(out, 0xD800 + (cp >> 10));
        escapar_u(out, 0xDC00 + (cp & 0x3FF));
      } else {
        escapar_u(out, cp);
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The run above also stops at 0x7F, which is escaped only in ASCII mode; otherwise it goes
        // out as it is.
        if (c < 0x20 || (c == 0x7F && so_ascii))
          escapar_u(out, c);
        else
          out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
}

// Holds the options by reference, so it must not outlive them. `valor` calls `lista` and `objeto`,
// which call it back one level deeper.
struct Escritor {
  const OpcoesJson& op;
  std::string out;

  void nova_linha(int nivel) {
    out += '\n';
    out.append(static_cast<size_t>(op.recuo * nivel), ' ');
  }

  void valor(const Json& v, int nivel) {
    switch (v.type()) {
      case Json::value_t::null: out += "null"; break;
      case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
      case Json::value_t::number_float: {
        const double d = v.get<double>();
        if (op.estrito && !std::isfinite(d))
          out += std::isnan(d) ? "null" : d > 0 ? "\"inf\"" : "\"-inf\"";
        else
          out += texto_float(d);
        break;
      }
      case Json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        // Has to come before `escrever_texto`, which would read past the end of a text cut in the
        // middle of a character.
        if (!utf8_valido(s)) throw ErroDecodificacao("texto nao esta em UTF-8 valido");
        escrever_texto(out, s, op.so_ascii);
        break;
      }
      case Json::value_t::array: lista(v, nivel); break;
      case Json::value_t::object: objeto(v, nivel); break;
      // What remains are the library's binary and discarded kinds, which have no JSON form.
      default: out += "null"; break;
    }
  }

  // With one element per line the comma stands bare, since a blank after it would trail at the
  // line end. `recuo` therefore wins over `compacto` in both separators.
  const char* separador_itens() const { return op.recuo >= 0 ? "," : (op.compacto ? "," : ", "); }
  const char* separador_chave() const { return op.compacto && op.recuo < 0 ? ":" : ": "; }

  void lista(const Json& v, int nivel) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool primeiro = true;
    for (const auto& e : v) {
      if (!primeiro) out += separador_itens();
      primeiro = false;
      if (op.recuo >= 0) nova_linha(nivel + 1);
      valor(e, nivel + 1);
    }
    // The closing bracket goes back to the level of the line that opened the list. Empty lists
    // returned earlier, so "[]" is never split over two lines.
    if (op.recuo >= 0) nova_linha(nivel);
    out += ']';
  }

  void objeto(const Json& v, int nivel) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    // Sorting pointers leaves `v` untouched and copies no key or value. They stay valid because
    // `v` is not changed while it is written.
    std::vector<std::pair<const std::string*, const Json*>> itens;
    itens.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) itens.emplace_back(&it.key(), &it.value());
    // `std::string` compares bytes as unsigned, and for UTF-8 that order is the same as code-point
    // order.
    if (op.ordenar_chaves)
      std::stable_sort(itens.begin(), itens.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    out += '{';
    bool primeiro = true;
    for (const auto& [k, e] : itens) {
      if (!primeiro) out += separador_itens();
      primeiro = false;
      if (op.recuo >= 0) nova_linha(nivel + 1);
      if (!utf8_valido(*k)) throw ErroDecodificacao("chave nao esta em UTF-8 valido");
      escrever_texto(out, *k, op.so_ascii);
      out += separador_chave();
      valor(*e, nivel + 1);
    }
    if (op.recuo >= 0) nova_linha(nivel);
    out += '}';
  }
};

// Each level of nesting takes a few stack frames in the reader, so this bounds the stack that an
// input can use. The outermost value is level 0; level 2000 is still read and level 2001 fails.
constexpr int PROFUNDIDADE_MAXIMA = 2000;

// `p` is the index of the next unread byte and never passes `t.size()`. Each method starts at its
// first byte and leaves `p` just after what it read.
struct Leitor {
  std::string_view t;
  size_t p = 0;

  [[noreturn]] void falha(const std::string& o_que) const {
    size_t linha = 1, coluna = 1;
    for (size_t i = 0; i < p && i < t.size(); ++i) {
      if (t[i] == '\n') {
        ++linha;
        coluna = 1;
      } else {
        ++coluna;
      }
    }
    throw ErroJSON("JSON invalido: " + o_que + " (linha " + std::to_string(linha) + ", coluna " +
                   std::to_string(coluna) + ")");
  }

  void brancos() {
    while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r')) ++p;
  }

  // Moves only on a full match. It does not look at what follows the word: "nullx" reads as null
  // and the caller then fails on the "x".
  bool consome(std::string_view palavra) {
    if (t.substr(p, palavra.size()) == palavra) {
      p += palavra.size();
      return true;
    }
    return false;
  }

  Json valor(int nivel) {
    if (nivel > PROFUNDIDADE_MAXIMA) falha("aninhamento profundo demais");
    brancos();
    if (p >= t.size()) falha("esperava um valor");
    char c = t[p];
    switch (c) {
      case '{': return objeto(nivel);
      case '[': return lista(nivel);
      case '"': return Json(texto());
      case 't':
        if (consome("true")) return Json(true);
        break;
      case 'f':
        if (consome("false")) return Json(false);
        break;
      case 'n':
        if (consome("null")) return Json(nullptr);
        break;
      case 'N':
        if (consome("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (consome("Infinity")) return Json(std::numeric_limits<double>::infinity());
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return numero();
    }
    // Words that began well but did not match, such as "tru", also end here, with `p` still at
    // their first letter.
    falha("esperava um valor");
  }

  // Takes the longest prefix that is a JSON number and leaves the rest to the caller. "01" reads
  // as 0 with "1" left over, which the caller refuses as extra data or a missing separator.
  Json numero() {
    size_t ini = p;
    if (t[p] == '-') {
      ++p;
      if (consome("Infinity")) return Json(-std::numeric_limits<double>::infinity());
    }
    if (p >= t.size() || !(t[p] >= '0' && t[p] <= '9')) falha("esperava um valor");
    if (t[p] == '0') {
      ++p;
    } else {
      while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
    }
    bool inteiro = true;
    // The point is taken only with a digit after it, so "1." stops before the point.
    if (p + 1 < t.size() && t[p] == '.' && t[p + 1] >= '0' && t[p + 1] <= '9') {
      inteiro = false;
      ++p;
      while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
    }
    if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
      // Looks ahead with `q` so that `p` stays at the "e" when no exponent digits follow, as in
      // "1e+".
      size_t q = p + 1;
      if (q < t.size() && (t[q] == '+' || t[q] == '-')) ++q;
      if (q < t.size() && t[q] >= '0' && t[q] <= '9') {
        inteiro = false;
        p = q;
        while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
      }
    }
    std::string_view s = t.substr(ini, p - ini);
    // Tries the narrowest kind first. 9223372036854775807 stays signed, 9223372036854775808
    // becomes unsigned, and 18446744073709551616 fits neither and falls through to floating.
    if (inteiro) {
      std::int64_t i = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), i);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return Json(i);
      // A negative number has no unsigned form, so one below -(2^63) goes straight to floating.
      if (s.front() != '-') {
        std::uint64_t u = 0;
        auto ru = std::from_chars(s.data(), s.data() + s.size(), u);
        if (ru.ec == std::errc() && ru.ptr == s.data() + s.size()) return Json(u);
      }
    }
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    // `from_chars` reports this both for numbers too large and for numbers too close to zero, and
    // leaves `d` unchanged, so the value has to come from `ler_float`.
    if (r.ec == std::errc::result_out_of_range) {
      auto v = ler_float(s);
      d = v ? *v : 0.0;
    }
    return Json(d);
  }

  // Expects `p` just after the "u". The length is checked once, ahead of the loop, so the four
  // reads stay inside the text.
  unsigned hex4() {
    if (p + 4 > t.size()) falha("escape \\u incompleto");
    unsigned u = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t[p++];
      u <<= 4;
      if (c >= '0' && c <= '9') u |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') u |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') u |= static_cast<unsigned>(c - 'A' + 10);
      else falha("escape \\u invalido");
    }
    return u;
  }

  // Copies plain runs in one piece and stops only at a quote, a backslash or a control byte. Bytes
  // from 0x80 up pass through as they are, since the whole input was checked as UTF-8 before.
  std::string texto() {
    ++p;  // opening quote
    std::string out;
    while (true) {
      size_t ini = p;
      while (p < t.size() && t[p] != '"' && t[p] != '\\' && static_cast<unsigned char>(t[p]) >= 0x20) ++p;
      out.append(t.substr(ini, p - ini));
      if (p >= t.size()) falha("texto sem aspas de fechamento");
      char c = t[p];
      if (c == '"') {
        ++p;
        return out;
      }
      if (c != '\\') falha("caractere de controle dentro de texto");
      ++p;
      if (p >= t.size()) falha("escape incompleto");
      char e = t[p++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned u = hex4();
          if (u >= 0xD800 && u <= 0xDBFF && p + 1 < t.size() && t[p] == '\\' && t[p + 1] == 'u') {
            size_t volta = p;
            p += 2;
            unsigned v = hex4();
            if (v >= 0xDC00 && v <= 0xDFFF) {
              anexar_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
              break;
            }
            p = volta;
          }
          // A lone surrogate has no UTF-8 form: it reads as U+FFFD.
          if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
          anexar_utf8(out, u);
          break;
        }
        default: falha("escape invalido");
      }
    }
  }

  // Walks one value as `valor` reads it, checking it the same way, without
  // building it (texts, lists and mappings allocate nothing).
  void pular(int nivel) {
    if (nivel > PROFUNDIDADE_MAXIMA) falha("aninhamento profundo demais");
    brancos();
    if (p >= t.size()) falha("esperava um valor");
    const char c = t[p];
    if (c == '"') return pular_texto();
    if (c == '-' || (c >= '0' && c <= '9')) return pular_numero();
    if (c != '{' && c != '[') {
      (void)valor(nivel);  // a word: nothing to spare
      return;
    }
    // One loop serves both kinds of container; `c` keeps the opening character and decides whether
    // a key is expected before each value.
    const char fim = c == '{' ? '}' : ']';
    ++p;
    brancos();
    if (p < t.size() && t[p] == fim) {
      ++p;
      return;
    }
    while (true) {
      if (c == '{') {
        brancos();
        if (p >= t.size() || t[p] != '"') falha("esperava uma chave entre aspas");
        pular_texto();
        brancos();
        if (p >= t.size() || t[p] != ':') falha("esperava ':'");
        ++p;
      }
      // Goes one level deeper, as `lista` and `objeto` do, so the depth limit falls at the same
      // place whether a value is skipped or built.
      pular(nivel + 1);
      brancos();
      if (p < t.size() && t[p] == ',') {
        ++p;
        continue;
      }
      if (p < t.size() && t[p] == fim) {
        ++p;
        return;
      }
      falha(c == '{' ? "esperava ',' ou '}'" : "esperava ',' ou ']'");
    }
  }

  // Walks a number as `numero` reads it (its checks, its end), without its
  // value.
  void pular_numero() {
    // These steps mirror `numero`. A change to the accepted forms has to be made in both, or
    // `membros_json` would end a number at a different byte than `ler_json`.
    if (t[p] == '-') {
      ++p;
      if (consome("Infinity")) return;
    }
    if (p >= t.size() || !(t[p] >= '0' && t[p] <= '9')) falha("esperava um valor");
    if (t[p] == '0') {
      ++p;
    } else {
      while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
    }
    if (p + 1 < t.size() && t[p] == '.' && t[p + 1] >= '0' && t[p + 1] <= '9') {
      ++p;
      while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
    }
    if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
      size_t q = p + 1;
      if (q < t.size() && (t[q] == '+' || t[q] == '-')) ++q;
      if (q < t.size() && t[q] >= '0' && t[q] <= '9') {
        p = q;
        while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
      }
    }
  }

  // A key as `texto` reads it: its plain bytes when it holds no escape (no
  // copy), else its decoded text in `espaco`.
  std::string_view chave(std::string& espaco) {
    // Scans with `q` and leaves `p` on the opening quote until the key is known to be plain. The
    // fallback to `texto` can then start over from that quote, and it also raises the errors for
    // control bytes and a missing closing quote.
    const size_t ini = p + 1;
    size_t q = ini;
    while (q < t.size() && t[q] != '"' && t[q] != '\\' && static_cast<unsigned char>(t[q]) >= 0x20) ++q;
    if (q < t.size() && t[q] == '"') {
      p = q + 1;
      return t.substr(ini, q - ini);
    }
    // The view returned here points into `espaco` and lasts only until the next key that needs
    // decoding.
    espaco = texto();
    return espaco;
  }

  void pular_texto() {
    ++p;  // opening quote
    while (true) {
      while (p < t.size() && t[p] != '"' && t[p] != '\\' && static_cast<unsigned char>(t[p]) >= 0x20) ++p;
      if (p >= t.size()) falha("texto sem aspas de fechamento");
      const char c = t[p];
      if (c == '"') {
        ++p;
        return;
      }
      if (c != '\\') falha("caractere de controle dentro de texto");
      ++p;
      if (p >= t.size()) falha("escape incompleto");
      const char e = t[p++];
      if (e == 'u') {
        // Checks the four digits and drops the value. Surrogates need no pairing here, because a
        // lone one is no error in `texto` either.
        hex4();
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        falha("escape invalido");
      }
    }
  }

  Json lista(int nivel) {
    ++p;
    Json v = Json::array();
    brancos();
    if (p < t.size() && t[p] == ']') {
      ++p;
      return v;
    }
    while (true) {
      // After a comma a value is required, so "[1,]" fails here on the "]".
      v.push_back(valor(nivel + 1));
      brancos();
      if (p < t.size() && t[p] == ',') {
        ++p;
        continue;
      }
      if (p < t.size() && t[p] == ']') {
        ++p;
        return v;
      }
      falha("esperava ',' ou ']'");
    }
  }

  Json objeto(int nivel) {
    ++p;
    Json v = Json::object();
    brancos();
    if (p < t.size() && t[p] == '}') {
      ++p;
      return v;
    }
    while (true) {
      brancos();
      // Also refuses a comma before the closing brace, as in {"a":1,}.
      if (p >= t.size() || t[p] != '"') falha("esperava uma chave entre aspas");
      std::string chave = texto();
      brancos();
      if (p >= t.size() || t[p] != ':') falha("esperava ':'");
      ++p;
      // operator[] keeps an existing key where it first stood.
      v[chave] = valor(nivel + 1);
      brancos();
      if (p < t.size() && t[p] == ',') {
        ++p;
        continue;
      }
      if (p < t.size() && t[p] == '}') {
        ++p;
        return v;
      }
      falha("esperava ',' ou '}'");
    }
  }
};

}  // namespace

std::string escrever_json(const Json& valor, const OpcoesJson& opcoes) {
  Escritor e{opcoes, {}};
  e.valor(valor, 0);
  // A member is not moved out by a plain return, so without the move the whole text would be
  // copied.
  return std::move(e.out);
}

void anexar_json(std::string& destino, const Json& valor, const OpcoesJson& opcoes) {
  // Takes over the caller's buffer, so appending does not copy the text already there. `destino`
  // holds its text again only when `devolver` is destroyed, which happens before `e` is, as it was
  // declared later.
  Escritor e{opcoes, std::move(destino)};
  struct Devolver {  // the text goes back to the caller even when the writer raises
    Escritor& e;
    std::string& destino;
    ~Devolver() { destino = std::move(e.out); }
  } devolver{e, destino};
  e.valor(valor, 0);
}

EscritaJson::EscritaJson(std::string& destino, const OpcoesJson& opcoes) : out_(destino), op_(opcoes) {
  if (op_.recuo >= 0) throw ErroArgumento("a escrita aos pedacos so escreve JSON numa linha");
}

// Runs before each value and writes the separator it needs. A value after a key needs none,
// because `chave` already wrote it; nor does a value outside any container; in a list all but the
// first get a comma.
void EscritaJson::antes_do_valor() {
  if (depois_da_chave_) {
    depois_da_chave_ = false;
    return;
  }
  if (primeiro_.empty()) return;
  if (!primeiro_.back()) out_ += op_.compacto ? "," : ", ";
  primeiro_.back() = false;
}

void EscritaJson::abrir_objeto() {
  // Must precede the push: the separator belongs to the enclosing container, whose entry is still
  // on top of `primeiro_`.
  antes_do_valor();
  out_ += '{';
  primeiro_.push_back(true);
}

void EscritaJson::fechar_objeto() {
  out_ += '}';
  primeiro_.pop_back();
}

void EscritaJson::abrir_lista() {
  antes_do_valor();
  out_ += '[';
  primeiro_.push_back(true);
}

void EscritaJson::fechar_lista() {
  out_ += ']';
  primeiro_.pop_back();
}

// Writes the comma for the whole member and sets the flag that keeps its value from adding
// another. Key "a", 1, key "b", 2 inside an object gives {"a": 1, "b": 2}.
void EscritaJson::chave(std::string_view k) {
  if (!primeiro_.empty()) {
    if (!primeiro_.back()) out_ += op_.compacto ? "," : ", ";
    primeiro_.back() = false;
  }
  anexar_texto_json(out_, k, op_, true);
  out_ += op_.compacto ? ":" : ": ";
  depois_da_chave_ = true;
}

void EscritaJson::texto(std::string_view t) {
  antes_do_valor();
  anexar_texto_json(out_, t, op_);
}

void EscritaJson::real(double d) {
  antes_do_valor();
  if (op_.estrito && !std::isfinite(d))
    out_ += std::isnan(d) ? "null" : d > 0 ? "\"inf\"" : "\"-inf\"";
  else
    out_ += texto_float(d);
}

void EscritaJson::arredondado(double d, int casas) {
  // `real` writes its own separator, so this return has to come before `antes_do_valor`; otherwise
  // a list would get two commas.
  if (!std::isfinite(d)) return real(d);
  antes_do_valor();
  anexar_arredondado(out_, d, casas);
}

void EscritaJson::inteiro(std::int64_t i) {
  antes_do_valor();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room and its error code needs no test.
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, i);
  out_.append(b, r.ptr);
}

void EscritaJson::verdade(bool v) {
  antes_do_valor();
  out_ += v ? "true" : "false";
}

void EscritaJson::nulo() {
  antes_do_valor();
  out_ += "null";
}

void EscritaJson::valor(const Json& v) {
  antes_do_valor();
  anexar_json(out_, v, op_);
}

// `json` is neither parsed nor validated; text that is not one complete value would break the
// whole output.
void EscritaJson::bruto(std::string_view json) {
  antes_do_valor();
  out_ += json;
}

namespace {

/// Whether `texto` is written as a JSON string just as it stands between
/// quotes: printable ASCII without '"' or '\\'.
bool texto_json_simples(std::string_view texto) {
  for (char c : texto) {
    auto d = static_cast<unsigned char>(c);
    if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') return false;
  }
  return true;
}

}  // namespace

void anexar_texto_json(std::string& destino, std::string_view texto, const OpcoesJson& opcoes, bool chave) {
  // Printable ASCII without quotes or backslashes, as most names and codes
  // are: valid UTF-8 with nothing to escape.
  if (texto_json_simples(texto)) {
    // Grows once for the text and its two quotes, then fills in place. `texto` must not be a view
    // into `destino`, since the resize may move the buffer before the copy.
    const size_t antes = destino.size();
    destino.resize(antes + texto.size() + 2);
    char* p = destino.data() + antes;
    *p = '"';
    // An empty view may hold a null pointer, which `memcpy` does not allow even for zero bytes.
    if (!texto.empty()) std::memcpy(p + 1, texto.data(), texto.size());
    p[texto.size() + 1] = '"';
    return;
  }
  if (!utf8_valido(texto))
    throw ErroDecodificacao(chave ? "chave nao esta em UTF-8 valido" : "texto nao esta em UTF-8 valido");
  escrever_texto(destino, texto, opcoes.so_ascii);
}

namespace {

/// Raises the reader's ErroDecodificacao, naming the first bad byte, when
/// `texto` is not UTF-8.
void conferir_utf8(std::string_view texto) {
  if (!utf8_valido(texto)) (void)utf8_estrito(texto);
}

}  // namespace

Json ler_json(std::string_view texto, bool tirar_bom) {
  conferir_utf8(texto);
  if (texto.substr(0, 3) == "\xEF\xBB\xBF") {
    if (!tirar_bom) throw ErroJSON("JSON invalido: marca de ordem de bytes UTF-8 no inicio (linha 1, coluna 1)");
    // Done before the reader gets the view, so line and column in errors do not count the mark.
    texto.remove_prefix(3);
  }
  Leitor l{texto};
  Json v = l.valor(0);
  // Blanks after the value are allowed; anything else there is an error.
  l.brancos();
  if (l.p != texto.size()) l.falha("dados extras depois do valor");
  return v;
}

std::vector<std::optional<std::string_view>> membros_json(std::string_view texto, const std::vector<std::string>& nomes) {
  conferir_utf8(texto);
  if (texto.substr(0, 3) == "\xEF\xBB\xBF")
    throw ErroJSON("JSON invalido: marca de ordem de bytes UTF-8 no inicio (linha 1, coluna 1)");
  // One slot per name, in the order of `nomes`. The views in it point into the caller's text,
  // which has to outlive them.
  std::vector<std::optional<std::string_view>> r(nomes.size());
  Leitor l{texto};
  std::string espaco;
  l.brancos();
  if (l.p >= texto.size() || texto[l.p] != '{') l.falha("esperava um objeto");
  ++l.p;
  l.brancos();
  if (l.p < texto.size() && texto[l.p] == '}') {
    ++l.p;
  } else {
    while (true) {
      l.brancos();
      if (l.p >= texto.size() || texto[l.p] != '"') l.falha("esperava uma chave entre aspas");
      // May be a view into `espaco`. It is still good at the comparison below, because `pular`
      // never touches that buffer.
      const std::string_view chave = l.chave(espaco);
      l.brancos();
      if (l.p >= texto.size() || texto[l.p] != ':') l.falha("esperava ':'");
      ++l.p;
      // Skips the blanks first so that the view starts on the value itself; `pular` stops right
      // after its last byte. For {"a": 12 , "b": 3} the member "a" is exactly "12".
      l.brancos();
      const size_t inicio = l.p;
      // Level 1 is what `objeto` would pass for a member of the outermost object, so the depth
      // limit agrees with `ler_json`.
      l.pular(1);
      // Does not stop at the first match, so a name listed twice in `nomes` gets its value in both
      // slots.
      for (size_t i = 0; i < nomes.size(); ++i)
        if (nomes[i] == chave) r[i] = texto.substr(inicio, l.p - inicio);  // a later repeat wins
      l.brancos();
      if (l.p < texto.size() && texto[l.p] == ',') {
        ++l.p;
        continue;
      }
      if (l.p < texto.size() && texto[l.p] == '}') {
        ++l.p;
        break;
      }
      l.falha("esperava ',' ou '}'");
    }
  }
  l.brancos();
  if (l.p != texto.size()) l.falha("dados extras depois do valor");
  return r;
}

Json ler_json_arquivo(const std::filesystem::path& caminho, bool tirar_bom) {
  std::string bytes = plataforma::ler_arquivo(caminho);
  // At most one mark is dropped. A second one, or the first when `tirar_bom` is false, is still
  // refused by `ler_json`.
  if (tirar_bom && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  return ler_json(bytes, false);
}

ObjetoLido ler_objeto_opcional(const std::filesystem::path& caminho, bool tirar_bom) {
  ObjetoLido r;
  std::error_code ec;
  // The `ec` form reports a failed look without throwing. `symlink_status` looks at the link
  // itself, not at its target.
  if (!std::filesystem::exists(std::filesystem::symlink_status(caminho, ec))) return r;
  r.existe = true;
  try {
    Json v = ler_json_arquivo(caminho, tirar_bom);
    if (v.is_object()) {
      r.valor = std::move(v);
      r.objeto = true;
    }
  } catch (const ErroSO& e) {
    if (e.codigo() == ENOENT)
      r.existe = false;
    else
      r.ilegivel = true;
  } catch (const ErroValor&) {
    r.ilegivel = true;
  }
  return r;
}

bool finito_json(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_array() || v.is_object()) {
    // Over an object this loop visits the member values, so the same recursion serves lists and
    // objects.
    for (const Json& x : v)
      if (!finito_json(x)) return false;
  }
  return true;
}

double como_double(const Json& v) {
  if (v.is_number_float()) return v.get<double>();
  // The library's `is_number_integer` is also true for unsigned values, so the unsigned test has
  // to come first. Conversion rounds beyond 2^53: 9007199254740993 becomes 9007199254740992.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  throw ErroTipo("valor nao e numero: " + escrever_json(v));
}

const Json& membro(const Json& objeto, std::string_view chave) {
  // Static, so the reference returned for a missing member stays valid after the call. A reference
  // to a member that was found lives only as long as `objeto` keeps it.
  static const Json nulo;
  if (!objeto.is_object()) return nulo;
  auto it = objeto.find(chave);
  return it == objeto.end() ? nulo : *it;
}

std::string texto_de_valor(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  // Unsigned before signed, as in `como_double`; the other order would show 2^64 - 1 as "-1".
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) return texto_float(v.get<double>());
  return escrever_json(v, {.so_ascii = false});
}

std::optional<std::int64_t> InteiroJson::int64() const {
  constexpr std::uint64_t MAXIMO = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negativo) {
    if (modulo > MAXIMO) return std::nullopt;
    return static_cast<std::int64_t>(modulo);
  }
  // One more is allowed below zero, because the signed range reaches -(2^63). With `modulo` 5 the
  // unsigned difference is 2^64 - 5, which converts to -5.
  if (modulo > MAXIMO + 1) return std::nullopt;
  // -(2^63) has no positive counterpart: built from the unsigned complement.
  return static_cast<std::int64_t>(0 - modulo);
}

// A zero marked negative would read "-0", but `inteiro_json` sets `negativo` only for values below
// zero.
std::string InteiroJson::texto() const { return (negativo ? "-" : "") + std::to_string(modulo); }

std::optional<InteiroJson> inteiro_json(const Json& v) {
  if (v.is_number_unsigned()) return InteiroJson{false, v.get<std::uint64_t>()};
  if (v.is_number_integer()) {
    std::int64_t i = v.get<std::int64_t>();
    // The magnitude through the unsigned kind, so -(2^63) needs no negation.
    std::uint64_t m = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
    return InteiroJson{i < 0, m};
  }
  return std::nullopt;
}

}  // namespace quorvex
