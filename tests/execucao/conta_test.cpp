#include "quorvex/execucao/conta.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/captura_log.hpp"
#include "apoio/sistema_falso.hpp"
#include "quorvex/execucao/executor.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/testes/fila.hpp"
#include "quorvex/testes/teste.hpp"

using namespace quorvex;
using namespace quorvex::conta;
namespace fs = std::filesystem;

namespace {

std::string utf16(const std::string& texto) { return "\xFF\xFE" + utf8_para_utf16le(texto); }

// One day-log line: code, level, time, source, message.
std::string linha(const std::string& hora, const std::string& fonte, const std::string& msg) {
  return "QO\t0\t" + hora + "\t" + fonte + "\t" + msg + "\r\n";
}

std::string entrou(const std::string& conta = "12345678", const std::string& servidor = "Broker-Live") {
  return "'" + conta + "': authorized on " + servidor + " through Access Point EU 1 (ping: 10.00 ms)";
}

std::string recusou(const std::string& motivo = "Invalid account", const std::string& conta = "12345678",
                    const std::string& servidor = "Broker-Live") {
  return "'" + conta + "': authorization on " + servidor + " failed (" + motivo + ")";
}

void dia(const fs::path& terminal, const std::string& nome, const std::string& texto) {
  apoio::escrever(terminal / "logs" / nome, utf16(texto));
}

// Sets the modification time of `p` to a local date and time.
void tocar(const fs::path& p, int a, int m, int d, int h, int mi, int s, long nanos = 0) {
  std::tm tm{};
  tm.tm_year = a - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  apoio::definir_horas(p, std::mktime(&tm), nanos);
}

bool esperar(const std::function<bool()>& cond, double segundos) {
  auto fim = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  while (std::chrono::steady_clock::now() < fim) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace

// ---------------------------------------------------------------- the login of common.ini

TEST(LerIni, CodificacoesELinhasQueContam) {
  struct Caso {
    const char* nome;
    std::string bytes;
    std::string conta, servidor;
  } casos[] = {
      {"utf16_crlf", utf16("[Common]\r\nLogin=12345678\r\nServer=Broker-Live\r\n"), "12345678", "Broker-Live"},
      {"utf8", "[Common]\r\nLogin=12345678\r\nServer=Broker-Live\r\n", "12345678", "Broker-Live"},
      {"utf16_sem_marca", utf8_para_utf16le("Login=12345678\nServer=S\n"), "12345678", "S"},
      {"outra_secao", "[Charts]\nLogin=777\n[Common]\nLogin=12345678\n", "777", ""},
      {"caixa_e_recuo_nao_contam", "[Common]\nlogin=1\n Login=2\nSERVER=x\nServer=  S 1  \n", "", "S 1"},
      {"sem_linhas", "[Common]\nProxyEnable=0\n", "", ""},
  };
  for (const auto& c : casos) {
    apoio::PastaTemporaria t;
    apoio::escrever(t / "Config" / "common.ini", c.bytes);
    Login l = ler_ini(t.caminho());
    EXPECT_EQ(l.conta, c.conta) << c.nome;
    EXPECT_EQ(l.servidor, c.servidor) << c.nome;
  }
  apoio::PastaTemporaria vazio;
  EXPECT_EQ(ler_ini(vazio.caminho()).conta, "");
  // "config" in lower case is the same folder.
  apoio::escrever(vazio / "config" / "common.ini", "Login=5\n");
  EXPECT_EQ(ler_ini(vazio.caminho()).conta, "5");
}

TEST(TextoDoTerminal, MarcaOuZerosDizemUtf16) {
  EXPECT_EQ(_texto(std::string("\x41\x00\x42\x00", 4)), "AB");
  EXPECT_EQ(_texto(std::string("\x41\x00\x42", 3)), std::string("A\0B", 3));
  EXPECT_EQ(_texto(std::string("\xFE\xFF\x00\x41", 4)), "A");
  EXPECT_EQ(_texto("ol\xE1"), "ol\xEF\xBF\xBD");
  EXPECT_EQ(_texto(std::string("\xFF\xFE\x41\x00\x42", 5)), "A\xEF\xBF\xBD");
}

// ---------------------------------------------------------------- the day logs

TEST(UltimoEvento, FixtureDoDiaComLinhasQueNaoContam) {
  fs::path t = apoio::dados("conta/T1");
  EventoLogin e = ultimo_evento(t);
  EXPECT_EQ(e.estado, "falhou");
  EXPECT_EQ(e.quando, "2026-11-17 09:15:02");
  EXPECT_EQ(e.conta, "12345678");
  EXPECT_EQ(e.servidor, "Broker Live 2");  // a server name may hold blanks
  EXPECT_EQ(e.mensagem, "Invalid account");
  EXPECT_TRUE(e.de_conta);
  EXPECT_EQ(conta_bloqueada(t), "'12345678' em Broker Live 2: Invalid account (2026-11-17 09:15:02)");
}

TEST(UltimoEvento, OrdemDasLinhasEDosDias) {
  struct Caso {
    const char* nome;
    std::vector<std::pair<std::string, std::string>> dias;  // (file name, text)
    std::string estado, mensagem;
    bool de_conta;
  } casos[] = {
      {"entrou_depois_recusou",
       {{"20260101.log", linha("08:00:00.000", "Network", entrou()) + linha("09:00:00.000", "Network", recusou())}},
       "falhou", "Invalid account", true},
      {"recusou_depois_entrou",
       {{"20260101.log", linha("08:00:00.000", "Network", recusou()) + linha("09:00:00.000", "Network", entrou())}},
       "ok", entrou(), false},
      {"dia_novo_sem_linha_cede_ao_antigo",
       {{"20260101.log", linha("08:00:00.000", "Network", recusou())},
        {"20260102.log", linha("08:00:00.000", "Terminal", "started")}},
       "falhou", "Invalid account", true},
      {"motivo_passageiro", {{"20260101.log", linha("08:00:00.000", "Network", recusou("no connection to server"))}},
       "falhou", "no connection to server", false},
      {"senha", {{"20260101.log", linha("08:00:00.000", "Network", recusou("Invalid Password; tente de novo"))}},
       "falhou", "Invalid Password; tente de novo", true},
      {"sem_through_nao_e_login", {{"20260101.log", linha("08:00:00.000", "Network", "'1': authorized on X")}},
       "sem_registro", "", false},
      {"nome_de_arquivo_fora_do_padrao", {{"2026010.log", linha("08:00:00.000", "Network", recusou())}},
       "sem_registro", "", false},
  };
  for (const auto& c : casos) {
    apoio::PastaTemporaria t;
    for (const auto& [nome, texto] : c.dias) dia(t.caminho(), nome, texto);
    EventoLogin e = ultimo_evento(t.caminho());
    EXPECT_EQ(e.estado, c.estado) << c.nome;
    EXPECT_EQ(e.mensagem, c.mensagem) << c.nome;
    EXPECT_EQ(e.de_conta, c.de_conta) << c.nome;
    EXPECT_EQ(conta_bloqueada(t.caminho()).has_value(), c.estado == "falhou" && c.de_conta) << c.nome;
  }
}

TEST(UltimoEvento, DezDiasComDiasSeteNaoLeOsTresMaisVelhos) {
  apoio::PastaTemporaria t;
  for (int d = 1; d <= 10; ++d) {
    char nome[16];
    std::snprintf(nome, sizeof nome, "202601%02d.log", d);
    // Only the three oldest hold a login line.
    dia(t.caminho(), nome, linha("10:00:00.000", d <= 3 ? "Network" : "Terminal", recusou()));
  }
  EXPECT_EQ(ultimo_evento(t.caminho(), MAX_BYTES, 7).estado, "sem_registro");
  EXPECT_EQ(ultimo_evento(t.caminho(), MAX_BYTES, 8).quando, "2026-01-03 10:00:00");
  EXPECT_EQ(_logs(t.caminho()).front().filename(), "20260110.log");
}

TEST(UltimoEvento, CorteImparComecaUmByteAntesEAPrimeiraLinhaCortadaConta) {
  for (bool depois_entrou : {false, true}) {
    apoio::PastaTemporaria t;
    std::string antes = linha("07:00:00.000", "Terminal", std::string(300, 'x'));
    std::string alvo = "ABCDEFGH\t0\t09:15:02.000\tNetwork\t" + recusou() + "\r\n";
    std::string resto = linha("09:20:00.000", depois_entrou ? "Network" : "Experts", entrou());
    std::string bytes = utf16(antes + alvo + resto);
    dia(t.caminho(), "20260101.log", antes + alvo + resto);
    // The alvo line starts at an even offset L (after the mark and whole
    // UTF-16 units); a cut at the odd L + 5 must read from L + 4, two
    // characters into its first column: still five columns.
    const long long L = 2 + 2 * static_cast<long long>(antes.size());
    const long long max_bytes = static_cast<long long>(bytes.size()) - (L + 5);
    std::string cauda = _fim_do_arquivo(t / "logs" / "20260101.log", max_bytes);
    EXPECT_EQ(cauda.rfind("CDEFGH\t0\t09:15:02", 0), 0u) << cauda.substr(0, 40);
    EventoLogin e = ultimo_evento(t.caminho(), max_bytes, 7);
    EXPECT_EQ(e.estado, depois_entrou ? "ok" : "falhou");
  }
}

TEST(UltimoEvento, ArquivoPequenoInteiroEUtf8SemMarca) {
  apoio::PastaTemporaria t;
  apoio::escrever(t / "logs" / "20260101.log", linha("08:00:00.000", "Network", recusou()));
  EXPECT_EQ(ultimo_evento(t.caminho()).estado, "falhou");
  // A log that cannot be read (here a folder of that name) is passed over.
  fs::create_directories(t / "logs" / "20260102.log");
  EXPECT_EQ(ultimo_evento(t.caminho()).estado, "falhou");
  EXPECT_THROW(_fim_do_arquivo(t / "logs" / "20260102.log", 10), ErroSO);
}

// ---------------------------------------------------------------- the board

TEST(Situacao, ListaVazia) {
  Situacao s = situacao({});
  EXPECT_TRUE(s.terminais.empty());
  EXPECT_TRUE(s.falhou.empty());
  EXPECT_TRUE(s.diferentes.empty());
  EXPECT_EQ(s.conta, "");
  EXPECT_EQ(s.principal, "");
  EXPECT_TRUE(s.sem_conta);
  EXPECT_EQ(escrever_json(s.para_json()),
            "{\"terminais\": [], \"conta\": \"\", \"servidor\": \"\", \"principal\": \"\", \"sem_conta\": true, "
            "\"falhou\": [], \"diferentes\": []}");
}

TEST(Situacao, TrocadaQuandoAContaMudouDepoisDaFalha) {
  for (auto [nanos, segundo, esperado] :
       {std::tuple{400000000L, 2, "trocada"}, std::tuple{0L, 1, "falhou"}, std::tuple{0L, 2, "falhou"}}) {
    apoio::PastaTemporaria raiz;
    fs::path t1 = raiz / "T1";
    dia(t1, "20261117.log", linha("09:15:02.731", "Network", recusou()));
    apoio::escrever(t1 / "Config" / "accounts.dat", "cifrado");
    tocar(t1 / "Config" / "accounts.dat", 2026, 11, 17, 9, 15, segundo, nanos);
    Situacao s = situacao({t1}, [](const fs::path&) { return true; });
    ASSERT_EQ(s.terminais.size(), 1u);
    const LinhaConta& l = s.terminais[0];
    EXPECT_EQ(l.estado, esperado) << segundo << "." << nanos;
    EXPECT_TRUE(l.tem_senha);
    EXPECT_TRUE(l.aberto);
    EXPECT_EQ(l.quando, "2026-11-17 09:15:02");
    if (std::string(esperado) == "trocada") {
      EXPECT_EQ(l.mensagem, MENSAGEM_TROCADA);
      EXPECT_FALSE(l.de_conta);
      EXPECT_TRUE(s.falhou.empty());
    } else {
      EXPECT_EQ(s.falhou, std::vector<std::string>{"T1"});
    }
    // The gate keeps the refusal whatever accounts.dat says.
    EXPECT_TRUE(conta_bloqueada(t1).has_value());
  }
}

TEST(Situacao, HoraDaFalhaIlegivelMantemFalhou) {
  apoio::PastaTemporaria raiz;
  fs::path t1 = raiz / "T1";
  dia(t1, "20261117.log", linha("9:15:0.000", "Network", recusou()));
  apoio::escrever(t1 / "Config" / "accounts.dat", "cifrado");
  Situacao s = situacao({t1});
  EXPECT_EQ(s.terminais[0].quando, "2026-11-17 9:15:0.0");
  EXPECT_EQ(s.terminais[0].estado, "falhou");
}

TEST(Situacao, DiferentesEContaDoPrincipal) {
  apoio::PastaTemporaria raiz;
  fs::path t1 = raiz / "T1", t2 = raiz / "T2", t3 = raiz / "T3";
  fs::create_directories(t2);
  apoio::escrever(t1 / "Config" / "common.ini", "Login=1\nServer=S\n");
  apoio::escrever(t3 / "config" / "common.ini", "Login=1\nServer=S\n");
  Situacao s = situacao({t1, t2, t3});
  EXPECT_EQ(s.principal, "T1");
  EXPECT_EQ(s.conta, "1");
  EXPECT_FALSE(s.sem_conta);
  EXPECT_EQ(s.diferentes, std::vector<std::string>{"T2"});
  EXPECT_FALSE(s.terminais[1].aberto);
  // Without an account in the main terminal either, T2 does not differ.
  Situacao s2 = situacao({t2, raiz / "T4"});
  EXPECT_TRUE(s2.sem_conta);
  EXPECT_TRUE(s2.diferentes.empty());
}

TEST(MemoriaEventos, LeDeNovoSoQuandoOsLogsMudam) {
  apoio::PastaTemporaria raiz;
  const fs::path t1 = raiz / "T1";
  MemoriaEventos m;
  EXPECT_EQ(m.ultimo_evento(t1), EventoLogin{});
  dia(t1, "20260101.log", linha("08:00:00.000", "Network", entrou("111")));
  EXPECT_EQ(m.ultimo_evento(t1).conta, "111");
  // Same names, sizes and times: the answer comes from memory, even though
  // the bytes (rewritten behind its back) now say otherwise.
  const fs::path arq = t1 / "logs" / "20260101.log";
  const auto quando = fs::last_write_time(arq);
  dia(t1, "20260101.log", linha("08:00:00.000", "Network", entrou("222")));
  fs::last_write_time(arq, quando);
  EXPECT_EQ(m.ultimo_evento(t1).conta, "111");
  EXPECT_EQ(ultimo_evento(t1).conta, "222");
  // A grown log, a new day log, or other limits: read again.
  dia(t1, "20260101.log", linha("08:00:00.000", "Network", entrou("333")) + linha("08:00:01.000", "Experts", "x"));
  EXPECT_EQ(m.ultimo_evento(t1).conta, "333");
  dia(t1, "20260102.log", linha("08:00:00.000", "Network", recusou("Invalid password", "444")));
  EXPECT_EQ(m.ultimo_evento(t1), ultimo_evento(t1));
  EXPECT_EQ(m.ultimo_evento(t1).estado, "falhou");
  EXPECT_EQ(m.ultimo_evento(t1, MAX_BYTES, 0), EventoLogin{});
  // The board through it gives what it gives without.
  EXPECT_EQ(situacao({t1, raiz / "T2"}, {}, &m).para_json(), situacao({t1, raiz / "T2"}).para_json());
}

// ---------------------------------------------------------------- rewriting the login lines

TEST(TrocarContaNoIni, FormasDeEntradaESaida) {
  struct Caso {
    const char* nome;
    std::optional<std::string> entrada;  // none: no file
    std::string saida;
  } casos[] = {
      {"sem_arquivo", std::nullopt, utf16("[Common]\r\nLogin=42\r\nServer=S\r\n")},
      {"vazio", "", utf16("[Common]\r\nLogin=42\r\nServer=S\r\n")},
      {"fe_ff_volta_ff_fe", apoio::ler(apoio::dados("conta/common_fe_ff.ini")),
       utf16("[Common]\r\nLogin=42\r\nServer=S\r\nProxyEnable=0\r\n[Charts]\r\nMaxBars=100000\r\n")},
      {"utf16_sem_marca_sai_utf8", utf8_para_utf16le("[Common]\nLogin=1\n"), "[Common]\nLogin=42\nServer=S\n"},
      {"lf_sem_common", "[Charts]\nLogin=9\n", "[Common]\nLogin=42\nServer=S\n[Charts]\nLogin=9\n"},
      {"cabecalho_minusculo", "x=1\n[common]\nlogin=1\nA=1\nSERVER=v\n Login=3\n[B]\nLogin=7\n",
       "x=1\n[common]\nLogin=42\nServer=S\nA=1\n Login=3\n[B]\nLogin=7\n"},
      {"duas_secoes", "[Common]\r\nLogin=1\r\n[Common]\r\nLogin=2\r\n",
       "[Common]\r\nLogin=42\r\nServer=S\r\n[Common]\r\nLogin=2\r\n"},
  };
  for (const auto& c : casos) {
    apoio::PastaTemporaria t;
    fs::path arq = t / "common.ini";
    if (c.entrada) apoio::escrever(arq, *c.entrada);
    _trocar_conta_no_ini(arq, "42", "S");
    EXPECT_EQ(apoio::hex(apoio::ler(arq)), apoio::hex(c.saida)) << c.nome;
    EXPECT_EQ(std::distance(fs::directory_iterator(t.caminho()), fs::directory_iterator()), 1) << c.nome;
  }
}

// ---------------------------------------------------------------- copying the login

namespace {

struct Terminais {
  apoio::PastaTemporaria raiz;
  fs::path t1 = raiz / "T1", t2 = raiz / "T2", t3 = raiz / "T3";

  Terminais() {
    apoio::escrever(t1 / "Config" / "common.ini", utf16("[Common]\r\nLogin=5551234\r\nServer=Corretora-Real\r\n"));
    apoio::escrever(t1 / "Config" / "accounts.dat", std::string("\x01\x02cifrado\x00", 10));
    tocar(t1 / "Config" / "accounts.dat", 2026, 11, 17, 9, 30, 0, 250000000);
    fs::create_directories(t2 / "config");
    fs::create_directories(t3);
  }
};

}  // namespace

TEST(CopiarLogin, RecusasAntesDeMexerEmQualquerCoisa) {
  Terminais ts;
  auto fechado = [](const fs::path&) { return false; };
  auto msg = [&](const fs::path& principal, const Aberto& aberto) {
    try {
      copiar_login(principal, {ts.t2}, aberto);
    } catch (const ErroConta& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(msg(ts.t1, [&](const fs::path& p) { return p == ts.t1; }),
            "feche o MT5 do T1 antes de copiar (ele grava a senha ao fechar)");
  EXPECT_EQ(msg(ts.t2, fechado), "o T2 ainda nao tem conta: clique em 'Entrar / trocar a conta' primeiro");
  fs::remove(ts.t1 / "Config" / "accounts.dat");
  EXPECT_EQ(msg(ts.t1, fechado), "o T1 ainda nao tem conta: clique em 'Entrar / trocar a conta' primeiro");
  EXPECT_TRUE(fs::is_empty(ts.t2 / "config"));
}

TEST(CopiarLogin, CopiaParaQuemPodeEPulaAbertoESemConfig) {
  Terminais ts;
  fs::path t4 = ts.raiz / "T4";
  apoio::escrever(t4 / "Config" / "accounts.dat", "antigo");
  apoio::escrever(t4 / "Config" / "common.ini", "[Common]\nLogin=1\nServer=Velho\nProxyEnable=0\n");
  fs::path t1_de_novo = ts.raiz / "t1";  // the main folder again, in another letter case
  std::vector<fs::path> perguntados;
  Copia c = copiar_login(ts.t1, {t1_de_novo, ts.t2, ts.t3, t4}, [&](const fs::path& p) {
    perguntados.push_back(p);
    return p == t4;
  });
  EXPECT_EQ(escrever_json(c.para_json()),
            "{\"conta\": \"5551234\", \"servidor\": \"Corretora-Real\", \"copiados\": [\"T2\"], \"pulados\": "
            "[{\"nome\": \"T3\", \"motivo\": \"pasta do MT5 nao encontrada\"}, {\"nome\": \"T4\", \"motivo\": \"MT5 "
            "aberto (o agente esta rodando?)\"}]}");
  EXPECT_EQ(perguntados, (std::vector<fs::path>{ts.t1, ts.t2, t4}));
  // T2 (its folder spelled "config") got the bytes with the main file's time,
  // no backup (it had no accounts.dat), and a new common.ini.
  EXPECT_EQ(apoio::ler(ts.t2 / "config" / "accounts.dat"), apoio::ler(ts.t1 / "Config" / "accounts.dat"));
  EXPECT_FALSE(apoio::existe_com_grafia(ts.t2 / "Config"));
  EXPECT_EQ(fs::last_write_time(ts.t2 / "config" / "accounts.dat"),
            fs::last_write_time(ts.t1 / "Config" / "accounts.dat"));
  EXPECT_FALSE(fs::exists(ts.t2 / "config" / "accounts.dat.tv_anterior"));
  EXPECT_EQ(apoio::ler(ts.t2 / "config" / "common.ini"), utf16("[Common]\r\nLogin=5551234\r\nServer=Corretora-Real\r\n"));
  EXPECT_TRUE(fs::is_empty(ts.t3));
  EXPECT_EQ(apoio::ler(t4 / "Config" / "accounts.dat"), "antigo");
  // A second copy keeps the previous file aside, one generation.
  Copia d = copiar_login(ts.t1, {t4}, [](const fs::path&) { return false; });
  EXPECT_EQ(d.copiados, std::vector<std::string>{"T4"});
  EXPECT_EQ(apoio::ler(t4 / "Config" / "accounts.dat.tv_anterior"), "antigo");
  EXPECT_EQ(apoio::ler(t4 / "Config" / "common.ini"),
            "[Common]\nLogin=5551234\nServer=Corretora-Real\nProxyEnable=0\n");
}

TEST(CopiarLogin, SemServidorEscreveServerVazioESemOutrosNadaMuda) {
  Terminais ts;
  apoio::escrever(ts.t1 / "Config" / "common.ini", "Login=7\n");
  Copia c = copiar_login(ts.t1, {ts.t1}, {});
  EXPECT_TRUE(c.copiados.empty());
  EXPECT_TRUE(c.pulados.empty());
  c = copiar_login(ts.t1, {ts.t2}, {});
  EXPECT_EQ(c.servidor, "");
  EXPECT_EQ(apoio::ler(ts.t2 / "config" / "common.ini"), utf16("[Common]\r\nLogin=7\r\nServer=\r\n"));
}

TEST(AbrirParaEntrar, AbreNormalComPortableOuRecusa) {
  apoio::PastaTemporaria t;
  try {
    abrir_para_entrar(t / "T1");
    ADD_FAILURE() << "sem erro";
  } catch (const ErroConta& e) {
    EXPECT_EQ(std::string(e.what()), "nao achei o MT5 em " + (t / "T1").string());
  }
  apoio::escrever(t / "T1" / "Terminal64.EXE", "x");
  apoio::SistemaFalso so;
  apoio::Instalado inst(&so);
  abrir_para_entrar(t / "T1");
  ASSERT_EQ(so.aberturas.size(), 1u);
  EXPECT_EQ(so.aberturas[0].argumentos, (std::vector<std::string>{(t / "T1" / "Terminal64.EXE").string(), "/portable"}));
  EXPECT_EQ(so.aberturas[0].pasta, t / "T1");
  EXPECT_EQ(so.aberturas[0].janela, plataforma::Janela::NORMAL);
}

// ---------------------------------------------------------------- the background check

namespace {

const NomesProcesso NOMES = {"terminal64.exe", "metatester64.exe"};

// A check of a real stand-in terminal: opened with "/portable", closed politely.
struct Checagem {
  apoio::PastaTemporaria raiz;
  fs::path t1 = raiz / "T1";
  std::atomic<int> fechados{0};
  Conferencia c{0.1};

  explicit Checagem(const std::string& cenario) {
    apoio::terminal_substituto(t1, cenario);
    apoio::escrever(t1 / "Config" / "common.ini", utf16("[Common]\r\nLogin=5551234\r\nServer=Corretora-Real\r\n"));
  }
  ~Checagem() { Terminal(t1).fechar_tudo(NOMES); }

  Json rodar(double espera_s) {
    auto abrir = [](const fs::path& p) { abrir_processo({(p / "terminal64.exe").string(), "/portable"}, p, true); };
    auto fechar = [this](const fs::path& p) {
      Terminal(p).fechar_com_educacao(NOMES, 20);
      ++fechados;
    };
    EXPECT_TRUE(c.comecar(t1, abrir, fechar, espera_s));
    EXPECT_TRUE(esperar([&] { return !c.estado()["rodando"].get<bool>(); }, 60));
    return c.estado();
  }
};

}  // namespace

TEST(Conferencia, TerminalQueEntra) {
  Checagem ch("[*]\nlogin_atraso_s=0.3\n");
  Json e = ch.rodar(30);
  EXPECT_EQ(e["estado"], "ok") << e;
  EXPECT_EQ(e["conta"], "5551234");
  EXPECT_EQ(e["servidor"], "Corretora-Real");
  EXPECT_EQ(e["terminal"], "T1");
  EXPECT_FALSE(e.contains("inicio"));
  EXPECT_EQ(ch.fechados, 1);
  EXPECT_TRUE(Terminal(ch.t1).processos(NOMES).empty());
}

TEST(Conferencia, TerminalRecusadoEOQueOQuadroMostraDepois) {
  Checagem ch("[*]\nlogin=falha\n");
  Json e = ch.rodar(30);
  EXPECT_EQ(e["estado"], "falhou") << e;
  EXPECT_EQ(e["mensagem"], "Invalid account");
  EXPECT_EQ(e["de_conta"], true);
  EXPECT_EQ(ch.fechados, 1);
  // The stand-in, closed politely, rewrote accounts.dat after the refusal:
  // the board's "trocada" rule then hides the refusal, while the gate of the
  // run still holds it.
  ASSERT_TRUE(fs::exists(ch.t1 / "Config" / "accounts.dat"));
  Situacao s = situacao({ch.t1});
  EXPECT_EQ(s.terminais[0].estado, "trocada");
  EXPECT_EQ(s.terminais[0].mensagem, MENSAGEM_TROCADA);
  EXPECT_TRUE(s.falhou.empty());
  EXPECT_EQ(conta_bloqueada(ch.t1), "'5551234' em Corretora-Real: Invalid account (" + e["quando"].get<std::string>() +
                                        ")");
}

TEST(Conferencia, TerminalCaladoDaSemRegistro) {
  Checagem ch("[*]\nlogin=nenhum\n");
  Json e = ch.rodar(1.0);
  EXPECT_EQ(e["estado"], "sem_registro") << e;
  EXPECT_EQ(e["mensagem"], "o MT5 nao registrou a entrada no tempo esperado");
  EXPECT_EQ(ch.fechados, 1);
}

TEST(Conferencia, FalhaAoAbrirSegundoPedidoEEventoAntigo) {
  apoio::PastaTemporaria raiz;
  fs::path t1 = raiz / "T1";
  Conferencia c(0.05);
  EXPECT_EQ(c.estado(), Json({{"rodando", false}}));
  std::atomic<int> fechados{0};
  auto fechar = [&](const fs::path&) { ++fechados; };

  // abrir fails: "erro", fechar still called, the record not running.
  ASSERT_TRUE(c.comecar(t1, [](const fs::path&) { throw ErroSO("sem programa"); }, fechar, 5));
  ASSERT_TRUE(esperar([&] { return !c.estado()["rodando"].get<bool>(); }, 30));
  EXPECT_EQ(c.estado()["estado"], "erro");
  EXPECT_EQ(c.estado()["mensagem"], "ErroSO: sem programa");
  EXPECT_EQ(fechados, 1);

  // Only an event from before the start (today, at midnight): ignored. A
  // second start meanwhile is refused and changes nothing.
  dia(t1, plataforma::formatar_hora_local(plataforma::agora(), "%Y%m%d") + ".log",
      linha("00:00:00.000", "Network", entrou()));
  // `abrir` holds the check until the test has looked at it running.
  std::atomic<bool> aberto{false}, liberado{false};
  ASSERT_TRUE(c.comecar(t1,
                        [&](const fs::path&) {
                          aberto = true;
                          esperar([&] { return liberado.load(); }, 60);
                        },
                        fechar, 0.5));
  Json rodando = c.estado();
  EXPECT_EQ(rodando["rodando"], true);
  EXPECT_EQ(rodando["terminal"], "T1");
  EXPECT_FALSE(c.comecar(t1, [](const fs::path&) {}, fechar, 0.5));
  EXPECT_EQ(c.estado(), rodando);
  liberado = true;
  ASSERT_TRUE(esperar([&] { return !c.estado()["rodando"].get<bool>(); }, 30));
  EXPECT_EQ(c.estado()["estado"], "sem_registro");
  EXPECT_TRUE(aberto);
  EXPECT_EQ(fechados, 2);
}

TEST(Conferencia, FecharQueFalhaSoRegistraEDestruirNoMeioAindaFecha) {
  apoio::PastaTemporaria raiz;
  apoio::CapturaLog cap;
  {
    Conferencia c(0.05);
    c.comecar(raiz / "T1", [](const fs::path&) {}, [](const fs::path&) { throw ErroSO("travado"); }, 0.2);
    ASSERT_TRUE(esperar([&] { return !c.estado()["rodando"].get<bool>(); }, 30));
    EXPECT_EQ(c.estado()["estado"], "sem_registro");
  }
  EXPECT_TRUE(cap.tem("conferencia da conta: nao consegui fechar o MT5 de " + (raiz / "T1").string()));

  std::atomic<int> fechados{0};
  auto t0 = std::chrono::steady_clock::now();
  {
    Conferencia c(0.05);
    c.comecar(raiz / "T1", [](const fs::path&) {}, [&](const fs::path&) { ++fechados; }, 600);
  }
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
  EXPECT_EQ(fechados, 1);
}

// ---------------------------------------------------------------- through the real program

TEST(ContaPrograma, ContaRecusadaNoPrincipalNaoDeixaARodadaComecar) {
  apoio::PastaTemporaria raiz;
  Json terms = Json::array();
  for (std::string t : {"T1", "T2"}) {
    apoio::terminal_substituto(raiz / t);
    terms.push_back((raiz / t).string());
  }
  fs::copy(apoio::dados("conta/T1/logs"), raiz / "T1" / "logs");
  Json cfg = Json::object();
  cfg["terminais"] = terms;
  cfg["avisos_na_tela"] = false;
  cfg["espaco_minimo_gb"] = 0;
  apoio::escrever(raiz / "agente.json", escrever_json(cfg));
  CamposTeste c;
  c.robo = "Robo.ex5";
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2020.01.01";
  c.fim = "2020.06.30";
  c.rotulo = "um";
  TesteMT5 teste(c);
  Fila(raiz / "dados" / "fila.db").adicionar("lote", {teste});

  auto r = apoio::executar({apoio::programa().string(), "rodar"}, {{"TARVELON_RAIZ", raiz.caminho().string()}}, {},
                           120);
  EXPECT_EQ(r.status, 0) << r.erro;
  const std::string gate = "'12345678' em Broker Live 2: Invalid account (2026-11-17 09:15:02)";
  const std::string avisos = apoio::ler(raiz / "logs" / "AVISOS.txt");
  EXPECT_NE(avisos.find("A conta da corretora nao entrou na ultima vez (" + gate + ")"), std::string::npos) << avisos;
  EXPECT_EQ((*Fila(raiz / "dados" / "fila.db").teste(teste.id()))["estado"], "pendente");
  // No terminal was started.
  EXPECT_FALSE(fs::exists(raiz / "T1" / "carimbos.txt"));
  EXPECT_FALSE(fs::exists(raiz / "T2" / "carimbos.txt"));
}
