/*
 * Runs cmd_status over a queue file whose two batteries hold tests in known states, and compares
 * the captured standard output with the exact lines expected.
 */
#include "quorvex/comandos.hpp"

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "quorvex/teste.hpp"

using namespace quorvex;
namespace fs = std::filesystem;

namespace {
TesteMT5 um_teste(int i) {
  CamposTeste c;
  c.robo = "Robo.ex5";
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2020.01.01";
  c.fim = "2021.01.01";
  c.parametros["n"] = Json(i);
  return TesteMT5(c);
}
}  // namespace

TEST(Status, UmaLinhaPorBateria) {
  apoio::PastaTemporaria tmp;
  Config cfg;
  cfg.fila = (tmp / "dados/fila.db").string();
  {
    auto fila = comandos::_fila(cfg);
    fila->adicionar("b2", {um_teste(0), um_teste(1), um_teste(2), um_teste(3)});
    fila->adicionar("a1", {um_teste(10)});
    auto r = fila->reservar("T1");  // b2's first test, done
    fila->concluir(*r, "x.htm");
    auto s = fila->reservar("T1");  // failed for good after its attempts
    // One failure puts the test back in the queue and the second makes it final, so b2 ends with
    // one test done, one failed, one running and one pending. b2 was queued first, yet a1 prints
    // first.
    fila->falhar(*s, "timeout");
    s = fila->reservar("T1");
    fila->falhar(*s, "timeout");
    fila->reservar("T2");  // running
  }
  linha_comando::Argumentos a;
  testing::internal::CaptureStdout();
  comandos::cmd_status(cfg, a);
  std::string saida = testing::internal::GetCapturedStdout();
  EXPECT_EQ(saida,
            "a1: feitos 0, pendentes 1, rodando 0, falhos 0  (tempo medio -)\n"
            "b2: feitos 1, pendentes 1, rodando 1, falhos 1  (tempo medio 0 s)\n");
}
