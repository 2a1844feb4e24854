/*
 * Turns byte strings into lower-case hex digests and converts them to and from base64, leaving the
 * algorithms to OpenSSL. Both digest functions share one helper, and failures leave as exceptions.
 */
#include "quorvex/cripto.hpp"

#include <openssl/evp.h>

#include "quorvex/erros.hpp"

namespace quorvex {

namespace {
std::string digest_hex(const EVP_MD* md, std::string_view dados) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(dados.data(), dados.size(), out, &n, md, nullptr) != 1) throw Erro("falha ao calcular o resumo");
  static const char HEX[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    // The high half of the byte goes first and zeros are kept, so 0x0A gives "0a" and the length
    // stays fixed.
    s += HEX[out[i] >> 4];
    s += HEX[out[i] & 0xF];
  }
  return s;
}
}  // namespace

std::string sha1_hex(std::string_view dados) { return digest_hex(EVP_sha1(), dados); }
std::string sha256_hex(std::string_view dados) { return digest_hex(EVP_sha256(), dados); }

std::string para_base64(std::string_view dados) {
  // Four characters per started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes: 4 bytes need 9, and the resize leaves 8.
  std::string out(4 * ((dados.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(dados.data()), static_cast<int>(dados.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string de_base64(std::string_view texto) {
  std::string limpo;
  for (char c : texto)
    if (c != '\n' && c != '\r' && c != ' ') limpo += c;
  if (limpo.size() % 4 != 0) throw ErroValor("texto base64 invalido");
  std::string out(limpo.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(limpo.data()), static_cast<int>(limpo.size()));
  if (n < 0) throw ErroValor("texto base64 invalido");
  // EVP_DecodeBlock counts padding as zero bytes, so "TWE=" returns 3 and dropping one leaves
  // "Ma".
  size_t pad = 0;
  if (!limpo.empty() && limpo.back() == '=') ++pad;
  if (limpo.size() > 1 && limpo[limpo.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace quorvex
