// The offline panel's script in a real browser: the page is written by the
// real generator (the helper program `painel_exemplo`, built from
// tests/substitutos) into a temporary folder and opened from disk in
// headless chromium through playwright-core; nothing is served.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { SUBSTITUTOS, opcoesChromium, pastaTemporaria } from './apoio.mjs';

/** Writes the example panel into a fresh folder; returns { url, remover }. */
function paginaExemplo() {
  const tmp = pastaTemporaria('tarvelon-painel-');
  const destino = path.join(tmp.caminho, 'painel.html');
  execFileSync(path.join(SUBSTITUTOS, 'painel_exemplo'), [destino]);
  return { url: pathToFileURL(destino).href, remover: tmp.remover };
}

/** The robot names of a table's body rows, in their order. */
function robos(page, id) {
  return page.$$eval(`#${id} tbody tr`, (linhas) => linhas.map((l) => l.cells[0].textContent));
}

/** The robot names of the rows a search leaves visible. */
function visiveis(page, id) {
  return page.$$eval(`#${id} tbody tr`, (linhas) =>
    linhas.filter((l) => l.style.display !== 'none').map((l) => l.cells[0].textContent),
  );
}

test('painel offline: ordenar pelos titulos e buscar', async (t) => {
  const pagina = paginaExemplo();
  const navegador = await chromium.launch(opcoesChromium());
  t.after(async () => {
    await navegador.close();
    pagina.remover();
  });
  const page = await navegador.newPage();
  const erros = [];
  page.on('pageerror', (e) => erros.push(String(e)));
  // A page that asked for anything from the network would show here.
  const pedidos = [];
  page.on('request', (r) => pedidos.push(r.url()));
  await page.goto(pagina.url);

  // As generated: by Ret/DD, highest first.
  assert.deepEqual(await robos(page, 'aprov'), ['Gama', 'Delta', 'Alfa', 'Beta', 'Epsilon']);

  await t.test('um clique ordena pelo data-v decrescente, o segundo crescente, o terceiro de novo decrescente', async () => {
    const pf = page.locator('#aprov thead th').nth(5);
    assert.equal(await pf.textContent(), 'PF');
    await pf.click();
    // The infinite profit factor (stored 1e12, shown "∞") comes first.
    assert.deepEqual(await robos(page, 'aprov'), ['Beta', 'Delta', 'Alfa', 'Epsilon', 'Gama']);
    assert.equal(await page.locator('#aprov tbody tr').first().locator('td').nth(5).textContent(), '∞');
    await pf.click();
    assert.deepEqual(await robos(page, 'aprov'), ['Gama', 'Epsilon', 'Alfa', 'Delta', 'Beta']);
    await pf.click();
    assert.deepEqual(await robos(page, 'aprov'), ['Beta', 'Delta', 'Alfa', 'Epsilon', 'Gama']);
    // Another column starts descending again; numbers by value, not text.
    await page.locator('#aprov thead th').nth(4).click();
    assert.deepEqual(await robos(page, 'aprov'), ['Gama', 'Alfa', 'Epsilon', 'Delta', 'Beta']);
    // A text column sorts by the browser's comparison of the cell texts.
    await page.locator('#aprov thead th').nth(0).click();
    assert.deepEqual(await robos(page, 'aprov'), ['Gama', 'Epsilon', 'Delta', 'Beta', 'Alfa']);
    await page.locator('#aprov thead th').nth(0).click();
    assert.deepEqual(await robos(page, 'aprov'), ['Alfa', 'Beta', 'Delta', 'Epsilon', 'Gama']);
  });

  await t.test('a busca esconde as linhas que nao combinam, sem caixa e atravessando celulas', async () => {
    const busca = page.locator("input[oninput*=\"'aprov'\"]");
    await busca.fill('EURUSD');
    assert.deepEqual(await visiveis(page, 'aprov'), ['Alfa', 'Delta']);
    // The row text runs its cells together: robot and symbol meet.
    await busca.fill('betagbp');
    assert.deepEqual(await visiveis(page, 'aprov'), ['Beta']);
    // Sorting keeps hidden rows hidden.
    await page.locator('#aprov thead th').nth(3).click();
    assert.deepEqual(await visiveis(page, 'aprov'), ['Beta']);
    assert.equal((await robos(page, 'aprov')).length, 5);
    await busca.fill('nada disso');
    assert.deepEqual(await visiveis(page, 'aprov'), []);
    await busca.fill('');
    assert.equal((await visiveis(page, 'aprov')).length, 5);
    // Each table has its own box.
    await page.locator("input[oninput*=\"'repr'\"]").fill('curto');
    assert.deepEqual(await visiveis(page, 'repr'), ['Curto']);
    assert.equal((await visiveis(page, 'aprov')).length, 5);
  });

  assert.deepEqual(erros, []);
  assert.deepEqual(
    pedidos.filter((u) => u !== pagina.url),
    [],
  );
});
