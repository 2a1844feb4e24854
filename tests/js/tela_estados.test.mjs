// Honest states on the page, in headless chromium over the real server and
// two stand-in test terminals, in Portuguese and in Arabic: a battery whose
// every test failed looks failed (red, apart from the done ones, each reason
// a sentence); the same test sent again says where it already is and opens
// it; a button shows only when its service can act (or says why not);
// hidden batteries are listed one by one; the agent's start is told as it
// really went; messages land in view; dialogs close on Esc and on Back;
// "Explicar" without the local model still gives the rule-based diagnosis;
// settings, the diagnosis and the companion's times read as words and
// dates; counts take the language's plural; names keep their own direction.
// Screenshots go to <build>/capturas_tela/estados.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';
import {
  PROGRAMA, SUBSTITUTOS, abrirTela, aceitarTermos, esperar, opcoesChromium, paginaVigiada, pastaCapturas, pastaPlataforma,
  portaLivre, servicoPronto,
} from './apoio.mjs';

/** The stand-in terminals: Falha writes no report, Corte a report cut short, the others a whole one. */
const CENARIO = 'duracao_s=0.2\n[Falha]\nrelatorio=nenhum\n[Corte]\nrelatorio=truncado\n';

/** The one input of the .set the robot's first test is sent with. */
const SET = 'Periodo=14||10||2||20||N\r\n';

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

/** A POST of the page's API, as the page sends it. */
async function postar(url, caminho, corpo) {
  const r = await fetch(`${url}${caminho.replace(/^\//, '')}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tarvelon': '1' },
    body: JSON.stringify(corpo),
  });
  const j = await r.json();
  if (!r.ok) throw new Error(`${caminho}: ${r.status} ${JSON.stringify(j)}`);
  return j;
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
    await abrir(v, tela.url, 'robos');
    // Plural: three robots on two test terminals.
    assert.match(await p.textContent('#quantos-robos'), /^3 robôs em 2 MT5 de teste$/);
    await testarRobos(v, ['Robo.ex5'], 'lote_2', { set: SET });
    assert.match(await p.textContent('#tela .mensagens .aviso.ok'), /Na fila: bateria lote_2 · testes novos: 1 de 1/);
    const oferta = p.locator('#tela [data-oferta="agente"] [data-acao="iniciar-agente"]');
    await oferta.waitFor();
    assert.ok(await oferta.isVisible());
    await testarRobos(v, ['Falha.ex5', 'Corte.ex5'], 'lote_10');
    assert.match(await p.textContent('#tela .mensagens .aviso.ok'), /Na fila: bateria lote_10 · testes novos: 2 de 2/);
    assert.deepEqual(await v.faltas(), []);
  });

  rodarAgente(raiz);
  const lote2 = (await (await fetch(`${tela.url}api/novo`)).json()).bases.find((b) => b.bateria === 'lote_2');
  idRobo = lote2 && lote2.id;

  await t.test('o mesmo robo testado de novo depois de trocar o arquivo diz onde o teste ja esta e o abre', async () => {
    assert.ok(idRobo, 'o teste de lote_2 terminou');
    for (const term of pasta.terminais) fs.writeFileSync(path.join(term, 'MQL5', 'Experts', 'Robo.ex5'), 'robo trocado');
    await abrir(v, tela.url, 'robos');
    await testarRobos(v, ['Robo.ex5'], 'lote_3', { set: SET });
    const msg = p.locator('#tela .mensagens');
    // Not a green "0 of 1": amber, with where the test is and how it went.
    assert.equal(await msg.locator('.aviso.ok').count(), 0);
    assert.match(await msg.locator('.aviso.atencao').first().textContent(), /testes novos: 0 de 1/);
    const item = msg.locator(`[data-existente="${idRobo}"]`);
    assert.match(await item.textContent(), /bateria lote_2 · feito/);
    assert.match(await msg.textContent(), new RegExp(TEXTOS.pt.jaExistem));
    assert.ok(await naJanela(p, '#tela .mensagens [data-existente]'));
    await p.screenshot({ path: path.join(capturas, 'pt_ja_existe.png') });
    await item.locator('[data-acao="abrir-existente"]').click();
    await p.waitForSelector(`#janela [data-trades="${idRobo}"]`);
    await v.quieta();
    // Esc closes the dialog.
    await p.keyboard.press('Escape');
    assert.equal(await p.locator('#janela .fundo').count(), 0);
    assert.deepEqual(await v.faltas(), []);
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
    await abrir(v, tela.url, 'walkforward');
    const linha = p.locator('[data-bateria="wf_1"]');
    assert.equal(await linha.locator('[data-acao="analisar"]').isDisabled(), true);
    assert.equal(await linha.locator('[data-acao="ticks"]').isDisabled(), true);
    assert.match(await linha.locator('[data-desligado="analisar"]').textContent(), /nenhuma otimização terminou ainda/);
    assert.match(await linha.locator('[data-desligado="ticks"]').textContent(), /nenhuma janela tem escolha ainda/);
    await p.screenshot({ path: path.join(capturas, 'pt_walkforward_desligado.png'), fullPage: true });
    assert.deepEqual(await v.faltas(), []);
  });

  await t.test('depois que o agente deu o passo, o botao do proximo passo some; uma bateria _fora nao oferece ir fora da amostra', async () => {
    await postar(tela.url, '/api/resultados/fora', { bateria: 'lote_2', modelo: 1 });
    await postar(tela.url, '/api/novo/varios/enviar', {
      bateria_base: 'lote_2',
      pedido: { bateria: 'etapas_1', comuns: { Periodo: [10, 2, 14] }, estrategia: null, partes: true, etapas_comuns: { Periodo: 1 }, modo: 'completa' },
    });
    rodarAgente(raiz);
    await abrir(v, tela.url, 'painel');
    const etapa = p.locator('.cartao.terminada[data-bateria="etapas_1"]');
    await etapa.waitFor();
    assert.ok((await etapa.locator('.etapa').count()) > 0, 'o cartao mostra o plano em etapas');
    assert.match(await etapa.locator('.etapa').textContent(), /próximo passo dado/);
    assert.equal(await etapa.locator('[data-acao="etapa-agora"]').count(), 0);
    const fora = p.locator('.cartao.terminada[data-bateria="lote_2_fora"]');
    await fora.waitFor();
    assert.equal(await fora.locator('[data-acao="fora"]').count(), 0);
    // The approved tests of lote_2 still go out of sample from its own card.
    assert.equal(await p.locator('.cartao.terminada[data-bateria="lote_2"] [data-acao="fora"]').count(), 1);
    // Resultados offers no out-of-sample battery for the next step.
    await abrir(v, tela.url, 'resultados');
    const opcoes = await p.$$eval('#bateria-seguinte option', (os) => os.map((o) => o.value));
    assert.ok(opcoes.includes('lote_2'), opcoes.join(' '));
    assert.deepEqual(opcoes.filter((o) => o.endsWith('_fora')), []);
    // With its optimizations done, the walk-forward's choice can act.
    await abrir(v, tela.url, 'walkforward');
    assert.equal(await p.locator('[data-bateria="wf_1"] [data-acao="analisar"]').isDisabled(), false);
    assert.deepEqual(await v.faltas(), []);
  });

  await t.test('baterias escondidas aparecem pelo nome, cada uma com o seu Mostrar de novo', async () => {
    await abrir(v, tela.url, 'painel');
    for (const b of ['lote_10', 'lote_2']) await clicar(v, `.cartao.terminada[data-bateria="${b}"] [data-acao="esconder"]`);
    const lista = p.locator('#escondidas');
    assert.deepEqual(await lista.locator('[data-escondida]').evaluateAll((es) => es.map((e) => e.dataset.escondida)), ['lote_2', 'lote_10']);
    await clicar(v, '#escondidas [data-escondida="lote_10"] [data-acao="mostrar"]');
    assert.match(await p.textContent('#tela .mensagens'), /Baterias de volta ao painel: 1/);
    await p.waitForSelector('.cartao.terminada[data-bateria="lote_10"]');
    assert.deepEqual(await lista.locator('[data-escondida]').evaluateAll((es) => es.map((e) => e.dataset.escondida)), ['lote_2']);
    await clicar(v, '#escondidas [data-escondida="lote_2"] [data-acao="mostrar"]');
    assert.equal(await p.locator('#escondidas').count(), 0);
    assert.deepEqual(await v.faltas(), []);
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
    await abrir(v, tela.url, 'resultados');
    // A made-up test far down the table: its report is not on the PC, so its trades are refused.
    await p.fill('#busca', 't0');
    await p.waitForFunction(() => {
      const linhas = [...document.querySelectorAll('#lugar-tabela tbody tr')];
      return linhas.length > 20 && linhas.every((l) => l.querySelector('[data-teste^="t0"]'));
    });
    await v.quieta();
    const botao = p.locator('#lugar-tabela tbody tr [data-acao="trades"]').last();
    await botao.scrollIntoViewIfNeeded();
    const desde = v.respostas.length;
    await botao.click();
    await v.quieta();
    assert.ok(v.respostas.slice(desde).some((r) => r.status === 400 && r.caminho === '/api/trades'));
    assert.ok(await naJanela(p, '#tela .mensagens .aviso.erro'), 'a recusa aparece na janela, onde o botao esta');
    assert.ok(await naJanela(p, '#lugar-tabela tbody tr:last-child [data-acao="trades"]'), 'e o botao continua na janela');
    await p.screenshot({ path: path.join(capturas, 'pt_recusa_na_janela.png') });

    // Back closes an open dialog with the screen it belonged to.
    await abrir(v, tela.url, 'painel');
    await p.goto(`${tela.url}#resultados`);
    await p.waitForSelector('#tela[data-tela="resultados"] #lugar-tabela');
    await v.quieta();
    await p.locator(`#lugar-tabela [data-teste="${idRobo}"] [data-acao="trades"], #lugar-tabela tr:has-text("lote_2") [data-acao="trades"]`).first().click();
    await p.waitForSelector('#janela .fundo');
    await p.goBack();
    await p.waitForSelector('#tela[data-tela="painel"] h1');
    assert.equal(await p.locator('#janela .fundo').count(), 0);

    // Novo teste at 1366 x 768: the refusal and the preview in view.
    await abrir(v, tela.url, 'novo');
    await p.selectOption('#base', idRobo);
    await p.waitForSelector('#formulario #tipo');
    await v.quieta();
    await p.fill('#formulario #bateria', 'nome ruim!');
    await clicar(v, '#formulario [data-acao="enviar"]');
    assert.ok(await naJanela(p, '#previa .aviso.erro'), 'a recusa aparece na janela');
    await p.fill('#formulario #bateria', 'previa_1');
    await clicar(v, '#formulario [data-acao="previa"]');
    assert.ok(await naJanela(p, '#previa .aviso'), 'a previa aparece na janela');
    await p.screenshot({ path: path.join(capturas, 'pt_novo_768.png') });
    assert.deepEqual(await v.faltas(), []);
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
