#include "quorvex/nucleo/texto.hpp"

#include <gtest/gtest.h>

#include "quorvex/nucleo/erros.hpp"

using namespace quorvex;

TEST(Texto, DecodificacaoDoTestador) {
  // UTF-16 by mark, in either byte order; the mark is dropped.
  EXPECT_EQ(decodificar_testador(std::string("\xFF\xFE" "a\0\xF4\0", 6)), "a\xC3\xB4");
  EXPECT_EQ(decodificar_testador(std::string("\xFE\xFF\0a\0\xF4", 6)), "a\xC3\xB4");
  EXPECT_THROW(decodificar_testador(std::string("\xFF\xFE" "a", 3)), ErroDecodificacao);
  EXPECT_THROW(decodificar_testador(std::string("\xFF\xFE\x00\xD8", 4)), ErroDecodificacao);
  // UTF-8 otherwise, each invalid sequence replaced; a UTF-8 mark stays.
  EXPECT_EQ(decodificar_testador("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(decodificar_testador("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(decodificar_testador("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(decodificar_testador("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
}

TEST(Texto, Utf16IdaEVolta) {
  std::string s = "a\xC3\xB4\xF0\x9F\x98\x80";
  std::string b = utf8_para_utf16le(s);
  EXPECT_EQ(b, std::string("a\0\xF4\0\x3D\xD8\x00\xDE", 8));
  EXPECT_EQ(utf16_para_utf8(b, true), s);
  EXPECT_THROW(utf8_para_utf16le("\xC3"), ErroDecodificacao);
}

TEST(Texto, DivisaoDeLinhas) {
  using V = std::vector<std::string>;
  EXPECT_EQ(dividir_linhas("a\r\nb\nc\rd"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(dividir_linhas("a\n\nb\n"), (V{"a", "", "b"}));
  EXPECT_EQ(dividir_linhas("\n"), (V{""}));
  EXPECT_EQ(dividir_linhas(""), V{});
  EXPECT_EQ(dividir_linhas("a\x0b" "b\x0c" "c\x1c" "d\xC2\x85" "e\xE2\x80\xA8" "f\xE2\x80\xA9" "g"),
            (V{"a", "b", "c", "d", "e", "f", "g"}));
  EXPECT_EQ(dividir_linhas("a\r\r\nb"), (V{"a", "", "b"}));
}

TEST(Texto, CaixaEBrancos) {
  EXPECT_EQ(minusculas("AUTO"), "auto");
  EXPECT_EQ(minusculas("\xC3\x89" "DITO"), "\xC3\xA9" "dito");
  EXPECT_EQ(maiusculas("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(aparar(" \t\xC2\xA0" "a b\xE3\x80\x80\n"), "a b");
  EXPECT_EQ(aparar_inicio("  a "), "a ");
  EXPECT_EQ(aparar_fim("  a "), "  a");
  EXPECT_EQ(dividir("a||b||", "||"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(dividir_brancos("  a  b\tc "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(tamanho_cp("a\xC3\xB4\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(prefixo_cp("a\xC3\xB4" "b", 2), "a\xC3\xB4");
  EXPECT_TRUE(termina_sem_caixa("x.EX5", ".ex5"));
}

TEST(Texto, SufixoEAlinhamentoPorCodePoint) {
  // "João" is 4 code points and 5 bytes: the cut never splits the "ã".
  EXPECT_EQ(sufixo_cp("Jo\xC3\xA3o", 2), "\xC3\xA3o");
  EXPECT_EQ(sufixo_cp("Jo\xC3\xA3o", 3), "o\xC3\xA3o");
  EXPECT_EQ(sufixo_cp("Jo\xC3\xA3o", 10), "Jo\xC3\xA3o");
  EXPECT_EQ(sufixo_cp("abc", 0), "");
  EXPECT_EQ(sufixo_cp("a\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(a_direita("41", 4), "  41");
  EXPECT_EQ(a_direita("-310.25", 9), "  -310.25");
  EXPECT_EQ(a_direita("12345", 4), "12345");
  EXPECT_EQ(a_esquerda("Jo\xC3\xA3o", 6), "Jo\xC3\xA3o  ");
  EXPECT_EQ(a_esquerda("abcdef", 3), "abcdef");
}

TEST(Texto, EmUmaLinha) {
  std::vector<std::pair<std::string, std::string>> casos = {
      {"a\r\nb", "a b"},         {"a\n\n\rb", "a b"},     {"\nab\r\n", "ab"},
      {"a\xC2\x85" "b", "a b"},  {"a\xE2\x80\xA8" "b", "a b"}, {"a\tb  c", "a\tb  c"},
      {"", ""},                  {"\r\n", ""},            {"x\x0B\x0C\x1C" "y", "x y"},
  };
  for (const auto& [de, para] : casos) EXPECT_EQ(em_uma_linha(de), para) << de;
}

TEST(Texto, Utf16SemFalhar) {
  // "a", a lone low surrogate, "b", a high surrogate with no pair, and an odd byte.
  std::string le = std::string("a\0", 2) + std::string("\x00\xDC", 2) + std::string("b\0", 2) + "\x3D\xD8" + "\x01";
  EXPECT_EQ(utf16_substituindo(le, true), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
  std::string par("\xD8\x3D\xDE\x00", 4);  // U+1F600, big-endian
  EXPECT_EQ(utf16_substituindo(par, false), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_substituindo("", true), "");
  // Runs of ASCII between other characters, in both byte orders, match the
  // strict decoder (a unit such as U+0141 has a zero in neither byte).
  const std::string texto = "abc\xC5\x81" "de\xE2\x82\xAC" "f\xF0\x9F\x98\x80" "gh\xC4\x80" "i";
  const std::string u16 = utf8_para_utf16le(texto);
  EXPECT_EQ(utf16_substituindo(u16, true), texto);
  std::string be = u16;
  for (size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
  EXPECT_EQ(utf16_substituindo(be, false), texto);
}

TEST(Texto, RegistrosCsv) {
  using R = std::vector<std::vector<std::string>>;
  struct Caso {
    std::string texto;
    R esperado;
  } casos[] = {
      {"", {}},
      {"a;b\r\nc;d\n", {{"a", "b"}, {"c", "d"}}},
      // CR alone ends a record too; a blank line is a record with no field.
      {"a\rb\n\n\r\nc", {{"a"}, {"b"}, {}, {}, {"c"}}},
      // Quotes: the separator, line breaks and doubled quotes inside; text
      // after the closing quote joins the field; a quote inside an unquoted
      // field is an ordinary character.
      {"\"x;y\";\"l1\r\nl2\";\"di\"\"sse\"\n", {{"x;y", "l1\r\nl2", "di\"sse"}}},
      {"\"ab\"cd;e\"f\n", {{"abcd", "e\"f"}}},
      {"a;;\n;\n", {{"a", "", ""}, {"", ""}}},
      {"\"\"\n", {{""}}},
      // A quoted field still open at the end ends there.
      {"a;\"sem fim\nb", {{"a", "sem fim\nb"}}},
      // A byte-order mark at the start is skipped; only there.
      {"\xEF\xBB\xBFh;\xEF\xBB\xBFi\n", {{"h", "\xEF\xBB\xBFi"}}},
  };
  for (const auto& c : casos) EXPECT_EQ(ler_csv(c.texto, ';'), c.esperado) << c.texto;
  EXPECT_EQ(ler_csv("a,b", ','), (R{{"a", "b"}}));
  EXPECT_THROW(ler_csv("ok;\xFF\n", ';'), ErroDecodificacao);
  // A partial mark is not skipped: its bytes stay, and are not UTF-8.
  EXPECT_THROW(ler_csv("\xEF\xBBz\n", ';'), ErroDecodificacao);
}

TEST(Comprimidos, CadaTextoVoltaComoEraEOsParecidosOcupamPouco) {
  // A NUL and bytes no UTF-8 reads, kept as they are.
  static constexpr char COM_BYTES[] =
      "{\"robo\": \"Experts\\\\R\0\xFF\xC3.ex5\", \"simbolo\": \"EURUSD\", \"periodo\": \"H1\"}";
  const std::string molde =
      "{\"robo\": \"Experts\\\\Robo1.ex5\", \"simbolo\": \"EURUSD\", \"periodo\": \"H1\", \"modelo\": 1, "
      "\"parametros\": {\"Lots\": 0.1, \"Periodo\": 11}}";
  const std::int32_t k = molde_de(molde);
  ASSERT_GE(k, 0);
  EXPECT_EQ(molde_de(std::string(molde)), k);  // one mold per text
  EXPECT_EQ(molde_de("curto"), -1);
  EXPECT_EQ(molde_de(std::string(64 * 1024 + 1, 'x')), -1);

  std::string longo;  // far longer than the mold, made of its pieces
  for (int i = 0; i < 500; ++i) longo += molde.substr(static_cast<size_t>(i % 40), 60) + std::to_string(i);
  struct Caso {
    std::string texto;
    bool menor;  // packs into fewer bytes
  };
  const std::vector<Caso> casos = {
      {molde, true},
      {"{\"robo\": \"Experts\\\\Robo7.ex5\", \"simbolo\": \"GBPUSD\", \"periodo\": \"H1\", \"modelo\": 4, "
       "\"parametros\": {\"Lots\": 0.1, \"Periodo\": 97}}",
       true},
      {std::string(COM_BYTES, sizeof COM_BYTES - 1), true},
      {longo, true},
      {"qwertyuiopasdfghjklzxcvbnm0123456789QWERTYUIOP", false},  // nothing of the mold
      {"", false},
  };
  for (const Caso& c : casos) {
    std::string out = "antes";
    ASSERT_EQ(comprimir(c.texto, k, out), c.menor) << c.texto;
    if (!c.menor) {
      EXPECT_EQ(out, "antes");  // left as it was
      continue;
    }
    EXPECT_LT(out.size() - 5, c.texto.size());
    std::string aberto = "lixo";
    descomprimir(std::string_view(out).substr(5), aberto);
    EXPECT_EQ(aberto, c.texto);
  }
  // A text much like the mold takes a small part of its bytes.
  std::string out;
  ASSERT_TRUE(comprimir(casos[1].texto, k, out));
  EXPECT_LT(out.size(), casos[1].texto.size() / 3);
  // No such mold: nothing packed.
  EXPECT_FALSE(comprimir(molde, -1, out));
  EXPECT_FALSE(comprimir(molde, 4095, out));
}
