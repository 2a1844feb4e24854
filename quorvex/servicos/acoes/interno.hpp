// The actions' own pieces, lent from one file of acoes/ to the others: no
// part of the module's contract, which acoes.hpp alone holds, and included
// only by the files of this folder. Each function is defined once, in the
// file its group names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/nucleo/banco.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/relatorios/relatorio.hpp"
#include "quorvex/servicos/acoes.hpp"

namespace quorvex::acoes::interno {

// ---------------------------------------------------------------------------
// Request values and the typing of inputs (valores.cpp).

constexpr double DOIS_63 = 9223372036854775808.0;  // 2^63

const char* const MSG_BATERIA = "nome da bateria: use so letras, numeros, _ ou - (ate 40)";

bool tem(const Json& m, const char* chave);

// A request key that holds a mapping: an empty mapping when the value is
// empty; any other value is refused.
Json mapeamento(const Json& m, const char* chave);

// The reading of a number the trader typed: "_" between digits and the words
// for infinity and not-a-number allowed.
std::optional<double> ler_como_numero(std::string_view s);

bool integral(double x);

bool modelo_valido(std::int64_t m);

// `_tipados` over a mapping the caller owns, in place.
void tipar(Json& params);

// ---------------------------------------------------------------------------
// Ranges (faixas.cpp).

MapaFaixas mapa_de_json(const Json& etapa);

std::vector<std::string> nomes_ordenados(const Json& etapa);

// ---------------------------------------------------------------------------
// Start tests (bases.cpp).

// The robot's name from its stored path: the last component ("\" read as
// "/") without its last extension (a point that begins or ends the name
// starts none).
std::string nome_do_robo(std::string caminho);

// ---------------------------------------------------------------------------
// Time estimates (estimativas.cpp).

// Whether a stored test is an optimization: `otimizacao` present and not
// empty (absent, null and 0 mean a simple test).
bool e_otimizacao(const Json& spec);

// A real that counts as a whole number in an answer: an integer when it fits
// 64 bits, else the real itself.
Json inteiro_ou_real(double x);

// The stored test of a queue row, parsed (ErroJSON when it is not JSON).
Json spec_parseado(const Json& linha);

// The members of a stored test that the estimates read; the inputs last.
extern const std::vector<std::string> MEMBROS_TEMPO;

// How a done row counts in `tem_otimizacao_feita`: a simple test, an
// optimization, or a row whose reading would raise.
enum class OtimizacaoDaLinha { simples, otimizacao, falha };

OtimizacaoDaLinha otimizacao_da_linha(const banco::Espelho::Linha& l, const std::optional<std::size_t>& c_spec);

// ---------------------------------------------------------------------------
// Portfolio of tests (carteira.cpp).

// The trades in exit-time order (equal exit times keep their order).
std::vector<Trade> por_saida(std::vector<Trade> tr);

}  // namespace quorvex::acoes::interno

namespace quorvex::acoes {
// The files of acoes/ call these pieces by their bare names, as they did when
// the pieces were one file's own.
using namespace interno;
}  // namespace quorvex::acoes
