/*
 * Defines one strategy-tester run, gives it a stable id and converts it between JSON, the tester's
 * .ini and .set files and a checked object. Input arrives through de_dict or de_ini; both fill a
 * plain CamposTeste and end in the TesteMT5 constructor, where validar refuses bad records. On the
 * way out, para_dict and json give the JSON form, while gravar writes the lines of linhas_ini and
 * linhas_set to two files named after the id. The id hashes the fields' JSON text, so key order
 * and number formats decide which tests count as the same.
 */
#include "quorvex/testes/teste.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

#include "quorvex/nucleo/cripto.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex {

namespace fs = std::filesystem;

// validar checks the range 0 to 4 by itself and does not consult this table, so a change to the
// accepted models has to be made in both places.
const std::array<std::pair<int, const char*>, 5> MODELOS = {{
    {0, "todos os ticks (gerados a partir do M1)"},
    {1, "OHLC em M1"},
    {2, "so preco de abertura"},
    {3, "calculos matematicos"},
    {4, "todos os ticks reais"},
}};

// checar_periodo compares with these names exactly, letter case included: "M15" passes and "m15"
// is refused.
const std::array<const char*, 21> PERIODOS = {"M1",  "M2",  "M3", "M4", "M5", "M6", "M10", "M12", "M15", "M20", "M30",
                                              "H1",  "H2",  "H3", "H4", "H6", "H8", "H12", "D1",  "W1",  "MN1"};

namespace {

// Checks the shape only: ten characters, dots at positions 4 and 7, digits elsewhere; the calendar
// is not consulted. The fixed width with the year first is what lets validar compare two dates as
// plain text.
bool data_valida(const std::string& d) {
  if (d.size() != 10) return false;
  for (size_t i = 0; i < 10; ++i) {
    if (i == 4 || i == 7) {
      if (d[i] != '.') return false;
    } else if (d[i] < '0' || d[i] > '9') {
      return false;
    }
  }
  return true;
}

// The label cleaned for file names, appended to `out`: runs outside
// [A-Za-z0-9_-] become one "_", "_" stripped at both ends, then cut to 60
// characters.
void anexar_rotulo_limpo(std::string& out, std::string_view s) {
  auto ok = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  // Marks where the label begins, so that the stripping and the cut below never touch text that
  // `out` already held.
  const size_t inicio = out.size();
  size_t i = 0;
  while (i < s.size() && (s[i] == '_' || !ok(s[i]))) ++i;  // "_" and the rest at the start go
  // Each turn copies a run of accepted characters and puts one "_" for the run of others after it:
  // "__Meu Robo (v2)__" becomes "Meu_Robo_v2___" here, and the final strip leaves "Meu_Robo_v2".
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && ok(s[j])) ++j;
    out.append(s.data() + i, j - i);
    if (j == s.size()) break;
    while (j < s.size() && !ok(s[j])) ++j;
    out += '_';  // a run of other characters
    i = j;
  }
  while (out.size() > inicio && out.back() == '_') out.pop_back();
  // The cut comes after the strip, so a long label may still end in "_". Only ASCII is left by
  // now, so no character can be split. Another order or length would change the ids of long
  // labels.
  if (out.size() - inicio > 60) out.resize(inicio + 60);
}

// Both kinds of slash separate folders, and only the last extension goes:
// "Experts\Pasta\Robo.v2.ex5" gives "Robo.v2". A name with nothing but dots before its last dot,
// such as ".ex5", is returned whole, so the result is not empty for it.
std::string fonte_do_robo(const CamposTeste& t) {
  std::string r = substituir(t.robo, "\\", "/");
  size_t barra = r.rfind('/');
  std::string comp = barra == std::string::npos ? r : r.substr(barra + 1);
  size_t ponto = comp.rfind('.');
  if (ponto == std::string::npos) return comp;
  std::string base = comp.substr(0, ponto);
  if (base.find_first_not_of('.') == std::string::npos) return comp;
  return base;
}

/// The text the label is made from: the label, else the robot's file name
/// without its extension (`guarda` holds it then).
std::string_view fonte_do_rotulo(const CamposTeste& t, std::string& guarda) {
  // The returned view points into `t.rotulo` or into `guarda`, so both must outlive its use.
  if (!t.rotulo.empty()) return t.rotulo;
  guarda = fonte_do_robo(t);
  return guarda;
}

// de_dict recognises a range by this single key and reads the three numbers in this order: start,
// step, end. id() writes the same shape by hand, so a change here must be repeated there.
Json faixa_json(const Faixa& f) {
  Json o = Json::object();
  o["faixa"] = Json::array({f.inicio, f.passo, f.fim});
  return o;
}

// A value that goes into an .ini or .set must stay on its own line; a break inside it would start
// another line, which could be read as a different key.
bool tem_quebra(std::string_view s) {
  return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos ||
         s.find('\0') != std::string_view::npos;
}

// The refused value is shown as JSON text, where the break appears escaped and the message stays
// on one line.
void exigir_linha(std::string_view campo, std::string_view valor) {
  if (tem_quebra(valor))
    throw ErroValor(std::string(campo) + " nao pode ter quebra de linha nem caractere nulo: " +
                    escrever_json(Json(std::string(valor))));
}

// The field must exist: de_dict checks the required ones beforehand and calls this for an optional
// one only after `contains`.
std::string texto_do_campo(const Json& d, const char* campo) {
  const Json& v = d.at(campo);
  if (!v.is_string()) throw ErroArgumento(std::string("campo ") + campo + " deve ser texto");
  return v.get<std::string>();
}

// The timeframe check, the first of the record's checks.
void checar_periodo(const std::string& periodo) {
  if (std::find_if(PERIODOS.begin(), PERIODOS.end(), [&](const char* p) { return periodo == p; }) == PERIODOS.end())
    throw ErroValor("periodo invalido: " + periodo);
}

// A field's integer. The fields hold signed 64-bit values: one from 2^63 up
// (which a JSON integer may hold) is refused with its value in full, never
// wrapped into a negative one that would change the test's id. For `modelo`
// the refusal is the tick-model check's own, after the timeframe check that
// comes before it.
std::int64_t inteiro_do_campo(const Json& v, const char* campo, const std::string& periodo = "") {
  if (auto i = inteiro_json(v)) {
    if (auto n = i->int64()) return *n;
    if (std::string_view(campo) == "modelo") {
      checar_periodo(periodo);
      throw ErroValor("modelo invalido: " + i->texto());
    }
    throw ErroValor(std::string(campo) + " fora do intervalo aceito: " + i->texto());
  }
  // JSON may carry a whole number as a float: 100.0 is taken as 100, while 100.5 falls through to
  // the error. The 9.2e18 bound lies just under 2^63, so the cast cannot overflow.
  if (v.is_number_float()) {
    double x = v.get<double>();
    if (std::isfinite(x) && x == std::trunc(x) && std::abs(x) < 9.2e18) return static_cast<std::int64_t>(x);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  throw ErroArgumento(std::string("campo ") + campo + " deve ser inteiro");
}

// Returns the JSON value itself, not a double, so that an integer limit stays an integer; 10 and
// 10.0 are written differently and give different ids.
Json numero_da_faixa(const Json& v) {
  if (!v.is_number()) throw ErroArgumento("faixa deve ter tres numeros");
  return v;
}

}  // namespace

// The fields are moved into the base first and checked there, so a refused record throws out of
// the constructor and no object comes to exist.
TesteMT5::TesteMT5(CamposTeste campos) : CamposTeste(std::move(campos)) { validar(*this); }

// The order of the checks decides which error a record with several faults reports.
// inteiro_do_campo relies on the timeframe coming before the model and repeats that order for a
// model too large for 64 bits.
void TesteMT5::validar(const CamposTeste& c) {
  checar_periodo(c.periodo);
  if (c.modelo < 0 || c.modelo > 4) throw ErroValor("modelo invalido: " + std::to_string(c.modelo));
  for (const std::string* d : {&c.inicio, &c.fim})
    if (!data_valida(*d)) throw ErroValor("data deve ser AAAA.MM.DD: " + *d);
  // Text order is date order in this format: "2024.01.31" sorts before "2024.02.01". Equal dates
  // are refused as well.
  if (!(c.inicio < c.fim)) throw ErroValor("inicio precisa ser antes do fim");
  if (!termina_sem_caixa(c.robo, ".ex5")) throw ErroValor("robo deve apontar para um .ex5");
  // A range needs an optimization to run through it; with `otimizacao` 0 every parameter must be
  // one fixed value.
  if (c.otimizacao == 0) {
    for (const auto& [nome, v] : c.parametros)
      if (std::holds_alternative<Faixa>(v)) throw ErroValor("ha parametros em faixa, mas otimizacao = 0");
  }
}

// A field added here also has to be listed and read in de_dict, which refuses unknown keys, and
// written in id() at its sorted place if it is to tell tests apart.
Json TesteMT5::para_dict() const {
  Json d = Json::object();
  d["robo"] = robo;
  d["simbolo"] = simbolo;
  d["periodo"] = periodo;
  d["inicio"] = inicio;
  d["fim"] = fim;
  d["modelo"] = modelo;
  d["deposito"] = deposito;
  d["moeda"] = moeda;
  d["alavancagem"] = alavancagem;
  Json p = Json::object();
  for (const auto& [nome, v] : parametros) {
    if (const Faixa* f = std::get_if<Faixa>(&v))
      p[nome] = faixa_json(*f);
    else
      p[nome] = std::get<Json>(v);
  }
  d["parametros"] = std::move(p);
  d["otimizacao"] = otimizacao;
  d["criterio"] = criterio;
  d["atraso_ms"] = atraso_ms;
  d["rotulo"] = rotulo;
  return d;
}

std::string TesteMT5::json() const { return escrever_json(para_dict()); }

namespace {
// The text an id is built in, one per thread, kept through `por_thread`:
// under mingw a thread_local's destructor may run after the thread's storage
// for it is gone.
struct TextoDoId {
  std::string j;
};
}  // namespace

std::string TesteMT5::id() const {
  // The key-sorted JSON text of `para_dict()` without "rotulo", written here
  // field by field in that order (as `escrever_json` would write the mapping)
  // rather than through a mapping built only to be written: an optimization's
  // confirmation asks for hundreds of thousands of ids. The text is built in
  // a buffer kept per thread.
  using namespace std::string_view_literals;
  OpcoesJson op;
  op.ordenar_chaves = true;
  std::string& j = plataforma::por_thread<TextoDoId>().j;
  // The buffer still holds the text of this thread's previous id; without the clearing, the hash
  // would cover both.
  j.clear();
  auto inteiro = [&](std::string_view chave, std::int64_t v) {
    // The longest signed 64-bit number, with its minus sign, takes 20 characters, so to_chars
    // always fits.
    char buf[24];
    auto fim = std::to_chars(buf, buf + sizeof buf, v).ptr;
    j.append(chave);
    j.append(buf, static_cast<size_t>(fim - buf));
  };
  auto texto = [&](std::string_view chave, const std::string& v) {
    j.append(chave);
    anexar_texto_json(j, v, op);
  };
  // Each literal carries its own comma, quotes and spacing, and the keys follow in byte order. Any
  // difference in them changes the hash, and with it every id: a test already in the queue would
  // no longer be recognised and could enter again.
  inteiro("{\"alavancagem\": "sv, alavancagem);
  inteiro(", \"atraso_ms\": "sv, atraso_ms);
  inteiro(", \"criterio\": "sv, criterio);
  j.append(", \"deposito\": "sv);
  j.append(texto_float(deposito));
  texto(", \"fim\": "sv, fim);
  texto(", \"inicio\": "sv, inicio);
  inteiro(", \"modelo\": "sv, modelo);
  texto(", \"moeda\": "sv, moeda);
  inteiro(", \"otimizacao\": "sv, otimizacao);
  j.append(", \"parametros\": "sv);
  if (parametros.empty()) {
    j.append("{}"sv);
  } else {
    using Item = std::pair<const std::string, ValorParametro>;
    // Up to 32 parameters are sorted through pointers on the stack; only a longer list pays for a
    // heap allocation. The parameters themselves are neither copied nor moved.
    const Item* poucos[32];
    std::vector<const Item*> muitos;
    const Item** itens = poucos;
    if (parametros.size() > std::size(poucos)) {
      muitos.resize(parametros.size());
      itens = muitos.data();
    }
    size_t n = 0;
    for (const auto& item : parametros) itens[n++] = &item;
    auto antes = [](const Item* a, const Item* b) { return a->first < b->first; };
    // Sorting by name makes the id independent of the order in which the parameters are held. The
    // check first spares the sort when they are already in order.
    if (!std::is_sorted(itens, itens + n, antes)) std::sort(itens, itens + n, antes);
    j += '{';
    for (size_t i = 0; i < n; ++i) {
      if (i) j.append(", "sv);
      anexar_texto_json(j, itens[i]->first, op, true);
      j.append(": "sv);
      if (const Faixa* f = std::get_if<Faixa>(&itens[i]->second)) {
        j.append("{\"faixa\": ["sv);
        anexar_json(j, f->inicio, op);
        j.append(", "sv);
        anexar_json(j, f->passo, op);
        j.append(", "sv);
        anexar_json(j, f->fim, op);
        j.append("]}"sv);
        continue;
      }
      // The common kinds of a fixed value written here; others by the writer.
      const Json& v = std::get<Json>(itens[i]->second);
      // is_number_integer is true for unsigned values too. Those are left to the general writer,
      // because one from 2^63 up would turn negative as a signed integer.
      if (v.is_number_integer() && !v.is_number_unsigned())
        inteiro(""sv, v.get<std::int64_t>());
      else if (v.is_number_float())
        j.append(texto_float(v.get<double>()));
      else if (v.is_boolean())
        j.append(v.get<bool>() ? "true"sv : "false"sv);
      else if (v.is_string())
        anexar_texto_json(j, v.get_ref<const std::string&>(), op);
      else
        anexar_json(j, v, op);
    }
    j += '}';
  }
  texto(", \"periodo\": "sv, periodo);
  texto(", \"robo\": "sv, robo);
  texto(", \"simbolo\": "sv, simbolo);
  j += '}';
  std::string guarda;
  std::string id;
  // Room for the longest id: 60 characters of label, 2 underscores and 10 hash digits make 72.
  id.reserve(74);
  anexar_rotulo_limpo(id, fonte_do_rotulo(*this, guarda));
  id.append("__"sv);
  id.append(sha1_hex(j), 0, 10);
  return id;
}

// The reverse of para_dict. Unknown keys are refused first, then missing ones, then wrong types,
// and the constructor checks the values last. Optional fields that are absent keep the defaults of
// CamposTeste.
TesteMT5 TesteMT5::de_dict(const Json& d) {
  if (!d.is_object()) throw ErroArgumento("o teste deve ser um mapeamento");
  static const char* const CAMPOS[] = {"robo",        "simbolo",    "periodo",  "inicio",    "fim",
                                       "modelo",      "deposito",   "moeda",    "alavancagem", "parametros",
                                       "otimizacao",  "criterio",   "atraso_ms", "rotulo"};
  // Refusing unknown keys keeps a misspelt optional field from being dropped silently and replaced
  // by its default.
  for (auto it = d.begin(); it != d.end(); ++it) {
    if (std::find_if(std::begin(CAMPOS), std::end(CAMPOS), [&](const char* c) { return it.key() == c; }) ==
        std::end(CAMPOS))
      throw ErroArgumento("campo desconhecido no teste: " + it.key());
  }
  for (const char* obrigatorio : {"robo", "simbolo", "periodo", "inicio", "fim"})
    if (!d.contains(obrigatorio)) throw ErroArgumento(std::string("falta o campo obrigatorio: ") + obrigatorio);
  CamposTeste c;
  c.robo = texto_do_campo(d, "robo");
  c.simbolo = texto_do_campo(d, "simbolo");
  c.periodo = texto_do_campo(d, "periodo");
  c.inicio = texto_do_campo(d, "inicio");
  c.fim = texto_do_campo(d, "fim");
  if (d.contains("modelo")) c.modelo = inteiro_do_campo(d["modelo"], "modelo", c.periodo);
  if (d.contains("deposito")) {
    if (!d["deposito"].is_number()) throw ErroArgumento("campo deposito deve ser numero");
    c.deposito = como_double(d["deposito"]);
  }
  if (d.contains("moeda")) c.moeda = texto_do_campo(d, "moeda");
  if (d.contains("alavancagem")) c.alavancagem = inteiro_do_campo(d["alavancagem"], "alavancagem");
  if (d.contains("parametros")) {
    const Json& p = d["parametros"];
    if (!p.is_object()) throw ErroArgumento("parametros deve ser um mapeamento");
    for (auto it = p.begin(); it != p.end(); ++it) {
      const Json& v = it.value();
      // Only an object with the key "faixa" is a range: {"faixa": [10, 5, 30]} runs from 10 to 30
      // in steps of 5. Any other value, another object included, is kept unchanged as a fixed
      // value.
      if (v.is_object() && v.contains("faixa")) {
        const Json& f = v["faixa"];
        if (!f.is_array() || f.size() != 3) throw ErroArgumento("faixa de " + it.key() + " deve ter tres elementos");
        c.parametros[it.key()] = Faixa{numero_da_faixa(f[0]), numero_da_faixa(f[1]), numero_da_faixa(f[2])};
      } else {
        c.parametros[it.key()] = v;
      }
    }
  }
  if (d.contains("otimizacao")) c.otimizacao = inteiro_do_campo(d["otimizacao"], "otimizacao");
  if (d.contains("criterio")) c.criterio = inteiro_do_campo(d["criterio"], "criterio");
  if (d.contains("atraso_ms")) c.atraso_ms = inteiro_do_campo(d["atraso_ms"], "atraso_ms");
  if (d.contains("rotulo")) c.rotulo = texto_do_campo(d, "rotulo");
  return TesteMT5(std::move(c));
}

// The label counts here in full, whereas the id holds only its cleaned form: tests labelled "A B"
// and "A_B" share an id and are still unequal.
bool TesteMT5::operator==(const TesteMT5& o) const {
  // The JSON forms compare kinds as well as values (14 and 14.0 differ).
  return json() == o.json();
}

std::string _num(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return formato_g(x, 10);
}

std::string _num(const Json& x) {
  if (x.is_boolean()) return x.get<bool>() ? "1" : "0";
  return _num(como_double(x));
}

// The text of a fixed parameter in the .set. A boolean is written as a word here but as 1 or 0 by
// _num, and null leaves nothing after the "=". Integers keep all their digits, which a passage
// through double would lose above 2^53.
std::string _valor(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) return _num(v.get<double>());
  if (auto i = inteiro_json(v)) return i->texto();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return escrever_json(v);
}

std::vector<std::string> TesteMT5::linhas_ini(std::string_view relatorio) const {
  // Only the free texts need this check; validar has already limited the timeframe and the dates
  // to forms without a line break.
  exigir_linha("robo", robo);
  exigir_linha("simbolo", simbolo);
  exigir_linha("moeda", moeda);
  exigir_linha("caminho do relatorio", relatorio);
  // The .ini refers to its .set by this id, and gravar names the file the same way. The two must
  // stay in step, or the tester would be pointed at a file that is not there.
  const std::string i = id();
  return {
      "[Tester]",
      "Expert=" + robo,
      "ExpertParameters=" + i + ".set",
      "Symbol=" + simbolo,
      "Period=" + periodo,
      "Model=" + std::to_string(modelo),
      "FromDate=" + inicio,
      "ToDate=" + fim,
      "ForwardMode=0",
      "Deposit=" + _num(deposito),
      "Currency=" + moeda,
      "Leverage=" + std::to_string(alavancagem),
      "ExecutionMode=" + std::to_string(atraso_ms),
      "Optimization=" + std::to_string(otimizacao),
      "OptimizationCriterion=" + std::to_string(criterio),
      "Visual=0",
      "Report=" + std::string(relatorio),
      "ReplaceReport=1",
      "ShutdownTerminal=1",
  };
}

std::vector<std::string> TesteMT5::linhas_set() const {
  std::vector<std::string> linhas;
  for (const auto& [nome, v] : parametros) {
    // Readers split a line at its first "=", so a name containing one would lose its tail to the
    // value.
    if (tem_quebra(nome) || nome.find('=') != std::string::npos)
      throw ErroValor("nome de parametro nao pode ter '=', quebra de linha nem caractere nulo: " +
                      escrever_json(Json(nome)));
    // The start is written twice, first as the current value and then as the lower limit: a range
    // of 10, 5, 30 gives "nome=10||10||5||30||Y". de_ini takes the limits from the second to
    // fourth parts and tells a range by the final "Y".
    if (const Faixa* f = std::get_if<Faixa>(&v)) {
      std::string a = _num(f->inicio);
      linhas.push_back(nome + "=" + a + "||" + a + "||" + _num(f->passo) + "||" + _num(f->fim) + "||Y");
    } else {
      std::string texto = _valor(std::get<Json>(v));
      if (tem_quebra(texto))
        throw ErroValor("valor do parametro " + nome + " nao pode ter quebra de linha nem caractere nulo");
      linhas.push_back(nome + "=" + texto);
    }
  }
  return linhas;
}

std::pair<fs::path, fs::path> TesteMT5::gravar(const fs::path& pasta_ini, const fs::path& pasta_set,
                                               std::string_view relatorio) const {
  const std::string i = id();
  // Both lists are built before anything is written, so a refused text raises its error with
  // neither file touched. A failure while writing the .set, however, leaves the new .ini in place.
  auto ini = linhas_ini(relatorio);
  auto set = linhas_set();
  fs::path caminho_ini = pasta_ini / (i + ".ini");
  fs::path caminho_set = pasta_set / (i + ".set");
  gravar_utf16(caminho_ini, ini);
  gravar_utf16(caminho_set, set);
  return {caminho_ini, caminho_set};
}

void gravar_utf16(const fs::path& caminho, const std::vector<std::string>& linhas) {
  std::string texto;
  for (const auto& l : linhas) {
    texto += l;
    texto += "\r\n";
  }
  // An empty list, as from a test without parameters, still gives a file with one line end after
  // the byte order mark.
  if (linhas.empty()) texto = "\r\n";
  // FF FE is the byte order mark of little-endian UTF-16. It is joined on after the conversion
  // because these two bytes are not valid UTF-8.
  std::string bytes = "\xFF\xFE" + utf8_para_utf16le(texto);
  if (caminho.has_parent_path()) plataforma::criar_pastas(caminho.parent_path());
  plataforma::gravar_arquivo(caminho, bytes);
}

// Empty lines are dropped, so positions in the result do not match line numbers in the file.
std::vector<std::string> ler_utf16(const fs::path& caminho) {
  std::string texto = decodificar_testador(plataforma::ler_arquivo(caminho));
  std::vector<std::string> linhas;
  for (auto& l : dividir_linhas(texto))
    if (!l.empty()) linhas.push_back(std::move(l));
  return linhas;
}

namespace {

std::int64_t inteiro_do_ini(const std::string& chave, const std::string& texto) {
  auto v = ler_inteiro(texto);
  if (!v) throw ErroValor("valor invalido para " + chave + " no .ini (esperava um numero inteiro): " + texto);
  return *v;
}

}  // namespace

// Rebuilds a test from the tester's own files. The sections of the .ini are ignored, a missing
// .set means no parameters, and the constructor checks the outcome like any other record.
TesteMT5 de_ini(const fs::path& ini, const std::optional<fs::path>& set_, std::string_view rotulo) {
  std::map<std::string, std::string> valores;
  for (const auto& linha : ler_utf16(ini)) {
    if (linha.empty() || linha[0] == '[') continue;
    size_t eq = linha.find('=');
    if (eq == std::string::npos) continue;
    // The split is at the first "=", so a value may contain more of them. When a key is repeated,
    // the last line wins.
    valores[aparar(linha.substr(0, eq))] = aparar(linha.substr(eq + 1));
  }

  Parametros parametros;
  // A .set that may be there but cannot be looked at raises its error.
  if (set_ && plataforma::existe(*set_)) {
    for (const auto& linha : ler_utf16(*set_)) {
      if (linha.empty() || linha[0] == ';') continue;
      size_t eq = linha.find('=');
      if (eq == std::string::npos) continue;
      std::string nome = aparar(linha.substr(0, eq));
      auto partes = dividir(std::string_view(linha).substr(eq + 1), "||");
      // The parts are current value, start, step, end and flag. "10||10||5||30||Y" becomes the
      // range 10, 5, 30, while the same line ending in "N" falls to the other branch and keeps
      // only the first part, "10".
      if (partes.size() >= 5 && maiusculas(aparar(partes[4])) == "Y") {
        Json limites[3];
        for (int k = 0; k < 3; ++k) {
          auto x = ler_float(partes[static_cast<size_t>(k) + 1]);
          if (!x)
            throw ErroValor("valor invalido na faixa de " + nome + " no .set (esperava um numero): " +
                            partes[static_cast<size_t>(k) + 1]);
          limites[k] = *x;
        }
        parametros[nome] = Faixa{limites[0], limites[1], limites[2]};
      } else {
        // The value stays text: 14 comes back as the string "14", which is hashed with its quotes,
        // so the id differs from that of a test built with the number 14.
        parametros[nome] = Json(aparar(partes[0]));
      }
    }
  }

  auto exigir = [&](const char* chave) -> const std::string& {
    auto it = valores.find(chave);
    if (it == valores.end()) throw ErroChave(chave);
    return it->second;
  };
  // Returns a copy, unlike `exigir`, because the default has no string in `valores` to refer to.
  auto ou = [&](const char* chave, const char* padrao) {
    auto it = valores.find(chave);
    return it == valores.end() ? std::string(padrao) : it->second;
  };

  CamposTeste c;
  c.robo = exigir("Expert");
  // validar insists on the extension, so an Expert given without it is completed; "Robo.EX5"
  // already passes and is left alone.
  if (!termina_sem_caixa(c.robo, ".ex5")) c.robo += ".ex5";
  c.simbolo = exigir("Symbol");
  c.periodo = exigir("Period");
  c.inicio = exigir("FromDate");
  c.fim = exigir("ToDate");
  c.modelo = inteiro_do_ini("Model", ou("Model", "4"));
  {
    std::string dep = ou("Deposit", "10000");
    auto x = ler_float(dep);
    if (!x) throw ErroValor("valor invalido para Deposit no .ini (esperava um numero): " + dep);
    c.deposito = *x;
  }
  c.moeda = ou("Currency", "USD");
  {
    std::string alav = ou("Leverage", "100");
    // Leverage may be written as a ratio: "1:100" and "100" both give 100.
    size_t dp = alav.rfind(':');
    c.alavancagem = inteiro_do_ini("Leverage", dp == std::string::npos ? alav : alav.substr(dp + 1));
  }
  c.parametros = std::move(parametros);
  // Without this key the test counts as no optimization, and validar then refuses it if the .set
  // held a range marked "Y".
  c.otimizacao = inteiro_do_ini("Optimization", ou("Optimization", "0"));
  c.criterio = inteiro_do_ini("OptimizationCriterion", ou("OptimizationCriterion", "0"));
  c.atraso_ms = inteiro_do_ini("ExecutionMode", ou("ExecutionMode", "0"));
  // For a file named by gravar the stem is the old id, so with no `rotulo` given that whole id
  // becomes the label and the new id adds its own hash digits after it.
  c.rotulo = rotulo.empty() ? ini.stem().string() : std::string(rotulo);
  return TesteMT5(std::move(c));
}

}  // namespace quorvex
