#include "quorvex/servicos/acoes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "quorvex/nucleo/config.hpp"
#include "quorvex/nucleo/datahora.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/sistema.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/metricas.hpp"
#include "quorvex/relatorios/otimizacao.hpp"
#include "quorvex/relatorios/parametros_mq5.hpp"
#include "quorvex/relatorios/relatorio.hpp"
#include "quorvex/resultados/ia_local.hpp"
#include "quorvex/resultados/overfit.hpp"
#include "quorvex/servicos/robos.hpp"
#include "quorvex/testes/fila.hpp"

namespace quorvex::acoes {

const Regex NOME_BATERIA("^[A-Za-z0-9_-]{1,40}$");
const Regex NOME_PARAMETRO("^[A-Za-z_][A-Za-z0-9_]{0,62}$");
const Regex TEXTO_OK("^[A-Za-z0-9 :._-]{0,60}$");

namespace {

constexpr double DOIS_63 = 9223372036854775808.0;  // 2^63

const char* const MSG_BATERIA = "nome da bateria: use so letras, numeros, _ ou - (ate 40)";

// The value under `chave` of a request mapping; null when it is absent or the
// request is no mapping.
const Json& obter(const Json& m, const char* chave) {
  static const Json nulo;
  if (!m.is_object()) return nulo;
  auto it = m.find(chave);
  return it == m.end() ? nulo : *it;
}

bool tem(const Json& m, const char* chave) { return m.is_object() && m.contains(chave); }

// A request key that holds a mapping: an empty mapping when the value is
// empty; any other value is refused.
Json mapeamento(const Json& m, const char* chave) {
  const Json& v = obter(m, chave);
  if (vazio(v)) return Json::object();
  if (!v.is_object()) throw ErroDeAcao(std::string("pedido invalido: ") + chave + " deve ser um mapeamento");
  return v;
}

// The reading of a number the trader typed: "_" between digits and the words
// for infinity and not-a-number allowed.
std::optional<double> ler_como_numero(std::string_view s) {
  OpcoesDecimal o;
  o.sublinhado = true;
  return ler_decimal(s, o);
}

// An integral finite double as an input value: a 64-bit integer when it fits,
// else its exact digit text.
Json inteiro_de_double(double x) {
  if (x >= -DOIS_63 && x < DOIS_63) return static_cast<std::int64_t>(x);
  std::string digitos = Contagem::de_double(std::fabs(x)).texto();
  return x < 0 ? "-" + digitos : digitos;
}

bool integral(double x) { return std::isfinite(x) && x == std::floor(x); }

// A robot input's value as JSON (a range in its stored form).
Json como_json(const ValorParametro& v) {
  if (const Faixa* f = std::get_if<Faixa>(&v)) return Json{{"faixa", Json::array({f->inicio, f->passo, f->fim})}};
  return std::get<Json>(v);
}

// Runs of characters outside [A-Za-z0-9_-] made one "_", then the first 50.
std::string rotulo_limpo(std::string_view s) {
  std::string r;
  bool corrida = false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (ok) {
      r += c;
      corrida = false;
    } else if (!corrida) {
      r += '_';
      corrida = true;
    }
  }
  if (r.size() > 50) r.resize(50);
  return r;
}

// Tomorrow's date on the PC's local calendar, "AAAA.MM.DD".
std::string amanha() {
  plataforma::DataHora h = plataforma::hora_local(plataforma::agora());
  Data d = data_de_dias(dias_de_data(h.ano, h.mes, h.dia) + 1);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d.%02d.%02d", d.ano, d.mes, d.dia);
  return buf;
}

MapaFaixas mapa_de_json(const Json& etapa) {
  MapaFaixas m;
  for (auto it = etapa.begin(); it != etapa.end(); ++it)
    m[it.key()] = Triplo{como_double((*it)[0]), como_double((*it)[1]), como_double((*it)[2])};
  return m;
}

std::vector<std::string> nomes_ordenados(const Json& etapa) {
  std::vector<std::string> r;
  for (auto it = etapa.begin(); it != etapa.end(); ++it) r.push_back(it.key());
  std::sort(r.begin(), r.end());
  return r;
}

bool modelo_valido(std::int64_t m) {
  return std::any_of(MODELOS.begin(), MODELOS.end(), [&](const auto& p) { return p.first == m; });
}

}  // namespace

// ===========================================================================
// Reading request values

bool vazio(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return !v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return v.get<double>() == 0.0;
    case Json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    default:
      return v.empty();
  }
}

std::string texto_de(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "None";
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_float: {
      double x = v.get<double>();
      if (std::isnan(x)) return "nan";
      if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
      return texto_float(x);
    }
    default: {
      OpcoesJson o;
      o.compacto = true;
      o.so_ascii = false;
      return escrever_json(v, o);
    }
  }
}

std::optional<std::int64_t> inteiro_de(const Json& v) {
  constexpr std::int64_t MAIOR = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MENOR = std::numeric_limits<std::int64_t>::min();
  switch (v.type()) {
    case Json::value_t::number_unsigned: {
      // 2^63 .. 2^64-1 arrive unsigned: never let them wrap to negatives.
      std::uint64_t u = v.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(MAIOR) ? MAIOR : static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_float: {
      double x = v.get<double>();
      if (!std::isfinite(x)) return std::nullopt;
      x = std::trunc(x);
      if (x >= DOIS_63) return MAIOR;
      if (x < -DOIS_63) return MENOR;
      return static_cast<std::int64_t>(x);
    }
    case Json::value_t::string: {
      std::string s = aparar(v.get_ref<const std::string&>());
      std::string_view d(s);
      bool negativo = !d.empty() && d.front() == '-';
      if (!d.empty() && (d.front() == '+' || d.front() == '-')) d.remove_prefix(1);
      if (d.empty() || d.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      if (auto n = ler_inteiro(s)) return n;
      return negativo ? MENOR : MAIOR;  // digits beyond 64 bits
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> real_de(const Json& v, bool virgula) {
  if (v.is_number()) return como_double(v);
  if (!v.is_string()) return std::nullopt;
  OpcoesDecimal o;
  o.virgula = virgula;
  return ler_decimal(v.get_ref<const std::string&>(), o);
}

std::optional<double> deposito_de(const Json& v) {
  const std::optional<double> x = real_de(v, true);
  if (!x || !std::isfinite(*x) || !(*x > 0) || *x > DEPOSITO_MAX) return std::nullopt;
  return x;
}

std::optional<std::int64_t> alavancagem_de(const Json& v) {
  if (v.is_number_float()) {
    const double x = v.get<double>();
    if (!std::isfinite(x) || x != std::trunc(x)) return std::nullopt;
  } else if (!v.is_number_integer() && !v.is_string()) {
    return std::nullopt;  // a boolean would read as 0 or 1
  }
  const std::optional<std::int64_t> n = inteiro_de(v);
  if (!n || *n < 1 || *n > ALAVANCAGEM_MAX) return std::nullopt;
  return n;
}

// ===========================================================================
// Typing of input values and dates

namespace {

// `_tipados` over a mapping the caller owns, in place.
void tipar(Json& params) {
  if (!params.is_object()) throw ErroTipo("os parametros devem ser um mapeamento: " + texto_de(params));
  for (auto it = params.begin(); it != params.end(); ++it)
    if (it->is_string()) *it = robos::_tipado(it->get_ref<const std::string&>());
}

}  // namespace

Json _tipados(const Json& params) {
  Json r = params;
  tipar(r);
  return r;
}

Json _valor_novo(const std::string& nome, const Json& v) {
  if (v.is_boolean()) return v;
  const std::string s = minusculas(aparar(texto_de(v)));
  if (s == "true") return true;
  if (s == "false") return false;
  std::optional<double> x = ler_como_numero(substituir(s, ",", "."));
  if (!x) {
    if (v.is_string()) {
      std::string t = aparar(v.get_ref<const std::string&>());
      if (TEXTO_OK.casa_inteiro(t)) return t;
    }
    throw ErroDeAcao("valor invalido para " + nome + ": use numero, true, false ou texto simples");
  }
  if (!std::isfinite(*x)) throw ErroDeAcao("valor invalido para " + nome);
  if (integral(*x) && s.find_first_of(".,") == std::string::npos) return inteiro_de_double(*x);
  return *x;
}

Json _mesmo_tipo(const std::string& nome, const Json& original, const Json& novo) {
  const std::string texto = texto_de(novo);
  auto recusa = [&] { return ErroDeAcao("valor invalido para " + nome + ": " + texto); };
  if (original.is_boolean()) {
    if (novo.is_boolean()) return novo;
    const std::string t = minusculas(texto);
    if (t == "true" || t == "1" || t == "sim") return true;
    if (t == "false" || t == "0" || t == "nao" || t == "n\xC3\xA3o") return false;
    throw recusa();
  }
  if (original.is_number()) {
    std::optional<double> x = ler_como_numero(substituir(texto, ",", "."));
    if (original.is_number_float()) {
      if (!x || !std::isfinite(*x)) throw recusa();
      return *x;
    }
    if (!x || !integral(*x)) throw recusa();
    return inteiro_de_double(*x);
  }
  if (!TEXTO_OK.casa_inteiro(texto)) throw recusa();
  return texto;
}

std::string _data(const Json& s) {
  std::string t = substituir(aparar(vazio(s) ? std::string() : texto_de(s)), "-", ".");
  auto valida = [&] {
    auto partes = dividir(t, ".");
    if (partes.size() != 3) return false;
    const std::string &a = partes[0], &m = partes[1], &d = partes[2];
    auto numeros = [](const std::string& p, size_t de, size_t ate) {
      return p.size() >= de && p.size() <= ate && p.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!numeros(a, 4, 4) || !numeros(m, 1, 2) || !numeros(d, 1, 2)) return false;
    int ano = std::stoi(a), mes = std::stoi(m), dia = std::stoi(d);
    return ano >= 1 && mes >= 1 && mes <= 12 && dia >= 1 && dia <= dias_no_mes(ano, mes);
  };
  if (!valida()) throw ErroDeAcao("data invalida: " + (t.empty() ? std::string("(vazia)") : t) +
                                  " (use dia/mes/ano completo)");
  return t;
}

// ===========================================================================
// Contagem

Contagem::Contagem(std::uint64_t v) {
  while (v) {
    d_.push_back(static_cast<std::uint32_t>(v));
    v >>= 32;
  }
}

Contagem Contagem::de_double(double x) {
  if (!integral(x) || x < 0) throw ErroArgumento("contagem de um valor que nao e inteiro nao negativo: " + texto_float(x));
  if (x == 0) return Contagem();
  int e = 0;
  double f = std::frexp(x, &e);  // x = f * 2^e, 0.5 <= f < 1
  auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
  int desloca = e - 53;
  if (desloca <= 0) return Contagem(m >> -desloca);  // integral: the bits dropped are zero
  Contagem r(m);
  std::vector<std::uint32_t> d(static_cast<size_t>(desloca / 32), 0u);
  int bits = desloca % 32;
  std::uint32_t vai = 0;
  for (std::uint32_t limbo : r.d_) {
    if (bits == 0) {
      d.push_back(limbo);
    } else {
      d.push_back((limbo << bits) | vai);
      vai = limbo >> (32 - bits);
    }
  }
  if (vai) d.push_back(vai);
  r.d_ = std::move(d);
  return r;
}

Contagem& Contagem::operator*=(const Contagem& o) {
  if (d_.empty() || o.d_.empty()) {
    d_.clear();
    return *this;
  }
  std::vector<std::uint32_t> r(d_.size() + o.d_.size(), 0u);
  for (size_t i = 0; i < d_.size(); ++i) {
    std::uint64_t vai = 0;
    for (size_t j = 0; j < o.d_.size(); ++j) {
      std::uint64_t t = static_cast<std::uint64_t>(d_[i]) * o.d_[j] + r[i + j] + vai;
      r[i + j] = static_cast<std::uint32_t>(t);
      vai = t >> 32;
    }
    r[i + o.d_.size()] = static_cast<std::uint32_t>(vai);
  }
  while (!r.empty() && r.back() == 0) r.pop_back();
  d_ = std::move(r);
  return *this;
}

Contagem& Contagem::operator+=(std::uint64_t v) {
  size_t i = 0;
  while (v) {
    if (i == d_.size()) d_.push_back(0);
    std::uint64_t t = static_cast<std::uint64_t>(d_[i]) + (v & 0xFFFFFFFFu);
    d_[i] = static_cast<std::uint32_t>(t);
    v = (v >> 32) + (t >> 32);
    ++i;
  }
  return *this;
}

std::strong_ordering Contagem::operator<=>(const Contagem& o) const {
  if (d_.size() != o.d_.size()) return d_.size() <=> o.d_.size();
  for (size_t i = d_.size(); i-- > 0;)
    if (d_[i] != o.d_[i]) return d_[i] <=> o.d_[i];
  return std::strong_ordering::equal;
}

std::string Contagem::texto() const {
  if (d_.empty()) return "0";
  std::vector<std::uint32_t> n = d_;
  std::vector<std::uint32_t> grupos;  // base 10^9, least significant first
  while (!n.empty()) {
    std::uint64_t resto = 0;
    for (size_t i = n.size(); i-- > 0;) {
      std::uint64_t t = (resto << 32) | n[i];
      n[i] = static_cast<std::uint32_t>(t / 1000000000u);
      resto = t % 1000000000u;
    }
    grupos.push_back(static_cast<std::uint32_t>(resto));
    while (!n.empty() && n.back() == 0) n.pop_back();
  }
  std::string s = std::to_string(grupos.back());
  char buf[16];
  for (size_t i = grupos.size() - 1; i-- > 0;) {
    std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(grupos[i]));
    s += buf;
  }
  return s;
}

std::string Contagem::agrupado(char separador) const {
  std::string s = texto();
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i > 0 && (s.size() - i) % 3 == 0) r += separador;
    r += s[i];
  }
  return r;
}

std::optional<std::int64_t> Contagem::int64() const {
  if (d_.size() > 2) return std::nullopt;
  std::uint64_t v = 0;
  for (size_t i = d_.size(); i-- > 0;) v = (v << 32) | d_[i];
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

double Contagem::aproximado() const { return ler_float(texto()).value_or(std::numeric_limits<double>::infinity()); }

Json Contagem::json() const {
  if (auto v = int64()) return *v;
  return aproximado();
}

// ===========================================================================
// Ranges

Triplo _faixa_numerica(const std::string& nome, const Json& faixa) {
  auto preencha = [&] { return ErroDeAcao("faixa invalida em " + nome + ": preencha de, passo e ate"); };
  if (!faixa.is_array() || faixa.size() != 3) throw preencha();
  Triplo t{};
  for (size_t i = 0; i < 3; ++i) {
    std::optional<double> x = real_de(faixa[i], true);
    if (!x) throw preencha();
    t[i] = *x;
  }
  const double de = t[0], passo = t[1], ate = t[2];
  if (!std::isfinite(de) || !std::isfinite(passo) || !std::isfinite(ate) || passo <= 0 || ate < de)
    throw ErroDeAcao("faixa invalida em " + nome + ": o passo tem que ser maior que zero e 'ate' >= 'de'");
  return t;
}

MapaFaixas _faixas_numericas(const Json& faixas) {
  MapaFaixas r;
  if (vazio(faixas)) return r;
  if (!faixas.is_object()) throw ErroArgumento("faixas deve ser um mapeamento: " + texto_de(faixas));
  for (auto it = faixas.begin(); it != faixas.end(); ++it) r[it.key()] = _faixa_numerica(it.key(), *it);
  return r;
}

Contagem combinacoes(const MapaFaixas& faixas) {
  Contagem n(1);
  for (const auto& [nome, t] : faixas) {
    const double q = (t[2] - t[0]) / t[1];
    if (!std::isfinite(q))
      throw std::overflow_error("combinacoes: a faixa de " + nome + " tem pontos demais para contar (" + texto_float(q) +
                                ")");
    const double piso = std::floor(q + 0.000000001);
    if (piso < 0) throw std::domain_error("combinacoes: a faixa de " + nome + " termina antes de comecar");
    Contagem k = Contagem::de_double(piso);
    k += 1;
    n *= k;
  }
  return n;
}

Json json_de(const MapaFaixas& faixas) {
  Json r = Json::object();
  for (const auto& [nome, t] : faixas) r[nome] = Json::array({t[0], t[1], t[2]});
  return r;
}

// ===========================================================================
// The new-test request builder

Json ResumoEtapa::json() const {
  return Json{{"n", n}, {"params", params}, {"combinacoes", combinacoes.json()}};
}

Montagem montar_novo(const Json& base_spec, const Json& pedido) {
  // 1. Kind.
  const Json& tipo_v = obter(pedido, "tipo");
  const std::string tipo = tipo_v.is_string() ? tipo_v.get<std::string>() : std::string();
  if (tipo != "backtest" && tipo != "otimizacao" && tipo != "walkforward")
    throw ErroDeAcao("escolha backtest, otimizacao ou walk-forward");

  // 2. Battery.
  const Json& bateria_v = obter(pedido, "bateria");
  const std::string bateria = aparar(vazio(bateria_v) ? std::string() : texto_de(bateria_v));
  if (!NOME_BATERIA.casa_inteiro(bateria)) throw ErroDeAcao(MSG_BATERIA);

  // 3. Start test: its own errors pass unchanged.
  const TesteMT5 base = TesteMT5::de_dict(base_spec);

  // 4. Fixed values, texts of old .set files typed.
  Parametros fixos;
  for (const auto& [nome, v] : base.parametros) {
    const Json* j = std::get_if<Json>(&v);
    if (j && j->is_string())
      fixos[nome] = robos::_tipado(j->get_ref<const std::string&>());
    else
      fixos[nome] = v;
  }

  // 5. Added inputs; a name the start test has keeps the start test's value.
  const Json extras = mapeamento(pedido, "extras");
  for (auto it = extras.begin(); it != extras.end(); ++it) {
    const std::string& nome = it.key();
    if (!NOME_PARAMETRO.casa_inteiro(nome)) throw ErroDeAcao("nome de parametro invalido: " + nome);
    if (fixos.count(nome)) continue;
    fixos[nome] = _valor_novo(nome, *it);
  }

  // 6. Changed inputs, in the kind of the current value.
  const Json parametros = mapeamento(pedido, "parametros");
  for (auto it = parametros.begin(); it != parametros.end(); ++it) {
    auto f = fixos.find(it.key());
    if (f == fixos.end()) throw ErroDeAcao("parametro desconhecido: " + it.key());
    f->second = _mesmo_tipo(it.key(), como_json(f->second), *it);
  }

  // 7. Ranges; a backtest does not read them.
  MapaFaixas faixas;
  if (tipo != "backtest") {
    const Json pedidas = mapeamento(pedido, "faixas");
    for (auto it = pedidas.begin(); it != pedidas.end(); ++it) {
      const std::string& nome = it.key();
      auto f = fixos.find(nome);
      if (f == fixos.end()) throw ErroDeAcao("parametro desconhecido: " + nome);
      const Json* j = std::get_if<Json>(&f->second);
      if (j && (j->is_boolean() || j->is_string())) throw ErroDeAcao(nome + " nao e numero: nao da para otimizar");
      faixas[nome] = _faixa_numerica(nome, *it);
    }
    if (faixas.empty()) throw ErroDeAcao("marque pelo menos um parametro para otimizar");
  }

  // 8. Mode, checked for every kind.
  std::string modo = "completa";
  if (tem(pedido, "modo")) {
    const Json& m = pedido["modo"];
    modo = m.is_string() ? m.get<std::string>() : std::string();
  }
  if (modo != "completa" && modo != "genetica") throw ErroDeAcao("modo da otimizacao: completa ou genetica");
  const bool completa = modo == "completa";

  // 9. Stages of a staged optimization.
  std::optional<std::vector<Json>> grupos;
  if (tipo == "otimizacao" && !vazio(obter(pedido, "em_etapas"))) {
    const Json etapa_de = mapeamento(pedido, "etapas");
    std::vector<Json> g;
    try {
      g = parametros_mq5::agrupar(json_de(faixas), etapa_de);
    } catch (const parametros_mq5::ErroEtapa& e) {
      throw ErroDeAcao(e.what());
    }
    if (g.size() < 2)
      throw ErroDeAcao(
          "em etapas: coloque os parametros em pelo menos 2 etapas diferentes (ou desligue 'em etapas')");
    if (completa) {
      for (size_t i = 0; i < g.size(); ++i) {
        Contagem c = combinacoes(mapa_de_json(g[i]));
        if (c > Contagem(MAX_COMBINACOES))
          throw ErroDeAcao("etapa " + std::to_string(i + 1) + ": " + c.agrupado('.') +
                           " combinacoes e demais para a grade completa; use a genetica ou faixas menores");
      }
    }
    faixas = mapa_de_json(g[0]);
    grupos = std::move(g);
  }

  // 10-11. Grid count and the complete grid's limit.
  const Contagem n_comb = faixas.empty() ? Contagem(1) : combinacoes(faixas);
  if (completa && n_comb > Contagem(MAX_COMBINACOES))
    throw ErroDeAcao(n_comb.agrupado('.') + " combinacoes e demais para a grade completa; use a genetica ou faixas menores");

  // 12. Tick model and deposit, the deposit by the one check every route
  // that queues tests shares (a non-finite or absurd one would otherwise
  // fail only at the tester, after a staged plan had been saved).
  const std::optional<std::int64_t> modelo =
      inteiro_de(tem(pedido, "modelo") ? pedido["modelo"] : Json(base.modelo));
  const std::optional<double> deposito = deposito_de(tem(pedido, "deposito") ? pedido["deposito"] : Json(base.deposito));
  if (!modelo || !deposito || !modelo_valido(*modelo)) throw ErroDeAcao("modelo ou deposito invalido");

  // 13. The test's inputs: the fixed values with the ranges in place.
  Parametros params = fixos;
  for (const auto& [nome, t] : faixas) params[nome] = Faixa{Json(t[0]), Json(t[1]), Json(t[2])};

  // 14. Label.
  const Json& rotulo_v = obter(pedido, "rotulo");
  const std::string rotulo = rotulo_limpo(vazio(rotulo_v) ? bateria : texto_de(rotulo_v));

  // 15-16. End date, at most tomorrow.
  const std::string fim = _data(tem(pedido, "fim") ? pedido["fim"] : Json(base.fim));
  if (fim > amanha())
    throw ErroDeAcao("a data final (" + fim + ") e depois de hoje: use no maximo a data de hoje");

  // 17. Start date and the test record's own checks.
  std::optional<TesteMT5> teste;
  try {
    CamposTeste c = base;
    c.inicio = _data(tem(pedido, "inicio") ? pedido["inicio"] : Json(base.inicio));
    c.fim = fim;
    c.modelo = *modelo;
    c.deposito = *deposito;
    c.parametros = std::move(params);
    c.otimizacao = faixas.empty() ? 0 : (completa ? 1 : 2);
    c.rotulo = rotulo;
    teste.emplace(std::move(c));
  } catch (const ErroValor& e) {
    throw ErroDeAcao(e.what());
  }

  // 18. Everything but a walk-forward.
  Montagem m;
  m.bateria = bateria;
  m.combinacoes = n_comb;
  m.tipo = tipo;
  if (grupos) {
    std::vector<ResumoEtapa> resumo;
    for (size_t i = 0; i < grupos->size(); ++i)
      resumo.push_back({static_cast<std::int64_t>(i + 1), nomes_ordenados((*grupos)[i]),
                        combinacoes(mapa_de_json((*grupos)[i]))});
    m.etapas = std::move(grupos);
    m.etapas_resumo = std::move(resumo);
  }
  if (tipo != "walkforward") {
    m.testes.push_back(std::move(*teste));
    return m;
  }

  // 19. Walk-forward months.
  const Json wf = mapeamento(pedido, "wf");
  const std::optional<std::int64_t> is_meses = tem(wf, "is_meses") ? inteiro_de(wf["is_meses"]) : 24;
  const std::optional<std::int64_t> oos_meses = tem(wf, "oos_meses") ? inteiro_de(wf["oos_meses"]) : 6;
  if (!is_meses || !oos_meses) throw ErroDeAcao("meses do walk-forward invalidos");
  if (!(1 <= *oos_meses && *oos_meses <= *is_meses && *is_meses <= 120))
    throw ErroDeAcao("walk-forward: meses de teste entre 1 e os meses de otimizacao (maximo 120)");

  // 20. The plan and its window tests.
  const std::string wf_tipo = tem(wf, "tipo") ? texto_de(wf["tipo"]) : std::string("movel");
  try {
    auto [plano, testes] = walkforward::montar(*teste, bateria, *is_meses, *oos_meses, wf_tipo, "recuperacao", 200);
    m.plano = std::move(plano);
    m.testes = std::move(testes);
  } catch (const ErroValor& e) {
    throw ErroDeAcao(std::string("walk-forward: ") + e.what());
  }
  return m;
}

// ===========================================================================
// Start tests and robot inputs

const std::vector<std::string> TECNICOS = {
    "ExpirationTime",      "InitialCapital", "InpInfoPanelCorner", "MagicNumber",
    "MainChartTickSizeSQ", "MAX_ORDER_RETRIES", "mmLots",          "mmMultiplier",
    "mmStep",              "OpenBarDelay",   "OrderTypeToExit",    "preferredFillingType",
    "TextColorDarkBackground", "TextColorLightBackground"};

const std::vector<std::string> LOTES = {"fixedlot",   "fixedlots", "inplot", "inplots", "inplotsize",
                                        "inpvolume",  "lot",       "lot_size", "lote",  "lots",
                                        "lotsize",    "mmlots",    "volume"};

namespace {

// The robot's name from its stored path: the last component ("\" read as
// "/") without its last extension (a point that begins or ends the name
// starts none).
std::string nome_do_robo(std::string caminho) {
  std::replace(caminho.begin(), caminho.end(), '\\', '/');
  while (caminho.size() > 1 && caminho.back() == '/') caminho.pop_back();
  size_t barra = caminho.rfind('/');
  std::string nome = barra == std::string::npos ? caminho : caminho.substr(barra + 1);
  size_t ponto = nome.rfind('.');
  if (ponto != std::string::npos && ponto > 0 && ponto + 1 < nome.size()) nome.resize(ponto);
  return nome;
}

const Json& exigir_campo(const Json& spec, const char* campo) {
  auto it = spec.find(campo);
  if (it == spec.end()) throw ErroChave(campo);
  return *it;
}

Json spec_da_linha(const Json& linha) {
  const Json& s = linha.at("spec");
  if (!s.is_string()) throw ErroTipo("teste guardado sem JSON: " + texto_de(linha.value("id", Json())));
  Json spec = ler_json(s.get_ref<const std::string&>());
  if (!spec.is_object())
    throw ErroTipo("teste guardado nao e um mapeamento: " + texto_de(linha.value("id", Json())));
  return spec;
}

}  // namespace

namespace {

// The start test entry of one finished queue row and its configuration key
// (the canonical JSON `bases` compares), or none for a row that is no start
// test. Raises as `bases` does.
std::optional<std::pair<std::string, Json>> base_da_linha(const Json& linha) {
  OpcoesJson canonica;
  canonica.ordenar_chaves = true;
  Json spec = spec_da_linha(linha);
  const std::string rotulo = spec.contains("rotulo") ? texto_de(spec["rotulo"]) : std::string();
  if (spec.contains("otimizacao") && !vazio(spec["otimizacao"])) return std::nullopt;
  if (rotulo.rfind("trava_", 0) == 0 || rotulo.rfind("diagnostico", 0) == 0 ||
      rotulo.find("_wf") != std::string::npos)
    return std::nullopt;
  Json tipados = Json::object();
  if (auto p = spec.find("parametros"); p != spec.end() && !vazio(*p)) {
    tipados = std::move(*p);
    tipar(tipados);
  }

  // The typed inputs move into the key and back, uncopied.
  auto ou_nulo = [&](const char* campo) { return spec.contains(campo) ? spec[campo] : Json(); };
  Json chave_json = Json::array();
  chave_json.push_back(exigir_campo(spec, "robo"));
  chave_json.push_back(exigir_campo(spec, "simbolo"));
  chave_json.push_back(exigir_campo(spec, "periodo"));
  chave_json.push_back(std::move(tipados));
  chave_json.push_back(ou_nulo("inicio"));
  chave_json.push_back(ou_nulo("fim"));
  chave_json.push_back(ou_nulo("modelo"));
  std::string chave = escrever_json(chave_json, canonica);

  const std::string robo = nome_do_robo(texto_de(spec["robo"]));
  spec["parametros"] = std::move(chave_json[3]);
  const Json& fim = linha.at("fim");
  Json entrada = Json::object();
  entrada["id"] = linha.at("id");
  entrada["rotulo"] = rotulo.empty() ? robo : rotulo;
  entrada["robo"] = robo;
  entrada["spec"] = std::move(spec);
  entrada["relatorio"] = linha.at("relatorio");
  entrada["bateria"] = linha.at("bateria");
  entrada["fim_teste"] = fim.is_number() && !vazio(fim) ? fim : Json(0);
  return std::make_pair(std::move(chave), std::move(entrada));
}

// The order of `bases`: by robot name, then label, in character order.
bool antes_na_lista(std::string_view robo_a, std::string_view rotulo_a, std::string_view robo_b,
                    std::string_view rotulo_b) {
  if (robo_a != robo_b) return robo_a < robo_b;
  return rotulo_a < rotulo_b;
}

}  // namespace

namespace {

// A queue row of the copy as the JSON row `Fila::testes` gives, with the
// columns the start tests and the known inputs read.
Json linha_da_copia(const banco::Espelho::Linha& l, const banco::Espelho::Leitura& fila) {
  Json r = Json::object();
  for (const char* c : {"id", "bateria", "spec", "fim", "relatorio"}) r[c] = l.valor(fila.coluna(c)).json();
  return r;
}

// Whether two versions of a row agree in the columns `colunas`.
bool iguais_em(const banco::Espelho::Linha& a, const banco::Espelho::Linha& b, const banco::Espelho::Leitura& fila,
               std::initializer_list<const char*> colunas) {
  for (const char* c : colunas) {
    const banco::Celula x = a.valor(fila.coluna(c)), y = b.valor(fila.coluna(c));
    if (banco::comparar(x, y) != 0 || x.tipo != y.tipo) return false;
  }
  return true;
}

// The finished rows of the queue's copy as start tests, kept in step with
// it: each row's entry (made once per row), the rows that fail to be read,
// and, once per change of the finished rows, the list in `bases`' order.
struct BasesAcompanhadas {
  std::uint64_t geracao = 0;
  std::int64_t falhas = 0;
  std::uint64_t versao = 1;  // of `feitos`
  std::map<std::string_view, std::shared_ptr<const BaseDoNovo>> feitos;
  std::uint64_t lista_de = 0;  // the version `lista` was made for
  std::shared_ptr<const std::vector<std::shared_ptr<const BaseDoNovo>>> lista;
};

const std::size_t ESPACO_BASES = banco::Espelho::novo_espaco();

bool feito_de_texto(const banco::Espelho::Linha& l, const banco::Espelho::Leitura& fila) {
  // As "estado=?" finds the done tests: the text, never a BLOB.
  const banco::Celula e = l.valor(fila.coluna("estado"));
  return e.tipo == banco::Tipo::TEXTO && e.bytes == "feito";
}

}  // namespace

std::optional<std::shared_ptr<const std::vector<std::shared_ptr<const BaseDoNovo>>>> bases(
    const banco::Espelho::Leitura& fila) {
  std::shared_ptr<void>& p = fila.acompanhante(ESPACO_BASES);
  if (!p) p = std::make_shared<BasesAcompanhadas>();
  BasesAcompanhadas& a = *static_cast<BasesAcompanhadas*>(p.get());
  auto contar = [&](const banco::Espelho::LinhaPtr& l, int sinal) {
    if (!feito_de_texto(*l, fila)) return;
    ++a.versao;
    if (sinal < 0) {
      auto it = a.feitos.find(l->chave());
      if (it != a.feitos.end()) {
        if (it->second->falha) --a.falhas;
        a.feitos.erase(it);
      }
      return;
    }
    auto b = std::make_shared<BaseDoNovo>();
    b->id = std::string(l->chave());
    try {
      if (auto x = base_da_linha(linha_da_copia(*l, fila))) {
        b->chave = std::move(x->first);
        const Json& e = x->second;
        b->robo = e["robo"].get<std::string>();
        b->rotulo = e["rotulo"].get<std::string>();
        Json o = Json::object();
        for (const char* k : {"id", "rotulo", "robo", "bateria", "spec"}) o[k] = e[k];
        b->texto = escrever_json(o, {.so_ascii = false, .estrito = true});
      } else {
        b->fora = true;
      }
    } catch (const Erro&) {
      b->falha = true;
      ++a.falhas;
    } catch (const Json::exception&) {
      b->falha = true;
      ++a.falhas;
    }
    if (auto it = a.feitos.find(b->id); it != a.feitos.end()) {
      if (it->second->falha) --a.falhas;
      a.feitos.erase(it);
    }
    a.feitos.emplace(std::string_view(b->id), b);
  };
  if (a.geracao != fila.geracao()) {
    auto m = a.geracao ? fila.mudancas_desde(a.geracao) : std::nullopt;
    if (m) {
      for (const banco::Espelho::Mudanca& x : *m) {
        if (x.antes && x.depois && iguais_em(*x.antes, *x.depois, fila, {"estado", "id", "bateria", "spec", "fim", "relatorio"}))
          continue;
        if (x.antes) contar(x.antes, -1);
        if (x.depois) contar(x.depois, +1);
      }
    } else {
      a = BasesAcompanhadas{};
      for (const banco::Espelho::LinhaPtr& l : fila.linhas()) contar(l, +1);
    }
    a.geracao = fila.geracao();
  }
  if (a.falhas != 0) return std::nullopt;
  if (a.lista_de != a.versao) {
    // As `bases`: of one configuration the last row in id order, at the
    // place of the first; then by robot and label, stably.
    auto lista = std::make_shared<std::vector<std::shared_ptr<const BaseDoNovo>>>();
    std::unordered_map<std::string_view, size_t> por_chave;
    for (const auto& [id, b] : a.feitos) {
      if (b->fora) continue;
      auto [it, nova] = por_chave.try_emplace(b->chave, lista->size());
      if (nova)
        lista->push_back(b);
      else
        (*lista)[it->second] = b;
    }
    std::stable_sort(lista->begin(), lista->end(), [](const auto& x, const auto& y) {
      return antes_na_lista(x->robo, x->rotulo, y->robo, y->rotulo);
    });
    a.lista = std::move(lista);
    a.lista_de = a.versao;
  }
  return a.lista;
}

std::vector<Json> bases(Fila& fila) {
  std::vector<Json> lista;
  std::unordered_map<std::string, size_t> por_chave;
  for (const Json& linha : fila.testes(std::nullopt, std::string("feito"))) {
    auto b = base_da_linha(linha);
    if (!b) continue;
    auto [it, nova] = por_chave.try_emplace(std::move(b->first), lista.size());
    if (nova)
      lista.push_back(std::move(b->second));
    else
      lista[it->second] = std::move(b->second);
  }
  std::stable_sort(lista.begin(), lista.end(), [](const Json& a, const Json& b) {
    return antes_na_lista(a["robo"].get_ref<const std::string&>(), a["rotulo"].get_ref<const std::string&>(),
                          b["robo"].get_ref<const std::string&>(), b["rotulo"].get_ref<const std::string&>());
  });
  return lista;
}

namespace {

// Each input of one queue row's stored test with its example (a range's
// start, else the value as stored), in the test's order. Raises as
// `parametros_conhecidos` does.
std::vector<std::pair<std::string, Json>> exemplos_da_linha(const Json& linha) {
  std::vector<std::pair<std::string, Json>> r;
  const Json spec = spec_da_linha(linha);
  auto p = spec.find("parametros");
  if (p == spec.end() || p->is_null()) return r;
  if (!p->is_object()) throw ErroTipo("os parametros devem ser um mapeamento: " + texto_de(*p));
  for (auto it = p->begin(); it != p->end(); ++it) {
    const Json& v = *it;
    if (v.is_object() && v.contains("faixa")) {
      const Json& f = v["faixa"];
      r.emplace_back(it.key(), f.is_array() && !f.empty() ? f[0] : f);
    } else {
      r.emplace_back(it.key(), v);
    }
  }
  return r;
}

}  // namespace

Json parametros_conhecidos(Fila& fila) {
  std::map<std::string, Json> exemplos;
  for (const Json& linha : fila.testes())
    for (auto& [nome, v] : exemplos_da_linha(linha)) exemplos.emplace(std::move(nome), std::move(v));
  Json r = Json::object();
  for (auto& [nome, v] : exemplos) r[nome] = std::move(v);
  return r;
}

namespace {

// The inputs the queue's copy knows, kept in step with it: for each name the
// smallest id whose stored test has it and the example of that test; the
// rows that fail to be read. A change that takes away the row an example
// came from reads every row again.
struct ConhecidosAcompanhados {
  std::uint64_t geracao = 0;
  std::int64_t falhas = 0;
  std::map<std::string, std::pair<std::string, Json>> por_nome;
};

const std::size_t ESPACO_CONHECIDOS = banco::Espelho::novo_espaco();

}  // namespace

std::optional<Json> parametros_conhecidos(const banco::Espelho::Leitura& fila) {
  std::shared_ptr<void>& p = fila.acompanhante(ESPACO_CONHECIDOS);
  if (!p) p = std::make_shared<ConhecidosAcompanhados>();
  ConhecidosAcompanhados& a = *static_cast<ConhecidosAcompanhados*>(p.get());
  auto contar = [&](const banco::Espelho::Linha& l, int sinal) -> bool {
    std::vector<std::pair<std::string, Json>> exemplos;
    try {
      exemplos = exemplos_da_linha(linha_da_copia(l, fila));
    } catch (const Erro&) {
      a.falhas += sinal;
      return true;
    }
    const std::string id(l.chave());
    for (auto& [nome, v] : exemplos) {
      auto it = a.por_nome.find(nome);
      if (sinal > 0) {
        if (it == a.por_nome.end() || id < it->second.first) a.por_nome[nome] = {id, std::move(v)};
      } else if (it != a.por_nome.end() && it->second.first == id) {
        return false;  // an example gone: read again
      }
    }
    return true;
  };
  if (a.geracao != fila.geracao()) {
    auto m = a.geracao ? fila.mudancas_desde(a.geracao) : std::nullopt;
    bool ok = m.has_value();
    if (m)
      for (const banco::Espelho::Mudanca& x : *m) {
        // Only the stored test counts.
        if (x.antes && x.depois && iguais_em(*x.antes, *x.depois, fila, {"spec"})) continue;
        if (x.antes && !contar(*x.antes, -1)) {
          ok = false;
          break;
        }
        if (x.depois) contar(*x.depois, +1);
      }
    if (!ok) {
      a.falhas = 0;
      a.por_nome.clear();
      for (const banco::Espelho::LinhaPtr& l : fila.linhas()) contar(*l, +1);
    }
    a.geracao = fila.geracao();
  }
  if (a.falhas != 0) return std::nullopt;
  Json r = Json::object();
  for (const auto& [nome, x] : a.por_nome) r[nome] = x.second;
  return r;
}

bool eh_tecnico(const Json& nome) {
  const std::string s = texto_de(nome);
  if (std::find(TECNICOS.begin(), TECNICOS.end(), s) != TECNICOS.end()) return true;
  const std::string baixo = minusculas(s);
  return baixo.find("magic") != std::string::npos || std::find(LOTES.begin(), LOTES.end(), baixo) != LOTES.end();
}

Json entradas(const std::filesystem::path& relatorio) {
  const Relatorio rel = ler_qualquer(relatorio);
  Json r = Json::object();
  auto inputs = rel.configuracao.find("Inputs");
  if (inputs == rel.configuracao.end() || !inputs->is_object()) return r;
  for (auto it = inputs->begin(); it != inputs->end(); ++it) {
    const std::string valor = texto_de(*it);
    if (!NOME_PARAMETRO.casa_inteiro(it.key()) || valor.rfind("---", 0) == 0) continue;
    r[it.key()] = robos::_tipado(valor);
  }
  return r;
}

std::vector<std::string> estrategia(const Json& ent) {
  std::vector<std::string> nomes;
  if (!ent.is_object()) return nomes;
  for (auto it = ent.begin(); it != ent.end(); ++it) nomes.push_back(it.key());
  auto magic = std::find(nomes.begin(), nomes.end(), "MagicNumber");
  if (magic == nomes.end()) return {};
  auto lotes = std::find(nomes.begin(), nomes.end(), "mmLots");
  if (lotes == nomes.end() || lotes < magic) return {};
  std::vector<std::string> r;
  for (auto it = magic + 1; it < lotes; ++it) {
    const Json& v = ent[*it];
    if (v.is_number() && !eh_tecnico(*it)) r.push_back(*it);
  }
  return r;
}

// ===========================================================================
// Suggested ranges

const std::vector<FaixaFixa> FAIXAS_FIXAS = {
    {"^ExitAfterBars\\d*$", 10, 1, 40},
    {"^TrailingStopCoef\\d*$", 1.2, 0.1, 3},
};
const Regex DECIMAL("(coef|cef|mult|ratio|factor|fator|deviation|desvio)\\d*$", Regex::SEM_CAIXA);
const Regex PERIODO("(period|prd|length|lng|fast|slow|smooth|smt|sgn|ema|bars)\\d*$", Regex::SEM_CAIXA);

namespace {

const std::vector<Regex>& padroes_fixos() {
  static const std::vector<Regex> r = [] {
    std::vector<Regex> v;
    for (const FaixaFixa& f : FAIXAS_FIXAS) v.emplace_back(f.padrao, Regex::SEM_CAIXA);
    return v;
  }();
  return r;
}

// A value for the suggested ranges as a number: a number, or a text as the
// trader types numbers. Booleans are turned away by the caller.
std::optional<double> numero_sugerido(const Json& v) {
  if (v.is_number()) return como_double(v);
  if (v.is_string()) return ler_como_numero(v.get_ref<const std::string&>());
  return std::nullopt;
}

// The nearest double to 10^n, read from its decimal text.
double potencia10(int n, int base = 1) {
  return ler_float(std::to_string(base) + "e" + std::to_string(n)).value();
}

}  // namespace

int _casas(double x) {
  if (!std::isfinite(x)) return 0;
  const std::string s = texto_float(x);
  if (s.find('e') != std::string::npos) return 10;
  size_t ponto = s.find('.');
  if (ponto == std::string::npos) return 0;
  const std::string depois = s.substr(ponto + 1);
  return depois == "0" ? 0 : static_cast<int>(depois.size());
}

double _passo_redondo(double alvo, bool inteiro) {
  if (!(alvo > 0)) return inteiro ? 1.0 : 0.1;
  if (std::isinf(alvo)) return alvo;
  // For a finite positive value the exponent lies between -324 and 308.
  const int n = static_cast<int>(std::floor(std::log10(alvo)));
  const double m = alvo / potencia10(n);
  const int base = m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10;
  const double p = potencia10(n, base);
  if (inteiro) return std::max(1.0, arredondar_inteiro(p));
  return p;
}

std::optional<Triplo> faixa_padrao(const std::string& nome, const Json& v, const Json& vmax) {
  if (v.is_boolean() || vmax.is_boolean()) return std::nullopt;
  const std::optional<double> x = numero_sugerido(v);
  const std::optional<double> y = vmax.is_null() ? x : numero_sugerido(vmax);
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
  const double lo = std::min(*x, *y), hi = std::max(*x, *y);
  const bool inteiro = integral(lo) && integral(hi) && !DECIMAL.procurar(nome);

  const auto& padroes = padroes_fixos();
  for (size_t i = 0; i < FAIXAS_FIXAS.size(); ++i)
    if (padroes[i].procurar(nome))
      return Triplo{std::min(FAIXAS_FIXAS[i].de, lo), FAIXAS_FIXAS[i].passo, std::max(FAIXAS_FIXAS[i].ate, hi)};

  const bool periodo = inteiro && PERIODO.procurar(nome);
  if (lo == 0 && hi == 0) return inteiro ? Triplo{0.0, 1.0, 5.0} : Triplo{0.0, 0.1, 1.0};

  double de = 0, passo = 0, ate = 0;
  if (inteiro && std::fabs(lo) <= 5 && std::fabs(hi) <= 5) {
    passo = 1.0;
    de = lo - 3;
    ate = hi + 3;
  } else {
    passo = _passo_redondo(std::max(std::fabs(lo), std::fabs(hi)) / 10, inteiro);
    const int c = std::max({_casas(passo), _casas(lo), _casas(hi)});
    const double k = std::floor(std::fabs(lo) * 0.5 / passo + 1e-9);
    const double j = std::floor(std::fabs(hi) * 0.5 / passo + 1e-9);
    de = arredondar(lo - k * passo, c);
    ate = arredondar(hi + j * passo, c);
  }
  const int c = std::max({_casas(passo), _casas(lo), _casas(hi)});

  // Raising the start. A positive value below about 1e-10 makes no progress
  // once rounded to ten decimals: no range then, rather than no end.
  auto subir = [&](auto abaixo) {
    while (abaixo(de)) {
      const double novo = arredondar(de + passo, c);
      if (!(novo > de)) return false;
      de = novo;
    }
    return true;
  };
  if (periodo) {
    if (!subir([](double d) { return d < 2; })) return std::nullopt;
  } else if (lo > 0) {
    if (!subir([](double d) { return d <= 0; })) return std::nullopt;
  }
  de = std::min(de, lo);
  return Triplo{de, passo, ate};
}

std::optional<Triplo> faixa_em_volta(const Json& v, double pct, std::int64_t valores) {
  if (!v.is_number() || vazio(v) || valores < 3 || !(pct > 0)) return std::nullopt;
  const std::int64_t h = valores / 2;
  if (v.is_number_integer()) {
    const double alvo = std::fabs(como_double(v)) * pct / 100 / static_cast<double>(h);
    const double passo_r = std::max(1.0, arredondar_inteiro(alvo));
    if (!std::isfinite(passo_r)) return std::nullopt;
    if (passo_r < 4611686018427387904.0) {  // 2^62: exact in 128 bits
      const __int128 passo = static_cast<std::int64_t>(passo_r);
      const __int128 valor = v.is_number_unsigned() ? static_cast<__int128>(v.get<std::uint64_t>())
                                                    : static_cast<__int128>(v.get<std::int64_t>());
      __int128 de = valor - h * passo;
      const __int128 ate = valor + h * passo;
      if (valor > 0 && de < 1) de += (1 - de + passo - 1) / passo * passo;
      return Triplo{static_cast<double>(de), static_cast<double>(passo), static_cast<double>(ate)};
    }
    // A step this large only comes from an enormous percentage: plain reals.
    const double valor = como_double(v);
    double de = valor - static_cast<double>(h) * passo_r;
    if (valor > 0 && de < 1) de += std::ceil((1 - de) / passo_r) * passo_r;
    return Triplo{de, passo_r, valor + static_cast<double>(h) * passo_r};
  }
  const double valor = v.get<double>();
  if (!std::isfinite(valor)) return std::nullopt;
  const int c = std::fabs(valor) >= 1 ? 2 : 3;
  const double passo = std::max(arredondar(std::fabs(valor) * pct / 100 / static_cast<double>(h), c), potencia10(-c));
  if (!std::isfinite(passo)) return std::nullopt;
  return Triplo{arredondar(valor - static_cast<double>(h) * passo, c), passo,
                arredondar(valor + static_cast<double>(h) * passo, c)};
}

// ===========================================================================
// Multi-robot optimisation batteries

Json PorRobo::json() const {
  Json e = Json::array();
  for (const ResumoEtapa& r : etapas) e.push_back(r.json());
  return Json{{"robo", robo}, {"combinacoes", combinacoes.json()}, {"estrategia", estrategia}, {"etapas", e}};
}

MontagemVarios montar_varios(const std::vector<Json>& bases_lista, const Json& ents, const Json& pedido) {
  // 1-5. The whole request.
  if (bases_lista.empty()) throw ErroDeAcao("escolha uma bateria com testes simples feitos");
  const Json comuns = mapeamento(pedido, "comuns");

  enum class Regra { NENHUMA, SUGERIDA, BANDA };
  Regra regra = Regra::NENHUMA;
  double pct = 30;
  std::int64_t valores = 5;
  if (!vazio(obter(pedido, "estrategia"))) {
    const Json e = mapeamento(pedido, "estrategia");
    const Json& r = obter(e, "regra");
    if (r.is_string() && r.get<std::string>() == "sugerida") {
      regra = Regra::SUGERIDA;
    } else {
      regra = Regra::BANDA;
      std::optional<double> p = tem(e, "pct") ? real_de(e["pct"], false) : std::optional<double>(30.0);
      std::optional<std::int64_t> n = tem(e, "valores") ? inteiro_de(e["valores"]) : std::optional<std::int64_t>(5);
      if (!p || !n) throw ErroDeAcao("estrategia: porcentagem e quantidade de valores invalidas");
      if (!(*p > 0 && *p <= 90) || !(*n >= 3 && *n <= 15))
        throw ErroDeAcao("estrategia: porcentagem de 1 a 90 e de 3 a 15 valores");
      pct = *p;
      valores = *n;
    }
  }
  if (comuns.empty() && regra == Regra::NENHUMA)
    throw ErroDeAcao("marque ao menos um parametro comum ou os parametros da estrategia");
  const bool partes = !vazio(obter(pedido, "partes"));
  const Json tabela = mapeamento(pedido, "etapas_comuns");
  const bool completa = tem(pedido, "modo") && pedido["modo"].is_string() && pedido["modo"] == "completa";

  MontagemVarios r;
  r.partes = partes;
  for (const Json& base : bases_lista) {
    const std::string robo = texto_de(obter(base, "robo"));
    const Json& spec = obter(base, "spec");
    const Json& guardados = obter(spec, "parametros");
    const Json& id = obter(base, "id");

    // 6. The robot's inputs as read from its report.
    Json ent = Json::object();
    if (ents.is_object() && id.is_string()) {
      auto it = ents.find(id.get<std::string>());
      if (it != ents.end() && it->is_object()) ent = *it;
    }

    // 7-8. Common inputs, which the robot must have.
    for (auto it = comuns.begin(); it != comuns.end(); ++it)
      if (!ent.contains(it.key()) && !tem(guardados, it.key().c_str()))
        throw ErroDeAcao(robo + " nao tem o parametro " + it.key());
    Json faixas = comuns;

    // 9. Strategy inputs around the robot's own values.
    std::vector<std::string> lista;
    if (regra != Regra::NENHUMA) {
      for (const std::string& nome : estrategia(ent)) {
        if (faixas.contains(nome)) continue;
        const Json& valor = ent[nome];
        std::optional<Triplo> f;
        if (regra == Regra::SUGERIDA) {
          if (!vazio(valor)) f = faixa_padrao(nome, valor);
        } else {
          f = faixa_em_volta(valor, pct, valores);
        }
        if (!f) continue;
        faixas[nome] = Json::array({(*f)[0], (*f)[1], (*f)[2]});
        lista.push_back(nome);
      }
    }

    // 10-11.
    if (faixas.empty()) throw ErroDeAcao(robo + ": nenhum parametro para otimizar");
    std::vector<std::string> todas;
    for (auto it = faixas.begin(); it != faixas.end(); ++it) todas.push_back(it.key());

    // 12. Stages.
    std::vector<Json> estagios;
    if (partes) {
      const MapaFaixas numericas = _faixas_numericas(faixas);
      try {
        estagios = parametros_mq5::agrupar(json_de(numericas), tabela);
      } catch (const parametros_mq5::ErroEtapa& e) {
        throw ErroDeAcao(e.what());
      }
      if (completa) {
        for (size_t i = 0; i < estagios.size(); ++i) {
          Contagem c = combinacoes(mapa_de_json(estagios[i]));
          if (c > Contagem(MAX_COMBINACOES))
            throw ErroDeAcao(substituir(robo + ": a etapa " + std::to_string(i + 1) + " teria " + c.agrupado(',') +
                                            " combinacoes; use a genetica",
                                        ",", "."));
        }
      }
      faixas = estagios.at(0);
    }

    // 13. Inputs the start test does not list come from the report.
    Json extras = Json::object();
    for (const std::string& nome : todas)
      if (!tem(guardados, nome.c_str())) extras[nome] = ent.contains(nome) ? ent[nome] : Json();

    // 14. The robot's own optimization request.
    Json req = Json::object();
    req["tipo"] = "otimizacao";
    req["bateria"] = obter(pedido, "bateria");
    req["rotulo"] = robo + "_otim";
    for (const char* k : {"inicio", "fim", "modelo", "deposito"}) {
      if (tem(pedido, k))
        req[k] = pedido[k];
      else if (tem(spec, k))
        req[k] = spec[k];
    }
    req["extras"] = std::move(extras);
    req["faixas"] = faixas;
    req["modo"] = tem(pedido, "modo") ? pedido["modo"] : Json("genetica");
    Montagem m = montar_novo(spec, req);

    // 15-16.
    r.bateria = m.bateria;
    PorRobo pr;
    pr.robo = robo;
    pr.combinacoes = m.combinacoes;
    pr.estrategia = std::move(lista);
    if (partes) {
      Json lista_etapas = Json::array();
      for (size_t i = 0; i < estagios.size(); ++i) {
        pr.etapas.push_back({static_cast<std::int64_t>(i + 1), nomes_ordenados(estagios[i]),
                             combinacoes(mapa_de_json(estagios[i]))});
        lista_etapas.push_back(estagios[i]);
      }
      r.plano[m.testes.at(0).robo] = std::move(lista_etapas);
      r.n_etapas = std::max(r.n_etapas, static_cast<std::int64_t>(estagios.size()));
    }
    if (r.por_robo.empty() || pr.combinacoes > r.combinacoes_max) r.combinacoes_max = pr.combinacoes;
    for (TesteMT5& t : m.testes) r.testes.push_back(std::move(t));
    r.por_robo.push_back(std::move(pr));
  }
  return r;
}

// ===========================================================================
// Time estimates

namespace {

// A stored value in its text form, as the estimates read dates and keys.
std::string texto_guardado(const Json& spec, const char* campo, const char* padrao) {
  auto it = spec.find(campo);
  return it == spec.end() ? std::string(padrao) : texto_de(*it);
}

// A stored date: the first 10 characters of its text with "-" made ".", read
// as year (four digits), month (1 to 12, one or two digits) and day (one or
// two digits, or a blank and one digit), a real calendar date; its day number.
std::optional<std::int64_t> dia_guardado(const Json& spec, const char* campo) {
  auto it = spec.find(campo);
  if (it == spec.end()) return std::nullopt;
  const std::string t = substituir(prefixo_cp(texto_de(*it), 10), "-", ".");
  const auto partes = dividir(t, ".");
  if (partes.size() != 3) return std::nullopt;
  auto digitos = [](std::string_view p) {
    return !p.empty() && p.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string& a = partes[0];
  const std::string& m = partes[1];
  std::string d = partes[2];
  if (a.size() != 4 || !digitos(a)) return std::nullopt;
  if (m.empty() || m.size() > 2 || !digitos(m)) return std::nullopt;
  if (d.size() == 2 && d[0] == ' ') d = d.substr(1);
  if (d.empty() || d.size() > 2 || !digitos(d)) return std::nullopt;
  const int ano = std::stoi(a), mes = std::stoi(m), dia = std::stoi(d);
  if (ano < 1 || mes < 1 || mes > 12 || dia < 1 || dia > dias_no_mes(ano, mes)) return std::nullopt;
  return dias_de_data(ano, mes, dia);
}

// A stored whole number (tick model, optimization mode), as the estimates
// read it: an integer, a real cut toward zero, a decimal text, a boolean as 1
// or 0; `padrao` when absent or null.
std::int64_t inteiro_guardado(const Json& spec, const char* campo, std::int64_t padrao) {
  auto it = spec.find(campo);
  if (it == spec.end() || it->is_null()) return padrao;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (auto n = inteiro_de(*it)) return *n;
  throw ErroTipo(std::string(campo) + " guardado nao e um numero inteiro: " + texto_de(*it));
}

// Whether a stored test is an optimization: `otimizacao` present and not
// empty (absent, null and 0 mean a simple test).
bool e_otimizacao(const Json& spec) {
  auto it = spec.find("otimizacao");
  return it != spec.end() && !vazio(*it);
}

// One bound of a stored range: a number, or a text holding one.
double limite_guardado(const Json& v) {
  if (v.is_number()) return como_double(v);
  if (v.is_string())
    if (auto x = ler_float(v.get_ref<const std::string&>())) return *x;
  throw ErroTipo("faixa guardada com um valor que nao e numero: " + texto_de(v));
}

// A real that counts as a whole number in an answer: an integer when it fits
// 64 bits, else the real itself.
Json inteiro_ou_real(double x) {
  if (std::isfinite(x) && x >= -DOIS_63 && x < DOIS_63) return static_cast<std::int64_t>(x);
  return x;
}

// The stored test of a queue row, parsed (ErroJSON when it is not JSON).
Json spec_parseado(const Json& linha) {
  const Json& s = linha.at("spec");
  if (!s.is_string()) throw ErroTipo("teste guardado sem JSON: " + texto_de(linha.value("id", Json())));
  return ler_json(s.get_ref<const std::string&>());
}

bool numero_nao_nulo(const Json& v) { return v.is_number() && como_double(v) != 0.0; }

// An open test of a battery, as the estimate needs it.
struct Aberto {
  TipoTempo tipo;
  double unidades = 0;
  bool otimizacao = false;
  bool rodando = false;  ///< really running: started, not waiting for memory
  double inicio = 0;
};

// The members of a stored test that the estimates read; the inputs last.
const std::vector<std::string> MEMBROS_TEMPO = {"inicio",  "fim",        "modelo",    "simbolo",
                                                "periodo", "otimizacao", "parametros"};

// The estimates of the batteries with open tests, from the mean per likeness
// key and the open tests by battery, at time `t`.
Json tempos_das_baterias(const std::map<TipoTempo, double>& media,
                         const std::vector<std::pair<std::string, std::vector<Aberto>>>& baterias,
                         std::optional<std::int64_t> paralelos, double t);

}  // namespace

double _dias(const Json& spec) {
  if (!spec.is_object()) return 0;
  const auto de = dia_guardado(spec, "inicio");
  const auto ate = dia_guardado(spec, "fim");
  if (!de || !ate) return 0;
  return static_cast<double>(std::max<std::int64_t>(1, *ate - *de));
}

TipoTempo _tipo_tempo(const Json& spec) {
  static const Json vazio_obj = Json::object();
  const Json& s = spec.is_object() ? spec : vazio_obj;
  return {inteiro_guardado(s, "modelo", 1), minusculas(texto_guardado(s, "simbolo", "")),
          texto_guardado(s, "periodo", ""), inteiro_guardado(s, "otimizacao", 0)};
}

Contagem _combinacoes_spec(const Json& spec) {
  if (!spec.is_object() || !e_otimizacao(spec)) return Contagem(1);
  Contagem n(1);
  auto p = spec.find("parametros");
  if (p == spec.end() || p->is_null()) return n;
  if (!p->is_object()) throw ErroTipo("os parametros guardados nao sao um mapeamento: " + texto_de(*p));
  for (auto it = p->begin(); it != p->end(); ++it) {
    if (!it->is_object() || !it->contains("faixa")) continue;
    const Json& f = (*it)["faixa"];
    if (!f.is_array() || f.size() != 3)
      throw ErroTipo("faixa guardada de " + it.key() + " nao tem tres valores: " + texto_de(f));
    const double inicio = limite_guardado(f[0]), passo = limite_guardado(f[1]), fim = limite_guardado(f[2]);
    if (!(passo > 0)) continue;  // a step of 0 or below (or not a number) counts one point
    const double q = (fim - inicio) / passo;
    if (!std::isfinite(q)) throw ErroTipo("faixa guardada de " + it.key() + " com pontos demais para contar");
    const double r = arredondar_inteiro(q);
    if (r < 0) continue;  // a reversed range counts one point
    Contagem k = Contagem::de_double(r == 0 ? 0.0 : r);
    k += 1;
    n *= k;
  }
  return n;
}

double _unidades(const Json& spec) {
  const double dias = _dias(spec);
  if (dias == 0) return 0;
  return dias * _combinacoes_spec(spec).aproximado();
}

Json segundos_por_dia(Fila& fila) {
  std::vector<std::pair<std::string, std::vector<double>>> listas;
  std::unordered_map<std::string, size_t> onde;
  for (const Json& linha : fila.testes(std::nullopt, std::string("feito"))) {
    const Json spec = spec_parseado(linha);
    const Json& seg = linha["segundos"];
    if (!numero_nao_nulo(seg)) continue;
    const double dias = _dias(spec);
    if (dias == 0 || !spec.is_object() || e_otimizacao(spec)) continue;
    const auto [m, a, p, o] = _tipo_tempo(spec);
    (void)o;
    std::string chave = std::to_string(m) + "|" + a + "|" + p;
    auto [it, nova] = onde.try_emplace(chave, listas.size());
    if (nova) listas.emplace_back(std::move(chave), std::vector<double>{});
    listas[it->second].second.push_back(como_double(seg) / dias);
  }
  Json r = Json::object();
  for (auto& [chave, valores] : listas) r[chave] = mediana(std::move(valores));
  return r;
}

struct TestesLidos::Interno {
  std::vector<std::optional<std::vector<std::optional<std::string_view>>>> membros;
  std::optional<std::unordered_map<std::string_view, std::vector<std::size_t>>> feitos;
};

TestesLidos::TestesLidos(const banco::Tabela& t) : t_(t), in_(std::make_unique<Interno>()) {
  in_->membros.resize(t.linhas());
}

TestesLidos::~TestesLidos() = default;

const std::vector<std::optional<std::string_view>>& TestesLidos::membros(std::size_t linha) {
  auto& m = in_->membros[linha];
  if (!m) m = membros_json(t_.valor(linha, t_.coluna("spec")).bytes, MEMBROS_TEMPO);
  return *m;
}

const std::vector<std::size_t>& TestesLidos::feitos_da_bateria(const std::string& bateria) {
  static const std::vector<std::size_t> NENHUM;
  if (!in_->feitos) {
    in_->feitos.emplace();
    const auto c_bateria = t_.coluna("bateria"), c_estado = t_.coluna("estado");
    for (std::size_t i = 0; i < t_.linhas(); ++i) {
      // As "bateria=? AND estado='feito'" compares: texts, never BLOBs.
      const banco::Celula& b = t_.valor(i, c_bateria);
      const banco::Celula& e = t_.valor(i, c_estado);
      if (b.tipo == banco::Tipo::TEXTO && e.tipo == banco::Tipo::TEXTO && e.bytes == "feito")
        (*in_->feitos)[b.bytes].push_back(i);
    }
  }
  auto it = in_->feitos->find(bateria);
  return it == in_->feitos->end() ? NENHUM : it->second;
}

namespace {

// The members of a stored test that decide its likeness key and its days:
// all but the inputs.
using ChaveTempo = std::array<std::optional<std::string_view>, 6>;

struct HashTempo {
  std::size_t operator()(const ChaveTempo& k) const {
    std::size_t h = 0;
    for (const auto& v : k) h = h * 1000003u ^ (v ? std::hash<std::string_view>()(*v) + 1 : 0);
    return h;
  }
};

// What the estimates make of one set of members: each part computed when a
// row first needs it, in the order the rows need them.
struct Interpretado {
  Json spec;
  bool otimizacao = false;
  std::optional<TipoTempo> tipo;
  std::optional<double> unidades;
};

Json spec_dos_membros(const std::vector<std::optional<std::string_view>>& membros) {
  Json spec = Json::object();
  for (size_t k = 0; k + 1 < MEMBROS_TEMPO.size(); ++k)
    if (membros[k]) spec[MEMBROS_TEMPO[k]] = ler_json(*membros[k]);
  return spec;
}

}  // namespace

Json estimar_tempos(Fila& fila, std::optional<std::int64_t> paralelos, std::optional<double> agora) {
  const banco::Tabela t = fila.tabela({"id", "bateria", "spec", "estado", "inicio", "segundos", "motivo"});
  TestesLidos lidos(t);
  return estimar_tempos(lidos, paralelos, agora);
}

Json estimar_tempos(TestesLidos& testes, std::optional<std::int64_t> paralelos, std::optional<double> agora) {
  const double t = agora ? *agora : plataforma::agora();
  const banco::Tabela& tab = testes.tabela();
  const auto c_id = tab.coluna("id"), c_bateria = tab.coluna("bateria"), c_spec = tab.coluna("spec"),
             c_estado = tab.coluna("estado"), c_inicio = tab.coluna("inicio"), c_segundos = tab.coluna("segundos"),
             c_motivo = tab.coluna("motivo");

  // One pass over the queue: the history by likeness key, the open tests by
  // battery (in the order their first open row appears).
  std::map<TipoTempo, std::vector<double>> historia;
  std::vector<std::pair<std::string, std::vector<Aberto>>> baterias;
  std::unordered_map<std::string, size_t> onde;
  // Only the members the estimates read come out of each stored test, and
  // the inputs only of an optimization; the members of a simple test are
  // interpreted once per distinct set of their texts: a dashboard poll over
  // a long queue parses no test whole and no date twice.
  std::unordered_map<ChaveTempo, Interpretado, HashTempo> interpretados;
  for (size_t i = 0; i < tab.linhas(); ++i) {
    const banco::Celula& estado = tab.valor(i, c_estado);
    if (!estado.texto()) continue;
    const std::string_view e = estado.bytes;
    if (!tab.valor(i, c_spec).texto())
      throw ErroTipo("teste guardado sem JSON: " + texto_de(tab.valor(i, c_id).json()));
    const auto& membros = testes.membros(i);
    if (e != "feito" && e != "pendente" && e != "rodando") continue;
    const ChaveTempo chave = {membros[0], membros[1], membros[2], membros[3], membros[4], membros[5]};
    auto [it, novo] = interpretados.try_emplace(chave);
    Interpretado& base = it->second;
    if (novo) {
      base.spec = spec_dos_membros(membros);
      base.otimizacao = e_otimizacao(base.spec);
    }
    // An optimization's work counts its inputs: its own, not shared.
    Interpretado proprio;
    Interpretado& x = base.otimizacao ? proprio : base;
    if (base.otimizacao) {
      proprio.spec = base.spec;
      proprio.otimizacao = true;
      if (membros.back()) proprio.spec["parametros"] = ler_json(*membros.back());
    }
    auto tipo = [&]() -> const TipoTempo& {
      if (!x.tipo) x.tipo = _tipo_tempo(x.spec);
      return *x.tipo;
    };
    auto unidades = [&] {
      if (!x.unidades) x.unidades = _unidades(x.spec);
      return *x.unidades;
    };
    if (e == "feito") {
      const banco::Celula& seg = tab.valor(i, c_segundos);
      if (!seg.numero() || seg.real == 0.0) continue;
      const double u = unidades();
      if (u == 0) continue;
      historia[tipo()].push_back(seg.real / u);
    } else {
      Aberto a;
      a.tipo = tipo();
      a.unidades = unidades();
      a.otimizacao = x.otimizacao;
      const banco::Celula& inicio = tab.valor(i, c_inicio);
      const banco::Celula& motivo = tab.valor(i, c_motivo);
      const bool esperando = motivo.texto() && motivo.bytes.substr(0, 17) == "esperando_memoria";
      a.rodando = e == "rodando" && inicio.numero() && inicio.real != 0.0 && !esperando;
      if (a.rodando) a.inicio = inicio.real;
      const std::string bateria = texto_de(tab.valor(i, c_bateria).json());
      auto [onde_it, nova] = onde.try_emplace(bateria, baterias.size());
      if (nova) baterias.emplace_back(bateria, std::vector<Aberto>{});
      baterias[onde_it->second].second.push_back(std::move(a));
    }
  }
  std::map<TipoTempo, double> media;
  for (auto& [tipo, v] : historia) media[tipo] = soma_exata(v) / static_cast<double>(v.size());
  return tempos_das_baterias(media, baterias, paralelos, t);
}

namespace {

Json tempos_das_baterias(const std::map<TipoTempo, double>& media,
                         const std::vector<std::pair<std::string, std::vector<Aberto>>>& baterias,
                         std::optional<std::int64_t> paralelos, double t) {
  const std::int64_t terminais = paralelos && *paralelos != 0 ? *paralelos : 1;
  Json r = Json::object();
  for (const auto& [nome, abertos] : baterias) {
    double simples = 0, otim = 0, rodando_ha = 0;
    std::int64_t sem = 0, n_simples = 0;
    bool passou = false;
    for (const Aberto& a : abertos)
      if (!a.otimizacao) ++n_simples;
    for (const Aberto& a : abertos) {
      const double ja = a.rodando ? t - a.inicio : 0;
      rodando_ha = std::max(rodando_ha, ja);
      auto m = media.find(a.tipo);
      if (m == media.end()) {
        ++sem;
        continue;
      }
      double est = m->second * a.unidades;
      if (a.rodando) {
        if (ja > est) passou = true;
        est = std::max(est * 0.1, est - ja);
      }
      (a.otimizacao ? otim : simples) += est;
    }
    const std::int64_t juntos = std::max<std::int64_t>(1, std::min(terminais, n_simples == 0 ? 1 : n_simples));
    Json e = Json::object();
    e["falta_s"] = sem < static_cast<std::int64_t>(abertos.size())
                       ? inteiro_ou_real(arredondar_inteiro(simples / static_cast<double>(juntos) + otim))
                       : Json();
    e["sem_historico"] = sem;
    e["juntos"] = juntos;
    e["rodando_ha_s"] = inteiro_ou_real(arredondar_inteiro(rodando_ha));
    e["passou_estimativa"] = passou;
    r[nome] = std::move(e);
  }
  return r;
}

// What the estimates read of one row of the queue's copy in memory, made
// once per row: every step a stored test goes through in `estimar_tempos`,
// each failure only noted (a copy with a noted failure is estimated the
// other way, which raises as it does).
struct TempoDaLinha {
  bool ok = false;
  TipoTempo tipo;
  double unidades = 0;
  bool otimizacao = false;
};

// The members of one row's stored test that the estimates and the
// optimization test read (views into the row), or none when its text is no
// text or no JSON object.
struct MembrosDaLinha {
  bool texto = false;  // the stored test is a text
  std::optional<std::vector<std::optional<std::string_view>>> membros;
};

const std::size_t ESPACO_MEMBROS = banco::Espelho::novo_espaco();
const std::size_t ESPACO_TEMPO = banco::Espelho::novo_espaco();

const MembrosDaLinha& membros_da_linha(const banco::Espelho::Linha& l, const std::optional<std::size_t>& c_spec) {
  return banco::derivado<MembrosDaLinha>(l, ESPACO_MEMBROS, [&] {
    MembrosDaLinha m;
    const banco::Celula spec = l.valor(c_spec);
    m.texto = spec.texto();
    if (!m.texto) return m;
    try {
      m.membros = membros_json(spec.bytes, MEMBROS_TEMPO);
    } catch (const Erro&) {
    }
    return m;
  });
}

const TempoDaLinha& tempo_da_linha(const banco::Espelho::Linha& l, const std::optional<std::size_t>& c_spec) {
  return banco::derivado<TempoDaLinha>(l, ESPACO_TEMPO, [&] {
    TempoDaLinha r;
    const MembrosDaLinha& m = membros_da_linha(l, c_spec);
    if (!m.membros) return r;
    try {
      Json spec = spec_dos_membros(*m.membros);
      r.otimizacao = e_otimizacao(spec);
      if (r.otimizacao && m.membros->back()) spec["parametros"] = ler_json(*m.membros->back());
      r.tipo = _tipo_tempo(spec);
      r.unidades = _unidades(spec);
      r.ok = true;
    } catch (const Erro&) {
    } catch (const Json::exception&) {
    }
    return r;
  });
}

// The part of the estimates that only changes with the queue, kept in step
// with its copy: the history's exact sum and count of each likeness key, the
// open tests in id order, the rows that failed to be read; and, once per
// state, the means and the open tests by battery made from them.
struct TemposAcompanhados {
  std::uint64_t geracao = 0;
  std::int64_t falhas = 0;
  bool exata = true;  // every sum stayed within the doubles
  std::map<TipoTempo, std::pair<SomaExata, std::int64_t>> historia;
  std::map<std::string_view, banco::Espelho::LinhaPtr> abertos;
  std::uint64_t feito_em = 0;  // the state `media` and `baterias` were made for
  std::map<TipoTempo, double> media;
  std::vector<std::pair<std::string, std::vector<Aberto>>> baterias;
};

const std::size_t ESPACO_TEMPOS = banco::Espelho::novo_espaco();

}  // namespace

std::optional<Json> estimar_tempos(const banco::Espelho::Leitura& fila, std::optional<std::int64_t> paralelos,
                                   std::optional<double> agora) {
  const double t = agora ? *agora : plataforma::agora();
  const auto c_bateria = fila.coluna("bateria"), c_spec = fila.coluna("spec"), c_estado = fila.coluna("estado"),
             c_inicio = fila.coluna("inicio"), c_segundos = fila.coluna("segundos"), c_motivo = fila.coluna("motivo");
  TemposAcompanhados& a = banco::acompanhar<TemposAcompanhados>(
      fila, ESPACO_TEMPOS, [&](TemposAcompanhados& a, const banco::Espelho::LinhaPtr& l, int sinal) {
        // The rows `estimar_tempos` reads, as it reads them.
        const banco::Celula estado = l->valor(c_estado);
        if (!estado.texto()) return;
        const TempoDaLinha& x = tempo_da_linha(*l, c_spec);
        if (!x.ok) {
          a.falhas += sinal;
          return;
        }
        const std::string_view e = estado.bytes;
        if (e == "feito") {
          const banco::Celula seg = l->valor(c_segundos);
          if (!seg.numero() || seg.real == 0.0 || x.unidades == 0) return;
          auto& [soma, n] = a.historia[x.tipo];
          const double v = seg.real / x.unidades;
          if (sinal > 0)
            soma.mais(v);
          else
            soma.menos(v);
          if (!soma.exata()) a.exata = false;
          n += sinal;
          if (n == 0) a.historia.erase(x.tipo);
        } else if (e == "pendente" || e == "rodando") {
          if (sinal > 0)
            a.abertos.emplace(l->chave(), l);
          else
            a.abertos.erase(l->chave());
        }
      });
  if (a.falhas != 0 || !a.exata) return std::nullopt;
  if (a.feito_em != a.geracao) {
    a.media.clear();
    for (const auto& [tipo, h] : a.historia) {
      const double soma = h.first.valor();
      if (!std::isfinite(soma)) return std::nullopt;
      a.media[tipo] = soma / static_cast<double>(h.second);
    }
    a.baterias.clear();
    std::unordered_map<std::string, size_t> onde;
    for (const auto& [id, l] : a.abertos) {
      const TempoDaLinha& x = tempo_da_linha(*l, c_spec);
      Aberto ab;
      ab.tipo = x.tipo;
      ab.unidades = x.unidades;
      ab.otimizacao = x.otimizacao;
      const banco::Celula inicio = l->valor(c_inicio);
      const banco::Celula motivo = l->valor(c_motivo);
      const bool esperando = motivo.texto() && motivo.bytes.substr(0, 17) == "esperando_memoria";
      ab.rodando = l->valor(c_estado).bytes == "rodando" && inicio.numero() && inicio.real != 0.0 && !esperando;
      if (ab.rodando) ab.inicio = inicio.real;
      const std::string bateria = texto_de(l->valor(c_bateria).json());
      auto [it, nova] = onde.try_emplace(bateria, a.baterias.size());
      if (nova) a.baterias.emplace_back(bateria, std::vector<Aberto>{});
      a.baterias[it->second].second.push_back(std::move(ab));
    }
    a.feito_em = a.geracao;
  }
  return tempos_das_baterias(a.media, a.baterias, paralelos, t);
}

// ===========================================================================
// Optimisation summary and confirmation

namespace {

// A cell or stored bound that must read as a number (ErroValor otherwise).
double numero_exigido(const Json& v, const std::string& onde) {
  if (v.is_number()) return como_double(v);
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string())
    if (auto x = ler_float(v.get_ref<const std::string&>())) return *x;
  throw ErroValor(onde + ": nao e numero: " + texto_de(v));
}

// Descending by one value, a missing one (not-a-number) after every number:
// -1 when a goes first, 1 when b does, 0 when neither.
int desc_nan_por_ultimo(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  if (a > b) return -1;
  if (a < b) return 1;
  return 0;
}

// The stored ranges of a test: name -> the stored list, for every input
// holding {"faixa": [...]}.
Json faixas_guardadas(const Json& spec) {
  Json r = Json::object();
  auto p = spec.find("parametros");
  if (p == spec.end() || p->is_null() || vazio(*p)) return r;
  if (!p->is_object()) throw ErroTipo("os parametros guardados nao sao um mapeamento: " + texto_de(*p));
  for (auto it = p->begin(); it != p->end(); ++it)
    if (it->is_object() && it->contains("faixa")) r[it.key()] = (*it)["faixa"];
  return r;
}

// A number of the summary rounded to 2 decimals; a cell the tester left
// empty (a pass without trades has no profit factor) stays missing: null.
Json duas_casas(double x) { return std::isnan(x) ? Json() : Json(arredondar(x, 2)); }

// An input's cell as the summary shows it: a number (or a text holding one)
// cleaned by `_limpo_num`; a text holding no number, as an optimization over
// symbols writes its symbol, as written; an empty cell missing (null).
Json valor_do_passe(const Json& cel) {
  if (cel.is_string()) {
    const std::string& s = cel.get_ref<const std::string&>();
    if (s.find_first_not_of(" \t\r\n") == std::string::npos) return Json();
    if (!ler_float(s)) return cel;
  }
  return _limpo_num(cel);
}

std::filesystem::path relatorio_da_linha(const Json& linha) {
  const Json& r = linha.at("relatorio");
  if (!r.is_string()) throw ErroTipo("teste sem relatorio: " + texto_de(linha.value("id", Json())));
  return plataforma::caminho_utf8(r.get_ref<const std::string&>());
}

}  // namespace

Json _limpo_num(const Json& v) {
  const double x = numero_exigido(v, "valor");
  if (integral(x)) return inteiro_ou_real(x);
  if (!std::isfinite(x)) return x;
  return arredondar(x, 4);
}

Json resumo_otimizacao(const Json& t, std::int64_t n, std::int64_t min_trades) {
  const Json spec = spec_parseado(t);
  if (!spec.is_object()) throw ErroTipo("teste guardado nao e um mapeamento: " + texto_de(t.value("id", Json())));
  const Json faixas = faixas_guardadas(spec);
  const otimizacao::Passes p = otimizacao::passes(relatorio_da_linha(t));
  const otimizacao::Tabela& df = p.tabela;
  const double anos = std::max(_dias(spec) / 365.25, 1e-9);

  // Every column is read as the choice of passes reads it: a cell the tester
  // left empty is missing (NaN), every other one its number.
  const size_t linhas = df.linhas();
  auto ler = [&](const char* nome) { return otimizacao::numeros_de_criterio(df.coluna(nome)); };
  const otimizacao::Coluna& col_trades = df.coluna("trades");
  const std::vector<double> trades = ler("trades"), rf = ler("recuperacao"), lucro = ler("lucro");
  std::vector<size_t> qualificados, todos;
  for (size_t i = 0; i < linhas; ++i) {
    todos.push_back(i);
    if (trades[i] >= static_cast<double>(min_trades)) qualificados.push_back(i);
  }
  const bool poucos = qualificados.empty();
  std::vector<size_t> ranking = poucos ? todos : qualificados;
  std::stable_sort(ranking.begin(), ranking.end(), [&](size_t a, size_t b) {
    if (int c = desc_nan_por_ultimo(rf[a], rf[b])) return c < 0;
    return desc_nan_por_ultimo(lucro[a], lucro[b]) < 0;
  });

  // The bounds of each parameter that has a stored range.
  std::map<std::string, std::pair<double, double>> bordas;
  for (const std::string& nome : p.params) {
    auto f = faixas.find(nome);
    if (f == faixas.end()) continue;
    if (!f->is_array() || f->size() != 3) throw ErroValor("faixa de " + nome + ": nao tem tres numeros");
    bordas[nome] = {numero_exigido((*f)[0], "faixa de " + nome), numero_exigido((*f)[2], "faixa de " + nome)};
  }

  Json melhores = Json::array();
  const size_t k = n > 0 ? std::min(ranking.size(), static_cast<size_t>(n)) : 0;
  const std::vector<double> pf = k ? ler("pf") : std::vector<double>(), dd = k ? ler("dd_pct") : std::vector<double>();
  for (size_t j = 0; j < k; ++j) {
    const size_t i = ranking[j];
    const auto [plato, vizinhos] = overfit::plato_do_passe(df, p.params, faixas, i);
    Json valores = Json::object();
    Json no_limite = Json::array();
    for (const std::string& nome : p.params) {
      const Json& cel = df.coluna(nome).valores.at(i);
      valores[nome] = valor_do_passe(cel);
      auto b = bordas.find(nome);
      if (b == bordas.end()) continue;
      const double x = numero_exigido(cel, nome);
      if (std::fabs(x - b->second.first) < 1e-9 || std::fabs(x - b->second.second) < 1e-9) no_limite.push_back(nome);
    }
    Json passe = Json::object();
    passe["passe"] = otimizacao::inteiro_de(df.coluna("passe").valores.at(i));
    passe["valores"] = std::move(valores);
    passe["trades"] = std::isnan(trades[i]) ? Json() : Json(otimizacao::inteiro_de(col_trades.valores.at(i)));
    passe["pf"] = duas_casas(pf[i]);
    passe["lucro"] = duas_casas(lucro[i]);
    passe["ret_dd"] = duas_casas(rf[i]);
    passe["ret_dd_ano"] = duas_casas(rf[i] / anos);
    passe["dd_pct"] = duas_casas(dd[i]);
    passe["plato"] = plato && !std::isnan(*plato) ? Json(arredondar(*plato, 2)) : Json();
    passe["vizinhos"] = vizinhos;
    passe["no_limite"] = std::move(no_limite);
    melhores.push_back(std::move(passe));
  }

  auto robo = spec.find("robo");
  if (robo == spec.end()) throw ErroChave("robo");
  Json r = Json::object();
  r["teste"] = t.at("id");
  r["robo"] = nome_do_robo(texto_de(*robo));
  r["combinacoes"] = static_cast<std::int64_t>(linhas);
  r["com_trades"] = static_cast<std::int64_t>(qualificados.size());
  r["min_trades"] = min_trades;
  r["poucos_trades"] = poucos;
  r["parametros"] = p.params;
  r["melhores"] = std::move(melhores);
  return r;
}

Confirmacao confirmar(Fila& fila, const std::string& bateria, const std::string& criterio, std::int64_t top,
                      std::int64_t min_trades, std::optional<std::int64_t> modelo) {
  Confirmacao c;
  std::vector<TesteMT5> novos;
  for (const Json& linha : fila.testes(bateria, std::string("feito"))) {
    const TesteMT5 base = TesteMT5::de_dict(spec_parseado(linha));
    if (base.otimizacao == 0) continue;  // single tests are not confirmed
    const otimizacao::Passes p = otimizacao::passes(relatorio_da_linha(linha));
    const otimizacao::Tabela escolhidos = otimizacao::escolher(p.tabela, criterio, top, min_trades);
    std::vector<TesteMT5> testes = otimizacao::testes_de_confirmacao(base, escolhidos, p.params);
    if (modelo) {
      for (TesteMT5& t : testes) {
        CamposTeste campos = t;
        campos.modelo = *modelo;
        t = TesteMT5(std::move(campos));
      }
    }
    for (TesteMT5& t : testes) novos.push_back(std::move(t));
    c.linhas.push_back(base.rotulo + ": " + std::to_string(p.tabela.linhas()) + " combinacoes, " +
                       std::to_string(escolhidos.linhas()) + " escolhidas por " + criterio);
  }
  if (novos.empty()) {
    if (c.linhas.empty()) c.linhas.push_back("nenhuma otimizacao feita nesta bateria");
    return c;
  }
  c.novos = fila.adicionar(bateria + "_confirma", novos);
  return c;
}

bool tem_otimizacao_feita(Fila& fila, const std::string& bateria) {
  for (const Json& linha : fila.testes(bateria, std::string("feito"))) {
    const Json spec = spec_parseado(linha);
    if (spec.is_object() && e_otimizacao(spec)) return true;
  }
  return false;
}

bool tem_otimizacao_feita(TestesLidos& testes, const std::string& bateria) {
  const banco::Tabela& t = testes.tabela();
  const auto c_spec = t.coluna("spec"), c_id = t.coluna("id");
  static const size_t OTIMIZACAO =
      static_cast<size_t>(std::find(MEMBROS_TEMPO.begin(), MEMBROS_TEMPO.end(), "otimizacao") - MEMBROS_TEMPO.begin());
  for (size_t i : testes.feitos_da_bateria(bateria)) {
    const banco::Celula& spec = t.valor(i, c_spec);
    if (!spec.texto()) throw ErroTipo("teste guardado sem JSON: " + texto_de(t.valor(i, c_id).json()));
    const std::string_view texto = spec.bytes;
    const size_t p = texto.find_first_not_of(" \t\n\r");
    if (p == std::string_view::npos || texto[p] != '{') {
      // Not an object, if JSON at all: read whole for its error, if any.
      (void)ler_json(texto);
      continue;
    }
    // An object's members read as a whole read would, its errors the same.
    const auto& membros = testes.membros(i);
    const auto& otim = membros[OTIMIZACAO];
    // A simple test stores 0 (or null): the usual answer needs no reading.
    if (!otim || *otim == "0" || *otim == "null") continue;
    if (!vazio(ler_json(*otim))) return true;
  }
  return false;
}

namespace {

// How a done row counts in `tem_otimizacao_feita`: a simple test, an
// optimization, or a row whose reading would raise.
enum class OtimizacaoDaLinha { simples, otimizacao, falha };

const std::size_t ESPACO_OTIMIZACAO_DA_LINHA = banco::Espelho::novo_espaco();

OtimizacaoDaLinha otimizacao_da_linha(const banco::Espelho::Linha& l, const std::optional<std::size_t>& c_spec) {
  return banco::derivado<OtimizacaoDaLinha>(l, ESPACO_OTIMIZACAO_DA_LINHA, [&] {
    static const size_t OTIMIZACAO = static_cast<size_t>(
        std::find(MEMBROS_TEMPO.begin(), MEMBROS_TEMPO.end(), "otimizacao") - MEMBROS_TEMPO.begin());
    const MembrosDaLinha& mb = membros_da_linha(l, c_spec);
    if (!mb.texto) return OtimizacaoDaLinha::falha;
    const std::string_view texto = l.valor(c_spec).bytes;
    const size_t p = texto.find_first_not_of(" \t\n\r");
    try {
      if (p == std::string_view::npos || texto[p] != '{') {
        (void)ler_json(texto);
        return OtimizacaoDaLinha::simples;
      }
      if (!mb.membros) return OtimizacaoDaLinha::falha;
      const auto& otim = (*mb.membros)[OTIMIZACAO];
      if (!otim || *otim == "0" || *otim == "null") return OtimizacaoDaLinha::simples;
      return vazio(ler_json(*otim)) ? OtimizacaoDaLinha::simples : OtimizacaoDaLinha::otimizacao;
    } catch (const Erro&) {
      return OtimizacaoDaLinha::falha;
    }
  });
}

// By battery, its done optimizations and done rows that fail to be read,
// kept in step with the queue's copy.
struct OtimizacoesAcompanhadas {
  std::uint64_t geracao = 0;
  std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> por_bateria;
};

const std::size_t ESPACO_OTIMIZACOES = banco::Espelho::novo_espaco();

}  // namespace

std::optional<bool> tem_otimizacao_feita(const banco::Espelho::Leitura& fila, const std::string& bateria) {
  const auto c_bateria = fila.coluna("bateria"), c_estado = fila.coluna("estado"), c_spec = fila.coluna("spec");
  const OtimizacoesAcompanhadas& o = banco::acompanhar<OtimizacoesAcompanhadas>(
      fila, ESPACO_OTIMIZACOES, [&](OtimizacoesAcompanhadas& o, const banco::Espelho::LinhaPtr& l, int sinal) {
        // The rows "bateria=? AND estado='feito'" finds: texts, never BLOBs.
        const banco::Celula b = l->valor(c_bateria), e = l->valor(c_estado);
        if (b.tipo != banco::Tipo::TEXTO || e.tipo != banco::Tipo::TEXTO || e.bytes != "feito") return;
        const OtimizacaoDaLinha k = otimizacao_da_linha(*l, c_spec);
        if (k == OtimizacaoDaLinha::simples) return;
        auto& [otimizacoes, falhas] = o.por_bateria[std::string(b.bytes)];
        (k == OtimizacaoDaLinha::otimizacao ? otimizacoes : falhas) += sinal;
      });
  auto it = o.por_bateria.find(bateria);
  if (it == o.por_bateria.end()) return false;
  // A row that fails to be read may come before the first optimization, or
  // after it: only the read of the rows in order tells.
  if (it->second.second != 0) return std::nullopt;
  return it->second.first > 0;
}

// ===========================================================================
// Re-runs in real ticks and out of sample

std::string nome_derivado(std::string_view bateria, std::string_view sufixo) {
  const size_t n = tamanho_cp(sufixo);
  return prefixo_cp(bateria, n < 40 ? 40 - n : 0) + std::string(sufixo);
}

Json refazer_aprovados(Fila& fila, const std::vector<std::string>& ids, const std::string& bateria_nova,
                       const Json& modelo, const std::optional<std::string>& inicio,
                       const std::optional<std::string>& fim, const std::string& descricao) {
  // 1-2. The checks, before anything is read.
  if (!NOME_BATERIA.casa_inteiro(bateria_nova)) throw ErroDeAcao(MSG_BATERIA);
  std::optional<std::int64_t> novo_modelo;
  if (!modelo.is_null()) {
    novo_modelo = inteiro_de(modelo);
    if (!novo_modelo) throw ErroValor("modelo invalido: " + texto_de(modelo));
    if (!modelo_valido(*novo_modelo)) throw ErroDeAcao("modelo invalido");
  }
  const bool novo_periodo = inicio && !inicio->empty();

  // 3. The stored tests of the ids, by id (the rows of these ids alone: the
  // same as over every row, without reading the whole queue).
  std::vector<std::string> unicos;
  {
    std::set<std::string> vistos;
    for (const std::string& id : ids)
      if (vistos.insert(id).second) unicos.push_back(id);
  }
  std::unordered_map<std::string, std::string> specs;
  for (const Json& linha : fila.linhas(unicos)) {
    const Json& s = linha["spec"];
    specs.emplace(texto_de(linha["id"]), s.is_string() ? s.get<std::string>() : texto_de(s));
  }

  // 4-5. The copies; nothing is queued before every one is built.
  std::vector<TesteMT5> novos;
  std::int64_t ja_ticks = 0, sem_spec = 0, otimizacoes = 0;
  for (const std::string& id : unicos) {
    auto s = specs.find(id);
    if (s == specs.end()) {
      ++sem_spec;
      continue;
    }
    const TesteMT5 teste = TesteMT5::de_dict(ler_json(s->second));
    if (teste.otimizacao != 0) {
      ++otimizacoes;
      continue;
    }
    if (novo_modelo && !inicio && teste.modelo == *novo_modelo) {
      ++ja_ticks;
      continue;
    }
    CamposTeste c = teste;
    if (novo_modelo) c.modelo = *novo_modelo;
    if (novo_periodo) {
      c.inicio = *inicio;
      c.fim = fim.value_or("");
    }
    novos.emplace_back(std::move(c));
  }

  // 6-7. Queued, and those that had failed waiting again.
  std::int64_t n = 0;
  if (!novos.empty()) {
    n = fila.adicionar(bateria_nova, novos, descricao);
    std::vector<std::string> refeitos;
    for (const TesteMT5& t : novos) refeitos.push_back(t.id());
    n += fila.repetir_ids(refeitos);
  }
  Json r = Json::object();
  r["bateria"] = bateria_nova;
  r["novos"] = n;
  r["pedidos"] = static_cast<std::int64_t>(novos.size());
  r["ja_ticks"] = ja_ticks;
  r["sem_spec"] = sem_spec;
  r["otimizacoes"] = otimizacoes;
  return r;
}

Json aprovados_em_ticks(Fila& fila, const std::vector<std::string>& ids, const std::string& bateria_nova) {
  return refazer_aprovados(fila, ids, bateria_nova, Json(MODELO_TICKS_REAIS), std::nullopt, std::nullopt,
                           "aprovados no filtro, refeitos com ticks reais");
}

Json aprovados_fora_da_amostra(Fila& fila, const std::vector<std::string>& ids, const std::string& bateria_nova,
                               const Json& modelo, const std::string& hoje) {
  const std::string fim = !hoje.empty() ? hoje : plataforma::formatar_hora_local(plataforma::agora(), "%Y.%m.%d");
  const std::string inicio(biblioteca::FORA_INICIO);
  return refazer_aprovados(fila, ids, bateria_nova, modelo, inicio, fim, "fora da amostra: " + inicio + " ate " + fim);
}

std::optional<std::string> id_em_ticks(const Json& spec_json) {
  if (!spec_json.is_string()) return std::nullopt;
  try {
    const TesteMT5 t = TesteMT5::de_dict(ler_json(spec_json.get_ref<const std::string&>()));
    if (t.otimizacao != 0) return std::nullopt;
    CamposTeste c = t;
    c.modelo = MODELO_TICKS_REAIS;
    return TesteMT5(std::move(c)).id();
  } catch (const ErroValor&) {
  } catch (const ErroTipo&) {
  } catch (const ErroChave&) {
  } catch (const ErroArgumento&) {
  }
  return std::nullopt;
}

namespace {

bool termina_com(std::string_view s, std::string_view fim) {
  return s.size() >= fim.size() && s.substr(s.size() - fim.size()) == fim;
}

// The battery's rows of a library table whose model is not real ticks.
TabelaBiblioteca linhas_para_ticks(const TabelaBiblioteca& df, const std::string& bateria) {
  TabelaBiblioteca r{df.colunas, {}};
  for (const Json& l : df.linhas) {
    auto b = l.find("bateria");
    if (b == l.end() || b->is_null() || texto_de(*b) != bateria) continue;
    auto m = l.find("modelo");
    const double modelo = (m == l.end() ? std::nullopt : biblioteca::numero(*m)).value_or(1.0);
    if (modelo != static_cast<double>(MODELO_TICKS_REAIS)) r.linhas.push_back(l);
  }
  return r;
}

// `ticks_automaticos` with the library table read only once the battery is
// known to have ended.
std::optional<Json> ticks_quando_acabou(Fila& fila, const std::function<TabelaBiblioteca()>& linhas_da_bateria,
                                        const Json& regras, const std::string& bateria) {
  if (termina_com(bateria, "_ticks") || termina_com(bateria, biblioteca::SUFIXO_FORA)) return std::nullopt;
  for (const Json& l : fila.testes(bateria)) {
    const Json& e = l["estado"];
    if (e == "pendente" || e == "rodando" || e == "pausado") return std::nullopt;
  }
  if (fila.foi_cancelada(bateria)) return std::nullopt;
  const TabelaBiblioteca linhas = linhas_da_bateria();
  if (linhas.linhas.empty()) return std::nullopt;
  const TabelaBiblioteca marcadas = biblioteca::marcar_melhores(biblioteca::filtrar_tudo(linhas, regras).aprovados);
  std::vector<std::string> ids;
  for (const Json& l : marcadas.linhas) {
    auto m = l.find("melhor");
    if (m == l.end() || !m->is_boolean() || !m->get<bool>()) continue;
    auto t = l.find("teste");
    if (t != l.end() && !t->is_null()) ids.push_back(texto_de(*t));
  }
  if (ids.empty()) return std::nullopt;
  Json r = aprovados_em_ticks(fila, ids, nome_derivado(bateria, "_ticks"));
  if (r["novos"] == 0) return std::nullopt;
  return r;
}

}  // namespace

std::optional<Json> ticks_automaticos(Fila& fila, const TabelaBiblioteca& df, const Json& regras,
                                      const std::string& bateria) {
  return ticks_quando_acabou(
      fila, [&] { return linhas_para_ticks(df, bateria); }, regras, bateria);
}

std::optional<Json> ticks_automaticos(Fila& fila, const Biblioteca& bib, const Json& regras,
                                      const std::string& bateria) {
  // The library's own search narrows the rows to names containing the
  // battery's (case and "_" read loosely); the exact ones are kept after.
  return ticks_quando_acabou(
      fila, [&] { return linhas_para_ticks(bib.buscar("", "", bateria), bateria); }, regras, bateria);
}

// ===========================================================================
// Portfolio of tests

double _dd(const std::vector<double>& r) {
  double c = 0, pico = 0, dd = 0;
  for (double x : r) {
    c += x;
    pico = std::max(pico, c);
    dd = std::max(dd, pico - c);
  }
  return dd;
}

double lote_sugerido(double dd_no_lote, double lote, double dd_max, double passo) {
  if (dd_no_lote <= 0) return lote;
  const double n = std::floor(lote * dd_max / dd_no_lote / passo + 0.000000001);
  return arredondar(std::max(n, 1.0) * passo, 8);
}

namespace {

std::string data_iso(std::int64_t dia) {
  const Data d = data_de_dias(dia);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.ano, d.mes, d.dia);
  return buf;
}

// The trades in exit-time order (equal exit times keep their order).
std::vector<Trade> por_saida(std::vector<Trade> tr) {
  std::stable_sort(tr.begin(), tr.end(), [](const Trade& a, const Trade& b) { return a.saida < b.saida; });
  return tr;
}

std::vector<double> resultados_de(const std::vector<Trade>& tr) {
  std::vector<double> r;
  r.reserve(tr.size());
  for (const Trade& t : tr) r.push_back(t.resultado);
  return r;
}

// A ratio rounded to 2 decimals, or null without a divisor.
Json razao(double de, double sobre) { return sobre == 0 ? Json() : Json(arredondar(de / sobre, 2)); }

// Pearson's correlation of two equally long columns; not-a-number when it is
// undefined (a column that never varies, fewer than two values).
double correlacao(const std::vector<double>& x, const std::vector<double>& y) {
  const size_t n = x.size();
  if (n < 2) return std::numeric_limits<double>::quiet_NaN();
  const double mx = soma_exata(x) / static_cast<double>(n), my = soma_exata(y) / static_cast<double>(n);
  double sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx, dy = y[i] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  const double d = std::sqrt(sxx * syy);
  if (d == 0) return std::numeric_limits<double>::quiet_NaN();
  return std::clamp(sxy / d, -1.0, 1.0);
}

}  // namespace

Json _curva_diaria(const std::vector<Trade>& tr, std::int64_t pontos) {
  Json r = Json::array();
  if (tr.empty()) return r;
  std::map<std::int64_t, std::vector<double>> por_dia;
  for (const Trade& t : tr) por_dia[t.saida.dias()].push_back(t.resultado);
  std::vector<std::pair<std::int64_t, double>> acumulado;
  double soma = 0;
  for (const auto& [dia, v] : por_dia) {
    soma += soma_exata(v);
    acumulado.emplace_back(dia, soma);
  }
  const auto n = static_cast<std::int64_t>(acumulado.size());
  const std::int64_t p = std::max<std::int64_t>(1, pontos);
  const std::int64_t passo = std::max<std::int64_t>(1, (n + p - 1) / p);
  auto ponto = [&](std::int64_t i) {
    const auto& [dia, v] = acumulado[static_cast<size_t>(i)];
    r.push_back(Json::array({data_iso(dia), arredondar(v, 2)}));
  };
  std::int64_t ultimo = -1;
  for (std::int64_t i = 0; i < n; i += passo) {
    ponto(i);
    ultimo = i;
  }
  if (ultimo != n - 1) ponto(n - 1);
  return r;
}

Json carteira(const TradesPorTeste& trades_por_teste, const std::string& metodo, double dd_max, double passo) {
  const bool risco = metodo == "risco";
  if (!risco && metodo != "atual") throw ErroDeAcao("metodo invalido");
  if (risco && !(std::isfinite(dd_max) && dd_max > 0 && std::isfinite(passo) && passo > 0))
    throw ErroDeAcao("DD maximo e passo do lote precisam ser maiores que zero");
  if (trades_por_teste.empty()) throw ErroDeAcao("escolha pelo menos um teste");

  Json robos = Json::array();
  std::vector<std::pair<std::string, std::vector<Trade>>> escalados;
  std::vector<double> dds;
  for (const auto& [nome, tr] : trades_por_teste) {
    if (tr.empty()) throw ErroDeAcao(nome + ": sem trades");
    const double lote_teste = tr.front().volume;
    // A lot of 0 leaves the lot ratio undefined: every figure would be
    // not-a-number, which no answer can carry.
    if (lote_teste == 0) throw ErroDeAcao(nome + ": o primeiro trade tem lote 0");
    std::vector<Trade> ordem = por_saida(tr);
    const std::vector<double> res = resultados_de(ordem);
    const double dd = _dd(res);
    const double lucro = soma_exata(res);
    const double lote = risco ? lote_sugerido(dd, lote_teste, dd_max, passo) : lote_teste;
    const double k = lote / lote_teste;
    for (Trade& t : ordem) t.resultado *= k;

    Json linha = Json::object();
    linha["teste"] = nome;
    linha["lote_teste"] = lote_teste;
    linha["lote"] = lote;
    linha["dd_teste"] = arredondar(dd, 2);
    linha["lucro_teste"] = arredondar(lucro, 2);
    linha["ret_dd"] = razao(lucro, dd);
    linha["dd"] = arredondar(dd * k, 2);
    linha["lucro"] = arredondar(lucro * k, 2);
    linha["acima_do_limite"] = risco && dd * k > dd_max + 0.000000001;
    dds.push_back(linha["dd"].get<double>());
    robos.push_back(std::move(linha));
    escalados.emplace_back(nome, std::move(ordem));
  }

  // The merged time line of every scaled trade.
  std::vector<Trade> juntos;
  for (const auto& [nome, tr] : escalados) juntos.insert(juntos.end(), tr.begin(), tr.end());
  juntos = por_saida(std::move(juntos));
  const std::vector<double> res = resultados_de(juntos);
  std::vector<double> ganhos, perdas;
  for (double x : res) {
    if (x > 0) ganhos.push_back(x);
    if (x < 0) perdas.push_back(-x);
  }
  const double dd = _dd(res), lucro = soma_exata(res), ganho = soma_exata(ganhos), perda = soma_exata(perdas);

  // Daily results per test (columns in ascending name order), 0 on days a
  // test closed nothing, and the correlation of every pair of columns.
  std::map<std::string, std::map<std::int64_t, std::vector<double>>> diario;
  std::set<std::int64_t> dias;
  for (const auto& [nome, tr] : escalados)
    for (const Trade& t : tr) {
      diario[nome][t.saida.dias()].push_back(t.resultado);
      dias.insert(t.saida.dias());
    }
  std::vector<std::string> nomes;
  std::vector<std::vector<double>> colunas;
  for (const auto& [nome, por_dia] : diario) {
    std::vector<double> c;
    c.reserve(dias.size());
    for (std::int64_t d : dias) {
      auto it = por_dia.find(d);
      c.push_back(it == por_dia.end() ? 0.0 : soma_exata(it->second));
    }
    nomes.push_back(nome);
    colunas.push_back(std::move(c));
  }
  std::vector<Json> pares;
  for (size_t a = 0; a < colunas.size(); ++a)
    for (size_t b = a + 1; b < colunas.size(); ++b) {
      const double c = correlacao(colunas[a], colunas[b]);
      if (std::isnan(c)) continue;
      pares.push_back(Json{{"a", nomes[a]}, {"b", nomes[b]}, {"c", arredondar(c, 2)}});
    }
  std::stable_sort(pares.begin(), pares.end(),
                   [](const Json& x, const Json& y) { return x["c"].get<double>() > y["c"].get<double>(); });

  // Years: whole days from the first entry to the last exit, at least one.
  DataHora primeira = juntos.front().entrada, ultima = juntos.front().saida;
  for (const Trade& t : juntos) {
    primeira = std::min(primeira, t.entrada);
    ultima = std::max(ultima, t.saida);
  }
  const std::int64_t segundos = ultima.segundos - primeira.segundos;
  const std::int64_t dias_inteiros = segundos >= 0 ? segundos / 86400 : -((-segundos + 86399) / 86400);
  const double anos = std::max(static_cast<double>(dias_inteiros) / 365.25, 1 / 365.25);

  Json total = Json::object();
  total["lucro"] = arredondar(lucro, 2);
  total["dd"] = arredondar(dd, 2);
  total["ret_dd"] = razao(lucro, dd);
  total["ret_dd_ano"] = dd == 0 ? Json() : Json(arredondar(lucro / dd / anos, 2));
  total["pf"] = perda == 0 ? Json() : Json(arredondar(ganho / perda, 2));
  total["trades"] = static_cast<std::int64_t>(juntos.size());
  total["soma_dd"] = arredondar(soma_exata(dds), 2);

  Json curvas = Json::object();
  for (const auto& [nome, tr] : escalados) curvas[nome] = _curva_diaria(tr, 200);
  Json r = Json::object();
  r["robos"] = std::move(robos);
  r["carteira"] = std::move(total);
  r["correlacao"] = pares;
  r["curva"] = _curva_diaria(juntos, 400);
  r["curvas"] = std::move(curvas);
  return r;
}

// ===========================================================================
// Walk-forward actions

namespace {

bool tem_escolha(const walkforward::Janela& j) { return j.escolha.is_object() && !j.escolha.empty(); }

std::vector<const walkforward::Janela*> escolhidas_de(const walkforward::Plano& plano) {
  std::vector<const walkforward::Janela*> r;
  for (const auto& j : plano.janelas)
    if (tem_escolha(j)) r.push_back(&j);
  return r;
}

// "<de> – <ate>": a blank, the en dash and a blank between the two dates.
std::string periodo_texto(const std::string& de, const std::string& ate) { return de + " \xE2\x80\x93 " + ate; }

const char* const CHAVES_LIMPAS[] = {"trades",       "lucro",       "pf",          "dd",      "ret_dd",
                                     "ret_dd_ano",   "acerto",      "acerto_empate", "folga", "ganho_medio",
                                     "perda_media",  "zerados",     "anos_negativos"};

}  // namespace

std::map<std::string, std::string> _feitos(Fila& fila, const std::string& bateria) {
  std::map<std::string, std::string> r;
  for (const std::string& b : {bateria, bateria + "_oos"})
    for (const Json& l : fila.testes(b, std::string("feito"))) r[texto_de(l["id"])] = texto_de(l["relatorio"]);
  return r;
}

Json _num_ou_none(const Json& v) {
  std::optional<double> x;
  if (v.is_boolean())
    x = v.get<bool>() ? 1.0 : 0.0;
  else if (v.is_number())
    x = como_double(v);
  else if (v.is_string())
    x = ler_float(v.get_ref<const std::string&>());
  if (!x || std::isnan(*x)) return Json();
  if (std::isinf(*x)) return "inf";
  return arredondar(*x, 4);
}

Json _metricas_limpas(const std::vector<Trade>* tr) {
  if (!tr || tr->empty()) return Json();
  const Json m = calcular(*tr);
  Json r = Json::object();
  for (const char* k : CHAVES_LIMPAS)
    if (m.contains(k)) r[k] = _num_ou_none(m[k]);
  return r;
}

Json wf_estado(Fila& fila, const std::filesystem::path& arq_plano) {
  const walkforward::Plano plano = walkforward::Plano::ler(arq_plano);
  const auto feitos = _feitos(fila, plano.bateria);
  std::int64_t otim_feitas = 0, conf_feitas = 0;
  for (const auto& j : plano.janelas) otim_feitas += (feitos.count(j.is_id) ? 1 : 0) + (feitos.count(j.oos_id) ? 1 : 0);
  const auto escolhidas = escolhidas_de(plano);
  for (const auto* j : escolhidas)
    if (feitos.count(j->confirmacao_id)) ++conf_feitas;
  const TesteMT5 base = TesteMT5::de_dict(plano.base);
  const size_t na_fila = fila.testes(plano.bateria).size() + fila.testes(plano.bateria + "_oos").size();
  const auto janelas = static_cast<std::int64_t>(plano.janelas.size());
  const std::int64_t otim_total = janelas * 2;
  const char* etapa = na_fila == 0                 ? "sem_testes"
                      : otim_feitas < otim_total   ? "otimizando"
                      : escolhidas.empty()         ? "escolher"
                      : conf_feitas < static_cast<std::int64_t>(escolhidas.size()) ? "confirmando"
                                                                                   : "pronto";
  Json r = Json::object();
  r["bateria"] = plano.bateria;
  r["robo"] = nome_do_robo(base.robo);
  r["simbolo"] = base.simbolo;
  r["periodo"] = base.periodo;
  r["inicio"] = base.inicio;
  r["fim"] = base.fim;
  r["params"] = plano.params;
  r["is_meses"] = plano.is_meses;
  r["oos_meses"] = plano.oos_meses;
  r["tipo"] = plano.tipo;
  r["janelas"] = janelas;
  r["otim_feitas"] = otim_feitas;
  r["otim_total"] = otim_total;
  r["escolhidas"] = static_cast<std::int64_t>(escolhidas.size());
  r["conf_feitas"] = conf_feitas;
  r["etapa"] = etapa;
  return r;
}

std::int64_t wf_analisar(Fila& fila, const std::filesystem::path& arq_plano) {
  walkforward::Plano plano = walkforward::Plano::ler(arq_plano);
  const auto feitos = _feitos(fila, plano.bateria);
  const std::vector<TesteMT5> conf = walkforward::analisar(plano, [&](const std::string& id) {
    auto it = feitos.find(id);
    return it == feitos.end() ? std::string() : it->second;
  });
  // The measures of the analysis stay in the plan even when nothing is chosen.
  plano.salvar(arq_plano);
  if (conf.empty()) throw ErroDeAcao("nenhuma janela teve escolha (poucos trades ou otimizacoes ainda nao terminaram)");
  return fila.adicionar(plano.bateria + "_oos", conf);
}

Json wf_resultado(Fila& fila, const std::filesystem::path& arq_plano) {
  const walkforward::Plano plano = walkforward::Plano::ler(arq_plano);
  const auto feitos = _feitos(fila, plano.bateria);

  // The trades of every finished confirmation, in plan order.
  walkforward::TradesFora trades_oos;
  auto lidos = [&](const std::string& id) -> const std::vector<Trade>* {
    for (const auto& [k, v] : trades_oos)
      if (k == id) return &v;
    return nullptr;
  };
  for (const auto& j : plano.janelas) {
    auto f = feitos.find(j.confirmacao_id);
    if (j.confirmacao_id.empty() || f == feitos.end() || lidos(j.confirmacao_id)) continue;
    auto ilegivel = [&](const std::exception& e) {
      registro::Registro("quorvex").aviso("walk-forward " + plano.bateria + ": relatorio da janela " +
                                          std::to_string(j.n) + " ilegivel (" + e.what() + ")");
    };
    try {
      trades_oos.emplace_back(j.confirmacao_id, trades(ler_qualquer(plataforma::caminho_utf8(f->second))));
    } catch (const ErroSO& e) {
      ilegivel(e);
    } catch (const ErroValor& e) {
      ilegivel(e);
    } catch (const ErroChave& e) {
      ilegivel(e);
    }
  }
  const auto escolhidas = escolhidas_de(plano);

  // The summary sees only the chosen windows' trades (the ones it measures).
  walkforward::TradesFora das_escolhidas;
  for (const auto* j : escolhidas)
    if (const auto* v = lidos(j->confirmacao_id)) das_escolhidas.emplace_back(j->confirmacao_id, *v);
  const Json r = walkforward::resumo(plano, das_escolhidas.empty() ? nullptr : &das_escolhidas);

  // The joined out-of-sample trades: the chosen windows', or else all read.
  std::vector<Trade> juntos;
  for (const auto& [id, v] : das_escolhidas.empty() ? trades_oos : das_escolhidas)
    juntos.insert(juntos.end(), v.begin(), v.end());
  juntos = por_saida(std::move(juntos));
  const Json curva = _curva_diaria(juntos);
  const Json oos = juntos.empty() ? Json() : calcular(juntos);
  bool completo = !escolhidas.empty();
  for (const auto* j : escolhidas)
    if (!lidos(j->confirmacao_id)) completo = false;

  Json janelas = Json::array();
  for (const auto& j : plano.janelas) {
    const std::vector<Trade>* tr = j.confirmacao_id.empty() ? nullptr : lidos(j.confirmacao_id);
    const Json m = _metricas_limpas(tr);
    auto de_m = [&](const char* k) { return m.is_object() && m.contains(k) ? m[k] : Json(); };
    Json l = Json::object();
    l["n"] = j.n;
    l["otimiza"] = periodo_texto(j.is_inicio, j.is_fim);
    l["testa"] = periodo_texto(j.oos_inicio, j.oos_fim);
    l["escolha"] = j.escolha.is_object() ? j.escolha : Json::object();
    l["lucro_is"] = _num_ou_none(j.lucro_is);
    l["lucro_oos"] = _num_ou_none(j.lucro_oos_otim);
    l["rank_oos"] = _num_ou_none(j.rank_oos);
    l["confirmado"] = tr != nullptr;
    l["oos_trades"] = de_m("trades");
    l["oos_lucro"] = de_m("lucro");
    l["oos_pf"] = de_m("pf");
    l["oos_dd"] = de_m("dd");
    janelas.push_back(std::move(l));
  }

  Json atual;
  if (!escolhidas.empty()) {
    const auto* u = escolhidas.back();
    atual = Json{{"n", u->n}, {"otimiza", periodo_texto(u->is_inicio, u->is_fim)}, {"escolha", u->escolha}};
  }
  Json ver = walkforward::veredito(r, oos, completo);
  if (ver.contains("itens"))
    for (Json& item : ver["itens"])
      if (item.is_object() && item.contains("valor")) item["valor"] = _num_ou_none(item["valor"]);
  const Json oos_limpo = oos.is_null() ? Json() : _metricas_limpas(&juntos);
  Json resumo_limpo = Json::object();
  for (auto it = r.begin(); it != r.end(); ++it) resumo_limpo[it.key()] = _num_ou_none(*it);
  const Json trades_fora = oos_limpo.is_object() && oos_limpo.contains("trades") ? oos_limpo["trades"] : Json();

  Json res = Json::object();
  res["estado"] = wf_estado(fila, arq_plano);
  res["resumo"] = std::move(resumo_limpo);
  res["oos"] = oos_limpo;
  res["veredito"] = std::move(ver);
  res["overfit"] = overfit::medir_walkforward(plano, r, trades_fora);
  res["estabilidade"] = walkforward::estabilidade(plano);
  res["atual"] = std::move(atual);
  res["janelas"] = std::move(janelas);
  res["curva"] = curva;
  res["texto"] = walkforward::texto(plano, r);
  return res;
}

Json wf_ticks(Fila& fila, const std::filesystem::path& arq_plano) {
  const walkforward::Plano plano = walkforward::Plano::ler(arq_plano);
  const auto escolhidas = escolhidas_de(plano);
  if (escolhidas.empty()) throw ErroDeAcao("ainda nao ha escolha: use antes 'Escolher por janela'");
  const TesteMT5 base = TesteMT5::de_dict(plano.base);
  CamposTeste c = base;
  Parametros params;
  for (const auto& [nome, v] : base.parametros)
    if (!std::holds_alternative<Faixa>(v)) params[nome] = v;
  const Json& escolha = escolhidas.back()->escolha;
  for (auto it = escolha.begin(); it != escolha.end(); ++it) params[it.key()] = *it;
  c.parametros = std::move(params);
  c.otimizacao = 0;
  c.modelo = MODELO_TICKS_REAIS;
  c.rotulo = (base.rotulo.empty() ? std::string("wf") : base.rotulo) + "_atual_ticks";
  const TesteMT5 t(std::move(c));
  const std::string nova = nome_derivado(plano.bateria, "_ticks");
  const std::int64_t novos =
      fila.adicionar(nova, {t}, "walk-forward: parametros da ultima janela em ticks reais (periodo inteiro)");
  return Json{{"bateria", nova}, {"novos", novos}};
}

// ===========================================================================
// Agent control

namespace {

#ifdef _WIN32
constexpr const char* FIM_DE_LINHA = "\r\n";
#else
constexpr const char* FIM_DE_LINHA = "\n";
#endif

std::filesystem::path arquivo_trava(const std::filesystem::path& raiz) {
  return raiz / "dados" / sistema::ARQUIVO_TRAVA;
}

}  // namespace

bool agente_rodando(const std::filesystem::path& arq_trava) {
  // One probe at a time in this process: two request threads probing at the
  // same moment would each find the other's lock and see an agent.
  static std::mutex uma_sonda;
  std::lock_guard<std::mutex> g(uma_sonda);
  sistema::TravaUnica trava(arq_trava);
  try {
    trava.entrar();
  } catch (const sistema::JaRodando&) {
    return true;
  }
  trava.sair();
  return false;
}

Json estado_agente(const std::filesystem::path& raiz) {
  std::optional<double> idade;
  if (auto quando = plataforma::modificado_em(raiz / sistema::ARQUIVO_STOP)) idade = plataforma::agora() - *quando;
  const bool rodando = agente_rodando(arquivo_trava(raiz));
  Json r = Json::object();
  r["rodando"] = rodando;
  r["parando"] = idade.has_value() && *idade < sistema::STOP_RECENTE_S;
  r["stop_min"] = idade ? inteiro_ou_real(arredondar_inteiro(*idade / 60.0)) : Json();
  return r;
}

namespace {

// An agent started over settings whose values fail their checks ends at once
// with that sentence, in a window the trader never sees: say it here instead.
void recusar_se_config_recusada(const std::filesystem::path& raiz) {
  if (const ConfigLida lida = carregar_lida(raiz / "agente.json"); lida.recusa)
    throw ErroDeAcao(aviso_da_recusa(*lida.recusa));
}

}  // namespace

std::string iniciar_agente(const std::filesystem::path& raiz, const AbrirJanela& abrir) {
  if (agente_rodando(arquivo_trava(raiz))) return "O agente ja esta rodando.";
  recusar_se_config_recusada(raiz);
  // A stop request left by an earlier stop would keep this start from running.
  std::error_code ec;
  std::filesystem::remove(raiz / sistema::ARQUIVO_STOP, ec);
  if (ec)
    throw ErroSO("nao foi possivel apagar " + plataforma::texto_utf8(raiz / sistema::ARQUIVO_STOP) + ": " + ec.message(),
                 ec.value());
  _abrir_janela(raiz, {"rodar"}, abrir);
  return "Agente iniciado. A janela dele fica minimizada na barra de tarefas (nao feche: fechar para os testes). "
         "Acompanhe tudo aqui no Painel.";
}

std::string iniciar_diagnostico(const std::filesystem::path& raiz, const AbrirJanela& abrir) {
  if (agente_rodando(arquivo_trava(raiz)))
    throw ErroDeAcao("o agente esta rodando: o diagnostico precisa dos MT5 de teste livres. Pare o agente antes.");
  recusar_se_config_recusada(raiz);
  _abrir_janela(raiz, {"diagnostico"}, abrir);
  return "Diagnostico iniciado numa janela propria (alguns minutos). Ele abre 1, 2, 4... MT5 de teste, mede e grava "
         "o numero recomendado. Atualize esta tela no fim.";
}

std::string parar_agente(const std::filesystem::path& raiz) {
  plataforma::gravar_atomico(raiz / sistema::ARQUIVO_STOP, std::string("parar pela tela") + FIM_DE_LINHA);
  return "Pedi para o agente parar: ele termina os testes que estao rodando e fecha os MT5.";
}

void _abrir_janela(const std::filesystem::path& raiz, const std::vector<std::string>& args, const AbrirJanela& abrir) {
  // This program file takes its commands directly, in the installed build and
  // in a development one alike.
  std::vector<std::string> comando{plataforma::texto_utf8(plataforma::arquivo_programa())};
  comando.insert(comando.end(), args.begin(), args.end());
  if (abrir) {
    abrir(comando, raiz);
    return;
  }
  plataforma::Abertura a;
  a.argumentos = std::move(comando);
  a.pasta = raiz;
  a.janela = plataforma::Janela::NOVO_CONSOLE;
  plataforma::sistema().abrir(a);  // not waited for; the handle is dropped
}

// ===========================================================================
// Settings editing

const std::vector<Editavel> CONFIG_EDITAVEL = {
    {"modo", "escolha", Json::array({"auto", "mcp", "classico"})},
    {"quantos", "quantos", Json()},
    {"cpu_max_pct", "numero", Json::array({10, 100})},
    {"timeout_min", "numero", Json::array({5, 600})},
    {"espaco_minimo_gb", "numero", Json::array({1, 2000})},
    {"reserva_piso_gb", "numero", Json::array({2, 64})},
    {"reserva_pct", "numero", Json::array({0, 50})},
    {"limpeza_automatica", "sim_nao", Json()},
    {"avisos_na_tela", "sim_nao", Json()},
    {"ticks_automatico", "sim_nao", Json()},
    {"ia_modelo", "modelo", Json()},
};

namespace {

// One change as stored, or the refusal of it.
Json validar_um(const Editavel& e, const Json& v, std::int64_t n_terminais) {
  const std::string& chave = e.chave;
  if (e.tipo == "escolha") {
    std::vector<std::string> opcoes;
    for (const Json& o : e.limites) opcoes.push_back(o.get<std::string>());
    if (v.is_string() && std::find(opcoes.begin(), opcoes.end(), v.get<std::string>()) != opcoes.end()) return v;
    throw ErroDeAcao(chave + ": escolha entre " + juntar(opcoes, ", "));
  }
  if (e.tipo == "sim_nao") {
    if (v.is_boolean()) return v;
    throw ErroDeAcao(chave + ": sim ou nao");
  }
  if (e.tipo == "modelo") {
    if (v.is_string() && ia_local::nome_modelo_valido(v.get_ref<const std::string&>())) return v;
    throw ErroDeAcao("modelo da IA invalido");
  }
  if (e.tipo == "quantos") {
    if (v.is_string() && v.get_ref<const std::string&>() == "auto") return "auto";
    std::optional<std::int64_t> n;
    if (v.is_number_integer() || v.is_string()) n = inteiro_de(v);  // never a real, a boolean or null
    if (!n) throw ErroDeAcao("quantos MT5: 'auto' ou um numero");
    const std::int64_t maximo = std::max<std::int64_t>(1, n_terminais);
    if (*n < 1 || *n > maximo)
      throw ErroDeAcao("quantos MT5: de 1 a " + std::to_string(maximo) + " (os MT5 de teste preparados)");
    return *n;
  }
  // "numero"
  std::optional<double> x;
  if (v.is_number()) {
    x = como_double(v);
  } else if (v.is_string()) {
    OpcoesDecimal o;
    o.virgula = true;
    x = ler_decimal(v.get_ref<const std::string&>(), o);
  }
  if (!x) throw ErroDeAcao(chave + ": tem que ser numero");
  const double menor = como_double(e.limites[0]), maior = como_double(e.limites[1]);
  if (!std::isfinite(*x) || *x < menor || *x > maior)
    throw ErroDeAcao(chave + ": entre " + texto_de(e.limites[0]) + " e " + texto_de(e.limites[1]));
  return integral(*x) ? Json(static_cast<std::int64_t>(*x)) : Json(*x);
}

}  // namespace

Json validar_config(const Json& mudancas, std::int64_t n_terminais) {
  if (!mudancas.is_object() || mudancas.empty()) throw ErroDeAcao("nada para salvar");
  Json r = Json::object();
  for (auto it = mudancas.begin(); it != mudancas.end(); ++it) {
    auto e = std::find_if(CONFIG_EDITAVEL.begin(), CONFIG_EDITAVEL.end(),
                          [&](const Editavel& x) { return x.chave == it.key(); });
    if (e == CONFIG_EDITAVEL.end()) throw ErroDeAcao("configuracao que nao pode ser mudada pela tela: " + it.key());
    r[it.key()] = validar_um(*e, *it, n_terminais);
  }
  return r;
}

Json salvar_config(const std::filesystem::path& arq, const Json& mudancas, std::int64_t n_terminais) {
  Json validadas = validar_config(mudancas, n_terminais);
  gravar_config(arq, validadas);
  return validadas;
}

}  // namespace quorvex::acoes
