/*
 * Does calendar arithmetic on plain year, month and day values, and reads and writes them as
 * fixed-width text. The month-length table with its leap-year rule underlies day counting, month
 * shifting and validation.
 */
#include "quorvex/datas.hpp"

#include <cstdio>

namespace quorvex {

bool bissexto(int ano) { return ano % 4 == 0 && (ano % 100 != 0 || ano % 400 == 0); }

int dias_do_mes(int ano, int mes) {
  static const int DIAS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mes == 2 && bissexto(ano)) return 29;
  return DIAS[mes - 1];
}

std::int64_t numero_do_dia(const Data& d) {
  // Whole years before, then whole months of this year, then the day.
  std::int64_t y = d.ano - 1;
  // Leap days of the finished years are added here. For 2024-03-01, 2023 years give 738885 days,
  // and January and February add 60, making 738945.
  std::int64_t n = y * 365 + y / 4 - y / 100 + y / 400;
  for (int m = 1; m < d.mes; ++m) n += dias_do_mes(d.ano, m);
  return n + d.dia - 1;
}

Data mais_meses(const Data& d, int meses) {
  std::int64_t m = static_cast<std::int64_t>(d.mes - 1) + meses;
  std::int64_t q = m / 12, r = m % 12;
  // C++ remainders follow the dividend's sign. Two months before 2024-01-31 gives r = -2, which
  // becomes 10 with q = -1: November 2023, day cut to 30.
  if (r < 0) {
    r += 12;
    q -= 1;
  }
  Data out;
  out.ano = static_cast<int>(d.ano + q);
  out.mes = static_cast<int>(r) + 1;
  int ultimo = dias_do_mes(out.ano, out.mes);
  out.dia = d.dia < ultimo ? d.dia : ultimo;
  return out;
}

std::optional<Data> ler_data(std::string_view t, char separador) {
  if (t.size() != 10 || t[4] != separador || t[7] != separador) return std::nullopt;
  auto digitos = [&](size_t de, size_t n, int& valor) {
    valor = 0;
    for (size_t i = de; i < de + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      valor = valor * 10 + (t[i] - '0');
    }
    return true;
  };
  Data d;
  if (!digitos(0, 4, d.ano) || !digitos(5, 2, d.mes) || !digitos(8, 2, d.dia)) return std::nullopt;
  // The month is checked before dias_do_mes, which uses it as a table index.
  if (d.ano < 1 || d.mes < 1 || d.mes > 12 || d.dia < 1 || d.dia > dias_do_mes(d.ano, d.mes)) return std::nullopt;
  return d;
}

std::string texto_data(const Data& d, char separador) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%c%02d%c%02d", d.ano, separador, d.mes, separador, d.dia);
  return buf;
}

}  // namespace quorvex
