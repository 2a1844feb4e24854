// The creation screens' own pieces (new tests, many robots, single-robot
// requests, the robot library, walk-forward), lent from criacao.cpp to the
// files of those screens: no part of the module's contract, which tela.hpp
// alone holds, and included only by those files of this folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/nucleo/json.hpp"
#include "quorvex/servicos/robos.hpp"
#include "quorvex/web/tela.hpp"
#include "quorvex/web/tela/interno.hpp"

namespace quorvex::tela::criacao {

/// A request value as the text it stands for: a text as it is, null as "",
/// anything else in its text form.
std::string texto(const Json& v);

/// The text of a value that may be empty: an empty value gives "", any
/// other its text.
std::string texto_ou_vazio(const Json& v);

Json objeto();

bool tem_fila(const App& app);

robos::Terminais terminais_de(const App& app);

/// Refuses (ErroDoPedido, `robos::recusar_link`'s sentence) tests whose robot
/// path reaches its file through a link in a configured terminal: the robot
/// list never shows such a robot, so no test of it is queued either. A robot
/// named by a path that is no robot path of a terminal (an imported test's
/// own) is the tester's to find and is not looked at here.
void sem_robos_atras_de_link(const App& app, const std::vector<TesteMT5>& testes);

/// The tick models as the screens show them: number as text -> description.
Json modelos();

/// The start tests of the queue; none without a queue file (none is made).
std::vector<Json> bases_da_fila(const App& app);

void remover_sem_falha(const std::filesystem::path& p);

/// The queue rows of the tests' ids, read before the tests are queued: the
/// ones already there are not queued again.
std::vector<Json> ja_na_fila(Fila& fila, const std::vector<TesteMT5>& testes);

}  // namespace quorvex::tela::criacao

namespace quorvex::tela {
// The creation screens' files call these pieces by their bare names, as
// they did when the pieces were one file's own.
using namespace criacao;
}  // namespace quorvex::tela
