// Stand-in for the companion robot CorvathPro ("Ostrivel"), which guards live
// accounts from inside the trader's MT5 terminals and shares one folder with
// the system. Tests start it as
//
//   corvathpro <companion folder> <scenario.json>
//
// and it keeps its side of the folder alive the way the robot does:
//   - rewrites status_<login>.json of every account (one step, so a reader
//     never sees half) every `intervalo_s`;
//   - keeps instancias/<arquivo> of every instance seen: one line
//     "conta;corretora;mt5;grafico;inicio;visto", `visto` the current time
//     (or 120 s back, fixed, for a stopped one);
//   - writes diario_<login>.csv at the start (";" separated, every field
//     quoted, so line breaks inside a message survive) and appends one entry
//     per command it applies;
//   - picks up comandos/*.cmd and comandos/*.txt (never the temporary
//     siblings, whose names start with "."), records each line in the
//     record file as "<file name> TAB <line>", and answers
//     respostas/<same name>.txt as its reply mode says;
//   - applies LIBERAR;<magic>, MULTIPLO;<magic>;<valor> and DESTRAVAR_CONTA
//     to its status, refusing them by its own rules (a robot that is not
//     blocked, a robot whose `liberavel` is false, an account not locked);
//   - drops the report-open requests of the scenario into abrir/ once, at
//     the start;
//   - ends by itself after `vida_max_s`, or as soon as the file PARAR
//     appears in the folder.
//
// Scenario (JSON object; every key optional):
//   "intervalo_s": 0.5          seconds between two rewrites of the status
//   "vida_max_s": 60            lifetime limit
//   "contas": [status, ...]     the status records, each with conta.login
//   "instancias": [{"arquivo", "conta", "corretora", "mt5", "grafico",
//                   "inicio", "parado"}]
//   "diario": {"<login>": [[field, ...], ...]}   first row: the header
//   "respostas": {"LIBERAR"|"MULTIPLO"|"DESTRAVAR_CONTA"|"*": mode}
//        mode: "ok" (apply, "OK;<message>"), "erro" (do not apply,
//        "ERRO;recusado pelo substituto"), "bom" (as ok, the reply with a
//        byte-order mark and a trailing CR LF), "atraso" (as ok, the reply
//        written `atraso_s` later), "nunca" (apply nothing, never reply);
//        the default is "ok"
//   "atraso_s": 1.0
//   "abrir": [{"arquivo": "1.txt", "conteudo": "..."}]  "{pasta}" in the
//        content is replaced by the companion folder
//   "registro": path of the record file (default:
//        <folder>/substituto_recebidos.txt)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/nucleo/json.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/plataforma.hpp"
#include "quorvex/nucleo/texto.hpp"

using namespace quorvex;
namespace fs = std::filesystem;

namespace {

double agora() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string campo_csv(const std::string& s) { return "\"" + substituir(s, "\"", "\"\"") + "\""; }

std::string linha_csv(const std::vector<std::string>& campos) {
  std::string l;
  for (size_t i = 0; i < campos.size(); ++i) {
    if (i) l += ';';
    l += campo_csv(campos[i]);
  }
  return l + "\r\n";
}

std::string texto(const Json& v) { return v.is_string() ? v.get<std::string>() : escrever_json(v); }

struct Substituto {
  fs::path pasta;
  Json cenario;
  std::map<std::string, Json> contas;  // login -> status
  std::set<std::string> vistos;        // command files already handled
  struct Pendente {
    double quando;
    fs::path arquivo;
    std::string texto;
  };
  std::vector<Pendente> pendentes;
  fs::path registro;

  std::string modo(const std::string& comando) const {
    const Json& r = cenario.value("respostas", Json::object());
    if (r.contains(comando)) return r[comando].get<std::string>();
    if (r.contains("*")) return r["*"].get<std::string>();
    return "ok";
  }

  void gravar_status() {
    for (auto& [login, c] : contas)
      plataforma::gravar_atomico(pasta / ("status_" + login + ".json"), escrever_json(c, {.so_ascii = false}));
  }

  void gravar_instancias(double inicio_processo) {
    for (const Json& i : cenario.value("instancias", Json::array())) {
      double visto = i.value("parado", false) ? inicio_processo - 120 : agora();
      std::string l = texto(i["conta"]) + ";" + i.value("corretora", "Corretora") + ";" + i.value("mt5", "MT5") +
                      ";" + i.value("grafico", "EURUSD,H1") + ";" + std::to_string(i.value("inicio", 100)) + ";" +
                      std::to_string(static_cast<long long>(visto));
      plataforma::gravar_atomico(pasta / "instancias" / i["arquivo"].get<std::string>(), l + "\r\n");
    }
  }

  void anotar_diario(const std::string& login, const std::string& magic, const std::string& mensagem) {
    std::string data = plataforma::formatar_hora_local(agora(), "%Y.%m.%d %H:%M:%S");
    const fs::path arquivo = pasta / ("diario_" + login + ".csv");
    if (!fs::exists(arquivo)) plataforma::acrescentar_arquivo(arquivo, linha_csv({"data", "nivel", "magic", "mensagem"}));
    plataforma::acrescentar_arquivo(arquivo, linha_csv({data, "INFO", magic, mensagem}));
  }

  Json* robo(Json& c, const std::string& magic) {
    if (!c.contains("robos")) return nullptr;
    for (Json& r : c["robos"])
      if (texto(r["magic"]) == magic) return &r;
    return nullptr;
  }

  // Applies one command; answers the reply.
  std::string aplicar(const std::string& login, const std::string& linha) {
    auto partes = dividir(linha, ";");
    auto it = contas.find(login);
    if (it == contas.end()) return "ERRO;conta " + login + " não está neste Ostrivel";
    Json& c = it->second;
    if (partes[0] == "DESTRAVAR_CONTA") {
      if (!c["trava"].value("travada", false)) return "ERRO;a conta não está travada";
      c["trava"]["travada"] = false;
      c["trava"]["motivo"] = "";
      anotar_diario(login, "0", "Conta destravada\npor comando confirmado");
      return "OK;conta destravada";
    }
    if (partes.size() < 2) return "ERRO;comando incompleto";
    Json* r = robo(c, partes[1]);
    if (!r) return "ERRO;robô " + partes[1] + " não existe nesta conta";
    if (partes[0] == "LIBERAR") {
      if (r->value("estado", "") != "bloqueado") return "ERRO;robô " + partes[1] + " não está bloqueado";
      if (!r->value("liberavel", true))
        return "ERRO;aguarde " + texto(c["regras"].value("horas_espera", Json(24))) + " h depois do bloqueio";
      (*r)["estado"] = "ok";
      (*r)["motivo"] = "";
      (*r)["bloqueado_em"] = "";
      (*r)["dd_max"] = 0;
      (*r)["pct_limite"] = 0;
      anotar_diario(login, partes[1], "Robô liberado\npor comando confirmado");
      return "OK;robô " + partes[1] + " liberado";
    }
    if (partes[0] == "MULTIPLO" && partes.size() >= 3) {
      auto v = ler_float(partes[2]);
      if (!v) return "ERRO;múltiplo ilegível";
      double padrao = c["regras"].value("multiplo_dd", 1.0);
      double m = *v == 0 ? padrao : *v;
      (*r)["multiplo_cliente"] = *v;
      (*r)["multiplo"] = m;
      double bt = r->value("lote_backtest", 0.0), at = r->value("lote_atual", 0.0);
      double escala = bt > 0 && at > 0 ? at / bt : 1;
      double limite = r->value("dd_backtest", 0.0) * escala * m;
      (*r)["limite"] = limite;
      if (limite > 0) (*r)["pct_limite"] = r->value("dd_max", 0.0) / limite * 100;
      anotar_diario(login, partes[1], "Múltiplo " + fixo(m, 2) + "\npor comando confirmado");
      return "OK;múltiplo do robô " + partes[1] + " agora " + fixo(m, 2);
    }
    return "ERRO;comando desconhecido";
  }

  void ver_comandos() {
    std::error_code ec;
    fs::directory_iterator it(pasta / "comandos", ec), fim;
    std::vector<fs::path> novos;
    for (; !ec && it != fim; it.increment(ec)) {
      std::string nome = it->path().filename().string();
      if (nome.empty() || nome[0] == '.' || vistos.count(nome)) continue;
      if (!termina_sem_caixa(nome, ".cmd") && !termina_sem_caixa(nome, ".txt")) continue;
      novos.push_back(it->path());
    }
    std::sort(novos.begin(), novos.end());
    for (const auto& arquivo : novos) {
      std::string nome = arquivo.filename().string();
      std::string linha;
      try {
        linha = plataforma::ler_arquivo(arquivo);
      } catch (const std::exception&) {
        continue;
      }
      vistos.insert(nome);
      while (!linha.empty() && (linha.back() == '\n' || linha.back() == '\r')) linha.pop_back();
      plataforma::acrescentar_arquivo(registro, nome + "\t" + linha + "\n");
      std::string login = nome.substr(0, nome.find('_'));
      std::string comando = linha.substr(0, linha.find(';'));
      const std::string m = modo(comando);
      if (m == "nunca") continue;
      std::string resposta = m == "erro" ? "ERRO;recusado pelo substituto" : aplicar(login, linha);
      if (m == "bom") resposta = "\xEF\xBB\xBF" + resposta + "\r\n";
      fs::path destino = pasta / "respostas" / (arquivo.stem().string() + ".txt");
      if (m == "atraso") {
        pendentes.push_back({agora() + cenario.value("atraso_s", 1.0), destino, resposta});
      } else {
        plataforma::gravar_atomico(destino, resposta);
      }
      gravar_status();
    }
    for (auto p = pendentes.begin(); p != pendentes.end();) {
      if (agora() >= p->quando) {
        plataforma::gravar_atomico(p->arquivo, p->texto);
        p = pendentes.erase(p);
      } else {
        ++p;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "uso: corvathpro <pasta> <cenario.json>\n");
    return 2;
  }
  try {
    Substituto s;
    s.pasta = argv[1];
    s.cenario = ler_json_arquivo(argv[2]);
    s.registro = s.cenario.contains("registro") ? fs::path(s.cenario["registro"].get<std::string>())
                                                 : s.pasta / "substituto_recebidos.txt";
    const double inicio = agora();
    const double vida = s.cenario.value("vida_max_s", 60.0);
    const double intervalo = s.cenario.value("intervalo_s", 0.5);
    plataforma::criar_pastas(s.pasta / "comandos");
    plataforma::criar_pastas(s.pasta / "respostas");
    for (const Json& c : s.cenario.value("contas", Json::array())) s.contas[texto(c["conta"]["login"])] = c;
    const Json diarios = s.cenario.value("diario", Json::object());
    for (auto& [login, linhas] : diarios.items()) {
      std::string t;
      for (const Json& l : linhas) {
        std::vector<std::string> campos;
        for (const Json& f : l) campos.push_back(texto(f));
        t += linha_csv(campos);
      }
      plataforma::gravar_atomico(s.pasta / ("diario_" + login + ".csv"), t);
    }
    for (const Json& a : s.cenario.value("abrir", Json::array()))
      plataforma::gravar_atomico(s.pasta / "abrir" / a["arquivo"].get<std::string>(),
                                 substituir(a["conteudo"].get<std::string>(), "{pasta}", s.pasta.string()));
    s.gravar_status();
    s.gravar_instancias(inicio);
    double proxima = agora() + intervalo;
    while (agora() - inicio < vida && !fs::exists(s.pasta / "PARAR")) {
      s.ver_comandos();
      if (agora() >= proxima) {
        s.gravar_status();
        s.gravar_instancias(inicio);
        proxima = agora() + intervalo;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvathpro: %s\n", e.what());
    return 1;
  }
  return 0;
}
