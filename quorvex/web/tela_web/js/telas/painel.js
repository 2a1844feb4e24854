// The panel: polled every few seconds while it is open. PC load, the agent
// (start, stop), the queue by battery with its estimates and actions, the
// agent's notices, and the batteries finished in the last 48 hours with
// their results, reasons, optimization summaries and the next step. A
// battery whose tests failed says so in red, apart from the done ones, with
// each failure told as a sentence; a button shows only when its service can
// act on that battery.
import { t, k, num, int, dataHora, duracao, plural, preencher } from '../i18n.js';
import { ler, enviar } from '../api.js';
import { el, srv, trocar, aviso, aVista, botao, caixa, tabela, etiqueta, perguntar, janelaAberta, mostrarErro, ordemNatural } from '../dom.js';
import { iniciarAgente } from '../agente.js';
import { motivoFalha } from './relato_fila.js';
import { abrirTrades, explicar, nomeModelo, valores, cabecalho, contagem, diferencas } from './comum.js';

const INTERVALO_MS = 3000;

/** The suffix of an out-of-sample battery: its approved tests go no further. */
const SUFIXO_FORA = '_fora';

/** How many of a battery's running tests are really running: those still waiting for memory have no terminal yet. */
function rodandoDeFato(b) {
  return Math.max(0, (Number(b.rodando) || 0) - (Number(b.esperando_memoria) || 0));
}

/** A queue battery's state: a finished one that failed is not "finished and fine". */
function estadoBateria(b) {
  if (b.terminada) {
    if (b.total > 0 && b.feito === 0) return etiqueta(t('Terminada sem nenhum teste feito'), 'ruim');
    if (b.falhou > 0) return etiqueta(t('Terminada com falhas'), 'atencao');
    return etiqueta(t('Terminada'), 'ok');
  }
  // A test reserved by a terminal that waits for memory is "running" in the
  // queue, but no MT5 runs it yet.
  if (b.rodando > 0 && !rodandoDeFato(b)) return etiqueta(t('Esperando memória'), 'atencao');
  if (b.rodando > 0) return etiqueta(t('Rodando'), 'info');
  if (b.pendente > 0) return etiqueta(t('Na fila'), 'neutra');
  return etiqueta(t('Pausada'), 'atencao');
}

/** The pattern of a figure in the runner's note (a dot before its decimals, a sign when below zero). */
const NUMERO = '(-?\\d+(?:\\.\\d+)?)';

/** The kinds of the runner's note on a test waiting for memory, as the memory gate words them. */
const ESPERAS = [
  // No other terminal runs and this test does not fit within the memory
  // kept for whoever uses the PC.
  [new RegExp(`^sozinho_sem_memoria: ${NUMERO} GB livres - reserva ${NUMERO} GB = ${NUMERO} GB; o teste precisa ${NUMERO} GB`),
    (figuras) => {
      const [livre, reserva, sobra, precisa] = figuras.map(Number);
      return [
        sobra <= 0
          ? preencher(k('A memória guardada para quem usa o PC ({reserva} GB) passa da memória livre ({livre} GB) em {acima} GB.'),
            { reserva: num(reserva, 1), livre: num(livre, 1), acima: num(Math.abs(sobra), 1) })
          : preencher(k('Acima da memória guardada para quem usa o PC ({reserva} GB) sobram {sobra} GB livres, e o teste precisa de {precisa} GB.'),
            { reserva: num(reserva, 1), sobra: num(sobra, 1), precisa: num(precisa, 1) }),
        ' ',
        t('Nenhum outro MT5 de teste está rodando: este teste espera memória livre e, se a espera continuar, roda sozinho, com cuidado.'),
      ];
    }],
  // Another terminal runs a test of this kind, whose memory is not measured yet.
  [/^primeira medida de '(.*)': um MT5 de cada vez/,
    ([tipo]) => preencher(k('Ainda não se sabe quanta memória usa este tipo de teste ({tipo}): outro MT5 de teste está medindo, e até a medida sair roda um de cada vez.'),
      { tipo: tipoEmPalavras(tipo) })],
  [/^esperando a primeira medida de outro tipo de teste/,
    () => t('Outro MT5 de teste está medindo quanta memória usa um tipo de teste ainda não medido: este teste espera a medida sair.')],
  // Other terminals run and what is left does not hold this test.
  [new RegExp(`^nao cabe: ${NUMERO} GB livres - reserva ${NUMERO} GB - ${NUMERO} GB que os MT5 recem-abertos ainda vao usar = ${NUMERO} GB; precisa ${NUMERO} GB`),
    (figuras) => {
      const [livre, reserva, vaoUsar, disponivel, precisa] = figuras.map(Number);
      return preencher(
        k('Não cabe ao lado dos MT5 de teste que já rodam: faltam {falta} GB. Há {livre} GB livres, {reserva} GB ficam para quem usa o PC, os MT5 recém-abertos ainda vão usar {vao_usar} GB e o teste precisa de {precisa} GB.'),
        { falta: num(Math.max(0, precisa - disponivel), 1), livre: num(livre, 1), reserva: num(reserva, 1), vao_usar: num(vaoUsar, 1), precisa: num(precisa, 1) });
    }],
  // Alone, with care, the floor kept free for Windows does not hold either.
  [new RegExp(`^nem com cuidado: ${NUMERO} GB livres; o teste usa ~${NUMERO} GB e o Windows precisa de ${NUMERO} GB`),
    (figuras) => {
      const [livre, usa, windows] = figuras.map(Number);
      return preencher(
        k('Nem sozinho e com cuidado o teste cabe: há {livre} GB livres, ele usa cerca de {usa} GB e o Windows precisa de {windows} GB livres. Ele espera memória livre.'),
        { livre: num(livre, 1), usa: num(usa, 1), windows: num(windows, 0) });
    }],
];

/** The memory gate's test type ("eurusd|ticks|teste") in words: its symbol, ticks or bars, a test or an optimization. */
function tipoEmPalavras(tipo) {
  const partes = String(tipo).split('|');
  const genero = partes.length > 2 ? partes.pop() : '';
  const modelo = partes.length > 1 ? partes.pop() : '';
  const simbolo = partes.join('|').toUpperCase();
  return [
    simbolo,
    modelo === 'ticks' ? t('ticks') : modelo === 'barras' ? t('barras') : null,
    genero === 'otimizacao' ? t('otimização') : genero === 'teste' ? t('teste') : null,
  ].filter(Boolean).join(', ');
}

/**
 * Why a battery's test waits for memory before its terminal starts, under
 * its state, in words of the page's language: the runner's note (the
 * queue's `motivo_memoria`) read for its kind and figures, the figures in
 * the language's number style and never below zero. A note of a kind the
 * page does not know says only that the test waits for memory: its own
 * wording is the runner's, not the trader's.
 */
function motivoMemoria(b) {
  if (!b.esperando_memoria || !b.motivo_memoria) return null;
  const nota = String(b.motivo_memoria);
  let frase = null;
  for (const [padrao, dizer] of ESPERAS) {
    const m = padrao.exec(nota);
    if (!m) continue;
    frase = dizer(m.slice(1));
    break;
  }
  return el('div', { class: 'fraco pequeno motivo-memoria', dataset: { motivoMemoria: b.bateria } },
    t('Por que espera: '), frase ?? t('O teste espera memória livre para começar.'));
}

/** The bar of a battery: done tests in green, failed ones in red, each counted apart. */
function progresso(b) {
  const parte = (n) => (b.total ? (100 * n) / b.total : 0);
  return el(
    'div',
    { class: 'coluna' },
    el(
      'div',
      { class: 'barra', title: `${Math.round(parte(b.feito))}%` },
      el('div', { class: 'feito', style: `width:${parte(b.feito).toFixed(1)}%` }),
      b.falhou ? el('div', { class: 'falhou', style: `width:${parte(b.falhou).toFixed(1)}%` }) : null,
    ),
    el(
      'span',
      { class: 'pequeno numero' },
      int(b.feito), ' / ', int(b.total),
      b.falhou ? [' · ', el('span', { class: 'texto-ruim', dataset: { falharam: String(b.falhou) } }, plural(b.falhou, k('{n} falhou|{n} falharam')))] : null,
    ),
  );
}

function estimativa(b) {
  if (!('falta_s' in b)) return '—';
  return el(
    'div',
    { class: 'coluna pequeno' },
    b.falta_s === null ? el('span', {}, t('sem estimativa')) : el('span', {}, t('Falta ~'), duracao(b.falta_s)),
    b.sem_historico > 0 ? el('span', { class: 'fraco' }, int(b.sem_historico), t(' sem histórico')) : null,
    b.rodando_ha_s > 0 ? el('span', { class: 'fraco' }, t('rodando há '), duracao(b.rodando_ha_s)) : null,
    b.juntos ? el('span', { class: 'fraco' }, t('MT5 juntos: '), int(b.juntos)) : null,
    b.passou_estimativa ? etiqueta(t('passou da estimativa'), 'atencao') : null,
  );
}

function resumoOtimizacao(o) {
  return el(
    'div',
    { class: 'otimizacao', dataset: { otimizacao: o.teste } },
    el(
      'p',
      {},
      el('strong', {}, srv(o.robo)),
      ' · ',
      plural(o.combinacoes, k('{n} combinação|{n} combinações')),
      t(', '),
      int(o.com_trades),
      t(' com pelo menos '),
      int(o.min_trades),
      t(' trades'),
    ),
    o.poucos_trades ? aviso('atencao', t('Nenhuma combinação chegou ao mínimo de trades: a ordem vale para todas.')) : null,
    tabela({
      colunas: [
        { titulo: t('Passe'), valor: (p) => int(p.passe), num: true },
        { titulo: t('Valores'), valor: (p) => valores(p.valores) },
        { titulo: t('Trades'), valor: (p) => int(p.trades), num: true },
        { titulo: t('PF'), valor: (p) => num(p.pf), num: true },
        { titulo: t('Lucro'), valor: (p) => num(p.lucro), num: true },
        { titulo: t('Ret/DD'), valor: (p) => num(p.ret_dd), num: true },
        { titulo: t('Ret/DD ao ano'), valor: (p) => num(p.ret_dd_ano), num: true },
        { titulo: t('DD (%)'), valor: (p) => num(p.dd_pct), num: true },
        { titulo: t('Platô'), valor: (p) => num(p.plato), num: true },
        { titulo: t('Vizinhos'), valor: (p) => int(p.vizinhos), num: true },
        { titulo: t('No limite da faixa'), valor: (p) => srv((p.no_limite || []).join(', ')) },
      ],
      linhas: o.melhores || [],
      porPagina: 20,
    }).no,
  );
}

/** One robot's line of a stage step: what went on, or why it stopped, in words. */
function itemEtapa(i) {
  if (!i || typeof i !== 'object') return srv(i);
  const partes = [];
  if ('passe' in i) partes.push([t('passe '), int(i.passe)]);
  for (const mapa of [i.valores, i.saidas]) if (mapa && typeof mapa === 'object' && Object.keys(mapa).length) partes.push(valores(mapa));
  if ('trades' in i) partes.push([t('Trades: '), int(i.trades)]);
  if ('ret_dd' in i) partes.push([t('Ret/DD: '), num(i.ret_dd)]);
  if (i.poucos_trades) partes.push(t('poucos trades'));
  if (i.final) partes.push(t('chegou ao fim das etapas'));
  if (Array.isArray(i.proxima)) partes.push([t('próxima etapa otimiza: '), srv(i.proxima.join(', '))]);
  if (i.motivo) partes.push(srv(i.motivo));
  return [
    srv(i.robo, 'strong'), ' ',
    i.ok === false ? etiqueta(t('ficou de fora'), 'ruim') : etiqueta(t('seguiu'), 'ok'),
    partes.map((x) => [' · ', x]),
  ];
}

function infoEtapa(lista) {
  return el('ul', { class: 'lista pequeno' }, (lista || []).map((i) => el('li', {}, itemEtapa(i))));
}

/** The staged-optimization state of a finished battery. */
function blocoEtapa(e) {
  if ('bateria2' in e) {
    return el(
      'div',
      { class: 'etapa' },
      el('p', {}, t('Otimização em duas etapas. 2ª etapa: '), srv(e.bateria2), ' · ',
        e.criada ? [t('na fila desde '), srv(e.criada)] : t('ainda não foi para a fila')),
      infoEtapa(e.info),
    );
  }
  return el(
    'div',
    { class: 'etapa' },
    el('p', {}, t('Otimização em etapas '), srv(e.plano), ' · ', t('etapa '), int(e.etapa), t(' de '), int(e.total), ' · ',
      e.tipo === 'conf' ? t('confirmação') : t('otimização'), ' · ',
      e.feito ? [t('próximo passo dado'), e.proxima ? [': ', srv(e.proxima)] : null] : t('próximo passo ainda não dado')),
    e.ticks ? el('p', { class: 'pequeno' }, t('Ticks reais: '), srv(e.ticks)) : null,
    infoEtapa(e.info),
  );
}

export default {
  id: 'painel',
  titulo: k('Painel'),

  async montar(raiz) {
    const msgs = cabecalho(raiz, t('Painel'));
    const blocoPc = el('div', { class: 'cartao', id: 'pc' });
    const blocoAgente = el('div', { class: 'cartao', id: 'agente' });
    const blocoFila = el('div', { class: 'cartao', id: 'fila' });
    const blocoAvisos = el('div', { class: 'cartao', id: 'avisos' });
    const blocoTerminadas = el('div', { id: 'terminadas' });
    raiz.append(blocoPc, blocoAgente, blocoFila, blocoAvisos, blocoTerminadas);

    const marcadas = new Set();
    const comTicks = new Set();
    const ultimo = {};
    let parar = false;
    let relogio = null;
    // The message area of each finished battery outlives the redraws of the
    // polls, so the outcome of its buttons stays beside them.
    const recados = new Map();
    const recado = (bateria) => {
      if (!recados.has(bateria)) recados.set(bateria, el('div', { class: 'recado', dataset: { recado: bateria } }));
      return recados.get(bateria);
    };

    const ok = (...partes) => trocar(msgs, aviso('ok', ...partes));

    async function acaoFila(caminho, rotulo, { pergunta = null } = {}) {
      const baterias = [...marcadas];
      if (!baterias.length) {
        trocar(msgs, aviso('atencao', t('Marque pelo menos uma bateria na fila.')));
        return;
      }
      if (pergunta && !(await perguntar([pergunta, el('ul', { class: 'lista' }, baterias.map((b) => el('li', {}, srv(b))))], { perigo: true }))) return;
      const r = await enviar(caminho, { baterias });
      ok(rotulo, int(r.mudaram));
      await atualizar(true);
    }

    async function apagar(baterias) {
      const sim = await perguntar(
        [t('Mandar estas baterias para a lixeira de testes? Dá para restaurar depois na tela Lixeira.'), el('ul', { class: 'lista' }, baterias.map((b) => el('li', {}, srv(b))))],
        { perigo: true, sim: t('Apagar') },
      );
      if (!sim) return;
      const r = await enviar('/api/painel/apagar', { baterias });
      ok(
        t('Na lixeira: '), plural(r.apagados, k('{n} teste|{n} testes')), t(' de '), plural(r.baterias, k('{n} bateria|{n} baterias')),
        r.planos ? [t(', '), plural(r.planos, k('{n} plano|{n} planos'))] : null,
        r.abertas && r.abertas.length ? el('div', {}, t('Ficaram porque ainda têm testes na fila: '), srv(r.abertas.join(', '))) : null,
      );
      for (const b of baterias) marcadas.delete(b);
      await atualizar(true);
    }

    async function esconder(baterias) {
      const r = await enviar('/api/painel/esconder', { baterias, mostrar: false });
      ok(t('Baterias escondidas: '), int(r.mudaram));
      await atualizar(true);
    }

    async function mostrarDeNovo(baterias) {
      const r = await enviar('/api/painel/esconder', { baterias, mostrar: true });
      ok(t('Baterias de volta ao painel: '), int(r.mudaram));
      await atualizar(true);
    }

    async function confirmar(bateria, area = msgs) {
      const r = await enviar('/api/fila/confirmar', { bateria, ticks: comTicks.has(bateria) });
      trocar(
        area,
        aviso(
          'ok',
          t('Confirmação: '), plural(r.novos, k('{n} teste novo|{n} testes novos')), t(' na bateria '), srv(r.bateria),
          el('ul', { class: 'lista' }, (r.info || []).map((l) => el('li', {}, srv(l)))),
        ),
      );
      await atualizar(true);
    }

    function desenharPc(p) {
      if (!p || !('memoria_total_gb' in p)) {
        trocar(blocoPc, el('h2', {}, t('Este PC')), el('p', { class: 'fraco' }, t('Sem leitura do PC agora.')));
        return;
      }
      trocar(
        blocoPc,
        el('h2', {}, t('Este PC')),
        el(
          'div',
          { class: 'linha' },
          el('span', {}, t('Memória: '), num(p.memoria_total_gb, 1), t(' GB'), ' · ', t('livre '), int(p.memoria_livre_pct), '%'),
          el('span', {}, t('Processador: '), int(p.cpu_pct), '%', ' · ', t('limite '), int(p.cpu_max_pct), '%'),
          el('span', {}, t('MT5 de teste abertos: '), el('span', { id: 'mt5-abertos' }, int(p.mt5_teste_abertos)), t(' de '), int(p.mt5_teste_total)),
        ),
      );
    }

    const areaAgente = el('div', { id: 'recado-agente' });

    function desenharAgente(a, pc) {
      const estado = a.rodando
        ? a.parando
          ? etiqueta(t('Parando'), 'atencao')
          : etiqueta(t('Rodando'), 'ok')
        : etiqueta(t('Parado'), 'neutra');
      // The start cannot act while an agent runs, nor without a test
      // terminal to run on; the stop, without an agent.
      const semTerminais = pc && 'mt5_teste_total' in pc && !pc.mt5_teste_total;
      const naoInicia = a.rodando && !a.parando
        ? t('O agente já está rodando.')
        : semTerminais ? t('Nenhum MT5 de teste configurado: prepare-os em Preparar MT5.') : null;
      trocar(
        blocoAgente,
        el('h2', {}, t('Agente')),
        el(
          'div',
          { class: 'linha' },
          el('span', { id: 'estado-agente', dataset: { rodando: String(!!a.rodando), parando: String(!!a.parando) } }, estado),
          a.stop_min !== null && a.stop_min !== undefined && a.parando ? el('span', { class: 'fraco' }, t('pedido de parar há '), int(a.stop_min), t(' min')) : null,
          botao(t('Iniciar agente'), async () => {
            await iniciarAgente(areaAgente);
            await atualizar(true);
          }, { area: areaAgente, acao: 'iniciar-agente', desligado: naoInicia }),
          botao(t('Parar agente'), async () => {
            const r = await enviar('/api/agente/parar');
            areaAgente.vigiaAgente = null;
            trocar(areaAgente, aviso('ok', srv(r.mensagem)));
            await atualizar(true);
          }, { area: areaAgente, acao: 'parar-agente', classe: 'leve', desligado: a.rodando ? null : t('O agente não está rodando.') }),
        ),
        areaAgente,
      );
    }

    function desenharFila(fila) {
      // The service's order (running, then waiting, then finished), with
      // names in natural order within each group: lote_2 before lote_10.
      fila = fila.slice().sort((x, y) =>
        (x.terminada === y.terminada ? 0 : x.terminada ? 1 : -1) || y.rodando - x.rodando || y.pendente - x.pendente || ordemNatural(x.bateria, y.bateria));
      const nomes = new Set(fila.map((b) => b.bateria));
      for (const b of [...marcadas]) if (!nomes.has(b)) marcadas.delete(b);
      const tab = tabela({
        colunas: [
          { titulo: t('Bateria'), valor: (b) => srv(b.bateria), ordem: (b) => b.bateria },
          { titulo: t('Situação'), valor: (b) => el('div', {}, estadoBateria(b), motivoMemoria(b)) },
          { titulo: t('Feitos'), valor: progresso },
          { titulo: t('Esperando'), valor: (b) => int(b.pendente), num: true },
          {
            titulo: t('Rodando'),
            // A test waiting for memory has no MT5 yet: counted apart.
            valor: (b) => el('span', {}, int(rodandoDeFato(b)), b.esperando_memoria ? el('span', { class: 'fraco pequeno' }, ' · ', int(b.esperando_memoria), t(' esperando memória')) : null),
            num: true,
          },
          { titulo: t('Pausados'), valor: (b) => int(b.pausado), num: true },
          { titulo: t('Falhos'), valor: (b) => int(b.falhou), num: true },
          { titulo: t('Média por teste'), valor: (b) => duracao(b.seg_medio), num: true },
          { titulo: t('Tempo'), valor: estimativa },
          {
            titulo: t('Ações'),
            valor: (b) =>
              b.pode_confirmar
                ? el(
                    'div',
                    { class: 'linha' },
                    botao(t('Confirmar os melhores'), () => confirmar(b.bateria), { area: msgs, classe: 'mini', acao: 'confirmar' }),
                    caixaTicks(b.bateria),
                  )
                : '',
          },
        ],
        linhas: fila,
        chave: (b) => b.bateria,
        selecao: marcadas,
        porPagina: 30,
        vazio: t('A fila está vazia. Crie testes em Meus robôs ou em Novo teste.'),
      });
      trocar(
        blocoFila,
        el('h2', {}, t('Fila por bateria')),
        el(
          'div',
          { class: 'linha' },
          botao(t('Pausar'), () => acaoFila('/api/fila/pausar', t('Testes pausados: ')), { area: msgs, classe: 'leve', acao: 'pausar' }),
          botao(t('Retomar'), () => acaoFila('/api/fila/retomar', t('Testes de volta à fila: ')), { area: msgs, classe: 'leve', acao: 'retomar' }),
          botao(t('Cancelar'), () => acaoFila('/api/fila/cancelar', t('Testes cancelados: '), { pergunta: t('Cancelar os testes que ainda não rodaram destas baterias?') }), { area: msgs, classe: 'leve', acao: 'cancelar' }),
          botao(t('Repetir os falhos'), () => acaoFila('/api/fila/repetir', t('Testes de volta à fila: ')), { area: msgs, classe: 'leve', acao: 'repetir' }),
          botao(t('Esconder'), () => (marcadas.size ? esconder([...marcadas]) : trocar(msgs, aviso('atencao', t('Marque pelo menos uma bateria na fila.')))), { area: msgs, classe: 'leve', acao: 'esconder' }),
          botao(t('Apagar'), () => (marcadas.size ? apagar([...marcadas]) : trocar(msgs, aviso('atencao', t('Marque pelo menos uma bateria na fila.')))), { area: msgs, classe: 'perigo', acao: 'apagar' }),
        ),
        tab.no,
      );
    }

    function caixaTicks(bateria) {
      const { no, caixa: c } = caixa(t('em ticks reais'), { checked: comTicks.has(bateria) });
      c.addEventListener('change', () => (c.checked ? comTicks.add(bateria) : comTicks.delete(bateria)));
      return no;
    }

    function desenharAvisos(avisos) {
      trocar(
        blocoAvisos,
        el('h2', {}, t('Avisos do agente')),
        avisos.length
          ? el('ul', { class: 'lista' }, avisos.map((a) => el('li', {}, srv(a))))
          : el('p', { class: 'fraco' }, t('Nenhum aviso.')),
        botao(t('Guardar e limpar os avisos'), async () => {
          const r = await enviar('/api/avisos/limpar');
          if (r.guardado) ok(t('Avisos guardados em '), srv(r.guardado));
          else ok(t('Não havia avisos para guardar.'));
          await atualizar(true);
        }, { area: msgs, classe: 'leve', acao: 'limpar-avisos' }),
      );
    }

    function linhasTerminada(b, area) {
      return tabela({
        colunas: [
          { titulo: t('Robô'), valor: (l) => el('div', { class: 'coluna' }, srv(l.robo), diferencas(l.diferencas)), ordem: (l) => l.robo },
          {
            titulo: t('Filtro'),
            valor: (l) =>
              el(
                'div',
                { class: 'coluna' },
                l.aprovado ? etiqueta(t('Aprovado'), 'ok') : etiqueta(t('Reprovado'), 'ruim'),
                l.melhor ? el('span', { class: 'pequeno' }, t('melhor versão'), l.versoes > 1 ? [t(' de '), int(l.versoes)] : null) : null,
              ),
          },
          // The reasons beside the verdict, in view before the numbers.
          { titulo: t('Motivos'), valor: (l) => el('ul', { class: 'lista pequeno' }, (l.motivos || []).map((m) => el('li', {}, srv(m)))) },
          { titulo: t('Trades'), valor: (l) => int(l.trades), num: true },
          { titulo: t('Lucro'), valor: (l) => num(l.lucro), num: true },
          { titulo: t('PF'), valor: (l) => num(l.pf), num: true },
          { titulo: t('DD'), valor: (l) => num(l.dd), num: true },
          { titulo: t('Ret/DD'), valor: (l) => num(l.ret_dd), num: true },
          { titulo: t('Ret/DD ao ano'), valor: (l) => num(l.ret_dd_ano), num: true },
          { titulo: t('Anos negativos'), valor: (l) => int(l.anos_negativos), num: true },
          { titulo: t('Ret/DD 3 meses'), valor: (l) => num(l.recente_ret_dd), num: true },
          { titulo: t('Modelo de ticks'), valor: (l) => nomeModelo(l.modelo) },
          {
            titulo: t('Ações'),
            // At the end of the line, always in view while the numbers scroll.
            fixa: true,
            // The outcome (an explanation, a refusal) goes to the battery's
            // message area, full width above the table, kept across redraws.
            valor: (l) =>
              el(
                'div',
                { class: 'linha', dataset: { teste: l.teste } },
                botao(t('Trades'), () => abrirTrades(l.teste), { area, classe: 'mini leve', acao: 'trades' }),
                botao(t('Explicar'), () => explicar(l.teste, area), { area, classe: 'mini leve', acao: 'explicar' }),
              ),
          },
        ],
        linhas: b.linhas || [],
        porPagina: 25,
        larga: true,
        vazio: t('Nenhum teste desta bateria está na biblioteca de resultados.'),
      }).no;
    }

    function proximoPasso(b, area) {
      const botoes = [];
      if (b.pode_confirmar) {
        botoes.push(botao(t('Confirmar os melhores'), () => confirmar(b.bateria, area), { area, classe: 'mini', acao: 'confirmar' }), caixaTicks(b.bateria));
      }
      // The next step of a staged plan is offered only while it was not
      // taken (by the agent at the battery's end, or here before).
      const passoDado = b.etapa && ('bateria2' in b.etapa ? !!b.etapa.criada : !!b.etapa.feito);
      if (b.etapa && !passoDado) {
        botoes.push(
          botao(t('Dar o próximo passo agora'), async () => {
            const r = await enviar('/api/etapas/agora', { bateria: b.bateria });
            trocar(
              area,
              aviso('ok', t('Próximo passo: '), r.bateria ? srv(r.bateria) : t('nenhum teste novo'), ' · ', t('testes novos: '), int(r.novos),
                'finais' in r ? [' · ', t('robôs no fim das etapas: '), int(r.finais)] : null),
            );
            await atualizar(true);
          }, { area, classe: 'mini', acao: 'etapa-agora' }),
        );
      }
      if (b.ticks && b.ticks.pedidos > b.ticks.testes) {
        botoes.push(
          botao(t('Retestar os aprovados em ticks reais'), async () => {
            const r = await enviar('/api/resultados/ticks', { bateria: b.bateria });
            trocar(area, aviso('ok', t('Ticks reais: '), plural(r.novos, k('{n} teste novo|{n} testes novos')), t(' na bateria '), srv(r.bateria)));
            await atualizar(true);
          }, { area, classe: 'mini', acao: 'ticks' }),
        );
      }
      // The approved tests of an out-of-sample battery never go on: the
      // out-of-sample run is the last step of the line.
      if (b.aprovados > 0 && !b.walkforward && !String(b.bateria).endsWith(SUFIXO_FORA)) {
        botoes.push(
          botao(t('Testar os aprovados fora da amostra'), async () => {
            const r = await enviar('/api/resultados/fora', { bateria: b.bateria });
            trocar(area, aviso('ok', t('Fora da amostra: '), plural(r.novos, k('{n} teste novo|{n} testes novos')), t(' na bateria '), srv(r.bateria)));
            await atualizar(true);
          }, { area, classe: 'mini leve', acao: 'fora' }),
        );
      }
      if (b.walkforward) botoes.push(el('a', { class: 'botao leve mini', href: '#walkforward' }, t('Abrir no Walk-forward')));
      return botoes;
    }

    /** The failed tests of a finished battery, in red, each reason as a sentence. */
    function falhosTerminada(b) {
      return el(
        'div',
        { class: 'falhos' },
        el('h3', {}, t('Testes que falharam')),
        el('ul', { class: 'lista' }, b.falhos.map((f) => el('li', { dataset: { falho: f.teste } }, srv(f.teste), ': ', motivoFalha(f.motivo)))),
      );
    }

    function desenharTerminadas(lista, escondidas) {
      const itens = lista.map((b) => {
        const area = recado(b.bateria);
        const falhos = (b.falhos || []).length;
        const todosFalharam = falhos > 0 && falhos >= b.testes;
        const situacao = todosFalharam
          ? etiqueta(t('Todos os testes falharam'), 'ruim')
          : falhos
            ? etiqueta(t('Terminou com testes que falharam'), 'atencao')
            : etiqueta(t('Terminada'), 'ok');
        return el(
          'div',
          { class: `cartao terminada${todosFalharam ? ' falhou' : falhos ? ' com-falhas' : ''}`, dataset: { bateria: b.bateria } },
          el(
            'div',
            { class: 'linha' },
            el('h3', {}, srv(b.bateria)),
            el('span', { class: 'situacao-bateria' }, situacao),
            el('span', { class: 'fraco' }, t('terminou em '), dataHora(b.fim)),
            contagem(t('Testes: '), b.testes),
            falhos ? el('span', { class: 'contagem texto-ruim', dataset: { falharam: String(falhos) } }, t('Falharam: '), int(falhos)) : null,
            contagem(t('Aprovados: '), b.aprovados),
            contagem(t('Estratégias aprovadas: '), b.estrategias_aprovadas),
            el('span', { class: 'espaco' }),
            botao(t('Esconder'), () => esconder([b.bateria]), { area, classe: 'mini leve', acao: 'esconder' }),
            botao(t('Apagar'), () => apagar([b.bateria]), { area, classe: 'mini perigo', acao: 'apagar' }),
          ),
          // A follow-up with nothing to retest (no approved test) says nothing.
          b.ticks && b.ticks.pedidos > 0
            ? el('p', { class: 'pequeno' }, t('Reteste em ticks reais '), srv(b.ticks.bateria), ': ', t('pedidos '), int(b.ticks.pedidos), ' · ',
                t('na fila '), int(b.ticks.testes), ' · ', t('feitos '), int(b.ticks.feitos), ' · ', t('falhos '), int(b.ticks.falhos))
            : null,
          b.etapa ? blocoEtapa(b.etapa) : null,
          el('div', { class: 'linha' }, proximoPasso(b, area)),
          area,
          // A battery whose every test failed shows its failures first and
          // no empty table of results.
          todosFalharam ? falhosTerminada(b) : null,
          todosFalharam && !(b.linhas || []).length ? null : linhasTerminada(b, area),
          falhos && !todosFalharam ? falhosTerminada(b) : null,
          b.otimizacoes && b.otimizacoes.length ? el('div', {}, el('h3', {}, t('Otimizações')), b.otimizacoes.map(resumoOtimizacao)) : null,
        );
      });
      for (const nome of [...recados.keys()]) if (!lista.some((b) => b.bateria === nome)) recados.delete(nome);
      const ocultas = escondidas.slice().sort(ordemNatural);
      trocar(
        blocoTerminadas,
        el('h2', {}, t('Baterias terminadas nas últimas 48 horas')),
        itens.length ? itens : el('p', { class: 'fraco cartao' }, t('Nenhuma bateria terminou nas últimas 48 horas.')),
        ocultas.length
          ? el(
              'div',
              { class: 'cartao', id: 'escondidas' },
              el(
                'div',
                { class: 'linha' },
                el('h3', {}, t('Baterias escondidas: '), int(ocultas.length)),
                ocultas.length > 1
                  ? botao(t('Mostrar todas de novo'), () => mostrarDeNovo('todas'), { area: msgs, classe: 'mini leve', acao: 'mostrar-todas' })
                  : null,
              ),
              el(
                'ul',
                { class: 'lista escondidas' },
                ocultas.map((nome) =>
                  el('li', { dataset: { escondida: nome } }, srv(nome), ' ',
                    botao(t('Mostrar de novo'), () => mostrarDeNovo([nome]), { area: msgs, classe: 'mini leve', acao: 'mostrar' }))),
              ),
            )
          : null,
      );
    }

    async function atualizar(forcar = false) {
      if (parar) return;
      let p;
      try {
        p = await ler('/api/painel');
      } catch (e) {
        if (!parar) mostrarErro(msgs, e);
        return;
      }
      if (parar) return;
      desenharPc(p.pc);
      if (!forcar && janelaAberta()) return;
      // Each part is drawn again only when its data changed, so an
      // explanation opened under a finished battery stays while tests run.
      const partes = {
        agente: [[p.agente, p.pc && p.pc.mt5_teste_total], () => desenharAgente(p.agente || {}, p.pc)],
        fila: [p.fila, () => desenharFila(p.fila || [])],
        avisos: [p.avisos, () => desenharAvisos(p.avisos || [])],
        terminadas: [[p.terminadas, p.escondidas], () => desenharTerminadas(p.terminadas || [], p.escondidas || [])],
      };
      for (const [nome, [dados, desenhar]] of Object.entries(partes)) {
        const assinatura = JSON.stringify(dados ?? null);
        if (forcar || ultimo[nome] !== assinatura) {
          ultimo[nome] = assinatura;
          desenhar();
        }
      }
      raiz.dataset.atualizado = String(Date.now());
    }

    async function ciclo() {
      await atualizar();
      if (!parar) relogio = setTimeout(ciclo, INTERVALO_MS);
    }
    await ciclo();
    return () => {
      parar = true;
      clearTimeout(relogio);
    };
  },
};
