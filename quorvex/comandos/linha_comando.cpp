/*
 * Turns the words of the command line into a filled argument record and runs the command they
 * name. One static table describes the commands, with their positionals, options, defaults, limits
 * and handlers; parsing, usage lines and help pages all read from it. Parsing has two stages:
 * options before the command name belong to the program, and what follows that name is matched
 * against its table entry. Help requests and usage errors leave the parser as a thrown
 * FimAntecipado carrying status and texts, which `main` prints. Otherwise `main` loads the
 * settings and calls the handler with both.
 */
#include "quorvex/comandos/linha_comando.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <variant>

#include "quorvex/comandos/comandos.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/resultados/analise.hpp"

namespace quorvex::linha_comando {

namespace {

const char* const PROGRAMA = "quorvex";

// The type decides which alternative of `Valor` a parsed value takes: a string for TEXTO and
// OPCIONAL, a 64-bit integer for INTEIRO, a double for REAL, a bool for FLAG and a vector of
// strings for LISTA. `guardar` reads that same alternative back, so the two must agree.
enum class Tipo {
  TEXTO,     ///< one text
  INTEIRO,   ///< a whole number
  REAL,      ///< a real number
  FLAG,      ///< no value: true when given
  LISTA,     ///< positional: one or more texts
  OPCIONAL,  ///< positional: zero or one text
};

using Valor = std::variant<std::monostate, std::string, std::int64_t, double, bool, std::vector<std::string>>;

// Describes one argument, positional or option. Nothing but the leading "--" in `nome` tells the
// two apart, so the methods below test for it.
struct Arg {
  std::string nome;  ///< positional: the field; option: "--name"
  Tipo tipo = Tipo::TEXTO;
  // What the field receives when the option is not given. It must hold the alternative that
  // belongs to `tipo`: a REAL default written as an integer would be read back as absent. An empty
  // value means no default.
  Valor padrao;
  std::vector<std::string> escolhas;
  std::string ajuda;
  /// INTEIRO: the values the command can hold; anything outside is a usage
  /// error, never cut to fit (a port past 65535, a count past an int).
  std::int64_t minimo = std::numeric_limits<std::int64_t>::min();
  // Both limits are inclusive. With `minimo` left at the lowest 64-bit value the argument counts
  // as having no lower bound, and `converter` words its error accordingly.
  std::int64_t maximo = std::numeric_limits<std::int64_t>::max();

  // The key under which `guardar` finds the setter: "--min-trades" gives "min_trades", while a
  // positional name is used as it stands.
  std::string campo() const {
    if (nome.rfind("--", 0) != 0) return nome;
    return substituir(nome.substr(2), "-", "_");
  }
  // The placeholder shown in usage and help. A list of choices wins over the name, so "--modo"
  // shows "{classico,mcp}", whereas "--espera-min" shows "ESPERA_MIN" and the positional "bateria"
  // shows "bateria".
  std::string metavar() const {
    if (!escolhas.empty()) return "{" + juntar(escolhas, ",") + "}";
    if (nome.rfind("--", 0) != 0) return nome;
    return maiusculas(campo());
  }
};

struct Comando {
  std::string nome;
  std::vector<Arg> posicionais;
  std::vector<Arg> opcoes;
  // Called by `main` with the loaded settings and the parsed arguments.
  Manipulador fazer;
  bool roda_testes = false;  ///< runs tests on the test terminals: refuses settings that fail their checks
};

// Positionals carry no default: a missing one is either a usage error or, for OPCIONAL, stored as
// an empty value by `analisar_comando`. The braces follow the member order of `Arg`, so reordering
// its members would break this and `opc`.
Arg pos(std::string nome, Tipo t = Tipo::TEXTO, std::vector<std::string> escolhas = {}, std::string ajuda = "") {
  return Arg{std::move(nome), t, {}, std::move(escolhas), std::move(ajuda)};
}
Arg opc(std::string nome, Tipo t, Valor padrao = {}, std::string ajuda = "", std::vector<std::string> escolhas = {}) {
  return Arg{std::move(nome), t, std::move(padrao), std::move(escolhas), std::move(ajuda)};
}
/// `a` taking only whole numbers from `minimo` to `maximo`.
Arg entre(Arg a, std::int64_t minimo, std::int64_t maximo) {
  // The parameter is a copy, so an `Arg` can be wrapped in place inside the table.
  a.minimo = minimo;
  a.maximo = maximo;
  return a;
}
/// `a` taking no whole number above `maximo` (below its least, the command
/// itself answers).
Arg ate(Arg a, std::int64_t maximo) {
  // `minimo` stays at its lowest value on purpose: `converter` then reports just the upper limit
  // instead of a range starting at a huge negative number.
  a.maximo = maximo;
  return a;
}
// What a command that keeps the value in an `int` can hold.
constexpr std::int64_t INT_MENOR = std::numeric_limits<int>::min();
constexpr std::int64_t INT_MAIOR = std::numeric_limits<int>::max();

// Built once, on first use, and kept until the program ends. Pointers and references into it are
// handed out and even compared by address, so it must not be copied or changed after it is built.
const std::vector<Comando>& tabela() {
  static const std::vector<Comando> t = [] {
    using T = Tipo;
    // Described once because `biblioteca` and `filtro` take the same search options; each entry
    // receives its own copy.
    Arg robo = opc("--robo", T::TEXTO), simbolo = opc("--simbolo", T::TEXTO), bateria = opc("--bateria", T::TEXTO);
    Arg csv = opc("--saida", T::TEXTO, {}, "grava tambem em CSV");
    // The order here is the order of the names in usage and error texts. A new argument also needs
    // a setter in `guardar` under its `campo()`. Without one the command fails on each successful
    // parse, even when the option is not typed, because defaults are stored too.
    return std::vector<Comando>{
        {"pc", {}, {}, comandos::cmd_pc},
        {"importar",
         {pos("bateria"), pos("ini", T::LISTA)},
         {opc("--sets", T::TEXTO),
          opc("--modelo", T::INTEIRO, {}, "troca o modelo de ticks do .ini (4 = cada tick com ticks reais)")},
         comandos::cmd_importar},
        {"rodar", {}, {}, comandos::cmd_rodar, true},
        {"status", {}, {}, comandos::cmd_status},
        {"apurar", {pos("bateria")}, {opc("--saida", T::TEXTO)}, comandos::cmd_apurar},
        {"otimizar", {pos("arquivo")}, {}, comandos::cmd_otimizar},
        {"biblioteca",
         {},
         {robo, simbolo, bateria, csv, opc("--max", T::INTEIRO, std::int64_t{50}),
          opc("--guardar-tudo", T::FLAG, false, "poe na biblioteca todos os testes ja feitos")},
         comandos::cmd_biblioteca},
        {"filtro",
         {},
         {robo, simbolo, bateria, csv, opc("--catalogo", T::FLAG, false, "lista os filtros disponiveis (como no SQX)")},
         comandos::cmd_filtro},
        {"analisar",
         {pos("bateria")},
         {robo, ate(opc("--mc", T::INTEIRO, std::int64_t{2000}, "quantas simulacoes de Monte Carlo"),
                    analise::MAX_SIMULACOES)},
         comandos::cmd_analisar},
        {"carteira", {pos("baterias", T::LISTA)}, {}, comandos::cmd_carteira},
        {"pausar",
         {pos("baterias", T::LISTA)},
         {opc("--espera-min", T::REAL, 30.0), opc("--segurar-s", T::REAL, 180.0)},
         comandos::cmd_pausar},
        {"retomar", {pos("baterias", T::LISTA)}, {}, comandos::cmd_retomar},
        {"wf",
         {pos("acao", T::TEXTO, {"montar", "analisar", "resumo"}),
          pos("alvo", T::TEXTO, {}, "montar: arquivo .json; analisar/resumo: nome da bateria")},
         {},
         comandos::cmd_wf},
        {"confirmar",
         {pos("bateria")},
         {opc("--top", T::INTEIRO, std::int64_t{10}), opc("--criterio", T::TEXTO, std::string("recuperacao")),
          opc("--min-trades", T::INTEIRO, std::int64_t{0}),
          opc("--modelo", T::INTEIRO, {}, "confirma com outro modelo de ticks (4 = ticks reais)")},
         comandos::cmd_confirmar},
        {"autoiniciar", {pos("acao", T::TEXTO, {"ligar", "desligar", "status"})}, {}, comandos::cmd_autoiniciar},
        {"limpar", {}, {opc("--simular", T::FLAG, false)}, comandos::cmd_limpar},
        {"diagnostico",
         {},
         {entre(opc("--max", T::INTEIRO, {}, "no maximo quantos MT5 testar (padrao: o que o PC sugere)"), INT_MENOR,
                INT_MAIOR),
          entre(opc("--dias", T::INTEIRO, std::int64_t{0}, "usar so os ultimos N dias do teste (padrao: o teste inteiro)"),
                INT_MENOR, INT_MAIOR),
          opc("--modo", T::TEXTO, {}, "compara modos (padrao: o do agente.json)", {"classico", "mcp"}),
          opc("--modelo", T::INTEIRO, {}, "troca o modelo de ticks do teste (1 = M1 OHLC, 4 = ticks reais)"),
          opc("--rotulo", T::TEXTO, {}, "usa este teste ja feito (rotulo), em vez do teste tipico"),
          entre(opc("--por-mt5", T::INTEIRO, std::int64_t{2}, "testes por MT5 em cada passo"), INT_MENOR, INT_MAIOR),
          opc("--completo", T::FLAG, false, "nao para quando mais MT5 deixa de ganhar velocidade"),
          opc("--nome", T::TEXTO, {}, "grava em logs/diagnostico_<nome>.txt sem mudar a recomendacao do agente")},
         comandos::cmd_diagnostico,
         true},
        {"variantes", {pos("arquivo")}, {}, comandos::cmd_variantes},
        {"painel", {}, {opc("--abrir", T::FLAG, false, "abre o painel no navegador")}, comandos::cmd_painel},
        {"tela",
         {},
         {entre(opc("--porta", T::INTEIRO, std::int64_t{8765}), 0, 65535),
          opc("--nao-abrir", T::FLAG, false, "nao abre o navegador sozinho")},
         comandos::cmd_tela},
        {"repetir-falhos", {pos("bateria", T::OPCIONAL)}, {}, comandos::cmd_repetir},
    };
  }();
  return t;
}

// Kept out of the table because it belongs to the program and is accepted just before the command
// name. In "rodar --config x" the command does not know it, and the parse ends with "argumentos
// nao reconhecidos: --config x".
const Arg CONFIG = opc("--config", Tipo::TEXTO, {}, "arquivo de configuracao (padrao: agente.json)");

// ---- texts --------------------------------------------------------------

std::string uso_programa() {
  return std::string("uso: ") + PROGRAMA + " [-h] [--config CONFIG] {" + juntar(COMANDOS(), ",") + "} ...\n";
}

// Options come first and positionals last. A list is shown as one required item and optional
// repeats, as in "uso: quorvex retomar [-h] baterias [baterias ...]".
std::string uso_comando(const Comando& c) {
  std::string s = std::string("uso: ") + PROGRAMA + " " + c.nome + " [-h]";
  for (const auto& o : c.opcoes) s += o.tipo == Tipo::FLAG ? " [" + o.nome + "]" : " [" + o.nome + " " + o.metavar() + "]";
  for (const auto& p : c.posicionais) {
    std::string m = p.metavar();
    if (p.tipo == Tipo::LISTA)
      s += " " + m + " [" + m + " ...]";
    else if (p.tipo == Tipo::OPCIONAL)
      s += " [" + m + "]";
    else
      s += " " + m;
  }
  return s + "\n";
}

// Lays out a help section in two columns, the second starting two spaces after the longest entry.
// With "--config CONFIG" (15 characters) as the longest, "-h, --help" (10) is followed by 15 - 10
// + 2 = 7 spaces. The subtraction cannot wrap, since `largura` is the maximum of the same sizes.
// Widths are counted in bytes, so the first column has to stay ASCII to line up.
std::string secao(const std::string& titulo, const std::vector<std::pair<std::string, std::string>>& linhas) {
  size_t largura = 0;
  for (const auto& [inv, ajuda] : linhas) largura = std::max(largura, inv.size());
  std::string s = "\n" + titulo + ":\n";
  for (const auto& [inv, ajuda] : linhas) {
    std::string l = "  " + inv;
    if (!ajuda.empty()) l += std::string(largura - inv.size() + 2, ' ') + ajuda;
    s += l + "\n";
  }
  return s;
}

const std::pair<std::string, std::string> AJUDA_H = {"-h, --help", "mostra esta ajuda e sai"};

std::string ajuda_programa() {
  return uso_programa() + secao("argumentos posicionais", {{"{" + juntar(COMANDOS(), ",") + "}", ""}}) +
         secao("opcoes", {AJUDA_H, {CONFIG.nome + " " + CONFIG.metavar(), CONFIG.ajuda}});
}

std::string ajuda_comando(const Comando& c) {
  std::string s = uso_comando(c);
  if (!c.posicionais.empty()) {
    std::vector<std::pair<std::string, std::string>> l;
    for (const auto& p : c.posicionais) l.emplace_back(p.metavar(), p.ajuda);
    s += secao("argumentos posicionais", l);
  }
  std::vector<std::pair<std::string, std::string>> l{AJUDA_H};
  for (const auto& o : c.opcoes) l.emplace_back(o.tipo == Tipo::FLAG ? o.nome : o.nome + " " + o.metavar(), o.ajuda);
  return s + secao("opcoes", l);
}

// Ends the parse with status 2 and the text meant for standard error. It never returns, and
// callers rely on that: they use a value or pointer right after the check that calls it.
[[noreturn]] void erro_de_uso(const std::string& uso, const std::string& prefixo, const std::string& msg) {
  throw FimAntecipado{2, "", uso + prefixo + ": erro: " + msg + "\n"};
}

std::string citadas(const std::vector<std::string>& v) {
  std::vector<std::string> q;
  for (const auto& s : v) q.push_back("'" + s + "'");
  return juntar(q, ", ");
}

// ---- values -------------------------------------------------------------

// A token that reads as a negative number is a value, not an option: no
// option of this program looks like a number.
bool parece_numero_negativo(const std::string& t) {
  return t.size() > 1 && t[0] == '-' && ler_float(t).has_value();
}

// Decides whether a token is an option or a value. "-" alone and "-5" are values; "-x" and "--"
// count as options, so neither can be taken as the separate value of an option.
bool parece_opcao(const std::string& t) { return t.size() > 1 && t[0] == '-' && !parece_numero_negativo(t); }

// What an error text needs around its message: the usage line and the name before ": erro: ". It
// is "quorvex" while program options are read and, for example, "quorvex tela" within a command.
struct Contexto {
  std::string uso;
  std::string prefixo;
};

// Checks one text against its argument and returns it as the matching alternative, or ends with a
// usage error. A LISTA positional comes here one element at a time and is handled as plain text.
Valor converter(const Contexto& cx, const Arg& a, const std::string& texto) {
  std::string rotulo = "argumento " + (a.nome.rfind("--", 0) == 0 ? a.nome : a.campo());
  Valor v;
  if (a.tipo == Tipo::INTEIRO) {
    auto n = ler_inteiro(texto);
    if (!n) erro_de_uso(cx.uso, cx.prefixo, rotulo + ": valor inteiro invalido: '" + texto + "'");
    // Tested before the general range so that an argument limited by `ate` gets the message naming
    // its maximum alone. With both limits at their defaults neither test can fail.
    if (a.minimo == std::numeric_limits<std::int64_t>::min() && *n > a.maximo)
      erro_de_uso(cx.uso, cx.prefixo,
                  rotulo + ": valor acima do maximo de " + std::to_string(a.maximo) + ": '" + texto + "'");
    // Here a lower limit was set, so the message gives both ends: "--porta 70000" is answered with
    // "valor fora da faixa de 0 a 65535: '70000'".
    if (*n < a.minimo || *n > a.maximo)
      erro_de_uso(cx.uso, cx.prefixo,
                  rotulo + ": valor fora da faixa de " + std::to_string(a.minimo) + " a " + std::to_string(a.maximo) +
                      ": '" + texto + "'");
    v = *n;
  } else if (a.tipo == Tipo::REAL) {
    // "nan" and "inf" read as numbers but mean no duration: a wait of nan
    // minutes would never end.
    auto x = ler_float(texto);
    if (!x || !std::isfinite(*x)) erro_de_uso(cx.uso, cx.prefixo, rotulo + ": valor real invalido: '" + texto + "'");
    v = *x;
  } else {
    v = texto;
  }
  // Choices are compared with the text as typed, letter case included, so "MCP" is refused where
  // "mcp" is expected.
  if (!a.escolhas.empty() && std::find(a.escolhas.begin(), a.escolhas.end(), texto) == a.escolhas.end())
    erro_de_uso(cx.uso, cx.prefixo,
                rotulo + ": escolha invalida: '" + texto + "' (escolha entre " + citadas(a.escolhas) + ")");
  return v;
}

// Gives nothing when the variant is empty or holds another type. This is how an option without a
// default reaches the handler as an absent value.
template <class T>
std::optional<T> como(const Valor& v) {
  if (const T* p = std::get_if<T>(&v)) return *p;
  return std::nullopt;
}

// Copies one parsed value into the member of `r` that belongs to `campo`. A name without a setter
// makes `at` throw std::out_of_range.
void guardar(Argumentos& r, const std::string& campo, const Valor& v) {
  using S = std::string;
  using I = std::int64_t;
  static const std::map<std::string, std::function<void(Argumentos&, const Valor&)>> poe = {
      {"bateria", [](Argumentos& a, const Valor& v) { a.bateria = como<S>(v); }},
      {"ini", [](Argumentos& a, const Valor& v) { a.ini = como<std::vector<S>>(v).value_or(std::vector<S>{}); }},
      {"arquivo", [](Argumentos& a, const Valor& v) { a.arquivo = como<S>(v); }},
      {"baterias",
       [](Argumentos& a, const Valor& v) { a.baterias = como<std::vector<S>>(v).value_or(std::vector<S>{}); }},
      {"acao", [](Argumentos& a, const Valor& v) { a.acao = como<S>(v); }},
      {"alvo", [](Argumentos& a, const Valor& v) { a.alvo = como<S>(v); }},
      {"sets", [](Argumentos& a, const Valor& v) { a.sets = como<S>(v); }},
      {"modelo", [](Argumentos& a, const Valor& v) { a.modelo = como<I>(v); }},
      {"saida", [](Argumentos& a, const Valor& v) { a.saida = como<S>(v); }},
      {"robo", [](Argumentos& a, const Valor& v) { a.robo = como<S>(v); }},
      {"simbolo", [](Argumentos& a, const Valor& v) { a.simbolo = como<S>(v); }},
      {"max", [](Argumentos& a, const Valor& v) { a.max = como<I>(v); }},
      {"guardar_tudo", [](Argumentos& a, const Valor& v) { a.guardar_tudo = como<bool>(v).value_or(false); }},
      {"catalogo", [](Argumentos& a, const Valor& v) { a.catalogo = como<bool>(v).value_or(false); }},
      {"mc", [](Argumentos& a, const Valor& v) { a.mc = como<I>(v); }},
      {"espera_min", [](Argumentos& a, const Valor& v) { a.espera_min = como<double>(v); }},
      {"segurar_s", [](Argumentos& a, const Valor& v) { a.segurar_s = como<double>(v); }},
      {"top", [](Argumentos& a, const Valor& v) { a.top = como<I>(v); }},
      {"criterio", [](Argumentos& a, const Valor& v) { a.criterio = como<S>(v); }},
      {"min_trades", [](Argumentos& a, const Valor& v) { a.min_trades = como<I>(v); }},
      {"simular", [](Argumentos& a, const Valor& v) { a.simular = como<bool>(v).value_or(false); }},
      {"dias", [](Argumentos& a, const Valor& v) { a.dias = como<I>(v); }},
      {"modo", [](Argumentos& a, const Valor& v) { a.modo = como<S>(v); }},
      {"rotulo", [](Argumentos& a, const Valor& v) { a.rotulo = como<S>(v); }},
      {"por_mt5", [](Argumentos& a, const Valor& v) { a.por_mt5 = como<I>(v); }},
      {"completo", [](Argumentos& a, const Valor& v) { a.completo = como<bool>(v).value_or(false); }},
      {"nome", [](Argumentos& a, const Valor& v) { a.nome = como<S>(v); }},
      {"abrir", [](Argumentos& a, const Valor& v) { a.abrir = como<bool>(v).value_or(false); }},
      {"porta", [](Argumentos& a, const Valor& v) { a.porta = como<I>(v); }},
      {"nao_abrir", [](Argumentos& a, const Valor& v) { a.nao_abrir = como<bool>(v).value_or(false); }},
  };
  poe.at(campo)(r, v);
  // Defaults pass through here as well, so `campos` tells which fields the command has, not which
  // ones the user typed.
  r.campos.insert(campo);
}

// An option's value: after "=" in the same token, or the next token.
std::string valor_da_opcao(const Contexto& cx, const Arg& a, const std::vector<std::string>& args, size_t& i,
                           const std::optional<std::string>& colado) {
  // A glued value is taken as it is, even when empty or beginning with "-": "--rotulo=--x" works
  // where "--rotulo --x" is an error.
  if (colado) return *colado;
  if (i + 1 >= args.size() || parece_opcao(args[i + 1]))
    erro_de_uso(cx.uso, cx.prefixo, "argumento " + a.nome + ": esperava um valor");
  // Advances the caller's index, so its loop does not read the value again as a token of its own.
  return args[++i];
}

// The long option that `nome` ("--name", without "=value") stands for, as the
// standard argument facility matches them: the option of exactly that name,
// else the only one whose name begins with it ("--guardar" for
// "--guardar-tudo"). `opcoes` are the candidates in their order ("--help"
// among them). None when nothing matches; more than one is a usage error.
const std::string* opcao_por_prefixo(const Contexto& cx, const std::string& nome,
                                     const std::vector<const std::string*>& opcoes) {
  // The exact name goes first, so an option whose full name also begins a longer one would not be
  // ambiguous.
  for (const std::string* o : opcoes)
    if (*o == nome) return o;
  // Single-dash tokens are not abbreviations, and a bare "--", as left by "--=x", would be a
  // prefix of every option.
  if (nome.size() <= 2 || nome.rfind("--", 0) != 0) return nullptr;
  std::vector<const std::string*> achadas;
  for (const std::string* o : opcoes)
    if (o->rfind(nome, 0) == 0) achadas.push_back(o);
  // For `diagnostico`, "--mod" begins both "--modo" and "--modelo" and ends here.
  if (achadas.size() > 1) {
    std::vector<std::string> nomes;
    for (const std::string* o : achadas) nomes.push_back(*o);
    erro_de_uso(cx.uso, cx.prefixo, "opcao ambigua: " + nome + " pode ser " + juntar(nomes, ", "));
  }
  return achadas.empty() ? nullptr : achadas.front();
}

// Recognised by address, not by text: the callers compare the pointer returned by
// `opcao_por_prefixo` with this object, so it must be this one that goes into the candidate list.
const std::string AJUDA_LONGA = "--help";

// Takes the full name only; unlike options, commands cannot be shortened. The pointer leads into
// the static table and stays valid.
const Comando* achar(const std::string& nome) {
  for (const auto& c : tabela())
    if (c.nome == nome) return &c;
  return nullptr;
}

// Reads the tokens from `i` on in one pass, keeping loose texts aside, then deals those out to the
// positionals in table order. Options and positionals may therefore be mixed freely. `r` receives
// the values at the end, after all checks have passed.
void analisar_comando(const Comando& c, const std::vector<std::string>& args, size_t i, Argumentos& r) {
  Contexto cx{uso_comando(c), std::string(PROGRAMA) + " " + c.nome};
  std::map<std::string, Valor> valores;
  // Options start at their defaults and are overwritten when met, so a repeated option keeps its
  // last value.
  for (const auto& o : c.opcoes) valores[o.campo()] = o.padrao;
  std::vector<std::string> soltos, estranhos;
  bool so_posicionais = false;
  for (; i < args.size(); ++i) {
    const std::string& t = args[i];
    if (so_posicionais || !parece_opcao(t)) {
      soltos.push_back(t);
      continue;
    }
    // After "--" each token is positional, which lets a file name begin with "-".
    if (t == "--") {
      so_posicionais = true;
      continue;
    }
    if (t == "-h") throw FimAntecipado{0, ajuda_comando(c), ""};
    std::string nome = t;
    std::optional<std::string> colado;
    // Only the first "=" splits the token: "--saida=a=b" gives the value "a=b".
    if (auto eq = t.find('='); t.rfind("--", 0) == 0 && eq != std::string::npos) {
      nome = t.substr(0, eq);
      colado = t.substr(eq + 1);
    }
    std::vector<const std::string*> candidatas = {&AJUDA_LONGA};
    for (const auto& x : c.opcoes) candidatas.push_back(&x.nome);
    const std::string* achada = opcao_por_prefixo(cx, nome, candidatas);
    // "--help=x" does not ask for help; no `Arg` has that address, so it ends among the
    // unrecognised tokens.
    if (achada == &AJUDA_LONGA && !colado) throw FimAntecipado{0, ajuda_comando(c), ""};
    const Arg* o = nullptr;
    for (const auto& x : c.opcoes)
      if (&x.nome == achada) o = &x;
    if (!o) {
      estranhos.push_back(t);
      continue;
    }
    if (o->tipo == Tipo::FLAG) {
      if (colado) erro_de_uso(cx.uso, cx.prefixo, "argumento " + o->nome + ": nao aceita valor: '" + *colado + "'");
      valores[o->campo()] = true;
      continue;
    }
    valores[o->campo()] = converter(cx, *o, valor_da_opcao(cx, *o, args, i, colado));
  }
  // `k` is the next loose text not yet given to a positional.
  size_t k = 0;
  std::vector<std::string> faltam;
  for (const auto& p : c.posicionais) {
    if (p.tipo == Tipo::LISTA) {
      if (k >= soltos.size()) {
        faltam.push_back(p.campo());
        continue;
      }
      // Called for its checks alone; the result is dropped because the whole list is stored below.
      for (size_t j = k; j < soltos.size(); ++j) converter(cx, p, soltos[j]);
      valores[p.campo()] = std::vector<std::string>(soltos.begin() + static_cast<long>(k), soltos.end());
      // A list takes everything left, so it has to be the last positional of its command.
      // "importar B1 a.ini b.ini" gives `bateria` B1 and `ini` the other two.
      k = soltos.size();
    } else if (k < soltos.size()) {
      valores[p.campo()] = converter(cx, p, soltos[k++]);
    } else if (p.tipo == Tipo::OPCIONAL) {
      valores[p.campo()] = std::monostate{};
    } else {
      faltam.push_back(p.campo());
    }
  }
  // Missing arguments are reported before unknown ones: "wf montar --xyz" complains about `alvo`,
  // not about "--xyz".
  if (!faltam.empty())
    erro_de_uso(cx.uso, cx.prefixo, "os seguintes argumentos sao obrigatorios: " + juntar(faltam, ", "));
  // Loose texts beyond the last positional join the unknown options, after them: "pc extra --x"
  // reports "--x extra".
  estranhos.insert(estranhos.end(), soltos.begin() + static_cast<long>(k), soltos.end());
  if (!estranhos.empty()) erro_de_uso(cx.uso, cx.prefixo, "argumentos nao reconhecidos: " + juntar(estranhos, " "));
  for (const auto& [campo, v] : valores) guardar(r, campo, v);
}

}  // namespace

const std::vector<std::string>& COMANDOS() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> n;
    for (const auto& c : tabela()) n.push_back(c.nome);
    return n;
  }();
  return v;
}

// Reads the program's own options up to the first token that is not one, takes that token as the
// command and leaves the rest to `analisar_comando`.
Argumentos analisar(const std::vector<std::string>& argv) {
  Argumentos r;
  Contexto cx{uso_programa(), PROGRAMA};
  size_t i = 0;
  for (; i < argv.size(); ++i) {
    const std::string& t = argv[i];
    if (!parece_opcao(t)) break;
    if (t == "-h") throw FimAntecipado{0, ajuda_programa(), ""};
    size_t eq = t.find('=');
    const std::string nome = t.substr(0, eq);
    const std::string* achada = opcao_por_prefixo(cx, nome, {&AJUDA_LONGA, &CONFIG.nome});
    if (achada == &AJUDA_LONGA && eq == std::string::npos) throw FimAntecipado{0, ajuda_programa(), ""};
    if (achada == &CONFIG.nome) {
      // When no value is glued on, the call moves `i` onto the value, and the loop then steps past
      // it.
      r.config = eq == std::string::npos ? valor_da_opcao(cx, CONFIG, argv, i, std::nullopt) : t.substr(eq + 1);
    } else {
      erro_de_uso(cx.uso, cx.prefixo, "argumentos nao reconhecidos: " + t);
    }
  }
  if (i >= argv.size()) erro_de_uso(cx.uso, cx.prefixo, "os seguintes argumentos sao obrigatorios: cmd");
  const Comando* c = achar(argv[i]);
  if (!c)
    erro_de_uso(cx.uso, cx.prefixo,
                "argumento cmd: escolha invalida: '" + argv[i] + "' (escolha entre " + citadas(COMANDOS()) + ")");
  r.cmd = c->nome;
  analisar_comando(*c, argv, i + 1, r);
  return r;
}

// Returns a reference into the static table. Unknown names throw, though a name that came from
// `analisar` is always found.
const Manipulador& manipulador(const std::string& cmd) {
  const Comando* c = achar(cmd);
  if (!c) throw ErroArgumento("comando desconhecido: " + cmd);
  return c->fazer;
}

bool roda_testes(const std::string& cmd) {
  const Comando* c = achar(cmd);
  if (!c) throw ErroArgumento("comando desconhecido: " + cmd);
  return c->roda_testes;
}

int main(const std::vector<std::string>& argv) {
  // Set before anything else, so that the warning about the settings below already follows this
  // format.
  registro::definir_formato(registro::Formato::HORA);
  registro::definir_nivel(registro::Nivel::INFO);
  Argumentos a;
  try {
    a = analisar(argv);
  } catch (const FimAntecipado& f) {
    // One of the two texts is empty: help fills `saida` with status 0, a usage error fills `erro`
    // with status 2.
    std::fputs(f.saida.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(f.erro.c_str(), stderr);
    std::fflush(stderr);
    return f.status;
  }
  // An empty path, as from "--config=", counts as no path and loads the default settings.
  ConfigLida lida = a.config && !a.config->empty() ? carregar_lida(std::filesystem::path(*a.config)) : carregar_lida();
  if (lida.recusa) {
    // A test run on such a value would fail every test (or never end one);
    // every other command works on the rest, so that the web interface can
    // open and its settings screen mend the file.
    if (roda_testes(a.cmd)) throw ErroValor(*lida.recusa);
    // The command still runs, with the settings held in `lida.cfg`.
    registro::Registro().aviso(aviso_da_recusa(*lida.recusa));
  }
  // Errors raised by the handler are not caught here; they travel on to the caller.
  manipulador(a.cmd)(lida.cfg, a);
  return 0;
}

}  // namespace quorvex::linha_comando
