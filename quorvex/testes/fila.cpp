#include "quorvex/testes/fila.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "quorvex/nucleo/banco.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex {

namespace fs = std::filesystem;
using banco::Comando;
using banco::Conexao;
using banco::Transacao;

namespace {

const registro::Registro LOG("quorvex");

// "id, bateria, ..., relatorio": the whole row, always in table order, so a
// row mapping never depends on how an older file laid its columns out.
const std::string& colunas_sql() {
  static const std::string s = [] {
    std::string t;
    for (const char* c : COLUNAS) {
      if (!t.empty()) t += ", ";
      t += c;
    }
    return t;
  }();
  return s;
}

// The write-ahead log is folded into the file once it holds this many pages
// (SQLite's own default).
constexpr int PAGINAS_LOG = 1000;

// The running tests, few at any time, are read again by the queue's copy at
// every look, and it compares the running and the waiting ones with its last
// look's: a reservation and a finish, the queue's work, then log nothing.
const banco::Relidas RELIDAS{"estado", "rodando", "pendente"};

// Every operation's own connection: busy time-out, autocommit, WAL. The
// agent's own bookkeeping commits without waiting for the disk
// ("synchronous=NORMAL": a program that dies loses nothing, a power failure may
// undo the last moments of it); what a person asked for (`duravel`) is on the
// disk when the call returns, and carries every earlier commit with it.
Conexao abrir(const fs::path& caminho, double espera_s, bool duravel = false) {
  Conexao con(caminho, espera_s);
  con.modo_wal();
  con.executar(duravel ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  con.checkpoint_ao_crescer(PAGINAS_LOG);
  return con;
}

Conexao abrir_duravel(const fs::path& caminho, double espera_s) { return abrir(caminho, espera_s, true); }

std::vector<Json> todas_as_linhas(Comando& c) {
  std::vector<Json> linhas;
  while (c.passo()) linhas.push_back(c.linha());
  return linhas;
}

std::int64_t contar(Comando c) {
  if (!c.passo()) return 0;
  return c.inteiro(0);
}

// A NaN or infinite number is written as NaN/Infinity, which SQLite's JSON
// functions refuse; one such test would break every filtered reservation.
void exigir_finitos(const Json& v, const std::string& onde, const std::string& id) {
  if (v.is_number_float() && !std::isfinite(v.get<double>()))
    throw ErroValor("o teste " + id + " tem um numero invalido (NaN ou infinito) em " + onde +
                    "; corrija o valor antes de coloca-lo na fila");
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      exigir_finitos(it.value(), onde.empty() ? it.key() : onde + "." + it.key(), id);
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) exigir_finitos(v[i], onde + "[" + std::to_string(i) + "]", id);
  }
}

bool char_de_bateria(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The robot path stored in a test's JSON, lower-cased, as `cancelar_robos`
// compares it.
std::string robo_guardado(const std::string& id, const std::string& spec) {
  Json d = ler_json(spec);
  if (!d.is_object()) throw ErroJSON("o teste " + id + " guardado na fila nao e um objeto JSON");
  if (!d.contains("robo")) return "";
  const Json& r = d["robo"];
  return minusculas(r.is_string() ? r.get_ref<const std::string&>() : escrever_json(r));
}

// The WHERE clause of a read of one battery and/or one state (none when
// empty), its values appended to `valores` in the order of their marks.
std::string onde_bateria_estado(const std::optional<std::string>& bateria, const std::optional<std::string>& estado,
                                std::vector<std::string>& valores) {
  std::string sql = " WHERE 1=1";
  if (bateria && !bateria->empty()) {
    sql += " AND bateria=?";
    valores.push_back(*bateria);
  }
  if (estado && !estado->empty()) {
    sql += " AND estado=?";
    valores.push_back(*estado);
  }
  return sql;
}

}  // namespace

void validar_bateria(std::string_view nome) {
  bool ok = !nome.empty();
  for (char c : nome) ok = ok && char_de_bateria(c);
  if (!ok)
    throw ErroValor("nome de bateria invalido (use so letras sem acento, numeros, _ e -, sem espacos): " +
                    escrever_json(Json(utf8_substituindo(nome))));
}

Fila::Fila(fs::path caminho_, int max_tentativas_, double espera_s_)
    : caminho(std::move(caminho_)), max_tentativas(max_tentativas_), espera_s(espera_s_) {
  if (caminho.has_parent_path()) plataforma::criar_pastas(caminho.parent_path());
  Conexao con = abrir_duravel(caminho, espera_s);
  con.executar(ESQUEMA);
  banco::instalar_mudancas(con, "testes", RELIDAS);
  banco::podar_mudancas(con, "testes");
  // Kept open, idle, for the object's life: while it is open no operation's
  // own connection is the file's last, and only the last one to close folds
  // the write-ahead log into the file, waits for the disk and deletes the log.
  guarda_ = std::make_unique<Conexao>(std::move(con));
}

struct Fila::Escrita {
  double espera_s;  // the busy time-out it was opened with
  Conexao con;
  std::unordered_map<std::string, Comando> comandos;  // after `con`: finalized before it closes
};

Fila::~Fila() = default;

Conexao& Fila::escrita() {
  // A time-out changed since (tests shorten it) opens the connection anew.
  if (escrita_ && escrita_->espera_s != espera_s) escrita_.reset();
  if (!escrita_) escrita_ = std::make_unique<Escrita>(Escrita{espera_s, abrir(caminho, espera_s), {}});
  return escrita_->con;
}

Comando& Fila::comando(const std::string& sql) {
  Conexao& con = escrita();
  auto it = escrita_->comandos.find(sql);
  if (it == escrita_->comandos.end()) it = escrita_->comandos.emplace(sql, con.preparar(sql)).first;
  it->second.limpar();
  return it->second;
}

template <class F>
auto Fila::com_escrita(F&& f) -> decltype(f(escrita())) {
  try {
    return f(escrita());
  } catch (...) {
    escrita_.reset();
    throw;
  }
}

// --- adding and reserving ------------------------------------------------------

std::int64_t Fila::adicionar(const std::string& bateria, const std::vector<TesteMT5>& testes,
                             const std::string& descricao, std::int64_t prioridade) {
  validar_bateria(bateria);
  // Everything that can fail on a test's values fails here, before the lock.
  std::vector<std::pair<std::string, std::string>> novos;
  novos.reserve(testes.size());
  for (const TesteMT5& t : testes) {
    Json d = t.para_dict();
    std::string id = t.id();
    exigir_finitos(d, "", id);
    novos.emplace_back(std::move(id), escrever_json(d));
  }

  std::lock_guard<std::mutex> trava(_lock);
  Conexao con = abrir_duravel(caminho, espera_s);
  Transacao tr(con);
  con.preparar("INSERT OR IGNORE INTO baterias(nome, criada, descricao) VALUES (?,?,?)")
      .vincular_todos(bateria, plataforma::agora(), descricao)
      .executar();
  Comando ins = con.preparar("INSERT OR IGNORE INTO testes(id, bateria, spec, prioridade) VALUES (?,?,?,?)");
  std::int64_t n = 0;
  for (const auto& [id, spec] : novos) {
    ins.vincular_todos(id, bateria, spec, static_cast<long long>(prioridade));
    n += ins.executar();
  }
  tr.confirmar();
  return n;
}

std::string Fila::_filtro(bool sem_otimizacao, bool sem_ticks) {
  // One row that json_extract cannot read fails the whole statement ("malformed
  // JSON"); CASE is the one form SQLite promises to evaluate lazily, so such a
  // row is never handed to it (and passes no filter).
  std::string f;
  if (sem_otimizacao)
    f += " AND CASE WHEN json_valid(spec) THEN COALESCE(json_extract(spec, '$.otimizacao'), 0) = 0 ELSE 0 END";
  if (sem_ticks)
    f += " AND CASE WHEN json_valid(spec) THEN COALESCE(json_extract(spec, '$.modelo'), 4) NOT IN (0, 4) ELSE 0 END";
  return f;
}

std::optional<Reserva> Fila::reservar(const std::string& terminal, bool sem_otimizacao, bool sem_ticks,
                                      const std::set<std::string>& excluir) {
  // A stored test SQLite cannot read as JSON is taken whatever the filters,
  // to be marked failed below; otherwise it would wait for ever.
  std::string sql = "SELECT rowid, id, bateria, spec, tentativas, json_valid(spec) FROM testes WHERE estado='pendente'";
  const std::string filtro = _filtro(sem_otimizacao, sem_ticks);
  if (!filtro.empty()) sql += " AND (NOT json_valid(spec) OR (1" + filtro + "))";
  if (!excluir.empty()) sql += " AND id NOT IN (SELECT value FROM json_each(?))";
  sql += " ORDER BY prioridade DESC, rowid LIMIT 1";

  std::lock_guard<std::mutex> trava(_lock);
  return com_escrita([&](Conexao& con) -> std::optional<Reserva> {
    Transacao tr(con);
    Comando& sel = comando(sql);
    if (!excluir.empty()) sel.vincular(1, banco::lista_json({excluir.begin(), excluir.end()}));
    for (;;) {
      if (!sel.passo()) {
        tr.confirmar();
        return std::nullopt;
      }
      const std::int64_t rowid = sel.inteiro(0);
      std::string id = sel.texto(1);
      std::string bateria = sel.texto(2);
      const std::string spec = sel.texto(3);
      const std::int64_t tentativas = sel.inteiro(4);
      const bool sqlite_le = sel.inteiro(5) != 0;
      sel.reiniciar();

      // The test is rebuilt before anything is committed: a stored test that
      // cannot be read back must not stay "rodando" with nobody running it. One
      // that SQLite cannot read (NaN, nesting past its limit) must go too: the
      // filters and counts pass over it.
      std::optional<TesteMT5> teste;
      std::string porque;
      try {
        teste = TesteMT5::de_dict(ler_json(spec));
      } catch (const Erro& e) {
        porque = e.what();
      } catch (const nlohmann::json::exception& e) {
        porque = e.what();
      }
      if (teste && !sqlite_le) {
        teste.reset();
        porque = "o SQLite nao consegue ler este JSON (NaN, Infinity ou aninhamento fundo demais)";
      }
      const double agora = plataforma::agora();
      if (!teste) {
        std::string motivo = "teste guardado na fila nao pode ser lido: " + porque;
        comando("UPDATE testes SET estado='falhou', fim=?, segundos=0, motivo=? WHERE rowid=?")
            .vincular_todos(agora, motivo, static_cast<long long>(rowid))
            .executar();
        LOG.aviso("fila: " + id + " marcado como falhou: " + motivo);
        continue;
      }
      comando("UPDATE testes SET estado='rodando', terminal=?, inicio=?, tentativas=tentativas+1 WHERE rowid=?")
          .vincular_todos(terminal, agora, static_cast<long long>(rowid))
          .executar();
      tr.confirmar();
      return Reserva{std::move(id), std::move(bateria), std::move(*teste), tentativas + 1};
    }
  });
}

std::int64_t Fila::contar_rodando() {
  Conexao con = abrir(caminho, espera_s);
  return contar(con.preparar("SELECT COUNT(*) FROM testes WHERE estado='rodando'"));
}

std::int64_t Fila::contar_pendentes(bool sem_otimizacao, bool sem_ticks) {
  Conexao con = abrir(caminho, espera_s);
  return contar(
      con.preparar("SELECT COUNT(*) FROM testes WHERE estado='pendente'" + _filtro(sem_otimizacao, sem_ticks)));
}

std::int64_t Fila::contar_restantes(bool sem_otimizacao, bool sem_ticks) {
  Conexao con = abrir(caminho, espera_s);
  return contar(con.preparar("SELECT COUNT(*) FROM testes WHERE estado='rodando' OR (estado='pendente'" +
                             _filtro(sem_otimizacao, sem_ticks) + ")"));
}

// --- finishing reserved tests --------------------------------------------------

void Fila::concluir(const Reserva& reserva, const std::string& relatorio) {
  std::lock_guard<std::mutex> trava(_lock);
  const double fim = plataforma::agora();
  const double agora = plataforma::agora();
  com_escrita([&](Conexao&) {
    return comando("UPDATE testes SET estado='feito', fim=?, segundos=?-inicio, relatorio=?, motivo=NULL WHERE id=?")
        .vincular_todos(fim, agora, relatorio, reserva.id)
        .executar();
  });
}

std::string Fila::falhar(const Reserva& reserva, const std::string& motivo, int extra) {
  const std::string estado =
      reserva.tentativas < static_cast<std::int64_t>(max_tentativas) + extra ? "pendente" : "falhou";
  std::lock_guard<std::mutex> trava(_lock);
  const double fim = plataforma::agora();
  const double agora = plataforma::agora();
  com_escrita([&](Conexao&) {
    return comando("UPDATE testes SET estado=?, fim=?, segundos=?-inicio, motivo=? WHERE id=?")
        .vincular_todos(estado, fim, agora, motivo, reserva.id)
        .executar();
  });
  return estado;
}

void Fila::devolver(const Reserva& reserva, const std::string& motivo) {
  std::lock_guard<std::mutex> trava(_lock);
  com_escrita([&](Conexao&) {
    Comando& c = comando(
        "UPDATE testes SET estado='pendente', tentativas=MAX(tentativas-1,0), terminal=NULL, motivo=? WHERE id=?");
    if (motivo.empty())
      c.vincular(1, nullptr);
    else
      c.vincular(1, motivo);
    return c.vincular(2, reserva.id).executar();
  });
}

void Fila::desistir(const Reserva& reserva, const std::string& motivo) {
  std::lock_guard<std::mutex> trava(_lock);
  com_escrita([&](Conexao&) {
    return comando("UPDATE testes SET estado='falhou', fim=?, segundos=0, motivo=? WHERE id=?")
        .vincular_todos(plataforma::agora(), motivo, reserva.id)
        .executar();
  });
}

void Fila::anotar(const std::string& id_, const std::optional<std::string>& motivo) {
  std::lock_guard<std::mutex> trava(_lock);
  com_escrita([&](Conexao&) {
    return comando("UPDATE testes SET motivo=? WHERE id=? AND estado='rodando'").vincular_todos(motivo, id_).executar();
  });
}

void Fila::comecou(const std::string& id_) {
  std::lock_guard<std::mutex> trava(_lock);
  com_escrita([&](Conexao&) {
    return comando("UPDATE testes SET inicio=?, motivo=NULL WHERE id=? AND estado='rodando'")
        .vincular_todos(plataforma::agora(), id_)
        .executar();
  });
}

std::int64_t Fila::devolver_rodando() {
  std::lock_guard<std::mutex> trava(_lock);
  return com_escrita([&](Conexao&) {
    return comando("UPDATE testes SET estado='pendente', tentativas=MAX(tentativas-1,0) WHERE estado='rodando'")
        .executar();
  });
}

// --- battery control -----------------------------------------------------------

std::int64_t Fila::pausar(const std::vector<std::string>& baterias) {
  std::lock_guard<std::mutex> trava(_lock);
  Conexao con = abrir_duravel(caminho, espera_s);
  return con
      .preparar("UPDATE testes SET estado='pausado' WHERE estado='pendente' "
                "AND bateria IN (SELECT value FROM json_each(?))")
      .vincular_todos(banco::lista_json(baterias))
      .executar();
}

std::int64_t Fila::retomar(const std::vector<std::string>& baterias) {
  std::lock_guard<std::mutex> trava(_lock);
  Conexao con = abrir_duravel(caminho, espera_s);
  return con
      .preparar("UPDATE testes SET estado='pendente' WHERE estado='pausado' "
                "AND bateria IN (SELECT value FROM json_each(?))")
      .vincular_todos(banco::lista_json(baterias))
      .executar();
}

std::int64_t Fila::cancelar(const std::vector<std::string>& baterias) {
  std::lock_guard<std::mutex> trava(_lock);
  Conexao con = abrir_duravel(caminho, espera_s);
  return con
      .preparar("UPDATE testes SET estado='falhou', fim=?, segundos=0, motivo=? "
                "WHERE estado IN ('pendente','pausado') AND bateria IN (SELECT value FROM json_each(?))")
      .vincular_todos(plataforma::agora(), MOTIVO_CANCELADO, banco::lista_json(baterias))
      .executar();
}

std::int64_t Fila::cancelar_robos(const std::set<std::string>& robos_rel, const std::string& motivo) {
  std::lock_guard<std::mutex> trava(_lock);
  Conexao con = abrir_duravel(caminho, espera_s);
  // One write transaction over the scan and the updates: no other process can
  // reserve a chosen test in between, and the state is checked again anyway.
  Transacao tr(con);
  std::vector<std::string> escolhidos;
  {
    Comando sel = con.preparar("SELECT id, spec FROM testes WHERE estado IN ('pendente','pausado')");
    while (sel.passo()) {
      std::string id = sel.texto(0);
      if (robos_rel.count(robo_guardado(id, sel.texto(1)))) escolhidos.push_back(std::move(id));
    }
  }
  Comando upd =
      con.preparar("UPDATE testes SET estado='falhou', fim=?, motivo=? WHERE id=? AND estado IN ('pendente','pausado')");
  std::int64_t n = 0;
  for (const std::string& id : escolhidos) {
    upd.vincular_todos(plataforma::agora(), motivo, id);
    n += upd.executar();
  }
  tr.confirmar();
  return n;
}

bool Fila::foi_cancelada(const std::string& bateria) {
  Conexao con = abrir(caminho, espera_s);
  return con.preparar("SELECT 1 FROM testes WHERE bateria=? AND estado='falhou' AND motivo=? LIMIT 1")
      .vincular_todos(bateria, MOTIVO_CANCELADO)
      .passo();
}

std::int64_t Fila::repetir_falhos(const std::optional<std::string>& bateria) {
  std::string sql = "UPDATE testes SET estado='pendente', tentativas=0, motivo=NULL WHERE estado='falhou'";
  const bool uma = bateria && !bateria->empty();
  if (uma) sql += " AND bateria=?";
  std::lock_guard<std::mutex> trava(_lock);
  Conexao con = abrir_duravel(caminho, espera_s);
  Comando c = con.preparar(sql);
  if (uma) c.vincular(1, *bateria);
  return c.executar();
}

std::int64_t Fila::repetir_ids(const std::vector<std::string>& ids) {
  if (ids.empty()) return 0;
  std::lock_guard<std::mutex> trava(_lock);
  Conexao con = abrir_duravel(caminho, espera_s);
  return con
      .preparar("UPDATE testes SET estado='pendente', tentativas=0, motivo=NULL "
                "WHERE estado='falhou' AND id IN (SELECT value FROM json_each(?))")
      .vincular_todos(banco::lista_json(ids))
      .executar();
}

// --- summaries and lookups -----------------------------------------------------

namespace {

// The summaries of `Fila::resumo`, of every battery or of the batteries
// `baterias` only (the same query restricted to them, which walks the same
// index in the same order).
std::vector<Json> resumo_de(const fs::path& caminho, double espera_s, const std::vector<std::string>* baterias) {
  const std::string so = baterias ? " WHERE bateria IN (SELECT value FROM json_each(?))" : "";
  std::vector<Json> lista;
  {
    Conexao con = abrir(caminho, espera_s);
    Comando c = con.preparar("SELECT bateria, estado, COUNT(*) n, AVG(segundos) s FROM testes" + so +
                             " GROUP BY bateria, estado ORDER BY bateria");
    if (baterias) c.vincular(1, banco::lista_json(*baterias));
    while (c.passo()) {
      Json bateria = c.valor(0);
      if (lista.empty() || lista.back()["bateria"] != bateria) {
        Json r = Json::object();
        r["bateria"] = bateria;
        r["pendente"] = 0;
        r["rodando"] = 0;
        r["feito"] = 0;
        r["falhou"] = 0;
        r["seg_medio"] = nullptr;
        lista.push_back(std::move(r));
      }
      Json& r = lista.back();
      std::string estado = c.texto(1);
      r[estado] = c.inteiro(2);
      if (estado == "feito") r["seg_medio"] = c.valor(3);
    }
  }
  Conexao con = abrir(caminho, espera_s);
  // With MIN(id), SQLite takes the bare `motivo` from that row: the note of
  // the battery's first waiting test.
  Comando c = con.preparar(
      "SELECT bateria, COUNT(*) n, MIN(id), motivo FROM testes WHERE estado='rodando' AND motivo LIKE "
      "'esperando_memoria%'" +
      std::string(baterias ? " AND bateria IN (SELECT value FROM json_each(?))" : "") + " GROUP BY bateria");
  if (baterias) c.vincular(1, banco::lista_json(*baterias));
  while (c.passo()) {
    Json bateria = c.valor(0);
    // The reason after the note's word and its ":" ("esperando_memoria: nao cabe: ...").
    std::string nota = c.texto(3);
    nota.erase(0, std::min<size_t>(nota.size(), 17));
    const size_t ini = nota.find_first_not_of(": ");
    Json motivo = ini == std::string::npos ? Json(nullptr) : Json(nota.substr(ini));
    for (Json& r : lista)
      if (r["bateria"] == bateria) {
        r["esperando_memoria"] = c.inteiro(1);
        r["motivo_memoria"] = motivo;
      }
  }
  return lista;
}

// The copy of the queue that `Fila::espelho` keeps: every column, in id order;
// the stored test and the report's path, most of a row's bytes and much
// alike from row to row, kept packed.
const banco::Espelho::Definicao& definicao_do_espelho() {
  static const banco::Espelho::Definicao d = [] {
    banco::Espelho::Definicao x;
    x.tabela = "testes";
    x.chave = "id";
    x.ordem = {{"id", false}};
    x.colunas.assign(COLUNAS.begin(), COLUNAS.end());
    x.comprimidas = {"spec", "relatorio"};
    x.relidas = RELIDAS;
    x.espera_s = ESPERA_OCUPADO_S;
    return x;
  }();
  return d;
}

// `Fila::resumo` of one state of the copy: the summaries by battery name.
struct ResumoDoEspelho {
  std::vector<Json> lista;
  bool por_nome = false;  // every battery name a text: `lista` can be brought up to date by battery
};

const std::size_t ESPACO_RESUMO = banco::Espelho::novo_espaco();

}  // namespace

std::vector<Json> Fila::resumo() { return resumo_de(caminho, espera_s, nullptr); }

bool Fila::espelho(const std::function<void(const banco::Espelho::Leitura&)>& f) const {
  auto copia = banco::Espelho::de(caminho, definicao_do_espelho());
  return copia && copia->ler(f);
}

std::shared_ptr<const std::vector<Json>> Fila::resumo(const banco::Espelho::Leitura& copia) {
  auto m = copia.memo(ESPACO_RESUMO, [&](const void* anterior_, std::uint64_t g) -> std::shared_ptr<const void> {
    const auto* anterior = static_cast<const ResumoDoEspelho*>(anterior_);
    auto novo = std::make_shared<ResumoDoEspelho>();
    auto todas = [&] {
      novo->lista = resumo_de(caminho, espera_s, nullptr);
      novo->por_nome = std::all_of(novo->lista.begin(), novo->lista.end(),
                                   [](const Json& r) { return r["bateria"].is_string(); });
    };
    const auto mudancas = anterior && anterior->por_nome ? copia.mudancas_desde(g) : std::nullopt;
    const auto c_bateria = copia.coluna("bateria");
    std::set<std::string> baterias;
    bool por_nome = mudancas.has_value();
    if (mudancas)
      for (const banco::Espelho::Mudanca& m : *mudancas)
        for (const auto& l : {m.antes, m.depois}) {
          if (!l) continue;
          const banco::Celula b = l->valor(c_bateria);
          if (b.tipo != banco::Tipo::TEXTO) por_nome = false;
          baterias.insert(std::string(b.bytes));
        }
    if (!por_nome) {
      todas();
      return novo;
    }
    // The batteries that changed are counted again; the others keep their
    // summaries, in name order as the query gives them.
    std::map<std::string, Json> por_bateria;
    for (const Json& r : anterior->lista) por_bateria.emplace(r["bateria"].get<std::string>(), r);
    for (const std::string& b : baterias) por_bateria.erase(b);
    if (!baterias.empty()) {
      const std::vector<std::string> lista(baterias.begin(), baterias.end());
      for (Json& r : resumo_de(caminho, espera_s, &lista)) {
        if (!r["bateria"].is_string()) {
          todas();
          return novo;
        }
        std::string b = r["bateria"].get<std::string>();
        por_bateria.insert_or_assign(std::move(b), std::move(r));
      }
    }
    novo->lista.reserve(por_bateria.size());
    for (auto& [b, r] : por_bateria) novo->lista.push_back(std::move(r));
    novo->por_nome = true;
    return novo;
  });
  const auto* r = static_cast<const ResumoDoEspelho*>(m.get());
  return std::shared_ptr<const std::vector<Json>>(m, &r->lista);
}

std::vector<Json> Fila::testes(const std::optional<std::string>& bateria, const std::optional<std::string>& estado) {
  std::vector<std::string> valores;
  std::string sql = "SELECT " + colunas_sql() + " FROM testes" + onde_bateria_estado(bateria, estado, valores);
  sql += " ORDER BY id";
  Conexao con = abrir(caminho, espera_s);
  Comando c = con.preparar(sql);
  for (size_t i = 0; i < valores.size(); ++i) c.vincular(static_cast<int>(i) + 1, valores[i]);
  return todas_as_linhas(c);
}

banco::Tabela Fila::tabela(const std::vector<std::string>& colunas, const std::optional<std::string>& bateria,
                          const std::optional<std::string>& estado) {
  std::string sql;
  std::set<std::string> postas;
  for (const std::string& c : colunas) {
    if ((c != "rowid" && std::find(COLUNAS.begin(), COLUNAS.end(), c) == COLUNAS.end()) || !postas.insert(c).second)
      throw ErroArgumento("coluna da fila invalida: " + c);
    sql += sql.empty() ? "SELECT " : ", ";
    sql += c;
  }
  if (sql.empty()) throw ErroArgumento("nenhuma coluna da fila pedida");
  std::vector<std::string> valores;
  sql += " FROM testes" + onde_bateria_estado(bateria, estado, valores);
  Conexao con = abrir(caminho, espera_s);
  // Room for every row at once: a long queue is not copied as it grows.
  std::size_t previstas = 0;
  {
    Comando n = con.preparar("SELECT COUNT(*)" + sql.substr(sql.find(" FROM testes")));
    for (size_t i = 0; i < valores.size(); ++i) n.vincular(static_cast<int>(i) + 1, valores[i]);
    if (n.passo()) previstas = static_cast<std::size_t>(std::max<std::int64_t>(0, n.inteiro(0)));
  }
  Comando c = con.preparar(sql + " ORDER BY id");
  for (size_t i = 0; i < valores.size(); ++i) c.vincular(static_cast<int>(i) + 1, valores[i]);
  return banco::Tabela::ler(c, previstas);
}

namespace {

// The whole rows of `chaves` on `con`, in that order.
std::vector<Json> linhas_das_chaves(Conexao& con, const std::vector<std::int64_t>& chaves) {
  std::vector<Json> linhas;
  if (chaves.empty()) return linhas;
  std::string lista = "[";
  for (size_t i = 0; i < chaves.size(); ++i) lista += (i ? "," : "") + std::to_string(chaves[i]);
  lista += "]";
  Comando c =
      con.preparar("SELECT rowid, " + colunas_sql() + " FROM testes WHERE rowid IN (SELECT value FROM json_each(?))");
  c.vincular(1, lista);
  std::unordered_map<std::int64_t, Json> por_chave;
  while (c.passo()) {
    Json l = Json::object();
    for (int k = 1; k < c.colunas(); ++k) l[c.nome_coluna(k)] = c.valor(k);
    por_chave.emplace(c.inteiro(0), std::move(l));
  }
  for (std::int64_t r : chaves) {
    auto it = por_chave.find(r);
    if (it != por_chave.end()) linhas.push_back(std::move(it->second));
  }
  return linhas;
}

}  // namespace

std::vector<Json> Fila::linhas_por_chave(const std::vector<std::int64_t>& chaves) {
  if (chaves.empty()) return {};
  Conexao con = abrir(caminho, espera_s);
  return linhas_das_chaves(con, chaves);
}

std::vector<Json> Fila::feitos_escolhidos(
    const std::function<bool(const banco::Celula& id, const banco::Celula& relatorio)>& escolher) {
  Conexao con = abrir(caminho, espera_s);
  // One snapshot for both reads: a test finished between them is seen in
  // neither or in both.
  con.executar("BEGIN");
  std::vector<Json> linhas;
  try {
    std::vector<std::int64_t> escolhidas;
    {
      Comando c = con.preparar("SELECT rowid, id, relatorio FROM testes WHERE estado='feito' ORDER BY id");
      const banco::Tabela t = banco::Tabela::ler(c);
      for (size_t i = 0; i < t.linhas(); ++i)
        if (escolher(t(i, 1), t(i, 2))) escolhidas.push_back(t(i, 0).inteiro);
    }
    linhas = linhas_das_chaves(con, escolhidas);
  } catch (...) {
    con.executar("ROLLBACK");
    throw;
  }
  con.executar("COMMIT");
  return linhas;
}

std::optional<Json> Fila::teste(const std::string& id_) {
  Conexao con = abrir(caminho, espera_s);
  Comando c = con.preparar("SELECT " + colunas_sql() + " FROM testes WHERE id=?");
  c.vincular(1, id_);
  if (!c.passo()) return std::nullopt;
  return c.linha();
}

std::int64_t Fila::pendentes() {
  Conexao con = abrir(caminho, espera_s);
  return contar(con.preparar("SELECT COUNT(*) FROM testes WHERE estado IN ('pendente','rodando')"));
}

// --- rows for the test trash ---------------------------------------------------

std::vector<Json> Fila::linhas(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  Conexao con = abrir(caminho, espera_s);
  Comando c = con.preparar("SELECT " + colunas_sql() + " FROM testes WHERE id IN (SELECT value FROM json_each(?))");
  c.vincular(1, banco::lista_json(ids));
  return todas_as_linhas(c);
}

std::int64_t Fila::apagar(const std::vector<std::string>& ids) {
  if (ids.empty()) return 0;
  std::lock_guard<std::mutex> trava(_lock);
  Conexao con = abrir_duravel(caminho, espera_s);
  return con
      .preparar("DELETE FROM testes WHERE estado IN ('feito','falhou') AND id IN (SELECT value FROM json_each(?))")
      .vincular_todos(banco::lista_json(ids))
      .executar();
}

std::int64_t Fila::inserir_linhas(const std::vector<Json>& linhas) {
  // Column names come only from the fixed list; the row's keys never reach
  // the SQL text.
  std::string marcas;
  for (size_t i = 0; i < COLUNAS.size(); ++i) marcas += i ? ",?" : "?";
  std::lock_guard<std::mutex> trava(_lock);
  Conexao con = abrir_duravel(caminho, espera_s);
  Transacao tr(con);
  Comando bat = con.preparar("INSERT OR IGNORE INTO baterias(nome, criada, descricao) VALUES (?,?,'')");
  Comando ins = con.preparar("INSERT OR IGNORE INTO testes(" + colunas_sql() + ") VALUES (" + marcas + ")");
  std::int64_t n = 0;
  for (const Json& linha : linhas) {
    if (!linha.is_object()) throw ErroArgumento("linha da fila deve ser um mapeamento");
    auto b = linha.find("bateria");
    if (b == linha.end()) throw ErroArgumento("linha da fila sem a chave bateria");
    if (!b->is_null()) {
      bat.vincular_json(1, *b).vincular(2, plataforma::agora());
      bat.executar();
    }
    // A row without an id could never be found again by id (SQLite lets a
    // TEXT key hold NULL); it is skipped like any row a constraint refuses.
    auto id = linha.find("id");
    if (id == linha.end() || id->is_null()) continue;
    for (size_t i = 0; i < COLUNAS.size(); ++i) {
      auto v = linha.find(COLUNAS[i]);
      ins.vincular_json(static_cast<int>(i) + 1, v == linha.end() ? Json(nullptr) : *v);
    }
    n += ins.executar();
  }
  tr.confirmar();
  return n;
}

}  // namespace quorvex
