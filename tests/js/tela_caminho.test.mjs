// The road of a new test, all through the page in headless chromium: accept
// the terms, make a test from a robot on Meus robos, see its battery queued
// on the Painel, start the agent from the page (it runs on two stand-in test
// terminals), watch the battery finish, find the test on Resultados with its
// reason, open its trades and have the local model (its stand-in) explain
// it. Nothing on the way leaves an uncaught error, a console error or a
// policy violation.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { chromium } from 'playwright-core';
import {
  SUBSTITUTOS, abrirTela, esperar, opcoesChromium, paginaVigiada, pastaCapturas, pastaPlataforma, pastaTemporaria, servicoPronto,
} from './apoio.mjs';

/** The explanation the local model stand-in gives. */
const EXPLICACAO = 'O robô ganhou pouco e perdeu muito em poucos trades.';

/**
 * The local model stand-in on a free port of 127.0.0.1, as its own test
 * would start it. Returns { endereco, parar }.
 */
async function modeloLocal() {
  const tmp = pastaTemporaria('tarvelon-ollama-');
  fs.writeFileSync(path.join(tmp.caminho, 'cenario.json'), JSON.stringify({ chat: { resposta: EXPLICACAO }, vida_max_s: 600 }));
  const filho = spawn(path.join(SUBSTITUTOS, 'ollama'), [tmp.caminho], { stdio: 'ignore' });
  const fim = new Promise((r) => {
    filho.on('exit', r);
    filho.on('error', r);
  });
  const arq = path.join(tmp.caminho, 'porta.txt');
  const porta = await esperar(() => fs.existsSync(arq) && fs.readFileSync(arq, 'utf8').trim(), 60, 'o modelo local abrir');
  return {
    endereco: `http://127.0.0.1:${porta}`,
    async parar() {
      filho.kill('SIGTERM');
      await fim;
      tmp.remover();
    },
  };
}

test('o caminho de um teste novo pela tela', async (t) => {
  const pasta = pastaPlataforma({ robos: ['Robo'], cenario: 'duracao_s=0.2\n', config: { ticks_automatico: false } });
  const modelo = await modeloLocal();
  // The program's local model address, for this test only (a development build reads it).
  const tela = await abrirTela(pasta.caminho, { TARVELON_TESTE_IA: modelo.endereco });
  for (const rota of ['/api/robos', '/api/painel', '/api/agente', '/api/resultados']) {
    if (!(await servicoPronto(tela.url, rota))) {
      await tela.parar();
      await modelo.parar();
      pasta.remover();
      t.skip(`${rota} ainda nao disponivel`);
      return;
    }
  }
  const navegador = await chromium.launch(opcoesChromium());
  const ctx = await navegador.newContext({ viewport: { width: 1280, height: 860 } });
  const v = await paginaVigiada(ctx);
  const p = v.page;
  const capturas = pastaCapturas('caminho');
  const foto = (nome) => p.screenshot({ path: path.join(capturas, `${nome}.png`), fullPage: true });
  const agenteRodando = async () => (await (await fetch(`${tela.url}api/agente`)).json()).rodando;
  t.after(async () => {
    // The agent started from the page stops through its STOP file.
    try {
      await fetch(`${tela.url}api/agente/parar`, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Tarvelon': '1' }, body: '{}' });
      await esperar(async () => !(await agenteRodando()), 120, 'o agente parar');
    } catch (e) {
      console.error(String(e));
    }
    await navegador.close();
    await tela.parar();
    await modelo.parar();
    pasta.remover();
  });

  // The terms first.
  await p.goto(tela.url);
  await p.waitForSelector('#aceito');
  await p.check('#aceito');
  await p.click('#aceitar');
  await p.waitForSelector('#topo nav');

  // A first test of the robot, from Meus robos.
  await p.click('#topo nav a[data-tela="robos"]');
  await p.waitForSelector('input[data-id="Robo.ex5"]');
  await v.quieta();
  await p.check('input[data-id="Robo.ex5"]');
  await p.fill('#bateria', 'estrada');
  await p.fill('#simbolo', 'EURUSD');
  await p.locator('[data-acao="testar"]').click();
  await p.waitForSelector('#tela .aviso.ok');
  assert.match(await p.textContent('#tela .aviso.ok'), /Na fila: bateria estrada/);
  await foto('1_robos');

  // Its battery waits on the Painel.
  await p.click('#tela .aviso.ok a[href="#painel"]');
  const linhaFila = p.locator('tr', { has: p.locator('input[data-id="estrada"]') });
  await linhaFila.waitFor();
  await foto('2_painel_na_fila');

  // The agent starts from the page and runs the battery to its end.
  await p.locator('[data-acao="iniciar-agente"]').click();
  await p.waitForSelector('#estado-agente[data-rodando="true"]', { timeout: 60000 });
  const terminada = p.locator('.cartao.terminada[data-bateria="estrada"]');
  await terminada.waitFor({ timeout: 180000 });
  await foto('3_painel_terminada');
  assert.ok((await terminada.locator('[data-teste]').count()) >= 1);

  // On Resultados, with its reason (a rejected test on its own tab); its trades.
  await p.click('#topo nav a[data-tela="resultados"]');
  await p.waitForSelector('#lugar-tabela');
  await v.quieta();
  let linha = p.locator('#lugar-tabela tr', { hasText: 'estrada' }).first();
  if (!(await linha.count())) {
    await p.click('[data-aba="reprovados"]');
    linha = p.locator('#lugar-tabela tr', { hasText: 'estrada' }).first();
    await linha.waitFor();
    assert.ok((await linha.locator('td [data-motivo] [data-srv]').textContent()).trim().length > 0, 'o motivo da reprovacao');
  }
  await foto('4_resultados');
  await linha.locator('[data-acao="trades"]').click();
  await p.waitForSelector('#janela .caixa table tbody tr');
  await v.quieta();
  assert.ok((await p.locator('#janela .caixa table tbody tr').count()) >= 1);
  await foto('5_trades');
  await p.click('#janela [data-acao="fechar"]');

  await linha.locator('[data-acao="explicar"]').click();
  await p.getByText(EXPLICACAO).waitFor({ timeout: 60000 });
  await foto('6_explicar');
  assert.deepEqual(await v.faltas(), []);
  assert.deepEqual(v.respostas, []);
});
