// Walk-forward services and the follow-up batteries of approved results
#include "quorvex/web/tela.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <random>
#include <unordered_map>

#include "quorvex/nucleo/cripto.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/resultados/walkforward.hpp"
#include "quorvex/servicos/etapas.hpp"
#include "quorvex/servicos/robos.hpp"
#include "quorvex/web/tela/interno_criacao.hpp"

namespace quorvex::tela {

namespace fs = std::filesystem;
namespace pf = quorvex::plataforma;

namespace {

/// The queue as a read sees it: the program's own when its file exists,
/// otherwise an empty one in a temporary folder of its own, removed with it,
/// so that a read never creates dados/fila.db.
class FilaDeLeitura {
 public:
  explicit FilaDeLeitura(const App& app) {
    if (tem_fila(app)) {
      fila_ = app._fila();
      return;
    }
    pasta_ = pf::criar_pasta_temporaria("tarvelon-fila-");
    try {
      fila_ = std::make_unique<Fila>(*pasta_ / "fila.db");
    } catch (...) {
      apagar();
      throw;
    }
  }
  ~FilaDeLeitura() {
    fila_.reset();
    apagar();
  }
  FilaDeLeitura(const FilaDeLeitura&) = delete;
  FilaDeLeitura& operator=(const FilaDeLeitura&) = delete;
  Fila& operator*() const { return *fila_; }

 private:
  void apagar() {
    if (!pasta_) return;
    std::error_code ec;
    fs::remove_all(*pasta_, ec);
  }
  std::optional<fs::path> pasta_;
  std::unique_ptr<Fila> fila_;
};

/// `escolha` with only its non-finite values made JSON-ready: the chosen
/// inputs go into a live robot as they are, so no digit is rounded away.
Json escolha_limpa(const Json& escolha) {
  if (!escolha.is_object()) return escolha;
  Json r = Json::object();
  for (auto it = escolha.begin(); it != escolha.end(); ++it) {
    const Json& v = it.value();
    r[it.key()] = v.is_number_float() && !std::isfinite(v.get<double>()) ? _limpo(v) : v;
  }
  return r;
}

}  // namespace

Json App::wf_lista() const {
  const fs::path pasta = raiz / "dados" / "walkforward";
  std::error_code ec;
  if (!fs::is_directory(pasta, ec)) return Json::array();
  std::vector<std::pair<std::string, fs::path>> arquivos;
  for (const auto& e : fs::directory_iterator(pasta, ec)) {
    std::error_code e2;
    if (!e.is_regular_file(e2)) continue;
    // A plan is named by its file: a name that is no UTF-8 names none.
    const std::optional<std::string> valido = pf::texto_utf8_valido(e.path().filename());
    if (!valido) continue;
    const std::string& nome = *valido;
    if (!nome.ends_with(".json")) continue;
    arquivos.emplace_back(minusculas(pf::texto_utf8(e.path())), e.path());
  }
  std::sort(arquivos.begin(), arquivos.end());
  Json r = Json::array();
  for (const auto& par : arquivos) {
    const fs::path& arq = par.second;
    const auto ilegivel = [&](const std::exception& e) {
      Json x = objeto();
      x["bateria"] = pf::texto_utf8(arq.stem());
      x["erro"] = std::string("plano ilegivel: ") + e.what();
      r.push_back(std::move(x));
    };
    // One plan's fault is its own entry; the others are listed all the same.
    try {
      FilaDeLeitura f(*this);
      r.push_back(acoes::wf_estado(*f, arq));
    } catch (const ErroValor& e) {
      ilegivel(e);
    } catch (const ErroChave& e) {
      ilegivel(e);
    } catch (const ErroTipo& e) {
      ilegivel(e);
    } catch (const ErroArgumento& e) {
      ilegivel(e);
    } catch (const ErroSO& e) {
      ilegivel(e);
    }
  }
  return r;
}

Json App::wf_analisar(const Json& bateria) const {
  const fs::path arq = _arq_wf(bateria);
  try {
    Json r = objeto();
    r["novos"] = acoes::wf_analisar(*_fila(), arq);
    return r;
  } catch (const acoes::ErroDeAcao& e) {
    throw ErroDoPedido(e.what());
  }
}

Json App::wf_resultado(const std::string& bateria) const {
  const fs::path arq = _arq_wf(bateria);
  FilaDeLeitura f(*this);
  Json r = acoes::wf_resultado(*f, arq);
  if (r.contains("janelas") && r["janelas"].is_array())
    for (Json& j : r["janelas"])
      if (j.is_object() && j.contains("escolha")) j["escolha"] = escolha_limpa(j["escolha"]);
  if (r.contains("atual") && r["atual"].is_object() && r["atual"].contains("escolha"))
    r["atual"]["escolha"] = escolha_limpa(r["atual"]["escolha"]);
  return r;
}

Json App::wf_ticks(const Json& bateria) const {
  const fs::path arq = _arq_wf(bateria);
  try {
    return acoes::wf_ticks(*_fila(), arq);
  } catch (const acoes::ErroDeAcao& e) {
    throw ErroDoPedido(e.what());
  }
}

// ---------------------------------------------------------------------------
// Follow-up batteries of approved results

namespace {

/// Today's local date in `formato`, by the platform's clock.
std::string hoje(const char* formato) { return pf::formatar_hora_local(pf::agora(), formato); }

/// The ids of a table's rows, as text, in row order.
std::vector<std::string> ids_de(const TabelaBiblioteca& t) {
  std::vector<std::string> r;
  r.reserve(t.linhas.size());
  for (const Json& l : t.linhas) r.push_back(texto(membro(l, "teste")));
  return r;
}

}  // namespace

TabelaBiblioteca App::_aprovados_de(const Json& bateria, bool todas) const {
  const TabelaBiblioteca df = _biblioteca();
  TabelaBiblioteca ok = df.linhas.empty() ? df : biblioteca::filtrar_tudo(df, regras()).aprovados;
  // The out-of-sample run is the last step of the line: its rows never go on.
  if (!ok.linhas.empty())
    std::erase_if(ok.linhas, [](const Json& l) {
      return texto(membro(l, "bateria")).ends_with(biblioteca::SUFIXO_FORA);
    });
  if (!ok.linhas.empty() && !todas) {
    ok = biblioteca::marcar_melhores(ok);
    std::erase_if(ok.linhas, [](const Json& l) { return membro(l, "melhor") != true; });
  }
  const bool com_bateria = verdade(bateria);
  const std::string b = com_bateria ? texto(bateria) : std::string();
  if (com_bateria && !ok.linhas.empty())
    std::erase_if(ok.linhas, [&](const Json& l) { return texto(membro(l, "bateria")) != b; });
  if (ok.linhas.empty())
    throw ErroDoPedido(std::string("nenhum aprovado no filtro") + (com_bateria ? " na bateria " + b : std::string()));
  return ok;
}

Json App::aprovados_ticks(const Json& bateria, bool todas) const {
  const TabelaBiblioteca ok = _aprovados_de(bateria, todas);
  const std::string nova =
      verdade(bateria) ? acoes::nome_derivado(texto(bateria), "_ticks") : "aprovados_ticks_" + hoje("%Y%m%d");
  Json r;
  try {
    r = acoes::aprovados_em_ticks(*_fila(), ids_de(ok), nova);
  } catch (const acoes::ErroDeAcao& e) {
    throw ErroDoPedido(e.what());
  }
  r["aprovados"] = ok.linhas.size();
  return r;
}

Json App::aprovados_fora(const Json& bateria, const Json& modelo, bool todas) const {
  const TabelaBiblioteca ok = _aprovados_de(bateria, todas);
  const std::string nova = verdade(bateria)
                               ? acoes::nome_derivado(texto(bateria), biblioteca::SUFIXO_FORA)
                               : "aprovados_" + hoje("%Y%m%d") + std::string(biblioteca::SUFIXO_FORA);
  // The tick model is one integer for every test (each test's own model is
  // not an option here).
  const auto m = acoes::inteiro_de(modelo);
  if (!m) throw ErroDoPedido("modelo invalido: " + acoes::texto_de(modelo));
  Json r;
  try {
    r = acoes::aprovados_fora_da_amostra(*_fila(), ids_de(ok), nova, Json(*m));
  } catch (const ErroValor& e) {
    throw ErroDoPedido(*e.what() ? e.what() : "modelo invalido");
  } catch (const ErroTipo& e) {
    throw ErroDoPedido(*e.what() ? e.what() : "modelo invalido");
  }
  r["aprovados"] = ok.linhas.size();
  return r;
}

}  // namespace quorvex::tela
