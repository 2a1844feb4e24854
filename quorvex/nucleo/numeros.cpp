#include "quorvex/nucleo/numeros.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex {

namespace {

bool e_branco_ascii(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view aparar_ascii(std::string_view t) {
  while (!t.empty() && e_branco_ascii(t.front())) t.remove_prefix(1);
  while (!t.empty() && e_branco_ascii(t.back())) t.remove_suffix(1);
  return t;
}

bool igual_sem_caixa(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The decimal exponent of the first significant digit of a plain decimal
// number ("123.4" 2, "0.05" -2, "12e-5" -4): what tells an overflow from an
// underflow, since a long plain decimal can be either whatever its written
// exponent ("0." and 400 zeros and "1" is tiny, "1" and 400 zeros huge). Held
// within +-1e12, far beyond the range of any double. Only for texts that hold
// a nonzero digit; `t` is digits with an optional point and exponent.
std::int64_t ordem_decimal(std::string_view t) {
  constexpr std::int64_t TETO = 1'000'000'000'000;
  size_t pe = t.find_first_of("eE");
  std::string_view mantissa = t.substr(0, pe);
  size_t ponto = mantissa.find('.');
  const std::int64_t inteiros = static_cast<std::int64_t>(ponto == std::string_view::npos ? mantissa.size() : ponto);
  std::int64_t ordem = 0, posicao = 0;
  for (char c : mantissa) {
    if (c == '.') continue;
    if (c != '0') break;
    ++posicao;
  }
  ordem = inteiros - 1 - posicao;
  if (pe != std::string_view::npos) {
    std::string_view e = t.substr(pe + 1);
    bool menos = !e.empty() && e.front() == '-';
    if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
    std::int64_t x = 0;
    for (char c : e) x = std::min(TETO, x * 10 + (c - '0'));
    ordem += menos ? -x : x;
  }
  return std::clamp(ordem, -TETO, TETO);
}

}  // namespace

std::string texto_float(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  // From 1e-4 to 1e16 the layout below is the shortest text in plain
  // notation, ".0" added to a whole number: written so at once. (A whole
  // number, such as an amount of money or a count, by its integer's digits.)
  if (std::abs(x) >= 1e-4 && std::abs(x) < 1e16) {
    char b[48];
    auto r = x == std::trunc(x) ? std::to_chars(b, b + sizeof b, static_cast<std::int64_t>(x))
                                : std::to_chars(b, b + sizeof b, x, std::chars_format::fixed);
    std::string out(b, r.ptr);
    if (x == std::trunc(x)) out += ".0";
    return out;
  }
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

std::string formato_g(double x, int precisao) {
  // A NaN computed at run time may carry the sign bit: it is "nan" all the same.
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (precisao == 0) precisao = 1;
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, precisao);
  return std::string(buf, r.ptr);
}

std::string fixo(double x, int casas) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (casas < 0) throw ErroArgumento("casas decimais negativas");
  std::string buf(static_cast<size_t>(330 + casas), '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, casas);
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

std::string fixo_com_sinal(double x, int casas) {
  // Not-a-number has no sign worth showing: "+nan" whatever its sign bit.
  if (std::isnan(x)) return "+nan";
  std::string t = fixo(x, casas);
  if (!std::signbit(x)) t.insert(t.begin(), '+');
  return t;
}

std::string fixo_agrupado(double x, int casas) {
  std::string t = fixo(x, casas);
  if (!std::isfinite(x)) return t;
  size_t ini = (t.front() == '-') ? 1 : 0;
  size_t fim = t.find('.');
  if (fim == std::string::npos) fim = t.size();
  for (size_t i = fim; i > ini + 3; i -= 3) t.insert(i - 3, 1, ',');
  return t;
}

std::string texto_real(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return texto_float(x);
}

double arredondar(double x, int casas) {
  if (!std::isfinite(x) || x == 0) return x;
  if (casas < 0) throw ErroArgumento("casas decimais negativas");
  // Beyond the digits a double can hold there is nothing to round.
  if (casas > 330) return x;
  // A whole number has nothing after the point to round away.
  if (x == std::trunc(x)) return x;
  // The exact decimal digits of the binary value, rounded half to even at
  // `casas`, and read back: the nearest double to that decimal.
  char pequeno[64];
  std::string grande;
  char* b = pequeno;
  size_t n = sizeof pequeno;
  if (std::fabs(x) >= 1e20 || casas > 30) {
    grande.assign(static_cast<size_t>(330 + casas), '\0');
    b = grande.data();
    n = grande.size();
  }
  const auto r = std::to_chars(b, b + n, x, std::chars_format::fixed, casas);
  double y = 0;
  std::from_chars(b, r.ptr, y);
  if (y == 0) return std::copysign(0.0, x);
  return y;
}

void anexar_arredondado(std::string& destino, double x, int casas) {
  // Below 1e15 / 10^casas two decimals of `casas` digits lie further apart
  // than a double's spacing there, so the rounded digits are the one
  // shortest text of the double they read as; with at most four decimals,
  // one that is not zero is at least 1e-4, which texto_float writes in plain
  // notation: the digits with the trailing zeros dropped, a whole one with
  // ".0" (a zero keeps its sign, as arredondar keeps it).
  static constexpr std::array<double, 5> TETOS = {1e15, 1e14, 1e13, 1e12, 1e11};
  if (casas < 0 || casas >= static_cast<int>(TETOS.size()) || !(std::fabs(x) < TETOS[casas])) {
    destino += texto_float(arredondar(x, casas));
    return;
  }
  char b[48];
  const auto r = std::to_chars(b, b + sizeof b, x, std::chars_format::fixed, casas);
  std::string_view t(b, static_cast<size_t>(r.ptr - b));
  if (casas > 0) {
    while (t.back() == '0') t.remove_suffix(1);
    if (t.back() == '.') t.remove_suffix(1);
  }
  destino += t;
  if (t.find('.') == std::string_view::npos) destino += ".0";
}

double arredondar_inteiro(double x) {
  if (!std::isfinite(x)) return x;
  double r = std::round(x);
  if (std::abs(x - std::trunc(x)) == 0.5) r = 2.0 * std::round(x / 2.0);
  return r;
}

std::optional<double> ler_float(std::string_view texto) {
  std::string_view t = aparar_ascii(texto);
  if (t.empty()) return std::nullopt;
  bool negativo = false;
  std::string_view corpo = t;
  if (corpo.front() == '+' || corpo.front() == '-') {
    negativo = corpo.front() == '-';
    corpo.remove_prefix(1);
  }
  if (igual_sem_caixa(corpo, "inf") || igual_sem_caixa(corpo, "infinity"))
    return negativo ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (igual_sem_caixa(corpo, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Only plain decimal syntax: digits, an optional point, an optional exponent.
  size_t i = 0, n = corpo.size();
  size_t dig = 0;
  while (i < n && corpo[i] >= '0' && corpo[i] <= '9') ++i, ++dig;
  if (i < n && corpo[i] == '.') {
    ++i;
    while (i < n && corpo[i] >= '0' && corpo[i] <= '9') ++i, ++dig;
  }
  if (dig == 0) return std::nullopt;
  if (i < n && (corpo[i] == 'e' || corpo[i] == 'E')) {
    ++i;
    if (i < n && (corpo[i] == '+' || corpo[i] == '-')) ++i;
    size_t ed = 0;
    while (i < n && corpo[i] >= '0' && corpo[i] <= '9') ++i, ++ed;
    if (ed == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(corpo.data(), corpo.data() + n, v);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as strtod does.
    v = ordem_decimal(corpo) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != corpo.data() + n) {
    return std::nullopt;
  }
  return negativo ? -v : v;
}

std::optional<std::int64_t> ler_inteiro(std::string_view texto) {
  std::string_view t = aparar_ascii(texto);
  if (t.empty()) return std::nullopt;
  bool negativo = false;
  if (t.front() == '+' || t.front() == '-') {
    negativo = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc()) return std::nullopt;
  if (negativo) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - v);
  }
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::optional<double> ler_decimal(std::string_view texto, const OpcoesDecimal& opcoes) {
  // Most texts have nothing to trim: look at the end bytes before copying.
  auto pode_ser_branco = [](unsigned char c) { return c >= 0x80 || c <= 0x20; };
  std::string aparado;
  std::string_view t = texto;
  if (!t.empty() && (pode_ser_branco(static_cast<unsigned char>(t.front())) ||
                     pode_ser_branco(static_cast<unsigned char>(t.back())))) {
    aparado = aparar(t);
    t = aparado;
  }
  const size_t n = t.size();
  bool limpar = false;  // a "," to turn into "." or a "_" to drop
  auto em = [&](size_t k) -> char {
    char c = t[k];
    if (c == ',' && opcoes.virgula) {
      limpar = true;
      return '.';
    }
    return c;
  };
  auto digito = [&](size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
  size_t i = 0;
  // A run of digits, with single "_" between two digits when allowed.
  // Answers how many digits it held.
  auto corrida = [&]() {
    size_t d = 0;
    while (i < n) {
      if (digito(i)) {
        ++i;
        ++d;
      } else if (opcoes.sublinhado && t[i] == '_' && d > 0 && digito(i + 1)) {
        limpar = true;
        ++i;
      } else {
        break;
      }
    }
    return d;
  };
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  std::string_view resto = t.substr(i);
  if (igual_sem_caixa(resto, "inf") || igual_sem_caixa(resto, "infinity") || igual_sem_caixa(resto, "nan"))
    return opcoes.palavras ? ler_float(t) : std::nullopt;
  size_t digitos = corrida();
  if (i < n && em(i) == '.') {
    ++i;
    digitos += corrida();
  }
  if (digitos == 0) return std::nullopt;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (corrida() == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  if (!limpar) return ler_float(t);
  std::string limpo;
  limpo.reserve(n);
  for (char c : t) {
    if (c == '_') continue;
    limpo += c == ',' ? '.' : c;
  }
  return ler_float(limpo);
}

namespace {

// The sum as a double-double (TwoSum per value), then proof that rounding
// hi + lo is the correctly rounded exact sum: the remainder of that rounding
// plus a bound on the error of the naive `lo` must stay below half an ulp of
// the result. Absent when that cannot be shown (cancellation, near-ties,
// specials), and the caller takes the partials route.
std::optional<double> soma_rapida(const std::vector<double>& valores) {
  double hi = 0, lo = 0, erros = 0;
  for (double x : valores) {
    double s = hi + x;
    double bb = s - hi;
    double e = (hi - (s - bb)) + (x - bb);
    hi = s;
    lo += e;
    erros += std::fabs(e);
  }
  double t = hi + lo;
  if (!std::isfinite(t) || t == 0) return std::nullopt;
  double bb = t - hi;
  double resto = (hi - (t - bb)) + (lo - bb);
  const double n = static_cast<double>(valores.size()) + 2;
  const double eps = std::numeric_limits<double>::epsilon();
  double limite = 2 * n * eps * (erros + std::fabs(lo));
  double a = std::fabs(t);
  double meio_ulp = std::min(std::nextafter(a, INFINITY) - a, a - std::nextafter(a, 0.0)) / 2;
  if (!(std::fabs(resto) + limite < meio_ulp)) return std::nullopt;
  return t;
}

// The exact sum of the finite values of `valores`, rounded once: a two's
// complement fixed-point integer whose bit i is worth 2^(i - 1074) holds
// every double exactly, with room above 2^1024 for the carries of up to 2^64
// values. The partials cannot go past the largest double, so this is the way
// when a partial sum overflows although the total may not: [1e308, 1e308,
// -1e308] is 1e308, [1e308, 1e308] infinity.
double soma_em_ponto_fixo(const std::vector<double>& valores) {
  constexpr int PALAVRAS = 35;  // 2240 bits: 2^-1074 to past 2^1088, and the sign
  std::array<std::uint64_t, PALAVRAS> a{};
  auto somar = [&](std::uint64_t m, int pos, bool menos) {
    // m (53 bits at most) at bit `pos`, added or taken away.
    size_t i = static_cast<size_t>(pos / 64);
    int k = pos % 64;
    std::uint64_t partes[2] = {m << k, k ? m >> (64 - k) : 0};
    std::uint64_t vai = 0;
    for (size_t j = i; j < PALAVRAS; ++j) {
      std::uint64_t p = j - i < 2 ? partes[j - i] : 0;
      if (j - i >= 2 && vai == 0) break;
      std::uint64_t antes = a[j];
      if (!menos) {
        std::uint64_t r = antes + p;
        std::uint64_t v1 = r < antes;
        std::uint64_t r2 = r + vai;
        vai = v1 | (r2 < r);
        a[j] = r2;
      } else {
        std::uint64_t r = antes - p;
        std::uint64_t v1 = antes < p;
        std::uint64_t r2 = r - vai;
        vai = v1 | (r < vai);
        a[j] = r2;
      }
    }
  };
  for (double x : valores) {
    if (!std::isfinite(x) || x == 0) continue;
    int e = 0;
    double f = std::frexp(std::fabs(x), &e);  // |x| = f * 2^e, 0.5 <= f < 1
    auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
    int pos = e - 53 + 1074;
    if (pos < 0) {  // a subnormal: its low bits are zeros
      m >>= -pos;
      pos = 0;
    }
    somar(m, pos, x < 0);
  }
  const bool negativo = (a[PALAVRAS - 1] >> 63) != 0;
  if (negativo) {  // the magnitude: two's complement negation
    std::uint64_t vai = 1;
    for (auto& w : a) {
      w = ~w + vai;
      vai = vai && w == 0;
    }
  }
  auto bit = [&](int i) { return (a[static_cast<size_t>(i / 64)] >> (i % 64)) & 1; };
  int topo = -1;
  for (int j = PALAVRAS - 1; j >= 0 && topo < 0; --j)
    if (a[static_cast<size_t>(j)]) topo = j * 64 + 63 - std::countl_zero(a[static_cast<size_t>(j)]);
  if (topo < 0) return 0.0;
  double r;
  if (topo < 53) {  // exact: below 2^-1021
    r = std::ldexp(static_cast<double>(a[0]), -1074);
  } else {
    // The 53 leading bits, rounded to nearest with ties to even by the bit
    // after them and whether anything below that is set.
    std::uint64_t m = 0;
    for (int i = topo; i > topo - 53; --i) m = (m << 1) | bit(i);
    int baixo = topo - 53;
    bool resto = false;
    for (int i = baixo - 1; i >= 0 && !resto; --i) {
      if (i % 64 == 63 && a[static_cast<size_t>(i / 64)] == 0) {
        i -= 63;
        continue;
      }
      resto = bit(i) != 0;
    }
    if (bit(baixo) && (resto || (m & 1))) ++m;
    r = std::ldexp(static_cast<double>(m), baixo + 1 - 1074);  // infinity beyond the largest double
  }
  return negativo ? -r : r;
}

}  // namespace

double soma_exata(const std::vector<double>& valores) {
  if (auto r = soma_rapida(valores)) return *r;
  return soma_parciais(valores);
}

void SomaExata::mais(double x) {
  if (estourou_) return;
  if (!std::isfinite(x)) {
    estourou_ = true;
    return;
  }
  size_t i = 0;
  for (double y : parciais_) {
    if (std::abs(x) < std::abs(y)) std::swap(x, y);
    double hi = x + y;
    if (!std::isfinite(hi)) {  // a partial sum beyond the largest double
      estourou_ = true;
      return;
    }
    double lo = y - (hi - x);
    if (lo != 0.0) parciais_[i++] = lo;
    x = hi;
  }
  parciais_.resize(i);
  parciais_.push_back(x);
}

double SomaExata::valor() const {
  double hi = 0.0;
  size_t n = parciais_.size();
  if (n > 0) {
    hi = parciais_[--n];
    double lo = 0;
    while (n > 0) {
      double x = hi;
      double y = parciais_[--n];
      hi = x + y;
      double yr = hi - x;
      lo = y - yr;
      if (lo != 0.0) break;
    }
    // Half-way cases: make the rounding of the rest agree with the partials.
    if (n > 0 && ((lo < 0 && parciais_[n - 1] < 0) || (lo > 0 && parciais_[n - 1] > 0))) {
      double y = lo * 2;
      double x = hi + y;
      double yr = x - hi;
      if (y == yr) hi = x;
    }
  }
  return hi;
}

double soma_parciais(const std::vector<double>& valores) {
  // Shewchuk's algorithm, as math.fsum: a list of non-overlapping partials.
  SomaExata soma;
  double especial = 0;
  bool tem_especial = false;
  for (double x : valores) {
    if (!std::isfinite(x)) {
      especial = tem_especial ? especial + x : x;
      tem_especial = true;
      continue;
    }
    soma.mais(x);
  }
  // Only infinities of both signs (or a NaN among the values) make NaN.
  if (tem_especial) return especial;
  if (!soma.exata()) return soma_em_ponto_fixo(valores);
  const double hi = soma.valor();
  // Rounding the partials up past the largest double: let the exact sum say.
  if (!std::isfinite(hi)) return soma_em_ponto_fixo(valores);
  return hi;
}

double mediana(std::vector<double> valores) {
  if (valores.empty()) return std::numeric_limits<double>::quiet_NaN();
  size_t n = valores.size();
  std::sort(valores.begin(), valores.end());
  if (n % 2 == 1) return valores[n / 2];
  return (valores[n / 2 - 1] + valores[n / 2]) / 2.0;
}

}  // namespace quorvex
