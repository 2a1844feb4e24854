// The web page in a real browser over the real server: `tarvelon tela` serves
// a fresh program folder with two stand-in test terminals, and headless
// chromium (Debian's, through playwright-core) opens it. The terms come
// before anything else; every screen opens without an uncaught error, a
// console error or a policy violation, in Portuguese and in Arabic (right
// to left); in another language no Portuguese of the page's own is left.
// Screenshots of every screen go to <build>/capturas_tela/telas.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  abrirTela, listaMarcada, opcoesChromium, paginaVigiada, pastaCapturas, pastaPlataforma, portuguesQueSobrou, servicoPronto,
  textoDaTela,
} from './apoio.mjs';

/** The translated languages, each with its factory list beside the keys. */
const IDIOMAS = ['en', 'es', 'fr', 'he', 'ru', 'de', 'it', 'tr', 'id', 'vi', 'zh', 'ja', 'ar'];
/** What no factory translation may show in the translation screen's check. */
const PROIBIDOS = ['sem_traducao', 'espaco', 'numeros', 'termo', 'parenteses'];

/** The screens of the menu, in its order. */
const TELAS = ['painel', 'resultados', 'filtro', 'carteira', 'lixeira', 'novo', 'varios', 'walkforward', 'robos', 'pc',
  'preparar', 'conta', 'corvath', 'traducoes', 'atualizacao'];

/** A service the program does not offer yet answers this; any other failure is a fault. */
const AINDA_NAO = /ainda nao esta disponivel nesta versao do programa/;

/** A context whose page starts in `idioma` (as the user's own choice), or with no choice at all. */
async function contexto(navegador, idioma = null) {
  const ctx = await navegador.newContext({ viewport: { width: 1280, height: 860 } });
  if (idioma) await ctx.addInitScript((i) => localStorage.setItem('tarvelon.idioma', i), idioma);
  return ctx;
}

/** Opens a screen (drawn anew when it is the one shown) and waits until it drew. */
async function abrir(v, url, id) {
  const mesma = v.page.url() === `${url}#${id}`;
  await v.page.goto(`${url}#${id}`);
  if (mesma) await v.page.reload();
  await v.page.waitForSelector(`#tela[data-tela="${id}"] h1`);
  await v.quieta();
}

/** A message box's text as the trader reads it, without its close button. */
function textoDoAviso(aviso) {
  return aviso.evaluate((a) => [...a.childNodes].filter((n) => !n.classList?.contains('fechar-aviso')).map((n) => n.textContent).join(''));
}

/** The API failures other than services not offered yet. */
function falhasInesperadas(respostas) {
  return respostas.filter((r) => !(r.status === 500 && AINDA_NAO.test(r.erro)));
}

test('a tela no navegador', async (t) => {
  const pasta = pastaPlataforma();
  const tela = await abrirTela(pasta.caminho);
  const navegador = await chromium.launch(opcoesChromium());
  const capturas = pastaCapturas('telas');
  t.after(async () => {
    await navegador.close();
    await tela.parar();
    pasta.remover();
  });

  await t.test('os termos vem antes de tudo, tambem em arabe, da direita para a esquerda', async () => {
    const ctx = await contexto(navegador, 'ar');
    const v = await paginaVigiada(ctx);
    await v.page.goto(tela.url);
    await v.page.waitForSelector('#aceito');
    await v.quieta();
    assert.equal(await v.page.getAttribute('html', 'dir'), 'rtl');
    assert.equal(await v.page.getAttribute('html', 'lang'), 'ar');
    assert.equal(await v.page.evaluate(() => getComputedStyle(document.body).direction), 'rtl');
    // No menu until the terms are accepted.
    assert.equal(await v.page.locator('#topo nav').count(), 0);
    await v.page.screenshot({ path: path.join(capturas, 'ar_termos.png'), fullPage: true });
    assert.deepEqual(await v.faltas(), []);
    await ctx.close();
  });

  await t.test('sem a caixa, a recusa fala a lingua da tela e nomeia a caixa como ela se le', async () => {
    for (const idioma of ['en', 'ar', 'ja']) {
      const ctx = await contexto(navegador, idioma);
      const v = await paginaVigiada(ctx);
      const pedidos = [];
      v.page.on('request', (r) => pedidos.push(new URL(r.url()).pathname));
      await v.page.goto(tela.url);
      await v.page.waitForSelector('#aceito');
      await v.quieta();
      pedidos.length = 0;
      await v.page.click('#aceitar');
      const erro = v.page.locator('#tela .aviso.erro');
      await erro.waitFor();
      const rotulo = (await v.page.locator('label:has(#aceito)').textContent()).trim();
      assert.equal(rotulo, textoDaTela(idioma, 'Li e aceito'), idioma);
      const texto = await textoDoAviso(erro);
      assert.equal(texto, textoDaTela(idioma, 'Marque a caixa "Li e aceito" para continuar.'), idioma);
      assert.ok(texto.includes(rotulo), `${idioma}: ${texto}`);
      assert.ok(await erro.isVisible(), idioma);
      assert.deepEqual(pedidos, [], idioma);
      await v.page.screenshot({ path: path.join(capturas, `${idioma}_termos_sem_caixa.png`) });
      assert.deepEqual(await v.faltas(), [], idioma);
      await ctx.close();
    }
    assert.equal(fs.existsSync(path.join(pasta.caminho, 'dados', 'aceite_termos.json')), false);
  });

  await t.test('sem a caixa "Li e aceito" a plataforma recusa; com ela o menu aparece', async () => {
    const ctx = await contexto(navegador);
    const v = await paginaVigiada(ctx);
    await v.page.goto(tela.url);
    await v.page.waitForSelector('#aceito');
    await v.quieta();
    assert.equal(await v.page.getAttribute('html', 'dir'), 'ltr');
    await v.page.screenshot({ path: path.join(capturas, 'pt_termos.png'), fullPage: true });
    // The binding English text and its Portuguese translation, both rendered from Markdown.
    assert.equal(await v.page.getAttribute('#texto-termos', 'data-texto'), 'pt');
    assert.ok((await v.page.locator('#texto-termos h2, #texto-termos h3').count()) > 0);
    await v.page.click('#trocar-texto');
    await v.page.waitForSelector('#texto-termos[data-texto="en"]');

    // Without the box the page refuses by itself, naming the box as it reads.
    const pedidos = [];
    v.page.on('request', (r) => pedidos.push(new URL(r.url()).pathname));
    await v.page.click('#aceitar');
    await v.page.waitForSelector('#tela .aviso.erro');
    assert.equal(await textoDoAviso(v.page.locator('#tela .aviso.erro')), 'Marque a caixa "Li e aceito" para continuar.');
    assert.deepEqual(pedidos, []);
    assert.equal(fs.existsSync(path.join(pasta.caminho, 'dados', 'aceite_termos.json')), false);

    await v.page.check('#aceito');
    await v.page.click('#aceitar');
    await v.page.waitForSelector('#topo nav');
    const aceite = JSON.parse(fs.readFileSync(path.join(pasta.caminho, 'dados', 'aceite_termos.json'), 'utf8'));
    assert.equal(aceite.idioma, 'pt');
    assert.deepEqual(
      await v.page.$$eval('#topo nav a', (as) => as.map((a) => a.dataset.tela)),
      TELAS,
    );
    // The terms stay readable from the top of every screen.
    await abrir(v, tela.url, 'termos');
    assert.match(await v.page.textContent('#tela'), /Aceitos em: /);
    assert.deepEqual(await v.faltas(), []);
    await ctx.close();
  });

  for (const idioma of ['pt', 'ar']) {
    await t.test(`todas as telas abrem sem falha (${idioma})`, async () => {
      const ctx = await contexto(navegador, idioma);
      const v = await paginaVigiada(ctx);
      for (const id of TELAS) {
        await abrir(v, tela.url, id);
        assert.equal(await v.page.getAttribute('html', 'dir'), idioma === 'ar' ? 'rtl' : 'ltr');
        await v.page.screenshot({ path: path.join(capturas, `${idioma}_${id}.png`), fullPage: true });
        assert.deepEqual(await v.faltas(), [], `tela ${id}`);
        assert.deepEqual(falhasInesperadas(v.respostas), [], `tela ${id}`);
      }
      await ctx.close();
    });
  }

  await t.test('noutra lingua nao sobra portugues da propria tela', async () => {
    const correcoes = listaMarcada(pasta.caminho, 'de');
    const ctx = await contexto(navegador, 'de');
    const v = await paginaVigiada(ctx);
    try {
      for (const id of [...TELAS, 'termos']) {
        await abrir(v, tela.url, id);
        assert.deepEqual(await portuguesQueSobrou(v.page), [], `tela ${id}`);
        assert.deepEqual(await v.faltas(), [], `tela ${id}`);
      }
      assert.match(await v.page.textContent('#topo nav'), /‹Painel›/);
    } finally {
      await ctx.close();
      fs.rmSync(correcoes);
    }
  });

  await t.test('um texto sem traducao fica em portugues; uma correcao do usuario vale ao recarregar', async () => {
    const arq = path.join(pasta.caminho, 'dados', 'traducoes', 'it.json');
    fs.mkdirSync(path.dirname(arq), { recursive: true });
    fs.writeFileSync(arq, JSON.stringify({ Painel: { quando: '2026-12-01 10:00', revisado: true, texto: 'Pedana' } }));
    const ctx = await contexto(navegador, 'it');
    // Every factory list is complete, so the list served is given a hole
    // where "Resultados" stands: the page must fall back to Portuguese there.
    const chaves = JSON.parse(fs.readFileSync(new URL('../../quorvex/web/tela_web/idiomas/chaves.json', import.meta.url), 'utf8'));
    await ctx.route('**/idiomas/it.json', async (rota) => {
      const resposta = await rota.fetch();
      const lista = await resposta.json();
      lista[chaves.indexOf('Resultados')] = null;
      await rota.fulfill({ response: resposta, json: lista });
    });
    const v = await paginaVigiada(ctx);
    await abrir(v, tela.url, 'painel');
    assert.equal(await v.page.textContent('#topo nav a[data-tela="painel"]'), 'Pedana');
    assert.equal(await v.page.textContent('#topo nav a[data-tela="resultados"]'), 'Resultados');
    assert.equal(await v.page.getAttribute('html', 'dir'), 'ltr');
    assert.deepEqual(await v.faltas(), []);
    await ctx.close();
    fs.rmSync(arq);
  });

  await t.test('cada lista de fabrica passa na conferencia da tela de traducoes', async (st) => {
    if (!(await servicoPronto(tela.url, '/api/traducoes/resumo'))) {
      st.skip('/api/traducoes ainda nao disponivel');
      return;
    }
    const web = new URL('../../quorvex/web/tela_web/idiomas/', import.meta.url);
    const presentes = IDIOMAS.filter((c) => fs.existsSync(new URL(`${c}.json`, web)));
    if (!presentes.length) st.diagnostic('nenhuma lista de fabrica ainda');
    for (const idioma of presentes) {
      const d = await (await fetch(`${tela.url}api/traducoes?idioma=${idioma}`)).json();
      const ruins = d.linhas
        .map((l) => [l.pt, l.tr, (l.problemas || []).filter((x) => PROIBIDOS.includes(x))])
        .filter(([, , p]) => p.length);
      assert.deepEqual(ruins, [], idioma);
    }
  });

  await t.test('sem escolha do usuario vale o idioma padrao do PC (hebraico: direita para a esquerda)', async () => {
    fs.writeFileSync(path.join(pasta.caminho, 'dados', 'idioma_padrao.txt'), 'he\n');
    const ctx = await contexto(navegador);
    const v = await paginaVigiada(ctx);
    await abrir(v, tela.url, 'painel');
    assert.equal(await v.page.getAttribute('html', 'lang'), 'he');
    assert.equal(await v.page.getAttribute('html', 'dir'), 'rtl');
    // The user's choice from the picker wins and is kept for the next visit.
    await Promise.all([v.page.waitForEvent('load'), v.page.selectOption('#idioma', 'en')]);
    await v.page.waitForSelector('#tela h1');
    assert.equal(await v.page.getAttribute('html', 'lang'), 'en');
    assert.equal(await v.page.getAttribute('html', 'dir'), 'ltr');
    assert.deepEqual(await v.faltas(), []);
    await ctx.close();
    fs.rmSync(path.join(pasta.caminho, 'dados', 'idioma_padrao.txt'));
  });
});
