// The companion's MCP server (program argument `corvath-mcp`): seven tools
// over standard input and output that tell an AI client, in short Portuguese
// texts, what the companion robot CorvathPro ("Ostrivel") reports about the
// live accounts of this PC, and one action tool that sends the robot a
// command after the person at the PC confirmed it in a window.
//
// It reads only the companion folder (the files of quorvex/servicos/corvath.hpp; this
// reader, `Dados`, is the server's own and keeps the status age with its
// fractions) and writes only a confirmed command there, as
// comandos/<login>_<id>.txt. No settings file, no terms of use, no MT5; no
// tool opens or closes a trade, deletes anything or switches a protection
// off. The framing is the MCP line server of quorvex/mcp/mcp_servidor.hpp; tool
// descriptions are English, tool answers Portuguese. The log goes to standard
// error through the logger "corvath.mcp".
//
// A confirmer reaches the tools only through the constructor of
// `Ferramentas`: no setting, flag or environment value confirms for the
// person, and the default one (`confirmar_na_tela`) answers no whenever there
// is no window to show.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorvex/mcp/mcp_servidor.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"

namespace quorvex::corvath_mcp {

/// Protocol version answered when the client names none.
inline constexpr const char* PROTOCOLO = "2025-06-18";
/// The server's version in the "initialize" reply.
inline constexpr const char* VERSAO = "1.0";
/// The server's name in the "initialize" reply.
inline constexpr const char* NOME = "corvath";
/// The "instructions" of the "initialize" reply.
inline constexpr const char* INSTRUCOES =
    "Ostrivel: protection of robots and of the live account in MetaTrader 5. Start with 'corvath_situacao'. "
    "Actions only with the person's confirmation on the PC; it never opens or closes trades. Results are in "
    "Portuguese: answer the user in their own language.";
/// Seconds the action tool waits for the robot's reply.
inline constexpr double ESPERA_RESPOSTA_S = 20;
/// Age of a status file (seconds) above which the tools warn that it is stale.
inline constexpr double STATUS_VELHO_S = 120;
/// Range of a non-zero limit multiple, both ends included (0: the default).
inline constexpr double MULTIPLO_MIN = 1.0;
inline constexpr double MULTIPLO_MAX = 2.0;
/// Seconds the confirmation window waits for the person.
inline constexpr int CONFIRMACAO_S = 120;
/// Title of the confirmation window.
inline constexpr const char* TITULO_CONFIRMACAO = "Ostrivel - confirmar ação";
/// Answer of the action tool when the person did not confirm.
inline constexpr const char* CANCELADO =
    "Cancelado: a pessoa não confirmou na janela do PC (ou não respondeu em 2 minutos). Nada foi feito.";

/// The server's request error: one Portuguese sentence for the AI client to
/// read and correct (a wrong account, a robot that does not exist). Answered
/// as the tool result "Nao deu: " + the sentence. Not the web interface's
/// request error of the same name.
class ErroDoPedido : public ErroValor {
 public:
  using ErroValor::ErroValor;
};

/// The companion folder: CORVATH_PASTA when set and not empty, else
/// APPDATA/MetaQuotes/Terminal/Common/Files/CorvathPro (relative to the
/// working folder when APPDATA is unset). Not checked; never fails.
std::filesystem::path pasta_padrao();

/// `v` read as a number (a JSON number, or a decimal text with blanks around
/// it allowed) in fixed point with `casas` decimals, "." and no grouping
/// (2.675 -> "2.67", 0 decimals -> no point); "-" for null, booleans, texts
/// that are no number and anything else. Never fails.
std::string _n(const Json& v, int casas = 2);

/// A plain-text table: the labels joined by " | ", then one line per row with
/// its cells joined by " | " (null as "-", texts as they are, numbers in their
/// shortest form: 12.0 stays "12.0"); lines joined by "\n", none after the
/// last; with no rows, the header line alone.
std::string _tabela(const std::vector<std::string>& cab, const std::vector<std::vector<Json>>& linhas);

/// The eight metrics of a robot or group entry, in this order, each a double
/// or null: acerto, empate, folga, ganho_medio, perda_media, payoff, pf,
/// expectativa (formulas of the companion's own panel; a guarded division
/// gives null, empate too when the averages add up to 0). Counts and sums that
/// are absent, null, 0 or empty count as 0. Raises ErroValor for a count or sum
/// given as text that is no number (counts: no integer) and ErroTipo for a
/// value of another kind or a `trades` that is no number.
Json metricas(const Json& r);

/// One column of the robots table.
struct Coluna {
  std::string chave;   ///< the key the AI names in `colunas` and `ordenar`
  std::string rotulo;  ///< the header label
  /// The cell from the robot entry and its metrics: a text, a number or null.
  /// The `magic` cell raises ErroChave when the entry has no magic.
  std::function<Json(const Json& r, const Json& m)> celula;
};

/// The 34 robot columns, in order (magic ... slippage_dinheiro).
extern const std::vector<Coluna> COLUNAS;
/// The 17 default columns of the robots tool, in order.
extern const std::vector<std::string> COLUNAS_PADRAO;
/// The column of key `chave`; nullptr when there is none.
const Coluna* coluna(const std::string& chave);

/// The tool catalogue: the seven tools in the order of "tools/list", their
/// English descriptions and input schemas (the `colunas` and `ordenar` enums
/// built from COLUNAS).
extern const std::vector<mcp_servidor::Definicao> DEFINICOES;
/// The "tools/list" entries of DEFINICOES.
Json lista_ferramentas();

/// Asks the person at the PC, in a window above all others (Windows only),
/// whether to do what `texto` says; true only when "Sim, confirmo" was clicked
/// before the window closed by "Não", by its title bar or after `timeout_s`.
/// Enter and Space never confirm (no default button). Returns when the window
/// is gone. Where there is no window toolkit (every build but Windows) it logs
/// the warning "<toolkit> indisponível: ação recusada por falta de
/// confirmação" and answers false at once; so does any failure to show it.
bool confirmar_na_tela(const std::string& titulo, const std::string& texto, int timeout_s = CONFIRMACAO_S);

/// The companion folder reader of the server: bound to one folder, nothing
/// cached, every call reads the files afresh. Its request errors are
/// ErroDoPedido; it never changes a file of the companion and writes only
/// command files. Safe from any thread.
class Dados {
 public:
  /// Binds to `pasta`, which need not exist.
  explicit Dados(std::filesystem::path pasta);
  const std::filesystem::path& pasta() const { return pasta_; }

  /// The status records of every `status_*.json` in path order: the file's
  /// object plus `_idade_s` (seconds since its modification, with
  /// fractions). Unreadable, non-UTF-8 or non-JSON files are skipped; a file
  /// of JSON that is not an object raises ErroTipo. A missing folder: [].
  Json contas() const;
  /// One account's record. `login` absent or empty: the only account, or
  /// ErroDoPedido "há mais de uma conta; informe 'conta': <logins>"; else the
  /// first whose conta.login as text equals it, or ErroDoPedido "conta
  /// <login> não tem Ostrivel rodando". No account at all: ErroDoPedido
  /// "nenhum Ostrivel encontrado em <pasta> (o robô CorvathPro está ligado no
  /// MT5?)". A record without conta.login raises ErroChave where it is read.
  Json conta(const Json& login) const;
  /// The records {conta, corretora, mt5, grafico, inicio, visto, arquivo} of
  /// every `instancias/*.txt` with six fields or more, in path order
  /// (unreadable files skipped; bytes that are not UTF-8 raise
  /// ErroDecodificacao).
  Json instancias() const;
  /// The last `limite` (at least 1) rows of diario_<login>.csv after its
  /// header, oldest first, every field kept; read as a stream. The login must
  /// be 1 to 20 digits (any program of the PC can write a status file naming
  /// another): ErroDoPedido "conta inválida". Absent file: [].
  Json diario(const Json& login, std::int64_t limite) const;
  /// Writes `linha` and CR LF to comandos/<login>_<id>.txt in one step
  /// (folders created) and answers the id (corvath::novo_id). Login as for
  /// `diario`. Raises ErroSO when it cannot be written.
  std::string gravar_pedido(const Json& login, const std::string& linha) const;
  /// The trimmed text of respostas/<login>_<id>.txt as soon as it is not
  /// empty, looking at once and every 0.5 s until `espera_s` has passed (no
  /// look for 0 or less); none without a reply. A reply not yet readable
  /// counts as none; bytes that are not UTF-8 raise ErroDecodificacao. Blocks
  /// the caller up to `espera_s`.
  std::optional<std::string> esperar_resposta(const Json& login, const std::string& id, double espera_s) const;

 private:
  std::filesystem::path pasta_;
};

/// "ATENÇÃO: dados de <minutes> min atrás -- o Ostrivel desta conta pode
/// estar parado ou o MT5 fechado." and a line break when the record's
/// `_idade_s` is above STATUS_VELHO_S; else "".
std::string _aviso_idade(const Json& c);

/// The first robot of `c.robos` whose magic as text equals `magic` as text;
/// ErroDoPedido "robô <magic> não aparece no Ostrivel da conta <login>".
Json _robo(const Json& c, const Json& magic);

/// How the action tool asks the person: confirmar(titulo, texto) answers true
/// only when the person confirmed.
using Confirmador = std::function<bool(const std::string& titulo, const std::string& texto)>;

/// The tools object: one operation per tool, named as the tool, each taking
/// the call's arguments object and answering one short Portuguese text.
/// Refusals raise ErroDoPedido; a missing field of the companion's records
/// raises ErroChave, a value of the wrong kind ErroTipo or ErroValor.
class Ferramentas {
 public:
  /// `confirmar` empty: confirmar_na_tela with its 120 s. `espera_s`: the
  /// action tool's wait for the robot's reply.
  explicit Ferramentas(Dados dados, Confirmador confirmar = {}, double espera_s = ESPERA_RESPOSTA_S);

  /// Summary of every account (capital, day, lock, robots blocked and in
  /// attention, desk mode, extra protections), or "Nenhum Ostrivel
  /// encontrado em <pasta>. O robô CorvathPro está ligado em algum MT5?".
  std::string corvath_situacao(const Json& a);
  /// The robots table of one account: columns `colunas` (list or text with
  /// ","; magic always first), filters `estado` and `carteira`, sorted by
  /// `ordenar` (default pct_limite), highest first, at most 200 rows.
  std::string corvath_robos(const Json& a);
  /// How one robot's limit was set, how much of it is used, its record since
  /// the start and why it is blocked.
  std::string corvath_explicar_robo(const Json& a);
  /// The account's groups by symbol (`por` "ativo", the default) or by the
  /// client's portfolio (`por` "carteira"), with the whole-account record.
  std::string corvath_carteiras(const Json& a);
  /// Where the companion runs on this PC, and the accounts where it runs twice.
  std::string corvath_instancias(const Json& a);
  /// The last `limite` (30 by default, 1 to 300) journal entries of one account.
  std::string corvath_diario(const Json& a);
  /// Checks one action against the status, asks the person through the
  /// confirmer and, only on yes, writes the command and waits `espera_s` for
  /// the robot's reply: "Feito: ...", "O Ostrivel recusou: ...", the no-reply
  /// text, or CANCELADO (nothing written).
  std::string corvath_preparar_acao(const Json& a);

  const Dados d;
  const Confirmador confirmar;
  const double espera_s;
};

/// The companion's MCP line server over a tools object (not owned): the
/// seven tools of DEFINICOES, no gate, this module's ErroDoPedido.
class Servidor : public mcp_servidor::Servidor {
 public:
  explicit Servidor(Ferramentas& ferramentas);
  Ferramentas& f;
};

/// The entry of the `corvath-mcp` role: protocol channel and log set up, the
/// folder of pasta_padrao() logged as "MCP do Corvath pronto (<pasta>)", then
/// the server on standard input until it ends. Raises ErroSO when the
/// protocol channel fails.
void main();

}  // namespace quorvex::corvath_mcp
