// Calendar dates without time or zone: the day arithmetic that test periods,
// walk-forward windows and date texts share.
//
// Every function is pure and safe from any thread. Dates are proleptic
// Gregorian, years 1 to 9999.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex {

/// One calendar day.
struct Data {
  int ano = 1;  ///< 1 to 9999
  int mes = 1;  ///< 1 to 12
  int dia = 1;  ///< 1 to the month's length

  auto operator<=>(const Data&) const = default;
};

/// Whether `ano` has a 29 February (divisible by 4, and not by 100 unless by 400).
bool bissexto(int ano);

/// Days of month `mes` (1 to 12) in `ano`.
int dias_do_mes(int ano, int mes);

/// Days since 0001-01-01 (which gives 0); differences are day counts.
std::int64_t numero_do_dia(const Data& d);

/// The date `meses` calendar months after `d` (negative goes back), keeping the
/// day unless the target month is shorter, then its last day.
Data mais_meses(const Data& d, int meses);

/// Reads "AAAA<sep>MM<sep>DD" (exactly four, two and two digits) into a valid
/// date; absent when the text has another form or names no real day.
std::optional<Data> ler_data(std::string_view texto, char separador);

/// "AAAA<sep>MM<sep>DD", year zero-padded to four digits.
std::string texto_data(const Data& d, char separador);

}  // namespace quorvex
