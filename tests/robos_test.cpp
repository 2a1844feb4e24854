#include "quorvex/robos.hpp"

#include <limits>

#include <gtest/gtest.h>

using namespace quorvex;

namespace {

// JSON text of a value: shows its kind (7 and 7.0 differ).
std::string forma(const Json& v) { return escrever_json(v); }

}  // namespace

// The typing of one value read from a .set file or a tester report.
TEST(RobosTipado, Tabela) {
  const double INF = std::numeric_limits<double>::infinity();
  struct Caso {
    const char* texto;
    Json esperado;
  };
  const std::vector<Caso> casos = {
      {"true", true},
      {" TRUE ", true},
      {"False", false},
      {"14", 14},
      {"007", 7},
      {"+5", 5},
      {"-3", -3},
      {"-0", 0},
      {"1.5", 1.5},
      {"5.", 5.0},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"-2.5E-2", -0.025},
      {"1e999", INF},  // the decimal reading of an overflowing exponent
      {"1,5", "1,5"},
      {"inf", "inf"},
      {"nan", "nan"},
      {"-Infinity", "-Infinity"},
      {"1_000", "1_000"},
      {"1.2.3", "1.2.3"},
      {"e5", "e5"},
      {"1e", "1e"},
      {"+", "+"},
      {".", "."},
      {"", ""},
      {"   ", ""},
      {" abc ", "abc"},
      {"1 2", "1 2"},
      {"0x10", "0x10"},
      {"\xD9\xA1\xD9\xA2", "\xD9\xA1\xD9\xA2"},  // Arabic-Indic digits are not read
      // 64-bit edges; beyond them the canonical digit text.
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"+000123456789012345678901", "123456789012345678901"},
      {"-000000000000000000000000", 0},
  };
  for (const Caso& c : casos) EXPECT_EQ(forma(robos::_tipado(c.texto)), forma(c.esperado)) << "'" << c.texto << "'";
}
