// "Meu filtro": the lower and upper limit of every filterable column, the
// count of tests the limits approve, saving. The screen sends every rule it
// shows (an empty box as null), so its count is the count the Results
// screen shows under the same rules. A hit rate is typed and shown in
// percent (50 for 50 %) and sent in the library's unit, a fraction of one
// (0.5), which `filtro.json` keeps.
import { t, k, int, lerNumero, idioma } from '../i18n.js';
import { ler, enviar } from '../api.js';
import { el, srv, trocar, aviso, botao, tabela, mostrarErro } from '../dom.js';
import { cabecalho, FRACOES, emPorcento, dePorcento } from './comum.js';

/** Whether a rule key limits a column kept as a fraction of one. */
function emFracao(chave) {
  return FRACOES.has(chave.replace(/^(min|max)_/, ''));
}

/** The columns the library already keeps in percent (their boxes show the unit, nothing is converted). */
const EM_PORCENTO = new Set(['dd_pct', 'retorno_anual_pct', 'exposicao_pct', 'simetria']);

/** Whether a rule's box is in percent. */
function comPorcento(chave) {
  return emFracao(chave) || EM_PORCENTO.has(chave.replace(/^(min|max)_/, ''));
}

/** A rule's value as its box shows it: fractions in percent, the language's decimal sign. */
function texto(chave, v) {
  if (v === null || v === undefined) return '';
  const x = typeof v === 'number' && emFracao(chave) ? emPorcento(v) : v;
  return idioma() === 'pt' ? String(x).replace('.', ',') : String(x);
}

/** A box's value as the service reads it: a number (a percent back to its fraction), null for empty, else the text typed. */
function valorCaixa(chave, c) {
  const n = lerNumero(c.value);
  if (n === null) return null;
  if (Number.isNaN(n)) return c.value.trim();
  return emFracao(chave) ? dePorcento(n) : n;
}

export default {
  id: 'filtro',
  titulo: k('Meu filtro'),

  async montar(raiz) {
    const msgs = cabecalho(raiz, t('Meu filtro'));
    const c = await ler('/api/filtro');
    const caixas = new Map();
    const contagem = el('div', { id: 'contagem', class: 'aviso info' }, t('Mudou um limite? A contagem aparece aqui.'));

    const caixaPara = (chave, valorInicial) => {
      const inp = el('input', { type: 'text', class: 'curto', inputmode: 'decimal', value: texto(chave, valorInicial), dataset: { regra: chave } });
      caixas.set(chave, inp);
      inp.addEventListener('input', () => agendarPrevia());
      return comPorcento(chave) ? el('span', { class: 'linha' }, inp, el('span', { class: 'unidade', dataset: { unidade: chave } }, '%')) : inp;
    };

    const regras = () => {
      const r = {};
      for (const [k, inp] of caixas) r[k] = valorCaixa(k, inp);
      return r;
    };

    let espera = null;
    let pedido = 0;
    function agendarPrevia() {
      clearTimeout(espera);
      espera = setTimeout(previa, 400);
    }
    async function previa() {
      const meu = ++pedido;
      try {
        const r = await enviar('/api/filtro/previa', { regras: regras() });
        if (meu !== pedido) return;
        contagem.className = 'aviso info';
        trocar(contagem, t('Com estes limites: '), el('strong', { id: 'aprovados' }, int(r.aprovados)), t(' aprovados de '), el('span', { id: 'total' }, int(r.total)), t(' testes.'));
      } catch (e) {
        if (meu !== pedido) return;
        mostrarErro(contagem, e);
        contagem.className = '';
      }
    }

    const tab = tabela({
      colunas: [
        { titulo: t('Coluna'), valor: (x) => el('div', {}, srv(x.nome, 'strong'), el('div', { class: 'fraco pequeno' }, srv(x.coluna))) },
        { titulo: t('Mínimo'), valor: (x) => caixaPara(`min_${x.coluna}`, x.min) },
        { titulo: t('Máximo'), valor: (x) => caixaPara(`max_${x.coluna}`, x.max) },
        { titulo: t('No StrategyQuant X'), valor: (x) => srv(x.sqx) },
        { titulo: t('Como é calculado'), valor: (x) => srv(x.calculo, 'div') },
      ],
      linhas: c.catalogo,
      porPagina: 1000,
    });

    raiz.append(
      el('p', { class: 'fraco' }, t('Deixe vazio para não limitar. O Painel, os Resultados e o agente usam estes limites depois de salvos.')),
      el(
        'div',
        { class: 'linha' },
        botao(t('Contar aprovados'), previa, { area: msgs, classe: 'leve', acao: 'previa' }),
        botao(t('Salvar o filtro'), async () => {
          const r = await enviar('/api/filtro/salvar', { regras: regras() });
          trocar(msgs, aviso('ok', t('Filtro salvo. Aprovados agora: '), int(r.aprovados), t(' de '), int(r.total), t(' testes.')));
        }, { area: msgs, acao: 'salvar' }),
        botao(t('Voltar aos limites de fábrica'), async () => {
          for (const [k, inp] of caixas) inp.value = texto(k, c.padrao[k] ?? null);
          await previa();
        }, { area: msgs, classe: 'leve', acao: 'padrao' }),
      ),
      contagem,
      tab.no,
    );
    await previa();
  },
};
