// What the report readers share: the names of a report's columns and the
// words it is read by, small text pieces, the header mapping every reader
// fills, and the shared pieces of relatorio.hpp (a tester text file decoded,
// an input line, a deal's time, a number as the tester prints it).
#include "quorvex/relatorios/relatorio.hpp"

#include <algorithm>
#include <cmath>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/relatorio/interno.hpp"

namespace fs = std::filesystem;

namespace quorvex {

const std::array<const char*, 13> COLUNAS_NEGOCIOS = {"hora",   "negocio", "simbolo",   "tipo",     "direcao",
                                                      "volume", "preco",   "ordem",     "comissao", "swap",
                                                      "lucro",  "saldo",   "comentario"};

const std::array<const char*, 8> COLUNAS_TRADES = {"entrada",       "saida",       "lado",      "volume",
                                                   "preco_entrada", "preco_saida", "resultado", "motivo"};

// Written with universal character names (UTF-8 in the program): "entrée",
// "saída" and the Hebrew "כניסה" (entry) and "יציאה" (exit).
const std::array<std::string_view, 6> PALAVRAS_ENTRADA = {
    "in", "\u05db\u05e0\u05d9\u05e1\u05d4", "ingresso", "entrada", "eingang", "entr\u00e9e"};

const std::array<std::string_view, 10> PALAVRAS_SAIDA = {
    "out", "uscita", "sa\u00edda", "sortie", "ausgang", "in/out", "salida", "\u05d9\u05e6\u05d9\u05d0\u05d4",
    "saida", "out by"};

// "Parâmetros de entrada", "Parámetros de entrada" and the Japanese "パラメータ".
const std::array<std::string_view, 4> ROTULOS_INPUTS = {
    "Inputs", "Par\u00e2metros de entrada", "Par\u00e1metros de entrada", "\u30d1\u30e9\u30e1\u30fc\u30bf"};

// ---------------------------------------------------------------------------
// Small text pieces.

namespace {

/// Length of the blank (Unicode white space) starting at byte `i`, 0 if none.
size_t branco_em(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return e_branco(c) ? 1 : 0;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) return 0;
  char32_t cp = para_u32(s.substr(i, n)).front();
  return e_branco(cp) ? n : 0;
}

/// Length of the blank ending just before byte `f`, 0 if none.
size_t branco_antes(std::string_view s, size_t f) {
  auto c = static_cast<unsigned char>(s[f - 1]);
  if (c < 0x80) return e_branco(c) ? 1 : 0;
  size_t i = f - 1;
  while (i > 0 && f - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  std::u32string u = para_u32(s.substr(i, f - i));
  return u.size() == 1 && e_branco(u.front()) ? f - i : 0;
}

/// A finite decimal number: optional sign, digits with an optional point,
/// optional exponent, ASCII blanks around. Words (inf, nan) are refused.
std::optional<double> decimal_finito(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r'))) ++i;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (i >= t.size() || !(e_digito(t[i]) || t[i] == '.')) return std::nullopt;
  auto v = ler_float(t);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

}  // namespace

namespace relatorio_interno {

std::string trecho(std::string_view s) {
  std::string t = utf8_substituindo(s.substr(0, std::min<size_t>(s.size(), 240)));
  if (tamanho_cp(t) > 60) t = prefixo_cp(t, 60) + "...";
  return "\"" + t + "\"";
}

std::string_view aparado_lento(std::string_view s) {
  size_t i = 0, f = s.size();
  while (i < f) {
    size_t n = branco_em(s, i);
    if (!n) break;
    i += n;
  }
  while (f > i) {
    size_t n = branco_antes(s, f);
    if (!n) break;
    f -= n;
  }
  return s.substr(i, f - i);
}

bool e_digito(char c) { return c >= '0' && c <= '9'; }

Json objeto_de(std::vector<std::pair<std::string, Json>>& pares) {
  Json obj = Json::object();
  auto& base = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
  base.reserve(pares.size());
  for (auto& [k, v] : pares) base.emplace_back(std::move(k), std::move(v));
  return obj;
}

std::string rotulo(std::string_view a) {
  while (!a.empty() && a.back() == ':') a.remove_suffix(1);
  return std::string(aparado(a));
}

std::string tipo_de(std::string_view s) { return minusculas(aparado(s)); }

bool rotulo_de_inputs(std::string_view r) {
  for (std::string_view i : ROTULOS_INPUTS)
    if (r == i) return true;
  return false;
}

}  // namespace relatorio_interno

// ---------------------------------------------------------------------------
// Shared pieces.

std::string _texto_bytes(std::string bytes) {
  if (bytes.size() >= 2) {
    auto a = static_cast<unsigned char>(bytes[0]);
    auto b = static_cast<unsigned char>(bytes[1]);
    if ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF)) return decodificar_testador(bytes);
  }
  if (utf8_valido(bytes)) return bytes;
  return utf8_substituindo(bytes);
}

std::string _texto(const fs::path& caminho) {
  // Decoded as it is read: the raw bytes (twice the text for UTF-16) are never
  // whole in memory.
  std::uint64_t tamanho = 0;
  std::optional<DecodificadorTestador> d;
  plataforma::ler_arquivo_em_partes(
      caminho,
      [&](std::string_view parte) {
        if (!d) d.emplace(tamanho);
        d->parte(parte);
      },
      &tamanho);
  if (!d) d.emplace();
  return d->terminar();
}

void _input(Json& dest, std::string_view texto) {
  size_t eq = texto.find('=');
  if (eq == std::string_view::npos) return;
  dest[std::string(aparado(texto.substr(0, eq)))] = std::string(aparado(texto.substr(eq + 1)));
}

bool _data_hora(std::string_view s) {
  if (s.size() != 16 && s.size() != 19) return false;
  auto d = [&](size_t i) { return static_cast<unsigned char>(s[i] - '0') <= 9; };
  auto dd = [&](size_t i) { return d(i) && d(i + 1); };
  if (!(dd(0) && dd(2) && s[4] == '.' && dd(5) && s[7] == '.' && dd(8) && s[10] == ' ' && dd(11) && s[13] == ':' &&
        dd(14)))
    return false;
  return s.size() == 16 || (s[16] == ':' && dd(17));
}

DataHora _ler_hora(std::string_view s) {
  if (!_data_hora(s)) throw ErroValor("data e hora invalida no relatorio: " + trecho(s));
  auto dois = [&](size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); };
  int ano = dois(0) * 100 + dois(2);
  auto t = DataHora::de(ano, dois(5), dois(8), dois(11), dois(14), s.size() == 19 ? dois(17) : 0);
  if (!t) throw ErroValor("data e hora invalida no relatorio: " + trecho(s));
  return *t;
}

namespace relatorio_interno {

std::optional<double> decimal_curto(std::string_view s, bool espacos) {
  static constexpr double POT10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  std::uint64_t m = 0;
  int digitos = 0, decimais = 0;
  bool negativo = false;
  const size_t n = s.size();
  size_t i = 0;
  if (i < n && s[i] == '-') {
    negativo = true;
    ++i;
  }
  unsigned d = 0;
  for (; i < n && (d = static_cast<unsigned char>(s[i] - '0')) <= 9; ++i, ++digitos) m = m * 10 + d;
  if (i < n && s[i] == '.') {
    for (++i; i < n && (d = static_cast<unsigned char>(s[i] - '0')) <= 9; ++i, ++decimais) m = m * 10 + d;
  }
  if (i != n) {
    // Spaces between the digit groups ("100 000.00"): read again, skipping them.
    if (!espacos || s.find(' ') == std::string_view::npos) return std::nullopt;
    m = 0;
    digitos = decimais = 0;
    negativo = false;
    bool ponto = false, algum = false;
    for (char c : s) {
      d = static_cast<unsigned char>(c - '0');
      if (d <= 9) {
        if (++digitos > 15) return std::nullopt;
        m = m * 10 + d;
        decimais += ponto;
        algum = true;
      } else if (c == '.' && !ponto) {
        ponto = true;
      } else if (c == '-' && !negativo && !algum && !ponto) {
        negativo = true;
      } else if (c != ' ') {
        return std::nullopt;
      }
    }
    digitos -= decimais;
  }
  if (digitos + decimais == 0 || digitos + decimais > 15) return std::nullopt;
  double v = static_cast<double>(m);
  if (decimais) v /= POT10[decimais];
  return negativo ? -v : v;
}

}  // namespace relatorio_interno

double numero(std::string_view s) {
  // The tester's usual form in one pass: an optional minus, digits (in groups
  // that spaces may separate), an optional point and digits. Anything else,
  // and whatever the standard reading refuses or cannot hold, takes the full
  // road below.
  if (auto v = decimal_curto(s, true)) return *v;
  std::string limpo;
  std::string_view t = s;
  if (t.find(' ') != std::string_view::npos || t.find("\xC2\xA0") != std::string_view::npos) {
    limpo.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == ' ') continue;
      if (t[i] == '\xC2' && i + 1 < t.size() && t[i + 1] == '\xA0') {
        ++i;
        continue;
      }
      limpo += t[i];
    }
    t = limpo;
  }
  if (t.empty()) return 0.0;
  if (auto v = decimal_finito(t)) return *v;
  if (t.find(',') != std::string_view::npos) {
    std::string virgula(t);
    std::replace(virgula.begin(), virgula.end(), ',', '.');
    if (auto v = decimal_finito(virgula)) return *v;
  }
  throw ErroValor("numero invalido no relatorio: " + trecho(s));
}

double Relatorio::deposito() const {
  for (const Negocio& n : negocios)
    if (n.tipo == "balance") return n.lucro;
  return 0.0;
}

}  // namespace quorvex
