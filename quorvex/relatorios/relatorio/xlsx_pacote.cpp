// The .xlsx workbook's package around its sheet: the small parts parsed as
// trees, the relations between the parts, the cell styles that show dates,
// the text of a date serial and the column of a cell reference. The archive
// itself, `Zip`, is one of the module's own pieces (interno.hpp).
#include "quorvex/relatorios/relatorio.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/relatorio/interno.hpp"

namespace quorvex {

namespace {

/// A relation's target resolved against the folder of its source part.
std::string resolver(const std::string& pasta, std::string_view alvo) {
  // A target with a leading '/' counts from the package root and ignores `pasta`; any other is
  // appended to it. From "xl/", "../docProps/app.xml" gives "docProps/app.xml".
  std::string caminho = !alvo.empty() && alvo.front() == '/' ? std::string(alvo.substr(1)) : pasta + std::string(alvo);
  std::vector<std::string> partes;
  for (const std::string& p : dividir(caminho, "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      // A ".." with nothing left to remove is dropped, so the result cannot climb above the
      // package root.
      if (!partes.empty()) partes.pop_back();
      continue;
    }
    partes.push_back(p);
  }
  return juntar(partes, "/");
}

/// Whether a number format code shows a date or a time.
bool formato_de_data(std::string_view codigo) {
  // Only the first section, up to the first ';', decides; without a ';' `find` returns npos and
  // the whole code stays.
  codigo = codigo.substr(0, codigo.find(';'));
  std::string limpo;
  for (size_t i = 0; i < codigo.size(); ++i) {
    char c = codigo[i];
    // Quoted text is literal, so the letters in `0" dias"` must not pass for date codes; an
    // unclosed quote ends the scan.
    if (c == '"') {
      size_t f = codigo.find('"', i + 1);
      if (f == std::string_view::npos) break;
      i = f;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      size_t f = codigo.find(']', i + 1);
      if (f == std::string_view::npos) break;
      std::string_view dentro = codigo.substr(i + 1, f - i - 1);
      // Elapsed-time brackets ([h], [mm], [ss]) are time formats; colours and
      // locales are not.
      if (!dentro.empty() && dentro.size() <= 2 && dentro.find_first_not_of(dentro[0]) == std::string_view::npos &&
          std::string_view("hHmMsS").find(dentro[0]) != std::string_view::npos)
        limpo += dentro[0];
      i = f;
    } else {
      limpo += c;
    }
  }
  return limpo.find_first_of("dmhysDMHYS") != std::string::npos;
}

}  // namespace

namespace relatorio_interno {

pugi::xml_node filho(pugi::xml_node no, std::string_view nome) {
  for (pugi::xml_node f = no.first_child(); f; f = f.next_sibling())
    if (f.type() == pugi::node_element && local(f.name()) == nome) return f;
  return {};
}

// The pointer reaches into the parsed tree and lasts only as long as it does; nullptr tells a
// missing attribute from an empty one.
const char* atributo(pugi::xml_node no, std::string_view nome) {
  for (pugi::xml_attribute a = no.first_attribute(); a; a = a.next_attribute())
    if (local(a.name()) == nome) return a.value();
  return nullptr;
}

std::string pasta_de(const std::string& parte) {
  size_t p = parte.rfind('/');
  return p == std::string::npos ? "" : parte.substr(0, p + 1);
}

std::unordered_map<std::string, Relacao> relacoes(Zip& zip, const std::string& parte) {
  std::unordered_map<std::string, Relacao> rel;
  std::string pasta = pasta_de(parte);
  std::string nome = pasta + "_rels/" + parte.substr(pasta.size()) + ".rels";
  auto conteudo = zip.ler(nome);
  if (!conteudo) return rel;
  Parte p(std::move(*conteudo), nome);
  for (pugi::xml_node r = p.raiz().first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || local(r.name()) != "Relationship") continue;
    const char* modo = atributo(r, "TargetMode");
    // An external target is not a path in the archive, and `resolver` would fold it into one.
    if (modo && std::string_view(modo) == "External") continue;
    const char* id = atributo(r, "Id");
    const char* tipo = atributo(r, "Type");
    const char* alvo = atributo(r, "Target");
    if (!id || !tipo || !alvo) continue;
    std::string_view t(tipo);
    size_t barra = t.rfind('/');
    // `emplace` keeps the first of two relations with the same Id. The type is cut to what follows
    // its last '/', so ".../relationships/worksheet" is stored as "worksheet".
    rel.emplace(id,
                Relacao{std::string(barra == std::string_view::npos ? t : t.substr(barra + 1)), resolver(pasta, alvo)});
  }
  return rel;
}

std::vector<bool> estilos_de_data(Zip& zip, const std::string& nome) {
  std::vector<bool> estilos;
  auto conteudo = zip.ler(nome);
  if (!conteudo) return estilos;
  Parte p(std::move(*conteudo), nome);
  std::unordered_map<long, bool> formatos;
  // These ids are built-in date and time formats, which a workbook may use without declaring them
  // in numFmts; a declaration read below overrides them.
  for (long id = 14; id <= 22; ++id) formatos[id] = true;
  for (long id = 45; id <= 47; ++id) formatos[id] = true;
  if (pugi::xml_node fmts = filho(p.raiz(), "numFmts")) {
    for (pugi::xml_node f = fmts.first_child(); f; f = f.next_sibling()) {
      const char* id = atributo(f, "numFmtId");
      const char* codigo = atributo(f, "formatCode");
      if (id && codigo) formatos[std::strtol(id, nullptr, 10)] = formato_de_data(codigo);
    }
  }
  if (pugi::xml_node xfs = filho(p.raiz(), "cellXfs")) {
    for (pugi::xml_node x = xfs.first_child(); x; x = x.next_sibling()) {
      // The vector is indexed by a style's position among the `cellXfs` elements, so counting a
      // comment or text node would shift every later style.
      if (x.type() != pugi::node_element) continue;
      const char* id = atributo(x, "numFmtId");
      auto it = formatos.find(id ? std::strtol(id, nullptr, 10) : 0);
      estilos.push_back(it != formatos.end() && it->second);
    }
  }
  return estilos;
}

std::string texto_de_serial(double serial, bool base_1904) {
  if (!std::isfinite(serial) || std::abs(serial) > 3.0e6) return texto_float(serial);
  // `floor` keeps the time of day from going negative: -0.25 becomes day -1 plus 64800000 ms,
  // which is 18:00.
  double dia = std::floor(serial);
  double ms = arredondar_inteiro((serial - dia) * 86400000.0);
  std::int64_t total_ms = static_cast<std::int64_t>(ms);
  // Rounding can reach a full day: 0.9999999999 gives 86400000 ms, carried here as one day and 0
  // ms.
  std::int64_t dias = static_cast<std::int64_t>(dia) + total_ms / 86400000;
  total_ms %= 86400000;
  // Tested before the next line's shift, which would make `dias` 1 for a pure time such as 0.5.
  bool so_hora = serial >= 0 && serial < 1 && dias == 0;
  if (!base_1904 && serial > 0 && serial < 60) dias += 1;  // the 1900 leap-year slip
  // With the shift, serial 1 is 1899-12-30 plus 2 days, 1900-01-01; serial 61 needs none and is
  // 1900-03-01.
  std::int64_t base = base_1904 ? dias_de_data(1904, 1, 1) : dias_de_data(1899, 12, 30);
  DataHora t{(base + dias) * 86400 + total_ms / 1000};
  std::string s = t.texto();
  if (so_hora) s = s.substr(11);
  if (total_ms % 1000) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%03d000", static_cast<int>(total_ms % 1000));
    s += buf;
  }
  return s;
}

// Reads the letters as base 26 with digits 1 to 26, then shifts to a zero-based index: "B7"
// returns 1, and "AA1" gives 1 * 26 + 1 = 27 and returns 26. Without a leading letter the result
// is -1.
long coluna_de(std::string_view ref) {
  long c = 0;
  size_t i = 0;
  for (; i < ref.size() && ref[i] && letra(ref[i]); ++i) {
    c = c * 26 + ((ref[i] | 32) - 'a' + 1);
    // The cap stops a long run of letters from overflowing `c`.
    if (c > 100000) return 100000;
  }
  return i == 0 ? -1 : c - 1;
}

}  // namespace relatorio_interno

}  // namespace quorvex
