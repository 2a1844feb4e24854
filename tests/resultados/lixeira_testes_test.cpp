// The test trash: delete, list, restore and empty, with the queue and the
// results library on real files.
#include "quorvex/resultados/lixeira_testes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/testes/fila.hpp"
#include "quorvex/testes/teste.hpp"

namespace fs = std::filesystem;
using namespace quorvex;
namespace lx = quorvex::lixeira_testes;
using ::testing::ElementsAre;

namespace {

// A fixed clock and a move that can be made to fail at the n-th call.
struct SistemaTeste : plataforma::SistemaNativo {
  // Item folder names and the manifest's date come from this clock, so the tests can compute them
  // with formatar_hora_local(sis.t) and step the time by hand.
  double t = 1718000000.0;
  int falhar_no = -1;  // 0-based index of the move that fails; -1 never
  // Counts every attempted move, the failing one and the moves back included; it runs on until a
  // test sets it to 0.
  int movimentos = 0;
  double agora() override { return t; }
  void mover(const fs::path& de, const fs::path& para) override {
    // The old value is compared and the counter grows even when the call throws. With falhar_no =
    // 1, call 0 moves, call 1 throws and leaves movimentos at 2, so the later calls that undo the
    // work go through.
    if (movimentos++ == falhar_no) throw ErroSO("disco cheio ao mover " + de.string(), ENOSPC);
    plataforma::SistemaNativo::mover(de, para);
  }
};

// Only robo and rotulo vary, and the same pair gives the same id. Tests use that to queue "the
// same test again", and use different labels to get distinct tests.
TesteMT5 teste_de(const std::string& robo, const std::string& rotulo) {
  CamposTeste c;
  c.robo = "Experts\\" + robo + ".ex5";
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2020.01.01";
  c.fim = "2023.12.31";
  c.rotulo = rotulo;
  return TesteMT5(c);
}

// Takes the vector by value and sorts that copy, so the caller's rows keep their order and a
// comparison before and after a restore does not depend on the order in which the database returns
// rows.
std::vector<Json> por_id(std::vector<Json> v, const char* chave) {
  std::sort(v.begin(), v.end(), [&](const Json& a, const Json& b) { return a[chave] < b[chave]; });
  return v;
}

// Gives each test its own folder tree, queue and library. The order of the fields matters: raiz
// reads d, the other paths read raiz, and fila and bib come last so that they are destroyed before
// the temporary folder that holds their databases.
struct Lixeira : ::testing::Test {
  SistemaTeste sis;
  apoio::PastaTemporaria d;
  fs::path raiz = d.caminho();
  fs::path resultados = raiz / "dados/relatorios";
  fs::path raiz_lixeira = raiz / "dados/lixeira_testes";
  // The folders that restaurar may put files back into. A manifest entry whose original lies
  // elsewhere is not moved, so a test that adds a new kind of source must list its folder here.
  std::vector<fs::path> origens = {resultados, raiz / "dados/walkforward", raiz / "dados/etapas"};
  std::unique_ptr<Fila> fila;
  std::unique_ptr<Biblioteca> bib;

  void SetUp() override {
    // Installed before the queue and the library are opened, so whatever they ask of the system
    // already goes through sis.
    plataforma::usar_sistema(&sis);
    fila = std::make_unique<Fila>(raiz / "dados/fila.db", 2, 5.0);
    bib = std::make_unique<Biblioteca>(raiz / "dados/biblioteca.db");
  }
  void TearDown() override {
    // The queue is closed while sis is still installed. After that the global pointer is dropped,
    // because sis is a member of the fixture and dies with it.
    fila.reset();
    plataforma::usar_sistema(nullptr);
  }

  // The file name is the test id, which is why stored copies are later expected as an index, an
  // underscore and that id, such as 0_<id>.htm.
  fs::path relatorio(const std::string& bateria, const std::string& id) { return resultados / bateria / (id + ".htm"); }

  // A finished test: queued, reserved and done with its report on disk, and
  // (when asked) its library row naming the same report.
  std::string feito(const std::string& bateria, const std::string& robo, const std::string& rotulo,
                    bool na_biblioteca = true) {
    TesteMT5 t = teste_de(robo, rotulo);
    fila->adicionar(bateria, {t});
    // Needs a queue with no other waiting test, since reservar could hand out that one instead.
    // Tests that mix both kinds call feito first and pendente afterwards.
    auto r = fila->reservar("T1");
    EXPECT_TRUE(r && r->id == t.id());
    fs::path rel = relatorio(bateria, t.id());
    apoio::escrever(rel, "relatorio de " + t.id());
    fila->concluir(*r, rel.string());
    // Without this row the test exists only in the queue, and its manifest entry carries null
    // under "biblioteca".
    if (na_biblioteca)
      bib->guardar({Json::object({{"teste", t.id()},
                                  {"bateria", bateria},
                                  {"robo", t.robo},
                                  {"relatorio", rel.string()},
                                  {"lucro", 12.5},
                                  {"trades", 250}})});
    return t.id();
  }

  // Leaves the test waiting: never reserved and with no report. apagar must not take such a test
  // and counts it under em_andamento.
  std::string pendente(const std::string& bateria, const std::string& robo, const std::string& rotulo) {
    TesteMT5 t = teste_de(robo, rotulo);
    fila->adicionar(bateria, {t});
    return t.id();
  }

  Json manifesto(const std::string& pasta) { return ler_json_arquivo(raiz_lixeira / pasta / lx::MANIFESTO); }
};

}  // namespace

// Compares whole snapshots taken before the delete with the state after the restore, so a lost
// column, row or file shows up even if no single check names it.
TEST_F(Lixeira, IdaEVoltaDeUmaBateriaInteira) {
  auto a = feito("B", "R1", "a");
  auto b = feito("B", "R2", "b");
  auto c = feito("B", "R2", "c", false);  // finished, never tallied
  // A test of another batch, never passed to apagar. It is in both snapshots to show that neither
  // operation touches its neighbours.
  auto outro = feito("C", "R9", "z");
  // No queue or library row names this image, so apagar has no reason to move it; only the files
  // named by rows and the given plans travel.
  apoio::escrever(resultados / "B" / (a + ".png"), "imagem");
  fs::path wf = raiz / "dados/walkforward/B.json", et = raiz / "dados/etapas/B.json";
  apoio::escrever(wf, "{\"plano\": 1}");
  apoio::escrever(et, "{\"etapas\": 2}");

  std::vector<std::string> ids = {a, b, c};
  const auto fila_antes = por_id(fila->testes(), "id");
  // Three rows come back for four ids, since c was never stored in the library.
  const auto bib_antes = por_id(bib->linhas({a, b, c, outro}), "teste");
  std::map<fs::path, std::string> arquivos_antes;
  // Database files and their side files (names with ".db-") are left out: their bytes change with
  // every write, and their content is compared through the rows instead.
  for (const auto& e : fs::recursive_directory_iterator(raiz / "dados"))
    if (e.is_regular_file() && e.path().extension() != ".db" && e.path().string().find(".db-") == std::string::npos)
      arquivos_antes[e.path()] = apoio::ler(e.path());

  // The third plan does not exist. It is passed over without an error, which is why planos is 2
  // below and not 3.
  Json r = lx::apagar(*fila, *bib, Json(ids), raiz_lixeira, {wf, et, raiz / "dados/etapas/nao_existe.json"});
  EXPECT_EQ(escrever_json(r), "{\"apagados\": 3, \"em_andamento\": 0, \"nao_achados\": 0, \"planos\": 2, \"pasta\": \"" +
                                  plataforma::formatar_hora_local(sis.t, "%Y%m%d_%H%M%S") + "\"}");
  const std::string pasta = r["pasta"];

  // Reports and plans moved; the image beside a report stays; rows gone.
  EXPECT_FALSE(fs::exists(relatorio("B", a)));
  EXPECT_FALSE(fs::exists(wf));
  EXPECT_TRUE(fs::exists(resultados / "B" / (a + ".png")));
  EXPECT_TRUE(fs::exists(relatorio("C", outro)));
  EXPECT_EQ(fila->linhas(ids).size(), 0u);
  EXPECT_EQ(bib->linhas(ids).size(), 0u);
  EXPECT_EQ(fila->linhas({outro}).size(), 1u);

  Json m = manifesto(pasta);
  EXPECT_EQ(m["quando"], plataforma::formatar_hora_local(sis.t, "%Y-%m-%d %H:%M:%S"));
  ASSERT_EQ(m["testes"].size(), 3u);
  // Manifest entries follow the order of the ids given, so index 0 is a, 1 is b and 2 is c; the
  // same index starts the names of the stored files.
  EXPECT_EQ(m["testes"][0]["teste"], a);
  EXPECT_EQ(m["testes"][0]["arquivos"],
            Json::array({{{"original", relatorio("B", a).string()}, {"guardado", "relatorios/0_" + a + ".htm"}}}));
  EXPECT_EQ(m["testes"][2]["arquivos"][0]["guardado"], "relatorios/2_" + c + ".htm");
  EXPECT_TRUE(m["testes"][2]["biblioteca"].is_null());
  // The queue's spec is stored as the text found in the row, not as a parsed object, so restoring
  // can put back exactly the same characters.
  EXPECT_EQ(m["testes"][1]["fila"]["spec"].type(), Json::value_t::string);
  // Both plans are called B.json but come from different folders. The position in the list of
  // plans keeps them apart: planos/0_B.json and planos/1_B.json.
  EXPECT_EQ(m["planos"][1], Json::object({{"original", et.string()}, {"guardado", "planos/1_B.json"}}));
  EXPECT_EQ(apoio::ler(raiz_lixeira / pasta / "planos/0_B.json"), "{\"plano\": 1}");
  // One space per level, ": " after keys, nothing escaped that need not be.
  EXPECT_EQ(apoio::ler(raiz_lixeira / pasta / lx::MANIFESTO).rfind("{\n \"quando\": \"", 0), 0u);

  auto lista = lx::listar(raiz_lixeira);
  ASSERT_EQ(lista.size(), 1u);
  // Batches and robots are listed without repeats: three tests give one batch and two robots,
  // because b and c both ran R2.
  EXPECT_EQ(escrever_json(lista[0]),
            "{\"pasta\": \"" + pasta + "\", \"quando\": \"" + m["quando"].get<std::string>() +
                "\", \"testes\": 3, \"baterias\": [\"B\"], \"robos\": [\"Experts\\\\R1.ex5\", \"Experts\\\\R2.ex5\"], "
                "\"mais_robos\": 0}");

  fs::remove_all(raiz / "dados/walkforward");  // a former folder gone: made again
  sis.t += 3600;  // restoring later changes no stored value
  Json v = lx::restaurar(*fila, *bib, raiz_lixeira, pasta, origens);
  // Three queue rows but two library rows return, matching the null library entry of c.
  EXPECT_EQ(escrever_json(v), "{\"testes\": 3, \"fila\": 3, \"biblioteca\": 2, \"arquivos_que_ja_existiam\": 0}");
  EXPECT_EQ(por_id(fila->testes(), "id"), fila_antes);
  EXPECT_EQ(por_id(bib->linhas({a, b, c, outro}), "teste"), bib_antes);
  for (const auto& [p, conteudo] : arquivos_antes) EXPECT_EQ(apoio::ler(p), conteudo) << p;
  // With every file back in its place nothing is left to keep, so the whole item folder goes,
  // manifest included.
  EXPECT_FALSE(fs::exists(raiz_lixeira / pasta));
  EXPECT_TRUE(lx::listar(raiz_lixeira).empty());
}

// Four files have to move, at indexes 0 to 3. Failing at 1, 2 and 3 means that at least one move
// has already succeeded each time, so there is always something to undo.
TEST_F(Lixeira, MovimentoQueFalhaNoMeioDesfazTudo) {
  // Test 0 has two report files (the library names another copy), test 1 one,
  // and a plan: a failure at each move leaves everything as it was.
  for (int falha : {1, 2, 3}) {
    SCOPED_TRACE(falha);
    // Each round has its own folder, queue and library, so what one failure leaves behind cannot
    // hide or cause a problem in the next.
    apoio::PastaTemporaria outra;
    Fila f(outra / "dados/fila.db", 2, 5.0);
    Biblioteca bi(outra / "dados/biblioteca.db");
    std::vector<std::string> ids;
    for (const char* rot : {"a", "b"}) {
      TesteMT5 t = teste_de("R", rot);
      f.adicionar("B", {t});
      auto r = f.reservar("T1");
      fs::path rel = outra / "dados/relatorios/B" / (t.id() + ".htm");
      apoio::escrever(rel, "rel " + t.id());
      f.concluir(*r, rel.string());
      fs::path rel2 = outra / "dados/relatorios/copia" / (t.id() + ".htm");
      // ids is still empty only in the first pass, so only the first test gets a second report.
      // The push_back must stay at the end of the loop, or both conditions on ids.empty() would
      // change their answer.
      if (ids.empty()) apoio::escrever(rel2, "copia");
      bi.guardar({Json::object({{"teste", t.id()}, {"relatorio", (ids.empty() ? rel2 : rel).string()}})});
      ids.push_back(t.id());
    }
    fs::path plano = outra / "dados/etapas/B.json";
    apoio::escrever(plano, "{}");
    auto fila_antes = por_id(f.testes(), "id");
    auto bib_antes = por_id(bi.linhas(ids), "teste");
    std::map<fs::path, std::string> antes;
    for (const auto& e : fs::recursive_directory_iterator(outra.caminho()))
      if (e.is_regular_file() && e.path().string().find(".db") == std::string::npos)
        antes[e.path()] = apoio::ler(e.path());
    // Two reports of the first test, one of the second and the plan. The failure indexes of the
    // loop rest on this number, so a change in the setup must stop here first.
    ASSERT_EQ(antes.size(), 4u);

    // The index that fails is counted from here; moves made in an earlier round would otherwise
    // shift it or pass it by.
    sis.movimentos = 0;
    sis.falhar_no = falha;
    // The system's error must reach the caller with its own type, after the undo and not in place
    // of it.
    EXPECT_THROW(lx::apagar(f, bi, Json(ids), outra / "dados/lixeira_testes", {plano}), ErroSO);
    sis.falhar_no = -1;
    // For falha = 2, calls 0 and 1 succeed and call 2 throws, which makes 3 calls; then the two
    // moved files go back, 5 in all.
    EXPECT_EQ(sis.movimentos, falha + 1 + falha);  // the moves before the failure, then as many back
    for (const auto& [p, conteudo] : antes) EXPECT_EQ(apoio::ler(p), conteudo) << p;
    // The trash folder itself may remain, but no item folder, not even an empty one.
    EXPECT_TRUE(fs::is_empty(outra / "dados/lixeira_testes"));
    EXPECT_EQ(por_id(f.testes(), "id"), fila_antes);
    EXPECT_EQ(por_id(bi.linhas(ids), "teste"), bib_antes);
  }
}

// Each refusal must happen before anything is written, which the checks after the loop confirm on
// the disk and in the queue.
TEST_F(Lixeira, Recusas) {
  auto a = feito("B", "R", "a");
  auto p1 = pendente("B", "R", "p1");
  auto p2 = pendente("B", "R", "p2");
  struct Caso {
    Json ids;
    const char* frase;
  };
  // One bad entry refuses the whole list, even beside the valid id a. An empty list is refused
  // because the only plan passed does not exist; with a real plan it would be accepted. Lists of
  // only waiting or only unknown tests each have their own sentence.
  for (const Caso& c : {Caso{Json("texto"), lx::MARQUE_UM}, Caso{Json::array({a, ""}), lx::MARQUE_UM},
                        Caso{Json::array({a, 5}), lx::MARQUE_UM}, Caso{Json::array(), lx::MARQUE_UM},
                        Caso{Json::array({p1, p2}), lx::AINDA_NA_FILA},
                        Caso{Json::array({"nao_existe", "outro"}), lx::NAO_EXISTEM}}) {
    SCOPED_TRACE(escrever_json(c.ids));
    try {
      lx::apagar(*fila, *bib, c.ids, raiz_lixeira, {raiz / "dados/etapas/sem.json"});
      // Reached only when apagar returned normally. Without it a case that is wrongly accepted
      // would pass in silence.
      ADD_FAILURE() << "nao recusou";
    } catch (const ErroLixeira& e) {
      EXPECT_STREQ(e.what(), c.frase);
    }
  }
  // A refused call does not even create the trash folder.
  EXPECT_FALSE(fs::exists(raiz_lixeira));
  EXPECT_EQ(fila->linhas({a}).size(), 1u);
  EXPECT_TRUE(fs::exists(relatorio("B", a)));
}

TEST_F(Lixeira, ContagensDeIdsMisturados) {
  auto a = feito("B", "R", "a");
  auto b = feito("B", "R", "b");
  auto p = pendente("B", "R", "p");
  // Five entries give four distinct ids: a is named twice but deleted and counted once, p is still
  // waiting and "sumiu" is in neither database.
  Json r = lx::apagar(*fila, *bib, Json::array({a, p, "sumiu", a, b}), raiz_lixeira);
  EXPECT_EQ(r["apagados"], 2);
  EXPECT_EQ(r["em_andamento"], 1);
  EXPECT_EQ(r["nao_achados"], 1);
  EXPECT_EQ(r["planos"], 0);
  Json m = manifesto(r["pasta"]);
  ASSERT_EQ(m["testes"].size(), 2u);
  // b is the fifth entry of the request but the second test deleted, so its prefix is 1: the
  // numbering counts what was deleted, not what was asked for.
  EXPECT_EQ(m["testes"][1]["arquivos"][0]["guardado"], "relatorios/1_" + b + ".htm");
  EXPECT_EQ(fila->teste(p).value()["estado"], "pendente");
  // The subfolder for plans is made only when there is a plan to store.
  EXPECT_FALSE(fs::exists(raiz_lixeira / r["pasta"].get<std::string>() / "planos"));

  // Only a plan: an item with no tests.
  fs::path plano = raiz / "dados/walkforward/X.json";
  apoio::escrever(plano, "{}");
  // An empty list is valid here because the plan exists. The clock has not moved, so this is a
  // second item in the same second, and it comes first in the list below.
  Json so_plano = lx::apagar(*fila, *bib, Json::array(), raiz_lixeira, {plano});
  EXPECT_EQ(so_plano["apagados"], 0);
  EXPECT_EQ(so_plano["planos"], 1);
  EXPECT_EQ(manifesto(so_plano["pasta"])["testes"], Json::array());
  // With no tests to name a batch, the list takes it from the plan's file name: X.json gives X.
  EXPECT_EQ(lx::listar(raiz_lixeira)[0]["baterias"], Json::array({"X"}));
}

// Covers tests known to only one of the two databases, a report missing from the disk, and reports
// that share a file name. None of these may stop the delete or make one file overwrite another.
TEST_F(Lixeira, TesteSoNumLugarERelatoriosCompartilhados) {
  auto so_bib = feito("B", "R", "a");
  // This removes only the queue row; the report stays on disk and is then reachable only through
  // the library's path.
  fila->apagar({so_bib});  // now only in the library
  auto so_fila = feito("B", "R", "b", false);
  auto sem_arquivo = feito("B", "R", "c");
  // Both rows still name this report, but the file is gone. The test is deleted all the same, with
  // an empty list of files.
  fs::remove(relatorio("B", sem_arquivo));
  // Two tests whose reports share a file name in different folders.
  auto x = feito("B", "R", "x");
  auto y = feito("Y", "R", "y");
  fs::path comum1 = resultados / "P1/igual.htm", comum2 = resultados / "P2/igual.htm";
  apoio::escrever(comum1, "1");
  apoio::escrever(comum2, "2");
  // Saving a row for a test the library already has changes its report path. The queue still names
  // the first report, so x now has two files, and y gets two in the same way.
  bib->guardar({Json::object({{"teste", x}, {"relatorio", comum1.string()}})});
  bib->guardar({Json::object({{"teste", y}, {"relatorio", comum2.string()}})});

  Json r = lx::apagar(*fila, *bib, Json::array({so_bib, so_fila, sem_arquivo, x, y}), raiz_lixeira);
  EXPECT_EQ(r["apagados"], 5);
  Json m = manifesto(r["pasta"]);
  EXPECT_TRUE(m["testes"][0]["fila"].is_null());
  EXPECT_EQ(m["testes"][0]["arquivos"].size(), 1u);  // found through the library row
  EXPECT_TRUE(m["testes"][1]["biblioteca"].is_null());
  EXPECT_EQ(m["testes"][1]["arquivos"].size(), 1u);  // same path in both rows of a: moved once
  EXPECT_EQ(m["testes"][2]["arquivos"], Json::array());
  std::vector<std::string> guardados;
  for (int i : {3, 4})
    for (const auto& a : m["testes"][i]["arquivos"]) guardados.push_back(a["guardado"]);
  // Within a test the queue's report comes before the library's. The test's index keeps the two
  // igual.htm apart, as 3_igual.htm and 4_igual.htm.
  EXPECT_THAT(guardados, ElementsAre("relatorios/3_" + x + ".htm", "relatorios/3_igual.htm",
                                     "relatorios/4_" + y + ".htm", "relatorios/4_igual.htm"));
  EXPECT_EQ(bib->linhas({so_bib, so_fila, sem_arquivo, x, y}).size(), 0u);
  EXPECT_EQ(fila->linhas({so_bib, so_fila, sem_arquivo, x, y}).size(), 0u);
}

// The fixed clock puts three deletes in one second. The first takes the plain name and the next
// ones add _1 and _2, so no item lands in the folder of another.
TEST_F(Lixeira, NomesDeItensNoMesmoSegundo) {
  std::vector<std::string> nomes;
  for (const char* rot : {"a", "b", "c"}) nomes.push_back(lx::apagar(*fila, *bib, Json::array({feito("B", "R", rot)}), raiz_lixeira)["pasta"]);
  const std::string base = plataforma::formatar_hora_local(sis.t, "%Y%m%d_%H%M%S");
  EXPECT_THAT(nomes, ElementsAre(base, base + "_1", base + "_2"));
  auto lista = lx::listar(raiz_lixeira);
  std::vector<std::string> listados;
  for (const auto& i : lista) listados.push_back(i["pasta"]);
  // Newest first also holds inside one second: the higher suffix was made later and comes earlier.
  EXPECT_THAT(listados, ElementsAre(base + "_2", base + "_1", base));
}

// The trash is a folder where anything may lie, so the list must pass over what it cannot read
// instead of failing; one bad entry would otherwise hide every good item.
TEST_F(Lixeira, ListarPassaPorCimaDoQueNaoEItem) {
  EXPECT_TRUE(lx::listar(raiz / "nao_existe").empty());
  std::vector<std::string> ids;
  // The robots are queued from Robo7 down to Robo1, so the ascending names expected below can only
  // come from sorting, not from the order of the tests.
  for (int i = 0; i < 7; ++i) ids.push_back(feito("B", "Robo" + std::to_string(7 - i), "r" + std::to_string(i)));
  std::string pasta = lx::apagar(*fila, *bib, Json(ids), raiz_lixeira)["pasta"];
  // The cases that follow each miss one condition of an item: a file instead of a folder, a folder
  // with another kind of name, no manifest, cut-off JSON, and bytes that are not UTF-8.
  apoio::escrever(raiz_lixeira / "20240101_000000", "um arquivo");
  apoio::escrever(raiz_lixeira / "lixo/lixeira.json", "{}");
  fs::create_directories(raiz_lixeira / "20240101_000001");
  apoio::escrever(raiz_lixeira / "20240101_000002/lixeira.json", "{\"testes\": [");
  apoio::escrever(raiz_lixeira / "20240101_000003/lixeira.json", "\xFF\xFE");
  // A partly restored item keeps files, not a place in the list.
  apoio::escrever(raiz_lixeira / "20240101_000004/lixeira_restaurada.json", "{\"testes\": [{\"teste\": \"x\"}]}");
  auto lista = lx::listar(raiz_lixeira);
  ASSERT_EQ(lista.size(), 1u);
  EXPECT_EQ(lista[0]["pasta"], pasta);
  EXPECT_EQ(lista[0]["robos"], Json::array({"Experts\\Robo1.ex5", "Experts\\Robo2.ex5", "Experts\\Robo3.ex5",
                                            "Experts\\Robo4.ex5", "Experts\\Robo5.ex5"}));
  // Only five robots are named in an entry; the rest are a number: 7 distinct robots minus 5
  // shown.
  EXPECT_EQ(lista[0]["mais_robos"], 2);
}

// Whatever exists now wins over what is stored: restaurar neither replaces a row nor overwrites a
// file, and keeps the copy it could not place.
TEST_F(Lixeira, RestaurarDepoisDoMesmoTesteRodarDeNovo) {
  auto a = feito("B", "R", "a");
  std::string pasta = lx::apagar(*fila, *bib, Json::array({a}), raiz_lixeira)["pasta"];
  feito("B", "R", "a");  // the same test again: new queue row, report and library row
  // feito writes the same text for the same id, so the new report needs other content to be told
  // from the stored one.
  apoio::escrever(relatorio("B", a), "novo");
  const auto fila_agora = fila->linhas({a});
  const auto bib_agora = bib->linhas({a});
  Json v = lx::restaurar(*fila, *bib, raiz_lixeira, pasta, origens);
  // "testes" counts the records in the item, while the other figures count what really happened:
  // no row was put back and one file found its place taken.
  EXPECT_EQ(escrever_json(v), "{\"testes\": 1, \"fila\": 0, \"biblioteca\": 0, \"arquivos_que_ja_existiam\": 1}");
  // The new version stays, rows and report; the stored copy stays in the item.
  EXPECT_EQ(fila->linhas({a}), fila_agora);
  EXPECT_EQ(bib->linhas({a}), bib_agora);
  EXPECT_EQ(apoio::ler(relatorio("B", a)), "novo");
  fs::path item = raiz_lixeira / pasta;
  EXPECT_EQ(apoio::ler(item / "relatorios" / ("0_" + a + ".htm")), "relatorio de " + a);
  // Renaming the manifest marks the item as already handled. The list and both operations by name
  // look for the first manifest name, so the rows cannot be restored twice.
  EXPECT_TRUE(fs::exists(item / lx::MANIFESTO_RESTAURADO));
  EXPECT_FALSE(fs::exists(item / lx::MANIFESTO));
  // The item left the list and is no item by its name; emptying the whole
  // trash still removes it (its records not counted: no lixeira.json).
  EXPECT_TRUE(lx::listar(raiz_lixeira).empty());
  EXPECT_EQ(apoio::erro_valor([&] { lx::restaurar(*fila, *bib, raiz_lixeira, pasta, origens); }), lx::ITEM_SUMIU);
  EXPECT_EQ(apoio::erro_valor([&] { lx::apagar_de_vez(raiz_lixeira, pasta); }), lx::ITEM_SUMIU);
  EXPECT_TRUE(fs::exists(item / "relatorios" / ("0_" + a + ".htm")));
  // Without a name, apagar_de_vez goes by the folder's name and not by its manifest, so this
  // leftover counts as an item with 0 tests.
  EXPECT_EQ(escrever_json(lx::apagar_de_vez(raiz_lixeira)), "{\"itens\": 1, \"testes\": 0}");
  EXPECT_FALSE(fs::exists(item));
}

TEST_F(Lixeira, UmaLinhaQueJaEstaLaFicaENaoConta) {
  // The test was queued again (waiting, no report yet): its report's place
  // is free and goes back, its library row comes back, its queue row is the
  // new one and stays, uncounted. No file stayed: the item is gone.
  auto a = feito("B", "R", "a");
  std::string pasta = lx::apagar(*fila, *bib, Json::array({a}), raiz_lixeira)["pasta"];
  // The same robot and label give the id that was just deleted, so the queue holds a new row under
  // the old id before the restore.
  fila->adicionar("B", {teste_de("R", "a")});
  Json v = lx::restaurar(*fila, *bib, raiz_lixeira, pasta, origens);
  // Queue, library and files are decided one by one: the taken queue row does not stop the library
  // row or the report from returning.
  EXPECT_EQ(escrever_json(v), "{\"testes\": 1, \"fila\": 0, \"biblioteca\": 1, \"arquivos_que_ja_existiam\": 0}");
  EXPECT_EQ(fila->linhas({a})[0]["estado"], "pendente");
  EXPECT_EQ(bib->linhas({a}).size(), 1u);
  EXPECT_EQ(apoio::ler(relatorio("B", a)), "relatorio de " + a);
  EXPECT_FALSE(fs::exists(raiz_lixeira / pasta));
}

TEST_F(Lixeira, UmArquivoSemLugarFicaNoItemEAsLinhasVoltam) {
  // a's report place is taken by another file, b's and the plan's are free:
  // the rows of both come back by their rules, a's copy stays in the item,
  // which leaves the list under its other manifest name.
  auto a = feito("B", "R", "a");
  auto b = feito("B", "R", "b");
  fs::path plano = raiz / "dados/etapas/B.json";
  apoio::escrever(plano, "{\"etapas\": 2}");
  std::string pasta = lx::apagar(*fila, *bib, Json::array({a, b}), raiz_lixeira, {plano})["pasta"];
  apoio::escrever(relatorio("B", a), "outro arquivo");
  Json v = lx::restaurar(*fila, *bib, raiz_lixeira, pasta, origens);
  // A file without a place does not hold back its test's rows: both tests get both rows, and only
  // a's report is counted as already there.
  EXPECT_EQ(escrever_json(v), "{\"testes\": 2, \"fila\": 2, \"biblioteca\": 2, \"arquivos_que_ja_existiam\": 1}");
  EXPECT_EQ(apoio::ler(relatorio("B", a)), "outro arquivo");
  EXPECT_EQ(apoio::ler(relatorio("B", b)), "relatorio de " + b);
  EXPECT_EQ(apoio::ler(plano), "{\"etapas\": 2}");
  EXPECT_EQ(fila->linhas({a, b}).size(), 2u);
  EXPECT_EQ(bib->linhas({a, b}).size(), 2u);
  fs::path item = raiz_lixeira / pasta;
  EXPECT_EQ(apoio::ler(item / "relatorios" / ("0_" + a + ".htm")), "relatorio de " + a);
  // Files are moved out of the item, not copied, so only what could not be placed remains in it.
  EXPECT_FALSE(fs::exists(item / "relatorios" / ("1_" + b + ".htm")));
  // The renamed manifest still holds both records, not just the one whose file stayed.
  EXPECT_EQ(ler_json_arquivo(item / lx::MANIFESTO_RESTAURADO)["testes"].size(), 2u);
  EXPECT_TRUE(lx::listar(raiz_lixeira).empty());
  // A plan whose place is taken counts the same way.
  sis.t += 1;
  std::string outra = lx::apagar(*fila, *bib, Json::array(), raiz_lixeira, {plano})["pasta"];
  apoio::escrever(plano, "{}");
  v = lx::restaurar(*fila, *bib, raiz_lixeira, outra, origens);
  EXPECT_EQ(escrever_json(v), "{\"testes\": 0, \"fila\": 0, \"biblioteca\": 0, \"arquivos_que_ja_existiam\": 1}");
  EXPECT_TRUE(fs::exists(raiz_lixeira / outra / lx::MANIFESTO_RESTAURADO));
}

// The manifest is a plain file that can be edited, so restaurar must check both ends of each move:
// the stored copy has to lie inside the item, and the original inside one of the folders in
// origens.
TEST_F(Lixeira, ManifestoEditadoNaoMoveArquivosParaForaDoLugar) {
  auto a = feito("B", "R", "a");
  auto b = feito("B", "R", "b");
  std::string pasta = lx::apagar(*fila, *bib, Json::array({a, b}), raiz_lixeira)["pasta"];
  fs::path item = raiz_lixeira / pasta;
  fs::path segredo = raiz / "segredo.txt";
  apoio::escrever(segredo, "nao mexa");
  fs::path alvo_fora = raiz / "fora/colocado.txt";
  Json m = manifesto(pasta);
  // a: the copy is taken from outside the item; b: the target is outside the
  // results folder. A plan that would go to the program folder.
  m["testes"][0]["arquivos"][0]["guardado"] = "../../../segredo.txt";
  // Here the stored copy is a proper one and only the target is wrong, so the check on the target
  // is tested alone.
  m["testes"][1]["arquivos"][0]["original"] = alvo_fora.string();
  apoio::escrever(item / "planos/0_x.json", "{}");
  // The target is directly under raiz, which is not in origens: having the program's folder above
  // all the allowed ones does not make it allowed.
  m["planos"] = Json::array({{{"original", (raiz / "agente.json").string()}, {"guardado", "planos/0_x.json"}}});
  // The fourth entry has a proper target but an absolute path as its stored copy. Joining an
  // absolute path to a folder with std::filesystem drops the folder, so joining alone would not
  // keep it inside the item.
  m["testes"].push_back(
      Json::object({{"teste", "t"}, {"fila", nullptr}, {"biblioteca", nullptr},
                    {"arquivos", Json::array({{{"original", relatorio("B", "t").string()}, {"guardado", segredo.string()}}})}}));
  apoio::escrever(item / lx::MANIFESTO, escrever_json(m));

  Json v = lx::restaurar(*fila, *bib, raiz_lixeira, pasta, origens);
  // All four refused entries (a, b, the plan and t) are counted here like files whose place is
  // taken; the restore goes on instead of throwing.
  EXPECT_EQ(v["arquivos_que_ja_existiam"], 4);
  EXPECT_EQ(apoio::ler(segredo), "nao mexa");
  EXPECT_FALSE(fs::exists(alvo_fora));
  EXPECT_FALSE(fs::exists(raiz / "agente.json"));
  EXPECT_FALSE(fs::exists(relatorio("B", a)));
  EXPECT_FALSE(fs::exists(relatorio("B", "t")));
  EXPECT_TRUE(fs::exists(item / lx::MANIFESTO_RESTAURADO));
  // The refused copy of b is still in the item, so its content is not lost.
  EXPECT_TRUE(fs::exists(item / "relatorios" / ("1_" + b + ".htm")));
}

TEST_F(Lixeira, NomesDeItemInvalidosOuQueSumiram) {
  auto a = feito("B", "R", "a");
  std::string pasta = lx::apagar(*fila, *bib, Json::array({a}), raiz_lixeira)["pasta"];
  struct Caso {
    Json nome;
    const char* frase;
  };
  // Two kinds of refusal: a name that does not have the form of an item, or is not text at all, is
  // invalid; one with the right form but no folder has vanished. The trailing line break matters
  // because a loose pattern match could let it through.
  for (const Caso& c : {Caso{"..", lx::ITEM_INVALIDO}, Caso{"../" + pasta, lx::ITEM_INVALIDO},
                        Caso{"abcdefgh_ijklmn", lx::ITEM_INVALIDO}, Caso{pasta + "\n", lx::ITEM_INVALIDO},
                        Caso{Json(20240101), lx::ITEM_INVALIDO}, Caso{"20200101_000000", lx::ITEM_SUMIU},
                        Caso{"20200101_000000_12", lx::ITEM_SUMIU}}) {
    SCOPED_TRACE(escrever_json(c.nome));
    // Both operations that take a name must refuse it with the same sentence.
    for (int op = 0; op < 2; ++op) {
      try {
        if (op == 0)
          lx::restaurar(*fila, *bib, raiz_lixeira, c.nome, origens);
        else
          lx::apagar_de_vez(raiz_lixeira, c.nome);
        ADD_FAILURE() << "nao recusou";
      } catch (const ErroLixeira& e) {
        EXPECT_STREQ(e.what(), c.frase);
      }
    }
  }
  EXPECT_TRUE(fs::exists(raiz_lixeira / pasta / lx::MANIFESTO));
  // A manifest that no longer parses reaches the caller; nothing moves.
  apoio::escrever(raiz_lixeira / pasta / lx::MANIFESTO, "{\"testes\": [");
  // Unlike listar, which passes over a manifest it cannot parse, restaurar reports it, since the
  // caller asked for this very item.
  EXPECT_THROW(lx::restaurar(*fila, *bib, raiz_lixeira, pasta, origens), ErroJSON);
  EXPECT_FALSE(fs::exists(relatorio("B", a)));
  EXPECT_TRUE(lx::nome_de_item("20240101_120000"));
  EXPECT_TRUE(lx::nome_de_item("20240101_120000_3"));
  // The suffix is optional, but an underscore must be followed by a number.
  EXPECT_FALSE(lx::nome_de_item("20240101_120000_"));
  EXPECT_FALSE(lx::nome_de_item("20240101-120000"));
}

TEST_F(Lixeira, EsvaziarUmItemOuTudo) {
  std::string p1 = lx::apagar(*fila, *bib, Json::array({feito("B", "R", "a"), feito("B", "R", "b")}), raiz_lixeira)["pasta"];
  // One second more gives the second item its own plain name instead of a suffix.
  sis.t += 1;
  std::string p2 = lx::apagar(*fila, *bib, Json::array({feito("B", "R", "c")}), raiz_lixeira)["pasta"];
  EXPECT_EQ(escrever_json(lx::apagar_de_vez(raiz_lixeira, p2)), "{\"itens\": 1, \"testes\": 1}");
  EXPECT_FALSE(fs::exists(raiz_lixeira / p2));
  // These three records must not enter the count, because they are in the renamed manifest.
  apoio::escrever(raiz_lixeira / "20200101_000000/lixeira_restaurada.json", "{\"testes\": [1, 2, 3]}");
  fs::create_directories(raiz_lixeira / "20200101_000001/relatorios");
  apoio::escrever(raiz_lixeira / "outra_coisa/lixeira.json", "{\"testes\": [1]}");
  // A partly restored item goes too; only a readable lixeira.json counts records.
  EXPECT_EQ(escrever_json(lx::apagar_de_vez(raiz_lixeira)), "{\"itens\": 3, \"testes\": 2}");
  EXPECT_TRUE(fs::exists(raiz_lixeira / "outra_coisa"));
  EXPECT_FALSE(fs::exists(raiz_lixeira / p1));
  // A trash folder that was never made counts as empty, not as an error.
  EXPECT_EQ(escrever_json(lx::apagar_de_vez(raiz / "nao_existe")), "{\"itens\": 0, \"testes\": 0}");
}

TEST_F(Lixeira, BateriaGrandeDeUmaVez) {
  // More ids than SQLite takes as parameters of one statement.
  std::vector<TesteMT5> testes;
  for (int i = 0; i < 40; ++i) testes.push_back(teste_de("R", "g" + std::to_string(i)));
  fila->adicionar("G", testes);
  std::vector<Json> linhas;
  // Uses the id that reservar returns, not testes[i], so the rows are right whatever order the
  // queue hands the tests out in.
  for (std::size_t i = 0; i < testes.size(); ++i) {
    auto r = fila->reservar("T1");
    fila->concluir(*r, "");
    linhas.push_back(Json::object({{"teste", r->id}, {"bateria", "G"}}));
  }
  bib->guardar(linhas);
  Json ids = Json::array();
  // SQLite's usual default limit is 32766 parameters, so 33000 unknown ids pass it before the real
  // ones are added.
  for (int i = 0; i < 33000; ++i) ids.push_back("nao_existe_" + std::to_string(i));
  // The real ids come last, beyond that limit, so a lookup that handled only the first part of the
  // list would find none of them.
  for (const auto& t : testes) ids.push_back(t.id());
  Json r = lx::apagar(*fila, *bib, ids, raiz_lixeira);
  EXPECT_EQ(r["apagados"], 40);
  EXPECT_EQ(r["nao_achados"], 33000);
  EXPECT_TRUE(fila->testes("G").empty());
  // The restore has to put all 40 rows back into both databases, again from a single call.
  Json v = lx::restaurar(*fila, *bib, raiz_lixeira, r["pasta"], origens);
  EXPECT_EQ(v["fila"], 40);
  EXPECT_EQ(v["biblioteca"], 40);
  EXPECT_EQ(fila->testes("G").size(), 40u);
}

TEST_F(Lixeira, DoisRelatoriosDeMesmoNomeDeUmTesteNaoSeSobrepoem) {
  // The queue row and the library row name reports of the same file name in
  // two folders: both are kept and both go back.
  auto a = feito("B", "R", "a");
  fs::path copia = resultados / "antiga" / (a + ".htm");
  apoio::escrever(copia, "copia antiga");
  // Points the library at the old copy while the queue still names the report under B, so one test
  // has two different files with the same name.
  bib->guardar({Json::object({{"teste", a}, {"bateria", "B"}, {"relatorio", copia.string()}})});
  std::string pasta = lx::apagar(*fila, *bib, Json::array({a}), raiz_lixeira)["pasta"];
  Json m = manifesto(pasta);
  std::vector<std::string> guardados;
  for (const auto& r : m["testes"][0]["arquivos"]) guardados.push_back(r["guardado"]);
  // The test's index alone would give both files the same name, so the second one gets its
  // position as well: 0_1_ before the file name.
  EXPECT_THAT(guardados, ElementsAre("relatorios/0_" + a + ".htm", "relatorios/0_1_" + a + ".htm"));
  Json v = lx::restaurar(*fila, *bib, raiz_lixeira, pasta, origens);
  EXPECT_EQ(v["arquivos_que_ja_existiam"], 0);
  EXPECT_EQ(apoio::ler(relatorio("B", a)), "relatorio de " + a);
  EXPECT_EQ(apoio::ler(copia), "copia antiga");
  // Both files found their place free, so nothing remains and the item is removed.
  EXPECT_FALSE(fs::exists(raiz_lixeira / pasta));
}

// A trash folder that is a link, an item that is one and an item holding
// one: every operation that would reach behind the link is refused in
// words; what lies there, the queue and the library stay as they were.
TEST_F(Lixeira, LinkNaLixeiraRecusadoENadaForaMexido) {
  EXIGE_LINKS();
  const std::string a = feito("B", "R", "a");
  apoio::PastaTemporaria fora;
  // Behind the link lies an item with a valid name and manifest. An operation that followed the
  // link would succeed, so only the check for links can make it refuse.
  apoio::escrever(fora / "20240101_000000/lixeira.json", "{\"testes\": [{\"teste\": \"x\"}]}");
  apoio::escrever(fora / "20240101_000000/relatorios/0_x.htm", "de fora");
  apoio::escrever(fora / "canario.txt", "canario");
  // Run after every refusal, with a label to tell which operation failed. It looks at both sides:
  // the files behind the link, and the report and rows of a, which apagar was asked to delete.
  auto nada_mexido = [&](const std::string& quando) {
    EXPECT_EQ(apoio::ler(fora / "20240101_000000/relatorios/0_x.htm"), "de fora") << quando;
    EXPECT_EQ(apoio::ler(fora / "canario.txt"), "canario") << quando;
    EXPECT_EQ(apoio::ler(relatorio("B", a)), "relatorio de " + a) << quando;
    EXPECT_EQ(fila->linhas({a}).size(), 1u) << quando;
    EXPECT_EQ(bib->linhas({a}).size(), 1u) << quando;
  };
  const std::string fim = "; nada foi apagado nem restaurado. Apague o link e tente de novo";

  // The trash folder itself.
  fs::create_directories(raiz_lixeira.parent_path());
  fs::create_directory_symlink(fora.caminho(), raiz_lixeira);
  const std::string raiz_ligada =
      "a pasta da lixeira de testes " + plataforma::texto_utf8(raiz_lixeira) + " e um link (atalho) para outra pasta" + fim;
  // Kept as functions so that one loop can demand the same sentence from all five. Even listar,
  // which only reads, must refuse instead of showing items from another folder.
  const std::vector<std::pair<std::string, std::function<void()>>> operacoes = {
      {"apagar", [&] { lx::apagar(*fila, *bib, Json::array({a}), raiz_lixeira); }},
      {"listar", [&] { lx::listar(raiz_lixeira); }},
      {"restaurar", [&] { lx::restaurar(*fila, *bib, raiz_lixeira, "20240101_000000", origens); }},
      {"apagar_de_vez", [&] { lx::apagar_de_vez(raiz_lixeira, "20240101_000000"); }},
      {"apagar_de_vez todos", [&] { lx::apagar_de_vez(raiz_lixeira); }},
  };
  for (const auto& [nome, f] : operacoes) {
    EXPECT_EQ(apoio::erro_valor(f), raiz_ligada) << nome;
    nada_mexido(nome);
  }

  // An item that is a link (passed over by the list), then an item holding one.
  fs::remove(raiz_lixeira);
  // A real item made from another test, so a stays in the queue and the library for nada_mexido to
  // check.
  const std::string real = lx::apagar(*fila, *bib, Json::array({feito("C", "R", "c")}), raiz_lixeira)["pasta"];
  fs::create_directory_symlink(fora / "20240101_000000", raiz_lixeira / "20240101_000000");
  ASSERT_EQ(lx::listar(raiz_lixeira).size(), 1u);
  EXPECT_EQ(lx::listar(raiz_lixeira)[0]["pasta"], real);
  const std::string item_ligado = "o item 20240101_000000 da lixeira de testes passa por um link (atalho)" + fim;
  EXPECT_EQ(apoio::erro_valor([&] { lx::restaurar(*fila, *bib, raiz_lixeira, "20240101_000000", origens); }), item_ligado);
  EXPECT_EQ(apoio::erro_valor([&] { lx::apagar_de_vez(raiz_lixeira, "20240101_000000"); }), item_ligado);
  // A single linked item stops the emptying of the whole trash, so the links have to be looked for
  // in all items before the first one is removed.
  EXPECT_EQ(apoio::erro_valor([&] { lx::apagar_de_vez(raiz_lixeira); }), item_ligado);
  nada_mexido("item ligado");
  EXPECT_TRUE(fs::exists(raiz_lixeira / real / lx::MANIFESTO));  // emptying all refused before the first went
  // fs::remove on a symbolic link deletes the link itself and leaves its target as it is.
  fs::remove(raiz_lixeira / "20240101_000000");
  // No manifest entry names this link, yet it must be found: the whole item is searched, not just
  // the files to be restored.
  fs::create_directory_symlink(fora.caminho(), raiz_lixeira / real / "relatorios/dentro");
  const std::string com_link = "o item " + real + " da lixeira de testes passa por um link (atalho)" + fim;
  EXPECT_EQ(apoio::erro_valor([&] { lx::restaurar(*fila, *bib, raiz_lixeira, real, origens); }), com_link);
  EXPECT_EQ(apoio::erro_valor([&] { lx::apagar_de_vez(raiz_lixeira); }), com_link);
  nada_mexido("link dentro do item");
  // Without the link the item goes back as usual.
  fs::remove(raiz_lixeira / real / "relatorios/dentro");
  EXPECT_EQ(lx::restaurar(*fila, *bib, raiz_lixeira, real, origens)["fila"], 1);
}

#ifndef _WIN32  // bytes in a name are POSIX's; Windows names are UTF-16
// The folder's name is an item's name plus one byte that is not valid UTF-8. It could not be
// written as JSON text, so both the list and the emptying must pass over it without failing.
TEST_F(Lixeira, NomeQueNaoEUtf8NaRaizFicaDeFora) {
  const std::string pasta = lx::apagar(*fila, *bib, Json::array({feito("B", "R", "a")}), raiz_lixeira)["pasta"];
  apoio::escrever(raiz_lixeira / "20240101_000000\xff/lixeira.json", "{\"testes\": []}");
  const auto lista = lx::listar(raiz_lixeira);
  ASSERT_EQ(lista.size(), 1u);
  EXPECT_EQ(lista[0]["pasta"], pasta);
  // Only the real item is counted and removed; the folder with the odd byte is still there
  // afterwards.
  EXPECT_EQ(escrever_json(lx::apagar_de_vez(raiz_lixeira)), "{\"itens\": 1, \"testes\": 1}");
  EXPECT_TRUE(fs::exists(raiz_lixeira / "20240101_000000\xff/lixeira.json"));
}
#endif
