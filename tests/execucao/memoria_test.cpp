/*
 * Checks the memory bookkeeping that decides whether another MT5 terminal may start. Small helpers
 * turn a test into a type key and total memory into a reserve; Consumo keeps a running mean of
 * peak gigabytes per key, optionally in a JSON file; Porteiro weighs that mean against a memory
 * probe to admit or refuse. Control runs in a loop: an admitted terminal is registered with its
 * estimate, medir_uso raises its peak, and terminar can feed the peak back to Consumo, which
 * changes later admissions. The Porteiro cases share the Banco fixture, whose probe values must be
 * set before the call that reads them.
 */
#include "quorvex/execucao/memoria.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/sistema_falso.hpp"
#include "quorvex/nucleo/plataforma.hpp"

using namespace quorvex;
using namespace quorvex::memoria;
namespace fs = std::filesystem;

namespace {

TesteMT5 teste(std::string simbolo, std::int64_t modelo, std::int64_t otimizacao) {
  CamposTeste c;
  c.robo = "Experts\\A.ex5";
  c.simbolo = std::move(simbolo);
  c.periodo = "H1";
  c.inicio = "2023.01.01";
  c.fim = "2023.12.31";
  c.modelo = modelo;
  c.otimizacao = otimizacao;
  return TesteMT5(c);
}

using Entradas = std::map<std::string, std::pair<double, std::int64_t>>;

// Flattens the entries into pairs that compare as a whole map. The result is a copy, so indexing
// it with a missing key adds a zero entry there and leaves the Consumo alone.
Entradas entradas(const Consumo& c) {
  Entradas out;
  for (const auto& [k, e] : c.dados()) out[k] = {e.gb, e.n};
  return out;
}

}  // namespace

TEST(Memoria, Reserva) {
  EXPECT_EQ(reserva_gb(8.0), 6.0);
  EXPECT_DOUBLE_EQ(reserva_gb(128.0), 12.8);
  EXPECT_EQ(reserva_gb(60.0), 6.0);
  EXPECT_DOUBLE_EQ(reserva_gb(64.0), 6.4);
  EXPECT_EQ(reserva_gb(32.0, 2.0, 25.0), 8.0);
}

// The symbol is lowercased, with ? for an empty one; models 0 and 4 become ticks and 1, 2 and 3
// barras; optimization values 1 and 2 both give otimizacao. Means are looked up by such text, so a
// changed format would not find those stored before.
TEST(Memoria, TipoDoTeste) {
  EXPECT_EQ(tipo_do_teste(teste("", 1, 0)), "?|barras|teste");
  EXPECT_EQ(tipo_do_teste(teste("XAUUSD", 0, 2)), "xauusd|ticks|otimizacao");
  EXPECT_EQ(tipo_do_teste(teste("EURUSD", 4, 0)), "eurusd|ticks|teste");
  EXPECT_EQ(tipo_do_teste(teste("US500", 3, 0)), "us500|barras|teste");
  EXPECT_EQ(tipo_do_teste(teste("GER40", 2, 1)), "ger40|barras|otimizacao");
}

// Estimate minus peak, cut at zero: 3.0 - 1.25 = 1.75, while a peak of 3.5 gives 0 and not -0.5.
// Without an estimate the answer is 0, whatever the peak.
TEST(Memoria, EmCursoAindaVaiPegar) {
  EXPECT_EQ((EmCurso{"t", 3.0, 1.25, false}.ainda_vai_pegar()), 1.75);
  EXPECT_EQ((EmCurso{"t", 3.0, 3.5, false}.ainda_vai_pegar()), 0.0);
  EXPECT_EQ((EmCurso{"t", std::nullopt, 0.0, false}.ainda_vai_pegar()), 0.0);
  EXPECT_EQ((EmCurso{"t", std::nullopt, 2.0, true}.ainda_vai_pegar()), 0.0);
}

TEST(Memoria, MemoriaDosProcessosPulaOsQueSumiram) {
  apoio::SistemaFalso falso;
  apoio::Instalado inst(&falso);
  auto proc = [&](std::uint64_t bytes, bool negada = false) {
    apoio::SistemaFalso::Proc p;
    p.nome = "metatester64.exe";
    p.residente = bytes;
    p.memoria_negada = negada;
    return falso.adicionar(p);
  };
  // Processes a and b add 0.5 + 1.0. The denied c and the vanished d are left out instead of
  // failing the sum, since a process can end between being listed and being read.
  int a = proc(GB / 2), b = proc(GB), c = proc(GB, true), d = proc(GB);
  falso.remover(d);
  EXPECT_EQ(memoria_dos_processos_gb({}), 0.0);
  EXPECT_EQ(memoria_dos_processos_gb({a, b, c, d}), 1.5);
  // The fake takes total before free, while memoria_do_pc_gb returns free first, the order the
  // probe of Porteiro uses too.
  falso.definir_memoria(16 * GB, 4 * GB);
  EXPECT_EQ(memoria_do_pc_gb(), (std::pair<double, double>{4.0, 16.0}));
}

// Each peak moves the mean by its share of the count: 2.0, then (2.0 + 4.0) / 2 = 3.0, then (3.0 *
// 2 + 6.0) / 3 = 4.0. Means are kept to three decimals. Zero and negative peaks change neither
// mean nor count.
TEST(Consumo, MediaMovelComPesoLimitado) {
  Consumo c;
  EXPECT_EQ(c.estimativa("eurusd|ticks|teste"), std::nullopt);
  c.registrar("x", 2.0);
  EXPECT_EQ(entradas(c)["x"], (std::pair<double, std::int64_t>{2.0, 1}));
  c.registrar("x", 4.0);
  EXPECT_EQ(entradas(c)["x"], (std::pair<double, std::int64_t>{3.0, 2}));
  c.registrar("x", 6.0);
  EXPECT_EQ(entradas(c)["x"], (std::pair<double, std::int64_t>{4.0, 3}));
  EXPECT_EQ(c.estimativa("x"), 4.0);
  c.registrar("y", 1.23456);
  EXPECT_EQ(c.estimativa("y"), 1.235);
  c.registrar("y", 0.0);
  c.registrar("y", -3.0);
  EXPECT_EQ(entradas(c)["y"], (std::pair<double, std::int64_t>{1.235, 1}));
}

// From ten measures on, a new peak weighs one tenth, so the mean can still follow a change. From n
// = 9, (5.0 * 9 + 6.0) / 10 = 5.1; from n = 12 the old mean again counts as nine and gives 5.1,
// where a plain mean would give 5.077.
TEST(Consumo, PesoParaEmDezMasAContagemSegue) {
  apoio::PastaTemporaria tmp;
  for (auto [n, esperado_n] : {std::pair<int, int>{9, 10}, {12, 13}}) {
    apoio::escrever(tmp / "c.json", "{\"t\": {\"gb\": 5.0, \"n\": " + std::to_string(n) + "}}");
    Consumo c(tmp / "c.json");
    c.registrar("t", 6.0);
    EXPECT_EQ(entradas(c)["t"], (std::pair<double, std::int64_t>{5.1, esperado_n})) << n;
  }
}

TEST(Consumo, ArquivoByteAByteERelido) {
  apoio::PastaTemporaria tmp;
  fs::path arq = tmp / "dados/consumo_memoria.json";
  {
    Consumo c(arq);
    // Registered in the opposite of their stored order: the file comes out sorted by key, with
    // non-ASCII characters escaped and the folder dados created on the way.
    c.registrar("eurusd|ticks|teste", 3.0);
    c.registrar("a\xC3\xA7\xC3\xA3o|barras|teste", 1.23456);
  }
  // A text file of the platform: CR LF line ends on Windows.
  EXPECT_EQ(apoio::ler(arq), apoio::texto_do_sistema("{\n"
                                                     "  \"a\\u00e7\\u00e3o|barras|teste\": {\n"
                                                     "    \"gb\": 1.235,\n"
                                                     "    \"n\": 1\n"
                                                     "  },\n"
                                                     "  \"eurusd|ticks|teste\": {\n"
                                                     "    \"gb\": 3.0,\n"
                                                     "    \"n\": 1\n"
                                                     "  }\n"
                                                     "}\n"));
  Consumo de_novo(arq);
  EXPECT_EQ(de_novo.estimativa("eurusd|ticks|teste"), 3.0);
  EXPECT_EQ(de_novo.estimativa("a\xC3\xA7\xC3\xA3o|barras|teste"), 1.235);
  // Only the file itself is left: no temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "dados"), fs::directory_iterator()), 1);
}

TEST(Consumo, SemCaminhoNuncaCriaArquivo) {
  apoio::PastaTemporaria tmp;
  Consumo c;
  c.registrar("t", 2.0);
  EXPECT_EQ(c.estimativa("t"), 2.0);
  EXPECT_TRUE(fs::is_empty(tmp.caminho()));
  Consumo d(tmp / "c.json");
  d.registrar("t", 0.0);  // a peak of nothing writes nothing
  EXPECT_FALSE(fs::exists(tmp / "c.json"));
}

TEST(Consumo, ArquivoRuimComecaVazio) {
  apoio::PastaTemporaria tmp;
  std::vector<std::string> ruins = {
      "\xEF\xBB\xBF{\"t\": {\"gb\": 1.0, \"n\": 1}}",  // byte-order mark
      "{\"t\": {\"gb\": 1.0, \"n\": 1}",              // broken JSON
      "\xFF\xFE{}",                                    // not UTF-8
      "[1, 2]",                                        // not an object
      "\"texto\"",
  };
  // Unusable content counts as no history: the constructor must not throw, and the object must
  // still be able to save. The last check builds a new Consumo, so it proves that the disk copy
  // was replaced.
  for (const auto& conteudo : ruins) {
    apoio::escrever(tmp / "c.json", conteudo);
    Consumo c(tmp / "c.json");
    EXPECT_TRUE(c.dados().empty()) << conteudo;
    c.registrar("novo", 2.0);  // and the next peak overwrites the file
    EXPECT_EQ(Consumo(tmp / "c.json").estimativa("novo"), 2.0);
  }
  fs::remove(tmp / "c.json");
  EXPECT_TRUE(Consumo(tmp / "c.json").dados().empty());
}

// Filtering is per entry, so one bad member does not cost its neighbours. gb must be a number,
// neither negative nor NaN; n must be a whole number of at least 1. An integer gb is accepted, 4
// as 4.0. NaN is not standard JSON, yet it must not make the whole file count as broken.
TEST(Consumo, EntradasDeFormatoErradoSaoDescartadas) {
  apoio::PastaTemporaria tmp;
  apoio::escrever(tmp / "c.json", R"({
    "bom": {"gb": 2.5, "n": 3},
    "sem_gb": {"n": 3},
    "gb_texto": {"gb": "2.5", "n": 3},
    "gb_logico": {"gb": true, "n": 3},
    "n_zero": {"gb": 2.5, "n": 0},
    "n_negativo": {"gb": 2.5, "n": -4},
    "n_real": {"gb": 2.5, "n": 3.5},
    "gb_negativo": {"gb": -1.0, "n": 3},
    "gb_nan": {"gb": NaN, "n": 3},
    "vazio": {},
    "lista": [1, 2],
    "numero": 7,
    "inteiro": {"gb": 4, "n": 1}
  })");
  Consumo c(tmp / "c.json");
  EXPECT_EQ(entradas(c), (Entradas{{"bom", {2.5, 3}}, {"inteiro", {4.0, 1}}}));
  c.registrar("bom", 2.5);
  Consumo relido(tmp / "c.json");
  EXPECT_EQ(entradas(relido), (Entradas{{"bom", {2.5, 4}}, {"inteiro", {4.0, 1}}}));
}

TEST(Consumo, DuasThreadsAoMesmoTempoGuardamTudo) {
  apoio::PastaTemporaria tmp;
  Consumo c(tmp / "c.json");
  // Both threads update and save one object, so Consumo has to serialize map changes and file
  // writes. A lost update, or an older save landing last, would show as a count under 40 in the
  // file.
  auto trabalho = [&](const std::string& tipo) {
    for (int i = 0; i < 40; ++i) c.registrar(tipo, 1.0 + i % 3);
  };
  std::thread t1(trabalho, "a|ticks|teste"), t2(trabalho, "b|ticks|teste");
  t1.join();
  t2.join();
  Consumo relido(tmp / "c.json");
  EXPECT_EQ(relido.dados().size(), 2u);
  EXPECT_EQ(relido.dados()["a|ticks|teste"].n, 40);
  EXPECT_EQ(relido.dados()["b|ticks|teste"].n, 40);
}

TEST(Consumo, GravacaoQueFalhaNaoPerdeAMedida) {
  apoio::PastaTemporaria tmp;
  apoio::escrever(tmp / "arquivo", "x");
  Consumo c(tmp / "arquivo/dentro/c.json");  // its folder cannot be created
  // The parent arquivo is a regular file, so saving fails both times. registrar must absorb that
  // and keep the measures in memory: (3.0 + 5.0) / 2 = 4.0.
  c.registrar("t", 3.0);
  c.registrar("t", 5.0);
  EXPECT_EQ(c.estimativa("t"), 4.0);
}

// ---------------------------------------------------------------------------
// The gatekeeper.

namespace {

// A gatekeeper on a probe the test sets, counting its calls.
struct Banco {
  std::shared_ptr<Consumo> consumo = std::make_shared<Consumo>();
  double livre = 12.0, total = 16.0;
  int chamadas = 0;
  // Declared after the members it uses: it is built from consumo, and its probe reads livre and
  // total through this, so a copied or moved Banco would keep a probe on the old object. Floor 6.0
  // and 10 percent give a reserve of 6.0 for the totals used here, 8 to 32 GB.
  Porteiro porteiro{consumo, 6.0, 10.0, [this] {
                      ++chamadas;
                      return std::pair<double, double>{livre, total};
                    }};
  void medido(const std::string& tipo, double gb) { consumo->registrar(tipo, gb); }
};

}  // namespace

TEST(Porteiro, SozinhoCabeOuNao) {
  Banco b;
  b.medido("t4", 4.0);  // needs 5.2
  struct Caso {
    double livre;
    bool cuidado;
    bool pode;
    const char* motivo;
    bool registrado_com_cuidado;
  };
  // Ordinary admission asks that free minus reserve cover 1.3 times the estimate: 12.0 - 6.0 = 6.0
  // covers 5.2, 10.0 - 6.0 = 4.0 does not. Care drops reserve and margin and asks that 2 GB remain
  // after the bare estimate: 6.0 - 4.0 = 2.0 passes, 5.0 - 4.0 = 1.0 does not.
  std::vector<Caso> casos = {
      {12.0, false, true, "nenhum outro MT5 rodando e cabe", false},
      {10.0, false, false, "sozinho_sem_memoria: 10.0 GB livres - reserva 6.0 GB = 4.0 GB; o teste precisa 5.2 GB", false},
      {10.0, true, true, "com cuidado: 10.0 GB livres, o teste usa ~4.0 GB e sobram ao menos 2 GB para o Windows", true},
      {6.0, true, true, "com cuidado: 6.0 GB livres, o teste usa ~4.0 GB e sobram ao menos 2 GB para o Windows", true},
      {5.0, true, false, "nem com cuidado: 5.0 GB livres; o teste usa ~4.0 GB e o Windows precisa de 2 GB", false},
      {3.0, false, false, "sozinho_sem_memoria: 3.0 GB livres - reserva 6.0 GB = -3.0 GB; o teste precisa 5.2 GB", false},
  };
  for (const auto& c : casos) {
    b.livre = c.livre;
    Admissao a = b.porteiro.tentar_comecar("T1", "t4", c.cuidado);
    EXPECT_EQ(a.pode, c.pode) << c.livre;
    EXPECT_EQ(a.motivo, c.motivo);
    auto r = b.porteiro.em_curso("T1");
    EXPECT_EQ(r.has_value(), c.pode);
    if (r) {
      EXPECT_EQ(r->tipo, "t4");
      EXPECT_EQ(r->estimativa, 4.0);
      EXPECT_EQ(r->pico, 0.0);
      EXPECT_EQ(r->cuidado, c.registrado_com_cuidado);
    }
    // Clears T1 so that the next case is again a terminal alone; false keeps the peak out of
    // Consumo, so the estimate stays 4.0.
    b.porteiro.terminar("T1", false);
  }
  b.medido("t5", 5.0);  // needs 6.5: free minus reserve exactly equal admits
  b.livre = 12.5;
  EXPECT_TRUE(b.porteiro.tentar_comecar("T1", "t5").pode);
  b.porteiro.terminar("T1", false);
  b.livre = 8.5;  // careful: free minus the estimate exactly 2.0 admits
  // Here 8.5 - 6.0 = 2.5 is short of the 6.5 needed, so care decides: 8.5 - 5.0 = 3.5, above 2 GB.
  EXPECT_TRUE(b.porteiro.tentar_comecar("T1", "t5", true).pode);
}

TEST(Porteiro, ComOutrosRodando) {
  Banco b;
  b.total = 32.0;
  b.medido("pesado", 3.0);
  b.medido("leve", 2.0);  // needs 2.6
  // With others running, what they have yet to take is subtracted as well. pesado is estimated at
  // 3.0 and peaked at 1.0, so 12.0 - 6.0 - 2.0 = 4.0 covers the 2.6 that leve needs.
  b.porteiro.comecar("T1", "pesado");
  b.porteiro.medir_uso("T1", 1.0);  // 2.0 still to come
  b.livre = 12.0;
  Admissao a = b.porteiro.avaliar("T2", "leve");
  EXPECT_TRUE(a.pode);
  EXPECT_EQ(a.motivo, "cabe: 4.0 GB disponiveis, precisa 2.6 GB");
  EXPECT_FALSE(b.porteiro.em_curso("T2"));  // avaliar registers nothing
  b.livre = 10.0;
  a = b.porteiro.tentar_comecar("T2", "leve", true);  // care is only for a terminal alone
  EXPECT_FALSE(a.pode);
  EXPECT_EQ(a.motivo,
            "nao cabe: 10.0 GB livres - reserva 6.0 GB - 2.0 GB que os MT5 recem-abertos ainda vao usar = 2.0 GB; "
            "precisa 2.6 GB");
  EXPECT_FALSE(b.porteiro.em_curso("T2"));
  b.livre = 10.75;
  EXPECT_TRUE(b.porteiro.tentar_comecar("T2", "leve").pode);
  // The second admitted terminal, which has taken nothing yet, now counts
  // with its whole estimate against a third.
  b.livre = 12.5;
  a = b.porteiro.tentar_comecar("T3", "leve");
  EXPECT_FALSE(a.pode);
  EXPECT_EQ(a.motivo,
            "nao cabe: 12.5 GB livres - reserva 6.0 GB - 4.0 GB que os MT5 recem-abertos ainda vao usar = 2.5 GB; "
            "precisa 2.6 GB");
}

TEST(Porteiro, TiposNuncaMedidos) {
  Banco b;
  b.livre = 5.9;  // alone it needs only the reserve
  Admissao a = b.porteiro.tentar_comecar("T1", "novo|ticks|teste");
  EXPECT_FALSE(a.pode);
  EXPECT_EQ(a.motivo, "sozinho_sem_memoria: 5.9 GB livres - reserva 6.0 GB = -0.1 GB; o teste precisa 0.0 GB");
  b.livre = 6.0;
  a = b.porteiro.tentar_comecar("T1", "novo|ticks|teste");
  EXPECT_TRUE(a.pode);
  EXPECT_EQ(b.porteiro.em_curso("T1")->estimativa, std::nullopt);

  // A second unmeasured type is refused even with 100 GB free, as there is no estimate to plan
  // with. The reason depends on whether its key is the one being measured now.
  b.chamadas = 0;
  b.livre = 100.0;
  a = b.porteiro.tentar_comecar("T2", "novo|ticks|teste");
  EXPECT_FALSE(a.pode);
  EXPECT_EQ(a.motivo, "primeira medida de 'novo|ticks|teste': um MT5 de cada vez ate medir o consumo");
  a = b.porteiro.tentar_comecar("T2", "outro|barras|teste");
  EXPECT_FALSE(a.pode);
  EXPECT_EQ(a.motivo, "esperando a primeira medida de outro tipo de teste");
  EXPECT_EQ(b.chamadas, 0);  // refused before any probe

  // A measured type still fits beside an unmeasured one (which counts 0).
  b.medido("medido", 2.5);
  // 2.5 * 1.3 = 3.25 against 9.25 - 6.0 - 0 = 3.25: equality admits.
  b.livre = 9.25;
  a = b.porteiro.tentar_comecar("T2", "medido");
  EXPECT_TRUE(a.pode);
  EXPECT_EQ(a.motivo, "cabe: 3.2 GB disponiveis, precisa 3.2 GB");  // 3.25 to the even tenth
}

TEST(Porteiro, NuncaMedidoAoLadoDeMedidosUsaAMaiorEstimativa) {
  Banco b;
  b.total = 32.0;
  b.medido("a", 2.0);
  b.medido("b", 5.0);
  b.porteiro.comecar("T1", "a");
  b.porteiro.comecar("T2", "b");
  // Peaks equal to the estimates bring what T1 and T2 may still take to zero.
  b.porteiro.medir_uso("T1", 2.0);
  b.porteiro.medir_uso("T2", 5.0);
  b.livre = 12.5;  // 6.5 left; the unmeasured type borrows 5.0 -> needs 6.5
  Admissao a = b.porteiro.tentar_comecar("T3", "novo");
  EXPECT_TRUE(a.pode);
  EXPECT_EQ(a.motivo, "cabe: 6.5 GB disponiveis, precisa 6.5 GB");
  EXPECT_EQ(b.porteiro.em_curso("T3")->estimativa, std::nullopt);  // registered without the borrowed one
}

TEST(Porteiro, TerminalQuePedeDeNovoNaoContaContraSiMesmo) {
  Banco b;
  b.medido("t", 5.0);
  b.porteiro.tentar_comecar("T1", "t");
  b.porteiro.medir_uso("T1", 3.0);
  // 12.5 - 6.0 = 6.5 equals the need of 5.0 * 1.3, which leaves no room for a further deduction.
  b.livre = 12.5;
  Admissao a = b.porteiro.tentar_comecar("T1", "t");
  EXPECT_TRUE(a.pode);
  EXPECT_EQ(a.motivo, "nenhum outro MT5 rodando e cabe");
  EXPECT_EQ(b.porteiro.em_curso("T1")->pico, 0.0);
  EXPECT_EQ(b.porteiro.nomes_em_curso(), std::vector<std::string>{"T1"});
}

TEST(Porteiro, EmPerigoSoOsComCuidadoAbaixoDoPiso) {
  Banco b;
  b.medido("t", 4.0);
  b.livre = 7.0;
  // 7.0 - 6.0 = 1.0 misses the 5.2 needed, so T1 gets in by care, with 7.0 - 4.0 = 3.0 to spare.
  // comecar registers T2 without asking and without that mark.
  ASSERT_TRUE(b.porteiro.tentar_comecar("T1", "t", true).pode);  // careful
  b.porteiro.comecar("T2", "t");                                  // normal
  b.livre = 2.0;
  EXPECT_TRUE(b.porteiro.em_perigo().empty());
  b.livre = 1.9;
  EXPECT_EQ(b.porteiro.em_perigo(), std::vector<std::string>{"T1"});
  EXPECT_EQ(b.porteiro.nomes_em_curso(), (std::vector<std::string>{"T1", "T2"}));  // they stay registered
}

TEST(Porteiro, NuncaCabe) {
  Banco b;
  b.total = 8.0;  // reserve 6.0, room 2.0
  EXPECT_FALSE(b.porteiro.nunca_cabe("nunca medido"));
  b.medido("t3", 3.0);
  // The question is about total memory, not what is free now: t3 needs 3.9 and the empty machine
  // offers 8.0 - 6.0 = 2.0, so waiting would not help. An unmeasured type has no need to compare
  // and gets its chance.
  EXPECT_TRUE(b.porteiro.nunca_cabe("t3"));
  b.medido("justo", 5.0);
  b.total = 12.5;  // room exactly the need
  EXPECT_FALSE(b.porteiro.nunca_cabe("justo"));
  EXPECT_DOUBLE_EQ(b.porteiro.reserva(), 6.0);
}

TEST(Porteiro, MedirUsoETerminarAlimentamOConsumo) {
  Banco b;
  b.porteiro.comecar("T1", "t");
  b.porteiro.medir_uso("T1", 2.0);
  b.porteiro.medir_uso("T1", 1.0);  // lower: ignored
  b.porteiro.medir_uso("T9", 9.0);  // not registered: ignored
  EXPECT_EQ(b.porteiro.em_curso("T1")->pico, 2.0);
  b.porteiro.terminar("T1", true);
  EXPECT_EQ(b.consumo->estimativa("t"), 2.0);
  EXPECT_TRUE(b.porteiro.nomes_em_curso().empty());

  // The stored count is the witness: a peak ended with false, a zero peak and an unknown name add
  // no measure, so n is still 1 at the end.
  b.porteiro.comecar("T1", "t");
  b.porteiro.medir_uso("T1", 4.0);
  b.porteiro.terminar("T1", false);  // measure not used
  b.porteiro.comecar("T2", "t");
  b.porteiro.terminar("T2", true);   // peak 0: nothing fed
  b.porteiro.terminar("T3", true);   // unknown: nothing
  EXPECT_EQ(b.consumo->dados()["t"].n, 1);
}

// Deciding and registering must be one indivisible step. Once a thread is in, its untouched
// estimate leaves 12.0 - 6.0 - 4.0 = 2.0 for the others, short of 5.2; with the two steps apart,
// several could see 6.0 and start together.
TEST(Porteiro, DoisTerminaisNaoPassamPelaMesmaMemoria) {
  Banco b;
  b.medido("t", 4.0);  // needs 5.2; 12 free - 6 reserve = 6: room for one
  std::atomic<int> admitidos{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] { admitidos += b.porteiro.tentar_comecar("T" + std::to_string(i), "t").pode; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(admitidos, 1);
}
