// Robot library screen
#include "quorvex/web/tela.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <random>
#include <unordered_map>

#include "quorvex/nucleo/cripto.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/resultados/walkforward.hpp"
#include "quorvex/servicos/etapas.hpp"
#include "quorvex/servicos/robos.hpp"
#include "quorvex/web/tela/interno_criacao.hpp"

namespace quorvex::tela {

namespace fs = std::filesystem;
namespace pf = quorvex::plataforma;

// Both robos_enviar and robos_recompilar hand this value to robos::compilar. It is a mutable
// static, so assigning it changes the next compilation of each App in the process.
double App::tempo_compilar_s = robos::TEMPO_COMPILAR_S;

namespace {

const registro::Registro log("quorvex.tela");

const char* const MSG_BATERIA = "nome da bateria: use so letras, numeros, _ ou - (ate 40)";
// Shared by the two refusals in App::_bytes, the alphabet check and the decoder's own error, so
// the user reads the same text whichever one caught the damage.
const char* const MSG_CORROMPIDO = "arquivo corrompido no envio";

// Uses the overload that reports through an error code: a path that cannot be examined counts as
// not a regular file instead of throwing, and robos_recompilar then lists that robot under
// "sem_fonte".
bool arquivo_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

/// Whether `t` is whole standard base64: groups of four characters of the
/// alphabet, "=" only as the fill of the last group.
bool base64_estrito(std::string_view t) {
  // An empty text passes: its length is a multiple of four and the loop below has nothing to
  // refuse.
  if (t.size() % 4 != 0) return false;
  size_t fim = t.size();
  if (fim >= 1 && t[fim - 1] == '=') --fim;
  // The second "=" is dropped only if the first one was. For "QQ==" fim goes from 4 to 3 to 2 and
  // only "QQ" is checked; for "A===" it also stops at 2, and the "=" left at index 1 fails the
  // alphabet test.
  if (fim >= 1 && fim + 1 == t.size() && t[fim - 1] == '=') --fim;
  for (size_t i = 0; i < fim; ++i) {
    const char c = t[i];
    // Spaces, line breaks and the "-" and "_" of the URL alphabet fail here too, as does "="
    // anywhere before the final fill.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

/// Counts of values, first met first: the most frequent value, the one met
/// first among equals. Numbers count by value (1000 and 1000.0 are one
/// value), texts by their text.
class Contador {
 public:
  // The first value met under a key is the one kept and returned later. After 1000 and then 1000.0
  // there is a single item, holding 1000 with a count of 2.
  void somar(const Json& v) {
    const std::string k = chave(v);
    auto it = pos_.find(k);
    if (it == pos_.end()) {
      pos_.emplace(k, itens_.size());
      itens_.push_back({v, 1});
    } else {
      ++itens_[it->second].second;
    }
  }
  bool vazio() const { return itens_.empty(); }
  // Call it only when vazio() is false, because it indexes the first item without checking. The
  // strict comparison keeps the earlier item on a tie: H1, M5, M5, H1 counts two of each and
  // returns H1.
  const Json& mais_comum() const {
    size_t melhor = 0;
    for (size_t i = 1; i < itens_.size(); ++i)
      if (itens_[i].second > itens_[melhor].second) melhor = i;
    return itens_[melhor].first;
  }
  const std::vector<std::pair<Json, std::int64_t>>& itens() const { return itens_; }

 private:
  // Builds the text under which equal values meet. The leading letter keeps the kinds apart, so
  // the text "1000" and the number 1000 never share a key, and true is not counted together with
  // 1.
  static std::string chave(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? "b1" : "b0";
    // The exact integer text follows the floating-point text because large neighbours round to the
    // same double: 9007199254740992 and 9007199254740993 differ only after the "|".
    if (auto i = inteiro_json(v)) return "n" + texto_float(como_double(v)) + "|" + i->texto();
    if (v.is_number()) {
      const double d = v.get<double>();
      // An integral real is the same value as the integer of that value.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18)
        return "n" + texto_float(d) + "|" + std::to_string(static_cast<std::int64_t>(d));
      return "n" + texto_float(d);
    }
    if (v.is_string()) return "s" + v.get<std::string>();
    if (v.is_null()) return "z";
    return "j" + escrever_json(v, {.so_ascii = false});
  }
  // Holds the items in the order they were first met, which the tie rule depends on. Items are
  // only appended, never removed or moved, so the indices stored in pos_ stay valid.
  std::vector<std::pair<Json, std::int64_t>> itens_;
  std::unordered_map<std::string, size_t> pos_;
};

}  // namespace

// Joins three sources on the robot path in lower case: the files found in the terminals, the
// library rows and the inputs registry. The same pass over the robots collects the header values
// that later serve as form defaults, so it must run before "padrao" is filled.
Json App::robos() const {
  const robos::Terminais ts = terminais_de(*this);
  const std::vector<robos::Robo> lista = robos::listar(ts);

  // Library rows by robot path in lower case: how many, and the best Ret/DD.
  struct Soma {
    std::int64_t testes = 0;
    std::optional<double> melhor;
  };
  std::unordered_map<std::string, Soma> soma;
  {
    // The inner block lets go of the whole table as soon as the sums are made; only the count and
    // the best value per robot are carried on.
    const TabelaBiblioteca df = _biblioteca();
    for (const Json& l : df.linhas) {
      Soma& s = soma[minusculas(acoes::texto_de(membro(l, "robo")))];
      ++s.testes;
      // A row whose ret_dd is not readable as a number still counts as a test but cannot become
      // the best. Rows with 2.1, no value and 3.4 give testes 3 and melhor 3.4; if no row has a
      // number, the answer carries null.
      if (auto v = biblioteca::numero(membro(l, "ret_dd")))
        if (!s.melhor || *v > *s.melhor) s.melhor = *v;
    }
  }

  // Read once ahead of the loop, so the robots are all matched against the same state of the
  // registry.
  const Json registro = parametros().tudo();
  static const char* const CAMPOS_SQX[] = {"simbolo", "periodo", "inicio", "fim"};
  std::map<std::string, Contador> cabecalhos;
  Json robos_ = Json::array();
  for (const robos::Robo& r : lista) {
    Json j = r.json();
    const std::string chave = minusculas(r.rel);
    auto s = soma.find(chave);
    j["data"] = _limpo(j["data"]);
    j["testes"] = s == soma.end() ? 0 : s->second.testes;
    j["melhor_ret_dd"] = s == soma.end() || !s->second.melhor ? Json(nullptr) : _limpo(*s->second.melhor);
    const Json& entrada = membro(registro, chave);
    // Tells whether the registry has the key at all, so an entry with empty contents still answers
    // true.
    j["tem_parametros"] = registro.is_object() && registro.contains(chave);
    // Only the four names in CAMPOS_SQX are taken from here, and blank values are skipped so that
    // they cannot win as the most common one.
    const Json& sqx = membro(entrada, "sqx");
    if (sqx.is_object())
      for (const char* k : CAMPOS_SQX)
        if (verdade(membro(sqx, k))) cabecalhos[k].somar(sqx[k]);
    robos_.push_back(std::move(j));
  }

  static const char* const CAMPOS[] = {"simbolo", "periodo", "inicio", "fim", "modelo", "deposito", "alavancagem"};
  std::map<std::string, Contador> na_fila;
  if (tem_fila(*this)) {
    for (const Json& t : _fila()->testes()) {
      // Each stored spec is parsed again from its text. A single one that is not an object ends
      // the whole call with ErroJSON, naming the test, instead of being left out of the counts.
      const Json spec = ler_json(texto(membro(t, "spec")));
      if (!spec.is_object()) throw ErroJSON("o teste " + texto(membro(t, "id")) + " guardado na fila nao e um objeto JSON");
      for (const char* k : CAMPOS) na_fila[k].somar(membro(spec, k));
    }
  }

  // The counter has already merged repeated symbols. The text is kept only for sorting and the
  // original value goes into the answer.
  std::vector<std::pair<std::string, Json>> simbolos;
  for (const auto& [v, n] : na_fila["simbolo"].itens())
    if (verdade(v)) simbolos.emplace_back(texto(v), v);
  std::stable_sort(simbolos.begin(), simbolos.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json simbolos_ = Json::array();
  for (auto& [t, v] : simbolos) simbolos_.push_back(v);

  // These fixed values remain only for fields that neither the queue nor the source headers can
  // fill.
  Json padrao = objeto();
  padrao["simbolo"] = "";
  padrao["periodo"] = "H1";
  padrao["inicio"] = "2019.01.01";
  padrao["fim"] = "2026.01.01";
  padrao["modelo"] = 1;
  padrao["deposito"] = 1000.0;
  padrao["alavancagem"] = 100;
  // The order of preference is queue, then source headers, then the fixed value. With deposits of
  // 5000, 1000 and 5000 in the queue the form opens with 5000. "deposito" and "alavancagem" are
  // not among the header fields, so without a queue they keep 1000 and 100, and "modelo" stays 1
  // in either case.
  for (const char* k : CAMPOS) {
    // The tick model is never learnt: a first test is a quick one.
    if (std::string_view(k) != "modelo" && !na_fila[k].vazio())
      padrao[k] = na_fila[k].mais_comum();
    else if (!cabecalhos[k].vazio())
      padrao[k] = cabecalhos[k].mais_comum();
  }

  Json pastas = Json::array();
  for (const robos::Pasta& p : robos::pastas(lista, static_cast<int>(ts.size()))) pastas.push_back(p.json());
  Json periodos = Json::array();
  for (const char* p : PERIODOS) periodos.push_back(p);
  Json lixeira = Json::array();
  for (const robos::Lote& l : robos::lixeira(ts)) lixeira.push_back(l.json());

  Json r = objeto();
  r["n_terminais"] = ts.size();
  r["pastas"] = std::move(pastas);
  r["robos"] = std::move(robos_);
  r["simbolos"] = std::move(simbolos_);
  r["padrao"] = std::move(padrao);
  r["periodos"] = std::move(periodos);
  r["modelos"] = modelos();
  r["pasta_novos"] = robos::PASTA_NOVOS;
  r["lixeira"] = std::move(lixeira);
  // Opening the queue creates its file: without one there is no history.
  r["seg_por_dia"] = tem_fila(*this) ? acoes::segundos_por_dia(*_fila()) : objeto();
  return r;
}

// ---------------------------------------------------------------------------
// Robot upload, compilation and kept sources

std::string App::_bytes(const Json& b64) {
  // A missing or blank value gives no bytes and no error here; judging empty contents is left to
  // the caller.
  if (!verdade(b64)) return {};
  // Holds the text of a value that is not a string, so that t can refer to it. A real string is
  // referred to in place, which avoids copying a whole encoded file.
  const std::string outro = b64.is_string() ? std::string() : texto(b64);
  const std::string& t = b64.is_string() ? b64.get_ref<const std::string&>() : outro;
  // Runs ahead of the decoder, so what is accepted does not depend on how lenient de_base64 is
  // with stray characters.
  if (!base64_estrito(t)) throw ErroDoPedido(MSG_CORROMPIDO);
  try {
    return de_base64(t);
  } catch (const ErroValor&) {
    throw ErroDoPedido(MSG_CORROMPIDO);
  }
}

parametros_mq5::Registro App::parametros() const {
  return parametros_mq5::Registro(raiz / "dados" / "robos_parametros.json");
}

// Maps a robot path to the place of its kept source, keeping the folders: "Tend\Alfa.ex5" becomes
// "Tend\Alfa.mq5" under pasta_fontes(). A path that caminho_seguro refuses throws ErroRobo, so
// callers need not check it first.
fs::path App::_arq_fonte(const std::string& rel) const {
  const std::string r = robos::caminho_seguro(rel, ".ex5");
  return pf::caminho_windows(pasta_fontes(), r.substr(0, r.size() - 4) + ".mq5");
}

// A failure is logged and goes no further. During an upload the robot is already installed when
// this runs, and an exception here would report that file as failed.
void App::_guardar_fonte(const std::string& rel, const std::string& codigo) const {
  try {
    const fs::path arq = _arq_fonte(rel);
    pf::criar_pastas(arq.parent_path());
    pf::gravar_arquivo(arq, codigo);
  } catch (const std::exception& e) {
    log.erro("nao consegui guardar o codigo de " + rel + ": " + e.what());
  }
}

// Reads the inputs out of the code and files them under the robot path, with the name of the sent
// file beside them. As with _guardar_fonte, an error only reaches the log and the upload goes on.
void App::_guardar_parametros(const std::string& rel, const std::string& fonte, const std::string& codigo) const {
  try {
    parametros().guardar(rel, fonte, parametros_mq5::ler(codigo));
  } catch (const std::exception& e) {
    log.erro("nao consegui ler os parametros de " + fonte + ": " + e.what());
  }
}

// Handles each file on its own: an ErroRobo or ErroDoPedido inside the loop becomes an item of
// "erros" and the next file is still processed. The checks before the loop, on the list and on the
// terminals, refuse the whole request.
Json App::robos_enviar(const Json& corpo) const {
  const Json& arquivos = membro(corpo, "arquivos");
  if (!arquivos.is_array() || arquivos.empty() || arquivos.size() > 50)
    throw ErroDoPedido("envie de 1 a 50 arquivos .ex5 ou .mq5");
  const robos::Terminais ts = terminais_de(*this);
  if (ts.empty()) throw ErroDoPedido("nenhum MT5 de teste configurado");
  const Json& pasta_v = membro(corpo, "pasta");
  const std::string pasta = aparar(verdade(pasta_v) ? texto(pasta_v) : std::string(robos::PASTA_NOVOS));
  const bool substituir = verdade(membro(corpo, "substituir"));

  Json instalados = Json::array(), erros = Json::array(), pulados = Json::array();
  std::int64_t compilados = 0, sem_log_sqx = 0;
  for (const Json& item : arquivos) {
    std::string nome = item.is_object() ? texto_ou_vazio(membro(item, "nome")) : std::string();
    try {
      // The last dot decides, so "alfa.v2.MQ5" counts as mq5. A name without a dot gets an empty
      // extension and is refused.
      const size_t ponto = nome.rfind('.');
      const std::string ext = ponto == std::string::npos ? std::string() : minusculas_ascii(nome.substr(ponto + 1));
      if (ext != "ex5" && ext != "mq5")
        throw ErroRobo((nome.empty() ? std::string("?") : nome) + ": so arquivos .ex5 (compilado) ou .mq5 (codigo)");
      // One file's bytes at a time: a body may carry 50 robots.
      const std::string conteudo = _bytes(membro(item, "conteudo"));
      // A compiled robot goes straight to the terminals. No inputs or source are recorded for it,
      // since both come from code that was not sent.
      if (ext == "ex5") {
        instalados.push_back(robos::instalar(ts, nome, conteudo, pasta, substituir));
        continue;
      }
      const std::string fonte = nome;
      const std::string radical = nome.substr(0, nome.size() - 4);
      // Looked up before compiling, so that a robot which will not be replaced costs no
      // compilation. Its inputs and source are still refreshed from the sent code, although the
      // installed binary stays as it was.
      if (auto ja = robos::ja_instalado(ts, pasta, radical + ".ex5"); ja && !substituir) {
        pulados.push_back(*ja);
        _guardar_parametros(*ja, fonte, conteudo);
        _guardar_fonte(*ja, conteudo);
        continue;
      }
      // Only the copy goes to the compiler. The source kept below is the text as sent, and
      // robos_recompilar applies the same change again when it reads that file.
      const auto [copia, mudou] = robos::desligar_log_sqx(conteudo);
      // One terminal is enough to compile; the resulting bytes are then handed to robos::instalar
      // together with the full list.
      const std::string ex5 = robos::compilar(ts.front(), nome, copia, tempo_compilar_s);
      // Renamed only after the compilation, so a compile error is reported under the ".mq5" name
      // and an installation error under ".ex5". The name first sent survives in "fonte" for the
      // registry.
      nome = radical + ".ex5";
      ++compilados;
      if (mudou) ++sem_log_sqx;
      const std::string rel = robos::instalar(ts, nome, ex5, pasta, substituir);
      _guardar_parametros(rel, fonte, conteudo);
      _guardar_fonte(rel, conteudo);
      instalados.push_back(rel);
    } catch (const ErroRobo& e) {
      erros.push_back(Json{{"nome", nome}, {"erro", e.what()}});
    } catch (const ErroDoPedido& e) {
      erros.push_back(Json{{"nome", nome}, {"erro", e.what()}});
    }
  }
  Json r = objeto();
  r["instalados"] = std::move(instalados);
  r["erros"] = std::move(erros);
  r["compilados"] = compilados;
  r["pulados"] = std::move(pulados);
  r["terminais"] = ts.size();
  r["sem_log_sqx"] = sem_log_sqx;
  return r;
}

// ---------------------------------------------------------------------------
// Recompilation and robot inputs registry services

namespace {

/// The robot paths of every kept source under `pasta`: each ".mq5" file at
/// any depth, in path order without letter case, as its path relative to
/// the folder with "\" between the parts and ".ex5" for its extension.
Json fontes_guardadas(const fs::path& pasta) {
  std::vector<std::pair<std::vector<std::string>, std::string>> achadas;
  std::error_code ec;
  if (!fs::is_directory(pasta, ec)) return Json::array();
  // Both the start and each step report through ec, so an error ends the walk without throwing and
  // the sources found up to then are still returned.
  for (auto it = fs::recursive_directory_iterator(pasta, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    // A name that is no UTF-8, here or in a folder above, names no robot.
    const std::optional<std::string> rel = pf::texto_utf8_valido(it->path().lexically_relative(pasta));
    if (!rel) continue;
    const std::string nome = pf::texto_utf8(it->path().filename());
    if (!termina_sem_caixa(nome, ".mq5")) continue;
    std::vector<std::string> partes, chave;
    for (const fs::path& p : it->path().lexically_relative(pasta)) partes.push_back(pf::texto_utf8(p));
    // Sorting compares part by part, not the joined text. "a\z" comes before "a b\c" because "a"
    // sorts before "a b"; as plain text the space would sort before the backslash and reverse
    // them.
    for (const std::string& p : partes) chave.push_back(minusculas(p));
    partes.back() = partes.back().substr(0, partes.back().size() - 4) + ".ex5";
    achadas.emplace_back(std::move(chave), juntar(partes, "\\"));
  }
  std::stable_sort(achadas.begin(), achadas.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json r = Json::array();
  for (auto& [k, rel] : achadas) r.push_back(rel);
  return r;
}

}  // namespace

Json App::robos_recompilar(const Json& rels) const {
  const Json lista = rels.is_string() && rels.get_ref<const std::string&>() == "todos" ? fontes_guardadas(pasta_fontes())
                                                                                        : rels;
  // The whole list is checked before any compilation starts, so one item that is not text refuses
  // the request with nothing changed. An empty list is accepted.
  bool ok = lista.is_array();
  if (ok)
    for (const Json& e : lista) ok = ok && e.is_string();
  if (!ok) throw ErroDoPedido("diga quais robos");

  const std::set<std::string> em_uso = _robos_em_uso();
  const robos::Terminais ts = terminais_de(*this);
  Json recompilados = Json::array(), sem_fonte = Json::array(), presos = Json::array(), erros = Json::array();
  std::int64_t sem_log_sqx = 0;
  for (const Json& e : lista) {
    const std::string& entrada = e.get_ref<const std::string&>();
    try {
      const std::string rel = robos::caminho_seguro(entrada, ".ex5");
      const fs::path arq = _arq_fonte(rel);
      // Comes before the look for a source, so a robot that is busy and also has no kept source is
      // reported under "presos". The set holds lower-case paths, hence the conversion.
      if (em_uso.count(minusculas(rel))) {
        presos.push_back(rel);
        continue;
      }
      if (!arquivo_regular(arq)) {
        sem_fonte.push_back(rel);
        continue;
      }
      const auto [copia, mudou] = robos::desligar_log_sqx(pf::ler_arquivo(arq));
      // Tested inside the loop so that, with no terminal, busy robots and those without source
      // still get their own answer; only the ones ready to compile become errors.
      if (ts.empty()) throw ErroRobo("nenhum MT5 de teste configurado");
      const size_t barra = rel.rfind('\\');
      // For "Tend\Alfa.ex5" the file is "Alfa.ex5", compiled under the name "Alfa.mq5", and the
      // folder is "Tend".
      const std::string arquivo = barra == std::string::npos ? rel : rel.substr(barra + 1);
      const std::string ex5 =
          robos::compilar(ts.front(), arquivo.substr(0, arquivo.size() - 4) + ".mq5", copia, tempo_compilar_s);
      // A source kept without a folder belongs to a robot at the root of
      // "Experts": it goes back there, not over another robot elsewhere.
      const std::string pasta = barra == std::string::npos ? std::string() : rel.substr(0, barra);
      recompilados.push_back(robos::instalar(ts, arquivo, ex5, pasta, true));
      if (mudou) ++sem_log_sqx;
    } catch (const ErroRobo& x) {
      erros.push_back(Json{{"robo", entrada}, {"erro", x.what()}});
    }
  }
  Json r = objeto();
  r["recompilados"] = std::move(recompilados);
  r["sem_log_sqx"] = sem_log_sqx;
  r["sem_fonte"] = std::move(sem_fonte);
  r["presos"] = std::move(presos);
  r["erros"] = std::move(erros);
  return r;
}

Json App::robos_parametros(const std::string& rel) const {
  std::string r;
  try {
    r = robos::caminho_seguro(rel, ".ex5");
  } catch (const ErroRobo& e) {
    throw ErroDoPedido(e.what());
  }
  // An unknown robot is an answer with "achou" false, not an error. Only a refused path throws.
  const auto entrada = parametros().de(r);
  Json out = objeto();
  out["robo"] = r;
  out["achou"] = entrada.has_value();
  if (entrada && entrada->is_object())
    for (auto it = entrada->begin(); it != entrada->end(); ++it) out[it.key()] = it.value();
  return out;
}

// ---------------------------------------------------------------------------
// Robot removal, restore, copy and queue checks

namespace {

/// The lower-case robot path of a stored test, as the queue compares it.
std::string robo_do_teste(const Json& linha) {
  const Json spec = ler_json(texto(membro(linha, "spec")));
  if (!spec.is_object()) throw ErroJSON("o teste " + texto(membro(linha, "id")) + " guardado na fila nao e um objeto JSON");
  const Json& r = membro(spec, "robo");
  // An absent "robo" gives an empty path, while one stored as null goes on and gives the text
  // "null".
  if (r.is_null() && !spec.contains("robo")) return {};
  return minusculas(r.is_string() ? r.get_ref<const std::string&>() : escrever_json(r));
}

/// The valid robot paths of `rels`, in lower case.
std::set<std::string> alvos_de(const std::vector<std::string>& rels) {
  std::set<std::string> r;
  // Paths that do not validate are dropped without an error, so the set can be empty even for a
  // full list. The callers test for that before they touch the queue.
  for (const std::string& v : robos::separar_validos(rels).first) r.insert(minusculas(v));
  return r;
}

/// A request list of robot paths: 1 to `maximo` texts, else none.
std::optional<std::vector<std::string>> lista_de_robos(const Json& v, size_t maximo) {
  // Refuses the list as a whole, never trimming it. Whether the texts are acceptable paths is left
  // to the caller.
  if (!v.is_array() || v.empty() || v.size() > maximo) return std::nullopt;
  std::vector<std::string> r;
  r.reserve(v.size());
  for (const Json& x : v) {
    if (!x.is_string()) return std::nullopt;
    r.push_back(x.get<std::string>());
  }
  return r;
}

}  // namespace

// Collects the robots that a waiting, running or paused test still needs, in lower case. Removal
// and recompilation consult it before they change a robot's files; tests in other states do not
// hold a robot.
std::set<std::string> App::_robos_em_uso() const {
  std::set<std::string> r;
  if (!tem_fila(*this)) return r;
  auto f = _fila();
  for (const char* estado : {"pendente", "rodando", "pausado"})
    for (const Json& t : f->testes(std::nullopt, std::string(estado))) r.insert(robo_do_teste(t));
  return r;
}

// Counts tests, not robots, and leaves out the running ones: a robot with three pending tests, one
// paused and one running gives 4.
std::int64_t App::robos_na_fila(const std::vector<std::string>& rels) const {
  if (!tem_fila(*this)) return 0;
  const std::set<std::string> alvo = alvos_de(rels);
  if (alvo.empty()) return 0;
  auto f = _fila();
  std::int64_t n = 0;
  for (const char* estado : {"pendente", "pausado"})
    for (const Json& t : f->testes(std::nullopt, std::string(estado)))
      if (alvo.count(robo_do_teste(t))) ++n;
  return n;
}

// The order matters: the terminals are checked, the waiting tests are cancelled if asked, and the
// robots in use are read after that. Read earlier, the set would still contain the robots just
// freed and keep them from being removed.
Json App::robos_remover(const Json& corpo) const {
  const auto rels = lista_de_robos(membro(corpo, "robos"), 5000);
  if (!corpo.is_object() || !rels) throw ErroDoPedido("escolha de 1 a 5000 robos");
  const robos::Terminais ts = terminais_de(*this);
  // Checked before the queue is touched: a refused removal changes nothing.
  if (ts.empty()) throw ErroDoPedido("nenhum MT5 de teste configurado");
  std::int64_t tirados = 0;
  if (verdade(membro(corpo, "tirar_da_fila")) && tem_fila(*this)) {
    const std::set<std::string> alvo = alvos_de(*rels);
    if (!alvo.empty()) tirados = _fila()->cancelar_robos(alvo);
  }
  // Only now: a robot whose waiting tests just left the queue may go.
  const std::set<std::string> em_uso = _robos_em_uso();
  Json r;
  try {
    r = robos::remover(ts, *rels, em_uso).json();
  } catch (const ErroRobo& e) {
    throw ErroDoPedido(e.what());
  }
  r["tirados_da_fila"] = tirados;
  return r;
}

Json App::robos_restaurar(const Json& lote) const {
  try {
    // A null lot is passed as no choice at all, and any other value as its text.
    return robos::restaurar(terminais_de(*this), lote.is_null() ? std::nullopt : std::optional(texto(lote))).json();
  } catch (const ErroRobo& e) {
    throw ErroDoPedido(e.what());
  }
}

Json App::robos_copiar(const Json& rel) const {
  try {
    Json r = objeto();
    r["copiados"] = robos::copiar_para_todos(terminais_de(*this), texto(rel));
    return r;
  } catch (const ErroRobo& e) {
    throw ErroDoPedido(e.what());
  }
}

// ---------------------------------------------------------------------------
// Robot test battery

Json App::robos_testar(const Json& corpo) const {
  if (!corpo.is_object()) throw ErroDoPedido("pedido invalido");
  const auto rels = lista_de_robos(membro(corpo, "robos"), 2000);
  if (!rels) throw ErroDoPedido("escolha de 1 a 2000 robos");
  const std::string bateria = aparar(texto_ou_vazio(membro(corpo, "bateria")));
  if (!acoes::NOME_BATERIA.casa_inteiro(bateria)) throw ErroDoPedido(MSG_BATERIA);

  Json parametros_ = objeto();
  if (const Json& set = membro(corpo, "set"); verdade(set)) {
    // The inputs of a .set are given to robos::testes_iniciais together with the whole list, so
    // the request may name one robot only.
    if (rels->size() != 1) throw ErroDoPedido("o .set vale para um robo so: escolha um robo");
    try {
      parametros_ = robos::ler_set(_bytes(set));
    } catch (const ErroRobo& e) {
      throw ErroDoPedido(e.what());
    }
  }

  // A terminal without the robot would fail its test: every robot must be in
  // every configured terminal.
  const robos::Terminais ts = terminais_de(*this);
  std::unordered_map<std::string, int> presentes;
  // Maps each robot to r.n, which is compared below with the number of terminals. With three
  // terminals, a robot whose count is 2 goes to "faltam"; one not found at all counts as 0.
  for (const robos::Robo& r : robos::listar(ts)) presentes[minusculas(r.rel)] = r.n;
  std::vector<std::string> faltam;
  for (const std::string& rel : *rels) {
    std::string seguro;
    try {
      seguro = robos::caminho_seguro(rel);
      robos::recusar_link(ts, seguro);
    } catch (const ErroRobo& e) {
      throw ErroDoPedido(e.what());
    }
    auto it = presentes.find(minusculas(seguro));
    const int n = it == presentes.end() ? 0 : it->second;
    if (static_cast<size_t>(n) < ts.size()) faltam.push_back(rel);
  }
  // Raised after the loop, so the message gives the total missing with the first as an example.
  // Nothing has been queued by then.
  if (!faltam.empty())
    throw ErroDoPedido(std::to_string(faltam.size()) + " robo(s) nao estao em todos os MT5 de teste (ex.: " +
                       faltam.front() + "); use 'Copiar para todos' antes");

  std::vector<TesteMT5> testes;
  try {
    // Works on a copy of the body: the dates, deposit and leverage are replaced by their checked
    // forms, and the other keys reach the test builder as sent.
    Json cfg_teste = corpo;
    cfg_teste["inicio"] = acoes::_data(membro(corpo, "inicio"));
    cfg_teste["fim"] = acoes::_data(membro(corpo, "fim"));
    // The money values by the request builder's own check (a missing one is
    // reported by the test builder, with the other missing keys).
    if (corpo.contains("deposito")) {
      const std::optional<double> d = acoes::deposito_de(corpo["deposito"]);
      if (!d)
        throw ErroDoPedido("configuracao do teste invalida: deposito deve ser um numero maior que 0 e de no maximo " +
                           acoes::texto_de(Json(static_cast<std::int64_t>(acoes::DEPOSITO_MAX))) + ": " +
                           acoes::texto_de(corpo["deposito"]));
      cfg_teste["deposito"] = *d;
    }
    if (corpo.contains("alavancagem")) {
      const std::optional<std::int64_t> a = acoes::alavancagem_de(corpo["alavancagem"]);
      if (!a)
        throw ErroDoPedido("configuracao do teste invalida: alavancagem deve ser um numero inteiro de 1 a " +
                           std::to_string(acoes::ALAVANCAGEM_MAX) + ": " + acoes::texto_de(corpo["alavancagem"]));
      cfg_teste["alavancagem"] = *a;
    }
    testes = robos::testes_iniciais(*rels, cfg_teste, parametros_);
  } catch (const acoes::ErroDeAcao& e) {
    throw ErroDoPedido(e.what());
  } catch (const ErroRobo& e) {
    throw ErroDoPedido(e.what());
  }
  const std::unique_ptr<Fila> fila = _fila();
  // Must be read before adicionar. Afterwards the tests just added would be found too and reported
  // as if they had been there already.
  const std::vector<Json> antes = ja_na_fila(*fila, testes);
  const std::int64_t novos = fila->adicionar(bateria, testes);
  Json r = objeto();
  r["bateria"] = bateria;
  r["novos"] = novos;
  r["testes"] = testes.size();
  r["existentes"] = _existentes(testes, antes);
  return r;
}

// Describes the requested tests that the queue already had, in the order of the request. The maps
// hold pointers into "antes" and "df", so both must stay unchanged until the answer is built.
Json App::_existentes(const std::vector<TesteMT5>& testes, const std::vector<Json>& antes) const {
  std::unordered_map<std::string, const Json*> por_id;
  for (const Json& l : antes) por_id.emplace(texto(membro(l, "id")), &l);
  std::vector<const Json*> achados;
  std::set<std::string> vistos;
  bool algum_feito = false;
  for (const TesteMT5& t : testes) {
    const std::string id = t.id();
    auto it = por_id.find(id);
    // An id enters "vistos" only once it is found in the queue, and a second test with the same id
    // is skipped, so each appears once in the answer.
    if (it == por_id.end() || !vistos.insert(id).second) continue;
    achados.push_back(it->second);
    algum_feito = algum_feito || texto(membro(*it->second, "estado")) == "feito";
  }
  std::unordered_map<std::string, const Json*> na_biblioteca;
  // Declared outside the condition because na_biblioteca points to its rows until the end. The
  // library is loaded only if some test found is "feito", the state for which results are looked
  // up.
  TabelaBiblioteca df;
  if (algum_feito) {
    df = _biblioteca();
    for (const Json& l : df.linhas) na_biblioteca.emplace(texto(membro(l, "teste")), &l);
  }
  Json r = Json::array();
  for (const Json* l : achados) {
    const std::string id = texto(membro(*l, "id"));
    Json e = objeto();
    e["teste"] = id;
    e["bateria"] = membro(*l, "bateria");
    e["estado"] = membro(*l, "estado");
    e["motivo"] = membro(*l, "motivo");
    e["fim"] = _limpo(membro(*l, "fim"));
    auto b = na_biblioteca.find(id);
    // A test without a library row, such as one still waiting, gets null for its three results.
    for (const char* c : {"trades", "lucro", "ret_dd"}) e[c] = b == na_biblioteca.end() ? Json() : _limpo(membro(*b->second, c));
    r.push_back(std::move(e));
  }
  return r;
}

}  // namespace quorvex::tela
