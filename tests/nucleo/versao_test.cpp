/*
 * resolver accepts a version and a packaged flag only as a pair: if either is absent the result is
 * "dev" and false, so half a stamp never yields a release number.
 */
#include "quorvex/nucleo/versao.hpp"

#include <gtest/gtest.h>

using namespace quorvex;

TEST(Versao, CarimboDecideOsDoisValoresJuntos) {
  EXPECT_EQ(versao::resolver("1.0.0", true), (std::pair<std::string_view, bool>{"1.0.0", true}));
  EXPECT_EQ(versao::resolver(std::nullopt, true), (std::pair<std::string_view, bool>{"dev", false}));
  EXPECT_EQ(versao::resolver("1.0.0", std::nullopt), (std::pair<std::string_view, bool>{"dev", false}));
  EXPECT_EQ(versao::resolver(std::nullopt, std::nullopt), (std::pair<std::string_view, bool>{"dev", false}));
}

TEST(Versao, BuildDeDesenvolvimento) {
  // The test builds carry no stamp.
  EXPECT_EQ(versao::VERSAO, "dev");
  EXPECT_FALSE(versao::EMPACOTADO);
  EXPECT_EQ(versao::VERSAO_PACOTE, "0.1.0");
}
