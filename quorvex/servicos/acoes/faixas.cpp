// Ranges: the exact count of a grid's combinations (`Contagem`), the ranges
// a request gives and the stages made of them, and the ranges suggested
// around a robot's own values.
#include "quorvex/servicos/acoes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "quorvex/servicos/acoes/interno.hpp"

namespace quorvex::acoes {

// ===========================================================================
// Contagem

Contagem::Contagem(std::uint64_t v) {
  // Limbs are base 2^32, least significant first, with no zero limb at the top. Zero is therefore
  // the empty vector, and `operator<=>`, `texto` and `operator*=` count on that form.
  while (v) {
    d_.push_back(static_cast<std::uint32_t>(v));
    v >>= 32;
  }
}

// Exact conversion of a whole, non-negative double: 53 bits of mantissa are taken as an integer
// and then shifted into place. Anything else throws `ErroArgumento`. For 6, `f` is 0.75 and `e` is
// 3, so `m` is 3 * 2^51 and a right shift by 50 gives 6 back.
Contagem Contagem::de_double(double x) {
  if (!integral(x) || x < 0) throw ErroArgumento("contagem de um valor que nao e inteiro nao negativo: " + texto_float(x));
  if (x == 0) return Contagem();
  int e = 0;
  double f = std::frexp(x, &e);  // x = f * 2^e, 0.5 <= f < 1
  auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
  int desloca = e - 53;
  // A whole `x` of at least 1 has `e` >= 1, so this shift is at most 52 and stays defined for a
  // 64-bit value.
  if (desloca <= 0) return Contagem(m >> -desloca);  // integral: the bits dropped are zero
  Contagem r(m);
  // Whole limbs of the shift become zero limbs at the low end; the other 0 to 31 bits are applied
  // below. For 2^100 the shift is 48: one zero limb and 16 bits, ending as the limbs 0, 0, 0, 16.
  std::vector<std::uint32_t> d(static_cast<size_t>(desloca / 32), 0u);
  int bits = desloca % 32;
  std::uint32_t vai = 0;
  for (std::uint32_t limbo : r.d_) {
    // Kept apart because with `bits` at 0 the other branch would shift a 32-bit limb by 32, which
    // is undefined.
    if (bits == 0) {
      d.push_back(limbo);
    } else {
      d.push_back((limbo << bits) | vai);
      vai = limbo >> (32 - bits);
    }
  }
  // Pushed only when not zero, so the top limb never becomes zero.
  if (vai) d.push_back(vai);
  r.d_ = std::move(d);
  return r;
}

// Schoolbook multiplication, limb by limb. The product is built in its own vector, so `o` may be
// this same object.
Contagem& Contagem::operator*=(const Contagem& o) {
  if (d_.empty() || o.d_.empty()) {
    d_.clear();
    return *this;
  }
  std::vector<std::uint32_t> r(d_.size() + o.d_.size(), 0u);
  for (size_t i = 0; i < d_.size(); ++i) {
    std::uint64_t vai = 0;
    for (size_t j = 0; j < o.d_.size(); ++j) {
      // Cannot overflow: at the largest operands, (2^32 - 1)^2 + 2 * (2^32 - 1) is exactly 2^64 -
      // 1.
      std::uint64_t t = static_cast<std::uint64_t>(d_[i]) * o.d_[j] + r[i + j] + vai;
      r[i + j] = static_cast<std::uint32_t>(t);
      vai = t >> 32;
    }
    // Row `i` has not touched this limb before, so the last carry is stored rather than added.
    r[i + o.d_.size()] = static_cast<std::uint32_t>(vai);
  }
  while (!r.empty() && r.back() == 0) r.pop_back();
  d_ = std::move(r);
  return *this;
}

// Adds the low 32 bits of `v` at each limb and folds the carry into what is left of `v`. The loop
// ends once both are used up: 0xFFFFFFFF plus 1 becomes the limbs 0, 1.
Contagem& Contagem::operator+=(std::uint64_t v) {
  size_t i = 0;
  while (v) {
    if (i == d_.size()) d_.push_back(0);
    std::uint64_t t = static_cast<std::uint64_t>(d_[i]) + (v & 0xFFFFFFFFu);
    d_[i] = static_cast<std::uint32_t>(t);
    v = (v >> 32) + (t >> 32);
    ++i;
  }
  return *this;
}

// With no zero limb at the top, more limbs means a larger number; equal lengths are decided from
// the most significant limb down.
std::strong_ordering Contagem::operator<=>(const Contagem& o) const {
  if (d_.size() != o.d_.size()) return d_.size() <=> o.d_.size();
  for (size_t i = d_.size(); i-- > 0;)
    if (d_[i] != o.d_[i]) return d_[i] <=> o.d_[i];
  return std::strong_ordering::equal;
}

// Divides a copy repeatedly by 10^9 and keeps the remainders as groups of nine digits.
std::string Contagem::texto() const {
  if (d_.empty()) return "0";
  std::vector<std::uint32_t> n = d_;
  std::vector<std::uint32_t> grupos;  // base 10^9, least significant first
  while (!n.empty()) {
    std::uint64_t resto = 0;
    for (size_t i = n.size(); i-- > 0;) {
      // `resto` is below 10^9, so the quotient fits in 32 bits and storing it back loses nothing.
      std::uint64_t t = (resto << 32) | n[i];
      n[i] = static_cast<std::uint32_t>(t / 1000000000u);
      resto = t % 1000000000u;
    }
    grupos.push_back(static_cast<std::uint32_t>(resto));
    while (!n.empty() && n.back() == 0) n.pop_back();
  }
  std::string s = std::to_string(grupos.back());
  char buf[16];
  for (size_t i = grupos.size() - 1; i-- > 0;) {
    // Groups after the first need their leading zeros: 5000000012 splits into 5 and 12, and must
    // read "5" followed by "000000012".
    std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(grupos[i]));
    s += buf;
  }
  return s;
}

std::string Contagem::agrupado(char separador) const {
  std::string s = texto();
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    // A separator goes in wherever the digits still to come are a multiple of three: 1234567 with
    // '.' gives 1.234.567.
    if (i > 0 && (s.size() - i) % 3 == 0) r += separador;
    r += s[i];
  }
  return r;
}

// The exact value when it fits a signed 64-bit integer, else nothing. More than two limbs is
// already at least 2^64, and two limbs can still exceed the signed maximum.
std::optional<std::int64_t> Contagem::int64() const {
  if (d_.size() > 2) return std::nullopt;
  std::uint64_t v = 0;
  for (size_t i = d_.size(); i-- > 0;) v = (v << 32) | d_[i];
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

double Contagem::aproximado() const { return ler_float(texto()).value_or(std::numeric_limits<double>::infinity()); }

// An integer while the count fits 64 signed bits; beyond that a real, which may be rounded.
Json Contagem::json() const {
  if (auto v = int64()) return *v;
  return aproximado();
}

// ===========================================================================
// Ranges

Triplo _faixa_numerica(const std::string& nome, const Json& faixa) {
  auto preencha = [&] { return ErroDeAcao("faixa invalida em " + nome + ": preencha de, passo e ate"); };
  if (!faixa.is_array() || faixa.size() != 3) throw preencha();
  Triplo t{};
  for (size_t i = 0; i < 3; ++i) {
    std::optional<double> x = real_de(faixa[i], true);
    if (!x) throw preencha();
    t[i] = *x;
  }
  const double de = t[0], passo = t[1], ate = t[2];
  // The finite checks come first because comparisons with NaN are false and would let it through.
  // `ate` equal to `de` is accepted and counts as one point.
  if (!std::isfinite(de) || !std::isfinite(passo) || !std::isfinite(ate) || passo <= 0 || ate < de)
    throw ErroDeAcao("faixa invalida em " + nome + ": o passo tem que ser maior que zero e 'ate' >= 'de'");
  return t;
}

MapaFaixas _faixas_numericas(const Json& faixas) {
  MapaFaixas r;
  if (vazio(faixas)) return r;
  if (!faixas.is_object()) throw ErroArgumento("faixas deve ser um mapeamento: " + texto_de(faixas));
  for (auto it = faixas.begin(); it != faixas.end(); ++it) r[it.key()] = _faixa_numerica(it.key(), *it);
  return r;
}

// Product of the points of each range, both ends counted; an empty map gives 1. The product is
// exact at any size, so callers can compare it with a limit without overflow.
Contagem combinacoes(const MapaFaixas& faixas) {
  Contagem n(1);
  for (const auto& [nome, t] : faixas) {
    const double q = (t[2] - t[0]) / t[1];
    if (!std::isfinite(q))
      throw std::overflow_error("combinacoes: a faixa de " + nome + " tem pontos demais para contar (" + texto_float(q) +
                                ")");
    // The small addition makes up for division falling just short: 0 to 0.3 by 0.1 gives
    // 2.9999999999999996, which must count as 3 steps and so 4 points.
    const double piso = std::floor(q + 0.000000001);
    if (piso < 0) throw std::domain_error("combinacoes: a faixa de " + nome + " termina antes de comecar");
    Contagem k = Contagem::de_double(piso);
    k += 1;
    n *= k;
  }
  return n;
}

Json json_de(const MapaFaixas& faixas) {
  Json r = Json::object();
  for (const auto& [nome, t] : faixas) r[nome] = Json::array({t[0], t[1], t[2]});
  return r;
}

namespace interno {

// Does no checking of its own: each member must already be an array of three numbers, as `json_de`
// writes them.
MapaFaixas mapa_de_json(const Json& etapa) {
  MapaFaixas m;
  for (auto it = etapa.begin(); it != etapa.end(); ++it)
    m[it.key()] = Triplo{como_double((*it)[0]), como_double((*it)[1]), como_double((*it)[2])};
  return m;
}

std::vector<std::string> nomes_ordenados(const Json& etapa) {
  std::vector<std::string> r;
  for (auto it = etapa.begin(); it != etapa.end(); ++it) r.push_back(it.key());
  std::sort(r.begin(), r.end());
  return r;
}

}  // namespace interno

// ===========================================================================
// Suggested ranges

const std::vector<FaixaFixa> FAIXAS_FIXAS = {
    {"^ExitAfterBars\\d*$", 10, 1, 40},
    {"^TrailingStopCoef\\d*$", 1.2, 0.1, 3},
};
const Regex DECIMAL("(coef|cef|mult|ratio|factor|fator|deviation|desvio)\\d*$", Regex::SEM_CAIXA);
const Regex PERIODO("(period|prd|length|lng|fast|slow|smooth|smt|sgn|ema|bars)\\d*$", Regex::SEM_CAIXA);

namespace {

// Compiled once, on the first call, in the order of `FAIXAS_FIXAS`; `faixa_padrao` pairs the two
// lists by index.
const std::vector<Regex>& padroes_fixos() {
  static const std::vector<Regex> r = [] {
    std::vector<Regex> v;
    for (const FaixaFixa& f : FAIXAS_FIXAS) v.emplace_back(f.padrao, Regex::SEM_CAIXA);
    return v;
  }();
  return r;
}

// A value for the suggested ranges as a number: a number, or a text as the
// trader types numbers. Booleans are turned away by the caller.
std::optional<double> numero_sugerido(const Json& v) {
  if (v.is_number()) return como_double(v);
  if (v.is_string()) return ler_como_numero(v.get_ref<const std::string&>());
  return std::nullopt;
}

// The nearest double to 10^n, read from its decimal text.
double potencia10(int n, int base = 1) {
  return ler_float(std::to_string(base) + "e" + std::to_string(n)).value();
}

}  // namespace

// Decimal places in the shortest use of `texto_float`: 1.25 gives 2 and 3.0 gives 0. Text with an
// exponent counts as 10 places.
int _casas(double x) {
  if (!std::isfinite(x)) return 0;
  const std::string s = texto_float(x);
  if (s.find('e') != std::string::npos) return 10;
  size_t ponto = s.find('.');
  if (ponto == std::string::npos) return 0;
  const std::string depois = s.substr(ponto + 1);
  return depois == "0" ? 0 : static_cast<int>(depois.size());
}

// Rounds a wanted step to 1, 2, 5 or 10 times a power of ten. For 0.37, `n` is -1 and `m` about
// 3.7, so the step is 0.5. Whole steps never go below 1, and a target that is zero, negative or
// NaN falls back to 1 or 0.1.
double _passo_redondo(double alvo, bool inteiro) {
  if (!(alvo > 0)) return inteiro ? 1.0 : 0.1;
  if (std::isinf(alvo)) return alvo;
  // For a finite positive value the exponent lies between -324 and 308.
  const int n = static_cast<int>(std::floor(std::log10(alvo)));
  const double m = alvo / potencia10(n);
  const int base = m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10;
  // Read as one decimal text such as "5e-1", so the step is the double nearest to it, without the
  // error of a multiplication.
  const double p = potencia10(n, base);
  if (inteiro) return std::max(1.0, arredondar_inteiro(p));
  return p;
}

// Suggests a range from one value, or from two when `vmax` is given, in either order. Nothing is
// returned for booleans, non-finite values or text that is not a number. A value of 20 with no
// matching name gets step 2 and runs from 10 to 30.
std::optional<Triplo> faixa_padrao(const std::string& nome, const Json& v, const Json& vmax) {
  if (v.is_boolean() || vmax.is_boolean()) return std::nullopt;
  const std::optional<double> x = numero_sugerido(v);
  const std::optional<double> y = vmax.is_null() ? x : numero_sugerido(vmax);
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
  const double lo = std::min(*x, *y), hi = std::max(*x, *y);
  // A name matching `DECIMAL` is treated as real even when its value is whole: a coefficient of 2
  // gets step 0.2, from 1 to 3, rather than steps of 1.
  const bool inteiro = integral(lo) && integral(hi) && !DECIMAL.procurar(nome);

  const auto& padroes = padroes_fixos();
  // The fixed range is widened where needed to take in the robot's own values: `ExitAfterBars` at
  // 60 gives 10 to 60.
  for (size_t i = 0; i < FAIXAS_FIXAS.size(); ++i)
    if (padroes[i].procurar(nome))
      return Triplo{std::min(FAIXAS_FIXAS[i].de, lo), FAIXAS_FIXAS[i].passo, std::max(FAIXAS_FIXAS[i].ate, hi)};

  const bool periodo = inteiro && PERIODO.procurar(nome);
  // Zero has no size to scale a step from, so it gets a small range of its own.
  if (lo == 0 && hi == 0) return inteiro ? Triplo{0.0, 1.0, 5.0} : Triplo{0.0, 0.1, 1.0};

  double de = 0, passo = 0, ate = 0;
  if (inteiro && std::fabs(lo) <= 5 && std::fabs(hi) <= 5) {
    passo = 1.0;
    de = lo - 3;
    ate = hi + 3;
  } else {
    passo = _passo_redondo(std::max(std::fabs(lo), std::fabs(hi)) / 10, inteiro);
    const int c = std::max({_casas(passo), _casas(lo), _casas(hi)});
    // Half the value in whole steps, rounded down, which keeps `lo` and `hi` on the step's grid.
    // The 1e-9 absorbs a quotient that lands just under a whole number.
    const double k = std::floor(std::fabs(lo) * 0.5 / passo + 1e-9);
    const double j = std::floor(std::fabs(hi) * 0.5 / passo + 1e-9);
    de = arredondar(lo - k * passo, c);
    ate = arredondar(hi + j * passo, c);
  }
  const int c = std::max({_casas(passo), _casas(lo), _casas(hi)});

  // Raising the start. A positive value below about 1e-10 makes no progress
  // once rounded to ten decimals: no range then, rather than no end.
  auto subir = [&](auto abaixo) {
    while (abaixo(de)) {
      const double novo = arredondar(de + passo, c);
      if (!(novo > de)) return false;
      de = novo;
    }
    return true;
  };
  // Periods start at 2 or more, and other positive values above zero. The start moves by whole
  // steps: a non-period value of 1 begins at -2 and is raised to 1.
  if (periodo) {
    if (!subir([](double d) { return d < 2; })) return std::nullopt;
  } else if (lo > 0) {
    if (!subir([](double d) { return d <= 0; })) return std::nullopt;
  }
  // Raising may pass the robot's own value, which must stay in the range: a period of 1 is raised
  // to 2 and comes back to 1 here.
  de = std::min(de, lo);
  return Triplo{de, passo, ate};
}

// A range centred on `v`, with `h` steps on each side that together reach about `pct` percent
// away. An even `valores` gives one point more than asked: 4 makes `h` 2, hence 5 points.
std::optional<Triplo> faixa_em_volta(const Json& v, double pct, std::int64_t valores) {
  if (!v.is_number() || vazio(v) || valores < 3 || !(pct > 0)) return std::nullopt;
  const std::int64_t h = valores / 2;
  if (v.is_number_integer()) {
    const double alvo = std::fabs(como_double(v)) * pct / 100 / static_cast<double>(h);
    const double passo_r = std::max(1.0, arredondar_inteiro(alvo));
    if (!std::isfinite(passo_r)) return std::nullopt;
    if (passo_r < 4611686018427387904.0) {  // 2^62: exact in 128 bits
      const __int128 passo = static_cast<std::int64_t>(passo_r);
      // Read by its stored signedness, so unsigned values above the signed 64-bit maximum stay
      // exact.
      const __int128 valor = v.is_number_unsigned() ? static_cast<__int128>(v.get<std::uint64_t>())
                                                    : static_cast<__int128>(v.get<std::int64_t>());
      __int128 de = valor - h * passo;
      const __int128 ate = valor + h * passo;
      // Lifts the start of a positive value to the first grid point at or above 1, in whole steps
      // so that `valor` stays on the grid. For 10 with step 10 and `h` 2, the start goes from -10
      // to 10.
      if (valor > 0 && de < 1) de += (1 - de + passo - 1) / passo * passo;
      return Triplo{static_cast<double>(de), static_cast<double>(passo), static_cast<double>(ate)};
    }
    // A step this large only comes from an enormous percentage: plain reals.
    const double valor = como_double(v);
    double de = valor - static_cast<double>(h) * passo_r;
    if (valor > 0 && de < 1) de += std::ceil((1 - de) / passo_r) * passo_r;
    return Triplo{de, passo_r, valor + static_cast<double>(h) * passo_r};
  }
  const double valor = v.get<double>();
  if (!std::isfinite(valor)) return std::nullopt;
  const int c = std::fabs(valor) >= 1 ? 2 : 3;
  // The step is never finer than the decimals kept, 0.01 or 0.001; without this floor a small
  // value could round to a step of zero.
  const double passo = std::max(arredondar(std::fabs(valor) * pct / 100 / static_cast<double>(h), c), potencia10(-c));
  if (!std::isfinite(passo)) return std::nullopt;
  return Triplo{arredondar(valor - static_cast<double>(h) * passo, c), passo,
                arredondar(valor + static_cast<double>(h) * passo, c)};
}

}  // namespace quorvex::acoes
