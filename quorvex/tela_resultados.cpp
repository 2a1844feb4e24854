// The panel, queue, agent, results, filter editor, trades, exports, deletions
// and portfolio services of the web interface.
#include "quorvex/tela.hpp"

namespace quorvex::tela {

namespace fs = std::filesystem;

// The definitions from here on share one shape: each passes its own name, as literal text, to
// _ainda_nao and does nothing else. Those with a result type have no return statement, so they
// rely on that call not coming back; if it did, control would run off the end of a non-void
// function, which is undefined behaviour in C++.
std::unique_ptr<Fila> App::_fila() const { _ainda_nao("_fila"); }
TabelaBiblioteca App::_biblioteca() const { _ainda_nao("_biblioteca"); }
Json App::painel() const { _ainda_nao("painel"); }
Json App::agente() const { _ainda_nao("agente"); }
std::string App::iniciar_agente() const { _ainda_nao("iniciar_agente"); }
std::string App::parar_agente() const { _ainda_nao("parar_agente"); }
// The parameters stay unnamed because the body reads none of them: the outcome is the same for an
// empty, null or filled Json and for either flag value.
Json App::confirmar(const Json&, bool) const { _ainda_nao("confirmar"); }
Json App::pc() const { _ainda_nao("pc"); }
std::vector<Json> App::_fila_bruta() const { _ainda_nao("_fila_bruta"); }
std::set<std::string> App::escondidas(const std::optional<std::vector<Json>>&) const { _ainda_nao("escondidas"); }
Json App::fila() const { _ainda_nao("fila"); }
Json App::terminadas(double) const { _ainda_nao("terminadas"); }
Json App::_resumo_otim(const Json&) const { _ainda_nao("_resumo_otim"); }
std::int64_t App::pausar(const Json&, bool) const { _ainda_nao("pausar"); }
std::int64_t App::cancelar(const Json&) const { _ainda_nao("cancelar"); }
std::int64_t App::repetir_falhos(const Json&) const { _ainda_nao("repetir_falhos"); }
std::vector<std::string> App::avisos(int) const { _ainda_nao("avisos"); }
Json App::regras() const { _ainda_nao("regras"); }
Json App::overfit_teste(const std::string&) const { _ainda_nao("overfit_teste"); }
Json App::resultados(const std::optional<Json>&) const { _ainda_nao("resultados"); }
Json App::explicar_texto(const Json&) const { _ainda_nao("explicar_texto"); }
Json App::apagar_testes(const Json&) const { _ainda_nao("apagar_testes"); }
std::vector<std::string> App::_conferir_baterias(const Json&) const { _ainda_nao("_conferir_baterias"); }
Json App::apagar_baterias(const Json&) const { _ainda_nao("apagar_baterias"); }
std::vector<std::filesystem::path> App::_planos_da_bateria(const std::string&) const { _ainda_nao("_planos_da_bateria"); }
Json App::wf_apagar(const Json&) const { _ainda_nao("wf_apagar"); }
Json App::apagar_de_vez_testes(const Json&) const { _ainda_nao("apagar_de_vez_testes"); }
Json App::apagar_de_vez_robos(const Json&) const { _ainda_nao("apagar_de_vez_robos"); }
Json App::limpar_avisos() const { _ainda_nao("limpar_avisos"); }
Json App::_ocultas() const { _ainda_nao("_ocultas"); }
// With a void result, running off the end is legal here, unlike in the neighbours that return a
// value: if _ainda_nao came back, the caller would simply carry on, with nothing written from the
// argument.
void App::_gravar_ocultas(const Json&) const { _ainda_nao("_gravar_ocultas"); }
Json App::ocultar_baterias(const Json&, bool) const { _ainda_nao("ocultar_baterias"); }
Json App::lixeira() const { _ainda_nao("lixeira"); }
Json App::restaurar_testes(const Json&) const { _ainda_nao("restaurar_testes"); }
Json App::previa(const Json&) const { _ainda_nao("previa"); }
Json App::catalogo() const { _ainda_nao("catalogo"); }
Json App::salvar_filtro(const Json&) const { _ainda_nao("salvar_filtro"); }
Json App::_linha_teste(const std::string&) const { _ainda_nao("_linha_teste"); }
TabelaBiblioteca App::_trades_df(const Json&) const { _ainda_nao("_trades_df"); }
Json App::trades(const std::string&) const { _ainda_nao("trades"); }
std::string App::excel_resultados() const { _ainda_nao("excel_resultados"); }
std::string App::excel_trades(const std::string&) const { _ainda_nao("excel_trades"); }
// The compiler does not tie the literal to the method: renaming carteira would leave the text
// "carteira" as it is, so the two have to be changed together.
Json App::carteira(const Json&) const { _ainda_nao("carteira"); }

}  // namespace quorvex::tela
