/*
 * Builds the platform's HTML page as one string, from the queue summary, the library table, the
 * filter rules and the logs folder, and writes it to disk. gerar calls documento, which filters
 * the library into row numbers and appends each section in page order. Both library tables go
 * through anexar_tabela, which looks up each cell by column key and has _fmt turn it into markup.
 * Stored text passes through escapar once, at the point where it enters the page. The styles and
 * the sort and search script are embedded, and the script relies on the table ids, cell positions
 * and data-v attributes written here.
 */
#include "quorvex/resultados/painel.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace fs = std::filesystem;

namespace quorvex::painel {

// Each pair is the key looked up in a library row and the title shown. The order is free to
// change, because header and cells are written from the same list and the sort script gets the
// position. A key that a row lacks gives an empty cell. A new column that holds text must also be
// named in e_texto, and one that needs its own number format needs a branch in _fmt.
const std::vector<Coluna> COLUNAS = {
    {"robo", "Robô"},
    {"simbolo", "Ativo"},
    {"bateria", "Bateria"},
    {"trades", "Trades"},
    {"lucro", "Lucro"},
    {"pf", "PF"},
    {"dd", "DD"},
    {"ret_dd", "Ret/DD"},
    {"recente_ret_dd", "Ret/DD recente"},
    {"ganho_medio", "Ganho médio"},
    {"perda_media", "Perda média"},
    {"acerto", "Acerto"},
    {"acerto_empate", "Acerto de empate"},
    {"parametros", "Parâmetros"},
    {"rodado_em", "Rodou em"},
};

// The key "motivo" is special: its text comes from the list of reasons given to the table writer
// when there is one, and from the row itself otherwise.
const std::vector<Coluna> COLUNAS_REPROVADOS = {
    {"robo", "Robô"}, {"bateria", "Bateria"}, {"trades", "Trades"},
    {"ret_dd", "Ret/DD"}, {"pf", "PF"}, {"motivo", "Motivo"},
};

// Splits the columns into text and number, which decides both the right alignment and whether a
// cell carries a data-v sort key. A key not listed counts as a number, so "pf" is numeric without
// being named anywhere here.
bool e_texto(std::string_view c) {
  return c == "parametros" || c == "bateria" || c == "simbolo" || c == "robo" || c == "motivo" || c == "rodado_em";
}

// The .et classes carry the state words that _linha_fila writes (ok, rodando, falhou, pendente,
// pausado), so a state renamed there loses its colour unless it is renamed here too. The n class
// on th and td marks the numeric columns. The dark scheme only redefines the variables, so a
// colour written directly into a rule would not follow it.
const std::string_view CSS = R"CSS(
:root{--bg:#f7f7f5;--card:#fff;--tx:#1d1d1b;--mu:#6b6b66;--ln:#e4e3de;--ac:#2f6f4f;--ru:#b4462f;--am:#b07d1e}
@media (prefers-color-scheme:dark){:root{--bg:#161615;--card:#1f1f1d;--tx:#ecebe6;--mu:#a3a29c;--ln:#33332f;--ac:#6cbf8f;--ru:#e0806b;--am:#e0b65a}}
*{box-sizing:border-box}
body{margin:0;font:14px/1.45 system-ui,"Segoe UI",Roboto,sans-serif;background:var(--bg);color:var(--tx)}
header{padding:20px 24px 8px}
header h1{font-size:22px;margin:0}
header p{margin:4px 0 0;color:var(--mu)}
main{display:grid;gap:16px;padding:8px 24px 40px}
section{background:var(--card);border:1px solid var(--ln);border-radius:10px;padding:16px}
section h2{font-size:16px;margin:0 0 10px}
.rolar{overflow-x:auto}
table{width:100%;border-collapse:collapse;font-size:13px}
th,td{padding:6px 8px;border-bottom:1px solid var(--ln);text-align:left;white-space:nowrap}
th{color:var(--mu);font-weight:600;cursor:pointer;position:sticky;top:0;background:var(--card)}
td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}
.vazio{color:var(--mu)}
.barra{width:120px;height:8px;background:var(--ln);border-radius:4px;overflow:hidden}
.barra div{height:100%;background:var(--ac)}
.et{padding:1px 8px;border-radius:10px;font-size:12px;border:1px solid var(--ln)}
.et.ok{color:var(--ac)}
.et.rodando{color:var(--am)}
.et.falhou{color:var(--ru)}
.et.pendente,.et.pausado{color:var(--mu)}
.avisos{margin:0;padding-left:18px;max-height:220px;overflow:auto}
.avisos li{margin:2px 0}
input{padding:6px 10px;border:1px solid var(--ln);border-radius:6px;background:var(--bg);color:var(--tx);width:260px;margin-bottom:8px}
pre{white-space:pre-wrap;font-size:12px}
details{margin:8px 0}
summary{cursor:pointer;font-weight:600}
.resumo{display:flex;flex-wrap:wrap;gap:24px;margin-bottom:8px;color:var(--mu)}
.resumo b{display:block;font-size:18px;color:var(--tx)}
)CSS";

// The table remembers its last sort in data-col / data-dir: a first click on
// a column sorts descending, the next one ascending. Rows hidden by a search
// keep their display while they move.
const std::string_view JS = R"JS(
function ordenar(id, c) {
  var t = document.getElementById(id), b = t.tBodies[0];
  var dir = (t.dataset.col === String(c) && t.dataset.dir !== 'asc') ? 'asc' : 'desc';
  t.dataset.col = c;
  t.dataset.dir = dir;
  var linhas = Array.prototype.slice.call(b.rows);
  linhas.sort(function (x, y) {
    var a = x.cells[c], z = y.cells[c], r;
    if (a.dataset.v !== undefined && z.dataset.v !== undefined) r = parseFloat(a.dataset.v) - parseFloat(z.dataset.v);
    else r = a.textContent.localeCompare(z.textContent);
    return dir === 'asc' ? r : -r;
  });
  linhas.forEach(function (l) { b.appendChild(l); });
}
function buscar(id, q) {
  q = q.toLowerCase();
  var b = document.getElementById(id).tBodies[0];
  Array.prototype.forEach.call(b.rows, function (l) {
    l.style.display = l.textContent.toLowerCase().indexOf(q) >= 0 ? '' : 'none';
  });
}
)JS";

// Both kinds of quote are replaced because the markup here delimits attributes with either one.
// Working byte by byte does not break UTF-8, since the bytes of a multi-byte character never equal
// these ASCII signs. Applying it twice would show the entities themselves: "&" becomes "&amp;" and
// then "&amp;amp;".
std::string escapar(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

// The result is plain text, not markup, so whoever puts it on the page has to pass it through
// escapar. Strings come back without quotes, while lists and mappings come back as JSON with
// non-ASCII letters kept.
std::string texto_simples(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    // Kept apart from the signed case so that a value above the signed 64-bit maximum does not
    // turn negative.
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return texto_real(v.get<double>());
    case Json::value_t::string: return v.get<std::string>();
    default: return escrever_json(v, OpcoesJson{.so_ascii = false});
  }
}

namespace {

// Lives as long as the program, so that valor can return a reference to it for a missing column.
const Json NULO;

/// The value of column `col` in a row; null when the row lacks it.
const Json& valor(const Json& linha, std::string_view col) {
  // A row that is not an object reads as null in every column instead of failing. The reference
  // returned otherwise points into the row and is good only while that row exists unchanged.
  if (!linha.is_object()) return NULO;
  auto it = linha.find(col);
  return it == linha.end() ? NULO : *it;
}

/// A count of a summary record: 0 when absent or not a number.
std::int64_t contagem(const Json& r, std::string_view chave) {
  // Unlike biblioteca::numero, this does not parse text: a stored "3" counts as 0. A real number
  // is cut toward zero, so 2.9 counts as 2.
  const Json& v = valor(r, chave);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // NaN and infinity are ruled out first because converting them to an integer is undefined
  // behaviour.
  if (v.is_number_float() && std::isfinite(v.get<double>())) return static_cast<std::int64_t>(v.get<double>());
  return 0;
}

/// The robot's name from its file path: backslashes as slashes, the last
/// path component, without its last extension ("C:\x\Robo.v2.ex5" -> "Robo.v2").
std::string nome_do_robo(const std::string& caminho) {
  std::string t = substituir(caminho, "\\", "/");
  std::vector<std::string> partes = dividir(t, "/");
  std::string nome;
  // Walks from the end past empty and "." components, so a trailing slash does not lose the name:
  // "x/Robo.ex5/" still gives "Robo".
  for (auto it = partes.rbegin(); it != partes.rend(); ++it)
    if (!it->empty() && *it != ".") {
      nome = *it;
      break;
    }
  // A dot in first place is not taken as the start of an extension, so ".ex5" stays whole, and
  // ".." is kept as it is. A path without any usable component gives an empty name.
  const size_t ponto = nome.rfind('.');
  if (ponto != std::string::npos && ponto > 0 && nome != "..") nome.resize(ponto);
  return nome;
}

// Shortens a test's parameters to at most six "name=value" pairs, whether they are stored as a
// mapping or as JSON text of one. For example {"a":1,"mmLots":2,"b":true} becomes "a=1, b=True".
// The result is already escaped, so _fmt returns it untouched.
std::string parametros(const Json& v) {
  Json m;
  if (v.is_string()) {
    try {
      m = ler_json(v.get_ref<const std::string&>());
    } catch (const ErroValor&) {  // not JSON (or not UTF-8): shown as stored
      return escapar(v.get_ref<const std::string&>());
    }
    // Stored text that is JSON but no mapping is shown as it is stored.
    if (!m.is_object()) return escapar(v.get_ref<const std::string&>());
  } else if (v.is_object()) {
    m = v;
  } else {
    return escapar(texto_simples(v));
  }
  std::vector<std::string> partes;
  for (const auto& el : m.items()) {
    // Skipped before the limit is tested, so this entry does not use up one of the six places.
    if (el.key() == "mmLots") continue;
    if (partes.size() == 6) break;
    partes.push_back(el.key() + "=" + texto_simples(el.value()));
  }
  return escapar(juntar(partes, ", "));
}

// Appends to the caller's string so that documento can grow one buffer instead of joining large
// pieces. The numbers in linhas index df.linhas and must be in range, as nothing checks them. The
// texts ident and extra go in as markup without escaping, so ident has to be a plain word that is
// valid in an id and inside a quoted script argument.
void anexar_tabela(std::string& out, const TabelaBiblioteca& df, const std::vector<std::size_t>& linhas,
                   const std::vector<Coluna>& colunas, std::string_view ident, std::string_view extra,
                   const std::vector<std::string>* motivos) {
  // Returns before extra is written, so no search box appears for a table id that is not on the
  // page.
  if (linhas.empty()) {
    out += "<p class='vazio'>Nada por aqui ainda.</p>";
    return;
  }
  out += extra;
  out += "<div class='rolar'><table id='";
  out += ident;
  out += "'><thead><tr>";
  for (std::size_t i = 0; i < colunas.size(); ++i) {
    out += "<th";
    if (!e_texto(colunas[i].first)) out += " class=n";
    out += " onclick=\"ordenar('";
    out += ident;
    out += "',";
    // The position in colunas is also the cell's position in each row, which is what ordenar uses
    // to pick the cells to compare.
    out += std::to_string(i);
    out += ")\">";
    out += escapar(colunas[i].second);
    out += "</th>";
  }
  out += "</tr></thead><tbody>";
  for (std::size_t k = 0; k < linhas.size(); ++k) {
    const Json& linha = df.linhas[linhas[k]];
    out += "<tr>";
    for (const auto& [chave, titulo] : colunas) {
      const bool numero = !e_texto(chave);
      // The reasons run parallel to linhas, not to the library: they are read with k, not with
      // linhas[k], and there must be at least as many reasons as rows.
      if (chave == "motivo" && motivos) {
        out += "<td>";
        out += escapar((*motivos)[k]);
        out += "</td>";
        continue;
      }
      const Json& v = valor(linha, chave);
      out += numero ? "<td class='n'" : "<td";
      if (numero) {
        // Only a number goes into data-v: never a stored text.
        if (auto x = biblioteca::numero(v)) {
          out += " data-v='";
          out += texto_real(*x);
          out += "'";
        }
      }
      out += ">";
      out += chave == "motivo" ? escapar(v.is_null() ? "" : texto_simples(v)) : _fmt(chave, v);
      out += "</td>";
    }
    out += "</tr>";
  }
  out += "</tbody></table></div>";
}

// The ident must be the one given to the table, because buscar finds the rows through that id.
std::string caixa_de_busca(std::string_view ident) {
  return "<input placeholder='Buscar (robô, ativo, bateria...)' oninput=\"buscar('" + std::string(ident) +
         "',this.value)\">";
}

/// Universal line ends, as a text-mode read gives them: CR LF and CR as LF.
std::string linhas_lf(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r') {
      out += '\n';
      // Steps over the line feed of a CR LF pair so that it gives one line end, not two:
      // "a\r\nb\rc" becomes "a\nb\nc". A carriage return left in place would be doubled when gerar
      // writes CR LF on Windows.
      if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
    } else {
      out += t[i];
    }
  }
  return out;
}

bool nome_de_relatorio_wf(std::string_view nome) {
#ifdef _WIN32
  // Windows matches file names without regard to case.
  return nome.size() >= 7 && minusculas_ascii(nome.substr(0, 3)) == "wf_" && termina_sem_caixa(nome, ".txt");
#else
  // Seven is the length of "wf_" plus ".txt", so prefix and suffix cannot overlap and the
  // subtraction cannot wrap around. _wf relies on the same minimum when it cuts the battery out of
  // the name.
  return nome.size() >= 7 && nome.substr(0, 3) == "wf_" && nome.substr(nome.size() - 4) == ".txt";
#endif
}

}  // namespace

// Returns markup ready for a cell: the branches that show stored text escape it, so callers must
// not escape again. A value in a numeric column that does not read as a number is shown as stored
// rather than hidden.
std::string _fmt(std::string_view col, const Json& v) {
  if (v.is_null() || (v.is_number_float() && std::isnan(v.get<double>()))) return "";
  if (col == "acerto" || col == "acerto_empate") {
    auto x = biblioteca::numero(v);
    if (!x) return escapar(texto_simples(v));
    // The stored value is a fraction: 0.5432 becomes 54.32 and is shown as "54%".
    return fixo(arredondar_inteiro(*x * 100), 0) + "%";
  }
  if (col == "trades") {
    if (v.is_number_integer()) return texto_simples(v);
    auto x = biblioteca::numero(v);
    if (!x) return escapar(texto_simples(v));
    // Cut toward zero without converting to an integer type, so that a huge
    // or infinite count cannot overflow; -0 shows as 0.
    if (!std::isfinite(*x)) return texto_real(*x);
    return fixo(std::trunc(*x) + 0.0, 0);
  }
  if (col == "lucro" || col == "dd" || col == "ganho_medio" || col == "perda_media") {
    auto x = biblioteca::numero(v);
    if (!x) return escapar(texto_simples(v));
    return fixo_agrupado(*x, 2);
  }
  if (col == "pf" || col == "ret_dd" || col == "recente_ret_dd") {
    auto x = biblioteca::numero(v);
    if (!x) return escapar(texto_simples(v));
    // Only the shown text changes; the cell's data-v still holds the number itself, so these rows
    // keep their place when sorted.
    if (*x >= 1e11) return "∞";
    return fixo(*x, 2);
  }
  if (col == "robo") return escapar(nome_do_robo(texto_simples(v)));
  if (col == "parametros") return parametros(v);
  return escapar(texto_simples(v));
}

std::string _tabela(const TabelaBiblioteca& df, const std::vector<std::size_t>& linhas,
                    const std::vector<Coluna>& colunas, std::string_view ident, std::string_view extra,
                    const std::vector<std::string>* motivos) {
  std::string out;
  anexar_tabela(out, df, linhas, colunas, ident, extra, motivos);
  return out;
}

// Takes every row in table order by building the list 0, 1, 2 and so on, and leaves the reasons to
// the rows' own "motivo".
std::string _tabela(const TabelaBiblioteca& df, const std::vector<Coluna>& colunas, std::string_view ident,
                    std::string_view extra) {
  std::vector<std::size_t> todas(df.linhas.size());
  for (std::size_t i = 0; i < todas.size(); ++i) todas[i] = i;
  return _tabela(df, todas, colunas, ident, extra);
}

std::string _linha_fila(const Json& r) {
  const std::int64_t feito = contagem(r, "feito"), pendente = contagem(r, "pendente"),
                     rodando = contagem(r, "rodando"), falhou = contagem(r, "falhou"),
                     pausado = contagem(r, "pausado");
  const std::int64_t total = feito + pendente + rodando + falhou + pausado;
  // A battery with all counts at zero would divide zero by zero, so it shows 0 instead. With 3
  // done and 1 pending the total is 4 and the bar is 75% wide; failed tests count in the total but
  // not as progress.
  const double progresso = total == 0 ? 0.0 : 100.0 * static_cast<double>(feito) / static_cast<double>(total);
  std::string tempo;
  // A missing or zero average leaves the cell empty rather than showing "0 s".
  if (auto s = biblioteca::numero(valor(r, "seg_medio")); s && *s != 0) tempo = fixo(*s, 0) + " s";
  // The first count that is not zero, in this order, names the state, so a battery with both
  // running and failed tests reads "rodando". Failure shows only once nothing is running, pending
  // or paused. The word serves as label and as CSS class.
  const char* estado = rodando   ? "rodando"
                       : pendente ? "pendente"
                       : pausado  ? "pausado"
                       : falhou   ? "falhou"
                                  : "ok";
  std::string out = "<tr><td>" + escapar(texto_simples(valor(r, "bateria")));
  // This order has to match the titles in the table head of _fila, which places paused before
  // running.
  for (std::int64_t c : {feito, pendente, pausado, rodando, falhou}) out += "</td><td class='n'>" + std::to_string(c);
  out += "</td><td><div class='barra'><div style='width:" + fixo(progresso, 0) + "%'></div></div></td><td class='n'>" +
         tempo + "</td><td><span class='et " + estado + "'>" + estado + "</span></td></tr>";
  return out;
}

std::string _fila(const std::vector<Json>& resumo) {
  if (resumo.empty()) return "<p class='vazio'>Fila vazia.</p>";
  static const std::string abertura =
      "<div class='rolar'><table><thead><tr><th>Bateria</th><th class=n>Feitos</th><th class=n>Pendentes</th>"
      "<th class=n>Pausados</th><th class=n>Rodando</th><th class=n>Falhos</th><th>Progresso</th>"
      "<th class=n>Tempo médio</th><th>Estado</th></tr></thead><tbody>";
  std::string ativas, terminadas;
  std::size_t n_terminadas = 0;
  for (const auto& r : resumo) {
    // A battery whose remaining tests all failed counts as finished, so it goes into the folded
    // list with the state "falhou".
    const bool ativa = contagem(r, "pendente") || contagem(r, "rodando") || contagem(r, "pausado");
    if (ativa) {
      ativas += _linha_fila(r);
    } else {
      terminadas += _linha_fila(r);
      ++n_terminadas;
    }
  }
  std::string out = ativas.empty() ? "<p class='vazio'>Nada rodando nem esperando.</p>"
                                   : abertura + ativas + "</tbody></table></div>";
  if (n_terminadas)
    out += "<details><summary>" + std::to_string(n_terminadas) + " bateria(s) terminada(s)</summary>" + abertura +
           terminadas + "</tbody></table></div></details>";
  return out;
}

// Shows the last n lines that are not blank, the last one first. A file that cannot be read gives
// the same message as one without warnings, and invalid UTF-8 is replaced instead of stopping the
// page.
std::string _avisos(const fs::path& arquivo, std::size_t n) {
  std::string texto;
  try {
    texto = utf8_substituindo(plataforma::ler_arquivo(arquivo));
  } catch (const ErroSO&) {
    return "<p class='vazio'>Nenhum aviso.</p>";
  }
  std::vector<std::string> linhas;
  for (auto& l : dividir_linhas(texto))
    if (!aparar(l).empty()) linhas.push_back(std::move(l));
  if (linhas.empty()) return "<p class='vazio'>Nenhum aviso.</p>";
  std::string out = "<ul class='avisos'>";
  // Compared before subtracting because the sizes are unsigned. With 15 lines and n = 12, de is 3
  // and the loop shows positions 14 down to 3.
  const std::size_t de = linhas.size() > n ? linhas.size() - n : 0;
  for (std::size_t i = linhas.size(); i > de; --i) out += "<li>" + escapar(linhas[i - 1]) + "</li>";
  out += "</ul>";
  return out;
}

std::string _wf(const fs::path& pasta_logs) {
  struct Relatorio {
    std::string chave, nome;
    fs::path caminho;
  };
  std::vector<Relatorio> rel;
  std::error_code erro;
  fs::directory_iterator it(pasta_logs, erro), fim;
  // A missing folder (or one that cannot be listed) holds no report.
  for (; !erro && it != fim; it.increment(erro)) {
    const std::string nome = plataforma::texto_utf8(it->path().filename());
    if (!nome_de_relatorio_wf(nome)) continue;
    // The suffix is 13 characters long, and the length test keeps the subtraction from wrapping.
    // These files match the report pattern too, so they have to be dropped here.
    if (nome.size() >= 13 && nome.substr(nome.size() - 13) == "_execucao.txt") continue;
    rel.push_back({minusculas(nome), nome, it->path()});
  }
  if (rel.empty()) return "<p class='vazio'>Nenhum walk-forward pronto ainda.</p>";
  // A directory is listed in no defined order, so sorting keeps the page stable between runs.
  // Names that differ only in case share a key, and the exact name then decides.
  std::sort(rel.begin(), rel.end(), [](const Relatorio& a, const Relatorio& b) {
    return a.chave != b.chave ? a.chave < b.chave : a.nome < b.nome;
  });
  std::string out;
  for (const auto& r : rel) {
    const std::string texto = linhas_lf(utf8_substituindo(plataforma::ler_arquivo(r.caminho)));
    // The battery: the name without "wf_" and without ".txt".
    out += "<details><summary>" + escapar(r.nome.substr(3, r.nome.size() - 7)) + "</summary><pre>" + escapar(texto) +
           "</pre></details>";
  }
  return out;
}

std::string documento(const std::vector<Json>& fila_resumo, const TabelaBiblioteca& df, const Json& regras,
                      const fs::path& pasta_logs) {
  // Approved and rejected as row numbers of the library: the page never
  // copies the library's rows, only reads them.
  biblioteca::IndicesFiltro f;
  // For an empty library the lists stay empty, so the approved count is 0 and both tables show
  // their empty message.
  if (!df.linhas.empty()) f = biblioteca::filtrar_indices(df, regras);

  // Only for display: the filter received the whole of regras. Keys that start with "_" and null
  // values are left out, so {"x":2,"_y":1,"z":null} is shown as "x=2". The text is escaped later,
  // where it enters the page.
  std::vector<std::string> regras_ativas;
  if (regras.is_object())
    for (const auto& el : regras.items())
      if (!el.key().starts_with("_") && !el.value().is_null())
        regras_ativas.push_back(el.key() + "=" + texto_simples(el.value()));
  const std::string texto_regras = regras_ativas.empty() ? "nenhuma" : juntar(regras_ativas, ", ");

  std::int64_t rodando = 0, na_fila = 0, pausados = 0;
  for (const auto& r : fila_resumo) {
    rodando += contagem(r, "rodando");
    na_fila += contagem(r, "pendente");
    pausados += contagem(r, "pausado");
  }
  const std::string carimbo = plataforma::formatar_hora_local(plataforma::agora(), "%d/%m/%Y %H:%M");

  std::string d;
  // A row becomes about 1 KB of markup; reserving spares the copies
  // of a growing string (pages that are never touched cost no memory).
  d.reserve(16384 + df.linhas.size() * 1536);
  d += "<!doctype html><html lang='pt-BR'><head><meta charset='utf-8'><meta name='viewport' "
       "content='width=device-width,initial-scale=1'><title>Plataforma MT5</title><style>";
  d += CSS;
  d += "</style></head><body>";
  d += "\n<header><h1>Plataforma de testes MT5</h1><p>Atualizado em " + carimbo +
       ". Para atualizar, rode o painel de novo.</p></header>\n<main>\n";
  d += "<section><h2>Fila</h2><div class='resumo'><div><b>" + std::to_string(rodando) +
       "</b>rodando agora</div><div><b>" + std::to_string(na_fila) + "</b>na fila</div><div><b>" +
       std::to_string(pausados) + "</b>pausados</div>\n<div><b>" + std::to_string(df.linhas.size()) +
       "</b>testes na biblioteca</div><div><b>" + std::to_string(f.aprovados.size()) +
       "</b>aprovados no filtro</div></div>";
  d += _fila(fila_resumo);
  d += "</section>\n<section><h2>Avisos do agente</h2>";
  d += _avisos(pasta_logs / "AVISOS.txt", 12);
  d += "</section>\n<section><h2>Aprovados no filtro</h2><p class='vazio'>Regras: " + escapar(texto_regras) +
       ". Ordem: Ret/DD; empate → menor DD.\nClique no título de uma coluna para ordenar.</p>";
  anexar_tabela(d, df, f.aprovados, COLUNAS, "aprov", caixa_de_busca("aprov"), nullptr);
  d += "</section>\n<section><h2>Walk-forward</h2>";
  d += _wf(pasta_logs);
  d += "</section>\n<section><h2>Reprovados no filtro</h2>";
  // The rejected rows and their reasons come from the same filter result and must stay in step, so
  // neither list may be sorted or cut on its own.
  anexar_tabela(d, df, f.reprovados, COLUNAS_REPROVADOS, "repr", caixa_de_busca("repr"), &f.motivos);
  d += "</section>\n</main>";
  // The onclick and oninput attributes call ordenar and buscar by name, so both must remain global
  // functions of this script.
  d += "<script>";
  d += JS;
  d += "</script></body></html>";
  return d;
}

fs::path gerar(const std::vector<Json>& fila_resumo, const TabelaBiblioteca& df_biblioteca, const Json& regras,
               const fs::path& pasta_logs, const fs::path& destino) {
  // The page is complete in memory before the destination is touched, so an error raised while
  // building it leaves an earlier page as it was.
  std::string d = documento(fila_resumo, df_biblioteca, regras, pasta_logs);
#ifdef _WIN32
  // A text file of the platform: every line feed as CR LF on Windows.
  d = substituir(d, "\n", "\r\n");
#endif
  plataforma::gravar_atomico(destino, d);
  return destino;
}

}  // namespace quorvex::painel
