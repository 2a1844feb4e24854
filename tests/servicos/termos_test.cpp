/*
 * Exercises the terms-acceptance service against a real temporary folder, comparing returned JSON,
 * the file on disk and log lines with exact text. The fixture installs a fake clock and a fixed
 * time zone before each test, so timestamps can be written out as literals. Tests either plant a
 * record by hand and read it back through the service, or call `aceitar` and inspect what it left
 * in `dados`. Expected strings spell out the current version, so a change of `VERSAO` means
 * updating those literals too.
 */
#include "quorvex/servicos/termos.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/captura_log.hpp"
#include "quorvex/nucleo/plataforma.hpp"

using namespace quorvex;
using namespace quorvex::termos;
namespace fs = std::filesystem;

namespace {

// A clock that starts at 2025-03-04 09:30:00 UTC and moves one second per
// reading, in a zone three hours behind UTC.
// Fixed time zones in the form the C runtime reads: POSIX names a zone like
// "<-03>3", Windows' runtime takes a three-letter name and the hours west.
#ifdef _WIN32
constexpr const char* FUSO_MENOS_3 = "BRT3";
constexpr const char* FUSO_MAIS_5_30 = "IST-5:30";
#else
constexpr const char* FUSO_MENOS_3 = "<-03>3";
// The sign is inverted from the usual notation: POSIX counts hours west of UTC, so -5:30 means
// 5h30 ahead.
constexpr const char* FUSO_MAIS_5_30 = "<+0530>-5:30";
#endif

class Relogio : public plataforma::SistemaNativo {
 public:
  // The post-increment makes the first reading exactly 09:30:00 and the second 09:30:01.
  double agora() override { return 1741080600.0 + static_cast<double>(n_++); }
  // Atomic because the concurrent test accepts from eight threads that share this one clock.
  std::atomic<int> n_{0};
};

class Termos : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", FUSO_MENOS_3, 1);
    // The C runtime may keep the old zone until `tzset` rereads `TZ`, so every change of the
    // variable is followed by this call.
    tzset();
    plataforma::usar_sistema(&relogio_);
  }
  void TearDown() override {
    // The clock is a fixture member and dies after this method, so the pointer to it has to be
    // withdrawn here.
    plataforma::usar_sistema(nullptr);
    unsetenv("TZ");
    tzset();
  }
  fs::path raiz() const { return pasta_.caminho(); }
  fs::path registro() const { return raiz() / "dados" / "aceite_termos.json"; }
  // Bare file names, sorted because directory iteration has no defined order; tests rely on that
  // when they index the result. Throws if `dados` does not exist.
  std::vector<fs::path> arquivos_em_dados() const {
    std::vector<fs::path> r;
    for (const auto& e : fs::directory_iterator(raiz() / "dados")) r.push_back(e.path().filename());
    std::sort(r.begin(), r.end());
    return r;
  }

  Relogio relogio_;
  apoio::PastaTemporaria pasta_;
};

}  // namespace

TEST_F(Termos, SemRegistroNaoAceitoESemLog) {
  apoio::CapturaLog log;
  EXPECT_EQ(escrever_json(situacao(raiz())), R"({"versao": "2026-11-23", "aceito": false, "aceito_em": null})");
  EXPECT_FALSE(aceito(raiz()));
  // A missing record is the normal first run, not an illegible one, so it must not warn.
  EXPECT_TRUE(log.linhas().empty());
}

TEST_F(Termos, RegistroDeOutraVersaoOuIlegivel) {
  struct Caso {
    const char* nome;
    std::string conteudo;
    bool avisa;
  };
  // Only content that cannot be parsed as JSON text warns; valid JSON of the wrong shape or
  // version is silently treated as not accepted. Most illegible cases carry the current version,
  // so a lenient parser would report acceptance and fail here.
  const Caso casos[] = {
      {"versao anterior", R"({"versao": "2025-01-01", "aceito_em": "2025-01-01T10:00:00-03:00"})", false},
      {"versao de outro tipo", R"({"versao": 20261123, "aceito_em": "x"})", false},
      {"lista JSON", R"([{"versao": "2026-11-23"}])", false},
      {"JSON invalido", R"({"versao": "2026-11-23",)", true},
      {"bytes que nao sao UTF-8", "{\"versao\": \"2026-11-23\", \"idioma\": \"\xFF\"}", true},
      {"marca de ordem de bytes", "\xEF\xBB\xBF{\"versao\": \"2026-11-23\"}", true},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    apoio::escrever(registro(), c.conteudo);
    apoio::CapturaLog log;
    const Json s = situacao(raiz());
    EXPECT_FALSE(s["aceito"].get<bool>());
    EXPECT_TRUE(s["aceito_em"].is_null());
    EXPECT_EQ(log.tem_linha("termos: " + plataforma::texto_utf8(registro()) + " ilegivel; o aceite sera pedido de novo"),
              c.avisa);
    // The count catches a duplicated warning or an unrelated line, which the search for the exact
    // text would let through.
    EXPECT_EQ(log.linhas().size(), c.avisa ? 1u : 0u);
  }
}

TEST_F(Termos, RecusasNaoEscrevemNada) {
  struct Caso {
    std::string versao;
    bool marcou;
    std::string frase;
  };
  const std::string caixa = "marque a caixa \"Li e aceito\"";
  const std::string mudou = "os termos mudaram; recarregue a tela (Ctrl+F5) e leia a versão nova";
  const Caso casos[] = {
      {"2025-01-01", false, caixa},       // both faults: the box first
      {std::string(VERSAO), false, caixa},
      {"2025-01-01", true, mudou},
      {"", true, mudou},
  };
  for (const Caso& c : casos) {
    try {
      aceitar(raiz(), c.versao, c.marcou, "pt");
      // Reached only when `aceitar` returns instead of throwing, which would otherwise pass
      // unnoticed.
      ADD_FAILURE() << "aceitou " << c.versao;
    } catch (const ErroTermos& e) {
      EXPECT_EQ(e.what(), c.frase);
    }
  }
  // A refusal comes before any disk work: not even the folder is created.
  EXPECT_FALSE(fs::exists(raiz() / "dados"));
}

TEST_F(Termos, PrimeiroESegundoAceiteByteAByte) {
  apoio::CapturaLog log;
  const Json s = aceitar(raiz(), VERSAO, true, "pt");
  EXPECT_EQ(escrever_json(s), R"({"versao": "2026-11-23", "aceito": true, "aceito_em": "2025-03-04T06:30:00-03:00"})");
  // Pins the layout: one-space indent, fixed key order, no newline at the end. 09:30:00 UTC
  // appears as 06:30:00 with the -03:00 offset.
  EXPECT_EQ(apoio::ler(registro()),
            "{\n"
            " \"versao\": \"2026-11-23\",\n"
            " \"aceito_em\": \"2025-03-04T06:30:00-03:00\",\n"
            " \"idioma\": \"pt\",\n"
            " \"anteriores\": []\n"
            "}");
  EXPECT_TRUE(log.tem_linha("termos: versao 2026-11-23 aceita"));
  EXPECT_TRUE(aceito(raiz()));

  // The second acceptance is stamped one second later, so each acceptance takes a single clock
  // reading. The text in Japanese must reach the file as UTF-8, not as escapes.
  aceitar(raiz(), VERSAO, true, "日本語");
  EXPECT_EQ(apoio::ler(registro()),
            "{\n"
            " \"versao\": \"2026-11-23\",\n"
            " \"aceito_em\": \"2025-03-04T06:30:01-03:00\",\n"
            " \"idioma\": \"日本語\",\n"
            " \"anteriores\": [\n"
            "  {\n"
            "   \"versao\": \"2026-11-23\",\n"
            "   \"aceito_em\": \"2025-03-04T06:30:00-03:00\",\n"
            "   \"idioma\": \"pt\"\n"
            "  }\n"
            " ]\n"
            "}");
  // Written through a temporary sibling that does not stay behind.
  EXPECT_EQ(arquivos_em_dados(), std::vector<fs::path>{"aceite_termos.json"});
}

TEST_F(Termos, IdiomaVazioViraPtELongoCortadoEmOitoCaracteres) {
  aceitar(raiz(), VERSAO, true, "");
  EXPECT_EQ(termos::_ler(raiz())["idioma"], "pt");
  aceitar(raiz(), VERSAO, true, "pt-BR-ãéíóúç");  // 12 characters
  // The cut counts characters, not bytes: six ASCII characters plus two accented ones make 8
  // characters but 10 bytes. A cut at 8 bytes would lose the "é".
  EXPECT_EQ(termos::_ler(raiz())["idioma"], "pt-BR-ãé");
}

TEST_F(Termos, VinteECincoAceitesGuardamOsVinteAnteriores) {
  std::vector<std::string> horas;
  // The clock gives each acceptance a different second, so the saved times identify which ones
  // survived.
  for (int i = 0; i < 25; ++i) horas.push_back(aceitar(raiz(), VERSAO, true, "l" + std::to_string(i))["aceito_em"]);
  const Json r = termos::_ler(raiz());
  ASSERT_EQ(r["anteriores"].size(), 20u);
  // The 20 before the last one, oldest first: the first four are gone.
  for (int k = 0; k < 20; ++k) {
    // Acceptances run from 0 to 24; number 24 is the current one, and of the 24 before it the last
    // 20 are numbers 4 to 23, hence the shift of 4.
    EXPECT_EQ(r["anteriores"][k]["aceito_em"], horas[k + 4]);
    EXPECT_EQ(r["anteriores"][k]["idioma"], "l" + std::to_string(k + 4));
  }
  EXPECT_EQ(r["aceito_em"], horas[24]);
}

TEST_F(Termos, RegistroSemVersaoNaoEntraNoHistoricoMasOsAnterioresSeguem) {
  apoio::escrever(registro(), R"({"versao": "", "idioma": "en", "anteriores": [{"versao": "2024-01-01", "aceito_em": null, "idioma": "es"}]})");
  aceitar(raiz(), VERSAO, true, "pt");
  EXPECT_EQ(escrever_json(termos::_ler(raiz())["anteriores"]),
            R"([{"versao": "2024-01-01", "aceito_em": null, "idioma": "es"}])");
  // A record of an earlier version that lacks keys enters with nulls.
  apoio::escrever(registro(), R"({"versao": "2025-01-01"})");
  aceitar(raiz(), VERSAO, true, "pt");
  EXPECT_EQ(escrever_json(termos::_ler(raiz())["anteriores"]),
            R"([{"versao": "2025-01-01", "aceito_em": null, "idioma": null}])");
}

TEST_F(Termos, RegistroIlegivelEhGuardadoAntesDoNovoAceite) {
  const std::string estragado = "{\"versao\": \"2025-01-01\", \"anteriores\": [\n";
  apoio::escrever(registro(), estragado);
  aceitar(raiz(), VERSAO, true, "pt");
  const auto nomes = arquivos_em_dados();
  ASSERT_EQ(nomes.size(), 2u);
  EXPECT_EQ(nomes[0], "aceite_termos.json");
  // Finding the text at position 0 is a prefix test. The name carries the local time, 06:30, and
  // whatever follows the minutes is left open.
  EXPECT_EQ(nomes[1].string().rfind("aceite_termos.json.ilegivel-20250304-0630", 0), 0u) << nomes[1];
  EXPECT_EQ(apoio::ler(raiz() / "dados" / nomes[1]), estragado);
  // Nothing is salvaged from the broken text; its content lives on only in the set-aside copy.
  EXPECT_TRUE(termos::_ler(raiz())["anteriores"].empty());
  EXPECT_TRUE(aceito(raiz()));
}

TEST_F(Termos, HistoricoQueNaoEhListaTambemEhGuardado) {
  // Readable JSON, but `anteriores` is an object, so its content cannot join the new list and the
  // whole file is kept aside.
  const std::string manual = R"({"versao": "2025-01-01", "aceito_em": "a", "idioma": "en", "anteriores": {"x": 1}})";
  apoio::escrever(registro(), manual);
  aceitar(raiz(), VERSAO, true, "pt");
  const auto nomes = arquivos_em_dados();
  ASSERT_EQ(nomes.size(), 2u);
  EXPECT_EQ(apoio::ler(raiz() / "dados" / nomes[1]), manual);
  // The replaced acceptance itself still moves into the history.
  EXPECT_EQ(escrever_json(termos::_ler(raiz())["anteriores"]),
            R"([{"versao": "2025-01-01", "aceito_em": "a", "idioma": "en"}])");
}

TEST_F(Termos, AceitesAoMesmoTempoNaoPerdemNenhum) {
  std::vector<std::thread> fios;
  for (int i = 0; i < 8; ++i) fios.emplace_back([&] { aceitar(raiz(), VERSAO, true, "pt"); });
  for (auto& f : fios) f.join();
  // Eight acceptances leave one current and seven in the history; two threads reading the same
  // record before either writes would leave fewer.
  EXPECT_EQ(termos::_ler(raiz())["anteriores"].size(), 7u);
}

TEST_F(Termos, DesvioDoFusoComSinalEMinutos) {
  setenv("TZ", FUSO_MAIS_5_30, 1);
  tzset();
  // 09:30 UTC plus 5h30 gives 15:00.
  EXPECT_EQ(_carimbo(1741080600.0), "2025-03-04T15:00:00+05:30");
  setenv("TZ", "UTC", 1);
  tzset();
  // The fraction is dropped, not rounded: .9 stays at second 00. UTC is written as +00:00, not Z.
  EXPECT_EQ(_carimbo(1741080600.9), "2025-03-04T09:30:00+00:00");
}
