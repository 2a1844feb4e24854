#include "quorvex/nucleo/banco.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <utility>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex::banco {

namespace fs = std::filesystem;

// The busy wait of one connection; its address is SQLite's handler argument,
// so it stays put when the connection is moved.
struct Conexao::Espera {
  double limite_s = 0;                            // longest wait for one lock, seconds
  std::chrono::steady_clock::time_point inicio;   // when the current wait began
  std::minstd_rand sorteio;                       // the pauses' lengths
  int log_paginas = 0;                            // checkpoint_ao_crescer's threshold
  bool em_checkpoint = false;                     // a checkpoint of ours waits: short limit
};

// Longest wait of a checkpoint of our own for the writers and readers ahead
// of it, seconds: the commit that started it has to return meanwhile.
constexpr double ESPERA_CHECKPOINT_S = 1.0;

namespace {

// The longest pause before the next try, for a wait that has lasted `passou`
// seconds. A new waiter pauses up to 1 ms; one that has waited a little
// longer tries more often (up to 0.1 ms), so that behind several others it is
// not passed over again and again; a lock held for long (a big transaction)
// is then tried ever more rarely.
double teto_da_pausa_ms(double passou) {
  if (passou < 0.002) return 1.0;
  if (passou < 0.1) return 0.1;
  if (passou < 1.0) return 1.0;
  if (passou < 10.0) return 5.0;
  return 20.0;
}

bool e_ocupado(int rc) {
  int primario = rc & 0xFF;
  return primario == SQLITE_BUSY || primario == SQLITE_LOCKED;
}

std::string nome_do_arquivo(sqlite3* db) {
  if (!db) return "";
  const char* f = sqlite3_db_filename(db, "main");
  return f ? f : "";
}

// Whether a failure means the disk ran out of space: SQLite's own "full", or
// any input/output failure (growing the log's index file, say) whose system
// call reported a full disk.
bool disco_cheio(sqlite3* db, int rc) {
  if ((rc & 0xFF) == SQLITE_FULL) return true;
  if ((rc & 0xFF) != SQLITE_IOERR || !db) return false;
  const int so = sqlite3_system_errno(db);
#ifdef _WIN32
  return so == 112 || so == 39;  // ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL
#else
  return so == ENOSPC;
#endif
}

// The refusal of the disk behind a failure: full (`disco_cheio`), or a
// read-only disk or forbidden folder (SQLite's "readonly", or a failed open
// or input/output whose system call was refused so).
RecusaDoDisco recusa_do_banco(sqlite3* db, int rc) {
  if (disco_cheio(db, rc)) return RecusaDoDisco::CHEIO;
  const int primario = rc & 0xFF;
  if (primario == SQLITE_READONLY) return RecusaDoDisco::SO_LEITURA;
  if ((primario != SQLITE_IOERR && primario != SQLITE_CANTOPEN) || !db) return RecusaDoDisco::NENHUMA;
  const int so = sqlite3_system_errno(db);
#ifdef _WIN32
  if (so == 5 || so == 19) return RecusaDoDisco::SO_LEITURA;  // ERROR_ACCESS_DENIED, ERROR_WRITE_PROTECT
  return RecusaDoDisco::NENHUMA;
#else
  return so == EROFS || so == EACCES ? RecusaDoDisco::SO_LEITURA : RecusaDoDisco::NENHUMA;
#endif
}

[[noreturn]] void lancar(sqlite3* db, int rc, std::string_view mensagem) {
  std::string arquivo = nome_do_arquivo(db);
  if (disco_cheio(db, rc)) {
    // SQLite's words ("disk I/O error") name neither the cause nor the place.
    std::string onde = arquivo.empty() ? std::string("o banco de dados") : arquivo;
    std::string pasta =
        arquivo.empty() ? std::string() : plataforma::texto_utf8(plataforma::caminho_utf8(arquivo).parent_path());
    throw ErroBanco("o disco que guarda " + onde + " esta cheio: libere espaco nesse disco" +
                        (pasta.empty() ? std::string() : " (pasta " + pasta + ")") + " e tente de novo (" +
                        std::string(mensagem) + ", codigo " + std::to_string(rc) + ")",
                    rc, false, RecusaDoDisco::CHEIO);
  }
  std::string texto = "erro no banco de dados";
  if (!arquivo.empty()) texto += " " + arquivo;
  texto += ": ";
  texto += mensagem;
  texto += " (codigo " + std::to_string(rc) + ")";
  throw ErroBanco(texto, rc, e_ocupado(rc), recusa_do_banco(db, rc));
}

[[noreturn]] void lancar(sqlite3* db, int rc) {
  const char* m = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  lancar(db, rc, m ? m : "erro desconhecido");
}

}  // namespace

// --- Conexao -----------------------------------------------------------------

Conexao::Conexao(const fs::path& caminho, double espera_s) : caminho_(caminho) {
  sqlite3* db = nullptr;
  // SQLite takes the name as UTF-8 on every platform.
  int rc = sqlite3_open_v2(plataforma::texto_utf8(caminho).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string m = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int ext = db ? sqlite3_extended_errcode(db) : rc;
    const RecusaDoDisco disco = recusa_do_banco(db, ext);
    if (db) sqlite3_close_v2(db);
    throw ErroBanco("erro no banco de dados " + caminho.string() + ": " + m + " (codigo " + std::to_string(ext) + ")",
                    ext, e_ocupado(ext), disco);
  }
  db_ = db;
  sqlite3_extended_result_codes(db_, 1);
  double limite = std::isfinite(espera_s) ? espera_s : 0.0;
  espera_ = std::make_unique<Espera>();
  espera_->limite_s = std::clamp(limite, 0.0, static_cast<double>(INT_MAX) / 1000.0);
  espera_->sorteio.seed(static_cast<std::uint_fast32_t>(
      std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
      static_cast<std::size_t>(std::chrono::steady_clock::now().time_since_epoch().count())));
  // SQLite's own back-off sleeps 1, 2, 5, 10 ... up to 100 ms between tries:
  // behind a lock that others hold for a millisecond, a waiter oversleeps it
  // many times over, and waiters that started together wake together. Short
  // random pauses take the lock soon after it is free and spread the waiters.
  sqlite3_busy_handler(
      db_,
      [](void* p, int vezes) -> int {
        auto* e = static_cast<Espera*>(p);
        const auto agora = std::chrono::steady_clock::now();
        if (vezes == 0) e->inicio = agora;
        const double passou = std::chrono::duration<double>(agora - e->inicio).count();
        const double limite = e->em_checkpoint ? std::min(e->limite_s, ESPERA_CHECKPOINT_S) : e->limite_s;
        if (passou >= limite) return 0;
        double ms = std::uniform_real_distribution<double>(0.02, teto_da_pausa_ms(passou))(e->sorteio);
        ms = std::min(ms, (limite - passou) * 1000.0);
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
        return 1;
      },
      espera_.get());
}

Conexao::~Conexao() { fechar(); }

Conexao::Conexao(Conexao&& o) noexcept : db_(o.db_), caminho_(std::move(o.caminho_)), espera_(std::move(o.espera_)) {
  o.db_ = nullptr;
}

Conexao& Conexao::operator=(Conexao&& o) noexcept {
  if (this != &o) {
    fechar();
    db_ = o.db_;
    caminho_ = std::move(o.caminho_);
    espera_ = std::move(o.espera_);
    o.db_ = nullptr;
  }
  return *this;
}

void Conexao::fechar() noexcept {
  if (db_) {
    // close_v2 defers the real close until the last statement is finalized,
    // so an out-of-order destruction cannot leak the handle; such a statement
    // must not call a handler whose state goes with this object.
    sqlite3_busy_handler(db_, nullptr, nullptr);
    sqlite3_wal_hook(db_, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

std::string Conexao::modo_wal() {
  Comando c = preparar("PRAGMA journal_mode=WAL");
  std::string modo;
  if (c.passo()) modo = c.texto(0);
  while (c.passo()) {
  }
  return modo;
}

void Conexao::checkpoint_ao_crescer(int paginas) {
  espera_->log_paginas = paginas;
  sqlite3_wal_hook(
      db_,
      [](void* p, sqlite3* db, const char* banco, int no_log) -> int {
        auto* e = static_cast<Espera*>(p);
        if (e->log_paginas <= 0 || no_log < e->log_paginas) return SQLITE_OK;
        // RESTART: every frame into the file, then wait for the readers of
        // the log, so the next writer starts it over.
        e->em_checkpoint = true;
        sqlite3_wal_checkpoint_v2(db, banco, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        e->em_checkpoint = false;
        return SQLITE_OK;
      },
      espera_.get());
}

void Conexao::executar(std::string_view sql) {
  std::string texto(sql);
  char* erro = nullptr;
  int rc = sqlite3_exec(db_, texto.c_str(), nullptr, nullptr, &erro);
  if (rc != SQLITE_OK) {
    std::string m = erro ? erro : sqlite3_errmsg(db_);
    sqlite3_free(erro);
    lancar(db_, sqlite3_extended_errcode(db_), m);
  }
}

Comando Conexao::preparar(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const char* resto = nullptr;
  if (sql.size() > static_cast<size_t>(INT_MAX)) throw ErroArgumento("comando SQL grande demais");
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, &resto);
  if (rc != SQLITE_OK) lancar(db_, rc);
  Comando c(db_, st);
  if (!st) throw ErroArgumento("comando SQL vazio");
  std::string_view depois(resto, static_cast<size_t>(sql.data() + sql.size() - resto));
  if (depois.find_first_not_of(" \t\r\n;") != std::string_view::npos)
    throw ErroArgumento("preparar aceita um so comando SQL");
  return c;
}

std::int64_t Conexao::mudancas() const { return sqlite3_changes64(db_); }

std::int64_t Conexao::ultimo_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Conexao::em_transacao() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

// --- Comando -----------------------------------------------------------------

Comando::Comando(Comando&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }

Comando& Comando::operator=(Comando&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = o.st_;
    o.st_ = nullptr;
  }
  return *this;
}

Comando::~Comando() { sqlite3_finalize(st_); }

void Comando::checar(int rc) const {
  if (rc != SQLITE_OK) lancar(db_, rc);
}

Comando& Comando::vincular(int pos, std::nullptr_t) {
  checar(sqlite3_bind_null(st_, pos));
  return *this;
}

Comando& Comando::vincular(int pos, int v) { return vincular(pos, static_cast<long long>(v)); }

Comando& Comando::vincular(int pos, long v) { return vincular(pos, static_cast<long long>(v)); }

Comando& Comando::vincular(int pos, long long v) {
  checar(sqlite3_bind_int64(st_, pos, static_cast<sqlite3_int64>(v)));
  return *this;
}

Comando& Comando::vincular(int pos, double v) {
  checar(sqlite3_bind_double(st_, pos, v));
  return *this;
}

Comando& Comando::vincular(int pos, std::string_view v) {
  checar(sqlite3_bind_text64(st_, pos, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Comando& Comando::vincular(int pos, const std::optional<std::string>& v) {
  if (!v) return vincular(pos, nullptr);
  return vincular(pos, std::string_view(*v));
}

Comando& Comando::vincular_json(int pos, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return vincular(pos, nullptr);
    case Json::value_t::boolean:
      return vincular(pos, v.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer:
      return vincular(pos, static_cast<long long>(v.get<std::int64_t>()));
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return vincular(pos, static_cast<long long>(u));
      return vincular(pos, static_cast<double>(u));
    }
    case Json::value_t::number_float:
      return vincular(pos, v.get<double>());
    case Json::value_t::string:
      return vincular(pos, std::string_view(v.get_ref<const std::string&>()));
    default:
      throw ErroTipo("valor de coluna deve ser texto, numero ou nulo, nao " + std::string(v.type_name()));
  }
}

bool Comando::passo() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string m = sqlite3_errmsg(db_);
  int ext = sqlite3_extended_errcode(db_);
  sqlite3_reset(st_);
  lancar(db_, ext ? ext : rc, m);
}

std::int64_t Comando::executar() {
  while (passo()) {
  }
  sqlite3_reset(st_);
  return sqlite3_changes64(db_);
}

void Comando::reiniciar() { sqlite3_reset(st_); }

void Comando::limpar() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

int Comando::colunas() const { return sqlite3_column_count(st_); }

std::string Comando::nome_coluna(int i) const {
  const char* n = sqlite3_column_name(st_, i);
  return n ? n : "";
}

int Comando::indice(std::string_view nome) const {
  int n = colunas();
  for (int i = 0; i < n; ++i)
    if (nome_coluna(i) == nome) return i;
  throw ErroChave(std::string(nome));
}

Tipo Comando::tipo(int i) const {
  switch (sqlite3_column_type(st_, i)) {
    case SQLITE_INTEGER:
      return Tipo::INTEIRO;
    case SQLITE_FLOAT:
      return Tipo::REAL;
    case SQLITE_TEXT:
      return Tipo::TEXTO;
    case SQLITE_BLOB:
      return Tipo::BLOB;
    default:
      return Tipo::NULO;
  }
}

std::int64_t Comando::inteiro(int i) const { return sqlite3_column_int64(st_, i); }

double Comando::real(int i) const { return sqlite3_column_double(st_, i); }

std::string Comando::texto(int i) const {
  const unsigned char* p = sqlite3_column_text(st_, i);
  int n = sqlite3_column_bytes(st_, i);
  if (!p) return "";
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::optional<std::string> Comando::texto_ou_nulo(int i) const {
  if (nulo(i)) return std::nullopt;
  return texto(i);
}

Json Comando::valor(int i) const {
  switch (tipo(i)) {
    case Tipo::INTEIRO:
      return Json(inteiro(i));
    case Tipo::REAL:
      return Json(real(i));
    case Tipo::TEXTO:
      return Json(texto(i));
    case Tipo::BLOB: {
      const void* p = sqlite3_column_blob(st_, i);
      int n = sqlite3_column_bytes(st_, i);
      return Json(p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string());
    }
    case Tipo::NULO:
      break;
  }
  return Json(nullptr);
}

std::string_view Comando::bytes(int i) const {
  switch (tipo(i)) {
    case Tipo::TEXTO: {
      const unsigned char* p = sqlite3_column_text(st_, i);
      const int n = sqlite3_column_bytes(st_, i);
      return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
    }
    case Tipo::BLOB: {
      const void* p = sqlite3_column_blob(st_, i);
      const int n = sqlite3_column_bytes(st_, i);
      return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
    }
    default:
      return {};
  }
}

Celula Comando::celula(int i) const {
  Celula v;
  switch (sqlite3_column_type(st_, i)) {
    case SQLITE_INTEGER:
      v.tipo = Tipo::INTEIRO;
      v.inteiro = sqlite3_column_int64(st_, i);
      v.real = static_cast<double>(v.inteiro);  // SQLite's own conversion of an INTEGER to a real
      break;
    case SQLITE_FLOAT:
      v.tipo = Tipo::REAL;
      v.real = sqlite3_column_double(st_, i);
      break;
    case SQLITE_TEXT: {
      v.tipo = Tipo::TEXTO;
      const unsigned char* p = sqlite3_column_text(st_, i);
      const int n = sqlite3_column_bytes(st_, i);
      if (p) v.bytes = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      break;
    }
    case SQLITE_BLOB: {
      v.tipo = Tipo::BLOB;
      const void* p = sqlite3_column_blob(st_, i);
      const int n = sqlite3_column_bytes(st_, i);
      if (p) v.bytes = std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
      break;
    }
    default:
      break;
  }
  return v;
}

Json Comando::linha() const {
  Json l = Json::object();
  int n = colunas();
  for (int i = 0; i < n; ++i) l[nome_coluna(i)] = valor(i);
  return l;
}

// --- Tabela ------------------------------------------------------------------

Json Celula::json() const {
  switch (tipo) {
    case Tipo::INTEIRO: return Json(inteiro);
    case Tipo::REAL: return Json(real);
    case Tipo::TEXTO:
    case Tipo::BLOB: return Json(std::string(bytes));
    case Tipo::NULO: break;
  }
  return Json(nullptr);
}

namespace {
// Texts go into blocks of this size (a longer text gets a block of its own).
constexpr size_t BLOCO = 256 * 1024;
const Celula NULA{};
}  // namespace

Tabela::Tabela(Tabela&& o) noexcept
    : nomes_(std::move(o.nomes_)),
      largura_(std::exchange(o.largura_, 0)),
      lidas_(std::move(o.lidas_)),
      extras_(std::move(o.extras_)),
      linhas_(std::exchange(o.linhas_, 0)),
      blocos_(std::move(o.blocos_)),
      atual_(std::exchange(o.atual_, nullptr)),
      livre_(std::exchange(o.livre_, 0)) {}

Tabela& Tabela::operator=(Tabela&& o) noexcept {
  if (this != &o) {
    nomes_ = std::move(o.nomes_);
    largura_ = std::exchange(o.largura_, 0);
    lidas_ = std::move(o.lidas_);
    extras_ = std::move(o.extras_);
    linhas_ = std::exchange(o.linhas_, 0);
    blocos_ = std::move(o.blocos_);
    atual_ = std::exchange(o.atual_, nullptr);
    livre_ = std::exchange(o.livre_, 0);
  }
  return *this;
}

std::string_view Tabela::guardar(const char* p, size_t n) {
  if (n == 0) return std::string_view();
  char* destino = nullptr;
  if (n > BLOCO / 4) {
    // A long text: a block of its own; the current block keeps its room.
    blocos_.push_back(std::unique_ptr<char[]>(new char[n]));  // not zeroed: written at once
    destino = blocos_.back().get();
  } else {
    if (n > livre_) {
      blocos_.push_back(std::unique_ptr<char[]>(new char[BLOCO]));
      atual_ = blocos_.back().get();
      livre_ = BLOCO;
    }
    destino = atual_ + (BLOCO - livre_);
    livre_ -= n;
  }
  std::memcpy(destino, p, n);
  return std::string_view(destino, n);
}

Tabela Tabela::ler(Comando& c, size_t previstas) {
  Tabela t;
  const int n = c.colunas();
  for (int i = 0; i < n; ++i) t.nomes_.push_back(c.nome_coluna(i));
  t.largura_ = static_cast<size_t>(n);
  t.lidas_.reserve(previstas * t.largura_);
  while (c.passo()) {
    for (int i = 0; i < n; ++i) {
      Celula v = c.celula(i);
      if (!v.bytes.empty()) v.bytes = t.guardar(v.bytes.data(), v.bytes.size());
      t.lidas_.push_back(v);
    }
    ++t.linhas_;
  }
  return t;
}

std::optional<size_t> Tabela::coluna(std::string_view nome) const {
  for (size_t i = 0; i < nomes_.size(); ++i)
    if (nomes_[i] == nome) return i;
  return std::nullopt;
}

const Celula& Tabela::valor(size_t linha, const std::optional<size_t>& coluna) const {
  return coluna ? (*this)(linha, *coluna) : NULA;
}

Json Tabela::linha_json(size_t linha) const {
  Json l = Json::object();
  for (size_t c = 0; c < nomes_.size(); ++c) l[nomes_[c]] = (*this)(linha, c).json();
  return l;
}

size_t Tabela::acrescentar(std::string nome, std::vector<Celula> valores) {
  if (valores.size() != linhas_) throw ErroArgumento("coluna com numero de valores diferente do de linhas");
  for (Celula& v : valores)
    if (!v.bytes.empty()) v.bytes = guardar(v.bytes.data(), v.bytes.size());
  nomes_.push_back(std::move(nome));
  extras_.push_back(std::move(valores));
  return nomes_.size() - 1;
}

// --- Transacao ---------------------------------------------------------------

Transacao::Transacao(Conexao& con) : con_(con) { con_.executar("BEGIN IMMEDIATE"); }

Transacao::~Transacao() {
  if (aberta_ && con_.em_transacao()) sqlite3_exec(con_.bruto(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transacao::confirmar() {
  con_.executar("COMMIT");
  aberta_ = false;
}

std::string lista_json(const std::vector<std::string>& itens) {
  Json a = Json::array();
  for (const auto& i : itens)
    if (utf8_valido(i)) a.push_back(i);
  return escrever_json(a);
}

}  // namespace quorvex::banco
