// The platform's API as the screens call it. Reads are GETs; every action is a
// POST with a JSON body, the header "X-Tarvelon: 1" and a JSON content type
// (the server refuses any other). A refusal (400) carries the service's own
// sentence under "erro", an unexpected error (500) its text: both reach the
// screen as the message of an ErroApi, shown as text.
import { t } from './i18n.js';

export class ErroApi extends Error {
  constructor(status, mensagem) {
    super(mensagem);
    this.status = status;
  }
}

async function resposta(r) {
  let corpo = null;
  const texto = await r.text();
  try {
    corpo = texto === '' ? null : JSON.parse(texto);
  } catch {
    corpo = null;
  }
  if (r.ok) return corpo;
  const msg = corpo && typeof corpo.erro === 'string' ? corpo.erro : texto || String(r.status);
  throw new ErroApi(r.status, msg);
}

function semResposta() {
  return new ErroApi(0, t('A plataforma não respondeu. A janela dela foi fechada?'));
}

/** The address of a GET route with its query (empty values left out). */
export function endereco(caminho, parametros = {}) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(parametros)) if (v !== undefined && v !== null && v !== '') q.set(k, v);
  const s = q.toString();
  return s ? `${caminho}?${s}` : caminho;
}

/** GET: the reply's JSON, or an ErroApi. */
export async function ler(caminho, parametros = {}) {
  let r;
  try {
    r = await fetch(endereco(caminho, parametros), { cache: 'no-store' });
  } catch {
    throw semResposta();
  }
  return resposta(r);
}

/**
 * A reply at least this long (in bytes, by its Content-Length) is read as it
 * arrives, so that a screen can draw its first rows before the rest is in;
 * a shorter one is read whole.
 */
const AOS_POUCOS = 256 * 1024;

/**
 * Follows a JSON reply as its text arrives, up to the end of the first
 * `quantos` records of its first list (the first array among the object's
 * top-level entries). Returns a function that takes the next piece of the
 * text and gives the reply cut there and closed (that list holding those
 * records, or all of them when it ended sooner; the entries after it
 * absent), or null while they are not all in, and null ever after the cut.
 */
function cortador(quantos) {
  let visto = 0;
  let fundo = 0;
  let emTexto = false;
  let escape = false;
  let naLista = false;
  let registros = 0;
  let feito = false;
  const partes = [];
  return (texto) => {
    if (feito) return null;
    partes.push(texto);
    for (let i = 0; i < texto.length; i++) {
      const c = texto.charCodeAt(i);
      if (emTexto) {
        if (escape) escape = false;
        else if (c === 0x5c) escape = true;
        else if (c === 0x22) emTexto = false;
        continue;
      }
      let fim = false;
      if (c === 0x22) emTexto = true;
      else if (c === 0x7b || c === 0x5b) {
        if (c === 0x5b && fundo === 1 && !naLista) naLista = true;
        fundo++;
      } else if (c === 0x7d || c === 0x5d) {
        fundo--;
        if (naLista && fundo === 2 && c === 0x7d) fim = ++registros >= quantos;
        else if (naLista && fundo === 1) fim = true;
      } else continue;
      if (!fim) continue;
      feito = true;
      const corte = partes.join('').slice(0, visto + i + 1);
      try {
        return JSON.parse(fundo === 1 ? `${corte}}` : `${corte}]}`);
      } catch {
        // not the object with a list this reads: no early rows
        return null;
      }
    }
    visto += texto.length;
    return null;
  };
}

/**
 * GET of a reply that may be long, whose first list a screen shows a page
 * at a time: resolves with the whole reply, or an ErroApi, as `ler` does.
 * While a long reply arrives, `aoComeco(parte)` is called once, as soon as
 * the first `quantos` records of its first list are in, with the reply cut
 * there (see `cortador`), and the reading goes on after the browser has had
 * a frame to draw them. A short reply or a refusal gives no call.
 */
export async function lerAosPoucos(caminho, parametros, quantos, aoComeco) {
  let r;
  try {
    r = await fetch(endereco(caminho, parametros), { cache: 'no-store' });
  } catch {
    throw semResposta();
  }
  if (!r.ok || !r.body || !(Number(r.headers.get('Content-Length')) >= AOS_POUCOS)) return resposta(r);
  const leitor = r.body.getReader();
  const decodificador = new TextDecoder();
  const partes = [];
  const cortar = cortador(quantos);
  let inteira = false;
  try {
    for (;;) {
      let pedaco;
      try {
        pedaco = await leitor.read();
      } catch {
        throw semResposta();
      }
      const texto = decodificador.decode(pedaco.value, { stream: !pedaco.done });
      partes.push(texto);
      if (pedaco.done) {
        inteira = true;
        break;
      }
      const parte = cortar(texto);
      if (parte) {
        aoComeco(parte);
        await quadro();
      }
    }
  } finally {
    // Left before its end (the screen's drawing failed): the rest is not wanted.
    if (!inteira) leitor.cancel().catch(() => {});
  }
  try {
    return JSON.parse(partes.join(''));
  } catch {
    return null;
  }
}

/** The next frame drawn, or a moment when no frame comes (a hidden page draws none). */
function quadro() {
  return new Promise((resolve) => {
    const ate = setTimeout(resolve, 100);
    requestAnimationFrame(() => setTimeout(() => {
      clearTimeout(ate);
      resolve();
    }, 0));
  });
}

/** POST with a JSON body: the reply's JSON, or an ErroApi. */
export async function enviar(caminho, corpo = {}) {
  let r;
  try {
    r = await fetch(caminho, {
      method: 'POST',
      cache: 'no-store',
      headers: { 'Content-Type': 'application/json; charset=utf-8', 'X-Tarvelon': '1' },
      body: JSON.stringify(corpo),
    });
  } catch {
    throw semResposta();
  }
  return resposta(r);
}
