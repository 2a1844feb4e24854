// A flag that threads set, clear, test and wait for: the stop request of a
// run, "the internet is up", "the run has ended". Waits use the real clock.
#pragma once

#include <condition_variable>
#include <mutex>

namespace quorvex {

/// A thread-safe flag with waiting. Starts clear. Not copyable.
class Evento {
 public:
  Evento() = default;
  Evento(const Evento&) = delete;
  Evento& operator=(const Evento&) = delete;

  /// Sets the flag and wakes every waiter.
  void definir();
  /// Clears the flag.
  void limpar();
  /// Whether the flag is set now.
  bool definido() const;
  /// Waits until the flag is set or `segundos` have passed (negative: no
  /// limit; 0: just a test). Answers whether it is set.
  bool esperar(double segundos) const;

 private:
  mutable std::mutex trava_;
  mutable std::condition_variable cond_;
  bool definido_ = false;
};

}  // namespace quorvex
