#include "quorvex/comandos.hpp"

#include <cstdio>
#include <optional>
#include <system_error>

#include "quorvex/agente.hpp"
#include "quorvex/erros.hpp"
#include "quorvex/json.hpp"
#include "quorvex/numeros.hpp"
#include "quorvex/atualizacao.hpp"
#include "quorvex/corvath.hpp"
#include "quorvex/evento.hpp"
#include "quorvex/plataforma.hpp"
#include "quorvex/registro.hpp"
#include "quorvex/sistema.hpp"
#include "quorvex/tela.hpp"

namespace quorvex::comandos {

namespace fs = std::filesystem;

namespace {
[[noreturn]] void indisponivel(const Argumentos& a) {
  throw ErroRecusa("O comando '" + a.cmd + "' ainda nao esta disponivel nesta versao do programa.");
}

void linha(const std::string& s) {
  std::string l = s + "\n";
  std::fwrite(l.data(), 1, l.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

void cmd_rodar(const Config& cfg, const Argumentos& a) {
  sistema::TravaUnica trava(RAIZ() / "dados" / "agente.lock");
  trava.entrar();
  // Two agents on one queue hand each other's running tests back at their
  // start and then both run them: the queue's own folder holds the lock too.
  // The same file however it is spelled (a default queue takes one lock only;
  // a second lock on it would refuse this very agent); a lock file that does
  // not exist yet is another file.
  const fs::path da_fila = cfg.caminho(cfg.fila).parent_path() / "agente.lock";
  std::error_code ec;
  std::optional<sistema::TravaUnica> trava_fila;
  if (!fs::equivalent(trava.arquivo(), da_fila, ec)) {
    trava_fila.emplace(da_fila);
    trava_fila->entrar();
  }
  sistema::SemSuspensao acordado;
  acordado.entrar();
  agente::_rodar(cfg, a);
}

void cmd_autoiniciar(const Config&, const Argumentos& a) {
  const std::string acao = a.acao.value_or("status");
  if (acao == "status") {
    fs::path f = sistema::pasta_inicializar() / sistema::NOME_ATALHO;
    std::error_code ec;
    bool ligado = fs::exists(f, ec);
    linha(std::string(ligado ? "Inicio automatico LIGADO (" : "Inicio automatico desligado (") + f.string() + ")");
    return;
  }
  bool ligar = acao == "ligar";
  fs::path f = sistema::autoiniciar(ligar, RAIZ());
  linha(std::string(ligar ? "Inicio automatico LIGADO: " : "Inicio automatico desligado: ") + f.string());
}

std::unique_ptr<Fila> _fila(const Config& cfg) { return std::make_unique<Fila>(cfg.caminho(cfg.fila)); }

Biblioteca _biblioteca() { return Biblioteca(RAIZ() / "dados" / "biblioteca.db"); }

void cmd_status(const Config& cfg, const Argumentos&) {
  auto contagem = [](const Json& v) { return v.is_number() ? escrever_json(v) : std::string("0"); };
  for (const Json& b : _fila(cfg)->resumo()) {
    const Json& m = b["seg_medio"];
    std::string medio = m.is_number() ? fixo(como_double(m), 0) + " s" : "-";
    linha(b["bateria"].get<std::string>() + ": feitos " + contagem(b["feito"]) + ", pendentes " +
          contagem(b["pendente"]) + ", rodando " + contagem(b["rodando"]) + ", falhos " + contagem(b["falhou"]) +
          "  (tempo medio " + medio + ")");
  }
}
void cmd_pc(const Config&, const Argumentos& a) { indisponivel(a); }
void cmd_importar(const Config&, const Argumentos& a) { indisponivel(a); }
void cmd_apurar(const Config&, const Argumentos& a) { indisponivel(a); }
void cmd_otimizar(const Config&, const Argumentos& a) { indisponivel(a); }
void cmd_biblioteca(const Config&, const Argumentos& a) { indisponivel(a); }
void cmd_filtro(const Config&, const Argumentos& a) { indisponivel(a); }
void cmd_analisar(const Config&, const Argumentos& a) { indisponivel(a); }
void cmd_carteira(const Config&, const Argumentos& a) { indisponivel(a); }
void cmd_pausar(const Config&, const Argumentos& a) { indisponivel(a); }
void cmd_retomar(const Config&, const Argumentos& a) { indisponivel(a); }
void cmd_wf(const Config&, const Argumentos& a) { indisponivel(a); }
void cmd_confirmar(const Config&, const Argumentos& a) { indisponivel(a); }
void cmd_limpar(const Config&, const Argumentos& a) { indisponivel(a); }
void cmd_diagnostico(const Config&, const Argumentos& a) { indisponivel(a); }
void cmd_variantes(const Config&, const Argumentos& a) { indisponivel(a); }
void cmd_painel(const Config&, const Argumentos& a) { indisponivel(a); }
void cmd_repetir(const Config&, const Argumentos& a) { indisponivel(a); }

void cmd_tela(const Config& cfg, const Argumentos& a) {
  const int porta = static_cast<int>(a.porta.value_or(tela::PORTA_PADRAO));
  const std::string endereco = "http://127.0.0.1:" + std::to_string(porta) + "/";
  auto abrir = [&] {
    if (a.nao_abrir) return;
    try {
      plataforma::sistema().abrir_endereco(endereco);
    } catch (const Erro& e) {
      registro::Registro().aviso(std::string("nao consegui abrir o navegador: ") + e.what());
    }
  };
  tela::App app(RAIZ(), cfg);
  std::unique_ptr<tela::Servidor> servidor;
  try {
    servidor = tela::servidor(app, porta);
  } catch (const ErroSO&) {
    linha("A plataforma ja esta aberta (porta " + std::to_string(porta) + " em uso). Abrindo " + endereco);
    abrir();
    return;
  }

  atualizacao::verificar_em_segundo_plano(RAIZ());

  // The companion's report opener, every 2 s, for the life of the server.
  corvath::VigiaRelatorios vigia;

  linha("Plataforma Tarvelon aberta em " + endereco);
  linha("Deixe esta janela aberta enquanto usa. Para fechar a plataforma, feche esta janela (ou Ctrl+C).");
  abrir();

  // Ctrl+C closes the listening socket (the port is free at once) and ends
  // serving; a second Ctrl+C ends the process as usual.
  plataforma::capturar_interrupcao();
  Evento servido;
  std::thread interrupcao([&] {
    while (!servido.definido()) {
      if (plataforma::interrupcoes() > 0) {
        servidor->fechar_escuta();
        return;
      }
      servido.esperar(0.1);
    }
  });
  try {
    servidor->servir();
  } catch (...) {
    servido.definir();
    interrupcao.join();
    servidor->fechar_escuta();
    throw;
  }
  servido.definir();
  interrupcao.join();
  if (servidor->ativos() > 0) {
    // Requests still being answered hold references to `app`: end here, so
    // no destructor runs under a live request thread.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  servidor->parar();
}

}  // namespace quorvex::comandos
