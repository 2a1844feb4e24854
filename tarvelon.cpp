// Tarvelon: one program file for every role.
//
//   tarvelon                      the web interface (the command `tela`)
//   tarvelon mcp                  the AI tool server on standard input and output
//   tarvelon corvath-mcp          the companion's MCP server on standard input and output
//   tarvelon ligar-ia             registers the MCP servers with the desktop AI client
//   tarvelon [--config F] <cmd>   an agent command (rodar, status, importar, ...; -h lists them)
//
// The program first makes its own folder the working folder, so every relative
// path (agente.json, dados/, logs/, STOP, a relative --config) resolves there,
// whatever folder it was started from.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvex/comandos/linha_comando.hpp"
#include "quorvex/mcp/corvath_mcp.hpp"
#include "quorvex/mcp/ligar_ia.hpp"
#include "quorvex/mcp/mcp_servidor.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/plataforma.hpp"

namespace {

void escrever_erro(const std::string& texto) {
  std::string l = texto + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}

int papel(const std::vector<std::string>& argv) {
  // A console or pipe closed under any role is a failed write, never the
  // end of the role (an agent killed by it would leave its tests running
  // and its terminals behind).
  quorvex::plataforma::ignorar_saida_fechada();
  const std::filesystem::path raiz = quorvex::plataforma::pasta_programa();
  std::filesystem::current_path(raiz);
  // What a process of this program killed in the middle of a write left in
  // the program's own state folders goes, whichever role starts next.
  quorvex::plataforma::limpar_temporarios(raiz);
  quorvex::plataforma::limpar_temporarios(raiz / "dados");
  const std::string primeiro = argv.empty() ? "" : argv[0];
  if (primeiro == "corvath-mcp") {
    quorvex::corvath_mcp::main();
    return 0;
  }
  if (primeiro == "mcp") {
    quorvex::mcp_servidor::main();
    return 0;
  }
  if (primeiro == "ligar-ia") return quorvex::ligar_ia::main();
  return quorvex::linha_comando::main(argv.empty() ? std::vector<std::string>{"tela"} : argv);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = 1;
  try {
    status = papel(args);
  } catch (const quorvex::ErroRecusa& e) {
    escrever_erro(e.what());
  } catch (const std::exception& e) {
    escrever_erro(std::string("Erro: ") + e.what());
  } catch (...) {
    escrever_erro("Erro: falha desconhecida");
  }
  std::fflush(stdout);
  return status;
}
