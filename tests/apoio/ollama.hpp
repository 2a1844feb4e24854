// The local model stand-in (tests/substitutos/ollama.cpp) run by a test: its
// own folder and scenario, a free port on 127.0.0.1, the requests it got.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/json.hpp"

namespace apoio {

class Ollama {
 public:
  /// Starts the stand-in with `cenario` (the JSON of cenario.json; format at
  /// the top of tests/substitutos/ollama.cpp) and waits until it listens.
  explicit Ollama(const quorvex::Json& cenario = quorvex::Json::object());
  ~Ollama();

  /// "http://127.0.0.1:<porta>".
  std::string endereco() const;
  int porta() const { return porta_; }
  /// Replaces the scenario; the next request reads it.
  void cenario(const quorvex::Json& c);
  /// Every request so far, in order: {"metodo", "alvo", "content_type", "corpo"}.
  std::vector<quorvex::Json> pedidos() const;

 private:
  PastaTemporaria pasta_;
  std::unique_ptr<Processo> processo_;
  int porta_ = 0;
};

/// Points the program's local model client at `endereco` (a stand-in, or a
/// port nothing listens on) while it lives, then back at its fixed address.
class IaEm {
 public:
  explicit IaEm(const std::string& endereco);
  ~IaEm();
  IaEm(const IaEm&) = delete;
  IaEm& operator=(const IaEm&) = delete;
};

}  // namespace apoio
