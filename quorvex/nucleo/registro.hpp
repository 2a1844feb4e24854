// Logging: one logger tree named after the package ("quorvex", with children
// such as "quorvex.apuracao"). Messages are finished texts, never format
// strings, so outside text (a path, a broker's message) cannot change them.
//
// The default sink writes "HH:MM:SS message" at INFO and above to standard
// error; the MCP servers switch to the dated form with milliseconds. Tests
// install a sink of their own to capture lines. Safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvex::registro {

enum class Nivel { DEBUG = 10, INFO = 20, AVISO = 30, ERRO = 40 };

/// How the default sink stamps a line.
enum class Formato {
  HORA,           ///< "HH:MM:SS message"
  DATA_HORA_MS,   ///< "YYYY-MM-DD HH:MM:SS,mmm message"
};

/// A sink receives every line at or above the current level.
using Saida = std::function<void(Nivel, std::string_view logger, std::string_view mensagem)>;

/// Installs `saida` (an empty function restores the default stderr sink).
void definir_saida(Saida saida);
void definir_formato(Formato formato);
void definir_nivel(Nivel nivel);

/// Logs `mensagem` under `logger` at `nivel`. CR and LF inside the message are
/// kept (a sink that writes one line per entry replaces them). Never raises:
/// a line that cannot be written (standard error closed, a sink that
/// raised) is dropped and the caller goes on.
void registrar(Nivel nivel, std::string_view logger, std::string_view mensagem) noexcept;

/// A named logger.
class Registro {
 public:
  explicit Registro(std::string nome = "quorvex") : nome_(std::move(nome)) {}
  void debug(std::string_view m) const noexcept { registrar(Nivel::DEBUG, nome_, m); }
  void info(std::string_view m) const noexcept { registrar(Nivel::INFO, nome_, m); }
  void aviso(std::string_view m) const noexcept { registrar(Nivel::AVISO, nome_, m); }
  void erro(std::string_view m) const noexcept { registrar(Nivel::ERRO, nome_, m); }
  const std::string& nome() const { return nome_; }

 private:
  std::string nome_;
};

}  // namespace quorvex::registro
