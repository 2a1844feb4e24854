// An Ed25519 key pair made by a test, to sign what the system verifies (the
// update manifest) as the release side would.
#pragma once

#include <string>
#include <string_view>

namespace apoio {

class ChaveEd25519 {
 public:
  /// A fresh random key pair.
  ChaveEd25519();
  ~ChaveEd25519();
  ChaveEd25519(const ChaveEd25519&) = delete;
  ChaveEd25519& operator=(const ChaveEd25519&) = delete;

  /// The raw 32-byte public key.
  std::string publica() const;
  /// The 64-byte signature (pure Ed25519) of `mensagem`.
  std::string assinar(std::string_view mensagem) const;

 private:
  void* chave_;
};

}  // namespace apoio
