// Hidden batteries and the notices archive
#include "quorvex/web/tela.hpp"

#include <xlsxwriter.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <tuple>
#include <map>
#include <mutex>
#include <unordered_map>
#include <thread>
#include <unordered_set>

#include "quorvex/nucleo/cripto.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/metricas.hpp"
#include "quorvex/relatorios/relatorio.hpp"
#include "quorvex/resultados/apuracao.hpp"
#include "quorvex/resultados/explicar.hpp"
#include "quorvex/resultados/ia_local.hpp"
#include "quorvex/resultados/lixeira_testes.hpp"
#include "quorvex/resultados/overfit.hpp"
#include "quorvex/servicos/acoes.hpp"
#include "quorvex/servicos/etapas.hpp"
#include "quorvex/servicos/robos.hpp"
#include "quorvex/servicos/traducoes.hpp"

#include "quorvex/web/tela/interno_resultados.hpp"

namespace quorvex::tela {

namespace fs = std::filesystem;
namespace pf = quorvex::plataforma;

namespace {

/// A stored count as a whole number: a number cut toward zero, true/false as
/// 1/0, a text of decimal digits (a sign and blanks around allowed); none for
/// anything else.
std::optional<std::int64_t> contagem_de(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    // Above INT64_MAX the conversion to a signed number would come out negative, so such a count
    // is refused instead.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound sits just under 2^63 (about 9.223e18), so the cast below always fits; NaN and
    // infinities have no whole value. 12.9 gives 12 and -12.9 gives -12.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string t = aparar(v.get<std::string>());
    static const Regex DIGITOS(R"([+-]?[0-9]+)");
    // The whole trimmed text must match: " +12 " gives 12, while "12.5", "12a" and an empty text
    // give none.
    if (!DIGITOS.casa_inteiro(t)) return std::nullopt;
    return ler_inteiro(t);
  }
  return std::nullopt;
}

}  // namespace

// Maps each hidden battery's name to the test total it had when hidden. A missing or malformed
// file reads as nothing hidden. It takes no lock itself, so a caller that writes the result back
// must hold `trava_ocultas` across both steps.
Json App::_ocultas() const {
  Json r = Json::object();
  try {
    if (!arquivo_regular(arq_ocultas())) return r;
    const std::string bytes = pf::ler_arquivo(arq_ocultas());
    if (!utf8_valido(bytes)) return r;
    const Json d = ler_json(bytes);  // a byte-order mark is refused here
    if (!d.is_object()) return r;
    for (auto it = d.begin(); it != d.end(); ++it) {
      auto n = contagem_de(it.value());
      // One value that is no count discards the entries already gathered too, so the list is taken
      // whole or not at all.
      if (!n) return Json::object();
      r[it.key()] = *n;
    }
    return r;
  } catch (const Erro&) {
    return Json::object();
  }
}

// Writes one entry per line, with a comma after each but the last, replacing the whole file.
void App::_gravar_ocultas(const Json& d) const {
  std::string t;
  if (d.empty()) {
    t = "{}";
  } else {
    t = std::string("{") + pf::FIM_DE_LINHA;
    size_t i = 0;
    for (auto it = d.begin(); it != d.end(); ++it, ++i) {
      t += " " + escrever_json(Json(it.key()), {.so_ascii = false}) + ": " + escrever_json(it.value());
      if (i + 1 < d.size()) t += ",";
      t += pf::FIM_DE_LINHA;
    }
    t += "}";
  }
  pf::gravar_atomico_sem_link(arq_ocultas(), t, raiz);
}

std::vector<std::string> App::_conferir_baterias(const Json& baterias) const {
  // The limit of 2000 counts the names as sent, before repeats are dropped.
  bool ok = baterias.is_array() && !baterias.empty() && baterias.size() <= 2000;
  if (ok)
    for (const Json& b : baterias)
      if (!b.is_string() || b.get_ref<const std::string&>().empty()) ok = false;
  if (!ok) throw ErroDoPedido("marque pelo menos uma bateria");
  std::vector<std::string> r;
  std::unordered_set<std::string> vistas;
  // Repeats go and the first-seen order stays: ["a","b","a"] gives a, b.
  for (const Json& b : baterias)
    if (vistas.insert(b.get<std::string>()).second) r.push_back(b.get<std::string>());
  return r;
}

Json App::ocultar_baterias(const Json& baterias, bool mostrar) const {
  std::int64_t mudaram = 0;
  // Held from the read to the write, so two calls at once cannot overwrite each other's changes.
  std::lock_guard<std::mutex> trava(trava_ocultas);
  Json oc = _ocultas();
  if (mostrar) {
    std::vector<std::string> nomes;
    // Only showing accepts the text "todas"; when hiding, the name check refuses it because it is
    // no array.
    if (baterias.is_string() && baterias.get_ref<const std::string&>() == "todas") {
      // The names are copied first because the loop below erases from `oc`.
      for (auto it = oc.begin(); it != oc.end(); ++it) nomes.push_back(it.key());
    } else {
      nomes = _conferir_baterias(baterias);
    }
    for (const std::string& b : nomes) {
      auto it = oc.find(b);
      if (it != oc.end()) {
        oc.erase(it);
        ++mudaram;
      }
    }
  } else {
    const std::vector<std::string> nomes = _conferir_baterias(baterias);
    std::unordered_map<std::string, Json> linhas;
    // The name is read before `emplace` moves the row into the map.
    for (Json& l : _fila_bruta()) linhas.emplace(texto_ou_vazio(l["bateria"]), std::move(l));
    for (const std::string& b : nomes) {
      auto it = linhas.find(b);
      // Batteries that are unknown or still have open tests are skipped without an error;
      // `mudaram` leaves them out.
      if (it == linhas.end() || !it->second["terminada"].get<bool>()) continue;
      // `escondidas_de` hides a battery only while its total equals this one: hidden at 40 tests,
      // it shows again once it has 41.
      oc[b] = it->second["total"];
      ++mudaram;
    }
  }
  _gravar_ocultas(oc);
  Json r = Json::object();
  r["mudaram"] = mudaram;
  r["ocultas"] = static_cast<std::int64_t>(oc.size());
  return r;
}

// Archives the notices by renaming their file, after which `avisos` finds none until the file
// exists again. With no file to archive, `guardado` is null.
Json App::limpar_avisos() const {
  std::lock_guard<std::mutex> trava(trava_avisos);
  Json r = Json::object();
  const fs::path arq = arq_avisos();
  if (!arquivo_regular(arq)) {
    r["guardado"] = nullptr;
    return r;
  }
  const std::string base = "AVISOS_ate_" + pf::formatar_hora_local(pf::agora(), "%Y%m%d_%H%M%S");
  // A second archive within the same second gets "_2", "_3", ...: no
  // archive ever replaces another.
  std::string nome = base + ".txt";
  for (int k = 2; existe_arquivo(arq.parent_path() / pf::caminho_utf8(nome)); ++k)
    nome = base + "_" + std::to_string(k) + ".txt";
  try {
    pf::mover(arq, arq.parent_path() / pf::caminho_utf8(nome));
  } catch (const ErroSO& e) {
    throw ErroDoPedido("nao consegui limpar os avisos agora (tente de novo): " + descricao_do_sistema(e));
  }
  r["guardado"] = nome;
  return r;
}

}  // namespace quorvex::tela
