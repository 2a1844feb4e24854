// Making the portable test terminals T1, T2, ... from the trader's own MT5.
//
// Discovery finds the MT5 installations under the program-files folders,
// pairs each with its data folder (the folder under
// %APPDATA%\MetaQuotes\Terminal whose `origin.txt` names it, where MT5 keeps
// the saved broker login, the server list and the MQL5 tree), leaves out
// folders that already are test terminals, and suggests how many test
// terminals the PC can carry. The copy makes, or refreshes, one test
// terminal: the program files without price history, charts or profiles,
// the data folder's `config`, and `MQL5\Include`, `Libraries` and
// `Indicators`; then it is made safe (no Algo Trading on charts, no trading by
// the AI assistant). The preparation job (`Preparador`) makes a chosen number
// of them one after the other in the background and keeps a progress record
// that the setup screen polls.
//
// The trader's installation and data folder are only ever read. A folder the
// platform made carries the marker file `.tarvelon`, written first, so a
// preparation cut short is completed by the next one; a destination that
// holds something and lacks the marker is refused. Terminal paths are Windows
// paths resolved without letter case (`plataforma::caminho_windows`).
//
// Discovery and the copy keep no state and take no lock; any thread may call
// them. The logger is the package's, "quorvex".
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/testes/pc.hpp"

namespace quorvex::preparar {

/// The marker file of every test terminal the platform created.
inline constexpr const char* MARCA = ".tarvelon";
/// The terminal's program file; a folder is an installation when it lies
/// directly in it.
inline constexpr const char* EXE = "terminal64.exe";
/// The most test terminals one preparation may make.
inline constexpr int MAX_COPIAS = 16;
/// Folders directly in the installation that the copy leaves out (compared
/// in lower case): price history, charts, profiles and the like.
extern const std::set<std::string> NAO_COPIAR;
/// Sub-folders of the data folder's MQL5 copied into each test terminal.
extern const std::vector<std::string> MQL5_SUBPASTAS;

/// A preparation request that cannot be done (wrong folder, count out of
/// range, a job already running); the message is for the trader. Not a value
/// error: the web services turn it into their request error with the text.
class ErroPreparo : public Erro {
 public:
  using Erro::Erro;
};

// ---------------------------------------------------------------------------
// Discovery.

/// The folder key of a path text, the one rule by which folders are compared
/// here: "/" becomes "\", a run of separators becomes one (the leading "\\"
/// of a network path stays), "." parts go, no trailing separator but after a
/// drive root; ".." stays; then lower-cased and every trailing "\" and "/"
/// removed (a drive root ends in its colon). Nothing is looked up on disk.
std::string chave_pasta(std::string_view caminho);

/// The text of a file: FF FE first means UTF-16 little-endian, anything else
/// UTF-8 with a leading EF BB BF dropped; bad bytes become U+FFFD (a lone last
/// byte of UTF-16 too). Raises ErroSO when it cannot be read.
std::string _ler_texto(const std::filesystem::path& arq);

/// Folder key of an installation folder -> the data folder that names it in
/// its `origin.txt`. The base is `appdata` when given, else the environment
/// value APPDATA (empty when unset, so relative to the working folder), with
/// "MetaQuotes\Terminal" under it; a missing base gives an empty map. Entries
/// in the file system's order; an `origin.txt` that is missing, unreadable or
/// holds only white space and NULs is passed over; a later entry of the same
/// key wins. Raises ErroSO when the base cannot be listed.
std::map<std::string, std::filesystem::path> pastas_de_dados(
    const std::optional<std::filesystem::path>& appdata = std::nullopt);

/// One MT5 installation found.
struct Instalacao {
  std::string nome;        ///< the installation folder's own name
  std::string instalacao;  ///< its full path (root joined with the name)
  std::string dados;       ///< its data folder; for a portable one its own path; else ""
  bool tem_login = false;  ///< the folder in `dados` has a `config` sub-folder

  /// {nome, instalacao, dados, tem_login}, in this order.
  Json para_json() const;
};

/// The installations directly under each root (`raizes`, else the values of
/// ProgramFiles and then ProgramFiles(x86) that are set and not empty): the
/// children holding `EXE`, in lower-cased name order per root, each folder
/// key once, never one in `ignorar` (the current test terminals) nor one
/// holding `MARCA`. A child with its own `config` and no data folder is
/// portable. A root that does not exist is passed over; one that cannot be
/// listed raises ErroSO. Nothing is written.
std::vector<Instalacao> achar_instalacoes(const std::optional<std::vector<std::filesystem::path>>& raizes = std::nullopt,
                                          const std::optional<std::filesystem::path>& appdata = std::nullopt,
                                          const std::optional<std::vector<std::string>>& ignorar = std::nullopt);

/// How the PC is measured; empty: a fresh `info()`.
using MedirPC = std::function<InfoPC()>;

/// How many test terminals the PC can carry (`InfoPC::terminais_sugeridos`),
/// kept within 1 to MAX_COPIAS.
int sugerir_quantos(const MedirPC& medir = {});

// ---------------------------------------------------------------------------
// One test terminal.

/// Answers true for a folder (path relative to the copied tree) that must be
/// neither created nor entered.
using Pular = std::function<bool(const std::filesystem::path& rel)>;
/// Asked between files: true stops the copy (`Interrompido`).
using Parar = std::function<bool()>;

/// A copy stopped between two files because `Parar` answered true.
class Interrompido : public Erro {
 public:
  using Erro::Erro;
};

/// Copies the tree `origem` into `destino`, top-down, copying only the files
/// missing there or changed (a target is kept when its modification time is
/// not earlier than the source's and the sizes agree), each with its times
/// and read-only mark (`plataforma::copiar_arquivo`). Folders for which
/// `pular` answers true are neither created nor entered; every other folder
/// reached is created. Links are never followed nor copied. A folder that
/// cannot be listed is passed over silently; a file that fails (its time or
/// size unreadable, the copy refused) becomes one entry in `erros` when given
/// (its full source path, ": ", the error's text) and is not counted. A
/// folder that cannot be created raises ErroSO. Answers the files copied; 0
/// when `origem` does not exist. `parar` is asked before each file.
int _copiar_arvore(const std::filesystem::path& origem, const std::filesystem::path& destino, const Pular& pular = {},
                   std::vector<std::string>* erros = nullptr, const Parar& parar = {});

/// Makes the test terminal `pasta` safe: "[Experts]" "Enabled=0" in
/// `config\common.ini` (the folder and file made when missing, a new file
/// UTF-16 with byte-order mark; rewritten only when it changes), then the
/// AI assistant's trading off (`mcp_config::desligar_trading`). Read and
/// write errors reach the caller.
void deixar_seguro(const std::filesystem::path& pasta);

/// Makes or refreshes the test terminal `destino` from `instalacao` and its
/// data folder `dados` (none when unknown): refuses a foreign destination
/// (it exists, holds something and lacks the marker: ErroPreparo "a pasta
/// <destino> já existe e não foi criada pela plataforma; escolha outra",
/// nothing written), writes the marker, copies the installation tree without
/// the folders of NAO_COPIAR lying directly in it, copies the data folder's
/// `config` and the MQL5_SUBPASTAS that exist, makes the empty folders
/// `MQL5\Experts`, `MQL5\Profiles\Tester`, `config_testes` and `reports`,
/// and makes the copy safe. Answers the files copied by all its tree copies;
/// failed files go to `erros`. Other file-system errors reach the caller
/// (ErroSO); what was copied stays. Never deletes a file.
int preparar_um(const std::filesystem::path& instalacao, const std::optional<std::filesystem::path>& dados,
                const std::filesystem::path& destino, std::vector<std::string>* erros = nullptr,
                const Parar& parar = {});

// ---------------------------------------------------------------------------
// The preparation job.

/// The progress record of one job.
struct Estado {
  bool rodando = false;                ///< a job is running
  int feitos = 0;                      ///< test terminals finished so far
  int total = 0;                       ///< test terminals asked for
  std::string atual;                   ///< full path of the one in preparation; empty when none
  long long arquivos = 0;              ///< files copied so far, all terminals together
  std::vector<std::string> erros;      ///< every file that failed, in order
  std::vector<std::string> terminais;  ///< full paths of the finished ones, filled at the end
  std::string mensagem;                ///< closing message
  double inicio = 0.0;                 ///< start, seconds since the epoch; 0 before any job
  double fim = 0.0;                    ///< end, seconds since the epoch; 0 while running
};

/// Runs one preparation at a time and keeps its progress record. The object
/// owns its thread; every reader gets a copy taken under the lock, held only
/// for short updates, never while a file is copied or `ao_fim` runs. The
/// record never stays running once the job has ended, however it ended (a
/// failed thread start included). Destroying the object (program exit) stops
/// the job between two files and joins: no job outlives it; the marker was
/// written first, so a later preparation of the same destination completes
/// the cut one. A caller cannot cancel a running job.
class Preparador {
 public:
  /// Receives the full paths of the prepared folders, in order.
  using AoFim = std::function<void(const std::vector<std::string>& terminais)>;

  Preparador() = default;
  ~Preparador();
  Preparador(const Preparador&) = delete;
  Preparador& operator=(const Preparador&) = delete;

  /// The snapshot: {rodando, feitos, total, atual, arquivos, erros (the last
  /// 10, oldest first), n_erros, terminais, mensagem, segundos (0 before any
  /// job, else the end, or now while running, minus the start, rounded half
  /// to even)}.
  Json estado() const;

  /// Checks the request, in this order, raising ErroPreparo: no `EXE` in
  /// `instalacao` ("não achei o terminal64.exe nessa pasta do MT5"),
  /// `quantos` outside 1..16 ("quantidade de MT5 de teste entre 1 e 16"),
  /// `destino_base` that is the installation or lies inside it, comparing
  /// the folder keys (`chave_pasta`) component by component, so C:\MT5_copias
  /// is not inside C:\MT5 ("a pasta das cópias não pode ficar dentro do MT5
  /// original"; nothing made absolute or resolved), a job running
  /// ("já estou preparando os MT5 de teste; espere terminar"; test and start
  /// in one hold of the lock). Then starts the job (`T1`..`T<quantos>` under
  /// `destino_base`), in the background or, with `em_segundo_plano` false, to
  /// its end on this thread, and answers the snapshot taken after the start.
  /// A refused request leaves the record as it was.
  Json comecar(const std::filesystem::path& instalacao, const std::optional<std::filesystem::path>& dados,
               const std::filesystem::path& destino_base, int quantos, AoFim ao_fim = {},
               bool em_segundo_plano = true);

  /// The job: `preparar_um` for each terminal (the lock only for the counters),
  /// then `ao_fim` with the finished folders and "pronto: <n> MT5 de teste em
  /// <destino_base>"; any error ends it with "parou: <text>" and the warning
  /// "preparar: <text>" (the terminals finished before stay listed; `ao_fim` is
  /// not called then, unless it was `ao_fim` that failed).
  void _rodar(const std::filesystem::path& instalacao, const std::optional<std::filesystem::path>& dados,
              const std::filesystem::path& destino_base, int quantos, const AoFim& ao_fim);

 private:
  mutable std::mutex _lock;  // guards _estado
  Estado _estado;
  std::mutex trava_fio_;     // guards fio_ between two starts
  std::thread fio_;
  std::atomic<bool> sair_{false};  // set by the destructor
};

}  // namespace quorvex::preparar
