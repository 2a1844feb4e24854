/*
 * Fixes the calendar rules for month addition, strict parsing and day numbers, with ler_data
 * supplying the dates for the other two.
 */
#include "quorvex/datas.hpp"

#include <gtest/gtest.h>

using namespace quorvex;

TEST(Datas, MesesSomadosPrendemODiaAoFimDoMes) {
  struct Caso {
    const char* de;
    int meses;
    const char* para;
  };
  // The day is cut to the length of the target month: 2019.01.31 plus one month gives day 28. 2100
  // is not a leap year, while 2000 is.
  const Caso casos[] = {
      {"2019.01.31", 1, "2019.02.28"}, {"2020.01.31", 1, "2020.02.29"}, {"2100.01.31", 1, "2100.02.28"},
      {"2000.01.31", 1, "2000.02.29"}, {"2019.11.30", 3, "2020.02.29"}, {"2019.01.01", 24, "2021.01.01"},
      {"2019.03.31", -1, "2019.02.28"}, {"2019.01.15", -13, "2017.12.15"}, {"2019.05.10", 0, "2019.05.10"},
  };
  for (const auto& c : casos) {
    auto d = ler_data(c.de, '.');
    ASSERT_TRUE(d) << c.de;
    EXPECT_EQ(texto_data(mais_meses(*d, c.meses), '.'), c.para) << c.de << " + " << c.meses;
  }
}

TEST(Datas, LeituraSoAceitaDiasReaisNaForma) {
  for (const char* ruim : {"2019.02.29", "2019.13.01", "2019.00.10", "2019.1.01", "2019-01-01", "abcd.ef.gh",
                           "0000.01.01", "2019.01.01 "})
    EXPECT_FALSE(ler_data(ruim, '.')) << ruim;
  EXPECT_TRUE(ler_data("2020.02.29", '.'));
  EXPECT_EQ(texto_data(*ler_data("2024-03-01", '-'), '.'), "2024.03.01");
}

TEST(Datas, NumeroDoDiaContaDias) {
  auto dia = [](const char* t) { return numero_do_dia(*ler_data(t, '.')); };
  // Day 0 is 0001.01.01. The five years from 2019 to 2024 give 5 * 365 + 1 = 1826, because 2020
  // has a leap day.
  EXPECT_EQ(dia("0001.01.01"), 0);
  EXPECT_EQ(dia("2024.01.01") - dia("2019.01.01"), 1826);
  EXPECT_EQ(dia("2021.01.01") - dia("2019.01.01"), 731);
  EXPECT_EQ(dia("2020.03.01") - dia("2020.02.28"), 2);
  EXPECT_EQ(dia("1970.01.01"), 719162);
}
