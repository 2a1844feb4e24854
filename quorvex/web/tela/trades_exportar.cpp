// Trade list of a test and Excel exports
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

// Reads the report again on each call and builds columns parallel to `trades`: index i in `tipo`,
// `saida_por` and `acumulado` belongs to trade i, and both `trades` and `excel_trades` rely on
// that.
TabelaTrades App::_trades_df(const Json& linha) const {
  const std::string rel = texto_ou_vazio(valor_ou_nulo(linha, "relatorio"));
  fs::path arq = pf::caminho_utf8(rel);
  // A relative path is taken from `raiz`, not from the process's working directory; an absolute
  // one stays as stored.
  if (!rel.empty() && arq.is_relative()) arq = raiz / arq;
  if (rel.empty() || !arquivo_regular(arq))
    throw ErroDoPedido("o relatorio deste teste nao esta mais no PC (foi apagado ou movido)");
  TabelaTrades t;
  t.trades = quorvex::trades(ler_qualquer(arq));
  // The flags are worked out over the whole list at once, one per trade, so this must run before
  // the loop and on the same order.
  const std::vector<bool> zero = quorvex::zerados(t.trades);
  double soma = 0;
  for (size_t i = 0; i < t.trades.size(); ++i) {
    const Trade& tr = t.trades[i];
    // The zero flag wins over the sign of the result. Unflagged results of 50, -20 and 0 give
    // "ganho", "perda" and "perda", since only a result above zero is a gain.
    t.tipo.push_back(zero[i] ? "zerado" : (tr.resultado > 0 ? "ganho" : "perda"));
    t.saida_por.push_back(motivo_saida(tr.motivo, tr.preco_entrada));
    soma += tr.resultado;
    // Running total in the report's order, with every trade in it, flagged or not: 50, -20, 5
    // accumulate as 50, 30, 35.
    t.acumulado.push_back(soma);
  }
  return t;
}

Json App::trades(const std::string& teste) const {
  const Json linha = _linha_teste(teste);
  const TabelaTrades t = _trades_df(linha);
  Json teste_ = Json::object();
  for (const std::string& c : COLUNAS_RESULTADOS) teste_[c] = _limpo(valor_ou_nulo(linha, c));
  teste_["robo"] = nome_robo(valor_ou_nulo(linha, "robo"));
  teste_["inicio"] = valor_ou_nulo(linha, "inicio");
  teste_["fim"] = valor_ou_nulo(linha, "fim");
  // The last branch below takes whatever is neither gain nor loss, so the three counts add up to
  // `total`.
  std::int64_t ganho = 0, perda = 0, zerado = 0;
  Json lista = Json::array();
  for (size_t i = 0; i < t.trades.size(); ++i) {
    const Trade& tr = t.trades[i];
    if (t.tipo[i] == "ganho") ++ganho;
    else if (t.tipo[i] == "perda") ++perda;
    else ++zerado;
    Json o = Json::object();
    // Trades are numbered from 1, in the report's order.
    o["n"] = static_cast<std::int64_t>(i + 1);
    // Keeps at most the first 16 characters; a shorter text passes whole, because `substr` from 0
    // does not throw.
    o["entrada"] = tr.entrada.texto().substr(0, 16);
    o["saida"] = tr.saida.texto().substr(0, 16);
    // Anything other than exactly "compra" is shown as a sale; the Excel export writes the stored
    // word instead.
    o["lado"] = tr.lado == "compra" ? "Compra" : "Venda";
    o["lote"] = _limpo(tr.volume);
    o["preco_entrada"] = _limpo(tr.preco_entrada);
    o["preco_saida"] = _limpo(tr.preco_saida);
    o["saida_por"] = t.saida_por[i];
    o["tipo"] = t.tipo[i];
    o["resultado"] = _limpo(tr.resultado);
    o["acumulado"] = _limpo(t.acumulado[i]);
    lista.push_back(std::move(o));
  }
  Json contagem = Json::object();
  contagem["total"] = static_cast<std::int64_t>(t.trades.size());
  contagem["ganho"] = ganho;
  contagem["perda"] = perda;
  contagem["zerado"] = zerado;
  const Json todas = regras();
  Json diag = Json::array();
  // The diagnosis works on the row as stored, not on the cleaned copy in `teste_`, with the rules
  // picked for that row out of all of them.
  for (Json& p : explicar::diagnostico(linha, biblioteca::regras_da_linha(linha, todas))) diag.push_back(std::move(p));
  Json r = Json::object();
  r["teste"] = std::move(teste_);
  r["diagnostico"] = std::move(diag);
  r["contagem"] = std::move(contagem);
  r["trades"] = std::move(lista);
  return r;
}

namespace {

/// One workbook written with libxlsxwriter. The library writes only to a
/// file, so the workbook goes to a private temporary folder (this user's
/// only), is read back whole and removed with its folder.
class Planilha {
 public:
  // `arq_` is built from `pasta_`, which works because `pasta_` is declared first. A throwing
  // constructor gets no destructor call, so the failure branch removes the folder by hand.
  Planilha() : pasta_(pf::criar_pasta_temporaria("tarvelon-xlsx-")), arq_(pasta_ / "planilha.xlsx") {
    wb_ = workbook_new(pf::texto_utf8(arq_).c_str());
    if (!wb_) {
      remover();
      throw ErroSO("nao consegui criar a planilha");
    }
    // Formats belong to the workbook and are freed by `workbook_close`; nothing here may free them
    // or use them after that.
    data_hora_ = workbook_add_format(wb_);
    format_set_num_format(data_hora_, "YYYY-MM-DD HH:MM:SS");
    cabecalho_ = workbook_add_format(wb_);
    format_set_bold(cabecalho_);
  }
  // `wb_` is still set only when `bytes` was not reached, as when a cell failed to write. Closing
  // comes before removing the folder because closing frees the workbook and still writes its file
  // there.
  ~Planilha() {
    if (wb_) workbook_close(wb_);
    remover();
  }
  // A copy would close the same workbook and remove the same folder a second time.
  Planilha(const Planilha&) = delete;
  Planilha& operator=(const Planilha&) = delete;

  // The sheet belongs to the workbook, so the pointer is good only until `bytes`. The library
  // answers null for a name it refuses, such as a repeated one or one over 31 characters.
  lxw_worksheet* folha(const char* nome) {
    lxw_worksheet* f = workbook_add_worksheet(wb_, nome);
    if (!f) throw ErroSO(std::string("nao consegui criar a folha ") + nome);
    return f;
  }
  /// A header cell: bold text.
  void titulo(lxw_worksheet* f, lxw_col_t c, const std::string& t) {
    conferir(worksheet_write_string(f, 0, c, utf8_substituindo(t).c_str(), cabecalho_));
  }
  /// The header row stays in view and carries the filter buttons over
  /// `colunas` columns and `linhas` rows below it.
  void cabecalho_fixo(lxw_worksheet* f, size_t linhas, size_t colunas) {
    worksheet_freeze_panes(f, 1, 0);
    // Without columns, `colunas - 1` would wrap around to a huge number. With 11 columns and 200
    // trades the range is rows 0 to 200, columns 0 to 10.
    if (colunas > 0)
      conferir(worksheet_autofilter(f, 0, 0, static_cast<lxw_row_t>(linhas), static_cast<lxw_col_t>(colunas - 1)));
  }

  /// A text cell: always a string, never a formula, whatever it begins with.
  void texto(lxw_worksheet* f, lxw_row_t l, lxw_col_t c, const std::string& t) {
    conferir(worksheet_write_string(f, l, c, utf8_substituindo(t).c_str(), nullptr));
  }
  /// A number cell in the general format, which shows the number as it is
  /// (no rounding of its own beside the screens' and the reasons').
  void numero(lxw_worksheet* f, lxw_row_t l, lxw_col_t c, double v) {
    if (std::isnan(v)) return;  // a missing value: an empty cell
    // A spreadsheet number cell cannot hold an infinity, so it goes in as text.
    if (std::isinf(v)) return texto(f, l, c, v > 0 ? "inf" : "-inf");
    conferir(worksheet_write_number(f, l, c, v, nullptr));
  }
  void verdade(lxw_worksheet* f, lxw_row_t l, lxw_col_t c, bool v) {
    conferir(worksheet_write_boolean(f, l, c, v ? 1 : 0, nullptr));
  }
  void data_hora(lxw_worksheet* f, lxw_row_t l, lxw_col_t c, const DataHora& t) {
    const Data d = t.data();
    // Splits the seconds of the day: 49507 gives hour 13, minute 825 % 60 = 45 and second 7.
    const std::int64_t s = t.segundos_no_dia();
    lxw_datetime dt{d.ano, d.mes, d.dia, static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                    static_cast<double>(s % 60)};
    // The cell holds a serial number; without this format it would show as a bare number instead
    // of a date.
    conferir(worksheet_write_datetime(f, l, c, &dt, data_hora_));
  }
  /// A value of a library table: null empty, texts as texts, numbers (the
  /// stored 1e12 and -1e12 as the infinite values they stand for).
  void valor(lxw_worksheet* f, lxw_row_t l, lxw_col_t c, const Json& v) {
    if (v.is_null()) return;
    if (v.is_boolean()) return verdade(f, l, c, v.get<bool>());
    if (v.is_number()) {
      // Integers go through double too, exact up to 2^53.
      double d = v.get<double>();
      // The comparison is exact: 1e12 ends up as the text "inf" through `numero`, while
      // 999999999999 stays a number.
      if (d == 1e12) d = std::numeric_limits<double>::infinity();
      if (d == -1e12) d = -std::numeric_limits<double>::infinity();
      return numero(f, l, c, d);
    }
    if (v.is_string()) return texto(f, l, c, v.get<std::string>());
    // Arrays and objects land in a single cell as their JSON text.
    texto(f, l, c, escrever_json(v, {.so_ascii = false}));
  }

  /// Closes the workbook and answers its bytes.
  std::string bytes() {
    // `workbook_close` frees the workbook even when it fails, so `wb_` is cleared first; otherwise
    // the destructor would close it again. Call this once, after the last cell.
    lxw_workbook* wb = wb_;
    wb_ = nullptr;
    const lxw_error e = workbook_close(wb);
    if (e != LXW_NO_ERROR) throw ErroSO(std::string("nao consegui gravar a planilha: ") + lxw_strerror(e));
    // The file must be read while this object lives, since its destructor removes the folder.
    return pf::ler_arquivo(arq_);
  }

 private:
  fs::path pasta_, arq_;
  lxw_workbook* wb_ = nullptr;
  lxw_format* data_hora_ = nullptr;
  lxw_format* cabecalho_ = nullptr;

  static void conferir(lxw_error e) {
    if (e != LXW_NO_ERROR) throw ErroSO(std::string("nao consegui escrever na planilha: ") + lxw_strerror(e));
  }
  void remover() {
    std::error_code ec;
    // The `error_code` form does not throw, which matters because the destructor runs this; a
    // folder that cannot be removed is left behind.
    fs::remove_all(pasta_, ec);
  }
};

/// One sheet of the results workbook: the table's columns in its order
/// under their own names, then one row per test, each value as stored.
void escrever_tabela(Planilha& p, lxw_worksheet* f, const TabelaBiblioteca& t) {
  // Headers take row 0, so table row `l` goes to sheet row `l + 1`.
  for (size_t c = 0; c < t.colunas.size(); ++c) p.titulo(f, static_cast<lxw_col_t>(c), t.colunas[c]);
  for (size_t l = 0; l < t.linhas.size(); ++l)
    for (size_t c = 0; c < t.colunas.size(); ++c)
      p.valor(f, static_cast<lxw_row_t>(l + 1), static_cast<lxw_col_t>(c), valor_ou_nulo(t.linhas[l], t.colunas[c]));
  p.cabecalho_fixo(f, t.linhas.size(), t.colunas.size());
}

}  // namespace

std::string App::excel_resultados() const {
  const TabelaBiblioteca df = _biblioteca();
  TabelaBiblioteca ok, fora;
  // An empty library skips the filter, and both sheets still come out with their headers.
  if (df.linhas.empty()) {
    ok = df;
    fora = com_motivo_vazio(df);
  } else {
    biblioteca::ResultadoFiltro f = biblioteca::filtrar_tudo(df, regras());
    ok = std::move(f.aprovados);
    fora = std::move(f.reprovados);
  }
  Planilha p;
  // Sheets appear as tabs in the order they are created.
  escrever_tabela(p, p.folha("Aprovados"), ok);
  escrever_tabela(p, p.folha("Reprovados"), fora);
  return p.bytes();
}

std::string App::excel_trades(const std::string& teste) const {
  const TabelaTrades t = _trades_df(_linha_teste(teste));
  Planilha p;
  lxw_worksheet* f = p.folha("Trades");
  static const char* const CABECALHOS[] = {"Entrada",   "Saída",           "Lado", "Lote",      "Preço entrada",
                                           "Preço saída", "Resultado", "Comentário do MT5", "Tipo", "Saída por",
                                           "Acumulado"};
  // The 11 is the length of `CABECALHOS`, and the column numbers in the loop below follow its
  // order; a new column changes all three.
  for (lxw_col_t c = 0; c < 11; ++c) p.texto(f, 0, c, CABECALHOS[c]);
  for (size_t i = 0; i < t.trades.size(); ++i) {
    const Trade& tr = t.trades[i];
    const auto l = static_cast<lxw_row_t>(i + 1);
    p.data_hora(f, l, 0, tr.entrada);
    p.data_hora(f, l, 1, tr.saida);
    p.texto(f, l, 2, tr.lado);
    p.numero(f, l, 3, tr.volume);
    p.numero(f, l, 4, tr.preco_entrada);
    p.numero(f, l, 5, tr.preco_saida);
    p.numero(f, l, 6, tr.resultado);
    // The comment goes out as the report has it; column 9 carries the exit reason derived from it
    // and the entry price.
    p.texto(f, l, 7, tr.motivo);
    p.texto(f, l, 8, t.tipo[i]);
    p.texto(f, l, 9, t.saida_por[i]);
    p.numero(f, l, 10, t.acumulado[i]);
  }
  return p.bytes();
}

}  // namespace quorvex::tela
