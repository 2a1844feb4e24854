/*
 * Compares the digests with known values, round-trips Base64 and expects malformed Base64 to
 * throw.
 */
#include "quorvex/cripto.hpp"

#include <gtest/gtest.h>

#include "quorvex/erros.hpp"

using namespace quorvex;

TEST(Cripto, ResumosEBase64) {
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The explicit length 2 keeps the leading zero byte, at which a plain C string would end.
  for (std::string s : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"), std::string("\0\xFF", 2)})
    EXPECT_EQ(de_base64(para_base64(s)), s);
  EXPECT_EQ(para_base64("foob"), "Zm9vYg==");
  EXPECT_THROW(de_base64("abc"), ErroValor);
  EXPECT_THROW(de_base64("a!c="), ErroValor);
}
