/*
 * Moves robots through optimizations made in parts: when a battery in the queue has finished, each
 * robot's best combination is fixed and the next battery is queued. Plans are JSON files of two
 * kinds: one without a version, saved by salvar_plano and advanced by ao_fim, and a staged one
 * with versao 2, saved by salvar_plano_v2 and advanced by avancar. A staged plan alternates
 * optimization ("otim") and full-test ("conf") batteries, and a battery's name alone leads back to
 * its plan and stage. The plan file is the record of steps taken; both advancing functions queue
 * first and save it last.
 */
#include "quorvex/servicos/etapas.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <system_error>

#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/servicos/acoes.hpp"
#include "quorvex/testes/fila.hpp"

namespace quorvex::etapas {

namespace fs = std::filesystem;
using otimizacao::Passes;
using otimizacao::Tabela;

// States the same rule that nome_valido checks (allowed characters, at most 40), so the two have
// to change together.
const char* const MENSAGEM_NOME = "nome da bateria: use so letras, numeros, _ ou - (ate 40)";
// Ends the label of the second-part tests; rotulo_etapa2 adds it after cutting the base, so the
// cut cannot remove it.
const char* const SUFIXO_ETAPA2 = "_entrada";
// Ends the name of the battery in which avancar queues the robots that passed their last stage.
const char* const SUFIXO_TICKS = "_ticks";

namespace {

const char* const MENSAGEM_CHOQUE = "ja existe uma otimizacao em etapas com esse nome de bateria; escolha outro nome";
// Minutes are the finest unit, so two plans saved in the same minute carry equal stamps; the code
// here tests a stamp for presence and does not order by it.
const char* const FORMATO_HORA = "%Y-%m-%d %H:%M";

// The plans' time stamps: local date and time of the system clock in use.
std::string agora_local() { return plataforma::formatar_hora_local(plataforma::agora(), FORMATO_HORA); }

// Python's truth of a JSON value: null, false, 0, "" and empty containers are
// false.
bool verdadeiro(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return false;
  }
}

// Whether the plan's "versao" is the number 2 (2.0 counts; true and "2" do not).
bool versao_2(const Json& plano) {
  auto it = plano.find("versao");
  if (it == plano.end() || !it->is_number()) return false;
  // The comparison is made on the floating value so that a plan in which 2 was stored as 2.0 still
  // counts as a staged one.
  return como_double(*it) == 2.0;
}

}  // namespace

// ---------------------------------------------------------------- best combination

Json MelhorCombinacao::json() const {
  Json j = Json::object();
  j["passe"] = passe;
  j["valores"] = valores;
  j["trades"] = trades;
  j["ret_dd"] = ret_dd;
  j["poucos_trades"] = poucos_trades;
  return j;
}

namespace {

// Order of one sort key, NaN after every number whichever the direction.
int comparar(double a, double b, bool descendente) {
  // A negative result puts `a` first. With descending order 3 against 2 gives -1, so 3 leads; with
  // ascending order 300 against 250 gives 1, so 250 leads. NaN needs its own branch because each
  // ordinary comparison with it is false, which would give min_element an inconsistent order.
  bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  if (a == b) return 0;
  return (a > b) == descendente ? -1 : 1;
}

}  // namespace

std::optional<MelhorCombinacao> melhor_combinacao(const fs::path& caminho_xml, std::int64_t min_trades) {
  return melhor_combinacao_de(otimizacao::passes(caminho_xml), min_trades);
}

std::optional<MelhorCombinacao> melhor_combinacao_de(const Passes& p, std::int64_t min_trades) {
  const Tabela& t = p.tabela;
  // A sheet without rows is an answer, not an error: ler_melhor turns the empty result into its
  // own reason for the robot.
  if (t.linhas() == 0 || t.colunas.empty()) return std::nullopt;
  // The sheet's cells are read as every ranking of passes reads them: a cell
  // the tester left empty is missing (NaN) and ranks after every number, so
  // such a pass never wins over one with a value.
  const std::vector<double> lucro = otimizacao::numeros_de_criterio(t.coluna("lucro"));
  const std::vector<double> rec = otimizacao::numeros_de_criterio(t.coluna("recuperacao"));
  // The drawdown is worked back from the recovery factor: a profit of 1200 with a recovery of 4
  // gives 300. A recovery that is zero, negative or missing gives infinity, which avoids the
  // division and puts the pass last among equals.
  std::vector<double> dd(t.linhas());
  for (size_t i = 0; i < dd.size(); ++i)
    dd[i] = rec[i] > 0 ? lucro[i] / rec[i] : std::numeric_limits<double>::infinity();
  const std::vector<double> trades = otimizacao::numeros_de_criterio(t.coluna("trades"));

  std::vector<size_t> linhas;
  const double minimo = static_cast<double>(min_trades);
  // A missing trade count is NaN and fails this comparison, so such a pass does not reach the
  // normal ranking even with a minimum of 0.
  for (size_t i = 0; i < t.linhas(); ++i)
    if (trades[i] >= minimo) linhas.push_back(i);
  const bool poucos = linhas.empty();
  size_t escolhida;
  if (!poucos) {
    // Highest recovery wins, then the smallest drawdown, then the earlier row. With recoveries 4,
    // 4 and 3 and drawdowns 300, 250 and 100, the second pass is chosen. The row index as last key
    // makes the choice the same on each run over the same sheet.
    escolhida = *std::min_element(linhas.begin(), linhas.end(), [&](size_t a, size_t b) {
      int c = comparar(rec[a], rec[b], true);
      if (c == 0) c = comparar(dd[a], dd[b], false);
      return c < 0 || (c == 0 && a < b);
    });
  } else {
    // No pass has enough trades, so all rows compete again, now with the trade count as first key
    // and the recovery second. The list cannot be empty here, since a sheet without rows has
    // already returned; min_element would otherwise give an end iterator that must not be
    // dereferenced.
    linhas.resize(t.linhas());
    std::iota(linhas.begin(), linhas.end(), size_t{0});
    escolhida = *std::min_element(linhas.begin(), linhas.end(), [&](size_t a, size_t b) {
      int c = comparar(trades[a], trades[b], true);
      if (c == 0) c = comparar(rec[a], rec[b], true);
      return c < 0 || (c == 0 && a < b);
    });
  }

  MelhorCombinacao m;
  m.passe = otimizacao::inteiro_de(t.coluna("passe").valores.at(escolhida));
  m.valores = Json::object();
  // Holds a value for each input the sheet lists; the callers decide which of them replace a range
  // in the test.
  for (const auto& nome : p.params) m.valores[nome] = otimizacao::_limpo(t.coluna(nome).valores.at(escolhida));
  m.trades = otimizacao::inteiro_de(t.coluna("trades").valores.at(escolhida));
  // Rounded for the report only after the ranking, which works on the full values, so 3.141 and
  // 3.144 are not a tie although both show as 3.14.
  m.ret_dd = arredondar(rec[escolhida], 2);
  m.poucos_trades = poucos;
  return m;
}

// ---------------------------------------------------------------- names

bool nome_valido(std::string_view bateria) {
  if (bateria.empty() || bateria.size() > 40) return false;
  return std::all_of(bateria.begin(), bateria.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

void exigir_nome(std::string_view bateria) {
  if (!nome_valido(bateria)) throw ErroEtapa(MENSAGEM_NOME);
}

std::string _derivado(std::string_view b, std::string_view sufixo) { return acoes::nome_derivado(b, sufixo); }

// Stage 1 keeps the plan's own name, so the first battery is found under the name the person gave;
// stage 2 of "ouro" is derived with the suffix "_e2".
std::string nome_otim(std::string_view b, std::int64_t k) {
  if (k == 1) return std::string(b);
  return _derivado(b, "_e" + std::to_string(k));
}

// The final "c" keeps a stage's full-test battery apart from its optimization: stage 2 has the
// suffixes "_e2" and "_e2c". Stage 1 gets a suffix here too, unlike in nome_otim.
std::string nome_conf(std::string_view b, std::int64_t k) { return _derivado(b, "_e" + std::to_string(k) + "c"); }


// Makes a short ASCII name from a robot's path, for labels and reports. "Pasta\Robo v1.2.ex5"
// loses the folder and the last extension, and the blank and the remaining dot are replaced:
// "Robo_v1_2". The full path stays the key for finding the robot's rows.
std::string _curto(std::string_view robo) {
  std::string caminho = substituir(robo, "\\", "/");
  // The last component, as a path library names it: empty and "." parts
  // (a trailing slash, "./") do not count.
  std::string nome;
  for (const auto& parte : dividir(caminho, "/"))
    if (!parte.empty() && parte != ".") nome = parte;
  size_t ponto = nome.rfind('.');
  // The dot must have something on both sides to count as the start of an extension: ".robo" and
  // "robo." are not cut here, and their dot becomes "_" below.
  if (ponto != std::string::npos && ponto > 0 && ponto + 1 < nome.size()) nome.resize(ponto);
  std::string r;
  bool em_troca = false;
  for (char c : nome) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (ok) {
      r += c;
      em_troca = false;
    } else if (!em_troca) {
      // A run of replaced bytes gives a single "_", so an accented letter, which takes several
      // bytes in UTF-8, does not leave several of them.
      r += '_';
      em_troca = true;
    }
  }
  // Cutting by bytes cannot split a character, because only ASCII is left by now. An empty name
  // falls back to "robo", so labels never start with a bare suffix.
  if (r.size() > 40) r.resize(40);
  return r.empty() ? "robo" : r;
}

// ---------------------------------------------------------------- plan files

fs::path pasta(const fs::path& raiz) { return raiz / "dados" / "etapas"; }

void _gravar(const fs::path& arq, const Json& plano) {
  OpcoesJson op;
  op.recuo = 1;
  // Accented text stays readable in the file instead of being written as escapes.
  op.so_ascii = false;
  std::string texto = escrever_json(plano, op);
#ifdef _WIN32
  // Plan files are text files of the platform: on Windows every line ends
  // with CR LF (a line end inside a text is written escaped, so only the
  // layout's line ends change).
  texto = substituir(texto, "\n", "\r\n");
#endif
  plataforma::gravar_atomico(arq, texto);
}

// A file that cannot be read or parsed, or whose top value is not an object, counts as no plan, so
// one damaged file does not stop a search through the folder.
std::optional<Json> _ler(const fs::path& arq) {
  try {
    Json j = ler_json_arquivo(arq, false);
    if (!j.is_object()) return std::nullopt;
    return j;
  } catch (const Erro&) {
    return std::nullopt;
  }
}

// Writes a plan without "versao", which is what ler_plano later recognizes it by. Both names are
// checked before any folder or file is touched, because the first becomes the file name. A plan
// already stored under that name is replaced.
fs::path salvar_plano(const fs::path& raiz, std::string_view bateria, std::string_view bateria2, const Json& robos) {
  exigir_nome(bateria);
  exigir_nome(bateria2);
  plataforma::criar_pastas(pasta(raiz));
  Json plano = Json::object();
  plano["bateria"] = std::string(bateria);
  plano["bateria2"] = std::string(bateria2);
  plano["criado"] = agora_local();
  // Null means the second battery is still to be created; ao_fim puts a time stamp here and then
  // refuses to act a second time.
  plano["etapa2_criada"] = nullptr;
  plano["robos"] = robos;
  fs::path arq = pasta(raiz) / (std::string(bateria) + ".json");
  _gravar(arq, plano);
  return arq;
}

// A name that breaks the rule is answered with nothing before it can become part of a path.
std::optional<Json> ler_plano(const fs::path& raiz, std::string_view bateria) {
  if (!nome_valido(bateria)) return std::nullopt;
  fs::path arq = pasta(raiz) / (std::string(bateria) + ".json");
  std::error_code ec;
  if (!fs::is_regular_file(arq, ec)) return std::nullopt;
  auto plano = _ler(arq);
  // Staged plans share the folder and the file naming, so they are turned away here; ao_fim
  // therefore does not act on a plan that belongs to avancar.
  if (!plano || versao_2(*plano)) return std::nullopt;
  return plano;
}

namespace {

// The ".json" files of the plan folder in path order (none when it is no
// folder).
std::vector<fs::path> arquivos_de_planos(const fs::path& raiz) {
  std::vector<fs::path> r;
  std::error_code ec;
  const fs::path p = pasta(raiz);
  if (!fs::is_directory(p, ec)) return r;
  // A listing error ends the loop and keeps the paths gathered so far, with nothing thrown.
  for (fs::directory_iterator it(p, ec), fim; !ec && it != fim; it.increment(ec)) {
    // Every name that ends in ".json", the bare ".json" included (which a
    // path library reads as a name without extension).
    const std::string nome = plataforma::texto_utf8(it->path().filename());
    if (nome.size() >= 5 && nome.compare(nome.size() - 5, 5, ".json") == 0) r.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes achar_v2 settle on the same plan each time if
  // two of them could claim one battery.
  std::sort(r.begin(), r.end());
  return r;
}

// The battery map of a staged plan fit for use, or nothing for a damaged one
// (its name breaks the battery-name rule, or `n_etapas` is no whole number).
std::optional<MapaBaterias> mapa_usavel(const Json& plano) {
  // Also vouches for the fields: a plan that gets through has a text "bateria" that keeps the name
  // rule and an "n_etapas" that could be read. situacao_v2 and avancar rely on this when they
  // index those keys directly.
  try {
    auto b = plano.find("bateria");
    if (b == plano.end() || !b->is_string() || !nome_valido(b->get_ref<const std::string&>())) return std::nullopt;
    return baterias_v2(plano);
  } catch (const Erro&) {
    return std::nullopt;
  }
}

}  // namespace

// Checks everything before writing. `robos` maps each robot to a list of 1 to 9 stages, and
// `n_etapas` becomes the longest list: robots with 1 and 3 stages give a plan of 3, in which the
// first robot finishes early.
fs::path salvar_plano_v2(const fs::path& raiz, std::string_view bateria, const Json& robos, std::int64_t otimizacao) {
  exigir_nome(bateria);
  if (!robos.is_object() || robos.empty()) throw ErroEtapa("a otimizacao em etapas precisa de pelo menos um robo");
  std::int64_t n_etapas = 0;
  for (auto it = robos.begin(); it != robos.end(); ++it) {
    if (!it->is_array() || it->empty())
      throw ErroEtapa("o robo " + it.key() + " precisa de pelo menos uma etapa");
    if (it->size() > 9) throw ErroEtapa("o robo " + it.key() + " tem mais de 9 etapas; use de 1 a 9");
    n_etapas = std::max<std::int64_t>(n_etapas, static_cast<std::int64_t>(it->size()));
  }
  // Two searches are needed: ler_plano finds a plan without version of this name, while achar_v2
  // also finds a staged plan that uses the name for one of its later batteries.
  if (ler_plano(raiz, bateria) || achar_v2(raiz, bateria).plano) throw ErroEtapa(MENSAGEM_CHOQUE);

  Json plano = Json::object();
  plano["versao"] = 2;
  plano["bateria"] = std::string(bateria);
  plano["criado"] = agora_local();
  plano["otimizacao"] = otimizacao;
  plano["n_etapas"] = n_etapas;
  plano["robos"] = robos;
  // Starts empty; avancar adds one entry per finished step, under the key from chave_passo, and a
  // key that is present means the step is done.
  plano["passos"] = Json::object();

  plataforma::criar_pastas(pasta(raiz));
  fs::path arq = pasta(raiz) / (std::string(bateria) + ".json");
  _gravar(arq, plano);
  return arq;
}

// ---------------------------------------------------------------- lookup

MapaBaterias baterias_v2(const Json& plano) {
  // Rebuilds the battery names from the plan's name and stage count instead of storing them. With
  // 2 stages there are four entries: the plan's name and the derived "_e1c", "_e2" and "_e2c". The
  // derivation must stay stable, or plans already saved would lose their batteries.
  auto b = plano.find("bateria");
  auto n = plano.find("n_etapas");
  if (b == plano.end()) throw ErroChave("bateria");
  if (n == plano.end()) throw ErroChave("n_etapas");
  if (!b->is_string()) throw ErroTipo("o campo bateria do plano deve ser texto");
  const std::int64_t total = otimizacao::inteiro_de(*n);
  // Bounds the loop below when a file holds an absurd count. Zero or a negative count passes and
  // gives an empty map, so no battery leads to that plan.
  if (total > 1000) throw ErroValor("n_etapas fora do limite: " + std::to_string(total));
  const std::string& nome = b->get_ref<const std::string&>();
  MapaBaterias mapa;
  for (std::int64_t k = 1; k <= total; ++k) {
    mapa[nome_otim(nome, k)] = EtapaBateria{k, "otim"};
    mapa[nome_conf(nome, k)] = EtapaBateria{k, "conf"};
  }
  return mapa;
}

// The key names the step that begins when this battery ends: stage 2 gives "e2c" after its
// optimization and "e2c_fim" after its full tests. These keys are stored in the plan files, so
// changing them would make finished steps look undone.
std::string chave_passo(std::int64_t etapa, std::string_view tipo) {
  return "e" + std::to_string(etapa) + (tipo == "otim" ? "c" : "c_fim");
}

// Reads the plan files afresh on each call and returns the first plan, in path order, whose map
// holds the name. An Achado without `plano` means that the name is invalid or belongs to no usable
// staged plan.
Achado achar_v2(const fs::path& raiz, std::string_view bateria) {
  if (!nome_valido(bateria)) return {};
  const std::string alvo(bateria);
  for (const auto& arq : arquivos_de_planos(raiz)) {
    auto plano = _ler(arq);
    if (!plano || !versao_2(*plano)) continue;
    auto mapa = mapa_usavel(*plano);
    if (!mapa) continue;
    auto it = mapa->find(alvo);
    if (it != mapa->end()) return Achado{std::move(plano), it->second.etapa, it->second.tipo};
  }
  return {};
}

bool faz_parte(const fs::path& raiz, std::string_view bateria) {
  if (ler_plano(raiz, bateria)) return true;
  return achar_v2(raiz, bateria).plano.has_value();
}

std::optional<Json> situacao_v2(const fs::path& raiz, std::string_view bateria) {
  Achado a = achar_v2(raiz, bateria);
  if (!a.plano) return std::nullopt;
  const Json& plano = *a.plano;
  const Json vazio = Json::object();
  auto ps = plano.find("passos");
  const Json& passos = ps != plano.end() && ps->is_object() ? *ps : vazio;
  auto e = passos.find(chave_passo(a.etapa, a.tipo));
  const bool feito = e != passos.end();
  // Gives null for a step not yet taken, a damaged entry or an absent key, so the answer below has
  // the same keys in each case.
  auto campo = [&](const char* chave) -> Json {
    if (!feito || !e->is_object()) return nullptr;
    auto c = e->find(chave);
    return c != e->end() ? *c : Json();
  };
  const std::int64_t total = otimizacao::inteiro_de(plano["n_etapas"]);
  Json s = Json::object();
  s["versao"] = 2;
  s["plano"] = plano["bateria"];
  s["etapa"] = a.etapa;
  s["total"] = total;
  s["tipo"] = a.tipo;
  s["feito"] = feito;
  s["criado"] = campo("criado");
  s["proxima"] = campo("bateria");
  Json info = campo("info");
  s["info"] = feito && !info.is_null() ? info : Json::array();
  s["ticks"] = campo("ticks");
  // Only the full tests of the last stage end the plan; in a plan of 3 stages, the stage 3
  // optimization is still followed by one more battery.
  s["ultima"] = a.tipo == "conf" && a.etapa == total;
  return s;
}

// ================================================================ steps

namespace {

// A number of a stored range, as the plan may hold it (a number or a text
// holding one), as a floating value.
std::optional<double> real_de(const Json& v) {
  if (v.is_number()) return como_double(v);
  if (v.is_string()) return ler_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

// [de, passo, ate] as a range of three reals; nothing when it is not three numbers.
std::optional<Faixa> faixa_de(const Json& lista) {
  if (!lista.is_array() || lista.size() != 3) return std::nullopt;
  auto de = real_de(lista[0]), passo = real_de(lista[1]), ate = real_de(lista[2]);
  if (!de || !passo || !ate) return std::nullopt;
  // The order is start, step, end, and texts are turned into numbers: [1, "0.5", 3] becomes 1.0,
  // 0.5, 3.0.
  return Faixa{Json(*de), Json(*passo), Json(*ate)};
}

// An absent field and one that is not text both read as "", so callers test for the exact state
// they want and treat the rest as unfinished or failed.
std::string texto_de(const Json& linha, const char* chave) {
  auto it = linha.find(chave);
  return it != linha.end() && it->is_string() ? it->get<std::string>() : std::string();
}

TesteMT5 teste_da_linha(const Json& linha) { return TesteMT5::de_dict(ler_json(texto_de(linha, "spec"))); }

// A test copied with new parameters (the record checks it again).
TesteMT5 copia(const TesteMT5& t, Parametros parametros, std::int64_t otimizacao, std::string rotulo) {
  // The copy keeps the remaining fields of the source test, so the next battery differs from it
  // only in parameters, optimization mode and label.
  CamposTeste c = t;
  c.parametros.swap(parametros);
  c.otimizacao = otimizacao;
  c.rotulo = std::move(rotulo);
  return TesteMT5(std::move(c));
}

// The best combination of a robot's sheet, or the reason the robot cannot go
// on. A sheet that cannot be used, whatever the cause (unreadable, not a
// sheet, a missing column, texts where numbers belong), leaves only that
// robot out.
struct ResultadoPlanilha {
  std::optional<MelhorCombinacao> melhor;
  std::string motivo;  ///< set when the robot cannot go on
};

ResultadoPlanilha ler_melhor(const std::string& relatorio) {
  // Exactly one of the two outcomes is set on return: an empty `motivo` means `melhor` has a
  // value. Callers must check `motivo` before they dereference `melhor`.
  ResultadoPlanilha r;
  try {
    r.melhor = melhor_combinacao(relatorio);
    if (!r.melhor) r.motivo = "a otimizacao nao gerou combinacoes";
  } catch (const ErroChave& e) {
    r.motivo = "nao li a planilha da otimizacao (falta a coluna " + e.chave() + ")";
  } catch (const ErroSO& e) {
    r.motivo = std::string("nao li a planilha da otimizacao (") + e.what() + ")";
  } catch (const ErroValor& e) {
    r.motivo = std::string("nao li a planilha da otimizacao (") + e.what() + ")";
  } catch (const ErroTipo& e) {
    r.motivo = std::string("nao li a planilha da otimizacao (") + e.what() + ")";
  }
  return r;
}

Json falha(const std::string& robo, const std::string& motivo) {
  return Json{{"robo", robo}, {"ok", false}, {"motivo", motivo}};
}

// The names still ranges, sorted.
std::vector<std::string> ainda_faixas(const Parametros& p) {
  std::vector<std::string> r;
  for (const auto& [nome, v] : p)
    if (std::holds_alternative<Faixa>(v)) r.push_back(nome);
  std::sort(r.begin(), r.end());
  return r;
}

// "ouro_otim" becomes "ouro_entrada" rather than "ouro_otim_entrada"; an empty label becomes
// "otim_entrada", since "otim" alone lacks the underscore and is not cut.
std::string rotulo_etapa2(const std::string& rotulo) {
  std::string base = rotulo.empty() ? "otim" : rotulo;
  if (base.size() >= 5 && base.compare(base.size() - 5, 5, "_otim") == 0) base.resize(base.size() - 5);
  return prefixo_cp(base, 40) + SUFIXO_ETAPA2;
}

FuncaoTicks& funcao_ticks() {
  // Holds the function set by definir_aprovados_em_ticks. While it is empty, avancar calls
  // acoes::aprovados_em_ticks instead.
  static FuncaoTicks f;
  return f;
}

}  // namespace

bool bateria_terminou(Fila& fila, std::string_view bateria) {
  if (bateria.empty()) return false;  // the queue reads an empty name as "every battery"
  std::vector<Json> linhas = fila.testes(std::string(bateria));
  // Needed because all_of is true for an empty list, which would make an unknown battery look
  // finished.
  if (linhas.empty()) return false;
  return std::all_of(linhas.begin(), linhas.end(), [](const Json& l) {
    std::string e = texto_de(l, "estado");
    // A failed test counts as finished, so one failure does not hold back the other robots; the
    // step builders report that robot separately.
    return e == "feito" || e == "falhou";
  });
}

// Builds the second-part tests without queuing or saving anything. `robos` is keyed by the id of
// the first-part test, not by robot name. The report gets one entry per robot, while the test list
// holds just those that can go on, so the two may differ in length.
std::pair<std::vector<TesteMT5>, Json> montar_etapa2(Fila& fila, const Json& plano) {
  std::vector<TesteMT5> testes;
  Json relatos = Json::array();
  auto rs = plano.find("robos");
  if (rs == plano.end() || !rs->is_object()) return {std::move(testes), std::move(relatos)};
  for (auto it = rs->begin(); it != rs->end(); ++it) {
    const std::string& id = it.key();
    const Json& entrada = it.value();
    std::string robo = id;
    if (entrada.is_object() && entrada.contains("robo") && entrada["robo"].is_string()) robo = entrada["robo"];

    std::optional<Json> linha = fila.teste(id);
    const std::string relatorio = linha ? texto_de(*linha, "relatorio") : "";
    if (!linha || texto_de(*linha, "estado") != "feito" || relatorio.empty()) {
      relatos.push_back(falha(robo, "a 1a etapa deste robo falhou"));
      continue;
    }
    ResultadoPlanilha r = ler_melhor(relatorio);
    if (!r.motivo.empty()) {
      relatos.push_back(falha(robo, r.motivo));
      continue;
    }
    const MelhorCombinacao& m = *r.melhor;
    TesteMT5 primeiro = teste_da_linha(*linha);
    Parametros p(primeiro.parametros);
    // The sheet's values replace the ranges that were optimized in the first part, which fixes
    // them for the second.
    for (auto v = m.valores.begin(); v != m.valores.end(); ++v) p[v.key()] = *v;
    // Must come before the entry ranges are added below: those are meant to stay ranges and would
    // be reported here as missing from the sheet.
    std::vector<std::string> faltam = ainda_faixas(p);
    if (!faltam.empty()) {
      relatos.push_back(falha(robo, "a planilha da otimizacao nao tem " + juntar(faltam, ", ")));
      continue;
    }
    const Json sem_entradas = Json::object();
    const Json& entradas =
        entrada.is_object() && entrada.contains("entradas") && entrada["entradas"].is_object() ? entrada["entradas"]
                                                                                                : sem_entradas;
    std::string faixa_ruim;
    for (auto e = entradas.begin(); e != entradas.end(); ++e) {
      std::optional<Faixa> f = faixa_de(*e);
      if (!f) {
        faixa_ruim = e.key();
        break;
      }
      // Written over the fixed values, so a name present in both is optimized again in the second
      // part.
      p[e.key()] = *f;
    }
    if (!faixa_ruim.empty()) {
      relatos.push_back(falha(robo, "a faixa de entrada " + faixa_ruim + " nao tem tres numeros"));
      continue;
    }
    testes.push_back(copia(primeiro, std::move(p), primeiro.otimizacao, rotulo_etapa2(primeiro.rotulo)));
    relatos.push_back(Json{{"robo", robo},
                           {"ok", true},
                           {"passe", m.passe},
                           {"saidas", m.valores},
                           {"trades", m.trades},
                           {"ret_dd", m.ret_dd},
                           {"poucos_trades", m.poucos_trades}});
  }
  return {std::move(testes), std::move(relatos)};
}

// Nothing is returned when there is nothing to do: no plan without version, second part already
// created, battery unfinished, or battery cancelled. Otherwise the result tells what was queued,
// even if no robot could go on.
std::optional<Json> ao_fim(Fila& fila, const fs::path& raiz, std::string_view bateria) {
  std::optional<Json> plano = ler_plano(raiz, bateria);
  if (!plano) return std::nullopt;
  if (plano->contains("etapa2_criada") && verdadeiro((*plano)["etapa2_criada"])) return std::nullopt;
  if (!bateria_terminou(fila, bateria)) return std::nullopt;
  const std::string nome(bateria);
  if (fila.foi_cancelada(nome)) return std::nullopt;

  auto [testes, relatos] = montar_etapa2(fila, *plano);
  const std::string bateria2 = texto_de(*plano, "bateria2");
  std::int64_t novos = 0;
  // With no test to queue the plan is still stamped below, so a battery in which all robots failed
  // is reported once and not worked through on each call.
  if (!testes.empty())
    novos = fila.adicionar(bateria2, testes,
                           "otimizacao por partes: 2a etapa (entrada), saidas na melhor de cada robo da bateria " + nome);
  (*plano)["etapa2_criada"] = agora_local();
  (*plano)["etapa2_info"] = relatos;
  // Saved after the queuing: if building or adding the tests throws, the file keeps its null stamp
  // and a later call can try again.
  _gravar(pasta(raiz) / (nome + ".json"), *plano);
  return Json{{"bateria", (*plano)["bateria2"]}, {"novos", novos}, {"robos", relatos}};
}

// ---------------------------------------------------------------- staged steps

void definir_aprovados_em_ticks(FuncaoTicks f) { funcao_ticks() = std::move(f); }

// Indexes the battery's rows by the robot path in each stored test, the same text that keys the
// staged plan. If a robot has two rows, the later one in the queue's order stays. A row whose spec
// cannot be used is left out, and the step then treats that robot as failed.
std::map<std::string, Json> _testes_por_robo(Fila& fila, std::string_view bateria) {
  std::map<std::string, Json> r;
  // The queue takes an empty name to mean all batteries, which would mix in rows of other plans.
  if (bateria.empty()) return r;
  for (Json& linha : fila.testes(std::string(bateria))) {
    try {
      Json spec = ler_json(texto_de(linha, "spec"));
      if (!spec.is_object() || !spec.contains("robo") || !spec["robo"].is_string()) continue;
      r[spec["robo"].get<std::string>()] = std::move(linha);
    } catch (const Erro&) {
    }
  }
  return r;
}

namespace {

// What one step built.
struct Passo {
  std::string destino;
  std::string descricao;
  // May stay empty; avancar then queues nothing and reports a null battery in place of `destino`.
  std::vector<TesteMT5> novos;
  Json info = Json::array();
  // Ids of the full tests that passed at their robot's last stage, the input for the run in ticks.
  std::vector<std::string> finais;
};

// The stage list of a robot (empty when the plan holds something else).
const Json& etapas_do_robo(const Json& v) {
  // Static because the function returns a reference; a local value would be gone by the time the
  // caller reads it.
  static const Json vazio = Json::array();
  return v.is_array() ? v : vazio;
}

const Json* linha_do_robo(const std::map<std::string, Json>& por_robo, const std::string& robo) {
  auto it = por_robo.find(robo);
  return it != por_robo.end() ? &it->second : nullptr;
}

// The end of stage k's optimization: each robot's best combination as a full test.
void passo_otimizacao(const Json& plano, std::int64_t k, const std::map<std::string, Json>& por_robo, Passo& p) {
  const std::string b = plano["bateria"];
  p.destino = nome_conf(b, k);
  p.descricao = "otimizacao em etapas: etapa " + std::to_string(k) + ", a melhor combinacao de cada robo em teste completo";
  for (auto it = plano["robos"].begin(); it != plano["robos"].end(); ++it) {
    // A robot with fewer stages ended earlier and gets no entry: one with 2 stages is passed over
    // when k is 3. A robot with enough stages but no row in this battery does get one, as failed.
    if (static_cast<std::int64_t>(etapas_do_robo(*it).size()) < k) continue;
    const std::string curto = _curto(it.key());
    const Json* linha = linha_do_robo(por_robo, it.key());
    const std::string relatorio = linha ? texto_de(*linha, "relatorio") : "";
    if (!linha || texto_de(*linha, "estado") != "feito" || relatorio.empty()) {
      p.info.push_back(falha(curto, "a otimizacao deste robo falhou"));
      continue;
    }
    ResultadoPlanilha r = ler_melhor(relatorio);
    if (!r.motivo.empty()) {
      p.info.push_back(falha(curto, r.motivo));
      continue;
    }
    const MelhorCombinacao& m = *r.melhor;
    TesteMT5 otim = teste_da_linha(*linha);
    Json valores = Json::object();
    for (auto v = m.valores.begin(); v != m.valores.end(); ++v) {
      // Only inputs that this stage optimized take the sheet's value; an input that was already
      // fixed keeps the value in the test. The report therefore lists just what this stage
      // decided.
      auto atual = otim.parametros.find(v.key());
      if (atual != otim.parametros.end() && std::holds_alternative<Faixa>(atual->second)) valores[v.key()] = *v;
    }
    Parametros unidos(otim.parametros);
    for (auto v = valores.begin(); v != valores.end(); ++v) unidos[v.key()] = *v;
    std::vector<std::string> faltam = ainda_faixas(unidos);
    if (!faltam.empty()) {
      p.info.push_back(falha(curto, "a planilha da otimizacao nao tem " + juntar(faltam, ", ")));
      continue;
    }
    // Mode 0 replaces the optimization mode, since no range is left to search.
    p.novos.push_back(copia(otim, std::move(unidos), 0, curto + "_e" + std::to_string(k) + "c"));
    p.info.push_back(Json{{"robo", curto},
                          {"ok", true},
                          {"valores", valores},
                          {"trades", m.trades},
                          {"ret_dd", m.ret_dd},
                          {"poucos_trades", m.poucos_trades}});
  }
}

// The end of stage k's confirmation: the filter decides who goes on.
void passo_confirmacao(const Json& plano, std::int64_t k, const std::string& bateria,
                       const std::map<std::string, Json>& por_robo, const Aprovados& aprovados, Passo& p) {
  const std::vector<std::string> lista = aprovados(bateria);
  const std::set<std::string> aprovados_ids(lista.begin(), lista.end());
  const std::string b = plano["bateria"];
  // Set even after the last stage, where no robot has a next one; the list of new tests is then
  // empty and the name goes unused.
  p.destino = nome_otim(b, k + 1);
  p.descricao = "otimizacao em etapas: etapa " + std::to_string(k + 1) + " (so os aprovados da etapa " +
                std::to_string(k) + ")";
  auto modo = plano.find("otimizacao");
  const std::int64_t otimizacao = modo != plano.end() ? otimizacao::inteiro_de(*modo) : 2;
  for (auto it = plano["robos"].begin(); it != plano["robos"].end(); ++it) {
    const Json& etapas = etapas_do_robo(*it);
    if (static_cast<std::int64_t>(etapas.size()) < k) continue;
    const std::string curto = _curto(it.key());
    const Json* linha = linha_do_robo(por_robo, it.key());
    if (!linha || texto_de(*linha, "estado") != "feito") {
      p.info.push_back(falha(curto, "o teste completo falhou"));
      continue;
    }
    const std::string id = texto_de(*linha, "id");
    // `aprovados` answers with test ids, so the row's id is compared here and not the robot's
    // name.
    if (!aprovados_ids.count(id)) {
      p.info.push_back(falha(curto, "nao passou no seu filtro"));
      continue;
    }
    // The list ends at this stage, so the robot is done. Its id is set aside for the ticks run and
    // no new optimization is built.
    if (static_cast<std::int64_t>(etapas.size()) == k) {
      p.finais.push_back(id);
      p.info.push_back(Json{{"robo", curto}, {"ok", true}, {"final", true}});
      continue;
    }
    TesteMT5 confirmado = teste_da_linha(*linha);
    // The list counts from 0, so index k is stage k + 1: after stage 1 this takes the second item.
    // It is within bounds because shorter lists and lists of exactly k items were dealt with
    // above.
    const Json& proxima = etapas[static_cast<size_t>(k)];
    // A malformed stage stops the whole step, unlike a failed robot, which only gets a report
    // entry. The exception leaves avancar before anything is queued or saved, so the step stays
    // open.
    if (!proxima.is_object()) throw ErroValor("etapa " + std::to_string(k + 1) + " do robo " + curto + " invalida no plano");
    Parametros unidos(confirmado.parametros);
    std::vector<std::string> nomes;
    for (auto f = proxima.begin(); f != proxima.end(); ++f) {
      std::optional<Faixa> faixa = faixa_de(*f);
      if (!faixa) throw ErroValor("a faixa " + f.key() + " do plano nao tem tres numeros");
      // The confirmed test already holds the values chosen in earlier stages as fixed ones; only
      // the names of the next stage become ranges.
      unidos[f.key()] = *faixa;
      nomes.push_back(f.key());
    }
    std::sort(nomes.begin(), nomes.end());
    p.novos.push_back(copia(confirmado, std::move(unidos), otimizacao, curto + "_e" + std::to_string(k + 1)));
    p.info.push_back(Json{{"robo", curto}, {"ok", true}, {"proxima", nomes}});
  }
}

}  // namespace

std::optional<Json> avancar(Fila& fila, const fs::path& raiz, std::string_view bateria, const Aprovados& aprovados,
                            bool ticks) {
  // Takes the step that follows a finished battery of a staged plan, once. Nothing is returned for
  // a battery outside any plan, unfinished, cancelled or already dealt with.
  Achado a = achar_v2(raiz, bateria);
  if (!a.plano) return std::nullopt;
  if (!bateria_terminou(fila, bateria)) return std::nullopt;
  const std::string nome(bateria);
  if (fila.foi_cancelada(nome)) return std::nullopt;
  Json& plano = *a.plano;
  if (!plano.contains("passos") || !plano["passos"].is_object()) plano["passos"] = Json::object();
  const std::string chave = chave_passo(a.etapa, a.tipo);
  // Guards against a second call for the same battery, which would otherwise queue the next tests
  // again.
  if (plano["passos"].contains(chave)) return std::nullopt;
  if (!plano.contains("robos") || !plano["robos"].is_object()) plano["robos"] = Json::object();

  // The plan's own name passed the battery-name rule in achar_v2, so the
  // plan file below stays inside the plan folder.
  const std::string b = plano["bateria"];
  const std::map<std::string, Json> por_robo = _testes_por_robo(fila, nome);
  Passo p;
  if (a.tipo == "otim")
    passo_otimizacao(plano, a.etapa, por_robo, p);
  else
    passo_confirmacao(plano, a.etapa, nome, por_robo, aprovados, p);

  std::int64_t novos = 0;
  if (!p.novos.empty()) novos = fila.adicionar(p.destino, p.novos, p.descricao);
  Json resultado_ticks;  // null unless the finished robots were queued again
  // The ticks run needs both the caller's consent and at least one robot that passed its last
  // stage; otherwise "ticks" is null in the record and in the answer.
  const bool refeitos = !p.finais.empty() && ticks;
  const std::string destino_ticks = _derivado(b, SUFIXO_TICKS);
  if (refeitos) {
    resultado_ticks = funcao_ticks() ? funcao_ticks()(fila, p.finais, destino_ticks)
                                     : acoes::aprovados_em_ticks(fila, p.finais, destino_ticks);
  }

  const Json destino = p.novos.empty() ? Json() : Json(p.destino);
  const auto finais = static_cast<std::int64_t>(p.finais.size());
  Json registro = Json::object();
  registro["criado"] = agora_local();
  registro["bateria"] = destino;
  registro["novos"] = novos;
  registro["info"] = p.info;
  registro["finais"] = finais;
  // The record keeps the name of the ticks battery, whereas the answer to the caller carries what
  // the ticks function returned.
  registro["ticks"] = refeitos ? Json(destino_ticks) : Json();
  // Recorded even when no robot goes on; the null battery then shows that the chain ended here,
  // and the step is not repeated.
  plano["passos"][chave] = std::move(registro);
  _gravar(pasta(raiz) / (b + ".json"), plano);

  return Json{{"bateria", destino}, {"novos", novos}, {"robos", p.info}, {"finais", finais}, {"ticks", resultado_ticks}};
}

}  // namespace quorvex::etapas
