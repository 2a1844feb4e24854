/*
 * Runs the SQLite wrapper against a real database file in a temporary folder, fresh for each test.
 * Statements are prepared on the fixture's connection, bound, run and read back. The expectations
 * fix how values are converted on the way in and out, which errors come out, when a transaction is
 * undone, and that a table read whole agrees with reading row by row.
 */
#include "quorvex/nucleo/banco.hpp"

#include <sqlite3.h>

#include <limits>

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
    // v has no declared type, so SQLite applies no conversion to it and a value keeps the storage
    // class it was bound with.
    con.executar("CREATE TABLE t (k TEXT, v);");
  }
  std::int64_t contar() {
    Comando c = con.preparar("SELECT COUNT(*) FROM t");
    c.passo();
    return c.inteiro(0);
  }
  // Declared before con: the path is needed to open the connection, and the connection is closed
  // before the folder goes.
  apoio::PastaTemporaria pasta;
  Conexao con;
};

TEST_F(BancoTest, ValoresVoltamComoForamGuardados) {
  Comando ins = con.preparar("INSERT INTO t(k, v) VALUES (?, ?)");
  // The explicit length keeps the zero byte; built from the bare literal, the string would end
  // after "a".
  const std::string com_nulo("a\0b", 3);
  ins.vincular_todos("int", 7).executar();
  ins.vincular_todos("long long", std::numeric_limits<long long>::min()).executar();
  ins.vincular_todos("real", 0.1).executar();
  ins.vincular_todos("texto", com_nulo).executar();
  ins.vincular_todos("nulo", nullptr).executar();
  ins.vincular_todos("ausente", std::optional<std::string>()).executar();
  EXPECT_EQ(ins.vincular(1, "json").vincular_json(2, Json(true)).executar(), 1);
  // The largest unsigned value, 18446744073709551615, is beyond SQLite's signed 64-bit integers,
  // so it is stored as a real and loses its last digits.
  ins.vincular(1, "json_grande").vincular_json(2, Json(std::numeric_limits<std::uint64_t>::max())).executar();
  ins.vincular(1, "json_real").vincular_json(2, Json(2.0)).executar();
  // Lists and objects are refused at binding, before any execution, so the nine rows above are all
  // the SELECT finds.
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
  // Columns go by the name the result gives them: the alias hides v.
  EXPECT_THROW(sel.indice("v"), ErroChave);
}

TEST_F(BancoTest, ErrosDoSQLite) {
  // A Comando holds exactly one statement, so both a second one and blank text are refused.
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
    // This is an extended code (19 + 5 * 256 = 1299), more precise than plain SQLITE_CONSTRAINT.
    EXPECT_EQ(e.codigo(), SQLITE_CONSTRAINT_NOTNULL);
  }
  try {
    Conexao c(pasta / "nao" / "existe.db", 1);
    FAIL();
  } catch (const ErroBanco& e) {
    // The low byte of an SQLite code is the primary result; masking accepts any extended variant
    // of it.
    EXPECT_EQ(e.codigo() & 0xFF, SQLITE_CANTOPEN);
  }
}

TEST_F(BancoTest, TransacaoConfirmaOuDesfaz) {
  EXPECT_EQ(con.modo_wal(), "wal");
  {
    // Leaving the scope without confirmar() rolls back, so the row is gone afterwards. The next
    // block shows the same when an exception unwinds it.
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
  // The short limit of 0.05, against 5 on the fixture's connection, keeps the wait for the lock
  // brief.
  Conexao outra(con.caminho(), 0.05);
  // The write lock is taken on construction and not at the first write, which is why the second
  // Transacao fails in its constructor.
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
  // The list has a repeated item, which IN ignores, and one that is not valid UTF-8, which
  // lista_json leaves out.
  std::vector<std::string> itens = {"\xC3\xA9", "a", "a", "x\xFF"};
  // Bound one by one, 40000 items would pass SQLite's default limit of 32766 parameters; as JSON
  // text they take one.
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
  // C3 28 is not valid UTF-8, so the bytes must come back untouched as a blob.
  con.executar("INSERT INTO t(k, v) VALUES ('blob', X'C328')");
  {
    // One transaction around the 3000 inserts spares a commit for each row.
    Transacao tr(con);
    for (int i = 0; i < 3000; ++i) ins.vincular_todos("muitos", "texto numero " + std::to_string(i)).executar();
    tr.confirmar();
  }

  Comando sel = con.preparar("SELECT k, v AS valor FROM t ORDER BY rowid");
  Tabela t = Tabela::ler(sel);
  // A second statement reads the same rows one at a time, as the reference for the table.
  Comando de_novo = con.preparar("SELECT k, v AS valor FROM t ORDER BY rowid");
  std::vector<Json> linhas;
  while (de_novo.passo()) linhas.push_back(de_novo.linha());
  ASSERT_EQ(t.linhas(), linhas.size());
  EXPECT_EQ(t.colunas(), (std::vector<std::string>{"k", "valor"}));
  for (size_t i = 0; i < t.linhas(); ++i) EXPECT_EQ(t.linha_json(i), linhas[i]) << i;
  EXPECT_EQ(t(0, 1).tipo, Tipo::INTEIRO);
  EXPECT_EQ(t(0, 1).inteiro, 7);
  // An integer cell fills its real field as well, so numeric code can read either.
  EXPECT_EQ(t(0, 1).real, 7.0);
  EXPECT_EQ(t(1, 1).tipo, Tipo::REAL);
  EXPECT_EQ(t(2, 1).bytes, std::string_view("a\0b", 3));
  EXPECT_EQ(t(3, 1).bytes, longo);
  EXPECT_TRUE(t(4, 1).nula());
  EXPECT_EQ(t(5, 1).tipo, Tipo::BLOB);
  EXPECT_EQ(t(5, 1).bytes, "\xC3\x28");
  EXPECT_EQ(t.coluna("valor"), std::optional<size_t>(1));
  EXPECT_FALSE(t.coluna("v"));
  // A missing column, given as nullopt, reads as a null cell, so the result of coluna() can be
  // passed straight on.
  EXPECT_TRUE(t.valor(0, std::nullopt).nula());

  // A column added after the read: its texts are the table's own, and the
  // table still reads the same after it moves.
  std::vector<Celula> novas(t.linhas());
  std::string fonte = "calculado";
  novas[0] = Celula{Tipo::TEXTO, 0, 0, fonte};
  novas[1] = Celula{Tipo::INTEIRO, 3, 3.0, {}};
  // A new column must have one cell per row: 2 cells against 3006 rows are refused.
  EXPECT_THROW(t.acrescentar("curta", std::vector<Celula>(2)), ErroArgumento);
  EXPECT_EQ(t.acrescentar("extra", novas), 2u);
  // Same length as "calculado", so the characters are overwritten in place; a table that had kept
  // a view of them would now read "outro!!!!".
  fonte.assign("outro!!!!");
  Tabela movida = std::move(t);
  EXPECT_EQ(movida(0, 2).bytes, "calculado");
  EXPECT_EQ(movida(1, 2).json(), Json(3));
  EXPECT_EQ(movida(3, 1).bytes, longo);
  EXPECT_EQ(movida(linhas.size() - 1, 1).bytes, "texto numero 2999");
}
