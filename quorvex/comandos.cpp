#include "quorvex/comandos.hpp"

#include <cstdio>
#include <system_error>

#include "quorvex/agente.hpp"
#include "quorvex/erros.hpp"
#include "quorvex/json.hpp"
#include "quorvex/numeros.hpp"
#include "quorvex/sistema.hpp"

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
  trava.entrar_esperando(1.0);  // a status probe may hold the lock for an instant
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
void cmd_tela(const Config&, const Argumentos& a) { indisponivel(a); }
void cmd_repetir(const Config&, const Argumentos& a) { indisponivel(a); }

}  // namespace quorvex::comandos
