/*
 * Compiles regular expressions with PCRE2 and runs them over UTF-8 text, reporting matches as byte
 * offsets. Searching, anchored matching and replacement all go through one execution function,
 * which turns PCRE2's result codes into a match, an empty optional or an exception. Compiled code
 * belongs to each Regex, while the match context and JIT stack belong to the thread and are reused
 * by whichever pattern runs there.
 */
#include "quorvex/nucleo/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/plataforma.hpp"

namespace quorvex {

// A group that took no part and one that matched empty text both give an empty string; participou
// tells them apart.
std::string Casamento::grupo(size_t g) const {
  if (!participou(g)) return {};
  return std::string(texto.substr(grupos[g].first, grupos[g].second - grupos[g].first));
}

struct Regex::Impl {
  pcre2_code* codigo = nullptr;
  uint32_t limite = 0;  // match limit; 0 for PCRE2's default
  ~Impl() {
    if (codigo) pcre2_code_free(codigo);
  }
};

Regex::Regex(std::string_view padrao, unsigned opcoes, std::uint32_t limite_passos) : impl_(std::make_unique<Impl>()) {
  impl_->limite = limite_passos;
  // With PCRE2_MATCH_INVALID_UTF, malformed bytes in the subject simply fail to match instead of
  // raising an error; the pattern itself must still be valid UTF-8.
  uint32_t op = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (opcoes & SEM_CAIXA) op |= PCRE2_CASELESS;
  if (opcoes & PONTO_TUDO) op |= PCRE2_DOTALL;
  if (opcoes & MULTILINHA) op |= PCRE2_MULTILINE;
  int erro = 0;
  PCRE2_SIZE pos = 0;
  impl_->codigo = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(padrao.data()), padrao.size(), op, &erro, &pos, nullptr);
  if (!impl_->codigo) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(erro, msg, sizeof msg);
    throw ErroArgumento("expressao regular invalida: " + std::string(reinterpret_cast<char*>(msg)));
  }
  // The result can be ignored: without JIT code, pcre2_match uses the interpreter.
  pcre2_jit_compile(impl_->codigo, PCRE2_JIT_COMPLETE);
}

// Defaulted here, where Impl is complete, because unique_ptr needs its destructor. A moved-from
// Regex has a null impl_ and must not be matched with.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

namespace {
// Each thread has its own JIT stack, grown on demand up to 8 MB; a pattern that
// needs more falls back to the interpreter, which keeps its backtracking on the
// heap.
struct ContextoJit {
  pcre2_jit_stack* pilha = nullptr;
  pcre2_match_context* contexto = nullptr;
  ContextoJit() {
    pilha = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    contexto = pcre2_match_context_create(nullptr);
    if (pilha && contexto) pcre2_jit_stack_assign(contexto, nullptr, pilha);
  }
  ~ContextoJit() {
    // The context refers to the stack, so it goes first.
    if (contexto) pcre2_match_context_free(contexto);
    if (pilha) pcre2_jit_stack_free(pilha);
  }
};
pcre2_match_context* contexto_da_thread() { return plataforma::por_thread<ContextoJit>().contexto; }

uint32_t limite_padrao() {
  static const uint32_t v = [] {
    uint32_t x = 10000000;
    pcre2_config(PCRE2_CONFIG_MATCHLIMIT, &x);
    return x;
  }();
  return v;
}
}  // namespace

// Offsets in the result count from the start of texto, not from inicio, and lookbehinds can see
// the text before inicio. An inicio beyond the end is an error, not a missing match.
std::optional<Casamento> Regex::executar(std::string_view texto, size_t inicio, unsigned opcoes) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->codigo, nullptr);
  auto sujeito = reinterpret_cast<PCRE2_SPTR>(texto.data());
  // The thread's context is shared by every pattern: set this one's limit.
  pcre2_match_context* ctx = contexto_da_thread();
  // Restoring the default matters: after a pattern with limit 1000, one with limit 0 would
  // otherwise inherit the 1000.
  if (ctx) pcre2_set_match_limit(ctx, impl_->limite ? impl_->limite : limite_padrao());
  int rc = pcre2_match(impl_->codigo, sujeito, texto.size(), inicio, opcoes, md, ctx);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(impl_->codigo, sujeito, texto.size(), inicio, opcoes | PCRE2_NO_JIT, md, ctx);
  if (rc < 0) {
    pcre2_match_data_free(md);
    if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) return std::nullopt;
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT)
      throw ErroLimiteRegex("expressao regular passou do limite de passos (codigo " + std::to_string(rc) + ")");
    throw ErroArgumento("falha ao aplicar expressao regular (codigo " + std::to_string(rc) + ")");
  }
  uint32_t n = pcre2_get_ovector_count(md);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  Casamento c;
  c.texto = texto;
  c.grupos.resize(n);
  // Pair 0 is the whole match. For (a)|(b) on "b", n is 3: groups 0 and 2 become {0, 1} and group
  // 1 gets npos.
  for (uint32_t i = 0; i < n; ++i) {
    if (ov[2 * i] == PCRE2_UNSET)
      c.grupos[i] = {std::string_view::npos, std::string_view::npos};
    else
      c.grupos[i] = {ov[2 * i], ov[2 * i + 1]};
  }
  pcre2_match_data_free(md);
  return c;
}

// The end condition takes part in backtracking: a|ab accepts "ab", because the first alternative
// falls short and the second is tried.
bool Regex::casa_inteiro(std::string_view texto) const {
  // Anchored at the start, and the match must reach the end: PCRE2_ENDANCHORED.
  return executar(texto, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED).has_value();
}

std::optional<Casamento> Regex::procurar(std::string_view texto, size_t inicio) const {
  return executar(texto, inicio, 0);
}

std::optional<Casamento> Regex::casar_em(std::string_view texto, size_t inicio) const {
  return executar(texto, inicio, PCRE2_ANCHORED);
}

std::vector<Casamento> Regex::todos(std::string_view texto) const {
  std::vector<Casamento> out;
  size_t p = 0;
  while (p <= texto.size()) {
    auto c = executar(texto, p, 0);
    if (!c) break;
    size_t ini = c->inicio(), fim = c->fim();
    out.push_back(std::move(*c));
    if (fim == ini) {
      // Empty match: step one code point on.
      if (fim >= texto.size()) break;
      // Searching again from fim would find the same empty match forever. After an empty match
      // before a two-byte character at 0, p becomes 1, then 2.
      p = fim + 1;
      while (p < texto.size() && (static_cast<unsigned char>(texto[p]) & 0xC0) == 0x80) ++p;
    } else {
      p = fim;
    }
  }
  return out;
}

std::string Regex::substituir(std::string_view texto, std::string_view por) const {
  std::string out;
  size_t ultimo = 0;
  // Matches arrive in order, so each gap is copied once. Replacing x* with "-" in "axb" gives
  // "-a--b-", since empty matches are replaced too. por is inserted literally, with no group
  // references.
  for (const auto& c : todos(texto)) {
    out.append(texto.substr(ultimo, c.inicio() - ultimo));
    out.append(por);
    ultimo = c.fim();
  }
  out.append(texto.substr(ultimo));
  return out;
}

}  // namespace quorvex
