/*
 * Fetches a signed manifest, downloads the installer it names, and starts that installer on
 * request. Control runs from the manifest check through the version comparison to the download,
 * which leaves an installer and a marker on disk; readiness is later judged from those two alone,
 * with the file hashed anew. Three mutexes guard the shared state: the values in force, the turn
 * to download, and the background thread. A stop flag passed down by pointer reaches both the wait
 * for a turn and the network transfer. The failures a user can understand end as ErroAtualizacao
 * with one of the fixed sentences.
 */
#include "quorvex/servicos/atualizacao.hpp"

#include <openssl/ssl.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "atualizacao_gerado.hpp"
#include "quorvex/nucleo/cliente_http.hpp"
#include "quorvex/nucleo/cripto.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/nucleo/versao.hpp"

namespace quorvex::atualizacao {

namespace fs = std::filesystem;

const std::string_view URL_MANIFESTO = _build::URL_MANIFESTO;
const std::string_view CHAVE_PUBLICA = _build::CHAVE_PUBLICA;

namespace {

const registro::Registro log_("quorvex");

// Sentences of the service.
const char* const NAO_CONFIGURADO = "o servidor de atualizações ainda não está configurado nesta versão";
const char* const SEM_CONEXAO = "sem conexão com o servidor de atualizações";
const char* const RESPOSTA_INVALIDA = "resposta inválida do servidor de atualizações";
const char* const SEM_ASSINATURA = "a atualização não tem assinatura válida; nada foi baixado";
const char* const DESENVOLVIMENTO = "versão de desenvolvimento: atualização automática só na versão instalada";
const char* const ENDERECO_INVALIDO = "endereço de download inválido";
const char* const GRANDE_DEMAIS = "arquivo da atualização grande demais; nada foi instalado";
const char* const CAIU = "a conexão caiu durante o download; tente de novo";
const char* const CORROMPIDO = "o arquivo baixado está corrompido (SHA-256 diferente); nada foi instalado";
const char* const NADA_PRONTO = "nenhuma atualização pronta para instalar";
const char* const PARE_O_AGENTE = "pare o agente antes de instalar a atualização";
const char* const INTERROMPIDO = "download interrompido: o programa está fechando";

// ASCII digits only: the version becomes part of the installer's file name.
// These few are never destroyed: the background check may still read them
// while it is being joined at exit.
const Regex& re_versao() {
  static const Regex* r = new Regex("[0-9]+(\\.[0-9]+){0,3}");
  return *r;
}
// Upper-case digits are refused because the digest is later compared as plain text with the
// lower-case output of Sha256.
const Regex& re_sha256() {
  static const Regex* r = new Regex("[0-9a-f]{64}");
  return *r;
}

// Guards the object behind fixos_atuais, which hands out a bare reference: take the lock before
// calling it and copy the value out before letting go.
std::mutex trava_fixos;
Fixos& fixos_atuais() {
  static Fixos* f = new Fixos(fixos_do_build());
  return *f;
}

// A manifest or marker field as text: a text as it is, a number or a truth
// value as its JSON form, null or missing as the empty text.
std::string texto_de(const Json& o, const char* chave) {
  if (!o.is_object()) return "";
  auto it = o.find(chave);
  if (it == o.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return escrever_json(*it);
}

// Keeps the JSON type of the field, unlike texto_de, and turns a missing one into null. The object
// must exist already: there is no type check here.
Json campo(const Json& o, const char* chave) {
  auto it = o.find(chave);
  return it == o.end() ? Json(nullptr) : *it;
}

bool eh_versao(std::string_view v) { return re_versao().casa_inteiro(v); }

// Base64 as the signature check reads it: characters outside the alphabet
// are skipped, and padding must be right.
std::optional<std::string> base64_tolerante(std::string_view s) {
  std::string limpo;
  for (char c : s)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=')
      limpo += c;
  const size_t igual = limpo.find('=');
  // Padding may stand only at the end and be at most two signs long: "QQ==" passes, while "Q==="
  // and "QQ=A" fail. The length test below then requires whole groups of four.
  if (igual != std::string::npos) {
    if (limpo.find_first_not_of('=', igual) != std::string::npos || limpo.size() - igual > 2) return std::nullopt;
  }
  if (limpo.size() % 4 != 0) return std::nullopt;
  try {
    return de_base64(limpo);
  } catch (const ErroValor&) {
    return std::nullopt;
  }
}

// One download at a time per process; a waiter gives up when told to stop.
std::mutex trava_download;
std::condition_variable cv_download;
bool baixando = false;

// Holds the process-wide turn to download for as long as the object lives, so it is given back on
// each way out of baixar, exceptions included. If the constructor throws, the destructor does not
// run, and the turn of the download in progress stays untouched.
struct VezDeBaixar {
  explicit VezDeBaixar(const std::atomic<bool>* parar) {
    std::unique_lock<std::mutex> g(trava_download);
    while (baixando) {
      if (parar && parar->load()) throw ErroAtualizacao(INTERROMPIDO);
      // The stop flag is a plain atomic that nobody notifies about, so the wait wakes at least
      // every 100 ms to look at it.
      cv_download.wait_for(g, std::chrono::milliseconds(100));
    }
    baixando = true;
  }
  ~VezDeBaixar() {
    {
      std::lock_guard<std::mutex> g(trava_download);
      baixando = false;
    }
    cv_download.notify_all();
  }
};

// Swallows the error on purpose of its callers: they are already reporting a failure, which a
// failed delete must not replace.
void apagar(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

bool existe(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The background check: its own thread, told to stop and joined at exit.
struct Fundo {
  std::mutex m;
  std::thread fio;
  std::atomic<bool> parar{false};
  std::atomic<bool> rodando{false};
  bool na_saida = false;  // `encerrar` registered to run at exit
};
Fundo fundo;

void encerrar_na_saida() { encerrar(); }

// Makes the program's exit (main returning, or std::exit) stop and join the
// check. TLS is set up first, so that its own clean-up at exit, registered
// then, runs after the thread is gone, never under a running download.
void juntar_na_saida() {
  if (fundo.na_saida) return;
  OPENSSL_init_ssl(0, nullptr);
  if (std::atexit(encerrar_na_saida) != 0) throw Erro("atexit recusou o encerramento da verificacao");
  fundo.na_saida = true;
}

}  // namespace

Fixos fixos_do_build() {
  Fixos f;
  f.versao = std::string(versao::VERSAO);
  f.empacotado = versao::EMPACOTADO;
  f.tamanho_max = TAMANHO_MAX;
  return f;
}

Fixos fixos() {
  std::lock_guard<std::mutex> g(trava_fixos);
  return fixos_atuais();
}

void definir_fixos(const Fixos& f) {
  std::lock_guard<std::mutex> g(trava_fixos);
  fixos_atuais() = f;
}

// ---------------------------------------------------------------- manifest

std::vector<std::string> _num(std::string_view v) {
  std::vector<std::string> grupos;
  for (const std::string& g : dividir(v, ".")) {
    const size_t i = g.find_first_not_of('0');
    grupos.push_back(i == std::string::npos ? "0" : g.substr(i));
  }
  return grupos;
}

// With 1.10 against 1.9, the second groups "10" and "9" differ in length and the longer wins. With
// 1.2 against 1.2.0, padding makes them equal and the answer is false, so the same version is not
// downloaded again.
bool mais_nova(std::string_view a, std::string_view b) {
  if (!eh_versao(a) || !eh_versao(b)) return false;
  std::vector<std::string> x = _num(a), y = _num(b);
  const size_t n = std::max(x.size(), y.size());
  x.resize(n, "0");
  y.resize(n, "0");
  for (size_t i = 0; i < n; ++i) {
    // Numbers without leading zeros: the longer is the larger, else by digits.
    if (x[i].size() != y[i].size()) return x[i].size() > y[i].size();
    if (x[i] != y[i]) return x[i] > y[i];
  }
  return false;
}

void _get(const std::string& url, double tempo_s, const std::function<bool(std::string_view)>& ao_receber,
          const std::atomic<bool>* parar) {
  const Fixos f = fixos();
  http::Pedido p;
  p.url = url;
  p.tempo_s = tempo_s;
  p.redirecionar = http::Redirecionar::so_https;
  p.arquivo_ca = f.arquivo_ca;
  p.agente = "Tarvelon/" + f.versao;
  p.ao_receber = ao_receber;
  if (parar) p.parar = [parar] { return parar->load(); };
  const http::Resposta r = http::pedir(p);
  // A bad status is raised as the same type as a failed exchange, so callers handle both in one
  // place.
  if (!r.sucesso()) throw http::ErroHttp("HTTP " + std::to_string(r.status), false, false, false);
}

// The signed message is the base64 text of the three fields joined by "|", not the joined text
// itself; the field order, the separator and this extra encoding must match the signing side
// exactly. Any exception counts as a failed check, so an odd field cannot pass or escape.
bool _assinado(const Json& m, const std::optional<std::string>& chave_publica) {
  try {
    const std::string assinado = texto_de(m, "versao") + "|" + texto_de(m, "url") + "|" + texto_de(m, "sha256");
    const std::string mensagem = para_base64(assinado);
    const auto assinatura = base64_tolerante(texto_de(m, "assinatura"));
    if (!assinatura) return false;
    const std::string chave_b64 = chave_publica ? *chave_publica : std::string(CHAVE_PUBLICA);
    if (chave_b64.empty()) return false;
    const auto chave = base64_tolerante(chave_b64);
    if (!chave || chave->size() != 32) return false;
    return ed25519_confere(*chave, *assinatura, mensagem);
  } catch (...) {
    return false;
  }
}

Json ler_manifesto(const std::optional<std::string>& url, const std::optional<std::string>& chave_publica,
                   const std::atomic<bool>* parar) {
  const std::string endereco = url ? *url : std::string(URL_MANIFESTO);
  if (endereco.empty()) throw ErroAtualizacao(NAO_CONFIGURADO);

  std::string corpo;
  bool cheio = false;
  try {
    _get(endereco, fixos().tempo_manifesto_s,
         [&](std::string_view pedaco) {
           // Cannot wrap around: receiving stops as soon as the body reaches the limit, so the
           // size is below MAX_MANIFESTO on entry.
           const size_t cabe = MAX_MANIFESTO - corpo.size();
           corpo.append(pedaco.substr(0, cabe));
           if (corpo.size() >= MAX_MANIFESTO) {
             cheio = true;  // the rest is not read
             return false;
           }
           return true;
         },
         parar);
  } catch (const http::ErroHttp& e) {
    // Stopping at the limit also surfaces as an ErroHttp. That one case goes on with the cut body,
    // which must still parse as JSON; a real failure, or a stop asked for by the caller, is
    // reported as no connection.
    if (!(cheio && e.interrompido() && !(parar && parar->load()))) throw ErroAtualizacao(SEM_CONEXAO);
  } catch (const ErroSO&) {
    throw ErroAtualizacao(SEM_CONEXAO);
  }

  Json m;
  try {
    m = ler_json(utf8_estrito(corpo.empty() ? std::string("{}") : corpo), true);
  } catch (const ErroValor&) {
    throw ErroAtualizacao(RESPOSTA_INVALIDA);
  }
  // The form is checked before the signature, so a malformed reply and an unsigned one give
  // different sentences. A missing field reads as empty text and fails here.
  if (!m.is_object() || !eh_versao(texto_de(m, "versao")) || texto_de(m, "url").rfind("https://", 0) != 0 ||
      !re_sha256().casa_inteiro(texto_de(m, "sha256")))
    throw ErroAtualizacao(RESPOSTA_INVALIDA);
  if (!_assinado(m, chave_publica)) throw ErroAtualizacao(SEM_ASSINATURA);
  return m;
}

// ---------------------------------------------------------------- download

fs::path _arq(const fs::path& raiz, std::string_view versao) {
  return raiz / plataforma::caminho_utf8(PASTA) / plataforma::caminho_utf8("Tarvelon-" + std::string(versao) + "-instalar.exe");
}

std::string _sha256(const fs::path& arq) {
  Sha256 h;
  plataforma::ler_em_blocos(arq, BLOCO, [&](std::string_view b) { h.acrescentar(b); });
  return h.hex();
}

fs::path baixar(const fs::path& raiz, const Json& m, bool permitir_http, const std::atomic<bool>* parar) {
  const std::string versao = texto_de(m, "versao");
  const std::string sha = texto_de(m, "sha256");
  const std::string url = texto_de(m, "url");
  const fs::path destino = _arq(raiz, versao);
  fs::path parcial = destino;
  // Only the last extension changes: "Tarvelon-1.2-instalar.exe" gives
  // "Tarvelon-1.2-instalar.parcial" in the same folder, where the final move is a rename.
  parcial.replace_extension(".parcial");

  // Taken before looking for the installer, so a caller that waited finds the file the first one
  // finished instead of fetching it again.
  VezDeBaixar vez(parar);
  if (existe(destino)) {
    try {
      if (_sha256(destino) == sha) return destino;
    } catch (const ErroSO&) {
      // Unreadable: downloaded again below.
    }
  }
  if (!permitir_http && url.rfind("https://", 0) != 0) throw ErroAtualizacao(ENDERECO_INVALIDO);
  plataforma::criar_pastas(destino.parent_path());

  const std::uint64_t teto = fixos().tamanho_max;
  Sha256 h;
  std::uint64_t total = 0;
  std::string bloco;
  bloco.reserve(BLOCO);
  bool grande = false;
  auto gravar_bloco = [&] {
    plataforma::acrescentar_arquivo(parcial, bloco);
    bloco.clear();
  };
  try {
    // Starts from an empty file, as the digest and the byte count also start from zero; data kept
    // from a stopped attempt is not resumed.
    plataforma::gravar_arquivo(parcial, "");
    _get(url, fixos().tempo_download_s,
         [&](std::string_view pedaco) {
           // The cap holds while the data arrives, before a byte past it is kept.
           total += pedaco.size();
           // A file of exactly the cap passes; one byte more stops the transfer.
           if (total > teto) {
             grande = true;
             return false;
           }
           h.acrescentar(pedaco);
           // Network pieces come in any size and are regrouped into blocks of BLOCO bytes. With
           // 1048000 bytes waiting, a piece of 1000 gives 576 to fill and write the block, and the
           // other 424 begin the next. The block is emptied as soon as it is full, so there is
           // room on each turn and the loop ends.
           while (!pedaco.empty()) {
             const size_t cabe = std::min(pedaco.size(), BLOCO - bloco.size());
             bloco.append(pedaco.substr(0, cabe));
             pedaco.remove_prefix(cabe);
             if (bloco.size() == BLOCO) gravar_bloco();
           }
           return true;
         },
         parar);
    // Writes the last, shorter block. It stays inside the try so that a full disk here is handled
    // like any earlier write failure.
    if (!bloco.empty()) gravar_bloco();
  } catch (const ErroSO&) {
    // ErroHttp is an ErroSO: network and file failures end alike.
    if (parar && parar->load() && !grande) throw ErroAtualizacao(INTERROMPIDO);  // partial file kept
    apagar(parcial);
    if (grande) throw ErroAtualizacao(GRANDE_DEMAIS);
    throw ErroAtualizacao(CAIU);
  } catch (...) {
    apagar(parcial);
    throw;
  }
  // The digest covers the bytes as received. The file gets its final name only after this test,
  // and the marker comes after the move, so it does not announce an installer still being written.
  if (h.hex() != sha) {
    apagar(parcial);
    throw ErroAtualizacao(CORROMPIDO);
  }
  plataforma::mover_arquivo(parcial, destino);

  Json marcador = Json::object();
  marcador["versao"] = campo(m, "versao");
  marcador["sha256"] = campo(m, "sha256");
  marcador["notas"] = campo(m, "notas");
  OpcoesJson op;
  op.so_ascii = false;
  plataforma::gravar_atomico_sem_link(raiz / plataforma::caminho_utf8(PASTA) / "pronta.json", escrever_json(marcador, op),
                                      raiz);
  log_.info("atualizacao: versao " + versao + " baixada e conferida");
  return destino;
}

// Trusts neither the marker nor the file alone. Once the new version runs, its marker is no longer
// newer, so an installed update stops being offered without any clean-up.
Json pronta(const fs::path& raiz) {
  Json mk;
  try {
    mk = ler_json(utf8_estrito(plataforma::ler_arquivo(raiz / plataforma::caminho_utf8(PASTA) / "pronta.json")));
  } catch (const Erro&) {
    return nullptr;
  }
  if (!mk.is_object()) return nullptr;
  const std::string versao = texto_de(mk, "versao");
  if (!mais_nova(versao, fixos().versao)) return nullptr;
  const fs::path arq = _arq(raiz, versao);
  if (!existe(arq)) return nullptr;
  try {
    if (_sha256(arq) != texto_de(mk, "sha256")) return nullptr;
  } catch (const ErroSO&) {
    return nullptr;
  }
  Json r = Json::object();
  r["versao"] = campo(mk, "versao");
  r["notas"] = texto_de(mk, "notas");
  return r;
}

Json situacao(const fs::path& raiz) {
  const Fixos f = fixos();
  Json s = Json::object();
  s["versao"] = f.versao;
  s["empacotado"] = f.empacotado;
  s["pronta"] = f.empacotado ? pronta(raiz) : Json(nullptr);
  s["configurado"] = !URL_MANIFESTO.empty();
  return s;
}

Json verificar_e_baixar(const fs::path& raiz, const Opcoes& opcoes, const std::atomic<bool>* parar) {
  if (!fixos().empacotado) throw ErroAtualizacao(DESENVOLVIMENTO);
  const Json m = ler_manifesto(opcoes.url, opcoes.chave_publica, parar);
  // An older or equal version on the server is no error: the download is skipped and the status is
  // still answered.
  if (mais_nova(texto_de(m, "versao"), fixos().versao)) baixar(raiz, m, false, parar);
  Json s = situacao(raiz);
  s["ultima_no_servidor"] = campo(m, "versao");
  return s;
}

void verificar_em_segundo_plano(const fs::path& raiz, const Opcoes& opcoes) {
  try {
    const std::string url = opcoes.url ? *opcoes.url : std::string(URL_MANIFESTO);
    if (!fixos().empacotado || url.empty()) return;
    std::lock_guard<std::mutex> g(fundo.m);
    // Returning here while a check runs keeps the join below short: it then waits only for a
    // thread that has finished its work. The join is needed because assigning over a joinable
    // std::thread terminates the program.
    if (fundo.rodando.load()) return;
    if (fundo.fio.joinable()) fundo.fio.join();  // an earlier check, already ended
    juntar_na_saida();
    fundo.parar = false;
    // Set before the thread starts: set afterwards, it could overwrite the false of a check that
    // ended quickly and block later ones.
    fundo.rodando = true;
    try {
      // Folder and options are captured by copy, since the caller may be gone before the thread
      // uses them. No exception may leave this function, as that would end the program.
      fundo.fio = std::thread([raiz, opcoes] {
        try {
          plataforma::nomear_thread("atualizacao");
          verificar_e_baixar(raiz, opcoes, &fundo.parar);
        } catch (const ErroAtualizacao& e) {
          // Stopped at exit: nothing more to say, the program is ending.
          if (!fundo.parar.load()) log_.info(std::string("atualizacao: ") + e.what());
        } catch (const std::exception& e) {
          if (!fundo.parar.load()) log_.aviso(std::string("atualizacao: falha inesperada: ") + e.what());
        } catch (...) {
        }
        fundo.rodando = false;
      });
    } catch (...) {
      fundo.rodando = false;
      throw;
    }
  } catch (const std::exception& e) {
    log_.aviso(std::string("atualizacao: a verificacao em segundo plano nao comecou: ") + e.what());
  }
}

// Reads without the lock, so it answers at once even while encerrar waits for the thread.
bool em_segundo_plano() { return fundo.rodando.load(); }

void encerrar() {
  std::lock_guard<std::mutex> g(fundo.m);
  if (!fundo.fio.joinable()) return;
  fundo.parar = true;
  fundo.fio.join();
  // Cleared after the join, so that a later check does not start already stopped.
  fundo.parar = false;
}

std::string instalar(const fs::path& raiz, bool agente_rodando) {
  // pronta hashes the installer again on this call, so its content is compared with the marker
  // just before the start.
  const Json pr = fixos().empacotado ? pronta(raiz) : Json(nullptr);
  if (pr.is_null()) throw ErroAtualizacao(NADA_PRONTO);
  if (agente_rodando) throw ErroAtualizacao(PARE_O_AGENTE);
  const std::string versao = texto_de(pr, "versao");
  const fs::path arq = _arq(raiz, versao);
  plataforma::marcar_executavel(arq);
  plataforma::Abertura a;
  a.argumentos = {plataforma::texto_utf8(arq), "/S"};
  a.pasta = arq.parent_path();
  a.desligado = true;
  plataforma::sistema().abrir(a);  // the handle is dropped: nothing waits for it
  log_.info("atualizacao: instalador da versao " + versao + " iniciado");
  return versao;
}

}  // namespace quorvex::atualizacao
