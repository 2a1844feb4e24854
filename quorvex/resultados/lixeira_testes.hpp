// The test trash: deleting finished tests from the results without losing
// them. A deletion takes each test out of the results library, out of the
// test queue and moves its report file (and any plan files the caller hands
// over) into a new item folder under the trash root, whose manifest
// `lixeira.json` keeps the tests' queue rows and library rows; restoring the
// item puts everything back. Data leaves for good only when the trash is
// emptied.
//
// Layout of an item (a folder directly under the trash root, named by its
// local creation time "%Y%m%d_%H%M%S", "_1", "_2", ... added when taken):
//   lixeira.json            manifest: "quando", "testes", "planos"
//   relatorios/<n>_<nome>   report files, n = the test's position in the deletion
//   planos/<n>_<nome>       plan files, n = the plan's position
//
// The module keeps no state and takes no lock: each call works in an item
// folder of its own, and a test still in the queue (waiting, running, paused)
// is never deleted. It writes no log lines. Refusals are ErroLixeira with one
// Portuguese sentence for the screen; every other failure (file system,
// database, a damaged manifest) reaches the caller as it is.
//
// The trash never works through a link: a trash root that is a link is
// refused by every operation ("a pasta da lixeira de testes " + root + " e
// um link (atalho) para outra pasta" + LINK_RESTO), and an item that is a
// link or holds one at any depth by a restore or a removal ("o item " + name
// + " da lixeira de testes passa por um link (atalho)" + LINK_RESTO), before
// anything is touched; what lies behind the link stays as it was.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/json.hpp"
#include "quorvex/resultados/biblioteca.hpp"

namespace quorvex {

class Fila;
struct Config;

/// A request of the trash that cannot be carried out; `what()` is the
/// sentence for the screen. Nothing was changed when it is raised.
class ErroLixeira : public ErroValor {
 public:
  using ErroValor::ErroValor;
};

namespace lixeira_testes {

/// File name of an item's manifest.
inline constexpr std::string_view MANIFESTO = "lixeira.json";

/// The manifest's name after a restore that left a file behind (its place
/// was taken): the item keeps those files, is no longer listed and cannot be
/// restored or emptied by its name; only emptying the whole trash removes it.
inline constexpr std::string_view MANIFESTO_RESTAURADO = "lixeira_restaurada.json";

/// Queue states in which a test cannot be deleted.
inline constexpr std::array<std::string_view, 3> EM_ANDAMENTO = {"pendente", "rodando", "pausado"};

/// The refusals.
inline constexpr const char* MARQUE_UM = "marque pelo menos um teste";
inline constexpr const char* AINDA_NA_FILA = "esses testes ainda estao na fila (esperando ou rodando); espere terminar";
inline constexpr const char* NAO_EXISTEM = "nenhum desses testes existe mais";
inline constexpr const char* ITEM_INVALIDO = "item da lixeira invalido";
inline constexpr const char* ITEM_SUMIU = "esse item nao esta mais na lixeira";
/// The end of both link refusals.
inline constexpr const char* LINK_RESTO = "; nada foi apagado nem restaurado. Apague o link e tente de novo";

/// Whether `nome` is a whole item name: 8 digits, "_", 6 digits, optionally
/// "_" and more digits (ASCII only). No such name can leave the trash root.
bool nome_de_item(std::string_view nome);

/// Where restored files may go back to: the results folder of the settings
/// and the plan folders `dados/walkforward` and `dados/etapas` under the
/// program folder.
std::vector<std::filesystem::path> origens_permitidas(const Config& cfg);

/// Deletes the tests `ids` (a JSON list of non-empty texts) and the plan files
/// `planos` into a new item under `raiz_lixeira` (created when missing).
/// Tests waiting, running or paused in the queue are left alone; ids found
/// neither in the queue nor in the library are counted. Plan paths that are
/// not existing files are dropped without a word. Returns, in order:
/// "apagados", "em_andamento", "nao_achados", "planos", "pasta".
/// Refuses with MARQUE_UM (no usable id and no plan), AINDA_NA_FILA or
/// NAO_EXISTEM (nothing to delete), and a trash root that is a link. A failure while files are moved or the
/// manifest written puts every moved file back, removes the item and passes
/// the error on, with the databases untouched; rows are deleted last (library,
/// then queue), and a failure there leaves the item complete in the trash.
/// Two report files of one test that share a file name (the queue row and the
/// library row naming different folders) are kept as "<n>_<nome>" and
/// "<n>_1_<nome>", so that neither copy overwrites the other. The manifest is
/// written through a temporary sibling, so an item is listed only once its
/// whole manifest is there.
Json apagar(Fila& fila, const Biblioteca& bib, const Json& ids, const std::filesystem::path& raiz_lixeira,
            const std::vector<std::filesystem::path>& planos = {});

/// One summary per item with a readable manifest `lixeira.json`, newest
/// first: "pasta", "quando", "testes" (count), "baterias" (sorted, each
/// once, plan files' batteries included), "robos" (the first five names,
/// sorted), "mais_robos". A trash root that does not exist or cannot be read
/// gives an empty list; one that is a link is refused. Items that are links
/// and entries whose name is no UTF-8 are passed over.
std::vector<Json> listar(const std::filesystem::path& raiz_lixeira);

/// Restores item `nome` (a text): the report files, then the plan files, go
/// back to where they were (missing folders created) unless something is in
/// their place; then the stored queue rows and library rows are inserted,
/// and a test whose row exists again (it ran again since the deletion)
/// keeps its new row, not counted. A file goes back only from inside its
/// item and only to a place inside one of `origens` (see
/// `origens_permitidas`); any other record of an edited or damaged manifest
/// counts as left behind. When no file was left behind the item folder is
/// removed; otherwise its manifest becomes MANIFESTO_RESTAURADO. Returns, in
/// order: "testes" (test records in the item), "fila" and "biblioteca"
/// (rows inserted), "arquivos_que_ja_existiam" (files left behind).
/// Refuses with ITEM_INVALIDO, ITEM_SUMIU or a link (see the top); raises
/// ErroJSON / ErroDecodificacao for a manifest that cannot be parsed.
Json restaurar(Fila& fila, const Biblioteca& bib, const std::filesystem::path& raiz_lixeira, const Json& nome,
               const std::vector<std::filesystem::path>& origens);

/// Removes item `nome` for good (refusals as `restaurar`), or with `nome`
/// null every folder of the trash root whose name is an item name, manifest
/// or not; then every one of them is checked for links before the first is
/// removed (a link named as an item is refused too). Returns "itens"
/// (folders removed) and "testes" (test records of the readable
/// `lixeira.json` among them). A removal that fails raises ErroSO; folders
/// removed before it stay removed.
Json apagar_de_vez(const std::filesystem::path& raiz_lixeira, const Json& nome = nullptr);

// Pieces public for their tests.

/// Creates a new item folder under `raiz_lixeira` named by the local time
/// (with "_1", "_2", ... when taken) and returns its path. Raises ErroSO when
/// the folder cannot be made or appeared meanwhile (never reuses one).
std::filesystem::path _pasta_nova(const std::filesystem::path& raiz_lixeira);

/// Moves the files of the records' "arquivos" (each {"original", "guardado"})
/// from `item` back to their original places and returns the originals left
/// behind, in record order: a kept copy that is no longer a file is skipped;
/// a place already taken, and (when `origens` is given) a kept copy outside
/// the item or a place outside every folder of `origens`, leave the copy in
/// the item. A move that fails raises ErroSO.
std::vector<std::string> _devolver_arquivos(const std::filesystem::path& item, const std::vector<Json>& registros,
                                            const std::vector<std::filesystem::path>* origens = nullptr);

/// The existing item `nome` under `raiz_lixeira` (holding MANIFESTO); raises
/// ErroLixeira (ITEM_INVALIDO, then a root that is a link, ITEM_SUMIU, an
/// item that is or holds a link).
std::filesystem::path _pasta_da_lixeira(const std::filesystem::path& raiz_lixeira, const Json& nome);

}  // namespace lixeira_testes
}  // namespace quorvex
