/*
 * Watches the health of the PC and of its MT5 terminals: connectivity, memory use, how many tests
 * may run at once, and whether a terminal logged in to its broker. The first functions take single
 * readings through plataforma::sistema. Freio turns free-memory readings into a changing limit:
 * ajustar moves it, and worker threads pair entrar with sair around their work. For the logs,
 * percorrer_log picks the day files and sends each through Decodificador, then Divisor, then a
 * column filter, so a large file is never held whole. Veredito gathers the resulting lines into
 * the login answer.
 */
#include "quorvex/execucao/saude.hpp"


#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex::saude {

namespace fs = std::filesystem;

const std::vector<Destino> HOSTS_INTERNET = {{"1.1.1.1", 443}, {"8.8.8.8", 53}, {"9.9.9.9", 53}};

// Both names must be lower case, since process names are lower-cased before they are compared with
// a list like this one.
const std::vector<std::string> NOMES_MT5 = {"terminal64.exe", "metatester64.exe"};

// Endpoints are tried in list order and the first that connects settles the answer. The timeout is
// given to each attempt, not shared between them, and an empty list answers false.
bool internet_ok(const std::vector<Destino>& hosts, double timeout) {
  auto& s = plataforma::sistema();
  for (const auto& h : hosts) {
    try {
      if (s.conectar_tcp(h.endereco, h.porta, timeout)) return true;
    } catch (const Erro&) {
      // An endpoint that cannot even be tried counts as down.
    }
  }
  return false;
}

namespace {

// Expects a name already in lower case, as programas_pesados passes it.
bool pseudo_processo(const std::string& nome) { return nome == "memcompression" || nome == "system" || nome == "registry"; }

bool contem(const std::vector<std::string>& lista, const std::string& nome) {
  return std::find(lista.begin(), lista.end(), nome) != lista.end();
}

}  // namespace

// Memory is added up per program name, so a program split over many processes counts as one. Names
// in ignorar must be lower case to match.
std::vector<Programa> programas_pesados(int n, const std::vector<std::string>& ignorar, double minimo_gb) {
  auto& s = plataforma::sistema();
  std::vector<std::pair<std::string, std::uint64_t>> somas;  // in the order names were first met
  for (const auto& p : s.processos()) {
    std::string nome = minusculas(p.nome);
    if (nome.empty() || contem(ignorar, nome) || pseudo_processo(nome)) continue;
    std::uint64_t bytes = 0;
    try {
      bytes = s.memoria_residente(p.pid);
    } catch (const plataforma::ProcessoTerminou&) {
      continue;
    } catch (const plataforma::AcessoNegado&) {
      // A process that refuses the reading counts as 0 bytes but keeps its name in the list,
      // unlike one that has ended, which is skipped.
      bytes = 0;
    }
    auto it = std::find_if(somas.begin(), somas.end(), [&](const auto& e) { return e.first == nome; });
    if (it == somas.end())
      somas.emplace_back(nome, bytes);
    else
      it->second += bytes;
  }
  // Programs with equal sums stay in the order they were first met, because the sort is stable.
  std::stable_sort(somas.begin(), somas.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // A negative n would turn into a huge number in the cast to size_t below and lift the limit, so
  // it becomes 0 first.
  if (n < 0) n = 0;
  if (somas.size() > static_cast<size_t>(n)) somas.resize(static_cast<size_t>(n));
  std::vector<Programa> out;
  for (const auto& [nome, bytes] : somas) {
    double gb = static_cast<double>(bytes) / static_cast<double>(GB);
    // The threshold is applied to the unrounded value: with a minimum of 1.0, a program using 0.96
    // GB is left out although it would round to 1.0. Since the list is cut to n first, fewer than
    // n entries may come back.
    if (gb < minimo_gb) continue;
    out.push_back(Programa{nome, arredondar(gb, 1)});
  }
  return out;
}

double memoria_dos_mt5_gb(const std::vector<std::string>& nomes) {
  auto& s = plataforma::sistema();
  std::uint64_t total = 0;
  for (const auto& p : s.processos()) {
    if (!contem(nomes, minusculas(p.nome))) continue;
    try {
      total += s.memoria_residente(p.pid);
    } catch (const plataforma::ErroProcesso&) {
    }
  }
  // Rounding happens once, on the total, so many small processes are not each rounded down to
  // nothing.
  return arredondar(static_cast<double>(total) / static_cast<double>(GB), 1);
}

double memoria_livre_pct() {
  plataforma::Memoria m = plataforma::sistema().memoria();
  // A total of zero would make the division below meaningless, so it is raised as a failed
  // reading. With 4 of 16 GB available the answer is 25.
  if (m.total == 0) throw ErroSO("nao foi possivel ler a memoria do PC");
  return 100.0 * static_cast<double>(m.disponivel) / static_cast<double>(m.total);
}

std::vector<std::string> avisos_do_pc(const InfoPC& info, int terminais) {
  std::vector<std::string> out;
  // Either condition is enough. The core count is weak at the limit itself, while the memory size
  // has to be below its limit.
  if (info.nucleos_fisicos <= NUCLEOS_FRACO || info.memoria_total_gb < MEMORIA_FRACO_GB)
    out.push_back("PC fraco para testes em paralelo (" + std::to_string(info.nucleos_fisicos) + " nucleos, " +
                  fixo(info.memoria_total_gb, 0) + " GB). O agente vai usar " + std::to_string(terminais) +
                  " MT5. Enquanto os testes rodam, evite tarefas pesadas (jogos, video, outros programas grandes) "
                  "para o PC nao ficar lento.");
  // On a PC with 16 GB the warning appears below 4 GB free, not at exactly 4. It is independent of
  // the first, so both can be returned.
  if (info.memoria_livre_gb < 0.25 * info.memoria_total_gb)
    out.push_back("Pouca memoria livre agora (" + fixo(info.memoria_livre_gb, 1) + " de " + fixo(info.memoria_total_gb, 0) +
                  " GB). Feche programas que nao esta usando; se faltar memoria o agente usa menos MT5.");
  return out;
}

// ---------------------------------------------------------------------------

Freio::Freio(int maximo, double minimo_pct, double folga_pct, std::optional<int> inicial, double intervalo_subida_s,
             double reexame_s)
    : maximo_(maximo),
      minimo_pct_(minimo_pct),
      folga_pct_(folga_pct),
      intervalo_subida_s_(intervalo_subida_s),
      reexame_s_(reexame_s),
      ultima_subida_(plataforma::monotonico()) {
  // A starting value of 0 is treated like a missing one and means starting at the maximum.
  int partida = (inicial && *inicial != 0) ? *inicial : maximo;
  // The limit begins between 1 and maximo. Because ultima_subida_ starts at construction time, the
  // first rise also has to wait a full interval.
  limite_ = std::max(1, std::min(maximo, partida));
}

// The limit drops at once but rises slowly. With a minimum of 15 and a slack of 30, a reading of
// 10 lowers it by one, 20 changes nothing, and 35 raises it by one only if the interval has
// passed. The answer is -1, 0 or 1 for the step taken.
int Freio::ajustar(double livre_pct) {
  bool acordar = false;
  int r = 0;
  {
    std::lock_guard<std::mutex> g(trava_);
    double agora = plataforma::monotonico();
    // The limit never goes below 1, so work can always continue. Threads already inside are not
    // stopped, so ativos_ may exceed limite_ until enough of them leave.
    if (livre_pct < minimo_pct_ && limite_ > 1) {
      --limite_;
      // A drop restarts the waiting time too, which keeps the limit from climbing back right after
      // memory ran short.
      ultima_subida_ = agora;
      r = -1;
    } else if (livre_pct > folga_pct_ && limite_ < maximo_) {
      if (agora - ultima_subida_ >= intervalo_subida_s_) {
        ++limite_;
        ultima_subida_ = agora;
        acordar = true;
        r = 1;
      }
    }
  }
  // Only a rise can let a waiting thread in. The lock has been released by now, so the threads
  // woken do not run straight into it.
  if (acordar) cond_.notify_all();
  return r;
}

// Each true answer must be matched by one call to sair, or the slot stays taken. A free slot is
// granted before parar is looked at, so a set event refuses only threads that would have to wait.
bool Freio::entrar(const Evento& parar) {
  std::unique_lock<std::mutex> g(trava_);
  while (true) {
    if (ativos_ < limite_) {
      ++ativos_;
      return true;
    }
    if (parar.definido()) return false;
    // The wait has a time limit because nothing here signals cond_ when parar is set; without it a
    // stopped worker could sleep until another leaves. The loop also covers wake-ups that find no
    // free slot.
    cond_.wait_for(g, std::chrono::duration<double>(reexame_s_));
  }
}

void Freio::sair() {
  {
    std::lock_guard<std::mutex> g(trava_);
    // An extra call cannot push the count below zero, which would otherwise admit more threads
    // than the limit.
    if (ativos_ > 0) --ativos_;
  }
  cond_.notify_all();
}

int Freio::limite() const {
  std::lock_guard<std::mutex> g(trava_);
  return limite_;
}

int Freio::ativos() const {
  std::lock_guard<std::mutex> g(trava_);
  return ativos_;
}

// ---------------------------------------------------------------------------
// Day logs.

namespace {

constexpr char32_t SUBST = 0xFFFD;

// Bytes to UTF-8 text, piece by piece, by the day log's encoding rule. Each
// piece's output holds whole characters only; what is left over waits for
// the next piece.
class Decodificador {
 public:
  void alimentar(std::string_view b, std::string& saida) {
    if (modo_ == Modo::INDEFINIDO) {
      inicio_.append(b);
      // The check for UTF-16 without a byte-order mark needs four bytes, so shorter beginnings are
      // stored until more arrive or terminar is called.
      if (inicio_.size() < 4) return;
      decidir();
      std::string guardado = std::move(inicio_);
      // A moved-from string has no guaranteed content, so it is cleared explicitly.
      inicio_.clear();
      decodificar(guardado, saida);
      return;
    }
    decodificar(b, saida);
  }

  void terminar(std::string& saida) {
    if (modo_ == Modo::INDEFINIDO) {
      // A file shorter than four bytes reaches its end undecided; the encoding is settled now from
      // what there is.
      decidir();
      std::string guardado = std::move(inicio_);
      inicio_.clear();
      decodificar(guardado, saida);
    }
    if (modo_ == Modo::UTF8) {
      if (!resto_.empty()) saida += utf8_substituindo(resto_);
    } else {
      // A high surrogate without its pair and a lone last byte are separate losses, so a file
      // ending with both yields two replacement characters.
      if (alto_) anexar_utf8(saida, SUBST);
      if (!resto_.empty()) anexar_utf8(saida, SUBST);
    }
    resto_.clear();
    alto_ = 0;
  }

 private:
  enum class Modo { INDEFINIDO, UTF8, LE, BE };

  void decidir() {
    auto u = [&](size_t i) { return static_cast<unsigned char>(inicio_[i]); };
    if (inicio_.size() >= 2 && u(0) == 0xFF && u(1) == 0xFE) {
      modo_ = Modo::LE;
      inicio_.erase(0, 2);
    } else if (inicio_.size() >= 2 && u(0) == 0xFE && u(1) == 0xFF) {
      modo_ = Modo::BE;
      // Without a mark, zeros in the second and fourth bytes are taken as little-endian UTF-16,
      // because plain Latin text looks like that: "ab" is 61 00 62 00. All else counts as UTF-8.
      inicio_.erase(0, 2);
    } else if (inicio_.size() >= 4 && u(1) == 0 && u(3) == 0) {
      modo_ = Modo::LE;
    } else {
      modo_ = Modo::UTF8;
    }
  }

  void decodificar(std::string_view b, std::string& saida) {
    if (modo_ == Modo::UTF8)
      utf8(b, saida);
    else
      utf16(b, saida);
  }

  void utf8(std::string_view b, std::string& saida) {
    std::string dados = std::move(resto_);
    resto_.clear();
    dados.append(b);
    // Keep back a sequence cut at the end of the piece: it starts at the last
    // byte that is not a continuation byte, within the last three.
    size_t corte = dados.size();
    // For a piece ending in E2 82, k=1 finds a continuation byte and k=2 finds E2, which needs 3
    // bytes but has 2, so both are held back. With E2 82 AC the sequence is complete at k=3 and
    // nothing is kept.
    for (size_t k = 1; k <= 3 && k <= dados.size(); ++k) {
      auto c = static_cast<unsigned char>(dados[dados.size() - k]);
      if ((c & 0xC0) == 0x80) continue;
      size_t precisa = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (precisa > k) corte = dados.size() - k;
      break;
    }
    resto_ = dados.substr(corte);
    saida += utf8_substituindo(std::string_view(dados).substr(0, corte));
  }

  void utf16(std::string_view b, std::string& saida) {
    size_t i = 0;
    // An odd byte left by the previous piece is the first half of a unit, and this piece's first
    // byte completes it. An empty piece leaves it waiting.
    if (!resto_.empty() && !b.empty()) {
      unidade(par(static_cast<unsigned char>(resto_[0]), static_cast<unsigned char>(b[0])), saida);
      resto_.clear();
      i = 1;
    }
    for (; i + 1 < b.size(); i += 2)
      unidade(par(static_cast<unsigned char>(b[i]), static_cast<unsigned char>(b[i + 1])), saida);
    if (i < b.size()) resto_.assign(1, b[i]);
  }

  // Joins two bytes in file order: 41 00 in little-endian and 00 41 in big-endian both give
  // 0x0041.
  char16_t par(unsigned char a, unsigned char c) const {
    return modo_ == Modo::LE ? static_cast<char16_t>(a | (c << 8)) : static_cast<char16_t>((a << 8) | c);
  }

  void unidade(char16_t u, std::string& saida) {
    if (alto_) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        // Each surrogate carries 10 bits. For D83D DE00 that is 0x10000 + 0xF400 + 0x200, or
        // 0x1F600.
        anexar_utf8(saida, 0x10000 + ((static_cast<char32_t>(alto_) - 0xD800) << 10) + (u - 0xDC00));
        alto_ = 0;
        return;
      }
      // The waiting high surrogate was not followed by a low one, so it is replaced, and the
      // current unit is then judged on its own below.
      anexar_utf8(saida, SUBST);
      alto_ = 0;
    }
    if (u >= 0xD800 && u <= 0xDBFF)
      alto_ = u;
    else if (u >= 0xDC00 && u <= 0xDFFF)
      anexar_utf8(saida, SUBST);
    else
      anexar_utf8(saida, u);
  }

  Modo modo_ = Modo::INDEFINIDO;
  std::string inicio_;  // the first bytes, until the encoding is decided
  std::string resto_;   // bytes of a character cut at the end of a piece
  char16_t alto_ = 0;   // a high surrogate waiting for its pair
};

// Splits decoded text into lines at every break of dividir_linhas, across
// pieces. An overlong line keeps only its first LIMITE bytes, so memory stays
// bounded whatever the file holds.
class Divisor {
 public:
  static constexpr size_t LIMITE = 1 << 20;

  explicit Divisor(std::function<void(std::string_view)> linha) : linha_(std::move(linha)) {}

  // Relies on Decodificador handing over whole characters, so a line break of several bytes is
  // never split between two calls.
  void alimentar(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      auto b = static_cast<unsigned char>(s[i]);
      // A CR ending one piece and an LF opening the next are a single break: "a\r" followed by
      // "\nb" gives "a" and "b", with no empty line between them.
      if (b == '\n' && cr_) {
        cr_ = false;
        ++i;
        continue;
      }
      cr_ = false;
      size_t largura = largura_quebra(s, i);
      cr_ = b == '\r';
      if (largura) {
        linha_(atual_);
        atual_.clear();
        i += largura;
        continue;
      }
      // Bytes past the limit are dropped while scanning continues, so the next break is still
      // found and later lines are unaffected.
      if (atual_.size() < LIMITE) atual_.push_back(s[i]);
      ++i;
    }
  }

  void terminar() {
    // The last line may lack a break and is delivered here. A file that ends in a break leaves
    // nothing, so no empty extra line appears.
    if (!atual_.empty()) linha_(atual_);
    atual_.clear();
  }

 private:
  std::function<void(std::string_view)> linha_;
  std::string atual_;
  bool cr_ = false;  // the last break was a CR: an LF right after belongs to it
};

int digito(char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

// "HH:MM:SS" at the start of the column, as a time of day.
bool ler_hora(std::string_view col, int& h, int& m, int& s) {
  // Characters after the eighth, such as milliseconds, are ignored. The length test must come
  // first, because the fixed positions are read without further checks.
  if (col.size() < 8 || col[2] != ':' || col[5] != ':') return false;
  int d[6];
  const size_t pos[6] = {0, 1, 3, 4, 6, 7};
  for (int k = 0; k < 6; ++k)
    if ((d[k] = digito(col[pos[k]])) < 0) return false;
  h = d[0] * 10 + d[1];
  m = d[2] * 10 + d[3];
  s = d[4] * 10 + d[5];
  // The outputs are already written at this point, so callers may use them only when the answer is
  // true.
  return h < 24 && m < 60 && s < 60;
}

using Momento = std::tuple<int, int, int, int, int, int>;

// Tuples compare from left to right, so putting the year first and the second last gives order in
// time.
Momento momento(const plataforma::DataHora& d) { return {d.ano, d.mes, d.dia, d.hora, d.minuto, d.segundo}; }

// Reads one day log; false when it does not exist.
bool ler_um_dia(const fs::path& arquivo, const plataforma::DataHora& dia, const Momento& desde,
                const std::function<void(std::string_view, std::string_view)>& linha) {
  std::error_code ec;
  const fs::file_status st = fs::status(arquivo, ec);
  // A missing file can also set ec, so the file type is tested first; only other failures become
  // an error.
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) throw ErroSO("nao foi possivel ler " + plataforma::texto_utf8(arquivo) + ": " + ec.message(), ec.value());
  Divisor divisor([&](std::string_view l) {
    std::string_view cols[5];
    size_t n = 0, i = 0;
    // The columns are views into the line, cut at tabs. The third holds the time, the fourth the
    // source and the fifth the message, which ends at a further tab if there is one.
    while (n < 5) {
      size_t tab = l.find('\t', i);
      cols[n++] = l.substr(i, tab == std::string_view::npos ? std::string_view::npos : tab - i);
      if (tab == std::string_view::npos) break;
      i = tab + 1;
    }
    if (n < 5) return;
    int h, m, s;
    if (!ler_hora(cols[2], h, m, s)) return;
    // The line holds only a time of day, so the date comes from the day whose file is being read.
    // Lines in the very second of desde are included, and the views passed on last only for the
    // call.
    if (Momento{dia.ano, dia.mes, dia.dia, h, m, s} >= desde) linha(cols[3], cols[4]);
  });
  Decodificador dec;
  std::string texto;
  plataforma::ler_em_blocos(arquivo, 1 << 20, [&](std::string_view bloco) {
    texto.clear();
    dec.alimentar(bloco, texto);
    divisor.alimentar(texto);
  });
  texto.clear();
  // The order matters: the decoder may still release characters, these have to reach the divisor,
  // and only then can the divisor deliver an unfinished last line.
  dec.terminar(texto);
  divisor.alimentar(texto);
  divisor.terminar();
  return true;
}

std::string nome_do_dia(const plataforma::DataHora& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d.log", d.ano, d.mes, d.dia);
  return buf;
}

bool mesmo_dia(const plataforma::DataHora& a, const plataforma::DataHora& b) {
  return a.ano == b.ano && a.mes == b.mes && a.dia == b.dia;
}

bool antes(const plataforma::DataHora& a, const plataforma::DataHora& b) {
  // Only the calendar day counts here; hours are left to the comparison made for each line.
  return std::tie(a.ano, a.mes, a.dia) < std::tie(b.ano, b.mes, b.dia);
}

constexpr const char* SEM_MENSAGEM = "o MT5 abriu mas nao entrou na conta da corretora";

// What the login verdict needs of the log lines.
struct Veredito {
  // Once set, the flags stay set, so a later disconnection does not undo a login already seen.
  // ultima_rede is replaced by each Network line and ends up as the latest.
  bool alguma = false;
  bool iniciou = false;
  bool logou = false;
  std::optional<std::string> ultima_rede;

  void ver(std::string_view fonte, std::string_view msg) {
    alguma = true;
    // The prefix "launched with" is 13 characters long.
    if (fonte == "Terminal" && msg.substr(0, 13) == "launched with") iniciou = true;
    if (fonte == "Network") {
      if (msg.find("authorized on") != std::string_view::npos) logou = true;
      ultima_rede = std::string(msg);
    }
  }

  std::optional<std::string> resposta() const {
    // Without a recorded launch there is no basis for a verdict, so silence is not reported as a
    // failed login. After a launch without authorisation the last Network message is the answer,
    // or SEM_MENSAGEM if there was none.
    if (!alguma || !iniciou || logou) return std::nullopt;
    return ultima_rede ? *ultima_rede : std::string(SEM_MENSAGEM);
  }
};

}  // namespace

bool percorrer_log(const fs::path& pasta_terminal, const plataforma::DataHora& desde,
                   const std::function<void(std::string_view, std::string_view)>& linha) {
  plataforma::DataHora hoje = plataforma::hora_local(plataforma::agora());
  std::vector<plataforma::DataHora> dias;
  // At most two files are read, that of the starting day and today's; days between them are not
  // visited. The earlier day comes first so that lines arrive in time order, which Veredito needs
  // to find the last Network message.
  if (mesmo_dia(desde, hoje))
    dias = {desde};
  else if (antes(desde, hoje))
    dias = {desde, hoje};
  else
    dias = {hoje, desde};
  Momento limite = momento(desde);
  bool algum = false;
  for (const auto& d : dias)
    if (ler_um_dia(plataforma::caminho_windows(pasta_terminal, "logs\\" + nome_do_dia(d)), d, limite, linha))
      algum = true;
  return algum;
}

std::optional<std::vector<LinhaLog>> linhas_do_log(const fs::path& pasta_terminal, const plataforma::DataHora& desde) {
  std::vector<LinhaLog> out;
  bool existe = percorrer_log(pasta_terminal, desde, [&](std::string_view f, std::string_view m) {
    // The views end with the call, so the text is copied into strings here.
    out.emplace_back(std::string(f), std::string(m));
  });
  // No value means that none of the day files existed, while an empty list means they existed but
  // held no matching line.
  if (!existe) return std::nullopt;
  return out;
}

std::optional<std::string> problema_de_login(const std::optional<std::vector<LinhaLog>>& linhas) {
  if (!linhas) return std::nullopt;
  Veredito v;
  for (const auto& [f, m] : *linhas) v.ver(f, m);
  return v.resposta();
}

std::optional<std::string> problema_de_login_desde(const fs::path& pasta_terminal, const plataforma::DataHora& desde) {
  Veredito v;
  // Lines are judged as they are read, without building a list. The result can be ignored, because
  // missing files leave the verdict empty and it then answers no value.
  percorrer_log(pasta_terminal, desde, [&](std::string_view f, std::string_view m) { v.ver(f, m); });
  return v.resposta();
}

std::string texto_do_log(std::string_view bytes) {
  Decodificador dec;
  std::string out;
  dec.alimentar(bytes, out);
  // Needed even for a single piece, because inputs under four bytes and characters cut at the end
  // are released only here.
  dec.terminar(out);
  return out;
}

}  // namespace quorvex::saude
