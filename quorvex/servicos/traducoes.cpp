/*
 * Joins three sources for one language: the ordered key texts, the factory list matched to them by
 * position, and the corrections matched by text. A correction with a non-empty text wins over the
 * factory entry, and `conferir` judges whichever text is in effect. `linhas` builds the full
 * review from these; the CSV export and the report are only other shapes of its result. `salvar`
 * and `desfazer` share one mutex, change the corrections object in memory and pass it whole to
 * `_gravar`. Positions tie keys to factory entries, so neither list may be filtered or reordered
 * before the two are matched.
 */
#include "quorvex/servicos/traducoes.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex::traducoes {

namespace fs = std::filesystem;

namespace {

const registro::Registro log_("quorvex");

// Held by `salvar` and `desfazer` from reading a corrections file to
// replacing it; one for every language.
std::mutex trava_;

// The expressions, prepared once (never destroyed: request threads may still
// check a text while the program ends).
const Regex& re_letra() {
  // Takes the word characters and removes digits and the underscore, which leaves letters. Each
  // match is a single letter, so the number of matches is the number of letters.
  static const Regex* r = new Regex("[^\\W\\d_]");
  return *r;
}
const Regex& re_digitos() {
  static const Regex* r = new Regex("\\d+");
  return *r;
}
const Regex& re_pt_sobrando() {
  // The two endings have no word boundary because they occur inside longer words, while the whole
  // words need one so as not to match within a foreign word.
  static const Regex* r =
      new Regex("ção|ções|\\bvocê\\b|\\bnão\\b|\\bNão\\b|\\btambém\\b|\\bpara o\\b|\\bdo robô\\b");
  return *r;
}
const Regex& re_internos() {
  static const Regex* r = new Regex(
      "^(Numero no formato brasileiro|Como motivo_em_texto|Pontos do diagnostico de um teste|'ret_dd_ano)");
  return *r;
}
// Kept as code points so that one character can be looked up; a search in the UTF-8 bytes could
// match part of a character.
const std::u32string& cjk_separa() {
  static const std::u32string* s = new std::u32string(para_u32(CJK_SEPARA));
  return *s;
}

bool tem_letra(std::string_view s) { return re_letra().procurar(s).has_value(); }

// Python's truth value of a stored JSON value.
bool verdade(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// Gives null both for a missing key and for a value that is not an object, so calls can be chained
// over malformed entries without a check at each step.
Json campo(const Json& o, const std::string& chave) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(chave);
  return it == o.end() ? Json(nullptr) : *it;
}

// A value of a text kind that is not empty.
std::optional<std::string> texto_cheio(const Json& v) {
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  return std::nullopt;
}

fs::path arquivo_pagina(const fs::path& web, std::string_view nome) {
  return web / "idiomas" / plataforma::caminho_utf8(nome);
}

ObjetoLido ler_revisoes(const fs::path& raiz, std::string_view idioma) {
  return ler_objeto_opcional(_arq_rev(raiz, idioma));
}

// The factory list as a list; a factory file holding another value is a
// malformed file.
const Json& como_lista(const Json& base, std::string_view idioma) {
  if (!base.is_array())
    throw ErroJSON("traducoes: o arquivo de fabrica de " + std::string(idioma) + " nao e uma lista");
  return base;
}

// The factory list may be shorter than the keys, so a position past its end reads as null, the
// same as an entry with no translation.
Json fabrica_em(const Json& base, size_t i) {
  if (!base.is_array() || i >= base.size()) return nullptr;
  return base[i];
}

std::string campo_csv(std::string_view s) {
  // A plain field is written as it is. One such as a"b is wrapped and its quote doubled, giving
  // "a""b".
  if (s.find_first_of(";\"\r\n") == std::string_view::npos) return std::string(s);
  return "\"" + substituir(s, "\"", "\"\"") + "\"";
}

}  // namespace

fs::path WEB() { return plataforma::pasta_programa() / "tela_web"; }

// ------------------------------------------------------------ reading

std::vector<std::string> chaves(const fs::path& web) {
  const fs::path arq = arquivo_pagina(web, "chaves.json");
  const Json v = ler_json_arquivo(arq, false);
  if (!v.is_array()) throw ErroJSON("traducoes: " + plataforma::texto_utf8(arq) + " nao e uma lista de textos");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& k : v) {
    // One entry of another kind refuses the whole list. Skipping it would shift every later key
    // away from its factory translation.
    if (!k.is_string()) throw ErroJSON("traducoes: " + plataforma::texto_utf8(arq) + " nao e uma lista de textos");
    out.push_back(k.get<std::string>());
  }
  return out;
}

Json _base(std::string_view idioma, const fs::path& web) {
  const fs::path arq = arquivo_pagina(web, std::string(idioma) + ".json");
  std::error_code ec;
  // The error-code form does not throw: a path whose state cannot be queried counts as no file and
  // gives the empty list.
  if (!fs::is_regular_file(arq, ec)) return Json::array();
  return ler_json_arquivo(arq, false);
}

fs::path _arq_rev(const fs::path& raiz, std::string_view idioma) {
  // The code becomes part of a file name, which is why `linhas`, `salvar` and `desfazer` call
  // `_validar_idioma` before they get here.
  return raiz / "dados" / "traducoes" / plataforma::caminho_utf8(std::string(idioma) + ".json");
}

Json revisoes(const fs::path& raiz, std::string_view idioma) { return ler_revisoes(raiz, idioma).valor; }

std::string _validar_idioma(std::string_view idioma) {
  if (std::find(IDIOMAS.begin(), IDIOMAS.end(), idioma) == IDIOMAS.end()) throw ErroTraducao("idioma invalido");
  return std::string(idioma);
}

Json lista_final(const fs::path& raiz, std::string_view idioma, const fs::path& web) {
  Json base = _base(idioma, web);
  const Json rev = revisoes(raiz, idioma);
  // Returns before `como_lista`, so a factory value that is not a list is passed on here and
  // raises ErroJSON only once the language has corrections.
  if (rev.empty()) return base;
  const std::vector<std::string> ks = chaves(web);
  // A text the keys hold twice is corrected at both places: it is one text.
  std::unordered_map<std::string, std::vector<size_t>> pos;
  // With the keys A, B, A the entry for A holds positions 0 and 2, and the loop below writes its
  // correction to both.
  for (size_t i = 0; i < ks.size(); ++i) pos[ks[i]].push_back(i);
  Json r = como_lista(base, idioma);
  while (r.size() < ks.size()) r.push_back(nullptr);
  for (const auto& [pt, entrada] : rev.items()) {
    auto it = pos.find(pt);
    if (it == pos.end() || !entrada.is_object()) continue;
    const auto texto = texto_cheio(campo(entrada, "texto"));
    if (!texto) continue;
    for (size_t i : it->second) r[i] = *texto;
  }
  return r;
}

bool _so_tecnico(std::string_view pt) {
  const std::string t = aparar(pt);
  // An empty trimmed text has no blank either and returns here, so reading `t[0]` below is valid.
  // A single word such as "Abrir" also counts as technical, while "Abrir conta" goes on to the
  // other tests.
  if (t.find(' ') == std::string::npos) return true;
  if (t[0] == '.' || t[0] == '#' || t[0] == '^') return true;
  // Looks at the untrimmed `pt`, so a line feed at the very edge counts even though trimming would
  // have removed it.
  if (pt.find('\n') != std::string_view::npos || pt.find('\\') != std::string_view::npos) return true;
  return re_internos().casar_em(t).has_value();
}

// ------------------------------------------------------------ checks

std::vector<std::string> conferir(std::string_view idioma, const std::optional<std::string>& pt_opc,
                                  const std::optional<std::string>& tr_opc) {
  const std::string pt = pt_opc.value_or("");
  // Leaves early for a missing or empty translation; the edge checks below read the first and last
  // character and need a non-empty text.
  if (!tr_opc || tr_opc->empty()) {
    if (tem_letra(pt)) return {"sem_traducao"};
    return {};
  }
  const std::string& tr = *tr_opc;
  std::vector<std::string> p;
  const bool cjk = std::find(CJK.begin(), CJK.end(), idioma) != CJK.end();
  const std::u32string pt32 = para_u32(pt), tr32 = para_u32(tr);
  auto separa = [&](char32_t c) { return cjk && cjk_separa().find(c) != std::u32string::npos; };

  const bool ini_ok = tr32.front() == U' ' || separa(tr32.front());
  const char32_t ultimo = tr32.back();
  // Hebrew may also end in a hyphen or in the letters lamed, bet or mem, which are prefixes
  // written joined to the next word, so no blank follows them.
  const bool fim_ok = ultimo == U' ' || separa(ultimo) ||
                      (idioma == "he" && (ultimo == U'-' || ultimo == U'\u05DC' || ultimo == U'\u05D1' || ultimo == U'\u05DE'));
  // The rule runs one way: an edge blank in the Portuguese must have a counterpart, but an extra
  // blank in the translation is not reported. For "Total: " the English "Total:" gives the code,
  // while a Chinese text ending in "：" passes.
  if (!pt32.empty() && ((pt32.front() == U' ' && !ini_ok) || (pt32.back() == U' ' && !fim_ok))) p.push_back("espaco");

  auto numeros = [](std::string_view s) {
    std::vector<std::string> n;
    for (const Casamento& c : re_digitos().todos(s)) {
      std::string g = c.grupo();
      // Lone digits from 0 to 3 are dropped, so a translation may spell them out. The rest are
      // compared as sorted texts: order may change, but repeats count. "1.500" and "1,500" both
      // leave only "500" and so agree.
      if (g != "0" && g != "1" && g != "2" && g != "3") n.push_back(std::move(g));
    }
    std::sort(n.begin(), n.end());
    return n;
  };
  if (numeros(pt) != numeros(tr)) p.push_back("numeros");

  for (std::string_view termo : TERMOS) {
    if (pt.find(termo) != std::string::npos && tr.find(termo) == std::string::npos) {
      // Stops at the first lost term, so a row carries the code once. `relatorio` relies on this
      // to count rows and not occurrences.
      p.push_back("termo");
      break;
    }
  }

  if (!cjk) {
    // Compares opening minus closing brackets, not their number: "(a)" and "a" both give 0 and
    // agree, while "(a" gives 1 and differs from "a". Only the ASCII brackets are counted.
    auto saldo = [](std::string_view s) {
      return std::count(s.begin(), s.end(), '(') - std::count(s.begin(), s.end(), ')');
    };
    if (saldo(pt) != saldo(tr)) p.push_back("parenteses");
  }

  // Vietnamese is left out because "não" is also a word of that language. An unchanged copy of the
  // Portuguese is judged by the next branch, for Vietnamese too, and needs at least four letters:
  // "você" is reported, "não" with three is not.
  if (idioma != "vi" && tr != pt && re_pt_sobrando().procurar(tr)) {
    p.push_back("portugues");
  } else if (tr == pt && re_letra().todos(pt).size() >= 4 && re_pt_sobrando().procurar(pt)) {
    p.push_back("portugues");
  }

  const size_t n = pt32.size();
  const size_t tam_tr = tr32.size() * (cjk ? 2 : 1);
  // The limit is 1.6 times the Portuguese length plus 10, kept in integers. For 20 characters it
  // is 42: 43 gives 430 > 420 and is reported. In Chinese or Japanese 21 characters count as 42
  // and pass, 22 do not. Texts under 8 characters are exempt.
  if (n >= 8 && 10 * tam_tr > 16 * n + 100) p.push_back("longo");
  return p;
}

// ------------------------------------------------------------ review

Json linhas(const fs::path& raiz, std::string_view idioma, const fs::path& web) {
  _validar_idioma(idioma);
  const std::vector<std::string> ks = chaves(web);
  const Json base = _base(idioma, web);
  // Called only for its exception. Without it `fabrica_em` would turn a value that is not a list
  // into nulls, and every text would look untranslated.
  como_lista(base, idioma);
  const Json rev = revisoes(raiz, idioma);

  Json rows = Json::array();
  long long total = 0, revisados = 0, corrigidos = 0, com_problema = 0, sem_traducao = 0;
  for (size_t i = 0; i < ks.size(); ++i) {
    const std::string& pt = ks[i];
    if (!tem_letra(pt)) continue;
    const Json fab = fabrica_em(base, i);
    const std::optional<std::string> fabrica = fab.is_string() ? std::optional<std::string>(fab.get<std::string>()) : std::nullopt;
    // Decided before the corrections are looked at, so a correction alone does not bring such a
    // text into the review or its counts.
    if ((!fabrica || fabrica->empty()) && _so_tecnico(pt)) continue;
    const Json entrada = campo(rev, pt).is_object() ? campo(rev, pt) : Json::object();
    const std::optional<std::string> correcao = texto_cheio(campo(entrada, "texto"));
    const std::optional<std::string> tr = correcao ? correcao : fabrica;
    std::vector<std::string> problemas = conferir(idioma, pt, tr);
    const bool revisado = verdade(campo(entrada, "revisado"));

    Json row = Json::object();
    // The position among all keys, not among the rows; skipped keys leave gaps in the numbering.
    row["i"] = static_cast<long long>(i);
    row["pt"] = pt;
    row["tr"] = tr ? Json(*tr) : Json(nullptr);
    row["fabrica"] = fabrica ? Json(*fabrica) : Json(nullptr);
    row["corrigido"] = correcao.has_value();
    row["revisado"] = revisado;
    row["quando"] = campo(entrada, "quando");
    row["problemas"] = problemas;
    ++total;
    if (revisado) ++revisados;
    if (correcao) ++corrigidos;
    // Rows without a translation carry a code as well, so they are counted here and again in
    // `sem_traducao`.
    if (!problemas.empty()) ++com_problema;
    if (std::find(problemas.begin(), problemas.end(), "sem_traducao") != problemas.end()) ++sem_traducao;
    rows.push_back(std::move(row));
  }
  Json resumo = Json::object();
  resumo["total"] = total;
  resumo["revisados"] = revisados;
  resumo["corrigidos"] = corrigidos;
  resumo["com_problema"] = com_problema;
  resumo["sem_traducao"] = sem_traducao;

  Json r = Json::object();
  r["idioma"] = std::string(idioma);
  Json idiomas = Json::array();
  for (std::string_view c : IDIOMAS) idiomas.push_back(std::string(c));
  r["idiomas"] = std::move(idiomas);
  r["linhas"] = std::move(rows);
  r["resumo"] = std::move(resumo);
  return r;
}

void _gravar(const fs::path& raiz, std::string_view idioma, const Json& rev) {
  const fs::path arq = _arq_rev(raiz, idioma);
  // The folder may not exist before the first correction is saved.
  plataforma::criar_pastas(arq.parent_path());
  OpcoesJson op;
  op.ordenar_chaves = true;
  op.recuo = 1;
  op.so_ascii = false;
  plataforma::gravar_atomico_sem_link(arq, escrever_json(rev, op), raiz);
}

Json salvar(const fs::path& raiz, std::string_view idioma, const Json& pt_json, const Json& texto, bool revisado,
            const fs::path& web) {
  _validar_idioma(idioma);
  {
    const std::vector<std::string> ks = chaves(web);
    // The text is refused before the lock is taken and before the corrections file is read.
    if (!pt_json.is_string() || std::find(ks.begin(), ks.end(), pt_json.get<std::string>()) == ks.end())
      throw ErroTraducao("texto em portugues nao encontrado");
  }
  const std::string pt = pt_json.get<std::string>();
  std::optional<std::string> novo;
  if (!texto.is_null()) {
    if (!texto.is_string() || tamanho_cp(texto.get_ref<const std::string&>()) > MAX_TEXTO)
      throw ErroTraducao("traducao invalida");
    if (!aparar(texto.get_ref<const std::string&>()).empty()) {
      // Trimming only decides whether the text is blank; what is stored keeps its edge blanks,
      // because the page joins it to other pieces.
      novo = texto.get<std::string>();
      for (const std::string& c : conferir(idioma, pt, novo))
        if (std::find(ESPACO_BLOQUEIA.begin(), ESPACO_BLOQUEIA.end(), c) != ESPACO_BLOQUEIA.end())
          throw ErroTraducao("o espaco do comeco/fim tem que ficar como no portugues (o texto se junta com um numero)");
    }
  }

  Json entrada;
  std::optional<std::string> fabrica;
  {
    // Covers read, change and write together. If two saves read the same file side by side, the
    // later write would drop the other's correction.
    std::lock_guard<std::mutex> g(trava_);
    ObjetoLido lido = ler_revisoes(raiz, idioma);
    Json rev = lido.objeto ? std::move(lido.valor) : Json::object();
    // Starts from the stored entry so that keys other than the three set below survive.
    entrada = campo(rev, pt).is_object() ? campo(rev, pt) : Json::object();
    const std::vector<std::string> ks = chaves(web);
    const size_t i = static_cast<size_t>(std::find(ks.begin(), ks.end(), pt) - ks.begin());
    // The list from `_base` lives only until the end of this statement, so the entry has to be
    // taken as a copy, which `fabrica_em` returns.
    const Json fab = fabrica_em(como_lista(_base(idioma, web), idioma), i);
    if (fab.is_string()) fabrica = fab.get<std::string>();
    // A text equal to the factory one is not kept as a correction, so a later factory file that
    // changes the entry takes effect.
    entrada["texto"] = (!novo || (fabrica && *novo == *fabrica)) ? Json(nullptr) : Json(*novo);
    entrada["revisado"] = revisado;
    entrada["quando"] = plataforma::formatar_hora_local(plataforma::agora(), "%Y-%m-%d %H:%M");
    rev[pt] = entrada;
    // A link is left as it is, with what it points to, before anything is
    // moved aside.
    plataforma::recusar_link(_arq_rev(raiz, idioma), raiz);
    if (lido.existe && !lido.objeto) {
      // Its entries are not lost: the file is kept aside, the save starts anew.
      if (auto p = plataforma::separar_ilegivel(_arq_rev(raiz, idioma)))
        log_.aviso("traducoes: correcoes ilegiveis guardadas em " + plataforma::texto_utf8(*p));
    }
    _gravar(raiz, idioma, rev);
  }
  // The answer is built from the entry just written, without reading the file again, so it needs
  // no lock.
  const std::optional<std::string> correcao = texto_cheio(entrada["texto"]);
  const std::optional<std::string> tr = correcao ? correcao : fabrica;
  Json r = Json::object();
  r["pt"] = pt;
  r["tr"] = tr ? Json(*tr) : Json(nullptr);
  r["corrigido"] = !entrada["texto"].is_null();
  r["revisado"] = revisado;
  r["problemas"] = conferir(idioma, pt, tr);
  return r;
}

Json desfazer(const fs::path& raiz, std::string_view idioma, const Json& pt) {
  _validar_idioma(idioma);
  bool desfeito = false;
  {
    std::lock_guard<std::mutex> g(trava_);
    // A file that cannot be used reads as an empty object, so nothing is found in it and it is
    // left untouched.
    Json rev = revisoes(raiz, idioma);
    if (pt.is_string() && rev.contains(pt.get<std::string>())) {
      rev.erase(pt.get<std::string>());
      _gravar(raiz, idioma, rev);
      desfeito = true;
    }
  }
  return Json{{"desfeito", desfeito}};
}

std::string exportar_csv(const fs::path& raiz, std::string_view idioma, const fs::path& web) {
  const Json r = linhas(raiz, idioma, web);
  // The UTF-8 byte-order mark lets spreadsheet programs recognise the encoding of the accented
  // texts.
  std::string out = "\xEF\xBB\xBF";
  out += "n;portugues;" + campo_csv(idioma) + ";revisado;problemas\r\n";
  for (const Json& row : r["linhas"]) {
    std::vector<std::string> ps;
    for (const Json& c : row["problemas"]) ps.push_back(c.get<std::string>());
    out += std::to_string(row["i"].get<long long>());
    out += ';';
    out += campo_csv(row["pt"].get_ref<const std::string&>());
    out += ';';
    out += campo_csv(row["tr"].is_string() ? row["tr"].get_ref<const std::string&>() : std::string());
    out += ';';
    out += row["revisado"].get<bool>() ? "sim" : "";
    out += ';';
    out += campo_csv(juntar(ps, " "));
    out += "\r\n";
  }
  return out;
}

Json relatorio(const fs::path& raiz, const fs::path& web) {
  Json out = Json::object();
  for (std::string_view idioma : IDIOMAS) {
    const Json r = linhas(raiz, idioma, web);
    Json v = r["resumo"];
    Json tipos = Json::object();
    for (const Json& row : r["linhas"])
      for (const Json& c : row["problemas"]) {
        const std::string& k = c.get_ref<const std::string&>();
        // A row with two codes adds one to each, so these counts can sum to more than
        // `com_problema`.
        tipos[k] = tipos.contains(k) ? tipos[k].get<long long>() + 1 : 1LL;
      }
    v["tipos"] = std::move(tipos);
    out[std::string(idioma)] = std::move(v);
  }
  return out;
}

}  // namespace quorvex::traducoes
