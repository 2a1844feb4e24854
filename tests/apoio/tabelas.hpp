// Passes tables built from rows of JSON cells, for tests of the modules that
// read optimization sheets.
#pragma once

#include <string>
#include <vector>

#include "quorvex/relatorios/otimizacao.hpp"

namespace apoio {

/// A passes table from rows of JSON cells, each column typed as the sheet
/// reader types it: integers when every cell is one, reals when every cell is
/// a number, texts otherwise (a non-text cell in a text column as its JSON
/// text). Labels count from 0.
quorvex::otimizacao::Tabela tabela_passes(const std::vector<std::string>& nomes,
                                          const std::vector<std::vector<quorvex::Json>>& linhas);

}  // namespace apoio
