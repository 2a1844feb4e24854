#include "quorvex/nucleo/regex.hpp"

#include <gtest/gtest.h>

#include "quorvex/nucleo/erros.hpp"

using namespace quorvex;

TEST(Regex, CasamentoInteiroProcuraEGrupos) {
  Regex nome("^[A-Za-z0-9_-]{1,40}$");
  EXPECT_TRUE(nome.casa_inteiro("abc_1-2"));
  EXPECT_FALSE(nome.casa_inteiro("abc\n"));
  EXPECT_FALSE(nome.casa_inteiro(""));
  EXPECT_FALSE(Regex("ab").casa_inteiro("abc"));
  EXPECT_TRUE(Regex("ab|abc").casa_inteiro("abc"));

  Regex data("(\\d{4})\\.(\\d{2})(x)?");
  auto c = data.procurar("de 2024.05 ate");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->grupo(1), "2024");
  EXPECT_EQ(c->grupo(2), "05");
  EXPECT_FALSE(c->participou(3));
  EXPECT_EQ(c->inicio(), 3u);
  EXPECT_FALSE(data.casar_em("de 2024.05", 0));
  EXPECT_TRUE(data.casar_em("de 2024.05", 3));
}

TEST(Regex, UnicodeTodosESubstituicao) {
  Regex r("[^A-Za-z0-9_\\-]+");
  EXPECT_EQ(r.substituir("Meu Rob\xC3\xB4 1.2", "_"), "Meu_Rob_1_2");
  EXPECT_EQ(Regex("\\w+").todos("caf\xC3\xA9 ol\xC3\xA1").size(), 2u);
  EXPECT_EQ(Regex("ROBO", Regex::SEM_CAIXA).todos("robo Robo").size(), 2u);
  EXPECT_EQ(Regex("a.b", Regex::PONTO_TUDO).todos("a\nb").size(), 1u);
  EXPECT_EQ(Regex("x*").todos("ab").size(), 3u);
  EXPECT_THROW(Regex("(("), ErroArgumento);
  // Invalid UTF-8 in the subject does not crash the match.
  EXPECT_TRUE(Regex("b").procurar("a\xFF" "b"));
}

TEST(Regex, TextoLongoNaoEstouraAPilha) {
  std::string longo(500000, 'a');
  longo += "b";
  EXPECT_TRUE(Regex("(a|b)*b").procurar(longo));
}

// A step limit turns a hopeless match into ErroLimiteRegex, and a limited
// pattern does not lend its limit to the others of the same thread.
TEST(Regex, LimiteDePassos) {
  const std::string dificil = std::string(30, 'a') + "!";
  Regex limitado("^(a|a)*$", 0, 10000);
  EXPECT_THROW(limitado.casa_inteiro(dificil), ErroLimiteRegex);
  EXPECT_TRUE(limitado.casa_inteiro("aaa"));
  EXPECT_TRUE(Regex("^(a|aa)*b$").casa_inteiro(std::string(2000, 'a') + "b"));
}
