// What several screens share: the names of the metrics and codes the
// services send, one test's trades with its diagnosis, the explanation by the
// local model, the overfit meter, and the selection of tests for the
// portfolio.
import { t, k, num, int, idioma, fixo } from '../i18n.js';
import { ler, enviar, endereco } from '../api.js';
import { el, srv, trocar, aviso, areaMensagens, botao, janela, pares, tabela, etiqueta, mostrarErro } from '../dom.js';
import { curvas } from './graficos.js';

/**
 * The page's names of the metrics and fields the services send: every column
 * of the results library, the overfit columns and the test's dates.
 */
const NOMES = {
  teste: k('Teste'), robo: k('Robô'), simbolo: k('Ativo'), periodo: k('Período'), bateria: k('Bateria'), modelo: k('Modelo de ticks'),
  parametros: k('Parâmetros'), build_mt5: k('Build do MT5'), servidor: k('Servidor'), relatorio: k('Relatório'),
  trades: k('Trades'), lucro: k('Lucro'), pf: k('PF'), dd: k('DD'), dd_pct: k('DD (%)'), ret_dd: k('Ret/DD'), ret_dd_ano: k('Ret/DD ao ano'),
  anos_negativos: k('Anos negativos'), ganho_medio: k('Ganho médio'), perda_media: k('Perda média'), acerto: k('Acerto (%)'),
  acerto_empate: k('Acerto para empatar (%)'), folga: k('Folga do acerto'), zerados: k('Zerados'), pior_dia: k('Pior dia'),
  swap_total: k('Swap total'), lucro_sem_swap: k('Lucro sem swap'), recente_trades: k('Trades 3 meses'), recente_lucro: k('Lucro 3 meses'),
  recente_ret_dd: k('Ret/DD 3 meses'), recente_pf: k('PF 3 meses'), segundos: k('Duração do teste (s)'), guardado_em: k('Guardado em'),
  rodado_em: k('Rodado em'), overfit: k('Overfit'), overfit_nivel: k('Nível de overfit'),
  overfit_usadas: k('Regras de overfit usadas'), inicio: k('Início'), fim: k('Fim'),
  sharpe: k('Sharpe'), payout: k('Payout'),
  retorno_anual_pct: k('Retorno anual (%)'), cagr_pct: k('CAGR (%)'), cagr_dd: k('CAGR/DD'), ganhos_perdas: k('Ganhos/perdas'),
  r_expectancy: k('Expectativa em R'), barras_media: k('Barras por trade'), barras_ganho: k('Barras por trade ganho'),
  barras_perda: k('Barras por trade perdido'), exposicao_pct: k('Exposição (%)'), simetria: k('Simetria compra x venda (%)'),
  lucro_compra: k('Lucro nas compras'), lucro_venda: k('Lucro nas vendas'),
  estabilidade: k('Estabilidade'), wfe: k('Eficiência do walk-forward (WFE)'), pbo: k('Chance de overfit (PBO)'), janelas: k('Janelas'),
  lucro_oos: k('Lucro fora da amostra'), lucro_is: k('Lucro dentro da amostra'),
};

/**
 * The fields the services send as a fraction of one (0.29 for a 29 % hit
 * rate, 0.25 for a 25 % chance of overfit): the page shows them, and the
 * filter editor takes them, as percents. The library and `filtro.json` keep
 * the fraction.
 */
export const FRACOES = new Set(['acerto', 'acerto_empate', 'folga', 'wfe', 'pbo', 'uso_faixa', 'rank_oos']);

/** A fraction of one as the percent number a person types (0.29 → 29), without binary noise. */
export function emPorcento(v) {
  return Number((Number(v) * 100).toPrecision(12));
}

/** A percent number typed as the fraction the services keep (29 → 0.29). */
export function dePorcento(v) {
  return Number((Number(v) / 100).toPrecision(12));
}

let formatoPorcento = null;

/**
 * The decimal text `texto` ("29.1", "-0.5") divided by 100, exactly, as
 * text ("0.291", "-0.005").
 */
function centesimos(texto) {
  const negativo = texto.startsWith('-');
  const [inteira, fracao = ''] = (negativo ? texto.slice(1) : texto).split('.');
  const i = inteira.padStart(3, '0');
  return `${negativo ? '-' : ''}${i.slice(0, -2)}.${i.slice(-2)}${fracao}`;
}

/**
 * A fraction of one as a percent in the language's style ("29,0%"); "—" when
 * missing. The digits follow the services' rule (the fraction times 100,
 * then `fixo`), so a hit rate reads the same in a table and in a reason.
 */
export function porcento(v, casas = 1) {
  if (v === null || v === undefined || v === '') return '—';
  if (v === 'inf' || v === '-inf') return num(v);
  const n = Number(v);
  if (!Number.isFinite(n)) return String(v);
  if (!formatoPorcento || formatoPorcento.casas !== casas || formatoPorcento.idioma !== idioma()) {
    let f;
    try {
      const pct = new Intl.NumberFormat(idioma(), { style: 'percent', minimumFractionDigits: casas, maximumFractionDigits: casas, numberingSystem: 'latn' });
      // The percent digits already chosen, handed over as the exact fraction they stand for.
      f = (x) => pct.format(centesimos(fixo(x * 100, casas)));
    } catch {
      f = (x) => `${num(x * 100, casas)}%`;
    }
    formatoPorcento = { casas, idioma: idioma(), f };
  }
  return formatoPorcento.f(n);
}

/** A field's value for reading: fractions as percents, the rest as `valor` shows it. */
export function valorCampo(chave, v, casas = 2) {
  if (FRACOES.has(chave) && (typeof v === 'number' || typeof v === 'string')) return porcento(v);
  return valor(v, casas);
}

/** The page's name of a field, or the field's own name (marked as the service's). */
export function nomeCampo(chave) {
  return NOMES[chave] ? t(NOMES[chave]) : srv(chave);
}

const MODELOS = {
  0: k('Todos os ticks (gerados do M1)'),
  1: k('OHLC em M1'),
  2: k('Só preço de abertura'),
  3: k('Cálculos matemáticos'),
  4: k('Todos os ticks reais'),
};

/** The tick models as [value, label] pairs. */
export function opcoesModelo() {
  return Object.entries(MODELOS).map(([k, v]) => [k, `${k} · ${t(v)}`]);
}

/** The name of a tick model number. */
export function nomeModelo(m) {
  if (m === null || m === undefined || m === '') return '—';
  const k = String(Math.round(Number(m)));
  return MODELOS[k] ? `${k} · ${t(MODELOS[k])}` : String(m);
}

const NIVEL_OVERFIT = { baixo: [k('baixo'), 'bom'], medio: [k('médio'), 'atencao'], alto: [k('alto'), 'ruim'], sem_dado: [k('sem dado'), 'neutra'] };

/** The overfit score with its level as a coloured label. */
export function overfitCurto(nota, nivel) {
  const [rot, cls] = NIVEL_OVERFIT[nivel] ?? [null, 'neutra'];
  if (nota === null || nota === undefined) return etiqueta(rot ? t(rot) : '—', 'neutra');
  return etiqueta(`${int(nota)} · ${rot ? t(rot) : nivel}`, cls);
}

const REGRAS_OVERFIT = {
  plato: k('Platô da otimização'), fora_amostra: k('Fora da amostra'), ticks_reais: k('Ticks reais'), wfe: k('Eficiência do walk-forward (WFE)'),
  pbo: k('Chance de overfit (PBO)'), estabilidade: k('Estabilidade dos parâmetros'), trades_parametro: k('Trades por parâmetro otimizado'),
};
const STATUS = { ok: [k('ok'), 'ok'], atencao: [k('atenção'), 'atencao'], falha: [k('falha'), 'falha'], sem_dado: [k('sem dado'), 'neutra'] };

/** A check's status as a coloured label. */
export function status(s) {
  const [rot, cls] = STATUS[s] ?? [null, 'neutra'];
  return etiqueta(rot ? t(rot) : String(s), cls);
}

/** The rule name of an overfit item. */
export function nomeRegra(r) {
  return REGRAS_OVERFIT[r] ? t(REGRAS_OVERFIT[r]) : srv(r);
}

/** The overfit rules whose value is a ratio (a fraction of one): shown in percent. */
const REGRAS_EM_PORCENTO = new Set(['plato', 'fora_amostra', 'ticks_reais', 'wfe', 'pbo', 'estabilidade']);

/** The value of an overfit item for reading: ratios in percent, counts as numbers. */
export function valorRegra(regra, v) {
  if (REGRAS_EM_PORCENTO.has(regra) && typeof v === 'number') return porcento(v);
  return valor(v, 2);
}

const NIVEL_PONTO = { bom: k('bom'), atencao: k('atenção'), ruim: k('ruim'), info: k('info') };

/** The diagnosis points of a test (their titles and texts are the service's). */
export function pontos(lista) {
  return el(
    'div',
    { class: 'pontos' },
    (lista || []).map((p) =>
      el(
        'div',
        { class: `ponto ${p.nivel}` },
        etiqueta(NIVEL_PONTO[p.nivel] ? t(NIVEL_PONTO[p.nivel]) : String(p.nivel), p.nivel === 'atencao' ? 'atencao' : p.nivel),
        ' ',
        srv(p.titulo, 'strong'),
        el('div', {}, srv(p.texto)),
      ),
    ),
  );
}

/** A value of a reply for reading: numbers in the language's style, the rest as the service's text. */
export function valor(v, casas = 2) {
  if (v === null || v === undefined) return '—';
  if (typeof v === 'number' || v === 'inf' || v === '-inf') return num(v, Number.isInteger(v) ? 0 : casas);
  if (typeof v === 'boolean') return v ? t('sim') : t('não');
  if (Array.isArray(v)) return srv(v.map((x) => (typeof x === 'object' ? JSON.stringify(x) : String(x))).join(', '));
  if (typeof v === 'object') return srv(JSON.stringify(v));
  return srv(v);
}

/**
 * An object of a reply as a two-column table, fields by the page's names
 * (`nomes`: more names, field → key, for this table), fractions as percents.
 */
export function tabelaObjeto(obj, nomes = {}) {
  if (!obj || typeof obj !== 'object') return el('p', { class: 'fraco' }, '—');
  return pares(Object.entries(obj).map(([k, v]) => [nomes[k] ? t(nomes[k]) : nomeCampo(k), valorCampo(k, v)]));
}

/** The name of a rule key (min_ or max_ and a column) with its sign: "Trades ≥". */
function nomeLimite(chave) {
  const m = /^(min|max)_(.+)$/.exec(chave);
  if (!m) return [srv(chave), ' ='];
  return [nomeCampo(m[2]), m[1] === 'min' ? ' ≥' : ' ≤'];
}

/** A rule's number as a person reads it: fractions in percent, no needless decimals. */
function numeroLimite(chave, v) {
  const coluna = chave.replace(/^(min|max)_/, '');
  if (typeof v !== 'number') return srv(v);
  if (FRACOES.has(coluna)) return porcento(v, Number.isInteger(emPorcento(v)) ? 0 : 1);
  const casas = Number.isInteger(v) ? 0 : Math.min(4, (String(v).split('.')[1] || '').length);
  return num(v, casas);
}

/**
 * A rule set as the page's words ("Trades ≥ 200 · PF ≥ 1,4"), each rule
 * isolated in the page's own direction, so that a right-to-left language
 * keeps its name (even one that begins with Latin letters, "Ret/DD ..."),
 * sign and number together and in its order; rules without a limit are left
 * out.
 */
export function regrasLegiveis(regras) {
  const partes = Object.entries(regras || {}).filter(([, v]) => v !== null && v !== undefined);
  if (!partes.length) return el('span', { class: 'fraco' }, t('nenhuma regra'));
  const dir = document.documentElement.dir === 'rtl' ? 'rtl' : 'ltr';
  return el(
    'span',
    { class: 'regras', dataset: { regras: '' } },
    partes.map(([k, v], i) => [i ? ' · ' : null, el('bdi', { dir, dataset: { regra: k } }, nomeLimite(k), ' ', numeroLimite(k, v))]),
  );
}

/** A map of input name to value as "name = value" texts. */
export function valores(mapa) {
  if (!mapa || typeof mapa !== 'object') return '';
  return srv(Object.entries(mapa).map(([k, v]) => `${k} = ${v}`).join('; '));
}

/**
 * What tells a test apart from the others of its robot in its battery (the
 * `diferencas` of a reply): the pass it confirms, the symbol, period and
 * dates it was asked with, and the inputs that differ, each part kept whole
 * in the page's own direction; nothing when nothing sets it apart.
 */
export function diferencas(d) {
  if (!d || typeof d !== 'object') return null;
  const partes = [];
  if (typeof d.passe === 'number') partes.push([t('Passe'), ' ', int(d.passe)]);
  for (const c of ['simbolo', 'periodo']) if (d[c] !== undefined) partes.push(srv(d[c]));
  if (d.inicio !== undefined || d.fim !== undefined) partes.push([srv(d.inicio ?? ''), ' – ', srv(d.fim ?? '')]);
  if (d.entradas && typeof d.entradas === 'object') for (const [k, v] of Object.entries(d.entradas)) partes.push(srv(`${k} = ${v}`));
  if (!partes.length) return null;
  const dir = document.documentElement.dir === 'rtl' ? 'rtl' : 'ltr';
  const no = el('span', { class: 'diferencas fraco pequeno', dataset: { diferencas: '' } },
    partes.map((p, i) => [i ? ' · ' : null, el('bdi', { dir }, p)]));
  // Whole on hover where a narrow column cuts it.
  no.title = no.textContent;
  return no;
}

// ----------------------------------------------------------- one test

/**
 * Asks the local model to explain a test; shows its text in `destino`.
 * Without an answer of the model, the rule-based diagnosis still shows (the
 * points that the model would reword), with a line saying that the
 * rewording needs the local model; where the dialog around `destino`
 * already shows those points, only that line and the model's reason.
 */
export async function explicar(teste, destino) {
  trocar(destino, aviso('info', t('Pedindo a explicação à IA local...')));
  let r;
  try {
    r = await enviar('/api/explicar', { teste });
  } catch (e) {
    const semModelo = el(
      'p',
      { class: 'fraco pequeno sem-ia' },
      t('A explicação em texto corrido precisa da IA local (Ollama), que não respondeu; o diagnóstico pelas regras não precisa dela.'),
      ' ',
      el('span', {}, t('Motivo: '), srv(e && e.message !== undefined ? e.message : String(e))),
    );
    const dialogo = destino.closest('[data-trades]');
    if (dialogo && dialogo.querySelector('.pontos')) {
      trocar(destino, el('div', { class: 'explicacao', dataset: { explicacao: teste, regras: '' } }, semModelo));
      return;
    }
    let d;
    try {
      d = await ler('/api/trades', { teste });
    } catch (e2) {
      trocar(destino, aviso('erro', srv(e && e.message !== undefined ? e.message : String(e))), aviso('erro', srv(e2.message)));
      return;
    }
    trocar(
      destino,
      el(
        'div',
        { class: 'explicacao', dataset: { explicacao: teste, regras: '' } },
        el('h3', {}, t('Diagnóstico'), ' · ', srv(teste)),
        pontos(d.diagnostico),
        semModelo,
      ),
    );
    return;
  }
  trocar(
    destino,
    el(
      'div',
      { class: 'explicacao', dataset: { explicacao: teste } },
      el('h3', {}, t('Explicação'), ' · ', srv(teste)),
      srv(r.texto, 'pre'),
      el('p', { class: 'fraco pequeno' }, t('Modelo: '), srv(r.modelo), ' · ', int(r.segundos), t(' s')),
    ),
  );
}

/** The overfit meter of a test in a dialog. */
export async function abrirOverfit(teste) {
  const r = await ler('/api/overfit', { teste });
  janela([
    el('h2', {}, t('Medidor de overfit'), ' · ', srv(r.robo)),
    el('p', {}, t('Nota: '), overfitCurto(r.nota, r.nivel), ' · ', t('Regras usadas: '), int(r.usadas), t(' de '), int(r.total)),
    tabela({
      colunas: [
        { titulo: t('Regra'), valor: (i) => nomeRegra(i.regra) },
        { titulo: t('Valor'), valor: (i) => valorRegra(i.regra, i.valor), num: true },
        { titulo: t('Situação'), valor: (i) => status(i.status) },
        { titulo: t('Peso'), valor: (i) => valor(i.peso), num: true },
      ],
      linhas: r.itens || [],
      porPagina: 20,
    }).no,
    r.walkforward ? el('p', { class: 'fraco' }, t('Walk-forward usado: '), srv(r.walkforward)) : null,
  ]);
}

const LADO = { Compra: k('Compra'), Venda: k('Venda') };
const TIPO = { ganho: k('ganho'), perda: k('perda'), zerado: k('zerado') };

/**
 * The balance curve of a test from its trades (the running total after each
 * trade, from 0 at the first entry) with its drawdown below.
 */
function curvaDosTrades(trades) {
  if (!trades.length) return el('p', { class: 'fraco', dataset: { grafico: 'vazio' } }, t('Este teste não tem trades.'));
  const pontos = [[trades[0].entrada, 0], ...trades.map((l) => [l.saida, l.acumulado])];
  return curvas({ series: [{ nome: t('Resultado acumulado'), pontos, grossa: true }], queda: true, rotulo: t('Curva de saldo e drawdown') });
}

/** One test's trade list, its picture, diagnosis and downloads in a dialog. */
export async function abrirTrades(teste) {
  const r = await ler('/api/trades', { teste });
  const x = r.teste || {};
  const explicacao = el('div', { class: 'area-explicacao' });
  const msgs = areaMensagens();
  const c = r.contagem || {};
  janela(
    [
      el('h2', {}, t('Trades do teste'), ' · ', srv(x.robo)),
      el('p', { class: 'fraco' }, srv(teste)),
      el(
        'div',
        { class: 'grade' },
        ['simbolo', 'periodo', 'bateria', 'inicio', 'fim', 'trades', 'lucro', 'pf', 'dd', 'ret_dd', 'ret_dd_ano', 'anos_negativos', 'acerto', 'recente_ret_dd'].map(
          (k) => el('div', { dataset: { campo: k } }, el('div', { class: 'fraco pequeno' }, nomeCampo(k)), el('div', {}, valorCampo(k, x[k]))),
        ),
        el('div', {}, el('div', { class: 'fraco pequeno' }, nomeCampo('modelo')), el('div', {}, nomeModelo(x.modelo))),
      ),
      el('h3', {}, t('Curva de saldo e drawdown')),
      curvaDosTrades(r.trades || []),
      el('h3', {}, t('Diagnóstico')),
      pontos(r.diagnostico),
      el(
        'p',
        {},
        t('Trades: '), int(c.total), ' · ', t('ganhos: '), int(c.ganho), ' · ', t('perdas: '), int(c.perda), ' · ', t('zerados: '), int(c.zerado),
      ),
      el(
        'div',
        { class: 'linha' },
        botao(t('Explicar'), () => explicar(teste, explicacao), { area: msgs, acao: 'explicar' }),
        el('a', { class: 'botao leve', href: endereco('/api/excel/trades', { teste }), download: '', dataset: { baixar: 'trades' } }, t('Baixar os trades (Excel)')),
      ),
      msgs,
      explicacao,
      tabela({
        colunas: [
          { titulo: '#', valor: (l) => int(l.n), ordem: (l) => l.n, num: true },
          { titulo: t('Entrada'), valor: (l) => l.entrada, ordem: (l) => l.entrada },
          { titulo: t('Saída'), valor: (l) => l.saida, ordem: (l) => l.saida },
          { titulo: t('Lado'), valor: (l) => (LADO[l.lado] ? t(LADO[l.lado]) : srv(l.lado)) },
          { titulo: t('Lote'), valor: (l) => num(l.lote, 2), num: true },
          { titulo: t('Preço de entrada'), valor: (l) => num(l.preco_entrada, 5), num: true },
          { titulo: t('Preço de saída'), valor: (l) => num(l.preco_saida, 5), num: true },
          { titulo: t('Saída por'), valor: (l) => srv(l.saida_por) },
          { titulo: t('Tipo'), valor: (l) => (TIPO[l.tipo] ? t(TIPO[l.tipo]) : srv(l.tipo)) },
          { titulo: t('Resultado'), valor: (l) => num(l.resultado), ordem: (l) => l.resultado, num: true },
          { titulo: t('Acumulado'), valor: (l) => num(l.acumulado), num: true },
        ],
        linhas: r.trades || [],
        porPagina: 100,
        larga: true,
        vazio: t('Este teste não tem trades.'),
      }).no,
    ],
    { larga: true },
  ).caixa.dataset.trades = teste;
}

// -------------------------------------------------- portfolio selection

const CHAVE_CARTEIRA = 'tarvelon.carteira';

/** The tests picked for the portfolio (kept for the visit). */
export function escolhidosCarteira() {
  try {
    const v = JSON.parse(sessionStorage.getItem(CHAVE_CARTEIRA) || '[]');
    return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

/** Replaces the tests picked for the portfolio. */
export function escolherCarteira(ids) {
  try {
    sessionStorage.setItem(CHAVE_CARTEIRA, JSON.stringify([...ids]));
  } catch {
    // no storage: the portfolio screen starts empty
  }
}

/** A heading with the screen's title and its message area. */
export function cabecalho(raiz, titulo, ...extra) {
  const msgs = areaMensagens();
  raiz.append(el('h1', {}, titulo), ...extra, msgs);
  return msgs;
}

/** A count sentence of a reply: the label then the number. */
export function contagem(rotulo, n) {
  return el('span', { class: 'contagem' }, rotulo, int(n));
}
