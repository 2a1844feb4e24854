// Settings the agent refuses, through the real program over a program folder
// whose agente.json holds {"timeout_min": 0}: `tarvelon rodar` refuses with
// its sentence, while `tarvelon tela` still opens; its settings screen says
// in the page's words (Portuguese and Arabic) why the agent does not start
// and marks the setting ("Iniciar agente" refuses with the same sentence), and
// saving a sound value there mends the file, after which the agent starts. Screenshots go to <build>/capturas_tela/config.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  abrirTela, aceitarTermos, iniciarPrograma, opcoesChromium, paginaVigiada, pastaCapturas, pastaPlataforma, textoDaTela,
} from './apoio.mjs';

/** The sentence the agent's load refuses the file with. */
const FRASE = 'agente.json: timeout_min deve ser maior que 0, veio 0';

/** `tarvelon rodar` to its end: { status, erro }. */
async function rodar(raiz) {
  const p = iniciarPrograma(['rodar'], raiz);
  p.filho.stdin.end();
  return { status: await p.fim, erro: p.erro() };
}

/** Opens a screen and waits until it drew. */
async function abrir(v, url, id) {
  await v.page.goto(`${url}#${id}`);
  await v.page.waitForSelector(`#tela[data-tela="${id}"] h1`);
  await v.quieta();
}

test('configuracao que o agente recusa: a tela abre, diz por que e salva o conserto', async (t) => {
  const pasta = pastaPlataforma({ config: { timeout_min: 0 } });
  const arq = path.join(pasta.caminho, 'agente.json');
  // Undone last first: the page, the browser, the server, the folder.
  const desfazer = [() => pasta.remover()];
  t.after(async () => {
    for (const f of desfazer.reverse()) await f();
  });

  let r = await rodar(pasta.caminho);
  assert.equal(r.status, 1);
  assert.equal(r.erro, `Erro: ${FRASE}\n`);

  const tela = await abrirTela(pasta.caminho);
  desfazer.push(() => tela.parar());
  assert.ok(tela.programa.erro().includes(`${FRASE}. O agente nao comeca ate isso ser acertado`), tela.programa.erro());
  await aceitarTermos(tela.url);
  const navegador = await chromium.launch(opcoesChromium());
  desfazer.push(() => navegador.close());
  const capturas = pastaCapturas('config');

  // The board gives the agent's own sentence and the value as written.
  const d = await (await fetch(`${tela.url}api/pc`)).json();
  assert.equal(d.recusa_config, FRASE);
  assert.equal(d.config.timeout_min, 0);

  // "Iniciar agente" refuses with the same sentence rather than start an agent
  // that would end at once in a window nobody watches.
  const inicio = await fetch(`${tela.url}api/agente/iniciar`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tarvelon': '1' },
    body: '{}',
  });
  assert.equal(inicio.status, 400);
  assert.ok((await inicio.json()).erro.startsWith(`${FRASE}. O agente nao comeca ate isso ser acertado`));
  assert.equal((await (await fetch(`${tela.url}api/agente`)).json()).rodando, false);

  const paginas = {};
  for (const idioma of ['pt', 'ar']) {
    const ctx = await navegador.newContext({ viewport: { width: 1280, height: 860 } });
    await ctx.addInitScript((i) => localStorage.setItem('tarvelon.idioma', i), idioma);
    desfazer.push(() => ctx.close());
    const v = await paginaVigiada(ctx);
    paginas[idioma] = v;
    await abrir(v, tela.url, 'pc');
    const tx = (pt) => textoDaTela(idioma, pt);
    const texto = await v.page.textContent('#ajustes #recusa-config');
    assert.equal(
      texto,
      tx('O agente não começa com o agente.json como está: ') + tx('Tempo máximo de um teste (min)') + ': ' +
        tx('tem que ser maior que 0') + tx(' (está escrito ') + '0)' + tx('Corrija abaixo e salve.'),
    );
    assert.doesNotMatch(texto, /timeout_min|deve ser|veio/);
    assert.equal(await v.page.locator('[data-ajuste="timeout_min"].invalido').count(), 1);
    assert.equal(await v.page.locator('#ajustes .invalido').count(), 1);
    await v.page.screenshot({ path: path.join(capturas, `${idioma}_pc_recusa.png`), fullPage: true });
    assert.deepEqual(await v.faltas(), []);
  }

  // The mend, saved from the screen: the refusal goes, the file keeps the rest.
  const v = paginas.pt;
  await v.page.fill('[data-ajuste="timeout_min"]', '90');
  await v.page.locator('#ajustes [data-acao="salvar"]').click();
  await v.quieta();
  assert.match(await v.page.textContent('#tela .mensagens .aviso.ok'), /Salvo: Tempo máximo de um teste \(min\) = 90/);
  assert.equal(await v.page.locator('#recusa-config').count(), 0);
  assert.equal(await v.page.locator('#ajustes .invalido').count(), 0);
  const salvo = JSON.parse(fs.readFileSync(arq, 'utf8'));
  assert.equal(salvo.timeout_min, 90);
  assert.deepEqual(salvo.terminais, pasta.terminais);
  assert.equal((await (await fetch(`${tela.url}api/pc`)).json()).recusa_config, null);
  await v.page.screenshot({ path: path.join(capturas, 'pt_pc_consertado.png'), fullPage: true });
  assert.deepEqual(await v.faltas(), []);

  // The agent starts now (an empty queue: nothing to run, it ends).
  r = await rodar(pasta.caminho);
  assert.equal(r.status, 0, r.erro);
  assert.match(r.erro, /Rodando 0 teste\(s\) pendentes em 2 MT5/);
});
