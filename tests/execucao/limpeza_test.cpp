/*
 * Checks which files of a terminal folder count as leftovers and what deleting them reports. The
 * tests build throwaway trees of back-dated files, ask alvos for the candidates, run limpar and
 * compare the disk with what should remain. File ages are measured against one fixed clock value
 * handed in through Idades, so results do not depend on the day the tests run. The link tests put
 * files outside the terminal and require them to survive. The last two tests read free disk space,
 * first through a fake system and then from the real one.
 */
#include "quorvex/execucao/limpeza.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "apoio/sistema_falso.hpp"
#include "quorvex/testes/pc.hpp"

using namespace quorvex;
using namespace quorvex::limpeza;
namespace fs = std::filesystem;

namespace {

// In seconds, and shared by velho and em_agora, so a file's age is the number of days the test
// asked for, whatever the real clock says.
constexpr double AGORA = 1800000000.0;

// Writes a file whose modification time is `dias` days before AGORA.
void velho(const fs::path& p, double dias, size_t tamanho = 10) {
  apoio::escrever(p, std::string(tamanho, 'x'));
  // DIA is a day in seconds, so an age of 2 + 1.0 / DIA days gives AGORA - 2 * DIA - 1, one second
  // beyond a two-day limit.
  double t = AGORA - dias * DIA;
  apoio::definir_horas(p, static_cast<std::int64_t>(t));
}

// The default limits with only the clock replaced; a test that wants another limit changes the
// copy it gets.
Idades em_agora() {
  Idades i;
  i.agora = AGORA;
  return i;
}

// Every file under `raiz` with its size (links not followed).
std::map<std::string, std::uintmax_t> arvore(const fs::path& raiz) {
  // The map sorts by path, so two snapshots compare equal whatever order the directory iterator
  // used.
  std::map<std::string, std::uintmax_t> out;
  for (auto it = fs::recursive_directory_iterator(raiz); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), raiz).string();
    // The link test comes first because is_regular_file and file_size would look through a link at
    // its target. Folders count as 1, so a folder that disappears also breaks a comparison.
    out[rel] = it->is_symlink() ? 0 : it->is_regular_file() ? it->file_size() : 1;
  }
  return out;
}

// Keeps the order alvos returned, so one comparison checks selection, order and reason together.
// The generic form writes forward slashes on every platform.
std::vector<std::string> nomes(const std::vector<Alvo>& a, const fs::path& raiz) {
  std::vector<std::string> out;
  for (const auto& x : a)
    out.push_back(plataforma::texto_utf8(fs::path(fs::relative(x.caminho, raiz).generic_u8string())) + " = " + x.motivo);
  return out;
}

}  // namespace

// One tree with files on both sides of the limits goes through a listing, a dry run, a real run
// and a second real run that must find nothing left.
TEST(Limpeza, OsSeisTiposNaOrdemComSeusLimites) {
  apoio::PastaTemporaria tmp;
  fs::path t = tmp / "T1";
  velho(t / "Tester/logs/20260101.log", 3, 100);
  velho(t / "Tester/logs/novo.log", 1);
  velho(t / "Tester/logs/limite.log", 2);                  // exactly at the limit: stays
  velho(t / "Tester/logs/passou.log", 2 + 1.0 / DIA, 7);  // one second past: goes
  // Folder 3001 is created before 3000, yet 3000 is expected first: the order must not come from
  // creation.
  velho(t / "Tester/Agent-127.0.0.1-3001/logs/a.log", 5, 20);
  velho(t / "Tester/Agent-127.0.0.1-3001/temp/b.tmp", 1.5, 30);
  velho(t / "Tester/Agent-127.0.0.1-3000/logs/c.log", 5, 40);
  velho(t / "Tester/Agent-127.0.0.1-3000/logs/sub/fundo.log", 50);  // subfolders never
  velho(t / "Tester/agent-minusculo/logs/d.LOG", 5, 5);               // names without case
  velho(t / "Tester/Agent-arquivo", 50);                              // a file, not a folder
  // Eight days is too old for the cache and six is not, so the default limit lies between them.
  velho(t / "Tester/cache/EURUSD.H1.tst", 8, 1000);
  velho(t / "Tester/cache/opt.OPT", 8, 2000);
  velho(t / "Tester/cache/novo.tst", 6);
  velho(t / "logs/20251201.log", 31, 500);
  velho(t / "logs/20251210.LOG", 31, 600);
  velho(t / "logs/20260101.log", 29);
  // Old enough to go by age, but a subfolder of logs is not entered.
  velho(t / "logs/antigos/x.log", 90);
  velho(t / "reports/t1.htm", 2, 3);
  // The expected list has htm, xml, png: reports are grouped by extension in that order, where
  // plain name order would put png before xml.
  velho(t / "reports/t1.png", 2, 4);
  velho(t / "reports/t1.xml", 2, 6);
  velho(t / "reports/t1.xlsx", 90);  // spreadsheets are never touched
  // This file and the next two are far older than the limits tested above but lie outside the
  // cleaned folders, so age alone must not make a file a target.
  velho(t / "Bases/MetaQuotes-Demo/history/EURUSD/2020.hcc", 900);
  velho(t / "MQL5/Experts/A.ex5", 900);
  velho(t / "config/common.ini", 900);

  auto a = alvos(t, em_agora());
  EXPECT_EQ(nomes(a, t), (std::vector<std::string>{
                             "Tester/logs/20260101.log = log do testador",
                             "Tester/logs/passou.log = log do testador",
                             "Tester/Agent-127.0.0.1-3000/logs/c.log = log do agente do testador",
                             "Tester/Agent-127.0.0.1-3001/logs/a.log = log do agente do testador",
                             "Tester/Agent-127.0.0.1-3001/temp/b.tmp = temporario do agente do testador",
                             "Tester/agent-minusculo/logs/d.LOG = log do agente do testador",
                             "Tester/cache/EURUSD.H1.tst = cache do testador",
                             "Tester/cache/opt.OPT = cache do testador",
                             "logs/20251201.log = log do terminal",
                             "logs/20251210.LOG = log do terminal",
                             "reports/t1.htm = relatorio que sobrou",
                             "reports/t1.xml = relatorio que sobrou",
                             "reports/t1.png = relatorio que sobrou",
                         }));
  EXPECT_EQ(a[0].tamanho, 100u);
  EXPECT_EQ(a[0].caminho, t / "Tester/logs/20260101.log");

  auto antes = arvore(t);
  Resultado simulado = limpar({t}, true, em_agora());
  EXPECT_EQ(arvore(t), antes);  // a dry run deletes nothing
  Resultado r = limpar({t}, false, em_agora());
  // The dry run must foretell the real run exactly: same count, bytes and totals by reason.
  EXPECT_EQ(r, simulado);
  EXPECT_EQ(r.arquivos, 13u);
  EXPECT_EQ(r.bytes, 100u + 7 + 40 + 20 + 30 + 5 + 1000 + 2000 + 500 + 600 + 3 + 6 + 4);
  // Reasons stand in the order they first occur among the targets. Tester logs are 100 + 7, agent
  // logs 40 + 20 + 5 and reports 3 + 6 + 4; the six totals add up to the same 4315 bytes.
  EXPECT_EQ(r.por_motivo, (std::vector<std::pair<std::string, std::uint64_t>>{{"log do testador", 107},
                                                                             {"log do agente do testador", 65},
                                                                             {"temporario do agente do testador", 30},
                                                                             {"cache do testador", 3000},
                                                                             {"log do terminal", 1100},
                                                                             {"relatorio que sobrou", 13}}));
  for (const auto& x : a) EXPECT_FALSE(fs::exists(x.caminho)) << x.caminho;
  for (const char* fica : {"Tester/logs/novo.log", "Tester/logs/limite.log", "Tester/cache/novo.tst", "logs/20260101.log",
                           "logs/antigos/x.log", "reports/t1.xlsx", "Tester/Agent-arquivo",
                           "Tester/Agent-127.0.0.1-3000/logs/sub/fundo.log", "Bases/MetaQuotes-Demo/history/EURUSD/2020.hcc",
                           "MQL5/Experts/A.ex5", "config/common.ini"})
    EXPECT_TRUE(fs::exists(t / fica)) << fica;
  EXPECT_EQ(limpar({t}, false, em_agora()), Resultado{});
}

TEST(Limpeza, SemTesterSoLogsEReports) {
  apoio::PastaTemporaria tmp;
  fs::path t = tmp / "T2";
  velho(t / "logs/a.log", 40);
  velho(t / "reports/r.htm", 3);
  EXPECT_EQ(nomes(alvos(t, em_agora()), t),
            (std::vector<std::string>{"logs/a.log = log do terminal", "reports/r.htm = relatorio que sobrou"}));
  // A terminal folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(alvos(tmp / "nao_existe", em_agora()).empty());
  EXPECT_EQ(limpar({}), Resultado{});
}

TEST(Limpeza, VariosTerminaisSomamNaOrdem) {
  apoio::PastaTemporaria tmp;
  velho(tmp / "T1/reports/a.htm", 3, 5);
  velho(tmp / "T2/logs/b.log", 40, 7);
  velho(tmp / "T2/reports/c.png", 3, 11);
  Resultado r = limpar({tmp / "T1", tmp / "T2"}, false, em_agora());
  EXPECT_EQ(r.arquivos, 3u);
  EXPECT_EQ(r.bytes, 23u);
  // Totals merge across terminals and keep first-seen order. T1 brings a report first, so reports
  // lead with 5 + 11 = 16, and the log of T2 follows with 7.
  EXPECT_EQ(r.por_motivo,
            (std::vector<std::pair<std::string, std::uint64_t>>{{"relatorio que sobrou", 16}, {"log do terminal", 7}}));
}

TEST(Limpeza, IdadesPersonalizadas) {
  apoio::PastaTemporaria tmp;
  fs::path t = tmp / "T1";
  velho(t / "logs/a.log", 3);
  Idades i = em_agora();
  // Three days is within the default limit for terminal logs; lowering it to 2.5 makes the same
  // file a target, so fractions of a day count.
  EXPECT_TRUE(alvos(t, i).empty());
  i.dias_logs_terminal = 2.5;
  EXPECT_EQ(alvos(t, i).size(), 1u);
}

// Folders of the terminal that are links leading out of it are never
// followed: whatever lies outside stays exactly as it was.
TEST(Limpeza, LinksParaForaNuncaSaoSeguidos) {
  EXIGE_LINKS();
  apoio::PastaTemporaria tmp;
  fs::path fora = tmp / "fora";
  velho(fora / "meus_logs/importante.log", 400, 11);
  velho(fora / "meus_relatorios/contrato.htm", 400, 12);
  velho(fora / "meus_relatorios/foto.png", 400, 13);
  velho(fora / "agente/logs/x.log", 400, 14);
  velho(fora / "agente/temp/y.tmp", 400, 15);
  velho(fora / "tester/logs/z.log", 400, 16);
  velho(fora / "tester/cache/w.tst", 400, 17);
  velho(fora / "solto.log", 400, 18);

  fs::path t1 = tmp / "T1";
  fs::create_directories(t1 / "Tester/logs");
  fs::create_directory_symlink(fora / "meus_logs", t1 / "logs");
  fs::create_directory_symlink(fora / "meus_relatorios", t1 / "reports");
  fs::create_directory_symlink(fora / "agente", t1 / "Tester/Agent-127.0.0.1-3000");
  fs::create_symlink(fora / "solto.log", t1 / "Tester/logs/link.log");
  // A relative link is resolved from the folder that holds it: from T1/Tester, two steps up is the
  // temporary folder, which leads to fora/meus_logs.
  fs::create_directory_symlink("../../fora/meus_logs", t1 / "Tester/cache");  // relative link, still outside
  velho(t1 / "Tester/logs/meu.log", 400, 19);

  fs::path t2 = tmp / "T2";  // the whole Tester folder is a link outside
  fs::create_directories(t2);
  fs::create_directory_symlink(fora / "tester", t2 / "Tester");

  auto antes = arvore(fora);
  auto a = alvos(t1, em_agora());
  EXPECT_EQ(nomes(a, t1), std::vector<std::string>{"Tester/logs/meu.log = log do testador"});
  EXPECT_TRUE(alvos(t2, em_agora()).empty());
  Resultado r = limpar({t1, t2}, false, em_agora());
  EXPECT_EQ(r.arquivos, 1u);
  // The outside files have sizes 11 to 18, so counting one of them would change this total.
  EXPECT_EQ(r.bytes, 19u);
  EXPECT_EQ(arvore(fora), antes);
  // The link itself must stay too, not only the file it points to.
  EXPECT_TRUE(fs::is_symlink(t1 / "Tester/logs/link.log"));
}

TEST(Limpeza, LinkQueFicaDentroDoTerminalEhSeguido) {
  EXIGE_LINKS();
  apoio::PastaTemporaria tmp;
  fs::path t = tmp / "T1";
  velho(t / "dados/relatorios_reais/r.htm", 5, 9);
  // What matters is where the link ends, not that it is a link: this one resolves inside the same
  // terminal, so the old report is deleted at its real place.
  fs::create_directory_symlink(t / "dados/relatorios_reais", t / "reports");
  Resultado r = limpar({t}, false, em_agora());
  EXPECT_EQ(r.arquivos, 1u);
  EXPECT_FALSE(fs::exists(t / "dados/relatorios_reais/r.htm"));
}

TEST(Limpeza, TerminalQueEleMesmoEhUmLink) {
  EXIGE_LINKS();
  apoio::PastaTemporaria tmp;
  velho(tmp / "disco/T1/logs/a.log", 40, 3);
  // The inside test needs the resolved terminal folder: a.log really lies under disco/T1 and would
  // look foreign if compared with the unresolved T1.
  fs::create_directory_symlink(tmp / "disco/T1", tmp / "T1");
  EXPECT_EQ(limpar({tmp / "T1"}, false, em_agora()).arquivos, 1u);
}

TEST(Limpeza, EspacoLivreEGb) {
  apoio::SistemaFalso falso;
  // inst receives the address of falso, so falso is declared first and therefore destroyed last.
  apoio::Instalado inst(&falso);
  apoio::PastaTemporaria tmp;
  // Multiplying before dividing keeps the half: 1610612736 bytes, exactly 1.5 GB.
  falso.disco_livre = 3 * GB / 2;
  // A path that does not exist yet must still get an answer, the same as the existing folder
  // below.
  EXPECT_EQ(espaco_livre_gb(tmp / "ainda/nao/existe"), 1.5);
  EXPECT_EQ(espaco_livre_gb(tmp.caminho()), 1.5);
  EXPECT_EQ(gb(0), "0.0 GB");
  EXPECT_EQ(gb(1610612736), "1.5 GB");
  EXPECT_EQ(gb(GB * 10 + GB / 10), "10.1 GB");
}

TEST(Limpeza, EspacoLivreDeVerdade) {
  apoio::PastaTemporaria tmp;
  EXPECT_GT(espaco_livre_gb(tmp / "x/y"), 0.0);
}
