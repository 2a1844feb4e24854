// The program's entry, through the real program file.
#include <gtest/gtest.h>

#include "apoio/apoio.hpp"

namespace fs = std::filesystem;

namespace {

struct Programa : ::testing::Test {
  apoio::PastaTemporaria raiz;   // the program folder
  apoio::PastaTemporaria outra;  // where the program is started from

  apoio::Resultado rodar(std::vector<std::string> args, apoio::Ambiente amb = {}) {
    args.insert(args.begin(), apoio::programa().string());
    amb.emplace_back("TARVELON_RAIZ", raiz.caminho().string());
    return apoio::executar(args, amb, outra.caminho());
  }
};

}  // namespace

TEST_F(Programa, AjudaEErroDeUso) {
  auto r = rodar({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.saida.rfind("uso: quorvex [-h] [--config CONFIG] {pc,", 0), 0u) << r.saida;
  EXPECT_EQ(r.erro, "");
  // A role word is compared exactly: another letter case is a command word,
  // and no command is called that.
  r = rodar({"MCP"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.saida, "");
  EXPECT_NE(r.erro.find("escolha invalida: 'MCP'"), std::string::npos) << r.erro;
}

TEST_F(Programa, PapeisAindaAusentesRecusamComStatus1) {
  for (std::string papel : {"mcp", "corvath-mcp", "ligar-ia"}) {
    auto r = rodar({papel, "--qualquer", "coisa"});
    EXPECT_EQ(r.status, 1) << papel;
    EXPECT_EQ(r.erro, "O modo '" + papel + "' ainda nao esta disponivel nesta versao do programa.\n");
    EXPECT_EQ(r.saida, "");
  }
  // No argument is the web interface, the command tela.
  auto r = rodar({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.erro, "O comando 'tela' ainda nao esta disponivel nesta versao do programa.\n");
}

TEST_F(Programa, TudoResolveNaPastaDoPrograma) {
  // A relative --config is read from the program folder, not from where the
  // program was started.
  apoio::escrever(raiz / "ruim.json", "{\"terminais\": [");
  apoio::escrever(outra / "ruim.json", "{}");
  auto r = rodar({"--config", "ruim.json", "autoiniciar", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.erro.rfind("Erro: ", 0), 0u) << r.erro;
  // agente.json with a syntax error stops every command before it starts.
  apoio::escrever(raiz / "agente.json", "{,}");
  r = rodar({"autoiniciar", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.saida, "");
  fs::remove(raiz / "agente.json");
  // Without APPDATA the Startup folder is relative, so under the program folder.
  r = rodar({"autoiniciar", "ligar"}, {{"APPDATA", ""}});
  EXPECT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(r.saida, "Inicio automatico LIGADO: Microsoft/Windows/Start Menu/Programs/Startup/agente_testes_mt5.bat\n");
  std::string bat = apoio::ler(raiz / "Microsoft/Windows/Start Menu/Programs/Startup/agente_testes_mt5.bat");
  EXPECT_NE(bat.find("cd /d \"" + raiz.caminho().string() + "\"\r\n"), std::string::npos) << bat;
  EXPECT_FALSE(fs::exists(outra / "Microsoft"));
  r = rodar({"autoiniciar", "status"}, {{"APPDATA", ""}});
  EXPECT_EQ(r.saida, "Inicio automatico LIGADO (Microsoft/Windows/Start Menu/Programs/Startup/agente_testes_mt5.bat)\n");
  r = rodar({"autoiniciar", "desligar"}, {{"APPDATA", ""}});
  EXPECT_EQ(r.saida, "Inicio automatico desligado: Microsoft/Windows/Start Menu/Programs/Startup/agente_testes_mt5.bat\n");
  r = rodar({"autoiniciar", "status"}, {{"APPDATA", ""}});
  EXPECT_EQ(r.saida, "Inicio automatico desligado (Microsoft/Windows/Start Menu/Programs/Startup/agente_testes_mt5.bat)\n");
}
