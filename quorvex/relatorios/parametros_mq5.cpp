/*
 * Reads input declarations out of source bytes, keeps the results per robot in a JSON file, and
 * sorts inputs into exits and entries for optimization by stages. `ler` decodes the bytes, matches
 * them line by line, and assigns groups in a second pass, since the bounds of the strategy stretch
 * are known only once the inputs are collected. `eh_saida` is the one name test behind those
 * groups, `separar` and the suggested stages, so a change to `_SAIDA` affects all three.
 * `Registro::guardar` reads, changes and replaces the file under one lock.
 */
#include "quorvex/relatorios/parametros_mq5.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace fs = std::filesystem;

namespace quorvex::parametros_mq5 {

namespace {

const registro::Registro log_("quorvex");

// Group numbers of the named groups of the two patterns.
enum { G_TIPO = 1, G_NOME, G_VALOR, G_COMENTARIO };
// These numbers follow the order of the capturing groups in the patterns; adding a capturing group
// ahead of one shifts it, and the enum must change with it.
enum { G_SIMBOLO = 1, G_PERIODO, G_INICIO, G_FIM };

// The pattern is compiled once, on first use, and shared by later calls; the language makes that
// initialization thread-safe.
const Regex& re_input() {
  static const Regex r(_INPUT, 0, LIMITE_PASSOS);
  return r;
}
const Regex& re_sqx() {
  static const Regex r(_SQX_TESTE, 0, LIMITE_PASSOS);
  return r;
}
const Regex& re_separador() {
  static const Regex r(_SEPARADOR);
  return r;
}

// The declaration on one line, or none. A line too hard for the pattern's
// step limit is no declaration either.
std::optional<Casamento> declaracao(std::string_view linha) {
  // Every declaration holds "input" and "=": most lines are passed over here.
  if (linha.find("input") == std::string_view::npos || linha.find('=') == std::string_view::npos) return std::nullopt;
  try {
    auto m = re_input().casar_em(linha, 0);
    if (m && m->fim() == linha.size()) return m;
  } catch (const ErroArgumento&) {
  }
  return std::nullopt;
}

std::string sem_aspas(std::string v) {
  // The size test keeps a lone quote character from counting as both opening and closing quote.
  // Text with different quotes at its two ends is left as it is.
  if (v.size() >= 2 && v.front() == v.back() && (v.front() == '"' || v.front() == '\'')) return v.substr(1, v.size() - 2);
  return v;
}

Json cabecalho_sqx(const std::string& texto) {
  // Cutting the text first bounds the search, however long the source is.
  const std::string inicio = prefixo_cp(texto, 5000);
  try {
    if (auto m = re_sqx().procurar(inicio)) {
      Json s = Json::object();
      s["simbolo"] = m->grupo(G_SIMBOLO);
      s["periodo"] = m->grupo(G_PERIODO);
      s["inicio"] = m->grupo(G_INICIO);
      s["fim"] = m->grupo(G_FIM);
      return s;
    }
  } catch (const ErroArgumento&) {
  }
  // Becomes a JSON null, so the result of `ler` has its "sqx" key even without a header.
  return nullptr;
}

// `substr` stops at the end of `s`, so a text shorter than the prefix simply compares unequal.
bool comeca_com(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string decodificar(std::string_view c) {
  // The casts matter where plain `char` is signed: there a 0xFF byte would compare as -1 and the
  // mark would be missed.
  if (c.size() >= 2 && static_cast<unsigned char>(c[0]) == 0xFF && static_cast<unsigned char>(c[1]) == 0xFE)
    return utf16_substituindo(c.substr(2), true);
  if (c.size() >= 2 && static_cast<unsigned char>(c[0]) == 0xFE && static_cast<unsigned char>(c[1]) == 0xFF)
    return utf16_substituindo(c.substr(2), false);
  if (comeca_com(c, "\xEF\xBB\xBF")) return utf8_substituindo(c.substr(3));
  if (utf8_valido(c)) return std::string(c);
  std::string out;
  // Bytes from 0x80 up take two bytes in UTF-8, hence the extra quarter; it is only a first
  // estimate and the string can still grow.
  out.reserve(c.size() + c.size() / 4);
  // Byte 0xE9, for example, is written as the two bytes C3 A9. The cast keeps high bytes from
  // becoming negative codes.
  for (char b : c) anexar_utf8(out, static_cast<unsigned char>(b));
  return out;
}

Json ler(std::string_view conteudo) {
  const std::string texto = decodificar(conteudo);
  Json parametros = Json::array();
  for (const std::string& linha : dividir_linhas(texto)) {
    auto m = declaracao(linha);
    if (!m) continue;
    Json p = Json::object();
    p["nome"] = m->grupo(G_NOME);
    p["tipo"] = m->grupo(G_TIPO);
    // Trimming comes before the quotes are removed, so blanks inside a quoted value survive.
    p["valor"] = sem_aspas(aparar(m->grupo(G_VALOR)));
    p["comentario"] = m->participou(G_COMENTARIO) ? aparar(m->grupo(G_COMENTARIO)) : std::string();
    parametros.push_back(std::move(p));
    if (parametros.size() >= MAX_PARAMETROS) break;
  }

  // The strategy block: after the first "MagicNumber", up to the first
  // separator text input at or after its start.
  const size_t n = parametros.size();
  // These defaults cover the whole list, which is what a source without "MagicNumber" keeps.
  size_t ini = 0, fim = n;
  for (size_t i = 0; i < n; ++i)
    if (parametros[i]["nome"] == "MagicNumber") {
      // For the inputs Lots, MagicNumber, StopLoss, Period and a separator text, `ini` is 2 and
      // `fim` is 4: StopLoss becomes "saida", Period "entrada" and the others "geral".
      ini = i + 1;
      fim = n;
      for (size_t j = ini; j < n; ++j)
        if (parametros[j]["tipo"] == "string" &&
            re_separador().casar_em(parametros[j]["valor"].get_ref<const std::string&>(), 0)) {
          fim = j;
          break;
        }
      // Only the first "MagicNumber" sets the stretch; a later one is treated as an ordinary
      // input.
      break;
    }
  for (size_t i = 0; i < n; ++i) {
    Json& p = parametros[i];
    std::string grupo = "geral";
    if (i >= ini && i < fim && p["tipo"] != "string")
      grupo = eh_saida(p["nome"].get_ref<const std::string&>()) ? "saida" : "entrada";
    p["grupo"] = grupo;
  }

  Json r = Json::object();
  r["sqx"] = cabecalho_sqx(texto);
  r["parametros"] = std::move(parametros);
  return r;
}

// ---------------------------------------------------------------- registry

std::mutex Registro::_trava;

Registro::Registro(fs::path arquivo) : arquivo_(std::move(arquivo)) {}

Json Registro::tudo() const {
  return ler_objeto_opcional(arquivo_, true).valor;
}

std::optional<Json> Registro::de(std::string_view robo) const {
  Json t = tudo();
  auto it = t.find(minusculas(robo));
  if (it == t.end()) return std::nullopt;
  return *it;
}

void Registro::guardar(std::string_view robo, std::string_view fonte, const Json& lido) {
  // Held from the read to the final write. Without it, two simultaneous calls could start from the
  // same old registry, and the later write would lose the other's entry.
  std::lock_guard<std::mutex> g(_trava);
  ObjetoLido l = ler_objeto_opcional(arquivo_, true);
  Json reg = std::move(l.valor);

  Json e = Json::object();
  e["robo"] = std::string(robo);
  e["fonte"] = std::string(fonte);
  e["lido_em"] = plataforma::formatar_hora_local(plataforma::agora(), "%Y-%m-%d %H:%M:%S");
  // Copied after the three fields above, so a key of the same name in `lido` would replace the one
  // set there.
  if (lido.is_object())
    for (auto it = lido.begin(); it != lido.end(); ++it) e[it.key()] = it.value();
  reg[minusculas(robo)] = std::move(e);
  OpcoesJson op;
  op.so_ascii = false;
  // Serializing before the folder and file steps means that text which cannot be encoded raises
  // while the old file is still untouched.
  const std::string texto = escrever_json(reg, op);

  if (arquivo_.has_parent_path()) plataforma::criar_pastas(arquivo_.parent_path());
  if (l.existe && !l.objeto) {
    // Other robots' inputs may be in there: kept aside, never written over.
    if (auto p = plataforma::separar_ilegivel(arquivo_))
      log_.aviso("parametros_mq5: registro ilegivel guardado em " + plataforma::texto_utf8(*p));
  }
  plataforma::gravar_atomico(arquivo_, texto);
}

// ---------------------------------------------------------------- exits and stages

const char* const _SAIDA =
    "ProfitTarget|PrfTrg|StopLoss|StpLss|Trailing|TrlStp|TrailingAct|TrlAct|ExitAfterBars|ExtAftBrs|ExtraTS|"
    "MveSL2BE|SL2BE|BreakEven|BrkEvn|MaximumSL|MinimumSL|MaximumPT|MinimumPT|ExitAtEndOfDay|EODExit|"
    "ExitOnFriday|FridayExit";

bool eh_saida(std::string_view nome) {
  static const Regex saida(_SAIDA, Regex::SEM_CAIXA);
  // Searches anywhere in the name, so "MyStopLossPips" and "trailingstep" both count as exits.
  return saida.procurar(nome).has_value();
}

std::pair<Json, Json> separar(const Json& faixas) {
  Json saidas = Json::object(), entradas = Json::object();
  if (faixas.is_object())
    for (auto it = faixas.begin(); it != faixas.end(); ++it)
      (eh_saida(it.key()) ? saidas : entradas)[it.key()] = it.value();
  return {std::move(saidas), std::move(entradas)};
}

int etapa_sugerida(std::string_view nome) { return eh_saida(nome) ? 2 : 1; }

namespace {

// The chosen stage as an integer, or nothing when the value is no integer. An
// integer or real beyond the signed 64-bit range is given as a number outside
// 1..9.
std::optional<std::int64_t> numero_da_etapa(const Json& v) {
  // An integer beyond 64 bits becomes INT64_MAX, so `agrupar` reports it as outside 1 to 9 and not
  // as an invalid number.
  if (auto i = inteiro_json(v)) return i->int64().value_or(INT64_MAX);
  if (v.is_number_float()) {
    double x = v.get<double>();
    if (!std::isfinite(x)) return std::nullopt;
    if (std::fabs(x) >= 9.2e18) return INT64_MAX;
    // 2.7 gives stage 2, while 0.9 gives 0, which `agrupar` then refuses.
    return static_cast<std::int64_t>(std::trunc(x));
  }
  if (v.is_string()) return ler_inteiro(v.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

std::vector<Json> agrupar(const Json& faixas, const Json& etapa_de) {
  // Anything but an object counts as no choice, which lets the lookup below run without a special
  // case.
  const Json escolha = etapa_de.is_object() ? etapa_de : Json::object();
  std::vector<std::pair<std::int64_t, Json>> grupos;  // kept sorted by number
  if (!faixas.is_object()) return {};
  for (auto it = faixas.begin(); it != faixas.end(); ++it) {
    const std::string& nome = it.key();
    auto e = escolha.find(nome);
    // The suggestion is used only when the name has no entry; an entry that cannot be read is an
    // error and does not fall back to it.
    std::optional<std::int64_t> k =
        e != escolha.end() ? numero_da_etapa(*e) : std::optional<std::int64_t>(etapa_sugerida(nome));
    if (!k) throw ErroEtapa("etapa invalida em " + nome);
    if (*k < 1 || *k > 9) throw ErroEtapa("etapa de " + nome + ": use de 1 a 9");
    // Finds either the stage's own group or the place where it belongs: with groups 1 and 5
    // present, stage 3 is inserted between them. Taking the iterator from `insert` matters because
    // the vector may have reallocated.
    auto g = std::find_if(grupos.begin(), grupos.end(), [&](const auto& p) { return p.first >= *k; });
    if (g == grupos.end() || g->first != *k) g = grupos.insert(g, {*k, Json::object()});
    g->second[nome] = it.value();
  }
  std::vector<Json> r;
  r.reserve(grupos.size());
  // Position replaces number here: groups for stages 1 and 5 come out as elements 0 and 1.
  for (auto& [k, grupo] : grupos) r.push_back(std::move(grupo));
  return r;
}

}  // namespace quorvex::parametros_mq5
