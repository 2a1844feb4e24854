// The real tester files through the real program, in headless chromium over
// the real server: the stand-in test terminal hands each test the bytes of a
// real report or sheet (copied into the test's own folder), the real agent
// runs the queue and files them, and the page shows what the trader needs.
// A finished optimization of each real sheet (both hold passes without
// trades, whose profit factor the tester leaves empty) gets its summary and
// its confirmation button on the Panel; a finished test of a Portuguese,
// Spanish and Japanese terminal lists its inputs on the new-test screen; the
// robots screen estimates a test's time from the finished ones, whatever the
// letter case of the symbol typed; the companion's limits already written
// show under "Limites gravados agora". The confirmation battery sent to the
// trash and confirmed again does not come back over its new run: the
// restore says in words what its reply counts, and the item leaves the
// list. At 1366 and 1920 px, in
// Portuguese and Arabic, a finished battery's reasons and its Trades and
// Explicar buttons are on screen, the real trades' last column too. The
// trader's road with the B3 symbol of the Portuguese sample: Meus robos tests
// the robot on WIN$N, its report becomes a start test, and on Novo teste a
// change and a range on inputs that only the report lists (Portuguese,
// Spanish, Japanese and English reports) are previewed and queued; the agent
// runs the Portuguese ones with the change, and the confirmed passes of an
// optimization tell themselves apart on the Panel and on Resultados, in
// Portuguese and in Arabic. Skipped without the samples folder.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { chromium } from 'playwright-core';
import {
  PROGRAMA, SUBSTITUTOS, abrirTela, aceitarTermos, amostras, esperar, medirRolagem, opcoesChromium, paginaVigiada,
  pastaCapturas, pastaPlataforma, postarApi, rolarDeLado, textoDaTela,
} from './apoio.mjs';

/** The optimizations: a robot, its battery and label, the real sheet. */
const OTIMIZACOES = [
  { robo: 'EmaCross', bateria: 'otim_fp', rotulo: 'ema_fp', simbolo: 'BTCUSD', periodo: 'M5', inicio: '2025.01.01', fim: '2025.11.30',
    arquivo: 'opt_fpmarkets_btcusd_156passes.xml', combinacoes: 156, faixas: { inpHurstPeriod: [30, 5, 300] } },
  { robo: 'BWtrade', bateria: 'otim_mq', rotulo: 'bw_mq', simbolo: 'NZDCHF', periodo: 'MN1', inicio: '2024.06.01', fim: '2024.06.17',
    arquivo: 'opt_metaquotes_symbols_35passes.xml', combinacoes: 35, faixas: { Lote: [0.1, 0.1, 0.3] } },
];

/**
 * The single tests: a robot per terminal language, the symbol its report
 * names, a few of its inputs; on Novo teste, an input (that only the report
 * lists) to change and one to optimize over a range of five points.
 */
const RELATORIOS = [
  { robo: 'RoboPT', bateria: 'rico_pt', simbolo: 'WIN$N', periodo: 'M1', inicio: '2019-02-04', fim: '2019-11-07',
    arquivo: 'pt_rico_b2190_win_partials_utf8.md', entradas: { numContract: '3', stop_diario: '-1500', magicNum: '124458' },
    mudar: ['SL', '120'], faixa: ['TP', '100', '50', '300'] },
  { robo: 'RoboES', bateria: 'first_es', simbolo: 'XAUUSD.cyr', periodo: 'H1', inicio: '2024-01-01', fim: '2026-06-25',
    arquivo: 'es_firstprudential_b5836_xauusd_commission.html', entradas: { MagicNumber: '11111', StopLossCoef1: '3.1', mmLotsIfNoMM: '0.1' },
    mudar: ['StopLossCoef1', '2,5'], faixa: ['ProfitTargetCoef1', '3', '0.5', '5'] },
  { robo: 'RoboJA', bateria: 'xm_ja', simbolo: 'GOLD', periodo: 'M5', inicio: '2024-05-10', fim: '2025-05-10',
    arquivo: 'ja_xmtrading_b5833_gold.html', entradas: { InpRiskPercent: '1', InpMagicNumber: '20260411', InpBufferPips: '5' },
    mudar: ['InpRiskPercent', '2'], faixa: ['InpMinScore', '6', '1', '10'] },
  { robo: 'RoboEN', bateria: 'accm_en', simbolo: 'XAUUSD.PRO', periodo: 'M1', inicio: '2026-01-02', fim: '2026-08-01',
    arquivo: 'en_accm_b6090_xauusd_small.html', entradas: { InpStopLoss: '300', InpBreakEvenEnable: 'true', InpMAPeriodFast: '20' },
    mudar: ['InpStopLoss', '250'], faixa: ['InpMAPeriodFast', '10', '5', '30'] },
];

/** The robot the page queues through Meus robos, on the B3 symbol; the others go by the same service. */
const PELA_TELA = 'RoboPT';

/** The stand-in companion: one account, so that the screen has a card. */
const COMPANHEIRO = {
  vida_max_s: 600,
  intervalo_s: 0.5,
  contas: [{ conta: { login: 111, corretora: 'XP', capital: 10000, moeda: 'BRL' }, trava: { travada: false }, robos: [] }],
};

async function post(url, caminho, corpo) {
  const r = await fetch(`${url}${caminho.replace(/^\//, '')}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tarvelon': '1' },
    body: JSON.stringify(corpo),
  });
  const texto = await r.text();
  assert.equal(r.status, 200, `${caminho}: ${texto}`);
  return JSON.parse(texto);
}

/** A message box's text as the trader reads it, without its close button. */
function textoDoAviso(aviso) {
  return aviso.evaluate((a) => [...a.childNodes].filter((n) => !n.classList?.contains('fechar-aviso')).map((n) => n.textContent).join(''));
}

/** Whether the whole of an element is inside the window. */
async function naJanela(locator) {
  return locator.evaluate((e) => {
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 && r.right <= window.innerWidth;
  });
}

/** Clicks an action button of the screen and waits for what it asked. */
async function clicar(v, seletor) {
  await v.page.locator(seletor).first().click();
  await v.quieta();
}

/** Opens a screen and waits until it drew. */
async function abrir(v, url, id) {
  const mesma = v.page.url() === `${url}#${id}`;
  await v.page.goto(`${url}#${id}`);
  if (mesma) await v.page.reload();
  await v.page.waitForSelector(`#tela[data-tela="${id}"] h1`);
  await v.quieta();
}

test('amostras reais do testador pela tela', { skip: amostras() ? false : 'sem a pasta de amostras' }, async (t) => {
  const robos = [...OTIMIZACOES, ...RELATORIOS].map((x) => x.robo);
  const pasta = pastaPlataforma({ terminais: 1, robos });
  const raiz = pasta.caminho;
  // The real files, copied: the stand-in terminal writes each test's report
  // from the one its scenario section names.
  const copias = path.join(raiz, 'amostras');
  fs.mkdirSync(copias);
  let cenario = '';
  for (const x of OTIMIZACOES) cenario += `[${x.rotulo}]\nrelatorio_arquivo=${path.join(copias, x.arquivo)}\n`;
  for (const x of RELATORIOS) cenario += `[${x.robo}]\nrelatorio_arquivo=${path.join(copias, x.arquivo)}\n`;
  // The confirmations of the best passes are single tests: the stand-in writes their reports.
  cenario += '[__passe]\nrelatorio_arquivo=\n';
  for (const x of [...OTIMIZACOES, ...RELATORIOS]) fs.copyFileSync(path.join(amostras(), x.arquivo), path.join(copias, x.arquivo));
  for (const term of pasta.terminais) fs.writeFileSync(path.join(term, 'cenario.txt'), cenario);

  const ambiente = { ...process.env, TARVELON_RAIZ: raiz };
  // The optimizations, queued by the command line from a tester .ini.
  for (const x of OTIMIZACOES) {
    const ini = path.join(raiz, `${x.rotulo}.ini`);
    fs.writeFileSync(ini, `[Tester]\nExpert=${x.robo}.ex5\nSymbol=${x.simbolo}\nPeriod=${x.periodo}\nFromDate=${x.inicio}\nToDate=${x.fim}\nModel=1\nDeposit=10000\n`);
    const desc = path.join(raiz, `${x.rotulo}.json`);
    fs.writeFileSync(desc, JSON.stringify({ ini, bateria: x.bateria, rotulo: x.rotulo, faixas: x.faixas, modo: 'genetica' }));
    execFileSync(PROGRAMA, ['otimizar', desc], { cwd: raiz, env: ambiente, stdio: 'ignore' });
  }

  const pastaCorvath = path.join(raiz, 'CorvathPro');
  fs.writeFileSync(path.join(raiz, 'companheiro.json'), JSON.stringify(COMPANHEIRO));
  const companheiro = spawn(path.join(SUBSTITUTOS, 'corvathpro'), [pastaCorvath, path.join(raiz, 'companheiro.json')], { stdio: 'ignore' });
  const companheiroFim = new Promise((r) => {
    companheiro.on('exit', r);
    companheiro.on('error', r);
  });
  const tela = await abrirTela(raiz, { CORVATH_PASTA: pastaCorvath });
  const navegador = await chromium.launch(opcoesChromium({ barras: true }));
  t.after(async () => {
    await navegador.close();
    await tela.parar();
    companheiro.kill('SIGTERM');
    await companheiroFim;
    pasta.remover();
  });
  await aceitarTermos(tela.url);
  const ctx = await navegador.newContext({ viewport: { width: 1280, height: 900 } });
  const v = await paginaVigiada(ctx);
  const p = v.page;
  const capturas = pastaCapturas('amostras');

  // The Portuguese robot on the B3 symbol, as the trader queues it on Meus
  // robos; the others as that screen sends them.
  const pt = RELATORIOS.find((x) => x.robo === PELA_TELA);
  await abrir(v, tela.url, 'robos');
  await p.check(`input[data-id="${pt.robo}.ex5"]`);
  await p.fill('#bateria', pt.bateria);
  await p.fill('#simbolo', pt.simbolo);
  await p.selectOption('#periodo', pt.periodo);
  await p.fill('#inicio', pt.inicio);
  await p.fill('#fim', pt.fim);
  await p.fill('#deposito', '10000');
  await p.fill('#alavancagem', '100');
  await p.locator('[data-acao="testar"]').click();
  await v.quieta();
  const relato = p.locator('#tela .aviso.ok');
  await relato.waitFor();
  assert.equal(await textoDoAviso(relato), `Na fila: bateria ${pt.bateria} · testes novos: 1 de 1 · ver no Painel`);
  await p.screenshot({ path: path.join(capturas, 'robos_win_n.png'), fullPage: true });
  for (const x of RELATORIOS.filter((r) => r !== pt)) {
    const r = await post(tela.url, '/api/robos/testar', {
      robos: [`${x.robo}.ex5`], bateria: x.bateria, simbolo: x.simbolo, periodo: x.periodo, inicio: x.inicio, fim: x.fim,
      modelo: 1, deposito: 10000, alavancagem: 100,
    });
    assert.equal(r.novos, 1);
  }
  // The agent runs the whole queue on the stand-in terminal, to its end.
  execFileSync(PROGRAMA, ['rodar'], { cwd: raiz, env: ambiente, stdio: 'ignore', timeout: 300000 });

  await t.test('Painel: cada planilha real terminada tem o resumo e o botao de confirmar', async () => {
    await abrir(v, tela.url, 'painel');
    for (const x of OTIMIZACOES) {
      const cartao = p.locator(`.cartao.terminada[data-bateria="${x.bateria}"]`);
      await cartao.waitFor();
      const resumo = cartao.locator('.otimizacao');
      assert.equal(await resumo.count(), 1, x.arquivo);
      assert.match(await resumo.textContent(), new RegExp(`${x.combinacoes} combinações`), x.arquivo);
      assert.equal(await resumo.locator('tbody tr').count(), 5, x.arquivo);
      assert.equal(await cartao.locator('[data-acao="confirmar"]').count(), 1, x.arquivo);
    }
    // The symbols of the optimization over symbols show as its input.
    assert.match(await p.locator('.cartao.terminada[data-bateria="otim_mq"] .otimizacao tbody').textContent(), /Symbol = USDHKD/);
    await p.screenshot({ path: path.join(capturas, 'painel.png'), fullPage: true });
    // Confirming from the card queues the best passes.
    await p.locator('.cartao.terminada[data-bateria="otim_fp"] [data-acao="confirmar"]').click();
    await v.quieta();
    assert.match(await p.textContent('#tela'), /otim_fp_confirma/);
    assert.deepEqual(await v.faltas(), []);
  });

  const rodar = () => execFileSync(PROGRAMA, ['rodar'], { cwd: raiz, env: ambiente, stdio: 'ignore', timeout: 300000 });
  const ctxAr = await navegador.newContext({ viewport: { width: 1366, height: 768 } });
  await ctxAr.addInitScript(() => localStorage.setItem('tarvelon.idioma', 'ar'));
  const va = await paginaVigiada(ctxAr);
  t.after(() => ctxAr.close());

  await t.test('Lixeira: a confirmacao apagada e rodada de novo nao volta; a restauracao diz o que contou e o item sai da lista', async () => {
    // The confirmation of the best passes runs, goes to the trash from its
    // card, is confirmed again from the optimization's card and runs again:
    // the same tests, so the deleted ones cannot come back over them.
    rodar();
    await abrir(v, tela.url, 'painel');
    const cartao = p.locator('.cartao.terminada[data-bateria="otim_fp_confirma"]');
    await cartao.waitFor();
    const n = await cartao.locator('tbody [data-acao="explicar"]').count();
    assert.ok(n >= 2, `${n} testes na confirmacao`);
    await cartao.locator('[data-acao="apagar"]').click();
    await p.click('#janela [data-acao="sim"]');
    await v.quieta();
    assert.match(await p.textContent('#tela .mensagens'), new RegExp(`Na lixeira: ${n} testes de 1 bateria`));
    await p.locator('.cartao.terminada[data-bateria="otim_fp"] [data-acao="confirmar"]').click();
    await v.quieta();
    assert.match(await p.textContent('#tela'), new RegExp(`Confirmação: ${n} testes novos na bateria otim_fp_confirma`));
    rodar();
    await abrir(v, tela.url, 'lixeira');
    const pasta = await p.locator('[data-pasta]').first().getAttribute('data-pasta');
    await p.locator('[data-pasta] [data-acao="restaurar"]').first().click();
    await v.quieta();
    // Not a green "Restaurado: n testes": what the reply counts, in words.
    const relato = p.locator('#tela .mensagens [data-restauracao]');
    await relato.waitFor();
    const texto = await relato.textContent();
    for (const parte of [`O item tinha ${n} testes.`, 'Voltaram para a fila: 0 teste · para a biblioteca de resultados: 0 teste',
      'Um teste que já está de novo na fila ou na biblioteca fica com a versão de agora e não conta aqui.',
      `${n} arquivos (relatórios ou planos) ficaram na lixeira porque outros arquivos estão no lugar deles.`,
      'O item sai da lista; esses arquivos só saem ao esvaziar a lixeira.']) {
      assert.ok(texto.includes(parte), `${parte}\n em: ${texto}`);
    }
    assert.equal(await p.locator('#tela .mensagens .aviso.ok').count(), 0);
    const caixa = await relato.boundingBox();
    assert.ok(caixa.y >= 0 && caixa.y + Math.min(caixa.height, 200) <= 768, `relato em ${caixa.y}`);
    await p.screenshot({ path: path.join(capturas, 'pt_lixeira_nada_voltou.png') });
    // The item left the list, in every language, and is no item by its name.
    assert.equal(await p.locator(`[data-pasta="${pasta}"]`).count(), 0);
    await abrir(va, tela.url, 'lixeira');
    assert.equal(await va.page.locator(`[data-pasta="${pasta}"]`).count(), 0);
    await va.page.screenshot({ path: path.join(capturas, 'ar_lixeira_depois.png') });
    await assert.rejects(postarApi(tela.url, '/api/lixeira_testes/restaurar', { pasta }), /esse item nao esta mais na lixeira/);
    assert.deepEqual(await v.faltas(), []);
    assert.deepEqual(await va.faltas(), []);
  });

  await t.test('Novo teste: os relatorios de terminais em portugues, espanhol e japones listam os parametros', async () => {
    await abrir(v, tela.url, 'novo');
    for (const x of RELATORIOS) {
      const valor = await p.$eval('#base', (s, robo) => [...s.options].find((o) => o.textContent.startsWith(`${robo} · ${robo} `))?.value ?? '', x.robo);
      assert.ok(valor, `${x.robo} sem teste de partida`);
      await p.selectOption('#base', valor);
      await p.waitForSelector(`#formulario input[data-entrada="${Object.keys(x.entradas)[0]}"]`);
      await v.quieta();
      for (const [nome, esperado] of Object.entries(x.entradas)) {
        assert.equal(await p.inputValue(`#formulario [data-entrada="${nome}"]`), esperado, `${x.arquivo}: ${nome}`);
      }
      await p.screenshot({ path: path.join(capturas, `novo_${x.robo}.png`), fullPage: true });
    }
    // Separator lines of the Spanish robot are no inputs.
    assert.equal(await p.locator('#formulario [data-entrada="smm"]').count(), 0);
    assert.deepEqual(await v.faltas(), []);
  });

  const baterias = new Map(RELATORIOS.map((x) => [x.robo, `mudou_${x.robo.slice(-2).toLowerCase()}`]));

  await t.test('Novo teste: uma mudanca e uma faixa num parametro que so o relatorio lista vao da previa para a fila (o japones em arabe)', async () => {
    for (const x of RELATORIOS) {
      const idioma = x.robo === 'RoboJA' ? 'ar' : 'pt';
      const vv = idioma === 'ar' ? va : v;
      const pg = vv.page;
      const tx = (pt) => textoDaTela(idioma, pt);
      await abrir(vv, tela.url, 'novo');
      // The start test's option tells its label, battery, symbol, period and dates.
      const opcao = `${x.robo} · ${x.robo} · ${x.bateria} · ${x.simbolo} ${x.periodo} · ${x.inicio.replaceAll('-', '.')} – ${x.fim.replaceAll('-', '.')}`;
      const valor = await pg.$eval('#base', (s, o) => [...s.options].find((e) => e.textContent === o)?.value ?? '', opcao);
      assert.ok(valor, `${x.robo}: nenhuma opcao "${opcao}"`);
      await pg.selectOption('#base', valor);
      const [nome, novo] = x.mudar;
      const entrada = `#formulario [data-entrada="${nome}"]`;
      await pg.waitForSelector(entrada);
      await vv.quieta();
      const bateria = baterias.get(x.robo);
      await pg.fill('#formulario #bateria', bateria);
      const desde = vv.respostas.length;

      // A backtest with one input changed.
      const original = await pg.inputValue(entrada);
      await pg.fill(entrada, novo);
      await clicar(vv, '#formulario [data-acao="previa"]');
      assert.equal(await pg.textContent('#previa-testes'), '1', x.robo);
      await clicar(vv, '#formulario [data-acao="enviar"]');
      const fila = pg.locator('#previa .aviso.ok');
      assert.ok((await textoDoAviso(fila)).includes(`${tx('testes novos: ')}1${tx(' de ')}1`), x.robo);
      assert.ok(await naJanela(fila), `${x.robo}: o relato na janela`);

      // An optimization over a range of another one, the first back as it was.
      await pg.fill(entrada, original);
      await pg.selectOption('#formulario #tipo', 'otimizacao');
      // Without a ticked input the page refuses by itself, in its language,
      // naming the column as its header reads.
      if (idioma === 'ar') {
        const pedidos = [];
        const anotar = (r) => pedidos.push(new URL(r.url()).pathname);
        pg.on('request', anotar);
        await clicar(vv, '#formulario [data-acao="previa"]');
        pg.off('request', anotar);
        const recusa = await textoDoAviso(pg.locator('#previa .aviso.erro'));
        assert.equal(recusa, tx('Marque "Otimizar" em pelo menos um parâmetro.'));
        assert.ok(recusa.includes(`"${tx('Otimizar')}"`), recusa);
        assert.ok((await pg.locator('#formulario th').allTextContents()).includes(tx('Otimizar')));
        assert.deepEqual(pedidos, []);
        await pg.screenshot({ path: path.join(capturas, 'ar_novo_sem_otimizar.png') });
      }
      const [faixa, de, passo, ate] = x.faixa;
      await pg.check(`#formulario input[data-otimizar="${faixa}"]`);
      const linha = pg.locator(`#formulario tr:has(input[data-otimizar="${faixa}"])`);
      await linha.locator('[data-faixa="de"]').fill(de);
      await linha.locator('[data-faixa="passo"]').fill(passo);
      await linha.locator('[data-faixa="ate"]').fill(ate);
      await pg.selectOption('#formulario #modo', 'completa');
      await clicar(vv, '#formulario [data-acao="previa"]');
      const previa = await textoDoAviso(pg.locator('#previa .aviso'));
      assert.ok(previa.includes(`${tx('Combinações: ')}5`), `${x.robo}: ${previa}`);
      assert.ok(previa.includes(`${tx('Otimizações: ')}1`), `${x.robo}: ${previa}`);
      await clicar(vv, '#formulario [data-acao="enviar"]');
      assert.ok((await textoDoAviso(pg.locator('#previa .aviso.ok'))).includes(bateria), x.robo);
      assert.deepEqual(vv.respostas.slice(desde), [], x.robo);
      await pg.screenshot({ path: path.join(capturas, `${idioma}_novo_mudou_${x.robo}.png`), fullPage: true });
    }
    // Only the Portuguese robot's new tests run here; the others wait, paused.
    const outras = RELATORIOS.filter((x) => x.robo !== PELA_TELA).map((x) => baterias.get(x.robo));
    assert.equal((await post(tela.url, '/api/fila/pausar', { baterias: outras })).mudaram, 6);
    assert.deepEqual(await v.faltas(), []);
    assert.deepEqual(await va.faltas(), []);
  });

  await t.test('depois da fila: o teste com a mudanca e o novo teste de partida; os passes confirmados se distinguem no Painel e em Resultados', async () => {
    // The agent runs the Portuguese robot's new tests.
    rodar();
    await abrir(v, tela.url, 'novo');
    // The tester ran it with the changed input: its report lists it.
    const bpt = baterias.get(pt.robo);
    const opcao = `${pt.robo} · ${bpt} · ${bpt} · ${pt.simbolo} ${pt.periodo} · ${pt.inicio.replaceAll('-', '.')} – ${pt.fim.replaceAll('-', '.')}`;
    const valor = await p.$eval('#base', (s, o) => [...s.options].find((e) => e.textContent === o)?.value ?? '', opcao);
    assert.ok(valor, `nenhuma opcao "${opcao}"`);
    await p.selectOption('#base', valor);
    await p.waitForSelector(`#formulario [data-entrada="${pt.mudar[0]}"]`);
    assert.equal(await p.inputValue(`#formulario [data-entrada="${pt.mudar[0]}"]`), pt.mudar[1]);

    for (const [vv, idioma] of [[v, 'pt'], [va, 'ar']]) {
      const pg = vv.page;
      const tx = (s) => textoDaTela(idioma, s);
      // The Panel: the optimization over the report's input ran over its range.
      await abrir(vv, tela.url, 'painel');
      const otim = pg.locator(`.cartao.terminada[data-bateria="${bpt}"] .otimizacao`);
      await otim.waitFor();
      assert.match(await otim.textContent(), new RegExp(`${pt.faixa[0]} = `));
      // ... and the confirmed passes, one robot ten times, each line telling its pass and inputs.
      const cartao = pg.locator('.cartao.terminada[data-bateria="otim_fp_confirma"]');
      await cartao.waitFor();
      const linhas = cartao.locator('tbody tr');
      const n = await linhas.count();
      assert.ok(n >= 2, `${idioma}: ${n} linhas`);
      const robos = await linhas.locator('td:first-child').allTextContents();
      assert.equal(new Set(robos).size, n, `${idioma}: ${robos.join(' | ')}`);
      for (const r of robos) {
        assert.ok(r.startsWith('EmaCross'), r);
        assert.match(r, new RegExp(`${tx('Passe')} \\d+ · inpHurst\\w+ = [\\d.]+`), r);
      }
      await cartao.screenshot({ path: path.join(capturas, `${idioma}_painel_passes.png`) });

      // Resultados: the same rows, each with what tells it apart beside the robot.
      await abrir(vv, tela.url, 'resultados');
      await pg.fill('#busca', 'otim_fp_confirma');
      await pg.dispatchEvent('#busca', 'input');
      await vv.quieta();
      const vistos = [];
      for (const aba of ['aprovados', 'reprovados']) {
        await pg.locator(`[data-aba="${aba}"]`).click();
        await vv.quieta();
        for (const d of await pg.locator(`#tabela-${aba} tbody tr [data-diferencas]`).allTextContents()) vistos.push(d);
      }
      assert.equal(vistos.length, n, `${idioma}: ${vistos.join(' | ')}`);
      assert.equal(new Set(vistos).size, n, `${idioma}: ${vistos.join(' | ')}`);
      for (const d of vistos) assert.match(d, new RegExp(`^${tx('Passe')} \\d+ · inpHurst\\w+ = [\\d.]+`), d);
      // At 1366 px the numbers scroll sideways under the row's actions, which
      // stay at the end of the line inside the table's box.
      const tamanho = pg.viewportSize();
      await pg.setViewportSize({ width: 1366, height: 768 });
      for (const aba of ['aprovados', 'reprovados']) {
        await pg.locator(`[data-aba="${aba}"]`).click();
        await vv.quieta();
        const rolagem = `#tabela-${aba} .rolagem`;
        if ((await pg.locator(`${rolagem} tbody tr [data-acao="explicar"]`).count()) === 0) continue;
        for (const fim of [false, true]) {
          await rolarDeLado(pg, rolagem, fim);
          const m = await medirRolagem(pg, rolagem, { explicar: '[data-acao="explicar"]', novo: '[data-acao="novo"]' });
          const onde = `${idioma} ${aba} ${fim ? 'rolada' : 'no inicio'}`;
          assert.ok(m.rolagem.sw > m.rolagem.cw + 1, `${onde}: a tabela cabe (${m.rolagem.sw} <= ${m.rolagem.cw})`);
          for (const b of [...m.explicar, ...m.novo]) {
            assert.ok(b.left >= m.rolagem.left - 1 && b.right <= m.rolagem.right + 1 && b.left >= 0 && b.right <= m.janela.w,
              `${onde}: botao em ${b.left}-${b.right}, caixa ${m.rolagem.left}-${m.rolagem.right}`);
          }
        }
        await rolarDeLado(pg, rolagem, false);
      }
      await pg.setViewportSize(tamanho);
      await pg.screenshot({ path: path.join(capturas, `${idioma}_resultados_passes.png`), fullPage: true });
      assert.deepEqual(await vv.faltas(), [], idioma);
    }
  });

  await t.test('Meus robos: o tempo estimado vem dos testes feitos, com o ativo digitado em qualquer caixa', async () => {
    await abrir(v, tela.url, 'robos');
    await p.check('input[data-id="RoboPT.ex5"]');
    await p.selectOption('#periodo', 'M1');
    await p.fill('#inicio', '2019-02-04');
    await p.fill('#fim', '2019-11-07');
    await p.fill('#simbolo', 'Win$n');
    await p.dispatchEvent('#simbolo', 'change');
    await esperar(async () => /Tempo estimado/.test(await p.textContent('#previsao')), 30, 'a estimativa de tempo');
    await p.fill('#simbolo', 'OUTRO');
    await p.dispatchEvent('#simbolo', 'change');
    assert.equal((await p.textContent('#previsao')).trim(), '');
    assert.deepEqual(await v.faltas(), []);
  });

  await t.test('Corvath: os limites gravados da conta aparecem na tabela', async () => {
    await esperar(() => fs.existsSync(path.join(pastaCorvath, 'status_111.json')), 60, 'o status do companheiro');
    fs.writeFileSync(path.join(pastaCorvath, 'limites_111.csv'), 'magic;dd_ref;lote_ref;lote_max;nome;fonte\r\n77;150.00;0.1;0;RoboPT;TV\r\n');
    await abrir(v, tela.url, 'corvath');
    await p.locator('[data-conta="111"] [data-acao="limites"]').first().click();
    await v.quieta();
    const caixa = p.locator('[data-limites="111"]');
    await caixa.waitFor();
    assert.match(await caixa.textContent(), /Limites gravados agora/);
    assert.match(await caixa.textContent(), /150\.00/);
    await p.screenshot({ path: path.join(capturas, 'corvath_limites.png'), fullPage: true });
    assert.deepEqual(await v.faltas(), []);
  });
});
