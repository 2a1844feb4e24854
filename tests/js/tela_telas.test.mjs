// Each screen's main action and one refusal, in headless chromium over the
// real server and a program folder with two stand-in test terminals: what
// the page sends reaches the services, what they answer shows as text, and
// their refusals (400) show their own sentence (the settings' refusal in the
// page's words, in Portuguese and in Arabic), and the queue's counts follow
// each action. No screen leaves an uncaught error, a console error or a
// policy violation.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { chromium } from 'playwright-core';
import {
  PROGRAMA, SUBSTITUTOS, abrirTela, aceitarTermos, esperar, listaMarcada, opcoesChromium, paginaVigiada, pastaCapturas,
  pastaPlataforma, portuguesQueSobrou, servicoPronto, textoDaTela,
} from './apoio.mjs';

/** The stand-in companion's account: one robot blocked, one running. */
const COMPANHEIRO = {
  vida_max_s: 600,
  intervalo_s: 0.5,
  contas: [
    {
      conta: { login: 111, corretora: 'XP', capital: 10250, moeda: 'BRL' },
      dia: { resultado: -50.5, perda: 120.5, limite: 300 },
      trava: { travada: false },
      regras: { multiplo_dd: 1.5 },
      robos: [
        { magic: 102, nome: 'Reversao', simbolo: 'WDO', estado: 'bloqueado', dd_atual: 900, dd_max: 1012, limite: 1000, pct_limite: 101.2, motivo: 'DD passou do limite' },
        { magic: 101, nome: 'Tendencia', simbolo: 'WIN', estado: 'ok', dd_max: 300, limite: 750, pct_limite: 40 },
      ],
    },
  ],
  instancias: [{ arquivo: 'a.txt', conta: '111', corretora: 'XP', mt5: 'MT5 A', grafico: 'WIN,M5', inicio: 100 }],
};

/** Opens a screen (drawn anew when it is the one shown) and waits until it drew. */
async function abrir(v, url, id) {
  const mesma = v.page.url() === `${url}#${id}`;
  await v.page.goto(`${url}#${id}`);
  if (mesma) await v.page.reload();
  await v.page.waitForSelector(`#tela[data-tela="${id}"] h1`);
  await v.quieta();
}

/** Clicks an action button of the screen and waits for what it asked. */
async function clicar(v, seletor) {
  await v.page.locator(seletor).first().click();
  await v.quieta();
}

/** The text of the screen's message area (the first one that has something). */
async function mensagem(v) {
  return (await v.page.locator('#tela .aviso').allTextContents()).join(' | ');
}

/** The 400 refusals seen since `desde`, as [path, sentence]. */
function recusas(v, desde) {
  return v.respostas.slice(desde).filter((r) => r.status === 400).map((r) => [r.caminho, r.erro]);
}

test('as telas e suas acoes', async (t) => {
  const pasta = pastaPlataforma({ robos: ['Robo'] });
  fs.writeFileSync(path.join(pasta.terminais[0], 'MQL5', 'Experts', 'Solo.ex5'), 'so no primeiro');
  execFileSync(path.join(SUBSTITUTOS, 'biblioteca_exemplo'), [pasta.caminho, '30']);
  const pastaCorvath = path.join(pasta.caminho, 'CorvathPro');
  fs.writeFileSync(path.join(pasta.caminho, 'companheiro.json'), JSON.stringify(COMPANHEIRO));
  const companheiro = spawn(path.join(SUBSTITUTOS, 'corvathpro'), [pastaCorvath, path.join(pasta.caminho, 'companheiro.json')], { stdio: 'ignore' });
  const companheiroFim = new Promise((r) => {
    companheiro.on('exit', r);
    companheiro.on('error', r);
  });
  const tela = await abrirTela(pasta.caminho, { CORVATH_PASTA: pastaCorvath });
  await aceitarTermos(tela.url);
  const navegador = await chromium.launch(opcoesChromium());
  const ctx = await navegador.newContext({ viewport: { width: 1280, height: 860 } });
  const v = await paginaVigiada(ctx);
  const capturas = pastaCapturas('acoes');
  t.after(async () => {
    await navegador.close();
    await tela.parar();
    companheiro.kill('SIGTERM');
    await companheiroFim;
    pasta.remover();
  });
  const experts = (i, nome) => path.join(pasta.terminais[i], 'MQL5', 'Experts', nome);
  // A screen whose services this version does not offer yet is skipped.
  const com = async (...rotas) => {
    for (const rota of rotas) {
      const [caminho, corpo] = Array.isArray(rota) ? rota : [rota];
      if (!(await servicoPronto(tela.url, caminho, corpo))) return { skip: `${caminho} ainda nao disponivel` };
    }
    return {};
  };

  await t.test('Meus robos: copiar para todos, enviar, testar (com recusa), remover e restaurar', await com('/api/robos'), async () => {
    await abrir(v, tela.url, 'robos');
    const p = v.page;
    // A robot in one terminal only offers the copy to the others; testing
    // it first is refused by the page itself, naming that button.
    const solo = p.locator('tr', { has: p.locator('input[data-id="Solo.ex5"]') });
    assert.match(await solo.textContent(), /1 de 2/);
    await p.check('input[data-id="Solo.ex5"]');
    await p.fill('#bateria', 'solo');
    await p.fill('#simbolo', 'EURUSD');
    const pedidos = [];
    const anotar = (r) => pedidos.push(new URL(r.url()).pathname);
    p.on('request', anotar);
    await clicar(v, '[data-acao="testar"]');
    assert.ok((await mensagem(v)).includes('Há robôs marcados que não estão em todos os MT5 de teste (ex.: Solo.ex5): use "Copiar para todos" na linha deles antes de testar.'), await mensagem(v));
    assert.ok((await mensagem(v)).includes(`"${(await solo.locator('[data-acao="copiar"]').textContent()).trim()}"`));
    assert.deepEqual(pedidos, []);
    p.off('request', anotar);
    await p.uncheck('input[data-id="Solo.ex5"]');
    await clicar(v, 'tr:has(input[data-id="Solo.ex5"]) [data-acao="copiar"]');
    assert.match(await mensagem(v), /Copiado para 1 MT5 de teste: Solo\.ex5/);
    assert.equal(fs.readFileSync(experts(1, 'Solo.ex5'), 'utf8'), 'so no primeiro');

    // An upload goes to every test terminal, read as base64, into the folder for new robots.
    await p.setInputFiles('#arquivos', { name: 'Enviado.ex5', mimeType: 'application/octet-stream', buffer: Buffer.from([0, 1, 2, 250, 255]) });
    await clicar(v, '[data-acao="enviar"]');
    await p.waitForSelector('#relato-envio');
    assert.match(await p.textContent('#relato-envio'), /Instalados em todos os MT5 de teste: 1/);
    for (const i of [0, 1]) assert.deepEqual([...fs.readFileSync(experts(i, path.join('Tarvelon', 'Enviado.ex5')))], [0, 1, 2, 250, 255]);

    // A battery name the services refuse shows their sentence; a good one queues.
    await p.check('input[data-id="Robo.ex5"]');
    await p.fill('#bateria', 'nome ruim!');
    await p.fill('#simbolo', 'EURUSD');
    const desde = v.respostas.length;
    await clicar(v, '[data-acao="testar"]');
    const [recusa] = recusas(v, desde);
    assert.equal(recusa?.[0], '/api/robos/testar');
    assert.ok((await mensagem(v)).includes(recusa[1]), await mensagem(v));
    await p.fill('#bateria', 'primeira');
    // The inputs of a .set go with the single robot's test.
    await p.setInputFiles('#set', { name: 'Robo.set', mimeType: 'text/plain', buffer: Buffer.from('Periodo=14||5||1||30||N\r\nLote=0.1||0.1||0.1||1||N\r\n') });
    await clicar(v, '[data-acao="testar"]');
    assert.match(await mensagem(v), /Na fila: bateria primeira/);
    await p.screenshot({ path: path.join(capturas, 'robos.png'), fullPage: true });

    // Removal asks first; the batch in the robot trash comes back.
    await p.check('input[data-id="Solo.ex5"]');
    await p.uncheck('input[data-id="Robo.ex5"]');
    await clicar(v, '[data-acao="remover"]');
    await clicar(v, '#janela [data-acao="sim"]');
    assert.match(await mensagem(v), /Removidos: 1/);
    assert.equal(fs.existsSync(experts(0, 'Solo.ex5')), false);
    await clicar(v, '[data-lote] [data-acao="restaurar"]');
    assert.match(await mensagem(v), /Voltaram: 1/);
    assert.equal(fs.existsSync(experts(0, 'Solo.ex5')), true);
    assert.deepEqual(await v.faltas(), []);
  });

  await t.test('Novo teste: a partir do teste feito, previa e fila; um nome de bateria ruim e recusado', await com('/api/robos', '/api/novo'), async () => {
    // The agent runs the battery Meus robos queued, on the stand-in terminals, to its end.
    execFileSync(PROGRAMA, ['rodar'], { cwd: pasta.caminho, env: { ...process.env, TARVELON_RAIZ: pasta.caminho }, stdio: 'ignore', timeout: 300000 });
    await abrir(v, tela.url, 'novo');
    const p = v.page;
    const base = await p.$eval('#base option', (o) => o.value);
    await p.selectOption('#base', base);
    await p.waitForSelector('#formulario #tipo');
    await v.quieta();
    await p.fill('#formulario #bateria', 'segunda');
    // The start test's inputs, from the .set its test was sent with.
    assert.equal(await p.inputValue('#formulario input[data-entrada="Periodo"]'), '14');
    await clicar(v, '#formulario [data-acao="previa"]');
    assert.equal(await p.textContent('#previa-testes'), '1');
    // An optimization without a ticked input, and stages that are one, are
    // refused by the page itself, naming its own controls.
    const pedidos = [];
    const anotar = (r) => pedidos.push(new URL(r.url()).pathname);
    p.on('request', anotar);
    await p.selectOption('#formulario #tipo', 'otimizacao');
    await clicar(v, '#formulario [data-acao="previa"]');
    assert.equal(await p.textContent('#previa .aviso.erro'), 'Marque "Otimizar" em pelo menos um parâmetro.');
    assert.ok((await p.locator('#formulario th').allTextContents()).includes('Otimizar'));
    await p.check('#formulario input[data-otimizar="Periodo"]');
    await p.check('#formulario #em-etapas');
    await clicar(v, '#formulario [data-acao="enviar"]');
    const etapas = await p.textContent('#previa .aviso.erro');
    assert.equal(etapas, 'Com "em etapas" marcado, ponha os parâmetros a otimizar em pelo menos 2 etapas diferentes (ou desmarque "em etapas").');
    assert.ok((await p.textContent('label:has(#em-etapas)')).startsWith('em etapas'));
    assert.deepEqual(pedidos, []);
    p.off('request', anotar);
    await p.uncheck('#formulario #em-etapas');
    await p.uncheck('#formulario input[data-otimizar="Periodo"]');
    await p.selectOption('#formulario #tipo', 'backtest');
    await p.fill('#formulario #bateria', 'nome ruim!');
    const desde = v.respostas.length;
    await clicar(v, '#formulario [data-acao="enviar"]');
    const [recusa] = recusas(v, desde);
    assert.equal(recusa?.[0], '/api/novo/enviar');
    assert.ok((await p.textContent('#previa')).includes(recusa[1]));
    await p.fill('#formulario #bateria', 'segunda');
    await clicar(v, '#formulario [data-acao="enviar"]');
    assert.match(await p.textContent('#previa'), /Na fila: bateria segunda · testes novos: 1 de 1/);
    await p.screenshot({ path: path.join(capturas, 'novo.png'), fullPage: true });
    assert.deepEqual(await v.faltas(), []);
  });

  await t.test('Varios robos: a bateria terminada da uma otimizacao por robo; sem parametro para otimizar e recusado', await com('/api/robos', '/api/novo'), async () => {
    await abrir(v, tela.url, 'varios');
    const p = v.page;
    await p.selectOption('#bateria-base', 'primeira');
    await p.waitForSelector('#formulario [data-acao="previa"]');
    await v.quieta();
    await p.fill('#formulario #bateria', 'varios_um');
    await p.selectOption('#formulario #regra', '');
    const desde = v.respostas.length;
    await clicar(v, '#formulario [data-acao="previa"]');
    const [recusa] = recusas(v, desde);
    assert.equal(recusa?.[0], '/api/novo/varios/previa');
    assert.ok((await p.textContent('#previa')).includes(recusa[1]));
    // An input every robot has (from the .set of its test) can be optimized.
    await p.check('#formulario input[data-comum="Periodo"]');
    await clicar(v, '#formulario [data-acao="previa"]');
    assert.equal(await p.textContent('#previa-testes'), '1');
    await clicar(v, '#formulario [data-acao="enviar"]');
    assert.match(await p.textContent('#previa'), /varios_um/);
    await p.screenshot({ path: path.join(capturas, 'varios.png'), fullPage: true });
    assert.deepEqual(await v.faltas(), []);
  });

  await t.test('Meu filtro: um valor que nao e numero e recusado; o filtro salvo vai para o arquivo', await com('/api/filtro'), async () => {
    await abrir(v, tela.url, 'filtro');
    const p = v.page;
    await p.waitForSelector('#aprovados');
    const desde = v.respostas.length;
    await p.fill('input[data-regra="min_trades"]', 'muitos');
    await clicar(v, '[data-acao="previa"]');
    const [recusa] = recusas(v, desde);
    assert.equal(recusa?.[0], '/api/filtro/previa');
    assert.match(recusa[1], /min_trades/);
    assert.ok((await p.textContent('#contagem')).includes(recusa[1]));
    await p.fill('input[data-regra="min_trades"]', '12');
    await clicar(v, '[data-acao="previa"]');
    await p.waitForSelector('#aprovados');
    await clicar(v, '[data-acao="salvar"]');
    assert.match(await mensagem(v), /Filtro salvo/);
    const salvo = JSON.parse(fs.readFileSync(path.join(pasta.caminho, 'dados', 'filtro.json'), 'utf8'));
    assert.equal(salvo.min_trades, 12);
    assert.deepEqual(await v.faltas(), []);
  });

  await t.test('Traducoes: uma correcao salva e desfeita; sem o espaco da ponta e recusada', await com('/api/traducoes/resumo'), async () => {
    await abrir(v, tela.url, 'traducoes');
    const p = v.page;
    await p.selectOption('#idioma-revisao', 'es');
    await v.quieta();
    await p.fill('#busca-traducao', 'Meus robôs');
    const linha = p.locator('[data-linha]', { has: p.locator('textarea[data-pt="Meus robôs"]') });
    await linha.locator('textarea').fill('Robots míos');
    await linha.locator('[data-acao="salvar"]').click();
    await v.quieta();
    assert.match(await linha.textContent(), /Salvo/);
    const arq = path.join(pasta.caminho, 'dados', 'traducoes', 'es.json');
    assert.equal(JSON.parse(fs.readFileSync(arq, 'utf8'))['Meus robôs'].texto, 'Robots míos');
    await linha.locator('[data-acao="desfazer"]').click();
    await v.quieta();
    assert.match(await linha.textContent(), /Voltou a tradução de fábrica/);

    // A piece joined with a number must keep its edge blank.
    await p.fill('#busca-traducao', 'Versão instalada');
    const pagina = p.locator('[data-linha]', { has: p.locator('textarea[data-pt="Versão instalada: "]') });
    await pagina.locator('textarea').fill('Versión instalada:');
    const desde = v.respostas.length;
    await pagina.locator('[data-acao="salvar"]').click();
    await v.quieta();
    const [recusa] = recusas(v, desde);
    assert.equal(recusa?.[0], '/api/traducoes/salvar');
    assert.ok((await pagina.textContent()).includes(recusa[1]));
    assert.deepEqual(await v.faltas(), []);
  });

  await t.test('Lixeira de testes vazia e Atualizacao procurada agora', await com('/api/lixeira_testes', '/api/atualizacao'), async () => {
    await abrir(v, tela.url, 'lixeira');
    assert.match(await v.page.textContent('#tela'), /A lixeira de testes está vazia/);
    await abrir(v, tela.url, 'atualizacao');
    await clicar(v, '[data-acao="verificar"]');
    assert.ok((await mensagem(v)).length > 0);
    await v.page.screenshot({ path: path.join(capturas, 'atualizacao.png'), fullPage: true });
    assert.deepEqual(await v.faltas(), []);
  });

  await t.test('Corvath: a acao e confirmada na tela antes de ir; um multiplo que nao e numero e recusado', await com('/api/corvath'), async () => {
    await esperar(() => fs.existsSync(path.join(pastaCorvath, 'status_111.json')), 60, 'o status do companheiro');
    await abrir(v, tela.url, 'corvath');
    const p = v.page;
    const recebidos = () => {
      try {
        return fs.readFileSync(path.join(pastaCorvath, 'substituto_recebidos.txt'), 'utf8');
      } catch {
        return '';
      }
    };
    // Cancelled on the page: nothing goes.
    await clicar(v, '[data-magic="102"] [data-acao="liberar"]');
    assert.match(await p.textContent('#janela'), /Liberar o robô Reversao \(102\) na conta 111/);
    await clicar(v, '#janela [data-acao="nao"]');
    assert.equal(recebidos(), '');
    // Confirmed: sent, and the companion's reply shows.
    await clicar(v, '[data-magic="102"] [data-acao="liberar"]');
    await clicar(v, '#janela [data-acao="sim"]');
    // The companion's reply, or on a slow machine the note that none came yet.
    await p.waitForSelector('#tela .aviso.ok, #tela .aviso.atencao');
    assert.match(recebidos(), /LIBERAR;102/);
    await p.screenshot({ path: path.join(capturas, 'corvath.png'), fullPage: true });

    const desde = v.respostas.length;
    await p.fill('[data-multiplo="101"]', 'dobro');
    await clicar(v, '[data-magic="101"] [data-acao="multiplo"]');
    await clicar(v, '#janela [data-acao="sim"]');
    const [recusa] = recusas(v, desde);
    assert.equal(recusa?.[0], '/api/corvath/acao');
    assert.ok((await mensagem(v)).includes(recusa[1]), await mensagem(v));
    assert.doesNotMatch(recebidos(), /MULTIPLO/);
    assert.deepEqual(await v.faltas(), []);
  });

  await t.test('Resultados: o relatorio que sumiu e recusado; a planilha baixa; os apagados voltam da lixeira', await com('/api/resultados', '/api/lixeira_testes'), async () => {
    await abrir(v, tela.url, 'resultados');
    const p = v.page;
    const total = async () => Number((await p.textContent('#total')).replace(/\D/g, ''));
    const antes = await total();
    assert.ok(antes >= 30);
    // The made-up tests ("t0...") have no report on the PC: their trades are refused.
    const desde = v.respostas.length;
    await clicar(v, '#lugar-tabela [data-teste^="t0"] [data-acao="trades"]');
    const [recusa] = recusas(v, desde);
    assert.equal(recusa?.[0], '/api/trades');
    assert.ok((await mensagem(v)).includes(recusa[1]), await mensagem(v));

    // The workbook is a plain link.
    const [baixado] = await Promise.all([p.waitForEvent('download'), p.click('[data-baixar="resultados"]')]);
    const arq = path.join(pasta.caminho, 'resultados.xlsx');
    await baixado.saveAs(arq);
    assert.equal(fs.readFileSync(arq).subarray(0, 2).toString(), 'PK');

    // Two tests to the test trash, and back.
    const ids = await p.$$eval('#lugar-tabela tbody input[data-id^="t0"]', (cs) => cs.slice(0, 2).map((c) => c.dataset.id));
    for (const id of ids) await p.check(`#lugar-tabela input[data-id="${id}"]`);
    await clicar(v, '[data-acao="apagar"]');
    await clicar(v, '#janela [data-acao="sim"]');
    assert.match(await mensagem(v), /Na lixeira: 2 testes/);
    await abrir(v, tela.url, 'resultados');
    assert.equal(await total(), antes - 2);
    await abrir(v, tela.url, 'lixeira');
    await clicar(v, '[data-pasta] [data-acao="restaurar"]');
    // What the reply counts, in words: the made-up tests were in the library only.
    assert.match(await mensagem(v), /O item tinha 2 testes\..*para a biblioteca de resultados: 2 testes/);
    await abrir(v, tela.url, 'resultados');
    assert.equal(await total(), antes);
    assert.deepEqual(await v.faltas(), []);
  });

  await t.test('Carteira: sem teste escolhido e recusada; com o teste que o agente rodou, montada', await com('/api/robos', '/api/resultados', ['/api/carteira', { testes: [] }]), async () => {
    const p = v.page;
    await abrir(v, tela.url, 'carteira');
    await clicar(v, '[data-acao="limpar"]');
    const desde = v.respostas.length;
    await clicar(v, '[data-acao="montar"]');
    const [recusa] = recusas(v, desde);
    assert.equal(recusa?.[0], '/api/carteira');
    assert.ok((await mensagem(v)).includes(recusa[1]), await mensagem(v));

    // The test of the battery the agent ran, chosen on Resultados, whichever tab it is on.
    await abrir(v, tela.url, 'resultados');
    await p.fill('#busca', 'primeira');
    let linha = p.locator('#lugar-tabela tbody tr', { hasText: 'primeira' });
    if (!(await linha.count())) {
      await p.click('[data-aba="reprovados"]');
      await p.fill('#busca', 'primeira');
    }
    await linha.first().waitFor();
    await linha.first().locator('input[data-id]').check();
    await p.click('[data-acao="carteira"]');
    await p.waitForSelector('#tela[data-tela="carteira"] h1');
    await v.quieta();
    assert.match(await p.textContent('#escolhidos'), /Testes escolhidos: 1/);
    await clicar(v, '[data-acao="montar"]');
    await p.waitForSelector('#dd-carteira');
    assert.match(await p.textContent('#resultado-carteira'), /Carteira montada/);
    await p.screenshot({ path: path.join(capturas, 'carteira.png'), fullPage: true });
    assert.deepEqual(await v.faltas(), []);
  });

  await t.test('Meu PC limpa e salva uma configuracao (recusando a que nao e numero); Preparar MT5 e Conta da corretora recusam o que nao da', await com('/api/pc', ['/api/pc/config', { config: {} }], '/api/preparar', '/api/conta'), async () => {
    const p = v.page;
    await abrir(v, tela.url, 'pc');
    await clicar(v, '[data-acao="limpar"]');
    await clicar(v, '#janela [data-acao="sim"]');
    assert.match(await mensagem(v), /Apagados: 0 arquivos/);
    // A setting that is no number is refused; a good one reaches agente.json.
    // The refusal names the setting by its label, not by its key, in the
    // page's language: Portuguese, then Arabic.
    let desde;
    let recusa;
    const ctxAr = await navegador.newContext({ viewport: { width: 1280, height: 860 } });
    await ctxAr.addInitScript(() => localStorage.setItem('tarvelon.idioma', 'ar'));
    try {
      const ar = await paginaVigiada(ctxAr);
      for (const [vv, idioma, valor] of [[v, 'pt', 80], [ar, 'ar', 90]]) {
        const pg = vv.page;
        const tx = (pt) => textoDaTela(idioma, pt);
        const rotulo = tx('Uso máximo do processador (%)');
        if (idioma !== 'pt') await abrir(vv, tela.url, 'pc');
        desde = vv.respostas.length;
        await pg.fill('[data-ajuste="cpu_max_pct"]', 'metade');
        await clicar(vv, '#ajustes [data-acao="salvar"]');
        [recusa] = recusas(vv, desde);
        assert.equal(recusa?.[0], '/api/pc/config');
        assert.match(recusa[1], /^cpu_max_pct: /);
        if (idioma === 'pt') assert.match(await mensagem(vv), /Uso máximo do processador \(%\): tem que ser um número/);
        assert.ok((await mensagem(vv)).includes(`${rotulo}: ${tx('tem que ser um número')}`), await mensagem(vv));
        assert.doesNotMatch(await mensagem(vv), /cpu_max_pct|tem que ser numero/);
        assert.equal(await pg.locator('#tela .mensagens .aviso.erro').count(), 1);
        assert.equal(await pg.locator('[data-ajuste="cpu_max_pct"].invalido').count(), 1);
        await pg.screenshot({ path: path.join(capturas, `${idioma}_pc_recusa.png`) });
        await pg.fill('[data-ajuste="cpu_max_pct"]', String(valor));
        await clicar(vv, '#ajustes [data-acao="salvar"]');
        if (idioma === 'pt') assert.match(await mensagem(vv), /Salvo: Uso máximo do processador \(%\) = 80/);
        assert.ok((await mensagem(vv)).includes(`${tx('Salvo: ')}${rotulo} = ${valor}`), await mensagem(vv));
        assert.equal(await pg.locator('#tela .mensagens .aviso.ok').count(), 1);
        assert.equal(JSON.parse(fs.readFileSync(path.join(pasta.caminho, 'agente.json'), 'utf8')).cpu_max_pct, valor);
        assert.deepEqual(await vv.faltas(), []);
      }
    } finally {
      await ctxAr.close();
    }

    // No MT5 installation on this PC to copy from.
    await abrir(v, tela.url, 'preparar');
    desde = v.respostas.length;
    await clicar(v, '[data-acao="comecar"]');
    [recusa] = recusas(v, desde);
    assert.equal(recusa?.[0], '/api/preparar/comecar');
    assert.ok((await mensagem(v)).includes(recusa[1]), await mensagem(v));

    // The first test terminal has no account to copy yet.
    await abrir(v, tela.url, 'conta');
    desde = v.respostas.length;
    await clicar(v, '[data-acao="copiar"]');
    if (await p.locator('#janela [data-acao="sim"]').count()) await clicar(v, '#janela [data-acao="sim"]');
    [recusa] = recusas(v, desde);
    assert.equal(recusa?.[0], '/api/conta/copiar');
    assert.ok((await mensagem(v)).includes(recusa[1]), await mensagem(v));
    assert.deepEqual(await v.faltas(), []);
  });

  await t.test('Painel: pausar, retomar e cancelar na fila; esconder, mostrar e apagar uma bateria terminada', await com('/api/robos', '/api/novo', '/api/painel'), async () => {
    await abrir(v, tela.url, 'painel');
    const p = v.page;
    const fila = (b) => `#fila input[data-id="${b}"]`;
    await p.waitForSelector(fila('segunda'));
    // Nothing marked: the page asks first, nothing is sent.
    const antes = v.respostas.length;
    await clicar(v, '[data-acao="pausar"]');
    assert.match(await mensagem(v), /Marque pelo menos uma bateria na fila/);
    assert.equal(v.respostas.length, antes);
    // The battery's counts in the queue, drawn again after each action:
    // [waiting, paused, failed].
    const contas = () =>
      p.$$eval('#fila tbody tr', (trs) => {
        const tr = trs.find((l) => l.querySelector('input[data-id="segunda"]'));
        return [4, 6, 7].map((i) => tr.children[i].textContent.trim());
      });
    assert.deepEqual(await contas(), ['1', '0', '0']);
    await p.check(fila('segunda'));
    await clicar(v, '#fila [data-acao="pausar"]');
    assert.match(await mensagem(v), /Testes pausados: 1/);
    assert.deepEqual(await contas(), ['0', '1', '0']);
    await clicar(v, '#fila [data-acao="retomar"]');
    assert.match(await mensagem(v), /Testes de volta à fila: 1/);
    assert.deepEqual(await contas(), ['1', '0', '0']);
    await clicar(v, '#fila [data-acao="cancelar"]');
    await clicar(v, '#janela [data-acao="sim"]');
    assert.match(await mensagem(v), /Testes cancelados: 1/);
    assert.equal((await contas())[0], '0');
    await p.screenshot({ path: path.join(capturas, 'painel.png'), fullPage: true });

    // The battery the agent ran is among the finished ones, hidden and shown again, then deleted.
    const terminada = '.cartao.terminada[data-bateria="primeira"]';
    await p.waitForSelector(terminada);
    await clicar(v, `${terminada} [data-acao="esconder"]`);
    assert.match(await mensagem(v), /Baterias escondidas: 1/);
    assert.equal(await p.locator(terminada).count(), 0);
    await clicar(v, '[data-acao="mostrar"]');
    assert.match(await mensagem(v), /Baterias de volta ao painel: 1/);
    await p.waitForSelector(terminada);
    await clicar(v, `${terminada} [data-acao="apagar"]`);
    await clicar(v, '#janela [data-acao="sim"]');
    assert.match(await mensagem(v), /Na lixeira: \d+ testes? de 1 bateria\b/);
    assert.deepEqual(await v.faltas(), []);
  });

  await t.test('com dados nas telas, noutra lingua nao sobra portugues da propria tela', async () => {
    const arq = listaMarcada(pasta.caminho, 'de');
    const ctxDe = await navegador.newContext({ viewport: { width: 1280, height: 860 } });
    await ctxDe.addInitScript(() => localStorage.setItem('tarvelon.idioma', 'de'));
    const de = await paginaVigiada(ctxDe);
    try {
      for (const id of ['painel', 'resultados', 'filtro', 'carteira', 'lixeira', 'novo', 'varios', 'robos', 'pc', 'preparar', 'conta', 'corvath', 'traducoes', 'atualizacao']) {
        await abrir(de, tela.url, id);
        assert.deepEqual(await portuguesQueSobrou(de.page), [], `tela ${id}`);
      }
      assert.deepEqual(await de.faltas(), []);
    } finally {
      await ctxDe.close();
      fs.rmSync(arq);
    }
  });
});
