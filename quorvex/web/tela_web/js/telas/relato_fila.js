// What the screens that queue tests say after a submission, and how a
// failed test's reason reads. A test's identity leaves out the robot file's
// content and the battery, so the same test sent again (after its robot
// file was replaced, or into another battery) is not queued twice: the
// report then says where that test already is and lets the trader open it,
// instead of a green "0 new tests". When the agent is not running, it
// offers to start it.
import { t, k, int, num, dataHora } from '../i18n.js';
import { el, srv, aviso, botao, etiqueta } from '../dom.js';
import { ofertaAgente } from '../agente.js';
import { abrirTrades } from './comum.js';

/**
 * The failure reasons the runner stores, as sentences: a code first, maybe
 * with a detail after ": " (shown as it came), or a whole text of the queue.
 */
const FALHAS = {
  sem_relatorio: k('O testador terminou sem gravar o relatório.'),
  relatorio_incompleto: k('O relatório do testador ficou incompleto (cortado antes do fim).'),
  relatorio_vazio: k('O relatório veio vazio: o robô ou o ativo não foi achado no MT5 de teste.'),
  timeout: k('O teste passou do tempo máximo e foi fechado.'),
  travou: k('O MT5 de teste travou e foi fechado.'),
  testador_nao_iniciou: k('O testador do MT5 não abriu.'),
  mt5_nao_abriu: k('O MT5 de teste não abriu.'),
  robo_removido: k('O robô foi removido para a lixeira de robôs.'),
  robo_nao_existe: k('O robô não está no MT5 de teste.'),
  terminal_caiu: k('O MT5 de teste fechou ou travou no meio do teste.'),
  erro_interno: k('Erro interno do agente neste teste.'),
  mcp_sem_run_id: k('O MCP do MT5 não aceitou o teste.'),
  mcp_erro: k('O MCP do MT5 deu erro no teste.'),
};
const FALHAS_INTEIRAS = {
  falhou: k('Falhou sem motivo registrado.'),
  'cancelado pelo usuario': k('Cancelado por você.'),
  'cancelado: robo removido': k('Cancelado: o robô foi removido.'),
};

/** A failed test's reason as a sentence of the page, its detail kept as it came. */
export function motivoFalha(motivo) {
  const m = String(motivo ?? '').trim() || 'falhou';
  if (FALHAS_INTEIRAS[m]) return el('span', { class: 'motivo-falha', dataset: { codigo: m } }, t(FALHAS_INTEIRAS[m]));
  const partes = /^([a-z0-9_]+)(?: \([^)]*\))?(?::\s*([\s\S]*))?$/.exec(m);
  if (partes && FALHAS[partes[1]]) {
    return el(
      'span',
      { class: 'motivo-falha', dataset: { codigo: partes[1] } },
      t(FALHAS[partes[1]]),
      partes[2] ? [' ', el('span', { class: 'fraco pequeno' }, '(', srv(partes[2]), ')')] : null,
    );
  }
  return srv(m);
}

const ESTADOS = {
  pendente: [k('esperando na fila'), 'neutra'],
  rodando: [k('rodando agora'), 'info'],
  pausado: [k('pausado'), 'atencao'],
  feito: [k('feito'), 'ok'],
  falhou: [k('falhou'), 'ruim'],
};

/** How many of the tests already there the report lists one by one. */
const MAX_EXISTENTES = 20;

/** One test the queue already held: where it is, its state or result, and a way to open it. */
function existente(x) {
  const [rot, cls] = ESTADOS[x.estado] ?? [null, 'neutra'];
  const feito = x.estado === 'feito';
  const temResultado = feito && x.trades !== null && x.trades !== undefined;
  return el(
    'li',
    { dataset: { existente: x.teste } },
    srv(x.teste), ' · ', t('bateria '), srv(x.bateria), ' · ',
    etiqueta(rot ? t(rot) : String(x.estado), cls),
    feito && x.fim ? [' ', t('em '), dataHora(x.fim)] : null,
    temResultado ? [' · ', t('Trades: '), int(x.trades), ' · ', t('Lucro: '), num(x.lucro), ' · ', t('Ret/DD: '), num(x.ret_dd)] : null,
    x.estado === 'falhou' ? [' · ', motivoFalha(x.motivo)] : null,
    ' ',
    temResultado
      ? botao(t('Abrir o resultado'), () => abrirTrades(x.teste), { classe: 'mini leve', acao: 'abrir-existente' })
      : el('a', { class: 'botao leve mini', href: '#painel', dataset: { acao: 'ver-existente' } }, t('ver no Painel')),
  );
}

/** The tests a submission found already in the queue. */
function blocoExistentes(lista) {
  const algumFeito = lista.some((x) => x.estado === 'feito');
  const algumFalhou = lista.some((x) => x.estado === 'falhou');
  return aviso(
    'atencao',
    el('div', { class: 'existentes-titulo' }, t('Estes testes já existem e não rodam de novo: o mesmo robô, ativo, período, datas, modelo e parâmetros são o mesmo teste, ainda que o arquivo do robô tenha sido trocado ou a bateria seja outra.')),
    el('ul', { class: 'lista existentes' }, lista.slice(0, MAX_EXISTENTES).map(existente)),
    lista.length > MAX_EXISTENTES ? el('div', { class: 'pequeno' }, t('e mais '), int(lista.length - MAX_EXISTENTES)) : null,
    algumFeito ? el('div', { class: 'pequeno' }, t('Para testar de novo (com o arquivo novo do robô), mande o teste antigo para a lixeira de testes em Resultados e teste outra vez.')) : null,
    algumFalhou ? el('div', { class: 'pequeno' }, t('Um teste que falhou volta a rodar com "Repetir os falhos" no Painel.')) : null,
  );
}

/**
 * The report of a submission ({bateria, novos, testes, existentes}):
 * green when something was queued, amber when nothing was, then where the
 * tests already queued are, then the offer to start the agent. `extra`:
 * more parts for the first line (the number of stages, say).
 */
export function relatoNaFila(r, extra = null) {
  const novos = Number(r.novos) || 0;
  const existentes = Array.isArray(r.existentes) ? r.existentes : [];
  return [
    aviso(
      novos > 0 ? 'ok' : 'atencao',
      t('Na fila: bateria '), srv(r.bateria), ' · ', t('testes novos: '), int(r.novos), t(' de '), int(r.testes),
      extra, ' · ', el('a', { href: '#painel' }, t('ver no Painel')),
    ),
    existentes.length ? blocoExistentes(existentes) : null,
    novos > 0 ? ofertaAgente() : null,
  ];
}
