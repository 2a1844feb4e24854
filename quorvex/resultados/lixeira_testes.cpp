#include "quorvex/resultados/lixeira_testes.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "quorvex/nucleo/config.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/testes/fila.hpp"

namespace fs = std::filesystem;

namespace quorvex::lixeira_testes {

namespace {

bool digitos(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool e_arquivo(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

bool existe_algo(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool e_pasta(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

void remover_sem_erro(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

std::string agora_formatado(const char* formato) { return plataforma::formatar_hora_local(plataforma::agora(), formato); }

// A text value of a row (a missing or null one is "").
std::string texto_de(const Json& linha, const char* chave) {
  if (!linha.is_object()) return "";
  auto it = linha.find(chave);
  if (it == linha.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return escrever_json(*it, OpcoesJson{.so_ascii = false});
}

// The last component of a path written with "/" or "\" (the Windows form of
// plan paths included), without its extension.
std::string nome_sem_extensao(std::string_view caminho) {
  auto barra = caminho.find_last_of("/\\");
  std::string_view nome = barra == std::string_view::npos ? caminho : caminho.substr(barra + 1);
  auto ponto = nome.rfind('.');
  if (ponto != std::string_view::npos && ponto > 0) nome = nome.substr(0, ponto);
  return std::string(nome);
}

std::string nome_do_arquivo(std::string_view caminho) {
  auto barra = caminho.find_last_of("/\\");
  return std::string(barra == std::string_view::npos ? caminho : caminho.substr(barra + 1));
}

Json ler_manifesto(const fs::path& arquivo) {
  Json m = ler_json_arquivo(arquivo, true);
  if (!m.is_object()) throw ErroJSON("o manifesto da lixeira " + plataforma::texto_utf8(arquivo) + " nao e um objeto JSON");
  return m;
}

// The trash root must be a folder of its own: through a link, a deletion
// would move reports into another place and emptying would delete there.
void recusar_raiz_link(const fs::path& raiz_lixeira) {
  if (plataforma::eh_link(raiz_lixeira))
    throw ErroLixeira("a pasta da lixeira de testes " + plataforma::texto_utf8(raiz_lixeira) +
                      " e um link (atalho) para outra pasta" + LINK_RESTO);
}

// An item that is a link or holds one at any depth is refused before a
// restore or a removal reaches what lies behind it.
void recusar_item_link(const fs::path& item) {
  if (plataforma::tem_link(item))
    throw ErroLixeira("o item " + plataforma::texto_utf8(item.filename()) + " da lixeira de testes passa por um link (atalho)" +
                      LINK_RESTO);
}

// The item names directly under the trash root (an entry whose name is no
// UTF-8 is none), as `listar` and `apagar_de_vez` see them. Raises ErroSO
// when the root cannot be listed.
std::vector<std::string> nomes_na_raiz(const fs::path& raiz_lixeira) {
  std::vector<std::string> nomes;
  std::error_code ec;
  fs::directory_iterator it(raiz_lixeira, ec), fim;
  for (; !ec && it != fim; it.increment(ec))
    if (auto nome = plataforma::texto_utf8_valido(it->path().filename()); nome && nome_de_item(*nome))
      nomes.push_back(std::move(*nome));
  if (ec)
    throw ErroSO("nao foi possivel ler a pasta " + plataforma::texto_utf8(raiz_lixeira) + ": " + ec.message(),
                 ec.value());
  return nomes;
}

const Json& lista(const Json& objeto, const char* chave) {
  static const Json vazia = Json::array();
  if (!objeto.is_object()) return vazia;
  auto it = objeto.find(chave);
  return it != objeto.end() && it->is_array() ? *it : vazia;
}

// `p` absolute, "." and ".." resolved and links of its existing part
// followed, for the "is it inside" checks.
fs::path normalizado(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? fs::absolute(p).lexically_normal() : a;
}

bool dentro_de(const fs::path& p, const fs::path& pasta) {
  fs::path a = normalizado(p), b = normalizado(pasta);
  auto ia = a.begin(), ib = b.begin();
  for (; ib != b.end(); ++ia, ++ib) {
    if (ib->empty()) continue;  // the trailing "" of a folder written with "/"
    if (ia == a.end() || *ia != *ib) return false;
  }
  return ia != a.end();  // strictly below the folder
}

// A kept copy's place as the manifest names it: a relative path with no ".."
// that stays inside the item.
bool guardado_valido(const fs::path& item, const std::string& guardado) {
  const fs::path g = plataforma::caminho_utf8(guardado);
  if (guardado.empty() || g.is_absolute() || g.has_root_name() || g.has_root_directory()) return false;
  for (const auto& parte : g)
    if (parte == "..") return false;
  return dentro_de(item / g, item);
}

// Moves `origem` into `item/sub` under "<n>_<name>" (another free name when
// two files of one test share their name) and returns the file record.
Json guardar_arquivo(const fs::path& item, const char* sub, std::size_t n, const fs::path& origem,
                     const std::string& original) {
  fs::path pasta = item / sub;
  plataforma::criar_pastas(pasta);
  const std::string base = nome_do_arquivo(original.empty() ? plataforma::texto_utf8(origem) : original);
  std::string nome = std::to_string(n) + "_" + base;
  for (int k = 1; existe_algo(pasta / plataforma::caminho_utf8(nome)); ++k)
    nome = std::to_string(n) + "_" + std::to_string(k) + "_" + base;
  plataforma::mover(origem, pasta / plataforma::caminho_utf8(nome));
  return Json::object({{"original", original}, {"guardado", std::string(sub) + "/" + nome}});
}

}  // namespace

bool nome_de_item(std::string_view nome) {
  if (nome.size() < 15 || nome[8] != '_' || !digitos(nome.substr(0, 8)) || !digitos(nome.substr(9, 6))) return false;
  if (nome.size() == 15) return true;
  return nome[15] == '_' && digitos(nome.substr(16));
}

std::vector<fs::path> origens_permitidas(const Config& cfg) {
  return {cfg.caminho(cfg.resultados), RAIZ() / "dados" / "walkforward", RAIZ() / "dados" / "etapas"};
}

fs::path _pasta_nova(const fs::path& raiz_lixeira) {
  plataforma::criar_pastas(raiz_lixeira);
  const std::string base = agora_formatado("%Y%m%d_%H%M%S");
  std::string nome = base;
  for (int k = 1; existe_algo(raiz_lixeira / nome); ++k) nome = base + "_" + std::to_string(k);
  fs::path p = raiz_lixeira / nome;
  // mkdir fails when the folder appeared after the check: an item is never
  // shared by two deletions.
  std::error_code ec;
  if (!fs::create_directory(p, ec)) {
    const int e = ec ? ec.value() : EEXIST;
    throw ErroSO("nao foi possivel criar a pasta " + plataforma::texto_utf8(p) + ": " +
                     (ec ? ec.message() : std::string(std::strerror(EEXIST))),
                 e);
  }
  return p;
}

std::vector<std::string> _devolver_arquivos(const fs::path& item, const std::vector<Json>& registros,
                                            const std::vector<fs::path>* origens) {
  std::vector<std::string> ficaram;
  for (const Json& r : registros) {
    for (const Json& a : lista(r, "arquivos")) {
      const std::string original = texto_de(a, "original");
      const std::string guardado = texto_de(a, "guardado");
      // An edited manifest moves nothing from outside its item.
      if (origens && !guardado_valido(item, guardado)) {
        ficaram.push_back(original);
        continue;
      }
      const fs::path copia = item / plataforma::caminho_utf8(guardado);
      if (!e_arquivo(copia)) continue;
      const fs::path destino = plataforma::caminho_utf8(original);
      bool permitido = !original.empty();
      if (permitido && origens)
        permitido =
            std::any_of(origens->begin(), origens->end(), [&](const fs::path& o) { return dentro_de(destino, o); });
      if (!permitido || existe_algo(destino)) {
        ficaram.push_back(original);
        continue;
      }
      if (destino.has_parent_path()) plataforma::criar_pastas(destino.parent_path());
      plataforma::mover(copia, destino);
    }
  }
  return ficaram;
}

fs::path _pasta_da_lixeira(const fs::path& raiz_lixeira, const Json& nome) {
  if (!nome.is_string() || !nome_de_item(nome.get_ref<const std::string&>())) throw ErroLixeira(ITEM_INVALIDO);
  recusar_raiz_link(raiz_lixeira);
  fs::path item = raiz_lixeira / plataforma::caminho_utf8(nome.get_ref<const std::string&>());
  // Restored, emptied or never there; a partly restored item keeps its
  // files under MANIFESTO_RESTAURADO and is no item by its name any more.
  if (!e_arquivo(item / MANIFESTO)) throw ErroLixeira(ITEM_SUMIU);
  recusar_item_link(item);
  return item;
}

Json apagar(Fila& fila, const Biblioteca& bib, const Json& ids, const fs::path& raiz_lixeira,
            const std::vector<fs::path>& planos) {
  std::vector<fs::path> planos_validos;
  for (const auto& p : planos)
    if (e_arquivo(p)) planos_validos.push_back(p);

  if (!ids.is_array()) throw ErroLixeira(MARQUE_UM);
  for (const auto& i : ids)
    if (!i.is_string() || i.get_ref<const std::string&>().empty()) throw ErroLixeira(MARQUE_UM);
  if (ids.empty() && planos_validos.empty()) throw ErroLixeira(MARQUE_UM);

  std::vector<std::string> unicos;
  std::set<std::string> vistos;
  for (const auto& i : ids)
    if (vistos.insert(i.get<std::string>()).second) unicos.push_back(i.get<std::string>());

  // The queue rows of every id in one read (a large battery costs one
  // statement, not one connection per test).
  std::map<std::string, Json> da_fila;
  for (auto& l : fila.linhas(unicos)) {
    std::string id = texto_de(l, "id");
    da_fila.emplace(std::move(id), std::move(l));
  }

  std::vector<std::string> alvos;
  std::size_t em_andamento = 0;
  for (const auto& id : unicos) {
    auto it = da_fila.find(id);
    if (it != da_fila.end()) {
      const std::string estado = texto_de(it->second, "estado");
      if (std::find(EM_ANDAMENTO.begin(), EM_ANDAMENTO.end(), estado) != EM_ANDAMENTO.end()) {
        ++em_andamento;
        continue;
      }
    }
    alvos.push_back(id);
  }

  std::map<std::string, Json> da_biblioteca;
  for (auto& l : bib.linhas(alvos)) {
    std::string id = texto_de(l, "teste");
    da_biblioteca.emplace(std::move(id), std::move(l));
  }

  std::vector<std::string> achados;
  for (const auto& id : alvos)
    if (da_fila.count(id) || da_biblioteca.count(id)) achados.push_back(id);
  const std::size_t nao_achados = alvos.size() - achados.size();

  if (achados.empty() && planos_validos.empty()) throw ErroLixeira(em_andamento ? AINDA_NA_FILA : NAO_EXISTEM);

  recusar_raiz_link(raiz_lixeira);
  const fs::path item = _pasta_nova(raiz_lixeira);
  std::vector<Json> registros;      // test records finished so far
  Json arquivos = Json::array();    // file records of the test being handled
  Json planos_movidos = Json::array();
  try {
    for (std::size_t n = 0; n < achados.size(); ++n) {
      const std::string& id = achados[n];
      const Json* lf = da_fila.count(id) ? &da_fila[id] : nullptr;
      const Json* lb = da_biblioteca.count(id) ? &da_biblioteca[id] : nullptr;
      std::vector<std::string> caminhos;
      for (const Json* l : {lf, lb}) {
        if (!l) continue;
        auto it = l->find("relatorio");
        if (it == l->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
        const std::string& c = it->get_ref<const std::string&>();
        if (std::find(caminhos.begin(), caminhos.end(), c) == caminhos.end()) caminhos.push_back(c);
      }
      arquivos = Json::array();
      for (const auto& c : caminhos) {
        const fs::path relatorio = plataforma::caminho_utf8(c);
        if (!e_arquivo(relatorio)) continue;
        arquivos.push_back(guardar_arquivo(item, "relatorios", n, relatorio, c));
      }
      registros.push_back(Json::object({{"teste", id},
                                        {"fila", lf ? *lf : Json()},
                                        {"biblioteca", lb ? *lb : Json()},
                                        {"arquivos", arquivos}}));
      arquivos = Json::array();
    }
    for (std::size_t n = 0; n < planos_validos.size(); ++n)
      planos_movidos.push_back(
          guardar_arquivo(item, "planos", n, planos_validos[n], plataforma::texto_utf8(planos_validos[n])));

    Json manifesto = Json::object({{"quando", agora_formatado("%Y-%m-%d %H:%M:%S")},
                                   {"testes", Json(registros)},
                                   {"planos", planos_movidos}});
    OpcoesJson op;
    op.recuo = 1;
    op.so_ascii = false;
    // Through a temporary sibling: an item is listed only once its whole
    // manifest is there.
    plataforma::gravar_atomico(item / MANIFESTO, escrever_json(manifesto, op));
  } catch (...) {
    std::vector<Json> desfazer = registros;
    desfazer.push_back(Json::object({{"arquivos", arquivos}}));
    desfazer.push_back(Json::object({{"arquivos", planos_movidos}}));
    // A failing move back passes its own error on and leaves the item, with
    // the files still in it, for emptying the whole trash.
    _devolver_arquivos(item, desfazer);
    remover_sem_erro(item);
    throw;
  }

  bib.apagar(achados);
  fila.apagar(achados);

  return Json::object({{"apagados", achados.size()},
                       {"em_andamento", em_andamento},
                       {"nao_achados", nao_achados},
                       {"planos", planos_movidos.size()},
                       {"pasta", plataforma::texto_utf8(item.filename())}});
}

std::vector<Json> listar(const fs::path& raiz_lixeira) {
  std::vector<Json> itens;
  recusar_raiz_link(raiz_lixeira);
  if (!e_pasta(raiz_lixeira)) return itens;
  std::vector<std::string> nomes;
  try {
    nomes = nomes_na_raiz(raiz_lixeira);
  } catch (const ErroSO&) {
    return itens;  // reads only: an unreadable trash lists nothing
  }
  std::sort(nomes.rbegin(), nomes.rend());
  for (const auto& nome : nomes) {
    const fs::path item = raiz_lixeira / plataforma::caminho_utf8(nome);
    // An item behind a link is not the trash's own.
    if (plataforma::eh_link(item) || !e_pasta(item) || !nome_de_item(nome)) continue;
    const fs::path arq = item / MANIFESTO;
    if (!e_arquivo(arq)) continue;
    Json m;
    try {
      m = ler_manifesto(arq);
    } catch (const Erro&) {
      continue;
    }
    std::set<std::string> baterias, robos;
    const Json& testes = lista(m, "testes");
    for (const auto& t : testes) {
      const Json& lb = t.is_object() && t.contains("biblioteca") ? t["biblioteca"] : Json();
      const Json& lf = t.is_object() && t.contains("fila") ? t["fila"] : Json();
      baterias.insert(lb.is_null() ? texto_de(lf, "bateria") : texto_de(lb, "bateria"));
      robos.insert(texto_de(lb, "robo"));
    }
    for (const auto& p : lista(m, "planos")) baterias.insert(nome_sem_extensao(texto_de(p, "original")));
    baterias.erase("");
    robos.erase("");
    Json primeiros = Json::array();
    for (const auto& r : robos) {
      if (primeiros.size() == 5) break;
      primeiros.push_back(r);
    }
    const std::int64_t mais = static_cast<std::int64_t>(robos.size()) - 5;
    itens.push_back(Json::object({{"pasta", nome},
                                  {"quando", texto_de(m, "quando")},
                                  {"testes", testes.size()},
                                  {"baterias", Json(std::vector<std::string>(baterias.begin(), baterias.end()))},
                                  {"robos", primeiros},
                                  {"mais_robos", mais > 0 ? mais : 0}}));
  }
  return itens;
}

Json restaurar(Fila& fila, const Biblioteca& bib, const fs::path& raiz_lixeira, const Json& nome,
               const std::vector<fs::path>& origens) {
  const fs::path item = _pasta_da_lixeira(raiz_lixeira, nome);
  const Json m = ler_manifesto(item / MANIFESTO);
  const Json& testes = lista(m, "testes");

  // The files first, reports before plans: a file whose place is taken stays
  // in the item.
  std::vector<std::string> ficaram =
      _devolver_arquivos(item, std::vector<Json>(testes.begin(), testes.end()), &origens);
  const std::vector<std::string> planos =
      _devolver_arquivos(item, {Json::object({{"arquivos", lista(m, "planos")}})}, &origens);
  ficaram.insert(ficaram.end(), planos.begin(), planos.end());

  // Then the rows. A test that exists again since the deletion (it ran
  // again) keeps its new version: the queue and the library leave an id
  // they hold and count only what they inserted.
  std::vector<Json> linhas_fila, linhas_bib;
  for (const auto& t : testes) {
    if (!t.is_object()) continue;
    if (auto it = t.find("fila"); it != t.end() && !it->is_null()) linhas_fila.push_back(*it);
    if (auto it = t.find("biblioteca"); it != t.end() && !it->is_null()) linhas_bib.push_back(*it);
  }
  const std::int64_t na_fila = fila.inserir_linhas(linhas_fila);
  const std::int64_t na_biblioteca = bib.inserir_linhas(linhas_bib);

  if (ficaram.empty()) {
    remover_sem_erro(item);
  } else {
    // The files left behind stay described here; the item leaves the list
    // and only emptying the whole trash removes it.
    std::error_code ec;
    fs::rename(item / MANIFESTO, item / MANIFESTO_RESTAURADO, ec);
    if (ec)
      throw ErroSO("nao foi possivel renomear " + plataforma::texto_utf8(item / MANIFESTO) + ": " + ec.message(),
                   ec.value());
  }
  return Json::object({{"testes", testes.size()},
                       {"fila", na_fila},
                       {"biblioteca", na_biblioteca},
                       {"arquivos_que_ja_existiam", ficaram.size()}});
}

Json apagar_de_vez(const fs::path& raiz_lixeira, const Json& nome) {
  std::vector<fs::path> pastas;
  if (!nome.is_null()) {
    pastas.push_back(_pasta_da_lixeira(raiz_lixeira, nome));
  } else {
    recusar_raiz_link(raiz_lixeira);
    if (e_pasta(raiz_lixeira))
      for (const std::string& n : nomes_na_raiz(raiz_lixeira)) {
        const fs::path p = raiz_lixeira / n;
        // A link named as an item is refused rather than passed over.
        if (plataforma::eh_link(p) || e_pasta(p)) pastas.push_back(p);
      }
    std::sort(pastas.begin(), pastas.end());
    // All of them checked before the first goes: nothing is half done.
    for (const auto& p : pastas) recusar_item_link(p);
  }
  std::size_t testes = 0;
  for (const auto& p : pastas) {
    try {
      testes += lista(ler_manifesto(p / MANIFESTO), "testes").size();
    } catch (const Erro&) {
      // Unreadable or missing: counts no tests, and the folder still goes.
    }
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) throw ErroSO("nao foi possivel apagar " + plataforma::texto_utf8(p) + ": " + ec.message(), ec.value());
  }
  return Json::object({{"itens", pastas.size()}, {"testes", testes}});
}

}  // namespace quorvex::lixeira_testes
