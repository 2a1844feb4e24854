// The operating-system guards around a run of the agent.
//
// - `TravaUnica`: one agent per PC. The lock is the system's own lock on an
//   open file, so a crashed or killed agent loses it by itself; there is no
//   stale lock to clean.
// - `SemSuspensao`: Windows does not go to sleep while tests run (the monitor
//   may still turn off). Elsewhere it does nothing.
// - The autostart batch file in the user's Startup folder, so that after a
//   power failure or a restart the agent comes back at logon and goes on with
//   the queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quorvex/nucleo/erros.hpp"

namespace quorvex::plataforma {
class TravaArquivo;
}

namespace quorvex::sistema {

/// The agent's two files, shared by the agent, the commands and the agent
/// control of the web interface: the single-instance lock, `dados/agente.lock`
/// under the program folder (the queue's folder holds one of the same name
/// too), and the stop request `STOP` in the program folder.
inline constexpr const char* ARQUIVO_TRAVA = "agente.lock";
inline constexpr const char* ARQUIVO_STOP = "STOP";

/// A STOP file younger than this, in seconds, keeps a new run from starting.
inline constexpr int STOP_RECENTE_S = 600;

/// The sentence a second agent stops with.
inline constexpr const char* MENSAGEM_JA_RODANDO =
    "Ja existe um agente rodando neste PC. Feche a outra janela do agente ou espere ela terminar.";

/// Another holder has the single-instance lock. A refusal: the commands that
/// run the agent end the program with its sentence and status 1.
class JaRodando : public ErroRecusa {
 public:
  JaRodando() : ErroRecusa(MENSAGEM_JA_RODANDO) {}
};

/// The single-instance lock on a lock file (callers give RAIZ/dados/agente.lock).
/// The lock covers 1 byte at offset 0 of a file that stays empty: the guard
/// creates it when missing and never writes, truncates or deletes it. Used by
/// one thread; may be entered again after it was left.
class TravaUnica {
 public:
  /// Builds the guard; touches nothing on disk.
  explicit TravaUnica(std::filesystem::path arquivo);
  /// Leaves (releases the lock when held).
  ~TravaUnica();
  TravaUnica(const TravaUnica&) = delete;
  TravaUnica& operator=(const TravaUnica&) = delete;

  /// Creates the file's folder and the file as needed and takes the lock in a
  /// single attempt that does not wait. Raises JaRodando when another holder
  /// (this process included) has it; an ErroSO from creating the folder or
  /// opening the file goes to the caller unchanged.
  void entrar();
  /// As `entrar`, but while another holder has the lock it tries again every
  /// 20 ms for up to `segundos` (monotonic clock) before raising JaRodando:
  /// the web interface's status probe holds the lock for an instant, and an
  /// agent or diagnosis starting at that moment must not take it for a
  /// second agent. For the commands that run the agent or the diagnosis.
  void entrar_esperando(double segundos);
  /// Releases the lock and closes the file; nothing when not held. Never raises.
  void sair();
  /// Whether the lock is held now.
  bool segura() const { return f_ != nullptr; }
  /// The lock file's path as given.
  const std::filesystem::path& arquivo() const { return arquivo_; }

 private:
  std::filesystem::path arquivo_;
  std::unique_ptr<plataforma::TravaArquivo> f_;
};

/// Windows' execution-state flags.
inline constexpr std::uint32_t ES_CONTINUOUS = 0x80000000u;
inline constexpr std::uint32_t ES_SYSTEM_REQUIRED = 0x00000001u;

/// The no-sleep guard. Entered and left by the thread that runs the guarded
/// work. Never raises.
class SemSuspensao {
 public:
  SemSuspensao() = default;
  /// Leaves when entered.
  ~SemSuspensao();
  SemSuspensao(const SemSuspensao&) = delete;
  SemSuspensao& operator=(const SemSuspensao&) = delete;

  /// Asks the system to stay awake (ES_CONTINUOUS | ES_SYSTEM_REQUIRED). When
  /// the request cannot be made, logs the warning "nao consegui impedir a
  /// suspensao do Windows: " and the reason, and carries on without it.
  void entrar();
  /// As `entrar`, but while another holder has the lock it tries again every
  /// 20 ms for up to `segundos` (monotonic clock) before raising JaRodando:
  /// the web interface's status probe holds the lock for an instant, and an
  /// agent or diagnosis starting at that moment must not take it for a
  /// second agent. For the commands that run the agent or the diagnosis.
  void entrar_esperando(double segundos);
  /// Ends the request (ES_CONTINUOUS alone); a failure is ignored silently.
  void sair();

 private:
  bool dentro_ = false;
};

/// File name of the autostart batch file.
inline constexpr const char* NOME_ATALHO = "agente_testes_mt5.bat";
/// File name of the launcher batch file in the program folder: it sets PY to
/// the command that starts the program.
inline constexpr const char* NOME_LANCADOR = "tarvelon_ambiente.bat";

/// The user's Startup folder: APPDATA (empty when unset) joined with
/// Microsoft/Windows/Start Menu/Programs/Startup. With APPDATA unset it is a
/// relative path, which resolves under the working folder (the program folder).
std::filesystem::path pasta_inicializar();

/// The autostart batch file's text for the program folder `raiz`: UTF-8
/// without byte-order mark, every line ended by CR LF. It switches the console
/// to UTF-8 before the line that enters `raiz` (so a folder with accents
/// works), writes "%" of the path as "%%" (so nothing in it is expanded),
/// calls the launcher and appends the agent's output to
/// logs\agente_automatico.txt. Raises ErroValor when `raiz` holds a double
/// quote, a CR or a LF, which no batch line can carry safely.
std::string conteudo_atalho(const std::filesystem::path& raiz);

/// The launcher batch file's text: sets PY to the program file beside it.
std::string conteudo_lancador();

/// Writes (`ligar`) or deletes the autostart batch file in `pasta` (none or
/// empty: `pasta_inicializar()`) and returns its path. Writing creates the
/// folder as needed, replaces any earlier content, and writes the launcher
/// into `raiz` when it is missing there. Deleting a file that does not exist
/// is no error. Raises ErroValor for a `raiz` that `conteudo_atalho` refuses
/// (nothing is written then) and ErroSO when a write or delete fails.
std::filesystem::path autoiniciar(bool ligar, const std::filesystem::path& raiz,
                                  const std::optional<std::filesystem::path>& pasta = std::nullopt);

}  // namespace quorvex::sistema
