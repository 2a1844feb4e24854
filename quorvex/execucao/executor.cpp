/*
 * Runs queued tests on a group of terminals, with one worker thread per terminal, and settles a
 * reserved queue row by how its run ended. A worker waits for internet, takes a slot of the memory
 * brake, reserves a test, checks its folders and robot, starts the terminal, watches tester and
 * report, and files the report. The outcome then decides whether the row is concluded, handed
 * back, given up or counted as a failure. A watcher thread beside the workers looks after CPU,
 * memory and disk, and can lower the number of slots, close a terminal or stop the run. Workers
 * and watcher share the stop event `parar`, the online flag and a few maps and sets with a lock of
 * their own. A reserved row has to be settled before its worker leaves it, which `resolvido` keeps
 * track of.
 */
#include "quorvex/execucao/executor.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <typeinfo>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex {

namespace fs = std::filesystem;
using plataforma::sistema;

namespace {

const registro::Registro LOG("quorvex");

// `substr` cuts at the end of a shorter text, so a text shorter than the prefix compares unequal
// instead of raising. An empty prefix matches any text.
bool comeca(std::string_view s, std::string_view prefixo) { return s.substr(0, prefixo.size()) == prefixo; }

// A path in the form the own-process test compares: lexically normal; on
// Windows also in lower case with "\" separators, as Windows compares paths.
std::string comparavel(const std::string& caminho) {
  std::string s = plataforma::texto_utf8(plataforma::caminho_utf8(caminho).lexically_normal());
#ifdef _WIN32
  s = minusculas(substituir(s, "/", "\\"));
#endif
  return s;
}

constexpr char SEPARADOR =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif

// Decides ownership by comparing paths with the folder prefix, which must come from
// `Terminal::prefixo` so that both sides have the same form. A process that cannot be read, for
// instance because it has just ended, counts as not ours.
bool e_meu_com(const plataforma::InfoProcesso& p, const std::string& prefixo) {
  try {
    // The executable path decides whenever the system gives it: a live
    // terminal elsewhere is never taken for ours because of its arguments.
    if (!p.executavel.empty()) return comeca(comparavel(p.executavel), prefixo);
    auto args = sistema().linha_de_comando(p.pid);
    // Without an executable path the first two arguments decide. A path further along, such as one
    // inside a later option, does not make the process ours.
    for (size_t i = 0; i < args.size() && i < 2; ++i)
      if (!args[i].empty() && comeca(comparavel(args[i]), prefixo)) return true;
    return false;
  } catch (const plataforma::ErroProcesso&) {
    return false;
  }
}

// The error's own type name, without namespaces ("ErroSO").
std::string nome_do_tipo(const std::exception& e) {
  const char* bruto = typeid(e).name();
  int estado = 0;
  // The demangler returns a buffer from malloc, hence the `free` below, which also accepts null.
  // When demangling fails the raw type name is used.
  char* limpo = abi::__cxa_demangle(bruto, nullptr, nullptr, &estado);
  std::string nome = estado == 0 && limpo ? limpo : bruto;
  std::free(limpo);
  // The part after the last "::" is kept: "quorvex::ErroSO" gives "ErroSO", and a name without
  // namespace stays whole.
  size_t p = nome.rfind("::");
  return p == std::string::npos ? nome : nome.substr(p + 2);
}

// The reason text stored on the queue row for an unexpected error: a fixed start, the type name
// and the message, with the message limited to 150 so that a long one does not flood the row.
std::string erro_interno(const std::exception& e) {
  return "erro_interno: " + nome_do_tipo(e) + ": " + prefixo_cp(e.what(), 150);
}

// One field of eventos.csv: quoted when it holds the separator, a quote or a
// line break, so each event stays one row.
std::string campo_csv(const std::string& s) {
  if (s.find_first_of(";\"\r\n") == std::string::npos) return s;
  // Inner quotes are doubled inside the outer pair: a;b"c becomes "a;b""c".
  return "\"" + substituir(s, "\"", "\"\"") + "\"";
}

// Settling a test must not fail on a database that another process holds
// for a moment: each connection already waits up to the queue's time-out,
// and a still-busy database is tried a few more times.
template <class F>
auto repetir_se_ocupado(F&& f) -> decltype(f()) {
  // Makes at most five attempts with 1 s between them, so about 4 s on top of the connections' own
  // waits, then lets the error through. Errors other than a busy database leave at once. The
  // callable is run again from its start, so it must be something that can be repeated after a
  // busy failure.
  for (int tentativa = 1;; ++tentativa) {
    try {
      return f();
    } catch (const ErroBanco& e) {
      if (!e.ocupado() || tentativa >= 5) throw;
      LOG.aviso(std::string("fila ocupada, tentando de novo: ") + e.what());
      plataforma::dormir(1.0);
    }
  }
}

}  // namespace

// ------------------------------------------------------------------ Terminal

Terminal::Terminal(fs::path pasta_, std::string nome_) : pasta(std::move(pasta_)), nome(std::move(nome_)) {
  if (nome.empty()) {
    // Trailing separators go first because `filename()` of a path ending in one is empty:
    // "/mt5/t1/" becomes "/mt5/t1" and gives the name "t1". A lone "/" is kept.
    std::string s = plataforma::texto_utf8(pasta);
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    nome = plataforma::texto_utf8(plataforma::caminho_utf8(s).filename());
  }
}

// Builds the text that the paths of this terminal's processes must start with. The folder is made
// absolute and its links are resolved as far as it exists; when one of these steps fails, the form
// reached before it is used.
std::string Terminal::prefixo() const {
  std::error_code ec;
  fs::path p = fs::absolute(pasta, ec);
  if (ec) p = pasta;
  fs::path c = fs::weakly_canonical(p, ec);
  if (!ec) p = c;
  std::string s = comparavel(plataforma::texto_utf8(p));
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  // The closing separator keeps sibling folders apart: the prefix "/mt5/t1/" does not match
  // "/mt5/t10/terminal.exe", which "/mt5/t1" would.
  return s + SEPARADOR;
}

bool Terminal::_e_meu(const plataforma::InfoProcesso& p) const { return e_meu_com(p, prefixo()); }

// Filters the system's process list by name and then by folder. `nomes` must be in lower case,
// because just the process side is lowered here.
std::vector<plataforma::InfoProcesso> Terminal::processos(const NomesProcesso& nomes) const {
  std::vector<plataforma::InfoProcesso> meus;
  std::string pre;
  for (const auto& p : sistema().processos()) {
    if (p.nome.empty()) continue;
    std::string n = minusculas(p.nome);
    if (std::find(nomes.begin(), nomes.end(), n) == nomes.end()) continue;
    // The prefix needs disk look-ups, so it is worked out at the first process whose name fits and
    // then reused for the rest of the list.
    if (pre.empty()) pre = prefixo();
    if (e_meu_com(p, pre)) meus.push_back(p);
  }
  return meus;
}

// Kills what `processos` finds at this moment. A process that cannot be ended does not keep the
// others from being tried, and the caller is not told about it.
void Terminal::fechar_tudo(const NomesProcesso& nomes) const {
  for (const auto& p : processos(nomes)) {
    try {
      sistema().encerrar(p.pid);
    } catch (const plataforma::ErroProcesso&) {
    }
  }
}

// Asks first and kills later, and returns what it took: "nada" when there was no process,
// "fechado" when they left after being asked, "forcado" when the kill was used. With `espera_s` =
// 20 it looks about once a second for up to 20 s.
std::string Terminal::fechar_com_educacao(const NomesProcesso& nomes, double espera_s) const {
  auto procs = processos(nomes);
  if (procs.empty()) return "nada";
  int pedidos = 0;
  // The requests' answers are summed. A sum of 0 means that nothing took the request, so the wait
  // below is skipped and the kill comes at once.
  for (const auto& p : procs) pedidos += _pedir_para_fechar(p.pid);
  double limite = plataforma::agora() + espera_s;
  while (pedidos > 0 && plataforma::agora() < limite && !processos(nomes).empty()) plataforma::dormir(1.0);
  if (processos(nomes).empty()) return "fechado";
  fechar_tudo(nomes);
  return "forcado";
}

std::unique_ptr<plataforma::Processo> abrir_processo(const std::vector<std::string>& args, const fs::path& cwd,
                                                     bool escondido) {
  plataforma::Abertura a;
  a.argumentos = args;
  a.pasta = cwd;
  // Hidden here means minimised and without taking the focus, so the window still exists and can
  // be asked to close.
  a.janela = escondido ? plataforma::Janela::MINIMIZADA_SEM_FOCO : plataforma::Janela::NORMAL;
  return sistema().abrir(a);
}

namespace {
// Whether the Windows path `rel` names something inside `base`; an absolute
// one names nothing there.
bool existe_dentro(const fs::path& base, const std::string& rel) {
  // An absolute `rel` makes `caminho_windows` raise ErroArgumento, which becomes false. A file
  // system error while looking also reads as not existing.
  try {
    std::error_code ec;
    return fs::exists(plataforma::caminho_windows(base, rel), ec);
  } catch (const ErroArgumento&) {
    return false;
  }
}
}  // namespace

bool robo_existe(const Terminal& term, std::string_view robo) {
  return existe_dentro(term.pasta, "MQL5\\Experts\\" + std::string(robo));
}

// Gives nothing when the folder can be written and the error text when it cannot. It finds out by
// really writing a small file, and it creates the folder on the way, so a call leaves the folder
// behind.
std::optional<std::string> pasta_sem_escrita(const fs::path& pasta) {
  static std::atomic<unsigned long> contador{0};
  try {
    plataforma::criar_pastas(pasta);
    // The thread hash and the running counter give concurrent probes of one folder different
    // names; otherwise one worker could remove the file another is still writing.
    const fs::path prova =
        pasta / (".tarvelon_gravavel_" +
                 std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()) % 1000000007u) + "_" +
                 std::to_string(contador.fetch_add(1)) + ".tmp");
    plataforma::gravar_arquivo(prova, "ok");
    std::error_code ec;
    // A failed removal is ignored, because the write before it has already answered the question.
    fs::remove(prova, ec);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::string nome_do_erro(const std::exception& e) { return nome_do_tipo(e); }

// Picks the failures that may go away on another terminal or another try. Two are compared by
// their start because they can carry details, as in "travou: MT5 parado ha 10 min".
// `_rodar_reserva` uses the answer to steer the test away from this terminal, `_tratar_falha` to
// grant an extra attempt.
bool falha_passageira(std::string_view info) {
  return info == TESTADOR_NAO_INICIOU || comeca(info, "relatorio_vazio") || comeca(info, "travou");
}

int _pedir_para_fechar(int pid) {
  try {
    // An error counts as 0 requests, so that `fechar_com_educacao` can add up the answers without
    // handling it.
    return sistema().pedir_para_fechar(pid);
  } catch (const plataforma::ErroProcesso&) {
    return 0;
  }
}

// ------------------------------------------------------------------ report checks

namespace {

// Text of tester bytes: UTF-16 by the mark (mark dropped), else UTF-8; bad
// units replaced.
std::string decodificar_substituindo(std::string_view cabeca, std::string_view corpo, bool corpo_tem_marca) {
  // The encoding is read from `cabeca`, which need not be the start of `corpo`. `corpo_tem_marca`
  // says whether `corpo` itself begins with the two mark bytes; they are removed just in that
  // case. Fewer than two bytes in `cabeca` lead to UTF-8.
  auto a = cabeca.size() >= 2 ? static_cast<unsigned char>(cabeca[0]) : 0;
  auto b = cabeca.size() >= 2 ? static_cast<unsigned char>(cabeca[1]) : 0;
  bool le = a == 0xFF && b == 0xFE, be = a == 0xFE && b == 0xFF;
  if (le || be) {
    if (corpo_tem_marca) corpo.remove_prefix(2);
    return utf16_substituindo(corpo, le);
  }
  return utf8_substituindo(corpo);
}

}  // namespace

// Judges a report by its end: the first 2 bytes give the encoding and the last 400 at most are
// compared with the known endings. Reading so little keeps it cheap enough to be asked again and
// again while the test runs. A missing, unreadable or empty file is not complete.
bool relatorio_completo(const fs::path& caminho) {
  std::ifstream f(caminho, std::ios::binary);
  if (!f) return false;
  char cab[2] = {0, 0};
  f.read(cab, 2);
  std::streamsize lidos_cab = f.gcount();
  // A file shorter than 2 bytes leaves the stream in a failed state, in which the seek below would
  // fail.
  f.clear();
  f.seekg(0, std::ios::end);
  std::streamoff tamanho = f.tellg();
  if (tamanho < 0) return false;
  std::streamoff n = std::min<std::streamoff>(tamanho, 400);
  f.seekg(tamanho - n);
  std::string cauda(static_cast<size_t>(n), '\0');
  f.read(cauda.data(), n);
  // Fewer bytes than expected mean that the file changed or could not be read in between, so it
  // counts as unfinished and a later look decides.
  if (f.gcount() != n) return false;
  std::string_view cabeca(cab, static_cast<size_t>(lidos_cab));
  auto a = cabeca.size() >= 2 ? static_cast<unsigned char>(cab[0]) : 0;
  auto b = cabeca.size() >= 2 ? static_cast<unsigned char>(cab[1]) : 0;
  std::string texto;
  if ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF)) {
    std::string_view t(cauda);
    // UTF-16 units are two bytes long. An odd tail, which needs an odd file shorter than 400
    // bytes, loses its first byte so that the pairs line up with the file's end, the part that is
    // compared.
    if (t.size() % 2 != 0) t.remove_prefix(1);
    texto = utf16_substituindo(t, a == 0xFF);
  } else {
    texto = utf8_substituindo(cauda);
  }
  // Trimming lets line breaks after the closing tag pass. The text is lowered and the endings are
  // compared as they stand, so the entries of `_FIM_RELATORIO` have to be in lower case.
  std::string fim = minusculas(aparar(texto));
  for (const char* e : _FIM_RELATORIO)
    if (fim.size() >= std::char_traits<char>::length(e) && fim.compare(fim.size() - std::char_traits<char>::length(e),
                                                                        std::string::npos, e) == 0)
      return true;
  return false;
}

std::string _ler_texto(const fs::path& caminho) {
  std::string bytes = plataforma::ler_arquivo(caminho);
  return decodificar_substituindo(bytes, bytes, true);
}

_Estabilidade::_Estabilidade(fs::path caminho) : caminho_(std::move(caminho)) {}

// Tells for how many seconds the file has kept the same size and write time. A missing, unreadable
// or empty file gives 0, so a report that has not been written yet is not taken for a stable one.
double _Estabilidade::parado_ha() {
  std::error_code ec;
  auto tamanho = fs::file_size(caminho_, ec);
  if (ec) {
    _assinatura.reset();
    return 0.0;
  }
  auto quando = fs::last_write_time(caminho_, ec);
  if (ec) {
    _assinatura.reset();
    return 0.0;
  }
  if (tamanho == 0) return 0.0;
  std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(quando.time_since_epoch()).count();
  std::pair<std::uintmax_t, std::int64_t> assinatura{tamanho, ns};
  double agora = plataforma::agora();
  // A changed signature restarts the count, as does the first look. Seen first at second 100 and
  // unchanged at second 130, the file gives 0 and then 30.
  if (!_assinatura || *_assinatura != assinatura) {
    _assinatura = assinatura;
    _desde = agora;
  }
  return agora - _desde;
}

// ------------------------------------------------------------------ idleness

Atividade::Atividade(Terminal term, NomesProcesso nomes, Relogio relogio)
    : term_(std::move(term)),
      nomes_(std::move(nomes)),
      relogio_(relogio ? std::move(relogio) : Relogio([] { return plataforma::monotonico(); })),
      _desde(relogio_()) {}

// Adds up CPU seconds and I/O bytes over the terminal's processes. A process that ends during the
// reading contributes what was read before the error.
std::pair<double, double> Atividade::_medir() {
  double cpu = 0.0, es = 0.0;
  for (const auto& p : term_.processos(nomes_)) {
    try {
      auto t = sistema().tempos_cpu(p.pid);
      cpu += t.usuario + t.sistema;
      auto c = sistema().contadores_es(p.pid);
      es += static_cast<double>(c.lidos) + static_cast<double>(c.escritos) + static_cast<double>(c.outros);
    } catch (const ErroSO&) {
    }
  }
  return {cpu, es};
}

// Tells for how long the terminal has done less than a minimum of work. The comparison is with the
// last reference, not with the previous look, so small amounts add up: with a minimum of, say, 1
// s, looks at 0.4, 0.8 and 1.2 s of CPU restart the count at the third.
double Atividade::parado_ha() {
  double agora = relogio_();
  auto [cpu, es] = _medir();
  // The first look sets the reference. A CPU sum below the reference means that a process has gone
  // and taken its time with it; that is a change in the terminal and restarts the count too.
  if (!_ultimo || cpu - _ultimo->first >= CPU_MIN_S || es - _ultimo->second >= IO_MIN_BYTES ||
      cpu < _ultimo->first) {
    _ultimo = std::make_pair(cpu, es);
    _desde = agora;
  }
  return agora - _desde;
}

// ------------------------------------------------------------------ Executor

namespace {

// Looks through waiting and running rows for a test with `modelo` 4. Running rows count because
// `rodar` puts those left by an earlier run back in the queue. An error, or a spec that is JSON
// but not an object, ends the search with false; a row without a spec text is passed over.
bool tem_ticks_reais(Fila& fila) {
  try {
    auto linhas = fila.testes(std::nullopt, std::string("pendente"));
    auto rodando = fila.testes(std::nullopt, std::string("rodando"));
    linhas.insert(linhas.end(), rodando.begin(), rodando.end());
    for (const auto& l : linhas) {
      if (!l.contains("spec") || !l["spec"].is_string()) continue;
      const std::string& spec = l["spec"].get_ref<const std::string&>();
      if (spec.empty()) continue;
      Json t = ler_json(spec);
      if (!t.is_object()) return false;
      auto m = t.find("modelo");
      if (m != t.end() && m->is_number() && *m == 4) return true;
    }
  } catch (const std::exception&) {
    return false;
  }
  return false;
}

bool decidir_gradual(Fila& fila, const OpcoesExecutor& op) {
  // The queue is read last, and not at all when the gradual start is switched off or planned
  // memory already controls the admissions. The constructor stores the answer, so tests queued
  // later do not change it.
  return op.subida_gradual_s > 0 && !op.memoria_planejada && tem_ticks_reais(fila);
}

}  // namespace

// Fills each empty dependency that has a default and sets up gatekeeper and brake. `gradual_`,
// `porteiro` and `freio` read `op` or `terminais`, and members are built in declaration order, so
// those two must be declared before them in the class. With the gradual start the brake begins at
// 1 terminal, otherwise without a starting limit.
Executor::Executor(Fila& fila_, std::vector<Terminal> terminais_, fs::path pasta_resultados, OpcoesExecutor opcoes,
                   DependenciasExecutor dep)
    : fila(fila_),
      terminais(std::move(terminais_)),
      resultados(std::move(pasta_resultados)),
      op(std::move(opcoes)),
      parar(dep.parar ? dep.parar : std::make_shared<Evento>()),
      avisos(dep.avisos ? dep.avisos : std::make_shared<avisos::Avisos>()),
      checar_internet(dep.checar_internet ? dep.checar_internet : std::function<bool()>([] {
        return saude::internet_ok();
      })),
      memoria_livre(dep.memoria_livre ? dep.memoria_livre
                                      : std::function<double()>([] { return saude::memoria_livre_pct(); })),
      espaco_livre(dep.espaco_livre),
      gradual_(decidir_gradual(fila_, op)),
      porteiro(dep.consumo ? dep.consumo : std::make_shared<memoria::Consumo>(), op.reserva_piso_gb, op.reserva_pct,
               dep.memoria_gb),
      freio(static_cast<int>(terminais.size()), op.memoria_minima_pct, op.memoria_folga_pct,
            gradual_ ? std::optional<int>(1) : std::nullopt, gradual_ ? op.subida_gradual_s : 0.0) {
  // The run is taken as online until a probe says otherwise; with the flag unset, `_internet_caiu`
  // would give no notice and workers would begin by waiting.
  _online.definir();
  // The order matters: index 1 is the tester, and `_executar` and `_acompanhar` pick it by that
  // index. Lower case is what `processos` compares with.
  _nomes = {minusculas(op.exe_terminal), minusculas(op.exe_testador)};
}

Executor::~Executor() {
  // The watcher uses this object's members and has to end before they go. Destroying a thread that
  // is still joinable would also end the program.
  _fim.definir();
  if (vigia_.joinable()) vigia_.join();
}

std::string Executor::motivo_parada() const {
  // Watcher and workers both write the reason, so reader and writer take the same lock, and the
  // text is returned as a copy.
  std::lock_guard<std::mutex> g(trava_motivo_);
  return motivo_parada_;
}

void Executor::definir_motivo_parada(const std::string& m) {
  std::lock_guard<std::mutex> g(trava_motivo_);
  motivo_parada_ = m;
}

bool Executor::_tem_ticks_reais() { return tem_ticks_reais(fila); }

// Whether some worker holds `_otimizacao` right now. It never waits: a lock
// that is free is taken and given back at once, so a subclass that holds the
// lock its own way is seen just the same.
bool Executor::_otimizacao_ocupada() {
  // Must not be called by the thread that holds `_otimizacao`, since trying a std::mutex one
  // already owns is undefined. Workers ask before they run a test, when they do not hold it.
  std::unique_lock<std::mutex> t(_otimizacao, std::try_to_lock);
  return !t.owns_lock();
}

// The shared sets and maps, one lock each.
bool Executor::_ja_abriu_tem(const std::string& nome) {
  std::lock_guard<std::mutex> g(trava_ja_abriu_);
  return _ja_abriu.count(nome) > 0;
}
void Executor::_ja_abriu_por(const std::string& nome) {
  std::lock_guard<std::mutex> g(trava_ja_abriu_);
  _ja_abriu.insert(nome);
}
std::set<std::string> Executor::_falhou_em_de(const std::string& nome) {
  std::lock_guard<std::mutex> g(trava_falhou_em_);
  auto it = _falhou_em.find(nome);
  // A copy is returned, so the queue can work with the set while the lock is free again.
  return it == _falhou_em.end() ? std::set<std::string>{} : it->second;
}
void Executor::_falhou_em_por(const std::string& nome, const std::string& id) {
  std::lock_guard<std::mutex> g(trava_falhou_em_);
  _falhou_em[nome].insert(id);
}
// Counts the failed starts of a terminal since its last successful test, as success is what erases
// the entry. Failures of another kind in between do not reset it.
int Executor::_contar_falha_largada(const std::string& nome) {
  std::lock_guard<std::mutex> g(trava_falhas_largada_);
  return ++_falhas_largada[nome];
}
void Executor::_zerar_falhas_largada(const std::string& nome) {
  std::lock_guard<std::mutex> g(trava_falhas_largada_);
  _falhas_largada.erase(nome);
}
bool Executor::_fechados_memoria_tem(const std::string& nome) {
  std::lock_guard<std::mutex> g(trava_fechados_);
  return _fechados_memoria.count(nome) > 0;
}
bool Executor::_fechados_memoria_por(const std::string& nome) {
  std::lock_guard<std::mutex> g(trava_fechados_);
  return _fechados_memoria.insert(nome).second;
}
bool Executor::_fechados_memoria_tirar(const std::string& nome) {
  std::lock_guard<std::mutex> g(trava_fechados_);
  // The answer says whether the mark was there, so asking and clearing are one step under the
  // lock.
  return _fechados_memoria.erase(nome) > 0;
}

// ------------------------------------------------------------------ run

void Executor::rodar() {
  // Rows still marked as running are taken for leftovers of an interrupted run and go back first,
  // before a worker can reserve anything.
  std::int64_t voltaram = fila.devolver_rodando();
  if (voltaram > 0) LOG.info(std::to_string(voltaram) + " teste(s) que estavam rodando voltaram para a fila");
  // Probing before the workers start lets them begin by waiting when there is no internet, instead
  // of using up tests that would fail.
  if (!checar_internet()) _internet_caiu();
  _fim.limpar();

  // The watcher is started just when one of its duties is switched on: brake, disk check, CPU
  // share or planned memory.
  bool com_vigia = op.freio || static_cast<bool>(espaco_livre) || op.cpu_max_pct < 100 || op.memoria_planejada;
  if (vigia_.joinable()) vigia_.join();  // the watcher of an earlier run, already told to end
  if (com_vigia) {
    vigia_acabou_.limpar();
    vigia_ = std::thread([this] {
      plataforma::nomear_thread("vigia");
      // An exception that left the thread function would end the whole program, so it stops here
      // and the tests go on without the watcher.
      try {
        _vigiar_memoria();
      } catch (const std::exception& e) {
        LOG.erro(std::string("vigia parou por um erro: ") + e.what());
      } catch (...) {
        LOG.erro("vigia parou por um erro desconhecido");
      }
      vigia_acabou_.definir();
    });
  }

  // All terminals are counted before the first worker starts. Counting them one by one would let
  // an early worker with failed starts believe it is the last one and stay in the run.
  _ativos.store(static_cast<int>(terminais.size()));
  std::vector<std::thread> trabalhadores;
  for (const Terminal& t : terminais) {
    try {
      // The worker keeps a reference into `terminais`, so that vector must not change while a run
      // is going on. The join further down holds `rodar` until the workers have ended.
      trabalhadores.emplace_back([this, &t] {
        plataforma::nomear_thread(t.nome);
        _trabalhador_contado(t);
      });
    } catch (const std::exception& e) {
      LOG.erro(t.nome + ": nao consegui iniciar o trabalhador: " + e.what());
      std::lock_guard<std::mutex> g(_trava_ativos);
      // A worker that did not start cannot take itself off the count in `_trabalhador_contado`, so
      // it is done here.
      _ativos.fetch_sub(1);
    }
    plataforma::dormir(op.intervalo_trabalhadores_s);
  }
  for (auto& t : trabalhadores) t.join();
  _fim.definir();
  // The wait is limited because a tick may be held up in a slow system call; a finished run should
  // not hang on that.
  if (com_vigia && vigia_acabou_.esperar(op.espera_fim_vigia_s)) vigia_.join();
  // A watcher still busy in a tick is joined by the destructor.
}

void Executor::_trabalhador_contado(const Terminal& term) {
  try {
    _trabalhador(term);
  } catch (const std::exception& e) {
    LOG.erro(term.nome + ": o trabalhador parou por um erro: " + nome_do_tipo(e) + ": " + e.what());
  } catch (...) {
    LOG.erro(term.nome + ": o trabalhador parou por um erro desconhecido");
  }
  // Placed after the handlers so that the count goes down however the worker ended.
  // `_rodar_reserva` relies on it to tell whether other terminals are still at work.
  std::lock_guard<std::mutex> g(_trava_ativos);
  _ativos.fetch_sub(1);
}

namespace {
// Holds one slot of the memory brake for the length of a cycle.
struct Vaga {
  // Being a destructor, it gives the slot back on `continue`, `return` and exceptions alike. A
  // slot that was not returned would lower the number of usable terminals for the rest of the run.
  saude::Freio& freio;
  ~Vaga() { freio.sair(); }
};
}  // namespace

void Executor::_trabalhador(const Terminal& term) {
  while (true) {
    if (parar->definido()) return;
    // Internet comes before the brake, so a worker waiting for the connection does not occupy a
    // slot that another could use.
    if (!_esperar_internet()) return;
    if (!freio.entrar(*parar)) return;
    Vaga vaga{freio};

    bool ocupado = _otimizacao_ocupada();
    // Optimizations are left out while one is running, because a second would sit waiting for the
    // lock in `executar` with its row reserved. `so_curtos` leaves out both kinds.
    bool sem_otim = ocupado || op.so_curtos;
    bool sem_ticks = _otim_ticks.load() > 0 || op.so_curtos;
    std::set<std::string> evitar = _falhou_em_de(term.nome);
    std::optional<Reserva> res = fila.reservar(term.nome, sem_otim, sem_ticks, evitar);
    // What is left may be just tests that this terminal has failed. While something is running,
    // another worker may still take them; once nothing runs, the list of tests to avoid is dropped
    // so that they are not left waiting for ever.
    if (!res && !evitar.empty() && fila.contar_pendentes(sem_otim, sem_ticks) > 0 && fila.contar_rodando() == 0)
      res = fila.reservar(term.nome, sem_otim, sem_ticks, {});
    // The remaining tests may be optimizations that wait for the one in progress. The worker stays
    // and looks again, so that one is picked up when the lock is free.
    if (!res && ocupado && fila.pendentes() > 0) {
      parar->esperar(op.pausa_fila_vazia_s);
      continue;
    }
    if (!res) {
      // One read: a test another worker hands back meanwhile is seen
      // running or waiting, and keeps this one on.
      std::int64_t resta = fila.contar_restantes(sem_otim, sem_ticks);
      if (op.sair_quando_vazia && resta == 0) return;
      parar->esperar(op.pausa_fila_vazia_s);
      continue;
    }

    // From here the test is this worker's: whatever goes wrong, it must not
    // stay "rodando" (the other workers would wait for it for ever).
    bool resolvido = false;
    bool sair = false;
    try {
      sair = _rodar_reserva(term, *res, resolvido);
    } catch (const std::exception& e) {
      std::string motivo = erro_interno(e);
      LOG.erro(term.nome + ": erro com o teste " + res->id + ": " + nome_do_tipo(e) + ": " + e.what());
      // A row that was already concluded, handed back or given up must not be settled a second
      // time by an error that came later, for instance while writing a notice.
      if (!resolvido) _devolver_apos_erro(term, *res, motivo);
      // Nor may the terminal's memory stay booked in the gatekeeper (an error
      // right after the admission); for a terminal not registered it is a no-op.
      if (op.memoria_planejada) porteiro.terminar(term.nome, false);
      // After an unexpected error this terminal leaves the run, while the other workers go on with
      // the queue.
      return;
    }
    if (sair) return;
  }
}

// Runs inside an exception handler, so it keeps its own errors to the log. Handing back, unlike
// `falhar`, does not go through the failure count.
void Executor::_devolver_apos_erro(const Terminal& term, const Reserva& res, const std::string& motivo) {
  try {
    repetir_se_ocupado([&] { fila.devolver(res, motivo); });
    LOG.aviso(term.nome + ": o teste " + res.id + " voltou para a fila (" + motivo + ")");
  } catch (const std::exception& e) {
    LOG.erro(term.nome + ": nao consegui devolver o teste " + res.id + " para a fila: " + e.what());
  }
}

// Carries one reserved test from the checks to its settlement. It returns true when the worker has
// to leave the run and false when it can take the next test. `resolvido` is set right after the
// queue accepted the settlement, so that the caller's handler knows whether the row is still open.
bool Executor::_rodar_reserva(const Terminal& term, const Reserva& res, bool& resolvido) {
  const std::string& nome = term.nome;
  const std::string& robo = res.teste.robo;

  // The report goes to <resultados>/<bateria>: a battery name that cannot be
  // a folder (a queue edited by hand or restored) or a folder that cannot be
  // written must not cost a run whose report would have nowhere to go.
  try {
    validar_bateria(res.bateria);
  } catch (const ErroValor&) {
    // The name is made valid UTF-8 and written as a JSON string, so odd bytes or line breaks in it
    // cannot spoil the reason text or the log.
    const std::string motivo = "nome de bateria invalido: " + escrever_json(Json(utf8_substituindo(res.bateria)));
    repetir_se_ocupado([&] { fila.desistir(res, motivo); });
    resolvido = true;
    evento(term, res, "bateria_invalida", motivo);
    LOG.aviso(nome + ": o teste " + res.id + " nao rodou: " + motivo);
    return false;  // no end-of-battery step: no plan can carry such a name
  }
  if (auto porque = pasta_sem_escrita(resultados / res.bateria)) {
    // The second probe tells the two cases apart: if the parent folder fails as well, the trouble
    // concerns every test and this worker leaves; if it can be written, just this battery is
    // affected and its test is given up.
    if (auto geral = pasta_sem_escrita(resultados)) {
      // The whole results folder: not the test's fault, and every test would
      // meet it. Handed back without an attempt; this worker leaves the run.
      const std::string motivo = std::string(PASTA_RESULTADOS) + ": " + *geral;
      repetir_se_ocupado([&] { fila.devolver(res, motivo); });
      resolvido = true;
      LOG.aviso(nome + ": nao consigo gravar na pasta de resultados (" + *geral + "); o teste " + res.id +
                " voltou para a fila e este MT5 sai da rodada");
      avisos->avisar(PASTA_RESULTADOS, "Nao consigo gravar na pasta de resultados " +
                                           plataforma::texto_utf8(resultados) + " (" + *geral +
                                           "). Os testes nao rodaram e nenhum teste foi perdido: acerte a pasta (ou "
                                           "'resultados' em agente.json) e inicie de novo.");
      return true;
    }
    // Only this battery's folder (a file where it should be, say).
    const std::string motivo = "pasta de resultados da bateria nao pode ser gravada: " + *porque;
    repetir_se_ocupado([&] { fila.desistir(res, motivo); });
    resolvido = true;
    evento(term, res, PASTA_RESULTADOS, motivo);
    LOG.aviso(nome + ": o teste " + res.id + " nao rodou: " + motivo);
    _avisar_falha(res.id);
    return false;
  }

  // Robot check, only where the terminal has its robots folder.
  std::error_code ec;
  fs::path lixeira = plataforma::caminho_windows(term.pasta, "MQL5\\Tarvelon_lixeira");
  if (fs::is_directory(plataforma::caminho_windows(term.pasta, "MQL5\\Experts"), ec) && !robo_existe(term, robo)) {
    bool na_lixeira = false;
    // Looks one level down: a folder inside the bin that holds the robot under the same relative
    // path shows that it was removed through the bin. The reason then becomes "robo_removido" and
    // the notice about an antivirus is not sent.
    for (fs::directory_iterator it(lixeira, ec), fim; !ec && it != fim && !na_lixeira; it.increment(ec)) {
      std::error_code ec2;
      if (it->is_directory(ec2) && existe_dentro(it->path(), robo)) na_lixeira = true;
    }
    std::string motivo = na_lixeira ? "robo_removido" : "robo_nao_existe";
    repetir_se_ocupado([&] { fila.desistir(res, motivo + ": " + robo); });
    resolvido = true;
    evento(term, res, motivo, robo);
    if (!na_lixeira)
      avisos->avisar("robo_sumiu", "O robo " + robo + " nao esta no MT5 de teste " + nome +
                                       ". Se ele foi apagado pelo antivirus, restaure da quarentena; se falta copiar, "
                                       "use 'Copiar para todos' em Meus robos.");
    LOG.aviso(nome + ": " + robo + " nao existe (" + motivo + "); teste " + res.id + " nao rodou");
    _avisar_falha(res.id);
    return false;
  }

  // Asked after the checks, so that no memory is booked for a test that cannot run. False means
  // that a stop was requested during the wait.
  if (op.memoria_planejada && !_esperar_memoria(term, res)) {
    repetir_se_ocupado([&] { fila.devolver(res, PARADO_PELO_USUARIO); });
    resolvido = true;
    return true;
  }

  double inicio = plataforma::agora();
  // Taken before the terminal starts, as `_tratar_falha` looks for login problems from this moment
  // on and should not pick up those of earlier runs.
  plataforma::DataHora inicio_dt = plataforma::hora_local(inicio);
  bool pesada = res.teste.otimizacao != 0 && res.teste.modelo == 4;
  ResultadoTeste r;
  {
    // The counter makes the other workers leave out tests with `modelo` 4 while this heavy
    // optimization runs. Both handlers below swallow the exception, so the decrement is reached in
    // any case.
    if (pesada) _otim_ticks.fetch_add(1);
    try {
      r = executar(term, res);
    } catch (const std::exception& e) {
      LOG.erro(nome + ": erro inesperado em " + res.id + ": " + nome_do_tipo(e) + ": " + e.what());
      r = {false, erro_interno(e)};
    } catch (...) {
      LOG.erro(nome + ": erro inesperado em " + res.id);
      r = {false, "erro_interno: desconhecido: "};
    }
    if (pesada) _otim_ticks.fetch_sub(1);
    // Ends the memory booking made in `_esperar_memoria` and says whether the run succeeded.
    if (op.memoria_planejada) porteiro.terminar(nome, r.first);
  }
  // Named copies, not a structured binding: lambdas below capture them.
  const bool ok = r.first;
  const std::string& info = r.second;

  // The watcher's mark is cleared after every run, whatever its outcome, so
  // that a later failure is judged on its own and the terminal stays
  // closable.
  bool fechado_por_memoria = _fechados_memoria_tirar(nome);
  // A terminal closed by the watcher fails with some reason that describes just the consequence,
  // so the mark goes before the reason and the test is handed back. When the report was complete
  // all the same, `ok` is true and the test counts as done.
  if (!ok && fechado_por_memoria) {
    repetir_se_ocupado([&] { fila.devolver(res, "memoria_baixa"); });
    resolvido = true;
    evento(term, res, "memoria_baixa", "fechado durante o teste com cuidado");
    return false;
  }
  if (ok) {
    repetir_se_ocupado([&] { fila.concluir(res, info); });
    resolvido = true;
    _zerar_falhas_largada(nome);
    LOG.info(nome + " ok " + res.id + " (" + fixo(plataforma::agora() - inicio, 0) + " s)");
    // Called after the row is concluded: an error in the callback is logged and cannot undo a
    // finished test.
    if (ao_concluir) {
      try {
        ao_concluir(res.id);
      } catch (...) {
        LOG.aviso(nome + ": nao apurei " + res.id + " agora (a tela tenta depois)");
      }
    }
    return false;
  }
  if (info == PARADO_PELO_USUARIO) {
    repetir_se_ocupado([&] { fila.devolver(res, info); });
    resolvido = true;
    return false;
  }
  if (comeca(info, TERMINAL_CAIU)) {
    repetir_se_ocupado([&] { fila.devolver(res, info); });
    resolvido = true;
    evento(term, res, TERMINAL_CAIU, info);
    LOG.aviso(nome + ": o MT5 caiu (" + info +
              "). O teste voltou para a fila; este MT5 sai da rodada e os outros continuam.");
    avisos->avisar(TERMINAL_CAIU, "O MT5 de teste " + nome +
                                      " fechou ou travou no meio de um teste (quase sempre por falta de memoria). "
                                      "Nenhum teste foi perdido: os outros MT5 continuam e o teste dele volta para "
                                      "a fila.");
    return true;
  }

  // Later reservations for this terminal avoid the test, which gives another terminal the chance
  // to run it.
  if (falha_passageira(info)) _falhou_em_por(nome, res.id);
  _tratar_falha(term, res, info, inicio_dt);
  resolvido = true;
  _avisar_falha(res.id);
  if (info == TESTADOR_NAO_INICIOU) {
    int n = _contar_falha_largada(nome);
    // With a limit of 3, say, the third failed start takes the terminal out. A terminal that is
    // the last active one stays, since otherwise nobody would be left for the queue.
    if (n >= op.max_falhas_largada && _ativos.load() > 1) {
      evento(term, res, "mt5_fora_da_rodada", "testador nao abriu " + std::to_string(n) + "x");
      avisos->avisar("mt5_nao_abre_testador",
                     "O MT5 de teste " + nome + " nao abriu o testador " + std::to_string(n) +
                         " vezes seguidas e ficou fora desta rodada; os outros MT5 continuam e nenhum teste foi "
                         "perdido. Se repetir, abra esse MT5 uma vez pelo Meu PC e agente para ele atualizar o "
                         "historico.");
      return true;
    }
  }
  return false;
}

// Reads the row again, because `falhar` may have put the test back for another attempt. The
// callback runs just when the stored state is "falhou", and its errors do not reach the worker.
void Executor::_avisar_falha(const std::string& id_) {
  if (!ao_falhar) return;
  try {
    auto linha = fila.teste(id_);
    if (linha && linha->contains("estado") && (*linha)["estado"] == "falhou") ao_falhar(id_);
  } catch (const std::exception& e) {
    LOG.aviso("ao_falhar de " + id_ + " deu erro: " + nome_do_tipo(e) + ": " + e.what());
  } catch (...) {
    LOG.aviso("ao_falhar de " + id_ + " deu erro");
  }
}

// ------------------------------------------------------------------ one test

ResultadoTeste Executor::executar(const Terminal& term, const Reserva& res) {
  // The lock is held for the whole optimization, so two do not run at once, and
  // `_otimizacao_ocupada` sees it from outside. The report's extension differs too: ".xml" for
  // optimizations and ".htm" for single tests.
  if (res.teste.otimizacao != 0) {
    std::lock_guard<std::mutex> g(_otimizacao);
    return _executar(term, res, ".xml", op.timeout_otimizacao_min);
  }
  return _executar(term, res, ".htm", op.timeout_min);
}

namespace {

// How long a terminal that finished its report while its tester agent
// lingers is given to close when asked, before it is killed.
constexpr double ESPERA_FECHAR_S = 20.0;

// Kills the started terminal when it still runs, on every way out of the
// guarded phases, and collects it.
struct GuardaProcesso {
  plataforma::Processo* p;
  ~GuardaProcesso() {
    if (!p) return;
    try {
      // This reaches the started process alone; tester agents are closed by `fechar_tudo` or
      // `fechar_com_educacao` on the paths that need it. The wait of up to 5 s lets the process
      // really end before the handle goes.
      if (!p->terminou()) {
        sistema().encerrar(p->pid());
        p->esperar(5.0);
      }
    } catch (...) {
    }
  }
};

}  // namespace

// Watches in two phases: first until the tester shows itself, then until the terminal ends. A
// returned result is a failure or a stop and is final; an empty one sends `_executar` on to check
// the report, which may still be found missing or incomplete.
std::optional<ResultadoTeste> Executor::_acompanhar(const Terminal& term, const Reserva& res,
                                                   plataforma::Processo& proc, const fs::path& relatorio,
                                                   double timeout_min) {
  GuardaProcesso guarda{&proc};
  const NomesProcesso so_testador = {_nomes[1]};
  auto tem_testador = [&] { return !term.processos(so_testador).empty(); };

  // Waiting for the tester agent.
  const double t0 = plataforma::agora();
  // A terminal that has brought up its tester before in this run gets a wait of its own, separate
  // from that of a first start.
  const double espera = _ja_abriu_tem(term.nome) ? op.espera_testador_depois_s : op.espera_testador_s;
  Atividade atividade(term, _nomes);
  // Once the agent was seen the tester did start, even when the terminal
  // goes down a moment later and takes the agent with it.
  bool testador_visto = false;
  // So does this run's report on disk (the one of an earlier run was
  // removed before the start): a test so short that its agent came and went
  // between two looks wrote it, whether its terminal then ended or stays
  // open, and the watch below takes it.
  std::error_code ec;
  auto testou = [&] { return tem_testador() || fs::exists(relatorio, ec); };
  while (!proc.terminou() && plataforma::agora() - t0 < espera) {
    if (testou()) {
      testador_visto = true;
      break;
    }
    // A stop request must not wait for a tester that may take minutes, nor
    // spend an attempt as a failed start.
    if (parar->definido()) {
      term.fechar_tudo(_nomes);
      return ResultadoTeste{false, PARADO_PELO_USUARIO};
    }
    // A terminal that does nothing during the start is given up before the full wait is over; the
    // check after the loop then treats it as a failed start.
    if (atividade.parado_ha() >= op.ocioso_largada_s) break;
    _baixar_prioridade(term);
    plataforma::dormir(op.passo_s);
  }
  // Neither agent nor report: the tester never started (a failed login
  // closes the terminal, too), a failed start like any other.
  if (!testador_visto) testador_visto = testou();
  if (!testador_visto) {
    LOG.aviso(term.nome + ": o testador nao abriu em " + fixo(plataforma::agora() - t0, 0) + " s; fechando o MT5");
    term.fechar_tudo(_nomes);
    return ResultadoTeste{false, TESTADOR_NAO_INICIOU};
  }
  _ja_abriu_por(term.nome);

  // Watching the test.
  const double limite = t0 + timeout_min * 60.0;
  _Estabilidade estabilidade(relatorio);
  while (!proc.terminou()) {
    if (parar->definido()) {
      term.fechar_tudo(_nomes);
      return ResultadoTeste{false, PARADO_PELO_USUARIO};
    }
    // The limit counts from `t0`, so the wait for the tester is part of it: 90 minutes end 5400 s
    // after the watch began, not after the agent appeared.
    if (plataforma::agora() > limite) {
      term.fechar_tudo(_nomes);
      return ResultadoTeste{false, "timeout"};
    }
    const double parado = atividade.parado_ha();
    const double estavel_ha = estabilidade.parado_ha();
    const bool ocioso = parado >= op.ocioso_teste_s;
    // Idleness is a hang just while the report is unfinished. With a complete report the terminal
    // has done its work and the block below closes it as a success.
    if (ocioso && !relatorio_completo(relatorio)) {
      LOG.aviso(term.nome + ": MT5 parado ha " + fixo(parado, 0) + " s no meio do teste; fechando");
      term.fechar_tudo(_nomes);
      // Must keep its start "travou", by which `falha_passageira` recognises it. 600 s of idleness
      // give "travou: MT5 parado ha 10 min".
      return ResultadoTeste{false, "travou: MT5 parado ha " + fixo(parado / 60.0, 0) + " min"};
    }
    // The report is done and stays so: the terminal should have closed.
    // Its tester agent may linger, and the idleness meter cannot tell when
    // it is done (a terminal connected to its broker keeps working a
    // little, and a little now and then adds up to work): a report that has
    // stood complete and unchanged for the longer wait is the test's end.
    // The lingering terminal is asked first, so that it saves what it
    // keeps, and killed when it does not close.
    if (estavel_ha >= op.relatorio_estavel_s && relatorio_completo(relatorio)) {
      const bool com_testador = tem_testador();
      // If the two waits were 30 and 120 s, a stable report would end the run after 30 s when the
      // agent is gone or the terminal is idle, and after 120 s while an agent is still busy.
      if (!com_testador || ocioso || estavel_ha >= op.relatorio_estavel_testador_s) {
        LOG.aviso(term.nome + ": relatorio pronto mas o MT5 nao fechou; fechando");
        evento(term, res, "trava_ao_fechar", "relatorio completo; MT5 fechado pelo agente");
        if (com_testador)
          LOG.info(term.nome + ": MT5 " + term.fechar_com_educacao(_nomes, ESPERA_FECHAR_S));
        else
          term.fechar_tudo(_nomes);
        // Leaves the loop for the empty result: closing the terminal here is not a failure, and
        // the report goes through the usual checks.
        break;
      }
    }
    _baixar_prioridade(term);
    plataforma::dormir(op.passo_s);
  }
  return std::nullopt;
}

// Runs one test from its files to the filed report. It returns true with the report's final path,
// or false with a reason that `_rodar_reserva` and `_tratar_falha` read by its text, so changing a
// reason changes what happens to the test.
ResultadoTeste Executor::_executar(const Terminal& term, const Reserva& res, const std::string& ext,
                                   double timeout_min) {
  const std::string id = res.teste.id();
  const NomesProcesso so_testador = {_nomes[1]};
  auto tem_testador = [&] { return !term.processos(so_testador).empty(); };

  // Preparation.
  const std::string nome_relatorio = "reports\\" + id;
  auto arquivos = res.teste.gravar(plataforma::caminho_windows(term.pasta, "config_testes"),
                                   plataforma::caminho_windows(term.pasta, "MQL5\\Profiles\\Tester"), nome_relatorio);
  const fs::path ini = arquivos.first;
  const fs::path relatorio = plataforma::caminho_windows(term.pasta, nome_relatorio + ext);
  std::error_code ec;
  // The call without an error code raises when the old report cannot be removed. Going on would be
  // worse: `_acompanhar` takes a report at this path as proof that this run has tested.
  if (fs::exists(relatorio, ec)) fs::remove(relatorio);
  // Processes left from before would pass for this run's tester agent and end the wait for it at
  // once.
  term.fechar_tudo(_nomes);

  // Starting line: one terminal at a time, until its tester agent shows up.
  // Full paths: the terminal runs in its own folder, where a path relative to
  // the program's folder would name nothing.
  const fs::path exe = plataforma::caminho_utf8(op.exe_terminal);
  // An absolute program path is used as given, in the system's own form or in Windows form; a
  // relative one is looked up in the terminal's folder.
  const fs::path programa = fs::absolute(exe.is_absolute() || plataforma::absoluto_windows(op.exe_terminal)
                                             ? exe
                                             : plataforma::caminho_windows(term.pasta, op.exe_terminal));
  const fs::path ini_completo = fs::absolute(ini);
  std::unique_ptr<plataforma::Processo> proc;
  {
    // Held during the start and not during the test. The next terminal may go when the agent
    // appears, when this terminal ends, or after `largada_max_s`, so one that does not come up
    // cannot block the others for good.
    std::lock_guard<std::mutex> largada(_largada);
    try {
      proc = abrir_processo({plataforma::texto_utf8(programa), "/portable", "/config:" + plataforma::texto_utf8(ini_completo)}, term.pasta,
                            op.janelas_escondidas);
    } catch (const std::exception& e) {
      return {false, std::string("mt5_nao_abriu: ") + e.what()};
    }
    double t = plataforma::agora();
    while (plataforma::agora() - t < op.largada_max_s && !proc->terminou() && !tem_testador())
      plataforma::dormir(op.passo_largada_s);
  }
  if (auto fim = _acompanhar(term, res, *proc, relatorio, timeout_min)) return *fim;

  // Checks and filing.
  plataforma::dormir(op.pausa_conferir_s);
  if (!fs::exists(relatorio, ec)) return {false, "sem_relatorio"};
  if (!relatorio_completo(relatorio)) {
    // The unfinished file is removed so that it does not stay where the next run of this test will
    // write.
    fs::remove(relatorio, ec);
    return {false, "relatorio_incompleto"};
  }
  // A test may leave its symbol empty (the tester then takes its own): there
  // is no name to look for, so the check passes. (An empty text would
  // "occur" in every report anyway.)
  const std::string simbolo = minusculas(res.teste.simbolo);
  // A complete report that does not mention the test's symbol holds no result for it. Both sides
  // are lowered, so a difference in case does not reject it.
  if (!simbolo.empty() && minusculas(_ler_texto(relatorio)).find(simbolo) == std::string::npos) {
    fs::remove(relatorio, ec);
    return {false, RELATORIO_VAZIO};
  }
  validar_bateria(res.bateria);  // it becomes a folder name
  const fs::path destino = resultados / res.bateria / (id + ext);
  // The battery's folder has to exist before the move. After the move the report is in the results
  // folder and the terminal's own copy is gone.
  plataforma::criar_pastas(destino.parent_path());
  plataforma::mover_arquivo(relatorio, destino);
  // The chart images of this test are deleted from the terminal, recognised by a name that starts
  // with the id and ends in ".png". Errors are ignored, as the result has already been filed.
  for (fs::directory_iterator it(relatorio.parent_path(), ec), fim; !ec && it != fim; it.increment(ec)) {
    std::string n = plataforma::texto_utf8(it->path().filename());
    if (comeca(n, id) && termina_sem_caixa(n, ".png")) {
      std::error_code ec2;
      fs::remove(it->path(), ec2);
    }
  }
  return {true, plataforma::texto_utf8(destino)};
}

// ------------------------------------------------------------------ events

void Executor::evento(const Terminal& term, const Reserva& res, const std::string& tipo, const std::string& detalhe) {
  try {
    // The lock covers the check for the file and the append, so two workers cannot both write the
    // header line or mix their rows. An error is logged and goes no further, so the event list
    // cannot cost a test its settlement.
    std::lock_guard<std::mutex> g(_eventos);
    const fs::path arq = resultados / "eventos.csv";
    std::error_code ec;
    bool novo = !fs::exists(arq, ec);
    plataforma::criar_pastas(resultados);
    std::string linha;
    if (novo) linha = "data_hora;terminal;bateria;teste;evento;detalhe\r\n";
    linha += juntar({campo_csv(plataforma::formatar_hora_local(plataforma::agora(), "%Y-%m-%d %H:%M:%S")),
                     campo_csv(term.nome), campo_csv(res.bateria), campo_csv(res.id), campo_csv(tipo),
                     campo_csv(detalhe)},
                    ";") +
             "\r\n";
    plataforma::acrescentar_arquivo(arq, linha);
  } catch (const std::exception& e) {
    LOG.aviso(std::string("nao consegui gravar evento: ") + e.what());
  }
}

// ------------------------------------------------------------------ failure triage

void Executor::_tratar_falha(const Terminal& term, const Reserva& res, const std::string& info,
                             const plataforma::DataHora& inicio_dt) {
  // Internet is asked first, because a lost connection can cause almost any of the failures below.
  // The test is then handed back instead of failing, and the workers pause.
  if (!checar_internet()) {
    repetir_se_ocupado([&] { fila.devolver(res, "internet_caiu"); });
    evento(term, res, "internet_caiu", info);
    _internet_caiu();
    return;
  }
  if (info == TESTADOR_NAO_INICIOU) {
    std::optional<std::string> problema = saude::problema_de_login_desde(term.pasta, inicio_dt);
    if (problema && !problema->empty()) {
      repetir_se_ocupado([&] { fila.devolver(res, "login_falhou"); });
      evento(term, res, "login_falhou", *problema);
      // The reason is stored before `parar` is set, so whoever wakes up on the stop finds it. A
      // login problem stops the whole run, not just this terminal.
      definir_motivo_parada("login");
      avisos->avisar("login", "O MT5 de teste " + term.nome + " nao conseguiu entrar na conta da corretora (" +
                                  *problema +
                                  "). Confira o login, a senha e o servidor da conta. Os testes foram pausados e "
                                  "nenhum teste foi perdido: rode o agente de novo depois de acertar.");
      parar->definir();
      return;
    }
  }
  // An empty report with the robot's file missing gets its own event and notice; the failure is
  // still counted below.
  if (comeca(info, "relatorio_vazio") && !robo_existe(term, res.teste.robo)) {
    evento(term, res, "robo_sumiu", res.teste.robo);
    avisos->avisar("robo_sumiu", "O robo " + res.teste.robo + " sumiu da pasta do MT5 de teste " + term.nome +
                                     ". Quase sempre e o antivirus que apaga arquivos .ex5. Restaure o arquivo na "
                                     "quarentena do antivirus e coloque a pasta dos MT5 de teste nas excecoes dele.");
  }
  // Passing failures ask the queue for one attempt more than the usual number. The state it
  // returns says what became of the row and goes into the log and the event.
  int extra = falha_passageira(info) ? 1 : 0;
  std::string estado = repetir_se_ocupado([&] { return fila.falhar(res, info, extra); });
  LOG.aviso(term.nome + " FALHA " + res.id + ": " + info + " -> " + estado);
  evento(term, res, "falha", info + " -> " + estado);
}

void Executor::_internet_caiu() {
  {
    std::lock_guard<std::mutex> g(trava_online_);
    // Test and clear happen under one lock, so of several workers that notice the loss together
    // one sends the notice. Sending is done after the lock is released.
    if (!_online.definido()) return;
    _online.limpar();
  }
  avisos->avisar("internet",
                 "A internet caiu. Os testes estao pausados e continuam sozinhos quando ela voltar. Nenhum teste foi "
                 "perdido.");
}

bool Executor::_esperar_internet() {
  while (!_online.definido()) {
    if (parar->definido()) return false;
    // One worker probes and the others wait on the online flag for a second at a time. The prober
    // keeps this lock during its pause as well, which spaces the probes by `espera_internet_s`
    // however many workers wait.
    std::unique_lock<std::mutex> sonda(_checando_internet, std::try_to_lock);
    if (sonda.owns_lock()) {
      if (checar_internet()) {
        {
          std::lock_guard<std::mutex> g(trava_online_);
          _online.definir();
        }
        avisos->avisar("internet_voltou", "A internet voltou. Os testes continuaram.", false);
      } else {
        parar->esperar(op.espera_internet_s);
      }
    } else {
      _online.esperar(1.0);
    }
  }
  return !parar->definido();
}

// ------------------------------------------------------------------ planned memory

bool Executor::_esperar_memoria(const Terminal& term, const Reserva& res) {
  // Asks the gatekeeper again and again until the test is admitted, and returns false when a stop
  // comes first. An admission is ended by `porteiro.terminar`, which the callers see to after the
  // run or after an error.
  const std::string tipo = memoria::tipo_do_teste(res.teste);
  if (porteiro.nunca_cabe(tipo))
    avisos->avisar("memoria_insuficiente",
                   "Este PC nao tem memoria para rodar mais de um teste deste tipo (" + tipo +
                       ") ao mesmo tempo sem apertar quem usa o PC. O agente vai rodar um de cada vez. Para ir mais "
                       "rapido: feche programas pesados, use um periodo menor ou M1 (OHLC) em vez de ticks reais.");
  // Since when (monotonic seconds) the refusals say that not even one
  // terminal fits; below 0 while they do not.
  double sozinho_desde = -1.0;
  bool avisou = false;
  memoria::Admissao a;
  while (true) {
    // If the refusals have said for `espera_sozinho_s` without a break that not even one terminal
    // fits, the next request is made with care: with 600 s, one refused that way since second 50
    // asks so from second 650.
    bool com_cuidado = sozinho_desde >= 0 && plataforma::monotonico() - sozinho_desde >= op.espera_sozinho_s;
    a = porteiro.tentar_comecar(term.nome, tipo, com_cuidado);
    if (a.pode) break;
    // Another kind of refusal breaks the streak, so the time has to build up again from zero.
    if (!comeca(a.motivo, memoria::SOZINHO_SEM_MEMORIA)) {
      sozinho_desde = -1.0;
    } else if (sozinho_desde < 0) {
      sozinho_desde = plataforma::monotonico();
      double livre = porteiro.medir() ? porteiro.medir()().first : memoria::memoria_do_pc_gb().first;
      avisos->avisar("memoria_baixa_espera",
                     "Pouca memoria livre (" + fixo(livre, 0) +
                         " GB): para nao apertar o seu PC, os testes estao esperando. Feche programas pesados que "
                         "nao esteja usando. Se continuar assim por " +
                         fixo(op.espera_sozinho_s / 60.0, 0) +
                         " min, o agente roda um teste de cada vez, com cuidado.");
    }
    // Said once, at the first refusal, in the log and on the queue row (the
    // panel shows it): the later refusals of this wait are not written, so
    // a free-memory figure that moves at every look costs no row change.
    if (!avisou) {
      LOG.info(term.nome + ": esperando memoria para " + res.id + " (" + a.motivo + ")");
      fila.anotar(res.id, "esperando_memoria: " + prefixo_cp(a.motivo, 150));
      avisou = true;
    }
    // The pause is a wait on the stop event, so a stop ends it at once. Nothing is booked at this
    // point, since the last answer was a refusal.
    if (parar->esperar(op.espera_memoria_s)) return false;
  }
  if (comeca(a.motivo, "com cuidado"))
    LOG.aviso(term.nome + ": rodando " + res.id + " " + a.motivo + "; se a memoria livre cair abaixo de " +
              fixo(memoria::Porteiro::PISO_EMERGENCIA_GB, 0) +
              " GB, este MT5 e fechado e o teste volta para a fila");
  else if (avisou)
    LOG.info(term.nome + ": agora cabe, comecando " + res.id);
  if (avisou) fila.comecou(res.id);
  return true;
}

// ------------------------------------------------------------------ resource watcher

void Executor::_vigiar_memoria() {
  while (!_fim.esperar(op.intervalo_vigia_s)) _tique_vigia();
}

void Executor::_tique_vigia() {
  // Each duty on its own: a failure in one is logged and the others still run.
  auto passo = [](const char* nome, auto&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      LOG.aviso(std::string("vigia: ") + nome + ": " + e.what());
    }
  };
  passo("cpu", [&] { _limitar_cpu(); });
  if (op.memoria_planejada) {
    // Measured before the danger check of the same tick, so that the gatekeeper judges with fresh
    // figures.
    passo("memoria", [&] { _medir_consumo(); });
    passo("memoria", [&] { _fechar_se_faltar_memoria(); });
  }
  if (espaco_livre) {
    passo("disco", [&] {
      double disco = espaco_livre();
      // The test for `parar` keeps the notice from being repeated at every tick while the running
      // tests wind down.
      if (disco < op.espaco_minimo_gb && !parar->definido()) {
        definir_motivo_parada("disco");
        avisos->avisar("disco", "O disco esta quase cheio (" + fixo(disco, 1) +
                                    " GB livres). Os testes foram pausados para nao travar o PC; nenhum teste foi "
                                    "perdido. Libere espaco e rode de novo.");
        parar->definir();
      }
    });
  }
  if (op.freio) {
    passo("freio", [&] {
      double livre = memoria_livre();
      // The sign tells what the brake did: below 0 it lowered the limit, above 0 it raised it, and
      // 0 changed nothing, in which case nothing is reported.
      int mudou = freio.ajustar(livre);
      if (mudou < 0) {
        std::string quais = " Os MT5 de teste usam " + fixo(saude::memoria_dos_mt5_gb(), 0) + " GB.";
        auto pesados = saude::programas_pesados();
        if (!pesados.empty()) {
          std::vector<std::string> partes;
          for (const auto& p : pesados) partes.push_back(p.nome + " (" + fixo(p.gb, 0) + " GB)");
          quais += " Outros programas pesados: " + juntar(partes, ", ") + ".";
        }
        avisos->avisar("memoria", "O PC esta com pouca memoria livre (" + fixo(livre, 0) +
                                      "%). Para nao travar, o agente passou a usar " + std::to_string(freio.limite()) +
                                      " MT5 ao mesmo tempo. Feche programas pesados que nao esteja usando." + quais);
      } else if (mudou > 0) {
        LOG.info("Memoria livre de novo (" + fixo(livre, 0) + "%): voltando a usar " + std::to_string(freio.limite()) +
                 " MT5");
      }
    });
  }
}

void Executor::_medir_consumo() {
  for (const auto& nome : porteiro.nomes_em_curso()) {
    auto t = std::find_if(terminais.begin(), terminais.end(), [&](const Terminal& x) { return x.nome == nome; });
    if (t == terminais.end()) continue;
    std::vector<int> pids;
    // Terminal and tester processes are measured together, because the gatekeeper books memory per
    // terminal.
    for (const auto& p : t->processos(_nomes)) pids.push_back(p.pid);
    porteiro.medir_uso(nome, memoria::memoria_dos_processos_gb(pids));
  }
}

void Executor::_fechar_se_faltar_memoria() {
  for (const auto& nome : porteiro.em_perigo()) {
    // A mark still set means that the terminal was closed and its worker has not dealt with it
    // yet; closing it again would just repeat the notice.
    if (_fechados_memoria_tem(nome)) continue;
    auto t = std::find_if(terminais.begin(), terminais.end(), [&](const Terminal& x) { return x.nome == nome; });
    if (t == terminais.end()) continue;
    // The mark has to come before the close. The worker notices the end of its terminal at once,
    // and without the mark it would count an ordinary failure.
    _fechados_memoria_por(nome);
    t->fechar_tudo(_nomes);
    LOG.aviso(nome + ": memoria livre abaixo de " + fixo(memoria::Porteiro::PISO_EMERGENCIA_GB, 0) +
              " GB; MT5 fechado, o teste volta para a fila");
    avisos->avisar("memoria_fechou_mt5", "A memoria do PC quase acabou: o agente fechou o MT5 de teste " + nome +
                                             " para nao travar o PC. Nenhum teste foi perdido: ele volta para a fila "
                                             "quando houver memoria.");
  }
}

// ------------------------------------------------------------------ CPU share

std::vector<int> Executor::nucleos_permitidos() const {
  // Turns the percentage into a list of cores taken from the upper end, which leaves the lowest
  // numbers to other programs. With 8 cores and 70 %, 5.6 is cut to 5 and gives cores 3 to 7; with
  // 4 cores and 10 %, 0.4 is raised to 1 and gives core 3.
  int total = sistema().nucleos_logicos();
  if (total <= 0) total = 1;
  double bruto = std::trunc(static_cast<double>(total) * op.cpu_max_pct / 100.0);
  // The clamp comes before the conversion, since turning a double outside the range of int into an
  // int is undefined. Not-a-number passes a clamp unchanged and is therefore caught first.
  int k = std::isnan(bruto) ? 1 : static_cast<int>(std::clamp(bruto, 1.0, static_cast<double>(total)));
  std::vector<int> v;
  for (int i = total - k; i < total; ++i) v.push_back(i);
  return v;
}

// Ties the terminals' processes to the allowed cores and returns how many had to be changed. It
// runs at every tick because each test starts new processes.
int Executor::_limitar_cpu() {
  if (op.cpu_max_pct >= 100) return 0;
  if (!sistema().tem_afinidade()) return 0;
  const std::vector<int> permitidos = nucleos_permitidos();
  int mudou = 0;
  for (const Terminal& t : terminais) {
    for (const auto& p : t.processos(_nomes)) {
      try {
        auto atual = sistema().afinidade(p.pid);
        // The allowed list is ascending, so this one is sorted before the comparison; otherwise
        // the same cores in another order would be set again at every tick.
        std::sort(atual.begin(), atual.end());
        if (atual != permitidos) {
          sistema().definir_afinidade(p.pid, permitidos);
          ++mudou;
        }
      } catch (const ErroSO&) {
      }
    }
    _baixar_prioridade(t);
  }
  if (mudou > 0) {
    int total = sistema().nucleos_logicos();
    LOG.info("CPU: " + std::to_string(mudou) + " processo(s) do MT5 de teste presos em " +
             std::to_string(permitidos.size()) + " de " + std::to_string(total > 0 ? total : 1) + " nucleos");
  }
  return mudou;
}

// Lowers the processes that are not low yet. It is repeated while a test is watched, since tester
// agents appear after the terminal; one that ends meanwhile is skipped.
void Executor::_baixar_prioridade(const Terminal& term) {
  if (!op.prioridade_baixa) return;
  for (const auto& p : term.processos(_nomes)) {
    try {
      if (!plataforma::em_prioridade_baixa(sistema().prioridade(p.pid)))
        sistema().definir_prioridade(p.pid, plataforma::PRIORIDADE_BAIXA);
    } catch (const ErroSO&) {
    }
  }
}

}  // namespace quorvex
