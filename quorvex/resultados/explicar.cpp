/*
 * Turns the filter's reason texts and a library row's figures into Portuguese sentences for a
 * person. A reason text is split at ";", each part is matched against the two shapes `filtrar`
 * writes, and column keys become catalogue names. From there it becomes either a phrase with the
 * rule alone or one that sets the row's value beside the limit; the second path keeps parsed
 * reasons in a per-object cache, since many rows can share one reason. The diagnosis filters a
 * single row again, then adds graded points from its figures, which are read through `_num` and
 * printed by `_n` and `_pct`.
 */
#include "quorvex/resultados/explicar.hpp"

#include <cmath>
#include <unordered_map>

#include "quorvex/nucleo/erros.hpp"
#include "quorvex/nucleo/numeros.hpp"
#include "quorvex/nucleo/regex.hpp"
#include "quorvex/nucleo/texto.hpp"
#include "quorvex/resultados/biblioteca.hpp"

namespace quorvex::explicar {

namespace {

constexpr const char* TRACO = "—";  // a missing value
constexpr const char* INFINITO = "∞";  // an infinite one
// The library stores infinity as +/-1e12, so a magnitude from 1e11 up is taken as infinite; a real
// figure that large would print as infinity too.
constexpr double LIMITE_INFINITO = 1e11;

// Matches a whole comparison part: "trades < 200" gives the groups "trades", "<" and "200". The
// spaces are required, so this must stay in step with the text `filtrar` writes.
const Regex& padrao_comparacao() {
  static const Regex r(R"(^(\w+) ([<>]) ([-\d.e]+)$)");
  return r;
}

const Regex& padrao_sem_dado() {
  static const Regex r(R"(^sem dado de (\w+)$)");
  return r;
}

/// A row value as a number, NaN kept: numbers as they are, a text that reads
/// as a decimal number as that number, anything else none.
std::optional<double> ler_valor(const Json& linha, std::string_view k) {
  if (!linha.is_object()) return std::nullopt;
  auto it = linha.find(std::string(k));
  if (it == linha.end()) return std::nullopt;
  const Json& v = *it;
  // Tested apart from the numbers, so that true and false read as 1 and 0, as `biblioteca::numero`
  // reads them.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return como_double(v);
  if (v.is_string()) return ler_float(digitos_ascii(v.get_ref<const std::string&>()));
  return std::nullopt;
}

/// A comparison's limit as a number; a limit that is not one is the user's
/// (or a hand-edited rule's) fault and is refused.
double ler_limite(const std::string& limite) {
  auto v = ler_float(digitos_ascii(limite));
  // The pattern lets only "-", digits, "." and "e" through, so no word for
  // infinity can reach here; what does not read is not a number.
  if (!v) throw ErroValor("limite de regra nao e um numero: " + limite);
  return *v;
}

// A column outside the catalogue keeps its key as its name, so a phrase can still be written for
// it.
std::string nome_da_coluna(const std::string& coluna) {
  for (const auto& e : biblioteca::CATALOGO)
    if (e.coluna == coluna) return e.nome;
  return coluna;
}

// Splits "trades < 200; sem dado de pf" into its two reasons, trimmed; empty pieces, as from a
// trailing ";", are dropped. No reason and an empty one both give an empty list.
std::vector<std::string> partes_do_motivo(const std::optional<std::string>& motivo) {
  std::vector<std::string> partes;
  if (!motivo || motivo->empty()) return partes;
  for (const auto& p : dividir(*motivo, ";")) {
    std::string a = aparar(p);
    if (!a.empty()) partes.push_back(std::move(a));
  }
  return partes;
}

/// A rule's limit as a person reads it: six significant digits, no trailing
/// zeros, "," for the point; a fraction column's limit in percent ("50%").
std::string texto_do_limite(double limite, bool fracao) {
  // Six significant digits absorb the binary error of the product: 0.29 * 100 is slightly under 29
  // but prints as "29%".
  if (fracao) return substituir(formato_g(limite * 100.0, 6), ".", ",") + "%";
  return substituir(formato_g(limite, 6), ".", ",");
}

/// The phrase of one part for `motivo_em_texto`.
std::string frase_em_texto(const std::string& parte) {
  if (auto m = padrao_comparacao().procurar(parte)) {
    const double limite = ler_limite(m->grupo(3));
    const std::string t = texto_do_limite(limite, biblioteca::em_fracao(m->grupo(1)));
    // "<" comes from a min_ rule the value fell short of, ">" from a max_ rule it exceeded. For
    // example, "acerto < 0.5" ends in "abaixo de 50%", because `acerto` is a fraction column.
    return nome_da_coluna(m->grupo(1)) + " " + (m->grupo(2) == "<" ? "abaixo de" : "acima de") + " " + t;
  }
  if (auto m = padrao_sem_dado().procurar(parte)) return "sem o dado de " + nome_da_coluna(m->grupo(1));
  // A part of neither shape is passed on word for word rather than lost.
  return parte;
}

// The finite test is needed because infinity equals its own floor.
bool inteiro(double v) { return std::isfinite(v) && v == std::floor(v); }

// One point of the diagnosis. `nivel` is "bom", "atencao", "ruim" or "info".
Json ponto(const char* nivel, std::string titulo, std::string texto) {
  Json p = Json::object();
  p["nivel"] = nivel;
  p["titulo"] = std::move(titulo);
  p["texto"] = std::move(texto);
  return p;
}

}  // namespace

// Formats with "." between thousands and "," for decimals: 1234567.891 with two places becomes
// "1.234.567,89". The sign is set aside first, so that it does not count as a digit when grouping.
std::string _n(std::optional<double> v, int casas) {
  if (!v || std::isnan(*v)) return TRACO;
  if (std::isinf(*v)) return INFINITO;
  const std::string f = fixo(*v, casas);
  size_t i = 0;
  std::string sinal;
  if (!f.empty() && f[0] == '-') {
    sinal = "-";
    i = 1;
  }
  const size_t ponto = f.find('.', i);
  const std::string inteira = f.substr(i, ponto == std::string::npos ? std::string::npos : ponto - i);
  std::string agrupada;
  for (size_t k = 0; k < inteira.size(); ++k) {
    // A separator goes before a digit when the digits left, this one included, are a multiple of
    // three; k > 0 keeps one from leading the number, as in "123".
    if (k > 0 && (inteira.size() - k) % 3 == 0) agrupada.push_back('.');
    agrupada.push_back(inteira[k]);
  }
  std::string r = sinal + agrupada;
  if (ponto != std::string::npos) r += "," + f.substr(ponto + 1);
  return r;
}

// Takes a fraction, not a percentage: 0.285 with one place gives "28,5%". Unlike `_n`, an infinite
// value prints as the dash.
std::string _pct(std::optional<double> v, int casas) {
  if (!v || !std::isfinite(*v)) return TRACO;
  if (casas <= 0) return fixo(arredondar_inteiro(*v * 100.0), 0) + "%";
  return substituir(fixo(*v * 100.0, casas), ".", ",") + "%";
}

// Reads a figure for display: NaN becomes no value, and the stored 1e12 becomes a true infinity
// again, which `_n` prints as its symbol.
std::optional<double> _num(const Json& linha, std::string_view k) {
  auto v = ler_valor(linha, k);
  if (!v || std::isnan(*v)) return std::nullopt;
  if (*v >= LIMITE_INFINITO) return INFINITY;
  if (*v <= -LIMITE_INFINITO) return -INFINITY;
  return v;
}

std::vector<std::string> motivo_em_texto(const std::optional<std::string>& motivo) {
  std::vector<std::string> frases;
  for (const auto& parte : partes_do_motivo(motivo)) frases.push_back(frase_em_texto(parte));
  return frases;
}

std::vector<std::string> motivo_com_valores(const std::optional<std::string>& motivo, const Json& linha) {
  MotivosComValores m;
  // An absent column is answered with null, which `frase` writes as "?". The cache object is
  // local, so its parsed reasons last for this call only.
  return m(motivo, [&](std::string_view coluna) -> Json {
    if (!linha.is_object()) return nullptr;
    auto it = linha.find(std::string(coluna));
    return it == linha.end() ? Json(nullptr) : *it;
  });
}

// Parsed reasons keyed by the whole reason text, holding only what does not depend on a row.
struct MotivosComValores::Lidos {
  std::unordered_map<std::string, std::vector<Parte>> por_motivo;
};

MotivosComValores::MotivosComValores() : lidos_(std::make_unique<Lidos>()) {}
// Defined here, after `Lidos`, because `unique_ptr` needs the complete type to destroy it.
MotivosComValores::~MotivosComValores() = default;

// Parses a reason text once and returns the stored parts afterwards. The reference survives later
// insertions, since `unordered_map` does not move its elements on a rehash, but not the end of
// this object. If a limit does not read, the exception leaves nothing stored for that text.
const std::vector<MotivosComValores::Parte>& MotivosComValores::partes(const std::string& motivo) {
  auto it = lidos_->por_motivo.find(motivo);
  if (it != lidos_->por_motivo.end()) return it->second;
  std::vector<Parte> r;
  for (const auto& parte : partes_do_motivo(motivo)) {
    Parte p;
    auto m = padrao_comparacao().procurar(parte);
    if (!m) {
      // Without a comparison no row value is needed, so the phrase is finished here.
      p.frase = frase_em_texto(parte);
    } else {
      p.comparacao = true;
      p.coluna = m->grupo(1);
      p.limite = ler_limite(m->grupo(3));
      p.nome = nome_da_coluna(p.coluna);
      p.minimo = m->grupo(2) == "<";
      p.fracao = biblioteca::em_fracao(p.coluna);
    }
    r.push_back(std::move(p));
  }
  return lidos_->por_motivo.emplace(motivo, std::move(r)).first->second;
}

std::string MotivosComValores::frase(const Parte& p, const Json& v) {
  std::optional<double> valor;
  if (v.is_boolean()) valor = v.get<bool>() ? 1.0 : 0.0;
  else if (v.is_number()) valor = como_double(v);
  else if (v.is_string()) valor = ler_float(digitos_ascii(v.get_ref<const std::string&>()));
  const char* limite_de = p.minimo ? "mínimo" : "máximo";
  if (p.fracao) {
    // In percent, with the one decimal of the screens' tables.
    std::string t_valor = "?";
    if (valor) t_valor = std::isnan(*valor) ? TRACO : std::isinf(*valor) ? INFINITO : _pct(valor, 1);
    return p.nome + ": " + t_valor + " (" + limite_de + " " + texto_do_limite(p.limite, true) + ")";
  }
  // A missing or infinite value prints as a symbol, so it must not force decimals onto the limit.
  const bool valor_inteiro = !valor || !std::isfinite(*valor) || inteiro(*valor);
  // Value and limit share their number of places: 150 against 200 prints "150 (mínimo 200)", 150.5
  // against 200 prints "150,50 (mínimo 200,00)".
  const int casas = inteiro(p.limite) && valor_inteiro ? 0 : 2;
  const std::string t_valor = valor ? _n(valor, casas) : "?";
  return p.nome + ": " + t_valor + " (" + limite_de + " " + _n(p.limite, casas) + ")";
}

// Points come in a fixed order: the verdict first, then one group per figure, the next step last.
// A group whose figure is missing is left out.
std::vector<Json> diagnostico(const Json& linha, const Json& regras) {
  // 1. The verdict of the user's filter, on this row alone.
  TabelaBiblioteca tabela;
  // `filtrar` skips a rule whose column the table lacks, so the row's own keys decide which rules
  // can apply.
  if (linha.is_object())
    for (auto it = linha.begin(); it != linha.end(); ++it) tabela.colunas.push_back(it.key());
  tabela.linhas.push_back(linha);
  // `filtrar` judges by `regras` as given, whatever the row's `bateria`; `filtrar_tudo` would
  // switch rules for an out-of-sample one.
  const auto filtro = biblioteca::filtrar(tabela, regras);
  std::vector<std::string> motivos;
  if (!filtro.reprovados.linhas.empty()) {
    // Every rejected row carries `motivo`, so this read-only lookup finds its key.
    const Json& m = filtro.reprovados.linhas.front()["motivo"];
    motivos = motivo_em_texto(m.is_string() ? std::optional<std::string>(m.get<std::string>()) : std::nullopt);
  }

  // 2. The values, read once.
  const auto trades = _num(linha, "trades");
  const auto ret_dd_ano = _num(linha, "ret_dd_ano");
  const auto pf = _num(linha, "pf");
  const auto dd = _num(linha, "dd");
  const auto lucro = _num(linha, "lucro");
  const auto anos_negativos = _num(linha, "anos_negativos");
  const auto recente_trades = _num(linha, "recente_trades");
  const auto recente_ret_dd = _num(linha, "recente_ret_dd");
  const auto recente_pf = _num(linha, "recente_pf");
  const auto acerto = _num(linha, "acerto");
  const auto acerto_empate = _num(linha, "acerto_empate");
  const auto ganho_medio = _num(linha, "ganho_medio");
  const auto perda_media = _num(linha, "perda_media");
  const auto zerados = _num(linha, "zerados");
  const std::string T = _n(trades, 0);

  std::vector<Json> pontos;
  if (!motivos.empty())
    pontos.push_back(ponto("ruim", "Não passa no seu filtro", juntar(motivos, "; ") + "."));
  else
    pontos.push_back(ponto("bom", "Passa no seu filtro", "Atende todas as regras do Meu filtro."));

  // This limit of 200 and the 1.4 used below are constants, not read from `regras`; with other
  // rules a row can pass the filter and still get a "ruim" point.
  if (trades) {
    if (*trades < 200)
      pontos.push_back(ponto("ruim", "Poucos trades",
                             T + " trades no período: abaixo de 200, o resultado pode ser sorte."));
    else
      pontos.push_back(ponto("bom", "Trades suficientes", T + " trades no período (mínimo 200)."));
  }

  if (ret_dd_ano) {
    pontos.push_back(ponto(*ret_dd_ano >= 1.4 ? "bom" : "ruim", "Retorno sobre o DD",
                           "Ret/DD " + _n(_num(linha, "ret_dd"), 2) + " no total, " + _n(ret_dd_ano, 2) +
                               " por ano (lucro " + _n(lucro, 2) + " para um DD de " + _n(dd, 2) +
                               "). Referência: 1,4 por ano."));
  }

  if (pf)
    pontos.push_back(ponto(*pf >= 1.4 ? "bom" : "ruim", "Fator de lucro",
                           "PF " + _n(pf, 2) + " (referência: 1,4)."));

  if (anos_negativos) {
    if (*anos_negativos == 0)
      pontos.push_back(ponto("bom", "Nenhum ano negativo", "Todos os anos completos do teste fecharam no positivo."));
    else if (*anos_negativos == 1)
      pontos.push_back(ponto("atencao", "Um ano negativo",
                             "Um ano fechou no negativo (o máximo aceito no seu filtro)."));
    else
      pontos.push_back(ponto("ruim", _n(anos_negativos, 0) + " anos negativos", "Mais de um ano fechou no negativo."));
  }

  if (recente_trades) {
    const std::string RT = _n(recente_trades, 0);
    // Tested before the sign of the return, because under five trades say too little either way.
    if (*recente_trades < 5)
      pontos.push_back(ponto("atencao", "Quase sem trades recentes",
                             "Só " + RT +
                                 " trade(s) nos últimos 3 meses: não dá para ver como está agora."));
    else if (recente_ret_dd && *recente_ret_dd < 0)
      pontos.push_back(ponto("atencao", "Últimos 3 meses no negativo",
                             "Ret/DD " + _n(recente_ret_dd, 2) + " e PF " + _n(recente_pf, 2) + " em " + RT +
                                 " trades. Como o período recente pesa mais, vale acompanhar antes de aumentar o lote."));
    else
      pontos.push_back(ponto("bom", "Últimos 3 meses positivos",
                             "Ret/DD " + _n(recente_ret_dd, 2) + " e PF " + _n(recente_pf, 2) + " em " + RT + " trades."));
  }

  if (acerto && acerto_empate) {
    // Both are fractions: 0.55 against a break-even of 0.42 leaves 0.13, written as "13 pontos".
    const double folga = *acerto - *acerto_empate;
    const std::string base = "Ganho médio " + _n(ganho_medio, 2) + ", perda média " +
                             _n(perda_media, 2) + ". Para empatar, precisa acertar " + _pct(acerto_empate) +
                             " dos trades; acerta " + _pct(acerto);
    if (folga >= 0.1)
      pontos.push_back(ponto("bom", "Boa folga no acerto",
                             base + " (folga de " + fixo(arredondar_inteiro(folga * 100.0), 0) + " pontos)."));
    else if (folga >= 0)
      pontos.push_back(ponto("atencao", "Pouca folga no acerto", base + ": uma piora pequena já zera o lucro."));
    else if (folga < 0)
      pontos.push_back(ponto("ruim", "Acerto abaixo do empate", base + "."));
  }

  // The test for zero trades comes before the division. 45 of 200 is 0.225 and earns the note; 30
  // of 200 is 0.15 and does not.
  if (zerados && *zerados != 0 && trades && *trades != 0 && *zerados / *trades >= 0.2)
    pontos.push_back(ponto("info", "Muitos trades zerados",
                           _n(zerados, 0) + " de " + T +
                               " trades saíram no preço de entrada (stop na entrada). Eles não contam como ganho nem perda."));

  std::vector<std::string> passos;
  const auto modelo = _num(linha, "modelo");
  if (modelo && *modelo == MODELO_M1) passos.push_back("confirmar em ticks reais (este teste foi em M1)");
  // Both branches add a step, so the final point always has text.
  if (!motivos.empty()) {
    passos.push_back("comparar com outras versões do robô em Resultados (aba Reprovados mostra o motivo de cada uma)");
  } else {
    passos.push_back("rodar um walk-forward para ver se os parâmetros se sustentam fora da amostra");
    passos.push_back("se continuar bom, colocar na Carteira para ver o lote pelo risco");
  }
  std::string proximo = juntar(passos, "; ");
  // Capitalises the first step, whichever it is, and touches only a plain a-z byte, so a
  // multi-byte UTF-8 letter would not be broken.
  if (!proximo.empty() && proximo[0] >= 'a' && proximo[0] <= 'z') proximo[0] = static_cast<char>(proximo[0] - 'a' + 'A');
  pontos.push_back(ponto("info", "Próximo passo sugerido", proximo + "."));
  return pontos;
}

}  // namespace quorvex::explicar
