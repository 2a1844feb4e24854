// The optimization sheet: the Excel 2003 XML sheet of passes, read as its
// text arrives, each column typed as the rows are read.
#include "quorvex/relatorios/relatorio.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/relatorio/interno.hpp"

namespace fs = std::filesystem;

namespace quorvex {

Json TabelaPasses::linha(size_t i) const {
  Json l = Json::object();
  for (const ColunaPasses& c : colunas) l[c.nome] = c.valores.at(i);
  return l;
}

ColunaPasses _num_col(std::string nome, const std::vector<std::string_view>& textos) {
  ColunaPasses col;
  col.nome = std::move(nome);
  col.valores.reserve(textos.size());
  bool inteiros = true;
  for (std::string_view t : textos) {
    if (!ler_inteiro(t)) {
      inteiros = false;
      break;
    }
  }
  if (inteiros) {
    col.tipo = TipoColuna::inteiro;
    for (std::string_view t : textos) col.valores.emplace_back(*ler_inteiro(t));
    return col;
  }
  bool reais = true;
  for (std::string_view t : textos) {
    auto v = ler_float(t);
    size_t k = 0;
    while (k < t.size() && (t[k] == ' ' || (t[k] >= '\t' && t[k] <= '\r'))) ++k;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
    if (!v || std::isnan(*v) || k >= t.size() || !(e_digito(t[k]) || t[k] == '.')) {
      reais = false;
      break;
    }
    col.valores.emplace_back(*v);
  }
  if (reais) {
    col.tipo = TipoColuna::real;
    return col;
  }
  col.tipo = TipoColuna::texto;
  col.valores.clear();
  for (std::string_view t : textos) col.valores.emplace_back(std::string(t));
  return col;
}

namespace relatorio_interno {

std::optional<std::int64_t> inteiro_simples(std::string_view t, size_t& digitos) {
  bool negativo = !t.empty() && t.front() == '-';
  if (negativo) t.remove_prefix(1);
  if (t.empty() || t.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : t) {
    auto d = static_cast<unsigned char>(c - '0');
    if (d > 9) return std::nullopt;
    v = v * 10 + d;
  }
  digitos = t.size();
  return negativo ? -v : v;
}

}  // namespace relatorio_interno

namespace {

/// Whether `s` holds `palavra` at `i` (i <= s.size()).
template <size_t N>
bool em(std::string_view s, size_t i, const char (&palavra)[N]) {
  return s.size() - i >= N - 1 && std::memcmp(s.data() + i, palavra, N - 1) == 0;
}

/// One column of passes as the rows are read. Plain numbers, as the tester
/// writes them, are typed cell by cell while the cell is at hand: an integer
/// column while every text is a plain integer, then a floating one while
/// every text is a `decimal_curto` (without spaces) — the very columns and
/// values `_num_col` gives for such texts. A column with any other text is
/// left to `_num_col` at the end. The texts are kept too (the sheet's text
/// itself is not), one after the other.
struct ColunaLida {
  enum Estado { inteiros, reais, outra } estado = inteiros;
  bool curtos = true;  ///< every integer so far has at most 15 digits (a `decimal_curto` too)
  std::string textos;            ///< the cells' texts, one after the other
  std::vector<size_t> fins{0};   ///< where each text ends in `textos` (after a leading 0)
  std::vector<Json> valores;

  std::string_view texto(size_t i) const { return std::string_view(textos).substr(fins[i], fins[i + 1] - fins[i]); }

  void celula(std::string_view t) {
    textos.append(t);
    fins.push_back(textos.size());
    if (estado == inteiros) {
      size_t digitos = 0;
      if (auto v = inteiro_simples(t, digitos)) {
        valores.emplace_back(*v);
        curtos = curtos && digitos <= 15;
        return;
      }
      // Not all integers: the earlier texts are read again as decimals.
      estado = reais;
      valores.clear();
      if (!curtos) {
        parar();
        return;
      }
      for (size_t i = 0; i + 2 < fins.size(); ++i) valores.emplace_back(*decimal_curto(texto(i), false));
    }
    if (estado == reais) {
      if (auto v = decimal_curto(t, false))
        valores.emplace_back(*v);
      else
        parar();
    }
  }
  void parar() {
    estado = outra;
    valores = {};
  }
  void reservar(size_t n, size_t bytes) {
    fins.reserve(n + 1);
    textos.reserve(bytes);
    if (estado != outra) valores.reserve(n);
  }
  ColunaPasses montar(std::string nome) {
    if (estado == outra) {
      std::vector<std::string_view> vistas(fins.size() - 1);
      for (size_t i = 0; i < vistas.size(); ++i) vistas[i] = texto(i);
      return _num_col(std::move(nome), vistas);
    }
    ColunaPasses c;
    c.nome = std::move(nome);
    c.tipo = estado == inteiros ? TipoColuna::inteiro : TipoColuna::real;
    c.valores = std::move(valores);
    return c;
  }
};

/// What the reading of one row found.
enum class Linha { completa, espera, sem_fim };

/// One row of the sheet from its "<Row>" at `a`, in one pass "<" by "<" up to
/// its first "</Row>" (at `b`): the cells are the texts between each
/// "<Data ...>" and the next "</Data>"; the first "<Data" whose ">" or
/// "</Data>" is not met before the row's end ends the cells (the rest of the
/// row is only searched for its end). `espera` when the text read so far
/// ends before that can be told (never at the text's `fim`); `sem_fim` when
/// the row never ends.
Linha ler_linha(std::string_view s, size_t a, bool fim, std::vector<std::string_view>& celulas, size_t& b) {
  celulas.clear();
  auto falta = [&](size_t ate) { return ate > s.size() && !fim; };
  size_t p = a + 5;
  while (true) {
    size_t lt = proximo_menor(s, p);
    if (lt == std::string_view::npos) return fim ? Linha::sem_fim : Linha::espera;
    if (falta(lt + 6)) return Linha::espera;
    if (em(s, lt, "</Row>")) {
      b = lt;
      return Linha::completa;
    }
    p = lt + 1;
    if (!em(s, lt, "<Data")) continue;
    size_t gt = s.find('>', lt + 5);
    if (gt == std::string_view::npos) {
      if (!fim) return Linha::espera;
      continue;  // nor any "</Row>" after it
    }
    if (gt >= lt + 10 && em(s, gt - 5, "</Row>")) {  // the ">" is the row's end
      b = gt - 5;
      return Linha::completa;
    }
    size_t f = gt + 1;
    while (true) {
      f = proximo_menor(s, f);
      if (f == std::string_view::npos) return fim ? Linha::sem_fim : Linha::espera;
      if (falta(f + 7)) return Linha::espera;
      if (em(s, f, "</Data>")) break;
      if (em(s, f, "</Row>")) {
        b = f;
        return Linha::completa;
      }
      ++f;
    }
    celulas.push_back(s.substr(gt + 1, f - gt - 1));
    p = f + 7;
  }
}

/// The optimization sheet read as its text arrives, in parts of any size:
/// whole rows are read and dropped from the text as soon as they are there,
/// so that the sheet's text is never whole in memory.
class LeitorPasses {
 public:
  /// `tamanho`: the file's size in bytes (0 when unknown), to size the
  /// columns once the first rows show their pace.
  explicit LeitorPasses(std::uint64_t tamanho) : tamanho_(tamanho) {}

  /// More text; `lidos` is how many bytes of the file have been read so far.
  void parte(std::string_view texto, std::uint64_t lidos) {
    if (acabou_) return;
    if (pos_ > 0) {
      janela_.erase(0, pos_);
      pos_ = 0;
    }
    janela_.append(texto);
    // A row cut by the end is read again only once the text waiting has
    // doubled, so that a very long row costs no more than a few readings.
    if (janela_.size() < espera_) return;
    espera_ = 0;
    avancar(false);
    if (!reservado_ && passes_ >= AMOSTRA && tamanho_ > lidos && lidos > 0) {
      reservado_ = true;
      const double fator = static_cast<double>(tamanho_) / static_cast<double>(lidos) * 1.125;
      for (ColunaLida& c : colunas_)
        c.reservar(static_cast<size_t>(static_cast<double>(c.fins.size()) * fator),
                   static_cast<size_t>(static_cast<double>(c.textos.size()) * fator));
    }
  }

  TabelaPasses terminar() {
    if (!acabou_) avancar(true);
    TabelaPasses tab;
    tab.colunas.reserve(cabecalho_.size());
    for (size_t j = 0; j < cabecalho_.size(); ++j) {
      tab.colunas.push_back(colunas_[j].montar(std::move(cabecalho_[j])));
      colunas_[j] = {};
    }
    return tab;
  }

 private:
  static constexpr size_t AMOSTRA = 64;

  void avancar(bool fim) {
    while (true) {
      std::string_view s = janela_;
      size_t a = s.find("<Row>", pos_);
      if (a == std::string_view::npos) {
        // A "<Row>" cut by the end is looked for again with what follows.
        if (!fim) pos_ = std::max(pos_, s.size() >= 4 ? s.size() - 4 : 0);
        return;
      }
      size_t b = 0;
      Linha l = ler_linha(s, a, fim, celulas_, b);
      if (l == Linha::espera) {
        pos_ = a;
        espera_ = 2 * (s.size() - a);
        return;
      }
      if (l == Linha::sem_fim) {  // a row that never ends is dropped with the rest
        acabou_ = true;
        return;
      }
      pos_ = b + 6;
      if (!tem_cabecalho_) {
        tem_cabecalho_ = true;
        for (std::string_view c : celulas_) cabecalho_.emplace_back(c);
        colunas_.resize(cabecalho_.size());
      } else if (celulas_.size() == cabecalho_.size()) {
        for (size_t j = 0; j < celulas_.size(); ++j) colunas_[j].celula(celulas_[j]);
        ++passes_;
      }
    }
  }

  std::uint64_t tamanho_;
  std::string janela_;  ///< the text not yet read as rows
  size_t pos_ = 0;      ///< where the search for the next "<Row>" resumes in `janela_`
  size_t espera_ = 0;   ///< read again only once `janela_` holds this much
  bool acabou_ = false;
  bool tem_cabecalho_ = false;
  bool reservado_ = false;
  size_t passes_ = 0;
  std::vector<std::string> cabecalho_;
  std::vector<ColunaLida> colunas_;
  std::vector<std::string_view> celulas_;
};

}  // namespace

TabelaPasses ler_otimizacao_bytes(std::string bytes) {
  const std::uint64_t tamanho = bytes.size();
  const std::string texto = _texto_bytes(std::move(bytes));
  LeitorPasses leitor(tamanho);
  leitor.parte(texto, tamanho);
  return leitor.terminar();
}

TabelaPasses ler_otimizacao(const fs::path& caminho) {
  // Decoded and read as rows as it is read: neither the file nor its text is
  // ever whole in memory.
  std::uint64_t tamanho = 0, lidos = 0;
  std::optional<DecodificadorTestador> d;
  std::optional<LeitorPasses> leitor;
  std::string pedaco;
  plataforma::ler_arquivo_em_partes(
      caminho,
      [&](std::string_view parte) {
        if (!d) {
          d.emplace(0);
          leitor.emplace(tamanho);
        }
        d->parte(parte);
        lidos += parte.size();
        pedaco.clear();
        d->retirar(pedaco);
        leitor->parte(pedaco, lidos);
      },
      &tamanho);
  if (!d) {
    d.emplace(0);
    leitor.emplace(0);
  }
  leitor->parte(d->terminar(), lidos);
  return leitor->terminar();
}

}  // namespace quorvex
