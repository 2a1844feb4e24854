// Digests and base64 (OpenSSL). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvex {

/// SHA-1 of `dados` as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view dados);

/// SHA-256 of `dados` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view dados);

/// Standard base64 (with padding) and back. `de_base64` raises ErroValor on
/// text that is not base64.
std::string para_base64(std::string_view dados);
std::string de_base64(std::string_view texto);

}  // namespace quorvex
