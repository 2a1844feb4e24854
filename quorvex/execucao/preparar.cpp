/*
 * Finds MT5 installations on disk and turns one into numbered test terminals that a later run can
 * refresh in place. Folder texts are compared through chave_pasta, which ties an origin.txt entry,
 * a candidate installation and the destination check to one rule. A job enters through comecar,
 * which checks the request and marks the record as running before _rodar calls preparar_um for one
 * terminal after another. Each terminal gets the marker, the tree copies, the empty folders and
 * the settings that turn trading off, in that order. Progress lives in _estado under _lock, while
 * trava_fio_ covers the thread handle.
 */
#include "quorvex/execucao/preparar.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quorvex/execucao/mcp_config.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex::preparar {

namespace fs = std::filesystem;

// Entries must be lower case, because preparar_um lower-cases a folder name before looking it up
// here. The whole mql5 folder is left out, and the wanted parts of it come from the data folder
// instead.
const std::set<std::string> NAO_COPIAR = {"config",   "config_testes", "history", "mql4",    "logs",  "downloads",
                                          "tester",   "profiles",      "bases",   "reports", "mql5"};
const std::vector<std::string> MQL5_SUBPASTAS = {"Include", "Libraries", "Indicators"};

namespace {

const registro::Registro LOG("quorvex");

using plataforma::caminho_windows;
using plataforma::texto_utf8;

// The error_code form keeps a path that cannot be examined from throwing; it simply answers false,
// like a missing folder.
bool e_pasta(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool existe(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string completo(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  // When no absolute path can be formed, the path is shown as it was given, so building a message
  // or a progress text does not fail here.
  return texto_utf8(ec ? p : a);
}

// The entries of a folder, raising ErroSO when it cannot be listed.
std::vector<fs::directory_entry> listar(const fs::path& pasta) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  // The loop uses increment(ec) because ++ would throw the library's own exception instead of
  // ErroSO. A failure midway also ends the loop, so ec is tested after it and a partial list is
  // never returned.
  for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) out.push_back(*it);
  if (ec) throw ErroSO("nao foi possivel listar " + texto_utf8(pasta) + ": " + ec.message(), ec.value());
  return out;
}

// The Windows written form of a path text: "\" separators, runs collapsed
// (a network path keeps its leading "\\"), "." parts gone, no trailing
// separator but after a drive root; ".." and letter case untouched.
std::string forma_windows(std::string_view caminho) {
  std::string s = substituir(caminho, "/", "\\");
  std::string prefixo;
  size_t i = 0;
  // Exactly two leading separators mark a network path; three or more collapse to a single one. So
  // "//srv/a//b/" becomes "\\srv\a\b", while "///a" becomes "\a".
  if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\' && (s.size() == 2 || s[2] != '\\')) {
    prefixo = "\\\\";
    i = 2;
  } else {
    if (s.size() >= 2 && s[1] == ':') {
      prefixo = s.substr(0, 2);
      i = 2;
    }
    // The root separator has to be recorded here, since the split below drops empty parts. It
    // keeps "C:\x" apart from "C:x", which has no separator after the drive.
    if (i < s.size() && s[i] == '\\') prefixo += '\\';
  }
  std::vector<std::string> partes;
  for (const std::string& p : dividir(std::string_view(s).substr(i), "\\"))
    if (!p.empty() && p != ".") partes.push_back(p);
  std::string r = prefixo + juntar(partes, "\\");
  // A text with nothing left, such as "" or "./", becomes "." and not an empty path.
  return r.empty() ? "." : r;
}

#ifndef _WIN32
// Seconds and nanoseconds are joined in one 64-bit integer so that two file times compare exactly,
// without the rounding a double would bring.
int64_t ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }
#endif

}  // namespace

std::string chave_pasta(std::string_view caminho) {
  // "C:/MT5/" and "c:\mt5" both give "c:\mt5", and "C:\" gives "c:". Any two paths compared in
  // this code must both pass through here.
  std::string s = minusculas(forma_windows(caminho));
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

std::string _ler_texto(const fs::path& arq) {
  std::string bytes = plataforma::ler_arquivo(arq);
  // The view points into bytes, so the string must stay alive until the decoding below has
  // returned.
  std::string_view b(bytes);
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE)
    return utf16_substituindo(b.substr(2), true);
  if (b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
  return utf8_substituindo(b);
}

// ------------------------------------------------------------------ discovery

std::map<std::string, fs::path> pastas_de_dados(const std::optional<fs::path>& appdata) {
  fs::path raiz = appdata ? *appdata : plataforma::caminho_utf8(plataforma::ambiente("APPDATA").value_or(""));
  fs::path base = caminho_windows(raiz, "MetaQuotes\\Terminal");
  std::map<std::string, fs::path> mapa;
  // A PC without this folder is a normal case: achar_instalacoes then finds no data folder for any
  // candidate and can still report portable ones.
  if (!e_pasta(base)) return mapa;
  for (const auto& entrada : listar(base)) {
    fs::path origem = caminho_windows(entrada.path(), "origin.txt");
    std::error_code ec;
    if (!fs::is_regular_file(origem, ec)) continue;
    std::string texto;
    try {
      texto = _ler_texto(origem);
    } catch (const ErroSO&) {
      // One unreadable origin.txt costs only its own entry; the other data folders are still
      // mapped.
      continue;
    }
    texto = aparar(texto);
    size_t a = texto.find_first_not_of('\0');
    // NULs are cut from both ends but kept in the middle. For a NUL, "C:\MT5" and a NUL, a is 1
    // and the last index is 6, so 6 characters are taken.
    texto = a == std::string::npos ? std::string() : texto.substr(a, texto.find_last_not_of('\0') - a + 1);
    if (texto.empty()) continue;
    // The key is normalised in the same way as the candidate's key in achar_instalacoes, so a
    // difference in case or slashes does not break the pairing.
    mapa[chave_pasta(texto)] = entrada.path();
  }
  return mapa;
}

Json Instalacao::para_json() const {
  Json j = Json::object();
  j["nome"] = nome;
  j["instalacao"] = instalacao;
  j["dados"] = dados;
  j["tem_login"] = tem_login;
  return j;
}

std::vector<Instalacao> achar_instalacoes(const std::optional<std::vector<fs::path>>& raizes,
                                          const std::optional<fs::path>& appdata,
                                          const std::optional<std::vector<std::string>>& ignorar) {
  std::vector<fs::path> rs;
  // A list that was passed in replaces the environment roots even when it is empty, in which case
  // nothing is found.
  if (raizes) {
    rs = *raizes;
  } else {
    for (const char* var : {"ProgramFiles", "ProgramFiles(x86)"})
      if (auto v = plataforma::ambiente(var); v && !v->empty()) rs.push_back(plataforma::caminho_utf8(*v));
  }
  const std::map<std::string, fs::path> dados = pastas_de_dados(appdata);
  // Both sets hold folder keys, and listados lives across all roots, so a folder reached again
  // through a repeated root is reported once.
  std::set<std::string> ignorados, listados;
  if (ignorar)
    for (const auto& t : *ignorar) ignorados.insert(chave_pasta(t));
  std::vector<Instalacao> out;
  for (const fs::path& raiz : rs) {
    if (!e_pasta(raiz)) continue;
    std::vector<std::pair<std::string, std::string>> nomes;  // (lower-cased, as spelled)
    for (const auto& e : listar(raiz)) {
      std::string n = texto_utf8(e.path().filename());
      nomes.emplace_back(minusculas(n), n);
    }
    // On a file system that tells case apart, two names can be equal in lower case; the stable
    // sort leaves those in listing order.
    std::stable_sort(nomes.begin(), nomes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [minus, nome] : nomes) {
      // The path is built from the original spelling; the lower-cased name serves only for
      // sorting.
      const fs::path cand = raiz / plataforma::caminho_utf8(nome);
      std::error_code ec;
      if (!fs::is_regular_file(caminho_windows(cand, EXE), ec)) continue;
      const std::string chave = chave_pasta(texto_utf8(cand));
      if (listados.count(chave) || ignorados.count(chave) || existe(caminho_windows(cand, MARCA))) continue;
      listados.insert(chave);
      auto d = dados.find(chave);
      // A data folder that names this installation takes precedence, even when the installation
      // also has its own config folder.
      const bool portatil = d == dados.end() && e_pasta(caminho_windows(cand, "config"));
      Instalacao i;
      i.nome = nome;
      i.instalacao = texto_utf8(cand);
      if (d != dados.end()) {
        i.dados = texto_utf8(d->second);
        i.tem_login = e_pasta(caminho_windows(d->second, "config"));
      } else if (portatil) {
        i.dados = i.instalacao;
        // No second look at the disk is needed: portatil is true only when the config folder was
        // found.
        i.tem_login = true;
      }
      out.push_back(std::move(i));
    }
  }
  return out;
}

int sugerir_quantos(const MedirPC& medir) {
  InfoPC i = medir ? medir() : info();
  // A suggestion of 0 becomes 1 and one of 40 becomes 16, so the answer is always a count that
  // comecar accepts.
  return std::max(1, std::min(MAX_COPIAS, i.terminais_sugeridos()));
}

// ------------------------------------------------------------------ one test terminal

int _copiar_arvore(const fs::path& origem, const fs::path& destino, const Pular& pular, std::vector<std::string>* erros,
                   const Parar& parar) {
  if (!e_pasta(origem)) return 0;
  int copiados = 0;
  // Paths on the stack are relative to origem, and the empty path stands for the root. An explicit
  // stack keeps deep trees from using up the call stack.
  std::vector<fs::path> pilha{fs::path()};
  while (!pilha.empty()) {
    const fs::path rel = std::move(pilha.back());
    pilha.pop_back();
    // Joining with an empty path would add a trailing separator, so the root is taken as it is.
    const fs::path pasta = rel.empty() ? origem : origem / rel;
    std::vector<std::string> pastas, arquivos;
    {
      std::error_code ec;
      fs::directory_iterator it(pasta, ec), fim;
      bool legivel = !ec;
      for (; !ec && it != fim; it.increment(ec)) {
        std::error_code ec2;
        // symlink_status looks at the link itself. A plain status call would follow it and report
        // the target's kind, and the test below could not recognise a link.
        fs::file_status st = it->symlink_status(ec2);
        if (ec2 || fs::is_symlink(st)) continue;  // a link is never followed
        std::string n = texto_utf8(it->path().filename());
        if (fs::is_directory(st))
          pastas.push_back(std::move(n));
        else if (fs::is_regular_file(st))
          arquivos.push_back(std::move(n));
      }
      // This comes before the target folder is created, so a listing that fails halfway leaves
      // neither an empty folder nor a partial copy of that level.
      if (!legivel || ec) continue;  // a folder that cannot be listed is passed over
    }
    const fs::path alvo = rel.empty() ? destino : caminho_windows(destino, texto_utf8(rel));
    plataforma::criar_pastas(alvo);
    std::sort(pastas.begin(), pastas.end());
    std::sort(arquivos.begin(), arquivos.end());  // a fixed order, so errors come in the same order each time
    // Pushing in reverse makes the stack give the names back in sorted order: for a and b, b is
    // pushed first and a is popped first, with its whole subtree done before b.
    for (auto p = pastas.rbegin(); p != pastas.rend(); ++p) {
      fs::path sub = rel / plataforma::caminho_utf8(*p);
      if (pular && pular(sub)) continue;
      pilha.push_back(std::move(sub));
    }
    for (const std::string& nome : arquivos) {
      // The question is asked outside the try block, so the interruption leaves the function
      // instead of being noted as a failed file. Files already copied stay in place.
      if (parar && parar()) throw Interrompido("copia interrompida");
      const fs::path de = pasta / plataforma::caminho_utf8(nome);
      try {
        const fs::path para = caminho_windows(alvo, nome);
#ifndef _WIN32
        struct stat sd {}, sp {};
        if (::stat(de.c_str(), &sd) != 0) {
          int e = errno;
          throw ErroSO("nao foi possivel ler " + texto_utf8(de) + ": " + std::strerror(e), e);
        }
        // A missing target makes stat fail and is copied. With equal sizes, a target time equal to
        // or later than the source's keeps the file, while one nanosecond earlier copies it again.
        if (::stat(para.c_str(), &sp) == 0 && S_ISREG(sp.st_mode) && ns(sp.st_mtim) >= ns(sd.st_mtim) &&
            sp.st_size == sd.st_size)
          continue;
#else
        // The system's own times (100 ns steps), which the copy keeps.
        std::error_code ec;
        const std::optional<double> td = plataforma::modificado_em(de);
        const std::uintmax_t tam_de = fs::file_size(de, ec);
        if (!td || ec) throw ErroSO("nao foi possivel ler " + texto_utf8(de) + ": " + ec.message(), ec.value());
        const std::optional<double> tp = plataforma::modificado_em(para);
        // The existing target is kept only if its time, kind and size could all be read and agree;
        // any failed reading leads to a fresh copy.
        if (tp && fs::is_regular_file(para, ec) && *tp >= *td && fs::file_size(para, ec) == tam_de && !ec) continue;
#endif
        plataforma::copiar_arquivo(de, para);
        ++copiados;
      } catch (const ErroSO& e) {
        // The failure is noted and the loop goes on with the next file. Without a list to fill, it
        // is dropped silently.
        if (erros) erros->push_back(texto_utf8(de) + ": " + e.what());
      }
    }
  }
  return copiados;
}

void deixar_seguro(const fs::path& pasta) {
  plataforma::criar_pastas(caminho_windows(pasta, "config"));
  const fs::path arq = caminho_windows(pasta, "config\\common.ini");
  const bool havia = existe(arq);
  mcp_config::Lido f = havia ? mcp_config::ler(arq) : mcp_config::Lido{"", mcp_config::UTF16};
  std::string novo = mcp_config::garantir_valor(f.texto, "[Experts]", "Enabled", "0");
  // A new file is written even if the text came back unchanged. An existing one is written back in
  // the encoding it was read with.
  if (novo != f.texto || !havia) mcp_config::gravar(arq, novo, f.cod);
  mcp_config::desligar_trading(pasta);
}

int preparar_um(const fs::path& instalacao, const std::optional<fs::path>& dados, const fs::path& destino,
                std::vector<std::string>* erros, const Parar& parar) {
  // The order of the tests matters: listar throws on a folder that does not exist, so existe comes
  // first. An existing but empty folder is accepted.
  if (existe(destino) && !listar(destino).empty() && !existe(caminho_windows(destino, MARCA)))
    throw ErroPreparo("a pasta " + completo(destino) + " já existe e não foi criada pela plataforma; escolha outra");
  plataforma::criar_pastas(destino);
  // The marker first: a preparation cut short is then completed by the next.
  plataforma::gravar_atomico(caminho_windows(destino, MARCA), "copia de teste de " + completo(instalacao) + "\r\n");
  auto fora = [](const fs::path& rel) {
    // An empty parent path means the folder lies directly in the installation. "Logs" is therefore
    // skipped, but a folder named "history" deeper in the tree is copied.
    return rel.parent_path().empty() && NAO_COPIAR.count(minusculas(texto_utf8(rel))) > 0;
  };
  int total = _copiar_arvore(instalacao, destino, fora, erros, parar);
  if (dados) {
    // The installation's own config was left out above, so the files copied here come from the
    // data folder alone.
    total += _copiar_arvore(caminho_windows(*dados, "config"), caminho_windows(destino, "config"), {}, erros, parar);
    for (const std::string& nome : MQL5_SUBPASTAS) {
      fs::path de = caminho_windows(*dados, "MQL5\\" + nome);
      if (e_pasta(de)) total += _copiar_arvore(de, caminho_windows(destino, "MQL5\\" + nome), {}, erros, parar);
    }
  }
  for (const char* rel : {"MQL5\\Experts", "MQL5\\Profiles\\Tester", "config_testes", "reports"})
    plataforma::criar_pastas(caminho_windows(destino, rel));
  // This has to follow the config copy, which can bring in the trader's common.ini with its own
  // Enabled value. Run earlier, its change could be overwritten.
  deixar_seguro(destino);
  return total;
}

// ------------------------------------------------------------------ the job

Preparador::~Preparador() {
  // The flag is set before the join so that the job stops at its next file; otherwise the
  // destructor would wait for all remaining terminals.
  sair_ = true;
  std::lock_guard<std::mutex> g(trava_fio_);
  // A std::thread destroyed while joinable ends the program. The job itself never takes
  // trava_fio_, so holding it while waiting cannot block the job.
  if (fio_.joinable()) fio_.join();
}

Json Preparador::estado() const {
  std::lock_guard<std::mutex> g(_lock);
  const Estado& e = _estado;
  Json j = Json::object();
  j["rodando"] = e.rodando;
  j["feitos"] = e.feitos;
  j["total"] = e.total;
  j["atual"] = e.atual;
  j["arquivos"] = e.arquivos;
  // With 13 errors de is 3, so entries 3 to 12 are sent; n_erros still carries the full 13.
  size_t de = e.erros.size() > 10 ? e.erros.size() - 10 : 0;
  j["erros"] = std::vector<std::string>(e.erros.begin() + static_cast<std::ptrdiff_t>(de), e.erros.end());
  j["n_erros"] = e.erros.size();
  j["terminais"] = e.terminais;
  j["mensagem"] = e.mensagem;
  // A zero fim means the job is still running, so the time is measured up to now. With a start of
  // 1000 and an end of 1042.5 the result is 42.5.
  double s = e.inicio == 0.0 ? 0.0 : (e.fim != 0.0 ? e.fim : plataforma::agora()) - e.inicio;
  j["segundos"] = static_cast<long long>(arredondar_inteiro(s));
  return j;
}

Json Preparador::comecar(const fs::path& instalacao, const std::optional<fs::path>& dados, const fs::path& destino_base,
                         int quantos, AoFim ao_fim, bool em_segundo_plano) {
  std::error_code ec;
  if (!fs::is_regular_file(caminho_windows(instalacao, EXE), ec))
    throw ErroPreparo("não achei o terminal64.exe nessa pasta do MT5");
  if (quantos < 1 || quantos > MAX_COPIAS)
    throw ErroPreparo("quantidade de MT5 de teste entre 1 e " + std::to_string(MAX_COPIAS));
  // Whole components: C:\MT5_copias is beside C:\MT5, not inside it.
  const std::string base = chave_pasta(texto_utf8(destino_base));
  const std::string inst = chave_pasta(texto_utf8(instalacao));
  // rfind from position 0 is a prefix test, and the added separator makes it match whole folder
  // names only.
  if (base == inst || base.rfind(inst + "\\", 0) == 0)
    throw ErroPreparo("a pasta das cópias não pode ficar dentro do MT5 original");
  {
    // Test and change share one lock hold, so two callers cannot both find the job idle. Assigning
    // a new Estado also clears the previous job's errors and end time.
    std::lock_guard<std::mutex> g(_lock);
    if (_estado.rodando) throw ErroPreparo("já estou preparando os MT5 de teste; espere terminar");
    Estado novo;
    novo.rodando = true;
    novo.total = quantos;
    novo.inicio = plataforma::agora();
    _estado = std::move(novo);
  }
  if (!em_segundo_plano) {
    // No lock is held at this point, because _rodar takes _lock itself and the mutex is not
    // recursive.
    _rodar(instalacao, dados, destino_base, quantos, ao_fim);
    return estado();
  }
  std::lock_guard<std::mutex> g(trava_fio_);
  if (fio_.joinable()) fio_.join();  // the last job has published its end: it is finishing
  try {
    // The arguments are captured by value because the caller's references may be gone before the
    // thread uses them. Capturing this is sound because the destructor joins the thread.
    fio_ = std::thread([this, instalacao, dados, destino_base, quantos, ao_fim = std::move(ao_fim)] {
      plataforma::nomear_thread("preparar");
      _rodar(instalacao, dados, destino_base, quantos, ao_fim);
    });
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> t(_lock);
      // Without this reset the record would stay running with no thread behind it, and each later
      // request would be refused.
      _estado.rodando = false;
      _estado.mensagem = std::string("parou: ") + e.what();
      _estado.fim = plataforma::agora();
    }
    throw ErroSO(std::string("nao consegui iniciar a preparacao: ") + e.what());
  }
  return estado();
}

void Preparador::_rodar(const fs::path& instalacao, const std::optional<fs::path>& dados, const fs::path& destino_base,
                        int quantos, const AoFim& ao_fim) {
  std::vector<std::string> feitas;
  std::string mensagem;
  try {
    const Parar parar = [this] { return sair_.load(); };
    for (int i = 1; i <= quantos; ++i) {
      const fs::path destino = caminho_windows(destino_base, "T" + std::to_string(i));
      const std::string caminho = completo(destino);
      {
        std::lock_guard<std::mutex> g(_lock);
        _estado.atual = caminho;
      }
      std::vector<std::string> erros;
      // The copy runs without the lock, so estado can answer meanwhile. Errors go to a local list
      // and join the record once this terminal is finished.
      int n = preparar_um(instalacao, dados, destino, &erros, parar);
      feitas.push_back(caminho);
      std::lock_guard<std::mutex> g(_lock);
      _estado.feitos = i;
      _estado.arquivos += n;
      _estado.erros.insert(_estado.erros.end(), erros.begin(), erros.end());
    }
    // With no lock held, the callback may call estado. The record still says running, so a comecar
    // made from inside it is refused.
    if (ao_fim) ao_fim(feitas);
    mensagem = "pronto: " + std::to_string(feitas.size()) + " MT5 de teste em " + texto_utf8(destino_base);
  } catch (const std::exception& e) {
    mensagem = std::string("parou: ") + e.what();
  } catch (...) {
    // An exception that left a thread's function would end the program, so even unknown types stop
    // here.
    mensagem = "parou: erro desconhecido";
  }
  if (mensagem.rfind("parou: ", 0) == 0) {
    try {
      // The prefix "parou: " has 7 characters and is cut off for the log. A failure while logging
      // is swallowed so that the closing update below is still reached.
      LOG.aviso("preparar: " + mensagem.substr(7));
    } catch (...) {
    }
  }
  // The closing fields change in one lock hold, so a reader sees either a running job or a
  // complete ending.
  std::lock_guard<std::mutex> g(_lock);
  _estado.rodando = false;
  _estado.terminais = std::move(feitas);
  _estado.mensagem = std::move(mensagem);
  _estado.atual.clear();
  _estado.fim = plataforma::agora();
}

}  // namespace quorvex::preparar
