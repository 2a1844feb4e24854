#include "apoio/ollama.hpp"

#include <chrono>
#include <thread>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/resultados/ia_local.hpp"

namespace apoio {

Ollama::Ollama(const quorvex::Json& c) {
  // Written before the process starts, so the scenario is already in the folder when the server
  // comes up.
  cenario(c);
  processo_ = std::make_unique<Processo>(
      std::vector<std::string>{substituto("ollama").string(), pasta_.caminho().string()});
  // A ceiling for a loaded machine; the wait ends as soon as the port is written.
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limite) {
    const std::string p = ler(pasta_ / "porta.txt");
    if (!p.empty()) {
      porta_ = std::stoi(p);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Records a test failure without throwing: the object still gets built, with `porta_` left at 0.
  ADD_FAILURE() << "o substituto do Ollama nao abriu a porta";
}

Ollama::~Ollama() = default;

IaEm::IaEm(const std::string& endereco) { quorvex::ia_local::usar_endereco(endereco); }

IaEm::~IaEm() { quorvex::ia_local::usar_endereco(""); }

std::string Ollama::endereco() const { return "http://127.0.0.1:" + std::to_string(porta_); }

void Ollama::cenario(const quorvex::Json& c) {
  quorvex::plataforma::gravar_atomico(pasta_ / "cenario.json", quorvex::escrever_json(c));
}

std::vector<quorvex::Json> Ollama::pedidos() const {
  std::vector<quorvex::Json> r;
  // Each line is one JSON value; empty pieces, such as the one after a final newline, are skipped
  // because they would not parse.
  for (const auto& linha : quorvex::dividir(ler(pasta_ / "pedidos.jsonl"), "\n"))
    if (!linha.empty()) r.push_back(quorvex::ler_json(linha));
  return r;
}

}  // namespace apoio
