/*
 * Keeps clocks, cores, memory and a process table in fields guarded by the mutex `trava`. Process
 * calls look up their entry through achar or exigir, which take no lock themselves and expect the
 * caller to hold it. The mutex is not recursive, so code that runs under it must not call back
 * into a method that locks. abrir adds an entry and returns a handle that polls the table, so
 * taking the entry out is what ends a process. Boxes and opened addresses are recorded in vectors,
 * and one condition variable wakes the tests waiting for either.
 */
#include "apoio/sistema_falso.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "quorvex/nucleo/erros.hpp"

namespace apoio {

namespace fs = std::filesystem;

double SistemaFalso::agora() {
  std::lock_guard<std::mutex> g(trava);
  return agora_;
}

double SistemaFalso::monotonico() {
  std::lock_guard<std::mutex> g(trava);
  return mono_;
}

// Takes no lock here because avancar takes it. Zero or negative time leaves the clocks alone, and
// the yield gives other threads a turn, since no real time is spent sleeping.
void SistemaFalso::dormir(double segundos) {
  if (segundos > 0) avancar(segundos);
  std::this_thread::yield();
}

void SistemaFalso::avancar(double segundos) {
  std::lock_guard<std::mutex> g(trava);
  agora_ += segundos;
  mono_ += segundos;
}

// Sets only the wall clock; the monotonic one stays, so a jump backwards or forwards does not
// disturb measured intervals.
void SistemaFalso::definir_agora(double t) {
  std::lock_guard<std::mutex> g(trava);
  agora_ = t;
}

int SistemaFalso::nucleos_fisicos() {
  std::lock_guard<std::mutex> g(trava);
  return fisicos_;
}

int SistemaFalso::nucleos_logicos() {
  std::lock_guard<std::mutex> g(trava);
  return logicos_;
}

pf::Memoria SistemaFalso::memoria() {
  std::lock_guard<std::mutex> g(trava);
  return mem_;
}

void SistemaFalso::definir_memoria(std::uint64_t total, std::uint64_t disponivel) {
  std::lock_guard<std::mutex> g(trava);
  mem_ = pf::Memoria{total, disponivel};
}

void SistemaFalso::definir_nucleos(int fisicos, int logicos) {
  std::lock_guard<std::mutex> g(trava);
  fisicos_ = fisicos;
  logicos_ = logicos;
}

int SistemaFalso::adicionar(Proc p) {
  std::lock_guard<std::mutex> g(trava);
  if (p.pid == 0) p.pid = proximo_pid_++;
  // Keeps automatic ids above every id given so far: with the counter at 1000, adding pid 1500
  // makes the next one 1501, while adding pid 5 leaves it at 1000.
  proximo_pid_ = std::max(proximo_pid_, p.pid + 1);
  int pid = p.pid;
  procs_.push_back(std::move(p));
  return pid;
}

void SistemaFalso::remover(int pid) {
  std::lock_guard<std::mutex> g(trava);
  procs_.erase(std::remove_if(procs_.begin(), procs_.end(), [&](const Proc& p) { return p.pid == pid; }), procs_.end());
}

std::optional<SistemaFalso::Proc> SistemaFalso::processo(int pid) const {
  std::lock_guard<std::mutex> g(trava);
  for (const auto& p : procs_)
    if (p.pid == pid) return p;
  return std::nullopt;
}

// `f` runs with `trava` held, so it must edit only the Proc it receives and not call methods of
// this object that lock. An unknown pid is ignored.
void SistemaFalso::alterar(int pid, const std::function<void(Proc&)>& f) {
  std::lock_guard<std::mutex> g(trava);
  if (Proc* p = achar(pid)) f(*p);
}

SistemaFalso::Proc* SistemaFalso::achar(int pid) {
  for (auto& p : procs_)
    if (p.pid == pid) return &p;
  return nullptr;
}

// The reference points into `procs_`, so it is good only while the lock is held: a later insertion
// or removal can move the entries. A missing process is reported before a denied one.
SistemaFalso::Proc& SistemaFalso::exigir(int pid) {
  Proc* p = achar(pid);
  if (!p) throw pf::ProcessoTerminou("processo " + std::to_string(pid) + " terminou", 3);
  if (p->negado) throw pf::AcessoNegado("processo " + std::to_string(pid) + ": acesso negado", 13);
  return *p;
}

std::vector<pf::InfoProcesso> SistemaFalso::processos() {
  std::lock_guard<std::mutex> g(trava);
  std::vector<pf::InfoProcesso> out;
  // Denied processes are listed too, because this does not go through exigir.
  for (const auto& p : procs_) out.push_back(pf::InfoProcesso{p.pid, p.nome, p.executavel});
  return out;
}

std::vector<std::string> SistemaFalso::linha_de_comando(int pid) {
  std::lock_guard<std::mutex> g(trava);
  return exigir(pid).linha;
}

pf::TemposCPU SistemaFalso::tempos_cpu(int pid) {
  std::lock_guard<std::mutex> g(trava);
  return exigir(pid).cpu;
}

pf::ContadoresES SistemaFalso::contadores_es(int pid) {
  std::lock_guard<std::mutex> g(trava);
  return exigir(pid).es;
}

std::uint64_t SistemaFalso::memoria_residente(int pid) {
  std::lock_guard<std::mutex> g(trava);
  Proc& p = exigir(pid);
  if (p.memoria_negada) throw pf::AcessoNegado("processo " + std::to_string(pid) + ": acesso negado", 13);
  return p.residente;
}

int SistemaFalso::prioridade(int pid) {
  std::lock_guard<std::mutex> g(trava);
  return exigir(pid).prioridade;
}

void SistemaFalso::definir_prioridade(int pid, int nice) {
  std::lock_guard<std::mutex> g(trava);
  exigir(pid).prioridade = nice;
}

bool SistemaFalso::tem_afinidade() {
  std::lock_guard<std::mutex> g(trava);
  return afinidade_disponivel;
}

std::vector<int> SistemaFalso::afinidade(int pid) {
  std::lock_guard<std::mutex> g(trava);
  Proc& p = exigir(pid);
  if (!p.afinidade.empty()) return p.afinidade;
  // An empty stored list means no restriction, so the answer is built from the current logical
  // count: with 16 cores it is 0 to 15, and it follows later changes made by definir_nucleos.
  std::vector<int> todos;
  for (int i = 0; i < logicos_; ++i) todos.push_back(i);
  return todos;
}

void SistemaFalso::definir_afinidade(int pid, const std::vector<int>& nucleos) {
  std::lock_guard<std::mutex> g(trava);
  // Refused before the pid is looked up; storing an empty list would read back as every core.
  if (nucleos.empty()) throw quorvex::ErroSO("nenhum nucleo pedido", 22);
  exigir(pid).afinidade = nucleos;
}

void SistemaFalso::encerrar(int pid) {
  std::lock_guard<std::mutex> g(trava);
  // Called for its exceptions alone: a missing or denied process throws before anything is
  // recorded or removed.
  exigir(pid);
  encerrados.push_back(pid);
  procs_.erase(std::remove_if(procs_.begin(), procs_.end(), [&](const Proc& p) { return p.pid == pid; }), procs_.end());
}

// Answers 1 when the request was delivered, not when the process ended: with `fecha_ao_pedir`
// false the request is recorded and the process stays alive. Requests that answer 0 leave no
// record.
int SistemaFalso::pedir_para_fechar(int pid) {
  std::lock_guard<std::mutex> g(trava);
  Proc* p = achar(pid);
  if (!p || p->negado || p->sem_janela) return 0;
  pedidos_de_fechar.push_back(pid);
  if (p->fecha_ao_pedir)
    procs_.erase(std::remove_if(procs_.begin(), procs_.end(), [&](const Proc& q) { return q.pid == pid; }), procs_.end());
  return 1;
}

bool SistemaFalso::esta_vivo(int pid) {
  std::lock_guard<std::mutex> g(trava);
  return achar(pid) != nullptr;
}

// Direct children only; a pid without any, or an unknown one, gives an empty list.
std::vector<int> SistemaFalso::filhos(int pid) {
  std::lock_guard<std::mutex> g(trava);
  std::vector<int> out;
  for (const auto& p : procs_)
    if (p.pai == pid) out.push_back(p.pid);
  return out;
}

namespace {

// A handle made of a pid and a plain pointer, so the SistemaFalso must outlive it. It keeps no
// state of its own: the process has ended once its pid is off the table.
class ProcessoFalso : public pf::Processo {
 public:
  ProcessoFalso(SistemaFalso* s, int pid) : s_(s), pid_(pid) {}
  int pid() const override { return pid_; }
  bool terminou() override { return !s_->esta_vivo(pid_); }
  std::optional<int> esperar(double segundos) override {
    // The deadline uses real time, not the fake clock, because another thread has to take the
    // process off the table. A negative value becomes 1e9 seconds, about 31 years, in effect no
    // limit; 0 checks once and gives nullopt if the process is still there.
    auto limite = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos < 0 ? 1e9 : segundos);
    while (!terminou()) {
      if (std::chrono::steady_clock::now() >= limite) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  }

 private:
  SistemaFalso* s_;
  int pid_;
};

}  // namespace

std::unique_ptr<pf::Processo> SistemaFalso::abrir(const pf::Abertura& a) {
  if (a.argumentos.empty()) throw quorvex::ErroArgumento("abrir: nenhum programa indicado");
  std::function<void(const pf::Abertura&, int)> gancho;
  int pid = 0;
  {
    // The lock covers only this block, since adicionar locks `trava` again below. The start is
    // recorded before the error check, so failed starts also show up in `aberturas`; the hook is
    // copied here to be called later without the lock.
    std::lock_guard<std::mutex> g(trava);
    aberturas.push_back(a);
    if (!erro_ao_abrir.empty()) throw quorvex::ErroSO(erro_ao_abrir, 2);
    gancho = ao_abrir;
  }
  std::error_code ec;
  fs::path exe = fs::absolute(a.argumentos[0], ec);
  Proc p;
  p.nome = exe.filename().string();
  p.executavel = exe.string();
  p.linha = a.argumentos;
  pid = adicionar(std::move(p));
  // The process is already in the table and the lock is free, so the hook may call alterar or
  // remover with this pid. If it removes the process, the returned handle reports it as ended from
  // the start.
  if (gancho) gancho(a, pid);
  return std::make_unique<ProcessoFalso>(this, pid);
}

bool SistemaFalso::conectar_tcp(const std::string& endereco, int porta, double) {
  std::lock_guard<std::mutex> g(trava);
  tentativas_tcp.emplace_back(endereco, porta);
  // Uses find rather than operator[], so asking about an unknown address adds no entry to the
  // test's map.
  auto it = tcp.find({endereco, porta});
  return it != tcp.end() && it->second;
}

std::uint64_t SistemaFalso::espaco_livre(const fs::path&) {
  std::lock_guard<std::mutex> g(trava);
  return disco_livre;
}

// Both notify under the lock: the caller is often a detached thread, and a
// test that saw the box through the lock may destroy this object at once;
// a notify after the unlock would touch a destroyed condition variable.
void SistemaFalso::mostrar_aviso(const std::string& titulo, const std::string& texto) {
  std::lock_guard<std::mutex> g(trava);
  janelas.emplace_back(titulo, texto);
  cond_janelas_.notify_all();
}

void SistemaFalso::abrir_endereco(const std::string& endereco) {
  std::lock_guard<std::mutex> g(trava);
  // Thrown before the record is made, so a failed opening does not count towards
  // esperar_enderecos.
  if (!erro_ao_abrir_endereco.empty()) throw quorvex::ErroSO(erro_ao_abrir_endereco);
  enderecos.push_back(endereco);
  cond_janelas_.notify_all();
}

bool SistemaFalso::esperar_enderecos(size_t n, double segundos) {
  std::unique_lock<std::mutex> g(trava);
  // The condition is tested before sleeping, so addresses recorded earlier return at once. A new
  // box wakes this wait too, as the variable is shared; the count is then checked again and the
  // wait goes on. False means time ran out with fewer than `n`.
  return cond_janelas_.wait_for(g, std::chrono::duration<double>(segundos), [&] { return enderecos.size() >= n; });
}

bool SistemaFalso::esperar_janelas(size_t n, double segundos) {
  std::unique_lock<std::mutex> g(trava);
  return cond_janelas_.wait_for(g, std::chrono::duration<double>(segundos), [&] { return janelas.size() >= n; });
}

void SistemaFalso::mover(const std::filesystem::path& de, const std::filesystem::path& para) {
  pf::SistemaNativo().mover(de, para);
}

void SistemaFalso::estado_execucao(std::uint32_t flags) { pf::SistemaNativo().estado_execucao(flags); }

}  // namespace apoio
