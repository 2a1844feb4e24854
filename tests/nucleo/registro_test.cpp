#include "quorvex/nucleo/registro.hpp"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

using namespace quorvex;

TEST(Registro, NivelESaidaSubstituivel) {
  std::vector<std::string> linhas;
  registro::definir_saida([&](registro::Nivel, std::string_view logger, std::string_view m) {
    linhas.push_back(std::string(logger) + "|" + std::string(m));
  });
  registro::Registro log("quorvex.apuracao");
  log.debug("nao aparece");
  log.info("100% feito %s");
  log.erro("falhou");
  registro::definir_nivel(registro::Nivel::DEBUG);
  log.debug("agora aparece");
  registro::definir_nivel(registro::Nivel::INFO);
  registro::definir_saida({});
  EXPECT_EQ(linhas, (std::vector<std::string>{"quorvex.apuracao|100% feito %s", "quorvex.apuracao|falhou",
                                              "quorvex.apuracao|agora aparece"}));
}

TEST(Registro, FormatoPadraoNaSaidaDeErro) {
  testing::internal::CaptureStderr();
  registro::Registro().info("ola");
  registro::definir_formato(registro::Formato::DATA_HORA_MS);
  registro::Registro().info("mcp");
  registro::definir_formato(registro::Formato::HORA);
  std::string s = testing::internal::GetCapturedStderr();
  auto nl = s.find('\n');
  std::string a = s.substr(0, nl), b = s.substr(nl + 1);
  // "HH:MM:SS ola"
  ASSERT_EQ(a.size(), 12u) << a;
  EXPECT_EQ(a.substr(2, 1), ":");
  EXPECT_EQ(a.substr(8), " ola");
  // "YYYY-MM-DD HH:MM:SS,mmm mcp"
  ASSERT_EQ(b.size(), 28u) << b;
  EXPECT_EQ(b.substr(19, 1), ",");
  EXPECT_EQ(b.substr(23), " mcp\n");
}

TEST(Registro, SaidaQueFalhaNaoDerrubaQuemRegistra) {
  // A sink that cannot write (a closed console, a full disk, no memory)
  // loses its line; the caller, often in the middle of handling another
  // failure, goes on, and the next line is tried again.
  std::vector<std::string> linhas;
  bool falhar = true;
  registro::definir_saida([&](registro::Nivel, std::string_view, std::string_view m) {
    if (falhar) throw std::runtime_error("saida fechada");
    linhas.emplace_back(m);
  });
  registro::Registro log;
  EXPECT_NO_THROW(log.erro("perdida"));
  EXPECT_NO_THROW(log.info("perdida tambem"));
  falhar = false;
  log.aviso("chega");
  registro::definir_saida({});
  EXPECT_EQ(linhas, std::vector<std::string>{"chega"});
}
