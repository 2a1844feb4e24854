// The web interface's side of the companion file protocol.
#include "quorvex/servicos/corvath.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/captura_log.hpp"
#include "apoio/sistema_falso.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/texto.hpp"

using namespace quorvex;
namespace fs = std::filesystem;

namespace {

// The real system with a wall clock the test sets.
struct Relogio : plataforma::SistemaNativo {
  // Atomic so a test can move the time while another thread reads it through agora(). The starting
  // value is the same instant that EstadosDasInstancias uses as its "now".
  std::atomic<double> t{1.7e9};
  double agora() override { return t.load(); }
};

// Sets an environment value for the test's lifetime (none: unset).
struct Ambiente {
  std::string nome;
  // Empty when the variable did not exist beforehand. The destructor then unsets it again instead
  // of leaving it set to an empty text, a difference that the folder lookup tests rely on being
  // able to control.
  std::optional<std::string> antes;
  // The initialisers run before the body touches the environment, so antes holds the previous
  // value. A valor of nullopt removes the variable; an empty string sets it to nothing.
  Ambiente(const char* n, std::optional<std::string> valor) : nome(n), antes(plataforma::ambiente(n)) {
    if (valor) ::setenv(n, valor->c_str(), 1);
    else ::unsetenv(n);
  }
  // Objects in one scope are destroyed in reverse order, so if two of them set the same variable
  // the outermost previous value is the one that remains.
  ~Ambiente() {
    if (antes) ::setenv(nome.c_str(), antes->c_str(), 1);
    else ::unsetenv(nome.c_str());
  }
};

// Gives the message of the ErroCorvath that f throws, or "" when it throws nothing, so tables can
// use an empty expected error for success. Other exception types, such as ErroDecodificacao, pass
// through and fail the calling test.
std::string erro_corvath(const std::function<void()>& f) {
  try {
    f();
  } catch (const corvath::ErroCorvath& e) {
    return e.what();
  }
  return "";
}

// Waits (real time) until `cond` holds or `segundos` pass.
bool esperar(const std::function<bool()>& cond, double segundos) {
  // The steady clock keeps this deadline independent of the clock a test installs through
  // Instalado. With Relogio's frozen time the wait would not end.
  auto fim = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  while (std::chrono::steady_clock::now() < fim) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, for a condition that became true during the final 20 ms
  // sleep. It also means that a wait of zero seconds still looks once.
  return cond();
}

// File names in pasta, sorted. A folder that does not exist yet gives an empty list, which lets
// Respondedor poll "comandos" before the first command creates it.
std::vector<std::string> nomes_em(const fs::path& pasta) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads end the loop on a failure instead of throwing. This matters on
  // Respondedor's thread, where an exception that escaped would terminate the process.
  for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec))
    out.push_back(it->path().filename().string());
  // Directory order is unspecified, so the names are sorted to allow comparison with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// Answers the first command that appears in <pasta>/comandos with `texto`,
// as the companion would, from a thread of its own.
struct Respondedor {
  std::thread fio;
  // The thread's lambda takes pasta and texto by value, because the constructor's parameters are
  // gone long before the thread finishes.
  Respondedor(fs::path pasta, std::string texto) {
    fio = std::thread([pasta, texto] {
      // The 30 s limit lets the thread end even if no command is ever written, so the join in the
      // destructor cannot block for good.
      esperar(
          [&] {
            for (const auto& n : nomes_em(pasta / "comandos"))
              if (n.size() > 4 && n.substr(n.size() - 4) == ".cmd") {
                // The reply keeps the command's stem, so 222_<id>.cmd is answered by 222_<id>.txt.
                // Writing it atomically keeps the waiting side from reading half a reply.
                plataforma::gravar_atomico(pasta / "respostas" / (n.substr(0, n.size() - 4) + ".txt"), texto);
                return true;
              }
            return false;
          },
          30);
    });
  }
  // Destroying a std::thread that is still joinable calls std::terminate. The join also means this
  // object must be declared after the temporary folder, so that the thread ends before the folder
  // goes.
  ~Respondedor() { fio.join(); }
};

}  // namespace

// ---------------------------------------------------------------- the folder

TEST(Corvath, PastaDoCompanheiro) {
  {
    // With both variables set, CORVATH_PASTA wins and is used as it stands, with no subfolder
    // added.
    Ambiente a("CORVATH_PASTA", "/algum/lugar");
    Ambiente b("APPDATA", "/ap");
    EXPECT_EQ(corvath::pasta(), fs::path("/algum/lugar"));
  }
  {
    // An empty CORVATH_PASTA counts as unset, so the path is built under APPDATA.
    Ambiente a("CORVATH_PASTA", "");
    Ambiente b("APPDATA", "/ap");
    EXPECT_EQ(corvath::pasta(), fs::path("/ap/MetaQuotes/Terminal/Common/Files/CorvathPro"));
  }
  {
    // With neither variable set the APPDATA part is simply missing, and the result is a relative
    // path.
    Ambiente a("CORVATH_PASTA", std::nullopt);
    Ambiente b("APPDATA", std::nullopt);
    EXPECT_EQ(corvath::pasta(), fs::path("MetaQuotes/Terminal/Common/Files/CorvathPro"));
  }
  // A folder that does not exist is used as it is: the readers find nothing.
  apoio::PastaTemporaria tmp;
  // The calls below pass no folder, so they reach this one through the environment. This covers
  // the default argument as well as the missing folder.
  Ambiente a("CORVATH_PASTA", (tmp / "nao_existe").string());
  EXPECT_EQ(corvath::contas(), Json::array());
  EXPECT_EQ(corvath::instancias(), Json::array());
  EXPECT_EQ(corvath::diario("1"), Json::array());
  EXPECT_EQ(corvath::abrir_relatorios(), std::vector<std::string>{});
}

TEST(Corvath, LoginsEMagicsValidos) {
  // A login is 1 to 20 digits; these are the shortest and the longest.
  for (std::string l : {"1", "12345678901234567890"}) EXPECT_TRUE(corvath::login_valido(l)) << l;
  // The 21-digit text is one too long. "\xD9\xA1" is a Unicode digit outside ASCII, and "1\n"
  // catches a pattern whose end anchor would accept a trailing line break.
  for (std::string l : {"", "123456789012345678901", "12a", " 1", "1\n", "1/2", "\xD9\xA1", "-1"})
    EXPECT_FALSE(corvath::login_valido(l)) << l;
  // A magic number stops at 19 digits, one fewer than a login, so the 20-digit text below fails.
  // The ";" case matters because the number is placed in a command line whose fields are separated
  // by ";".
  EXPECT_TRUE(corvath::magic_valido("1234567890123456789"));
  EXPECT_FALSE(corvath::magic_valido("12345678901234567890"));
  EXPECT_FALSE(corvath::magic_valido("1;LIBERAR"));
  // The command id: local time, "_", six hexadecimal digits.
  EXPECT_TRUE(Regex("\\d{14}_[0-9a-f]{6}").casa_inteiro(corvath::novo_id()));
  // Two ids made within the same second share their first 14 digits, so the six hexadecimal digits
  // have to tell them apart.
  EXPECT_NE(corvath::novo_id(), corvath::novo_id());
}

TEST(Corvath, IdadeDoStatusArredondadaAoPar) {
  apoio::PastaTemporaria tmp;
  apoio::escrever(tmp / "status_1.json", "{\"conta\": {\"login\": 1}}");
  // The file's own modification time is the base for every case, so the ages do not depend on how
  // long the test takes.
  const double mtime = *plataforma::modificado_em(tmp / "status_1.json");
  Relogio relogio;
  // Relogio is declared first and so outlives inst, which holds a pointer to it.
  apoio::Instalado inst(&relogio);
  // Halves go to the even neighbour: 0.5 gives 0, 1.5 gives 2 and -2.5 gives -2. The stopped flag
  // looks at the rounded age and needs more than 120: 120.4 becomes 120 and still runs, while
  // 120.6 becomes 121 and is stopped. A file newer than the clock has a negative age and counts as
  // running.
  struct Caso {
    double idade;
    std::int64_t esperado;
    bool parado;
  } casos[] = {{120.4, 120, false}, {120.6, 121, true}, {120.0, 120, false}, {-2.5, -2, false},
               {0.5, 0, false},     {1.5, 2, false},    {121.0, 121, true},  {3600, 3600, true}};
  for (const auto& c : casos) {
    // Near 1.7e9 a double moves in steps of about 2.4e-7, and 0.5 is a whole number of those
    // steps. The halves therefore survive the addition and the later subtraction exactly, and the
    // ties are real ties.
    relogio.t = mtime + c.idade;
    Json cs = corvath::contas(tmp.caminho());
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0]["_idade_s"], c.esperado) << c.idade;
    EXPECT_EQ(cs[0]["_parado"], c.parado) << c.idade;
    EXPECT_EQ(cs[0]["conta"]["login"], 1);
  }
}

TEST(Corvath, ContasEmOrdemDeNomeSemOsArquivosRuins) {
  apoio::PastaTemporaria tmp;
  apoio::escrever(tmp / "status_9.json", "{\"conta\": {\"login\": \"9\"}}");
  apoio::escrever(tmp / "status_10.json", "{\"conta\": {\"login\": 10}, \"x\": [1, 2]}");
  // A byte-order mark before the JSON is skipped, so this file counts like the others.
  apoio::escrever(tmp / "status_123.json", "\xEF\xBB\xBF{\"conta\": {\"login\": 123}}");
  // The login repeats that of status_123.json, as text instead of a number; the lookups below use
  // the pair to show which file wins.
  apoio::escrever(tmp / "status_124.json", "{\"conta\": {\"login\": \"123\"}}");
  apoio::escrever(tmp / "status_3.json", "{");                 // caught half-written
  apoio::escrever(tmp / "status_4.json", "[1, 2]");            // not an object
  apoio::escrever(tmp / "status_5.json", "{\"a\": \"\xFF\"}");  // not UTF-8
  // Valid JSON without "conta" stays in the list and appears as "-" below. Only files that cannot
  // be read as an object are dropped.
  apoio::escrever(tmp / "status_6.json", "{\"sem\": \"conta\"}");
  apoio::escrever(tmp / "Status_7.json", "{\"conta\": {\"login\": 7}}");
  apoio::escrever(tmp / "status_8.txt", "{\"conta\": {\"login\": 8}}");
  Json cs = corvath::contas(tmp.caminho());
  std::vector<std::string> logins;
  for (const Json& c : cs) logins.push_back(c.contains("conta") ? texto_de_valor(c["conta"]["login"]) : "-");
  // Logins sort as text: 10 before 9. Windows matches "Status_7.json" too
  // (its file names ignore case).
#ifdef _WIN32
  EXPECT_EQ(logins, (std::vector<std::string>{"10", "123", "123", "-", "7", "9"}));
#else
  EXPECT_EQ(logins, (std::vector<std::string>{"10", "123", "123", "-", "9"}));
#endif
  EXPECT_EQ(cs[0]["x"], Json::array({1, 2}));  // the record as written, plus the two fields
  EXPECT_TRUE(cs[0].contains("_idade_s") && cs[0].contains("_parado"));

  // A login matches as text, number or not; the first file of equal logins wins.
  EXPECT_EQ(corvath::conta("123", tmp.caminho())["conta"]["login"], 123);
  // The other direction: a numeric argument finds a login that is stored as text.
  EXPECT_EQ(corvath::conta(Json(9), tmp.caminho())["conta"]["login"], "9");
  // The comparison is on text, not on value, so a leading zero makes a different login.
  EXPECT_EQ(erro_corvath([&] { corvath::conta("0123", tmp.caminho()); }), "a conta 0123 não tem Ostrivel rodando");
  // The broken file's account simply is not running.
  EXPECT_EQ(erro_corvath([&] { corvath::conta(3, tmp.caminho()); }), "a conta 3 não tem Ostrivel rodando");
}

TEST(Corvath, EstadosDasInstancias) {
  Relogio relogio;
  apoio::Instalado inst(&relogio);
  const double agora = 1.7e9;
  relogio.t = agora;
  // Gives the last-seen time, ha seconds before now, as whole epoch seconds in text, the way the
  // instance files carry it.
  auto visto = [&](double ha) { return std::to_string(static_cast<long long>(agora - ha)); };
  // Each line holds account, broker, terminal, chart, start and last-seen time. Among the live
  // instances of one account the earliest start leads: 90 beats 100, but not once its last-seen
  // time is 61 s old, since 60 s is the oldest age that still counts as live. Equal starts are
  // settled by file name. An unreadable last-seen time makes an instance stopped, and a seventh
  // field is ignored.
  struct Caso {
    std::string nome;
    std::vector<std::pair<std::string, std::string>> arquivos;  // name, content
    std::vector<std::string> estados;                            // in file-name order
  } casos[] = {
      {"quem comecou antes lidera",
       {{"a.txt", "1;Corr;MT5 A;EURUSD,H1;100;" + visto(10)}, {"b.txt", "1;Corr;MT5 B;EURUSD,H1;90;" + visto(30)}},
       {"observando", "principal"}},
      {"o parado nao entra na escolha",
       {{"a.txt", "1;Corr;MT5 A;EURUSD,H1;100;" + visto(10)}, {"b.txt", "1;Corr;MT5 B;EURUSD,H1;90;" + visto(61)}},
       {"principal", "parado"}},
      {"mesmo inicio: o nome decide",
       {{"b.txt", "1;C;M;G;100;" + visto(0)}, {"a.txt", "1;C;M;G;100;" + visto(0)}},
       {"principal", "observando"}},
      {"60 s ainda vive, outras contas nao contam",
       {{"a.txt", "1;C;M;G;100;" + visto(60)}, {"b.txt", "2;C;M;G;50;" + visto(0)}},
       {"principal", "principal"}},
      {"cinco campos ficam de fora, visto ilegivel para",
       {{"a.txt", "1;C;M;G;100"}, {"b.txt", "1;C;M;G;100;abc"}, {"c.txt", "\xEF\xBB\xBF 1;C;M;G;7;" + visto(1) + ";extra\r\n"}},
       {"parado", "principal"}},
  };
  for (const auto& c : casos) {
    apoio::PastaTemporaria tmp;
    // Files are written in the order of the table. The equal-start case lists b.txt before a.txt,
    // so its result comes from the name and not from the order of creation.
    for (const auto& [n, t] : c.arquivos) apoio::escrever(tmp / "instancias" / n, t);
    // Its start of 1 would win the lead of account 1 in each case if files other than .txt were
    // read.
    apoio::escrever(tmp / "instancias" / "outro.log", "1;C;M;G;1;" + visto(0));
    Json is = corvath::instancias(tmp.caminho());
    std::vector<std::string> estados;
    for (const Json& i : is) estados.push_back(i["estado"]);
    EXPECT_EQ(estados, c.estados) << c.nome;
  }
  // The record's fields, in order, fields kept as they stand.
  apoio::PastaTemporaria tmp;
  // The line is trimmed as a whole, but the fields are not: "  1 ; Corr" gives "1 " and " Corr".
  // The start and last-seen times come out as numbers.
  apoio::escrever(tmp / "instancias" / "x.txt", "  1 ; Corr;MT5;GBPUSD,M5;12;" + visto(5) + "\n");
  Json i = corvath::instancias(tmp.caminho()).at(0);
  EXPECT_EQ(escrever_json(i, {.so_ascii = false}),
            "{\"conta\": \"1 \", \"corretora\": \" Corr\", \"mt5\": \"MT5\", \"grafico\": \"GBPUSD,M5\", \"inicio\": 12, "
            "\"visto\": " + visto(5) + ", \"arquivo\": \"x.txt\", \"vivo\": true, \"estado\": \"principal\"}");
  // Bytes that are not UTF-8 fail the whole listing.
  apoio::escrever(tmp / "instancias" / "y.txt", "1;C;\xFF;G;1;2");
  // This differs from contas(), which leaves out a status file that is not UTF-8 and still returns
  // the rest.
  EXPECT_THROW(corvath::instancias(tmp.caminho()), ErroDecodificacao);
}

TEST(Corvath, DiarioGuardaAsUltimasLinhas) {
  apoio::PastaTemporaria tmp;
  // The header is the first record that is not blank, here after a byte-order mark and an empty
  // line. The quoted message keeps both its ";" and its line break, so one record spans two lines
  // of the file.
  apoio::escrever(tmp / "diario_111.csv",
                  "\xEF\xBB\xBF\r\ndata;nivel;magic;mensagem\r\n\r\n2025.01.01 10:00;INFO;1;um\r\n\r\n"
                  "2025.01.01 11:00;AVISO;2;\"dois;\r\nlinhas\";e;mais\r\n2025.01.01 12:00;INFO\r\n");
  Json d = corvath::diario("111", 100, tmp.caminho());
  ASSERT_EQ(d.size(), 3u) << d.dump();
  EXPECT_EQ(d[0], Json::array({"2025.01.01 10:00", "INFO", "1", "um"}));
  EXPECT_EQ(d[1], Json::array({"2025.01.01 11:00", "AVISO", "2", "dois;\r\nlinhas"}));  // six fields: the first four
  // A short record keeps the fields it has and is not padded to four.
  EXPECT_EQ(d[2], Json::array({"2025.01.01 12:00", "INFO"}));
  EXPECT_EQ(corvath::diario(Json(111), 0, tmp.caminho()), Json::array({d[2]}));  // 0 holds to 1
  // The limit counts from the end of the file, and the rows kept stay in file order.
  EXPECT_EQ(corvath::diario("111", 2, tmp.caminho()), Json::array({d[1], d[2]}));

  // A request for 5000 rows is held to 1000. Of 1200 records the last 1000 remain, so the first
  // one returned is number 1200 - 1000 + 1 = 201.
  std::string grande = "data;nivel;magic;mensagem\n";
  for (int i = 1; i <= 1200; ++i) grande += "d;INFO;" + std::to_string(i) + ";m\n";
  apoio::escrever(tmp / "diario_5.csv", grande);
  Json g = corvath::diario("5", 5000, tmp.caminho());
  ASSERT_EQ(g.size(), 1000u);
  EXPECT_EQ(g[0][2], "201");
  EXPECT_EQ(g[999][2], "1200");

  // The first record is taken as the header whatever it says, so a file with that line alone has
  // no entries.
  apoio::escrever(tmp / "diario_6.csv", "so;o;cabecalho\n");
  EXPECT_EQ(corvath::diario("6", 100, tmp.caminho()), Json::array());
  EXPECT_EQ(corvath::diario("7", 100, tmp.caminho()), Json::array());  // no journal
  apoio::escrever(tmp / "diario_8.csv", "h\nx;\xFF\n");
  EXPECT_THROW(corvath::diario("8", 100, tmp.caminho()), ErroDecodificacao);
  // A login is checked before it becomes part of a file name.
  for (Json l : {Json("11a"), Json("../diario_111"), Json("1 "), Json("111\n"), Json(""), Json(1.5)})
    EXPECT_EQ(erro_corvath([&] { corvath::diario(l, 100, tmp.caminho()); }), "conta inválida") << l.dump();
}

// ---------------------------------------------------------------- commands

TEST(Corvath, LinhaDeCadaAcao) {
  // The robots carry their magic as a number, as text, as text with a second command after the
  // ";", and as 1e3, whose text form is "1000.0". The last two can be found by that text but must
  // not reach a command line.
  Json c = ler_json(R"({"conta": {"login": 111}, "trava": {"travada": true, "motivo": "perda do dia"},
    "robos": [{"magic": 123, "estado": "bloqueado"}, {"magic": "456", "estado": "atencao"},
              {"magic": "7;DESTRAVAR_CONTA", "estado": "bloqueado"}, {"magic": 1e3, "estado": "bloqueado"}]})");
  // There is no "trava" key at all, which counts as an account that is not locked.
  Json livre = ler_json(R"({"conta": {"login": 1}, "robos": []})");
  // INFORME answers a value that is not a number, such as "1,5", null or true. FAIXA answers a
  // number out of range; "nan" and "inf" parse as numbers and so end up there.
  const std::string INFORME = "informe o múltiplo (ex.: 1,5; 0 volta ao padrão)";
  const std::string FAIXA = "o múltiplo precisa ficar entre 1 e 2 (0 volta ao padrão)";
  // In each row either linha or erro is filled, not both. The multiple is written with two
  // decimals: 1.125 is exact in binary, so it is a tie and goes to the even 1.12, and -0.0 loses
  // its sign. Zero passes although it lies below 1, because it restores the default.
  // "destravar_conta" ignores magic and valor, and action names are case-sensitive.
  struct Caso {
    const Json* status;
    std::string acao;
    Json magic, valor;
    std::string linha, erro;
  } casos[] = {
      {&c, "multiplo", 123, 1.5, "MULTIPLO;123;1.50", ""},
      {&c, "multiplo", 123, 0, "MULTIPLO;123;0.00", ""},
      {&c, "multiplo", 123, -0.0, "MULTIPLO;123;0.00", ""},
      {&c, "multiplo", 123, 1, "MULTIPLO;123;1.00", ""},
      {&c, "multiplo", 123, 2, "MULTIPLO;123;2.00", ""},
      {&c, "multiplo", 123, 1.125, "MULTIPLO;123;1.12", ""},
      {&c, "multiplo", "123", "1.5", "MULTIPLO;123;1.50", ""},
      {&c, "multiplo", 123, 0.5, "", FAIXA},
      {&c, "multiplo", 123, 2.01, "", FAIXA},
      {&c, "multiplo", 123, -1, "", FAIXA},
      {&c, "multiplo", 123, "nan", "", FAIXA},
      {&c, "multiplo", 123, "inf", "", FAIXA},
      {&c, "multiplo", 123, "1,5", "", INFORME},
      {&c, "multiplo", 123, nullptr, "", INFORME},
      {&c, "multiplo", 123, true, "", INFORME},
      {&c, "multiplo", 999, 1.5, "", "o robô 999 não aparece no Ostrivel desta conta"},
      {&c, "liberar", "123", nullptr, "LIBERAR;123", ""},
      {&c, "liberar", "0123", nullptr, "", "o robô 0123 não aparece no Ostrivel desta conta"},
      {&c, "liberar", 456, nullptr, "", "o robô 456 não está bloqueado"},
      // The line carries only digits, whatever a status file holds.
      {&c, "liberar", "7;DESTRAVAR_CONTA", nullptr, "", "o Ostrivel mostra um número mágico inválido (7;DESTRAVAR_CONTA)"},
      {&c, "liberar", "1000.0", nullptr, "", "o Ostrivel mostra um número mágico inválido (1000.0)"},
      {&c, "destravar_conta", "lixo", "lixo", "DESTRAVAR_CONTA", ""},
      {&livre, "destravar_conta", nullptr, nullptr, "", "a conta não está travada"},
      {&c, "LIBERAR", 123, nullptr, "", "ação inválida"},
      {&c, "abrir_posicao", 123, 1.5, "", "ação inválida"},
  };
  for (const auto& k : casos) {
    // Stays empty when montar_acao throws, because the assignment inside the lambda is then not
    // reached. That is what the refusal rows compare with.
    std::string linha;
    std::string erro = erro_corvath([&] { linha = corvath::montar_acao(*k.status, k.acao, k.magic, k.valor); });
    EXPECT_EQ(linha, k.linha) << k.acao << " " << k.magic.dump() << " " << k.valor.dump();
    EXPECT_EQ(erro, k.erro) << k.acao << " " << k.magic.dump() << " " << k.valor.dump();
  }
}

TEST(Corvath, EnviarGravaOComandoEEsperaAResposta) {
  apoio::PastaTemporaria tmp;
  const fs::path p = tmp / "CorvathPro";
  // No wait: the command is written and the answer says it was sent.
  Json r = corvath::enviar_acao("111", "LIBERAR;123", 0, p);
  // A null "ok" means that no verdict arrived, which callers must keep apart from false, a refusal
  // by the companion.
  EXPECT_EQ(r["ok"], nullptr);
  EXPECT_EQ(r["mensagem"], corvath::SEM_RESPOSTA);
  auto nomes = nomes_em(p / "comandos");
  // The command file is named after the login and the returned id; the id is also what ties a
  // later reply to this command.
  ASSERT_EQ(nomes, std::vector<std::string>{"111_" + r["id"].get<std::string>() + ".cmd"});  // no temporary left
  EXPECT_EQ(apoio::ler(p / "comandos" / nomes[0]), "LIBERAR;123\r\n");  // no byte-order mark
  EXPECT_EQ(erro_corvath([&] { corvath::enviar_acao("1;2", "DESTRAVAR_CONTA", 0, p); }), "conta inválida");
  // The count is still one, so the invalid login was refused before anything was written.
  EXPECT_EQ(nomes_em(p / "comandos").size(), 1u);

  // The reply is split at the first ";" only, so "ERRO;aguarde; 24 h" keeps "aguarde; 24 h" as its
  // message. Only an exact "OK" is a success, which makes "ok" a false. When nothing follows the
  // status the whole reply becomes the message, so "OK;" is shown as "OK;".
  struct Caso {
    std::string resposta;
    Json ok;
    std::string mensagem;
  } casos[] = {
      {"OK;robô liberado", true, "robô liberado"},
      {"ERRO;aguarde; 24 h", false, "aguarde; 24 h"},
      {"OK;", true, "OK;"},
      {"OK", true, "OK"},
      {"ok;x", false, "x"},
      {"\xEF\xBB\xBFOK;com marca\r\n", true, "com marca"},
      {"  \n", nullptr, corvath::SEM_RESPOSTA},  // blanks are no reply
  };
  for (const auto& c : casos) {
    // A new folder for each case, because Respondedor answers the first .cmd it finds and would
    // otherwise meet an earlier command.
    apoio::PastaTemporaria t;
    // Started before the command is sent, since enviar_acao blocks this thread while it waits for
    // the reply.
    Respondedor resp(t.caminho(), c.resposta);
    // The blank reply has to run into the time limit, so it gets a short one. For the others 30 s
    // is only a generous ceiling.
    Json r2 = corvath::enviar_acao(Json(222), "DESTRAVAR_CONTA", c.ok.is_null() ? 1.5 : 30, t.caminho());
    EXPECT_EQ(r2["ok"], c.ok) << c.resposta;
    EXPECT_EQ(r2["mensagem"], c.mensagem) << c.resposta;
    EXPECT_TRUE(fs::exists(t / "respostas" / ("222_" + r2["id"].get<std::string>() + ".txt")));  // never deleted
  }
  apoio::PastaTemporaria t;
  Respondedor resp(t.caminho(), "OK;\xFF");
  // A reply that is not UTF-8 raises the decoding error and is not reported as a missing answer.
  EXPECT_THROW(corvath::enviar_acao("3", "DESTRAVAR_CONTA", 30, t.caminho()), ErroDecodificacao);
}

TEST(Corvath, EnviarAoSubstitutoDoCompanheiro) {
  apoio::PastaTemporaria tmp;
  const fs::path p = tmp / "CorvathPro";
  apoio::escrever(tmp / "cenario.json", R"({"vida_max_s": 60, "contas": [{"conta": {"login": 111},
      "trava": {"travada": false}, "regras": {"multiplo_dd": 1.0},
      "robos": [{"magic": 123, "estado": "bloqueado"}, {"magic": 124, "estado": "bloqueado", "liberavel": false}]}]})");
  apoio::Processo companheiro({apoio::substituto("corvathpro").string(), p.string(), (tmp / "cenario.json").string()});
  // The process needs time to start. Until its status file appears contas() returns an empty list,
  // so polling it does no harm.
  ASSERT_TRUE(esperar([&] { return corvath::contas(p).size() == 1; }, 30));

  Json c = corvath::conta("111", p);
  Json r = corvath::enviar_acao(c["conta"]["login"], corvath::montar_acao(c, "liberar", "123"), 30, p);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["mensagem"], "robô 123 liberado");
  // The reply and the status file are separate files, so the new state may show up some time after
  // the reply and has to be waited for.
  EXPECT_TRUE(esperar([&] { return corvath::conta("111", p)["robos"][0]["estado"] == "ok"; }, 30));
  // The companion applies its own rules.
  r = corvath::enviar_acao(111, corvath::montar_acao(c, "liberar", 124), 30, p);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["mensagem"], "aguarde 24 h depois do bloqueio");
  EXPECT_EQ(apoio::ler(p / "substituto_recebidos.txt").find("LIBERAR;123\n") != std::string::npos, true);
  // Its journal now shows the release, with a line break inside the message.
  Json d = corvath::diario("111", 10, p);
  // Stops the test here on an empty list, because back() on one is undefined.
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.back()[3], "Robô liberado\npor comando confirmado");
}

// ---------------------------------------------------------------- suggestions

TEST(Corvath, SugestoesDeLimites) {
  // Defaults by robot name. They are merged under the test's own parameters and fill in only what
  // the test did not set.
  Json padroes = ler_json(R"({"robo_a": {"MagicNumber": 111, "Lots": 0.1, "LotSize": 9},
                               "robo_b": {"InpLots": 1, "FixedLot": 2}})");
  // do_robo is true exactly when a magic number was found. The first key that looks like a magic
  // number settles the matter even if it is empty: InpMagic "" hides magic2. Fractions are cut off
  // (777.9 gives 777) and leading zeros dropped. The 19-digit numbers must not pass through a
  // double, which would turn 1234567890123456789 into 1234567890123456768.
  struct Caso {
    std::string nome;
    Json linha;
    Json lote;
    std::string magic;
    bool do_robo;
  } casos[] = {
      {"o teste vence o padrao", R"({"robo": "Robo_A", "parametros": {"MagicNumber": 222}})"_json, 0.1, "222", true},
      {"texto JSON", R"({"robo": "robo_a", "parametros": "{\"Lots\": \"0.01\"}"})"_json, "0.01", "111", true},
      {"JSON ruim: so o padrao", R"({"robo": "robo_a", "parametros": "{ruim"})"_json, 0.1, "111", true},
      {"InpLots nao e lote", R"({"robo": "robo_b"})"_json, nullptr, "", false},
      {"sem nada", R"({"robo": "x", "dd": 5})"_json, nullptr, "", false},
      {"primeiro magic decide", R"({"robo": "x", "parametros": {"InpMagic": "", "magic2": 5}})"_json, nullptr, "", false},
      {"texto com fracao", R"({"robo": "x", "parametros": {"magic": "12345.0", "Lote": 1}})"_json, 1, "12345", true},
      {"fracao cortada", R"({"robo": "x", "parametros": {"magic_number": 777.9}})"_json, nullptr, "777", true},
      {"19 digitos inteiros", R"({"robo": "x", "parametros": {"Magic": 1234567890123456789}})"_json, nullptr,
       "1234567890123456789", true},
      {"19 digitos em texto", R"({"robo": "x", "parametros": {"Magic": " 9876543210987654321 "}})"_json, nullptr,
       "9876543210987654321", true},
      {"zeros a esquerda", R"({"robo": "x", "parametros": {"Magic": "007"}})"_json, nullptr, "7", true},
      {"infinito", R"({"robo": "x", "parametros": {"Magic": "inf"}})"_json, nullptr, "", false},
      {"grande demais", R"({"robo": "x", "parametros": {"Magic": 1e30}})"_json, nullptr, "", false},
      {"MMLots e volume", R"({"robo": "x", "parametros": {"LotsMultiplier": 3, "MMLots": 4}})"_json, 4, "", false},
  };
  for (const auto& c : casos) {
    // A list of one row per case, so the rule of one suggestion per robot has no effect here.
    Json s = corvath::sugestoes(Json::array({c.linha}), padroes);
    ASSERT_EQ(s.size(), 1u) << c.nome;
    EXPECT_EQ(s[0]["lote_ref"], c.lote) << c.nome;
    EXPECT_EQ(s[0]["magic"], c.magic) << c.nome;
    EXPECT_EQ(s[0]["magic_do_robo"], c.do_robo) << c.nome;
  }
  // One row per robot (names without letter case), the first wins, in order;
  // the keys in order, dd and lot passed on as found.
  Json rows = ler_json(R"([{"teste": "t1", "robo": "RoboA", "simbolo": "EURUSD", "dd": "12.5",
                            "parametros": {"Lots": "0.01", "Magic": 5}},
                           {"teste": "t2", "robo": "roboa", "dd": 99},
                           {"robo": "Outro"}])");
  // Null defaults mean that there is nothing to merge. The row of "roboa" disappears behind
  // "RoboA", so its dd of 99 is not used.
  Json s = corvath::sugestoes(rows, nullptr);
  // Compared as text to fix the order of the keys too. Values the row lacks come out as null, but
  // a missing magic is an empty string.
  EXPECT_EQ(escrever_json(s, {.so_ascii = false}),
            "[{\"teste\": \"t1\", \"robo\": \"RoboA\", \"simbolo\": \"EURUSD\", \"dd_ref\": \"12.5\", \"lote_ref\": "
            "\"0.01\", \"magic\": \"5\", \"magic_do_robo\": true}, {\"teste\": null, \"robo\": \"Outro\", \"simbolo\": "
            "null, \"dd_ref\": null, \"lote_ref\": null, \"magic\": \"\", \"magic_do_robo\": false}]");
  EXPECT_EQ(corvath::sugestoes(Json::array()), Json::array());
  // Lots before LotSize in the defaults: the first in the merged order decides.
  EXPECT_EQ(corvath::sugestoes(R"([{"robo": "robo_a", "parametros": {"LotSize": 7}}])"_json, padroes)[0]["lote_ref"], 0.1);

  // The lot pattern, anchored at the start only.
  static const Regex LOTE("^(mm)?lots?\\d*$|^lote|^lot_?size|^volume", Regex::SEM_CAIXA);
  for (std::string n : {"Lots", "lot", "Lots2", "MMLots", "Lote", "LoteInicial", "lot_size", "LotSize", "Volume"})
    EXPECT_FALSE(corvath::_achar(Json{{n, 1}}, LOTE).is_null()) << n;
  for (std::string n : {"InpLots", "FixedLot", "LotsMultiplier"})
    EXPECT_TRUE(corvath::_achar(Json{{n, 1}}, LOTE).is_null()) << n;
  // Blanks around the number and an exponent are accepted. A decimal comma is not, and true is not
  // taken for 1.
  EXPECT_TRUE(corvath::_num(Json(" -1.5e3 ")));
  EXPECT_TRUE(corvath::_num(Json(3)));
  for (Json v : {Json(nullptr), Json(""), Json("1,5"), Json(true), Json::array()}) EXPECT_FALSE(corvath::_num(v)) << v;
}

// ---------------------------------------------------------------- limits

TEST(Corvath, GravarLimitesRecusaALinhaRuim) {
  apoio::PastaTemporaria tmp;
  // lote_max may be left out; null is accepted and does not count as a bad number.
  auto linha = [](Json magic, Json dd, Json lote, Json lote_max = nullptr) {
    return Json{{"magic", magic}, {"dd_ref", dd}, {"lote_ref", lote}, {"lote_max", lote_max}};
  };
  const Json ok = linha("1", 100, 0.1);
  // Rows are numbered from 1 in the messages. Magic numbers are trimmed before they are compared,
  // so " 1 " repeats "1". A value that is not a finite number gets a different message from one
  // that is finite but not positive.
  struct Caso {
    Json linhas;
    std::string erro;
  } casos[] = {
      {Json::array({linha("12a", 1, 1)}), "linha 1: número mágico inválido (12a)"},
      {Json::array({linha("", 1, 1)}), "linha 1: número mágico inválido (vazio)"},
      {Json::array({linha(nullptr, 1, 1)}), "linha 1: número mágico inválido (vazio)"},
      {Json::array({linha("12345678901234567890", 1, 1)}), "linha 1: número mágico inválido (12345678901234567890)"},
      {Json::array({linha("1;2", 1, 1)}), "linha 1: número mágico inválido (1;2)"},
      {Json::array({ok, linha(" 1 ", 1, 1)}), "número mágico repetido: 1"},
      {Json::array({ok, linha("2", 1, 1, "abc")}), "linha 2: DD ou lote inválido"},
      {Json::array({ok, linha("2", nullptr, 1)}), "linha 2: DD ou lote inválido"},
      {Json::array({ok, linha("2", 1, "1,5")}), "linha 2: DD ou lote inválido"},
      // An infinite limit would switch the live guard off.
      {Json::array({ok, linha("2", "inf", 1)}), "linha 2: DD ou lote inválido"},
      {Json::array({ok, linha("2", 1, "nan")}), "linha 2: DD ou lote inválido"},
      {Json::array({ok, linha("2", 1, 1, "-inf")}), "linha 2: DD ou lote inválido"},
      {Json::array({ok, linha("2", 0, 1)}), "linha 2: DD e lote precisam ser maiores que zero"},
      {Json::array({ok, linha("2", 1, -0.1)}), "linha 2: DD e lote precisam ser maiores que zero"},
      {Json::array({ok, linha("2", 1, 1, -1)}), "linha 2: DD e lote precisam ser maiores que zero"},
      {Json::array({ok, linha("2", 1, 1), linha("3", 1, 1, true), linha("4", 1, 1), linha("5", 1, 1)}),
       "linha 3: DD ou lote inválido"},
  };
  // Writes a good file first, so that each refusal below has something it could damage.
  corvath::gravar_limites("111", Json::array({ok}), tmp.caminho());
  const std::string antes = apoio::ler(tmp / "limites_111.csv");
  for (const auto& c : casos) {
    EXPECT_EQ(erro_corvath([&] { corvath::gravar_limites("111", c.linhas, tmp.caminho()); }), c.erro) << c.linhas;
    EXPECT_EQ(apoio::ler(tmp / "limites_111.csv"), antes);  // the old file stays whole
  }
  for (Json l : {Json("1a"), Json("1 2"), Json("1\n"), Json("../1"), Json("1/2"), Json(nullptr)}) {
    EXPECT_EQ(erro_corvath([&] { corvath::gravar_limites(l, Json::array({ok}), tmp.caminho()); }), "conta inválida")
        << l;
    // The reader checks the login just as the writer does, since both build the file name from it.
    EXPECT_EQ(erro_corvath([&] { corvath::ler_limites(l, tmp.caminho()); }), "conta inválida") << l;
  }
  EXPECT_EQ(nomes_em(tmp.caminho()), std::vector<std::string>{"limites_111.csv"});  // no temporary left
}

TEST(Corvath, LimitesIdaEVolta) {
  apoio::PastaTemporaria tmp;
  // Neither level of this folder exists yet; gravar_limites has to create both.
  const fs::path p = tmp / "nova" / "pasta";
  // "007" and "7" are accepted side by side because magic numbers are compared as text. A lote_max
  // that is absent, empty or blank is written as 0, and unknown keys such as "extra" are dropped.
  Json linhas = Json::array({
      Json{{"magic", " 123 "}, {"dd_ref", "1234.5"}, {"lote_ref", 0.1}, {"nome", "A;B\r\nC"}, {"extra", 1}},
      Json{{"magic", "007"}, {"dd_ref", 50}, {"lote_ref", 2}, {"lote_max", ""}, {"nome", std::string(100, 'x')}},
      Json{{"magic", "7"}, {"dd_ref", 0.005}, {"lote_ref", "0.00001"}, {"lote_max", "  "}},
      Json{{"magic", "1234567890123456789"}, {"dd_ref", 1}, {"lote_ref", 1.0}, {"lote_max", 0.5}, {"nome", "Ação"}},
  });
  Json r = corvath::gravar_limites(Json(111), linhas, p);
  EXPECT_EQ(r["robos"], 4);
  EXPECT_EQ(r["arquivo"], (p / "limites_111.csv").string());
  // dd_ref has two decimals; 0.005 as a double lies just above the tie, so it becomes 0.01. Lots
  // use the shortest form, so 0.00001 is 1e-05 and 1.0 is 1. In names ";", CR and LF each become
  // one space, which gives "A B  C", and the text is cut to 80 characters. No byte-order mark is
  // written.
  EXPECT_EQ(apoio::ler(p / "limites_111.csv"),
            "magic;dd_ref;lote_ref;lote_max;nome;fonte\r\n"
            "123;1234.50;0.1;0;A B  C;TV\r\n"
            "007;50.00;2;0;" + std::string(80, 'x') + ";TV\r\n"
            "7;0.01;1e-05;0;;TV\r\n"
            "1234567890123456789;1.00;1;0.5;Ação;TV\r\n");
  Json lidas = corvath::ler_limites("111", p);
  ASSERT_EQ(lidas.size(), 4u);
  // All values come back as text exactly as the file holds them, so the numbers are not parsed
  // again on reading.
  EXPECT_EQ(escrever_json(lidas[0], {.so_ascii = false}),
            "{\"magic\": \"123\", \"dd_ref\": \"1234.50\", \"lote_ref\": \"0.1\", \"lote_max\": \"0\", \"nome\": \"A B  C\", "
            "\"fonte\": \"TV\"}");
  EXPECT_EQ(lidas[3]["nome"], "Ação");
  // An empty list: the header alone. A missing file: no rows.
  EXPECT_EQ(corvath::gravar_limites("5", Json::array(), p)["robos"], 0);
  EXPECT_EQ(apoio::ler(p / "limites_5.csv"), "magic;dd_ref;lote_ref;lote_max;nome;fonte\r\n");
  EXPECT_EQ(corvath::ler_limites("5", p), Json::array());
  EXPECT_EQ(corvath::ler_limites("6", p), Json::array());
  // The reader pairs the fields with the known header, not the file's; short
  // records give fewer keys, blank ones none.
  apoio::escrever(p / "limites_9.csv", "\xEF\xBB\xBFoutra;coisa\n1;2\n\n\"3;x\";4;5;6;7;8;9\r\n");
  EXPECT_EQ(escrever_json(corvath::ler_limites("9", p)),
            "[{\"magic\": \"1\", \"dd_ref\": \"2\"}, {\"magic\": \"3;x\", \"dd_ref\": \"4\", \"lote_ref\": \"5\", "
            "\"lote_max\": \"6\", \"nome\": \"7\", \"fonte\": \"8\"}]");
  apoio::escrever(p / "limites_10.csv", "h\n\xFF\n");
  EXPECT_THROW(corvath::ler_limites("10", p), ErroDecodificacao);
}

// ---------------------------------------------------------------- report-open requests

TEST(Corvath, AbrirSoRelatoriosHtmlDaPasta) {
  // The request through "atalho" below needs a system on which the test may create symbolic links.
  EXIGE_LINKS();
  apoio::PastaTemporaria tmp;
  const fs::path p = tmp / "Corvath Pro";
  // The name holds a space, "#", "?" and "%", which must all be escaped in a file address. A bare
  // "#" or "?" would end the path there.
  apoio::escrever(p / "rel" / "conta 1#a?b%.html", "<html></html>");
  apoio::escrever(p / "rel" / "maiuscula.HTML", "<html></html>");
  apoio::escrever(p / "rel" / "velho.htm", "<html></html>");
  apoio::escrever(tmp / "fora.html", "<html></html>");
  // A link inside the folder that leads out of it. Request 6 looks as if it were inside by its
  // text, and only resolving the link shows that it is not.
  fs::create_directory_symlink(tmp.caminho(), p / "atalho");
  // Surrounding quotes and the line end are removed before the path is used.
  apoio::escrever(p / "abrir" / "1.txt", "\"" + (p / "rel" / "conta 1#a?b%.html").string() + "\"\r\n");
  // The request's extension, the byte-order mark with a blank after it, and the target's extension
  // in capitals are all accepted.
  apoio::escrever(p / "abrir" / "2.TXT", "\xEF\xBB\xBF " + (p / "rel" / "maiuscula.HTML").string());
  apoio::escrever(p / "abrir" / "3.txt", (p / "rel" / "velho.htm").string());
  apoio::escrever(p / "abrir" / "4.txt", (tmp / "fora.html").string());
  // This climbs out with "..": from rel up to the folder, then up to tmp, which holds fora.html.
  apoio::escrever(p / "abrir" / "5.txt", (p / "rel" / ".." / ".." / "fora.html").string());
  apoio::escrever(p / "abrir" / "6.txt", (p / "atalho" / "fora.html").string());
  apoio::escrever(p / "abrir" / "7.txt", (p / "rel" / "sumiu.html").string());
  apoio::escrever(p / "abrir" / "8.txt", "rel/maiuscula.HTML");  // relative to the working folder, outside
  apoio::escrever(p / "abrir" / "9.txt", "");
  // Not a .txt, so it is neither opened nor refused, and it stays in the folder.
  apoio::escrever(p / "abrir" / "lixo.log", (p / "rel" / "maiuscula.HTML").string());
  apoio::escrever(p / "abrir" / "ruim.txt", "\xFF");  // cannot be read as text: stays for a later pass
  apoio::CapturaLog log;
  std::vector<std::string> enderecos;
  auto abertos = corvath::abrir_relatorios(p, [&](const std::string& e) { enderecos.push_back(e); });
  // The result gives the paths as requested, after trimming, while the opener receives the
  // resolved file address.
  EXPECT_EQ(abertos, (std::vector<std::string>{(p / "rel" / "conta 1#a?b%.html").string(),
                                               (p / "rel" / "maiuscula.HTML").string()}));
  // The expected address starts from the canonical folder, because the temporary folder may itself
  // be reached through a link.
  EXPECT_EQ(enderecos, (std::vector<std::string>{
                           "file://" + substituir(fs::canonical(p).string(), " ", "%20") + "/rel/conta%201%23a%3Fb%25.html",
                           "file://" + substituir(fs::canonical(p).string(), " ", "%20") + "/rel/maiuscula.HTML"}));
  // Requests 3 to 9 are the seven refusals. The unreadable ruim.txt is not among them.
  EXPECT_EQ(log.contar("corvath: pedido de abrir recusado ("), 7);
  EXPECT_TRUE(log.tem_linha("corvath: pedido de abrir recusado (" + (tmp / "fora.html").string() + ")"));
  EXPECT_TRUE(log.tem_linha("corvath: pedido de abrir recusado ()"));
  // Requests that were opened or refused are both deleted, so they are not handled again on the
  // next pass.
  EXPECT_EQ(nomes_em(p / "abrir"), (std::vector<std::string>{"lixo.log", "ruim.txt"}));
  // A relative target is taken against the working folder.
  const fs::path antes = fs::current_path();
  // The working folder belongs to the whole process, so it is put back below before other tests
  // run.
  fs::current_path(p);
  apoio::escrever(p / "abrir" / "r.txt", "rel/maiuscula.HTML");
  enderecos.clear();
  EXPECT_EQ(corvath::abrir_relatorios(p, [&](const std::string& e) { enderecos.push_back(e); }),
            std::vector<std::string>{"rel/maiuscula.HTML"});
  fs::current_path(antes);
  EXPECT_EQ(enderecos.size(), 1u);
  // No requests folder: nothing.
  EXPECT_EQ(corvath::abrir_relatorios(tmp / "vazia", [&](const std::string&) { ADD_FAILURE(); }),
            std::vector<std::string>{});
}

TEST(Corvath, VigiaAbrePedidosDoSubstituto) {
  apoio::PastaTemporaria tmp;
  const fs::path p = tmp / "CorvathPro";
  apoio::escrever(p / "relatorios" / "conta.html", "<html></html>");
  apoio::escrever(p / "relatorios" / "conta.htm", "<html></html>");
  apoio::escrever(tmp / "fora.html", "<html></html>");
  // Only the first request is acceptable. The others point outside the folder, climb out of it
  // with "..", or name a .htm file, which gives the three refusals awaited below.
  apoio::escrever(tmp / "cenario.json", R"({"abrir": [
      {"arquivo": "111.txt", "conteudo": "\"{pasta}/relatorios/conta.html\"\r\n"},
      {"arquivo": "222.txt", "conteudo": "{pasta}/../fora.html"},
      {"arquivo": "333.txt", "conteudo": "{pasta}/relatorios/../../fora.html"},
      {"arquivo": "444.txt", "conteudo": "{pasta}/relatorios/conta.htm"}]})");
  apoio::CapturaLog log;
  apoio::SistemaFalso sistema;
  // Makes sistema the platform in use, so the watcher's default opener records addresses there
  // instead of starting a browser.
  apoio::Instalado inst(&sistema);
  apoio::Processo companheiro({apoio::substituto("corvathpro").string(), p.string(), (tmp / "cenario.json").string()});
  ASSERT_TRUE(esperar([&] { return fs::exists(p / "status_111.json") || fs::exists(p / "abrir" / "444.txt"); }, 30));
  {
    // The web interface's watcher, with the platform's opener (recorded here).
    corvath::VigiaRelatorios vigia(p);
    ASSERT_TRUE(sistema.esperar_enderecos(1, 30));
    // The refusals are waited for separately, because the one accepted address may be recorded
    // before the other requests are handled.
    ASSERT_TRUE(esperar([&] { return log.contar("corvath: pedido de abrir recusado") == 3; }, 30));
  }
  // The list was filled from the watcher's thread, so it is read under the same lock.
  std::lock_guard<std::mutex> g(sistema.trava);
  EXPECT_EQ(sistema.enderecos,
            std::vector<std::string>{plataforma::endereco_de_arquivo(fs::canonical(p / "relatorios" / "conta.html"))});
  // All four requests are gone, the refused ones included.
  EXPECT_EQ(nomes_em(p / "abrir"), std::vector<std::string>{});
}

TEST(Corvath, VigiaSegueDepoisDeUmaFalha) {
  apoio::PastaTemporaria tmp;
  apoio::escrever(tmp / "rel.html", "x");
  apoio::CapturaLog log;
  // Atomic because the opener runs on the watcher's thread while the test reads the count.
  std::atomic<int> chamadas{0};
  // A request appears whole, as its writer renames it into place: the watcher
  // never meets a half-written one.
  fs::create_directories(tmp / "abrir");
  auto pedir = [](const fs::path& p, const fs::path& alvo) { plataforma::gravar_atomico(p, alvo.string()); };
  {
    // Declared in an inner scope so that it is destroyed before chamadas and log, which are used
    // while it runs. The 0.05 s interval keeps the test short.
    corvath::VigiaRelatorios vigia(
        tmp.caminho(),
        [&](const std::string&) {
          // Only the first call fails; the error has to be logged without ending the watcher's
          // thread.
          if (++chamadas == 1) throw ErroSO("sem navegador");
        },
        0.05);
    pedir(tmp / "abrir" / "1.txt", (tmp / "rel.html").string());
    // Waits for the logged failure before the second request, so that request is served by a pass
    // that comes after the error.
    ASSERT_TRUE(esperar([&] { return log.tem_linha("corvath: sem navegador"); }, 30));
    pedir(tmp / "abrir" / "2.txt", (tmp / "rel.html").string());
    // One call for each request. A second try of 1.txt in addition to 2.txt would bring the count
    // to 3.
    ASSERT_TRUE(esperar([&] { return chamadas == 2; }, 30));
  }
  // Stopped: no pass comes after the object is gone.
  pedir(tmp / "abrir" / "3.txt", (tmp / "rel.html").string());
  // Four times the watcher's interval, enough for a thread still running to pick up 3.txt and
  // raise the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(chamadas, 2);
}
