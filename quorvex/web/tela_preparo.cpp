// The setup and maintenance services of the web interface: terminal
// preparation, broker account, PC and settings, clean-up, translations, terms,
// update and the companion screen.
//
// Each service hands its request to the module that does the work (preparar,
// conta, limpeza, termos, atualizacao, traducoes, corvath) and turns that
// module's refusal into ErroDoPedido with the same sentence. The services
// that need the test terminals or the program files free refuse while the
// agent runs (or a throughput diagnosis, which holds the same lock).
#include "quorvex/web/tela.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "quorvex/execucao/conta.hpp"
#include "quorvex/execucao/executor.hpp"
#include "quorvex/execucao/limpeza.hpp"
#include "quorvex/execucao/memoria.hpp"
#include "quorvex/execucao/preparar.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/nucleo/versao.hpp"
#include "quorvex/relatorios/parametros_mq5.hpp"
#include "quorvex/resultados/ia_local.hpp"
#include "quorvex/servicos/acoes.hpp"
#include "quorvex/servicos/atualizacao.hpp"
#include "quorvex/servicos/corvath.hpp"
#include "quorvex/servicos/termos.hpp"
#include "quorvex/servicos/traducoes.hpp"
#include "quorvex/testes/pc.hpp"

namespace quorvex::tela {

namespace fs = std::filesystem;

namespace {

const registro::Registro log("quorvex");

/// The processes that make a test terminal "open".
const NomesProcesso NOMES_MT5 = {"terminal64.exe", "metatester64.exe"};

/// A request value as text: falsy values give `padrao`.
std::string texto_de(const Json& corpo, const char* k, const char* padrao) {
  if (!corpo.is_object()) throw ErroTipo("o corpo do pedido nao e um objeto JSON");
  auto it = corpo.find(k);
  if (it == corpo.end() || acoes::vazio(*it)) return padrao;
  return it->is_string() ? it->get<std::string>() : escrever_json(*it, {.so_ascii = false});
}

/// A value in its text form ("" for null): 111 and "111" read alike.
std::string texto_simples(const Json& v) { return v.is_null() ? std::string() : texto_de_valor(v); }

Json objeto(std::initializer_list<std::pair<const char*, Json>> pares) {
  Json o = Json::object();
  for (const auto& [k, v] : pares) o[k] = v;
  return o;
}

/// The dashboard's agent state {rodando, parando, stop_min}: "while the agent
/// runs" is its `rodando`, which a running throughput diagnosis holds too (it
/// takes the same single-instance lock).
Json estado_do_agente(const App& app) { return acoes::estado_agente(app.raiz); }

bool agente_rodando(const App& app) { return estado_do_agente(app).value("rodando", false); }

/// The folder name of a terminal as the board shows it ("T1").
std::string nome_do_terminal(const fs::path& pasta) { return Terminal(pasta).nome; }

/// The configured test-terminal folders, in settings order.
std::vector<fs::path> pastas_dos_terminais(const Config& cfg) {
  std::vector<fs::path> r;
  for (const std::string& t : cfg.terminais) r.push_back(plataforma::caminho_utf8(t));
  return r;
}

/// GB with 2 decimals.
double gb2(std::uint64_t bytes) { return arredondar(static_cast<double>(bytes) / static_cast<double>(GB), 2); }

/// In a development build only: the update test values a child process of a
/// test is given in the file named by TARVELON_TESTE_ATUALIZACAO ({"versao",
/// "arquivo_ca", "url", "chave_publica"}), applied once before the first
/// update service runs, so that a test can drive the whole update of a real
/// `tarvelon tela`. The installed build never looks at it.
void atualizacao_de_teste() {
  if constexpr (versao::EMPACOTADO) return;
  static std::once_flag uma_vez;
  std::call_once(uma_vez, [] {
    const auto arq = plataforma::ambiente("TARVELON_TESTE_ATUALIZACAO");
    if (!arq || arq->empty()) return;
    const Json t = ler_json_arquivo(plataforma::caminho_utf8(*arq));
    atualizacao::Fixos f = atualizacao::fixos();
    f.empacotado = true;
    f.versao = t.value("versao", f.versao);
    f.arquivo_ca = t.value("arquivo_ca", f.arquivo_ca);
    atualizacao::definir_fixos(f);
    if (t.contains("url")) App::opcoes_atualizacao.url = t["url"].get<std::string>();
    if (t.contains("chave_publica")) App::opcoes_atualizacao.chave_publica = t["chave_publica"].get<std::string>();
  });
}

/// One limits file written at a time per process.
std::mutex trava_limites;

}  // namespace

// ---------------------------------------------------------------------------
// Class-level state

std::unique_ptr<preparar::Preparador> App::_PREPARADOR = std::make_unique<preparar::Preparador>();
std::unique_ptr<conta::Conferencia> App::_conferencia = std::make_unique<conta::Conferencia>();
std::unique_ptr<conta::MemoriaEventos> App::_memoria_contas = std::make_unique<conta::MemoriaEventos>();
App::Esperas App::esperas;
std::function<void(int)> App::_sair = [](int status) { std::_Exit(status); };
atualizacao::Opcoes App::opcoes_atualizacao;

void App::_reiniciar_preparo() {
  esperas = Esperas{};
  _PREPARADOR = std::make_unique<preparar::Preparador>();
  _conferencia = std::make_unique<conta::Conferencia>();
  _memoria_contas = std::make_unique<conta::MemoriaEventos>();
  _sair = [](int status) { std::_Exit(status); };
  opcoes_atualizacao = {};
}

// ---------------------------------------------------------------------------
// Terms and update

Json App::termos() const { return quorvex::termos::situacao(raiz); }

Json App::termos_aceitar(const Json& corpo) const {
  const std::string versao = texto_de(corpo, "versao", "");
  auto it = corpo.find("aceito");
  const bool aceito = it != corpo.end() && !acoes::vazio(*it);
  const std::string idioma = texto_de(corpo, "idioma", "pt");
  try {
    return quorvex::termos::aceitar(raiz, versao, aceito, idioma);
  } catch (const quorvex::termos::ErroTermos& e) {
    throw ErroDoPedido(e.what());
  }
}

Json App::atualizacao() const {
  atualizacao_de_teste();
  return atualizacao::situacao(raiz);
}

Json App::atualizacao_verificar() const {
  atualizacao_de_teste();
  try {
    return atualizacao::verificar_e_baixar(raiz, opcoes_atualizacao);
  } catch (const atualizacao::ErroAtualizacao& e) {
    throw ErroDoPedido(e.what());
  }
}

Json App::atualizacao_instalar() const {
  atualizacao_de_teste();
  const bool rodando = agente_rodando(*this);
  std::string versao;
  try {
    versao = atualizacao::instalar(raiz, rodando);
  } catch (const atualizacao::ErroAtualizacao& e) {
    throw ErroDoPedido(e.what());
  }
  // The installer works over the program's own folder: this process goes
  // soon, whatever still runs (requests, a copy, a login check), and runs no
  // destructor on its way out, since request threads still use the record.
  std::thread([sair = _sair, espera = esperas.sair_s] {
    try {
      plataforma::nomear_thread("tela-sair");
      plataforma::dormir(espera);
    } catch (...) {
    }
    sair(0);
  }).detach();
  log.info("tela: instalando a versao " + versao + "; a plataforma fecha em instantes");
  return objeto({{"versao", versao},
                 {"mensagem", "Instalando a versão " + versao + ". A plataforma vai fechar e abrir de novo."}});
}

// ---------------------------------------------------------------------------
// Translations

Json App::traducoes(const std::string& idioma) const {
  try {
    return quorvex::traducoes::linhas(raiz, idioma, WEB());
  } catch (const quorvex::traducoes::ErroTraducao& e) {
    throw ErroDoPedido(e.what());
  }
}

Json App::traducoes_resumo() const { return quorvex::traducoes::relatorio(raiz, WEB()); }

std::string App::traducoes_csv(const std::string& idioma) const {
  try {
    return quorvex::traducoes::exportar_csv(raiz, idioma, WEB());
  } catch (const quorvex::traducoes::ErroTraducao& e) {
    throw ErroDoPedido(e.what());
  }
}

Json App::traducao_salvar(const Json& corpo) const {
  const Json idioma = membro(corpo, "idioma");
  try {
    return quorvex::traducoes::salvar(raiz, idioma.is_string() ? idioma.get<std::string>() : texto_simples(idioma),
                                      membro(corpo, "pt"), membro(corpo, "texto"),
                                      !acoes::vazio(membro(corpo, "revisado")), WEB());
  } catch (const quorvex::traducoes::ErroTraducao& e) {
    throw ErroDoPedido(e.what());
  }
}

Json App::traducao_desfazer(const Json& corpo) const {
  const Json idioma = membro(corpo, "idioma");
  try {
    return quorvex::traducoes::desfazer(raiz, idioma.is_string() ? idioma.get<std::string>() : texto_simples(idioma),
                                        membro(corpo, "pt"));
  } catch (const quorvex::traducoes::ErroTraducao& e) {
    throw ErroDoPedido(e.what());
  }
}

std::optional<std::string> App::idioma_padrao() const {
  std::string bruto;
  try {
    bruto = plataforma::ler_arquivo(raiz / "dados" / "idioma_padrao.txt");
  } catch (const ErroSO&) {
    return std::nullopt;
  }
  if (!utf8_valido(bruto)) throw ErroDecodificacao("dados/idioma_padrao.txt nao esta em UTF-8");
  const std::string codigo = minusculas(aparar(bruto));
  if (codigo == "pt") return codigo;
  for (auto c : quorvex::traducoes::IDIOMAS)
    if (codigo == c) return codigo;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Companion screen

Json App::corvath() const {
  Json contas = Json::array();
  for (const Json& c : corvath::contas()) contas.push_back(_limpo_json(c));
  return objeto({{"pasta", plataforma::texto_utf8(corvath::pasta())},
                 {"contas", std::move(contas)},
                 {"instancias", corvath::instancias()}});
}

Json App::corvath_diario(const std::string& login) const {
  try {
    return objeto({{"linhas", corvath::diario(login)}});
  } catch (const corvath::ErroCorvath& e) {
    throw ErroDoPedido(e.what());
  }
}

Json App::corvath_acao(const Json& corpo) const {
  // Only the JSON value true: a text "true" or a 1 is no click on the screen.
  const Json confirmado = membro(corpo, "confirmado");
  if (!confirmado.is_boolean() || !confirmado.get<bool>()) throw ErroDoPedido("confirme a ação na tela antes");
  try {
    const Json status = corvath::conta(texto_simples(membro(corpo, "conta")));
    const Json acao = membro(corpo, "acao");
    const std::string linha = corvath::montar_acao(status, acao.is_string() ? acao.get<std::string>() : texto_simples(acao),
                                                   membro(corpo, "magic"), membro(corpo, "valor"));
    const Json login = status.contains("conta") && status["conta"].is_object() ? status["conta"].value("login", Json())
                                                                                 : Json();
    return corvath::enviar_acao(texto_simples(login), linha, esperas.corvath_s);
  } catch (const corvath::ErroCorvath& e) {
    throw ErroDoPedido(e.what());
  }
}

Json App::corvath_sugestoes(const std::string& login) const {
  // The best version of each approved robot, in the Results screen's order.
  const Json candidatos = _melhores_aprovados(true);

  // The limits already written for the account: the page lists them as rows,
  // one per magic number (the last of equal ones, where the first stood).
  Json atuais = Json::array();
  if (corvath::login_valido(login)) {
    try {
      Json por_magic = Json::object();
      for (const Json& l : corvath::ler_limites(login))
        if (l.contains("magic")) por_magic[texto_simples(l["magic"])] = l;
      for (Json& linha : por_magic) atuais.push_back(std::move(linha));
    } catch (const Erro&) {
      atuais = Json::array();  // an unreadable limits file shows as none
    }
  }

  // The robots' recorded inputs, by robot name in lower case.
  Json padroes = Json::object();
  const Json registro = parametros_mq5::Registro(raiz / "dados" / "robos_parametros.json").tudo();
  if (registro.is_object()) {
    for (const auto& [chave, entrada] : registro.items()) {
      if (!entrada.is_object()) continue;
      Json entradas = Json::object();
      const Json params = entrada.value("parametros", Json::array());
      if (params.is_array())
        for (const Json& p : params) {
          if (!p.is_object() || !p.contains("nome") || p["nome"].is_null()) continue;
          const std::string nome = texto_simples(p["nome"]);
          if (nome.empty()) continue;
          entradas[nome] = p.value("valor", Json());
        }
      padroes[minusculas(nome_robo(entrada.value("robo", Json())))] = std::move(entradas);
    }
  }
  return objeto({{"sugestoes", corvath::sugestoes(candidatos, padroes)}, {"atuais", std::move(atuais)}});
}

Json App::corvath_limites(const Json& corpo) const {
  const Json linhas = membro(corpo, "linhas");
  if (!linhas.is_array() || linhas.empty()) throw ErroDoPedido("nenhum robô marcado");
  Json primeiras = Json::array();
  for (const Json& l : linhas) {
    if (primeiras.size() >= 500) break;
    primeiras.push_back(l);
  }
  try {
    // Two saves of one account would race for the same file.
    std::lock_guard<std::mutex> g(trava_limites);
    return corvath::gravar_limites(texto_simples(membro(corpo, "conta")), primeiras);
  } catch (const corvath::ErroCorvath& e) {
    throw ErroDoPedido(e.what());
  }
}

// ---------------------------------------------------------------------------
// PC and settings

Json App::_json_arq(const std::string& rel) const {
  try {
    return ler_json_arquivo(raiz / plataforma::caminho_utf8(rel), true);
  } catch (const Erro&) {
    return nullptr;
  }
}

namespace {

/// The editable settings, in the PC screen's order.
const std::vector<std::string> EDITAVEIS = {"modo",           "quantos",          "cpu_max_pct",     "timeout_min",
                                            "espaco_minimo_gb", "reserva_piso_gb", "reserva_pct",     "limpeza_automatica",
                                            "avisos_na_tela", "ticks_automatico", "ia_modelo"};

/// A reserve setting as the board reckons with it: the file's value when it
/// reads as a finite number (a number, or a text holding one), else the one
/// in use. A hand-written value the agent refuses must not keep the screen
/// that mends it from opening; the refusal itself is shown beside it.
double reserva_de(const Json& v, double em_uso) {
  std::optional<double> d;
  if (v.is_number()) d = como_double(v);
  else if (v.is_string()) d = ler_decimal(v.get_ref<const std::string&>());
  return d && std::isfinite(*d) ? *d : em_uso;
}

}  // namespace

Json App::recusa_config() const {
  try {
    const ConfigLida lida = carregar_lida(arq_config());
    return lida.recusa ? Json(*lida.recusa) : Json(nullptr);
  } catch (const Erro& e) {
    return e.what();
  }
}

Json App::meu_pc() const {
  const InfoPC info = quorvex::info();
  const std::shared_ptr<const Config> c = cfg();
  Json arquivo = _json_arq("agente.json");
  if (!arquivo.is_object()) arquivo = Json::object();
  const Json em_uso = c->para_json();
  Json config = Json::object();
  for (const std::string& k : EDITAVEIS) config[k] = arquivo.contains(k) ? arquivo[k] : em_uso.value(k, Json());

  Json terminais = Json::array();
  for (const fs::path& p : pastas_dos_terminais(*c)) {
    std::error_code ec;
    const bool existe = fs::is_regular_file(plataforma::caminho_windows(p, "terminal64.exe"), ec) ||
                        fs::is_directory(p, ec);
    terminais.push_back(objeto({{"pasta", plataforma::texto_utf8(p)}, {"existe", existe}}));
  }
  const Json disco = c->terminais.empty()
                         ? Json(nullptr)
                         : Json(arredondar(limpeza::espaco_livre_gb(plataforma::caminho_utf8(c->terminais.front())), 1));
  const double reserva = memoria::reserva_gb(info.memoria_total_gb, reserva_de(config["reserva_piso_gb"], c->reserva_piso_gb),
                                             reserva_de(config["reserva_pct"], c->reserva_pct));

  Json pc = objeto({{"nucleos_fisicos", info.nucleos_fisicos},
                    {"nucleos_logicos", info.nucleos_logicos},
                    {"memoria_total_gb", info.memoria_total_gb},
                    {"memoria_livre_gb", info.memoria_livre_gb},
                    {"reserva_gb", arredondar(reserva, 1)},
                    {"sugerido_pelo_pc", info.terminais_sugeridos()},
                    {"disco_livre_gb", disco}});
  Json consumo = _json_arq("dados/consumo_memoria.json");
  if (consumo.is_null() || consumo.empty()) consumo = Json::object();
  Json modelos = Json::array();
  try {
    for (const std::string& m : ia_local::modelos()) modelos.push_back(m);
  } catch (const Erro&) {
    modelos = Json::array();  // a model server that answers nonsense has no models to offer
  }
  return objeto({{"pc", std::move(pc)},
                 {"diagnostico", _json_arq("dados/diagnostico.json")},
                 {"versao_mt5", _json_arq("dados/versao_mt5.json")},
                 {"consumo", std::move(consumo)},
                 {"config", std::move(config)},
                 {"recusa_config", recusa_config()},
                 {"terminais", std::move(terminais)},
                 {"agente", estado_do_agente(*this)},
                 {"ia_modelos", std::move(modelos)}});
}

std::string App::diagnostico() const {
  try {
    return acoes::iniciar_diagnostico(raiz, abrir_agente);
  } catch (const acoes::ErroDeAcao& e) {
    throw ErroDoPedido(e.what());
  }
}

Json App::salvar_config(const Json& mudancas) {
  // The file and the settings in use change together: a preparation that
  // ends meanwhile swaps the settings under the same lock, so neither change
  // is lost and no reader sees a half-changed record.
  std::lock_guard<std::mutex> g(ajustes_->trava);
  Json salvo;
  try {
    salvo = acoes::salvar_config(arq_config(), mudancas, static_cast<std::int64_t>(ajustes_->cfg->terminais.size()));
  } catch (const acoes::ErroDeAcao& e) {
    throw ErroDoPedido(e.what());
  }
  Json em_uso = ajustes_->cfg->para_json();
  for (auto it = salvo.begin(); it != salvo.end(); ++it) em_uso[it.key()] = *it;
  ajustes_->cfg = std::make_shared<const Config>(Config::de_json(em_uso));
  Json r = Json::object();
  r["salvo"] = std::move(salvo);
  r["agente_rodando"] = agente_rodando(*this);
  return r;
}

// ---------------------------------------------------------------------------
// Clean-up

Json App::limpeza_previa() const {
  const limpeza::Resultado r = limpeza::limpar(pastas_dos_terminais(*cfg()), true);
  std::vector<std::pair<std::string, std::uint64_t>> motivos = r.por_motivo;
  std::stable_sort(motivos.begin(), motivos.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Json por_motivo = Json::array();
  for (const auto& [motivo, bytes] : motivos) por_motivo.push_back(objeto({{"motivo", motivo}, {"gb", gb2(bytes)}}));
  return objeto({{"arquivos", r.arquivos}, {"gb", gb2(r.bytes)}, {"por_motivo", std::move(por_motivo)}});
}

Json App::limpar() const {
  if (agente_rodando(*this))
    throw ErroDoPedido("o agente esta rodando; pare o agente antes de limpar (ele tambem limpa sozinho ao comecar)");
  const limpeza::Resultado r = limpeza::limpar(pastas_dos_terminais(*cfg()), false);
  return objeto({{"arquivos", r.arquivos}, {"gb", gb2(r.bytes)}});
}

// ---------------------------------------------------------------------------
// Terminal preparation

namespace {

/// Sets "terminais" in the settings file `arq` through the one settings
/// writer, every other key kept in its place. A file edited by hand into
/// something unreadable while the copy ran is left as it is, and the trader
/// is told what to fix; the copies stay.
void gravar_terminais(const fs::path& arq, const std::vector<std::string>& pastas) {
  Json mudanca = Json::object();
  mudanca["terminais"] = pastas;
  try {
    gravar_config(arq, mudanca);
  } catch (const ErroLink& e) {
    throw ErroValor("os MT5 de teste foram copiados, mas " + std::string(e.what()));
  } catch (const ErroValor& e) {
    throw ErroValor("os MT5 de teste foram copiados, mas o agente.json nao pode ser lido (" + std::string(e.what()) +
                    "); corrija o arquivo e prepare de novo");
  } catch (const ErroTipo&) {
    throw ErroValor("os MT5 de teste foram copiados, mas o agente.json nao guarda um objeto JSON; corrija o "
                    "arquivo e prepare de novo");
  }
}

/// The installations offered, leaving out the configured test terminals.
std::vector<preparar::Instalacao> instalacoes_de(const Config& cfg) {
  return preparar::achar_instalacoes(std::nullopt, std::nullopt, cfg.terminais);
}

/// How many test terminals the request asks for: a number cut toward zero, or
/// a text holding a whole decimal number; none for anything else.
std::optional<int> quantidade(const Json& v) {
  auto limitado = [](double d) { return static_cast<int>(std::clamp(d, -1.0, 1000.0)); };
  if (v.is_number_unsigned()) return limitado(static_cast<double>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 1000)));
  if (v.is_number_integer()) return limitado(static_cast<double>(v.get<std::int64_t>()));
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return limitado(std::trunc(d));
  }
  if (v.is_string()) {
    static const Regex inteiro(R"(\s*[+-]?[0-9]+\s*)");
    const std::string& s = v.get_ref<const std::string&>();
    if (!inteiro.casa_inteiro(s)) return std::nullopt;
    if (auto n = ler_inteiro(aparar(s))) return limitado(static_cast<double>(*n));
    return aparar(s)[0] == '-' ? -1 : 1000;  // beyond 64 bits: far out of range either way
  }
  return std::nullopt;
}

}  // namespace

Json App::preparar() const {
  const std::shared_ptr<const Config> c = cfg();
  Json instalacoes = Json::array();
  try {
    for (const auto& i : instalacoes_de(*c)) instalacoes.push_back(i.para_json());
  } catch (const ErroSO&) {
    instalacoes = Json::array();
  }
  return objeto({{"instalacoes", std::move(instalacoes)},
                 {"sugerido", preparar::sugerir_quantos()},
                 {"maximo", preparar::MAX_COPIAS},
                 {"destino", plataforma::texto_utf8(raiz / "terminais")},
                 {"atuais", c->terminais},
                 {"estado", _PREPARADOR->estado()}});
}

Json App::preparar_comecar(const Json& corpo) {
  if (agente_rodando(*this)) throw ErroDoPedido("pare o agente antes de preparar os MT5 de teste");
  const std::shared_ptr<const Config> c = cfg();
  std::map<std::string, preparar::Instalacao> por_pasta;
  for (auto& i : instalacoes_de(*c)) por_pasta.emplace(minusculas(i.instalacao), std::move(i));

  const Json pedida = membro(corpo, "instalacao");
  const std::string chave = !acoes::vazio(pedida) ? minusculas(texto_simples(pedida)) : std::string();
  auto it = por_pasta.find(chave);
  if (it == por_pasta.end()) throw ErroDoPedido("escolha um dos MT5 da lista");
  const std::optional<int> quantos = quantidade(membro(corpo, "quantos"));
  if (!quantos) throw ErroDoPedido("quantidade inválida");

  const preparar::Instalacao& inst = it->second;
  // The completion step runs on the job's thread, maybe after this record is
  // gone: it holds the settings' shared state, not the record.
  auto ao_fim = [arq = arq_config(), ajustes = ajustes_](const std::vector<std::string>& pastas) {
    gravar_terminais(arq, pastas);
    std::lock_guard<std::mutex> g(ajustes->trava);
    Config novo = *ajustes->cfg;
    novo.terminais = pastas;
    ajustes->cfg = std::make_shared<const Config>(std::move(novo));
  };
  try {
    return _PREPARADOR->comecar(plataforma::caminho_utf8(inst.instalacao),
                                inst.dados.empty() ? std::nullopt
                                                   : std::optional<fs::path>(plataforma::caminho_utf8(inst.dados)),
                                raiz / "terminais", *quantos, ao_fim);
  } catch (const preparar::ErroPreparo& e) {
    throw ErroDoPedido(e.what());
  }
}

// ---------------------------------------------------------------------------
// Broker account

bool App::_mt5_aberto(const fs::path& pasta) { return !Terminal(pasta).processos(NOMES_MT5).empty(); }

std::vector<fs::path> App::_terminais_conta() const {
  std::vector<fs::path> r = pastas_dos_terminais(*cfg());
  if (r.empty()) throw ErroDoPedido("nenhum MT5 de teste na configuracao (agente.json)");
  return r;
}

void App::_sem_agente(const std::string& acao) const {
  if (agente_rodando(*this)) throw ErroDoPedido("pare o agente antes de " + acao + " (ele usa os MT5 de teste)");
}

Json App::conta() const {
  const std::vector<fs::path> terminais = pastas_dos_terminais(*cfg());
  if (terminais.empty())
    return objeto({{"terminais", Json::array()},
                   {"sem_conta", true},
                   {"falhou", Json::array()},
                   {"diferentes", Json::array()},
                   {"conferencia", objeto({{"rodando", false}})}});
  // One look at the process list for every terminal: the board is polled.
  std::vector<plataforma::InfoProcesso> mt5;
  for (const auto& p : plataforma::sistema().processos())
    if (std::find(NOMES_MT5.begin(), NOMES_MT5.end(), minusculas(p.nome)) != NOMES_MT5.end()) mt5.push_back(p);
  auto aberto = [&mt5](const fs::path& pasta) {
    if (mt5.empty()) return false;
    const Terminal t(pasta);
    return std::any_of(mt5.begin(), mt5.end(), [&](const plataforma::InfoProcesso& p) { return t._e_meu(p); });
  };
  Json r = conta::situacao(terminais, aberto, _memoria_contas.get()).para_json();
  r["conferencia"] = _conferencia->estado();
  return r;
}

Json App::conta_entrar() const {
  _sem_agente("entrar na conta");
  const fs::path principal = _terminais_conta().front();
  const std::string nome = nome_do_terminal(principal);
  if (_mt5_aberto(principal))
    throw ErroDoPedido("o MT5 do " + nome + " ja esta aberto: entre na conta nele (Arquivo > Conectar-se a conta)");
  try {
    conta::abrir_para_entrar(principal);
  } catch (const conta::ErroConta& e) {
    throw ErroDoPedido(e.what());
  }
  return objeto({{"terminal", nome}});
}

Json App::conta_copiar() const {
  _sem_agente("copiar a conta");
  const std::vector<fs::path> terminais = _terminais_conta();
  try {
    return conta::copiar_login(terminais.front(), std::vector<fs::path>(terminais.begin() + 1, terminais.end()),
                               &App::_mt5_aberto)
        .para_json();
  } catch (const conta::ErroConta& e) {
    throw ErroDoPedido(e.what());
  }
}

Json App::conta_conferir() const {
  _sem_agente("conferir a conta");
  const fs::path principal = _terminais_conta().front();
  const std::string nome = nome_do_terminal(principal);
  // A running check has opened the terminal itself: say that it is busy,
  // not that the trader should close it.
  if (_conferencia->estado().value("rodando", false)) throw ErroDoPedido("ja estou conferindo; espere terminar");
  if (_mt5_aberto(principal)) throw ErroDoPedido("feche o MT5 do " + nome + " antes de conferir");
  // Started minimised from its own folder, in portable mode; closed as a
  // person would close it, by force after the wait.
  auto abrir = [](const fs::path& p) {
    abrir_processo({plataforma::texto_utf8(plataforma::caminho_windows(p, "terminal64.exe")), "/portable"}, p, true);
  };
  auto fechar = [espera = esperas.fechar_s](const fs::path& p) { Terminal(p).fechar_com_educacao(NOMES_MT5, espera); };
  if (!_conferencia->comecar(principal, abrir, fechar, esperas.conferencia_s))
    throw ErroDoPedido("ja estou conferindo; espere terminar");
  return objeto({{"terminal", nome}});
}

}  // namespace quorvex::tela
