/*
 * Converts between calendar fields and a signed count of seconds, and does month and weekend
 * arithmetic on top. Fields are checked in DataHora::de, then pass through dias_de_data into one
 * number; the readers go back through dias and data_de_dias. Divisions that may meet negative
 * values round down, so dates before 1970 follow the same path.
 */
#include "quorvex/nucleo/datahora.hpp"

#include <cstdio>

namespace quorvex {

namespace {

// C++ division truncates towards zero, which would put second -1 on day 0; here -1 / 86400 gives
// -1.
std::int64_t div_piso(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

bool ano_bissexto(int ano) { return (ano % 4 == 0 && ano % 100 != 0) || ano % 400 == 0; }

// `mes` must be 1 to 12, since it indexes the table unchecked.
int dias_no_mes(int ano, int mes) {
  static constexpr int DIAS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mes == 2 && ano_bissexto(ano)) return 29;
  return DIAS[mes - 1];
}

// Civil-calendar conversions after H. Hinnant's public-domain algorithms.
std::int64_t dias_de_data(int ano, int mes, int dia) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, and so day 0.
  std::int64_t y = ano - (mes <= 2 ? 1 : 0);
  std::int64_t era = div_piso(y, 400);
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * (mes + (mes > 2 ? -3 : 9)) + 2) / 5 + dia - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Data data_de_dias(std::int64_t z) {
  z += 719468;
  std::int64_t era = div_piso(z, 146097);
  std::int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing, keeping the year within 0 to 399: the last
  // day, 146096, becomes 145999 / 365 = 399.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month 0 is March, so 10 and 11 are January and February of the next civil year: doy 306 gives
  // mp 10, 1 January.
  std::int64_t mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Data{static_cast<int>(y + (m <= 2 ? 1 : 0)), m, d};
}

std::optional<DataHora> DataHora::de(int ano, int mes, int dia, int hora, int minuto, int segundo) {
  // The month is checked first because dias_no_mes relies on it.
  if (ano < 1 || ano > 9999 || mes < 1 || mes > 12) return std::nullopt;
  if (dia < 1 || dia > dias_no_mes(ano, mes)) return std::nullopt;
  if (hora < 0 || hora > 23 || minuto < 0 || minuto > 59 || segundo < 0 || segundo > 59) return std::nullopt;
  return DataHora{dias_de_data(ano, mes, dia) * 86400 + hora * 3600 + minuto * 60 + segundo};
}

std::int64_t DataHora::dias() const { return div_piso(segundos, 86400); }

Data DataHora::data() const { return data_de_dias(dias()); }

int DataHora::dia_semana() const { return dia_semana_de_dias(dias()); }

std::string DataHora::texto() const {
  Data d = data();
  std::int64_t s = segundos_no_dia();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.ano, d.mes, d.dia, static_cast<int>(s / 3600),
                static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
  return buf;
}

DataHora somar_meses(DataHora t, int meses) {
  Data d = t.data();
  // Months go into one running count, so year borrows need no special case: January 2024 minus 1
  // is 24287, which splits into 2023 and month 12.
  std::int64_t total = static_cast<std::int64_t>(d.ano) * 12 + (d.mes - 1) + meses;
  int ano = static_cast<int>(div_piso(total, 12));
  int mes = static_cast<int>(total - static_cast<std::int64_t>(ano) * 12) + 1;
  int dia = d.dia;
  int ultimo = dias_no_mes(ano, mes);
  if (dia > ultimo) dia = ultimo;
  return DataHora{dias_de_data(ano, mes, dia) * 86400 + t.segundos_no_dia()};
}

int dia_semana_de_dias(std::int64_t dias) {
  // 1970-01-01 was a Thursday (3 when Monday is 0).
  std::int64_t r = (dias + 3) % 7;
  // The remainder keeps the dividend's sign: day -4 gives -1, which becomes 6, Sunday.
  if (r < 0) r += 7;
  return static_cast<int>(r);
}

std::int64_t fins_de_semana(std::int64_t de, std::int64_t ate) {
  if (ate < de) return 0;
  // Weekend days among the day numbers below n, counted from a base that is a
  // multiple of 7 below every supported date (so the weekday pattern holds).
  constexpr std::int64_t BASE = 7 * 200000;
  auto abaixo = [](std::int64_t n) {
    n += BASE;
    std::int64_t q = div_piso(n, 7);
    std::int64_t r = n - q * 7;
    // Within a week that starts on the base's weekday (Thursday), the 3rd and
    // 4th days are Saturday and Sunday.
    return 2 * q + (r > 2 ? 1 : 0) + (r > 3 ? 1 : 0);
  };
  // The base cancels out in the difference, and ate + 1 makes the last day count: days 0 to 6 give
  // 2.
  return abaixo(ate + 1) - abaixo(de);
}

}  // namespace quorvex
