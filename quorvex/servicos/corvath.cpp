/*
 * Exchanges small files with a companion program through one shared folder: it reads status,
 * instance, journal and limits files into Json, writes command and limits files, and opens the
 * report pages the companion asks for. An empty folder argument means the one pasta() gives, and
 * each read goes back to disk. A command takes two steps: montar_acao checks the action against an
 * account object such as conta returns and builds the line, then enviar_acao writes it and polls
 * for a reply with the same id. VigiaRelatorios repeats abrir_relatorios on its own thread until
 * it is destroyed.
 */
#include "quorvex/servicos/corvath.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <utility>

#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex::corvath {

namespace fs = std::filesystem;

namespace {

const registro::Registro LOG("quorvex");

constexpr std::string_view BOM = "\xEF\xBB\xBF";

fs::path resolver(const fs::path& p) { return p.empty() ? pasta() : p; }

// Accepts ASCII digits only, so signs, spaces and decimal points fail. Empty text fails too, and
// login_valido and magic_valido rely on that to refuse a missing value.
bool so_digitos(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

// The truth of a value as the companion's files mean it: null, false, 0 and
// empty texts, lists and maps are false.
bool verdadeiro(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return como_double(v) != 0;
  // Any non-empty text is true, even "0". That is why a magic given as the number 0 turns into ""
  // in texto_ou_vazio, while the text "0" stays "0".
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// The text of a value, "" for a value that is false (missing, null, 0, "").
std::string texto_ou_vazio(const Json& v) { return verdadeiro(v) ? texto_de_valor(v) : std::string(); }

std::string sem_bom(std::string t) {
  if (t.compare(0, BOM.size(), BOM) == 0) t.erase(0, BOM.size());
  return t;
}

// A companion text file: UTF-8 with an optional byte-order mark.
std::string ler_texto(const fs::path& arquivo) {
  return utf8_estrito(sem_bom(plataforma::ler_arquivo(arquivo)));
}

// A number read from a JSON number or from a decimal text; booleans are no
// numbers here.
std::optional<double> como_numero(const Json& v) {
  if (v.is_number()) return como_double(v);
  if (v.is_string()) return ler_float(v.get<std::string>());
  return std::nullopt;
}

// File names compare as the platform compares them.
std::string chave_nome(const std::string& nome) {
#ifdef _WIN32
  return minusculas(nome);
#else
  return nome;
#endif
}

// The prefix and suffix must be given in lower case, because the name is lowered on Windows before
// the comparison. The length test keeps the two from overlapping and keeps the subtraction below
// from wrapping: nothing shorter than the 12 characters of "status_.json" can match that pair.
bool casa_nome(const std::string& nome, std::string_view prefixo, std::string_view sufixo) {
  std::string n = chave_nome(nome);
  return n.size() >= prefixo.size() + sufixo.size() && n.compare(0, prefixo.size(), prefixo) == 0 &&
         n.compare(n.size() - sufixo.size(), sufixo.size(), sufixo) == 0;
}

// The entries of `pasta` whose names pass `aceitar`, as (name, path) sorted by
// `chave` then by name. A folder that cannot be listed gives what was listed.
std::vector<std::pair<std::string, fs::path>> listar(const fs::path& pasta,
                                                     const std::function<bool(const std::string&)>& aceitar,
                                                     const std::function<std::string(const std::string&)>& chave,
                                                     bool falhar = false) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  // The error_code forms keep the walk from throwing. A missing folder therefore gives an empty
  // list, and an error midway ends the loop with the entries found so far, unless falhar asks for
  // an ErroSO.
  fs::directory_iterator it(pasta, ec), fim;
  for (; !ec && it != fim; it.increment(ec)) {
    std::string nome = plataforma::texto_utf8(it->path().filename());
    if (aceitar(nome)) out.emplace_back(nome, it->path());
  }
  if (ec && falhar)
    throw ErroSO("nao foi possivel listar " + plataforma::texto_utf8(pasta) + ": " + ec.message(), ec.value());
  // Names that differ only in case can share a key, so the name itself breaks the tie and the
  // order does not depend on how the folder was listed.
  std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    std::string ka = chave(a.first), kb = chave(b.first);
    return ka != kb ? ka < kb : a.first < b.first;
  });
  return out;
}

// The login becomes part of file names in the callers, so it must pass here before a path is
// built: digits alone cannot carry a separator or "..".
std::string login_checado(const Json& login) {
  std::string t = texto_de_valor(login);
  if (!login_valido(t)) throw ErroCorvath("conta inválida");
  return t;
}


// Whether the canonical path `alvo` lies inside the canonical folder `base`.
bool dentro_de(const fs::path& base, const fs::path& alvo) {
  // Compares whole path components instead of a text prefix: with base /a/b, the target
  // /a/bc/x.html fails at "bc" although its text starts with "/a/b". Both paths must already be
  // canonical, or ".." and links would defeat the comparison.
  auto b = base.begin(), a = alvo.begin();
  for (; b != base.end(); ++b, ++a) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (a == alvo.end()) return false;
    if (chave_nome(plataforma::texto_utf8(*b)) != chave_nome(plataforma::texto_utf8(*a))) return false;
  }
  // The base folder itself does not count as inside: the target needs at least one component more.
  return a != alvo.end();
}

// Whether the request's target may be opened; its address when it may.
std::optional<std::string> alvo_aceito(const fs::path& pasta, const std::string& alvo) {
  try {
    if (alvo.empty()) return std::nullopt;
    fs::path lido = plataforma::caminho_utf8(alvo);
    if (minusculas(plataforma::texto_utf8(lido.extension())) != ".html") return std::nullopt;
    // Both sides are resolved before they are compared. canonical throws when a path does not
    // exist, and the catch below turns that into a refusal.
    fs::path base = fs::canonical(fs::absolute(pasta));
    fs::path real = fs::canonical(fs::absolute(lido));
    if (!fs::is_regular_file(real)) return std::nullopt;
    // The extension is tested again on the resolved path, since a link named x.html may lead to a
    // file of another type.
    if (minusculas(plataforma::texto_utf8(real.extension())) != ".html") return std::nullopt;
    if (!dentro_de(base, real)) return std::nullopt;
    return plataforma::endereco_de_arquivo(real);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The digits of a suggested magic number; none when it has no integer form.
std::optional<std::string> digitos_do_magic(const Json& v) {
  if (!_num(v)) return std::nullopt;
  // Integers are printed without passing through a double. The unsigned test comes first because
  // an unsigned value also answers true to is_number_integer, and one above 2^63-1 would not fit
  // the signed read.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_string()) {
    // A text of digits is kept digit for digit: a double would change a
    // magic number of 17 to 19 digits into another robot's.
    std::string t = aparar(v.get<std::string>());
    if (so_digitos(t)) {
      // Leading zeros are dropped: "00123" gives "123", and "000" gives "0".
      size_t i = t.find_first_not_of('0');
      return i == std::string::npos ? std::string("0") : t.substr(i);
    }
  }
  // The dereference relies on _num above having accepted the text. What reaches this point is cut
  // toward zero, so 12.7 gives "12".
  double x = v.is_string() ? *ler_float(v.get<std::string>()) : v.get<double>();
  if (!std::isfinite(x)) return std::nullopt;
  double t = std::trunc(x);
  // Converting a double outside the int64 range is undefined, so the range is tested first. The
  // upper bound is excluded because 2^63 itself does not fit, while -2^63 does.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
  return std::to_string(static_cast<std::int64_t>(t));
}

// A limits row's number: a JSON number or a decimal text, finite.
std::optional<double> numero_de_limite(const Json& v) {
  auto x = como_numero(v);
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return x;
}

}  // namespace

bool login_valido(std::string_view texto) { return texto.size() <= 20 && so_digitos(texto); }

// Judged as text, from 1 to 19 digits: leading zeros count toward the length and a minus sign
// fails.
bool magic_valido(std::string_view texto) { return texto.size() <= 19 && so_digitos(texto); }

// The id is 14 digits of local time, an underscore and six hex digits. The random part tells apart
// ids made within the same second. The lock is there because concurrent calls on one random_device
// are not guaranteed to be free of races.
std::string novo_id() {
  static std::mutex trava;
  static std::random_device semente;
  unsigned v;
  {
    std::lock_guard<std::mutex> g(trava);
    v = semente() & 0xFFFFFFu;
  }
  char hex[8];
  std::snprintf(hex, sizeof hex, "%06x", v);
  return plataforma::formatar_hora_local(plataforma::agora(), "%Y%m%d%H%M%S") + "_" + hex;
}

fs::path pasta() {
  auto v = plataforma::ambiente("CORVATH_PASTA");
  // A variable set to empty text counts as unset and falls through to the default folder.
  if (v && !v->empty()) return plataforma::caminho_utf8(*v);
  std::string appdata = plataforma::ambiente("APPDATA").value_or("");
  return plataforma::caminho_utf8(appdata) / "MetaQuotes" / "Terminal" / "Common" / "Files" / "CorvathPro";
}

Json contas(const fs::path& p0) {
  const fs::path p = resolver(p0);
  Json out = Json::array();
  auto arquivos = listar(
      p, [](const std::string& n) { return casa_nome(n, "status_", ".json"); }, chave_nome);
  // Taken once before the loop, so all ages share one reference. A file rewritten during the loop
  // can get a negative age, which counts as fresh.
  const double agora = plataforma::agora();
  for (const auto& [nome, arquivo] : arquivos) {
    try {
      auto quando = plataforma::modificado_em(arquivo);
      std::string texto = sem_bom(plataforma::ler_arquivo(arquivo));
      if (!quando || !utf8_valido(texto)) continue;
      Json c = ler_json(texto);
      if (!c.is_object()) continue;
      auto idade = static_cast<std::int64_t>(arredondar_inteiro(agora - *quando));
      c["_idade_s"] = idade;
      // Strictly greater: a status exactly STATUS_VELHO_S seconds old is not yet marked as
      // stopped.
      c["_parado"] = idade > STATUS_VELHO_S;
      out.push_back(std::move(c));
    } catch (const std::exception&) {
      // Caught while the companion rewrites it: absent for this read.
    }
  }
  return out;
}

// Compares logins as text and returns a copy of the first match in file name order. A stale status
// still matches, so callers that care must look at _parado.
Json conta(const Json& login, const fs::path& p) {
  const std::string procurado = texto_de_valor(login);
  for (const Json& c : contas(p)) {
    const Json& l = membro(membro(c, "conta"), "login");
    if (!l.is_null() && texto_de_valor(l) == procurado) return c;
  }
  throw ErroCorvath("a conta " + procurado + " não tem Ostrivel rodando");
}

std::optional<Json> ler_instancia(const fs::path& arquivo) {
  std::string bruto;
  try {
    bruto = sem_bom(plataforma::ler_arquivo(arquivo));
  } catch (const ErroSO&) {
    return std::nullopt;
  }
  auto campos = dividir(aparar(utf8_estrito(bruto)), ";");
  // Fewer than six fields means an incomplete record and gives nullopt, as an unreadable file
  // does. Fields after the sixth are ignored.
  if (campos.size() < 6) return std::nullopt;
  auto inteiro = [](const std::string& t) -> std::int64_t {
    // A stamp that is not plain digits, or that ler_inteiro cannot read, becomes 0 instead of
    // rejecting the whole record.
    if (!so_digitos(t)) return 0;
    auto v = ler_inteiro(t);
    return v ? *v : 0;
  };
  Json r = Json::object();
  r["conta"] = campos[0];
  r["corretora"] = campos[1];
  r["mt5"] = campos[2];
  r["grafico"] = campos[3];
  r["inicio"] = inteiro(campos[4]);
  r["visto"] = inteiro(campos[5]);
  return r;
}

Json instancias(const fs::path& p) {
  Json out = Json::array();
  auto arquivos = listar(
      resolver(p) / "instancias", [](const std::string& n) { return casa_nome(n, "", ".txt"); }, chave_nome);
  const double agora = plataforma::agora();
  for (const auto& [nome, arquivo] : arquivos) {
    std::optional<Json> lido = ler_instancia(arquivo);
    if (!lido) continue;
    Json r = std::move(*lido);
    r["arquivo"] = nome;
    // The limit is inclusive: an instance last seen exactly 60 seconds ago is still alive, one
    // seen 61 seconds ago is not.
    r["vivo"] = agora - static_cast<double>(r["visto"].get<std::int64_t>()) <= 60;
    out.push_back(std::move(r));
  }
  // A second pass is needed because each state depends on the vivo flags of the other instances.
  for (Json& r : out) {
    if (!r["vivo"].get<bool>()) {
      r["estado"] = "parado";
      continue;
    }
    // Among the live instances of one account, the lowest pair of start and file name is the
    // principal. With starts 100 and 200 the first is "principal" and the second "observando";
    // once the first is no longer alive, the second takes its place. The file name settles equal
    // starts, so two instances cannot both win.
    auto par = std::make_pair(r["inicio"].get<std::int64_t>(), r["arquivo"].get<std::string>());
    bool principal = true;
    for (const Json& o : out) {
      if (&o == &r || !o["vivo"].get<bool>() || o["conta"] != r["conta"]) continue;
      if (!(par < std::make_pair(o["inicio"].get<std::int64_t>(), o["arquivo"].get<std::string>()))) principal = false;
    }
    r["estado"] = principal ? "principal" : "observando";
  }
  return out;
}

Json diario(const Json& login, std::int64_t limite, const fs::path& p) {
  const std::string lg = login_checado(login);
  const fs::path arquivo = resolver(p) / ("diario_" + lg + ".csv");
  Json out = Json::array();
  std::error_code ec;
  if (!fs::exists(arquivo, ec)) return out;
  // Out-of-range limits are pulled in, not refused: 0 or a negative number returns one row, and
  // 5000 returns 1000.
  const size_t n = static_cast<size_t>(std::clamp<std::int64_t>(limite, 1, 1000));
  std::ifstream in(arquivo, std::ios::binary);
  if (!in) throw ErroSO("nao foi possivel abrir " + plataforma::texto_utf8(arquivo));
  LeitorCsv leitor(in, ';');
  std::vector<std::string> campos;
  std::deque<std::vector<std::string>> ultimas;
  bool cabecalho = true;
  while (leitor.proximo(campos)) {
    // Empty records are dropped before the header test, so one at the top is not mistaken for the
    // header.
    if (campos.empty()) continue;
    if (cabecalho) {
      cabecalho = false;
      continue;
    }
    if (campos.size() > 4) campos.resize(4);
    ultimas.push_back(std::move(campos));
    // Keeps a sliding window, so memory holds about n rows however long the journal is: with n =
    // 2, rows A, B, C leave B, C in file order.
    if (ultimas.size() > n) ultimas.pop_front();
  }
  for (auto& l : ultimas) out.push_back(Json(l));
  return out;
}

// Returns the line without its line break, which enviar_acao adds. It judges the action by the
// account object it is given, so an old object means checks against an old state.
std::string montar_acao(const Json& c, const std::string& acao, const Json& magic, const Json& valor) {
  if (std::find(ACOES.begin(), ACOES.end(), acao) == ACOES.end()) throw ErroCorvath("ação inválida");
  // Unlocking concerns the whole account, so it returns before any robot is looked up and ignores
  // magic and valor.
  if (acao == "destravar_conta") {
    if (!verdadeiro(membro(membro(c, "trava"), "travada"))) throw ErroCorvath("a conta não está travada");
    return "DESTRAVAR_CONTA";
  }
  const std::string digitado = texto_de_valor(magic);
  const Json* robo = nullptr;
  const Json& robos = membro(c, "robos");
  if (robos.is_array())
    for (const Json& r : robos)
      if (r.is_object() && texto_de_valor(membro(r, "magic")) == digitado) {
        robo = &r;
        break;
      }
  if (!robo) throw ErroCorvath("o robô " + digitado + " não aparece no Ostrivel desta conta");
  // The line carries the magic as the status holds it; only digits may go
  // into it, so no ";" or line break of a status file can add a command.
  const std::string m = texto_de_valor(membro(*robo, "magic"));
  // Called just before a line is built, so a wrong state or multiple is reported ahead of a
  // malformed magic.
  auto checar_magic = [&] {
    if (!magic_valido(m)) throw ErroCorvath("o Ostrivel mostra um número mágico inválido (" + m + ")");
  };
  if (acao == "liberar") {
    if (membro(*robo, "estado") != "bloqueado") throw ErroCorvath("o robô " + digitado + " não está bloqueado");
    checar_magic();
    return "LIBERAR;" + m;
  }
  auto v = como_numero(valor);
  if (!v) throw ErroCorvath("informe o múltiplo (ex.: 1,5; 0 volta ao padrão)");
  // The range is written as a negated "inside" test so that NaN fails as well. Zero skips it
  // because it asks for the default.
  if (*v != 0 && !(*v >= MULTIPLO_MIN && *v <= MULTIPLO_MAX))
    throw ErroCorvath("o múltiplo precisa ficar entre 1 e 2 (0 volta ao padrão)");
  checar_magic();
  // -0.0 equals 0 and is replaced by plain 0.0, so no minus sign reaches the line.
  return "MULTIPLO;" + m + ";" + fixo(*v == 0 ? 0.0 : *v, 2);
}

Json enviar_acao(const Json& login, const std::string& linha, double espera_s, const fs::path& p0) {
  const std::string lg = login_checado(login);
  const fs::path p = resolver(p0);
  // The id is part of both file names, so calls running at once for one account do not pick up
  // each other's replies.
  const std::string id = novo_id();
  plataforma::gravar_atomico(p / "comandos" / (lg + "_" + id + ".cmd"), linha + "\r\n");
  const fs::path resposta = p / "respostas" / (lg + "_" + id + ".txt");
  Json r = Json::object();
  // The monotonic clock keeps the wait unaffected by changes to the system time. With espera_s at
  // 0 or below the loop does not run: the command is written and the result says no reply came.
  const double fim = plataforma::monotonico() + espera_s;
  while (plataforma::monotonico() < fim) {
    std::string texto;
    try {
      texto = plataforma::ler_arquivo(resposta);
    } catch (const ErroSO&) {
      // Not there yet, or still held by the companion.
    }
    texto = aparar(utf8_estrito(sem_bom(std::move(texto))));
    // Empty text stands for a reply that is absent or not filled in yet, so polling goes on.
    if (!texto.empty()) {
      // "OK;feito" gives ok true and the message "feito". A bare "OK" has no message part, so the
      // whole text is used as the message.
      size_t pv = texto.find(';');
      std::string veredito = texto.substr(0, pv);
      std::string mensagem = pv == std::string::npos ? std::string() : texto.substr(pv + 1);
      r["ok"] = veredito == "OK";
      r["mensagem"] = mensagem.empty() ? texto : mensagem;
      r["id"] = id;
      return r;
    }
    plataforma::dormir(0.5);
  }
  // Null differs from false: no reply arrived in time, so the outcome is unknown. The command file
  // is not withdrawn here and may still be carried out later, so sending again can repeat the
  // action.
  r["ok"] = nullptr;
  r["mensagem"] = SEM_RESPOSTA;
  r["id"] = id;
  return r;
}

bool _num(const Json& v) {
  if (v.is_number()) return true;
  if (v.is_string()) return ler_float(v.get<std::string>()).has_value();
  return false;
}

// Returns a copy of the first value whose key matches, or null. When several keys match, the
// object's iteration order decides.
Json _achar(const Json& parametros, const Regex& padrao) {
  if (!parametros.is_object()) return nullptr;
  for (auto it = parametros.begin(); it != parametros.end(); ++it)
    if (padrao.procurar(it.key())) return it.value();
  return nullptr;
}

// This lower-case name is both the duplicate test and the lookup key in sugestoes, so the keys of
// padroes must be lower case to be found.
std::string robo_da_sugestao(const Json& aprovado) { return minusculas(texto_ou_vazio(membro(aprovado, "robo"))); }

Json sugestoes(const Json& aprovados, const Json& padroes) {
  static const Regex MAGIC("magic", Regex::SEM_CAIXA);
  // The first alternative is anchored at both ends and the others at the start: "Lots", "mmLot2"
  // and "LotSize" match, "MaxLots" does not. MAGIC matches anywhere in the key.
  static const Regex LOTE("^(mm)?lots?\\d*$|^lote|^lot_?size|^volume", Regex::SEM_CAIXA);
  Json out = Json::array();
  if (!aprovados.is_array()) return out;
  std::set<std::string> vistos;
  for (const Json& a : aprovados) {
    const std::string chave = robo_da_sugestao(a);
    // Only the first entry per robot is used, so the order of aprovados decides. Entries without a
    // robot name share the empty key, and one of them at most gets through.
    if (!vistos.insert(chave).second) continue;
    Json do_teste = Json::object();
    const Json& par_bruto = membro(a, "parametros");
    if (par_bruto.is_string()) {
      try {
        const std::string t = par_bruto.get<std::string>();
        Json lido = ler_json(t.empty() ? "{}" : t);
        if (lido.is_object()) do_teste = std::move(lido);
      } catch (const std::exception&) {
        // Not JSON: the robot's defaults alone count.
      }
    } else if (par_bruto.is_object()) {
      do_teste = par_bruto;
    }
    Json par = Json::object();
    const Json& padrao = membro(padroes, chave.c_str());
    if (padrao.is_object()) par = padrao;
    // The tested values are laid over the defaults: a default Lots of 0.1 with a tested Lots of
    // 0.3 gives 0.3. Keys must agree in case to replace one another.
    for (auto it = do_teste.begin(); it != do_teste.end(); ++it) par[it.key()] = it.value();
    Json magic = _achar(par, MAGIC);
    Json lote = _achar(par, LOTE);
    auto digitos = digitos_do_magic(magic);
    Json s = Json::object();
    s["teste"] = membro(a, "teste");
    s["robo"] = membro(a, "robo");
    s["simbolo"] = membro(a, "simbolo");
    s["dd_ref"] = membro(a, "dd");
    s["lote_ref"] = lote;
    s["magic"] = digitos.value_or("");
    // Tells the caller whether the magic came from the parameters; when false, the magic field is
    // "".
    s["magic_do_robo"] = digitos.has_value();
    out.push_back(std::move(s));
  }
  return out;
}

Json gravar_limites(const Json& login, const Json& linhas, const fs::path& p0) {
  const std::string lg = login_checado(login);
  if (!linhas.is_null() && !linhas.is_array()) throw ErroTipo("linhas precisa ser uma lista");
  // The whole text is built in memory and written only after every row has passed, so an error in
  // any row leaves the existing file as it was. Null or an empty list writes the header alone,
  // which removes all limits.
  std::string texto = std::string(CABECALHO_LIMITES) + "\r\n";
  std::set<std::string> magics;
  size_t n = 0;
  if (linhas.is_array()) {
    for (const Json& r : linhas) {
      ++n;
      const std::string linha_n = "linha " + std::to_string(n) + ": ";
      const std::string magic = aparar(texto_ou_vazio(membro(r, "magic")));
      if (!magic_valido(magic))
        throw ErroCorvath(linha_n + "número mágico inválido (" + (magic.empty() ? "vazio" : magic) + ")");
      if (!magics.insert(magic).second) throw ErroCorvath("número mágico repetido: " + magic);
      auto dd = numero_de_limite(membro(r, "dd_ref"));
      auto lote = numero_de_limite(membro(r, "lote_ref"));
      const Json& lm = membro(r, "lote_max");
      std::optional<double> lote_max = 0.0;
      // A missing, false or blank lote_max becomes 0. Text that is present but not a number
      // becomes nullopt instead and is refused below.
      bool branco = !verdadeiro(lm) || (lm.is_string() && aparar(lm.get<std::string>()).empty());
      if (!branco) lote_max = numero_de_limite(lm);
      if (!dd || !lote || !lote_max) throw ErroCorvath(linha_n + "DD ou lote inválido");
      if (*dd <= 0 || *lote <= 0 || *lote_max < 0) throw ErroCorvath(linha_n + "DD e lote precisam ser maiores que zero");
      std::string nome = texto_ou_vazio(membro(r, "nome"));
      // Separators and line breaks in the name become spaces, so a name cannot split its row or
      // start a new one.
      for (char& c : nome)
        if (c == ';' || c == '\r' || c == '\n') c = ' ';
      nome = prefixo_cp(nome, 80);
      texto += magic + ";" + fixo(*dd, 2) + ";" + formato_g(*lote, 6) + ";" +
               formato_g(*lote_max == 0 ? 0.0 : *lote_max, 6) + ";" + nome + ";TV\r\n";
    }
  }
  const fs::path arquivo = resolver(p0) / ("limites_" + lg + ".csv");
  plataforma::gravar_atomico(arquivo, texto);
  Json r = Json::object();
  r["arquivo"] = plataforma::texto_utf8(arquivo);
  r["robos"] = static_cast<std::int64_t>(n);
  return r;
}

Json ler_limites(const Json& login, const fs::path& p) {
  const std::string lg = login_checado(login);
  const fs::path arquivo = resolver(p) / ("limites_" + lg + ".csv");
  Json out = Json::array();
  std::error_code ec;
  if (!fs::exists(arquivo, ec)) return out;
  const auto nomes = dividir(CABECALHO_LIMITES, ";");
  auto registros = ler_csv(ler_texto(arquivo), ';');
  for (size_t i = 1; i < registros.size(); ++i) {
    if (registros[i].empty()) continue;
    Json linha = Json::object();
    // Column names come from CABECALHO_LIMITES; the file's first record is skipped without being
    // compared. Values stay text, a short row lacks its last keys, and extra fields are dropped.
    for (size_t k = 0; k < registros[i].size() && k < nomes.size(); ++k) linha[nomes[k]] = registros[i][k];
    out.push_back(std::move(linha));
  }
  return out;
}

std::vector<std::string> abrir_relatorios(const fs::path& p0, const Abridor& abrir) {
  const fs::path p = resolver(p0);
  const fs::path pedidos = p / "abrir";
  std::vector<std::string> abertos;
  std::error_code ec;
  if (!fs::is_directory(pedidos, ec)) return abertos;
  // Passing true makes a listing failure throw, which VigiaRelatorios::rodar logs.
  auto arquivos = listar(
      pedidos, [](const std::string& n) { return termina_sem_caixa(n, ".txt"); },
      [](const std::string& n) { return minusculas(n); }, true);
  for (const auto& [nome, pedido] : arquivos) {
    std::string alvo;
    try {
      alvo = aparar(ler_texto(pedido));
      size_t i = alvo.find_first_not_of('"');
      // Strips double quotes from both ends; text made only of quotes becomes empty and is refused
      // by alvo_aceito.
      alvo = i == std::string::npos ? std::string() : alvo.substr(i, alvo.find_last_not_of('"') - i + 1);
      // The request is deleted before it is judged or opened, so it is handled at most once, even
      // if opening throws. If the deletion fails, the page is not opened; otherwise it would open
      // again on every pass.
      fs::remove(pedido);
    } catch (const std::exception&) {
      continue;  // tried again on a later pass
    }
    auto endereco = alvo_aceito(p, alvo);
    if (!endereco) {
      LOG.aviso("corvath: pedido de abrir recusado (" + alvo + ")");
      continue;
    }
    // An exception from here leaves the function, and the requests not yet reached stay on disk
    // for the next call.
    if (abrir) abrir(*endereco);
    else plataforma::sistema().abrir_endereco(*endereco);
    abertos.push_back(plataforma::texto_utf8(plataforma::caminho_utf8(alvo).make_preferred()));
  }
  return abertos;
}

VigiaRelatorios::VigiaRelatorios(fs::path p, Abridor abrir, double intervalo_s)
    : pasta_(std::move(p)), abrir_(std::move(abrir)), intervalo_s_(intervalo_s) {
  // Started in the body, after the members are initialised, because rodar uses them at once. The
  // thread holds this, so the object must stay at the same address.
  fio_ = std::thread([this] { rodar(); });
}

VigiaRelatorios::~VigiaRelatorios() {
  {
    // The flag is set under the lock so that rodar cannot test it, miss the notification and then
    // sleep a full interval. The join afterwards waits for a pass in progress to finish.
    std::lock_guard<std::mutex> g(trava_);
    parar_ = true;
  }
  acordar_.notify_all();
  if (fio_.joinable()) fio_.join();
}

void VigiaRelatorios::rodar() {
  plataforma::nomear_thread("vigiar_corvath");
  std::unique_lock<std::mutex> g(trava_);
  while (!parar_) {
    // The lock is released during the pass, so the destructor can set parar_ while files are read
    // or pages opened.
    g.unlock();
    // An exception leaving a thread function ends the process, so each failure is logged and the
    // next pass tries again.
    try {
      abrir_relatorios(pasta_, abrir_);
    } catch (const std::exception& e) {
      LOG.aviso(std::string("corvath: ") + e.what());
    } catch (...) {
      LOG.aviso("corvath: falha desconhecida");
    }
    g.lock();
    // The predicate sends a spurious wake-up back to waiting and returns at once if the stop was
    // requested during the pass.
    acordar_.wait_for(g, std::chrono::duration<double>(intervalo_s_), [this] { return parar_; });
  }
}

}  // namespace quorvex::corvath
