// What several screens share: the names of the metrics and codes the
// services send, one test's trades with its diagnosis, the explanation by the
// local model, the overfit meter, and the selection of tests for the
// portfolio.
import { t, k, num, int } from '../i18n.js';
import { ler, enviar, endereco } from '../api.js';
import { el, srv, trocar, aviso, areaMensagens, botao, janela, pares, tabela, etiqueta, mostrarErro } from '../dom.js';

/** The page's names of the metrics and fields the services send. */
const NOMES = {
  teste: k('Teste'), robo: k('Robô'), simbolo: k('Ativo'), periodo: k('Período'), bateria: k('Bateria'), modelo: k('Modelo de ticks'),
  trades: k('Trades'), lucro: k('Lucro'), pf: k('PF'), dd: k('DD'), dd_pct: k('DD (%)'), ret_dd: k('Ret/DD'), ret_dd_ano: k('Ret/DD ao ano'),
  anos_negativos: k('Anos negativos'), ganho_medio: k('Ganho médio'), perda_media: k('Perda média'), acerto: k('Acerto (%)'),
  acerto_empate: k('Acerto para empatar (%)'), folga: k('Folga do acerto'), zerados: k('Zerados'), recente_ret_dd: k('Ret/DD 3 meses'),
  recente_pf: k('PF 3 meses'), rodado_em: k('Rodado em'), overfit: k('Overfit'), overfit_nivel: k('Nível de overfit'),
  overfit_usadas: k('Regras de overfit usadas'), inicio: k('Início'), fim: k('Fim'), sharpe: k('Sharpe'), payout: k('Payout'),
  retorno_anual_pct: k('Retorno anual (%)'), cagr_dd: k('CAGR/DD'), ganhos_perdas: k('Ganhos/perdas'), barras_media: k('Barras por trade'),
  estabilidade: k('Estabilidade'), wfe: k('WFE'), pbo: k('PBO'), janelas: k('Janelas'), lucro_oos: k('Lucro fora da amostra'),
  lucro_is: k('Lucro dentro da amostra'),
};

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

/** An object of a reply as a two-column table, fields by the page's names. */
export function tabelaObjeto(obj) {
  if (!obj || typeof obj !== 'object') return el('p', { class: 'fraco' }, '—');
  return pares(Object.entries(obj).map(([k, v]) => [nomeCampo(k), valor(v)]));
}

/** A map of input name to value as "name = value" texts. */
export function valores(mapa) {
  if (!mapa || typeof mapa !== 'object') return '';
  return srv(Object.entries(mapa).map(([k, v]) => `${k} = ${v}`).join('; '));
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
        { titulo: t('Valor'), valor: (i) => valor(i.valor, 4), num: true },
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

/** One test's trade list, diagnosis and downloads in a dialog. */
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
          (k) => el('div', {}, el('div', { class: 'fraco pequeno' }, nomeCampo(k)), el('div', {}, valor(x[k]))),
        ),
        el('div', {}, el('div', { class: 'fraco pequeno' }, nomeCampo('modelo')), el('div', {}, nomeModelo(x.modelo))),
      ),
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
        vazio: t('Este teste não tem trades.'),
      }).no,
    ],
    {},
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
