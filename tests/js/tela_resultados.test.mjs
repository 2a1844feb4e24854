// The Results screen over a library of 20,000 tests, in headless chromium
// over the real server: the first page shows at once, one page of rows in
// the document at a time; pages, sorting and the search work over all rows.
// The time to the first page is printed for the record.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  SUBSTITUTOS, abrirTela, aceitarTermos, opcoesChromium, paginaVigiada, pastaCapturas, pastaPlataforma, servicoPronto,
} from './apoio.mjs';

const N = 20000;

test('Resultados com 20.000 testes na biblioteca', async (t) => {
  const pasta = pastaPlataforma({ terminais: 1 });
  execFileSync(path.join(SUBSTITUTOS, 'biblioteca_exemplo'), [pasta.caminho, String(N)]);
  const tela = await abrirTela(pasta.caminho);
  t.after(async () => {
    await tela.parar();
    pasta.remover();
  });
  if (!(await servicoPronto(tela.url, '/api/resultados'))) {
    t.skip('/api/resultados ainda nao disponivel');
    return;
  }
  await aceitarTermos(tela.url);
  const navegador = await chromium.launch(opcoesChromium());
  t.after(() => navegador.close());
  const ctx = await navegador.newContext({ viewport: { width: 1280, height: 860 } });
  const v = await paginaVigiada(ctx);
  const p = v.page;

  // Once to warm the server's first read of the library, then timed.
  await p.goto(`${tela.url}#resultados`);
  await p.waitForSelector('#lugar-tabela tbody tr', { timeout: 120000 });
  await p.goto(`${tela.url}#painel`);
  await p.waitForSelector('#tela[data-tela="painel"] h1');
  const inicio = Date.now();
  await p.goto(`${tela.url}#resultados`);
  await p.reload();
  await p.waitForSelector('#lugar-tabela tbody tr input[data-id]', { timeout: 120000 });
  const ms = Date.now() - inicio;
  t.diagnostic(`primeira pagina de ${N} testes em ${ms} ms`);
  console.log(`Resultados: primeira pagina de ${N} testes em ${ms} ms`);
  await p.screenshot({ path: path.join(pastaCapturas('resultados'), 'resultados_20000.png') });

  const linhas = () => p.locator('#lugar-tabela tbody tr').count();
  const paginacao = () => p.textContent('#lugar-tabela [data-paginacao]');
  const aprovados = Number((await p.textContent('[data-aba="aprovados"]')).replace(/\D/g, ''));
  const reprovados = Number((await p.textContent('[data-aba="reprovados"]')).replace(/\D/g, ''));
  assert.equal(aprovados + reprovados, N);
  assert.ok(aprovados > 1000 && reprovados > 1000, `${aprovados} ${reprovados}`);
  assert.equal(await linhas(), 50);
  assert.match(await paginacao(), /^Página 1 de /);

  await p.click('#lugar-tabela [data-pagina="ultima"]');
  assert.match(await paginacao(), /^Página (\d+) de \1$/);
  assert.ok((await linhas()) <= 50);

  // The search runs over every row, not just the page shown.
  await p.fill('#busca', 't019999');
  await p.waitForFunction(() => document.querySelectorAll('#lugar-tabela tbody tr').length === 1);
  await p.fill('#busca', '');
  await p.waitForFunction(() => document.querySelectorAll('#lugar-tabela tbody tr').length === 50);

  // Sorting by a column orders all rows: the first page starts at the highest value.
  const th = p.locator('#lugar-tabela thead th', { hasText: /^Trades/ });
  await th.click();
  const primeiro = await p.locator('#lugar-tabela tbody tr').first().locator('td.num').nth(1).textContent();
  assert.equal(primeiro.replace(/\D/g, ''), '499');
  assert.deepEqual(await v.faltas(), []);
});

/** The numbers of a text, in order (any language's digit grouping). */
function numeros(texto) {
  return [...String(texto).matchAll(/\d[\d.,\u066c\u00a0]*/g)].map((m) => Number(m[0].replace(/\D/g, '')));
}

/** Where the shown table's scroll area, its first header cells and rows lie. */
function medidas(page) {
  return page.evaluate(() => {
    const rol = document.querySelector('#lugar-tabela .rolagem');
    const r = rol.getBoundingClientRect();
    const ths = [...rol.querySelectorAll('thead th')];
    const caixa = (e) => {
      const b = e.getBoundingClientRect();
      return { top: b.top, bottom: b.bottom, left: b.left, right: b.right };
    };
    return {
      rolagem: { top: r.top, bottom: r.bottom, left: r.left, right: r.right, sw: rol.scrollWidth, cw: rol.clientWidth, sh: rol.scrollHeight, ch: rol.clientHeight },
      paginas: caixa(document.querySelector('#lugar-tabela .paginas')),
      cabecalhos: ths.map((th) => ({ texto: th.textContent.trim(), ...caixa(th) })),
      robo: caixa(rol.querySelector('tbody tr td:nth-child(2)')),
      alturas: [...rol.querySelectorAll('tbody tr')].map((tr) => tr.getBoundingClientRect().height),
      janela: { w: innerWidth, h: innerHeight },
      rtl: document.documentElement.dir === 'rtl',
    };
  });
}

test('Resultados com 20.000 testes a 1366x768 e 1920x1080, em portugues e arabe', async (t) => {
  const pasta = pastaPlataforma({ terminais: 1 });
  execFileSync(path.join(SUBSTITUTOS, 'biblioteca_exemplo'), [pasta.caminho, String(N)]);
  const tela = await abrirTela(pasta.caminho);
  t.after(async () => {
    await tela.parar();
    pasta.remover();
  });
  if (!(await servicoPronto(tela.url, '/api/resultados'))) {
    t.skip('/api/resultados ainda nao disponivel');
    return;
  }
  await aceitarTermos(tela.url);
  const navegador = await chromium.launch(opcoesChromium());
  t.after(() => navegador.close());
  const capturas = pastaCapturas('resultados');
  let total = N;

  for (const idioma of ['pt', 'ar']) {
    // One load of the screen per language; the window then changes size under it.
    const ctx = await navegador.newContext({ viewport: { width: 1366, height: 768 } });
    await ctx.addInitScript((i) => localStorage.setItem('tarvelon.idioma', i), idioma);
    const v = await paginaVigiada(ctx);
    const p = v.page;
    t.after(() => ctx.close());
    await p.goto(`${tela.url}#resultados`);
    await p.waitForSelector('#lugar-tabela tbody tr input[data-id]', { timeout: 120000 });
    await v.quieta();
    for (const [largura, altura] of [[1366, 768], [1920, 1080]]) {
      await t.test(`${idioma} ${largura}x${altura}`, async () => {
        await p.setViewportSize({ width: largura, height: altura });
        await p.click('[data-aba="aprovados"]');
        await p.$eval('#lugar-tabela .rolagem', (r) => r.scrollTo({ left: 0, top: 0 }));
        await p.waitForFunction(
          (h) => {
            const r = document.querySelector('#lugar-tabela .paginas');
            return innerHeight === h && r && r.getBoundingClientRect().bottom <= h;
          },
          altura,
        );
        await p.screenshot({ path: path.join(capturas, `resultados_20000_${idioma}_${largura}.png`) });

        // The table scrolls inside its card: its scroll area and page buttons lie in the window.
        let m = await medidas(p);
        assert.ok(m.rolagem.sh > m.rolagem.ch, 'a tabela rola dentro do cartao');
        assert.ok(m.rolagem.bottom <= m.janela.h, `rolagem ate ${m.rolagem.bottom} de ${m.janela.h}`);
        assert.ok(m.paginas.bottom <= m.janela.h, `paginas ate ${m.paginas.bottom} de ${m.janela.h}`);
        // One line per row.
        assert.equal(m.alturas.length, 50);
        assert.ok(Math.max(...m.alturas) <= 40, `linhas de ${Math.max(...m.alturas)} px`);
        // The hit rate in percent, never the library's fraction.
        const coluna = m.cabecalhos.findIndex((c) => c.texto.includes('(%)'));
        const acerto = await p.locator('#lugar-tabela tbody tr').first().locator('td').nth(coluna).textContent();
        assert.match(acerto, /^(50[.,]0[\s\u200e]*%|%50[.,]0)/u, acerto);

        // The header stays in view when the table scrolls down.
        await p.$eval('#lugar-tabela .rolagem', (r) => (r.scrollTop = 900));
        m = await medidas(p);
        assert.ok(Math.abs(m.cabecalhos[0].top - m.rolagem.top) <= 2, `cabecalho em ${m.cabecalhos[0].top}, rolagem em ${m.rolagem.top}`);

        // Every column after "Acerto" is reachable inside the card, the robot column staying at the start.
        await p.$eval('#lugar-tabela .rolagem', (r) => r.scrollTo({ left: document.documentElement.dir === 'rtl' ? -r.scrollWidth : r.scrollWidth }));
        m = await medidas(p);
        const ultimo = m.cabecalhos[m.cabecalhos.length - 1];
        assert.ok(ultimo.left >= m.rolagem.left - 1 && ultimo.right <= m.rolagem.right + 1, `ultima coluna em ${ultimo.left}-${ultimo.right}`);
        if (m.rtl) assert.ok(m.robo.right <= m.rolagem.right + 1 && m.robo.right >= m.rolagem.right - 40, `robo em ${m.robo.right}`);
        else assert.ok(m.robo.left >= m.rolagem.left - 1 && m.robo.left <= m.rolagem.left + 40, `robo em ${m.robo.left}`);
        await p.screenshot({ path: path.join(capturas, `resultados_20000_${idioma}_${largura}_fim.png`) });
        await p.$eval('#lugar-tabela .rolagem', (r) => r.scrollTo({ left: 0, top: 0 }));

        // A search starts at its first page, whatever page was shown.
        await p.click('#lugar-tabela [data-pagina="ultima"]');
        const [ultima, paginas] = numeros(await p.textContent('#lugar-tabela [data-paginacao]'));
        assert.ok(ultima > 1 && ultima === paginas);
        await p.fill('#busca', 'lote_1');
        await p.waitForFunction(() => {
          const n = document.querySelector('#lugar-tabela [data-paginacao]');
          return n && /\D1\D/.test(` ${n.textContent} `.replace(/\d{2,}/g, 'N'));
        });
        const [primeira, de] = numeros(await p.textContent('#lugar-tabela [data-paginacao]'));
        assert.equal(primeira, 1);
        assert.ok(de > 1);
        // Cleared, all rows again (the search waits for the typing to stop).
        await p.fill('#busca', '');
        await p.waitForFunction((n) => {
          const x = document.querySelector('#lugar-tabela [data-paginacao]');
          return x && x.textContent.replace(/[^\d\s]/g, ' ').trim().split(/\s+/).map(Number).pop() === n;
        }, paginas);

        // The reasons of a rejected test on one line, whole on demand.
        await p.click('[data-aba="reprovados"]');
        await p.waitForSelector('#lugar-tabela [data-motivo]');
        m = await medidas(p);
        assert.ok(Math.max(...m.alturas) <= 40, `linhas de ${Math.max(...m.alturas)} px`);
        // A row whose reasons do not fit in their line.
        const n = await p.$$eval('#lugar-tabela [data-motivo]', (bs) => bs.findIndex((b) => b.scrollWidth > b.clientWidth + 1));
        assert.ok(n >= 0, 'um motivo cortado na pagina');
        const linha = p.locator('#lugar-tabela tbody tr').nth(n);
        const motivo = linha.locator('[data-motivo]');
        await motivo.scrollIntoViewIfNeeded();
        const cortado = () => motivo.evaluate((b) => b.scrollWidth > b.clientWidth + 1);
        await motivo.click();
        assert.equal(await motivo.getAttribute('aria-expanded'), 'true');
        assert.equal(await cortado(), false, 'o motivo inteiro');
        await motivo.click();
        assert.equal(await cortado(), true, 'o motivo numa linha de novo');
        assert.ok((await linha.boundingBox()).height <= 40);

        // The counts of the header follow a delete without a reload.
        if (largura === 1366) {
          const contar = async () => numeros(await p.textContent('#total'))[0];
          const reprovados = async () => numeros(await p.textContent('[data-aba="reprovados"]'))[0];
          assert.equal(await contar(), total);
          const antes = await reprovados();
          const ids = await p.$$eval('#lugar-tabela tbody input[data-id]', (cs) => cs.slice(0, 2).map((c) => c.dataset.id));
          for (const id of ids) await p.check(`#lugar-tabela input[data-id="${id}"]`);
          await p.click('[data-acao="apagar"]');
          await p.click('#janela [data-acao="sim"]');
          await p.waitForFunction((n) => document.querySelector('#total').textContent.replace(/\D/g, '') === String(n), total - 2);
          total -= 2;
          assert.equal(await reprovados(), antes - 2);
          assert.equal(numeros(await p.textContent('#total-reprovados'))[0], antes - 2);
          assert.equal(await p.locator(`#lugar-tabela input[data-id="${ids[0]}"]`).count(), 0);
        }
        assert.deepEqual(await v.faltas(), []);
      });
    }
  }
});
