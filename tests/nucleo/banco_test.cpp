#include "quorvex/nucleo/banco.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/erros.hpp"

using namespace quorvex;
using namespace quorvex::banco;
namespace fs = std::filesystem;

namespace {

class BancoTest : public ::testing::Test {
 protected:
  BancoTest() : con(pasta / "b.db", 5) {
    con.executar("CREATE TABLE t (k TEXT, v);");
  }
  std::int64_t contar() {
    Comando c = con.preparar("SELECT COUNT(*) FROM t");
    c.passo();
    return c.inteiro(0);
  }
  apoio::PastaTemporaria pasta;
  Conexao con;
};

TEST_F(BancoTest, ValoresVoltamComoForamGuardados) {
  Comando ins = con.preparar("INSERT INTO t(k, v) VALUES (?, ?)");
  const std::string com_nulo("a\0b", 3);
  ins.vincular_todos("int", 7).executar();
  ins.vincular_todos("long long", std::numeric_limits<long long>::min()).executar();
  ins.vincular_todos("real", 0.1).executar();
  ins.vincular_todos("texto", com_nulo).executar();
  ins.vincular_todos("nulo", nullptr).executar();
  ins.vincular_todos("ausente", std::optional<std::string>()).executar();
  EXPECT_EQ(ins.vincular(1, "json").vincular_json(2, Json(true)).executar(), 1);
  ins.vincular(1, "json_grande").vincular_json(2, Json(std::numeric_limits<std::uint64_t>::max())).executar();
  ins.vincular(1, "json_real").vincular_json(2, Json(2.0)).executar();
  EXPECT_THROW(ins.vincular_json(2, Json::array({1})), ErroTipo);
  EXPECT_THROW(ins.vincular_json(2, Json::object()), ErroTipo);

  Comando sel = con.preparar("SELECT k, v AS valor FROM t ORDER BY rowid");
  std::vector<std::string> vistos;
  while (sel.passo()) vistos.push_back(escrever_json(sel.linha()));
  EXPECT_EQ(vistos, (std::vector<std::string>{
                        R"({"k": "int", "valor": 7})",
                        R"({"k": "long long", "valor": -9223372036854775808})",
                        R"({"k": "real", "valor": 0.1})",
                        R"({"k": "texto", "valor": "a\u0000b"})",
                        R"({"k": "nulo", "valor": null})",
                        R"({"k": "ausente", "valor": null})",
                        R"({"k": "json", "valor": 1})",
                        R"({"k": "json_grande", "valor": 1.8446744073709552e+19})",
                        R"({"k": "json_real", "valor": 2.0})",
                    }));
  EXPECT_EQ(sel.indice("valor"), 1);
  EXPECT_THROW(sel.indice("v"), ErroChave);
}

TEST_F(BancoTest, ErrosDoSQLite) {
  EXPECT_THROW(con.preparar("SELECT 1; SELECT 2"), ErroArgumento);
  EXPECT_THROW(con.preparar("  "), ErroArgumento);
  try {
    con.preparar("SELEC 1");
    FAIL();
  } catch (const ErroBanco& e) {
    EXPECT_EQ(e.codigo(), SQLITE_ERROR);
    EXPECT_FALSE(e.ocupado());
    EXPECT_NE(std::string(e.what()).find("b.db"), std::string::npos) << e.what();
  }
  con.executar("CREATE TABLE u (x TEXT NOT NULL);");
  try {
    con.preparar("INSERT INTO u VALUES (NULL)").executar();
    FAIL();
  } catch (const ErroBanco& e) {
    EXPECT_EQ(e.codigo(), SQLITE_CONSTRAINT_NOTNULL);
  }
  try {
    Conexao c(pasta / "nao" / "existe.db", 1);
    FAIL();
  } catch (const ErroBanco& e) {
    EXPECT_EQ(e.codigo() & 0xFF, SQLITE_CANTOPEN);
  }
}

TEST_F(BancoTest, TransacaoConfirmaOuDesfaz) {
  EXPECT_EQ(con.modo_wal(), "wal");
  {
    Transacao tr(con);
    EXPECT_TRUE(con.em_transacao());
    con.preparar("INSERT INTO t VALUES ('a', 1)").executar();
  }
  EXPECT_FALSE(con.em_transacao());
  EXPECT_EQ(contar(), 0);
  try {
    Transacao tr(con);
    con.preparar("INSERT INTO t VALUES ('a', 1)").executar();
    throw std::runtime_error("no meio");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(contar(), 0);
  {
    Transacao tr(con);
    con.preparar("INSERT INTO t VALUES ('a', 1)").executar();
    tr.confirmar();
  }
  EXPECT_EQ(contar(), 1);
}

TEST_F(BancoTest, TravaDeEscritaAlheiaDaOcupadoDepoisDoPrazo) {
  con.modo_wal();
  Conexao outra(con.caminho(), 0.05);
  Transacao minha(con);
  try {
    Transacao tr(outra);
    FAIL();
  } catch (const ErroBanco& e) {
    EXPECT_TRUE(e.ocupado());
    EXPECT_EQ(e.codigo() & 0xFF, SQLITE_BUSY);
  }
  // Reading goes on beside the writer (write-ahead log).
  Comando c = outra.preparar("SELECT COUNT(*) FROM t");
  EXPECT_TRUE(c.passo());
}

TEST_F(BancoTest, ListaJsonServeComoUmSoParametro) {
  Comando ins = con.preparar("INSERT INTO t(k) VALUES (?)");
  for (const char* k : {"a", "b", "\xC3\xA9", "d"}) ins.vincular(1, k).executar();
  std::vector<std::string> itens = {"\xC3\xA9", "a", "a", "x\xFF"};
  for (int i = 0; i < 40000; ++i) itens.push_back("n" + std::to_string(i));
  EXPECT_EQ(lista_json({"a", "x\xFF", "\xC3\xA9"}), "[\"a\", \"\\u00e9\"]");
  Comando c = con.preparar("SELECT k FROM t WHERE k IN (SELECT value FROM json_each(?)) ORDER BY k");
  c.vincular(1, lista_json(itens));
  std::vector<std::string> achados;
  while (c.passo()) achados.push_back(c.texto(0));
  EXPECT_EQ(achados, (std::vector<std::string>{"a", "\xC3\xA9"}));
}

}  // namespace

TEST_F(BancoTest, TabelaGuardaCadaValorComoOComandoOLe) {
  Comando ins = con.preparar("INSERT INTO t(k, v) VALUES (?, ?)");
  const std::string longo(100000, 'x');
  ins.vincular_todos("int", 7).executar();
  ins.vincular_todos("real", -0.5).executar();
  ins.vincular_todos("texto", std::string("a\0b", 3)).executar();
  ins.vincular_todos("longo", longo).executar();
  ins.vincular_todos("nulo", nullptr).executar();
  con.executar("INSERT INTO t(k, v) VALUES ('blob', X'C328')");
  {
    Transacao tr(con);
    for (int i = 0; i < 3000; ++i) ins.vincular_todos("muitos", "texto numero " + std::to_string(i)).executar();
    tr.confirmar();
  }

  Comando sel = con.preparar("SELECT k, v AS valor FROM t ORDER BY rowid");
  Tabela t = Tabela::ler(sel);
  Comando de_novo = con.preparar("SELECT k, v AS valor FROM t ORDER BY rowid");
  std::vector<Json> linhas;
  while (de_novo.passo()) linhas.push_back(de_novo.linha());
  ASSERT_EQ(t.linhas(), linhas.size());
  EXPECT_EQ(t.colunas(), (std::vector<std::string>{"k", "valor"}));
  for (size_t i = 0; i < t.linhas(); ++i) EXPECT_EQ(t.linha_json(i), linhas[i]) << i;
  EXPECT_EQ(t(0, 1).tipo, Tipo::INTEIRO);
  EXPECT_EQ(t(0, 1).inteiro, 7);
  EXPECT_EQ(t(0, 1).real, 7.0);
  EXPECT_EQ(t(1, 1).tipo, Tipo::REAL);
  EXPECT_EQ(t(2, 1).bytes, std::string_view("a\0b", 3));
  EXPECT_EQ(t(3, 1).bytes, longo);
  EXPECT_TRUE(t(4, 1).nula());
  EXPECT_EQ(t(5, 1).tipo, Tipo::BLOB);
  EXPECT_EQ(t(5, 1).bytes, "\xC3\x28");
  EXPECT_EQ(t.coluna("valor"), std::optional<size_t>(1));
  EXPECT_FALSE(t.coluna("v"));
  EXPECT_TRUE(t.valor(0, std::nullopt).nula());

  // A column added after the read: its texts are the table's own, and the
  // table still reads the same after it moves.
  std::vector<Celula> novas(t.linhas());
  std::string fonte = "calculado";
  novas[0] = Celula{Tipo::TEXTO, 0, 0, fonte};
  novas[1] = Celula{Tipo::INTEIRO, 3, 3.0, {}};
  EXPECT_THROW(t.acrescentar("curta", std::vector<Celula>(2)), ErroArgumento);
  EXPECT_EQ(t.acrescentar("extra", novas), 2u);
  fonte.assign("outro!!!!");
  Tabela movida = std::move(t);
  EXPECT_EQ(movida(0, 2).bytes, "calculado");
  EXPECT_EQ(movida(1, 2).json(), Json(3));
  EXPECT_EQ(movida(3, 1).bytes, longo);
  EXPECT_EQ(movida(linhas.size() - 1, 1).bytes, "texto numero 2999");
}

// ---------------------------------------------------------------------------
// The copies in memory

namespace {

/// A table with a text key and its log, in WAL mode, written through its own
/// connection (the copy's connection never writes).
struct Copia : ::testing::Test {
  Copia() {
    escrita.modo_wal();
    escrita.executar("CREATE TABLE t (k TEXT PRIMARY KEY, v, w TEXT);");
    instalar_mudancas(escrita, "t");
  }
  apoio::PastaTemporaria pasta;
  fs::path arq = pasta / "c.db";
  Conexao escrita{arq, 5};
  Espelho::Definicao def = [] {
    Espelho::Definicao d;
    d.tabela = "t";
    d.chave = "k";
    d.ordem = {{"k", false}};
    d.espera_s = 5;
    return d;
  }();
  Espelho copia{arq, def};

  /// The file's rows in the copy's order: rowid and every column, as JSON.
  std::vector<Json> do_arquivo(const std::string& ordem = "k") {
    Conexao c(arq, 5);
    Comando s = c.preparar("SELECT rowid, * FROM t ORDER BY " + ordem);
    std::vector<Json> r;
    while (s.passo()) r.push_back(s.linha());
    return r;
  }
  /// The copy's rows the same way, and its state's number.
  std::vector<Json> da_copia(std::uint64_t* geracao = nullptr, Espelho* de = nullptr) {
    std::vector<Json> r;
    std::string aberto;
    EXPECT_TRUE((de ? *de : copia).ler([&](const Espelho::Leitura& l) {
      if (geracao) *geracao = l.geracao();
      for (const Espelho::LinhaPtr& x : l.linhas()) {
        Json o = Json::object();
        o["rowid"] = x->rowid();
        for (size_t c = 0; c < l.colunas().size(); ++c) o[l.colunas()[c]] = x->valor(c, aberto).json();
        r.push_back(std::move(o));
      }
    }));
    return r;
  }
  std::vector<std::string> chaves_desde(std::uint64_t g, Espelho* de = nullptr) {
    std::vector<std::string> r;
    (de ? *de : copia).ler([&](const Espelho::Leitura& l) {
      auto m = l.mudancas_desde(g);
      ASSERT_TRUE(m);
      for (const Espelho::Mudanca& x : *m) r.push_back(x.chave);
    });
    std::sort(r.begin(), r.end());
    return r;
  }
};

}  // namespace

TEST(BancoOrdem, ComparaComoOrderByDoSQLite) {
  const Celula nulo{}, i1{Tipo::INTEIRO, 1, 1.0, {}}, r15{Tipo::REAL, 0, 1.5, {}};
  const std::int64_t grande = (1LL << 53) + 1;
  const Celula ig{Tipo::INTEIRO, grande, static_cast<double>(grande), {}}, rg{Tipo::REAL, 0, 9007199254740992.0, {}};
  const Celula ta{Tipo::TEXTO, 0, 0, "a"}, tab{Tipo::TEXTO, 0, 0, "ab"}, tB{Tipo::TEXTO, 0, 0, "B"};
  const Celula bl{Tipo::BLOB, 0, 0, "a"};
  // Each case: a before b.
  const std::vector<std::pair<Celula, Celula>> antes = {
      {nulo, i1}, {i1, r15}, {rg, ig}, {r15, ta}, {tB, ta}, {ta, tab}, {tab, bl}, {nulo, bl}};
  for (const auto& [a, b] : antes) {
    EXPECT_LT(comparar(a, b), 0) << a.json() << " " << b.json();
    EXPECT_GT(comparar(b, a), 0) << a.json() << " " << b.json();
  }
  EXPECT_EQ(comparar(i1, Celula{Tipo::REAL, 0, 1.0, {}}), 0);
  EXPECT_EQ(comparar(nulo, nulo), 0);
  EXPECT_EQ(comparar(ta, Celula{Tipo::TEXTO, 0, 0, "a"}), 0);
}

TEST_F(Copia, SegueCadaEscritaLendoSoAsLinhasQueMudaram) {
  escrita.executar("INSERT INTO t VALUES ('b', 1, 'x'), ('a', 2.5, NULL), ('c', 'texto', 'y')");
  std::uint64_t g0 = 0, g1 = 0;
  EXPECT_EQ(da_copia(&g0), do_arquivo());
  // Nothing written: the same state.
  da_copia(&g1);
  EXPECT_EQ(g1, g0);
  const Espelho::Linha* intocada = nullptr;
  copia.ler([&](const Espelho::Leitura& l) { intocada = l.achar("c"); });

  // Each kind of write, through a connection of this process that is not
  // the copy's: seen at the next use, only its rows read again.
  const std::vector<std::pair<std::string, std::vector<std::string>>> escritas = {
      {"INSERT INTO t VALUES ('d', 4, 'z')", {"d"}},
      {"UPDATE t SET v = v + 10 WHERE k IN ('a', 'b')", {"a", "b"}},
      {"DELETE FROM t WHERE k = 'b'", {"b"}},
      {"INSERT OR REPLACE INTO t VALUES ('a', 'outro', 'w')", {"a"}},
      {"UPDATE t SET k = 'e' WHERE k = 'd'", {"d", "e"}},
      {"INSERT OR IGNORE INTO t VALUES ('a', 0, 0)", {}},
  };
  for (const auto& [sql, chaves] : escritas) {
    std::uint64_t antes = 0, depois = 0;
    da_copia(&antes);
    escrita.executar(sql);
    EXPECT_EQ(da_copia(&depois), do_arquivo()) << sql;
    EXPECT_EQ(depois != antes, !chaves.empty()) << sql;
    EXPECT_EQ(chaves_desde(antes), chaves) << sql;
  }
  copia.ler([&](const Espelho::Leitura& l) {
    EXPECT_EQ(l.achar("c"), intocada);
    EXPECT_EQ(l.achar("b"), nullptr);
    EXPECT_EQ(l.achar("e")->valor(*l.coluna("v")).inteiro, 4);
  });
}

TEST_F(Copia, SegueOQueOsGatilhosNaoVeemEChavesComQualquerByte) {
  escrita.executar("INSERT INTO t VALUES ('a', 1, 'x'), ('b', 2, 'y'), ('c', 3, 'z')");
  da_copia();
  const std::string nul = "CAST(X'6E00756C' AS TEXT)";  // "n", NUL, "ul"
  // Writes whose rows another connection takes away without a trigger of
  // their own (a row put in another's rowid), and keys a JSON list cuts
  // short: each seen as the file has it, with the keys that changed.
  const std::vector<std::pair<std::string, std::vector<std::string>>> escritas = {
      {"INSERT OR REPLACE INTO t(rowid, k, v, w) VALUES ((SELECT rowid FROM t WHERE k = 'b'), 'd', 9, 'no lugar de b')",
       {"b", "d"}},
      {"UPDATE OR REPLACE t SET rowid = (SELECT rowid FROM t WHERE k = 'a') WHERE k = 'c'", {"a", "c"}},
      {"INSERT INTO t VALUES (" + nul + ", 4, 'nul')", {std::string("n\0ul", 4)}},
      {"UPDATE t SET v = 5 WHERE k = " + nul, {std::string("n\0ul", 4)}},
      {"INSERT OR REPLACE INTO t(rowid, k, v) VALUES ((SELECT rowid FROM t WHERE k = " + nul + "), 'e', 6)",
       {"e", std::string("n\0ul", 4)}},
      // A row moved to another rowid, and one put in the moved row's old
      // place under a key the copy has elsewhere.
      {"UPDATE t SET oid = 1000 WHERE k = 'e'", {"e"}},
      {"INSERT OR REPLACE INTO t(rowid, k, v) VALUES ((SELECT rowid FROM t WHERE k = 'c'), 'e', 7)", {"c", "e"}},
      // A row given another rowid and another key at once.
      {"UPDATE t SET oid = 2000, k = 'f' WHERE k = 'e'", {"e", "f"}},
      // The rowid's other names, in any case or quoted.
      {"UPDATE t SET _rowid_ = 3000 WHERE k = 'f'", {"f"}},
      {"UPDATE t SET v = 8, \"RowId\" = 4000 WHERE k = 'f'", {"f"}},
  };
  for (const auto& [sql, chaves] : escritas) {
    std::uint64_t antes = 0;
    da_copia(&antes);
    escrita.executar(sql);
    EXPECT_EQ(da_copia(), do_arquivo()) << sql;
    std::vector<std::string> esperadas = chaves;
    std::sort(esperadas.begin(), esperadas.end());
    EXPECT_EQ(chaves_desde(antes), esperadas) << sql;
  }
  // A unique index beyond the key would let a REPLACE take rows away
  // unseen: no copy while it exists.
  escrita.executar("CREATE UNIQUE INDEX t_w ON t(w)");
  EXPECT_FALSE(copia.ler([](const Espelho::Leitura&) {}));
  escrita.executar("DROP INDEX t_w");
  EXPECT_EQ(da_copia(), do_arquivo());
}

TEST_F(Copia, LinhasRelidasSeguemOQueORegistroDeixaDeFora) {
  escrita.executar("INSERT INTO t VALUES ('a', 1, 'pendente'), ('b', 2, 'pendente'), ('c', 3, 'rodando'),"
                   " ('d', 4, 'feito')");
  const Relidas rodando{"w", "rodando", "pendente"};
  auto versao_do_esquema = [&] {
    Comando c = escrita.preparar("PRAGMA schema_version");
    EXPECT_TRUE(c.passo());
    return c.inteiro(0);
  };
  instalar_mudancas(escrita, "t", rodando);
  // Made again only when it is not as asked: a file as it should be is not
  // written, which would make every copy read it whole.
  const std::int64_t esquema = versao_do_esquema();
  instalar_mudancas(escrita, "t", rodando);
  EXPECT_EQ(versao_do_esquema(), esquema);
  Espelho::Definicao d = def;
  d.relidas = rodando;
  Espelho relida(arq, d);
  auto ultima = [&] {
    Comando c = escrita.preparar("SELECT coalesce(max(n), 0) FROM t_mudadas");
    EXPECT_TRUE(c.passo());
    return c.inteiro(0);
  };
  EXPECT_EQ(da_copia(nullptr, &relida), do_arquivo());
  struct Caso {
    std::string sql;
    std::vector<std::string> chaves;
    bool no_registro;
  };
  const std::vector<Caso> casos = {
      // In, written and out, each seen at a look: none logged.
      {"UPDATE t SET w = 'rodando' WHERE k = 'a'", {"a"}, false},
      {"UPDATE t SET v = v + 10 WHERE k = 'a'", {"a"}, false},
      {"UPDATE t SET w = 'feito' WHERE k = 'a'", {"a"}, false},
      // In and out between two looks: found among the rows that left where
      // the running ones come from.
      {"UPDATE t SET w = 'rodando' WHERE k = 'b'; UPDATE t SET w = 'feito', v = 9 WHERE k = 'b'", {"b"}, false},
      // Back to where they come from, at once or between two looks: it would
      // be there at both looks, so it is logged.
      {"INSERT INTO t VALUES ('i', 1, 'pendente'), ('j', 2, 'pendente')", {"i", "j"}, true},
      {"UPDATE t SET w = 'rodando' WHERE k = 'i'; UPDATE t SET w = 'pendente', v = 5 WHERE k = 'i'", {"i"}, true},
      {"UPDATE t SET w = 'rodando' WHERE k = 'i'", {"i"}, false},
      {"UPDATE t SET w = 'pendente', v = 6 WHERE k = 'i'", {"i"}, true},
      // A waiting row written or taken elsewhere, and a running one failed.
      {"UPDATE t SET v = 7 WHERE k = 'i'", {"i"}, true},
      {"UPDATE t SET w = 'falhou' WHERE k = 'i'", {"i"}, true},
      {"UPDATE t SET w = 'rodando' WHERE k = 'j'", {"j"}, false},
      {"UPDATE t SET w = 'falhou', v = 0 WHERE k = 'j'", {"j"}, false},
      // A running row given another key, then put over another's key (which
      // takes that row away unlogged), then moved to another rowid with
      // another key at once.
      {"UPDATE t SET k = 'e' WHERE k = 'c'", {"c", "e"}, false},
      {"UPDATE OR REPLACE t SET k = 'd' WHERE k = 'e'", {"d", "e"}, false},
      {"UPDATE t SET oid = 500, k = 'g' WHERE k = 'd'", {"d", "g"}, true},
      {"INSERT INTO t VALUES ('h', 1, 'rodando')", {"h"}, true},
      // Into the running rows from anywhere but where they come from: logged.
      {"UPDATE t SET w = 'rodando' WHERE k = 'b'", {"b"}, true},
      // A write that leaves the running rows as they were: nothing changed.
      {"UPDATE t SET w = w WHERE k IN ('b', 'g')", {}, false},
      {"DELETE FROM t WHERE k = 'h'", {"h"}, true},
  };
  for (const Caso& c : casos) {
    std::uint64_t antes = 0, depois = 0;
    da_copia(&antes, &relida);
    const std::int64_t n = ultima();
    escrita.executar(c.sql);
    EXPECT_EQ(ultima() != n, c.no_registro) << c.sql;
    EXPECT_EQ(da_copia(&depois, &relida), do_arquivo()) << c.sql;
    EXPECT_EQ(chaves_desde(antes, &relida), c.chaves) << c.sql;
    EXPECT_EQ(depois != antes, !c.chaves.empty()) << c.sql;
    // A copy that does not read the running rows again cannot trust this
    // log: it reads the file whole.
    EXPECT_EQ(da_copia(), do_arquivo()) << c.sql;
  }
  // Made again for every update.
  instalar_mudancas(escrita, "t");
  EXPECT_NE(versao_do_esquema(), esquema);
  const std::int64_t n = ultima();
  escrita.executar("UPDATE t SET v = 0 WHERE k = 'g'");
  EXPECT_NE(ultima(), n);
  EXPECT_EQ(da_copia(), do_arquivo());
  EXPECT_EQ(da_copia(nullptr, &relida), do_arquivo());
}

TEST_F(Copia, MilharesDeLinhasEntramESaemPeloRegistro) {
  // Rows come and go by the thousand through the log, in batches under the
  // limit of a read by keys: the copy's order and its lookups by key and by
  // rowid stay those of the file.
  escrita.executar(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO t(k, v, w) SELECT printf('k%05d', i), i, NULL FROM n");
  EXPECT_EQ(da_copia(), do_arquivo());
  const std::vector<std::string> lotes = {
      "DELETE FROM t WHERE v % 3 = 0",
      "UPDATE t SET v = v + 100000 WHERE v % 5 = 0",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
      "INSERT INTO t(k, v, w) SELECT printf('j%05d', i), i, 'novo' FROM n",
      "DELETE FROM t WHERE k LIKE 'k0%' AND v % 2 = 1",
      "UPDATE t SET k = 'z' || k WHERE v % 7 = 0",
  };
  for (const std::string& sql : lotes) {
    std::uint64_t antes = 0;
    da_copia(&antes);
    escrita.executar(sql);
    EXPECT_EQ(da_copia(), do_arquivo()) << sql;
    copia.ler([&](const Espelho::Leitura& l) {
      EXPECT_TRUE(l.mudancas_desde(antes)) << sql;  // followed through the log
      for (const Json& r : do_arquivo()) {
        const Espelho::Linha* x = l.achar(r["k"].get<std::string>());
        ASSERT_NE(x, nullptr) << r["k"];
        EXPECT_EQ(x->rowid(), r["rowid"].get<std::int64_t>());
      }
      EXPECT_EQ(l.achar("k00003"), nullptr);
    });
  }
}

TEST_F(Copia, LeTudoDeNovoQuandoORegistroNaoBasta) {
  escrita.executar("INSERT INTO t VALUES ('a', 1, 'x'), ('b', 2, 'y'), ('c', 3, 'z')");
  std::uint64_t g = 0;
  da_copia(&g);
  // A log that lost entries past the last look, one emptied and numbered
  // anew as far as the last look, a new column, a VACUUM that may renumber
  // the rowids, very many keys at once.
  const std::vector<std::string> casos = {
      "DELETE FROM t_mudadas; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "INSERT INTO t_mudadas(linha) SELECT 0 FROM n; UPDATE t SET v = 8 WHERE k = 'c'",
      "DELETE FROM t_mudadas; UPDATE t SET v = 7 WHERE k = 'a'; DELETE FROM t_mudadas",
      "ALTER TABLE t ADD COLUMN nova REAL; UPDATE t SET nova = 1.5 WHERE k = 'b'",
      "DELETE FROM t WHERE k = 'a'; VACUUM",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
      "INSERT INTO t(k, v) SELECT 'm' || i, i FROM n",
  };
  for (const std::string& sql : casos) {
    escrita.executar(sql);
    std::uint64_t depois = 0;
    EXPECT_EQ(da_copia(&depois), do_arquivo()) << sql;
    EXPECT_NE(depois, g) << sql;
    // What changed is no longer known in detail: a reader starts over.
    copia.ler([&](const Espelho::Leitura& l) { EXPECT_FALSE(l.mudancas_desde(g)) << sql; });
    g = depois;
  }
  // Without its log, or with a trigger of that name that logs nothing, the
  // copy still follows the file, read whole each time.
  for (const char* sem : {"DROP TRIGGER t_mudadas_upd",
                          "CREATE TRIGGER t_mudadas_upd AFTER UPDATE ON t BEGIN SELECT 1; END"}) {
    escrita.executar(sem);
    escrita.executar("UPDATE t SET w = 'sem registro' WHERE k = 'c'");
    EXPECT_EQ(da_copia(), do_arquivo()) << sem;
    escrita.executar("UPDATE t SET w = 'de novo' WHERE k = 'c'");
    EXPECT_EQ(da_copia(), do_arquivo()) << sem;
  }
}

TEST_F(Copia, RegistroPodadoEDeArquivoAntigo) {
  escrita.executar("INSERT INTO t VALUES ('a', 1, 'x'), ('b', 2, 'y')");
  // Twice the numbers kept: pruned back to the last 65536, and a copy that
  // looked before them reads whole again.
  da_copia();
  escrita.executar(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 131072) "
      "INSERT INTO t_mudadas(linha) SELECT 1 FROM n");
  escrita.executar("UPDATE t SET v = 3 WHERE k = 'b'");
  podar_mudancas(escrita, "t");
  {
    Comando c = escrita.preparar("SELECT count(*), max(n) - min(n) + 1 FROM t_mudadas");
    ASSERT_TRUE(c.passo());
    EXPECT_EQ(c.inteiro(0), 65536);
    EXPECT_EQ(c.inteiro(1), 65536);
  }
  EXPECT_EQ(da_copia(), do_arquivo());
  // Under the number kept nothing is pruned.
  podar_mudancas(escrita, "t");
  {
    Comando c = escrita.preparar("SELECT count(*) FROM t_mudadas");
    ASSERT_TRUE(c.passo());
    EXPECT_EQ(c.inteiro(0), 65536);
  }

  // An older file's log of keys, numbered through sqlite_sequence and pruned
  // by a trigger of its own, gives way to the log of rows.
  Conexao velha(pasta / "velha.db", 5);
  velha.executar(
      "CREATE TABLE t (k TEXT PRIMARY KEY, v, w TEXT);"
      "CREATE TABLE t_mudancas (n INTEGER PRIMARY KEY AUTOINCREMENT, chave);"
      "CREATE TRIGGER t_mudancas_ins AFTER INSERT ON t BEGIN INSERT INTO t_mudancas(chave) VALUES (NEW.k); END;"
      "CREATE TRIGGER t_mudancas_upd AFTER UPDATE ON t BEGIN INSERT INTO t_mudancas(chave) VALUES (OLD.k); END;"
      "CREATE TRIGGER t_mudancas_del AFTER DELETE ON t BEGIN INSERT INTO t_mudancas(chave) VALUES (OLD.k); END;"
      "CREATE TRIGGER t_mudancas_poda AFTER INSERT ON t_mudancas WHEN NEW.n % 1024 = 0 BEGIN "
      "DELETE FROM t_mudancas WHERE n <= NEW.n - 65536; END;"
      "INSERT INTO t VALUES ('a', 1, 'x');");
  instalar_mudancas(velha, "t");
  std::vector<std::string> objetos;
  {
    Comando c = velha.preparar("SELECT name FROM sqlite_master WHERE name LIKE 't%' ORDER BY name");
    while (c.passo()) objetos.push_back(c.texto(0));
  }
  EXPECT_EQ(objetos, (std::vector<std::string>{"t", "t_mudadas", "t_mudadas_del", "t_mudadas_ins", "t_mudadas_mov",
                                               "t_mudadas_upd"}));
  Espelho da_velha(pasta / "velha.db", def);
  auto chaves = [&] {
    std::vector<std::string> r;
    EXPECT_TRUE(da_velha.ler([&](const Espelho::Leitura& l) {
      for (const auto& x : l.linhas()) r.emplace_back(x->chave());
    }));
    return r;
  };
  EXPECT_EQ(chaves(), std::vector<std::string>{"a"});
  velha.executar("INSERT INTO t VALUES ('b', 2, 'y')");
  EXPECT_EQ(chaves(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Copia, RegistroSoDeTabelaCujaLinhaNenhumaColunaNomeia) {
  // A row moved through a column that names its rowid would leave no line.
  const std::vector<std::pair<std::string, bool>> tabelas = {
      {"CREATE TABLE x (n INTEGER PRIMARY KEY, v)", false},
      {"CREATE TABLE x (k TEXT PRIMARY KEY, oid)", false},
      {"CREATE TABLE x (k TEXT PRIMARY KEY, \"ROWID\" TEXT)", false},
      {"CREATE TABLE x (a INTEGER, b INTEGER, PRIMARY KEY (a, b))", true},
      {"CREATE TABLE x (n INT PRIMARY KEY, v)", true},
  };
  for (const auto& [sql, aceita] : tabelas) {
    escrita.executar("DROP TABLE IF EXISTS x");
    escrita.executar(sql);
    if (aceita)
      EXPECT_NO_THROW(instalar_mudancas(escrita, "x")) << sql;
    else
      EXPECT_THROW(instalar_mudancas(escrita, "x"), ErroArgumento) << sql;
  }
}

TEST_F(Copia, SoServeComChavesDeTextoEArquivoPresente) {
  escrita.executar("INSERT INTO t VALUES ('a', 1, NULL)");
  EXPECT_EQ(da_copia(), do_arquivo());
  bool rodou = false;
  // A key SQLite lets be NULL, or a BLOB: no copy; the caller reads itself.
  for (const char* ruim : {"INSERT INTO t VALUES (NULL, 2, NULL)", "INSERT INTO t VALUES (X'00', 3, NULL)"}) {
    escrita.executar(ruim);
    EXPECT_FALSE(copia.ler([&](const Espelho::Leitura&) { rodou = true; })) << ruim;
    escrita.executar("DELETE FROM t WHERE typeof(k) <> 'text'");
    EXPECT_EQ(da_copia(), do_arquivo()) << ruim;
  }
  EXPECT_FALSE(rodou);

#ifndef _WIN32  // Windows never lets a file that a connection holds open be deleted or replaced
  // The file replaced by another one: the new file's rows; gone: no copy.
  escrita = Conexao(pasta / "outro.db", 5);
  fs::remove(arq);
  fs::remove(fs::path(arq.string() + "-wal"));
  fs::remove(fs::path(arq.string() + "-shm"));
  EXPECT_FALSE(copia.ler([&](const Espelho::Leitura&) { rodou = true; }));
  {
    Conexao nova(arq, 5);
    nova.modo_wal();
    nova.executar("CREATE TABLE t (k TEXT PRIMARY KEY, v, w TEXT);");
    instalar_mudancas(nova, "t");
    nova.executar("INSERT INTO t VALUES ('z', 26, 'nova')");
  }
  EXPECT_EQ(da_copia(), do_arquivo());
  EXPECT_EQ(da_copia().size(), 1u);
  // Replaced in one step by another file while the copy holds it open.
  {
    Conexao outra(pasta / "troca.db", 5);
    outra.executar("CREATE TABLE t (k TEXT PRIMARY KEY, v, w TEXT);");
    instalar_mudancas(outra, "t");
    outra.executar("INSERT INTO t VALUES ('x', 1, 'trocado'), ('y', 2, 'trocado')");
  }
  fs::rename(pasta / "troca.db", arq);
  EXPECT_EQ(da_copia(), do_arquivo());
  EXPECT_EQ(da_copia().size(), 2u);
#endif
}

TEST_F(Copia, OrdemDecrescenteComoAdoArquivo) {
  Espelho::Definicao d = def;
  d.ordem = {{"w", true}, {"k", false}};
  escrita.executar(
      "INSERT INTO t VALUES ('a', 1, '2024-01-02'), ('b', 2, NULL), ('c', 3, '2024-01-02'), ('d', 4, '2025'),"
      " ('e', 5, X'41'), ('f', 6, '')");
  Espelho por_data(arq, d);
  auto ler = [&] {
    std::vector<std::string> r;
    EXPECT_TRUE(por_data.ler([&](const Espelho::Leitura& l) {
      for (const auto& x : l.linhas()) r.emplace_back(x->chave());
    }));
    return r;
  };
  auto do_sql = [&] {
    std::vector<std::string> r;
    for (const Json& l : do_arquivo("w DESC, k")) r.push_back(l["k"].get<std::string>());
    return r;
  };
  EXPECT_EQ(ler(), do_sql());
  escrita.executar("UPDATE t SET w = '2026' WHERE k = 'b'; INSERT INTO t VALUES ('g', 7, '2024-01-02')");
  EXPECT_EQ(ler(), do_sql());
}

TEST_F(Copia, MemoFeitoUmaVezPorEstado) {
  escrita.executar("INSERT INTO t VALUES ('a', 1, NULL)");
  const size_t espaco = Espelho::novo_espaco();
  int feitos = 0;
  std::uint64_t anterior = 0;
  auto soma = [&] {
    std::int64_t r = 0;
    copia.ler([&](const Espelho::Leitura& l) {
      auto m = l.memo(espaco, [&](const void* antes, std::uint64_t g) -> std::shared_ptr<const void> {
        ++feitos;
        EXPECT_EQ(antes != nullptr, anterior != 0);
        if (antes) {
          EXPECT_EQ(g, anterior);
        }
        std::int64_t s = 0;
        for (const auto& x : l.linhas()) s += x->valor(*l.coluna("v")).inteiro;
        anterior = l.geracao();
        return std::make_shared<const std::int64_t>(s);
      });
      r = *static_cast<const std::int64_t*>(m.get());
    });
    return r;
  };
  EXPECT_EQ(soma(), 1);
  EXPECT_EQ(soma(), 1);
  EXPECT_EQ(feitos, 1);
  escrita.executar("INSERT INTO t VALUES ('b', 2, NULL)");
  EXPECT_EQ(soma(), 3);
  EXPECT_EQ(feitos, 2);
}

TEST_F(Copia, CadaUsoVeUmEstadoInteiroDoArquivo) {
  // A writer moves amounts between rows and adds rows two at a time, each
  // change one transaction; every use of the copy must see a whole state:
  // the same total, an even number of rows, never fewer than before.
  Comando ins = escrita.preparar("INSERT INTO t VALUES (?, ?, NULL)");
  for (int i = 0; i < 50; ++i) ins.vincular_todos("r" + std::to_string(i), 100).executar();
  std::atomic<bool> parar{false};
  std::thread escritor([&] {
    Conexao c(arq, 5);
    int n = 0;
    while (!parar) {
      c.executar("BEGIN IMMEDIATE");
      const std::string de = "r" + std::to_string(n % 50), para = "r" + std::to_string((n * 7 + 3) % 50);
      c.executar("UPDATE t SET v = v - 3 WHERE k = '" + de + "'");
      c.executar("UPDATE t SET v = v + 3 WHERE k = '" + para + "'");
      if (n % 5 == 0)
        c.executar("INSERT INTO t VALUES ('p" + std::to_string(n) + "a', 0, NULL), ('p" + std::to_string(n) +
                   "b', 0, NULL)");
      c.executar("COMMIT");
      ++n;
    }
  });
  size_t linhas = 0;
  for (int k = 0; k < 300; ++k) {
    copia.ler([&](const Espelho::Leitura& l) {
      std::int64_t total = 0;
      for (const auto& x : l.linhas()) total += x->valor(*l.coluna("v")).inteiro;
      EXPECT_EQ(total, 5000);
      EXPECT_EQ(l.linhas().size() % 2, 0u);
      EXPECT_GE(l.linhas().size(), linhas);
      linhas = l.linhas().size();
    });
  }
  parar = true;
  escritor.join();
  EXPECT_EQ(da_copia(), do_arquivo());
}

TEST_F(Copia, TextosGuardadosComprimidosVoltamByteAByte) {
  // The stored tests of a queue: long texts that differ in a few places.
  auto teste = [](int i, const std::string& robo) {
    return "{\"robo\": \"Experts\\\\" + robo + ".ex5\", \"simbolo\": \"EURUSD\", \"periodo\": \"H1\", "
           "\"inicio\": \"2021.01.01\", \"fim\": \"2023.12.31\", \"modelo\": 1, \"deposito\": 10000, "
           "\"rotulo\": \"t" + std::to_string(i) + "\", \"parametros\": {\"Lots\": 0.1, \"Periodo\": " +
           std::to_string(10 + i) + "}}";
  };
  std::string aleatorio;  // nothing like the first text: kept as it is
  for (int i = 0; i < 300; ++i) aleatorio.push_back(static_cast<char>('!' + (i * 7919) % 90));
  std::string longo;  // far longer than the text it is written against
  for (int i = 0; i < 400; ++i) longo += teste(i, "Longo");
  const std::string com_bytes = teste(7, std::string("R\0b\xC3\xA9\xFF", 6));  // a NUL and bytes no UTF-8 reads
  Comando ins = escrita.preparar("INSERT INTO t VALUES (?, ?, ?)");
  ins.vincular_todos("a", teste(1, "RoboA"), "curto").executar();
  ins.vincular_todos("b", teste(2, "RoboB"), "C:/relatorios/bateria/b.htm, e mais um pouco").executar();
  ins.vincular_todos("c", aleatorio, "").executar();
  ins.vincular_todos("d", longo, "C:/relatorios/bateria/d.htm, e mais um pouco").executar();
  ins.vincular_todos("e", com_bytes, 42).executar();
  escrita.executar("INSERT INTO t VALUES ('f', NULL, CAST(zeroblob(40) AS BLOB)), ('g', 2.5, NULL)");

  Espelho::Definicao d = def;
  d.comprimidas = {"k", "v", "w"};  // the key is never packed: the copy finds rows by it
  Espelho comprimida(arq, d);
  EXPECT_EQ(da_copia(nullptr, &comprimida), do_arquivo());
  // Which texts were packed: those have no bytes of their own in the row.
  auto comprimidas = [&](Espelho& e) {
    std::vector<std::string> r;
    e.ler([&](const Espelho::Leitura& l) {
      for (const Espelho::LinhaPtr& x : l.linhas())
        for (size_t c = 0; c < l.colunas().size(); ++c) try {
            (void)x->valor(c);
          } catch (const ErroArgumento&) {
            r.push_back(std::string(x->chave()) + "." + l.colunas()[c]);
          }
    });
    return r;
  };
  // The first long text of a column is the one the others are written
  // against, packed too; a text no shorter packed, or short, stays as it is.
  EXPECT_EQ(comprimidas(comprimida), (std::vector<std::string>{"a.v", "b.v", "b.w", "d.v", "d.w", "e.v"}));
  // A plain table of the rows holds the texts themselves.
  comprimida.ler([&](const Espelho::Leitura& l) {
    std::vector<const Espelho::Linha*> linhas;
    for (const Espelho::LinhaPtr& x : l.linhas()) linhas.push_back(x.get());
    const Tabela t = l.tabela({"k", "v"}, linhas);
    EXPECT_EQ(t(3, 1).bytes, longo);
    EXPECT_EQ(t(4, 1).bytes, com_bytes);
  });

  // Rows read again after a write are packed against the same first text.
  std::uint64_t antes = 0;
  da_copia(&antes, &comprimida);
  escrita.executar("UPDATE t SET v = replace(v, 'RoboB', 'RoboZ') WHERE k = 'b'");
  ins.vincular_todos("h", teste(8, "RoboH"), nullptr).executar();
  std::uint64_t depois = 0;
  EXPECT_EQ(da_copia(&depois, &comprimida), do_arquivo());
  EXPECT_NE(depois, antes);
  EXPECT_EQ(comprimidas(comprimida),
            (std::vector<std::string>{"a.v", "b.v", "b.w", "d.v", "d.w", "e.v", "h.v"}));
  // The copy that keeps them as they are gives the same rows.
  EXPECT_EQ(da_copia(), do_arquivo());
  EXPECT_TRUE(comprimidas(copia).empty());
}
