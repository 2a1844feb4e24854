// Building the page from code. Nothing is ever set as HTML: every text goes
// in as a text node, so a robot name, a reason or a journal line that holds
// markup stays plain text. Texts that come from the services (their
// sentences, notices, reasons, names) are wrapped by `srv`, which marks them:
// they stay in Portuguese in every language, and each keeps its own
// direction, so that in Arabic or Hebrew a Portuguese sentence, a path or a
// robot name is not reordered by the text around it.
import { t, num } from './i18n.js';

/**
 * An element. `op`: class, text, on<event> handlers, dataset, value, checked,
 * disabled, and any other attribute; children are nodes or texts (null,
 * undefined and false are skipped, arrays flattened).
 */
export function el(tag, op = {}, ...filhos) {
  const e = document.createElement(tag);
  let valor;
  let marcado;
  for (const [k, v] of Object.entries(op)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k === 'dataset') Object.assign(e.dataset, v);
    else if (k === 'value') valor = v;
    else if (k === 'checked') marcado = v;
    else if (k === 'disabled') e.disabled = true;
    else if (k.startsWith('on') && typeof v === 'function') e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v === true ? '' : String(v));
  }
  // An option or a text box may hold a service's name or a typed value:
  // either keeps its own direction inside a right-to-left page.
  if ((tag === 'option' || tag === 'textarea') && !('dir' in op)) e.dir = 'auto';
  anexar(e, filhos);
  if (valor !== undefined) e.value = String(valor);
  if (marcado !== undefined) e.checked = !!marcado;
  return e;
}

function anexar(e, filhos) {
  for (const f of filhos.flat(Infinity)) {
    if (f === null || f === undefined || f === false) continue;
    e.append(f instanceof Node ? f : document.createTextNode(String(f)));
  }
}

/**
 * A service's own text (sentence, notice, reason, name): shown as it came,
 * isolated with its own direction (dir="auto" isolates it from the text
 * around it, so its punctuation and numbers stay where they belong).
 */
export function srv(texto, tag = 'span') {
  return el(tag, { class: 'srv', 'data-srv': '', dir: 'auto' }, texto === null || texto === undefined ? '' : String(texto));
}

/** Empties a node and puts `filhos` in it. */
export function trocar(no, ...filhos) {
  no.replaceChildren();
  anexar(no, filhos);
  return no;
}

/** A message box: `tipo` ok, erro, info or atencao. */
export function aviso(tipo, ...filhos) {
  return el('div', { class: `aviso ${tipo}`, role: tipo === 'erro' ? 'alert' : 'status' }, ...filhos);
}

/**
 * An area where a screen shows the outcome of its actions. It stays in view
 * at the top of the window while the screen scrolls (the style sheet makes
 * it sticky), so a message about a button far down a long table is seen
 * where the trader is; each message in it can be closed.
 */
export function areaMensagens() {
  const area = el('div', { class: 'mensagens', 'aria-live': 'polite' });
  new MutationObserver(() => {
    const a = area.firstElementChild;
    if (a && a.classList.contains('aviso') && !a.querySelector(':scope > .fechar-aviso')) {
      a.prepend(el('button', { type: 'button', class: 'fechar-aviso', title: t('Fechar'), 'aria-label': t('Fechar'), onclick: () => area.replaceChildren() }, '×'));
    }
  }).observe(area, { childList: true });
  return area;
}

/**
 * Brings a message into view when it is not, moving the page as little as
 * possible (a message area stuck at the top is always in view already).
 */
export function aVista(no) {
  if (!no || !no.isConnected || !no.firstChild) return;
  const r = no.getBoundingClientRect();
  const alto = window.innerHeight || document.documentElement.clientHeight;
  if (r.top < 0 || r.bottom > alto) no.scrollIntoView({ block: 'nearest' });
}

/** Shows the service's refusal or failure in `area`, in view. */
export function mostrarErro(area, erro) {
  trocar(area, aviso('erro', srv(erro && erro.message !== undefined ? erro.message : String(erro))));
  aVista(area);
}

/**
 * A button that runs `fn` (async) once per click, disabled meanwhile; a
 * failure is shown in `area` as the service's text. Whatever the action
 * left in `area` (its outcome or its refusal) is brought into view.
 * `desligado`: a reason why the button cannot act now; it is then disabled
 * and the reason is its tooltip and is shown beside it.
 */
export function botao(rotulo, fn, { classe = '', area = null, acao = null, titulo = null, desligado = null } = {}) {
  const b = el('button', { type: 'button', class: classe, dataset: acao ? { acao } : undefined, title: desligado || titulo, disabled: !!desligado }, rotulo);
  b.addEventListener('click', async () => {
    if (b.disabled) return;
    b.disabled = true;
    try {
      if (area) area.replaceChildren();
      await fn();
    } catch (e) {
      if (area) mostrarErro(area, e);
      else console.warn(e);
    } finally {
      b.disabled = false;
      aVista(area);
    }
  });
  if (!desligado) return b;
  return el('span', { class: 'desligado', dataset: acao ? { desligado: acao } : undefined }, b, el('span', { class: 'pequeno fraco motivo-desligado' }, desligado));
}

/** A labelled field around an input or select. */
export function campo(rotulo, controle, dica = null) {
  return el('label', { class: 'campo' }, el('span', {}, rotulo), controle, dica ? el('span', { class: 'pequeno' }, dica) : null);
}

/** A labelled check box. */
export function caixa(rotulo, op = {}) {
  const c = el('input', { type: 'checkbox', ...op });
  return { no: el('label', { class: 'marca' }, c, el('span', {}, rotulo)), caixa: c };
}

/** A select of [value, label] pairs. */
export function escolha(opcoes, valor, op = {}) {
  const s = el('select', op, opcoes.map(([v, r]) => el('option', { value: v }, r)));
  if (valor !== undefined && valor !== null) s.value = String(valor);
  return s;
}

/** A small coloured label. */
export function etiqueta(texto, tipo = 'neutra') {
  return el('span', { class: `etiqueta ${tipo}` }, texto);
}

/**
 * A table cell's plain text (a trade's date, a number) isolated with its own
 * direction: in a right-to-left page "2021.01.04 10:00" stays as it is.
 */
function isolado(v) {
  return typeof v === 'string' ? el('bdi', {}, v) : v;
}

/** A list of key/value pairs as a two-column table. */
export function pares(lista) {
  return el(
    'table',
    { class: 'pares' },
    el('tbody', {}, lista.filter(Boolean).map(([k, v]) => el('tr', {}, el('th', {}, k), el('td', {}, isolado(v))))),
  );
}

// ------------------------------------------------------------------ dialogs

/** The dialogs open, the last opened last. */
const abertas = [];

/**
 * Opens the page's dialog with `conteudo` and buttons; returns { fechar,
 * caixa }. `larga`: a dialog of wide tables, as wide as the window allows. Esc closes the dialog on top, and a change of the address (a
 * menu link, Back) closes them all, so no dialog outlives its screen.
 * `aoFechar` runs once when the dialog closes, however it closed.
 */
export function janela(conteudo, { estreita = false, larga = false, botoes = [], aoFechar = null } = {}) {
  const raiz = document.getElementById('janela');
  const caixaJ = el('div', { class: `caixa${estreita ? ' estreita' : ''}${larga ? ' larga' : ''}`, role: 'dialog', 'aria-modal': 'true', tabindex: '-1' });
  const fundo = el('div', { class: 'fundo' }, caixaJ);
  const registro = {};
  const fechar = () => {
    const i = abertas.indexOf(registro);
    if (i < 0) return;
    abertas.splice(i, 1);
    fundo.remove();
    if (aoFechar) aoFechar();
  };
  registro.fechar = fechar;
  caixaJ.append(...[conteudo].flat().filter(Boolean));
  const linhaBotoes = el('div', { class: 'botoes' }, botoes);
  if (!botoes.length) linhaBotoes.append(el('button', { type: 'button', class: 'leve', dataset: { acao: 'fechar' }, onclick: fechar }, t('Fechar')));
  caixaJ.append(linhaBotoes);
  raiz.append(fundo);
  abertas.push(registro);
  caixaJ.focus({ preventScroll: true });
  return { fechar, caixa: caixaJ };
}

/** Whether a dialog is open (a poll does not redraw under it). */
export function janelaAberta() {
  return abertas.length > 0;
}

/** Closes every open dialog. */
export function fecharJanelas() {
  for (const j of abertas.slice().reverse()) j.fechar();
}

document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || !abertas.length) return;
  e.preventDefault();
  abertas[abertas.length - 1].fechar();
});
// Registered when this module loads, before the screens' own listener: the
// dialogs are gone before the next screen draws.
window.addEventListener('hashchange', fecharJanelas);

/**
 * Asks the user to confirm: resolves true for the confirm button, false for
 * cancel, Esc or leaving the screen. `partes` are the question's nodes or
 * texts.
 */
export function perguntar(partes, { sim = t('Confirmar'), perigo = false } = {}) {
  return new Promise((resolve) => {
    let resposta = false;
    let j;
    const fim = (v) => {
      resposta = v;
      j.fechar();
    };
    j = janela([el('div', { class: 'pergunta' }, partes)], {
      estreita: true,
      aoFechar: () => resolve(resposta),
      botoes: [
        el('button', { type: 'button', class: 'leve', dataset: { acao: 'nao' }, onclick: () => fim(false) }, t('Cancelar')),
        el('button', { type: 'button', class: perigo ? 'perigo' : '', dataset: { acao: 'sim' }, onclick: () => fim(true) }, sim),
      ],
    });
  });
}

// ------------------------------------------------------------------- tables

const NATURAL = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

/** Texts in the order a person expects: lote_2 before lote_10. */
export function ordemNatural(a, b) {
  return NATURAL.compare(String(a ?? ''), String(b ?? ''));
}

/**
 * A table that shows long lists one page at a time and sorts by a click on a
 * column title. `colunas`: [{ titulo, valor: row → text or node, ordem: row
 * → number or text (omitted: not sortable), num: true for right-aligned
 * numbers, fixa: true for the row's actions, kept in view at the end of the
 * line of a wide table }]. `chave`: row → unique id, needed for `selecao` (a
 * Set of ids kept across pages and sorts). `larga`: a table wider than its
 * card: it scrolls inside its card, its header and its `fixa` column in
 * view, its scroll bars within the window. Returns { no, mostrar(linhas, {
 * primeira }) }: `primeira` shows the first page of the new rows.
 */
export function tabela({ colunas, linhas = [], porPagina = 50, chave = null, selecao = null, aoMudar = null, vazio = null, larga = false }) {
  let dados = linhas.slice();
  let pagina = 0;
  let ordem = null;
  let sobe = false;
  const cabeca = el('thead');
  const corpo = el('tbody');
  const tab = el('table', {}, cabeca, corpo);
  const navegacao = el('div', { class: 'paginas' });
  const no = el('div', { class: larga ? 'tabela larga' : 'tabela' }, el('div', { class: 'rolagem' }, tab), navegacao);
  const classe = (c) => [c.num ? 'num' : '', c.fixa ? 'fixa' : ''].join(' ').trim();

  // Two sort keys: missing ones last whichever the direction.
  function comparar(x, y) {
    const nx = x === null || x === undefined || x === '' || (typeof x === 'number' && Number.isNaN(x));
    const ny = y === null || y === undefined || y === '' || (typeof y === 'number' && Number.isNaN(y));
    if (nx || ny) return nx === ny ? 0 : nx ? 1 : -1;
    let c;
    if (typeof x === 'number' && typeof y === 'number') c = x - y;
    else c = ordemNatural(x, y);
    return sobe ? c : -c;
  }

  // Each row's key is taken once, into a plain array, and the rows put in
  // its order (equal keys keep their order).
  function ordenar() {
    const chaves = dados.map((l) => ordem.ordem(l));
    const posicoes = Array.from(dados, (_, i) => i);
    posicoes.sort((a, b) => comparar(chaves[a], chaves[b]) || a - b);
    const antes = dados;
    dados = posicoes.map((i) => antes[i]);
  }

  function desenharCabeca() {
    const tr = el('tr');
    if (selecao) {
      const todos = el('input', { type: 'checkbox', title: t('Marcar esta página'), dataset: { marcar: 'pagina' } });
      todos.addEventListener('change', () => {
        for (const l of paginaAtual()) {
          if (todos.checked) selecao.add(chave(l));
          else selecao.delete(chave(l));
        }
        desenharCorpo();
        if (aoMudar) aoMudar();
      });
      tr.append(el('th', {}, todos));
    }
    for (const c of colunas) {
      const th = el('th', { class: [classe(c), c.ordem ? 'ordena' : ''].join(' ').trim() }, c.titulo);
      if (c === ordem) th.classList.add(sobe ? 'sobe' : 'desce');
      if (c.ordem) {
        th.addEventListener('click', () => {
          if (ordem === c) sobe = !sobe;
          else {
            ordem = c;
            sobe = false;
          }
          ordenar();
          pagina = 0;
          desenharCabeca();
          desenharCorpo();
        });
      }
      tr.append(th);
    }
    trocar(cabeca, tr);
  }

  function paginaAtual() {
    return dados.slice(pagina * porPagina, (pagina + 1) * porPagina);
  }

  function desenharCorpo() {
    const n = Math.max(1, Math.ceil(dados.length / porPagina));
    if (pagina >= n) pagina = n - 1;
    const linhasTr = paginaAtual().map((l) => {
      const tr = el('tr');
      if (selecao) {
        const id = chave(l);
        const c = el('input', { type: 'checkbox', checked: selecao.has(id), dataset: { id } });
        if (selecao.has(id)) tr.classList.add('marcada');
        c.addEventListener('change', () => {
          if (c.checked) selecao.add(id);
          else selecao.delete(id);
          tr.classList.toggle('marcada', c.checked);
          if (aoMudar) aoMudar();
        });
        tr.append(el('td', {}, c));
      }
      for (const col of colunas) tr.append(el('td', { class: classe(col) }, isolado(col.valor(l))));
      return tr;
    });
    if (!linhasTr.length) {
      linhasTr.push(el('tr', {}, el('td', { colspan: colunas.length + (selecao ? 1 : 0), class: 'fraco' }, vazio ?? t('Nada por aqui ainda.'))));
    }
    trocar(corpo, linhasTr);
    const ir = (p) => () => {
      pagina = Math.min(Math.max(0, p), n - 1);
      desenharCorpo();
    };
    trocar(
      navegacao,
      n > 1
        ? [
            el('button', { type: 'button', class: 'leve mini', disabled: pagina === 0, dataset: { pagina: 'primeira' }, onclick: ir(0) }, '«'),
            el('button', { type: 'button', class: 'leve mini', disabled: pagina === 0, dataset: { pagina: 'anterior' }, onclick: ir(pagina - 1) }, '‹'),
            el('span', { class: 'numero', dataset: { paginacao: '' } }, t('Página '), num(pagina + 1, 0), t(' de '), num(n, 0)),
            el('button', { type: 'button', class: 'leve mini', disabled: pagina >= n - 1, dataset: { pagina: 'proxima' }, onclick: ir(pagina + 1) }, '›'),
            el('button', { type: 'button', class: 'leve mini', disabled: pagina >= n - 1, dataset: { pagina: 'ultima' }, onclick: ir(n - 1) }, '»'),
          ]
        : [],
      el('span', { class: 'fraco pequeno' }, t('Linhas: '), num(dados.length, 0)),
    );
  }

  // `primeira`: start again at the first page (a new search, not a refresh).
  function mostrar(novas, { primeira = false } = {}) {
    dados = novas.slice();
    if (primeira) pagina = 0;
    if (ordem) ordenar();
    desenharCabeca();
    desenharCorpo();
  }

  mostrar(dados);
  return { no, mostrar };
}

/** A line chart of [x, y] pairs (x as text labels) drawn as SVG elements. */
export function grafico(series, { altura = 260 } = {}) {
  const NS = 'http://www.w3.org/2000/svg';
  const largura = 900;
  const m = { e: 60, d: 10, c: 10, b: 24 };
  const svg = document.createElementNS(NS, 'svg');
  svg.setAttribute('viewBox', `0 0 ${largura} ${altura}`);
  svg.setAttribute('class', 'grafico');
  svg.setAttribute('preserveAspectRatio', 'none');
  const todos = series.flatMap((s) => s.pontos.map((p) => Number(p[1]))).filter(Number.isFinite);
  const rotulos = [...new Set(series.flatMap((s) => s.pontos.map((p) => String(p[0]))))].sort();
  if (!todos.length || !rotulos.length) return svg;
  const min = Math.min(0, ...todos);
  const max = Math.max(0, ...todos);
  const pos = new Map(rotulos.map((r, i) => [r, i]));
  const x = (r) => m.e + ((largura - m.e - m.d) * pos.get(String(r))) / Math.max(1, rotulos.length - 1);
  const y = (v) => m.c + ((altura - m.c - m.b) * (max - v)) / (max - min || 1);
  const linha = (x1, y1, x2, y2, cls) => {
    const l = document.createElementNS(NS, 'line');
    for (const [k, v] of Object.entries({ x1, y1, x2, y2 })) l.setAttribute(k, v);
    l.setAttribute('class', cls);
    return l;
  };
  const texto = (px, py, s, ancora = 'end') => {
    const e = document.createElementNS(NS, 'text');
    e.setAttribute('x', px);
    e.setAttribute('y', py);
    e.setAttribute('text-anchor', ancora);
    e.textContent = s;
    return e;
  };
  svg.append(linha(m.e, y(0), largura - m.d, y(0), 'eixo'));
  svg.append(texto(m.e - 4, y(max) + 4, num(max, 0)), texto(m.e - 4, y(min), num(min, 0)));
  svg.append(texto(m.e, altura - 6, rotulos[0], 'start'), texto(largura - m.d, altura - 6, rotulos[rotulos.length - 1]));
  const cores = ['#1d4e89', '#1e7a3c', '#a82424', '#8a6100', '#6b3fa0', '#0f7c86', '#b8509a', '#555'];
  series.forEach((s, i) => {
    const p = document.createElementNS(NS, 'polyline');
    p.setAttribute('points', s.pontos.filter((q) => Number.isFinite(Number(q[1]))).map((q) => `${x(q[0])},${y(Number(q[1]))}`).join(' '));
    p.setAttribute('fill', 'none');
    p.setAttribute('stroke', s.cor || cores[i % cores.length]);
    p.setAttribute('stroke-width', s.grossa ? '2.5' : '1.3');
    p.setAttribute('vector-effect', 'non-scaling-stroke');
    svg.append(p);
  });
  return svg;
}
