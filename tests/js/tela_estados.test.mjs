// Honest states on the page, in headless chromium over the real server and
// two stand-in test terminals, in Portuguese and in Arabic: a battery whose
// every test failed looks failed (red, apart from the done ones, each reason
// a sentence); the same test sent again says where it already is and opens
// it; a button shows only when its service can act (or says why not);
// hidden batteries are listed one by one, the counts following each hide;
// the agent's start is told as it really went; messages land in view;
// dialogs close on Esc and on Back; "Explicar" without the local model still
// gives the rule-based diagnosis, on a card and in the trades dialog;
// settings, the diagnosis and the companion's times read as words and
// dates; counts take the language's plural; names keep their own direction;
// the walk-forward result fits the window at 1366 and 1920 px, its windows'
// table scrolling inside it with its bar on screen.
// Screenshots go to <build>/capturas_tela/estados.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';
import {
  PROGRAMA, SUBSTITUTOS, abrirTela, aceitarTermos, esperar, medirRolagem, opcoesChromium, paginaVigiada, pastaCapturas,
  pastaPlataforma, portaLivre, postarApi as postar, rolarDeLado, servicoPronto, textoDaTela,
} from './apoio.mjs';

/**
 * The stand-in terminals: Falha writes no report, Corte a report cut short, the others a whole one.
 * Falha's tester agent lives long enough for the runner to see it on a loaded machine: a terminal
 * that ends without a report before any agent was seen is a tester that did not start.
 */
const CENARIO = 'duracao_s=0.2\n[Falha]\nrelatorio=nenhum\nduracao_s=2\n[Corte]\nrelatorio=truncado\n';

/** The one input of the .set the robot's first test is sent with. */
const SET = 'Periodo=14||10||2||20||N\r\n';

/** The same input at another value: the robot's test queued from the Arabic page is a new one. */
const SET_AR = 'Periodo=16||10||2||20||N\r\n';

/** The Portuguese and Arabic texts the page must show (the factory translation). */
const TEXTOS = {
  pt: {
    todosFalharam: 'Todos os testes falharam',
    semRelatorio: 'O testador terminou sem gravar o relatório.',
    incompleto: 'O relatório do testador ficou incompleto',
    semNenhum: 'Terminada sem nenhum teste feito',
    jaExistem: 'Estes testes já existem',
    naoFicou: 'O agente não ficou rodando',
    parou: 'O agente parou.',
    semIa: 'precisa da IA local',
    cpu: 'Uso máximo do processador (%)',
  },
  ar: {
    todosFalharam: 'فشلت كل الاختبارات',
    semRelatorio: 'انتهى المختبِر دون كتابة التقرير.',
    incompleto: 'تقرير المختبِر ناقص',
    semNenhum: 'انتهت دون أي اختبار منجز',
    jaExistem: 'هذه الاختبارات موجودة بالفعل',
    naoFicou: 'لم يستمر الوكيل في العمل',
    parou: 'توقف الوكيل.',
    semIa: 'يحتاج إلى الذكاء الاصطناعي المحلي',
    cpu: 'أقصى استخدام للمعالج (%)',
  },
};

/** Opens a screen (drawn anew when it is the one shown) and waits until it drew. */
async function abrir(v, url, id) {
  const mesma = v.page.url() === `${url}#${id}`;
  await v.page.goto(`${url}#${id}`);
  if (mesma) await v.page.reload();
  await v.page.waitForSelector(`#tela[data-tela="${id}"] h1`);
  await v.quieta();
}

/** Clicks and waits for what the click asked. */
async function clicar(v, seletor) {
  await v.page.locator(seletor).first().click();
  await v.quieta();
}

/** The services' texts under `seletor` that do not keep their own direction (dir="auto", isolated). */
function semIsolar(page, seletor) {
  return page.$$eval(`${seletor} [data-srv]`, (es) =>
    es.map((e) => [e.textContent, e.getAttribute('dir'), getComputedStyle(e).unicodeBidi]).filter(([, d, u]) => d !== 'auto' || u !== 'isolate'));
}

/** Whether the element is wholly inside the window. */
function naJanela(page, seletor) {
  return page.locator(seletor).first().evaluate((e) => {
    const r = e.getBoundingClientRect();
    return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;
  });
}

/** The agent run to its end over the queue, as the command line runs it. */
function rodarAgente(raiz) {
  execFileSync(PROGRAMA, ['rodar'], { cwd: raiz, env: { ...process.env, TARVELON_RAIZ: raiz }, stdio: 'ignore', timeout: 300000 });
}

/** Fills Meus robos' test form for the marked robots and sends it. */
async function testarRobos(v, robos, bateria, { set = null } = {}) {
  const p = v.page;
  for (const r of robos) await p.check(`input[data-id="${r}"]`);
  await p.fill('#bateria', bateria);
  await p.fill('#simbolo', 'EURUSD');
  await p.selectOption('#periodo', 'H1');
  await p.fill('#inicio', '2019-01-01');
  await p.fill('#fim', '2021-12-31');
  await p.selectOption('#modelo', '1');
  await p.fill('#deposito', '10000');
  await p.fill('#alavancagem', '100');
  if (set) await p.setInputFiles('#set', { name: 'Robo.set', mimeType: 'text/plain', buffer: Buffer.from(set) });
  else await p.setInputFiles('#set', []);
  await clicar(v, '[data-acao="testar"]');
  for (const r of robos) if (await p.locator(`input[data-id="${r}"]`).isChecked()) await p.uncheck(`input[data-id="${r}"]`);
}

test('estados honestos na tela', async (t) => {
  const pasta = pastaPlataforma({ robos: ['Robo', 'Falha', 'Corte'], cenario: CENARIO, config: { ticks_automatico: false } });
  const raiz = pasta.caminho;
  fs.mkdirSync(path.join(raiz, 'dados'), { recursive: true });
  // Every stand-in result passes the trader's filter.
  fs.writeFileSync(path.join(raiz, 'dados', 'filtro.json'),
    JSON.stringify({ min_trades: null, min_ret_dd_ano: null, min_pf: null, max_anos_negativos: null }));
  execFileSync(path.join(SUBSTITUTOS, 'biblioteca_exemplo'), [raiz, '120']);
  // The last throughput diagnosis, as the diagnosis writes it.
  fs.writeFileSync(path.join(raiz, 'dados', 'diagnostico.json'), JSON.stringify({
    data: '2026-03-05 14:07', nucleos: 8, memoria_gb: 31.9, disco_livre_gb: 220.4, internet: true, sugerido_pelo_pc: 4, recomendado: 2,
    passos: [
      { mt5: 1, testes: 2, feitos: 2, falhos: 0, minutos: 1.5, testes_por_min: 1.33, seg_mediano: 44.1, memoria_livre_min_pct: 61.2, motivo_parada: '', minutos_total: 2.1, valido: true },
      { mt5: 2, testes: 4, feitos: 4, falhos: 0, minutos: 1.6, testes_por_min: 2.5, seg_mediano: 46, memoria_livre_min_pct: 48, motivo_parada: 'mais MT5 nao aumentou a velocidade (2.50 contra 2.55 testes/min)', minutos_total: 2.3, valido: true },
    ],
    avisos: ['Este PC tem pouca memoria para muitos MT5 de teste.'],
  }));
  // The companion's instance file: it started on 1 March 2026 and was seen now.
  const pastaCorvath = path.join(raiz, 'CorvathPro');
  fs.mkdirSync(path.join(pastaCorvath, 'instancias'), { recursive: true });
  const inicioInstancia = Math.floor(Date.UTC(2026, 2, 1, 12, 0, 0) / 1000);
  fs.writeFileSync(path.join(pastaCorvath, 'instancias', 'a.txt'), `111;XP;MT5 A;WIN,M5;${inicioInstancia};${Math.floor(Date.now() / 1000)}\r\n`);

  // No local model answers at this address.
  const semModelo = `http://127.0.0.1:${await portaLivre()}`;
  const tela = await abrirTela(raiz, { CORVATH_PASTA: pastaCorvath, TARVELON_TESTE_IA: semModelo });
  const navegador = await chromium.launch(opcoesChromium());
  const capturas = pastaCapturas('estados');
  t.after(async () => {
    try {
      await fetch(`${tela.url}api/agente/parar`, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Tarvelon': '1' }, body: '{}' });
      await esperar(async () => !(await (await fetch(`${tela.url}api/agente`)).json()).rodando, 120, 'o agente parar');
    } catch (e) {
      console.error(String(e));
    }
    await navegador.close();
    await tela.parar();
    pasta.remover();
  });
  for (const rota of ['/api/robos', '/api/painel', '/api/novo', '/api/wf', '/api/pc', '/api/corvath']) {
    if (!(await servicoPronto(tela.url, rota))) {
      t.skip(`${rota} ainda nao disponivel`);
      return;
    }
  }
  await aceitarTermos(tela.url);
  const contexto = async (idioma, viewport = { width: 1366, height: 768 }) => {
    const ctx = await navegador.newContext({ viewport });
    await ctx.addInitScript((i) => localStorage.setItem('tarvelon.idioma', i), idioma);
    return ctx;
  };
  const ctxPt = await contexto('pt');
  const v = await paginaVigiada(ctxPt);
  const p = v.page;
  const ctxAr = await contexto('ar');
  const va = await paginaVigiada(ctxAr);
  t.after(() => Promise.all([ctxPt.close(), ctxAr.close()]));

  let idRobo = null;

  await t.test('Meus robos: apos enfileirar com o agente parado, a tela oferece inicia-lo', async () => {
    // A test of the robot queued from each language's page (another input in Arabic: a new test).
    for (const [vv, idioma, bateria, set] of [[v, 'pt', 'lote_2', SET], [va, 'ar', 'lote_ar', SET_AR]]) {
      const pg = vv.page;
      const tx = (pt) => textoDaTela(idioma, pt);
      await abrir(vv, tela.url, 'robos');
      assert.equal(await pg.getAttribute('html', 'dir'), idioma === 'ar' ? 'rtl' : 'ltr');
      // Plural: three robots on two test terminals.
      if (idioma === 'pt') assert.match(await pg.textContent('#quantos-robos'), /^3 robôs em 2 MT5 de teste$/);
      await testarRobos(vv, ['Robo.ex5'], bateria, { set });
      const ok = await pg.textContent('#tela .mensagens .aviso.ok');
      if (idioma === 'pt') assert.match(ok, /Na fila: bateria lote_2 · testes novos: 1 de 1/);
      assert.ok(ok.includes(`${tx('Na fila: bateria ')}${bateria} · ${tx('testes novos: ')}1${tx(' de ')}1`), ok);
      const oferta = pg.locator('#tela [data-oferta="agente"]');
      const iniciar = oferta.locator('[data-acao="iniciar-agente"]');
      await iniciar.waitFor();
      assert.ok(await iniciar.isVisible());
      assert.equal((await iniciar.textContent()).trim(), tx('Iniciar o agente'));
      assert.equal(await oferta.locator('.aviso.atencao').count(), 1);
      assert.ok((await oferta.textContent()).includes(tx('O agente está parado: os testes da fila só rodam com ele.')));
      assert.ok(await naJanela(pg, '#tela [data-oferta="agente"] [data-acao="iniciar-agente"]'), 'a oferta aparece na janela');
      assert.deepEqual(await semIsolar(pg, '#tela .mensagens'), []);
      await pg.screenshot({ path: path.join(capturas, `${idioma}_oferta_agente.png`) });
      if (idioma === 'pt') {
        // The battery whose every test fails, queued before the Arabic pass.
        await testarRobos(v, ['Falha.ex5', 'Corte.ex5'], 'lote_10');
        assert.match(await p.textContent('#tela .mensagens .aviso.ok'), /Na fila: bateria lote_10 · testes novos: 2 de 2/);
      }
      assert.deepEqual(await vv.faltas(), []);
    }
  });

  rodarAgente(raiz);
  const lote2 = (await (await fetch(`${tela.url}api/novo`)).json()).bases.find((b) => b.bateria === 'lote_2');
  idRobo = lote2 && lote2.id;

  await t.test('o mesmo robo testado de novo depois de trocar o arquivo diz onde o teste ja esta e o abre', async () => {
    assert.ok(idRobo, 'o teste de lote_2 terminou');
    for (const term of pasta.terminais) fs.writeFileSync(path.join(term, 'MQL5', 'Experts', 'Robo.ex5'), 'robo trocado');
    for (const [vv, idioma, bateria] of [[v, 'pt', 'lote_3'], [va, 'ar', 'lote_4']]) {
      const pg = vv.page;
      const tx = (pt) => textoDaTela(idioma, pt);
      await abrir(vv, tela.url, 'robos');
      await testarRobos(vv, ['Robo.ex5'], bateria, { set: SET });
      const msg = pg.locator('#tela .mensagens');
      // Not a green "0 of 1": amber, with where the test is and how it went.
      assert.equal(await msg.locator('.aviso.ok').count(), 0);
      const primeira = await msg.locator('.aviso.atencao').first().textContent();
      if (idioma === 'pt') assert.match(primeira, /testes novos: 0 de 1/);
      assert.ok(primeira.includes(`${tx('testes novos: ')}0${tx(' de ')}1`), primeira);
      const item = msg.locator(`[data-existente="${idRobo}"]`);
      const textoItem = await item.textContent();
      if (idioma === 'pt') assert.match(textoItem, /bateria lote_2 · feito/);
      assert.ok(textoItem.includes(`${tx('bateria ')}lote_2 · ${tx('feito')}`), textoItem);
      assert.equal(await item.locator('.etiqueta.ok').textContent(), tx('feito'));
      assert.match(await msg.textContent(), new RegExp(TEXTOS[idioma].jaExistem));
      assert.equal(await msg.locator('.existentes-titulo').textContent(),
        tx('Estes testes já existem e não rodam de novo: o mesmo robô, ativo, período, datas, modelo e parâmetros são o mesmo teste, ainda que o arquivo do robô tenha sido trocado ou a bateria seja outra.'));
      assert.ok(await naJanela(pg, '#tela .mensagens [data-existente]'));
      // The test's name and its battery keep their own direction.
      assert.deepEqual(await semIsolar(pg, '#tela .mensagens'), []);
      assert.ok((await item.locator('[data-srv]').allTextContents()).includes('lote_2'));
      await pg.screenshot({ path: path.join(capturas, `${idioma}_ja_existe.png`) });
      const abrirExistente = item.locator('[data-acao="abrir-existente"]');
      assert.equal((await abrirExistente.textContent()).trim(), tx('Abrir o resultado'));
      await abrirExistente.click();
      await pg.waitForSelector(`#janela [data-trades="${idRobo}"]`);
      await vv.quieta();
      assert.ok((await pg.textContent('#janela h2')).includes(tx('Trades do teste')));
      // Esc closes the dialog.
      await pg.keyboard.press('Escape');
      assert.equal(await pg.locator('#janela .fundo').count(), 0);
      assert.deepEqual(await vv.faltas(), []);
    }
  });

  await t.test('Painel: a bateria em que todos os testes falharam aparece como falha, em vermelho, cada motivo uma frase', async () => {
    for (const [vv, idioma] of [[v, 'pt'], [va, 'ar']]) {
      const pg = vv.page;
      const x = TEXTOS[idioma];
      await abrir(vv, tela.url, 'painel');
      const cartao = pg.locator('.cartao.terminada[data-bateria="lote_10"]');
      await cartao.waitFor();
      assert.match(await cartao.getAttribute('class'), /\bfalhou\b/);
      const etiqueta = cartao.locator('.situacao-bateria .etiqueta');
      assert.equal(await etiqueta.textContent(), x.todosFalharam);
      assert.match(await etiqueta.getAttribute('class'), /\bruim\b/);
      assert.equal(await cartao.locator('.falhos li').count(), 2);
      const texto = await cartao.textContent();
      assert.ok(texto.includes(x.semRelatorio), texto);
      assert.ok(texto.includes(x.incompleto), texto);
      assert.doesNotMatch(texto, /sem_relatorio|relatorio_incompleto/);
      assert.equal(await cartao.locator('.falhos li').first().evaluate((e) => getComputedStyle(e).color), 'rgb(168, 36, 36)');
      // No empty results table under a battery that has no result.
      assert.equal(await cartao.locator('table').count(), 0);
      // In the queue: not a green "Terminada", and the failed tests counted apart from the done ones.
      const linha = pg.locator('#fila tr', { has: pg.locator('input[data-id="lote_10"]') });
      assert.equal(await linha.locator('.etiqueta').first().textContent(), x.semNenhum);
      assert.match(await linha.locator('.etiqueta').first().getAttribute('class'), /\bruim\b/);
      assert.match(await linha.locator('[data-falharam="2"]').textContent(), idioma === 'pt' ? /^2 falharam$/ : /^اثنان فاشلان$/);
      assert.match(await linha.locator('.barra .falhou').getAttribute('style'), /width:100\.0%/);
      assert.equal(await linha.locator('.barra .feito').getAttribute('style'), 'width:0.0%');
      // The names of the queue in natural order: lote_2 before lote_10.
      const nomes = await pg.$$eval('#fila tbody input[data-id]', (cs) => cs.map((c) => c.dataset.id));
      assert.ok(nomes.indexOf('lote_2') < nomes.indexOf('lote_10'), nomes.join(' '));
      // Every service text keeps its own direction inside the right-to-left page.
      const direcoes = await pg.$$eval('#tela [data-srv]', (es) => es.map((e) => [e.getAttribute('dir'), getComputedStyle(e).unicodeBidi]));
      assert.ok(direcoes.length > 5);
      assert.deepEqual(direcoes.filter(([d, u]) => d !== 'auto' || u !== 'isolate'), []);
      await cartao.scrollIntoViewIfNeeded();
      await cartao.screenshot({ path: path.join(capturas, `${idioma}_bateria_falhou.png`) });
      await pg.screenshot({ path: path.join(capturas, `${idioma}_painel.png`), fullPage: true });
      assert.deepEqual(await vv.faltas(), []);
    }
    // In Arabic, a Portuguese reason of the service is laid out left to right.
    const dirSrv = await va.page.locator('.cartao.terminada[data-bateria="lote_10"] .falhos [data-srv]').first().evaluate((e) => getComputedStyle(e).direction);
    assert.equal(dirSrv, 'ltr');
  });

  await t.test('Explicar sem a IA local mostra o diagnostico das regras e diz que a reescrita precisa dela', async () => {
    for (const [vv, idioma] of [[v, 'pt'], [va, 'ar']]) {
      const pg = vv.page;
      await abrir(vv, tela.url, 'painel');
      const cartao = pg.locator('.cartao.terminada[data-bateria="lote_2"]');
      await cartao.locator('[data-acao="explicar"]').click();
      const explicacao = cartao.locator('.explicacao[data-regras]');
      await explicacao.waitFor();
      assert.ok((await explicacao.locator('.pontos .ponto').count()) > 0);
      assert.ok((await explicacao.locator('.sem-ia').textContent()).includes(TEXTOS[idioma].semIa));
      await pg.screenshot({ path: path.join(capturas, `${idioma}_explicar_sem_ia.png`), fullPage: true });
      assert.deepEqual(await vv.faltas(), []);
    }
  });

  await t.test('Explicar no dialogo de trades sem a IA local: o diagnostico das regras fica, com a linha de que a reescrita precisa dela', async () => {
    for (const [vv, idioma] of [[v, 'pt'], [va, 'ar']]) {
      const pg = vv.page;
      const tx = (pt) => textoDaTela(idioma, pt);
      await abrir(vv, tela.url, 'painel');
      await pg.locator(`.cartao.terminada[data-bateria="lote_2"] [data-teste="${idRobo}"] [data-acao="trades"]`).click();
      const dialogo = pg.locator(`#janela [data-trades="${idRobo}"]`);
      await dialogo.waitFor();
      await vv.quieta();
      const pontos = await dialogo.locator('.pontos .ponto').count();
      assert.ok(pontos > 0, 'o dialogo mostra o diagnostico pelas regras');
      const explicar = dialogo.locator('[data-acao="explicar"]');
      assert.equal((await explicar.textContent()).trim(), tx('Explicar'));
      await explicar.click();
      const explicacao = dialogo.locator('.explicacao[data-regras]');
      await explicacao.waitFor();
      const linha = explicacao.locator('.sem-ia');
      assert.ok((await linha.textContent()).includes(TEXTOS[idioma].semIa));
      assert.ok((await linha.textContent()).includes(tx('A explicação em texto corrido precisa da IA local (Ollama), que não respondeu; o diagnóstico pelas regras não precisa dela.')));
      assert.ok((await linha.textContent()).includes(tx('Motivo: ')));
      // The diagnosis is still there, once: the line does not repeat it.
      assert.equal(await dialogo.locator('.pontos .ponto').count(), pontos);
      assert.ok(await dialogo.locator('.pontos .ponto').first().isVisible());
      assert.ok(await naJanela(pg, `#janela [data-trades="${idRobo}"] .explicacao .sem-ia`), 'a linha aparece na janela, junto do botao');
      // The model's reason is the service's text, in its own direction.
      assert.deepEqual(await semIsolar(pg, '#janela'), []);
      await pg.screenshot({ path: path.join(capturas, `${idioma}_explicar_trades_sem_ia.png`) });
      await pg.keyboard.press('Escape');
      assert.equal(await pg.locator('#janela .fundo').count(), 0);
      assert.deepEqual(await vv.faltas(), []);
    }
  });

  await t.test('Walk-forward: antes de qualquer otimizacao terminada, escolher e ticks reais ficam desligados com o motivo', async () => {
    const base = idRobo;
    await postar(tela.url, '/api/novo/enviar', {
      base,
      pedido: {
        tipo: 'walkforward', bateria: 'wf_1', rotulo: '', inicio: '2019-01-01', fim: '2021-12-31', modelo: 1, deposito: 10000,
        parametros: {}, extras: {}, faixas: { Periodo: [10, 2, 14] }, modo: 'completa', em_etapas: false, etapas: {},
        wf: { is_meses: 12, oos_meses: 6, tipo: 'movel' },
      },
    });
    for (const [vv, idioma] of [[v, 'pt'], [va, 'ar']]) {
      const pg = vv.page;
      const tx = (pt) => textoDaTela(idioma, pt);
      await abrir(vv, tela.url, 'walkforward');
      const linha = pg.locator('[data-bateria="wf_1"]');
      for (const [acao, rotulo, motivo] of [
        ['analisar', 'Escolher por janela', 'nenhuma otimização terminou ainda'],
        ['ticks', 'Rodar a escolha em ticks reais', 'nenhuma janela tem escolha ainda'],
      ]) {
        const b = linha.locator(`[data-acao="${acao}"]`);
        assert.equal(await b.isDisabled(), true, acao);
        assert.equal((await b.textContent()).trim(), tx(rotulo));
        // The reason beside the button, in view, and as its tooltip.
        const razao = linha.locator(`[data-desligado="${acao}"] .motivo-desligado`);
        assert.ok(await razao.isVisible(), acao);
        assert.equal(await razao.textContent(), tx(motivo));
        assert.equal(await b.getAttribute('title'), tx(motivo));
        if (idioma === 'pt') assert.match(await linha.locator(`[data-desligado="${acao}"]`).textContent(), new RegExp(motivo));
      }
      await pg.screenshot({ path: path.join(capturas, `${idioma}_walkforward_desligado.png`), fullPage: true });
      assert.deepEqual(await vv.faltas(), []);
    }
  });

  await t.test('depois que o agente deu o passo, o botao do proximo passo some; uma bateria _fora nao oferece ir fora da amostra', async () => {
    await postar(tela.url, '/api/resultados/fora', { bateria: 'lote_2', modelo: 1 });
    await postar(tela.url, '/api/novo/varios/enviar', {
      bateria_base: 'lote_2',
      pedido: { bateria: 'etapas_1', comuns: { Periodo: [10, 2, 14] }, estrategia: null, partes: true, etapas_comuns: { Periodo: 1 }, modo: 'completa' },
    });
    rodarAgente(raiz);
    for (const [vv, idioma] of [[v, 'pt'], [va, 'ar']]) {
      const pg = vv.page;
      const tx = (pt) => textoDaTela(idioma, pt);
      await abrir(vv, tela.url, 'painel');
      const etapa = pg.locator('.cartao.terminada[data-bateria="etapas_1"]');
      await etapa.waitFor();
      assert.ok((await etapa.locator('.etapa').count()) > 0, 'o cartao mostra o plano em etapas');
      const textoEtapa = await etapa.locator('.etapa').textContent();
      if (idioma === 'pt') assert.match(textoEtapa, /próximo passo dado/);
      assert.ok(textoEtapa.includes(tx('próximo passo dado')), textoEtapa);
      assert.ok(!textoEtapa.includes(tx('próximo passo ainda não dado')), textoEtapa);
      assert.equal(await etapa.locator('[data-acao="etapa-agora"]').count(), 0);
      assert.ok(!(await etapa.textContent()).includes(tx('Dar o próximo passo agora')));
      const fora = pg.locator('.cartao.terminada[data-bateria="lote_2_fora"]');
      await fora.waitFor();
      assert.equal(await fora.locator('[data-acao="fora"]').count(), 0);
      assert.ok(!(await fora.textContent()).includes(tx('Testar os aprovados fora da amostra')));
      // The approved tests of lote_2 still go out of sample from its own card.
      const doLote2 = pg.locator('.cartao.terminada[data-bateria="lote_2"] [data-acao="fora"]');
      assert.equal(await doLote2.count(), 1);
      assert.ok(await doLote2.isVisible());
      assert.equal((await doLote2.textContent()).trim(), tx('Testar os aprovados fora da amostra'));
      await fora.scrollIntoViewIfNeeded();
      await fora.screenshot({ path: path.join(capturas, `${idioma}_bateria_fora.png`) });
      // Resultados offers no out-of-sample battery for the next step.
      await abrir(vv, tela.url, 'resultados');
      await pg.waitForSelector('#bateria-seguinte');
      const opcoes = await pg.$$eval('#bateria-seguinte option', (os) => os.map((o) => o.value));
      assert.ok(opcoes.includes('lote_2'), opcoes.join(' '));
      assert.deepEqual(opcoes.filter((o) => o.endsWith('_fora')), []);
      assert.equal(await pg.$eval('#bateria-seguinte option[value=""]', (o) => o.textContent), tx('Todas as baterias'));
      // With its optimizations done, the walk-forward's choice can act.
      await abrir(vv, tela.url, 'walkforward');
      assert.equal(await pg.locator('[data-bateria="wf_1"] [data-acao="analisar"]').isDisabled(), false);
      assert.equal(await pg.locator('[data-bateria="wf_1"] [data-desligado="analisar"]').count(), 0);
      assert.deepEqual(await vv.faltas(), []);
    }
  });

  await t.test('o resultado do walk-forward cabe na janela a 1366 e 1920 px: a tabela das janelas rola dentro dele, com a barra na tela', async () => {
    // The choice per window, and its out-of-sample confirmations run.
    await postar(tela.url, '/api/wf/analisar', { bateria: 'wf_1' });
    rodarAgente(raiz);
    const comBarras = await chromium.launch(opcoesChromium({ barras: true }));
    try {
      for (const idioma of ['pt', 'ar']) {
        const ctx = await comBarras.newContext({ viewport: { width: 1366, height: 768 } });
        await ctx.addInitScript((i) => localStorage.setItem('tarvelon.idioma', i), idioma);
        const vv = await paginaVigiada(ctx);
        const pg = vv.page;
        for (const [largura, altura] of [[1366, 768], [1920, 1080]]) {
          await pg.setViewportSize({ width: largura, height: altura });
          await abrir(vv, tela.url, 'walkforward');
          await clicar(vv, '[data-bateria="wf_1"] [data-acao="resultado"]');
          await pg.waitForSelector('#janela [data-wf="wf_1"]');
          const onde = `${idioma} ${largura}`;
          // The dialog inside the window, nothing of it past its edge.
          const caixa = await pg.$eval('#janela .caixa', (c) => {
            const b = c.getBoundingClientRect();
            return { left: b.left, right: b.right, sw: c.scrollWidth, cw: c.clientWidth };
          });
          assert.ok(caixa.left >= 0 && caixa.right <= largura, `${onde}: dialogo em ${caixa.left}-${caixa.right}`);
          assert.ok(caixa.sw <= caixa.cw + 1, `${onde}: o dialogo passa da borda (${caixa.sw} > ${caixa.cw})`);
          // The windows' table scrolls inside its own box, which fits the window with its bar.
          const janelas = '#janela [data-wf="wf_1"] .tabela.larga .rolagem';
          await pg.locator(janelas).scrollIntoViewIfNeeded();
          const m = await medirRolagem(pg, janelas, { linhas: 'tbody tr' });
          assert.ok(m.linhas.length >= 2, `${onde}: ${m.linhas.length} janelas`);
          assert.ok(m.rolagem.left >= caixa.left && m.rolagem.right <= caixa.right, `${onde}: tabela em ${m.rolagem.left}-${m.rolagem.right}`);
          assert.ok(m.rolagem.top >= 0 && m.rolagem.bottom <= m.janela.h, `${onde}: tabela ${m.rolagem.top}-${m.rolagem.bottom} de ${m.janela.h}`);
          if (m.rolagem.sw > m.rolagem.cw + 1) assert.ok(m.rolagem.barra >= 8, `${onde}: barra de ${m.rolagem.barra} px`);
          // Its last column is reachable inside the box.
          await rolarDeLado(pg, janelas, true);
          const ultima = (await medirRolagem(pg, janelas, { c: 'thead th:last-child' })).c[0];
          assert.ok(ultima.left >= m.rolagem.left - 1 && ultima.right <= m.rolagem.right + 1, `${onde}: ultima coluna em ${ultima.left}-${ultima.right}`);
          await pg.screenshot({ path: path.join(capturas, `${idioma}_walkforward_resultado_${largura}.png`) });
          await pg.keyboard.press('Escape');
        }
        assert.deepEqual(await vv.faltas(), []);
        await ctx.close();
      }
    } finally {
      await comBarras.close();
    }
  });

  await t.test('baterias escondidas aparecem pelo nome, cada uma com o seu Mostrar de novo; as contas seguem cada acao', async () => {
    for (const [vv, idioma] of [[v, 'pt'], [va, 'ar']]) {
      const pg = vv.page;
      const tx = (pt) => textoDaTela(idioma, pt);
      const mensagem = () => pg.textContent('#tela .mensagens');
      const cartoes = () => pg.locator('.cartao.terminada').count();
      await abrir(vv, tela.url, 'painel');
      const antes = await cartoes();
      assert.equal(await pg.locator('#escondidas').count(), 0);
      // Each hide redraws the counts: one card fewer, the hidden ones counted by name.
      let n = 0;
      for (const b of ['lote_10', 'lote_2']) {
        await clicar(vv, `.cartao.terminada[data-bateria="${b}"] [data-acao="esconder"]`);
        n++;
        assert.ok((await mensagem()).includes(`${tx('Baterias escondidas: ')}1`), await mensagem());
        assert.equal(await pg.locator(`.cartao.terminada[data-bateria="${b}"]`).count(), 0);
        assert.equal(await cartoes(), antes - n);
        assert.equal(await pg.textContent('#escondidas h3'), `${tx('Baterias escondidas: ')}${n}`);
      }
      const lista = pg.locator('#escondidas');
      assert.deepEqual(await lista.locator('[data-escondida]').evaluateAll((es) => es.map((e) => e.dataset.escondida)), ['lote_2', 'lote_10']);
      // Each by its name (in its own direction) with its own button.
      for (const b of ['lote_2', 'lote_10']) {
        const item = lista.locator(`[data-escondida="${b}"]`);
        assert.equal(await item.locator('[data-srv]').textContent(), b);
        assert.equal(await item.locator('[data-acao="mostrar"]').count(), 1);
        assert.equal((await item.locator('[data-acao="mostrar"]').textContent()).trim(), tx('Mostrar de novo'));
      }
      assert.equal((await lista.locator('[data-acao="mostrar-todas"]').textContent()).trim(), tx('Mostrar todas de novo'));
      assert.deepEqual(await semIsolar(pg, '#escondidas'), []);
      await lista.scrollIntoViewIfNeeded();
      await lista.screenshot({ path: path.join(capturas, `${idioma}_escondidas.png`) });
      await clicar(vv, '#escondidas [data-escondida="lote_10"] [data-acao="mostrar"]');
      if (idioma === 'pt') assert.match(await mensagem(), /Baterias de volta ao painel: 1/);
      assert.ok((await mensagem()).includes(`${tx('Baterias de volta ao painel: ')}1`), await mensagem());
      await pg.waitForSelector('.cartao.terminada[data-bateria="lote_10"]');
      assert.equal(await cartoes(), antes - 1);
      assert.deepEqual(await lista.locator('[data-escondida]').evaluateAll((es) => es.map((e) => e.dataset.escondida)), ['lote_2']);
      assert.equal(await pg.textContent('#escondidas h3'), `${tx('Baterias escondidas: ')}1`);
      assert.equal(await lista.locator('[data-acao="mostrar-todas"]').count(), 0);
      await clicar(vv, '#escondidas [data-escondida="lote_2"] [data-acao="mostrar"]');
      assert.equal(await pg.locator('#escondidas').count(), 0);
      assert.equal(await cartoes(), antes);
      assert.deepEqual(await vv.faltas(), []);
    }
  });

  await t.test('o agente que para logo ao comecar nao fica como "Agente iniciado"; o que rodou, ao parar, diz que parou', async () => {
    for (const [vv, idioma] of [[v, 'pt'], [va, 'ar']]) {
      const pg = vv.page;
      const x = TEXTOS[idioma];
      // A test terminal without its terminal program: the agent refuses to start.
      const exe = path.join(pasta.terminais[0], 'terminal64.exe');
      fs.renameSync(exe, `${exe}.fora`);
      try {
        await abrir(vv, tela.url, 'painel');
        await pg.locator('[data-acao="iniciar-agente"]').click();
        // Told either as not staying, or (when a poll caught its instant
        // with the lock) as stopped: never as started.
        await pg.waitForSelector('#recado-agente[data-agente="nao_ficou"], #recado-agente[data-agente="parou"]', { timeout: 120000 });
        const texto = await pg.textContent('#recado-agente');
        assert.ok(texto.includes(x.naoFicou) || texto.includes(x.parou), texto);
        assert.doesNotMatch(texto, /Agente iniciado/);
      } finally {
        fs.renameSync(`${exe}.fora`, exe);
      }
      // With a test waiting the agent runs it and ends: the message follows it.
      const novo = await postar(tela.url, '/api/robos/testar', {
        robos: ['Robo.ex5'], bateria: `agente_${idioma}`, simbolo: 'EURUSD', periodo: 'H1', inicio: '2020.01.01', fim: idioma === 'pt' ? '2020.12.31' : '2020.06.30',
        modelo: 1, deposito: 1000, alavancagem: 100,
      });
      assert.equal(novo.novos, 1);
      await abrir(vv, tela.url, 'painel');
      await pg.locator('[data-acao="iniciar-agente"]').click();
      await pg.waitForSelector('#recado-agente[data-agente="rodando"], #recado-agente[data-agente="parou"]', { timeout: 120000 });
      await pg.waitForSelector('#recado-agente[data-agente="parou"]', { timeout: 180000 });
      const texto = await pg.textContent('#recado-agente');
      assert.ok(texto.includes(x.parou), texto);
      assert.doesNotMatch(texto, /Agente iniciado/);
      assert.deepEqual(await vv.faltas(), []);
    }
  });

  await t.test('as mensagens chegam onde o trader esta: a recusa de uma linha no fim da tabela e a previa do Novo teste a 768 px', async () => {
    for (const [vv, idioma] of [[v, 'pt'], [va, 'ar']]) {
      const pg = vv.page;
      const tx = (pt) => textoDaTela(idioma, pt);
      await abrir(vv, tela.url, 'resultados');
      // A made-up test far down the table: its report is not on the PC, so its trades are refused.
      await pg.fill('#busca', 't0');
      await pg.waitForFunction(() => {
        const linhas = [...document.querySelectorAll('#lugar-tabela tbody tr')];
        return linhas.length > 20 && linhas.every((l) => l.querySelector('[data-teste^="t0"]'));
      });
      await vv.quieta();
      const botao = pg.locator('#lugar-tabela tbody tr [data-acao="trades"]').last();
      await botao.scrollIntoViewIfNeeded();
      const desde = vv.respostas.length;
      await botao.click();
      await vv.quieta();
      const recusa = vv.respostas.slice(desde).find((r) => r.status === 400 && r.caminho === '/api/trades');
      assert.ok(recusa);
      assert.ok(await naJanela(pg, '#tela .mensagens .aviso.erro'), 'a recusa aparece na janela, onde o botao esta');
      assert.ok(await naJanela(pg, '#lugar-tabela tbody tr:last-child [data-acao="trades"]'), 'e o botao continua na janela');
      // The service's sentence as it came, in its own direction.
      assert.ok((await pg.textContent('#tela .mensagens .aviso.erro')).includes(recusa.erro));
      assert.deepEqual(await semIsolar(pg, '#tela .mensagens'), []);
      assert.equal(await pg.locator('#tela .mensagens .aviso.erro [data-srv]').count(), 1);
      await pg.screenshot({ path: path.join(capturas, `${idioma}_recusa_na_janela.png`) });

      // Back closes an open dialog with the screen it belonged to.
      await abrir(vv, tela.url, 'painel');
      await pg.goto(`${tela.url}#resultados`);
      await pg.waitForSelector('#tela[data-tela="resultados"] #lugar-tabela');
      await vv.quieta();
      await pg.locator(`#lugar-tabela [data-teste="${idRobo}"] [data-acao="trades"], #lugar-tabela tr:has-text("lote_2") [data-acao="trades"]`).first().click();
      await pg.waitForSelector('#janela .fundo');
      await pg.goBack();
      await pg.waitForSelector('#tela[data-tela="painel"] h1');
      assert.equal(await pg.locator('#janela .fundo').count(), 0);
      // Esc closes the question of a button as well, and nothing is sent.
      await pg.locator('#fila [data-acao="cancelar"]').waitFor();
      await pg.check('#fila input[data-id="lote_2"]');
      const pedidos = vv.respostas.length;
      await pg.locator('#fila [data-acao="cancelar"]').click();
      await pg.waitForSelector('#janela .fundo [data-acao="sim"]');
      assert.equal((await pg.textContent('#janela [data-acao="nao"]')).trim(), tx('Cancelar'));
      await pg.keyboard.press('Escape');
      assert.equal(await pg.locator('#janela .fundo').count(), 0);
      await vv.quieta();
      assert.equal(vv.respostas.length, pedidos);
      assert.ok(!(await pg.textContent('#tela .mensagens')).includes(tx('Testes cancelados: ')));

      // Novo teste at 1366 x 768: the refusal and the preview in view.
      await abrir(vv, tela.url, 'novo');
      await pg.selectOption('#base', idRobo);
      await pg.waitForSelector('#formulario #tipo');
      await vv.quieta();
      await pg.fill('#formulario #bateria', 'nome ruim!');
      await clicar(vv, '#formulario [data-acao="enviar"]');
      assert.ok(await naJanela(pg, '#previa .aviso.erro'), 'a recusa aparece na janela');
      assert.deepEqual(await semIsolar(pg, '#previa'), []);
      await pg.screenshot({ path: path.join(capturas, `${idioma}_novo_recusa_768.png`) });
      await pg.fill('#formulario #bateria', 'previa_1');
      await clicar(vv, '#formulario [data-acao="previa"]');
      assert.ok(await naJanela(pg, '#previa .aviso'), 'a previa aparece na janela');
      assert.ok((await pg.textContent('#previa .aviso')).includes(tx('Testes: ')));
      assert.equal(await pg.textContent('#previa-testes'), '1');
      await pg.screenshot({ path: path.join(capturas, `${idioma}_novo_768.png`) });
      assert.deepEqual(await vv.faltas(), []);
    }
  });

  await t.test('Meu PC: recusa e diagnostico em palavras; Corvath: Desde e Visto como datas', async () => {
    for (const [vv, idioma] of [[v, 'pt'], [va, 'ar']]) {
      const pg = vv.page;
      await abrir(vv, tela.url, 'pc');
      await pg.fill('[data-ajuste="cpu_max_pct"]', '500');
      await clicar(vv, '#ajustes [data-acao="salvar"]');
      const msg = await pg.textContent('#tela .mensagens .aviso.erro');
      assert.ok(msg.includes(TEXTOS[idioma].cpu), msg);
      // The service's "cpu_max_pct: entre 10 e 100", in the page's words.
      assert.doesNotMatch(msg, /cpu_max_pct/);
      assert.match(msg, /10\D+100/);
      const diag = await pg.textContent('#diagnostico');
      assert.doesNotMatch(diag, /[{}]|testes_por_min|motivo_parada|sugerido_pelo_pc/);
      assert.equal(await pg.locator('#diagnostico-feito .tabela tbody tr').count(), 2);
      await pg.screenshot({ path: path.join(capturas, `${idioma}_pc.png`), fullPage: true });

      await abrir(vv, tela.url, 'corvath');
      const celulas = await pg.$$eval('#tela table tbody tr td', (tds) => tds.map((td) => td.textContent));
      assert.ok(!celulas.includes(String(inicioInstancia)), celulas.join(' | '));
      assert.ok(celulas.some((c) => /2026/.test(c) && /0?1/.test(c)), celulas.join(' | '));
      assert.deepEqual(await vv.faltas(), []);
    }
  });

  await t.test('plurais pelas regras de cada lingua', async () => {
    const casos = {
      pt: [[0, '0 teste'], [1, '1 teste'], [2, '2 testes'], [1000000, '1.000.000 testes']],
      ar: [[0, '0 اختبار'], [1, 'اختبار واحد'], [2, 'اختباران'], [3, '3 اختبارات'], [11, '11 اختبارًا'], [100, '100 اختبار']],
    };
    for (const [vv, idioma] of [[v, 'pt'], [va, 'ar']]) {
      await abrir(vv, tela.url, 'painel');
      const vistos = await vv.page.evaluate(async (ns) => {
        const { plural } = await import('/js/i18n.js');
        return ns.map((n) => plural(n, '{n} teste|{n} testes'));
      }, casos[idioma].map(([n]) => n));
      assert.deepEqual(vistos, casos[idioma].map(([, s]) => s), idioma);
    }
  });

  await t.test('o menu fica numa linha a 1366 px', async () => {
    for (const vv of [v, va]) {
      await abrir(vv, tela.url, 'painel');
      const topos = await vv.page.$$eval('#topo nav a', (as) => [...new Set(as.map((a) => Math.round(a.getBoundingClientRect().top)))]);
      assert.equal(topos.length, 1, topos.join(' '));
      // Nothing of it hidden beyond the window's edge either.
      const [largura, visivel] = await vv.page.$eval('#topo nav', (n) => [n.scrollWidth, n.clientWidth]);
      assert.ok(largura <= visivel, `${largura} > ${visivel}`);
      await vv.page.screenshot({ path: path.join(capturas, `${vv === v ? 'pt' : 'ar'}_menu_1366.png`), clip: { x: 0, y: 0, width: 1366, height: 120 } });
    }
  });
});

test('sem MT5 de teste o agente nao se oferece; os termos e o Continuar ficam na janela a 768 px', async (t) => {
  const pasta = pastaPlataforma({ terminais: 0 });
  const tela = await abrirTela(pasta.caminho);
  const navegador = await chromium.launch(opcoesChromium());
  t.after(async () => {
    await navegador.close();
    await tela.parar();
    pasta.remover();
  });
  const capturas = pastaCapturas('estados');
  // Arabic first: the Portuguese pass accepts the terms at its end.
  for (const idioma of ['ar', 'pt']) {
    const ctx = await navegador.newContext({ viewport: { width: 1366, height: 768 } });
    await ctx.addInitScript((i) => localStorage.setItem('tarvelon.idioma', i), idioma);
    const v = await paginaVigiada(ctx);
    await v.page.goto(tela.url);
    try {
      await v.page.waitForSelector('#aceito');
    } catch (e) {
      await v.page.screenshot({ path: path.join(capturas, `${idioma}_termos_falhou.png`), fullPage: true });
      throw new Error(`${e.message}\n${await v.page.content()}\n${await v.faltas()}`);
    }
    await v.quieta();
    assert.ok(await naJanela(v.page, '#aceito'), 'a caixa Li e aceito');
    assert.ok(await naJanela(v.page, '#aceitar'), 'o Continuar');
    await v.page.screenshot({ path: path.join(capturas, `${idioma}_termos_768.png`) });
    if (idioma === 'pt') {
      await v.page.check('#aceito');
      await v.page.click('#aceitar');
      await v.page.waitForSelector('#topo nav');
    }
    await ctx.close();
  }
  const ctx = await navegador.newContext({ viewport: { width: 1366, height: 768 } });
  const v = await paginaVigiada(ctx);
  await abrir(v, tela.url, 'painel');
  await v.page.waitForSelector('#agente [data-acao="iniciar-agente"]');
  assert.equal(await v.page.locator('#agente [data-acao="iniciar-agente"]').isDisabled(), true);
  assert.match(await v.page.textContent('#agente [data-desligado="iniciar-agente"]'), /Nenhum MT5 de teste configurado/);
  assert.equal(await v.page.locator('#agente [data-acao="parar-agente"]').isDisabled(), true);
  assert.deepEqual(await v.faltas(), []);
  await ctx.close();
});
