/*
 * Edits ini text in memory and writes it back in the encoding it was read in. The functions that
 * change a terminal's file share one path: locate it with arquivo, decode it with ler, edit the
 * text with a pure function, keep the backup, then pass the new text and the tag from ler to
 * gravar. The text editors split and join with one separator, so lines they do not touch come out
 * unchanged. A text edit that throws does so before gravar, so the file keeps its old content.
 */
#include "quorvex/execucao/mcp_config.hpp"

#include <vector>

#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex::mcp_config {

namespace fs = std::filesystem;

namespace {

// The text model's separator and lines.
struct Linhas {
  std::string sep;
  std::vector<std::string> l;
};

Linhas separar(std::string_view texto) {
  Linhas r;
  r.sep = texto.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  r.l = dividir(texto, r.sep);
  return r;
}

// substr clamps its count, so a line shorter than the prefix, even an empty one, compares unequal
// instead of throwing.
bool comeca(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool cabecalho(const std::string& aparada) { return comeca(aparada, "["); }

// Whether the trimmed line is a key line of `chave_min` (already lower case).
bool linha_da_chave(const std::string& aparada, const std::string& chave_min) {
  // The "=" must follow the key at once: "Enable=1" matches "enable", "EnableAll=1" does not.
  return comeca(minusculas(aparada), chave_min + "=");
}

fs::path backup(const fs::path& pasta_terminal) {
  return plataforma::caminho_windows(pasta_terminal, "config\\assistant.ini.original");
}

// The byte copy of the terminal's own file, once: a later change never
// replaces it.
void fazer_backup(const fs::path& pasta_terminal, const fs::path& arq) {
  // Must run before the caller's gravar, because afterwards arq no longer holds the terminal's own
  // text. The bytes are copied undecoded, which preserves the byte-order mark. If the existence
  // check itself fails it yields false and the copy is attempted.
  fs::path b = backup(pasta_terminal);
  std::error_code ec;
  if (fs::exists(b, ec)) return;
  plataforma::gravar_atomico(b, plataforma::ler_arquivo(arq));
}

bool existe_arquivo(const fs::path& p) {
  std::error_code ec;
  // A directory of that name or a failed check counts as no file, so callers return early instead
  // of throwing here.
  return fs::is_regular_file(p, ec);
}

}  // namespace

Lido ler(const fs::path& arq) {
  std::string bytes = plataforma::ler_arquivo(arq);
  // The casts are needed because char may be signed: 0xFF would then read as -1 and never equal
  // 0xFF.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE)
    return {utf16_para_utf8(std::string_view(bytes).substr(2), true), UTF16};
  std::string_view corpo(bytes);
  if (comeca(corpo, "\xEF\xBB\xBF")) corpo.remove_prefix(3);
  return {utf8_estrito(corpo), UTF8};
}

void gravar(const fs::path& arq, std::string_view texto, std::string_view cod) {
  // Comparing through string_view compares characters, not pointers, so the copy of the tag held
  // in Lido matches.
  if (cod == UTF16)
    plataforma::gravar_atomico(arq, "\xFF\xFE" + utf8_para_utf16le(texto));
  else
    plataforma::gravar_atomico(arq, utf8_estrito(texto));
}

std::optional<std::string> estado(std::string_view texto) {
  bool dentro = false;
  for (const std::string& linha : dividir_linhas(texto)) {
    std::string s = aparar(linha);
    if (cabecalho(s)) {
      dentro = minusculas(s) == SECAO;
    } else if (dentro && linha_da_chave(s, "enable")) {
      // linha_da_chave has already proved that a "=" exists, so find cannot fail here. It is the
      // one right after the key, so a value may itself contain "=".
      return aparar(std::string_view(s).substr(s.find('=') + 1));
    }
  }
  return std::nullopt;
}

std::string trocar(std::string_view texto, std::string_view valor) {
  Linhas t = separar(texto);
  const std::string nova = "Enable=" + std::string(valor);
  bool dentro = false;
  for (size_t i = 0; i < t.l.size(); ++i) {
    std::string s = aparar(t.l[i]);
    if (cabecalho(s)) {
      // The wanted section ends at this header without an "Enable" line. Inserting at i pushes the
      // header down by one: for "[MCP.MetaTrader]", "A=1", "[B]" the new line takes index 2.
      // Returning at once leaves later sections alone.
      if (dentro) {
        t.l.insert(t.l.begin() + static_cast<std::ptrdiff_t>(i), nova);
        return juntar(t.l, t.sep);
      }
      dentro = minusculas(s) == SECAO;
    } else if (dentro && linha_da_chave(s, "enable")) {
      t.l[i] = nova;
      return juntar(t.l, t.sep);
    }
  }
  // If dentro is still true, the section is the last one and already has its header. Otherwise
  // "[A]\n" splits into "[A]" and "", and becomes "[A]\n\n[MCP.MetaTrader]\nEnable=1".
  if (!dentro) t.l.push_back("[MCP.MetaTrader]");
  t.l.push_back(nova);
  return juntar(t.l, t.sep);
}

fs::path arquivo(const fs::path& pasta_terminal) {
  return plataforma::caminho_windows(pasta_terminal, "config\\assistant.ini");
}

std::pair<std::optional<std::string>, std::optional<std::string>> ajustar(const fs::path& pasta_terminal,
                                                                          bool ligado) {
  fs::path arq = arquivo(pasta_terminal);
  if (!existe_arquivo(arq)) return {};
  Lido f = ler(arq);
  std::optional<std::string> antes = estado(f.texto);
  std::string valor = ligado ? "1" : "0";
  // An empty optional equals no string, so a missing "Enable" counts as a difference and gets
  // written.
  if (antes != valor) {
    fazer_backup(pasta_terminal, arq);
    gravar(arq, trocar(f.texto, valor), f.cod);
  }
  return {antes, valor};
}

std::string trocar_valor(std::string_view texto, std::string_view secao, std::string_view chave,
                         std::string_view valor) {
  Linhas t = separar(texto);
  const std::string secao_min = minusculas(secao);
  const std::string chave_min = minusculas(chave);
  bool dentro = false;
  // The loop variable must be a reference, or the replaced line would be lost before the join.
  for (auto& linha : t.l) {
    std::string s = aparar(linha);
    if (cabecalho(s)) {
      dentro = minusculas(s) == secao_min;
    } else if (dentro && linha_da_chave(s, chave_min)) {
      linha = std::string(chave) + "=" + std::string(valor);
      return juntar(t.l, t.sep);
    }
  }
  throw ChaveNaoEncontrada(std::string(secao) + " " + std::string(chave) + " nao encontrado");
}

std::string garantir_valor(std::string_view texto, std::string_view secao, std::string_view chave,
                           std::string_view valor) {
  try {
    return trocar_valor(texto, secao, chave, valor);
  } catch (const ChaveNaoEncontrada&) {
  }
  Linhas t = separar(texto);
  const std::string nova = std::string(chave) + "=" + std::string(valor);
  const std::string secao_min = minusculas(secao);
  for (size_t i = 0; i < t.l.size(); ++i) {
    if (minusculas(aparar(t.l[i])) == secao_min) {
      // The + 1 puts the line below the header; when the header is the last line this is the end
      // position, which insert accepts.
      t.l.insert(t.l.begin() + static_cast<std::ptrdiff_t>(i) + 1, nova);
      return juntar(t.l, t.sep);
    }
  }
  while (!t.l.empty() && t.l.back().empty()) t.l.pop_back();
  // For "[A]\n\n" the two empty last lines are gone by now, and the result is
  // "[A]\n[Assistant]\nPermissionsTrade=2\n". The empty element added last produces that final
  // separator.
  t.l.push_back(std::string(secao));
  t.l.push_back(nova);
  t.l.emplace_back();
  return juntar(t.l, t.sep);
}

bool ligar_na_porta(const fs::path& pasta_terminal, int porta) {
  fs::path arq = arquivo(pasta_terminal);
  if (!existe_arquivo(arq)) return false;
  Lido f = ler(arq);
  fazer_backup(pasta_terminal, arq);
  // trocar runs first and guarantees that the section exists, so only a missing "Endpoint" line
  // can make trocar_valor throw. Both edits reach the file in a single write.
  std::string novo = trocar_valor(trocar(f.texto, "1"), "[MCP.MetaTrader]", "Endpoint",
                                  "http://127.0.0.1:" + std::to_string(porta) + "/mcp");
  gravar(arq, novo, f.cod);
  return true;
}

bool desligar_trading(const fs::path& pasta_terminal) {
  fs::path arq = arquivo(pasta_terminal);
  if (!existe_arquivo(arq)) return false;
  Lido f = ler(arq);
  std::string novo = garantir_valor(f.texto, "[Assistant]", "PermissionsTrade", TRADING_DESLIGADO);
  // The comparison is on exact text, so a line with the right value but another spelling of the
  // key still counts as a change and is rewritten.
  if (novo == f.texto) return false;
  fazer_backup(pasta_terminal, arq);
  gravar(arq, novo, f.cod);
  return true;
}

}  // namespace quorvex::mcp_config
