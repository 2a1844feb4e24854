/*
 * Registers a callback that appends each message to a vector under a mutex; the queries take the
 * same mutex, so they can run while other threads log.
 */
#include "apoio/captura_log.hpp"

#include <algorithm>

#include "quorvex/nucleo/registro.hpp"

namespace apoio {

CapturaLog::CapturaLog() {
  quorvex::registro::definir_saida([this](quorvex::registro::Nivel, std::string_view, std::string_view msg) {
    std::lock_guard<std::mutex> g(m_);
    linhas_.emplace_back(msg);
  });
}

// The callback holds `this`, so it is replaced here, before the members it writes to are
// destroyed.
CapturaLog::~CapturaLog() { quorvex::registro::definir_saida({}); }

int CapturaLog::contar(const std::string& trecho) {
  std::lock_guard<std::mutex> g(m_);
  int k = 0;
  // Adds 0 or 1 per line: a line holding `trecho` twice still counts once.
  for (const auto& l : linhas_) k += l.find(trecho) != std::string::npos;
  return k;
}

bool CapturaLog::tem_linha(const std::string& linha) {
  std::lock_guard<std::mutex> g(m_);
  return std::find(linhas_.begin(), linhas_.end(), linha) != linhas_.end();
}

std::vector<std::string> CapturaLog::linhas() {
  std::lock_guard<std::mutex> g(m_);
  return linhas_;
}

}  // namespace apoio
