/*
 * Keeps one flag under one mutex, so a waiter cannot miss a change made between its test of the
 * flag and its sleep.
 */
#include "quorvex/nucleo/evento.hpp"

#include <algorithm>
#include <chrono>

namespace quorvex {

void Evento::definir() {
  {
    std::lock_guard<std::mutex> g(trava_);
    definido_ = true;
  }
  cond_.notify_all();
}

void Evento::limpar() {
  std::lock_guard<std::mutex> g(trava_);
  definido_ = false;
}

bool Evento::definido() const {
  std::lock_guard<std::mutex> g(trava_);
  return definido_;
}

bool Evento::esperar(double segundos) const {
  std::unique_lock<std::mutex> g(trava_);
  if (segundos < 0) {
    cond_.wait(g, [this] { return definido_; });
    return true;
  }
  // 1e9 seconds is 1e18 nanoseconds, which still fits a signed 64-bit tick count.
  auto prazo = std::chrono::duration<double>(std::min(segundos, 1e9));
  return cond_.wait_for(g, prazo, [this] { return definido_; });
}

}  // namespace quorvex
