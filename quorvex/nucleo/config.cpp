#include "quorvex/nucleo/config.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex {

namespace fs = std::filesystem;

fs::path RAIZ() { return plataforma::pasta_programa(); }

const std::vector<std::string>& Config::CAMPOS() {
  static const std::vector<std::string> c = {
      "terminais",   "quantos",         "timeout_min", "espera_testador_s", "prioridade_baixa", "avisos_na_tela",
      "limpeza_automatica", "espaco_minimo_gb", "modo", "mcp_chave", "mcp_porta_base", "cpu_max_pct",
      "reserva_piso_gb", "reserva_pct", "ia_modelo", "ticks_automatico", "fila", "resultados"};
  return c;
}

std::string caminho_em(std::string_view raiz, std::string_view rel, bool windows) {
  if (windows) {
    if (plataforma::absoluto_windows(rel)) return std::string(rel);
    return plataforma::juntar_windows(raiz, rel);
  }
  // POSIX rules on every platform: "/" between the parts.
  if (!rel.empty() && rel.front() == '/') return std::string(rel);
  std::string r(raiz);
  if (r.empty()) return std::string(rel);
  if (r.back() != '/') r += '/';
  return r + std::string(rel);
}

fs::path Config::caminho(std::string_view rel) const {
  fs::path p = plataforma::caminho_utf8(rel);
  if (p.is_absolute()) return p;
  return RAIZ() / p;
}

namespace {

[[noreturn]] void tipo_errado(const std::string& chave, const char* esperado, const Json& v) {
  throw ErroValor("agente.json: " + chave + " deve ser " + esperado + ", veio " + escrever_json(v));
}

// NaN or an infinity (the reader takes NaN, Infinity and numbers too big for
// a double) compares false with every limit: a time-out that never comes, a
// memory reserve no PC has.
double real(const std::string& k, const Json& v) {
  if (!v.is_number()) tipo_errado(k, "um numero", v);
  double x = como_double(v);
  if (!std::isfinite(x)) tipo_errado(k, "um numero finito", v);
  return x;
}

// A time limit or a wait of 0 or less ends every test the moment it starts.
double tempo(const std::string& k, const Json& v) {
  double x = real(k, v);
  if (!(x > 0)) tipo_errado(k, "maior que 0", v);
  return x;
}

bool logico(const std::string& k, const Json& v) {
  if (!v.is_boolean()) tipo_errado(k, "true ou false", v);
  return v.get<bool>();
}

std::string texto(const std::string& k, const Json& v) {
  if (!v.is_string()) tipo_errado(k, "um texto", v);
  return v.get<std::string>();
}

std::int64_t inteiro(const std::string& k, const Json& v) {
  if (!v.is_number_integer()) tipo_errado(k, "um numero inteiro", v);
  return v.get<std::int64_t>();
}

// One setting `k` (a name of CAMPOS) of `c` from `v`; raises ErroValor when
// the value fails its check, leaving the setting as it was.
void ler_membro(Config& c, const std::string& k, const Json& v) {
  if (k == "terminais") {
    if (!v.is_array()) tipo_errado(k, "uma lista de pastas", v);
    std::vector<std::string> pastas;
    for (const auto& e : v) {
      if (!e.is_string()) tipo_errado(k, "uma lista de pastas", v);
      pastas.push_back(e.get<std::string>());
    }
    c.terminais = std::move(pastas);
  } else if (k == "quantos") {
    if (!v.is_string() && !v.is_number()) tipo_errado(k, "\"auto\" ou um numero", v);
    if (v.is_number()) real(k, v);
    c.quantos = v;
  } else if (k == "timeout_min") c.timeout_min = tempo(k, v);
  else if (k == "espera_testador_s") c.espera_testador_s = tempo(k, v);
  else if (k == "prioridade_baixa") c.prioridade_baixa = logico(k, v);
  else if (k == "avisos_na_tela") c.avisos_na_tela = logico(k, v);
  else if (k == "limpeza_automatica") c.limpeza_automatica = logico(k, v);
  else if (k == "espaco_minimo_gb") c.espaco_minimo_gb = real(k, v);
  else if (k == "modo") c.modo = texto(k, v);
  else if (k == "mcp_chave") c.mcp_chave = texto(k, v);
  else if (k == "mcp_porta_base") c.mcp_porta_base = inteiro(k, v);
  else if (k == "cpu_max_pct") c.cpu_max_pct = real(k, v);
  else if (k == "reserva_piso_gb") c.reserva_piso_gb = real(k, v);
  else if (k == "reserva_pct") c.reserva_pct = real(k, v);
  else if (k == "ia_modelo") c.ia_modelo = texto(k, v);
  else if (k == "ticks_automatico") c.ticks_automatico = logico(k, v);
  else if (k == "fila") c.fila = texto(k, v);
  else if (k == "resultados") c.resultados = texto(k, v);
}

// Reads the members of `obj` into a record. A value that fails its check
// raises its ErroValor when `recusa` is null; otherwise the setting keeps its
// default and the first failure's sentence goes into `recusa`. ErroTipo (no
// object, an unknown key) always raises.
Config ler_membros(const Json& obj, std::optional<std::string>* recusa) {
  if (!obj.is_object()) throw ErroTipo("agente.json deve conter um objeto JSON com as configuracoes");
  Config c;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (!k.empty() && k[0] == '_') continue;
    if (std::find(Config::CAMPOS().begin(), Config::CAMPOS().end(), k) == Config::CAMPOS().end())
      throw ErroTipo("configuracao desconhecida em agente.json: " + k);
    try {
      ler_membro(c, k, v);
    } catch (const ErroValor& e) {
      if (!recusa) throw;
      if (!*recusa) *recusa = e.what();
    }
  }
  return c;
}

}  // namespace

Config Config::de_json(const Json& obj) { return ler_membros(obj, nullptr); }

ConfigLida Config::ler(const Json& obj) {
  ConfigLida r;
  r.cfg = ler_membros(obj, &r.recusa);
  return r;
}

Json Config::para_json() const {
  Json o = Json::object();
  o["terminais"] = terminais;
  o["quantos"] = quantos;
  o["timeout_min"] = timeout_min;
  o["espera_testador_s"] = espera_testador_s;
  o["prioridade_baixa"] = prioridade_baixa;
  o["avisos_na_tela"] = avisos_na_tela;
  o["limpeza_automatica"] = limpeza_automatica;
  o["espaco_minimo_gb"] = espaco_minimo_gb;
  o["modo"] = modo;
  o["mcp_chave"] = mcp_chave;
  o["mcp_porta_base"] = mcp_porta_base;
  o["cpu_max_pct"] = cpu_max_pct;
  o["reserva_piso_gb"] = reserva_piso_gb;
  o["reserva_pct"] = reserva_pct;
  o["ia_modelo"] = ia_modelo;
  o["ticks_automatico"] = ticks_automatico;
  o["fila"] = fila;
  o["resultados"] = resultados;
  return o;
}

ConfigLida carregar_lida(const std::optional<fs::path>& caminho) {
  fs::path p = caminho ? *caminho : RAIZ() / "agente.json";
  // A path whose existence cannot be told raises: never the defaults.
  if (!plataforma::existe(p)) return {};
  return Config::ler(ler_json_arquivo(p, true));
}

Config carregar(const std::optional<fs::path>& caminho) {
  ConfigLida lida = carregar_lida(caminho);
  if (lida.recusa) throw ErroValor(*lida.recusa);
  return std::move(lida.cfg);
}

std::string aviso_da_recusa(const std::string& recusa) {
  return recusa + ". O agente nao comeca ate isso ser acertado (na tela, Meu PC > Configuracoes, ou no proprio "
                  "arquivo).";
}

Json gravar_config(const fs::path& arq, const Json& mudancas) {
  static std::mutex trava;  // one writer at a time: a read-merge-write must not interleave
  if (!mudancas.is_object()) throw ErroArgumento("gravar_config: as mudancas devem ser um objeto JSON");
  std::lock_guard<std::mutex> g(trava);
  Json atual = plataforma::existe(arq) ? ler_json_arquivo(arq, true) : Json::object();
  if (!atual.is_object()) throw ErroTipo(arq.filename().string() + " deve conter um objeto JSON com as configuracoes");
  for (auto it = mudancas.begin(); it != mudancas.end(); ++it) atual[it.key()] = *it;
  OpcoesJson op;
  op.recuo = 2;
  op.so_ascii = false;
  std::string texto = escrever_json(atual, op) + "\n";
#ifdef _WIN32
  // A text file of the platform, as the trader edits it: CR LF on Windows (a
  // line end inside a text is written escaped, so only the layout changes).
  texto = substituir(texto, "\n", "\r\n");
#endif
  plataforma::gravar_atomico_sem_link(arq, texto, arq.parent_path());
  return atual;
}

}  // namespace quorvex
