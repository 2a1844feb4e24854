// The new-test, many-robots, walk-forward and robot library services of the
// web interface.
#include "quorvex/tela.hpp"

#include "quorvex/acoes.hpp"
#include "quorvex/plataforma.hpp"

namespace quorvex::tela {

namespace fs = std::filesystem;

Json App::novo() const { _ainda_nao("novo"); }
Json App::_entradas(const Json&) const { _ainda_nao("_entradas"); }
Json App::novo_entradas(const std::string&) const { _ainda_nao("novo_entradas"); }
std::vector<Json> App::_bases_da_bateria(const std::string&) const { _ainda_nao("_bases_da_bateria"); }
Json App::novo_varios(const std::string&) const { _ainda_nao("novo_varios"); }
Json App::_montar_varios(const Json&) const { _ainda_nao("_montar_varios"); }
Json App::novo_varios_previa(const Json&) const { _ainda_nao("novo_varios_previa"); }
Json App::novo_varios_enviar(const Json&) const { _ainda_nao("novo_varios_enviar"); }
std::set<std::string> App::_aprovados_ids(const std::string&) const { _ainda_nao("_aprovados_ids"); }
Json App::etapa2_agora(const Json&) const { _ainda_nao("etapa2_agora"); }
std::pair<Json, Json> App::_montar(const Json&) const { _ainda_nao("_montar"); }
Json App::novo_previa(const Json&) const { _ainda_nao("novo_previa"); }
Json App::novo_enviar(const Json&) const { _ainda_nao("novo_enviar"); }
// Turns a requested name into the path of its result file in two steps, each with its own refusal:
// the form of the name first, then the presence of the file. A name of the wrong form never leads
// to a look at the disk.
std::filesystem::path App::_arq_wf(const std::string& bateria) const {
  std::string_view base = bateria;
  // Removes one "_oos" ending for the check only: "abc_oos" is judged as "abc", and "abc_oos_oos"
  // as "abc_oos". The length test must come first, since for a shorter name `size() - 4` would
  // wrap round and `substr` would throw.
  if (base.size() >= 4 && base.substr(base.size() - 4) == "_oos") base.remove_suffix(4);
  // Must stay ahead of the path below, because the name becomes part of it. A name that is just
  // "_oos" arrives here as an empty text.
  if (!acoes::NOME_BATERIA.casa_inteiro(base)) throw ErroDoPedido("walk-forward invalido");
  // Uses the full name, ending included, so "abc" and "abc_oos" lead to two separate files.
  fs::path p = raiz / "dados" / "walkforward" / plataforma::caminho_utf8(bateria + ".json");
  std::error_code ec;
  // The error-code form does not throw, so a failed query ends in the same refusal as a missing
  // file. It tells only about this moment: a caller that opens the path later must still handle a
  // failure.
  if (!fs::exists(p, ec)) throw ErroDoPedido("walk-forward nao encontrado");
  return p;
}
Json App::wf_lista() const { _ainda_nao("wf_lista"); }
Json App::wf_analisar(const Json&) const { _ainda_nao("wf_analisar"); }
Json App::wf_resultado(const std::string&) const { _ainda_nao("wf_resultado"); }
Json App::wf_ticks(const Json&) const { _ainda_nao("wf_ticks"); }
Json App::robos() const { _ainda_nao("robos"); }
std::string App::_bytes(const Json&) { _ainda_nao("_bytes"); }
Json App::robos_enviar(const Json&) const { _ainda_nao("robos_enviar"); }
std::filesystem::path App::_arq_fonte(const std::string&) const { _ainda_nao("_arq_fonte"); }
void App::_guardar_fonte(const std::string&, const std::string&) const { _ainda_nao("_guardar_fonte"); }
Json App::robos_recompilar(const Json&) const { _ainda_nao("robos_recompilar"); }
void App::_guardar_parametros(const std::string&, const std::string&, const std::string&) const { _ainda_nao("_guardar_parametros"); }
Json App::robos_parametros(const std::string&) const { _ainda_nao("robos_parametros"); }
std::set<std::string> App::_robos_em_uso() const { _ainda_nao("_robos_em_uso"); }
Json App::robos_remover(const Json&) const { _ainda_nao("robos_remover"); }
std::int64_t App::robos_na_fila(const std::vector<std::string>&) const { _ainda_nao("robos_na_fila"); }
Json App::robos_restaurar(const Json&) const { _ainda_nao("robos_restaurar"); }
TabelaBiblioteca App::_aprovados_de(const Json&, bool) const { _ainda_nao("_aprovados_de"); }
Json App::aprovados_ticks(const Json&, bool) const { _ainda_nao("aprovados_ticks"); }
Json App::aprovados_fora(const Json&, const Json&, bool) const { _ainda_nao("aprovados_fora"); }
Json App::robos_copiar(const Json&) const { _ainda_nao("robos_copiar"); }
Json App::robos_testar(const Json&) const { _ainda_nao("robos_testar"); }

}  // namespace quorvex::tela
