// "Meu filtro": the lower and upper limit of every filterable column, the
// count of tests the limits approve, saving. The screen sends every rule it
// shows (an empty box as null), so its count is the count the Results
// screen shows under the same rules.
import { t, k, int, lerNumero, idioma } from '../i18n.js';
import { ler, enviar } from '../api.js';
import { el, srv, trocar, aviso, botao, tabela, mostrarErro } from '../dom.js';
import { cabecalho } from './comum.js';

function texto(v) {
  if (v === null || v === undefined) return '';
  return idioma() === 'pt' ? String(v).replace('.', ',') : String(v);
}

/** A box's value as the service reads it: a number, null for empty, else the text typed. */
function valorCaixa(c) {
  const n = lerNumero(c.value);
  if (n === null) return null;
  return Number.isNaN(n) ? c.value.trim() : n;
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
      const inp = el('input', { type: 'text', class: 'curto', inputmode: 'decimal', value: texto(valorInicial), dataset: { regra: chave } });
      caixas.set(chave, inp);
      inp.addEventListener('input', () => agendarPrevia());
      return inp;
    };

    const regras = () => {
      const r = {};
      for (const [k, inp] of caixas) r[k] = valorCaixa(inp);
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
          for (const [k, inp] of caixas) inp.value = texto(c.padrao[k] ?? null);
          await previa();
        }, { area: msgs, classe: 'leve', acao: 'padrao' }),
      ),
      contagem,
      tab.no,
    );
    await previa();
  },
};
