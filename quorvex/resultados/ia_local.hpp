// The local language model (Ollama's HTTP interface on 127.0.0.1:11434) and
// the checked rewording of a test's diagnosis points.
//
// The model only rewords: it receives the points, never the test's data, and
// any number of its text that the points (or the robot's name) do not hold
// discards the text. Nothing leaves the PC: the address is fixed to the
// loopback interface and no setting changes it.
//
// No state is kept between calls and no lock is taken; calls from several
// threads may run at once. Each call blocks its thread until the reply
// arrives or a time limit runs out (the limits bound the connection attempt
// and each wait for data, not the whole exchange).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"

namespace quorvex::ia_local {

/// The server's base address; request paths are appended as they are.
inline constexpr std::string_view ENDERECO = "http://127.0.0.1:11434";
/// The model used when the caller names none (also the default of the
/// setting `ia_modelo`).
inline constexpr std::string_view MODELO_PADRAO = "qwen3:32b";
/// A valid model name, matched against the whole name.
inline constexpr std::string_view NOME_MODELO = "^[A-Za-z0-9._:/-]{1,80}$";
/// The time limit of the chat request, in seconds.
inline constexpr double TEMPO_MAX_S = 1200;
/// The instruction sent to the model, with "{robo}" and "{pontos}" to fill.
extern const std::string PROMPT;

/// A problem with the local model; the message is a Portuguese sentence to
/// show unchanged, beside the rule-based points, which stay valid. A run-time
/// error, not a value error.
class ErroIA : public Erro {
 public:
  using Erro::Erro;
};

/// Whether `nome` matches `NOME_MODELO` as a whole.
bool nome_modelo_valido(std::string_view nome);

/// One request to the server: a POST of `corpo` as JSON when given, else a
/// GET; every request carries "Content-Type: application/json". Returns the
/// parsed reply of a 2xx status. Raises ErroIA "o Ollama recusou o pedido
/// (<status>[: <error>])" on another status, "a IA local demorou demais para
/// responder" on a time-out, "a IA local (Ollama) não está aberta neste PC"
/// on any other network failure. A 2xx body that is not UTF-8 JSON raises the
/// decoding error (ErroDecodificacao / ErroJSON), not ErroIA.
Json _pedir(std::string_view caminho, const std::optional<Json>& corpo = std::nullopt, double tempo = 5);

/// The names of the installed models, sorted by code point; empty when the
/// server is closed, slow, refusing or its list is unusable. A reply that is
/// not JSON, or not an object, raises as `_pedir` does.
std::vector<std::string> modelos();

/// The numbers written in `texto`, Brazilian style ("1.234,56", "-0,57" with
/// "-" or U+2212) or with a decimal point ("1.5"), each rounded to 4 decimals
/// (a tie to even on the exact value). Digits of any script count by value.
std::set<double> numeros(std::string_view texto);

/// The numbers of `texto` found neither among the numbers of the points'
/// titles and texts and of `extra` nor among their absolute values (the sign
/// is ignored), ascending; empty when every number is accounted for.
std::vector<double> conferir(std::string_view texto, const std::vector<Json>& pontos,
                             std::string_view extra = "");

/// The model's answer without "<think>…</think>" blocks, "*", "#" and "`"
/// marks, with runs of three or more line feeds cut to two, trimmed.
std::string limpar_texto(std::string_view t);

/// The checked rewording of `pontos` for the robot `robo` by `modelo`:
/// {"texto": the cleaned answer, "modelo": the name, "segundos": whole seconds
/// the model took}. Raises ErroIA "nome de modelo invalido" (nothing sent),
/// "a IA local (Ollama) não está aberta neste PC" (closed, or no model), the
/// not-installed sentence naming the installed models, the request's own
/// sentences, "a IA local respondeu vazio", or the discard sentence with up
/// to five foreign numbers.
Json explicar(std::string_view robo, const std::vector<Json>& pontos,
              std::string_view modelo = MODELO_PADRAO);

/// Tests only: the base address to use instead of `ENDERECO`, which must be
/// "http://127.0.0.1:<port>" (ErroArgumento otherwise); empty restores
/// `ENDERECO`. Set it before any call runs.
void usar_endereco(std::string_view endereco);

}  // namespace quorvex::ia_local
