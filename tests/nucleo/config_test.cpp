#include "quorvex/nucleo/config.hpp"

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/plataforma.hpp"

using namespace quorvex;
namespace fs = std::filesystem;

TEST(Config, SemArquivoDaOsPadroes) {
  apoio::PastaTemporaria tmp;
  plataforma::definir_pasta_programa(tmp.caminho());
  Config c = carregar();
  EXPECT_TRUE(c.terminais.empty());
  EXPECT_EQ(c.quantos, Json("auto"));
  EXPECT_EQ(c.timeout_min, 60.0);
  EXPECT_EQ(c.espera_testador_s, 480.0);
  EXPECT_TRUE(c.prioridade_baixa);
  EXPECT_TRUE(c.avisos_na_tela);
  EXPECT_FALSE(c.limpeza_automatica);
  EXPECT_EQ(c.espaco_minimo_gb, 10.0);
  EXPECT_EQ(c.modo, "classico");
  EXPECT_EQ(c.mcp_chave, "dados/mcp_chave.txt");
  EXPECT_EQ(c.mcp_porta_base, 22410);
  EXPECT_EQ(c.cpu_max_pct, 50.0);
  EXPECT_EQ(c.reserva_piso_gb, 6.0);
  EXPECT_EQ(c.reserva_pct, 10.0);
  EXPECT_EQ(c.ia_modelo, "qwen3:32b");
  EXPECT_TRUE(c.ticks_automatico);
  EXPECT_EQ(c.fila, "dados/fila.db");
  EXPECT_EQ(c.resultados, "dados/relatorios");
  EXPECT_FALSE(fs::exists(tmp / "agente.json"));
  Config a, b;
  a.terminais.push_back("T1");
  EXPECT_TRUE(b.terminais.empty());
}

TEST(Config, Arquivos) {
  struct Caso {
    const char* nome;
    std::string conteudo;
    std::function<void(const Config&)> confere;
  };
  std::vector<Caso> casos = {
      {"so comentarios", "{\"_nota\": 1, \"_x\": {\"y\": 2}}", [](const Config& c) { EXPECT_EQ(c.modo, "classico"); }},
      {"marca de ordem de bytes", "\xEF\xBB\xBF{\"modo\": \"mcp\", \"terminais\": [\"C:/T1\"]}",
       [](const Config& c) {
         EXPECT_EQ(c.modo, "mcp");
         EXPECT_EQ(c.terminais, std::vector<std::string>{"C:/T1"});
       }},
      {"quantos numero", "{\"quantos\": 3}", [](const Config& c) { EXPECT_EQ(c.quantos, Json(3)); }},
      {"quantos texto", "{\"quantos\": \"3\"}", [](const Config& c) { EXPECT_EQ(c.quantos, Json("3")); }},
      {"inteiro em real", "{\"timeout_min\": 90}", [](const Config& c) { EXPECT_EQ(c.timeout_min, 90.0); }},
  };
  for (const auto& caso : casos) {
    apoio::PastaTemporaria tmp;
    apoio::escrever(tmp / "agente.json", caso.conteudo);
    caso.confere(carregar(tmp / "agente.json"));
  }
}

TEST(Config, ArquivosRecusados) {
  struct Caso {
    std::string conteudo;
    const char* trecho;  // part of the message
    int tipo;            // 0 ErroTipo, 1 ErroJSON, 2 ErroValor, 3 ErroDecodificacao
  };
  std::vector<Caso> casos = {
      {"{\"quantidade\": 2}", "quantidade", 0},
      {"[1, 2]", "objeto", 0},
      {"", "JSON invalido", 1},
      {"{\"timeout_min\": \"90\"}", "timeout_min", 2},
      {"{\"modo\": \"\xFF\"}", "UTF-8", 3},
  };
  for (const auto& c : casos) {
    apoio::PastaTemporaria tmp;
    apoio::escrever(tmp / "agente.json", c.conteudo);
    try {
      carregar(tmp / "agente.json");
      ADD_FAILURE() << c.conteudo;
    } catch (const ErroTipo& e) {
      EXPECT_EQ(c.tipo, 0) << c.conteudo;
      EXPECT_NE(std::string(e.what()).find(c.trecho), std::string::npos) << e.what();
    } catch (const ErroDecodificacao& e) {
      EXPECT_EQ(c.tipo, 3) << c.conteudo;
    } catch (const ErroJSON& e) {
      EXPECT_EQ(c.tipo, 1) << c.conteudo;
      EXPECT_NE(std::string(e.what()).find(c.trecho), std::string::npos) << e.what();
    } catch (const ErroValor& e) {
      EXPECT_EQ(c.tipo, 2) << c.conteudo;
      EXPECT_NE(std::string(e.what()).find(c.trecho), std::string::npos) << e.what();
    }
  }
  apoio::PastaTemporaria tmp;
  fs::create_directories(tmp / "pasta.json");
  EXPECT_THROW(carregar(tmp / "pasta.json"), ErroSO);
}

TEST(Config, NumerosQueNuncaServiriamSaoRecusadosNomeandoAChave) {
  // NaN compares false with every limit: a time-out that never comes, a
  // reserve no PC has; a time limit of 0 or less ends every test at once.
  struct Caso {
    std::string chave, valor, mensagem;
  };
  const std::vector<Caso> casos = {
      {"timeout_min", "0", "agente.json: timeout_min deve ser maior que 0, veio 0"},
      {"timeout_min", "-1.5", "agente.json: timeout_min deve ser maior que 0, veio -1.5"},
      {"timeout_min", "NaN", "agente.json: timeout_min deve ser um numero finito, veio NaN"},
      {"espera_testador_s", "0.0", "agente.json: espera_testador_s deve ser maior que 0, veio 0.0"},
      {"espera_testador_s", "Infinity", "agente.json: espera_testador_s deve ser um numero finito, veio Infinity"},
      {"reserva_piso_gb", "NaN", "agente.json: reserva_piso_gb deve ser um numero finito, veio NaN"},
      {"reserva_pct", "1e999", "agente.json: reserva_pct deve ser um numero finito, veio Infinity"},
      {"espaco_minimo_gb", "-Infinity", "agente.json: espaco_minimo_gb deve ser um numero finito, veio -Infinity"},
      {"cpu_max_pct", "NaN", "agente.json: cpu_max_pct deve ser um numero finito, veio NaN"},
      {"quantos", "NaN", "agente.json: quantos deve ser um numero finito, veio NaN"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.chave + " " + c.valor);
    apoio::PastaTemporaria tmp;
    apoio::escrever(tmp / "agente.json", "{\"" + c.chave + "\": " + c.valor + "}");
    EXPECT_EQ(apoio::erro_valor([&] { carregar(tmp / "agente.json"); }), c.mensagem);
  }
  // What stays allowed: the smallest positive time, a zero reserve or disk
  // minimum, an integer where a real is due.
  Config c = Config::de_json(
      ler_json("{\"timeout_min\": 1e-9, \"espera_testador_s\": 1, \"reserva_piso_gb\": 0, \"espaco_minimo_gb\": 0, "
               "\"quantos\": 3}"));
  EXPECT_EQ(c.timeout_min, 1e-9);
  EXPECT_EQ(c.espera_testador_s, 1.0);
  EXPECT_EQ(c.reserva_piso_gb, 0.0);
  EXPECT_EQ(c.quantos, 3);
}

TEST(Config, LidaGuardaAPrimeiraRecusaEOPadraoNoLugarDoValorRecusado) {
  // For the roles that run no test: a refused value keeps its default, the
  // sound ones are read, and the sentence is the one carregar raises.
  apoio::PastaTemporaria tmp;
  const fs::path arq = tmp / "agente.json";
  apoio::escrever(arq, "{\"modo\": \"mcp\", \"timeout_min\": 0, \"terminais\": [\"T1\", 2], \"cpu_max_pct\": 70, "
                       "\"espera_testador_s\": -1}");
  ConfigLida lida = carregar_lida(arq);
  EXPECT_EQ(lida.recusa, "agente.json: timeout_min deve ser maior que 0, veio 0");
  EXPECT_EQ(apoio::erro_valor([&] { carregar(arq); }), *lida.recusa);
  EXPECT_EQ(lida.cfg.modo, "mcp");
  EXPECT_EQ(lida.cfg.cpu_max_pct, 70.0);
  EXPECT_EQ(lida.cfg.timeout_min, 60.0);
  EXPECT_EQ(lida.cfg.espera_testador_s, 480.0);
  EXPECT_TRUE(lida.cfg.terminais.empty());  // a list that fails halfway is not kept in part
  // Sound settings, or none: no refusal.
  apoio::escrever(arq, "{\"timeout_min\": 5}");
  lida = carregar_lida(arq);
  EXPECT_EQ(lida.recusa, std::nullopt);
  EXPECT_EQ(lida.cfg.timeout_min, 5.0);
  EXPECT_EQ(carregar_lida(tmp / "nada.json").recusa, std::nullopt);
  // What is no value's check still raises: an unknown key, no object, bad JSON.
  apoio::escrever(arq, "{\"timeout_min\": 0, \"quantidade\": 2}");
  EXPECT_THROW(carregar_lida(arq), ErroTipo);
  apoio::escrever(arq, "[1]");
  EXPECT_THROW(carregar_lida(arq), ErroTipo);
  apoio::escrever(arq, "{,}");
  EXPECT_THROW(carregar_lida(arq), ErroJSON);
}

TEST(Config, ArquivoQueNaoSeConsegueVerEErro) {
  // Settings that cannot be read, or whose presence cannot even be told,
  // raise the system's error: never the defaults, which would run the agent
  // on settings nobody chose.
  apoio::PastaTemporaria tmp;
  {
    apoio::ArquivoIlegivel ilegivel(tmp / "agente.json");
    EXPECT_THROW(carregar(tmp / "agente.json"), ErroSO);
  }
  // Nothing there (also under a plain file, or a link to nothing): defaults.
  apoio::escrever(tmp / "arquivo", "x");
  EXPECT_EQ(carregar(tmp / "arquivo" / "agente.json").para_json(), Config{}.para_json());
  if (apoio::links_disponiveis()) {
    fs::create_symlink(tmp / "nada.json", tmp / "solto.json");
    EXPECT_EQ(carregar(tmp / "solto.json").para_json(), Config{}.para_json());
  }
}

TEST(Config, Caminho) {
  apoio::PastaTemporaria tmp;
  plataforma::definir_pasta_programa(tmp.caminho());
  Config c;
  EXPECT_EQ(c.caminho("dados/fila.db"), tmp.caminho() / "dados/fila.db");
#ifdef _WIN32
  // A root without a drive: the program folder's drive.
  EXPECT_EQ(c.caminho("/x/y.db"), tmp.caminho().root_name() / "/x/y.db");
  EXPECT_EQ(c.caminho("D:\\x\\y.db"), fs::path("D:\\x\\y.db"));
#else
  EXPECT_EQ(c.caminho("/x/y.db"), fs::path("/x/y.db"));
#endif
  EXPECT_EQ(c.caminho("../fora"), tmp.caminho() / "../fora");

  EXPECT_EQ(caminho_em("C:\\Tarvelon", "dados/fila.db", true), "C:\\Tarvelon\\dados/fila.db");
  EXPECT_EQ(caminho_em("C:\\Tarvelon", "D:\\outro\\f.db", true), "D:\\outro\\f.db");
  EXPECT_EQ(caminho_em("C:\\Tarvelon", "\\raiz\\f.db", true), "C:\\raiz\\f.db");
  EXPECT_EQ(caminho_em("C:\\Tarvelon", "\\\\srv\\share\\f.db", true), "\\\\srv\\share\\f.db");
  EXPECT_EQ(caminho_em("/opt/t", "dados/f.db", false), "/opt/t/dados/f.db");
  EXPECT_EQ(caminho_em("/opt/t", "/x", false), "/x");
  EXPECT_TRUE(plataforma::absoluto_windows("C:/x"));
  EXPECT_FALSE(plataforma::absoluto_windows("C:x"));
  EXPECT_FALSE(plataforma::absoluto_windows("\\x"));
}
