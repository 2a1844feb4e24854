// The agent's settings (`agente.json`), the program folder `RAIZ` and the
// rule that resolves a relative settings path under it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/nucleo/json.hpp"

namespace quorvex {

/// The program folder: absolute, links resolved, found once per process.
/// Every run-time path (dados/, logs/, STOP, agente.json) hangs under it.
std::filesystem::path RAIZ();

struct ConfigLida;

/// The settings, with their defaults. Path settings use "/" and are relative
/// to RAIZ unless absolute; turn them into paths with `caminho`.
struct Config {
  std::vector<std::string> terminais;           ///< folders of the prepared test terminals
  Json quantos = "auto";                        ///< "auto" or a number (integer or text)
  double timeout_min = 60.0;                    ///< time-out of one test, minutes
  double espera_testador_s = 480.0;             ///< wait on the tester, seconds
  bool prioridade_baixa = true;                 ///< test terminals at low priority
  bool avisos_na_tela = true;                   ///< important notices in a window too
  bool limpeza_automatica = false;              ///< clean old tester files at agent start
  double espaco_minimo_gb = 10.0;               ///< minimum free disk for running tests
  std::string modo = "classico";                ///< "classico", "mcp" or "auto"
  std::string mcp_chave = "dados/mcp_chave.txt";  ///< key file of the terminals' MCP servers
  std::int64_t mcp_porta_base = 22410;          ///< base port of the terminals' MCP servers
  double cpu_max_pct = 50.0;                    ///< share of cores the terminals may use
  double reserva_piso_gb = 6.0;                 ///< floor of the memory reserve, GB
  double reserva_pct = 10.0;                    ///< memory reserve, % of total memory
  std::string ia_modelo = "qwen3:32b";          ///< local language model for explanations
  bool ticks_automatico = true;                 ///< re-run approved tests in real ticks
  std::string fila = "dados/fila.db";           ///< the test queue's database
  std::string resultados = "dados/relatorios";  ///< results folder for finished reports

  /// The absolute path of a settings path: unchanged when absolute, else RAIZ
  /// joined with it. Nothing is normalised or checked.
  std::filesystem::path caminho(std::string_view rel) const;

  /// Builds a record from the members of a JSON object (comment keys, those
  /// beginning with "_", skipped). Raises ErroTipo naming a key that is no
  /// setting, and ErroValor naming a setting whose value has the wrong JSON
  /// kind (an integer is accepted for every floating setting), a numeric
  /// setting that is NaN or infinite, or a time limit or wait (`timeout_min`,
  /// `espera_testador_s`) that is not above 0.
  static Config de_json(const Json& objeto);

  /// Like `de_json`, but a value that fails its check does not raise: that
  /// setting keeps its default and the sentence `de_json` would raise for the
  /// first such value, in the object's order, is kept beside the record. So a
  /// role that runs no test (the web interface, whose settings screen mends
  /// the file) can start and say what is wrong. ErroTipo still raises.
  static ConfigLida ler(const Json& objeto);

  /// The settings as a JSON object, keys in field order.
  Json para_json() const;

  /// The names of the settings, in field order.
  static const std::vector<std::string>& CAMPOS();
};

/// Settings as read, with what their checks refused.
struct ConfigLida {
  Config cfg;                         ///< the sound values; a refused one at its default
  std::optional<std::string> recusa;  ///< the first refused value's sentence; none when every value is sound
};

/// `rel` resolved under `raiz`: unchanged when absolute by the given rules
/// (Windows: a drive with a root, or a UNC share; POSIX: a leading "/"), else
/// joined (Windows joining keeps the drive of `raiz` for a rooted `rel`).
std::string caminho_em(std::string_view raiz, std::string_view rel, bool windows);

/// Loads the settings from `caminho` (default RAIZ/agente.json). Nothing at
/// that path gives the defaults. Raises ErroSO when it cannot be read (also
/// when the system cannot tell whether it is there), ErroDecodificacao on
/// bytes that are not UTF-8, ErroJSON on bad JSON, ErroTipo when the JSON is
/// not an object or names an unknown setting, and ErroValor with the sentence
/// of `Config::de_json` when a value fails its check.
Config carregar(const std::optional<std::filesystem::path>& caminho = std::nullopt);

/// `carregar` through `Config::ler`: every error but a value's failed check
/// raises alike; a failed check is answered in `recusa` (nothing at the path:
/// the defaults and no refusal). The agent and the commands that run tests
/// refuse with that sentence; the other roles start.
ConfigLida carregar_lida(const std::optional<std::filesystem::path>& caminho = std::nullopt);

/// The warning line of a role that starts on settings with a refused value:
/// the sentence, then that the agent does not start until it is mended, and
/// where.
std::string aviso_da_recusa(const std::string& recusa);

/// The one writer of the settings file: every change to `agente.json` (the
/// web interface's settings, the test-terminal setup) goes through it.
/// Under one process-wide lock it reads `arq` (UTF-8, a leading byte-order
/// mark skipped; a missing file is an empty object), puts each key of
/// `mudancas` (a JSON object) over it (a key already there keeps its place and
/// takes the new value; a new key goes after the others, in the order of
/// `mudancas`; every other key, comments "_..." included, stays as it was),
/// and replaces the file in one step through a uniquely named temporary
/// sibling: JSON indented by two spaces, non-ASCII characters as they are, one
/// final line end, the platform's line ends (CR LF on Windows, LF elsewhere),
/// no byte-order mark. Readers (in any process) see the old or the new file
/// whole, and two writers of one process never lose each other's keys
/// (writers in different processes are not serialised). Returns
/// the merged object. Raises, with the file untouched: ErroArgumento when
/// `mudancas` is not an object; ErroSO, ErroDecodificacao or ErroJSON when the
/// file cannot be read or parsed; ErroTipo when its JSON is not an object;
/// ErroLink when the file is a link (`plataforma::recusar_link`, the link and
/// what it points to left as they were); ErroSO when the write fails.
Json gravar_config(const std::filesystem::path& arq, const Json& mudancas);

}  // namespace quorvex
