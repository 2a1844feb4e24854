#include "quorvex/nucleo/numeros.hpp"

#include <cmath>
#include <cstring>
#include <charconv>
#include <limits>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <vector>

#include "versoes_anteriores.hpp"

using namespace quorvex;

namespace {
const double INF = std::numeric_limits<double>::infinity();
const double NAN_ = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(Numeros, TextoFloatEFormatoG) {
  struct Caso {
    double x;
    const char* repr;
    const char* g10;
  };
  std::vector<Caso> casos = {
      {10000.0, "10000.0", "10000"},
      {0.1, "0.1", "0.1"},
      {0.0001, "0.0001", "0.0001"},
      {-0.0, "-0.0", "-0"},
      {0.0, "0.0", "0"},
      {1e-05, "1e-05", "1e-05"},
      {1e16, "1e+16", "1e+16"},
      {1.2345678901234568e+17, "1.2345678901234568e+17", "1.23456789e+17"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333"},
      {12345678901.0, "12345678901.0", "1.23456789e+10"},
      {2.5, "2.5", "2.5"},
      {-1.5e-7, "-1.5e-07", "-1.5e-07"},
      {NAN_, "NaN", "nan"},
      {INF, "Infinity", "inf"},
      {-INF, "-Infinity", "-inf"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(texto_float(c.x), c.repr) << c.repr;
    EXPECT_EQ(formato_g(c.x, 10), c.g10) << c.repr;
  }
}

TEST(Numeros, ArredondarComEmpateParaPar) {
  struct Caso {
    double x;
    int casas;
    double esperado;
  };
  std::vector<Caso> casos = {
      {2.675, 2, 2.67},  {0.125, 2, 0.12}, {0.375, 2, 0.38},  {2.5, 0, 2.0},      {3.5, 0, 4.0},
      {-0.125, 2, -0.12}, {1.005, 2, 1.0},  {123.456, 1, 123.5}, {1e300, 2, 1e300}, {0.1 + 0.2, 15, 0.3},
  };
  for (const auto& c : casos) EXPECT_EQ(arredondar(c.x, c.casas), c.esperado) << c.x << " " << c.casas;
  EXPECT_TRUE(std::signbit(arredondar(-0.001, 2)));
  EXPECT_TRUE(std::isnan(arredondar(NAN_, 2)));
  EXPECT_EQ(arredondar(INF, 2), INF);
  EXPECT_EQ(arredondar_inteiro(2.5), 2.0);
  EXPECT_EQ(arredondar_inteiro(-3.5), -4.0);
  EXPECT_EQ(arredondar_inteiro(2.6), 3.0);

  // Over every kind of magnitude: the nearest double to the value's exact
  // decimal digits rounded at `casas`, a zero keeping the value's sign.
  std::uint64_t k = 7;
  for (int i = 0; i < 20000; ++i) {
    k = k * 6364136223846793005ULL + 1442695040888963407ULL;
    std::uint64_t bits = k;
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (!std::isfinite(x)) continue;
    if (i % 2) x = static_cast<double>(static_cast<std::int64_t>(k >> 20) % 2000000) / 997.0 - 1000.0;
    if (i % 5 == 0) x = std::trunc(x);
    const int casas = static_cast<int>(k % 40);
    const std::string t = fixo(x, casas);
    double esperado = 0;
    std::from_chars(t.data(), t.data() + t.size(), esperado);
    if (esperado == 0) esperado = std::copysign(0.0, x);
    const double y = arredondar(x, casas);
    EXPECT_TRUE(y == esperado && std::signbit(y) == std::signbit(esperado)) << x << " " << casas;
  }
}

TEST(Numeros, AnexarArredondadoEscreveOTextoDoValorArredondado) {
  // Written at once or through arredondar and texto_float: the same text,
  // at the corners (zeros and their signs, ties, whole values, the bounds
  // where the digits stop being the value's only text) and over magnitudes
  // and decimals at random.
  auto duas_vezes = [](double x, int casas) { return texto_float(arredondar(x, casas)); };
  auto de_uma_vez = [](double x, int casas) {
    std::string s = "[";
    anexar_arredondado(s, x, casas);
    return s.substr(1);
  };
  struct Caso {
    double x;
    int casas;
    const char* texto;
  };
  const std::vector<Caso> casos = {
      {-0.00001, 4, "-0.0"}, {0.00001, 4, "0.0"},   {-0.0, 4, "-0.0"},        {0.0, 0, "0.0"},
      {0.00005, 4, "0.0001"}, {2.5, 0, "2.0"},      {-0.4, 0, "-0.0"},        {1.99999, 4, "2.0"},
      {-3.00001, 4, "-3.0"},  {1234.5, 4, "1234.5"}, {0.1 + 0.2, 4, "0.3"},   {99999999999.99, 4, "99999999999.99"},
      {1e11, 4, "100000000000.0"}, {1e16, 2, "1e+16"}, {NAN_, 4, "NaN"},      {-INF, 4, "-Infinity"},
      {2.675, 2, "2.67"},     {123.456, 20, "123.456"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(de_uma_vez(c.x, c.casas), c.texto) << c.x << " " << c.casas;
    EXPECT_EQ(duas_vezes(c.x, c.casas), c.texto) << c.x << " " << c.casas;
  }
  std::mt19937_64 g(11);
  for (int i = 0; i < 200000; ++i) {
    const double escala = std::pow(10.0, static_cast<int>(g() % 36) - 12);
    double x = std::uniform_real_distribution<double>(-1.0, 1.0)(g) * escala;
    if (i % 7 == 0) x = std::trunc(x);
    if (i % 11 == 0) x = std::round(x * 1e4) / 1e4;  // at a tie or next to one
    const int casas = static_cast<int>(g() % 18);
    ASSERT_EQ(de_uma_vez(x, casas), duas_vezes(x, casas)) << std::hexfloat << x << " " << casas;
  }
}

TEST(Numeros, Fixo) {
  EXPECT_EQ(fixo(2.675, 2), "2.67");
  EXPECT_EQ(fixo(0.125, 2), "0.12");
  EXPECT_EQ(fixo(1234567.5, 0), "1234568");
  EXPECT_EQ(fixo(-0.0, 1), "-0.0");
  EXPECT_EQ(fixo(INF, 2), "inf");
}

TEST(Numeros, FixoComSinalAgrupadoETextoReal) {
  // "%+.2f", "{:,.2f}" and the shortest form with Python-style specials.
  EXPECT_EQ(fixo_com_sinal(1.0, 2), "+1.00");
  EXPECT_EQ(fixo_com_sinal(0.0, 2), "+0.00");
  EXPECT_EQ(fixo_com_sinal(-0.0, 2), "-0.00");
  EXPECT_EQ(fixo_com_sinal(-0.455, 2), "-0.46");
  EXPECT_EQ(fixo_com_sinal(NAN_, 2), "+nan");
  EXPECT_EQ(fixo_com_sinal(INF, 2), "+inf");
  struct Caso {
    double x;
    const char* texto;
  };
  std::vector<Caso> agrupados = {
      {-12345.678, "-12,345.68"}, {1000.0, "1,000.00"}, {999.5, "999.50"},     {0.0, "0.00"},
      {-999.995, "-1,000.00"},    {1234567.125, "1,234,567.12"}, {1e12, "1,000,000,000,000.00"},
      {-100.0, "-100.00"},        {INF, "inf"},         {-INF, "-inf"},
  };
  for (const auto& c : agrupados) EXPECT_EQ(fixo_agrupado(c.x, 2), c.texto) << c.texto;
  EXPECT_EQ(fixo_agrupado(1234.5, 0), "1,234");
  EXPECT_EQ(texto_real(2.0), "2.0");
  EXPECT_EQ(texto_real(2.1), "2.1");
  EXPECT_EQ(texto_real(1e16), "1e+16");
  EXPECT_EQ(texto_real(INF), "inf");
  EXPECT_EQ(texto_real(-INF), "-inf");
  EXPECT_EQ(texto_real(NAN_), "nan");
}

TEST(Numeros, Leitura) {
  EXPECT_EQ(ler_float(" 1.5 "), 1.5);
  EXPECT_EQ(ler_float("+2e3"), 2000.0);
  EXPECT_EQ(ler_float(".5"), 0.5);
  EXPECT_EQ(ler_float("5."), 5.0);
  EXPECT_EQ(ler_float("-Infinity"), -INF);
  EXPECT_TRUE(std::isnan(*ler_float("nan")));
  EXPECT_EQ(ler_float("1e999"), INF);
  for (const char* ruim : {"", " ", "1,5", "abc", "1e", "1.2.3", "0x10", "--1"}) EXPECT_FALSE(ler_float(ruim)) << ruim;
  EXPECT_EQ(ler_inteiro(" -12 "), -12);
  EXPECT_EQ(ler_inteiro("+7"), 7);
  for (const char* ruim : {"", "1.0", "1e3", "99999999999999999999", "- 1"}) EXPECT_FALSE(ler_inteiro(ruim)) << ruim;
}

TEST(Numeros, SomaExataEMediana) {
  EXPECT_EQ(soma_exata({0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}), 1.0);
  EXPECT_EQ(soma_exata({1e100, 1.0, -1e100}), 1.0);
  EXPECT_EQ(soma_exata({}), 0.0);
  EXPECT_EQ(mediana({3, 1, 2}), 2.0);
  EXPECT_EQ(mediana({4, 1, 2, 3}), 2.5);
  EXPECT_TRUE(std::isnan(mediana({})));
}

TEST(Numeros, SomaExataRapidaIgualAsParciais) {
  // The compensated route must give exactly what the partials give, also in
  // cancellations, near-ties and huge spreads of magnitude.
  std::uint64_t s = 12345;
  auto prox = [&] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 11;
  };
  for (int caso = 0; caso < 20000; ++caso) {
    std::vector<double> v;
    int n = 1 + static_cast<int>(prox() % 40);
    for (int i = 0; i < n; ++i) {
      double m = static_cast<double>(prox()) / 9007199254740992.0 - 0.5;
      int e = static_cast<int>(prox() % 7) * (caso % 3 == 0 ? 20 : 3) - 10;
      v.push_back(std::ldexp(m, e));
    }
    if (caso % 5 == 0) {  // exact cancellation around a small remainder
      std::vector<double> neg(v);
      for (double& x : neg) x = -x;
      v.insert(v.end(), neg.begin(), neg.end());
      v.push_back(std::ldexp(1.0, -60));
    }
    if (caso % 7 == 0) v.push_back(0.1);
    ASSERT_EQ(soma_exata(v), soma_parciais(v)) << caso;
  }
  EXPECT_EQ(soma_exata({1.0, std::ldexp(1.0, -53)}), 1.0);                                 // tie to even
  EXPECT_EQ(soma_exata({1.0, std::ldexp(1.0, -53), std::ldexp(1.0, -100)}), 1.0 + std::ldexp(1.0, -52));
  EXPECT_EQ(soma_exata({INF, 1.0}), INF);
  EXPECT_TRUE(std::isnan(soma_exata({INF, -INF})));
}

TEST(Numeros, SomaExataQueGanhaEPerdeValoresComoASomaDosQueFicam) {
  // Values added and some taken away again, in another order: the sum of
  // what stays, exactly as `soma_exata` of it, also across cancellations and
  // spreads of magnitude.
  std::mt19937_64 sorte(77);
  for (int caso = 0; caso < 3000; ++caso) {
    std::vector<double> v;
    const int n = 1 + static_cast<int>(sorte() % 30);
    for (int i = 0; i < n; ++i) {
      const double m = static_cast<double>(sorte() >> 11) / 9007199254740992.0 - 0.5;
      v.push_back(std::ldexp(m, static_cast<int>(sorte() % 9) * (caso % 2 ? 15 : 2) - 30));
    }
    if (caso % 4 == 0) v.insert(v.end(), {1e16, 1.0, -1e16, 0.1});
    SomaExata soma;
    for (double x : v) soma.mais(x);
    std::vector<double> ficam;
    std::vector<double> saem;
    for (double x : v) (sorte() % 3 == 0 ? saem : ficam).push_back(x);
    std::shuffle(saem.begin(), saem.end(), sorte);
    for (double x : saem) soma.menos(x);
    ASSERT_TRUE(soma.exata());
    ASSERT_EQ(std::bit_cast<std::uint64_t>(soma.valor() + 0.0), std::bit_cast<std::uint64_t>(soma_exata(ficam) + 0.0))
        << caso;
  }
  // Past the doubles it gives up, and says so.
  SomaExata grande;
  grande.mais(1e308);
  grande.mais(1e308);
  EXPECT_FALSE(grande.exata());
  SomaExata infinita;
  infinita.mais(INF);
  EXPECT_FALSE(infinita.exata());
  EXPECT_EQ(SomaExata().valor(), 0.0);
}

// ---------------------------------------------------------------------------
// Numbers at their edges.

TEST(Numeros, DecimalLongoLeAteOValor) {
  // The place of the first significant digit decides, not the written
  // exponent: a long plain decimal past either end of the doubles.
  const std::string zeros(323, '0'), muitos(310, '0');
  struct Caso {
    std::string texto;
    double esperado;
  };
  std::vector<Caso> casos = {
      {"0." + zeros + "1", 0.0},
      {"-0." + zeros + "1", -0.0},
      {"1" + muitos + "e-1", INF},
      {"-1" + muitos + "e-1", -INF},
      {"1" + muitos, INF},
      {"0." + zeros + "1e2", 1e-322},    // brought back into range by its exponent
      {"0.0000001e-320", 0.0},
      {"1e-99999999999999999999", 0.0},  // an exponent past any integer type
      {"1e+99999999999999999999", INF},
      {"0.1e309", 1e308},
      {"4e-324", 5e-324},                // the smallest subnormal still reads
  };
  for (const auto& c : casos) {
    auto v = ler_float(c.texto);
    ASSERT_TRUE(v) << c.texto.substr(0, 12);
    EXPECT_EQ(*v, c.esperado) << c.texto.substr(0, 12);
    EXPECT_EQ(std::signbit(*v), std::signbit(c.esperado)) << c.texto.substr(0, 12);
  }
}

TEST(Numeros, SomaComParcialQueEstoura) {
  const double MAX = std::numeric_limits<double>::max();
  const double MIN_SUB = std::numeric_limits<double>::denorm_min();
  struct Caso {
    const char* nome;
    std::vector<double> valores;
    double esperado;
  };
  std::vector<Caso> casos = {
      {"volta para dentro", {1e308, 1e308, -1e308}, 1e308},
      {"estoura de verdade", {1e308, 1e308}, INF},
      {"estoura para baixo", {-1e308, -1e308}, -INF},
      {"volta depois de dois", {1e308, 1e308, 1e308, -1e308, -1e308}, 1e308},
      {"cancela ate o subnormal", {MAX, MAX, -MAX, -MAX, MIN_SUB}, MIN_SUB},
      {"cancela ate zero", {MAX, MAX, -MAX, -MAX}, 0.0},
      // DBL_MAX + 2^970 is the exact midpoint to 2^1024: the tie goes to the
      // even side, past the largest double; a hair below it stays finite.
      {"empate no topo", {MAX, std::ldexp(1.0, 970)}, INF},
      {"logo abaixo do empate", {MAX, std::ldexp(1.0, 970), -MIN_SUB}, MAX},
      {"maior que o maior, de volta", {MAX, MAX, -MAX, std::ldexp(-1.0, 971)}, std::nextafter(MAX, 0.0)},
      {"com infinito", {1e308, 1e308, INF}, INF},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(soma_exata(c.valores), c.esperado) << c.nome;
    EXPECT_EQ(soma_parciais(c.valores), c.esperado) << c.nome;
  }
  // Only infinities of both signs make NaN.
  for (const auto& v : std::vector<std::vector<double>>{{INF, -INF}, {1e308, 1e308, INF, -INF}, {NAN_, 1.0}}) {
    EXPECT_TRUE(std::isnan(soma_exata(v)));
    EXPECT_TRUE(std::isnan(soma_parciais(v)));
  }
}

TEST(Numeros, NanComSinalEscritoComoNan) {
  // A NaN made at run time (inf - inf) carries the sign bit on common
  // processors; it is written like any other NaN.
  volatile double inf = INF;
  const double calculado = inf - inf;
  for (double nan : {NAN_, -NAN_, std::copysign(NAN_, -1.0), calculado}) {
    EXPECT_EQ(formato_g(nan, 10), "nan");
    EXPECT_EQ(fixo(nan, 2), "nan");
    EXPECT_EQ(texto_float(nan), "NaN");
  }
}

TEST(Numeros, TextoFloatEmNotacaoSimplesIgualAoGeral) {
  // Plain notation, whole numbers most of all, takes a shorter road; the text
  // is the general one's.
  std::mt19937_64 g(5);
  std::vector<double> casos = {1.0,   -1.0,    10000.0, 1e15,   9999999999999998.0, 1e16, -1e16, 0.5,
                               0.0,   -0.0,    0.1,     0.35,   1e-4,               9.999999999999999e-5,
                               1e-4 * (1 + 1e-16),      0.3 - 0.1, 123456789.0,     1.7976931348623157e308,
                               5e-324, 2.2250738585072014e-308, 9007199254740993.0, 1234567.0625};
  for (int i = 0; i < 200000; ++i) {
    double x = std::ldexp(static_cast<double>(g() >> 11), static_cast<int>(g() % 120) - 80);
    casos.push_back(i % 2 ? std::trunc(x) : x);
    casos.push_back(-x);
    casos.push_back(std::bit_cast<double>(g()));  // any bits at all
    casos.push_back(static_cast<double>(g() % 100000) / 100.0);  // money
  }
  for (double x : casos) ASSERT_EQ(texto_float(x), antigo::texto_float(x)) << x;
}
