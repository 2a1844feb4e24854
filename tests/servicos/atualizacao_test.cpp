/*
 * Runs the update client against a local HTTPS server started as a child process, and checks
 * results, error sentences, files on disk and the server's request log. The fixture prepares the
 * server's folder, waits for its port, then points the client at it through the program-wide
 * settings of definir_fixos and a per-call Opcoes. A test publishes a signed manifest, calls the
 * client and looks at what it left under raiz(). The settings outlive a test, so TearDown stops
 * background work and puts the build's own values back.
 */
#include "quorvex/servicos/atualizacao.hpp"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/assinatura.hpp"
#include "apoio/captura_log.hpp"
#include "quorvex/nucleo/cripto.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "servidor_http.hpp"

using namespace quorvex;
using namespace quorvex::atualizacao;
namespace fs = std::filesystem;

namespace {

// The tests compare these sentences in full with what the client raises, so a change of wording
// there has to be made here too.
const char* const SEM_ASSINATURA = "a atualização não tem assinatura válida; nada foi baixado";
const char* const INVALIDA = "resposta inválida do servidor de atualizações";
const char* const SEM_CONEXAO = "sem conexão com o servidor de atualizações";
const char* const CAIU = "a conexão caiu durante o download; tente de novo";

// Polls `cond` for up to `segundos` of real time.
template <class F>
bool ate(F cond, double segundos = 60.0) {
  // The steady clock keeps the limit right even when the system time is changed during the wait.
  auto limite = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  // The condition is tested before the limit, so it runs at least once, and it is not called again
  // after it has held. The waitpid poll in the last test relies on that, since a child can be
  // collected only once.
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= limite) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The sentence of the ErroAtualizacao that `f` raises; "" when none.
template <class F>
std::string erro_de(F f) {
  // Only ErroAtualizacao is turned into text. Another exception type leaves this helper and fails
  // the test instead of passing for an update error.
  try {
    f();
  } catch (const ErroAtualizacao& e) {
    return e.what();
  }
  return "";
}

// A file that does not exist counts as 0, so a poll may ask for the size before the file has been
// created. An empty file gives the same answer.
std::uintmax_t tamanho(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The update server stand-in on a fresh folder, with a certificate made here,
// a signing key of the release side and the stand-in installer to serve.
class Atualizacao : public ::testing::Test {
 protected:
  // The certificate, its key and the installer are in the folder before the server process starts.
  // The client settings come last because the address needs the port the server reports.
  void SetUp() override {
    const auto tls = substitutos::certificado_de_teste();
    apoio::escrever(srv_ / "certificado.pem", tls.certificado_pem);
    apoio::escrever(srv_ / "chave.pem", tls.chave_pem);
    // The certificate is its own authority, so the same PEM serves both as the server's
    // certificate and as the CA file the client is told to trust.
    apoio::escrever(srv_ / "ca.pem", tls.certificado_pem);
    fs::create_directories(srv_ / "arquivos");
    fs::copy_file(apoio::substituto("instalador"), srv_ / "arquivos" / "instalador.exe");
    sha_instalador_ = _sha256(srv_ / "arquivos" / "instalador.exe");
    servidor_.emplace(std::vector<std::string>{apoio::substituto("servidor_atualizacao").string(), srv_.caminho().string(),
                                                       "--porta", std::to_string(apoio::porta_livre())});
    // Waiting for content, not mere existence, keeps an empty port out of base_. When the wait
    // fails, the assertion skips the test body, but TearDown still runs.
    ASSERT_TRUE(ate([&] { return tamanho(srv_ / "porta.txt") > 0; })) << servidor_->erro();
#ifdef _WIN32
    // By the certificate's DNS name: wine's Schannel matches no IP address
    // of a certificate.
    base_ = "https://localhost:" + apoio::ler(srv_ / "porta.txt");
#else
    base_ = "https://127.0.0.1:" + apoio::ler(srv_ / "porta.txt");
#endif

    // Starts from the build's values and overrides only what the tests need: a release version,
    // the installed-program flag, a download cap small enough to exceed cheaply, and the CA made
    // above.
    Fixos f = fixos_do_build();
    f.versao = "1.0.0";
    f.empacotado = true;
    f.tamanho_max = 3 * BLOCO;
    f.arquivo_ca = plataforma::texto_utf8(srv_ / "ca.pem");
    definir_fixos(f);
    opcoes_.url = base_ + "/functions/v1/atualizacao";
    opcoes_.chave_publica = para_base64(chave_.publica());
  }
  void TearDown() override {
    // The background check is stopped before the settings change and before the members, with
    // their temporary folders, are destroyed. In the other order a running check could see
    // settings or files vanish under it.
    encerrar();
    definir_fixos(fixos_do_build());
  }

  fs::path raiz() const { return raiz_.caminho(); }
  // The fixture does not create this folder. Several tests use the absence of "dados" as proof
  // that the client wrote nothing.
  fs::path pasta() const { return raiz() / "dados" / "atualizacao"; }

  // A manifest signed as the release side signs it.
  Json assinado(const std::string& versao, const std::string& url, const std::string& sha,
                const std::string& notas = "Correções do relatório") const {
    Json m = Json::object();
    m["versao"] = versao;
    m["url"] = url;
    m["sha256"] = sha;
    // The signed message is the base64 text of "versao|url|sha256", not the plain text, and the
    // signature itself is base64 as well. Other fields are not part of the message, so a test can
    // add some after signing and the manifest still verifies.
    m["assinatura"] = para_base64(chave_.assinar(para_base64(versao + "|" + url + "|" + sha)));
    m["notas"] = notas;
    return m;
  }
  // Replaces the file the running server hands out, so a test can publish several manifests in
  // turn without a restart.
  void publicar(const Json& m) const { apoio::escrever(srv_ / "manifesto.json", escrever_json(m, {})); }
  std::string url_de(const std::string& modo, const std::string& nome = "instalador.exe") const {
    // The first path segment selects how the server behaves: "arquivos" serves the file normally,
    // "lento" slowly, and "cai" drops the connection midway.
    return base_ + "/" + modo + "/" + nome;
  }
  // The requests the server received whose target starts with `alvo`.
  int pedidos(const std::string& alvo) const {
    // Matching is by prefix, so "/arquivos/" counts downloads of whatever name, and an empty
    // `alvo` counts each GET in the log.
    int n = 0;
    for (const std::string& l : dividir_linhas(apoio::ler(srv_ / "pedidos.txt")))
      if (l.rfind("GET " + alvo, 0) == 0) ++n;
    return n;
  }
  std::vector<std::string> na_pasta() const {
    std::vector<std::string> r;
    // With an error code, a missing folder gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pasta(), ec)) r.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets the tests compare against a fixed list.
    std::sort(r.begin(), r.end());
    return r;
  }

  // Members are destroyed in reverse order, so the server's process object goes before the folders
  // declared here. Keep the folders first.
  apoio::PastaTemporaria raiz_, srv_;
  std::optional<apoio::Processo> servidor_;
  std::string base_, sha_instalador_;
  apoio::ChaveEd25519 chave_;
  Opcoes opcoes_;
};

}  // namespace

TEST(AtualizacaoVersoes, MaisNova) {
  struct Caso {
    const char *a, *b;
    bool nova;
  };
  // Groups compare as numbers, not text, so 1.10 is above 1.9; absent groups count as zero, so 1.2
  // equals 1.2.0. The 23-digit pair does not fit in 64 bits and still has to compare exactly. A
  // text that is no version on either side (a word, five groups, an empty group, non-ASCII digits,
  // a trailing newline) gives false.
  const Caso casos[] = {
      {"1.2", "1.2.0", false},     {"1.2.0", "1.2", false},     {"1.10", "1.9", true},
      {"2", "1.9.9.9", true},      {"1.9.9.9", "2", false},      {"01.2", "1.2", false},
      {"1.0.0", "dev", false},     {"dev", "1.0.0", false},     {"1.2.3.4.5", "1", false},
      {"1.0.1", "1.0.0", true},    {"99999999999999999999999.0", "99999999999999999999998.9", true},
      {"1..2", "1", false},        {"١.٢", "1", false},          {"1.2\n", "1", false},
  };
  for (const Caso& c : casos) EXPECT_EQ(mais_nova(c.a, c.b), c.nova) << c.a << " x " << c.b;
}

TEST_F(Atualizacao, PontaAPontaBaixaConfereEInstalaComS) {
  publicar(assinado("1.2.0", url_de("arquivos"), sha_instalador_));
  const Json r = verificar_e_baixar(raiz(), opcoes_);
  OpcoesJson utf8;
  utf8.so_ascii = false;
  EXPECT_EQ(escrever_json(r, utf8), R"({"versao": "1.0.0", "empacotado": true, "pronta": {"versao": "1.2.0", "notas": "Correções do relatório"}, "configurado": false, "ultima_no_servidor": "1.2.0"})");
  const fs::path instalador = pasta() / "Tarvelon-1.2.0-instalar.exe";
  EXPECT_EQ(_sha256(instalador), sha_instalador_);
  EXPECT_EQ(apoio::ler(pasta() / "pronta.json"),
            "{\"versao\": \"1.2.0\", \"sha256\": \"" + sha_instalador_ + "\", \"notas\": \"Correções do relatório\"}");
  // The exact listing also proves that no partial file stays behind after a successful download.
  EXPECT_EQ(na_pasta(), (std::vector<std::string>{"Tarvelon-1.2.0-instalar.exe", "pronta.json"}));
  // Every request names the running version.
  for (const std::string& l : dividir_linhas(apoio::ler(srv_ / "pedidos.txt")))
    EXPECT_EQ(l.substr(l.find('\t')), "\tTarvelon/1.0.0") << l;
  EXPECT_EQ(pedidos("/arquivos/"), 1);

  // The refusal is tried first, while nothing has been launched: argumentos.txt, which the
  // installer writes when it runs, must still be absent afterwards.
  EXPECT_EQ(erro_de([&] { instalar(raiz(), true); }), "pare o agente antes de instalar a atualização");
  EXPECT_FALSE(fs::exists(pasta() / "argumentos.txt"));
  EXPECT_EQ(instalar(raiz(), false), "1.2.0");
  // instalar returns the version without waiting for the installer, so the file it writes has to
  // be polled for.
  ASSERT_TRUE(ate([&] { return fs::exists(pasta() / "argumentos.txt"); }));
  EXPECT_EQ(apoio::ler(pasta() / "argumentos.txt"), "/S");
  const std::string amb = apoio::ler(pasta() / "ambiente.txt");
  EXPECT_NE(amb.find("sessao=1\nherdados=\n"), std::string::npos) << amb;
}

TEST_F(Atualizacao, InstaladorJaConferidoNaoBaixaDeNovo) {
  publicar(assinado("1.2.0", url_de("arquivos"), sha_instalador_));
  verificar_e_baixar(raiz(), opcoes_);
  // Same version and digest as the manifest but different notes, so a rewritten marker would show
  // by its text.
  const std::string marcador = "{\"versao\": \"1.2.0\", \"sha256\": \"" + sha_instalador_ + "\", \"notas\": \"antiga\"}";
  apoio::escrever(pasta() / "pronta.json", marcador);
  verificar_e_baixar(raiz(), opcoes_);
  EXPECT_EQ(pedidos("/arquivos/"), 1);
  // The manifest is asked for on both calls; only the installer download is saved.
  EXPECT_EQ(pedidos("/functions/v1/atualizacao"), 2);
  EXPECT_EQ(apoio::ler(pasta() / "pronta.json"), marcador);  // not rewritten
}

TEST_F(Atualizacao, AssinaturaInvalidaNaoBaixaNada) {
  const std::string url = url_de("arquivos");
  const Json bom = assinado("1.2.0", url, sha_instalador_);
  apoio::ChaveEd25519 outra;
  struct Caso {
    const char* nome;
    Json m;
    std::optional<std::string> chave;
  };
  std::vector<Caso> casos;
  // Changes one field of a correctly signed manifest and keeps the old signature, so each case
  // differs from a good manifest in a single point.
  auto mudado = [&](const char* campo, const std::string& valor) {
    Json m = bom;
    m[campo] = valor;
    return m;
  };
  casos.push_back({"versao mudada", mudado("versao", "1.2.1"), opcoes_.chave_publica});
  casos.push_back({"url mudada", mudado("url", url + "?x"), opcoes_.chave_publica});
  std::string sha = sha_instalador_;
  // The altered digest is still 64 lowercase hex digits, so it passes the format check and is
  // refused for its signature.
  sha[0] = sha[0] == 'a' ? 'b' : 'a';
  casos.push_back({"sha256 mudado", mudado("sha256", sha), opcoes_.chave_publica});
  Json sem = bom;
  sem.erase("assinatura");
  casos.push_back({"sem assinatura", sem, opcoes_.chave_publica});
  casos.push_back({"assinatura nula", mudado("assinatura", ""), opcoes_.chave_publica});
  casos.push_back({"assinada sobre o texto puro",
                   mudado("assinatura", para_base64(chave_.assinar("1.2.0|" + url + "|" + sha_instalador_))),
                   opcoes_.chave_publica});
  // An empty key that was given is a different case from no key at all, which falls back to the
  // build's own. Both have to refuse.
  casos.push_back({"chave vazia", bom, std::string("")});
  casos.push_back({"outra chave", bom, para_base64(outra.publica())});
  // An Ed25519 public key has 32 bytes; dropping the first leaves valid base64 of the wrong
  // length.
  casos.push_back({"chave de 31 bytes", bom, para_base64(chave_.publica().substr(1))});
  // A 64-byte signature takes 88 base64 characters ending in "=="; the extra "=" makes 89 and must
  // be refused, although blanks and line breaks are tolerated.
  casos.push_back({"assinatura com preenchimento errado", mudado("assinatura", bom["assinatura"].get<std::string>() + "="),
                   opcoes_.chave_publica});
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    publicar(c.m);
    Opcoes o = opcoes_;
    o.chave_publica = c.chave;
    EXPECT_EQ(erro_de([&] { verificar_e_baixar(raiz(), o); }), SEM_ASSINATURA);
    // The refusal comes before a folder is created, and the same raiz() serves all the cases, so
    // one stray write would also fail the later ones.
    EXPECT_FALSE(fs::exists(raiz() / "dados"));
  }
  EXPECT_EQ(pedidos("/arquivos/"), 0);
  // The same manifest, verified: blanks and line breaks inside the base64
  // signature are skipped.
  Json quebrado = bom;
  std::string a = bom["assinatura"];
  quebrado["assinatura"] = a.substr(0, 40) + "\n " + a.substr(40);
  EXPECT_TRUE(_assinado(quebrado, opcoes_.chave_publica));
  EXPECT_TRUE(_assinado(bom, opcoes_.chave_publica));
  // With no key given, the build's own (empty in the tests) refuses all.
  EXPECT_FALSE(_assinado(bom));
}

TEST_F(Atualizacao, RespostasRuinsDoManifesto) {
  struct Caso {
    const char* nome;
    std::string corpo;  // the manifest file as served
    const char* frase;
  };
  const std::string url = url_de("arquivos"), sha = sha_instalador_;
  // The change is made after signing, so these manifests have a stale signature too. Expecting
  // INVALIDA and not SEM_ASSINATURA pins the order: the format is checked before the signature.
  auto com = [&](std::function<void(Json&)> mudar) {
    Json m = assinado("1.2.0", url, sha);
    mudar(m);
    return escrever_json(m);
  };
  const Caso casos[] = {
      {"lista JSON", "[1, 2]", INVALIDA},
      {"objeto sem versao", com([](Json& m) { m.erase("versao"); }), INVALIDA},
      {"versao de cinco grupos", com([](Json& m) { m["versao"] = "1.2.3.4.5"; }), INVALIDA},
      {"versao dev", com([](Json& m) { m["versao"] = "dev"; }), INVALIDA},
      {"url http", com([&](Json& m) { m["url"] = "http://127.0.0.1/x.exe"; }), INVALIDA},
      {"url HTTPS maiusculo", com([&](Json& m) { m["url"] = "HTTPS://127.0.0.1/x.exe"; }), INVALIDA},
      {"sha256 maiusculo", com([&](Json& m) { m["sha256"] = maiusculas(sha); }), INVALIDA},
      {"sha256 de 63", com([&](Json& m) { m["sha256"] = sha.substr(1); }), INVALIDA},
      {"JSON cortado", "{\"versao\": \"1.2.0\"", INVALIDA},
      {"bytes que nao sao UTF-8", "{\"versao\": \"\xFF\"}", INVALIDA},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // Written as raw text because some of the bodies are not valid JSON and could not go through
    // publicar.
    apoio::escrever(srv_ / "manifesto.json", c.corpo);
    EXPECT_EQ(erro_de([&] { ler_manifesto(opcoes_.url, opcoes_.chave_publica); }), c.frase);
  }
  struct Endereco {
    std::string url;
    const char* frase;
  };
  Fixos f = fixos();
  f.tempo_manifesto_s = 0.5;  // the silent server gives up quickly here
  definir_fixos(f);
  // An answer that arrives but cannot be used gives INVALIDA. An error status, a timeout, a
  // redirect to plain http or a refused connection gives SEM_CONEXAO.
  const Endereco enderecos[] = {
      {base_ + "/vazio", INVALIDA},  // read as "{}"
      {base_ + "/grande", INVALIDA},  // cut at the read cap, no longer JSON
      {base_ + "/erro/404", SEM_CONEXAO},
      {base_ + "/erro/500", SEM_CONEXAO},
      {base_ + "/silencio", SEM_CONEXAO},
      {base_ + "/redireciona?para=http://127.0.0.1:1/functions/v1/atualizacao", SEM_CONEXAO},
      {"https://127.0.0.1:1/functions/v1/atualizacao", SEM_CONEXAO},
  };
  for (const Endereco& e : enderecos)
    EXPECT_EQ(erro_de([&] { ler_manifesto(e.url, opcoes_.chave_publica); }), e.frase) << e.url;

  // Without the test's CA the server is not trusted: verification stays on.
  f.arquivo_ca.clear();
  definir_fixos(f);
  // A good manifest is published, so the failure expected below can come only from the untrusted
  // certificate.
  publicar(assinado("1.2.0", url, sha));
#ifdef _WIN32
  const bool wine = apoio::sob_wine();
#else
  const bool wine = false;
#endif
  if (!wine) {
    EXPECT_EQ(erro_de([&] { ler_manifesto(opcoes_.url, opcoes_.chave_publica); }), SEM_CONEXAO);
  } else {
    // wine's Schannel takes the self-signed certificate without a CA file;
    // TLS alone never decides: a manifest that is not signed by the release
    // key downloads nothing.
    apoio::ChaveEd25519 outra;
    Opcoes o = opcoes_;
    o.chave_publica = para_base64(outra.publica());
    EXPECT_EQ(erro_de([&] { verificar_e_baixar(raiz(), o); }), SEM_ASSINATURA);
    EXPECT_FALSE(fs::exists(raiz() / "dados"));
    EXPECT_EQ(pedidos("/arquivos/"), 0);
  }
}

TEST_F(Atualizacao, ManifestoValidoVoltaInteiroInclusivePorRedirecionamentoHttps) {
  Json m = assinado("1.2.0", url_de("arquivos"), sha_instalador_);
  // Fields the client does not know must neither break the signature nor be dropped, since the
  // result is compared with the whole manifest.
  m["tamanho"] = 123456;
  m["extra"] = Json{{"a", 1}};
  publicar(m);
  EXPECT_EQ(ler_manifesto(opcoes_.url, opcoes_.chave_publica), m);
  // A redirect that stays on https is followed, unlike the one to http in the previous test.
  EXPECT_EQ(ler_manifesto(base_ + "/redireciona?para=" + *opcoes_.url, opcoes_.chave_publica), m);
}

TEST_F(Atualizacao, SemEnderecoNaoConfiguradoESemPedido) {
  // The test build has no manifest address of its own.
  ASSERT_TRUE(URL_MANIFESTO.empty());
  EXPECT_EQ(erro_de([] { ler_manifesto(); }), "o servidor de atualizações ainda não está configurado nesta versão");
  EXPECT_EQ(erro_de([&] { verificar_e_baixar(raiz()); }),
            "o servidor de atualizações ainda não está configurado nesta versão");
  EXPECT_FALSE(situacao(raiz())["configurado"].get<bool>());
  // Without an address the call returns with no thread started, so the next check needs no
  // polling.
  verificar_em_segundo_plano(raiz());
  EXPECT_FALSE(em_segundo_plano());
  EXPECT_EQ(pedidos(""), 0);
}

TEST_F(Atualizacao, FalhasDoDownloadNaoDeixamArquivoParcial) {
  // That is 3,145,729 bytes, one more than the cap of 3,145,728.
  std::string grande(3 * BLOCO + 1, 'x');  // the cap here is 3 MiB
  apoio::escrever(srv_ / "arquivos" / "teto_mais_um.exe", grande);
  // The digest matches the oversized file, so only its size can be the reason for refusing it.
  const std::string sha_grande = sha256_hex(grande);
  // An installer of another digest already at the installer path.
  apoio::escrever(pasta() / "Tarvelon-1.2.0-instalar.exe", "antigo");
  struct Caso {
    const char* nome;
    std::string url, sha;
    std::string frase;
  };
  std::string outro = sha256_hex("outro");
  const Caso casos[] = {
      {"digest diferente", url_de("arquivos"), outro,
       "o arquivo baixado está corrompido (SHA-256 diferente); nada foi instalado"},
      {"teto mais um", url_de("arquivos", "teto_mais_um.exe"), sha_grande,
       "arquivo da atualização grande demais; nada foi instalado"},
      {"conexao cortada", url_de("cai"), sha_instalador_, CAIU},
      {"status de erro", base_ + "/erro/503", sha_instalador_, CAIU},
      {"redirecionado para http", base_ + "/redireciona?para=http://127.0.0.1:1/x.exe", sha_instalador_, CAIU},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    publicar(assinado("1.2.0", c.url, c.sha));
    EXPECT_EQ(erro_de([&] { verificar_e_baixar(raiz(), opcoes_); }), c.frase);
    // After each failure the folder holds the earlier installer alone: no partial file and no
    // pronta.json. The next line checks that its content was not touched either.
    EXPECT_EQ(na_pasta(), std::vector<std::string>{"Tarvelon-1.2.0-instalar.exe"});
    EXPECT_EQ(apoio::ler(pasta() / "Tarvelon-1.2.0-instalar.exe"), "antigo");
  }
  EXPECT_TRUE(pronta(raiz()).is_null());
  // Exactly the cap is accepted, and replaces the file of the wrong digest.
  grande.pop_back();
  apoio::escrever(srv_ / "arquivos" / "teto.exe", grande);
  publicar(assinado("1.2.0", url_de("arquivos", "teto.exe"), sha256_hex(grande)));
  EXPECT_EQ(verificar_e_baixar(raiz(), opcoes_)["pronta"]["versao"], "1.2.0");
  EXPECT_EQ(apoio::ler(pasta() / "Tarvelon-1.2.0-instalar.exe"), grande);
}

TEST_F(Atualizacao, EnderecoHttpRecusadoAntesDeCriarQualquerCoisa) {
  // Handed straight to baixar, so the manifest checks made while reading do not run, and baixar
  // has to refuse the address by itself.
  Json m = assinado("1.2.0", "http://127.0.0.1:1/x.exe", sha_instalador_);
  EXPECT_EQ(erro_de([&] { baixar(raiz(), m); }), "endereço de download inválido");
  EXPECT_FALSE(fs::exists(raiz() / "dados"));
}

TEST_F(Atualizacao, AVersaoEmUsoOuMaisVelhaNaoBaixaNada) {
  // Equal, equal with a group left out, and older. The version is still reported as the server
  // wrote it, so "1.0" does not become "1.0.0".
  for (const char* v : {"1.0.0", "1.0", "0.9.9"}) {
    publicar(assinado(v, url_de("arquivos"), sha_instalador_));
    const Json r = verificar_e_baixar(raiz(), opcoes_);
    EXPECT_EQ(r["ultima_no_servidor"], v);
    EXPECT_TRUE(r["pronta"].is_null());
  }
  EXPECT_FALSE(fs::exists(raiz() / "dados"));
  EXPECT_EQ(pedidos("/arquivos/"), 0);
}

TEST_F(Atualizacao, ProntaConfereOInstaladorACadaVez) {
  publicar(assinado("1.2.0", url_de("arquivos"), sha_instalador_));
  verificar_e_baixar(raiz(), opcoes_);
  const fs::path inst = pasta() / "Tarvelon-1.2.0-instalar.exe";
  const std::string original = apoio::ler(inst);
  ASSERT_FALSE(pronta(raiz()).is_null());

  // One byte changed: not ready, nothing to install.
  std::string torto = original;
  // Flipping one bit keeps the size the same, so only a fresh digest of the file can notice.
  torto[torto.size() / 2] ^= 1;
  apoio::escrever(inst, torto);
  EXPECT_TRUE(pronta(raiz()).is_null());
  EXPECT_EQ(erro_de([&] { instalar(raiz(), false); }), "nenhuma atualização pronta para instalar");
  // With the agent running the sentence is the same: having nothing to install is decided before
  // the agent is looked at.
  EXPECT_EQ(erro_de([&] { instalar(raiz(), true); }), "nenhuma atualização pronta para instalar");
  EXPECT_FALSE(fs::exists(pasta() / "argumentos.txt"));

  // The good installer goes back first, so the results below depend on the marker alone.
  apoio::escrever(inst, original);
  struct Caso {
    std::string marcador;
    Json esperado;
  };
  // Missing or null notes come back as an empty text. A marker that is cut short, lacks the
  // version or names the running version gives null, not an error.
  const Caso casos[] = {
      {"{\"versao\": \"1.2.0\", \"sha256\": \"" + sha_instalador_ + "\"}", Json{{"versao", "1.2.0"}, {"notas", ""}}},
      {"{\"versao\": \"1.2.0\", \"sha256\": \"" + sha_instalador_ + "\", \"notas\": null}",
       Json{{"versao", "1.2.0"}, {"notas", ""}}},
      {"{\"versao\": \"1.2.0\", \"sha256\": ", nullptr},                         // not JSON
      {"{\"versao\": \"1.0.0\", \"sha256\": \"" + sha_instalador_ + "\"}", nullptr},  // the running one
      {"{\"sha256\": \"" + sha_instalador_ + "\"}", nullptr},
  };
  for (const Caso& c : casos) {
    apoio::escrever(pasta() / "pronta.json", c.marcador);
    EXPECT_EQ(pronta(raiz()), c.esperado) << c.marcador;
  }
  // Installed: the running version caught up, so nothing is ready any more.
  apoio::escrever(pasta() / "pronta.json", "{\"versao\": \"1.2.0\", \"sha256\": \"" + sha_instalador_ + "\"}");
  Fixos f = fixos();
  f.versao = "1.2.0";
  definir_fixos(f);
  EXPECT_TRUE(pronta(raiz()).is_null());
  fs::remove(inst);
  // Back to the older version, so that the deleted installer is the only reason left for null.
  f.versao = "1.0.0";
  definir_fixos(f);
  EXPECT_TRUE(pronta(raiz()).is_null());  // installer deleted
}

TEST_F(Atualizacao, VersaoDeDesenvolvimentoRecusaENaoComecaThread) {
  // A downloaded, checked update on disk: still nothing in a development build.
  publicar(assinado("1.2.0", url_de("arquivos"), sha_instalador_));
  // Has to run while the fixture's installed-program settings are still in force; after the switch
  // below the same call is refused.
  verificar_e_baixar(raiz(), opcoes_);
  // The download above already made requests, so the final check compares with this count and not
  // with zero.
  const int antes = pedidos("");
  definir_fixos(fixos_do_build());  // the test programs are development builds
  ASSERT_FALSE(fixos().empacotado);
  EXPECT_EQ(escrever_json(situacao(raiz())), R"({"versao": "dev", "empacotado": false, "pronta": null, "configurado": false})");
  EXPECT_EQ(erro_de([&] { verificar_e_baixar(raiz(), opcoes_); }),
            "versão de desenvolvimento: atualização automática só na versão instalada");
  EXPECT_EQ(erro_de([&] { instalar(raiz(), false); }), "nenhuma atualização pronta para instalar");
  verificar_em_segundo_plano(raiz(), opcoes_);
  EXPECT_FALSE(em_segundo_plano());
  EXPECT_EQ(pedidos(""), antes);
}

TEST_F(Atualizacao, VerificacaoEmSegundoPlanoBaixaEOErroVaiParaOLog) {
  // Capturing starts before the thread does, so its line cannot be missed.
  apoio::CapturaLog log;
  Json m = assinado("1.2.0", url_de("arquivos"), sha_instalador_);
  // The address is changed after signing, so the check fails on the signature. A background caller
  // has no one to catch the error, hence the log.
  m["url"] = url_de("arquivos") + "?mudado";
  publicar(m);
  verificar_em_segundo_plano(raiz(), opcoes_);
  ASSERT_TRUE(ate([] { return !em_segundo_plano(); }));
  EXPECT_TRUE(log.tem_linha(std::string("atualizacao: ") + SEM_ASSINATURA));

  publicar(assinado("1.2.0", url_de("arquivos"), sha_instalador_));
  verificar_em_segundo_plano(raiz(), opcoes_);
  verificar_em_segundo_plano(raiz(), opcoes_);  // one at a time: nothing more while it runs
  ASSERT_TRUE(ate([] { return !em_segundo_plano(); }));
  EXPECT_EQ(pronta(raiz())["versao"], "1.2.0");
  // An upper bound and not an exact count, because whether the first check is still running at the
  // second call depends on timing.
  EXPECT_LE(pedidos("/arquivos/"), 2);
}

TEST_F(Atualizacao, EncerrarParaODownloadEntreBlocosEDeixaOParcial) {
  Fixos f = fixos();
  // The file below is 8 blocks, above the fixture's cap of 3, so the cap is raised to keep size
  // from being the reason for stopping.
  f.tamanho_max = TAMANHO_MAX;
  definir_fixos(f);
  const std::string lento(8 * BLOCO, 'y');  // 64 KiB every 20 ms: about 2.5 s whole
  apoio::escrever(srv_ / "arquivos" / "lento.exe", lento);
  publicar(assinado("1.2.0", url_de("lento", "lento.exe"), sha256_hex(lento)));
  apoio::CapturaLog log;
  verificar_em_segundo_plano(raiz(), opcoes_);
  const fs::path parcial = pasta() / "Tarvelon-1.2.0-instalar.parcial";
  // Waiting for one whole block on disk makes sure that encerrar() interrupts a download already
  // under way.
  ASSERT_TRUE(ate([&] { return tamanho(parcial) >= BLOCO; }));
  encerrar();
  // No polling here: encerrar() returns only once the check has ended, so the files below no
  // longer change.
  EXPECT_FALSE(em_segundo_plano());
  EXPECT_TRUE(fs::exists(parcial));
  EXPECT_LT(tamanho(parcial), lento.size());
  EXPECT_FALSE(fs::exists(pasta() / "Tarvelon-1.2.0-instalar.exe"));
  EXPECT_FALSE(fs::exists(pasta() / "pronta.json"));
  EXPECT_EQ(log.contar("atualizacao"), 0);  // the program is ending: nothing to tell
  // The next download empties the partial file and writes it again (served
  // at full speed this time).
  publicar(assinado("1.2.0", url_de("arquivos", "lento.exe"), sha256_hex(lento)));
  // This also shows that encerrar() is not final: a later call downloads normally, and its partial
  // file ends up as the installer.
  verificar_e_baixar(raiz(), opcoes_);
  EXPECT_EQ(na_pasta(), (std::vector<std::string>{"Tarvelon-1.2.0-instalar.exe", "pronta.json"}));
}

TEST_F(Atualizacao, DoisPedidosAoMesmoTempoBaixamUmaVez) {
  Fixos f = fixos();
  f.tamanho_max = TAMANHO_MAX;
  definir_fixos(f);
  // Two blocks in 64 KiB pieces every 20 ms take about 0.64 s, long enough for the two calls to
  // overlap.
  const std::string lento(2 * BLOCO, 'z');
  apoio::escrever(srv_ / "arquivos" / "lento.exe", lento);
  publicar(assinado("1.2.0", url_de("lento", "lento.exe"), sha256_hex(lento)));
  // Sized before the threads start; each writes only its own element, so no lock is needed.
  std::vector<std::string> erros(2);
  std::vector<std::thread> fios;
  for (int i = 0; i < 2; ++i)
    fios.emplace_back([&, i] {
      // An exception leaving a thread's function would end the whole test program, so it is kept
      // as text and compared after the join.
      try {
        verificar_e_baixar(raiz(), opcoes_);
      } catch (const std::exception& e) {
        erros[i] = e.what();
      }
    });
  for (auto& t : fios) t.join();
  EXPECT_EQ(erros, (std::vector<std::string>{"", ""}));
  // Both calls succeed with a single download: the later one finds the installer already checked
  // instead of fetching it again.
  EXPECT_EQ(pedidos("/lento/"), 1);
  EXPECT_EQ(apoio::ler(pasta() / "Tarvelon-1.2.0-instalar.exe"), lento);
}

#ifndef _WIN32  // the test forks a copy of itself
TEST_F(Atualizacao, ASaidaDoProgramaParaEJuntaAVerificacao) {
  Fixos f = fixos();
  f.tamanho_max = TAMANHO_MAX;
  definir_fixos(f);
  const std::string lento(8 * BLOCO, 'w');
  apoio::escrever(srv_ / "arquivos" / "lento.exe", lento);
  publicar(assinado("1.2.0", url_de("lento", "lento.exe"), sha256_hex(lento)));
  const fs::path parcial = pasta() / "Tarvelon-1.2.0-instalar.parcial";
  // A program that starts the check and ends mid-download, as the web
  // interface does when it closes: its exit stops and joins the thread.
  const pid_t filho = ::fork();
  ASSERT_GE(filho, 0);
  if (filho == 0) {
    verificar_em_segundo_plano(raiz(), opcoes_);
    // Leaves at once, without exit handlers; status 3 means the download never reached one block.
    if (!ate([&] { return tamanho(parcial) >= BLOCO; })) ::_exit(3);
    // std::exit runs the handlers and static destructors, where the thread has to be stopped and
    // joined, but not the destructors of local objects, so the child does not tear down the
    // fixture the parent still uses. Status 4 means the check had already ended and the case was
    // not exercised.
    std::exit(em_segundo_plano() ? 0 : 4);
  }
  int st = 0;
  // Polling without blocking puts a time limit on the child: an exit that hangs on the join fails
  // the test instead of stalling it.
  ASSERT_TRUE(ate([&] { return ::waitpid(filho, &st, WNOHANG) == filho; }));
  // False when a signal ended the child, as happens when a thread that was never joined is
  // destroyed and the program aborts.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(fs::exists(parcial));
  EXPECT_FALSE(fs::exists(pasta() / "Tarvelon-1.2.0-instalar.exe"));
  EXPECT_FALSE(fs::exists(pasta() / "pronta.json"));
}
#endif
