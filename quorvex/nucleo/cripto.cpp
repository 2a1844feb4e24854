/*
 * Computes digests in hexadecimal, checks Ed25519 signatures, hashes texts down to a pair of
 * 64-bit numbers and converts base64, with OpenSSL doing all but the pair. The one-shot digests
 * reuse a fetched algorithm and a per-thread context, while Sha256 owns its context: started in
 * the constructor, fed by acrescentar, closed by hex. A failed digest raises Erro; a failed
 * signature check answers false.
 */
#include "quorvex/nucleo/cripto.hpp"

#include <openssl/evp.h>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/plataforma.hpp"

namespace quorvex {

namespace {
// Each byte gives two digits, high half first, so 0xAF becomes "af". The buffer has no terminator,
// hence the explicit length.
std::string para_hex(const unsigned char* dados, unsigned int n) {
  static const char HEX[] = "0123456789abcdef";
  char hex[2 * EVP_MAX_MD_SIZE];
  for (unsigned i = 0; i < n; ++i) {
    hex[2 * i] = HEX[dados[i] >> 4];
    hex[2 * i + 1] = HEX[dados[i] & 0xF];
  }
  return std::string(hex, 2 * n);
}

/// A digest fetched once for the process (fetching it is most of the cost of
/// a short digest) and a context kept per thread.
std::string digest_hex(const char* nome, std::string_view dados) {
  struct Algoritmo {
    EVP_MD* md;
    explicit Algoritmo(const char* n) : md(EVP_MD_fetch(nullptr, n, nullptr)) {}
    ~Algoritmo() { EVP_MD_free(md); }
  };
  static const Algoritmo sha1("SHA1"), sha256("SHA256");
  // Any name but "SHA1" selects SHA-256. A failed fetch leaves its pointer null for the life of
  // the process, so later calls for that digest throw below.
  const EVP_MD* md = std::string_view(nome) == "SHA1" ? sha1.md : sha256.md;
  struct Contexto {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Contexto() { EVP_MD_CTX_free(ctx); }
  };
  Contexto& c = plataforma::por_thread<Contexto>();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Initialising again resets the reused context, so nothing left by this thread's previous
  // digest, finished or failed, enters this one.
  if (!md || !c.ctx || EVP_DigestInit_ex2(c.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(c.ctx, dados.data(), dados.size()) != 1 || EVP_DigestFinal_ex(c.ctx, out, &n) != 1)
    throw Erro("falha ao calcular o resumo");
  return para_hex(out, n);
}
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here;
    // freeing null does nothing.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw Erro("falha ao iniciar o resumo");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::acrescentar(std::string_view dados) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), dados.data(), dados.size()) != 1)
    throw Erro("falha ao calcular o resumo");
}

std::string Sha256::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &n) != 1) throw Erro("falha ao calcular o resumo");
  return para_hex(out, n);
}

bool ed25519_confere(std::string_view chave, std::string_view assinatura, std::string_view mensagem) {
  if (chave.size() != 32 || assinatura.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(chave.data()), chave.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Turns true only on a result of exactly 1: a mismatch and an OpenSSL error both answer false.
  bool ok = false;
  // Ed25519 takes no digest of its own: the message is signed whole.
  if (ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1)
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(assinatura.data()), assinatura.size(),
                          reinterpret_cast<const unsigned char*>(mensagem.data()), mensagem.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::string sha1_hex(std::string_view dados) { return digest_hex("SHA1", dados); }
std::string sha256_hex(std::string_view dados) { return digest_hex("SHA256", dados); }

Resumo resumo_de(std::string_view texto) {
  Resumo r;
  r.a = 1469598103934665603ULL;
  std::uint64_t h = 0x243F6A8885A308D3ULL ^ static_cast<std::uint64_t>(texto.size());
  for (unsigned char c : texto) {
    r.a = (r.a ^ c) * 1099511628211ULL;
    h = (h ^ c) * 0xFF51AFD7ED558CCDULL;
    // Multiplication carries only towards higher bits; the shift brings them back down to affect
    // the low ones.
    h ^= h >> 29;
  }
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  r.b = h ^ (h >> 33);
  return r;
}

std::string para_base64(std::string_view dados) {
  // Each started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a NUL: 4 bytes need
  // 8 + 1, cut back to 8 below.
  std::string out(4 * ((dados.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(dados.data()), static_cast<int>(dados.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string de_base64(std::string_view texto) {
  // Line breaks and spaces go first, so that wrapped text passes the multiple-of-4 check.
  std::string limpo;
  for (char c : texto)
    if (c != '\n' && c != '\r' && c != ' ') limpo += c;
  if (limpo.size() % 4 != 0) throw ErroValor("texto base64 invalido");
  std::string out(limpo.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(limpo.data()), static_cast<int>(limpo.size()));
  if (n < 0) throw ErroValor("texto base64 invalido");
  // EVP_DecodeBlock counts padding as decoded zero bytes: "TQ==" returns 3, and its two "=" reduce
  // that to the 1 real byte.
  size_t pad = 0;
  if (!limpo.empty() && limpo.back() == '=') ++pad;
  if (limpo.size() > 1 && limpo[limpo.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace quorvex
