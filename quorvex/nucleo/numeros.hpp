// Number texts and rounding shared by every subsystem.
//
// All functions are locale-free (the decimal mark is always "."), pure and safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex {

/// The shortest decimal text that reads back as `x`, in the layout of the JSON
/// writer: plain notation with at least one digit after the point when `x` is 0
/// or 1e-4 <= |x| < 1e16 ("10000.0", "0.1", "-0.0"); otherwise the significant
/// digits, a point only when there are several, "e", sign and at least two
/// exponent digits ("1e-05", "1e+16", "1.2345678901234568e+17"). Not-a-number and
/// the infinities give "NaN", "Infinity", "-Infinity".
std::string texto_float(double x);

/// The C "%.<precisao>g" text of `x` ("inf", "-inf", and "nan" for every NaN,
/// whatever its sign bit).
std::string formato_g(double x, int precisao);

/// The C "%.<casas>f" text of `x`: correctly rounded from the exact binary
/// value, an exact tie to the even digit ("inf", "-inf", and "nan" for every
/// NaN).
std::string fixo(double x, int casas);

/// "%+.<casas>f": `fixo` with a plus sign before a value whose sign bit is
/// clear ("+1.00", "+0.00", "-0.00" for -0.0, "+inf"); "+nan" for any NaN.
std::string fixo_com_sinal(double x, int casas);

/// "{:,.<casas>f}": `fixo` with the integer digits grouped in threes by ","
/// whatever the PC's locale ("-12,345.68", "1,000.00", "999.50"); the
/// specials as `fixo` gives them.
std::string fixo_agrupado(double x, int casas);

/// A real printed without a stated format: `texto_float`'s shortest
/// round-trip form ("2.0", "0.1", "1e+16"), but the specials as "inf",
/// "-inf" and "nan", the way the system's text reports write them.
std::string texto_real(double x);

/// `x` rounded to `casas` decimals (casas >= 0): the nearest value to the exact
/// binary value, an exact tie to the even digit (2.675 -> 2.67, 0.125 -> 0.12,
/// 0.375 -> 0.38). NaN and the infinities come back unchanged.
double arredondar(double x, int casas);

/// Appends `texto_float(arredondar(x, casas))` to `destino`. Where the
/// rounded decimal digits can be read back only as the rounded value (the
/// usual amounts and ratios), they are that text themselves and are written
/// at once, without the two conversions.
void anexar_arredondado(std::string& destino, double x, int casas);

/// `x` rounded to an integral value, an exact tie to the even one (2.5 -> 2).
double arredondar_inteiro(double x);

/// A decimal number read from text as a floating value, blanks around it
/// allowed: optional sign, digits with an optional point and exponent, or
/// "inf", "infinity", "nan" in any letter case. A value beyond the largest
/// double reads as infinity and one below the smallest as zero, by the place
/// of its first significant digit ("0." and 400 zeros and "1" is 0.0, "1" and
/// 400 zeros and "e-1" infinity). Absent when the text is not one.
std::optional<double> ler_float(std::string_view texto);

/// A decimal integer read from text, blanks around it and a sign allowed.
/// Absent when the text is not one or does not fit 64 bits.
std::optional<std::int64_t> ler_inteiro(std::string_view texto);

/// The ways a trader's number text may be written, for `ler_decimal`.
struct OpcoesDecimal {
  /// "inf", "infinity" and "nan" in any letter case, with an optional sign,
  /// read as the non-finite numbers.
  bool palavras = true;
  /// A single "_" between two digits is allowed and ignored ("1_000").
  bool sublinhado = false;
  /// Every "," is taken as the decimal point first ("2,5" is 2.5; "1.000,5"
  /// becomes "1.000.5", which does not read).
  bool virgula = false;
};

/// A number typed by a person: Unicode white space around it allowed, an
/// optional "+" or "-", then ASCII digits with an optional "." and further
/// digits, or "." and digits, then an optional exponent ("e" or "E", an
/// optional sign, digits), plus what `opcoes` admits. A magnitude beyond the
/// doubles reads as an infinity, one below them as zero. Absent when the text
/// is none of these (no hexadecimal, no thousands separator, no empty text).
std::optional<double> ler_decimal(std::string_view texto, const OpcoesDecimal& opcoes = {});

/// The exactly rounded sum of `valores` (no loss from the order of addition).
/// A compensated sum is used when its rounding can be proved correct, else
/// `soma_parciais`; both give the same result.
double soma_exata(const std::vector<double>& valores);

/// The exactly rounded sum by Shewchuk's partials (as Python's math.fsum).
/// A partial sum beyond the largest double spoils nothing: the sum is then
/// taken exactly in fixed point, so [1e308, 1e308, -1e308] gives 1e308 and
/// [1e308, 1e308] infinity. Only infinities of both signs (or a NaN among
/// the values) give NaN.
double soma_parciais(const std::vector<double>& valores);

/// A sum kept exactly while values come and go (Shewchuk's partials, as
/// `soma_parciais` keeps them): `mais` adds a value, `menos` takes away one
/// added before, `valor` is the exactly rounded sum of the values in it, the
/// same as `soma_exata` of them. Only for finite values whose partial sums
/// stay within the doubles: past that (`exata` false) the caller sums the
/// values again with `soma_exata`.
class SomaExata {
 public:
  void mais(double x);
  void menos(double x) { mais(-x); }
  /// The exactly rounded sum; meaningful while `exata`.
  double valor() const;
  bool exata() const { return !estourou_; }

 private:
  std::vector<double> parciais_;
  bool estourou_ = false;
};

/// The median of `valores` (the mean of the two middle ones for an even count);
/// NaN for an empty list.
double mediana(std::vector<double> valores);

}  // namespace quorvex
