#include "quorvex/servicos/acoes.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/captura_log.hpp"
#include "apoio/sistema_falso.hpp"
#include "quorvex/execucao/memoria.hpp"
#include "quorvex/nucleo/banco.hpp"
#include "quorvex/nucleo/config.hpp"
#include "quorvex/nucleo/datahora.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/sistema.hpp"
#include "quorvex/relatorios/otimizacao.hpp"
#include "quorvex/relatorios/relatorio.hpp"
#include "quorvex/resultados/biblioteca.hpp"
#include "quorvex/resultados/walkforward.hpp"
#include "quorvex/servicos/etapas.hpp"
#include "quorvex/testes/fila.hpp"

using namespace quorvex;
using namespace quorvex::acoes;
namespace fs = std::filesystem;

namespace {

const double INF = std::numeric_limits<double>::infinity();
// A NaN is unequal even to itself, so expectations on it go through std::isnan or the JSON text,
// not through ==. The trailing underscore keeps the name apart from the NAN macro of <cmath>.
const double NAN_ = std::numeric_limits<double>::quiet_NaN();

// JSON text of a value: shows its kind (7 and 7.0 differ).
std::string forma(const Json& v) { return escrever_json(v); }

// The sentence of the ErroDeAcao that `f` raises; "" when it raises none.
// Any other error fails the test.
std::string recusa(const std::function<void()>& f) {
  // ErroDeAcao is tried before the general handler, so a refusal gives back its sentence and only
  // the remaining errors count as failures of the test.
  try {
    f();
  } catch (const ErroDeAcao& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "erro de outro tipo: " << e.what();
    // Differs from the empty text that stands for acceptance, so a caller comparing with "" fails
    // as well and does not take the wrong kind of error for an accepted request.
    return "<outro erro>";
  }
  return "";
}

// A copy of `base` with the keys of `mudancas` set (null included).
Json com(Json base, const Json& mudancas) {
  // The merge is one level deep: a nested object such as `faixas` or `wf` replaces the old one
  // whole and is not combined with it. A null stays in the result as a null field, which the cases
  // use to tell a null apart from a missing key; a missing key needs erase() or a request written
  // out in full.
  for (auto it = mudancas.begin(); it != mudancas.end(); ++it) base[it.key()] = *it;
  return base;
}

// Writes the three doubles as a JSON array, so a range of whole numbers reads "[1.0, 1.0, 6.0]".
// "None" stands for no range, which lets one text column in the tables hold both outcomes.
std::string triplo(const std::optional<Triplo>& t) {
  if (!t) return "None";
  return forma(Json::array({(*t)[0], (*t)[1], (*t)[2]}));
}

}  // namespace

// ============================================================ vocabulary

TEST(AcoesVocabulario, Padroes) {
  struct Caso {
    // Points at the shared pattern object, so the table compiles no regular expression of its own.
    const Regex* padrao;
    std::string texto;
    bool casa;
  };
  // Battery names run from 1 to 40 characters and input names from 1 to 63 ("a" plus 62 more
  // passes, plus 63 fails) without a leading digit. TEXTO_OK takes the empty text and refuses 61
  // characters. Accented letters fail since the patterns know only ASCII letters, and "lote\n" is
  // there because a loose end anchor would let a final line break through.
  const std::vector<Caso> casos = {
      {&NOME_BATERIA, "a", true},
      {&NOME_BATERIA, std::string(40, 'x'), true},
      {&NOME_BATERIA, "lote-1_B", true},
      {&NOME_BATERIA, "", false},
      {&NOME_BATERIA, std::string(41, 'x'), false},
      {&NOME_BATERIA, "lote 1", false},
      {&NOME_BATERIA, "lote.1", false},
      {&NOME_BATERIA, "lot\xC3\xA9", false},
      {&NOME_BATERIA, "lote\n", false},
      {&NOME_PARAMETRO, "_x", true},
      {&NOME_PARAMETRO, "a" + std::string(62, 'b'), true},
      {&NOME_PARAMETRO, "2x", false},
      {&NOME_PARAMETRO, "a" + std::string(63, 'b'), false},
      {&NOME_PARAMETRO, "a-b", false},
      {&TEXTO_OK, "", true},
      {&TEXTO_OK, "22:30", true},
      {&TEXTO_OK, "Modo rapido.v2_x-1", true},
      {&TEXTO_OK, std::string(61, 'a'), false},
      {&TEXTO_OK, "a,b", false},
      {&TEXTO_OK, "n\xC3\xA3o", false},
  };
  // The match has to cover the whole text. A plain search would accept "lote 1" on the strength of
  // its first word.
  for (const Caso& c : casos) EXPECT_EQ(c.padrao->casa_inteiro(c.texto), c.casa) << "'" << c.texto << "'";
}

TEST(AcoesVocabulario, ModelosEPeriodosOferecidosDeNovo) {
  // Asserted and not merely expected: entry 4 is read next and would lie outside a shorter table.
  ASSERT_EQ(acoes::MODELOS.size(), 5u);
  EXPECT_EQ(acoes::MODELOS[4].first, 4);
  // The names are C strings, so they are compared by content; EXPECT_EQ would compare the
  // pointers.
  EXPECT_STREQ(acoes::MODELOS[4].second, "todos os ticks reais");
  EXPECT_STREQ(acoes::PERIODOS.front(), "M1");
  EXPECT_STREQ(acoes::PERIODOS.back(), "MN1");
  // A refusal is a value error, the kind every boundary answers as bad input.
  EXPECT_TRUE((std::is_base_of_v<ErroValor, ErroDeAcao>));
}

// Emptiness is judged from the value itself and not from what it holds: null, false, zero of
// either kind (-0.0 too) and empty texts or containers are empty. A list holding only a 0 and an
// object holding only a null are not. Neither are a single blank and the text "0", so a caller
// that wants blanks ignored must trim first.
TEST(AcoesVocabulario, Vazio) {
  for (const Json& v : {Json(), Json(false), Json(0), Json(0.0), Json(-0.0), Json(""), Json::array(), Json::object()})
    EXPECT_TRUE(vazio(v)) << forma(v);
  for (const Json& v : {Json(true), Json(1), Json(0.5), Json(NAN_), Json(" "), Json("0"), Json::array({0}),
                        Json{{"a", nullptr}}, Json(std::numeric_limits<std::uint64_t>::max())})
    EXPECT_FALSE(vazio(v)) << forma(v);
}

TEST(AcoesVocabulario, FormaDeTexto) {
  struct Caso {
    Json v;
    std::string texto;
  };
  // Texts pass unchanged, blanks included. A whole real keeps its ".0", so 2.0 can still be told
  // from 2 after the trip through text. Exponent form begins at 1e16 and below 0.0001, where the
  // ".0" is lost; the typing of new values depends on this. Containers come out as compact JSON
  // without the blanks that forma writes, with accents raw.
  const std::vector<Caso> casos = {
      {"abc", "abc"},
      {" a ", " a "},
      {-7, "-7"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {2.0, "2.0"},
      {-0.0, "-0.0"},
      {2.5, "2.5"},
      {1e16, "1e+16"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {123456789.125, "123456789.125"},
      {INF, "inf"},
      {-INF, "-inf"},
      {NAN_, "nan"},
      {true, "True"},
      {false, "False"},
      {nullptr, "None"},
      {Json::array({1, "a", 2.0}), "[1,\"a\",2.0]"},
      {Json{{"k", "n\xC3\xA3o"}}, "{\"k\":\"n\xC3\xA3o\"}"},
  };
  for (const Caso& c : casos) EXPECT_EQ(texto_de(c.v), c.texto) << forma(c.v);
}

// The three readings of a typed number (the trader's, with "_" and the
// words; the plain one of the .set typing, with neither; the decimal one of
// ranges and deposits, "," first made "."; the band percentage's, without the
// comma) and the integer conversion, side by side.
TEST(AcoesVocabulario, LeiturasDeNumeroEInteiro) {
  using O = std::optional<double>;
  const O nao = std::nullopt;
  // One row holds the same text under each reading, so a text that one accepts and another refuses
  // shows up side by side.
  struct Caso {
    Json v;
    O trader, simples, faixa, pct;
    std::optional<std::int64_t> inteiro;
  };
  const std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  const std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  // The comma counts only in the range reading, and a point is the decimal point in each of them:
  // "10.000" is ten, and "1.000,5" would have two points after the comma is changed, so no reading
  // takes it. Underscores count only between digits: "1_0.2_5e1_0" is 10.25e10, while "_1", "1_"
  // and "1__0" fail. An integer needs digits alone, so "4.0" is none. Integers beyond 64 bits stop
  // at the nearest end instead of wrapping, which leaves them for the callers' range checks to
  // refuse.
  const std::vector<Caso> casos = {
      {"4", 4.0, 4.0, 4.0, 4.0, 4},
      {" +4 ", 4.0, 4.0, 4.0, 4.0, 4},
      {"-12", -12.0, -12.0, -12.0, -12.0, -12},
      {"4.0", 4.0, 4.0, 4.0, 4.0, std::nullopt},
      {"4.", 4.0, 4.0, 4.0, 4.0, std::nullopt},
      {".5", 0.5, 0.5, 0.5, 0.5, std::nullopt},
      {"1e3", 1000.0, 1000.0, 1000.0, 1000.0, std::nullopt},
      {"2,5", nao, nao, 2.5, nao, std::nullopt},
      {"1.000,5", nao, nao, nao, nao, std::nullopt},
      {"10.000", 10.0, 10.0, 10.0, 10.0, std::nullopt},
      {"1_000", 1000.0, nao, nao, nao, std::nullopt},
      {"1_0.2_5e1_0", 10.25e10, nao, nao, nao, std::nullopt},
      {"1__0", nao, nao, nao, nao, std::nullopt},
      {"_1", nao, nao, nao, nao, std::nullopt},
      {"1_", nao, nao, nao, nao, std::nullopt},
      {"inf", INF, nao, INF, INF, std::nullopt},
      {"-Infinity", -INF, nao, -INF, -INF, std::nullopt},
      {"1e999", INF, INF, INF, INF, std::nullopt},
      {"", nao, nao, nao, nao, std::nullopt},
      {"abc", nao, nao, nao, nao, std::nullopt},
      {"0x10", nao, nao, nao, nao, std::nullopt},
      {"1 000", nao, nao, nao, nao, std::nullopt},
      {"\xC2\xA0" "7\xE2\x80\x83", 7.0, 7.0, 7.0, 7.0, 7},  // Unicode blanks around
      {"99999999999999999999", 1e20, 1e20, 1e20, 1e20, MAX},
      {"-99999999999999999999", -1e20, -1e20, -1e20, -1e20, MIN},
  };
  // Two empty results count as equal. Infinities compare equal under ==, but a NaN would not, so
  // the table holds none and NaN has its own check after the loop.
  auto mesmo = [](const O& a, const O& b) { return a.has_value() == b.has_value() && (!a || *a == *b); };
  // Each option set changes one switch only, so the columns also show the defaults: the words such
  // as "inf" are read, "_" is not, and a comma is not.
  OpcoesDecimal trader;
  trader.sublinhado = true;
  OpcoesDecimal simples;
  simples.palavras = false;
  OpcoesDecimal faixa;
  faixa.virgula = true;
  for (const Caso& c : casos) {
    const std::string t = c.v.get<std::string>();
    EXPECT_TRUE(mesmo(ler_decimal(t, trader), c.trader)) << "'" << t << "'";
    EXPECT_TRUE(mesmo(ler_decimal(t, simples), c.simples)) << "'" << t << "'";
    EXPECT_TRUE(mesmo(ler_decimal(t, faixa), c.faixa)) << "'" << t << "'";
    EXPECT_TRUE(mesmo(real_de(c.v, true), c.faixa)) << "'" << t << "'";
    EXPECT_TRUE(mesmo(real_de(c.v, false), c.pct)) << "'" << t << "'";
    EXPECT_EQ(inteiro_de(c.v), c.inteiro) << "'" << t << "'";
  }
  // Kept out of the table because the comparison there would call two NaNs different. Blanks
  // around the word and its capitals do not matter.
  EXPECT_TRUE(std::isnan(*ler_decimal(" NaN ")));
  OpcoesDecimal sem_palavras;
  // Without the words "nan" is no number at all. The overflowing "1e999" still reads as infinity
  // under the same option, as the table shows, so a caller that needs a finite value must check
  // for that itself.
  sem_palavras.palavras = false;
  EXPECT_FALSE(ler_decimal("nan", sem_palavras));

  // Values that are not texts.
  struct Valor {
    Json v;
    O real;
    std::optional<std::int64_t> inteiro;
  };
  // Reals lose their fraction toward zero (7.9 gives 7, -7.9 gives -7) and stop at the 64-bit
  // ends. 9223372036854775808.0 is 2^63, one past the largest integer, so it gives MAX. NaN and
  // infinity are real numbers here but have no integer, and a boolean is no number under either
  // function.
  const std::vector<Valor> valores = {
      {7, 7.0, 7},
      {7.9, 7.9, 7},
      {-7.9, -7.9, -7},
      {4.0, 4.0, 4},
      {1e300, 1e300, MAX},
      {-1e300, -1e300, MIN},
      {9223372036854775808.0, 9223372036854775808.0, MAX},
      {std::numeric_limits<std::uint64_t>::max(), 18446744073709551615.0, MAX},  // never wraps
      {NAN_, NAN_, std::nullopt},
      {INF, INF, std::nullopt},
      {true, nao, std::nullopt},
      {nullptr, nao, std::nullopt},
      {Json::array({1}), nao, std::nullopt},
  };
  for (const Valor& c : valores) {
    std::optional<double> r = real_de(c.v, true);
    EXPECT_EQ(r.has_value(), c.real.has_value()) << forma(c.v);
    if (r && c.real) {
      // The second half of the condition accepts the NaN row, where == alone would fail.
      EXPECT_TRUE(*r == *c.real || (std::isnan(*r) && std::isnan(*c.real))) << forma(c.v);
    }
    EXPECT_EQ(inteiro_de(c.v), c.inteiro) << forma(c.v);
  }
}

// ============================================================ value typing

TEST(AcoesTipos, Tipados) {
  const Json faixa = Json{{"faixa", {10, 5, 50}}};
  const Json params = Json{{"Periodo", "18"}, {"UseX", " true "}, {"Coef", "1.5"}, {"Virgula", "1,5"},
                           {"N", 7},          {"SL", faixa},      {"Neg", "-3"},   {"Meio", ".5"},
                           {"Mil", "1e3"},    {"Nome", "  abc "}, {"Lista", {1, 2}}};
  // Text values are trimmed and then typed; values already typed pass through, ranges and lists
  // included. "1,5" stays text because this typing knows no decimal comma, whereas a value typed
  // by the trader goes through _valor_novo, where "2,5" becomes 2.5.
  const Json r = _tipados(params);
  const Json esperado = Json{{"Periodo", 18}, {"UseX", true}, {"Coef", 1.5}, {"Virgula", "1,5"},
                             {"N", 7},        {"SL", faixa},  {"Neg", -3},   {"Meio", 0.5},
                             {"Mil", 1000.0}, {"Nome", "abc"}, {"Lista", {1, 2}}};
  EXPECT_EQ(forma(r), forma(esperado));
  EXPECT_EQ(params["Periodo"], "18");  // the argument is not changed
  // A list has no input names to type, and it raises the error of a wrong kind, not a refusal
  // sentence.
  EXPECT_THROW(_tipados(Json::array()), ErroTipo);
}

TEST(AcoesTipos, ValorNovo) {
  // The long sentence answers a value that is neither a number nor simple text. The short one
  // answers a value that does read as a number but is not finite, such as "inf", "1e999" or the
  // infinity itself.
  const std::string LONGA = "valor invalido para X: use numero, true, false ou texto simples";
  const std::string CURTA = "valor invalido para X";
  struct Caso {
    Json v;
    Json esperado;  // null: refused with `frase`
    std::string frase;
  };
  // Whether a number stays real depends on a point or comma in its text: "3.0" and "2,0" are
  // reals, while "1e3" and "1_000" become the integer 1000. "1,000" is 1.0, since the comma is
  // always decimal. What reads as no number may still pass as simple text, as "1.2.3" does;
  // "1,2,3" fails there because a comma is not allowed in simple text.
  const std::vector<Caso> casos = {
      {true, true, ""},
      {" TRUE ", true, ""},
      {"False", false, ""},
      {"3", 3, ""},
      {"-0", 0, ""},
      {"+5", 5, ""},
      {"3.0", 3.0, ""},
      {"5.", 5.0, ""},
      {"2,5", 2.5, ""},
      {"2,0", 2.0, ""},
      {"1,000", 1.0, ""},
      {"1e3", 1000, ""},
      {"1_000", 1000, ""},
      {7, 7, ""},
      {2.5, 2.5, ""},
      {2.0, 2.0, ""},           // a JSON real keeps its kind through its text form "2.0"
      {1e16, 10000000000000000, ""},  // ... but "1e+16" has no point
      {"1e30", "1000000000000000019884624838656", ""},  // beyond 64 bits: its digit text
      {"sim", "sim", ""},
      {"  22:30 ", "22:30", ""},
      {"Modo Rapido", "Modo Rapido", ""},
      {"1.2.3", "1.2.3", ""},
      {"", "", ""},
      {"inf", nullptr, CURTA},
      {"NaN", nullptr, CURTA},
      {"1e999", nullptr, CURTA},
      {INF, nullptr, CURTA},
      {"1,2,3", nullptr, LONGA},
      {"a\xC3\xA7\xC3\xA3o", nullptr, LONGA},
      {nullptr, nullptr, LONGA},
      {Json::array({1}), nullptr, LONGA},
      {std::string(61, 'a'), nullptr, LONGA},
  };
  for (const Caso& c : casos) {
    // The sentence column picks the branch. The expected value cannot, because a refused row holds
    // null there.
    if (c.frase.empty()) {
      EXPECT_EQ(forma(_valor_novo("X", c.v)), forma(c.esperado)) << forma(c.v);
    } else {
      EXPECT_EQ(recusa([&] { _valor_novo("X", c.v); }), c.frase) << forma(c.v);
    }
  }
}

TEST(AcoesTipos, MesmoTipo) {
  struct Caso {
    Json original, novo;
    Json esperado;  // null: refused
  };
  // The stored value's kind decides how the new one is read. A boolean takes the words sim/nao,
  // true, and 1 or 0, accents and capitals ignored, but neither surrounding blanks nor the real
  // 1.0. An integer takes any number without a fraction, so "7,0" and "7e0" give 7 and "7.5" is
  // refused. A real turns 3 into 3.0. For a text or a null the new value becomes text, keeps its
  // blanks and must still be simple text.
  const std::vector<Caso> casos = {
      // boolean
      {true, "SIM", true},
      {false, "1", true},
      {false, "true", true},
      {true, "N\xC3\x83O", false},
      {true, "nao", false},
      {true, "0", false},
      {true, false, false},
      {false, 1, true},
      {true, 1.0, nullptr},
      {true, " true", nullptr},
      {true, "yes", nullptr},
      // integer
      {3, "7", 7},
      {3, "7.0", 7},
      {3, "7,0", 7},
      {3, "7e0", 7},
      {3, " 7 ", 7},
      {3, 7.0, 7},
      {3, "7.5", nullptr},
      {3, "inf", nullptr},
      {3, true, nullptr},
      {3, "1e30", "1000000000000000019884624838656"},
      // real
      {1.5, "7", 7.0},
      {1.5, "2,5", 2.5},
      {1.5, 3, 3.0},
      {1.5, "nan", nullptr},
      {1.5, "1e999", nullptr},
      // text (and anything else)
      {"x", "abc", "abc"},
      {"x", "  abc", "  abc"},
      {"x", 5, "5"},
      {"x", true, "True"},
      {"x", "a,b", nullptr},
      {nullptr, "abc", "abc"},
  };
  for (const Caso& c : casos) {
    if (!c.esperado.is_null()) {
      EXPECT_EQ(forma(_mesmo_tipo("X", c.original, c.novo)), forma(c.esperado))
          << forma(c.original) << " <- " << forma(c.novo);
    } else {
      // The sentence quotes the refused value as texto_de writes it, so a boolean shows as True
      // and a whole real as 1.0.
      EXPECT_EQ(recusa([&] { _mesmo_tipo("X", c.original, c.novo); }), "valor invalido para X: " + texto_de(c.novo))
          << forma(c.original) << " <- " << forma(c.novo);
    }
  }
  // These two sentences are spelled out because the loop builds its expectation with texto_de; a
  // change in that function would alter both sides there and go unnoticed.
  EXPECT_EQ(recusa([&] { _mesmo_tipo("X", true, 1.0); }), "valor invalido para X: 1.0");
  EXPECT_EQ(recusa([&] { _mesmo_tipo("X", 3, true); }), "valor invalido para X: True");
}

TEST(AcoesTipos, Data) {
  struct Caso {
    Json s;
    std::string esperado;  // "" refused with `frase`
    std::string frase;
  };
  // The sentence quotes the text after trimming and after "-" became ".", not as it was typed:
  // "2019-02-29" is reported as 2019.02.29. A slash is not converted and is quoted as given.
  auto ruim = [](const std::string& t) { return "data invalida: " + t + " (use dia/mes/ano completo)"; };
  // The day must exist in the calendar: 29 February passes in 2020 and 2000 but not in 2019 or
  // 1900. The year needs four digits, while month and day may have one and are not padded, so
  // "2019-7-1" comes out as 2019.7.1 and is refused only later, when the test record is built.
  // Null, false, the empty text and blanks are all reported as "(vazia)".
  const std::vector<Caso> casos = {
      {"2019-07-01", "2019.07.01", ""},
      {"2019.07.01", "2019.07.01", ""},
      {"  2019-07-01 ", "2019.07.01", ""},
      {"2020-02-29", "2020.02.29", ""},
      {"2000.2.29", "2000.2.29", ""},
      {"2019-7-1", "2019.7.1", ""},
      {"0001.01.01", "0001.01.01", ""},
      {"9999.12.31", "9999.12.31", ""},
      {"2019-02-29", "", ruim("2019.02.29")},
      {"1900.02.29", "", ruim("1900.02.29")},
      {"19-07-01", "", ruim("19.07.01")},
      {"2019/07/01", "", ruim("2019/07/01")},
      {"2019.13.01", "", ruim("2019.13.01")},
      {"2019.04.31", "", ruim("2019.04.31")},
      {"2019.00.10", "", ruim("2019.00.10")},
      {"0000.01.01", "", ruim("0000.01.01")},
      {"2019.07.01x", "", ruim("2019.07.01x")},
      {"2019.07.001", "", ruim("2019.07.001")},
      {"2019.07.01 10:00", "", ruim("2019.07.01 10:00")},
      {20190701, "", ruim("20190701")},
      {nullptr, "", ruim("(vazia)")},
      {"", "", ruim("(vazia)")},
      {"   ", "", ruim("(vazia)")},
      {false, "", ruim("(vazia)")},
  };
  for (const Caso& c : casos) {
    if (c.frase.empty())
      EXPECT_EQ(_data(c.s), c.esperado) << forma(c.s);
    else
      EXPECT_EQ(recusa([&] { _data(c.s); }), c.frase) << forma(c.s);
  }
}

// ============================================================ ranges and counts

TEST(AcoesFaixas, FaixasNumericas) {
  // Mixes the forms a request may hold: texts with a decimal comma, plain integers and a text with
  // blanks. All end as doubles in the same three places: start, step, end.
  const Json faixas = Json{{"x", {"1,5", "0,5", "3"}}, {"y", {1, 2, 10}}, {"z", {" 10.000 ", 1, 20}}};
  MapaFaixas m = _faixas_numericas(faixas);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.begin()->first, "x");
  EXPECT_EQ(m["x"], (Triplo{1.5, 0.5, 3.0}));
  EXPECT_EQ(m["y"], (Triplo{1.0, 2.0, 10.0}));
  EXPECT_EQ(m["z"], (Triplo{10.0, 1.0, 20.0}));  // a point is always the decimal point
  // No ranges is a valid answer here. Whether at least one is needed is for the builder to say,
  // which it does for optimizations and walk-forwards and not for backtests.
  EXPECT_TRUE(_faixas_numericas(Json()).empty());
  EXPECT_TRUE(_faixas_numericas(Json::object()).empty());

  // The first sentence is for a range that is not three readable numbers; the second is for three
  // numbers that cannot form a range.
  const std::string PREENCHA = "faixa invalida em x: preencha de, passo e ate";
  const std::string PASSO = "faixa invalida em x: o passo tem que ser maior que zero e 'ate' >= 'de'";
  struct Caso {
    Json faixa;
    std::string frase;
  };
  // "nan" and "inf" are words the range reading accepts, so they get past the first check and fall
  // at the second, together with a step of zero or less and an end below the start. An object with
  // named parts is refused too: the three values are taken by position. A boolean is not read as 0
  // or 1.
  const std::vector<Caso> casos = {
      {{1, 2}, PREENCHA},
      {{1, 2, 3, 4}, PREENCHA},
      {{"", 1, 5}, PREENCHA},
      {{true, 1, 5}, PREENCHA},
      {{1, nullptr, 5}, PREENCHA},
      {{"um", 1, 5}, PREENCHA},
      {{"1.000,5", 1, 5}, PREENCHA},
      {{{1}, 1, 5}, PREENCHA},
      {nullptr, PREENCHA},
      {"159", PREENCHA},  // a text is no list of three values
      {Json{{"de", 1}, {"passo", 1}, {"ate", 2}}, PREENCHA},
      {{1, 0, 5}, PASSO},
      {{1, -1, 5}, PASSO},
      {{5, 1, 1}, PASSO},
      {{"nan", 1, 5}, PASSO},
      {{0, 1, "inf"}, PASSO},
      {{0, NAN_, 5}, PASSO},
  };
  for (const Caso& c : casos)
    EXPECT_EQ(recusa([&] { _faixas_numericas(Json{{"x", c.faixa}}); }), c.frase) << forma(c.faixa);
  // The first failing name in the map's order.
  EXPECT_EQ(recusa([] { _faixas_numericas(Json{{"a", {1, 1, 5}}, {"b", {9, 1, 1}}, {"c", {1, 0, 1}}}); }),
            "faixa invalida em b: o passo tem que ser maior que zero e 'ate' >= 'de'");
  // A list in place of the mapping is an argument error of the caller and not a sentence for the
  // trader.
  EXPECT_THROW(_faixas_numericas(Json::array({1})), ErroArgumento);
}

TEST(AcoesFaixas, Combinacoes) {
  struct Caso {
    MapaFaixas faixas;
    std::string n;
  };
  // A range gives the whole steps that fit plus one, and ranges multiply; with none the product is
  // 1. {1, 2, 10} has 4.5 steps, so 4 fit and 5 values result. {0, 3, 10} gives 4. The count must
  // forgive rounding: 0.3 / 0.1 comes out a hair under 3 and still counts the last point. Two
  // ranges of 2^32 values give 2^64, one past the largest 64-bit integer.
  const std::vector<Caso> casos = {
      {{}, "1"},
      {{{"x", {1.5, 0.5, 3}}}, "4"},
      {{{"x", {1, 2, 10}}}, "5"},
      {{{"x", {0, 3, 10}}}, "4"},
      {{{"x", {1.2, 0.1, 3}}}, "19"},
      {{{"x", {5, 5, 5}}}, "1"},
      {{{"x", {0, 0.1, 0.3}}}, "4"},  // 2.9999999999999996 steps count the last point
      {{{"a", {0, 1, 10}}, {"b", {1, 2, 10}}}, "55"},
      {{{"a", {1, 1, 200000}}}, "200000"},
      {{{"a", {0, 1, 4294967295.0}}, {"b", {0, 1, 4294967295.0}}}, "18446744073709551616"},
      // 1 / 1e-300 is 9.999999999999999e299 in double precision; the count
      // is that exact integer plus one.
      {{{"a", {0, 1e-300, 1}}},
       "9999999999999999038030694074261139688982187661181031417898339495723565524117222641923056590400105095268729942"
       "1724881919707014421606312553018626763029613620376532909068711322544074618904880069579072796980519711292116154"
       "0803823920273299782054992133678869364753954248541633605124057805104488924519071745"},
  };
  for (const Caso& c : casos) EXPECT_EQ(combinacoes(c.faixas).texto(), c.n) << c.n;

  // Products far beyond 64 bits stay exact and compare exactly.
  Contagem dois = combinacoes({{"a", {0, 1e-300, 1}}, {"b", {0, 1e-300, 1}}});
  // The same single range is counted again so that the product can be checked against um * um
  // without writing out its digits.
  Contagem um = combinacoes({{"a", {0, 1e-300, 1}}});
  EXPECT_EQ(dois, um * um);
  EXPECT_GT(dois, um);
  EXPECT_GT(um, Contagem(MAX_COMBINACOES));
  // int64() gives nothing when the count does not fit, so a caller cannot use a shortened number
  // by mistake.
  EXPECT_FALSE(um.int64());
  // The single count has 300 digits and begins with 9.99, so its square has exactly twice as many.
  EXPECT_EQ(dois.texto().size(), 600u);

  // A span near the largest double gives no count at all: not a refusal.
  try {
    // The span is 2e308, beyond the largest double of about 1.8e308, so it becomes infinite before
    // the division by the step.
    combinacoes({{"a", {-1e308, 1, 1e308}}});
    ADD_FAILURE() << "sem erro";
  } catch (const ErroValor&) {
    // Caught apart from the overflow error: a refusal here would tell the trader that the range is
    // wrong, when it only could not be counted.
    ADD_FAILURE() << "virou recusa";
  } catch (const std::overflow_error&) {
  }
  // Here the span is an ordinary 1 and the division overflows: 1 / 1e-309 is about 1e309. The step
  // is above zero, so the range checks alone would not stop it.
  EXPECT_THROW(combinacoes({{"a", {0, 1e-309, 1}}}), std::overflow_error);
}

TEST(AcoesFaixas, ContagemExata) {
  // A default count is 0, unlike the count over no ranges, which is 1.
  EXPECT_EQ(Contagem().texto(), "0");
  // The separator is chosen by the caller and goes between groups of three counted from the right,
  // never in front: 999 stays as it is.
  EXPECT_EQ(Contagem(200001).agrupado('.'), "200.001");
  EXPECT_EQ(Contagem(250000).agrupado('.'), "250.000");
  EXPECT_EQ(Contagem(1000).agrupado(','), "1,000");
  EXPECT_EQ(Contagem(999).agrupado('.'), "999");
  EXPECT_EQ(Contagem(1234567).agrupado('.'), "1.234.567");
  EXPECT_EQ(Contagem(std::numeric_limits<std::uint64_t>::max()).texto(), "18446744073709551615");
  // Starts at the largest 64-bit value, so adding 1 has to carry beyond it instead of returning to
  // 0.
  Contagem c(std::numeric_limits<std::uint64_t>::max());
  c += 1;
  EXPECT_EQ(c.texto(), "18446744073709551616");
  // The literal is 2^53 + 1, which a double cannot hold; it is already 9007199254740992 when the
  // function receives it. From there on the digits are exact, as the 1e22 row shows.
  EXPECT_EQ(Contagem::de_double(9007199254740993.0).texto(), "9007199254740992");
  EXPECT_EQ(Contagem::de_double(1e22).texto(), "10000000000000000000000");
  EXPECT_EQ(Contagem::de_double(0.0).texto(), "0");
  // Only finite whole numbers from zero up can be counts; anything else is an argument error and
  // is not rounded.
  EXPECT_THROW(Contagem::de_double(1.5), ErroArgumento);
  EXPECT_THROW(Contagem::de_double(-1.0), ErroArgumento);
  EXPECT_THROW(Contagem::de_double(INF), ErroArgumento);
  EXPECT_EQ(Contagem(200000) <=> Contagem(200001), std::strong_ordering::less);
  // The two numbers lie on either side of the 32-bit limit, where a comparison that looked at the
  // low part alone would give the opposite answer.
  EXPECT_EQ(Contagem(std::uint64_t{1} << 32) <=> Contagem(0xFFFFFFFFu), std::strong_ordering::greater);
  EXPECT_EQ(Contagem(20001).json(), Json(20001));
  EXPECT_EQ(Contagem(9223372036854775807ull).int64(), 9223372036854775807ll);
  // 2^63 is the first value without a 64-bit integer form. From there json() falls back to a real,
  // so the number stays usable in a page but is only approximate.
  EXPECT_FALSE(Contagem(9223372036854775808ull).int64());
  EXPECT_TRUE(Contagem(9223372036854775808ull).json().is_number_float());
  EXPECT_EQ(Contagem::de_double(1e300).aproximado(), 1e300);
  // The approximation of a count too large for a double is infinity, not an error.
  EXPECT_EQ((Contagem::de_double(1e300) * Contagem::de_double(1e300)).aproximado(), INF);
}

// ============================================================ suggested ranges

TEST(AcoesSugeridas, FaixaPadrao) {
  struct Caso {
    std::string nome;
    Json v, vmax;
    std::string esperado;
  };
  // A null maximum means that none was given, and the rows with it show ranges built from the
  // value alone.
  const Json sem;  // vmax not given
  // The rows without a maximum fit one rule: the step is a tenth of the value, made round, and the
  // ends lie whole steps away, as many as fit in half the value but at least three. 35 gives a
  // step of 5, three steps fit in 17.5, hence 20 to 50. A start that would not be positive is
  // raised above zero for a positive value: 1 would start at -2 and starts at 1. With a maximum
  // the upper end goes to about one and a half times that: 20 with 50 ends at 75.
  const std::vector<Caso> casos = {
      {"StopLoss", 3, sem, "[1.0, 1.0, 6.0]"},
      {"StopLoss", 1, sem, "[1.0, 1.0, 4.0]"},
      {"StopLoss", 5, sem, "[2.0, 1.0, 8.0]"},
      {"StopLoss", 6, sem, "[3.0, 1.0, 9.0]"},
      {"StopLoss", 14, sem, "[7.0, 1.0, 21.0]"},
      {"StopLoss", 35, sem, "[20.0, 5.0, 50.0]"},
      {"StopLoss", 100, sem, "[50.0, 10.0, 150.0]"},
      {"StopLoss", 150, sem, "[90.0, 20.0, 210.0]"},
      {"StopLoss", -2, sem, "[-5.0, 1.0, 1.0]"},
      {"StopLoss", -40, sem, "[-60.0, 5.0, -20.0]"},
      {"StopLoss", 0.7, sem, "[0.35, 0.05, 1.05]"},
      {"StopLoss", 2.5, sem, "[1.3, 0.2, 3.7]"},
      {"StopLoss", 0.35, sem, "[0.19, 0.02, 0.51]"},
      {"ProfitTarget", 1.75, sem, "[0.95, 0.2, 2.55]"},
      {"StopLoss", 0, sem, "[0.0, 1.0, 5.0]"},
      {"ATRMult", 0, sem, "[0.0, 0.1, 1.0]"},
      {"ATRMult", 2, 4, "[1.0, 0.5, 6.0]"},
      {"MAPeriod", 2, sem, "[2.0, 1.0, 5.0]"},
      {"MAPeriod", 3, sem, "[2.0, 1.0, 6.0]"},
      {"MAPeriod", 1, sem, "[1.0, 1.0, 4.0]"},
      {"MAPeriod", 2.5, sem, "[1.3, 0.2, 3.7]"},
      {"RSIPeriod", 14, 30, "[8.0, 2.0, 44.0]"},
      {"StopLoss", 3, 8, "[2.0, 1.0, 12.0]"},
      {"StopLoss", 0, 4, "[-3.0, 1.0, 7.0]"},
      {"StopLoss", 20, 50, "[10.0, 5.0, 75.0]"},
      {"ExitAfterBars", 20, sem, "[10.0, 1.0, 40.0]"},
      {"ExitAfterBars2", 55, sem, "[10.0, 1.0, 55.0]"},
      {"exitafterbars", 5, sem, "[5.0, 1.0, 40.0]"},
      {"TrailingStopCoef", 2.0, sem, "[1.2, 0.1, 3.0]"},
      {"TrailingStopCoef1", 3.5, sem, "[1.2, 0.1, 3.5]"},
      {"TrailingStopCoef", 0.5, sem, "[0.5, 0.1, 3.0]"},
      {"Lots", "12", sem, "[6.0, 1.0, 18.0]"},
      {"StopLoss", true, sem, "None"},
      {"StopLoss", "abc", sem, "None"},
      {"StopLoss", INF, sem, "None"},
  };
  // Ties the table to its number of rows: adding or losing one without changing this figure fails
  // the test.
  ASSERT_EQ(casos.size(), 35u);
  // The name matters as much as the value. Whole periods start no lower than 2, or the value
  // itself if that is smaller. ExitAfterBars and TrailingStopCoef, in any letter case and with a
  // digit after them, start from the fixed ranges 10 to 40 and 1.2 to 3.0, which are widened only
  // as far as needed to hold the value: 55 moves the end, 5 moves the start.
  for (const Caso& c : casos)
    EXPECT_EQ(triplo(faixa_padrao(c.nome, c.v, c.vmax)), c.esperado) << c.nome << " " << forma(c.v);

  // Further inputs that must end without a range or with a sane one.
  EXPECT_EQ(triplo(faixa_padrao("StopLoss", 3, true)), "None");
  // A null, a list or an unusable maximum leads to no range, never to an error, so a screen can
  // ask for a suggestion on any input.
  EXPECT_EQ(triplo(faixa_padrao("StopLoss", nullptr)), "None");
  EXPECT_EQ(triplo(faixa_padrao("StopLoss", Json::array({1}))), "None");
  EXPECT_EQ(triplo(faixa_padrao("StopLoss", 3, NAN_)), "None");
  // The value is read as the trader types it, underscore included: 1000 gives a step of 100 and
  // five steps each way.
  EXPECT_EQ(triplo(faixa_padrao("StopLoss", "1_000")), "[500.0, 100.0, 1500.0]");
  // A positive value so small that rounding to ten decimals makes the start's
  // raising stand still: no range, and the call ends.
  for (double minimo : {1e-11, 5e-12, 1e-300})
    EXPECT_EQ(triplo(faixa_padrao("StopLoss", minimo)), "None") << minimo;
  // The small value next to the limit still gets a range: 1e-9 survives rounding to ten decimals,
  // while the 1e-11 above becomes zero.
  EXPECT_TRUE(faixa_padrao("StopLoss", 1e-9));
  EXPECT_TRUE(faixa_padrao("StopLoss", -1e-11));  // no raising below zero
  // A period of -1000 would start at -1500; its floor is the smaller of 2 and the value, so it
  // starts at -1000 and the end stays at -500.
  EXPECT_EQ(triplo(faixa_padrao("MAPeriod", -1000)), "[-1000.0, 100.0, -500.0]");
  // Large values must still end with a range. Half as much again as 1.7e308 lies beyond the
  // largest double, so the ends here are computed at the edge of what it can hold.
  EXPECT_TRUE(faixa_padrao("MAPeriod", 1e18));
  EXPECT_TRUE(faixa_padrao("StopLoss", 1.7e308));
}

TEST(AcoesSugeridas, FaixaEmVolta) {
  struct Caso {
    Json v;
    double pct;
    std::int64_t valores;
    std::string esperado;
  };
  // The percentage is the reach to each side and the number of values fixes the step. 20 with 30
  // percent reaches 6; five values mean two steps each way, so the step is 3 and the range 14 to
  // 26. An even number such as 4 also gives two steps each way and so five values. Halves round to
  // the even number: 14 with 50 percent needs 3.5 and takes 4, 10 needs 2.5 and takes 2. An
  // integer never steps by less than 1, which is why 2 and 2.0 differ.
  const std::vector<Caso> casos = {
      {20, 30, 5, "[14.0, 3.0, 26.0]"},
      {10, 50, 5, "[6.0, 2.0, 14.0]"},
      {14, 50, 5, "[6.0, 4.0, 22.0]"},
      {2, 30, 5, "[1.0, 1.0, 4.0]"},
      {-10, 30, 5, "[-14.0, 2.0, -6.0]"},
      {7, 10, 4, "[5.0, 1.0, 9.0]"},
      {3, 50, 3, "[1.0, 2.0, 5.0]"},
      {100, 1, 15, "[93.0, 1.0, 107.0]"},
      {1.5, 30, 5, "[1.04, 0.23, 1.96]"},
      {2.0, 30, 5, "[1.4, 0.3, 2.6]"},
      {0.5, 30, 5, "[0.35, 0.075, 0.65]"},
      {0.05, 30, 5, "[0.036, 0.007, 0.064]"},
      {12.5, 20, 7, "[10.01, 0.83, 14.99]"},
      {0.001, 90, 3, "[0.0, 0.001, 0.002]"},
      {0.001, 30, 5, "[-0.001, 0.001, 0.003]"},
      {0.5, 1, 15, "[0.493, 0.001, 0.507]"},
      {0, 30, 5, "None"},
      {5, 30, 2, "None"},
      {5, 0, 5, "None"},
  };
  // As in the table above, the number of rows is fixed on purpose and has to change together with
  // them.
  ASSERT_EQ(casos.size(), 19u);
  for (const Caso& c : casos)
    EXPECT_EQ(triplo(faixa_em_volta(c.v, c.pct, c.valores)), c.esperado)
        << forma(c.v) << " " << c.pct << " " << c.valores;

  // Values that have no band, and the integer edges.
  EXPECT_EQ(triplo(faixa_em_volta(0.0, 30, 5)), "None");
  EXPECT_EQ(triplo(faixa_em_volta(5, NAN_, 5)), "None");
  EXPECT_EQ(triplo(faixa_em_volta(5, INF, 5)), "None");
  EXPECT_EQ(triplo(faixa_em_volta(NAN_, 30, 5)), "None");
  EXPECT_EQ(triplo(faixa_em_volta("5", 30, 5)), "None");
  EXPECT_EQ(triplo(faixa_em_volta(true, 30, 5)), "None");
  EXPECT_EQ(triplo(faixa_em_volta(1, 90, 15)), "[1.0, 1.0, 8.0]");  // start raised from -6 to 1
  const std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  // 90 percent of the largest 64-bit integer is about 8.3e18, so the end lies near 1.75e19 and
  // would overflow integer arithmetic.
  std::optional<Triplo> enorme = faixa_em_volta(MAX, 90, 3);  // a step past 2^62: plain reals
  // Asserted because the next lines dereference the result.
  ASSERT_TRUE(enorme);
  EXPECT_LT((*enorme)[0], 9.3e18);
  EXPECT_GT((*enorme)[2], 9.3e18);
  // The percentage alone can push the step out of range, so the limit has to be checked on the
  // step and not only on the value.
  EXPECT_TRUE(faixa_em_volta(MAX, 1e30, 3));  // a step beyond 64 bits: plain reals
  EXPECT_TRUE(faixa_em_volta(std::numeric_limits<std::uint64_t>::max(), 10, 5));
}

TEST(AcoesSugeridas, PassoRedondoECasas) {
  struct Passo {
    double alvo;
    bool inteiro;
    double esperado;
  };
  // Targets go to 1, 2, 5 or 10 times a power of ten, with the changes at 1.5, 3.5 and 7.5: 3.4999
  // gives 2 and 3.5 gives 5. The double nearest to 0.35 lies just below it, so it falls on the
  // lower side and gives 0.2. A whole step is never under 1, and a target of zero, below zero or
  // NaN gives the smallest default, 1 or 0.1.
  const std::vector<Passo> passos = {
      {1.4, true, 1},    {1.4, false, 1.0},  {1.5, false, 2.0},  {0.07, false, 0.05}, {0.36, false, 0.5},
      {7.5, false, 10.0}, {75, false, 100.0}, {150, true, 200},  {0.06, true, 1},     {0.35, false, 0.2},
      {0.5, true, 1},    {0, false, 0.1},    {0, true, 1},       {-3, false, 0.1},    {NAN_, true, 1},
      {3.4999, false, 2.0}, {3.5, false, 5.0}, {1e-300, false, 1e-300}, {1e300, false, 1e300},
  };
  for (const Passo& p : passos) EXPECT_EQ(_passo_redondo(p.alvo, p.inteiro), p.esperado) << p.alvo << " " << p.inteiro;
  // Infinity comes back unchanged. The search for its power of ten has no end result, so it needs
  // an answer of its own.
  EXPECT_EQ(_passo_redondo(INF, false), INF);

  struct Casas {
    double x;
    int n;
  };
  // Decimals are counted in the number's text form. When that form has an exponent, as for 0.00009
  // and 1e16, there are no decimals to count and the answer is 10. Infinity and NaN give 0.
  const std::vector<Casas> casas = {{0.25, 2},     {2.0, 0},    {123.456, 3},          {0.0001, 4}, {0.00009, 10},
                                    {1e16, 10},    {0.0, 0},    {0.1234567890123, 13}, {-1.5, 1},  {1e15, 0},
                                    {INF, 0},      {NAN_, 0}};
  for (const Casas& c : casas) EXPECT_EQ(_casas(c.x), c.n) << c.x;
}

// ============================================================ the new-test builder

namespace {

// A start test as the queue stores it; old .set texts among its inputs.
Json spec_base() {
  // "18" and "true" are stored as texts on purpose: a changed value takes the kind of the stored
  // one and only numbers may be ranged, so the builder has to type these before it checks anything
  // against them.
  return Json{{"robo", "Experts\\Pack\\Robo.ex5"},
              {"simbolo", "EURUSD"},
              {"periodo", "H1"},
              {"inicio", "2020.01.01"},
              {"fim", "2024.12.31"},
              {"modelo", 1},
              {"deposito", 10000.0},
              {"moeda", "USD"},
              {"alavancagem", 100},
              {"parametros", {{"Periodo", "18"}, {"SL", 50}, {"Coef", 1.5}, {"UseX", "true"}, {"Modo", "rapido"}}},
              {"otimizacao", 0},
              {"criterio", 3},
              {"atraso_ms", 25},
              {"rotulo", "base"}};
}

// Smallest backtest request that is accepted. The cases change one field of these constants at a
// time.
const Json BT = Json{{"tipo", "backtest"}, {"bateria", "lote"}};
// SL runs from 10 to 50 by 5, which is 9 combinations; several expectations below count on that
// number.
const Json OTIM = Json{{"tipo", "otimizacao"}, {"bateria", "lote"}, {"faixas", {{"SL", {10, 5, 50}}}}};
// Only SL is given a stage. Periodo takes its suggested one, the first, so the request has two
// stages; setting SL to 1 as well is what makes it a refused case.
const Json ETAPAS = Json{{"tipo", "otimizacao"},
                         {"bateria", "lote"},
                         {"faixas", {{"SL", {10, 5, 50}}, {"Periodo", {10, 2, 30}}}},
                         {"em_etapas", true},
                         {"etapas", {{"SL", 2}}}};
const Json WF = Json{{"tipo", "walkforward"}, {"bateria", "lote"}, {"faixas", {{"SL", {10, 5, 50}}}}};

// The fake clock at local noon of a day, whatever the machine's time zone.
double meio_dia_local(int ano, int mes, int dia) {
  // Noon of the day in UTC, in seconds since 1970, serves as a first guess. The local clock is
  // read at that instant, and the difference between the two is the zone's offset.
  const double t0 = static_cast<double>(dias_de_data(ano, mes, dia)) * 86400 + 43200;
  plataforma::DataHora h = plataforma::hora_local(t0);
  // Date and hour are both converted back: at thirteen hours ahead of UTC the local reading is
  // already the next day, and comparing hours alone would be wrong by a day.
  const double local = static_cast<double>(dias_de_data(h.ano, h.mes, h.dia)) * 86400 + h.hora * 3600 +
                       h.minuto * 60 + h.segundo;
  // Takes the offset off the first guess. Three hours behind UTC the clock reads 09:00 at t0, the
  // difference is -10800, and the result is 15:00 UTC, which is noon there.
  return t0 - (local - t0);
}

// Holds the calendar still at 19 December 2026, so the limit on the end date does not move: the
// 20th is still accepted and the 21st is refused.
class AcoesNovo : public ::testing::Test {
 protected:
  void SetUp() override { sistema_.definir_agora(meio_dia_local(2026, 12, 19)); }
  apoio::SistemaFalso sistema_;
  // Declared after the fake system because it keeps that object's address; members are destroyed
  // in reverse order, so it is gone before the fake it points to.
  apoio::Instalado instalado_{&sistema_};
};

// Fails loudly on either mistake: at() throws for an input that is missing, and std::get throws
// for one that holds a range instead of a fixed value.
const Json& valor(const TesteMT5& t, const std::string& nome) { return std::get<Json>(t.parametros.at(nome)); }

}  // namespace

// Every refusal in the order of the checks, each request holding exactly one
// fault and failing at that check only: the same request without the fault
// is accepted.
TEST_F(AcoesNovo, RecusasNaOrdemDasVerificacoes) {
  for (const Json& bom : {BT, OTIM, ETAPAS, WF}) EXPECT_EQ(recusa([&] { montar_novo(spec_base(), bom); }), "") << forma(bom);

  const std::string BATERIA = "nome da bateria: use so letras, numeros, _ ou - (ate 40)";
  const std::string MODELO = "modelo ou deposito invalido";
  const std::string MESES = "walk-forward: meses de teste entre 1 e os meses de otimizacao (maximo 120)";
  auto data_ruim = [](const std::string& t) { return "data invalida: " + t + " (use dia/mes/ano completo)"; };
  const Json gen = Json{{"modo", "genetica"}};
  // The number at the head of `caso` is the position of the check in the builder, so a failing row
  // tells which check moved.
  struct Caso {
    const char* caso;
    Json pedido;
    std::string frase;
  };
  // Some rows guard conversions. "18446744073709551620" is 2^64 + 4 and would wrap to the valid
  // model 4. Months of 1e300 must become a value out of range and not a random integer. The start
  // "2019-7-1" passes the date check, which does not pad, and is refused by the test record with
  // another sentence. The stage of 250,000 shows that the grid limit holds for the later stages
  // too.
  const std::vector<Caso> casos = {
      {"1 tipo desconhecido", com(OTIM, {{"tipo", "rapido"}}), "escolha backtest, otimizacao ou walk-forward"},
      {"1 walk-forward com hifen", com(OTIM, {{"tipo", "walk-forward"}}), "escolha backtest, otimizacao ou walk-forward"},
      {"1 sem tipo", Json{{"bateria", "lote"}}, "escolha backtest, otimizacao ou walk-forward"},
      {"1 pedido vazio", Json(), "escolha backtest, otimizacao ou walk-forward"},
      {"2 bateria com espaco", com(OTIM, {{"bateria", "lote 1"}}), BATERIA},
      {"2 bateria vazia", com(OTIM, {{"bateria", ""}}), BATERIA},
      {"2 sem bateria", Json{{"tipo", "backtest"}}, BATERIA},
      {"2 bateria de 41", com(OTIM, {{"bateria", std::string(41, 'a')}}), BATERIA},
      {"5 extra com nome invalido", com(OTIM, {{"extras", {{"2x", 1}}}}), "nome de parametro invalido: 2x"},
      {"5 extra nulo", com(OTIM, {{"extras", {{"Novo", nullptr}}}}),
       "valor invalido para Novo: use numero, true, false ou texto simples"},
      {"5 extra infinito", com(OTIM, {{"extras", {{"Novo", "inf"}}}}), "valor invalido para Novo"},
      {"5 extras que nao sao mapeamento", com(OTIM, {{"extras", {1, 2}}}),
       "pedido invalido: extras deve ser um mapeamento"},
      {"6 parametro desconhecido", com(OTIM, {{"parametros", {{"Nada", 1}}}}), "parametro desconhecido: Nada"},
      {"6 parametro fora do tipo", com(OTIM, {{"parametros", {{"SL", "abc"}}}}), "valor invalido para SL: abc"},
      {"6 booleano por palavra", com(OTIM, {{"parametros", {{"UseX", "talvez"}}}}),
       "valor invalido para UseX: talvez"},
      {"7 faixa de parametro desconhecido", com(OTIM, {{"faixas", {{"Nada", {1, 1, 2}}}}}),
       "parametro desconhecido: Nada"},
      {"7 faixa em booleano", com(OTIM, {{"faixas", {{"UseX", {0, 1, 1}}}}}), "UseX nao e numero: nao da para otimizar"},
      {"7 faixa em texto", com(OTIM, {{"faixas", {{"Modo", {0, 1, 1}}}}}), "Modo nao e numero: nao da para otimizar"},
      {"7 faixa incompleta", com(OTIM, {{"faixas", {{"SL", {1, 2}}}}}), "faixa invalida em SL: preencha de, passo e ate"},
      {"7 faixa invertida", com(OTIM, {{"faixas", {{"SL", {5, 1, 1}}}}}),
       "faixa invalida em SL: o passo tem que ser maior que zero e 'ate' >= 'de'"},
      {"7 sem faixas", com(OTIM, {{"faixas", Json::object()}}), "marque pelo menos um parametro para otimizar"},
      {"7 walk-forward sem faixas", com(WF, {{"faixas", nullptr}}), "marque pelo menos um parametro para otimizar"},
      {"8 modo de backtest", com(BT, {{"modo", "rapida"}}), "modo da otimizacao: completa ou genetica"},
      {"8 modo nulo", com(OTIM, {{"modo", nullptr}}), "modo da otimizacao: completa ou genetica"},
      {"9 etapa invalida", com(ETAPAS, {{"etapas", {{"SL", "x"}}}}), "etapa invalida em SL"},
      {"9 etapa 10", com(ETAPAS, {{"etapas", {{"SL", 10}}}}), "etapa de SL: use de 1 a 9"},
      {"9 uma etapa so", com(ETAPAS, {{"etapas", {{"SL", 1}}}}),
       "em etapas: coloque os parametros em pelo menos 2 etapas diferentes (ou desligue 'em etapas')"},
      {"9 etapa 2 grande demais", com(ETAPAS, {{"faixas", {{"Periodo", {10, 2, 30}}, {"SL", {1, 1, 250000}}}}}),
       "etapa 2: 250.000 combinacoes e demais para a grade completa; use a genetica ou faixas menores"},
      {"11 grade de 200001", com(OTIM, {{"faixas", {{"SL", {1, 1, 200001}}}}}),
       "200.001 combinacoes e demais para a grade completa; use a genetica ou faixas menores"},
      {"12 modelo 5", com(OTIM, {{"modelo", 5}}), MODELO},
      {"12 modelo '4.0'", com(OTIM, {{"modelo", "4.0"}}), MODELO},
      {"12 modelo nulo", com(OTIM, {{"modelo", nullptr}}), MODELO},
      {"12 modelo booleano", com(OTIM, {{"modelo", true}}), MODELO},
      {"12 modelo NaN", com(OTIM, {{"modelo", NAN_}}), MODELO},
      {"12 modelo 2^64-1", com(OTIM, {{"modelo", std::numeric_limits<std::uint64_t>::max()}}), MODELO},
      {"12 modelo 2^64+4", com(OTIM, {{"modelo", "18446744073709551620"}}), MODELO},
      {"12 deposito 0", com(OTIM, {{"deposito", 0}}), MODELO},
      {"12 deposito negativo", com(OTIM, {{"deposito", "-5"}}), MODELO},
      {"12 deposito abc", com(OTIM, {{"deposito", "abc"}}), MODELO},
      {"12 deposito inf", com(OTIM, {{"deposito", "inf"}}), MODELO},
      {"12 deposito nan", com(OTIM, {{"deposito", "nan"}}), MODELO},
      {"12 deposito NaN do JSON", com(OTIM, {{"deposito", NAN_}}), MODELO},
      {"12 deposito 1e999", com(OTIM, {{"deposito", "1e999"}}), MODELO},
      {"15 fim invalido", com(OTIM, {{"fim", "2026-13-01"}}), data_ruim("2026.13.01")},
      {"15 fim nulo", com(OTIM, {{"fim", nullptr}}), data_ruim("(vazia)")},
      {"16 fim depois de amanha", com(OTIM, {{"fim", "2026.12.21"}}),
       "a data final (2026.12.21) e depois de hoje: use no maximo a data de hoje"},
      {"16 fim no ano que vem", com(OTIM, {{"fim", "2027-01-01"}}),
       "a data final (2027.01.01) e depois de hoje: use no maximo a data de hoje"},
      {"17 inicio invalido", com(OTIM, {{"inicio", "2019/07/01"}}), data_ruim("2019/07/01")},
      {"17 inicio sem zeros", com(OTIM, {{"inicio", "2019-7-1"}}), "data deve ser AAAA.MM.DD: 2019.7.1"},
      {"17 inicio igual ao fim", com(OTIM, {{"inicio", "2024-12-31"}}), "inicio precisa ser antes do fim"},
      {"19 meses em texto", com(WF, {{"wf", {{"is_meses", "x"}}}}), "meses do walk-forward invalidos"},
      {"19 meses com ponto", com(WF, {{"wf", {{"oos_meses", "6.0"}}}}), "meses do walk-forward invalidos"},
      {"19 meses NaN", com(WF, {{"wf", {{"is_meses", NAN_}}}}), "meses do walk-forward invalidos"},
      {"19 meses nulos", com(WF, {{"wf", {{"oos_meses", nullptr}}}}), "meses do walk-forward invalidos"},
      {"19 teste maior que otimizacao", com(WF, {{"wf", {{"is_meses", 6}, {"oos_meses", 12}}}}), MESES},
      {"19 is 121", com(WF, {{"wf", {{"is_meses", 121}}}}), MESES},
      {"19 oos 0", com(WF, {{"wf", {{"oos_meses", 0}}}}), MESES},
      {"19 is 1e300", com(WF, {{"wf", {{"is_meses", 1e300}}}}), MESES},
      {"19 is 2^64-1", com(WF, {{"wf", {{"is_meses", std::numeric_limits<std::uint64_t>::max()}}}}), MESES},
      {"20 tipo de janela", com(WF, {{"wf", {{"tipo", "x"}}}}), "walk-forward: tipo deve ser 'movel' ou 'ancorado'"},
      {"20 tipo de janela nulo", com(WF, {{"wf", {{"tipo", nullptr}}}}),
       "walk-forward: tipo deve ser 'movel' ou 'ancorado'"},
      {"20 periodo curto", com(WF, {{"wf", {{"is_meses", 120}, {"oos_meses", 6}}}}),
       "walk-forward: periodo curto demais para essas janelas"},
  };
  for (const Caso& c : casos) EXPECT_EQ(recusa([&] { montar_novo(spec_base(), c.pedido); }), c.frase) << c.caso;

  // The first fault wins: faults at the added inputs, the mode, the deposit
  // and the end date, taken away one after the other.
  Json varios = com(OTIM, {{"extras", {{"2x", 1}}}, {"modo", "x"}, {"deposito", 0}, {"fim", "2030.01.01"}});
  EXPECT_EQ(recusa([&] { montar_novo(spec_base(), varios); }), "nome de parametro invalido: 2x");
  varios.erase("extras");
  EXPECT_EQ(recusa([&] { montar_novo(spec_base(), varios); }), "modo da otimizacao: completa ou genetica");
  varios.erase("modo");
  EXPECT_EQ(recusa([&] { montar_novo(spec_base(), varios); }), MODELO);
  varios.erase("deposito");
  EXPECT_EQ(recusa([&] { montar_novo(spec_base(), varios); }),
            "a data final (2030.01.01) e depois de hoje: use no maximo a data de hoje");
  varios.erase("fim");
  EXPECT_EQ(recusa([&] { montar_novo(spec_base(), varios); }), "");
  // The keys of the request come in another order here, with the mode first; the checks go by key
  // and not by position.
  EXPECT_EQ(recusa([&] { montar_novo(spec_base(), com(gen, OTIM)); }), "");
}

TEST_F(AcoesNovo, TesteInicialQueNaoSeLePassaSeuProprioErro) {
  Json sem_simbolo = spec_base();
  sem_simbolo.erase("simbolo");
  // A start test that lacks its symbol is a damaged record and not a mistake in the request, so it
  // raises an argument error and gives no sentence.
  EXPECT_THROW(montar_novo(sem_simbolo, OTIM), ErroArgumento);
  Json periodo = com(spec_base(), {{"periodo", "M7"}});
  try {
    montar_novo(periodo, OTIM);
    ADD_FAILURE() << "sem erro";
  } catch (const ErroDeAcao&) {
    // ErroDeAcao derives from ErroValor, so its handler has to stand first; after the base class
    // it would never be reached.
    ADD_FAILURE() << "virou recusa";
  } catch (const ErroValor& e) {
    EXPECT_STREQ(e.what(), "periodo invalido: M7");
  }
  // ... but the kind and the battery are checked before it is read.
  EXPECT_EQ(recusa([&] { montar_novo(periodo, com(OTIM, {{"tipo", "x"}})); }),
            "escolha backtest, otimizacao ou walk-forward");
}

TEST_F(AcoesNovo, BacktestNaoLeFaixas) {
  // The range is malformed and names an unknown input, and stages are switched on: any of these
  // would be refused in an optimization. A backtest ignores them, so a form may send its unused
  // fields along.
  Montagem m = montar_novo(spec_base(), com(BT, {{"faixas", {{"Nada", "ruim"}}}, {"em_etapas", true}}));
  ASSERT_EQ(m.testes.size(), 1u);
  const TesteMT5& t = m.testes[0];
  EXPECT_EQ(t.otimizacao, 0);
  // A single run counts as one combination, the value of a product over no ranges.
  EXPECT_EQ(m.combinacoes, Contagem(1));
  EXPECT_FALSE(m.plano);
  EXPECT_FALSE(m.etapas);
  EXPECT_FALSE(m.etapas_resumo);
  EXPECT_EQ(m.tipo, "backtest");
  EXPECT_EQ(m.bateria, "lote");
  // The stored texts are typed; everything but the changed fields is the start test's.
  EXPECT_EQ(forma(t.para_dict()["parametros"]),
            forma(Json{{"Periodo", 18}, {"SL", 50}, {"Coef", 1.5}, {"UseX", true}, {"Modo", "rapido"}}));
  EXPECT_EQ(t.robo, "Experts\\Pack\\Robo.ex5");
  EXPECT_EQ(t.simbolo, "EURUSD");
  EXPECT_EQ(t.periodo, "H1");
  EXPECT_EQ(t.moeda, "USD");
  EXPECT_EQ(t.alavancagem, 100);
  EXPECT_EQ(t.criterio, 3);
  EXPECT_EQ(t.atraso_ms, 25);
  EXPECT_EQ(t.inicio, "2020.01.01");
  EXPECT_EQ(t.fim, "2024.12.31");
  EXPECT_EQ(t.modelo, 1);
  EXPECT_EQ(t.deposito, 10000.0);
  EXPECT_EQ(t.rotulo, "lote");  // the battery name when the label is empty
  // Same request, same test id.
  EXPECT_EQ(montar_novo(spec_base(), BT).testes[0].id(), montar_novo(spec_base(), BT).testes[0].id());
}

TEST_F(AcoesNovo, GradeCompletaAte200000) {
  // From 1 to 200,000 by 1 is the largest complete grid accepted; one value more is refused in the
  // table of refusals and passes below only in the genetic mode.
  Montagem m = montar_novo(spec_base(), com(OTIM, {{"faixas", {{"SL", {1, 1, 200000}}}}}));
  EXPECT_EQ(m.testes.at(0).otimizacao, 1);
  EXPECT_EQ(m.combinacoes, Contagem(200000));
  // The integers of the request come out as reals, because ranges pass through doubles on the way
  // into the test.
  EXPECT_EQ(std::get<Faixa>(m.testes[0].parametros.at("SL")), (Faixa{Json(1.0), Json(1.0), Json(200000.0)}));

  Montagem g = montar_novo(spec_base(), com(OTIM, {{"faixas", {{"SL", {1, 1, 200001}}}}, {"modo", "genetica"}}));
  EXPECT_EQ(g.testes.at(0).otimizacao, 2);
  EXPECT_EQ(g.combinacoes, Contagem(200001));
  EXPECT_GT(g.combinacoes, Contagem(LIMITE_GRADE));

  // The genetic mode has no limit at all.
  Montagem enorme = montar_novo(spec_base(), com(OTIM, {{"faixas", {{"SL", {0, 1e-300, 1}}, {"Coef", {0, 1e-300, 1}}}},
                                                        {"modo", "genetica"}}));
  EXPECT_EQ(enorme.combinacoes.texto().size(), 600u);
  // The exact count no longer fits a JSON integer, so a page receives an approximation, while the
  // comparison with a limit still uses the exact digits.
  EXPECT_TRUE(enorme.combinacoes.json().is_number_float());
}

TEST_F(AcoesNovo, ValoresRotulosEDatas) {
  // One request with a change in nearly each field, written the way a form sends them: blanks
  // around the battery, decimal commas, numbers as texts and dates with hyphens.
  Json p = com(OTIM, {{"bateria", " lote-1 "},
                      {"rotulo", "meu teste #1"},
                      {"modelo", "3"},
                      {"deposito", "10000,50"},
                      {"inicio", "2021-03-01"},
                      {"fim", "2026-12-20"},  // tomorrow is still accepted
                      {"extras", {{"SL", 99}, {"Hora", " 22:30 "}, {"Lote", "0,1"}, {"Novo", "7"}}},
                      {"parametros", {{"Coef", "2,5"}, {"UseX", "nao"}, {"Novo", "9"}, {"Periodo", 20.0}}},
                      {"faixas", {{"Novo", {"1", "1", "3"}}, {"SL", {10, 10, 30}}}}});
  Montagem m = montar_novo(spec_base(), p);
  ASSERT_EQ(m.testes.size(), 1u);
  const TesteMT5& t = m.testes[0];
  EXPECT_EQ(m.bateria, "lote-1");
  // A run of characters outside the allowed ones becomes a single "_", so the blank and the "#"
  // together leave one.
  EXPECT_EQ(t.rotulo, "meu_teste_1");
  EXPECT_EQ(t.modelo, 3);
  EXPECT_EQ(t.deposito, 10000.5);
  EXPECT_EQ(t.inicio, "2021.03.01");
  EXPECT_EQ(t.fim, "2026.12.20");
  EXPECT_EQ(t.otimizacao, 1);
  // Three values of Novo times three of SL. Coef and Periodo are changed, not ranged, and do not
  // multiply.
  EXPECT_EQ(m.combinacoes, Contagem(9));
  // Order of the start test's inputs, then the added ones; an added name the
  // start test has keeps the start test's value; changed values take the
  // kind of the old one; ranged inputs hold their range.
  Json esperado = Json{{"Periodo", 20},
                       {"SL", {{"faixa", {10.0, 10.0, 30.0}}}},
                       {"Coef", 2.5},
                       {"UseX", false},
                       {"Modo", "rapido"},
                       {"Hora", "22:30"},
                       {"Lote", 0.1},
                       {"Novo", {{"faixa", {1.0, 1.0, 3.0}}}}};
  EXPECT_EQ(forma(t.para_dict()["parametros"]), forma(esperado));

  // Labels are cut at 50 characters. Accented letters are replaced and not transliterated, so
  // "João" becomes "Jo_o".
  EXPECT_EQ(montar_novo(spec_base(), com(OTIM, {{"rotulo", std::string(60, 'r')}})).testes[0].rotulo,
            std::string(50, 'r'));
  EXPECT_EQ(montar_novo(spec_base(), com(OTIM, {{"rotulo", "Jo\xC3\xA3o  e  Z\xC3\xA9"}})).testes[0].rotulo,
            "Jo_o_e_Z_");
  // The number 0 counts as an empty label and gives way to the battery name, while 12 is written
  // as text.
  EXPECT_EQ(montar_novo(spec_base(), com(OTIM, {{"rotulo", 0}})).testes[0].rotulo, "lote");
  EXPECT_EQ(montar_novo(spec_base(), com(OTIM, {{"rotulo", 12}})).testes[0].rotulo, "12");
  // A fraction in the model is dropped before the check, so 2.9 is model 2; the text "2.9" would
  // be no integer.
  EXPECT_EQ(montar_novo(spec_base(), com(OTIM, {{"modelo", 2.9}})).testes[0].modelo, 2);
  EXPECT_EQ(montar_novo(spec_base(), com(OTIM, {{"deposito", 500}})).testes[0].deposito, 500.0);
}

TEST_F(AcoesNovo, EmEtapas) {
  // Stages by number; an entry for an input without a range is ignored.
  Json p = com(ETAPAS, {{"faixas", {{"SL", {10, 5, 50}}, {"Periodo", {10, 2, 30}}, {"Coef", {1, 0.5, 3}}}},
                        {"etapas", {{"SL", 2}, {"Coef", 3}, {"Nada", 5}}},
                        {"parametros", {{"SL", 40}}}});
  Montagem m = montar_novo(spec_base(), p);
  ASSERT_EQ(m.testes.size(), 1u);
  const TesteMT5& t = m.testes[0];
  EXPECT_EQ(t.otimizacao, 1);
  // Only the first stage is counted, since that is what is queued now: Periodo from 10 to 30 by 2.
  EXPECT_EQ(m.combinacoes, Contagem(11));  // stage 1: Periodo only
  EXPECT_EQ(std::get<Faixa>(t.parametros.at("Periodo")), (Faixa{Json(10.0), Json(2.0), Json(30.0)}));
  EXPECT_EQ(valor(t, "SL"), Json(40));   // a later stage keeps its (changed) fixed value
  EXPECT_EQ(valor(t, "Coef"), Json(1.5));
  ASSERT_TRUE(m.etapas && m.etapas_resumo);
  // The table keeps the later stages as plain numbers, ready to become ranges once the earlier
  // inputs have been fixed.
  EXPECT_EQ(forma(Json(*m.etapas)), forma(Json::array({Json{{"Periodo", {10.0, 2.0, 30.0}}}, Json{{"SL", {10.0, 5.0, 50.0}}},
                                                       Json{{"Coef", {1.0, 0.5, 3.0}}}})));
  Json resumo = Json::array();
  for (const ResumoEtapa& r : *m.etapas_resumo) resumo.push_back(r.json());
  EXPECT_EQ(forma(resumo), forma(Json::array({Json{{"n", 1}, {"params", {"Periodo"}}, {"combinacoes", 11}},
                                              Json{{"n", 2}, {"params", {"SL"}}, {"combinacoes", 9}},
                                              Json{{"n", 3}, {"params", {"Coef"}}, {"combinacoes", 5}}})));
  // Inputs of one stage come sorted in the summary, in request order in the
  // test and the table; without a choice an input takes its suggested stage.
  Montagem dois = montar_novo(spec_base(), com(ETAPAS, {{"faixas", {{"SL", {10, 5, 50}}, {"Periodo", {10, 2, 30}},
                                                                      {"StopLoss", {1, 1, 3}}}},
                                                          {"extras", {{"StopLoss", 2}}},
                                                          {"etapas", nullptr}}));
  // The suggestion goes by the input's name: SL lands in stage 1 and StopLoss in stage 2, although
  // both are ranged alike. With `etapas` null the builder depends on this alone.
  ASSERT_EQ(dois.etapas_resumo->size(), 2u);
  EXPECT_EQ((*dois.etapas_resumo)[0].params, (std::vector<std::string>{"Periodo", "SL"}));
  // Within a stage the inputs are still combined with each other, 9 by 11. Stages save work only
  // between each other.
  EXPECT_EQ((*dois.etapas_resumo)[0].combinacoes, Contagem(9 * 11));
  EXPECT_EQ((*dois.etapas_resumo)[1].params, (std::vector<std::string>{"StopLoss"}));
  EXPECT_EQ((*dois.etapas)[0].begin().key(), "SL");
  EXPECT_EQ(valor(dois.testes[0], "StopLoss"), Json(2));

  // A later stage too large is fine in the genetic mode.
  Montagem g = montar_novo(spec_base(), com(ETAPAS, {{"faixas", {{"SL", {1, 1, 250000}}, {"Periodo", {10, 2, 30}}}},
                                                     {"modo", "genetica"}}));
  // Without the grid limit the second stage may hold 250,000 combinations; in the complete mode
  // the same size is a refusal.
  EXPECT_EQ(g.testes[0].otimizacao, 2);
  EXPECT_EQ((*g.etapas_resumo)[1].combinacoes, Contagem(250000));
}

TEST_F(AcoesNovo, EmEtapasSoValeParaOtimizacao) {
  Montagem bt = montar_novo(spec_base(), com(BT, {{"em_etapas", true}}));
  EXPECT_FALSE(bt.etapas);
  // The walk-forward has windows in place of stages, so `em_etapas` is ignored for it and every
  // range stays in one optimization.
  Montagem wf = montar_novo(spec_base(), com(ETAPAS, {{"tipo", "walkforward"}}));
  EXPECT_FALSE(wf.etapas);
  ASSERT_TRUE(wf.plano);
  EXPECT_EQ(wf.combinacoes, Contagem(9 * 11));  // one window optimizes both ranges
  // The switch is read by emptiness, so 0 turns it off just as false does.
  Montagem desligado = montar_novo(spec_base(), com(ETAPAS, {{"em_etapas", 0}}));
  EXPECT_FALSE(desligado.etapas);
}

// A start test run on the robot's defaults stores no inputs. A change or a
// range on an input its report lists is unknown to the builder unless the
// request adds it through `extras`, with the report's value: then the change
// takes the kind of that value and the range needs a number there.
TEST_F(AcoesNovo, EntradasDoRelatorioPeloCaminhoDosExtras) {
  // Other fields stay those of the usual start test; only the stored inputs are taken away.
  const Json padrao = com(spec_base(), {{"parametros", Json::object()}});
  const Json ent = Json{{"CustomComment", "Strategy_5_14_40"}, {"MagicNumber", 11111}, {"ProfitTargetCoef1", 5.0},
                        {"StopLossCoef1", 3.1},  {"UseMoneyManagement", true}, {"Periodo", 14}};
  // Copies the named entries in the order given, which becomes the order of the inputs in the
  // test. The names must exist in `ent`, since it is a constant object and a lookup cannot add
  // them.
  auto do_relatorio = [&](std::initializer_list<const char*> nomes) {
    Json e = Json::object();
    for (const char* n : nomes) e[n] = ent[n];
    return e;
  };

  // A backtest change in the report's kind ("2" is 2.0), and nothing else of
  // the report comes into the test.
  Montagem bt = montar_novo(padrao, com(BT, {{"extras", do_relatorio({"StopLossCoef1", "Periodo"})},
                                             {"parametros", {{"StopLossCoef1", "2"}, {"Periodo", 20.0}}}}));
  EXPECT_EQ(forma(bt.testes.at(0).para_dict()["parametros"]), forma(Json{{"StopLossCoef1", 2.0}, {"Periodo", 20}}));

  // A range on one and changes on others, in the order of `extras`.
  Montagem ot = montar_novo(padrao, com(OTIM, {{"extras", do_relatorio({"CustomComment", "UseMoneyManagement", "Periodo"})},
                                               {"faixas", {{"Periodo", {10, 2, 20}}}},
                                               {"parametros", {{"UseMoneyManagement", "false"}, {"CustomComment", "outro"}}}}));
  EXPECT_EQ(ot.testes.at(0).otimizacao, 1);
  // Periodo from 10 to 20 by 2; the two changed inputs add nothing to the count.
  EXPECT_EQ(ot.combinacoes, Contagem(6));
  EXPECT_EQ(forma(ot.testes[0].para_dict()["parametros"]),
            forma(Json{{"CustomComment", "outro"},
                       {"UseMoneyManagement", false},
                       {"Periodo", {{"faixa", {10.0, 2.0, 20.0}}}}}));

  // The start test's own value wins over the one `extras` brings.
  const Json so_base = com(spec_base(), {{"parametros", {{"SL", 50}}}});
  Montagem proprio = montar_novo(so_base, com(OTIM, {{"extras", {{"SL", 7}}}, {"parametros", {{"SL", 40}}}}));
  EXPECT_EQ(std::get<Faixa>(proprio.testes.at(0).parametros.at("SL")), (Faixa{Json(10.0), Json(5.0), Json(50.0)}));

  // Refusals keep their sentences: in the kind `extras` gave, and for a name
  // neither the start test nor `extras` holds, whatever its report lists.
  struct Caso {
    Json pedido;
    std::string frase;
  };
  const std::vector<Caso> casos = {
      {com(BT, {{"extras", do_relatorio({"Periodo"})}, {"parametros", {{"Periodo", 2.5}}}}), "valor invalido para Periodo: 2.5"},
      {com(BT, {{"extras", do_relatorio({"UseMoneyManagement"})}, {"parametros", {{"UseMoneyManagement", "talvez"}}}}),
       "valor invalido para UseMoneyManagement: talvez"},
      {com(OTIM, {{"extras", do_relatorio({"UseMoneyManagement"})}, {"faixas", {{"UseMoneyManagement", {0, 1, 1}}}}}),
       "UseMoneyManagement nao e numero: nao da para otimizar"},
      {com(OTIM, {{"extras", do_relatorio({"CustomComment"})}, {"faixas", {{"CustomComment", {0, 1, 1}}}}}),
       "CustomComment nao e numero: nao da para otimizar"},
      {com(OTIM, {{"faixas", {{"Nada", {0, 1, 1}}}}}), "parametro desconhecido: Nada"},
      {com(BT, {{"parametros", {{"Nada", 1}}}}), "parametro desconhecido: Nada"},
      {com(BT, {{"parametros", {{"StopLossCoef1", 2}}}}), "parametro desconhecido: StopLossCoef1"},
      {com(OTIM, {{"faixas", {{"Periodo", {10, 2, 20}}}}}), "parametro desconhecido: Periodo"},
  };
  for (const Caso& c : casos) EXPECT_EQ(recusa([&] { montar_novo(padrao, c.pedido); }), c.frase) << forma(c.pedido);
}

TEST_F(AcoesNovo, WalkForward) {
  Montagem m = montar_novo(spec_base(), com(WF, {{"modo", "genetica"}}));
  ASSERT_TRUE(m.plano);
  const walkforward::Plano& plano = *m.plano;
  // None of these fields is in the request, so they show the defaults a plan gets: 24 months in
  // sample, 6 out of sample, moving windows.
  EXPECT_EQ(plano.is_meses, 24);
  EXPECT_EQ(plano.oos_meses, 6);
  EXPECT_EQ(plano.tipo, "movel");
  EXPECT_EQ(plano.criterio, "recuperacao");
  EXPECT_EQ(plano.min_trades_total, 200);
  EXPECT_EQ(plano.bateria, "lote");
  // Each window gives two optimizations, in sample and out of sample, placed next to each other;
  // the labels checked below follow that order.
  ASSERT_EQ(m.testes.size(), 2 * plano.janelas.size());
  // Five years are 60 months. After the first 24 months of optimization, 36 remain, which hold six
  // test periods of 6 months.
  ASSERT_EQ(plano.janelas.size(), 6u);
  // The count is for one optimization. It is not multiplied by the twelve tests that are queued.
  EXPECT_EQ(m.combinacoes, Contagem(9));
  for (size_t i = 0; i < m.testes.size(); ++i) {
    EXPECT_EQ(m.testes[i].otimizacao, 2);
    EXPECT_EQ(std::get<Faixa>(m.testes[i].parametros.at("SL")), (Faixa{Json(10.0), Json(5.0), Json(50.0)}));
  }
  EXPECT_EQ(m.testes[0].rotulo, "lote_wf01_is");
  EXPECT_EQ(m.testes[1].rotulo, "lote_wf01_oos");
  // The plan finds its results by test id, so any change to a window's test after the plan is made
  // would cut that link.
  EXPECT_EQ(plano.janelas[0].is_id, m.testes[0].id());

  // The months are read like other integers: "12" from text and 12.7 without its fraction. With 12
  // months in sample, 48 remain for four test years.
  Montagem ancorado = montar_novo(spec_base(), com(WF, {{"wf", {{"is_meses", "12"}, {"oos_meses", 12.7}, {"tipo", "ancorado"}}}}));
  EXPECT_EQ(ancorado.plano->tipo, "ancorado");
  EXPECT_EQ(ancorado.plano->is_meses, 12);
  EXPECT_EQ(ancorado.plano->oos_meses, 12);
  EXPECT_EQ(ancorado.plano->janelas.size(), 4u);
}

// ============================================================ start tests

namespace {

// A finished (or other) queue row holding `spec`.
Json linha(const std::string& id, const std::string& bateria, const Json& spec, const std::string& estado = "feito",
           const Json& fim = 1.7e9, const Json& relatorio = "rel.htm") {
  // The spec goes in as JSON text, the form in which the queue returns it, so the checks parse it
  // again with ler_json before looking inside.
  return Json{{"id", id},           {"bateria", bateria}, {"spec", escrever_json(spec)}, {"prioridade", 0},
              {"estado", estado},   {"tentativas", 0},    {"fim", fim},                  {"relatorio", relatorio}};
}

Json spec_de(const std::string& robo, const std::string& rotulo, const Json& params, double deposito = 10000.0,
             std::int64_t otimizacao = 0) {
  // The default model is 4, the real ticks. Tests of re-runs set it to 1, since a test already in
  // real ticks has nothing to be re-run for.
  return Json{{"robo", robo},         {"simbolo", "EURUSD"}, {"periodo", "H1"},       {"inicio", "2021.01.01"},
              {"fim", "2023.12.31"},  {"modelo", 4},         {"deposito", deposito},  {"moeda", "USD"},
              {"alavancagem", 100},   {"parametros", params}, {"otimizacao", otimizacao}, {"criterio", 0},
              {"atraso_ms", 0},       {"rotulo", rotulo}};
}

}  // namespace

TEST(AcoesBases, TestesIniciaisDeUmaFilaReal) {
  apoio::PastaTemporaria d;
  Fila fila(d / "dados/fila.db", 2, 5.0);
  // The same two inputs three ways: the old text form, the typed form in another order, and a real
  // in place of the integer. The first two are one configuration after typing, the third is
  // another.
  const Json p18txt = Json{{"Periodo", "18"}, {"Stop", 30}};
  const Json p18 = Json{{"Stop", 30}, {"Periodo", 18}};  // another order, typed
  const Json p18real = Json{{"Periodo", 18.0}, {"Stop", 30}};
  const Json faixa = Json{{"faixa", {10, 5, 50}}};
  // Each row is there for one rule. a02 is an optimization; a03 to a05 carry labels that are left
  // out; a06 only contains "diagnostico" and does not begin with it, so it stays. c01 and c02
  // never finished. c03 has neither label nor inputs nor report, and takes its robot's name as its
  // label.
  std::vector<Json> linhas = {
      linha("a01", "S1", spec_de("Experts\\beta.ex5", "beta_1", Json{{"X", 1}})),
      linha("a02", "S1", spec_de("Experts\\Pack\\Alpha 1.2.ex5", "otim", Json{{"X", faixa}}, 10000.0, 1)),
      linha("a03", "S1", spec_de("Experts\\Alpha.ex5", "trava_memoria", Json{{"X", 2}})),
      linha("a04", "S1", spec_de("Experts\\Alpha.ex5", "diagnostico_1", Json{{"X", 3}})),
      linha("a05", "S1", spec_de("Experts\\Alpha.ex5", "abc_wf01_is", Json{{"X", 4}})),
      linha("a06", "S1", spec_de("Experts\\Alpha.ex5", "meu_diagnostico", Json{{"X", 5}})),
      // One configuration three times (label, deposit and the kind of a
      // typed input differ); the greatest id wins, at the first one's place.
      linha("b01", "S2", spec_de("Experts\\Gama.ex5", "gama_velho", p18txt, 5000.0), "feito", nullptr),
      linha("b02", "S2", spec_de("Experts\\Gama.ex5", "gama_meio", p18, 7000.0)),
      linha("b03", "S2", spec_de("Experts\\Gama.ex5", "", p18, 9000.0), "feito", 0),
      // 18.0 is another configuration.
      linha("b04", "S2", spec_de("Experts\\Gama.ex5", "gama_real", p18real)),
      // Not finished: not start tests.
      linha("c01", "S3", spec_de("Experts\\Delta.ex5", "delta", Json{{"SL", faixa}}, 10000.0, 1), "pendente", nullptr),
      linha("c02", "S3", spec_de("Experts\\Delta.ex5", "delta2", Json{{"SL", 30}, {"Z", "x"}}), "falhou", nullptr),
      linha("c03", "S3", spec_de("Experts\\Alpha.ex5", "", Json()), "feito", nullptr, nullptr),
  };
  // Stops here if a row was not taken, since the expectations below depend on the full set.
  ASSERT_EQ(fila.inserir_linhas(linhas), static_cast<std::int64_t>(linhas.size()));

  std::vector<Json> b = bases(fila);
  std::vector<std::string> ids, rotulos, robos;
  for (const Json& e : b) {
    ids.push_back(e["id"]);
    rotulos.push_back(e["rotulo"]);
    robos.push_back(e["robo"]);
    std::vector<std::string> chaves;
    for (auto it = e.begin(); it != e.end(); ++it) chaves.push_back(it.key());
    // The order of the keys is part of the check, because the JSON object keeps it and the page
    // receives it as it stands.
    EXPECT_EQ(chaves, (std::vector<std::string>{"id", "rotulo", "robo", "spec", "relatorio", "bateria", "fim_teste"}));
  }
  // 'Alpha' before 'beta' (character order); one robot by label; the
  // optimization and the trava_/diagnostico/_wf labels are out.
  EXPECT_EQ(ids, (std::vector<std::string>{"c03", "a06", "b03", "b04", "a01"}));
  EXPECT_EQ(rotulos, (std::vector<std::string>{"Alpha", "meu_diagnostico", "Gama", "gama_real", "beta_1"}));
  EXPECT_EQ(robos, (std::vector<std::string>{"Alpha", "Alpha", "Gama", "Gama", "beta"}));

  // b03 stands for the three equal configurations: the deposit of 9000 and the end time 0 are its
  // own, while its place in the list is that of the first of them.
  const Json& gama = b[2];
  EXPECT_EQ(gama["bateria"], "S2");
  EXPECT_EQ(forma(gama["fim_teste"]), "0");
  EXPECT_EQ(gama["spec"]["deposito"], 9000.0);
  EXPECT_EQ(forma(gama["spec"]["parametros"]), forma(p18));
  EXPECT_EQ(gama["relatorio"], "rel.htm");
  // The real survived beside the integer: 18.0 was neither merged with 18 nor turned into it.
  EXPECT_EQ(forma(b[3]["spec"]["parametros"]), forma(p18real));
  EXPECT_EQ(b[4]["fim_teste"], 1.7e9);
  // A test without inputs gets an empty typed mapping; no report is null.
  EXPECT_EQ(forma(b[0]["spec"]["parametros"]), "{}");
  EXPECT_TRUE(b[0]["relatorio"].is_null());
  // The start test's `spec` is the stored test, still decodable.
  EXPECT_NO_THROW(TesteMT5::de_dict(gama["spec"]));

  // Known inputs come from every row in every state, first example in id
  // order, as stored (an old .set text stays a text).
  Json conhecidos = parametros_conhecidos(fila);
  // SL is first met in c01, where it is a range, and the example shown is the start of that range,
  // 10, and not the 30 of c02. Names come out sorted, and Periodo stays the text "18" because b01
  // stored it so.
  EXPECT_EQ(forma(conhecidos), forma(Json{{"Periodo", "18"}, {"SL", 10}, {"Stop", 30}, {"X", 1}, {"Z", "x"}}));
}

TEST(AcoesBases, ConfiguracaoSemRoboOuJsonRuimFalhaInteira) {
  apoio::PastaTemporaria d;
  Fila fila(d / "dados/fila.db", 2, 5.0);
  Json spec = spec_de("Experts\\A.ex5", "a", Json::object());
  // The timeframe belongs to what makes two configurations equal, so one stored test without it
  // stops the whole list instead of being skipped.
  spec.erase("periodo");
  fila.inserir_linhas({linha("a", "S", spec)});
  try {
    bases(fila);
    ADD_FAILURE() << "sem erro";
  } catch (const ErroChave& e) {
    EXPECT_EQ(e.chave(), "periodo");
  }
  // An optimization row without a timeframe is left out before it is looked at.
  apoio::PastaTemporaria d2;
  Fila outra(d2 / "dados/fila.db", 2, 5.0);
  Json otim = spec_de("Experts\\A.ex5", "a", Json::object(), 1000.0, 1);
  otim.erase("periodo");
  // The second row's spec is broken JSON but still pending. The list of start tests reads finished
  // rows and never parses it; the known inputs are gathered from rows in every state and fail on
  // it.
  outra.inserir_linhas({linha("a", "S", otim), Json{{"id", "b"}, {"bateria", "S"}, {"spec", "{ruim"}, {"prioridade", 0},
                                                     {"estado", "pendente"}, {"tentativas", 0}}});
  EXPECT_TRUE(bases(outra).empty());
  EXPECT_THROW(parametros_conhecidos(outra), ErroJSON);
}

TEST(AcoesBases, EhTecnico) {
  // "Magic" counts anywhere in a name and in any letter case. The lot names are matched as whole
  // words, with spellings such as LotSize and Lot_Size.
  for (const char* s : {"MagicNumber", "InpMagicNo", "MAGIC", "mmLots", "MMLots", "Lots", "LotSize", "Lot_Size",
                        "Volume", "mmStep", "lote", "OrderTypeToExit"})
    EXPECT_TRUE(eh_tecnico(s)) << s;
  // MMSTEP differs from mmStep in its capitals only and is not technical, and LotsX shows that a
  // longer name does not match by its beginning.
  for (const char* s : {"MMSTEP", "StopLoss", "Periodo", "LotsX", ""}) EXPECT_FALSE(eh_tecnico(s)) << s;
  EXPECT_FALSE(eh_tecnico(5));
  EXPECT_EQ(TECNICOS.size(), 14u);
  EXPECT_EQ(LOTES.size(), 13u);
}

TEST(AcoesBases, Estrategia) {
  // Only what stands between the magic number and the lots counts, and there only numbers: A and B
  // lie outside, UseX is a boolean, Mode a text, and mmStep is technical. So the order of the
  // report's inputs carries meaning and must be kept up to here.
  const Json ent = Json{{"A", 1},        {"MagicNumber", 9}, {"Period", 14},  {"UseX", true}, {"Coef", 1.5},
                        {"Mode", "fast"}, {"mmStep", 1},     {"mmLots", 0.1}, {"B", 2}};
  EXPECT_EQ(estrategia(ent), (std::vector<std::string>{"Period", "Coef"}));
  Json sem_magic = ent;
  sem_magic.erase("MagicNumber");
  // Both marks are needed. Without one of them the robot does not have the generated layout, and
  // no input is guessed at.
  EXPECT_TRUE(estrategia(sem_magic).empty());
  Json sem_lotes = ent;
  sem_lotes.erase("mmLots");
  EXPECT_TRUE(estrategia(sem_lotes).empty());
  // The marks must also come in the right order; with the lots before the magic number nothing
  // lies between them.
  EXPECT_TRUE(estrategia(Json{{"mmLots", 0.1}, {"X", 1}, {"MagicNumber", 9}, {"Y", 2}}).empty());
  EXPECT_TRUE(estrategia(Json::object()).empty());
  // InpMagic2 and Lots stand between the marks as well but are technical, which leaves P alone.
  EXPECT_EQ(estrategia(Json{{"MagicNumber", 9}, {"InpMagic2", 3}, {"Lots", 1}, {"P", 7}, {"mmLots", 0.1}}),
            (std::vector<std::string>{"P"}));
}

namespace {

// Runs one test on a stand-in terminal as the runner does and returns its
// report, moved into the results folder.
fs::path rodar_no_terminal(const fs::path& terminal, const fs::path& relatorios, const std::string& bateria,
                           const TesteMT5& t) {
  // Writes the settings and the inputs into the terminal's own folders. The report's path is given
  // relative to the terminal, so the file appears in its `reports` folder under the test id.
  auto [ini, set] = t.gravar(terminal / "config_testes", terminal / "MQL5" / "Profiles" / "Tester", "reports\\" + t.id());
  auto p = plataforma::sistema().abrir(
      {{(terminal / "terminal64.exe").string(), "/portable", "/config:" + ini.string()}, terminal});
  // Waits for the process to end before the report is touched; only then is the file complete.
  EXPECT_EQ(p->esperar(60), 0);
  // An optimization leaves a result sheet and a single test a page, and the extension tells them
  // apart.
  const std::string ext = t.otimizacao ? ".xml" : ".htm";
  fs::path destino = relatorios / bateria / (t.id() + ext);
  // The rename does not create folders, so the battery's folder has to exist first.
  fs::create_directories(destino.parent_path());
  // A rename works only within one file system; the callers keep terminal and results under the
  // same temporary folder.
  fs::rename(terminal / "reports" / (t.id() + ext), destino);
  return destino;
}

}  // namespace

TEST(AcoesBases, EntradasDeUmRelatorioDoTerminalSubstituto) {
  apoio::PastaTemporaria d;
  apoio::terminal_substituto(d / "T1", "[*]\nduracao_s=0\nimagens=0\n");
  CamposTeste c;
  c.robo = "Experts\\Gerado.ex5";
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2021.01.01";
  c.fim = "2021.06.30";
  // "1x" breaks the rule for input names and the dashed `smm` is only a heading line, so both are
  // missing from the expected result. The others check the typing: "TRUE" becomes a boolean,
  // "1.50" loses its zero and " abc " its blanks.
  for (auto [nome, v] : std::vector<std::pair<std::string, Json>>{{"MagicNumber", 123},
                                                                   {"smm", "----- Money Management -----"},
                                                                   {"1x", 5},
                                                                   {"UseTrail", "TRUE"},
                                                                   {"Coef", "1.50"},
                                                                   {"Comment", " abc "}})
    c.parametros[nome] = v;
  fs::path rel = rodar_no_terminal(d / "T1", d / "relatorios", "S", TesteMT5(c));
  EXPECT_EQ(forma(entradas(rel)), forma(Json{{"MagicNumber", 123}, {"UseTrail", true}, {"Coef", 1.5}, {"Comment", "abc"}}));

  // The same run without inputs: the report is read all the same and gives an empty mapping, not
  // an error. A file that is missing is an error.
  c.parametros.clear();
  c.rotulo = "sem";
  EXPECT_EQ(forma(entradas(rodar_no_terminal(d / "T1", d / "relatorios", "S", TesteMT5(c)))), "{}");
  EXPECT_THROW(entradas(d / "nao_existe.htm"), ErroSO);
}

TEST(AcoesBases, EntradasDeRelatoriosReais) {
  EXIGE_AMOSTRAS();
  // Input-group titles without "=" are not inputs; every name is an input name.
  Json ent = entradas(apoio::amostras() / "en_metaquotes_b6104_xauusd_groups.html");
  ASSERT_FALSE(ent.empty());
  EXPECT_EQ(ent["InpFractalBars"], Json(5));
  EXPECT_EQ(forma(ent["InpZoneATRMult"]), "0.5");
  for (auto it = ent.begin(); it != ent.end(); ++it) EXPECT_TRUE(NOME_PARAMETRO.casa_inteiro(it.key())) << it.key();
  for (const char* nome : {"en_exness_b4424_gbpusd_h1_hedging.html", "ja_xmtrading_b5833_gold.html"})
    EXPECT_NO_THROW(entradas(apoio::amostras() / nome)) << nome;
}

TEST(AcoesBases, EntradasDeTerminaisEmOutraLingua) {
  EXIGE_AMOSTRAS();
  // Portuguese, Spanish and Japanese terminals label the inputs row in their
  // own language: the inputs to vary are there all the same, typed.
  apoio::PastaTemporaria d;
  for (const char* nome : {"pt_rico_b2190_win_partials_utf8.md", "es_firstprudential_b5836_xauusd_commission.html",
                           "ja_xmtrading_b5833_gold.html"})
    fs::copy_file(apoio::amostras() / nome, d / nome);
  const Json pt = entradas(d / "pt_rico_b2190_win_partials_utf8.md");
  // The exact number of inputs is checked, so a heading taken for an input or an input that was
  // lost would both show.
  EXPECT_EQ(pt.size(), 16u);
  EXPECT_EQ(pt["numContract"], 3);
  EXPECT_EQ(pt["stop_diario"], -1500);
  // A time of day is no number and stays text.
  EXPECT_EQ(pt["inicio"], "09:30");
  const Json es = entradas(d / "es_firstprudential_b5836_xauusd_commission.html");
  EXPECT_EQ(es["MagicNumber"], 11111);
  EXPECT_EQ(forma(es["StopLossCoef1"]), "3.1");
  EXPECT_EQ(es["UseMoneyManagement"], true);
  EXPECT_FALSE(es.contains("smm"));  // a separator line is no input
  const Json ja = entradas(d / "ja_xmtrading_b5833_gold.html");
  EXPECT_EQ(ja.size(), 11u);
  EXPECT_EQ(ja["InpMagicNumber"], 20260411);
  EXPECT_EQ(ja["InpTrailByEMA40"], false);
}

// ============================================================ several robots

namespace {

// A start test as `bases` gives it.
Json base_de(const std::string& id, const std::string& robo, const Json& params) {
  // The robot's path is built from its name, and the stage plans are keyed by this path; the
  // expectations on them spell it out.
  Json spec = spec_de("Experts\\" + robo + ".ex5", "", params);
  return Json{{"id", id}, {"rotulo", robo}, {"robo", robo}, {"spec", spec}, {"relatorio", nullptr}, {"bateria", "S"},
              {"fim_teste", 0}};
}

// The inputs of a generated robot: strategy inputs between MagicNumber and mmLots.
Json gerado(const Json& estrategia) {
  // The order copies a generated robot: the magic number, the strategy inputs, mmLots, and only
  // then SL. Standing after the mark, SL is never a strategy input and is ranged only when the
  // request names it as a common one.
  Json e = Json{{"MagicNumber", 1}};
  for (auto it = estrategia.begin(); it != estrategia.end(); ++it) e[it.key()] = *it;
  e["mmLots"] = 0.1;
  e["SL"] = 30;
  return e;
}

}  // namespace

TEST(AcoesVarios, VerificacoesDoPedidoInteiro) {
  const std::vector<Json> lista = {base_de("i1", "EA_A", Json{{"SL", 30}})};
  const Json ents = Json{{"i1", gerado(Json{{"Periodo", 14}})}};
  struct Caso {
    Json pedido;
    std::string frase;
  };
  const std::string BANDA = "estrategia: porcentagem de 1 a 90 e de 3 a 15 valores";
  // Split by cause: this sentence is for a value that cannot be read, the one above for a number
  // outside the band. So "nan" as a percentage, which reads as a number, falls under the band.
  const std::string INVALIDAS = "estrategia: porcentagem e quantidade de valores invalidas";
  const std::string NADA = "marque ao menos um parametro comum ou os parametros da estrategia";
  const Json b = Json{{"bateria", "lote"}};
  // The percentage takes no decimal comma, unlike a range: "30,5" is unreadable. 1e300 values
  // become the largest integer and so fall outside the band, while NaN values have no integer at
  // all. An empty or false `estrategia` means that the strategy was not asked for, which leaves
  // nothing marked.
  const std::vector<Caso> casos = {
      {com(b, {{"estrategia", {{"pct", 95}}}}), BANDA},
      {com(b, {{"estrategia", {{"valores", 2}}}}), BANDA},
      {com(b, {{"estrategia", {{"valores", 16}}}}), BANDA},
      {com(b, {{"estrategia", {{"pct", 0}}}}), BANDA},
      {com(b, {{"estrategia", {{"pct", "nan"}}}}), BANDA},
      {com(b, {{"estrategia", {{"pct", "inf"}}}}), BANDA},
      {com(b, {{"estrategia", {{"pct", NAN_}}}}), BANDA},
      {com(b, {{"estrategia", {{"valores", 1e300}}}}), BANDA},
      {com(b, {{"estrategia", {{"pct", "abc"}}}}), INVALIDAS},
      {com(b, {{"estrategia", {{"pct", nullptr}}}}), INVALIDAS},
      {com(b, {{"estrategia", {{"pct", "30,5"}}}}), INVALIDAS},
      {com(b, {{"estrategia", {{"valores", "7.0"}}}}), INVALIDAS},
      {com(b, {{"estrategia", {{"valores", NAN_}}}}), INVALIDAS},
      {b, NADA},
      {com(b, {{"estrategia", Json::object()}}), NADA},
      {com(b, {{"estrategia", false}, {"comuns", nullptr}}), NADA},
      {com(b, {{"comuns", {{"Nada", {1, 1, 2}}}}}), "EA_A nao tem o parametro Nada"},
  };
  for (const Caso& c : casos) EXPECT_EQ(recusa([&] { montar_varios(lista, ents, c.pedido); }), c.frase) << forma(c.pedido);
  // The request holds nothing but a battery, so it would also fail for having nothing marked; the
  // empty list is noticed first.
  EXPECT_EQ(recusa([&] { montar_varios({}, ents, b); }), "escolha uma bateria com testes simples feitos");

  // Accepted bands: 0.5 percent, 7.9 values taken as 7; the band is not
  // read under the default suggestion.
  MontagemVarios m = montar_varios(lista, ents, com(b, {{"estrategia", {{"pct", 0.5}, {"valores", 7.9}}}}));
  // Seven values mean three steps each way. Half a percent of 14 is far below 1, so the step is 1
  // and Periodo runs from 11 to 17.
  EXPECT_EQ(m.por_robo.at(0).combinacoes, Contagem(7));
  EXPECT_NO_THROW(montar_varios(lista, ents, com(b, {{"estrategia", {{"regra", "sugerida"}, {"pct", "abc"}}}})));
  // Numbers sent as texts are accepted, with blanks around them.
  EXPECT_NO_THROW(montar_varios(lista, ents, com(b, {{"estrategia", {{"pct", " 30 "}, {"valores", "5"}}}})));
}

TEST(AcoesVarios, UmaOtimizacaoPorRobo) {
  const std::vector<Json> lista = {
      base_de("i1", "EA Trend #2", Json{{"SL", 30}, {"Periodo", 20}}),
      base_de("i2", "EA_B", Json{{"SL", 40}}),
      base_de("i3", "EA_C", Json{{"SL", 50}, {"Coef", 2.0}}),
  };
  // The reports' inputs are keyed by the id of the start test and not by the robot, so two start
  // tests of one robot could differ.
  const Json ents = Json{
      {"i1", gerado(Json{{"Periodo", 14}, {"Coef", 1.5}, {"Zero", 0}, {"UseX", true}, {"Lots", 1}})},
      {"i2", gerado(Json{{"Periodo", 30}, {"Nivel", 0.7}})},
      {"i3", Json{{"SL", 50}, {"Coef", 2.0}}},  // not a generated robot: no strategy inputs
  };
  Json pedido = Json{{"bateria", " lote-1 "},
                     {"comuns", {{"SL", {"10", "5", "50"}}, {"Coef", {1, 0.5, 3}}}},
                     {"estrategia", {{"regra", "sugerida"}}}};
  // EA_B has no Coef anywhere.
  EXPECT_EQ(recusa([&] { montar_varios(lista, ents, pedido); }), "EA_B nao tem o parametro Coef");
  // The other common range stays, and from here on the request is valid for the three robots.
  pedido["comuns"].erase("Coef");

  MontagemVarios m = montar_varios(lista, ents, pedido);
  EXPECT_EQ(m.bateria, "lote-1");
  ASSERT_EQ(m.testes.size(), 3u);
  // The tests and the summaries run in parallel: entry i of one belongs to entry i of the other
  // and to robot i of the list.
  ASSERT_EQ(m.por_robo.size(), 3u);
  EXPECT_FALSE(m.partes);
  EXPECT_EQ(forma(m.plano), "{}");
  // Without parts there is neither a plan nor a stage count; a caller must not save an empty plan.
  EXPECT_EQ(m.n_etapas, 0);

  // EA Trend #2: SL takes the common range (its texts read as numbers),
  // Periodo and Coef are strategy inputs with suggested ranges; the zero
  // input gets none; Coef, which the start test does not list, is added with
  // the report's value.
  const TesteMT5& t1 = m.testes[0];
  EXPECT_EQ(t1.rotulo, "EA_Trend_2_otim");
  EXPECT_EQ(t1.otimizacao, 2);  // genetic without a mode
  EXPECT_EQ(m.por_robo[0].estrategia, (std::vector<std::string>{"Periodo", "Coef"}));
  EXPECT_EQ(std::get<Faixa>(t1.parametros.at("SL")), (Faixa{Json(10.0), Json(5.0), Json(50.0)}));
  // The range lies around 14, the value in the report, and not around the 20 that the start test
  // stores.
  EXPECT_EQ(std::get<Faixa>(t1.parametros.at("Periodo")), (Faixa{Json(7.0), Json(1.0), Json(21.0)}));
  EXPECT_EQ(std::get<Faixa>(t1.parametros.at("Coef")), (Faixa{Json(0.8), Json(0.1), Json(2.2)}));
  EXPECT_FALSE(t1.parametros.count("Zero"));
  // SL has 9 values, Periodo 15 from 7 to 21, and Coef 15 from 0.8 to 2.2 by 0.1.
  EXPECT_EQ(m.por_robo[0].combinacoes, Contagem(9 * 15 * 15));

  EXPECT_EQ(m.por_robo[1].estrategia, (std::vector<std::string>{"Periodo", "Nivel"}));
  EXPECT_EQ(std::get<Faixa>(m.testes[1].parametros.at("Nivel")), (Faixa{Json(0.35), Json(0.05), Json(1.05)}));
  EXPECT_TRUE(m.por_robo[2].estrategia.empty());
  EXPECT_EQ(m.por_robo[2].combinacoes, Contagem(9));
  // The largest count of a single robot, not the sum over the robots.
  EXPECT_EQ(m.combinacoes_max, Contagem(9 * 15 * 15));
  EXPECT_EQ(forma(m.por_robo[2].json()),
            forma(Json{{"robo", "EA_C"}, {"combinacoes", 9}, {"estrategia", Json::array()}, {"etapas", Json::array()}}));

  // A robot with no strategy inputs and no common ones has nothing to optimize.
  EXPECT_EQ(recusa([&] { montar_varios({lista[2]}, ents, Json{{"bateria", "x"}, {"estrategia", {{"regra", "sugerida"}}}}); }),
            "EA_C: nenhum parametro para otimizar");
  // The battery is checked by the single-robot builder, after the first robot's own checks.
  EXPECT_EQ(recusa([&] { montar_varios({lista[2]}, ents, Json{{"bateria", "a b"}, {"comuns", {{"Nada", {1, 1, 2}}}}}); }),
            "EA_C nao tem o parametro Nada");
  EXPECT_EQ(recusa([&] { montar_varios({lista[2]}, ents, Json{{"bateria", "a b"}, {"comuns", {{"SL", {1, 1, 2}}}}}); }),
            "nome da bateria: use so letras, numeros, _ ou - (ate 40)");
  // The complete mode without parts: the single-robot sentence, without the robot.
  EXPECT_EQ(recusa([&] {
              montar_varios({lista[2]}, ents,
                            Json{{"bateria", "x"}, {"modo", "completa"}, {"comuns", {{"SL", {1, 1, 200001}}}}});
            }),
            "200.001 combinacoes e demais para a grade completa; use a genetica ou faixas menores");
  // The request's dates and model reach every robot.
  MontagemVarios datas = montar_varios({lista[2]}, ents,
                                       Json{{"bateria", "x"}, {"comuns", {{"SL", {1, 1, 2}}}}, {"modelo", 1},
                                            {"inicio", "2022-01-01"}, {"modo", "completa"}});
  // Model and start come from the request, and the end, which it does not give, from the start
  // test. The limits of the single-robot builder hold for each of them.
  EXPECT_EQ(datas.testes[0].modelo, 1);
  EXPECT_EQ(datas.testes[0].inicio, "2022.01.01");
  EXPECT_EQ(datas.testes[0].fim, "2023.12.31");
  EXPECT_EQ(datas.testes[0].otimizacao, 1);
}

TEST(AcoesVarios, EmPartes) {
  const std::vector<Json> lista = {
      base_de("i1", "EA,X", Json{{"SL", 30}}),
      base_de("i2", "EA_Y", Json{{"SL", 40}}),
  };
  // TP is zero, so no percentage can be laid around it, and the band rule has to leave it out.
  const Json ents = Json{{"i1", gerado(Json{{"Periodo", 14}, {"TP", 0}})}, {"i2", gerado(Json{{"Periodo", 30}})}};
  // Periodo is a strategy input, yet its stage is given through `etapas_comuns`; SL has none there
  // and takes its suggested one.
  Json pedido = Json{{"bateria", "lote"},
                     {"comuns", {{"SL", {10, 5, 50}}}},
                     {"estrategia", {{"pct", 30}, {"valores", 5}}},
                     {"partes", true},
                     {"etapas_comuns", {{"Periodo", 5}}}};
  MontagemVarios m = montar_varios(lista, ents, pedido);
  EXPECT_TRUE(m.partes);
  EXPECT_EQ(m.n_etapas, 2);
  // Positions run 1, 2 whatever the stage numbers (1 for SL, 5 for Periodo).
  ASSERT_EQ(m.por_robo[0].etapas.size(), 2u);
  EXPECT_EQ(forma(m.por_robo[0].etapas[0].json()), forma(Json{{"n", 1}, {"params", {"SL"}}, {"combinacoes", 9}}));
  EXPECT_EQ(forma(m.por_robo[0].etapas[1].json()), forma(Json{{"n", 2}, {"params", {"Periodo"}}, {"combinacoes", 5}}));
  // As with a single robot, the count is that of the stage to be queued first, not of the whole
  // plan.
  EXPECT_EQ(m.por_robo[0].combinacoes, Contagem(9));
  // Each robot's test optimizes its stage 1; the plan holds every stage.
  EXPECT_EQ(std::get<Faixa>(m.testes[0].parametros.at("SL")), (Faixa{Json(10.0), Json(5.0), Json(50.0)}));
  EXPECT_EQ(std::get<Json>(m.testes[0].parametros.at("Periodo")), Json(14));
  // The plan is keyed by the robot's path. The band of 30 percent over five values gives 14 a step
  // of 2 (4.2 over two steps, rounded) and 30 a step of 4 (9 over two steps is 4.5, rounded to the
  // even number), hence 10 to 18 and 22 to 38.
  EXPECT_EQ(forma(m.plano), forma(Json{{"Experts\\EA,X.ex5", {Json{{"SL", {10.0, 5.0, 50.0}}}, Json{{"Periodo", {10.0, 2.0, 18.0}}}}},
                                      {"Experts\\EA_Y.ex5", {Json{{"SL", {10.0, 5.0, 50.0}}}, Json{{"Periodo", {22.0, 4.0, 38.0}}}}}}));
  // The band gives zero no range: TP is dropped silently.
  EXPECT_EQ(m.por_robo[0].estrategia, (std::vector<std::string>{"Periodo"}));

  // All inputs in one stage: a single stage, no refusal.
  MontagemVarios um = montar_varios(lista, ents, com(pedido, {{"etapas_comuns", {{"Periodo", 1}}}}));
  // Differs from the single-robot builder, which refuses a request whose inputs all fall into one
  // stage.
  EXPECT_EQ(um.n_etapas, 1);
  // A robot's stage too large for the complete grid: named with its robot
  // and position, every "," of the sentence made ".".
  Json grande = com(pedido, {{"modo", "completa"}, {"comuns", {{"SL", {1, 1, 250000}}}}});
  EXPECT_EQ(recusa([&] { montar_varios(lista, ents, grande); }), "EA.X: a etapa 1 teria 250.000 combinacoes; use a genetica");
  EXPECT_EQ(recusa([&] { montar_varios(lista, ents, com(pedido, {{"comuns", {{"SL", {1, 0, 5}}}}})); }),
            "faixa invalida em SL: o passo tem que ser maior que zero e 'ate' >= 'de'");
  EXPECT_EQ(recusa([&] { montar_varios(lista, ents, com(pedido, {{"etapas_comuns", {{"SL", 0}}}})); }),
            "etapa de SL: use de 1 a 9");
  // The same ranges pass in the genetic mode, so the refusal above comes from the complete grid
  // and not from the ranges.
  EXPECT_NO_THROW(montar_varios(lista, ents, com(grande, {{"modo", "genetica"}})));
}

// ============================================================ end to end

// Three robots' finished backtests, run on a stand-in terminal, become start
// tests; one staged optimization per robot is built over them, queued and its
// plan saved as the submit does; when stage 1's sheets are written and its
// confirmations have run, the step machine queues stage 2 with the stage
// tables built here.
TEST(AcoesPontaAPonta, EtapasDeVariosRobosPelaMaquinaDeEtapas) {
  apoio::PastaTemporaria d;
  const fs::path raiz = d.caminho();
  const fs::path terminal = raiz / "T1";
  const fs::path relatorios = raiz / "dados" / "relatorios";
  apoio::terminal_substituto(terminal, "[*]\nduracao_s=0\nimagens=0\n");
  Fila fila(raiz / "dados" / "fila.db", 2, 5.0);

  // Runs the queue to its end on the terminal; after each test, the step
  // machine's call of the agent's end-of-battery hook.
  auto aprovados = [&](const std::string& b) {
    std::vector<std::string> ids;
    // Each finished test counts as approved, so the step machine is never held back by the filter
    // rules.
    for (const Json& l : fila.testes(b, std::string("feito"))) ids.push_back(l["id"]);
    return ids;
  };
  std::vector<Json> passos;
  auto rodar = [&](const std::string& ate_bateria) {
    // The loop ends when no test is waiting. Tests queued by a step inside it are picked up in the
    // same loop.
    while (auto r = fila.reservar("T1")) {
      fs::path rel = rodar_no_terminal(terminal, relatorios, r->bateria, r->teste);
      // The test must be concluded before the step machine is asked, because that looks at what
      // the queue shows as finished.
      fila.concluir(*r, rel.string());
      if (auto p = etapas::avancar(fila, raiz, r->bateria, aprovados, false)) {
        passos.push_back(*p);
        // Stops as soon as the named battery has been queued, which leaves its tests waiting to be
        // inspected. An empty name matches no battery, so the queue then runs dry.
        if ((*p)["bateria"] == ate_bateria) return;
      }
    }
  };

  std::vector<TesteMT5> simples;
  const std::vector<std::pair<std::string, std::int64_t>> robos = {{"Alfa", 14}, {"Beta", 20}, {"Gama", 9}};
  for (const auto& [robo, periodo] : robos) {
    CamposTeste c;
    c.robo = "Experts\\" + robo + ".ex5";
    c.simbolo = "EURUSD";
    c.periodo = "H1";
    c.inicio = "2021.01.01";
    c.fim = "2022.12.31";
    for (auto [nome, v] : std::vector<std::pair<std::string, Json>>{{"MagicNumber", 7},
                                                                     {"Periodo", periodo},
                                                                     {"Coef", 1.5},
                                                                     {"StopLoss", 40},
                                                                     {"ExitAfterBars", 20},
                                                                     {"mmLots", 0.1}})
      c.parametros[nome] = v;
    // The fields are moved out; that is fine because a new set is made for each robot.
    simples.emplace_back(std::move(c));
  }
  fila.adicionar("simples", simples);
  rodar("");

  std::vector<Json> lista = bases(fila);
  ASSERT_EQ(lista.size(), 3u);
  Json ents = Json::object();
  // Keyed by the start test's id, as montar_varios expects. The stored path is UTF-8 text and is
  // converted to a path before the file is opened.
  for (const Json& b : lista) ents[b["id"].get<std::string>()] = entradas(plataforma::caminho_utf8(b["relatorio"].get<std::string>()));
  // The list is sorted by robot, so the first entry is Alfa, the one run with 14.
  EXPECT_EQ(ents[lista[0]["id"].get<std::string>()]["Periodo"], Json(14));

  MontagemVarios m = montar_varios(lista, ents, Json{{"bateria", "lote"}, {"estrategia", {{"regra", "sugerida"}}}, {"partes", true}});
  ASSERT_EQ(m.testes.size(), 3u);
  EXPECT_EQ(m.n_etapas, 2);
  // Entries first (Periodo, Coef), exits (StopLoss, ExitAfterBars) in stage 2.
  for (const PorRobo& pr : m.por_robo) {
    ASSERT_EQ(pr.etapas.size(), 2u);
    EXPECT_EQ(pr.etapas[0].params, (std::vector<std::string>{"Coef", "Periodo"}));
    EXPECT_EQ(pr.etapas[1].params, (std::vector<std::string>{"ExitAfterBars", "StopLoss"}));
  }

  // The submit: the plan first, then the queue.
  etapas::salvar_plano_v2(raiz, m.bateria, m.plano, m.testes[0].otimizacao);
  EXPECT_EQ(fila.adicionar(m.bateria, m.testes, "otimizacao de varios robos em etapas: etapa 1 de " +
                                                    std::to_string(m.n_etapas)),
            3);
  rodar("lote_e2");

  // Stage 1's optimization, then its confirmation, then stage 2 queued.
  ASSERT_GE(passos.size(), 2u);
  // The confirmations of stage 1 get a battery of their own, one test per robot, and stage 2 is
  // built only after they have run.
  EXPECT_EQ(passos[0]["bateria"], "lote_e1c");
  EXPECT_EQ(passos[0]["novos"], 3);
  EXPECT_EQ(passos[1]["bateria"], "lote_e2");
  EXPECT_EQ(passos[1]["novos"], 3);
  std::vector<Json> etapa2 = fila.testes(std::string("lote_e2"));
  ASSERT_EQ(etapa2.size(), 3u);
  for (const Json& l : etapa2) {
    TesteMT5 t = TesteMT5::de_dict(ler_json(l["spec"].get<std::string>()));
    // Looked up by the robot's path and by position: 0 is the first stage, 1 the second.
    const Json& estagio2 = m.plano.at(t.robo).at(1);
    for (const char* nome : {"StopLoss", "ExitAfterBars"}) {
      const Json& f = estagio2.at(nome);
      EXPECT_EQ(std::get<Faixa>(t.parametros.at(nome)), (Faixa{f[0], f[1], f[2]})) << t.robo << " " << nome;
    }
    // Stage 1's inputs are fixed at the confirmed best values, inside their ranges.
    const Json& estagio1 = m.plano.at(t.robo).at(0);
    for (const char* nome : {"Periodo", "Coef"}) {
      const Json& v = std::get<Json>(t.parametros.at(nome));
      const Json& f = estagio1.at(nome);
      // The tolerance absorbs the rounding left by ranges made of decimal steps such as 0.1; the
      // fixed value may sit exactly on an end.
      EXPECT_GE(como_double(v), como_double(f[0]) - 1e-9) << t.robo << " " << nome;
      EXPECT_LE(como_double(v), como_double(f[2]) + 1e-9) << t.robo << " " << nome;
    }
    EXPECT_EQ(t.otimizacao, m.testes[0].otimizacao);
  }
}

// ============================================================ follow-up: shared helpers

namespace {

// A simple test of robot `robo` ("<robo>.ex5" in the terminals' Experts).
TesteMT5 versao(const std::string& robo, int periodo, std::int64_t modelo = 1) {
  CamposTeste c;
  c.robo = robo + ".ex5";
  c.simbolo = "EURUSD";
  c.periodo = "H1";
  c.inicio = "2020.01.01";
  c.fim = "2020.06.30";
  c.modelo = modelo;
  c.parametros["Lote"] = Json(0.1);
  c.parametros["Periodo"] = Json(periodo);
  c.rotulo = robo + "_p" + std::to_string(periodo);
  return TesteMT5(std::move(c));
}

// A program folder with stand-in test terminals T1.. named in agente.json
// (with `mais` merged over the settings), each holding the robots' files.
struct PastaDoAgente {
  // Declared first and owned by the struct, so the whole program folder disappears with it; a
  // program still running in it must have ended before.
  apoio::PastaTemporaria raiz;

  PastaDoAgente(int terminais, const std::string& cenario, const std::vector<std::string>& robos,
                const Json& mais = Json::object()) {
    Json cfg = Json::object();
    Json lista = Json::array();
    for (int i = 1; i <= terminais; ++i) {
      const std::string t = "T" + std::to_string(i);
      apoio::terminal_substituto(raiz / t, cenario);
      // Only the presence of the robot's file matters to these tests; its content is a
      // placeholder.
      for (const auto& r : robos) apoio::escrever(raiz / t / "MQL5/Experts" / (r + ".ex5"), "robo");
      lista.push_back((raiz / t).string());
    }
    cfg["terminais"] = lista;
    cfg["quantos"] = terminais;  // every one at work, whatever this machine would suggest
    cfg["avisos_na_tela"] = false;
    // Keeps a small or busy machine from holding terminals back for lack of disk, memory or
    // processor. Some of these values lie below the limits the settings screen allows, such as 1
    // GB of free space, and are therefore written straight into the file.
    cfg["espaco_minimo_gb"] = 0;
    cfg["reserva_piso_gb"] = 0.5;
    cfg["reserva_pct"] = 1;
    cfg["cpu_max_pct"] = 100;
    // Merged last, so a test can override any of the defaults above.
    for (auto it = mais.begin(); it != mais.end(); ++it) cfg[it.key()] = *it;
    apoio::escrever(raiz / "agente.json", escrever_json(cfg));
  }

  const fs::path& caminho() const { return raiz.caminho(); }

  // Queues the tests, with a measured memory for their kind so that every
  // terminal works from the start.
  void enfileirar(const std::string& bateria, const std::vector<TesteMT5>& testes) {
    // The queue is opened only for this call; the agent opens the same file from its own process
    // afterwards.
    Fila(raiz / "dados/fila.db").adicionar(bateria, testes);
    std::map<std::string, memoria::Consumo::Entrada> medido;
    for (const auto& t : testes) medido[memoria::tipo_do_teste(t)] = {0.2, 3};
    apoio::escrever(raiz / "dados/consumo_memoria.json", memoria::Consumo::texto_do_arquivo(medido));
  }

  apoio::Resultado rodar() {
    // Runs the built program as a child and waits for it. The folder is passed through the
    // environment, since the program file lies elsewhere.
    return apoio::executar({apoio::programa().string(), "rodar"}, {{"TARVELON_RAIZ", raiz.caminho().string()}}, {},
                           240);
  }

  long contar(const std::string& estado) {
    // Opens the queue anew on each call, so a count taken while an agent works shows what that
    // agent has written by then.
    return static_cast<long>(Fila(raiz / "dados/fila.db").testes(std::nullopt, estado).size());
  }
};

}  // namespace

// ============================================================ agent control

namespace {

// Waits until `cond` holds (checked every 50 ms) or `segundos` pass.
bool esperar_que(const std::function<bool()>& cond, double segundos) {
  // The steady clock is used because the wall clock may be set while a test waits.
  auto fim = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  while (std::chrono::steady_clock::now() < fim) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look after the time is up: a condition that came true during the final pause still
  // counts, and a wait of zero seconds checks once.
  return cond();
}

// For the agent started by `iniciar_agente` itself: the program file is the
// built program and the child finds its folder through TARVELON_RAIZ, which
// it inherits. On the way out an agent still running is asked to stop and
// waited for.
class AgenteDeVerdade {
 public:
  explicit AgenteDeVerdade(const fs::path& raiz) : raiz_(raiz) {
    // Copied into a string at once, because the pointer from getenv may become invalid when setenv
    // changes the variable. No value means that the variable was not set, and the destructor then
    // removes it.
    if (const char* v = std::getenv("TARVELON_RAIZ")) antes_ = v;
    ::setenv("TARVELON_RAIZ", plataforma::texto_utf8(raiz).c_str(), 1);
    plataforma::definir_arquivo_programa(apoio::programa());
  }
  ~AgenteDeVerdade() {
    // The agent runs in its own process and would outlive the test. Waiting for it to release the
    // lock matters because the temporary folder, declared earlier by the caller, is removed right
    // after this object.
    if (agente_rodando(raiz_ / "dados/agente.lock")) {
      parar_agente(raiz_);
      esperar_que([&] { return !agente_rodando(raiz_ / "dados/agente.lock"); }, 60);
    }
    // Undone only after the agent has stopped, so the folder it was started with stays in force
    // for as long as it runs.
    plataforma::definir_arquivo_programa({});
    if (antes_)
      ::setenv("TARVELON_RAIZ", antes_->c_str(), 1);
    else
      ::unsetenv("TARVELON_RAIZ");
  }
  // A copy would stop the agent and restore the environment a second time.
  AgenteDeVerdade(const AgenteDeVerdade&) = delete;
  AgenteDeVerdade& operator=(const AgenteDeVerdade&) = delete;

 private:
  fs::path raiz_;
  std::optional<std::string> antes_;
};

const char* const INICIADO =
    "Agente iniciado. A janela dele fica minimizada na barra de tarefas (nao feche: fechar para os testes). "
    "Acompanhe tudo aqui no Painel.";

}  // namespace

TEST(AcoesAgente, EstadoPelaIdadeDoStop) {
  apoio::PastaTemporaria d;
  apoio::SistemaFalso s;
  apoio::Instalado instalado(&s);

  // No dados folder yet: the probe makes it and an empty lock file.
  EXPECT_EQ(forma(estado_agente(d.caminho())), R"({"rodando": false, "parando": false, "stop_min": null})");
  ASSERT_TRUE(fs::exists(d / "dados/agente.lock"));
  EXPECT_EQ(fs::file_size(d / "dados/agente.lock"), 0u);

  apoio::escrever(d / "STOP", "parar pela tela\n");
  // The file gets its time from the real system, so the fake clock is set relative to that stamp
  // and not to a fixed instant.
  const double criado = plataforma::modificado_em(d / "STOP").value();
  struct Caso {
    double idade;
    bool parando;
    std::int64_t minutos;
  };
  // A request counts as stopping for less than 600 seconds. The minutes are rounded with halves
  // going to the even number: 90 s is 1.5 and gives 2, 150 s is 2.5 and also gives 2, 210 s is 3.5
  // and gives 4. So 599 s shows as 10 minutes although it still stops.
  for (const Caso& c : std::vector<Caso>{{599, true, 10},
                                         {600, false, 10},  // exactly 600 s no longer stops
                                         {30, true, 0},     // 0.5 min rounds to the even 0
                                         {90, true, 2},
                                         {150, true, 2},
                                         {210, true, 4},
                                         {3600, false, 60},
                                         {-30, true, 0}}) {  // dated in the future: the clock moved back
    s.definir_agora(criado + c.idade);
    Json e = estado_agente(d.caminho());
    EXPECT_EQ(e["rodando"], false) << c.idade;
    EXPECT_EQ(e["parando"], c.parando) << c.idade;
    EXPECT_EQ(forma(e["stop_min"]), forma(c.minutos)) << c.idade;
  }

  // Another holder of the lock (an agent, the diagnosis, the pause command).
  sistema::TravaUnica outro(d / "dados/agente.lock");
  // The held lock marks a running agent, not the presence of its file: that file has been there
  // since the first probe. After release the file remains and the state is free again.
  outro.entrar();
  EXPECT_EQ(estado_agente(d.caminho())["rodando"], true);
  EXPECT_TRUE(agente_rodando(d / "dados/agente.lock"));
  outro.sair();
  EXPECT_FALSE(agente_rodando(d / "dados/agente.lock"));
}

TEST(AcoesAgente, IniciarDiagnosticoEPararPeloAbridor) {
  apoio::PastaTemporaria d;
  // The program path is global to the process, which is why the end of the test sets it back to
  // empty.
  plataforma::definir_arquivo_programa("/opt/Tarvelon/tarvelon");
  // the program's own file as a full path of this system ("Z:\\opt\\..." on Windows)
  const std::string prog = plataforma::texto_utf8(fs::absolute("/opt/Tarvelon/tarvelon"));
  std::vector<std::pair<std::vector<std::string>, fs::path>> pedidos;
  // Takes the place of the window opener and only records what would be started, so no agent runs
  // in this test.
  AbrirJanela abrir = [&](const std::vector<std::string>& cmd, const fs::path& raiz) { pedidos.emplace_back(cmd, raiz); };

  // A stop request, even a recent one, never keeps a start from here.
  EXPECT_EQ(parar_agente(d.caminho()), "Pedi para o agente parar: ele termina os testes que estao rodando e fecha os MT5.");
  EXPECT_EQ(apoio::ler(d / "STOP"), apoio::texto_do_sistema("parar pela tela\n"));
  EXPECT_EQ(estado_agente(d.caminho())["parando"], true);
  EXPECT_EQ(iniciar_agente(d.caminho(), abrir), INICIADO);
  // The start removes an old stop request; left in place, it would end the new agent at once.
  EXPECT_FALSE(fs::exists(d / "STOP"));
  ASSERT_EQ(pedidos.size(), 1u);
  EXPECT_EQ(pedidos[0].first, (std::vector<std::string>{prog, "rodar"}));
  EXPECT_EQ(pedidos[0].second, d.caminho());

  // The diagnosis leaves STOP alone; parar replaces what the file held.
  apoio::escrever(d / "STOP", "pausar\n");
  EXPECT_EQ(iniciar_diagnostico(d.caminho(), abrir),
            "Diagnostico iniciado numa janela propria (alguns minutos). Ele abre 1, 2, 4... MT5 de teste, mede e grava "
            "o numero recomendado. Atualize esta tela no fim.");
  ASSERT_EQ(pedidos.size(), 2u);
  EXPECT_EQ(pedidos[1].first, (std::vector<std::string>{prog, "diagnostico"}));
  EXPECT_EQ(apoio::ler(d / "STOP"), "pausar\n");
  parar_agente(d.caminho());
  EXPECT_EQ(apoio::ler(d / "STOP"), apoio::texto_do_sistema("parar pela tela\n"));

  // While an agent runs: no start, no diagnosis, STOP untouched.
  sistema::TravaUnica agente(d / "dados/agente.lock");
  // From here on the lock is held as a running agent would hold it, until it is released below.
  agente.entrar();
  EXPECT_EQ(iniciar_agente(d.caminho(), abrir), "O agente ja esta rodando.");
  EXPECT_EQ(recusa([&] { iniciar_diagnostico(d.caminho(), abrir); }),
            "o agente esta rodando: o diagnostico precisa dos MT5 de teste livres. Pare o agente antes.");
  // The count is unchanged, so both calls returned before they reached the opener.
  EXPECT_EQ(pedidos.size(), 2u);
  EXPECT_TRUE(fs::exists(d / "STOP"));
  agente.sair();

  // A value of agente.json that the agent would refuse: neither starts, and
  // the refusal says why; STOP stays.
  apoio::escrever(d / "agente.json", R"({"timeout_min": 0})");
  const std::string recusada =
      "agente.json: timeout_min deve ser maior que 0, veio 0. O agente nao comeca ate isso ser acertado (na tela, "
      "Meu PC > Configuracoes, ou no proprio arquivo).";
  EXPECT_EQ(recusa([&] { iniciar_agente(d.caminho(), abrir); }), recusada);
  EXPECT_EQ(recusa([&] { iniciar_diagnostico(d.caminho(), abrir); }), recusada);
  EXPECT_EQ(pedidos.size(), 2u);
  // The stop request is removed only once the settings have been accepted.
  EXPECT_TRUE(fs::exists(d / "STOP"));
  apoio::escrever(d / "agente.json", R"({"timeout_min": 90})");
  EXPECT_EQ(iniciar_agente(d.caminho(), abrir), INICIADO);
  EXPECT_EQ(pedidos.size(), 3u);

  // Without an opener the command starts in a console of its own.
  {
    apoio::SistemaFalso s;
    apoio::Instalado instalado(&s);
    // Called directly to see the default opener: the fake system records the request instead of
    // opening a console.
    _abrir_janela(d.caminho(), {"rodar"});
    ASSERT_EQ(s.aberturas.size(), 1u);
    EXPECT_EQ(s.aberturas[0].argumentos, (std::vector<std::string>{prog, "rodar"}));
    EXPECT_EQ(s.aberturas[0].pasta, d.caminho());
    EXPECT_EQ(s.aberturas[0].janela, plataforma::Janela::NOVO_CONSOLE);
  }
  plataforma::definir_arquivo_programa({});
}

TEST(AcoesAgente, ProgramaDeVerdadeIniciaEParaPeloStop) {
  PastaDoAgente p(2, "travar=1\nvida_max_s=90\n", {"Robo"});
  p.enfileirar("lote", {versao("Robo", 10), versao("Robo", 11), versao("Robo", 12)});
  const fs::path raiz = p.caminho();
  // Declared after the folder so that it is destroyed first: the agent is stopped before its
  // folder goes.
  AgenteDeVerdade real(raiz);

  apoio::escrever(raiz / "STOP", "parar pela tela\n");  // a recent request from before
  EXPECT_EQ(iniciar_agente(raiz), INICIADO);
  EXPECT_FALSE(fs::exists(raiz / "STOP"));
  // Starting only opens a process, so the test waits for its lock to appear and does not assume it
  // is there.
  ASSERT_TRUE(esperar_que([&] { return estado_agente(raiz)["rodando"] == true; }, 30));
  ASSERT_TRUE(esperar_que([&] { return p.contar("rodando") == 2; }, 60));
  EXPECT_EQ(iniciar_agente(raiz), "O agente ja esta rodando.");

  parar_agente(raiz);
  Json e = estado_agente(raiz);
  EXPECT_EQ(e["parando"], true);
  // Both tests are still hanging at this point, so the agent has to stop the terminals itself to
  // finish in this time.
  ASSERT_TRUE(esperar_que([&] { return estado_agente(raiz)["rodando"] == false; }, 60));
  e = estado_agente(raiz);
  EXPECT_EQ(e["parando"], true);  // the request stays for ten minutes
  EXPECT_EQ(e["stop_min"], 0);
  for (const Json& row : Fila(raiz / "dados/fila.db").testes()) {
    // Stopping is no failure of the test: the two that were running wait again, with their
    // attempts untouched, and will be run at the next start.
    EXPECT_EQ(row["estado"], "pendente") << row.dump();
    EXPECT_EQ(row["tentativas"], 0) << row.dump();  // no attempt spent
  }
}

TEST(AcoesAgente, SondasNuncaFazemUmAgenteRecusar) {
  // The web interface polls the status while an agent starts: the probe's
  // instant on the lock must not look like another agent to it.
  PastaDoAgente p(1, "", {"Robo"});
  const fs::path raiz = p.caminho();
  // Shared between the two threads while both run, hence atomic.
  std::atomic<bool> fim{false};
  std::atomic<long> sondas{0};
  // Needs no lock: the thread writes it just before it ends, and it is read only after the join.
  std::string falha;
  std::thread sonda([&] {
    try {
      // Probes without a pause, so that some of them fall into the moment in which a starting
      // agent takes the lock.
      while (!fim) {
        estado_agente(raiz);
        ++sondas;
      }
    } catch (const std::exception& e) {
      falha = e.what();
    }
  });
  // The queue is empty, so each run ends by itself; twenty starts give the probe many chances to
  // meet one.
  for (int i = 0; i < 20; ++i) {
    apoio::Resultado r = p.rodar();
    EXPECT_EQ(r.status, 0) << i << ": " << r.erro;
    EXPECT_EQ(r.erro.find("Ja existe um agente rodando"), std::string::npos) << i << ": " << r.erro;
  }
  // Has to be set before the join, or the thread would never leave its loop.
  fim = true;
  sonda.join();
  EXPECT_EQ(falha, "");
  // Shows that the probe really ran beside the agents; without it, a thread that died early could
  // pass.
  EXPECT_GT(sondas.load(), 20);
}


// ============================================================ time estimates

namespace {

// A queue row as `Fila::inserir_linhas` takes it.
Json linha_fila(const std::string& id, const std::string& bateria, const Json& spec, const std::string& estado,
                const Json& segundos = nullptr, const Json& inicio = nullptr, const Json& motivo = nullptr) {
  // Unlike `linha`, this row carries the measured seconds, the start time and the reason, which
  // the estimates read. The finish time is left out.
  return Json{{"id", id},         {"bateria", bateria},   {"spec", escrever_json(spec)}, {"prioridade", 0},
              {"estado", estado}, {"tentativas", 0},      {"inicio", inicio},            {"segundos", segundos},
              {"motivo", motivo}, {"relatorio", nullptr}};
}

// A stored simple test of `dias` days from 2024.01.01 (so 10 days end on the 11th).
Json simples_de(std::int64_t dias, std::int64_t modelo = 4, const std::string& simbolo = "EURUSD") {
  // The end is reckoned in day numbers, so months and the leap day of 2024 need no care here.
  const Data fim = data_de_dias(dias_de_data(2024, 1, 1) + dias);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d.%02d.%02d", fim.ano, fim.mes, fim.dia);
  Json s = spec_de("R.ex5", "r", Json{{"X", 1}});
  s["inicio"] = "2024.01.01";
  s["fim"] = buf;
  s["modelo"] = modelo;
  s["simbolo"] = simbolo;
  return s;
}

// A stored optimization of 10 days over the ranges [0, 1, 10] and [1, 2, 10]: 550 units.
Json otimizacao_de_550() {
  // 10 days times 11 values of A times 5 of B. B has 4.5 steps, which round to 4, plus one.
  Json s = simples_de(10);
  s["parametros"] = Json{{"A", {{"faixa", {0, 1, 10}}}}, {"B", {{"faixa", {1, 2, 10}}}}, {"C", 3}};
  s["otimizacao"] = 1;
  return s;
}

}  // namespace

TEST(AcoesTempos, DiasChaveEGrade) {
  struct Dias {
    Json inicio, fim;
    double dias;
  };
  // The difference in days, with at least 1 for dates that are equal or reversed, so a test never
  // weighs nothing. Dates that cannot be read give 0, which takes the test out of the history. A
  // time after the date and missing zeros are accepted here, more than the request's date check
  // allows.
  for (const Dias& c : std::vector<Dias>{{"2024.01.01", "2024.12.31", 365},
                                         {"2023.01.01", "2023.12.31", 364},
                                         {"2024-01-01", "2024-01-31", 30},
                                         {"2024.01.01 10:00", "2024.1.11", 10},
                                         {"2024.01.01", "2024.01.01", 1},
                                         {"2024.02.01", "2024.01.01", 1},
                                         {"2024.01.01", Json(), 0},  // the key missing (below)
                                         {nullptr, "2024.01.01", 0},
                                         {"2024.13.01", "2024.12.31", 0},
                                         {"2023.02.29", "2023.12.31", 0},
                                         {20240101, "2024.12.31", 0}}) {
    Json s = Json{{"inicio", c.inicio}};
    // Rows with a null end leave the key out altogether, which is a different case from a stored
    // null.
    if (!c.fim.is_null()) s["fim"] = c.fim;
    EXPECT_EQ(_dias(s), c.dias) << forma(s);
  }
  EXPECT_EQ(_dias(Json::array()), 0);

  EXPECT_EQ(_tipo_tempo(Json{{"simbolo", "EURUSD"}, {"periodo", "H1"}, {"modelo", 4}}),
            (TipoTempo{4, "eurusd", "H1", 0}));
  // A spec without a model is taken as model 1, and the symbol is lowered in case so that EURUSD
  // and eurusd share their history.
  EXPECT_EQ(_tipo_tempo(Json{{"simbolo", "EURUSD"}, {"periodo", "H1"}}), (TipoTempo{1, "eurusd", "H1", 0}));
  EXPECT_EQ(_tipo_tempo(Json{{"otimizacao", 2}, {"modelo", "0"}}), (TipoTempo{0, "", "", 2}));

  struct Grade {
    Json parametros;
    std::int64_t otimizacao;
    std::string pontos;
  };
  auto f = [](double a, double b, double c) { return Json{{"faixa", {a, b, c}}}; };
  // Steps are rounded here, where the builder cuts them off: 10 / 6 is 1.67, which gives 2 steps
  // and 3 points against the builder's 2. Halves go to the even number, so 4.5 gives 4 and 2.5
  // gives 2. A step of zero or a reversed range counts as one point, because a stored test cannot
  // be refused any more.
  for (const Grade& g : std::vector<Grade>{{Json{{"A", f(1, 2, 10)}}, 0, "1"},
                                           {Json{{"A", f(1, 2, 10)}}, 1, "5"},  // 4.5 rounds to 4
                                           {Json{{"A", f(0, 1, 10)}}, 1, "11"},
                                           {Json{{"A", f(0, 6, 10)}}, 1, "3"},  // the builder counts 2
                                           {Json{{"A", f(0, 0.4, 1)}}, 2, "3"},  // 2.5 rounds to 2
                                           {Json{{"A", f(5, 0, 9)}}, 1, "1"},
                                           {Json{{"A", f(9, 1, 5)}}, 1, "1"},
                                           {Json{{"A", f(0, 1, 10)}, {"B", f(1, 2, 10)}, {"C", 7}}, 1, "55"},
                                           {Json{{"A", {{"faixa", {"0", "1", "10"}}}}}, 1, "11"},
                                           {Json{{"A", f(0, 0.5, 1e15)}}, 2, "2000000000000001"},
                                           {Json(), 1, "1"}}) {
    Json s = Json{{"otimizacao", g.otimizacao}, {"parametros", g.parametros}};
    EXPECT_EQ(_combinacoes_spec(s).texto(), g.pontos) << forma(s);
  }
  EXPECT_EQ(combinacoes(MapaFaixas{{"A", {0, 6, 10}}}).texto(), "2");  // the builder's own count
  // A stored range with two values, or with a count beyond the doubles, is an error of kind and
  // not a refusal, since no request is involved.
  EXPECT_THROW(_combinacoes_spec(Json{{"otimizacao", 1}, {"parametros", {{"A", {{"faixa", {1, 2}}}}}}}), ErroTipo);
  EXPECT_THROW(_combinacoes_spec(Json{{"otimizacao", 1}, {"parametros", {{"A", {{"faixa", {0, 1e-320, 1e300}}}}}}}),
               ErroTipo);
  // The unit of work is a day times a combination; dividing the measured seconds by it makes tests
  // of different lengths comparable.
  EXPECT_EQ(_unidades(otimizacao_de_550()), 550);
  EXPECT_EQ(_unidades(simples_de(10)), 10);
  EXPECT_EQ(_unidades(Json{{"inicio", "x"}, {"fim", "2024.01.01"}}), 0);
}

TEST(AcoesTempos, SegundosPorDiaPelaMediana) {
  apoio::PastaTemporaria d;
  Fila fila(d / "dados/fila.db", 2, 5.0);
  EXPECT_EQ(forma(segundos_por_dia(fila)), "{}");
  Json ruim = simples_de(10);
  ruim["inicio"] = "2024.99.01";
  // Only a1, a2 and c1 count. They give 10 and 20 seconds per day for the first kind, so the
  // median is 15, and 25 / 5 = 5 for the other. Left out are the optimization, the failed test,
  // those with no or zero seconds, and b5, whose start date cannot be read.
  fila.inserir_linhas({linha_fila("a1", "h", simples_de(10), "feito", 100),
                       linha_fila("a2", "h", simples_de(10, 4, "eurusd"), "feito", 200),
                       linha_fila("b1", "h", otimizacao_de_550(), "feito", 50),
                       linha_fila("b2", "h", simples_de(10), "falhou", 70),
                       linha_fila("b3", "h", simples_de(10), "feito", nullptr),
                       linha_fila("b4", "h", simples_de(10), "feito", 0),
                       linha_fila("b5", "h", ruim, "feito", 10),
                       linha_fila("c1", "h", simples_de(5, 1, "XAUUSD"), "feito", 25)});
  EXPECT_EQ(forma(segundos_por_dia(fila)), R"({"4|eurusd|H1": 15.0, "1|xauusd|H1": 5.0})");
  // 600 seconds over 10 days is 60 per day. The median of 10, 20 and 60 is 20, where the mean
  // would be 30.
  fila.inserir_linhas({linha_fila("a3", "h", simples_de(10), "feito", 600)});
  EXPECT_EQ(segundos_por_dia(fila)["4|eurusd|H1"], 20.0);
}

TEST(AcoesTempos, EstimativasDoExemplo) {
  // History: three finished 10-day tests of one kind taking 100, 200 and 600
  // s: 10, 20 and 60 s per unit, a mean of 30 (the median would be 20).
  auto historia = [] {
    return std::vector<Json>{linha_fila("h1", "antiga", simples_de(10), "feito", 100),
                             linha_fila("h2", "antiga", simples_de(10), "feito", 200),
                             linha_fila("h3", "antiga", simples_de(10), "feito", 600)};
  };
  const double agora = 1.7e9;
  struct Caso {
    std::string nome;
    std::vector<Json> abertos;
    std::optional<std::int64_t> paralelos;
    std::string esperado;  // the battery's entry
  };
  // The default spec is a 10-day test of the kind in the history, so each costs 300 seconds by the
  // mean.
  auto pend = [](const std::string& id, const Json& spec = simples_de(10)) {
    return linha_fila(id, "lote", spec, "pendente");
  };
  // Builds running rows. A reason of waiting for memory or a missing start means that the work has
  // not really begun.
  auto rodando = [&](const std::string& id, const Json& inicio, const Json& motivo = nullptr) {
    return linha_fila(id, "lote", simples_de(10), "rodando", nullptr, inicio, motivo);
  };
  // Three waiting tests make 900 seconds, shared by two terminals 450. One that has run 100
  // seconds still needs 200, so (200 + 600) / 2 = 400. Once it reaches its estimate a tenth of it,
  // 30, is kept: (30 + 600) / 2 = 315; only beyond 300 is it marked as over. An optimization is
  // not shared out: 450 + 1100 = 1550. Tests without history are counted apart, and with no
  // history at all the time is null, not 0.
  const std::vector<Caso> casos = {
      {"tres esperando", {pend("t1"), pend("t2"), pend("t3")}, 2,
       R"({"falta_s": 450, "sem_historico": 0, "juntos": 2, "rodando_ha_s": 0, "passou_estimativa": false})"},
      {"mais terminais que testes", {pend("t1"), pend("t2"), pend("t3")}, 8,
       R"({"falta_s": 300, "sem_historico": 0, "juntos": 3, "rodando_ha_s": 0, "passou_estimativa": false})"},
      {"paralelos 0", {pend("t1"), pend("t2"), pend("t3")}, 0,
       R"({"falta_s": 900, "sem_historico": 0, "juntos": 1, "rodando_ha_s": 0, "passou_estimativa": false})"},
      {"paralelos nenhum", {pend("t1"), pend("t2"), pend("t3")}, std::nullopt,
       R"({"falta_s": 900, "sem_historico": 0, "juntos": 1, "rodando_ha_s": 0, "passou_estimativa": false})"},
      {"um rodando ha 100 s", {rodando("t1", agora - 100), pend("t2"), pend("t3")}, 2,
       R"({"falta_s": 400, "sem_historico": 0, "juntos": 2, "rodando_ha_s": 100, "passou_estimativa": false})"},
      {"um rodando ha 400 s", {rodando("t1", agora - 400), pend("t2"), pend("t3")}, 2,
       R"({"falta_s": 315, "sem_historico": 0, "juntos": 2, "rodando_ha_s": 400, "passou_estimativa": true})"},
      {"um rodando ha 300 s", {rodando("t1", agora - 300), pend("t2"), pend("t3")}, 2,
       R"({"falta_s": 315, "sem_historico": 0, "juntos": 2, "rodando_ha_s": 300, "passou_estimativa": false})"},
      {"esperando memoria", {rodando("t1", agora - 100, "esperando_memoria: 3 GB livres"), pend("t2"), pend("t3")}, 2,
       R"({"falta_s": 450, "sem_historico": 0, "juntos": 2, "rodando_ha_s": 0, "passou_estimativa": false})"},
      {"rodando sem inicio", {rodando("t1", nullptr), pend("t2"), pend("t3")}, 2,
       R"({"falta_s": 450, "sem_historico": 0, "juntos": 2, "rodando_ha_s": 0, "passou_estimativa": false})"},
      {"com uma otimizacao", {pend("t1"), pend("t2"), pend("t3"), pend("t4", otimizacao_de_550())}, 2,
       R"({"falta_s": 1550, "sem_historico": 0, "juntos": 2, "rodando_ha_s": 0, "passou_estimativa": false})"},
      {"so otimizacao", {pend("t4", otimizacao_de_550())}, 4,
       R"({"falta_s": 1100, "sem_historico": 0, "juntos": 1, "rodando_ha_s": 0, "passou_estimativa": false})"},
      {"dois sem historico", {pend("t1", simples_de(10, 1)), pend("t2", simples_de(10, 0)), pend("t3")}, 2,
       R"({"falta_s": 150, "sem_historico": 2, "juntos": 2, "rodando_ha_s": 0, "passou_estimativa": false})"},
      {"nenhum com historico",
       {linha_fila("t1", "lote", simples_de(10, 1), "rodando", nullptr, agora - 50), pend("t2", simples_de(3, 2))}, 2,
       R"({"falta_s": null, "sem_historico": 2, "juntos": 2, "rodando_ha_s": 50, "passou_estimativa": false})"},
  };
  for (const Caso& c : casos) {
    apoio::PastaTemporaria d;
    Fila fila(d / "dados/fila.db", 2, 5.0);
    std::vector<Json> linhas = historia();
    linhas.insert(linhas.end(), c.abertos.begin(), c.abertos.end());
    // The optimization's history: 2 s per unit.
    linhas.push_back(linha_fila("h4", "antiga", otimizacao_de_550(), "feito", 1100));
    // The order of insertion does not matter to the estimate; history and open tests are told
    // apart by their state.
    fila.inserir_linhas(linhas);
    Json r = estimar_tempos(fila, c.paralelos, agora);
    // Asserted first, since the next line would otherwise compare against an entry that does not
    // exist.
    ASSERT_TRUE(r.contains("lote")) << c.nome;
    EXPECT_EQ(forma(r["lote"]), c.esperado) << c.nome;
    EXPECT_FALSE(r.contains("antiga")) << c.nome;
  }
}

TEST(AcoesTempos, BateriasSemTestesAbertosNaoAparecem) {
  apoio::PastaTemporaria d;
  Fila fila(d / "dados/fila.db", 2, 5.0);
  EXPECT_EQ(forma(estimar_tempos(fila, 2, 1.7e9)), "{}");
  // One 10-day test in 100 seconds sets the pace at 10 per unit. Of the others only the pending
  // ones are open: the paused and the failed test bring no battery into the answer.
  fila.inserir_linhas({linha_fila("a1", "feita", simples_de(10), "feito", 100),
                       linha_fila("b1", "pausada", simples_de(10), "pausado"),
                       linha_fila("c1", "zeta", simples_de(10), "pendente"),
                       linha_fila("c2", "alfa", simples_de(0), "pendente"),
                       linha_fila("c3", "zeta", simples_de(10), "falhou")});
  Json r = estimar_tempos(fila, 1, 1.7e9);
  std::vector<std::string> nomes;
  for (auto it = r.begin(); it != r.end(); ++it) nomes.push_back(it.key());
  // In the order of their first open row (ids ascending: c1 before c2).
  EXPECT_EQ(nomes, (std::vector<std::string>{"zeta", "alfa"}));
  // Only the pending test of this battery is counted, not the failed one beside it.
  EXPECT_EQ(r["zeta"]["falta_s"], 100);
  EXPECT_EQ(r["alfa"]["falta_s"], 10);  // a test of 0 days reads 1 day
  // Without the clock given, the platform's clock measures running times.
  apoio::SistemaFalso s;
  apoio::Instalado instalado(&s);
  s.definir_agora(1.7e9 + 42);
  fila.inserir_linhas({linha_fila("c4", "zeta", simples_de(10), "rodando", nullptr, 1.7e9)});
  EXPECT_EQ(estimar_tempos(fila, 1)["zeta"]["rodando_ha_s"], 42);
}

// ============================================================ optimization summary

namespace {

// An optimization result sheet as the tester writes it (Excel 2003 XML): the
// ten tester columns, then the parameters. Cells are written as given.
std::string planilha(const std::vector<std::string>& params, const std::vector<std::vector<std::string>>& passes) {
  std::string s =
      "<?xml version=\"1.0\"?>\r\n<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\" "
      "xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\">\r\n<Worksheet ss:Name=\"Tester Optimizator Results\">"
      "\r\n<Table>\r\n";
  // Appends one row to the text. All cells of a row share one type, so an empty cell or a symbol
  // among the passes is still marked as a number.
  auto linha_xml = [&](const std::vector<std::string>& cels, const char* tipo) {
    s += "<Row>\r\n";
    for (const auto& c : cels) s += std::string("<Cell><Data ss:Type=\"") + tipo + "\">" + c + "</Data></Cell>\r\n";
    s += "</Row>\r\n";
  };
  // The ten fixed columns come first and whatever follows them is an input, so a pass must have
  // its cells in exactly this order.
  std::vector<std::string> cab = {"Pass",           "Result",       "Profit", "Expected Payoff", "Profit Factor",
                                  "Recovery Factor", "Sharpe Ratio", "Custom", "Equity DD %",     "Trades"};
  cab.insert(cab.end(), params.begin(), params.end());
  linha_xml(cab, "String");
  for (const auto& p : passes) linha_xml(p, "Number");
  s += "</Table>\r\n</Worksheet>\r\n</Workbook>\r\n";
  return s;
}

// pass, profit, recovery factor, trades, x, y (pf 1.456, dd % 12.346).
std::vector<std::string> passe_xml(int n, double lucro, double rf, int trades, const std::string& x,
                                   const std::string& y) {
  // The result column is the start balance of 10000 plus the profit. Profit factor and drawdown
  // have three decimals so that the rounding to 1.46 and 12.35 shows.
  return {std::to_string(n), formato_g(10000 + lucro, 10), formato_g(lucro, 10), "1", "1.456", formato_g(rf, 10),
          "0.5", "0", "12.346", std::to_string(trades), x, y};
}

// A finished optimization: its stored test (x ranged 10..14 by 2, y fixed),
// over 730 days, and its sheet.
struct Otimizacao {
  Json spec;
  fs::path planilha;
};

Otimizacao otimizacao_feita(const fs::path& pasta, const std::string& rotulo, std::int64_t modelo = 4) {
  Json spec = spec_de("Experts\\Pasta\\Robo Alfa.ex5", rotulo, Json{{"x", {{"faixa", {10, 2, 14}}}}, {"y", 0.5}, {"z", 1}},
                      10000.0, 1);
  // Two years, 730 days, give the yearly ratio of the summary a known divisor.
  spec["inicio"] = "2021.01.01";
  spec["fim"] = "2023.01.01";
  spec["modelo"] = modelo;
  const fs::path arq = pasta / (rotulo + ".xml");
  // Made for the ranking: passes 1 and 2 tie on the recovery factor and differ in profit; passes 3
  // and 4 have fewer than the usual 200 trades. The varied 0.123456 and 14.0 in y test the
  // rounding of values, although y is not a range in the stored test.
  apoio::escrever(arq, planilha({"x", "y"}, {passe_xml(1, 500, 3.0, 250, "10", "0.123456"),
                                             passe_xml(2, 700, 3.0, 250, "12", "0.5"),
                                             passe_xml(3, 900, 2.0, 100, "14", "14.0"),
                                             passe_xml(4, -100, -1.0, 50, "14", "0.25")}));
  return {spec, arq};
}

Json linha_otim(const std::string& id, const std::string& bateria, const Otimizacao& o,
                const std::string& estado = "feito") {
  return linha(id, bateria, o.spec, estado, 1.7e9, plataforma::texto_utf8(o.planilha));
}

}  // namespace

TEST(AcoesResumo, LimpezaDosNumeros) {
  struct Caso {
    Json v;
    std::string esperado;
  };
  // Reals are rounded to four decimals and a whole real becomes an integer, so 14.0 shows as 14.
  // The integer form is chosen before the rounding: -0.00004 is not whole and ends as -0.0.
  // Infinite values pass through here and need care in whatever writes them to a page.
  for (const Caso& c : std::vector<Caso>{{14.0, "14"},
                                         {0.123456, "0.1235"},
                                         {7, "7"},
                                         {"2.5", "2.5"},
                                         {" 3 ", "3"},
                                         {-0.00004, "-0.0"},
                                         {1e20, "1e+20"},
                                         {INF, "Infinity"},
                                         {-INF, "-Infinity"},
                                         {NAN_, "NaN"}})
    EXPECT_EQ(forma(_limpo_num(c.v)), c.esperado) << forma(c.v);
  EXPECT_THROW(_limpo_num("abc"), ErroValor);
  EXPECT_THROW(_limpo_num(Json()), ErroValor);
}

TEST(AcoesResumo, MelhoresPassesDeUmaOtimizacao) {
  apoio::PastaTemporaria d;
  const Otimizacao o = otimizacao_feita(d.caminho(), "robo_otim");
  const Json t = linha_otim("robo_otim__0123456789", "b", o);

  // Passes 1 and 2 have 250 trades; 2 ties 1 on Ret/DD and has more profit.
  Json r = resumo_otimizacao(t);
  std::vector<std::string> chaves;
  for (auto it = r.begin(); it != r.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"teste", "robo", "combinacoes", "com_trades", "min_trades",
                                              "poucos_trades", "parametros", "melhores"}));
  EXPECT_EQ(r["teste"], "robo_otim__0123456789");
  EXPECT_EQ(r["robo"], "Robo Alfa");
  // Counts the passes in the sheet and not the combinations of the stored range, which would be 3.
  EXPECT_EQ(r["combinacoes"], 4);
  EXPECT_EQ(r["com_trades"], 2);
  EXPECT_EQ(r["min_trades"], 200);
  EXPECT_EQ(r["poucos_trades"], false);
  EXPECT_EQ(r["parametros"], (Json{"x", "y"}));
  ASSERT_EQ(r["melhores"].size(), 2u);
  // 730 days are 1.9986 years: Ret/DD 3.0 a year is 1.5.
  EXPECT_EQ(forma(r["melhores"][0]),
            R"({"passe": 2, "valores": {"x": 12, "y": 0.5}, "trades": 250, "pf": 1.46, "lucro": 700.0, "ret_dd": 3.0, )"
            R"("ret_dd_ano": 1.5, "dd_pct": 12.35, "plato": 0.67, "vizinhos": 3, "no_limite": []})");
  // Pass 1 lies at x = 10, the lower end of its range, hence the mark in no_limite. Its only
  // neighbour is pass 2 with the same 3.0, so the plateau is 1.0. Pass 2 in the middle has three
  // neighbours with 3.0, 2.0 and -1.0; their median 2.0 over its own 3.0 gives 0.67. Neighbours
  // count even when they have too few trades to be ranked.
  EXPECT_EQ(forma(r["melhores"][1]),
            R"({"passe": 1, "valores": {"x": 10, "y": 0.1235}, "trades": 250, "pf": 1.46, "lucro": 500.0, )"
            R"("ret_dd": 3.0, "ret_dd_ano": 1.5, "dd_pct": 12.35, "plato": 1.0, "vizinhos": 1, "no_limite": ["x"]})");

  // No pass reaches the minimum: the whole sheet is ranked; n above the sheet.
  r = resumo_otimizacao(t, 5, 300);
  EXPECT_EQ(r["poucos_trades"], true);
  EXPECT_EQ(r["com_trades"], 0);
  ASSERT_EQ(r["melhores"].size(), 4u);
  std::vector<std::int64_t> ordem;
  for (const Json& p : r["melhores"]) ordem.push_back(p["passe"]);
  EXPECT_EQ(ordem, (std::vector<std::int64_t>{2, 1, 3, 4}));
  EXPECT_EQ(forma(r["melhores"][2]["valores"]), R"({"x": 14, "y": 14})");  // 14.0 as 14
  EXPECT_EQ(r["melhores"][2]["no_limite"], (Json{"x"}));                  // y has no stored range
  EXPECT_TRUE(r["melhores"][3]["plato"].is_null());                         // its own Ret/DD is not positive
  // The first argument caps the list; with no minimum of trades four passes would qualify.
  EXPECT_EQ(resumo_otimizacao(t, 1, 0)["melhores"].size(), 1u);

  // Failures of the sheet and of the stored test reach the caller.
  Json sem = t;
  sem["relatorio"] = plataforma::texto_utf8(d / "nao_existe.xml");
  EXPECT_THROW(resumo_otimizacao(sem), ErroSO);
  Json spec = o.spec;
  spec.erase("robo");
  EXPECT_THROW(resumo_otimizacao(linha("x", "b", spec, "feito", 1.7e9, t["relatorio"])), ErroChave);
  spec = o.spec;
  // The stored range is needed to tell which values lie at a limit, so a word in it stops the
  // summary.
  spec["parametros"]["x"] = Json{{"faixa", {"dez", 2, 14}}};
  EXPECT_THROW(resumo_otimizacao(linha("x", "b", spec, "feito", 1.7e9, t["relatorio"])), ErroValor);
}

TEST(AcoesResumo, CelulasVaziasDoTesterFicamDeFora) {
  apoio::PastaTemporaria d;
  Otimizacao o = otimizacao_feita(d.caminho(), "robo_otim");
  // The tester leaves the profit factor of a pass without trades empty, and
  // an optimization over symbols writes its symbol as a text input.
  std::vector<std::string> sem_trades = passe_xml(5, 0, 0, 0, "12", "");
  // Cell 4 is the profit factor, by the order of the sheet's columns.
  sem_trades[4] = "";
  std::vector<std::string> sem_rf = passe_xml(6, 50, 0, 300, "12", "EURUSD");
  // Cell 5 is the recovery factor, the value the passes are ranked by.
  sem_rf[5] = "";
  apoio::escrever(o.planilha, planilha({"x", "y"}, {passe_xml(1, 500, 3.0, 250, "10", "0.5"), sem_trades, sem_rf}));
  const Json t = linha_otim("robo_otim__0123456789", "b", o);

  Json r = resumo_otimizacao(t, 5, 0);
  EXPECT_EQ(r["combinacoes"], 3);
  // The field counts the passes that reach the minimum, so with a minimum of 0 the pass without
  // any trade is counted too.
  EXPECT_EQ(r["com_trades"], 3);
  ASSERT_EQ(r["melhores"].size(), 3u);
  std::vector<std::int64_t> ordem;
  for (const Json& p : r["melhores"]) ordem.push_back(p["passe"]);
  EXPECT_EQ(ordem, (std::vector<std::int64_t>{1, 5, 6}));  // a missing Ret/DD after every number
  EXPECT_EQ(forma(r["melhores"][1]),
            R"({"passe": 5, "valores": {"x": 12, "y": null}, "trades": 0, "pf": null, "lucro": 0.0, "ret_dd": 0.0, )"
            R"("ret_dd_ano": 0.0, "dd_pct": 12.35, "plato": null, "vizinhos": 2, "no_limite": []})");
  EXPECT_EQ(r["melhores"][2]["valores"]["y"], "EURUSD");
  EXPECT_TRUE(r["melhores"][2]["ret_dd"].is_null());
  EXPECT_TRUE(r["melhores"][2]["ret_dd_ano"].is_null());
  EXPECT_EQ(r["melhores"][2]["pf"], 1.46);

  // A tester cell holding a word is still no number.
  sem_trades[4] = "abc";
  apoio::escrever(o.planilha, planilha({"x", "y"}, {passe_xml(1, 500, 3.0, 250, "10", "0.5"), sem_trades}));
  // Empty is accepted as missing, but a word is not: read as missing, it would hide a damaged
  // sheet.
  EXPECT_THROW(resumo_otimizacao(t, 5, 0), ErroTipo);
}

TEST(AcoesResumo, PlanilhasReaisDoTester) {
  EXIGE_AMOSTRAS();
  apoio::PastaTemporaria d;
  for (const char* nome : {"opt_fpmarkets_btcusd_156passes.xml", "opt_metaquotes_symbols_35passes.xml"})
    fs::copy_file(apoio::amostras() / nome, d / nome);

  // 156 passes, 5 of them without trades and so without a profit factor.
  Json spec = spec_de("Experts\\EmaCross.ex5", "ema",
                      Json{{"inpHurstPeriod", {{"faixa", {30, 5, 300}}}}, {"inpHurstThreshold", {{"faixa", {0.3, 0.02, 0.8}}}}},
                      10000.0, 2);
  const Json fp = linha("ema__0123456789", "b", spec, "feito", 1.7e9,
                        plataforma::texto_utf8(d / "opt_fpmarkets_btcusd_156passes.xml"));
  Json r = resumo_otimizacao(fp);
  EXPECT_EQ(r["combinacoes"], 156);
  // Passes with at least 200 trades, the default minimum.
  EXPECT_EQ(r["com_trades"], 149);
  EXPECT_EQ(r["poucos_trades"], false);
  EXPECT_EQ(r["parametros"], (Json{"inpHurstPeriod", "inpHurstThreshold"}));
  ASSERT_EQ(r["melhores"].size(), 5u);
  EXPECT_EQ(r["melhores"][0]["passe"], 102);
  EXPECT_EQ(forma(r["melhores"][0]["valores"]), R"({"inpHurstPeriod": 40, "inpHurstThreshold": 0.6})");
  EXPECT_EQ(r["melhores"][0]["trades"], 2365);
  EXPECT_EQ(r["melhores"][0]["pf"], 1.1);
  EXPECT_EQ(r["melhores"][0]["ret_dd"], 2.71);
  r = resumo_otimizacao(fp, 156, 0);
  // With no minimum and a limit as large as the sheet every pass is returned, so the empty profit
  // factors can be counted.
  ASSERT_EQ(r["melhores"].size(), 156u);
  std::int64_t sem_pf = 0;
  for (const Json& p : r["melhores"])
    if (p["pf"].is_null()) {
      ++sem_pf;
      // A missing profit factor must go with a pass without trades, otherwise a cell was lost in
      // reading.
      EXPECT_EQ(p["trades"], 0) << p["passe"];
    }
  EXPECT_EQ(sem_pf, 5);

  // 35 passes over symbols, none with 200 trades: the symbol is the input.
  spec = spec_de("Experts\\BWtrade.ex5", "bw", Json::object(), 10000.0, 1);
  const Json mq = linha("bw__0123456789", "b", spec, "feito", 1.7e9,
                        plataforma::texto_utf8(d / "opt_metaquotes_symbols_35passes.xml"));
  r = resumo_otimizacao(mq, 35);
  // The stored test has no inputs at all here; the input names are taken from the sheet's own
  // columns.
  EXPECT_EQ(r["combinacoes"], 35);
  EXPECT_EQ(r["poucos_trades"], true);
  EXPECT_EQ(r["parametros"], (Json{"Symbol"}));
  ASSERT_EQ(r["melhores"].size(), 35u);
  EXPECT_EQ(r["melhores"][0]["valores"]["Symbol"], "USDHKD");
  const Json& ultimo = r["melhores"][34];
  EXPECT_EQ(ultimo["valores"]["Symbol"], "USDRUB");
  EXPECT_EQ(ultimo["trades"], 0);
  EXPECT_TRUE(ultimo["pf"].is_null());

  // Both are confirmed as before.
  Fila fila(d / "dados/fila.db", 2, 5.0);
  fila.inserir_linhas({fp});
  EXPECT_TRUE(tem_otimizacao_feita(fila, "b"));
  EXPECT_EQ(confirmar(fila, "b", "recuperacao", 10, 200).novos, 10);
}

TEST(AcoesConfirmar, MelhoresPassesViramTestesNaBateriaConfirma) {
  apoio::PastaTemporaria d;
  Fila fila(d / "dados/fila.db", 2, 5.0);
  const Otimizacao o = otimizacao_feita(d.caminho(), "robo_otim");
  // The battery mixes an optimization and a simple test, and only the first can be confirmed.
  fila.inserir_linhas({linha_otim("o1", "b", o), linha("s1", "b", spec_de("Experts\\S.ex5", "s", Json{{"x", 1}}))});
  EXPECT_TRUE(tem_otimizacao_feita(fila, "b"));

  Confirmacao c = confirmar(fila, "b", "recuperacao", 10, 200);
  // Ten were asked for, but only two passes reach 200 trades. The minimum filters before the
  // choice and is not relaxed to fill the number, unlike in the summary.
  EXPECT_EQ(c.novos, 2);
  EXPECT_EQ(c.linhas, std::vector<std::string>{"robo_otim: 4 combinacoes, 2 escolhidas por recuperacao"});
  std::vector<Json> conf = fila.testes(std::string("b_confirma"));
  ASSERT_EQ(conf.size(), 2u);
  for (const Json& l : conf) {
    TesteMT5 t = TesteMT5::de_dict(ler_json(l["spec"].get<std::string>()));
    EXPECT_EQ(t.otimizacao, 0);
    EXPECT_EQ(t.modelo, 4);
    // rfind at position 0 is a test for the beginning of the label.
    EXPECT_EQ(t.rotulo.rfind("robo_otim__passe", 0), 0u) << t.rotulo;
  }
  // Again: the same tests, already queued.
  c = confirmar(fila, "b", "recuperacao", 10, 200);
  // The ids come from the content of the tests, so building them again adds nothing; the line
  // still reports the choice made.
  EXPECT_EQ(c.novos, 0);
  EXPECT_EQ(c.linhas, std::vector<std::string>{"robo_otim: 4 combinacoes, 2 escolhidas por recuperacao"});
  EXPECT_EQ(fila.testes(std::string("b_confirma")).size(), 2u);

  // No pass reaches the minimum: a line, nothing queued.
  c = confirmar(fila, "b", "recuperacao", 10, 1000);
  EXPECT_EQ(c.novos, 0);
  EXPECT_EQ(c.linhas, std::vector<std::string>{"robo_otim: 4 combinacoes, 0 escolhidas por recuperacao"});

  // An unknown criterion is refused only when an optimization is there.
  EXPECT_EQ(apoio::erro_valor([&] { confirmar(fila, "b", "lucro_bruto"); }),
            "criterio deve ser um de ['lucro', 'pf', 'recuperacao', 'sharpe']");
  // Without an optimization the criterion is never looked at, so the same bad name gives only the
  // usual line.
  EXPECT_EQ(confirmar(fila, "vazia", "lucro_bruto").linhas,
            std::vector<std::string>{"nenhuma otimizacao feita nesta bateria"});
}

TEST(AcoesConfirmar, ModeloImpostoRotuloVazioEBateriasSemOtimizacao) {
  apoio::PastaTemporaria d;
  Fila fila(d / "dados/fila.db", 2, 5.0);
  // An empty label and model 1, so that the model imposed further down is a real change.
  const Otimizacao o = otimizacao_feita(d.caminho(), "", 1);
  fila.inserir_linhas({linha_otim("o1", "c", o), linha_otim("o2", "pendente", o, "pendente"),
                       linha_otim("o3", "falhou", o, "falhou"), linha("s1", "simples", spec_de("Experts\\S.ex5", "s", Json{{"x", 1}}))});
  // Without a model: the tests the optimization module builds.
  const TesteMT5 base = TesteMT5::de_dict(o.spec);
  const otimizacao::Passes p = otimizacao::passes(o.planilha);
  std::set<std::string> sem_modelo;
  // Builds the same confirmations without a model, to have their ids for comparison. The minimum
  // of 0 lets all four passes through, as in the call below.
  for (const TesteMT5& t : otimizacao::testes_de_confirmacao(base, otimizacao::escolher(p.tabela, "recuperacao", 10, 0), p.params))
    sem_modelo.insert(t.id());

  Confirmacao c = confirmar(fila, "c", "recuperacao", 10, 0, 4);
  EXPECT_EQ(c.novos, 4);
  // The line begins with the optimization's label, which is empty here.
  EXPECT_EQ(c.linhas, std::vector<std::string>{": 4 combinacoes, 4 escolhidas por recuperacao"});
  for (const Json& l : fila.testes(std::string("c_confirma"))) {
    EXPECT_EQ(ler_json(l["spec"].get<std::string>())["modelo"], 4);
    // The model is part of the test id, so tests with an imposed model must differ from those
    // built without it. Were the model changed after the id was made, this would fail.
    EXPECT_EQ(sem_modelo.count(l["id"].get<std::string>()), 0u);
  }
  EXPECT_EQ(apoio::erro_valor([&] { confirmar(fila, "c", "recuperacao", 10, 0, 7); }), "modelo invalido: 7");

  // A battery with only pending, failed or simple tests is treated like one that does not exist:
  // one line, no error and nothing queued.
  for (std::string b : {"pendente", "falhou", "simples", "nenhuma"}) {
    EXPECT_FALSE(tem_otimizacao_feita(fila, b)) << b;
    Confirmacao n = confirmar(fila, b);
    EXPECT_EQ(n.novos, 0) << b;
    EXPECT_EQ(n.linhas, std::vector<std::string>{"nenhuma otimizacao feita nesta bateria"}) << b;
  }
  EXPECT_TRUE(fila.testes(std::string("simples_confirma")).empty());
}

// ============================================================ re-runs

namespace {

// A queue with one finished simple test in model 1 (`s`), one already in
// real ticks (`r`), an optimization (`o`) and, in another battery, a failed
// test (`f`).
struct FilaDeRefazer {
  apoio::PastaTemporaria d;
  // Declared after the folder because its file lies there, so it is also closed before the folder
  // is removed. The two attempts per test matter to the failure cases below.
  Fila fila{d / "dados/fila.db", 2, 5.0};
  Json s = spec_de("Experts\\A.ex5", "a", Json{{"X", 1}});
  Json r = spec_de("Experts\\A.ex5", "real", Json{{"X", 2}});
  Json o = spec_de("Experts\\A.ex5", "otim", Json{{"X", {{"faixa", {1, 1, 3}}}}}, 10000.0, 1);
  Json f = spec_de("Experts\\A.ex5", "falho", Json{{"X", 3}});
  FilaDeRefazer() {
    // Set before the rows are inserted, since the queue keeps its own text of each spec.
    s["modelo"] = 1;
    f["modelo"] = 1;
    fila.inserir_linhas({linha("s", "orig", s), linha("r", "orig", r), linha("o", "orig", o), linha("f", "outra", f, "falhou")});
  }
  // Works out the id a copy should get by building the changed test directly, independent of the
  // action under test.
  std::string id_com(Json spec, const Json& mudancas) { return TesteMT5::de_dict(com(std::move(spec), mudancas)).id(); }
};

}  // namespace

TEST(AcoesRefazer, NomeDerivado) {
  const std::string b40(40, 'k');
  struct Caso {
    std::string bateria, sufixo, esperado;
  };
  // The base name is cut so that the whole stays within 40 characters: "_ticks" takes 6 and leaves
  // 34, "_fora" takes 5 and leaves 35. A name that fits keeps its full length.
  for (const Caso& c : std::vector<Caso>{{b40, "_ticks", std::string(34, 'k') + "_ticks"},
                                         {"abc", "_fora", "abc_fora"},
                                         {std::string(35, 'm'), "_fora", std::string(35, 'm') + "_fora"},
                                         {std::string(35, 'm'), "_ticks", std::string(34, 'm') + "_ticks"},
                                         {"pl\xC3\xA1no" + std::string(36, 'x'), "_ticks",
                                          "pl\xC3\xA1no" + std::string(29, 'x') + "_ticks"}})  // characters, not bytes
    EXPECT_EQ(nome_derivado(c.bateria, c.sufixo), c.esperado) << c.bateria;
  // The staged plans name their batteries by the same rule.
  EXPECT_EQ(etapas::_derivado(b40, etapas::SUFIXO_TICKS), nome_derivado(b40, "_ticks"));
}

TEST(AcoesRefazer, RecusasAntesDeQualquerCoisa) {
  FilaDeRefazer q;
  const std::string msg = "nome da bateria: use so letras, numeros, _ ou - (ate 40)";
  // Too long, with a blank, and empty: the three ways a name can break the pattern.
  for (const std::string& b : {std::string(41, 'a'), std::string("com espaco"), std::string()})
    EXPECT_EQ(recusa([&] { refazer_aprovados(q.fila, {"s"}, b, 4); }), msg) << b;
  EXPECT_EQ(recusa([&] { refazer_aprovados(q.fila, {"s"}, "novo", 5); }), "modelo invalido");
  EXPECT_EQ(recusa([&] { refazer_aprovados(q.fila, {"s"}, "novo", "-1"); }), "modelo invalido");
  // A model that cannot be read is a plain value error, while a number outside the models is a
  // refusal; the check after it makes sure that the two are not mixed up.
  EXPECT_EQ(apoio::erro_valor([&] { refazer_aprovados(q.fila, {"s"}, "novo", "quatro"); }), "modelo invalido: quatro");
  EXPECT_THROW(refazer_aprovados(q.fila, {"s"}, "novo", "quatro"), ErroValor);
  try {
    refazer_aprovados(q.fila, {"s"}, "novo", "quatro");
  } catch (const ErroDeAcao&) {
    ADD_FAILURE() << "a conversion error is no refusal";
  } catch (const ErroValor&) {
  }
  // Names and models are checked before anything is written, so a refused request leaves no
  // battery behind.
  EXPECT_TRUE(q.fila.testes(std::string("novo")).empty());
}

TEST(AcoesRefazer, ContadoresDasCopias) {
  FilaDeRefazer q;
  // The model as a text; an id twice; an id not in the queue; an optimization;
  // one already in real ticks.
  Json r = refazer_aprovados(q.fila, {"s", "s", "nao__existe", "o", "r"}, "novo", "4");
  // The repeated id is counted once, the unknown id under `sem_spec`, and the optimization is left
  // alone. What remains is one copy asked for, and it is new.
  EXPECT_EQ(forma(r), R"({"bateria": "novo", "novos": 1, "pedidos": 1, "ja_ticks": 1, "sem_spec": 1, "otimizacoes": 1})");
  const std::string copia = q.id_com(q.s, Json{{"modelo", 4}});
  ASSERT_TRUE(q.fila.teste(copia));
  EXPECT_EQ(q.fila.teste(copia).value()["bateria"], "novo");
  // An id is made of a label part and a digest with "__" between them; the copy keeps the label,
  // so it can be recognised.
  EXPECT_EQ(copia.substr(0, copia.find("__")), "a");  // the source's label part

  // In real ticks already, only the model changing: no copy and no battery.
  r = aprovados_em_ticks(q.fila, {"r"}, "so_ticks");
  EXPECT_EQ(forma(r), R"({"bateria": "so_ticks", "novos": 0, "pedidos": 0, "ja_ticks": 1, "sem_spec": 0, "otimizacoes": 0})");
  EXPECT_TRUE(q.fila.testes(std::string("so_ticks")).empty());

  // Model 4 with new dates copies it anyway.
  r = refazer_aprovados(q.fila, {"r"}, "datas", 4, std::string("2026.01.01"), std::string("2026.03.15"));
  // The skip for real ticks holds only when nothing else changes. With new dates the copy is a
  // different test.
  EXPECT_EQ(r["pedidos"], 1);
  EXPECT_EQ(r["ja_ticks"], 0);
  EXPECT_TRUE(q.fila.teste(q.id_com(q.r, Json{{"inicio", "2026.01.01"}, {"fim", "2026.03.15"}})));

  // The copy is in the queue and finished: asked for again it does not run.
  for (int i = 0; i < 2; ++i) q.fila.concluir(*q.fila.reservar("T1"), "x.htm");  // the copy, then the dated one
  ASSERT_EQ(q.fila.teste(copia).value()["estado"], "feito");
  r = aprovados_em_ticks(q.fila, {"s"}, "de_novo");
  EXPECT_EQ(r["pedidos"], 1);
  EXPECT_EQ(r["novos"], 0);

  // A copy that had failed waits again, in the battery where it was queued.
  const std::string falho_ticks = q.id_com(q.f, Json{{"modelo", 4}});
  EXPECT_EQ(aprovados_em_ticks(q.fila, {"f"}, "outra_ticks")["novos"], 1);
  // By now this copy is the only test waiting, so the reservation must return it.
  q.fila.falhar(*q.fila.reservar("T1"), "x");
  ASSERT_EQ(q.fila.teste(falho_ticks).value()["estado"], "pendente");  // one attempt left
  q.fila.falhar(*q.fila.reservar("T1"), "x");
  ASSERT_EQ(q.fila.teste(falho_ticks).value()["estado"], "falhou");
  r = aprovados_em_ticks(q.fila, {"f"}, "mais_ticks");
  EXPECT_EQ(r["pedidos"], 1);
  // A failed copy set back to waiting counts as new, because it will run again. Its battery stays
  // the first one, although another name was asked for.
  EXPECT_EQ(r["novos"], 1);
  Json l = q.fila.teste(falho_ticks).value();
  EXPECT_EQ(l["estado"], "pendente");
  EXPECT_EQ(l["bateria"], "outra_ticks");
  EXPECT_EQ(l["tentativas"], 0);
  EXPECT_TRUE(l["motivo"].is_null());
}

TEST(AcoesRefazer, ForaDaAmostra) {
  FilaDeRefazer q;
  // A null model keeps the model of each source test, so the one already in real ticks is copied
  // as well and nothing is counted as skipped.
  Json r = aprovados_fora_da_amostra(q.fila, {"s", "r"}, "orig_fora", Json(), "2026.03.15");
  EXPECT_EQ(forma(r), R"({"bateria": "orig_fora", "novos": 2, "pedidos": 2, "ja_ticks": 0, "sem_spec": 0, "otimizacoes": 0})");
  for (const Json& l : q.fila.testes(std::string("orig_fora"))) {
    Json spec = ler_json(l["spec"].get<std::string>());
    EXPECT_EQ(spec["inicio"], "2026.01.01");
    EXPECT_EQ(spec["fim"], "2026.03.15");
  }
  EXPECT_TRUE(q.fila.teste(q.id_com(q.s, Json{{"inicio", "2026.01.01"}, {"fim", "2026.03.15"}})));  // model kept (1)
  {
    // Reads the description from the database itself. The block closes the connection before the
    // queue is written to again.
    banco::Conexao con(q.fila.caminho, 5.0);
    auto c = con.preparar("SELECT descricao FROM baterias WHERE nome = 'orig_fora'");
    ASSERT_TRUE(c.passo());
    EXPECT_EQ(c.texto(0), "fora da amostra: 2026.01.01 ate 2026.03.15");
  }

  // An end not after the start: the test record's own refusal, nothing queued.
  EXPECT_EQ(apoio::erro_valor([&] { aprovados_fora_da_amostra(q.fila, {"s"}, "cedo_fora", Json(), "2025.12.31"); }),
            "inicio precisa ser antes do fim");
  // The dates are checked while the copies are built and before the queue is touched, so not even
  // an empty battery remains.
  EXPECT_TRUE(q.fila.testes(std::string("cedo_fora")).empty());

  // Without a date: today, on the PC's local calendar.
  apoio::SistemaFalso s;
  apoio::Instalado instalado(&s);
  s.definir_agora(1773792000);  // 2026-03-18 in every time zone's afternoon or morning
  Json hoje = aprovados_fora_da_amostra(q.fila, {"s"}, "hoje_fora", 4);
  EXPECT_EQ(hoje["novos"], 1);
  // Formats the same instant with the local calendar, so the expectation holds in any time zone.
  const std::string fim = plataforma::formatar_hora_local(1773792000, "%Y.%m.%d");
  EXPECT_TRUE(q.fila.teste(q.id_com(q.s, Json{{"modelo", 4}, {"inicio", "2026.01.01"}, {"fim", fim}})));
}

TEST(AcoesRefazer, IdEmTicks) {
  FilaDeRefazer q;
  EXPECT_EQ(id_em_ticks(escrever_json(q.s)), q.id_com(q.s, Json{{"modelo", 4}}));
  EXPECT_EQ(id_em_ticks(escrever_json(q.r)), TesteMT5::de_dict(q.r).id());  // already in real ticks: its own id
  // An optimization, an object without fields, broken JSON, values that are not texts and an
  // invalid timeframe all give no id and never an error: the function can be asked about any
  // stored row.
  for (const Json& v : std::vector<Json>{escrever_json(q.o), "{}", "nao e json", Json(), Json(7),
                                         escrever_json(com(q.s, Json{{"periodo", "H7"}}))})
    EXPECT_FALSE(id_em_ticks(v)) << forma(v);
}

namespace {

// A library row of battery `bateria`.
Json linha_livro(const std::string& teste, const std::string& bateria, const std::string& robo, double ret_dd_ano,
                 double dd, const Json& modelo = 1) {
  // With 300 trades, a profit factor of 2 and no losing year the rows pass the default rules, so a
  // case only has to change the field it is about.
  return Json{{"teste", teste}, {"bateria", bateria}, {"robo", robo},  {"modelo", modelo}, {"trades", 300},
              {"pf", 2.0},      {"ret_dd", 3.0},      {"ret_dd_ano", ret_dd_ano}, {"dd", dd}, {"anos_negativos", 0}};
}

}  // namespace

TEST(AcoesRefazer, TicksAutomaticosDaBateriaQueAcabou) {
  apoio::PastaTemporaria d;
  Fila fila(d / "dados/fila.db", 2, 5.0);
  Biblioteca bib(d / "dados/biblioteca.db");
  // Ten approved confirmation versions of robot A and two of B; one rejected
  // version of A that would have been its best.
  std::vector<Json> filas, livro;
  auto spec = [](const std::string& robo, const std::string& rotulo, int x) {
    return com(spec_de("Experts\\" + robo + ".ex5", rotulo, Json{{"X", x}}), Json{{"modelo", 1}});
  };
  // The yearly ratio grows from 1.5 to 2.4, so a9 is the best of robot A. Its drawdown is also the
  // highest of them, which shows that the ratio decides first.
  for (int i = 0; i < 10; ++i) {
    const std::string id = "a" + std::to_string(i);
    filas.push_back(linha(id, "lote", spec("A", id, i)));
    livro.push_back(linha_livro(id, "lote", "A", 1.5 + i / 10.0, 100 + i));
  }
  for (int i = 0; i < 2; ++i) {
    const std::string id = "b" + std::to_string(i);
    filas.push_back(linha(id, "lote", spec("B", id, i)));
    livro.push_back(linha_livro(id, "lote", "B", 2.0, 50 - i));  // a tie on ret_dd_ano: the lower dd wins
  }
  // A ratio of 9.0 would win for robot A, but ten trades are too few for the rules; the filter has
  // to come before the choice of the best.
  Json fraco = linha_livro("a_fraco", "lote", "A", 9.0, 10);
  fraco["trades"] = 10;
  livro.push_back(fraco);
  filas.push_back(linha("a_fraco", "lote", spec("A", "fraco", 99)));
  // The same robots in a battery whose name begins with this one's.
  livro.push_back(linha_livro("c0", "lote2", "A", 8.0, 10));
  filas.push_back(linha("c0", "lote2", spec("A", "c0", 50), "pendente"));
  fila.inserir_linhas(filas);
  bib.guardar(livro);
  // A copy of the library at this moment, for the form of the call that takes a table; the other
  // form reads the library itself.
  const TabelaBiblioteca tabela = bib.buscar();
  const Json regras = biblioteca::REGRAS_PADRAO;

  // Both ways give the same: the best of A (a9) and of B (b1) in real ticks.
  std::optional<Json> r = ticks_automaticos(fila, tabela, regras, "lote");
  ASSERT_TRUE(r);
  EXPECT_EQ(forma(*r), R"({"bateria": "lote_ticks", "novos": 2, "pedidos": 2, "ja_ticks": 0, "sem_spec": 0, "otimizacoes": 0})");
  std::set<std::string> ids;
  for (const Json& l : fila.testes(std::string("lote_ticks"))) ids.insert(l["id"].get<std::string>());
  // The expected ids are worked out from the stored specs of the two winners, so the test does not
  // depend on the order in which they were queued.
  const std::set<std::string> esperados = {*id_em_ticks(fila.teste("a9").value()["spec"]),
                                           *id_em_ticks(fila.teste("b1").value()["spec"])};
  EXPECT_EQ(ids, esperados);
  // Called again (every finished test calls it): nothing new.
  EXPECT_FALSE(ticks_automaticos(fila, tabela, regras, "lote"));
  EXPECT_FALSE(ticks_automaticos(fila, bib, regras, "lote"));

  // Through the library itself, on a fresh queue: the same two.
  apoio::PastaTemporaria d2;
  // A fresh queue, because in the first one the copies already exist and the second form would
  // find nothing to add.
  Fila outra(d2 / "dados/fila.db", 2, 5.0);
  outra.inserir_linhas(filas);
  r = ticks_automaticos(outra, bib, regras, "lote");
  ASSERT_TRUE(r);
  std::set<std::string> ids2;
  for (const Json& l : outra.testes(std::string("lote_ticks"))) ids2.insert(l["id"].get<std::string>());
  EXPECT_EQ(ids2, esperados);

  // A battery still open, a real-ticks or out-of-sample battery: nothing,
  // whatever the library holds.
  EXPECT_FALSE(ticks_automaticos(outra, bib, regras, "lote2"));
  // Strong results in batteries that carry the two suffixes. They would be chosen by the rules, so
  // only the names keep them from being run again and again.
  livro.push_back(linha_livro("t0", "lote_ticks", "A", 9.0, 10, 1));
  livro.push_back(linha_livro("f0", "lote_fora", "A", 9.0, 10, 1));
  bib.guardar(livro);
  for (std::string b : {"lote_ticks", "lote_fora"}) {
    EXPECT_FALSE(ticks_automaticos(outra, bib.buscar(), regras, b)) << b;
    EXPECT_FALSE(ticks_automaticos(outra, bib, regras, b)) << b;
  }
}

TEST(AcoesRefazer, TicksAutomaticosNaoSeguem) {
  apoio::PastaTemporaria d;
  Fila fila(d / "dados/fila.db", 2, 5.0);
  const Json regras = biblioteca::REGRAS_PADRAO;
  // Puts two finished tests into the queue and returns the matching library rows. The stored specs
  // are all in model 1, while the library rows carry the model passed in; this makes visible that
  // the choice reads the model from the library.
  auto montar = [&](const std::string& bateria, const Json& modelo) {
    auto spec = [&](int x) { return com(spec_de("Experts\\A.ex5", bateria + std::to_string(x), Json{{"X", x}}), Json{{"modelo", 1}}); };
    fila.inserir_linhas({linha(bateria + "1", bateria, spec(1)), linha(bateria + "2", bateria, spec(2))});
    return std::vector<Json>{linha_livro(bateria + "1", bateria, "A", 2.0, 10, modelo),
                             linha_livro(bateria + "2", bateria, "A", 2.5, 10, modelo)};
  };
  TabelaBiblioteca tabela;
  tabela.colunas = {"teste", "bateria", "robo", "modelo", "trades", "pf", "ret_dd", "ret_dd_ano", "dd", "anos_negativos"};
  for (auto l : montar("pausada", 1)) tabela.linhas.push_back(l);
  for (auto l : montar("cancelada", 1)) tabela.linhas.push_back(l);
  for (auto l : montar("reais", 4)) tabela.linhas.push_back(l);
  for (auto l : montar("sem_modelo", nullptr)) tabela.linhas.push_back(l);
  // Cancelled by the user: a failed test with the cancellation reason.
  Json cancelado = linha("cancelada3", "cancelada", spec_de("Experts\\A.ex5", "c3", Json{{"X", 3}}), "falhou");
  // The reason tells a cancellation from an ordinary failure. A battery the user stopped must not
  // start new work by itself.
  cancelado["motivo"] = MOTIVO_CANCELADO;
  fila.inserir_linhas({linha("pausada3", "pausada", spec_de("Experts\\A.ex5", "p3", Json{{"X", 3}}), "pausado"), cancelado});
  EXPECT_FALSE(ticks_automaticos(fila, tabela, regras, "pausada"));
  EXPECT_FALSE(ticks_automaticos(fila, tabela, regras, "cancelada"));
  EXPECT_FALSE(ticks_automaticos(fila, tabela, regras, "reais"));  // every row already in real ticks
  EXPECT_FALSE(ticks_automaticos(fila, TabelaBiblioteca{}, regras, "sem_modelo"));  // an empty library
  // A row without a model counts as model 1: it is re-run.
  std::optional<Json> r = ticks_automaticos(fila, tabela, regras, "sem_modelo");
  ASSERT_TRUE(r);
  // Both versions belong to one robot, so only the better one, with 2.5, is re-run.
  EXPECT_EQ((*r)["novos"], 1);
  EXPECT_EQ((*r)["bateria"], "sem_modelo_ticks");
  // A base battery whose name the queue takes but the pattern does not.
  fila.inserir_linhas({linha("longa1", std::string(38, 'l') + "_confirma",
                             com(spec_de("Experts\\A.ex5", "l", Json{{"X", 7}}), Json{{"modelo", 1}}))});
  // The battery's name has 47 characters, more than a request may use, though the queue holds it.
  // The derived name is cut back to 40, so the automatic step does not fail on its own battery.
  TabelaBiblioteca longa{tabela.colunas, {linha_livro("longa1", std::string(38, 'l') + "_confirma", "A", 2.0, 10)}};
  std::optional<Json> l = ticks_automaticos(fila, longa, regras, std::string(38, 'l') + "_confirma");
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)["bateria"], std::string(34, 'l') + "_ticks");
}

TEST(AcoesRefazer, BateriaQueAcabaVaiParaTicksReaisNoMesmoAgente) {
  // Two robots in several versions; a filter that their reports pass. When
  // the battery ends, the best approved version of each robot runs again in
  // real ticks in the same run, and nothing automatic follows that battery.
  const Json filtro = {{"min_trades", 1}, {"min_ret_dd_ano", nullptr}, {"min_pf", nullptr}, {"max_anos_negativos", nullptr}};
  const std::vector<TesteMT5> versoes = {versao("Alfa", 10), versao("Alfa", 11), versao("Alfa", 12),
                                         versao("Beta", 20), versao("Beta", 21)};
  // The last version takes longer, so it ends alone, after the others were
  // tallied into the library.
  const std::string cenario = "duracao_s=0.1\nimagens=0\n[Beta_p21]\nduracao_s=1.5\n";
  PastaDoAgente p(2, cenario, {"Alfa", "Beta"});
  apoio::escrever(p.raiz / "dados/filtro.json", escrever_json(filtro));
  p.enfileirar("lote", versoes);
  apoio::Resultado r = p.rodar();
  ASSERT_EQ(r.status, 0) << r.erro;
  // The child's log arrives on its error stream; the sentence shows that the step ran inside the
  // agent and not afterwards.
  EXPECT_NE(r.erro.find("ticks reais automaticos: 2 teste(s) na fila (lote_ticks)"), std::string::npos) << r.erro;
  EXPECT_EQ(r.erro.find("lote_ticks_ticks"), std::string::npos) << r.erro;

  Fila fila(p.raiz / "dados/fila.db");
  std::set<std::string> baterias;
  for (const Json& l : fila.testes()) baterias.insert(l["bateria"].get<std::string>());
  EXPECT_EQ(baterias, (std::set<std::string>{"lote", "lote_ticks"}));  // nothing follows "_ticks"

  // The expected re-runs: the library's best approved version per robot.
  Biblioteca bib(p.raiz / "dados/biblioteca.db");
  TabelaBiblioteca do_lote{bib.buscar().colunas, {}};
  for (const Json& l : bib.buscar().linhas)
    if (l["bateria"] == "lote") do_lote.linhas.push_back(l);
  // All versions must be in the library before the choice can be worked out again below.
  ASSERT_EQ(do_lote.linhas.size(), 5u);
  // Repeats the filter and the ranking on the rows of this battery, with the same rules file that
  // the agent read.
  const auto marcadas = biblioteca::marcar_melhores(biblioteca::filtrar_tudo(do_lote, biblioteca::regras(p.raiz / "dados/filtro.json")).aprovados);
  std::set<std::string> esperados;
  // Maps each winner to the id its real-tick copy must have.
  for (const Json& l : marcadas.linhas)
    if (l["melhor"] == true) esperados.insert(*id_em_ticks(fila.teste(l["teste"].get<std::string>()).value()["spec"]));
  ASSERT_EQ(esperados.size(), 2u);
  std::set<std::string> em_ticks;
  for (const Json& l : fila.testes(std::string("lote_ticks"))) {
    em_ticks.insert(l["id"].get<std::string>());
    EXPECT_EQ(l["estado"], "feito") << l.dump();  // the same run worked it
    EXPECT_EQ(ler_json(l["spec"].get<std::string>())["modelo"], 4);
  }
  EXPECT_EQ(em_ticks, esperados);

  // With the setting off nothing is queued.
  PastaDoAgente sem(2, cenario, {"Alfa", "Beta"}, Json{{"ticks_automatico", false}});
  apoio::escrever(sem.raiz / "dados/filtro.json", escrever_json(filtro));
  // One version of each robot is enough: each would be the best of its robot, so an empty result
  // can only come from the setting.
  sem.enfileirar("lote", {versoes[0], versoes[3]});
  r = sem.rodar();
  ASSERT_EQ(r.status, 0) << r.erro;
  EXPECT_EQ(sem.contar("feito"), 2);
  std::set<std::string> so;
  for (const Json& l : Fila(sem.raiz / "dados/fila.db").testes()) so.insert(l["bateria"].get<std::string>());
  EXPECT_EQ(so, std::set<std::string>{"lote"});
  EXPECT_EQ(r.erro.find("ticks reais automaticos"), std::string::npos) << r.erro;
}

// ============================================================ portfolio

namespace {

// A trade closing on day `dia` (days after 2024.01.01, at noon) with result
// `r`, entered `antes` days earlier.
Trade trade(std::int64_t dia, double r, double volume = 0.1, std::int64_t antes = 0) {
  const std::int64_t d0 = dias_de_data(2024, 1, 1);
  Trade t;
  // The exit is at noon and the entry at ten, so the entry comes first even when both fall on one
  // day.
  t.saida = DataHora{(d0 + dia) * 86400 + 12 * 3600};
  t.entrada = DataHora{(d0 + dia - antes) * 86400 + 10 * 3600};
  t.volume = volume;
  t.resultado = r;
  return t;
}

// The ISO date of day `dia` after 2024.01.01.
std::string data_iso_de(std::int64_t dia) {
  const Data x = data_de_dias(dias_de_data(2024, 1, 1) + dia);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", x.ano, x.mes, x.dia);
  return buf;
}

std::vector<Trade> trades_de(const std::vector<std::pair<std::int64_t, double>>& v, double volume = 0.1) {
  std::vector<Trade> r;
  for (auto [dia, x] : v) r.push_back(trade(dia, x, volume));
  return r;
}

}  // namespace

TEST(AcoesCarteira, DrawdownELoteSugerido) {
  EXPECT_EQ(_dd({}), 0.0);
  // The balance climbs to 150 and then falls to -50, so the deepest fall is 200; the gain after it
  // changes nothing.
  EXPECT_EQ(_dd({100, 50, -200, 300}), 200.0);
  EXPECT_EQ(_dd({-10, -20, 5}), 30.0);  // the balance starts at 0: the deepest cumulative loss
  EXPECT_EQ(_dd({10, 20}), 0.0);
  struct Caso {
    double dd, lote, dd_max, passo, esperado;
  };
  // The lot grows or shrinks with the ratio of the allowed to the measured drawdown and is cut
  // down to whole steps: 0.1 * 300 / 150 is 0.2. With 1000 it would be 0.03, less than a step, and
  // one step is used. Without a drawdown there is nothing to scale by, so the lot stays.
  for (const Caso& c : std::vector<Caso>{{150, 0.1, 300, 0.1, 0.2},
                                         {1000, 0.1, 300, 0.1, 0.1},  // never below one step
                                         {0, 0.3, 300, 0.1, 0.3},
                                         {-5, 0.3, 300, 0.1, 0.3},
                                         {100, 0.1, 300, 0.1, 0.3},  // 2.9999999999 does not lose a step
                                         {100, 1, 250, 0.01, 2.5}})
    EXPECT_EQ(lote_sugerido(c.dd, c.lote, c.dd_max, c.passo), c.esperado) << c.dd << " " << c.lote;
}

TEST(AcoesCarteira, CurvaDiaria) {
  EXPECT_EQ(forma(_curva_diaria({})), "[]");
  // Two trades on one day are summed; days come in date order.
  EXPECT_EQ(forma(_curva_diaria({trade(2, 10.004), trade(0, 1), trade(2, 5)})),
            R"([["2024-01-01", 1.0], ["2024-01-03", 16.0]])");
  struct Caso {
    std::int64_t dias, pontos;
    size_t esperado;
  };
  // The curve is thinned by a whole step, the days over the points rounded up, and the last day is
  // added if the step misses it. 800 days at 400 points take every second one, 400 of them, plus
  // the last: 401. With 401 days the step of 2 lands on the last day by itself, which leaves 201.
  for (const Caso& c : std::vector<Caso>{{5, 400, 5}, {800, 400, 401}, {401, 400, 201}, {400, 400, 400}, {3, 1, 2}}) {
    std::vector<Trade> tr;
    for (std::int64_t i = 0; i < c.dias; ++i) tr.push_back(trade(i, 1));
    Json curva = _curva_diaria(tr, c.pontos);
    ASSERT_EQ(curva.size(), c.esperado) << c.dias;
    EXPECT_EQ(curva.back()[0], data_iso_de(c.dias - 1)) << c.dias;  // the last day always
    // Each day adds 1, so the last point must equal the number of days: thinning drops points,
    // never results.
    EXPECT_EQ(curva.back()[1], static_cast<double>(c.dias)) << c.dias;
  }
  // 401 days at 400 points: positions 0, 2, ..., 400.
  std::vector<Trade> tr;
  for (std::int64_t i = 0; i < 401; ++i) tr.push_back(trade(i, 1));
  Json c = _curva_diaria(tr);
  EXPECT_EQ(c[1][0], data_iso_de(2));
  // Position 200 is day 400, the last; no extra point was added after it.
  EXPECT_EQ(c[200][0], data_iso_de(400));
}

TEST(AcoesCarteira, RecusasNaOrdem) {
  const TradesPorTeste um = {{"A · a", trades_de({{0, 10}})}};
  struct Caso {
    TradesPorTeste t;
    std::string metodo;
    double dd_max, passo;
    std::string frase;
  };
  // The method is checked before the rest, then the risk figures, then the tests in the order
  // given. The method "atual" does not use the risk figures, so zero and NaN pass there. In the
  // row with two faults the first test is the one named. A first trade without a lot leaves
  // nothing to scale the results by.
  for (const Caso& c : std::vector<Caso>{
           {um, "igual", 300, 0.1, "metodo invalido"},
           {{}, "igual", 0, 0, "metodo invalido"},
           {um, "risco", 0, 0.1, "DD maximo e passo do lote precisam ser maiores que zero"},
           {um, "risco", 300, NAN_, "DD maximo e passo do lote precisam ser maiores que zero"},
           {um, "risco", INF, 0.1, "DD maximo e passo do lote precisam ser maiores que zero"},
           {{}, "risco", 300, 0.1, "escolha pelo menos um teste"},
           {{}, "atual", 0, NAN_, "escolha pelo menos um teste"},
           {{{"A · a", {}}, {"B · b", {}}}, "atual", 0, 0, "A · a: sem trades"},
           {{{"A · a", trades_de({{0, 10}}, 0.0)}, {"B · b", {}}}, "risco", 300, 0.1, "A · a: o primeiro trade tem lote 0"},
           {{{"A · a", trades_de({{0, 10}})}, {"B · b", trades_de({{0, 10}}, 0.0)}}, "atual", 300, 0.1,
            "B · b: o primeiro trade tem lote 0"}})
    EXPECT_EQ(recusa([&] { carteira(c.t, c.metodo, c.dd_max, c.passo); }), c.frase) << c.metodo;
}

TEST(AcoesCarteira, RiscoIgualEDrawdownDaLinhaJunta) {
  // A loses in January, B in March: together they fall less than apart.
  const TradesPorTeste t = {
      {"Beta · b1", trades_de({{0, 100}, {10, -150}, {20, 120}, {30, 40}})},
      {"Alfa · a1", trades_de({{60, 200}, {70, -1000}, {80, 1500}})},
  };
  // Beta gains 100 and then loses 150, a drawdown of 150 at 0.1 lots; the limit of 300 allows
  // twice the lot. Alfa loses 1000 at a single step already.
  Json r = carteira(t, "risco", 300, 0.1);
  std::vector<std::string> chaves;
  for (auto it = r.begin(); it != r.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"robos", "carteira", "correlacao", "curva", "curvas"}));
  // Beta: drawdown 150 at 0.1, so 0.2 for 300. Alfa: 1000 even at one step.
  EXPECT_EQ(forma(r["robos"][0]),
            R"({"teste": "Beta \u00b7 b1", "lote_teste": 0.1, "lote": 0.2, "dd_teste": 150.0, "lucro_teste": 110.0, )"
            R"("ret_dd": 0.73, "dd": 300.0, "lucro": 220.0, "acima_do_limite": false})");
  // The lot cannot go below one step, so the limit is broken; the row says so with
  // `acima_do_limite` and the portfolio is still built.
  EXPECT_EQ(forma(r["robos"][1]),
            R"({"teste": "Alfa \u00b7 a1", "lote_teste": 0.1, "lote": 0.1, "dd_teste": 1000.0, "lucro_teste": 700.0, )"
            R"("ret_dd": 0.7, "dd": 1000.0, "lucro": 700.0, "acima_do_limite": true})");
  EXPECT_EQ(r["carteira"]["dd"], 1000.0);  // Alfa's fall, Beta already ahead
  // The sum of the single drawdowns, 300 and 1000. The joint line is lower because Beta's fall is
  // over before Alfa's begins.
  EXPECT_EQ(r["carteira"]["soma_dd"], 1300.0);
  EXPECT_LT(r["carteira"]["dd"].get<double>(), r["carteira"]["soma_dd"].get<double>());
  EXPECT_EQ(r["carteira"]["lucro"], 920.0);
  EXPECT_EQ(r["carteira"]["trades"], 7);
  // Beta's results count at the doubled lot: wins of 200, 240 and 80, and of 200 and 1500 for
  // Alfa, over losses of 300 and 1000.
  EXPECT_EQ(r["carteira"]["pf"], arredondar((200 + 240 + 80 + 200 + 1500) / 1300.0, 2));
  // Days from the first entry to the last exit: 80, so 80 / 365.25 years.
  EXPECT_EQ(r["carteira"]["ret_dd_ano"], arredondar(920.0 / 1000.0 / (80 / 365.25), 2));
  EXPECT_EQ(r["curvas"].size(), 2u);
  EXPECT_EQ(r["curvas"].begin().key(), "Beta · b1");  // in the order given
  // Also at the new lot: 200 minus 300.
  EXPECT_EQ(forma(r["curvas"]["Beta · b1"][1]), R"(["2024-01-11", -100.0])");
  EXPECT_EQ(r["curva"].back()[1], 920.0);
  // Daily columns sorted by name: the pair is (Alfa, Beta).
  ASSERT_EQ(r["correlacao"].size(), 1u);
  EXPECT_EQ(r["correlacao"][0]["a"], "Alfa · a1");
  EXPECT_EQ(r["correlacao"][0]["b"], "Beta · b1");
}

TEST(AcoesCarteira, LoteAtualUmTesteESemPerdas) {
  // One test, its own lot: the portfolio is the test.
  const TradesPorTeste um = {{"A · a", trades_de({{0, 100}, {1, -40}, {2, 60}}, 0.3)}};
  Json r = carteira(um, "atual", 0, NAN_);  // the lot values are not looked at
  EXPECT_EQ(r["robos"][0]["lote"], 0.3);
  EXPECT_EQ(r["robos"][0]["acima_do_limite"], false);
  EXPECT_EQ(r["carteira"]["dd"], r["robos"][0]["dd"]);
  EXPECT_EQ(r["carteira"]["soma_dd"], r["robos"][0]["dd"]);
  EXPECT_EQ(forma(r["correlacao"]), "[]");
  // Entry and exit within one day: a year of 1/365.25.
  const TradesPorTeste curto = {{"A · a", {trade(0, -10, 0.1), trade(0, 30, 0.1)}}};
  r = carteira(curto, "atual", 0, 0);
  // The loss comes first, so the drawdown is 10, and the profit is 20.
  EXPECT_EQ(r["carteira"]["ret_dd"], 2.0);
  EXPECT_EQ(r["carteira"]["ret_dd_ano"], arredondar(20.0 / 10.0 * 365.25, 2));
  // Results that never fall below their peak: no drawdown, no ratio, the lot kept.
  const TradesPorTeste sobe = {{"A · a", trades_de({{0, 10}, {1, 0}, {2, 5}})}, {"B · b", trades_de({{0, 1}, {1, 1}, {2, 1}})}};
  // The second set adds the same amount each day, so it has no spread and a correlation with it
  // could only be a division by zero.
  r = carteira(sobe, "risco", 300, 0.1);
  EXPECT_TRUE(r["robos"][0]["ret_dd"].is_null());
  EXPECT_EQ(r["robos"][0]["lote"], 0.1);
  EXPECT_TRUE(r["carteira"]["ret_dd"].is_null());
  EXPECT_TRUE(r["carteira"]["ret_dd_ano"].is_null());
  // Without a losing trade the profit factor has no divisor; it is null here and not infinite.
  EXPECT_TRUE(r["carteira"]["pf"].is_null());  // no losing trade
  // B's daily column never varies: its pair is left out.
  EXPECT_EQ(forma(r["correlacao"]), "[]");
}

TEST(AcoesCarteira, CorrelacoesDaMaiorParaAMenor) {
  const TradesPorTeste t = {
      {"C", trades_de({{0, 1}, {1, 2}, {2, 3}, {3, 4}})},
      {"A", trades_de({{0, 2}, {1, 4}, {2, 6}, {3, 8}})},
      {"B", trades_de({{0, 4}, {1, 3}, {2, 2}, {3, 1}})},
  };
  Json r = carteira(t, "atual", 0, 0);
  // A is always twice C, which gives 1.0, and B falls while they rise. The names inside a pair are
  // in order, and the two pairs at -1.0 follow the order of their names.
  EXPECT_EQ(forma(r["correlacao"]),
            R"([{"a": "A", "b": "C", "c": 1.0}, {"a": "A", "b": "B", "c": -1.0}, {"a": "B", "b": "C", "c": -1.0}])");
  EXPECT_EQ(r["robos"][0]["teste"], "C");  // the rows keep the order given
}

// ============================================================ walk-forward actions

namespace {

// The 3 x 3 grid sheet of the walk-forward fixture: x in {10, 12, 14}, y in
// {1, 2, 3}, passes 1 to 9, recovery factor rf[k] and profit
// 100 * (rf[k] - lucro0), 300 trades each.
std::string grade_wf(const std::vector<double>& rf, double lucro0) {
  // The quotient k / 3 chooses x and the remainder k % 3 chooses y, so pass 9 lies at x = 14, y =
  // 3. `lucro0` moves the zero of the profit: with 4, a recovery factor of 2 is a loss of 200.
  std::vector<std::vector<std::string>> passes;
  for (int k = 0; k < 9; ++k) {
    const double lucro = 100 * (rf[k] - lucro0);
    std::vector<std::string> p = {std::to_string(k + 1), formato_g(10000 + lucro, 10), formato_g(lucro, 10),
                                  formato_g(lucro / 300, 10), "1.5", formato_g(rf[k], 10), "0.1", "0", "5", "300",
                                  std::to_string(10 + 2 * (k / 3)), std::to_string(1 + k % 3)};
    passes.push_back(p);
  }
  return planilha({"x", "y"}, passes);
}

// The walk-forward of the fixture: four windows of 12 + 3 months over
// 2019-2020, base label "cruz", saved in the program folder.
struct WalkForward {
  // The folder comes first, since the queue's file and the plan are created inside it.
  apoio::PastaTemporaria d;
  Fila fila{d / "dados/fila.db", 2, 5.0};
  walkforward::Plano plano;
  std::vector<TesteMT5> testes;
  fs::path arq;

  explicit WalkForward(const std::string& bateria = "wf_cruz", const std::string& rotulo = "cruz") {
    CamposTeste c;
    c.robo = "Experts\\Cruzamento.ex5";
    c.simbolo = "EURUSD";
    c.periodo = "H1";
    c.inicio = "2019.01.01";
    c.fim = "2021.01.01";
    c.parametros["a"] = Json(1);
    c.parametros["x"] = Faixa{Json(10), Json(2), Json(14)};
    c.parametros["y"] = Faixa{Json(1), Json(1), Json(3)};
    c.otimizacao = 1;
    c.rotulo = rotulo;
    // 24 months less the first 12 in sample leave room for four tests of 3 months. The call gives
    // back the plan and its tests together, and they belong together: the plan holds the ids of
    // exactly these tests.
    std::tie(plano, testes) = walkforward::montar(TesteMT5(c), bateria, 12, 3);
    arq = walkforward::caminho_plano(d.caminho(), bateria);
    // The plan is written here and the tests are left for the caller to queue, which lets a test
    // look at the state in between.
    plano.salvar(arq);
  }

  // The tester's sheets: in sample the plateau lies at (14, 3) in windows 1
  // and 3 and at (10, 1) in 2 and 4.
  std::string folha(const std::string& id) const {
    // The first list grows towards the last grid point and the second towards the first, so the
    // best area changes corner from window to window.
    const std::vector<double> subida = {0, 1, 2, 1, 2, 3, 2, 3, 4}, descida = {4, 3, 2, 3, 2, 1, 2, 1, 0};
    // Out of sample the chosen point gets 6, above six of the other eight points, a rank of 0.75.
    // It is good but not the best.
    const std::vector<double> fora_bom_14_3 = {0, 1, 2, 3, 4, 5, 7, 8, 6}, fora_bom_10_1 = {6, 0, 1, 2, 3, 4, 5, 7, 8};
    // The bad window: the chosen point gets 2, above two of the eight others, a rank of 0.25.
    const std::vector<double> fora_ruim_10_1 = {2, 0, 1, 3, 4, 5, 6, 7, 8};
    for (size_t w = 0; w < plano.janelas.size(); ++w) {
      if (plano.janelas[w].is_id == id) return grade_wf(w % 2 == 0 ? subida : descida, 0);
      // Index 3 is the last window and the only one with the bad sheet. The zero at 4 makes the
      // profit there negative.
      if (plano.janelas[w].oos_id == id)
        return grade_wf(w == 3 ? fora_ruim_10_1 : (w % 2 == 0 ? fora_bom_14_3 : fora_bom_10_1), 4);
    }
    return "";
  }

  // Finishes the reserved optimization with its sheet.
  void concluir(const Reserva& r) {
    const fs::path p = d / "dados/relatorios" / r.bateria / (r.id + ".xml");
    // The sheet is written before the test is concluded, because the actions read the stored path
    // of any test that counts as finished.
    apoio::escrever(p, folha(r.id));
    fila.concluir(r, plataforma::texto_utf8(p));
  }
};

}  // namespace

TEST(AcoesWalkForward, LimpezaDeNumerosEMetricas) {
  struct Caso {
    Json v;
    std::string esperado;
  };
  // JSON has no infinity or NaN, so an infinite value becomes the text "inf", whatever its sign,
  // and NaN becomes null. Texts that hold numbers are read, anything else is null. Whole numbers
  // come out as reals, rounded like the others to four decimals.
  for (const Caso& c : std::vector<Caso>{{3, "3.0"},
                                         {"2.5", "2.5"},
                                         {0.123449, "0.1234"},
                                         {0.12345, "0.1235"},  // 0.12345 lies just above the half
                                         {true, "1.0"},
                                         {NAN_, "null"},
                                         {INF, "\"inf\""},
                                         {-INF, "\"inf\""},
                                         {"inf", "\"inf\""},
                                         {nullptr, "null"},
                                         {"abc", "null"},
                                         {Json::array({1}), "null"},
                                         {Json::object(), "null"}})
    EXPECT_EQ(forma(_num_ou_none(c.v)), c.esperado) << forma(c.v);

  // No list at all and an empty list mean the same thing: no metrics. So a window without a report
  // needs no special care from the caller.
  EXPECT_TRUE(_metricas_limpas(nullptr).is_null());
  const std::vector<Trade> nenhum;
  EXPECT_TRUE(_metricas_limpas(&nenhum).is_null());
  const std::vector<Trade> so_ganhos = {trade(0, 10), trade(1, 20)};
  Json m = _metricas_limpas(&so_ganhos);
  // Only winning trades, so the profit factor is infinite and arrives as text; a page has to
  // expect both kinds in this field.
  EXPECT_EQ(m["pf"], "inf");
  EXPECT_EQ(m["trades"], 2.0);
  std::vector<std::string> chaves;
  for (auto it = m.begin(); it != m.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"trades", "lucro", "pf", "dd", "ret_dd", "ret_dd_ano", "acerto",
                                              "acerto_empate", "folga", "ganho_medio", "perda_media", "zerados",
                                              "anos_negativos"}));
}

TEST(AcoesWalkForward, DoPlanoSalvoAteOsTicksReais) {
  WalkForward w;
  const std::string B = "wf_cruz";

  // Saved, nothing queued yet.
  Json e = wf_estado(w.fila, w.arq);
  EXPECT_EQ(forma(e),
            R"({"bateria": "wf_cruz", "robo": "Cruzamento", "simbolo": "EURUSD", "periodo": "H1", "inicio": "2019.01.01", )"
            R"("fim": "2021.01.01", "params": ["x", "y"], "is_meses": 12, "oos_meses": 3, "tipo": "movel", "janelas": 4, )"
            R"("otim_feitas": 0, "otim_total": 8, "escolhidas": 0, "conf_feitas": 0, "etapa": "sem_testes"})");
  // Four windows with an in-sample and an out-of-sample optimization each.
  ASSERT_EQ(w.fila.adicionar(B, w.testes, "walk-forward"), 8);
  EXPECT_EQ(wf_estado(w.fila, w.arq)["etapa"], "otimizando");
  // Nothing finished: no window can be chosen, the plan is saved anyway.
  EXPECT_EQ(recusa([&] { wf_analisar(w.fila, w.arq); }),
            "nenhuma janela teve escolha (poucos trades ou otimizacoes ainda nao terminaram)");
  // The refusal came before any confirmation was built.
  EXPECT_EQ(w.fila.testes(B + "_oos").size(), 0u);
  EXPECT_EQ(recusa([&] { wf_ticks(w.fila, w.arq); }), "ainda nao ha escolha: use antes 'Escolher por janela'");

  // The optimizations run; only window 1's in-sample one counts first.
  std::map<std::string, Reserva> reservas;
  while (auto r = w.fila.reservar("T1")) reservas.emplace(r->id, *r);
  ASSERT_EQ(reservas.size(), 8u);
  w.concluir(reservas.at(w.plano.janelas[0].is_id));
  e = wf_estado(w.fila, w.arq);
  EXPECT_EQ(e["otim_feitas"], 1);
  EXPECT_EQ(e["etapa"], "otimizando");
  for (const auto& [id, r] : reservas)
    if (id != w.plano.janelas[0].is_id) w.concluir(r);
  e = wf_estado(w.fila, w.arq);
  EXPECT_EQ(e["otim_feitas"], 8);
  // All optimizations are done and no window has a choice yet, so the next step belongs to the
  // user and nothing is running.
  EXPECT_EQ(e["etapa"], "escolher");

  // Before any confirmation: the result without out-of-sample trades.
  Json antes = wf_resultado(w.fila, w.arq);
  EXPECT_TRUE(antes["oos"].is_null());
  EXPECT_EQ(forma(antes["curva"]), "[]");
  EXPECT_TRUE(antes["atual"].is_null());
  for (const Json& j : antes["janelas"]) {
    EXPECT_EQ(j["confirmado"], false);
    EXPECT_TRUE(j["lucro_is"].is_null());  // NaN until the analysis
    EXPECT_EQ(forma(j["escolha"]), "{}");
  }

  // The analysis: one choice per window, the confirmations in B_oos.
  EXPECT_EQ(wf_analisar(w.fila, w.arq), 4);
  EXPECT_EQ(w.fila.testes(B + "_oos").size(), 4u);
  EXPECT_EQ(wf_analisar(w.fila, w.arq), 0);  // the same choices: nothing new
  e = wf_estado(w.fila, w.arq);
  EXPECT_EQ(e["escolhidas"], 4);
  EXPECT_EQ(e["etapa"], "confirmando");
  walkforward::Plano lido = walkforward::Plano::ler(w.arq);
  // In the last window the in-sample results peak at the first grid point, x = 10 and y = 1.
  EXPECT_EQ(forma(lido.janelas[3].escolha), R"({"x": 10, "y": 1})");

  Json meio = wf_resultado(w.fila, w.arq);
  EXPECT_TRUE(meio["oos"].is_null());
  EXPECT_EQ(forma(meio["atual"]), "{\"n\": 4, \"otimiza\": \"" + lido.janelas[3].is_inicio + " \\u2013 " +
                                       lido.janelas[3].is_fim + "\", \"escolha\": {\"x\": 10, \"y\": 1}}");

  // The confirmations run on a stand-in terminal.
  const fs::path terminal = w.d / "T1";
  apoio::terminal_substituto(terminal, "[*]\nduracao_s=0\nimagens=0\n");
  int n = 0;
  // Remembers the report of each window, so that one particular report can be taken away further
  // down.
  std::map<std::int64_t, std::string> relatorio_da_janela;
  while (auto r = w.fila.reservar("T1")) {
    const fs::path rel = rodar_no_terminal(terminal, w.d / "dados/relatorios", r->bateria, r->teste);
    w.fila.concluir(*r, plataforma::texto_utf8(rel));
    // Matches by the confirmation's id, the only link between a queue row and its window.
    for (const auto& j : lido.janelas)
      if (j.confirmacao_id == r->id) relatorio_da_janela[j.n] = plataforma::texto_utf8(rel);
    if (++n == 1) {
      EXPECT_EQ(wf_estado(w.fila, w.arq)["conf_feitas"], 1);
    }
  }
  ASSERT_EQ(n, 4);
  EXPECT_EQ(wf_estado(w.fila, w.arq)["etapa"], "pronto");

  Json r = wf_resultado(w.fila, w.arq);
  std::vector<std::string> chaves;
  for (auto it = r.begin(); it != r.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"estado", "resumo", "oos", "veredito", "overfit", "estabilidade", "atual",
                                              "janelas", "curva", "texto"}));
  EXPECT_EQ(r["estado"]["etapa"], "pronto");
  EXPECT_EQ(r["resumo"]["janelas"], 4.0);
  // One window in four, the last, has its chosen point in the lower half out of sample.
  EXPECT_EQ(r["resumo"]["pbo"], 0.25);
  ASSERT_TRUE(r["oos"].is_object());
  const Json& oos = r["oos"];
  ASSERT_EQ(r["janelas"].size(), 4u);
  double trades_janelas = 0;
  for (const Json& j : r["janelas"]) {
    EXPECT_EQ(j["confirmado"], true);
    // Summed over the windows, to be compared with the joint figure: no trade may be lost or
    // counted twice.
    trades_janelas += j["oos_trades"].get<double>();
    std::vector<std::string> cj;
    for (auto it = j.begin(); it != j.end(); ++it) cj.push_back(it.key());
    EXPECT_EQ(cj, (std::vector<std::string>{"n", "otimiza", "testa", "escolha", "lucro_is", "lucro_oos", "rank_oos",
                                            "confirmado", "oos_trades", "oos_lucro", "oos_pf", "oos_dd"}));
  }
  EXPECT_EQ(oos["trades"].get<double>(), trades_janelas);
  EXPECT_EQ(r["resumo"]["oos_trades"], oos["trades"]);
  // The chosen point has a recovery factor of 4 in sample, and the profit there is 100 times that.
  EXPECT_EQ(r["janelas"][0]["lucro_is"], 400.0);
  // Out of sample 100 * (2 - 4), from the bad sheet.
  EXPECT_EQ(r["janelas"][3]["lucro_oos"], -200.0);
  EXPECT_EQ(r["janelas"][3]["rank_oos"], 0.25);
  EXPECT_EQ(r["janelas"][0]["testa"], lido.janelas[0].oos_inicio + " \xE2\x80\x93 " + lido.janelas[0].oos_fim);
  EXPECT_FALSE(r["curva"].empty());
  EXPECT_EQ(r["veredito"]["itens"].size(), 5u);
  for (const Json& item : r["veredito"]["itens"])
    EXPECT_TRUE(item["valor"].is_null() || item["valor"].is_number() || item["valor"] == "inf") << forma(item);
  EXPECT_EQ(r["overfit"]["total"], 4);
  EXPECT_EQ(r["estabilidade"].size(), 2u);
  EXPECT_NE(r["texto"].get<std::string>().find("Walk-forward 'wf_cruz'"), std::string::npos);
  EXPECT_EQ(escrever_json(r).find("NaN"), std::string::npos);  // the page can parse it

  // One report gone: a warning, that window not confirmed, an answer still.
  fs::remove(plataforma::caminho_utf8(relatorio_da_janela.at(2)));
  {
    // Collects the log of this block only, so messages from earlier steps cannot count.
    apoio::CapturaLog log;
    Json sem = wf_resultado(w.fila, w.arq);
    EXPECT_EQ(log.contar("walk-forward wf_cruz: relatorio da janela 2 ilegivel ("), 1);
    // Exactly one report in total is unreadable: the other windows are still read after the
    // failure.
    EXPECT_EQ(log.contar("ilegivel"), 1);
    EXPECT_EQ(sem["janelas"][1]["confirmado"], false);
    EXPECT_TRUE(sem["janelas"][1]["oos_trades"].is_null());
    EXPECT_EQ(sem["janelas"][0]["confirmado"], true);
    // The joint figures drop by just the trades of the missing window.
    EXPECT_EQ(sem["oos"]["trades"].get<double>(), trades_janelas - r["janelas"][1]["oos_trades"].get<double>());
    EXPECT_EQ(sem["veredito"]["nivel"], "parcial");
  }

  // The last window's parameters in real ticks, over the whole period.
  Json t = wf_ticks(w.fila, w.arq);
  EXPECT_EQ(forma(t), R"({"bateria": "wf_cruz_ticks", "novos": 1})");
  std::vector<Json> em_ticks = w.fila.testes(std::string("wf_cruz_ticks"));
  ASSERT_EQ(em_ticks.size(), 1u);
  // A single test with fixed values over the whole period of the plan, not over its last window.
  TesteMT5 real = TesteMT5::de_dict(ler_json(em_ticks[0]["spec"].get<std::string>()));
  EXPECT_EQ(real.modelo, 4);
  EXPECT_EQ(real.otimizacao, 0);
  EXPECT_EQ(real.inicio, "2019.01.01");
  EXPECT_EQ(real.fim, "2021.01.01");
  EXPECT_EQ(real.rotulo, "cruz_atual_ticks");
  // The ranges have become the chosen values, and the input without a range keeps its own.
  EXPECT_EQ(forma(real.para_dict()["parametros"]), R"({"a": 1, "x": 10, "y": 1})");
  // The same parameters give the same test id, so a second call queues nothing.
  EXPECT_EQ(forma(wf_ticks(w.fila, w.arq)), R"({"bateria": "wf_cruz_ticks", "novos": 0})");
}

TEST(AcoesWalkForward, CasosDeBordaDoPlano) {
  // A 40-character battery and an empty label; only window 2 has a choice,
  // and a range input the choice does not name is left out.
  const std::string b40(40, 'w');
  WalkForward w(b40, "");
  w.plano.janelas[1].escolha = Json{{"x", 12}};
  // The actions read the plan from its file, so the change in memory counts only after it is
  // saved.
  w.plano.salvar(w.arq);
  Json t = wf_ticks(w.fila, w.arq);
  EXPECT_EQ(t["bateria"], std::string(34, 'w') + "_ticks");
  TesteMT5 real = TesteMT5::de_dict(ler_json(w.fila.testes(std::string(34, 'w') + "_ticks")[0]["spec"].get<std::string>()));
  EXPECT_EQ(real.rotulo, "wf_atual_ticks");
  // y was a range and has no chosen value, so there is nothing to fix it at; the robot's own
  // default then applies.
  EXPECT_EQ(forma(real.para_dict()["parametros"]), R"({"a": 1, "x": 12})");

  // Rows of both batteries gone: "sem_testes", whatever the windows say.
  EXPECT_EQ(wf_estado(w.fila, w.arq)["etapa"], "sem_testes");
  // The choice is read from the plan and the tests from the queue, so the count stays even without
  // any rows.
  EXPECT_EQ(wf_estado(w.fila, w.arq)["escolhidas"], 1);

  // Unreadable plan files reach the caller.
  apoio::escrever(w.d / "dados/walkforward/ruim.json", "{\"bateria\": ");
  EXPECT_THROW(wf_estado(w.fila, w.d / "dados/walkforward/ruim.json"), ErroJSON);
  EXPECT_THROW(wf_resultado(w.fila, w.d / "dados/walkforward/nao_existe.json"), ErroSO);
}

// ============================================================ settings

TEST(AcoesConfig, TabelaDasEditaveis) {
  std::vector<std::string> chaves;
  // Joins key, kind and limits into one text per setting, so a single comparison also covers their
  // order and the absence of further settings.
  for (const Editavel& e : CONFIG_EDITAVEL) chaves.push_back(e.chave + ":" + e.tipo + ":" + forma(e.limites));
  EXPECT_EQ(chaves, (std::vector<std::string>{
                        "modo:escolha:[\"auto\", \"mcp\", \"classico\"]", "quantos:quantos:null",
                        "cpu_max_pct:numero:[10, 100]", "timeout_min:numero:[5, 600]",
                        "espaco_minimo_gb:numero:[1, 2000]", "reserva_piso_gb:numero:[2, 64]",
                        "reserva_pct:numero:[0, 50]", "limpeza_automatica:sim_nao:null",
                        "avisos_na_tela:sim_nao:null", "ticks_automatico:sim_nao:null", "ia_modelo:modelo:null"}));
}

TEST(AcoesConfig, FrasesDaValidacao) {
  struct Caso {
    Json mudancas;
    std::int64_t terminais;
    std::string esperado;  // the stored form, or "!" + the refusal
  };
  const std::string m81(81, 'a');
  // `terminais` is the upper end for `quantos` and counts as at least 1. That setting takes whole
  // numbers only, so 2.0 is refused although "3" is accepted; the other numbers take decimals with
  // a comma and lose an empty fraction, 60.0 becoming 60. NaN fails the limits because it lies
  // within none. Yes-or-no settings take booleans alone, neither 1 nor "sim". With several faults
  // the first in the request's order is reported, not the first in the table of settings.
  const std::vector<Caso> casos = {
      {Json::object(), 4, "!nada para salvar"},
      {Json::array({1}), 4, "!nada para salvar"},
      {Json{{"terminais", Json::array()}}, 4, "!configuracao que nao pode ser mudada pela tela: terminais"},
      {Json{{"espera_testador_s", 300}}, 4, "!configuracao que nao pode ser mudada pela tela: espera_testador_s"},
      {Json{{"modo", "MCP"}}, 4, "!modo: escolha entre auto, mcp, classico"},
      {Json{{"modo", "mcp"}}, 4, R"({"modo": "mcp"})"},
      {Json{{"avisos_na_tela", 1}}, 4, "!avisos_na_tela: sim ou nao"},
      {Json{{"avisos_na_tela", "sim"}}, 4, "!avisos_na_tela: sim ou nao"},
      {Json{{"avisos_na_tela", false}}, 4, R"({"avisos_na_tela": false})"},
      {Json{{"ia_modelo", "llama3.1:8b"}}, 4, R"({"ia_modelo": "llama3.1:8b"})"},
      {Json{{"ia_modelo", "library/qwen2.5-coder:7b"}}, 4, R"({"ia_modelo": "library/qwen2.5-coder:7b"})"},
      {Json{{"ia_modelo", "meu modelo"}}, 4, "!modelo da IA invalido"},
      {Json{{"ia_modelo", ""}}, 4, "!modelo da IA invalido"},
      {Json{{"ia_modelo", m81}}, 4, "!modelo da IA invalido"},
      {Json{{"ia_modelo", "qwen\n"}}, 4, "!modelo da IA invalido"},
      {Json{{"ia_modelo", 7}}, 4, "!modelo da IA invalido"},
      {Json{{"quantos", "auto"}}, 4, R"({"quantos": "auto"})"},
      {Json{{"quantos", "3"}}, 4, R"({"quantos": 3})"},
      {Json{{"quantos", " +3 "}}, 4, R"({"quantos": 3})"},
      {Json{{"quantos", 3}}, 4, R"({"quantos": 3})"},
      {Json{{"quantos", 4}}, 4, R"({"quantos": 4})"},
      {Json{{"quantos", 5}}, 4, "!quantos MT5: de 1 a 4 (os MT5 de teste preparados)"},
      {Json{{"quantos", 0}}, 4, "!quantos MT5: de 1 a 4 (os MT5 de teste preparados)"},
      {Json{{"quantos", "99999999999999999999"}}, 4, "!quantos MT5: de 1 a 4 (os MT5 de teste preparados)"},
      {Json{{"quantos", 2.0}}, 4, "!quantos MT5: 'auto' ou um numero"},
      {Json{{"quantos", "2.5"}}, 4, "!quantos MT5: 'auto' ou um numero"},
      {Json{{"quantos", "Auto"}}, 4, "!quantos MT5: 'auto' ou um numero"},
      {Json{{"quantos", nullptr}}, 4, "!quantos MT5: 'auto' ou um numero"},
      {Json{{"quantos", true}}, 4, "!quantos MT5: 'auto' ou um numero"},
      {Json{{"quantos", 1}}, 0, R"({"quantos": 1})"},
      {Json{{"quantos", 2}}, 0, "!quantos MT5: de 1 a 1 (os MT5 de teste preparados)"},
      {Json{{"cpu_max_pct", "75"}}, 4, R"({"cpu_max_pct": 75})"},
      {Json{{"cpu_max_pct", "75,5"}}, 4, R"({"cpu_max_pct": 75.5})"},
      {Json{{"cpu_max_pct", 100}}, 4, R"({"cpu_max_pct": 100})"},
      {Json{{"cpu_max_pct", 100.5}}, 4, "!cpu_max_pct: entre 10 e 100"},
      {Json{{"timeout_min", 60.0}}, 4, R"({"timeout_min": 60})"},
      {Json{{"timeout_min", " 1e2 "}}, 4, R"({"timeout_min": 100})"},
      {Json{{"reserva_pct", 0}}, 4, R"({"reserva_pct": 0})"},
      {Json{{"timeout_min", "abc"}}, 4, "!timeout_min: tem que ser numero"},
      {Json{{"timeout_min", "nan"}}, 4, "!timeout_min: entre 5 e 600"},
      {Json{{"timeout_min", "inf"}}, 4, "!timeout_min: entre 5 e 600"},
      {Json{{"espaco_minimo_gb", true}}, 4, "!espaco_minimo_gb: tem que ser numero"},
      {Json{{"espaco_minimo_gb", nullptr}}, 4, "!espaco_minimo_gb: tem que ser numero"},
      // All or nothing: the first refusal in order is the answer.
      {Json{{"modo", "auto"}, {"cpu_max_pct", 5}}, 4, "!cpu_max_pct: entre 10 e 100"},
      {Json{{"cpu_max_pct", 5}, {"modo", "x"}}, 4, "!cpu_max_pct: entre 10 e 100"},
      {Json{{"ticks_automatico", false}, {"timeout_min", "90"}}, 4, R"({"ticks_automatico": false, "timeout_min": 90})"},
  };
  // A refusal is marked with "!", so one column can hold both outcomes. Other kinds of errors are
  // not caught and fail the test.
  for (const Caso& c : casos) {
    std::string obtido;
    try {
      obtido = forma(validar_config(c.mudancas, c.terminais));
    } catch (const ErroDeAcao& e) {
      obtido = std::string("!") + e.what();
    }
    EXPECT_EQ(obtido, c.esperado) << forma(c.mudancas);
  }
}

TEST(AcoesConfig, SalvarReescreveSoAsMudancas) {
  apoio::PastaTemporaria d;
  const fs::path arq = d / "agente.json";
  // A byte-order mark, a comment key, accents escaped and raw: out comes the
  // same object with the changes, no mark, accents raw, a final line end; the
  // lines end as the platform's text files do (CR LF on Windows), as the
  // trader edits the file.
  apoio::escrever(arq, "\xEF\xBB\xBF{\"terminais\": [\"C:\\\\MT5\\\\Jo\\u00e3o\"], \"_comentario\": \"n\xC3\xA3o mexa\", "
                       "\"timeout_min\": 60}");
  // The return value holds only the changes in their stored form, not the whole file.
  Json r = salvar_config(arq, Json{{"timeout_min", "90"}, {"ticks_automatico", false}}, 1);
  EXPECT_EQ(forma(r), R"({"timeout_min": 90, "ticks_automatico": false})");
  EXPECT_EQ(apoio::ler(arq), apoio::texto_do_sistema(
                                "{\n"
                                "  \"terminais\": [\n"
                                "    \"C:\\\\MT5\\\\Jo\xC3\xA3o\"\n"
                                "  ],\n"
                                "  \"_comentario\": \"n\xC3\xA3o mexa\",\n"
                                "  \"timeout_min\": 90,\n"
                                "  \"ticks_automatico\": false\n"
                                "}\n"));
  // Loads the result with the agent's own reader: what the screen writes must be accepted there.
  EXPECT_EQ(carregar(arq).timeout_min, 90.0);

  // A refusal touches nothing; neither does a file that is not JSON.
  const std::string antes = apoio::ler(arq);
  EXPECT_EQ(recusa([&] { salvar_config(arq, Json{{"timeout_min", 1}}, 1); }), "timeout_min: entre 5 e 600");
  EXPECT_EQ(apoio::ler(arq), antes);
  apoio::escrever(d / "ruim.json", "{\"a\": ");
  EXPECT_THROW(salvar_config(d / "ruim.json", Json{{"timeout_min", 10}}, 1), ErroJSON);
  EXPECT_EQ(apoio::ler(d / "ruim.json"), "{\"a\": ");
  apoio::escrever(d / "lista.json", "[1]");
  // Valid JSON that is not an object has no place for the settings; it is left as it was and not
  // replaced.
  EXPECT_THROW(salvar_config(d / "lista.json", Json{{"timeout_min", 10}}, 1), ErroTipo);
  EXPECT_EQ(apoio::ler(d / "lista.json"), "[1]");

  // No file yet: it holds only the changes.
  salvar_config(d / "novo.json", Json{{"modo", "auto"}}, 0);
  EXPECT_EQ(apoio::ler(d / "novo.json"), apoio::texto_do_sistema("{\n  \"modo\": \"auto\"\n}\n"));
  // Nothing but the settings file is left in the folder.
  std::vector<std::string> nomes;
  for (const auto& e : fs::directory_iterator(d.caminho())) nomes.push_back(e.path().filename().string());
  // A folder is listed in no fixed order. The comparison afterwards also catches a temporary or
  // lock file left behind by a save.
  std::sort(nomes.begin(), nomes.end());
  EXPECT_EQ(nomes, (std::vector<std::string>{"agente.json", "lista.json", "novo.json", "ruim.json"}));
}

TEST(AcoesConfig, OitoGravacoesAoMesmoTempoNaoPerdemNada) {
  apoio::PastaTemporaria d;
  const fs::path arq = d / "agente.json";
  apoio::escrever(arq, "{\"terminais\": []}\n");
  // Each thread changes a key of its own. A save reads the file, changes it and writes it back, so
  // two of them overlapping without a lock would lose the key of one.
  const std::vector<Json> mudancas = {
      {{"modo", "mcp"}},           {{"cpu_max_pct", 80}},       {{"timeout_min", 90}},
      {{"espaco_minimo_gb", 20}},  {{"reserva_piso_gb", 8}},     {{"reserva_pct", 15}},
      {{"limpeza_automatica", true}}, {{"ia_modelo", "llama3.1:8b"}}};
  std::vector<std::thread> threads;
  std::atomic<int> falhas{0};
  for (const Json& m : mudancas)
    threads.emplace_back([&, m] {
      // An exception that leaves a thread ends the whole program, so errors are caught and counted
      // instead.
      try {
        for (int i = 0; i < 10; ++i) salvar_config(arq, m, 1);
      } catch (...) {
        ++falhas;
      }
    });
  // The file is read only after the last writer has finished.
  for (auto& t : threads) t.join();
  EXPECT_EQ(falhas.load(), 0);
  Json final = ler_json_arquivo(arq);
  EXPECT_EQ(final["terminais"], Json::array());
  for (const Json& m : mudancas)
    for (auto it = m.begin(); it != m.end(); ++it) EXPECT_EQ(final[it.key()], *it) << it.key();
  // The eight changed keys and `terminais`, which no thread touched and which must survive the
  // eighty saves.
  EXPECT_EQ(final.size(), 9u);
}
