// Numbers as a trader reads them, in headless chromium over the real server,
// in Portuguese and in Arabic: a stored value shows the same digits in the
// Results table and in its reason (PF 1.045, Ret/DD per year 0.965), a hit
// rate reads in percent in both; the results workbook downloaded from the
// page opens back with the library's values as stored (numbers as number
// cells in the general format, the column names and the filter's reasons as
// they are, the header frozen with a filter); the Panel says in words why a test waits for memory
// while the real agent holds it; the portfolio's lot step starts at 0.01, so
// a real test run at 0.01 lot enters at its own lot. Screenshots go to
// <build>/capturas_tela/numeros.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';
import {
  PROGRAMA, SUBSTITUTOS, abrirTela, aceitarTermos, amostras, esperar, iniciarPrograma, lerPlanilha, mostrarTela, opcoesChromium,
  paginaVigiada, pararAgente, pastaCapturas, pastaPlataforma, postarApi, textoDaTela,
} from './apoio.mjs';

/** The real report of a test run at 0.01 lot (7 trades of XAUUSD.PRO). */
const MICRO = { robo: 'Micro', arquivo: 'en_accm_b6090_xauusd_small.html', simbolo: 'XAUUSD.PRO', periodo: 'M1', inicio: '2026-01-02', fim: '2026-08-01' };

/** Library rows whose stored values sit on a rounding tie in decimal. */
function linha(teste, valores) {
  return {
    teste, bateria: 'numeros', robo: `Experts\\${teste.split('__')[0]}.ex5`, simbolo: 'EURUSD', periodo: 'H1', inicio: '2021.01.01',
    fim: '2023.12.31', modelo: 1, parametros: '{"Lots": 0.1}', rodado_em: '2024-06-10 10:00', trades: 300, lucro: 1200, pf: 2,
    dd: 400, ret_dd: 3, ret_dd_ano: 2, anos_negativos: 0, acerto: 0.6, folga: 0.1, ...valores,
  };
}
const PLANTADAS = [
  linha('Fator__0000000001', { pf: 1.045 }),
  linha('Anual__0000000002', { ret_dd_ano: 0.965 }),
  linha('Acerto__0000000003', { acerto: 0.2915 }),
];

/** The digits of a number text, whatever the language's marks ("1,04", "1.04" and "%29.1" alike). */
function digitos(texto) {
  return String(texto).replace(/\D/g, '');
}

/** The text in view of a rejected test's row, cell by header, and its reasons. */
async function linhaReprovada(page, teste) {
  return page.evaluate((id) => {
    const tr = document.querySelector(`#lugar-tabela tr:has(input[data-id="${id}"])`);
    const titulos = [...document.querySelectorAll('#lugar-tabela thead th')].map((th) => th.textContent.trim());
    const celulas = {};
    [...tr.children].forEach((td, i) => (celulas[titulos[i]] = td.textContent.trim()));
    return { celulas, motivo: tr.querySelector('[data-motivo]').textContent.trim() };
  }, teste);
}

test('numeros como a tabela mostra', async (t) => {
  const comAmostras = !!amostras();
  const pasta = pastaPlataforma({ terminais: 2, robos: [MICRO.robo, 'EsperaA', 'EsperaB'] });
  const raiz = pasta.caminho;
  // The 0.01-lot test gets the real report; the two tests of battery
  // "espera" never end, so the second waits for the first's measurement.
  let cenario = 'duracao_s=0.2\n[Espera]\ntravar=1\n';
  if (comAmostras) {
    fs.copyFileSync(path.join(amostras(), MICRO.arquivo), path.join(raiz, MICRO.arquivo));
    cenario += `[${MICRO.robo}]\nrelatorio_arquivo=${path.join(raiz, MICRO.arquivo)}\n`;
  }
  for (const term of pasta.terminais) fs.writeFileSync(path.join(term, 'cenario.txt'), cenario);
  fs.writeFileSync(path.join(raiz, 'plantadas.json'), JSON.stringify(PLANTADAS));
  execFileSync(path.join(SUBSTITUTOS, 'biblioteca_exemplo'), [raiz, '0', path.join(raiz, 'plantadas.json')]);
  // The user's rules: the defaults and a hit rate of at least 50 %.
  fs.writeFileSync(path.join(raiz, 'dados', 'filtro.json'), JSON.stringify({ min_acerto: 0.5 }));

  const tela = await abrirTela(raiz);
  const navegador = await chromium.launch(opcoesChromium());
  let agente = null;
  t.after(async () => {
    if (agente) await pararAgente(tela.url, agente);
    await navegador.close();
    await tela.parar();
    pasta.remover();
  });
  await aceitarTermos(tela.url);
  const ambiente = { ...process.env, TARVELON_RAIZ: raiz };
  let micro = null;
  if (comAmostras) {
    // Queued as the robots screen sends it, without a .set: its inputs are in its report only.
    await postarApi(tela.url, '/api/robos/testar', {
      robos: [`${MICRO.robo}.ex5`], bateria: 'micro', simbolo: MICRO.simbolo, periodo: MICRO.periodo, inicio: MICRO.inicio, fim: MICRO.fim,
      modelo: 1, deposito: 10000, alavancagem: 100,
    });
    execFileSync(PROGRAMA, ['rodar'], { cwd: raiz, env: ambiente, stdio: 'ignore', timeout: 300000 });
    const r = await (await fetch(`${tela.url}api/resultados`)).json();
    micro = [...r.aprovados, ...r.reprovados].find((l) => l.bateria === 'micro')?.teste;
    assert.ok(micro, 'o teste de 0,01 lote na biblioteca');
  }
  const capturas = pastaCapturas('numeros');
  const contexto = async (idioma, largura = 1366, altura = 768) => {
    const ctx = await navegador.newContext({ viewport: { width: largura, height: altura }, acceptDownloads: true });
    await ctx.addInitScript((i) => localStorage.setItem('tarvelon.idioma', i), idioma);
    t.after(() => ctx.close());
    return paginaVigiada(ctx);
  };

  for (const idioma of ['pt', 'ar']) {
    const tx = (pt) => textoDaTela(idioma, pt);

    await t.test(`${idioma}: Resultados, o mesmo arredondamento na tabela e no motivo; o acerto em porcento nos dois`, async () => {
      const v = await contexto(idioma);
      const p = v.page;
      await mostrarTela(v, tela.url, 'resultados');
      await p.waitForSelector('#lugar-tabela[aria-busy="false"]');
      await p.click('[data-aba="reprovados"]');
      // The rows drawn before the search are marked: the search draws new ones.
      await p.$$eval('#lugar-tabela tbody tr', (trs) => trs.forEach((tr) => (tr.dataset.antes = '1')));
      await p.fill('#busca', 'numeros');
      await p.waitForFunction(() => {
        const trs = [...document.querySelectorAll('#lugar-tabela tbody tr')];
        return trs.length === 3 && trs.every((tr) => !tr.dataset.antes && tr.querySelector('input[data-id]'));
      });
      await p.screenshot({ path: path.join(capturas, `${idioma}_resultados.png`) });
      // [test, the table's column, its text in Portuguese, the reason's words in Portuguese]
      const casos = [
        ['Fator__0000000001', 'PF', '1,04', 'Fator de lucro (PF): 1,04 (mínimo 1,40)'],
        ['Anual__0000000002', 'Ret/DD ao ano', '0,96', 'Ret/DD por ano: 0,96 (mínimo 1,40)'],
        ['Acerto__0000000003', 'Acerto (%)', '29,1%', 'Acerto %: 29,1% (mínimo 50%)'],
      ];
      for (const [teste, coluna, naTabela, frase] of casos) {
        const { celulas, motivo } = await linhaReprovada(p, teste);
        const celula = celulas[tx(coluna)];
        if (idioma === 'pt') assert.equal(celula, naTabela, teste);
        assert.equal(digitos(celula), digitos(naTabela), `${teste}: ${celula}`);
        // The reasons are the services' Portuguese words in every language.
        assert.ok(motivo.includes(frase), `${teste}: ${motivo}`);
      }
      await p.$eval('#lugar-tabela tr:has(input[data-id="Acerto__0000000003"]) [data-motivo]', (b) => b.scrollIntoView({ block: 'nearest', inline: 'center' }));
      await p.screenshot({ path: path.join(capturas, `${idioma}_resultados_motivos.png`) });
      assert.deepEqual(await v.faltas(), []);
    });

    await t.test(`${idioma}: a planilha de resultados baixada da tela abre com os valores como guardados`, async () => {
      const v = await contexto(idioma);
      const p = v.page;
      await mostrarTela(v, tela.url, 'resultados');
      await p.waitForSelector('#lugar-tabela[aria-busy="false"]');
      const [baixado] = await Promise.all([p.waitForEvent('download'), p.click('[data-baixar="resultados"]')]);
      const folhas = lerPlanilha(fs.readFileSync(await baixado.path()));
      // The same workbook in every language: its sheets and the library's
      // column names as they are.
      assert.deepEqual(folhas.map((f) => f.nome), ['Aprovados', 'Reprovados']);
      const ruim = folhas[1];
      const cab = ruim.linhas[0].map((c) => c.valor);
      assert.equal(cab.at(-1), 'motivo');
      for (const f of folhas) {
        assert.equal(f.congeladas, '1', f.nome);
        assert.match(f.filtro, new RegExp(`^A1:[A-Z]+${f.linhas.length}$`), f.nome);
      }
      const col = (nome) => {
        const i = cab.indexOf(nome);
        assert.ok(i >= 0, nome);
        return i;
      };
      const daLinha = (id) => ruim.linhas.find((l) => l[col('teste')]?.valor === id);
      // Numbers as number cells in the general format: PF 1.045 reads
      // 1.045, never a 1,05 beside its reason.
      const fator = daLinha('Fator__0000000001');
      assert.deepEqual(fator[col('pf')], { tipo: 'n', valor: '1.045', formato: '' });
      const acerto = daLinha('Acerto__0000000003');
      assert.deepEqual(acerto[col('acerto')], { tipo: 'n', valor: '0.2915', formato: '' });
      // The filter's reasons, the stored texts and the stored inputs as they are.
      assert.equal(acerto[col('motivo')].tipo, 's');
      assert.match(acerto[col('motivo')].valor, /(^|; )acerto < 0\.5(;|$)/);
      assert.deepEqual(acerto[col('inicio')], { tipo: 's', valor: '2021.01.01', formato: '' });
      assert.deepEqual(acerto[col('rodado_em')], { tipo: 's', valor: '2024-06-10 10:00', formato: '' });
      assert.deepEqual(acerto[col('parametros')], { tipo: 's', valor: '{"Lots": 0.1}', formato: '' });
      assert.deepEqual(acerto[col('trades')], { tipo: 'n', valor: '300', formato: '' });
      if (micro) {
        // The real test: its trades' span and its stored inputs as the library keeps them.
        const m = daLinha(micro);
        assert.equal(m[col('inicio')].tipo, 's');
        assert.match(m[col('motivo')].valor, /(^|; )trades < 200(;|$)/);
      }
      assert.deepEqual(await v.faltas(), []);
    });

    await t.test(`${idioma}: Carteira, o passo comeca em 0,01 e o teste de 0,01 lote entra no seu lote`, { skip: comAmostras ? false : 'sem a pasta de amostras' }, async () => {
      // Its drawdown at its own lot; the limit a half more than it.
      const atual = await postarApi(tela.url, '/api/carteira', { testes: [micro], metodo: 'atual' });
      const dd = atual.robos[0].dd_teste;
      assert.equal(atual.robos[0].lote_teste, 0.01);
      const v = await contexto(idioma);
      const p = v.page;
      await p.addInitScript((id) => sessionStorage.setItem('tarvelon.carteira', JSON.stringify([id])), micro);
      await mostrarTela(v, tela.url, 'carteira');
      assert.equal(await p.inputValue('#passo'), '0.01');
      await p.fill('#dd-max', String(dd * 1.5));
      await p.click('[data-acao="montar"]');
      await p.waitForSelector('#dd-carteira');
      await v.quieta();
      const linhaRobo = await p.evaluate(() => {
        const tab = document.querySelector('#resultado-carteira table');
        const titulos = [...tab.querySelectorAll('thead th')].map((th) => th.textContent.trim());
        const celulas = [...tab.querySelector('tbody tr').children].map((td) => td.textContent.trim());
        return Object.fromEntries(titulos.map((k, i) => [k, celulas[i]]));
      });
      assert.equal(digitos(linhaRobo[tx('Lote na carteira')]), '001', JSON.stringify(linhaRobo));
      assert.ok(!(await p.textContent('#resultado-carteira')).includes(tx('acima do DD máximo mesmo com o menor lote')));
      await p.screenshot({ path: path.join(capturas, `${idioma}_carteira.png`), fullPage: true });
      assert.deepEqual(await v.faltas(), []);
    });
  }

  await t.test('Painel: por que um teste espera memoria, em portugues e arabe, enquanto o agente real o segura', async () => {
    await postarApi(tela.url, '/api/robos/testar', {
      robos: ['EsperaA.ex5', 'EsperaB.ex5'], bateria: 'espera', simbolo: 'USDJPY', periodo: 'H1', inicio: '2021-01-01', fim: '2021-12-31',
      modelo: 1, deposito: 10000, alavancagem: 100,
    });
    agente = iniciarPrograma(['rodar'], raiz);
    const motivo = "primeira medida de 'usdjpy|barras|teste': um MT5 de cada vez ate medir o consumo";
    await esperar(async () => {
      const r = await (await fetch(`${tela.url}api/painel`)).json();
      const b = r.fila.find((x) => x.bateria === 'espera');
      return b && b.esperando_memoria === 1 && b.motivo_memoria === motivo;
    }, 120, 'um teste esperando memoria');
    for (const idioma of ['pt', 'ar']) {
      const v = await contexto(idioma);
      const p = v.page;
      await mostrarTela(v, tela.url, 'painel');
      const caixa = p.locator('[data-motivo-memoria="espera"]');
      await caixa.waitFor();
      // In words: the runner's note names the kind of test in its own code.
      const tx = (pt) => textoDaTela(idioma, pt);
      const tipo = ['USDJPY', tx('barras'), tx('teste')].join(', ');
      const medindo = tx('Ainda não se sabe quanta memória usa este tipo de teste ({tipo}): outro MT5 de teste está medindo, e até a medida sair roda um de cada vez.');
      assert.equal((await caixa.textContent()).trim(), `${tx('Por que espera: ')}${medindo.replace('{tipo}', tipo)}`);
      // One of its two tests runs (the measurement): the battery runs.
      assert.ok((await p.textContent('#fila tbody tr:has(input[data-id="espera"])')).includes(tx('Rodando')));
      const r = await caixa.boundingBox();
      assert.ok(r && r.y >= 0 && r.x >= 0 && r.x + r.width <= 1366 + 1, JSON.stringify(r));
      await caixa.scrollIntoViewIfNeeded();
      await p.screenshot({ path: path.join(capturas, `${idioma}_painel_memoria.png`) });
      assert.deepEqual(await v.faltas(), []);
    }
  });
});
