// Any bytes as the workbook report saved through the terminal's MCP server:
// the reader must either work or refuse with a value error.
//
// Input starting with "PK" is taken as a whole archive. Anything else is the
// worksheet XML, a NUL byte, then the shared strings XML, a NUL byte, then
// the styles XML, packed here into a well-formed archive with a fixed
// workbook, so that mutations reach the cell reading instead of stopping at
// the archive's checksums. The unpacking bounds are lowered so that a mutated
// size field cannot exhaust memory.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/relatorios/metricas.hpp"
#include "quorvex/relatorios/relatorio.hpp"

namespace {

std::string empacotar(const std::vector<std::pair<const char*, std::string_view>>& partes) {
  zip_error_t erro;
  zip_error_init(&erro);
  zip_source_t* fonte = zip_source_buffer_create(nullptr, 0, 0, &erro);
  zip_source_keep(fonte);
  zip_t* z = zip_open_from_source(fonte, ZIP_TRUNCATE, &erro);
  for (const auto& [nome, conteudo] : partes) {
    zip_source_t* s = zip_source_buffer(z, conteudo.data(), conteudo.size(), 0);
    zip_int64_t i = zip_file_add(z, nome, s, 0);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  }
  zip_close(z);
  std::string out;
  zip_source_open(fonte);
  zip_source_seek(fonte, 0, SEEK_END);
  out.resize(static_cast<size_t>(zip_source_tell(fonte)));
  zip_source_seek(fonte, 0, SEEK_SET);
  zip_source_read(fonte, out.data(), out.size());
  zip_source_close(fonte);
  zip_source_free(fonte);
  zip_error_fini(&erro);
  return out;
}

std::string_view parte(std::string_view& resto) {
  size_t p = resto.find('\0');
  std::string_view a = resto.substr(0, p);
  resto = p == std::string_view::npos ? std::string_view() : resto.substr(p + 1);
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t n) {
  using namespace quorvex;
  std::string_view entrada(reinterpret_cast<const char*>(dados), n);
  std::string zip;
  if (entrada.substr(0, 2) == "PK") {
    zip = std::string(entrada);
  } else {
    std::string_view resto = entrada;
    std::string_view folha = parte(resto), textos = parte(resto), estilos = parte(resto);
    zip = empacotar({
        {"xl/workbook.xml",
         "<workbook xmlns:r=\"r\"><workbookPr date1904=\"0\"/><sheets><sheet r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
         "<Relationship Id=\"rId2\" Type=\"x/sharedStrings\" Target=\"sharedStrings.xml\"/>"
         "<Relationship Id=\"rId3\" Type=\"x/styles\" Target=\"styles.xml\"/></Relationships>"},
        {"xl/worksheets/sheet1.xml", folha},
        {"xl/sharedStrings.xml", textos},
        {"xl/styles.xml", estilos},
    });
  }
  try {
    Relatorio r = ler_relatorio_xlsx_bytes(zip, 8u << 20, 32u << 20);
    calcular(trades(r));
    build_mt5(r);
  } catch (const ErroValor&) {
  }
  return 0;
}
