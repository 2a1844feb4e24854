// Three roads of a trader's day in headless chromium over the real server and
// the real agent on two stand-in test terminals, in Portuguese, English and
// Arabic. The test trash: a test deleted and run again comes back with no
// row (the new version stays, its report stays in the trash); one whose
// report place another file took comes back with its rows and leaves that
// report in the trash; the page says each count in words, the item leaves
// the list, and its name is no item any more; the Arabic list writes the
// date before the time. Novo teste from a start test run on the robot's
// defaults (it stores no input, its report lists them): a change and a range
// on those inputs go through `extras` and are queued. The portfolio's
// correlation never reads "-0,00". Screenshots go to
// <build>/capturas_tela/lixeira_novo.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';
import {
  PROGRAMA, abrirTela, aceitarTermos, mostrarTela, opcoesChromium, paginaVigiada, pastaCapturas, pastaPlataforma, postarApi,
  textoDaTela,
} from './apoio.mjs';

const IDIOMAS = ['pt', 'en', 'ar'];
/** The lot each language's backtest asks for (one configuration each). */
const LOTE = { pt: 0.2, en: 0.3, ar: 0.4 };

/** What the restore's reply counts, as each language writes it (one test, one file). */
const RELATO = {
  pt: {
    item: 'O item tinha 1 teste.',
    nada: 'Voltaram para a fila: 0 teste · para a biblioteca de resultados: 0 teste',
    linhas: 'Voltaram para a fila: 1 teste · para a biblioteca de resultados: 1 teste',
    arquivo: '1 arquivo (relatório ou plano) ficou na lixeira porque outro arquivo está no lugar dele.',
  },
  en: {
    item: 'The item held 1 test.',
    nada: 'Back in the queue: 0 tests · to the results library: 0 tests',
    linhas: 'Back in the queue: 1 test · to the results library: 1 test',
    arquivo: '1 file (report or plan) stayed in the trash because another file is in its place.',
  },
  ar: {
    item: 'كان في العنصر اختبار واحد.',
    nada: 'عادت إلى قائمة الانتظار: 0 اختبار · إلى مكتبة النتائج: 0 اختبار',
    linhas: 'عادت إلى قائمة الانتظار: اختبار واحد · إلى مكتبة النتائج: اختبار واحد',
    arquivo: 'ملف واحد (تقرير أو خطة) بقي في السلة لأن ملفًا آخر في مكانه.',
  },
};

/** Robots: per language one deleted and run again, one whose report place is taken. */
const DE_NOVO = { pt: 'VoltaPt', en: 'VoltaEn', ar: 'VoltaAr' };
const LUGAR = { pt: 'LugarPt', en: 'LugarEn', ar: 'LugarAr' };

test('a lixeira, o novo teste e a carteira num dia do trader', async (t) => {
  const robos = ['ComSet', 'Padrao', ...Object.values(DE_NOVO), ...Object.values(LUGAR)];
  const pasta = pastaPlataforma({ robos, cenario: 'duracao_s=0.2\n', config: { ticks_automatico: false } });
  const raiz = pasta.caminho;
  const tela = await abrirTela(raiz);
  const navegador = await chromium.launch(opcoesChromium());
  t.after(async () => {
    await navegador.close();
    await tela.parar();
    pasta.remover();
  });
  await aceitarTermos(tela.url);
  const rodar = () =>
    execFileSync(PROGRAMA, ['rodar'], { cwd: raiz, env: { ...process.env, TARVELON_RAIZ: raiz }, stdio: 'ignore', timeout: 300000 });
  const pedidoTeste = { simbolo: 'EURUSD', periodo: 'H1', inicio: '2021-01-01', fim: '2021-12-31', modelo: 1, deposito: 10000, alavancagem: 100 };
  const resultados = async () => {
    const r = await (await fetch(`${tela.url}api/resultados`)).json();
    return [...r.aprovados, ...r.reprovados];
  };
  const relatorio = (l) => path.join(raiz, 'dados', 'relatorios', l.bateria, `${l.teste}.htm`);

  // One robot tested with a .set (its report lists the inputs) and the
  // others on their defaults; then a robot on its defaults whose report
  // (the stand-in's copy of the first one's) lists those inputs.
  const set = Buffer.from('Periodo=14||5||1||30||N\r\nLote=0.1||0.1||0.1||1||N\r\n').toString('base64');
  await postarApi(tela.url, '/api/robos/testar', { robos: ['ComSet.ex5'], bateria: 'comset', set, ...pedidoTeste });
  const outros = [...Object.values(DE_NOVO), ...Object.values(LUGAR)].map((r) => `${r}.ex5`);
  await postarApi(tela.url, '/api/robos/testar', { robos: outros, bateria: 'dia', ...pedidoTeste });
  rodar();
  let linhas = await resultados();
  const comSet = linhas.find((l) => l.bateria === 'comset');
  assert.ok(comSet, 'o teste com .set na biblioteca');
  const copia = path.join(raiz, 'relatorio_com_entradas.htm');
  fs.copyFileSync(relatorio(comSet), copia);
  for (const term of pasta.terminais) fs.writeFileSync(path.join(term, 'cenario.txt'), `duracao_s=0.2\n[Padrao]\nrelatorio_arquivo=${copia}\n`);

  // To the trash, one item per test; the Lugar tests' report places then
  // hold another file; the Volta tests run again (same tests, same places).
  const daLinha = (robo) => linhas.find((l) => l.bateria === 'dia' && l.robo.includes(robo));
  const itens = {};
  for (const idioma of IDIOMAS) {
    for (const robo of [DE_NOVO[idioma], LUGAR[idioma]]) {
      const l = daLinha(robo);
      assert.ok(l, robo);
      const r = await postarApi(tela.url, '/api/resultados/apagar', { testes: [l.teste] });
      assert.equal(r.apagados, 1, robo);
      itens[robo] = { pasta: r.pasta, linha: l };
    }
    fs.writeFileSync(relatorio(itens[LUGAR[idioma]].linha), 'outro arquivo');
  }
  await postarApi(tela.url, '/api/robos/testar', { robos: Object.values(DE_NOVO).map((r) => `${r}.ex5`), bateria: 'dia', ...pedidoTeste });
  await postarApi(tela.url, '/api/robos/testar', { robos: ['Padrao.ex5'], bateria: 'padrao', ...pedidoTeste });
  rodar();
  linhas = await resultados();
  for (const robo of Object.values(DE_NOVO)) assert.ok(daLinha(robo), `${robo} rodou de novo`);

  const capturas = pastaCapturas('lixeira_novo');
  const contexto = async (idioma) => {
    const ctx = await navegador.newContext({ viewport: { width: 1366, height: 768 } });
    await ctx.addInitScript((i) => localStorage.setItem('tarvelon.idioma', i), idioma);
    t.after(() => ctx.close());
    return paginaVigiada(ctx);
  };
  const paginas = {};
  for (const idioma of IDIOMAS) paginas[idioma] = await contexto(idioma);

  for (const idioma of IDIOMAS) {
    const tx = (pt) => textoDaTela(idioma, pt);
    const esperado = RELATO[idioma];

    await t.test(`${idioma}: Lixeira, a restauracao diz o que a resposta conta e o item sai da lista`, async () => {
      const v = paginas[idioma];
      const p = v.page;
      await mostrarTela(v, tela.url, 'lixeira');
      const volta = itens[DE_NOVO[idioma]];
      const lugar = itens[LUGAR[idioma]];
      const linhaDe = (item) => p.locator(`#tela tbody tr:has([data-pasta="${item.pasta}"])`);
      await linhaDe(volta).waitFor();

      // The stamp "AAAA-MM-DD HH:MM:SS": the date left of the time, in every direction.
      const ordem = await linhaDe(volta).locator('[data-quando]').evaluate((s) => {
        const texto = s.firstChild;
        const [data, hora] = s.textContent.split(' ');
        const caixa = (de, ate) => {
          const r = document.createRange();
          r.setStart(texto, de);
          r.setEnd(texto, ate);
          return r.getBoundingClientRect();
        };
        return { dir: getComputedStyle(s).direction, data: caixa(0, data.length).left, hora: caixa(data.length + 1, data.length + 1 + hora.length).left, texto: s.textContent };
      });
      assert.match(ordem.texto, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
      assert.equal(ordem.dir, 'ltr');
      assert.ok(ordem.data < ordem.hora, JSON.stringify(ordem));
      await p.screenshot({ path: path.join(capturas, `${idioma}_lixeira_lista.png`) });

      // Deleted and run again: no row comes back, its report stays in the trash.
      await linhaDe(volta).locator('[data-acao="restaurar"]').click();
      await v.quieta();
      let relato = p.locator('#tela .mensagens [data-restauracao]');
      await relato.waitFor();
      let texto = await relato.textContent();
      for (const parte of [esperado.item, esperado.nada, esperado.arquivo,
        tx('Um teste que já está de novo na fila ou na biblioteca fica com a versão de agora e não conta aqui.'),
        tx('O item sai da lista; esses arquivos só saem ao esvaziar a lixeira.')]) {
        assert.ok(texto.includes(parte), `${parte}\n em: ${texto}`);
      }
      assert.ok(await relato.evaluate((e) => e.classList.contains('atencao')), 'um aviso de atencao, nao um ok');
      assert.equal(await linhaDe(volta).count(), 0);
      await p.screenshot({ path: path.join(capturas, `${idioma}_lixeira_nada_voltou.png`) });

      // Its place taken by another file: the rows come back, the report stays.
      await linhaDe(lugar).locator('[data-acao="restaurar"]').click();
      await v.quieta();
      relato = p.locator('#tela .mensagens [data-restauracao]');
      await relato.waitFor();
      texto = await relato.textContent();
      for (const parte of [esperado.item, esperado.linhas, esperado.arquivo]) assert.ok(texto.includes(parte), `${parte}\n em: ${texto}`);
      assert.ok(!texto.includes(tx('Um teste que já está de novo na fila ou na biblioteca fica com a versão de agora e não conta aqui.')), texto);
      assert.equal(await linhaDe(lugar).count(), 0);
      assert.equal(fs.readFileSync(relatorio(lugar.linha), 'utf8'), 'outro arquivo');
      const guardada = path.join(raiz, 'dados', 'lixeira_testes', lugar.pasta);
      assert.ok(fs.existsSync(path.join(guardada, 'lixeira_restaurada.json')));
      assert.ok(!fs.existsSync(path.join(guardada, 'lixeira.json')));
      assert.ok((await resultados()).some((l) => l.teste === lugar.linha.teste), 'a linha voltou para a biblioteca');
      await p.screenshot({ path: path.join(capturas, `${idioma}_lixeira_linhas_voltaram.png`) });

      // By its name the item is no item of the trash any more.
      for (const rota of ['/api/lixeira_testes/restaurar', '/api/lixeira_testes/apagar_de_vez']) {
        await assert.rejects(postarApi(tela.url, rota, { pasta: lugar.pasta }), /esse item nao esta mais na lixeira/);
      }
      assert.deepEqual(await v.faltas(), []);
    });

    await t.test(`${idioma}: Novo teste, uma mudanca e uma faixa nas entradas que o teste de partida nao guarda vao por extras`, async () => {
      const v = paginas[idioma];
      const p = v.page;
      const base = linhas.find((l) => l.bateria === 'padrao');
      assert.ok(base, 'o teste nos padroes do robo');
      await mostrarTela(v, tela.url, 'novo');
      await p.selectOption('#base', base.teste);
      await p.waitForSelector('#formulario input[data-entrada="Lote"]');
      await v.quieta();
      assert.equal(await p.inputValue('#formulario input[data-entrada="Periodo"]'), '14');
      const enviados = [];
      const anotar = (r) => {
        if (/\/api\/novo\/(previa|enviar)$/.test(new URL(r.url()).pathname)) enviados.push(JSON.parse(r.postData()).pedido);
      };
      p.on('request', anotar);

      // A number box holding what is no number: the builder's own sentence.
      await p.fill('#formulario #bateria', `bt_${idioma}`);
      await p.fill('#formulario input[data-entrada="Lote"]', 'abc');
      await p.locator('#formulario [data-acao="previa"]').click();
      await v.quieta();
      assert.ok((await p.textContent('#previa')).includes('valor invalido para Lote: abc'), await p.textContent('#previa'));

      // A backtest with the new lot, added with its value.
      await p.fill('#formulario input[data-entrada="Lote"]', String(LOTE[idioma]));
      await p.locator('#formulario [data-acao="enviar"]').click();
      await v.quieta();
      assert.match(await p.textContent('#previa'), new RegExp(`bt_${idioma}`));
      assert.equal(v.respostas.filter((r) => r.caminho === '/api/novo/enviar').length, 0, JSON.stringify(v.respostas));
      assert.deepEqual(enviados.at(-1).extras, { Lote: LOTE[idioma] });
      assert.deepEqual(enviados.at(-1).parametros, {});

      // An optimization of the period around the report's value.
      await p.fill('#formulario input[data-entrada="Lote"]', '0.1');
      await p.selectOption('#formulario #tipo', 'otimizacao');
      await p.fill('#formulario #bateria', `ot_${idioma}`);
      await p.check('#formulario input[data-otimizar="Periodo"]');
      const linhaPeriodo = p.locator('#formulario tr:has(input[data-otimizar="Periodo"])');
      await linhaPeriodo.locator('[data-faixa="de"]').fill('10');
      await linhaPeriodo.locator('[data-faixa="passo"]').fill('2');
      await linhaPeriodo.locator('[data-faixa="ate"]').fill('20');
      await p.locator('#formulario [data-acao="previa"]').click();
      await v.quieta();
      assert.equal(await p.textContent('#previa-testes'), '1');
      assert.ok((await p.textContent('#previa')).includes(`${tx('Combinações: ')}6`), await p.textContent('#previa'));
      assert.deepEqual(enviados.at(-1).extras, { Periodo: 14 });
      assert.deepEqual(enviados.at(-1).faixas, { Periodo: [10, 2, 20] });
      await p.screenshot({ path: path.join(capturas, `${idioma}_novo_previa_extras.png`), fullPage: true });
      await p.locator('#formulario [data-acao="enviar"]').click();
      await v.quieta();
      assert.match(await p.textContent('#previa'), new RegExp(`ot_${idioma}`));
      p.off('request', anotar);
      assert.deepEqual(v.respostas.filter((r) => r.caminho.startsWith('/api/novo/') && r.erro !== 'valor invalido para Lote: abc'), []);
      await p.screenshot({ path: path.join(capturas, `${idioma}_novo_na_fila.png`), fullPage: true });
      assert.deepEqual(await v.faltas(), []);
    });

    await t.test(`${idioma}: Carteira, uma correlacao que arredonda a zero nunca le "-0,00"`, async () => {
      const v = paginas[idioma];
      const p = v.page;
      const a = linhas.find((l) => l.robo.includes('ComSet'));
      const b = linhas.find((l) => l.bateria === 'padrao');
      await p.evaluate((ids) => sessionStorage.setItem('tarvelon.carteira', JSON.stringify(ids)), [a.teste, b.teste]);
      // The portfolio's own reply, with its correlations set to a negative
      // zero and to a small negative value, as the services may round them.
      let original = null;
      await p.route('**/api/carteira', async (rota) => {
        try {
          const r = await rota.fetch();
          original = await r.text();
          const j = JSON.parse(original);
          const pares = [{ a: j.robos[0].teste, b: j.robos[1].teste, c: 0.5 }, { a: 'X', b: 'Y', c: 0.25 }];
          const texto = JSON.stringify({ ...j, correlacao: pares }).replace('"c":0.5', '"c":-0.0').replace('"c":0.25', '"c":-0.004');
          await rota.fulfill({ response: r, body: texto });
        } catch (e) {
          original ??= String(e);
          await rota.abort();
        }
      });
      await mostrarTela(v, tela.url, 'carteira');
      await p.click('[data-acao="montar"]');
      await p.waitForSelector('#dd-carteira', { timeout: 30000 }).catch(() => assert.fail(`a carteira nao montou: ${original}`));
      await v.quieta();
      const celulas = await p.$$eval('#resultado-carteira table', (tabs) =>
        [...tabs.at(-1).querySelectorAll('tbody tr')].map((tr) => tr.lastElementChild.textContent.trim()));
      assert.equal(celulas.length, 2);
      for (const c of celulas) {
        assert.ok(!/[-−‐]/.test(c), `${c} sem sinal de menos`);
        assert.equal(c.replace(/\D/g, ''), '000', c);
      }
      if (idioma === 'pt') assert.deepEqual(celulas, ['0,00', '0,00']);
      await p.unroute('**/api/carteira');
      await p.screenshot({ path: path.join(capturas, `${idioma}_carteira_correlacao.png`), fullPage: true });
      assert.deepEqual(await v.faltas(), []);
    });
  }

  await t.test('os testes que Novo teste mandou rodam com a mudanca e a faixa', async () => {
    rodar();
    const r = await (await fetch(`${tela.url}api/novo`)).json();
    for (const idioma of IDIOMAS) {
      const bt = r.bases.find((b) => b.bateria === `bt_${idioma}`);
      assert.ok(bt, `bt_${idioma} terminado`);
      assert.deepEqual(bt.spec.parametros, { Lote: LOTE[idioma] }, idioma);
    }
  });
});
