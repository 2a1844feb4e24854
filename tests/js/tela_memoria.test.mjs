// The Panel's wait for memory as a trader reads it, in headless chromium over
// the real server while the real agent holds the tests, in Portuguese,
// English and Arabic: a battery whose reserved tests all wait for memory
// reads "waiting for memory", not "running", counts no test as running, and
// says why in words of the page's language, its figures in the language's
// number style and none below zero, never the runner's own note; so does
// every other kind of note the memory gate writes. Screenshots go to
// <build>/capturas_tela/memoria.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  abrirTela, aceitarTermos, chavesDaTela, esperar, iniciarPrograma, mostrarTela, opcoesChromium, paginaVigiada, pararAgente, pastaCapturas,
  pastaPlataforma, portuguesQueSobrou, postarApi, textoDaTela,
} from './apoio.mjs';

/** The number style of each language the test reads, as the page writes numbers. */
const LOCAIS = { pt: 'pt-BR', en: 'en-US', ar: 'ar-u-nu-latn' };

/** `x` with one decimal in the style of `idioma`. */
function umaCasa(idioma, x) {
  return new Intl.NumberFormat(LOCAIS[idioma], { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(x);
}

/** The text of key `pt` in `idioma`, each "{nome}" filled in. */
function frase(idioma, pt, valores) {
  return textoDaTela(idioma, pt).replace(/\{([a-z_]+)\}/g, (_, n) => valores[n]);
}

/**
 * The page's own Portuguese texts left on screen in `idioma`: those whose
 * translation is another text (names such as "Tarvelon" read the same).
 */
async function naoTraduzido(page, idioma) {
  const chaves = chavesDaTela();
  return (await portuguesQueSobrou(page)).filter((s) => chaves.some((c) => c.trim() === s && textoDaTela(idioma, c).trim() !== s));
}

/** The text in view of a battery's row of the queue, cell by header. */
async function linhaDaFila(page, bateria) {
  return page.evaluate((b) => {
    const tr = document.querySelector(`#fila tbody tr:has(input[data-id="${b}"])`);
    const titulos = [...document.querySelectorAll('#fila thead th')].map((th) => th.textContent.trim());
    const celulas = {};
    [...tr.children].forEach((td, i) => (celulas[titulos[i]] = td.textContent.trim()));
    return celulas;
  }, bateria);
}

test('painel: a espera por memoria em palavras', async (t) => {
  // A reserve no PC of this suite has: each test waits alone for memory (for
  // ten minutes before it would run with care), none starts.
  const pasta = pastaPlataforma({ terminais: 2, robos: ['MemA', 'MemB'], config: { reserva_piso_gb: 100000 } });
  const raiz = pasta.caminho;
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
  await postarApi(tela.url, '/api/robos/testar', {
    robos: ['MemA.ex5', 'MemB.ex5'], bateria: 'memoria', simbolo: 'EURUSD', periodo: 'H1', inicio: '2021-01-01', fim: '2021-12-31',
    modelo: 1, deposito: 10000, alavancagem: 100,
  });
  agente = iniciarPrograma(['rodar'], raiz);
  let fila = null;
  await esperar(async () => {
    const r = await (await fetch(`${tela.url}api/painel`)).json();
    fila = r.fila.find((x) => x.bateria === 'memoria');
    return fila && fila.rodando === 2 && fila.esperando_memoria === 2 && typeof fila.motivo_memoria === 'string';
  }, 120, 'os dois testes esperando memoria');
  // The reply keeps the runner's note as it is: the page alone puts it in
  // words. The figures move with the free memory, so each read of the page
  // is held against the note it was drawn from.
  const NOTA = /^sozinho_sem_memoria: (\d+\.\d) GB livres - reserva (\d+\.\d) GB = (-\d+\.\d) GB; o teste precisa (\d+\.\d) GB$/;
  assert.match(fila.motivo_memoria, NOTA);
  const nota = async () => (await (await fetch(`${tela.url}api/painel`)).json()).fila.find((x) => x.bateria === 'memoria').motivo_memoria;
  /** What the page says for `texto` in `idioma`, the note's figures in the language's style. */
  const emPalavras = (idioma, texto) => {
    const [livre, reserva, sobra] = NOTA.exec(texto).slice(1, 4).map(Number);
    assert.equal(reserva, 100000);
    return (
      textoDaTela(idioma, 'Por que espera: ') +
      frase(idioma, 'A memória guardada para quem usa o PC ({reserva} GB) passa da memória livre ({livre} GB) em {acima} GB.', {
        reserva: umaCasa(idioma, reserva), livre: umaCasa(idioma, livre), acima: umaCasa(idioma, -sobra),
      }) +
      ' ' +
      textoDaTela(idioma, 'Nenhum outro MT5 de teste está rodando: este teste espera memória livre e, se a espera continuar, roda sozinho, com cuidado.')
    ).trim();
  };

  const capturas = pastaCapturas('memoria');
  for (const idioma of ['pt', 'en', 'ar']) {
    await t.test(`${idioma}: a bateria espera memoria e diz por que, em palavras`, async () => {
      const ctx = await navegador.newContext({ viewport: { width: 1366, height: 768 } });
      t.after(() => ctx.close());
      await ctx.addInitScript((i) => localStorage.setItem('tarvelon.idioma', i), idioma);
      const v = await paginaVigiada(ctx);
      const p = v.page;
      await mostrarTela(v, tela.url, 'painel');
      const caixa = p.locator('[data-motivo-memoria="memoria"]');
      await caixa.waitFor();
      let lido = '';
      let esperado = '';
      // A page drawn from an older note is drawn again at a later poll.
      await esperar(async () => {
        esperado = emPalavras(idioma, await nota());
        lido = (await caixa.textContent()).trim();
        return lido === esperado;
      }, 120, 'a tela com a nota em palavras').catch(() => {});
      assert.equal(lido, esperado);
      // What a trader never reads there: the runner's code, a figure below
      // zero, a dot for decimals where the language writes a comma.
      assert.doesNotMatch(lido, /sozinho_sem_memoria|_/);
      assert.doesNotMatch(lido, /-\s*\d|−\s*\d/);
      if (idioma === 'pt') {
        assert.ok(lido.includes('(100.000,0 GB)'), lido);
        assert.match(lido, / em [\d.]+,\d GB\./);
        assert.match(lido, /\d,\d GB/);
      }
      if (idioma === 'en') assert.ok(lido.includes('(100,000.0 GB)'), lido);
      // Waiting, not running: its state, its running count, the terminals open.
      const celulas = await linhaDaFila(p, 'memoria');
      assert.equal(celulas[textoDaTela(idioma, 'Situação')].startsWith(textoDaTela(idioma, 'Esperando memória')), true, JSON.stringify(celulas));
      assert.ok(!celulas[textoDaTela(idioma, 'Situação')].startsWith(textoDaTela(idioma, 'Rodando')), JSON.stringify(celulas));
      assert.equal(celulas[textoDaTela(idioma, 'Rodando')], `0 · 2${textoDaTela(idioma, ' esperando memória')}`);
      assert.equal((await p.textContent('#mt5-abertos')).trim(), '0');
      if (idioma !== 'pt') assert.deepEqual(await naoTraduzido(p, idioma), []);
      const r = await caixa.boundingBox();
      assert.ok(r && r.x >= 0 && r.x + r.width <= 1366 + 1, JSON.stringify(r));
      await caixa.scrollIntoViewIfNeeded();
      await p.screenshot({ path: path.join(capturas, `${idioma}_painel_esperando_memoria.png`) });
      assert.deepEqual(await v.faltas(), []);
    });
  }

  // Every kind of note the memory gate writes, as it writes them, laid on
  // the real reply as batteries of their own: each in words, none of the
  // runner's own wording, no figure below zero.
  const K = {
    sobra: 'Acima da memória guardada para quem usa o PC ({reserva} GB) sobram {sobra} GB livres, e o teste precisa de {precisa} GB.',
    sozinho: 'Nenhum outro MT5 de teste está rodando: este teste espera memória livre e, se a espera continuar, roda sozinho, com cuidado.',
    medindo: 'Ainda não se sabe quanta memória usa este tipo de teste ({tipo}): outro MT5 de teste está medindo, e até a medida sair roda um de cada vez.',
    outro: 'Outro MT5 de teste está medindo quanta memória usa um tipo de teste ainda não medido: este teste espera a medida sair.',
    naoCabe: 'Não cabe ao lado dos MT5 de teste que já rodam: faltam {falta} GB. Há {livre} GB livres, {reserva} GB ficam para quem usa o PC, os MT5 recém-abertos ainda vão usar {vao_usar} GB e o teste precisa de {precisa} GB.',
    nem: 'Nem sozinho e com cuidado o teste cabe: há {livre} GB livres, ele usa cerca de {usa} GB e o Windows precisa de {windows} GB livres. Ele espera memória livre.',
    geral: 'O teste espera memória livre para começar.',
  };
  const CASOS = [
    ['k_sobra', 'sozinho_sem_memoria: 20.0 GB livres - reserva 6.0 GB = 14.0 GB; o teste precisa 16.5 GB',
      (i) => `${frase(i, K.sobra, { reserva: umaCasa(i, 6), sobra: umaCasa(i, 14), precisa: umaCasa(i, 16.5) })} ${textoDaTela(i, K.sozinho)}`],
    ['k_medida', "primeira medida de 'xauusd.pro|ticks|otimizacao': um MT5 de cada vez ate medir o consumo",
      (i) => frase(i, K.medindo, { tipo: ['XAUUSD.PRO', textoDaTela(i, 'ticks'), textoDaTela(i, 'otimização')].join(', ') })],
    ['k_outro', 'esperando a primeira medida de outro tipo de teste', (i) => textoDaTela(i, K.outro)],
    ['k_nao_cabe', 'nao cabe: 12.3 GB livres - reserva 6.0 GB - 4.5 GB que os MT5 recem-abertos ainda vao usar = 1.8 GB; precisa 3.1 GB',
      (i) => frase(i, K.naoCabe, { falta: umaCasa(i, 1.3), livre: umaCasa(i, 12.3), reserva: umaCasa(i, 6), vao_usar: umaCasa(i, 4.5), precisa: umaCasa(i, 3.1) })],
    ['k_nao_sobra', 'nao cabe: 5.0 GB livres - reserva 6.0 GB - 2.0 GB que os MT5 recem-abertos ainda vao usar = -3.0 GB; precisa 1.2 GB',
      (i) => frase(i, K.naoCabe, { falta: umaCasa(i, 4.2), livre: umaCasa(i, 5), reserva: umaCasa(i, 6), vao_usar: umaCasa(i, 2), precisa: umaCasa(i, 1.2) })],
    ['k_nem', 'nem com cuidado: 2.5 GB livres; o teste usa ~1.0 GB e o Windows precisa de 2 GB',
      (i) => frase(i, K.nem, { livre: umaCasa(i, 2.5), usa: umaCasa(i, 1), windows: '2' })],
    ['k_outra', 'uma razao que esta versao da tela nao conhece: 3.0 GB', (i) => textoDaTela(i, K.geral)],
  ];
  for (const idioma of ['pt', 'en', 'ar']) {
    await t.test(`${idioma}: cada tipo de nota do porteiro de memoria em palavras`, async () => {
      const ctx = await navegador.newContext({ viewport: { width: 1366, height: 900 } });
      t.after(() => ctx.close());
      await ctx.addInitScript((i) => localStorage.setItem('tarvelon.idioma', i), idioma);
      await ctx.route(`${tela.url}api/painel`, async (rota) => {
        const resposta = await rota.fetch();
        const j = await resposta.json();
        const base = j.fila.find((x) => x.bateria === 'memoria');
        const extras = CASOS.map(([nome, texto]) => ({ ...base, bateria: nome, total: 1, rodando: 1, esperando_memoria: 1, motivo_memoria: texto }));
        await rota.fulfill({ response: resposta, json: { ...j, fila: [...j.fila, ...extras] } });
      });
      const v = await paginaVigiada(ctx);
      const p = v.page;
      await mostrarTela(v, tela.url, 'painel');
      for (const [nome, texto, emPalavrasDe] of CASOS) {
        const caixa = p.locator(`[data-motivo-memoria="${nome}"]`);
        await caixa.waitFor();
        const lido = (await caixa.textContent()).trim();
        assert.equal(lido, `${textoDaTela(idioma, 'Por que espera: ')}${emPalavrasDe(idioma)}`.trim(), texto);
        assert.doesNotMatch(lido, /_|recem|nao cabe|nem com cuidado|GB livres -|-\s*\d/, texto);
        const celulas = await linhaDaFila(p, nome);
        assert.ok(celulas[textoDaTela(idioma, 'Situação')].startsWith(textoDaTela(idioma, 'Esperando memória')), nome);
      }
      if (idioma !== 'pt') assert.deepEqual(await naoTraduzido(p, idioma), []);
      await p.locator('#fila').scrollIntoViewIfNeeded();
      await p.screenshot({ path: path.join(capturas, `${idioma}_painel_notas_de_memoria.png`), fullPage: true });
      assert.deepEqual(await v.faltas(), []);
    });
  }
});
