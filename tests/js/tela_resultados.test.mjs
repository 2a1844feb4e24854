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
