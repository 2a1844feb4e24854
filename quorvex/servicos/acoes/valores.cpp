// The values of a request: the readers every action uses, and the typing of
// the robot inputs and dates a trader types.
#include "quorvex/servicos/acoes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quorvex/nucleo/datahora.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/servicos/acoes/interno.hpp"
#include "quorvex/servicos/robos.hpp"

namespace quorvex::acoes {

// One to 40 characters, the same length nome_derivado trims to before adding its suffix.
const Regex NOME_BATERIA("^[A-Za-z0-9_-]{1,40}$");
// The first character may not be a digit, and the whole name has at most 63 characters.
const Regex NOME_PARAMETRO("^[A-Za-z_][A-Za-z0-9_]{0,62}$");
// An empty text matches. Commas, quotes, slashes and accented letters do not.
const Regex TEXTO_OK("^[A-Za-z0-9 :._-]{0,60}$");

namespace interno {

// A key holding null counts as present, and a value that is not an object has no keys rather than
// raising an error.
bool tem(const Json& m, const char* chave) { return m.is_object() && m.contains(chave); }

// Empty values such as null, 0, "" or [] become an empty object, so callers can iterate over the
// result directly. Only a filled value of another kind is refused.
Json mapeamento(const Json& m, const char* chave) {
  const Json& v = membro(m, chave);
  if (vazio(v)) return Json::object();
  if (!v.is_object()) throw ErroDeAcao(std::string("pedido invalido: ") + chave + " deve ser um mapeamento");
  return v;
}

std::optional<double> ler_como_numero(std::string_view s) {
  OpcoesDecimal o;
  o.sublinhado = true;
  return ler_decimal(s, o);
}

// The finite test is needed because infinity equals its own floor and would otherwise pass as a
// whole number.
bool integral(double x) { return std::isfinite(x) && x == std::floor(x); }

bool modelo_valido(std::int64_t m) {
  return std::any_of(MODELOS.begin(), MODELOS.end(), [&](const auto& p) { return p.first == m; });
}

}  // namespace interno

namespace {

// An integral finite double as an input value: a 64-bit integer when it fits,
// else its exact digit text.
Json inteiro_de_double(double x) {
  // The upper bound is strict: 2^63 is exact as a double but one above the largest 64-bit integer,
  // so casting it would be undefined. -2^63 itself fits.
  if (x >= -DOIS_63 && x < DOIS_63) return static_cast<std::int64_t>(x);
  // The digits are produced from the magnitude and the sign is put back as text.
  std::string digitos = Contagem::de_double(std::fabs(x)).texto();
  return x < 0 ? "-" + digitos : digitos;
}

}  // namespace

// ===========================================================================
// Reading request values

bool vazio(const Json& v) {
  // Texts are judged by length alone, so "0" and "false" are not empty. Not-a-number is not empty
  // either, as it does not equal 0.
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

// Null gives the word "None" and booleans give capitalised words, so callers that compare the text
// lower it first or test for emptiness beforehand.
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

// Values beyond 64 bits are clamped to the nearest limit instead of wrapping, which lets callers'
// range checks see a huge number as huge. Booleans, null and containers give no value.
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
      // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2. Callers that must refuse
      // fractions check before calling, as alavancagem_de does.
      x = std::trunc(x);
      if (x >= DOIS_63) return MAIOR;
      if (x < -DOIS_63) return MENOR;
      return static_cast<std::int64_t>(x);
    }
    case Json::value_t::string: {
      std::string s = aparar(v.get_ref<const std::string&>());
      std::string_view d(s);
      bool negativo = !d.empty() && d.front() == '-';
      if (!d.empty() && (d.front() == '+' || d.front() == '-')) d.remove_prefix(1);
      // Only digits after one optional sign are accepted: " +12 " reads as 12, while "2.0" and
      // "1e3" are refused.
      if (d.empty() || d.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      if (auto n = ler_inteiro(s)) return n;
      return negativo ? MENOR : MAIOR;  // digits beyond 64 bits
    }
    default:
      return std::nullopt;
  }
}

// Booleans are not numbers here and give no value. The result is not checked for being finite, so
// callers with limits do that themselves.
std::optional<double> real_de(const Json& v, bool virgula) {
  if (v.is_number()) return como_double(v);
  if (!v.is_string()) return std::nullopt;
  OpcoesDecimal o;
  o.virgula = virgula;
  return ler_decimal(v.get_ref<const std::string&>(), o);
}

std::optional<double> deposito_de(const Json& v) {
  const std::optional<double> x = real_de(v, true);
  if (!x || !std::isfinite(*x) || !(*x > 0) || *x > DEPOSITO_MAX) return std::nullopt;
  return x;
}

std::optional<std::int64_t> alavancagem_de(const Json& v) {
  if (v.is_number_float()) {
    const double x = v.get<double>();
    // inteiro_de would cut 100.5 to 100, so a fraction is refused first. A float 100.0 is
    // accepted, but the text "100.0" is not.
    if (!std::isfinite(x) || x != std::trunc(x)) return std::nullopt;
  } else if (!v.is_number_integer() && !v.is_string()) {
    return std::nullopt;  // a boolean would read as 0 or 1
  }
  const std::optional<std::int64_t> n = inteiro_de(v);
  if (!n || *n < 1 || *n > ALAVANCAGEM_MAX) return std::nullopt;
  return n;
}

// ===========================================================================
// Typing of input values and dates

namespace interno {

// Changes the mapping in place and only its direct text values; numbers, booleans and nested
// containers stay as they are.
void tipar(Json& params) {
  if (!params.is_object()) throw ErroTipo("os parametros devem ser um mapeamento: " + texto_de(params));
  for (auto it = params.begin(); it != params.end(); ++it)
    if (it->is_string()) *it = robos::_tipado(it->get_ref<const std::string&>());
}

}  // namespace interno

Json _tipados(const Json& params) {
  Json r = params;
  tipar(r);
  return r;
}

// Tries boolean, then number, then plain text, so a text that reads as a number never stays text.
Json _valor_novo(const std::string& nome, const Json& v) {
  if (v.is_boolean()) return v;
  const std::string s = minusculas(aparar(texto_de(v)));
  if (s == "true") return true;
  if (s == "false") return false;
  std::optional<double> x = ler_como_numero(substituir(s, ",", "."));
  if (!x) {
    if (v.is_string()) {
      // Returns the trimmed original rather than s, which was lowered for the comparisons above,
      // so the text keeps its capitals.
      std::string t = aparar(v.get_ref<const std::string&>());
      if (TEXTO_OK.casa_inteiro(t)) return t;
    }
    throw ErroDeAcao("valor invalido para " + nome + ": use numero, true, false ou texto simples");
  }
  if (!std::isfinite(*x)) throw ErroDeAcao("valor invalido para " + nome);
  // A written decimal mark keeps the value real: "2" becomes the integer 2, while "2,0" becomes
  // the real 2.0.
  if (integral(*x) && s.find_first_of(".,") == std::string::npos) return inteiro_de_double(*x);
  return *x;
}

// The type of the original value decides how the new one is read. Anything neither boolean nor
// numeric, null included, is handled as text.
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
    // An integer input accepts 2.0, stored as 2, but refuses 2.5 instead of rounding it.
    if (!x || !integral(*x)) throw recusa();
    return inteiro_de_double(*x);
  }
  if (!TEXTO_OK.casa_inteiro(texto)) throw recusa();
  return texto;
}

std::string _data(const Json& s) {
  // Null becomes an empty text here, since texto_de would turn it into "None" and the message
  // below could not say "(vazia)".
  std::string t = substituir(aparar(vazio(s) ? std::string() : texto_de(s)), "-", ".");
  auto valida = [&] {
    auto partes = dividir(t, ".");
    if (partes.size() != 3) return false;
    const std::string &a = partes[0], &m = partes[1], &d = partes[2];
    auto numeros = [](const std::string& p, size_t de, size_t ate) {
      return p.size() >= de && p.size() <= ate && p.find_first_not_of("0123456789") == std::string::npos;
    };
    // Limiting each part to a few digits first means std::stoi can neither throw nor overflow.
    if (!numeros(a, 4, 4) || !numeros(m, 1, 2) || !numeros(d, 1, 2)) return false;
    int ano = std::stoi(a), mes = std::stoi(m), dia = std::stoi(d);
    // The month is checked before dias_no_mes uses it. 2024.2.29 passes and 2023.2.29 is refused.
    return ano >= 1 && mes >= 1 && mes <= 12 && dia >= 1 && dia <= dias_no_mes(ano, mes);
  };
  if (!valida()) throw ErroDeAcao("data invalida: " + (t.empty() ? std::string("(vazia)") : t) +
                                  " (use dia/mes/ano completo)");
  // Returned as typed apart from trimming and separators: "2024-3-5" gives "2024.3.5", without
  // added zeros.
  return t;
}

}  // namespace quorvex::acoes
