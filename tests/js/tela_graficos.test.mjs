// The results as a trader reads them, in headless chromium over the real
// server, in Portuguese and in Arabic: the hit rate and every ratio in
// percent (Resultados, the trades dialog, the overfit meter), the filter
// editor taking percents while filtro.json keeps the fraction, the rules and
// the walk-forward's verdict, rules and summary in words with their colours,
// and the curves with their axes, dates and legends: the walk-forward's
// out-of-sample curve, a test's balance and drawdown above its trades, the
// portfolio's curves. The tests behind them are run for real by the agent on
// stand-in test terminals: a backtest, then a walk-forward of it (its
// optimizations, the choice per window, the confirmations).
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';
import {
  PROGRAMA, SUBSTITUTOS, abrirTela, aceitarTermos, opcoesChromium, paginaVigiada, pastaCapturas, pastaPlataforma,
  servicoPronto, textoDaTela as texto,
} from './apoio.mjs';

/** The codes and keys of the services that must never reach the screen as they are. */
const CODIGOS = /\b(sem_dado|nao_passou|parcial|passou|oos_ret_dd|oos_pf|oos_lucro|oos_dd|oos_trades|janelas_com_escolha|janelas_oos_positivas|wfe|pbo|min_\w+|max_\w+)\b|\[object /;

/** The walk-forward verdict levels: the label's text and its colour class. */
const VEREDITOS = [
  ['passou', 'passou', 'ok'],
  ['nao_passou', 'não passou', 'ruim'],
  ['atencao', 'atenção', 'atencao'],
  ['parcial', 'parcial', 'atencao'],
  ['sem_dado', 'sem dado', 'neutra'],
];

async function post(url, caminho, corpo) {
  const r = await fetch(`${url}${caminho.replace(/^\//, '')}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tarvelon': '1' },
    body: JSON.stringify(corpo),
  });
  const j = await r.json();
  if (!r.ok) throw new Error(`${caminho}: ${r.status} ${j.erro}`);
  return j;
}

async function get(url, caminho) {
  const r = await fetch(`${url}${caminho.replace(/^\//, '')}`);
  const j = await r.json();
  if (!r.ok) throw new Error(`${caminho}: ${r.status} ${j.erro}`);
  return j;
}

/** Opens a screen (drawn anew when it is the one shown) and waits until it drew. */
async function abrir(v, url, id) {
  const mesma = v.page.url() === `${url}#${id}`;
  await v.page.goto(`${url}#${id}`);
  if (mesma) await v.page.reload();
  await v.page.waitForSelector(`#tela[data-tela="${id}"] h1`);
  await v.quieta();
}

/** What a chart drew: its series with their points, the texts of its axes and its legend. */
function grafico(page, seletor) {
  return page.$eval(seletor, (g) => ({
    series: [...g.querySelectorAll('polyline.serie')].map((p) => Number(p.dataset.pontos)),
    rotulosX: [...g.querySelectorAll('text.rotulo-x')].map((x) => x.textContent),
    rotulosY: [...g.querySelectorAll('text.rotulo-y')].map((x) => x.textContent),
    legenda: [...g.querySelectorAll('ul.legenda li')].map((x) => x.textContent.trim()),
    largura: g.querySelector('svg').getBoundingClientRect().width,
  }));
}

test('graficos, unidades e textos dos resultados, em portugues e arabe', async (t) => {
  const pasta = pastaPlataforma({ robos: ['Robo'], cenario: 'duracao_s=0\nimagens=0\n', config: { ticks_automatico: false } });
  // Made-up tests first (a hit rate of 50 % each, no report), then the real ones.
  execFileSync(path.join(SUBSTITUTOS, 'biblioteca_exemplo'), [pasta.caminho, '30']);
  const tela = await abrirTela(pasta.caminho);
  t.after(async () => {
    await tela.parar();
    pasta.remover();
  });
  for (const rota of ['/api/robos', '/api/resultados', '/api/wf', '/api/filtro']) {
    if (!(await servicoPronto(tela.url, rota))) {
      t.skip(`${rota} ainda nao disponivel`);
      return;
    }
  }
  await aceitarTermos(tela.url);
  const rodar = () =>
    execFileSync(PROGRAMA, ['rodar'], { cwd: pasta.caminho, env: { ...process.env, TARVELON_RAIZ: pasta.caminho }, stdio: 'ignore', timeout: 300000 });

  // A backtest of the robot over three years, run by the agent.
  await post(tela.url, '/api/robos/testar', {
    robos: ['Robo.ex5'], bateria: 'base', simbolo: 'EURUSD', periodo: 'H1', inicio: '2019.01.01', fim: '2021.12.31', modelo: 1,
    deposito: 10000, alavancagem: 100, set: Buffer.from('Periodo=14||5||1||30||N\r\n').toString('base64'),
  });
  rodar();
  const todos = await get(tela.url, '/api/resultados');
  const base = [...todos.aprovados, ...todos.reprovados].find((l) => l.bateria === 'base');
  assert.ok(base, 'o teste base na biblioteca');

  // Its walk-forward: optimizations, the choice per window, the confirmations.
  await post(tela.url, '/api/novo/enviar', {
    base: base.teste,
    pedido: {
      tipo: 'walkforward', bateria: 'wf_graf', rotulo: 'wf', inicio: '2019.01.01', fim: '2021.12.31', modelo: 1, deposito: '10000',
      parametros: {}, extras: {}, faixas: { Periodo: [5, 1, 30] }, modo: 'completa', em_etapas: false, etapas: {},
      wf: { is_meses: 12, oos_meses: 6, tipo: 'movel' },
    },
  });
  rodar();
  await post(tela.url, '/api/wf/analisar', { bateria: 'wf_graf' });
  rodar();
  const wf = await get(tela.url, `/api/wf/resultado?bateria=wf_graf`);
  assert.ok(wf.curva.length >= 2, `a curva fora da amostra: ${JSON.stringify(wf.curva)}`);

  const navegador = await chromium.launch(opcoesChromium());
  t.after(() => navegador.close());
  const capturas = pastaCapturas('graficos');

  for (const idioma of ['pt', 'ar']) {
    const ctx = await navegador.newContext({ viewport: { width: 1366, height: 768 } });
    await ctx.addInitScript((i) => localStorage.setItem('tarvelon.idioma', i), idioma);
    const v = await paginaVigiada(ctx);
    const p = v.page;
    const tx = (pt) => texto(idioma, pt);

    await t.test(`${idioma}: o resultado do walk-forward desenha a curva com eixos e datas; veredito, regras e resumo em palavras`, async () => {
      await abrir(v, tela.url, 'walkforward');
      await p.click('[data-bateria="wf_graf"] [data-acao="resultado"]');
      await p.waitForSelector('#janela #curva-wf svg');
      const caixa = p.locator('#janela .caixa');
      const tudo = await caixa.textContent();
      assert.doesNotMatch(tudo.replace(await caixa.locator('pre').textContent(), ''), CODIGOS);
      const g = await grafico(p, '#curva-wf');
      assert.deepEqual(g.series, [wf.curva.length, wf.curva.length]);
      assert.ok(g.rotulosX.length >= 2 && g.rotulosX.some((x) => /20(19|20|21)/.test(x)), g.rotulosX.join(' | '));
      assert.ok(g.rotulosY.length >= 3, g.rotulosY.join(' | '));
      assert.deepEqual(g.legenda, [tx('Fora da amostra, todas as janelas juntas'), tx('Drawdown (queda desde o topo)')]);
      assert.ok(g.largura > 700, `largura ${g.largura}`);
      // Each rule of the verdict by its name; the ratios in percent.
      const regras = await p.$$eval('#janela [data-regra]', (xs) => xs.map((x) => [x.dataset.regra, x.textContent]));
      assert.deepEqual(regras.map((r) => r[0]), wf.veredito.itens.map((i) => i.regra));
      for (const [codigo, nome] of regras) assert.notEqual(nome, codigo);
      const pbo = wf.veredito.itens.find((i) => i.regra === 'pbo');
      if (typeof pbo.valor === 'number') {
        const linha = await p.locator('#janela tr', { has: p.locator('[data-regra="pbo"]') }).textContent();
        assert.match(linha, new RegExp(String(Math.round(pbo.valor * 100))));
        assert.match(linha, /%/);
      }
      assert.match(await p.textContent('#resumo-wf'), new RegExp(tx('Janelas com escolha').replace(/[()]/g, '.')));
      await p.screenshot({ path: path.join(capturas, `${idioma}_walkforward_resultado.png`) });
      await caixa.locator('#curva-wf').scrollIntoViewIfNeeded();
      await p.screenshot({ path: path.join(capturas, `${idioma}_walkforward_curva.png`) });
      await p.click('#janela [data-acao="fechar"]');
      assert.deepEqual(await v.faltas(), []);
    });

    await t.test(`${idioma}: cada veredito em palavras, o que passou verde e o que falhou vermelho`, async () => {
      for (const [nivel, pt, classe] of VEREDITOS) {
        await p.route('**/api/wf/resultado?*', async (rota) => {
          const resposta = await rota.fetch();
          const corpo = await resposta.json();
          corpo.veredito.nivel = nivel;
          await rota.fulfill({ response: resposta, json: corpo });
        });
        await p.click('[data-bateria="wf_graf"] [data-acao="resultado"]');
        await p.waitForSelector('#janela #veredito .etiqueta');
        const etiqueta = p.locator('#janela #veredito .etiqueta').first();
        assert.equal((await etiqueta.textContent()).trim(), tx(pt), nivel);
        assert.equal(await etiqueta.getAttribute('class'), `etiqueta ${classe}`, nivel);
        const cor = await etiqueta.evaluate((e) => getComputedStyle(e).color);
        if (classe === 'ok') assert.equal(cor, 'rgb(30, 122, 60)');
        if (classe === 'ruim') assert.equal(cor, 'rgb(168, 36, 36)');
        await p.click('#janela [data-acao="fechar"]');
        await p.unroute('**/api/wf/resultado?*');
      }
      assert.deepEqual(await v.faltas(), []);
    });

    await t.test(`${idioma}: o dialogo de trades desenha o saldo e o drawdown acima da tabela; o acerto em porcento`, async () => {
      await abrir(v, tela.url, 'resultados');
      await p.fill('#busca', base.teste);
      let linha = p.locator('#lugar-tabela tbody tr', { has: p.locator(`[data-teste="${base.teste}"]`) });
      if (!(await linha.count())) {
        await p.click('[data-aba="reprovados"]');
        await p.fill('#busca', base.teste);
      }
      await linha.first().waitFor();
      // The hit rate of the row and of the dialog: the library's fraction as a percent.
      const acerto = new RegExp(`(${(base.acerto * 100).toFixed(1).replace('.', '[.,]')}\\s?\u200e?%)|(%${(base.acerto * 100).toFixed(1).replace('.', '[.,]')})`);
      const celula = await linha.first().textContent();
      assert.match(celula, acerto);
      await linha.first().locator('[data-acao="trades"]').click();
      await p.waitForSelector('#janela [data-grafico] svg');
      await v.quieta();
      assert.match(await p.textContent('#janela [data-campo="acerto"]'), acerto);
      const trades = await get(tela.url, `/api/trades?teste=${encodeURIComponent(base.teste)}`);
      const g = await grafico(p, '#janela [data-grafico]');
      assert.deepEqual(g.series, [trades.trades.length + 1, trades.trades.length + 1]);
      assert.ok(g.rotulosX.some((x) => /20(19|20|21)/.test(x)), g.rotulosX.join(' | '));
      assert.deepEqual(g.legenda, [tx('Resultado acumulado'), tx('Drawdown (queda desde o topo)')]);
      // The picture comes before the table of trades.
      const ordem = await p.$eval('#janela .caixa', (c) => {
        const gr = c.querySelector('[data-grafico]');
        const tab = c.querySelector('.tabela');
        return gr.compareDocumentPosition(tab) & Node.DOCUMENT_POSITION_FOLLOWING;
      });
      assert.ok(ordem);
      await p.screenshot({ path: path.join(capturas, `${idioma}_trades_curva.png`) });
      await p.click('#janela [data-acao="fechar"]');

      // The overfit meter of the same test: the walk-forward's ratios in percent, each rule by its name.
      const medida = await get(tela.url, `/api/overfit?teste=${encodeURIComponent(base.teste)}`);
      await linha.first().locator('[data-acao="overfit"]').click();
      await p.waitForSelector('#janela .caixa table tbody tr');
      const linhas = await p.$$eval('#janela .caixa table tbody tr', (trs) => trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent)));
      const pbo = medida.itens.findIndex((i) => i.regra === 'pbo');
      assert.ok(pbo >= 0);
      if (typeof medida.itens[pbo].valor === 'number') {
        assert.equal(linhas[pbo][0], tx('Chance de overfit (PBO)'));
        assert.match(linhas[pbo][1], new RegExp(`${Math.round(medida.itens[pbo].valor * 100)}[.,]\\d[\\s\\u200e]*%`));
      }
      await p.click('#janela [data-acao="fechar"]');
      assert.deepEqual(await v.faltas(), []);
    });

    await t.test(`${idioma}: a carteira desenha suas curvas com legenda`, async () => {
      const confirmacao = (await get(tela.url, '/api/resultados')).reprovados.concat((await get(tela.url, '/api/resultados')).aprovados)
        .find((l) => l.bateria === 'wf_graf_oos');
      assert.ok(confirmacao, 'uma confirmacao do walk-forward na biblioteca');
      await p.evaluate((ids) => sessionStorage.setItem('tarvelon.carteira', JSON.stringify(ids)), [base.teste, confirmacao.teste]);
      await abrir(v, tela.url, 'carteira');
      await p.click('[data-acao="montar"]');
      await p.waitForSelector('#resultado-carteira [data-grafico] svg');
      const g = await grafico(p, '#resultado-carteira [data-grafico]');
      assert.equal(g.legenda.length, 4, g.legenda.join(' | '));
      assert.equal(g.legenda[0], tx('Carteira'));
      assert.equal(g.legenda[3], tx('Drawdown (queda desde o topo)'));
      assert.equal(g.series.length, 4);
      await p.locator('#resultado-carteira [data-grafico]').scrollIntoViewIfNeeded();
      await p.screenshot({ path: path.join(capturas, `${idioma}_carteira.png`) });
      assert.deepEqual(await v.faltas(), []);
    });

    await t.test(`${idioma}: Meu filtro recebe o acerto em porcento e filtro.json guarda a fracao`, async () => {
      await abrir(v, tela.url, 'filtro');
      await p.waitForSelector('#aprovados');
      for (const c of await p.$$('input[data-regra]')) await c.fill('');
      const enviado = p.waitForRequest((r) => r.url().endsWith('/api/filtro/previa') && JSON.parse(r.postData()).regras.min_acerto === 0.5);
      await p.fill('input[data-regra="min_acerto"]', '50');
      await enviado;
      await p.waitForFunction(() => document.querySelector('#aprovados'));
      await v.quieta();
      const esperado = await post(tela.url, '/api/filtro/previa', { regras: { min_acerto: 0.5 } });
      assert.equal(Number((await p.textContent('#aprovados')).replace(/\D/g, '')), esperado.aprovados);
      assert.ok(esperado.aprovados >= 30, `${esperado.aprovados}`);
      assert.equal(await p.isVisible('[data-unidade="min_acerto"]'), true);
      await p.screenshot({ path: path.join(capturas, `${idioma}_filtro.png`) });
      await p.click('[data-acao="salvar"]');
      await v.quieta();
      const salvo = JSON.parse(fs.readFileSync(path.join(pasta.caminho, 'dados', 'filtro.json'), 'utf8'));
      assert.equal(salvo.min_acerto, 0.5);
      // Read back: the box shows the percent again.
      await abrir(v, tela.url, 'filtro');
      assert.equal(await p.inputValue('input[data-regra="min_acerto"]'), '50');
      assert.deepEqual(await v.faltas(), []);
    });

    await t.test(`${idioma}: as regras do filtro em Resultados em palavras, com o acerto em porcento`, async () => {
      await abrir(v, tela.url, 'resultados');
      const regras = await p.textContent('#regras-filtro [data-regras]');
      assert.doesNotMatch(regras, CODIGOS);
      const acerto = await p.textContent('#regras-filtro [data-regra="min_acerto"]');
      assert.ok(acerto.startsWith(tx('Acerto (%)')), acerto);
      assert.match(acerto, /≥ 50[\s\u200e]?%|≥ %50/);
      assert.match(await p.textContent('#regras-fora [data-regra="min_ret_dd"]'), /^Ret\/DD ≥ 2$/);
      // The workbook is one in every language: its link asks no language.
      assert.equal(new URL(await p.getAttribute('[data-baixar="resultados"]', 'href'), tela.url).search, '');
      await p.screenshot({ path: path.join(capturas, `${idioma}_resultados_regras.png`) });
      // Every row of made-up tests shows its 50 % hit rate, never the fraction.
      const celulas = await p.$$eval('#lugar-tabela tbody tr', (trs) => trs.map((tr) => tr.textContent));
      assert.ok(celulas.some((c) => /50[.,]0[\s\u200e]*%|%50[.,]0/.test(c)), celulas[0]);
      assert.ok(celulas.every((c) => !/\b0[.,]5\b(?![\d%])/.test(c)));
      assert.deepEqual(await v.faltas(), []);
    });

    await ctx.close();
  }
});
