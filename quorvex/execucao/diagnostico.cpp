#include "quorvex/execucao/diagnostico.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "quorvex/execucao/limpeza.hpp"
#include "quorvex/execucao/mcp_config.hpp"
#include "quorvex/execucao/modo_mcp.hpp"
#include "quorvex/execucao/saude.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"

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
  if (ano < 1 || hora > 23 || minuto > 59) return std::nullopt;
  ch::year_month_day d{ch::year{ano}, ch::month{static_cast<unsigned>(mes)}, ch::day{static_cast<unsigned>(dia)}};
  if (!d.ok()) return std::nullopt;
  return segundos_ingenuos(ano, mes, dia, hora, minuto, 0);
}

/// "recomendado" as a positive count, or none.
std::optional<int> contagem(const Json& v) {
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
  if (!std::isfinite(x) || x < 1 || x > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(x);
}

double segundos_da_linha(const Json& linha) {
  auto it = linha.find("segundos");
  if (it == linha.end() || !it->is_number()) return 0.0;
  return como_double(*it);
}

}  // namespace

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
    c.deposito = t.deposito + passo * 1000.0 + i;
    c.rotulo = "diagnostico_" + std::to_string(passo) + "_" + std::to_string(i);
    copias.emplace_back(std::move(c));
  }
  return copias;
}

int recomendar(const std::vector<Passo>& passos, double quase, std::optional<int> teto) {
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
  std::string texto = escrever_json(para_json(res), o);
#ifdef _WIN32
  // A text file of the platform: on Windows every line ends with CR LF (a
  // line end inside a text is written escaped, so only the layout changes).
  texto = substituir(texto, "\n", "\r\n");
#endif
  return texto;
}

void salvar(const Resultado& res, const fs::path& arquivo) {
  std::string conteudo = texto_json(res);
  if (arquivo.has_parent_path()) plataforma::criar_pastas(arquivo.parent_path());
  plataforma::gravar_arquivo(arquivo, conteudo);
}

std::optional<int> recomendado(const fs::path& arquivo, double validade_dias) {
  Json d;
  try {
    d = ler_json(plataforma::ler_arquivo(arquivo), false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!d.is_object()) return std::nullopt;
  auto data = d.find("data");
  if (data == d.end() || !data->is_string()) return std::nullopt;
  auto quando = ler_data(data->get_ref<const std::string&>());
  if (!quando) return std::nullopt;
  double t = plataforma::agora();
  plataforma::DataHora h = plataforma::hora_local(t);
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

// ---------------------------------------------------------------------------

namespace {

const registro::Registro LOG("quorvex");

/// The free-memory watcher of one step: a thread that samples every
/// `intervalo` seconds and keeps the lowest value. Its state is shared with
/// the thread, so a thread still busy in a slow sample when the step gives up
/// waiting for it may finish on its own without touching a dead object.
class Vigia {
 public:
  Vigia(std::function<double()> medir, double inicial, double intervalo, double espera_s)
      : e_(std::make_shared<Estado>()), espera_s_(espera_s) {
    e_->medir = std::move(medir);
    e_->minimo = inicial;
    e_->intervalo = intervalo;
    t_ = std::thread([e = e_] {
      try {
        while (!e->fim.esperar(e->intervalo)) e->baixar(e->medir());
      } catch (const std::exception& erro) {
        LOG.debug(std::string("diagnostico: a leitura da memoria falhou: ") + erro.what());
      } catch (...) {
        LOG.debug("diagnostico: a leitura da memoria falhou");
      }
      e->acabou.definir();
    });
  }
  ~Vigia() { encerrar(); }
  Vigia(const Vigia&) = delete;
  Vigia& operator=(const Vigia&) = delete;

  /// Tells the thread to end and waits up to `espera_s` for it; a thread
  /// that does not end in time is left to end by itself.
  void encerrar() {
    if (!t_.joinable()) return;
    e_->fim.definir();
    if (e_->acabou.esperar(espera_s_)) {
      t_.join();
    } else {
      LOG.aviso("diagnostico: a leitura da memoria nao terminou a tempo; segue sem ela");
      t_.detach();
    }
  }

  void baixar(double x) { e_->baixar(x); }
  double minimo() const { return e_->valor(); }

 private:
  struct Estado {
    std::function<double()> medir;
    double intervalo = 2.0;
    Evento fim;
    Evento acabou;
    mutable std::mutex trava;
    double minimo = 0.0;
    void baixar(double x) {
      std::lock_guard<std::mutex> g(trava);
      if (x < minimo) minimo = x;
    }
    double valor() const {
      std::lock_guard<std::mutex> g(trava);
      return minimo;
    }
  };
  std::shared_ptr<Estado> e_;
  double espera_s_;
  std::thread t_;
};

/// Calls the closer; an error is logged, never raised: closing must not cost
/// the result of the steps (or hide the error that ended them).
void fechar_registrando(const FecharTerminais& fechar, const std::vector<Terminal>& terminais) {
  if (!fechar) return;
  try {
    fechar(terminais);
  } catch (const std::exception& e) {
    LOG.aviso(std::string("diagnostico: nao consegui fechar os MT5 de teste: ") + e.what());
  } catch (...) {
    LOG.aviso("diagnostico: nao consegui fechar os MT5 de teste");
  }
}

bool numero_nao_zero(const Json& linha, const char* chave) {
  auto it = linha.find(chave);
  return it != linha.end() && it->is_number() && como_double(*it) != 0.0;
}

/// One step: its queue, runner, watcher and measurement. The stop rules are
/// applied by the caller.
Passo medir_passo(int n, const std::vector<Terminal>& terminais, const TesteMT5& teste,
                  const CriarExecutor& criar_executor, const fs::path& pasta_trabalho, const OpcoesDiagnostico& op,
                  const std::function<double()>& memoria_livre, double& mem_min) {
  Fila fila(pasta_trabalho / ("diag_" + std::to_string(n) + ".db"));
  int k = n * op.testes_por_mt5;
  fila.adicionar(BATERIA, _variantes(teste, k, n));

  Vigia vigia(memoria_livre, memoria_livre(), op.intervalo_vigia_s, op.espera_vigia_s);
  double t0 = plataforma::monotonico();
  double minutos_total = 0.0;
  {
    std::vector<Terminal> deste_passo(terminais.begin(), terminais.begin() + n);
    std::unique_ptr<Executavel> executor =
        criar_executor(fila, deste_passo, pasta_trabalho / ("res_" + std::to_string(n)));
    if (!executor) throw ErroArgumento("a fabrica de executores do diagnostico nao devolveu um executor");
    if (OpcoesExecutor* o = executor->op()) {
      OpcoesExecutor sem_planejada = *o;
      sem_planejada.memoria_planejada = false;
      *o = sem_planejada;
    }
    executor->rodar();
    minutos_total = (plataforma::monotonico() - t0) / 60.0;
  }
  vigia.encerrar();
  vigia.baixar(memoria_livre());
  mem_min = vigia.minimo();

  std::vector<Json> linhas = fila.testes(std::string(BATERIA));
  std::vector<const Json*> feitos;
  for (const Json& l : linhas)
    if (l.value("estado", "") == "feito") feitos.push_back(&l);

  double minutos = minutos_total;
  bool com_horas = !feitos.empty() && std::all_of(feitos.begin(), feitos.end(), [](const Json* l) {
    return numero_nao_zero(*l, "inicio") && numero_nao_zero(*l, "fim");
  });
  if (com_horas) {
    double primeiro = std::numeric_limits<double>::infinity();
    double ultimo = -std::numeric_limits<double>::infinity();
    for (const Json* l : feitos) {
      primeiro = std::min(primeiro, como_double((*l)["inicio"]));
      ultimo = std::max(ultimo, como_double((*l)["fim"]));
    }
    minutos = (ultimo - primeiro) / 60.0;
  }
  std::vector<double> segundos;
  for (const Json* l : feitos) segundos.push_back(segundos_da_linha(*l));

  Passo p;
  p.mt5 = n;
  p.testes = k;
  p.feitos = static_cast<int>(feitos.size());
  p.falhos = static_cast<int>(linhas.size() - feitos.size());
  p.minutos = arredondar(minutos, 2);
  p.testes_por_min = minutos > 0 ? arredondar(static_cast<double>(feitos.size()) / minutos, 2) : 0.0;
  p.seg_mediano = segundos.empty() ? 0.0 : arredondar(mediana(segundos), 1);
  p.memoria_livre_min_pct = arredondar(mem_min, 1);
  p.minutos_total = arredondar(minutos_total, 2);
  return p;
}

/// The stop rules, first match wins; `melhor` is the best throughput of the
/// valid steps before this one. Strict comparisons: memory exactly at the
/// floor and a gain of exactly `ganho_minimo` let the climb go on.
void julgar(Passo& p, double mem_min, double melhor, const OpcoesDiagnostico& op) {
  if (p.falhos > 0) {
    p.motivo_parada = std::to_string(p.falhos) + " teste(s) falharam";
    p.valido = false;
  } else if (mem_min < op.memoria_minima_pct) {
    p.motivo_parada = "memoria livre caiu para " + fixo(mem_min, 0) + "%";
    p.valido = false;
  } else if (melhor > 0 && !op.completo && p.testes_por_min < melhor * (1 + op.ganho_minimo)) {
    p.motivo_parada = "mais MT5 nao aumentou a velocidade (" + fixo(p.testes_por_min, 2) + " contra " +
                      fixo(melhor, 2) + " testes/min)";
  }
}

}  // namespace

Resultado diagnosticar(const std::vector<Terminal>& terminais, const TesteMT5& teste,
                       const CriarExecutor& criar_executor, const fs::path& pasta_trabalho,
                       const OpcoesDiagnostico& op) {
  if (terminais.empty()) throw ErroValor("Nenhum MT5 de teste para o diagnostico: prepare os MT5 de teste primeiro.");
  if (teste.otimizacao != 0) throw ErroValor("O diagnostico roda um teste simples, nao uma otimizacao.");
  if (op.maximo && *op.maximo < 0) throw ErroValor("O maximo de MT5 do diagnostico nao pode ser negativo.");
  if (op.testes_por_mt5 < 1) throw ErroValor("O diagnostico precisa de pelo menos 1 teste por MT5.");

  std::shared_ptr<Evento> parar = op.parar ? op.parar : std::make_shared<Evento>();
  std::function<double()> memoria_livre = op.memoria_livre ? op.memoria_livre : [] { return saude::memoria_livre_pct(); };

  InfoPC pc = op.info_pc ? op.info_pc() : info();
  int sugerido = pc.terminais_sugeridos();
  int maximo = std::min((op.maximo && *op.maximo != 0) ? *op.maximo : sugerido, static_cast<int>(terminais.size()));

  Resultado res;
  res.data = plataforma::formatar_hora_local(plataforma::agora(), "%Y-%m-%d %H:%M");
  res.nucleos = pc.nucleos_fisicos;
  res.memoria_gb = pc.memoria_total_gb;
  res.disco_livre_gb = arredondar(op.disco ? op.disco() : limpeza::espaco_livre_gb(terminais.front().pasta), 1);
  res.internet = op.internet ? op.internet() : saude::internet_ok();
  res.sugerido_pelo_pc = sugerido;
  res.recomendado = 1;
  for (std::string& a : saude::avisos_do_pc(pc, maximo)) res.avisos.push_back(std::move(a));
  if (!res.internet) {
    res.avisos.push_back(SEM_INTERNET);
    return res;
  }

  try {
    for (int n : passos_padrao(maximo)) {
      if (parar->definido()) break;
      double mem_min = 0.0;
      Passo p = medir_passo(n, terminais, teste, criar_executor, pasta_trabalho, op, memoria_livre, mem_min);
      double melhor = 0.0;
      for (const Passo& q : res.passos)
        if (q.valido) melhor = std::max(melhor, q.testes_por_min);
      julgar(p, mem_min, melhor, op);
      res.passos.push_back(p);
      LOG.info("Diagnostico com " + std::to_string(n) + " MT5: " + std::to_string(p.feitos) + "/" +
               std::to_string(p.testes) + " ok, " + fixo(p.testes_por_min, 2) + " testes/min, " +
               (p.motivo_parada.empty() ? std::string("sem problema") : p.motivo_parada));
      if (!p.motivo_parada.empty()) break;
    }
  } catch (...) {
    fechar_registrando(op.fechar, terminais);
    throw;
  }
  fechar_registrando(op.fechar, terminais);
  res.recomendado = recomendar(res.passos, 0.95, static_cast<int>(terminais.size()));
  return res;
}

CriarExecutor criar_executor_padrao(const OpcoesExecutor& op, bool modo_mcp, const std::optional<std::string>& chave,
                                    int porta_base, DependenciasExecutor dependencias) {
  if (modo_mcp) {
    // The terminal MCP runner, told to leave its terminals open: the next
    // step finds them running and connects again; the diagnosis closes them
    // once at its end. Without a key it runs the classic way itself.
    return [op, chave, porta_base, dependencias](Fila& fila, const std::vector<Terminal>& terminais,
                                                 const fs::path& pasta) -> std::unique_ptr<Executavel> {
      quorvex::modo_mcp::OpcoesMCP mcp;
      mcp.chave = chave;
      mcp.porta_base = porta_base;
      mcp.fechar_no_fim = false;
      OpcoesExecutor opcoes = op;
      quorvex::modo_mcp::ritmo_do_ambiente(mcp, opcoes);
      return std::make_unique<ExecutavelExecutor>(
          std::make_unique<quorvex::modo_mcp::ExecutorMCP>(fila, terminais, pasta, opcoes, dependencias, std::move(mcp)));
    };
  }
  return [op, dependencias](Fila& fila, const std::vector<Terminal>& terminais,
                            const fs::path& pasta) -> std::unique_ptr<Executavel> {
    return std::make_unique<ExecutavelExecutor>(std::make_unique<Executor>(fila, terminais, pasta, op, dependencias));
  };
}

FecharTerminais fechar_todos(const OpcoesExecutor& op, double espera_s) {
  NomesProcesso nomes = {minusculas(op.exe_terminal), minusculas(op.exe_testador)};
  return [nomes, espera_s](const std::vector<Terminal>& terminais) {
    std::exception_ptr primeiro;
    for (const Terminal& t : terminais) {
      // Its own MCP server off first: with it on, a terminal hangs on closing
      // far more often. A file that cannot be switched does not keep the
      // terminal open.
      try {
        mcp_config::ajustar(t.pasta, false);
      } catch (...) {
        if (!primeiro) primeiro = std::current_exception();
      }
      try {
        t.fechar_com_educacao(nomes, espera_s);
      } catch (...) {
        if (!primeiro) primeiro = std::current_exception();
      }
    }
    if (primeiro) std::rethrow_exception(primeiro);
  };
}

}  // namespace quorvex::diagnostico
