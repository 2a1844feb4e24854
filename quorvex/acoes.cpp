/*
 * Turns a trader's request for a new test, given as JSON, into checked test records, with the test
 * it starts from filling in whatever the request leaves out. Small readers first bring loosely
 * typed JSON values to numbers, texts, dates and ranges, refusing bad ones mostly with an
 * ErroDeAcao whose text names the problem. montar_novo runs them in a fixed order: fixed values,
 * added inputs, changed inputs, ranges, stages, limits, dates, and at last the walk-forward plan.
 * Grid sizes are counted with Contagem, an unsigned integer of unlimited size, so that a huge
 * product of ranges is compared with the limit exactly instead of wrapping.
 */
#include "quorvex/acoes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>

#include "quorvex/datahora.hpp"
#include "quorvex/etapas.hpp"
#include "quorvex/plataforma.hpp"
#include "quorvex/robos.hpp"
#include "quorvex/texto.hpp"

namespace quorvex::acoes {

// The three patterns are applied with casa_inteiro, to the whole text. NOME_PARAMETRO is an
// identifier of at most 63 characters that does not start with a digit. TEXTO_OK accepts the empty
// text and keeps out commas, quotes, "=", "|", line breaks and accented letters.
const Regex NOME_BATERIA("^[A-Za-z0-9_-]{1,40}$");
const Regex NOME_PARAMETRO("^[A-Za-z_][A-Za-z0-9_]{0,62}$");
const Regex TEXTO_OK("^[A-Za-z0-9 :._-]{0,60}$");

namespace {

constexpr double DOIS_63 = 9223372036854775808.0;  // 2^63

const char* const MSG_BATERIA = "nome da bateria: use so letras, numeros, _ ou - (ate 40)";

// The value under `chave` of a request mapping; null when it is absent or the
// request is no mapping.
const Json& obter(const Json& m, const char* chave) {
  // One shared null, so that a reference can be returned when nothing is found. Otherwise the
  // reference points into `m`, which must outlive it.
  static const Json nulo;
  if (!m.is_object()) return nulo;
  auto it = m.find(chave);
  return it == m.end() ? nulo : *it;
}

// Presence alone, so a key holding null counts as present. {"modo": null} is therefore refused in
// montar_novo, while a request without "modo" gets the default.
bool tem(const Json& m, const char* chave) { return m.is_object() && m.contains(chave); }

// A request key that holds a mapping: an empty mapping when the value is
// empty; any other value is refused.
Json mapeamento(const Json& m, const char* chave) {
  const Json& v = obter(m, chave);
  // Emptiness is tested before the kind, so null, "", 0, false and [] all read as "nothing given";
  // only a non-empty value of another kind is refused.
  if (vazio(v)) return Json::object();
  if (!v.is_object()) throw ErroDeAcao(std::string("pedido invalido: ") + chave + " deve ser um mapeamento");
  return v;
}

// The reading of a number the trader typed: "_" between digits and the words
// for infinity and not-a-number allowed.
std::optional<double> ler_como_numero(std::string_view s) {
  OpcoesDecimal o;
  o.sublinhado = true;
  return ler_decimal(s, o);
}

// An integral finite double as an input value: a 64-bit integer when it fits,
// else its exact digit text.
Json inteiro_de_double(double x) {
  // The upper bound is exclusive because 2^63 itself does not fit, and casting a double outside
  // the range is undefined behaviour. 1e20 takes the other path and becomes the text
  // "100000000000000000000".
  if (x >= -DOIS_63 && x < DOIS_63) return static_cast<std::int64_t>(x);
  std::string digitos = Contagem::de_double(std::fabs(x)).texto();
  return x < 0 ? "-" + digitos : digitos;
}

bool integral(double x) { return std::isfinite(x) && x == std::floor(x); }

// A robot input's value as JSON (a range in its stored form).
Json como_json(const ValorParametro& v) {
  if (const Faixa* f = std::get_if<Faixa>(&v)) return Json{{"faixa", Json::array({f->inicio, f->passo, f->fim})}};
  return std::get<Json>(v);
}

// Runs of characters outside [A-Za-z0-9_-] made one "_", then the first 50.
std::string rotulo_limpo(std::string_view s) {
  // Works on bytes: the two UTF-8 bytes of an accented letter fall in one run and give a single
  // "_", so "a  b/c" becomes "a_b_c". The result is pure ASCII, which is why cutting it at 50
  // cannot split a character.
  std::string r;
  bool corrida = false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (ok) {
      r += c;
      corrida = false;
    } else if (!corrida) {
      r += '_';
      corrida = true;
    }
  }
  if (r.size() > 50) r.resize(50);
  return r;
}

// Tomorrow's date on the PC's local calendar, "AAAA.MM.DD".
std::string amanha() {
  plataforma::DataHora h = plataforma::hora_local(plataforma::agora());
  // Adding one to the day number lets the conversion back carry over the ends of months and years:
  // 2024.12.31 gives 2025.01.01.
  Data d = data_de_dias(dias_de_data(h.ano, h.mes, h.dia) + 1);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d.%02d.%02d", d.ano, d.mes, d.dia);
  return buf;
}

// Inverse of json_de. It reads items 0 to 2 of each value without checking, so the caller must
// pass a mapping of name to [start, step, end].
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

bool modelo_valido(std::int64_t m) {
  return std::any_of(MODELOS.begin(), MODELOS.end(), [&](const auto& p) { return p.first == m; });
}

}  // namespace

// ===========================================================================
// Reading request values

bool vazio(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return !v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return v.get<double>() == 0.0;
    case Json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    default:
      return v.empty();
  }
}

// Gives the spelling that the other readers build on: booleans are "True" and "False" and null is
// "None", so callers that compare words lowercase the text first. Lists and mappings become
// compact JSON, which lets error messages quote any value.
std::string texto_de(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "None";
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_float: {
      double x = v.get<double>();
      if (std::isnan(x)) return "nan";
      if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
      return texto_float(x);
    }
    default: {
      OpcoesJson o;
      o.compacto = true;
      o.so_ascii = false;
      return escrever_json(v, o);
    }
  }
}

// Reads an integer leniently: fractions are cut toward zero (2.9 gives 2, -0.5 gives 0) and values
// beyond 64 bits stick at the nearest limit, so that a later range check sees a huge number and
// not a wrapped one. Texts must be a sign and digits only, so "12.5" has no value; neither do
// booleans, null, NaN or infinity.
std::optional<std::int64_t> inteiro_de(const Json& v) {
  constexpr std::int64_t MAIOR = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MENOR = std::numeric_limits<std::int64_t>::min();
  switch (v.type()) {
    case Json::value_t::number_unsigned: {
      // 2^63 .. 2^64-1 arrive unsigned: never let them wrap to negatives.
      std::uint64_t u = v.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(MAIOR) ? MAIOR : static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_float: {
      double x = v.get<double>();
      if (!std::isfinite(x)) return std::nullopt;
      x = std::trunc(x);
      if (x >= DOIS_63) return MAIOR;
      if (x < -DOIS_63) return MENOR;
      return static_cast<std::int64_t>(x);
    }
    case Json::value_t::string: {
      std::string s = aparar(v.get_ref<const std::string&>());
      std::string_view d(s);
      bool negativo = !d.empty() && d.front() == '-';
      // Only the view `d` loses the sign; `s` keeps it for ler_inteiro. Once `d` is known to be
      // all digits, a failed read is taken to mean overflow, and the sign picks which limit to
      // return.
      if (!d.empty() && (d.front() == '+' || d.front() == '-')) d.remove_prefix(1);
      if (d.empty() || d.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      if (auto n = ler_inteiro(s)) return n;
      return negativo ? MENOR : MAIOR;  // digits beyond 64 bits
    }
    default:
      return std::nullopt;
  }
}

// Booleans, null and containers have no value here. The result may still be infinite or NaN when a
// JSON number is, so callers test it with isfinite.
std::optional<double> real_de(const Json& v, bool virgula) {
  if (v.is_number()) return como_double(v);
  if (!v.is_string()) return std::nullopt;
  OpcoesDecimal o;
  o.virgula = virgula;
  return ler_decimal(v.get_ref<const std::string&>(), o);
}

// ===========================================================================
// Typing of input values and dates

namespace {

// `_tipados` over a mapping the caller owns, in place.
void tipar(Json& params) {
  if (!params.is_object()) throw ErroTipo("os parametros devem ser um mapeamento: " + texto_de(params));
  for (auto it = params.begin(); it != params.end(); ++it)
    if (it->is_string()) *it = robos::_tipado(it->get_ref<const std::string&>());
}

}  // namespace

// Works on a copy and leaves the caller's mapping as it was. Only text values are typed; numbers,
// booleans and containers stay as they are, and anything but a mapping raises ErroTipo, null
// included.
Json _tipados(const Json& params) {
  Json r = params;
  tipar(r);
  return r;
}

// Chooses the kind of an input that has no current value to imitate: boolean first, then number,
// then plain text. "5" and "1e3" become integers, while "5.0" and "1,5" become doubles because a
// "." or "," was typed. The kind matters later, since _mesmo_tipo holds changes to it.
Json _valor_novo(const std::string& nome, const Json& v) {
  if (v.is_boolean()) return v;
  const std::string s = minusculas(aparar(texto_de(v)));
  if (s == "true") return true;
  if (s == "false") return false;
  std::optional<double> x = ler_como_numero(substituir(s, ",", "."));
  if (!x) {
    if (v.is_string()) {
      std::string t = aparar(v.get_ref<const std::string&>());
      if (TEXTO_OK.casa_inteiro(t)) return t;
    }
    throw ErroDeAcao("valor invalido para " + nome + ": use numero, true, false ou texto simples");
  }
  // Infinity and not-a-number are refused here, after parsing, so a word read as one of them is
  // not kept as text even though TEXTO_OK would accept its letters.
  if (!std::isfinite(*x)) throw ErroDeAcao("valor invalido para " + nome);
  // `s` still has the comma as typed, since only the argument of ler_como_numero was substituted;
  // hence both signs are looked for. "1,000" is thus the double 1.0, not the integer 1000.
  if (integral(*x) && s.find_first_of(".,") == std::string::npos) return inteiro_de_double(*x);
  return *x;
}

// Makes a changed value keep the kind of the current one. A double accepts any finite number; an
// integer accepts "2.0" as 2 but refuses "2,5"; a boolean also accepts 1, 0, sim and nao. Other
// values must be plain text, which is neither trimmed nor converted.
Json _mesmo_tipo(const std::string& nome, const Json& original, const Json& novo) {
  const std::string texto = texto_de(novo);
  auto recusa = [&] { return ErroDeAcao("valor invalido para " + nome + ": " + texto); };
  if (original.is_boolean()) {
    if (novo.is_boolean()) return novo;
    const std::string t = minusculas(texto);
    if (t == "true" || t == "1" || t == "sim") return true;
    if (t == "false" || t == "0" || t == "nao" || t == "n\xC3\xA3o") return false;
    throw recusa();
  }
  if (original.is_number()) {
    std::optional<double> x = ler_como_numero(substituir(texto, ",", "."));
    if (original.is_number_float()) {
      if (!x || !std::isfinite(*x)) throw recusa();
      return *x;
    }
    if (!x || !integral(*x)) throw recusa();
    return inteiro_de_double(*x);
  }
  if (!TEXTO_OK.casa_inteiro(texto)) throw recusa();
  return texto;
}

// Returns the date with "-" turned into "." but otherwise as typed: "2024-2-9" gives "2024.2.9",
// without zeros added. The order is year, month, day, and the day is checked against the month's
// length, so "2024.02.30" is refused.
std::string _data(const Json& s) {
  std::string t = substituir(aparar(vazio(s) ? std::string() : texto_de(s)), "-", ".");
  auto valida = [&] {
    auto partes = dividir(t, ".");
    if (partes.size() != 3) return false;
    const std::string &a = partes[0], &m = partes[1], &d = partes[2];
    auto numeros = [](const std::string& p, size_t de, size_t ate) {
      return p.size() >= de && p.size() <= ate && p.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!numeros(a, 4, 4) || !numeros(m, 1, 2) || !numeros(d, 1, 2)) return false;
    // std::stoi can neither throw nor overflow here, because the line above has limited the parts
    // to four, two and two digits. In the next line the month is tested before dias_no_mes
    // receives it.
    int ano = std::stoi(a), mes = std::stoi(m), dia = std::stoi(d);
    return ano >= 1 && mes >= 1 && mes <= 12 && dia >= 1 && dia <= dias_no_mes(ano, mes);
  };
  if (!valida()) throw ErroDeAcao("data invalida: " + (t.empty() ? std::string("(vazia)") : t) +
                                  " (use dia/mes/ano completo)");
  return t;
}

// ===========================================================================
// Contagem

Contagem::Contagem(std::uint64_t v) {
  while (v) {
    d_.push_back(static_cast<std::uint32_t>(v));
    v >>= 32;
  }
}

Contagem Contagem::de_double(double x) {
  if (!integral(x) || x < 0) throw ErroArgumento("contagem de um valor que nao e inteiro nao negativo: " + texto_float(x));
  if (x == 0) return Contagem();
  int e = 0;
  double f = std::frexp(x, &e);  // x = f * 2^e, 0.5 <= f < 1
  // Scaling by 2^53 makes the whole mantissa an integer without rounding. For x = 6, f is 0.75 and
  // e is 3, so desloca is -50 and m >> 50 gives 6 again. As x is at least 1, the right shift is at
  // most 52.
  auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
  int desloca = e - 53;
  if (desloca <= 0) return Contagem(m >> -desloca);  // integral: the bits dropped are zero
  Contagem r(m);
  // A larger value is `m` shifted left: whole limbs of zeros first, then the remaining bits
  // carried from limb to limb. For 2^64, m is 2^52 and desloca is 12, which gives the limbs 0, 0,
  // 1.
  std::vector<std::uint32_t> d(static_cast<size_t>(desloca / 32), 0u);
  int bits = desloca % 32;
  std::uint32_t vai = 0;
  for (std::uint32_t limbo : r.d_) {
    // A shift by 0 bits needs its own branch: the other one would shift a 32-bit limb right by 32,
    // which is undefined.
    if (bits == 0) {
      d.push_back(limbo);
    } else {
      d.push_back((limbo << bits) | vai);
      vai = limbo >> (32 - bits);
    }
  }
  if (vai) d.push_back(vai);
  r.d_ = std::move(d);
  return r;
}

Contagem& Contagem::operator*=(const Contagem& o) {
  if (d_.empty() || o.d_.empty()) {
    d_.clear();
    return *this;
  }
  // Long multiplication into a separate vector, so a count can be multiplied by itself. The sum in
  // `t` cannot overflow: (2^32-1)^2 plus twice (2^32-1) is exactly 2^64-1.
  std::vector<std::uint32_t> r(d_.size() + o.d_.size(), 0u);
  for (size_t i = 0; i < d_.size(); ++i) {
    std::uint64_t vai = 0;
    for (size_t j = 0; j < o.d_.size(); ++j) {
      std::uint64_t t = static_cast<std::uint64_t>(d_[i]) * o.d_[j] + r[i + j] + vai;
      r[i + j] = static_cast<std::uint32_t>(t);
      vai = t >> 32;
    }
    // Plain assignment is enough, because no earlier row has reached this limb. It may stay zero,
    // hence the trimming of the top below.
    r[i + o.d_.size()] = static_cast<std::uint32_t>(vai);
  }
  while (!r.empty() && r.back() == 0) r.pop_back();
  d_ = std::move(r);
  return *this;
}

Contagem& Contagem::operator+=(std::uint64_t v) {
  size_t i = 0;
  while (v) {
    if (i == d_.size()) d_.push_back(0);
    std::uint64_t t = static_cast<std::uint64_t>(d_[i]) + (v & 0xFFFFFFFFu);
    d_[i] = static_cast<std::uint32_t>(t);
    // `v` takes in both its own upper half and the carry, so the loop runs on while either is
    // left. Adding 1 to the single limb 0xFFFFFFFF leaves 0 and appends a limb 1.
    v = (v >> 32) + (t >> 32);
    ++i;
  }
  return *this;
}

std::strong_ordering Contagem::operator<=>(const Contagem& o) const {
  // More limbs means a larger number only because the top limb is never zero. With equal lengths,
  // the highest limb that differs decides.
  if (d_.size() != o.d_.size()) return d_.size() <=> o.d_.size();
  for (size_t i = d_.size(); i-- > 0;)
    if (d_[i] != o.d_[i]) return d_[i] <=> o.d_[i];
  return std::strong_ordering::equal;
}

std::string Contagem::texto() const {
  if (d_.empty()) return "0";
  std::vector<std::uint32_t> n = d_;
  std::vector<std::uint32_t> grupos;  // base 10^9, least significant first
  while (!n.empty()) {
    std::uint64_t resto = 0;
    for (size_t i = n.size(); i-- > 0;) {
      // `resto` is below 10^9, so `t` fits in 64 bits and the quotient fits in one limb. Each pass
      // over the limbs divides the whole number by 10^9 and leaves nine decimal digits as the
      // remainder.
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
    // Groups after the first need their leading zeros: 10^9 splits into 1 and 0 and must read
    // "1000000000", not "10".
    std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(grupos[i]));
    s += buf;
  }
  return s;
}

std::string Contagem::agrupado(char separador) const {
  std::string s = texto();
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    // Counts the digits still to come, so the groups form from the right: 1234567 with "." gives
    // "1.234.567", and no separator comes first.
    if (i > 0 && (s.size() - i) % 3 == 0) r += separador;
    r += s[i];
  }
  return r;
}

// No value above 2^63-1. More than two limbs already means at least 2^64, so the shifts below
// never lose bits.
std::optional<std::int64_t> Contagem::int64() const {
  if (d_.size() > 2) return std::nullopt;
  std::uint64_t v = 0;
  for (size_t i = d_.size(); i-- > 0;) v = (v << 32) | d_[i];
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

double Contagem::aproximado() const { return ler_float(texto()).value_or(std::numeric_limits<double>::infinity()); }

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

Contagem combinacoes(const MapaFaixas& faixas) {
  Contagem n(1);
  for (const auto& [nome, t] : faixas) {
    // Points per range are floor((end - start) / step) + 1, and the counts are multiplied. The
    // quotient can be infinite even with finite ends, for instance from 0 to 1e300 in steps of
    // 1e-300, and such a range is refused before it reaches de_double. With no ranges the product
    // stays 1.
    const double q = (t[2] - t[0]) / t[1];
    if (!std::isfinite(q))
      throw std::overflow_error("combinacoes: a faixa de " + nome + " tem pontos demais para contar (" + texto_float(q) +
                                ")");
    // The small addition makes up for binary rounding: 0.3 / 0.1 comes out just under 3, and
    // without it the range 0 to 0.3 in steps of 0.1 would count 3 points instead of 4.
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

// ===========================================================================
// The new-test request builder

Json ResumoEtapa::json() const {
  return Json{{"n", n}, {"params", params}, {"combinacoes", combinacoes.json()}};
}

// Builds the tests in numbered steps whose order matters: added inputs exist before changes and
// ranges look names up, and ranges are settled before they are counted. Nothing is saved or queued
// here; the caller gets a Montagem or an exception.
Montagem montar_novo(const Json& base_spec, const Json& pedido) {
  // 1. Kind.
  const Json& tipo_v = obter(pedido, "tipo");
  const std::string tipo = tipo_v.is_string() ? tipo_v.get<std::string>() : std::string();
  if (tipo != "backtest" && tipo != "otimizacao" && tipo != "walkforward")
    throw ErroDeAcao("escolha backtest, otimizacao ou walk-forward");

  // 2. Battery.
  const Json& bateria_v = obter(pedido, "bateria");
  const std::string bateria = aparar(vazio(bateria_v) ? std::string() : texto_de(bateria_v));
  if (!NOME_BATERIA.casa_inteiro(bateria)) throw ErroDeAcao(MSG_BATERIA);

  // 3. Start test: its own errors pass unchanged.
  const TesteMT5 base = TesteMT5::de_dict(base_spec);

  // 4. Fixed values, texts of old .set files typed.
  Parametros fixos;
  // Typing comes first because the later steps go by kind: a number left as text would be changed
  // as text in step 6 and refused a range in step 7.
  for (const auto& [nome, v] : base.parametros) {
    const Json* j = std::get_if<Json>(&v);
    if (j && j->is_string())
      fixos[nome] = robos::_tipado(j->get_ref<const std::string&>());
    else
      fixos[nome] = v;
  }

  // 5. Added inputs; a name the start test has keeps the start test's value.
  const Json extras = mapeamento(pedido, "extras");
  for (auto it = extras.begin(); it != extras.end(); ++it) {
    const std::string& nome = it.key();
    if (!NOME_PARAMETRO.casa_inteiro(nome)) throw ErroDeAcao("nome de parametro invalido: " + nome);
    // Skips before _valor_novo, so the value sent for a name that already exists is not even
    // checked. To change it, the request must use "parametros", which can also change an input
    // added just above.
    if (fixos.count(nome)) continue;
    fixos[nome] = _valor_novo(nome, *it);
  }

  // 6. Changed inputs, in the kind of the current value.
  const Json parametros = mapeamento(pedido, "parametros");
  for (auto it = parametros.begin(); it != parametros.end(); ++it) {
    auto f = fixos.find(it.key());
    if (f == fixos.end()) throw ErroDeAcao("parametro desconhecido: " + it.key());
    f->second = _mesmo_tipo(it.key(), como_json(f->second), *it);
  }

  // 7. Ranges; a backtest does not read them.
  MapaFaixas faixas;
  if (tipo != "backtest") {
    const Json pedidas = mapeamento(pedido, "faixas");
    for (auto it = pedidas.begin(); it != pedidas.end(); ++it) {
      const std::string& nome = it.key();
      auto f = fixos.find(nome);
      if (f == fixos.end()) throw ErroDeAcao("parametro desconhecido: " + nome);
      const Json* j = std::get_if<Json>(&f->second);
      if (j && (j->is_boolean() || j->is_string())) throw ErroDeAcao(nome + " nao e numero: nao da para otimizar");
      faixas[nome] = _faixa_numerica(nome, *it);
    }
    if (faixas.empty()) throw ErroDeAcao("marque pelo menos um parametro para otimizar");
  }

  // 8. Mode, checked for every kind.
  std::string modo = "completa";
  if (tem(pedido, "modo")) {
    const Json& m = pedido["modo"];
    // A "modo" that is not text becomes "", which the check below refuses; only a missing key
    // means the complete grid.
    modo = m.is_string() ? m.get<std::string>() : std::string();
  }
  if (modo != "completa" && modo != "genetica") throw ErroDeAcao("modo da otimizacao: completa ou genetica");
  const bool completa = modo == "completa";

  // 9. Stages of a staged optimization.
  std::optional<std::vector<Json>> grupos;
  if (tipo == "otimizacao" && !vazio(obter(pedido, "em_etapas"))) {
    const Json etapa_de = mapeamento(pedido, "etapas");
    std::vector<Json> g;
    try {
      g = etapas::agrupar(json_de(faixas), etapa_de);
    } catch (const etapas::ErroEtapa& e) {
      throw ErroDeAcao(e.what());
    }
    if (g.size() < 2)
      throw ErroDeAcao(
          "em etapas: coloque os parametros em pelo menos 2 etapas diferentes (ou desligue 'em etapas')");
    // The grid limit holds for one stage at a time, as their counts add up instead of multiplying.
    // The genetic mode has no such limit.
    if (completa) {
      for (size_t i = 0; i < g.size(); ++i) {
        Contagem c = combinacoes(mapa_de_json(g[i]));
        if (c > Contagem(MAX_COMBINACOES))
          throw ErroDeAcao("etapa " + std::to_string(i + 1) + ": " + c.agrupado('.') +
                           " combinacoes e demais para a grade completa; use a genetica ou faixas menores");
      }
    }
    // From here on `faixas` is the first stage alone, so the count, the limit and the test record
    // cover only that stage; inputs of later stages keep their fixed value. With stages of 1000
    // and 2000 combinations, n_comb is 1000.
    faixas = mapa_de_json(g[0]);
    grupos = std::move(g);
  }

  // 10-11. Grid count and the complete grid's limit.
  const Contagem n_comb = faixas.empty() ? Contagem(1) : combinacoes(faixas);
  if (completa && n_comb > Contagem(MAX_COMBINACOES))
    throw ErroDeAcao(n_comb.agrupado('.') + " combinacoes e demais para a grade completa; use a genetica ou faixas menores");

  // 12. Tick model and deposit. A non-finite deposit would pass "<= 0" and
  // fail only when queued, after a staged plan had been saved.
  const std::optional<std::int64_t> modelo =
      inteiro_de(tem(pedido, "modelo") ? pedido["modelo"] : Json(base.modelo));
  const std::optional<double> deposito =
      real_de(tem(pedido, "deposito") ? pedido["deposito"] : Json(base.deposito), true);
  if (!modelo || !deposito || !modelo_valido(*modelo) || !std::isfinite(*deposito) || !(*deposito > 0))
    throw ErroDeAcao("modelo ou deposito invalido");

  // 13. The test's inputs: the fixed values with the ranges in place.
  Parametros params = fixos;
  for (const auto& [nome, t] : faixas) params[nome] = Faixa{Json(t[0]), Json(t[1]), Json(t[2])};

  // 14. Label.
  const Json& rotulo_v = obter(pedido, "rotulo");
  const std::string rotulo = rotulo_limpo(vazio(rotulo_v) ? bateria : texto_de(rotulo_v));

  // 15-16. End date, at most tomorrow.
  const std::string fim = _data(tem(pedido, "fim") ? pedido["fim"] : Json(base.fim));
  if (fim > amanha())
    throw ErroDeAcao("a data final (" + fim + ") e depois de hoje: use no maximo a data de hoje");

  // 17. Start date and the test record's own checks.
  std::optional<TesteMT5> teste;
  try {
    // Starts from a copy of the start test, so fields the request does not set carry over. The
    // record is built inside the try because its constructor does the checking; its value errors
    // come out as ErroDeAcao with the same text.
    CamposTeste c = base;
    c.inicio = _data(tem(pedido, "inicio") ? pedido["inicio"] : Json(base.inicio));
    c.fim = fim;
    c.modelo = *modelo;
    c.deposito = *deposito;
    c.parametros = std::move(params);
    // 0 is no optimization, 1 the complete grid and 2 the genetic one. A backtest has no ranges
    // and so gets 0 whatever its "modo" says.
    c.otimizacao = faixas.empty() ? 0 : (completa ? 1 : 2);
    c.rotulo = rotulo;
    teste.emplace(std::move(c));
  } catch (const ErroValor& e) {
    throw ErroDeAcao(e.what());
  }

  // 18. Everything but a walk-forward.
  Montagem m;
  m.bateria = bateria;
  m.combinacoes = n_comb;
  m.tipo = tipo;
  if (grupos) {
    // The summary must be made before `grupos` is moved into the result. Stages are numbered from
    // 1, with sorted input names and their own counts.
    std::vector<ResumoEtapa> resumo;
    for (size_t i = 0; i < grupos->size(); ++i)
      resumo.push_back({static_cast<std::int64_t>(i + 1), nomes_ordenados((*grupos)[i]),
                        combinacoes(mapa_de_json((*grupos)[i]))});
    m.etapas = std::move(grupos);
    m.etapas_resumo = std::move(resumo);
  }
  if (tipo != "walkforward") {
    m.testes.push_back(std::move(*teste));
    return m;
  }

  // 19. Walk-forward months.
  const Json wf = mapeamento(pedido, "wf");
  // A missing key takes the default, 24 or 6 months, but a key that is present and unreadable
  // gives no value and is refused instead of being replaced in silence.
  const std::optional<std::int64_t> is_meses = tem(wf, "is_meses") ? inteiro_de(wf["is_meses"]) : 24;
  const std::optional<std::int64_t> oos_meses = tem(wf, "oos_meses") ? inteiro_de(wf["oos_meses"]) : 6;
  if (!is_meses || !oos_meses) throw ErroDeAcao("meses do walk-forward invalidos");
  // 24 and 6 pass; 6 months of optimization with 12 of test do not. inteiro_de sticks at the
  // 64-bit limits, so an enormous number also ends here.
  if (!(1 <= *oos_meses && *oos_meses <= *is_meses && *is_meses <= 120))
    throw ErroDeAcao("walk-forward: meses de teste entre 1 e os meses de otimizacao (maximo 120)");

  // 20. The plan and its window tests.
  const std::string wf_tipo = tem(wf, "tipo") ? texto_de(wf["tipo"]) : std::string("movel");
  try {
    // `teste` serves only as the model for the windows and is not itself added to m.testes. The
    // text in wf_tipo goes on unchecked by this function; a value error raised by the call is
    // passed on with a "walk-forward: " prefix.
    auto [plano, testes] = walkforward::montar(*teste, bateria, *is_meses, *oos_meses, wf_tipo, "recuperacao", 200);
    m.plano = std::move(plano);
    m.testes = std::move(testes);
  } catch (const ErroValor& e) {
    throw ErroDeAcao(std::string("walk-forward: ") + e.what());
  }
  return m;
}

}  // namespace quorvex::acoes
