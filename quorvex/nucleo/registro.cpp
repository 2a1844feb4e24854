#include "quorvex/nucleo/registro.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "quorvex/nucleo/plataforma.hpp"

namespace quorvex::registro {

namespace {
std::mutex trava;
Saida saida_atual;
Formato formato_atual = Formato::HORA;
Nivel nivel_atual = Nivel::INFO;

void padrao(std::string_view mensagem) {
  double t = plataforma::agora();
  auto s = static_cast<std::time_t>(t);
  char carimbo[48];
  if (formato_atual == Formato::HORA) {
    std::snprintf(carimbo, sizeof carimbo, "%s", plataforma::formatar_hora_local(t, "%H:%M:%S").c_str());
  } else {
    const std::string base = plataforma::formatar_hora_local(t, "%Y-%m-%d %H:%M:%S");
    int ms = static_cast<int>((t - static_cast<double>(s)) * 1000);
    std::snprintf(carimbo, sizeof carimbo, "%s,%03d", base.c_str(), ms < 0 ? 0 : ms > 999 ? 999 : ms);
  }
  std::string linha = carimbo;
  linha += ' ';
  linha += mensagem;
  linha += '\n';
  std::fwrite(linha.data(), 1, linha.size(), stderr);
  std::fflush(stderr);
}
}  // namespace

void definir_saida(Saida saida) {
  std::lock_guard<std::mutex> g(trava);
  saida_atual = std::move(saida);
}

void definir_formato(Formato formato) {
  std::lock_guard<std::mutex> g(trava);
  formato_atual = formato;
}

void definir_nivel(Nivel nivel) {
  std::lock_guard<std::mutex> g(trava);
  nivel_atual = nivel;
}

void registrar(Nivel nivel, std::string_view logger, std::string_view mensagem) noexcept {
  // A line that cannot be written (standard error closed or full, no memory
  // for it, a sink that raised) is lost; the caller goes on, often in the
  // middle of handling another failure.
  try {
    std::lock_guard<std::mutex> g(trava);
    if (static_cast<int>(nivel) < static_cast<int>(nivel_atual)) return;
    if (saida_atual) {
      saida_atual(nivel, logger, mensagem);
      return;
    }
    padrao(mensagem);
  } catch (...) {
  }
}

}  // namespace quorvex::registro
