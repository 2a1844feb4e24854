// The one error hierarchy of the system.
//
// Every subsystem reports failures through these kinds, so that each boundary
// (web router, MCP servers, command line) can tell them apart the same way:
//   ErroValor       input the user can fix; `what()` is one Portuguese sentence,
//                   at times followed by the offending value. Routers answer 400 /
//                   "Nao deu: ".
//   ErroArgumento   a caller's misuse (a key that names no field, say).
//   ErroChave       a lookup of a key that is not there (a missing .ini key).
//   ErroTipo        a value or name of the wrong kind (an unknown settings key).
//   ErroSO          the operating system refused (a read, a write, a process).
//   ErroBanco       SQLite refused (a locked, damaged or unwritable database);
//                   `ocupado()` marks the busy/locked case that a caller may
//                   retry later.
// ErroDecodificacao and ErroJSON are value errors: bad bytes and bad JSON text
// are things the user can mend in the file. ErroRecusa is a value error too: a
// command that refuses to run (another agent holds the lock, no test terminal
// is configured); the program's entry prints its sentence alone and ends with
// status 1, after every guard on the way out has been released. ErroLink is
// a value error too: a save refused because its file is a link.
// A subsystem's own request error (ErroDoPedido, ErroDeAcao, ...) derives from
// ErroValor. `recusa_do_disco` tells, across these kinds, a full or read-only
// disk from every other failure.
#pragma once

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quorvex {

/// A refusal of the disk, which the user mends outside the program: the
/// web router answers it in words with its own status instead of as an
/// unexpected error.
enum class RecusaDoDisco {
  NENHUMA,     ///< no refusal of the disk (or one of another kind)
  CHEIO,       ///< no space left on it (or the user's quota is used up)
  SO_LEITURA,  ///< a read-only disk, or a file or folder the program may not use
};

/// Root of every error the system raises on purpose.
class Erro : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Input the user can correct; the message is a Portuguese sentence.
class ErroValor : public Erro {
 public:
  using Erro::Erro;
};

/// Bytes that are not valid text in the expected encoding.
class ErroDecodificacao : public ErroValor {
 public:
  using ErroValor::ErroValor;
};

/// Text that is not valid JSON; the message says where.
class ErroJSON : public ErroValor {
 public:
  using ErroValor::ErroValor;
};

/// A command refuses to run; the message is the whole Portuguese sentence the
/// user sees. Raised instead of ending the process, so that locks and guards
/// are released while it travels up to the program's entry.
class ErroRecusa : public ErroValor {
 public:
  using ErroValor::ErroValor;
};

/// A file to be saved is a link (a symbolic link, a junction); the message
/// names it and says that nothing was saved. A value error: the user removes
/// the link (or saves the file it points to by hand) and saves again.
class ErroLink : public ErroValor {
 public:
  using ErroValor::ErroValor;
};

/// A caller's misuse of an operation.
class ErroArgumento : public Erro {
 public:
  using Erro::Erro;
};

/// A key looked up and not found; `chave()` names it.
class ErroChave : public Erro {
 public:
  explicit ErroChave(std::string chave) : Erro(chave), chave_(std::move(chave)) {}
  const std::string& chave() const { return chave_; }

 private:
  std::string chave_;
};

/// A value or name of the wrong kind.
class ErroTipo : public Erro {
 public:
  using Erro::Erro;
};

/// The operating system refused; `codigo()` is the errno value (0 when none).
class ErroSO : public Erro {
 public:
  ErroSO(const std::string& mensagem, int codigo = 0) : Erro(mensagem), codigo_(codigo) {}
  int codigo() const { return codigo_; }

 private:
  int codigo_;
};

/// SQLite refused. `codigo()` is SQLite's extended result code; `ocupado()`
/// is true when the database stayed busy or locked past the connection's
/// busy time-out (result codes SQLITE_BUSY and SQLITE_LOCKED with their
/// extended forms), the one case worth trying again later.
/// `disco()` tells a full or read-only disk (SQLite's "full" and
/// "readonly", or a failed open or input/output whose system call reported
/// one) from every other failure.
class ErroBanco : public Erro {
 public:
  ErroBanco(const std::string& mensagem, int codigo, bool ocupado, RecusaDoDisco disco = RecusaDoDisco::NENHUMA)
      : Erro(mensagem), codigo_(codigo), ocupado_(ocupado), disco_(disco) {}
  int codigo() const { return codigo_; }
  bool ocupado() const { return ocupado_; }
  RecusaDoDisco disco() const { return disco_; }

 private:
  int codigo_;
  bool ocupado_;
  RecusaDoDisco disco_;
};

/// The refusal of the disk that the system error `codigo` (an errno value,
/// as ErroSO carries) stands for: ENOSPC and EDQUOT a full disk, EROFS and
/// EACCES a read-only disk or a forbidden place; anything else none.
inline RecusaDoDisco recusa_do_disco(int codigo) {
  switch (codigo) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return RecusaDoDisco::CHEIO;
    case EROFS:
    case EACCES:
      return RecusaDoDisco::SO_LEITURA;
    default:
      return RecusaDoDisco::NENHUMA;
  }
}

/// The refusal of the disk that `e` reports: an ErroSO by its code, an
/// ErroBanco by its `disco()`, a system error of the standard library (a
/// `std::filesystem` operation) by its condition; any other error none.
inline RecusaDoDisco recusa_do_disco(const std::exception& e) {
  if (const auto* so = dynamic_cast<const ErroSO*>(&e)) return recusa_do_disco(so->codigo());
  if (const auto* b = dynamic_cast<const ErroBanco*>(&e)) return b->disco();
  if (const auto* s = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_code& c = s->code();
    if (c == std::errc::no_space_on_device) return RecusaDoDisco::CHEIO;
    if (c == std::errc::read_only_file_system || c == std::errc::permission_denied) return RecusaDoDisco::SO_LEITURA;
  }
  return RecusaDoDisco::NENHUMA;
}

}  // namespace quorvex
