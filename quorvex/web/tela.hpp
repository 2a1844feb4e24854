// The web interface: the loopback HTTP server, its request checks and route
// tables, the page's static files, and the service record `App` behind every
// screen.
//
// Only the PC itself reaches the server: it listens on 127.0.0.1 and refuses
// any `Host` that does not name this PC (so a page of another site cannot
// reach it through DNS rebinding). Every action that changes something is a
// POST with a JSON body and the header "X-Tarvelon: 1", which a page of
// another site cannot send without the server's permission, and the server
// gives none (no Access-Control header, ever); until the terms of use are
// accepted every POST but the acceptance itself is refused.
//
// One request, one thread, one `App` operation: the operations never see HTTP.
// What an operation raises unexpectedly is answered 500 "erro inesperado: ...",
// but a full disk (507) and a read-only disk or forbidden folder (503), which
// the user mends outside the program, are answered in words that say so.
// The AI tool server builds its own `App` and calls the same operations.
//
// The operations of the screens live beside this file by subsystem: the
// screens that read the queue and the library in tela/ (biblioteca.cpp,
// resultados.cpp, resultados_em_memoria.cpp, agente_fila.cpp, painel.cpp,
// baterias_feitas.cpp, ocultas_avisos.cpp, filtro.cpp, trades_exportar.cpp,
// apagar.cpp, carteira.cpp: panel, queue, agent, results, filter, trades,
// deletions, portfolio), the creation screens in tela/ (novo_teste.cpp,
// varios_robos.cpp, robos.cpp, walkforward.cpp: new tests, robots,
// walk-forward) and tela_preparo.cpp (terminal preparation, broker account,
// PC, clean-up, translations, terms, update, companion); the server, the
// request pipeline, the routes and the record itself are in tela/ too
// (servidor.cpp, pedidos.cpp, rotas.cpp, app.cpp). One header: one module.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quorvex/nucleo/config.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/relatorios/parametros_mq5.hpp"
#include "quorvex/relatorios/relatorio.hpp"
#include "quorvex/resultados/biblioteca.hpp"
#include "quorvex/servicos/acoes.hpp"
#include "quorvex/servicos/atualizacao.hpp"
#include "quorvex/testes/fila.hpp"

namespace quorvex::overfit {
struct Contexto;
}

namespace quorvex::preparar {
class Preparador;
}
namespace quorvex::conta {
class Conferencia;
class MemoriaEventos;
}

namespace quorvex::tela {

/// The request header every POST action carries with the value "1".
inline constexpr std::string_view CABECALHO_ACAO = "X-Tarvelon";
/// The host names accepted in the `Host` header, in lower case.
extern const std::set<std::string, std::less<>> HOSTS_OK;
/// From this magnitude a number read from the library is shown as infinite
/// (the library stores infinite metrics as plus or minus 1e12).
inline constexpr double INFINITO = 1e11;
/// The columns of a library row that the Results screen and the trade list
/// send, in this order.
extern const std::vector<std::string> COLUNAS_RESULTADOS;
/// The default port of the web interface.
inline constexpr int PORTA_PADRAO = 8765;
/// The largest POST body read: the robot upload carries whole files in
/// base64, every other action a small JSON object.
inline constexpr std::int64_t LIMITE_CORPO = 2097152;
inline constexpr std::int64_t LIMITE_CORPO_ROBOS = 83886080;
/// Most bytes of POST bodies held at once across every connection, reserved
/// by their declared length before the first byte is read and given back
/// when the reply is made: two robot uploads at the largest, with 32 MiB
/// beside them for the page's small actions. Answering a body costs twice
/// its size or more (the parsed JSON, the decoded files), so this is what
/// keeps concurrent uploads from taking the PC's memory; a body that would
/// go past it is refused at once (503), unread.
inline constexpr std::int64_t LIMITE_CORPOS_EM_MEMORIA = 2 * LIMITE_CORPO_ROBOS + 33554432;

/// The page folder: "tela_web" in the folder of the running program file (the
/// build copies quorvex/web/tela_web there), absolute. Not under `RAIZ`, so a
/// test's TARVELON_RAIZ moves the data, not the page. `definir_web` replaces
/// it (tests); empty restores it.
std::filesystem::path WEB();
void definir_web(const std::filesystem::path& pasta);

/// A bad request the user can fix; the message is one Portuguese sentence.
/// The router answers 400 {"erro": sentence}; the AI tool server a failed
/// tool call. Deliberately not a value error.
class ErroDoPedido : public Erro {
 public:
  using Erro::Erro;
};

// ---------------------------------------------------------------------------
// JSON values and screen helpers. Pure, stateless, safe from any thread.

/// One value made ready for a reply: a NaN becomes null; a floating value
/// that is infinite or of magnitude at least `INFINITO` becomes "inf" or
/// "-inf"; any other floating value is rounded to 4 decimals (half to even on
/// the binary value). Integers (of any size), booleans, texts, objects and
/// arrays come back unchanged (their contents not entered).
Json _limpo(const Json& v);

/// `_limpo` at every depth of objects and arrays.
Json _limpo_json(const Json& v);

/// One record per row of `df` with the names of `colunas` that are columns of
/// the table, in that order, each value through `_limpo`.
std::vector<Json> _linhas(const TabelaBiblioteca& df, const std::vector<std::string>& colunas);

/// The robot name shown on screen: the file name of the path (backslashes as
/// separators) without its last extension; the path's text when that is
/// empty. Null or a non-text gives "" (a non-text value as its JSON text).
std::string nome_robo(const Json& caminho);

/// The exit reason of a trade from the MT5 comment of its closing deal:
/// "Alvo (TP)", "Stop na entrada", "Stop (SL)", "Stop out (margem)", "Fim do
/// teste" or "Robô". Never fails.
std::string motivo_saida(const std::optional<std::string>& motivo, double preco_entrada);

/// The filter rules sent by the page, checked: rule keys of `LIMITES` with a
/// number (integral ones as integers) or null; comment keys ("_...") dropped.
/// Raises ErroDoPedido "o filtro tem que ser uma lista de regras", "filtro
/// desconhecido: <k>" or "valor invalido em <k>: use um numero ou deixe vazio"
/// at the first fault.
Json validar_regras(const Json& recebidas);

/// A text safe as a download file name: each run of characters other than
/// ASCII letters, digits, "_", "." and "-" becomes one "_", cut to 80
/// characters; empty becomes "arquivo".
std::string _nome_arquivo(std::string_view texto);

/// The query parameters of a request target as the routes read them: percent
/// escapes and "+" decoded, the first value of a repeated name, empty values
/// dropped.
std::map<std::string, std::string> _parametros(std::string_view alvo);

// ---------------------------------------------------------------------------
// The service record.

/// The trade table of one test: its report's trade list in report order with
/// three columns of the screens beside it, one entry per trade in each.
struct TabelaTrades {
  std::vector<Trade> trades;
  std::vector<std::string> tipo;       ///< "ganho", "perda" or "zerado"
  std::vector<std::string> saida_por;  ///< the exit reason (`motivo_saida`)
  std::vector<double> acumulado;       ///< running total of `resultado`
};

/// Starts a console window for a command of the program (a list of words) in
/// the program folder. `App::abrir_agente`, when set, replaces the standard
/// console start of the agent and of the throughput diagnosis.
using AbrirConsole = std::function<void(const std::vector<std::string>& comando, const std::filesystem::path& raiz)>;

/// The web interface's service layer over one program folder and its settings.
/// Construction reads nothing and checks nothing. Operations may run on many
/// request threads at once; what they share is the class-level state below
/// and the files (the queue's and the library's own transactions, and the
/// locks each operation documents). Refusals the user can fix raise
/// ErroDoPedido; the domain errors of the services it calls (ErroDeAcao,
/// ErroLixeira, ErroRobo, ErroIA, ...) become ErroDoPedido with the same
/// sentence where the operation says so.
class App {
 public:
  App(std::filesystem::path raiz, Config cfg);

  /// The program folder: `agente.json`, `dados/` and `logs/` lie under it.
  const std::filesystem::path raiz;

  /// The settings in use: a whole copy, never half-changed, swapped under a
  /// lock by the screens that save settings.
  std::shared_ptr<const Config> cfg() const;
  void trocar_cfg(Config novo);

  // --- class-level state: one set per process, shared by every record ------

  /// Tried, never waited for, around the library's catch-up.
  static std::mutex _trava_sinc;
  /// Tests whose tally failed during a catch-up; skipped later (only while
  /// `_trava_sinc` is held). Never emptied.
  static std::set<std::string, std::less<>> _nao_apurados;
  /// When set, starts the agent's and the diagnosis' consoles instead of the
  /// standard start. Nothing in the system sets it; tests do.
  static AbrirConsole abrir_agente;
  /// Robot inputs of start tests by report and modification time (guarded by
  /// `_trava_entradas`).
  static std::map<std::string, Json> _cache_entradas;
  static std::mutex _trava_entradas;
  /// Summaries of finished optimizations by report and modification time;
  /// each lookup and insertion atomic under `_trava_cache_otim`, no lock held
  /// while a summary is computed.
  static std::map<std::string, Json> _cache_otim;
  static std::mutex _trava_cache_otim;
  /// Tests only: every piece of class-level state back to its first value,
  /// and the process's copies in memory of the queue and the library
  /// dropped (their files closed).
  static void reiniciar_estado();

  // --- paths ---------------------------------------------------------------
  std::filesystem::path arq_filtro() const;            ///< dados/filtro.json
  std::filesystem::path arq_biblioteca() const;        ///< dados/biblioteca.db
  std::filesystem::path arq_avisos() const;            ///< logs/AVISOS.txt
  std::filesystem::path arq_config() const;            ///< agente.json
  std::filesystem::path pasta_fontes() const;          ///< dados/robos_fonte
  std::filesystem::path pasta_lixeira_testes() const;  ///< dados/lixeira_testes
  std::filesystem::path arq_ocultas() const;           ///< dados/painel_ocultas.json

  // --- panel, queue, agent, results and the rest (tela/: biblioteca, painel, ...)
  // Every screen reads the library through `_biblioteca` and the rules
  // through `regras`. Paths named by the settings resolve under `raiz`.

  /// A new queue over the settings' queue file (opening creates it when
  /// missing: callers that must not create it test the file first).
  std::unique_ptr<Fila> _fila() const;
  /// The whole results library, newest run first, after a catch-up: the
  /// finished single tests of the queue the library lacks are stored first
  /// (not when the queue file is missing). At most one catch-up runs per
  /// process; a call that finds `_trava_sinc` taken returns the library as
  /// it stands at once. A test whose row fails to compute is logged once
  /// ("Resultados: nao deu para apurar ...") and skipped by later catch-ups
  /// of the process (`_nao_apurados`). Other failures reach the caller.
  TabelaBiblioteca _biblioteca() const;
  /// The catch-up of `_biblioteca` over a library its caller has just read:
  /// `lido(id)` tells whether that read holds the test id (as text); the
  /// catch-up skips those and `_nao_apurados`. True when rows were stored
  /// (the caller reads the library again). Same lock, skips and warnings.
  /// `testes`: the queue as the caller has just read it (`Fila::tabela` with
  /// "rowid", "id", "estado" and "relatorio"), so the catch-up reads it no
  /// second time.
  bool _recuperar(const std::function<bool(std::string_view id)>& lido, const banco::Tabela* testes = nullptr) const;
  /// The polled snapshot: {pc, fila, avisos, agente, terminadas (48 h,
  /// hidden batteries left out), escondidas (sorted)}. Waits at least 0.4 s
  /// (two processor samples).
  Json painel() const;
  /// The same snapshot as the route sends it (`OpcoesJson` with non-ASCII
  /// as it is and strict numbers), the finished batteries' lines written from
  /// the text kept with them.
  std::string painel_json() const;
  /// {rodando, parando, stop_min} of the agent (lock and STOP file read anew).
  Json agente() const;
  /// Starts the agent (through `abrir_agente` when set); the message to show,
  /// "O agente ja esta rodando." when one runs.
  std::string iniciar_agente() const;
  /// Writes STOP for the agent; the message to show.
  std::string parar_agente() const;
  /// Queues the 10 best passes by recovery factor (at least 200 trades) of
  /// each finished optimization of `bateria` as "<bateria>_confirma" (tick
  /// model 4 when `ticks`): {novos, bateria, info}. Refuses "diga qual
  /// bateria" for anything but a non-empty text, and the action's sentence.
  Json confirmar(const Json& bateria, bool ticks) const;
  /// {memoria_total_gb, memoria_livre_pct, cpu_pct (a 0.2 s sample),
  /// mt5_teste_abertos (running terminal64.exe inside a configured terminal
  /// folder, compared by whole path components without letter case),
  /// mt5_teste_total, cpu_max_pct}; {} when the machine cannot be probed.
  Json pc() const;
  /// One row per battery of the queue, by name: {pendente, rodando, feito,
  /// falhou, pausado, bateria, total, seg_medio, esperando_memoria,
  /// motivo_memoria (why its first test waiting for memory waits, as the
  /// runner noted it; null when none waits), terminada}; empty without a
  /// queue file (none is created).
  std::vector<Json> _fila_bruta() const;
  /// The hidden batteries that still count as hidden: finished, with the
  /// number of tests they had when hidden. `bruta`: rows already read.
  std::set<std::string> escondidas(const std::optional<std::vector<Json>>& bruta = std::nullopt) const;
  /// The queue by battery without the hidden ones: each row, the time
  /// estimate of open batteries and `pode_confirmar`; open batteries first
  /// (more running, then more waiting first), then by name.
  Json fila() const;
  /// The batteries that ended within `horas` (none open, none cancelled),
  /// latest first, with their test lines against the filter, failures,
  /// optimization summaries and what follows them.
  Json terminadas(double horas = 48) const;
  /// The summary of a finished optimization's queue row, cached by report
  /// and modification time (each lookup and insertion atomic, no lock held
  /// while it is computed); null when the report is gone or the summary
  /// fails (logged, not cached).
  Json _resumo_otim(const Json& t) const;
  /// Pauses (`pausar`) or resumes the waiting tests of `baterias` (a
  /// non-empty list of non-empty texts, else "diga quais baterias"); the
  /// number of tests changed.
  std::int64_t pausar(const Json& baterias, bool pausar) const;
  /// Cancels the waiting and paused tests of `baterias`; the count.
  std::int64_t cancelar(const Json& baterias) const;
  /// The failed tests of each listed battery back to the queue with 0
  /// attempts, one battery at a time; the sum of the counts.
  std::int64_t repetir_falhos(const Json& baterias) const;
  /// The last `n` non-blank lines of logs/AVISOS.txt, newest first
  /// (undecodable bytes replaced); empty without the file.
  std::vector<std::string> avisos(int n = 15) const;
  /// The rules in force: the defaults with dados/filtro.json laid over them
  /// (the file created with the defaults when missing).
  Json regras() const;
  /// The overfit meter's context over `df`, the queue rows (none without a
  /// queue file) and dados/walkforward.
  overfit::Contexto _overfit_ctx(const TabelaBiblioteca& df) const;
  /// {teste, robo, then the meter's keys} of one library test; refuses
  /// "diga qual teste" and "teste nao encontrado na biblioteca".
  Json overfit_teste(const std::string& teste) const;
  /// The Results screen under `regras` (the user's when absent): {total,
  /// aprovados, reprovados, regras, regras_fora, fora_inicio}, rows with the
  /// overfit columns, best versions and reasons in words.
  Json resultados(const std::optional<Json>& regras = std::nullopt) const;
  /// The same reply as the route sends it (`OpcoesJson` with non-ASCII as it
  /// is and strict numbers), written straight from the library read once as
  /// plain rows: the library, the queue and the plans are read once, and no
  /// row is built as a `Json`.
  std::string resultados_json(const std::optional<Json>& regras = std::nullopt) const;
  /// The records of `aprovados` of the Results reply that are the best
  /// version of their robot and battery (`melhor` true), in the reply's
  /// order: what the companion's suggestions start from. With
  /// `um_por_robo`, only the first of each robot as the suggestions tell
  /// robots apart (`corvath::robo_da_sugestao`): the only ones they read.
  Json _melhores_aprovados(bool um_por_robo = false) const;
  /// The local model's rewording of one test's diagnosis: {texto, modelo,
  /// segundos}; the model's refusal (ErroIA) becomes ErroDoPedido.
  Json explicar_texto(const Json& teste) const;
  /// The chosen tests to the test trash (the trash's reply and refusals).
  Json apagar_testes(const Json& ids) const;
  /// The battery names sent: 1 to 2000 non-empty texts, repeats dropped
  /// (first place kept); else "marque pelo menos uma bateria".
  std::vector<std::string> _conferir_baterias(const Json& baterias) const;
  /// Whole batteries (queue rows, library rows, reports, plan files) to one
  /// trash item; batteries with a test still open are skipped and named in
  /// "abertas". The trash's reply plus "baterias" and "abertas"; the hidden
  /// list loses every battery named.
  Json apagar_baterias(const Json& baterias) const;
  /// dados/walkforward/<b>.json and dados/etapas/<b>.json for a name that
  /// can be a file name (a battery name less "_oos", or 1 to 120 letters,
  /// digits, "_" and "-"); none for any other name.
  std::vector<std::filesystem::path> _planos_da_bateria(const std::string& bateria) const;
  /// Walk-forward plans with their batteries and "_oos" batteries, every
  /// name checked (`_arq_wf`) before anything is deleted.
  Json wf_apagar(const Json& baterias) const;
  /// Removes a test-trash item for good, or all with "todos"; a missing name
  /// is refused with "item da lixeira invalido".
  Json apagar_de_vez_testes(const Json& nome) const;
  /// Removes a robot-trash batch of every test terminal for good, or all with
  /// "todos"; a missing name is refused with "lote da lixeira invalido".
  Json apagar_de_vez_robos(const Json& lote) const;
  /// Renames logs/AVISOS.txt to AVISOS_ate_<local time>.txt ("_2", ... when
  /// that name is taken): {guardado}, null without a notices file.
  Json limpar_avisos() const;
  /// The hidden list as stored (battery -> test count); empty when the file
  /// is missing or unusable.
  Json _ocultas() const;
  /// Writes the hidden list (one entry a line) in one replace; a
  /// dados/painel_ocultas.json that is a link is refused (ErroLink) and left
  /// as it is. Callers hold the hidden list's lock around the
  /// read-change-write.
  void _gravar_ocultas(const Json& d) const;
  /// Hides finished batteries (stored with their test count) or shows them
  /// again ("todas" shows every one): {mudaram, ocultas}.
  Json ocultar_baterias(const Json& baterias, bool mostrar = false) const;
  /// The test trash's items, newest first; a trash folder that is a link is
  /// refused with the trash's sentence (ErroDoPedido).
  Json lixeira() const;
  /// Puts a trash item back (its files only into the results folder and the
  /// plan folders); the trash's reply and refusals.
  Json restaurar_testes(const Json& nome) const;
  /// {total, aprovados} of the library under the rules received alone.
  Json previa(const Json& recebidas) const;
  /// The filter editor: {regras, padrao, catalogo}.
  Json catalogo() const;
  /// Merges the rules received into dados/filtro.json (comments, then the
  /// file's rule keys, then new keys), checks the merged rules (a refusal
  /// writes nothing) and replaces the file: {total, aprovados} as the Results
  /// screen then filters (the rules in force, defaults included, over the
  /// library with its overfit score). A dados/filtro.json that is a link is
  /// refused (ErroLink, `plataforma::recusar_link`) and left as it is:
  /// replacing it would swap the link for a plain file.
  Json salvar_filtro(const Json& recebidas) const;
  /// The library row of one test, values as stored; refuses "diga qual
  /// teste" and "teste nao encontrado na biblioteca".
  Json _linha_teste(const std::string& teste) const;
  /// The trades of a library row's report with their kind, exit reason and
  /// running total; refuses "o relatorio deste teste nao esta mais no PC (foi
  /// apagado ou movido)" when the report is gone.
  TabelaTrades _trades_df(const Json& linha) const;
  /// The trade list screen: {teste, diagnostico, contagem, trades}.
  Json trades(const std::string& teste) const;
  /// The workbook of the approved and rejected library rows: the sheets
  /// "Aprovados" then "Reprovados", each with the library table's columns in
  /// its order under their own names ("motivo" last on the rejected sheet,
  /// the filter's reasons), then one row per test with its values as
  /// stored: texts as text cells, never formulas; numbers as number cells in
  /// the general format; the stored +/-1e12 as the text "inf"/"-inf"; a
  /// missing value an empty cell. The header row stays in view and carries
  /// the filter buttons. Writes no file of the program: libxlsxwriter
  /// writes only to files, so the workbook goes through a private temporary
  /// file, removed.
  std::string excel_resultados() const;
  /// The workbook of one test's trades (sheet "Trades").
  std::string excel_trades(const std::string& teste) const;
  /// The portfolio of 1 to 40 library tests: the portfolio actions' result
  /// with each robot's test id. A name taken by another chosen test (same
  /// robot and label) gets " [" + the last 10 characters of its id + "]".
  Json carteira(const Json& corpo) const;

  // --- new tests, robots, walk-forward (tela/: novo_teste, varios_robos, robos, walkforward)
  // None of these waits for or refuses because of the agent: they meet it
  // through the queue, the plan files and the robot files. A read never
  // creates the queue file (it is opened only when it exists). The domain
  // refusals they call into (ErroDeAcao, ErroEtapa, ErroRobo) become
  // ErroDoPedido with the same sentence where the operation says so; any
  // other failure reaches the router as unexpected.

  /// The "Novo teste" screen: {bases: the start tests [{id, rotulo, robo,
  /// bateria, spec}], modelos: {"0".."4": description}, agente: the agent
  /// status, conhecidos: every input name seen in the queue with an example
  /// ({} without start tests)}. Reads only.
  Json novo() const;
  /// The same reply as the route sends it (`OpcoesJson` with non-ASCII as it
  /// is and strict numbers), written from the queue's copy in memory when it
  /// can serve: the start tests made again only when the finished tests
  /// changed.
  std::string novo_json() const;
  /// The inputs of one start test entry (as `acoes::bases` lists it), through
  /// the inputs cache: `_entradas_de` of that one entry.
  Json _entradas(const Json& base) const;
  /// The inputs of each start test entry, in order, through the inputs cache
  /// (`_cache_entradas`, mirrored in dados/entradas_cache.json), keyed by the
  /// report path as the queue stores it, "|" and the report's modification
  /// time in whole seconds. The cache file is loaded while the map is empty;
  /// reports missing from the map are read outside `_trava_entradas`, then
  /// stored together and the file rewritten once (replaced in one step; a
  /// failure to write it is passed over). Refuses with ErroDoPedido "o
  /// relatorio do teste de partida de <robo> nao existe mais" (report not
  /// there) and "nao consegui ler os parametros de <robo>: <reason>" (the
  /// inputs already read are kept in the cache).
  std::vector<Json> _entradas_de(const std::vector<Json>& bases) const;
  /// {entradas, estrategia, tecnicos, saidas} of the start test `base_id`;
  /// refuses "escolha o teste de partida" for an id that is no start test.
  Json novo_entradas(const std::string& base_id) const;
  /// The start tests of `bateria` (exact name), one per robot path (lower
  /// case): the one that finished last, the first listed on equal times;
  /// sorted by robot name (stable). Refuses "essa bateria nao tem testes
  /// simples feitos" when none.
  std::vector<Json> _bases_da_bateria(const std::string& bateria) const;
  /// The many-robots screen of a battery: {robos: [{id, robo, estrategia,
  /// saidas}], comuns: [{nome, min, max, inteiro, saida}] (numeric inputs
  /// every robot has that are neither technical nor a strategy input of any
  /// robot, in the first robot's order), spec: the first robot's test}.
  Json novo_varios(const std::string& bateria) const;
  /// The many-robots request {bateria_base, pedido} checked and built by
  /// `acoes::montar_varios` (one optimization per robot); refuses "pedido
  /// invalido" for a body that is no object, and the builder's sentences.
  acoes::MontagemVarios _montar_varios(const Json& corpo) const;
  /// {testes, por_robo, combinacoes_max, partes, n_etapas}. Writes nothing
  /// but the inputs cache.
  Json novo_varios_previa(const Json& corpo) const;
  /// Saves the staged plan (staged requests; its refusal as ErroDoPedido),
  /// then queues the battery ("otimizacao de varios robos", with " em
  /// etapas: etapa 1 de <n>" when staged): {bateria, testes, novos,
  /// n_etapas, existentes}. A plan written here is removed again when
  /// queueing fails.
  Json novo_varios_enviar(const Json& corpo) const;
  /// The ids of the battery's library rows that pass the user's filter rules
  /// (every approved version; out-of-sample batteries by their own rules).
  std::set<std::string> _aprovados_ids(const std::string& bateria) const;
  /// The next step of the two-part or staged optimization that `bateria`
  /// belongs to, taken now once: the step's answer. Refuses "diga qual
  /// bateria", "a 2a etapa ja foi para a fila (bateria <b2>)", "a 1a etapa
  /// ainda nao terminou", "essa bateria nao faz parte de uma otimizacao em
  /// etapas" and "ainda nao terminou, ou o proximo passo ja foi dado". The
  /// closing real-ticks battery follows `ticks_automatico` of agente.json as
  /// it is now, else of the loaded settings.
  Json etapa2_agora(const Json& bateria) const;
  /// The single-robot request {base, pedido}: (start test entry, what
  /// `acoes::montar_novo` built). Refuses "pedido invalido", "escolha o teste
  /// de partida" and the builder's sentences.
  std::pair<Json, acoes::Montagem> _montar(const Json& corpo) const;
  /// {testes, combinacoes, otimizacoes, janelas, sugerir_genetica (grid above
  /// acoes::LIMITE_GRADE), etapas (stage summaries or null)}. Writes nothing.
  Json novo_previa(const Json& corpo) const;
  /// Submits a single-robot request: a walk-forward's plan file is created
  /// exclusively before anything is queued (a name that has one is refused
  /// with "ja existe um walk-forward com esse nome de bateria; escolha outro
  /// nome", also when two submissions race); a staged optimization's plan is
  /// saved; then the battery is queued (description "otimizacao em etapas:
  /// etapa 1 de <n>" when staged). A plan written here is removed again when
  /// queueing fails. {bateria, novos, testes, etapas, existentes}.
  Json novo_enviar(const Json& corpo) const;
  /// dados/walkforward/<bateria>.json, the name as given. Refuses "walk-forward
  /// invalido" unless `bateria` is a text that, less one trailing "_oos",
  /// matches acoes::NOME_BATERIA, and "walk-forward nao encontrado" when that
  /// file is not there.
  std::filesystem::path _arq_wf(const Json& bateria) const;
  /// The state of every plan file of dados/walkforward (".json" files,
  /// sorted by lower-case path); an unreadable plan as {bateria: file stem,
  /// erro: "plano ilegivel: <reason>"}. [] without the folder.
  Json wf_lista() const;
  /// Chooses per window and queues the out-of-sample confirmations: {novos}.
  Json wf_analisar(const Json& bateria) const;
  /// The walk-forward result, the chosen inputs (`escolha` of each window and
  /// of `atual`) with only their non-finite values made JSON-ready (never
  /// rounded: they go into live robots as they are).
  Json wf_resultado(const std::string& bateria) const;
  /// Queues the last chosen set again in real ticks: {bateria, novos}.
  Json wf_ticks(const Json& bateria) const;
  /// The "Meus robos" screen: {n_terminais, pastas, robos (each robot with
  /// testes, melhor_ret_dd and tem_parametros), simbolos, padrao, periodos,
  /// modelos, pasta_novos, lixeira, seg_por_dia}; `seg_por_dia` is
  /// `acoes::segundos_por_dia` of the queue (keys "<model>|<symbol in lower
  /// case>|<period>", the rule the page follows too), empty while the queue
  /// file does not exist. Refuses nothing.
  Json robos() const;
  /// The bytes of a base64 text (standard alphabet, "=" fill, nothing else:
  /// no line breaks, no blanks); null, false and other empty values give no
  /// bytes, other values their text. Refuses "arquivo corrompido no envio".
  static std::string _bytes(const Json& b64);
  /// Installs 1 to 50 uploaded `.ex5`/`.mq5` files in every test terminal,
  /// compiling sources with the first terminal's MetaEditor (its verbose log
  /// switched off in the compiled copy), keeping each source and its inputs:
  /// {instalados, erros, compilados, pulados, terminais, sem_log_sqx}. Each
  /// file is decoded when its turn comes. Refuses "envie de 1 a 50 arquivos
  /// .ex5 ou .mq5" and "nenhum MT5 de teste configurado".
  Json robos_enviar(const Json& corpo) const;
  /// dados/robos_fonte/<robot path less ".ex5">.mq5 (its parts as folders);
  /// raises the path rule's ErroRobo.
  std::filesystem::path _arq_fonte(const std::string& rel) const;
  /// Writes the kept source of `rel` in place; a failure is logged, never
  /// raised.
  void _guardar_fonte(const std::string& rel, const std::string& codigo) const;
  /// Recompiles the kept sources of `rels` ("todos": every kept source) and
  /// installs them over the robots, leaving robots in use alone:
  /// {recompilados, sem_log_sqx, sem_fonte, presos, erros}. A source kept
  /// without a folder goes back to the root of "Experts". Refuses "diga quais
  /// robos".
  Json robos_recompilar(const Json& rels) const;
  /// Reads the inputs of a source and stores them in the registry under
  /// `rel`; a failure is logged, never raised.
  void _guardar_parametros(const std::string& rel, const std::string& fonte, const std::string& codigo) const;
  /// {robo, achou} and, when the registry has an entry, its fields (its own
  /// `robo` in place of the first). Refuses the path rule's sentence.
  Json robos_parametros(const std::string& rel) const;
  /// The robot inputs registry, dados/robos_parametros.json (a new handle).
  parametros_mq5::Registro parametros() const;
  /// Robot paths (lower case) of the queue's tests waiting, running or paused.
  std::set<std::string> _robos_em_uso() const;
  /// Moves 1 to 5000 robots into a new batch of the robot recycle bin of
  /// every test terminal, taking their waiting and paused tests out of the
  /// queue first when `tirar_da_fila` asks: the manager's report and
  /// `tirados_da_fila`. Refuses "escolha de 1 a 5000 robos" and, before
  /// anything changes, "nenhum MT5 de teste configurado".
  Json robos_remover(const Json& corpo) const;
  /// Waiting and paused queue tests of those robots.
  std::int64_t robos_na_fila(const std::vector<std::string>& rels) const;
  /// Puts a recycle-bin batch back: {voltaram, ficaram}.
  Json robos_restaurar(const Json& lote) const;
  /// The approved library rows that go on: the best version per robot and
  /// battery unless `todas`, never out-of-sample rows, of `bateria` when
  /// given. Refuses "nenhum aprovado no filtro[ na bateria <b>]".
  TabelaBiblioteca _aprovados_de(const Json& bateria, bool todas = false) const;
  /// The approved tests again in real ticks, in "<b>_ticks" (or
  /// "aprovados_ticks_<AAAAMMDD>"): the action's answer plus `aprovados`.
  Json aprovados_ticks(const Json& bateria, bool todas = false) const;
  /// The approved tests out of sample with tick model `modelo`, in "<b>_fora"
  /// (or "aprovados_<AAAAMMDD>_fora"): the action's answer plus `aprovados`.
  Json aprovados_fora(const Json& bateria, const Json& modelo, bool todas = false) const;
  /// Copies a robot into the terminals that lack it: {copiados}.
  Json robos_copiar(const Json& rel) const;
  /// One first backtest per robot (1 to 2000, each in every test terminal),
  /// with the inputs of an optional `.set` for a single robot, queued as
  /// `bateria`: {bateria, novos, testes, existentes}.
  Json robos_testar(const Json& corpo) const;
  /// Where the tests that a submission did not queue already are: a test's
  /// id leaves out the robot file's content and the battery, so the same
  /// robot, symbol, period, dates, model and inputs sent again (after the
  /// robot file was replaced, or to another battery) is the test the queue
  /// holds. `antes`: the queue rows of the submission's ids read before it
  /// was queued. One object per such test, in the order of `testes`, each
  /// id once: {teste, bateria, estado, motivo, fim, trades, lucro, ret_dd}
  /// (the last three from the results library for a done test, else null;
  /// numbers through `_limpo`). Reads the library only when one is done.
  Json _existentes(const std::vector<TesteMT5>& testes, const std::vector<Json>& antes) const;

  /// Time limit of one MetaEditor compilation from these screens, seconds
  /// (robos::TEMPO_COMPILAR_S; tests shorten it).
  static double tempo_compilar_s;

  // --- setup and maintenance (tela_preparo.cpp) ------------------------------
  //
  // Class-level state of these screens, one set per process (reset by
  // `reiniciar_estado` with the rest):

  /// The one test-terminal copier of the process: one job at a time, its
  /// progress polled by GET /api/preparar. Its job's completion step rewrites
  /// agente.json and swaps the settings of the record that started it.
  static std::unique_ptr<preparar::Preparador> _PREPARADOR;
  /// The one background login check of the process (3 s between two looks
  /// at the day log; tests put in one with a shorter pause).
  static std::unique_ptr<conta::Conferencia> _conferencia;
  /// The login events already read from the test terminals' day logs, kept
  /// while a terminal's logs stay unchanged (the account board is polled).
  static std::unique_ptr<conta::MemoriaEventos> _memoria_contas;
  /// The waits of these services, in seconds. Tests shorten them.
  struct Esperas {
    double conferencia_s = 120;       ///< a login check waits this long for the login line
    double fechar_s = 30;             ///< a terminal the check opened may take this long to close before it is ended
    double corvath_s = 15;            ///< the companion's reply to an action
    double sair_s = 2.0;              ///< from an install's start to the end of this process
  };
  static Esperas esperas;
  /// Ends the process at once with the status given, running no destructor
  /// (`std::_Exit`): after an install has started, the installer replaces the
  /// program's files. Tests replace it.
  static std::function<void(int)> _sair;
  /// The update address and key of "check now"; none: the build's own.
  /// Tests set them. A development build (never the installed one) also
  /// takes them, with a version, a CA file and the installed-build flag, from
  /// the JSON file named by the environment value TARVELON_TESTE_ATUALIZACAO
  /// ({"versao", "arquivo_ca", "url", "chave_publica"}), read once before the
  /// first update service runs: so a test drives a real `tarvelon tela`.
  static atualizacao::Opcoes opcoes_atualizacao;

  // Terms and update. A module's refusal is an ErroDoPedido with its sentence.

  /// The terms status of the program folder: {versao, aceito, aceito_em}.
  Json termos() const;
  /// Records the acceptance: "versao" and "idioma" read leniently (falsy:
  /// "" and "pt"), "aceito" ticked for any truthy value; the status after.
  Json termos_aceitar(const Json& corpo) const;
  /// The update status: {versao, empacotado, pronta, configurado}.
  Json atualizacao() const;
  /// Checks the signed manifest and downloads a newer installer: the status
  /// plus "ultima_no_servidor". The development build refuses.
  Json atualizacao_verificar() const;
  /// Starts the ready installer with "/S" and, 2.0 s later (`esperas.sair_s`),
  /// ends this process with status 0 through `_sair`, whatever still runs:
  /// {versao, mensagem}. A refusal or a failure starts no timer.
  Json atualizacao_instalar() const;

  // Translations, over the program folder and the page folder `WEB()`.

  /// The review listing of one of the thirteen languages ("idioma invalido").
  Json traducoes(const std::string& idioma) const;
  /// The counts of every reviewable language.
  Json traducoes_resumo() const;
  /// The review sheet's bytes: BOM, ";" separated, CR LF line ends.
  std::string traducoes_csv(const std::string& idioma) const;
  /// Stores a correction or reviewed mark ("revisado" truthy); the module's
  /// refusals in its order.
  Json traducao_salvar(const Json& corpo) const;
  /// Removes a stored correction and mark: {desfeito}.
  Json traducao_desfazer(const Json& corpo) const;
  /// The code in dados/idioma_padrao.txt, trimmed and lower-cased, when it is
  /// "pt" or one of the thirteen; none otherwise or when it cannot be read.
  /// Bytes that are not UTF-8 raise ErroDecodificacao.
  std::optional<std::string> idioma_padrao() const;

  // Test-terminal preparation.

  /// The Preparar screen: {instalacoes (none when the search fails with an
  /// operating-system error), sugerido, maximo, destino (terminais of the
  /// program folder), atuais, estado (the copier's job state)}.
  Json preparar() const;
  /// Starts a copy job, refusing in this order: the agent runs, an
  /// "instalacao" not among those listed (letter case ignored), a "quantos"
  /// that is no number nor whole-number text, then the copier's own
  /// refusals. At the job's end agente.json's "terminais" becomes the new
  /// folders (the one settings writer; a file left unreadable ends the job
  /// with a message) and the settings of this record follow. The job state.
  Json preparar_comecar(const Json& corpo);

  // Companion screen, over the companion folder (`corvath::pasta`).

  /// {pasta, contas (cleaned by `_limpo_json`), instancias}.
  Json corvath() const;
  /// {linhas}: the account's last 100 journal rows.
  Json corvath_diario(const std::string& login) const;
  /// Sends one action to the robot, only with "confirmado" the JSON value
  /// true ("confirme a ação na tela antes"); waits `esperas.corvath_s` for
  /// its reply: {ok, mensagem, id}.
  Json corvath_acao(const Json& corpo) const;
  /// {sugestoes, atuais}: one suggestion per best approved robot, its magic
  /// number and lot from the robot inputs registry; `atuais` the list of the
  /// account's current limit rows, one per magic number (the last of equal
  /// ones, in the place of the first), empty for a bad login or an unreadable
  /// file.
  Json corvath_sugestoes(const std::string& login) const;
  /// Writes limites_<login>.csv from the first 500 rows of "linhas" (one
  /// write at a time in this process): {arquivo, robos}. A refused row
  /// writes nothing.
  Json corvath_limites(const Json& corpo) const;

  // PC, settings and clean-up.

  /// The JSON of the file `rel` under the program folder (a leading BOM
  /// skipped); null when missing, unreadable or not JSON.
  Json _json_arq(const std::string& rel) const;
  /// Why the agent would refuse agente.json as it is now: the sentence of
  /// its load (`carregar`: a value that fails its check, an unknown key, a
  /// file that is no JSON or cannot be read), or null when it loads.
  Json recusa_config() const;
  /// The PC board: {pc, diagnostico, versao_mt5, consumo, config (the value
  /// in agente.json when it holds the key, else the one in use),
  /// recusa_config, terminais, agente, ia_modelos ([] when the model server
  /// does not answer)}. A reserve setting in agente.json that is no finite
  /// number is reckoned at the value in use.
  Json meu_pc() const;
  /// What a clean-up would delete: {arquivos, gb, por_motivo (largest
  /// first, ties in the order met)}.
  Json limpeza_previa() const;
  /// Deletes it, refused while the agent runs: {arquivos, gb}.
  Json limpar() const;
  /// Starts the program's own command `diagnostico` in a console of its own
  /// (`acoes::iniciar_diagnostico`), refused while the single-instance lock
  /// is held: the message to show.
  std::string diagnostico() const;
  /// Validates the changes (`acoes::validar_config`, against the number of
  /// configured test terminals; all or nothing), merges them into agente.json
  /// through the one settings writer and sets them in the settings of this
  /// record, file and record changed under the settings' lock: {salvo,
  /// agente_rodando}. A settings file that is no JSON raises its ErroJSON;
  /// one that is a link, ErroLink (nothing saved, the link left as it is).
  Json salvar_config(const Json& mudancas);

  // Broker account: only the configured test terminals, the first being the
  // principal; the actions refuse while the agent runs.

  /// Whether `terminal64.exe` or `metatester64.exe` runs from `pasta`.
  static bool _mt5_aberto(const std::filesystem::path& pasta);
  /// The configured test-terminal folders; refuses when there are none.
  std::vector<std::filesystem::path> _terminais_conta() const;
  /// Refuses "pare o agente antes de <acao> (ele usa os MT5 de teste)" while
  /// the agent runs.
  void _sem_agente(const std::string& acao) const;
  /// The account board (login events through `_memoria_contas`, one look at
  /// the process list), with the background check's state; the fixed empty
  /// board without terminals.
  Json conta() const;
  /// Opens the principal, visible, for the trader to log in: {terminal}.
  Json conta_entrar() const;
  /// Copies the principal's saved login to the other terminals: {conta,
  /// servidor, copiados, pulados}.
  Json conta_copiar() const;
  /// Starts the background login check on the principal (at most one per
  /// process): {terminal} at once; the result shows in the board.
  Json conta_conferir() const;

 private:
  /// `reiniciar_estado`'s part for the setup screens' state.
  static void _reiniciar_preparo();
  /// The settings in use and their lock, shared with the completion step of
  /// a preparation job, which may end after this record is gone.
  struct Ajustes {
    std::mutex trava;
    std::shared_ptr<const Config> cfg;
  };
  std::shared_ptr<Ajustes> ajustes_;
};

/// For an operation whose screen is not built yet: an unexpected error that
/// names it (the router answers 500 "erro inesperado: ...").
[[noreturn]] void _ainda_nao(std::string_view operacao);

// ---------------------------------------------------------------------------
// The server.

/// One HTTP/1.0 server on 127.0.0.1: one request per connection, answered
/// through `app`'s operations. Bound and listening from construction;
/// serving once `servir` (or `rodar_em_segundo_plano`) runs. One I/O context,
/// run by `servir`, accepts, reads and writes every connection; a connection
/// costs its socket alone until its request is read whole, which then runs
/// on a thread of its own. Every read of a request has a deadline (30 s for
/// the head and again for the body); a POST body is read only by its
/// declared length (one sent in chunks is refused, 411) and only while the
/// bodies held at once stay within LIMITE_CORPOS_EM_MEMORIA (else 503). At
/// most `LIMITE_CONEXOES` connections are open at once: a new one closes the
/// one idle longest, and while all are being answered new ones wait in the
/// listen queue. A failed accept (descriptors run out, say) is tried again
/// after a pause of up to a second and never ends the server. Stopping waits
/// for the requests being answered: no request thread outlives the server
/// (nor, so, the `App`).
class Servidor {
 public:
  /// Binds 127.0.0.1:`porta` (0: a free port). Raises ErroSO when the
  /// address is taken (another server listens there) or cannot be bound.
  Servidor(App& app, int porta);
  ~Servidor();
  Servidor(const Servidor&) = delete;
  Servidor& operator=(const Servidor&) = delete;

  /// The port it is bound to.
  int porta() const;
  /// Serves until `parar`; returns then. One call at a time.
  void servir();
  /// `servir` on a thread of its own (joined by `parar`).
  void rodar_em_segundo_plano();
  /// Closes the listening socket (the port is free at once), then waits for
  /// the requests still being answered. Idempotent.
  void parar();
  /// Closes the listening socket only, without waiting: the port is free and
  /// no new request comes in (for the way out on Ctrl+C).
  void fechar_escuta();
  /// How many requests are being read or answered now.
  int ativos() const;

  /// Seconds a client may take to send its request head, and again its body.
  /// Read by the server's thread on every connection, so a test may shorten
  /// it while a server runs.
  static std::atomic<double> PRAZO_LEITURA_S;
  /// Most connections open at once (read when the server is built). After
  /// the descriptors ran out it comes down for a minute, leaving 32
  /// descriptors to the requests being answered.
  static int LIMITE_CONEXOES;

  struct Estado;

 private:
  std::shared_ptr<Estado> e_;
  std::thread fundo_;
};

/// The bytes the server writes back for the request in `bytes`, read as it
/// reads a connection that sends `bytes` and then nothing more: the head
/// (none when it never ends: the connection just closes), the checks before
/// the body (its share of LIMITE_CORPOS_EM_MEMORIA held while it answers),
/// the body of the declared length (one cut short is refused as a
/// late one is), then the route. A "100 Continue" the client asked for comes
/// first. The same pipeline as the server's, without a socket; never raises
/// but for lack of memory.
std::string responder(App& app, std::string_view bytes);

/// The server of `app`, bound and listening (Part of the `tela` command).
std::unique_ptr<Servidor> servidor(App& app, int porta = PORTA_PADRAO);

/// `servidor(app, porta)` already serving on a thread of its own.
std::unique_ptr<Servidor> rodar_em_segundo_plano(App& app, int porta = 0);

}  // namespace quorvex::tela
