/*
 * Turns finished queue tests into library rows and writes semicolon-separated tables. Both entry
 * paths, one test by id and a catch-up over many, meet in `linha_do_teste`, which either builds a
 * row from a report or, for an ".xml" sheet, writes a passes file and gives nothing back. The
 * catch-up overloads differ in how they choose rows: each ends up with whole queue rows and hands
 * them to `apurar_faltantes`, which stores them in one call. The replaceable passes reader is the
 * shared mutable state here, and a mutex guards it.
 */
#include "quorvex/resultados/apuracao.hpp"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "quorvex/nucleo/banco.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/metricas.hpp"
#include "quorvex/relatorios/otimizacao.hpp"
#include "quorvex/testes/fila.hpp"

namespace fs = std::filesystem;

namespace quorvex::apuracao {

namespace {

const registro::Registro log_apuracao("quorvex.apuracao");

// Guards `leitor_de_passes`. It is held just long enough to copy or replace the function, not
// while a sheet is being read.
std::mutex trava_leitor;
LeitorDePasses leitor_de_passes;

// The error's type name without its namespace ("ErroSO", "out_of_range").
std::string nome_do_tipo(const std::exception& e) {
  const char* bruto = typeid(e).name();
  int status = 0;
  // The demangler returns a malloc'd buffer, hence `std::free` as the deleter. If it fails, the
  // raw name is used.
  std::unique_ptr<char, void (*)(void*)> nome(abi::__cxa_demangle(bruto, nullptr, nullptr, &status), std::free);
  std::string n = status == 0 && nome ? nome.get() : bruto;
  // "quorvex::ErroSO" has its last "::" at 7, so the text from 9 on, "ErroSO", is returned.
  auto p = n.rfind("::");
  return p == std::string::npos ? n : n.substr(p + 2);
}

// The reference points into `objeto` and lives no longer than it does. A key present with null
// passes; an absent key throws.
const Json& campo(const Json& objeto, const char* chave) {
  auto it = objeto.find(chave);
  if (it == objeto.end()) throw ErroChave(chave);
  return *it;
}

// Null and "" come out alike, so an absent report path and an empty one are treated the same by
// the callers. A number 12 becomes "12".
std::string texto_de(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return escrever_json(v, OpcoesJson{.so_ascii = false});
}

// Null, NaN and text that is no number become 0. An infinity passes through, so callers that
// cannot take one must check.
double numero_ou_zero(const Json& v) { return biblioteca::numero(v).value_or(0.0); }

}  // namespace

std::string _data(const Json& epoch) {
  auto s = biblioteca::numero(epoch);
  // `numero` already drops NaN; the finite check stops the infinities before they reach the date
  // formatter.
  if (!s || *s == 0 || !std::isfinite(*s)) return "";
  return plataforma::formatar_hora_local(*s, "%Y-%m-%d");
}

namespace {

// The optimization pipelines' passes table, every column in the sheet's
// order with the Portuguese names.
TabelaPasses passes_da_otimizacao(const fs::path& xml) {
  TabelaPasses t;
  t.colunas = std::move(otimizacao::passes(xml).tabela.colunas);
  return t;
}

}  // namespace

void usar_leitor_de_passes(LeitorDePasses leitor) {
  std::lock_guard<std::mutex> g(trava_leitor);
  leitor_de_passes = std::move(leitor);
}

namespace {

// Quotes are doubled inside an outer pair: a;"b" becomes "a;""b""". Without this, a separator or
// line break in a text would shift the fields after it.
std::string campo_csv(std::string t) {
  if (t.find_first_of(";\"\r\n") == std::string::npos) return t;
  return "\"" + substituir(t, "\"", "\"\"") + "\"";
}

std::string valor_csv(const Json& v) {
  if (v.is_number_integer()) return texto_de(v);
  if (v.is_number_float()) return texto_float(v.get<double>());
  return campo_csv(texto_de(v));
}

}  // namespace

void gravar_passes(const TabelaPasses& passes, const fs::path& csv) {
  // The byte-order mark lets spreadsheet programs recognise the text as UTF-8.
  std::string t = "\xEF\xBB\xBF";
  for (std::size_t c = 0; c < passes.colunas.size(); ++c) {
    if (c) t += ';';
    t += campo_csv(passes.colunas[c].nome);
  }
  t += "\r\n";
  for (std::size_t i = 0; i < passes.linhas(); ++i) {
    for (std::size_t c = 0; c < passes.colunas.size(); ++c) {
      if (c) t += ';';
      // Columns are stored separately, so each must hold a value for every index below `linhas()`.
      t += valor_csv(passes.colunas[c].valores[i]);
    }
    t += "\r\n";
  }
  plataforma::gravar_atomico(csv, t);
}

void gravar_tabela(const std::vector<std::string>& colunas, const std::vector<Json>& linhas, const fs::path& csv) {
  std::string t = "\xEF\xBB\xBF";
  for (std::size_t c = 0; c < colunas.size(); ++c) {
    if (c) t += ';';
    t += campo_csv(colunas[c]);
  }
  t += "\r\n";
  for (const Json& l : linhas) {
    for (std::size_t c = 0; c < colunas.size(); ++c) {
      if (c) t += ';';
      auto it = l.find(colunas[c]);
      // The separator is already written, so skipping the value leaves an empty field and later
      // ones stay under their headers: 1, missing, 3 gives "1;;3".
      if (it == l.end() || it->is_null()) continue;
      if (it->is_number_float()) {
        const double x = it->get<double>();
        if (!std::isnan(x)) t += texto_real(x);
        continue;
      }
      t += valor_csv(*it);
    }
    t += "\r\n";
  }
  plataforma::gravar_atomico(csv, t);
}

std::optional<Json> linha_do_teste(const Json& t) {
  const std::string relatorio = texto_de(campo(t, "relatorio"));
  if (termina_sem_caixa(relatorio, ".xml")) {
    // The reader is copied under the lock and called after its release, so a slow sheet does not
    // block other workers, and a replacement made meanwhile affects the next tally.
    LeitorDePasses leitor;
    {
      std::lock_guard<std::mutex> g(trava_leitor);
      leitor = leitor_de_passes;
    }
    const fs::path xml = plataforma::caminho_utf8(relatorio);
    // An empty function selects the default reader. The extension is replaced on a copy of the
    // path: "7.xml" gives "7.csv" in the same folder.
    gravar_passes(leitor ? leitor(xml) : passes_da_otimizacao(xml), fs::path(xml).replace_extension(".csv"));
    return std::nullopt;
  }

  const Relatorio rel = ler_qualquer(plataforma::caminho_utf8(relatorio));
  const std::vector<Trade> tr = trades(rel);
  const Json& spec_texto = campo(t, "spec");
  // `spec` may be JSON text or an already parsed value; the latter is written out and parsed
  // again, so both forms take one path.
  const Json spec = ler_json(spec_texto.is_string() ? spec_texto.get_ref<const std::string&>() : texto_de(spec_texto));
  if (!spec.is_object()) throw ErroJSON("o teste guardado na fila nao e um objeto JSON");
  // Checked before any metric is computed: `spec` is const, and the copy loop below indexes these
  // keys without a check of its own.
  for (const char* k : {"robo", "simbolo", "periodo", "inicio", "fim"}) campo(spec, k);

  Json m = calcular(tr);
  const bool tem_deposito = spec.contains("deposito") && !spec["deposito"].is_null();
  // A missing or null deposit counts as 10000, but one present as unreadable text counts as 0.
  const double deposito = tem_deposito ? numero_ou_zero(spec["deposito"]) : 10000.0;
  Json ex = extras(tr, deposito, texto_de(spec["periodo"]));
  const double swap = swap_total(rel);

  Json linha = Json::object();
  linha["teste"] = campo(t, "id");
  linha["bateria"] = campo(t, "bateria");
  for (const char* k : {"robo", "simbolo", "periodo", "inicio", "fim"}) linha[k] = spec[k];
  linha["rodado_em"] = _data(campo(t, "fim"));
  auto build = build_mt5(rel);
  linha["build_mt5"] = build ? Json(*build) : Json();
  linha["swap_total"] = arredondar(swap, 2);
  const double lucro = m.contains("lucro") ? numero_ou_zero(m["lucro"]) : 0.0;
  // Swap is signed, so subtracting a cost adds it back: profit 100.50 with swap -2.30 gives
  // 102.80.
  linha["lucro_sem_swap"] = arredondar(lucro - swap, 2);
  const double segundos = numero_ou_zero(campo(t, "segundos"));
  // A whole number of seconds; a value no clock gives (not finite, beyond
  // any duration) counts as none.
  const bool segundos_validos = std::isfinite(segundos) && std::fabs(segundos) < 9e15;
  // The bound also keeps the cast within the 64-bit range. 12.6 seconds is stored as 13.
  linha["segundos"] = segundos_validos ? static_cast<std::int64_t>(arredondar_inteiro(segundos)) : 0;
  // Later parts override earlier ones in place: the metrics' `inicio` and
  // `fim` (the traded span) replace the requested dates.
  for (const Json* parte : {&m, &ex})
    for (auto it = parte->begin(); it != parte->end(); ++it)
      if (it.key() != "por_ano") linha[it.key()] = it.value();
  // The per-year object is flattened into separate keys: {"2023": 150} becomes `ano_2023` = 150.
  if (auto pa = m.find("por_ano"); pa != m.end() && pa->is_object())
    for (auto it = pa->begin(); it != pa->end(); ++it) linha["ano_" + it.key()] = it.value();
  linha["modelo"] = spec.contains("modelo") ? spec["modelo"] : Json();
  linha["parametros"] = spec.contains("parametros") ? spec["parametros"] : Json::object();
  auto servidor = rel.configuracao.find("Servidor");
  linha["servidor"] = servidor != rel.configuracao.end() ? Json(texto_de(*servidor)) : Json("");
  linha["relatorio"] = campo(t, "relatorio");
  return linha;
}

bool apurar_teste(Fila& fila, const Biblioteca& biblioteca, const std::string& id_) {
  try {
    // The one row of that id, taken only when it is done.
    auto t = fila.teste(id_);
    if (!t || texto_de((*t)["estado"]) != "feito") return false;
    if (texto_de((*t)["relatorio"]).empty()) return false;
    auto linha = linha_do_teste(*t);
    // No row means an optimization, whose passes file has just been written; there is nothing to
    // store.
    if (!linha) return false;
    biblioteca.guardar({*linha});
    return true;
  } catch (const std::exception& e) {
    log_apuracao.aviso("nao consegui apurar " + id_ + " agora; a tela Resultados tenta de novo\n" + nome_do_tipo(e) +
                       ": " + e.what());
  } catch (...) {
    log_apuracao.aviso("nao consegui apurar " + id_ + " agora; a tela Resultados tenta de novo");
  }
  return false;
}

Sincronizacao sincronizar(Fila& fila, const Biblioteca& biblioteca, const std::optional<std::set<std::string>>& ja) {
  std::set<std::string, std::less<>> conhecidos;
  // A given set, even an empty one, replaces the library's ids: an empty set skips nothing, so
  // tests already stored are tallied again.
  if (ja) {
    conhecidos.insert(ja->begin(), ja->end());
  } else {
    auto ids = biblioteca.ids();
    conhecidos.insert(ids.begin(), ids.end());
  }
  return sincronizar(fila, biblioteca, [&](std::string_view id) { return conhecidos.count(id) > 0; });
}

namespace {

// A queue cell as `texto_de` writes the value `Fila::testes` makes of it;
// a text without a copy (`espaco` holds any other form).
std::string_view texto_da_celula(const banco::Celula& v, std::string& espaco) {
  if (v.texto()) return v.bytes;
  if (v.nula()) return {};
  espaco = texto_de(v.json());
  return espaco;
}

}  // namespace

bool apuravel(const banco::Celula& estado, const banco::Celula& relatorio) {
  // As the query "estado='feito'" compares: a text, never a BLOB.
  if (estado.tipo != banco::Tipo::TEXTO || estado.bytes != "feito") return false;
  std::string espaco;
  const std::string_view r = texto_da_celula(relatorio, espaco);
  return !r.empty() && !termina_sem_caixa(r, ".xml");
}

namespace {

// Tallies the rows `faltam` (whole queue rows, in id order) into the library.
Sincronizacao apurar_faltantes(const Biblioteca& biblioteca, const std::vector<Json>& faltam) {
  Sincronizacao r;
  std::vector<Json> novas;
  for (const Json& t : faltam) {
    // Read with a default, outside the try, so a row lacking its id still gets an error entry
    // instead of ending the batch.
    const std::string id = texto_de(t.value("id", Json()));
    try {
      if (auto l = linha_do_teste(t)) novas.push_back(std::move(*l));
    } catch (const std::exception& e) {
      // Invalid UTF-8 is replaced before the cut, since the 120 limit counts characters rather
      // than bytes.
      r.erros.push_back(id + ": " + nome_do_tipo(e) + ": " + prefixo_cp(utf8_substituindo(e.what()), 120));
    }
  }
  // Outside the try on purpose of scope: a storing error concerns the whole batch and reaches the
  // caller, unlike a single bad row.
  if (!novas.empty()) r.guardados = biblioteca.guardar(novas);
  return r;
}

}  // namespace

namespace {

// Whether the finished test of these cells is one a catch-up tallies.
bool a_apurar(const banco::Celula& id, const banco::Celula& rel, const std::function<bool(std::string_view id)>& ja) {
  std::string e1, e2;
  const std::string_view relatorio = texto_da_celula(rel, e2);
  // `ja` comes last, so it is not asked about rows without a report or with a sheet. The state is
  // not checked here; the queue's selection of finished tests covers it.
  return !relatorio.empty() && !termina_sem_caixa(relatorio, ".xml") && !ja(texto_da_celula(id, e1));
}

}  // namespace

Sincronizacao sincronizar(Fila& fila, const Biblioteca& biblioteca, const std::function<bool(std::string_view id)>& ja) {
  // Only the finished tests the library lacks are read whole: a poll over a
  // long queue that is caught up reads ids and paths alone.
  const std::vector<Json> faltam = fila.feitos_escolhidos(
      [&](const banco::Celula& id, const banco::Celula& rel) { return a_apurar(id, rel, ja); });
  return apurar_faltantes(biblioteca, faltam);
}

bool falta_apurar(Fila& fila, const std::function<bool(std::string_view id)>& ja) {
  // Notes the first one and chooses none, so no row is read whole.
  bool falta = false;
  fila.feitos_escolhidos([&](const banco::Celula& id, const banco::Celula& rel) {
    // Once one is found, `ja` is not called again, though the remaining rows are still visited.
    falta = falta || a_apurar(id, rel, ja);
    return false;
  });
  return falta;
}

Sincronizacao sincronizar(Fila& fila, const Biblioteca& biblioteca, const std::function<bool(std::string_view id)>& ja,
                          const banco::Tabela& testes) {
  const auto c_chave = testes.coluna("rowid"), c_id = testes.coluna("id"), c_estado = testes.coluna("estado"),
             c_rel = testes.coluna("relatorio");
  std::string e1;
  std::vector<std::int64_t> chaves;
  for (size_t i = 0; i < testes.linhas(); ++i) {
    if (!apuravel(testes.valor(i, c_estado), testes.valor(i, c_rel))) continue;
    if (ja(texto_da_celula(testes.valor(i, c_id), e1))) continue;
    // Keys are gathered in table order, which is why the table must come in id order.
    chaves.push_back(testes.valor(i, c_chave).inteiro);
  }
  return apurar_faltantes(biblioteca, fila.linhas_por_chave(chaves));
}

Sincronizacao sincronizar(Fila& fila, const Biblioteca& biblioteca, const std::vector<std::int64_t>& chaves) {
  // With no keys, neither the queue nor the library is touched.
  if (chaves.empty()) return {};
  // The caller's choice is not checked again: a key whose report is an ".xml" sheet would have its
  // passes file written here. Screen rows with `apuravel` first.
  return apurar_faltantes(biblioteca, fila.linhas_por_chave(chaves));
}

}  // namespace quorvex::apuracao
