/*
 * Holds one OpenSSL Ed25519 key for the lifetime of the object: the constructor generates it, the
 * destructor frees it, and both const methods use it without changing it. Failed generation,
 * reading or signing surfaces as a std::runtime_error.
 */
#include "apoio/assinatura.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace apoio {

ChaveEd25519::ChaveEd25519() : chave_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (!chave_) throw std::runtime_error("nao gerei a chave Ed25519 de teste");
}

ChaveEd25519::~ChaveEd25519() { EVP_PKEY_free(static_cast<EVP_PKEY*>(chave_)); }

std::string ChaveEd25519::publica() const {
  std::string out(32, '\0');
  size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(chave_), reinterpret_cast<unsigned char*>(out.data()), &n) != 1)
    throw std::runtime_error("nao li a chave publica de teste");
  out.resize(n);
  return out;
}

std::string ChaveEd25519::assinar(std::string_view mensagem) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t n = sig.size();
  // Ed25519 does its own hashing, so no digest is named and the whole message goes in one call.
  // The chain stops at the first failure, a null context included; keeping the result in `ok` lets
  // the context be freed before the throw.
  const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(chave_)) == 1 &&
                  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                                 reinterpret_cast<const unsigned char*>(mensagem.data()), mensagem.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("nao assinei");
  sig.resize(n);
  return sig;
}

}  // namespace apoio
