// The broker account inside the test terminals: which account each terminal
// is set to log into, whether its last login worked, the gate that keeps a run
// from starting on a refused account, the copy of the main terminal's saved
// login to the others, opening the main terminal for the trader to log in,
// and a login check in the background.
//
// The system never sees, asks for or keeps the broker password. The trader
// logs in inside the main test terminal (the first of the settings'
// `terminais`) with the terminal's own "save password" on; the terminal keeps
// it enciphered in `Config\accounts.dat`, which is only ever looked at (does
// it exist, when did it change) or copied byte for byte, never opened.
// Whether a login worked is read from the terminal's own day logs
// (`logs\YYYYMMDD.log`, tab-separated: code, level, time, source, message):
// the newest "Network" line that says the account was authorized, or that its
// authorization failed, is the answer.
//
// Only the folders the caller passes are touched, never the trader's everyday
// MT5; a running terminal is never changed (it holds these files open and
// writes its saved logins when it closes). Terminal paths are Windows paths
// resolved without letter case (`plataforma::caminho_windows`).
//
// Reading (`ler_ini`, `ultimo_evento`, `situacao`, `conta_bloqueada`) keeps no
// state and takes no lock: any thread, at any time, also while the terminal
// writes its log. The logger is "quorvex.conta".
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/evento.hpp"
#include "quorvex/nucleo/json.hpp"

namespace quorvex::conta {

/// File names inside a terminal's `Config` folder.
inline constexpr const char* ARQ_COMUM = "common.ini";
inline constexpr const char* ARQ_CONTAS = "accounts.dat";

/// Defaults of `ultimo_evento`: the tail read of each day log, and how many
/// of the newest day logs are read.
inline constexpr long long MAX_BYTES = 4194304;
inline constexpr int DIAS = 7;

/// The reasons of a refusal that mean the account itself is refused (a
/// changed password and the like), not a passing fault; a refusal is an
/// account refusal when its lower-cased reason contains one of them.
extern const std::vector<std::string> MOTIVOS_DE_CONTA;

/// The message of a failed row that a newer `accounts.dat` turned "trocada".
inline constexpr const char* MENSAGEM_TROCADA =
    "a conta foi trocada depois da falha; confira com 'Conferir a entrada'";

/// An account request that cannot be done; the message is one Portuguese
/// sentence for the screen. Not a value error: the web services turn it into
/// their own request error with the same sentence.
class ErroConta : public Erro {
 public:
  using Erro::Erro;
};

/// The account a terminal is set to log into.
struct Login {
  std::string conta;     ///< after "Login=", trimmed; empty when missing
  std::string servidor;  ///< after "Server=", trimmed; empty when missing
};

/// The last login event of a terminal's day logs.
struct EventoLogin {
  std::string estado = "sem_registro";  ///< "ok", "falhou", "sem_registro"; on a board row also "trocada"
  std::string quando;    ///< "YYYY-MM-DD HH:MM:SS" from the log's name and time column; empty without event
  std::string conta;     ///< the account digits of the line
  std::string servidor;  ///< the server name of the line
  std::string mensagem;  ///< "ok": the whole trimmed message; "falhou": the reason as written
  bool de_conta = false; ///< "falhou" for an account reason (MOTIVOS_DE_CONTA)

  /// {estado, quando, conta, servidor, mensagem, de_conta}, in this order.
  Json para_json() const;
  bool operator==(const EventoLogin&) const = default;
};

/// One terminal of the account board.
struct LinhaConta {
  std::string nome;      ///< the folder's last path component ("T1")
  std::string conta;     ///< from `ler_ini`
  std::string servidor;  ///< from `ler_ini`
  std::string estado;    ///< the event's, after the "trocada" rule
  std::string quando;
  std::string mensagem;
  bool de_conta = false;
  bool aberto = false;     ///< the caller's answer: is this terminal running
  bool tem_senha = false;  ///< `Config\accounts.dat` exists as a file

  /// The row's fields as a JSON object, in this order.
  Json para_json() const;
};

/// The account board of every test terminal.
struct Situacao {
  std::vector<LinhaConta> terminais;  ///< in the order given
  std::string conta;                  ///< the first row's; empty without rows
  std::string servidor;               ///< the first row's; empty without rows
  std::string principal;              ///< the first row's `nome`; empty without rows
  bool sem_conta = true;              ///< no rows, or the first row has no account
  std::vector<std::string> falhou;    ///< rows "falhou" with `de_conta`, the first included
  std::vector<std::string> diferentes;///< rows after the first whose (conta, servidor) differ exactly

  /// {terminais, conta, servidor, principal, sem_conta, falhou, diferentes}:
  /// the keys of the account screen's reply.
  Json para_json() const;
};

/// The text of a terminal file's bytes: FF FE or FE FF mean UTF-16 in that
/// order (mark dropped); else, with at least 4 bytes whose second and fourth
/// are 0, UTF-16 little-endian; else UTF-8. Bytes that do not decode become
/// U+FFFD; never fails.
std::string _texto(std::string_view raw);

/// The day logs of the terminal's "logs" folder (entries named by eight
/// digits and ".log"), newest (greatest name) first; empty when the folder
/// does not exist.
std::vector<std::filesystem::path> _logs(const std::filesystem::path& pasta_terminal);

/// The text of the file's last `max_bytes` bytes: the whole file through
/// `_texto` when it is no larger; else from an even offset (one byte earlier
/// when the cut is odd) to the end the file has now, as UTF-16 little-endian
/// when the tail's second or fourth byte is 0, else UTF-8, bad bytes replaced
/// and no mark looked for. Its first line may be cut. Raises ErroSO when the
/// file cannot be opened or read.
std::string _fim_do_arquivo(const std::filesystem::path& arq, long long max_bytes);

/// The account of `Config\common.ini`: the first line anywhere in the file
/// that starts exactly with "Login=" and the first with "Server=", values
/// trimmed. Empty texts when the file or a line is missing; ErroSO when the
/// file exists but cannot be read.
Login ler_ini(const std::filesystem::path& pasta_terminal);

/// The newest login event of the newest `dias` day logs (counted in files,
/// whatever their dates), each read through its last `max_bytes` bytes and
/// walked from its last line: a line is looked at when it has at least 5
/// tab-separated columns and column 3 is exactly "Network"; its trimmed
/// column 4 must start with "'<digits>': authorized on <server> through " or
/// "'<digits>': authorization on <server> failed (<reason>)". The first such
/// line wins. A day log that cannot be read is passed over. "sem_registro"
/// when none is found. A new record on every call.
EventoLogin ultimo_evento(const std::filesystem::path& pasta_terminal, long long max_bytes = MAX_BYTES,
                          int dias = DIAS);

/// The login events already read, per terminal folder, for a board that is
/// polled: a day log of a busy terminal holds megabytes, and reading every
/// tail again on each poll would take seconds. An answer is kept while the
/// day logs it was read from are unchanged: the same newest `dias` names,
/// each with the same size and modification time, looked at (a listing and
/// a few `stat`s) before every answer. Safe from any thread; nothing is read
/// under its lock. It keeps one answer per folder and limits, at most
/// `MAX_PASTAS` of them (all dropped when more come).
class MemoriaEventos {
 public:
  static constexpr size_t MAX_PASTAS = 256;

  /// `conta::ultimo_evento(pasta_terminal, max_bytes, dias)`, from memory
  /// while its day logs are unchanged.
  EventoLogin ultimo_evento(const std::filesystem::path& pasta_terminal, long long max_bytes = MAX_BYTES,
                            int dias = DIAS);

 private:
  std::mutex trava_;
  std::map<std::string, std::pair<std::string, EventoLogin>> feitos_;  // folder and limits -> (logs' marks, event)
};

/// Whether a terminal folder is running, as the caller can tell.
using Aberto = std::function<bool(const std::filesystem::path&)>;

/// The board over `terminais` (the first is the main terminal). Each row
/// holds `ler_ini` and `ultimo_evento` (defaults); a "falhou" row becomes
/// "trocada" (mensagem MENSAGEM_TROCADA, `de_conta` false, time, account and
/// server kept) when `Config\accounts.dat` was modified strictly after the
/// failure, both read as local date and time (the file's with its fraction);
/// a failure time that does not read as "%Y-%m-%d %H:%M:%S" keeps the row
/// "falhou". `aberto` is asked once per terminal; absent means not running.
/// Errors other than unreadable day logs (a `common.ini` that exists but
/// cannot be read, an `accounts.dat` whose time cannot be read) reach the caller.
/// With `memoria` the events come through it (same answers, fewer reads).
Situacao situacao(const std::vector<std::filesystem::path>& terminais, const Aberto& aberto = {},
                  MemoriaEventos* memoria = nullptr);

/// The gate before a run: for a last event "falhou" with `de_conta` (the
/// "trocada" rule does not apply here: a refusal holds until a newer
/// authorization line), the text "'<conta>' em <servidor>: <mensagem>
/// (<quando>)"; otherwise none and the run may start.
std::optional<std::string> conta_bloqueada(const std::filesystem::path& pasta_principal);

// ---------------------------------------------------------------------------
// Copying the saved login and opening a terminal.

/// A terminal the copy passed over.
struct Pulado {
  std::string nome;    ///< folder name
  std::string motivo;  ///< "pasta do MT5 nao encontrada" or "MT5 aberto (o agente esta rodando?)"
};

/// What `copiar_login` did.
struct Copia {
  std::string conta;                  ///< the main terminal's account
  std::string servidor;               ///< its server; "" when none
  std::vector<std::string> copiados;  ///< folder names that received the login, in order
  std::vector<Pulado> pulados;        ///< folders passed over, in order

  /// {conta, servidor, copiados, pulados: [{nome, motivo}]}, in this order.
  Json para_json() const;
};

/// Sets "Login=" + `conta` and "Server=" + `servidor` in the first "[Common]"
/// section of the ini file `arq` (created when missing): the section's lines
/// whose key is Login or Server in any letter case are removed and the two
/// new lines stand right under the header (a "[Common]" header is put first
/// when none exists); every other line stays. Line ends kept (CR LF when the
/// text has one). Written UTF-16 little-endian with FF FE when the file began
/// with either UTF-16 mark or was missing or empty, else UTF-8 without mark,
/// replacing the file in one step. Errors reach the caller; the file changes
/// only by that last step.
void _trocar_conta_no_ini(const std::filesystem::path& arq, const std::string& conta, const std::string& servidor);

/// Copies the saved login of `principal` to each of `outros`, in order:
/// `Config\accounts.dat` whole (its previous one first kept as
/// `accounts.dat.tv_anterior`; times and attributes carried over, since the
/// board compares that file's time with the last refused login) and the
/// login lines of `Config\common.ini`. Passes over the main folder itself
/// (compared as absolute Windows paths without case), lists folders without
/// `Config` or running (`aberto`) in `pulados`. Raises ErroConta, before
/// anything changes, when the main terminal has no saved login or is running.
/// A file-system error ends the copy there (ErroSO), nothing rolled back.
Copia copiar_login(const std::filesystem::path& principal, const std::vector<std::filesystem::path>& outros,
                   const Aberto& aberto);

/// Starts `<pasta>\<exe>` with "/portable" in `pasta`, in a normal window,
/// and returns at once keeping no handle. Raises ErroConta "nao achei o MT5
/// em <pasta>" when the program is not a file; a failed start reaches the
/// caller (ErroSO).
void abrir_para_entrar(const std::filesystem::path& pasta, const std::string& exe = "terminal64.exe");

// ---------------------------------------------------------------------------
// The login check in the background.

/// Checks in the background whether a terminal really gets in: starts it,
/// reads its newest day log every `passo_s` seconds for an authorization or
/// refusal stamped at or after the check's start, closes it again and
/// publishes the outcome. One check at a time; a running check cannot be
/// cancelled by a caller.
///
/// The state record (`estado`), replaced whole under the object's lock:
/// - idle: {rodando: false};
/// - running: {rodando: true, inicio: "HH:MM:SS", terminal: folder name};
/// - ended: {rodando: false, fim: "HH:MM:SS", terminal} and the outcome's
///   keys: the event of `ultimo_evento` (1 MiB tail, newest day log) as it
///   is; or {estado: "sem_registro", mensagem: "o MT5 nao registrou a entrada
///   no tempo esperado"} when nothing new came within `espera_s`; or
///   {estado: "erro", mensagem: "<kind>: <text>"} when `abrir` or a log read
///   failed.
///
/// The object owns its thread. Its body catches everything, always calls
/// `fechar` after `abrir` was called (a failure of `fechar` is only logged as
/// "conferencia da conta: nao consegui fechar o MT5 de <pasta>"), and always
/// ends the record not running, a failed thread start included. Destroying
/// the object (program exit) ends the wait at the next log read, still calls
/// `fechar`, and joins: no check outlives it.
class Conferencia {
 public:
  /// Opens or closes the terminal of a folder; may raise.
  using Acao = std::function<void(const std::filesystem::path&)>;

  /// Idle. `passo_s`: the pause before each log read (3 s; tests shorten it).
  explicit Conferencia(double passo_s = 3.0);
  ~Conferencia();
  Conferencia(const Conferencia&) = delete;
  Conferencia& operator=(const Conferencia&) = delete;

  /// Starts a check of `pasta` and returns at once: true when started,
  /// false (record unchanged) while one runs. `abrir` must start the
  /// terminal and return without waiting for it; `fechar` must close it and
  /// return when it is closed or given up on. The deadline, `espera_s` ahead
  /// on the monotonic clock, counts from `abrir`'s return; the test against
  /// it comes before each pause, so the last read may start up to `passo_s`
  /// after it. Raises ErroSO when the thread cannot start (the record then
  /// holds that "erro" outcome, not running).
  bool comecar(const std::filesystem::path& pasta, Acao abrir, Acao fechar, double espera_s = 120.0);

  /// A copy of the state record, taken under the lock.
  Json estado() const;

 private:
  void _rodar(const std::filesystem::path& pasta, const Acao& abrir, const Acao& fechar, double espera_s);

  const double passo_s_;
  mutable std::mutex _trava;  // guards estado_
  Json estado_;
  std::mutex trava_fio_;      // guards fio_ between two starts
  std::thread fio_;
  Evento sair_;               // set by the destructor
};

}  // namespace quorvex::conta
