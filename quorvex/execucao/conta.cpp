#include "quorvex/execucao/conta.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>
#include <typeinfo>

#include "quorvex/execucao/saude.hpp"
#include "quorvex/nucleo/datahora.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex::conta {

namespace fs = std::filesystem;

const std::vector<std::string> MOTIVOS_DE_CONTA = {"invalid account", "invalid password", "account disabled",
                                                   "unauthorized"};

namespace {

const registro::Registro LOG("quorvex.conta");

const Regex& autorizado() {
  static const Regex r("^'(?P<conta>\\d+)': authorized on (?P<servidor>.+?) through ");
  return r;
}

const Regex& falhou() {
  static const Regex r("^'(?P<conta>\\d+)': authorization on (?P<servidor>.+?) failed \\((?P<motivo>[^)]*)\\)");
  return r;
}

const Regex& chave_de_login() {
  static const Regex r("^(Login|Server)=", Regex::SEM_CAIXA);
  return r;
}

bool comeca(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool existe_arquivo(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The folder's last component, trailing separators ignored.
std::string nome_da_pasta(const fs::path& p) {
  std::string s = plataforma::texto_utf8(p);
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  size_t i = s.find_last_of("/\\");
  return i == std::string::npos ? s : s.substr(i + 1);
}

// The error's own kind, without namespaces ("ErroSO").
std::string tipo_do_erro(const std::exception& e) {
  const char* bruto = typeid(e).name();
  int st = 0;
  std::unique_ptr<char, void (*)(void*)> limpo(abi::__cxa_demangle(bruto, nullptr, nullptr, &st), std::free);
  std::string nome = st == 0 && limpo ? limpo.get() : bruto;
  size_t p = nome.rfind("::");
  return p == std::string::npos ? nome : nome.substr(p + 2);
}

fs::path em_config(const fs::path& pasta, const char* arquivo) {
  return plataforma::caminho_windows(pasta, std::string("Config\\") + arquivo);
}

// The columns of a day-log line (at most the first five are needed).
size_t colunas(std::string_view linha, std::string_view (&cols)[5]) {
  size_t n = 0, i = 0;
  while (n < 5) {
    size_t tab = linha.find('\t', i);
    cols[n++] = linha.substr(i, tab == std::string_view::npos ? std::string_view::npos : tab - i);
    if (tab == std::string_view::npos) break;
    i = tab + 1;
  }
  return n;
}

// "%Y-%m-%d %H:%M:%S" read as its fields: the year in four digits, the other
// fields in one or two, a real date and time, nothing left over.
std::optional<std::tuple<int, int, int, int, int, int>> ler_quando(std::string_view t) {
  size_t i = 0;
  auto numero = [&](size_t min, size_t max, int& v) {
    size_t ini = i;
    v = 0;
    while (i < t.size() && i - ini < max && t[i] >= '0' && t[i] <= '9') v = v * 10 + (t[i++] - '0');
    return i - ini >= min;
  };
  auto sinal = [&](char c) { return i < t.size() && t[i++] == c; };
  int a, m, d, h, mi, s;
  if (!(numero(4, 4, a) && sinal('-') && numero(1, 2, m) && sinal('-') && numero(1, 2, d) && sinal(' ') &&
        numero(1, 2, h) && sinal(':') && numero(1, 2, mi) && sinal(':') && numero(1, 2, s) && i == t.size()))
    return std::nullopt;
  if (!DataHora::de(a, m, d, h, mi, s)) return std::nullopt;
  return std::make_tuple(a, m, d, h, mi, s);
}

// Whether the file was modified strictly after the local time `quando`:
// none when `quando` does not read. ErroSO when the time cannot be read.
std::optional<bool> modificado_depois(const fs::path& arq, const std::string& quando) {
  auto q = ler_quando(quando);
  if (!q) return std::nullopt;
  auto t = plataforma::modificado_em(arq);
  if (!t) throw ErroSO("nao foi possivel ler a hora de " + plataforma::texto_utf8(arq), errno);
  plataforma::DataHora l = plataforma::hora_local(*t);
  auto [a, m, d, h, mi, s] = *q;
  return std::make_tuple(l.ano, l.mes, l.dia, l.hora, l.minuto, l.segundo, l.microssegundo) >
         std::make_tuple(a, m, d, h, mi, s, 0);
}

}  // namespace

// ------------------------------------------------------------------ records

Json EventoLogin::para_json() const {
  Json j = Json::object();
  j["estado"] = estado;
  j["quando"] = quando;
  j["conta"] = conta;
  j["servidor"] = servidor;
  j["mensagem"] = mensagem;
  j["de_conta"] = de_conta;
  return j;
}

Json LinhaConta::para_json() const {
  Json j = Json::object();
  j["nome"] = nome;
  j["conta"] = conta;
  j["servidor"] = servidor;
  j["estado"] = estado;
  j["quando"] = quando;
  j["mensagem"] = mensagem;
  j["de_conta"] = de_conta;
  j["aberto"] = aberto;
  j["tem_senha"] = tem_senha;
  return j;
}

Json Situacao::para_json() const {
  Json j = Json::object();
  j["terminais"] = Json::array();
  for (const auto& l : terminais) j["terminais"].push_back(l.para_json());
  j["conta"] = conta;
  j["servidor"] = servidor;
  j["principal"] = principal;
  j["sem_conta"] = sem_conta;
  j["falhou"] = falhou;
  j["diferentes"] = diferentes;
  return j;
}

Json Copia::para_json() const {
  Json j = Json::object();
  j["conta"] = conta;
  j["servidor"] = servidor;
  j["copiados"] = copiados;
  j["pulados"] = Json::array();
  for (const auto& p : pulados) j["pulados"].push_back(Json{{"nome", p.nome}, {"motivo", p.motivo}});
  return j;
}

// ------------------------------------------------------------------ reading

std::string _texto(std::string_view raw) { return saude::texto_do_log(raw); }

std::vector<fs::path> _logs(const fs::path& pasta_terminal) {
  fs::path pasta = plataforma::caminho_windows(pasta_terminal, "logs");
  std::error_code ec;
  std::vector<std::pair<std::string, fs::path>> achados;
  if (!fs::is_directory(pasta, ec)) return {};
  for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
    std::string n = plataforma::texto_utf8(it->path().filename());
    if (n.size() != 12 || n.compare(8, 4, ".log") != 0) continue;
    if (!std::all_of(n.begin(), n.begin() + 8, [](char c) { return c >= '0' && c <= '9'; })) continue;
    achados.emplace_back(n, it->path());
  }
  std::sort(achados.begin(), achados.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  for (auto& [n, p] : achados) out.push_back(std::move(p));
  return out;
}

std::string _fim_do_arquivo(const fs::path& arq, long long max_bytes) {
  if (max_bytes < 0) max_bytes = 0;
  long long tamanho = 0;
  // Past `max_bytes` only the end is read, from an even offset (a UTF-16
  // text stays aligned on its characters).
  const std::string bytes = plataforma::ler_desde(arq, [&](std::uint64_t t) -> std::uint64_t {
    tamanho = static_cast<long long>(t);
    if (tamanho <= max_bytes) return 0;
    long long inicio = tamanho - max_bytes;
    if (inicio % 2 != 0) --inicio;
    return static_cast<std::uint64_t>(inicio);
  });
  if (tamanho <= max_bytes) return _texto(bytes);
  auto zero = [&](size_t i) { return i < bytes.size() && bytes[i] == '\0'; };
  return zero(1) || zero(3) ? utf16_substituindo(bytes, true) : utf8_substituindo(bytes);
}

Login ler_ini(const fs::path& pasta_terminal) {
  Login l;
  fs::path arq = em_config(pasta_terminal, ARQ_COMUM);
  if (!existe_arquivo(arq)) return l;
  std::string texto = _texto(plataforma::ler_arquivo(arq));
  bool tem_conta = false, tem_servidor = false;
  // "^" of a line and "$" before its LF: only LF starts a line here.
  for (const std::string& linha : dividir(texto, "\n")) {
    if (!tem_conta && comeca(linha, "Login=")) {
      l.conta = aparar(std::string_view(linha).substr(6));
      tem_conta = true;
    } else if (!tem_servidor && comeca(linha, "Server=")) {
      l.servidor = aparar(std::string_view(linha).substr(7));
      tem_servidor = true;
    }
    if (tem_conta && tem_servidor) break;
  }
  return l;
}

EventoLogin ultimo_evento(const fs::path& pasta_terminal, long long max_bytes, int dias) {
  std::vector<fs::path> logs = _logs(pasta_terminal);
  if (dias < 0) dias = 0;
  if (logs.size() > static_cast<size_t>(dias)) logs.resize(static_cast<size_t>(dias));
  for (const fs::path& arq : logs) {
    std::string texto;
    try {
      texto = _fim_do_arquivo(arq, max_bytes);
    } catch (const ErroSO&) {
      continue;
    }
    const std::vector<std::string> linhas = dividir_linhas(texto);
    for (auto it = linhas.rbegin(); it != linhas.rend(); ++it) {
      std::string_view cols[5];
      if (colunas(*it, cols) < 5 || cols[3] != "Network") continue;
      const std::string msg = aparar(cols[4]);
      std::optional<Casamento> ok = autorizado().casar_em(msg);
      std::optional<Casamento> ruim = ok ? std::nullopt : falhou().casar_em(msg);
      if (!ok && !ruim) continue;
      const std::string nome = plataforma::texto_utf8(arq.filename());
      const std::string hora = prefixo_cp(cols[2], 8);
      EventoLogin e;
      e.quando = nome.substr(0, 4) + "-" + nome.substr(4, 2) + "-" + nome.substr(6, 2) + " " + hora;
      if (ok) {
        e.estado = "ok";
        e.conta = ok->grupo(1);
        e.servidor = ok->grupo(2);
        e.mensagem = msg;
      } else {
        e.estado = "falhou";
        e.conta = ruim->grupo(1);
        e.servidor = ruim->grupo(2);
        e.mensagem = ruim->grupo(3);
        const std::string motivo = minusculas(e.mensagem);
        e.de_conta = std::any_of(MOTIVOS_DE_CONTA.begin(), MOTIVOS_DE_CONTA.end(),
                                 [&](const std::string& m) { return motivo.find(m) != std::string::npos; });
      }
      return e;
    }
  }
  return EventoLogin{};
}

EventoLogin MemoriaEventos::ultimo_evento(const fs::path& pasta_terminal, long long max_bytes, int dias) {
  // The marks of the logs `conta::ultimo_evento` would read, taken before it
  // reads them: a log that changes during the read differs at the next look.
  std::vector<fs::path> logs = _logs(pasta_terminal);
  if (logs.size() > static_cast<size_t>(std::max(dias, 0))) logs.resize(static_cast<size_t>(std::max(dias, 0)));
  std::string marcas;
  for (const fs::path& arq : logs) {
    marcas += plataforma::texto_utf8(arq.filename());
    std::error_code e1, e2;
    const auto tamanho = fs::file_size(arq, e1);
    const auto hora = fs::last_write_time(arq, e2);
    if (!e1 && !e2)
      marcas += "|" + std::to_string(tamanho) + "|" + std::to_string(hora.time_since_epoch().count());
    else
      marcas += "|?";  // unreadable now: never taken as unchanged
    marcas += "\n";
  }
  const std::string chave =
      plataforma::texto_utf8(pasta_terminal) + "|" + std::to_string(max_bytes) + "|" + std::to_string(dias);
  {
    std::lock_guard<std::mutex> g(trava_);
    auto it = feitos_.find(chave);
    if (it != feitos_.end() && it->second.first == marcas && marcas.find("|?") == std::string::npos)
      return it->second.second;
  }
  EventoLogin e = conta::ultimo_evento(pasta_terminal, max_bytes, dias);
  std::lock_guard<std::mutex> g(trava_);
  if (feitos_.size() >= MAX_PASTAS && !feitos_.count(chave)) feitos_.clear();
  feitos_[chave] = {std::move(marcas), e};
  return e;
}

Situacao situacao(const std::vector<fs::path>& terminais, const Aberto& aberto, MemoriaEventos* memoria) {
  Situacao s;
  for (const fs::path& pasta : terminais) {
    Login login = ler_ini(pasta);
    EventoLogin ev = memoria ? memoria->ultimo_evento(pasta) : ultimo_evento(pasta);
    const fs::path contas = em_config(pasta, ARQ_CONTAS);
    const bool tem_senha = existe_arquivo(contas);
    if (ev.estado == "falhou" && tem_senha && modificado_depois(contas, ev.quando).value_or(false)) {
      ev.estado = "trocada";
      ev.de_conta = false;
      ev.mensagem = MENSAGEM_TROCADA;
    }
    LinhaConta l;
    l.nome = nome_da_pasta(pasta);
    l.conta = login.conta;
    l.servidor = login.servidor;
    l.estado = ev.estado;
    l.quando = ev.quando;
    l.mensagem = ev.mensagem;
    l.de_conta = ev.de_conta;
    l.aberto = aberto ? aberto(pasta) : false;
    l.tem_senha = tem_senha;
    s.terminais.push_back(std::move(l));
  }
  if (!s.terminais.empty()) {
    const LinhaConta& p = s.terminais.front();
    s.conta = p.conta;
    s.servidor = p.servidor;
    s.principal = p.nome;
    s.sem_conta = p.conta.empty();
  }
  for (size_t i = 0; i < s.terminais.size(); ++i) {
    const LinhaConta& l = s.terminais[i];
    if (l.estado == "falhou" && l.de_conta) s.falhou.push_back(l.nome);
    if (i > 0 && (l.conta != s.conta || l.servidor != s.servidor)) s.diferentes.push_back(l.nome);
  }
  return s;
}

std::optional<std::string> conta_bloqueada(const fs::path& pasta_principal) {
  EventoLogin e = ultimo_evento(pasta_principal);
  if (e.estado != "falhou" || !e.de_conta) return std::nullopt;
  return "'" + e.conta + "' em " + e.servidor + ": " + e.mensagem + " (" + e.quando + ")";
}

// ------------------------------------------------------------------ copying the login

void _trocar_conta_no_ini(const fs::path& arq, const std::string& conta, const std::string& servidor) {
  std::string bytes;
  std::error_code ec;
  if (fs::exists(arq, ec)) bytes = plataforma::ler_arquivo(arq);
  auto u = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const bool utf16 =
      bytes.empty() || (bytes.size() >= 2 && ((u(0) == 0xFF && u(1) == 0xFE) || (u(0) == 0xFE && u(1) == 0xFF)));
  const std::string texto = bytes.empty() ? std::string("[Common]\r\n") : _texto(bytes);
  const std::string sep = texto.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::vector<std::string> linhas = dividir(texto, sep);
  auto e_comum = [](const std::string& l) { return minusculas(aparar(l)) == "[common]"; };
  if (std::none_of(linhas.begin(), linhas.end(), e_comum)) linhas.insert(linhas.begin(), "[Common]");
  const size_t cab = static_cast<size_t>(std::find_if(linhas.begin(), linhas.end(), e_comum) - linhas.begin());
  size_t fim = cab + 1;
  while (fim < linhas.size() && !comeca(linhas[fim], "[")) ++fim;
  std::vector<std::string> novas(linhas.begin(), linhas.begin() + static_cast<std::ptrdiff_t>(cab) + 1);
  novas.push_back("Login=" + conta);
  novas.push_back("Server=" + servidor);
  for (size_t i = cab + 1; i < fim; ++i)
    if (!chave_de_login().casar_em(linhas[i])) novas.push_back(linhas[i]);
  novas.insert(novas.end(), linhas.begin() + static_cast<std::ptrdiff_t>(fim), linhas.end());
  const std::string saida = juntar(novas, sep);
  plataforma::gravar_atomico(arq, utf16 ? "\xFF\xFE" + utf8_para_utf16le(saida) : saida);
}

namespace {

// The folder as Windows compares it: absolute, links resolved, one separator
// kind, no letter case.
std::string comparavel(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) a = p;
  fs::path c = fs::weakly_canonical(a, ec);
  if (!ec) a = c;
  std::string s = minusculas(substituir(plataforma::texto_utf8(a), "\\", "/"));
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Copia copiar_login(const fs::path& principal, const std::vector<fs::path>& outros, const Aberto& aberto) {
  const fs::path origem = em_config(principal, ARQ_CONTAS);
  const Login login = ler_ini(principal);
  const std::string nome = nome_da_pasta(principal);
  if (!existe_arquivo(origem) || login.conta.empty())
    throw ErroConta("o " + nome + " ainda nao tem conta: clique em 'Entrar / trocar a conta' primeiro");
  if (aberto && aberto(principal))
    throw ErroConta("feche o MT5 do " + nome + " antes de copiar (ele grava a senha ao fechar)");
  Copia r;
  r.conta = login.conta;
  r.servidor = login.servidor;
  const std::string eu = comparavel(principal);
  for (const fs::path& t : outros) {
    if (comparavel(t) == eu) continue;
    const std::string n = nome_da_pasta(t);
    std::error_code ec;
    if (!fs::is_directory(plataforma::caminho_windows(t, "Config"), ec)) {
      r.pulados.push_back({n, "pasta do MT5 nao encontrada"});
      continue;
    }
    if (aberto && aberto(t)) {
      r.pulados.push_back({n, "MT5 aberto (o agente esta rodando?)"});
      continue;
    }
    const fs::path destino = em_config(t, ARQ_CONTAS);
    if (existe_arquivo(destino)) plataforma::copiar_arquivo(destino, em_config(t, "accounts.dat.tv_anterior"));
    plataforma::copiar_arquivo(origem, destino);
    _trocar_conta_no_ini(em_config(t, ARQ_COMUM), login.conta, login.servidor);
    r.copiados.push_back(n);
  }
  return r;
}

void abrir_para_entrar(const fs::path& pasta, const std::string& exe) {
  const fs::path arq = plataforma::caminho_windows(pasta, exe);
  if (!existe_arquivo(arq)) throw ErroConta("nao achei o MT5 em " + plataforma::texto_utf8(pasta));
  plataforma::Abertura a;
  std::error_code ec;
  fs::path programa = fs::absolute(arq, ec);
  a.argumentos = {plataforma::texto_utf8(ec ? arq : programa), "/portable"};
  a.pasta = pasta;
  a.janela = plataforma::Janela::NORMAL;
  plataforma::sistema().abrir(a);
}

// ------------------------------------------------------------------ the login check

namespace {

constexpr const char* SEM_ENTRADA = "o MT5 nao registrou a entrada no tempo esperado";

std::string hora_agora() { return plataforma::formatar_hora_local(plataforma::agora(), "%H:%M:%S"); }

Json erro_como_resultado(const std::string& mensagem) {
  Json j = Json::object();
  j["estado"] = "erro";
  j["mensagem"] = mensagem;
  return j;
}

}  // namespace

Conferencia::Conferencia(double passo_s) : passo_s_(passo_s), estado_(Json{{"rodando", false}}) {}

Conferencia::~Conferencia() {
  sair_.definir();
  std::lock_guard<std::mutex> g(trava_fio_);
  if (fio_.joinable()) fio_.join();
}

bool Conferencia::comecar(const fs::path& pasta, Acao abrir, Acao fechar, double espera_s) {
  const std::string nome = nome_da_pasta(pasta);
  {
    std::lock_guard<std::mutex> g(_trava);
    if (estado_.value("rodando", false)) return false;
    Json e = Json::object();
    e["rodando"] = true;
    e["inicio"] = hora_agora();
    e["terminal"] = nome;
    estado_ = std::move(e);
  }
  std::lock_guard<std::mutex> g(trava_fio_);
  if (fio_.joinable()) fio_.join();  // the last check has published its record: it is ending
  try {
    fio_ = std::thread([this, pasta, abrir = std::move(abrir), fechar = std::move(fechar), espera_s] {
      plataforma::nomear_thread("conferencia");
      _rodar(pasta, abrir, fechar, espera_s);
    });
  } catch (const std::exception& e) {
    Json fim = Json::object();
    fim["rodando"] = false;
    fim["fim"] = hora_agora();
    fim["terminal"] = nome;
    fim.update(erro_como_resultado(tipo_do_erro(e) + ": " + e.what()));
    {
      std::lock_guard<std::mutex> t(_trava);
      estado_ = std::move(fim);
    }
    throw ErroSO(std::string("nao consegui iniciar a conferencia da conta: ") + e.what());
  }
  return true;
}

Json Conferencia::estado() const {
  std::lock_guard<std::mutex> g(_trava);
  return estado_;
}

void Conferencia::_rodar(const fs::path& pasta, const Acao& abrir, const Acao& fechar, double espera_s) {
  Json resultado = Json::object();
  bool abriu = false;
  try {
    const std::string inicio = plataforma::formatar_hora_local(plataforma::agora(), "%Y-%m-%d %H:%M:%S");
    resultado["estado"] = "sem_registro";
    resultado["mensagem"] = SEM_ENTRADA;
    abriu = true;  // from here `fechar` is owed, even when `abrir` fails half-way
    abrir(pasta);
    const double prazo = plataforma::monotonico() + espera_s;
    while (plataforma::monotonico() < prazo) {
      if (sair_.esperar(passo_s_)) break;
      EventoLogin ev = ultimo_evento(pasta, 1048576, 1);
      if (ev.estado != "sem_registro" && ev.quando >= inicio) {
        resultado = ev.para_json();
        break;
      }
    }
  } catch (const std::exception& e) {
    resultado = erro_como_resultado(tipo_do_erro(e) + ": " + e.what());
  } catch (...) {
    resultado = erro_como_resultado("erro desconhecido");
  }
  if (abriu) {
    try {
      fechar(pasta);
    } catch (const std::exception& e) {
      LOG.aviso("conferencia da conta: nao consegui fechar o MT5 de " + plataforma::texto_utf8(pasta) + "\n" +
                tipo_do_erro(e) + ": " + e.what());
    } catch (...) {
      LOG.aviso("conferencia da conta: nao consegui fechar o MT5 de " + plataforma::texto_utf8(pasta));
    }
  }
  try {
    Json fim = Json::object();
    fim["rodando"] = false;
    fim["fim"] = hora_agora();
    fim["terminal"] = nome_da_pasta(pasta);
    fim.update(resultado);
    std::lock_guard<std::mutex> g(_trava);
    estado_ = std::move(fim);
  } catch (...) {
    // Building the record failed (memory): it still must not stay running.
    std::lock_guard<std::mutex> g(_trava);
    estado_["rodando"] = false;
  }
}

}  // namespace quorvex::conta
