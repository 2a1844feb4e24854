// A small Markdown renderer for the terms texts: headings, paragraphs, lists,
// quotes, rules, **bold**, *italic* and `code`. It builds elements and text
// nodes only; anything else (HTML tags, links) stays visible as plain text.
import { el } from './dom.js';

/** Inline marks of one line as nodes. */
function emLinha(texto) {
  const nos = [];
  const re = /(\*\*([^*]+)\*\*|__([^_]+)__|\*([^*\s][^*]*)\*|_([^_\s][^_]*)_|`([^`]+)`)/g;
  let ultimo = 0;
  for (const m of texto.matchAll(re)) {
    if (m.index > ultimo) nos.push(texto.slice(ultimo, m.index));
    if (m[2] !== undefined || m[3] !== undefined) nos.push(el('strong', {}, m[2] ?? m[3]));
    else if (m[4] !== undefined || m[5] !== undefined) nos.push(el('em', {}, m[4] ?? m[5]));
    else nos.push(el('code', {}, m[6]));
    ultimo = m.index + m[0].length;
  }
  if (ultimo < texto.length) nos.push(texto.slice(ultimo));
  return nos;
}

/** The Markdown text as a list of block elements. */
export function markdown(fonte) {
  const linhas = String(fonte).replace(/\r\n?/g, '\n').split('\n');
  const blocos = [];
  let paragrafo = [];
  let lista = null;
  let citacao = [];

  const fecharParagrafo = () => {
    if (paragrafo.length) blocos.push(el('p', {}, emLinha(paragrafo.join(' '))));
    paragrafo = [];
  };
  const fecharLista = () => {
    if (lista) blocos.push(lista);
    lista = null;
  };
  const fecharCitacao = () => {
    if (citacao.length) blocos.push(el('blockquote', {}, el('p', {}, emLinha(citacao.join(' ')))));
    citacao = [];
  };
  const fecharTudo = () => {
    fecharParagrafo();
    fecharLista();
    fecharCitacao();
  };

  for (const bruta of linhas) {
    const linha = bruta.trimEnd();
    let m;
    if (linha.trim() === '') {
      fecharTudo();
    } else if ((m = /^(#{1,6})\s+(.*)$/.exec(linha))) {
      fecharTudo();
      blocos.push(el(`h${Math.min(6, m[1].length + 1)}`, {}, emLinha(m[2])));
    } else if (/^(-{3,}|\*{3,}|_{3,})$/.test(linha.trim())) {
      fecharTudo();
      blocos.push(el('hr'));
    } else if ((m = /^\s*[-*+]\s+(.*)$/.exec(linha))) {
      fecharParagrafo();
      fecharCitacao();
      if (!lista || lista.tagName !== 'UL') {
        fecharLista();
        lista = el('ul');
      }
      lista.append(el('li', {}, emLinha(m[1])));
    } else if ((m = /^\s*\d+[.)]\s+(.*)$/.exec(linha))) {
      fecharParagrafo();
      fecharCitacao();
      if (!lista || lista.tagName !== 'OL') {
        fecharLista();
        lista = el('ol');
      }
      lista.append(el('li', {}, emLinha(m[1])));
    } else if ((m = /^>\s?(.*)$/.exec(linha))) {
      fecharParagrafo();
      fecharLista();
      citacao.push(m[1]);
    } else if (lista && /^\s{2,}\S/.test(bruta)) {
      // a continuation line of the last list item
      lista.lastElementChild.append(' ', ...emLinha(linha.trim()));
    } else {
      fecharLista();
      fecharCitacao();
      paragrafo.push(linha.trim());
    }
  }
  fecharTudo();
  return blocos;
}
