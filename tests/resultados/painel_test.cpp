/*
 * Checks the HTML panel from the smallest piece up: cell formatting and escaping, then tables,
 * queue rows, notices and walk-forward reports, and last the whole page. The piecewise tests
 * compare exact markup, so a changed attribute, quote or column order fails them. The page tests
 * build one small scenario of queue, library, rules and log folder, and pass it either to
 * `documento`, which returns the page as text, or to `gerar`, which writes it to disk. Files go
 * into temporary folders, and one test also fixes the clock so that the page can be compared with
 * a stored reference.
 */
#include "quorvex/resultados/painel.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/sistema_falso.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"

using namespace quorvex;
using namespace quorvex::painel;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Opening of a queue table, shared by the `_fila` tests, which join it with the output of
// `_linha_fila`. The row tests pin the cells and this constant pins the headings, so a new column
// has to be added in both places, in the same order.
const std::string ABERTURA_FILA =
    "<div class='rolar'><table><thead><tr><th>Bateria</th><th class=n>Feitos</th><th class=n>Pendentes</th>"
    "<th class=n>Pausados</th><th class=n>Rodando</th><th class=n>Falhos</th><th>Progresso</th>"
    "<th class=n>Tempo médio</th><th>Estado</th></tr></thead><tbody>";

// Builds one queue summary. `pausado` is written only when it is not zero, so most rows here lack
// that key and also prove that a summary without it is read as zero paused tests. A null
// `seg_medio` stands for a battery with no measured time.
Json resumo(const std::string& bateria, int feito, int pendente, int rodando, int falhou, Json seg_medio = nullptr,
            int pausado = 0) {
  Json r = {{"bateria", bateria}, {"pendente", pendente}, {"rodando", rodando}, {"feito", feito},
            {"falhou", falhou},   {"seg_medio", seg_medio}};
  if (pausado) r["pausado"] = pausado;
  return r;
}

/// A library row as `Biblioteca::buscar` gives it (numbers as reals).
Json linha(const std::string& teste, const std::string& robo, double trades, double ret_dd, double pf) {
  // Only the name, robot, trades, Ret/DD and PF vary, the fields that decide the filter and the
  // order in these tests. The fixed ones stay clear of the default rules: 2.0 against a minimum
  // `ret_dd_ano` of 1.4, and 0 negative years against a maximum of 1.
  return Json{{"teste", teste},
              {"bateria", "lote"},
              {"robo", robo},
              {"simbolo", "EURUSD"},
              {"trades", trades},
              {"lucro", 1234.5},
              {"pf", pf},
              {"dd", 500.0},
              {"ret_dd", ret_dd},
              {"ret_dd_ano", 2.0},
              {"recente_ret_dd", nullptr},
              {"ganho_medio", 50.25},
              {"perda_media", 40.0},
              {"acerto", 0.456},
              {"acerto_empate", 0.445},
              {"anos_negativos", 0.0},
              {"parametros", "{\"a\": 1}"},
              {"rodado_em", "2024-05-01"}};
}

// Takes the rows by value and moves them in. The columns are those of the library itself, so a
// table without rows still has its full set of columns.
TabelaBiblioteca tabela(std::vector<Json> linhas) {
  TabelaBiblioteca t;
  t.colunas = biblioteca::COLUNAS;
  t.linhas = std::move(linhas);
  return t;
}

// Hands out a copy, so a test can break or tighten one rule without touching the shared defaults.
Json regras_padrao() {
  Json r = biblioteca::REGRAS_PADRAO;
  return r;
}

/// The body of a page between <body> and <script>.
std::string corpo(const std::string& doc) {
  // The 6 skips the length of "<body>". Both markers have to be in the page; the cut ends at the
  // first "<script>", which keeps the sorting and searching code out of the checks on stored text.
  auto a = doc.find("<body>"), b = doc.find("<script>");
  return doc.substr(a + 6, b - a - 6);
}

}  // namespace

// ---------------------------------------------------------------------------
// Cells

TEST(PainelFmt, CadaRegraDeCelula) {
  // The column name picks the formatting rule and the value is given as it is stored, so one
  // number can give different texts: 0.456 is "46%" under `acerto`, while 1.456 is "1.46" under
  // `pf`.
  struct Caso {
    const char* col;
    Json v;
    const char* texto;
  };
  // The edges matter most here. Counts are cut toward zero, so 250.9 gives 250 and -0.5 gives "0"
  // without a sign. Ratios from 1e11 up show as ∞, while 99999999999.99, just below, and large
  // negative ones keep their digits. A robot loses its folder and its last extension only, and a
  // name that merely starts with a dot stays whole. Parameters drop `mmLots`, keep their stored
  // order and stop after six, so "g" is missing; text that is not a JSON object is shown escaped
  // as it stands.
  std::vector<Caso> casos = {
      {"lucro", nullptr, ""},
      {"pf", NaN, ""},
      {"simbolo", NaN, ""},
      {"acerto", 0.456, "46%"},
      {"acerto_empate", 0.125, "12%"},  // 12.5: an exact tie, to the even digit
      {"acerto", "0.5", "50%"},
      {"trades", 250.0, "250"},
      {"trades", 250.9, "250"},
      {"trades", -3.7, "-3"},
      {"trades", -0.5, "0"},
      {"trades", 12, "12"},
      {"trades", 1e20, "100000000000000000000"},
      {"trades", INF, "inf"},  // never converted to an integer type
      {"trades", "x<", "x&lt;"},
      {"lucro", -12345.678, "-12,345.68"},
      {"dd", 1234.5, "1,234.50"},
      {"ganho_medio", "1000", "1,000.00"},
      {"perda_media", 0.0, "0.00"},
      {"pf", 1e12, "∞"},
      {"pf", 1e11, "∞"},
      {"ret_dd", 99999999999.99, "99999999999.99"},
      {"recente_ret_dd", -1e12, "-1000000000000.00"},
      {"pf", 1.456, "1.46"},
      {"ret_dd", "abc", "abc"},
      {"robo", "C:\\MT5\\MQL5\\Experts\\Pasta\\Robo.v2.ex5", "Robo.v2"},
      {"robo", "Experts/A<b>.ex5", "A&lt;b&gt;"},
      {"robo", "semext", "semext"},
      {"robo", "Experts\\.oculto", ".oculto"},
      {"parametros", "{\"mmLots\": 3, \"a\": 1, \"b\": 2.5, \"c\": \"x&y\", \"d\": true, \"e\": null, \"f\": 10.0, \"g\": 7}",
       "a=1, b=2.5, c=x&amp;y, d=True, e=None, f=10.0"},
      {"parametros", "{quebrado <", "{quebrado &lt;"},
      {"parametros", "", ""},
      {"parametros", "[1, 2]", "[1, 2]"},
      {"parametros", Json{{"x", 1}, {"l", Json::array({1, "a"})}}, "x=1, l=[1, &quot;a&quot;]"},
      {"parametros", Json::object(), ""},
      {"simbolo", "EUR\"USD'", "EUR&quot;USD&#x27;"},
      {"bateria", 12, "12"},
      {"bateria", 2.0, "2.0"},
      {"rodado_em", "2024-05-01", "2024-05-01"},
      {"motivo", "trades < 200; sem dado de pf", "trades &lt; 200; sem dado de pf"},
  };
  // The message carries the column and the stored value, since one loop covers the whole table and
  // the line number alone would not tell which case failed.
  for (const auto& c : casos) EXPECT_EQ(_fmt(c.col, c.v), c.texto) << c.col << " " << c.v.dump();
}

TEST(PainelFmt, EscapeEFormaSimples) {
  // Escaping is not idempotent: "&amp;" becomes "&amp;amp;". Text must therefore pass through
  // `escapar` exactly once on its way into the page.
  EXPECT_EQ(escapar("& < > \" ' &amp;"), "&amp; &lt; &gt; &quot; &#x27; &amp;amp;");
  // Plain values follow Python's spelling: a whole real keeps its ".0", exponents have a sign and
  // at least two digits, and booleans and null are True, False and None.
  EXPECT_EQ(texto_simples(Json(10.0)), "10.0");
  EXPECT_EQ(texto_simples(Json(1e16)), "1e+16");
  EXPECT_EQ(texto_simples(Json(1e-05)), "1e-05");
  EXPECT_EQ(texto_simples(Json(-7)), "-7");
  EXPECT_EQ(texto_simples(Json(false)), "False");
  EXPECT_EQ(texto_simples(Json(nullptr)), "None");
  EXPECT_EQ(texto_simples(Json("já")), "já");
}

// ---------------------------------------------------------------------------
// Tables

TEST(PainelTabela, CabecalhosCelulasEDataV) {
  // Four rows for the four states of a number cell: a value, a null, a text and a key that is
  // absent altogether. The last two must not stop the table from being built.
  TabelaBiblioteca t;
  t.colunas = {"robo", "pf"};
  t.linhas = {Json{{"robo", "a/R.ex5"}, {"pf", 1e12}}, Json{{"robo", "b"}, {"pf", nullptr}},
              Json{{"robo", "c"}, {"pf", "abc"}}, Json{{"robo", "d"}}};
  // The cell shows ∞ while `data-v` holds the raw 1000000000000.0, so the number behind the symbol
  // stays available to the page. The last argument, "X", is put in front of the table as it is,
  // whereas the heading "P<F" is escaped.
  EXPECT_EQ(_tabela(t, {{"robo", "Robô"}, {"pf", "P<F"}}, "t", "X"),
            "X<div class='rolar'><table id='t'><thead><tr><th onclick=\"ordenar('t',0)\">Robô</th>"
            "<th class=n onclick=\"ordenar('t',1)\">P&lt;F</th></tr></thead><tbody>"
            "<tr><td>R</td><td class='n' data-v='1000000000000.0'>∞</td></tr>"
            "<tr><td>b</td><td class='n'></td></tr>"
            // A text in a number column never reaches data-v.
            "<tr><td>c</td><td class='n'>abc</td></tr>"
            "<tr><td>d</td><td class='n'></td></tr>"
            "</tbody></table></div>");
  // Without rows the result is the message alone: the text meant to precede the table, "busca"
  // here, is dropped too, so an empty section gets no search box.
  TabelaBiblioteca vazia;
  vazia.colunas = {"robo"};
  EXPECT_EQ(_tabela(vazia, COLUNAS, "aprov", "busca"), "<p class='vazio'>Nada por aqui ainda.</p>");
}

// ---------------------------------------------------------------------------
// Queue

TEST(PainelFila, LinhasDeBateria) {
  // Progress is done over the total: 3 of 3 + 1 gives 75%. The mean time is rounded to whole
  // seconds, 95.5 to 96, and the battery name is escaped.
  EXPECT_EQ(_linha_fila(resumo("a&b", 3, 1, 0, 0, 95.5)),
            "<tr><td>a&amp;b</td><td class='n'>3</td><td class='n'>1</td><td class='n'>0</td><td class='n'>0</td>"
            "<td class='n'>0</td><td><div class='barra'><div style='width:75%'></div></div></td>"
            "<td class='n'>96 s</td><td><span class='et pendente'>pendente</span></td></tr>");
  // Only failures: 0% (failed tests count in the total), no time, "falhou".
  EXPECT_EQ(_linha_fila(resumo("f", 0, 0, 0, 2)),
            "<tr><td>f</td><td class='n'>0</td><td class='n'>0</td><td class='n'>0</td><td class='n'>0</td>"
            "<td class='n'>2</td><td><div class='barra'><div style='width:0%'></div></div></td>"
            "<td class='n'></td><td><span class='et falhou'>falhou</span></td></tr>");
  struct Caso {
    Json r;
    const char* largura;
    const char* tempo;
    const char* estado;
  };
  // The state follows a precedence: a running test wins over pending ones, and failures show once
  // nothing is left to run, even beside 5 finished tests. Ties round to the even digit, so 94.5
  // gives 94 s and 1 of 8 gives 12%. A mean of 0.0 leaves the time cell empty, and a battery
  // without tests shows 0% instead of dividing by zero.
  std::vector<Caso> casos = {
      {resumo("p", 0, 0, 0, 0, nullptr, 2), "0%", "<td class='n'></td>", "pausado"},
      {resumo("r", 1, 3, 1, 0, 94.5), "20%", "<td class='n'>94 s</td>", "rodando"},
      {resumo("z", 1, 0, 0, 0, 0.0), "100%", "<td class='n'></td>", "ok"},
      {resumo("e", 1, 7, 0, 0), "12%", "<td class='n'></td>", "pendente"},  // 12.5 to the even digit
      {resumo("g", 5, 0, 0, 3), "62%", "<td class='n'></td>", "falhou"},   // 62.5 likewise
      {resumo("vazia", 0, 0, 0, 0), "0%", "<td class='n'></td>", "ok"},
  };
  for (const auto& c : casos) {
    const std::string l = _linha_fila(c.r);
    EXPECT_THAT(l, HasSubstr(std::string("style='width:") + c.largura + "'")) << c.r.dump();
    // The end of the progress cell is part of the searched text, which ties the expected time to
    // the cell right after the bar. An empty cell elsewhere in the row cannot satisfy it.
    EXPECT_THAT(l, HasSubstr(std::string("</div></div></td>") + c.tempo)) << c.r.dump();
    EXPECT_THAT(l, HasSubstr(std::string("<span class='et ") + c.estado + "'>" + c.estado + "</span>")) << c.r.dump();
  }
  // Paused counts sit between pending and running.
  EXPECT_THAT(_linha_fila(resumo("p", 1, 2, 3, 4, nullptr, 5)),
              HasSubstr("<td class='n'>1</td><td class='n'>2</td><td class='n'>5</td><td class='n'>3</td><td class='n'>4</td>"));
}

TEST(PainelFila, AtivasETerminadas) {
  EXPECT_EQ(_fila({}), "<p class='vazio'>Fila vazia.</p>");
  // With only finished batteries the section says that nothing is active and folds the rows into a
  // closed block. A battery whose tests all failed counts as finished as well.
  const Json feita = resumo("feita", 4, 0, 0, 0), falha = resumo("falha", 0, 0, 0, 2);
  EXPECT_EQ(_fila({feita, falha}), "<p class='vazio'>Nada rodando nem esperando.</p><details><summary>2 bateria(s) "
                                   "terminada(s)</summary>" +
                                       ABERTURA_FILA + _linha_fila(feita) + _linha_fila(falha) +
                                       "</tbody></table></div></details>");
  // A paused battery belongs with the active ones, although nothing in it is running or pending,
  // and the active rows keep the order they were given in.
  const Json pausada = resumo("pausada", 0, 0, 0, 0, nullptr, 1), rodando = resumo("rodando", 0, 0, 1, 0);
  EXPECT_EQ(_fila({pausada, rodando}), ABERTURA_FILA + _linha_fila(pausada) + _linha_fila(rodando) + "</tbody></table></div>");
  // The finished battery comes first in the input but last in the output: active rows go into the
  // open table, and the folded block follows it.
  EXPECT_EQ(_fila({feita, rodando}), ABERTURA_FILA + _linha_fila(rodando) +
                                         "</tbody></table></div><details><summary>1 bateria(s) terminada(s)</summary>" +
                                         ABERTURA_FILA + _linha_fila(feita) + "</tbody></table></div></details>");
}

// ---------------------------------------------------------------------------
// Notices and walk-forward reports

TEST(PainelAvisos, UltimasDozeMaisNovasPrimeiro) {
  apoio::PastaTemporaria tmp;
  EXPECT_EQ(_avisos(tmp / "AVISOS.txt"), "<p class='vazio'>Nenhum aviso.</p>");
  // A file of blanks and line ends holds no notice, so it must give the same message as a file
  // that does not exist.
  apoio::escrever(tmp / "AVISOS.txt", "  \n\t\r\n");
  EXPECT_EQ(_avisos(tmp / "AVISOS.txt"), "<p class='vazio'>Nenhum aviso.</p>");
  // A folder under the name of the file is no error here either: the section falls back to its
  // empty message, so the rest of the page can still be built.
  fs::create_directory(tmp / "pasta");
  EXPECT_EQ(_avisos(tmp / "pasta"), "<p class='vazio'>Nenhum aviso.</p>");

  // 13 notices with blank lines between them (not shown, not counted), the
  // first one holding every character the markup must keep literal.
  std::string texto = "2024-01-01 10:00:00  <b>&\"'\r\n";
  // Blank lines separate the notices, and the seconds run from 12 to 23, so each line can be told
  // apart in the expected list.
  for (int i = 2; i <= 13; ++i) texto += "\n   \n2024-01-01 10:00:" + std::to_string(10 + i) + "  aviso " + std::to_string(i);
  // The last line starts with a byte that is not valid UTF-8. It must not spoil the page, and it
  // counts as the newest notice.
  texto += "\n\xFF fim\n";
  apoio::escrever(tmp / "AVISOS.txt", texto);
  // The invalid byte comes out as the replacement character U+FFFD.
  std::string esperado = "<ul class='avisos'><li>\xEF\xBF\xBD fim</li>";
  // The default limit is twelve: the "fim" line plus notices 13 down to 3, which makes 1 + 11.
  // Notices 2 and 1 appear only when the call below asks for 14.
  for (int i = 13; i >= 3; --i) esperado += "<li>2024-01-01 10:00:" + std::to_string(10 + i) + "  aviso " + std::to_string(i) + "</li>";
  EXPECT_EQ(_avisos(tmp / "AVISOS.txt"), esperado + "</ul>");
  EXPECT_EQ(_avisos(tmp / "AVISOS.txt", 14),
            esperado + "<li>2024-01-01 10:00:12  aviso 2</li><li>2024-01-01 10:00:00  &lt;b&gt;&amp;&quot;&#x27;</li></ul>");
}

TEST(PainelWf, RelatoriosPorNomeSemExecucao) {
  apoio::PastaTemporaria tmp;
  EXPECT_EQ(_wf(tmp / "nao_existe"), "<p class='vazio'>Nenhum walk-forward pronto ainda.</p>");
  EXPECT_EQ(_wf(tmp.caminho()), "<p class='vazio'>Nenhum walk-forward pronto ainda.</p>");
  apoio::escrever(tmp / "wf_Beta.txt", "linha 1\r\nlinha <2>\r\n");
  apoio::escrever(tmp / "wf_alfa'&.txt", "a & b");
  apoio::escrever(tmp / "wf_alfa_execucao.txt", "andamento");
  // Neither this name nor the next fits a report: one does not end in ".txt" and the other lacks
  // the "wf_" prefix.
  apoio::escrever(tmp / "wf_.txt.bak", "x");
  apoio::escrever(tmp / "outro.txt", "x");
  // Name order after lower-casing, not date order: "alfa'&" < "beta".
  EXPECT_EQ(_wf(tmp.caminho()),
            "<details><summary>alfa&#x27;&amp;</summary><pre>a &amp; b</pre></details>"
            "<details><summary>Beta</summary><pre>linha 1\nlinha &lt;2&gt;\n</pre></details>");
  // A folder whose name fits the pattern is taken for a report and cannot be read. Unlike
  // `_avisos`, this section reports that to the caller as `ErroSO`.
  fs::create_directory(tmp / "wf_pasta.txt");
  EXPECT_THROW(_wf(tmp.caminho()), ErroSO);
}

// ---------------------------------------------------------------------------
// The page

namespace {

// The inputs of a page apart from the log folder. A test can replace one of them and keep the
// others as `pequeno` made them.
struct Cenario {
  std::vector<Json> fila;
  TabelaBiblioteca biblioteca;
  Json regras = regras_padrao();
};

/// A small platform: an active, a paused, an all-failed and a finished
/// battery; three library rows (one approved with an infinite PF, one approved,
/// one rejected), texts holding & < > " '.
Cenario pequeno() {
  Cenario c;
  c.fila = {resumo("a&b<c>", 3, 1, 1, 0, 95.5), resumo("pausada", 0, 0, 0, 0, nullptr, 2), resumo("so_falhas", 0, 0, 0, 2),
            resumo("terminada", 4, 0, 0, 0, 94.5)};
  Json inf = linha("t1", "C:\\MT5\\MQL5\\Experts\\Robo \"X\" <1>.ex5", 320.0, 3.5, 1e12);
  // Seven ordinary parameters plus `mmLots`. The page shows a to f, so this one row covers the
  // limit of six, the dropped key and an apostrophe that must be escaped.
  inf["parametros"] = "{\"a\": 1, \"b\": 2.5, \"c\": \"x'y\", \"d\": true, \"e\": 5, \"f\": 6, \"g\": 7, \"mmLots\": 0.1}";
  Json outra = linha("t2", "Experts/Outro.ex5", 250.0, 4.25, 1.8);
  outra["bateria"] = "lote&2";
  outra["recente_ret_dd"] = 1.5;
  // Fails two default rules, 50 trades against 200 and PF 1.1 against 1.4, so its reason cell has
  // to join two texts. It is also the only row in the table of rejected tests.
  Json rejeitada = linha("t3", "Experts/Fraco.ex5", 50.0, 0.5, 1.1);
  c.biblioteca = tabela({inf, outra, rejeitada});
  return c;
}

void escrever_logs(const fs::path& logs) {
  // 13 notices: the oldest drops out, the newest (holding & < > " ') is first.
  std::string avisos;
  // Twelve notices at 10:11 to 10:22, each followed by a blank line. With the one added at 11:00
  // they exceed the panel's limit by one.
  for (int i = 1; i <= 12; ++i) avisos += "2024-05-01 10:" + std::to_string(10 + i) + ":00  aviso " + std::to_string(i) + "\n\n";
  avisos += "2024-05-01 11:00:00  memoria baixa: <3 GB> & \"T1\" 'parou'\n";
  apoio::escrever(logs / "AVISOS.txt", avisos);
  apoio::escrever(logs / "wf_lote'1.txt", "Walk-forward lote'1 (movel)\nPBO 0.25 <bom> & \"ok\"\n");
  // An execution log next to a real report. It shares the "wf_" prefix and the ".txt" ending, so
  // only the "_execucao" part tells it apart.
  apoio::escrever(logs / "wf_lote'1_execucao.txt", "rodando");
}

}  // namespace

TEST(PainelGerar, PaginaPequenaIgualAoGabarito) {
  // The page prints the current time, so a fake system with a fixed clock is put in place before
  // it is built. The installer holds a pointer to `sf`; being declared after it, it is destroyed
  // first.
  apoio::SistemaFalso sf;
  sf.definir_agora(1714564800.0);
  apoio::Instalado instalado(&sf);
  apoio::PastaTemporaria tmp;
  escrever_logs(tmp / "logs");
  Cenario c = pequeno();
  // The folder "sub" does not exist yet: `gerar` has to create it, and it returns the path it was
  // given.
  const fs::path destino = tmp / "sub" / "painel.html";
  EXPECT_EQ(gerar(c.fila, c.biblioteca, c.regras, tmp / "logs", destino), destino);
  std::string obtido = apoio::ler_texto_da_plataforma(destino);
  const std::string carimbo = plataforma::formatar_hora_local(1714564800.0, "%d/%m/%Y %H:%M");
  ASSERT_THAT(obtido, HasSubstr("<p>Atualizado em " + carimbo + ". Para atualizar"));
  // The stamp is in local time and so differs between machines. It is checked on its own and then
  // replaced by a fixed mark, which lets one reference file serve every time zone.
  obtido = substituir(obtido, "Atualizado em " + carimbo, "Atualizado em {{CARIMBO}}");
  const fs::path gabarito = apoio::dados("painel/pequeno.html");
  // With this environment variable set the reference is rewritten first, and the comparison below
  // then reads what was just stored. Use it after an intended change of the page, and look at the
  // difference in the file.
  if (std::getenv("TARVELON_GRAVAR_GABARITO")) apoio::escrever(gabarito, obtido);
  EXPECT_EQ(obtido, apoio::ler(gabarito)) << "gabarito: " << gabarito;
  // UTF-8 without byte-order mark, the platform's text line ends.
  EXPECT_EQ(obtido.rfind("<!doctype html>", 0), 0u);
  EXPECT_THAT(obtido, Not(HasSubstr("\r\n")));
}

TEST(PainelGerar, ContadoresRegrasEMarcacaoSegura) {
  apoio::PastaTemporaria tmp;
  escrever_logs(tmp / "logs");
  Cenario c = pequeno();
  const std::string doc = documento(c.fila, c.biblioteca, c.regras, tmp / "logs");
  const std::string b = corpo(doc);
  // The first three counters add up tests over the batteries, not the batteries themselves:
  // "pausada" is a single battery but contributes 2.
  EXPECT_THAT(b, HasSubstr("<div><b>1</b>rodando agora</div><div><b>1</b>na fila</div><div><b>2</b>pausados</div>\n"
                           "<div><b>3</b>testes na biblioteca</div><div><b>2</b>aprovados no filtro</div></div>"));
  EXPECT_THAT(b, HasSubstr("Regras: min_trades=200, min_ret_dd_ano=1.4, min_pf=1.4, max_anos_negativos=1. Ordem: Ret/DD; "
                           "empate → menor DD.\nClique no título de uma coluna para ordenar.</p>"));
  // Approved by Ret/DD: Outro (4.25) before the infinite PF robot (3.5).
  EXPECT_LT(b.find("<td>Outro</td>"), b.find("<td>Robo &quot;X&quot; &lt;1&gt;</td>"));
  EXPECT_THAT(b, HasSubstr("<td class='n' data-v='1000000000000.0'>∞</td>"));
  EXPECT_THAT(b, HasSubstr("<td>a=1, b=2.5, c=x&#x27;y, d=True, e=5, f=6</td>"));
  // Reasons follow the order of the rules and are joined by "; ". Their "<" is text made by the
  // filter, and it is escaped like stored text.
  EXPECT_THAT(b, HasSubstr("<tr><td>Fraco</td><td>lote</td><td class='n' data-v='50.0'>50</td><td class='n' "
                           "data-v='0.5'>0.50</td><td class='n' data-v='1.1'>1.10</td><td>trades &lt; 200; pf &lt; "
                           "1.4</td></tr>"));
  // No stored text ever lands unescaped: each of & < > " ' in the data shows
  // only as a reference; the markup itself uses quotes only around constants.
  for (const char* cru : {"<3 GB>", "\"T1\"", "'parou'", "a&b", "<c>", "lote&2", "lote'1", "<bom>", "x'y", "\"X\""})
    EXPECT_THAT(b, Not(HasSubstr(cru))) << cru;
  EXPECT_THAT(b, HasSubstr("<summary>lote&#x27;1</summary>"));
  EXPECT_THAT(b, Not(HasSubstr("rodando</pre>")));  // the _execucao report is left out
  // Nothing remote: no address and no outside resource anywhere in the page.
  for (const char* remoto : {"http:", "https:", "//cdn", "<link", "src="}) EXPECT_THAT(doc, Not(HasSubstr(remoto))) << remoto;
}

TEST(PainelGerar, BibliotecaVaziaTodosReprovadosERegrasNulas) {
  apoio::PastaTemporaria tmp;
  Cenario c = pequeno();
  TabelaBiblioteca vazia = tabela({});
  // An empty library: the filter is not run (a broken rule goes unnoticed),
  // both tables empty without search boxes, the rules line still written.
  Json quebradas = regras_padrao();
  // A text where the filter expects a number. It can be printed in the rules line but not compared
  // with a PF.
  quebradas["min_pf"] = "x";
  std::string b = corpo(documento({}, vazia, quebradas, tmp / "sem_logs"));
  EXPECT_THAT(b, HasSubstr("<p class='vazio'>Fila vazia.</p>"));
  EXPECT_THAT(b, HasSubstr("<b>0</b>rodando agora</div><div><b>0</b>na fila</div><div><b>0</b>pausados"));
  EXPECT_THAT(b, HasSubstr("<b>0</b>testes na biblioteca</div><div><b>0</b>aprovados no filtro"));
  EXPECT_THAT(b, HasSubstr("Regras: min_trades=200, min_ret_dd_ano=1.4, min_pf=x, max_anos_negativos=1."));
  EXPECT_THAT(b, HasSubstr("<section><h2>Aprovados no filtro</h2><p class='vazio'>Regras: "));
  EXPECT_THAT(b, HasSubstr("ordenar.</p><p class='vazio'>Nada por aqui ainda.</p></section>"));
  EXPECT_THAT(b, HasSubstr("<h2>Reprovados no filtro</h2><p class='vazio'>Nada por aqui ainda.</p></section>"));
  EXPECT_THAT(b, HasSubstr("<h2>Avisos do agente</h2><p class='vazio'>Nenhum aviso.</p>"));
  EXPECT_THAT(b, HasSubstr("<h2>Walk-forward</h2><p class='vazio'>Nenhum walk-forward pronto ainda.</p>"));
  EXPECT_THAT(b, Not(HasSubstr("<input")));
  // With rows, that rule is an error of the filter.
  EXPECT_THROW(documento({}, c.biblioteca, quebradas, tmp / "sem_logs"), ErroValor);

  // Every row rejected: only the approved table is empty.
  Json duras = regras_padrao();
  // No row can reach this many trades, so approval is empty while the table of rejected tests
  // still gets its search box.
  duras["min_trades"] = 100000;
  b = corpo(documento(c.fila, c.biblioteca, duras, tmp / "sem_logs"));
  EXPECT_THAT(b, HasSubstr("ordenar.</p><p class='vazio'>Nada por aqui ainda.</p></section>"));
  EXPECT_THAT(b, HasSubstr("<input placeholder='Buscar (robô, ativo, bateria...)' oninput=\"buscar('repr',this.value)\">"
                           "<div class='rolar'><table id='repr'>"));
  EXPECT_THAT(b, HasSubstr("<b>0</b>aprovados no filtro"));

  // Rules whose values are all null.
  Json nulas = Json::object({{"_comentario", "x"}, {"min_trades", nullptr}, {"max_dd", nullptr}});
  // Neither a null limit nor a key that starts with an underscore counts as a rule, so the line
  // says "nenhuma" instead of listing them.
  b = corpo(documento({}, vazia, nulas, tmp / "sem_logs"));
  EXPECT_THAT(b, HasSubstr("Regras: nenhuma. Ordem:"));
}

TEST(PainelGerar, GravaPorCimaECriaAPasta) {
  apoio::PastaTemporaria tmp;
  const fs::path destino = tmp / "a" / "b" / "painel.html";
  // An older page already sits at the destination, so the checks below show that it is replaced
  // and not extended.
  apoio::escrever(destino, "velho");
  gerar({}, tabela({}), regras_padrao(), tmp / "logs", destino);
  const std::string t = apoio::ler(destino);
  EXPECT_EQ(t.rfind("<!doctype html><html lang='pt-BR'><head><meta charset='utf-8'>", 0), 0u);
  EXPECT_TRUE(t.ends_with("</script></body></html>"));
  EXPECT_TRUE(utf8_valido(t));
  // Only the temporary sibling's rename touched the folder: nothing else left.
  EXPECT_EQ(std::distance(fs::directory_iterator(destino.parent_path()), fs::directory_iterator{}), 1);
  // A page that cannot be written is an error to the caller.
  apoio::escrever(tmp / "arquivo", "x");
  // "arquivo" is a plain file, so the folder needed for the page cannot be created under it.
  EXPECT_THROW(gerar({}, tabela({}), regras_padrao(), tmp / "logs", tmp / "arquivo" / "painel.html"), ErroSO);
}

TEST(PainelGerar, EstiloEScriptFixos) {
  for (std::string_view t : {CSS, JS}) {
    // Both constants begin and end with a line break. The exact page comparison depends on those
    // breaks, so trimming them would also change the stored reference.
    EXPECT_EQ(t.front(), '\n');
    EXPECT_EQ(t.back(), '\n');
  }
  EXPECT_THAT(std::string(CSS), HasSubstr("@media (prefers-color-scheme:dark)"));
  EXPECT_THAT(std::string(JS), HasSubstr("function ordenar(id, c)"));
  EXPECT_THAT(std::string(JS), HasSubstr("function buscar(id, q)"));
}
