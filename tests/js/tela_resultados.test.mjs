// The Results screen over a library of 20,000 tests, in headless chromium
// over the real server: the first page shows at once, before the rest of the
// reply is in, one page of rows in the document at a time; pages, sorting
// and the search work over all rows. The time to the first page (and to the
// whole reply drawn) is printed for the record.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import {
  SUBSTITUTOS, abrirTela, aceitarTermos, opcoesChromium, paginaVigiada, pastaCapturas, pastaPlataforma, servicoPronto,
  textoDaTela,
} from './apoio.mjs';

const N = 20000;

/**
 * A program folder with a library of `n` tests, its server started with the
 * terms accepted, and a browser, all closed when test `t` ends; null (the test
 * skipped) while the server has no Results service. `antes(raiz)` runs
 * before the server starts; `ambiente` (or `ambiente(raiz)`) is laid over
 * its environment. Returns { tela, navegador, raiz }.
 */
async function abrirBiblioteca(t, n, { antes = null, ambiente = {} } = {}) {
  const pasta = pastaPlataforma({ terminais: 1 });
  execFileSync(path.join(SUBSTITUTOS, 'biblioteca_exemplo'), [pasta.caminho, String(n)]);
  if (antes) antes(pasta.caminho);
  const tela = await abrirTela(pasta.caminho, typeof ambiente === 'function' ? ambiente(pasta.caminho) : ambiente);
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
  return { tela, navegador, raiz: pasta.caminho };
}

/**
 * Marks, in the page's own clock (from its navigation), when the first page
 * of rows is in the table and drawn (the frame after it), and when the
 * whole reply is: window.__tempos = { primeira, pintada, inteira }.
 */
function marcarTempos() {
  window.__tempos = {};
  const tempos = window.__tempos;
  new MutationObserver((_, observador) => {
    if (!tempos.primeira && document.querySelector('#lugar-tabela tbody tr input[data-id]')) {
      tempos.primeira = performance.now();
      requestAnimationFrame(() => (tempos.pintada = performance.now()));
    }
    if (!tempos.inteira && document.querySelector('#lugar-tabela[aria-busy="false"]')) {
      tempos.inteira = performance.now();
      observador.disconnect();
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['aria-busy'] });
}

test('Resultados com 20.000 testes na biblioteca', async (t) => {
  const aberta = await abrirBiblioteca(t, N);
  if (!aberta) return;
  const { tela, navegador } = aberta;
  const ctx = await navegador.newContext({ viewport: { width: 1280, height: 860 } });
  await ctx.addInitScript(marcarTempos);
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
  // The rest of the reply follows: the counts, every page, the follow-up card.
  await p.waitForSelector('#lugar-tabela[aria-busy="false"]', { timeout: 120000 });
  const tempos = await p.waitForFunction(() => window.__tempos.pintada && window.__tempos).then((h) => h.jsonValue());
  // For the record, not a limit: the page's clock from the reload, and the
  // test's clock (which also counts its own polling of the page).
  const registro = `primeira pagina de ${N} testes desenhada em ${Math.round(tempos.pintada)} ms `
    + `(no DOM em ${Math.round(tempos.primeira)} ms, a resposta inteira em ${Math.round(tempos.inteira)} ms; ${ms} ms pelo relogio do teste)`;
  t.diagnostic(registro);
  console.log(`Resultados: ${registro}`);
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
  const aberta = await abrirBiblioteca(t, N);
  if (!aberta) return;
  const { tela, navegador } = aberta;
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
    await p.waitForSelector('#lugar-tabela[aria-busy="false"] tbody tr input[data-id]', { timeout: 120000 });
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

/** Every GET of /api/resultados held after its first 64 KB until `window.__soltar()` (once). */
function segurarResultados() {
  const original = window.fetch;
  let soltar;
  const solta = new Promise((resolve) => (soltar = resolve));
  window.__soltar = () => soltar();
  let segurou = false;
  window.fetch = async (url, op) => {
    const r = await original(url, op);
    if (segurou || !String(url).startsWith('/api/resultados') || (op && op.method === 'POST')) return r;
    segurou = true;
    const bytes = new Uint8Array(await r.arrayBuffer());
    const corpo = new ReadableStream({
      async start(c) {
        c.enqueue(bytes.slice(0, 65536));
        await solta;
        c.enqueue(bytes.slice(65536));
        c.close();
      },
    });
    return new Response(corpo, { status: r.status, headers: r.headers });
  };
}

test('Resultados desenha a primeira pagina antes do resto da resposta; a leitura aos poucos', async (t) => {
  const n = 3000;
  const aberta = await abrirBiblioteca(t, n);
  if (!aberta) return;
  const { tela, navegador } = aberta;
  const resposta = await (await fetch(`${tela.url}api/resultados`)).json();

  await t.test('a primeira pagina com a resposta pela metade; o resto chega sem perder marca nem ordem', async () => {
    const ctx = await navegador.newContext({ viewport: { width: 1366, height: 768 } });
    await ctx.addInitScript(segurarResultados);
    const v = await paginaVigiada(ctx);
    const p = v.page;
    t.after(() => ctx.close());
    await p.goto(`${tela.url}#resultados`);
    await p.waitForSelector('#lugar-tabela[aria-busy="true"] tbody tr input[data-id]');
    assert.equal(await p.locator('#lugar-tabela tbody tr').count(), 50);
    assert.equal(await p.locator('#lugar-tabela [data-pagina]').count(), 0);
    assert.equal(numeros(await p.textContent('#total'))[0], n);
    assert.match(await p.textContent('[data-aba="aprovados"]'), /…/);
    assert.match(await p.textContent('#total-reprovados'), /…/);
    assert.equal(await p.isDisabled('[data-aba="reprovados"]'), true);
    assert.match(await p.textContent('#tela .aviso.info'), /Lendo a biblioteca de resultados/);
    assert.equal(await p.locator('#seguinte').count(), 0);

    // A mark and an order chosen meanwhile stay once every row is in.
    const marcado = await p.getAttribute('#lugar-tabela tbody tr:nth-child(3) input[data-id]', 'data-id');
    await p.check(`#lugar-tabela input[data-id="${marcado}"]`);
    await p.locator('#lugar-tabela thead th', { hasText: /^Trades/ }).click();
    await p.evaluate(() => window.__soltar());
    await p.waitForSelector('#lugar-tabela[aria-busy="false"]');

    assert.equal(numeros(await p.textContent('[data-aba="aprovados"]'))[0], resposta.aprovados.length);
    assert.equal(numeros(await p.textContent('#total-reprovados'))[0], resposta.reprovados.length);
    assert.equal(await p.isDisabled('[data-aba="reprovados"]'), false);
    assert.equal(await p.locator('#tela .aviso.info').count(), 0);
    assert.equal(await p.locator('#seguinte #bateria-seguinte').count(), 1);
    assert.equal(await p.locator('#lugar-tabela tbody tr').count(), 50);
    const [pagina, de] = numeros(await p.textContent('#lugar-tabela [data-paginacao]'));
    assert.equal(pagina, 1);
    assert.equal(de, Math.ceil(resposta.aprovados.length / 50));
    const maior = Math.max(...resposta.aprovados.map((l) => l.trades));
    const primeiro = await p.locator('#lugar-tabela tbody tr').first().locator('td.num').nth(1).textContent();
    assert.equal(Number(primeiro.replace(/\D/g, '')), maior);
    assert.match(await p.getAttribute('#lugar-tabela thead th.desce', 'class'), /desce/);
    assert.equal(numeros(await p.textContent('#marcados'))[0], 1);
    await p.click('#lugar-tabela [data-pagina="ultima"]');
    await p.click('#lugar-tabela [data-pagina="primeira"]');
    await p.click('[data-aba="reprovados"]');
    await p.waitForSelector('#lugar-tabela [data-motivo]');
    assert.deepEqual(await v.faltas(), []);
  });

  await t.test('a leitura aos poucos: o comeco cortado certo em qualquer pedaco, a resposta inteira no fim', async () => {
    const ctx = await navegador.newContext();
    const v = await paginaVigiada(ctx);
    const p = v.page;
    t.after(() => ctx.close());
    await p.goto(`${tela.url}#filtro`);
    await p.waitForSelector('#tela[data-tela="filtro"] h1');
    const textos = {
      aspas: { total: 3, aprovados: [{ m: 'a"}]{[', n: 1 }, { m: '\\' }, { m: 'ação ع ' }], reprovados: [{ m: ']' }], regras: {} },
      antes: { x: { y: [1, { z: 2 }] }, l: [{ a: [{ b: 1 }] }, { a: 2 }], w: [3] },
      vazia: { total: 0, aprovados: [], reprovados: [{ m: 1 }] },
    };
    // [reply, records asked, the beginning expected (null: no early call), Content-Length]
    const casos = [
      [textos.aspas, 2, { total: 3, aprovados: textos.aspas.aprovados.slice(0, 2) }],
      [textos.aspas, 5, { total: 3, aprovados: textos.aspas.aprovados }],
      [textos.antes, 1, { x: textos.antes.x, l: [textos.antes.l[0]] }],
      [textos.vazia, 50, { total: 0, aprovados: [] }],
      [textos.aspas, 2, null, 100],
    ];
    for (const [reply, quantos, esperado, tamanho] of casos) {
      for (const pedaco of [1, 2, 7, 4096]) {
        const r = await p.evaluate(async ({ texto, quantos, pedaco, tamanho }) => {
          const { lerAosPoucos } = await import('/js/api.js');
          const bytes = new TextEncoder().encode(texto);
          const original = window.fetch;
          window.fetch = async () => new Response(new ReadableStream({
            start(c) {
              for (let i = 0; i < bytes.length; i += pedaco) c.enqueue(bytes.slice(i, i + pedaco));
              c.close();
            },
          }), { headers: { 'Content-Type': 'application/json', 'Content-Length': String(tamanho ?? 1 << 20) } });
          try {
            const comecos = [];
            const tudo = await lerAosPoucos('/api/resultados', {}, quantos, (x) => comecos.push(x));
            return { comecos, tudo };
          } finally {
            window.fetch = original;
          }
        }, { texto: JSON.stringify(reply), quantos, pedaco, tamanho });
        const nome = `${JSON.stringify(reply).slice(0, 30)} quantos=${quantos} pedaco=${pedaco}`;
        assert.deepEqual(r.comecos, esperado ? [esperado] : [], nome);
        assert.deepEqual(r.tudo, reply, nome);
      }
    }
    // A refusal is the service's sentence, with no early call; a drawing that fails ends the reading with its error.
    const falhas = await p.evaluate(async () => {
      const { lerAosPoucos } = await import('/js/api.js');
      const original = window.fetch;
      const grande = { headers: { 'Content-Type': 'application/json', 'Content-Length': String(1 << 20) } };
      const saidas = [];
      try {
        window.fetch = async () => new Response('{"erro":"recusado aqui"}', { status: 400, ...grande });
        let chamou = false;
        await lerAosPoucos('/api/resultados', {}, 1, () => (chamou = true)).catch((e) => saidas.push([e.message, e.status, chamou]));
        window.fetch = async () => new Response('{"l":[{"a":1},{"a":2}]}', grande);
        await lerAosPoucos('/api/resultados', {}, 1, () => {
          throw new Error('desenho falhou');
        }).catch((e) => saidas.push([e.message]));
      } finally {
        window.fetch = original;
      }
      return saidas;
    });
    assert.deepEqual(falhas, [['recusado aqui', 400, false], ['desenho falhou']]);
    assert.deepEqual(await v.faltas(), []);
  });
});

/** The companion's accounts: 111 locked by its daily limit, 222 running free. */
function contasDoCompanheiro(pasta) {
  fs.mkdirSync(pasta, { recursive: true });
  const conta = (login, trava) => ({
    conta: { login, corretora: 'XP', capital: 10000, moeda: 'BRL' },
    dia: { resultado: -310, perda: 310, limite: 300 },
    trava,
    robos: [{ magic: 777, nome: 'Robo_7', simbolo: 'EURUSD', estado: 'ok', dd_max: 100, limite: 500, pct_limite: 20 }],
  });
  fs.writeFileSync(path.join(pasta, 'status_111.json'), JSON.stringify(conta(111, { travada: true, motivo: 'perda do dia passou do limite' })));
  fs.writeFileSync(path.join(pasta, 'status_222.json'), JSON.stringify(conta(222, { travada: false })));
}

test('Corvath: limites pelos backtests com 500 robos aprovados, em portugues e arabe', async (t) => {
  const aberta = await abrirBiblioteca(t, N, {
    antes: (raiz) => contasDoCompanheiro(path.join(raiz, 'CorvathPro')),
    ambiente: (raiz) => ({ CORVATH_PASTA: path.join(raiz, 'CorvathPro') }),
  });
  if (!aberta) return;
  const { tela, navegador, raiz } = aberta;
  const arquivo = path.join(raiz, 'CorvathPro', 'limites_111.csv');
  const linhasDoArquivo = () => fs.readFileSync(arquivo, 'utf8').split('\r\n').filter(Boolean).slice(1);
  const capturas = pastaCapturas('corvath');
  const sugestoes = (await (await fetch(`${tela.url}api/corvath/sugestoes?conta=111`)).json()).sugestoes;
  assert.equal(sugestoes.length, 500);
  assert.ok(sugestoes.every((s) => s.magic === ''), 'nenhum robo da biblioteca traz o seu numero magico');
  // The limits written before for account 111: one robot of the first page, with its magic number and lot.
  const antigo = sugestoes[3].robo;
  fs.writeFileSync(arquivo, `magic;dd_ref;lote_ref;lote_max;nome;fonte\r\n777;150.00;0.1;0;${antigo};TV\r\n`);

  for (const idioma of ['pt', 'ar']) {
    await t.test(idioma, async () => {
      const tx = (pt) => textoDaTela(idioma, pt);
      const ctx = await navegador.newContext({ viewport: { width: 1366, height: 768 } });
      await ctx.addInitScript((i) => localStorage.setItem('tarvelon.idioma', i), idioma);
      t.after(() => ctx.close());
      const v = await paginaVigiada(ctx);
      const p = v.page;
      await p.goto(`${tela.url}#corvath`);
      await p.waitForSelector('#tela[data-tela="corvath"] [data-conta="111"]');
      await v.quieta();
      // The locked account reads as locked, in red, never as a green "ativo".
      const travada = p.locator('.cartao.conta[data-conta="111"]');
      assert.equal(await travada.locator('[data-situacao="ativo"]').count(), 0);
      assert.equal((await travada.locator('[data-situacao="travada"] .etiqueta').textContent()).trim(), tx('conta travada'));
      assert.match(await travada.locator('[data-situacao="travada"] .etiqueta').getAttribute('class'), /\bruim\b/);
      assert.ok(await travada.locator('[data-situacao="travada"]').isVisible());
      assert.equal((await p.locator('.cartao.conta[data-conta="222"] [data-situacao="ativo"] .etiqueta').textContent()).trim(), tx('ativo'));

      await travada.locator('[data-acao="limites"]').click();
      const caixa = p.locator('#janela [data-limites="111"]');
      await caixa.waitFor();
      await v.quieta();
      const marcados = () => caixa.locator('#marcados-limites').textContent();
      const marcadas = () => caixa.locator('tbody input[type="checkbox"]:checked').count();
      // Only the rows that have a magic number start marked: the robot of the
      // limits written before, and in the second pass the robot typed in the first.
      const ja = linhasDoArquivo().length;
      assert.equal(await marcados(), `${tx('Marcados: ')}${ja}${tx(' de ')}500`);
      const gravado = caixa.locator('tr', { has: p.locator(`input[data-marca="${antigo}"]`) });
      assert.equal(await gravado.locator('input[data-marca]').isChecked(), true);
      assert.equal(await gravado.locator('[data-campo="magic"]').inputValue(), '777');
      assert.equal(await gravado.locator('[data-campo="lote_ref"]').inputValue(), '0.1');
      await p.screenshot({ path: path.join(capturas, `${idioma}_limites_500.png`) });

      if (idioma === 'pt') {
        // A magic number and a lot typed on an unmarked row mark it.
        const nome = await caixa.locator('tbody input[data-marca]:not(:checked)').first().getAttribute('data-marca');
        const linha = caixa.locator('tr', { has: p.locator(`input[data-marca="${nome}"]`) });
        await linha.locator('[data-campo="magic"]').fill('4242');
        await linha.locator('[data-campo="lote_ref"]').fill('0,1');
        assert.equal(await linha.locator('input[data-marca]').isChecked(), true);
        assert.equal(await marcadas(), 2);

        // Unmarking the robot written before would drop its limit from the file: asked first; "no" writes nothing.
        await gravado.locator('input[data-marca]').uncheck();
        await caixa.locator('[data-acao="gravar-limites"]').click();
        const pergunta = p.locator('#janela .pergunta');
        await pergunta.waitFor();
        assert.ok((await pergunta.textContent()).includes(`777 · ${antigo}`), await pergunta.textContent());
        await p.click('#janela [data-acao="nao"]');
        assert.deepEqual(linhasDoArquivo(), [`777;150.00;0.1;0;${antigo};TV`]);

        // None marked: refused on the page, nothing sent.
        await caixa.locator('[data-acao="desmarcar-todos"]').click();
        assert.equal(await marcadas(), 0);
        const pedidos = v.respostas.length;
        await caixa.locator('[data-acao="gravar-limites"]').click();
        await v.quieta();
        assert.match(await caixa.locator('.aviso.erro').textContent(), /^Marque os robôs que esta conta roda\./);
        assert.equal(v.respostas.length, pedidos);

        // All marked: the two complete rows are written, the 498 others named as skipped.
        await caixa.locator('[data-acao="marcar-todos"]').click();
        assert.equal(await marcados(), 'Marcados: 500 de 500');
        await caixa.locator('[data-acao="gravar-limites"]').click();
        await v.quieta();
        const aviso = caixa.locator('.aviso.atencao');
        await aviso.waitFor();
        const texto = await aviso.textContent();
        assert.match(texto, /^Limites gravados: 2 robôs em /);
        assert.match(texto, /Não gravados, por estarem incompletos: 498 robôs/);
        assert.match(texto, /Robo_\d+ · sem número mágico/);
        assert.match(texto, / e mais 478/);
        assert.doesNotMatch(texto, /linha 1|inválido \(vazio\)/);
        assert.equal(await aviso.locator(`[data-pulado="${nome}"]`).count(), 0);
        const dd = (robo) => sugestoes.find((s) => s.robo === robo).dd_ref.toFixed(2);
        assert.deepEqual(linhasDoArquivo().sort(), [`4242;${dd(nome)};0.1;0;${nome};TV`, `777;${dd(antigo)};0.1;0;${antigo};TV`].sort());
        // "Limites gravados agora" shows the file as it is now.
        await caixa.locator('[data-atuais] tbody tr').nth(1).waitFor();
        assert.deepEqual((await caixa.locator('[data-atuais] tbody tr td:first-child').allTextContents()).sort(), ['4242', '777']);
        // The outcome is in view, where the button is.
        const caixaAviso = await aviso.boundingBox();
        assert.ok(caixaAviso.y >= 0 && caixaAviso.y < 768, `aviso em ${caixaAviso.y}`);
      } else {
        // All marked again: the two written before are kept, the rest named, in Arabic.
        await caixa.locator('[data-acao="marcar-todos"]').click();
        await caixa.locator('[data-acao="gravar-limites"]').click();
        await v.quieta();
        const texto = await caixa.locator('.aviso.atencao').textContent();
        assert.ok(texto.includes(tx('Não gravados, por estarem incompletos: ').trim()), texto);
        assert.ok(texto.includes(tx('sem número mágico')), texto);
        assert.equal(linhasDoArquivo().length, 2);
      }
      await p.screenshot({ path: path.join(capturas, `${idioma}_limites_gravados.png`) });
      assert.deepEqual(await v.faltas(), []);
    });
  }
});
