// A fake operating system for unit tests: clocks, cores, memory, processes,
// the network, the disk and warning boxes, all under the test's control.
// It implements the platform's interface itself; what it does not fake
// (moving files, the power request) goes to the real implementation of the
// platform, so files stay real. Install it with `apoio::Instalado`.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/plataforma.hpp"

namespace apoio {

namespace pf = quorvex::plataforma;

/// Installs a Sistema for the lifetime of the guard, then the real one again.
class Instalado {
 public:
  explicit Instalado(pf::Sistema* s) { pf::usar_sistema(s); }
  ~Instalado() { pf::usar_sistema(nullptr); }
  Instalado(const Instalado&) = delete;
  Instalado& operator=(const Instalado&) = delete;
};

class SistemaFalso : public pf::Sistema {
 public:
  /// One fake process.
  struct Proc {
    int pid = 0;                          ///< 0: the next free id is given
    std::string nome;                     ///< as the listing shows it
    std::string executavel;               ///< as the listing shows it (may be empty)
    std::vector<std::string> linha;       ///< command line
    pf::TemposCPU cpu;
    pf::ContadoresES es;
    std::uint64_t residente = 0;          ///< bytes
    int prioridade = 0;                   ///< nice value
    std::vector<int> afinidade;           ///< empty: every logical core
    int pai = 1;
    bool negado = false;                  ///< every read past the listing raises AcessoNegado
    bool memoria_negada = false;          ///< only the memory read raises AcessoNegado
    bool fecha_ao_pedir = true;           ///< a close request ends it
    bool sem_janela = false;              ///< a close request sends nothing (answers 0)
  };

  // Clocks: `dormir` does not sleep, it moves both clocks forward (every
  // thread that sleeps moves the same clocks).
  double agora() override;
  double monotonico() override;
  void dormir(double segundos) override;
  void avancar(double segundos);
  void definir_agora(double t);

  int nucleos_fisicos() override;
  int nucleos_logicos() override;
  pf::Memoria memoria() override;
  /// The real system's figure (as the POSIX system it once derived from gave).
  double uso_cpu(double segundos) override { return pf::SistemaNativo().uso_cpu(segundos); }
  void definir_memoria(std::uint64_t total, std::uint64_t disponivel);
  void definir_nucleos(int fisicos, int logicos);

  /// Adds a process; answers its id.
  int adicionar(Proc p);
  /// Takes a process off the listing (as if it ended by itself).
  void remover(int pid);
  /// A copy of a process, or none when it is not running.
  std::optional<Proc> processo(int pid) const;
  /// Changes a running process under the lock.
  void alterar(int pid, const std::function<void(Proc&)>& f);

  std::vector<pf::InfoProcesso> processos() override;
  std::vector<std::string> linha_de_comando(int pid) override;
  pf::TemposCPU tempos_cpu(int pid) override;
  pf::ContadoresES contadores_es(int pid) override;
  std::uint64_t memoria_residente(int pid) override;
  int prioridade(int pid) override;
  void definir_prioridade(int pid, int nice) override;
  bool tem_afinidade() override;
  std::vector<int> afinidade(int pid) override;
  void definir_afinidade(int pid, const std::vector<int>& nucleos) override;
  void encerrar(int pid) override;
  int pedir_para_fechar(int pid) override;
  bool esta_vivo(int pid) override;
  std::vector<int> filhos(int pid) override;
  /// Records the start and adds a process named after the program's file
  /// (its path made absolute), then calls `ao_abrir`. Raises ErroSO with
  /// `erro_ao_abrir` when that is set.
  std::unique_ptr<pf::Processo> abrir(const pf::Abertura& a) override;

  /// Answers from `tcp` (false when absent) and records the attempt.
  bool conectar_tcp(const std::string& endereco, int porta, double segundos) override;
  std::uint64_t espaco_livre(const std::filesystem::path& caminho) override;
  /// Records the box.
  void mostrar_aviso(const std::string& titulo, const std::string& texto) override;

  /// Records the address (nothing is opened); raises ErroSO with
  /// `erro_ao_abrir_endereco` when that is set.
  void abrir_endereco(const std::string& endereco) override;
  /// Waits (real time, at most `segundos`) until at least `n` addresses were
  /// recorded.
  bool esperar_enderecos(size_t n, double segundos = ESPERA_S);

  /// Waits (real time, at most `segundos`) until at least `n` boxes were
  /// recorded.
  bool esperar_janelas(size_t n, double segundos = ESPERA_S);

  /// The real platform's.
  void mover(const std::filesystem::path& de, const std::filesystem::path& para) override;
  /// The real platform's.
  void estado_execucao(std::uint32_t flags) override;

  // What the test reads back or sets; guard with `trava` while threads run.
  mutable std::mutex trava;
  bool afinidade_disponivel = true;
  std::vector<int> encerrados;              ///< ids ended with encerrar
  std::vector<int> pedidos_de_fechar;       ///< ids asked to close
  std::vector<pf::Abertura> aberturas;      ///< every start asked for
  std::function<void(const pf::Abertura&, int pid)> ao_abrir;  ///< runs outside the lock
  std::string erro_ao_abrir;
  std::map<std::pair<std::string, int>, bool> tcp;
  std::vector<std::pair<std::string, int>> tentativas_tcp;
  std::uint64_t disco_livre = 100ULL << 30;
  std::vector<std::pair<std::string, std::string>> janelas;  ///< (title, text) of each box
  std::vector<std::string> enderecos;      ///< every address asked to be opened, in order
  std::string erro_ao_abrir_endereco;

 private:
  Proc* achar(int pid);
  Proc& exigir(int pid);

  double agora_ = 1.7e9;
  double mono_ = 1000.0;
  int fisicos_ = 8, logicos_ = 16;
  pf::Memoria mem_{16ULL << 30, 8ULL << 30};
  int proximo_pid_ = 1000;
  std::vector<Proc> procs_;
  std::condition_variable cond_janelas_;
};

}  // namespace apoio
