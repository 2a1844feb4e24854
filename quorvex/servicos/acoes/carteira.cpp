// Portfolio of tests: the trades of several tests joined at lots scaled to a
// drawdown, with their joint figures, daily curves and correlations.
#include "quorvex/servicos/acoes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

#include "quorvex/nucleo/datahora.hpp"
#include "quorvex/servicos/acoes/interno.hpp"

namespace quorvex::acoes {

// The lot grows in proportion to the drawdown allowed. A drawdown of 500 at lot 0.1, with a limit
// of 1000 and a step of 0.01, gives 0.1 * 1000 / 500 / 0.01 = 20 steps, so lot 0.2. A drawdown of
// zero or below returns the lot unchanged, which also keeps the division defined.
double lote_sugerido(double dd_no_lote, double lote, double dd_max, double passo) {
  if (dd_no_lote <= 0) return lote;
  // Rounds down so the limit is respected; the small addition keeps a quotient such as
  // 19.9999999999 from losing a whole step.
  const double n = std::floor(lote * dd_max / dd_no_lote / passo + 0.000000001);
  // At least one step is returned, even when that single step already exceeds the limit.
  return arredondar(std::max(n, 1.0) * passo, 8);
}

namespace interno {

// The stable sort keeps trades with the same exit in their incoming order, so figures that depend
// on the sequence are repeatable.
std::vector<Trade> por_saida(std::vector<Trade> tr) {
  std::stable_sort(tr.begin(), tr.end(), [](const Trade& a, const Trade& b) { return a.saida < b.saida; });
  return tr;
}

}  // namespace interno

namespace {

std::string data_iso(std::int64_t dia) {
  const Data d = data_de_dias(dia);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.ano, d.mes, d.dia);
  return buf;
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
  // Floating-point error can push the quotient slightly past 1 or -1.
  return std::clamp(sxy / d, -1.0, 1.0);
}

}  // namespace

// Builds the running total by exit day, then thins it to at most `pontos` + 1 points. With 450
// days and 200 points the step is (450 + 199) / 200 = 3: days 0, 3, ... 447 give 150 points, and
// day 449 is added as the last.
Json _curva_diaria(const std::vector<Trade>& tr, std::int64_t pontos) {
  Json r = Json::array();
  if (tr.empty()) return r;
  // The map's ascending keys put the days in date order, which the running total relies on.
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
  // The curve must end on the final total even when the step jumps over the last day.
  if (ultimo != n - 1) ponto(n - 1);
  return r;
}

Json carteira(const TradesPorTeste& trades_por_teste, const std::string& metodo, double dd_max, double passo) {
  const bool risco = metodo == "risco";
  if (!risco && metodo != "atual") throw ErroDeAcao("metodo invalido");
  // Checked only for "risco", because "atual" uses neither value.
  if (risco && !(std::isfinite(dd_max) && dd_max > 0 && std::isfinite(passo) && passo > 0))
    throw ErroDeAcao("DD maximo e passo do lote precisam ser maiores que zero");
  if (trades_por_teste.empty()) throw ErroDeAcao("escolha pelo menos um teste");

  Json robos = Json::array();
  std::vector<std::pair<std::string, std::vector<Trade>>> escalados;
  std::vector<double> dds;
  for (const auto& [nome, tr] : trades_por_teste) {
    if (tr.empty()) throw ErroDeAcao(nome + ": sem trades");
    // The first trade in the order received, before sorting by exit, sets the lot that stands for
    // the whole test.
    const double lote_teste = tr.front().volume;
    // A lot of 0 leaves the lot ratio undefined: every figure would be
    // not-a-number, which no answer can carry.
    if (lote_teste == 0) throw ErroDeAcao(nome + ": o primeiro trade tem lote 0");
    std::vector<Trade> ordem = por_saida(tr);
    const std::vector<double> res = resultados(ordem);
    const double dd = _dd(res);
    const double lucro = soma_exata(res);
    const double lote = risco ? lote_sugerido(dd, lote_teste, dd_max, passo) : lote_teste;
    const double k = lote / lote_teste;
    // Scaling comes after `dd` and `lucro` were taken at the tested lot, which is why the scaled
    // figures below multiply them by `k`.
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
    // Possible because of the one-step minimum: a drawdown of 500 at lot 0.01, with a limit of 100
    // and a step of 0.01, still gets lot 0.01 and stays at 500.
    linha["acima_do_limite"] = risco && dd * k > dd_max + 0.000000001;
    // Takes the rounded figure back, so `soma_dd` adds up the values shown per test.
    dds.push_back(linha["dd"].get<double>());
    robos.push_back(std::move(linha));
    escalados.emplace_back(nome, std::move(ordem));
  }

  // The merged time line of every scaled trade.
  std::vector<Trade> juntos;
  for (const auto& [nome, tr] : escalados) juntos.insert(juntos.end(), tr.begin(), tr.end());
  // Joining leaves the trades in blocks by test; the joint drawdown needs them interleaved by
  // exit.
  juntos = por_saida(std::move(juntos));
  const std::vector<double> res = resultados(juntos);
  std::vector<double> ganhos, perdas;
  for (double x : res) {
    if (x > 0) ganhos.push_back(x);
    if (x < 0) perdas.push_back(-x);
  }
  const double dd = _dd(res), lucro = soma_exata(res), ganho = soma_exata(ganhos), perda = soma_exata(perdas);

  // Daily results per test (columns in ascending name order), 0 on days a
  // test closed nothing, and the correlation of every pair of columns.
  std::map<std::string, std::map<std::int64_t, std::vector<double>>> diario;
  // The union of all exit days gives every column the same length, which `correlacao` needs
  // because it indexes both by the size of the first.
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
      // A pair without a defined correlation is left out; a not-a-number would also break the
      // ordering of the sort below.
      if (std::isnan(c)) continue;
      pares.push_back(Json{{"a", nomes[a]}, {"b", nomes[b]}, {"c", arredondar(c, 2)}});
    }
  std::stable_sort(pares.begin(), pares.end(),
                   [](const Json& x, const Json& y) { return x["c"].get<double>() > y["c"].get<double>(); });

  // Years: whole days from the first entry to the last exit, at least one.
  DataHora primeira = juntos.front().entrada, ultima = juntos.front().saida;
  // The trades are ordered by exit, so the earliest entry can be anywhere and takes a full scan.
  // The list has at least one trade, since empty tests were refused above.
  for (const Trade& t : juntos) {
    primeira = std::min(primeira, t.entrada);
    ultima = std::max(ultima, t.saida);
  }
  const std::int64_t segundos = ultima.segundos - primeira.segundos;
  // Integer division cuts toward zero, so the negative branch rounds down explicitly: -1 second
  // becomes -1 day.
  const std::int64_t dias_inteiros = segundos >= 0 ? segundos / 86400 : -((-segundos + 86399) / 86400);
  // The one-day floor keeps the yearly ratio from dividing by zero when everything closes within a
  // day.
  const double anos = std::max(static_cast<double>(dias_inteiros) / 365.25, 1 / 365.25);

  Json total = Json::object();
  total["lucro"] = arredondar(lucro, 2);
  total["dd"] = arredondar(dd, 2);
  total["ret_dd"] = razao(lucro, dd);
  // Profit 3000 over drawdown 1000 in 2 years gives 1.5.
  total["ret_dd_ano"] = dd == 0 ? Json() : Json(arredondar(lucro / dd / anos, 2));
  total["pf"] = perda == 0 ? Json() : Json(arredondar(ganho / perda, 2));
  total["trades"] = static_cast<std::int64_t>(juntos.size());
  total["soma_dd"] = arredondar(soma_exata(dds), 2);

  Json curvas = Json::object();
  // Drawn from the scaled trades, so these curves are on the same lots as the joint one.
  for (const auto& [nome, tr] : escalados) curvas[nome] = _curva_diaria(tr, 200);
  Json r = Json::object();
  r["robos"] = std::move(robos);
  r["carteira"] = std::move(total);
  r["correlacao"] = pares;
  r["curva"] = _curva_diaria(juntos, 400);
  r["curvas"] = std::move(curvas);
  return r;
}

}  // namespace quorvex::acoes
