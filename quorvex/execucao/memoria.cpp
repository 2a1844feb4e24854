/*
 * Admits test terminals by planned memory and learns the plan from finished runs. tentar_comecar
 * checks and registers a terminal in one locked step, medir_uso raises its peak while it runs, and
 * terminar removes it and hands the peak to Consumo, whose average is the estimate for the next
 * admission of that type. A registered terminal keeps counting against the others until terminar
 * is called for it. The probe is called both with and without the gatekeeper's lock, so it must
 * tolerate several threads at once.
 */
#include "quorvex/execucao/memoria.hpp"

#include <algorithm>
#include <cmath>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex::memoria {

namespace fs = std::filesystem;

double reserva_gb(double total_gb, double piso_gb, double pct) {
  double proporcional = total_gb * pct / 100.0;
  // With the defaults, 32 GB gives max(6, 3.2) = 6 and 128 GB gives max(6, 12.8) = 12.8; the
  // percentage takes over above 60 GB.
  return std::max(piso_gb, proporcional);
}

std::string tipo_do_teste(const TesteMT5& teste) {
  std::string ticks = (teste.modelo == 0 || teste.modelo == 4) ? "ticks" : "barras";
  std::string operacao = teste.otimizacao != 0 ? "otimizacao" : "teste";
  std::string simbolo = teste.simbolo.empty() ? "?" : teste.simbolo;
  // Types are compared as exact strings from here on, so lower-casing lets "EURUSD" and "eurusd"
  // share one estimate.
  return minusculas(simbolo) + "|" + ticks + "|" + operacao;
}

std::pair<double, double> memoria_do_pc_gb() {
  plataforma::Memoria m = plataforma::sistema().memoria();
  return {static_cast<double>(m.disponivel) / static_cast<double>(GB),
          static_cast<double>(m.total) / static_cast<double>(GB)};
}

double memoria_dos_processos_gb(const std::vector<int>& pids) {
  auto& s = plataforma::sistema();
  std::uint64_t total = 0;
  for (int pid : pids) {
    try {
      // When the call throws, nothing has been added yet, so a skipped process counts as 0. The
      // sum stays in whole bytes and is converted once at the end.
      total += s.memoria_residente(pid);
    } catch (const plataforma::ErroProcesso&) {
    }
  }
  return static_cast<double>(total) / static_cast<double>(GB);
}

// ---------------------------------------------------------------------------

namespace {

// The entries of a loaded file that have the shape the record writes; the
// rest are dropped.
std::map<std::string, Consumo::Entrada> entradas_validas(const Json& j) {
  std::map<std::string, Consumo::Entrada> out;
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Json& v = it.value();
    if (!v.is_object()) continue;
    auto gb = v.find("gb");
    auto n = v.find("n");
    if (gb == v.end() || n == v.end() || !gb->is_number() || !n->is_number_integer()) continue;
    double g = como_double(*gb);
    std::int64_t k = n->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(n->get<std::uint64_t>(), INT64_MAX))
                                             : n->get<std::int64_t>();
    // The range tests alone would let infinity or NaN through, and such an estimate would spoil
    // every later average. A gb of 0 is accepted because registrar can round a tiny peak to 0.
    if (!std::isfinite(g) || g < 0 || k < 1) continue;
    out[it.key()] = Consumo::Entrada{g, k};
  }
  return out;
}

}  // namespace

Consumo::Consumo(fs::path arquivo) : arquivo_(std::move(arquivo)) {
  if (arquivo_.empty()) return;
  std::error_code ec;
  if (!fs::exists(arquivo_, ec)) return;
  try {
    // No lock is needed while constructing, since no other thread can reach the object yet.
    dados_ = entradas_validas(ler_json(utf8_estrito(plataforma::ler_arquivo(arquivo_))));
  } catch (const Erro&) {
    dados_.clear();
  }
}

std::optional<double> Consumo::estimativa(const std::string& tipo) const {
  std::lock_guard<std::mutex> g(trava_);
  auto it = dados_.find(tipo);
  // None and 0.0 are different answers: Porteiro lets a type without an estimate start beside
  // others only under stricter rules.
  if (it == dados_.end()) return std::nullopt;
  return it->second.gb;
}

void Consumo::registrar(const std::string& tipo, double pico_gb) {
  // Written as a negation so that NaN, which fails every comparison, is rejected too.
  if (!(pico_gb > 0)) return;
  std::lock_guard<std::mutex> g(trava_);
  auto it = dados_.find(tipo);
  Entrada e;
  if (it == dados_.end()) {
    e = Entrada{pico_gb, 1};
  } else {
    double velho = it->second.gb;
    std::int64_t n = it->second.n;
    // Up to the tenth peak this is the plain mean, rounding aside; after that each peak weighs a
    // tenth. With 4.0 GB stored and a peak of 5.0, n = 1 gives 4.5, while n = 20 gives 4.1.
    double peso = static_cast<double>(std::min<std::int64_t>(n + 1, MAX_PESO));
    e = Entrada{velho + (pico_gb - velho) / peso, n + 1};
  }
  // Rounding before storing keeps the map and the file equal, so a restart continues from the same
  // number.
  e.gb = arredondar(e.gb, 3);
  dados_[tipo] = e;
  if (arquivo_.empty()) return;
  try {
    // Writing under the lock keeps two calls from saving out of order and leaving an older map on
    // disk.
    plataforma::gravar_atomico(arquivo_, texto_do_arquivo(dados_));
  } catch (const Erro&) {
    // The estimate in memory still moved; the next peak writes the whole map.
  }
}

std::map<std::string, Consumo::Entrada> Consumo::dados() const {
  std::lock_guard<std::mutex> g(trava_);
  return dados_;
}

std::string Consumo::texto_do_arquivo(const std::map<std::string, Entrada>& dados) {
  Json j = Json::object();
  for (const auto& [tipo, e] : dados) {
    Json v = Json::object();
    v["gb"] = e.gb;
    v["n"] = e.n;
    j[utf8_substituindo(tipo)] = std::move(v);
  }
  OpcoesJson o;
  o.ordenar_chaves = true;
  o.recuo = 2;
  o.so_ascii = true;
  std::string texto = escrever_json(j, o) + "\n";
#ifdef _WIN32
  // A text file of the platform: on Windows every line ends with CR LF (a
  // line end inside a text is written escaped, so only the layout changes).
  texto = substituir(texto, "\n", "\r\n");
#endif
  return texto;
}

// ---------------------------------------------------------------------------

double EmCurso::ainda_vai_pegar() const { return std::max(0.0, estimativa.value_or(0.0) - pico); }

namespace {

std::string um(double x) { return fixo(x, 1); }

std::string piso() { return fixo(Porteiro::PISO_EMERGENCIA_GB, 0); }

}  // namespace

Porteiro::Porteiro(std::shared_ptr<Consumo> consumo, double piso_gb, double pct, Medidor medir)
    : consumo_(std::move(consumo)), piso_gb_(piso_gb), pct_(pct), medir_(std::move(medir)) {
  // Tests the member, since the parameter is empty after the move. With this check and the default
  // probe below, the other methods can use both without testing them again.
  if (!consumo_) throw ErroArgumento("Porteiro: registro de consumo ausente");
  if (!medir_) medir_ = memoria_do_pc_gb;
}

double Porteiro::reserva() const { return reserva_gb(medir_().second, piso_gb_, pct_); }

// The pointer goes into the vector and is valid only until a record is added or removed. Like the
// other private methods, it expects the caller to hold trava_, which is not recursive and must not
// be locked again here.
EmCurso* Porteiro::achar_(const std::string& terminal) {
  for (auto& [nome, r] : em_curso_)
    if (nome == terminal) return &r;
  return nullptr;
}

Admissao Porteiro::avaliar_(const std::string& terminal, const std::string& tipo) {
  std::optional<double> est = consumo_->estimativa(tipo);
  std::vector<const EmCurso*> outros;
  // The terminal's own earlier record is left out, since a new admission replaces it.
  for (const auto& [nome, r] : em_curso_)
    if (nome != terminal) outros.push_back(&r);

  // Running alone, a type never measured needs 0 GB, so it only has to leave the reserve free.
  // With an estimate of 4 GB it needs 5.2: on a 32 GB PC with a reserve of 6, 12 GB free is enough
  // and 11 is not.
  if (outros.empty()) {
    auto [livre, total] = medir_();
    double res = reserva_gb(total, piso_gb_, pct_);
    double precisa = est.value_or(0.0) * FOLGA;
    if (livre - res >= precisa) return {true, "nenhum outro MT5 rodando e cabe"};
    // The prefix must stay at the very start, because tentar_comecar looks for it at position 0.
    return {false, std::string(SOZINHO_SEM_MEMORIA) + ": " + um(livre) + " GB livres - reserva " + um(res) + " GB = " +
                       um(livre - res) + " GB; o teste precisa " + um(precisa) + " GB"};
  }

  double e;
  // An unmeasured terminal that is running would count as owing 0 GB, hiding its growth, so
  // nothing unmeasured starts beside it. Once both loops pass, every other record has an estimate,
  // which makes the dereferences below valid. The largest of them stands in for the unknown one:
  // with 3 and 5 GB running, 5 is assumed.
  if (!est) {
    for (const EmCurso* r : outros)
      if (r->tipo == tipo) return {false, "primeira medida de '" + tipo + "': um MT5 de cada vez ate medir o consumo"};
    for (const EmCurso* r : outros)
      if (!r->estimativa) return {false, "esperando a primeira medida de outro tipo de teste"};
    e = 0.0;
    bool primeiro = true;
    for (const EmCurso* r : outros) {
      if (primeiro || *r->estimativa > e) e = *r->estimativa;
      primeiro = false;
    }
  } else {
    e = *est;
  }
  double vai_pegar = 0.0;
  // Memory the others already hold is missing from livre, so only what they still owe is
  // subtracted. With 20 GB free, a reserve of 6 and one terminal at peak 1 of an estimated 4, 20 -
  // 6 - 3 = 11 GB remain, and a 4 GB test needing 5.2 fits.
  for (const EmCurso* r : outros) vai_pegar += r->ainda_vai_pegar();
  auto [livre, total] = medir_();
  double res = reserva_gb(total, piso_gb_, pct_);
  double disponivel = livre - res - vai_pegar;
  double precisa = e * FOLGA;
  if (disponivel >= precisa) return {true, "cabe: " + um(disponivel) + " GB disponiveis, precisa " + um(precisa) + " GB"};
  return {false, "nao cabe: " + um(livre) + " GB livres - reserva " + um(res) + " GB - " + um(vai_pegar) +
                     " GB que os MT5 recem-abertos ainda vao usar = " + um(disponivel) + " GB; precisa " + um(precisa) +
                     " GB"};
}

Admissao Porteiro::cabe_com_cuidado_(const std::string& tipo) {
  double est = consumo_->estimativa(tipo).value_or(0.0);
  double livre = medir_().first;
  // Drops both the reserve and FOLGA: 7 GB free and an estimate of 4 leave 3, which passes, though
  // the normal rule refuses it with a reserve of 6. Other terminals need no subtraction, because
  // this runs only after a refusal with none registered.
  if (livre - est >= PISO_EMERGENCIA_GB)
    return {true, "com cuidado: " + um(livre) + " GB livres, o teste usa ~" + um(est) + " GB e sobram ao menos " + piso() +
                      " GB para o Windows"};
  return {false, "nem com cuidado: " + um(livre) + " GB livres; o teste usa ~" + um(est) + " GB e o Windows precisa de " +
                     piso() + " GB"};
}

Admissao Porteiro::avaliar(const std::string& terminal, const std::string& tipo) {
  std::lock_guard<std::mutex> g(trava_);
  return avaliar_(terminal, tipo);
}

Admissao Porteiro::tentar_comecar(const std::string& terminal, const std::string& tipo, bool com_cuidado) {
  std::lock_guard<std::mutex> g(trava_);
  Admissao a = avaliar_(terminal, tipo);
  bool cuidado = false;
  // rfind from position 0 is a starts-with test. Refusals given while other terminals run lack the
  // prefix, so they never reach the careful check.
  if (!a.pode && com_cuidado && a.motivo.rfind(SOZINHO_SEM_MEMORIA, 0) == 0) {
    a = cabe_com_cuidado_(tipo);
    cuidado = a.pode;
  }
  if (a.pode) {
    // The estimate is a snapshot: peaks registered later change the average but not what this
    // terminal is expected to take.
    EmCurso novo{tipo, consumo_->estimativa(tipo), 0.0, cuidado};
    if (EmCurso* r = achar_(terminal))
      *r = std::move(novo);
    else
      em_curso_.emplace_back(terminal, std::move(novo));
  }
  return a;
}

std::vector<std::string> Porteiro::em_perigo() {
  // Probed before locking, so the registry is not blocked meanwhile; medir_ never changes after
  // construction.
  double livre = medir_().first;
  if (livre >= PISO_EMERGENCIA_GB) return {};
  std::lock_guard<std::mutex> g(trava_);
  std::vector<std::string> out;
  for (const auto& [nome, r] : em_curso_)
    if (r.cuidado) out.push_back(nome);
  return out;
}

bool Porteiro::nunca_cabe(const std::string& tipo) const {
  std::optional<double> est = consumo_->estimativa(tipo);
  if (!est) return false;
  double total = medir_().second;
  // Strict, to mirror the >= of the admission rule. On 32 GB with a reserve of 6, an estimate of
  // 21 needs 27.3 of 26 and never fits, while 19 needs 24.7 and can.
  return total - reserva_gb(total, piso_gb_, pct_) < *est * FOLGA;
}

void Porteiro::comecar(const std::string& terminal, const std::string& tipo) {
  std::lock_guard<std::mutex> g(trava_);
  // The careful flag is false, so em_perigo never lists this terminal, yet its record still weighs
  // on the admission of others.
  EmCurso novo{tipo, consumo_->estimativa(tipo), 0.0, false};
  if (EmCurso* r = achar_(terminal))
    *r = std::move(novo);
  else
    em_curso_.emplace_back(terminal, std::move(novo));
}

void Porteiro::medir_uso(const std::string& terminal, double gb) {
  std::lock_guard<std::mutex> g(trava_);
  // Lower readings are ignored, so what the terminal still owes can only shrink during a test.
  if (EmCurso* r = achar_(terminal))
    if (gb > r->pico) r->pico = gb;
}

void Porteiro::terminar(const std::string& terminal, bool aproveitar_medida) {
  // The record is moved out under the lock and used after it, so trava_ is not held while
  // registrar writes its file.
  std::optional<EmCurso> removido;
  {
    std::lock_guard<std::mutex> g(trava_);
    for (auto it = em_curso_.begin(); it != em_curso_.end(); ++it)
      if (it->first == terminal) {
        removido = std::move(it->second);
        em_curso_.erase(it);
        // erase invalidates the iterator, so the loop must stop here; names are unique, so there
        // is nothing more to find.
        break;
      }
  }
  if (removido && aproveitar_medida && removido->pico > 0) consumo_->registrar(removido->tipo, removido->pico);
}

std::vector<std::string> Porteiro::nomes_em_curso() const {
  std::lock_guard<std::mutex> g(trava_);
  std::vector<std::string> out;
  for (const auto& [nome, r] : em_curso_) out.push_back(nome);
  return out;
}

std::optional<EmCurso> Porteiro::em_curso(const std::string& terminal) const {
  // Searches by itself because achar_ is not const and returns a pointer that would outlive the
  // lock.
  std::lock_guard<std::mutex> g(trava_);
  for (const auto& [nome, r] : em_curso_)
    if (nome == terminal) return r;
  return std::nullopt;
}

}  // namespace quorvex::memoria
