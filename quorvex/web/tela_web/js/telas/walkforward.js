// Walk-forward: the saved plans with their progress; "Escolher por janela"
// (one parameter set per window, out-of-sample confirmations queued); the
// result (summary, verdict, stability, windows, curve, report); the chosen
// set in real ticks; deleting a plan with its batteries.
import { t, k, num, int, plural } from '../i18n.js';
import { ler, enviar } from '../api.js';
import { el, srv, trocar, aviso, botao, tabela, perguntar, janela, etiqueta } from '../dom.js';
import { cabecalho, tabelaObjeto, valores, status, nomeRegra, overfitCurto, valor, valorRegra, porcento } from './comum.js';
import { curvas } from './graficos.js';

const ETAPAS = {
  sem_testes: [k('sem testes na fila'), 'neutra'],
  otimizando: [k('otimizando'), 'info'],
  escolher: [k('pronto para escolher por janela'), 'atencao'],
  confirmando: [k('confirmando fora da amostra'), 'info'],
  pronto: [k('pronto'), 'ok'],
};

/** The verdict's levels: its words, its colour, and what it means for the trader. */
const VEREDITO = {
  passou: [k('passou'), 'ok', k('As regras do walk-forward passaram: os parâmetros escolhidos se sustentaram fora da amostra.')],
  atencao: [k('atenção'), 'atencao', k('Uma regra falhou ou ficou perto do limite: veja cada regra abaixo antes de usar os parâmetros.')],
  nao_passou: [k('não passou'), 'ruim', k('Duas ou mais regras falharam, ou fora da amostra não houve lucro: os parâmetros não se sustentaram.')],
  parcial: [k('parcial'), 'atencao', k('Nem todas as confirmações fora da amostra terminaram: o veredito ainda pode mudar.')],
  sem_dado: [k('sem dado'), 'neutra', k('Ainda não há o que julgar: espere as otimizações e use "Escolher por janela".')],
};

/** The verdict's rules (their values: ratios in percent, Ret/DD and PF as numbers). */
const REGRAS_VEREDITO = {
  wfe: k('Eficiência do walk-forward (WFE)'),
  pbo: k('Chance de overfit (PBO)'),
  janelas: k('Janelas com lucro fora da amostra'),
  oos_ret_dd: k('Ret/DD fora da amostra'),
  oos_pf: k('PF fora da amostra'),
};
const VEREDITO_EM_PORCENTO = new Set(['wfe', 'pbo', 'janelas']);

/** The summary's fields by the page's names. */
const NOMES_RESUMO = {
  janelas: k('Janelas'),
  janelas_com_escolha: k('Janelas com escolha'),
  janelas_oos_positivas: k('Janelas com lucro fora da amostra'),
  oos_trades: k('Trades fora da amostra'),
  oos_lucro: k('Lucro fora da amostra'),
  oos_dd: k('DD fora da amostra'),
  oos_ret_dd: k('Ret/DD fora da amostra'),
  oos_pf: k('PF fora da amostra'),
};

function nomeRegraVeredito(r) {
  return REGRAS_VEREDITO[r] ? t(REGRAS_VEREDITO[r]) : srv(r);
}

function valorVeredito(regra, v) {
  return VEREDITO_EM_PORCENTO.has(regra) && typeof v === 'number' ? porcento(v) : valor(v, 2);
}

/** The verdict as a coloured label: green passed, red failed. */
function veredito(nivel) {
  const [rot, cls] = VEREDITO[nivel] ?? [null, 'neutra'];
  return etiqueta(rot ? t(rot) : srv(nivel ?? '—'), cls);
}

function etapa(e) {
  const [rot, cls] = ETAPAS[e] ?? [null, 'neutra'];
  return etiqueta(rot ? t(rot) : String(e), cls);
}

async function abrirResultado(bateria) {
  const r = await ler('/api/wf/resultado', { bateria });
  const v = r.veredito || {};
  const nivel = VEREDITO[v.nivel];
  // Each confirmed window's start on the time line of the curve.
  const marcas = (r.janelas || []).filter((j) => j.confirmado).map((j) => ({ x: String(j.testa ?? ''), rotulo: `#${j.n}` }));
  janela([
    el('h2', {}, t('Resultado do walk-forward'), ' · ', srv(bateria)),
    el('p', { id: 'veredito', dataset: { nivel: v.nivel ?? '' } }, t('Veredito: '), veredito(v.nivel), r.estado ? [' · ', etapa(r.estado.etapa)] : null),
    nivel ? el('p', { class: 'fraco' }, t(nivel[2])) : null,
    v.itens
      ? tabela({
          colunas: [
            { titulo: t('Regra'), valor: (i) => el('span', { dataset: { regra: i.regra } }, nomeRegraVeredito(i.regra)) },
            { titulo: t('Valor'), valor: (i) => valorVeredito(i.regra, i.valor), num: true },
            { titulo: t('Situação'), valor: (i) => status(i.status) },
          ],
          linhas: v.itens,
          porPagina: 50,
        }).no
      : null,
    r.atual ? el('p', { id: 'parametros-atuais' }, t('Parâmetros para usar hoje (janela '), int(r.atual.n), '): ', valores(r.atual.escolha)) : el('p', { class: 'fraco' }, t('Nenhuma janela tem escolha ainda.')),
    el('h3', {}, t('Curva fora da amostra')),
    (r.curva || []).length
      ? el('div', { id: 'curva-wf' }, curvas({ series: [{ nome: t('Fora da amostra, todas as janelas juntas'), pontos: r.curva, grossa: true }], queda: true, marcas, rotulo: t('Curva fora da amostra') }))
      : el('p', { class: 'fraco' }, t('Nenhuma confirmação terminou ainda.')),
    el('h3', {}, t('Resumo')),
    el('div', { id: 'resumo-wf' }, tabelaObjeto(r.resumo, NOMES_RESUMO)),
    el('h3', {}, t('Fora da amostra, todas as janelas juntas')),
    r.oos ? tabelaObjeto(r.oos) : el('p', { class: 'fraco' }, t('Nenhuma confirmação terminou ainda.')),
    r.overfit
      ? el('div', {}, el('h3', {}, t('Medidor de overfit')), el('p', {}, overfitCurto(r.overfit.nota, r.overfit.nivel)),
          tabela({
            colunas: [
              { titulo: t('Regra'), valor: (i) => nomeRegra(i.regra) },
              { titulo: t('Valor'), valor: (i) => valorRegra(i.regra, i.valor), num: true },
              { titulo: t('Situação'), valor: (i) => status(i.status) },
            ],
            linhas: r.overfit.itens || [],
            porPagina: 20,
          }).no)
      : null,
    el('h3', {}, t('Estabilidade dos parâmetros')),
    tabela({
      colunas: [
        { titulo: t('Parâmetro'), valor: (e) => srv(e.param) },
        { titulo: t('Menor'), valor: (e) => valor(e.menor), num: true },
        { titulo: t('Maior'), valor: (e) => valor(e.maior), num: true },
        { titulo: t('Uso da faixa'), valor: (e) => porcento(e.uso_faixa), num: true },
        { titulo: t('Trocas'), valor: (e) => valor(e.trocas), num: true },
      ],
      linhas: r.estabilidade || [],
      porPagina: 50,
    }).no,
    el('h3', {}, t('Janelas')),
    tabela({
      colunas: [
        { titulo: '#', valor: (j) => int(j.n), num: true },
        { titulo: t('Otimiza'), valor: (j) => srv(j.otimiza) },
        { titulo: t('Testa'), valor: (j) => srv(j.testa) },
        { titulo: t('Escolha'), valor: (j) => valores(j.escolha) },
        { titulo: t('Lucro dentro da amostra'), valor: (j) => num(j.lucro_is), num: true },
        { titulo: t('Lucro fora da amostra'), valor: (j) => num(j.lucro_oos), num: true },
        { titulo: t('Posição fora da amostra'), valor: (j) => porcento(j.rank_oos), num: true },
        { titulo: t('Confirmada'), valor: (j) => (j.confirmado ? etiqueta(t('sim'), 'ok') : etiqueta(t('não'), 'neutra')) },
        { titulo: t('Trades'), valor: (j) => int(j.oos_trades), num: true },
        { titulo: t('Lucro'), valor: (j) => num(j.oos_lucro), num: true },
        { titulo: t('PF'), valor: (j) => num(j.oos_pf), num: true },
        { titulo: t('DD'), valor: (j) => num(j.oos_dd), num: true },
      ],
      linhas: r.janelas || [],
      porPagina: 50,
      larga: true,
    }).no,
    el('h3', {}, t('Relatório')),
    srv(r.texto, 'pre'),
  ], { larga: true }).caixa.dataset.wf = bateria;
}

export default {
  id: 'walkforward',
  titulo: k('Walk-forward'),

  async montar(raiz) {
    const msgs = cabecalho(raiz, t('Walk-forward'));
    const lugar = el('div', { id: 'planos' });
    raiz.append(
      el('p', { class: 'fraco' }, t('Crie um walk-forward em Novo teste. Quando as otimizações terminarem, use "Escolher por janela".')),
      lugar,
    );
    const ok = (...p) => trocar(msgs, aviso('ok', ...p));

    async function desenhar() {
      const planos = await ler('/api/wf');
      trocar(
        lugar,
        tabela({
          colunas: [
            { titulo: t('Bateria'), valor: (p) => srv(p.bateria), ordem: (p) => p.bateria },
            { titulo: t('Robô'), valor: (p) => (p.erro ? srv(p.erro) : el('span', {}, srv(p.robo), el('div', { class: 'fraco pequeno' }, srv(p.simbolo), ' ', srv(p.periodo), ' · ', srv(p.inicio), ' – ', srv(p.fim)))) },
            { titulo: t('Janelas'), valor: (p) => (p.erro ? '' : el('span', {}, int(p.janelas), el('div', { class: 'fraco pequeno' }, int(p.is_meses), t(' + '), int(p.oos_meses), t(' meses'), ' · ', p.tipo === 'ancorado' ? t('ancorado') : t('móvel')))), num: true },
            { titulo: t('Otimizações'), valor: (p) => (p.erro ? '' : el('span', {}, int(p.otim_feitas), ' / ', int(p.otim_total))), num: true },
            { titulo: t('Com escolha'), valor: (p) => (p.erro ? '' : int(p.escolhidas)), num: true },
            { titulo: t('Confirmadas'), valor: (p) => (p.erro ? '' : int(p.conf_feitas)), num: true },
            { titulo: t('Situação'), valor: (p) => (p.erro ? etiqueta(t('plano ilegível'), 'ruim') : etapa(p.etapa)) },
            {
              titulo: t('Ações'),
              valor: (p) =>
                el(
                  'div',
                  { class: 'linha', dataset: { bateria: p.bateria } },
                  p.erro
                    ? null
                    : [
                        // The choice needs a finished optimization; the real-ticks
                        // run needs a window with a choice.
                        botao(t('Escolher por janela'), async () => {
                          const r = await enviar('/api/wf/analisar', { bateria: p.bateria });
                          ok(t('Confirmações fora da amostra na fila: '), int(r.novos));
                          await desenhar();
                        }, { area: msgs, classe: 'mini', acao: 'analisar', desligado: p.otim_feitas > 0 ? null : t('nenhuma otimização terminou ainda') }),
                        botao(t('Ver o resultado'), () => abrirResultado(p.bateria), { area: msgs, classe: 'mini leve', acao: 'resultado' }),
                        botao(t('Rodar a escolha em ticks reais'), async () => {
                          const r = await enviar('/api/wf/ticks', { bateria: p.bateria });
                          ok(t('Ticks reais: '), plural(r.novos, k('{n} teste novo|{n} testes novos')), t(' na bateria '), srv(r.bateria));
                        }, { area: msgs, classe: 'mini leve', acao: 'ticks', desligado: p.escolhidas > 0 ? null : t('nenhuma janela tem escolha ainda') }),
                      ],
                  botao(t('Apagar'), async () => {
                    if (!(await perguntar([t('Mandar este walk-forward, com as baterias dele, para a lixeira de testes?'), ' ', srv(p.bateria)], { perigo: true, sim: t('Apagar') }))) return;
                    const r = await enviar('/api/wf/apagar', { baterias: [p.bateria] });
                    ok(t('Na lixeira: '), plural(r.apagados, k('{n} teste|{n} testes')), t(' de '), plural(r.baterias, k('{n} bateria|{n} baterias')), r.planos ? [t(', '), plural(r.planos, k('{n} plano|{n} planos'))] : null,
                      r.abertas && r.abertas.length ? el('div', {}, t('Ficaram porque ainda têm testes na fila: '), srv(r.abertas.join(', '))) : null);
                    await desenhar();
                  }, { area: msgs, classe: 'mini perigo', acao: 'apagar' }),
                ),
            },
          ],
          linhas: planos,
          vazio: t('Nenhum walk-forward salvo.'),
        }).no,
      );
    }
    await desenhar();
  },
};
