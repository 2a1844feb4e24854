// Dashboard snapshot and queue view
#include "quorvex/web/tela.hpp"

#include <xlsxwriter.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <tuple>
#include <map>
#include <mutex>
#include <unordered_map>
#include <thread>
#include <unordered_set>

#include "quorvex/nucleo/cripto.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/relatorios/metricas.hpp"
#include "quorvex/relatorios/relatorio.hpp"
#include "quorvex/resultados/apuracao.hpp"
#include "quorvex/resultados/explicar.hpp"
#include "quorvex/resultados/ia_local.hpp"
#include "quorvex/resultados/lixeira_testes.hpp"
#include "quorvex/resultados/overfit.hpp"
#include "quorvex/servicos/acoes.hpp"
#include "quorvex/servicos/etapas.hpp"
#include "quorvex/servicos/robos.hpp"
#include "quorvex/servicos/traducoes.hpp"

#include "quorvex/web/tela/interno_resultados.hpp"

namespace quorvex::tela {

namespace fs = std::filesystem;
namespace pf = quorvex::plataforma;

namespace {

}  // namespace

namespace interno {

/// The hidden batteries that still count as hidden, over the hidden list
/// `oc` already read (`bruta`: the queue rows, asked for only when `oc` is
/// not empty).
std::set<std::string> escondidas_de(const Json& oc, const std::function<const std::vector<Json>&()>& bruta) {
  std::set<std::string> r;
  if (oc.empty()) return r;
  for (const Json& l : bruta()) {
    const std::string b = texto_ou_vazio(l["bateria"]);
    auto it = oc.find(b);
    if (it != oc.end() && l["terminada"].get<bool>() && it->get<std::int64_t>() == l["total"].get<std::int64_t>())
      r.insert(b);
  }
  return r;
}

}  // namespace interno

namespace {

}  // namespace

namespace interno {

/// The rows of `App::_fila_bruta` of the battery summaries of `Fila::resumo`.
std::vector<Json> linhas_brutas(const std::vector<Json>& resumo) {
  std::vector<Json> r;
  r.reserve(resumo.size());
  for (const Json& s : resumo) {
    auto n = [&](const char* k) -> std::int64_t {
      const Json* v = campo(s, k);
      return v && v->is_number() ? v->get<std::int64_t>() : 0;
    };
    Json l = Json::object();
    const std::int64_t pendente = n("pendente"), rodando = n("rodando"), feito = n("feito"), falhou = n("falhou"),
                       pausado = n("pausado");
    l["pendente"] = pendente;
    l["rodando"] = rodando;
    l["feito"] = feito;
    l["falhou"] = falhou;
    l["pausado"] = pausado;
    l["bateria"] = valor_ou_nulo(s, "bateria");
    l["total"] = pendente + rodando + feito + falhou + pausado;
    l["seg_medio"] = _limpo(valor_ou_nulo(s, "seg_medio"));
    l["esperando_memoria"] = n("esperando_memoria");
    l["motivo_memoria"] = l["esperando_memoria"].get<std::int64_t>() > 0 ? valor_ou_nulo(s, "motivo_memoria") : Json(nullptr);
    l["terminada"] = pendente == 0 && rodando == 0 && pausado == 0;
    r.push_back(std::move(l));
  }
  return r;
}

}  // namespace interno

namespace {

}  // namespace

namespace interno {

/// A queue cell as `texto_ou_vazio` reads the value `Fila::testes` makes of it.
std::string texto_da_fila(const banco::Celula& v) {
  if (v.texto()) return std::string(v.bytes);
  if (v.nula()) return {};
  return texto_de_valor(v.json());
}

}  // namespace interno

namespace {

}  // namespace

namespace interno {

/// The part of a test id after its last "__" (its hexadecimal digits); the
/// whole id when it has none.
std::string_view chave_do_id(std::string_view id) {
  const size_t p = id.rfind("__");
  return p == std::string_view::npos ? id : id.substr(p + 2);
}

}  // namespace interno

namespace {

}  // namespace

namespace interno {

/// Whether a state (a cell of the queue) is one of the open ones; a state
/// that is no text is none.
bool aberto(const banco::Celula& estado) {
  const std::string_view e = estado.texto() ? estado.bytes : std::string_view();
  return e == "pendente" || e == "rodando" || e == "pausado";
}

}  // namespace interno

namespace {

}  // namespace

namespace interno {

/// Whether a row cancelled by the user is of this state and reason, as
/// "estado='falhou' AND motivo=?" finds it: texts only.
bool cancelado(const banco::Celula& estado, const banco::Celula& motivo) {
  return estado.tipo == banco::Tipo::TEXTO && estado.bytes == "falhou" && motivo.tipo == banco::Tipo::TEXTO &&
         motivo.bytes == MOTIVO_CANCELADO;
}

}  // namespace interno

namespace {

}  // namespace

namespace interno {

/// The batteries of every row of `todas` (in id order), in the order they
/// first appear; `nomes_proprios` keeps the names that are no texts of the
/// table.
std::vector<Bateria> varrer(const banco::Tabela& todas, std::deque<std::string>& nomes_proprios) {
  const auto c_bateria = todas.coluna("bateria"), c_estado = todas.coluna("estado"), c_fim = todas.coluna("fim");
  std::vector<Bateria> bats;
  std::unordered_map<std::string_view, size_t> indice;
  size_t ordem = 0;
  for (std::size_t t = 0; t < todas.linhas(); ++t) {
    const banco::Celula& bc = todas.valor(t, c_bateria);
    const std::string_view b = bc.texto() ? bc.bytes : std::string_view(nomes_proprios.emplace_back(texto_da_fila(bc)));
    auto [it, novo] = indice.emplace(b, bats.size());
    if (novo) {
      bats.emplace_back();
      bats.back().nome = std::string(b);
    }
    Bateria& bat = bats[it->second];
    if (aberto(todas.valor(t, c_estado))) {
      bat.aberta = true;
    } else {
      const banco::Celula& fim = todas.valor(t, c_fim);
      if (fim.numero() && fim.real != 0) {
        if (!bat.tem_fim) {
          bat.tem_fim = true;
          bat.ordem = ordem++;
        }
        bat.fim = std::max(bat.fim, fim.real);
      }
    }
    bat.testes.push_back(t);
  }
  return bats;
}

}  // namespace interno

namespace {

}  // namespace

namespace interno {

/// The finished batteries: those that ended at `limite` or later, none open,
/// and that were never cancelled (asked only of those that pass the first
/// tests), the latest end first, equal ends in the order they first received
/// an end time.
std::vector<const Bateria*> escolher(const std::vector<const Bateria*>& bats, double limite,
                                     const std::function<bool(const Bateria&)>& cancelada) {
  std::vector<const Bateria*> r;
  for (const Bateria* b : bats)
    if (b->tem_fim && !b->aberta && b->fim >= limite && !cancelada(*b)) r.push_back(b);
  std::stable_sort(r.begin(), r.end(), [](const Bateria* a, const Bateria* b) {
    if (a->fim != b->fim) return a->fim > b->fim;
    return a->ordem < b->ordem;
  });
  return r;
}

}  // namespace interno

namespace {

}  // namespace

namespace interno {

/// Whether a row of the queue is finished with an end time, and that time.
std::optional<double> fim_da_linha(const banco::Espelho::Linha& t, const std::optional<std::size_t>& c_estado,
                                   const std::optional<std::size_t>& c_fim) {
  const banco::Celula e = t.valor(c_estado), fim = t.valor(c_fim);
  if (aberto(e) || !fim.numero() || fim.real == 0) return std::nullopt;
  return fim.real;
}

}  // namespace interno

namespace {

}  // namespace

namespace interno {

BateriasAcompanhadas& baterias_da_copia(const banco::Espelho::Leitura& l) {
  const auto c_bateria = l.coluna("bateria"), c_estado = l.coluna("estado"), c_fim = l.coluna("fim"),
             c_motivo = l.coluna("motivo");
  auto por_id = [](const banco::Espelho::LinhaPtr& a, std::string_view id) { return a->chave() < id; };
  BateriasAcompanhadas& r = banco::acompanhar<BateriasAcompanhadas>(
      l, ESPACO_BATERIAS, [&](BateriasAcompanhadas& a, const banco::Espelho::LinhaPtr& t, int sinal) {
        const banco::Celula bc = t->valor(c_bateria);
        if (bc.tipo != banco::Tipo::TEXTO) {
          a.sem_nome += sinal;
          return;
        }
        auto it = a.baterias.find(bc.bytes);
        if (it == a.baterias.end()) it = a.baterias.emplace(std::string(bc.bytes), BateriaAcompanhada{}).first;
        BateriaAcompanhada& b = it->second;
        const banco::Celula e = t->valor(c_estado);
        const bool abre = aberto(e);
        const auto fim = fim_da_linha(*t, c_estado, c_fim);
        auto lugar = std::lower_bound(b.linhas.begin(), b.linhas.end(), t->chave(), por_id);
        if (sinal > 0) {
          b.linhas.insert(lugar, t);
          a.por_chave.por(t.get());
          if (abre) ++b.abertos;
          if (fim) {
            if (b.conhecidos) {
              if (b.com_fim == 0 || *fim > b.fim) b.fim = *fim;
              if (b.com_fim == 0 || t->chave() < b.primeira) b.primeira = t->chave();
            }
            ++b.com_fim;
          }
          if (cancelado(e, t->valor(c_motivo))) ++b.canceladas;
          return;
        }
        if (abre) --b.abertos;
        if (fim) {
          --b.com_fim;
          if (*fim == b.fim || t->chave() == b.primeira) b.conhecidos = false;
        }
        if (cancelado(e, t->valor(c_motivo))) --b.canceladas;
        a.por_chave.tirar(t.get());
        if (lugar != b.linhas.end() && lugar->get() == t.get()) b.linhas.erase(lugar);
        if (b.linhas.empty()) a.baterias.erase(it);
      });
  // The end times and first ids that a leaving row took along, from the rows.
  for (auto& [nome, b] : r.baterias) {
    if (b.conhecidos) continue;
    b.fim = 0;
    b.primeira = {};
    bool algum = false;
    for (const banco::Espelho::LinhaPtr& t : b.linhas)
      if (const auto fim = fim_da_linha(*t, c_estado, c_fim)) {
        if (!algum || *fim > b.fim) b.fim = *fim;
        if (!algum) b.primeira = t->chave();
        algum = true;
      }
    b.conhecidos = true;
  }
  return r;
}

}  // namespace interno

namespace {

}  // namespace

namespace interno {

/// The number of test terminals the estimates assume: those the PC probe
/// `pc` found open, else the configured ones.
std::int64_t paralelos_de(const App& app, const Json& pc) {
  std::int64_t paralelos = static_cast<std::int64_t>(app.cfg()->terminais.size());
  auto it = pc.find("mt5_teste_abertos");
  if (it != pc.end() && it->is_number_integer() && it->get<std::int64_t>() != 0) paralelos = it->get<std::int64_t>();
  return paralelos;
}

}  // namespace interno



namespace {

/// The components of a path as the test-terminal count compares them: "\" and
/// "/" both separate, empty and "." parts dropped, ".." steps back, letters in
/// lower case (Windows ignores letter case in paths).
std::vector<std::string> componentes(std::string_view caminho) {
  std::vector<std::string> r;
  std::string parte;
  auto fechar = [&] {
    if (parte.empty() || parte == ".") {
    } else if (parte == "..") {
      if (!r.empty() && r.back() != "/") r.pop_back();
    } else {
      r.push_back(minusculas(parte));
    }
    parte.clear();
  };
  if (!caminho.empty() && (caminho[0] == '/' || caminho[0] == '\\')) r.push_back("/");
  for (char c : caminho) {
    if (c == '/' || c == '\\')
      fechar();
    else
      parte.push_back(c);
  }
  fechar();
  return r;
}

/// Whether the path of components `arquivo` lies inside the folder `pasta`:
/// every component of the folder, whole, then at least one more.
bool dentro_de(const std::vector<std::string>& pasta, const std::vector<std::string>& arquivo) {
  if (pasta.empty() || arquivo.size() <= pasta.size()) return false;
  return std::equal(pasta.begin(), pasta.end(), arquivo.begin());
}

}  // namespace


Json App::pc() const {
  const auto cfg_ = cfg();
  try {
    pf::Sistema& s = pf::sistema();
    const pf::Memoria mem = s.memoria();
    if (mem.total == 0) return Json::object();
    std::vector<std::vector<std::string>> pastas;
    for (const std::string& t : cfg_->terminais) pastas.push_back(componentes(t));
    std::int64_t abertos = 0;
    for (const pf::InfoProcesso& p : s.processos()) {
      if (minusculas(p.nome) != "terminal64.exe" || p.executavel.empty()) continue;
      const auto exe = componentes(p.executavel);
      for (const auto& pasta : pastas) {
        if (dentro_de(pasta, exe)) {
          ++abertos;
          break;
        }
      }
    }
    const double cpu = s.uso_cpu(0.2);
    Json r = Json::object();
    r["memoria_total_gb"] = arredondar(static_cast<double>(mem.total) / 1073741824.0, 1);
    r["memoria_livre_pct"] = static_cast<std::int64_t>(
        arredondar_inteiro(static_cast<double>(mem.disponivel) / static_cast<double>(mem.total) * 100.0));
    r["cpu_pct"] = static_cast<std::int64_t>(arredondar_inteiro(cpu));
    r["mt5_teste_abertos"] = abertos;
    r["mt5_teste_total"] = static_cast<std::int64_t>(cfg_->terminais.size());
    r["cpu_max_pct"] = cfg_->cpu_max_pct;
    return r;
  } catch (const ErroSO&) {
    // The machine's probes cannot be used at all.
    return Json::object();
  }
}


std::vector<Json> App::_fila_bruta() const {
  if (!existe_arquivo(caminho_de(raiz, cfg()->fila))) return {};
  return FilaDaChamada(*this, std::nullopt, std::nullopt).bruta();
}

std::set<std::string> App::escondidas(const std::optional<std::vector<Json>>& bruta) const {
  std::optional<std::vector<Json>> lidas;
  return escondidas_de(_ocultas(), [&]() -> const std::vector<Json>& {
    if (bruta) return *bruta;
    if (!lidas) lidas = _fila_bruta();
    return *lidas;
  });
}

Json App::fila() const {
  if (!existe_arquivo(caminho_de(raiz, cfg()->fila))) return Json::array();
  std::int64_t paralelos = static_cast<std::int64_t>(cfg()->terminais.size());
  try {
    paralelos = paralelos_de(*this, pc());
  } catch (const std::exception&) {
    // The configured number of terminals stands in.
  }
  FilaDaChamada fila(*this, paralelos, std::nullopt);
  return fila_de(*this, _ocultas(), fila);
}

namespace {

}  // namespace

namespace interno {

Json fila_de(const App& app, const Json& oc, FilaDaChamada& fila) {
  const std::vector<Json>& todas = fila.bruta();
  Json r = Json::array();
  std::set<std::string> nomes;
  for (const Json& l : todas) nomes.insert(texto_ou_vazio(l["bateria"]));
  const std::set<std::string> fora = escondidas_de(oc, [&]() -> const std::vector<Json>& { return todas; });
  std::vector<Json> entradas;
  for (const Json& l : todas)
    if (!fora.count(texto_ou_vazio(l["bateria"]))) entradas.push_back(l);
  const Json& tempos = fila.tempos();
  for (Json& e : entradas) {
    const std::string b = texto_ou_vazio(e["bateria"]);
    auto t = tempos.find(b);
    if (t != tempos.end())
      for (auto it = t->begin(); it != t->end(); ++it) e[it.key()] = it.value();
    bool pode = e["terminada"].get<bool>() && e["feito"].get<std::int64_t>() > 0;
    if (pode) {
      const bool wf = existe_arquivo(app.raiz / "dados" / "walkforward" / pf::caminho_utf8(b + ".json"));
      pode = !wf && !etapas::faz_parte(app.raiz, b);
    }
    if (pode) pode = !(b.size() >= 9 && b.compare(b.size() - 9, 9, "_confirma") == 0);
    if (pode) pode = !nomes.count(b + "_confirma");
    if (pode) pode = fila.tem_otimizacao(b);
    e["pode_confirmar"] = pode;
  }
  std::stable_sort(entradas.begin(), entradas.end(), [](const Json& a, const Json& b) {
    auto chave = [](const Json& x) {
      return std::make_tuple(x["terminada"].get<bool>(), -x["rodando"].get<std::int64_t>(),
                             -x["pendente"].get<std::int64_t>(), x["bateria"].get<std::string>());
    };
    return chave(a) < chave(b);
  });
  for (Json& e : entradas) r.push_back(std::move(e));
  return r;
}

}  // namespace interno

namespace {

}  // namespace

std::vector<std::string> App::avisos(int n) const {
  std::vector<std::string> r;
  std::string bytes;
  try {
    if (!arquivo_regular(arq_avisos())) return r;
    bytes = pf::ler_arquivo(arq_avisos());
  } catch (const ErroSO&) {
    return r;
  }
  std::vector<std::string> guardadas;
  for (std::string& l : dividir_linhas(utf8_substituindo(bytes)))
    if (!aparar(l).empty()) guardadas.push_back(std::move(l));
  for (auto it = guardadas.rbegin(); it != guardadas.rend() && static_cast<int>(r.size()) < n; ++it)
    r.push_back(std::move(*it));
  return r;
}

}  // namespace quorvex::tela
