// The portfolio: 1 to 40 tests of the results library together on one time
// line, each at the lot that gives it the drawdown chosen (or at its own
// lot), with the combined drawdown, the correlation of the robots' daily
// results and the equity curves.
import { t, k, num, int, fixo } from '../i18n.js';
import { ler, enviar } from '../api.js';
import { el, srv, trocar, aviso, botao, escolha, tabela, campo, etiqueta } from '../dom.js';
import { escolhidosCarteira, escolherCarteira, cabecalho } from './comum.js';
import { curvas } from './graficos.js';

/**
 * A correlation for reading: a value that rounds to zero (a negative zero
 * among them) reads 0,00, never "-0,00".
 */
export function correlacao(c) {
  return num(typeof c === 'number' && Number(fixo(c, 2)) === 0 ? 0 : c);
}

export default {
  id: 'carteira',
  titulo: k('Carteira'),

  async montar(raiz) {
    const msgs = cabecalho(raiz, t('Carteira'));
    const escolhidos = new Set(escolhidosCarteira());
    const resultado = el('div', { id: 'resultado-carteira' });
    const contador = el('span', { class: 'fraco', id: 'escolhidos' });
    const mostrarContador = () => {
      trocar(contador, t('Testes escolhidos: '), int(escolhidos.size), t(' (de 1 a 40)'));
      escolherCarteira(escolhidos);
    };

    const ddMax = el('input', { type: 'text', class: 'curto', id: 'dd-max', value: '300', inputmode: 'decimal' });
    // The smallest step brokers offer: a test run at 0.01 lot can enter at its own lot.
    const passo = el('input', { type: 'text', class: 'curto', id: 'passo', value: '0.01', inputmode: 'decimal' });
    const metodo = escolha([['risco', t('Mesmo DD para cada robô')], ['atual', t('Lote de cada teste')]], 'risco', { id: 'metodo' });

    raiz.append(
      el('p', { class: 'fraco' }, t('Escolha os testes aprovados abaixo (ou marque-os em Resultados) e monte a carteira.')),
      el(
        'div',
        { class: 'cartao linha' },
        campo(t('DD máximo por robô'), ddMax),
        campo(t('Passo do lote'), passo),
        campo(t('Método'), metodo),
        contador,
        botao(t('Montar a carteira'), async () => {
          const r = await enviar('/api/carteira', { testes: [...escolhidos], dd_max: ddMax.value, passo: passo.value, metodo: metodo.value });
          mostrar(r);
        }, { area: msgs, acao: 'montar' }),
        botao(t('Limpar a escolha'), async () => {
          escolhidos.clear();
          mostrarContador();
          lista.mostrar(aprovados);
        }, { area: msgs, classe: 'leve', acao: 'limpar' }),
      ),
      resultado,
    );

    function mostrar(r) {
      const c = r.carteira || {};
      trocar(
        resultado,
        el(
          'div',
          { class: 'cartao' },
          el('h2', {}, t('Carteira montada')),
          el(
            'div',
            { class: 'linha' },
            el('span', {}, t('Lucro: '), el('strong', {}, num(c.lucro))),
            el('span', {}, t('DD da carteira: '), el('strong', { id: 'dd-carteira' }, num(c.dd))),
            el('span', {}, t('Soma dos DDs dos robôs: '), num(c.soma_dd)),
            el('span', {}, t('Ret/DD: '), num(c.ret_dd)),
            el('span', {}, t('Ret/DD ao ano: '), num(c.ret_dd_ano)),
            el('span', {}, t('PF: '), num(c.pf)),
            el('span', {}, t('Trades: '), int(c.trades)),
          ),
          tabela({
            colunas: [
              { titulo: t('Robô'), valor: (x) => srv(x.teste) },
              { titulo: t('Lote do teste'), valor: (x) => num(x.lote_teste, 2), num: true },
              { titulo: t('Lote na carteira'), valor: (x) => num(x.lote, 2), num: true },
              { titulo: t('DD do teste'), valor: (x) => num(x.dd_teste), num: true },
              { titulo: t('Lucro do teste'), valor: (x) => num(x.lucro_teste), num: true },
              { titulo: t('Ret/DD'), valor: (x) => num(x.ret_dd), num: true },
              { titulo: t('DD na carteira'), valor: (x) => num(x.dd), num: true },
              { titulo: t('Lucro na carteira'), valor: (x) => num(x.lucro), num: true },
              { titulo: '', valor: (x) => (x.acima_do_limite ? etiqueta(t('acima do DD máximo mesmo com o menor lote'), 'atencao') : '') },
            ],
            linhas: r.robos || [],
            porPagina: 40,
          }).no,
          el('h3', {}, t('Curva da carteira')),
          curvas({
            series: [
              { nome: t('Carteira'), pontos: r.curva || [], grossa: true, cor: '#1c2430' },
              ...Object.entries(r.curvas || {}).map(([nome, p]) => ({ nome: srv(nome), pontos: p })),
            ],
            queda: true,
            rotulo: t('Curva da carteira'),
          }),
          el('h3', {}, t('Correlação dos resultados diários')),
          tabela({
            colunas: [
              { titulo: t('Robô'), valor: (x) => srv(x.a) },
              { titulo: t('Robô'), valor: (x) => srv(x.b) },
              { titulo: t('Correlação'), valor: (x) => correlacao(x.c), num: true },
            ],
            linhas: r.correlacao || [],
            porPagina: 30,
            vazio: t('Com um robô só não há correlação.'),
          }).no,
        ),
      );
    }

    const r = await ler('/api/resultados');
    const aprovados = r.aprovados || [];
    const lista = tabela({
      colunas: [
        { titulo: t('Robô'), valor: (l) => el('span', {}, srv(l.robo), l.melhor ? ' ★' : ''), ordem: (l) => l.robo },
        { titulo: t('Bateria'), valor: (l) => srv(l.bateria), ordem: (l) => l.bateria },
        { titulo: t('Ativo'), valor: (l) => srv(l.simbolo) },
        { titulo: t('Trades'), valor: (l) => int(l.trades), num: true },
        { titulo: t('Lucro'), valor: (l) => num(l.lucro), num: true },
        { titulo: t('DD'), valor: (l) => num(l.dd), num: true },
        { titulo: t('Ret/DD ao ano'), valor: (l) => num(l.ret_dd_ano), ordem: (l) => (typeof l.ret_dd_ano === 'number' ? l.ret_dd_ano : null), num: true },
      ],
      linhas: aprovados,
      chave: (l) => l.teste,
      selecao: escolhidos,
      aoMudar: mostrarContador,
      vazio: t('Nenhum teste aprovado pelo seu filtro.'),
    });
    raiz.append(el('h2', {}, t('Testes aprovados')), lista.no);
    mostrarContador();
  },
};
