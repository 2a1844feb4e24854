// Regular expressions (PCRE2, UTF and Unicode properties on). Never std::regex:
// it is slow and overflows its stack on long text.
//
// A compiled `Regex` is immutable and may be shared between threads; each
// match allocates its own match data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/nucleo/erros.hpp"

namespace quorvex {

/// One match: the byte range of the whole match and of each group.
struct Casamento {
  std::string_view texto;  ///< the subject (not owned)
  /// Byte offsets per group (0 is the whole match); npos for a group that did
  /// not take part.
  std::vector<std::pair<size_t, size_t>> grupos;

  size_t inicio(size_t g = 0) const { return grupos[g].first; }
  size_t fim(size_t g = 0) const { return grupos[g].second; }
  bool participou(size_t g) const { return g < grupos.size() && grupos[g].first != std::string_view::npos; }
  /// Text of group `g` ("" when it did not take part).
  std::string grupo(size_t g = 0) const;
};

/// A match gave up at the step limit given to its `Regex`: the subject is too
/// hard for the pattern to decide in reasonable time (a very long line).
class ErroLimiteRegex : public ErroArgumento {
 public:
  using ErroArgumento::ErroArgumento;
};

class Regex {
 public:
  /// Option bits for the constructor.
  static constexpr unsigned SEM_CAIXA = 1;     ///< case-insensitive
  static constexpr unsigned PONTO_TUDO = 2;    ///< "." also matches line breaks
  static constexpr unsigned MULTILINHA = 4;    ///< ^ and $ at every line

  /// Compiles `padrao`. Raises ErroArgumento on a bad pattern. `limite_passos`
  /// (0: PCRE2's own default) bounds the work of each match; a match that
  /// reaches it raises ErroLimiteRegex, so outside text can never keep a
  /// caller busy for long.
  explicit Regex(std::string_view padrao, unsigned opcoes = 0, std::uint32_t limite_passos = 0);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  /// The whole of `texto` matches.
  bool casa_inteiro(std::string_view texto) const;
  /// The first match at or after byte `inicio`.
  std::optional<Casamento> procurar(std::string_view texto, size_t inicio = 0) const;
  /// A match that starts exactly at byte `inicio`.
  std::optional<Casamento> casar_em(std::string_view texto, size_t inicio = 0) const;
  /// Every non-overlapping match, left to right.
  std::vector<Casamento> todos(std::string_view texto) const;
  /// Every match replaced by `por` taken literally.
  std::string substituir(std::string_view texto, std::string_view por) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<Casamento> executar(std::string_view texto, size_t inicio, unsigned opcoes) const;
};

}  // namespace quorvex
