/*
 * Checks the report readers (.htm, .xlsx and the optimization sheet) and the trade list built from
 * their deals. Helpers in unnamed namespaces make the input as text or as a workbook, a reader
 * turns it into a Relatorio or a TabelaPasses, and the tests compare fields or a JSON text in
 * which the order of keys counts. The trade tests skip the readers and fill Relatorio::negocios
 * directly before calling trades(). The Amostras tests need the sample folder. The last group
 * gives the same seeded random bytes to the current readers and to those in namespace antigo, and
 * asks for identical text, errors included.
 */
#include "quorvex/relatorios/relatorio.hpp"

#include <gtest/gtest.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <bit>
#include <cmath>
#include <random>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/metricas.hpp"

using namespace quorvex;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Dereferences the result without testing it, so it may be called only with a date and time that
// exist. Impossible dates are tried through _ler_hora, which reports them as errors.
DataHora dh(int a, int m, int d, int h = 0, int mi = 0, int s = 0) { return *DataHora::de(a, m, d, h, mi, s); }

// With so_ascii off, accented letters come out as their UTF-8 bytes, which is how the expected
// strings are spelled. With escapes instead, a comparison against "Rob\xC3\xB4" would fail
// although the value is right.
std::string json(const Json& j) { return escrever_json(j, OpcoesJson{.so_ascii = false}); }

/// A report text around the given rows, as UTF-8 bytes.
std::string html(const std::string& linhas) { return "<html><body><table>" + linhas + "</table></body></html>"; }

/// A 13-cell deal row.
std::string negocio(const std::string& hora, const std::string& tipo, const std::string& direcao,
                    const std::string& volume, const std::string& preco, const std::string& comissao,
                    const std::string& swap, const std::string& lucro, const std::string& comentario = "",
                    const std::string& simbolo = "EURUSD") {
  // The array order is the column order the reader relies on: time, deal, symbol, type, direction,
  // volume, price, order, commission, swap, profit, balance, comment. The caller's order differs
  // (the symbol comes last), and deal, order and balance are fixed at "1", "1" and "0". Contents
  // go in unescaped, so a markup character passed here would be read as markup.
  std::string cels[] = {hora, "1", simbolo, tipo, direcao, volume, preco, "1", comissao, swap, lucro, "0", comentario};
  std::string s = "<tr>";
  for (const auto& c : cels) s += "<td>" + c + "</td>";
  return s + "</tr>";
}

using apoio::erro_valor;

}  // namespace

// ---------------------------------------------------------------------------
// The .htm reader on the hand-made fixture.

TEST(Relatorio, FixtureUtf16LeCabecalhoCompleto) {
  // One JSON text is compared, so the order is checked too: "Inputs" first, "Servidor" second,
  // then the other labels. No-break spaces (C2 A0) inside a value are kept. Literals such as
  // "\xC2\xA0" "000.00" are split because a \x escape takes as many hex digits as follow it, and
  // would swallow the zeros.
  Relatorio r = ler_relatorio(apoio::dados("relatorio_utf16le.htm"));
  // Inputs: continuation rows, the value after the first "=", a line without
  // "=" ignored, a repeated name keeps its place with the last value, the list
  // ended by the next label. Header keys: first value wins, a one-cell label
  // and header rows after the first deal ignored, a row left open lost, a cell
  // left open lost, references and bold text decoded, upper-case tags read.
  EXPECT_EQ(json(r.configuracao),
            "{\"Inputs\": {\"Lots\": \"0.2\", \"StopLoss\": \"200\", \"Comentario\": \"a=b\"}, "
            "\"Servidor\": \"Corretora-Demo (Build 4321)\", \"Expert\": \"Rob\xC3\xB4 de Teste\", "
            "\"Symbol\": \"EURUSD\", \"Initial Deposit\": \"10\xC2\xA0"
            "000.00\", "
            "\"Company\": \"Empresa\xC2\xA0&\xC2\xA0"
            "Cia \xE2\x82\xAC"
            "A \xF0\x9F\x98\x80\", "
            "\"Currency\": \"USD\", \"Leverage\": \"1:100\"}");
}

// Deals are checked by position: 0 is the balance line, 1 the entry of 1.0, 2 and 3 the two exits
// that close it.
TEST(Relatorio, FixtureUtf16LeNegocios) {
  Relatorio r = ler_relatorio(apoio::dados("relatorio_utf16le.htm"));
  // The 12-cell row is no deal; the 14-cell one is; the last row never ends.
  ASSERT_EQ(r.negocios.size(), 4u);
  // These references point into the vector of r, so r has to outlive them and its deal list must
  // not grow meanwhile.
  const Negocio& b = r.negocios[0];
  EXPECT_EQ(b.tipo, "balance");
  EXPECT_EQ(b.lucro, 10000.0);
  // The deposit is the profit cell of the balance deal, not the starting value written in the
  // header.
  EXPECT_EQ(r.deposito(), 10000.0);
  const Negocio& e = r.negocios[1];
  EXPECT_EQ(e.hora, dh(2024, 1, 2, 10, 0, 0));  // written without seconds
  EXPECT_EQ(e.simbolo, "EURUSD");
  EXPECT_EQ(e.direcao, "in");
  EXPECT_EQ(e.volume, 1.0);
  EXPECT_EQ(e.preco, 1.1);
  EXPECT_EQ(e.comissao, -6.0);
  EXPECT_EQ(e.swap, 0.0);  // empty cell
  // The balance cell agrees with the deals: 10000 less the entry's commission of 6 gives 9994. The
  // first exit then adds 36.6, which makes the 10030.6 checked below.
  EXPECT_EQ(e.saldo, 9994.0);
  const Negocio& s = r.negocios[2];
  EXPECT_EQ(s.hora, dh(2024, 1, 2, 12, 30, 15));
  EXPECT_EQ(s.negocio, "3");
  EXPECT_EQ(s.ordem, "3");
  EXPECT_EQ(s.comentario, "tp 1.10100");
  EXPECT_EQ(s.saldo, 10030.6);
  // The no-break space between the two words stays. Trimming touches the ends of a cell, not its
  // middle.
  EXPECT_EQ(r.negocios[3].comentario,
            "sl\xC2\xA0"
            "1.10100");
  // The build number is taken out of the "Servidor" header entry, here "Corretora-Demo (Build
  // 4321)".
  EXPECT_EQ(build_mt5(r), 4321);
  EXPECT_EQ(swap_total(r), -1.0);
}

// The little-endian result, whose values the tests above fix, serves as the expected value here,
// so a difference points at the byte order alone.
TEST(Relatorio, Utf16BigEndianLeComoLittleEndian) {
  Relatorio le = ler_relatorio(apoio::dados("relatorio_utf16le.htm"));
  Relatorio be = ler_relatorio(apoio::dados("relatorio_utf16be.htm"));
  EXPECT_EQ(json(le.configuracao), json(be.configuracao));
  // The sizes must stop the test when they differ, since the loop uses one index for both lists.
  ASSERT_EQ(le.negocios.size(), be.negocios.size());
  for (size_t i = 0; i < le.negocios.size(); ++i) {
    EXPECT_EQ(le.negocios[i].hora, be.negocios[i].hora);
    EXPECT_EQ(le.negocios[i].lucro, be.negocios[i].lucro);
    EXPECT_EQ(le.negocios[i].comentario, be.negocios[i].comentario);
  }
}

TEST(Relatorio, FixtureDaFechamentoParcial) {
  // One buy of 1.0 (commission -6) closed by 0.4 and then 0.6: each exit
  // carries its share of the entry's cost.
  auto tr = trades(ler_relatorio(apoio::dados("relatorio_utf16le.htm")));
  ASSERT_EQ(tr.size(), 2u);
  // The entry's -6 is split by volume: 0.4 of 1.0 carries -2.4 and 0.6 carries -3.6. The shares
  // are products of rounded decimals, hence a tolerance instead of equality.
  EXPECT_NEAR(tr[0].resultado, 34.2, 1e-9);
  EXPECT_NEAR(tr[1].resultado, 52.8, 1e-9);
  for (const Trade& t : tr) {
    EXPECT_EQ(t.lado, "compra");
    // Both exits show the time and price of the one entry they close, not those of the exit before
    // them.
    EXPECT_EQ(t.entrada, dh(2024, 1, 2, 10, 0));
    EXPECT_EQ(t.preco_entrada, 1.1);
  }
  EXPECT_EQ(tr[0].volume, 0.4);
  EXPECT_EQ(tr[1].volume, 0.6);
}

// ---------------------------------------------------------------------------
// Rows, cells and references as the collector sees them.

TEST(Relatorio, ColetorDeLinhas) {
  using Linhas = std::vector<std::vector<std::string>>;
  // nome is printed when a case fails. In esperado, {{}} means one row without cells and {} means
  // no row at all.
  struct Caso {
    const char* nome;
    std::string html;
    Linhas esperado;
  };
  // A cell joins its row when its end tag arrives, and a row joins the list when its own does. A
  // new start of the same kind drops what was open: "<tr><td>a<td>b</td></tr>" gives just "b". A
  // cell still open when a new row starts goes on growing and lands in that row, so
  // "<tr><td>a<tr>b</td></tr>" gives "ab". Tags other than these add neither text nor separator,
  // which is why "a</b><br>b<div>c" reads "abc".
  std::vector<Caso> casos = {
      {"celulas aparadas, sem texto fora delas",
       "x<tr> a <td> 1 </td><th>\xC2\xA0"
       "2\xC2\xA0</th></tr>y",
       {{"1", "2"}}},
      {"linha vazia guardada", "<tr></tr>", {{}}},
      {"maiusculas", "<TR><Td>a</tD></Tr>", {{"a"}}},
      {"celula aberta perdida na seguinte", "<tr><td>a<td>b</td></tr>", {{"b"}}},
      {"linha aberta perdida na seguinte", "<tr><td>a</td><tr><td>b</td></tr>", {{"b"}}},
      {"celula aberta continua na linha nova", "<tr><td>a<tr>b</td></tr>", {{"ab"}}},
      {"celula fora de linha ignorada", "<td>a</td><tr><td>b</td></tr>", {{"b"}}},
      {"fim de celula sem inicio", "<tr>a</td><td>b</td></tr>", {{"b"}}},
      {"nada sai no fim do texto", "<tr><td>a</td>", {}},
      {"elementos dentro da celula sem separador", "<tr><td><b>a</b><br>b<div>c</div></td></tr>", {{"abc"}}},
      {"comentario e declaracao ignorados", "<!DOCTYPE x><tr><td>a<!-- </td> -->b</td><?x ?></tr>", {{"ab"}}},
      {"comentario vazio abrupto", "<tr><td>a<!-->b</td></tr>", {{"ab"}}},
      {"aspas com > dentro do atributo", "<tr><td title='a>b' x=\"c>d\">e</td></tr>", {{"e"}}},
      {"atributo sem aspas", "<tr align=right><td nowrap>e</td></tr>", {{"e"}}},
      {"script e style sao texto cru",
       "<tr><td><script>if (a<b) x='</td>';</script>z</td></tr>",
       {{"if (a<b) x='</td>';z"}}},
      {"< solto e texto", "<tr><td>1 < 2 <3</td></tr>", {{"1 < 2 <3"}}},
      {"tag cortada pelo fim", "<tr><td>a</td></tr><tr><td", {{"a"}}},
      {"aspas abertas ate o fim", "<tr><td>a</td></tr><tr x=\"<td>b</td></tr>", {{"a"}}},
      {"fim de tag vazio e falso", "<tr><td>a</>b</ x>c</td></tr>", {{"abc"}}},
      {"tabelas diferentes na mesma lista",
       "<table><tr><td>a</td></tr></table><table><tr><td>b</td></tr></table>",
       {{"a"}, {"b"}}},
      {"auto-fechada abre", "<tr><td/>a</td></tr>", {{"a"}}},
  };
  // EXPECT lets the remaining cases run after a failure, and the name tells which one failed.
  for (const Caso& c : casos) EXPECT_EQ(_linhas_html(c.html), c.esperado) << c.nome;
}

TEST(Relatorio, ReferenciasDeCaracteres) {
  struct Caso {
    const char* entrada;
    const char* esperado;
  };
  // Numeric references take decimal or hexadecimal digits, with either case of the x and with or
  // without the ";". Zero, a surrogate, a value past 0x10FFFF and one too long for an integer each
  // become one U+FFFD (EF BF BD), hence four of them in one line. Without any digit the text stays
  // as written, as in "&#;".
  const Caso casos[] = {
      {"a&nbsp;b",
       "a\xC2\xA0"
       "b"},
      {"a&nbspb",
       "a\xC2\xA0"
       "b"},  // a legacy name without ";"
      {"&amp;&lt;&gt;&quot;", "&<>\""},
      {"&AMP;", "&"},
      {"&#233;&#xE9;&#XE9", "\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"&#128;", "\xE2\x82\xAC"},  // 0x80 read as in Windows-1252
      {"&#0;&#xD800;&#x110000;&#99999999999;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#;&#x;&#a", "&#;&#x;&#a"},
      {"&notit;",
       "\xC2\xAC"
       "it;"},  // the longest legacy name that starts the run
      {"&notin;", "\xE2\x88\x89"},
      {"&hellip;&hellip", "\xE2\x80\xA6&hellip"},  // not a legacy name: needs ";"
      {"&CounterClockwiseContourIntegral;", "\xE2\x88\xB3"},
      {"&naoexiste; & &;", "&naoexiste; & &;"},
      {"&", "&"},
  };
  for (const Caso& c : casos) EXPECT_EQ(_decodificar_referencias(c.entrada), c.esperado) << c.entrada;
}

// ---------------------------------------------------------------------------
// Small pieces.

TEST(Relatorio, Numero) {
  struct Caso {
    const char* texto;
    double valor;
  };
  // Blanks go away first, no-break ones included, and a single comma counts as the decimal sign:
  // "1 234,56" gives 1234.56. An empty or blank text is 0, which is how an empty swap cell becomes
  // 0.0.
  const Caso casos[] = {
      {"100 000.00", 100000.0},
      {"-5 762.90", -5762.9},
      {"1\xC2\xA0"
       "234,56",
       1234.56},
      {"", 0.0},
      {"   ", 0.0},
      {"1e3", 1000.0},
      {"+2.5", 2.5},
      {".5", 0.5},
      {"-0.00", 0.0},
  };
  // The comparison treats -0.0 and 0.0 as equal, so the "-0.00" case does not fix the sign of
  // zero. The random comparisons further down look at the bits and do.
  for (const Caso& c : casos) EXPECT_EQ(numero(c.texto), c.valor) << c.texto;
  // Refused texts include a comma together with a point, two commas, words that C conversion
  // functions would accept (inf, nan) and 1e999, which does not fit a double. An empty message
  // from erro_valor counts here as no error raised.
  for (const char* ruim : {"1.234,56", "abc", "1,2,3", "inf", "nan", "1e999", "--1", "1_000"})
    EXPECT_NE(erro_valor([&] { numero(ruim); }), "") << ruim;
  // The message has to quote the text that was refused, so that the reader of the error can find
  // the cell.
  EXPECT_NE(erro_valor([] { numero("12abc"); }).find("12abc"), std::string::npos);
}

TEST(Relatorio, Input) {
  // The first "=" splits the line, and name and value are trimmed on their own: "Texto=a=b= "
  // gives "a=b=". Setting "Lote" again replaces its value but keeps its first place in the object.
  // A line without "=" adds nothing, while "=valor" adds an entry with an empty name.
  Json d = Json::object();
  _input(d, "sem sinal");
  EXPECT_EQ(d.size(), 0u);
  _input(d, " Lote = 0.1 ");
  _input(d, "Texto=a=b= ");
  _input(d, "Lote=0.2");
  _input(d, "=valor");
  EXPECT_EQ(json(d), "{\"Lote\": \"0.2\", \"Texto\": \"a=b=\", \"\": \"valor\"}");
}

TEST(Relatorio, HoraDoNegocio) {
  // _data_hora looks at the form alone: full digit counts, points in the date, one blank, optional
  // seconds, and nothing before or after. _ler_hora goes on to check that the moment exists.
  EXPECT_TRUE(_data_hora("2024.01.02 10:00"));
  EXPECT_TRUE(_data_hora("2024.01.02 10:00:05"));
  for (const char* nao : {"2024.01.02 10:00:5", "2024-01-02 10:00", " 2024.01.02 10:00", "2024.01.02 10:00 ",
                          "2024.1.02 10:00", "x2024.01.02 10:00", "2024.01.02T10:00"})
    EXPECT_FALSE(_data_hora(nao)) << nao;
  // 2024 is a leap year, so 29 February is read. The same day of 2023 is among the refused ones
  // below.
  EXPECT_EQ(_ler_hora("2024.02.29 23:59:59"), dh(2024, 2, 29, 23, 59, 59));
  EXPECT_EQ(_ler_hora("2024.01.02 10:00"), dh(2024, 1, 2, 10, 0, 0));
  for (const char* ruim :
       {"2024.13.01 10:00", "2023.02.29 10:00", "2024.04.31 10:00", "2024.01.01 25:00", "2024.01.01 24:00",
        "2024.01.01 10:60", "2024.01.01 10:00:60", "0000.01.01 10:00", "2024.00.10 10:00"}) {
    // Each of these has the right form and fails on its value: month 13 or 0, a day the month
    // lacks, hour 24 or 25, minute or second 60, year 0.
    std::string e = erro_valor([&] { _ler_hora(ruim); });
    EXPECT_NE(e.find("data e hora invalida"), std::string::npos) << ruim;
  }
}

TEST(Relatorio, DataHoraTexto) {
  EXPECT_EQ(dh(2024, 1, 2, 3, 4, 5).texto(), "2024-01-02 03:04:05");
  // A date before 1970, together with the first and last years that four digits can show, checks
  // that day counts below zero and zero padding both work.
  EXPECT_EQ(dh(1899, 12, 31).texto(), "1899-12-31 00:00:00");
  EXPECT_EQ(dh(1, 1, 1).texto(), "0001-01-01 00:00:00");
  EXPECT_EQ(dh(9999, 12, 31, 23, 59, 59).texto(), "9999-12-31 23:59:59");
  EXPECT_EQ(dh(2024, 1, 1).dia_semana(), 0);  // a Monday
  // When the target month is shorter, the day falls back to its last one: 31 May less three months
  // is 29 February 2024. The hour is kept.
  EXPECT_EQ(somar_meses(dh(2024, 5, 31, 15), -3), dh(2024, 2, 29, 15));
  // Going back over January also changes the year: 31 January 2024 less two months is 30 November
  // 2023.
  EXPECT_EQ(somar_meses(dh(2024, 1, 31), -2), dh(2023, 11, 30));
  // Saturdays and Sundays are counted one by one with both ends included. From 1 to 14 January
  // 2024 they are the 6th, 7th, 13th and 14th, so 4.
  EXPECT_EQ(fins_de_semana(dias_de_data(2024, 1, 1), dias_de_data(2024, 1, 14)), 4);
  EXPECT_EQ(fins_de_semana(dias_de_data(2024, 1, 6), dias_de_data(2024, 1, 6)), 1);
  EXPECT_EQ(fins_de_semana(dias_de_data(2024, 1, 8), dias_de_data(2024, 1, 12)), 0);
  // An end before the start counts as an empty range and gives 0, not a negative number.
  EXPECT_EQ(fins_de_semana(dias_de_data(2024, 1, 8), dias_de_data(2024, 1, 7)), 0);
}

// ---------------------------------------------------------------------------
// Reading rules on small texts.

TEST(Relatorio, LinhaDoServidor) {
  // Reads the given rows and returns the "Servidor" entry. The text "<nenhum>" stands for a
  // missing key, so that absence can be compared like any other value.
  auto servidor = [](const std::string& linhas) {
    Relatorio r = ler_relatorio_bytes(html(linhas));
    auto it = r.configuracao.find("Servidor");
    return it == r.configuracao.end() ? std::string("<nenhum>") : it->get<std::string>();
  };
  // The server line is recognised by its place and its form: it must be the second row of the
  // document and hold "(Build n)". An empty second row uses that place up, and a matching text in
  // the first or third row is ignored.
  EXPECT_EQ(servidor("<tr><td>T</td></tr><tr><td>S (Build 9)</td></tr>"), "S (Build 9)");
  EXPECT_EQ(servidor("<tr><td>T</td></tr><tr></tr><tr><td>S (Build 9)</td></tr>"), "<nenhum>");
  EXPECT_EQ(servidor("<tr><td>T</td></tr><tr><td>S Build 9</td></tr><tr><td>X (Build 9)</td></tr>"), "<nenhum>");
  EXPECT_EQ(servidor("<tr><td>S (Build 9)</td></tr>"), "<nenhum>");
  // A header row named "Servidor" never replaces the server line, even
  // before it.
  EXPECT_EQ(servidor("<tr><td>Servidor:</td><td>x</td></tr><tr><td>S (Build 9)</td></tr>"), "S (Build 9)");
  EXPECT_EQ(servidor("<tr><td>T</td></tr><tr><td>S (Build 9)</td></tr><tr><td>Servidor:</td><td>x</td></tr>"),
            "S (Build 9)");
  // When the second row is no server line, the key is free and an ordinary header row with that
  // label may fill it.
  EXPECT_EQ(servidor("<tr><td>T</td></tr><tr><td>q</td></tr><tr><td>Servidor:</td><td>x</td></tr>"), "x");
}

TEST(Relatorio, OutroRotuloDeInputs) {
  // An unknown label is an ordinary header entry: its value "A=1" stays whole, and the row with an
  // empty label that follows is dropped rather than joined to it. "Inputs" is still there as an
  // empty object, so code may look into it without testing for the key.
  Relatorio r = ler_relatorio_bytes(html("<tr><td>Parametros:</td><td>A=1</td></tr><tr><td></td><td>B=2</td></tr>"));
  EXPECT_EQ(json(r.configuracao), "{\"Inputs\": {}, \"Parametros\": \"A=1\"}");
}

TEST(Relatorio, RotulosDeInputsDosTerminaisEmOutraLingua) {
  // A Portuguese, Spanish or Japanese terminal writes its own label for the
  // inputs row (a blank before the colon too); they all land in "Inputs".
  for (const char* rotulo : {"Inputs:", "Par\u00e2metros de entrada:", "Par\u00e1metros de entrada:",
                             "\u30d1\u30e9\u30e1\u30fc\u30bf:", "Par\u00e2metros de entrada :"}) {
    // The row with an empty label continues the inputs list, which gives B=2. "Moeda:" ends the
    // list, so C=3 after it belongs to nothing and is lost.
    Relatorio r = ler_relatorio_bytes(html(std::string("<tr><td>") + rotulo +
                                           "</td><td>A=1</td></tr><tr><td></td><td>B=2</td></tr>"
                                           "<tr><td>Moeda:</td><td>BRL</td></tr><tr><td></td><td>C=3</td></tr>"));
    EXPECT_EQ(json(r.configuracao), "{\"Inputs\": {\"A\": \"1\", \"B\": \"2\"}, \"Moeda\": \"BRL\"}") << rotulo;
  }
  // Only those labels: a near one stays a header entry of its own.
  Relatorio r = ler_relatorio_bytes(html("<tr><td>Parametros de entrada:</td><td>A=1</td></tr>"));
  EXPECT_EQ(json(r.configuracao), "{\"Inputs\": {}, \"Parametros de entrada\": \"A=1\"}");
}

TEST(Relatorio, TipoEmMaiusculasEDeposito) {
  // Type and direction are trimmed and lower-cased before use. With two balance lines the deposit
  // is the first one, 500, and not the sum of 1200.
  std::string linhas = negocio("2024.01.01 00:00", " BALANCE ", "", "", "", "", "", "500") +
                       negocio("2024.01.01 00:01", "Balance", "", "", "", "", "", "700") +
                       negocio("2024.01.02 00:00", "Buy",
                               "ENTR\xC3\x89"
                               "E ",
                               "1", "1", "", "", "");
  Relatorio r = ler_relatorio_bytes(html(linhas));
  ASSERT_EQ(r.negocios.size(), 3u);
  EXPECT_EQ(r.negocios[0].tipo, "balance");
  EXPECT_EQ(r.deposito(), 500.0);
  EXPECT_EQ(r.negocios[2].tipo, "buy");
  EXPECT_EQ(r.negocios[2].direcao,
            "entr\xC3\xA9"
            "e");  // full Unicode lower case
  // A report without deals has a deposit of 0 instead of an error.
  EXPECT_EQ(ler_relatorio_bytes(html("")).deposito(), 0.0);
}

TEST(Relatorio, ErrosDeConteudo) {
  // A deal whose date does not exist, a number the tester never writes,
  // UTF-16 that is not UTF-16: value errors with a Portuguese sentence.
  std::string e =
      erro_valor([] { ler_relatorio_bytes(html(negocio("2024.02.30 10:00", "buy", "in", "1", "1", "", "", ""))); });
  EXPECT_NE(e.find("data e hora invalida no relatorio"), std::string::npos) << e;
  e = erro_valor([] { ler_relatorio_bytes(html(negocio("2024.02.01 10:00", "buy", "in", "1,0,0", "1", "", "", ""))); });
  EXPECT_NE(e.find("numero invalido no relatorio"), std::string::npos) << e;
  // The s suffix keeps the zero bytes: a plain literal would end at the first one. After the mark
  // come five bytes, so the last code unit is half missing.
  std::string impar = "\xFF\xFE<\0t\0r"s;
  EXPECT_THROW(ler_relatorio_bytes(impar), ErroDecodificacao);
  // A high surrogate (D800, low byte first) followed by "<" in place of its low half. The byte
  // count is even, so it is the pairing that fails here.
  std::string isolado = "\xFF\xFE\x00\xD8<\0"s;
  EXPECT_THROW(ler_relatorio_bytes(isolado), ErroDecodificacao);
  // A file that cannot be opened is a system error, apart from the value errors raised for bad
  // content.
  EXPECT_THROW(ler_relatorio("/nao/existe.htm"), ErroSO);
}

TEST(Relatorio, ArquivoCortadoOuQueNaoERelatorio) {
  // Further down the cut is worked out as bytes.size() / 2 & ~size_t(1): the division comes first,
  // then the lowest bit is cleared. A size of 4006 gives 2003 and then 2002, so the last code unit
  // stays whole.
  std::string bytes = apoio::ler(apoio::dados("relatorio_utf16le.htm"));
  // Cut at an odd byte: not UTF-16.
  EXPECT_THROW(ler_relatorio_bytes(bytes.substr(0, 4001)), ErroDecodificacao);
  // Cut at an even byte: only the rows that ended are read.
  Relatorio r = ler_relatorio_bytes(bytes.substr(0, bytes.size() / 2 & ~size_t(1)));
  // Half of the file reaches past the header but not past the end of a first deal row. A row whose
  // end tag is missing is not delivered, so the list is empty and no error is raised.
  EXPECT_EQ(r.negocios.size(), 0u);
  EXPECT_EQ(r.configuracao["Expert"], "Rob\xC3\xB4 de Teste");
  // Not a report at all: nothing collected, no error.
  Relatorio nada = ler_relatorio_bytes("PK\x03\x04 lixo binario \x01\x02\xFF");
  // Even for bytes that are no report the configuration holds an empty "Inputs" object.
  EXPECT_EQ(json(nada.configuracao), "{\"Inputs\": {}}");
  EXPECT_TRUE(nada.negocios.empty());
}

TEST(Relatorio, Utf8InvalidoViraSubstituto) {
  // A bad byte in UTF-8 turns into U+FFFD and reading goes on, whereas broken UTF-16 stops the
  // read with an error.
  Relatorio r =
      ler_relatorio_bytes(html("<tr><td>Expert:</td><td>a\xFF"
                               "b</td></tr>"));
  EXPECT_EQ(r.configuracao["Expert"],
            "a\xEF\xBF\xBD"
            "b");
  // A UTF-8 mark stays outside every cell.
  Relatorio m = ler_relatorio_bytes("\xEF\xBB\xBF" + html("<tr><td>Expert:</td><td>x</td></tr>"));
  EXPECT_EQ(m.configuracao["Expert"], "x");
}

TEST(Relatorio, BuildDoServidor) {
  // An empty report has no "Servidor" entry, and the answer is then an empty optional rather than
  // 0.
  Relatorio r;
  EXPECT_EQ(build_mt5(r), std::nullopt);
  r.configuracao["Servidor"] = "Corretora (Build 6230)";
  EXPECT_EQ(build_mt5(r), 6230);
  r.configuracao["Servidor"] = "Corretora (build 6230)";
  EXPECT_EQ(build_mt5(r), std::nullopt);
  // The word is matched with its capital B, and a "Build" without a number behind it does not end
  // the search: here the second one gives 12.
  r.configuracao["Servidor"] = "Build x Build 12";
  EXPECT_EQ(build_mt5(r), 12);
}

TEST(Relatorio, SwapTotal) {
  Relatorio r;
  EXPECT_EQ(swap_total(r), 0.0);
  Negocio b;
  // The swap of a balance line stays out of the sum: 100 is ignored and -1.5 - 0.25 leaves -1.75.
  // These values are exact in binary, so plain equality holds.
  b.tipo = "balance";
  b.swap = 100;
  Negocio c;
  c.tipo = "buy";
  c.swap = -1.5;
  Negocio v;
  v.tipo = "sell";
  v.swap = -0.25;
  r.negocios = {b, c, v};
  EXPECT_EQ(swap_total(r), -1.75);
}

TEST(Relatorio, LerQualquerEscolhePeloNome) {
  apoio::PastaTemporaria pasta;
  std::string htm = html("<tr><td>Expert:</td><td>x</td></tr>");
  // The file name chooses the reader, not the content: the same bytes are written under each name.
  // Only the last extension counts, so "d.xlsx.htm" goes to the .htm reader, and so does a name
  // without any extension. Upper and lower case make no difference.
  for (const char* nome : {"a.htm", "b.html", "c", "d.xlsx.htm"}) {
    apoio::escrever(pasta / nome, htm);
    EXPECT_EQ(ler_qualquer(pasta / nome).configuracao["Expert"], "x") << nome;
  }
  for (const char* nome : {"e.xlsx", "f.XLSX", "g.XlSx"}) {
    apoio::escrever(pasta / nome, htm);  // not a workbook: the workbook reader refuses it
    EXPECT_NE(erro_valor([&] { ler_qualquer(pasta / nome); }).find("planilha .xlsx"), std::string::npos) << nome;
  }
}

// ---------------------------------------------------------------------------
// Trade list.

namespace {

// Builds a deal for the trade tests. The deal number, order and balance are not set and keep the
// defaults of Negocio. Nothing is trimmed or lower-cased here as the readers do, so type and
// direction are given in the form a reader would leave them.
Negocio nd(DataHora hora, const std::string& tipo, const std::string& direcao, double volume, double preco,
           double comissao = 0, double swap = 0, double lucro = 0, const std::string& simbolo = "EURUSD",
           const std::string& comentario = "") {
  Negocio n;
  n.hora = hora;
  n.tipo = tipo;
  n.direcao = direcao;
  n.volume = volume;
  n.preco = preco;
  n.comissao = comissao;
  n.swap = swap;
  n.lucro = lucro;
  n.simbolo = simbolo;
  n.comentario = comentario;
  return n;
}

// Runs trades() on the deals in the order given, without any reader. The list comes in by value
// and is moved into the report.
std::vector<Trade> de(std::vector<Negocio> negocios) {
  Relatorio r;
  r.negocios = std::move(negocios);
  return trades(r);
}

}  // namespace

TEST(Trades, VaziaOuSoBalanco) {
  EXPECT_TRUE(de({}).empty());
  EXPECT_TRUE(de({nd(dh(2024, 1, 1), "balance", "", 0, 0, 0, 0, 1000)}).empty());
  // The sizes are fixed because code outside may rely on them: 13 deal columns match the 13 cells
  // of a deal row.
  EXPECT_EQ(COLUNAS_TRADES.size(), 8u);
  EXPECT_EQ(COLUNAS_NEGOCIOS.size(), 13u);
}

TEST(Trades, FechamentoParcial) {
  // One buy of 1.0 at a cost of 6, closed in two steps. Deals are matched by symbol, and the
  // default symbol makes these three belong together.
  auto tr = de({nd(dh(2024, 1, 1, 10), "buy", "in", 1.0, 1.1, -6, 0),
                nd(dh(2024, 1, 1, 11), "sell", "out", 0.4, 1.2, -2.4, -1, 40, "EURUSD", "tp 1.2"),
                nd(dh(2024, 1, 1, 12), "sell", "out", 0.6, 1.3, -3.6, 0, 60)});
  ASSERT_EQ(tr.size(), 2u);
  // 40 - 2.4 - 1 and 0.4 of the entry's -6 give 34.2. The second exit has 60 - 3.6 and 0.6 of -6,
  // which is 52.8. Together they make 87, the sum of the money in the three deals, so nothing is
  // lost or counted twice.
  EXPECT_DOUBLE_EQ(tr[0].resultado, 34.2);
  EXPECT_DOUBLE_EQ(tr[1].resultado, 52.8);
  EXPECT_EQ(tr[0].lado, "compra");
  EXPECT_EQ(tr[1].entrada, dh(2024, 1, 1, 10));
  EXPECT_EQ(tr[1].saida, dh(2024, 1, 1, 12));
  EXPECT_EQ(tr[1].preco_entrada, 1.1);
  EXPECT_EQ(tr[1].preco_saida, 1.3);
  // The reason of a trade is the comment of its exit deal, not that of the entry.
  EXPECT_EQ(tr[0].motivo, "tp 1.2");
  EXPECT_EQ(tr[1].motivo, "");
}

TEST(Trades, UmaSaidaFechaDuasEntradas) {
  auto tr =
      de({nd(dh(2024, 1, 1, 10), "buy", "in", 0.2, 1.0, -1, -0.5), nd(dh(2024, 1, 1, 11), "buy", "in", 0.3, 2.0, -2, 0),
          nd(dh(2024, 1, 1, 12), "sell", "out", 0.5, 3.0, -3, 0, 100)});
  // The number of trades follows the exits, not the entries: one exit that closes two buys makes
  // one line.
  ASSERT_EQ(tr.size(), 1u);
  EXPECT_EQ(tr[0].volume, 0.5);
  EXPECT_EQ(tr[0].entrada, dh(2024, 1, 1, 10));
  // Time and price come from the oldest entry closed, 1.0, and not from an average weighted by
  // volume, which would be 1.6.
  EXPECT_EQ(tr[0].preco_entrada, 1.0);
  // The exit's 100 - 3 also takes the full cost of both entries, 1 + 0.5 and 2, so the result is
  // 93.5.
  EXPECT_DOUBLE_EQ(tr[0].resultado, 100 - 3 - 1.5 - 2);
}

TEST(Trades, SaidaSemEntrada) {
  auto tr = de({nd(dh(2024, 1, 1, 10), "sell", "out", 1, 1.5, -1, -2, 30)});
  ASSERT_EQ(tr.size(), 1u);
  // With nothing open on the symbol the side is unknown and shown as "?". Entry time and price are
  // filled from the exit, and the result is the deal's own money: 30 - 1 - 2 = 27.
  EXPECT_EQ(tr[0].lado, "?");
  EXPECT_EQ(tr[0].entrada, tr[0].saida);
  EXPECT_EQ(tr[0].preco_entrada, tr[0].preco_saida);
  EXPECT_EQ(tr[0].resultado, 27.0);
}

TEST(Trades, InOutFechaENaoAbre) {
  // The "in/out" deal has 2.0 against an open 1.0. It closes what is open and its remaining 1.0 is
  // not kept as a new entry, so the last deal finds nothing to close and gets "?".
  auto tr = de({nd(dh(2024, 1, 1, 10), "buy", "in", 1.0, 1), nd(dh(2024, 1, 1, 11), "sell", "in/out", 2.0, 2, 0, 0, 5),
                nd(dh(2024, 1, 1, 12), "buy", "out", 1.0, 3, 0, 0, 7)});
  ASSERT_EQ(tr.size(), 2u);
  // The trade shows the whole volume of the exit deal, not the part that met an open entry.
  EXPECT_EQ(tr[0].volume, 2.0);
  EXPECT_EQ(tr[0].lado, "compra");
  EXPECT_EQ(tr[1].lado, "?");
}

TEST(Trades, VendaELadosPorSimbolo) {
  // The two symbols overlap in time: A opens first and closes last. Entries must be kept per
  // symbol, or the exit of B would take the older entry of A.
  auto tr = de({nd(dh(2024, 1, 1, 10), "sell", "in", 1, 1.0, 0, 0, 0, "A"),
                nd(dh(2024, 1, 1, 11), "buy", "in", 1, 5.0, 0, 0, 0, "B"),
                nd(dh(2024, 1, 1, 12), "sell", "out", 1, 6.0, 0, 0, 1, "B"),
                nd(dh(2024, 1, 1, 13), "buy", "out", 1, 0.5, 0, 0, 2, "A")});
  ASSERT_EQ(tr.size(), 2u);
  // Trades come in the order of their exits, so B is first. The side is that of the entry: the
  // exit of B is a sell, yet the trade is a "compra".
  EXPECT_EQ(tr[0].lado, "compra");
  EXPECT_EQ(tr[0].preco_entrada, 5.0);
  EXPECT_EQ(tr[1].lado, "venda");
  EXPECT_EQ(tr[1].preco_entrada, 1.0);
  EXPECT_EQ(tr[1].entrada, dh(2024, 1, 1, 10));
}

TEST(Trades, Tolerancias) {
  // 1e-10 left on the entry after the exit: the entry goes away.
  auto tr =
      de({nd(dh(2024, 1, 1, 10), "buy", "in", 1.0 + 1e-10, 1), nd(dh(2024, 1, 1, 11), "sell", "out", 1.0, 2, 0, 0, 1),
          nd(dh(2024, 1, 1, 12), "sell", "out", 1.0, 2, 0, 0, 1)});
  ASSERT_EQ(tr.size(), 2u);
  // Had the leftover 1e-10 stayed open, the last exit would have matched it and shown "compra".
  EXPECT_EQ(tr[1].lado, "?");
  // An exit with 1e-9 or less to close takes nothing from the entry.
  tr = de({nd(dh(2024, 1, 1, 10), "buy", "in", 1.0, 1, -10), nd(dh(2024, 1, 1, 11), "sell", "out", 1e-9, 2, 0, 0, 0.5),
           nd(dh(2024, 1, 1, 12), "sell", "out", 1.0, 2, 0, 0, 1)});
  ASSERT_EQ(tr.size(), 2u);
  EXPECT_EQ(tr[0].resultado, 0.5);
  // The first exit took no share of the entry's -10, so the whole cost falls on the second one: 1
  // - 10 = -9.
  EXPECT_EQ(tr[1].resultado, -9.0);
}

TEST(Trades, DirecaoDesconhecida) {
  // Profit 0 on a symbol without open entries: opens.
  auto tr = de({nd(dh(2024, 1, 1, 10), "buy", "???", 1, 1), nd(dh(2024, 1, 1, 11), "sell", "???", 1, 2, 0, 0, 5)});
  // Without a known word the money decides: the first deal has profit 0 and nothing is open, so it
  // opens, and the second has profit 5, so it closes.
  ASSERT_EQ(tr.size(), 1u);
  EXPECT_EQ(tr[0].lado, "compra");
  // Profit not 0: closes even without an open entry.
  tr = de({nd(dh(2024, 1, 1, 10), "buy", "???", 1, 1, 0, 0, 3)});
  ASSERT_EQ(tr.size(), 1u);
  EXPECT_EQ(tr[0].lado, "?");
  // Other languages' words.
  tr = de({nd(dh(2024, 1, 1, 10), "sell",
              "entr\xC3\xA9"
              "e",
              1, 1),
           nd(dh(2024, 1, 1, 11), "buy", "sortie", 1, 2)});
  ASSERT_EQ(tr.size(), 1u);
  EXPECT_EQ(tr[0].lado, "venda");
  tr = de({nd(dh(2024, 1, 1, 10), "buy", "entrada", 1, 1), nd(dh(2024, 1, 1, 11), "sell",
                                                              "sa\xC3\xAD"
                                                              "da",
                                                              1, 2)});
  EXPECT_EQ(tr.size(), 1u);
}

TEST(Trades, PalavrasDeDirecao) {
  // An entry word opens even with a profit; an exit word closes even with
  // profit 0 on a symbol with nothing open.
  for (std::string_view p : PALAVRAS_ENTRADA)
    EXPECT_TRUE(de({nd(dh(2024, 1, 1, 10), "sell", std::string(p), 1, 1, 0, 0, 5)}).empty()) << p;
  for (std::string_view p : PALAVRAS_SAIDA) {
    auto tr = de({nd(dh(2024, 1, 1, 10), "sell", std::string(p), 1, 1)});
    ASSERT_EQ(tr.size(), 1u) << p;
    EXPECT_EQ(tr[0].lado, "?");
  }
  EXPECT_NE(std::find(PALAVRAS_SAIDA.begin(), PALAVRAS_SAIDA.end(), "out by"), PALAVRAS_SAIDA.end());
  // The Hebrew words, as a Hebrew terminal writes them in UTF-16.
  std::string entra = utf16_para_utf8(std::string("\xDB\x05\xE0\x05\xD9\x05\xE1\x05\xD4\x05", 10), true);
  std::string sai = utf16_para_utf8(std::string("\xD9\x05\xE6\x05\xD9\x05\xD0\x05\xD4\x05", 10), true);
  EXPECT_NE(std::find(PALAVRAS_ENTRADA.begin(), PALAVRAS_ENTRADA.end(), entra), PALAVRAS_ENTRADA.end());
  EXPECT_NE(std::find(PALAVRAS_SAIDA.begin(), PALAVRAS_SAIDA.end(), sai), PALAVRAS_SAIDA.end());
}

// Lines are made from exits. An entry still open at the end yields none, and its cost appears in
// no trade.
TEST(Trades, EntradaNuncaFechadaNaoDaLinha) { EXPECT_TRUE(de({nd(dh(2024, 1, 1, 10), "buy", "in", 1, 1)}).empty()); }

// ---------------------------------------------------------------------------
// The workbook.

namespace {

/// Writes a workbook with libxlsxwriter: one row per vector, strings as text
/// cells, "#n:<x>" as a number, "#d:<serial>" as a date-formatted number.
void planilha(const fs::path& caminho, const std::vector<std::vector<std::string>>& linhas, bool em_linha = false) {
  // The braces set the options that are not assigned below to zero. Constant memory makes
  // libxlsxwriter write row by row with strings inside the cells instead of in a shared table.
  // That mode needs cells in row order, which the loops below give.
  lxw_workbook_options opcoes = {};
  opcoes.constant_memory = em_linha ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* wb = workbook_new_opt(plataforma::texto_utf8(caminho).c_str(), &opcoes);
  // A failed ASSERT leaves this helper, not the test that called it. It can be used here because
  // the function returns void.
  ASSERT_NE(wb, nullptr);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Relatorio");
  lxw_format* data = workbook_add_format(wb);
  // A date in a workbook is stored as a plain number. The format of the cell is what marks it as a
  // date, so "#d:" and "#n:" differ just by this.
  format_set_num_format(data, "yyyy.mm.dd hh:mm");
  for (size_t i = 0; i < linhas.size(); ++i) {
    for (size_t j = 0; j < linhas[i].size(); ++j) {
      const std::string& v = linhas[i][j];
      auto r = static_cast<lxw_row_t>(i);
      auto c = static_cast<lxw_col_t>(j);
      // rfind(x, 0) == 0 tests whether the text starts with x. An empty mark writes no cell at
      // all, which is different from a cell holding an empty string.
      if (v.rfind("#vazio", 0) == 0) continue;
      if (v.rfind("#n:", 0) == 0)
        worksheet_write_number(ws, r, c, std::stod(v.substr(3)), nullptr);
      else if (v.rfind("#d:", 0) == 0)
        worksheet_write_number(ws, r, c, std::stod(v.substr(3)), data);
      else
        worksheet_write_string(ws, r, c, v.c_str(), nullptr);
    }
  }
  // The file is written when the workbook is closed, and closing also frees it, so wb, ws and data
  // must not be used after this line.
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
}

std::vector<std::vector<std::string>> exemplo_xlsx() {
  // A gap in the row. Header values stand in the fourth column, so a label is followed by two of
  // these.
  const std::string V = "#vazio";
  // Several rows are there to be passed over: the second "Symbol:" (the first value wins),
  // "Vazio:" without a value, "Depois=1" after "Company:" has ended the inputs, a row whose label
  // is the number 5, a deal whose time is a date value and the "Total:" row. The last deal has 11
  // cells, so its balance and comment are missing.
  return {
      {"Strategy Tester Report"},
      {"Corretora-Real (Build 6230)"},
      {"Expert:", V, V, "Robo X"},
      {"Symbol:", V, V, "EURUSD"},
      {"Symbol:", V, V, "GBPUSD"},
      {"Vazio:"},
      {"Inputs:", V, V, "Lots=0.1"},
      {V, V, V, "StopLoss=200"},
      {V, V, V, "TakeProfit=400"},
      {"Company:", V, V, "Empresa"},
      {V, V, V, "Depois=1"},
      {"Initial Deposit:", V, V, "#n:10000"},
      {"#n:5", V, V, "x"},
      {"Deals"},
      {"Time", "Deal", "Symbol", "Type", "Direction", "Volume", "Price", "Order", "Commission", "Swap", "Profit",
       "Balance", "Comment"},
      {"2024.01.02 00:00", "1", V, "balance", V, V, V, V, V, V, "10 000.00", "10 000.00", V},
      {"2024.01.02 10:00", "#n:2", "EURUSD", " Buy ", "In ", "#n:1", "#n:1.1", "2", "#n:-6", "#n:0", "#n:0", "#n:9994",
       "primeira"},
      {"#d:45293.5", "3", "EURUSD", "sell", "out", "#n:1", "#n:1.2", "3", "#n:0", "#n:0", "#n:100", "#n:10094", V},
      {"2024.01.02 12:00:05", "4", "EURUSD", "sell", "out", "#n:0.5", "#n:1.3", "4", "#n:-1", "#n:-2.5", "#n:50"},
      {"Total:", V, V, V, V, V, V, V, "#n:-7", "#n:-2.5"},
  };
}

/// A zip archive in memory with the given entries.
std::string zip_com(const std::vector<std::pair<std::string, std::string>>& entradas) {
  // libzip writes to a path, so the archive is made in a temporary folder and read back into
  // memory before the folder object goes out of scope.
  apoio::PastaTemporaria pasta;
  fs::path p = pasta / "a.zip";
  int erro = 0;
  zip_t* z = zip_open(plataforma::texto_utf8(p).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &erro);
  EXPECT_NE(z, nullptr);
  for (const auto& [nome, conteudo] : entradas) {
    // The final 0 tells libzip not to free the buffer. It does not copy it either, and reads it
    // when the archive is closed, so the strings in entradas must live until then. They do, since
    // the caller holds them.
    zip_source_t* s = zip_source_buffer(z, conteudo.data(), conteudo.size(), 0);
    // Once added, the source belongs to the archive and must not be freed here.
    EXPECT_GE(zip_file_add(z, nome.c_str(), s, ZIP_FL_OVERWRITE), 0);
  }
  // The entries are written at this point, so reading the file any sooner would find it
  // unfinished.
  EXPECT_EQ(zip_close(z), 0);
  return apoio::ler(p);
}

}  // namespace

TEST(RelatorioXlsx, LeCabecalhoENegocios) {
  // Both writing modes must give the same report, as the expected values below are shared.
  for (bool em_linha : {false, true}) {
    apoio::PastaTemporaria pasta;
    fs::path p = pasta / "r.xlsx";
    planilha(p, exemplo_xlsx(), em_linha);
    // Entry names stand uncompressed in a zip, so searching the raw bytes is enough to see whether
    // the shared table exists. This proves that the two rounds really test two forms.
    std::string zip = apoio::ler(p);
    // The two writing modes keep their strings where each puts them.
    bool tem_compartilhadas = zip.find("sharedStrings.xml") != std::string::npos;
    EXPECT_EQ(tem_compartilhadas, !em_linha);
    Relatorio r = ler_relatorio_xlsx(p);
    EXPECT_EQ(json(r.configuracao),
              "{\"Inputs\": {\"Lots\": \"0.1\", \"StopLoss\": \"200\", \"TakeProfit\": \"400\"}, "
              "\"Servidor\": \"Corretora-Real (Build 6230)\", \"Expert\": \"Robo X\", \"Symbol\": \"EURUSD\", "
              "\"Company\": \"Empresa\", \"Initial Deposit\": \"10000\"}")
        << em_linha;
    EXPECT_EQ(build_mt5(r), 6230);
    // The deal whose time is a date value is passed over.
    ASSERT_EQ(r.negocios.size(), 3u);
    EXPECT_EQ(r.deposito(), 10000.0);
    const Negocio& c = r.negocios[1];
    EXPECT_EQ(c.hora, dh(2024, 1, 2, 10, 0, 0));
    // The deal number was written as the number 2 and comes back as "2", without a decimal part.
    EXPECT_EQ(c.negocio, "2");
    EXPECT_EQ(c.tipo, "buy");
    EXPECT_EQ(c.direcao, "in");
    EXPECT_EQ(c.preco, 1.1);
    EXPECT_EQ(c.comissao, -6.0);
    EXPECT_EQ(c.comentario, "primeira");
    const Negocio& v = r.negocios[2];
    EXPECT_EQ(v.hora, dh(2024, 1, 2, 12, 0, 5));
    EXPECT_EQ(v.saldo, 0.0);  // only 11 cells
    EXPECT_EQ(v.comentario, "");
    EXPECT_EQ(swap_total(r), -2.5);
    // The same file through ler_qualquer, which has to pick the workbook reader by the extension.
    EXPECT_EQ(ler_qualquer(p).negocios.size(), 3u);
  }
}

TEST(RelatorioXlsx, RotuloDeInputsEmPortugues) {
  apoio::PastaTemporaria pasta;
  fs::path p = pasta / "r.xlsx";
  const std::string V = "#vazio";
  // The localized inputs label follows the same rule as in the .htm reader: rows with an empty
  // label continue the list until "Moeda:" ends it.
  planilha(p, {{"Relat\u00f3rio"}, {"Rico-Demo (Build 2190)"}, {"Par\u00e2metros de entrada:", V, V, "SL=100"},
               {V, V, V, "TP=150"}, {"Moeda:", V, V, "BRL"}});
  EXPECT_EQ(json(ler_relatorio_xlsx(p).configuracao),
            "{\"Inputs\": {\"SL\": \"100\", \"TP\": \"150\"}, \"Servidor\": \"Rico-Demo (Build 2190)\", "
            "\"Moeda\": \"BRL\"}");
}

TEST(RelatorioXlsx, SemNegociosESemServidor) {
  apoio::PastaTemporaria pasta;
  fs::path p = pasta / "r.xlsx";
  // The second row has a cell in column B but none in A, so there is no server line. Without a
  // "Deals" row no deals are looked for, and that is no error.
  planilha(p, {{"Titulo"}, {"#vazio", "b"}, {"Expert:", "#vazio", "#vazio", "R"}});
  Relatorio r = ler_relatorio_xlsx(p);
  EXPECT_EQ(json(r.configuracao), "{\"Inputs\": {}, \"Expert\": \"R\"}");
  EXPECT_TRUE(r.negocios.empty());
  EXPECT_EQ(build_mt5(r), std::nullopt);
  EXPECT_EQ(swap_total(r), 0.0);
}

TEST(RelatorioXlsx, DataInvalidaENumeroInvalido) {
  apoio::PastaTemporaria pasta;
  fs::path p = pasta / "r.xlsx";
  // The row has 6 cells and is still read as a deal, unlike in the .htm reader, where 13 are
  // needed. The date is therefore reached and refused.
  planilha(p, {{"Deals"}, {"2024.13.02 10:00", "1", "X", "buy", "in", "1"}});
  EXPECT_NE(erro_valor([&] { ler_relatorio_xlsx(p); }).find("data e hora invalida"), std::string::npos);
  // Writes over the same file. The date is valid now, so the error comes from the volume "um".
  planilha(p, {{"Deals"}, {"2024.01.02 10:00", "1", "X", "buy", "in", "um"}});
  EXPECT_NE(erro_valor([&] { ler_relatorio_xlsx(p); }).find("numero invalido"), std::string::npos);
}

TEST(RelatorioXlsx, RecusaOQueNaoEPlanilha) {
  struct Caso {
    const char* nome;
    std::string bytes;
  };
  apoio::PastaTemporaria pasta;
  planilha(pasta / "ok.xlsx", exemplo_xlsx());
  // Cutting a zip in half takes away its directory, which stands at the end, so the archive can no
  // longer be opened.
  std::string ok = apoio::ler(pasta / "ok.xlsx");
  // The cases go one layer deeper each time: no zip, a zip without a workbook, a workbook without
  // sheets, XML that ends too soon, and a sheet that is listed but absent from the archive.
  std::vector<Caso> casos = {
      {"vazio", ""},
      {"texto", "isto nao e um zip"},
      {"zip cortado", ok.substr(0, ok.size() / 2)},
      {"zip sem pasta de trabalho", zip_com({{"leia.txt", "oi"}})},
      {"pasta de trabalho sem folhas", zip_com({{"xl/workbook.xml", "<workbook><sheets/></workbook>"}})},
      {"XML quebrado", zip_com({{"xl/workbook.xml", "<workbook><sheets>"}})},
      {"folha que falta",
       zip_com({{"xl/workbook.xml",
                 "<workbook xmlns:r=\"r\"><sheets><sheet name=\"a\" r:id=\"rId1\"/></sheets></workbook>"},
                {"xl/_rels/workbook.xml.rels",
                 "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/s.xml\"/>"
                 "</Relationships>"}})},
  };
  for (const Caso& c : casos) {
    std::string e = erro_valor([&] { ler_relatorio_xlsx_bytes(c.bytes); });
    // The wording is shared by these refusals, so a user sees the same sentence whatever layer
    // failed.
    EXPECT_NE(e.find("planilha .xlsx"), std::string::npos) << c.nome << ": " << e;
  }
}

TEST(RelatorioXlsx, RecusaBombaZip) {
  apoio::PastaTemporaria pasta;
  std::vector<std::vector<std::string>> linhas = exemplo_xlsx();
  // Repeated rows compress well: the file stays small while the unpacked sheet grows past the
  // limits used below.
  for (int i = 0; i < 2000; ++i) linhas.push_back({"linha de enchimento", "mais texto para crescer"});
  planilha(pasta / "r.xlsx", linhas);
  std::string bytes = apoio::ler(pasta / "r.xlsx");
  // With the default limits the same bytes must be read. This shows that the two refusals below
  // come from the size and from nothing else in the file.
  EXPECT_NO_THROW(ler_relatorio_xlsx_bytes(bytes));
  // The second argument limits one unpacked entry.
  std::string e = erro_valor([&] { ler_relatorio_xlsx_bytes(bytes, 16 * 1024); });
  EXPECT_NE(e.find("passaria do tamanho aceito"), std::string::npos) << e;
  // The entry limit is back at its default, so here it is the limit on the sum of the unpacked
  // entries that refuses the file.
  e = erro_valor([&] { ler_relatorio_xlsx_bytes(bytes, MAX_ENTRADA_XLSX, 24 * 1024); });
  EXPECT_NE(e.find("passaria do tamanho aceito"), std::string::npos) << e;
}

TEST(RelatorioXlsx, PlanilhaMinimaComTextoEmLinha) {
  // A workbook as another writer might save it: inline strings, prefixed
  // element names, cells without references, a formula's stored value.
  std::string folha =
      "<x:worksheet xmlns:x=\"s\"><x:sheetData>"
      "<x:row r=\"2\"><x:c t=\"inlineStr\"><x:is><x:t>Srv (Build 77)</x:t></x:is></x:c></x:row>"
      "<x:row r=\"3\"><x:c r=\"A3\" "
      "t=\"inlineStr\"><x:is><x:r><x:t>Exp</x:t></x:r><x:r><x:t>ert:</x:t></x:r></x:is></x:c>"
      "<x:c r=\"D3\" t=\"str\"><x:f>CONCAT(\"a\",\"b\")</x:f><x:v>ab</x:v></x:c></x:row>"
      "<x:row r=\"4\"><x:c r=\"A4\" t=\"inlineStr\"><x:is><x:t>Deals</x:t></x:is></x:c></x:row>"
      "<x:row r=\"5\"><x:c t=\"inlineStr\"><x:is><x:t>2024.03.04 05:06:07</x:t></x:is></x:c>"
      "<x:c t=\"inlineStr\"><x:is><x:t>9</x:t></x:is></x:c><x:c r=\"F5\"><x:v>2.5</x:v></x:c>"
      "<x:c r=\"K5\" t=\"b\"><x:v>0</x:v></x:c></x:row>"
      "</x:sheetData></x:worksheet>";
  // Nothing lies at the usual paths, so each part must be found through the relations.
  // "/book/main.xml" counts from the root of the archive, while "../folhas/um.xml" counts from the
  // folder of the workbook, book/, and leads to folhas/um.xml.
  std::string bytes = zip_com({
      {"_rels/.rels",
       "<Relationships><Relationship Id=\"a\" Type=\"t/officeDocument\" Target=\"/book/main.xml\"/></Relationships>"},
      {"book/main.xml", "<workbook xmlns:r=\"r\"><sheets><sheet r:id=\"f\"/></sheets></workbook>"},
      {"book/_rels/main.xml.rels",
       "<Relationships><Relationship Id=\"f\" Type=\"t/worksheet\" Target=\"../folhas/um.xml\"/></Relationships>"},
      {"folhas/um.xml", folha},
  });
  std::string e = erro_valor([&] { ler_relatorio_xlsx_bytes(bytes); });
  // A boolean in the profit column is no number.
  EXPECT_NE(e.find("numero invalido no relatorio: \"False\""), std::string::npos) << e;
  // The same archive without the boolean cell K5. The profit is then missing and the deal can be
  // read.
  bytes = zip_com({
      {"_rels/.rels",
       "<Relationships><Relationship Id=\"a\" Type=\"t/officeDocument\" Target=\"/book/main.xml\"/></Relationships>"},
      {"book/main.xml", "<workbook xmlns:r=\"r\"><sheets><sheet r:id=\"f\"/></sheets></workbook>"},
      {"book/_rels/main.xml.rels",
       "<Relationships><Relationship Id=\"f\" Type=\"t/worksheet\" Target=\"../folhas/um.xml\"/></Relationships>"},
      {"folhas/um.xml", substituir(folha, "<x:c r=\"K5\" t=\"b\"><x:v>0</x:v></x:c>", "")},
  });
  Relatorio r = ler_relatorio_xlsx_bytes(bytes);
  // Cells without a reference take the next place in the row, so the first cell of row 2 is A2 and
  // holds the server. The two runs join into "Expert:", and the stored value "ab" of the formula
  // is used without evaluating it.
  EXPECT_EQ(json(r.configuracao), "{\"Inputs\": {}, \"Servidor\": \"Srv (Build 77)\", \"Expert\": \"ab\"}");
  ASSERT_EQ(r.negocios.size(), 1u);
  EXPECT_EQ(r.negocios[0].hora, dh(2024, 3, 4, 5, 6, 7));
  EXPECT_EQ(r.negocios[0].negocio, "9");
  // In row 5 the first two cells have no reference and become A and B. F5 then jumps to the sixth
  // column, the volume, and leaves C to E empty.
  EXPECT_EQ(r.negocios[0].volume, 2.5);
}

// A sheet holds 1,048,576 rows: a row numbered past that, or a row without a
// number after the last one, is no workbook the tester wrote. The largest
// number a row attribute reads as, followed by a row without one, once
// counted on past the largest number.
TEST(RelatorioXlsx, LinhaAlemDoLimiteDaFolhaRecusa) {
  // Wraps the given rows in a minimal workbook, so that the cases differ in nothing but their row
  // elements.
  auto livro = [](const std::string& linhas) {
    return zip_com({
        {"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets><sheet r:id=\"f\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships><Relationship Id=\"f\" Type=\"t/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
         "</Relationships>"},
        {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + linhas + "</sheetData></worksheet>"},
    });
  };
  const std::string celula = "<c t=\"inlineStr\"><is><t>Srv (Build 77)</t></is></c>";
  struct Caso {
    std::string linhas;
    std::string erro;  ///< empty: read
  };
  // The common end of the messages. The cases put either the quoted attribute or "linha depois da
  // 1048576" before it.
  const std::string ALEM = " alem das 1048576 linhas de uma folha)";
  // The message quotes the attribute as it was written, even when its number is too long for 64
  // bits. A row without a number counts one past the row before it, so after 1048576 it would be
  // 1048577 and is refused. Zero and negative numbers are accepted.
  const Caso casos[] = {
      {"<row r=\"9223372036854775807\">" + celula + "</row><row>" + celula + "</row>",
       "(linha \"9223372036854775807\"" + ALEM},
      {"<row r=\"99999999999999999999999\"/><row/>", "(linha \"99999999999999999999999\"" + ALEM},
      {"<row r=\"2147483648\"/><row/>", "(linha \"2147483648\"" + ALEM},
      {"<row r=\"1048577\"/>", "(linha \"1048577\"" + ALEM},
      {"<row r=\"1048576\"/><row>" + celula + "</row>", "(linha depois da 1048576" + ALEM},
      // The last row of a sheet, and rows numbered as the tester numbers them.
      {"<row r=\"1048576\">" + celula + "</row>", ""},
      {"<row r=\"1\"/><row r=\"2\">" + celula + "</row>", ""},
      {"<row r=\"0\"/><row r=\"-5\">" + celula + "</row>", ""},
  };
  for (const Caso& c : casos) {
    // An empty message marks a case that has to be read without an error.
    if (c.erro.empty()) {
      EXPECT_NO_THROW(ler_relatorio_xlsx_bytes(livro(c.linhas))) << c.linhas;
      continue;
    }
    const std::string e = erro_valor([&] { ler_relatorio_xlsx_bytes(livro(c.linhas)); });
    // The whole message is compared, not a part of it, so the reason and the quoted row are both
    // fixed.
    EXPECT_EQ(e, "o arquivo nao e uma planilha .xlsx valida " + c.erro) << c.linhas;
  }
  // Row 2 is where the server's name stands, counted from rows without a
  // number too.
  EXPECT_EQ(build_mt5(ler_relatorio_xlsx_bytes(livro("<row r=\"1\"/><row>" + celula + "</row>"))), 77);
}

// ---------------------------------------------------------------------------
// The optimization sheet.

namespace {

// The cell text goes in as given, without escaping, so a case can pass a reference such as
// "a&amp;b". Line breaks between the cells must not count as content.
std::string linha_xml(const std::vector<std::string>& cels) {
  std::string s = "<Row>\r\n";
  for (const auto& c : cels) s += "<Cell><Data ss:Type=\"String\">" + c + "</Data></Cell>\r\n";
  return s + "</Row>\r\n";
}

}  // namespace

TEST(Otimizacao, TiposDeColunaELinhasForaDoTamanho) {
  std::string t = "<?xml version=\"1.0\"?><Workbook><Worksheet><Table>" +
                  linha_xml({"Pass", "Result", "Nome", "Vazio", "Ent"}) + linha_xml({"1", "1", "x", "", "a&amp;b"}) +
                  linha_xml({"2", "2.5", "3", "", "c"}) + linha_xml({"3", "-1e2", "3", "", "d"}) +
                  linha_xml({"4", "9"}) +  // fewer cells: left out
                  "<Row ss:Height=\"2\"><Cell><Data>5</Data></Cell></Row>" + "</Table></Worksheet></Workbook>";
  TabelaPasses tab = ler_otimizacao_bytes(t);
  ASSERT_EQ(tab.colunas.size(), 5u);
  // Five data rows follow the header. The one with two cells and the one with a single cell do not
  // match its five columns, which leaves three.
  EXPECT_EQ(tab.linhas(), 3u);
  // One type holds for a whole column. "2.5" makes Result real, so its "1" is shown as 1.0 below.
  // One "x" makes Nome text and its "3" stays a string. An empty cell also makes the column text.
  EXPECT_EQ(tab.colunas[0].tipo, TipoColuna::inteiro);
  EXPECT_EQ(tab.colunas[1].tipo, TipoColuna::real);
  EXPECT_EQ(tab.colunas[2].tipo, TipoColuna::texto);
  EXPECT_EQ(tab.colunas[3].tipo, TipoColuna::texto);
  EXPECT_EQ(tab.colunas[4].tipo, TipoColuna::texto);
  // The reference in "a&amp;b" stays as it is written: this reader does not decode cell text.
  EXPECT_EQ(json(tab.linha(0)),
            "{\"Pass\": 1, \"Result\": 1.0, \"Nome\": \"x\", \"Vazio\": \"\", \"Ent\": \"a&amp;b\"}");
  EXPECT_EQ(json(tab.linha(2)), "{\"Pass\": 3, \"Result\": -100.0, \"Nome\": \"3\", \"Vazio\": \"\", \"Ent\": \"d\"}");
}

TEST(Otimizacao, CasosDeForma) {
  EXPECT_TRUE(ler_otimizacao_bytes("").colunas.empty());
  EXPECT_TRUE(ler_otimizacao_bytes("<html>nada</html>").colunas.empty());
  // A header without rows still gives its columns, unlike a text without any row, which gives
  // none.
  TabelaPasses so_cab = ler_otimizacao_bytes(linha_xml({"Pass", "Profit"}));
  ASSERT_EQ(so_cab.colunas.size(), 2u);
  EXPECT_EQ(so_cab.linhas(), 0u);
  // Cells that break across lines keep their text exactly, blanks included;
  // a Data never closed ends the row's cells; a Row never closed ends the sheet.
  TabelaPasses t = ler_otimizacao_bytes(
      "<Row><Cell><Data ss:Type=\"String\"> A\r\nB </Data></Cell></Row>"
      "<Row><Data>1</Data></Row><Row><Data>2</Data><Data>3</Row><Row><Data>4</Data></Row><Row><Data>5</Data>");
  // With one column, a row fits when one cell of it is complete. Row "2" fits because its second
  // cell is never closed and so does not count.
  ASSERT_EQ(t.colunas.size(), 1u);
  EXPECT_EQ(t.colunas[0].nome, " A\r\nB ");
  EXPECT_EQ(json(t.colunas[0].valores), "[1, 2, 4]");
  EXPECT_EQ(t.colunas[0].tipo, TipoColuna::inteiro);
  // UTF-16 with its mark reads like UTF-8.
  std::string u16 = "\xFF\xFE" + utf8_para_utf16le(linha_xml({"P"}) + linha_xml({"7"}));
  EXPECT_EQ(json(ler_otimizacao_bytes(u16).linha(0)), "{\"P\": 7}");
  EXPECT_THROW(ler_otimizacao_bytes("\xFF\xFE<"), ErroDecodificacao);
  EXPECT_THROW(ler_otimizacao("/nao/existe.xml"), ErroSO);
}

TEST(Otimizacao, NumColuna) {
  struct Caso {
    std::vector<std::string_view> textos;
    TipoColuna tipo;
    const char* json;
  };
  // The narrowest type that suits all cells is taken: integer, then real, then text. Twenty nines
  // do not fit a 64-bit integer, so the column becomes real and shows 1e+20. "nan" and "inf" are
  // words, not numbers. A column without cells is an integer one.
  const Caso casos[] = {
      {{"1", "2", "3"}, TipoColuna::inteiro, "[1, 2, 3]"},
      {{"1", "2.5", "3"}, TipoColuna::real, "[1.0, 2.5, 3.0]"},
      {{"1", "x", "3"}, TipoColuna::texto, "[\"1\", \"x\", \"3\"]"},
      {{"1", "", "3"}, TipoColuna::texto, "[\"1\", \"\", \"3\"]"},
      {{"-7", "+2"}, TipoColuna::inteiro, "[-7, 2]"},
      {{"1e3", "2"}, TipoColuna::real, "[1000.0, 2.0]"},
      {{"nan", "1"}, TipoColuna::texto, "[\"nan\", \"1\"]"},
      {{"inf"}, TipoColuna::texto, "[\"inf\"]"},
      {{"99999999999999999999"}, TipoColuna::real, "[1e+20]"},
      {{}, TipoColuna::inteiro, "[]"},
  };
  for (const Caso& c : casos) {
    // The cells are views into string literals, which last for the whole run.
    ColunaPasses col = _num_col("c", std::vector<std::string_view>(c.textos));
    EXPECT_EQ(col.tipo, c.tipo) << c.json;
    EXPECT_EQ(escrever_json(Json(col.valores)), c.json);
  }
}

// ---------------------------------------------------------------------------
// The real tester samples.

TEST(Amostras, RelatoriosHtm) {
  // Stands before everything else because the rest of the test opens files of the sample folder.
  EXIGE_AMOSTRAS();
  struct Caso {
    const char* arquivo;
    size_t negocios;
    size_t trades;
    int build;
    double deposito;
  };
  // Reports in several languages and from several builds. One of them has the extension .md, so
  // the content is read as HTML whatever the name says.
  const Caso casos[] = {
      {"en_accm_b6090_xauusd_small.html", 15, 7, 6090, 1000.0},
      {"en_exness_b4424_gbpusd_h1_hedging.html", 359, 179, 4424, 3000.0},
      {"en_metaquotes_b6104_xauusd_groups.html", 7, 3, 6104, 12.0},
      {"en_pepperstone_b2361_nas100_old.html", 5, 2, 2361, 10000.0},
      {"es_firstprudential_b5836_xauusd_commission.html", 1273, 636, 5836, 100000.0},
      {"ja_xmtrading_b5833_gold.html", 263, 131, 5833, 10000.0},
      {"pt_rico_b2190_win_partials_utf8.md", 38, 26, 2190, 10000.0},
  };
  for (const Caso& c : casos) {
    // Adds the file name to any failure below, since the checks themselves show numbers alone.
    SCOPED_TRACE(c.arquivo);
    Relatorio r = ler_relatorio(apoio::amostras() / c.arquivo);
    EXPECT_EQ(r.negocios.size(), c.negocios);
    EXPECT_EQ(build_mt5(r), c.build);
    EXPECT_EQ(r.deposito(), c.deposito);
    std::vector<Trade> tr = trades(r);
    EXPECT_EQ(tr.size(), c.trades);
    // Every deal's money ends in exactly one trade: the trades add up to the
    // last balance less the deposit.
    std::vector<double> resultados;
    for (const Trade& t : tr) resultados.push_back(t.resultado);
    // The results are summed with soma_exata, so that many small rounding errors do not add up to
    // a false difference. The tolerance covers what is left.
    EXPECT_NEAR(soma_exata(resultados), r.negocios.back().saldo - r.deposito(), 1e-6);
    // A "?" would mean an exit that found no open entry, so entries and exits pair up completely
    // in these files.
    for (const Trade& t : tr) EXPECT_NE(t.lado, "?");
    Json m = calcular(tr);
    // The cast gives the JSON comparison a signed 64-bit integer in place of size_t.
    EXPECT_EQ(m["trades"], static_cast<std::int64_t>(c.trades));
    EXPECT_FALSE(extras(tr, r.deposito()).empty());
  }
}

TEST(Amostras, DetalhesDosRelatorios) {
  EXIGE_AMOSTRAS();
  Relatorio accm = ler_relatorio(apoio::amostras() / "en_accm_b6090_xauusd_small.html");
  EXPECT_EQ(accm.configuracao["Inputs"].size(), 12u);
  EXPECT_EQ(accm.configuracao["Inputs"]["InpMAPeriodSlow"], "50");
  // Header values stay as text, with the blank between the thousands. Turning them into numbers is
  // left to numero().
  EXPECT_EQ(accm.configuracao["Initial Deposit"], "1 000.00");
  EXPECT_EQ(accm.configuracao["Total Net Profit"], "4.18");
  EXPECT_EQ(swap_total(accm), -4.28);
  Json m = calcular(trades(accm));
  // The profit worked out from the trades must match the "Total Net Profit" text that the report
  // gives for itself.
  EXPECT_EQ(m["lucro"], 4.18);
  EXPECT_EQ(m["dd"], 37.17);  // the report's own "Balance Drawdown Maximal"
  // Positions closed in parts: 3 contracts in, then three 1-contract outs.
  Relatorio rico = ler_relatorio(apoio::amostras() / "pt_rico_b2190_win_partials_utf8.md");
  EXPECT_EQ(rico.configuracao["Lucro L\xC3\xADquido Total"], "202.00");
  EXPECT_EQ(calcular(trades(rico))["dd"], 69.0);  // "Rebaixamento Maximo do Saldo"
  // The terminals in other languages list the robot inputs too.
  EXPECT_FALSE(rico.configuracao.contains("Par\u00e2metros de entrada"));
  Relatorio es = ler_relatorio(apoio::amostras() / "es_firstprudential_b5836_xauusd_commission.html");
  EXPECT_EQ(es.negocios.back().comentario, "end of test");
  EXPECT_NEAR(swap_total(es), -5762.9, 1e-9);
  Relatorio ja = ler_relatorio(apoio::amostras() / "ja_xmtrading_b5833_gold.html");
  // Deal 0 is the balance line, so the first deal with a symbol is number 1.
  EXPECT_EQ(ja.negocios[1].simbolo, "GOLD");
}

TEST(Amostras, InputsDosTerminaisEmOutraLingua) {
  EXIGE_AMOSTRAS();
  // n is the number of inputs, followed by the name and value of the first and the last one. An
  // empty ultimo means that the last entry is not checked.
  struct Caso {
    const char* arquivo;
    size_t n;
    const char* primeiro;
    const char* valor;
    const char* ultimo;
    const char* valor_ultimo;
  };
  const Caso casos[] = {
      {"pt_rico_b2190_win_partials_utf8.md", 16, "numContract", "3", "magicNum", "124458"},
      {"es_firstprudential_b5836_xauusd_commission.html", 47, "CustomComment", "Strategy_5_14_40", "", ""},
      {"ja_xmtrading_b5833_gold.html", 11, "InpRiskPercent", "1.0", "InpTrailByEMA40", "false"},
  };
  apoio::PastaTemporaria pasta;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.arquivo);
    // The copies stay in the folder after the loop, where two of them are read again.
    fs::copy_file(apoio::amostras() / c.arquivo, pasta / c.arquivo);
    const Relatorio r = ler_relatorio(pasta / c.arquivo);
    // The report is const, so this lookup cannot add a missing key. It relies on the reader having
    // put "Inputs" in, which it does even when the list is empty.
    const Json& in = r.configuracao["Inputs"];
    EXPECT_EQ(in.size(), c.n);
    ASSERT_FALSE(in.empty());
    // The object keeps the order of insertion, so its first entry is the first input of the report
    // and the one before end() is the last.
    EXPECT_EQ(in.begin().key(), c.primeiro);
    EXPECT_EQ(*in.begin(), c.valor);
    if (*c.ultimo) {
      EXPECT_EQ((--in.end()).key(), c.ultimo);
      EXPECT_EQ(*(--in.end()), c.valor_ultimo);
    }
  }
  // The input list ends at the next label: the company is a header entry.
  const Relatorio ja = ler_relatorio(pasta / "ja_xmtrading_b5833_gold.html");
  // An input with nothing after its "=" is kept with an empty value instead of being dropped.
  EXPECT_EQ(ja.configuracao["Inputs"]["InpNewsAvoidHours"], "");
  EXPECT_EQ(ja.configuracao["\u4f1a\u793e"], "Tradexfin Limited");
  const Relatorio es = ler_relatorio(pasta / "es_firstprudential_b5836_xauusd_commission.html");
  EXPECT_EQ(es.configuracao["Inputs"]["smm"], "----------- Money Management - Fixed Amount -----------");
}

TEST(Amostras, PlanilhasDeOtimizacao) {
  EXIGE_AMOSTRAS();
  TabelaPasses fp = ler_otimizacao(apoio::amostras() / "opt_fpmarkets_btcusd_156passes.xml");
  ASSERT_EQ(fp.colunas.size(), 12u);
  EXPECT_EQ(fp.linhas(), 156u);
  EXPECT_EQ(fp.colunas[0].nome, "Pass");
  EXPECT_EQ(fp.colunas[0].tipo, TipoColuna::inteiro);
  EXPECT_EQ(fp.colunas[8].nome, "Equity DD %");
  EXPECT_EQ(fp.colunas[11].nome, "inpHurstThreshold");
  // A single value with a decimal part, such as 0.54, is enough to make the column real.
  EXPECT_EQ(fp.colunas[11].tipo, TipoColuna::real);
  // Passes without a profit factor leave that cell empty: the column stays text.
  EXPECT_EQ(fp.colunas[4].tipo, TipoColuna::texto);
  EXPECT_EQ(json(fp.linha(0)),
            "{\"Pass\": 134, \"Result\": 14447.2, \"Profit\": 4447.2, \"Expected Payoff\": 1.759177, "
            "\"Profit Factor\": \"1.093121\", \"Recovery Factor\": 1.744698, \"Sharpe Ratio\": 1.860723, "
            "\"Custom\": 0, \"Equity DD %\": 16.7632, \"Trades\": 2528, \"inpHurstPeriod\": 30, "
            "\"inpHurstThreshold\": 0.54}");
  TabelaPasses mq = ler_otimizacao(apoio::amostras() / "opt_metaquotes_symbols_35passes.xml");
  ASSERT_EQ(mq.colunas.size(), 11u);
  EXPECT_EQ(mq.linhas(), 35u);
  // The first column need not be a pass number: here it holds symbols, and the type follows the
  // cells and not the position.
  EXPECT_EQ(mq.colunas[0].nome, "Symbol");
  EXPECT_EQ(mq.colunas[0].tipo, TipoColuna::texto);
  EXPECT_EQ(mq.colunas[0].valores[0], "USDPLN");
}

// ---------------------------------------------------------------------------
// The readers against their earlier, slower form on random inputs: the same
// rows, deals, header, passes and errors, byte for byte.

#include "versoes_anteriores.hpp"

namespace {

/// Every field of a report, the numbers by their bits (so that -0.0, 0.0 and
/// a last-digit difference all show), or the error it raised.
std::string descrever(const Relatorio& r) {
  // Sixteen hex digits and the closing zero fit in the 24 bytes. bit_cast reads the double as an
  // integer without changing a bit, which a printed decimal could hide.
  auto bits = [](double x) {
    char b[24];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(x)));
    return std::string(b);
  };
  std::string s = escrever_json(r.configuracao) + "\n";
  for (const Negocio& n : r.negocios) {
    // All 13 fields of the deal in column order, with a bar between them and one deal to a line,
    // so that a failed comparison shows where the two texts part.
    s += n.hora.texto() + "|" + n.negocio + "|" + n.simbolo + "|" + n.tipo + "|" + n.direcao + "|" + bits(n.volume) +
         "|" + bits(n.preco) + "|" + n.ordem + "|" + bits(n.comissao) + "|" + bits(n.swap) + "|" + bits(n.lucro) + "|" +
         bits(n.saldo) + "|" + n.comentario + "\n";
  }
  return s;
}

// Turns a read into text whether it succeeds or fails, so that one string comparison covers both.
// The prefix keeps the two kinds of error apart even if their messages were alike. An exception of
// another type passes through and fails the test.
template <class F>
std::string resultado(F&& f) {
  try {
    return descrever(f());
  } catch (const ErroDecodificacao& e) {
    return std::string("ErroDecodificacao: ") + e.what();
  } catch (const ErroValor& e) {
    return std::string("ErroValor: ") + e.what();
  }
}

// Writes the type of the column and the type of each value as well, so that an integer 1 and a
// real 1.0 differ. Reals are written by their bits.
std::string descrever(const TabelaPasses& t) {
  std::string s;
  for (const ColunaPasses& c : t.colunas) {
    s += c.nome + " " + std::to_string(static_cast<int>(c.tipo)) + ":";
    for (const Json& v : c.valores) {
      s += " " + std::to_string(static_cast<int>(v.type())) + "=";
      if (v.is_number_float())
        s += std::to_string(std::bit_cast<std::uint64_t>(v.get<double>()));
      else
        s += escrever_json(v);
    }
    s += "\n";
  }
  return s;
}

// Catches the decoding error alone: the optimization reader has no other refusal to compare, so a
// value error would fail the test.
std::string resultado_tabela(const std::function<TabelaPasses()>& f) {
  try {
    return descrever(f());
  } catch (const ErroDecodificacao& e) {
    return std::string("ErroDecodificacao: ") + e.what();
  }
}

/// Random pieces of tester documents.
class Sorteio {
 public:
  // The seed fixes the whole sequence, so a failure can be repeated by running the test again.
  // Adding or removing one draw anywhere changes the documents that follow it.
  explicit Sorteio(std::uint64_t semente) : g_(semente) {}

  // A number from 0 to n - 1. n must not be 0, since the remainder would then be undefined.
  size_t ate(size_t n) { return static_cast<size_t>(g_() % n); }
  // True in about por_cem of 100 cases: 0 gives false each time and 100 gives true. It uses up one
  // draw in either case.
  bool chance(int por_cem) { return ate(100) < static_cast<size_t>(por_cem); }
  // The list must not be empty. The result refers into the list, so the list has to outlive it.
  // The lists inside this class are static for that reason too.
  template <class T>
  const T& um(const std::vector<T>& v) {
    return v[ate(v.size())];
  }

  std::string hora() {
    char b[32];
    bool ruim = chance(1);  // a date that does not exist
    // Days stop at 28, which exists in any month, so an ordinary draw is a real date. A bad one
    // may reach month 13, day 31 or hour 24, though it can still turn out valid.
    std::snprintf(b, sizeof b, "%04zu.%02zu.%02zu %02zu:%02zu", 2000 + ate(30), 1 + ate(ruim ? 13 : 12),
                  1 + ate(ruim ? 31 : 28), ate(ruim ? 25 : 24), ate(60));
    std::string s = b;
    // Half of the times get seconds from 10 to 59. One in six of those has a "9" in front, giving
    // three digits as in ":942", which has the wrong form for a time.
    if (chance(50)) s += ":" + std::string(ate(6) ? "" : "9") + std::to_string(10 + ate(50));
    return s;
  }

  /// A number as the tester may print it, or now and then something else.
  std::string numero(int estranho_por_cem = 8) {
    // Texts at the edge of the number rules: blanks, signs, signed zero, commas, exponents, more
    // digits than a double holds, and forms that other parsers accept, such as "0x10" and "1_0".
    static const std::vector<std::string> estranhos = {
        "",  " ",   "-",     ".",    "-0",      "-0.00", "1e5",    "1E-3", "+5",  " 7 ", "1,5",
        "1 234,56", "inf", "nan", "1.2.3", "--1", "5-", "0.000000000000000000001", "1\xC2\xA0" "000.5",
        "12345678901234567", "123456789012345.5", "9999999999999999999999", "0x10", "1_0"};
    if (chance(estranho_por_cem)) return um(estranhos);
    std::string s = chance(30) ? "-" : "";
    // Mostly up to 7 digits, and in one case of ten up to 17, which is more than a double keeps
    // exactly.
    size_t inteiros = 1 + ate(chance(10) ? 17 : 7);
    for (size_t i = 0; i < inteiros; ++i) {
      // A blank may stand where groups of three begin. With 7 digits those places are before the
      // second and the fifth, so "1 234 567" can come out, and so can "1 234567".
      if (i > 0 && (inteiros - i) % 3 == 0 && chance(40)) s += ' ';
      s += static_cast<char>('0' + ate(10));
    }
    if (chance(70)) {
      s += '.';
      // May be 0, which leaves a number ending in its point, such as "12.".
      size_t casas = ate(chance(10) ? 12 : 6);
      for (size_t i = 0; i < casas; ++i) s += static_cast<char>('0' + ate(10));
    }
    return s;
  }

  std::string palavra() {
    // Deal words, labels of the header, inputs, references whole and broken, letters outside ASCII
    // and several kinds of blank. Any of them may land in any place, so labels also turn up where
    // none belongs.
    static const std::vector<std::string> p = {
        "buy", "Sell", " IN ", "out", "in/out", "balance", "EURUSD", "sl 1.105", "tp", "x", "Sa\xC3\xAD" "da",
        "\xE6\x97\xA5\xE6\x9C\xAC", "&amp;", "&nbsp;", "a&lt;b", "&#233;", "&#x1F600;", "&notit;", "&", "&#;",
        "\xC2\xA0", "\r\n  ", "\t", "Inputs:", "Expert:", "a=1", " b = 2 ", "Lots=0.1", "(Build 1234)",
        "Corretora (Build 77)", "Deals", "Total:", "\xE2\x80\x83" "y" "\xE2\x80\x83"};
    return um(p);
  }

  std::string celula() {
    switch (ate(5)) {
      case 0:
        return hora();
      case 1:
        return numero();
      default:
        return palavra();
    }
  }

  /// A deal row (sometimes with a bad cell, a missing end tag or extra cells).
  std::string negocio() {
    std::string s = chance(50) ? "<tr>" : "<tr bgcolor=\"#F7F7F7\" align=right>";
    // One row in ten has 11 to 15 cells, which tries the rule on the number of cells from both
    // sides.
    size_t n = chance(10) ? 11 + ate(5) : 13;
    for (size_t i = 0; i < n; ++i) {
      // Column 0 is the time, and 5, 6 and 8 to 11 are the numbers. Odd values are kept rare there
      // because one of them makes the whole document an error, and the rest of it would then not
      // be compared.
      std::string c = i == 0 ? (chance(97) ? hora() : celula())
                             : (i == 5 || i == 6 || (i >= 8 && i <= 11)) ? (chance(99) ? numero(1) : celula())
                                                                           : celula();
      // A missing end tag loses the cell or the row, so these small rates reach the rules on
      // elements left open.
      s += (chance(5) ? "<TD nowrap>" : "<td>") + c + (chance(2) ? "" : "</td>");
    }
    return s + (chance(3) ? "" : "</tr>") + "\r\n";
  }

  std::string peca() {
    // Loose tags, comments, declarations and raw text elements, many without a partner, put
    // between the rows to break the nesting.
    static const std::vector<std::string> marcas = {
        "<tr>", "</tr>", "<TR>", "</Tr >", "<td>", "</td>", "<th>", "</th>", "<td/>", "<b>", "</b>", "<br>",
        "<div style='a>b'>", "</div>", "<!-- </td> -->", "<!DOCTYPE html>", "<?x ?>", "<script>a<b</td></script>",
        "<style>td{}</style>", "< ", "</ x>", "</>", "<td colspan=\"2\">", "<!-->", "<table>", "</table>"};
    switch (ate(4)) {
      case 0:
        return negocio();
      case 1:
        return "<tr><td>" + palavra() + "</td><td>" + celula() + "</td></tr>";
      case 2:
        return um(marcas);
      default:
        return celula();
    }
  }

  std::string documento(size_t pecas) {
    std::string s = "<html><body><table>";
    // In one document of five the second row is a random word, so the search for the server line
    // also fails now and then.
    s += "<tr><td>Strategy Tester Report</td></tr><tr><td>" + std::string(chance(80) ? "Srv (Build 4000)" : palavra()) +
         "</td></tr>";
    for (size_t i = 0; i < pecas; ++i) s += peca();
    // The table, body and html elements are left open at the end.
    return s;
  }

  /// `texto` as the tester would save it: UTF-8 (now and then with a bad
  /// byte), or UTF-16 in either order with its mark (now and then broken).
  std::string bytes(const std::string& texto) {
    switch (ate(4)) {
      case 0: {
        std::string s = texto;
        // Puts in one byte from 0x80 to 0xFF at any place, the end included. Where it breaks the
        // UTF-8, the readers have to replace it alike.
        if (chance(20)) s.insert(ate(s.size() + 1), 1, static_cast<char>(0x80 + ate(0x80)));
        return s;
      }
      case 1:
      case 2: {
        std::string le = utf8_para_utf16le(texto);
        // The position is even, so the lone surrogate D800 or DC00 falls between two code units
        // and does not shift the bytes after it. The s suffix keeps the zero byte in the literal.
        if (chance(10)) le.insert(2 * ate(le.size() / 2 + 1), chance(50) ? "\x00\xD8"s : "\x00\xDC"s);
        // One more byte makes the length odd, which is a different error from a lone surrogate.
        if (chance(5)) le += 'x';
        if (ate(2)) return "\xFF\xFE" + le;
        std::string be = le;
        // Swaps the two bytes of each code unit. The condition i + 1 < size leaves an odd last
        // byte where it is.
        for (size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
        return "\xFE\xFF" + be;
      }
      default:
        return "\xEF\xBB\xBF" + texto;
    }
  }

 private:
  std::mt19937_64 g_;
};

}  // namespace

TEST(LeitoresComparados, HtmIgualAoLeitorAnterior) {
  apoio::PastaTemporaria pasta;
  Sorteio s(20240607);
  // Documents 0, 40, 80 and so on have 1500 pieces, ten in all. The others have at most 39.
  for (int i = 0; i < 400; ++i) {
    // Some documents long enough to span several parts of a read.
    std::string texto = s.documento(i % 40 == 0 ? 1500 : s.ate(40));
    SCOPED_TRACE("documento " + std::to_string(i));
    // The rows are compared on the plain text first, so a difference in the collector is told
    // apart from one in decoding or in the reading rules.
    ASSERT_EQ(_linhas_html(texto), antigo::_linhas_html(texto));
    std::string bytes = s.bytes(texto);
    // The one expected text serves both the read from memory and the read from a file below.
    std::string esperado = resultado([&] { return antigo::ler_relatorio_bytes(bytes); });
    ASSERT_EQ(resultado([&] { return ler_relatorio_bytes(bytes); }), esperado);
    fs::path p = pasta / "r.htm";
    plataforma::gravar_arquivo(p, bytes);
    // The file route is checked on its own, since a file may be read in parts while the bytes in
    // memory are whole.
    ASSERT_EQ(resultado([&] { return ler_relatorio(p); }), esperado);
  }
}

TEST(LeitoresComparados, DecodificacaoEmPartesIgualAInteira) {
  Sorteio s(77);
  for (int i = 0; i < 300; ++i) {
    std::string bytes = s.bytes(s.documento(s.ate(6)));
    if (s.chance(10)) bytes.resize(s.ate(bytes.size() + 1));  // cut anywhere, a mark or a pair included
    // Holds either the decoded text or "erro: " and the message, so that a refusal must agree word
    // for word as well.
    std::string esperado;
    try {
      esperado = antigo::decodificar_testador_antigo(bytes);
    } catch (const ErroDecodificacao& e) {
      esperado = std::string("erro: ") + e.what();
    }
    auto obtido = [&](const std::function<std::string()>& f) {
      try {
        return f();
      } catch (const ErroDecodificacao& e) {
        return std::string("erro: ") + e.what();
      }
    };
    ASSERT_EQ(obtido([&] { return decodificar_testador(bytes); }), esperado) << i;
    ASSERT_EQ(obtido([&] {
                // The decoder is given the total size or 0. The outcome must be the same, so the
                // size can be no more than a hint.
                DecodificadorTestador d(s.chance(50) ? bytes.size() : 0);
                // Now and then the text so far is taken as it comes.
                const bool retirando = s.chance(50);
                std::string tirado;
                for (size_t k = 0; k < bytes.size();) {
                  // Half of the parts have at most 4 bytes, so they split the mark, a UTF-8
                  // sequence or a surrogate pair. The 1 added to the draw makes sure that the loop
                  // moves on, and min keeps the part inside the text.
                  size_t n = std::min(bytes.size() - k, 1 + s.ate(s.chance(50) ? 4 : 300));
                  d.parte(std::string_view(bytes).substr(k, n));
                  k += n;
                  // tirado is used over several calls, so retirar has to add to what it already
                  // holds and hand out no byte twice.
                  if (retirando && s.chance(50)) d.retirar(tirado);
                }
                // terminar gives what was not taken yet, and raises the error for an unfinished
                // sequence at the end.
                return tirado + d.terminar();
              }),
              esperado)
        << i;
  }
}

namespace {

std::string folha_aleatoria(Sorteio& s) {
  size_t colunas = 1 + s.ate(6);
  // Each column draws its kind of cells: integers, decimals, mixed, text or
  // anything.
  std::vector<size_t> perfil(colunas);
  // Profiles 0 to 3 fix the kind of cell of a column. Both 4 and 5 mean anything, through the
  // default branch below.
  for (auto& p : perfil) p = s.ate(6);
  auto celula = [&](size_t c) -> std::string {
    switch (perfil[c]) {
      case 0:
        // The cast to a signed type comes before the subtraction. On size_t a draw below 1000000
        // would wrap around to a huge number.
        return std::to_string(static_cast<long long>(s.ate(2000000)) - 1000000);
      case 1:
        return s.ate(2) ? std::to_string(s.ate(100)) + "." + std::to_string(s.ate(100000)) : "-" + std::to_string(s.ate(9)) + ".5";
      case 2:
        // Mostly integers with now and then another number, so that the type of the column changes
        // late, after many cells of the narrower type.
        return s.chance(90) ? std::to_string(s.ate(500)) : s.numero();
      case 3:
        return s.palavra();
      default:
        return s.chance(50) ? s.numero() : s.celula();
    }
  };
  std::string x = "<?xml version=\"1.0\"?>\r\n<Workbook><Worksheet><Table>\r\n<Row>";
  for (size_t c = 0; c < colunas; ++c) x += "<Cell><Data ss:Type=\"String\">col" + std::to_string(c) + "</Data></Cell>";
  x += "</Row>\r\n";
  // One sheet in twenty has 2000 rows, while the others have at most 29.
  size_t linhas = s.chance(5) ? 2000 : s.ate(30);
  for (size_t l = 0; l < linhas; ++l) {
    // Seven of the thirty outcomes write a misshapen row and go on to the next one. The rest fall
    // out of the switch to the regular row below it.
    switch (s.ate(30)) {
      case 0:
        x += "<Row ss:Height=\"2\"><Cell><Data>1</Data></Cell></Row>";
        continue;
      case 1:
        x += "<Row><Cell><Data>1</Data></Cell></Row>";  // too few cells
        continue;
      case 2:
        x += "<Row><Cell><Data ss:Type=\"Number\">1</Row>";  // a cell cut by the row's end
        continue;
      case 3:
        // "DataX" begins with the name of the cell element but is another one, so a reader that
        // compares just the start of the name would count two cells.
        x += "<Row><Data>1</Data><DataX>2</Data></Row>";
        continue;
      case 4:
        x += "<Row><Cell><Data>a<b>c</Data></Cell>" + std::string("</Row>");
        continue;
      case 5:
        x += s.chance(50) ? "<Row><Data</Row>" : "<Row><Cell><Data ss:Type=\"x\"</Row>";  // the tag's ">" is the row's end
        continue;
      case 6:
        x += "<Row><Cell><Data>1</Cell></Row>";  // the cell's end beyond the row's
        continue;
      default:
        break;
    }
    x += "<Row>\r\n";
    for (size_t c = 0; c < colunas; ++c)
      x += "<Cell ss:StyleID=\"s1\"><Data ss:Type=\"Number\">" + celula(c) + "</Data></Cell>\r\n";
    x += "</Row>\r\n";
  }
  // Starts a row that has no end of its own before the closing tags of the table.
  if (s.chance(10)) x += "<Row><Cell><Data>sem fim";
  return x + "</Table></Worksheet></Workbook>\r\n";
}

}  // namespace

TEST(LeitoresComparados, OtimizacaoIgualAoLeitorAnterior) {
  apoio::PastaTemporaria pasta;
  Sorteio s(99);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE("planilha " + std::to_string(i));
    // Most sheets are plain UTF-8. The others go through bytes(), so decoding and its errors are
    // compared for this reader too.
    std::string bytes = s.chance(70) ? folha_aleatoria(s) : s.bytes(folha_aleatoria(s));
    std::string esperado = resultado_tabela([&] { return antigo::ler_otimizacao_bytes(bytes); });
    ASSERT_EQ(resultado_tabela([&] { return ler_otimizacao_bytes(bytes); }), esperado);
    fs::path p = pasta / "o.xml";
    plataforma::gravar_arquivo(p, bytes);
    ASSERT_EQ(resultado_tabela([&] { return ler_otimizacao(p); }), esperado);
  }
}

namespace {

/// A workbook with a random sheet, written by hand so that every form the
/// XML allows can show: prefixes, quotes of either kind, blanks in tags,
/// references, CDATA, comments, processing instructions, rich runs, inline
/// and shared strings, formulas, dates; now and then broken.
std::string livro_aleatorio(Sorteio& s) {
  // One prefix is drawn for the whole sheet, so start and end tags agree.
  const std::string x = s.chance(30) ? "x:" : "";
  // Filled while the cells are made, and written out once the sheet is complete. A cell refers to
  // its text by position, so the order must not change in between.
  std::vector<std::string> compartilhadas;
  auto texto_xml = [&](std::string t) {
    std::string out;
    for (char c : t) {
      if (c == '&') out += s.chance(50) ? "&amp;" : "&#38;";
      else if (c == '<') out += "&lt;";
      else out += c;
    }
    // CDATA takes the raw text t and not the escaped one, because references are not decoded
    // inside it.
    if (s.chance(5)) out = "<![CDATA[" + t + "]]>";
    if (s.chance(3)) out += "<!-- nota -->";
    return out;
  };
  auto aspas = [&](const std::string& v) { return s.chance(30) ? "'" + v + "'" : "\"" + v + "\""; };
  auto atr = [&](const std::string& n, const std::string& v) {
    return (s.chance(10) ? "  " : " ") + n + (s.chance(10) ? " = " : "=") + aspas(v);
  };
  auto celula = [&](size_t col, size_t linha, const std::string& conteudo, bool como_texto, int tipos_por_cem) {
    // The column is a single letter, enough for the 13 columns used here. One cell in ten has no
    // reference and takes its place from the cell before it.
    std::string ref = s.chance(90) ? atr("r", std::string(1, static_cast<char>('A' + col)) + std::to_string(linha)) : "";
    std::string c = "<" + x + "c" + ref;
    if (como_texto) {
      switch (s.ate(4)) {
        case 0: {
          compartilhadas.push_back(conteudo);
          // The text was pushed just before, so its index is the new size less one.
          return c + atr("t", "s") + "><" + x + "v>" + std::to_string(compartilhadas.size() - 1) + "</" + x + "v></" + x +
                 "c>";
        }
        case 1:
          return c + atr("t", "inlineStr") + "><" + x + "is><" + x + "t>" + texto_xml(conteudo) + "</" + x + "t></" + x +
                 "is></" + x + "c>";
        case 2: {
          // Runs; only the first "t" of a run counts.
          size_t meio = s.ate(conteudo.size() + 1);
          std::string extra = s.chance(30) ? "<" + x + "t>nao</" + x + "t>" : "";
          return c + atr("t", "inlineStr") + "><" + x + "is><" + x + "r><" + x + "rPr/><" + x + "t>" +
                 texto_xml(conteudo.substr(0, meio)) + "</" + x + "t>" + extra + "</" + x + "r><" + x + "r><" + x +
                 "t>" + texto_xml(conteudo.substr(meio)) + "</" + x + "t></" + x + "r></" + x + "is></" + x + "c>";
        }
        default:
          return c + atr("t", "str") + "><" + x + "f>A1</" + x + "f><" + x + "v>" + texto_xml(conteudo) + "</" + x +
                 "v></" + x + "c>";
      }
    }
    // A cell without any value, in the short or the long form.
    if (s.chance(5)) return c + (s.chance(50) ? "/>" : "></" + x + "c>");
    std::string tipo;
    std::string v = conteudo;
    // The value 4 leads to the default branch and leaves a plain number. The other four make a
    // boolean, an ISO date, an error value and a number in a date style.
    switch (s.chance(tipos_por_cem) ? s.ate(4) : 4) {
      case 0: tipo = atr("t", "b"); v = s.chance(50) ? "1" : "0"; break;
      case 1: tipo = atr("t", "d"); v = "2024-01-0" + std::to_string(1 + s.ate(9)) + "T10:00:00"; break;
      case 2: tipo = atr("t", "e"); v = "#N/A"; break;
      // Style 1 is the second entry of cellXfs in the styles part below. It has number format 14,
      // a built-in date format, so the reader must take this number as a date.
      case 3: tipo = atr("s", "1"); v = std::to_string(40000 + s.ate(9000)) + (s.chance(50) ? ".25" : ""); break;
      default: break;
    }
    std::string espaco = s.chance(5) ? "\r\n " : "";
    // Now and then a second attribute of a name already given (the first
    // counts), or a second text in the value (the first counts).
    if (s.chance(3)) tipo += atr("y:t", "inlineStr") + atr("s", "1");
    // The value is cut in two by a comment, and the "9" after it must not be joined to the number.
    std::string resto = s.chance(3) ? "<!-- c -->9" : "";
    return c + tipo + "><" + x + "v>" + espaco + v + resto + "</" + x + "v></" + x + "c>";
  };
  std::string linhas;
  size_t n = 1;
  auto linha = [&](const std::vector<std::pair<std::string, bool>>& cels, int tipos_por_cem = 30) {
    // Some rows carry no number. n still counts them, so the numbers that are written agree with
    // the real position.
    std::string r = "<" + x + "row" + (s.chance(80) ? atr("r", std::to_string(n)) : "") + ">";
    size_t col = 0;
    for (const auto& [c, texto] : cels) {
      // A gap writes nothing but moves the column on. A cell without a reference after a gap
      // therefore lands further left than its index here says.
      if (c != "#vazio") r += celula(col, n, c, texto, tipos_por_cem);
      ++col;
    }
    ++n;
    linhas += r + "</" + x + "row>" + (s.chance(20) ? "\r\n" : "");
  };
  linha({{"Strategy Tester Report", true}});
  linha({{s.chance(80) ? "Srv (Build 1234)" : s.palavra(), true}});
  linha({{"Expert:", true}, {"#vazio", false}, {"#vazio", false}, {s.palavra(), true}});
  linha({{"Inputs:", true}, {"#vazio", false}, {"#vazio", false}, {"a=1", true}});
  linha({{"#vazio", false}, {"#vazio", false}, {"#vazio", false}, {s.palavra(), true}});
  std::string deposito = s.numero(0);
  // The blanks between the thousands belong to printed reports. A number cell holds digits alone,
  // so they are taken out.
  deposito.erase(std::remove(deposito.begin(), deposito.end(), ' '), deposito.end());
  linha({{"Initial Deposit:", true}, {"#vazio", false}, {"#vazio", false}, {deposito, false}});
  for (size_t k = s.ate(4); k > 0; --k)
    linha({{"Tipos:", true}, {"1", false}, {"2", false}, {"3", false}, {"4", false}}, 100);
  linha({{"Deals", true}});
  size_t negocios = s.chance(5) ? 600 : s.ate(25);
  // In one workbook of twenty the number cells of the deals get a special type as well. Otherwise
  // none does, as a boolean among them would be a refusal and hide the rest.
  const int tipos_nos_negocios = s.chance(5) ? 100 : 0;
  for (size_t i = 0; i < negocios; ++i) {
    std::vector<std::pair<std::string, bool>> cels;
    cels.push_back({s.chance(97) ? s.hora() : s.palavra(), true});
    for (size_t c = 1; c < 13; ++c) {
      // The same number columns as in a .htm deal row. About one cell in 400 holds something else,
      // so that a few workbooks end in an error.
      bool numerica = c == 5 || c == 6 || (c >= 8 && c <= 11);
      if (numerica && s.ate(400) != 0) {
        std::string v = s.numero(0);
        v.erase(std::remove(v.begin(), v.end(), ' '), v.end());
        cels.push_back({s.chance(3) ? "1e-05" : v, false});
      } else {
        cels.push_back({s.chance(50) ? s.palavra() : s.numero(2), !numerica || s.chance(50)});
      }
    }
    linha(cels, tipos_nos_negocios);
  }
  std::string folha = std::string(s.chance(50) ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" : "") +
                      (s.chance(10) ? "<!DOCTYPE w [<!ENTITY a 'b'>]>" : "") + "<" + x + "worksheet" +
                      (x.empty() ? "" : " xmlns:x=\"urn:s\"") + "><" + x + "dimension ref=\"A1\"/>" +
                      (s.chance(10) ? "<?pi dentro?>" : "") + "<" + x + "sheetData>" + linhas + "</" + x +
                      "sheetData>" + (s.chance(10) ? "<" + x + "sheetData><" + x + "row><" + x + "c><" + x +
                                                       "v>9</" + x + "v></" + x + "c></" + x + "row></" + x + "sheetData>"
                                                 : "") +
                      "</" + x + "worksheet>" + (s.chance(10) ? "\r\n<!-- fim -->" : "");
  // Now and then broken: cut, an end tag that does not match, a stray "<",
  // an attribute without quotes.
  if (s.chance(12)) {
    switch (s.ate(4)) {
      // Drawing below the size makes the result shorter than the sheet in every case.
      case 0: folha.resize(s.ate(folha.size())); break;
      // Changes the last end tag, so its name no longer matches the element it closes.
      case 1: { size_t p = folha.rfind("</"); if (p != std::string::npos) folha.insert(p + 2, "z"); break; }
      case 2: folha.insert(s.ate(folha.size()), "<"); break;
      // Finds the first r=" and takes away its opening quote, which XML does not allow.
      default: { size_t p = folha.find("r=\""); if (p != std::string::npos) folha.erase(p + 2, 1); break; }
    }
  }
  // Now and then in UTF-16, with or without its mark.
  if (s.chance(5)) {
    // Bad UTF-8 is replaced before the change to UTF-16: a run's text is split by bytes, so the
    // cut may fall inside a character.
    std::string u = utf8_para_utf16le(utf8_substituindo(folha));
    if (s.chance(50)) {
      for (size_t i = 0; i + 1 < u.size(); i += 2) std::swap(u[i], u[i + 1]);
      // Without the mark, the byte order has to be told from the content or the sheet refused. The
      // test asks just that both readers do the same.
      folha = (s.chance(50) ? "\xFE\xFF" : "") + u;
    } else {
      folha = (s.chance(50) ? "\xFF\xFE" : "") + u;
    }
  }
  std::string sst = "<sst xmlns=\"urn:s\">";
  for (const std::string& t : compartilhadas)
    sst += s.chance(80) ? "<si><t>" + texto_xml(t) + "</t></si>" : "<si><r><t>" + texto_xml(t) + "</t></r><r><t></t></r></si>";
  sst += "</sst>";
  return zip_com({
      {"_rels/.rels",
       "<Relationships><Relationship Id=\"a\" Type=\"t/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets><sheet r:id=\"f\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"f\" Type=\"t/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
       "<Relationship Id=\"e\" Type=\"t/styles\" Target=\"styles.xml\"/></Relationships>"},
      {"xl/styles.xml", "<styleSheet><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>"},
      {"xl/sharedStrings.xml", sst},
      {"xl/worksheets/sheet1.xml", folha},
  });
}

}  // namespace

TEST(LeitoresComparados, XlsxIgualAoLeitorAnterior) {
  Sorteio s(4242);
  for (int i = 0; i < 250; ++i) {
    SCOPED_TRACE("planilha " + std::to_string(i));
    std::string bytes = livro_aleatorio(s);
    // The limits are passed in full here, while the call below leaves them to its defaults. Both
    // must be the same values for the comparison to hold.
    std::string esperado =
        resultado([&] { return antigo::ler_relatorio_xlsx_bytes(bytes, MAX_ENTRADA_XLSX, MAX_TOTAL_XLSX); });
    ASSERT_EQ(resultado([&] { return ler_relatorio_xlsx_bytes(bytes); }), esperado);
  }
  // Workbooks as a spreadsheet library writes them, in both of its modes.
  apoio::PastaTemporaria pasta;
  for (int i = 0; i < 20; ++i) {
    std::vector<std::vector<std::string>> linhas = exemplo_xlsx();
    // The extra rows go after the "Total:" row of the example, so they also check how the readers
    // go on once that row is passed.
    for (size_t k = s.ate(200); k > 0; --k) {
      std::vector<std::string> l = {s.hora()};
      for (int c = 1; c < 13; ++c) l.push_back(s.chance(50) ? "#n:" + std::to_string(s.ate(100000)) + "." + std::to_string(s.ate(100)) : s.palavra());
      linhas.push_back(l);
    }
    fs::path p = pasta / "r.xlsx";
    // Even rounds keep the strings in the cells and odd ones in the shared table.
    planilha(p, linhas, i % 2 == 0);
    std::string bytes = apoio::ler(p);
    ASSERT_EQ(resultado([&] { return ler_relatorio_xlsx_bytes(bytes); }),
              resultado([&] { return antigo::ler_relatorio_xlsx_bytes(bytes, MAX_ENTRADA_XLSX, MAX_TOTAL_XLSX); }));
  }
}
