// The panel, queue, agent, results, filter editor, trades, exports, deletions
// and portfolio services of the web interface, over real HTTP to a server on a
// free port over a temporary program folder.
#include "quorvex/web/tela.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <zip.h>

#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/captura_log.hpp"
#include "apoio/ollama.hpp"
#include "apoio/sistema_falso.hpp"
#include "quorvex/execucao/memoria.hpp"
#include "quorvex/nucleo/banco.hpp"
#include "quorvex/nucleo/cliente_http.hpp"
#include "quorvex/nucleo/datahora.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/resultados/biblioteca.hpp"
#include "quorvex/resultados/explicar.hpp"
#include "quorvex/resultados/ia_local.hpp"
#include "quorvex/resultados/lixeira_testes.hpp"
#include "quorvex/resultados/walkforward.hpp"
#include "quorvex/servicos/acoes.hpp"
#include "quorvex/servicos/termos.hpp"
#include "quorvex/testes/fila.hpp"
#include "quorvex/testes/teste.hpp"

namespace fs = std::filesystem;
using namespace quorvex;
using namespace quorvex::tela;

namespace {

// --- a small writer of tester reports (UTF-16LE .htm, as the tester saves them)

struct Lance {
  std::string hora;     // "2021.03.01 10:15:00"
  std::string tipo;     // "buy" / "sell"
  std::string direcao;  // "in" / "out"
  double volume = 1.0;
  double preco = 1.1;
  double lucro = 0.0;
  std::string comentario;
};

std::string num(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

std::string relatorio_htm(const std::vector<Lance>& negocios) {
  std::string h =
      "<html><head><title>Strategy Tester Report</title></head><body>\r\n<table>\r\n"
      "<tr><td colspan=\"13\"><b>Strategy Tester Report</b></td></tr>\r\n"
      "<tr><td colspan=\"13\"><b>Corretora-Demo (Build 4321)</b></td></tr>\r\n"
      "<tr><td>Expert:</td><td><b>Robo</b></td></tr>\r\n<tr><td>Symbol:</td><td>EURUSD</td></tr>\r\n"
      "<tr><td>Inputs:</td><td>Lots=0.1</td></tr>\r\n</table>\r\n<table>\r\n"
      "<tr><th colspan=\"13\"><b>Deals</b></th></tr>\r\n<tr><td>Time</td><td>Deal</td><td>Symbol</td><td>Type</td>"
      "<td>Direction</td><td>Volume</td><td>Price</td><td>Order</td><td>Commission</td><td>Swap</td><td>Profit</td>"
      "<td>Balance</td><td>Comment</td></tr>\r\n"
      "<tr><td>2021.01.01 00:00:00</td><td>1</td><td></td><td>balance</td><td></td><td></td><td></td><td></td>"
      "<td>0.00</td><td>0.00</td><td>10 000.00</td><td>10 000.00</td><td></td></tr>\r\n";
  double saldo = 10000;
  int n = 2;
  for (const auto& d : negocios) {
    saldo += d.lucro;
    h += "<tr><td>" + d.hora + "</td><td>" + std::to_string(n) + "</td><td>EURUSD</td><td>" + d.tipo + "</td><td>" +
         d.direcao + "</td><td>" + num(d.volume) + "</td><td>" + std::to_string(d.preco) + "</td><td>" +
         std::to_string(n) + "</td><td>0.00</td><td>0.00</td><td>" + num(d.lucro) + "</td><td>" + num(saldo) +
         "</td><td>" + d.comentario + "</td></tr>\r\n";
    ++n;
  }
  h += "</table></body></html>\r\n";
  return "\xFF\xFE" + utf8_para_utf16le(h);
}

/// `n` trades a day apart from 2021-01-04: wins of `ganho`, every third a
/// loss of `perda`.
std::vector<Lance> serie(int n, double ganho = 30, double perda = -20, double volume = 1.0) {
  std::vector<Lance> v;
  for (int i = 0; i < n; ++i) {
    const auto t = *DataHora::de(2021, 1, 4) ;
    const DataHora d{t.segundos + i * 86400LL};
    const std::string dia = substituir(d.texto().substr(0, 10), "-", ".");
    v.push_back({dia + " 09:00:00", "buy", "in", volume, 1.1, 0, ""});
    v.push_back({dia + " 15:00:00", "sell", "out", volume, 1.1, i % 3 == 2 ? perda : ganho, ""});
  }
  return v;
}

TesteMT5 teste_de(const std::string& robo, const std::string& rotulo, std::string simbolo = "EURUSD") {
  CamposTeste c;
  c.robo = "Experts\\" + robo + ".ex5";
  c.simbolo = std::move(simbolo);
  c.periodo = "H1";
  c.inicio = "2021.01.01";
  c.fim = "2022.12.31";
  c.modelo = 1;
  c.rotulo = rotulo;
  c.parametros["Lots"] = Json(0.1);
  return TesteMT5(c);
}

/// A library row with the result columns the filter reads.
Json linha(const std::string& teste, const std::string& bateria, const std::string& robo, double trades,
           double ret_dd_ano, double pf, double ret_dd, double dd, double rodado = 1) {
  char quando[32];
  std::snprintf(quando, sizeof quando, "2024-01-%02d 10:00", static_cast<int>(rodado));
  return Json::object({{"teste", teste},     {"bateria", bateria},       {"robo", robo},     {"simbolo", "EURUSD"},
                       {"periodo", "H1"},    {"modelo", 1},              {"inicio", "2021.01.01"},
                       {"fim", "2022.12.31"}, {"rodado_em", quando},     {"trades", trades},
                       {"lucro", ret_dd * dd}, {"pf", pf},               {"dd", dd},         {"ret_dd", ret_dd},
                       {"ret_dd_ano", ret_dd_ano}, {"anos_negativos", 0}});
}

/// A program folder with a page folder, terms accepted, and a server on a
/// free port over them, stopped at the end.
struct Tela : ::testing::Test {
  apoio::PastaTemporaria raiz;
  apoio::PastaTemporaria web;
  std::unique_ptr<App> app;
  std::unique_ptr<Servidor> servidor;

  void SetUp() override {
    apoio::escrever(web / "index.html", "<html></html>");
    definir_web(web.caminho());
    App::reiniciar_estado();
    termos::aceitar(raiz.caminho(), termos::VERSAO, true, "pt");
    app = std::make_unique<App>(raiz.caminho(), config());
    servidor = rodar_em_segundo_plano(*app, 0);
  }
  void TearDown() override {
    servidor->parar();
    definir_web({});
    App::reiniciar_estado();
  }
  virtual Config config() { return Config{}; }

  fs::path dados(const std::string& rel) const { return raiz / ("dados/" + rel); }
  Fila fila() const { return Fila(dados("fila.db"), 2, 10.0); }
  Biblioteca bib() const { return Biblioteca(dados("biblioteca.db")); }

  http::Resposta pedir(const std::string& metodo, const std::string& alvo, const std::optional<std::string>& corpo) const {
    http::Pedido p;
    p.metodo = metodo;
    p.url = "http://127.0.0.1:" + std::to_string(servidor->porta()) + alvo;
    if (corpo) {
      p.cabecalhos = {{"X-Tarvelon", "1"}, {"Content-Type", "application/json"}};
      p.corpo = *corpo;
    }
    p.tempo_s = 120;
    return http::pedir(p);
  }
  /// GET: the JSON reply of a 200, else fails the test and answers null.
  Json get(const std::string& alvo) const {
    auto r = pedir("GET", alvo, std::nullopt);
    EXPECT_EQ(r.status, 200) << alvo << ": " << r.corpo;
    return r.status == 200 ? ler_json(r.corpo) : Json();
  }
  Json post(const std::string& alvo, const Json& corpo = Json::object()) const {
    auto r = pedir("POST", alvo, escrever_json(corpo));
    EXPECT_EQ(r.status, 200) << alvo << ": " << r.corpo;
    return r.status == 200 ? ler_json(r.corpo) : Json();
  }
  /// The refusal of a request that must answer 400.
  std::string recusa(const std::string& metodo, const std::string& alvo, const Json& corpo = Json::object()) const {
    auto r = pedir(metodo, alvo, metodo == "POST" ? std::optional(escrever_json(corpo)) : std::nullopt);
    EXPECT_EQ(r.status, 400) << alvo << ": " << r.corpo;
    try {
      return ler_json(r.corpo).value("erro", std::string("?"));
    } catch (...) {
      return r.corpo;
    }
  }

  /// A finished single test: queued, reserved, done with a report that holds
  /// `negocios`, in battery `bateria`. Not in the library until a catch-up.
  std::string feito(Fila& f, const std::string& bateria, const TesteMT5& t, const std::vector<Lance>& negocios) {
    f.adicionar(bateria, {t});
    auto r = f.reservar("T1", false, false);
    EXPECT_TRUE(r && r->id == t.id());
    const fs::path rel = dados("relatorios/" + bateria + "/" + t.id() + ".htm");
    apoio::escrever(rel, relatorio_htm(negocios));
    f.concluir(*r, rel.string());
    return t.id();
  }
};

std::vector<std::string> chaves(const Json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

std::vector<std::string> ids_de(const Json& lista, const char* k = "teste") {
  std::vector<std::string> r;
  for (const Json& x : lista) r.push_back(x[k].get<std::string>());
  return r;
}

// --- reading a workbook back: its sheets, each as rows of cells

struct Celula {
  char tipo = ' ';  // 's' text, 'n' number, 'b' boolean
  std::string valor;
  bool formula = false;
  std::string formato = {};  // the cell's number format code ("0.0%"), empty for the general one
  bool operator==(const Celula& o) const { return tipo == o.tipo && valor == o.valor; }
};
using Folha = std::vector<std::vector<Celula>>;

std::string entrada_zip(zip_t* z, const std::string& nome) {
  zip_stat_t st;
  if (zip_stat(z, nome.c_str(), 0, &st) != 0) return {};
  zip_file_t* f = zip_fopen(z, nome.c_str(), 0);
  if (!f) return {};
  std::string r(st.size, '\0');
  zip_fread(f, r.data(), st.size);
  zip_fclose(f);
  return r;
}

/// Sheet name -> rows (cells by column, empty cells as tipo ' '), in order.
std::vector<std::pair<std::string, Folha>> ler_planilha(const std::string& bytes) {
  std::vector<std::pair<std::string, Folha>> r;
  zip_error_t erro;
  zip_error_init(&erro);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &erro);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &erro);
  if (!z) {
    ADD_FAILURE() << "nao e um zip";
    return r;
  }
  std::vector<std::string> compartilhadas;
  pugi::xml_document ss;
  const std::string ss_txt = entrada_zip(z, "xl/sharedStrings.xml");
  if (ss.load_string(ss_txt.c_str()))
    for (auto si : ss.child("sst").children("si")) compartilhadas.push_back(si.child("t").text().get());
  // Number formats: the cell's style index -> its format's code.
  std::map<std::string, std::string> codigos;
  std::vector<std::string> formato_do_estilo;
  pugi::xml_document st;
  const std::string st_txt = entrada_zip(z, "xl/styles.xml");
  if (st.load_string(st_txt.c_str())) {
    for (auto f : st.child("styleSheet").child("numFmts").children("numFmt"))
      codigos[f.attribute("numFmtId").value()] = f.attribute("formatCode").value();
    for (auto xf : st.child("styleSheet").child("cellXfs").children("xf")) {
      auto it = codigos.find(xf.attribute("numFmtId").value());
      formato_do_estilo.push_back(it == codigos.end() ? std::string() : it->second);
    }
  }
  pugi::xml_document wb;
  const std::string wb_txt = entrada_zip(z, "xl/workbook.xml");
  wb.load_string(wb_txt.c_str());
  int n = 0;
  for (auto s : wb.child("workbook").child("sheets").children("sheet")) {
    ++n;
    Folha folha;
    pugi::xml_document doc;
    const std::string txt = entrada_zip(z, "xl/worksheets/sheet" + std::to_string(n) + ".xml");
    doc.load_string(txt.c_str());
    for (auto row : doc.child("worksheet").child("sheetData").children("row")) {
      const size_t l = std::stoul(row.attribute("r").value()) - 1;
      if (folha.size() <= l) folha.resize(l + 1);
      for (auto c : row.children("c")) {
        std::string ref = c.attribute("r").value();
        size_t col = 0;
        for (char ch : ref) {
          if (ch < 'A' || ch > 'Z') break;
          col = col * 26 + static_cast<size_t>(ch - 'A' + 1);
        }
        --col;
        if (folha[l].size() <= col) folha[l].resize(col + 1);
        Celula cel;
        const std::string t = c.attribute("t").value();
        const std::string v = c.child("v").text().get();
        cel.formula = !c.child("f").empty();
        if (!c.attribute("s").empty()) {
          const size_t e = std::stoul(c.attribute("s").value());
          if (e < formato_do_estilo.size()) cel.formato = formato_do_estilo[e];
        }
        if (t == "s") {
          cel.tipo = 's';
          cel.valor = compartilhadas.at(std::stoul(v));
        } else if (t == "b") {
          cel.tipo = 'b';
          cel.valor = v;
        } else if (t == "str" || t == "inlineStr") {
          cel.tipo = 's';
          cel.valor = t == "str" ? v : c.child("is").child("t").text().get();
        } else {
          cel.tipo = 'n';
          cel.valor = v;
        }
        folha[l][col] = cel;
      }
    }
    r.emplace_back(s.attribute("name").value(), std::move(folha));
  }
  zip_close(z);
  return r;
}

/// How sheet `n` (from 1) of a workbook shows: its frozen pane ("ySplit=1
/// frozen", or empty) and the range of its filter buttons (or empty).
std::pair<std::string, std::string> vista_da_folha(const std::string& bytes, int n) {
  zip_error_t erro;
  zip_error_init(&erro);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &erro);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &erro);
  if (!z) return {};
  pugi::xml_document doc;
  const std::string txt = entrada_zip(z, "xl/worksheets/sheet" + std::to_string(n) + ".xml");
  zip_close(z);
  doc.load_string(txt.c_str());
  const auto folha = doc.child("worksheet");
  std::string pane;
  if (auto p = folha.child("sheetViews").child("sheetView").child("pane"))
    pane = std::string("ySplit=") + p.attribute("ySplit").value() + " " + p.attribute("state").value();
  return {pane, folha.child("autoFilter").attribute("ref").value()};
}

/// The spreadsheet's name of column `c` (from 0): A, ..., Z, AA, ...
std::string letra_da_coluna(size_t c) {
  std::string r;
  for (++c; c > 0; c = (c - 1) / 26) r.insert(r.begin(), static_cast<char>('A' + (c - 1) % 26));
  return r;
}

std::vector<std::string> textos(const std::vector<Celula>& linha) {
  std::vector<std::string> r;
  for (const Celula& c : linha) r.push_back(c.valor);
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Results screen

TEST_F(Tela, ResultadosMotivosForaMelhoresEOverfit) {
  // Alpha in battery B twice (both approved, the second the better), once in
  // B2; a robot broken by two rules; two out-of-sample rows judged by
  // min_ret_dd 2.0 alone whatever the user's rules say.
  bib().guardar({linha("a1__0000000001", "B", "C:\\Robos\\Alpha.ex5", 300, 2.0, 2.0, 3.0, 100, 5),
                 linha("a2__0000000002", "B", "C:\\Robos\\Alpha.ex5", 300, 3.0, 2.0, 4.0, 100, 4),
                 linha("a3__0000000003", "B2", "C:\\Robos\\Alpha.ex5", 300, 1.5, 2.0, 2.0, 100, 3),
                 linha("r1__0000000004", "B", "Experts/Beta.ex5", 100, 2.0, 1.2, 5.0, 100, 2),
                 linha("f1__0000000005", "B_fora", "Gama.ex5", 10, 0.1, 0.5, 2.5, 100, 1),
                 linha("f2__0000000006", "B_fora", "Gama.ex5", 500, 9.0, 3.0, 1.5, 100, 6)});
  const Json r = get("/api/resultados");
  EXPECT_EQ(chaves(r), (std::vector<std::string>{"total", "aprovados", "reprovados", "regras", "regras_fora",
                                                 "fora_inicio"}));
  EXPECT_EQ(r["total"], 6);
  // The filter's order: larger ret_dd first.
  EXPECT_EQ(ids_de(r["aprovados"]),
            (std::vector<std::string>{"a2__0000000002", "a1__0000000001", "f1__0000000005", "a3__0000000003"}));
  // Ordinary rows first, then the out-of-sample ones.
  EXPECT_EQ(ids_de(r["reprovados"]), (std::vector<std::string>{"r1__0000000004", "f2__0000000006"}));
  std::vector<std::string> esperadas = COLUNAS_RESULTADOS;
  esperadas.push_back("melhor");
  esperadas.push_back("versoes");
  esperadas.push_back("diferencas");
  EXPECT_EQ(chaves(r["aprovados"][0]), esperadas);
  std::map<std::string, Json> por;
  for (const Json& l : r["aprovados"]) por[l["teste"]] = l;
  EXPECT_EQ(por["a2__0000000002"]["robo"], "Alpha");
  EXPECT_EQ(por["a2__0000000002"]["melhor"], true);
  EXPECT_EQ(por["a2__0000000002"]["versoes"], 2);
  EXPECT_EQ(por["a1__0000000001"]["melhor"], false);
  EXPECT_EQ(por["a1__0000000001"]["versoes"], 2);
  EXPECT_EQ(por["a3__0000000003"]["melhor"], true);  // the same robot in another battery
  EXPECT_EQ(por["a3__0000000003"]["versoes"], 1);
  EXPECT_EQ(por["f1__0000000005"]["melhor"], true);
  for (const Json& l : r["aprovados"]) {
    EXPECT_TRUE(l.contains("overfit") && l.contains("overfit_nivel") && l.contains("overfit_usadas"));
    EXPECT_TRUE(l["overfit_usadas"].is_number());
  }
  const Json& r1 = r["reprovados"][0];
  EXPECT_EQ(r1["robo"], "Beta");
  EXPECT_EQ(chaves(r1).end()[-2], "motivo");
  EXPECT_EQ(chaves(r1).back(), "diferencas");
  // Two broken rules: two sentences with the row's own values.
  EXPECT_EQ(dividir(r1["motivo"].get<std::string>(), "; ").size(), 2u) << r1["motivo"];
  EXPECT_NE(r1["motivo"].get<std::string>().find("100"), std::string::npos);
  const Json& f2 = r["reprovados"][1];
  EXPECT_EQ(dividir(f2["motivo"].get<std::string>(), "; ").size(), 1u) << f2["motivo"];
  EXPECT_NE(f2["motivo"].get<std::string>().find("1,5"), std::string::npos) << f2["motivo"];
  // The rules without their comment keys; the default file was created.
  EXPECT_EQ(r["regras"]["min_trades"], 200);
  for (auto it = r["regras"].begin(); it != r["regras"].end(); ++it) EXPECT_NE(it.key()[0], '_');
  EXPECT_EQ(r["regras_fora"], Json::object({{"min_ret_dd", 2.0}}));
  EXPECT_EQ(r["fora_inicio"], "2026.01.01");
  EXPECT_TRUE(fs::exists(dados("filtro.json")));
  // No queue was created by reading.
  EXPECT_FALSE(fs::exists(dados("fila.db")));
}

// Tests of one robot in one battery read alike in the table; each row says
// what tells it apart: the pass it confirms and the inputs that differ.
TEST_F(Tela, ResultadosDizemOQueDistingueTestesDoMesmoRobo) {
  auto com = [](Json l, const Json& params) {
    l["parametros"] = params;
    return l;
  };
  bib().guardar({com(linha("ema__passe12__0000000001", "C", "Experts\\EmaCross.ex5", 300, 2.0, 2.0, 3.0, 100, 1),
                     {{"Periodo", 45}, {"Limite", 0.5}, {"Janela", 18}}),
                 com(linha("ema__passe7__0000000002", "C", "Experts\\EmaCross.ex5", 300, 2.0, 2.0, 4.0, 100, 2),
                     {{"Periodo", 50}, {"Limite", 0.5}, {"Janela", 18.0}, {"Extra", true}}),
                 com(linha("ema__passe30__0000000003", "C", "Outra\\EmaCross.ex5", 300, 2.0, 2.0, 5.0, 100, 3),
                     {{"Periodo", 45}, {"Limite", 0.7}, {"Janela", 18}}),
                 com(linha("beta__0000000004", "C", "Experts\\Beta.ex5", 300, 2.0, 2.0, 2.0, 100, 4), {{"Periodo", 1}}),
                 com(linha("ema__passe3__0000000005", "D", "Experts\\EmaCross.ex5", 300, 2.0, 2.0, 2.5, 100, 5),
                     {{"Periodo", 9}})});
  const Json r = get("/api/resultados");
  std::map<std::string, Json> d;
  for (const char* lista : {"aprovados", "reprovados"})
    for (const Json& l : r[lista]) d[l["teste"]] = l["diferencas"];
  ASSERT_EQ(d.size(), 5u);
  // One robot by its screen name in battery C: the pass, then the inputs
  // that are not alike in the three (18 and 18.0 are one value; an input
  // only one row stores differs).
  // The library keeps a test's inputs by name.
  EXPECT_EQ(d["ema__passe12__0000000001"], Json::parse(R"({"passe": 12, "entradas": {"Limite": 0.5, "Periodo": 45}})"));
  EXPECT_EQ(d["ema__passe7__0000000002"],
            Json::parse(R"({"passe": 7, "entradas": {"Extra": true, "Limite": 0.5, "Periodo": 50}})"));
  EXPECT_EQ(d["ema__passe30__0000000003"], Json::parse(R"({"passe": 30, "entradas": {"Limite": 0.7, "Periodo": 45}})"));
  // Alone in their group: the pass only, or nothing.
  EXPECT_EQ(d["beta__0000000004"], Json::object());
  EXPECT_EQ(d["ema__passe3__0000000005"], Json::parse(R"({"passe": 3})"));
}

TEST_F(Tela, ResultadosDeBibliotecaVaziaESemRegras) {
  const Json r = get("/api/resultados");
  EXPECT_EQ(r["total"], 0);
  EXPECT_EQ(r["aprovados"], Json::array());
  EXPECT_EQ(r["reprovados"], Json::array());
  EXPECT_EQ(r["regras_fora"], Json::object({{"min_ret_dd", 2.0}}));
  // An empty rule set approves every ordinary row; "_fora" rows stay judged.
  bib().guardar({linha("x__0000000001", "B", "R.ex5", 1, 0, 0.1, -1, 10),
                 linha("y__0000000002", "B_fora", "R.ex5", 1, 0, 0.1, 1.0, 10)});
  const Json s = app->resultados(Json::object());
  EXPECT_EQ(ids_de(s["aprovados"]), std::vector<std::string>{"x__0000000001"});
  EXPECT_EQ(ids_de(s["reprovados"]), std::vector<std::string>{"y__0000000002"});
}

TEST_F(Tela, RecuperacaoDaBibliotecaComFalhaLembrada) {
  apoio::CapturaLog log;
  Fila f = fila();
  const std::string bom = feito(f, "B", teste_de("RoboA", "a"), serie(5));
  const std::string ruim = feito(f, "B", teste_de("RoboB", "b"), {});
  fs::remove(dados("relatorios/B/" + ruim + ".htm"));  // a report that cannot be read
  // An optimization finished with its sheet ("... .XML"): never a library row.
  TesteMT5 otim = teste_de("RoboC", "c");
  otim.otimizacao = 1;
  f.adicionar("B", {otim});
  auto r = f.reservar("T1");
  ASSERT_TRUE(r);
  apoio::escrever(dados("relatorios/B/" + otim.id() + ".XML"), "<x/>");
  f.concluir(*r, dados("relatorios/B/" + otim.id() + ".XML").string());

  EXPECT_EQ(get("/api/resultados")["total"], 1);
  EXPECT_EQ(bib().ids(), std::vector<std::string>{bom});
  EXPECT_EQ(log.contar("Resultados: nao deu para apurar " + ruim), 1);
  // Later reads of this process neither retry nor warn again.
  get("/api/resultados");
  get("/api/resultados");
  EXPECT_EQ(log.contar("nao deu para apurar"), 1);
  // A new process (its state anew) tries once more.
  App::reiniciar_estado();
  get("/api/resultados");
  EXPECT_EQ(log.contar("nao deu para apurar " + ruim), 2);
}

TEST_F(Tela, RecuperacaoVaiPeloFimDeCadaTesteEntreDuasOlhadas) {
  // Between two looks of the screens a tallied test goes back to the queue
  // (its library row gone, its report still there), another finishes, goes
  // back and finishes again, a third is new: the catch-up tallies by where
  // each one ended, never by a state the queue left.
  Fila f = fila();
  const std::string a = feito(f, "B", teste_de("RoboA", "a"), serie(5));
  const std::string volta = feito(f, "B", teste_de("RoboB", "b"), serie(5));
  EXPECT_EQ(get("/api/resultados")["total"], 2);
  const std::string de_novo = feito(f, "B", teste_de("RoboC", "c"), serie(4));
  const std::string nova = feito(f, "B", teste_de("RoboD", "d"), serie(6));
  {
    banco::Conexao(dados("biblioteca.db"), 5).executar("DELETE FROM resultados WHERE teste = '" + volta + "'");
    banco::Conexao con(dados("fila.db"), 5);
    con.executar("UPDATE testes SET estado = 'pendente' WHERE id = '" + volta + "'");
    con.executar("UPDATE testes SET estado = 'pendente' WHERE id = '" + de_novo + "'");
    con.executar("UPDATE testes SET estado = 'feito' WHERE id = '" + de_novo + "'");
  }
  EXPECT_EQ(get("/api/resultados")["total"], 3);
  auto ordenados = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(ordenados(bib().ids()), ordenados({a, de_novo, nova}));
  // The one sent back finishes again: now it is tallied again.
  banco::Conexao(dados("fila.db"), 5).executar("UPDATE testes SET estado = 'feito' WHERE id = '" + volta + "'");
  EXPECT_EQ(get("/api/resultados")["total"], 4);
  EXPECT_EQ(ordenados(bib().ids()), ordenados({a, volta, de_novo, nova}));
}

TEST_F(Tela, UmaRecuperacaoLentaNaoFazOutroPedidoEsperar) {
#ifdef _WIN32
  GTEST_SKIP() << "um cano com nome numa pasta comum nao existe no Windows";
#else
  Fila f = fila();
  feito(f, "B", teste_de("RoboA", "a"), serie(5));
  get("/api/resultados");
  // The next finished test's report is a pipe: its catch-up reads until the
  // test writes the report into it.
  TesteMT5 t = teste_de("RoboB", "b");
  f.adicionar("B", {t});
  auto r = f.reservar("T1");
  ASSERT_TRUE(r);
  const fs::path cano = dados("relatorios/B/" + t.id() + ".htm");
  ASSERT_EQ(::mkfifo(cano.c_str(), 0600), 0);
  f.concluir(*r, cano.string());

  Json lento;
  std::thread primeiro([&] { lento = get("/api/resultados"); });
  // Wait until that request holds the catch-up.
  for (int i = 0; i < 6000; ++i) {
    if (!App::_trava_sinc.try_lock()) break;
    App::_trava_sinc.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto t0 = std::chrono::steady_clock::now();
  const Json rapido = get("/api/resultados");
  const double passou = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(rapido["total"], 1);  // without the test being stored
  EXPECT_LT(passou, 30.0);
  {
    std::ofstream escrita(cano, std::ios::binary);
    escrita << relatorio_htm(serie(4));
  }
  primeiro.join();
  EXPECT_EQ(lento["total"], 2);
  EXPECT_EQ(get("/api/resultados")["total"], 2);
#endif
}

TEST_F(Tela, MedidorDeOverfitDeUmTeste) {
  bib().guardar({linha("a__0000000001", "B", "C:\\Robos\\Alpha.ex5", 300, 2.0, 2.0, 3.0, 100)});
  const Json o = get("/api/overfit?teste=a__0000000001");
  EXPECT_EQ(chaves(o), (std::vector<std::string>{"teste", "robo", "nota", "nivel", "usadas", "total", "itens",
                                                 "walkforward"}));
  EXPECT_EQ(o["teste"], "a__0000000001");
  EXPECT_EQ(o["robo"], "Alpha");
  EXPECT_EQ(recusa("GET", "/api/overfit"), "diga qual teste");
  EXPECT_EQ(recusa("GET", "/api/overfit?teste=nao__existe"), "teste nao encontrado na biblioteca");
}

TEST_F(Tela, ExplicarPelaIaLocal) {
  bib().guardar({linha("a__0000000001", "B", "C:\\Robos\\Alpha.ex5", 300, 2.0, 2.0, 3.0, 100)});
  int porta_morta = 0;
  {
    apoio::Ollama ia(Json{{"chat", {{"resposta", "O robo foi aprovado."}}}});
    porta_morta = ia.porta();
    apoio::IaEm e(ia.endereco());
    const Json r = post("/api/explicar", {{"teste", "a__0000000001"}});
    EXPECT_EQ(chaves(r), (std::vector<std::string>{"texto", "modelo", "segundos"}));
    EXPECT_EQ(r["texto"], "O robo foi aprovado.");
    EXPECT_EQ(r["modelo"], "qwen3:32b");
    // The points went to the model, never the row.
    const auto pedidos = ia.pedidos();
    ASSERT_FALSE(pedidos.empty());
    EXPECT_EQ(pedidos.back()["alvo"], "/api/chat");

    ia.cenario(Json{{"chat", {{"resposta", "Lucro de 98765,43 garantido."}}}});
    const std::string inventado = recusa("POST", "/api/explicar", {{"teste", "a__0000000001"}});
    EXPECT_EQ(inventado.rfind("a IA escreveu número(s) que não estão no diagnóstico (", 0), 0u) << inventado;
    ia.cenario(Json{{"chat", {{"resposta", ""}}}});
    EXPECT_EQ(recusa("POST", "/api/explicar", {{"teste", "a__0000000001"}}), "a IA local respondeu vazio");
    ia.cenario(Json{{"chat", {{"status", 500}, {"corpo", "{\"error\": \"sem memoria\"}"}}}});
    EXPECT_EQ(recusa("POST", "/api/explicar", {{"teste", "a__0000000001"}}),
              "o Ollama recusou o pedido (500: sem memoria)");
  }
  // The model server is down.
  apoio::IaEm e("http://127.0.0.1:" + std::to_string(porta_morta));
  EXPECT_EQ(recusa("POST", "/api/explicar", {{"teste", "a__0000000001"}}),
            "a IA local (Ollama) não está aberta neste PC");
  EXPECT_EQ(recusa("POST", "/api/explicar", {{"teste", ""}}), "diga qual teste");
  EXPECT_EQ(recusa("POST", "/api/explicar", {{"teste", "x__y"}}), "teste nao encontrado na biblioteca");
}

// ---------------------------------------------------------------------------
// Queue actions

namespace {

/// `n` tests of battery `b` (labels prefixo0, prefixo1, ...), queued and then
/// each reserved and finished (done, with a report path that holds nothing)
/// when `terminar`.
std::vector<std::string> bateria(Fila& f, const std::string& b, int n, bool terminar, const std::string& prefixo = "t") {
  std::vector<TesteMT5> ts;
  for (int i = 0; i < n; ++i) ts.push_back(teste_de("Robo" + b, prefixo + std::to_string(i)));
  f.adicionar(b, ts);
  std::vector<std::string> ids;
  for (const auto& t : ts) ids.push_back(t.id());
  if (terminar) {
    std::set<std::string> outros;
    for (const Json& l : f.testes()) {
      const std::string id = l["id"];
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) outros.insert(id);
    }
    for (int i = 0; i < n; ++i) {
      auto r = f.reservar("T1", false, false, outros);
      if (!r) break;
      f.concluir(*r, "nada.htm");
    }
  }
  return ids;
}

std::map<std::string, Json> por_id(const std::vector<Json>& linhas, const char* k = "id") {
  std::map<std::string, Json> m;
  for (const Json& l : linhas) m[l[k].get<std::string>()] = l;
  return m;
}

}  // namespace

TEST_F(Tela, PausarCancelarERepetir) {
  Fila f = fila();
  const auto ids = bateria(f, "B", 3, false);
  bateria(f, "C", 2, true);
  EXPECT_EQ(post("/api/fila/pausar", {{"baterias", {"B", "naoexiste"}}})["mudaram"], 3);
  EXPECT_EQ(post("/api/fila/retomar", {{"baterias", {"B"}}})["mudaram"], 3);
  EXPECT_EQ(post("/api/fila/pausar", {{"baterias", {"C"}}})["mudaram"], 0);  // all done
  EXPECT_EQ(post("/api/fila/cancelar", {{"baterias", {"B"}}})["mudaram"], 3);
  for (const Json& l : f.testes("B")) {
    EXPECT_EQ(l["estado"], "falhou");
    EXPECT_EQ(l["motivo"], MOTIVO_CANCELADO);
  }
  // Retried: waiting again with no attempt spent; the same battery twice
  // counts its tests once.
  EXPECT_EQ(post("/api/fila/repetir", {{"baterias", {"B", "B"}}})["mudaram"], 3);
  for (const Json& l : f.testes("B")) {
    EXPECT_EQ(l["estado"], "pendente");
    EXPECT_EQ(l["tentativas"], 0);
    EXPECT_TRUE(l["motivo"].is_null());
  }
  for (const Json& ruim : {Json::array(), Json({""}), Json({1}), Json("B"), Json(nullptr), Json({"B", ""})}) {
    for (const char* rota : {"/api/fila/pausar", "/api/fila/retomar", "/api/fila/cancelar", "/api/fila/repetir"})
      EXPECT_EQ(recusa("POST", rota, {{"baterias", ruim}}), "diga quais baterias") << rota << " " << ruim;
  }
  EXPECT_EQ(recusa("POST", "/api/fila/pausar"), "diga quais baterias");
}

// ---------------------------------------------------------------------------
// Hidden batteries and the notices

TEST_F(Tela, EsconderEMostrarBaterias) {
  Fila f = fila();
  bateria(f, "A", 10, true);
  bateria(f, "C", 3, true);
  bateria(f, "B", 2, false);
  const Json r = post("/api/painel/esconder", {{"baterias", {"A", "B", "naoexiste", "A"}}});
  EXPECT_EQ(r, Json::parse(R"({"mudaram": 1, "ocultas": 1})"));
  EXPECT_EQ(apoio::ler(dados("painel_ocultas.json")), apoio::texto_do_sistema("{\n \"A\": 10\n}"));
  EXPECT_EQ(post("/api/painel/esconder", {{"baterias", {"C"}}})["ocultas"], 2);
  EXPECT_EQ(apoio::ler(dados("painel_ocultas.json")), apoio::texto_do_sistema("{\n \"A\": 10,\n \"C\": 3\n}"));
  EXPECT_EQ(app->escondidas(), (std::set<std::string>{"A", "C"}));

  // An 11th test shows A again, while it waits and after it finishes.
  bateria(f, "A", 1, false, "novo");
  EXPECT_EQ(app->escondidas(), (std::set<std::string>{"C"}));
  for (auto r = f.reservar("T1"); r; r = f.reservar("T1")) f.concluir(*r, "nada.htm");
  EXPECT_EQ(app->escondidas(), (std::set<std::string>{"C"}));
  // Hiding it again stores its count in place.
  EXPECT_EQ(post("/api/painel/esconder", {{"baterias", {"A"}}})["mudaram"], 1);
  EXPECT_EQ(apoio::ler(dados("painel_ocultas.json")), apoio::texto_do_sistema("{\n \"A\": 11,\n \"C\": 3\n}"));
  EXPECT_EQ(app->escondidas(), (std::set<std::string>{"A", "C"}));

  // Showing.
  EXPECT_EQ(post("/api/painel/esconder", {{"baterias", {"B"}}, {"mostrar", true}})["mudaram"], 0);
  EXPECT_EQ(post("/api/painel/esconder", {{"baterias", {"C"}}, {"mostrar", 1}}),
            Json::parse(R"({"mudaram": 1, "ocultas": 1})"));
  EXPECT_EQ(post("/api/painel/esconder", {{"baterias", "todas"}, {"mostrar", true}}),
            Json::parse(R"({"mudaram": 1, "ocultas": 0})"));
  EXPECT_EQ(apoio::ler(dados("painel_ocultas.json")), "{}");

  std::vector<std::string> muitas(2001, "A");
  for (const Json& ruim : {Json("todas"), Json::array(), Json(muitas), Json({""}), Json(nullptr)})
    EXPECT_EQ(recusa("POST", "/api/painel/esconder", {{"baterias", ruim}}), "marque pelo menos uma bateria") << ruim;
  muitas.pop_back();
  EXPECT_EQ(post("/api/painel/esconder", {{"baterias", muitas}})["mudaram"], 1);
}

TEST_F(Tela, ListaDeEscondidasComoOArquivoGuarda) {
  Fila f = fila();
  bateria(f, "A", 2, true);
  bateria(f, "P", 2, true);
  bateria(f, "P", 1, false, "pausado");
  f.pausar({"P"});
  const std::vector<std::pair<std::string, std::set<std::string>>> casos = {
      {R"({"A": 2, "P": 3})", {"A"}},  // a paused test keeps P visible
      {R"({"A": "2"})", {"A"}},         // a count written as digits
      {R"({"A": 2.9})", {"A"}},         // cut toward zero
      {R"(["A"])", {}},                 // not an object
      {R"({"A": 2, "P": null})", {}},   // a value that does not convert
      {"\xEF\xBB\xBF{\"A\": 2}", {}},   // a byte-order mark
      {R"({"A": 2)", {}},               // not JSON
  };
  for (const auto& [texto, esperado] : casos) {
    apoio::escrever(dados("painel_ocultas.json"), texto);
    EXPECT_EQ(app->escondidas(), esperado) << texto;
  }
  EXPECT_EQ(post("/api/painel/esconder", {{"baterias", {"P"}}})["mudaram"], 0);
}

namespace {

struct Relogio : plataforma::SistemaNativo {
  std::atomic<double> t{0};
  double agora() override { return t; }
};

double hora_local(int ano, int mes, int dia, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = ano - 1900;
  tm.tm_mon = mes - 1;
  tm.tm_mday = dia;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

}  // namespace

TEST_F(Tela, AvisosRecentesEArquivo) {
  std::string texto;
  for (int i = 1; i <= 20; ++i) texto += "2026-03-05 10:00:00  aviso " + std::to_string(i) + (i % 4 ? "\n" : "\r\n   \n\n");
  apoio::escrever(raiz / "logs/AVISOS.txt", texto + "\xFF ruim\n");
  const auto a = app->avisos();
  ASSERT_EQ(a.size(), 15u);
  EXPECT_EQ(a[0], "\xEF\xBF\xBD ruim");
  EXPECT_EQ(a[1], "2026-03-05 10:00:00  aviso 20");
  EXPECT_EQ(a[14], "2026-03-05 10:00:00  aviso 7");

  Relogio relogio;
  relogio.t = hora_local(2026, 3, 5, 14, 7, 9) + 0.5;
  plataforma::usar_sistema(&relogio);
  EXPECT_EQ(app->limpar_avisos(), Json::object({{"guardado", "AVISOS_ate_20260305_140709.txt"}}));
  EXPECT_FALSE(fs::exists(raiz / "logs/AVISOS.txt"));
  EXPECT_EQ(apoio::ler(raiz / "logs/AVISOS_ate_20260305_140709.txt"), texto + "\xFF ruim\n");
  EXPECT_TRUE(app->avisos().empty());
  // No notices file: nothing archived, nothing created.
  EXPECT_EQ(app->limpar_avisos(), Json::object({{"guardado", nullptr}}));
  EXPECT_FALSE(fs::exists(raiz / "logs/AVISOS.txt"));
  // A second archive within the same second replaces nothing.
  apoio::escrever(raiz / "logs/AVISOS.txt", "outro\n");
  EXPECT_EQ(app->limpar_avisos(), Json::object({{"guardado", "AVISOS_ate_20260305_140709_2.txt"}}));
  EXPECT_EQ(apoio::ler(raiz / "logs/AVISOS_ate_20260305_140709.txt"), texto + "\xFF ruim\n");
  plataforma::usar_sistema(nullptr);
  apoio::escrever(raiz / "logs/AVISOS.txt", "mais um\n");
  EXPECT_EQ(post("/api/avisos/limpar")["guardado"].get<std::string>().rfind("AVISOS_ate_", 0), 0u);
}

// ---------------------------------------------------------------------------
// Filter editor

TEST_F(Tela, EditorDoFiltro) {
  bib().guardar({linha("a__0000000001", "B", "R.ex5", 300, 2.0, 2.0, 3.0, 100),
                 linha("b__0000000002", "B", "R.ex5", 150, 2.0, 1.5, 2.0, 100),
                 linha("c__0000000003", "B_fora", "R.ex5", 10, 0.1, 0.5, 1.0, 100)});
  const Json cat = get("/api/filtro");
  EXPECT_EQ(chaves(cat), (std::vector<std::string>{"regras", "padrao", "catalogo"}));
  ASSERT_EQ(cat["catalogo"].size(), 28u);
  EXPECT_EQ(chaves(cat["catalogo"][0]), (std::vector<std::string>{"coluna", "nome", "sqx", "calculo", "min", "max"}));
  EXPECT_EQ(cat["catalogo"][0]["coluna"], "trades");
  EXPECT_EQ(cat["catalogo"][0]["min"], 200);
  EXPECT_TRUE(cat["catalogo"][0]["max"].is_null());
  EXPECT_EQ(cat["catalogo"][27]["coluna"], "overfit");
  EXPECT_EQ(cat["regras"], cat["padrao"]);

  // Previews use the rules received alone.
  EXPECT_EQ(post("/api/filtro/previa", {{"regras", Json::object()}}), Json::parse(R"({"total": 3, "aprovados": 2})"));
  EXPECT_EQ(post("/api/filtro/previa", {{"regras", {{"min_trades", 200}, {"_nota", "x"}}}})["aprovados"], 1);
  EXPECT_EQ(post("/api/filtro/previa", {{"regras", {{"max_overfit", 10}}}})["aprovados"], 2);
  EXPECT_EQ(recusa("POST", "/api/filtro/previa", {{"regras", {1}}}), "o filtro tem que ser uma lista de regras");
  EXPECT_EQ(recusa("POST", "/api/filtro/previa", {{"regras", {{"min_xyz", 1}}}}), "filtro desconhecido: min_xyz");
  EXPECT_EQ(recusa("POST", "/api/filtro/salvar", {{"regras", 5}}), "o filtro tem que ser uma lista de regras");

  // Saving merges: the file's comments, then its rule keys, then new keys.
  apoio::escrever(dados("filtro.json"),
                  "\xEF\xBB\xBF{\"min_pf\": 1.4, \"_c\": \"é\", \"min_trades\": 200, \"outra\": 1}");
  EXPECT_EQ(post("/api/filtro/salvar", {{"regras", {{"min_pf", 2}, {"max_dd", 150.0}, {"_x", 1}}}}),
            Json::parse(R"({"total": 3, "aprovados": 1})"));
  EXPECT_EQ(apoio::ler(dados("filtro.json")),
            "{\n  \"_c\": \"é\",\n  \"min_pf\": 2,\n  \"min_trades\": 200,\n  \"max_dd\": 150\n}\n");
  EXPECT_EQ(post("/api/filtro/salvar", {{"regras", {{"min_pf", nullptr}, {"min_trades", 150.5}}}}),
            Json::parse(R"({"total": 3, "aprovados": 1})"));
  EXPECT_EQ(apoio::ler(dados("filtro.json")),
            "{\n  \"_c\": \"é\",\n  \"min_pf\": null,\n  \"min_trades\": 150.5,\n  \"max_dd\": 150\n}\n");
  // The rules in force keep the defaults the file does not set.
  EXPECT_EQ(app->regras()["min_ret_dd_ano"], 1.4);

  // Without a file: only the received rules.
  fs::remove(dados("filtro.json"));
  post("/api/filtro/salvar", {{"regras", {{"min_trades", 150.0}}}});
  EXPECT_EQ(apoio::ler(dados("filtro.json")), "{\n  \"min_trades\": 150\n}\n");
}

TEST_F(Tela, SalvarOFiltroContaComoOsResultados) {
  // Seven tests, three of which only the default rules refuse (too few
  // trades, a low yearly Ret/DD, too many negative years).
  std::vector<Json> linhas;
  for (int i = 1; i <= 4; ++i) linhas.push_back(linha("ok" + std::to_string(i) + "__000000000" + std::to_string(i), "B",
                                                       "R" + std::to_string(i) + ".ex5", 300, 2.0, 2.0, 3.0, 100));
  linhas.push_back(linha("t__0000000005", "B", "T.ex5", 50, 2.0, 2.0, 3.0, 100));
  linhas.push_back(linha("a__0000000006", "B", "A.ex5", 300, 1.0, 2.0, 3.0, 100));
  Json negativos = linha("n__0000000007", "B", "N.ex5", 300, 2.0, 2.0, 3.0, 100);
  negativos["anos_negativos"] = 3;
  linhas.push_back(negativos);
  bib().guardar(linhas);
  ASSERT_FALSE(fs::exists(dados("filtro.json")));

  const Json salvo = post("/api/filtro/salvar", {{"regras", {{"min_pf", 1.0}}}});
  EXPECT_EQ(apoio::ler(dados("filtro.json")), "{\n  \"min_pf\": 1\n}\n");
  const Json res = get("/api/resultados");
  EXPECT_EQ(res["aprovados"].size(), 4u);
  EXPECT_EQ(salvo, Json::parse(R"({"total": 7, "aprovados": 4})"));

  // A rule on the overfit score counts as the screen applies it: R1 run in
  // real ticks and out of sample (at a loss) gets a score; the others have
  // none, which passes.
  Json ticks = linha("k__0000000008", "B", "R1.ex5", 300, 2.0, 2.0, 3.0, 100);
  ticks["modelo"] = 4;
  bib().guardar({ticks, linha("f__0000000009", "B_fora", "R1.ex5", 300, -1.0, 2.0, -1.0, 100)});
  EXPECT_EQ(post("/api/filtro/salvar", {{"regras", Json::object()}}), Json::parse(R"({"total": 9, "aprovados": 5})"));
  const Json com_overfit = post("/api/filtro/salvar", {{"regras", {{"max_overfit", -1}}}});
  EXPECT_EQ(com_overfit, Json::parse(R"({"total": 9, "aprovados": 3})"));
  EXPECT_EQ(get("/api/resultados")["aprovados"].size(), 3u);
}

TEST_F(Tela, FiltroComValorRuimGuardadoNaoEGravado) {
  const std::string antes = "{\"min_pf\": \"abc\", \"min_trades\": 200}";
  apoio::escrever(dados("filtro.json"), antes);
  EXPECT_EQ(recusa("POST", "/api/filtro/salvar", {{"regras", {{"min_trades", 100}}}}),
            "valor invalido em min_pf: use um numero ou deixe vazio");
  EXPECT_EQ(apoio::ler(dados("filtro.json")), antes);
  // Sending the bad key again mends it.
  post("/api/filtro/salvar", {{"regras", {{"min_pf", 1.5}}}});
  EXPECT_EQ(apoio::ler(dados("filtro.json")), "{\n  \"min_pf\": 1.5,\n  \"min_trades\": 200\n}\n");
  // A file that is not JSON: the parser's message, nothing written.
  apoio::escrever(dados("filtro.json"), "{");
  auto r = pedir("POST", "/api/filtro/salvar", R"({"regras": {"min_pf": 2}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(apoio::ler(dados("filtro.json")), "{");
}

TEST_F(Tela, FiltroQueEUmLinkNaoETrocadoPorUmArquivo) {
  EXIGE_LINKS();
  // The trader keeps the rules elsewhere and points dados/filtro.json at them.
  apoio::PastaTemporaria fora;
  const std::string antes = "{\"min_pf\": 1.4}";
  apoio::escrever(fora / "regras.json", antes);
  fs::create_symlink(fora / "regras.json", dados("filtro.json"));
  EXPECT_EQ(app->regras()["min_pf"], 1.4);  // read through the link
  EXPECT_EQ(recusa("POST", "/api/filtro/salvar", {{"regras", {{"min_pf", 2}}}}),
            "o arquivo dados/filtro.json e um link (atalho) para outro arquivo; nada foi salvo, para o link nao "
            "virar um arquivo comum. Apague o link e salve de novo");
  EXPECT_TRUE(fs::is_symlink(dados("filtro.json")));
  EXPECT_EQ(apoio::ler(fora / "regras.json"), antes);
  // Nor one left pointing at nothing.
  fs::remove(fora / "regras.json");
  EXPECT_NE(recusa("POST", "/api/filtro/salvar", {{"regras", {{"min_pf", 2}}}}).find("e um link (atalho)"),
            std::string::npos);
  EXPECT_TRUE(fs::is_symlink(dados("filtro.json")));
  EXPECT_FALSE(fs::exists(fora / "regras.json"));
}

// Every settings or state file the screens save refuses a link as the
// filter does: the link stays a link, what it points to keeps its content
// (or stays missing), and the trader reads why nothing was saved.
TEST_F(Tela, ArquivosQueATelaSalvaRecusamLinkEmPalavras) {
  EXIGE_LINKS();
  Fila f = fila();
  bateria(f, "A", 2, true);
  apoio::escrever(web / "idiomas/chaves.json", R"(["Salvar"])");
  apoio::escrever(web / "idiomas/en.json", R"(["Save"])");
  struct Caso {
    std::string arquivo;  ///< under the program folder
    std::string rota;
    Json corpo;
    std::string antes;  ///< what the file the link points to holds
  };
  const Caso casos[] = {
      {"agente.json", "/api/pc/config", {{"config", {{"cpu_max_pct", 60}}}}, "{\"cpu_max_pct\": 50}\n"},
      {"dados/painel_ocultas.json", "/api/painel/esconder", {{"baterias", {"A"}}}, "{}"},
      {"dados/aceite_termos.json", "/api/termos/aceitar",
       {{"versao", std::string(termos::VERSAO)}, {"aceito", true}, {"idioma", "en"}}, apoio::ler(dados("aceite_termos.json"))},
      {"dados/traducoes/en.json", "/api/traducoes/salvar", {{"idioma", "en"}, {"pt", "Salvar"}, {"texto", "Keep"}}, "{}"},
      {"dados/filtro.json", "/api/filtro/salvar", {{"regras", {{"min_pf", 2}}}}, "{\"min_pf\": 1.4}"},
  };
  apoio::PastaTemporaria fora;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.arquivo);
    const fs::path arq = raiz / c.arquivo;
    const fs::path alvo = fora.caminho() / fs::path(c.arquivo).filename();
    apoio::escrever(alvo, c.antes);
    fs::remove(arq);
    fs::create_directories(arq.parent_path());
    fs::create_symlink(alvo, arq);
    const std::string RECUSA = "o arquivo " + c.arquivo +
                               " e um link (atalho) para outro arquivo; nada foi salvo, para o link nao virar um arquivo "
                               "comum. Apague o link e salve de novo";
    EXPECT_EQ(recusa("POST", c.rota, c.corpo), RECUSA);
    EXPECT_TRUE(fs::is_symlink(arq));
    EXPECT_EQ(apoio::ler(alvo), c.antes);
    // Nor one that points at nothing: no file appears at either end.
    fs::remove(alvo);
    EXPECT_EQ(recusa("POST", c.rota, c.corpo), RECUSA);
    EXPECT_TRUE(fs::is_symlink(arq));
    EXPECT_FALSE(fs::exists(alvo));
    // Back as a plain file, the same request saves.
    fs::remove(arq);
    apoio::escrever(arq, c.antes);
    EXPECT_EQ(pedir("POST", c.rota, escrever_json(c.corpo)).status, 200);
    EXPECT_NE(apoio::ler(arq), c.antes);
  }
  // No temporary left beside any of them.
  for (const fs::path& pasta : {raiz.caminho(), raiz / "dados", raiz / "dados/traducoes"})
    for (const auto& e : fs::directory_iterator(pasta)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(Tela, GravacoesDoFiltroAoMesmoTempoNaoSePerdem) {
  const std::vector<std::string> colunas = {"trades", "lucro", "pf", "dd", "dd_pct", "ret_dd", "sharpe", "folga"};
  std::vector<std::thread> ts;
  for (size_t i = 0; i < colunas.size(); ++i)
    ts.emplace_back([&, i] { post("/api/filtro/salvar", {{"regras", {{"max_" + colunas[i], static_cast<int>(i)}}}}); });
  for (auto& t : ts) t.join();
  const Json f = ler_json_arquivo(dados("filtro.json"));
  for (size_t i = 0; i < colunas.size(); ++i) EXPECT_EQ(f["max_" + colunas[i]], static_cast<int>(i)) << colunas[i];
  std::vector<fs::path> sobras;
  for (const auto& e : fs::directory_iterator(raiz / "dados"))
    if (e.path().filename().string().find("filtro") != std::string::npos && e.path().filename() != "filtro.json")
      sobras.push_back(e.path());
  EXPECT_TRUE(sobras.empty());
}

// ---------------------------------------------------------------------------
// Trades and workbooks

namespace {

/// Five trades: +10 (tp), -4 (a comment that looks like a formula), +0.004
/// (end of test), -3.5 closed by sl at its entry price, -3.5 by "SL 1.1" in
/// capitals at its entry price.
std::vector<Lance> cinco_trades() {
  return {{"2024.03.05 14:30:59", "buy", "in", 0.1, 1.1, 0, ""},
          {"2024.03.05 15:00:00", "sell", "out", 0.1, 1.101, 10, "tp 1.10100"},
          {"2024.03.06 10:00:00", "sell", "in", 0.1, 1.2, 0, ""},
          {"2024.03.06 11:00:00", "buy", "out", 0.1, 1.196, -4, "=1+1"},
          {"2024.03.07 10:00:00", "buy", "in", 0.1, 1.3, 0, ""},
          {"2024.03.07 11:00:00", "sell", "out", 0.1, 1.3, 0.004, "end of test"},
          {"2024.03.08 10:00:00", "buy", "in", 0.1, 1.1, 0, ""},
          {"2024.03.08 11:00:00", "sell", "out", 0.1, 1.1, -3.5, "sl 1.10000"},
          {"2024.03.09 10:00:00", "buy", "in", 0.1, 1.1, 0, ""},
          {"2024.03.09 11:00:00", "sell", "out", 0.1, 1.1, -3.5, "SL 1.1"}};
}

}  // namespace

TEST_F(Tela, ListaDeTradesDeUmTeste) {
  const fs::path rel = dados("relatorios/B/t__0000000001.htm");
  apoio::escrever(rel, relatorio_htm(cinco_trades()));
  Json l = linha("t__0000000001", "B", "C:\\Robos\\Alpha.ex5", 300, 2.0, 2.0, 1e12, 100);
  l["relatorio"] = rel.string();
  bib().guardar({l});
  const Json r = get("/api/trades?teste=t__0000000001");
  EXPECT_EQ(chaves(r), (std::vector<std::string>{"teste", "diagnostico", "contagem", "trades"}));
  std::vector<std::string> esperadas = COLUNAS_RESULTADOS;
  esperadas.push_back("inicio");
  esperadas.push_back("fim");
  EXPECT_EQ(chaves(r["teste"]), esperadas);
  EXPECT_EQ(r["teste"]["robo"], "Alpha");
  EXPECT_EQ(r["teste"]["ret_dd"], "inf");
  EXPECT_TRUE(r["teste"]["overfit"].is_null());
  EXPECT_TRUE(r["teste"]["overfit_usadas"].is_null());
  EXPECT_EQ(r["teste"]["inicio"], "2021.01.01");
  EXPECT_EQ(r["contagem"], Json::parse(R"({"total": 5, "ganho": 1, "perda": 2, "zerado": 2})"));
  EXPECT_FALSE(r["diagnostico"].empty());
  const Json& t = r["trades"];
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(chaves(t[0]), (std::vector<std::string>{"n", "entrada", "saida", "lado", "lote", "preco_entrada",
                                                    "preco_saida", "saida_por", "tipo", "resultado", "acumulado"}));
  EXPECT_EQ(t[0]["n"], 1);
  EXPECT_EQ(t[0]["entrada"], "2024-03-05 14:30");
  EXPECT_EQ(t[0]["lado"], "Compra");
  EXPECT_EQ(t[1]["lado"], "Venda");
  const std::vector<std::string> tipo = {"ganho", "perda", "zerado", "zerado", "perda"};
  const std::vector<std::string> saida = {"Alvo (TP)", "Robô", "Fim do teste", "Stop na entrada", "Stop na entrada"};
  const std::vector<double> acumulado = {10, 6, 6.004, 2.504, -0.996};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(t[i]["tipo"], tipo[i]) << i;
    EXPECT_EQ(t[i]["saida_por"], saida[i]) << i;
    EXPECT_NEAR(t[i]["acumulado"].get<double>(), acumulado[i], 1e-9) << i;
  }
  EXPECT_FALSE(t[0].contains("motivo"));

  // The trades workbook: one sheet, the headers renamed, values as they are.
  auto x = pedir("GET", "/api/excel/trades?teste=t__0000000001", std::nullopt);
  ASSERT_EQ(x.status, 200);
  EXPECT_EQ(x.cabecalho("Content-Disposition"), "attachment; filename=\"trades_t__0000000001.xlsx\"");
  EXPECT_EQ(x.cabecalho("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  const auto folhas = ler_planilha(x.corpo);
  ASSERT_EQ(folhas.size(), 1u);
  EXPECT_EQ(folhas[0].first, "Trades");
  const Folha& f = folhas[0].second;
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(textos(f[0]), (std::vector<std::string>{"Entrada", "Saída", "Lado", "Lote", "Preço entrada", "Preço saída",
                                                    "Resultado", "Comentário do MT5", "Tipo", "Saída por",
                                                    "Acumulado"}));
  // 2024-03-05 14:30:59 as a date-time cell (Excel's day number).
  EXPECT_EQ(f[1][0].tipo, 'n');
  EXPECT_NEAR(std::stod(f[1][0].valor), 45356 + (14 * 3600 + 30 * 60 + 59) / 86400.0, 1e-6);
  EXPECT_EQ(f[1][2], (Celula{'s', "compra"}));
  EXPECT_EQ(f[2][7], (Celula{'s', "=1+1"}));  // the MT5 comment stays text
  EXPECT_FALSE(f[2][7].formula);
  EXPECT_EQ(f[3][8], (Celula{'s', "zerado"}));
  EXPECT_EQ(f[5][9], (Celula{'s', "Stop na entrada"}));
  EXPECT_NEAR(std::stod(f[5][10].valor), -0.996, 1e-9);
  for (const auto& linha_ : f)
    for (const Celula& c : linha_) EXPECT_FALSE(c.formula);

  // A test of an out-of-sample battery is diagnosed by the out-of-sample rules.
  Json fora = linha("f__0000000002", "X_fora", "R.ex5", 10, 0.1, 0.5, 2.5, 100);
  fora["relatorio"] = rel.string();
  bib().guardar({fora});
  const Json rf = get("/api/trades?teste=f__0000000002");
  const auto linhas = bib().linhas({"f__0000000002"});
  ASSERT_EQ(linhas.size(), 1u);
  Json diag = Json::array();
  for (auto& p : explicar::diagnostico(linhas[0], biblioteca::REGRAS_FORA)) diag.push_back(p);
  EXPECT_EQ(rf["diagnostico"], diag);

  // Refusals.
  EXPECT_EQ(recusa("GET", "/api/trades"), "diga qual teste");
  EXPECT_EQ(recusa("GET", "/api/trades?teste=nao__existe"), "teste nao encontrado na biblioteca");
  EXPECT_EQ(recusa("GET", "/api/excel/trades?teste=nao__existe"), "teste nao encontrado na biblioteca");
  fs::remove(rel);
  EXPECT_EQ(recusa("GET", "/api/trades?teste=t__0000000001"),
            "o relatorio deste teste nao esta mais no PC (foi apagado ou movido)");
  EXPECT_EQ(recusa("GET", "/api/excel/trades?teste=t__0000000001"),
            "o relatorio deste teste nao esta mais no PC (foi apagado ou movido)");
}

TEST_F(Tela, RelatorioSemTradesEPlanilhaDeResultados) {
  const fs::path rel = dados("relatorios/B/v__0000000001.htm");
  apoio::escrever(rel, relatorio_htm({}));
  Json l = linha("v__0000000001", "B", "=HYPERLINK(\"x\").ex5", 300, 2.0, 2.0, 1e12, 100);
  l["relatorio"] = rel.string();
  l["acerto"] = 0.29;
  l["folga"] = 0.05;
  Json rejeitada = linha("r__0000000002", "B", "Beta.ex5", 10, -1e12, 2.0, -1e12, 100);
  bib().guardar({l, rejeitada});
  const Json r = get("/api/trades?teste=v__0000000001");
  EXPECT_EQ(r["contagem"], Json::parse(R"({"total": 0, "ganho": 0, "perda": 0, "zerado": 0})"));
  EXPECT_EQ(r["trades"], Json::array());
  EXPECT_FALSE(r["diagnostico"].empty());
  auto x = pedir("GET", "/api/excel/trades?teste=v__0000000001", std::nullopt);
  ASSERT_EQ(x.status, 200);
  auto folhas = ler_planilha(x.corpo);
  ASSERT_EQ(folhas.size(), 1u);
  EXPECT_EQ(folhas[0].second.size(), 1u);

  auto w = pedir("GET", "/api/excel/resultados", std::nullopt);
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.cabecalho("Content-Disposition"), "attachment; filename=\"resultados_tarvelon.xlsx\"");
  folhas = ler_planilha(w.corpo);
  ASSERT_EQ(folhas.size(), 2u);
  EXPECT_EQ(folhas[0].first, "Aprovados");
  EXPECT_EQ(folhas[1].first, "Reprovados");
  const Folha& ok = folhas[0].second;
  const Folha& ruim = folhas[1].second;
  ASSERT_EQ(ok.size(), 2u);
  ASSERT_EQ(ruim.size(), 2u);
  // The library table's columns in its order under their own names; the
  // rejected sheet adds the filter's reasons last.
  std::vector<std::string> nomes(biblioteca::COLUNAS.begin(), biblioteca::COLUNAS.end());
  EXPECT_EQ(textos(ok[0]), nomes);
  nomes.push_back("motivo");
  EXPECT_EQ(textos(ruim[0]), nomes);
  auto col = [&](const std::string& coluna) {
    return static_cast<size_t>(std::find(nomes.begin(), nomes.end(), coluna) - nomes.begin());
  };
  EXPECT_EQ(ok[1][col("teste")], (Celula{'s', "v__0000000001"}));
  EXPECT_EQ(ok[1][col("robo")], (Celula{'s', "=HYPERLINK(\"x\").ex5"}));
  EXPECT_EQ(ok[1][col("ret_dd")], (Celula{'s', "inf"}));
  EXPECT_EQ(ok[1][col("trades")], (Celula{'n', "300"}));
  // A hit rate is the library's fraction, in the general format.
  EXPECT_EQ(ok[1][col("acerto")], (Celula{'n', "0.29"}));
  EXPECT_EQ(ok[1][col("acerto")].formato, "");
  // A missing value is an empty cell (none written, at the row's end too).
  EXPECT_EQ((col("sharpe") < ok[1].size() ? ok[1][col("sharpe")] : Celula{}).tipo, ' ');
  EXPECT_EQ(ruim[1][col("ret_dd")], (Celula{'s', "-inf"}));
  // The reasons as the filter gives them.
  const auto filtrado = biblioteca::filtrar_tudo(bib().buscar(), app->regras());
  ASSERT_EQ(filtrado.reprovados.linhas.size(), 1u);
  EXPECT_EQ(ruim[1].back(), (Celula{'s', filtrado.reprovados.linhas[0]["motivo"].get<std::string>()}));
  for (const auto& [nome, folha] : folhas)
    for (const auto& linha_ : folha)
      for (const Celula& c : linha_) EXPECT_FALSE(c.formula) << nome;
  // The route takes no language: the same workbook.
  EXPECT_EQ(textos(ler_planilha(pedir("GET", "/api/excel/resultados?idioma=en", std::nullopt).corpo)[1].second[0]),
            nomes);

  // An empty library: both sheets with their header row only.
  bib().apagar({"v__0000000001", "r__0000000002"});
  folhas = ler_planilha(pedir("GET", "/api/excel/resultados", std::nullopt).corpo);
  ASSERT_EQ(folhas.size(), 2u);
  EXPECT_EQ(folhas[0].second.size(), 1u);
  EXPECT_EQ(folhas[1].second.size(), 1u);
  EXPECT_EQ(textos(folhas[1].second[0]), nomes);
}

TEST_F(Tela, PlanilhaDeResultadosComOsValoresComoGuardados) {
  // Two tallied tests, one asked with its inputs and one without any (a
  // robot's first test without a .set), a library row without a queue
  // entry, and a profit factor that a two-decimal format would round away
  // from its reason.
  Fila f = fila();
  TesteMT5 com = teste_de("Alfa", "alfa");
  com.parametros["Periodo"] = Json(14);
  CamposTeste c = teste_de("Beta", "beta");
  c.parametros.clear();
  const TesteMT5 sem(c);
  feito(f, "B", com, serie(30));
  feito(f, "B", sem, serie(30, 30, 0));
  Json solta = linha("x__0000000003", "X", "Gama.ex5", 300, 2.0, 1.045, 5.0, 100);
  solta["acerto"] = 0.8;
  bib().guardar({solta});
  apoio::escrever(dados("filtro.json"), R"({"min_trades": 25, "min_ret_dd_ano": null, "min_pf": 1.05,
                                            "max_anos_negativos": null, "min_acerto": 0.7})");
  get("/api/resultados");  // the catch-up stores the tallied tests
  std::set<std::string> antes;
  for (const auto& e : fs::recursive_directory_iterator(raiz.caminho()))
    if (e.path().string().find(".db") == std::string::npos) antes.insert(e.path().string());

  const auto w = pedir("GET", "/api/excel/resultados", std::nullopt);
  ASSERT_EQ(w.status, 200);
  // A download writes nothing of the program's.
  std::set<std::string> depois;
  for (const auto& e : fs::recursive_directory_iterator(raiz.caminho()))
    if (e.path().string().find(".db") == std::string::npos) depois.insert(e.path().string());
  EXPECT_EQ(depois, antes);
  EXPECT_FALSE(fs::exists(dados("entradas_cache.json")));

  const auto folhas = ler_planilha(w.corpo);
  ASSERT_EQ(folhas.size(), 2u);
  const auto filtrado = biblioteca::filtrar_tudo(bib().buscar(), app->regras());
  // Every cell of every row is the stored value: a text as the same text, a
  // number as a number in the general format (+/-1e12 as "inf"/"-inf"), a
  // missing value an empty cell; rows in the filter's order.
  const std::pair<const TabelaBiblioteca*, const Folha*> pares[] = {{&filtrado.aprovados, &folhas[0].second},
                                                                    {&filtrado.reprovados, &folhas[1].second}};
  for (const auto& [tabela, folha] : pares) {
    ASSERT_EQ(folha->size(), tabela->linhas.size() + 1);
    EXPECT_EQ(textos((*folha)[0]), tabela->colunas);
    for (size_t l = 0; l < tabela->linhas.size(); ++l)
      for (size_t k = 0; k < tabela->colunas.size(); ++k) {
        SCOPED_TRACE(tabela->colunas[k] + " da linha " + std::to_string(l + 1));
        const Json v = tabela->linhas[l].value(tabela->colunas[k], Json());
        const std::vector<Celula>& linha_ = (*folha)[l + 1];
        const Celula x = k < linha_.size() ? linha_[k] : Celula{};
        EXPECT_EQ(x.formato, "");
        if (v.is_null()) {
          EXPECT_EQ(x.tipo, ' ');
        } else if (v.is_string()) {
          EXPECT_EQ(x, (Celula{'s', v.get<std::string>()}));
        } else if (std::fabs(v.get<double>()) == 1e12) {
          EXPECT_EQ(x, (Celula{'s', v.get<double>() > 0 ? "inf" : "-inf"}));
        } else {
          ASSERT_EQ(x.tipo, 'n');
          EXPECT_EQ(std::stod(x.valor), v.get<double>());
        }
      }
  }
  ASSERT_EQ(filtrado.reprovados.linhas.size(), 2u);
  // PF 1.045 is a number cell that reads 1.045 beside its reason "pf < 1.05",
  // never a 1,05 of a two-decimal format.
  const auto& r = folhas[1].second;
  const size_t c_pf = static_cast<size_t>(std::find(r[0].begin(), r[0].end(), Celula{'s', "pf"}) - r[0].begin());
  bool achou = false;
  for (size_t l = 1; l < r.size(); ++l)
    if (r[l][0].valor == "x__0000000003") {
      achou = true;
      EXPECT_EQ(r[l][c_pf], (Celula{'n', "1.045"}));
      EXPECT_EQ(r[l].back().valor, filtrado.reprovados.linhas[l - 1]["motivo"].get<std::string>());
      EXPECT_NE(r[l].back().valor.find("pf < 1.05"), std::string::npos) << r[l].back().valor;
    }
  EXPECT_TRUE(achou);

  // Each sheet's header stays in view with its filter over every row and column.
  EXPECT_EQ(vista_da_folha(w.corpo, 1),
            std::make_pair(std::string("ySplit=1 frozen"),
                           "A1:" + letra_da_coluna(filtrado.aprovados.colunas.size() - 1) +
                               std::to_string(filtrado.aprovados.linhas.size() + 1)));
  EXPECT_EQ(vista_da_folha(w.corpo, 2),
            std::make_pair(std::string("ySplit=1 frozen"),
                           "A1:" + letra_da_coluna(filtrado.reprovados.colunas.size() - 1) +
                               std::to_string(filtrado.reprovados.linhas.size() + 1)));
}

// ---------------------------------------------------------------------------
// Deletions and the test trash

namespace {

/// Every file under `pasta` with its bytes.
std::map<std::string, std::string> arquivos(const fs::path& pasta) {
  std::map<std::string, std::string> r;
  if (!fs::exists(pasta)) return r;
  for (const auto& e : fs::recursive_directory_iterator(pasta))
    if (e.is_regular_file()) r[fs::relative(e.path(), pasta).string()] = apoio::ler(e.path());
  return r;
}

}  // namespace

TEST_F(Tela, BateriaParaALixeiraEDeVolta) {
  Fila f = fila();
  feito(f, "B", teste_de("RoboA", "a"), serie(5));
  feito(f, "B", teste_de("RoboB", "b"), serie(6));
  feito(f, "C", teste_de("RoboC", "c"), serie(4));
  apoio::escrever(dados("etapas/B.json"), "{\"plano\": 1}");
  get("/api/resultados");  // the catch-up stores the three rows
  bateria(f, "D", 2, true);
  post("/api/painel/esconder", {{"baterias", {"B", "D"}}});
  const auto fila_antes = por_id(f.testes());
  const auto bib_antes = bib().buscar();
  const auto arquivos_antes = arquivos(dados("relatorios"));
  const auto planos_antes = arquivos(dados("etapas"));

  const Json r = post("/api/painel/apagar", {{"baterias", {"B", "naoexiste", "B"}}});
  EXPECT_EQ(chaves(r), (std::vector<std::string>{"apagados", "em_andamento", "nao_achados", "planos", "pasta",
                                                 "baterias", "abertas"}));
  EXPECT_EQ(r["apagados"], 2);
  EXPECT_EQ(r["planos"], 1);
  EXPECT_EQ(r["baterias"], 2);
  EXPECT_EQ(r["abertas"], Json::array());
  EXPECT_TRUE(f.testes("B").empty());
  EXPECT_TRUE(bib().ids_da_bateria("B").empty());
  EXPECT_FALSE(fs::exists(dados("etapas/B.json")));
  EXPECT_EQ(apoio::ler(dados("painel_ocultas.json")), apoio::texto_do_sistema("{\n \"D\": 2\n}"));

  const Json lista = get("/api/lixeira_testes");
  ASSERT_EQ(lista.size(), 1u);
  EXPECT_EQ(lista[0]["pasta"], r["pasta"]);
  EXPECT_EQ(lista[0]["testes"], 2);
  const Json v = post("/api/lixeira_testes/restaurar", {{"pasta", r["pasta"]}});
  EXPECT_EQ(v["testes"], 2);
  EXPECT_EQ(v["fila"], 2);
  EXPECT_EQ(v["biblioteca"], 2);
  EXPECT_EQ(v["arquivos_que_ja_existiam"], 0);
  // Files and rows are back as they were.
  EXPECT_EQ(por_id(f.testes()), fila_antes);
  const auto bib_depois = bib().buscar();
  EXPECT_EQ(bib_depois.linhas, bib_antes.linhas);
  EXPECT_EQ(arquivos(dados("relatorios")), arquivos_antes);
  EXPECT_EQ(arquivos(dados("etapas")), planos_antes);
  EXPECT_EQ(get("/api/lixeira_testes"), Json::array());
  EXPECT_EQ(recusa("POST", "/api/lixeira_testes/restaurar", {{"pasta", r["pasta"]}}),
            "esse item nao esta mais na lixeira");
}

TEST_F(Tela, RecusasDasExclusoes) {
  Fila f = fila();
  bateria(f, "A", 2, true);
  bateria(f, "P", 1, true);
  bateria(f, "P", 1, false, "pausado");
  f.pausar({"P"});
  const auto esperando = bateria(f, "E", 1, false);
  post("/api/painel/esconder", {{"baterias", {"A"}}});

  std::vector<std::string> nomes;
  for (int i = 0; i < 2001; ++i) nomes.push_back("x" + std::to_string(i));
  EXPECT_EQ(recusa("POST", "/api/painel/apagar", {{"baterias", nomes}}), "marque pelo menos uma bateria");
  nomes.pop_back();
  EXPECT_EQ(recusa("POST", "/api/painel/apagar", {{"baterias", nomes}}), "nenhum teste nessas baterias");
  for (const Json& ruim : {Json::array(), Json("A"), Json({""}), Json({3}), Json(nullptr)})
    EXPECT_EQ(recusa("POST", "/api/painel/apagar", {{"baterias", ruim}}), "marque pelo menos uma bateria") << ruim;
  EXPECT_EQ(recusa("POST", "/api/painel/apagar", {{"baterias", {"P", "E"}}}),
            "essas baterias ainda tem testes na fila (use Cancelar antes)");
  EXPECT_EQ(apoio::ler(dados("painel_ocultas.json")), apoio::texto_do_sistema("{\n \"A\": 2\n}"));
  // One open battery beside one that goes.
  const Json r = post("/api/painel/apagar", {{"baterias", {"A", "P"}}});
  EXPECT_EQ(r["apagados"], 2);
  EXPECT_EQ(r["baterias"], 1);
  EXPECT_EQ(r["abertas"], Json({"P"}));
  EXPECT_EQ(f.testes("P").size(), 2u);
  EXPECT_EQ(apoio::ler(dados("painel_ocultas.json")), "{}");

  // Chosen tests.
  EXPECT_EQ(recusa("POST", "/api/resultados/apagar", {{"testes", esperando}}),
            "esses testes ainda estao na fila (esperando ou rodando); espere terminar");
  EXPECT_EQ(recusa("POST", "/api/resultados/apagar", {{"testes", Json::array()}}), "marque pelo menos um teste");
  EXPECT_EQ(recusa("POST", "/api/resultados/apagar", {{"testes", {"nao__existe"}}}), "nenhum desses testes existe mais");
  const auto um_p = f.testes("P", "feito");
  ASSERT_EQ(um_p.size(), 1u);
  const Json t = post("/api/resultados/apagar", {{"testes", {um_p[0]["id"], esperando[0]}}});
  EXPECT_EQ(t["apagados"], 1);
  EXPECT_EQ(t["em_andamento"], 1);
  EXPECT_EQ(t["planos"], 0);

  // The trash for good: only a whole item name or "todos".
  for (const Json& ruim : {Json("../../dados"), Json("20260101_000000/../x"), Json(nullptr), Json(5), Json("")}) {
    EXPECT_EQ(recusa("POST", "/api/lixeira_testes/restaurar", {{"pasta", ruim}}), "item da lixeira invalido") << ruim;
    EXPECT_EQ(recusa("POST", "/api/lixeira_testes/apagar_de_vez", {{"pasta", ruim}}), "item da lixeira invalido")
        << ruim;
  }
  EXPECT_EQ(recusa("POST", "/api/lixeira_testes/apagar_de_vez"), "item da lixeira invalido");
  EXPECT_EQ(get("/api/lixeira_testes").size(), 2u);
  const Json todos = post("/api/lixeira_testes/apagar_de_vez", {{"pasta", "todos"}});
  EXPECT_EQ(todos, Json::parse(R"({"itens": 2, "testes": 3})"));
  EXPECT_EQ(post("/api/lixeira_testes/apagar_de_vez", {{"pasta", "todos"}}), Json::parse(R"({"itens": 0, "testes": 0})"));
}

TEST_F(Tela, ApagarWalkForward) {
  Fila f = fila();
  bateria(f, "W", 2, true);
  bateria(f, "W_oos", 1, false);
  bateria(f, "V", 1, true);
  apoio::escrever(dados("walkforward/W.json"), "{}");
  apoio::escrever(dados("walkforward/V.json"), "{}");
  EXPECT_EQ(recusa("POST", "/api/wf/apagar", {{"baterias", {"V", "SemPlano"}}}), "walk-forward nao encontrado");
  EXPECT_EQ(f.testes("V").size(), 1u);
  EXPECT_EQ(recusa("POST", "/api/wf/apagar", {{"baterias", {"a b"}}}), "walk-forward invalido");
  EXPECT_EQ(recusa("POST", "/api/wf/apagar", {{"baterias", {"_oos"}}}), "walk-forward invalido");
  const Json r = post("/api/wf/apagar", {{"baterias", {"W"}}});
  EXPECT_EQ(r["apagados"], 2);
  EXPECT_EQ(r["planos"], 1);
  EXPECT_EQ(r["baterias"], 1);
  EXPECT_EQ(r["abertas"], Json({"W_oos"}));
  EXPECT_FALSE(fs::exists(dados("walkforward/W.json")));
  const Json v = post("/api/wf/apagar", {{"baterias", {"V"}}});
  EXPECT_EQ(v["baterias"], 2);  // V and its (empty) V_oos
  EXPECT_EQ(get("/api/lixeira_testes")[0]["baterias"], Json({"V"}));
}

TEST_F(Tela, ArquivosDePlanoDeUmaBateria) {
  const auto p = app->_planos_da_bateria("W_oos");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], raiz / "dados/walkforward/W_oos.json");
  EXPECT_EQ(p[1], raiz / "dados/etapas/W_oos.json");
  EXPECT_EQ(app->_planos_da_bateria(std::string(41, 'a') + "ção").size(), 2u);
  EXPECT_EQ(app->_planos_da_bateria(std::string(120, 'b')).size(), 2u);
  EXPECT_TRUE(app->_planos_da_bateria(std::string(121, 'b')).empty());
  for (const char* ruim : {"a b", "a.b", "../x", "a/b", "", "x\\y"}) EXPECT_TRUE(app->_planos_da_bateria(ruim).empty()) << ruim;
}

// ---------------------------------------------------------------------------
// PC probe

TEST_F(Tela, TerminaisDeTesteAbertosPorPastaInteira) {
  // Two test terminals running, and a third from a folder whose name merely
  // begins with the first one's (T10 beside T1).
  std::vector<std::unique_ptr<apoio::Processo>> abertos;
  for (const char* t : {"T1", "T2", "T10"}) {
    apoio::terminal_substituto(raiz / t, "vida_max_s=60\n");
    abertos.push_back(std::make_unique<apoio::Processo>(
        std::vector<std::string>{(raiz / t / "terminal64.exe").string(), "/portable"}, apoio::Ambiente{}, raiz / t));
  }
  const std::string r = raiz.caminho().string();
  auto contar = [&](std::vector<std::string> pastas) {
    Config c;
    c.terminais = std::move(pastas);
    app->trocar_cfg(c);
    return app->pc();
  };
  // Wait (with a generous ceiling) until the three are seen.
  Json p;
  for (int i = 0; i < 600; ++i) {
    p = contar({r + "/T1", r + "/T2", r + "/T10"});
    if (p.value("mt5_teste_abertos", 0) == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(p.value("mt5_teste_abertos", 0), 3);
  EXPECT_EQ(chaves(p), (std::vector<std::string>{"memoria_total_gb", "memoria_livre_pct", "cpu_pct",
                                                 "mt5_teste_abertos", "mt5_teste_total", "cpu_max_pct"}));
  EXPECT_EQ(p["mt5_teste_total"], 3);
  EXPECT_EQ(p["cpu_max_pct"], 50.0);
  EXPECT_TRUE(p["memoria_livre_pct"].is_number_integer());
  EXPECT_TRUE(p["cpu_pct"].is_number_integer());
  EXPECT_GT(p["memoria_total_gb"].get<double>(), 0.0);
  std::string invertido = r;
  std::replace(invertido.begin(), invertido.end(), '/', '\\');
  const std::vector<std::pair<std::string, std::string>> grafias = {
      {r + "/T1", r + "/T2"},
      {r + "/T1/", r + "/T2//"},
      {invertido + "\\T1", invertido + "\\T2\\"},
      {maiusculas(r + "/T1"), minusculas(r + "/t2")},
      {r + "/./T1", r + "/T10/../T2"},
  };
  for (const auto& [a, b] : grafias) EXPECT_EQ(contar({a, b})["mt5_teste_abertos"], 2) << a << " " << b;
  EXPECT_EQ(contar({r + "/T"})["mt5_teste_abertos"], 0);
  EXPECT_EQ(contar({})["mt5_teste_abertos"], 0);
}

// ---------------------------------------------------------------------------
// The copies in memory of the queue and the library

namespace {

/// A system whose clock stands still and whose processor use and memory
/// stay the same, so that two calls of a screen may answer alike.
struct SistemaParado : apoio::SistemaFalso {
  double uso_cpu(double) override { return 37.0; }
};

}  // namespace

TEST_F(Tela, CopiasEmMemoriaRespondemComoALeituraDosArquivos) {
  // Another process changes the queue and the library between the calls:
  // each screen answers with the copies the same bytes it answers with the
  // copies dropped (every read then goes to the files), whichever comes
  // first and whatever the other process did.
  const fs::path relatorio = apoio::dados("relatorio_utf16le.htm");
  auto mexer = [&](int rodada) {
    const auto r = apoio::executar({apoio::substituto("fila_mexida").string(), raiz.caminho().string(),
                                    relatorio.string(), "5", std::to_string(rodada)});
    ASSERT_EQ(r.status, 0) << r.erro;
  };
  mexer(0);
  apoio::escrever(dados("filtro.json"), R"({"min_trades": 2, "min_pf": 1.1, "max_dd": 700, "min_ret_dd": null})");
  apoio::CapturaLog capturado;
  SistemaParado parado;
  parado.definir_agora(plataforma::agora());
  parado.definir_memoria(16ULL << 30, 5ULL << 30);
  const OpcoesJson web{.so_ascii = false, .estrito = true};
  struct Resposta {
    std::string rota;
    std::string corpo;
  };
  auto responder = [&] {
    std::vector<Resposta> r;
    for (const char* rota : {"/api/painel", "/api/terminadas", "/api/resultados", "/api/corvath/sugestoes",
                             "/api/novo"}) {
      const auto x = pedir("GET", rota, std::nullopt);
      r.push_back({rota, std::to_string(x.status) + " " + x.corpo});
    }
    auto ou_erro = [](const std::function<std::string()>& f) {
      try {
        return f();
      } catch (const std::exception& e) {
        return std::string("erro: ") + e.what();
      }
    };
    r.push_back({"fila", ou_erro([&] { return escrever_json(app->fila(), web); })});
    r.push_back({"painel", ou_erro([&] { return escrever_json(app->painel(), web); })});
    r.push_back({"novo", ou_erro([&] { return escrever_json(app->novo(), web); })});
    r.push_back({"bruta", ou_erro([&] { return escrever_json(Json(app->_fila_bruta()), web); })});
    return r;
  };
  size_t com_linhas = 0, com_terminadas = 0, esperando = 0, com_diferencas = 0;
  for (int rodada = 1; rodada <= 8; ++rodada) {
    const bool copias_primeiro = rodada % 2 == 1;
    // Where the copies answer first, they saw the files before the other
    // process wrote: they follow its writes through the files' logs.
    if (copias_primeiro) {
      apoio::Instalado instalado(&parado);
      responder();
    }
    mexer(rodada);
    apoio::Instalado instalado(&parado);
    if (rodada % 3 == 0) {
      // Hide what finished, or show it again: the hidden list follows.
      Json bs = Json::array();
      for (const Json& b : app->_fila_bruta())
        if (b["terminada"].get<bool>()) bs.push_back(b["bateria"]);
      if (!bs.empty()) post("/api/painel/esconder", Json::object({{"baterias", bs}, {"mostrar", rodada % 2 == 0}}));
    }
    banco::Espelho::ligar(copias_primeiro);
    const std::vector<Resposta> primeira = responder();
    banco::Espelho::ligar(!copias_primeiro);
    const std::vector<Resposta> segunda = responder();
    banco::Espelho::ligar(true);
    ASSERT_EQ(primeira.size(), segunda.size());
    for (size_t k = 0; k < primeira.size(); ++k)
      EXPECT_EQ(primeira[k].corpo, segunda[k].corpo) << "rodada " << rodada << ", " << primeira[k].rota;
    // The route writes what the JSON value holds.
    EXPECT_EQ(primeira[0].corpo, "200 " + primeira[6].corpo);
    EXPECT_EQ(primeira[4].corpo, "200 " + primeira[7].corpo);
    const Json painel = ler_json(primeira[6].corpo);
    com_terminadas += painel["terminadas"].size();
    for (const Json& b : painel["terminadas"]) {
      com_linhas += b["linhas"].size();
      for (const Json& l : b["linhas"])
        if (!l["diferencas"].empty()) ++com_diferencas;
    }
    for (const Json& b : ler_json(primeira[8].corpo))
      if (b["motivo_memoria"].is_string()) ++esperando;
  }
  // The rounds went through finished batteries with lines told apart, and
  // batteries waiting for memory with the reason.
  EXPECT_GT(com_terminadas, 0u);
  EXPECT_GT(com_linhas, 0u);
  EXPECT_GT(com_diferencas, 0u);
  EXPECT_GT(esperando, 0u);

  // Writes of another program that no trigger of the files logs (a row put
  // in another one's rowid takes that one away) and test ids that a JSON
  // list cuts at a NUL byte: each screen answers as a fresh read of the
  // files does.
  const std::string nul = "CAST(X'6E756C00746573746573' AS TEXT)";  // "nul", NUL, "testes"
  const std::vector<std::pair<const char*, std::string>> sem_gatilho = {
      {"fila.db",
       "INSERT OR REPLACE INTO testes (rowid, id, bateria, spec, estado, fim, segundos, relatorio) SELECT rowid, "
       "'substituto__0123456789', bateria, json_set(spec, '$.inicio', '2018.01.01'), estado, fim, segundos, "
       "relatorio FROM testes WHERE estado = 'feito' ORDER BY id DESC LIMIT 1"},
      {"biblioteca.db",
       "INSERT OR REPLACE INTO resultados (rowid, teste, bateria, robo, rodado_em, trades, pf, ret_dd, ret_dd_ano, "
       "dd) SELECT rowid, 'substituta__0123456789', bateria, robo, rodado_em, trades, pf, ret_dd, ret_dd_ano, dd "
       "FROM resultados ORDER BY teste LIMIT 1"},
      {"fila.db",
       "INSERT INTO testes (id, bateria, spec, estado, fim, segundos, relatorio) SELECT " + nul +
           ", bateria, json_set(spec, '$.inicio', '2019.01.01'), estado, fim, segundos, relatorio FROM testes "
           "WHERE estado = 'feito' ORDER BY id LIMIT 1"},
      {"fila.db", "UPDATE testes SET fim = fim + 1, spec = json_set(spec, '$.fim', '2023.06.30') WHERE id = " + nul},
      {"biblioteca.db", "UPDATE resultados SET trades = trades + 1000 WHERE teste = " + nul},
  };
  for (const auto& [arquivo, sql] : sem_gatilho) {
    apoio::Instalado instalado(&parado);
    responder();  // the copies see the files before the write
    banco::Conexao(dados(arquivo), 5).executar(sql);
    const std::vector<Resposta> com = responder();
    banco::Espelho::ligar(false);
    const std::vector<Resposta> sem = responder();
    banco::Espelho::ligar(true);
    for (size_t k = 0; k < com.size(); ++k) EXPECT_EQ(com[k].corpo, sem[k].corpo) << sql << ", " << com[k].rota;
  }

  // Rows a copy does not take as they are: a battery name that is no text,
  // a stored test that is no JSON. The screens answer alike both ways,
  // failures included.
  for (const char* estragar : {"UPDATE testes SET bateria = CAST(bateria AS BLOB) WHERE rowid IN "
                               "(SELECT rowid FROM testes WHERE estado='feito' LIMIT 2)",
                               "UPDATE testes SET spec = '{\"robo\": ' WHERE rowid = (SELECT min(rowid) FROM testes)"}) {
    banco::Conexao(dados("fila.db"), 5).executar(estragar);
    apoio::Instalado instalado(&parado);
    const std::vector<Resposta> com = responder();
    banco::Espelho::ligar(false);
    const std::vector<Resposta> sem = responder();
    banco::Espelho::ligar(true);
    for (size_t k = 0; k < 5; ++k) EXPECT_EQ(com[k].corpo, sem[k].corpo) << estragar << ", " << com[k].rota;
  }
}

TEST_F(Tela, CopiasSeguemCadaCommitLinhaPorLinha) {
  // A library of groups of many rows (one robot's versions in one battery,
  // run again out of sample and in real ticks) over a queue that holds
  // their tests; then commits of one row each by another connection. The
  // kept screens answer each as a fresh read of the files does, and only
  // what every row reads (the rules, the file replaced) makes the Results
  // screen read the whole library again.
  std::vector<Json> linhas;
  {
    Fila f = fila();
    auto com = [&](const std::string& bateria, int k, int modelo, std::string inicio) {
      CamposTeste c;
      c.robo = "Experts\\Alfa.ex5";
      c.simbolo = "EURUSD";
      c.periodo = "H1";
      c.inicio = std::move(inicio);
      c.fim = "2022.12.31";
      c.modelo = modelo;
      c.rotulo = "alfa" + std::to_string(k);
      c.parametros["Periodo"] = Json(10 + k);
      const TesteMT5 t(c);
      f.adicionar(bateria, {t});
      Json l = linha(t.id(), bateria, "Experts\\Alfa.ex5", 250 + k, 1.0 + k / 10.0, 1.5, 1.0 + k % 7, 100 + k % 3,
                     1 + k % 9);
      l["modelo"] = modelo;
      l["lucro"] = k % 4 == 0 ? -50.0 : 300.0 + k;
      l["parametros"] = Json::object({{"Periodo", 10 + k}});
      linhas.push_back(l);
    };
    for (int k = 0; k < 24; ++k) com("G1", k, 1, "2021.01.01");
    for (int k = 0; k < 8; ++k) com("G1_fora", k, 1, "2021.01.01");
    for (int k = 0; k < 8; ++k) com("G1_ticks", k, 4, k % 2 ? "2021.01.01" : "2021.06.01");
    bib().guardar(linhas);
    banco::Conexao(dados("fila.db"), 5)
        .executar("UPDATE testes SET estado = 'feito', fim = 1700000000, relatorio = 'r.htm'");
  }
  const OpcoesJson web{.so_ascii = false, .estrito = true};
  auto responder = [&] {
    std::vector<std::string> r;
    for (const char* rota : {"/api/resultados", "/api/corvath/sugestoes", "/api/painel", "/api/novo"}) {
      const auto x = pedir("GET", rota, std::nullopt);
      r.push_back(std::string(rota) + " " + std::to_string(x.status) + " " + x.corpo);
    }
    try {
      r.push_back(escrever_json(app->_melhores_aprovados(), web));
    } catch (const std::exception& e) {
      r.push_back(std::string("erro: ") + e.what());
    }
    return r;
  };
  registro::definir_nivel(registro::Nivel::DEBUG);
  apoio::CapturaLog capturado;
  SistemaParado parado;
  parado.definir_agora(1700000000 + 3600);
  parado.definir_memoria(16ULL << 30, 5ULL << 30);
  apoio::Instalado instalado(&parado);
  const std::string refeita = "tela: resultados lidos da biblioteca inteira";
  auto conferir = [&](const std::string& o_que, bool de_novo) {
    const int antes = capturado.contar(refeita);
    const std::vector<std::string> com = responder();
    EXPECT_EQ(capturado.contar(refeita) - antes, de_novo ? 1 : 0) << o_que;
    banco::Espelho::ligar(false);
    const std::vector<std::string> sem = responder();
    banco::Espelho::ligar(true);
    ASSERT_EQ(com.size(), sem.size());
    for (size_t k = 0; k < com.size(); ++k) EXPECT_EQ(com[k], sem[k]) << o_que;
    responder();  // the copies made again, seen as the files are now
  };
  conferir("o comeco", true);
  const std::string um = linhas[5]["teste"], outro = linhas[30]["teste"], fora = linhas[26]["teste"];
  auto guardar = [&](Json l) { bib().guardar({std::move(l)}); };
  const std::vector<std::pair<std::string, std::function<void()>>> passos = {
      {"outras metricas de uma linha num grupo de muitas",
       [&] {
         Json l = linhas[5];
         l["ret_dd"] = 9.5;
         l["ret_dd_ano"] = 4.0;
         guardar(l);
       }},
      {"uma linha nova no grupo",
       [&] {
         Json l = linhas[3];
         l["teste"] = "alfa_nova__0123456789";
         l["parametros"] = Json::object({{"Periodo", 99}});
         guardar(l);
       }},
      {"o lucro fora da amostra de uma irma", [&] {
         Json l = linhas[26];
         l["lucro"] = -10.0;
         guardar(l);
       }},
      {"uma linha que muda de bateria",
       [&] {
         banco::Conexao(dados("biblioteca.db"), 5).executar("UPDATE resultados SET bateria = 'G2' WHERE teste = '" + um + "'");
       }},
      {"uma linha apagada",
       [&] { banco::Conexao(dados("biblioteca.db"), 5).executar("DELETE FROM resultados WHERE teste = '" + outro + "'"); }},
      {"as datas pedidas de um teste na fila",
       [&] {
         banco::Conexao(dados("fila.db"), 5)
             .executar("UPDATE testes SET spec = json_set(spec, '$.inicio', '2021.06.01') WHERE id = '" + fora + "'");
       }},
      {"as entradas de uma linha",
       [&] {
         banco::Conexao(dados("biblioteca.db"), 5)
             .executar("UPDATE resultados SET parametros = '{\"Periodo\": 10}' WHERE teste = '" +
                       linhas[2]["teste"].get<std::string>() + "'");
       }},
      // Novo's start tests: a later test of one configuration takes the
      // place of the first, and a new label moves a test in the list.
      {"um teste de partida repetido, terminado por outro processo",
       [&] {
         banco::Conexao(dados("fila.db"), 5)
             .executar("INSERT INTO testes (id, bateria, spec, estado, fim, relatorio) SELECT id || 'z', bateria, spec, "
                       "'feito', fim + 5, relatorio FROM testes WHERE id = '" +
                       linhas[7]["teste"].get<std::string>() + "'");
       }},
      {"o rotulo de um teste de partida",
       [&] {
         banco::Conexao(dados("fila.db"), 5)
             .executar("UPDATE testes SET spec = json_set(spec, '$.rotulo', 'aaa_primeiro') WHERE id = '" +
                       linhas[9]["teste"].get<std::string>() + "'");
       }},
  };
  for (const auto& [o_que, passo] : passos) {
    passo();
    conferir(o_que, false);
  }
  // Rules on the meter's score: a commit that changes a sibling's score
  // judges again the rows whose score changed.
  apoio::escrever(dados("filtro.json"), R"({"max_overfit": 40, "min_trades": 240})");
  conferir("as regras mudadas", true);
  for (int k = 0; k < 3; ++k) {
    Json l = linhas[27 + k];
    l["lucro"] = k % 2 ? 900.0 : -900.0;
    l["ret_dd_ano"] = 3.0 + k;
    guardar(l);
    conferir("uma irma com outra nota, sob regras da nota", false);
  }
  // The file replaced in one step by another one with other rows.
  {
    const fs::path novo = dados("biblioteca_nova.db");
    fs::copy_file(dados("biblioteca.db"), novo);
    Biblioteca(novo).guardar({linha("outro__0000000099", "G9", "Experts\\Beta.ex5", 900, 3.0, 2.0, 4.0, 100, 2)});
#ifndef _WIN32  // Windows never lets a file that a connection holds open be replaced
    fs::rename(novo, dados("biblioteca.db"));
    fs::remove(fs::path(dados("biblioteca.db").string() + "-wal"));
    fs::remove(fs::path(dados("biblioteca.db").string() + "-shm"));
    conferir("o arquivo trocado", true);
#endif
  }
  registro::definir_nivel(registro::Nivel::INFO);
}

TEST_F(Tela, CopiasComMenosAprovadasQuePartes) {
  // A long library with two or three approved rows: the reply's list of
  // them is written in fewer rows than parts, each row once and in order,
  // at a view's first call and after a commit, as a fresh read writes it.
  std::vector<Json> linhas;
  auto boa = [](Json l) {
    for (const auto& [k, v] : std::vector<std::pair<const char*, double>>{
             {"trades", 300}, {"ret_dd_ano", 3.0}, {"pf", 1.5}, {"ret_dd", 3.0}, {"dd", 100}, {"lucro", 300}})
      l[k] = v;
    return l;
  };
  for (int k = 0; k < 1500; ++k) {
    const std::string bateria = "G" + std::to_string(k % 6) + (k % 5 == 0 ? "_fora" : "");
    Json l = linha("r" + std::to_string(k % 3) + "_" + std::to_string(k) + "__0000000000", bateria,
                   "Experts\\R" + std::to_string(k % 4) + ".ex5", 200 + k % 50, 1.0 + k % 3, 1.0, 1 + k % 5,
                   100 + k % 7, 1 + k % 28);
    l["parametros"] = Json::object({{"Periodo", k % 40}, {"Lote", k % 3}});
    linhas.push_back(k == 7 || k == 701 || k == 1403 ? boa(l) : l);
  }
  bib().guardar(linhas);
  auto conferir = [&](const std::string& o_que) {
    const auto com = pedir("GET", "/api/resultados", std::nullopt);
    banco::Espelho::ligar(false);
    const auto sem = pedir("GET", "/api/resultados", std::nullopt);
    banco::Espelho::ligar(true);
    EXPECT_EQ(com.status, 200) << o_que;
    EXPECT_EQ(com.corpo, sem.corpo) << o_que;
    const Json r = ler_json(com.corpo);
    EXPECT_EQ(r["total"], 1500) << o_que;
    return r["aprovados"].size();
  };
  apoio::escrever(dados("filtro.json"), R"({"min_trades": 2, "min_pf": 1.1, "max_dd": 700, "min_ret_dd": null})");
  EXPECT_EQ(conferir("tres aprovadas"), 3u);
  bib().guardar({boa(linhas[300])});
  EXPECT_EQ(conferir("uma aprovada a mais"), 4u);
  Json l = linhas[701];
  l["pf"] = 1.0;
  bib().guardar({l});
  l = linhas[1403];
  l["pf"] = 1.0;
  bib().guardar({l});
  EXPECT_EQ(conferir("duas a menos"), 2u);
}

TEST_F(Tela, CopiasDeUmaBibliotecaLongaRespondemComoALeituraDosArquivos) {
  // A library long enough that the first call makes each of its steps a few
  // parts at once: rows, what tells a group's rows apart, the pass and dates
  // of each row, the scores of sibling groups, the reasons in words, the
  // marks and the three orders. Pairs of runs of one configuration (one in
  // real ticks or out of sample) are siblings; robots, batteries, dates and
  // metrics vary so that rows are approved and rejected for every reason.
  // Each screen answers byte for byte as a fresh read of the files does, at
  // the first call and after commits of a few rows and a change of rules.
  constexpr int N = 2400;
  std::vector<Json> linhas;
  {
    Fila f = fila();
    std::map<std::string, std::vector<TesteMT5>> por_bateria;
    for (int k = 0; k < N; ++k) {
      const int par = k / 2;
      CamposTeste c;
      c.robo = par % 3 ? "Experts\\Alfa.ex5" : "Experts\\Beta.ex5";
      c.simbolo = par % 5 ? "EURUSD" : "GBPUSD";
      c.periodo = "H1";
      c.inicio = k % 2 && par % 4 == 0 ? "2021.06.01" : "2021.01.01";
      c.fim = "2022.12.31";
      c.modelo = k % 2 && par % 4 == 1 ? 4 : 1;
      c.rotulo = "longa" + std::to_string(k) + (k % 97 == 0 ? "__passe3" : "");
      c.parametros["Periodo"] = Json(10 + par);
      const TesteMT5 t(c);
      const std::string bateria = "L" + std::to_string(par % 12) + (k % 2 && par % 4 == 2 ? "_fora" : "");
      por_bateria[bateria].push_back(t);
      Json l = linha(t.id(), bateria, c.robo, 150 + (k * 37) % 200, 0.5 + (k * 13) % 40 / 10.0, 0.9 + (k % 9) / 10.0,
                     1.0 + (k * 7) % 30 / 10.0, 80 + (k * 11) % 60, 1 + k % 27);
      l["simbolo"] = c.simbolo;
      l["inicio"] = c.inicio;
      l["modelo"] = c.modelo;
      l["lucro"] = k % 5 == 0 ? -40.0 - k % 13 : 200.0 + k % 300;
      l["parametros"] = Json::object({{"Periodo", 10 + par}});
      if (k % 50 == 7) l.erase("dd");  // a missing value orders last
      // A robot stored as no text still has a screen name, of its own.
      if (k % 401 == 5) l["robo"] = nullptr;
      if (k % 401 == 6) l["robo"] = 7;
      linhas.push_back(l);
    }
    for (const auto& [bateria, ts] : por_bateria) f.adicionar(bateria, ts);
    bib().guardar(linhas);
    banco::Conexao(dados("fila.db"), 5)
        .executar("UPDATE testes SET estado = 'feito', fim = 1700000000, relatorio = 'r.htm'");
  }
  auto responder = [&] {
    std::vector<std::string> r;
    for (const char* rota : {"/api/resultados", "/api/corvath/sugestoes", "/api/novo"}) {
      const auto x = pedir("GET", rota, std::nullopt);
      r.push_back(std::string(rota) + " " + std::to_string(x.status) + " " + x.corpo);
    }
    return r;
  };
  SistemaParado parado;
  parado.definir_agora(1700000000 + 3600);
  parado.definir_memoria(16ULL << 30, 5ULL << 30);
  apoio::Instalado instalado(&parado);
  size_t aprovadas = 0, reprovadas = 0;
  auto conferir = [&](const std::string& o_que) {
    const std::vector<std::string> com = responder();
    banco::Espelho::ligar(false);
    const std::vector<std::string> sem = responder();
    banco::Espelho::ligar(true);
    ASSERT_EQ(com.size(), sem.size());
    for (size_t k = 0; k < com.size(); ++k) EXPECT_EQ(com[k], sem[k]) << o_que;
    const Json r = get("/api/resultados");
    aprovadas = r["aprovados"].size();
    reprovadas = r["reprovados"].size();
  };
  apoio::escrever(dados("filtro.json"), R"({"min_trades": 200, "min_pf": 1.2, "max_dd": 130, "min_ret_dd": 1.5})");
  conferir("o comeco");
  EXPECT_GT(aprovadas, 100u);
  EXPECT_GT(reprovadas, 100u);
  EXPECT_EQ(aprovadas + reprovadas, static_cast<size_t>(N));
  for (int k : {3, 10, 11, 1501}) {
    Json l = linhas[k];
    l["ret_dd"] = 9.5;
    l["lucro"] = -900.0;
    l["trades"] = 400;
    bib().guardar({l});
  }
  banco::Conexao(dados("fila.db"), 5)
      .executar("UPDATE testes SET spec = json_set(spec, '$.inicio', '2021.03.01') WHERE id = '" +
                linhas[21]["teste"].get<std::string>() + "'");
  conferir("algumas linhas e um teste da fila mudados");
  // Rules on the meter's score: the whole view made again.
  apoio::escrever(dados("filtro.json"), R"({"max_overfit": 40, "min_trades": 180})");
  conferir("regras da nota");
}

TEST_F(Tela, CopiasServemPedidosAoMesmoTempoEnquantoOutroProcessoEscreve) {
  // Several requests at once over the same copies while another process
  // writes the files: every reply whole, and once the writes stop the
  // screens answer as the files.
  const fs::path relatorio = apoio::dados("relatorio_utf16le.htm");
  auto mexer = [&](int rodada) {
    return apoio::executar({apoio::substituto("fila_mexida").string(), raiz.caminho().string(), relatorio.string(),
                            "9", std::to_string(rodada)})
        .status;
  };
  ASSERT_EQ(mexer(0), 0);
  apoio::CapturaLog capturado;
  std::atomic<bool> parar{false};
  std::atomic<int> falhas{0};
  std::thread outro([&] {
    for (int r = 1; r <= 6 && !parar; ++r)
      if (mexer(r) != 0) ++falhas;
  });
  std::vector<std::thread> pedidos;
  for (int k = 0; k < 4; ++k)
    pedidos.emplace_back([&, k] {
      const char* rotas[] = {"/api/painel", "/api/resultados", "/api/novo", "/api/terminadas"};
      for (int i = 0; i < 5; ++i) {
        const auto r = pedir("GET", rotas[(k + i) % 4], std::nullopt);
        if (r.status != 200) ++falhas;
        try {
          (void)ler_json(r.corpo);
        } catch (const Erro&) {
          ++falhas;
        }
      }
    });
  for (auto& t : pedidos) t.join();
  parar = true;
  outro.join();
  EXPECT_EQ(falhas, 0);
  for (const char* rota : {"/api/resultados", "/api/novo", "/api/terminadas"}) {
    const std::string com = pedir("GET", rota, std::nullopt).corpo;
    banco::Espelho::ligar(false);
    const std::string sem = pedir("GET", rota, std::nullopt).corpo;
    banco::Espelho::ligar(true);
    EXPECT_EQ(com, sem) << rota;
  }
}

// ---------------------------------------------------------------------------
// The robot trash, for good

struct LixeiraDeRobos : Tela {
  Config config() override {
    Config c;
    c.terminais = {(raiz / "T1").string(), "T2"};  // one relative to the program folder
    return c;
  }
};

TEST_F(LixeiraDeRobos, ApagarLotesDeVez) {
  for (const char* t : {"T1", "T2"}) {
    apoio::escrever(raiz / t / "MQL5/Tarvelon_lixeira/20260101_120000/Experts/Robo.ex5", "x");
    apoio::escrever(raiz / t / "MQL5/Tarvelon_lixeira/20260101_120000/Experts/Outro.ex5", "x");
  }
  apoio::escrever(raiz / "T1/MQL5/Tarvelon_lixeira/20260102_080000/Experts/Robo.ex5", "x");
  for (const Json& ruim : {Json(nullptr), Json("abc"), Json("20260101_12000"), Json(5), Json("../../x")})
    EXPECT_EQ(recusa("POST", "/api/robos/lixeira/apagar_de_vez", {{"lote", ruim}}), "lote da lixeira invalido") << ruim;
  EXPECT_EQ(recusa("POST", "/api/robos/lixeira/apagar_de_vez"), "lote da lixeira invalido");
  EXPECT_EQ(recusa("POST", "/api/robos/lixeira/apagar_de_vez", {{"lote", "20250101_000000"}}),
            "esse lote nao esta mais na lixeira");
  EXPECT_EQ(post("/api/robos/lixeira/apagar_de_vez", {{"lote", "20260101_120000"}}),
            Json::parse(R"({"lotes": 1, "robos": 2})"));
  EXPECT_FALSE(fs::exists(raiz / "T2/MQL5/Tarvelon_lixeira/20260101_120000"));
  EXPECT_TRUE(fs::exists(raiz / "T1/MQL5/Tarvelon_lixeira/20260102_080000/Experts/Robo.ex5"));
  EXPECT_EQ(post("/api/robos/lixeira/apagar_de_vez", {{"lote", "todos"}}), Json::parse(R"({"lotes": 1, "robos": 1})"));
  EXPECT_EQ(post("/api/robos/lixeira/apagar_de_vez", {{"lote", "todos"}}), Json::parse(R"({"lotes": 0, "robos": 0})"));
}

// ---------------------------------------------------------------------------
// The panel snapshot, finished batteries and confirmation

namespace {

/// A stored test description as the queue keeps it.
Json spec_de(const std::string& robo, const std::string& rotulo, const Json& params, std::int64_t otimizacao = 0) {
  return Json{{"robo", robo},          {"simbolo", "EURUSD"},   {"periodo", "H1"},          {"inicio", "2021.01.01"},
              {"fim", "2023.01.01"},   {"modelo", 1},           {"deposito", 10000.0},      {"moeda", "USD"},
              {"alavancagem", 100},    {"parametros", params},  {"otimizacao", otimizacao}, {"criterio", 0},
              {"atraso_ms", 0},        {"rotulo", rotulo}};
}

Json linha_da_fila(const std::string& id, const std::string& bateria, const Json& spec, const std::string& estado,
                   const std::string& relatorio, double fim) {
  return Json{{"id", id},         {"bateria", bateria}, {"spec", escrever_json(spec)}, {"prioridade", 0},
              {"estado", estado}, {"tentativas", 0},    {"fim", fim},                  {"relatorio", relatorio}};
}

/// The tester's sheet of an optimization of x (10..14 by 2): two passes of
/// 250 trades, one of 100.
std::string planilha_otimizacao() {
  std::string s =
      "<?xml version=\"1.0\"?>\r\n<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\" "
      "xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\">\r\n<Worksheet ss:Name=\"Tester Optimizator "
      "Results\">\r\n<Table>\r\n";
  auto linha_xml = [&](const std::vector<std::string>& cels, const char* tipo) {
    s += "<Row>\r\n";
    for (const auto& c : cels) s += std::string("<Cell><Data ss:Type=\"") + tipo + "\">" + c + "</Data></Cell>\r\n";
    s += "</Row>\r\n";
  };
  linha_xml({"Pass", "Result", "Profit", "Expected Payoff", "Profit Factor", "Recovery Factor", "Sharpe Ratio", "Custom",
             "Equity DD %", "Trades", "x"},
            "String");
  linha_xml({"1", "10500", "500", "1", "1.456", "3", "0.5", "0", "12.346", "250", "10"}, "Number");
  linha_xml({"2", "10700", "700", "1", "1.456", "3", "0.5", "0", "12.346", "250", "12"}, "Number");
  linha_xml({"3", "10900", "900", "1", "1.456", "2", "0.5", "0", "12.346", "100", "14"}, "Number");
  s += "</Table>\r\n</Worksheet>\r\n</Workbook>\r\n";
  return s;
}

}  // namespace

struct Painel : Tela {
  /// Queues a finished optimization of `rotulo` in `bateria`, its sheet on
  /// the disk; its id.
  std::string otimizacao_feita(Fila& f, const std::string& bateria, const std::string& rotulo) {
    const fs::path arq = dados("relatorios/" + bateria + "/" + rotulo + ".xml");
    apoio::escrever(arq, planilha_otimizacao());
    const std::string id = rotulo + "__00000000" + std::to_string(10 + f.testes().size() % 90);
    f.inserir_linhas({linha_da_fila(id, bateria,
                                    spec_de("Experts\\Otim.ex5", rotulo, Json{{"x", {{"faixa", {10, 2, 14}}}}}, 1),
                                    "feito", arq.string(), plataforma::agora())});
    return id;
  }
};

TEST_F(Painel, RetratoDaPlataforma) {
  Fila f = fila();
  feito(f, "F", teste_de("RoboF", "f1"), serie(30));
  bateria(f, "F", 1, false, "falho");
  auto falho = f.reservar("T1", false, false);
  ASSERT_TRUE(falho);
  f.desistir(*falho, "");
  bateria(f, "H", 2, true);
  bateria(f, "R", 2, false);
  auto rodando_r = f.reservar("T1", false, false);  // R: one running, one waiting
  ASSERT_TRUE(rodando_r);
  // The runner's note of a test that waits for memory before its terminal starts.
  f.anotar(rodando_r->id, "esperando_memoria: primeira medida de 'eurusd|barras|teste': um MT5 de cada vez ate medir o consumo");
  bateria(f, "W", 2, false);
  bateria(f, "P", 1, false);
  f.pausar({"P"});
  bateria(f, "C", 2, false);
  f.cancelar({"C"});
  otimizacao_feita(f, "A", "otim_a");
  EXPECT_EQ(post("/api/painel/esconder", {{"baterias", {"H"}}})["mudaram"], 1);
  std::string avisos;
  for (int i = 1; i <= 20; ++i) avisos += "aviso " + std::to_string(i) + "\n";
  apoio::escrever(raiz / "logs/AVISOS.txt", avisos);

  Json p = get("/api/painel");
  EXPECT_EQ(chaves(p), (std::vector<std::string>{"pc", "fila", "avisos", "agente", "terminadas", "escondidas"}));
  ASSERT_EQ(p["avisos"].size(), 15u);
  EXPECT_EQ(p["avisos"][0], "aviso 20");
  EXPECT_EQ(p["avisos"][14], "aviso 6");
  EXPECT_EQ(p["agente"], Json::parse(R"({"rodando": false, "parando": false, "stop_min": null})"));
  EXPECT_EQ(p["escondidas"], Json({"H"}));
  // In progress first (more running, then more waiting, then paused), then the
  // finished ones by name; the hidden battery left out.
  EXPECT_EQ(ids_de(p["fila"], "bateria"), (std::vector<std::string>{"R", "W", "P", "A", "C", "F"}));
  const std::vector<std::string> linha_fila = {"pendente", "rodando",           "feito",   "falhou", "pausado",
                                               "bateria",  "total",             "seg_medio", "esperando_memoria",
                                               "motivo_memoria", "terminada"};
  std::vector<std::string> com_tempo = linha_fila;
  for (const char* k : {"falta_s", "sem_historico", "juntos", "rodando_ha_s", "passou_estimativa", "pode_confirmar"})
    com_tempo.push_back(k);
  std::vector<std::string> sem_tempo = linha_fila;
  sem_tempo.push_back("pode_confirmar");
  EXPECT_EQ(chaves(p["fila"][0]), com_tempo);
  EXPECT_EQ(chaves(p["fila"][2]), sem_tempo);  // paused only: no estimate
  EXPECT_EQ(chaves(p["fila"][3]), sem_tempo);
  EXPECT_EQ(p["fila"][2]["terminada"], false);
  // Why a test waits for memory, in the runner's words; nothing where none waits.
  EXPECT_EQ(p["fila"][0]["esperando_memoria"], 1);
  EXPECT_EQ(p["fila"][0]["motivo_memoria"], "primeira medida de 'eurusd|barras|teste': um MT5 de cada vez ate medir o consumo");
  EXPECT_EQ(p["fila"][1]["motivo_memoria"], nullptr);
  std::map<std::string, bool> pode;
  for (const Json& e : p["fila"]) pode[e["bateria"]] = e["pode_confirmar"];
  EXPECT_EQ(pode, (std::map<std::string, bool>{
                      {"R", false}, {"W", false}, {"P", false}, {"A", true}, {"C", false}, {"F", false}}));

  // Finished: the cancelled and the hidden batteries are not listed.
  std::map<std::string, Json> term;
  for (const Json& b : p["terminadas"]) term[b["bateria"]] = b;
  ASSERT_EQ(term.size(), 2u) << p["terminadas"].dump();
  const Json& fb = term["F"];
  EXPECT_EQ(chaves(fb), (std::vector<std::string>{"bateria", "fim", "testes", "aprovados", "estrategias_aprovadas",
                                                  "linhas", "falhos", "otimizacoes", "pode_confirmar", "ticks",
                                                  "etapa", "walkforward"}));
  EXPECT_EQ(fb["testes"], 2);
  ASSERT_EQ(fb["falhos"].size(), 1u);
  EXPECT_EQ(fb["falhos"][0]["motivo"], "falhou");  // an empty reason
  ASSERT_EQ(fb["linhas"].size(), 1u);
  EXPECT_EQ(chaves(fb["linhas"][0]),
            (std::vector<std::string>{"teste", "robo", "aprovado", "melhor", "versoes", "motivos", "trades", "lucro",
                                      "pf", "dd", "ret_dd", "ret_dd_ano", "anos_negativos", "recente_ret_dd",
                                      "modelo", "diferencas"}));
  EXPECT_EQ(fb["linhas"][0]["robo"], "RoboF");
  EXPECT_EQ(fb["linhas"][0]["diferencas"], Json::object());  // alone in its battery
  EXPECT_EQ(fb["pode_confirmar"], false);
  EXPECT_EQ(fb["ticks"]["bateria"], "F_ticks");
  const Json& ab = term["A"];
  ASSERT_EQ(ab["otimizacoes"].size(), 1u);
  EXPECT_EQ(ab["otimizacoes"][0]["combinacoes"], 3);
  EXPECT_TRUE(ab["linhas"].empty());
  EXPECT_EQ(ab["pode_confirmar"], true);

  // A battery hidden at 2 tests shows again at 3, while its test waits.
  bateria(f, "H", 1, false, "mais");
  p = get("/api/painel");
  EXPECT_EQ(p["escondidas"], Json::array());
  EXPECT_EQ(ids_de(p["fila"], "bateria")[2], "H");

  // Confirming A: its confirmation battery, hidden or not, ends the offer;
  // so does a walk-forward plan of the battery.
  const Json c = post("/api/fila/confirmar", {{"bateria", "A"}, {"ticks", true}});
  EXPECT_EQ(c, Json::parse(R"({"novos": 2, "bateria": "A_confirma",
                               "info": ["otim_a: 3 combinacoes, 2 escolhidas por recuperacao"]})"));
  for (const Json& l : f.testes(std::string("A_confirma")))
    EXPECT_EQ(ler_json(l["spec"].get<std::string>())["modelo"], 4);
  for (auto r = f.reservar("T1", false, false, {}); r; r = f.reservar("T1", false, false, {})) f.concluir(*r, "x.htm");
  EXPECT_EQ(post("/api/painel/esconder", {{"baterias", {"A_confirma"}}})["mudaram"], 1);
  otimizacao_feita(f, "WF", "otim_wf");
  apoio::escrever(dados("walkforward/WF.json"), "{}");
  otimizacao_feita(f, "B", "otim_b");
  pode.clear();
  p = get("/api/painel");
  for (const Json& e : p["fila"]) pode[e["bateria"]] = e["pode_confirmar"];
  EXPECT_EQ(pode["A"], false);
  EXPECT_EQ(pode.count("A_confirma"), 0u);
  EXPECT_EQ(pode["WF"], false);
  EXPECT_EQ(pode["B"], true);
  for (const Json& b : get("/api/terminadas"))
    if (b["bateria"] == "WF") {
      EXPECT_TRUE(b["otimizacoes"].empty());
      EXPECT_EQ(b["walkforward"], true);
      EXPECT_EQ(b["pode_confirmar"], false);
    }
}

// Lines of one robot in a finished battery read alike; each tells the pass
// it confirms and what the test was asked with that differs.
TEST_F(Painel, LinhasDoMesmoRoboDizemOQueAsDistingue) {
  Fila f = fila();
  feito(f, "K", teste_de("RoboK", "k__passe4"), serie(30));
  feito(f, "K", teste_de("RoboK", "k__passe9", "WIN$N"), serie(30));
  feito(f, "K", teste_de("RoboL", "l"), serie(30));
  const Json p = get("/api/painel");
  ASSERT_EQ(p["terminadas"].size(), 1u) << p["terminadas"];
  std::map<std::string, Json> d;
  for (const Json& l : p["terminadas"][0]["linhas"]) {
    const std::string id = l["teste"].get<std::string>();
    d[id.substr(0, id.rfind("__"))] = l["diferencas"];
  }
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d["k__passe4"], Json::parse(R"({"passe": 4, "simbolo": "EURUSD"})"));
  EXPECT_EQ(d["k__passe9"], Json::parse(R"({"passe": 9, "simbolo": "WIN$N"})"));
  EXPECT_EQ(d["l"], Json::object());
}

TEST_F(Painel, PlanilhasReaisDoTesterTemResumoEConfirmacao) {
  EXIGE_AMOSTRAS();
  // Both real sheets hold passes without trades, whose profit factor the
  // tester leaves empty; each finished optimization still gets its summary
  // and the offer to confirm it.
  struct Caso {
    const char* arquivo;
    const char* bateria;
    Json params;
    std::int64_t combinacoes;
  };
  Fila f = fila();
  const std::vector<Caso> casos = {
      {"opt_fpmarkets_btcusd_156passes.xml", "FP", Json{{"inpHurstPeriod", {{"faixa", {30, 5, 300}}}}}, 156},
      {"opt_metaquotes_symbols_35passes.xml", "MQ", Json::object(), 35}};
  for (const Caso& c : casos) {
    const fs::path arq = dados(std::string("relatorios/") + c.bateria + "/" + c.arquivo);
    fs::create_directories(arq.parent_path());
    fs::copy_file(apoio::amostras() / c.arquivo, arq);
    f.inserir_linhas({linha_da_fila(std::string(c.bateria) + "__0123456789", c.bateria,
                                    spec_de("Experts\\Otim.ex5", c.bateria, c.params, 1), "feito",
                                    plataforma::texto_utf8(arq), plataforma::agora())});
  }
  std::map<std::string, Json> term;
  for (const Json& b : get("/api/terminadas")) term[b["bateria"]] = b;
  for (const Caso& c : casos) {
    const Json& b = term[c.bateria];
    ASSERT_EQ(b["otimizacoes"].size(), 1u) << c.arquivo << ": " << b.dump();
    EXPECT_EQ(b["otimizacoes"][0]["combinacoes"], c.combinacoes) << c.arquivo;
    EXPECT_EQ(b["otimizacoes"][0]["melhores"].size(), 5u) << c.arquivo;
    EXPECT_EQ(b["pode_confirmar"], true) << c.arquivo;
  }
  std::map<std::string, bool> pode;
  const Json p = get("/api/painel");
  for (const Json& e : p["fila"]) pode[e["bateria"]] = e["pode_confirmar"];
  EXPECT_EQ(pode, (std::map<std::string, bool>{{"FP", true}, {"MQ", true}}));
  EXPECT_EQ(post("/api/fila/confirmar", {{"bateria", "FP"}, {"ticks", false}})["novos"], 10);
}

namespace {

/// Whether `corpo` is strict JSON (RFC 8259), which the page's parser
/// takes: UTF-8, and no NaN, Infinity or number out of range.
bool json_estrito(const std::string& corpo) {
  try {
    return finito_json(ler_json(corpo));
  } catch (const ErroValor&) {
    return false;
  }
}

}  // namespace

// Metrics that are NaN or infinite, in a library row, in an optimization's
// passes and in a walk-forward plan, reach every screen as strict JSON: the
// screens' own cleaning where they have one, else null for NaN and
// "inf"/"-inf" for an infinity. Not every NaN is cleaned before the web
// writer: the summary of an optimization passes on an input cell of the
// tester's sheet that reads "nan" as a NaN, and the walk-forward result
// measures the windows of a plan file that keeps bare NaN.
TEST_F(Painel, CadaTelaRecebeJsonEstritoComMetricasSemFimOuIndefinidas) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Fila f = fila();
  const std::string id = feito(f, "F", teste_de("RoboF", "f1"), serie(30));
  const fs::path rel = dados("relatorios/F/" + id + ".htm");
  // Rows as an older version or another program may have stored them: the
  // infinities as such, beside the NaN the library keeps as NULL. The one of
  // battery G passes the filter, so the follow-up batteries have rows to read.
  const std::string id_g = feito(f, "G", teste_de("RoboG", "g1"), serie(30));
  Json l = linha(id, "F", "Experts\\RoboF.ex5", 30, nan, inf, -inf, 100);
  l["relatorio"] = rel.string();
  l["acerto"] = inf;
  l["recente_pf"] = nan;
  Json g = linha(id_g, "G", "Experts\\RoboG.ex5", 300, 3.0, 2.0, 4.0, 100);
  g["relatorio"] = dados("relatorios/G/" + id_g + ".htm").string();
  g["recente_pf"] = inf;
  g["acerto"] = nan;
  for (Json* x : {&l, &g})
    for (auto it = x->begin(); it != x->end(); ++it)
      if (it.value().is_number_float() && std::isnan(it.value().get<double>())) it.value() = nullptr;
  bib().inserir_linhas({l, g});
  // An optimization whose passes hold such numbers: profit factors beyond
  // the largest double, and a second input y without a range whose cell in
  // pass 2 reads "nan", which the summary passes on as a NaN.
  const std::string otim = otimizacao_feita(f, "A", "otim_a");
  std::string folha = planilha_otimizacao();
  folha = substituir(folha, "<Data ss:Type=\"Number\">1.456</Data>", "<Data ss:Type=\"Number\">1e400</Data>");
  folha = substituir(folha, "<Data ss:Type=\"Number\">0.5</Data>", "<Data ss:Type=\"Number\">-1e400</Data>");
  for (const auto& [depois_de, y] : std::vector<std::pair<std::string, std::string>>{
           {"String\">x", "String\">y"}, {"Number\">10", "Number\">1"}, {"Number\">12", "Number\">nan"},
           {"Number\">14", "Number\">3"}})
    folha = substituir(folha, "<Data ss:Type=\"" + depois_de + "</Data></Cell>\r\n",
                       "<Data ss:Type=\"" + depois_de + "</Data></Cell>\r\n<Cell><Data ss:Type=\"" + y +
                           "</Data></Cell>\r\n");
  apoio::escrever(dados("relatorios/A/otim_a.xml"), folha);
  // A walk-forward plan whose first window chose x = NaN, written as the
  // plan file keeps it; the last choice, which goes on in real ticks, is a
  // number.
  TesteMT5 base_wf = teste_de("RoboW", "w");
  {
    CamposTeste c = base_wf;
    c.parametros["x"] = Faixa{Json(10), Json(2), Json(14)};
    c.otimizacao = 1;
    base_wf = TesteMT5(c);
  }
  auto plano = walkforward::montar(base_wf, "W", 6, 6).first;
  ASSERT_GE(plano.janelas.size(), 2u);
  plano.janelas[0].escolha = Json{{"x", nan}};
  plano.janelas[0].lucro_is = nan;
  plano.janelas[1].escolha = Json{{"x", 12}};
  plano.salvar(dados("walkforward/W.json"));
  ASSERT_NE(plataforma::ler_arquivo(dados("walkforward/W.json")).find("NaN"), std::string::npos);

  const std::vector<std::string> gets = {
      "/api/corvath",    "/api/corvath/diario?conta=1", "/api/corvath/sugestoes?conta=1", "/api/idioma_padrao",
      "/api/atualizacao", "/api/preparar",               "/api/termos",                    "/api/terminadas",
      "/api/painel",     "/api/resultados",             "/api/conta",                     "/api/lixeira_testes",
      "/api/filtro",     "/api/novo",                   "/api/novo/entradas?base=" + id,  "/api/novo/varios?bateria=F",
      "/api/pc",         "/api/pc/limpeza",             "/api/robos",                     "/api/agente",
      "/api/wf",         "/api/robos/parametros?robo=RoboF.ex5", "/api/wf/resultado?bateria=F",
      "/api/wf/resultado?bateria=W", "/api/overfit?teste=" + id, "/api/trades?teste=" + id,
      "/api/traducoes?idioma=en", "/api/traducoes/resumo"};
  for (const auto& alvo : gets) {
    const auto r = pedir("GET", alvo, std::nullopt);
    EXPECT_TRUE(json_estrito(r.corpo)) << alvo << " (" << r.status << "): " << r.corpo;
  }

  // The NaN that reached the writer came out as null.
  Json otimizacoes;
  for (const Json& b : get("/api/terminadas"))
    if (b["bateria"] == "A") otimizacoes = b["otimizacoes"];
  ASSERT_EQ(otimizacoes.size(), 1u) << otimizacoes.dump();
  ASSERT_FALSE(otimizacoes[0]["melhores"].empty()) << otimizacoes.dump();
  bool viu_nan = false;
  for (const Json& m : otimizacoes[0]["melhores"]) {
    EXPECT_EQ(m["pf"], "inf") << m.dump();
    if (m["passe"] == 2) {
      viu_nan = true;
      EXPECT_EQ(m["valores"]["x"], 12) << m.dump();
      EXPECT_TRUE(m["valores"].contains("y")) << m.dump();
      EXPECT_EQ(m["valores"]["y"], nullptr) << m.dump();
    }
  }
  EXPECT_TRUE(viu_nan) << otimizacoes.dump();
  const Json wf = get("/api/wf/resultado?bateria=W");
  ASSERT_TRUE(wf["janelas"].is_array() && !wf["janelas"].empty()) << wf.dump();
  EXPECT_EQ(wf["janelas"][0]["escolha"], (Json{{"x", nullptr}})) << wf.dump();
  EXPECT_EQ(wf["janelas"][0]["lucro_is"], nullptr) << wf.dump();
  EXPECT_EQ(wf["janelas"][1]["escolha"], (Json{{"x", 12}})) << wf.dump();

  // Every action that answers with metrics, or reads the library's rows or
  // the sheets and plans above, in the order the screens would send them;
  // each one done (200), so its answer went through the figures.
  apoio::Ollama ia(Json{{"chat", {{"resposta", "O robo foi aprovado."}}}});
  apoio::IaEm endereco(ia.endereco());
  struct Acao {
    std::string alvo;
    Json corpo;
    int status = 200;
  };
  const std::vector<Acao> acoes = {
      {"/api/carteira", {{"testes", {id}}}},
      {"/api/carteira", {{"testes", {id, id_g}}}},
      {"/api/filtro/previa", {{"regras", {{"min_pf", 1}}}}},
      {"/api/filtro/salvar", {{"regras", {{"min_pf", 1}}}}},
      {"/api/explicar", {{"teste", id}}},
      {"/api/explicar", {{"teste", id_g}}},
      {"/api/novo/previa", {{"base", id}, {"pedido", {{"tipo", "backtest"}, {"bateria", "bt"}, {"modelo", 4}}}}},
      {"/api/resultados/ticks", {{"bateria", "G"}, {"todas", true}}},
      {"/api/resultados/fora", {{"bateria", "G"}, {"todas", true}}},
      {"/api/resultados/fora", {{"todas", true}}},
      {"/api/fila/confirmar", {{"bateria", "A"}}},
      {"/api/wf/ticks", {{"bateria", "W"}}},
      // No window optimization of W has run: nothing to choose.
      {"/api/wf/analisar", {{"bateria", "W"}}, 400},
  };
  for (const Acao& a : acoes) {
    const auto r = pedir("POST", a.alvo, escrever_json(a.corpo));
    EXPECT_EQ(r.status, a.status) << a.alvo << ": " << r.corpo;
    EXPECT_TRUE(json_estrito(r.corpo)) << a.alvo << " (" << r.status << "): " << r.corpo;
  }

  // Where a screen cleans its numbers the cleaning holds: the stored
  // infinity is "inf", the NaN null; the overfit view and the summary, which
  // pass numbers on, give the strict forms.
  const Json res = get("/api/resultados");
  Json linha_res;
  for (const char* lado : {"aprovados", "reprovados"})
    for (const Json& x : res[lado])
      if (x["teste"] == id) linha_res = x;
  ASSERT_TRUE(linha_res.is_object()) << res.dump();
  EXPECT_EQ(linha_res["pf"], "inf");
  EXPECT_EQ(linha_res["ret_dd"], "-inf");
  EXPECT_EQ(linha_res["ret_dd_ano"], nullptr);
}

TEST_F(Painel, ConfirmarRecusasEBateriaSemOtimizacao) {
  for (const Json& ruim : {Json(""), Json(1), Json(nullptr)})
    EXPECT_EQ(recusa("POST", "/api/fila/confirmar", {{"bateria", ruim}, {"ticks", false}}), "diga qual bateria") << ruim;
  EXPECT_EQ(post("/api/fila/confirmar", {{"bateria", "nada"}, {"ticks", false}}),
            Json::parse(R"({"novos": 0, "bateria": "nada_confirma",
                            "info": ["nenhuma otimizacao feita nesta bateria"]})"));
  // Without real ticks, each confirmation keeps its optimization's model.
  Fila f = fila();
  otimizacao_feita(f, "A", "otim_a");
  EXPECT_EQ(post("/api/fila/confirmar", {{"bateria", "A"}, {"ticks", false}})["novos"], 2);
  for (const Json& l : f.testes(std::string("A_confirma")))
    EXPECT_EQ(ler_json(l["spec"].get<std::string>())["modelo"], 1);
  EXPECT_EQ(post("/api/fila/confirmar", {{"bateria", "A"}, {"ticks", false}})["novos"], 0);
}

// ---------------------------------------------------------------------------
// The agent, started and stopped from the page

TEST_F(Tela, IdadeDoPedidoDeParada) {
  apoio::escrever(raiz / "STOP", "parar pela tela\n");
  const auto quando = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(raiz / "STOP", quando);
  const double criado = plataforma::modificado_em(raiz / "STOP").value();
  Relogio relogio;
  plataforma::usar_sistema(&relogio);
  struct Caso {
    double idade;
    bool parando;
    std::int64_t minutos;
  };
  for (const Caso& c : std::vector<Caso>{{90, true, 2}, {150, true, 2}, {599, true, 10}, {600, false, 10}, {700, false, 12}}) {
    relogio.t = criado + c.idade;
    const Json e = get("/api/agente");
    EXPECT_EQ(e["rodando"], false) << c.idade;
    EXPECT_EQ(e["parando"], c.parando) << c.idade;
    EXPECT_EQ(e["stop_min"], c.minutos) << c.idade;
  }
  plataforma::usar_sistema(nullptr);
}

namespace {

/// For the agent started by the page itself: the program file is the built
/// program, and the child finds its folder through TARVELON_RAIZ, which it
/// inherits. On the way out an agent still running is asked to stop and
/// waited for, so none outlives its folder.
class AgenteDeVerdade {
 public:
  explicit AgenteDeVerdade(const fs::path& raiz) : raiz_(raiz) {
    if (const char* v = std::getenv("TARVELON_RAIZ")) antes_ = v;
    ::setenv("TARVELON_RAIZ", plataforma::texto_utf8(raiz).c_str(), 1);
    plataforma::definir_arquivo_programa(apoio::programa());
  }
  ~AgenteDeVerdade() {
    if (acoes::agente_rodando(raiz_ / "dados/agente.lock")) {
      acoes::parar_agente(raiz_);
      esperar([&] { return !acoes::agente_rodando(raiz_ / "dados/agente.lock"); });
    }
    plataforma::definir_arquivo_programa({});
    if (antes_)
      ::setenv("TARVELON_RAIZ", antes_->c_str(), 1);
    else
      ::unsetenv("TARVELON_RAIZ");
  }
  AgenteDeVerdade(const AgenteDeVerdade&) = delete;
  AgenteDeVerdade& operator=(const AgenteDeVerdade&) = delete;

  /// Waits, checking every 50 ms, up to a generous minute for `cond`.
  static bool esperar(const std::function<bool()>& cond) {
    const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < fim) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
  }

 private:
  fs::path raiz_;
  std::optional<std::string> antes_;
};

}  // namespace

TEST_F(Tela, AgenteIniciadoEParadoPelaTela) {
  Json cfg = Json::object();
  Json lista = Json::array();
  for (const char* t : {"T1", "T2"}) {
    apoio::terminal_substituto(raiz / t, "travar=1\nvida_max_s=90\n");
    apoio::escrever(raiz / t / "MQL5/Experts/Robo.ex5", "robo");
    lista.push_back((raiz / t).string());
  }
  cfg["terminais"] = lista;
  cfg["quantos"] = 2;  // both at work, whatever this machine would suggest
  cfg["avisos_na_tela"] = false;
  cfg["espaco_minimo_gb"] = 0;
  cfg["reserva_piso_gb"] = 0.5;
  cfg["reserva_pct"] = 1;
  cfg["cpu_max_pct"] = 100;
  apoio::escrever(raiz / "agente.json", escrever_json(cfg));
  std::vector<TesteMT5> ts;
  for (int i = 0; i < 3; ++i) {
    CamposTeste c;
    c.robo = "Robo.ex5";  // in the terminals' MQL5/Experts
    c.simbolo = "EURUSD";
    c.periodo = "H1";
    c.inicio = "2021.01.01";
    c.fim = "2022.12.31";
    c.modelo = 1;
    c.rotulo = "r" + std::to_string(i);
    c.parametros["Periodo"] = Json(10 + i);
    ts.emplace_back(std::move(c));
  }
  Fila(dados("fila.db")).adicionar("lote", ts);
  std::map<std::string, memoria::Consumo::Entrada> medido;
  for (const auto& t : ts) medido[memoria::tipo_do_teste(t)] = {0.2, 3};
  apoio::escrever(dados("consumo_memoria.json"), memoria::Consumo::texto_do_arquivo(medido));

  AgenteDeVerdade real(raiz.caminho());
  auto rodando = [&] { return get("/api/agente")["rodando"] == true; };
  auto esperar = &AgenteDeVerdade::esperar;

  EXPECT_EQ(post("/api/agente/iniciar")["mensagem"],
            "Agente iniciado. A janela dele fica minimizada na barra de tarefas (nao feche: fechar para os testes). "
            "Acompanhe tudo aqui no Painel.");
  ASSERT_TRUE(esperar(rodando));
  // Both stand-in terminals hold a test (each "travar" keeps its one).
  ASSERT_TRUE(esperar([&] { return fila().testes(std::nullopt, "rodando").size() == 2; }));
  EXPECT_EQ(post("/api/agente/iniciar")["mensagem"], "O agente ja esta rodando.");
  EXPECT_EQ(post("/api/agente/parar")["mensagem"],
            "Pedi para o agente parar: ele termina os testes que estao rodando e fecha os MT5.");
  EXPECT_EQ(apoio::ler(raiz / "STOP"), apoio::texto_do_sistema("parar pela tela\n"));
  ASSERT_TRUE(esperar([&] { return !rodando(); }));
  const Json e = get("/api/agente");
  EXPECT_EQ(e["parando"], true);
  EXPECT_EQ(e["stop_min"], 0);
}

// ---------------------------------------------------------------------------
// Portfolio

TEST_F(Tela, CarteiraDeTestes) {
  auto guardar = [&](const std::string& id, const std::string& robo, const std::string& simbolo, int n, double vol) {
    const fs::path rel = dados("relatorios/B/" + id + ".htm");
    apoio::escrever(rel, relatorio_htm(serie(n, 30, -20, vol)));
    Json l = linha(id, "B", "Experts\\" + robo + ".ex5", n, 2, 2, 2, 100);
    l["simbolo"] = simbolo;
    l["relatorio"] = rel.string();
    return l;
  };
  bib().guardar({guardar("alfa__0000000001", "Alfa", "EURUSD", 30, 1.0),
                 guardar("beta__0000000002", "Beta", "EURUSD", 40, 0.5),
                 guardar("alfa__00000000a3", "Alfa", "GBPUSD", 20, 1.0)});
  apoio::escrever(dados("relatorios/B/vazio__0000000004.htm"), relatorio_htm({}));
  Json v = linha("vazio__0000000004", "B", "Experts\\Vazio.ex5", 0, 0, 0, 0, 0);
  v["relatorio"] = dados("relatorios/B/vazio__0000000004.htm").string();
  bib().guardar({v});

  std::vector<std::string> muitos(41, "alfa__0000000001");
  const std::vector<std::pair<Json, std::string>> recusas = {
      {Json::array(), "pedido invalido"},
      {Json("x"), "pedido invalido"},
      {Json::object(), "escolha de 1 a 40 testes"},
      {{{"testes", Json::array()}}, "escolha de 1 a 40 testes"},
      {{{"testes", muitos}}, "escolha de 1 a 40 testes"},
      {{{"testes", {1}}}, "escolha de 1 a 40 testes"},
      {{{"testes", {"alfa__0000000001"}}, {"dd_max", "abc"}}, "DD maximo e passo do lote tem que ser numeros"},
      {{{"testes", {"alfa__0000000001"}}, {"dd_max", nullptr}}, "DD maximo e passo do lote tem que ser numeros"},
      {{{"testes", {""}}}, "diga qual teste"},
      {{{"testes", {"nao__0000000009"}}}, "teste nao encontrado na biblioteca"},
      {{{"testes", {"alfa__0000000001"}}, {"metodo", "outro"}}, "metodo invalido"},
      {{{"testes", {"alfa__0000000001"}}, {"dd_max", 0}}, "DD maximo e passo do lote precisam ser maiores que zero"},
      {{{"testes", {"vazio__0000000004"}}}, "Vazio · vazio: sem trades"},
  };
  for (const auto& [corpo, erro] : recusas) EXPECT_EQ(recusa("POST", "/api/carteira", corpo), erro) << corpo;

  // One test, twice: one series; its curve is the portfolio's.
  Json r = post("/api/carteira", {{"testes", {"alfa__0000000001", "alfa__0000000001"}}, {"dd_max", "250,5"}});
  EXPECT_EQ(chaves(r), (std::vector<std::string>{"robos", "carteira", "correlacao", "curva", "curvas"}));
  ASSERT_EQ(r["robos"].size(), 1u);
  EXPECT_EQ(r["robos"][0]["teste"], "Alfa · alfa");
  EXPECT_EQ(r["robos"][0]["id"], "alfa__0000000001");
  EXPECT_TRUE(r["correlacao"].empty());
  EXPECT_EQ(r["curva"], r["curvas"]["Alfa · alfa"]);

  // Two tests of one robot and label on other symbols both stay, the later
  // one named apart; "atual" keeps every test's own size.
  r = post("/api/carteira", {{"testes", {"alfa__0000000001", "beta__0000000002", "alfa__00000000a3"}},
                             {"metodo", "atual"},
                             {"dd_max", 0}});
  ASSERT_EQ(r["robos"].size(), 3u);
  EXPECT_EQ(ids_de(r["robos"]), (std::vector<std::string>{"Alfa · alfa", "Beta · beta", "Alfa · alfa [00000000a3]"}));
  EXPECT_EQ(ids_de(r["robos"], "id"),
            (std::vector<std::string>{"alfa__0000000001", "beta__0000000002", "alfa__00000000a3"}));
  for (const Json& e : r["robos"]) {
    EXPECT_EQ(e["lote"], e["lote_teste"]);
    EXPECT_EQ(e["dd"], e["dd_teste"]);
    EXPECT_EQ(e["lucro"], e["lucro_teste"]);
    EXPECT_EQ(e["acima_do_limite"], false);
  }
  EXPECT_EQ(r["correlacao"].size(), 3u);
  EXPECT_EQ(r["carteira"]["trades"], 90);

  // A test run at 0.01 lot (drawdown 20) under a limit of 30: without a
  // step the request takes 0.1, one step already ten times its risk, and the
  // reply says so; the step of 0.01 the page sends lets it enter at its own lot.
  bib().guardar({guardar("micro__0000000005", "Micro", "EURUSD", 30, 0.01)});
  r = post("/api/carteira", {{"testes", {"micro__0000000005"}}, {"dd_max", 30}});
  ASSERT_EQ(r["robos"].size(), 1u);
  EXPECT_EQ(r["robos"][0]["lote_teste"], 0.01);
  EXPECT_EQ(r["robos"][0]["lote"], 0.1);
  EXPECT_EQ(r["robos"][0]["dd"], 200.0);
  EXPECT_EQ(r["robos"][0]["acima_do_limite"], true);
  r = post("/api/carteira", {{"testes", {"micro__0000000005"}}, {"dd_max", 30}, {"passo", "0,01"}});
  EXPECT_EQ(r["robos"][0]["lote"], 0.01);
  EXPECT_EQ(r["robos"][0]["dd"], 20.0);
  EXPECT_EQ(r["robos"][0]["acima_do_limite"], false);
}
