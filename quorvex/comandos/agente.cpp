#include "quorvex/comandos/agente.hpp"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <system_error>
#include <thread>

#include "quorvex/comandos/comandos.hpp"
#include "quorvex/execucao/conta.hpp"
#include "quorvex/execucao/diagnostico.hpp"
#include "quorvex/execucao/executor.hpp"
#include "quorvex/execucao/limpeza.hpp"
#include "quorvex/execucao/mcp_config.hpp"
#include "quorvex/execucao/memoria.hpp"
#include "quorvex/execucao/modo_mcp.hpp"
#include "quorvex/execucao/saude.hpp"
#include "quorvex/nucleo/avisos.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/resultados/apuracao.hpp"
#include "quorvex/servicos/acoes.hpp"
#include "quorvex/servicos/etapas.hpp"
#include "quorvex/testes/pc.hpp"

namespace quorvex::agente {

namespace fs = std::filesystem;

namespace {
const registro::Registro log_("quorvex");

std::string n(long long x) { return std::to_string(x); }

// A value as text: a text as it is, none as "-", anything else in its JSON
// form (as a follow-up's result shows in a log line).
std::string texto_de(const Json& v) {
  if (v.is_null()) return "-";
  return v.is_string() ? v.get<std::string>() : escrever_json(v);
}
}  // namespace

// ------------------------------------------------------------- phases

std::vector<Fase> _fases(const std::string& modo, long long curtos, long long pendentes, long long n_mt5,
                         bool tem_chave) {
  if (modo == "mcp") return {{"mcp", false, "Modo MCP: os MT5 ficam abertos e os testes vao pelo MCP"}};
  if (modo != "auto") return {{"classico", false, "Modo classico: abre, testa e fecha o MT5 a cada teste"}};
  std::vector<Fase> f;
  bool com_mcp = tem_chave && curtos >= std::max(2 * n_mt5, 1LL);
  if (com_mcp) f.push_back({"mcp", true, "Modo auto: " + n(curtos) + " teste(s) curto(s) pelo MCP (MT5 abertos)"});
  long long resto = com_mcp ? pendentes - curtos : pendentes;
  if (resto > 0 || f.empty())
    f.push_back({"classico", false,
                 "Modo auto: " + n(resto) + " teste(s) pelo classico (ticks reais, otimizacoes ou poucos testes curtos)"});
  return f;
}

namespace {
// The classic executor behind the phase seam.
class FaseClassica : public ExecutorDaFase {
 public:
  explicit FaseClassica(std::unique_ptr<Executor> ex) : ex_(std::move(ex)) {}
  void ganchos(Gancho ao_concluir, Gancho ao_falhar) override {
    ex_->ao_concluir = std::move(ao_concluir);
    ex_->ao_falhar = std::move(ao_falhar);
  }
  void rodar() override { ex_->rodar(); }
  std::string motivo_parada() const override { return ex_->motivo_parada(); }

 private:
  std::unique_ptr<Executor> ex_;
};

// The terminal-MCP executor behind the phase seam.
class FaseMCP : public ExecutorDaFase {
 public:
  explicit FaseMCP(std::unique_ptr<modo_mcp::ExecutorMCP> ex) : ex_(std::move(ex)) {}
  void ganchos(Gancho ao_concluir, Gancho ao_falhar) override {
    ex_->ao_concluir = std::move(ao_concluir);
    ex_->ao_falhar = std::move(ao_falhar);
  }
  void rodar() override { ex_->rodar(); }
  std::string motivo_parada() const override { return ex_->motivo_parada(); }

 private:
  std::unique_ptr<modo_mcp::ExecutorMCP> ex_;
};
}  // namespace

// ------------------------------------------------------------- neighbours

Vizinhos Vizinhos::padrao() {
  Vizinhos v;
  // Test-terminal configuration and the broker account.
  v.mcp_ajustar = [](const fs::path& pasta, bool ligado) { return mcp_config::ajustar(pasta, ligado); };
  v.desligar_trading = [](const fs::path& pasta) { return mcp_config::desligar_trading(pasta); };
  v.conta_bloqueada = [](const fs::path& pasta) { return conta::conta_bloqueada(pasta); };
  v.recomendado = [](const fs::path& arquivo) { return diagnostico::recomendado(arquivo); };
  // Terminal MCP mode: the trader's key file and the MCP executor.
  v.ler_chave = [](const fs::path& arquivo) { return modo_mcp::ler_chave(arquivo); };
  v.executor_mcp = [](Fila& fila, const std::vector<Terminal>& terms, const fs::path& resultados,
                      const OpcoesExecutor& op, const DependenciasExecutor& dep,
                      const std::optional<std::string>& chave,
                      std::int64_t porta_base) -> std::shared_ptr<ExecutorDaFase> {
    modo_mcp::OpcoesMCP mcp;
    mcp.chave = chave;
    mcp.porta_base = porta_base;
    OpcoesExecutor opcoes = op;
    modo_mcp::ritmo_do_ambiente(mcp, opcoes);
    return std::make_shared<FaseMCP>(
        std::make_unique<modo_mcp::ExecutorMCP>(fila, terms, resultados, opcoes, dep, std::move(mcp)));
  };
  // Optimization pipelines: the two-part and the staged plans.
  v.ao_fim = [](Fila& fila, const fs::path& raiz, const std::string& bateria) {
    return etapas::ao_fim(fila, raiz, bateria);
  };
  v.tem_plano_v2 = [](const fs::path& raiz, const std::string& bateria) {
    return etapas::achar_v2(raiz, bateria).plano.has_value();
  };
  v.avancar = [](Fila& fila, const fs::path& raiz, const std::string& bateria,
                 const std::function<std::vector<std::string>(const std::string&)>& aprovados, bool ticks) {
    return etapas::avancar(fila, raiz, bateria, aprovados, ticks);
  };
  v.tem_plano_partes = [](const fs::path& raiz, const std::string& bateria) {
    return etapas::ler_plano(raiz, bateria).has_value();
  };
  // The follow-up actions: the best approved version of each robot again in
  // real ticks when a battery ends.
  v.ticks_automaticos = [](Fila& fila, const Biblioteca& bib, const Json& regras, const std::string& bateria) {
    return acoes::ticks_automaticos(fila, bib, regras, bateria);
  };
  v.apurar = [](Fila& fila, const Biblioteca& bib, const std::string& id) {
    return apuracao::apurar_teste(fila, bib, id);
  };
  v.sincronizar = [](Fila& fila, const Biblioteca& bib) {
    std::vector<std::string> antes = bib.ids();
    const std::set<std::string> ja(antes.begin(), antes.end());
    apuracao::Sincronizacao r = apuracao::sincronizar(fila, bib, ja);
    if (!r.erros.empty())
      log_.aviso("Biblioteca: " + n(static_cast<long long>(r.erros.size())) +
                 " teste(s) feito(s) nao puderam ser guardados (" + r.erros.front() + ")");
    std::vector<std::string> novos;
    for (std::string& id : bib.ids())
      if (!ja.count(id)) novos.push_back(std::move(id));
    return novos;
  };
  v.falta_guardar = [](Fila& fila, const fs::path& arquivo) {
    // A library not made yet lacks every finished test, and is not made here.
    std::set<std::string, std::less<>> ja;
    std::error_code ec;
    if (fs::exists(arquivo, ec))
      for (std::string& id : Biblioteca(arquivo).ids()) ja.insert(std::move(id));
    return apuracao::falta_apurar(fila, [&](std::string_view id) { return ja.count(id) > 0; });
  };
  return v;
}

// ------------------------------------------------------------- hooks

Ganchos::Ganchos(Fila& fila, const Config& cfg, const Vizinhos& viz, fs::path raiz)
    : fila_(fila), cfg_(cfg), viz_(viz), raiz_(std::move(raiz)) {}

Biblioteca Ganchos::biblioteca() const { return Biblioteca(raiz_ / "dados" / "biblioteca.db"); }

std::vector<std::string> Ganchos::aprovados(const Biblioteca& bib, const std::string& bateria) const {
  TabelaBiblioteca todas = bib.buscar();
  TabelaBiblioteca da_bateria{todas.colunas, {}};
  for (const Json& l : todas.linhas) {
    auto it = l.find("bateria");
    if (it != l.end() && !it->is_null() && texto_de(*it) == bateria) da_bateria.linhas.push_back(l);
  }
  if (da_bateria.linhas.empty()) return {};
  Json r = biblioteca::regras(raiz_ / "dados" / "filtro.json");
  std::vector<std::string> ids;
  for (const Json& l : biblioteca::filtrar_tudo(da_bateria, r).aprovados.linhas) {
    auto t = l.find("teste");
    if (t != l.end() && !t->is_null()) ids.push_back(texto_de(*t));
  }
  return ids;
}

void Ganchos::ao_concluir(const std::string& id_) {
  Biblioteca bib = biblioteca();
  std::exception_ptr erro;
  if (viz_.apurar) {
    try {
      viz_.apurar(fila_, bib, id_);
    } catch (...) {
      erro = std::current_exception();
    }
  }
  conferir_ticks(id_, &bib);
  if (erro) std::rethrow_exception(erro);
}

void Ganchos::conferir_ticks(const std::string& id_, const Biblioteca* bib) {
  std::optional<Json> linha = fila_.teste(id_);
  if (!linha) return;
  const std::string bateria = texto_de((*linha)["bateria"]);

  // A two-part optimization: its second stage.
  if (viz_.ao_fim) {
    std::optional<Json> r;
    {
      std::lock_guard<std::mutex> g(trava_ticks_);
      r = viz_.ao_fim(fila_, raiz_, bateria);
    }
    if (r)
      log_.info("otimizacao por partes: 2a etapa (entrada) na fila: " + texto_de((*r)["novos"]) + " teste(s) (" +
                texto_de((*r)["bateria"]) + ")");
  }

  // A staged plan decides everything that follows its batteries, their
  // real-ticks battery included.
  if (viz_.tem_plano_v2 && viz_.tem_plano_v2(raiz_, bateria)) {
    if (!viz_.avancar) return;
    std::optional<Biblioteca> aberta;
    if (!bib) bib = &aberta.emplace(biblioteca());
    auto aprovados_de = [this, bib](const std::string& b) { return aprovados(*bib, b); };
    std::optional<Json> r;
    {
      std::lock_guard<std::mutex> g(trava_ticks_);
      r = viz_.avancar(fila_, raiz_, bateria, aprovados_de, cfg_.ticks_automatico);
    }
    if (r)
      log_.info("otimizacao em etapas: " + texto_de((*r)["novos"]) + " teste(s) na fila (" +
                texto_de((*r)["bateria"]) + "); " + texto_de((*r)["finais"]) + " robo(s) terminaram as etapas");
    return;
  }

  // The automatic real-ticks battery of the approved tests.
  if (!cfg_.ticks_automatico || !viz_.ticks_automaticos) return;
  if (viz_.tem_plano_partes && viz_.tem_plano_partes(raiz_, bateria)) return;  // first stage of a two-part plan
  std::optional<Biblioteca> aberta;
  if (!bib) bib = &aberta.emplace(biblioteca());
  std::optional<Json> r;
  {
    std::lock_guard<std::mutex> g(trava_ticks_);
    Json regras = biblioteca::regras(raiz_ / "dados" / "filtro.json");
    r = viz_.ticks_automaticos(fila_, *bib, regras, bateria);
  }
  if (r)
    log_.info("ticks reais automaticos: " + texto_de((*r)["novos"]) + " teste(s) na fila (" +
              texto_de((*r)["bateria"]) + ")");
}

// ------------------------------------------------------------- rounds

std::shared_ptr<ExecutorDaFase> _rodar_fases(const Config& cfg, Fila& fila, const std::vector<Terminal>& terms,
                                             const Evento& parar, const Fabrica& executor, const Gancho& ao_concluir,
                                             const Gancho& ao_falhar, const Vizinhos& viz) {
  std::shared_ptr<ExecutorDaFase> ex;
  long long curtos = fila.contar_pendentes(true, true);
  long long pendentes = fila.pendentes();
  long long n_mt5 = static_cast<long long>(terms.size());
  bool tem_chave = viz.ler_chave && viz.ler_chave(cfg.caminho(cfg.mcp_chave)).has_value();
  for (const Fase& f : _fases(cfg.modo, curtos, pendentes, n_mt5, tem_chave)) {
    if (parar.definido() || fila.pendentes() == 0) break;
    log_.info(f.explicacao);
    if (f.modo == "classico" && viz.mcp_ajustar)
      for (const auto& t : terms) viz.mcp_ajustar(t.pasta, false);
    ex = executor(f.modo, f.so_curtos);
    ex->ganchos(ao_concluir, ao_falhar);
    ex->rodar();
    if (!ex->motivo_parada().empty()) break;
  }
  return ex;
}

namespace {
long long terminados(Fila& fila) {
  long long k = 0;
  for (const Json& t : fila.testes()) {
    const Json& e = t["estado"];
    if (e.is_string() && (e == "feito" || e == "falhou")) ++k;
  }
  return k;
}
}  // namespace

std::shared_ptr<ExecutorDaFase> _rodar_ate_acabar(Fila& fila, const Evento& parar,
                                                  const std::function<std::shared_ptr<ExecutorDaFase>()>& rodada) {
  std::shared_ptr<ExecutorDaFase> ex;
  while (!parar.definido() && fila.pendentes() > 0) {
    long long antes = terminados(fila);
    if (auto r = rodada()) ex = r;
    if (!ex || !ex->motivo_parada().empty() || terminados(fila) == antes) break;
  }
  return ex;
}

// ------------------------------------------------------------- the run

namespace {

// The STOP watcher: looks for the STOP file every 2 s and for Ctrl+C in
// between, until the stop flag is set. Its destructor sets the flag and joins,
// so the thread never outlives the run, however the run ends.
class VigiaStop {
 public:
  VigiaStop(std::shared_ptr<Evento> parar, fs::path stop) : parar_(std::move(parar)), stop_(std::move(stop)) {
    plataforma::capturar_interrupcao();
    ja_interrompido_ = plataforma::interrupcoes();
    t_ = std::thread([this] { corpo(); });
  }
  ~VigiaStop() {
    parar_->definir();
    t_.join();
  }

 private:
  void corpo() {
    try {
      while (!parar_->definido()) {
        std::error_code ec;
        if (fs::exists(stop_, ec)) {
          log_.info("Arquivo STOP encontrado: terminando os testes em andamento e saindo");
          parar_->definir();
          return;
        }
        for (int i = 0; i < 10 && !parar_->definido(); ++i) {  // 2 s in steps, for Ctrl+C
          if (plataforma::interrupcoes() > ja_interrompido_) {
            const std::string qual = plataforma::ultima_interrupcao();
            log_.info((qual == "Ctrl+C" ? qual : "Pedido para encerrar (" + qual + ")") +
                      ": terminando os testes em andamento e saindo");
            parar_->definir();
            return;
          }
          parar_->esperar(0.2);
        }
      }
    } catch (const std::exception& e) {
      log_.erro(std::string("o vigia do STOP parou: ") + e.what());
    } catch (...) {
      log_.erro("o vigia do STOP parou");
    }
  }

  std::shared_ptr<Evento> parar_;
  fs::path stop_;
  int ja_interrompido_ = 0;
  std::thread t_;
};

// The start checks of the settings that would make every test fail or run
// twice: each refuses with one sentence naming what to fix, before the queue
// is opened.
void conferir_configuracao(const Config& cfg, const std::vector<Terminal>& terms) {
  // Two workers in one folder: each closes the folder's processes before its
  // test starts, killing the other's test. Compared as the runner compares
  // processes: absolute, links resolved, "T1/" the same as "T1".
  for (size_t i = 0; i < terms.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (terms[i].prefixo() == terms[j].prefixo())
        throw ErroRecusa("O terminal " + plataforma::texto_utf8(terms[i].pasta) + " aparece duas vezes em "
                         "agente.json -> 'terminais' (e a mesma pasta que " + plataforma::texto_utf8(terms[j].pasta) +
                         "). Dois MT5 de teste na mesma pasta fecham os testes um do outro: deixe cada pasta "
                         "uma vez so.");

  const fs::path resultados = cfg.caminho(cfg.resultados);
  if (auto porque = pasta_sem_escrita(resultados))
    throw ErroRecusa("A pasta de resultados " + plataforma::texto_utf8(resultados) + " nao pode ser usada (" +
                     *porque +
                     "). Acerte 'resultados' em agente.json (uma pasta em que o programa possa gravar) e inicie de "
                     "novo.");
}

// A reserve the PC can never leave free (a PC of 6 GB or less under the
// default floor of 6 GB) admits no test normally: the memory gate then lets
// each test wait its time alone and run alone, with care, so the queue still
// moves, slowly. Said once at the start, with the setting that speeds it up.
void avisar_reserva_sem_folga(const Config& cfg, const OpcoesExecutor& op, avisos::Avisos& avisos) {
  const double total = memoria::memoria_do_pc_gb().second;
  const double reserva = memoria::reserva_gb(total, cfg.reserva_piso_gb, cfg.reserva_pct);
  if (!(total > 0) || reserva < total) return;
  std::vector<std::string> chaves;
  if (cfg.reserva_piso_gb >= total) chaves.push_back("'reserva_piso_gb'");
  if (total * cfg.reserva_pct / 100.0 >= total) chaves.push_back("'reserva_pct'");
  avisos.avisar(RESERVA_MAIOR_QUE_MEMORIA,
                "A memoria guardada para quem usa o PC (" + fixo(reserva, 1) + " GB: reserva_piso_gb " +
                    formato_g(cfg.reserva_piso_gb, 6) + " GB, reserva_pct " + formato_g(cfg.reserva_pct, 6) +
                    "%) nao e menor que a memoria deste PC (" + fixo(total, 1) +
                    " GB). Os testes rodam assim mesmo, um de cada vez: cada um espera " +
                    fixo(op.espera_sozinho_s / 60.0, 0) +
                    " min por memoria e depois roda sozinho, com cuidado. Para rodar mais depressa, diminua " +
                    juntar(chaves, " e ") +
                    " em agente.json (na tela: Meu PC > Configuracoes) para menos que a memoria do PC.");
}

// What the last run finished but did not file (it was killed between the
// two): the library catches up, and each battery of a test filed now gets the
// end-of-battery step its test would have started. Never raises: a catch-up
// that fails is tried again at the next start.
void por_em_dia(Fila& fila, const Config& cfg, const Vizinhos& viz, const fs::path& raiz) {
  if (!viz.sincronizar) return;
  try {
    Biblioteca bib(raiz / "dados" / "biblioteca.db");
    std::vector<std::string> novos = viz.sincronizar(fila, bib);
    if (novos.empty()) return;
    log_.info("Biblioteca: " + n(static_cast<long long>(novos.size())) +
              " teste(s) feito(s) que faltavam foram guardados");
    Ganchos ganchos(fila, cfg, viz, raiz);
    std::set<std::string> vistas;
    for (const std::string& id : novos) {
      std::optional<Json> linha = fila.teste(id);
      if (!linha || !vistas.insert(texto_de((*linha)["bateria"])).second) continue;
      try {
        ganchos.conferir_ticks(id, &bib);
      } catch (const std::exception& e) {
        log_.aviso("fim de bateria de " + id + " deu erro: " + e.what());
      }
    }
  } catch (const std::exception& e) {
    log_.aviso(std::string("nao consegui atualizar a biblioteca de resultados: ") + e.what());
  }
}

// The folder's last path component, trailing separators ignored.
std::string nome_da_pasta(const std::string& p) {
  fs::path c = plataforma::caminho_utf8(p);
  while (!c.empty() && c.filename().empty() && c.has_parent_path() && c.parent_path() != c) c = c.parent_path();
  return plataforma::texto_utf8(c.filename());
}

}  // namespace

void _rodar(const Config& cfg, const linha_comando::Argumentos& a) { _rodar(cfg, a, Vizinhos::padrao()); }

void _rodar(const Config& cfg, const linha_comando::Argumentos& a, const Vizinhos& viz) {
  const fs::path raiz = RAIZ();
  // Configuration: nothing is touched before these checks.
  if (cfg.terminais.empty()) throw ErroRecusa("Nenhum terminal na configuracao (agente.json -> 'terminais').");
  std::optional<int> r = viz.recomendado ? viz.recomendado(raiz / "dados" / "diagnostico.json") : std::nullopt;
  int n_terms = quantos_terminais(cfg.quantos, static_cast<int>(cfg.terminais.size()), r);
  std::vector<Terminal> terms;
  for (int i = 0; i < n_terms; ++i) terms.emplace_back(plataforma::caminho_utf8(cfg.terminais[static_cast<size_t>(i)]));
  const OpcoesExecutor padrao_op;
  for (const auto& t : terms) {
    std::error_code ec;
    if (!fs::exists(t.pasta / padrao_op.exe_terminal, ec))
      throw ErroRecusa("Terminal nao encontrado: " + plataforma::texto_utf8(t.pasta));
  }
  conferir_configuracao(cfg, terms);

  // Preparation.
  auto avisos = std::make_shared<avisos::Avisos>(raiz / "logs" / "AVISOS.txt", cfg.avisos_na_tela);
  std::unique_ptr<Fila> fila = comandos::_fila(cfg);
  for (const auto& t : terms) {
    if (!viz.mcp_ajustar) break;
    auto [antes, depois] = viz.mcp_ajustar(t.pasta, false);
    if (antes && *antes == "1") log_.info(t.nome + ": MCP estava ligado; desliguei (evita travar ao fechar)");
  }
  for (const auto& p : cfg.terminais) {
    if (viz.desligar_trading && viz.desligar_trading(plataforma::caminho_utf8(p)))
      log_.info(nome_da_pasta(p) + ": Trading do assistente de IA desligado");
  }
  comandos::_limpar_temporarios_dos_terminais(cfg);
  if (cfg.limpeza_automatica) {
    std::vector<fs::path> pastas;
    for (const auto& t : terms) pastas.push_back(t.pasta);
    limpeza::Resultado l = limpeza::limpar(pastas);
    if (l.arquivos != 0)
      log_.info("Limpeza: " + std::to_string(l.arquivos) + " arquivo(s) antigos apagados, " + limpeza::gb(l.bytes) +
                " liberados");
  }
  std::vector<fs::path> discos;
  for (const auto& t : terms) discos.push_back(t.pasta);
  discos.push_back(cfg.caminho(cfg.resultados));
  auto espaco_livre = [discos] {
    double menor = 0;
    bool primeiro = true;
    for (const auto& d : discos) {
      double g = limpeza::espaco_livre_gb(d);
      if (primeiro || g < menor) menor = g;
      primeiro = false;
    }
    return menor;
  };

  // The catch-up below may queue tests into a queue that waits for none: a
  // finished test the library lacks starts its battery's follow-up. Such a
  // start meets the checks before the catch-up, since a refused start
  // changes neither the library nor the queue. A look that fails counts as
  // work to do: the checks then run.
  bool a_por_em_dia = false;
  if (viz.sincronizar && fila->pendentes() == 0) {
    try {
      a_por_em_dia = !viz.falta_guardar || viz.falta_guardar(*fila, raiz / "dados" / "biblioteca.db");
    } catch (const std::exception&) {
      a_por_em_dia = true;
    }
  }
  // Start checks, only when tests wait or may come from the catch-up: true
  // when one refuses the start (its notice given).
  auto esperam = [&] { return a_por_em_dia || fila->pendentes() > 0; };
  auto recusada = [&] {
    if (esperam() && viz.conta_bloqueada) {
      if (auto bloqueio = viz.conta_bloqueada(terms.front().pasta)) {
        avisos->avisar("login", "A conta da corretora nao entrou na ultima vez (" + *bloqueio +
                                    "). Os testes nao foram iniciados e nenhum teste foi perdido. Acerte em Meu PC e "
                                    "agente > Conta da corretora ('Entrar / trocar a conta' e depois 'Copiar para os "
                                    "outros') e inicie de novo.");
        return true;
      }
    }
    if (esperam() && espaco_livre() < cfg.espaco_minimo_gb) {
      avisos->avisar("disco", "O disco esta quase cheio (" + fixo(espaco_livre(), 1) + " GB livres; o minimo e " +
                                  fixo(cfg.espaco_minimo_gb, 0) +
                                  " GB). Os testes nao foram iniciados. Libere espaco (ou rode 'limpar') e tente de "
                                  "novo.");
      return true;
    }
    return false;
  };
  auto avisar_pc = [&] {
    for (const auto& t : saude::avisos_do_pc(info(), n_terms)) avisos->avisar("pc_fraco", t);
  };
  if (recusada()) return;
  const bool avisou_pc = fila->pendentes() > 0;
  if (avisou_pc) avisar_pc();

  OpcoesExecutor op;
  op.timeout_min = cfg.timeout_min;
  op.espera_testador_s = cfg.espera_testador_s;
  op.prioridade_baixa = cfg.prioridade_baixa;
  op.espaco_minimo_gb = cfg.espaco_minimo_gb;
  op.cpu_max_pct = cfg.cpu_max_pct;
  op.reserva_piso_gb = cfg.reserva_piso_gb;
  op.reserva_pct = cfg.reserva_pct;
  modo_mcp::ritmo_do_ambiente(op);
  auto consumo = std::make_shared<memoria::Consumo>(raiz / "dados" / "consumo_memoria.json");
  auto parar = std::make_shared<Evento>();
  const fs::path stop = raiz / sistema::ARQUIVO_STOP;

  // The STOP rule: a recent file refuses the start, an older one goes.
  if (auto quando = plataforma::modificado_em(stop)) {
    double idade = plataforma::agora() - *quando;
    if (idade < STOP_RECENTE_S) {
      log_.info("Arquivo STOP de " + fixo(idade / 60.0, 0) +
                " min atras: nao vou comecar. Para rodar agora, apague o STOP (ou espere " +
                std::to_string(STOP_RECENTE_S / 60) + " min).");
      return;
    }
    std::error_code ec;
    fs::remove(stop, ec);
  }

  // Admitted: only now may the library catch up. The weak-PC warnings are
  // for tests that wait, those it queued included.
  por_em_dia(*fila, cfg, viz, raiz);
  if (!avisou_pc && fila->pendentes() > 0) avisar_pc();
  if (fila->pendentes() > 0) avisar_reserva_sem_folga(cfg, op, *avisos);

  const fs::path resultados = cfg.caminho(cfg.resultados);
  Fabrica executor = [&](const std::string& modo, bool so_curtos) -> std::shared_ptr<ExecutorDaFase> {
    OpcoesExecutor opcoes = op;
    opcoes.so_curtos = so_curtos;
    DependenciasExecutor dep;
    dep.parar = parar;
    dep.avisos = avisos;
    dep.espaco_livre = espaco_livre;
    dep.consumo = consumo;
    if (modo == "mcp") {
      if (viz.executor_mcp) {
        std::optional<std::string> chave = viz.ler_chave ? viz.ler_chave(cfg.caminho(cfg.mcp_chave)) : std::nullopt;
        return viz.executor_mcp(*fila, terms, resultados, opcoes, dep, chave, cfg.mcp_porta_base);
      }
      log_.info("O modo MCP ainda nao esta disponivel nesta versao: os testes vao pelo modo classico");
    }
    return std::make_shared<FaseClassica>(std::make_unique<Executor>(*fila, terms, resultados, opcoes, dep));
  };

  std::shared_ptr<ExecutorDaFase> ex;
  double t0;
  {
    VigiaStop vigia(parar, stop);
    log_.info("Rodando " + std::to_string(fila->pendentes()) + " teste(s) pendentes em " +
              std::to_string(terms.size()) + " MT5");
    t0 = plataforma::agora();
    Ganchos ganchos(*fila, cfg, viz, raiz);
    Gancho ao_concluir = [&ganchos](const std::string& id) { ganchos.ao_concluir(id); };
    Gancho conferir = [&ganchos](const std::string& id) { ganchos.conferir_ticks(id); };
    ex = _rodar_ate_acabar(*fila, *parar, [&] {
      return _rodar_fases(cfg, *fila, terms, *parar, executor, ao_concluir, conferir, viz);
    });
  }  // the watcher ends here: the flag is set and its thread joined
  if (ex && ex->motivo_parada() == "login")
    log_.aviso("Parado: o MT5 nao conseguiu entrar na conta (ver logs\\AVISOS.txt)");
  log_.info("Fim em " + fixo((plataforma::agora() - t0) / 60.0, 1) + " min");
  comandos::cmd_status(cfg, a);
}

}  // namespace quorvex::agente
