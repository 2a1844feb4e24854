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
