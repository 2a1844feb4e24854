// Captures the log lines written while it lives (message text only).
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace apoio {

/// Installs a log sink for its lifetime and restores the default one after.
/// Safe to read while other threads log.
class CapturaLog {
 public:
  CapturaLog();
  ~CapturaLog();
  CapturaLog(const CapturaLog&) = delete;
  CapturaLog& operator=(const CapturaLog&) = delete;

  /// How many lines contain `trecho`.
  int contar(const std::string& trecho);
  /// Whether some line contains `trecho`.
  bool tem(const std::string& trecho) { return contar(trecho) > 0; }
  /// Whether some line is exactly `linha`.
  bool tem_linha(const std::string& linha);
  /// A copy of the lines so far.
  std::vector<std::string> linhas();

 private:
  std::mutex m_;
  std::vector<std::string> linhas_;
};

}  // namespace apoio
