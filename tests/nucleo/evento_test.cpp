/*
 * Drives an Evento through clear, set and clear again on one thread, then has a second thread set
 * another while the first waits.
 */
#include "quorvex/nucleo/evento.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"

using namespace quorvex;

TEST(Evento, DefinirLimparEsperar) {
  Evento e;
  EXPECT_FALSE(e.definido());
  EXPECT_FALSE(e.esperar(0));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(e.esperar(0.05));
  // The bound sits 5 ms under the 50 ms asked, which leaves room for timer rounding.
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.045);
  e.definir();
  EXPECT_TRUE(e.definido());
  EXPECT_TRUE(e.esperar(10));
  EXPECT_TRUE(e.esperar(-1));
  e.limpar();
  EXPECT_FALSE(e.definido());
}

TEST(Evento, AcordaQuemEspera) {
  Evento e;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    e.definir();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(e.esperar(apoio::ESPERA_S));
  // Woken by the event, not by the end of the wait.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), apoio::ESPERA_S / 2);
  // The thread holds e by reference, so it must end before e is destroyed.
  t.join();
}
