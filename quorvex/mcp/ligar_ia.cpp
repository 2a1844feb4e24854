/*
 * Adds the server entries to each targeted client configuration file by reading, changing and
 * rewriting the whole file. `main` narrows the candidates of `arquivos_config` to those whose
 * folder exists and calls `ligar` once per entry. `ligar` parses the file afresh on each call, so
 * the second entry builds on the first one's result. The set `copiados`, shared by the calls of
 * one run, limits each file to one backup, taken before its first write.
 */
#include "quorvex/mcp/ligar_ia.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex::ligar_ia {

namespace fs = std::filesystem;

namespace {

void imprimir(const std::string& linha) {
  std::string l = linha + "\n";
  std::fwrite(l.data(), 1, l.size(), stdout);
}

// A path that is missing or can't be queried counts as no folder, because the error code overload
// doesn't throw.
bool e_pasta(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string copia_de(const fs::path& arq) {
  return plataforma::texto_utf8(arq) + ".copia_" + plataforma::formatar_hora_local(plataforma::agora(), "%Y%m%d_%H%M%S");
}

// The file's JSON object, or none when it is not one this role may change.
std::optional<Json> ler_config(const fs::path& arq) {
  const std::string bytes = plataforma::ler_arquivo(arq);
  if (bytes.empty()) return Json::object();
  if (!utf8_valido(bytes)) return std::nullopt;
  Json d;
  try {
    d = ler_json(bytes);  // a byte-order mark is no JSON
  } catch (const ErroJSON&) {
    return std::nullopt;
  }
  if (!d.is_object()) return std::nullopt;
  // An absent "mcpServers" passes, since `ligar` adds it; one that is null, a list or a text is
  // refused, because `ligar` indexes it by entry name.
  if (auto it = d.find("mcpServers"); it != d.end() && !it->is_object()) return std::nullopt;
  return d;
}

}  // namespace

std::vector<fs::path> arquivos_config() {
  std::vector<fs::path> out;
  if (auto app = plataforma::ambiente("APPDATA"); app && !app->empty())
    out.push_back(plataforma::caminho_utf8(*app) / "Claude" / ARQUIVO);
  if (auto local = plataforma::ambiente("LOCALAPPDATA"); local && !local->empty()) {
    const fs::path pacotes = plataforma::caminho_utf8(*local) / "Packages";
    if (e_pasta(pacotes)) {
      std::vector<std::string> nomes;
      std::error_code ec;
      // A listing error ends the loop without throwing, and the names gathered so far are still
      // used.
      for (fs::directory_iterator it(pacotes, ec), fim; !ec && it != fim; it.increment(ec)) {
        std::string nome = plataforma::texto_utf8(it->path().filename());
        // A match at position 0 makes this a case-sensitive prefix test: "Claude_x" passes,
        // "MyClaude_x" doesn't.
        if (nome.rfind("Claude_", 0) == 0) nomes.push_back(std::move(nome));
      }
      // Directory iteration has no specified order; sorting keeps targets and report lines the
      // same from run to run.
      std::sort(nomes.begin(), nomes.end());
      for (const auto& n : nomes)
        out.push_back(pacotes / plataforma::caminho_utf8(n) / "LocalCache" / "Roaming" / "Claude" / ARQUIVO);
    }
  }
  return out;
}

std::pair<std::string, std::vector<std::string>> comando(bool) {
  return {plataforma::texto_utf8(plataforma::arquivo_programa()), {"mcp"}};
}

bool tem_corvath(bool empacotado) { return empacotado; }

std::string ligar(const fs::path& arq, const std::string& cmd, const std::optional<std::vector<std::string>>& args,
                  const std::string& nome, std::set<fs::path>* copiados) {
  const std::string texto_arq = plataforma::texto_utf8(arq);
  Json d = Json::object();
  if (plataforma::existe(arq)) {
    auto lido = ler_config(arq);
    if (!lido) return texto_arq + NAO_MEXI;
    d = std::move(*lido);
    // Copying comes after the parse and before any write, so a refused file gets no backup and a
    // failed copy that raises leaves the original unchanged. Without a set, every call on an
    // existing file copies it.
    if (!copiados || !copiados->count(arq)) plataforma::copiar_arquivo(arq, plataforma::caminho_utf8(copia_de(arq)));
  }
  // The run's first write of this file: later ones of the run make no copy
  // (one in the same second would take the name of this one).
  if (copiados) copiados->insert(arq);
  plataforma::criar_pastas(arq.parent_path());
  if (!d.contains("mcpServers")) d["mcpServers"] = Json::object();
  Json entrada = Json::object();
  entrada["command"] = cmd;
  entrada["args"] = Json::array();
  for (const auto& a : args ? *args : comando().second) entrada["args"].push_back(a);
  // Assignment drops whatever the old entry held, for example an "env" member added by hand.
  d["mcpServers"][nome] = std::move(entrada);
  std::string texto = escrever_json(d, {.recuo = 2, .so_ascii = false});
#ifdef _WIN32
  // A text file of the platform: CR LF on Windows (a line end inside a text
  // is written escaped, so only the layout changes).
  texto = substituir(texto, "\n", "\r\n");
#endif
  plataforma::gravar_atomico(arq, texto);
  return texto_arq + ": entrada '" + nome + "' gravada.";
}

int main(bool empacotado) {
  const auto [cmd, args] = comando(empacotado);
  const std::vector<fs::path> candidatos = arquivos_config();
  if (candidatos.empty()) {
    imprimir(SEM_PASTA);
    std::fflush(stdout);
    return 1;
  }
  std::vector<fs::path> alvos;
  // Tests the folder, not the file, so a client that has no configuration file yet still gets one.
  for (const auto& c : candidatos)
    if (e_pasta(c.parent_path())) alvos.push_back(c);
  if (alvos.empty()) alvos.push_back(candidatos.front());
  std::set<fs::path> copiados;
  const std::string programa = plataforma::texto_utf8(plataforma::arquivo_programa());
  for (const auto& alvo : alvos) {
    imprimir(ligar(alvo, cmd, args, "tarvelon", &copiados));
    // For a file that didn't exist, the call above creates it and records it in `copiados`, so
    // this call finds it but makes no backup.
    if (tem_corvath(empacotado)) imprimir(ligar(alvo, programa, std::vector<std::string>{"corvath-mcp"}, "corvath", &copiados));
  }
  // Quotes keep a program path with blanks as one argument; the result has the form: claude mcp
  // add tarvelon -- "<program>" "mcp".
  std::string claude = "  claude mcp add tarvelon -- \"" + cmd + "\"";
  for (const auto& a : args) claude += " \"" + a + "\"";
  imprimir("");
  imprimir("Pronto. Feche o Claude Desktop (inclusive no icone perto do relogio) e abra de novo.");
  imprimir("Na conversa, o Claude passa a ter as ferramentas do Tarvelon (ex.: 'situacao', 'aprovados').");
  imprimir("");
  imprimir("No Claude Code (terminal), o comando e:");
  imprimir(claude);
  std::fflush(stdout);
  return 0;
}

}  // namespace quorvex::ligar_ia
