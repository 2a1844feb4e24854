// Shared helpers for the tests: temporary folders, sample files, stand-ins.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace apoio {

/// A fresh folder under the system's temporary folder, removed on destruction.
class PastaTemporaria {
 public:
  PastaTemporaria();
  ~PastaTemporaria();
  PastaTemporaria(const PastaTemporaria&) = delete;
  PastaTemporaria& operator=(const PastaTemporaria&) = delete;
  const std::filesystem::path& caminho() const { return caminho_; }
  std::filesystem::path operator/(const std::string& rel) const { return caminho_ / rel; }

 private:
  std::filesystem::path caminho_;
};

/// The small fixtures of tests/dados.
std::filesystem::path dados(const std::string& nome);

/// The folder of real tester samples, or empty when it is absent (tests that
/// need it skip then).
std::filesystem::path amostras();

/// A built stand-in program (tests/substitutos/<nome>.cpp).
std::filesystem::path substituto(const std::string& nome);

/// A portable test terminal made of the stand-ins: creates `pasta` with
/// "terminal64.exe" and "metatester64.exe" copied from the built stand-ins,
/// the folders "MQL5/Experts" and "MQL5/Profiles/Tester", and, when `cenario`
/// is not empty, the scenario file "cenario.txt" (format at the top of
/// tests/substitutos/terminal64.cpp).
void terminal_substituto(const std::filesystem::path& pasta, std::string_view cenario = "");

/// The built `tarvelon` program.
std::filesystem::path programa();

/// Bytes as spaced upper-case hex ("FF FE 0D 00").
std::string hex(std::string_view bytes);

/// The message of the value error `f` raises; "" when it raises none (other
/// errors pass through).
std::string erro_valor(const std::function<void()>& f);

/// Whole file content; empty when unreadable.
std::string ler(const std::filesystem::path& p);

/// Writes the content, creating parent folders.
void escrever(const std::filesystem::path& p, std::string_view conteudo);

}  // namespace apoio

/// Skips the current test when the real samples folder is absent.
#define EXIGE_AMOSTRAS()                                                     \
  do {                                                                       \
    if (apoio::amostras().empty()) GTEST_SKIP() << "sem a pasta de amostras"; \
  } while (0)
