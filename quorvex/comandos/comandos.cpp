/*
 * Implements the program's console commands, which take the configuration and the parsed
 * arguments, print lines on stdout and report failure by throwing. JSON descriptions or .ini files
 * become TesteMT5 records that go into the queue. Finished rows come back from it as a stored spec
 * plus a report path, and are turned into metrics or trades for the library, spreadsheet files,
 * logs and the console. The agent, the diagnosis and the pause command share one lock file under
 * dados, so they exclude one another. Walk-forward runs in stages that depend on a plan file:
 * montar writes it, analisar updates it and queues the follow-up tests, and the summary reads
 * both.
 */
#include "quorvex/comandos/comandos.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "quorvex/comandos/agente.hpp"
#include "quorvex/execucao/diagnostico.hpp"
#include "quorvex/execucao/executor.hpp"
#include "quorvex/execucao/limpeza.hpp"
#include "quorvex/execucao/saude.hpp"
#include "quorvex/nucleo/avisos.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/evento.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/sistema.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/nucleo/versao.hpp"
#include "quorvex/relatorios/otimizacao.hpp"
#include "quorvex/relatorios/relatorio.hpp"
#include "quorvex/resultados/apuracao.hpp"
#include "quorvex/resultados/ia_local.hpp"
#include "quorvex/resultados/painel.hpp"
#include "quorvex/resultados/walkforward.hpp"
#include "quorvex/servicos/atualizacao.hpp"
#include "quorvex/servicos/corvath.hpp"
#include "quorvex/servicos/robos.hpp"
#include "quorvex/testes/pc.hpp"
#include "quorvex/web/tela.hpp"

namespace quorvex::comandos {

namespace fs = std::filesystem;

namespace {
// Text and line end go out in a single write followed by a flush, so progress shows at once even
// when stdout is a pipe and would otherwise be block-buffered.
void linha(const std::string& s) {
  std::string l = s + "\n";
  std::fwrite(l.data(), 1, l.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

// Takes the locks before it enters the agent loop, so a second agent is turned away before it can
// touch the queue.
void cmd_rodar(const Config& cfg, const Argumentos& a) {
  sistema::TravaUnica trava(RAIZ() / "dados" / sistema::ARQUIVO_TRAVA);
  trava.entrar_esperando(1.0);  // a status probe may hold the lock for an instant
  // Two agents on one queue hand each other's running tests back at their
  // start and then both run them: the queue's own folder holds the lock too.
  // The same file however it is spelled (a default queue takes one lock only;
  // a second lock on it would refuse this very agent); a lock file that does
  // not exist yet is another file.
  const fs::path da_fila = cfg.caminho(cfg.fila).parent_path() / sistema::ARQUIVO_TRAVA;
  // With an error code, equivalent returns false instead of throwing when the queue's lock file
  // does not exist. A queue at dados/x.db resolves to the file already locked above, so the block
  // below is skipped; a queue in another folder gets its own lock.
  std::error_code ec;
  // Declared outside the if so that the second lock object lives until the agent returns; inside
  // the block it would be destroyed at the closing brace.
  std::optional<sistema::TravaUnica> trava_fila;
  if (!fs::equivalent(trava.arquivo(), da_fila, ec)) {
    trava_fila.emplace(da_fila);
    trava_fila->entrar_esperando(1.0);
  }
  sistema::SemSuspensao acordado;
  acordado.entrar();
  agente::_rodar(cfg, a);
}

// Without an action it reports the current state and changes nothing.
void cmd_autoiniciar(const Config&, const Argumentos& a) {
  const std::string acao = a.acao.value_or("status");
  if (acao == "status") {
    fs::path f = sistema::pasta_inicializar() / sistema::NOME_ATALHO;
    // The error code makes a shortcut that cannot be checked count as absent, so the status prints
    // "desligado" instead of failing.
    std::error_code ec;
    bool ligado = fs::exists(f, ec);
    linha(std::string(ligado ? "Inicio automatico LIGADO (" : "Inicio automatico desligado (") + plataforma::texto_utf8(f) + ")");
    return;
  }
  // Here "ligar" switches on and whatever other word arrives switches off; no unknown word is
  // refused at this point.
  bool ligar = acao == "ligar";
  fs::path f = sistema::autoiniciar(ligar, RAIZ());
  linha(std::string(ligar ? "Inicio automatico LIGADO: " : "Inicio automatico desligado: ") + plataforma::texto_utf8(f));
}

// Opens the queue afresh on each call. Commands that read and then add, such as cmd_confirmar and
// cmd_wf, keep the pointer; the others use it for one expression.
std::unique_ptr<Fila> _fila(const Config& cfg) { return std::make_unique<Fila>(cfg.caminho(cfg.fila)); }

// The library sits at a fixed place under the program folder, whatever queue path the
// configuration names.
Biblioteca _biblioteca() { return Biblioteca(RAIZ() / "dados" / "biblioteca.db"); }

void cmd_status(const Config& cfg, const Argumentos&) {
  // A count that is not a number, such as null, is printed as 0.
  auto contagem = [](const Json& v) { return v.is_number() ? escrever_json(v) : std::string("0"); };
  // Up to C++20 the temporary queue is destroyed before the first pass of the loop, so the rows
  // returned must own their data and not point into the queue.
  for (const Json& b : _fila(cfg)->resumo()) {
    const Json& m = b["seg_medio"];
    // No duration, or a mean of exactly 0, shows "-".
    std::string medio = m.is_number() && como_double(m) != 0 ? fixo(como_double(m), 0) + " s" : "-";
    linha(b["bateria"].get<std::string>() + ": feitos " + contagem(b["feito"]) + ", pendentes " +
          contagem(b["pendente"]) + ", rodando " + contagem(b["rodando"]) + ", falhos " + contagem(b["falhou"]) +
          "  (tempo medio " + medio + ")");
  }
}
// ---------------------------------------------------------------- helpers

namespace {

// Gives a string without its quotes, null as an empty text and other values as JSON text with
// accents kept. An id stored as 12 or as "12" therefore yields the same text, which the lookups by
// id rely on.
std::string texto_de(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return escrever_json(v, OpcoesJson{.so_ascii = false});
}

// Two overloads because queue counts are signed and container sizes are not. Another integer type,
// such as int, is ambiguous between them and needs a cast, as in cmd_limpar.
std::string n_(std::int64_t n) { return std::to_string(n); }
std::string n_(std::size_t n) { return std::to_string(n); }

// A battery name typed by the user that goes into a file name is checked as
// the queue checks names, so "../x" never reaches a path.
void conferir_bateria(const std::string& nome) {
  // Only the exception type changes: the queue's ErroValor becomes an ErroRecusa with the same
  // message.
  try {
    validar_bateria(nome);
  } catch (const ErroValor& e) {
    throw ErroRecusa(e.what());
  }
}

// The stored test record of a queue row.
Json spec_da_linha(const Json& linha_fila) {
  // The record is normally JSON kept as text. A value that is already an object is written out and
  // parsed back, so both forms end in the same check.
  Json spec = ler_json(texto_de(linha_fila.value("spec", Json())));
  if (!spec.is_object()) throw ErroJSON("o teste guardado na fila nao e um objeto JSON");
  return spec;
}

// Whether a stored value is "true": anything but absent, null, false, 0 and
// an empty text, list or mapping.
bool verdadeiro(const Json& spec, const char* chave) {
  auto it = spec.find(chave);
  if (it == spec.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return como_double(*it) != 0.0;
  // Only emptiness counts for a text, so "0" and "false" are both true here.
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return !it->empty();
}

// A copy of the test with another tick model, checked as a new record.
TesteMT5 com_modelo(const TesteMT5& t, std::int64_t modelo) {
  // Copies just the editable fields, so the test passed in stays as it was; building a TesteMT5
  // from them runs the checks again.
  CamposTeste c = t;
  c.modelo = modelo;
  return TesteMT5(std::move(c));
}

// A JSON description file (UTF-8, a byte-order mark allowed) that must hold
// one object.
Json ler_descricao(const std::string& arquivo) {
  Json d = ler_json_arquivo(plataforma::caminho_utf8(arquivo), true);
  if (!d.is_object()) throw ErroValor("o arquivo " + arquivo + " deve ter um objeto JSON");
  return d;
}

// Returns a pointer into `obj`, valid while that object lives and is not changed. Null means the
// key is absent; a key that holds JSON null gives a real pointer, so callers that treat both alike
// must test for both.
const Json* achar(const Json& obj, const char* chave) {
  auto it = obj.find(chave);
  return it == obj.end() ? nullptr : &*it;
}

// An absent key and a null one give the same "falta" message, and another type gives its own. An
// empty text passes; refusing it is left to whoever uses the value.
std::string texto_obrigatorio(const Json& obj, const char* chave, const std::string& onde) {
  const Json* v = achar(obj, chave);
  if (!v || v->is_null()) throw ErroValor(std::string("falta a chave '") + chave + "' " + onde);
  if (!v->is_string()) throw ErroValor(std::string("a chave '") + chave + "' deve ser um texto: " + texto_de(*v));
  return v->get<std::string>();
}

// One element of a range as a real: a number, or a text that holds one.
double real_da_faixa(const std::string& nome, const Json& v) {
  // 0.5 and "0.5" are both accepted. A JSON true is not a number here and ends in the error below.
  if (v.is_number()) return como_double(v);
  if (v.is_string())
    if (auto x = ler_float(v.get_ref<const std::string&>())) return *x;
  throw ErroValor("faixa de '" + nome + "': valor que nao e numero: " + texto_de(v));
}

// The three reals of a range description [inicio, passo, fim].
std::array<double, 3> faixa_de(const std::string& nome, const Json& v) {
  // The step is the middle value: [10, 5, 30] runs from 10 to 30 in steps of 5.
  if (!v.is_array() || v.size() != 3)
    throw ErroValor("faixa de '" + nome + "' deve ter 3 valores [inicio, passo, fim]: " + texto_de(v));
  return {real_da_faixa(nome, v[0]), real_da_faixa(nome, v[1]), real_da_faixa(nome, v[2])};
}

// A path of the program folder as the user reads it.
std::string txt(const fs::path& p) { return plataforma::texto_utf8(p); }

// The robot's display name: its file name without the last extension.
std::string nome_do_robo(const std::string& robo) {
  // Both separators are recognised on whatever system this runs: "Pasta\Robo.v2.ex5" gives
  // "Robo.v2". A name whose only dot is the first character is kept whole, so the result does not
  // become empty.
  size_t barra = robo.find_last_of("\\/");
  std::string nome = barra == std::string::npos ? robo : robo.substr(barra + 1);
  size_t ponto = nome.rfind('.');
  if (ponto != std::string::npos && ponto > 0) nome.resize(ponto);
  return nome;
}

// A done single test of a battery and its trades.
struct TesteFeito {
  // Kept so that nome_unico can tell apart two tests of the same robot and cmd_carteira can drop a
  // test it has already taken.
  std::string id;
  std::string robo;  // display name before it is made unique
  std::vector<Trade> trades;
};

// Reads the finished rows of a battery, drops optimizations and rows outside the robot filter, and
// loads the trades from each report that remains. Nothing is caught here, so an exception from one
// report ends the whole call.
std::vector<TesteFeito> testes_feitos(const Config& cfg, const std::string& bateria, const std::string& robo) {
  // The filter ignores case and is searched in the robot's whole path, so a folder name matches as
  // well as a file name. An empty filter accepts every robot.
  const std::string filtro = minusculas(robo);
  std::vector<TesteFeito> r;
  for (const Json& l : _fila(cfg)->testes(bateria, std::string("feito"))) {
    Json spec = spec_da_linha(l);
    // The report of an optimization holds combinations, which cmd_confirmar reads with
    // otimizacao::passes, and not the trades of one run.
    if (verdadeiro(spec, "otimizacao")) continue;
    const std::string caminho = texto_de(spec.value("robo", Json("")));
    if (!filtro.empty() && minusculas(caminho).find(filtro) == std::string::npos) continue;
    Relatorio rel = ler_qualquer(plataforma::caminho_utf8(texto_de(l.value("relatorio", Json("")))));
    r.push_back({texto_de(l["id"]), nome_do_robo(caminho), trades(rel)});
  }
  return r;
}

// `base`, or, when `nomes` already holds it, base + " [" + the id's last 10
// characters + "]" (the whole id in the rare case that is taken as well).
std::string nome_unico(const std::string& base, const std::string& id, const std::set<std::string>& nomes) {
  // With "Robo" taken, the id "abcdef1234567890" gives "Robo [1234567890]". The set is only read
  // here: the caller must insert the result, or the next call may hand out the same name.
  if (!nomes.count(base)) return base;
  std::string n = base + " [" + (id.size() > 10 ? id.substr(id.size() - 10) : id) + "]";
  if (!nomes.count(n)) return n;
  return base + " [" + id + "]";
}

// A library value for the command's table.
std::string celula(const std::string& coluna, const Json& v) {
  if (v.is_null()) return "-";
  if (v.is_string()) return v.get<std::string>();
  // Text was returned above as it stands, so numeric formatting applies to stored numbers and not
  // to text that looks like one.
  auto x = biblioteca::numero(v);
  if (!x) return texto_de(v);
  if (std::isnan(*x)) return "-";
  // The library keeps an infinite ratio as 1e12.
  if (*x >= 1e11) return "inf";
  // The cut at 1e11 is a tenth of the stored 1e12, and a true infinity falls on the same side of
  // it.
  if (*x <= -1e11) return "-inf";
  // Whole-number columns are cut towards zero. Adding 0.0 turns a negative zero into a plain one,
  // so -0.4 prints as "0" and not "-0".
  if (coluna == "trades" || coluna == "build_mt5") return fixo(std::trunc(*x) + 0.0, 0);
  return fixo(*x, 2);
}

// The first `maximo` rows over `colunas`, every column right-aligned under
// its name, two blanks apart; lines joined by "\n".
std::string tabela_texto(const TabelaBiblioteca& df, const std::vector<std::string>& colunas, std::size_t maximo) {
  // The cells are formatted before anything is joined, because a column's width is known only
  // after its last row has been seen.
  const std::size_t n = std::min(maximo, df.linhas.size());
  std::vector<std::vector<std::string>> celulas(n);
  std::vector<std::size_t> largura;
  for (const auto& c : colunas) largura.push_back(tamanho_cp(c));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < colunas.size(); ++c) {
      auto it = df.linhas[i].find(colunas[c]);
      // A row that lacks the column is treated as null and shows "-", so each row has as many
      // cells as the header.
      celulas[i].push_back(celula(colunas[c], it == df.linhas[i].end() ? Json() : *it));
      largura[c] = std::max(largura[c], tamanho_cp(celulas[i].back()));
    }
  auto linha_de = [&](const std::vector<std::string>& v) {
    std::string s;
    // The separator goes before every cell but the first, so lines have no trailing blanks.
    for (std::size_t c = 0; c < v.size(); ++c) s += (c ? "  " : "") + a_direita(v[c], largura[c]);
    return s;
  };
  // With no rows the result is the header line alone.
  std::string t = linha_de(colunas);
  for (const auto& l : celulas) t += "\n" + linha_de(l);
  return t;
}

// An export for spreadsheets of the library's table; its folder must exist.
void exportar(const TabelaBiblioteca& df, const std::string& saida) {
  fs::path p = plataforma::caminho_utf8(saida);
  // A bare file name has an empty parent and goes to the current folder, so there is no folder to
  // check. The rows are exported with all the table's columns and their stored values, without the
  // rounding that celula applies.
  fs::path pasta = p.parent_path();
  std::error_code ec;
  if (!pasta.empty() && !fs::is_directory(pasta, ec)) throw ErroSO("a pasta de " + saida + " nao existe");
  apuracao::gravar_tabela(df.colunas, df.linhas, p);
}


}  // namespace

// ---------------------------------------------------------------- shared


fs::path _gravar_log(const std::string& nome, const std::string& txt_) {
  // Writes a report into the logs folder and replaces an earlier one of the same name. The name is
  // joined as given, so callers check names typed by the user first.
  fs::path logs = RAIZ() / "logs";
  plataforma::criar_pastas(logs);
  fs::path alvo = logs / plataforma::caminho_utf8(nome);
  // Every "\n" becomes the platform's line end, so reports must be built with bare "\n"; the final
  // one is added here and callers leave it out.
  plataforma::gravar_atomico(alvo, substituir(txt_ + "\n", "\n", plataforma::FIM_DE_LINHA));
  return alvo;
}

void _limpar_temporarios_dos_terminais(const Config& cfg) {
  robos::Terminais terminais;
  for (const std::string& t : cfg.terminais) terminais.push_back(cfg.caminho(t));
  robos::limpar_temporarios(terminais);
}

// Turns the finished rows of a battery into metric rows. Rows that give no metrics, the
// optimizations, are announced on the console and left out of the result, so it can be shorter
// than the list of finished tests.
std::vector<Json> _apurar_linhas(const Config& cfg, const std::string& bateria) {
  std::vector<Json> r;
  for (const Json& t : _fila(cfg)->testes(bateria, std::string("feito"))) {
    auto l = apuracao::linha_do_teste(t);
    if (!l) {
      // Only the name is derived here: the report path with its extension changed to .csv. Whether
      // that file exists is not checked.
      fs::path csv = plataforma::caminho_utf8(texto_de(t.value("relatorio", Json("")))).replace_extension(".csv");
      linha("Otimizacao " + texto_de(t["id"]) + ": combinacoes -> " + txt(csv));
      continue;
    }
    r.push_back(std::move(*l));
  }
  return r;
}

// Compares the MT5 builds of the tallied rows with one another and with the newest build recorded
// on disk, and warns about both kinds of difference. With 4000 on record, rows from 4000 and 4150
// give two warnings and record 4150.
void _conferir_versao_mt5(const std::vector<Json>& linhas) {
  std::set<std::int64_t> builds;
  for (const Json& l : linhas) {
    auto it = l.find("build_mt5");
    if (it == l.end()) continue;
    auto x = biblioteca::numero(*it);
    // The range is tested before the cast because converting a double outside the 64-bit range is
    // undefined; 9e18 lies just under the limit of about 9.22e18.
    if (!x || !std::isfinite(*x) || std::fabs(*x) >= 9e18) continue;
    auto b = static_cast<std::int64_t>(std::trunc(*x));
    if (b != 0) builds.insert(b);
  }
  // No row with a usable build means nothing to compare, so the stored record stays as it is.
  if (builds.empty()) return;
  if (builds.size() > 1) {
    std::vector<std::string> v;
    for (auto b : builds) v.push_back(n_(b));
    linha("ATENCAO: estes testes rodaram em versoes diferentes do MT5 (" + juntar(v, ", ") +
          "). Uma atualizacao do MT5 pode mudar o resultado sem o robo mudar.");
  }
  const fs::path arq = RAIZ() / "dados" / "versao_mt5.json";
  Json antes = Json::object();
  try {
    antes = ler_json_arquivo(arq, false);
  } catch (const std::exception&) {
    // missing, unreadable or not JSON: no record yet
  }
  // The stored build may be 4150, 4150.0 or "4150". A value such as 4150.5, or a record that is
  // not an object, counts as no record: no update warning is given and a new record is written
  // below.
  std::optional<std::int64_t> guardado;
  if (antes.is_object())
    if (const Json* b = achar(antes, "build"); b && !b->is_null()) {
      if (b->is_number_integer()) {
        guardado = b->get<std::int64_t>();
      } else if (b->is_number_float() && std::isfinite(b->get<double>()) && std::trunc(b->get<double>()) == b->get<double>() &&
                 std::fabs(b->get<double>()) < 9e18) {
        guardado = static_cast<std::int64_t>(b->get<double>());
      } else if (b->is_string()) {
        guardado = ler_inteiro(b->get_ref<const std::string&>());
      }
    }
  // The set is sorted, so its last element is the newest build in this battery.
  const std::int64_t atual = *builds.rbegin();
  const bool tem_guardado = guardado && *guardado != 0;
  if (tem_guardado && atual > *guardado) {
    const Json* quando = achar(antes, "quando");
    std::string aviso = "O MT5 foi atualizado: versao " + texto_de(antes["build"]) + " (vista ate " +
                        (quando ? texto_de(*quando) : std::string("?")) + ") -> " + n_(atual) +
                        ". Testes de antes e de depois da atualizacao podem dar resultados diferentes; para comparar, "
                        "rode de novo os testes antigos.";
    linha("ATENCAO: " + aviso);
    // The update notice also goes to the warnings file under logs; the notice about mixed builds
    // above is only printed.
    avisos::Avisos(RAIZ() / "logs" / "AVISOS.txt").avisar("versao_mt5", aviso, false);
  }
  // A lower build is an old battery tallied again, not a downgrade: the
  // record keeps the newest build seen.
  if (tem_guardado && atual < *guardado) return;
  // This also runs when the build is unchanged, which moves "quando" forward. That is why the
  // warning can say until when the old version was seen.
  Json rec = Json::object({{"build", atual}, {"quando", plataforma::formatar_hora_local(plataforma::agora(), "%Y-%m-%d %H:%M")}});
  plataforma::gravar_atomico(arq, escrever_json(rec));
}

// Builds one test from a JSON description in layers: the .ini and .set give the base, "parametros"
// replaces single inputs, "faixas" replaces inputs with ranges, and the remaining keys replace
// single fields. Without ranges the result is a plain test, which is how cmd_variantes uses it.
TesteMT5 _teste_de_otimizacao(const Json& spec) {
  if (!spec.is_object()) throw ErroValor("a descricao do teste deve ser um objeto JSON");
  const std::string onde = "na descricao do teste";
  const std::string ini = texto_obrigatorio(spec, "ini", onde);
  std::optional<fs::path> set;
  // Absent, null and empty text all mean that no .set file was named.
  if (const Json* s = achar(spec, "set"); s && !s->is_null() && !(s->is_string() && s->get<std::string>().empty())) {
    if (!s->is_string()) throw ErroValor("a chave 'set' deve ser um texto: " + texto_de(*s));
    set = plataforma::caminho_utf8(s->get<std::string>());
  }
  std::string rotulo;
  if (const Json* r = achar(spec, "rotulo"); r && !r->is_null()) rotulo = texto_de(*r);
  TesteMT5 base = de_ini(plataforma::caminho_utf8(ini), set, rotulo);
  // The edits are made on the bare fields, and the record is checked once when it is rebuilt at
  // the end. Intermediate combinations need not be valid.
  CamposTeste c = base;

  if (const Json* p = achar(spec, "parametros"); p && !p->is_null()) {
    if (!p->is_object()) throw ErroValor("'parametros' deve ser um objeto: " + texto_de(*p));
    // Inputs not named here keep the value that came from the base.
    for (auto it = p->begin(); it != p->end(); ++it) c.parametros[it.key()] = ValorParametro(it.value());
  }
  bool com_faixas = false;
  if (const Json* f = achar(spec, "faixas"); f && !f->is_null()) {
    if (!f->is_object()) throw ErroValor("'faixas' deve ser um objeto: " + texto_de(*f));
    for (auto it = f->begin(); it != f->end(); ++it) {
      // Runs after "parametros", so an input named in both ends up as a range. The three values
      // are stored as reals, even when the file has whole numbers or text.
      auto [i, s, e] = faixa_de(it.key(), it.value());
      c.parametros[it.key()] = ValorParametro(Faixa{Json(i), Json(s), Json(e)});
    }
    // An empty "faixas" object counts as no ranges and leaves a single test.
    com_faixas = !f->empty();
  }
  // Whatever optimization mode the base carried is dropped: ranges in the description alone decide
  // whether this is an optimization. "modo" is not even read without them.
  c.otimizacao = 0;
  if (com_faixas) {
    // A missing "modo" means "completa", but a key present with null matches neither word and is
    // refused.
    const Json modo = spec.value("modo", Json("completa"));
    if (modo == "completa")
      c.otimizacao = 1;
    else if (modo == "genetica")
      c.otimizacao = 2;
    else
      throw ErroValor("modo deve ser 'completa' ou 'genetica': " + texto_de(modo));
  }
  // Reset like the mode, so a criterion from the base does not survive; here the key is read even
  // when there are no ranges.
  c.criterio = 0;
  if (const Json* k = achar(spec, "criterio_mt5")) c.criterio = otimizacao::inteiro_de(*k);

  // A missing key keeps the value of the base. Unlike "set" and "rotulo", a null here is an error,
  // because it is present and not a text.
  auto texto_do_campo = [&](const char* chave, std::string& destino, const std::string& erro) {
    const Json* v = achar(spec, chave);
    if (!v) return;
    if (!v->is_string()) throw ErroValor(erro + texto_de(*v));
    destino = v->get<std::string>();
  };
  texto_do_campo("inicio", c.inicio, "data deve ser AAAA.MM.DD: ");
  texto_do_campo("fim", c.fim, "data deve ser AAAA.MM.DD: ");
  texto_do_campo("simbolo", c.simbolo, "simbolo deve ser um texto: ");
  texto_do_campo("periodo", c.periodo, "periodo invalido: ");
  texto_do_campo("robo", c.robo, "robo deve apontar para um .ex5: ");
  // The whole real 1.0 is taken as 1, while 1.5, "1", true and null are refused. The 1e9 bound is
  // tested before the cast, so the conversion stays in range.
  if (const Json* m = achar(spec, "modelo")) {
    // Used unchanged: a model written as text fails the record's check.
    if (m->is_number_integer())
      c.modelo = m->get<std::int64_t>();
    else if (m->is_number_float() && std::trunc(m->get<double>()) == m->get<double>() && std::fabs(m->get<double>()) < 1e9)
      c.modelo = static_cast<std::int64_t>(m->get<double>());
    else
      throw ErroValor("modelo invalido: " + texto_de(*m));
  }
  // The copies above checked little more than types; this constructor is where the assembled
  // record is checked as a whole.
  return TesteMT5(std::move(c));
}

fs::path _arq_plano_wf(const std::string& bateria) {
  // Also serves as the name check for cmd_wf, which goes on to use the battery name in a log file
  // name.
  try {
    return walkforward::caminho_plano(RAIZ(), bateria);
  } catch (const ErroValor& e) {
    throw ErroRecusa(e.what());
  }
}

// Gives the trades of each finished simple test under a distinct name, in the queue's order. The
// first test of a robot keeps the plain name and later ones get part of their id.
analise::TradesPorRobo _trades_da_bateria(const Config& cfg, const std::string& bateria, const std::string& robo) {
  analise::TradesPorRobo r;
  std::set<std::string> nomes;
  for (TesteFeito& t : testes_feitos(cfg, bateria, robo)) {
    std::string nome = nome_unico(t.robo, t.id, nomes);
    // Must come before the next line, which moves the name away.
    nomes.insert(nome);
    r.emplace_back(std::move(nome), std::move(t.trades));
  }
  return r;
}

// ---------------------------------------------------------------- commands

void cmd_pc(const Config& cfg, const Argumentos&) {
  const InfoPC pc = info();
  linha("Nucleos: " + std::to_string(pc.nucleos_fisicos) + " fisicos / " + std::to_string(pc.nucleos_logicos) +
        " logicos");
  linha("Memoria: " + fixo(pc.memoria_total_gb, 1) + " GB (livre " + fixo(pc.memoria_livre_gb, 1) + " GB)");
  linha("MT5 ao mesmo tempo (sugerido): " + std::to_string(pc.terminais_sugeridos()));
  linha("Terminais preparados na configuracao: " + n_(cfg.terminais.size()));
  // With no terminals configured no limit is passed at all, which is different from a limit of 0.
  std::optional<int> maximo;
  if (!cfg.terminais.empty()) maximo = static_cast<int>(cfg.terminais.size());
  const int usados = quantos_terminais(cfg.quantos, maximo);
  for (const std::string& av : saude::avisos_do_pc(pc, usados)) linha("AVISO: " + av);
}

// Reads every .ini before it touches the queue, so an error in one file leaves none of them
// queued.
void cmd_importar(const Config& cfg, const Argumentos& a) {
  const std::string bateria = a.bateria.value_or("");
  std::vector<TesteMT5> testes;
  for (const std::string& padrao : a.ini) {
    const std::vector<std::string> achados = plataforma::expandir_curinga(padrao);
    // A file named as it is must be there: read as no file, it would queue
    // an empty battery and say so as if all went well. (A pattern that
    // matches nothing queues nothing, and says 0.)
    if (achados.empty() && padrao.find_first_of("*?[") == std::string::npos)
      throw ErroValor("arquivo .ini nao encontrado: " + padrao);
    for (const std::string& p : achados) {
      const fs::path ini = plataforma::caminho_utf8(p);
      // Without --sets, the .set file is looked for beside its own .ini, so patterns that span
      // several folders still pair up.
      const fs::path pasta_sets = a.sets && !a.sets->empty() ? plataforma::caminho_utf8(*a.sets) : ini.parent_path();
      // The pair is made by name: "abc.ini" goes with "abc.set".
      const fs::path set = pasta_sets / plataforma::caminho_utf8(txt(ini.stem()) + ".set");
      TesteMT5 t = de_ini(ini, set);
      testes.push_back(a.modelo ? com_modelo(t, *a.modelo) : t);
    }
  }
  // The count of new tests can be lower than the count read, because a test the queue already
  // holds is not added again.
  const std::int64_t novos = _fila(cfg)->adicionar(bateria, testes);
  linha(n_(testes.size()) + " teste(s) lidos, " + n_(novos) + " novo(s) na fila da bateria '" + bateria + "'");
}

// Tallies a battery, warns when its rows are hard to compare, then writes the same rows to the
// library and to a spreadsheet file.
void cmd_apurar(const Config& cfg, const Argumentos& a) {
  const std::string bateria = a.bateria.value_or("");
  // Needed before anything else because the name becomes part of the default output file name.
  conferir_bateria(bateria);
  std::vector<Json> linhas = _apurar_linhas(cfg, bateria);

  std::set<std::string> dias;
  for (const Json& l : linhas)
    if (auto it = l.find("rodado_em"); it != l.end()) dias.insert(texto_de(*it));
  if (dias.size() > 1)
    linha("ATENCAO: estes testes rodaram em dias diferentes (" + juntar({dias.begin(), dias.end()}, ", ") +
          "). O swap da corretora pode ter mudado entre um dia e outro: compare tambem o 'lucro_sem_swap'.");

  _conferir_versao_mt5(linhas);

  // Set before both writes below, so the battery is stored in the library and also appears as a
  // column in the file.
  for (Json& l : linhas) l["bateria"] = bateria;
  const std::int64_t guardados = _biblioteca().guardar(linhas);

  const fs::path saida = a.saida && !a.saida->empty()
                             ? plataforma::caminho_utf8(*a.saida)
                             : cfg.caminho(cfg.resultados) / plataforma::caminho_utf8(bateria + "_metricas.csv");
  // Left out of the spreadsheet only; the library received the complete rows above.
  static const std::set<std::string> FORA = {"parametros", "relatorio", "modelo", "servidor"};
  std::vector<std::string> colunas;
  // Rows may have different keys, so the columns are their union in order of first appearance:
  // rows {a, b} and {b, c} give a, b, c.
  std::set<std::string> vistas;
  for (const Json& l : linhas)
    for (auto it = l.begin(); it != l.end(); ++it)
      if (!FORA.count(it.key()) && vistas.insert(it.key()).second) colunas.push_back(it.key());
  apuracao::gravar_tabela(colunas, linhas, saida);
  linha(n_(linhas.size()) + " teste(s) apurados -> " + txt(saida) + " (e " + n_(guardados) +
        " na biblioteca de resultados)");
}

// Queues a single optimization and reports how many combinations its ranges span. The count is
// only for the message and limits nothing.
void cmd_otimizar(const Config& cfg, const Argumentos& a) {
  const std::string arquivo = a.arquivo.value_or("");
  const Json d = ler_descricao(arquivo);
  const TesteMT5 t = _teste_de_otimizacao(d);
  const Json* faixas = achar(d, "faixas");
  // _teste_de_otimizacao accepts a description without ranges as a plain test, so this command has
  // to demand the key itself. An empty object still passes and counts as 1 combination.
  if (!faixas || faixas->is_null()) throw ErroValor("falta a chave 'faixas' no arquivo de otimizacao " + arquivo);
  // Combinations: for each range round((fim - inicio) / passo) + 1, ties to
  // even; a step of 0 would divide by zero and is refused first. The product
  // is exact up to 2^53, far beyond any grid the tester runs.
  double combinacoes = 1;
  for (auto it = faixas->begin(); it != faixas->end(); ++it) {
    auto [i, s, e] = faixa_de(it.key(), it.value());
    // Thrown before the queue is opened, so a refused grid leaves nothing behind.
    if (s == 0) throw ErroRecusa("A faixa de '" + it.key() + "' tem passo 0: use um passo diferente de zero.");
    // [10, 5, 30] gives 20 / 5 = 4, plus 1 for the starting point: 5 values. A second range of 3
    // values makes 15. Rounding matters for reals: (0.3 - 0.1) / 0.1 comes out slightly under 2
    // and still has to count as 2 steps.
    combinacoes *= arredondar_inteiro((e - i) / s) + 1;
  }
  const std::string bateria = texto_obrigatorio(d, "bateria", "no arquivo de otimizacao " + arquivo);
  // One test is offered, so the result is 1 when it was added and 0 when the queue already had it.
  const std::int64_t novos = _fila(cfg)->adicionar(bateria, {t});
  const Json modo = d.value("modo", Json("completa"));
  linha("Otimizacao '" + t.rotulo + "': " + fixo(combinacoes + 0.0, 0) + " combinacoes (" +
        texto_de(modo) + "). " + (novos ? "Na fila." : "Ja estava na fila."));
}

// Queues several tests that share a base: top-level keys apply to all of them, and an item of
// "testes" overrides them for itself.
void cmd_variantes(const Config& cfg, const Argumentos& a) {
  const std::string arquivo = a.arquivo.value_or("");
  const Json d = ler_descricao(arquivo);
  const Json* lista = achar(d, "testes");
  if (!lista || lista->is_null()) throw ErroValor("falta a chave 'testes' no arquivo de variantes " + arquivo);
  if (!lista->is_array()) throw ErroValor("'testes' deve ser uma lista: " + texto_de(*lista));
  Json comum = Json::object();
  // "bateria" and "testes" belong to the file and not to a test; keys that begin with "_" are
  // dropped as well.
  for (auto it = d.begin(); it != d.end(); ++it)
    if (it.key() != "bateria" && it.key() != "testes" && it.key().rfind('_', 0) != 0) comum[it.key()] = it.value();
  std::vector<TesteMT5> testes;
  for (const Json& e : *lista) {
    if (!e.is_object()) throw ErroValor("cada item de 'testes' deve ser um objeto: " + texto_de(e));
    Json desc = comum;
    // An item's key replaces the common value whole, without merging inside it. With a common
    // "parametros" of {A: 1, B: 2} and an item with {A: 5}, the test gets A = 5 and takes B from
    // its .ini or .set.
    for (auto it = e.begin(); it != e.end(); ++it) desc[it.key()] = it.value();
    testes.push_back(_teste_de_otimizacao(desc));
  }
  const std::string bateria = texto_obrigatorio(d, "bateria", "no arquivo de variantes " + arquivo);
  // Reached only after every item has been built, so one bad item queues none.
  const std::int64_t novos = _fila(cfg)->adicionar(bateria, testes);
  linha("Bateria '" + bateria + "': " + n_(testes.size()) + " teste(s), " + n_(novos) + " novo(s) na fila");
}

// Takes the best combinations of each finished optimization and queues them as single tests, in a
// battery of their own named after the source with "_confirma" added.
void cmd_confirmar(const Config& cfg, const Argumentos& a) {
  const std::int64_t top = a.top.value_or(10);
  if (top < 0) throw ErroRecusa("--top precisa ser 0 ou mais (veio " + n_(top) + ").");
  const std::string bateria = a.bateria.value_or("");
  const std::string criterio = a.criterio.value_or("recuperacao");
  auto fila = _fila(cfg);
  std::vector<TesteMT5> todos;
  for (const Json& l : fila->testes(bateria, std::string("feito"))) {
    const TesteMT5 base = TesteMT5::de_dict(spec_da_linha(l));
    // Plain tests in the same battery have no combinations to choose from.
    if (base.otimizacao == 0) continue;
    const otimizacao::Passes ps = otimizacao::passes(plataforma::caminho_utf8(texto_de(l.value("relatorio", Json("")))));
    const otimizacao::Tabela escolhidos = otimizacao::escolher(ps.tabela, criterio, top, a.min_trades.value_or(0));
    // The optional tick model replaces the one carried over from the optimization, so a search on
    // one model can be confirmed on another.
    for (TesteMT5& t : otimizacao::testes_de_confirmacao(base, escolhidos, ps.params))
      todos.push_back(a.modelo ? com_modelo(t, *a.modelo) : std::move(t));
    linha(base.rotulo + ": " + n_(ps.tabela.linhas()) + " combinacoes, " + n_(escolhidos.linhas()) +
          " escolhidas por " + criterio);
  }
  // Added in one go after the loop, so an exception in one optimization's report leaves no
  // confirmations queued.
  const std::int64_t novos = fila->adicionar(bateria + "_confirma", todos);
  linha(n_(novos) + " teste(s) de confirmacao na fila (bateria '" + bateria + "_confirma')");
}

void cmd_biblioteca(const Config& cfg, const Argumentos& a) {
  if (a.guardar_tudo) {
    // A set, so a battery with many finished tests is tallied once.
    std::set<std::string> baterias;
    for (const Json& l : _fila(cfg)->testes(std::nullopt, std::string("feito"))) baterias.insert(texto_de(l["bateria"]));
    std::int64_t total = 0;
    for (const std::string& b : baterias) {
      // The try is inside the loop so that a battery that fails is reported and the rest are still
      // stored. Rows are saved only after the whole battery has been tallied, and the total counts
      // what guardar returned.
      try {
        Biblioteca bib = _biblioteca();
        std::vector<Json> linhas = _apurar_linhas(cfg, b);
        for (Json& l : linhas) l["bateria"] = b;
        total += bib.guardar(linhas);
      } catch (const std::exception& e) {
        linha("  " + b + ": nao deu para guardar (" + e.what() + ")");
      }
    }
    linha(n_(total) + " teste(s) na biblioteca");
  }
  // Searched after the optional save, so rows stored just now can be in the result.
  const TabelaBiblioteca df = _biblioteca().buscar(a.robo.value_or(""), a.simbolo.value_or(""), a.bateria.value_or(""));
  linha(n_(df.linhas.size()) + " resultado(s)");
  // Zero or a negative number shows the count without the table. The test for > 0 must come before
  // the cast to an unsigned size, where -1 would become a huge limit.
  const std::int64_t maximo = a.max.value_or(50);
  if (!df.linhas.empty() && maximo > 0)
    linha(tabela_texto(df,
                       {"rodado_em", "bateria", "robo", "simbolo", "inicio", "fim", "trades", "lucro", "pf", "dd",
                        "ret_dd", "build_mt5"},
                       static_cast<std::size_t>(maximo)));
  // The file gets every row found, not just the ones that --max let through to the console.
  if (a.saida && !a.saida->empty()) exportar(df, *a.saida);
}

void cmd_filtro(const Config&, const Argumentos& a) {
  // The catalogue needs neither the rules file nor the library, so it is answered before either is
  // opened.
  if (a.catalogo) {
    linha(biblioteca::texto_catalogo());
    return;
  }
  const Json regras = biblioteca::regras(RAIZ() / "dados" / "filtro.json");
  const TabelaBiblioteca df = _biblioteca().buscar(a.robo.value_or(""), a.simbolo.value_or(""), a.bateria.value_or(""));
  const biblioteca::ResultadoFiltro f = biblioteca::filtrar(df, regras);
  const std::string relatorio = biblioteca::texto(f.aprovados, f.reprovados, regras);
  // Written before the export, so a missing export folder still leaves the report in logs,
  // although it is then not printed.
  _gravar_log("filtro.txt", relatorio);
  // Only the approved rows are exported; the rejected ones appear in the text report.
  if (a.saida && !a.saida->empty()) exportar(f.aprovados, *a.saida);
  linha(relatorio);
}

void cmd_painel(const Config& cfg, const Argumentos& a) {
  // The same rules file that cmd_filtro uses, so panel and filter judge by the same rules.
  const Json regras = biblioteca::regras(RAIZ() / "dados" / "filtro.json");
  const fs::path destino = RAIZ() / "painel.html";
  painel::gerar(_fila(cfg)->resumo(), _biblioteca().buscar(), regras, RAIZ() / "logs", destino);
  linha("Painel pronto: " + txt(destino));
  if (a.abrir) plataforma::sistema().abrir_endereco(plataforma::endereco_de_arquivo(destino));
}

// Runs the analyses on each simple test of the battery on its own; tests are not combined here,
// which is what cmd_carteira does.
void cmd_analisar(const Config& cfg, const Argumentos& a) {
  const std::string bateria = a.bateria.value_or("");
  conferir_bateria(bateria);
  const std::int64_t mc = a.mc.value_or(2000);
  std::vector<std::string> secoes;
  for (const auto& [nome, tr] : _trades_da_bateria(cfg, bateria, a.robo.value_or(""))) {
    // A test without trades has nothing to simulate and gets no section. If no section is left,
    // the message below takes the place of the report and is logged too.
    if (tr.empty()) continue;
    // The same trades go through two simulations with the same `mc` value: the default method
    // first, then "reamostrar". Both texts go into the section in that order.
    const analise::MonteCarlo embaralhado = analise::monte_carlo(tr, mc);
    const analise::MonteCarlo reamostrado = analise::monte_carlo(tr, mc, "reamostrar");
    secoes.push_back("===== " + nome + " (" + n_(tr.size()) + " trades)\n" + analise::texto_mc(embaralhado) + "\n" +
                     analise::texto_mc(reamostrado) + "\n" + analise::texto_e_se(tr, analise::e_se(tr)));
  }
  const std::string relatorio = secoes.empty() ? "Nenhum teste simples feito nessa bateria." : juntar(secoes, "\n\n");
  linha(relatorio);
  linha("-> " + txt(_gravar_log("analise_" + bateria + ".txt", relatorio)));
}

void cmd_carteira(const Config& cfg, const Argumentos& a) {
  // Checked up front because the names are joined into the log file name at the end.
  for (const std::string& b : a.baterias) conferir_bateria(b);
  // Names unique across every battery named: the same robot in two
  // batteries is two members of the portfolio, not one replacing the other.
  analise::TradesPorRobo entrada;
  // Both sets span all the batteries named: one keeps the display names distinct, the other
  // recognises a test by its id.
  std::set<std::string> nomes, ids;
  for (const std::string& b : a.baterias)
    for (TesteFeito& t : testes_feitos(cfg, b, "")) {
      if (t.trades.empty() || !ids.insert(t.id).second) continue;  // a battery named twice adds nothing new
      std::string nome = nome_unico(t.robo, t.id, nomes);
      nomes.insert(nome);
      entrada.emplace_back(std::move(nome), std::move(t.trades));
    }
  // Counted after empty and repeated tests were dropped, so naming one battery twice does not turn
  // one test into two.
  if (entrada.size() < 2) throw ErroRecusa("A carteira precisa de pelo menos 2 testes simples feitos.");
  const std::string relatorio = analise::texto_carteira(analise::carteira(entrada));
  linha(relatorio);
  linha("-> " + txt(_gravar_log("carteira_" + juntar(a.baterias, "_") + ".txt", relatorio)));
}

// Stops the agent, pauses the batteries while it is out, and keeps it out for a while. The stop
// file asks the agent to leave, and obtaining its lock is the proof that it has.
void cmd_pausar(const Config& cfg, const Argumentos& a) {
  const double espera_min = a.espera_min.value_or(30.0);
  const double segurar_s = a.segurar_s.value_or(180.0);
  const fs::path stop = RAIZ() / sistema::ARQUIVO_STOP;
  plataforma::gravar_atomico(stop, std::string("pausar") + plataforma::FIM_DE_LINHA);
  linha("Pedi para o agente parar; esperando ele terminar...");
  // Measured on a monotonic clock, so a change of the system time neither shortens nor extends the
  // wait.
  const double prazo = plataforma::monotonico() + espera_min * 60.0;
  sistema::TravaUnica trava(RAIZ() / "dados" / sistema::ARQUIVO_TRAVA);
  for (;;) {
    try {
      trava.entrar();
      break;
    } catch (const sistema::JaRodando&) {
      // The deadline is looked at only after a failed attempt, so the lock is tried at least once
      // even with a wait of 0. On this path the queue has not been changed.
      if (plataforma::monotonico() > prazo) throw ErroRecusa("O agente nao parou a tempo; nada foi pausado.");
      plataforma::dormir(1.0);
    }
  }
  // Done only with the lock in hand, so no agent is picking up tests from this queue under that
  // lock while they are paused.
  const std::int64_t n = _fila(cfg)->pausar(a.baterias);
  linha(n_(n) + " teste(s) pausados (" + juntar(a.baterias, ", ") + "). Segurando a trava " + fixo(segurar_s, 0) +
        " s.");
  // Held a while, so that a script that calls `rodar` next does not start
  // the paused batteries' newcomers at once.
  const double fim = plataforma::monotonico() + segurar_s;
  // Tests that reach these batteries during the hold are paused as well. With the default 180 s
  // and a pause of 2 s per pass, that is about 90 passes.
  while (plataforma::monotonico() < fim) {
    plataforma::dormir(2.0);
    const std::int64_t mais = _fila(cfg)->pausar(a.baterias);
    if (mais) linha("+" + n_(mais) + " pausado(s)");
  }
  trava.sair();
  std::error_code ec;
  // With an error code, a failure to delete the file does not turn a finished pause into an error.
  fs::remove(stop, ec);
  linha("Pronto.");
}

void cmd_retomar(const Config& cfg, const Argumentos& a) {
  linha(n_(_fila(cfg)->retomar(a.baterias)) + " teste(s) voltaram para a fila");
}

void cmd_repetir(const Config& cfg, const Argumentos& a) {
  linha(n_(_fila(cfg)->repetir_falhos(a.bateria)) + " teste(s) voltaram para a fila");
}

// "montar" creates the plan and its optimizations, "analisar" picks a choice per window and queues
// its out-of-sample test, and other actions print the summary. The last two need the plan file
// that the first one saved.
void cmd_wf(const Config& cfg, const Argumentos& a) {
  const std::string acao = a.acao.value_or("");
  const std::string alvo = a.alvo.value_or("");
  if (acao == "montar") {
    const Json d = ler_descricao(alvo);
    // Without a "walkforward" object the settings below all take their defaults.
    Json w = Json::object();
    if (const Json* x = achar(d, "walkforward"); x && !x->is_null()) {
      if (!x->is_object()) throw ErroValor("'walkforward' deve ser um objeto: " + texto_de(*x));
      w = *x;
    }
    const TesteMT5 base = _teste_de_otimizacao(d);
    const std::string bateria = texto_obrigatorio(d, "bateria", "na descricao do walk-forward " + alvo);
    auto inteiro = [&](const char* chave, std::int64_t padrao) {
      const Json* v = achar(w, chave);
      return v ? otimizacao::inteiro_de(*v) : padrao;
    };
    auto texto = [&](const char* chave, const char* padrao) {
      const Json* v = achar(w, chave);
      if (!v) return std::string(padrao);
      if (!v->is_string()) throw ErroValor(std::string("'") + chave + "' deve ser um texto: " + texto_de(*v));
      return v->get<std::string>();
    };
    const std::int64_t is_meses = inteiro("is_meses", 24), oos_meses = inteiro("oos_meses", 6);
    const std::string tipo = texto("tipo", "movel"), criterio = texto("criterio", "recuperacao");
    const std::int64_t min_trades = inteiro("min_trades", 200);
    // Obtained before the queue is touched, so a battery name that cannot form a plan path is
    // refused with nothing queued.
    fs::path arq = _arq_plano_wf(bateria);
    auto [plano, testes] = walkforward::montar(base, bateria, is_meses, oos_meses, tipo, criterio, min_trades);
    const std::int64_t novos = _fila(cfg)->adicionar(bateria, testes);
    // Saved after the tests are queued, so a plan on disk refers to tests the queue has already
    // received.
    plano.salvar(arq);
    linha("Walk-forward '" + bateria + "': " + n_(plano.janelas.size()) + " janelas, " + n_(testes.size()) +
          " otimizacoes (" + n_(novos) + " novas na fila)");
    return;
  }

  const fs::path arq = _arq_plano_wf(alvo);
  walkforward::Plano plano = walkforward::Plano::ler(arq);
  auto fila = _fila(cfg);
  // Maps a test id to its report for the optimizations and for the out-of-sample battery. Only
  // finished tests are in it, so a missing id means there is no result yet.
  std::map<std::string, std::string> relatorios;
  for (const std::string& b : {alvo, alvo + "_oos"})
    for (const Json& l : fila->testes(b, std::string("feito")))
      relatorios[texto_de(l["id"])] = texto_de(l.value("relatorio", Json("")));
  auto relatorio_de = [&](const std::string& id) {
    auto it = relatorios.find(id);
    // An empty text tells the analysis that a window's optimization has no finished report.
    return it == relatorios.end() ? std::string() : it->second;
  };

  if (acao == "analisar") {
    std::vector<TesteMT5> conf = walkforward::analisar(plano, relatorio_de);
    // The plan is written back because the summary, run later as a separate command, finds the
    // out-of-sample tests through the confirmation ids kept in it.
    plano.salvar(arq);
    const std::int64_t novos = fila->adicionar(alvo + "_oos", conf);
    linha(n_(conf.size()) + " janela(s) com escolha; " + n_(novos) + " teste(s) fora da amostra na fila (bateria '" +
          alvo + "_oos')");
    return;
  }

  walkforward::TradesFora fora;
  for (const walkforward::Janela& j : plano.janelas) {
    auto it = j.confirmacao_id.empty() ? relatorios.end() : relatorios.find(j.confirmacao_id);
    if (it == relatorios.end()) continue;  // no choice, or its confirmation has not finished
    fora.emplace_back(j.confirmacao_id, trades(ler_qualquer(plataforma::caminho_utf8(it->second))));
  }
  // With no finished out-of-sample test a null pointer is passed instead of an empty list, so the
  // summary can tell "none yet" from a list of results.
  const Json r = walkforward::resumo(plano, fora.empty() ? nullptr : &fora);
  const std::string relatorio = walkforward::texto(plano, r);
  _gravar_log("wf_" + alvo + ".txt", relatorio);
  linha(relatorio);
}

void cmd_limpar(const Config& cfg, const Argumentos& a) {
  std::vector<fs::path> pastas;
  for (const std::string& t : cfg.terminais) pastas.push_back(plataforma::caminho_utf8(t));
  const limpeza::Resultado r = limpeza::limpar(pastas, a.simular);
  linha(n_(static_cast<std::size_t>(r.arquivos)) + " arquivo(s) " + (a.simular ? "seriam apagados" : "apagados") +
        ": " + limpeza::gb(r.bytes));
  // A copy, because the result is const and sorting changes the order. Reasons are listed by
  // bytes, largest first, and the stable sort keeps equal ones in their original order.
  auto motivos = r.por_motivo;
  std::stable_sort(motivos.begin(), motivos.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  for (const auto& [motivo, bytes] : motivos) linha("  " + motivo + ": " + limpeza::gb(bytes));
  // The first configured terminal stands for the disk; terminals on other disks are not measured.
  if (!pastas.empty())
    linha("Espaco livre no disco dos MT5: " + fixo(limpeza::espaco_livre_gb(pastas.front()), 1) + " GB");
}

// Uses the same lock as cmd_rodar, so a diagnosis and the agent cannot load the terminals at the
// same time.
void cmd_diagnostico(const Config& cfg, const Argumentos& a) {
  sistema::TravaUnica trava(RAIZ() / "dados" / sistema::ARQUIVO_TRAVA);
  trava.entrar_esperando(1.0);  // a status probe may hold the lock for an instant
  sistema::SemSuspensao acordado;
  acordado.entrar();
  _diagnostico(cfg, a);
}

// Neither overload of _diagnostico takes the lock; the caller must hold it, as cmd_diagnostico
// does.
void _diagnostico(const Config& cfg, const Argumentos& a) { _diagnostico(cfg, a, agente::Vizinhos::padrao()); }

namespace {

// Whether `nome` may stand in logs/diagnostico_<nome>.txt as the trader typed
// it: no path separator, no "..", and none of the characters that no file
// name may hold on Windows (< > : " | ? * and the control characters).
bool nome_de_diagnostico_valido(std::string_view nome) {
  // Two dots in a row are refused anywhere, so "a..b" fails too, while "a.b" passes.
  if (nome.find("..") != std::string_view::npos) return false;
  for (char c : nome) {
    // Without the cast, the bytes of an accented letter in UTF-8 would be negative where char is
    // signed, fall under 0x20 and be refused.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || std::string_view("/\\<>:\"|?*").find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

void _diagnostico(const Config& cfg, const Argumentos& a, const agente::Vizinhos& viz) {
  if (cfg.terminais.empty()) throw ErroRecusa("Nenhum terminal na configuracao (agente.json -> 'terminais').");
  // Checked before any terminal is touched.
  if (a.max && *a.max < 0) throw ErroRecusa("--max nao pode ser negativo.");
  // An absent value counts as 2, the same default that is used further down when the options are
  // filled.
  if (a.por_mt5.value_or(2) < 1) throw ErroRecusa("--por-mt5 precisa ser 1 ou mais.");
  const bool com_nome = a.nome && !a.nome->empty();
  if (com_nome && !nome_de_diagnostico_valido(*a.nome))
    throw ErroRecusa("--nome vira parte do nome do arquivo: use um nome sem / ou \\, sem '..' e sem < > : \" | ? *.");
  std::vector<Terminal> terminais;
  for (const std::string& t : cfg.terminais) terminais.emplace_back(plataforma::caminho_utf8(t));

  const std::string rotulo = a.rotulo.value_or("");
  std::vector<Json> candidatos;
  // Looks through finished tests of all batteries, not one in particular.
  for (const Json& l : _fila(cfg)->testes(std::nullopt, std::string("feito"))) {
    Json spec = spec_da_linha(l);
    if (verdadeiro(spec, "otimizacao")) continue;
    const std::string r = texto_de(spec.value("rotulo", Json("")));
    // Comes before the comparison with --rotulo, so tests with these label prefixes stay excluded
    // even when the user names such a label exactly.
    if (r.rfind("trava_", 0) == 0 || r.rfind("diagnostico", 0) == 0) continue;
    if (!rotulo.empty() && r != rotulo) continue;
    candidatos.push_back(l);
  }
  const std::optional<Json> tipico = diagnostico::teste_tipico(candidatos);
  if (!tipico)
    throw ErroRecusa(rotulo.empty() ? "Rode pelo menos um teste antes: o diagnostico usa um robo seu, de tamanho tipico."
                                    : "Nenhum teste feito com o rotulo '" + rotulo + "'.");
  const std::string id = texto_de((*tipico)["id"]);
  TesteMT5 teste = TesteMT5::de_dict(spec_da_linha(*tipico));
  // Absent or 0 keeps the dates of the chosen test. The tick model is replaced afterwards, on the
  // already shortened test.
  if (a.dias.value_or(0) != 0) teste = diagnostico::teste_curto(teste, static_cast<int>(*a.dias));
  if (a.modelo) teste = com_modelo(teste, *a.modelo);
  const std::string modo = a.modo ? *a.modo : cfg.modo;
  const Json& seg = (*tipico)["segundos"];
  linha("Diagnostico no modo " + modo + " com o teste " + id + " (" +
        (seg.is_number() ? fixo(como_double(seg), 0) : std::string("0")) + " s quando rodou), modelo " +
        n_(teste.modelo));

  // Applied to every configured terminal before the first measurement, whichever mode was chosen.
  for (const Terminal& t : terminais) {
    viz.mcp_ajustar(t.pasta, false);
    viz.desligar_trading(t.pasta);
  }
  OpcoesExecutor op;
  op.timeout_min = cfg.timeout_min;
  op.espera_testador_s = cfg.espera_testador_s;
  op.prioridade_baixa = cfg.prioridade_baixa;
  op.cpu_max_pct = cfg.cpu_max_pct;
  // The options above come from the configuration; this one and the two below are switched off
  // here whatever the configuration says.
  op.freio = false;
  op.subida_gradual_s = 0;
  op.memoria_planejada = false;
  const std::optional<std::string> chave = viz.ler_chave(cfg.caminho(cfg.mcp_chave));
  // The key is looked up in both modes, but its absence matters only when the tests are driven
  // through MCP.
  if (modo == "mcp" && !chave)
    throw ErroRecusa("Modo MCP pedido, mas a chave do MCP nao foi encontrada (agente.json -> 'mcp_chave').");

  diagnostico::OpcoesDiagnostico od;
  // Without --max the field keeps the default of OpcoesDiagnostico.
  if (a.max) od.maximo = static_cast<int>(*a.max);
  od.testes_por_mt5 = static_cast<int>(a.por_mt5.value_or(2));
  od.completo = a.completo;
  // At the end each terminal gets its own MCP server switched off, then is
  // closed; one that fails does not keep the others open.
  od.fechar = [&viz, fechar = diagnostico::fechar_todos(op)](const std::vector<Terminal>& ts) {
    // Holds the first failure until the loop ends, so the other terminals still get their turn;
    // later failures are dropped. The lambda refers to `viz`, which must outlive `od`.
    std::exception_ptr primeiro;
    for (const Terminal& t : ts) {
      try {
        viz.mcp_ajustar(t.pasta, false);
        fechar({t});
      } catch (...) {
        if (!primeiro) primeiro = std::current_exception();
      }
    }
    if (primeiro) std::rethrow_exception(primeiro);
  };
  // The measuring queues and their reports live in a temporary folder of
  // their own: what is kept of them is the result below, so the folder goes
  // once the measuring ends, however it ends.
  struct PastaDeTrabalho {
    // A local object owns the folder, so it is removed on a normal return and also when an
    // exception unwinds this function.
    fs::path p = diagnostico::pasta_temporaria();
    ~PastaDeTrabalho() {
      // An error while deleting is swallowed: an exception that left a destructor would end the
      // process.
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } trabalho;
  const diagnostico::Resultado res = diagnostico::diagnosticar(
      terminais, teste,
      diagnostico::criar_executor_padrao(op, modo == "mcp", chave, static_cast<int>(cfg.mcp_porta_base)),
      trabalho.p, od);

  const std::string relatorio =
      "Modo " + modo + ", modelo " + n_(teste.modelo) + ", teste " + id + "\n" + diagnostico::texto(res);
  if (res.passos.empty()) {
    // Nothing measured (no internet): a recommendation of 1 would replace a
    // real measurement and hold the agent to one terminal for 30 days.
    linha(relatorio);
    // Thrown before anything is saved, so neither the stored measurement nor an earlier log is
    // replaced.
    throw ErroRecusa("Nada foi medido: o diagnostico anterior continua valendo. Tente de novo com internet.");
  }
  // A named run leaves the stored measurement alone and writes just its own report.
  if (!com_nome) diagnostico::salvar(res, RAIZ() / diagnostico::ARQUIVO);
  const fs::path escrito = _gravar_log(com_nome ? "diagnostico_" + *a.nome + ".txt" : "diagnostico.txt", relatorio);
  linha(relatorio);
  // A named report goes to a file of the trader's own naming: say where.
  if (com_nome) linha("-> " + txt(escrito));
}


void cmd_tela(const Config& cfg, const Argumentos& a) {
  // The parser took the port within 0 to 65535; 0 lets the system choose.
  const int porta = static_cast<int>(a.porta.value_or(tela::PORTA_PADRAO));
  std::string endereco = "http://127.0.0.1:" + std::to_string(porta) + "/";
  // Captures by reference, so it opens whatever `endereco` holds when it is called, including the
  // address rebuilt after the real port is known.
  auto abrir = [&] {
    if (a.nao_abrir) return;
    try {
      plataforma::sistema().abrir_endereco(endereco);
    } catch (const Erro& e) {
      // A browser that cannot be opened is only logged; the server keeps running and its address
      // is on the console.
      registro::Registro().aviso(std::string("nao consegui abrir o navegador: ") + e.what());
    }
  };
  // In a development build only: a test's child process may be pointed at a
  // stand-in local model (TARVELON_TESTE_IA, "http://127.0.0.1:<porta>"), so
  // a browser test can have a test explained without a model server at the
  // fixed port. The installed build never looks at it.
  if constexpr (!versao::EMPACOTADO) {
    if (auto ia = plataforma::ambiente("TARVELON_TESTE_IA"); ia && !ia->empty()) ia_local::usar_endereco(*ia);
  }
  // Declared before the server, so it is destroyed after it; the request threads use it.
  tela::App app(RAIZ(), cfg);
  std::unique_ptr<tela::Servidor> servidor;
  try {
    // A system error here is read as the port being taken by a running instance. The browser is
    // then sent to that one and this process returns normally.
    servidor = tela::servidor(app, porta);
  } catch (const ErroSO&) {
    linha("A plataforma ja esta aberta (porta " + std::to_string(porta) + " em uso). Abrindo " + endereco);
    abrir();
    return;
  }

  // With port 0 the system has just picked the number, so the address has to be rebuilt from the
  // server.
  endereco = "http://127.0.0.1:" + std::to_string(servidor->porta()) + "/";
  // This and the clean-up below run only after the port was obtained, so a second instance that
  // merely opens the browser does neither.
  atualizacao::verificar_em_segundo_plano(RAIZ());
  _limpar_temporarios_dos_terminais(cfg);

  // The companion's report opener, every 2 s, for the life of the server.
  corvath::VigiaRelatorios vigia;

  linha("Plataforma Tarvelon aberta em " + endereco);
  linha("Deixe esta janela aberta enquanto usa. Para fechar a plataforma, feche esta janela (ou Ctrl+C).");
  abrir();

  // Ctrl+C closes the listening socket (the port is free at once) and ends
  // serving; a second Ctrl+C ends the process as usual.
  plataforma::capturar_interrupcao();
  // Tells the watching thread that serving has ended, so it leaves without an interruption.
  Evento servido;
  // Polls about every 0.1 s for an interruption and closes the listening socket, which is what
  // makes servir return below. It uses `servido` and `servidor` by reference, so it must be joined
  // before either is destroyed.
  std::thread interrupcao([&] {
    try {
      while (!servido.definido()) {
        if (plataforma::interrupcoes() > 0) {
          const std::string qual = plataforma::ultima_interrupcao();
          registro::Registro().info((qual == "Ctrl+C" ? qual : "Pedido para encerrar (" + qual + ")") +
                                    ": fechando a plataforma");
          servidor->fechar_escuta();
          return;
        }
        servido.esperar(0.1);
      }
    } catch (...) {
      // A log line that cannot be written must not keep the server open.
      servidor->fechar_escuta();
    }
  });
  try {
    servidor->servir();
  } catch (...) {
    // The thread must be told to stop and joined before the exception travels on: destroying a
    // std::thread that is still joinable ends the process.
    servido.definir();
    interrupcao.join();
    servidor->fechar_escuta();
    throw;
  }
  servido.definir();
  interrupcao.join();
  // Checked after the listening socket is closed, so what remains are requests that were already
  // being answered.
  if (servidor->ativos() > 0) {
    // Requests still being answered hold references to `app`: end here, so
    // no destructor runs under a live request thread.
    std::fflush(stdout);
    // _Exit runs no destructors and need not flush the standard streams, so both are flushed by
    // hand first.
    std::fflush(stderr);
    std::_Exit(0);
  }
  // Reached only with no request in progress, so the server and then `app` can be torn down in the
  // usual order.
  servidor->parar();
}

}  // namespace quorvex::comandos
