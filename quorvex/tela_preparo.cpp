// The setup and maintenance services of the web interface: terminal
// preparation, broker account, PC and settings, clean-up, translations, terms,
// update and the companion screen.
#include "quorvex/tela.hpp"

#include <algorithm>

#include "quorvex/plataforma.hpp"
#include "quorvex/termos.hpp"
#include "quorvex/texto.hpp"
#include "quorvex/traducoes.hpp"

namespace quorvex::tela {

namespace fs = std::filesystem;

Json App::traducoes(const std::string&) const { _ainda_nao("traducoes"); }
Json App::traducoes_resumo() const { _ainda_nao("traducoes_resumo"); }
std::string App::traducoes_csv(const std::string&) const { _ainda_nao("traducoes_csv"); }
Json App::traducao_salvar(const Json&) const { _ainda_nao("traducao_salvar"); }
Json App::traducao_desfazer(const Json&) const { _ainda_nao("traducao_desfazer"); }
Json App::preparar() const { _ainda_nao("preparar"); }
Json App::preparar_comecar(const Json&) { _ainda_nao("preparar_comecar"); }
Json App::corvath() const { _ainda_nao("corvath"); }
Json App::corvath_diario(const std::string&) const { _ainda_nao("corvath_diario"); }
Json App::corvath_acao(const Json&) const { _ainda_nao("corvath_acao"); }
Json App::corvath_sugestoes(const std::string&) const { _ainda_nao("corvath_sugestoes"); }
Json App::corvath_limites(const Json&) const { _ainda_nao("corvath_limites"); }
Json App::atualizacao() const { _ainda_nao("atualizacao"); }
Json App::atualizacao_verificar() const { _ainda_nao("atualizacao_verificar"); }
Json App::atualizacao_instalar() const { _ainda_nao("atualizacao_instalar"); }
Json App::_json_arq(const std::string&) const { _ainda_nao("_json_arq"); }
Json App::meu_pc() const { _ainda_nao("meu_pc"); }
Json App::limpeza_previa() const { _ainda_nao("limpeza_previa"); }
Json App::limpar() const { _ainda_nao("limpar"); }
std::string App::diagnostico() const { _ainda_nao("diagnostico"); }
Json App::salvar_config(const Json&) { _ainda_nao("salvar_config"); }
bool App::_mt5_aberto(const std::filesystem::path&) { _ainda_nao("_mt5_aberto"); }
std::vector<std::filesystem::path> App::_terminais_conta() const { _ainda_nao("_terminais_conta"); }
void App::_sem_agente(const std::string&) const { _ainda_nao("_sem_agente"); }
Json App::conta() const { _ainda_nao("conta"); }
Json App::conta_entrar() const { _ainda_nao("conta_entrar"); }
Json App::conta_copiar() const { _ainda_nao("conta_copiar"); }
Json App::conta_conferir() const { _ainda_nao("conta_conferir"); }

namespace {

/// A request value's truth, as the page's flags are read.
bool marcado(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // Zero is false whether written as 0 or 0.0. For texts only emptiness counts, so "0" and "false"
  // are both true.
  if (v.is_number()) return como_double(v) != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

/// A request value as text: falsy values give `padrao`.
std::string texto_de(const Json& corpo, const char* k, const char* padrao) {
  // Comes before the lookup and also serves `termos_aceitar`, which searches the same body after
  // its first call here without checking its kind again.
  if (!corpo.is_object()) throw ErroTipo("o corpo do pedido nao e um objeto JSON");
  auto it = corpo.find(k);
  // A key that is present but null, false, 0 or "" is treated like a missing one, so {"idioma":
  // ""} gives "pt" in `termos_aceitar`.
  if (it == corpo.end() || !marcado(*it)) return padrao;
  // Values of other kinds are written as JSON text: 12 becomes "12" and true becomes "true".
  return it->is_string() ? it->get<std::string>() : escrever_json(*it, {.so_ascii = false});
}

}  // namespace

Json App::termos() const { return quorvex::termos::situacao(raiz); }

Json App::termos_aceitar(const Json& corpo) const {
  const std::string versao = texto_de(corpo, "versao", "");
  auto it = corpo.find("aceito");
  // A missing mark counts as not accepted, and the call below is still made with false, which
  // leaves the decision to `aceitar`.
  const bool aceito = it != corpo.end() && marcado(*it);
  const std::string idioma = texto_de(corpo, "idioma", "pt");
  try {
    return quorvex::termos::aceitar(raiz, versao, aceito, idioma);
  } catch (const quorvex::termos::ErroTermos& e) {
    // Carries the message over into the request's own error type. Only ErroTermos is converted;
    // other errors pass unchanged.
    throw ErroDoPedido(e.what());
  }
}

std::optional<std::string> App::idioma_padrao() const {
  std::string bruto;
  try {
    bruto = plataforma::ler_arquivo(raiz / "dados" / "idioma_padrao.txt");
  } catch (const ErroSO&) {
    // A file that is missing and one that cannot be read both mean that no default is set.
    return std::nullopt;
  }
  // Checked before the text is trimmed and lowered. Bad encoding raises an error, unlike an
  // unknown code, which quietly gives no default.
  if (!utf8_valido(bruto)) throw ErroDecodificacao("dados/idioma_padrao.txt nao esta em UTF-8");
  // Lets a hand-edited file hold "EN" with a line end and still give "en".
  const std::string codigo = minusculas(aparar(bruto));
  // Tested apart because IDIOMAS lists only the languages translated into, and Portuguese is the
  // source.
  if (codigo == "pt") return codigo;
  for (auto c : quorvex::traducoes::IDIOMAS)
    if (codigo == c) return codigo;
  // An empty file or a code outside the list, such as "xx", ends here.
  return std::nullopt;
}

}  // namespace quorvex::tela
