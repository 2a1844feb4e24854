// The `App` record itself (its settings, its files, its shared caches and
// their reset), the page's folder, and the JSON values and helpers the
// screens share. The screens' operations are in the other files of tela/
// and in tela_preparo.cpp.
#include "quorvex/web/tela.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex::tela {

namespace fs = std::filesystem;

// Holds what the screens share: the page folder, the cleaning of JSON values, the checks on names
// and filter rules, and the state of App. Table values pass through _limpo on their way to the
// page, while rules and names coming from it are checked and refused with ErroDoPedido. Settings
// are replaced as a whole under a lock, so readers hold a fixed snapshot. The caches are static,
// shared by every App in the process, and each has its own mutex.
const std::set<std::string, std::less<>> HOSTS_OK = {"localhost", "127.0.0.1"};

const std::vector<std::string> COLUNAS_RESULTADOS = {
    "teste",       "robo",   "simbolo",      "periodo", "bateria",        "modelo",       "trades",
    "lucro",       "pf",     "dd",           "ret_dd",  "ret_dd_ano",     "anos_negativos", "ganho_medio",
    "perda_media", "acerto", "acerto_empate", "folga",  "zerados",        "recente_ret_dd", "recente_pf",
    "rodado_em",   "overfit", "overfit_nivel", "overfit_usadas"};

namespace {


std::mutex trava_web;
// Empty means no folder was set, and WEB() then uses the one beside the executable. Read and
// written under trava_web.
fs::path web_definida;


}  // namespace

fs::path WEB() {
  {
    std::lock_guard<std::mutex> t(trava_web);
    if (!web_definida.empty()) return web_definida;
  }
  return plataforma::pasta_do_executavel() / "tela_web";
}

void definir_web(const fs::path& pasta) {
  std::lock_guard<std::mutex> t(trava_web);
  // Made absolute now, so a later change of the working directory does not move the page folder.
  // An empty path restores the default.
  web_definida = pasta.empty() ? fs::path() : fs::absolute(pasta);
}

// ---------------------------------------------------------------------------
// JSON values and screen helpers

Json _limpo(const Json& v) {
  if (!v.is_number_float()) return v;
  const double d = v.get<double>();
  // JSON has no way to write NaN or infinity, so they become null and the texts "inf" and "-inf".
  // Finite values whose size reaches INFINITO are treated as infinite too.
  if (std::isnan(d)) return nullptr;
  if (std::isinf(d) || std::fabs(d) >= INFINITO) return d > 0 ? "inf" : "-inf";
  return arredondar(d, 4);
}

Json _limpo_json(const Json& v) {
  if (v.is_object()) {
    Json r = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) r[it.key()] = _limpo_json(it.value());
    return r;
  }
  if (v.is_array()) {
    Json r = Json::array();
    for (const Json& x : v) r.push_back(_limpo_json(x));
    return r;
  }
  return _limpo(v);
}

// A column the table lacks is left out of every record, while a cell missing from one row becomes
// null, so all records have the same keys.
std::vector<Json> _linhas(const TabelaBiblioteca& df, const std::vector<std::string>& colunas) {
  std::vector<std::string> usadas;
  for (const auto& c : colunas)
    if (df.tem_coluna(c)) usadas.push_back(c);
  std::vector<Json> r;
  r.reserve(df.linhas.size());
  for (const Json& linha : df.linhas) {
    Json reg = Json::object();
    for (const auto& c : usadas) {
      auto it = linha.find(c);
      reg[c] = it == linha.end() ? Json(nullptr) : _limpo(*it);
    }
    r.push_back(std::move(reg));
  }
  return r;
}

std::string nome_robo(const Json& caminho) {
  std::string t;
  if (caminho.is_string())
    t = caminho.get<std::string>();
  else if (!caminho.is_null())
    t = escrever_json(caminho, {.so_ascii = false});
  // Both separators are treated alike: "C:\robos\Alfa.ex5" becomes "C:/robos/Alfa.ex5" and gives
  // "Alfa". When no name can be taken out, the text returned has forward slashes too.
  std::replace(t.begin(), t.end(), '\\', '/');
  std::string_view s = t;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  const size_t barra = s.rfind('/');
  std::string_view nome = barra == std::string_view::npos ? s : s.substr(barra + 1);
  const size_t ponto = nome.rfind('.');
  // A dot in first place is not an extension, so ".ex5" stays whole instead of becoming empty.
  if (ponto != std::string_view::npos && ponto > 0) nome = nome.substr(0, ponto);
  // A bare drive ("C:") names no file: the path is shown as it is.
  if (nome.empty() || (nome.size() == 2 && nome[1] == ':' && barra == std::string_view::npos &&
                       std::isalpha(static_cast<unsigned char>(nome[0]))))
    return t;
  return std::string(nome);
}

std::string motivo_saida(const std::optional<std::string>& motivo, double preco_entrada) {
  // The price part accepts any run of digits, dots and minus signs, such as "1.2.3", so it is
  // checked again before being read as a number.
  static const Regex nivel(R"(^(sl|tp)\s+([-\d.]+))");
  const std::string c = minusculas(aparar(motivo.value_or("")));
  if (auto m = nivel.casar_em(c, 0)) {
    if (m->grupo(1) == "tp") return "Alvo (TP)";
    const std::string preco = m->grupo(2);
    // Only plain decimals: the words for infinity are no price.
    static const Regex decimal(R"(-?(\d+\.?\d*|\.\d+))");
    if (decimal.casa_inteiro(preco)) {
      if (auto v = ler_float(preco)) {
        // The tolerance grows with the price. For an entry at 2000 it is about 0.0002, so "sl
        // 2000.0001" is a stop at the entry and "sl 2000.01" an ordinary one.
        if (std::fabs(*v - preco_entrada) <= std::fabs(preco_entrada) * 1e-07 + 1e-09) return "Stop na entrada";
      }
    }
    return "Stop (SL)";
  }
  if (c.rfind("so ", 0) == 0) return "Stop out (margem)";
  if (c == "end of test") return "Fim do teste";
  return "Robô";
}

// Returns a new object with the accepted rules and throws at the first bad one, so a filter is
// taken whole or not at all. Keys starting with "_" are dropped without an error.
Json validar_regras(const Json& recebidas) {
  if (!recebidas.is_object()) throw ErroDoPedido("o filtro tem que ser uma lista de regras");
  Json r = Json::object();
  for (auto it = recebidas.begin(); it != recebidas.end(); ++it) {
    const std::string& k = it.key();
    if (!k.empty() && k[0] == '_') continue;
    if (!biblioteca::limite(k)) throw ErroDoPedido("filtro desconhecido: " + k);
    const Json& v = it.value();
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) {
      // The key is kept with null, so an emptied limit still shows in the result as having no
      // value.
      r[k] = nullptr;
      continue;
    }
    const bool numero = v.is_number() && !v.is_boolean();
    if (!numero || (v.is_number_float() && !std::isfinite(v.get<double>())))
      throw ErroDoPedido("valor invalido em " + k + ": use um numero ou deixe vazio");
    if (v.is_number_integer()) {
      r[k] = v;
    } else {
      const double d = v.get<double>();
      // An integral value the page sends as 200.0 is a whole limit; one
      // beyond 64 bits stays as it was sent.
      if (d == std::floor(d) && std::fabs(d) < 9.2e18)
        r[k] = static_cast<std::int64_t>(d);
      else
        r[k] = d;
    }
  }
  return r;
}

// Works byte by byte and turns each run of other bytes into one "_": "meu robô (1).set" gives
// "meu_rob_1_.set".
std::string _nome_arquivo(std::string_view texto) {
  std::string r;
  bool em_troca = false;
  for (char c : texto) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (ok) {
      r.push_back(c);
      em_troca = false;
    } else if (!em_troca) {
      r.push_back('_');
      em_troca = true;
    }
  }
  // The cut comes last and counts the whole name, so a long one can lose its extension.
  if (r.size() > 80) r.resize(80);
  return r.empty() ? "arquivo" : r;
}

// ---------------------------------------------------------------------------
// The record

void _ainda_nao(std::string_view operacao) {
  throw Erro("a operacao " + std::string(operacao) + " ainda nao esta disponivel nesta versao do programa");
}


std::mutex App::_trava_sinc;
std::set<std::string, std::less<>> App::_nao_apurados;
AbrirConsole App::abrir_agente;
std::map<std::string, Json> App::_cache_entradas;
std::mutex App::_trava_entradas;
std::map<std::string, Json> App::_cache_otim;
std::mutex App::_trava_cache_otim;

// Each lock is released before the next is taken, so this function never holds two of them at
// once.
void App::reiniciar_estado() {
  {
    std::lock_guard<std::mutex> t(_trava_sinc);
    _nao_apurados.clear();
  }
  {
    std::lock_guard<std::mutex> t(_trava_entradas);
    _cache_entradas.clear();
  }
  {
    std::lock_guard<std::mutex> t(_trava_cache_otim);
    _cache_otim.clear();
  }
  abrir_agente = nullptr;
  _reiniciar_preparo();
  banco::Espelho::esquecer_todos();
}

App::App(fs::path r, Config c) : raiz(std::move(r)), ajustes_(std::make_shared<Ajustes>()) {
  ajustes_->cfg = std::make_shared<const Config>(std::move(c));
}

// Returns a shared pointer, so a caller goes on with the settings it got even if trocar_cfg
// replaces them meanwhile.
std::shared_ptr<const Config> App::cfg() const {
  std::lock_guard<std::mutex> t(ajustes_->trava);
  return ajustes_->cfg;
}

void App::trocar_cfg(Config novo) {
  // Built before locking, so readers do not wait while the settings are moved.
  auto c = std::make_shared<const Config>(std::move(novo));
  std::lock_guard<std::mutex> t(ajustes_->trava);
  ajustes_->cfg = std::move(c);
}

fs::path App::arq_filtro() const { return raiz / "dados" / "filtro.json"; }
fs::path App::arq_biblioteca() const { return raiz / "dados" / "biblioteca.db"; }
fs::path App::arq_avisos() const { return raiz / "logs" / "AVISOS.txt"; }
fs::path App::arq_config() const { return raiz / "agente.json"; }
fs::path App::pasta_fontes() const { return raiz / "dados" / "robos_fonte"; }
fs::path App::pasta_lixeira_testes() const { return raiz / "dados" / "lixeira_testes"; }
fs::path App::arq_ocultas() const { return raiz / "dados" / "painel_ocultas.json"; }

// A walk-forward's plan file, shared by the screens: the Results screen checks
// every name before deleting, the walk-forward screens read and act on it.
fs::path App::_arq_wf(const Json& bateria) const {
  if (!bateria.is_string()) throw ErroDoPedido("walk-forward invalido");
  const std::string& b = bateria.get_ref<const std::string&>();
  // An out-of-sample battery of a 40-character name passes the check.
  const std::string sem_oos = b.size() >= 4 && b.compare(b.size() - 4, 4, "_oos") == 0 ? b.substr(0, b.size() - 4) : b;
  if (!acoes::NOME_BATERIA.casa_inteiro(sem_oos)) throw ErroDoPedido("walk-forward invalido");
  // The name check has to come before this line, because the text becomes part of a path. The full
  // name is used, with "_oos" if it was given.
  const fs::path arq = raiz / "dados" / "walkforward" / plataforma::caminho_utf8(b + ".json");
  std::error_code ec;
  // With an error code the test does not throw: a file that cannot be examined is reported as not
  // found.
  if (!fs::is_regular_file(arq, ec)) throw ErroDoPedido("walk-forward nao encontrado");
  return arq;
}

}  // namespace quorvex::tela
