// Zone-free date-times to the second, as the tester writes them.
//
// A `DataHora` is a count of seconds since 1970-01-01 00:00:00 on the
// proleptic Gregorian calendar, with no time zone and no daylight shift: the
// tester's times are the trade server's wall clock, and every difference the
// metrics take is a plain subtraction. Years 1 to 9999 are the supported
// range. It prints as "AAAA-MM-DD HH:MM:SS" (`texto`).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvex {

/// A calendar date.
struct Data {
  int ano = 1970;
  int mes = 1;  ///< 1 to 12
  int dia = 1;  ///< 1 to the month's length
  auto operator<=>(const Data&) const = default;
};

struct DataHora {
  std::int64_t segundos = 0;  ///< since 1970-01-01 00:00:00 (may be negative)

  /// The date-time of the given fields, or absent when they name no real
  /// date and time (year outside 1..9999, month 13, 30 February, hour 24,
  /// minute or second 60).
  static std::optional<DataHora> de(int ano, int mes, int dia, int hora = 0, int minuto = 0, int segundo = 0);

  /// Midnight of day number `dias` (days since 1970-01-01, may be negative).
  static DataHora de_dias(std::int64_t dias) { return DataHora{dias * 86400}; }

  /// Day number of the date (days since 1970-01-01; floor for earlier dates).
  std::int64_t dias() const;
  /// Seconds since midnight of its date (0 to 86399).
  std::int64_t segundos_no_dia() const { return segundos - dias() * 86400; }
  /// Its calendar date.
  Data data() const;
  /// Day of the week: 0 Monday ... 5 Saturday, 6 Sunday.
  int dia_semana() const;

  /// "AAAA-MM-DD HH:MM:SS".
  std::string texto() const;

  auto operator<=>(const DataHora&) const = default;
};

/// Day number (days since 1970-01-01) of a proleptic Gregorian date; the
/// fields are not checked.
std::int64_t dias_de_data(int ano, int mes, int dia);

/// The date of a day number.
Data data_de_dias(std::int64_t dias);

/// Whether `ano` is a leap year; the length of month `mes` of `ano`.
bool ano_bissexto(int ano);
int dias_no_mes(int ano, int mes);

/// `t` moved by `meses` calendar months (negative goes back): the same day of
/// the month and time of day, or the target month's last day when it is
/// shorter (31 May minus 3 months is 29 February in a leap year).
DataHora somar_meses(DataHora t, int meses);

/// Day of the week of a day number: 0 Monday ... 6 Sunday.
int dia_semana_de_dias(std::int64_t dias);

/// Number of Saturdays and Sundays among day numbers `de` to `ate`, both
/// included (0 when `ate` < `de`). Constant time.
std::int64_t fins_de_semana(std::int64_t de, std::int64_t ate);

}  // namespace quorvex
