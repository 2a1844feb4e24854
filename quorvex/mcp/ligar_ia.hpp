// `tarvelon ligar-ia`: registers the program's AI tool server, and in the
// installed build the companion's MCP server too, in the configuration file
// of the desktop AI client Claude Desktop, so that the client starts them
// itself from then on; and prints the command line that registers the same
// server in the command-line client Claude Code.
//
// Only its own entries ("tarvelon", "corvath" under "mcpServers") are added
// or replaced; every other server and setting of the client's file stays as
// it was, in its order. Before the first write of a run each file is copied
// to "<file>.copia_AAAAMMDD_HHMMSS" beside it (times kept), so the file as it
// was before the run survives. A file that is not UTF-8 JSON (a byte-order
// mark included), or whose top level or "mcpServers" is no object, is
// refused and left untouched. Files are written as UTF-8 JSON indented by 2,
// characters outside ASCII as they are, the platform's line ends, no line end
// after the closing brace, replaced in one step.
//
// The program file is its own launcher in every build: the entry is the
// running program with the single argument "mcp" (a development tree has no
// separate launcher to name).
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvex/nucleo/versao.hpp"

namespace quorvex::ligar_ia {

/// The client's configuration file name.
inline constexpr const char* ARQUIVO = "claude_desktop_config.json";
/// The answer when there is no candidate file at all.
inline constexpr const char* SEM_PASTA =
    "Nao achei a pasta de configuracao do Claude Desktop (APPDATA). Ele esta instalado?";
/// What follows a refused file's path in its report line.
inline constexpr const char* NAO_MEXI =
    ": o arquivo existe mas nao e JSON valido; nao mexi. Corrija ou apague e rode de novo.";

/// The candidate configuration files, in this order: APPDATA/Claude/ARQUIVO
/// when APPDATA is set and not empty; then, when LOCALAPPDATA is set and
/// LOCALAPPDATA/Packages is a folder, <entry>/LocalCache/Roaming/Claude/ARQUIVO
/// for each entry of it whose name begins with "Claude_" (the store
/// package), in name order. Nothing is tested for existence but that folder.
std::vector<std::filesystem::path> arquivos_config();

/// The command that starts the program's AI tool server: the running program
/// file (plataforma::arquivo_programa) and ["mcp"], in either build.
std::pair<std::string, std::vector<std::string>> comando(bool empacotado = versao::EMPACOTADO);

/// Whether the companion's server is registered too: only in the installed
/// build (the companion's module is part of every build of this program).
bool tem_corvath(bool empacotado = versao::EMPACOTADO);

/// Writes the entry `nome` = {"command": `comando`, "args": `args`} into the
/// file `arq` and answers the report line "<arq>: entrada '<nome>' gravada.".
/// An existing file is read first (empty counts as {}); one that is not
/// valid UTF-8 JSON, or whose top level or "mcpServers" is no object, gives
/// "<arq>" + NAO_MEXI and nothing is copied or written. Otherwise the file is
/// copied to its dated backup unless `copiados` holds `arq` (a run's set of
/// the files it wrote: `arq` is added to it here, whether it existed or not),
/// its folder created, "mcpServers" added after the
/// other members when absent, the entry replaced whole in its place or added
/// after the others, and the file replaced in one step. `args` absent: the
/// arguments of `comando`. Raises ErroSO when a file or folder cannot be
/// read, copied or written (entries written before stay).
std::string ligar(const std::filesystem::path& arq, const std::string& comando,
                  const std::optional<std::vector<std::string>>& args = std::nullopt,
                  const std::string& nome = "tarvelon", std::set<std::filesystem::path>* copiados = nullptr);

/// The `ligar-ia` role: the targets are the candidates whose folder exists,
/// else the first candidate alone (its folder is created). For each target
/// the "tarvelon" entry, then (tem_corvath) the "corvath" entry with the
/// program file and ["corvath-mcp"], one report line each on standard
/// output; then the closing lines with the Claude Code command. Answers 0,
/// or 1 after SEM_PASTA when there is no candidate. Other failures raise.
int main(bool empacotado = versao::EMPACOTADO);

}  // namespace quorvex::ligar_ia
