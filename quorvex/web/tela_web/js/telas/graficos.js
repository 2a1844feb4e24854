// The page's one chart: money curves over time with their axes (values in the
// language's style, dates as dates), an optional drawdown panel under them,
// optional marks on the time line, and a legend. The portfolio, the
// walk-forward result and a test's trades all draw with it. It is drawn as
// SVG elements (never markup) at the width it gets on screen, and drawn again
// when that width changes.
import { t, num, idioma } from '../i18n.js';
import { el } from '../dom.js';

const NS = 'http://www.w3.org/2000/svg';
const CORES = ['#1d4e89', '#1e7a3c', '#b8509a', '#8a6100', '#6b3fa0', '#0f7c86', '#c0561d', '#555f6d'];
const COR_QUEDA = '#a82424';
const DIA = 86400000;

/**
 * A time of a reply as milliseconds (UTC): "2024-03-15", "2024.03.15",
 * "2024-03-15 14:30", a number of milliseconds, or a Date; NaN otherwise.
 */
export function instante(x) {
  if (x instanceof Date) return x.getTime();
  if (typeof x === 'number') return x;
  const m = /^(\d{4})[-.](\d{2})[-.](\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?)?/.exec(String(x ?? ''));
  if (!m) return NaN;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +(m[4] ?? 0), +(m[5] ?? 0), +(m[6] ?? 0));
}

/** The drawdown of a curve at each point: its fall below the highest earlier value (0 counting as one). */
export function quedas(pontos) {
  let pico = 0;
  return pontos.map(([x, y]) => {
    pico = Math.max(pico, y);
    return [x, y - pico];
  });
}

/** Round steps for an axis from `min` to `max`, about `n` of them. */
function marcasValor(min, max, n) {
  if (!(max > min)) {
    const d = Math.abs(min) || 1;
    return marcasValor(min - d / 2, max + d / 2, n);
  }
  const bruto = (max - min) / n;
  const base = 10 ** Math.floor(Math.log10(bruto));
  const passo = [1, 2, 2.5, 5, 10].map((f) => f * base).find((p) => p >= bruto) ?? 10 * base;
  // From the step at or below the lowest value to the one at or above the highest.
  const r = [];
  const ate = Math.ceil(max / passo - 1e-9);
  for (let i = Math.floor(min / passo + 1e-9); i <= ate; i++) r.push(i === 0 ? 0 : i * passo);
  return { marcas: r, passo };
}

/** Dates for the time axis between `de` and `ate` (ms): whole days, months or years. */
function marcasTempo(de, ate, n) {
  const dias = (ate - de) / DIA;
  const r = [];
  if (dias <= 1) return { marcas: [de, ate], formato: { day: '2-digit', month: 'short', hour: '2-digit', minute: '2-digit' } };
  if (dias <= 120) {
    const passo = [1, 2, 7, 14, 30].find((p) => dias / p <= n) ?? 30;
    const d0 = Math.ceil(de / DIA) * DIA;
    for (let v = d0; v <= ate; v += passo * DIA) r.push(v);
    return { marcas: r, formato: { day: '2-digit', month: 'short' } };
  }
  const meses = dias / 30.44;
  const passo = [1, 2, 3, 6, 12, 24, 60, 120].find((p) => meses / p <= n) ?? 120;
  const ini = new Date(de);
  // Month numbers counted from year 0, so that steps fall on quarters, years, even years...
  for (let k = Math.ceil((ini.getUTCFullYear() * 12 + ini.getUTCMonth()) / passo) * passo; ; k += passo) {
    const v = Date.UTC(Math.floor(k / 12), k % 12, 1);
    if (v > ate) break;
    if (v >= de) r.push(v);
  }
  return { marcas: r, formato: passo >= 12 ? { year: 'numeric' } : { month: 'short', year: 'numeric' } };
}

/** A date in the page's language, Latin digits (as its numbers), in UTC as the replies give it. */
function data(ms, formato) {
  try {
    return new Intl.DateTimeFormat(idioma(), { ...formato, timeZone: 'UTC', numberingSystem: 'latn' }).format(new Date(ms));
  } catch {
    return new Date(ms).toISOString().slice(0, 10);
  }
}

function svgEl(nome, atributos = {}, texto = null) {
  const e = document.createElementNS(NS, nome);
  for (const [k, v] of Object.entries(atributos)) e.setAttribute(k, String(v));
  if (texto !== null) e.textContent = texto;
  return e;
}

/** Decimals that show the steps of an axis apart. */
function casasDoPasso(passo) {
  return passo >= 1 ? 0 : Math.min(4, Math.ceil(-Math.log10(passo)));
}

/**
 * Draws one panel (curves or drawdown) into `svg` at `topo`, `altura` high.
 * `series`: [{ pontos: [[ms, y]], cor, grossa, area }].
 */
function painel(svg, { series, de, ate, topo, altura, largura, m, tempo, comDatas, marcas }) {
  const ys = series.flatMap((s) => s.pontos.map((p) => p[1]));
  const { marcas: marcasY, passo } = marcasValor(Math.min(0, ...ys), Math.max(0, ...ys), altura > 150 ? 5 : 3);
  const min = marcasY[0];
  const max = marcasY[marcasY.length - 1];
  const x = (v) => m.e + ((largura - m.e - m.d) * (v - de)) / (ate - de || 1);
  const y = (v) => topo + (altura * (max - v)) / (max - min || 1);
  const casas = casasDoPasso(passo);
  const g = svgEl('g', { class: 'painel' });
  for (const v of marcasY) {
    g.append(svgEl('line', { x1: m.e, x2: largura - m.d, y1: y(v), y2: y(v), class: v === 0 ? 'zero' : 'grade' }));
    g.append(svgEl('text', { x: m.e - 6, y: y(v) + 4, 'text-anchor': 'end', class: 'rotulo-y' }, num(v, casas)));
  }
  for (const v of tempo.marcas) {
    g.append(svgEl('line', { x1: x(v), x2: x(v), y1: topo, y2: topo + altura, class: 'grade' }));
    if (comDatas) g.append(svgEl('text', { x: x(v), y: topo + altura + 16, 'text-anchor': 'middle', class: 'rotulo-x' }, data(v, tempo.formato)));
  }
  for (const mc of marcas) {
    g.append(svgEl('line', { x1: x(mc.x), x2: x(mc.x), y1: topo, y2: topo + altura, class: 'marca' }));
    if (mc.rotulo) g.append(svgEl('text', { x: x(mc.x) + 3, y: topo + 11, 'text-anchor': 'start', class: 'rotulo-marca' }, mc.rotulo));
  }
  g.append(svgEl('rect', { x: m.e, y: topo, width: largura - m.e - m.d, height: altura, class: 'moldura' }));
  series.forEach((s) => {
    const pts = s.pontos.map(([a, b]) => `${x(a).toFixed(1)},${y(b).toFixed(1)}`);
    if (s.area) {
      g.append(svgEl('polygon', {
        points: `${x(s.pontos[0][0]).toFixed(1)},${y(0).toFixed(1)} ${pts.join(' ')} ${x(s.pontos[s.pontos.length - 1][0]).toFixed(1)},${y(0).toFixed(1)}`,
        fill: s.cor, 'fill-opacity': 0.25, stroke: 'none',
      }));
    }
    if (pts.length === 1) g.append(svgEl('circle', { cx: x(s.pontos[0][0]), cy: y(s.pontos[0][1]), r: 3, fill: s.cor }));
    g.append(svgEl('polyline', {
      points: pts.join(' '), fill: 'none', stroke: s.cor, 'stroke-width': s.grossa ? 2.4 : 1.3,
      'stroke-linejoin': 'round', class: 'serie', 'data-pontos': s.pontos.length,
    }));
  });
  svg.append(g);
}

/**
 * A chart of money curves over time. `series`: [{ nome (text or node),
 * pontos: [[time, value]], cor, grossa }]; `queda`: also draw the drawdown
 * of the first series in a panel below; `marcas`: [{ x: time, rotulo }]
 * lines on the time line (window starts, for example); `rotulo`: what the
 * chart shows, for screen readers. Points whose time or value cannot be read
 * are left out. Returns the chart's node (with its legend).
 */
export function curvas({ series, queda = false, marcas = [], rotulo = '' }) {
  const limpas = series
    .map((s, i) => ({
      ...s,
      cor: s.cor || CORES[i % CORES.length],
      pontos: (s.pontos || []).map(([a, b]) => [instante(a), Number(b)]).filter(([a, b]) => Number.isFinite(a) && Number.isFinite(b)),
    }))
    .filter((s) => s.pontos.length);
  if (!limpas.length) return el('p', { class: 'fraco', dataset: { grafico: 'vazio' } }, t('Sem pontos para desenhar.'));
  // The time line spans the points and the marks (a window may start before its first trade closes).
  const marcasLidas = marcas.map((mc) => ({ ...mc, x: instante(mc.x) })).filter((mc) => Number.isFinite(mc.x));
  const tempos = limpas.flatMap((s) => s.pontos.map((p) => p[0]));
  let de = Math.min(...tempos, ...marcasLidas.map((mc) => mc.x));
  let ate = Math.max(...tempos, ...marcasLidas.map((mc) => mc.x));
  if (ate === de) {
    de -= DIA / 2;
    ate += DIA / 2;
  }
  const quedaSerie = queda ? { pontos: quedas(limpas[0].pontos), cor: COR_QUEDA, area: true } : null;
  const legenda = el(
    'ul',
    { class: 'legenda' },
    limpas.map((s) => {
      const amostra = el('span', { class: 'amostra' });
      amostra.style.background = s.cor;
      return el('li', {}, amostra, s.nome ?? '');
    }),
    quedaSerie ? el('li', { dataset: { queda: '' } }, el('span', { class: 'amostra queda' }), t('Drawdown (queda desde o topo)')) : null,
  );
  const figura = el('div', { class: 'figura' });
  let largura = 0;
  const desenhar = (w) => {
    largura = Math.max(320, Math.round(w));
    const m = { e: 74, d: 14, c: 8, b: 26 };
    const alturaCurva = 230;
    const alturaQueda = quedaSerie ? 90 : 0;
    const entre = quedaSerie ? 12 : 0;
    const total = m.c + alturaCurva + entre + alturaQueda + m.b;
    const svg = svgEl('svg', { viewBox: `0 0 ${largura} ${total}`, width: largura, height: total, class: 'grafico-curvas', role: 'img', 'aria-label': rotulo });
    const tempo = marcasTempo(de, ate, Math.max(3, Math.floor(largura / 120)));
    painel(svg, { series: limpas, de, ate, topo: m.c, altura: alturaCurva, largura, m, tempo, comDatas: !quedaSerie, marcas: marcasLidas });
    if (quedaSerie) {
      painel(svg, { series: [quedaSerie], de, ate, topo: m.c + alturaCurva + entre, altura: alturaQueda, largura, m, tempo, comDatas: true, marcas: [] });
    }
    figura.replaceChildren(svg);
  };
  desenhar(900);
  const no = el('div', { class: 'curvas', dataset: { grafico: '' } }, figura, legenda);
  if (typeof ResizeObserver === 'function') {
    const obs = new ResizeObserver(() => {
      const w = figura.clientWidth;
      if (w > 0 && Math.abs(w - largura) > 2) desenhar(w);
    });
    obs.observe(figura);
  }
  return no;
}

