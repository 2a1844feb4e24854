#include "quorvex/robos.hpp"

#include <string>

#include "quorvex/numeros.hpp"
#include "quorvex/texto.hpp"

namespace quorvex::robos {

namespace {

bool digitos(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// An integer text (sign, then digits) as JSON: a 64-bit integer when it fits,
// else its canonical digit text.
Json inteiro(std::string_view s) {
  bool negativo = s.front() == '-';
  if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
  size_t zeros = s.find_first_not_of('0');
  std::string_view d = zeros == std::string_view::npos ? std::string_view("0") : s.substr(zeros);
  std::string texto = (negativo && d != "0" ? "-" : "") + std::string(d);
  if (auto v = ler_inteiro(texto)) return *v;
  return texto;
}

}  // namespace

Json _tipado(std::string_view v) {
  // Most texts have nothing to trim: look at the end bytes before copying.
  auto pode_ser_branco = [](unsigned char c) { return c >= 0x80 || c <= 0x20; };
  std::string aparado;
  std::string_view s = v;
  if (!s.empty() &&
      (pode_ser_branco(static_cast<unsigned char>(s.front())) || pode_ser_branco(static_cast<unsigned char>(s.back())))) {
    aparado = aparar(s);
    s = aparado;
  }
  if (s.size() == 4 || s.size() == 5) {
    const std::string baixo = minusculas_ascii(s);
    if (baixo == "true") return true;
    if (baixo == "false") return false;
  }
  std::string_view corpo = s;
  if (!corpo.empty() && (corpo.front() == '+' || corpo.front() == '-')) corpo.remove_prefix(1);
  if (digitos(corpo)) {
    if (auto n = ler_inteiro(s)) return *n;
    return inteiro(s);
  }
  OpcoesDecimal so_decimal;
  so_decimal.palavras = false;
  if (auto x = ler_decimal(s, so_decimal)) return *x;
  return std::string(s);
}

}  // namespace quorvex::robos
