// Shared helpers of the JavaScript tests: where the built program and the
// stand-ins are, temporary folders, free ports, waits that end as soon as
// their condition holds, the program started as a child, and Debian's
// chromium for playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

/** The built `tarvelon` (CTest passes it). */
export const PROGRAMA = process.env.TARVELON_PROGRAMA;
/** The folder of the built stand-in programs. */
export const SUBSTITUTOS = process.env.TARVELON_SUBSTITUTOS;
/** The small fixtures of tests/dados. */
export const DADOS = process.env.TARVELON_DADOS_TESTE;
/** The build folder: screenshots and other files for a person go under it. */
export const BUILD = process.env.TARVELON_BUILD;

/** A fresh temporary folder; removed by the returned function. */
export function pastaTemporaria(prefixo = 'tarvelon-js-') {
  const p = fs.mkdtempSync(path.join(os.tmpdir(), prefixo));
  return { caminho: p, remover: () => fs.rmSync(p, { recursive: true, force: true }) };
}

/** A TCP port on 127.0.0.1 that was free a moment ago. */
export function portaLivre() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/**
 * Waits until `condicao()` (sync or async) gives a truthy value and returns
 * it. `teto_s` is a generous ceiling for a loaded machine, not an expected
 * time: the wait ends as soon as the condition holds.
 */
export async function esperar(condicao, teto_s = 60, descricao = 'condicao') {
  const fim = Date.now() + teto_s * 1000;
  let ultimoErro;
  for (;;) {
    try {
      const v = await condicao();
      if (v) return v;
    } catch (e) {
      ultimoErro = e;
    }
    if (Date.now() > fim) {
      throw new Error(`esperei ${teto_s} s por ${descricao}` + (ultimoErro ? `: ${ultimoErro}` : ''));
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

/**
 * Starts the built program with `args` in the program folder `raiz`
 * (TARVELON_RAIZ), collecting its output. Returns { filho, saida(), erro(),
 * fim } where `fim` resolves to the exit code.
 */
export function iniciarPrograma(args, raiz, ambiente = {}) {
  const filho = spawn(PROGRAMA, args, {
    cwd: raiz,
    env: { ...process.env, TARVELON_RAIZ: raiz, ...ambiente },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  filho.stdout.on('data', (d) => (out += d));
  filho.stderr.on('data', (d) => (err += d));
  const fim = new Promise((resolve) => filho.on('exit', (code, sinal) => resolve(code ?? sinal)));
  return { filho, saida: () => out, erro: () => err, fim };
}

/** The chromium to drive: TARVELON_CHROMIUM, else `chromium` on PATH. */
export function chromium() {
  if (process.env.TARVELON_CHROMIUM) return process.env.TARVELON_CHROMIUM;
  for (const nome of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('which', [nome], { encoding: 'utf8' }).trim();
    } catch {
      // try the next name
    }
  }
  throw new Error('chromium nao encontrado no PATH');
}

/** Launch options for playwright-core's chromium.launch over Debian's binary. */
export function opcoesChromium() {
  return {
    executablePath: chromium(),
    headless: true,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  };
}
