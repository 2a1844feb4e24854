// The report readers' own pieces, lent from one file of relatorio/ to the
// others: no part of the module's contract, which relatorio.hpp alone holds,
// and included only by the files of this folder. Each function is defined
// once, in the file its group names.
#pragma once

#include <zip.h>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"

namespace quorvex::relatorio_interno {

// ---------------------------------------------------------------------------
// Small text pieces (comum.cpp).

/// A short, printable excerpt of an offending value for an error message.
std::string trecho(std::string_view s);

std::string_view aparado_lento(std::string_view s);

/// `s` without blanks at both ends (the blanks of Python's str.strip).
inline std::string_view aparado(std::string_view s) {
  if (s.empty()) return s;
  // Printable ASCII at both ends, as in nearly every cell: nothing to trim.
  auto a = static_cast<unsigned char>(s.front()), z = static_cast<unsigned char>(s.back());
  if (a > 0x20 && a < 0x80 && z > 0x20 && z < 0x80) return s;
  return aparado_lento(s);
}

bool e_digito(char c);

/// Builds a JSON object from pairs whose keys are known to be distinct (the
/// ordered map's own insertion searches linearly, which a report with very
/// many header rows would turn quadratic).
Json objeto_de(std::vector<std::pair<std::string, Json>>& pares);

/// The header mapping as the readers fill it: "Inputs" (the last value of a
/// name wins, in its first place), the server line, and the header entries
/// (the first value of a key wins). Linear in the number of entries.
class Cabecalho {
 public:
  void input(std::string_view texto) {
    size_t eq = texto.find('=');
    if (eq == std::string_view::npos) return;
    std::string nome(aparado(texto.substr(0, eq)));
    std::string valor(aparado(texto.substr(eq + 1)));
    auto it = pos_inputs_.find(nome);
    if (it != pos_inputs_.end()) {
      inputs_[it->second].second = std::move(valor);
      return;
    }
    pos_inputs_.emplace(nome, inputs_.size());
    inputs_.emplace_back(std::move(nome), Json(std::move(valor)));
  }

  void entrada(std::string chave, std::string valor) {
    if (!chaves_.insert(chave).second) return;
    entradas_.emplace_back(std::move(chave), Json(std::move(valor)));
  }

  void servidor(std::string linha) { servidor_ = std::move(linha); }

  /// The mapping: "Inputs", "Servidor" (set before any header row, so an
  /// entry of that name from a header row never replaces it), then entries.
  Json montar() {
    std::vector<std::pair<std::string, Json>> tudo;
    tudo.reserve(entradas_.size() + 2);
    tudo.emplace_back("Inputs", objeto_de(inputs_));
    if (servidor_) tudo.emplace_back("Servidor", Json(std::move(*servidor_)));
    for (auto& e : entradas_) {
      if (servidor_ && e.first == "Servidor") continue;
      tudo.push_back(std::move(e));
    }
    return objeto_de(tudo);
  }

 private:
  std::vector<std::pair<std::string, Json>> inputs_;
  std::unordered_map<std::string, size_t> pos_inputs_;
  std::vector<std::pair<std::string, Json>> entradas_;
  std::unordered_set<std::string> chaves_;
  std::optional<std::string> servidor_;
};

/// A header label: the text without its trailing ":" characters, trimmed.
std::string rotulo(std::string_view a);

std::string tipo_de(std::string_view s);

/// Whether a header label (as `rotulo` gives it) opens the robot inputs list.
bool rotulo_de_inputs(std::string_view r);

/// The tester's usual number in one pass: an optional minus, at most 15
/// digits (in groups that spaces may separate, when `espacos`) with an
/// optional point among them, nothing else. Absent for any other text. The digits make an integer
/// below 2^53 and the power of ten below 10^16, both exact doubles, so their
/// one correctly rounded quotient is the very double the standard reading
/// gives.
std::optional<double> decimal_curto(std::string_view s, bool espacos);

// ---------------------------------------------------------------------------
// The tokenizer (htm.cpp).

bool letra(char c);

// ---------------------------------------------------------------------------
// The optimization sheet (otimizacao_xml.cpp).

/// A plain integer (an optional minus and 1 to 18 digits, so that it fits 64
/// bits, as `ler_inteiro` reads it), with its count of digits; absent for any
/// other text.
std::optional<std::int64_t> inteiro_simples(std::string_view t, size_t& digitos);

/// The next "<" from `i`, or npos; sixteen bytes at a time where the
/// processor allows.
inline size_t proximo_menor(std::string_view s, size_t i) {
  const size_t n = s.size();
  const char* d = s.data();
#if defined(__SSE2__) || defined(_M_X64)
  const __m128i lt = _mm_set1_epi8('<');
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    if (auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, lt))))
      return i + static_cast<size_t>(std::countr_zero(m));
  }
#endif
  for (; i < n; ++i)
    if (d[i] == '<') return i;
  return std::string_view::npos;
}

// ---------------------------------------------------------------------------
// The .xlsx workbook's package (xlsx_pacote.cpp).

const char* const NAO_PLANILHA = "o arquivo nao e uma planilha .xlsx valida";

/// The archive, opened over bytes in memory.
class Zip {
 public:
  Zip(std::string_view bytes, std::uint64_t max_entrada, std::uint64_t max_total)
      : max_entrada_(max_entrada), max_total_(max_total) {
    zip_error_t erro;
    zip_error_init(&erro);
    zip_source_t* fonte = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &erro);
    if (!fonte) {
      zip_error_fini(&erro);
      throw ErroValor(NAO_PLANILHA);
    }
    zip_ = zip_open_from_source(fonte, ZIP_RDONLY, &erro);
    zip_error_fini(&erro);
    if (!zip_) {
      zip_source_free(fonte);
      throw ErroValor(std::string(NAO_PLANILHA) + " (nao e um arquivo zip)");
    }
  }
  ~Zip() { zip_discard(zip_); }
  Zip(const Zip&) = delete;
  Zip& operator=(const Zip&) = delete;

  bool tem(const std::string& nome) const { return indice(nome) >= 0; }

  /// One entry, unpacked as it is read: `ler` hands out its bytes in order and
  /// refuses to go past the bounds, counting what it read against the total.
  class Entrada {
   public:
    Entrada(Zip& zip, zip_file_t* f, std::string nome) : zip_(zip), f_(f, zip_fclose), nome_(std::move(nome)) {}

    /// Up to `max` more bytes into `destino`; 0 at the end. Raises ErroValor
    /// for a corrupt entry or one that unpacks past the bounds.
    size_t ler(char* destino, size_t max) {
      if (fim_) return 0;
      zip_int64_t n = zip_fread(f_.get(), destino, max);
      if (n < 0) throw ErroValor(std::string(NAO_PLANILHA) + " (entrada corrompida: " + nome_ + ")");
      if (n == 0) {
        fim_ = true;
        zip_.total_ += lidos_;
        return 0;
      }
      lidos_ += static_cast<std::uint64_t>(n);
      if (lidos_ > zip_.max_entrada_ || zip_.total_ + lidos_ > zip_.max_total_) throw ErroValor(excesso(nome_));
      return static_cast<size_t>(n);
    }
    /// Reads and drops whatever is left (so that the bounds are still checked).
    void esgotar() {
      char buf[1 << 16];
      while (ler(buf, sizeof buf) > 0) {
      }
    }
    const std::string& nome() const { return nome_; }

   private:
    Zip& zip_;
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f_;
    std::string nome_;
    std::uint64_t lidos_ = 0;
    bool fim_ = false;
  };

  /// The entry named `nome`, or absent when there is none. Refuses an entry
  /// that declares more than the bounds.
  std::optional<Entrada> abrir(const std::string& nome) {
    zip_int64_t i = indice(nome);
    if (i < 0) return std::nullopt;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, static_cast<zip_uint64_t>(i), 0, &st) != 0)
      throw ErroValor(std::string(NAO_PLANILHA) + " (entrada ilegivel: " + nome + ")");
    if ((st.valid & ZIP_STAT_SIZE) && (st.size > max_entrada_ || total_ + st.size > max_total_))
      throw ErroValor(excesso(nome));
    zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(i), 0);
    if (!f) throw ErroValor(std::string(NAO_PLANILHA) + " (entrada ilegivel: " + nome + ")");
    tamanho_ = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    return std::optional<Entrada>(std::in_place, *this, f, nome);
  }

  /// The whole unpacked content of an entry, or absent when there is none.
  std::optional<std::string> ler(const std::string& nome) {
    auto e = abrir(nome);
    if (!e) return std::nullopt;
    std::string out;
    out.reserve(static_cast<size_t>(std::min<std::uint64_t>(tamanho_, max_entrada_)));
    char buf[1 << 16];
    while (size_t n = e->ler(buf, sizeof buf)) out.append(buf, n);
    return out;
  }

 private:
  zip_t* zip_ = nullptr;
  std::uint64_t max_entrada_;
  std::uint64_t max_total_;
  std::uint64_t total_ = 0;
  std::uint64_t tamanho_ = 0;  ///< the declared size of the entry last opened (0 when none)

  zip_int64_t indice(const std::string& nome) const {
    zip_int64_t i = zip_name_locate(zip_, nome.c_str(), 0);
    if (i < 0) i = zip_name_locate(zip_, nome.c_str(), ZIP_FL_NOCASE);
    return i;
  }
  static std::string excesso(const std::string& nome) {
    return "a planilha .xlsx descompactada passaria do tamanho aceito (" + nome +
           "); o arquivo parece corrompido ou malicioso";
  }
};

/// Element name without its namespace prefix.
inline std::string_view local(std::string_view n) {
  for (size_t p = 0; p < n.size(); ++p)
    if (n[p] == ':') return std::string_view(n.data() + p + 1, n.size() - p - 1);
  return n;
}

pugi::xml_node filho(pugi::xml_node no, std::string_view nome);

const char* atributo(pugi::xml_node no, std::string_view nome);

/// A part parsed in place; raises ErroValor when it is not well-formed.
struct Parte {
  std::string bytes;
  pugi::xml_document doc;

  Parte(std::string conteudo, const std::string& nome) : bytes(std::move(conteudo)) {
    auto r = doc.load_buffer_inplace(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!r) throw ErroValor(std::string(NAO_PLANILHA) + " (XML invalido em " + nome + ")");
  }
  pugi::xml_node raiz() const { return doc.document_element(); }
};

/// The folder part of a part name ("xl/workbook.xml" -> "xl/").
std::string pasta_de(const std::string& parte);

struct Relacao {
  std::string tipo;  ///< the last segment of the relation type ("worksheet", ...)
  std::string alvo;  ///< resolved part name
};

/// The relations of a part, by id.
std::unordered_map<std::string, Relacao> relacoes(Zip& zip, const std::string& parte);

/// For each cell style (index of "cellXfs"), whether it shows dates.
std::vector<bool> estilos_de_data(Zip& zip, const std::string& nome);

/// The text of a date serial, as the spreadsheet reader prints the date-time
/// (or only the time of day for a serial below 1).
std::string texto_de_serial(double serial, bool base_1904);

/// Column index of a cell reference ("D5" -> 3), or -1 when it has none.
long coluna_de(std::string_view ref);

}  // namespace quorvex::relatorio_interno

namespace quorvex {
// The files of relatorio/ call these pieces by their bare names, as they did
// when the pieces were one file's own.
using namespace relatorio_interno;
}  // namespace quorvex
