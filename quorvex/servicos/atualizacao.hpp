// The signed program update of the installed build.
//
// The update server answers a GET with a small manifest naming the newest
// version, the address of its installer and the installer's SHA-256 digest,
// signed with the release side's Ed25519 key. Only a manifest whose signature
// verifies with the update public key is believed: a forged manifest, or a
// server taken over by someone without the private key, leads to nothing
// being downloaded, let alone started. Then the installer is streamed into
// dados/atualizacao (a ".parcial" file, never held whole in memory) under a
// size cap, with its digest computed on the way, takes its real name only when
// the digest equals the signed one, and is hashed again against the ready
// marker every time readiness is asked, so right before it is started. Every
// address must be HTTPS, redirects are followed only to https:// addresses,
// and certificates are always verified.
//
// The manifest (JSON object; other fields allowed and kept):
//   versao      "^\d+(\.\d+){0,3}$" (ASCII digits), the version offered
//   url         begins with "https://", the installer's address
//   sha256      64 lower-case hexadecimal digits, the installer's digest
//   assinatura  base64 of the Ed25519 signature (pure form) of the ASCII bytes
//               of the base64 of the UTF-8 bytes of "versao|url|sha256"
//   notas       optional release notes, carried to the ready marker
// The ready marker dados/atualizacao/pronta.json is {"versao", "sha256",
// "notas"} copied from the manifest, on one line with ", " and ": ",
// non-ASCII kept, no final line end, written in place after a checked
// download.
//
// The manifest address and the public key are build values (CMake options
// TARVELON_URL_MANIFESTO and TARVELON_CHAVE_ATUALIZACAO); empty means not
// configured, and with an empty key every manifest is refused. The service
// works only in the packaged build. What varies between a development and a
// packaged run (version, packaged flag, size cap, a test CA file) sits in
// `Fixos`, which tests replace in-process.
//
// Threads: request threads of the web interface and the one background check
// may call in at once. Downloads are one at a time per process: a second one
// waits for the first and then finds the installer in place. The background
// check owns its thread; `encerrar` (also run at program exit) stops it
// between blocks, leaving its partial file for the next download, and joins it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"

namespace quorvex::atualizacao {

/// A failure of the update service that the user understands; the message is
/// the Portuguese sentence the page shows.
class ErroAtualizacao : public Erro {
 public:
  using Erro::Erro;
};

/// The manifest endpoint of this build (empty: not configured).
extern const std::string_view URL_MANIFESTO;
/// The update public key of this build: 44 base64 characters of a raw
/// Ed25519 key (empty: every manifest is refused).
extern const std::string_view CHAVE_PUBLICA;

/// The download folder, relative to the program folder.
inline constexpr std::string_view PASTA = "dados/atualizacao";
/// The largest installer accepted: 600 MiB.
inline constexpr std::uint64_t TAMANHO_MAX = 629145600;
/// Unit of reading: for the download and for hashing a file.
inline constexpr std::size_t BLOCO = 1048576;
/// At most this much of the manifest reply is read.
inline constexpr std::size_t MAX_MANIFESTO = 1000000;
/// Seconds allowed per blocking network step: manifest and download.
inline constexpr double TEMPO_MANIFESTO_S = 20;
inline constexpr double TEMPO_DOWNLOAD_S = 60;

/// What differs between a development and a packaged run, and what a test
/// shortens. `fixos()` starts from `versao::VERSAO`, `versao::EMPACOTADO`,
/// the constants above and no CA file.
struct Fixos {
  std::string versao;            ///< the running version, sent in the User-Agent
  bool empacotado = false;       ///< whether the service works at all
  std::uint64_t tamanho_max = TAMANHO_MAX;  ///< size cap of a download
  std::string arquivo_ca;        ///< CA certificates to trust instead of the system's (tests)
  double tempo_manifesto_s = TEMPO_MANIFESTO_S;  ///< per blocking step of the manifest
  double tempo_download_s = TEMPO_DOWNLOAD_S;    ///< per blocking step of the download
};

/// The values in force (a copy). Safe from any thread.
Fixos fixos();
/// Replaces them for this process; tests call it before any check runs.
void definir_fixos(const Fixos& f);
/// The build's own values.
Fixos fixos_do_build();

/// What a check may be given instead of the build values (tests only).
struct Opcoes {
  std::optional<std::string> url;            ///< manifest address instead of URL_MANIFESTO
  std::optional<std::string> chave_publica;  ///< base64 key instead of CHAVE_PUBLICA
};

// ---------------------------------------------------------------- manifest

/// The groups of a version (one that matched the version rule) as numbers in
/// text, without their leading zeros ("01" gives "1", "0" stays "0"), so any
/// length compares without overflow.
std::vector<std::string> _num(std::string_view v);

/// Whether `a` is strictly newer than `b`; false when either is not a
/// version ("dev", five groups, ...). Shorter ones are padded with zeros
/// (1.2 equals 1.2.0) and groups compare as numbers (1.10 is newer than 1.9).
bool mais_nova(std::string_view a, std::string_view b);

/// One HTTP GET with the User-Agent "Tarvelon/<version>", redirects followed
/// only to https:// addresses, certificates verified, `tempo_s` per blocking
/// step. The body goes piece by piece to `ao_receber` (false stops). Raises
/// http::ErroHttp on a failed exchange (a stop by `ao_receber` or `parar`
/// included) and on a final status outside 200-299.
void _get(const std::string& url, double tempo_s, const std::function<bool(std::string_view)>& ao_receber,
          const std::atomic<bool>* parar = nullptr);

/// Whether the manifest's signature verifies (see the top of this file) with
/// `chave_publica`, or CHAVE_PUBLICA when none; an empty key, bad base64, a
/// key that is not 32 bytes and a bad signature all answer false. Characters
/// outside the base64 alphabet are skipped; bad padding fails. Never raises.
bool _assinado(const Json& m, const std::optional<std::string>& chave_publica = std::nullopt);

/// Reads and checks the manifest at `url` (URL_MANIFESTO when none) and
/// answers it whole. Raises ErroAtualizacao, in this order: "o servidor de
/// atualizações ainda não está configurado nesta versão" (no address; no
/// request made); "sem conexão com o servidor de atualizações" (no
/// connection, time-out, error status, certificate, redirect away from
/// https); "resposta inválida do servidor de atualizações" (not JSON once cut
/// to MAX_MANIFESTO bytes, an empty body read as "{}", not an object, or
/// versao, url or sha256 failing its rule); "a atualização não tem assinatura
/// válida; nada foi baixado". Writes nothing.
Json ler_manifesto(const std::optional<std::string>& url = std::nullopt,
                   const std::optional<std::string>& chave_publica = std::nullopt,
                   const std::atomic<bool>* parar = nullptr);

// ---------------------------------------------------------------- download

/// The installer path of `versao`: raiz/dados/atualizacao/Tarvelon-<versao>-instalar.exe.
std::filesystem::path _arq(const std::filesystem::path& raiz, std::string_view versao);

/// SHA-256 of a file, read in BLOCO pieces, as 64 lower-case hex digits.
/// Raises ErroSO when it cannot be read.
std::string _sha256(const std::filesystem::path& arq);

/// Downloads the installer of the checked manifest `m` and answers its path.
/// An installer already there with the signed digest is answered at once (no
/// network, marker untouched). Otherwise, unless `permitir_http`, a url not
/// beginning with "https://" raises "endereço de download inválido" before
/// anything is created; the body streams into the ".parcial" sibling with the
/// digest on the way, and over the size cap raises "arquivo da atualização
/// grande demais; nada foi instalado"; a failed exchange or file write
/// "a conexão caiu durante o download; tente de novo"; a digest other than
/// the signed one "o arquivo baixado está corrompido (SHA-256 diferente);
/// nada foi instalado" (the installer path untouched). Each of these deletes
/// the partial file. Then the partial file takes the installer's name in one
/// step and the marker is written. Only one download runs at a time in the
/// process: a second call waits. When `parar` becomes true (program exit) the
/// download stops between blocks, keeps its partial file and raises
/// "download interrompido: o programa está fechando". Failures to create the
/// folder, rename or write the marker reach the caller as ErroSO.
std::filesystem::path baixar(const std::filesystem::path& raiz, const Json& m, bool permitir_http = false,
                             const std::atomic<bool>* parar = nullptr);

/// The ready record {"versao": as stored, "notas": text ("" when none)}, or
/// null: no readable marker, its version not newer than the running one (so
/// always null in a development build), no installer of that version, or the
/// installer's digest, computed afresh from the file on every call, not the
/// marker's. Never raises for a missing or bad marker.
Json pronta(const std::filesystem::path& raiz);

/// The status: {"versao": running version, "empacotado", "pronta": ready
/// record or null (asked only in the packaged build), "configurado":
/// URL_MANIFESTO not empty}.
Json situacao(const std::filesystem::path& raiz);

/// In the packaged build: reads the manifest (its errors pass through),
/// downloads the installer when the version is newer than the running one
/// (HTTPS only) and answers `situacao` plus "ultima_no_servidor" (the
/// manifest's versao as received). Outside it raises "versão de
/// desenvolvimento: atualização automática só na versão instalada".
Json verificar_e_baixar(const std::filesystem::path& raiz, const Opcoes& opcoes = {},
                        const std::atomic<bool>* parar = nullptr);

/// At the start of the web interface: only in the packaged build with a
/// manifest address (URL_MANIFESTO, or `opcoes.url` in tests), starts the one
/// background check (`verificar_e_baixar` once) and returns at once; does
/// nothing while one still runs. Inside the thread ErroAtualizacao is logged
/// at info level as "atualizacao: <sentence>", anything else at warning
/// level; nothing reaches the caller. Never raises (a thread that cannot be
/// started is logged).
void verificar_em_segundo_plano(const std::filesystem::path& raiz, const Opcoes& opcoes = {});

/// Whether the background check is running now.
bool em_segundo_plano();

/// Tells the background check to stop (a download stops between blocks and
/// keeps its partial file) and waits for its thread. Also run by a static
/// object at program exit, so the thread never outlives the program. Safe to
/// call when none runs, and more than once.
void encerrar();

/// Starts the ready installer with the single argument "/S" (its silent
/// mode), detached: no handle of this program inherited, nothing waiting for
/// it; marked executable first on POSIX. Answers the version started. Raises
/// "nenhuma atualização pronta para instalar" when nothing is ready (always
/// outside the packaged build; checked first), then "pare o agente antes de
/// instalar a atualização" while the agent runs. The caller then ends the
/// program, since the installer replaces its files.
std::string instalar(const std::filesystem::path& raiz, bool agente_rodando);

}  // namespace quorvex::atualizacao
