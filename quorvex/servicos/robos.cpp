#include "quorvex/servicos/robos.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/parametros_mq5.hpp"

namespace fs = std::filesystem;

namespace quorvex::robos {

namespace {

// One compilation at a time in this process: the work folder, the fixed work
// file names and the compiler are shared.
std::mutex _trava_compilar;

const Regex& re_parte() {
  static const Regex r(PARTE_OK);
  return r;
}
const Regex& re_lote() {
  static const Regex r(_LOTE);
  return r;
}
const Regex& re_log_sqx() {
  static const Regex r(_LOG_SQX);
  return r;
}

const char* const SEM_TERMINAL = "nenhum MT5 de teste configurado";

// The last component of a name as received: "C:\tmp\Robo.ex5" is "Robo.ex5".
std::string reduzir(std::string_view nome) {
  size_t p = nome.find_last_of("\\/");
  return std::string(p == std::string_view::npos ? nome : nome.substr(p + 1));
}

// The parts of a path written with "\" or "/", empty parts dropped.
std::vector<std::string> partes_de(std::string_view rel) {
  std::vector<std::string> partes;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) partes.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return partes;
}

// The file name without its final extension, as a path's stem: a leading dot
// starts no extension (".ex5" stays ".ex5").
std::string sem_extensao(const std::string& nome) {
  size_t inicio = nome.find_first_not_of('.');
  size_t p = nome.rfind('.');
  if (inicio == std::string::npos || p == std::string::npos || p < inicio) return nome;
  return nome.substr(0, p);
}

// The description of a file-system failure: the system's own message, or the
// error's full text when it carries none.
std::string descricao(const ErroSO& e) {
  if (e.codigo() != 0) return std::strerror(e.codigo());
  return e.what();
}

// A folder's entries, sorted by name (so every walk is the same on every
// run), split into folders and the rest. A link (to a folder or to a file,
// a junction on Windows) is neither entered nor taken as a file: what lies
// behind it is not the terminal's. An entry whose name is no UTF-8 is passed
// over too: no screen can show it, nor name it back to an action. Raises
// ErroSO when it cannot be read.
struct Entradas {
  std::vector<fs::path> pastas;
  std::vector<fs::path> arquivos;
};

Entradas entradas(const fs::path& pasta) {
  Entradas r;
  std::error_code ec;
  fs::directory_iterator it(pasta, ec), fim;
  if (ec) throw ErroSO("nao foi possivel ler a pasta " + plataforma::texto_utf8(pasta) + ": " + ec.message(), ec.value());
  for (; it != fim; it.increment(ec)) {
    if (ec) throw ErroSO("nao foi possivel ler a pasta " + plataforma::texto_utf8(pasta) + ": " + ec.message(), ec.value());
    std::error_code e2;
    if (plataforma::eh_link(it->path()) || !plataforma::texto_utf8_valido(it->path().filename())) continue;
    if (it->is_directory(e2)) r.pastas.push_back(it->path());
    else r.arquivos.push_back(it->path());
  }
  if (ec) throw ErroSO("nao foi possivel ler a pasta " + plataforma::texto_utf8(pasta) + ": " + ec.message(), ec.value());
  std::sort(r.pastas.begin(), r.pastas.end());
  std::sort(r.arquivos.begin(), r.arquivos.end());
  return r;
}

std::string nome_de(const fs::path& p) { return plataforma::texto_utf8(p.filename()); }

// The terminal's folder name, as the refusals show it ("T2").
std::string nome_do_terminal(const fs::path& t) { return plataforma::texto_utf8(t.filename()); }

// Walks `pasta` from the top down, files of a folder before its sub-folders:
// `ao_arquivo(caminho, rel)` for every file ("\" between the parts of `rel`),
// `ao_entrar(caminho)` for every folder reached (itself included). A folder
// for which `descer(nome)` is false is not entered; one that cannot be read
// is passed over without a word.
void percorrer(const fs::path& pasta, const std::string& rel,
               const std::function<void(const fs::path&, const std::string&)>& ao_arquivo,
               const std::function<bool(const std::string&)>& descer = {},
               const std::function<void(const fs::path&)>& ao_entrar = {}) {
  Entradas e;
  try {
    e = entradas(pasta);
  } catch (const ErroSO&) {
    return;
  }
  if (ao_entrar) ao_entrar(pasta);
  const std::string prefixo = rel.empty() ? std::string() : rel + "\\";
  for (const auto& a : e.arquivos) ao_arquivo(a, prefixo + nome_de(a));
  for (const auto& p : e.pastas) {
    const std::string nome = nome_de(p);
    if (descer && !descer(nome)) continue;
    percorrer(p, prefixo + nome, ao_arquivo, descer, ao_entrar);
  }
}

bool eh_ex5(const std::string& nome) { return termina_sem_caixa(nome, ".ex5"); }

bool arquivo_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool existe(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Sorted without letter case (lower-case forms by character codes), stable.
void ordenar_sem_caixa(std::vector<std::string>& v) {
  std::vector<std::pair<std::string, std::string>> ch;
  ch.reserve(v.size());
  for (auto& s : v) ch.emplace_back(minusculas(s), std::move(s));
  std::stable_sort(ch.begin(), ch.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  v.clear();
  for (auto& c : ch) v.push_back(std::move(c.second));
}

Json lista(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

// ===========================================================================
// Robot paths and listing

Json Robo::json() const {
  Json o = Json::object();
  o["rel"] = rel;
  o["terminais"] = terminais;
  o["tamanho"] = tamanho;
  o["data"] = data;
  o["pasta"] = pasta;
  o["nome"] = nome;
  o["n"] = n;
  return o;
}

Json Pasta::json() const {
  Json o = Json::object();
  o["pasta"] = pasta;
  o["robos"] = robos;
  o["incompletos"] = incompletos;
  return o;
}

fs::path experts(const fs::path& terminal) { return plataforma::caminho_windows(terminal, "MQL5\\Experts"); }

fs::path no_terminal(const fs::path& terminal, std::string_view rel) {
  return plataforma::caminho_windows(terminal, "MQL5\\Experts\\" + std::string(rel));
}

bool passa_por_link(const fs::path& terminal, std::string_view rel) {
  return plataforma::passa_por_link(experts(terminal), no_terminal(terminal, rel));
}

void recusar_link(const Terminais& terminais, std::string_view rel) {
  for (const auto& t : terminais)
    if (passa_por_link(t, rel))
      throw ErroRobo("o robo " + std::string(rel) + " passa por um link (atalho) dentro da pasta Experts de " +
                     nome_do_terminal(t) + "; so robos guardados na propria pasta podem ser usados");
}

std::string caminho_seguro(std::string_view rel, std::string_view ext) {
  const std::vector<std::string> partes = partes_de(rel);
  bool ok = !partes.empty() && partes.size() <= 4 && minusculas(partes.back()).ends_with(ext);
  for (size_t i = 0; ok && i < partes.size(); ++i)
    ok = partes[i] != "." && partes[i] != ".." && re_parte().casa_inteiro(partes[i]);
  if (!ok) throw ErroRobo("nome de robo invalido: " + std::string(rel));
  return juntar(partes, "\\");
}

std::pair<std::vector<std::string>, std::vector<std::string>> separar_validos(const std::vector<std::string>& rels) {
  std::vector<std::string> validos, invalidos;
  std::set<std::string> vistos;
  for (const auto& r : rels) {
    try {
      std::string c = caminho_seguro(r);
      if (vistos.insert(minusculas(c)).second) validos.push_back(std::move(c));
    } catch (const ErroRobo&) {
      invalidos.push_back(r);
    }
  }
  return {std::move(validos), std::move(invalidos)};
}

std::vector<Robo> listar(const Terminais& terminais) {
  std::vector<Robo> robos;
  std::unordered_map<std::string, size_t> por_chave;
  const std::string compilar = minusculas(PASTA_COMPILAR);
  for (size_t i = 0; i < terminais.size(); ++i) {
    const fs::path raiz = experts(terminais[i]);
    std::error_code ec;
    if (!fs::is_directory(raiz, ec)) continue;
    percorrer(
        raiz, "",
        [&](const fs::path& caminho, const std::string& rel) {
          if (!eh_ex5(nome_de(caminho))) return;
          auto [it, novo] = por_chave.try_emplace(minusculas(rel), robos.size());
          if (novo) {
            robos.emplace_back();
            robos.back().rel = rel;
          }
          Robo& r = robos[it->second];
          // One folder may hold two spellings of one robot (a file system
          // that keeps letter case): the terminal counts once.
          if (r.terminais.empty() || r.terminais.back() != static_cast<int>(i)) r.terminais.push_back(static_cast<int>(i));
          std::error_code e2;
          const std::uintmax_t tam = fs::file_size(caminho, e2);
          const std::optional<double> quando = plataforma::modificado_em(caminho);
          if (!e2 && quando) {
            r.tamanho = std::max<std::uint64_t>(r.tamanho, tam);
            r.data = std::max(r.data, *quando);
          }
        },
        [&](const std::string& nome) { return minusculas(nome) != compilar; });
  }
  std::vector<std::pair<std::string, std::string>> chaves;
  chaves.reserve(robos.size());
  for (Robo& r : robos) {
    std::vector<std::string> partes = dividir(r.rel, "\\");
    r.nome = sem_extensao(partes.back());
    partes.pop_back();
    r.pasta = partes.empty() ? "(raiz)" : juntar(partes, "\\");
    r.n = static_cast<int>(r.terminais.size());
  }
  std::vector<size_t> ordem(robos.size());
  for (size_t i = 0; i < ordem.size(); ++i) {
    ordem[i] = i;
    chaves.emplace_back(minusculas(robos[i].pasta), minusculas(robos[i].nome));
  }
  std::stable_sort(ordem.begin(), ordem.end(), [&](size_t a, size_t b) { return chaves[a] < chaves[b]; });
  std::vector<Robo> r;
  r.reserve(robos.size());
  for (size_t i : ordem) r.push_back(std::move(robos[i]));
  return r;
}

std::vector<Pasta> pastas(const std::vector<Robo>& lista, int n_terminais) {
  std::vector<Pasta> grupos;
  std::map<std::string, size_t> por_pasta;
  for (const Robo& r : lista) {
    auto [it, novo] = por_pasta.try_emplace(r.pasta, grupos.size());
    if (novo) grupos.push_back(Pasta{r.pasta, 0, 0});
    Pasta& g = grupos[it->second];
    ++g.robos;
    if (r.n < n_terminais) ++g.incompletos;
  }
  std::vector<std::pair<std::string, Pasta>> ch;
  for (auto& g : grupos) ch.emplace_back(minusculas(g.pasta), std::move(g));
  std::stable_sort(ch.begin(), ch.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Pasta> r;
  for (auto& c : ch) r.push_back(std::move(c.second));
  return r;
}

void _gravar(const fs::path& destino, std::string_view conteudo) { plataforma::gravar_atomico(destino, conteudo); }

int limpar_temporarios(const Terminais& terminais) {
  int n = 0;
  for (const auto& t : terminais) {
    const fs::path raiz = experts(t);
    std::error_code ec;
    if (!fs::is_directory(raiz, ec)) continue;
    percorrer(
        raiz, "", [](const fs::path&, const std::string&) {}, {},
        [&](const fs::path& pasta) { n += plataforma::limpar_temporarios(pasta); });
  }
  return n;
}

// ===========================================================================
// Installation and compilation

std::string instalar(const Terminais& terminais, std::string_view nome_recebido, std::string_view conteudo,
                     std::string_view pasta, bool substituir) {
  if (terminais.empty()) throw ErroRobo(SEM_TERMINAL);
  const std::string nome = reduzir(nome_recebido);
  const std::string rel = caminho_seguro(std::string(pasta) + "\\" + nome);
  if (conteudo.empty()) throw ErroRobo(nome + ": arquivo vazio");
  if (conteudo.size() > TAMANHO_MAX) throw ErroRobo(nome + ": arquivo grande demais para um robo (.ex5)");
  recusar_link(terminais, rel);
  std::vector<fs::path> destinos;
  for (const auto& t : terminais) destinos.push_back(no_terminal(t, rel));
  if (!substituir)
    for (const auto& d : destinos)
      if (existe(d) && plataforma::ler_arquivo(d) != conteudo)
        throw ErroRobo("ja existe um robo " + rel + " diferente deste; marque 'substituir' para trocar");
  for (const auto& d : destinos) _gravar(d, conteudo);
  return rel;
}

std::optional<std::string> ja_instalado(const Terminais& terminais, std::string_view pasta, std::string_view nome) {
  const std::string rel = caminho_seguro(std::string(pasta) + "\\" + reduzir(nome));
  if (terminais.empty()) return std::nullopt;
  for (const auto& t : terminais)
    if (passa_por_link(t, rel) || !arquivo_regular(no_terminal(t, rel))) return std::nullopt;
  return rel;
}

namespace {

// The classes already seen, one table per thread.
struct ClassesVistas {
  std::unordered_map<char32_t, char> visto;
};

// What the pattern sees of one character of the decoded text, as one ASCII
// byte: a blank, a word character or anything else.
char classe(char32_t cp) {
  static const Regex branco("\\s"), palavra("\\w");
  auto& visto = plataforma::por_thread<ClassesVistas>().visto;
  auto it = visto.find(cp);
  if (it != visto.end()) return it->second;
  std::string u;
  anexar_utf8(u, cp);
  const char c = branco.casa_inteiro(u) ? ' ' : palavra.casa_inteiro(u) ? 'a' : '!';
  visto.emplace(cp, c);
  return c;
}

// The source's bytes with every character that is not ASCII replaced, byte
// for byte, by the ASCII stand-in of its class: what the switch's pattern
// finds in it is what it finds in the decoded text, at the same byte
// offsets as in the original. `latin1` reads each byte as one character;
// otherwise bytes that are no UTF-8 (the decoding's replacement characters)
// and the mark become "!".
std::string sombra(std::string_view c, bool latin1) {
  std::string s(c);
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(c[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t n = 1;
    char32_t cp = b;
    if (!latin1) {
      n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (n == 1 || i + n > c.size() || !utf8_valido(c.substr(i, n))) {
        s[i++] = '!';
        continue;
      }
      cp = para_u32(c.substr(i, n))[0];
    }
    std::fill(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(i + n), classe(cp));
    i += n;
  }
  return s;
}

}  // namespace

std::pair<std::string, bool> desligar_log_sqx(std::string_view conteudo) {
  const bool utf16 = conteudo.size() >= 2 && ((static_cast<unsigned char>(conteudo[0]) == 0xFF &&
                                                static_cast<unsigned char>(conteudo[1]) == 0xFE) ||
                                               (static_cast<unsigned char>(conteudo[0]) == 0xFE &&
                                                static_cast<unsigned char>(conteudo[1]) == 0xFF));
  if (utf16) {
    std::string texto = parametros_mq5::decodificar(conteudo);
    const auto achados = re_log_sqx().todos(texto);
    if (achados.empty()) return {std::string(conteudo), false};
    for (const auto& m : achados) texto[m.fim(1)] = '0';
    return {"\xFF\xFE" + utf8_para_utf16le(texto), true};
  }
  // Found as in the decoded text, changed in the original bytes: nothing but
  // the digit moves, whatever the encoding.
  const bool marca = conteudo.substr(0, 3) == "\xEF\xBB\xBF";
  const bool latin1 = !marca && !utf8_valido(conteudo);
  const std::string s = sombra(conteudo, latin1);
  const auto achados = re_log_sqx().todos(s);
  if (achados.empty()) return {std::string(conteudo), false};
  std::string out(conteudo);
  for (const auto& m : achados) out[m.fim(1)] = '0';
  return {std::move(out), true};
}

void _rodar_compilador(const std::vector<std::string>& cmd, double tempo) {
  plataforma::Abertura a;
  a.argumentos = cmd;
  a.janela = plataforma::Janela::SEM_JANELA;
  a.saida_nula = true;
  std::unique_ptr<plataforma::Processo> p;
  try {
    p = plataforma::sistema().abrir(a);
  } catch (const ErroSO& e) {
    throw ErroRobo("nao consegui abrir o compilador do MT5 (" + descricao(e) + ")");
  }
  if (p->esperar(tempo)) return;
  try {
    plataforma::sistema().encerrar(p->pid());
  } catch (const plataforma::ErroProcesso&) {
    // It ended on its own meanwhile.
  }
  // Collected before the work files go, so no compiler outlives the call.
  p->esperar(30);
  throw ErroRobo("a compilacao passou de 5 minutos e foi cancelada");
}

namespace {

// Lines split at CR LF, LF or CR.
std::vector<std::string> linhas_crlf(std::string_view t) {
  std::vector<std::string> v;
  size_t i = 0, ini = 0;
  while (i < t.size()) {
    if (t[i] == '\r' || t[i] == '\n') {
      v.emplace_back(t.substr(ini, i - ini));
      i += (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ? 2 : 1;
      ini = i;
    } else {
      ++i;
    }
  }
  if (ini < t.size()) v.emplace_back(t.substr(ini));
  return v;
}

bool tem_marca_utf16(std::string_view b, bool& le) {
  if (b.size() < 2) return false;
  const auto b0 = static_cast<unsigned char>(b[0]), b1 = static_cast<unsigned char>(b[1]);
  if (b0 == 0xFF && b1 == 0xFE) return le = true, true;
  if (b0 == 0xFE && b1 == 0xFF) return le = false, true;
  return false;
}

}  // namespace

std::string _erros_do_log(const fs::path& log, std::size_t n) {
  std::string bytes;
  try {
    bytes = plataforma::ler_arquivo(log);
  } catch (const ErroSO&) {
    return {};
  }
  bool le = true;
  const std::string texto =
      tem_marca_utf16(bytes, le) ? utf16_substituindo(std::string_view(bytes).substr(2), le) : utf8_substituindo(bytes);
  static const Regex erro("\\berror\\b", Regex::SEM_CAIXA, 100000);
  static const Regex caminho("^.*?[\\\\/]([^\\\\/]+\\.mq5)", 0, 100000);
  std::vector<std::string> achadas;
  for (const std::string& linha : linhas_crlf(texto)) {
    if (achadas.size() >= n) break;
    try {
      if (!erro.procurar(linha) || minusculas(linha).find("0 error") != std::string::npos) continue;
    } catch (const ErroArgumento&) {
      continue;
    }
    std::string l = aparar(linha);
    try {
      if (auto m = caminho.casar_em(l, 0)) l = m->grupo(1) + l.substr(m->fim());
    } catch (const ErroArgumento&) {
    }
    achadas.push_back(prefixo_cp(l, 200));
  }
  return juntar(achadas, " | ");
}

std::string compilar(const fs::path& terminal, std::string_view nome_recebido, std::string_view conteudo,
                     double tempo) {
  const std::string nome = reduzir(nome_recebido);
  caminho_seguro(std::string(PASTA_COMPILAR) + "\\" + nome, ".mq5");
  if (conteudo.empty()) throw ErroRobo(nome + ": arquivo vazio");
  if (conteudo.size() > TAMANHO_MAX) throw ErroRobo(nome + ": arquivo grande demais para um robo (.mq5)");
  const fs::path compilador = plataforma::caminho_windows(terminal, COMPILADOR);
  if (!arquivo_regular(compilador))
    throw ErroRobo("o compilador do MT5 nao foi achado em " + plataforma::texto_utf8(fs::absolute(compilador)));
  const fs::path fonte = no_terminal(terminal, std::string(PASTA_COMPILAR) + "\\tv_compilar.mq5");
  const fs::path saida = fs::path(fonte).replace_extension(".ex5");
  // The work files are written and removed: never behind a link.
  if (passa_por_link(terminal, std::string(PASTA_COMPILAR) + "\\tv_compilar.mq5") ||
      passa_por_link(terminal, std::string(PASTA_COMPILAR) + "\\tv_compilar.ex5"))
    throw ErroRobo(nome + ": a pasta de compilacao " + PASTA_COMPILAR +
                   " passa por um link (atalho) dentro da pasta Experts; apague o link para compilar");

  std::lock_guard<std::mutex> g(_trava_compilar);
  const fs::path log = plataforma::criar_arquivo_temporario("tv_compilar_", ".log");
  auto limpar = [&] {
    std::error_code ec;
    for (const auto& p : {fonte, saida, log}) fs::remove(p, ec);
  };
  try {
    _gravar(fonte, conteudo);
    const double inicio = plataforma::agora();
    _rodar_compilador({plataforma::texto_utf8(fs::absolute(compilador)), "/portable",
                       "/compile:" + plataforma::texto_utf8(fs::absolute(fonte)),
                       "/log:" + plataforma::texto_utf8(log)},
                      tempo);
    const std::optional<double> feito = plataforma::modificado_em(saida);
    if (!feito || *feito < inicio - 2 || !arquivo_regular(saida)) {
      const std::string motivo = substituir(_erros_do_log(log), "tv_compilar.mq5", nome);
      throw ErroRobo(nome + ": nao compilou" + (motivo.empty() ? " (veja no MetaEditor do T1)" : " (" + motivo + ")"));
    }
    std::string ex5 = plataforma::ler_arquivo(saida);
    limpar();
    return ex5;
  } catch (...) {
    limpar();
    throw;
  }
}

// ===========================================================================
// Copy, settings files and first tests

int copiar_para_todos(const Terminais& terminais, std::string_view rel_recebido) {
  const std::string rel = caminho_seguro(rel_recebido);
  recusar_link(terminais, rel);
  std::vector<fs::path> candidatos;
  for (const auto& t : terminais) candidatos.push_back(no_terminal(t, rel));
  auto fonte = std::find_if(candidatos.begin(), candidatos.end(), arquivo_regular);
  if (fonte == candidatos.end()) throw ErroRobo("este robo nao esta em nenhum MT5 de teste");
  const std::string bytes = plataforma::ler_arquivo(*fonte);
  std::vector<fs::path> faltando;
  for (const auto& c : candidatos)
    if (!arquivo_regular(c)) faltando.push_back(c);
  for (const auto& c : faltando) _gravar(c, bytes);
  return static_cast<int>(faltando.size());
}

namespace {

bool digitos(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// An integer text (sign, then digits) as JSON: a 64-bit integer when it fits,
// else its canonical digit text.
Json inteiro(std::string_view s) {
  bool negativo = s.front() == '-';
  if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
  size_t zeros = s.find_first_not_of('0');
  std::string_view d = zeros == std::string_view::npos ? std::string_view("0") : s.substr(zeros);
  std::string texto = (negativo && d != "0" ? "-" : "") + std::string(d);
  if (auto v = ler_inteiro(texto)) return *v;
  return texto;
}

}  // namespace

Json _tipado(std::string_view v) {
  // Most texts have nothing to trim: look at the end bytes before copying.
  auto pode_ser_branco = [](unsigned char c) { return c >= 0x80 || c <= 0x20; };
  std::string aparado;
  std::string_view s = v;
  if (!s.empty() &&
      (pode_ser_branco(static_cast<unsigned char>(s.front())) || pode_ser_branco(static_cast<unsigned char>(s.back())))) {
    aparado = aparar(s);
    s = aparado;
  }
  if (s.size() == 4 || s.size() == 5) {
    const std::string baixo = minusculas_ascii(s);
    if (baixo == "true") return true;
    if (baixo == "false") return false;
  }
  std::string_view corpo = s;
  if (!corpo.empty() && (corpo.front() == '+' || corpo.front() == '-')) corpo.remove_prefix(1);
  if (digitos(corpo)) {
    if (auto n = ler_inteiro(s)) return *n;
    return inteiro(s);
  }
  OpcoesDecimal so_decimal;
  so_decimal.palavras = false;
  if (auto x = ler_decimal(s, so_decimal)) return *x;
  return std::string(s);
}

namespace {

bool nome_de_input(std::string_view n) {
  if (n.empty() || n.size() > 63) return false;
  auto letra = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letra(n[0])) return false;
  for (char c : n.substr(1))
    if (!letra(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

}  // namespace

Json ler_set(std::string_view conteudo) {
  bool le = true;
  std::string texto;
  if (tem_marca_utf16(conteudo, le)) {
    texto = utf16_para_utf8(conteudo.substr(2), le);
  } else {
    std::string_view c = conteudo;
    if (c.substr(0, 3) == "\xEF\xBB\xBF") c.remove_prefix(3);
    texto = utf8_substituindo(c);
  }
  Json p = Json::object();
  for (const std::string& bruta : linhas_crlf(texto)) {
    const std::string linha = aparar(bruta);
    if (linha.empty() || linha[0] == ';') continue;
    const size_t eq = linha.find('=');
    if (eq == std::string::npos) continue;
    const std::string nome = aparar(std::string_view(linha).substr(0, eq));
    if (!nome_de_input(nome)) continue;
    std::string_view valor = std::string_view(linha).substr(eq + 1);
    valor = valor.substr(0, valor.find("||"));
    p[nome] = _tipado(valor);
  }
  if (p.empty()) throw ErroRobo("o .set nao tem nenhum parametro legivel");
  return p;
}

namespace {

// Why a value of the settings record does not convert.
struct NaoConverte {
  std::string motivo;
};

const Json& chave(const Json& cfg, const char* k) {
  if (!cfg.is_object() || !cfg.contains(k)) throw NaoConverte{"'" + std::string(k) + "'"};
  return cfg[k];
}

// A whole number as the settings give it: an integer, a real cut toward zero,
// a boolean as 0 or 1, or a text holding a decimal integer.
std::int64_t inteiro_cfg(const Json& cfg, const char* k) {
  const Json& v = chave(cfg, k);
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX))
    return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double x = v.get<double>();
    if (std::isfinite(x) && x > -9.2e18 && x < 9.2e18) return static_cast<std::int64_t>(x);
  }
  if (v.is_string())
    if (auto n = ler_inteiro(v.get_ref<const std::string&>())) return *n;
  throw NaoConverte{std::string(k) + " deve ser um numero inteiro: " + texto_de_valor(v)};
}

// A finite number as the settings give it: a number, a boolean as 0 or 1, or
// a text holding a decimal number.
double real_cfg(const Json& cfg, const char* k) {
  const Json& v = chave(cfg, k);
  std::optional<double> x;
  if (v.is_boolean()) x = v.get<bool>() ? 1.0 : 0.0;
  else if (v.is_number()) x = v.get<double>();
  else if (v.is_string()) x = ler_decimal(v.get_ref<const std::string&>());
  if (!x || !std::isfinite(*x)) throw NaoConverte{std::string(k) + " deve ser um numero: " + texto_de_valor(v)};
  return *x;
}

std::string data_cfg(const Json& cfg, const char* k) {
  const Json& v = chave(cfg, k);
  if (!v.is_string()) throw NaoConverte{"data deve ser AAAA.MM.DD: " + texto_de_valor(v)};
  return v.get<std::string>();
}

// The label of a first test: the robot file's stem, every run of other
// characters than ASCII letters, digits, "_" and "-" made one "_", 50 at most.
std::string rotulo_de(const std::string& rel) {
  static const Regex outros("[^A-Za-z0-9_-]+");
  const std::string haste = sem_extensao(reduzir(rel));
  return outros.substituir(haste, "_").substr(0, 50);
}

}  // namespace

std::vector<TesteMT5> testes_iniciais(const std::vector<std::string>& rels, const Json& cfg, const Json& parametros) {
  static const Regex simbolo_ok("[A-Za-z0-9._#+$-]{1,30}");
  const std::string simbolo =
      aparar(cfg.is_object() && cfg.contains("simbolo") ? texto_de_valor(cfg["simbolo"]) : std::string());
  if (!simbolo_ok.casa_inteiro(simbolo)) throw ErroRobo("ativo invalido (ex.: NAS100.r)");
  std::vector<TesteMT5> testes;
  for (const auto& r : rels) {
    const std::string rel = caminho_seguro(r);
    try {
      CamposTeste c;
      c.robo = rel;
      c.simbolo = simbolo;
      c.periodo = texto_de_valor(chave(cfg, "periodo"));
      c.inicio = data_cfg(cfg, "inicio");
      c.fim = data_cfg(cfg, "fim");
      c.modelo = inteiro_cfg(cfg, "modelo");
      c.deposito = real_cfg(cfg, "deposito");
      c.alavancagem = inteiro_cfg(cfg, "alavancagem");
      if (parametros.is_object())
        for (auto it = parametros.begin(); it != parametros.end(); ++it) c.parametros[it.key()] = it.value();
      c.rotulo = rotulo_de(rel);
      testes.emplace_back(std::move(c));
    } catch (const NaoConverte& e) {
      throw ErroRobo("configuracao do teste invalida: " + e.motivo);
    } catch (const ErroValor& e) {
      throw ErroRobo("configuracao do teste invalida: " + std::string(e.what()));
    }
  }
  return testes;
}

// ===========================================================================
// Recycle bin

Json Remocao::json() const {
  Json o = Json::object();
  o["lote"] = lote;
  o["removidos"] = lista(removidos);
  o["presos"] = lista(presos);
  o["nao_achados"] = lista(nao_achados);
  o["invalidos"] = lista(invalidos);
  Json f = Json::array();
  for (const auto& x : falharam) {
    Json e = Json::object();
    e["robo"] = x.robo;
    e["erro"] = x.erro;
    f.push_back(std::move(e));
  }
  o["falharam"] = std::move(f);
  return o;
}

Json Lote::json() const {
  Json o = Json::object();
  o["lote"] = lote;
  o["robos"] = lista(robos);
  return o;
}

Json Apagados::json() const {
  Json o = Json::object();
  o["lotes"] = lotes;
  o["robos"] = robos;
  return o;
}

Json Restauracao::json() const {
  Json o = Json::object();
  o["voltaram"] = lista(voltaram);
  o["ficaram"] = lista(ficaram);
  return o;
}

fs::path lixeira_de(const fs::path& terminal) {
  return plataforma::caminho_windows(terminal, "MQL5\\" + std::string(PASTA_LIXEIRA));
}

void _mover(const fs::path& origem, const fs::path& destino) {
  if (destino.has_parent_path()) plataforma::criar_pastas(destino.parent_path());
  plataforma::mover(origem, destino);
}

Remocao remover(const Terminais& terminais, const std::vector<std::string>& rels, const std::set<std::string>& em_uso) {
  if (terminais.empty()) throw ErroRobo(SEM_TERMINAL);
  Remocao r;
  r.lote = plataforma::formatar_hora_local(plataforma::agora(), "%Y%m%d_%H%M%S");
  auto [validos, invalidos] = separar_validos(rels);
  r.invalidos = std::move(invalidos);
  for (const std::string& rel : validos) {
    if (em_uso.count(minusculas(rel))) {
      r.presos.push_back(rel);
      continue;
    }
    bool achado = false;
    std::optional<std::string> falha;
    for (const auto& t : terminais) {
      const fs::path origem = no_terminal(t, rel);
      if (passa_por_link(t, rel)) {
        // Not the terminal's file: what lies behind the link stays put.
        falha = "passa por um link (atalho) dentro da pasta Experts de " + nome_do_terminal(t) +
                "; o que esta atras dele nao foi mexido";
        continue;
      }
      if (!arquivo_regular(origem)) continue;
      const fs::path destino = plataforma::caminho_windows(lixeira_de(t), r.lote + "\\" + rel);
      if (plataforma::passa_por_link(lixeira_de(t).parent_path(), destino)) {
        // The bin (or the batch's folder) leads out of the terminal.
        falha = "a lixeira de " + nome_do_terminal(t) + " (MQL5\\" + PASTA_LIXEIRA +
                ") passa por um link (atalho); o robo ficou onde estava";
        continue;
      }
      try {
        _mover(origem, destino);
        achado = true;
      } catch (const ErroSO& e) {
        // The same robot removed twice within one second meets its first
        // copy in the batch: that copy is kept, this one stays in place.
        falha = e.codigo() == EEXIST ? "o lote " + r.lote + " da lixeira ja tem esse robo (removido neste mesmo "
                                       "segundo); tente de novo daqui a pouco"
                                     : descricao(e);
      } catch (const fs::filesystem_error& e) {
        falha = e.code().message();
      }
    }
    if (falha) r.falharam.push_back({rel, *falha});
    else if (achado) r.removidos.push_back(rel);
    else r.nao_achados.push_back(rel);
  }
  return r;
}

namespace {

// The batch folders of a terminal's bin (exact `_LOTE` names), or none when
// the terminal has no bin or its bin is a link. Raises ErroSO when the bin
// cannot be read.
std::vector<fs::path> lotes_de(const fs::path& terminal) {
  const fs::path bin = lixeira_de(terminal);
  std::error_code ec;
  if (plataforma::eh_link(bin) || !fs::is_directory(bin, ec)) return {};
  std::vector<fs::path> v;
  for (const auto& p : entradas(bin).pastas)
    if (re_lote().casa_inteiro(nome_de(p))) v.push_back(p);
  return v;
}

// The robot paths of the `.ex5` files at any depth of a batch folder.
std::vector<std::string> robos_do_lote(const fs::path& lote) {
  std::vector<std::string> v;
  percorrer(lote, "", [&](const fs::path& c, const std::string& rel) {
    if (eh_ex5(nome_de(c))) v.push_back(rel);
  });
  return v;
}

// Raises ErroRobo, before a deletion or a restore touches anything, when
// the bin of `terminal` is a link, or when one of its batch folders that
// `lote` names (every one when none) is a link or holds one at any depth:
// what lies behind a link is not the terminal's (`remove_all` on Windows
// would even walk into a junction). Raises ErroSO when a folder of a batch
// cannot be read.
void recusar_link_na_lixeira(const fs::path& terminal, const std::optional<std::string>& lote) {
  const fs::path bin = lixeira_de(terminal);
  const std::string depois = "; nada foi apagado nem restaurado. Apague o link e tente de novo";
  if (plataforma::eh_link(bin))
    throw ErroRobo("a lixeira de " + nome_do_terminal(terminal) + " (MQL5\\" + PASTA_LIXEIRA +
                   ") e um link (atalho) para outra pasta" + depois);
  std::error_code ec;
  if (!fs::is_directory(bin, ec)) return;
  // Every entry, links and all: `entradas` would pass a linked batch over.
  for (fs::directory_iterator it(bin, ec), fim; !ec && it != fim; it.increment(ec)) {
    const std::optional<std::string> nome = plataforma::texto_utf8_valido(it->path().filename());
    if (!nome || !re_lote().casa_inteiro(*nome) || (lote && *nome != *lote)) continue;
    if (plataforma::tem_link(it->path()))
      throw ErroRobo("o lote " + *nome + " da lixeira de " + nome_do_terminal(terminal) +
                     " passa por um link (atalho)" + depois);
  }
  if (ec) throw ErroSO("nao foi possivel ler a pasta " + plataforma::texto_utf8(bin) + ": " + ec.message(), ec.value());
}

}  // namespace

std::vector<Lote> lixeira(const Terminais& terminais) {
  std::map<std::string, std::set<std::string>, std::greater<>> por_lote;
  for (const auto& t : terminais)
    for (const auto& l : lotes_de(t)) {
      const auto robos = robos_do_lote(l);
      if (!robos.empty()) por_lote[nome_de(l)].insert(robos.begin(), robos.end());
    }
  std::vector<Lote> r;
  for (auto& [nome, robos] : por_lote) {
    Lote l{nome, std::vector<std::string>(robos.begin(), robos.end())};
    ordenar_sem_caixa(l.robos);
    r.push_back(std::move(l));
  }
  return r;
}

Apagados apagar_de_vez(const Terminais& terminais, const std::optional<std::string>& lote) {
  if (lote && !re_lote().casa_inteiro(*lote)) throw ErroRobo("lote da lixeira invalido");
  for (const auto& t : terminais) recusar_link_na_lixeira(t, lote);
  std::set<std::string> lotes;
  std::set<std::pair<std::string, std::string>> robos;
  for (const auto& t : terminais)
    for (const auto& l : lotes_de(t)) {
      const std::string nome = nome_de(l);
      if (lote && nome != *lote) continue;
      for (const auto& rel : robos_do_lote(l)) robos.emplace(nome, minusculas(rel));
      std::error_code ec;
      fs::remove_all(l, ec);
      if (ec)
        throw ErroSO("nao foi possivel apagar " + plataforma::texto_utf8(l) + ": " + ec.message(), ec.value());
      lotes.insert(nome);
    }
  if (lote && lotes.empty()) throw ErroRobo("esse lote nao esta mais na lixeira");
  return Apagados{static_cast<int>(lotes.size()), static_cast<int>(robos.size())};
}

Restauracao restaurar(const Terminais& terminais, const std::optional<std::string>& lote) {
  const std::string nome = lote.value_or("");
  if (!re_lote().casa_inteiro(nome)) throw ErroRobo("lote da lixeira invalido");
  for (const auto& t : terminais) recusar_link_na_lixeira(t, nome);
  std::set<std::string> voltaram, ficaram;
  for (const auto& t : terminais) {
    const fs::path pasta = lixeira_de(t) / nome;
    std::error_code ec;
    if (!fs::is_directory(pasta, ec)) continue;
    std::vector<std::pair<fs::path, std::string>> arquivos;
    percorrer(pasta, "", [&](const fs::path& c, const std::string& rel) { arquivos.emplace_back(c, rel); });
    for (const auto& [caminho, rel] : arquivos) {
      fs::path destino;
      try {
        destino = no_terminal(t, rel);
      } catch (const ErroArgumento&) {
        ficaram.insert(rel);  // a name that no Windows path can hold
        continue;
      }
      if (existe(destino) || passa_por_link(t, rel)) {
        ficaram.insert(rel);
        continue;
      }
      _mover(caminho, destino);
      voltaram.insert(rel);
    }
    std::vector<fs::path> vazias;
    percorrer(
        pasta, "", [](const fs::path&, const std::string&) {}, {}, [&](const fs::path& p) { vazias.push_back(p); });
    std::stable_sort(vazias.begin(), vazias.end(), [](const fs::path& a, const fs::path& b) {
      return a.native().size() > b.native().size();
    });
    for (const auto& p : vazias) fs::remove(p, ec);
  }
  Restauracao r;
  for (const auto& v : voltaram)
    if (!ficaram.count(v)) r.voltaram.push_back(v);
  r.ficaram.assign(ficaram.begin(), ficaram.end());
  ordenar_sem_caixa(r.voltaram);
  ordenar_sem_caixa(r.ficaram);
  return r;
}

}  // namespace quorvex::robos
