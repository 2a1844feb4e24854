/*
 * Checks that the JSON writer gives exact text and that the reader keeps what such text needs: key
 * order, number kinds and valid UTF-8. Much of it compares two routes to one answer: reading then
 * writing, membros_json against ler_json, and appended or piecewise output against escrever_json.
 * A change in the writer's format therefore reaches many tests, while the tables of literal texts
 * pin the format itself. Errors count as results too, since both readers must refuse a damaged
 * object text with the same message.
 */
#include "quorvex/nucleo/json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/erros.hpp"

using namespace quorvex;

TEST(EscritorJson, FormasDosValores) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Caso {
    Json valor;
    const char* texto;
  };
  std::vector<Caso> casos = {
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {Json{{"a", 1}, {"b", Json::array({1, 2})}}, "{\"a\": 1, \"b\": [1, 2]}"},
      {Json("a\"b\\c/d"), "\"a\\\"b\\\\c/d\""},
      {Json("\b\f\n\r\t\x01\x1f"), "\"\\b\\f\\n\\r\\t\\u0001\\u001f\""},
      {Json("\x7f"), "\"\\u007f\""},
      {Json("\xC3\xB4"), "\"\\u00f4\""},
      {Json("\xF0\x9F\x98\x80"), "\"\\ud83d\\ude00\""},
      {Json(true), "true"},
      {Json(false), "false"},
      {Json(nullptr), "null"},
      {Json(-42), "-42"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(10000.0), "10000.0"},
      {Json(0.1), "0.1"},
      {Json(0.0001), "0.0001"},
      {Json(-0.0), "-0.0"},
      {Json(1e-05), "1e-05"},
      {Json(1e16), "1e+16"},
      {Json(9999999999999998.0), "9999999999999998.0"},
      {Json(1.2345678901234568e+17), "1.2345678901234568e+17"},
      {Json(123.456), "123.456"},
      {Json(5e-324), "5e-324"},
      {Json(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Json(std::nan("")), "NaN"},
      {Json(inf), "Infinity"},
      {Json(-inf), "-Infinity"},
  };
  for (const auto& c : casos) EXPECT_EQ(escrever_json(c.valor), c.texto);
}

TEST(EscritorJson, Opcoes) {
  Json v = {{"b", 1}, {"a", {{"z", 1}, {"Z", 2}}}, {"\xC3\xA9", Json::array({1, Json::object()})}};
  OpcoesJson ordenado;
  // Sorting reaches nested objects and goes by byte value, so "Z" (0x5A) precedes "z" (0x7A) and
  // the key starting with 0xC3 lands last. Without it keys keep insertion order, as the indented
  // case below shows.
  ordenado.ordenar_chaves = true;
  EXPECT_EQ(escrever_json(v, ordenado), "{\"a\": {\"Z\": 2, \"z\": 1}, \"b\": 1, \"\\u00e9\": [1, {}]}");

  OpcoesJson utf8;
  // Only the escapes JSON itself demands remain: the newline is still written as \n, while the
  // accented letter and 0x7f pass through raw.
  utf8.so_ascii = false;
  EXPECT_EQ(escrever_json(Json("\xC3\xA9\x7f\n"), utf8), "\"\xC3\xA9\x7f\\n\"");

  OpcoesJson recuo;
  // An empty object stays {} on one line even when indented.
  recuo.recuo = 2;
  EXPECT_EQ(escrever_json(v, recuo),
            "{\n  \"b\": 1,\n  \"a\": {\n    \"z\": 1,\n    \"Z\": 2\n  },\n  \"\\u00e9\": [\n    1,\n    {}\n  ]\n}");

  OpcoesJson compacto;
  compacto.compacto = true;
  EXPECT_EQ(escrever_json(Json{{"a", Json::array({1, 2})}}, compacto), "{\"a\":[1,2]}");
}

TEST(EscritorJson, EstritoSemNumerosQueOJsonNaoTem) {
  const double inf = std::numeric_limits<double>::infinity();
  OpcoesJson estrito;
  estrito.estrito = true;
  estrito.so_ascii = false;
  // NaN turns into null and the infinities into texts, also inside the list. The "t" member shows
  // that a real text "inf" is written the same way, so the output alone cannot tell the two apart.
  const Json v = {{"nan", std::nan("")}, {"mais", inf}, {"menos", -inf}, {"lista", Json::array({1.5, -inf, 1e308})},
                  {"n", 0.1}, {"i", 7}, {"t", "inf"}};
  EXPECT_EQ(escrever_json(v, estrito),
            R"({"nan": null, "mais": "inf", "menos": "-inf", "lista": [1.5, "-inf", 1e+308], "n": 0.1, "i": 7, "t": "inf"})");
  // What is already strict comes out byte for byte as without the option.
  Json finito = v;
  finito.erase("nan");
  finito.erase("mais");
  finito.erase("menos");
  finito["lista"] = Json::array({1.5, 1e308});
  OpcoesJson solto;
  solto.so_ascii = false;
  EXPECT_EQ(escrever_json(finito, estrito), escrever_json(finito, solto));
  EXPECT_TRUE(finito_json(finito));
  EXPECT_FALSE(finito_json(v));
  // The search goes down through arrays and objects; a text that spells NaN, next, is no number
  // and passes.
  EXPECT_FALSE(finito_json(Json::array({Json::object({{"a", Json::array({std::nan("")})}})})));
  EXPECT_TRUE(finito_json(Json("NaN")));
}

TEST(EscritorJson, RecusaTextoQueNaoEUtf8) { EXPECT_THROW(escrever_json(Json("\xFF")), ErroDecodificacao); }

TEST(LeitorJson, GuardaOrdemETiposDosNumeros) {
  // A fraction or an exponent makes a double, so 1.0 and 1E2 are floats though whole. Integers
  // keep 64 bits: m is 2^64 - 1 and n is -2^63. Past that, big falls back to a double, and 1e400
  // overflows to infinity instead of failing.
  Json v = ler_json("{\"z\": 1, \"a\": 1.0, \"m\": 18446744073709551615, \"n\": -9223372036854775808, "
                    "\"g\": 1e400, \"big\": 123456789012345678901234567890, \"e\": 1E2}");
  std::vector<std::string> chaves;
  for (auto it = v.begin(); it != v.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"z", "a", "m", "n", "g", "big", "e"}));
  EXPECT_TRUE(v["z"].is_number_integer());
  EXPECT_TRUE(v["a"].is_number_float());
  EXPECT_TRUE(v["m"].is_number_unsigned());
  EXPECT_EQ(v["n"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(std::isinf(v["g"].get<double>()));
  EXPECT_TRUE(v["big"].is_number_float());
  EXPECT_TRUE(v["e"].is_number_float());
  // The round trip keeps the kinds, so the text comes back the same.
  std::string t = "{\"a\": 1, \"b\": 1.0, \"c\": [NaN, Infinity, -Infinity], \"d\": \"\\u00f4\\ud83d\\ude00\"}";
  EXPECT_EQ(escrever_json(ler_json(t)), t);
}

TEST(LeitorJson, ChaveRepetidaFicaNoPrimeiroLugarComOUltimoValor) {
  Json v = ler_json("{\"a\": 1, \"b\": 2, \"a\": 3}");
  EXPECT_EQ(escrever_json(v), "{\"a\": 3, \"b\": 2}");
}

TEST(LeitorJson, MarcaDeOrdemDeBytes) {
  // The byte order mark is accepted only when the second argument asks for it; ler_json_arquivo,
  // tested below, accepts it by itself.
  EXPECT_THROW(ler_json("\xEF\xBB\xBF{}"), ErroJSON);
  EXPECT_EQ(ler_json("\xEF\xBB\xBF{}", true), Json::object());
}

TEST(LeitorJson, TextoInvalido) {
  for (const char* t : {"", "{", "[1,]", "{\"a\" 1}", "01", "1.", "tru", "\"a", "\"\x01\"", "{} x", "nan",
                        "{'a': 1}", "\"\\x\"", "-", "[1 2]"}) {
    EXPECT_THROW(ler_json(t), ErroJSON) << t;
  }
  try {
    ler_json("{\n  \"a\": ,\n}");
    FAIL();
  } catch (const ErroJSON& e) {
    EXPECT_NE(std::string(e.what()).find("linha 2"), std::string::npos) << e.what();
  }
  // Deep nesting is refused instead of overflowing the stack.
  EXPECT_THROW(ler_json(std::string(100000, '[')), ErroJSON);
}

TEST(LeitorJson, TodoTextoLidoEhUtf8) {
  // Inside a text, a key or anywhere else: refused before anything is parsed,
  // so no value read holds a text the writer could not write back.
  for (const char* t : {"{\"id\": \"\xff\"}", "{\"\xc3\": 1}", "[\"ok\", \"\xed\xa0\x80\"]", "\xff", "\"\xf0\x9f\x98\"",
                        "{\"a\": 1} \xc0\x80"}) {
    // The texts hold a lone 0xFF, a two-byte sequence cut short in a key, an encoded surrogate (ED
    // A0 80), a four-byte sequence missing its last byte, and the overlong C0 80 after the closing
    // brace.
    try {
      ler_json(t);
      ADD_FAILURE() << t;
    } catch (const ErroDecodificacao& e) {
      EXPECT_EQ(std::string(e.what()).rfind("texto nao esta em UTF-8 valido (byte ", 0), 0u) << e.what();
    }
    // None of the bad bytes sit in the value asked for, yet the whole text is checked.
    EXPECT_THROW(membros_json(t, {"a"}), ErroDecodificacao) << t;
  }
  EXPECT_EQ(ler_json("{\"a\": \"\xc3\xa7\xf0\x9f\x98\x80\"}")["a"], "\xc3\xa7\xf0\x9f\x98\x80");
}

TEST(LeitorJson, Arquivo) {
  apoio::PastaTemporaria tmp;
  apoio::escrever(tmp / "a.json", "\xEF\xBB\xBF{\"x\": [1]}");
  EXPECT_EQ(ler_json_arquivo(tmp / "a.json")["x"][0], 1);
  apoio::escrever(tmp / "b.json", "{\"x\": \"\xFF\"}");
  EXPECT_THROW(ler_json_arquivo(tmp / "b.json"), ErroDecodificacao);
  EXPECT_THROW(ler_json_arquivo(tmp / "nada.json"), ErroSO);
}

TEST(Json, TextoDeUmValor) {
  // A text comes out bare at the top level, so "123" and 123 give the same result, but it is
  // quoted inside a list, where non-ASCII letters stay raw. true and null become True and None.
  EXPECT_EQ(texto_de_valor(Json("123")), "123");
  EXPECT_EQ(texto_de_valor(Json(123)), "123");
  EXPECT_EQ(texto_de_valor(Json(18446744073709551615ULL)), "18446744073709551615");
  EXPECT_EQ(texto_de_valor(Json(-5)), "-5");
  EXPECT_EQ(texto_de_valor(Json(123.0)), "123.0");
  EXPECT_EQ(texto_de_valor(Json(0.1)), "0.1");
  EXPECT_EQ(texto_de_valor(Json(true)), "True");
  EXPECT_EQ(texto_de_valor(Json(nullptr)), "None");
  EXPECT_EQ(texto_de_valor(Json::array({1, "ação"})), "[1, \"ação\"]");
}

TEST(InteiroJson, OValorInteiroPorInteiro) {
  const std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  const std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  struct Caso {
    Json v;
    const char* texto;
    // Empty when the value does not fit: 2^63 is one past MAX and has only its text.
    std::optional<std::int64_t> int64;
  };
  std::vector<Caso> casos = {
      {Json(0), "0", 0},
      {Json(-1), "-1", -1},
      {Json(MAX), "9223372036854775807", MAX},
      {Json(MIN), "-9223372036854775808", MIN},
      {Json(std::uint64_t{9223372036854775808ULL}), "9223372036854775808", std::nullopt},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615", std::nullopt},
      {Json(std::uint64_t{7}), "7", 7},  // an unsigned kind that fits
      {ler_json("18446744073709551615"), "18446744073709551615", std::nullopt},
      {ler_json("-9223372036854775808"), "-9223372036854775808", MIN},
  };
  for (const auto& c : casos) {
    auto i = inteiro_json(c.v);
    ASSERT_TRUE(i) << c.texto;
    EXPECT_EQ(i->texto(), c.texto);
    EXPECT_EQ(i->int64(), c.int64) << c.texto;
  }
  // The kind decides, not the value: 1.0 is whole and still refused.
  for (const Json& nao : {Json(1.0), Json(true), Json("1"), Json(nullptr), Json::array({1})})
    EXPECT_FALSE(inteiro_json(nao)) << escrever_json(nao);
}

TEST(LeitorJson, DecimalLongoLeAteOValor) {
  // The values are 1e-324, 1e309 and about -1e400. The first is under half the smallest subnormal
  // (about 4.9e-324) and rounds to zero; the others pass the largest double (about 1.8e308) and
  // become infinities, not errors.
  Json v = ler_json("[0." + std::string(323, '0') + "1, 1" + std::string(310, '0') + "e-1, -1" +
                    std::string(400, '0') + ".5]");
  EXPECT_EQ(v[0].get<double>(), 0.0);
  EXPECT_EQ(v[1].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[2].get<double>(), -std::numeric_limits<double>::infinity());
}

TEST(LeitorJson, MembrosDeUmObjeto) {
  const std::string t =
      " {\"robo\": \"a\\\\b.ex5\", \"parametros\": {\"x\": [1, {\"faixa\": [1, 2.5, 3]}], \"s\": \"\\u00e3\\\"\"}, "
      "\"fim\" : \"2024.12.31\", \"modelo\": 4, \"fim\": null} ";
  // The result has one entry for each name asked, in that order, holding the member's JSON text. A
  // null member gives the text "null" while an absent one gives an empty entry, so a caller can
  // tell them apart.
  auto m = membros_json(t, {"modelo", "parametros", "fim", "inicio"});
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], std::optional<std::string_view>("4"));
  EXPECT_EQ(ler_json(*m[1]), ler_json(t)["parametros"]);
  EXPECT_EQ(m[2], std::optional<std::string_view>("null"));  // a repeated key: its last value
  EXPECT_FALSE(m[3]);
  EXPECT_TRUE(membros_json("{}", {"a"})[0] == std::nullopt);
  // Whatever `ler_json` refuses is refused here too, skipped members included.
  for (const char* ruim : {"{\"a\": 1", "{\"a\": [1, ]}", "{\"b\": \"\\x\"}", "{\"b\": \"\x01\"}", "{\"b\": [{\"c\" 1}]}",
                           "{\"a\": 1} x", "\xEF\xBB\xBF{}", "{\"b\": tru}"}) {
    EXPECT_THROW(ler_json(ruim), ErroJSON) << ruim;
    EXPECT_THROW(membros_json(ruim, {"a"}), ErroJSON) << ruim;
  }
  EXPECT_THROW(membros_json("[1]", {"a"}), ErroJSON);  // not an object
  std::string fundo(600, '[');
  EXPECT_THROW(membros_json("{\"b\": " + fundo + "}", {"a"}), ErroJSON);

  // Over texts damaged at random: an object text fails here with the very
  // error `ler_json` gives it, and one that reads gives its members' values.
  const std::string boa =
      "{\"robo\": \"Experts\\\\A.ex5\", \"n\": -12.5e-3, \"z\": 0, \"l\": [1, 2.0, {\"k\": \"\\u00e9\"}], "
      "\"t\": true, \"nada\": null, \"inf\": -Infinity, \"e\\u0073c\": 1}";
  const std::string trocas = "{}[]\":,.-+e0123456789 \\ntu\x01\xC3";
  // A fixed seed makes the same damaged texts on each run, so a failure repeats.
  std::uint64_t k = 99;
  for (int i = 0; i < 4000; ++i) {
    std::string t = boa;
    for (int n = 0; n < 1 + i % 3; ++n) {
      k = k * 6364136223846793005ULL + 1442695040888963407ULL;
      // Starting at 1 spares the opening brace, so the text still begins as an object. The shifts
      // drop the low bits, which repeat quickly in a generator modulo 2^64.
      const size_t pos = 1 + (k >> 33) % (t.size() - 1);
      if ((k >> 20) % 3 == 0)
        t.erase(pos, 1);
      else
        t[pos] = trocas[(k >> 40) % trocas.size()];
    }
    const std::vector<std::string> nomes = {"robo", "n", "l", "esc", "t", "inf"};
    // An empty message stands for a call that did not throw.
    std::string erro_leitor, erro_membros;
    Json todo;
    try {
      todo = ler_json(t);
    } catch (const ErroValor& e) {
      erro_leitor = e.what();
    }
    try {
      const auto m = membros_json(t, nomes);
      if (erro_leitor.empty() && todo.is_object()) {
        for (size_t j = 0; j < nomes.size(); ++j) {
          auto it = todo.find(nomes[j]);
          EXPECT_EQ(m[j].has_value(), it != todo.end()) << t;
          if (m[j] && it != todo.end()) {
            // Compared as written text, which tells 1 from 1.0.
            EXPECT_EQ(escrever_json(ler_json(*m[j])), escrever_json(*it)) << t;
          }
        }
      }
    } catch (const ErroValor& e) {
      erro_membros = e.what();
    }
    // The messages must match exactly, and both stay empty when the text reads. A value that reads
    // but is no object would be left out, since membros_json refuses it where ler_json does not.
    if (todo.is_object() || !erro_leitor.empty()) {
      EXPECT_EQ(erro_membros, erro_leitor) << t;
    }
  }
}

TEST(EscritorJson, AnexarAoTextoDado) {
  // Appended pieces read as the writer's own text after what was there.
  const Json valores[] = {Json(1), Json("a\"b\\c\n\xC3\xA9"), Json::array({1.5, nullptr, true}),
                          Json::object({{"z", 1}, {"a", Json::object({{"y", 2}, {"b", "\x01"}})}})};
  OpcoesJson ordenado;
  ordenado.ordenar_chaves = true;
  for (const Json& v : valores) {
    std::string s = "prefixo ";
    anexar_json(s, v, ordenado);
    EXPECT_EQ(s, "prefixo " + escrever_json(v, ordenado));
  }
  for (const char* t : {"", "abc", "a\"b", "\x7f", "\xF0\x9F\x98\x80 x", "tab\t"}) {
    std::string s = "[";
    anexar_texto_json(s, t);
    EXPECT_EQ(s, "[" + escrever_json(Json(t))) << t;
  }
  std::string s = "x";
  EXPECT_THROW(anexar_texto_json(s, "\xFF"), ErroDecodificacao);
  try {
    // The fourth argument marks the text as a key, which the error message then names.
    anexar_texto_json(s, "\xFF", {}, true);
    ADD_FAILURE();
  } catch (const ErroDecodificacao& e) {
    EXPECT_NE(std::string(e.what()).find("chave"), std::string::npos);
  }
  // A writer that raises does not lose the text it was given.
  s = "antes";
  EXPECT_THROW(anexar_json(s, Json::array({1, "\xFF"})), ErroDecodificacao);
  // Only the first five characters are compared, because part of the array may already have been
  // appended when the error is thrown.
  EXPECT_EQ(s.substr(0, 5), "antes");
}

TEST(EscritorJson, EscritaAosPedacosComoOEscritor) {
  // The same value written piece by piece and whole gives the same text,
  // under each option that applies to one line.
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const Json valor = Json::object({{"a", 1},
                                   {"vazia", Json::array()},
                                   {"objeto_vazio", Json::object()},
                                   {"lista", Json::array({1.5, nullptr, true, "t\"x\xC3\xA9", nan, -inf, inf})},
                                   {"fundo", Json::object({{"z", Json::array({Json::object({{"k", -7}})})}})},
                                   {"\x01chave", false}});
  for (const OpcoesJson& op : {OpcoesJson{}, OpcoesJson{.so_ascii = false, .estrito = true},
                               OpcoesJson{.compacto = true}}) {
    std::string s = "antes ";
    // The writer appends to s and places commas and colons itself; the caller supplies just the
    // order: a key before each value in an object, and a close for each open.
    EscritaJson e(s, op);
    e.abrir_objeto();
    e.chave("a");
    e.inteiro(1);
    e.chave("vazia");
    e.abrir_lista();
    e.fechar_lista();
    e.chave("objeto_vazio");
    e.abrir_objeto();
    e.fechar_objeto();
    e.chave("lista");
    e.abrir_lista();
    e.real(1.5);
    e.nulo();
    e.verdade(true);
    e.texto("t\"x\xC3\xA9");
    e.real(nan);
    e.real(-inf);
    e.valor(Json(inf));
    e.fechar_lista();
    e.chave("fundo");
    e.valor(valor["fundo"]);
    e.chave("\x01chave");
    e.verdade(false);
    e.fechar_objeto();
    EXPECT_EQ(s, "antes " + escrever_json(valor, op));
  }
  std::string s;
  // Indentation is refused at construction, before any piece is written.
  EXPECT_THROW(EscritaJson(s, OpcoesJson{.recuo = 2}), ErroArgumento);
  EscritaJson e(s, {});
  e.abrir_lista();
  EXPECT_THROW(e.texto("\xFF"), ErroDecodificacao);
  EXPECT_THROW(e.chave("\xFF"), ErroDecodificacao);
}
