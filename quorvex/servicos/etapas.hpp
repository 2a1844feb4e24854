// Optimizations by parts: a robot's inputs optimized in stages instead of all
// at once, each later stage starting from the best combination that the
// earlier stage found for that robot.
//
// Two forms share this module and its plan folder `dados/etapas`:
//   - the two-part optimization (first plan format, no "versao"): a first
//     battery optimizes every robot's exit inputs; when it ends, a second
//     battery optimizes the entries with the exits fixed at each robot's best
//     combination (`salvar_plano`, `ler_plano`, `montar_etapa2`, `ao_fim`);
//   - the staged optimization ("versao" 2): up to nine stages per robot, each
//     with an optimization battery and a confirmation battery of full tests,
//     the user's filter between stages and a closing real-ticks battery
//     (`salvar_plano_v2`, `achar_v2`, `situacao_v2`, `avancar`).
// Every battery of a plan is named after the plan, so a battery name alone
// leads back to its plan. The plan files are the only state: the functions
// start no threads, keep nothing between calls, and each step is recorded in
// the plan only after its tests are queued, so an interrupted step is taken
// again in full (the queue ignores a test whose id it already holds).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/ordered_map.hpp>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/relatorios/otimizacao.hpp"
#include "quorvex/relatorios/parametros_mq5.hpp"

namespace quorvex {
class Fila;
}

namespace quorvex::etapas {

// ------------------------------------------------------- exits and stages

// The exit rule and the grouping of inputs into stages are rules on robot
// inputs, which the request builder needs as well; they live with the inputs
// reader (`parametros_mq5`) and keep their names here. `ErroEtapa` is the
// stage problem of both: one Portuguese sentence for the user, which the
// request builder and the web interface turn into their own request errors.
using parametros_mq5::_SAIDA;
using parametros_mq5::agrupar;
using parametros_mq5::eh_saida;
using parametros_mq5::ErroEtapa;
using parametros_mq5::etapa_sugerida;
using parametros_mq5::separar;

/// The least number of trades for a pass to count in the best combination.
constexpr std::int64_t MIN_TRADES = 200;

/// The best pass of an optimization, the one later stages start from.
struct MelhorCombinacao {
  std::int64_t passe = 0;     ///< the pass number
  Json valores;               ///< parameter name to the pass's value (`_limpo`), in the sheet's order
  std::int64_t trades = 0;    ///< the pass's trades
  double ret_dd = 0.0;        ///< its recovery factor rounded to 2 decimals (ties to even)
  bool poucos_trades = false; ///< no pass reached the minimum; the most trades won

  /// The mapping form {"passe", "valores", "trades", "ret_dd", "poucos_trades"}.
  Json json() const;
};

/// The best combination of a passes table: the highest recovery factor among
/// the passes with at least `min_trades` trades, a tie going to the smaller
/// drawdown in money (`lucro` / `recuperacao`, infinite where `recuperacao`
/// <= 0), the earliest pass on a full tie; with no such pass, the pass with the
/// most trades (a tie to the higher recovery factor, then the earliest).
/// Nothing for a table without passes. The first three columns are read by
/// `otimizacao::numero_de_criterio`: an empty cell is missing and ranks after
/// every number (a missing recovery factor also makes the drawdown
/// infinite), a number text is its number. Raises ErroChave naming a missing
/// column (`lucro`, `recuperacao`, `trades`, `passe`, a parameter), ErroTipo
/// when one of the first three holds other texts, ErroValor when the chosen
/// pass number or trade count is no integer.
std::optional<MelhorCombinacao> melhor_combinacao_de(const otimizacao::Passes& p,
                                                     std::int64_t min_trades = MIN_TRADES);

/// `melhor_combinacao_de` over the sheet at `caminho_xml` (read with
/// `otimizacao::passes`; its reading errors reach the caller).
std::optional<MelhorCombinacao> melhor_combinacao(const std::filesystem::path& caminho_xml,
                                                  std::int64_t min_trades = MIN_TRADES);

// ------------------------------------------------------- names

/// The battery-name rule: 1 to 40 of ASCII letters, digits, "_" and "-",
/// the whole text (a trailing line end included) checked.
bool nome_valido(std::string_view bateria);

/// The sentence that refuses a battery name outside the rule.
extern const char* const MENSAGEM_NOME;

/// Raises ErroEtapa(MENSAGEM_NOME) when `bateria` breaks the rule. Every
/// function here that makes a path from a battery name calls it first.
void exigir_nome(std::string_view bateria);

/// The label suffix of a two-part optimization's second-part tests.
extern const char* const SUFIXO_ETAPA2;  // "_entrada"
/// The suffix of a staged plan's closing real-ticks battery.
extern const char* const SUFIXO_TICKS;  // "_ticks"

/// The first 40 - (length of `sufixo`) characters of `b`, then `sufixo`: at
/// most 40 characters, `b` cut only when it must be. The derived-name rule of
/// the follow-up actions (`acoes::nome_derivado`); the closing real-ticks
/// battery of plan `b` is `_derivado(b, SUFIXO_TICKS)`.
std::string _derivado(std::string_view b, std::string_view sufixo);

/// The optimization battery of stage `k` of plan `b`: `b` for k = 1, else
/// `_derivado(b, "_e<k>")`.
std::string nome_otim(std::string_view b, std::int64_t k);

/// The confirmation battery of stage `k` of plan `b`: `_derivado(b, "_e<k>c")`.
std::string nome_conf(std::string_view b, std::int64_t k);

/// A robot's short name for labels and reports: its file name (backslashes
/// and slashes both separate folders) without the last extension, every run
/// of characters other than ASCII letters, digits, "_" and "-" made one "_",
/// cut to 40 characters; "robo" when nothing is left.
std::string _curto(std::string_view robo);

// ------------------------------------------------------- plan files

/// The plan folder `raiz`/dados/etapas. Creates nothing.
std::filesystem::path pasta(const std::filesystem::path& raiz);

/// Writes a plan in the plan-file form: UTF-8 JSON indented one space per
/// level, non-ASCII characters as themselves, keys in the plan's order, NaN
/// and the infinities as NaN/Infinity, the platform's line ends (CR LF on
/// Windows), no line end after the last brace; replaced in one step through a
/// temporary sibling unique to this writer, so a reader (in any process) sees
/// the old or the new plan and two writers never move each other's
/// half-written file into place. Raises ErroSO.
void _gravar(const std::filesystem::path& arq, const Json& plano);

/// The plan file as a JSON object, or nothing when it is absent, unreadable,
/// not UTF-8, not JSON or not an object.
std::optional<Json> _ler(const std::filesystem::path& arq);

/// Writes a new two-part plan for first battery `bateria` ({bateria,
/// bateria2, criado, etapa2_criada: null, robos}) and returns its path.
/// `robos` maps each first-battery test id to its robot entry ({"robo",
/// "entradas": {name: [de, passo, ate]}}). Raises ErroEtapa(MENSAGEM_NOME)
/// for a battery name outside the rule, ErroSO on a failed write.
std::filesystem::path salvar_plano(const std::filesystem::path& raiz, std::string_view bateria,
                                   std::string_view bateria2, const Json& robos);

/// The two-part plan of `bateria`, unchanged, or nothing: for a name outside
/// the rule, no file, a file that cannot be read or parsed or is not an
/// object, and a staged plan ("versao" 2). Reads only.
std::optional<Json> ler_plano(const std::filesystem::path& raiz, std::string_view bateria);

/// Creates the staged plan `bateria` ({versao: 2, bateria, criado,
/// otimizacao, n_etapas: the longest stage list, robos, passos: {}}) and
/// returns its path. `robos` maps each robot path to its list of stages (each
/// a mapping of parameter name to [de, passo, ate]).
/// Refuses, with ErroEtapa and nothing written: a name outside the rule
/// (MENSAGEM_NOME); an empty `robos`, a robot without stages or with more
/// than 9; a name that has a two-part plan or is an optimization or
/// confirmation battery of an existing staged plan ("ja existe uma otimizacao
/// em etapas com esse nome de bateria; escolha outro nome"). A name that is
/// only another plan's real-ticks battery or a two-part plan's second battery
/// is no clash. Nothing else is compared: a plan whose own derived batteries
/// an existing plan also derives (two 40-character names sharing their first
/// 36 characters) is accepted. A plan file of the same name that cannot be
/// read is no clash: it is replaced. The check and the write are not atomic
/// across processes. Raises ErroSO on a failed write.
std::filesystem::path salvar_plano_v2(const std::filesystem::path& raiz, std::string_view bateria,
                                      const Json& robos, std::int64_t otimizacao);

// ------------------------------------------------------- lookup and status

/// A battery's place in a staged plan.
struct EtapaBateria {
  std::int64_t etapa = 0;  ///< stage number, 1 to n_etapas
  std::string tipo;        ///< "otim" (optimization) or "conf" (confirmation)
};

/// Battery name to stage and kind, in the plan's order: per stage k from 1 to
/// n_etapas, `nome_otim` then `nome_conf` (a name made twice keeps its first
/// place and takes the later stage).
using MapaBaterias = nlohmann::ordered_map<std::string, EtapaBateria>;

/// The battery map of a staged plan, from its `bateria` and `n_etapas` (a
/// whole number, or a real or text holding one). Raises ErroChave for a
/// missing key, ErroValor for an `n_etapas` that is no whole number or above
/// 1000, ErroTipo for a `bateria` that is not text.
MapaBaterias baterias_v2(const Json& plano);

/// The step key of a battery: "e<k>c" for an optimization, "e<k>c_fim" for a
/// confirmation.
std::string chave_passo(std::int64_t etapa, std::string_view tipo);

/// What `achar_v2` found: the whole plan as read, the battery's stage and
/// kind; (nothing, 0, "") when no plan names the battery.
struct Achado {
  std::optional<Json> plano;
  std::int64_t etapa = 0;
  std::string tipo;
};

/// The staged plan that `bateria` belongs to. Nothing for a missing plan
/// folder or a name outside the rule; otherwise reads the ".json" files of the
/// folder in path order and returns the first staged plan whose battery map
/// holds the name. Unreadable files, files that are not JSON objects, plans of
/// another version and damaged staged plans (no valid `bateria`, no whole
/// `n_etapas`) are passed over. Reads only; logs nothing.
Achado achar_v2(const std::filesystem::path& raiz, std::string_view bateria);

/// Whether the battery belongs to an optimization plan: it has a two-part
/// plan, or else a staged plan names it.
bool faz_parte(const std::filesystem::path& raiz, std::string_view bateria);

/// The state of the battery's staged plan at that battery, or nothing when no
/// staged plan names it: {versao: 2, plano, etapa, total, tipo, feito,
/// criado, proxima, info, ticks, ultima}.
std::optional<Json> situacao_v2(const std::filesystem::path& raiz, std::string_view bateria);

// ------------------------------------------------------- two-part step

/// Whether the battery has ended: it has at least one test in the queue and
/// every one is "feito" or "falhou" (one "pendente", "rodando" or "pausado"
/// test means it has not). Reads only.
bool bateria_terminou(Fila& fila, std::string_view bateria);

/// The second part of a two-part plan: one test per robot entry that can go
/// on, and one report record per entry, both in the order of the plan's
/// `robos`. A robot that cannot go on gets {robo, ok: false, motivo} with
/// "a 1a etapa deste robo falhou", "nao li a planilha da otimizacao (...)",
/// "a otimizacao nao gerou combinacoes", "a planilha da otimizacao nao tem
/// <names>" or "a faixa de entrada <name> nao tem tres numeros", and no test;
/// any other robot {robo, ok: true, passe, saidas, trades, ret_dd,
/// poucos_trades} and a copy of its first test with the best exits fixed, its
/// entries as ranges and the label "<label or otim, less a trailing _otim,
/// cut to 40>_entrada". One robot's failure never stops the others. Raises,
/// for the caller: a stored test that cannot be rebuilt, a new test that the
/// test record refuses, a queue failure.
std::pair<std::vector<TesteMT5>, Json> montar_etapa2(Fila& fila, const Json& plano);

/// Queues the second part of the two-part plan of `bateria`, once: nothing
/// when there is no such plan, its second part is already marked, the battery
/// has not ended or was cancelled by the user. Otherwise queues the tests of
/// `montar_etapa2` (when there are any) in the plan's `bateria2`, then marks
/// the plan (`etapa2_criada` = now, `etapa2_info` = the reports) and returns
/// {bateria: bateria2, novos, robos}. The mark is written after the queueing,
/// so a step cut short is taken again and the queue ignores tests already in
/// it. Raises what `montar_etapa2` raises and ErroSO when the plan cannot be
/// written (the plan stays unmarked then).
std::optional<Json> ao_fim(Fila& fila, const std::filesystem::path& raiz, std::string_view bateria);

// ------------------------------------------------------- staged step machine

/// The approval callback: the ids of the tests of a battery that pass the
/// user's filter rules.
using Aprovados = std::function<std::vector<std::string>(const std::string& bateria)>;

/// Queues tests again with real ticks: (queue, test ids, new battery) to
/// {bateria, novos, pedidos, ja_ticks, sem_spec, otimizacoes}.
using FuncaoTicks =
    std::function<Json(Fila& fila, const std::vector<std::string>& ids, const std::string& bateria_nova)>;

/// Replaces, for tests, the real-ticks queueing that `avancar` uses for
/// finished robots; an empty function restores the one the system uses, the
/// follow-up actions' `acoes::aprovados_em_ticks`. Not for use while a step
/// runs.
void definir_aprovados_em_ticks(FuncaoTicks f);

/// The ended battery's tests by robot: the robot path of each row's stored
/// test to the row (the later row in id order wins a tie). Rows whose stored
/// test is not a JSON object with a "robo" text are passed over.
std::map<std::string, Json> _testes_por_robo(Fila& fila, std::string_view bateria);

/// Takes the one step that belongs to the end of `bateria` in its staged plan,
/// once. Nothing when no staged plan names the battery, it has not ended, the
/// user cancelled it, or the step is already recorded in the plan's `passos`.
///
/// The end of stage k's optimization queues stage k's confirmation battery:
/// one full single test per robot with its best combination fixed (label
/// "<short name>_e<k>c"). The end of stage k's confirmation calls `aprovados`
/// once with the battery's name; each approved robot with a further stage gets
/// that stage's optimization (its ranges over the confirmed values, mode =
/// the plan's `otimizacao`, label "<short name>_e<k+1>") in the next stage's
/// battery; an approved robot whose last stage this was is finished, and when
/// `ticks` is true the finished robots are queued again with real ticks in
/// the plan's real-ticks battery. Robots that cannot go on are reported with
/// their reason and left out; a sheet that cannot be used (unreadable, a
/// missing column, texts where numbers belong) leaves only that robot out,
/// with the reason logged.
///
/// The step record {criado, bateria, novos, info, finais, ticks} is stored in
/// the plan only after the queueing; returns {bateria, novos, robos, finais,
/// ticks}. Any other failure (a stored test that cannot be rebuilt, a new test
/// the record refuses, the queue, the callback, the real-ticks queueing, the
/// plan write) reaches the caller and leaves the step untaken, to be taken
/// again in full by the next call. Starts no thread; callers serialise their
/// own calls (the agent holds its end-of-battery lock).
std::optional<Json> avancar(Fila& fila, const std::filesystem::path& raiz, std::string_view bateria,
                            const Aprovados& aprovados, bool ticks);

}  // namespace quorvex::etapas
