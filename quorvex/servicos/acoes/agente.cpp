// The agent's control and its settings: starting, stopping and probing the
// agent and its diagnosis, and the settings the screen may change.
#include "quorvex/servicos/acoes.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "quorvex/nucleo/config.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/sistema.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/resultados/ia_local.hpp"
#include "quorvex/servicos/acoes/interno.hpp"

namespace quorvex::acoes {

// ===========================================================================
// Agent control

namespace {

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
  plataforma::gravar_atomico(raiz / sistema::ARQUIVO_STOP, std::string("parar pela tela") + plataforma::FIM_DE_LINHA);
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
