#include "quorvex/execucao/modo_mcp.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "quorvex/execucao/mcp_config.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/relatorio.hpp"
#include "quorvex/testes/fila.hpp"
#include "quorvex/testes/teste.hpp"

namespace quorvex::modo_mcp {

namespace fs = std::filesystem;

namespace {

const registro::Registro LOG("quorvex");

bool comeca(std::string_view s, std::string_view prefixo) { return s.substr(0, prefixo.size()) == prefixo; }

// A path as the terminal receives it: whole, since the terminal runs in a
// folder of its own, where a relative path names something else.
std::string texto_do_caminho(const fs::path& p) { return plataforma::texto_utf8(fs::absolute(p)); }

// The text of a run id: a JSON text unchanged, a number in its decimal form;
// null stands for none.
std::optional<std::string> texto_do_id(const Json& objeto) {
  if (!objeto.is_object()) return std::nullopt;
  auto it = objeto.find("run_id");
  if (it == objeto.end() || it->is_null()) return std::nullopt;
  return texto_de_valor(*it);
}

}  // namespace

// ------------------------------------------------------------------ free functions

namespace {

// The pacing of RITMO_AMBIENTE laid over `op` and, when given, `mcp`; the
// members of the terminal MCP mode are passed over without it.
void ritmo(OpcoesMCP* mcp, OpcoesExecutor& op) {
  std::optional<std::string> bruto = plataforma::ambiente(RITMO_AMBIENTE);
  if (!bruto || bruto->empty()) return;
  Json v;
  try {
    v = ler_json(*bruto);
  } catch (const ErroValor& e) {  // not JSON, or not UTF-8
    LOG.aviso(std::string(RITMO_AMBIENTE) + " ignorado: " + e.what());
    return;
  }
  if (!v.is_object()) {
    LOG.aviso(std::string(RITMO_AMBIENTE) + " ignorado: nao e um objeto");
    return;
  }
  OpcoesMCP sem_mcp;  // where the mode's members go when there is no mode
  OpcoesMCP& m = mcp ? *mcp : sem_mcp;
  for (auto it = v.begin(); it != v.end(); ++it) {
    double* campo = it.key() == "largada_mcp_s"         ? &m.largada_mcp_s
                    : it.key() == "espera_conexao_s"    ? &m.espera_conexao_s
                    : it.key() == "tempo_cliente_s"     ? &m.tempo_cliente_s
                    : it.key() == "ocioso_teste_s"      ? &op.ocioso_teste_s
                    : it.key() == "espera_memoria_s"    ? &op.espera_memoria_s
                    : it.key() == "espera_sozinho_s"    ? &op.espera_sozinho_s
                    : it.key() == "pausa_fila_vazia_s"  ? &op.pausa_fila_vazia_s
                    : it.key() == "largada_max_s"       ? &op.largada_max_s
                    : it.key() == "relatorio_estavel_s" ? &op.relatorio_estavel_s
                                                        : nullptr;
    if (!campo || !it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < 0) {
      LOG.aviso(std::string(RITMO_AMBIENTE) + ": " + it.key() + " ignorado");
      continue;
    }
    *campo = it->get<double>();
  }
}

}  // namespace

void ritmo_do_ambiente(OpcoesMCP& mcp, OpcoesExecutor& op) { ritmo(&mcp, op); }

void ritmo_do_ambiente(OpcoesExecutor& op) { ritmo(nullptr, op); }

std::optional<std::string> ler_chave(const fs::path& arquivo) {
  std::string bytes;
  try {
    bytes = plataforma::ler_arquivo(arquivo);
  } catch (const ErroSO&) {
    return std::nullopt;  // missing or unreadable: no key
  }
  if (comeca(bytes, "\xEF\xBB\xBF")) bytes.erase(0, 3);
  std::string texto = utf8_estrito(bytes);  // not UTF-8: the caller's error
  texto = aparar(texto);
  if (texto.empty()) return std::nullopt;
  return texto;
}

std::optional<std::string> _run_id(const Json& r) {
  const std::string txt = mcp_cliente::texto_do_resultado(r);
  try {
    Json v = ler_json(txt);
    if (auto id = texto_do_id(v)) return id;
  } catch (const ErroJSON&) {
  }
  if (!r.is_object()) return std::nullopt;
  auto sc = r.find("structuredContent");
  if (sc == r.end()) return std::nullopt;
  return texto_do_id(*sc);
}

void _abrir_terminal(const Terminal& term, const std::string& exe, bool escondido) {
  const fs::path e = plataforma::caminho_utf8(exe);
  const fs::path programa = fs::absolute(e.is_absolute() || plataforma::absoluto_windows(exe)
                                             ? e
                                             : plataforma::caminho_windows(term.pasta, exe));
  abrir_processo({plataforma::texto_utf8(programa), "/portable"}, term.pasta, escondido);
}

// ------------------------------------------------------------------ the executor

ExecutorMCP::ExecutorMCP(Fila& fila_, std::vector<Terminal> terminais_, fs::path pasta_resultados,
                         OpcoesExecutor opcoes, DependenciasExecutor dep, OpcoesMCP mcp)
    : Executor(fila_, std::move(terminais_), std::move(pasta_resultados), std::move(opcoes), std::move(dep)),
      chave(std::move(mcp.chave)),
      porta_base(mcp.porta_base),
      largada_mcp_s(mcp.largada_mcp_s),
      espera_conexao_s(mcp.espera_conexao_s),
      fechar_no_fim(mcp.fechar_no_fim),
      tempo_cliente_s(mcp.tempo_cliente_s),
      relogio_atividade(std::move(mcp.relogio_atividade)),
      _abrir(mcp.abrir ? std::move(mcp.abrir) : Abrir(&_abrir_terminal)) {}

ExecutorMCP::~ExecutorMCP() = default;

std::int64_t ExecutorMCP::porta(const Terminal& term) const {
  for (size_t i = 0; i < terminais.size(); ++i)
    if (terminais[i].nome == term.nome) return porta_base + 1 + static_cast<std::int64_t>(i);
  throw ErroArgumento("terminal fora da rodada: " + term.nome);
}

const Terminal& ExecutorMCP::_term(const std::string& nome) const {
  for (const Terminal& t : terminais)
    if (t.nome == nome) return t;
  throw ErroArgumento("terminal fora da rodada: " + nome);
}

std::vector<std::string> ExecutorMCP::conectados() const {
  std::lock_guard<std::mutex> g(_trava_mcp);
  std::vector<std::string> v;
  for (const auto& [nome, cli] : clientes) v.push_back(nome);
  return v;
}

bool ExecutorMCP::caiu(const std::string& nome) const {
  std::lock_guard<std::mutex> g(_trava_mcp);
  return _caidos.count(nome) > 0;
}

std::shared_ptr<ClienteMCP> ExecutorMCP::cliente(const std::string& nome) const {
  std::lock_guard<std::mutex> g(_trava_mcp);
  auto it = clientes.find(nome);
  return it == clientes.end() ? nullptr : it->second;
}

void ExecutorMCP::_derrubar(const Terminal& term) {
  std::lock_guard<std::mutex> g(_trava_mcp);
  clientes.erase(term.nome);
  _caidos.insert(term.nome);
}

// ------------------------------------------------------------------ start and end

void ExecutorMCP::preparar() {
  if (!chave || chave->empty()) {
    avisos->avisar("mcp_sem_chave", SEM_CHAVE, false);
    return;
  }

  // Opening phase, one terminal at a time.
  std::vector<std::pair<std::string, std::shared_ptr<ClienteMCP>>> pendentes;
  std::set<std::string> sem_resposta;  // gave up on before the deadline
  for (const Terminal& t : terminais) {
    const std::int64_t p = porta(t);
    bool ligado = false;
    try {
      ligado = mcp_config::ligar_na_porta(t.pasta, static_cast<int>(p));
    } catch (const mcp_config::ChaveNaoEncontrada& e) {
      // Without its address line the server cannot be put at our port: this
      // terminal alone goes the classic way, as one that does not answer.
      LOG.aviso(t.nome + ": o MCP nao pode ser ligado (" + e.what() + "); vai pelo jeito classico");
      sem_resposta.insert(t.nome);
      continue;
    }
    if (!ligado) {
      LOG.aviso(t.nome + ": sem config\\assistant.ini; vai pelo jeito classico");
      continue;
    }
    if (t.processos({_nomes[0]}).empty()) {
      _abrir(t, op.exe_terminal, op.janelas_escondidas);
      plataforma::dormir(2 * largada_mcp_s);
    }
    pendentes.emplace_back(t.nome, std::make_shared<ClienteMCP>("http://127.0.0.1:" + std::to_string(p) + "/mcp",
                                                                chave, tempo_cliente_s));
  }

  // Connecting: every pending server once per pass, until the deadline.
  const double limite = plataforma::monotonico() + espera_conexao_s;
  while (!pendentes.empty() && plataforma::monotonico() < limite && !parar->definido()) {
    auto copia = pendentes;
    for (const auto& par : copia) {
      // Named copies: a lambda below cannot capture a structured binding
      // on every compiler the build meets.
      const std::string nome = par.first;
      const auto& cli = par.second;
      bool tirar = false;
      try {
        cli->iniciar();
        {
          std::lock_guard<std::mutex> g(_trava_mcp);
          clientes[nome] = cli;
        }
        LOG.info(nome + ": conectado pelo MCP (porta " + std::to_string(porta(_term(nome))) + ")");
        tirar = true;
      } catch (const ErroMCP&) {
        // Refused or answered with an error: tried again on the next pass.
      } catch (const std::exception& e) {
        // Connected but stalled past the client's limit, or a reply that
        // cannot be read: trying again would cost that much once more.
        LOG.aviso(nome + ": o MCP nao respondeu direito ao conectar (" + nome_do_erro(e) + ": " +
                  prefixo_cp(e.what(), 150) + "); vai pelo jeito classico");
        sem_resposta.insert(nome);
        tirar = true;
      }
      if (tirar)
        pendentes.erase(std::find_if(pendentes.begin(), pendentes.end(), [&](const auto& x) { return x.first == nome; }));
    }
    if (!pendentes.empty()) parar->esperar(2.0);
  }
  for (const auto& [nome, cli] : pendentes) sem_resposta.insert(nome);

  // Not answered: closed, switched off, reported; the classic way.
  for (const Terminal& t : terminais) {
    if (!sem_resposta.count(t.nome)) continue;
    t.fechar_com_educacao(_nomes, 20.0);
    mcp_config::ajustar(t.pasta, false);
    avisos->avisar("mcp_sem_conexao", t.nome + " nao respondeu pelo MCP; vai pelo jeito classico.", false);
  }
}

void ExecutorMCP::encerrar() {
  std::exception_ptr primeiro;
  std::set<std::string> pelo_mcp;
  {
    std::lock_guard<std::mutex> g(_trava_mcp);
    for (const auto& [nome, cli] : clientes) pelo_mcp.insert(nome);
  }
  for (const Terminal& t : terminais) {
    // Switched off first: with its server on a terminal hangs on closing far
    // more often. A terminal that cannot be switched off is still closed.
    try {
      mcp_config::ajustar(t.pasta, false);
    } catch (const std::exception& e) {
      LOG.aviso(t.nome + ": nao consegui desligar o MCP: " + e.what());
      if (!primeiro) primeiro = std::current_exception();
    }
    if (!fechar_no_fim || !pelo_mcp.count(t.nome)) continue;
    try {
      LOG.info(t.nome + ": MT5 " + t.fechar_com_educacao(_nomes, 30.0));
    } catch (const std::exception& e) {
      LOG.aviso(t.nome + ": nao consegui fechar o MT5: " + e.what());
      if (!primeiro) primeiro = std::current_exception();
    }
  }
  {
    std::lock_guard<std::mutex> g(_trava_mcp);
    clientes.clear();
  }
  if (primeiro) std::rethrow_exception(primeiro);
}

void ExecutorMCP::rodar() {
  std::exception_ptr falha;
  try {
    preparar();
    Executor::rodar();
  } catch (...) {
    falha = std::current_exception();
  }
  if (!falha) {
    encerrar();
    return;
  }
  try {
    encerrar();
  } catch (...) {
    // Already logged terminal by terminal; the run's own failure is the one
    // the caller must see.
  }
  std::rethrow_exception(falha);
}

// ------------------------------------------------------------------ one test

ResultadoTeste ExecutorMCP::executar(const Terminal& term, const Reserva& res) {
  std::shared_ptr<ClienteMCP> cli;
  bool caido = false;
  {
    std::lock_guard<std::mutex> g(_trava_mcp);
    auto it = clientes.find(term.nome);
    if (it != clientes.end()) cli = it->second;
    caido = _caidos.count(term.nome) > 0;
  }
  if (!cli) {
    // A fallen terminal never goes the classic way: it may still be hanging.
    if (caido) return {false, std::string(TERMINAL_CAIU) + ": ja tinha caido nesta rodada"};
    return Executor::executar(term, res);
  }
  if (res.teste.otimizacao != 0) {
    std::lock_guard<std::mutex> g(_otimizacao);
    return _executar_mcp(term, *cli, res, true);
  }
  return _executar_mcp(term, *cli, res, false);
}

Json ExecutorMCP::_chamar(ClienteMCP& cli, const std::string& nome, const Json& args) {
  if (std::find(PERMITIDAS.begin(), PERMITIDAS.end(), nome) == PERMITIDAS.end())
    throw ErroPermissao("ferramenta do MCP nao permitida: " + nome);
  return cli.chamar_ferramenta(nome, args);
}

ResultadoTeste ExecutorMCP::_executar_mcp(const Terminal& term, ClienteMCP& cli, const Reserva& res,
                                          bool otimizacao) {
  // The tester files; a failure here reaches the runner and no tool is called.
  const TesteMT5& t = res.teste;
  const std::string id = t.id();
  const fs::path pasta_testador = plataforma::caminho_windows(term.pasta, "MQL5\\Profiles\\Tester");
  const fs::path ini = pasta_testador / plataforma::caminho_utf8(id + ".ini");
  const fs::path st = pasta_testador / plataforma::caminho_utf8(id + ".set");
  std::vector<std::string> linhas;
  for (std::string& l : t.linhas_ini("reports\\" + id)) {
    bool fora = std::any_of(LINHAS_FORA.begin(), LINHAS_FORA.end(), [&](std::string_view p) { return comeca(l, p); });
    if (!fora) linhas.push_back(std::move(l));
  }
  std::vector<std::string> linhas_set = t.linhas_set();
  gravar_utf16(ini, linhas);
  gravar_utf16(st, linhas_set);
  const std::string ferramenta = otimizacao ? "tester_run_optimization" : "tester_run_backtest";
  const double limite_s = (otimizacao ? op.timeout_otimizacao_min : op.timeout_min) * 60.0;

  try {
    // The starting line: one start at a time, `largada_mcp_s` apart.
    Json r;
    std::optional<std::string> run_id;
    {
      std::lock_guard<std::mutex> largada(_largada_mcp);
      Json args = Json::object();
      args["config_path"] = texto_do_caminho(ini);
      args["inputs_path"] = texto_do_caminho(st);
      args["wait"] = false;
      r = _chamar(cli, ferramenta, args);  // a failure releases the line at once
      run_id = _run_id(r);
      plataforma::dormir(largada_mcp_s);
    }
    if (!run_id || run_id->empty())
      return {false, "mcp_sem_run_id: " + prefixo_cp(mcp_cliente::texto_do_resultado(r), 200)};

    Atividade ativ(term, _nomes, relogio_atividade);
    std::optional<Json> resumo = _esperar(cli, *run_id, limite_s, &ativ);
    if (!resumo) {
      if (parar->definido()) {
        _parar_teste(cli, *run_id);
        return {false, PARADO_PELO_USUARIO};
      }
      _parar_teste(cli, *run_id);
      const double parado = ativ.parado_ha();
      if (parado >= op.ocioso_teste_s) {
        LOG.aviso(term.nome + ": MT5 parado ha " + fixo(parado, 0) + " s no meio do teste pelo MCP; fechando");
        term.fechar_tudo(_nomes);
        _derrubar(term);
        return {false, std::string(TERMINAL_CAIU) + ": travou (parado ha " + fixo(parado / 60.0, 0) + " min)"};
      }
      return {false, "timeout"};
    }
    if (!otimizacao) {
      std::string simbolo;
      if (resumo->is_object()) {
        auto s = resumo->find("symbol");
        if (s != resumo->end()) simbolo = texto_de_valor(*s);
      }
      // A test without a symbol runs on whatever the terminal chose: there is
      // nothing to compare its summary with.
      if (!t.simbolo.empty() && minusculas(simbolo) != minusculas(t.simbolo)) return {false, RELATORIO_VAZIO};
    }
    return {true, _guardar(term, cli, res, *run_id, *resumo, otimizacao)};
  } catch (const ErroMCP& e) {
    return {false, "mcp_erro: " + prefixo_cp(e.what(), 200)};
  } catch (const ErroSO& e) {
    _derrubar(term);
    return {false, std::string(TERMINAL_CAIU) + ": " + nome_do_erro(e) + ": " + prefixo_cp(e.what(), 150)};
  } catch (const std::system_error& e) {  // a file-system failure of the standard library
    _derrubar(term);
    return {false, std::string(TERMINAL_CAIU) + ": " + nome_do_erro(e) + ": " + prefixo_cp(e.what(), 150)};
  }
}

std::optional<Json> ExecutorMCP::_esperar(ClienteMCP& cli, const std::string& run_id, double limite_s,
                                          Atividade* ativ) {
  const double fim = plataforma::monotonico() + limite_s;
  while (plataforma::monotonico() < fim) {
    if (parar->definido()) return std::nullopt;
    if (ativ && ativ->parado_ha() >= op.ocioso_teste_s) return std::nullopt;
    const double resta = fim - plataforma::monotonico();
    Json args = Json::object();
    args["run_id"] = run_id;
    args["timeout_sec"] = static_cast<std::int64_t>(std::trunc(std::min(60.0, std::max(1.0, resta))));
    _chamar(cli, "tester_wait", args);
    if (auto r = _resumo(cli, run_id)) return r;
  }
  return std::nullopt;
}

std::optional<Json> ExecutorMCP::_resumo(ClienteMCP& cli, const std::string& run_id) {
  Json v;
  try {
    Json args = Json::object();
    args["run_id"] = run_id;
    args["file_format"] = "json";
    v = ler_json(mcp_cliente::texto_do_resultado(_chamar(cli, "tester_get_report", args)));
  } catch (const ErroMCP&) {
    return std::nullopt;
  } catch (const ErroJSON&) {
    return std::nullopt;
  }
  // The server answers with the last finished run, which may be an earlier
  // test's: only this run's summary (or one without an id) counts.
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("run_id");
  if (it != v.end() && texto_de_valor(*it) != run_id) return std::nullopt;
  return v;
}

void ExecutorMCP::_parar_teste(ClienteMCP& cli, const std::string& run_id) {
  try {
    Json args = Json::object();
    args["run_id"] = run_id;
    _chamar(cli, "tester_stop", args);
  } catch (const ErroMCP&) {
  }
}

std::string ExecutorMCP::_guardar(const Terminal& term, ClienteMCP& cli, const Reserva& res,
                                  const std::string& run_id, const Json& resumo, bool otimizacao) {
  const std::string id = res.teste.id();
  const std::string ext = otimizacao ? ".xml" : ".xlsx";
  const fs::path no_mt5 =
      plataforma::caminho_windows(term.pasta, "MQL5\\Files\\agente") / plataforma::caminho_utf8(id + ".xml");
  plataforma::criar_pastas(no_mt5.parent_path());
  validar_bateria(res.bateria);  // it becomes a folder name
  const fs::path destino = resultados / plataforma::caminho_utf8(res.bateria) / plataforma::caminho_utf8(id + ext);
  plataforma::criar_pastas(destino.parent_path());

  // The summary first, so it stays even when the report fails.
  OpcoesJson forma;
  forma.recuo = 1;
  forma.so_ascii = false;
  fs::path arq_resumo = destino;
  arq_resumo.replace_extension(".json");
  plataforma::gravar_atomico(arq_resumo, substituir(escrever_json(resumo, forma), "\n", "\r\n"));

  Json args = Json::object();
  args["run_id"] = run_id;
  args["file_format"] = "xml";
  args["path"] = texto_do_caminho(no_mt5);
  _chamar(cli, "tester_get_report", args);

  std::error_code ec;
  fs::path gravado = no_mt5;
  if (!fs::exists(gravado, ec)) gravado.replace_extension(".xlsx");
  if (!fs::exists(gravado, ec)) throw ErroMCP("o MCP nao gravou o relatorio em " + texto_do_caminho(no_mt5));
  plataforma::mover_arquivo(gravado, destino);
  if (otimizacao && ler_otimizacao(destino).linhas() == 0)
    throw ErroMCP("planilha da otimizacao vazia ou em formato desconhecido");
  return plataforma::texto_utf8(destino);
}

}  // namespace quorvex::modo_mcp
