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
//   Espelho    a copy in memory of one table, per process, brought up to date
//              at each use by reading only the rows that changed (a log the
//              table's own triggers keep, `instalar_mudancas`).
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
// processes each open their own and meet through SQLite's file locks. An
// `Espelho` is the exception: one per file and table in the process, used
// under its own lock.
//
// Values are always bound, never spliced into SQL text. Where a statement
// needs a list of any length, bind it as one JSON array text and read it with
// "IN (SELECT value FROM json_each(?))" (see `lista_json`).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
  /// The same, but with `criar` false a file that does not exist is not
  /// created: the opening fails with ErroBanco instead.
  Conexao(const std::filesystem::path& caminho, double espera_s, bool criar);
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
  /// An empty table of the columns `colunas`, filled with `acrescentar_linha`
  /// (rows copied from elsewhere, such as the copies in memory of `Espelho`).
  explicit Tabela(std::vector<std::string> colunas);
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

  /// Appends one row, one value per column in column order (texts copied
  /// into the table's store). Raises ErroArgumento when the count of values
  /// is not the number of columns, or once a column was added by
  /// `acrescentar`.
  void acrescentar_linha(const std::vector<Celula>& valores);
  /// Makes room for `linhas` rows at once.
  void reservar(std::size_t linhas);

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

/// SQLite's order of two values, as ORDER BY sorts them under the BINARY
/// collation: NULL first, then numbers by value (an INTEGER and a REAL
/// compared exactly as numbers), then texts by their bytes, then BLOBs by
/// their bytes. Negative when `a` comes first, 0 when they tie, positive
/// otherwise.
int comparar(const Celula& a, const Celula& b);

/// Rows that a copy of `Espelho` reads again at every look, so that the log
/// of `instalar_mudancas` may leave out the updates that take a row in and
/// out of them: the rows whose column `coluna` holds the text `valor`. Only
/// for rows that are few at any time and written often (the queue's running
/// tests). The log leaves out an update from `origem` to `valor` (a
/// reservation) and one from `valor` to anything but `origem` (a finish, a
/// failure, a write of a running test), so neither half of the queue's
/// work writes a line of it, a page of the file less on every commit. At
/// every look the copy compares the rowids in `valor` and in `origem` with
/// the last look's: a row that left either since is read again. A row that
/// went from `origem` to `valor` and on between two looks has left
/// `origem`; one that goes back to `origem` is logged, since it would be in
/// `origem` at both looks. `coluna`, `valor` and `origem` are the program's
/// own, never text from outside.
struct Relidas {
  std::string coluna, valor, origem;
};

/// Makes the table `tabela` keep a log of its changed rows, for the copies
/// in memory of `Espelho`: the table "<tabela>_mudadas" (an ever-growing
/// number `n` and the rowid `linha` of one row inserted, updated or deleted)
/// filled by triggers "<tabela>_mudadas_ins", "_upd", "_del" and "_mov" that
/// fire for every writer of the file, whatever program it is. A row taken
/// away without a trigger of its own (INSERT OR REPLACE on its key or its
/// rowid, UPDATE OR REPLACE) is found by the copy through the rowid its
/// successor left in the log; a row moved to another rowid leaves both
/// ("_mov", coded only into an update that names the rowid). With `relidas`,
/// "_upd" logs none of the updates `Relidas` names. Each trigger is one
/// small insertion and the log prunes nothing by itself (`podar_mudancas`
/// does), so a writer pays little more than the row it writes: a file's every
/// connection parses the triggers and codes the one of each statement. The
/// table's rowid must have no other name: a column named "rowid", "oid" or
/// "_rowid_", or an INTEGER PRIMARY KEY, raises ErroArgumento. Creates what is
/// missing and makes again, in one write transaction, a trigger that is not
/// as this program makes it; a file already as it makes them is only read.
/// An older file's log of keys and its triggers are dropped. `tabela` is a
/// name of the program's own, never text from outside. Raises ErroBanco.
void instalar_mudancas(Conexao& con, std::string_view tabela, const std::optional<Relidas>& relidas = std::nullopt);

/// Keeps the log of `instalar_mudancas` of table `tabela` on `con` to its
/// last 65536 numbers once it holds twice as many (one read otherwise). A
/// copy that last looked before what was pruned reads its table whole again.
/// Raises ErroBanco.
void podar_mudancas(Conexao& con, std::string_view tabela);

/// A copy in memory of one table of one database file, kept per process and
/// shared by every thread, for the screens that read a whole long table on
/// every call: each use first brings the copy up to date in one read
/// transaction of the file that costs what changed, not the size of the
/// table. `PRAGMA data_version` on the copy's own connection (which never
/// writes) tells whether any connection, of this process or another,
/// committed since the last look; then the table's log of changed rows
/// (`instalar_mudancas`) names the rows to read again, with the few that
/// `Definicao::relidas` names (of those, the ones the log does not name
/// count as changed only when a value kept differs) and those that left
/// them or their `origem` since the last look. The version, the log and the
/// rows are read in one read transaction, so the copy is always the file as
/// of one commit, and never older than the last commit before the call.
/// Whatever the log cannot tell is read whole again: the first use,
/// a change of the file's schema (`PRAGMA schema_version`: a VACUUM, a new
/// column, a log or trigger missing or not as this program makes it), a log
/// that was pruned past the last look, very many changed rows, or a file
/// deleted or replaced since it was opened.
///
/// The copy serves only a table whose every key is a non-null text (its
/// primary key; SQLite lets such a key hold NULL), with no unique index but
/// its key's (a REPLACE on another one would take rows away unlogged), and
/// only while the order in which it keeps the rows agrees with the file's
/// own ORDER BY: a full read checks these, and a table that breaks them is
/// not copied (`ler` answers false and the caller reads the file its own
/// way). Changed rows are looked up by their keys bound one by one, never
/// through a JSON list, so a key holding any bytes (a NUL included) is found
/// again.
///
/// Rows are immutable once read: a changed row is a new `Linha`. Other
/// modules may keep what they derive from one row beside it (`derivado`),
/// what they derive from one state of the whole table (`Leitura::memo`), and
/// what they keep in step with the table change by change
/// (`Leitura::acompanhante`), all only under the copy's lock, that is inside
/// `ler`.
///
/// Two departures from how the screens were meant to read, both kept on
/// purpose. The screens that read the queue and the results library were to
/// read the files anew at every call, nothing kept between calls: these
/// copies keep them, because every reply made from them is byte for byte
/// what a fresh read of the files gives (the tests compare both ways) at a
/// tenth of the cost. And the library file was to hold its one table and
/// nothing else: the log of changed rows (the table "<tabela>_mudadas" and
/// its triggers, `instalar_mudancas`) sits beside the queue's table
/// in "fila.db" and beside the library's in "biblioteca.db", because a copy
/// can follow another process's commits only through what the file itself
/// records.
class Espelho {
 public:
  /// What is copied and how it is kept in order.
  struct Definicao {
    std::string tabela;  ///< the table ("testes")
    std::string chave;   ///< its text primary key ("id"); `instalar_mudancas` made the table's log
    /// The order of the rows: the columns of the file's ORDER BY, each with
    /// whether it descends; the key last, so the order is total.
    std::vector<std::pair<std::string, bool>> ordem;
    /// The columns kept, in this order, those the file has (empty: every
    /// column of the file, in its order). The order's columns must be kept.
    std::vector<std::string> colunas;
    /// The kept columns whose texts are kept packed, against a text of the
    /// same column from another row: long texts much alike from row to row (a
    /// stored test, a report's path), so that a long table's copy takes a
    /// fraction of their bytes. Neither the key nor an order column. Read
    /// them with `Linha::valor(coluna, onde)`.
    std::vector<std::string> comprimidas;
    /// The rows read again at every look: those the table's log was made to
    /// leave out (`instalar_mudancas` with the same `Relidas`). An update
    /// there is seen only in the columns kept: keep every column a reader
    /// takes of such a row. A file whose log is not made so is read whole
    /// at every change.
    std::optional<Relidas> relidas;
    /// Busy time-out of the copy's connection, seconds.
    double espera_s = 30;
  };

  /// One row: its key in the file (rowid) and its values, packed with the
  /// count of its holders in one block (a long table holds hundreds of
  /// thousands of them). Immutable once read; held through `LinhaPtr`.
  class Linha {
   public:
    Linha(const Linha&) = delete;
    Linha& operator=(const Linha&) = delete;
    std::int64_t rowid() const { return rowid_; }
    /// The value of the column at `coluna` (positions of `Leitura::colunas`);
    /// its bytes live as long as the row. Raises ErroArgumento for a text the
    /// copy keeps packed (`Definicao::comprimidas`): those have no bytes of
    /// their own in the row.
    Celula valor(std::size_t coluna) const;
    /// The value of the column at `coluna`, NULL when it is none.
    Celula valor(const std::optional<std::size_t>& coluna) const;
    /// The same for any column: a text kept packed is unpacked into `onde`
    /// (its bytes then live as long as `onde` is left as it is), any other
    /// value's bytes are the row's. A reader that holds two values of one
    /// column at once gives each its own `onde`.
    Celula valor(std::size_t coluna, std::string& onde) const;
    Celula valor(const std::optional<std::size_t>& coluna, std::string& onde) const;
    /// The key's text.
    std::string_view chave() const { return std::string_view(dados() + chave_de_, chave_n_); }
    /// What another module keeps of this row in its space `espaco`
    /// (`novo_espaco`); null until it sets it. The row does not own it: what
    /// is kept there outlives the row (`banco::derivado` keeps each value for
    /// the process's life). Only under the copy's lock.
    const void*& derivado(std::size_t espaco) const;

   private:
    friend class Espelho;
    Linha() = default;
    ~Linha() = default;
    const char* dados() const { return reinterpret_cast<const char*>(this + 1); }
    char* dados() { return reinterpret_cast<char*>(this + 1); }
    std::uint32_t posicao(std::size_t i) const;  // where value `i` begins (i == n_: where the last ends)

    static constexpr std::uint32_t SEM_ESPACO = static_cast<std::uint32_t>(-1);

    mutable std::atomic<std::uint32_t> donos_{0};
    std::uint32_t n_ = 0;      // columns
    bool largo_ = false;       // the positions take 4 bytes each, else 2
    std::uint32_t chave_de_ = 0, chave_n_ = 0;  // the key's bytes in the block
    // The first space the row was asked for, in the row itself (a row is
    // mostly asked for one at most); any other one link each, made at the
    // first.
    mutable std::uint32_t espaco_ = SEM_ESPACO;
    std::int64_t rowid_ = 0;
    mutable const void* derivado_ = nullptr;
    struct Derivado {
      std::size_t espaco;
      const void* valor;
      std::unique_ptr<Derivado> proximo;
    };
    mutable std::unique_ptr<Derivado> mais_;
    // Then, in the same block: n_ + 1 positions, then each value (a kind
    // byte and its bytes).
  };

  /// A row held, as a shared pointer holds: the row lives while any holds it.
  class LinhaPtr {
   public:
    LinhaPtr() = default;
    LinhaPtr(std::nullptr_t) {}
    LinhaPtr(const LinhaPtr& o) noexcept : p_(o.p_) { segurar(); }
    LinhaPtr(LinhaPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    LinhaPtr& operator=(const LinhaPtr& o) noexcept {
      LinhaPtr(o).trocar(*this);
      return *this;
    }
    LinhaPtr& operator=(LinhaPtr&& o) noexcept {
      LinhaPtr(std::move(o)).trocar(*this);
      return *this;
    }
    ~LinhaPtr() { soltar(); }
    const Linha* get() const { return p_; }
    const Linha* operator->() const { return p_; }
    const Linha& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    bool operator==(const LinhaPtr& o) const { return p_ == o.p_; }
    bool operator==(std::nullptr_t) const { return p_ == nullptr; }

   private:
    friend class Espelho;
    explicit LinhaPtr(Linha* p) : p_(p) { segurar(); }
    void trocar(LinhaPtr& o) noexcept { std::swap(p_, o.p_); }
    void segurar() noexcept {
      if (p_) p_->donos_.fetch_add(1, std::memory_order_relaxed);
    }
    void soltar() noexcept;
    Linha* p_ = nullptr;
  };

  /// The copy's order of rows, as a comparison of two rows.
  struct Ordem {
    std::vector<std::pair<std::size_t, bool>> colunas;  ///< positions and whether each descends
    bool operator()(const LinhaPtr& a, const LinhaPtr& b) const { return antes(*a, *b); }
    bool antes(const Linha& a, const Linha& b) const;
  };

  /// Every row of the copy, in its order: a sorted list.
  class Linhas {
   public:
    using const_iterator = std::vector<LinhaPtr>::const_iterator;
    const_iterator begin() const { return v_.begin(); }
    const_iterator end() const { return v_.end(); }
    std::size_t size() const { return v_.size(); }
    bool empty() const { return v_.empty(); }
    /// The order they are kept in.
    const Ordem& key_comp() const { return ordem_; }

   private:
    friend class Espelho;
    std::vector<LinhaPtr> v_;
    Ordem ordem_;
  };

  /// One changed key: the row it had before (null: none) and after (null:
  /// deleted).
  struct Mudanca {
    std::string chave;
    LinhaPtr antes;
    LinhaPtr depois;
  };

  /// The copy as one use sees it, valid inside `ler` only.
  class Leitura {
   public:
    /// A number of this state of the copy, unique in the process: a new one
    /// after every change (and for every new copy of a file).
    std::uint64_t geracao() const;
    /// The columns kept, in order, and the position of one (none when absent).
    const std::vector<std::string>& colunas() const;
    std::optional<std::size_t> coluna(std::string_view nome) const;
    /// Every row, in the copy's order (the file's ORDER BY).
    const Linhas& linhas() const;
    /// The row of a key, or null.
    const Linha* achar(std::string_view chave) const;
    /// The keys changed after state `geracao` up to this one (each once, with
    /// the row before the first change and after the last), or none when the
    /// copy no longer knows (a state too old, or a full read since).
    std::optional<std::vector<Mudanca>> mudancas_desde(std::uint64_t geracao) const;
    /// The columns `colunas` (names of `colunas()`, or "rowid"; others are
    /// left out, each name once) of the rows `linhas`, in that order, as a
    /// plain table.
    Tabela tabela(const std::vector<std::string>& colunas, const std::vector<const Linha*>& linhas) const;
    /// The columns `colunas` of the file's table, kept or not ("rowid" too;
    /// names the table lacks are left out, each name once), of the rows
    /// `linhas` of this state, in that order, read from the file as of this
    /// state: for what a module derives from columns the copy does not keep.
    /// Raises ErroBanco.
    Tabela ler(const std::vector<std::string>& colunas, const std::vector<const Linha*>& linhas) const;
    /// The same of every row, in the copy's order (one read of the table).
    Tabela ler_todas(const std::vector<std::string>& colunas) const;
    /// What another module derived from this state of the copy, kept in its
    /// space `espaco`: made by `fazer` once per state, which receives what it
    /// made for an earlier state (null the first time) and that state's
    /// number, so it may bring it up to date from `mudancas_desde`.
    std::shared_ptr<const void> memo(
        std::size_t espaco,
        const std::function<std::shared_ptr<const void>(const void* anterior, std::uint64_t geracao)>& fazer) const;
    /// What another module keeps in step with this copy in its space
    /// `espaco`, changed by it at will: empty until it sets it. The module
    /// notes the state it last saw and brings what it keeps up to date from
    /// `mudancas_desde` that state (or makes it anew when that is unknown).
    std::shared_ptr<void>& acompanhante(std::size_t espaco) const;

   private:
    friend class Espelho;
    explicit Leitura(const Espelho& e) : e_(e) {}
    const Espelho& e_;
  };

  /// The copy of table `def.tabela` of the file `arquivo` for this process
  /// (made at the first request; a few are kept, the least recently used
  /// dropped beyond them); null while copies are switched off (`ligar`).
  static std::shared_ptr<Espelho> de(const std::filesystem::path& arquivo, const Definicao& def);
  /// Copies on (the default) or off for the whole process: off, `de` gives
  /// none and every copy is dropped, so every reader reads the files itself
  /// (tests compare both ways).
  static void ligar(bool ligado);
  static bool ligado();
  /// Drops every copy (tests).
  static void esquecer_todos();
  /// A new space for `Linha::derivado` and `Leitura::memo`, one per kind of
  /// derived value in the process.
  static std::size_t novo_espaco();
  /// `Leitura::tabela` of rows a caller holds, outside the copy's lock (rows
  /// never change): `colunas_da_copia` are the copy's columns (`Leitura::
  /// colunas`) when the rows were read.
  static Tabela tabela(const std::vector<std::string>& colunas_da_copia, const std::vector<std::string>& colunas,
                       const std::vector<const Linha*>& linhas);

  Espelho(std::filesystem::path arquivo, Definicao def);
  ~Espelho();
  Espelho(const Espelho&) = delete;
  Espelho& operator=(const Espelho&) = delete;

  /// Brings the copy up to date with the file, then runs `f` over it under
  /// the copy's lock (one use at a time; `f` must not use another copy). True
  /// when `f` ran. False, without running `f`, when no copy can serve: the
  /// file is missing, the table breaks the copy's rules, or reading it
  /// failed (the copy is dropped; the caller reads the file its own way and
  /// meets the failure itself). What `f` raises reaches the caller.
  bool ler(const std::function<void(const Leitura&)>& f);

 private:
  struct Estado;
  std::unique_ptr<Estado> e_;
};

/// Rows of a copy by a key each gives (`DeLinha{}(linha)`: its text key, its
/// rowid, a part of its key), for tables of hundreds of thousands of rows:
/// open addressing with linear probing, kept at most four fifths full (a
/// lookup is one of a few per changed row), a few bytes a row where a
/// node-based map takes dozens. With `varias`, many rows may
/// share a key (`cada` visits them); else `por` refuses a second. Holds the
/// rows' addresses only: the caller keeps the rows alive while they are in,
/// each with the key it was put in with. `Item` is another kind of record
/// kept by the hundred thousand (what a module keeps per row), indexed alike.
template <class Chave, class DeLinha, class Hash, bool varias = false, class Item = Espelho::Linha>
class IndiceDeLinhas {
 public:
  using Linha = Item;
  void limpar() {
    slots_.clear();
    n_ = 0;
  }
  std::size_t tamanho() const { return n_; }
  /// Calls `f` for every row in, in no order.
  template <class F>
  void todas(F&& f) const {
    for (const Linha* l : slots_)
      if (l) f(l);
  }
  /// A row of key `k`, or null.
  const Linha* achar(const Chave& k) const {
    const Linha* r = nullptr;
    cada(k, [&](const Linha* l) {
      r = l;
      return false;
    });
    return r;
  }
  /// Calls `f` for each row of key `k` while it answers true.
  template <class F>
  void cada(const Chave& k, F&& f) const {
    if (slots_.empty()) return;
    for (std::size_t i = inicio(k);; i = (i + 1) & (slots_.size() - 1)) {
      const Linha* l = slots_[i];
      if (!l) return;
      if (DeLinha{}(*l) == k && !f(l)) return;
    }
  }
  /// Puts row `l` in; false, with nothing put, when (not `varias`) a row of
  /// its key is in already.
  bool por(const Linha* l) {
    if ((n_ + 1) * 5 > slots_.size() * 4) crescer();
    const Chave k = DeLinha{}(*l);
    for (std::size_t i = inicio(k);; i = (i + 1) & (slots_.size() - 1)) {
      if (!slots_[i]) {
        slots_[i] = l;
        ++n_;
        return true;
      }
      if (!varias && DeLinha{}(*slots_[i]) == k) return false;
    }
  }
  /// Takes out the row `l` itself (not another of its key).
  void tirar(const Linha* l) {
    if (slots_.empty()) return;
    const std::size_t m = slots_.size() - 1;
    std::size_t i = inicio(DeLinha{}(*l));
    while (slots_[i] && slots_[i] != l) i = (i + 1) & m;
    if (!slots_[i]) return;
    slots_[i] = nullptr;
    --n_;
    // The rows after it in its run move back, each to the first free place
    // its probe reaches.
    for (std::size_t j = (i + 1) & m; slots_[j]; j = (j + 1) & m) {
      const std::size_t h = inicio(DeLinha{}(*slots_[j]));
      if (((j - h) & m) >= ((j - i) & m)) {
        slots_[i] = slots_[j];
        slots_[j] = nullptr;
        i = j;
      }
    }
  }

 private:
  std::size_t inicio(const Chave& k) const { return Hash{}(k) & (slots_.size() - 1); }
  void crescer() {
    std::vector<const Linha*> velhos(std::max<std::size_t>(16, slots_.size() * 2), nullptr);
    velhos.swap(slots_);
    n_ = 0;
    for (const Linha* l : velhos)
      if (l) por(l);
  }
  std::vector<const Linha*> slots_;
  std::size_t n_ = 0;
};

/// What a module keeps in step with the copy `l`, of type `T` (with a member
/// `std::uint64_t geracao`: the state it was last brought to), in space
/// `espaco`: brought up to date by `contar(t, row, -1)` for each changed
/// row as it was and `contar(t, row, +1)` as it is, since the state it last
/// saw; made anew from `T{}` and every row counted when those changes are not
/// known. A failure drops it (the next use makes it anew) and reaches the
/// caller. Only under the copy's lock.
template <class T, class F>
T& acompanhar(const Espelho::Leitura& l, std::size_t espaco, F&& contar) {
  std::shared_ptr<void>& p = l.acompanhante(espaco);
  if (!p) p = std::make_shared<T>();
  T& t = *static_cast<T*>(p.get());
  if (t.geracao == l.geracao()) return t;
  try {
    std::optional<std::vector<Espelho::Mudanca>> m;
    if (t.geracao != 0) m = l.mudancas_desde(t.geracao);
    if (m) {
      for (const Espelho::Mudanca& x : *m) {
        if (x.antes) contar(t, x.antes, -1);
        if (x.depois) contar(t, x.depois, +1);
      }
    } else {
      t = T{};
      for (const Espelho::LinhaPtr& r : l.linhas()) contar(t, r, +1);
    }
  } catch (...) {
    p.reset();
    throw;
  }
  t.geracao = l.geracao();
  return t;
}

/// `Linha::derivado` typed: the value of type `T` kept in space `espaco`,
/// made by `fazer()` on first use. Equal values (`T` is ordered by `<`) are
/// kept once for the process's life and every row holds the one: the rows of
/// a long queue mostly derive a few distinct values. Only under the copy's
/// lock.
template <class T, class F>
const T& derivado(const Espelho::Linha& linha, std::size_t espaco, F&& fazer) {
  if (const void* p = linha.derivado(espaco)) return *static_cast<const T*>(p);
  T feito = fazer();
  static std::mutex trava;
  static auto* todos = new std::set<T>();  // never freed: rows of any copy hold them
  const T* guardado;
  {
    std::lock_guard<std::mutex> g(trava);
    guardado = &*todos->insert(std::move(feito)).first;
  }
  // The value outlives every row.
  linha.derivado(espaco) = guardado;
  return *guardado;
}

}  // namespace quorvex::banco
