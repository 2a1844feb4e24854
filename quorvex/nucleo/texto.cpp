#include "quorvex/nucleo/texto.hpp"

#include <sstream>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "quorvex/nucleo/erros.hpp"

namespace quorvex {

namespace {

constexpr char32_t SUBSTITUTO = 0xFFFD;

// Decodes one UTF-8 sequence at `i`. Returns the code point and advances `i`;
// on an invalid sequence returns -1 and advances past its maximal subpart.
long proximo_cp(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return -1;
  }
  size_t j = i + 1;
  for (size_t k = 0; k < n; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return -1;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    if (b < lo || b > hi) {
      i = j;
      return -1;
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return static_cast<long>(cp);
}

}  // namespace

void anexar_utf8(std::string& d, char32_t cp) {
  if (cp < 0x80) {
    d.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    d.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    d.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    d.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    d.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    d.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    d.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    d.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    d.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    d.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_substituindo(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII runs.
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    size_t ini = i;
    long cp = proximo_cp(s, i);
    if (cp < 0)
      anexar_utf8(out, SUBSTITUTO);
    else
      out.append(s.data() + ini, i - ini);
  }
  return out;
}

namespace {

// Checks the UTF-8 sequences of `s` that start from `i` and before `limite`;
// returns where it stopped (the first sequence start at or past `limite`),
// or npos at the first invalid sequence. Runs of ASCII go sixteen bytes at a
// time (eight without SSE2): the common case of a tester file.
size_t validar_utf8(std::string_view s, size_t i, size_t limite) {
  const size_t n = s.size();
  while (i < limite) {
#if defined(__SSE2__) || defined(_M_X64)
    if (i + 16 <= n) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      if (_mm_movemask_epi8(x) == 0) {
        i += 16;
        continue;
      }
    }
#else
    if (i + 8 <= n) {
      std::uint64_t x;
      std::memcpy(&x, s.data() + i, 8);
      if ((x & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
#endif
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (proximo_cp(s, i) < 0) return std::string_view::npos;
  }
  return i;
}

}  // namespace

bool utf8_valido(std::string_view s) { return validar_utf8(s, 0, s.size()) != std::string_view::npos; }

std::string utf8_estrito(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t ini = i;
    if (proximo_cp(s, i) < 0)
      throw ErroDecodificacao("texto nao esta em UTF-8 valido (byte " + std::to_string(ini) + ")");
  }
  return std::string(s);
}

namespace {

const char* const UTF16_IMPAR = "texto UTF-16 com numero impar de bytes";
const char* const UTF16_PAR_CORTADO = "texto UTF-16 termina no meio de um par substituto";
const char* const UTF16_ISOLADO = "texto UTF-16 com substituto isolado";

// Decodes the complete code units of b[0, n) onto `out`, through a small
// buffer, runs of ASCII four units at a time. Returns the bytes consumed: all
// but a cut last unit or a high surrogate whose pair is yet to come (at most
// three bytes); or, at the first lone surrogate, the bytes before it, with
// `erro` set.
size_t decodificar_utf16(const unsigned char* b, size_t n, bool le, std::string& out, const char*& erro) {
  char buf[8192];
  constexpr size_t FOLGA = 64;  // room kept for the units written one by one
  size_t w = 0, i = 0;
  auto unidade = [&](size_t k) -> char32_t {
    return le ? static_cast<char32_t>(b[k] | (b[k + 1] << 8)) : static_cast<char32_t>((b[k] << 8) | b[k + 1]);
  };
  while (true) {
    if (w > sizeof buf - FOLGA) {
      out.append(buf, w);
      w = 0;
    }
#if defined(__SSE2__) || defined(_M_X64)
    // Eight units at a time: none at 0x80 or above, then packed to bytes.
    {
      const __m128i alto = _mm_set1_epi16(static_cast<short>(0xFF80));
      const __m128i zero = _mm_setzero_si128();
      while (i + 16 <= n && w <= sizeof buf - FOLGA) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        if (!le) x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(x, alto), zero)) != 0xFFFF) break;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(buf + w), _mm_packus_epi16(x, x));
        w += 8;
        i += 16;
      }
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
      // Four units whose high bytes are 0 and low bytes below 0x80.
      const std::uint64_t nao_ascii = le ? 0xFF80FF80FF80FF80ull : 0x80FF80FF80FF80FFull;
      while (i + 8 <= n && w <= sizeof buf - FOLGA) {
        std::uint64_t x;
        std::memcpy(&x, b + i, 8);
        if (x & nao_ascii) break;
        if (!le) x >>= 8;
        auto c = static_cast<std::uint32_t>((x & 0xFF) | ((x >> 8) & 0xFF00) | ((x >> 16) & 0xFF0000) |
                                            ((x >> 24) & 0xFF000000));
        std::memcpy(buf + w, &c, 4);
        w += 4;
        i += 8;
      }
    }
    if (i + 2 > n) break;
    char32_t u = unidade(i);
    if (u < 0x80) {
      buf[w++] = static_cast<char>(u);
      i += 2;
      continue;
    }
    char32_t cp = u;
    size_t largura = 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 4 > n) break;
      char32_t v = unidade(i + 2);
      if (v < 0xDC00 || v > 0xDFFF) {
        erro = UTF16_ISOLADO;
        break;
      }
      cp = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
      largura = 4;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      erro = UTF16_ISOLADO;
      break;
    }
    if (cp < 0x800) {
      buf[w++] = static_cast<char>(0xC0 | (cp >> 6));
      buf[w++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      buf[w++] = static_cast<char>(0xE0 | (cp >> 12));
      buf[w++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[w++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      buf[w++] = static_cast<char>(0xF0 | (cp >> 18));
      buf[w++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      buf[w++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[w++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    i += largura;
  }
  out.append(buf, w);
  return i;
}

}  // namespace

std::string utf16_para_utf8(std::string_view b, bool le) {
  if (b.size() % 2 != 0) throw ErroDecodificacao(UTF16_IMPAR);
  std::string out;
  out.reserve(b.size() / 2);
  const char* erro = nullptr;
  size_t lidos = decodificar_utf16(reinterpret_cast<const unsigned char*>(b.data()), b.size(), le, out, erro);
  if (erro) throw ErroDecodificacao(erro);
  // With an even count, only a high surrogate at the very end is left over.
  if (lidos != b.size()) throw ErroDecodificacao(UTF16_PAR_CORTADO);
  return out;
}

void DecodificadorTestador::decidir() {
  if (n_pendente_ == 2 && ((pendente_[0] == 0xFF && pendente_[1] == 0xFE) ||
                           (pendente_[0] == 0xFE && pendente_[1] == 0xFF))) {
    modo_ = pendente_[0] == 0xFF ? Modo::utf16le : Modo::utf16be;
    n_pendente_ = 0;
    // Tester files are mostly ASCII: about one byte of text per code unit,
    // with a little room for the rest.
    if (tamanho_ > 2) texto_.reserve(static_cast<size_t>(tamanho_ / 2 + tamanho_ / 32 + 64));
    return;
  }
  modo_ = Modo::utf8;
  texto_.reserve(static_cast<size_t>(tamanho_));
  texto_.append(reinterpret_cast<const char*>(pendente_), n_pendente_);
  n_pendente_ = 0;
  validar(false);
}

void DecodificadorTestador::utf16(const unsigned char* b, size_t n) {
  bytes_utf16_ += n;
  if (erro_) return;
  const bool le = modo_ == Modo::utf16le;
  // A unit or pair cut by the previous part is completed byte by byte.
  while (n_pendente_ > 0 && n > 0) {
    pendente_[n_pendente_++] = *b++;
    --n;
    size_t lidos = decodificar_utf16(pendente_, n_pendente_, le, texto_, erro_);
    if (erro_) return;
    std::memmove(pendente_, pendente_ + lidos, n_pendente_ - lidos);
    n_pendente_ -= lidos;
  }
  if (n == 0) return;
  size_t lidos = decodificar_utf16(b, n, le, texto_, erro_);
  if (erro_) return;
  std::memcpy(pendente_, b + lidos, n - lidos);
  n_pendente_ = n - lidos;
}

void DecodificadorTestador::parte(std::string_view bytes) {
  auto b = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  if (modo_ == Modo::indefinido) {
    // The first two bytes say which encoding follows.
    while (n > 0 && n_pendente_ < 2) {
      pendente_[n_pendente_++] = *b++;
      --n;
    }
    if (n_pendente_ < 2) return;
    decidir();
  }
  if (modo_ == Modo::utf8) {
    texto_.append(reinterpret_cast<const char*>(b), n);
    validar(false);
  } else {
    utf16(b, n);
  }
}

void DecodificadorTestador::validar(bool fim) {
  if (invalido_) return;
  // Before the end, only sequences that cannot be cut (starting at least four
  // bytes before the end) are checked; the rest wait for the next part. The
  // part just appended is checked while it is still in the cache.
  const size_t limite = fim ? texto_.size() : (texto_.size() > 3 ? texto_.size() - 3 : 0);
  size_t ate = validar_utf8(texto_, validado_, limite);
  if (ate == std::string_view::npos)
    invalido_ = true;
  else
    validado_ = std::max(validado_, ate);
}

void DecodificadorTestador::retirar(std::string& destino) {
  // UTF-8: only what is known valid (it ends where a sequence starts);
  // UTF-16: everything decoded (a cut unit waits in `pendente_`).
  size_t n = modo_ == Modo::utf8 ? (invalido_ ? 0 : std::min(validado_, texto_.size())) : texto_.size();
  if (modo_ == Modo::indefinido || n == 0) return;
  destino.append(texto_, 0, n);
  texto_.erase(0, n);
  if (modo_ == Modo::utf8) validado_ -= n;
}

std::string DecodificadorTestador::terminar() {
  if (modo_ == Modo::indefinido) decidir();
  if (modo_ == Modo::utf8) {
    validar(true);
    if (!invalido_) return std::move(texto_);
    return utf8_substituindo(texto_);
  }
  // The whole-buffer form checks the count before decoding anything.
  if (bytes_utf16_ % 2 != 0) throw ErroDecodificacao(UTF16_IMPAR);
  if (erro_) throw ErroDecodificacao(erro_);
  if (n_pendente_ > 0) throw ErroDecodificacao(UTF16_PAR_CORTADO);
  return std::move(texto_);
}

std::string utf8_para_utf16le(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  auto poe = [&](char32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  size_t i = 0;
  while (i < s.size()) {
    size_t ini = i;
    long cp = proximo_cp(s, i);
    if (cp < 0) throw ErroDecodificacao("texto nao esta em UTF-8 valido (byte " + std::to_string(ini) + ")");
    auto c = static_cast<char32_t>(cp);
    if (c >= 0x10000) {
      c -= 0x10000;
      poe(0xD800 + (c >> 10));
      poe(0xDC00 + (c & 0x3FF));
    } else {
      poe(c);
    }
  }
  return out;
}

std::string utf16_substituindo(std::string_view b, bool le) {
  std::string out;
  out.reserve(b.size() / 2);
  size_t n = b.size() / 2;
  auto un = [&](size_t k) -> char32_t {
    auto a = static_cast<unsigned char>(b[2 * k]);
    auto c = static_cast<unsigned char>(b[2 * k + 1]);
    return le ? static_cast<char32_t>(a | (c << 8)) : static_cast<char32_t>((a << 8) | c);
  };
  const size_t alto = le ? 1 : 0;  // the byte that is 0 in a unit below 0x80 (with the other below 0x80)
  for (size_t k = 0; k < n; ++k) {
    // A run of ASCII units, the common case, copied in one go.
    size_t fim = k;
    while (fim < n && b[2 * fim + alto] == 0 && static_cast<unsigned char>(b[2 * fim + 1 - alto]) < 0x80) ++fim;
    if (fim > k) {
      size_t antes = out.size();
      out.resize(antes + (fim - k));
      char* p = out.data() + antes;
      for (size_t j = k; j < fim; ++j) *p++ = b[2 * j + 1 - alto];
      k = fim - 1;
      continue;
    }
    char32_t u = un(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
      char32_t v = un(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        anexar_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++k;
        continue;
      }
    }
    anexar_utf8(out, u >= 0xD800 && u <= 0xDFFF ? SUBSTITUTO : u);
  }
  if (b.size() % 2 != 0) anexar_utf8(out, SUBSTITUTO);
  return out;
}

std::string decodificar_testador(std::string_view bytes) {
  if (bytes.size() >= 2) {
    auto a = static_cast<unsigned char>(bytes[0]);
    auto b = static_cast<unsigned char>(bytes[1]);
    if (a == 0xFF && b == 0xFE) return utf16_para_utf8(bytes.substr(2), true);
    if (a == 0xFE && b == 0xFF) return utf16_para_utf8(bytes.substr(2), false);
  }
  if (utf8_valido(bytes)) return std::string(bytes);
  return utf8_substituindo(bytes);
}

std::u32string para_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    long cp = proximo_cp(s, i);
    out.push_back(cp < 0 ? SUBSTITUTO : static_cast<char32_t>(cp));
  }
  return out;
}

std::string de_u32(std::u32string_view t) {
  std::string out;
  out.reserve(t.size());
  for (char32_t c : t) anexar_utf8(out, c);
  return out;
}

size_t tamanho_cp(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string prefixo_cp(std::string_view s, size_t n) {
  size_t i = 0, k = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (k == n) break;
      ++k;
    }
    ++i;
  }
  return std::string(s.substr(0, i));
}

std::string sufixo_cp(std::string_view s, size_t n) {
  size_t i = s.size(), k = 0;
  while (i > 0 && k < n) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++k;
  }
  // `i` stops on the lead byte of the n-th code point from the end.
  return std::string(s.substr(i));
}

std::string a_direita(std::string_view s, size_t largura) {
  size_t n = tamanho_cp(s);
  std::string out;
  if (n < largura) out.append(largura - n, ' ');
  out.append(s);
  return out;
}

std::string a_esquerda(std::string_view s, size_t largura) {
  std::string out(s);
  size_t n = tamanho_cp(s);
  if (n < largura) out.append(largura - n, ' ');
  return out;
}

size_t largura_quebra(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b == '\r' || b == '\n' || b == 0x0B || b == 0x0C || b == 0x1C || b == 0x1D || b == 0x1E) return 1;
  if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
    return 3;
  return 0;
}

std::vector<std::string> dividir_linhas(std::string_view s) {
  std::vector<std::string> linhas;
  size_t inicio = 0;  // where the current line began
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // Only these bytes can start a break: a line is taken whole, not byte by byte.
    if (b >= 0x20 && b != 0xC2 && b != 0xE2) {
      ++i;
      continue;
    }
    size_t largura = largura_quebra(s, i);
    if (b == '\r' && i + 1 < s.size() && s[i + 1] == '\n') largura = 2;
    if (!largura) {
      ++i;
      continue;
    }
    linhas.emplace_back(s.substr(inicio, i - inicio));
    i += largura;
    inicio = i;
  }
  if (inicio < s.size()) linhas.emplace_back(s.substr(inicio));
  return linhas;
}

std::string em_uma_linha(std::string_view s) {
  std::string out;
  bool quebra = false;  // a run of breaks is waiting to become one blank
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t largura = 0;
    if (b == '\r' || b == '\n' || b == 0x0B || b == 0x0C || b == 0x1C || b == 0x1D || b == 0x1E) {
      largura = 1;
    } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      largura = 2;
    } else if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      largura = 3;
    }
    if (largura) {
      quebra = !out.empty();
      i += largura;
      continue;
    }
    if (quebra) out.push_back(' ');
    quebra = false;
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

namespace {
std::string caixa(std::string_view t, bool baixa) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(t.data(), static_cast<int32_t>(t.size())));
  if (baixa)
    u.toLower(icu::Locale::getRoot());
  else
    u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}
}  // namespace

std::string minusculas(std::string_view t) {
  bool ascii = true;
  for (char c : t)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return minusculas_ascii(t);
  return caixa(t, true);
}

std::string maiusculas(std::string_view t) { return caixa(t, false); }

std::string digitos_ascii(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    const size_t ini = i;
    const long cp = proximo_cp(t, i);
    if (cp >= 0x80 && u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER) {
      out.push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(cp))));
    } else {
      out.append(t.substr(ini, i - ini));
    }
  }
  return out;
}

std::string minusculas_ascii(std::string_view t) {
  std::string out(t);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool termina_sem_caixa(std::string_view t, std::string_view fim) {
  if (fim.size() > t.size()) return false;
  return minusculas_ascii(t.substr(t.size() - fim.size())) == minusculas_ascii(fim);
}

bool e_branco(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {
// Byte length of the blank code point that ends at `fim` (exclusive), 0 if none.
size_t branco_antes(std::string_view s, size_t fim) {
  if (fim == 0) return 0;
  size_t ini = fim - 1;
  while (ini > 0 && (static_cast<unsigned char>(s[ini]) & 0xC0) == 0x80 && fim - ini < 4) --ini;
  size_t j = ini;
  long cp = proximo_cp(s, j);
  if (j != fim || cp < 0) return 0;
  return e_branco(static_cast<char32_t>(cp)) ? fim - ini : 0;
}
size_t branco_em(std::string_view s, size_t ini) {
  size_t j = ini;
  long cp = proximo_cp(s, j);
  if (cp < 0) return 0;
  return e_branco(static_cast<char32_t>(cp)) ? j - ini : 0;
}
}  // namespace

std::string aparar_inicio(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = branco_em(s, i);
    if (!n) break;
    i += n;
  }
  return std::string(s.substr(i));
}

std::string aparar_fim(std::string_view s) {
  size_t f = s.size();
  while (f > 0) {
    size_t n = branco_antes(s, f);
    if (!n) break;
    f -= n;
  }
  return std::string(s.substr(0, f));
}

std::string aparar(std::string_view s) { return aparar_inicio(aparar_fim(s)); }

std::vector<std::string> dividir(std::string_view t, std::string_view sep) {
  if (sep.empty()) throw ErroArgumento("separador vazio");
  std::vector<std::string> partes;
  size_t ini = 0;
  while (true) {
    size_t p = t.find(sep, ini);
    if (p == std::string_view::npos) {
      partes.emplace_back(t.substr(ini));
      break;
    }
    partes.emplace_back(t.substr(ini, p - ini));
    ini = p + sep.size();
  }
  return partes;
}

std::vector<std::string> dividir_brancos(std::string_view s) {
  std::vector<std::string> partes;
  std::string atual;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = branco_em(s, i);
    if (n) {
      if (!atual.empty()) partes.push_back(std::move(atual));
      atual.clear();
      i += n;
    } else {
      atual.push_back(s[i]);
      ++i;
    }
  }
  if (!atual.empty()) partes.push_back(std::move(atual));
  return partes;
}

std::string juntar(const std::vector<std::string>& partes, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < partes.size(); ++i) {
    if (i) out += sep;
    out += partes[i];
  }
  return out;
}

std::string substituir(std::string_view t, std::string_view de, std::string_view para) {
  if (de.empty()) throw ErroArgumento("texto a substituir vazio");
  std::string out;
  size_t ini = 0;
  while (true) {
    size_t p = t.find(de, ini);
    if (p == std::string_view::npos) break;
    out.append(t.substr(ini, p - ini));
    out.append(para);
    ini = p + de.size();
  }
  out.append(t.substr(ini));
  return out;
}

// ---------------------------------------------------------------------------
// CSV records.

LeitorCsv::LeitorCsv(std::istream& entrada, char separador) : entrada_(entrada), sep_(separador) {}

int LeitorCsv::ler() {
  if (!pendente_.empty()) {
    int c = static_cast<unsigned char>(pendente_.front());
    pendente_.erase(0, 1);
    return c;
  }
  int c = entrada_.get();
  if (c == std::char_traits<char>::eof()) {
    if (entrada_.bad()) throw ErroSO("falha ao ler o arquivo CSV");
    return -1;
  }
  return c;
}

bool LeitorCsv::proximo(std::vector<std::string>& campos) {
  campos.clear();
  if (inicio_) {
    inicio_ = false;
    static constexpr unsigned char MARCA[3] = {0xEF, 0xBB, 0xBF};
    // Only a whole mark is skipped; a partial one is read again as text.
    std::string lidos;
    while (lidos.size() < 3) {
      int c = entrada_.peek();
      if (c == std::char_traits<char>::eof() || static_cast<unsigned char>(c) != MARCA[lidos.size()]) break;
      lidos.push_back(static_cast<char>(entrada_.get()));
    }
    if (lidos.size() != 3) pendente_ = lidos;
  }
  enum Estado { INICIO_REGISTRO, INICIO_CAMPO, NO_CAMPO, ENTRE_ASPAS, ASPA_NAS_ASPAS } estado = INICIO_REGISTRO;
  std::string campo;
  auto guardar = [&] {
    if (!utf8_valido(campo)) throw ErroDecodificacao("texto que nao e UTF-8 valido no arquivo CSV");
    campos.push_back(std::move(campo));
    campo.clear();
  };
  auto fim_de_linha = [&](int c) {
    // CR LF is one line end.
    if (c == '\r' && pendente_.empty() && entrada_.peek() == '\n') ler();
  };
  while (true) {
    int c = ler();
    if (c < 0) {
      if (estado == INICIO_REGISTRO) return false;
      guardar();
      return true;
    }
    const bool quebra = c == '\n' || c == '\r';
    switch (estado) {
      case INICIO_REGISTRO:
        if (quebra) {
          fim_de_linha(c);
          return true;  // a blank line: a record with no field
        }
        [[fallthrough]];
      case INICIO_CAMPO:
        if (quebra) {
          guardar();
          fim_de_linha(c);
          return true;
        }
        if (c == '"') {
          estado = ENTRE_ASPAS;
        } else if (c == sep_) {
          guardar();
          estado = INICIO_CAMPO;
        } else {
          campo.push_back(static_cast<char>(c));
          estado = NO_CAMPO;
        }
        break;
      case NO_CAMPO:
        if (quebra) {
          guardar();
          fim_de_linha(c);
          return true;
        }
        if (c == sep_) {
          guardar();
          estado = INICIO_CAMPO;
        } else {
          campo.push_back(static_cast<char>(c));
        }
        break;
      case ENTRE_ASPAS:
        if (c == '"') estado = ASPA_NAS_ASPAS;
        else campo.push_back(static_cast<char>(c));
        break;
      case ASPA_NAS_ASPAS:
        if (c == '"') {
          campo.push_back('"');
          estado = ENTRE_ASPAS;
        } else if (c == sep_) {
          guardar();
          estado = INICIO_CAMPO;
        } else if (quebra) {
          guardar();
          fim_de_linha(c);
          return true;
        } else {
          campo.push_back(static_cast<char>(c));
          estado = NO_CAMPO;
        }
        break;
    }
  }
}

std::vector<std::vector<std::string>> ler_csv(std::string_view texto, char separador) {
  std::istringstream in{std::string(texto)};
  LeitorCsv leitor(in, separador);
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> campos;
  while (leitor.proximo(campos)) out.push_back(campos);
  return out;
}

namespace {
struct HashDeTexto {
  using is_transparent = void;
  std::size_t operator()(std::string_view t) const { return std::hash<std::string_view>{}(t); }
};
}  // namespace

const std::string* texto_guardado(std::string_view t) {
  static std::mutex trava;
  // Never freed: the addresses handed out hold until the process ends.
  static auto* textos = new std::unordered_set<std::string, HashDeTexto, std::equal_to<>>();
  std::lock_guard<std::mutex> g(trava);
  auto it = textos->find(t);
  if (it == textos->end()) it = textos->emplace(t).first;
  return &*it;
}

namespace {

// A mold: its text, and where each run of four of its bytes occurs in it.
struct Molde {
  std::string texto;
  unsigned bits = 0;                   // of the hash: about as many places as the text has bytes
  std::vector<std::int32_t> ultima;    // by the hash of four bytes: the last position with it (-1: none)
  std::vector<std::int32_t> anterior;  // each position's earlier one of the same hash (-1: none)
};

constexpr std::size_t MOLDES = 4096;
constexpr std::size_t MAIOR_MOLDE = 64 * 1024;
// Never freed: a packed text anywhere in the process may still be read
// through its mold. Published once whole, then only read.
std::array<std::atomic<const Molde*>, MOLDES> g_moldes{};
std::atomic<std::size_t> g_moldes_n{0};

std::uint32_t quatro_bytes(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint32_t hash4(const char* p, unsigned bits) { return (quatro_bytes(p) * 2654435761u) >> (32 - bits); }

void por_numero(std::string& o, std::size_t v) {
  for (; v >= 0x80; v >>= 7) o.push_back(static_cast<char>((v & 0x7F) | 0x80));
  o.push_back(static_cast<char>(v));
}

std::size_t ler_numero(const char*& p) {
  std::size_t v = 0;
  for (unsigned desloca = 0;; desloca += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    v |= static_cast<std::size_t>(b & 0x7F) << desloca;
    if (!(b & 0x80)) return v;
  }
}

// A copy this long is taken without trying the mold's other places: a
// longer one would save a byte or two.
constexpr std::size_t BASTA = 64;

// How many bytes from `a` and from `b` are alike, at most `max`: eight at a
// time where the machine's byte order lets the first unlike one be found so.
std::size_t em_comum(const char* a, const char* b, std::size_t max) {
  std::size_t n = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (n + 8 <= max) {
      std::uint64_t x, y;
      std::memcpy(&x, a + n, 8);
      std::memcpy(&y, b + n, 8);
      if (x != y) return n + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
      n += 8;
    }
  }
  while (n < max && a[n] == b[n]) ++n;
  return n;
}

}  // namespace

std::int32_t molde_de(std::string_view t) {
  if (t.size() > MAIOR_MOLDE || t.size() < MENOR_COMPRIMIDO) return -1;
  static std::mutex trava;
  std::lock_guard<std::mutex> g(trava);
  const std::size_t n = g_moldes_n.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i)
    if (g_moldes[i].load(std::memory_order_relaxed)->texto == t) return static_cast<std::int32_t>(i);
  if (n == MOLDES) return -2;
  auto m = std::make_unique<Molde>();
  m->texto = t;
  // A table no larger than the text needs: a process may keep thousands.
  m->bits = 6;
  while (m->bits < 12 && (std::size_t{1} << m->bits) < t.size()) ++m->bits;
  m->ultima.assign(std::size_t{1} << m->bits, -1);
  m->anterior.assign(t.size(), -1);
  for (std::size_t i = 0; i + 4 <= t.size(); ++i) {
    std::int32_t& u = m->ultima[hash4(t.data() + i, m->bits)];
    m->anterior[i] = u;
    u = static_cast<std::int32_t>(i);
  }
  g_moldes[n].store(m.release(), std::memory_order_release);
  g_moldes_n.store(n + 1, std::memory_order_release);
  return static_cast<std::int32_t>(n);
}

// The packed form: the mold's number (two bytes), the text's length, then
// runs, each a byte and what follows it: below 0x80, that many bytes plus
// one of the text itself follow; from 0x80 on, its low seven bits plus four
// bytes are copied from the mold, from where the number that follows says.
bool comprimir(std::string_view t, std::int32_t molde, std::string& out) {
  if (molde < 0 || static_cast<std::size_t>(molde) >= g_moldes_n.load(std::memory_order_acquire)) return false;
  const Molde& m = *g_moldes[static_cast<std::size_t>(molde)].load(std::memory_order_acquire);
  const std::string& r = m.texto;
  const std::size_t inicio = out.size();
  out.push_back(static_cast<char>(molde & 0xFF));
  out.push_back(static_cast<char>(molde >> 8));
  por_numero(out, t.size());
  std::size_t i = 0, soltos = 0;  // `soltos`: the first byte not yet written
  auto escrever_soltos = [&](std::size_t ate) {
    while (soltos < ate) {
      const std::size_t n = std::min<std::size_t>(ate - soltos, 128);
      out.push_back(static_cast<char>(n - 1));
      out.append(t.data() + soltos, n);
      soltos += n;
    }
  };
  // Where in the mold the last copy ended (none before the first): a text
  // much like the mold goes on as the mold does, past as many bytes as it
  // wrote of its own since.
  std::size_t seguinte = std::string::npos;
  while (i + 4 <= t.size()) {
    std::size_t melhor = 0, de = 0;
    auto tentar = [&](std::size_t pos) {
      const std::size_t n = em_comum(r.data() + pos, t.data() + i, std::min(r.size() - pos, t.size() - i));
      if (n > melhor) {
        melhor = n;
        de = pos;
      }
    };
    if (seguinte != std::string::npos && seguinte + (i - soltos) < r.size()) tentar(seguinte + (i - soltos));
    int tentativas = 0;
    for (std::int32_t c = m.ultima[hash4(t.data() + i, m.bits)]; c >= 0 && tentativas < 16 && melhor < BASTA;
         c = m.anterior[c], ++tentativas)
      tentar(static_cast<std::size_t>(c));
    if (melhor < 4) {
      ++i;
      continue;
    }
    escrever_soltos(i);
    while (melhor >= 4) {
      const std::size_t n = std::min<std::size_t>(melhor, 0x7F + 4);
      out.push_back(static_cast<char>(0x80 | (n - 4)));
      por_numero(out, de);
      de += n;
      i += n;
      melhor -= n;
    }
    soltos = i;
    seguinte = de;
    if (out.size() - inicio >= t.size()) break;
  }
  escrever_soltos(t.size());
  if (out.size() - inicio < t.size()) return true;
  out.resize(inicio);
  return false;
}

void descomprimir(std::string_view comprimido, std::string& onde) {
  const char* p = comprimido.data();
  const char* const fim = p + comprimido.size();
  const std::size_t k =
      static_cast<unsigned char>(p[0]) | (static_cast<std::size_t>(static_cast<unsigned char>(p[1])) << 8);
  p += 2;
  const std::string& r = g_moldes[k].load(std::memory_order_acquire)->texto;
  onde.resize(ler_numero(p));
  char* d = onde.data();
  while (p < fim) {
    const auto b = static_cast<unsigned char>(*p++);
    if (b < 0x80) {
      std::memcpy(d, p, std::size_t{b} + 1);
      d += std::size_t{b} + 1;
      p += std::size_t{b} + 1;
    } else {
      const std::size_t n = (b & 0x7F) + std::size_t{4}, de = ler_numero(p);
      std::memcpy(d, r.data() + de, n);
      d += n;
    }
  }
}

}  // namespace quorvex
