/*
 * Logs each notice first, then records it in the history and file and decides on a box under one
 * lock, and starts the box only after the lock is released. A file write or thread start that
 * fails with a standard exception is logged, and the notice carries on.
 */
#include "quorvex/nucleo/avisos.hpp"


#include <exception>
#include <thread>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex::avisos {

namespace fs = std::filesystem;

namespace {

const registro::Registro log_("quorvex");

// Appends one line in a single write, so lines of several processes that
// share the file never mix.
void anexar(const fs::path& arquivo, const std::string& linha) {
  if (arquivo.has_parent_path()) plataforma::criar_pastas(arquivo.parent_path());
  plataforma::acrescentar_arquivo(arquivo, linha);
}

void janela(const std::string& texto) {
  // Runs as a thread's whole body, where an escaping exception would end the process, hence the
  // catch-all too.
  try {
    plataforma::sistema().mostrar_aviso(TITULO, texto);
  } catch (const std::exception& e) {
    log_.aviso(std::string("nao consegui mostrar a janela de aviso: ") + e.what());
  } catch (...) {
    log_.aviso("nao consegui mostrar a janela de aviso: erro desconhecido");
  }
}

}  // namespace

Avisos::Avisos(fs::path arquivo, bool na_tela, double intervalo_tela_s)
    : arquivo_(std::move(arquivo)), na_tela_(na_tela), intervalo_tela_s_(intervalo_tela_s) {}

void Avisos::avisar(std::string_view codigo, std::string_view texto, bool tela) {
  const std::string linha = em_uma_linha(texto);
  log_.aviso("AVISO: " + linha);
  bool mostrar = false;
  {
    // Held across the append as well, so history and file keep the same order between threads.
    std::lock_guard<std::mutex> g(trava_);
    historico_.emplace_back(std::string(codigo), std::string(texto));
    double agora = plataforma::agora();
    if (!arquivo_.empty()) {
      try {
        anexar(arquivo_, plataforma::formatar_hora_local(agora, "%Y-%m-%d %H:%M:%S") + "  " + linha + "\r\n");
      } catch (const std::exception& e) {
        log_.aviso(std::string("nao consegui gravar o aviso: ") + e.what());
      }
    }
    if (tela && na_tela_) {
      auto it = ultimo_.find(std::string(codigo));
      double antes = it == ultimo_.end() ? 0.0 : it->second;
      // With 1800 s and a box at 1000, 2799 is refused and 2800 passes; an unseen code counts from
      // 0.
      if (agora - antes >= intervalo_tela_s_) {
        mostrar = true;
        ultimo_[std::string(codigo)] = agora;
      }
    }
  }
  if (mostrar) {
    try {
      // The thread gets its own string, since the caller's view may be gone before the box opens.
      std::thread(janela, std::string(texto)).detach();
    } catch (const std::exception& e) {
      log_.aviso(std::string("nao consegui mostrar a janela de aviso: ") + e.what());
    }
  }
}

std::vector<std::pair<std::string, std::string>> Avisos::historico() const {
  std::lock_guard<std::mutex> g(trava_);
  return historico_;
}

}  // namespace quorvex::avisos
