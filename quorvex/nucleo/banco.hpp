// A thin owner of SQLite's C handles, shared by every module that keeps a
// database (the test queue, the results library).
//
// What it gives:
//   Conexao    one open database connection: busy wait, extended result
//              codes, autocommit (SQLite never begins a transaction on its own,
//              so a statement outside an explicit transaction commits by
//              itself), the write-ahead-log switch, scripts and statements.
//   Comando    one prepared statement: bind by position, step, read columns
//              by position or by name, or a whole row as a `Json` mapping.
//   Tabela     the rows of one statement held as plain values (no `Json`),
//              for readers of many rows.
//   Transacao  a guard that runs "BEGIN IMMEDIATE" (the write lock taken at
//              once, waiting up to the busy time-out), commits on request and
//              rolls back whatever it did not commit when it leaves its scope.
//
// Every SQLite failure becomes `ErroBanco` (quorvex/nucleo/erros.hpp) with SQLite's
// message and extended result code; `ocupado()` tells a busy or locked
// database (another connection kept the lock past the time-out) from every
// other failure, so a caller can retry just those. A failure because the disk
// is full says so in Portuguese, naming the database file and its folder.
//
// Ownership and threads: a `Conexao` and the `Comando`s prepared on it belong
// to one thread at a time; the `Conexao` must outlive its `Comando`s and its
// `Transacao`. Nothing is shared between connections: two threads or two
// processes each open their own and meet through SQLite's file locks.
//
// Values are always bound, never spliced into SQL text. Where a statement
// needs a list of any length, bind it as one JSON array text and read it with
// "IN (SELECT value FROM json_each(?))" (see `lista_json`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/nucleo/json.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvex::banco {

/// Kinds of a column value as SQLite stores it.
enum class Tipo { NULO, INTEIRO, REAL, TEXTO, BLOB };

class Comando;

/// One open connection. Move-only; closing happens in the destructor (a
/// transaction still open then is discarded by SQLite).
class Conexao {
 public:
  /// Opens (creating when missing) the database file `caminho` for reading and
  /// writing, with a busy time-out of `espera_s` seconds: a statement that
  /// finds the database locked by another connection waits up to that long
  /// (trying again after short pauses of random length, well under a
  /// millisecond, so that a lock held briefly is taken soon after it is free
  /// and waiters do not wake together), then fails with an `ErroBanco` whose
  /// `ocupado()` is true (negative or NaN: no wait). The file's
  /// folder must exist. Raises ErroBanco when the file cannot be opened. (A
  /// file that is not a database is noticed by the first statement.)
  Conexao(const std::filesystem::path& caminho, double espera_s);
  ~Conexao();
  Conexao(Conexao&& o) noexcept;
  Conexao& operator=(Conexao&& o) noexcept;
  Conexao(const Conexao&) = delete;
  Conexao& operator=(const Conexao&) = delete;

  /// Runs "PRAGMA journal_mode=WAL" and returns the journal mode now in force
  /// ("wal", or the old mode on a file system that cannot hold a log).
  /// Raises ErroBanco.
  std::string modo_wal();

  /// Replaces SQLite's automatic checkpoint on this connection: once one of
  /// its commits leaves the write-ahead log at `paginas` pages or more, the
  /// connection folds the whole log into the database file and waits (at most
  /// about a second, never past the busy time-out) until no reader still
  /// reads from the log, so that the next writer starts the log over. SQLite's
  /// own checkpoint never waits for readers: under steady traffic the log
  /// then never starts over and every commit pays a checkpoint of its own,
  /// with two waits for the disk. A checkpoint that cannot finish is no error
  /// (the commit stands; a later one tries again). `paginas` <= 0: no
  /// automatic checkpoint at all.
  void checkpoint_ao_crescer(int paginas);

  /// Runs a script of statements without parameters (a schema, "COMMIT").
  /// Raises ErroBanco at the first failing statement; those before it stay
  /// done.
  void executar(std::string_view sql);

  /// Prepares one statement. Raises ErroBanco on bad SQL or a database that
  /// cannot be read; ErroArgumento when `sql` holds more than one statement.
  Comando preparar(std::string_view sql);

  /// Rows written by the last INSERT, UPDATE or DELETE on this connection.
  std::int64_t mudancas() const;

  /// The rowid of the last successful INSERT on this connection.
  std::int64_t ultimo_rowid() const;

  /// Whether an explicit transaction is open.
  bool em_transacao() const;

  /// The path as opened.
  const std::filesystem::path& caminho() const { return caminho_; }

  /// The raw handle, for what this wrapper does not cover. Still owned here.
  sqlite3* bruto() const { return db_; }

 private:
  struct Espera;
  void fechar() noexcept;
  sqlite3* db_ = nullptr;
  std::filesystem::path caminho_;
  std::unique_ptr<Espera> espera_;  // SQLite's busy handler reads it; freed after the close
};

/// One prepared statement. Move-only; finalized in the destructor.
/// Positions of parameters start at 1 (SQLite's rule); positions of columns
/// start at 0.
class Comando {
 public:
  Comando(Comando&& o) noexcept;
  Comando& operator=(Comando&& o) noexcept;
  Comando(const Comando&) = delete;
  Comando& operator=(const Comando&) = delete;
  ~Comando();

  /// Bind one parameter (text is copied). Raise ErroBanco on a position out
  /// of range.
  Comando& vincular(int pos, std::nullptr_t);
  Comando& vincular(int pos, int v);
  Comando& vincular(int pos, long v);
  Comando& vincular(int pos, long long v);
  Comando& vincular(int pos, double v);
  Comando& vincular(int pos, std::string_view v);
  Comando& vincular(int pos, const std::string& v) { return vincular(pos, std::string_view(v)); }
  Comando& vincular(int pos, const char* v) { return vincular(pos, std::string_view(v)); }
  /// Absent binds NULL.
  Comando& vincular(int pos, const std::optional<std::string>& v);
  /// A JSON scalar by its kind: null, integer (an unsigned one beyond the
  /// signed range binds as real), real, text, boolean as 1 or 0. Raises
  /// ErroTipo for an array or an object.
  Comando& vincular_json(int pos, const Json& v);

  /// Binds the arguments to positions 1, 2, ... in order.
  template <class... A>
  Comando& vincular_todos(const A&... a) {
    int pos = 0;
    (vincular(++pos, a), ...);
    return *this;
  }

  /// Runs one step. True when a row is ready to read, false when the
  /// statement has finished. Raises ErroBanco (busy or locked after the
  /// time-out included).
  bool passo();

  /// Steps to the end, dropping any rows, resets the statement (bindings
  /// kept, ready to bind again) and returns `mudancas()` of the connection:
  /// the rows this INSERT, UPDATE or DELETE wrote (0 for one that an OR
  /// IGNORE skipped).
  std::int64_t executar();

  /// Back to the start, keeping the bindings (`limpar` drops them too). A
  /// statement must be back at the start before it is bound again.
  void reiniciar();
  void limpar();

  /// Number of result columns, and a column's name.
  int colunas() const;
  std::string nome_coluna(int i) const;
  /// Position of the result column named `nome`; raises ErroChave when none.
  int indice(std::string_view nome) const;

  /// Read the current row (valid after `passo` returned true). Conversions
  /// are SQLite's own (a NULL reads as 0, 0.0 or "").
  Tipo tipo(int i) const;
  bool nulo(int i) const { return tipo(i) == Tipo::NULO; }
  std::int64_t inteiro(int i) const;
  double real(int i) const;
  std::string texto(int i) const;
  /// Absent for NULL, else the text.
  std::optional<std::string> texto_ou_nulo(int i) const;
  /// The bytes of a TEXT or BLOB value without a copy, valid until the next
  /// step, reset or conversion of this column; empty for other kinds.
  std::string_view bytes(int i) const;
  /// The value as a `Celula`, its bytes (of a TEXT or BLOB) valid as `bytes`'.
  struct Celula celula(int i) const;
  /// The value as stored: null, integer, real or text (a BLOB as a text of its
  /// bytes).
  Json valor(int i) const;
  /// The whole current row as a mapping from column name to `valor`, in the
  /// order of the result columns.
  Json linha() const;

 private:
  friend class Conexao;
  Comando(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  void checar(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

/// One value of a `Tabela`: its kind as SQLite stored it, with the number
/// of an INTEGER or REAL and the bytes of a TEXT or BLOB (held by the table).
struct Celula {
  Tipo tipo = Tipo::NULO;
  std::int64_t inteiro = 0;  ///< INTEGER: the value; 0 for other kinds
  double real = 0;           ///< INTEGER and REAL: the value as a real (SQLite's own conversion); else 0
  std::string_view bytes;    ///< TEXT and BLOB: the bytes; else empty

  bool nula() const { return tipo == Tipo::NULO; }
  /// INTEGER or REAL.
  bool numero() const { return tipo == Tipo::INTEIRO || tipo == Tipo::REAL; }
  /// TEXT or BLOB (a BLOB's bytes read as a text, as `Comando::valor` gives it).
  bool texto() const { return tipo == Tipo::TEXTO || tipo == Tipo::BLOB; }
  /// The value as `Comando::valor` gives it: null, integer, real or text.
  Json json() const;
};

/// The rows of one statement held as plain values, column by column, every
/// text in a store of the table's own: no `Json` and no allocation per
/// value, for the screens that read every row of a long table. Columns can be
/// added after the read (values a reader computed beside the stored ones).
/// Movable, not copyable (the cells point into the table's store). Not safe
/// to change from two threads at once.
class Tabela {
 public:
  Tabela() = default;
  Tabela(Tabela&& o) noexcept;
  Tabela& operator=(Tabela&& o) noexcept;
  Tabela(const Tabela&) = delete;
  Tabela& operator=(const Tabela&) = delete;

  /// Steps `c` to its end, keeping every row with the result columns' names.
  /// `previstas`: about how many rows come (room is made for them at once).
  /// Raises what stepping raises (ErroBanco).
  static Tabela ler(Comando& c, std::size_t previstas = 0);

  std::size_t linhas() const { return linhas_; }
  const std::vector<std::string>& colunas() const { return nomes_; }
  /// The position of the first column named exactly `nome`; none when absent.
  std::optional<std::size_t> coluna(std::string_view nome) const;
  /// One value; positions as `linhas` and `colunas` count them.
  const Celula& operator()(std::size_t linha, std::size_t coluna) const {
    return coluna < largura_ ? lidas_[linha * largura_ + coluna] : extras_[coluna - largura_][linha];
  }
  /// The value of row `linha` in the column at `coluna`, or a NULL cell when
  /// `coluna` is none.
  const Celula& valor(std::size_t linha, const std::optional<std::size_t>& coluna) const;
  /// Row `linha` as `Comando::linha` gives a row: column name to `Celula::json`.
  Json linha_json(std::size_t linha) const;

  /// Adds a column at the end, one value per row (texts copied into the
  /// table's store); its position. Raises ErroArgumento when the count of
  /// values is not the number of rows.
  std::size_t acrescentar(std::string nome, std::vector<Celula> valores);

 private:
  std::string_view guardar(const char* p, std::size_t n);
  std::vector<std::string> nomes_;
  std::size_t largura_ = 0;                 // the columns read, stored row by row in `lidas_`
  std::vector<Celula> lidas_;
  std::vector<std::vector<Celula>> extras_;  // the columns added, one vector each
  std::size_t linhas_ = 0;
  std::vector<std::unique_ptr<char[]>> blocos_;  // the texts: blocks that never move
  char* atual_ = nullptr;                         // the block short texts go into
  std::size_t livre_ = 0;                         // bytes left in it
};

/// An explicit write transaction: the constructor runs "BEGIN IMMEDIATE"
/// (raising ErroBanco, ocupado() true, when another connection kept the write
/// lock past the busy time-out), `confirmar` runs "COMMIT", and a guard that
/// leaves its scope unconfirmed rolls everything back (errors of that
/// rollback are swallowed: SQLite drops the transaction with the connection
/// anyway).
class Transacao {
 public:
  explicit Transacao(Conexao& con);
  ~Transacao();
  Transacao(const Transacao&) = delete;
  Transacao& operator=(const Transacao&) = delete;

  /// Commits. Raises ErroBanco; the guard then still rolls back.
  void confirmar();

 private:
  Conexao& con_;
  bool aberta_ = true;
};

/// The JSON array text of `itens`, to bind to "json_each(?)" so that a list
/// of any length costs one parameter. Items that are not valid UTF-8 cannot
/// be written as JSON; they are left out, so they match nothing.
std::string lista_json(const std::vector<std::string>& itens);

}  // namespace quorvex::banco
