// The terms of use: the risk notice and the terms, with the box "Li e aceito"
// (the page refuses to go on without it), before anything else; the English text is the binding one, the Portuguese
// one its translation. Also readable later from the link at the bottom of
// every screen (#termos).
import { t, k, idioma } from '../i18n.js';
import { enviar, ler } from '../api.js';
import { el, trocar, aviso, srv, areaMensagens, mostrarErro, caixa } from '../dom.js';
import { markdown } from '../markdown.js';

async function texto(codigo) {
  const r = await fetch(`termos/${codigo}.md`, { cache: 'no-store' });
  if (!r.ok) throw new Error(`termos/${codigo}.md: ${r.status}`);
  return r.text();
}

/** The terms text with a switch between English (binding) and Portuguese. */
async function blocoTexto() {
  // The terms are English or Portuguese: laid out left to right in every language.
  const quadro = el('div', { class: 'texto-termos', tabindex: '0', id: 'texto-termos', dir: 'ltr' });
  const nota = el('p', { class: 'fraco pequeno' });
  const troca = el('button', { type: 'button', class: 'leve mini', id: 'trocar-texto' });
  let atual = idioma() === 'pt' ? 'pt' : 'en';
  async function mostrar() {
    trocar(quadro, markdown(await texto(atual)));
    quadro.dataset.texto = atual;
    quadro.lang = atual;
    trocar(nota, atual === 'en' ? t('Este é o texto que vale (em inglês).') : t('Tradução para o português; o texto que vale é o inglês.'));
    trocar(troca, atual === 'en' ? t('Ver a tradução em português') : t('Ver o texto em inglês (o que vale)'));
  }
  troca.addEventListener('click', async () => {
    atual = atual === 'en' ? 'pt' : 'en';
    await mostrar();
  });
  await mostrar();
  return el('div', {}, el('div', { class: 'linha' }, nota, troca), quadro);
}

function risco() {
  return aviso(
    'atencao',
    el('p', { class: 'risco' }, t('Aviso de risco')),
    el('p', {}, t('Resultados de backtest não garantem resultados futuros. Operar no mercado financeiro pode causar perdas, inclusive maiores que o capital investido.')),
    el('p', {}, t('O Tarvelon só testa robôs no Strategy Tester do MT5 neste PC: ele nunca abre nem fecha operações e não é recomendação de investimento.')),
  );
}

export default {
  id: 'termos',
  titulo: k('Termos de uso'),

  /** The acceptance, shown before any other screen. */
  async aceite(raiz, situacao, pronto) {
    const msgs = areaMensagens();
    const { no: marca, caixa: box } = caixa(t('Li e aceito'), { id: 'aceito' });
    const continuar = el('button', { type: 'button', id: 'aceitar', dataset: { acao: 'aceitar' } }, t('Continuar'));
    continuar.addEventListener('click', async () => {
      msgs.replaceChildren();
      // Refused here, in the page's language, naming the box as it reads.
      if (!box.checked) {
        trocar(msgs, aviso('erro', t('Marque a caixa "Li e aceito" para continuar.')));
        box.focus();
        return;
      }
      continuar.disabled = true;
      try {
        await enviar('/api/termos/aceitar', { versao: situacao.versao, aceito: box.checked, idioma: idioma() });
        pronto();
      } catch (e) {
        mostrarErro(msgs, e);
        continuar.disabled = false;
      }
    });
    trocar(
      raiz,
      el(
        'section',
        { class: 'termos' },
        el('h1', {}, t('Termos de uso')),
        el('p', {}, t('Antes de usar a plataforma, leia o aviso de risco e os termos de uso.')),
        risco(),
        await blocoTexto(),
        el('p', { class: 'fraco pequeno' }, t('Versão dos termos: '), el('span', { id: 'versao-termos' }, srv(situacao.versao))),
        // The box and the button stay in view at the bottom of the window
        // however long the terms are.
        el('div', { class: 'linha aceitar' }, marca, continuar, msgs),
      ),
    );
  },

  /** The terms for reading again, with the date of the acceptance. */
  async montar(raiz) {
    const s = await ler('/api/termos');
    trocar(
      raiz,
      el(
        'section',
        { class: 'termos' },
        el('h1', {}, t('Termos de uso')),
        risco(),
        await blocoTexto(),
        el('p', { class: 'fraco pequeno' }, t('Versão dos termos: '), srv(s.versao)),
        s.aceito ? el('p', { class: 'fraco pequeno' }, t('Aceitos em: '), srv(s.aceito_em)) : null,
      ),
    );
  },
};
