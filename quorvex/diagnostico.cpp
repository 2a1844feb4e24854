/*
 * Supplies the pieces around a measurement of how many MT5 terminals can run at once: which counts
 * to try, which short tests to load them with, how to judge the measured steps and how to keep the
 * result. A base test is shortened by teste_curto and multiplied by _variantes, while recomendar
 * reduces the measured steps to one count. A Resultado goes to disk through para_json, texto_json
 * and salvar, and recomendado later takes back just its date and count, answering none when the
 * record is unusable or too old. The terminals themselves are not started here.
 */
#include "quorvex/diagnostico.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "quorvex/erros.hpp"
#include "quorvex/numeros.hpp"
#include "quorvex/plataforma.hpp"
#include "quorvex/regex.hpp"
#include "quorvex/texto.hpp"

namespace quorvex::diagnostico {

namespace fs = std::filesystem;
namespace ch = std::chrono;

namespace {

/// A calendar day "AAAA.MM.DD" as a day count; ErroValor when it is not a
/// real day.
ch::sys_days ler_dia(const std::string& texto) {
  static const Regex formato(R"(\A([0-9]{4})\.([0-9]{2})\.([0-9]{2})\z)");
  auto m = formato.procurar(texto);
  if (m) {
    ch::year_month_day d{ch::year{std::stoi(m->grupo(1))}, ch::month{static_cast<unsigned>(std::stoi(m->grupo(2)))},
                         ch::day{static_cast<unsigned>(std::stoi(m->grupo(3)))}};
    // The pattern checks digits only, so the calendar check is needed: without it the conversion
    // to sys_days would turn 2023.02.30 into 2 March.
    if (d.ok()) return ch::sys_days{d};
  }
  throw ErroValor("data invalida (use AAAA.MM.DD com um dia que exista): " + texto);
}

std::string escrever_dia(ch::sys_days dia) {
  ch::year_month_day d{dia};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d.%02u.%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

/// Seconds of a local date and time counted as if it were UTC: the naive
/// difference of two such values is what a wall calendar shows between them,
/// whatever the clock changes in between.
double segundos_ingenuos(int ano, int mes, int dia, int hora, int minuto, double segundo) {
  ch::sys_days d{ch::year_month_day{ch::year{ano}, ch::month{static_cast<unsigned>(mes)},
                                    ch::day{static_cast<unsigned>(dia)}}};
  return static_cast<double>(d.time_since_epoch().count()) * 86400.0 + hora * 3600.0 + minuto * 60.0 + segundo;
}

/// "data" read back with the format "%Y-%m-%d %H:%M" (one or two digits for
/// the month, day, hour and minute, any blanks between date and time), as
/// naive seconds; none when it does not match or names no real moment.
std::optional<double> ler_data(const std::string& texto) {
  static const Regex formato(R"(\A([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})\s+([0-9]{1,2}):([0-9]{1,2})\z)");
  auto m = formato.procurar(texto);
  if (!m) return std::nullopt;
  int ano = std::stoi(m->grupo(1)), mes = std::stoi(m->grupo(2)), dia = std::stoi(m->grupo(3));
  int hora = std::stoi(m->grupo(4)), minuto = std::stoi(m->grupo(5));
  // Year 0, hour 24 and minute 60 fit the pattern, and the chrono check below would not refuse
  // them: it accepts year 0 and never sees the time.
  if (ano < 1 || hora > 23 || minuto > 59) return std::nullopt;
  ch::year_month_day d{ch::year{ano}, ch::month{static_cast<unsigned>(mes)}, ch::day{static_cast<unsigned>(dia)}};
  if (!d.ok()) return std::nullopt;
  return segundos_ingenuos(ano, mes, dia, hora, minuto, 0);
}

/// "recomendado" as a positive count, or none.
std::optional<int> contagem(const Json& v) {
  // The field may be an integer, a real number or a text, and each form is brought to a double for
  // one shared range check. Reals lose their fraction first, so 6.9 counts as 6 and 0.9 becomes 0,
  // which gives none.
  double x;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
      return u == 0 ? std::nullopt : std::optional<int>(static_cast<int>(u));
    }
    x = static_cast<double>(v.get<std::int64_t>());
  } else if (v.is_number_float()) {
    x = std::trunc(v.get<double>());
  } else if (v.is_string()) {
    auto n = ler_inteiro(v.get_ref<const std::string&>());
    if (!n) return std::nullopt;
    x = static_cast<double>(*n);
  } else {
    return std::nullopt;
  }
  // The range must be checked before the cast, because converting a double that does not fit an
  // int is undefined behaviour.
  if (!std::isfinite(x) || x < 1 || x > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(x);
}

// A record without a numeric duration counts as 0 seconds, so teste_tipico sorts it among the
// shortest instead of failing.
double segundos_da_linha(const Json& linha) {
  auto it = linha.find("segundos");
  if (it == linha.end() || !it->is_number()) return 0.0;
  return como_double(*it);
}

}  // namespace

// Tries 1, 2 and 4, then even counts from 6, and finally the maximum itself even when odd: 7 gives
// 1, 2, 4, 6, 7. The set keeps the steps ascending and drops the maximum when it is already there.
std::vector<int> passos_padrao(int maximo) {
  std::set<int> passos;
  for (int n : {1, 2, 4})
    if (n <= maximo) passos.insert(n);
  for (int n = 6; n <= maximo; n += 2) passos.insert(n);
  passos.insert(maximo);
  return {passos.begin(), passos.end()};
}

TesteMT5 teste_curto(const TesteMT5& base, int dias) {
  ch::sys_days fim = ler_dia(base.fim);
  ch::sys_days inicio = ler_dia(base.inicio);
  CamposTeste c = base;
  // The period keeps its end and moves its start forward, never before the base test's own start.
  // With an end of 2024.03.10 and 7 days the start is 2024.03.03, but a base that starts on
  // 2024.03.05 keeps that day.
  c.inicio = escrever_dia(std::max(inicio, fim - ch::days{dias}));
  c.otimizacao = 0;
  c.rotulo = "diagnostico";
  return TesteMT5(std::move(c));
}

std::vector<TesteMT5> _variantes(const TesteMT5& t, int n, int passo) {
  std::vector<TesteMT5> copias;
  copias.reserve(static_cast<size_t>(std::max(0, n)));
  for (int i = 0; i < n; ++i) {
    CamposTeste c = t;
    // Each copy in a step gets its own deposit, so no two have equal settings. From a base of
    // 10000, step 2 with three copies uses 12000, 12001 and 12002. Steps stay apart as long as one
    // has no more than 1000 copies.
    c.deposito = t.deposito + passo * 1000.0 + i;
    c.rotulo = "diagnostico_" + std::to_string(passo) + "_" + std::to_string(i);
    copias.emplace_back(std::move(c));
  }
  return copias;
}

// Picks the smallest terminal count whose speed is close enough to the best, rather than the
// fastest one. With quase 0.9 and a best of 10 tests per minute the bar is 9, so 4 terminals at
// 9.2 win over 6 at 10. Invalid steps and steps with no finished test are ignored; if none remain,
// the answer starts at 1. The ceiling is applied afterwards, and the result is at least 1 even
// when the ceiling is lower.
int recomendar(const std::vector<Passo>& passos, double quase, std::optional<int> teto) {
  // Written as a negation so that NaN is refused too. A fraction above 1 could set a bar that no
  // step reaches.
  if (!(quase <= 1.0)) throw ErroArgumento("quase deve ser uma fracao de no maximo 1");
  std::vector<const Passo*> escolhidos;
  for (const Passo& p : passos)
    if (p.valido && p.feitos != 0) escolhidos.push_back(&p);
  int r = 1;
  if (!escolhidos.empty()) {
    double melhor = 0.0;
    for (const Passo* p : escolhidos) melhor = std::max(melhor, p->testes_por_min);
    double barra = quase * melhor;
    bool achou = false;
    for (const Passo* p : escolhidos) {
      if (p->testes_por_min >= barra && (!achou || p->mt5 < r)) {
        r = p->mt5;
        achou = true;
      }
    }
  }
  if (teto) r = std::min(r, *teto);
  return std::max(1, r);
}

// Returns the record of median duration, the upper one for an even number: of four records, the
// third shortest. Sorting pointers leaves the caller's list in its order, and the stable sort
// keeps equal durations in the order given.
std::optional<Json> teste_tipico(const std::vector<Json>& feitos) {
  if (feitos.empty()) return std::nullopt;
  std::vector<const Json*> ordem;
  ordem.reserve(feitos.size());
  for (const Json& l : feitos) ordem.push_back(&l);
  std::stable_sort(ordem.begin(), ordem.end(),
                   [](const Json* a, const Json* b) { return segundos_da_linha(*a) < segundos_da_linha(*b); });
  return *ordem[ordem.size() / 2];
}

Json para_json(const Resultado& res) {
  Json passos = Json::array();
  for (const Passo& p : res.passos) {
    passos.push_back(Json{{"mt5", p.mt5},
                          {"testes", p.testes},
                          {"feitos", p.feitos},
                          {"falhos", p.falhos},
                          {"minutos", p.minutos},
                          {"testes_por_min", p.testes_por_min},
                          {"seg_mediano", p.seg_mediano},
                          {"memoria_livre_min_pct", p.memoria_livre_min_pct},
                          {"motivo_parada", p.motivo_parada},
                          {"minutos_total", p.minutos_total},
                          {"valido", p.valido}});
  }
  Json avisos = Json::array();
  for (const std::string& a : res.avisos) avisos.push_back(a);
  return Json{{"data", res.data},
              {"nucleos", res.nucleos},
              {"memoria_gb", res.memoria_gb},
              {"disco_livre_gb", res.disco_livre_gb},
              {"internet", res.internet},
              {"sugerido_pelo_pc", res.sugerido_pelo_pc},
              {"recomendado", res.recomendado},
              {"passos", std::move(passos)},
              {"avisos", std::move(avisos)}};
}

std::string texto_json(const Resultado& res) {
  OpcoesJson o;
  o.recuo = 1;
  o.so_ascii = false;
  return escrever_json(para_json(res), o);
}

void salvar(const Resultado& res, const fs::path& arquivo) {
  // The text is built before the disk is touched, so an error while building it leaves any earlier
  // file as it was.
  std::string conteudo = texto_json(res);
  // A bare file name has no parent path, so there is no folder to create.
  if (arquivo.has_parent_path()) plataforma::criar_pastas(arquivo.parent_path());
  plataforma::gravar_arquivo(arquivo, conteudo);
}

std::optional<int> recomendado(const fs::path& arquivo, double validade_dias) {
  Json d;
  try {
    d = ler_json(plataforma::ler_arquivo(arquivo), false);
  } catch (const std::exception&) {
    // A file that cannot be read or parsed is treated as having no recommendation, so the caller
    // gets none instead of an exception.
    return std::nullopt;
  }
  if (!d.is_object()) return std::nullopt;
  auto data = d.find("data");
  if (data == d.end() || !data->is_string()) return std::nullopt;
  auto quando = ler_data(data->get_ref<const std::string&>());
  if (!quando) return std::nullopt;
  double t = plataforma::agora();
  plataforma::DataHora h = plataforma::hora_local(t);
  // The present moment is put on the same naive local scale as the stored date, so the subtraction
  // compares like with like. A record exactly validade_dias old is still accepted.
  double agora = segundos_ingenuos(h.ano, h.mes, h.dia, h.hora, h.minuto, h.segundo + h.microssegundo / 1e6);
  if (agora - *quando > validade_dias * 86400.0) return std::nullopt;
  auto r = d.find("recomendado");
  if (r == d.end()) return std::nullopt;
  return contagem(*r);
}

std::string texto(const Resultado& res) {
  std::vector<std::string> linhas;
  linhas.push_back("Diagnostico de " + res.data);
  linhas.push_back("PC: " + std::to_string(res.nucleos) + " nucleos, " + fixo(res.memoria_gb, 0) + " GB; disco livre " +
                   fixo(res.disco_livre_gb, 0) + " GB; internet " + (res.internet ? "ok" : "SEM INTERNET") +
                   "; o PC sugere ate " + std::to_string(res.sugerido_pelo_pc) + " MT5");
  for (const Passo& p : res.passos) {
    std::string mt5 = std::to_string(p.mt5);
    // Pads one-digit counts to two columns so that the step lines align.
    if (mt5.size() < 2) mt5.insert(0, 2 - mt5.size(), ' ');
    std::string l = "  " + mt5 + " MT5: " + std::to_string(p.feitos) + "/" + std::to_string(p.testes) + " ok, " +
                    fixo(p.testes_por_min, 2) + " testes/min, " + fixo(p.seg_mediano, 0) + " s por teste, " +
                    fixo(p.minutos, 1) + " min de testes (" + fixo(p.minutos_total, 1) +
                    " min contando abrir/fechar os MT5), memoria livre minima " + fixo(p.memoria_livre_min_pct, 0) +
                    "%";
    if (!p.motivo_parada.empty()) l += "  -> parou: " + p.motivo_parada;
    linhas.push_back(std::move(l));
  }
  linhas.push_back("RECOMENDADO: " + std::to_string(res.recomendado) + " MT5 ao mesmo tempo");
  for (const std::string& a : res.avisos) linhas.push_back("AVISO: " + a);
  return juntar(linhas, "\n");
}

fs::path pasta_temporaria() { return plataforma::criar_pasta_temporaria("quorvex_diag_"); }

}  // namespace quorvex::diagnostico
