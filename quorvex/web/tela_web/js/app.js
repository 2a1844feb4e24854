// The single-page interface: picks the language, asks for the terms of use
// before anything else, then shows one screen at a time, chosen by the
// address's "#" part.
import { carregar, idioma, idiomaEscolhido, IDIOMAS, lembrarIdioma, t } from './i18n.js';
import { ler } from './api.js';
import { el, trocar, aviso, srv } from './dom.js';
import termos from './telas/termos.js';
import painel from './telas/painel.js';
import resultados from './telas/resultados.js';
import filtro from './telas/filtro.js';
import carteira from './telas/carteira.js';
import lixeira from './telas/lixeira.js';
import novo from './telas/novo.js';
import varios from './telas/varios.js';
import walkforward from './telas/walkforward.js';
import robos from './telas/robos.js';
import pc from './telas/pc.js';
import preparar from './telas/preparar.js';
import conta from './telas/conta.js';
import corvath from './telas/corvath.js';
import traducoes from './telas/traducoes.js';
import atualizacao from './telas/atualizacao.js';

const TELAS = [painel, resultados, filtro, carteira, lixeira, novo, varios, walkforward, robos, pc, preparar, conta,
  corvath, traducoes, atualizacao];

let desmontar = null;

async function escolherIdioma() {
  const escolhido = idiomaEscolhido();
  if (escolhido) return escolhido;
  try {
    const r = await ler('/api/idioma_padrao');
    if (r && typeof r.idioma === 'string') return r.idioma;
  } catch {
    // no default recorded: Portuguese
  }
  return 'pt';
}

function seletorIdioma() {
  const s = el('select', { id: 'idioma', 'aria-label': t('Idioma') }, IDIOMAS.map(([c, nome]) => el('option', { value: c }, nome)));
  s.value = idioma();
  s.addEventListener('change', () => {
    lembrarIdioma(s.value);
    location.reload();
  });
  return el('label', { class: 'idioma' }, el('span', {}, t('Idioma')), s);
}

function topo(comMenu) {
  const nav = comMenu
    ? el('nav', { 'aria-label': t('Telas') }, TELAS.map((tela) => el('a', { href: `#${tela.id}`, dataset: { tela: tela.id } }, t(tela.titulo))))
    : null;
  const termosLink = comMenu ? el('a', { href: '#termos', class: 'termos-link', dataset: { tela: 'termos' } }, t('Termos de uso')) : null;
  trocar(document.getElementById('topo'), el('span', { class: 'marca' }, t('Tarvelon')), nav, el('span', { class: 'espaco' }), termosLink, seletorIdioma());
}

function telaAtual() {
  const id = decodeURIComponent(location.hash.replace(/^#/, '')).split('/')[0];
  if (id === termos.id) return termos;
  return TELAS.find((tela) => tela.id === id) ?? painel;
}

async function mostrarTela() {
  if (desmontar) {
    try {
      desmontar();
    } catch (e) {
      console.warn(e);
    }
    desmontar = null;
  }
  const tela = telaAtual();
  for (const a of document.querySelectorAll('#topo nav a')) a.classList.toggle('atual', a.dataset.tela === tela.id);
  // The menu is one line that scrolls sideways where a language's names are
  // longer than the window: the current screen's name is kept in sight.
  const atual = document.querySelector('#topo nav a.atual');
  if (atual) atual.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  const raiz = document.getElementById('tela');
  raiz.replaceChildren();
  raiz.dataset.tela = tela.id;
  document.title = `${t(tela.titulo)} · ${t('Tarvelon')}`;
  try {
    desmontar = (await tela.montar(raiz)) || null;
  } catch (e) {
    trocar(raiz, el('h1', {}, t(tela.titulo)), aviso('erro', srv(e.message)));
  }
}

async function iniciar() {
  await carregar(await escolherIdioma());
  let situacao;
  try {
    situacao = await ler('/api/termos');
  } catch (e) {
    topo(false);
    trocar(document.getElementById('tela'), aviso('erro', srv(e.message)));
    return;
  }
  if (!situacao.aceito) {
    topo(false);
    const raiz = document.getElementById('tela');
    raiz.dataset.tela = 'aceite';
    document.title = `${t('Termos de uso')} · ${t('Tarvelon')}`;
    await termos.aceite(raiz, situacao, () => location.reload());
    return;
  }
  topo(true);
  window.addEventListener('hashchange', mostrarTela);
  await mostrarTela();
}

iniciar();
