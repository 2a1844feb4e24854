/*
 * Guards one run of the agent and manages its start at logon. The lock guard keeps its file object
 * only while the lock is held, so that pointer is also its state; the no-sleep guard uses a flag
 * instead. Both destructors call `sair`, which does nothing when there is nothing to release.
 * `autoiniciar` writes the logon batch file, which calls the launcher to get PY and then runs the
 * program through it.
 */
#include "quorvex/nucleo/sistema.hpp"

#include <system_error>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex::sistema {

namespace fs = std::filesystem;

TravaUnica::TravaUnica(fs::path arquivo) : arquivo_(std::move(arquivo)) {}

TravaUnica::~TravaUnica() { sair(); }

void TravaUnica::entrar() {
  if (f_) throw JaRodando();  // a second enter of a held guard is another holder
  if (arquivo_.has_parent_path()) plataforma::criar_pastas(arquivo_.parent_path());
  auto f = std::make_unique<plataforma::TravaArquivo>(arquivo_);
  if (!f->tentar()) throw JaRodando();  // f closes on the way out
  // Stored only after `tentar` succeeds, so a failed attempt leaves `segura()` false and the guard
  // ready for another try.
  f_ = std::move(f);
}

void TravaUnica::entrar_esperando(double segundos) {
  const double limite = plataforma::monotonico() + segundos;
  while (true) {
    try {
      entrar();
      return;
    } catch (const JaRodando&) {
      // When this guard itself holds the lock, waiting cannot free it, so the refusal goes out at
      // once. The clock is read after the attempt: with `segundos` at 0 the lock is still tried
      // once.
      if (f_ || plataforma::monotonico() >= limite) throw;
    }
    plataforma::dormir(0.02);
  }
}

void TravaUnica::sair() {
  if (!f_) return;
  f_->soltar();
  f_.reset();
}

SemSuspensao::~SemSuspensao() { sair(); }

void SemSuspensao::entrar() {
  dentro_ = true;
  try {
    plataforma::sistema().estado_execucao(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  } catch (const std::exception& e) {
    registro::Registro("quorvex").aviso(std::string("nao consegui impedir a suspensao do Windows: ") + e.what());
  }
}

void SemSuspensao::sair() {
  if (!dentro_) return;
  // Cleared first, so the destructor after an explicit call sends no second request.
  dentro_ = false;
  try {
    plataforma::sistema().estado_execucao(ES_CONTINUOUS);
  } catch (...) {
    // The request ends with the process anyway.
  }
}

fs::path pasta_inicializar() {
  fs::path base = plataforma::caminho_utf8(plataforma::ambiente("APPDATA").value_or(""));
  return base / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup";
}

// A folder `C:\a%b` gives the line `cd /d "C:\a%%b"`, which cmd.exe reads back with a single "%";
// `/d` changes the drive as well.
std::string conteudo_atalho(const fs::path& raiz) {
  std::string pasta = plataforma::texto_utf8(raiz);
  if (pasta.find_first_of("\"\r\n") != std::string::npos)
    throw ErroValor("A pasta do programa tem aspas ou quebra de linha no nome; o inicio automatico nao funciona nela: " +
                    substituir(substituir(pasta, "\r", "\\r"), "\n", "\\n"));
  // cmd.exe reads a batch file in the console's code page and expands every
  // "%" of a line: switch to UTF-8 first, and write "%" as "%%".
  std::string linhas[] = {
      "@echo off",
      "rem Criado pelo agente de testes MT5: continua a fila depois de falta de luz ou reinicio.",
      "rem Para desligar: rode 'tarvelon.exe autoiniciar desligar' (ou apague este arquivo).",
      "chcp 65001 >nul",
      "cd /d \"" + substituir(pasta, "%", "%%") + "\"",
      std::string("call ") + NOME_LANCADOR,
      "if not exist logs mkdir logs",
      "%PY% rodar >> logs\\agente_automatico.txt 2>&1",
  };
  std::string s;
  for (const auto& l : linhas) s += l + "\r\n";
  return s;
}

// `%~dp0` expands to the batch file's own folder with its final backslash, so the program name
// follows directly. The quotes become part of PY, which lets `%PY% rodar` work in a folder with
// spaces.
std::string conteudo_lancador() {
  return "@echo off\r\n"
         "rem Diz aos arquivos de inicio como chamar o programa desta pasta.\r\n"
         "set PY=\"%~dp0tarvelon.exe\"\r\n";
}

fs::path autoiniciar(bool ligar, const fs::path& raiz, const std::optional<fs::path>& pasta) {
  fs::path dir = pasta && !pasta->empty() ? *pasta : pasta_inicializar();
  fs::path arquivo = dir / NOME_ATALHO;
  if (ligar) {
    // Built before the folder is created, so a refused `raiz` leaves the disk untouched.
    std::string conteudo = conteudo_atalho(raiz);
    plataforma::criar_pastas(dir);
    plataforma::gravar_atomico(arquivo, conteudo);
    std::error_code ec;
    fs::path lancador = raiz / NOME_LANCADOR;
    // A launcher already there is kept as it is.
    if (!fs::exists(lancador, ec)) plataforma::gravar_atomico(lancador, conteudo_lancador());
  } else {
    std::error_code ec;
    // For a missing file `remove` leaves `ec` clear. The launcher in `raiz` stays.
    fs::remove(arquivo, ec);
    if (ec) throw ErroSO("nao foi possivel apagar " + plataforma::texto_utf8(arquivo) + ": " + ec.message(), ec.value());
  }
  return arquivo;
}

}  // namespace quorvex::sistema
