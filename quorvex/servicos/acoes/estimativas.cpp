// Time estimates: how long the open tests of each battery still take, from
// the seconds per unit of work of the finished tests like them, over the
// queue, its table read once, or its copy kept in step.
#include "quorvex/servicos/acoes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

#include "quorvex/nucleo/datahora.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/servicos/acoes/interno.hpp"
#include "quorvex/testes/fila.hpp"

namespace quorvex::acoes {

namespace {

// A stored value in its text form, as the estimates read dates and keys.
std::string texto_do_campo(const Json& spec, const char* campo, const char* padrao) {
  auto it = spec.find(campo);
  return it == spec.end() ? std::string(padrao) : texto_de(*it);
}

// A stored date: the first 10 characters of its text with "-" made ".", read
// as year (four digits), month (1 to 12, one or two digits) and day (one or
// two digits, or a blank and one digit), a real calendar date; its day number.
std::optional<std::int64_t> dia_guardado(const Json& spec, const char* campo) {
  auto it = spec.find(campo);
  if (it == spec.end()) return std::nullopt;
  const std::string t = substituir(prefixo_cp(texto_de(*it), 10), "-", ".");
  const auto partes = dividir(t, ".");
  if (partes.size() != 3) return std::nullopt;
  auto digitos = [](std::string_view p) {
    return !p.empty() && p.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string& a = partes[0];
  const std::string& m = partes[1];
  std::string d = partes[2];
  if (a.size() != 4 || !digitos(a)) return std::nullopt;
  if (m.empty() || m.size() > 2 || !digitos(m)) return std::nullopt;
  if (d.size() == 2 && d[0] == ' ') d = d.substr(1);
  if (d.empty() || d.size() > 2 || !digitos(d)) return std::nullopt;
  const int ano = std::stoi(a), mes = std::stoi(m), dia = std::stoi(d);
  if (ano < 1 || mes < 1 || mes > 12 || dia < 1 || dia > dias_no_mes(ano, mes)) return std::nullopt;
  return dias_de_data(ano, mes, dia);
}

// A stored whole number (tick model, optimization mode), as the estimates
// read it: an integer, a real cut toward zero, a decimal text, a boolean as 1
// or 0; `padrao` when absent or null.
std::int64_t inteiro_guardado(const Json& spec, const char* campo, std::int64_t padrao) {
  auto it = spec.find(campo);
  if (it == spec.end() || it->is_null()) return padrao;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (auto n = inteiro_de(*it)) return *n;
  throw ErroTipo(std::string(campo) + " guardado nao e um numero inteiro: " + texto_de(*it));
}

// One bound of a stored range: a number, or a text holding one.
double limite_guardado(const Json& v) {
  if (v.is_number()) return como_double(v);
  if (v.is_string())
    if (auto x = ler_float(v.get_ref<const std::string&>())) return *x;
  throw ErroTipo("faixa guardada com um valor que nao e numero: " + texto_de(v));
}

bool numero_nao_nulo(const Json& v) { return v.is_number() && como_double(v) != 0.0; }

// An open test of a battery, as the estimate needs it.
struct Aberto {
  TipoTempo tipo;
  double unidades = 0;
  bool otimizacao = false;
  bool rodando = false;  ///< really running: started, not waiting for memory
  double inicio = 0;
};

// The estimates of the batteries with open tests, from the mean per likeness
// key and the open tests by battery, at time `t`.
Json tempos_das_baterias(const std::map<TipoTempo, double>& media,
                         const std::vector<std::pair<std::string, std::vector<Aberto>>>& baterias,
                         std::optional<std::int64_t> paralelos, double t);

}  // namespace

namespace interno {

bool e_otimizacao(const Json& spec) {
  auto it = spec.find("otimizacao");
  return it != spec.end() && !vazio(*it);
}

Json inteiro_ou_real(double x) {
  if (std::isfinite(x) && x >= -DOIS_63 && x < DOIS_63) return static_cast<std::int64_t>(x);
  return x;
}

Json spec_parseado(const Json& linha) {
  const Json& s = linha.at("spec");
  if (!s.is_string()) throw ErroTipo("teste guardado sem JSON: " + texto_de(linha.value("id", Json())));
  return ler_json(s.get_ref<const std::string&>());
}

const std::vector<std::string> MEMBROS_TEMPO = {"inicio",  "fim",        "modelo",    "simbolo",
                                                "periodo", "otimizacao", "parametros"};

}  // namespace interno

double _dias(const Json& spec) {
  if (!spec.is_object()) return 0;
  const auto de = dia_guardado(spec, "inicio");
  const auto ate = dia_guardado(spec, "fim");
  if (!de || !ate) return 0;
  return static_cast<double>(std::max<std::int64_t>(1, *ate - *de));
}

TipoTempo _tipo_tempo(const Json& spec) {
  static const Json vazio_obj = Json::object();
  const Json& s = spec.is_object() ? spec : vazio_obj;
  return {inteiro_guardado(s, "modelo", 1), minusculas(texto_do_campo(s, "simbolo", "")),
          texto_do_campo(s, "periodo", ""), inteiro_guardado(s, "otimizacao", 0)};
}

Contagem _combinacoes_spec(const Json& spec) {
  if (!spec.is_object() || !e_otimizacao(spec)) return Contagem(1);
  Contagem n(1);
  auto p = spec.find("parametros");
  if (p == spec.end() || p->is_null()) return n;
  if (!p->is_object()) throw ErroTipo("os parametros guardados nao sao um mapeamento: " + texto_de(*p));
  for (auto it = p->begin(); it != p->end(); ++it) {
    if (!it->is_object() || !it->contains("faixa")) continue;
    const Json& f = (*it)["faixa"];
    if (!f.is_array() || f.size() != 3)
      throw ErroTipo("faixa guardada de " + it.key() + " nao tem tres valores: " + texto_de(f));
    const double inicio = limite_guardado(f[0]), passo = limite_guardado(f[1]), fim = limite_guardado(f[2]);
    if (!(passo > 0)) continue;  // a step of 0 or below (or not a number) counts one point
    const double q = (fim - inicio) / passo;
    if (!std::isfinite(q)) throw ErroTipo("faixa guardada de " + it.key() + " com pontos demais para contar");
    const double r = arredondar_inteiro(q);
    if (r < 0) continue;  // a reversed range counts one point
    Contagem k = Contagem::de_double(r == 0 ? 0.0 : r);
    k += 1;
    n *= k;
  }
  return n;
}

double _unidades(const Json& spec) {
  const double dias = _dias(spec);
  if (dias == 0) return 0;
  return dias * _combinacoes_spec(spec).aproximado();
}

Json segundos_por_dia(Fila& fila) {
  std::vector<std::pair<std::string, std::vector<double>>> listas;
  std::unordered_map<std::string, size_t> onde;
  for (const Json& linha : fila.testes(std::nullopt, std::string("feito"))) {
    const Json spec = spec_parseado(linha);
    const Json& seg = linha["segundos"];
    if (!numero_nao_nulo(seg)) continue;
    const double dias = _dias(spec);
    if (dias == 0 || !spec.is_object() || e_otimizacao(spec)) continue;
    const auto [m, a, p, o] = _tipo_tempo(spec);
    (void)o;
    std::string chave = std::to_string(m) + "|" + a + "|" + p;
    auto [it, nova] = onde.try_emplace(chave, listas.size());
    if (nova) listas.emplace_back(std::move(chave), std::vector<double>{});
    listas[it->second].second.push_back(como_double(seg) / dias);
  }
  Json r = Json::object();
  for (auto& [chave, valores] : listas) r[chave] = mediana(std::move(valores));
  return r;
}

struct TestesLidos::Interno {
  std::vector<std::optional<std::vector<std::optional<std::string_view>>>> membros;
  std::optional<std::unordered_map<std::string_view, std::vector<std::size_t>>> feitos;
};

TestesLidos::TestesLidos(const banco::Tabela& t) : t_(t), in_(std::make_unique<Interno>()) {
  in_->membros.resize(t.linhas());
}

TestesLidos::~TestesLidos() = default;

const std::vector<std::optional<std::string_view>>& TestesLidos::membros(std::size_t linha) {
  auto& m = in_->membros[linha];
  if (!m) m = membros_json(t_.valor(linha, t_.coluna("spec")).bytes, MEMBROS_TEMPO);
  return *m;
}

const std::vector<std::size_t>& TestesLidos::feitos_da_bateria(const std::string& bateria) {
  static const std::vector<std::size_t> NENHUM;
  if (!in_->feitos) {
    in_->feitos.emplace();
    const auto c_bateria = t_.coluna("bateria"), c_estado = t_.coluna("estado");
    for (std::size_t i = 0; i < t_.linhas(); ++i) {
      // As "bateria=? AND estado='feito'" compares: texts, never BLOBs.
      const banco::Celula& b = t_.valor(i, c_bateria);
      const banco::Celula& e = t_.valor(i, c_estado);
      if (b.tipo == banco::Tipo::TEXTO && e.tipo == banco::Tipo::TEXTO && e.bytes == "feito")
        (*in_->feitos)[b.bytes].push_back(i);
    }
  }
  auto it = in_->feitos->find(bateria);
  return it == in_->feitos->end() ? NENHUM : it->second;
}

namespace {

// The members of a stored test that decide its likeness key and its days:
// all but the inputs.
using ChaveTempo = std::array<std::optional<std::string_view>, 6>;

struct HashTempo {
  std::size_t operator()(const ChaveTempo& k) const {
    std::size_t h = 0;
    for (const auto& v : k) h = h * 1000003u ^ (v ? std::hash<std::string_view>()(*v) + 1 : 0);
    return h;
  }
};

// What the estimates make of one set of members: each part computed when a
// row first needs it, in the order the rows need them.
struct Interpretado {
  Json spec;
  bool otimizacao = false;
  std::optional<TipoTempo> tipo;
  std::optional<double> unidades;
};

Json spec_dos_membros(const std::vector<std::optional<std::string_view>>& membros) {
  Json spec = Json::object();
  for (size_t k = 0; k + 1 < MEMBROS_TEMPO.size(); ++k)
    if (membros[k]) spec[MEMBROS_TEMPO[k]] = ler_json(*membros[k]);
  return spec;
}

}  // namespace

Json estimar_tempos(Fila& fila, std::optional<std::int64_t> paralelos, std::optional<double> agora) {
  const banco::Tabela t = fila.tabela({"id", "bateria", "spec", "estado", "inicio", "segundos", "motivo"});
  TestesLidos lidos(t);
  return estimar_tempos(lidos, paralelos, agora);
}

Json estimar_tempos(TestesLidos& testes, std::optional<std::int64_t> paralelos, std::optional<double> agora) {
  const double t = agora ? *agora : plataforma::agora();
  const banco::Tabela& tab = testes.tabela();
  const auto c_id = tab.coluna("id"), c_bateria = tab.coluna("bateria"), c_spec = tab.coluna("spec"),
             c_estado = tab.coluna("estado"), c_inicio = tab.coluna("inicio"), c_segundos = tab.coluna("segundos"),
             c_motivo = tab.coluna("motivo");

  // One pass over the queue: the history by likeness key, the open tests by
  // battery (in the order their first open row appears).
  std::map<TipoTempo, std::vector<double>> historia;
  std::vector<std::pair<std::string, std::vector<Aberto>>> baterias;
  std::unordered_map<std::string, size_t> onde;
  // Only the members the estimates read come out of each stored test, and
  // the inputs only of an optimization; the members of a simple test are
  // interpreted once per distinct set of their texts: a dashboard poll over
  // a long queue parses no test whole and no date twice.
  std::unordered_map<ChaveTempo, Interpretado, HashTempo> interpretados;
  for (size_t i = 0; i < tab.linhas(); ++i) {
    const banco::Celula& estado = tab.valor(i, c_estado);
    if (!estado.texto()) continue;
    const std::string_view e = estado.bytes;
    if (!tab.valor(i, c_spec).texto())
      throw ErroTipo("teste guardado sem JSON: " + texto_de(tab.valor(i, c_id).json()));
    const auto& membros = testes.membros(i);
    if (e != "feito" && e != "pendente" && e != "rodando") continue;
    const ChaveTempo chave = {membros[0], membros[1], membros[2], membros[3], membros[4], membros[5]};
    auto [it, novo] = interpretados.try_emplace(chave);
    Interpretado& base = it->second;
    if (novo) {
      base.spec = spec_dos_membros(membros);
      base.otimizacao = e_otimizacao(base.spec);
    }
    // An optimization's work counts its inputs: its own, not shared.
    Interpretado proprio;
    Interpretado& x = base.otimizacao ? proprio : base;
    if (base.otimizacao) {
      proprio.spec = base.spec;
      proprio.otimizacao = true;
      if (membros.back()) proprio.spec["parametros"] = ler_json(*membros.back());
    }
    auto tipo = [&]() -> const TipoTempo& {
      if (!x.tipo) x.tipo = _tipo_tempo(x.spec);
      return *x.tipo;
    };
    auto unidades = [&] {
      if (!x.unidades) x.unidades = _unidades(x.spec);
      return *x.unidades;
    };
    if (e == "feito") {
      const banco::Celula& seg = tab.valor(i, c_segundos);
      if (!seg.numero() || seg.real == 0.0) continue;
      const double u = unidades();
      if (u == 0) continue;
      historia[tipo()].push_back(seg.real / u);
    } else {
      Aberto a;
      a.tipo = tipo();
      a.unidades = unidades();
      a.otimizacao = x.otimizacao;
      const banco::Celula& inicio = tab.valor(i, c_inicio);
      const banco::Celula& motivo = tab.valor(i, c_motivo);
      const bool esperando = motivo.texto() && motivo.bytes.substr(0, 17) == "esperando_memoria";
      a.rodando = e == "rodando" && inicio.numero() && inicio.real != 0.0 && !esperando;
      if (a.rodando) a.inicio = inicio.real;
      const std::string bateria = texto_de(tab.valor(i, c_bateria).json());
      auto [onde_it, nova] = onde.try_emplace(bateria, baterias.size());
      if (nova) baterias.emplace_back(bateria, std::vector<Aberto>{});
      baterias[onde_it->second].second.push_back(std::move(a));
    }
  }
  std::map<TipoTempo, double> media;
  for (auto& [tipo, v] : historia) media[tipo] = soma_exata(v) / static_cast<double>(v.size());
  return tempos_das_baterias(media, baterias, paralelos, t);
}

namespace {

Json tempos_das_baterias(const std::map<TipoTempo, double>& media,
                         const std::vector<std::pair<std::string, std::vector<Aberto>>>& baterias,
                         std::optional<std::int64_t> paralelos, double t) {
  const std::int64_t terminais = paralelos && *paralelos != 0 ? *paralelos : 1;
  Json r = Json::object();
  for (const auto& [nome, abertos] : baterias) {
    double simples = 0, otim = 0, rodando_ha = 0;
    std::int64_t sem = 0, n_simples = 0;
    bool passou = false;
    for (const Aberto& a : abertos)
      if (!a.otimizacao) ++n_simples;
    for (const Aberto& a : abertos) {
      const double ja = a.rodando ? t - a.inicio : 0;
      rodando_ha = std::max(rodando_ha, ja);
      auto m = media.find(a.tipo);
      if (m == media.end()) {
        ++sem;
        continue;
      }
      double est = m->second * a.unidades;
      if (a.rodando) {
        if (ja > est) passou = true;
        est = std::max(est * 0.1, est - ja);
      }
      (a.otimizacao ? otim : simples) += est;
    }
    const std::int64_t juntos = std::max<std::int64_t>(1, std::min(terminais, n_simples == 0 ? 1 : n_simples));
    Json e = Json::object();
    e["falta_s"] = sem < static_cast<std::int64_t>(abertos.size())
                       ? inteiro_ou_real(arredondar_inteiro(simples / static_cast<double>(juntos) + otim))
                       : Json();
    e["sem_historico"] = sem;
    e["juntos"] = juntos;
    e["rodando_ha_s"] = inteiro_ou_real(arredondar_inteiro(rodando_ha));
    e["passou_estimativa"] = passou;
    r[nome] = std::move(e);
  }
  return r;
}

// What the estimates and the optimization test read of one row of the
// queue's copy in memory, made once per row from its stored test: every
// step a stored test goes through in `estimar_tempos`, each failure only
// noted (a copy with a noted failure is estimated the other way, which
// raises as it does), and how it counts as a done optimization. The
// likeness key is kept once for all the rows that share it.
struct TempoDaLinha {
  bool ok = false;
  const TipoTempo* tipo = nullptr;
  double unidades = 0;
  bool otimizacao = false;
  OtimizacaoDaLinha como_otimizacao = OtimizacaoDaLinha::falha;
  bool operator<(const TempoDaLinha& o) const {
    return std::make_tuple(ok, tipo, std::bit_cast<std::uint64_t>(unidades), otimizacao, como_otimizacao) <
           std::make_tuple(o.ok, o.tipo, std::bit_cast<std::uint64_t>(o.unidades), o.otimizacao, o.como_otimizacao);
  }
};

const std::size_t ESPACO_TEMPO = banco::Espelho::novo_espaco();

const TipoTempo* tipo_guardado(TipoTempo t) {
  static std::mutex trava;
  static std::set<TipoTempo> tipos;
  std::lock_guard<std::mutex> g(trava);
  return &*tipos.insert(std::move(t)).first;
}

const TempoDaLinha& tempo_da_linha(const banco::Espelho::Linha& l, const std::optional<std::size_t>& c_spec) {
  return banco::derivado<TempoDaLinha>(l, ESPACO_TEMPO, [&] {
    TempoDaLinha r;
    std::string aberto;
    const banco::Celula texto = l.valor(c_spec, aberto);
    if (!texto.texto()) return r;
    // The members the estimates and the optimization test read, as views
    // into the text, or none when it is no JSON object.
    std::optional<std::vector<std::optional<std::string_view>>> membros;
    try {
      membros = membros_json(texto.bytes, MEMBROS_TEMPO);
    } catch (const Erro&) {
    }
    if (membros) {
      try {
        Json spec = spec_dos_membros(*membros);
        r.otimizacao = e_otimizacao(spec);
        if (r.otimizacao && membros->back()) spec["parametros"] = ler_json(*membros->back());
        r.tipo = tipo_guardado(_tipo_tempo(spec));
        r.unidades = _unidades(spec);
        r.ok = true;
      } catch (const Erro&) {
      } catch (const Json::exception&) {
      }
    }
    static const size_t OTIMIZACAO = static_cast<size_t>(
        std::find(MEMBROS_TEMPO.begin(), MEMBROS_TEMPO.end(), "otimizacao") - MEMBROS_TEMPO.begin());
    const size_t p = texto.bytes.find_first_not_of(" \t\n\r");
    try {
      if (p == std::string_view::npos || texto.bytes[p] != '{') {
        (void)ler_json(texto.bytes);
        r.como_otimizacao = OtimizacaoDaLinha::simples;
      } else if (membros) {
        const auto& otim = (*membros)[OTIMIZACAO];
        r.como_otimizacao = !otim || *otim == "0" || *otim == "null" || vazio(ler_json(*otim))
                                ? OtimizacaoDaLinha::simples
                                : OtimizacaoDaLinha::otimizacao;
      }
    } catch (const Erro&) {
      r.como_otimizacao = OtimizacaoDaLinha::falha;
    }
    return r;
  });
}

// The part of the estimates that only changes with the queue, kept in step
// with its copy: the history's exact sum and count of each likeness key, the
// open tests in id order, the rows that failed to be read; and, once per
// state, the means and the open tests by battery made from them.
struct TemposAcompanhados {
  std::uint64_t geracao = 0;
  std::int64_t falhas = 0;
  bool exata = true;  // every sum stayed within the doubles
  std::map<TipoTempo, std::pair<SomaExata, std::int64_t>> historia;
  std::map<std::string_view, banco::Espelho::LinhaPtr> abertos;
  std::uint64_t feito_em = 0;  // the state `media` and `baterias` were made for
  std::map<TipoTempo, double> media;
  std::vector<std::pair<std::string, std::vector<Aberto>>> baterias;
};

const std::size_t ESPACO_TEMPOS = banco::Espelho::novo_espaco();

}  // namespace

namespace interno {

OtimizacaoDaLinha otimizacao_da_linha(const banco::Espelho::Linha& l, const std::optional<std::size_t>& c_spec) {
  return tempo_da_linha(l, c_spec).como_otimizacao;
}

}  // namespace interno

std::optional<Json> estimar_tempos(const banco::Espelho::Leitura& fila, std::optional<std::int64_t> paralelos,
                                   std::optional<double> agora) {
  const double t = agora ? *agora : plataforma::agora();
  const auto c_bateria = fila.coluna("bateria"), c_spec = fila.coluna("spec"), c_estado = fila.coluna("estado"),
             c_inicio = fila.coluna("inicio"), c_segundos = fila.coluna("segundos"), c_motivo = fila.coluna("motivo");
  TemposAcompanhados& a = banco::acompanhar<TemposAcompanhados>(
      fila, ESPACO_TEMPOS, [&](TemposAcompanhados& a, const banco::Espelho::LinhaPtr& l, int sinal) {
        // The rows `estimar_tempos` reads, as it reads them.
        const banco::Celula estado = l->valor(c_estado);
        if (!estado.texto()) return;
        const TempoDaLinha& x = tempo_da_linha(*l, c_spec);
        if (!x.ok) {
          a.falhas += sinal;
          return;
        }
        const std::string_view e = estado.bytes;
        if (e == "feito") {
          const banco::Celula seg = l->valor(c_segundos);
          if (!seg.numero() || seg.real == 0.0 || x.unidades == 0) return;
          auto& [soma, n] = a.historia[*x.tipo];
          const double v = seg.real / x.unidades;
          if (sinal > 0)
            soma.mais(v);
          else
            soma.menos(v);
          if (!soma.exata()) a.exata = false;
          n += sinal;
          if (n == 0) a.historia.erase(*x.tipo);
        } else if (e == "pendente" || e == "rodando") {
          if (sinal > 0)
            a.abertos.emplace(l->chave(), l);
          else
            a.abertos.erase(l->chave());
        }
      });
  if (a.falhas != 0 || !a.exata) return std::nullopt;
  if (a.feito_em != a.geracao) {
    a.media.clear();
    for (const auto& [tipo, h] : a.historia) {
      const double soma = h.first.valor();
      if (!std::isfinite(soma)) return std::nullopt;
      a.media[tipo] = soma / static_cast<double>(h.second);
    }
    a.baterias.clear();
    std::unordered_map<std::string, size_t> onde;
    for (const auto& [id, l] : a.abertos) {
      const TempoDaLinha& x = tempo_da_linha(*l, c_spec);
      Aberto ab;
      ab.tipo = *x.tipo;
      ab.unidades = x.unidades;
      ab.otimizacao = x.otimizacao;
      const banco::Celula inicio = l->valor(c_inicio);
      const banco::Celula motivo = l->valor(c_motivo);
      const bool esperando = motivo.texto() && motivo.bytes.substr(0, 17) == "esperando_memoria";
      ab.rodando = l->valor(c_estado).bytes == "rodando" && inicio.numero() && inicio.real != 0.0 && !esperando;
      if (ab.rodando) ab.inicio = inicio.real;
      const std::string bateria = texto_de(l->valor(c_bateria).json());
      auto [it, nova] = onde.try_emplace(bateria, a.baterias.size());
      if (nova) a.baterias.emplace_back(bateria, std::vector<Aberto>{});
      a.baterias[it->second].second.push_back(std::move(ab));
    }
    a.feito_em = a.geracao;
  }
  return tempos_das_baterias(a.media, a.baterias, paralelos, t);
}

}  // namespace quorvex::acoes
