// The setup and maintenance services of the web interface over real HTTP:
// terms and update, translations, the companion screen, clean-up, the broker
// account, test-terminal preparation, and the PC and its settings.
#include "quorvex/web/tela.hpp"

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/assinatura.hpp"
#include "apoio/ollama.hpp"
#include "quorvex/execucao/conta.hpp"
#include "quorvex/execucao/executor.hpp"
#include "quorvex/execucao/preparar.hpp"
#include "quorvex/nucleo/cliente_http.hpp"
#include "quorvex/nucleo/cripto.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/sistema.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/nucleo/versao.hpp"
#include "quorvex/resultados/ia_local.hpp"
#include "quorvex/servicos/acoes.hpp"
#include "quorvex/servicos/atualizacao.hpp"
#include "quorvex/servicos/corvath.hpp"
#include "quorvex/servicos/termos.hpp"
#include "quorvex/testes/pc.hpp"
#include "servidor_http.hpp"

namespace fs = std::filesystem;
using namespace quorvex;
using namespace quorvex::tela;

namespace {

/// Waits (a ceiling, ending as soon as it holds) until `condicao` holds.
bool esperar(const std::function<bool()>& condicao, double teto_s = 60) {
  // The deadline is taken from the steady clock, so a change of the PC's wall clock can neither
  // cut the wait short nor stretch it.
  const auto fim = std::chrono::steady_clock::now() + std::chrono::duration<double>(teto_s);
  while (std::chrono::steady_clock::now() < fim) {
    if (condicao()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and a ceiling of 0 still asks once. The condition runs many times, and callers use
  // that to refresh a captured variable, which afterwards holds the last state seen.
  return condicao();
}

// Builds the bytes of a UTF-16 little-endian file from UTF-8 text: the byte-order mark FF FE, then
// two bytes per basic character. "A" becomes FF FE 41 00. The tests write their common.ini and
// origin.txt files in this form.
std::string utf16(std::string_view s) { return "\xFF\xFE" + utf8_para_utf16le(s); }

// Takes the port as an argument, so the same helper reaches both the fixture's server inside this
// process and the real program started by the last update test.
http::Resposta get_em(int porta, const std::string& alvo) {
  http::Pedido p;
  p.url = "http://127.0.0.1:" + std::to_string(porta) + alvo;
  p.tempo_s = 60;
  return http::pedir(p);
}

// Every POST of these tests passes through here, so the X-Tarvelon header and the JSON content
// type are set in one place. The body is sent as given, which lets a test send a list or an empty
// object where the service wants named fields.
http::Resposta post_em(int porta, const std::string& alvo, const std::string& corpo) {
  http::Pedido p;
  p.metodo = "POST";
  p.url = "http://127.0.0.1:" + std::to_string(porta) + alvo;
  p.cabecalhos = {{"X-Tarvelon", "1"}, {"Content-Type", "application/json"}};
  p.corpo = corpo;
  p.tempo_s = 60;
  return http::pedir(p);
}

// Pulls the refusal sentence out of a reply without hiding a reply of another shape. A body with
// no "erro" comes back marked "(sem erro) ", one that does not parse marked "(nao e JSON) ", each
// followed by the body, so a failed comparison prints what the server really sent.
std::string erro_de(const http::Resposta& r) {
  try {
    return ler_json(r.corpo).value("erro", std::string("(sem erro) ") + r.corpo);
  } catch (const Erro&) {
    return "(nao e JSON) " + r.corpo;
  }
}

/// Sets an environment value for the test's life.
struct Ambiente {
  // Must stay declared before "antes": members are initialised in declaration order, and the
  // initialiser of "antes" reads this name.
  std::string nome;
  // The value found at construction. An empty optional means the variable was not set at all,
  // which the destructor must tell apart from a variable set to empty text.
  std::optional<std::string> antes;
  // The environment belongs to the whole process, so what is set here is also seen by the server's
  // threads and inherited by programs started while the object lives.
  Ambiente(std::string n, const std::string& valor) : nome(std::move(n)), antes(plataforma::ambiente(nome.c_str())) {
    ::setenv(nome.c_str(), valor.c_str(), 1);
  }
  // Puts the earlier value back, or removes the variable if there was none. Two objects for the
  // same name have to end in the reverse of the order they were made, or the older value would not
  // be the one left standing.
  ~Ambiente() {
    if (antes)
      ::setenv(nome.c_str(), antes->c_str(), 1);
    else
      ::unsetenv(nome.c_str());
  }
};

/// A program folder, a page folder, a record and a server on a free port
/// over them, stopped at the end. The setup services' waits are short.
struct Preparo : ::testing::Test {
  // Members are destroyed from the last to the first, so the server goes before the App it serves,
  // and the App before the two folders on disk. Keep the folders declared first.
  apoio::PastaTemporaria raiz;
  apoio::PastaTemporaria web;
  // The server is given a reference to this App, not ownership of it, so the App may be replaced
  // only after that server has stopped.
  std::unique_ptr<App> app;
  std::unique_ptr<Servidor> servidor;

  // The page folder is set and the static state reset before iniciar() starts a server, so no
  // request can meet what the previous test left.
  void SetUp() override {
    apoio::escrever(web / "index.html", "<html></html>");
    definir_web(web.caminho());
    // Waits, the account check, the exit call and the update options are static members of App,
    // shared by all tests of the process. The reset comes before the two assignments below so that
    // it cannot undo them.
    App::reiniciar_estado();
    App::esperas.fechar_s = 10;
    App::_conferencia = std::make_unique<conta::Conferencia>(0.05);
    iniciar(Config{});
  }
  // The server stops first, so no new request can start a job while the static state is being
  // reset. The page folder is cleared last, since it is a setting of the process and would
  // otherwise point at a folder about to be deleted.
  void TearDown() override {
    servidor->parar();
    App::reiniciar_estado();  // joins a job or check left running
    definir_web({});
  }
  /// A new record over `cfg`, served in place of the last one.
  void iniciar(Config cfg) {
    // The old server has to be stopped before the next line destroys the App it refers to. The
    // test is for the first call, made by SetUp, when there is no server yet. The program folder
    // is kept, so files written before the call are there for the new App.
    if (servidor) servidor->parar();
    app = std::make_unique<App>(raiz.caminho(), std::move(cfg));
    // Port 0 asks the system for a free port. It may differ after each call, which is why get()
    // and post() ask the server for its port at every request instead of keeping it.
    servidor = rodar_em_segundo_plano(*app, 0);
  }
  http::Resposta get(const std::string& alvo) const { return get_em(servidor->porta(), alvo); }
  http::Resposta post(const std::string& alvo, const std::string& corpo = "{}") const {
    return post_em(servidor->porta(), alvo, corpo);
  }
  // Uses EXPECT and not ASSERT because ASSERT can only be used in functions returning void. A
  // wrong status is recorded with route and body, and the body is still parsed so the caller gets
  // a value to compare.
  Json get_json(const std::string& alvo) const {
    auto r = get(alvo);
    EXPECT_EQ(r.status, 200) << alvo << ": " << r.corpo;
    return ler_json(r.corpo);
  }
  // As get_json, for a POST. The default body "{}" suits the routes that take no fields.
  Json post_json(const std::string& alvo, const std::string& corpo = "{}") const {
    auto r = post(alvo, corpo);
    EXPECT_EQ(r.status, 200) << alvo << ": " << r.corpo;
    return ler_json(r.corpo);
  }
  // Checks the 400 and hands the sentence back, so one EXPECT_EQ around the call covers both
  // status and wording. A route that wrongly succeeds fails twice: on the status, and on the text
  // marked by erro_de.
  std::string recusa(const std::string& alvo, const std::string& corpo = "{}") const {
    auto r = post(alvo, corpo);
    EXPECT_EQ(r.status, 400) << alvo << ": " << r.corpo;
    return erro_de(r);
  }
  // Records the acceptance through the service itself, not over HTTP, in the program folder the
  // server reads. Tests that POST to the setup routes call it first, or they would meet the gate's
  // sentence instead of the one they look for. Tests made of GET requests alone do without it.
  void aceitar_termos() const { termos::aceitar(raiz.caminho(), termos::VERSAO, true, "pt"); }
  /// The single-instance lock, held as a running agent holds it.
  std::unique_ptr<sistema::TravaUnica> agente_rodando() const {
    // The lock lasts as long as the returned pointer. Tests that go on after the refusal therefore
    // hold it inside a block of braces, and the end of the block is the moment the agent "stops".
    auto t = std::make_unique<sistema::TravaUnica>(raiz / "dados" / "agente.lock");
    t->entrar();
    return t;
  }
};

// The gate's whole sentence. It is compared both ways: each route must give it before acceptance,
// and must give something else afterwards.
const char* const NO_TERMOS = "aceite os Termos de Uso primeiro (recarregue a tela)";

/// The POST routes of the setup screens.
const std::vector<std::string> POSTS_DO_PREPARO = {
    "/api/corvath/acao",    "/api/corvath/limites", "/api/atualizacao/verificar", "/api/atualizacao/instalar",
    "/api/preparar/comecar", "/api/traducoes/salvar", "/api/traducoes/desfazer",  "/api/pc/limpar",
    "/api/pc/diagnostico",  "/api/pc/config",       "/api/conta/entrar",          "/api/conta/copiar",
    "/api/conta/conferir"};

}  // namespace

// ---------------------------------------------------------------------------
// Terms

TEST_F(Preparo, TermosAceiteEOPortaoDeCadaAcao) {
  const std::string versao(termos::VERSAO);
  // Before acceptance every POST but the acceptance meets the gate.
  const std::vector<std::string> outras = {
      "/api/fila/pausar",         "/api/fila/retomar",       "/api/wf/apagar",       "/api/lixeira_testes/apagar_de_vez",
      "/api/robos/lixeira/apagar_de_vez", "/api/avisos/limpar", "/api/painel/apagar", "/api/painel/esconder",
      "/api/fila/cancelar",       "/api/fila/repetir",       "/api/fila/confirmar",  "/api/agente/iniciar",
      "/api/agente/parar",        "/api/novo/previa",        "/api/novo/enviar",     "/api/novo/varios/previa",
      "/api/novo/varios/enviar",  "/api/wf/analisar",        "/api/wf/ticks",        "/api/explicar",
      "/api/robos/recompilar",    "/api/robos/enviar",       "/api/robos/copiar",    "/api/robos/testar",
      "/api/robos/remover",       "/api/robos/na_fila",      "/api/robos/restaurar", "/api/resultados/fora",
      "/api/resultados/ticks",    "/api/etapas/agora",       "/api/resultados/apagar", "/api/lixeira_testes/restaurar",
      "/api/carteira",            "/api/filtro/previa",      "/api/filtro/salvar"};
  // Each route gets the body "{}", which many of them would refuse for their own reasons. Getting
  // the terms sentence instead proves that the gate is asked before the service.
  for (const auto& rotas : {POSTS_DO_PREPARO, outras})
    for (const auto& alvo : rotas) EXPECT_EQ(recusa(alvo), NO_TERMOS) << alvo;
  // Reading the state passes without acceptance; the screen needs it to show the terms at all.
  // "aceito_em" is null, not absent, while nothing has been accepted.
  EXPECT_EQ(get_json("/api/termos"), Json({{"versao", versao}, {"aceito", false}, {"aceito_em", nullptr}}));

  // The box is looked at first; then the version.
  EXPECT_EQ(recusa("/api/termos/aceitar", R"({"aceito": false, "versao": "errada"})"), "marque a caixa \"Li e aceito\"");
  // The empty value of each JSON kind counts as an unticked box: null, 0, empty text, empty list,
  // empty object. The version sent is the right one, so the box alone causes the refusal.
  for (const char* caixa : {"null", "0", "\"\"", "[]", "{}"})
    EXPECT_EQ(recusa("/api/termos/aceitar", std::string(R"({"versao": ")") + versao + "\", \"aceito\": " + caixa + "}"),
              "marque a caixa \"Li e aceito\"")
        << caixa;
  // With the box ticked and no version, the answer is the same as for changed terms: a missing
  // version does not match the current one.
  EXPECT_EQ(recusa("/api/termos/aceitar", R"({"aceito": true})"),
            "os termos mudaram; recarregue a tela (Ctrl+F5) e leia a versão nova");
  // None of the refusals above may leave a record, since a file here would make a later start take
  // the terms as accepted.
  EXPECT_FALSE(fs::exists(raiz / "dados" / "aceite_termos.json"));

  // The text "false" is a ticked box; without "idioma" the language is "pt".
  Json r = post_json("/api/termos/aceitar", R"({"aceito": "false", "versao": ")" + versao + "\"}");
  EXPECT_EQ(r["aceito"], true);
  EXPECT_TRUE(r["aceito_em"].is_string());
  EXPECT_EQ(ler_json_arquivo(raiz / "dados" / "aceite_termos.json")["idioma"], "pt");
  EXPECT_EQ(get_json("/api/termos")["aceito"], true);

  // Afterwards they pass the gate (and meet their own services; the
  // diagnosis would start a program).
  for (const auto& alvo : POSTS_DO_PREPARO) {
    // The gate is not tested for this route here because a request that passes would start the
    // diagnosis. The two diagnosis tests at the end cover it with an opener or a program of their
    // own.
    if (alvo == "/api/pc/diagnostico") continue;
    auto resp = post(alvo, "{}");
    EXPECT_NE(erro_de(resp), NO_TERMOS) << alvo;
    // A misspelt or unregistered route would also answer with something other than the terms
    // sentence, so the 404 is ruled out separately.
    EXPECT_NE(resp.status, 404) << alvo;
  }
  // The number 1 also counts as ticked, and a second acceptance replaces the record of the first.
  // The language is stored shortened to "espanhol"; this example does not tell a cut at the hyphen
  // from a cut at eight characters.
  post_json("/api/termos/aceitar", R"({"aceito": 1, "versao": ")" + versao + R"(", "idioma": "espanhol-do-mexico"})");
  EXPECT_EQ(ler_json_arquivo(raiz / "dados" / "aceite_termos.json")["idioma"], "espanhol");
}

// ---------------------------------------------------------------------------
// Update

TEST_F(Preparo, AtualizacaoNaVersaoDeDesenvolvimento) {
  aceitar_termos();
  Json s = get_json("/api/atualizacao");
  EXPECT_EQ(s["empacotado"], false);
  EXPECT_EQ(s["pronta"], nullptr);
  EXPECT_EQ(s["versao"], std::string(versao::VERSAO));
  // A development build refuses to look for updates at all, so this test needs no update server.
  EXPECT_EQ(recusa("/api/atualizacao/verificar"), "versão de desenvolvimento: atualização automática só na versão instalada");
  // Nothing ready comes before the running agent.
  auto trava = agente_rodando();
  // With no update ready and the agent running, both refusals would apply. The sentence about the
  // missing update wins; the test with an installed version shows the agent's sentence once an
  // update is ready.
  EXPECT_EQ(recusa("/api/atualizacao/instalar"), "nenhuma atualização pronta para instalar");
}

namespace {

/// The update server stand-in over HTTPS with a certificate and a release key
/// of the test, serving the stand-in installer.
struct ServidorDeAtualizacao {
  apoio::PastaTemporaria srv;
  apoio::ChaveEd25519 chave;
  std::optional<apoio::Processo> processo;
  std::string base, sha;

  ServidorDeAtualizacao() {
    // The same certificate is written twice, once as the server's own and once as ca.pem. The
    // client given ca() therefore accepts this server without any authority known to the system.
    const auto tls = substitutos::certificado_de_teste();
    apoio::escrever(srv / "certificado.pem", tls.certificado_pem);
    apoio::escrever(srv / "chave.pem", tls.chave_pem);
    apoio::escrever(srv / "ca.pem", tls.certificado_pem);
    fs::create_directories(srv / "arquivos");
    fs::copy_file(apoio::substituto("instalador"), srv / "arquivos" / "instalador.exe");
    // The hash is taken from the copy that is served, not from the source file, so the manifest
    // describes exactly the bytes a client downloads.
    sha = atualizacao::_sha256(srv / "arquivos" / "instalador.exe");
    // The server is told a free port and writes the port it uses to porta.txt. Waiting until that
    // file has text does two jobs: it gives the number for the address, and it shows that the
    // server has come up.
    processo.emplace(std::vector<std::string>{apoio::substituto("servidor_atualizacao").string(), srv.caminho().string(),
                                                       "--porta", std::to_string(apoio::porta_livre())});
    EXPECT_TRUE(esperar([&] { return !apoio::ler(srv / "porta.txt").empty(); })) << processo->erro();
#ifdef _WIN32
    // By the certificate's DNS name: curl's Schannel checks a host only
    // against the DNS names of a certificate, never its IP addresses.
    base = "https://localhost:" + apoio::ler(srv / "porta.txt");
#else
    base = "https://127.0.0.1:" + apoio::ler(srv / "porta.txt");
#endif
    // Has to come after base and sha are filled in, because both go into the manifest and into
    // what is signed.
    publicar("1.2.0");
  }
  /// Publishes a signed manifest of `versao` naming the installer.
  void publicar(const std::string& versao) const {
    const std::string url = base + "/arquivos/instalador.exe";
    Json m = Json::object();
    m["versao"] = versao;
    m["url"] = url;
    m["sha256"] = sha;
    m["assinatura"] = para_base64(chave.assinar(para_base64(versao + "|" + url + "|" + sha)));
    m["notas"] = "Correções";
    // Replaces the whole manifest, so calling publicar() again with another version changes what
    // the next check finds.
    apoio::escrever(srv / "manifesto.json", escrever_json(m));
  }
  std::string manifesto() const { return base + "/functions/v1/atualizacao"; }
  // The public half of the key that signs the manifests. A test hands it to the update options;
  // handing over another key's public half makes the same manifest fail its check.
  std::string publica() const { return para_base64(chave.publica()); }
  fs::path ca() const { return srv / "ca.pem"; }
};

// Atomic because the exit call counts it while the test is polling it. The call stores the status
// first and raises the count after, so a test that has seen 1 reads the status of that exit.
std::atomic<int> saidas{0};
// Starts at -1 so that an exit with status 0 can be told from no exit at all.
std::atomic<int> status_da_saida{-1};

}  // namespace

TEST_F(Preparo, AtualizacaoVerificadaBaixadaEInstaladaNaVersaoInstalada) {
  aceitar_termos();
  ServidorDeAtualizacao srv;
  atualizacao::Fixos f = atualizacao::fixos_do_build();
  f.versao = "1.0.0";
  f.empacotado = true;
  f.arquivo_ca = srv.ca().string();
  atualizacao::definir_fixos(f);
  // The constants are global to the process. A destructor restores them on every way out of the
  // test, including the early return of a failed ASSERT.
  struct Volta {
    ~Volta() { atualizacao::definir_fixos(atualizacao::fixos_do_build()); }
  } volta;
  App::opcoes_atualizacao.url = srv.manifesto();
  App::opcoes_atualizacao.chave_publica = srv.publica();
  App::esperas.sair_s = 0.3;
  saidas = 0;
  // Takes the place of the call that would end the process, which here would end the test run
  // itself. It records the status and returns.
  App::_sair = [](int status) {
    status_da_saida = status;
    ++saidas;
  };

  // Being an installed version is not enough: until a check has found and prepared an update there
  // is nothing to install.
  EXPECT_EQ(recusa("/api/atualizacao/instalar"), "nenhuma atualização pronta para instalar");
  Json s = post_json("/api/atualizacao/verificar");
  EXPECT_EQ(s["ultima_no_servidor"], "1.2.0");
  EXPECT_EQ(s["pronta"], Json({{"versao", "1.2.0"}, {"notas", "Correções"}}));
  EXPECT_EQ(get_json("/api/atualizacao")["pronta"]["versao"], "1.2.0");

  // A manifest whose signature does not verify: refused with its sentence.
  apoio::ChaveEd25519 outra;
  // The server and its manifest stay as they were; only the key the client trusts changes, so the
  // signature no longer verifies.
  App::opcoes_atualizacao.chave_publica = para_base64(outra.publica());
  EXPECT_EQ(recusa("/api/atualizacao/verificar"), "a atualização não tem assinatura válida; nada foi baixado");
  // A failed check does not throw away the update prepared by the earlier good one, and the
  // installation below relies on it still being there.
  EXPECT_EQ(get_json("/api/atualizacao")["pronta"]["versao"], "1.2.0");  // unchanged

  {
    // The same request as in the first refusal, but now an update is ready, so the check for a
    // running agent is reached.
    auto trava = agente_rodando();
    EXPECT_EQ(recusa("/api/atualizacao/instalar"), "pare o agente antes de instalar a atualização");
  }
  // Neither the refusals nor the downloads may have asked for an exit; this gives the count of 1
  // below its meaning.
  EXPECT_EQ(saidas, 0);
  Json r = post_json("/api/atualizacao/instalar");
  EXPECT_EQ(r, Json({{"versao", "1.2.0"}, {"mensagem", "Instalando a versão 1.2.0. A plataforma vai fechar e abrir de novo."}}));
  const fs::path pasta = raiz / "dados" / "atualizacao";
  ASSERT_TRUE(esperar([&] { return fs::exists(pasta / "argumentos.txt"); }));
  EXPECT_EQ(apoio::ler(pasta / "argumentos.txt"), "/S");
  // The reply is sent before the exit takes place, after the shortened wait, so the exit has to be
  // waited for. The status is read once the count is 1.
  ASSERT_TRUE(esperar([&] { return saidas.load() == 1; }));
  EXPECT_EQ(status_da_saida, 0);
}

// ---------------------------------------------------------------------------
// Translations

namespace {

void pagina_com_idiomas(const fs::path& web) {
  // The keys and the language files are matched by position: entry 1 of de.json translates entry 1
  // of this list. The six keys include "ok" and "123", which the review list leaves out, and "
  // testes", whose leading space matters to the save rules.
  apoio::escrever(web / "idiomas" / "chaves.json",
                  R"(["Painel de testes", "Salvar agora", " testes", "Resultados aprovados", "ok", "123"])");
  // Shorter than the key list and with a null in place 3, to cover both ways a translation can be
  // missing.
  apoio::escrever(web / "idiomas" / "de.json", R"(["Testpanel", "Jetzt speichern", " Tests", null])");
  apoio::escrever(web / "idiomas" / "en.json", R"(["Test panel", "Save now", " tests", "Approved results"])");
}

}  // namespace

TEST_F(Preparo, TraducoesRevisarSalvarDesfazerECsv) {
  aceitar_termos();
  pagina_com_idiomas(web.caminho());
  // Four refusals with one sentence: no language, Portuguese (the source text, with nothing to
  // translate), a known language in capitals, and an unknown one. Codes are compared as written,
  // so "EN" is not "en".
  for (const char* q : {"", "?idioma=pt", "?idioma=EN", "?idioma=xx"}) {
    auto r = get(std::string("/api/traducoes") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(erro_de(r), "idioma invalido") << q;
  }
  Json l = get_json("/api/traducoes?idioma=de");
  EXPECT_EQ(l["idioma"], "de");
  // The language list is the platform's fixed set: it has 13 entries although the page folder
  // holds two language files.
  EXPECT_EQ(l["idiomas"].size(), 13u);
  // Four rows from six keys: "ok" and "123" are not offered for translation. An ASSERT, because
  // the lines below index into the list.
  ASSERT_EQ(l["linhas"].size(), 4u) << l;
  EXPECT_EQ(l["linhas"][3]["pt"], "Resultados aprovados");
  EXPECT_EQ(l["linhas"][3]["fabrica"], nullptr);
  EXPECT_EQ(l["resumo"]["total"], 4);

  // Refusals in order, then a save that stores the reviewed mark alone.
  EXPECT_EQ(recusa("/api/traducoes/salvar", R"({"pt": "Salvar agora"})"), "idioma invalido");
  EXPECT_EQ(recusa("/api/traducoes/salvar", R"({"idioma": "de", "pt": "Salvar"})"), "texto em portugues nao encontrado");
  EXPECT_EQ(recusa("/api/traducoes/salvar", R"({"idioma": "de", "pt": "Salvar agora", "texto": 5})"), "traducao invalida");
  // One character over the limit. The save of 2000 characters further down is accepted, so the two
  // together fix the limit at exactly 2000.
  const std::string longo(2001, 'x');
  EXPECT_EQ(recusa("/api/traducoes/salvar", R"({"idioma": "de", "pt": "Salvar agora", "texto": ")" + longo + "\"}"),
            "traducao invalida");
  EXPECT_EQ(recusa("/api/traducoes/salvar", R"({"idioma": "de", "pt": " testes", "texto": "Tests"})"),
            "o espaco do comeco/fim tem que ficar como no portugues (o texto se junta com um numero)");
  // A null text means "keep the factory text", so the reply shows "Jetzt speichern" with corrigido
  // false, while the 1 is taken as a yes for the reviewed mark.
  Json s = post_json("/api/traducoes/salvar", R"({"idioma": "de", "pt": "Salvar agora", "texto": null, "revisado": 1})");
  EXPECT_EQ(s["tr"], "Jetzt speichern");
  EXPECT_EQ(s["corrigido"], false);
  EXPECT_EQ(s["revisado"], true);
  s = post_json("/api/traducoes/salvar",
                R"({"idioma": "de", "pt": "Painel de testes", "texto": ")" + std::string(2000, 'y') + "\"}");
  EXPECT_EQ(s["corrigido"], true);
  s = post_json("/api/traducoes/salvar", R"({"idioma": "de", "pt": "Painel de testes", "texto": "Testübersicht"})");
  EXPECT_EQ(s["tr"], "Testübersicht");
  EXPECT_EQ(get_json("/api/traducoes?idioma=de")["linhas"][0]["tr"], "Testübersicht");
  // The page gets the language file with the corrections merged in, not the file on disk. It is
  // also filled up with null to the six places of the key list, so position still matches key.
  EXPECT_EQ(get("/idiomas/de.json").corpo, R"(["Testübersicht", "Jetzt speichern", " Tests", null, null, null])");

  // The review sheet: byte-order mark, header, CR LF, offered as a file.
  auto csv = get("/api/traducoes/csv?idioma=de");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.cabecalho("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.cabecalho("Content-Disposition"), "attachment; filename=\"traducao_de.csv\"");
  // Forty bytes: 3 of byte-order mark, 33 of header, 2 of CR LF, and the "0;" that opens the first
  // row. The rows are numbered by the place of the key, from 0.
  EXPECT_EQ(csv.corpo.substr(0, 40), "\xEF\xBB\xBFn;portugues;de;revisado;problemas\r\n0;");
  // Row 1 shows the factory text together with "sim", since this entry was reviewed without being
  // corrected. The last column is empty because no problem was found.
  EXPECT_NE(csv.corpo.find("\r\n1;Salvar agora;Jetzt speichern;sim;\r\n"), std::string::npos) << csv.corpo;
  auto ruim = get("/api/traducoes/csv?idioma=pt");
  EXPECT_EQ(ruim.status, 400);
  // With that header a browser would save the error as a file instead of letting the screen show
  // it, so a refusal must not carry it.
  EXPECT_FALSE(ruim.cabecalho("Content-Disposition"));

  // Undo: the factory text is back; undoing again rewrites nothing.
  EXPECT_EQ(post_json("/api/traducoes/desfazer", R"({"idioma": "de", "pt": "Painel de testes"})"), Json({{"desfeito", true}}));
  const fs::path arq = raiz / "dados" / "traducoes" / "de.json";
  // Time and content are taken after the first undo. The second undo has to leave both alone;
  // comparing the content only would miss a rewrite with the same text.
  const auto antes = fs::last_write_time(arq);
  const std::string conteudo = apoio::ler(arq);
  EXPECT_EQ(post_json("/api/traducoes/desfazer", R"({"idioma": "de", "pt": "Painel de testes"})"),
            Json({{"desfeito", false}}));
  EXPECT_EQ(fs::last_write_time(arq), antes);
  EXPECT_EQ(apoio::ler(arq), conteudo);
  EXPECT_EQ(recusa("/api/traducoes/desfazer", R"({"idioma": "pt", "pt": "x"})"), "idioma invalido");

  Json resumo = get_json("/api/traducoes/resumo");
  ASSERT_EQ(resumo.size(), 13u);
  // The order of the keys is part of the answer, with English first. German still counts one
  // reviewed entry: undoing "Painel de testes" did not touch the mark saved on "Salvar agora".
  EXPECT_EQ(resumo.begin().key(), "en");
  EXPECT_EQ(resumo["de"]["revisados"], 1);
}

TEST_F(Preparo, IdiomaPadraoDoInstalador) {
  // Spaces and line ends are trimmed and capitals lowered, so " ES \n" gives "es". Portuguese is a
  // valid default here, unlike in the translation routes. What does not match a language exactly
  // gives null: "pt-br" is not cut down to "pt".
  struct Caso {
    std::optional<std::string> conteudo;
    Json idioma;
  } casos[] = {
      {" ES \n", "es"}, {"pt", "pt"}, {"PT\r\n", "pt"}, {"pt-br", nullptr}, {"xx", nullptr}, {"", nullptr},
      {std::nullopt, nullptr},
  };
  const fs::path arq = raiz / "dados" / "idioma_padrao.txt";
  for (const auto& c : casos) {
    std::error_code ec;
    // Removes the previous case's file, so that the case without content really runs with no file
    // and does not read the one before it.
    fs::remove(arq, ec);
    if (c.conteudo) apoio::escrever(arq, *c.conteudo);
    EXPECT_EQ(get_json("/api/idioma_padrao"), Json({{"idioma", c.idioma}})) << c.conteudo.value_or("(sem arquivo)");
  }
  // Bytes that are not UTF-8 are an error of the server (500), not a null language. An unreadable
  // file is thus kept apart from one that names no known language.
  apoio::escrever(arq, "\xFF\xFE");
  EXPECT_EQ(get("/api/idioma_padrao").status, 500);
}

// ---------------------------------------------------------------------------
// Companion screen

namespace {

/// The companion folder of a test (CORVATH_PASTA) with the stand-in robot
/// keeping it alive.
struct Companheiro {
  apoio::PastaTemporaria tmp;
  // The order of these members matters: the folder path is built from tmp, and the environment
  // value from the path. On the way out the process goes first, then the environment is restored,
  // and the folder is deleted last.
  fs::path pasta = tmp / "CorvathPro";
  Ambiente amb{"CORVATH_PASTA", pasta.string()};
  std::optional<apoio::Processo> robo;

  // The scenario is written before the robot starts, because its path is one of the robot's
  // arguments. The wait is for the status of account 111, so each scenario used with this type has
  // to contain that account.
  explicit Companheiro(const std::string& cenario) {
    apoio::escrever(tmp / "cenario.json", cenario);
    robo.emplace(std::vector<std::string>{apoio::substituto("corvathpro").string(), pasta.string(),
                                          (tmp / "cenario.json").string()});
    EXPECT_TRUE(esperar([&] { return fs::exists(pasta / "status_111.json"); })) << robo->erro();
  }
  // The body of a destructor runs before the members are destroyed, so PARAR is written while both
  // the folder and the robot still exist.
  ~Companheiro() { apoio::escrever(pasta / "PARAR", ""); }
};

// Chosen to reach each rule of the actions: robot 123 is blocked and can be freed, 124 is not, and
// the account is not locked. The capital has six decimals to show the rounding, and the diary has
// a header row and a fifth column that the screen does not get.
const char* const CENARIO = R"({"vida_max_s": 120, "intervalo_s": 0.2,
  "contas": [{"conta": {"login": 111, "corretora": "Corretora X", "capital": 1000.123456},
              "trava": {"travada": false}, "regras": {"multiplo_dd": 1.0},
              "robos": [{"magic": 123, "estado": "bloqueado", "nome": "Alfa"}, {"magic": 124, "estado": "ok"}]}],
  "instancias": [{"arquivo": "a.txt", "conta": "111", "corretora": "Corretora X", "mt5": "MT5", "grafico": "EURUSD",
                  "inicio": 100}],
  "diario": {"111": [["data", "nivel", "magic", "mensagem", "extra"],
                     ["2026.01.02 10:00", "INFO", "123", "bloqueado por DD", "x"]]}})";

}  // namespace

TEST_F(Preparo, CompanheiroContasDiarioEAcoes) {
  aceitar_termos();
  Companheiro c(CENARIO);
  Json o;
  // The robot writes its instance file just after its status.
  EXPECT_TRUE(esperar([&] {
    // Refreshes the outer variable at each try, so the checks below look at the very reply that
    // ended the wait.
    o = get_json("/api/corvath");
    return o["instancias"].size() == 1;
  }));
  EXPECT_EQ(o["pasta"], c.pasta.string());
  ASSERT_EQ(o["contas"].size(), 1u);
  EXPECT_EQ(o["contas"][0]["conta"]["login"], 111);
  // Numbers are rounded to four decimals on their way to the screen: 1000.123456 becomes
  // 1000.1235.
  EXPECT_EQ(o["contas"][0]["conta"]["capital"], 1000.1235);  // cleaned for JSON
  EXPECT_EQ(o["contas"][0]["_parado"], false);
  ASSERT_EQ(o["instancias"].size(), 1u);
  EXPECT_EQ(o["instancias"][0]["estado"], "principal");

  // The parameter is given twice, and the lines are those of 111. The header row and the fifth
  // field, "x", are missing from the reply.
  Json d = get_json("/api/corvath/diario?conta=111&conta=222");
  EXPECT_EQ(d["linhas"], Json::parse(R"([["2026.01.02 10:00", "INFO", "123", "bloqueado por DD"]])"));
  // An account with no diary gives an empty list, while a value that is not a number, such as
  // "12a", is refused. The screen can therefore ask about an account before its diary exists.
  EXPECT_EQ(get_json("/api/corvath/diario?conta=999"), Json({{"linhas", Json::array()}}));
  auto r = get("/api/corvath/diario?conta=12a");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(erro_de(r), "conta inválida");

  // Only the JSON value true confirms.
  for (const char* conf : {"\"true\"", "1", "null", "false"})
    EXPECT_EQ(recusa("/api/corvath/acao", std::string(R"({"conta": 111, "acao": "liberar", "magic": 123, "confirmado": )") +
                                              conf + "}"),
              "confirme a ação na tela antes")
        << conf;
  // A body that is not an object counts as one without confirmation; it does not reach the checks
  // of the action.
  EXPECT_EQ(recusa("/api/corvath/acao", "[]"), "confirme a ação na tela antes");
  struct Caso {
    std::string corpo, erro;
  } casos[] = {
      {R"({"conta": 999, "acao": "liberar", "magic": 123})", "a conta 999 não tem Ostrivel rodando"},
      {R"({"conta": 111, "acao": "LIBERAR", "magic": 123})", "ação inválida"},
      {R"({"conta": 111, "acao": "destravar_conta"})", "a conta não está travada"},
      {R"({"conta": 111, "acao": "liberar", "magic": 7})", "o robô 7 não aparece no Ostrivel desta conta"},
      {R"({"conta": 111, "acao": "liberar", "magic": 124})", "o robô 124 não está bloqueado"},
      {R"({"conta": 111, "acao": "multiplo", "magic": 124, "valor": "x"})", "informe o múltiplo (ex.: 1,5; 0 volta ao padrão)"},
      {R"({"conta": 111, "acao": "multiplo", "magic": 124, "valor": 2.5})",
       "o múltiplo precisa ficar entre 1 e 2 (0 volta ao padrão)"},
  };
  for (const auto& k : casos) {
    Json corpo = ler_json(k.corpo);
    // Added here so that each case passes the confirmation and is refused for its own reason.
    corpo["confirmado"] = true;
    EXPECT_EQ(recusa("/api/corvath/acao", escrever_json(corpo)), k.erro) << k.corpo;
  }
  // Account and robot number are sent as text here and as numbers elsewhere; both forms are
  // accepted.
  Json a = post_json("/api/corvath/acao", R"({"confirmado": true, "conta": "111", "acao": "liberar", "magic": "123"})");
  EXPECT_EQ(a["ok"], true) << a;
  EXPECT_EQ(a["mensagem"], "robô 123 liberado");
  // The command file is named after the account and the id returned in the reply, which is how a
  // reply can be traced to its command.
  EXPECT_TRUE(fs::exists(c.pasta / "comandos" / ("111_" + a["id"].get<std::string>() + ".cmd")));
  a = post_json("/api/corvath/acao", R"({"confirmado": true, "conta": 111, "acao": "multiplo", "magic": 124, "valor": "1.5"})");
  EXPECT_EQ(a["ok"], true) << a;
  // The robot received the multiple with two decimals: "1.5" arrives as 1.50.
  EXPECT_NE(apoio::ler(c.pasta / "substituto_recebidos.txt").find("MULTIPLO;124;1.50"), std::string::npos);
}

TEST_F(Preparo, CompanheiroQueNaoRespondeEmTempo) {
  aceitar_termos();
  // This account is locked, so "destravar_conta" passes the checks that refused it in the scenario
  // above. The command is really sent, and what fails is the answer.
  Companheiro c(R"({"vida_max_s": 120, "intervalo_s": 0.2, "respostas": {"*": "nunca"},
    "contas": [{"conta": {"login": 111}, "trava": {"travada": true}, "robos": []}]})");
  // Shortens the wait for the robot's answer, which in this scenario does not come. It is set
  // after the fixture's reset, and before the request that uses it.
  App::esperas.corvath_s = 0.6;
  Json a = post_json("/api/corvath/acao", R"({"confirmado": true, "conta": 111, "acao": "destravar_conta"})");
  // Three outcomes are kept apart: true, false, and null for "not known". The command may still be
  // carried out later, so the reply is a 200 and carries the id, not a refusal.
  EXPECT_EQ(a["ok"], nullptr);
  EXPECT_EQ(a["mensagem"], corvath::SEM_RESPOSTA);
  EXPECT_EQ(a["id"].get<std::string>().size(), 21u);
}

TEST_F(Preparo, CompanheiroLimites) {
  aceitar_termos();
  apoio::PastaTemporaria tmp;
  Ambiente amb("CORVATH_PASTA", (tmp / "cp").string());
  EXPECT_EQ(recusa("/api/corvath/limites", R"({"conta": 111, "linhas": []})"), "nenhum robô marcado");
  // An object where a list belongs counts as no rows, with the same sentence as an empty list.
  EXPECT_EQ(recusa("/api/corvath/limites", R"({"conta": 111, "linhas": {"magic": 1}})"), "nenhum robô marcado");
  EXPECT_EQ(recusa("/api/corvath/limites", R"({"linhas": [{"magic": 1, "dd_ref": 1, "lote_ref": 1}]})"), "conta inválida");

  // 501 marked rows: the first 500 are written; the 501st, whose row would
  // be refused, is not even looked at.
  Json linhas = Json::array();
  // Each row exercises the formatting rules: a number, a number as text, an empty maximum, and a
  // name that contains the separator of the file.
  for (int i = 1; i <= 500; ++i)
    linhas.push_back({{"magic", std::to_string(i)}, {"dd_ref", 10.5}, {"lote_ref", "0.1"}, {"lote_max", ""}, {"nome", "a;b"}});
  linhas.push_back({{"magic", "x"}, {"dd_ref", 1}, {"lote_ref", 1}});
  Json r = post_json("/api/corvath/limites", escrever_json(Json({{"conta", 111}, {"linhas", linhas}})));
  EXPECT_EQ(r["robos"], 500);
  const fs::path arq = tmp / "cp" / "limites_111.csv";
  EXPECT_EQ(r["arquivo"], arq.string());
  const std::string csv = apoio::ler(arq);
  // Dividing at CR LF gives 1 header, 500 rows and 1 empty piece: 502. Row 501 was neither written
  // nor reported.
  EXPECT_EQ(dividir(csv, "\r\n").size(), 502u);  // header, 500 rows, the empty text after the last CR LF
  // The first row shows the stored forms: 10.5 becomes 10.50, the lot stays 0.1, an empty maximum
  // becomes 0, and the semicolon in "a;b" becomes a space, since it would otherwise open a new
  // column.
  EXPECT_EQ(csv.rfind("magic;dd_ref;lote_ref;lote_max;nome;fonte\r\n1;10.50;0.1;0;a b;TV\r\n2;", 0), 0u) << csv.substr(0, 80);

  // A refused request leaves the file as it was.
  EXPECT_EQ(recusa("/api/corvath/limites",
                   R"({"conta": "111", "linhas": [{"magic": 5, "dd_ref": 1, "lote_ref": 1}, {"magic": "5", "dd_ref": 2, "lote_ref": 1}]})"),
            "número mágico repetido: 5");
  EXPECT_EQ(apoio::ler(arq), csv);
}

TEST_F(Preparo, CompanheiroSugestoesComOsLimitesGravados) {
  aceitar_termos();
  apoio::PastaTemporaria tmp;
  Ambiente amb("CORVATH_PASTA", (tmp / "cp").string());
  // No limits file yet, or no good account: no current rows, as a list.
  EXPECT_EQ(get_json("/api/corvath/sugestoes?conta=111"), Json::parse(R"({"sugestoes": [], "atuais": []})"));
  EXPECT_EQ(get_json("/api/corvath/sugestoes?conta=12a")["atuais"], Json::array());
  EXPECT_EQ(get_json("/api/corvath/sugestoes")["atuais"], Json::array());

  // The rows the screen shows under "Limites gravados agora": one per magic
  // number, the last of equal ones in the place of the first.
  apoio::escrever(tmp / "cp" / "limites_111.csv", std::string(corvath::CABECALHO_LIMITES) +
                                                       "\r\n5;10.00;0.1;0;Alfa;TV\r\n7;20.00;0.2;1;Beta;TV\r\n\r\n"
                                                       "5;12.50;0.1;0;Alfa novo;TV\r\n");
  // The file has the rows 5, 7, an empty one, and 5 again. The result is two rows: 5 first, with
  // the values of its last row (12.50, "Alfa novo"), then 7. The numbers stay text, exactly as
  // written in the file.
  const Json r = get_json("/api/corvath/sugestoes?conta=111");
  EXPECT_EQ(r["atuais"], Json::parse(R"([
    {"magic": "5", "dd_ref": "12.50", "lote_ref": "0.1", "lote_max": "0", "nome": "Alfa novo", "fonte": "TV"},
    {"magic": "7", "dd_ref": "20.00", "lote_ref": "0.2", "lote_max": "1", "nome": "Beta", "fonte": "TV"}])"));
  // Each account has a file of its own; the rows of 111 do not show up under 222.
  EXPECT_EQ(get_json("/api/corvath/sugestoes?conta=222")["atuais"], Json::array());

  // What the screen writes is what it lists next.
  post_json("/api/corvath/limites",
            R"({"conta": 222, "linhas": [{"magic": 9, "dd_ref": 30, "lote_ref": 0.5, "lote_max": "", "nome": "Gama"}]})");
  EXPECT_EQ(get_json("/api/corvath/sugestoes?conta=222")["atuais"],
            Json::parse(R"([{"magic": "9", "dd_ref": "30.00", "lote_ref": "0.5", "lote_max": "0", "nome": "Gama", "fonte": "TV"}])"));

  // A file that is not UTF-8 reads as none.
  apoio::escrever(tmp / "cp" / "limites_111.csv", std::string(corvath::CABECALHO_LIMITES) + "\r\n5;\xFF;1;0;x;TV\r\n");
  EXPECT_EQ(get_json("/api/corvath/sugestoes?conta=111")["atuais"], Json::array());
}

// ---------------------------------------------------------------------------
// Clean-up

namespace {

// Moves the file's time back by whole seconds: 3 days become 259200 s, and fractions of a second
// are dropped. The clean-up judges age by this time.
void envelhecer(const fs::path& arq, double dias) {
  fs::last_write_time(arq, fs::file_time_type::clock::now() - std::chrono::seconds(static_cast<long long>(dias * 86400)));
}

// The age is set after the content, because writing the file would bring its time back to now.
void arquivo_velho(const fs::path& arq, size_t tamanho, double dias) {
  apoio::escrever(arq, std::string(tamanho, 'x'));
  envelhecer(arq, dias);
}

}  // namespace

TEST_F(Preparo, LimpezaPreviaDepoisLimpaERecusaComOAgente) {
  aceitar_termos();
  // With no terminals configured both routes answer with zeros instead of refusing. The preview
  // has the list of reasons; the clean-up's reply has none.
  EXPECT_EQ(get_json("/api/pc/limpeza"), Json::parse(R"({"arquivos": 0, "gb": 0.0, "por_motivo": []})"));
  EXPECT_EQ(post_json("/api/pc/limpar"), Json::parse(R"({"arquivos": 0, "gb": 0.0})"));

  const fs::path t1 = raiz / "terminais" / "T1", t2 = raiz / "terminais" / "T2";
  // Five files are due and two are not. The two tester logs differ in age alone, 3 days against 1,
  // and the robot file shows that age does not matter outside the folders being cleaned.
  arquivo_velho(t1 / "Tester" / "logs" / "a.log", 3000, 3);
  arquivo_velho(t1 / "Tester" / "cache" / "x.tst", 5000, 8);
  arquivo_velho(t2 / "reports" / "r.htm", 1000, 2);
  arquivo_velho(t2 / "reports" / "r.png", 1000, 2);
  arquivo_velho(t2 / "logs" / "20200101.log", 3000, 31);
  arquivo_velho(t1 / "Tester" / "logs" / "novo.log", 100, 1);    // young: kept
  arquivo_velho(t1 / "MQL5" / "Experts" / "robo.ex5", 100, 400);  // never touched
  Config cfg;
  // T9 does not exist on disk; a configured terminal whose folder is missing must not stop the
  // count of the others.
  cfg.terminais = {t1.string(), t2.string(), (raiz / "terminais" / "T9").string()};
  iniciar(cfg);

  Json p = get_json("/api/pc/limpeza");
  EXPECT_EQ(p["arquivos"], 5);
  EXPECT_EQ(p["gb"], 0.0);  // a few kilobytes
  // By size, largest first; equal sizes in the order first met.
  std::vector<std::string> motivos;
  // The sizes are 5000 for the cache, 3000 for each kind of log and 2000 for the two reports
  // together. The two logs tie, and the tester's comes first because T1 is looked at before T2.
  for (const Json& m : p["por_motivo"]) motivos.push_back(m["motivo"]);
  EXPECT_EQ(motivos, (std::vector<std::string>{"cache do testador", "log do testador", "log do terminal",
                                               "relatorio que sobrou"}));
  EXPECT_TRUE(fs::exists(t1 / "Tester" / "cache" / "x.tst"));  // the preview deletes nothing

  {
    auto trava = agente_rodando();
    EXPECT_EQ(recusa("/api/pc/limpar"),
              "o agente esta rodando; pare o agente antes de limpar (ele tambem limpa sozinho ao comecar)");
    EXPECT_EQ(get_json("/api/pc/limpeza")["arquivos"], 5);  // the preview still counts
  }
  // The refused request deleted nothing; the same files are there for the real clean-up below.
  EXPECT_TRUE(fs::exists(t1 / "Tester" / "cache" / "x.tst"));
  EXPECT_EQ(post_json("/api/pc/limpar"), Json::parse(R"({"arquivos": 5, "gb": 0.0})"));
  EXPECT_FALSE(fs::exists(t1 / "Tester" / "cache" / "x.tst"));
  EXPECT_FALSE(fs::exists(t2 / "logs" / "20200101.log"));
  EXPECT_TRUE(fs::exists(t1 / "Tester" / "logs" / "novo.log"));
  EXPECT_TRUE(fs::exists(t1 / "MQL5" / "Experts" / "robo.ex5"));
  EXPECT_EQ(get_json("/api/pc/limpeza")["arquivos"], 0);
}

// ---------------------------------------------------------------------------
// Broker account

TEST_F(Preparo, ContaSemTerminais) {
  aceitar_termos();
  // Compared as text, which fixes the order of the keys as well as their values. An empty terminal
  // list answers with every key in place.
  EXPECT_EQ(escrever_json(get_json("/api/conta")),
            R"({"terminais": [], "sem_conta": true, "falhou": [], "diferentes": [], "conferencia": {"rodando": false}})");
  for (const char* alvo : {"/api/conta/entrar", "/api/conta/copiar", "/api/conta/conferir"})
    EXPECT_EQ(recusa(alvo), "nenhum MT5 de teste na configuracao (agente.json)") << alvo;
  // With both reasons present, the running agent is reported before the missing terminals. Each
  // route names its own action in the sentence, so the three are checked one by one.
  auto trava = agente_rodando();
  EXPECT_EQ(recusa("/api/conta/entrar"), "pare o agente antes de entrar na conta (ele usa os MT5 de teste)");
  EXPECT_EQ(recusa("/api/conta/copiar"), "pare o agente antes de copiar a conta (ele usa os MT5 de teste)");
  EXPECT_EQ(recusa("/api/conta/conferir"), "pare o agente antes de conferir a conta (ele usa os MT5 de teste)");
  EXPECT_EQ(get_json("/api/conta")["sem_conta"], true);  // the board still answers
}

namespace {

const char* const INI = "[Common]\r\nLogin=5551234\r\nServer=Corretora-Real\r\n";

/// The board's check state once it has ended.
Json conferencia_no_fim(const Preparo& t) {
  // Polls the board until the check has ended and returns that last state. A reply without
  // "rodando" counts as still running, so an incomplete state cannot end the wait early.
  Json c;
  EXPECT_TRUE(esperar([&] {
    c = t.get_json("/api/conta")["conferencia"];
    return !c.value("rodando", true);
  }));
  return c;
}

/// Waits until the local time has passed the second `quando`.
void depois_de(const Json& quando) {
  // The times have the form year-month-day hour:minute:second, so comparing the texts compares the
  // times: for 10:00:05 the wait ends at 10:00:06. A value that is not text becomes empty text,
  // and the wait ends at once.
  const std::string q = quando.is_string() ? quando.get<std::string>() : std::string();
  EXPECT_TRUE(esperar([&] { return plataforma::formatar_hora_local(plataforma::agora(), "%Y-%m-%d %H:%M:%S") > q; }));
}

}  // namespace

TEST_F(Preparo, ContaQuadroCopiaEConferencia) {
  aceitar_termos();
  const fs::path t1 = raiz / "terminais" / "T1", t2 = raiz / "terminais" / "T2", t3 = raiz / "terminais" / "T3";
  apoio::terminal_substituto(t1, "[*]\nlogin_atraso_s=0.2\n");
  apoio::escrever(t1 / "Config" / "common.ini", utf16(INI));
  apoio::escrever(t2 / "Config" / "common.ini", utf16("[Common]\r\nLogin=1\r\nServer=Outro\r\n"));
  Config cfg;
  // T1 has an account, T2 another one, T3 has no folder, and T1 is listed again with a slash at
  // the end. The last shows that the same folder written in two ways is recognised.
  cfg.terminais = {t1.string(), t2.string(), t3.string(), t1.string() + "/"};
  iniciar(cfg);
  // Closes the programs when the test body ends, even after a failed ASSERT. This happens before
  // TearDown and before the folders are deleted, which open programs could prevent.
  struct Fecha {
    fs::path t;
    ~Fecha() { Terminal(t).fechar_tudo({"terminal64.exe", "metatester64.exe"}); }
  } fecha{t1};

  Json q = get_json("/api/conta");
  ASSERT_EQ(q["terminais"].size(), 4u);
  EXPECT_EQ(q["terminais"][0], Json::parse(R"({"nome": "T1", "conta": "5551234", "servidor": "Corretora-Real",
      "estado": "sem_registro", "quando": "", "mensagem": "", "de_conta": false, "aberto": false, "tem_senha": false})"));
  EXPECT_EQ(q["principal"], "T1");
  // T2 has another account and T3 has none, so both differ from the principal. The second T1 is
  // compared by what it holds and is not listed.
  EXPECT_EQ(q["diferentes"], Json::parse(R"(["T2", "T3"])"));
  EXPECT_EQ(q["conferencia"], Json({{"rodando", false}}));

  // No saved login yet: the copy is refused.
  EXPECT_EQ(recusa("/api/conta/copiar"), "o T1 ainda nao tem conta: clique em 'Entrar / trocar a conta' primeiro");

  // A check that gets in; a second request meanwhile is refused.
  EXPECT_EQ(post_json("/api/conta/conferir"), Json({{"terminal", "T1"}}));
  // This looks at the state while the check is under way: it has a start and no end yet. The reply
  // to the request names the terminal being checked, the first of the list.
  Json rodando = get_json("/api/conta")["conferencia"];
  if (rodando["rodando"] == true) {
    EXPECT_TRUE(rodando.contains("inicio"));
    EXPECT_FALSE(rodando.contains("fim"));
  }
  EXPECT_EQ(recusa("/api/conta/conferir"), "ja estou conferindo; espere terminar");
  Json c = conferencia_no_fim(*this);
  EXPECT_EQ(c["estado"], "ok") << c;
  EXPECT_EQ(c["conta"], "5551234");
  EXPECT_EQ(c["terminal"], "T1");
  EXPECT_TRUE(c.contains("fim"));
  // The end of the check and the closing of the terminal are two moments. The saved login is
  // written on closing, so the board is asked again after that.
  EXPECT_TRUE(esperar([&] { return !App::_mt5_aberto(t1); }));
  // The polite close wrote the saved login; the board sees it and the login.
  q = get_json("/api/conta");
  EXPECT_EQ(q["terminais"][0]["estado"], "ok");
  EXPECT_EQ(q["terminais"][0]["tem_senha"], true);

  // The copy: T2 receives it, T3 has no MT5, T1 listed again is passed over.
  Json cp = post_json("/api/conta/copiar");
  EXPECT_EQ(cp, Json::parse(R"({"conta": "5551234", "servidor": "Corretora-Real", "copiados": ["T2"],
      "pulados": [{"nome": "T3", "motivo": "pasta do MT5 nao encontrada"}]})"));
  EXPECT_EQ(get_json("/api/conta")["diferentes"], Json::parse(R"(["T3"])"));

  // A check the broker refuses. A login line of the check's own start second
  // counts: the next check starts in a later second than the last line.
  depois_de(c["quando"]);
  apoio::escrever(t1 / "cenario.txt", "[*]\nlogin=falha\nlogin_motivo=Invalid password\n");
  post_json("/api/conta/conferir");
  c = conferencia_no_fim(*this);
  EXPECT_EQ(c["estado"], "falhou") << c;
  EXPECT_EQ(c["mensagem"], "Invalid password");
  // Tells the screen that the broker refused the account itself, as opposed to a check that could
  // not run or got no answer.
  EXPECT_EQ(c["de_conta"], true);

  // A terminal that logs nothing: the (shortened) wait ends the check.
  EXPECT_TRUE(esperar([&] { return !App::_mt5_aberto(t1); }));
  depois_de(c["quando"]);
  // Without this the test would sit out the full wait, since this terminal writes no login line at
  // all.
  App::esperas.conferencia_s = 1.0;
  apoio::escrever(t1 / "cenario.txt", "[*]\nlogin=nenhum\n");
  post_json("/api/conta/conferir");
  c = conferencia_no_fim(*this);
  // The end time cannot be known beforehand, so it is taken from the reply. The rest is compared
  // whole, which also proves that no account or login time is shown when nothing was logged.
  EXPECT_EQ(c, Json::parse(R"({"rodando": false, "fim": ")" + c.value("fim", std::string()) +
                           R"(", "terminal": "T1", "estado": "sem_registro", "mensagem": "o MT5 nao registrou a entrada no tempo esperado"})"));

  // An open principal: entering says where, the check and the copy refuse.
  EXPECT_TRUE(esperar([&] { return !App::_mt5_aberto(t1); }));
  EXPECT_EQ(post_json("/api/conta/entrar"), Json({{"terminal", "T1"}}));
  // The three refusals below depend on the terminal really being open, so the test stops here if
  // it is not.
  ASSERT_TRUE(esperar([&] { return App::_mt5_aberto(t1); }));
  EXPECT_EQ(get_json("/api/conta")["terminais"][0]["aberto"], true);
  EXPECT_EQ(recusa("/api/conta/entrar"),
            "o MT5 do T1 ja esta aberto: entre na conta nele (Arquivo > Conectar-se a conta)");
  EXPECT_EQ(recusa("/api/conta/conferir"), "feche o MT5 do T1 antes de conferir");
  EXPECT_EQ(recusa("/api/conta/copiar"), "feche o MT5 do T1 antes de copiar (ele grava a senha ao fechar)");
}

TEST_F(Preparo, ContaConferenciaSemOPrograma) {
  aceitar_termos();
  const fs::path t1 = raiz / "terminais" / "T1";
  fs::create_directories(t1 / "Config");
  Config cfg;
  cfg.terminais = {t1.string()};
  iniciar(cfg);
  // Entering looks for the program before answering and refuses with the folder's path. The check
  // below accepts the request first and reports the same lack later, as its state "erro", because
  // it runs in the background.
  EXPECT_EQ(recusa("/api/conta/entrar"), "nao achei o MT5 em " + t1.string());
  EXPECT_EQ(post_json("/api/conta/conferir"), Json({{"terminal", "T1"}}));
  Json c = conferencia_no_fim(*this);
  EXPECT_EQ(c["estado"], "erro") << c;
}

// ---------------------------------------------------------------------------
// Terminal preparation

namespace {

/// Fake MT5 installations under a ProgramFiles folder of the test, with a
/// data folder whose origin.txt names the first, and the environment set.
struct Instalacoes {
  // The paths below are built from one another in declaration order, and the environment values
  // from the paths. The values are restored before the folder they point to is deleted.
  apoio::PastaTemporaria tmp;
  fs::path pf = tmp / "Arquivos de Programas";
  fs::path ad = tmp / "AppData";
  fs::path mt5 = pf / "MetaTrader 5";
  fs::path dados = ad / "MetaQuotes" / "Terminal" / "D0E8209F77C8CF37AD8BF550E51FF075";
  Ambiente a{"ProgramFiles", pf.string()};
  // Set to empty so that programs installed on the machine running the tests do not appear among
  // the installations found.
  Ambiente b{"ProgramFiles(x86)", ""};
  Ambiente c{"APPDATA", ad.string()};

  Instalacoes() {
    apoio::escrever(mt5 / "terminal64.exe", "");
    apoio::escrever(mt5 / "Sounds" / "ok.wav", "wav");
    apoio::escrever(mt5 / "history" / "EURUSD" / "2020.hcc", "x");  // price history is never copied
    apoio::escrever(dados / "origin.txt", utf16(mt5.string() + "\r\n"));
    apoio::escrever(dados / "config" / "common.ini", utf16("[Common]\r\nLogin=5551234\r\n"));
    apoio::escrever(dados / "MQL5" / "Include" / "a.mqh", "a");
    // Has a config folder beside its program and no origin.txt pointing to it: the installation
    // that keeps its data in its own folder. "Copia" and "Configurado" are the two that the list
    // has to leave out, by its marker file and by being in the settings.
    apoio::escrever(pf / "Portatil" / "terminal64.exe", "");
    fs::create_directories(pf / "Portatil" / "config");
    apoio::escrever(pf / "Copia" / "terminal64.exe", "");
    apoio::escrever(pf / "Copia" / ".tarvelon", "");  // made by the platform
    apoio::escrever(pf / "Configurado" / "terminal64.exe", "");
  }
  /// Makes the copy of the main installation slow: `n` more files (hard
  /// links of one, so the disk barely notices), or as many as `segundos`
  /// allow. Where making a file costs milliseconds (under wine, or on a
  /// loaded machine) fewer do: the copy makes each of them again for every
  /// terminal, so it lasts at least as long as their making did per terminal.
  void muitos_arquivos(int n, double segundos = 1e9) const {
    // Counts as one of the n files, and the loop starts at 1: with n = 1500 the files run from
    // 0.dat to 1499.dat. The tests that expect at least 3000 files from two copies rely on this.
    apoio::escrever(mt5 / "Muitos" / "0.dat", "x");
    const auto limite = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
    for (int i = 1; i < n && std::chrono::steady_clock::now() < limite; ++i)
      fs::create_hard_link(mt5 / "Muitos" / "0.dat", mt5 / "Muitos" / (std::to_string(i) + ".dat"));
  }
};

// Turns a path into a JSON value, so that escrever_json puts it in quotes and escapes it. On
// Windows the backslashes of a path pasted in raw would break the request.
Json json_texto(const std::string& s) { return Json(s); }

/// The job state once it has ended.
Json preparo_no_fim(const Preparo& t) {
  // Same pattern as the account check, with a ceiling of 240 s because whole folders are copied.
  // If time runs out, the last state seen is returned and the failed wait is recorded.
  Json e;
  EXPECT_TRUE(esperar([&] {
    e = t.get_json("/api/preparar")["estado"];
    return !e.value("rodando", true);
  }, 240));
  return e;
}

}  // namespace

TEST_F(Preparo, PrepararTelaERecusas) {
  aceitar_termos();
  Instalacoes inst;
  Config cfg;
  cfg.terminais = {(inst.pf / "Configurado").string()};
  iniciar(cfg);
  Json p = get_json("/api/preparar");
  std::vector<std::string> chaves;
  for (auto it = p.begin(); it != p.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"instalacoes", "sugerido", "maximo", "destino", "atuais", "estado"}));
  // Two of the four installations are offered. The first gets its data folder through origin.txt;
  // for the second, program and data are the same folder.
  EXPECT_EQ(p["instalacoes"], Json::parse(R"([{"nome": "MetaTrader 5", "instalacao": )" +
                                          escrever_json(json_texto(inst.mt5.string())) + R"(, "dados": )" +
                                          escrever_json(json_texto(inst.dados.string())) +
                                          R"(, "tem_login": true}, {"nome": "Portatil", "instalacao": )" +
                                          escrever_json(json_texto((inst.pf / "Portatil").string())) + R"(, "dados": )" +
                                          escrever_json(json_texto((inst.pf / "Portatil").string())) +
                                          R"(, "tem_login": true}])"));
  EXPECT_GE(p["sugerido"].get<int>(), 1);
  EXPECT_LE(p["sugerido"].get<int>(), 16);
  EXPECT_EQ(p["maximo"], 16);
  EXPECT_EQ(p["destino"], (raiz / "terminais").string());
  EXPECT_EQ(p["atuais"], Json::array({(inst.pf / "Configurado").string()}));
  // The state before any job has every key, with zeros and empty values, so the screen can draw it
  // without special cases.
  EXPECT_EQ(p["estado"], Json::parse(R"({"rodando": false, "feitos": 0, "total": 0, "atual": "", "arquivos": 0,
      "erros": [], "n_erros": 0, "terminais": [], "mensagem": "", "segundos": 0})"));

  const std::string mt5 = escrever_json(json_texto(inst.mt5.string()));
  struct Caso {
    std::string corpo, erro;
  } casos[] = {
      {"{}", "escolha um dos MT5 da lista"},
      {"[]", "escolha um dos MT5 da lista"},
      {R"({"instalacao": false, "quantos": 1})", "escolha um dos MT5 da lista"},
      {R"({"instalacao": )" + escrever_json(json_texto((inst.pf / "Configurado").string())) + R"(, "quantos": 1})",
       "escolha um dos MT5 da lista"},
      {R"({"instalacao": )" + escrever_json(json_texto((inst.pf / "Copia").string())) + R"(, "quantos": 1})",
       "escolha um dos MT5 da lista"},
      {R"({"instalacao": )" + escrever_json(json_texto(inst.mt5.string() + "/")) + R"(, "quantos": 1})",
       "escolha um dos MT5 da lista"},
      {R"({"instalacao": )" + mt5 + "}", "quantidade inválida"},
      {R"({"instalacao": )" + mt5 + R"(, "quantos": null})", "quantidade inválida"},
      {R"({"instalacao": )" + mt5 + R"(, "quantos": "2.5"})", "quantidade inválida"},
      {R"({"instalacao": )" + mt5 + R"(, "quantos": [2]})", "quantidade inválida"},
      {R"({"instalacao": )" + mt5 + R"(, "quantos": true})", "quantidade inválida"},
      {R"({"instalacao": )" + mt5 + R"(, "quantos": 0})", "quantidade de MT5 de teste entre 1 e 16"},
      {R"({"instalacao": )" + mt5 + R"(, "quantos": 17})", "quantidade de MT5 de teste entre 1 e 16"},
      {R"({"instalacao": )" + mt5 + R"(, "quantos": " -3 "})", "quantidade de MT5 de teste entre 1 e 16"},
      {R"({"instalacao": )" + mt5 + R"(, "quantos": "99999999999999999999999"})", "quantidade de MT5 de teste entre 1 e 16"},
  };
  for (const auto& c : casos) EXPECT_EQ(recusa("/api/preparar/comecar", c.corpo), c.erro) << c.corpo;
  {
    auto trava = agente_rodando();
    // Sent with bodies that would be refused anyway, to show that the running agent is looked at
    // before the body.
    EXPECT_EQ(recusa("/api/preparar/comecar", "{}"), "pare o agente antes de preparar os MT5 de teste");
    EXPECT_EQ(recusa("/api/preparar/comecar", "[]"), "pare o agente antes de preparar os MT5 de teste");
  }
  EXPECT_EQ(get_json("/api/preparar")["estado"]["total"], 0);  // nothing started

  // The installation named in another letter case; 2.9 makes 2.
  Json e = post_json("/api/preparar/comecar",
                     R"({"instalacao": )" + escrever_json(json_texto(maiusculas(inst.mt5.string()))) + R"(, "quantos": 2.9})");
  // The state returned by the request is already that of the started job: running, with the total
  // known.
  EXPECT_EQ(e["rodando"], true);
  EXPECT_EQ(e["total"], 2);
  e = preparo_no_fim(*this);
  EXPECT_EQ(e["mensagem"], "pronto: 2 MT5 de teste em " + (raiz / "terminais").string()) << e;
  // T2 is the last copy, so its file shows that the job went through to the end; the price history
  // was left out there too.
  EXPECT_TRUE(fs::exists(raiz / "terminais" / "T2" / "Sounds" / "ok.wav"));
  EXPECT_FALSE(fs::exists(raiz / "terminais" / "T2" / "history"));
  // "3" as text makes 3.
  e = post_json("/api/preparar/comecar", R"({"instalacao": )" + escrever_json(json_texto((inst.pf / "Portatil").string())) +
                                             R"(, "quantos": " 3 "})");
  EXPECT_EQ(e["total"], 3);
  EXPECT_EQ(preparo_no_fim(*this)["feitos"], 3);
}

TEST_F(Preparo, PrepararCopiaAteOFimEOAgenteJsonGanhaOsTerminais) {
  aceitar_termos();
  Instalacoes inst;
  // Makes the copy last long enough for the second request to find the job still running.
  inst.muitos_arquivos(1500);
  const fs::path arq = raiz / "agente.json";
  Json antes = Json::object();
  // Keys that begin with an underscore are notes of the user, placed first and last on purpose.
  // Together with "modo" after the list, they show whether a rewrite moves or loses anything.
  antes["_comentario"] = "escrito à mão";
  antes["terminais"] = Json::array();
  for (int i = 1; i <= 4; ++i) antes["terminais"].push_back((raiz / "terminais" / ("T" + std::to_string(i))).string());
  antes["modo"] = "classico";
  antes["_fim"] = 1;
  apoio::escrever(arq, escrever_json(antes, {.recuo = 2, .so_ascii = false}));
  Config cfg = Config::de_json(antes);
  iniciar(cfg);

  Json e = post_json("/api/preparar/comecar", R"({"instalacao": )" + escrever_json(json_texto(inst.mt5.string())) +
                                                  R"(, "quantos": "2"})");
  EXPECT_EQ(e["rodando"], true);
  EXPECT_EQ(e["total"], 2);
  // One job at a time; the running one is untouched.
  EXPECT_EQ(recusa("/api/preparar/comecar", R"({"instalacao": )" + escrever_json(json_texto(inst.mt5.string())) +
                                                R"(, "quantos": 1})"),
            "já estou preparando os MT5 de teste; espere terminar");
  e = preparo_no_fim(*this);
  EXPECT_EQ(e["total"], 2);
  EXPECT_EQ(e["feitos"], 2);
  // Each of the two copies includes the 1500 files of "Muitos", so the count is at least 3000; the
  // other files come on top.
  EXPECT_GE(e["arquivos"].get<int>(), 3000);
  const Json novos = Json::array({(raiz / "terminais" / "T1").string(), (raiz / "terminais" / "T2").string()});
  EXPECT_EQ(e["terminais"], novos);
  EXPECT_EQ(e["n_erros"], 0);

  // Every key kept, in its order; only "terminais" changed. T3 and T4 stay on
  // disk but leave the settings; the record in use follows at once.
  Json depois = ler_json_arquivo(arq);
  Json esperado = antes;
  esperado["terminais"] = novos;
  // Compared as text and not as values, so that a change in the order of the keys would show.
  EXPECT_EQ(escrever_json(depois), escrever_json(esperado));
  EXPECT_EQ(apoio::ler(arq).back(), '\n');
  EXPECT_EQ(app->cfg()->terminais, novos.get<std::vector<std::string>>());
  EXPECT_EQ(get_json("/api/preparar")["atuais"], novos);
  EXPECT_EQ(get_json("/api/conta")["terminais"].size(), 2u);
}

TEST_F(Preparo, PrepararSemAgenteJsonOuComEleEstragado) {
  aceitar_termos();
  Instalacoes inst;
  const std::string corpo = R"({"instalacao": )" + escrever_json(json_texto(inst.mt5.string())) + R"(, "quantos": 1})";
  const fs::path arq = raiz / "agente.json";

  // No settings file: created with the new terminals alone.
  post_json("/api/preparar/comecar", corpo);
  EXPECT_EQ(preparo_no_fim(*this)["feitos"], 1);
  // The new file has this one key; the defaults of the other settings are not written into it.
  EXPECT_EQ(ler_json_arquivo(arq), Json({{"terminais", Json::array({(raiz / "terminais" / "T1").string()})}}));

  // Edited by hand into something that is not JSON: the job still ends, says
  // what to fix, and leaves the file and the settings in use as they were.
  iniciar(Config{});
  apoio::escrever(arq, "{\"terminais\": [");
  post_json("/api/preparar/comecar", corpo);
  Json e = preparo_no_fim(*this);
  EXPECT_EQ(e["rodando"], false);
  // rfind with position 0 tests for a beginning: the sentence goes on with the parser's own
  // message, which is not fixed here.
  EXPECT_EQ(e["mensagem"].get<std::string>().rfind("parou: os MT5 de teste foram copiados, mas o agente.json nao pode ser lido (", 0), 0u)
      << e;
  EXPECT_EQ(apoio::ler(arq), "{\"terminais\": [");
  EXPECT_TRUE(app->cfg()->terminais.empty());
  // Valid JSON, but a list has no place for the key "terminais". This gets a sentence of its own,
  // distinct from that of a file that does not parse.
  apoio::escrever(arq, "[1, 2]");
  post_json("/api/preparar/comecar", corpo);
  EXPECT_EQ(preparo_no_fim(*this)["mensagem"],
            "parou: os MT5 de teste foram copiados, mas o agente.json nao guarda um objeto JSON; corrija o arquivo e "
            "prepare de novo");
}

TEST_F(Preparo, PrepararAoLadoDoMt5ComNomeParecido) {
  aceitar_termos();
  Instalacoes inst;
  apoio::escrever(inst.pf / "MT5" / "terminal64.exe", "");
  // The program folder beside the installation, its name beginning with the
  // installation's: the copies go to ...\MT5_copias\terminais.
  App vizinho(inst.pf / "MT5_copias", Config{});
  Json e = vizinho.preparar_comecar(Json({{"instalacao", (inst.pf / "MT5").string()}, {"quantos", 1}}));
  EXPECT_EQ(e["rodando"], true);
  // The job belongs to a static member of App and not to this object, so the test waits for it
  // here, before the object and the folders go away.
  EXPECT_TRUE(esperar([&] { return !App::_PREPARADOR->estado()["rodando"].get<bool>(); }));
  EXPECT_EQ(App::_PREPARADOR->estado()["feitos"], 1) << App::_PREPARADOR->estado();
  EXPECT_TRUE(fs::exists(inst.pf / "MT5_copias" / "terminais" / "T1" / "terminal64.exe"));
}

// ---------------------------------------------------------------------------
// The update through the real program

TEST(TelaPreparoPrograma, InstalarAtualizacaoEncerraOProgramaComACopiaAindaRodando) {
  // No fixture: the services run in a separate process with their real exit, so nothing can be set
  // through App. What the installed-version test assigns directly is passed here by file and
  // environment.
  ServidorDeAtualizacao srv;
  apoio::PastaTemporaria raiz;
  Instalacoes inst;
  // The copy, one terminal after another, must outlast the 2 s before the
  // program ends: files made for 4 s make each of the 16 copies that long.
  inst.muitos_arquivos(20000, 4.0);
  // Done before the program starts, in the folder it will use, so that its POST routes are open
  // from the first request.
  termos::aceitar(raiz.caminho(), termos::VERSAO, true, "pt");
  Json teste = Json::object();
  teste["versao"] = "1.0.0";
  teste["arquivo_ca"] = srv.ca().string();
  teste["url"] = srv.manifesto();
  teste["chave_publica"] = srv.publica();
  apoio::escrever(raiz / "teste_atualizacao.json", escrever_json(teste));
  // This type comes from the test support and lists the values for the started program; it does
  // not change this process as the struct of the same name above does.
  apoio::Ambiente ambiente{{"TARVELON_RAIZ", raiz.caminho().string()},
                           {"TARVELON_TESTE_ATUALIZACAO", (raiz / "teste_atualizacao.json").string()},
                           {"ProgramFiles", inst.pf.string()},
                           {"APPDATA", inst.ad.string()}};
#ifdef _WIN32
  // wine starts a 64-bit program with ProgramFiles taken from ProgramW6432.
  ambiente.emplace_back("ProgramW6432", inst.pf.string());
#endif
  apoio::TelaPrograma programa(ambiente);
  ASSERT_TRUE(programa.pronta());
  apoio::Processo& tela = programa.processo();
  const int porta = programa.porta();

  auto r = post_em(porta, "/api/atualizacao/verificar", "{}");
  ASSERT_EQ(r.status, 200) << r.corpo;
  EXPECT_EQ(ler_json(r.corpo)["pronta"]["versao"], "1.2.0");
  r = post_em(porta, "/api/preparar/comecar",
              R"({"instalacao": )" + escrever_json(Json(inst.mt5.string())) + R"(, "quantos": 16})");
  ASSERT_EQ(r.status, 200) << r.corpo << "\n" << get_em(porta, "/api/preparar").corpo;
  // The copy has to be under way when the installation is asked for, otherwise the test would
  // prove nothing about ending in the middle of it.
  EXPECT_EQ(ler_json(get_em(porta, "/api/preparar").corpo)["estado"]["rodando"], true);

  r = post_em(porta, "/api/atualizacao/instalar", "{}");
  // Taken right after the reply, since the program's delay before ending begins at about that
  // moment.
  const auto instalou = std::chrono::steady_clock::now();
  ASSERT_EQ(r.status, 200) << r.corpo;
  EXPECT_EQ(ler_json(r.corpo)["mensagem"], "Instalando a versão 1.2.0. A plataforma vai fechar e abrir de novo.");
  // About 2 s later the process is gone, status 0, with the copy cut short.
  EXPECT_EQ(tela.esperar(60), 0) << tela.erro();
  const double passados = std::chrono::duration<double>(std::chrono::steady_clock::now() - instalou).count();
  // Leaves half a second of margin under the 2 s. An exit sooner than this could cut off the reply
  // before the screen has shown it.
  EXPECT_GE(passados, 1.5);
  // The last terminal was not finished, which confirms that the copy was cut short and had not
  // simply been quick.
  EXPECT_FALSE(fs::exists(raiz / "terminais" / "T16" / "config_testes"));
  const fs::path pasta = raiz / "dados" / "atualizacao";
  ASSERT_TRUE(esperar([&] { return fs::exists(pasta / "argumentos.txt"); }));
  EXPECT_EQ(apoio::ler(pasta / "argumentos.txt"), "/S");
}

// ---------------------------------------------------------------------------
// PC and settings

namespace {

/// An address where nothing listens: a port reserved for this test, which
/// no other test and no outgoing connection takes.
std::string endereco_fechado() { return "http://127.0.0.1:" + std::to_string(apoio::porta_livre()); }

}  // namespace

TEST_F(Preparo, MeuPcSemNadaConfigurado) {
  apoio::IaEm ia(endereco_fechado());
  Json pc = get_json("/api/pc");
  std::vector<std::string> chaves;
  // The order in which the keys come is checked as well, through the iteration order of the JSON
  // object.
  for (auto it = pc.begin(); it != pc.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"pc", "diagnostico", "versao_mt5", "consumo", "config", "recusa_config",
                                               "terminais", "agente", "ia_modelos"}));
  EXPECT_EQ(pc["recusa_config"], nullptr);
  const InfoPC info = quorvex::info();
  EXPECT_EQ(pc["pc"]["nucleos_logicos"], info.nucleos_logicos);
  EXPECT_EQ(pc["pc"]["sugerido_pelo_pc"], info.terminais_sugeridos());
  // The free space is that of the terminals' disk, so with no terminals there is none to report.
  // The next test, with terminals, gets a number.
  EXPECT_EQ(pc["pc"]["disco_livre_gb"], nullptr);
  // The reserve is the larger of the floor and a share of the memory, to one decimal. With 32 GB,
  // 10% is 3.2 and the floor of 6.0 holds; with 128 GB it is 12.8.
  EXPECT_EQ(pc["pc"]["reserva_gb"], arredondar(std::max(6.0, info.memoria_total_gb * 0.1), 1));
  EXPECT_EQ(pc["diagnostico"], nullptr);
  EXPECT_EQ(pc["versao_mt5"], nullptr);
  EXPECT_EQ(pc["consumo"], Json::object());
  // Compared as text, which also fixes the order and the number forms: 50.0 stays a decimal for a
  // setting that has not been written to a file.
  EXPECT_EQ(escrever_json(pc["config"]),
            R"({"modo": "classico", "quantos": "auto", "cpu_max_pct": 50.0, "timeout_min": 60.0, "espaco_minimo_gb": 10.0, )"
            R"("reserva_piso_gb": 6.0, "reserva_pct": 10.0, "limpeza_automatica": false, "avisos_na_tela": true, )"
            R"("ticks_automatico": true, "ia_modelo": "qwen3:32b"})");
  EXPECT_EQ(pc["terminais"], Json::array());
  EXPECT_EQ(pc["agente"], Json::parse(R"({"rodando": false, "parando": false, "stop_min": null})"));
  EXPECT_EQ(pc["ia_modelos"], Json::array());  // the model server is closed
}

TEST_F(Preparo, MeuPcComArquivosTerminaisEModelos) {
  apoio::Ollama ollama(Json::parse(R"({"tags": {"modelos": ["qwen3:8b", "llama3:70b"]}})"));
  apoio::IaEm ia(ollama.endereco());
  const fs::path t1 = raiz / "terminais" / "T1";
  apoio::escrever(t1 / "terminal64.exe", "");
  fs::create_directories(raiz / "terminais" / "T2");
  // Begins with a byte-order mark, as some editors write, which must not spoil the reading. Its
  // values are a number beyond its limit, a number as text, and a share of 0.
  apoio::escrever(raiz / "agente.json", "\xEF\xBB\xBF" R"({"_x": 1, "cpu_max_pct": 500, "reserva_piso_gb": "60", "reserva_pct": 0})");
  apoio::escrever(raiz / "dados" / "diagnostico.json", R"({"recomendado": 3})");
  apoio::escrever(raiz / "dados" / "versao_mt5.json", R"({"build": 4755, "quando": "2026-01-02 10:00"})");
  apoio::escrever(raiz / "dados" / "consumo_memoria.json", R"({"eurusd|ticks|teste": {"gb": 1.2, "n": 3}})");
  apoio::escrever(raiz / "STOP", "");
  Config cfg;
  cfg.terminais = {t1.string(), (raiz / "terminais" / "T2").string(), (raiz / "terminais" / "T3").string()};
  // The file does not name "modo", so the board has to take this one from the settings in use,
  // while the keys present in the file are shown as the file has them.
  cfg.modo = "mcp";
  iniciar(cfg);

  Json pc = get_json("/api/pc");
  // A value written by hand is shown as written, outside its rule or not.
  EXPECT_EQ(pc["config"]["cpu_max_pct"], 500);
  EXPECT_EQ(pc["config"]["modo"], "mcp");
  // The floor, read from the text "60", with a share of 0%: the larger of 60 and 0.
  EXPECT_EQ(pc["pc"]["reserva_gb"], 60.0);
  EXPECT_TRUE(pc["pc"]["disco_livre_gb"].is_number());
  // "existe" speaks of the folder: T2 is empty and has no program, and still counts as existing;
  // T3 was not created.
  EXPECT_EQ(pc["terminais"], Json::parse(R"([{"pasta": )" + escrever_json(Json(t1.string())) + R"(, "existe": true}, {"pasta": )" +
                                         escrever_json(Json((raiz / "terminais" / "T2").string())) +
                                         R"(, "existe": true}, {"pasta": )" +
                                         escrever_json(Json((raiz / "terminais" / "T3").string())) + R"(, "existe": false}])"));
  EXPECT_EQ(pc["diagnostico"], Json({{"recomendado", 3}}));
  EXPECT_EQ(pc["versao_mt5"]["build"], 4755);
  EXPECT_EQ(pc["consumo"]["eurusd|ticks|teste"]["n"], 3);
  // The STOP file was written a moment ago, so its age is 0 minutes. No agent holds the lock, and
  // still the request to stop is shown.
  EXPECT_EQ(pc["agente"], Json::parse(R"({"rodando": false, "parando": true, "stop_min": 0})"));
  EXPECT_EQ(pc["ia_modelos"], Json::parse(R"(["llama3:70b", "qwen3:8b"])"));

  {
    auto trava = agente_rodando();
    EXPECT_EQ(get_json("/api/pc")["agente"]["rodando"], true);
  }
  // A number written as text reads for the reserve, but the agent refuses it.
  EXPECT_EQ(pc["recusa_config"], "agente.json: reserva_piso_gb deve ser um numero, veio \"60\"");
  // Settings the agent refuses still open the board, which says why: the
  // sentence of the agent's own load, the value shown as written, a reserve
  // that is no number reckoned at the one in use.
  struct Caso {
    const char* arquivo;
    Json recusa;
  };
  const Caso casos[] = {
      {R"({"reserva_pct": "muito"})", "agente.json: reserva_pct deve ser um numero, veio \"muito\""},
      {R"({"reserva_piso_gb": NaN, "timeout_min": 0})", "agente.json: reserva_piso_gb deve ser um numero finito, veio NaN"},
      {R"({"timeout_min": 0})", "agente.json: timeout_min deve ser maior que 0, veio 0"},
      {R"({"quantidade": 2})", "configuracao desconhecida em agente.json: quantidade"},
      {R"({"reserva_pct": 20})", nullptr},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.arquivo);
    apoio::escrever(raiz / "agente.json", c.arquivo);
    auto r = get("/api/pc");
    ASSERT_EQ(r.status, 200) << r.corpo;
    pc = ler_json(r.corpo);
    EXPECT_EQ(pc["recusa_config"], c.recusa);
    EXPECT_TRUE(std::isfinite(pc["pc"]["reserva_gb"].get<double>()));
  }
  // The variable still holds the reply to the last case, the valid one with 20%. With 64 GB that
  // gives 12.8.
  EXPECT_EQ(pc["pc"]["reserva_gb"], arredondar(std::max(6.0, quorvex::info().memoria_total_gb * 0.2), 1));
  apoio::escrever(raiz / "agente.json", R"({"reserva_pct": "muito", "timeout_min": 0})");
  pc = get_json("/api/pc");
  EXPECT_EQ(pc["config"]["reserva_pct"], "muito");
  EXPECT_EQ(pc["config"]["timeout_min"], 0);
  // "muito" cannot be reckoned with, so the share in use, 10%, takes its place, while the board
  // goes on showing the word as it stands in the file.
  EXPECT_EQ(pc["pc"]["reserva_gb"], arredondar(std::max(6.0, quorvex::info().memoria_total_gb * 0.1), 1));
}

TEST_F(Preparo, SalvarConfigValidaGravaEAplica) {
  aceitar_termos();
  const fs::path arq = raiz / "agente.json";
  Config cfg;
  // Two terminals make 2 the highest accepted value for "quantos"; the refusals of 3 and of 0 name
  // this limit.
  cfg.terminais = {(raiz / "terminais" / "T1").string(), (raiz / "terminais" / "T2").string()};
  iniciar(cfg);

  // The first refused key refuses the whole request; nothing is written.
  struct Caso {
    const char* corpo;
    const char* erro;
  } casos[] = {
      {R"({})", "nada para salvar"},
      {R"({"config": {}})", "nada para salvar"},
      {R"({"config": [1]})", "nada para salvar"},
      {R"({"config": {"terminais": []}})", "configuracao que nao pode ser mudada pela tela: terminais"},
      {R"({"config": {"modo": "MCP"}})", "modo: escolha entre auto, mcp, classico"},
      {R"({"config": {"limpeza_automatica": "sim"}})", "limpeza_automatica: sim ou nao"},
      {R"({"config": {"ia_modelo": "qwen 3"}})", "modelo da IA invalido"},
      {R"({"config": {"quantos": "2.0"}})", "quantos MT5: 'auto' ou um numero"},
      {R"({"config": {"quantos": 2.5}})", "quantos MT5: 'auto' ou um numero"},
      {R"({"config": {"quantos": 0}})", "quantos MT5: de 1 a 2 (os MT5 de teste preparados)"},
      {R"({"config": {"quantos": "3"}})", "quantos MT5: de 1 a 2 (os MT5 de teste preparados)"},
      {R"({"config": {"reserva_pct": "nan"}})", "reserva_pct: entre 0 e 50"},
      {R"({"config": {"cpu_max_pct": "muito"}})", "cpu_max_pct: tem que ser numero"},
      {R"({"config": {"cpu_max_pct": 5}})", "cpu_max_pct: entre 10 e 100"},
      {R"({"config": {"cpu_max_pct": 20, "modo": "x"}})", "modo: escolha entre auto, mcp, classico"},
  };
  for (const auto& c : casos) EXPECT_EQ(recusa("/api/pc/config", c.corpo), c.erro) << c.corpo;
  EXPECT_FALSE(fs::exists(arq));
  EXPECT_EQ(app->cfg()->cpu_max_pct, 50.0);

  // No settings file: created with the saved keys alone, in their stored
  // forms; the settings in use follow at once.
  Json r = post_json("/api/pc/config",
                     R"({"config": {"cpu_max_pct": "55,5", "timeout_min": 60.0, "quantos": "2", "limpeza_automatica": true,)"
                     R"( "modo": "mcp"}})");
  EXPECT_EQ(escrever_json(r), R"({"salvo": {"cpu_max_pct": 55.5, "timeout_min": 60, "quantos": 2, )"
                              R"("limpeza_automatica": true, "modo": "mcp"}, "agente_rodando": false})");
  EXPECT_EQ(escrever_json(ler_json_arquivo(arq)), escrever_json(r["salvo"]));
  EXPECT_EQ(apoio::ler(arq).back(), '\n');
  const auto c = app->cfg();
  EXPECT_EQ(c->cpu_max_pct, 55.5);
  EXPECT_EQ(c->quantos, 2);
  EXPECT_EQ(c->modo, "mcp");
  EXPECT_TRUE(c->limpeza_automatica);
  // The file has no terminals, yet those in use stay: a save applies its own keys to the settings
  // in use and does not load the file over them.
  EXPECT_EQ(c->terminais, cfg.terminais);
  EXPECT_EQ(get_json("/api/pc")["config"]["cpu_max_pct"], 55.5);

  // A file with comments and other settings keeps them in their places; the
  // reply tells whether an agent runs (it picks the file up at its next start).
  apoio::escrever(arq, R"({"_nota": "à mão", "modo": "auto", "terminais": [], "_fim": 1})");
  {
    auto trava = agente_rodando();
    r = post_json("/api/pc/config", R"({"config": {"modo": "classico", "ia_modelo": "llama3:8b"}})");
  }
  EXPECT_EQ(r["agente_rodando"], true);
  // "modo" changes where it stands, and the new key "ia_modelo" goes to the end. The text is
  // compared whole, so indentation and the final line end are fixed too.
  EXPECT_EQ(apoio::ler(arq), apoio::texto_do_sistema(
                                escrever_json(Json::parse(R"({"_nota": "à mão", "modo": "classico", "terminais": [],)"
                                                          R"( "_fim": 1, "ia_modelo": "llama3:8b"})"),
                                              {.recuo = 2, .so_ascii = false}) +
                                "\n"));
  // The accented letter is written as itself and not as an escape, so a note made by hand stays
  // readable.
  EXPECT_NE(apoio::ler(arq).find("\"à mão\""), std::string::npos);
  EXPECT_EQ(app->cfg()->ia_modelo, "llama3:8b");
  // Comes from the earlier save and is not in the file any more, which again shows that the
  // settings in use are not read anew from it.
  EXPECT_EQ(app->cfg()->cpu_max_pct, 55.5);

  // A settings file that is no JSON: the parser's message, nothing changed.
  apoio::escrever(arq, "{\"modo\": ");
  auto rr = post("/api/pc/config", R"({"config": {"modo": "auto"}})");
  EXPECT_EQ(rr.status, 400) << rr.corpo;
  // The unreadable file is left for the user to mend; writing over it would lose the settings it
  // holds.
  EXPECT_EQ(apoio::ler(arq), "{\"modo\": ");
  EXPECT_EQ(app->cfg()->modo, "classico");
}

TEST_F(Preparo, SalvarConfigEOFimDoPreparoNaoPerdemUmAoOutro) {
  aceitar_termos();
  Instalacoes inst;
  // Enough files that the first save below can arrive while the copy runs. The final result has to
  // be the same if it does not.
  inst.muitos_arquivos(300);
  const fs::path arq = raiz / "agente.json";
  apoio::escrever(arq, R"({"_nota": 1})");
  post_json("/api/preparar/comecar", R"({"instalacao": )" + escrever_json(json_texto(inst.mt5.string())) +
                                         R"(, "quantos": 2})");
  // Saves while the copy runs and after its end: whichever comes first, both
  // the file and the settings in use end with the terminals and the saves.
  post_json("/api/pc/config", R"({"config": {"cpu_max_pct": 70}})");
  EXPECT_EQ(preparo_no_fim(*this)["feitos"], 2);
  post_json("/api/pc/config", R"({"config": {"reserva_pct": 20}})");
  const Json novos = Json::array({(raiz / "terminais" / "T1").string(), (raiz / "terminais" / "T2").string()});
  const Json f = ler_json_arquivo(arq);
  EXPECT_EQ(f["_nota"], 1);
  EXPECT_EQ(f["terminais"], novos);
  EXPECT_EQ(f["cpu_max_pct"], 70);
  EXPECT_EQ(f["reserva_pct"], 20);
  // The file and the settings in use are changed separately, so each is checked for both saves and
  // for the terminals.
  const auto c = app->cfg();
  EXPECT_EQ(c->terminais, novos.get<std::vector<std::string>>());
  EXPECT_EQ(c->cpu_max_pct, 70.0);
  EXPECT_EQ(c->reserva_pct, 20.0);
}

TEST_F(Preparo, DiagnosticoPeloAbridorDoAgenteQuandoHaUm) {
  aceitar_termos();
  std::vector<std::vector<std::string>> abertos;
  // Takes the place of starting the agent's program: it notes the command and opens nothing. It
  // refers to local variables of this test, so it is taken out again at the end, before they go.
  App::abrir_agente = [&](const std::vector<std::string>& c, const fs::path& pasta) {
    abertos.push_back(c);
    EXPECT_EQ(pasta, raiz.caminho());
  };
  EXPECT_EQ(post("/api/pc/diagnostico", "{}").status, 200);
  ASSERT_EQ(abertos.size(), 1u);
  // The command ends with the word that asks for a diagnosis; what comes before it is left open
  // here.
  EXPECT_EQ(abertos[0].back(), "diagnostico");
  App::abrir_agente = nullptr;
}

TEST_F(Preparo, DiagnosticoPeloProgramaERecusadoComATrava) {
  aceitar_termos();
  // The real program, started in this program folder: with one test terminal
  // and no finished test it opens the queue, finds nothing to measure and ends.
  Json cfg = Json::object();
  cfg["terminais"] = Json::array({(raiz / "terminais" / "T1").string()});
  apoio::escrever(raiz / "agente.json", escrever_json(cfg));
  // Set in this process so that the started program inherits it and works in the test's folder,
  // not in a real one.
  Ambiente amb("TARVELON_RAIZ", raiz.caminho().string());
  plataforma::definir_arquivo_programa(apoio::programa());
  const fs::path fila = raiz / "dados" / "fila.db";
  const fs::path trava = raiz / "dados" / "agente.lock";

  {
    auto agente = agente_rodando();  // an agent, or a diagnosis started earlier
    EXPECT_EQ(recusa("/api/pc/diagnostico"),
              "o agente esta rodando: o diagnostico precisa dos MT5 de teste livres. Pare o agente antes.");
  }
  // The queue file is what the program creates when it runs, so its absence shows that the refused
  // request started nothing.
  EXPECT_FALSE(fs::exists(fila));

  EXPECT_EQ(post_json("/api/pc/diagnostico"),
            Json({{"mensagem", "Diagnostico iniciado numa janela propria (alguns minutos). Ele abre 1, 2, 4... MT5 de "
                               "teste, mede e grava o numero recomendado. Atualize esta tela no fim."}}));
  // First the sign that the program has started. The lock is also free before the program takes
  // it, so waiting for the lock alone could end too early.
  EXPECT_TRUE(esperar([&] { return fs::exists(fila); }, 120));
  // The lock is let go when the program ends. Waiting for this keeps the program from using the
  // folder while it is being deleted.
  EXPECT_TRUE(esperar([&] { return !acoes::agente_rodando(trava); }, 120));
  plataforma::definir_arquivo_programa({});
}
