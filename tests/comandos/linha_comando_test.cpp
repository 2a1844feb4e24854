/*
 * Checks how argument lists become commands: analisar either returns an Argumentos or throws a
 * FimAntecipado carrying a status, a text for the output and a text for the error stream. Tables
 * pair an argument list with the fields or the message it must give, and fim_de turns the throw
 * into a value that can be compared. Usage errors must end with status 2 and text in erro alone,
 * help with status 0 and text in saida. The last test goes through main to fix the order of work:
 * arguments first, then the settings file, then the command. It changes the working directory and
 * the environment, which belong to the whole test process.
 */
#include "quorvex/comandos/linha_comando.hpp"

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/plataforma.hpp"

using namespace quorvex;
using linha_comando::Argumentos;
using linha_comando::FimAntecipado;
namespace fs = std::filesystem;

namespace {

// Drops the parsed result and hands back a copy of the thrown FimAntecipado. Another kind of
// exception is not caught here and reaches the test itself.
FimAntecipado fim_de(const std::vector<std::string>& argv) {
  try {
    linha_comando::analisar(argv);
  } catch (const FimAntecipado& f) {
    return f;
  }
  // ADD_FAILURE records the failure and goes on, while FAIL returns without a value and so cannot
  // be used in a function that returns one. The status -1 below matches neither 0 nor 2, so a
  // caller's status check fails as well.
  ADD_FAILURE() << "a analise nao terminou antes";
  return {-1, "", ""};
}

// Builds the trace label that tells which table row failed: {"rodar", "extra"} gives "rodar
// extra", and an empty list gives an empty label. The result is for reading only, since an
// argument holding a space looks like two.
std::string junto(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

}  // namespace

// Vector equality also compares positions, so adding, removing or moving a command fails here. The
// help test expects the same order between the braces of its usage line, so both lists change
// together.
TEST(LinhaComando, ComandosNaOrdemDeRegistro) {
  std::vector<std::string> esperado = {"pc",        "importar", "rodar",      "status",      "apurar",
                                       "otimizar",  "biblioteca", "filtro",   "analisar",    "carteira",
                                       "pausar",    "retomar",  "wf",         "confirmar",   "autoiniciar",
                                       "limpar",    "diagnostico", "variantes", "painel",     "tela",
                                       "repetir-falhos"};
  EXPECT_EQ(linha_comando::COMANDOS(), esperado);
  // A name in the list must also have a handler that tests true; otherwise a word could be listed
  // as a command with nothing behind it.
  for (const auto& c : esperado) EXPECT_TRUE(static_cast<bool>(linha_comando::manipulador(c))) << c;
}

TEST(LinhaComando, CasosQueAnalisam) {
  struct Caso {
    std::vector<std::string> argv;
    // Receives the parsed result and checks just the fields that matter to its row, so a new field
    // does not touch the other rows.
    std::function<void(const Argumentos&)> confere;
  };
  // Rows cover both spellings of a value, "--max 5" and "--simbolo=EURUSD". A negative number
  // after an option is its value, as in "--max -5", while a bare "--" makes what follows
  // positional, so "-estranho.ini" lands in ini despite its dash.
  std::vector<Caso> casos = {
      {{"rodar"},
       [](const Argumentos& a) {
         EXPECT_EQ(a.cmd, "rodar");
         // An option that was not given tests false, which differs from one given empty:
         // "--config=" further down must compare equal to "".
         EXPECT_FALSE(a.config);
         // rodar takes no arguments of its own, so the set is empty; the command word is kept in
         // cmd and does not count as a field.
         EXPECT_TRUE(a.campos.empty());
       }},
      {{"--config", "outro.json", "status"},
       [](const Argumentos& a) {
         EXPECT_EQ(a.cmd, "status");
         EXPECT_EQ(a.config, "outro.json");
       }},
      {{"--config=", "status"}, [](const Argumentos& a) { EXPECT_EQ(a.config, ""); }},
      {{"importar", "b1", "a.ini", "--sets", "S", "b.ini", "--modelo", "4"},
       [](const Argumentos& a) {
         EXPECT_EQ(a.bateria, "b1");
         // Positionals may stand on both sides of an option. In this row --sets consumes "S", so
         // "a.ini" and "b.ini" still gather in ini, in the order given.
         EXPECT_EQ(a.ini, (std::vector<std::string>{"a.ini", "b.ini"}));
         EXPECT_EQ(a.sets, "S");
         EXPECT_EQ(a.modelo, 4);
         // campos names the arguments the command accepts, by field name. It does not tell which
         // were given: the bare repetir-falhos row still expects "bateria" in it.
         EXPECT_EQ(a.campos, (std::set<std::string>{"bateria", "ini", "sets", "modelo"}));
       }},
      {{"importar", "b1", "a.ini"},
       [](const Argumentos& a) {
         EXPECT_FALSE(a.sets);
         EXPECT_FALSE(a.modelo);
       }},
      {{"apurar", "b", "--saida", "m.csv"}, [](const Argumentos& a) { EXPECT_EQ(a.saida, "m.csv"); }},
      {{"biblioteca"},
       [](const Argumentos& a) {
         // Defaults belong to the command, not to the field: max is 50 here but stays without a
         // value in the bare diagnostico row.
         EXPECT_EQ(a.max, 50);
         EXPECT_FALSE(a.guardar_tudo);
         EXPECT_FALSE(a.bateria);
       }},
      {{"biblioteca", "--max", "5", "--guardar-tudo", "--robo", "R", "--simbolo=EURUSD", "--bateria", "b"},
       [](const Argumentos& a) {
         EXPECT_EQ(a.max, 5);
         EXPECT_TRUE(a.guardar_tudo);
         EXPECT_EQ(a.robo, "R");
         EXPECT_EQ(a.simbolo, "EURUSD");
         EXPECT_EQ(a.bateria, "b");
       }},
      {{"biblioteca", "--max", "-5"}, [](const Argumentos& a) { EXPECT_EQ(a.max, -5); }},
      {{"filtro", "--catalogo"},
       [](const Argumentos& a) {
         EXPECT_TRUE(a.catalogo);
         // filtro does not accept a max, so code shared between commands can look in campos before
         // relying on the field.
         EXPECT_EQ(a.campos.count("max"), 0u);
       }},
      {{"analisar", "b"},
       [](const Argumentos& a) {
         EXPECT_EQ(a.mc, 2000);
         EXPECT_FALSE(a.robo);
       }},
      // The bound itself, and below 1 the analysis answers (when it has trades).
      {{"analisar", "b", "--mc", "1000000"}, [](const Argumentos& a) { EXPECT_EQ(a.mc, 1000000); }},
      {{"analisar", "b", "--mc", "0"}, [](const Argumentos& a) { EXPECT_EQ(a.mc, 0); }},
      {{"carteira", "b1", "b2"}, [](const Argumentos& a) { EXPECT_EQ(a.baterias.size(), 2u); }},
      {{"pausar", "b1"},
       [](const Argumentos& a) {
         // Exact comparison of doubles works because 30, 180, 1.5 and 2 all have exact binary
         // forms; a value such as 0.1 would need more care.
         EXPECT_EQ(a.espera_min, 30.0);
         EXPECT_EQ(a.segurar_s, 180.0);
       }},
      {{"pausar", "b1", "--espera-min", "1.5", "--segurar-s", "2"},
       [](const Argumentos& a) {
         EXPECT_EQ(a.espera_min, 1.5);
         EXPECT_EQ(a.segurar_s, 2.0);
       }},
      {{"wf", "montar", "plano.json"},
       [](const Argumentos& a) {
         // The action is checked against a fixed list while parsing, but alvo is free text.
         // autoiniciar fills the same acao field from its own list.
         EXPECT_EQ(a.acao, "montar");
         EXPECT_EQ(a.alvo, "plano.json");
       }},
      {{"confirmar", "b", "--criterio", "qualquer coisa"},
       [](const Argumentos& a) {
         // Unlike acao or modo, the criterion is not checked against a list at this stage, so
         // unknown text parses. The space inside it does no harm because the arguments arrive
         // already split.
         EXPECT_EQ(a.criterio, "qualquer coisa");
         EXPECT_EQ(a.top, 10);
         EXPECT_EQ(a.min_trades, 0);
         EXPECT_FALSE(a.modelo);
       }},
      {{"confirmar", "b"}, [](const Argumentos& a) { EXPECT_EQ(a.criterio, "recuperacao"); }},
      {{"autoiniciar", "ligar"}, [](const Argumentos& a) { EXPECT_EQ(a.acao, "ligar"); }},
      {{"limpar", "--simular"}, [](const Argumentos& a) { EXPECT_TRUE(a.simular); }},
      {{"diagnostico"},
       [](const Argumentos& a) {
         EXPECT_FALSE(a.max);
         EXPECT_EQ(a.dias, 0);
         EXPECT_EQ(a.por_mt5, 2);
         EXPECT_FALSE(a.modo);
         EXPECT_FALSE(a.completo);
       }},
      {{"diagnostico", "--modo", "mcp", "--max=3", "--completo", "--nome", "x", "--rotulo", "r", "--modelo", "1"},
       [](const Argumentos& a) {
         EXPECT_EQ(a.modo, "mcp");
         EXPECT_EQ(a.max, 3);
         EXPECT_TRUE(a.completo);
         EXPECT_EQ(a.nome, "x");
         EXPECT_EQ(a.rotulo, "r");
         EXPECT_EQ(a.modelo, 1);
       }},
      {{"variantes", "v.json"}, [](const Argumentos& a) { EXPECT_EQ(a.arquivo, "v.json"); }},
      {{"painel", "--abrir"}, [](const Argumentos& a) { EXPECT_TRUE(a.abrir); }},
      {{"tela"},
       [](const Argumentos& a) {
         EXPECT_EQ(a.porta, 8765);
         EXPECT_FALSE(a.nao_abrir);
       }},
      {{"tela", "--porta", "9000", "--nao-abrir"},
       [](const Argumentos& a) {
         EXPECT_EQ(a.porta, 9000);
         EXPECT_TRUE(a.nao_abrir);
       }},
      // The ends of each whole number's range are taken.
      {{"tela", "--porta", "0"}, [](const Argumentos& a) { EXPECT_EQ(a.porta, 0); }},
      {{"tela", "--porta", "65535"}, [](const Argumentos& a) { EXPECT_EQ(a.porta, 65535); }},
      {{"diagnostico", "--max", "2147483647", "--dias", "-2147483648", "--por-mt5", "2147483647"},
       [](const Argumentos& a) {
         EXPECT_EQ(a.max, 2147483647);
         // 2147483648 does not fit a 32-bit int, and the minus is applied after the literal is
         // read, so the LL suffix gives it a 64-bit type on every platform.
         EXPECT_EQ(a.dias, -2147483648LL);
         EXPECT_EQ(a.por_mt5, 2147483647);
       }},
      {{"biblioteca", "--max", "9223372036854775807"},
       [](const Argumentos& a) { EXPECT_EQ(a.max, 9223372036854775807LL); }},
      {{"repetir-falhos"},
       [](const Argumentos& a) {
         EXPECT_FALSE(a.bateria);
         // The optional positional was left out, so bateria itself tests false while its name
         // remains in campos.
         EXPECT_EQ(a.campos.count("bateria"), 1u);
       }},
      {{"repetir-falhos", "b"}, [](const Argumentos& a) { EXPECT_EQ(a.bateria, "b"); }},
      {{"importar", "b", "--", "-estranho.ini"},
       [](const Argumentos& a) { EXPECT_EQ(a.ini, std::vector<std::string>{"-estranho.ini"}); }},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(junto(c.argv));
    // The try sits inside the loop so that a row that ends early is reported with its message and
    // the remaining rows still run.
    try {
      c.confere(linha_comando::analisar(c.argv));
    } catch (const FimAntecipado& f) {
      ADD_FAILURE() << "status " << f.status << ": " << f.erro;
    }
  }
}

// The prefix before "erro:" tells who refused the argument. "--bogus" before the command word is
// refused by quorvex, and "--config" after status is refused by quorvex status, because that
// option is accepted only ahead of the command.
TEST(LinhaComando, ErrosDeUsoVaoParaOErroComStatus2) {
  struct Caso {
    std::vector<std::string> argv;
    std::string uso;       // beginning of the usage line
    std::string mensagem;  // the error line
  };
  // Numbers pass two checks with different messages: first whether the text is a 64-bit whole
  // number, then whether it is in range. So 'x' and 99999999999999999999 are both "invalido",
  // while 70000 is "fora da faixa". The large values would look valid if cut: 4294967297 is 2^32 +
  // 1 and would become 1 in 32 bits, and 70000 would become 4464 in 16.
  std::vector<Caso> casos = {
      {{}, "uso: quorvex [-h]", "quorvex: erro: os seguintes argumentos sao obrigatorios: cmd"},
      {{"MCP"}, "uso: quorvex [-h]", "quorvex: erro: argumento cmd: escolha invalida: 'MCP' (escolha entre 'pc', "},
      {{"--bogus", "rodar"}, "uso: quorvex [-h]", "quorvex: erro: argumentos nao reconhecidos: --bogus"},
      {{"--config"}, "uso: quorvex [-h]", "quorvex: erro: argumento --config: esperava um valor"},
      {{"status", "--config", "x.json"}, "uso: quorvex status [-h]",
       "quorvex status: erro: argumentos nao reconhecidos: --config x.json"},
      {{"rodar", "extra"}, "uso: quorvex rodar [-h]", "quorvex rodar: erro: argumentos nao reconhecidos: extra"},
      {{"importar", "b"}, "uso: quorvex importar [-h]",
       "quorvex importar: erro: os seguintes argumentos sao obrigatorios: ini"},
      {{"importar"}, "uso: quorvex importar [-h]",
       "quorvex importar: erro: os seguintes argumentos sao obrigatorios: bateria, ini"},
      {{"wf", "outro", "x"}, "uso: quorvex wf [-h] {montar,analisar,resumo} alvo",
       "quorvex wf: erro: argumento acao: escolha invalida: 'outro' (escolha entre 'montar', 'analisar', 'resumo')"},
      {{"autoiniciar"}, "uso: quorvex autoiniciar", "os seguintes argumentos sao obrigatorios: acao"},
      {{"biblioteca", "--max", "x"}, "uso: quorvex biblioteca",
       "quorvex biblioteca: erro: argumento --max: valor inteiro invalido: 'x'"},
      {{"biblioteca", "--max", "2.5"}, "uso: quorvex biblioteca", "argumento --max: valor inteiro invalido: '2.5'"},
      {{"biblioteca", "--max"}, "uso: quorvex biblioteca", "argumento --max: esperava um valor"},
      {{"pausar", "b", "--espera-min", "meia"}, "uso: quorvex pausar",
       "argumento --espera-min: valor real invalido: 'meia'"},
      // Non-finite values read as numbers but would make a wait endless.
      {{"pausar", "b", "--espera-min", "nan"}, "uso: quorvex pausar",
       "argumento --espera-min: valor real invalido: 'nan'"},
      {{"pausar", "b", "--segurar-s=-inf"}, "uso: quorvex pausar",
       "argumento --segurar-s: valor real invalido: '-inf'"},
      {{"pausar", "b", "--espera-min", "Infinity"}, "uso: quorvex pausar",
       "argumento --espera-min: valor real invalido: 'Infinity'"},
      {{"diagnostico", "--modo", "auto"}, "uso: quorvex diagnostico",
       "argumento --modo: escolha invalida: 'auto' (escolha entre 'classico', 'mcp')"},
      {{"limpar", "--simular=1"}, "uso: quorvex limpar", "argumento --simular: nao aceita valor: '1'"},
      // A whole number the command cannot hold is refused, never cut to fit.
      {{"tela", "--porta", "70000"}, "uso: quorvex tela",
       "quorvex tela: erro: argumento --porta: valor fora da faixa de 0 a 65535: '70000'"},
      {{"tela", "--porta=-1"}, "uso: quorvex tela", "argumento --porta: valor fora da faixa de 0 a 65535: '-1'"},
      {{"tela", "--porta", "65536"}, "uso: quorvex tela", "argumento --porta: valor fora da faixa de 0 a 65535: '65536'"},
      {{"diagnostico", "--max", "4294967297"}, "uso: quorvex diagnostico",
       "argumento --max: valor fora da faixa de -2147483648 a 2147483647: '4294967297'"},
      {{"diagnostico", "--dias", "2147483648"}, "uso: quorvex diagnostico",
       "argumento --dias: valor fora da faixa de -2147483648 a 2147483647: '2147483648'"},
      {{"diagnostico", "--por-mt5", "-2147483649"}, "uso: quorvex diagnostico",
       "argumento --por-mt5: valor fora da faixa de -2147483648 a 2147483647: '-2147483649'"},
      // Beyond 64 bits nothing reads the number at all.
      {{"biblioteca", "--max", "99999999999999999999"}, "uso: quorvex biblioteca",
       "argumento --max: valor inteiro invalido: '99999999999999999999'"},
      {{"analisar", "b", "--mc", "-9223372036854775809"}, "uso: quorvex analisar",
       "argumento --mc: valor inteiro invalido: '-9223372036854775809'"},
      // More simulations than the analysis can tell apart from fewer.
      {{"analisar", "b", "--mc", "1000001"}, "uso: quorvex analisar",
       "argumento --mc: valor acima do maximo de 1000000: '1000001'"},
      {{"analisar", "b", "--mc=9223372036854775807"}, "uso: quorvex analisar",
       "argumento --mc: valor acima do maximo de 1000000: '9223372036854775807'"},
      {{"tela", "-x"}, "uso: quorvex tela", "argumentos nao reconhecidos: -x"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(junto(c.argv));
    FimAntecipado f = fim_de(c.argv);
    EXPECT_EQ(f.status, 2);
    EXPECT_EQ(f.saida, "");
    // rfind with position 0 can match only at the very start, so this is a prefix test; 0 means
    // the text begins with the expected usage.
    EXPECT_EQ(f.erro.rfind(c.uso, 0), 0u) << f.erro;
    // Two lines: the usage, then the error.
    auto quebra = f.erro.find('\n');
    // Must be an ASSERT, since the checks below use the position: with npos, quebra + 1 would wrap
    // to 0 and search from the start.
    ASSERT_NE(quebra, std::string::npos);
    // The search starts at the line break, so the same words in the usage line do not count. A row
    // may hold the full error line or just its tail, without the command name.
    EXPECT_NE(f.erro.find(c.mensagem, quebra), std::string::npos) << f.erro;
    // The second line break must be the last character. For "uso\nerro\n" the breaks are at 3 and
    // 8 and the size is 9, so 8 equals 9 - 1; a third line or a missing final break fails.
    EXPECT_EQ(f.erro.find('\n', quebra + 1), f.erro.size() - 1) << f.erro;
  }
}

TEST(LinhaComando, OpcaoLongaPorUmComecoUnico) {
  // As the standard argument facility: a long option may be shortened to a
  // beginning no other option of the same place shares; the exact name wins.
  struct Caso {
    std::vector<std::string> argv;
    std::function<void(const Argumentos&)> confere;
  };
  // How short a name may get depends on its neighbours: "--c" is enough for --config ahead of the
  // command, while confirmar needs "--mi" because "--m" also begins --modelo. The "=value" form is
  // shortened the same way.
  std::vector<Caso> casos = {
      {{"biblioteca", "--guardar"}, [](const Argumentos& a) { EXPECT_TRUE(a.guardar_tudo); }},
      {{"--conf", "x.json", "status"}, [](const Argumentos& a) { EXPECT_EQ(a.config, "x.json"); }},
      {{"--c=x.json", "status"}, [](const Argumentos& a) { EXPECT_EQ(a.config, "x.json"); }},
      {{"biblioteca", "--ma", "5"}, [](const Argumentos& a) { EXPECT_EQ(a.max, 5); }},
      {{"biblioteca", "--ma=7", "--rob", "R"},
       [](const Argumentos& a) {
         EXPECT_EQ(a.max, 7);
         EXPECT_EQ(a.robo, "R");
       }},
      {{"confirmar", "b", "--crit=pf", "--mi", "3"},
       [](const Argumentos& a) {
         EXPECT_EQ(a.criterio, "pf");
         EXPECT_EQ(a.min_trades, 3);
       }},
      {{"diagnostico", "--modo", "mcp", "--n", "x"},  // --modo exact, although --modelo begins with it
       [](const Argumentos& a) {
         EXPECT_EQ(a.modo, "mcp");
         EXPECT_FALSE(a.modelo);
         EXPECT_EQ(a.nome, "x");
       }},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(junto(c.argv));
    try {
      c.confere(linha_comando::analisar(c.argv));
    } catch (const FimAntecipado& f) {
      ADD_FAILURE() << "status " << f.status << ": " << f.erro;
    }
  }

  struct Erro {
    std::vector<std::string> argv;
    std::string mensagem;
  };
  // An ambiguous beginning is refused with its candidates listed, and the message leaves out the
  // "=1" of "--mod=1". The status row shows that beginnings are matched only among the options of
  // that place, so --conf is unknown there and is reported with the word after it.
  std::vector<Erro> erros = {
      {{"confirmar", "b", "--m", "1"}, "quorvex confirmar: erro: opcao ambigua: --m pode ser --min-trades, --modelo"},
      {{"diagnostico", "--mod=1"}, "quorvex diagnostico: erro: opcao ambigua: --mod pode ser --modo, --modelo"},
      {{"biblioteca", "--s", "x"}, "quorvex biblioteca: erro: opcao ambigua: --s pode ser --simbolo, --saida"},
      {{"status", "--conf", "x"}, "quorvex status: erro: argumentos nao reconhecidos: --conf x"},
  };
  for (const auto& e : erros) {
    SCOPED_TRACE(junto(e.argv));
    FimAntecipado f = fim_de(e.argv);
    EXPECT_EQ(f.status, 2);
    // The line breaks on both sides demand the whole line, so these messages must be complete,
    // unlike the partial ones allowed in the previous test.
    EXPECT_NE(f.erro.find("\n" + e.mensagem + "\n"), std::string::npos) << f.erro;
  }
  // Help is an option like the others here, so it can be shortened too, both before the command
  // word and after it.
  EXPECT_EQ(fim_de({"--he"}).saida.rfind("uso: quorvex [-h] [--config CONFIG]", 0), 0u);
  EXPECT_EQ(fim_de({"biblioteca", "--hel"}).saida.rfind("uso: quorvex biblioteca [-h]", 0), 0u);
}

TEST(LinhaComando, AjudaVaiParaASaidaComStatus0) {
  FimAntecipado f = fim_de({"-h"});
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.erro, "");
  // Taking the text up to the first line break compares the usage line as a whole, which also
  // requires it to stay on one line however many commands there are.
  EXPECT_EQ(f.saida.substr(0, f.saida.find('\n')),
            "uso: quorvex [-h] [--config CONFIG] {pc,importar,rodar,status,apurar,otimizar,biblioteca,filtro,"
            "analisar,carteira,pausar,retomar,wf,confirmar,autoiniciar,limpar,diagnostico,variantes,painel,tela,"
            "repetir-falhos} ...");
  EXPECT_NE(f.saida.find("--config CONFIG  arquivo de configuracao (padrao: agente.json)"), std::string::npos);
  // --help after a command word belongs to the command, even with errors behind it.
  f = fim_de({"importar", "--help", "--nada"});
  // Help wins over the errors in the same list: "--nada" is unknown and both bateria and ini are
  // missing, yet the status is 0.
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.saida.substr(0, f.saida.find('\n')),
            "uso: quorvex importar [-h] [--sets SETS] [--modelo MODELO] bateria ini [ini ...]");
  // The line break in the expected text closes the usage right after [-h], proving that rodar
  // lists nothing else and that the --config given earlier does not show up in it.
  EXPECT_EQ(fim_de({"--config", "x", "rodar", "-h"}).saida.rfind("uso: quorvex rodar [-h]\n", 0), 0u);
  EXPECT_EQ(fim_de({"repetir-falhos", "-h"}).saida.rfind("uso: quorvex repetir-falhos [-h] [bateria]\n", 0), 0u);
  EXPECT_EQ(fim_de({"diagnostico", "-h"}).saida.find("[--modo {classico,mcp}]") != std::string::npos, true);
}

// Looks for each text anywhere in the command's help, so options can be reordered freely. Rows
// that hold both an option and its description also fix the two spaces between them.
TEST(LinhaComando, CadaTextoDeAjudaAparece) {
  struct Caso {
    std::string cmd, texto;
  };
  // The placeholder of a value is the option name in capitals with hyphens turned into
  // underscores, as in "--espera-min ESPERA_MIN".
  std::vector<Caso> casos = {
      {"importar", "--modelo MODELO  troca o modelo de ticks do .ini (4 = cada tick com ticks reais)"},
      {"biblioteca", "grava tambem em CSV"},
      {"biblioteca", "--guardar-tudo"},
      {"biblioteca", "poe na biblioteca todos os testes ja feitos"},
      {"filtro", "grava tambem em CSV"},
      {"filtro", "lista os filtros disponiveis (como no SQX)"},
      {"analisar", "quantas simulacoes de Monte Carlo"},
      {"wf", "montar: arquivo .json; analisar/resumo: nome da bateria"},
      {"confirmar", "confirma com outro modelo de ticks (4 = ticks reais)"},
      {"diagnostico", "no maximo quantos MT5 testar (padrao: o que o PC sugere)"},
      {"diagnostico", "usar so os ultimos N dias do teste (padrao: o teste inteiro)"},
      {"diagnostico", "compara modos (padrao: o do agente.json)"},
      {"diagnostico", "troca o modelo de ticks do teste (1 = M1 OHLC, 4 = ticks reais)"},
      {"diagnostico", "usa este teste ja feito (rotulo), em vez do teste tipico"},
      {"diagnostico", "testes por MT5 em cada passo"},
      {"diagnostico", "nao para quando mais MT5 deixa de ganhar velocidade"},
      {"diagnostico", "grava em logs/diagnostico_<nome>.txt sem mudar a recomendacao do agente"},
      {"painel", "abre o painel no navegador"},
      {"tela", "nao abre o navegador sozinho"},
      {"tela", "--porta PORTA"},
      {"pausar", "--espera-min ESPERA_MIN"},
  };
  for (const auto& c : casos) {
    FimAntecipado f = fim_de({c.cmd, "-h"});
    EXPECT_NE(f.saida.find(c.texto), std::string::npos) << c.cmd << ": " << c.texto << "\n" << f.saida;
  }
}

TEST(LinhaComando, ConfiguracaoEhLidaAntesDoComando) {
  apoio::PastaTemporaria tmp;
  // Kept so that the last line can put the working directory back; tests that run later in the
  // same process would otherwise inherit the change. The checks in between are EXPECT, which let
  // the test go on to that line after a failure.
  fs::path cwd = fs::current_path();
  // Makes the relative names given to --config resolve inside the temporary folder, where
  // ruim.json exists and nao_existe.json does not.
  fs::current_path(tmp.caminho());
  // The array and the object are never closed, so the text cannot be parsed as JSON.
  apoio::escrever(tmp / "ruim.json", "{\"terminais\": [");
  // A broken settings file stops every command before it starts.
  EXPECT_THROW(linha_comando::main({"--config", "ruim.json", "status"}), ErroJSON);
  // The error leaves main as an exception instead of becoming a status. A second command shows
  // that this does not depend on which one was asked for.
  EXPECT_THROW(linha_comando::main({"--config", "ruim.json", "autoiniciar", "status"}), ErroJSON);
  // A usage error is told before the settings are read.
  EXPECT_EQ(linha_comando::main({"--config", "ruim.json", "nada"}), 2);
  EXPECT_EQ(linha_comando::main({"--config", "ruim.json", "-h"}), 0);
  // A missing file gives the defaults and the command runs.
  ::setenv("APPDATA", quorvex::plataforma::texto_utf8(tmp.caminho()).c_str(), 1);
  EXPECT_EQ(linha_comando::main({"--config", "nao_existe.json", "autoiniciar", "status"}), 0);
  // A command that writes nothing runs with them too.
  testing::internal::CaptureStdout();
  EXPECT_EQ(linha_comando::main({"--config", "nao_existe.json", "pc"}), 0);
  // GetCapturedStdout also ends the capture, so it is called once, after main has returned. The
  // prefix test means nothing may be printed ahead of "Nucleos: ".
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Nucleos: ", 0), 0u);
  fs::current_path(cwd);
}
