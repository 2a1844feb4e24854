/*
 * Checks digests, base64 and Ed25519 verification against known vectors and against each other.
 * Two tests need no outside value: decoding must undo encoding, and hashing in pieces must give
 * the digest of the whole.
 */
#include "quorvex/nucleo/cripto.hpp"

#include <gtest/gtest.h>

#include "quorvex/nucleo/erros.hpp"

using namespace quorvex;

TEST(Cripto, ResumosEBase64) {
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Lengths 0 to 3 meet each padding case. The last text gives its length, or the constructor
  // would stop at the leading NUL.
  for (std::string s : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"), std::string("\0\xFF", 2)})
    EXPECT_EQ(de_base64(para_base64(s)), s);
  EXPECT_EQ(para_base64("foob"), "Zm9vYg==");
  // Three characters are no full group of four; the next text has the length but holds a character
  // outside the alphabet.
  EXPECT_THROW(de_base64("abc"), ErroValor);
  EXPECT_THROW(de_base64("a!c="), ErroValor);
}

TEST(Cripto, Sha256EmPedacosIgualAoInteiro) {
  std::string dados;
  for (int i = 0; i < 100000; ++i) dados += static_cast<char>(i * 7);
  Sha256 h;
  // 4093 is not a multiple of SHA-256's 64-byte block, so pieces end inside blocks; the last one
  // holds only 100000 - 24 * 4093 = 1768 bytes.
  for (size_t i = 0; i < dados.size(); i += 4093) h.acrescentar(std::string_view(dados).substr(i, 4093));
  EXPECT_EQ(h.hex(), sha256_hex(dados));
  Sha256 vazio;
  EXPECT_EQ(vazio.hex(), sha256_hex(""));
}

TEST(Cripto, Ed25519ConfereSoAAssinaturaCerta) {
  // RFC 8032, 7.1, TEST 2: one-byte message 0x72.
  auto bytes = [](const char* hex) {
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return out;
  };
  const std::string chave = bytes("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string sig = bytes(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(ed25519_confere(chave, sig, "\x72"));
  EXPECT_FALSE(ed25519_confere(chave, sig, "\x73"));
  std::string torta = sig;
  torta[10] ^= 1;
  EXPECT_FALSE(ed25519_confere(chave, torta, "\x72"));
  EXPECT_FALSE(ed25519_confere(chave.substr(1), sig, "\x72"));   // 31-byte key
  EXPECT_FALSE(ed25519_confere(chave, sig.substr(1), "\x72"));   // 63-byte signature
  EXPECT_FALSE(ed25519_confere(std::string(32, '\xFF'), sig, "\x72"));  // no curve point
}
