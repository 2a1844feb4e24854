#include "quorvex/servicos/termos.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "quorvex/nucleo/datahora.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/registro.hpp"
#include "quorvex/nucleo/texto.hpp"

namespace quorvex::termos {

namespace fs = std::filesystem;

namespace {

const registro::Registro log_("quorvex");

// Serialises the read, change and write of an acceptance within the process.
std::mutex trava_;

// How many earlier acceptances the record keeps.
constexpr size_t MAX_ANTERIORES = 20;

// In the platform's own spelling, as the log shows it to the trader (on
// Windows every separator a backslash).
fs::path arquivo(const fs::path& raiz) { return (raiz / plataforma::caminho_utf8(ARQ)).make_preferred(); }

ObjetoLido ler(const fs::path& raiz) {
  const fs::path arq = arquivo(raiz);
  ObjetoLido r = ler_objeto_opcional(arq);
  if (r.ilegivel) log_.aviso("termos: " + plataforma::texto_utf8(arq) + " ilegivel; o aceite sera pedido de novo");
  return r;
}

Json campo(const Json& o, const char* chave) {
  auto it = o.find(chave);
  return it == o.end() ? Json(nullptr) : *it;
}

}  // namespace

Json _ler(const fs::path& raiz) { return ler(raiz).valor; }

Json situacao(const fs::path& raiz) {
  const Json r = _ler(raiz);
  const Json v = campo(r, "versao");
  const bool ok = v.is_string() && v.get_ref<const std::string&>() == VERSAO;
  Json s = Json::object();
  s["versao"] = std::string(VERSAO);
  s["aceito"] = ok;
  s["aceito_em"] = ok ? campo(r, "aceito_em") : Json(nullptr);
  return s;
}

bool aceito(const fs::path& raiz) { return situacao(raiz)["aceito"].get<bool>(); }

std::string _carimbo(double t) {
  const double inteiro = std::floor(t);
  const plataforma::DataHora d = plataforma::hora_local(inteiro);
  // The offset is what the local fields say minus the true time, both read
  // as seconds since the epoch; whole minutes, as zones have them.
  const long long local = dias_de_data(d.ano, d.mes, d.dia) * 86400LL + d.hora * 3600LL + d.minuto * 60LL + d.segundo;
  long long desvio = std::llround(static_cast<double>(local - static_cast<long long>(inteiro)) / 60.0);
  const char sinal = desvio < 0 ? '-' : '+';
  desvio = std::llabs(desvio);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02lld:%02lld", d.ano, d.mes, d.dia, d.hora, d.minuto,
                d.segundo, sinal, desvio / 60, desvio % 60);
  return buf;
}

Json aceitar(const fs::path& raiz, std::string_view versao, bool marcou, std::string_view idioma) {
  if (!marcou) throw ErroTermos("marque a caixa \"Li e aceito\"");
  if (versao != VERSAO) throw ErroTermos("os termos mudaram; recarregue a tela (Ctrl+F5) e leia a versão nova");

  std::lock_guard<std::mutex> g(trava_);
  ObjetoLido atual = ler(raiz);
  const Json& r = atual.valor;

  Json historico = Json::array();
  bool historico_perdido = false;
  const Json ant = campo(r, "anteriores");
  if (ant.is_array()) historico = ant;
  else if (!ant.is_null()) historico_perdido = true;  // only a hand-edited record has that

  const Json v = campo(r, "versao");
  if (!v.is_null() && !(v.is_string() && v.get_ref<const std::string&>().empty())) {
    Json e = Json::object();
    e["versao"] = v;
    e["aceito_em"] = campo(r, "aceito_em");
    e["idioma"] = campo(r, "idioma");
    historico.push_back(std::move(e));
  }
  Json ultimos = Json::array();
  const size_t de = historico.size() > MAX_ANTERIORES ? historico.size() - MAX_ANTERIORES : 0;
  for (size_t i = de; i < historico.size(); ++i) ultimos.push_back(historico[i]);

  Json novo = Json::object();
  novo["versao"] = std::string(VERSAO);
  novo["aceito_em"] = _carimbo(plataforma::agora());
  novo["idioma"] = idioma.empty() ? std::string("pt") : prefixo_cp(idioma, 8);
  novo["anteriores"] = std::move(ultimos);

  const fs::path arq = arquivo(raiz);
  // A link is left as it is, the record it points to too: before the
  // unreadable record below is moved aside.
  plataforma::recusar_link(arq, raiz);
  plataforma::criar_pastas(arq.parent_path());
  // A record we could not carry over whole is kept beside the new one.
  if (atual.existe && (!atual.objeto || historico_perdido)) {
    if (auto p = plataforma::separar_ilegivel(arq))
      log_.aviso("termos: o registro anterior foi guardado em " + plataforma::texto_utf8(*p));
  }
  OpcoesJson op;
  op.recuo = 1;
  op.so_ascii = false;
  plataforma::gravar_atomico_sem_link(arq, escrever_json(novo, op), raiz);
  log_.info("termos: versao " + std::string(VERSAO) + " aceita");
  return situacao(raiz);
}

}  // namespace quorvex::termos
