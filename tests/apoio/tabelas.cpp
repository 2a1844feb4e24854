/*
 * Builds the table column by column, with one pass over the rows to settle the type and a second
 * to convert the cells.
 */
#include "apoio/tabelas.hpp"

namespace apoio {

using namespace quorvex;
using namespace quorvex::otimizacao;

Tabela tabela_passes(const std::vector<std::string>& nomes, const std::vector<std::vector<Json>>& linhas) {
  Tabela t;
  for (size_t j = 0; j < nomes.size(); ++j) {
    Coluna c;
    c.nome = nomes[j];
    bool inteiros = true, numeros = true;
    for (const auto& l : linhas) {
      // Rows need at least as many cells as there are names, since l[j] is not bounds-checked.
      inteiros = inteiros && l[j].is_number_integer();
      numeros = numeros && l[j].is_number();
    }
    // With no rows both flags stay true, so the column is typed as integer.
    c.tipo = inteiros ? TipoColuna::inteiro : numeros ? TipoColuna::real : TipoColuna::texto;
    for (const auto& l : linhas) {
      if (c.tipo == TipoColuna::inteiro) c.valores.push_back(l[j]);
      else if (c.tipo == TipoColuna::real) c.valores.push_back(Json(l[j].get<double>()));
      else c.valores.push_back(l[j].is_string() ? l[j] : Json(escrever_json(l[j])));
    }
    t.colunas.push_back(std::move(c));
  }
  for (size_t i = 0; i < linhas.size(); ++i) t.rotulos.push_back(static_cast<std::int64_t>(i));
  return t;
}

}  // namespace apoio
