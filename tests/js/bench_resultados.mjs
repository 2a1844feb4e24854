// The Results screen's first page of rows in headless chromium, over a
// server that the screens benchmark (bench/tela_resultados) runs: not a test
// of the suite (its name does not end in .test.mjs), only figures.
//
//   node bench_resultados.mjs <address of the page> [times=5]
//
// Opens the screen once to warm the server, then reloads it `times` times and
// prints the median, in the page's own clock from each reload, of when the
// first page of rows is drawn, in the document, and the whole reply drawn.
import { chromium } from 'playwright-core';
import { marcarTempos, opcoesChromium } from './apoio.mjs';

const [url, vezesTexto = '5'] = process.argv.slice(2);
const vezes = Math.max(1, Number(vezesTexto));

function mediana(v) {
  const o = [...v].sort((a, b) => a - b);
  return o[Math.floor(o.length / 2)];
}

const navegador = await chromium.launch(opcoesChromium());
try {
  const ctx = await navegador.newContext({ viewport: { width: 1280, height: 860 } });
  await ctx.addInitScript(marcarTempos);
  const p = await ctx.newPage();
  await p.goto(`${url}#resultados`);
  await p.waitForSelector('#lugar-tabela[aria-busy="false"]', { timeout: 300000 });
  const medidas = [];
  for (let i = 0; i < vezes; i++) {
    await p.reload();
    const t = await p
      .waitForFunction(() => window.__tempos.pintada && window.__tempos.inteira && window.__tempos, null, {
        timeout: 300000,
      })
      .then((h) => h.jsonValue());
    medidas.push(t);
  }
  const linhas = await p.locator('#lugar-tabela tbody tr').count();
  const m = (k) => Math.round(mediana(medidas.map((t) => t[k])));
  console.log(
    `chromium, tela Resultados: primeira pagina (${linhas} linhas) desenhada em ${m('pintada')} ms ` +
      `(no DOM em ${m('primeira')} ms, a resposta inteira em ${m('inteira')} ms), mediana de ${vezes} recargas`,
  );
} finally {
  await navegador.close();
}
