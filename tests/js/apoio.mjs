// Shared helpers of the JavaScript tests: where the built program and the
// stand-ins are, temporary folders, free ports, waits that end as soon as
// their condition holds, the program started as a child, and Debian's
// chromium for playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

/** The built `tarvelon` (CTest passes it). */
export const PROGRAMA = process.env.TARVELON_PROGRAMA;
/** The folder of the built stand-in programs. */
export const SUBSTITUTOS = process.env.TARVELON_SUBSTITUTOS;
/** The small fixtures of tests/dados. */
export const DADOS = process.env.TARVELON_DADOS_TESTE;
/** The build folder: screenshots and other files for a person go under it. */
export const BUILD = process.env.TARVELON_BUILD;

/**
 * The folder of the real tester files (never committed), or null when it is
 * absent here: a test that reads them copies them into its own temporary
 * folder and is skipped without them.
 */
export function amostras() {
  // The run's own TARVELON_AMOSTRAS first, as the C++ tests read it; else the
  // folder beside the project that CTest passes on.
  const p = process.env.TARVELON_AMOSTRAS || process.env.TARVELON_AMOSTRAS_PADRAO;
  return p && fs.existsSync(p) && fs.statSync(p).isDirectory() ? p : null;
}

/** A fresh temporary folder; removed by the returned function. */
export function pastaTemporaria(prefixo = 'tarvelon-js-') {
  const p = fs.mkdtempSync(path.join(os.tmpdir(), prefixo));
  return { caminho: p, remover: () => fs.rmSync(p, { recursive: true, force: true }) };
}

/**
 * Reserves `n` ports on 127.0.0.1, base + 1 ... base + n, the one way the
 * whole suite does (the stand-in `porta_reservada`, over
 * tests/substitutos/comum/portas.hpp): free a moment ago, outside every range
 * the system hands out to outgoing connections, and held for this test
 * process against every other test process of the PC until `liberar()` or
 * this process's end (the stand-in holds them while its input is open).
 * Returns { base, liberar }.
 */
export async function reservarPortas(n = 1) {
  const filho = spawn(path.join(SUBSTITUTOS, 'porta_reservada'), [String(n)], { stdio: ['pipe', 'pipe', 'inherit'] });
  let saida = '';
  filho.stdout.on('data', (d) => (saida += d));
  const fim = new Promise((resolve) => filho.on('exit', (code) => resolve(code)));
  await esperar(() => {
    if (filho.exitCode !== null) throw new Error(`porta_reservada terminou com ${filho.exitCode}`);
    return saida.includes('\n');
  }, 60, 'a reserva de portas');
  // Held until this process ends, without keeping it alive.
  filho.unref();
  filho.stdin.unref();
  filho.stdout.unref();
  return { base: Number(saida.trim()), liberar: () => (filho.stdin.end(), fim) };
}

/** One reserved port (see `reservarPortas`). */
export async function portaLivre() {
  const { base } = await reservarPortas(1);
  return base + 1;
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

/**
 * Stops an agent started with `iniciarPrograma(['rodar'], ...)` as the
 * page's button does (POST /api/agente/parar to the web interface at
 * `url`), killing it only after a generous ceiling; resolves once it ended.
 */
export async function pararAgente(url, agente) {
  await postarApi(url, '/api/agente/parar', {}).catch(() => {});
  const morto = setTimeout(() => agente.filho.kill('SIGKILL'), 120000);
  await agente.fim;
  clearTimeout(morto);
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

/**
 * Launch options for playwright-core's chromium.launch over Debian's binary.
 * `barras`: draw the scroll bars, as a browser on the trader's PC does
 * (headless chromium hides them by default).
 */
export function opcoesChromium({ barras = false } = {}) {
  return {
    ...(barras ? { ignoreDefaultArgs: ['--hide-scrollbars'] } : {}),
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

// ---------------------------------------------------------------- the page

/**
 * The built stand-in `nome` placed at `destino`: a hard link to the built
 * program where the file system allows one (a sanitizer build's stand-in is
 * tens of megabytes, and many tests hold a few terminals at once), a copy
 * otherwise. The place must not be written to afterwards.
 */
export function colocarSubstituto(nome, destino) {
  fs.rmSync(destino, { force: true });
  try {
    fs.linkSync(path.join(SUBSTITUTOS, nome), destino);
  } catch {
    fs.copyFileSync(path.join(SUBSTITUTOS, nome), destino);
    fs.chmodSync(destino, 0o755);
  }
}

/**
 * A program folder for the web interface: `agente.json` naming `terminais`
 * stand-in test terminals (T1, T2, ...: terminal64.exe and metatester64.exe
 * copied from the built stand-ins, MQL5/Experts holding each robot of
 * `robos`, MQL5/Profiles/Tester; `cenario` their scenario file), with
 * `config` laid over a quiet default. `versaoTermos`, when given, records
 * the acceptance of that terms version. Returns { caminho, terminais,
 * remover }.
 */
export function pastaPlataforma({ terminais = 2, robos = ['Robo'], config = {}, cenario = '', versaoTermos = null } = {}) {
  const tmp = pastaTemporaria('tarvelon-tela-');
  const lista = [];
  for (let i = 1; i <= terminais; i++) {
    const t = path.join(tmp.caminho, `T${i}`);
    fs.mkdirSync(path.join(t, 'MQL5', 'Experts'), { recursive: true });
    fs.mkdirSync(path.join(t, 'MQL5', 'Profiles', 'Tester'), { recursive: true });
    colocarSubstituto('terminal64', path.join(t, 'terminal64.exe'));
    colocarSubstituto('metatester64', path.join(t, 'metatester64.exe'));
    if (cenario) fs.writeFileSync(path.join(t, 'cenario.txt'), cenario);
    for (const r of robos) fs.writeFileSync(path.join(t, 'MQL5', 'Experts', `${r}.ex5`), `robo ${r}`);
    lista.push(t);
  }
  const cfg = {
    terminais: lista,
    // Every one at work, whatever this machine would suggest ("auto" gives a
    // PC of few cores or little memory a single terminal).
    ...(terminais > 0 ? { quantos: terminais } : {}),
    avisos_na_tela: false,
    espaco_minimo_gb: 0,
    reserva_piso_gb: 0.5,
    reserva_pct: 1,
    cpu_max_pct: 100,
    ...config,
  };
  fs.writeFileSync(path.join(tmp.caminho, 'agente.json'), JSON.stringify(cfg, null, 1));
  if (versaoTermos) {
    fs.mkdirSync(path.join(tmp.caminho, 'dados'), { recursive: true });
    fs.writeFileSync(
      path.join(tmp.caminho, 'dados', 'aceite_termos.json'),
      JSON.stringify({ versao: versaoTermos, aceito_em: '2026-12-01T10:00:00-03:00', idioma: 'pt', anteriores: [] }, null, 1),
    );
  }
  return { caminho: tmp.caminho, terminais: lista, remover: tmp.remover };
}

/**
 * Starts `tarvelon tela --nao-abrir --porta <free>` in the program folder
 * `raiz` and waits for its "aberta em" line (on another port when the
 * reserved one turned out taken). Returns { url, programa, parar }
 * where `parar` ends it (SIGTERM, then SIGKILL) and resolves once it ended.
 */
export async function abrirTela(raiz, ambiente = {}) {
  let programa, url, estado;
  // A program that binds ports at random may take the reserved port between
  // the look and the bind: the program then says so and ends, and it is
  // started again on another port.
  for (let tentativa = 0; ; tentativa++) {
    const porta = await portaLivre();
    const p = iniciarPrograma(['tela', '--nao-abrir', '--porta', String(porta)], raiz, ambiente);
    const e = { acabou: false };
    p.fim.then(() => (e.acabou = true));
    await esperar(() => e.acabou || p.saida().includes('aberta em'), 60, 'a tela abrir');
    [programa, url, estado] = [p, `http://127.0.0.1:${porta}/`, e];
    if (!e.acabou) break;
    if (tentativa < 4 && p.saida().includes(' em uso)')) continue;
    throw new Error(`tarvelon tela terminou: ${p.saida()} ${p.erro()}`);
  }
  const parar = async () => {
    if (estado.acabou) return;
    programa.filho.kill('SIGTERM');
    const morto = setTimeout(() => programa.filho.kill('SIGKILL'), 10000);
    await programa.fim;
    clearTimeout(morto);
  };
  return { url, programa, parar };
}

/**
 * A page of `contexto` that records what must never happen: uncaught
 * errors, console errors (the browser's own line for an HTTP error status
 * excepted: refusals are answers, counted in `respostas`), policy
 * violations and requests that leave the PC. Returns { page, faltas(),
 * respostas, quieta() } where `faltas()` lists the faults seen so far and
 * `respostas` the API answers with an error status ({metodo, caminho,
 * status, erro}).
 */
export async function paginaVigiada(contexto) {
  const page = await contexto.newPage();
  // A generous ceiling for every wait of the page: the sanitizer build on a
  // busy machine answers slowly; a wait ends as soon as its condition holds.
  page.setDefaultTimeout(90000);
  const faltas = [];
  const respostas = [];
  await page.addInitScript(() => {
    window.__violacoes = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violacoes.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  page.on('pageerror', (e) => faltas.push(`pageerror: ${e}`));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    if (/^Failed to load resource: the server responded with a status of/.test(m.text())) return;
    faltas.push(`console: ${m.text()}`);
  });
  let emVoo = 0;
  page.on('requestfinished', () => emVoo--);
  page.on('requestfailed', () => emVoo--);
  page.on('request', (r) => {
    emVoo++;
    const u = new URL(r.url());
    if (u.hostname !== '127.0.0.1' && u.protocol !== 'data:' && u.protocol !== 'blob:') faltas.push(`pedido para fora: ${r.url()}`);
  });
  page.on('response', async (r) => {
    if (r.status() < 400) return;
    const u = new URL(r.url());
    if (!u.pathname.startsWith('/api/')) {
      faltas.push(`arquivo da tela ausente: ${u.pathname} ${r.status()}`);
      return;
    }
    const resposta = { metodo: r.request().method(), caminho: u.pathname, status: r.status(), erro: '' };
    respostas.push(resposta);
    try {
      resposta.erro = JSON.parse(await r.text()).erro ?? '';
    } catch {
      // a reply without a JSON body keeps an empty text
    }
  });
  return {
    page,
    respostas,
    /** Waits until no request is under way for a moment (the screen drew). */
    async quieta(teto_s = 60) {
      let antes = -1;
      await esperar(async () => {
        await new Promise((r) => setTimeout(r, 150));
        const agora = emVoo;
        const ok = agora <= 0 && antes <= 0 && antes !== -1;
        antes = agora;
        return ok;
      }, teto_s, 'a tela terminar de carregar');
    },
    async faltas() {
      let v = [];
      try {
        v = await page.evaluate(() => window.__violacoes || []);
      } catch {
        // the page is gone: only the recorded faults
      }
      return [...faltas, ...v.map((x) => `politica: ${x}`)];
    },
  };
}

/** Screenshots for a person to look at go under the build folder. */
export function pastaCapturas(nome) {
  const p = path.join(BUILD || os.tmpdir(), 'capturas_tela', nome);
  fs.mkdirSync(p, { recursive: true });
  return p;
}

/** Opens a screen of the page (drawn anew when it is the one shown) and waits until it drew. */
export async function mostrarTela(v, url, id) {
  const mesma = v.page.url() === `${url}#${id}`;
  await v.page.goto(`${url}#${id}`);
  if (mesma) await v.page.reload();
  await v.page.waitForSelector(`#tela[data-tela="${id}"] h1`);
  await v.quieta();
}

/** A POST of the page's API, as the page sends it: its JSON reply, or an error with the refusal. */
export async function postarApi(url, caminho, corpo) {
  const r = await fetch(`${url}${caminho.replace(/^\//, '')}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tarvelon': '1' },
    body: JSON.stringify(corpo),
  });
  const j = await r.json();
  if (!r.ok) throw new Error(`${caminho}: ${r.status} ${JSON.stringify(j)}`);
  return j;
}

/** Accepts the current terms through the server, as the page's box does. */
export async function aceitarTermos(url) {
  const s = await (await fetch(`${url}api/termos`)).json();
  const r = await fetch(`${url}api/termos/aceitar`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tarvelon': '1' },
    body: JSON.stringify({ versao: s.versao, aceito: true, idioma: 'pt' }),
  });
  if (!r.ok) throw new Error(`aceite recusado: ${r.status} ${await r.text()}`);
}

/**
 * Whether the program offers the service behind `caminho`: false only while
 * it answers that the operation is not available yet in this version (the
 * screens that need it are then skipped, not failed). A GET, or with
 * `corpo` a POST of it (choose one the service refuses or that changes
 * nothing).
 */
export async function servicoPronto(url, caminho, corpo = undefined) {
  const endereco = `${url}${caminho.replace(/^\//, '')}`;
  const r =
    corpo === undefined
      ? await fetch(endereco)
      : await fetch(endereco, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Tarvelon': '1' },
          body: JSON.stringify(corpo),
        });
  if (r.status !== 500) return true;
  return !/ainda nao esta disponivel nesta versao do programa/.test(await r.text());
}

/** The page's keys, idiomas/chaves.json of the source tree. */
export function chavesDaTela() {
  return JSON.parse(fs.readFileSync(new URL('../../quorvex/web/tela_web/idiomas/chaves.json', import.meta.url), 'utf8'));
}

/** The keys and the factory lists, each read once, when first asked for. */
let chavesLidas = null;
const listasLidas = new Map();

/**
 * The page's text of the Portuguese key `pt` in `idioma`, as the factory list
 * idiomas/<idioma>.json gives it (the key itself where the list has none):
 * what the page shows in that language. Throws for a text that is no key.
 */
export function textoDaTela(idioma, pt) {
  chavesLidas ??= chavesDaTela();
  const i = chavesLidas.indexOf(pt);
  if (i < 0) throw new Error(`chave ausente: ${pt}`);
  if (idioma === 'pt') return pt;
  if (!listasLidas.has(idioma)) {
    listasLidas.set(idioma, JSON.parse(fs.readFileSync(new URL(`../../quorvex/web/tela_web/idiomas/${idioma}.json`, import.meta.url), 'utf8')));
  }
  return listasLidas.get(idioma)[i] || pt;
}

/**
 * A complete translation of `idioma` through the trader's corrections in the
 * program folder `raiz`: each key marked ‹like this›, its edge blanks kept.
 * Returns the corrections file.
 */
export function listaMarcada(raiz, idioma) {
  const marcado = (pt) => pt.replace(/^(\s*)([\s\S]*?)(\s*)$/, '$1‹$2›$3');
  const correcoes = Object.fromEntries(chavesDaTela().map((pt) => [pt, { quando: '2026-12-01 10:00', revisado: true, texto: marcado(pt) }]));
  const arq = path.join(raiz, 'dados', 'traducoes', `${idioma}.json`);
  fs.mkdirSync(path.dirname(arq), { recursive: true });
  fs.writeFileSync(arq, JSON.stringify(correcoes, null, 1));
  return arq;
}

/**
 * The page's own texts still in Portuguese: text nodes, placeholders, titles
 * and labels outside the services' texts that are a key as they stand.
 */
export function portuguesQueSobrou(page) {
  return page.evaluate((chaves) => {
    const pt = new Set(chaves.map((c) => c.trim()).filter((c) => c !== ''));
    const achados = [];
    const fora = (no) => !(no.parentElement ?? no).closest('[data-srv], script, style, #idioma');
    const andar = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = andar.nextNode(); n; n = andar.nextNode()) {
      const s = n.nodeValue.trim();
      if (s && pt.has(s) && fora(n)) achados.push(s);
    }
    for (const e of document.body.querySelectorAll('[placeholder], [title], [aria-label]')) {
      if (!fora(e)) continue;
      for (const a of ['placeholder', 'title', 'aria-label']) {
        const s = (e.getAttribute(a) ?? '').trim();
        if (s && pt.has(s)) achados.push(`${a}=${s}`);
      }
    }
    if (pt.has(document.title.split(' · ')[0])) achados.push(`title=${document.title}`);
    return achados;
  }, chavesDaTela());
}

/**
 * Marks, in the page's own clock (from its navigation), when the first page
 * of rows is in the table and drawn (the frame after it), and when the
 * whole reply is: window.__tempos = { primeira, pintada, inteira }.
 */
export function marcarTempos() {
  window.__tempos = {};
  const tempos = window.__tempos;
  new MutationObserver((_, observador) => {
    if (!tempos.primeira && document.querySelector('#lugar-tabela tbody tr input[data-id]')) {
      tempos.primeira = performance.now();
      requestAnimationFrame(() => (tempos.pintada = performance.now()));
    }
    if (!tempos.inteira && document.querySelector('#lugar-tabela[aria-busy="false"]')) {
      tempos.inteira = performance.now();
      observador.disconnect();
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['aria-busy'] });
}

/**
 * Where a table that scrolls inside its box lies on the screen: the box
 * `seletor` (`sw`/`cw` its scroll and client widths, `barra` the thickness of
 * its sideways scroll bar, `esquerda` its scroll position), the window, and
 * for each key of `dentro` the boxes of the elements that selector finds
 * inside the box, in document order.
 */
export function medirRolagem(page, seletor, dentro = {}) {
  return page.evaluate(([sel, dentro]) => {
    const r = document.querySelector(sel);
    const caixa = (e) => {
      const b = e.getBoundingClientRect();
      return { left: b.left, right: b.right, top: b.top, bottom: b.bottom };
    };
    const partes = Object.fromEntries(Object.entries(dentro).map(([k, s]) => [k, [...r.querySelectorAll(s)].map(caixa)]));
    return {
      rolagem: { ...caixa(r), sw: r.scrollWidth, cw: r.clientWidth, barra: r.offsetHeight - r.clientHeight - 2 * r.clientTop, esquerda: r.scrollLeft },
      janela: { w: innerWidth, h: innerHeight },
      rtl: document.documentElement.dir === 'rtl',
      ...partes,
    };
  }, [seletor, dentro]);
}

/** Scrolls the box `seletor` sideways to its start (`fim` false) or its end, in either direction of the page. */
export function rolarDeLado(page, seletor, fim) {
  return page.$eval(seletor, (r, fim) => {
    const rtl = getComputedStyle(r).direction === 'rtl';
    r.scrollLeft = fim ? (rtl ? -r.scrollWidth : r.scrollWidth) : 0;
  }, fim);
}

// ------------------------------------------------------------- workbooks

/** The entries of a zip archive (stored or deflated), by name. */
function entradasZip(bytes) {
  const b = Buffer.from(bytes);
  let fim = b.length - 22;
  while (fim >= 0 && b.readUInt32LE(fim) !== 0x06054b50) fim--;
  if (fim < 0) throw new Error('nao e um zip');
  const n = b.readUInt16LE(fim + 10);
  let p = b.readUInt32LE(fim + 16);
  const entradas = new Map();
  for (let i = 0; i < n; i++) {
    const metodo = b.readUInt16LE(p + 10);
    const tamanho = b.readUInt32LE(p + 20);
    const nome = b.toString('utf8', p + 46, p + 46 + b.readUInt16LE(p + 28));
    const local = b.readUInt32LE(p + 42);
    const dados = local + 30 + b.readUInt16LE(local + 26) + b.readUInt16LE(local + 28);
    const bruto = b.subarray(dados, dados + tamanho);
    entradas.set(nome, (metodo === 8 ? zlib.inflateRawSync(bruto) : bruto).toString('utf8'));
    p += 46 + b.readUInt16LE(p + 28) + b.readUInt16LE(p + 30) + b.readUInt16LE(p + 32);
  }
  return entradas;
}

function desescapar(s) {
  return s.replace(/&(lt|gt|quot|apos|amp|#(\d+)|#x([0-9a-fA-F]+));/g, (_, e, d, h) =>
    d ? String.fromCodePoint(Number(d)) : h ? String.fromCodePoint(parseInt(h, 16)) : { lt: '<', gt: '>', quot: '"', apos: "'", amp: '&' }[e]);
}

/**
 * An .xlsx workbook opened back as a spreadsheet program reads it: each
 * sheet's name, its frozen rows ("1" when the header is frozen), its filter
 * range, and its rows of cells { tipo: 's' text, 'n' number, 'b' boolean,
 * valor, formato (the number format code, '' for the general one) },
 * an absent cell as null.
 */
export function lerPlanilha(bytes) {
  const z = entradasZip(bytes);
  const compartilhadas = [...(z.get('xl/sharedStrings.xml') ?? '').matchAll(/<si>([\s\S]*?)<\/si>/g)].map((m) =>
    desescapar([...m[1].matchAll(/<t[^>]*>([\s\S]*?)<\/t>/g)].map((t) => t[1]).join('')));
  const estilos = z.get('xl/styles.xml') ?? '';
  const codigos = new Map([...estilos.matchAll(/<numFmt numFmtId="(\d+)" formatCode="([^"]*)"/g)].map((m) => [m[1], desescapar(m[2])]));
  const xfs = (/<cellXfs[^>]*>([\s\S]*?)<\/cellXfs>/.exec(estilos)?.[1] ?? '');
  const formatos = [...xfs.matchAll(/<xf numFmtId="(\d+)"/g)].map((m) => codigos.get(m[1]) ?? '');
  const nomes = [...(z.get('xl/workbook.xml') ?? '').matchAll(/<sheet name="([^"]*)"/g)].map((m) => desescapar(m[1]));
  return nomes.map((nome, i) => {
    const xml = z.get(`xl/worksheets/sheet${i + 1}.xml`) ?? '';
    const linhas = [];
    for (const c of xml.matchAll(/<c r="([A-Z]+)(\d+)"([^>]*?)(?:\/>|>([\s\S]*?)<\/c>)/g)) {
      const coluna = [...c[1]].reduce((n, ch) => n * 26 + ch.charCodeAt(0) - 64, 0) - 1;
      const linha = Number(c[2]) - 1;
      const tipo = /\bt="(\w+)"/.exec(c[3])?.[1] ?? 'n';
      const estilo = /\bs="(\d+)"/.exec(c[3])?.[1];
      const v = /<v>([\s\S]*?)<\/v>/.exec(c[4] ?? '')?.[1] ?? '';
      const celula = {
        tipo: tipo === 's' || tipo === 'str' || tipo === 'inlineStr' ? 's' : tipo === 'b' ? 'b' : 'n',
        valor: tipo === 's' ? compartilhadas[Number(v)] : desescapar(v),
        formato: estilo === undefined ? '' : formatos[Number(estilo)] ?? '',
      };
      while (linhas.length <= linha) linhas.push([]);
      while (linhas[linha].length < coluna) linhas[linha].push(null);
      linhas[linha][coluna] = celula;
    }
    const pane = /<pane\b[^>]*>/.exec(xml)?.[0] ?? '';
    return {
      nome,
      linhas,
      congeladas: /state="frozen"/.test(pane) ? /ySplit="(\d+)"/.exec(pane)?.[1] ?? '' : '',
      filtro: /<autoFilter ref="([^"]*)"/.exec(xml)?.[1] ?? '',
    };
  });
}
