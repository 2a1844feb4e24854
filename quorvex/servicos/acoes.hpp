// The actions: the layer between what the trader asks for and the queue.
//
// The first part is the test request builder. A "new test" is always built on
// a finished simple test (a start test, listed by `bases`): `montar_novo`
// checks a request in a fixed order, refuses the first fault with one
// Portuguese sentence (`ErroDeAcao`) and otherwise returns the tests of a
// backtest, an optimization, a staged optimization (stage 1 and the table of
// all stages) or a walk-forward (its window tests and plan). `montar_varios`
// builds one optimization per robot of a finished battery. Around them: the
// typing of input values and dates, the check and grid count of parameter
// ranges, the robot inputs read from a report and the suggested ranges.
//
// The second part follows finished work up and controls the agent: the
// summary and confirmation of optimizations, the time estimates of the queue,
// the re-runs in real ticks and out of sample (also automatically when a
// battery ends), the actions on a saved walk-forward plan, portfolios of
// tests, starting and stopping the agent, and the settings the web interface
// may change.
//
// No action keeps state or holds a lock across calls: everything lies in the
// queue, the results library, the plan files, `agente.json` and the `STOP`
// file, read again at every call. The builders write and queue nothing (their
// callers save the plans and add the tests); the confirmations, the re-runs
// and the walk-forward actions add tests to the queue themselves, the
// walk-forward analysis saves its plan, agent control writes `STOP` and
// starts processes, and the settings save rewrites `agente.json` through the
// one settings writer (`gravar_config`). Every function may run on any thread
// at the same time as others; the patterns and tables are built when the
// program loads and only read afterwards.
//
// How values are held. Request values arrive as JSON. A robot input value is
// a boolean, an integer, a real or a text (JSON kinds); an integer beyond the
// signed 64-bit range is held as its canonical digit text, so it reaches the
// tester's `.set` unchanged (it is then a text to every check here). A list
// or mapping written into a sentence appears as compact JSON.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/ordered_map.hpp>

#include "quorvex/nucleo/banco.hpp"
#include "quorvex/nucleo/cripto.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/relatorios/relatorio.hpp"
#include "quorvex/resultados/analise.hpp"
#include "quorvex/resultados/biblioteca.hpp"
#include "quorvex/resultados/walkforward.hpp"
#include "quorvex/testes/teste.hpp"

namespace quorvex {
class Fila;
}

namespace quorvex::acoes {

// ===========================================================================
// Vocabulary

/// The refusal of an action: one complete Portuguese sentence for the trader,
/// shown unchanged (the web interface answers HTTP 400 {"erro": sentence},
/// the AI tool server "Nao deu: " + sentence). A value error, and nothing
/// more: no code, no attached cause.
class ErroDeAcao : public ErroValor {
 public:
  using ErroValor::ErroValor;
};

/// Battery names: 1 to 40 ASCII letters, digits, "_" or "-".
extern const Regex NOME_BATERIA;
/// Robot input names: an ASCII letter or "_", then up to 62 letters, digits
/// or "_".
extern const Regex NOME_PARAMETRO;
/// Plain text input values: 0 to 60 ASCII letters, digits, blanks, ":", ".",
/// "_" or "-".
extern const Regex TEXTO_OK;
// Each is matched against the whole text (`casa_inteiro`), case-sensitively.
// Like every table here they are built when the program loads, so other
// load-time initializers must not use them.

/// The tick models and timeframes of the test record, offered again for the
/// new-test screen and the robot library.
using quorvex::MODELOS;
using quorvex::PERIODOS;

// ===========================================================================
// Reading request values

/// Whether a request value counts as empty: null, false, zero (integer or
/// real), the empty text, an empty list or an empty mapping. Not-a-number is
/// not empty.
bool vazio(const Json& v);

/// The text form of a value, wherever a value becomes text (sentences, names,
/// labels): a text itself; an integer in decimal digits; a real in its
/// shortest form (`texto_float`: "2.0", "1e+16", "1e-05"), the specials as
/// "inf", "-inf", "nan"; "True" or "False"; "None" for null; a list or
/// mapping as compact JSON (non-ASCII characters kept).
std::string texto_de(const Json& v);

/// The request's integer reading (tick model, walk-forward months, the number
/// of band values): an integer as it is; a finite real cut toward zero; a
/// text only when it is a decimal integer (white space around it and a sign
/// allowed, "4.0" refused). A value beyond the 64-bit range converts to the
/// nearest 64-bit bound, so every range check refuses it as it would the
/// exact value. Absent when it does not convert: a non-finite real, another
/// text, a boolean, null, a list or a mapping.
std::optional<std::int64_t> inteiro_de(const Json& v);

/// The request's real reading (deposit, band percentage, range values): a
/// number at its value (an integer as the nearest double); a text read by
/// `ler_decimal` with the words for infinity and not-a-number, "," taken as
/// "." when `virgula`. Absent for any other value (a boolean included).
std::optional<double> real_de(const Json& v, bool virgula);

/// The largest initial deposit of a test: the tester's settings file gets the
/// deposit as plain digits up to this size (ten significant digits), and no
/// account a robot is tested with comes near it.
inline constexpr double DEPOSITO_MAX = 1e9;
/// The largest leverage of a test (1:10000 is beyond any broker's).
inline constexpr std::int64_t ALAVANCAGEM_MAX = 10000;

/// The one check of a request's initial deposit, for every route that queues
/// tests: a number, or a text with "," or "." before the decimals
/// (`real_de`), that is finite, above 0 and at most DEPOSITO_MAX. Absent for
/// anything else: a boolean, null, a list, -5, 0, 1e308, 10^30, "abc".
std::optional<double> deposito_de(const Json& v);

/// The one check of a request's leverage: a whole number (an integer, a real
/// without fraction, or a decimal integer text) from 1 to ALAVANCAGEM_MAX.
/// Absent for anything else: a boolean, null, -5, 0, 2.5, "1:100".
std::optional<std::int64_t> alavancagem_de(const Json& v);

// ===========================================================================
// Typing of input values and dates

/// A copy of the mapping input name -> value with every text value typed by
/// `robos::_tipado` (so "18" becomes 18 and " true " true); numbers,
/// booleans, null, range objects and lists stay as they are. Same names, same
/// order; never refuses. Raises ErroTipo when `params` is not a mapping.
Json _tipados(const Json& params);

/// The value of an input that the trader adds by name: a boolean as it is;
/// "true"/"false" (any case, blanks around) as booleans; else the text form
/// with "," taken as "." read as a number ("_" between digits and the words
/// for infinity allowed): a value written without "." and "," whose number is
/// integral becomes an integer ("3", "1e3", "-0"), any other a real ("3.0",
/// "2,5", "1,000" is 1.0); a text that does not read is kept, trimmed, when it
/// matches TEXTO_OK. Refuses with ErroDeAcao "valor invalido para <nome>" for
/// an infinity or not-a-number (a number beyond the doubles included) and
/// "valor invalido para <nome>: use numero, true, false ou texto simples" for
/// anything else that fits none of these (null and lists included).
Json _valor_novo(const std::string& nome, const Json& v);

/// A new value for an input the robot already has, in the kind of its
/// current value `original` (a boolean tested before an integer):
///   boolean: a boolean as it is, else the text form in lower case, not
///     trimmed: "true", "1", "sim" give true; "false", "0", "nao", "não" false;
///   integer: the text form with "," as "." read as a number, which must be
///     integral (the JSON number 7.0 and "7e0" give 7);
///   real: the same reading, which must be finite;
///   anything else: the untrimmed text form, which must match TEXTO_OK.
/// Refuses with ErroDeAcao "valor invalido para <nome>: <text form of novo>".
Json _mesmo_tipo(const std::string& nome, const Json& original, const Json& novo);

/// A date from the page ("2019-07-01") or the tester ("2019.07.01"): the text
/// form trimmed (the empty text for an empty value), every "-" made ".",
/// which must be a real calendar date "AAAA.M.D" (year of four digits from
/// 0001, month and day of one or two digits, 29 February only in leap years).
/// Returns it as normalised, not padded ("2019.7.1"). Refuses with ErroDeAcao
/// "data invalida: <normalised text or (vazia)> (use dia/mes/ano completo)".
std::string _data(const Json& s);

// ===========================================================================
// Parameter ranges and grid counts

/// An exact count without upper bound: the grid of a genetic optimization may
/// pass any fixed width (a step of 1e-300 gives about 1e300 points). A plain
/// unsigned big integer, enough for products and comparisons.
class Contagem {
 public:
  Contagem() = default;
  Contagem(std::uint64_t v);  // NOLINT: a plain count converts implicitly

  /// The exact value of `x`, which must be finite, integral and not negative
  /// (ErroArgumento otherwise).
  static Contagem de_double(double x);

  Contagem& operator*=(const Contagem& o);
  Contagem& operator+=(std::uint64_t v);
  friend Contagem operator*(Contagem a, const Contagem& b) { return a *= b; }

  std::strong_ordering operator<=>(const Contagem& o) const;
  bool operator==(const Contagem& o) const { return d_ == o.d_; }

  /// Decimal digits ("200001").
  std::string texto() const;
  /// Decimal digits with `separador` between groups of three ("200.001").
  std::string agrupado(char separador) const;
  /// The value when it fits a signed 64-bit integer.
  std::optional<std::int64_t> int64() const;
  /// The nearest double (+infinity beyond the doubles).
  double aproximado() const;
  /// The JSON form: an integer when it fits 64 bits, else the nearest real
  /// (a figure beyond 9.2e18 is shown to 17 digits; comparisons use the exact
  /// value).
  Json json() const;

 private:
  std::vector<std::uint32_t> d_;  ///< base 2^32, least significant first, no leading zero limb; empty is 0
};

/// One range: `de` (from), `passo` (step), `ate` (to).
using Triplo = std::array<double, 3>;
/// Input name -> range, in the order the names were given.
using MapaFaixas = nlohmann::ordered_map<std::string, Triplo>;

/// The largest complete grid a request may ask for (exactly 200000 passes).
inline constexpr std::int64_t MAX_COMBINACOES = 200000;
/// The grid above which the new-test preview suggests the genetic mode
/// (strictly above: 20000 does not, 20001 does).
inline constexpr std::int64_t LIMITE_GRADE = 20000;

/// Checks a request's ranges and turns them into numbers. `faixas`: a mapping
/// input name -> a list that should hold [de, passo, ate]; each element a
/// number, or a text with "," taken as "." in decimal notation (the words for
/// infinity and not-a-number read, to be refused next). Refuses with
/// ErroDeAcao at the first failing range, in the mapping's order: "faixa
/// invalida em <nome>: preencha de, passo e ate" (not a list of exactly three
/// elements that convert; a boolean or null element does not), then "faixa
/// invalida em <nome>: o passo tem que ser maior que zero e 'ate' >= 'de'" (a
/// non-finite value, `passo` <= 0, `ate` < `de`). Names are not checked. An
/// empty value gives an empty map; a value that is no mapping raises
/// ErroArgumento.
MapaFaixas _faixas_numericas(const Json& faixas);

/// The checked triple of one range, as `_faixas_numericas` makes it.
Triplo _faixa_numerica(const std::string& nome, const Json& faixa);

/// The number of grid points of the ranges, the product over the ranges of
/// floor((ate - de) / passo + 1e-9) + 1 (double precision, the 1e-9 added
/// before the floor: 0 to 0.3 by 0.1 counts 4), exact. 1 for no range. For
/// checked ranges only; raises std::overflow_error (an unexpected error, not a
/// refusal) when a quotient is not finite (spans near the largest double), and
/// std::domain_error for a range whose count falls below 1 (`ate` < `de`).
Contagem combinacoes(const MapaFaixas& faixas);

/// The ranges as JSON: name -> [de, passo, ate], three reals each.
Json json_de(const MapaFaixas& faixas);

// ===========================================================================
// The new-test request builder

/// One stage of a staged optimization, as the preview shows it.
struct ResumoEtapa {
  std::int64_t n = 0;               ///< position of the stage, from 1
  std::vector<std::string> params;  ///< its inputs in ascending character order
  Contagem combinacoes;             ///< its grid count

  /// {"n", "params", "combinacoes"}.
  Json json() const;
};

/// What `montar_novo` built.
struct Montagem {
  std::string bateria;                 ///< the battery name, trimmed
  std::vector<TesteMT5> testes;        ///< one test, or a walk-forward's window tests (IS first)
  std::optional<walkforward::Plano> plano;  ///< the walk-forward plan; none for the other kinds
  Contagem combinacoes;                ///< 1 for a backtest; the grid (of stage 1 when staged; of one window)
  std::string tipo;                    ///< the request's kind
  /// Staged optimization only: every stage from 1, name -> [de, passo, ate].
  std::optional<std::vector<Json>> etapas;
  /// Staged optimization only: one summary per stage.
  std::optional<std::vector<ResumoEtapa>> etapas_resumo;
};

/// Checks a new-test request `pedido` (a mapping) built on the start test
/// `base_spec` (its stored mapping form) and builds its tests. The checks, in
/// order, each refusing with its ErroDeAcao sentence: kind ("backtest",
/// "otimizacao", "walkforward"); battery name; the start test (decoded by
/// `TesteMT5::de_dict`, whose own error passes unchanged); added inputs
/// (`extras`, `_valor_novo`); changed inputs (`parametros`, `_mesmo_tipo`);
/// ranges (`faixas`, not for a backtest); mode ("completa" or "genetica");
/// stages (`em_etapas` of an optimization, through `parametros_mq5::agrupar`); the
/// complete grid's limit; tick model and deposit (a non-finite deposit or
/// model is refused too); label; end date, which may be at most tomorrow by
/// the PC's local date (`plataforma::agora`); start date and the test
/// record's own checks; for a walk-forward its months and the plan of
/// `walkforward::montar` ("walk-forward: " + its sentence). A request key
/// that must hold a mapping and holds something else is refused with
/// "pedido invalido: <key> deve ser um mapeamento". Writes and queues
/// nothing; safe from any thread.
///
/// Request keys, all optional: `tipo`; `bateria`; `rotulo` (the battery name
/// when empty); `inicio`, `fim`, `modelo`, `deposito` (the start test's when
/// the key is absent; a present null is refused by its check); `extras` and
/// `parametros` (name -> value); `faixas` (name -> [de, passo, ate]); `modo`
/// ("completa" when absent); `em_etapas` and `etapas` (name -> stage 1..9);
/// `wf` ({is_meses: 24, oos_meses: 6, tipo: "movel"}, each when absent).
///
/// What the callers do with the result: the preview suggests the genetic
/// mode when `combinacoes` > LIMITE_GRADE; the submit refuses a walk-forward
/// whose battery already has a plan (not looked at here), saves `etapas` with
/// `etapas::salvar_plano_v2` (keyed by the first test's robot path, with its
/// `otimizacao`), queues `testes` under `bateria`, then saves `plano`.
///
/// A change or a range names an input of the start test or of `extras`
/// ("parametro desconhecido: " + name otherwise): an input the start test
/// does not store (it ran on the robot's defaults) comes in through
/// `extras`, with the value its report lists. No report is read here.
Montagem montar_novo(const Json& base_spec, const Json& pedido);

// ===========================================================================
// Start tests and robot inputs

/// Technical input names of generated robots (exact letter case); never
/// optimized.
extern const std::vector<std::string> TECNICOS;
/// Lot-size input names, in lower case, compared with a name's lower case.
extern const std::vector<std::string> LOTES;

/// The finished simple tests of the queue offered as start tests, one per
/// configuration (robot, symbol, timeframe, typed inputs, dates, tick model;
/// the canonical JSON of these, keys sorted, compared as text: 18 and 18.0
/// differ, "18" and 18 agree). Each is {id, rotulo, robo, spec, relatorio,
/// bateria, fim_teste}: `spec` the stored test with its inputs typed
/// (`_tipados`), `robo` the robot's file name without folder and extension,
/// `rotulo` its label as text or the robot name when empty, `fim_teste` the
/// finish time or 0. Optimizations and labels beginning with "trava_" or
/// "diagnostico" or containing "_wf" are left out. Of one configuration the
/// row with the greatest id wins, at the place of the first one. Sorted by
/// (robo, rotulo) in character order, stably. Reads the queue once; raises
/// ErroJSON for a stored test that is not JSON and ErroChave naming a missing
/// `robo`, `simbolo` or `periodo` (nothing is skipped silently).
std::vector<Json> bases(Fila& fila);

/// Every input name used by any queued test (every state), with the first
/// example met in id order: a range's start, else the stored value as it is.
/// Ordered by name. Raises ErroJSON for a stored test that is not JSON.
Json parametros_conhecidos(Fila& fila);

/// One start test of `bases` as the Novo teste screen sends it, kept for the
/// life of its finished row of the queue's copy: a queue as long as a season
/// holds hundreds of thousands, so it keeps what orders and tells it apart,
/// and its entry is written from its row at each call.
struct BaseDoNovo {
  banco::Espelho::LinhaPtr linha;  ///< the finished row; its key is the entry's id
  Resumo chave;                    ///< digest of the configuration key `bases` compares
  const std::string* robo = nullptr;  ///< kept once for all its rows (`texto_guardado`)
  std::string rotulo;
  /// The JSON text of its whole entry, only when the screen writes its stored
  /// test otherwise than stored (else the entry is written from its row).
  std::unique_ptr<std::string> texto;
  bool fora = false;   ///< the finished row is no start test
  bool falha = false;  ///< reading it raises (as `bases` would)
  /// For the entry the list shows of its configuration (its last row in id
  /// order), the configuration's first entry, whose place it takes; null
  /// for every other entry. Kept by `bases` as the list follows the copy.
  mutable const BaseDoNovo* primeira = nullptr;
};

/// The start tests of `bases` over the queue's copy in memory, in its
/// order; valid inside the same use of the copy (`Fila::espelho`) only.
using ListaDoNovo = std::vector<const BaseDoNovo*>;

/// `bases` over the queue's copy in memory (inside `Fila::espelho`): each
/// finished row read once for the life of the row, the list made again only
/// when the finished rows changed. None when a row would raise (the caller
/// then asks `bases` over the queue, which raises it).
std::optional<std::shared_ptr<const ListaDoNovo>> bases(const banco::Espelho::Leitura& fila);

/// Appends the JSON text of the entry of `b` (a start test of `bases` over
/// `fila`, inside the same use of the copy).
void escrever_base(std::string& out, const BaseDoNovo& b, const banco::Espelho::Leitura& fila);

/// `parametros_conhecidos` over the queue's copy in memory (inside
/// `Fila::espelho`), kept in step with it: each changed row's stored test read
/// once; every row read again only when a change takes away a row an example
/// came from. None when a row would raise (the caller then asks over the
/// queue).
std::optional<Json> parametros_conhecidos(const banco::Espelho::Leitura& fila);

/// Whether an input is technical (never optimized): its name (text form) is
/// in TECNICOS, its lower case contains "magic", or its lower case is in
/// LOTES.
bool eh_tecnico(const Json& nome);

/// The robot's inputs as one test used them, from the test's tester report
/// (`relatorio::ler_qualquer`): name -> `robos::_tipado` of the value, in the
/// report's order, leaving out names outside NOME_PARAMETRO and values that
/// begin with "---" (the separators generated robots declare). A report
/// without inputs gives an empty mapping; reading errors pass unchanged.
Json entradas(const std::filesystem::path& relatorio);

/// The strategy inputs of a robot generated by StrategyQuant X: the numeric
/// (integer or real, not boolean), non-technical inputs strictly between the
/// first "MagicNumber" and the first "mmLots", in order; empty when either is
/// missing or "mmLots" comes first.
std::vector<std::string> estrategia(const Json& ent);

// ===========================================================================
// Suggested ranges

/// A fixed range for inputs whose name matches `padrao` (any letter case).
struct FaixaFixa {
  const char* padrao;
  double de, passo, ate;
};
/// "^ExitAfterBars\d*$" 10..40 by 1 and "^TrailingStopCoef\d*$" 1.2..3 by 0.1,
/// checked in this order.
extern const std::vector<FaixaFixa> FAIXAS_FIXAS;
/// Names ending in a coefficient word and optional digits: never integer.
extern const Regex DECIMAL;
/// Names ending in a period word and optional digits: a period when integer.
extern const Regex PERIODO;

/// The default suggested range of an input named `nome` whose value is `v`
/// (a number, or a text that reads as one with "_" and the words allowed),
/// also covering `vmax` when given (not null): fixed ranges, zero, small
/// integers (value -3 .. +3), else half to one and a half times the value on
/// a round step; a period never starts below 2 and a positive value never at
/// 0 or below, unless the value itself lies there. None for a boolean, a
/// value that does not read, a non-finite one, and a positive value so small
/// (below about 1e-10) that raising its start above 0 makes no progress.
std::optional<Triplo> faixa_padrao(const std::string& nome, const Json& v, const Json& vmax = Json());

/// A band centred on `v` (an integer or a real), from `pct` percent below to
/// `pct` percent above, with 2 * (valores / 2) + 1 points of which `v` is one;
/// an integer step of at least 1 (a positive integer's start raised to at
/// least 1), a real step rounded to 2 decimals (3 when |v| < 1) and at least
/// 0.01 (0.001). None for an empty or non-numeric `v`, `valores` < 3, `pct`
/// not above 0, or a step that is not finite.
std::optional<Triplo> faixa_em_volta(const Json& v, double pct, std::int64_t valores);

/// The round step nearest `alvo`: 1, 2 or 5 times a power of ten, or the next
/// power of ten, chosen on alvo / 10^n with bounds 1.5, 3.5, 7.5 (0.35 gives
/// 0.2, since 0.35 / 0.1 is 3.4999...). For an integer input an integral value
/// of at least 1 (the step rounded half to even). 1 or 0.1 when `alvo` is not
/// above 0; +infinity for +infinity.
double _passo_redondo(double alvo, bool inteiro);

/// How many decimals `x` shows in its shortest form: 0 for "2.0", 3 for
/// "123.456", 10 for an exponent form ("1e-05", "1e+16"); 0 for a non-finite
/// value.
int _casas(double x);

// ===========================================================================
// Multi-robot optimisation batteries

/// One robot of a multi-robot battery.
struct PorRobo {
  std::string robo;                     ///< the robot name
  Contagem combinacoes;                 ///< its grid (of stage 1 when staged)
  std::vector<std::string> estrategia;  ///< strategy inputs that received a range
  std::vector<ResumoEtapa> etapas;      ///< its stages when staged; empty otherwise

  /// {"robo", "combinacoes", "estrategia", "etapas"}.
  Json json() const;
};

/// What `montar_varios` built.
struct MontagemVarios {
  std::string bateria;            ///< the battery name as checked
  std::vector<TesteMT5> testes;   ///< one optimization per robot, in the order given
  std::vector<PorRobo> por_robo;  ///< one entry per robot, same order
  bool partes = false;            ///< whether the request was staged
  /// When staged: robot path -> its stages (name -> [de, passo, ate]), stage
  /// 1 first; an empty mapping otherwise. Ready for `etapas::salvar_plano_v2`.
  Json plano = Json::object();
  Contagem combinacoes_max;       ///< the largest robot grid
  std::int64_t n_etapas = 0;      ///< the most stages of a robot; 0 when not staged
};

/// One optimization per robot in one new battery. `bases_lista`: start tests
/// as `bases` gives them, one per robot, in build order; `ents`: start-test id
/// -> that robot's inputs (`entradas`); `pedido`: {bateria, comuns (ranges for
/// every robot), estrategia ({regra: "sugerida"} or a band {pct, valores}),
/// partes, etapas_comuns, modo (default "genetica"), inicio, fim, modelo,
/// deposito}. Checks the whole request first, then builds robot after robot
/// through `montar_novo` (label "<robot>_otim"); the first refusal of any
/// robot ends the request with its ErroDeAcao. Writes and queues nothing.
MontagemVarios montar_varios(const std::vector<Json>& bases_lista, const Json& ents, const Json& pedido);

// ===========================================================================
// Time estimates
//
// Every estimate is learnt from the tests this PC has finished, which the
// queue keeps with their durations. A stored test is the mapping parsed from
// a queue row's `spec`; every field read here is optional.

/// The likeness key of a stored test: (tick model, symbol in lower case,
/// timeframe as stored, optimization mode). Tests with equal keys are alike:
/// a simple test and an optimization never are, nor a complete-grid and a
/// genetic optimization.
using TipoTempo = std::tuple<std::int64_t, std::string, std::string, std::int64_t>;

/// The test period in days: `inicio` and `fim` each as text, its first 10
/// characters with every "-" made ".", read as year (four digits), month and
/// day (one or two digits each) of a real date; the larger of 1 and the days
/// between them (the end day not added: 2024.01.01 to 2024.12.31 gives 365).
/// 0 when either is missing or unreadable; never raises.
double _dias(const Json& spec);

/// The likeness key: `modelo` as an integer (1 when absent or null),
/// `simbolo` as text in lower case ("" when absent), `periodo` as text ("" when
/// absent), `otimizacao` as an integer (0 when absent or null). Raises ErroTipo
/// for a model or mode that is no whole number.
TipoTempo _tipo_tempo(const Json& spec);

/// The grid points a stored optimization runs: 1 for a simple test
/// (`otimizacao` absent, null or 0) whatever its inputs hold; else the
/// product over the inputs holding {"faixa": [inicio, passo, fim]} of max(1,
/// q + 1), q = (fim - inicio) / passo rounded half to even, a step of 0 or
/// below counting 1. Exact (no upper bound). It rounds where the request
/// builder's `combinacoes` floors: 0 to 10 by 6 counts 3 here, 2 there.
/// Raises ErroTipo for a range that is not a list of three numbers (numeric
/// texts are read) or whose quotient is not finite: the builders never store
/// such ranges.
Contagem _combinacoes_spec(const Json& spec);

/// The work size: `_dias` times `_combinacoes_spec` (one unit is one test day
/// of one grid point); 0 for unreadable dates.
double _unidades(const Json& spec);

/// The median seconds per test day of the finished simple tests, per key
/// "<modelo>|<simbolo in lower case>|<periodo>" ('4|eurusd|H1'), keys in the
/// order first met. Rows without a duration (null or 0), with unreadable
/// dates or of optimizations add nothing. Reads the finished rows once;
/// raises ErroJSON for a finished row whose stored test is not JSON.
Json segundos_por_dia(Fila& fila);

/// The seconds each battery with tests waiting or running still needs, as a
/// mapping battery -> {falta_s, sem_historico, juntos, rodando_ha_s,
/// passou_estimativa}, batteries in the order their first open row appears
/// (rows in id order). Per unit of work, the arithmetic mean over the
/// finished tests of each likeness key (every battery counts); an open test
/// without like finished tests counts in `sem_historico` and nowhere else. A
/// really running test ("rodando" with a start time and no "esperando_memoria"
/// note) keeps at least a tenth of its estimate and sets `passou_estimativa`
/// once it ran longer than the whole estimate. Simple tests share
/// `juntos` = max(1, min(paralelos, the battery's open simple tests))
/// terminals; optimizations, one at a time, add their estimates whole.
/// `falta_s` and `rodando_ha_s` are rounded half to even; `falta_s` is null
/// when every open test lacks history. `paralelos` none or 0 counts as 1;
/// `agora` (default: the clock) only measures running times. Reads the queue
/// once, building of each stored test only the members it reads
/// (`membros_json`; ErroJSON for a stored test that is not a JSON object,
/// ErroTipo as `_combinacoes_spec`).
Json estimar_tempos(Fila& fila, std::optional<std::int64_t> paralelos,
                    std::optional<double> agora = std::nullopt);

/// A plain table of the queue's rows as `Fila::tabela` reads them (at least
/// "id", "bateria", "spec" and "estado"; the estimates also read
/// "segundos", "inicio" and "motivo"), with what the estimates and the
/// optimization test read of each stored test, each text read once: so one
/// read of a long queue serves a whole dashboard call. Holds the table by
/// reference; one object belongs to one thread.
class TestesLidos {
 public:
  explicit TestesLidos(const banco::Tabela& t);
  ~TestesLidos();
  TestesLidos(const TestesLidos&) = delete;
  TestesLidos& operator=(const TestesLidos&) = delete;

  const banco::Tabela& tabela() const { return t_; }
  /// The members of row `linha`'s stored test that the estimates read (the
  /// texts of "inicio", "fim", "modelo", "simbolo", "periodo", "otimizacao",
  /// "parametros", each none when absent), read once; raises as
  /// `membros_json` for a text that is not a JSON object.
  const std::vector<std::optional<std::string_view>>& membros(std::size_t linha);
  /// The rows of battery `bateria` in state "feito", as the query of those
  /// two texts finds them (text values only), in table order.
  const std::vector<std::size_t>& feitos_da_bateria(const std::string& bateria);

  struct Interno;

 private:
  const banco::Tabela& t_;
  std::unique_ptr<Interno> in_;
};

/// `estimar_tempos` over the rows already read (the table in id order, as
/// `Fila::testes` lists them): the same answer, the same errors, each
/// distinct set of the members it reads interpreted once.
Json estimar_tempos(TestesLidos& testes, std::optional<std::int64_t> paralelos,
                    std::optional<double> agora = std::nullopt);

/// `estimar_tempos` over the queue's copy in memory (inside `Fila::espelho`):
/// each row's stored test is read once for the life of the row, the means
/// and the open tests by battery once per state of the copy, and only the
/// running times per call. The same answer; none when a row the estimates
/// would read fails to be read (the caller then estimates over a read of the
/// queue, which raises the failure).
std::optional<Json> estimar_tempos(const banco::Espelho::Leitura& fila, std::optional<std::int64_t> paralelos,
                                   std::optional<double> agora = std::nullopt);

// ===========================================================================
// Optimisation summary and confirmation

/// A number cleaned for a summary: a number, a boolean (1 or 0) or a text
/// holding a number (the words for infinity and not-a-number read), as a
/// real; a whole one becomes the integer (14.0 gives 14; beyond 64 bits it
/// stays a real), any other is rounded to 4 decimals half to even (0.123456
/// gives 0.1235); infinities and not-a-number come back as they are. Raises
/// ErroValor for anything else.
Json _limpo_num(const Json& v);

/// The best passes of one finished optimization, before anything is
/// confirmed. `t`: its queue row (`spec`, `id`, `relatorio`: the `.xml`
/// sheet). Returns {teste, robo, combinacoes, com_trades, min_trades,
/// poucos_trades, parametros, melhores}: `melhores` the first `n` passes by
/// recovery factor, then profit, both descending (a missing value last, ties
/// in sheet order), ranked among the passes with at least `min_trades`
/// trades, or among all when none has (`poucos_trades`); each pass {passe,
/// valores, trades, pf, lucro, ret_dd, ret_dd_ano, dd_pct, plato, vizinhos,
/// no_limite} with its plateau ratio over the whole sheet (null when it has
/// none) and the inputs whose value lies within 1e-9 of its stored range's
/// start or end. The tester's columns are read as `otimizacao::escolher`
/// reads its criterion: a cell left empty (the profit factor of a pass
/// without trades) is missing, null in the record and never ranked before a
/// number; every other cell is its number. An input cell holding a text that
/// is no number (the symbol of an optimization over symbols) is shown as
/// written, an empty one as null. Reads the sheet (its reader's errors pass
/// unchanged); raises ErroChave("robo") for a stored test without a robot,
/// ErroTipo for a tester cell holding a text that is no number, ErroValor for
/// a ranged input's value or a range bound that is no number, ErroJSON for a
/// spec that is not JSON. Writes nothing.
Json resumo_otimizacao(const Json& t, std::int64_t n = 5, std::int64_t min_trades = 200);

/// What `confirmar` did: the tests that entered the queue, and one line per
/// finished optimization of the battery ("<rotulo>: <sheet rows> combinacoes,
/// <chosen> escolhidas por <criterio>"), or the single line "nenhuma otimizacao
/// feita nesta bateria".
struct Confirmacao {
  std::int64_t novos = 0;
  std::vector<std::string> linhas;
};

/// Turns the best passes of every finished optimization of `bateria` (rows in
/// id order) into single tests (`otimizacao::escolher` by `criterio`, `top`,
/// `min_trades`, then `testes_de_confirmacao`), with tick model `modelo` when
/// given, and queues them all at once in `bateria` + "_confirma" (appended
/// whole, never cut). Tests already in the queue (by id, in any battery and
/// state) are not added again, so a second call counts 0. Everything is read
/// and built before the queue is written: any error leaves it untouched. The
/// errors of the neighbours pass unchanged (a sheet that cannot be read, the
/// criterion's ErroValor, the test record's "modelo invalido: <m>"); no
/// ErroDeAcao of its own.
Confirmacao confirmar(Fila& fila, const std::string& bateria, const std::string& criterio = "recuperacao",
                      std::int64_t top = 10, std::int64_t min_trades = 0,
                      std::optional<std::int64_t> modelo = std::nullopt);

/// Whether a finished row of `bateria` is an optimization (its stored
/// `otimizacao` present and not 0 or null). False for a battery without rows.
/// Raises ErroJSON for a finished row whose stored test is not JSON.
bool tem_otimizacao_feita(Fila& fila, const std::string& bateria);

/// `tem_otimizacao_feita` over the rows already read: the same answer and
/// errors.
bool tem_otimizacao_feita(TestesLidos& testes, const std::string& bateria);

/// `tem_otimizacao_feita` over the queue's copy in memory (inside
/// `Fila::espelho`), every battery answered once per state of the copy; none
/// where the read would raise (the caller then asks over a read of the
/// queue).
std::optional<bool> tem_otimizacao_feita(const banco::Espelho::Leitura& fila, const std::string& bateria);

// ===========================================================================
// Re-runs in real ticks and out of sample

/// The tick model "todos os ticks reais".
inline constexpr std::int64_t MODELO_TICKS_REAIS = 4;

/// The name of a battery derived by keeping a suffix whole ("_ticks",
/// "_fora", a stage's "_e2"): the first 40 - (length of `sufixo`) characters
/// of `bateria` (all when shorter), then `sufixo`, lengths in characters
/// (code points). The one rule of these names; the staged plans use it too.
std::string nome_derivado(std::string_view bateria, std::string_view sufixo);

/// Queues copies of finished tests with changes. `ids`: queue test ids (only
/// the first appearance of each counts). Changes: `modelo` (null keeps each
/// test's own; an integer, a real cut toward zero or a text holding a
/// decimal integer); `inicio` (none or empty keeps the period; otherwise
/// `inicio` and `fim`, taken as given, replace it). Checks first, in order:
/// ErroDeAcao "nome da bateria: use so letras, numeros, _ ou - (ate 40)"
/// when `bateria_nova` does not match NOME_BATERIA; ErroValor "modelo invalido:
/// <value>" when `modelo` does not convert; ErroDeAcao "modelo invalido" when
/// it is no tick model. Ids not in the queue count in `sem_spec`,
/// optimizations in `otimizacoes`, and with only the model changing a test
/// already in that model in `ja_ticks`; every other id gives a copy (label,
/// robot, inputs kept; the copy is validated: its ErroValor, such as "inicio
/// precisa ser antes do fim", ends the call before anything is queued). The
/// copies are added to `bateria_nova` (created with `descricao` when missing)
/// and any of them that had failed, in whatever battery, is put back to
/// waiting. Returns {bateria, novos (inserted + put back), pedidos (copies),
/// ja_ticks, sem_spec, otimizacoes}. A stored test that is not JSON or not a
/// valid test raises (ErroJSON, ErroArgumento, ErroValor).
Json refazer_aprovados(Fila& fila, const std::vector<std::string>& ids, const std::string& bateria_nova,
                       const Json& modelo = Json(), const std::optional<std::string>& inicio = std::nullopt,
                       const std::optional<std::string>& fim = std::nullopt, const std::string& descricao = "");

/// `refazer_aprovados` in real ticks over each test's own dates, with the
/// description "aprovados no filtro, refeitos com ticks reais". The staged
/// plans' closing real-ticks battery goes through it too.
Json aprovados_em_ticks(Fila& fila, const std::vector<std::string>& ids, const std::string& bateria_nova);

/// `refazer_aprovados` over the out-of-sample period: from
/// `biblioteca::FORA_INICIO` to `hoje` (empty: today's local date
/// "%Y.%m.%d"), `modelo` null keeping each test's model, with the description
/// "fora da amostra: 2026.01.01 ate <end>".
Json aprovados_fora_da_amostra(Fila& fila, const std::vector<std::string>& ids, const std::string& bateria_nova,
                               const Json& modelo = Json(), const std::string& hoje = "");

/// The id of a stored test's real-ticks copy (`spec_json`: a queue row's
/// `spec` text), its own id when it already is in real ticks; none for an
/// optimization, a value that is not a text, a text that is not JSON or a
/// test that does not rebuild. Never raises for those.
std::optional<std::string> id_em_ticks(const Json& spec_json);

/// The automatic real-ticks battery of a battery that just ended: the best
/// approved version of each robot (`biblioteca::filtrar_tudo` with `regras`,
/// then `marcar_melhores`), among the library rows of exactly that battery
/// whose model is not 4 (an empty or non-numeric model counts as 1), queued
/// by `aprovados_em_ticks` in `nome_derivado(bateria, "_ticks")`. None, and
/// nothing queued, for a "_ticks" or "_fora" battery, while a test of the
/// battery waits, runs or is paused, when the user cancelled it, when nothing
/// is approved, and when nothing new entered (`novos` 0). Catches nothing:
/// the refusal of the derived name, the queue's and the filter's errors reach
/// the caller. `df` is every library row.
std::optional<Json> ticks_automaticos(Fila& fila, const TabelaBiblioteca& df, const Json& regras,
                                      const std::string& bateria);

/// The same over the results library itself, for the agent's end-of-test
/// hook: the battery's end is looked at first, and only then are the rows of
/// that battery read (the result is the same as over the whole table).
std::optional<Json> ticks_automaticos(Fila& fila, const Biblioteca& bib, const Json& regras,
                                      const std::string& bateria);

// ===========================================================================
// Portfolio of tests

/// Trade lists by test name, in the portfolio's row order.
using TradesPorTeste = std::vector<std::pair<std::string, std::vector<Trade>>>;

/// The drawdown of results in time order: the largest fall of their running
/// sum below its running peak, the balance starting at 0 (a series that only
/// falls has its deepest cumulative loss). 0.0 for no result; never negative.
/// It is the analyses' own (`analise::_dd`): one drawdown for every sequence
/// of results.
using analise::_dd;

/// The lot that would give drawdown `dd_max` to a robot whose drawdown is
/// `dd_no_lote` at lot `lote`, in whole steps of `passo` rounded down (1e-9
/// added before the floor), at least one step, rounded to 8 decimals; `lote`
/// itself when `dd_no_lote` <= 0.
double lote_sugerido(double dd_no_lote, double lote, double dd_max, double passo);

/// The daily curve: results summed per calendar date of the exit, days
/// ascending, as running sums; thinned to positions 0, step, 2 step, ... with
/// step = max(1, ceil(days / pontos)), the last day always kept (800 days at
/// 400 points give 401); each point [ISO date "2024-03-15", cumulative result
/// rounded to 2]. Empty for no trade.
Json _curva_diaria(const std::vector<Trade>& tr, std::int64_t pontos = 400);

/// One account of several finished tests. `metodo` "risco": each robot's lot
/// suggested for drawdown `dd_max` in steps of `passo`; "atual": each test's
/// own lot (the first trade's volume). Results scale with the lot; the
/// portfolio is measured on the merged exit-time line. Returns {robos
/// (teste, lote_teste, lote, dd_teste, lucro_teste, ret_dd, dd, lucro,
/// acima_do_limite per test), carteira (lucro, dd, ret_dd, ret_dd_ano, pf,
/// trades, soma_dd), correlacao (daily Pearson correlation of every pair of
/// tests whose coefficient is defined, highest first), curva (about 400
/// points), curvas (about 200 per test)}; ratios without a divisor are null.
/// Refuses with ErroDeAcao, in
/// order: "metodo invalido"; for "risco", "DD maximo e passo do lote precisam
/// ser maiores que zero"; "escolha pelo menos um teste"; then per test in
/// order "<name>: sem trades" and "<name>: o primeiro trade tem lote 0" (a
/// lot ratio could not be formed). Reads its arguments only.
Json carteira(const TradesPorTeste& trades_por_teste, const std::string& metodo, double dd_max, double passo);

// ===========================================================================
// Walk-forward actions
//
// A saved plan (`walkforward::Plano`, the file `arq_plano`) of battery B
// holds each window's IS and OOS optimizations in B; its confirmations go to
// B + "_oos" (appended whole) and its real-ticks test to
// `nome_derivado(B, "_ticks")`. Every call reads the plan file, the queue and
// the reports again; what the plan file raises on reading (ErroSO,
// ErroDecodificacao, ErroJSON, ErroChave, ErroTipo) and the queue's errors
// reach the caller.

/// Test id -> report path of the finished rows of `bateria` and of
/// `bateria` + "_oos".
std::map<std::string, std::string> _feitos(Fila& fila, const std::string& bateria);

/// A value made safe for a JSON answer: a number (a boolean as 1 or 0) or a
/// text holding one as a real rounded to 4 decimals half to even; not-a-number
/// as null; either infinity as the text "inf"; anything else (null, lists,
/// mappings, other texts) as null. Never raises.
Json _num_ou_none(const Json& v);

/// The metrics of a trade list (`metricas::calcular`) reduced to, in this
/// order and when present: trades, lucro, pf, dd, ret_dd, ret_dd_ano, acerto,
/// acerto_empate, folga, ganho_medio, perda_media, zerados, anos_negativos,
/// each through `_num_ou_none`. Null for none or an empty list.
Json _metricas_limpas(const std::vector<Trade>* tr);

/// How far the plan has come: {bateria, robo, simbolo, periodo, inicio, fim,
/// params, is_meses, oos_meses, tipo, janelas, otim_feitas, otim_total,
/// escolhidas, conf_feitas, etapa}; `etapa` by the first rule that holds:
/// "sem_testes" (neither battery has a row), "otimizando" (an optimization is
/// not finished), "escolher" (no window has a choice), "confirmando" (a chosen
/// window's confirmation is not finished), else "pronto". Also raises the
/// ErroValor/ErroArgumento of a base test that does not rebuild.
Json wf_estado(Fila& fila, const std::filesystem::path& arq_plano);

/// Chooses one combination per window from the finished optimizations
/// (`walkforward::analisar`), rewrites the plan file in every case, then
/// queues the confirmations in B + "_oos" and returns how many entered (0
/// when the choices did not change). Refuses with ErroDeAcao "nenhuma janela
/// teve escolha (poucos trades ou otimizacoes ainda nao terminaram)", after
/// the plan was saved, when no window got a choice.
std::int64_t wf_analisar(Fila& fila, const std::filesystem::path& arq_plano);

/// The full result: {estado, resumo, oos, veredito, overfit, estabilidade,
/// atual, janelas, curva, texto}. The finished confirmations' reports are
/// read; one that cannot be read (ErroSO, ErroValor, ErroChave) logs the
/// warning "walk-forward <B>: relatorio da janela <n> ilegivel (<error>)" and
/// counts as not confirmed. Numbers under `resumo`, `oos`, the verdict items'
/// `valor` and the window rows are cleaned (`_num_ou_none`). Writes nothing.
Json wf_resultado(Fila& fila, const std::filesystem::path& arq_plano);

/// Queues the last chosen window's parameters as one simple test in real
/// ticks over the whole period (label: the base's, or "wf", + "_atual_ticks";
/// the base's fixed inputs overlaid by the choice) in `nome_derivado(B,
/// "_ticks")`; returns {bateria, novos} (novos 0 when that test is already in
/// the queue). Refuses with ErroDeAcao "ainda nao ha escolha: use antes
/// 'Escolher por janela'" when no window has a choice.
Json wf_ticks(Fila& fila, const std::filesystem::path& arq_plano);

// ===========================================================================
// Agent control
//
// The web interface meets the agent only through two files of the program
// folder `raiz`: the single-instance lock `dados/agente.lock` and the stop
// request `STOP`. `STOP` is one line of UTF-8 text, "parar pela tela" from
// here or "pausar" from the pause command, with the platform's line end; its
// presence asks the running agent to stop, its modification time is the
// moment of the request, and one younger than `sistema::STOP_RECENTE_S`
// (600 s) also keeps a newly started run from starting. Nobody deletes it when
// an agent stops: a start from here, the start check of a later run (once it
// is 600 s old) or the pause command does.

/// Opens a command in a window of its own instead of this module: (command,
/// working folder). The command is the program path, then its arguments.
using AbrirJanela = std::function<void(const std::vector<std::string>& comando, const std::filesystem::path& raiz)>;

/// Whether another holder has the single-instance lock on `arq_trava`: the
/// lock is taken and released at once (creating the folder and an empty file
/// when missing). The probes of one process are serialised, so two request
/// threads never see each other's probe as an agent; an agent starting during
/// a probe waits for it (`sistema::TravaUnica::entrar_esperando`). A folder or
/// file that cannot be made raises its ErroSO.
bool agente_rodando(const std::filesystem::path& arq_trava);

/// {rodando, parando, stop_min}: whether the lock is held by another process;
/// whether `STOP` exists and is younger than 600 s (strictly; a file dated in
/// the future counts); its age in minutes rounded half to even, or null
/// without the file. `STOP` is looked at before the lock is probed. Ages use
/// the platform's clock.
Json estado_agente(const std::filesystem::path& raiz);

/// Starts the agent (command "rodar") in a console of its own unless one
/// runs: "O agente ja esta rodando." (and nothing touched) when the lock is
/// held; refuses with ErroDeAcao `aviso_da_recusa` of the sentence when a
/// value of `agente.json` fails its check (the agent would end at once on it;
/// nothing is touched); otherwise deletes `STOP` (a missing one is fine), starts it through
/// `_abrir_janela` and returns "Agente iniciado. A janela dele fica
/// minimizada na barra de tarefas (nao feche: fechar para os testes).
/// Acompanhe tudo aqui no Painel." Does not wait for the agent, which takes
/// its lock a moment later. A failure to start raises its ErroSO, `STOP`
/// already deleted.
std::string iniciar_agente(const std::filesystem::path& raiz, const AbrirJanela& abrir = {});

/// Starts the throughput diagnosis (command "diagnostico") the same way;
/// refuses with ErroDeAcao "o agente esta rodando: o diagnostico precisa dos
/// MT5 de teste livres. Pare o agente antes." while the lock is held, and as
/// `iniciar_agente` does over a refused setting. `STOP` is not touched.
std::string iniciar_diagnostico(const std::filesystem::path& raiz, const AbrirJanela& abrir = {});

/// Writes `STOP` ("parar pela tela" and the line end, replacing any earlier
/// content in one step) whether or not an agent runs, and returns "Pedi para o
/// agente parar: ele termina os testes que estao rodando e fecha os MT5."
/// Raises ErroSO when it cannot be written.
std::string parar_agente(const std::filesystem::path& raiz);

/// Starts the program's own command `args` in `raiz`: the command is
/// `plataforma::arquivo_programa()` followed by `args` in every build (the
/// program file takes its commands directly). With `abrir` it is handed to
/// `abrir` and nothing is started here; otherwise it starts in a console of
/// its own (`Janela::NOVO_CONSOLE`: minimised without focus on Windows, a
/// session of its own on POSIX) that outlives this process, and is not waited
/// for. Raises ErroSO when the program cannot be started.
void _abrir_janela(const std::filesystem::path& raiz, const std::vector<std::string>& args,
                   const AbrirJanela& abrir = {});

// ===========================================================================
// Settings editing

/// One setting the web interface may change: its key, its kind ("escolha",
/// "quantos", "numero", "sim_nao", "modelo") and its bounds: the accepted texts
/// of an "escolha", [lower, upper] (integers, both included) of a "numero",
/// null for the other kinds.
struct Editavel {
  std::string chave;
  std::string tipo;
  Json limites;
};

/// The eleven editable settings, in the order the PC screen lists them: modo,
/// quantos, cpu_max_pct, timeout_min, espaco_minimo_gb, reserva_piso_gb,
/// reserva_pct, limpeza_automatica, avisos_na_tela, ticks_automatico,
/// ia_modelo.
extern const std::vector<Editavel> CONFIG_EDITAVEL;

/// The validated changes: `mudancas` (key -> value as the page sends it) with
/// each value in its stored form, keys in their order. All or nothing: the
/// first refused setting raises ErroDeAcao with its sentence: "nada para
/// salvar" (not a mapping, or empty); "configuracao que nao pode ser mudada
/// pela tela: <key>"; "<key>: escolha entre auto, mcp, classico"; "<key>: sim ou
/// nao" (not a boolean); "modelo da IA invalido" (`ia_local::nome_modelo_valido`);
/// "quantos MT5: 'auto' ou um numero" / "quantos MT5: de 1 a <max(1,
/// n_terminais)> (os MT5 de teste preparados)"; "<key>: tem que ser numero" /
/// "<key>: entre <lower> e <upper>" (a text read with "," as "."; stored as an
/// integer when whole). Writes nothing.
Json validar_config(const Json& mudancas, std::int64_t n_terminais);

/// Validates, then merges the validated changes into the settings file `arq`
/// through the settings writer `gravar_config` (read, merge, one-step
/// replace, under its process-wide lock; other keys, comments included, kept
/// in place; new keys last) and returns the validated changes. A refusal
/// touches nothing; the file's reading or parsing errors pass unchanged.
Json salvar_config(const std::filesystem::path& arq, const Json& mudancas, std::int64_t n_terminais);

}  // namespace quorvex::acoes
