// Registration of the MCP servers in the desktop AI client's configuration.
#include "quorvex/mcp/ligar_ia.hpp"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/nucleo/plataforma.hpp"

using namespace quorvex;
namespace fs = std::filesystem;

namespace {

// The program file at a fixed absolute path of the platform, with a blank
// (the client must start it quoted as a whole), and that path as a JSON text.
#ifdef _WIN32
const std::string PROGRAMA = "C:\\Program Files\\Tarvelon Pro\\tarvelon.exe";
const std::string PROGRAMA_JSON = "\"C:\\\\Program Files\\\\Tarvelon Pro\\\\tarvelon.exe\"";
#else
const std::string PROGRAMA = "/opt/Tarvelon Pro/tarvelon";
const std::string PROGRAMA_JSON = "\"/opt/Tarvelon Pro/tarvelon\"";
#endif

// APPDATA and LOCALAPPDATA on temporary folders, the program file at a fixed
// path; everything restored at the end.
struct LigarIa : ::testing::Test {
  apoio::PastaTemporaria tmp;
  fs::path appdata, local;
  const std::string programa = PROGRAMA;

  void SetUp() override {
    appdata = tmp / "Roaming";
    local = tmp / "Local";
    ::setenv("APPDATA", plataforma::texto_utf8(appdata).c_str(), 1);
    ::setenv("LOCALAPPDATA", plataforma::texto_utf8(local).c_str(), 1);
    plataforma::definir_arquivo_programa(programa);
  }
  void TearDown() override {
    ::unsetenv("APPDATA");
    ::unsetenv("LOCALAPPDATA");
    plataforma::definir_arquivo_programa({});
  }
  fs::path comum() const { return appdata / "Claude" / "claude_desktop_config.json"; }
  fs::path loja(const std::string& pacote) const {
    return local / "Packages" / pacote / "LocalCache" / "Roaming" / "Claude" / "claude_desktop_config.json";
  }
  static std::vector<fs::path> copias(const fs::path& arq) {
    std::vector<fs::path> r;
    for (const auto& e : fs::directory_iterator(arq.parent_path()))
      if (e.path().filename().string().rfind(arq.filename().string() + ".copia_", 0) == 0) r.push_back(e.path());
    return r;
  }
  // main's exit status and what it printed.
  std::pair<int, std::string> rodar(bool empacotado) {
    testing::internal::CaptureStdout();
    const int st = ligar_ia::main(empacotado);
    return {st, testing::internal::GetCapturedStdout()};
  }
};

const std::string FINAL =
    "\n"
    "Pronto. Feche o Claude Desktop (inclusive no icone perto do relogio) e abra de novo.\n"
    "Na conversa, o Claude passa a ter as ferramentas do Tarvelon (ex.: 'situacao', 'aprovados').\n"
    "\n"
    "No Claude Code (terminal), o comando e:\n"
    "  claude mcp add tarvelon -- \"" + PROGRAMA + "\" \"mcp\"\n";

}  // namespace

TEST_F(LigarIa, CandidatosNaOrdem) {
  EXPECT_EQ(ligar_ia::arquivos_config(), std::vector<fs::path>{comum()});
  for (const char* p : {"Claude_pzs8sxrjxfjjc", "Outro_x", "Claude_abc"}) fs::create_directories(local / "Packages" / p);
  EXPECT_EQ(ligar_ia::arquivos_config(), (std::vector<fs::path>{comum(), loja("Claude_abc"), loja("Claude_pzs8sxrjxfjjc")}));
  ::setenv("APPDATA", "", 1);
  EXPECT_EQ(ligar_ia::arquivos_config(), (std::vector<fs::path>{loja("Claude_abc"), loja("Claude_pzs8sxrjxfjjc")}));
  ::unsetenv("LOCALAPPDATA");
  EXPECT_TRUE(ligar_ia::arquivos_config().empty());
  // The program is its own launcher in both builds; the companion only in the installed one.
  for (bool emp : {false, true})
    EXPECT_EQ(ligar_ia::comando(emp), (std::pair<std::string, std::vector<std::string>>{programa, {"mcp"}}));
  EXPECT_FALSE(ligar_ia::tem_corvath(false));
  EXPECT_TRUE(ligar_ia::tem_corvath(true));
}

TEST_F(LigarIa, EntradaTrocadaNoLugarOuAcrescentada) {
  // Foreign servers and settings keep their order; the old entry, with a
  // member of its own, is replaced whole in its place.
  apoio::escrever(comum(),
                  "{\"globalShortcut\": \"Ctrl+Space\", \"mcpServers\": {\"a\": {\"command\": \"x\"}, \"tarvelon\": "
                  "{\"command\": \"velho\", \"env\": {\"K\": \"1\"}}, \"z\": {\"command\": \"ção\", \"args\": []}}}");
  const std::string antes = apoio::ler(comum());
  EXPECT_EQ(ligar_ia::ligar(comum(), "C:\\Tarvelon\\tarvelon.exe", std::vector<std::string>{"mcp"}),
            comum().string() + ": entrada 'tarvelon' gravada.");
  // Lines end as the platform's text files do (CR LF on Windows).
  EXPECT_EQ(apoio::ler(comum()), apoio::texto_do_sistema(
                                     "{\n"
                                     "  \"globalShortcut\": \"Ctrl+Space\",\n"
                                     "  \"mcpServers\": {\n"
                                     "    \"a\": {\n"
                                     "      \"command\": \"x\"\n"
                                     "    },\n"
                                     "    \"tarvelon\": {\n"
                                     "      \"command\": \"C:\\\\Tarvelon\\\\tarvelon.exe\",\n"
                                     "      \"args\": [\n"
                                     "        \"mcp\"\n"
                                     "      ]\n"
                                     "    },\n"
                                     "    \"z\": {\n"
                                     "      \"command\": \"ção\",\n"
                                     "      \"args\": []\n"
                                     "    }\n"
                                     "  }\n"
                                     "}"));
  auto c = copias(comum());
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(apoio::ler(c[0]), antes);
  // A new name goes after the others; without mcpServers it is added last.
  ligar_ia::ligar(comum(), "p", std::nullopt, "outro");
  EXPECT_NE(apoio::ler(comum()).find(apoio::texto_do_sistema(
                "\"z\": {\n      \"command\": \"ção\",\n      \"args\": []\n    },\n    \"outro\": {\n"
                "      \"command\": \"p\",\n      \"args\": [\n        \"mcp\"\n")),
            std::string::npos)
      << apoio::ler(comum());
  apoio::escrever(comum(), "{\"x\": 1}");
  ligar_ia::ligar(comum(), "p", std::vector<std::string>{});
  EXPECT_EQ(apoio::ler(comum()),
            apoio::texto_do_sistema("{\n  \"x\": 1,\n  \"mcpServers\": {\n    \"tarvelon\": {\n      \"command\": \"p\",\n"
                                    "      \"args\": []\n    }\n  }\n}"));
  // An empty file counts as {}: copied, then written with the entry alone.
  apoio::escrever(comum(), "");
  ligar_ia::ligar(comum(), "p", std::vector<std::string>{"mcp"});
  EXPECT_EQ(ler_json(apoio::ler(comum())), ler_json("{\"mcpServers\": {\"tarvelon\": {\"command\": \"p\", \"args\": [\"mcp\"]}}}"));
}

TEST_F(LigarIa, ArquivoQueNaoEJsonFicaIntocado) {
  struct Caso {
    std::string bytes;
  } casos[] = {{"\xEF\xBB\xBF{\"mcpServers\": {}}"}, {"{\"a\": "}, {"\xFF\xFE{}"}, {"[]"}, {"{\"mcpServers\": []}"}};
  for (const auto& c : casos) {
    fs::remove_all(comum().parent_path());
    apoio::escrever(comum(), c.bytes);
    EXPECT_EQ(ligar_ia::ligar(comum(), "p"),
              comum().string() + ": o arquivo existe mas nao e JSON valido; nao mexi. Corrija ou apague e rode de novo.");
    EXPECT_EQ(apoio::ler(comum()), c.bytes);
    EXPECT_TRUE(copias(comum()).empty());
    // main goes on to its end, with status 0, one refusal line per entry.
    auto [st, saida] = rodar(true);
    EXPECT_EQ(st, 0);
    const std::string recusa = comum().string() + ligar_ia::NAO_MEXI + "\n";
    EXPECT_EQ(saida, recusa + recusa + FINAL);
    EXPECT_EQ(apoio::ler(comum()), c.bytes);
  }
}

TEST_F(LigarIa, PrincipalServeOsDoisCandidatos) {
  // No candidate at all: status 1, nothing written.
  ::unsetenv("APPDATA");
  ::unsetenv("LOCALAPPDATA");
  auto [st, saida] = rodar(false);
  EXPECT_EQ(st, 1);
  EXPECT_EQ(saida, "Nao achei a pasta de configuracao do Claude Desktop (APPDATA). Ele esta instalado?\n");
  ::setenv("APPDATA", plataforma::texto_utf8(appdata).c_str(), 1);
  ::setenv("LOCALAPPDATA", plataforma::texto_utf8(local).c_str(), 1);

  // Neither folder exists: the first candidate's is created.
  fs::create_directories(local / "Packages" / "Claude_x");
  std::tie(st, saida) = rodar(false);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(saida, comum().string() + ": entrada 'tarvelon' gravada.\n" + FINAL);
  EXPECT_EQ(apoio::ler(comum()), apoio::texto_do_sistema("{\n  \"mcpServers\": {\n    \"tarvelon\": {\n      \"command\": " +
                                                         PROGRAMA_JSON +
                                                         ",\n      \"args\": [\n        \"mcp\"\n      ]\n    }\n  }\n}"));
  EXPECT_FALSE(fs::exists(loja("Claude_x")));

  // Both clients installed, the installed build: both entries in each file,
  // the program's first; each file copied once, before its first write, so
  // the copy holds the file as it was before the run.
  fs::create_directories(loja("Claude_x").parent_path());
  const std::string antes = "{\"mcpServers\": {\"outro\": {\"command\": \"o\"}, \"corvath\": {\"command\": \"c\"}}}";
  apoio::escrever(comum(), antes);
  std::tie(st, saida) = rodar(true);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(saida, comum().string() + ": entrada 'tarvelon' gravada.\n" + comum().string() +
                       ": entrada 'corvath' gravada.\n" + loja("Claude_x").string() + ": entrada 'tarvelon' gravada.\n" +
                       loja("Claude_x").string() + ": entrada 'corvath' gravada.\n" + FINAL);
  const Json esperado = ler_json("{\"mcpServers\": {\"outro\": {\"command\": \"o\"}, \"corvath\": {\"command\": " +
                                 PROGRAMA_JSON + ", \"args\": [\"corvath-mcp\"]}, \"tarvelon\": {\"command\": " +
                                 PROGRAMA_JSON + ", \"args\": [\"mcp\"]}}}");
  EXPECT_EQ(escrever_json(ler_json(apoio::ler(comum()))), escrever_json(esperado));
  const Json novo = ler_json("{\"mcpServers\": {\"tarvelon\": {\"command\": " + PROGRAMA_JSON +
                             ", \"args\": [\"mcp\"]}, \"corvath\": {\"command\": " + PROGRAMA_JSON +
                             ", \"args\": [\"corvath-mcp\"]}}}");
  EXPECT_EQ(escrever_json(ler_json(apoio::ler(loja("Claude_x")))), escrever_json(novo));
  // The copies: the file written by the run before, then the one as it was before this run.
  std::vector<std::string> conteudos;
  for (const auto& c : copias(comum())) conteudos.push_back(apoio::ler(c));
  EXPECT_NE(std::find(conteudos.begin(), conteudos.end(), antes), conteudos.end());
  EXPECT_TRUE(copias(loja("Claude_x")).empty());  // it did not exist before
  EXPECT_FALSE(fs::exists(comum().parent_path() / "claude_desktop_config.tmp"));
}
