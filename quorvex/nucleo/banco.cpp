#include "quorvex/nucleo/banco.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>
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

Conexao::Conexao(const fs::path& caminho, double espera_s) : Conexao(caminho, espera_s, true) {}

Conexao::Conexao(const fs::path& caminho, double espera_s, bool criar) : caminho_(caminho) {
  sqlite3* db = nullptr;
  // SQLite takes the name as UTF-8 on every platform.
  int rc = sqlite3_open_v2(plataforma::texto_utf8(caminho).c_str(), &db,
                           SQLITE_OPEN_READWRITE | (criar ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX, nullptr);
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

Tabela::Tabela(std::vector<std::string> colunas) : nomes_(std::move(colunas)), largura_(nomes_.size()) {}

void Tabela::acrescentar_linha(const std::vector<Celula>& valores) {
  if (!extras_.empty() || valores.size() != largura_)
    throw ErroArgumento("linha com numero de valores diferente do de colunas");
  for (Celula v : valores) {
    if (!v.bytes.empty()) v.bytes = guardar(v.bytes.data(), v.bytes.size());
    lidas_.push_back(v);
  }
  ++linhas_;
}

void Tabela::reservar(size_t linhas) { lidas_.reserve(linhas * largura_); }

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

// --- order of values -----------------------------------------------------------

namespace {

// The class of a value in SQLite's order: NULL, numbers, texts, BLOBs.
int classe(Tipo t) {
  switch (t) {
    case Tipo::NULO: return 0;
    case Tipo::INTEIRO:
    case Tipo::REAL: return 1;
    case Tipo::TEXTO: return 2;
    case Tipo::BLOB: return 3;
  }
  return 0;
}

// An INTEGER against a REAL, exactly (no rounding of the integer to a real).
int inteiro_contra_real(std::int64_t i, double r) {
  if (std::isnan(r)) return 1;  // SQLite stores no NaN; a NaN read back counts as the smallest number
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  const double t = std::trunc(r);
  const auto ri = static_cast<std::int64_t>(t);
  if (i < ri) return -1;
  if (i > ri) return 1;
  if (r > t) return -1;
  if (r < t) return 1;
  return 0;
}

int bytes_contra_bytes(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

int comparar(const Celula& a, const Celula& b) {
  const int ca = classe(a.tipo), cb = classe(b.tipo);
  if (ca != cb) return ca < cb ? -1 : 1;
  switch (ca) {
    case 0: return 0;
    case 1:
      if (a.tipo == Tipo::INTEIRO && b.tipo == Tipo::INTEIRO)
        return a.inteiro < b.inteiro ? -1 : (a.inteiro > b.inteiro ? 1 : 0);
      if (a.tipo == Tipo::INTEIRO) return inteiro_contra_real(a.inteiro, b.real);
      if (b.tipo == Tipo::INTEIRO) return -inteiro_contra_real(b.inteiro, a.real);
      return a.real < b.real ? -1 : (a.real > b.real ? 1 : 0);
    default: return bytes_contra_bytes(a.bytes, b.bytes);
  }
}

// --- log of changed rows ----------------------------------------------------------

namespace {

// The log keeps the last GUARDAR numbers; it is pruned back to them once it
// holds twice as many.
constexpr std::int64_t GUARDAR = 65536;

std::string nome_do_registro(std::string_view tabela) { return std::string(tabela) + "_mudadas"; }

std::string citado(std::string_view nome) { return "\"" + substituir(std::string(nome), "\"", "\"\"") + "\""; }

}  // namespace

namespace {

// The log's table and its triggers: each the statement that makes it,
// "CREATE " + `tipo` + " " + `nome` + `corpo`, as the file keeps it (without
// the "IF NOT EXISTS" it was run with).
struct ObjetoDoRegistro {
  const char* tipo;  ///< "TABLE" or "TRIGGER"
  std::string nome, corpo;
  std::string sql() const { return std::string("CREATE ") + tipo + " " + nome + corpo; }
};

std::string literal(std::string_view texto) { return "'" + substituir(std::string(texto), "'", "''") + "'"; }

std::vector<ObjetoDoRegistro> objetos_do_registro(std::string_view tabela, const std::optional<Relidas>& relidas) {
  const std::string t(tabela), r = nome_do_registro(tabela);
  auto gatilho = [&](const char* fim, const char* quando, const std::string& se, const char* quais) {
    return ObjetoDoRegistro{"TRIGGER", r + fim,
                            std::string(" AFTER ") + quando + " ON " + t + se + " BEGIN INSERT INTO " + r +
                                "(linha) VALUES " + quais + "; END"};
  };
  // An update into the rows read again at every look from where they come
  // (a reservation), or out of them to anywhere but there (a finish), is
  // not logged: the copy finds the row among them, or among those that left
  // them or where they come from since its last look. Any other is (one back
  // to where they come from would be there at both looks), and so is a move to
  // another rowid ("_mov", which logs both: the row that had the old one may
  // have another key now, and only its new rowid leads to it). Only an update
  // that names the rowid can move it (`instalar_mudancas` refuses a column
  // that would be another name of it), so "_mov" is coded into no other
  // statement: a trigger a statement carries costs it even when it does
  // nothing, and the queue's every reservation and finish would pay for it.
  std::string fora;
  if (relidas) {
    const std::string velha = "OLD." + citado(relidas->coluna), nova = "NEW." + citado(relidas->coluna);
    const std::string v = literal(relidas->valor), o = literal(relidas->origem);
    fora = " WHEN NOT ((" + velha + " IS " + o + " AND " + nova + " IS " + v + ") OR (" + velha + " IS " + v +
           " AND " + nova + " IS NOT " + o + "))";
  }
  return {{"TABLE", r, " (n INTEGER PRIMARY KEY, linha INTEGER)"},
          gatilho("_ins", "INSERT", "", "(NEW.rowid)"),
          gatilho("_upd", "UPDATE", fora, "(OLD.rowid)"),
          gatilho("_del", "DELETE", "", "(OLD.rowid)"),
          gatilho("_mov", "UPDATE OF rowid, oid, _rowid_", " WHEN NEW.rowid IS NOT OLD.rowid",
                  "(OLD.rowid), (NEW.rowid)")};
}

// The statement that makes the file keep object `o` as it is.
std::optional<std::string> sql_no_arquivo(Conexao& con, const ObjetoDoRegistro& o) {
  Comando c = con.preparar("SELECT sql FROM sqlite_master WHERE type = lower(?) AND name = ?");
  c.vincular_todos(o.tipo, o.nome);
  if (!c.passo() || c.tipo(0) != Tipo::TEXTO) return std::nullopt;
  return c.texto(0);
}

}  // namespace

void instalar_mudancas(Conexao& con, std::string_view tabela, const std::optional<Relidas>& relidas) {
  // An older file's log named the keys, was numbered through sqlite_sequence
  // and pruned itself from a trigger of its own: every write paid for that.
  const std::string antigo = std::string(tabela) + "_mudancas";
  std::string s;
  for (const char* g : {"_ins", "_upd", "_del", "_poda"}) s += "DROP TRIGGER IF EXISTS " + antigo + g + ";\n";
  s += "DROP TABLE IF EXISTS " + antigo + ";\n";
  con.executar(s);
  // "_mov" fires for an update that names the rowid: a column that is
  // another name of it (an INTEGER PRIMARY KEY) or takes one of its names
  // would move rows unseen.
  {
    Comando c = con.preparar("PRAGMA table_info(" + citado(tabela) + ")");
    int chaves = 0;
    std::string inteira;
    while (c.passo()) {
      const std::string nome = minusculas(c.texto(1));
      if (nome == "rowid" || nome == "oid" || nome == "_rowid_")
        throw ErroArgumento("a tabela " + std::string(tabela) + " tem uma coluna chamada " + nome +
                            "; o registro de mudancas precisa desse nome para a linha");
      if (c.inteiro(5) > 0) {
        ++chaves;
        if (minusculas(c.texto(2)) == "integer") inteira = nome;
      }
    }
    if (chaves == 1 && !inteira.empty())
      throw ErroArgumento("a tabela " + std::string(tabela) + " tem a chave INTEGER PRIMARY KEY " + inteira +
                          "; o registro de mudancas so segue tabelas cuja linha nenhuma coluna nomeia");
  }
  const std::vector<ObjetoDoRegistro> objetos = objetos_do_registro(tabela, relidas);
  // Read first: a file already as this program makes it is not written (a
  // change of its schema would make every copy read it whole again).
  if (std::all_of(objetos.begin(), objetos.end(),
                  [&](const ObjetoDoRegistro& o) { return sql_no_arquivo(con, o) == o.sql(); }))
    return;
  // Two programs opening the file at once replace a trigger once.
  Transacao tr(con);
  for (const ObjetoDoRegistro& o : objetos) {
    const std::optional<std::string> agora = sql_no_arquivo(con, o);
    if (agora == o.sql()) continue;
    // A log table of another make keeps its rows; the copies read it whole.
    if (std::string_view(o.tipo) == "TABLE") {
      if (!agora) con.executar(o.sql());
      continue;
    }
    if (agora) con.executar("DROP TRIGGER " + o.nome);
    con.executar(o.sql());
  }
  tr.confirmar();
}

void podar_mudancas(Conexao& con, std::string_view tabela) {
  const std::string r = citado(nome_do_registro(tabela));
  std::int64_t menor = 0, maior = 0;
  {
    // Each bound asked apart: SQLite finds a lone min() or max() of the key
    // at one end of the tree, but both in one SELECT read the whole log.
    Comando c = con.preparar("SELECT (SELECT min(n) FROM " + r + "), (SELECT max(n) FROM " + r + ")");
    if (!c.passo() || c.nulo(0)) return;
    menor = c.inteiro(0);
    maior = c.inteiro(1);
  }
  if (maior - menor < 2 * GUARDAR) return;
  con.preparar("DELETE FROM " + r + " WHERE n <= ?").vincular(1, static_cast<long long>(maior - GUARDAR)).executar();
}

// --- Espelho ------------------------------------------------------------------

namespace {

// Kind bytes of a value in a row. K_COMPRIMIDO: a text packed against a
// mold (`comprimir`).
constexpr char K_NULO = 0, K_INTEIRO = 1, K_REAL = 2, K_TEXTO = 3, K_BLOB = 4, K_COMPRIMIDO = 5;

// How many copies the process keeps (one per file and table in use).
constexpr size_t COPIAS = 8;
// Changed keys read one by one up to this many (and an eighth of the rows);
// beyond, a full read is cheaper.
constexpr size_t CHAVES_POR_VEZ = 4096;
// The changes remembered for `mudancas_desde`.
constexpr size_t PASSOS_GUARDADOS = 32;
constexpr size_t CHAVES_GUARDADAS = 100000;

std::atomic<std::uint64_t> g_geracao{0};
std::atomic<bool> g_ligado{true};
std::atomic<std::size_t> g_espacos{0};

std::uint32_t ler_u32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::int64_t um_inteiro(Conexao& con, const char* sql) {
  Comando c = con.preparar(sql);
  return c.passo() ? c.inteiro(0) : 0;
}

}  // namespace

std::uint32_t Espelho::Linha::posicao(std::size_t i) const {
  const char* base = dados();
  if (largo_) return ler_u32(base + i * 4);
  std::uint16_t v;
  std::memcpy(&v, base + i * 2, sizeof v);
  return v;
}

Celula Espelho::Linha::valor(std::size_t coluna) const {
  Celula v;
  if (coluna >= n_) return v;
  const std::uint32_t de = posicao(coluna), ate = posicao(coluna + 1);
  const char* p = dados() + de;
  const size_t n = ate - de - 1;
  switch (p[0]) {
    case K_INTEIRO:
      v.tipo = Tipo::INTEIRO;
      std::memcpy(&v.inteiro, p + 1, sizeof v.inteiro);
      v.real = static_cast<double>(v.inteiro);
      break;
    case K_REAL:
      v.tipo = Tipo::REAL;
      std::memcpy(&v.real, p + 1, sizeof v.real);
      break;
    case K_TEXTO:
    case K_BLOB:
      v.tipo = p[0] == K_TEXTO ? Tipo::TEXTO : Tipo::BLOB;
      if (n) v.bytes = std::string_view(p + 1, n);
      break;
    case K_COMPRIMIDO: throw ErroArgumento("texto comprimido da copia lido sem onde o abrir");
    default: break;
  }
  return v;
}

Celula Espelho::Linha::valor(const std::optional<std::size_t>& coluna) const {
  return coluna ? valor(*coluna) : Celula{};
}

Celula Espelho::Linha::valor(std::size_t coluna, std::string& onde) const {
  if (coluna < n_) {
    const char* p = dados() + posicao(coluna);
    if (p[0] == K_COMPRIMIDO) {
      const char* fim = dados() + posicao(coluna + 1);
      descomprimir(std::string_view(p + 1, static_cast<size_t>(fim - p - 1)), onde);
      Celula v;
      v.tipo = Tipo::TEXTO;
      v.bytes = onde;
      return v;
    }
  }
  return valor(coluna);
}

Celula Espelho::Linha::valor(const std::optional<std::size_t>& coluna, std::string& onde) const {
  return coluna ? valor(*coluna, onde) : Celula{};
}

const void*& Espelho::Linha::derivado(std::size_t espaco) const {
  // Only the spaces a row was asked for, each once: a row holds what one or
  // two modules derived from it, not a place for every space of the process.
  if (espaco_ == espaco) return derivado_;
  if (espaco_ == SEM_ESPACO && espaco < SEM_ESPACO) {
    espaco_ = static_cast<std::uint32_t>(espaco);
    return derivado_;
  }
  std::unique_ptr<Derivado>* d = &mais_;
  for (; *d; d = &(*d)->proximo)
    if ((*d)->espaco == espaco) return (*d)->valor;
  *d = std::make_unique<Derivado>(Derivado{espaco, nullptr, nullptr});
  return (*d)->valor;
}

void Espelho::LinhaPtr::soltar() noexcept {
  if (p_ && p_->donos_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    p_->~Linha();
    ::operator delete(static_cast<void*>(p_));
  }
  p_ = nullptr;
}

bool Espelho::Ordem::antes(const Linha& a, const Linha& b) const {
  for (const auto& [pos, desce] : colunas) {
    const int c = comparar(a.valor(pos), b.valor(pos));
    if (c != 0) return desce ? c > 0 : c < 0;
  }
  return false;
}

namespace {

struct ChaveDaLinha {
  std::string_view operator()(const Espelho::Linha& l) const { return l.chave(); }
};
struct RowidDaLinha {
  std::int64_t operator()(const Espelho::Linha& l) const { return l.rowid(); }
};
struct HashDoRowid {
  size_t operator()(std::int64_t r) const {
    std::uint64_t x = static_cast<std::uint64_t>(r) * 0x9E3779B97F4A7C15ULL;
    return static_cast<size_t>(x ^ (x >> 29));
  }
};

}  // namespace

struct Espelho::Estado {
  Estado(fs::path a, Definicao d) : arquivo(std::move(a)), def(std::move(d)) {}
  fs::path arquivo;
  Definicao def;
  std::mutex trava;
  std::unique_ptr<Conexao> con;
  bool lido = false;         // read whole on this connection at least once
  bool serve = false;        // the last full read passed the copy's checks
  std::int64_t versao = 0;   // data_version and schema_version of the last look
  std::int64_t esquema = 0;
  std::int64_t seq = 0;      // the log's last number at the last look,
  std::int64_t linha_em_seq = 0;  // and the rowid it names
  bool com_registro = false; // the log and its triggers exist as made
  // With `Definicao::relidas`: the rowids in its `valor` and in its
  // `origem` at the last look, in order. A row that left either since may
  // have been updated unlogged.
  std::vector<std::int64_t> em_valor, em_origem;
  bool esquema_ok = false;   // the table has the key and the order's columns
  std::vector<std::string> colunas;
  std::vector<std::string> do_arquivo;  // every column of the file's table, in its order
  // Per kept column: -2 its texts kept as they are, -1 packed but no mold
  // yet (the first text met makes it), else its mold's number.
  std::vector<std::int32_t> moldes;
  // What `fazer_linha` works in, kept from row to row: the values, the
  // packed texts one after another, and where each ends (0: not packed).
  std::vector<Celula> valores_da_linha;
  std::string comprimido;
  std::vector<std::uint32_t> fim_comprimido;
  std::string sql_colunas;   // "rowid, "a", "b"" of the columns kept
  std::size_t pos_chave = 0;
  Linhas linhas;
  IndiceDeLinhas<std::string_view, ChaveDaLinha, std::hash<std::string_view>> por_chave;
  // The rowid of every row: a write that puts a row where another's rowid
  // was (INSERT OR REPLACE naming the rowid, UPDATE OR REPLACE of it) takes
  // that other row away without a trigger of its own, so without a line of
  // its own in the log.
  IndiceDeLinhas<std::int64_t, RowidDaLinha, HashDoRowid> por_rowid;
  std::uint64_t geracao = ++g_geracao;
  struct Passo {
    std::uint64_t de = 0, para = 0;
    std::vector<Mudanca> mudancas;
  };
  std::deque<Passo> historia;
  size_t chaves_na_historia = 0;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const void>>> memos;
  std::vector<std::shared_ptr<void>> acompanhantes;

  void esvaziar() {
    por_chave.limpar();
    por_rowid.limpar();
    linhas.v_.clear();
    linhas.v_.shrink_to_fit();
    historia.clear();
    chaves_na_historia = 0;
  }
  // Forgets the connection and the rows: the next use opens and reads anew.
  void soltar() {
    esvaziar();
    con.reset();
    lido = false;
    serve = false;
    esquema_ok = false;
    geracao = ++g_geracao;
  }

  // The row the statement `c` is on: rowid then the columns kept, in one
  // block (positions of 2 bytes when the values fit in 64 KiB).
  LinhaPtr fazer_linha(const Comando& c) {
    const size_t n = colunas.size();
    std::vector<Celula>& vs = valores_da_linha;
    vs.assign(n, Celula{});
    fim_comprimido.assign(n, 0);
    comprimido.clear();
    size_t valores = 0;
    for (size_t i = 0; i < n; ++i) {
      vs[i] = c.celula(static_cast<int>(i) + 1);
      valores += 1;
      if (vs[i].tipo == Tipo::INTEIRO || vs[i].tipo == Tipo::REAL) {
        valores += 8;
        continue;
      }
      if (vs[i].tipo == Tipo::TEXTO && i < moldes.size() && moldes[i] != -2 && vs[i].bytes.size() >= MENOR_COMPRIMIDO) {
        if (moldes[i] == -1) moldes[i] = molde_de(vs[i].bytes);
        const size_t antes = comprimido.size();
        // A text no shorter packed is kept as it is.
        if (moldes[i] >= 0 && comprimir(vs[i].bytes, moldes[i], comprimido)) {
          fim_comprimido[i] = static_cast<std::uint32_t>(comprimido.size());
          valores += comprimido.size() - antes;
          continue;
        }
      }
      valores += vs[i].bytes.size();
    }
    const bool largo = (n + 1) * 2 + valores > 0xFFFF;
    const size_t largura = largo ? 4 : 2;
    const size_t tamanho = (n + 1) * largura + valores;
    if (tamanho > 0xFFFFFFFFu) throw ErroBanco("linha grande demais para a copia da tabela " + def.tabela, 0, false);
    void* bloco = ::operator new(sizeof(Linha) + tamanho);
    Linha* l = new (bloco) Linha();
    LinhaPtr r(l);
    l->rowid_ = c.inteiro(0);
    l->n_ = static_cast<std::uint32_t>(n);
    l->largo_ = largo;
    char* base = l->dados();
    auto marcar = [&](size_t i, std::uint32_t pos) {
      if (largo) {
        std::memcpy(base + i * 4, &pos, 4);
      } else {
        const auto curta = static_cast<std::uint16_t>(pos);
        std::memcpy(base + i * 2, &curta, 2);
      }
    };
    auto pos = static_cast<std::uint32_t>((n + 1) * largura);
    std::uint32_t ini_comprimido = 0;
    for (size_t i = 0; i < n; ++i) {
      marcar(i, pos);
      char* p = base + pos;
      const Celula& v = vs[i];
      if (fim_comprimido[i]) {
        const std::uint32_t k = fim_comprimido[i] - ini_comprimido;
        p[0] = K_COMPRIMIDO;
        std::memcpy(p + 1, comprimido.data() + ini_comprimido, k);
        pos += 1 + k;
        ini_comprimido = fim_comprimido[i];
        continue;
      }
      switch (v.tipo) {
        case Tipo::NULO: p[0] = K_NULO; pos += 1; break;
        case Tipo::INTEIRO: p[0] = K_INTEIRO; std::memcpy(p + 1, &v.inteiro, 8); pos += 9; break;
        case Tipo::REAL: p[0] = K_REAL; std::memcpy(p + 1, &v.real, 8); pos += 9; break;
        case Tipo::TEXTO:
        case Tipo::BLOB:
          p[0] = v.tipo == Tipo::TEXTO ? K_TEXTO : K_BLOB;
          if (!v.bytes.empty()) std::memcpy(p + 1, v.bytes.data(), v.bytes.size());
          pos += static_cast<std::uint32_t>(1 + v.bytes.size());
          break;
      }
    }
    marcar(n, pos);
    const Celula k = l->valor(pos_chave);
    if (k.tipo == Tipo::TEXTO) {
      l->chave_de_ = static_cast<std::uint32_t>(k.bytes.data() - base);
      l->chave_n_ = static_cast<std::uint32_t>(k.bytes.size());
    }
    return r;
  }

  // Whether rows `a` and `b`, made by `fazer_linha` from the same molds,
  // hold the same rowid and values.
  static bool mesma(const Linha& a, const Linha& b) {
    if (a.rowid_ != b.rowid_ || a.n_ != b.n_ || a.largo_ != b.largo_) return false;
    const std::uint32_t n = a.posicao(a.n_);
    return n == b.posicao(b.n_) && std::memcmp(a.dados(), b.dados(), n) == 0;
  }

  // Whether the key of row `l` is a text (the only keys the copy takes).
  bool chave_de_texto(const Linha& l) const { return l.valor(pos_chave).tipo == Tipo::TEXTO; }

  // The columns of the file, the columns kept, the order's positions and
  // whether the log is complete; false when the copy cannot keep this table.
  bool ler_esquema() {
    do_arquivo.clear();
    {
      Comando c = con->preparar("PRAGMA table_info(" + citado(def.tabela) + ")");
      while (c.passo()) do_arquivo.push_back(c.texto(1));
    }
    colunas.clear();
    if (def.colunas.empty()) {
      colunas = do_arquivo;
    } else {
      for (const std::string& c : def.colunas)
        if (std::find(do_arquivo.begin(), do_arquivo.end(), c) != do_arquivo.end() &&
            std::find(colunas.begin(), colunas.end(), c) == colunas.end())
          colunas.push_back(c);
    }
    auto pos = [&](const std::string& nome) -> std::optional<size_t> {
      auto it = std::find(colunas.begin(), colunas.end(), nome);
      if (it == colunas.end()) return std::nullopt;
      return static_cast<size_t>(it - colunas.begin());
    };
    const auto k = pos(def.chave);
    if (!k) return false;
    // A unique index beyond the key lets INSERT OR REPLACE take away a row
    // of another key and rowid without any trigger firing: nothing would
    // tell the copy.
    {
      Comando c = con->preparar("PRAGMA index_list(" + citado(def.tabela) + ")");
      while (c.passo())
        if (c.inteiro(2) != 0 && c.texto(3) != "pk") return false;
    }
    pos_chave = *k;
    Ordem ordem;
    for (const auto& [c, desce] : def.ordem) {
      const auto p = pos(c);
      if (!p) return false;
      ordem.colunas.emplace_back(*p, desce);
    }
    // The key and the order's columns are read straight from the row.
    moldes.assign(colunas.size(), -2);
    for (const std::string& c : def.comprimidas)
      if (const auto p = pos(c);
          p && *p != pos_chave && std::none_of(ordem.colunas.begin(), ordem.colunas.end(),
                                              [&](const auto& o) { return o.first == *p; }))
        moldes[*p] = -1;
    esvaziar();
    linhas.ordem_ = ordem;
    sql_colunas = "rowid";
    for (const std::string& c : colunas) sql_colunas += ", " + citado(c);
    // The log is whole only with its table and its triggers, each as this
    // program makes them for the rows read again, and no trigger of another
    // on the log itself.
    com_registro = !def.relidas ||
                   std::find(do_arquivo.begin(), do_arquivo.end(), def.relidas->coluna) != do_arquivo.end();
    const std::string r = nome_do_registro(def.tabela);
    for (const ObjetoDoRegistro& o : objetos_do_registro(def.tabela, def.relidas))
      if (sql_no_arquivo(*con, o) != o.sql()) com_registro = false;
    {
      Comando c = con->preparar("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?");
      c.vincular(1, r);
      if (!c.passo() || c.inteiro(0) != 0) com_registro = false;
    }
    return true;
  }

  // The log's last number and the row it names (0 and 0 when empty).
  std::pair<std::int64_t, std::int64_t> ultima_do_registro() {
    if (!com_registro) return {0, 0};
    Comando c = con->preparar("SELECT n, linha FROM " + citado(nome_do_registro(def.tabela)) + " ORDER BY n DESC LIMIT 1");
    if (!c.passo()) return {0, 0};
    return {c.inteiro(0), c.tipo(1) == Tipo::INTEIRO ? c.inteiro(1) : 0};
  }

  // The rowids, in order, whose column of `Definicao::relidas` holds `valor`.
  std::vector<std::int64_t> rowids_em(const std::string& valor) {
    std::vector<std::int64_t> r;
    Comando q =
        con->preparar("SELECT rowid FROM " + citado(def.tabela) + " WHERE " + citado(def.relidas->coluna) + " = ?");
    q.vincular(1, valor);
    while (q.passo()) r.push_back(q.inteiro(0));
    std::sort(r.begin(), r.end());
    return r;
  }

  // Reads the whole table in the file's order, checking the copy's rules.
  void recarregar() {
    esvaziar();
    serve = false;
    std::string sql = "SELECT " + sql_colunas + " FROM " + citado(def.tabela) + " ORDER BY ";
    for (size_t i = 0; i < def.ordem.size(); ++i)
      sql += (i ? ", " : "") + citado(def.ordem[i].first) + (def.ordem[i].second ? " DESC" : "");
    Comando c = con->preparar(sql);
    while (c.passo()) {
      LinhaPtr l = fazer_linha(c);
      // A key that is no text, repeated keys, or rows the copy's order would
      // put elsewhere than the file's: no copy of this table.
      if (!chave_de_texto(*l) || (!linhas.v_.empty() && !linhas.ordem_.antes(*linhas.v_.back(), *l))) {
        esvaziar();
        return;
      }
      if (!por_chave.por(l.get()) || !por_rowid.por(l.get())) {
        esvaziar();
        return;
      }
      linhas.v_.push_back(std::move(l));
    }
    linhas.v_.shrink_to_fit();
    serve = true;
  }

  // Reads again the rows whose rowids the log names after `seq`, and every
  // key those rows had or have now, until no key is left whose place is in
  // doubt: a write that takes a row away without a trigger of its own (a
  // REPLACE putting a row in another's rowid, or on another's key) or moves
  // a row to another rowid always leaves in the log a rowid that leads to
  // it, through the key it had there or the one that took its place. False
  // when a full read must be made instead (nothing changed then). Keys are
  // looked up bound as they are, whatever bytes they hold (a NUL included).
  bool aplicar_registro(std::vector<Mudanca>& mudancas, const std::vector<std::int64_t>& em_valor_agora,
                        const std::vector<std::int64_t>& em_origem_agora) {
    const std::string r = citado(nome_do_registro(def.tabela));
    {
      // A log pruned past the last look has lost changes; one whose last
      // look's line is no longer what it was was emptied and numbered anew.
      Comando c = con->preparar("SELECT min(n) FROM " + r);
      if (!c.passo() || c.nulo(0) || c.inteiro(0) > seq + 1) return false;
      if (seq != 0) {
        Comando u = con->preparar("SELECT linha FROM " + r + " WHERE n = ?");
        u.vincular(1, static_cast<long long>(seq));
        if (!u.passo() || u.tipo(0) != Tipo::INTEIRO || u.inteiro(0) != linha_em_seq) return false;
      }
    }
    const size_t limite = std::max(CHAVES_POR_VEZ, linhas.size() / 8);
    std::vector<std::int64_t> rowids;
    // The rowids read again only as rows of `Definicao::relidas`: a row
    // there the log does not name counts as changed only when one of its
    // values kept differs. A row the log names counts as changed whatever
    // its kept values: a reader may take other columns of it from the file.
    std::unordered_set<std::int64_t> so_relidas;
    {
      std::unordered_set<std::int64_t> vistos;
      Comando c = con->preparar("SELECT linha FROM " + r + " WHERE n > ? ORDER BY n");
      c.vincular(1, static_cast<long long>(seq));
      while (c.passo()) {
        if (c.tipo(0) != Tipo::INTEIRO) return false;
        if (vistos.insert(c.inteiro(0)).second) rowids.push_back(c.inteiro(0));
        if (rowids.size() > limite) return false;
      }
      // The rows whose updates the log leaves out, each read again, and
      // those that left them or where they come from since the last look.
      if (def.relidas) {
        for (std::int64_t id : em_valor_agora) {
          if (vistos.insert(id).second) {
            rowids.push_back(id);
            so_relidas.insert(id);
          }
          if (rowids.size() > limite) return false;
        }
        auto sairam = [&](const std::vector<std::int64_t>& antes, const std::vector<std::int64_t>& agora) {
          std::vector<std::int64_t> fora;
          std::set_difference(antes.begin(), antes.end(), agora.begin(), agora.end(), std::back_inserter(fora));
          for (std::int64_t id : fora)
            if (vistos.insert(id).second) rowids.push_back(id);
        };
        sairam(em_valor, em_valor_agora);
        sairam(em_origem, em_origem_agora);
        if (rowids.size() > limite) return false;
      }
    }
    // Each key in doubt and the file's row of it now (null: none).
    std::unordered_map<std::string, LinhaPtr> novas;
    std::vector<std::string> chaves, a_buscar;
    auto duvida = [&](std::string_view k) {
      if (novas.count(std::string(k))) return;
      novas.emplace(std::string(k), nullptr);
      chaves.emplace_back(k);
      a_buscar.emplace_back(k);
    };
    // The row the copy has at `rowid`, when it has another key than `k`.
    auto outra_no_lugar = [&](std::int64_t rowid, std::string_view k) {
      const Linha* o = por_rowid.achar(rowid);
      if (o && o->chave() != k) duvida(o->chave());
    };
    Comando por_linha = con->preparar("SELECT " + sql_colunas + " FROM " + citado(def.tabela) + " WHERE rowid = ?");
    for (std::int64_t rowid : rowids) {
      por_linha.vincular(1, static_cast<long long>(rowid));
      if (por_linha.passo()) {
        LinhaPtr l = fazer_linha(por_linha);
        if (!chave_de_texto(*l)) return false;
        const std::string k(l->chave());
        // Its row is this one (a key is in one row only): not looked up again.
        if (!novas.count(k)) {
          novas.emplace(k, nullptr);
          chaves.push_back(k);
        }
        novas[k] = std::move(l);
        outra_no_lugar(rowid, k);
      } else {
        outra_no_lugar(rowid, {});
      }
      por_linha.reiniciar();
      if (chaves.size() > limite) return false;
    }
    Comando por_chave_ = con->preparar("SELECT " + sql_colunas + " FROM " + citado(def.tabela) + " WHERE " +
                                       citado(def.chave) + " = ?");
    while (!a_buscar.empty()) {
      const std::string k = std::move(a_buscar.back());
      a_buscar.pop_back();
      por_chave_.vincular(1, k);
      if (por_chave_.passo()) {
        LinhaPtr l = fazer_linha(por_chave_);
        if (!chave_de_texto(*l)) return false;
        outra_no_lugar(l->rowid(), k);
        novas[k] = std::move(l);
      }
      por_chave_.reiniciar();
      if (chaves.size() > limite) return false;
    }
    // The rows that go, by their places in the order, and those that come,
    // in it: the list made again in one pass.
    std::vector<size_t> saem;
    std::vector<LinhaPtr> entram;
    for (std::string& k : chaves) {
      Mudanca m;
      const Linha* velha = por_chave.achar(k);
      if (velha && novas[k] && so_relidas.count(velha->rowid()) && mesma(*velha, *novas[k])) continue;
      if (velha) {
        const auto it = std::lower_bound(linhas.v_.begin(), linhas.v_.end(), velha,
                                         [&](const LinhaPtr& a, const Linha* b) { return linhas.ordem_.antes(*a, *b); });
        if (it == linhas.v_.end() || it->get() != velha)
          throw ErroBanco("copia da tabela " + def.tabela + " fora de ordem", 0, false);
        saem.push_back(static_cast<size_t>(it - linhas.v_.begin()));
        m.antes = *it;
        por_chave.tirar(velha);
        por_rowid.tirar(velha);
      }
      m.depois = novas[k];
      if (m.depois) entram.push_back(m.depois);
      if (m.antes || m.depois) {
        m.chave = std::move(k);
        mudancas.push_back(std::move(m));
      }
    }
    for (const LinhaPtr& l : entram)
      if (!por_chave.por(l.get()) || !por_rowid.por(l.get()))
        throw ErroBanco("copia da tabela " + def.tabela + " com chave repetida", 0, false);
    std::sort(saem.begin(), saem.end());
    std::sort(entram.begin(), entram.end(), linhas.ordem_);
    // Each row that comes goes before the first row of the list it precedes
    // (after the equal ones): found by halves, so the pass below compares
    // nothing and a commit of a few rows costs no comparison per row kept.
    // The rows that go are still in the list then, which changes no place:
    // the list is in order with them.
    std::vector<size_t> onde;
    onde.reserve(entram.size());
    for (const LinhaPtr& l : entram)
      onde.push_back(static_cast<size_t>(std::upper_bound(linhas.v_.begin(), linhas.v_.end(), l, linhas.ordem_) -
                                         linhas.v_.begin()));
    std::vector<LinhaPtr> todas;
    todas.reserve(linhas.v_.size() - saem.size() + entram.size());
    size_t s = 0, e = 0;
    for (size_t i = 0; i < linhas.v_.size(); ++i) {
      while (e < entram.size() && onde[e] == i) todas.push_back(std::move(entram[e++]));
      if (s < saem.size() && saem[s] == i) {
        ++s;
        continue;
      }
      todas.push_back(std::move(linhas.v_[i]));
    }
    while (e < entram.size()) todas.push_back(std::move(entram[e++]));
    linhas.v_ = std::move(todas);
    return true;
  }

  // A new state: its number, and what changed to reach it (a full read
  // forgets what came before).
  void nova_geracao(bool tudo, std::vector<Mudanca> mudancas) {
    const std::uint64_t de = geracao;
    geracao = ++g_geracao;
    if (tudo) {
      historia.clear();
      chaves_na_historia = 0;
      return;
    }
    chaves_na_historia += mudancas.size();
    historia.push_back({de, geracao, std::move(mudancas)});
    while (!historia.empty() && (historia.size() > PASSOS_GUARDADOS || chaves_na_historia > CHAVES_GUARDADAS)) {
      chaves_na_historia -= historia.front().mudancas.size();
      historia.pop_front();
    }
  }

  // Ends the read transaction `atualizar` left open; a failure drops the
  // connection (the next use opens anew).
  void fechar_leitura() noexcept {
    if (!con || !con->em_transacao()) return;
    if (sqlite3_exec(con->bruto(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      try {
        soltar();
      } catch (...) {
      }
    }
  }

  // The columns `nomes` that the file's table has, each once, in that order
  // ("rowid" too), as SQL and as names.
  std::pair<std::string, std::vector<std::string>> colunas_pedidas(const std::vector<std::string>& nomes) const {
    std::string sql;
    std::vector<std::string> postas;
    for (const std::string& n : nomes) {
      if (std::find(postas.begin(), postas.end(), n) != postas.end()) continue;
      if (n != "rowid" && std::find(do_arquivo.begin(), do_arquivo.end(), n) == do_arquivo.end()) continue;
      sql += sql.empty() ? "" : ", ";
      sql += n == "rowid" ? std::string("rowid") : citado(n);
      postas.push_back(n);
    }
    return {sql, postas};
  }

  // Whether the file the connection holds was deleted or replaced since.
  bool movido() const {
    int mov = 0;
    return sqlite3_file_control(con->bruto(), "main", SQLITE_FCNTL_HAS_MOVED, &mov) == SQLITE_OK && mov != 0;
  }

  // Brings the copy up to date; whether it can serve. When it can, the read
  // transaction of the look stays open (`fechar_leitura` ends it), so that
  // what a use reads of the file is the state the copy holds.
  bool atualizar() {
    if (!plataforma::existe(arquivo)) {
      if (con) soltar();
      return false;
    }
    if (con && movido()) soltar();
    if (!con) {
      con = std::make_unique<Conexao>(arquivo, def.espera_s, false);
      // It reads whole tables once and a few rows after: a small cache of
      // pages serves it, where SQLite's default would keep 2 MB a copy.
      con->executar("PRAGMA query_only=1; PRAGMA cache_size=-512");
    }
    con->executar("BEGIN");
    try {
      const std::int64_t v = um_inteiro(*con, "PRAGMA data_version");
      const std::int64_t e = um_inteiro(*con, "PRAGMA schema_version");
      if (lido && v == versao && e == esquema) {
        if (!serve) con->executar("COMMIT");
        return serve;
      }
      bool tudo = !lido || e != esquema || !serve;
      if (!lido || e != esquema) {
        esquema_ok = ler_esquema();
        if (!esquema_ok) esvaziar();
      }
      if (!esquema_ok) {
        // A table the copy cannot keep (no key or order column): so until
        // the schema changes.
        serve = false;
        lido = true;
        versao = v;
        esquema = e;
        con->executar("COMMIT");
        geracao = ++g_geracao;
        return false;
      }
      const auto [s, linha_s] = ultima_do_registro();
      // Read at every look, a full read too: the next one compares with them.
      std::vector<std::int64_t> em_valor_agora, em_origem_agora;
      if (def.relidas && com_registro) {
        em_valor_agora = rowids_em(def.relidas->valor);
        em_origem_agora = rowids_em(def.relidas->origem);
      }
      std::vector<Mudanca> mudancas;
      if (!tudo) {
        if (!com_registro || s < seq || (s == seq && linha_s != linha_em_seq))
          tudo = true;
        else if (s > seq || def.relidas)
          tudo = !aplicar_registro(mudancas, em_valor_agora, em_origem_agora);
      }
      if (tudo) recarregar();
      em_valor = std::move(em_valor_agora);
      em_origem = std::move(em_origem_agora);
      lido = true;
      versao = v;
      esquema = e;
      seq = s;
      linha_em_seq = linha_s;
      if (!serve) con->executar("COMMIT");
      if (tudo || !mudancas.empty()) nova_geracao(tudo, std::move(mudancas));
      return serve;
    } catch (...) {
      soltar();
      throw;
    }
  }
};

namespace {

struct Registro {
  std::mutex trava;
  std::list<std::pair<std::string, std::shared_ptr<Espelho>>> copias;  // most recently used first
};

Registro& registro_de_copias() {
  static Registro r;
  return r;
}

}  // namespace

std::uint64_t Espelho::Leitura::geracao() const { return e_.e_->geracao; }

const std::vector<std::string>& Espelho::Leitura::colunas() const { return e_.e_->colunas; }

std::optional<std::size_t> Espelho::Leitura::coluna(std::string_view nome) const {
  const auto& c = e_.e_->colunas;
  for (size_t i = 0; i < c.size(); ++i)
    if (c[i] == nome) return i;
  return std::nullopt;
}

const Espelho::Linhas& Espelho::Leitura::linhas() const { return e_.e_->linhas; }

const Espelho::Linha* Espelho::Leitura::achar(std::string_view chave) const {
  return e_.e_->por_chave.achar(chave);
}

std::optional<std::vector<Espelho::Mudanca>> Espelho::Leitura::mudancas_desde(std::uint64_t g) const {
  const Estado& e = *e_.e_;
  std::vector<Mudanca> r;
  if (g == e.geracao) return r;
  size_t k = 0;
  while (k < e.historia.size() && e.historia[k].de != g) ++k;
  if (k == e.historia.size()) return std::nullopt;
  std::unordered_map<std::string_view, size_t> onde;
  for (; k < e.historia.size(); ++k)
    for (const Mudanca& m : e.historia[k].mudancas) {
      auto [it, novo] = onde.try_emplace(m.chave, r.size());
      if (novo)
        r.push_back(m);
      else
        r[it->second].depois = m.depois;
    }
  return r;
}

Tabela Espelho::Leitura::tabela(const std::vector<std::string>& nomes, const std::vector<const Linha*>& linhas) const {
  return Espelho::tabela(colunas(), nomes, linhas);
}

Tabela Espelho::tabela(const std::vector<std::string>& da_copia, const std::vector<std::string>& nomes,
                       const std::vector<const Linha*>& linhas) {
  std::vector<std::string> postas;
  std::vector<std::optional<size_t>> pos;  // none: the rowid
  for (const std::string& n : nomes) {
    if (std::find(postas.begin(), postas.end(), n) != postas.end()) continue;
    if (n == "rowid") {
      postas.push_back(n);
      pos.emplace_back();
    } else if (auto it = std::find(da_copia.begin(), da_copia.end(), n); it != da_copia.end()) {
      postas.push_back(n);
      pos.emplace_back(static_cast<size_t>(it - da_copia.begin()));
    }
  }
  Tabela t(std::move(postas));
  t.reservar(linhas.size());
  std::vector<Celula> vs(pos.size());
  std::vector<std::string> abertos(pos.size());  // the packed texts, unpacked
  for (const Linha* l : linhas) {
    for (size_t i = 0; i < pos.size(); ++i) {
      if (pos[i]) {
        vs[i] = l->valor(*pos[i], abertos[i]);
      } else {
        vs[i] = Celula{};
        vs[i].tipo = Tipo::INTEIRO;
        vs[i].inteiro = l->rowid();
        vs[i].real = static_cast<double>(l->rowid());
      }
    }
    t.acrescentar_linha(vs);
  }
  return t;
}

Tabela Espelho::Leitura::ler(const std::vector<std::string>& nomes, const std::vector<const Linha*>& linhas) const {
  Estado& e = *e_.e_;
  auto [sql, postas] = e.colunas_pedidas(nomes);
  Tabela t(postas);
  if (postas.empty() || linhas.empty()) {
    for (size_t i = 0; i < linhas.size() && postas.empty(); ++i) t.acrescentar_linha({});
    return t;
  }
  t.reservar(linhas.size());
  Comando c = e.con->preparar("SELECT " + sql + " FROM " + citado(e.def.tabela) + " WHERE rowid = ?");
  std::vector<Celula> vs(postas.size());
  for (const Linha* l : linhas) {
    c.vincular(1, static_cast<long long>(l->rowid()));
    // The read sees the state the copy holds: every row of it is there.
    if (!c.passo()) throw ErroBanco("copia da tabela " + e.def.tabela + " sem a linha do arquivo", 0, false);
    for (size_t i = 0; i < postas.size(); ++i) vs[i] = c.celula(static_cast<int>(i));
    t.acrescentar_linha(vs);
    c.reiniciar();
  }
  return t;
}

Tabela Espelho::Leitura::ler_todas(const std::vector<std::string>& nomes) const {
  Estado& e = *e_.e_;
  auto [sql, postas] = e.colunas_pedidas(nomes);
  if (postas.empty()) {
    Tabela t(postas);
    for (size_t i = 0; i < e.linhas.size(); ++i) t.acrescentar_linha({});
    return t;
  }
  std::string ordem;
  for (size_t i = 0; i < e.def.ordem.size(); ++i)
    ordem += (i ? ", " : "") + citado(e.def.ordem[i].first) + (e.def.ordem[i].second ? " DESC" : "");
  Comando c = e.con->preparar("SELECT " + sql + " FROM " + citado(e.def.tabela) + " ORDER BY " + ordem);
  Tabela t = Tabela::ler(c, e.linhas.size());
  if (t.linhas() != e.linhas.size()) throw ErroBanco("copia da tabela " + e.def.tabela + " fora do arquivo", 0, false);
  return t;
}

std::shared_ptr<const void> Espelho::Leitura::memo(
    std::size_t espaco,
    const std::function<std::shared_ptr<const void>(const void* anterior, std::uint64_t geracao)>& fazer) const {
  Estado& e = *e_.e_;
  if (e.memos.size() <= espaco) e.memos.resize(espaco + 1);
  auto& m = e.memos[espaco];
  if (m.second && m.first == e.geracao) return m.second;
  std::shared_ptr<const void> novo = fazer(m.second.get(), m.first);
  m = {e.geracao, novo};
  return novo;
}

std::shared_ptr<void>& Espelho::Leitura::acompanhante(std::size_t espaco) const {
  Estado& e = *e_.e_;
  if (e.acompanhantes.size() <= espaco) e.acompanhantes.resize(espaco + 1);
  return e.acompanhantes[espaco];
}

Espelho::Espelho(fs::path arquivo, Definicao def) : e_(std::make_unique<Estado>(std::move(arquivo), std::move(def))) {}

Espelho::~Espelho() = default;

std::shared_ptr<Espelho> Espelho::de(const fs::path& arquivo, const Definicao& def) {
  if (!g_ligado) return nullptr;
  std::error_code ec;
  fs::path absoluto = fs::absolute(arquivo, ec);
  if (ec) absoluto = arquivo;
  const std::string chave = plataforma::texto_utf8(absoluto.lexically_normal()) + "\n" + def.tabela;
  Registro& r = registro_de_copias();
  std::lock_guard<std::mutex> t(r.trava);
  for (auto it = r.copias.begin(); it != r.copias.end(); ++it)
    if (it->first == chave) {
      r.copias.splice(r.copias.begin(), r.copias, it);
      return r.copias.front().second;
    }
  r.copias.emplace_front(chave, std::make_shared<Espelho>(absoluto, def));
  while (r.copias.size() > COPIAS) r.copias.pop_back();
  return r.copias.front().second;
}

void Espelho::ligar(bool ligado_) {
  g_ligado = ligado_;
  if (!ligado_) esquecer_todos();
}

bool Espelho::ligado() { return g_ligado; }

void Espelho::esquecer_todos() {
  std::list<std::pair<std::string, std::shared_ptr<Espelho>>> fora;
  {
    Registro& r = registro_de_copias();
    std::lock_guard<std::mutex> t(r.trava);
    fora.swap(r.copias);
  }
}

std::size_t Espelho::novo_espaco() { return g_espacos++; }

bool Espelho::ler(const std::function<void(const Leitura&)>& f) {
  std::lock_guard<std::mutex> t(e_->trava);
  bool serve = false;
  try {
    serve = e_->atualizar();
  } catch (const Erro&) {
    // The caller reads the file its own way and meets the failure there.
    return false;
  }
  if (!serve) return false;
  struct Fim {
    Estado& e;
    ~Fim() { e.fechar_leitura(); }
  } fim{*e_};
  f(Leitura(*this));
  return true;
}

}  // namespace quorvex::banco
