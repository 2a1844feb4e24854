// Notices to the person who uses the PC: what the agent could not do or had
// to change (a full disk, low memory, the internet gone, a broker login that
// failed, a robot file removed by the antivirus), in plain Portuguese.
//
// Each notice goes to the log ("AVISO: " and the text, at warning level on
// the package logger "quorvex"), to the notices file (one dated line per
// notice, for whoever comes back later) and, when the sink and the caller
// allow it, to a warning box on a thread of its own, at most one box per
// notice code per interval.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvex::avisos {

/// Title of every warning box.
inline constexpr const char* TITULO = "Agente de testes MT5";

/// A notice sink. Safe from any thread; `avisar` never fails and never waits
/// for a box. Its lock is the innermost of the system: it calls no other
/// component while holding it.
class Avisos {
 public:
  /// `arquivo` empty: no notices file (log and history only). `na_tela`:
  /// whether this sink may show boxes at all. `intervalo_tela_s`: least
  /// time between two boxes of one code.
  explicit Avisos(std::filesystem::path arquivo = {}, bool na_tela = false, double intervalo_tela_s = 1800);

  /// Raises one notice under `codigo`. Logs it, keeps it in the history,
  /// appends "YYYY-MM-DD HH:MM:SS", two blanks, the text and CR LF to the
  /// file (creating its folder; a failure only logs "nao consegui gravar o
  /// aviso: ..."), and opens a box when `tela`, the sink's `na_tela` and the
  /// code's interval (inclusive, from the last box decided) all allow it.
  /// Line breaks inside the text become blanks in the log and the file, so
  /// one notice stays one line. The box's own failure is logged from its
  /// thread ("nao consegui mostrar a janela de aviso: ...").
  void avisar(std::string_view codigo, std::string_view texto, bool tela = true);

  /// Every notice raised through this sink, (code, text as passed), in order.
  std::vector<std::pair<std::string, std::string>> historico() const;

  const std::filesystem::path& arquivo() const { return arquivo_; }
  bool na_tela() const { return na_tela_; }
  double intervalo_tela_s() const { return intervalo_tela_s_; }

 private:
  std::filesystem::path arquivo_;
  bool na_tela_;
  double intervalo_tela_s_;
  mutable std::mutex trava_;
  std::map<std::string, double> ultimo_;  // code -> wall-clock time of its last box
  std::vector<std::pair<std::string, std::string>> historico_;
};

}  // namespace quorvex::avisos
