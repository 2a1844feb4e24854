// "Traduções": review of the page's translations, one language at a time:
// every Portuguese text with the translation in use, what looks wrong in it,
// saving a correction or the reviewed mark, undoing it, and the sheet of the
// language as CSV. A saved correction shows after the page is reloaded.
import { t, k, int, IDIOMAS, idioma as idiomaDaTela } from '../i18n.js';
import { ler, enviar, endereco } from '../api.js';
import { el, srv, trocar, aviso, botao, caixa, escolha, campo, tabela, etiqueta } from '../dom.js';
import { cabecalho } from './comum.js';

const PROBLEMAS = {
  sem_traducao: k('sem tradução'),
  espaco: k('falta o espaço do começo ou do fim (o texto se junta com um número)'),
  numeros: k('os números não batem com o português'),
  termo: k('falta um termo que não se traduz (Ret/DD, PF, MT5...)'),
  parenteses: k('os parênteses não fecham como no português'),
  portugues: k('parece ter português sobrando'),
  longo: k('bem mais longo que o português (pode não caber)'),
};

function problema(codigo) {
  return etiqueta(PROBLEMAS[codigo] ? t(PROBLEMAS[codigo]) : codigo, codigo === 'longo' || codigo === 'portugues' ? 'atencao' : 'ruim');
}

const NOMES = new Map(IDIOMAS);

export default {
  id: 'traducoes',
  titulo: k('Traduções'),

  async montar(raiz) {
    cabecalho(raiz, t('Traduções'));
    const resumo = await ler('/api/traducoes/resumo');
    const codigos = Object.keys(resumo);
    const seletor = escolha(codigos.map((c) => [c, NOMES.get(c) ?? c]), codigos.includes(idiomaDaTela()) ? idiomaDaTela() : codigos[0], { id: 'idioma-revisao' });
    const lugar = el('div', { id: 'revisao' });

    raiz.append(
      el('p', { class: 'fraco' }, t('Corrija aqui uma tradução da tela. A correção fica neste PC e vale depois de recarregar a página.')),
      el(
        'div',
        { class: 'cartao' },
        el('h2', {}, t('Todas as línguas')),
        tabela({
          colunas: [
            { titulo: t('Língua'), valor: (c) => NOMES.get(c) ?? c },
            { titulo: t('Textos'), valor: (c) => int(resumo[c].total), num: true },
            { titulo: t('Revisados'), valor: (c) => int(resumo[c].revisados), num: true },
            { titulo: t('Corrigidos'), valor: (c) => int(resumo[c].corrigidos), num: true },
            { titulo: t('Com problema'), valor: (c) => int(resumo[c].com_problema), num: true },
            { titulo: t('Sem tradução'), valor: (c) => int(resumo[c].sem_traducao), num: true },
          ],
          linhas: codigos,
          porPagina: 20,
        }).no,
      ),
      el('div', { class: 'linha' }, campo(t('Língua para revisar'), seletor)),
      lugar,
    );
    seletor.addEventListener('change', () => desenhar(seletor.value));
    await desenhar(seletor.value);

    async function desenhar(idioma) {
      const d = await ler('/api/traducoes', { idioma });
      const { no: noProblemas, caixa: soProblemas } = caixa(t('só com problema'), { id: 'so-problemas' });
      const { no: noNaoRevisados, caixa: soNaoRevisados } = caixa(t('só não revisados'), { id: 'so-nao-revisados' });
      const busca = el('input', { type: 'search', id: 'busca-traducao', placeholder: t('Buscar no texto') });
      const linhaDe = (l) => {
        const texto = el('textarea', { rows: '2', dataset: { pt: l.pt }, value: l.tr ?? '' });
        const { no: noRev, caixa: rev } = caixa(t('revisado'), { checked: !!l.revisado });
        const estado = el('div', { class: 'linha pequeno' });
        const mostrarEstado = () =>
          trocar(
            estado,
            (l.problemas || []).map(problema),
            l.corrigido ? etiqueta(t('corrigido'), 'info') : null,
            l.quando ? el('span', { class: 'fraco' }, srv(l.quando)) : null,
          );
        mostrarEstado();
        const area = el('div');
        return el(
          'div',
          { class: 'coluna', dataset: { linha: String(l.i) } },
          texto,
          l.corrigido && l.fabrica !== null ? el('div', { class: 'fraco pequeno' }, t('De fábrica: '), srv(l.fabrica)) : null,
          estado,
          el(
            'div',
            { class: 'linha' },
            noRev,
            botao(t('Salvar'), async () => {
              const r = await enviar('/api/traducoes/salvar', { idioma, pt: l.pt, texto: texto.value, revisado: rev.checked });
              Object.assign(l, { tr: r.tr, corrigido: r.corrigido, revisado: r.revisado, problemas: r.problemas });
              texto.value = r.tr ?? '';
              mostrarEstado();
              trocar(area, aviso('ok', t('Salvo. Vale depois de recarregar a página.')));
            }, { area, classe: 'mini', acao: 'salvar' }),
            botao(t('Desfazer'), async () => {
              const r = await enviar('/api/traducoes/desfazer', { idioma, pt: l.pt });
              trocar(area, aviso('ok', r.desfeito ? t('Voltou a tradução de fábrica.') : t('Não havia correção para desfazer.')));
              if (r.desfeito) {
                Object.assign(l, { tr: l.fabrica, corrigido: false, revisado: false, quando: null });
                texto.value = l.fabrica ?? '';
                rev.checked = false;
                mostrarEstado();
              }
            }, { area, classe: 'mini leve', acao: 'desfazer' }),
          ),
          area,
        );
      };
      const tab = tabela({
        colunas: [
          { titulo: '#', valor: (l) => int(l.i), num: true },
          { titulo: t('Português'), valor: (l) => srv(l.pt, 'div') },
          { titulo: t('Tradução'), valor: linhaDe },
        ],
        linhas: d.linhas || [],
        porPagina: 25,
      });
      const filtrar = () => {
        const b = busca.value.trim().toLowerCase();
        tab.mostrar(
          (d.linhas || []).filter(
            (l) =>
              (!soProblemas.checked || (l.problemas || []).length) &&
              (!soNaoRevisados.checked || !l.revisado) &&
              (!b || String(l.pt).toLowerCase().includes(b) || String(l.tr ?? '').toLowerCase().includes(b)),
          ),
        );
      };
      for (const c of [soProblemas, soNaoRevisados]) c.addEventListener('change', filtrar);
      busca.addEventListener('input', filtrar);
      const r = d.resumo || {};
      trocar(
        lugar,
        el(
          'div',
          { class: 'cartao' },
          el(
            'div',
            { class: 'linha' },
            el('h2', {}, NOMES.get(idioma) ?? idioma),
            el('span', {}, t('Textos: '), int(r.total), ' · ', t('revisados: '), int(r.revisados), ' · ', t('corrigidos: '), int(r.corrigidos), ' · ', t('com problema: '), int(r.com_problema)),
            el('span', { class: 'espaco' }),
            el('a', { class: 'botao leve', href: endereco('/api/traducoes/csv', { idioma }), download: '', dataset: { baixar: 'csv' } }, t('Baixar a planilha (CSV)')),
            el('button', { type: 'button', class: 'leve', onclick: () => location.reload() }, t('Recarregar a página')),
          ),
          el('div', { class: 'linha' }, noProblemas, noNaoRevisados, busca),
          tab.no,
        ),
      );
    }
  },
};
