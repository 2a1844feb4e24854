// The web interface's side of the companion file protocol.
//
// The companion robot CorvathPro (sold as "Ostrivel") guards the trader's live
// accounts from inside the trader's own MT5 terminals and shares one folder
// with this system: it writes the account status, its journal, its running
// instances, the replies to commands and report-open requests; this system
// writes the limits file and, only after the person confirmed, one command
// line per action. Nothing here talks to MT5 or opens a trade.
//
// Layout of the companion folder (`pasta`):
//   status_<login>.json         the account status record (companion, ~every 10 s)
//   diario_<login>.csv          the companion's journal (";" separated, quoted)
//   instancias/<nome>.txt       one running instance: conta;corretora;mt5;grafico;inicio;visto
//   comandos/<login>_<id>.cmd   one action line from the web screen (this module)
//   respostas/<login>_<id>.txt  the companion's reply: "OK;..." or "ERRO;..."
//   limites_<login>.csv         robot limits from the backtests (this module)
//   abrir/<nome>.txt            a report the companion asks to be shown
// Companion files are read as UTF-8 with an optional byte-order mark; the
// files written here are UTF-8 without one, with CR LF line ends, replaced in
// one step (plataforma::gravar_atomico). A login is 1 to 20 ASCII digits and a
// magic number 1 to 19, checked before either reaches a file name or a command
// line.
//
// Every function is a plain function that reads the folder afresh and keeps
// nothing between calls; they are safe from any thread. Each takes an
// optional folder `p`: empty means `pasta()`. Logins and magic numbers may be
// given as text or as numbers and are compared in their text form
// (texto_de_valor: 123 and "123" match, "0123" does not).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/nucleo/regex.hpp"

namespace quorvex::corvath {

/// A status file last modified more than this long ago (seconds) is stale.
inline constexpr int STATUS_VELHO_S = 120;
/// The actions that may be sent to the companion.
inline const std::vector<std::string> ACOES = {"liberar", "multiplo", "destravar_conta"};
/// Header line of the limits file.
inline constexpr const char* CABECALHO_LIMITES = "magic;dd_ref;lote_ref;lote_max;nome;fonte";
/// Bounds of a robot's limit multiple (0 sends the robot back to the default).
inline constexpr double MULTIPLO_MIN = 1.0;
inline constexpr double MULTIPLO_MAX = 2.0;
/// The web screen's wait for the companion's reply, seconds.
inline constexpr double ESPERA_PADRAO_S = 15.0;
/// Pause between two passes of the report opener, seconds.
inline constexpr double INTERVALO_VIGIA_S = 2.0;
/// What `enviar_acao` answers when no reply came in time.
inline constexpr const char* SEM_RESPOSTA =
    "enviado; o Ostrivel ainda não respondeu (ele aplica quando voltar a rodar; veja o diário)";

/// The module's refusal: one Portuguese sentence for the screen (wrong
/// account, robot not blocked, bad limits row). The web services raise it
/// again as their request error with the same sentence.
class ErroCorvath : public ErroValor {
 public:
  using ErroValor::ErroValor;
};

/// Whether `texto` is a valid login: 1 to 20 ASCII digits and nothing else.
bool login_valido(std::string_view texto);
/// Whether `texto` is a valid magic number: 1 to 19 ASCII digits.
bool magic_valido(std::string_view texto);

/// A new command id: the local time as "%Y%m%d%H%M%S", "_" and 6 random
/// lower-case hexadecimal digits (21 characters), so that two commands of the
/// same second and account never share a file name.
std::string novo_id();

/// The companion folder: CORVATH_PASTA when set and not empty, taken as it
/// is; else APPDATA (empty when unset, so then a path under the working
/// folder) joined with MetaQuotes/Terminal/Common/Files/CorvathPro. The folder
/// need not exist.
std::filesystem::path pasta();

/// The account status records, one per readable `status_*.json` of the folder
/// in ascending file-name order (byte order; letter case ignored on Windows):
/// the file's JSON object unchanged plus `_idade_s` (whole seconds since its
/// last modification, half to even; negative for a time in the future) and
/// `_parado` (`_idade_s` > STATUS_VELHO_S). A file that cannot be read, is not
/// UTF-8, not JSON or not a JSON object is left out silently (the companion
/// may be writing it); a missing folder gives an empty list.
Json contas(const std::filesystem::path& p = {});

/// The first record of `contas(p)` whose `conta.login` as text equals `login`
/// as text; a record without it matches nothing. Raises ErroCorvath "a conta
/// <login> não tem Ostrivel rodando" when none does.
Json conta(const Json& login, const std::filesystem::path& p = {});

/// One instance file read as a record {conta, corretora, mt5, grafico
/// (fields 1 to 4 as they stand), inicio, visto (fields 5 and 6 as integers
/// when all ASCII digits and within 64 bits, else 0)}: its trimmed text split
/// at ";" into at least six fields. Nothing when the file cannot be read or
/// has fewer fields; ErroDecodificacao when its bytes are not UTF-8. Both
/// readers of the instances (this module's and the companion's MCP server)
/// take their records from here.
std::optional<Json> ler_instancia(const std::filesystem::path& arquivo);

/// The instance records, one per `instancias/*.txt` whose trimmed text splits
/// at ";" into at least six fields, in ascending file-name order: {conta,
/// corretora, mt5, grafico (fields 1 to 4 as they stand), inicio, visto
/// (fields 5 and 6 as integers when all ASCII digits and within 64 bits,
/// else 0), arquivo (the file name), vivo (now - visto <= 60 s), estado}.
/// `estado` is "parado" when not live; among the live records of one `conta`
/// the one with the smallest (inicio, arquivo) is "principal", the others
/// "observando". A file that cannot be read is skipped; one whose bytes are
/// not UTF-8 fails the whole listing (ErroDecodificacao). A missing folder
/// gives an empty list.
Json instancias(const std::filesystem::path& p = {});

/// The last `limite` (held to 1..1000) rows of `diario_<login>.csv`, oldest
/// first, each a list of its first four fields (date and time, level, magic,
/// message); the first non-empty row is the header and blank lines are
/// dropped; quoted fields may hold line breaks. Read as a stream, keeping only
/// the rows asked for. Raises ErroCorvath "conta inválida" for a bad login
/// (before it touches a file name); an absent file gives an empty list; a file
/// that cannot be read raises ErroSO, one that is not UTF-8 ErroDecodificacao.
Json diario(const Json& login, std::int64_t limite = 100, const std::filesystem::path& p = {});

/// The command line of action `acao` for the status record `c`, checked
/// against it: "DESTRAVAR_CONTA" (the account is locked), "LIBERAR;<magic>"
/// (the robot is blocked) or "MULTIPLO;<magic>;<valor with two decimals>"
/// (`valor` 0 or within 1..2; a number or a text with a decimal point). The
/// magic in the line is the robot's as the status holds it, and it must be 1
/// to 19 digits, so nothing in a status file can add a command. Raises
/// ErroCorvath, in this order: "ação inválida"; "a conta não está travada";
/// "o robô <magic> não aparece no Ostrivel desta conta"; "o robô <magic> não
/// está bloqueado"; "informe o múltiplo (ex.: 1,5; 0 volta ao padrão)"; "o
/// múltiplo precisa ficar entre 1 e 2 (0 volta ao padrão)"; "o Ostrivel mostra
/// um número mágico inválido (<magic>)".
std::string montar_acao(const Json& c, const std::string& acao, const Json& magic = nullptr,
                        const Json& valor = nullptr);

/// Sends `linha` to the companion: writes it and CR LF to
/// comandos/<login>_<id>.cmd in one step (folders created), then looks for
/// respostas/<login>_<id>.txt at once and every 0.5 s until `espera_s` has
/// passed (none at all for 0 or less). Answers {ok, mensagem, id}: `ok` true
/// when the reply's text before its first ";" is "OK", false for any other
/// reply, null without one; `mensagem` the text after the first ";", or the
/// whole reply when that is empty or there is none, or SEM_RESPOSTA. A reply
/// that cannot be read yet counts as none; one that is not UTF-8 raises
/// ErroDecodificacao. Nothing is deleted. Raises ErroCorvath "conta inválida"
/// for a bad login, ErroSO when the command cannot be written. Blocks the
/// caller up to `espera_s`.
Json enviar_acao(const Json& login, const std::string& linha, double espera_s = ESPERA_PADRAO_S,
                 const std::filesystem::path& p = {});

/// One limits suggestion per approved robot (names compared without letter
/// case, the first row of each wins), in the rows' order: {teste, robo,
/// simbolo, dd_ref (the row's dd), lote_ref, magic, magic_do_robo}. The
/// inputs are the robot's defaults in `padroes` (keyed by the lower-case
/// name; may be null) overlaid by the row's `parametros` (a map or its JSON
/// text); `magic` comes from the first input whose name holds "magic",
/// `lote_ref` from the first whose name matches the lot pattern (value as
/// found). `magic` is the value's exact digits for an integer or a text of
/// digits (leading zeros dropped), the truncated integer of another number
/// or numeric text, and "" otherwise (also for a value that is not finite or
/// beyond 64 bits); `magic_do_robo` tells whether one was found. Pure; raises
/// nothing for such inputs.
Json sugestoes(const Json& aprovados, const Json& padroes = nullptr);
/// The name by which `sugestoes` tells the robots of `aprovado` (one of its
/// rows) apart: its `robo` as text, in lower case ("" when it has none).
std::string robo_da_sugestao(const Json& aprovado);

/// The value of the first entry of the map `parametros`, in its order, whose
/// name `padrao` finds (anywhere in the name); null when none does or when
/// `parametros` is not a map.
Json _achar(const Json& parametros, const Regex& padrao);

/// Whether `v` reads as a floating-point number: a JSON number (not a
/// boolean), or a text holding a decimal number (blanks around it, a sign,
/// "." and an exponent allowed; "inf" and "nan" too). Never raises.
bool _num(const Json& v);

/// Writes limites_<login>.csv for the rows `linhas` (a list of maps with
/// magic, dd_ref, lote_ref, lote_max, nome): the header CABECALHO_LIMITES, then
/// per row "magic;dd_ref (2 decimals);lote_ref (%g);lote_max (%g, 0 when
/// blank);nome (";", CR and LF made blanks, at most 80 characters);TV", CR LF
/// after every line, replaced in one step (folder created). Checks every row
/// before writing anything; raises ErroCorvath, in this order: "conta
/// inválida"; "linha <n>: número mágico inválido (<magic>|vazio)"; "número
/// mágico repetido: <magic>"; "linha <n>: DD ou lote inválido" (not a number,
/// or not finite: an infinite limit would switch the live guard off); "linha
/// <n>: DD e lote precisam ser maiores que zero". Raises ErroSO when writing
/// fails (the old file then stays whole). Answers {arquivo, robos}.
Json gravar_limites(const Json& login, const Json& linhas, const std::filesystem::path& p = {});

/// The rows of limites_<login>.csv after its first record, blank records
/// dropped, each a map from the header names of CABECALHO_LIMITES (not the
/// file's own) to its fields as text (a short record gives fewer keys). An
/// absent file gives an empty list. Raises ErroCorvath "conta inválida",
/// ErroSO when the file cannot be read, ErroDecodificacao when it is not UTF-8.
Json ler_limites(const Json& login, const std::filesystem::path& p = {});

/// Opens an address (see plataforma::Sistema::abrir_endereco).
using Abridor = std::function<void(const std::string& endereco)>;

/// Serves the report-open requests: every `abrir/*.txt` (letter case
/// ignored), in name order without regard to case. Each request's text
/// (UTF-8, byte-order mark skipped, blanks and quotes at both ends removed) is
/// the target; the request is deleted (one that cannot be read or deleted
/// stays for a later pass). A target is opened, through `abrir` (default: the
/// platform's opener) as a file:// address with blanks, control characters,
/// "#", "%" and "?" percent-encoded, only when it is an existing regular
/// `.html` file (letter case ignored) that lies inside the companion folder,
/// both made canonical (links resolved) and compared component by component,
/// so ".." or a link cannot lead out; a relative target is taken against the
/// working folder. Any other target is refused with the warning "corvath:
/// pedido de abrir recusado (<target>)" on the logger "quorvex". Answers the
/// targets opened, as their requests held them. Raises what listing the
/// folder or the opener raises.
std::vector<std::string> abrir_relatorios(const std::filesystem::path& p = {}, const Abridor& abrir = {});

/// The report opener of the web interface: a thread that calls
/// `abrir_relatorios(p, abrir)` at once and then every `intervalo_s` until the
/// object is destroyed. An error of a pass is logged as "corvath: <text>" on
/// the logger "quorvex" and the next pass comes as usual. The web interface
/// keeps one for its life, started after its HTTP server and before it
/// serves.
class VigiaRelatorios {
 public:
  explicit VigiaRelatorios(std::filesystem::path p = {}, Abridor abrir = {}, double intervalo_s = INTERVALO_VIGIA_S);
  /// Stops the thread and waits for a pass in progress to end.
  ~VigiaRelatorios();
  VigiaRelatorios(const VigiaRelatorios&) = delete;
  VigiaRelatorios& operator=(const VigiaRelatorios&) = delete;

 private:
  void rodar();

  std::filesystem::path pasta_;
  Abridor abrir_;
  double intervalo_s_;
  std::mutex trava_;
  std::condition_variable acordar_;
  bool parar_ = false;
  std::thread fio_;
};

}  // namespace quorvex::corvath
