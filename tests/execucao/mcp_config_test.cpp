/*
 * Checks the edits made to a terminal's assistant.ini: switching its MCP section on or off,
 * pointing it at a local port and setting the assistant's trading permission. The file tests write
 * the ini into a temporary folder, run operations on that folder and compare the bytes left
 * behind, so encoding, line ends and untouched lines count as much as the edited value. A table of
 * cases written once with LF is replayed in three encodings through bytes_de, operar and
 * reescrito. Other tests cover the backup, refused input, folder spelling and the plain text
 * functions, and the last one runs the whole program twice.
 */
#include "quorvex/execucao/mcp_config.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/testes/fila.hpp"

using namespace quorvex;
using namespace quorvex::mcp_config;
namespace fs = std::filesystem;

namespace {

// The three forms a terminal's ini file comes in.
enum class Forma { UTF16_CRLF, UTF8_COM_MARCA, UTF8 };

const char* nome(Forma f) {
  return f == Forma::UTF16_CRLF ? "utf16-crlf" : f == Forma::UTF8_COM_MARCA ? "utf8-com-marca" : "utf8";
}

// The bytes of a text written with LF in the given form.
std::string bytes_de(const std::string& lf, Forma f) {
  // FF FE is the little-endian UTF-16 byte order mark. Line ends are changed while the text is
  // still UTF-8, before the conversion doubles the bytes.
  if (f == Forma::UTF16_CRLF) return "\xFF\xFE" + utf8_para_utf16le(substituir(lf, "\n", "\r\n"));
  if (f == Forma::UTF8_COM_MARCA) return "\xEF\xBB\xBF" + lf;
  return lf;
}

// What the system writes back: the UTF-16 form stays, a UTF-8 mark goes.
std::string reescrito(const std::string& lf, Forma f) { return f == Forma::UTF16_CRLF ? bytes_de(lf, f) : lf; }

enum class Op { DESLIGAR, LIGAR, PORTA, TRADING };

// The quotes tell an empty value from an absent one: Enable= gives "" and a missing key gives a
// bare dash, so a key that was added reads as -->"0".
std::string como_texto(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "-"; }

// Runs the operation on the terminal folder and describes its result.
std::string operar(Op op, const fs::path& t) {
  // Each outcome becomes one string so that a table row can hold it: the values before and after,
  // true or false for a change, or the message of an ErroValor.
  try {
    switch (op) {
      case Op::DESLIGAR:
      case Op::LIGAR: {
        auto [antes, depois] = ajustar(t, op == Op::LIGAR);
        return como_texto(antes) + "->" + como_texto(depois);
      }
      case Op::PORTA:
        return ligar_na_porta(t, 22410) ? "true" : "false";
      case Op::TRADING:
        return desligar_trading(t) ? "true" : "false";
    }
  } catch (const ErroValor& e) {
    return std::string("erro: ") + e.what();
  }
  // Reached only with a value outside the four enumerators.
  return "?";
}

// entrada and saida carry no encoding; bytes_de and reescrito add it, so one row serves all three
// forms.
struct Caso {
  const char* nome;
  std::string entrada;                ///< text with LF line ends
  Op op;
  std::string resultado;
  std::optional<std::string> saida;   ///< none: bytes unchanged and no backup
};

const std::string MCP = "[MCP.MetaTrader]\nEnable=1\nEndpoint=http://127.0.0.1:1/mcp\n";

// The Enable rows fix how lines are matched. Section names ignore case but not blanks inside the
// brackets. The key ignores case and leading blanks, but "Enable = 1" with a blank before the
// equals sign counts as absent, and a new line is added. A replaced line is rewritten whole, so
// indentation and a trailing note are lost. A missing Enable goes to the end of its section, and a
// missing section to the end of the text.
std::vector<Caso> casos() {
  // The trading rows differ: a missing PermissionsTrade=2 goes right below the section header, and
  // a line that differs only in case or trailing blanks is rewritten and counts as a change. The
  // port row changes Enable and Endpoint together, and needs an Endpoint line to exist.
  return {
      {"liga_para_desliga", "[Common]\nLogin=1\n\n" + MCP + "\n[Assistant]\nPermissionsTrade=2\n", Op::DESLIGAR,
       "\"1\"->\"0\"",
       "[Common]\nLogin=1\n\n[MCP.MetaTrader]\nEnable=0\nEndpoint=http://127.0.0.1:1/mcp\n\n[Assistant]\n"
       "PermissionsTrade=2\n"},
      {"ja_desligado", "[MCP.MetaTrader]\nEnable=0\n", Op::DESLIGAR, "\"0\"->\"0\"", std::nullopt},
      {"ja_ligado", "[MCP.MetaTrader]\nEnable=1\n", Op::LIGAR, "\"1\"->\"1\"", std::nullopt},
      {"chave_minuscula", "[MCP.MetaTrader]\n  enable=1 ; nota\n", Op::DESLIGAR, "\"1 ; nota\"->\"0\"",
       "[MCP.MetaTrader]\nEnable=0\n"},
      {"brancos_no_igual", "[MCP.MetaTrader]\nEnable = 1\n", Op::DESLIGAR, "-->\"0\"",
       "[MCP.MetaTrader]\nEnable = 1\n\nEnable=0"},
      {"cabecalho_outra_caixa", "[mcp.METATRADER]\nEnable=1\n", Op::DESLIGAR, "\"1\"->\"0\"",
       "[mcp.METATRADER]\nEnable=0\n"},
      {"cabecalho_com_brancos", "[ MCP.MetaTrader ]\nEnable=1\n", Op::DESLIGAR, "-->\"0\"",
       "[ MCP.MetaTrader ]\nEnable=1\n\n[MCP.MetaTrader]\nEnable=0"},
      {"valor_vazio", "[MCP.MetaTrader]\nEnable=\n", Op::DESLIGAR, "\"\"->\"0\"", "[MCP.MetaTrader]\nEnable=0\n"},
      {"secao_seguida_de_outra", "[MCP.MetaTrader]\nEndpoint=x\n\n[Assistant]\nPermissionsTrade=2\n", Op::DESLIGAR,
       "-->\"0\"", "[MCP.MetaTrader]\nEndpoint=x\n\nEnable=0\n[Assistant]\nPermissionsTrade=2\n"},
      {"secao_por_ultimo", "[Assistant]\nX=1\n[MCP.MetaTrader]\nEndpoint=x\n", Op::DESLIGAR, "-->\"0\"",
       "[Assistant]\nX=1\n[MCP.MetaTrader]\nEndpoint=x\n\nEnable=0"},
      {"sem_secao", "[Assistant]\nX=1\n", Op::DESLIGAR, "-->\"0\"", "[Assistant]\nX=1\n\n[MCP.MetaTrader]\nEnable=0"},
      {"porta", "[MCP.MetaTrader]\nEnable=0\nEndpoint=http://127.0.0.1:1/mcp\n", Op::PORTA, "true",
       "[MCP.MetaTrader]\nEnable=1\nEndpoint=http://127.0.0.1:22410/mcp\n"},
      {"porta_sem_endpoint", "[MCP.MetaTrader]\nEnable=0\n", Op::PORTA,
       "erro: [MCP.MetaTrader] Endpoint nao encontrado", std::nullopt},
      {"trading_ja_certo", "[Assistant]\nPermissionsTrade=2\n", Op::TRADING, "false", std::nullopt},
      {"trading_sem_linha", "[Assistant]\nModel=x\n", Op::TRADING, "true",
       "[Assistant]\nPermissionsTrade=2\nModel=x\n"},
      {"trading_sem_secao", MCP + "\n\n", Op::TRADING, "true", MCP + "[Assistant]\nPermissionsTrade=2\n"},
      {"trading_outra_caixa", "[Assistant]\npermissionstrade=2  \n", Op::TRADING, "true",
       "[Assistant]\nPermissionsTrade=2\n"},
      {"trading_brancos_no_igual", "[Assistant]\nPermissionsTrade = 1\n", Op::TRADING, "true",
       "[Assistant]\nPermissionsTrade=2\nPermissionsTrade = 1\n"},
  };
}

}  // namespace

TEST(McpConfig, CasosByteAByteNasTresFormas) {
  for (const Forma f : {Forma::UTF16_CRLF, Forma::UTF8_COM_MARCA, Forma::UTF8}) {
    for (const Caso& c : casos()) {
      // A fresh folder for each case, so that a backup left by one cannot hide a missing backup in
      // the next.
      apoio::PastaTemporaria tmp;
      const fs::path t = tmp.caminho();
      const std::string antes = bytes_de(c.entrada, f);
      apoio::escrever(t / "config" / "assistant.ini", antes);
      SCOPED_TRACE(std::string(nome(f)) + " / " + c.nome);
      EXPECT_EQ(operar(c.op, t), c.resultado);
      const std::string depois = apoio::ler(t / "config" / "assistant.ini");
      if (c.saida) {
        // Hex keeps a mismatch readable, since UTF-16 text is full of zero bytes.
        EXPECT_EQ(apoio::hex(depois), apoio::hex(reescrito(*c.saida, f)));
      } else {
        // With nothing to change the file is not rewritten, so even the UTF-8 mark stays.
        EXPECT_EQ(depois, antes);
      }
      // The backup holds the bytes from before the first change, whenever
      // a backup was due (the Endpoint refusal makes it before failing).
      const bool backup = c.saida || c.op == Op::PORTA;
      EXPECT_EQ(fs::exists(t / "config" / "assistant.ini.original"), backup);
      if (backup) {
        EXPECT_EQ(apoio::ler(t / "config" / "assistant.ini.original"), antes);
      }
    }
  }
}

TEST(McpConfig, SegundaChamadaNaoMudaMaisNada) {
  apoio::PastaTemporaria tmp;
  const fs::path t = tmp.caminho();
  apoio::escrever(t / "config" / "assistant.ini", bytes_de("[Assistant]\npermissionstrade=2 \n" + MCP, Forma::UTF16_CRLF));
  // The value is already 2, but the lower-case key and trailing blank are brought to the exact
  // form, so the first call reports a change and the later one does not.
  EXPECT_TRUE(desligar_trading(t));
  EXPECT_EQ(ajustar(t, false).first, "1");
  const std::string feito = apoio::ler(t / "config" / "assistant.ini");
  EXPECT_FALSE(desligar_trading(t));
  // first is the value found before the call: "1" the first time, "0" now that it is off.
  EXPECT_EQ(ajustar(t, false).first, "0");
  EXPECT_EQ(apoio::ler(t / "config" / "assistant.ini"), feito);
  // ligar_na_porta writes on every call, even when nothing changes.
  ASSERT_TRUE(ligar_na_porta(t, 22410));
  const auto quando = fs::last_write_time(t / "config" / "assistant.ini");
  // Moving the time back an hour makes a rewrite visible even where file times are coarse.
  fs::last_write_time(t / "config" / "assistant.ini", quando - std::chrono::hours(1));
  ASSERT_TRUE(ligar_na_porta(t, 22410));
  EXPECT_GT(fs::last_write_time(t / "config" / "assistant.ini"), quando - std::chrono::hours(1));
  EXPECT_EQ(estado(ler(arquivo(t)).texto), "1");
}

TEST(McpConfig, BackupSoNaPrimeiraMudanca) {
  apoio::PastaTemporaria tmp;
  const fs::path t = tmp.caminho();
  const std::string original = bytes_de(MCP, Forma::UTF16_CRLF);
  apoio::escrever(t / "config" / "assistant.ini", original);
  ajustar(t, false);
  // The terminal (or a person) switches it on again; the next change keeps
  // the first backup.
  apoio::escrever(t / "config" / "assistant.ini", bytes_de("[MCP.MetaTrader]\nEnable=1\n; outro\n", Forma::UTF16_CRLF));
  // "1" proves that the second switch-off really had something to change, so the backup had a
  // chance to be overwritten.
  EXPECT_EQ(ajustar(t, false).first, "1");
  EXPECT_EQ(apoio::ler(t / "config" / "assistant.ini.original"), original);
}

TEST(McpConfig, TerminalSemAssistantIniNaoGanhaArquivo) {
  apoio::PastaTemporaria tmp;
  const fs::path t = tmp.caminho();
  auto r = ajustar(t, false);
  EXPECT_FALSE(r.first);
  EXPECT_FALSE(r.second);
  EXPECT_FALSE(ligar_na_porta(t, 22410));
  EXPECT_FALSE(desligar_trading(t));
  // Not even an empty config folder may be left behind.
  EXPECT_TRUE(fs::is_empty(t));
}

TEST(McpConfig, PastaConfigEmQualquerCaixaValeIgual) {
  apoio::PastaTemporaria tmp;
  int n = 0;
  for (std::string pasta : {"config", "Config", "CONFIG"}) {
    const fs::path t = tmp / ("T" + std::to_string(++n));  // apart even where names ignore case
    apoio::escrever(t / pasta / "assistant.ini", bytes_de(MCP, Forma::UTF16_CRLF));
    EXPECT_EQ(ajustar(t, false).first, "1") << pasta;
    // The text has no [Assistant] section, so this call must write, which tests a second save
    // through the same folder spelling.
    EXPECT_TRUE(desligar_trading(t)) << pasta;
    std::vector<std::string> nomes;
    for (const auto& e : fs::directory_iterator(t)) nomes.push_back(e.path().filename().string());
    EXPECT_EQ(nomes, std::vector<std::string>{pasta});  // no second folder spelled otherwise
    EXPECT_TRUE(fs::exists(t / pasta / "assistant.ini.original")) << pasta;
    EXPECT_EQ(estado(ler(t / pasta / "assistant.ini").texto), "0");
  }
}

TEST(McpConfig, BytesInvalidosSaoRecusadosSemGravarNada) {
  // The first text has three bytes after the mark, half a UTF-16 unit too many; its length is
  // given because it contains a zero byte. In the second, E3 opens a UTF-8 sequence that the
  // letter o cannot continue.
  for (std::string ruim : {std::string("\xFF\xFE\x5B\x00\x4D", 5), std::string("[Assistant]\nNome=Jo\xE3o\n")}) {
    apoio::PastaTemporaria tmp;
    const fs::path t = tmp.caminho();
    apoio::escrever(t / "config" / "assistant.ini", ruim);
    EXPECT_THROW(ajustar(t, false), ErroDecodificacao);
    EXPECT_THROW(desligar_trading(t), ErroDecodificacao);
    EXPECT_EQ(apoio::ler(t / "config" / "assistant.ini"), ruim);
    // Decoding fails before the backup step, so no copy appears either.
    EXPECT_FALSE(fs::exists(t / "config" / "assistant.ini.original"));
  }
}

TEST(McpConfig, EdicaoDoTexto) {
  struct CasoTexto {
    const char* nome;
    std::string obtido, esperado;
  } casos[] = {
      {"trocar_texto_vazio", trocar("", "0"), "\n[MCP.MetaTrader]\nEnable=0"},
      {"garantir_texto_vazio", garantir_valor("", "[Experts]", "Enabled", "0"), "[Experts]\nEnabled=0\n"},
      {"lf_solto_fica_na_linha", trocar("[MCP.MetaTrader]\r\nX=1\nEnable=1\r\n", "0"),
       "[MCP.MetaTrader]\r\nX=1\nEnable=1\r\n\r\nEnable=0"},
      {"segunda_ocorrencia", trocar_valor("[A]\nx=1\n[B]\n[A]\nK=1\n", "[A]", "K", "2"), "[A]\nx=1\n[B]\n[A]\nK=2\n"},
      {"garantir_na_primeira", garantir_valor("[A]\nx=1\n[B]\n[A]\ny=1\n", "[A]", "K", "2"),
       "[A]\nK=2\nx=1\n[B]\n[A]\ny=1\n"},
      {"garantir_linha_so_brancos_fica", garantir_valor("[A]\n  ", "[E]", "K", "0"), "[A]\n  \n[E]\nK=0\n"},
      {"trocar_so_primeira_secao", trocar("[MCP.MetaTrader]\nX=1\n[B]\n[MCP.MetaTrader]\nEnable=1\n", "0"),
       "[MCP.MetaTrader]\nX=1\nEnable=0\n[B]\n[MCP.MetaTrader]\nEnable=1\n"},
  };
  // The functions already ran while the table was built. In a text with CR LF, a lone LF does not
  // end a line, so the Enable after it is not seen and a new one is added. With a repeated
  // section, trocar_valor goes on to the one that holds the key, garantir_valor inserts into the
  // first, and trocar changes only the first.
  for (const auto& c : casos) EXPECT_EQ(c.obtido, c.esperado) << c.nome;
  // estado sees every occurrence and every kind of line break.
  EXPECT_EQ(estado("[MCP.MetaTrader]\rX=1\r[B]\u2028[MCP.MetaTrader]\r\n enable = 1\n Enable= 1 \n"), "1");
  EXPECT_EQ(estado("[B]\nEnable=1\n"), std::nullopt);
  // K exists, but in another section. trocar_valor throws instead of adding the line, which is
  // what garantir_valor does.
  EXPECT_THROW(trocar_valor("[A]\nK=1\n", "[B]", "K", "2"), ChaveNaoEncontrada);
  try {
    trocar_valor("", "[MCP.MetaTrader]", "Endpoint", "x");
    ADD_FAILURE() << "sem erro";
  } catch (const ChaveNaoEncontrada& e) {
    EXPECT_STREQ(e.what(), "[MCP.MetaTrader] Endpoint nao encontrado");
  }
}

// ---------------------------------------------------------------- through the real program

TEST(McpConfigPrograma, RodarDesligaOMcpEOTradingDosTerminaisDeTeste) {
  apoio::PastaTemporaria raiz;
  const std::string original = bytes_de("[MCP.MetaTrader]\nEnable=1\nEndpoint=http://127.0.0.1:1/mcp\n\n[Assistant]\n"
                                        "Model=x\n",
                                        Forma::UTF16_CRLF);
  Json terms = Json::array();
  // One terminal spells its folder "config", the other "Config".
  for (std::string t : {"T1", "T2"}) {
    apoio::terminal_substituto(raiz / t);
    apoio::escrever(raiz / t / (t == "T1" ? "config" : "Config") / "assistant.ini", original);
    terms.push_back((raiz / t).string());
  }
  Json cfg = Json::object();
  cfg["terminais"] = terms;
  cfg["avisos_na_tela"] = false;
  cfg["espaco_minimo_gb"] = 0;
  apoio::escrever(raiz / "agente.json", escrever_json(cfg));
  // Points the program at the temporary root, where agente.json was just written.
  const apoio::Ambiente amb = {{"TARVELON_RAIZ", raiz.caminho().string()}};
  // The first run must report both changes; the second finds MCP already off and must not claim to
  // have switched it off again.
  for (int vez = 0; vez < 2; ++vez) {
    auto r = apoio::executar({apoio::programa().string(), "rodar"}, amb, {}, 120);
    ASSERT_EQ(r.status, 0) << r.erro;
    if (vez == 0) {
      EXPECT_NE(r.erro.find("T1: MCP estava ligado; desliguei"), std::string::npos) << r.erro;
      EXPECT_NE(r.erro.find("T2: Trading do assistente de IA desligado"), std::string::npos) << r.erro;
    } else {
      EXPECT_EQ(r.erro.find("MCP estava ligado"), std::string::npos) << r.erro;
    }
  }
  for (std::string t : {"T1", "T2"}) {
    const fs::path cfgdir = raiz / t / (t == "T1" ? "config" : "Config");
    const std::string agora = apoio::ler(cfgdir / "assistant.ini");
    // Both edits meet in one file: Enable becomes 0, PermissionsTrade appears below its header,
    // and Endpoint and Model keep their bytes.
    EXPECT_EQ(apoio::hex(agora), apoio::hex(bytes_de("[MCP.MetaTrader]\nEnable=0\nEndpoint=http://127.0.0.1:1/mcp\n\n"
                                                     "[Assistant]\nPermissionsTrade=2\nModel=x\n",
                                                     Forma::UTF16_CRLF)))
        << t;
    // Written once, from the terminal's own file, and left alone since.
    EXPECT_EQ(apoio::ler(cfgdir / "assistant.ini.original"), original) << t;
  }
  // The check is on exact spelling, because a plain existence test would find "config" under the
  // name "Config" where names ignore case.
  EXPECT_FALSE(apoio::existe_com_grafia(raiz / "T1" / "Config"));
  EXPECT_FALSE(apoio::existe_com_grafia(raiz / "T2" / "config"));
}
