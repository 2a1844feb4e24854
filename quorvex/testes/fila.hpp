// The test queue: one SQLite file (by default dados/fila.db) in which
// batteries of tests wait, are reserved by test terminals, finish, fail and
// are retried, are paused, cancelled and repeated, and are handed to the test
// trash. The agent, the web interface, the command line and the AI tool
// servers use the same file at once.
//
// How it stays safe across threads and processes:
//   - every operation opens a connection of its own and closes it before it
//     returns (busy time-out `espera_s`, 60 s unless a test shortens it;
//     write-ahead log switched on at every open; autocommit), but for the
//     agent's bookkeeping (`reservar`, `concluir`, `falhar`, `devolver`,
//     `desistir`, `anotar`, `comecou`, `devolver_rodando`): those share one
//     connection of the object, opened at the first of them and kept with
//     their prepared statements, under the object's lock, so that a
//     reservation does not parse the file's schema and its triggers and code
//     its statements anew (dropped after any failure, opened again by the
//     next call); the object also keeps the connection of its construction
//     open and idle until it is destroyed, so that an operation's connection
//     is never the file's last: the last one to close folds the log into the
//     file, waits for the disk and deletes the log, which every operation
//     would otherwise pay for;
//   - durability: what a person asks for (`adicionar`, `pausar`, `retomar`,
//     `cancelar`, `cancelar_robos`, `repetir_falhos`, `repetir_ids`, `apagar`,
//     `inserir_linhas`, and the schema) is on the disk when the call returns,
//     together with every earlier commit of any connection. The agent's own
//     bookkeeping (reserving, finishing, failing, handing back, notes) commits
//     without waiting for the disk (SQLite's "synchronous=NORMAL" under the
//     write-ahead log): a program that dies, killed or crashed, loses nothing
//     committed, but a power failure or a system crash may undo its last
//     commits, never half of one and never a person's request. A test just
//     marked done may then be "rodando" again and run once more; a test just
//     reserved is waiting again;
//   - the log is folded into the file once it holds 1000 pages, by the
//     connection whose commit got it there (`checkpoint_ao_crescer`);
//   - every writing operation holds the queue object's in-process lock for
//     its whole run (taken before the connection opens, released after it
//     closes); the lock is not reentrant and no operation calls another while
//     holding it; readers take no lock;
//   - `adicionar`, `reservar`, `cancelar_robos` and `inserir_linhas` run in one
//     transaction that takes SQLite's write lock at once ("BEGIN IMMEDIATE"),
//     so a reservation's read and update are one unit in every process and
//     other connections see the rows of one call all at once or not at all;
//     every other write is one statement committed on its own.
//
// Nothing is caught: SQLite's failures arrive as ErroBanco (`ocupado()` when
// another connection kept the write lock past the time-out), file failures as
// ErroSO, bad input as ErroValor. An operation that fails inside its
// transaction stores nothing of that call.
//
// A test's state is one of "pendente" (waiting), "rodando" (reserved by a
// terminal), "feito" (done, with a report), "falhou" (failed for good: attempts
// used up, given up, cancelled, its robot removed) and "pausado" (held by a
// paused battery). Times are seconds since the epoch from plataforma::agora().
//
// Lists of ids or battery names may have any length: they travel as one JSON
// array parameter, never as SQL text.
//
// The screens that read the whole queue on every call read it through the
// process's copy in memory (`espelho`): the file's triggers log the rowid of
// every row written but a running one (`banco::instalar_mudancas`, part of
// the schema), so the copy reads again only those rows and the few running.
#pragma once

#include <array>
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

#include "quorvex/nucleo/banco.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/testes/teste.hpp"

namespace quorvex {

/// The schema. Every statement creates only what is missing, so running it
/// over an existing queue changes nothing but adding what an older file lacks;
/// no version is stored. `idx_reserva` holds the pending tests in the order
/// `reservar` takes them (priority, then the order of entry, which every index
/// carries last), so a reservation reads one entry instead of sorting every
/// waiting test inside the write lock. `idx_resumo` holds every column the
/// per-battery summary reads, so the dashboard's poll counts a long queue
/// from the index alone.
inline constexpr const char* ESQUEMA = R"sql(
CREATE TABLE IF NOT EXISTS baterias (
    nome      TEXT PRIMARY KEY,
    criada    REAL NOT NULL,
    descricao TEXT DEFAULT ''
);
CREATE TABLE IF NOT EXISTS testes (
    id         TEXT PRIMARY KEY,
    bateria    TEXT NOT NULL REFERENCES baterias(nome),
    spec       TEXT NOT NULL,
    prioridade INTEGER NOT NULL DEFAULT 0,
    estado     TEXT NOT NULL DEFAULT 'pendente',
    tentativas INTEGER NOT NULL DEFAULT 0,
    terminal   TEXT,
    inicio     REAL,
    fim        REAL,
    segundos   REAL,
    motivo     TEXT,
    relatorio  TEXT
);
CREATE INDEX IF NOT EXISTS idx_estado ON testes(estado, prioridade DESC, id);
CREATE INDEX IF NOT EXISTS idx_bateria ON testes(bateria, estado);
CREATE INDEX IF NOT EXISTS idx_reserva ON testes(estado, prioridade DESC);
CREATE INDEX IF NOT EXISTS idx_resumo ON testes(bateria, estado, segundos);
)sql";

/// The twelve columns of `testes`, in table order: the keys of a queue row.
inline constexpr std::array<const char*, 12> COLUNAS = {"id",       "bateria", "spec",   "prioridade",
                                                        "estado",   "tentativas", "terminal", "inicio",
                                                        "fim",      "segundos", "motivo", "relatorio"};

/// Reason stored on tests the user cancelled; `foi_cancelada` looks for it.
inline constexpr const char* MOTIVO_CANCELADO = "cancelado pelo usuario";

/// Default reason of `cancelar_robos`.
inline constexpr const char* MOTIVO_ROBO_REMOVIDO = "cancelado: robo removido";

/// Default busy time-out of every queue connection, in seconds.
inline constexpr double ESPERA_OCUPADO_S = 60.0;

/// A test a terminal has taken from the queue. The caller holds it while the
/// test runs and hands it back to `concluir`, `falhar`, `devolver` or
/// `desistir`, which find the row by `id`.
struct Reserva {
  std::string id;           ///< the test's id
  std::string bateria;      ///< its battery
  TesteMT5 teste;           ///< the test, rebuilt from the stored JSON
  std::int64_t tentativas;  ///< attempts including the one this reservation starts
};

/// Raises ErroValor unless `nome` is a usable battery name: not empty, only
/// ASCII letters, digits, "_" and "-" (the name becomes a folder of the
/// results folder and part of file names). No length limit: derived names
/// ("_confirma", "_oos") may pass 40 characters.
void validar_bateria(std::string_view nome);

/// The queue. Safe to share between threads (the agent's workers share one);
/// other processes open their own object over the same file.
class Fila {
 public:
  /// Opens the queue at `caminho`, creating its folders and, for a new file,
  /// the tables and indexes (an existing file keeps its rows). Raises ErroSO
  /// when the folder cannot be made, ErroBanco when the file cannot be opened
  /// or is no SQLite database.
  explicit Fila(std::filesystem::path caminho, int max_tentativas = 2, double espera_s = ESPERA_OCUPADO_S);

  /// Closes the connections the object keeps.
  ~Fila();
  Fila(const Fila&) = delete;
  Fila& operator=(const Fila&) = delete;

  /// The database file.
  const std::filesystem::path caminho;
  /// Attempts a test gets before a failure is final.
  const int max_tentativas;
  /// Busy time-out of every connection, seconds. Tests shorten it (set it
  /// before the object is shared between threads).
  double espera_s;

  // --- adding and reserving --------------------------------------------------

  /// Adds battery `bateria` (its first creation time and description stay when
  /// it exists) and each test whose id is not in the queue yet, as "pendente"
  /// with priority `prioridade`; returns how many tests entered. A test whose
  /// id is already queued, in any battery or state, is left alone. Lock + one
  /// immediate transaction. Raises ErroValor, before touching the file, for a
  /// bad battery name (`validar_bateria`) or a test holding a NaN or infinite
  /// number (SQLite's JSON functions could not read it, which would break
  /// every filtered reservation); nothing of the call is stored then.
  std::int64_t adicionar(const std::string& bateria, const std::vector<TesteMT5>& testes,
                         const std::string& descricao = "", std::int64_t prioridade = 0);

  /// Takes the next "pendente" test (highest priority first, then the order in
  /// which tests entered the table) that passes the filters (`_filtro`) and is
  /// not in `excluir`, marks it "rodando" for `terminal` with `inicio` = now
  /// and one more attempt, and returns it; absent when nothing can be taken.
  /// Lock + one immediate transaction: no test is ever reserved twice, in any
  /// process. A stored test that cannot be rebuilt, or whose text SQLite
  /// cannot read as JSON (which no filter then lets through: such a test is
  /// taken whatever the filters), is marked "falhou" with a reason beginning
  /// "teste guardado na fila nao pode ser lido: " (attempts kept, `fim` = now,
  /// `segundos` = 0) in the same transaction, and the next one is tried.
  std::optional<Reserva> reservar(const std::string& terminal, bool sem_otimizacao = false, bool sem_ticks = false,
                                  const std::set<std::string>& excluir = {});

  /// The SQL conditions appended after "estado='pendente'": no optimization
  /// (a test without the key counts as none) and/or no tick model 0 or 4 (a
  /// test without a model counts as 4). A test whose text SQLite cannot read
  /// as JSON passes neither. Empty with neither flag.
  static std::string _filtro(bool sem_otimizacao, bool sem_ticks);

  /// Number of "rodando" tests. No lock.
  std::int64_t contar_rodando();

  /// Number of "pendente" tests passing `_filtro` with the flags. No lock.
  std::int64_t contar_pendentes(bool sem_otimizacao = false, bool sem_ticks = false);

  /// `contar_pendentes` with the flags plus `contar_rodando`, counted in one
  /// read: a test handed back between two counts (running, then waiting) is
  /// counted once, never missed, so a worker that finds nothing left does
  /// not leave a test behind that another one just gave up. No lock.
  std::int64_t contar_restantes(bool sem_otimizacao = false, bool sem_ticks = false);

  // --- finishing reserved tests (each: lock, one statement) ------------------

  /// Done: "feito", `fim` = now, `segundos` = now - `inicio` (null when
  /// `inicio` is null), `relatorio` stored, `motivo` cleared. By id, whatever
  /// the state.
  void concluir(const Reserva& reserva, const std::string& relatorio);

  /// The test itself failed: back to "pendente" while `reserva.tentativas` is
  /// below `max_tentativas` + `extra`, else "falhou"; `fim`, `segundos` and
  /// `motivo` set, attempts kept. Returns the new state. By id.
  std::string falhar(const Reserva& reserva, const std::string& motivo, int extra = 0);

  /// Not the test's fault: back to "pendente" with the attempt given back (not
  /// below 0), `terminal` cleared, `motivo` stored (null when empty). By id.
  void devolver(const Reserva& reserva, const std::string& motivo = "");

  /// Fails for good at once: "falhou", `fim` = now, `segundos` = 0, `motivo`.
  /// By id.
  void desistir(const Reserva& reserva, const std::string& motivo);

  /// Sets the note in `motivo` of a "rodando" test (absent clears it); other
  /// states are left alone.
  void anotar(const std::string& id_, const std::optional<std::string>& motivo);

  /// The terminal really started now: `inicio` = now and the note cleared, for
  /// a "rodando" test only.
  void comecou(const std::string& id_);

  /// Every "rodando" test of the file back to "pendente" with one attempt
  /// given back (not below 0), terminal and note kept. Called at the agent's
  /// start. Returns how many came back.
  std::int64_t devolver_rodando();

  // --- battery control -------------------------------------------------------

  /// "pendente" tests of the batteries become "pausado". Lock, one statement;
  /// returns the number changed.
  std::int64_t pausar(const std::vector<std::string>& baterias);

  /// "pausado" tests of the batteries become "pendente". Lock, one statement.
  std::int64_t retomar(const std::vector<std::string>& baterias);

  /// "pendente" and "pausado" tests of the batteries become "falhou" with
  /// `fim` = now, `segundos` = 0 and `motivo` = MOTIVO_CANCELADO; running,
  /// done and failed tests are left alone. Lock, one statement.
  std::int64_t cancelar(const std::vector<std::string>& baterias);

  /// Takes out the "pendente" and "pausado" tests whose stored robot path, in
  /// lower case, is in `robos_rel` (given in lower case, separators as the
  /// tests store them): "falhou", `fim` = now, `motivo`. Lock + one immediate
  /// transaction holding the scan and the updates, so a test another process
  /// reserves meanwhile is never touched. Raises ErroJSON when a scanned
  /// test's JSON is bad or no object (nothing changed then). Returns the count.
  std::int64_t cancelar_robos(const std::set<std::string>& robos_rel,
                              const std::string& motivo = MOTIVO_ROBO_REMOVIDO);

  /// Whether the user cancelled the battery: one of its tests is "falhou" with
  /// MOTIVO_CANCELADO. False for a battery without tests. No lock.
  bool foi_cancelada(const std::string& bateria);

  /// Every "falhou" test (of `bateria` when given and not empty) back to
  /// "pendente" with 0 attempts and no reason. Lock, one statement.
  std::int64_t repetir_falhos(const std::optional<std::string>& bateria = std::nullopt);

  /// The "falhou" tests among `ids` back to "pendente" with 0 attempts and no
  /// reason. An empty list returns 0 without opening the file.
  std::int64_t repetir_ids(const std::vector<std::string>& ids);

  // --- summaries and lookups (no lock) ---------------------------------------

  /// One summary per battery that has tests, by ascending name (byte order):
  /// "bateria", "pendente", "rodando", "feito", "falhou", "seg_medio" (mean
  /// `segundos` of the done tests, null when none), then "pausado" when it has
  /// paused tests and "esperando_memoria" when running tests carry a note
  /// beginning with "esperando_memoria" (ASCII case ignored), then
  /// "motivo_memoria": why the first of them (by id) waits, the note's text
  /// after that word and its ":" (null when the note says no more). Two
  /// connections, one after the other.
  std::vector<Json> resumo();

  /// Whole rows (`COLUNAS` as keys, values as stored) ordered by id, of one
  /// battery and/or state when given and not empty.
  std::vector<Json> testes(const std::optional<std::string>& bateria = std::nullopt,
                           const std::optional<std::string>& estado = std::nullopt);

  /// The columns `colunas` (names of `COLUNAS`, or "rowid": the row's key in
  /// the file, for `linhas_por_chave`; each once; another name raises
  /// ErroArgumento) of the rows `testes` would give, in the same order, as a
  /// plain table of their stored values: for readers of every row of a long
  /// queue, which build no `Json` per value.
  banco::Tabela tabela(const std::vector<std::string>& colunas,
                       const std::optional<std::string>& bateria = std::nullopt,
                       const std::optional<std::string>& estado = std::nullopt);

  /// The whole rows (as `testes` gives them) of the tests whose "rowid" (as
  /// `tabela` read it) is listed, in the list's order; a row gone meanwhile
  /// is left out. An empty list reads nothing.
  std::vector<Json> linhas_por_chave(const std::vector<std::int64_t>& chaves);

  /// The whole rows (as `testes` gives them) of the "feito" tests that
  /// `escolher` picks by their stored id and report path, in id order. The
  /// ids and paths of every finished test are read first, then the chosen
  /// rows only, both in one read transaction (one state of the queue).
  std::vector<Json> feitos_escolhidos(
      const std::function<bool(const banco::Celula& id, const banco::Celula& relatorio)>& escolher);

  /// The row of `id_`, or absent.
  std::optional<Json> teste(const std::string& id_);

  /// The queue's rows as the process's copy in memory (`banco::Espelho`, one
  /// per file, shared by every thread and queue object), first brought up to
  /// date in one read of what changed since its last use: `f` runs over it
  /// under the copy's lock, every column of `COLUNAS` in id order, as
  /// `testes` lists them. False, without running `f`, when no copy can
  /// serve (copies switched off, the file missing, an id that is no text, a
  /// failure of the read): the caller reads the queue itself. The copy's
  /// connection only reads and never creates the file.
  bool espelho(const std::function<void(const banco::Espelho::Leitura&)>& f) const;

  /// `resumo` of the copy `copia` (inside `espelho`), kept per state of the
  /// copy: the batteries whose rows changed since the state it was last made
  /// for are counted again, in one query of those batteries, the others
  /// kept. The same summaries as `resumo` (read no earlier than the copy's
  /// state); a battery name that is no text makes every state count all
  /// batteries again.
  std::shared_ptr<const std::vector<Json>> resumo(const banco::Espelho::Leitura& copia);

  /// Number of tests "pendente" or "rodando" (never "pausado").
  std::int64_t pendentes();

  // --- rows for the test trash -----------------------------------------------

  /// Whole rows of the listed tests found (each once, in no promised order).
  /// An empty list returns at once without opening the file. No lock.
  std::vector<Json> linhas(const std::vector<std::string>& ids);

  /// Deletes the listed tests that are "feito" or "falhou" (others stay; the
  /// battery row always stays). Lock, one statement; an empty list returns 0
  /// without opening the file. Returns the number deleted.
  std::int64_t apagar(const std::vector<std::string>& ids);

  /// Puts saved rows back: for each row in order, its battery is created when
  /// missing (now, empty description), then the test is inserted with the
  /// twelve columns taken by key (a missing key is null; other keys are
  /// ignored) unless its id exists again or a column that may not be null is
  /// null. Lock + one immediate transaction. Returns the rows inserted. Raises
  /// ErroArgumento for a row without "bateria" (or not a mapping) and ErroTipo
  /// for a value that is an array or mapping; nothing of the call is stored
  /// then.
  std::int64_t inserir_linhas(const std::vector<Json>& linhas);

 private:
  struct Escrita;
  /// The connection of the agent's bookkeeping, opened at its first use and
  /// kept with its prepared statements (under `_lock` only).
  banco::Conexao& escrita();
  /// A statement of `escrita`, prepared once, back at its start.
  banco::Comando& comando(const std::string& sql);
  /// Runs `f` over the bookkeeping connection; after any failure that
  /// connection and its statements are dropped, and the next call opens anew.
  template <class F>
  auto com_escrita(F&& f) -> decltype(f(escrita()));

  std::mutex _lock;
  std::unique_ptr<banco::Conexao> guarda_;  // idle, open from construction to destruction
  std::unique_ptr<Escrita> escrita_;
};

}  // namespace quorvex
