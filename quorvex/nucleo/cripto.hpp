// Digests and base64 (OpenSSL). Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvex {

/// SHA-1 of `dados` as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view dados);

/// SHA-256 of `dados` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view dados);

/// A SHA-256 digest fed piece by piece, for data too large to hold at once
/// (a downloaded installer). One object serves one digest on one thread.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  /// Adds the next piece.
  void acrescentar(std::string_view dados);
  /// The digest of everything added, as 64 lower-case hexadecimal digits;
  /// call it once, after the last piece.
  std::string hex();

 private:
  void* ctx_;
};

/// Whether `assinatura` is a valid Ed25519 signature (RFC 8032, the pure form,
/// no pre-hashing) of `mensagem` under the raw 32-byte public key `chave`.
/// A key that is not 32 bytes, a signature that is not 64 bytes and a key
/// that is no curve point all answer false; it never raises.
bool ed25519_confere(std::string_view chave, std::string_view assinatura, std::string_view mensagem);

/// A 128-bit digest of a text, for a process that compares long texts it
/// does not keep (a configuration key, a row's sibling key): two texts whose
/// digests agree are taken as equal. Two independent 64-bit hashes (FNV-1a
/// and a multiply-xorshift mix), quick and not for secrets or for texts an
/// adversary chooses to collide.
struct Resumo {
  std::uint64_t a = 0, b = 0;
  bool operator==(const Resumo&) const = default;
};
Resumo resumo_de(std::string_view texto);
/// For hash tables keyed by a `Resumo`.
struct HashDoResumo {
  std::size_t operator()(const Resumo& r) const { return static_cast<std::size_t>(r.a ^ (r.b * 0x9E3779B97F4A7C15ULL)); }
};

/// Standard base64 (with padding) and back. `de_base64` raises ErroValor on
/// text that is not base64.
std::string para_base64(std::string_view dados);
std::string de_base64(std::string_view texto);

}  // namespace quorvex
