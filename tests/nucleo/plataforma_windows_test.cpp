// The Windows side of the platform, against real processes, windows, files
// and locks. Built on Windows only (the POSIX side is plataforma_test.cpp).
// What wine cannot show skips under wine with the reason; the README lists
// those checks for a real Windows PC.
#ifdef _WIN32

#include "quorvex/nucleo/plataforma.hpp"
// Before windows.h, whose macros share names with its constants.
#include "quorvex/nucleo/sistema.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apoio/apoio.hpp"
#include "quorvex/nucleo/banco.hpp"
#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/texto.hpp"

using namespace quorvex;
namespace fs = std::filesystem;
namespace pf = plataforma;

namespace {

bool ate(const std::function<bool()>& f, double segundos = 30) {
  const double fim = pf::monotonico() + segundos;
  while (!f()) {
    if (pf::monotonico() > fim) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The visible top-level windows of a process.
std::vector<HWND> janelas_de(int pid) {
  struct B {
    DWORD pid;
    std::vector<HWND> v;
  } b{static_cast<DWORD>(pid), {}};
  ::EnumWindows(
      [](HWND j, LPARAM l) -> BOOL {
        auto* b = reinterpret_cast<B*>(l);
        DWORD dono = 0;
        ::GetWindowThreadProcessId(j, &dono);
        if (dono == b->pid && ::IsWindowVisible(j)) b->v.push_back(j);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&b));
  return b.v;
}

std::string agora_unico() { return std::to_string(::GetCurrentProcessId()) + "_" + std::to_string(::GetTickCount64()); }

}  // namespace

TEST(CitarArgumento, VoltaIgualPeloDivisorDoSistema) {
  const std::vector<std::wstring> casos = {
      L"simples", L"", L"com espaco", L"aspas\"no meio", L"\"", L"barra\\", L"barras\\\\", L"\\\"",
      L"C:\\Program Files\\x\\", L"tab\there", L"a\\\\\"b", L"Jo\u00e3o \u00e7", L"%PATH%", L"^&|<>"};
  std::wstring linha = L"programa.exe";
  for (const auto& c : casos) linha += L" " + pf::citar_argumento(c);
  int n = 0;
  LPWSTR* v = ::CommandLineToArgvW(linha.c_str(), &n);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(n, static_cast<int>(casos.size()) + 1);
  for (size_t i = 0; i < casos.size(); ++i) EXPECT_EQ(std::wstring(v[i + 1]), casos[i]) << i;
  ::LocalFree(v);
}

TEST(ProcessosWindows, ArgumentosDificeisChegamIguaisAoFilho) {
  apoio::PastaTemporaria tmp;
  const std::vector<std::string> args = {apoio::substituto("dorminhoco").string(), "com espaco", "aspas\"x",
                                         "barra\\", "", "Jo\xC3\xA3o \xC3\xA7", "a\\\\\"b"};
  auto p = pf::sistema().abrir(pf::Abertura{args, tmp.caminho(), pf::Janela::SEM_JANELA});
  ASSERT_TRUE(ate([&] { return fs::exists(tmp / "dorminhoco.txt"); }));
  std::vector<std::string> lidos = dividir(apoio::ler(tmp / "dorminhoco.txt"), "\n");
  ASSERT_FALSE(lidos.empty());
  lidos.pop_back();  // after the last line end
  ASSERT_EQ(lidos.size(), args.size());
  for (size_t i = 1; i < args.size(); ++i) EXPECT_EQ(lidos[i], args[i]) << i;
  // The system reads the same list back from the running process.
  const auto linha = pf::sistema().linha_de_comando(p->pid());
  ASSERT_EQ(linha.size(), args.size());
  for (size_t i = 1; i < args.size(); ++i) EXPECT_EQ(linha[i], args[i]) << i;
  pf::sistema().encerrar(p->pid());
  EXPECT_EQ(p->esperar(30), 1);
}

TEST(ProcessosWindows, ListaTemposPrioridadeAfinidadeEEncerrar) {
  apoio::PastaTemporaria tmp;
  fs::copy_file(apoio::substituto("dorminhoco"), tmp / "metatester64.exe");
  auto& s = pf::sistema();
  auto p = s.abrir(pf::Abertura{{pf::texto_utf8(tmp / "metatester64.exe")}, tmp.caminho(), pf::Janela::SEM_JANELA});
  ASSERT_TRUE(ate([&] { return fs::exists(tmp / "dorminhoco.txt"); }));
  const int pid = p->pid();
  bool achado = false;
  for (const auto& i : s.processos())
    if (i.pid == pid) {
      achado = true;
      EXPECT_EQ(i.nome, "metatester64.exe");
      EXPECT_TRUE(fs::equivalent(pf::caminho_utf8(i.executavel), tmp / "metatester64.exe")) << i.executavel;
    }
  EXPECT_TRUE(achado);
  EXPECT_TRUE(s.esta_vivo(pid));
  EXPECT_GT(s.memoria_residente(pid), 4u << 20);  // it touches 8 MB
  EXPECT_GE(s.tempos_cpu(pid).usuario + s.tempos_cpu(pid).sistema, 0.0);
  EXPECT_EQ(s.prioridade(pid), 0);
  s.definir_prioridade(pid, pf::PRIORIDADE_BAIXA);
  EXPECT_EQ(s.prioridade(pid), pf::PRIORIDADE_BAIXA);
  EXPECT_TRUE(pf::em_prioridade_baixa(s.prioridade(pid)));
  // The idle class is a class of its own, not "below normal already".
  s.definir_prioridade(pid, 19);
  EXPECT_EQ(s.prioridade(pid), 19);
  EXPECT_FALSE(pf::em_prioridade_baixa(s.prioridade(pid)));
  ASSERT_TRUE(s.tem_afinidade());
  s.definir_afinidade(pid, {0});
  EXPECT_EQ(s.afinidade(pid), std::vector<int>{0});
  EXPECT_THROW(s.definir_afinidade(pid, {}), ErroSO);
  s.encerrar(pid);
  EXPECT_EQ(p->esperar(30), 1);
  EXPECT_FALSE(s.esta_vivo(pid));
  EXPECT_THROW(s.tempos_cpu(pid), pf::ProcessoTerminou);
  EXPECT_EQ(s.pedir_para_fechar(pid), 0);
}

TEST(ProcessosWindows, TemposDeCpuSaoDoProcessoPedido) {
  // The runner's idleness meter reads its terminals' times while it works
  // itself: a sleeping child's times must not follow this process's, and a
  // busy child's grow while this one sleeps.
  apoio::PastaTemporaria tmp;
  auto& s = pf::sistema();
  auto dorme =
      s.abrir(pf::Abertura{{pf::texto_utf8(apoio::substituto("dorminhoco"))}, tmp.caminho(), pf::Janela::SEM_JANELA});
  ASSERT_TRUE(ate([&] { return fs::exists(tmp / "dorminhoco.txt"); }));
  auto ocupado = s.abrir(pf::Abertura{{pf::texto_utf8(apoio::substituto("metatester64")), "/ocupado", "/vida:60"},
                                      tmp.caminho(), pf::Janela::SEM_JANELA});
  auto total = [&](int pid) {
    const pf::TemposCPU t = s.tempos_cpu(pid);
    return t.usuario + t.sistema;
  };
  const int eu = pf::pid_proprio();
  const double eu0 = total(eu), dorme0 = total(dorme->pid()), ocupado0 = total(ocupado->pid());
  volatile double x = 1.0;
  const double limite = pf::monotonico() + 30;
  while (total(eu) - eu0 < 0.5 && pf::monotonico() < limite)
    for (int i = 0; i < 200000; ++i) x = x * 1.0000001 + 0.0000001;
  EXPECT_GE(total(eu) - eu0, 0.5);
  EXPECT_LT(total(dorme->pid()) - dorme0, 0.25);
  EXPECT_TRUE(ate([&] { return total(ocupado->pid()) - ocupado0 >= 0.3; }));
  for (auto* p : {dorme.get(), ocupado.get()}) {
    s.encerrar(p->pid());
    p->esperar(apoio::ESPERA_S);
  }
}

TEST(ProcessosWindows, FalhasAoIniciar) {
  apoio::PastaTemporaria tmp;
  auto& s = pf::sistema();
  EXPECT_THROW(s.abrir(pf::Abertura{{}, {}, pf::Janela::NORMAL}), ErroArgumento);
  try {
    s.abrir(pf::Abertura{{pf::texto_utf8(tmp / "nao_existe.exe")}, {}, pf::Janela::NORMAL});
    FAIL();
  } catch (const ErroSO& e) {
    EXPECT_EQ(e.codigo(), ENOENT) << e.what();
  }
  EXPECT_THROW(s.abrir(pf::Abertura{{apoio::substituto("dorminhoco").string()}, tmp / "nao_existe",
                                    pf::Janela::NORMAL}),
               ErroSO);
  EXPECT_THROW(s.abrir(pf::Abertura{{"programa_que_nao_existe_em_lugar_algum"}, {}, pf::Janela::NORMAL}), ErroSO);
}

TEST(ProcessosWindows, FilhosMorremComOPai) {
  apoio::PastaTemporaria tmp;
  auto& s = pf::sistema();
  auto p = s.abrir(pf::Abertura{{apoio::substituto("dorminhoco").string(), "--filho"}, tmp.caminho(),
                                pf::Janela::SEM_JANELA});
  // The child it starts itself, by name: a program without a window also
  // has its console host as a child, which its own start-up makes (under
  // wine, suspended until that start-up resumes it).
  int filho = 0;
  ASSERT_TRUE(ate([&] {
    const std::vector<int> filhos = s.filhos(p->pid());
    for (const pf::InfoProcesso& i : s.processos())
      if (std::count(filhos.begin(), filhos.end(), i.pid) && minusculas(i.nome) == "dorminhoco.exe") filho = i.pid;
    return filho != 0;
  }));
  EXPECT_TRUE(s.esta_vivo(filho));
  // Ended as soon as the child is seen, however early in its start.
  s.encerrar(p->pid());
  p->esperar(30);
  // The parent's job ends the child with it.
  EXPECT_TRUE(ate([&] { return !s.esta_vivo(filho); }));
}

TEST(ProcessosWindows, FecharEducadoPorWmCloseNaJanelaMinimizadaSemFoco) {
  apoio::PastaTemporaria tmp;
  apoio::terminal_substituto(tmp / "T1", "[*]\nvida_max_s=60\n");
  auto& s = pf::sistema();
  HWND antes = ::GetForegroundWindow();
  auto p = s.abrir(pf::Abertura{{pf::texto_utf8(tmp / "T1" / "terminal64.exe"), "/portable"}, tmp / "T1",
                                pf::Janela::MINIMIZADA_SEM_FOCO});
  std::vector<HWND> js;
  ASSERT_TRUE(ate([&] { return !(js = janelas_de(p->pid())).empty(); })) << "a janela do terminal nao apareceu";
  EXPECT_TRUE(::IsIconic(js[0]));
  EXPECT_NE(::GetForegroundWindow(), js[0]);
  (void)antes;
  EXPECT_EQ(s.pedir_para_fechar(p->pid()), 1);
  // As a click on the close box: it saves its logins, then ends with 0.
  EXPECT_EQ(p->esperar(30), 0);
  EXPECT_TRUE(fs::exists(pf::caminho_windows(tmp / "T1", "Config\\accounts.dat")));
  // A program without a window gets no request.
  auto d = s.abrir(pf::Abertura{{apoio::substituto("dorminhoco").string()}, tmp.caminho(), pf::Janela::SEM_JANELA});
  EXPECT_EQ(s.pedir_para_fechar(d->pid()), 0);
  s.encerrar(d->pid());
}

TEST(ProcessosWindows, DesligadoForaDoTrabalhoSemHerdarNada) {
  apoio::PastaTemporaria tmp;
  const fs::path exe = tmp / "instalador.exe";
  fs::copy_file(apoio::substituto("instalador"), exe);
  // A handle this program left inheritable, as a library might.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE solto = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(solto, INVALID_HANDLE_VALUE);
  const std::string valor = std::to_string(reinterpret_cast<std::uintptr_t>(solto));
  ::SetEnvironmentVariableW(L"TARVELON_ALCA_TESTE", pf::caminho_utf8(valor).wstring().c_str());
  auto ambiente = [&](bool desligado) {
    fs::remove(tmp / "argumentos.txt");
    pf::Abertura a{{pf::texto_utf8(exe), "/S"}, tmp.caminho(), pf::Janela::SEM_JANELA};
    a.desligado = desligado;
    auto p = pf::sistema().abrir(a);
    EXPECT_TRUE(p->esperar(30).has_value());
    EXPECT_EQ(apoio::ler(tmp / "argumentos.txt"), "/S");
    return apoio::ler(tmp / "ambiente.txt");
  };
  // Only the standard handles are handed on, never the stray one.
  const std::string comum = ambiente(false);
  EXPECT_NE(comum.find("sessao=0\nherdados=\n"), std::string::npos) << comum;
  EXPECT_EQ(ambiente(true), "sessao=1\nherdados=\nentrada=NUL\nsaida=NUL\nerro=NUL\n");
  ::SetEnvironmentVariableW(L"TARVELON_ALCA_TESTE", nullptr);
  ::CloseHandle(solto);
}

TEST(ProcessosWindows, ContadoresDeEntradaESaida) {
  PULA_SOB_WINE("GetProcessIoCounters responde sempre 0");
  apoio::PastaTemporaria tmp;
  const auto antes = pf::sistema().contadores_es(static_cast<int>(::GetCurrentProcessId()));
  pf::gravar_arquivo(tmp / "x", std::string(1 << 20, 'x'));
  const auto depois = pf::sistema().contadores_es(static_cast<int>(::GetCurrentProcessId()));
  EXPECT_GE(depois.escritos, antes.escritos + (1u << 20));
}

TEST(MaquinaWindows, NucleosMemoriaConexaoEDisco) {
  auto& s = pf::sistema();
  EXPECT_GT(s.nucleos_logicos(), 0);
  EXPECT_GT(s.nucleos_fisicos(), 0);
  EXPECT_LE(s.nucleos_fisicos(), s.nucleos_logicos());
  const auto m = s.memoria();
  EXPECT_GT(m.total, 0u);
  EXPECT_LE(m.disponivel, m.total);
  apoio::PastaTemporaria tmp;
  EXPECT_GT(s.espaco_livre(tmp.caminho()), 0u);
  // A port nobody listens on answers no at once, well inside the limit.
  const double t0 = pf::monotonico();
  EXPECT_FALSE(s.conectar_tcp("127.0.0.1", 1, 5));
  EXPECT_LT(pf::monotonico() - t0, 4.5);
  EXPECT_FALSE(s.conectar_tcp("127.0.0.1", 70000, 1));
  const double a = pf::agora();
  EXPECT_NEAR(a, static_cast<double>(std::time(nullptr)), 5);
  EXPECT_NO_THROW(s.estado_execucao(0x80000001u));  // ES_CONTINUOUS | ES_SYSTEM_REQUIRED
  EXPECT_NO_THROW(s.estado_execucao(0x80000000u));
}

TEST(MaquinaWindows, AvisoNaCaixaDoSistema) {
  // The box blocks until someone closes it; here the test closes it.
  const std::string titulo = "Tarvelon teste " + agora_unico();
  std::atomic<bool> voltou{false};
  std::thread t([&] {
    pf::sistema().mostrar_aviso(titulo, "Texto com acento: a\xC3\xA7\xC3\xA3o");
    voltou = true;
  });
  HWND caixa = nullptr;
  const bool achou = ate([&] { return (caixa = ::FindWindowW(nullptr, pf::caminho_utf8(titulo).wstring().c_str())); }, 20);
  if (achou) {
    // wine keeps a message box's topmost flag out of its window style.
    if (!apoio::sob_wine()) {
      EXPECT_TRUE(::GetWindowLongW(caixa, GWL_EXSTYLE) & WS_EX_TOPMOST);
    }
    ::PostMessageW(caixa, WM_COMMAND, IDOK, 0);
  }
  EXPECT_TRUE(achou);
  EXPECT_TRUE(ate([&] { return voltou.load(); }, 20));
  if (!voltou) ::PostMessageW(caixa, WM_CLOSE, 0, 0);
  t.join();
}

TEST(MaquinaWindows, CtrlC) {
  PULA_SOB_WINE("GenerateConsoleCtrlEvent nao chega a um processo sob o wine");
  GTEST_SKIP() << "o Ctrl+C vem do console de quem usa o PC: conferido a mao num PC com Windows";
}

TEST(ArquivosWindows, TravaExcluiOutraAlcaEOutroProcessoESoltaAoFechar) {
  apoio::PastaTemporaria tmp;
  const fs::path arq = tmp / "Jo\xC3\xA3o" / "agente.lock";
  pf::criar_pastas(arq.parent_path());
  {
    pf::TravaArquivo a(arq), b(arq);
    EXPECT_TRUE(a.tentar());
    EXPECT_FALSE(b.tentar());
    a.soltar();
    EXPECT_TRUE(b.tentar());
  }
  EXPECT_EQ(pf::ler_arquivo(arq), "");  // never written
  apoio::Processo outro({apoio::substituto("segura_trava").string(), pf::texto_utf8(arq), pf::texto_utf8(tmp / "pronto"),
                         pf::texto_utf8(tmp / "soltar")});
  ASSERT_TRUE(ate([&] { return fs::exists(tmp / "pronto"); })) << outro.erro();
  pf::TravaArquivo c(arq);
  EXPECT_FALSE(c.tentar());
  outro.matar();  // killed: the system drops its lock
  EXPECT_TRUE(c.tentar());
}

TEST(ArquivosWindows, GravarAtomicoEsperaOLeitorQueNaoPartilhaApagar) {
  apoio::PastaTemporaria tmp;
  const fs::path arq = tmp / "estado.json";
  pf::gravar_atomico(arq, "velho");
  // A reader that shares reading and writing but not deleting (what the C
  // runtime's fopen and std::ifstream do): the replace waits for it.
  HANDLE leitor = ::CreateFileW(arq.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(leitor, INVALID_HANDLE_VALUE);
  std::thread fecha([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::CloseHandle(leitor);
  });
  EXPECT_NO_THROW(pf::gravar_atomico(arq, "novo"));
  fecha.join();
  EXPECT_EQ(pf::ler_arquivo(arq), "novo");
  // The project's own reader shares deleting and takes turns with the
  // replace: one that reads over and over never starves the writer.
  std::atomic<bool> parar{false};
  std::thread leitores([&] {
    while (!parar) pf::ler_arquivo(arq);
  });
  for (int i = 0; i < 50; ++i) pf::gravar_atomico(arq, "versao " + std::to_string(i));
  parar = true;
  leitores.join();
  EXPECT_EQ(pf::ler_arquivo(arq), "versao 49");
  // No temporary left behind.
  int n = 0;
  for (const auto& e : fs::directory_iterator(tmp.caminho())) (void)e, ++n;
  EXPECT_EQ(n, 1);
}

TEST(ArquivosWindows, LerEsperaUmInstanteQuemNaoPartilhaALeitura) {
  apoio::PastaTemporaria tmp;
  const fs::path arq = tmp / "relat\xC3\xB3rio.htm";
  pf::gravar_arquivo(arq, "conteudo");
  // Another program holds the file without sharing it (as a terminal does
  // with the report it is writing) and lets go soon: the read waits for it.
  HANDLE dono = ::CreateFileW(arq.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(dono, INVALID_HANDLE_VALUE);
  std::thread fecha([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::CloseHandle(dono);
  });
  std::string lido;
  EXPECT_NO_THROW(lido = pf::ler_arquivo(arq));
  fecha.join();
  EXPECT_EQ(lido, "conteudo");
  // Held for good: the read gives up with the system's reason, not forever.
  dono = ::CreateFileW(arq.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(dono, INVALID_HANDLE_VALUE);
  const double t0 = pf::monotonico();
  EXPECT_THROW(pf::ler_arquivo(arq), ErroSO);
  EXPECT_LT(pf::monotonico() - t0, 20);
  ::CloseHandle(dono);
}

TEST(ArquivosWindows, CuringaSemCaixaEComAcentos) {
  apoio::PastaTemporaria tmp;
  for (const char* f : {"inis/b.ini", "inis/a.ini", "inis/AB.INI", "inis/.oculto.ini", "inis/c.set",
                        "espa\xC3\xA7o \xC3\xA9/D.ini"})
    apoio::escrever(tmp / f, "x");
  const std::string base = pf::texto_utf8(tmp.caminho()) + "\\";
  auto rel = [&](std::vector<std::string> v) {
    for (auto& s : v) s = base + s;
    return v;
  };
  EXPECT_EQ(pf::expandir_curinga(base + "inis\\*.ini"), rel({"inis\\AB.INI", "inis\\a.ini", "inis\\b.ini"}));
  EXPECT_EQ(pf::expandir_curinga(base + "INIS\\?.INI"), rel({"INIS\\a.ini", "INIS\\b.ini"}));
  EXPECT_EQ(pf::expandir_curinga(base + "espa\xC3\xA7o \xC3\xA9\\*.ini"), rel({"espa\xC3\xA7o \xC3\xA9\\D.ini"}));
  EXPECT_EQ(pf::expandir_curinga(base + "inis\\nada*"), std::vector<std::string>{});
  EXPECT_TRUE(pf::casa_curinga("*.LOG", "terminal.log", true));
  EXPECT_FALSE(pf::casa_curinga("*.log", ".oculto.log", true));
  EXPECT_TRUE(pf::casa_curinga("[a-c]?\xC3\xA7*", "B\xC3\xA1\xC3\x87x", true));
}

TEST(ArquivosWindows, PastaComAcentoEmTudo) {
  apoio::PastaTemporaria tmp;
  const fs::path pasta = tmp / "Jo\xC3\xA3o \xC3\xA7\xC3\xA3o";
  pf::criar_pastas(pasta / "sub");
  EXPECT_EQ(pf::texto_utf8(pasta.filename()), "Jo\xC3\xA3o \xC3\xA7\xC3\xA3o");
  pf::gravar_atomico(pasta / "a.txt", "um");
  pf::acrescentar_arquivo(pasta / "a.txt", "\r\ndois");
  EXPECT_EQ(pf::ler_arquivo(pasta / "a.txt"), "um\r\ndois");
  pf::copiar_arquivo(pasta / "a.txt", pasta / "sub" / "b.txt");
  EXPECT_EQ(pf::ler_arquivo(pasta / "sub" / "b.txt"), "um\r\ndois");
  EXPECT_TRUE(pf::modificado_em(pasta / "sub" / "b.txt"));
  {
    banco::Conexao c(pasta / "fila.db", 5);
    c.executar("CREATE TABLE t (x)");
  }
  EXPECT_TRUE(fs::exists(pasta / "fila.db"));
  const fs::path tmp2 = pf::criar_pasta_temporaria("tarvelon_\xC3\xA7_");
  EXPECT_TRUE(fs::is_directory(tmp2));
  EXPECT_NE(pf::texto_utf8(tmp2.filename()).find("tarvelon_\xC3\xA7_"), std::string::npos);
  fs::remove_all(tmp2);
}

TEST(PastasWindows, InicializarEDadosDoUsuarioComoOSistemaDiz) {
  // APPDATA as Windows sets it: its Startup folder is the one the system
  // names (FOLDERID_Startup).
  PWSTR inicio = nullptr;
  ASSERT_EQ(::SHGetKnownFolderPath(FOLDERID_Startup, 0, nullptr, &inicio), S_OK);
  const fs::path sistema(inicio);
  ::CoTaskMemFree(inicio);
  ASSERT_TRUE(pf::ambiente("APPDATA"));
  EXPECT_TRUE(fs::path(sistema::pasta_inicializar()).lexically_normal() == sistema.lexically_normal() ||
              minusculas(pf::texto_utf8(sistema::pasta_inicializar().lexically_normal())) ==
                  minusculas(pf::texto_utf8(sistema.lexically_normal())))
      << sistema::pasta_inicializar() << " / " << sistema;
  EXPECT_TRUE(pf::pasta_do_executavel().is_absolute());
}

#endif  // _WIN32
