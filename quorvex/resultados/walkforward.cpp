/*
 * Plans a walk-forward study of one optimization test, chooses a parameter combination for each
 * window, and condenses the outcome into figures, text and a verdict. `montar` cuts the base
 * test's period into windows and builds an in-sample and an out-of-sample optimization for each,
 * keeping their ids in the `Plano`, which `salvar` and `ler` carry to and from a JSON file. Once
 * those tests have reports, `analisar` scores each in-sample table by neighbourhood (`nota_plato`,
 * `escolher_linha`), writes the choices into the same `Plano` in memory and returns the
 * confirmation tests. `resumo`, `estabilidade` and `texto` work from those filled windows, so they
 * belong after `analisar`; `veredito` grades figures such as those of `resumo`.
 */
#include "quorvex/resultados/walkforward.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <cstdio>
#include <numeric>
#include <set>
#include <type_traits>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex::walkforward {

namespace fs = std::filesystem;

namespace {

// Stands for a ratio whose denominator is zero: `resumo` stores it as Ret/DD of a curve without
// drawdown and as PF of a curve without losing trades.
const double INF = std::numeric_limits<double>::infinity();

// Dates become day counts so that a plain subtraction gives the days between them. The end date
// itself is not counted: 2021.01.01 to 2021.01.31 is 30.
std::int64_t numero_do_dia(const Data& d) { return dias_de_data(d.ano, d.mes, d.dia); }

// The month count is narrowed to int, so it has to be small. `janelas` tests its counts against
// MESES_MAX before it calls this.
Data mais_meses(const Data& d, std::int64_t meses) {
  return somar_meses(DataHora::de_dias(numero_do_dia(d)), static_cast<int>(meses)).data();
}

// Months past this many put any date beyond year 9999, so past every end date.
constexpr std::int64_t MESES_MAX = 12 * 9999;

// The width is a minimum, not a limit: 7 gives "07" and 112 gives "112", so window labels stay
// distinct past 99 windows.
std::string dois_digitos(std::int64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(n));
  return buf;
}

std::string rotulo_base(const CamposTeste& t) { return t.rotulo.empty() ? "wf" : t.rotulo; }

// --- plan file fields -------------------------------------------------------

[[noreturn]] void tipo_errado(const std::string& onde, const std::string& campo, const char* esperado) {
  throw ErroTipo(onde + ": o campo '" + campo + "' deve ser " + esperado);
}

std::string campo_texto(const Json& v, const std::string& onde, const std::string& campo) {
  if (!v.is_string()) tipo_errado(onde, campo, "texto");
  return v.get<std::string>();
}

// Takes a JSON integer, or a real that holds a whole number, so 6.0 is read as 6 while 6.5 is
// refused. The 9.2e18 bound lies just under the largest 64-bit integer (about 9.223e18), which
// keeps the cast from a real defined.
std::int64_t campo_inteiro(const Json& v, const std::string& onde, const std::string& campo) {
  if (auto i = inteiro_json(v)) {
    if (auto n = i->int64()) return *n;
    throw ErroValor(onde + ": o campo '" + campo + "' esta fora do intervalo aceito: " + i->texto());
  }
  if (v.is_number_float()) {
    double x = v.get<double>();
    if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 9.2e18) return static_cast<std::int64_t>(x);
  }
  tipo_errado(onde, campo, "inteiro");
}

// Null is accepted here, unlike in the text and integer fields, and becomes NaN. NaN is how a
// window says that a figure was not computed, and `resumo` and `texto` test for it.
double campo_real(const Json& v, const std::string& onde, const std::string& campo) {
  if (v.is_null()) return NaN;
  if (v.is_number()) return v.get<double>();
  tipo_errado(onde, campo, "numero");
}

// The keys written here have to match the set CAMPOS in `janela_de_json`. A key added on this side
// alone makes `Plano::ler` refuse the plans that `salvar` writes.
Json janela_json(const Janela& j) {
  Json o = Json::object();
  o["n"] = j.n;
  o["is_inicio"] = j.is_inicio;
  o["is_fim"] = j.is_fim;
  o["oos_inicio"] = j.oos_inicio;
  o["oos_fim"] = j.oos_fim;
  o["is_id"] = j.is_id;
  o["oos_id"] = j.oos_id;
  o["escolha"] = j.escolha;
  o["nota_is"] = j.nota_is;
  o["lucro_is"] = j.lucro_is;
  o["lucro_oos_otim"] = j.lucro_oos_otim;
  o["rank_oos"] = j.rank_oos;
  o["confirmacao_id"] = j.confirmacao_id;
  return o;
}

Janela janela_de_json(const Json& o) {
  const std::string onde = "janela do walk-forward";
  if (!o.is_object()) throw ErroTipo(onde + " deve ser um objeto");
  static const std::set<std::string> CAMPOS = {"n",       "is_inicio", "is_fim",   "oos_inicio",     "oos_fim",
                                               "is_id",   "oos_id",    "escolha",  "nota_is",        "lucro_is",
                                               "lucro_oos_otim", "rank_oos", "confirmacao_id"};
  // Unknown keys are refused instead of ignored, so a misspelt optional field raises an error and
  // cannot pass as an absent one.
  for (auto it = o.begin(); it != o.end(); ++it)
    if (!CAMPOS.count(it.key())) throw ErroTipo(onde + ": campo desconhecido '" + it.key() + "'");
  // Only the number and the four dates are required. Any other field that is absent keeps the
  // value a newly made Janela has.
  for (const char* obrigatorio : {"n", "is_inicio", "is_fim", "oos_inicio", "oos_fim"})
    if (!o.contains(obrigatorio)) throw ErroTipo(onde + ": falta o campo '" + std::string(obrigatorio) + "'");
  Janela j;
  j.n = campo_inteiro(o["n"], onde, "n");
  j.is_inicio = campo_texto(o["is_inicio"], onde, "is_inicio");
  j.is_fim = campo_texto(o["is_fim"], onde, "is_fim");
  j.oos_inicio = campo_texto(o["oos_inicio"], onde, "oos_inicio");
  j.oos_fim = campo_texto(o["oos_fim"], onde, "oos_fim");
  if (o.contains("is_id")) j.is_id = campo_texto(o["is_id"], onde, "is_id");
  if (o.contains("oos_id")) j.oos_id = campo_texto(o["oos_id"], onde, "oos_id");
  if (o.contains("escolha")) {
    if (!o["escolha"].is_object()) tipo_errado(onde, "escolha", "um objeto");
    j.escolha = o["escolha"];
  }
  if (o.contains("nota_is")) j.nota_is = campo_real(o["nota_is"], onde, "nota_is");
  if (o.contains("lucro_is")) j.lucro_is = campo_real(o["lucro_is"], onde, "lucro_is");
  if (o.contains("lucro_oos_otim")) j.lucro_oos_otim = campo_real(o["lucro_oos_otim"], onde, "lucro_oos_otim");
  if (o.contains("rank_oos")) j.rank_oos = campo_real(o["rank_oos"], onde, "rank_oos");
  if (o.contains("confirmacao_id")) j.confirmacao_id = campo_texto(o["confirmacao_id"], onde, "confirmacao_id");
  return j;
}

}  // namespace

// ---------------------------------------------------------------------------
// Plan file

void validar_bateria(const std::string& bateria) {
  // The pattern admits no dot, slash or backslash, so a name that passes adds exactly one file
  // name to the path in `caminho_plano`. The static object is built on the first call and then
  // reused.
  static const Regex NOME("^[A-Za-z0-9_-]{1,40}$");
  if (!NOME.casa_inteiro(bateria)) throw ErroValor("nome da bateria: use so letras, numeros, _ ou - (ate 40)");
}

fs::path caminho_plano(const fs::path& raiz, const std::string& bateria) {
  validar_bateria(bateria);
  return raiz / "dados" / "walkforward" / (bateria + ".json");
}

// Like the window fields, these keys are paired with the set CAMPOS in `ler`, which rejects names
// it does not know.
void Plano::salvar(const fs::path& arq) const {
  Json o = Json::object();
  o["bateria"] = bateria;
  o["base"] = base;
  o["params"] = Json::array();
  for (const auto& p : params) o["params"].push_back(p);
  o["is_meses"] = is_meses;
  o["oos_meses"] = oos_meses;
  o["tipo"] = tipo;
  o["criterio"] = criterio;
  o["min_trades_total"] = min_trades_total;
  o["janelas"] = Json::array();
  for (const auto& j : janelas) o["janelas"].push_back(janela_json(j));
  OpcoesJson op;
  op.recuo = 1;
  op.so_ascii = false;
  std::string texto = escrever_json(o, op);
#ifdef _WIN32
  // Only the line ends of the layout are changed. A line break inside a JSON string is written as
  // an escape sequence, so it holds no raw newline to replace.
  texto = substituir(texto, "\n", "\r\n");
#endif
  plataforma::gravar_atomico(arq, texto);
}

Plano Plano::ler(const fs::path& arq) {
  const std::string onde = "plano de walk-forward";
  Json o = ler_json_arquivo(arq, /*tirar_bom=*/false);
  if (!o.is_object()) throw ErroTipo(onde + " deve ser um objeto");
  // A missing window list raises ErroChave, while the other missing fields raise ErroTipo further
  // down. Because this test comes before the check for unknown keys, it decides the error when
  // both apply.
  if (!o.contains("janelas")) throw ErroChave("janelas");
  static const std::set<std::string> CAMPOS = {"bateria", "base",     "params",           "is_meses", "oos_meses",
                                               "tipo",    "criterio", "min_trades_total", "janelas"};
  for (auto it = o.begin(); it != o.end(); ++it)
    if (!CAMPOS.count(it.key())) throw ErroTipo(onde + ": campo desconhecido '" + it.key() + "'");
  for (const char* obrigatorio : {"bateria", "base", "params", "is_meses", "oos_meses", "tipo"})
    if (!o.contains(obrigatorio)) throw ErroTipo(onde + ": falta o campo '" + std::string(obrigatorio) + "'");
  Plano p;
  p.bateria = campo_texto(o["bateria"], onde, "bateria");
  // The base test is kept as raw JSON without a check of its content. It is parsed by
  // `TesteMT5::de_dict` when `min_trades`, `analisar` or `estabilidade` needs it, so a bad base
  // shows up there and not on loading.
  p.base = o["base"];
  if (!o["params"].is_array()) tipo_errado(onde, "params", "uma lista");
  for (const auto& nome : o["params"]) p.params.push_back(campo_texto(nome, onde, "params"));
  p.is_meses = campo_inteiro(o["is_meses"], onde, "is_meses");
  p.oos_meses = campo_inteiro(o["oos_meses"], onde, "oos_meses");
  p.tipo = campo_texto(o["tipo"], onde, "tipo");
  if (o.contains("criterio")) p.criterio = campo_texto(o["criterio"], onde, "criterio");
  if (o.contains("min_trades_total")) p.min_trades_total = campo_inteiro(o["min_trades_total"], onde, "min_trades_total");
  if (!o["janelas"].is_array()) tipo_errado(onde, "janelas", "uma lista");
  for (const auto& j : o["janelas"]) p.janelas.push_back(janela_de_json(j));
  return p;
}

std::int64_t Plano::min_trades(const std::string& inicio, const std::string& fim) const {
  TesteMT5 b = TesteMT5::de_dict(base);
  std::int64_t total = numero_do_dia(_d(b.fim)) - numero_do_dia(_d(b.inicio));
  // A base test that starts and ends on the same day would otherwise divide by zero.
  if (total == 0) total = 1;
  std::int64_t dias = numero_do_dia(_d(fim)) - numero_do_dia(_d(inicio));
  double x = static_cast<double>(min_trades_total * dias) / static_cast<double>(total);
  return static_cast<std::int64_t>(arredondar_inteiro(x));
}

// ---------------------------------------------------------------------------
// Dates and windows

Data _d(const std::string& s) {
  Data d;
  bool ok = s.size() == 10 && s[4] == '.' && s[7] == '.';
  // Each of the other eight characters must be a digit before the conversions run, so `std::stoi`
  // gets only digits and cannot throw its own exception in place of ErroValor.
  for (size_t i = 0; ok && i < 10; ++i) ok = i == 4 || i == 7 || (s[i] >= '0' && s[i] <= '9');
  if (ok) {
    d.ano = std::stoi(s.substr(0, 4));
    d.mes = std::stoi(s.substr(5, 2));
    d.dia = std::stoi(s.substr(8, 2));
    // The tests run from left to right, so `dias_no_mes` is asked only about months 1 to 12.
    // Through it 2024.02.29 passes and 2023.02.29 is refused.
    ok = d.ano >= 1 && d.mes >= 1 && d.mes <= 12 && d.dia >= 1 && d.dia <= dias_no_mes(d.ano, d.mes);
  }
  if (!ok) throw ErroValor("data deve ser AAAA.MM.DD: " + s);
  return d;
}

std::string _s(const Data& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d.%02d.%02d", d.ano, d.mes, d.dia);
  return buf;
}

Data _mais_meses(const Data& d, int meses) { return mais_meses(d, meses); }

std::vector<Janela> janelas(const std::string& inicio, const std::string& fim, std::int64_t is_meses,
                            std::int64_t oos_meses, const std::string& tipo) {
  if (tipo != "movel" && tipo != "ancorado") throw ErroValor("tipo deve ser 'movel' ou 'ancorado'");
  if (is_meses <= 0 || oos_meses <= 0) throw ErroValor("is_meses e oos_meses devem ser maiores que zero");
  const Data S = _d(inicio), E = _d(fim);
  const bool ancorado = tipo == "ancorado";
  std::vector<Janela> lista;
  for (std::int64_t k = 0;; ++k) {
    // Each date is counted from S and not from the preceding window, so a day moved by a short
    // month in one window does not carry into the later ones.
    std::int64_t ate_fim_is = is_meses + k * oos_meses;
    if (ate_fim_is > MESES_MAX || S.ano + ate_fim_is / 12 > 9999) break;  // past any end date
    Data is_ini = ancorado ? S : mais_meses(S, k * oos_meses);
    Data is_fim = mais_meses(S, ate_fim_is);
    if (is_fim >= E) break;
    // When the test period would run past year 9999 the end date is taken directly and the month
    // addition is skipped. Otherwise the test period is cut at E.
    Data oos_fim = oos_meses > MESES_MAX || is_fim.ano + oos_meses / 12 > 9999 ? E
                                                                                : std::min(mais_meses(is_fim, oos_meses), E);
    // A remainder under 28 days does not become a window of its own; the preceding window is
    // stretched over it. With 12 and 6 months from 2020.01.01 to 2021.07.20, the second window
    // would have 19 days to test, so the first one is tested from 2021.01.01 to 2021.07.20. If
    // there is no window to stretch, the list stays empty and the period is refused below.
    if (numero_do_dia(oos_fim) - numero_do_dia(is_fim) < 28) {
      if (!lista.empty()) lista.back().oos_fim = _s(E);
      break;
    }
    Janela j;
    j.n = k + 1;
    j.is_inicio = _s(is_ini);
    j.is_fim = _s(is_fim);
    // The test period opens on the date that closes the in-sample period, so no day of the period
    // falls between the two.
    j.oos_inicio = _s(is_fim);
    j.oos_fim = _s(oos_fim);
    lista.push_back(std::move(j));
  }
  if (lista.empty()) throw ErroValor("periodo curto demais para essas janelas");
  // Holds for each way out of the loop: the last window's test period ends on the period's last
  // date, so its final days are not left untested.
  lista.back().oos_fim = _s(E);
  return lista;
}

// Returns the plan together with the tests to queue, in-sample then out-of-sample for each window
// in turn. The tests differ from the base only in dates and label; both halves keep its ranges, so
// `analisar` can later look up the chosen combination in the out-of-sample table.
std::pair<Plano, std::vector<TesteMT5>> montar(const TesteMT5& base, const std::string& bateria,
                                               std::int64_t is_meses, std::int64_t oos_meses,
                                               const std::string& tipo, const std::string& criterio,
                                               std::int64_t min_trades_total) {
  if (base.otimizacao == 0) throw ErroValor("o teste base precisa ser uma otimizacao (com faixas)");
  // The battery names the plan file, so a name that cannot be a file name is
  // refused before anything is built or queued.
  validar_bateria(bateria);
  Plano plano;
  // Only parameters given as a range take part in the choice. Their order here becomes the order
  // of `plano.params`, which the scoring and the reports follow.
  for (const auto& [nome, valor] : base.parametros)
    if (std::holds_alternative<Faixa>(valor)) plano.params.push_back(nome);
  plano.janelas = janelas(base.inicio, base.fim, is_meses, oos_meses, tipo);
  const std::string L = rotulo_base(base);
  std::vector<TesteMT5> testes;
  // The windows are taken by reference because the ids of their two tests are stored in them.
  // `analisar` finds the reports through those ids.
  for (auto& j : plano.janelas) {
    CamposTeste c_is = base;
    c_is.inicio = j.is_inicio;
    c_is.fim = j.is_fim;
    c_is.rotulo = L + "_wf" + dois_digitos(j.n) + "_is";
    // The changed fields go through the TesteMT5 constructor, so each id is asked of a finished
    // test that already has the window's dates and label.
    TesteMT5 t_is(std::move(c_is));
    CamposTeste c_oos = base;
    c_oos.inicio = j.oos_inicio;
    c_oos.fim = j.oos_fim;
    c_oos.rotulo = L + "_wf" + dois_digitos(j.n) + "_oos";
    TesteMT5 t_oos(std::move(c_oos));
    // The ids are read before the tests are moved into the list; afterwards `t_is` and `t_oos` no
    // longer hold dependable content.
    j.is_id = t_is.id();
    j.oos_id = t_oos.id();
    testes.push_back(std::move(t_is));
    testes.push_back(std::move(t_oos));
  }
  plano.bateria = bateria;
  plano.base = base.para_dict();
  plano.is_meses = is_meses;
  plano.oos_meses = oos_meses;
  plano.tipo = tipo;
  plano.criterio = criterio;
  plano.min_trades_total = min_trades_total;
  return {std::move(plano), std::move(testes)};
}

// ---------------------------------------------------------------------------
// Plateau score

namespace {

template <typename T>
std::vector<std::int32_t> posicoes_de(const std::vector<T>& coluna) {
  // The usual axis, an optimized input's few steps: built by insertion into
  // a short sorted list, each value then found by a binary search.
  constexpr size_t POUCOS = 64;
  // Turns each value into its place among the distinct values of the column: 10, 30, 20, 10
  // becomes 0, 2, 1, 0. Neighbours are therefore one tested step apart, whatever the numeric
  // distance between the steps.
  bool poucos = true;
  std::vector<T> curto;
  for (const T& v : coluna) {
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(v)) {  // not-a-number has no place in an order: the general road
        poucos = false;
        break;
      }
    }
    auto it = std::lower_bound(curto.begin(), curto.end(), v);
    if (it != curto.end() && !(v < *it)) continue;
    // The 65th distinct value ends the short road. Insertion into a sorted vector moves the
    // elements behind it, which is cheap only while the list is small.
    if (curto.size() == POUCOS) {
      poucos = false;
      break;
    }
    curto.insert(it, v);
  }
  if (poucos) {
    std::vector<std::int32_t> pos(coluna.size());
    for (size_t i = 0; i < coluna.size(); ++i)
      pos[i] = static_cast<std::int32_t>(std::lower_bound(curto.begin(), curto.end(), coluna[i]) - curto.begin());
    return pos;
  }
  // The general road sorts a copy of the whole column and drops repeats, then looks the values up
  // in the same way, so both roads give a column of ordinary numbers the same positions.
  std::vector<T> eixo(coluna);
  std::sort(eixo.begin(), eixo.end());
  eixo.erase(std::unique(eixo.begin(), eixo.end()), eixo.end());
  std::vector<std::int32_t> pos(coluna.size());
  for (size_t i = 0; i < coluna.size(); ++i)
    pos[i] = static_cast<std::int32_t>(std::lower_bound(eixo.begin(), eixo.end(), coluna[i]) - eixo.begin());
  return pos;
}

// The recorded combinations as a trie of sorted levels: level j holds one node
// per distinct prefix of j + 1 positions, in lexicographic order, and each
// node's children are a contiguous, position-sorted range of level j + 1. A
// neighbour search walks only the prefixes that exist, so an empty region of
// the grid costs nothing however many parameters there are.
struct Trie {
  size_t k = 0;
  std::vector<std::vector<std::int32_t>> pos;    // pos[j][node]
  // Each list has one entry more than its level has nodes, so node + 1 is readable for the last
  // node too. For the combinations (0,0), (0,1), (1,0): pos[0] is 0, 1; pos[1] is 0, 1, 0;
  // filho[0] is 0, 2, 3, so node 0 owns leaves 0 and 1 and node 1 owns leaf 2.
  std::vector<std::vector<std::uint32_t>> filho; // filho[j][node]..filho[j][node + 1] in level j + 1
  std::vector<size_t> linha_da_folha;            // leaf -> the row that represents its combination
};

// The `t`-th smallest (from 0) of the distinct values a[0, n), all below
// 2^bits, reordering a: a digit at a time from the top, about as many buckets
// as values, keeping only the bucket that holds it, until few enough are left
// to select among directly.
std::uint32_t selecionar(std::uint32_t* a, size_t n, size_t t, int bits) {
  std::uint32_t conta[256];
  while (n > 24 && bits > 0) {
    // The digit has 4 to 8 bits, so the 256 counters suffice. For n = 100 the bit width is 7 and
    // the digit takes 6 bits, which makes 64 buckets.
    const int digito = std::clamp(static_cast<int>(std::bit_width(n)) - 1, 4, 8);
    // When fewer bits remain than the digit takes, the shift stops at 0 and the digit covers some
    // bits already dealt with. The values still kept agree in those bits, so the grouping stays
    // right.
    const int desloca = std::max(0, bits - digito);
    const std::uint32_t mascara = (1u << digito) - 1;
    std::fill(conta, conta + mascara + 1, 0u);
    for (size_t i = 0; i < n; ++i) ++conta[(a[i] >> desloca) & mascara];
    // The walk over the counters stops at the bucket whose running count first exceeds t. It needs
    // t < n; with a larger t it would run off the counters.
    std::uint32_t d = 0;
    size_t antes = 0;
    while (antes + conta[d] <= t) antes += conta[d++];
    // From here on t counts from the start of the kept bucket. With 3 values in earlier buckets, t
    // = 5 becomes 2.
    t -= antes;
    size_t w = 0;
    // Each value is written, but w moves on only when the value belongs to bucket d, so there is
    // no branch to mispredict. As w does not pass i, no value is overwritten before it is read.
    for (size_t i = 0; i < n; ++i) {
      std::uint32_t x = a[i];
      a[w] = x;
      w += ((x >> desloca) & mascara) == d;
    }
    n = w;
    bits = desloca;
  }
  std::nth_element(a, a + t, a + n);
  return a[t];
}

// The (t - 1)-th and t-th smallest (t >= 1) of the distinct values a[0, n),
// as `selecionar` finds one: once they fall in different buckets, the first
// is the largest of its bucket and the second the smallest of its own.
std::pair<std::uint32_t, std::uint32_t> selecionar_par(std::uint32_t* a, size_t n, size_t t, int bits) {
  std::uint32_t conta[256];
  while (n > 24 && bits > 0) {
    const int digito = std::clamp(static_cast<int>(std::bit_width(n)) - 1, 4, 8);
    const int desloca = std::max(0, bits - digito);
    const std::uint32_t mascara = (1u << digito) - 1;
    std::fill(conta, conta + mascara + 1, 0u);
    for (size_t i = 0; i < n; ++i) ++conta[(a[i] >> desloca) & mascara];
    std::uint32_t d = 0;
    size_t antes = 0;
    while (antes + conta[d] <= t - 1) antes += conta[d++];
    // With bucket counts 3, 2, 4 and t = 5, the 4th value (from 0) is the last of bucket 1 and the
    // 5th is the first of bucket 2. One more pass over the values then gives both, without further
    // narrowing.
    if (antes + conta[d] <= t) {  // the t-th lies in a later bucket
      std::uint32_t d2 = d + 1;
      while (conta[d2] == 0) ++d2;
      std::uint32_t baixo = 0, alto = std::numeric_limits<std::uint32_t>::max();
      for (size_t i = 0; i < n; ++i) {
        const std::uint32_t x = a[i], g = (x >> desloca) & mascara;
        if (g == d) baixo = std::max(baixo, x);
        if (g == d2) alto = std::min(alto, x);
      }
      return {baixo, alto};
    }
    // Both wanted values lie in bucket d. Since t - 1 is at least `antes`, the new t is still at
    // least 1, as the closing step requires.
    t -= antes;
    size_t w = 0;
    for (size_t i = 0; i < n; ++i) {
      std::uint32_t x = a[i];
      a[w] = x;
      w += ((x >> desloca) & mascara) == d;
    }
    n = w;
    bits = desloca;
  }
  // `nth_element` leaves the smaller values in front of position t, so the greatest of them is the
  // (t - 1)-th. With t = 0 that front part would be empty.
  std::nth_element(a, a + t, a + n);
  return {*std::max_element(a, a + t), a[t]};
}

}  // namespace

namespace {

bool melhor(double a, double b) {  // a sorts before b, descending, NaN last
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

// Two NaN values count as equal, although == says otherwise, so that `escolher_linha` goes on to
// the next key instead of stopping at a pair it cannot rank.
bool igual(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

std::vector<std::int32_t> posicoes_eixo(const std::vector<double>& coluna) { return posicoes_de(coluna); }
std::vector<std::int32_t> posicoes_eixo(const std::vector<std::string>& coluna) { return posicoes_de(coluna); }

// Scores each distinct combination by the median (`nota`) and mean (`media`) of the values
// recorded within one step of it in each parameter, itself included. A good result among poor
// neighbours thus scores below a plateau. It sorts the rows, builds a trie of the combinations,
// ranks the leaves' values, and walks the trie gathering neighbours.
NotasPlato nota_plato(const std::vector<std::vector<std::int32_t>>& posicoes, size_t linhas,
                      const std::vector<double>& valores) {
  if (valores.size() != linhas) throw ErroArgumento("nota_plato: coluna de valores com tamanho errado");
  for (const auto& p : posicoes)
    if (p.size() != linhas) throw ErroArgumento("nota_plato: coluna de parametro com tamanho errado");
  NotasPlato r;
  // NaN is the starting state of each row. It stays on rows replaced by a later one with the same
  // combination and on those whose neighbourhood contains a NaN value.
  r.nota.assign(linhas, NaN);
  r.media.assign(linhas, NaN);
  if (linhas == 0) return r;
  const size_t k = posicoes.size();
  if (k == 0) {  // every row shares the empty combination: the last one stands for it
    r.nota[linhas - 1] = r.media[linhas - 1] = valores[linhas - 1];
    return r;
  }
  // The parameters in the order the grid is walked: the one with the widest
  // span of positions last, so that the leaves under one node are as many as
  // can be (neighbourhoods, and so the scores, do not depend on the order).
  std::vector<const std::int32_t*> dim(k);
  {
    std::vector<std::int64_t> largura(k);
    for (size_t j = 0; j < k; ++j) {
      // The span is taken in 64 bits because the difference of two 32-bit positions may not fit in
      // 32 bits.
      auto [mn, mx] = std::minmax_element(posicoes[j].begin(), posicoes[j].end());
      largura[j] = static_cast<std::int64_t>(*mx) - *mn;
    }
    size_t ultima = k - 1;
    for (size_t j = 0; j < k; ++j)
      if (largura[j] > largura[ultima]) ultima = j;
    size_t w = 0;
    for (size_t j = 0; j < k; ++j)
      if (j != ultima) dim[w++] = posicoes[j].data();
    dim[k - 1] = posicoes[ultima].data();
  }
  // Rows in combination order; equal combinations keep row order, so the last
  // of each run is the row that represents it. When the grid's positions fit
  // one 64-bit number (mixed radix, the first parameter most significant),
  // rows are sorted by that number and their index.
  std::vector<size_t> ordem(linhas);
  {
    std::vector<std::int32_t> menor(k), maior(k);
    bool cabe = true;
    std::uint64_t celulas = 1;
    for (size_t j = 0; j < k; ++j) {
      auto [mn, mx] = std::minmax_element(dim[j], dim[j] + linhas);
      menor[j] = *mn;
      maior[j] = *mx;
      const auto lado = static_cast<std::uint64_t>(static_cast<std::int64_t>(*mx) - *mn + 1);
      // The division tests for overflow before the product is formed. Once `cabe` is false it
      // stays false, so a product that has wrapped around is not used for anything.
      if (celulas > std::numeric_limits<std::uint64_t>::max() / lado) cabe = false;
      celulas *= lado;
    }
    if (cabe) {
      std::vector<std::pair<std::uint64_t, size_t>> chaves(linhas);
      for (size_t i = 0; i < linhas; ++i) {
        // Each position is shifted to start at 0 and appended as one digit. With sides 3 and 4,
        // the positions (2, 1) give 2 * 4 + 1 = 9, and comparing such numbers orders the
        // combinations as comparing them parameter by parameter would.
        std::uint64_t c = 0;
        for (size_t j = 0; j < k; ++j)
          c = c * static_cast<std::uint64_t>(static_cast<std::int64_t>(maior[j]) - menor[j] + 1) +
              static_cast<std::uint64_t>(static_cast<std::int64_t>(dim[j][i]) - menor[j]);
        // The row index breaks ties between equal combinations. Without it `std::sort` could leave
        // them in any order, and the last row of a run would not be the latest one.
        chaves[i] = {c, i};
      }
      std::sort(chaves.begin(), chaves.end());
      for (size_t i = 0; i < linhas; ++i) ordem[i] = chaves[i].second;
    } else {
      std::iota(ordem.begin(), ordem.end(), 0);
      std::stable_sort(ordem.begin(), ordem.end(), [&](size_t a, size_t b) {
        for (size_t j = 0; j < k; ++j)
          if (dim[j][a] != dim[j][b]) return dim[j][a] < dim[j][b];
        return false;
      });
    }
  }
  Trie t;
  t.k = k;
  t.pos.resize(k);
  t.filho.resize(k);
  // The value `linhas` is no valid row and means that there is no previous row. The first
  // combination then differs from level 0 on and opens a node at each level.
  size_t anterior = linhas;  // previous row in `ordem`
  for (size_t i : ordem) {
    size_t difere = 0;  // first level at which this combination leaves the previous one
    if (anterior != linhas) {
      while (difere < k && dim[difere][i] == dim[difere][anterior]) ++difere;
    }
    if (difere == k) {  // same combination again: the later row replaces it
      t.linha_da_folha.back() = i;
    } else {
      // Levels above `difere` share the previous row's nodes, so only the rest get new ones. The
      // child start is noted before the loop reaches level j + 1 and adds the child, so the
      // present size of that level is the index of this node's first child. Turning the two around
      // would shift the ranges by one.
      for (size_t j = difere; j < k; ++j) {
        t.pos[j].push_back(dim[j][i]);
        if (j + 1 < k) t.filho[j].push_back(static_cast<std::uint32_t>(t.pos[j + 1].size()));
      }
      t.linha_da_folha.push_back(i);
    }
    anterior = i;
  }
  // Closes the ranges: the last node of a level has no successor to mark where its children end.
  for (size_t j = 0; j + 1 < k; ++j) t.filho[j].push_back(static_cast<std::uint32_t>(t.pos[j + 1].size()));
  const size_t n_folhas = t.linha_da_folha.size();

  // The leaves' values side by side, how many not-a-number values precede
  // each leaf, and each number's rank among all the numbers (ties in leaf
  // order): a neighbourhood's median is then found among small integers.
  std::vector<double> folhas(n_folhas);
  // The running count answers in one subtraction whether a stretch of leaves holds a NaN: it does
  // when the counts at its two ends differ. NaN leaves keep rank 0, which is not used, as any
  // neighbourhood containing one is skipped.
  std::vector<std::uint32_t> nans_antes(n_folhas + 1, 0), rank(n_folhas, 0);
  std::vector<double> por_rank;
  {
    std::vector<std::uint32_t> numeros;
    numeros.reserve(n_folhas);
    for (size_t f = 0; f < n_folhas; ++f) {
      folhas[f] = valores[t.linha_da_folha[f]];
      bool nan = std::isnan(folhas[f]);
      nans_antes[f + 1] = nans_antes[f] + nan;
      if (!nan) numeros.push_back(static_cast<std::uint32_t>(f));
    }
    // The tie-break on the leaf number gives equal values different ranks. `selecionar` and
    // `selecionar_par` rely on distinct numbers.
    std::sort(numeros.begin(), numeros.end(), [&](std::uint32_t a, std::uint32_t b) {
      return folhas[a] < folhas[b] || (!(folhas[b] < folhas[a]) && a < b);
    });
    por_rank.resize(numeros.size());
    for (size_t i = 0; i < numeros.size(); ++i) {
      rank[numeros[i]] = static_cast<std::uint32_t>(i);
      por_rank[i] = folhas[numeros[i]];
    }
  }
  // The number of bits in the highest rank: 100 numbers have ranks up to 99, which takes 7 bits.
  // With one number or none there is nothing to split by.
  const int bits = por_rank.size() > 1 ? std::bit_width(por_rank.size() - 1) : 0;
  const bool algum_nan = nans_antes[n_folhas] > 0;

  // Neighbourhoods level by level, depth first: the neighbours of a node are
  // the children, within 1 of its position, of its parent's neighbours. The
  // children of a node are visited in position order, and in each of the
  // parent's neighbours the children within 1 of that position form one run
  // that only moves forward, so the cost follows the neighbours that exist.
  // One level above the leaves, the leaves under all the neighbours of a node
  // are laid out by their last position: each of its leaves' neighbourhoods
  // is then one contiguous stretch of that layout, copied into buffers kept
  // from one leaf to the next.
  struct Nivel {
    std::vector<std::uint32_t> vizinhos;  // the current node's neighbours at this level
    std::vector<std::uint32_t> lo, hi;    // per neighbour of the parent: the run within 1
    std::vector<std::uint32_t> fim;       // per neighbour of the parent: the end of its children
  };
  // One record per level, all made before the walk. A deeper call reads its parent's `vizinhos` by
  // reference while it fills its own, so the records must not be shared between levels, nor this
  // vector resized during the walk.
  std::vector<Nivel> niveis(k);
  std::vector<double> vals, v_camada;
  std::vector<std::uint32_t> ranks, r_camada, nans_camada, inicio_pos, trabalho;
  auto filhos = [&](size_t j, std::uint32_t no, std::uint32_t& ini, std::uint32_t& fim) {
    // the children of node `no` of level j - 1 (j == 0: the roots)
    if (j == 0) {
      ini = 0;
      fim = static_cast<std::uint32_t>(t.pos[0].size());
    } else {
      ini = t.filho[j - 1][no];
      fim = t.filho[j - 1][no + 1];
    }
  };
  // Scores one leaf from its neighbourhood: the values in `vals`, their
  // ranks in `ranks` (reordered here).
  auto pontuar = [&](size_t folha, size_t n) {
    // A leaf is within one step of itself, so n is at least 1 and the division is defined. For n =
    // 9 the median is the rank at index 4; for n = 8 it is the mean of the values at indexes 3 and
    // 4.
    const size_t linha = t.linha_da_folha[folha];
    r.media[linha] = soma_exata(vals) / static_cast<double>(n);
    const size_t m = n / 2;
    if (n % 2 == 1) {
      r.nota[linha] = por_rank[selecionar(ranks.data(), n, m, bits)];
    } else {
      // The middle two: the largest value of the lower half and the next.
      auto [baixo, alto] = selecionar_par(ranks.data(), n, m, bits);
      r.nota[linha] = (por_rank[baixo] + por_rank[alto]) / 2;
    }
  };
  const std::int32_t* pos_folha = t.pos[k - 1].data();
  // The leaves [ini, fim), all children of one node whose neighbours (one
  // level up; the root alone when there is one parameter) are `pais`.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> corridas;  // the children of each of `pais`
  std::vector<std::pair<std::int32_t, std::uint32_t>> por_pos;
  auto pontuar_folhas = [&](std::uint32_t ini, std::uint32_t fim, const std::vector<std::uint32_t>& pais) {
    std::int64_t menor = std::numeric_limits<std::int64_t>::max(), maior = std::numeric_limits<std::int64_t>::min();
    size_t total = 0;
    corridas.clear();
    for (std::uint32_t q : pais) {
      std::uint32_t a, b;
      filhos(k - 1, q, a, b);
      if (a == b) continue;
      corridas.emplace_back(a, b);
      menor = std::min<std::int64_t>(menor, pos_folha[a]);  // children are in position order
      maior = std::max<std::int64_t>(maior, pos_folha[b - 1]);
      total += b - a;
    }
    // Laying out the neighbours by position pays off only when several leaves share the layout, so
    // one or two leaves scan the runs directly. Both roads lead to the same neighbourhoods.
    if (fim - ini < 3) {
      // Few leaves: each gathers its own neighbours, a short run from each
      // neighbouring parent.
      for (std::uint32_t folha = ini; folha < fim; ++folha) {
        // The position is widened to 64 bits so that p - 1 and p + 1 cannot overflow at the ends
        // of the 32-bit range.
        const std::int64_t p = pos_folha[folha];
        vals.clear();
        ranks.clear();
        bool tem_nan = false;
        // Each pair is copied, so moving `a` forward leaves `corridas` unchanged and the next leaf
        // starts again from the beginning of each run.
        for (auto [a, b] : corridas) {
          while (a < b && pos_folha[a] < p - 1) ++a;
          std::uint32_t c = a;
          while (c < b && pos_folha[c] <= p + 1) ++c;
          if (algum_nan && nans_antes[c] != nans_antes[a]) tem_nan = true;
          vals.insert(vals.end(), folhas.begin() + a, folhas.begin() + c);
          ranks.insert(ranks.end(), rank.begin() + a, rank.begin() + c);
        }
        if (tem_nan) continue;  // a NaN leaves both scores NaN
        pontuar(folha, ranks.size());
      }
      return;
    }
    // The layout by position: a count per position when the positions are
    // few, else a sort.
    v_camada.resize(total);
    r_camada.resize(total);
    // Counting needs one slot per position in the span, used or not. The limit ties that memory to
    // the number of entries: with 50 entries a span up to 264 is counted and a wider one is
    // sorted.
    const bool contar = static_cast<std::uint64_t>(maior - menor) <= 4 * total + 64;
    const std::int64_t base = menor;
    if (contar) {
      // Counts go one slot to the right, so that after the running sum slot x holds the index of
      // the first entry at position `menor` + x. Positions 2, 2, 3 give the counts 0, 2, 1 and the
      // sums 0, 2, 3: position 2 starts at 0, position 3 at 2, and the end is 3.
      inicio_pos.assign(static_cast<size_t>(maior - menor) + 2, 0);
      for (auto [a, b] : corridas)
        for (std::uint32_t c = a; c < b; ++c) ++inicio_pos[static_cast<size_t>(pos_folha[c] - base) + 1];
      for (size_t i = 1; i < inicio_pos.size(); ++i) inicio_pos[i] += inicio_pos[i - 1];
      // The write cursors are a copy because they advance as entries are placed, while `desde`
      // still needs the original starts.
      trabalho.assign(inicio_pos.begin(), inicio_pos.end());
      for (auto [a, b] : corridas) {
        for (std::uint32_t c = a; c < b; ++c) {
          std::uint32_t& w = trabalho[static_cast<size_t>(pos_folha[c] - base)];
          v_camada[w] = folhas[c];
          r_camada[w] = rank[c];
          ++w;
        }
      }
    } else {
      por_pos.clear();
      for (auto [a, b] : corridas)
        for (std::uint32_t c = a; c < b; ++c) por_pos.emplace_back(pos_folha[c], c);
      std::sort(por_pos.begin(), por_pos.end());
      for (size_t i = 0; i < total; ++i) {
        v_camada[i] = folhas[por_pos[i].second];
        r_camada[i] = rank[por_pos[i].second];
      }
    }
    if (algum_nan) {
      nans_camada.assign(total + 1, 0);
      for (size_t i = 0; i < total; ++i) nans_camada[i + 1] = nans_camada[i] + std::isnan(v_camada[i]);
    }
    // The stretch of positions [p - 1, p + 1] in the layout.
    auto desde = [&](std::int64_t x) -> size_t {  // first entry at position >= x
      // The two early answers also keep the index in range: p - 1 may lie below the first position
      // of the layout and p + 2 beyond the last.
      if (x <= menor) return 0;
      if (x > maior) return total;
      if (contar) return inicio_pos[static_cast<size_t>(x - base)];
      return static_cast<size_t>(
          std::lower_bound(por_pos.begin(), por_pos.end(), x,
                           [](const std::pair<std::int32_t, std::uint32_t>& e, std::int64_t v) { return e.first < v; }) -
          por_pos.begin());
    };
    for (std::uint32_t folha = ini; folha < fim; ++folha) {
      const std::int64_t p = pos_folha[folha];
      // The end is the first entry at p + 2 or later, so [a, b) covers the positions p - 1, p and
      // p + 1.
      const size_t a = desde(p - 1), b = desde(p + 2);
      if (algum_nan && nans_camada[b] != nans_camada[a]) continue;  // a NaN leaves both scores NaN
      const size_t n = b - a;
      vals.assign(v_camada.begin() + static_cast<std::ptrdiff_t>(a), v_camada.begin() + static_cast<std::ptrdiff_t>(b));
      ranks.assign(r_camada.begin() + static_cast<std::ptrdiff_t>(a), r_camada.begin() + static_cast<std::ptrdiff_t>(b));
      pontuar(folha, n);
    }
  };
  // The nodes [ini, fim) of level j (below the leaves' parents), all children
  // of one node whose neighbours (at level j - 1) are `pais`.
  std::function<void(size_t, std::uint32_t, std::uint32_t, const std::vector<std::uint32_t>&)> descer =
      [&](size_t j, std::uint32_t ini, std::uint32_t fim, const std::vector<std::uint32_t>& pais) {
        Nivel& nv = niveis[j];
        const std::int32_t* pos = t.pos[j].data();
        const size_t np = pais.size();
        nv.lo.resize(np);
        nv.hi.resize(np);
        nv.fim.resize(np);
        // Both ends of each run start at the parent's first child and afterwards only move
        // forward. That is valid because the nodes [ini, fim) are visited in rising position.
        for (size_t q = 0; q < np; ++q) {
          std::uint32_t a, b;
          filhos(j, pais[q], a, b);
          nv.lo[q] = nv.hi[q] = a;
          nv.fim[q] = b;
        }
        for (std::uint32_t no = ini; no < fim; ++no) {
          const std::int64_t p = pos[no];
          nv.vizinhos.clear();
          for (size_t q = 0; q < np; ++q) {
            const std::uint32_t fim_q = nv.fim[q];
            // The runs for positions p and p + 1 overlap, so the search resumes from the stored
            // ends. The upper end is lifted to `a` when the lower one has passed it, which happens
            // when a gap in the positions leaves an empty run.
            std::uint32_t a = nv.lo[q], b = std::max(nv.hi[q], a);
            while (a < fim_q && pos[a] < p - 1) ++a;
            if (b < a) b = a;
            while (b < fim_q && pos[b] <= p + 1) ++b;
            nv.lo[q] = a;
            nv.hi[q] = b;
            for (std::uint32_t c = a; c < b; ++c) nv.vizinhos.push_back(c);
          }
          std::uint32_t a, b;
          filhos(j + 1, no, a, b);
          // At j + 2 == k the children are leaves and get scored. This level exists only with two
          // or more parameters, which is why a single parameter goes directly to `pontuar_folhas`
          // at the end.
          if (j + 2 == k)
            pontuar_folhas(a, b, nv.vizinhos);
          else
            descer(j + 1, a, b, nv.vizinhos);
        }
      };
  // The roots have no parent node, and `filhos` ignores the node number for level 0. The single
  // entry only makes the loops over the parents run once.
  const std::vector<std::uint32_t> raiz = {0};
  if (k == 1)
    pontuar_folhas(0, static_cast<std::uint32_t>(n_folhas), raiz);
  else
    descer(0, 0, static_cast<std::uint32_t>(t.pos[0].size()), raiz);
  return r;
}

// Picks the row with the highest `nota`, then the highest `media`, then the highest criterion
// value, with NaN behind any number in each key. A full tie keeps the earlier row. The result is
// empty only when no row passes the trade minimum or there are no rows.
std::optional<size_t> escolher_linha(const NotasPlato& notas, const std::vector<double>& criterio,
                                     const std::vector<double>& trades, std::int64_t min_trades) {
  std::optional<size_t> escolhida;
  for (size_t i = 0; i < notas.nota.size(); ++i) {
    if (min_trades != 0) {
      // A row whose trade count is missing cannot show that it meets the minimum, so it is left
      // out like one below it.
      if (i >= trades.size() || std::isnan(trades[i]) || trades[i] < static_cast<double>(min_trades)) continue;
    }
    if (!escolhida) {
      escolhida = i;
      continue;
    }
    size_t e = *escolhida;
    const double a[3] = {notas.nota[i], notas.media[i], criterio[i]};
    const double b[3] = {notas.nota[e], notas.media[e], criterio[e]};
    for (int c = 0; c < 3; ++c) {
      if (igual(a[c], b[c])) continue;
      if (melhor(a[c], b[c])) escolhida = i;
      break;
    }
  }
  return escolhida;
}

// Compares with a tolerance of 1e-9, since the same step may come back from two reports with tiny
// rounding differences. A NaN on either side fails the comparison, so such a row does not match;
// with no parameter columns every row matches.
std::vector<size_t> mesma_combinacao(const std::vector<std::vector<double>>& colunas,
                                     const std::vector<double>& escolhidos, size_t linhas) {
  std::vector<size_t> r;
  for (size_t i = 0; i < linhas; ++i) {
    bool casa = true;
    for (size_t p = 0; p < colunas.size() && casa; ++p) casa = std::fabs(colunas[p][i] - escolhidos[p]) < 1e-09;
    if (casa) r.push_back(i);
  }
  return r;
}

namespace {

std::vector<double> numeros_da_coluna(const otimizacao::Coluna& c) {
  std::vector<double> v(c.valores.size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = otimizacao::numero(c, i);
  return v;
}

std::vector<std::string> textos_da_coluna(const otimizacao::Coluna& c) {
  std::vector<std::string> v;
  v.reserve(c.valores.size());
  // A cell of a text column that is not a string is represented by its JSON text, so each cell has
  // something to be ordered by.
  for (const auto& x : c.valores) v.push_back(x.is_string() ? x.get<std::string>() : escrever_json(x));
  return v;
}

}  // namespace

NotasPlato nota_plato(const otimizacao::Tabela& df, const std::vector<std::string>& params,
                      const std::string& coluna) {
  std::vector<std::vector<std::int32_t>> pos;
  for (const auto& p : params) {
    const auto& c = df.coluna(p);
    // Numeric columns are ordered by value and text columns by their characters, which decides
    // what counts as one step apart.
    pos.push_back(c.tipo != otimizacao::TipoColuna::texto ? posicoes_eixo(numeros_da_coluna(c))
                                                          : posicoes_eixo(textos_da_coluna(c)));
  }
  return nota_plato(pos, df.linhas(), otimizacao::numeros_de_criterio(df.coluna(coluna)));
}

std::optional<LinhaEscolhida> escolher_plato(const otimizacao::Tabela& df, const std::vector<std::string>& params,
                                             const std::string& criterio, std::int64_t min_trades) {
  const char* col = otimizacao::coluna_do_criterio(criterio);
  if (col == nullptr) throw ErroChave(criterio);
  NotasPlato notas = nota_plato(df, params, col);
  std::vector<double> trades;
  // The `trades` column is read only when a minimum applies, so a table without that column can
  // still be used with a minimum of 0.
  if (min_trades != 0) trades = otimizacao::numeros_de_criterio(df.coluna("trades"));
  auto i = escolher_linha(notas, otimizacao::numeros_de_criterio(df.coluna(col)), trades, min_trades);
  if (!i) return std::nullopt;
  LinhaEscolhida l;
  l.posicao = *i;
  l.rotulo = df.rotulos[*i];
  // Holds the whole table row under its column names, plus `_nota` and `_media`. `analisar` reads
  // the chosen parameters and the score back from it by name.
  l.valores = Json::object();
  for (const auto& c : df.colunas) l.valores[c.nome] = c.valores[*i];
  l.valores["_nota"] = notas.nota[*i];
  l.valores["_media"] = notas.media[*i];
  return l;
}

otimizacao::Tabela _mesma_combinacao(const otimizacao::Tabela& df, const std::vector<std::string>& params,
                                           const Json& escolha) {
  std::vector<std::vector<double>> cols;
  std::vector<double> alvo;
  for (const auto& p : params) {
    cols.push_back(numeros_da_coluna(df.coluna(p)));
    if (!escolha.is_object() || !escolha.contains(p)) throw ErroChave(p);
    alvo.push_back(_float(escolha[p]));
  }
  return df.selecionar(mesma_combinacao(cols, alvo, df.linhas()));
}

double rank_relativo(const otimizacao::Tabela& df, const std::string& coluna, double valor) {
  return rank_relativo(otimizacao::numeros_de_criterio(df.coluna(coluna)), valor);
}

// Changes `plano` in place and returns one confirmation test per window that got a choice. Nothing
// is written to disk here, so the caller has to save the plan if the choices are to last.
std::vector<TesteMT5> analisar(Plano& plano, const RelatorioDe& relatorio_de, const LerPasses& ler) {
  const TesteMT5 base = TesteMT5::de_dict(plano.base);
  Parametros fixos;
  for (const auto& [nome, valor] : base.parametros)
    if (!std::holds_alternative<Faixa>(valor)) fixos[nome] = valor;
  const char* col = otimizacao::coluna_do_criterio(plano.criterio);
  if (col == nullptr) throw ErroChave(plano.criterio);
  std::vector<TesteMT5> confirmacoes;
  for (auto& j : plano.janelas) {
    const std::string planilha_is = relatorio_de(j.is_id);
    const std::string planilha_oos = relatorio_de(j.oos_id);
    // Without an in-sample report there is nothing to choose from and the window is passed over. A
    // missing out-of-sample report does not stop it: the choice and the confirmation test are
    // still made, only the out-of-sample profit and rank are not filled in.
    if (planilha_is.empty()) continue;
    otimizacao::Passes is = ler(planilha_is);
    auto linha = escolher_plato(is.tabela, plano.params, plano.criterio, plano.min_trades(j.is_inicio, j.is_fim));
    if (!linha) continue;
    Json escolha = Json::object();
    // `_num` stores 10.0 as the integer 10, so the confirmation test gets whole steps as integers
    // whichever way the report gave them.
    for (const auto& p : plano.params) escolha[p] = _num(linha->valores.at(p));
    j.escolha = escolha;
    j.nota_is = linha->valores["_nota"].get<double>();
    j.lucro_is = otimizacao::numero_de_criterio(is.tabela.coluna("lucro"), linha->posicao);
    if (!planilha_oos.empty()) {
      otimizacao::Passes oos = ler(planilha_oos);
      otimizacao::Tabela iguais = _mesma_combinacao(oos.tabela, plano.params, j.escolha);
      if (iguais.linhas() > 0) {
        // The first matching row supplies both the profit and the value to be ranked. A
        // combination absent from the out-of-sample table leaves both fields as they were.
        j.lucro_oos_otim = otimizacao::numero_de_criterio(iguais.coluna("lucro"), 0);
        j.rank_oos = rank_relativo(oos.tabela, col, otimizacao::numero_de_criterio(iguais.coluna(col), 0));
      }
    }
    CamposTeste c = base;
    c.inicio = j.oos_inicio;
    c.fim = j.oos_fim;
    // The confirmation is a single run, not an optimization, over the out-of-sample dates. The
    // parameters are emptied first so that no range of the base is left, then refilled with the
    // base's fixed values and the window's choice.
    c.otimizacao = 0;
    c.parametros.clear();
    for (const auto& [nome, valor] : fixos) c.parametros[nome] = valor;
    for (auto it = escolha.begin(); it != escolha.end(); ++it) c.parametros[it.key()] = *it;
    c.rotulo = rotulo_base(base) + "_wf" + dois_digitos(j.n) + "_oos_escolha";
    TesteMT5 t(std::move(c));
    // This id is the link that `resumo` uses to find the confirmation's trades. It is read before
    // the test is moved away.
    j.confirmacao_id = t.id();
    confirmacoes.push_back(std::move(t));
  }
  return confirmacoes;
}

// ---------------------------------------------------------------------------
// Rank, PBO, numbers

double rank_relativo(const std::vector<double>& coluna, double valor) {
  const size_t n = coluna.size();
  // A single combination has nothing to be compared with and gets the middle rank, which `pbo`
  // does not count as below the middle.
  if (n <= 1) return 0.5;
  // A missing value (the tester's empty cell) ranks after every number, as
  // the choice of passes puts it: below each number and level with the other
  // missing ones, so every rank stays within 0..1.
  const bool falta = std::isnan(valor);
  double abaixo = 0, iguais = 0;
  for (double v : coluna) {
    if (std::isnan(v)) {
      if (falta) iguais += 1;
      else abaixo += 1;
    } else if (!falta) {
      if (v < valor) abaixo += 1;
      else if (v == valor) iguais += 1;
    }
  }
  // The value must come from the column itself: it is then one of `iguais`, hence the - 1, and its
  // ties count half. For 10, 20, 20, 40 the value 20 gives (1 + 0.5) / 3 = 0.5 and 40 gives 3 / 3
  // = 1.
  return (abaixo + (iguais - 1) / 2) / static_cast<double>(n - 1);
}

// The share of windows whose in-sample choice landed in the lower half out of sample. Ranks 0.2,
// 0.5, 0.9 and NaN give 1/3: NaN is not counted at all, and exactly 0.5 is not below. With no
// usable rank the answer is NaN rather than 0, which would read as a perfect score.
double pbo(const std::vector<double>& ranks) {
  double contados = 0, abaixo = 0;
  for (double r : ranks) {
    if (std::isnan(r)) continue;
    contados += 1;
    if (r < 0.5) abaixo += 1;
  }
  return contados == 0 ? NaN : abaixo / contados;
}

double _float(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    auto x = ler_float(v.get<std::string>());
    if (!x) throw ErroValor("valor nao numerico: " + v.get<std::string>());
    return *x;
  }
  throw ErroTipo("valor nao numerico: " + escrever_json(v));
}

Json _num(const Json& v) {
  if (v.is_number_integer()) return v;
  double x = _float(v);
  if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 9.2e18) return static_cast<std::int64_t>(x);
  return x;
}

double _anos(const std::string& ini, const std::string& fim) {
  double dias = static_cast<double>(numero_do_dia(_d(fim)) - numero_do_dia(_d(ini)));
  // The floor keeps a window with equal dates from dividing a profit by zero in `resumo`. An
  // ordinary window, 2021.01.01 to 2021.07.01, is 181 / 365.25, about 0.496 years.
  return std::max(dias / 365.25, 1e-9);
}

// ---------------------------------------------------------------------------
// Summary and report

namespace {

// Needs a list with at least one value; `resumo` tests both of its lists before calling.
double media_de(const std::vector<double>& v) { return soma_exata(v) / static_cast<double>(v.size()); }

// The pointers refer to elements of `plano.janelas`, so they hold only while the plan lives and
// that vector is not changed.
std::vector<const Janela*> com_escolha(const Plano& plano) {
  std::vector<const Janela*> r;
  for (const auto& j : plano.janelas)
    if (j.escolha.is_object() && !j.escolha.empty()) r.push_back(&j);
  return r;
}

// Ret/DD and PF in the curve line: shortest round-trip text, "inf" for infinity.
std::string numero_curto(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return texto_float(x);
}

std::string valor_texto(const Json& v) {
  if (auto i = inteiro_json(v)) return i->texto();
  if (v.is_number_float()) return numero_curto(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return escrever_json(v);
}

std::string porcento(double x) { return fixo(x * 100, 0) + "%"; }

// A missing or non-numeric figure gives NaN, so `texto` can leave its line out. The integer
// counterpart below gives 0, which is printed as a count.
double real_de(const Json& r, const char* chave) {
  if (!r.is_object() || !r.contains(chave) || !r[chave].is_number()) return NaN;
  return r[chave].get<double>();
}

std::int64_t inteiro_de(const Json& r, const char* chave) {
  if (!r.is_object() || !r.contains(chave) || !r[chave].is_number()) return 0;
  return static_cast<std::int64_t>(r[chave].get<double>());
}

}  // namespace

// Works in two stages. The window figures come from the optimization tables alone; the `oos_`
// figures are added only when trades of the confirmation tests are given, so a caller has to
// expect those keys to be absent.
Json resumo(const Plano& plano, const TradesFora* trades_oos) {
  const auto escolhidas = com_escolha(plano);
  Json r = Json::object();
  r["janelas"] = static_cast<std::int64_t>(plano.janelas.size());
  r["janelas_com_escolha"] = static_cast<std::int64_t>(escolhidas.size());
  std::vector<double> ranks, ano_is, ano_oos;
  std::int64_t positivas = 0;
  for (const Janela* j : escolhidas) {
    ranks.push_back(j->rank_oos);
    // Profits are put on a yearly basis because the in-sample and out-of-sample periods differ in
    // length and could not be compared otherwise.
    ano_is.push_back(j->lucro_is / _anos(j->is_inicio, j->is_fim));
    if (!std::isnan(j->lucro_oos_otim)) ano_oos.push_back(j->lucro_oos_otim / _anos(j->oos_inicio, j->oos_fim));
    // A window whose out-of-sample profit is NaN fails this comparison and is not positive, yet it
    // still counts in `janelas_com_escolha`, the total it is later divided by.
    if (j->lucro_oos_otim > 0) ++positivas;
  }
  r["pbo"] = pbo(ranks);
  if (!ano_is.empty() && !ano_oos.empty()) {
    double m_is = media_de(ano_is);
    // The ratio is stored only for a positive in-sample mean, as dividing by a negative one would
    // turn a loss into a seemingly good figure. Yearly means of 1000 in sample and 600 out of
    // sample give 0.6. When the key is absent, `veredito` grades the rule "sem_dado".
    if (m_is > 0) r["wfe"] = media_de(ano_oos) / m_is;
  }
  r["janelas_oos_positivas"] = positivas;
  if (trades_oos == nullptr || trades_oos->empty()) return r;

  std::vector<Trade> todos;
  bool alguma = false;
  for (const Janela* j : escolhidas) {
    for (const auto& [id, lista] : *trades_oos) {
      // Lists under an id that is not the confirmation of a window with a choice are left out of
      // the curve.
      if (id != j->confirmacao_id) continue;
      alguma = true;
      todos.insert(todos.end(), lista.begin(), lista.end());
      break;
    }
  }
  // Lists that match no window mean the wrong trades were passed, which is an error. Matching
  // lists that hold no trades are a valid result and simply add no `oos_` figures.
  if (!alguma) throw ErroValor("nenhuma lista de trades pertence as confirmacoes das janelas com escolha");
  if (todos.empty()) return r;
  // The drawdown depends on the order of the results, so the trades are merged by exit time. The
  // stable sort keeps equal times in window order, which makes the outcome repeatable.
  std::stable_sort(todos.begin(), todos.end(), [](const Trade& a, const Trade& b) { return a.saida < b.saida; });
  // The peak starts at 0, so a loss on the very first trade already counts as drawdown. Results of
  // 100, -30, -50 and 200 give the curve 100, 70, 20, 220: drawdown 80, profit 220, Ret/DD 2.75,
  // and PF 300 / 80 = 3.75.
  double curva = 0, pico = 0, dd = 0;
  std::vector<double> resultados, ganhos, perdas;
  for (const auto& t : todos) {
    curva += t.resultado;
    pico = std::max(pico, curva);
    dd = std::max(dd, pico - curva);
    resultados.push_back(t.resultado);
    // Losses are stored as positive amounts so that PF is a plain quotient. A result of exactly 0
    // enters neither list but still counts as a trade.
    if (t.resultado > 0) ganhos.push_back(t.resultado);
    if (t.resultado < 0) perdas.push_back(-t.resultado);
  }
  double lucro = soma_exata(resultados), g = soma_exata(ganhos), p = soma_exata(perdas);
  r["oos_trades"] = static_cast<std::int64_t>(todos.size());
  r["oos_lucro"] = arredondar(lucro, 2);
  r["oos_dd"] = arredondar(dd, 2);
  r["oos_ret_dd"] = dd != 0 ? arredondar(lucro / dd, 2) : INF;
  r["oos_pf"] = p != 0 ? arredondar(g / p, 3) : INF;
  return r;
}

std::string texto(const Plano& plano, const Json& r) {
  std::vector<std::string> linhas;
  linhas.push_back("Walk-forward '" + plano.bateria + "' (" + plano.tipo + ", otimiza " +
                   std::to_string(plano.is_meses) + " meses, testa os " + std::to_string(plano.oos_meses) +
                   " seguintes; escolha por plato de " + plano.criterio + ")");
  for (const auto& j : plano.janelas) {
    std::vector<std::string> partes;
    // A window not yet analysed, or without an eligible row, has no parts here and gets the "sem
    // escolha" wording instead.
    if (j.escolha.is_object())
      for (auto it = j.escolha.begin(); it != j.escolha.end(); ++it) partes.push_back(it.key() + "=" + valor_texto(*it));
    std::string escolha = juntar(partes, ", ");
    if (escolha.empty()) escolha = "sem escolha (poucos trades ou nao rodou)";
    std::string rank = std::isnan(j.rank_oos) ? ""
                                              : " | no OOS ficou melhor que " + porcento(j.rank_oos) + " das combinacoes";
    std::string oos = std::isnan(j.lucro_oos_otim) ? "" : ", OOS " + fixo(j.lucro_oos_otim, 2);
    char n[32];
    std::snprintf(n, sizeof n, "%2lld", static_cast<long long>(j.n));
    linhas.push_back(std::string("  ") + n + ": otimiza " + j.is_inicio + "-" + j.is_fim + ", testa " + j.oos_inicio +
                     "-" + j.oos_fim + ": " + escolha + " (IS " + fixo(j.lucro_is, 2) + oos + ")" + rank);
  }
  double p = real_de(r, "pbo");
  if (!std::isnan(p)) {
    // The bounds 0.25 and 0.5 are written out in this line. `veredito` grades the same figure with
    // PBO_OK and PBO_FALHA, so a change to those constants does not alter this wording.
    const char* palavra = p <= 0.25 ? "bom" : p < 0.5 ? "atencao" : "RUIM (a otimizacao nao escolhe melhor que o acaso)";
    linhas.push_back("PBO (chance de overfitting): " + porcento(p) + " -> " + palavra);
  }
  if (r.is_object() && r.contains("wfe"))
    linhas.push_back("WFE (lucro/ano fora da amostra / dentro): " + porcento(real_de(r, "wfe")) +
                     " (acima de ~50% costuma ser considerado bom)");
  linhas.push_back("Janelas com lucro fora da amostra: " + std::to_string(inteiro_de(r, "janelas_oos_positivas")) +
                   " de " + std::to_string(inteiro_de(r, "janelas_com_escolha")));
  // `resumo` sets the `oos_` keys together, so the presence of one is enough to print the whole
  // line.
  if (r.is_object() && r.contains("oos_trades"))
    linhas.push_back("Curva so com os periodos fora da amostra: lucro " + fixo(real_de(r, "oos_lucro"), 2) + ", DD " +
                     fixo(real_de(r, "oos_dd"), 2) + ", Ret/DD " + numero_curto(real_de(r, "oos_ret_dd")) + ", PF " +
                     numero_curto(real_de(r, "oos_pf")) + ", " + std::to_string(inteiro_de(r, "oos_trades")) +
                     " trades");
  return juntar(linhas, "\n");
}

// ---------------------------------------------------------------------------
// Stability and verdict

Json estabilidade(const Plano& plano) {
  // Describes how far each chosen parameter wanders from window to window. Choices of 10, 20, 10
  // in a range from 0 to 50 give `menor` 10, `maior` 20, `distintos` 2, `trocas` 2 and `uso_faixa`
  // 10 / 50 = 0.2. The local `base` must outlive the loop, as `faixa` points into it.
  TesteMT5 base = TesteMT5::de_dict(plano.base);
  const auto escolhidas = com_escolha(plano);
  Json lista = Json::array();
  for (const auto& nome : plano.params) {
    std::vector<double> vals;
    for (const Janela* j : escolhidas)
      if (j->escolha.contains(nome)) vals.push_back(_float(j->escolha[nome]));
    if (vals.empty()) continue;
    const Faixa* faixa = nullptr;
    auto it = base.parametros.find(nome);
    if (it != base.parametros.end()) faixa = std::get_if<Faixa>(&it->second);
    // The absolute value allows a range written from high to low. A width of 0 leads to a null
    // `uso_faixa` instead of a division by zero.
    double largura = faixa ? std::fabs(_float(faixa->fim) - _float(faixa->inicio)) : 0.0;
    std::int64_t trocas = 0;
    for (size_t i = 1; i < vals.size(); ++i)
      if (vals[i] != vals[i - 1]) ++trocas;
    // A sorted copy is used because `vals` has to keep its window order for the list of values in
    // the output.
    std::vector<double> distintos(vals);
    std::sort(distintos.begin(), distintos.end());
    distintos.erase(std::unique(distintos.begin(), distintos.end()), distintos.end());
    double menor = *std::min_element(vals.begin(), vals.end());
    double maior = *std::max_element(vals.begin(), vals.end());
    Json e = Json::object();
    e["param"] = nome;
    e["valores"] = Json::array();
    for (double v : vals) e["valores"].push_back(_num(v));
    e["menor"] = _num(menor);
    e["maior"] = _num(maior);
    e["distintos"] = static_cast<std::int64_t>(distintos.size());
    e["trocas"] = trocas;
    e["faixa"] = faixa ? Json::array({_num(faixa->inicio), _num(faixa->fim)}) : Json(nullptr);
    e["uso_faixa"] = largura > 0 ? Json(arredondar((maior - menor) / largura, 4)) : Json(nullptr);
    lista.push_back(std::move(e));
  }
  return lista;
}

// The `ok` bound belongs to "ok" in both directions, but the `falha` bound does not behave alike.
// With bounds 0.5 and 0.3 and higher being better, 0.3 is still "atencao" and 0.29 is "falha".
// With bounds 0.25 and 0.5 and lower being better, 0.5 itself is already "falha". Null and NaN
// give "sem_dado", while any other non-number raises an error.
std::string _status(const Json& valor, double ok, double falha, bool maior_melhor) {
  if (valor.is_null()) return "sem_dado";
  if (!valor.is_number()) throw ErroTipo("valor da regra nao e um numero: " + escrever_json(valor));
  if (valor.is_number_float() && std::isnan(valor.get<double>())) return "sem_dado";
  double v = valor.get<double>();
  if (maior_melhor) {
    if (v >= ok) return "ok";
    return v < falha ? "falha" : "atencao";
  }
  if (v <= ok) return "ok";
  return v >= falha ? "falha" : "atencao";
}

namespace {

Json item(const char* regra, Json valor, std::string status) {
  Json o = Json::object();
  o["regra"] = regra;
  o["valor"] = std::move(valor);
  o["status"] = std::move(status);
  return o;
}

const Json& exigir(const Json& o, const char* chave) {
  // A figure that has to be there is asked for by name, so its absence raises ErroChave and is not
  // graded as missing data.
  if (!o.contains(chave)) throw ErroChave(chave);
  return o[chave];
}

}  // namespace

// Grades five rules and derives one level from them. `r` has the keys that `resumo` writes; `oos`
// uses the bare names `trades`, `ret_dd`, `pf` and `lucro`, not the `oos_` names.
Json veredito(const Json& r, const Json& oos, bool completo) {
  auto pegar = [&](const char* chave) { return r.is_object() && r.contains(chave) ? r[chave] : Json(nullptr); };
  Json itens = Json::array();
  Json wfe = pegar("wfe");
  itens.push_back(item("wfe", wfe, _status(wfe, WFE_OK, WFE_FALHA)));
  Json p = pegar("pbo");
  itens.push_back(item("pbo", p, _status(p, PBO_OK, PBO_FALHA, false)));

  Json n_j = pegar("janelas_com_escolha");
  double n = n_j.is_null() ? 0.0 : _float(n_j);
  Json pos_j = pegar("janelas_oos_positivas");
  double positivas = pos_j.is_null() ? 0.0 : _float(pos_j);
  if (n != 0) {
    double v = positivas / n;
    // This rule has no middle grade: the share of profitable windows either reaches JANELAS_OK or
    // fails.
    itens.push_back(item("janelas", v, v >= JANELAS_OK ? "ok" : "falha"));
  } else {
    itens.push_back(item("janelas", nullptr, "sem_dado"));
  }

  std::optional<double> lucro_fora;
  // Zero trades count as no data, so the two curve rules become "sem_dado" and the other figures
  // are not asked for.
  bool com_trades = oos.is_object() && oos.contains("trades") && !oos["trades"].is_null() && _float(oos["trades"]) != 0;
  if (com_trades) {
    double rd = _float(exigir(oos, "ret_dd"));
    double pf = _float(exigir(oos, "pf"));
    double lucro = _float(exigir(oos, "lucro"));
    lucro_fora = lucro;
    // The profit is tested before the ratio, so a curve that does not earn fails this rule
    // whatever value `ret_dd` carries.
    std::string st_rd = lucro <= 0                   ? "falha"
                        : rd < OOS_RET_DD_FALHA      ? "falha"
                        : rd >= OOS_RET_DD_OK        ? "ok"
                                                     : "atencao";
    // A PF of 1 means that gains and losses cancel out. From there up to OOS_PF_OK the rule warns,
    // and below 1 it fails.
    std::string st_pf = pf >= OOS_PF_OK ? "ok" : pf >= 1 ? "atencao" : "falha";
    itens.push_back(item("oos_ret_dd", rd, st_rd));
    itens.push_back(item("oos_pf", pf, st_pf));
  } else {
    itens.push_back(item("oos_ret_dd", nullptr, "sem_dado"));
    itens.push_back(item("oos_pf", nullptr, "sem_dado"));
  }

  int falhas = 0, atencoes = 0, sem_dado = 0;
  for (const auto& i : itens) {
    const std::string s = i["status"].get<std::string>();
    if (s == "falha") ++falhas;
    else if (s == "atencao") ++atencoes;
    else if (s == "sem_dado") ++sem_dado;
  }
  std::string nivel;
  // The order of these tests matters. Having no data at all wins over being incomplete, and an
  // incomplete study stays "parcial" however good or bad its figures are. One failed rule only
  // lowers the level to "atencao", unless the out-of-sample profit is zero or negative, which
  // alone gives "nao_passou". "passou" requires all five rules to be "ok".
  if (sem_dado == static_cast<int>(itens.size())) nivel = "sem_dado";
  else if (!completo) nivel = "parcial";
  else if (falhas >= 2 || (lucro_fora && *lucro_fora <= 0)) nivel = "nao_passou";
  else if (falhas == 1 || atencoes > 0 || sem_dado > 0) nivel = "atencao";
  else nivel = "passou";
  Json v = Json::object();
  v["nivel"] = nivel;
  v["itens"] = std::move(itens);
  return v;
}

}  // namespace quorvex::walkforward
