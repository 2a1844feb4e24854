// The page's languages. Every text the page writes itself is a Portuguese key
// of idiomas/chaves.json; a language file holds, at the same position, its
// translation (the server lays the user's corrections over the factory list).
// A null, empty or missing entry falls back to the Portuguese text. Pieces
// that are joined with numbers keep their blanks at the edges, so the
// translations keep them too.

/** Portuguese first, then the thirteen translated languages, by their own names. */
export const IDIOMAS = [
  ['pt', 'Português'],
  ['en', 'English'],
  ['es', 'Español'],
  ['fr', 'Français'],
  ['he', 'עברית'],
  ['ru', 'Русский'],
  ['de', 'Deutsch'],
  ['it', 'Italiano'],
  ['tr', 'Türkçe'],
  ['id', 'Bahasa Indonesia'],
  ['vi', 'Tiếng Việt'],
  ['zh', '中文'],
  ['ja', '日本語'],
  ['ar', 'العربية'],
];

const DIREITA_PARA_ESQUERDA = new Set(['he', 'ar']);

/** The number and date conventions of each language (Arabic with Latin digits). */
const LOCAIS = {
  pt: 'pt-BR', en: 'en-US', es: 'es-ES', fr: 'fr-FR', he: 'he-IL', ru: 'ru-RU', de: 'de-DE', it: 'it-IT',
  tr: 'tr-TR', id: 'id-ID', vi: 'vi-VN', zh: 'zh-CN', ja: 'ja-JP', ar: 'ar-u-nu-latn',
};

const CHAVE_ESCOLHA = 'tarvelon.idioma';

let idiomaAtual = 'pt';
let posicao = new Map();
let traducao = [];
const numeros = new Map();

/** The language in use. */
export function idioma() {
  return idiomaAtual;
}

/** The language the user chose on this PC before, or null. */
export function idiomaEscolhido() {
  try {
    const v = localStorage.getItem(CHAVE_ESCOLHA);
    return IDIOMAS.some(([c]) => c === v) ? v : null;
  } catch {
    return null;
  }
}

/** Remembers the user's choice for the next visits. */
export function lembrarIdioma(codigo) {
  try {
    localStorage.setItem(CHAVE_ESCOLHA, codigo);
  } catch {
    // a browser without storage asks again next time
  }
}

async function lerJson(caminho) {
  const r = await fetch(caminho, { cache: 'no-store' });
  if (!r.ok) throw new Error(`${caminho}: ${r.status}`);
  return r.json();
}

/**
 * Loads the keys and the list of `codigo` and sets the document's language
 * and direction. An unknown code loads Portuguese.
 */
export async function carregar(codigo) {
  if (!IDIOMAS.some(([c]) => c === codigo)) codigo = 'pt';
  const chaves = await lerJson('idiomas/chaves.json');
  posicao = new Map(chaves.map((k, i) => [k, i]));
  traducao = codigo === 'pt' ? [] : await lerJson(`idiomas/${codigo}.json`);
  idiomaAtual = codigo;
  numeros.clear();
  document.documentElement.lang = codigo;
  document.documentElement.dir = DIREITA_PARA_ESQUERDA.has(codigo) ? 'rtl' : 'ltr';
}

/**
 * The text of the Portuguese key `pt` in the language in use. A text that is
 * not a key is a fault of the page: it is reported on the console and shown
 * as it is.
 */
export function t(pt) {
  const i = posicao.get(pt);
  if (i === undefined) {
    console.error('texto da tela sem chave em idiomas/chaves.json: ' + JSON.stringify(pt));
    return pt;
  }
  if (idiomaAtual === 'pt') return pt;
  const tr = traducao[i];
  return typeof tr === 'string' && tr !== '' ? tr : pt;
}

/**
 * Marks a Portuguese key that a table of the page holds and that `t` reads
 * later; it returns the text unchanged (the keys check finds it).
 */
export function k(pt) {
  return pt;
}

/** The "{nome}" slots of a text, sorted: the same list in a key and its translation. */
function vagas(texto) {
  return (texto.match(/\{[a-z_]+\}/g) || []).sort().join();
}

/**
 * The Portuguese key `pt` (marked with `k`) in the language in use, each
 * "{nome}" replaced by `valores[nome]`, a text the caller has already
 * formatted (a number through `num`): a sentence whose figures each
 * language puts where its word order wants them. A translation that does
 * not hold each slot of the key exactly once falls back to the Portuguese
 * text, so a figure is never lost nor shown twice.
 */
export function preencher(pt, valores) {
  let texto = t(pt);
  if (vagas(texto) !== vagas(pt)) texto = pt;
  return texto.replace(/\{([a-z_]+)\}/g, (vaga, nome) => (nome in valores ? String(valores[nome]) : vaga));
}

/**
 * `x` (a finite number) as plain decimal text with exactly `casas` decimals,
 * rounded the way the services write numbers in their sentences: from the
 * exact binary value, an exact tie to the even digit (1.045, which is
 * 1.04499999... in binary, gives "1.04"; 0.125 gives "0.12"; 2.5 with no
 * decimals "2"). A table and a reason that show the same stored number thus
 * show the same digits.
 */
export function fixo(x, casas) {
  const negativo = x < 0 || Object.is(x, -0);
  const a = Math.abs(x);
  // The exact decimal expansion of the binary value: toFixed(100) is exact
  // for every value the page shows (whole numbers past 1e21 are exact as
  // integers).
  const exato = a >= 1e21 ? BigInt(a).toString() : a.toFixed(100);
  const [inteira, fracao = ''] = exato.split('.');
  const guardados = (inteira + fracao.slice(0, casas).padEnd(casas, '0')).split('').map(Number);
  const resto = fracao.slice(casas);
  let sobe = false;
  if (resto[0] > '5') sobe = true;
  else if (resto[0] === '5') sobe = /[1-9]/.test(resto.slice(1)) || guardados[guardados.length - 1] % 2 === 1;
  if (sobe) {
    let i = guardados.length - 1;
    while (i >= 0 && guardados[i] === 9) guardados[i--] = 0;
    if (i >= 0) guardados[i] += 1;
    else guardados.unshift(1);
  }
  const digitos = guardados.join('');
  const corte = digitos.length - casas;
  const texto = casas > 0 ? `${digitos.slice(0, corte) || '0'}.${digitos.slice(corte)}` : digitos;
  return (negativo ? '-' : '') + texto.replace(/^0+(?=\d)/, '');
}

function formato(casas) {
  const k = String(casas);
  if (!numeros.has(k)) {
    numeros.set(
      k,
      new Intl.NumberFormat(LOCAIS[idiomaAtual], { minimumFractionDigits: casas, maximumFractionDigits: casas }),
    );
  }
  return numeros.get(k);
}

/**
 * A number of a reply for reading: "—" when missing, "∞" for the services'
 * "inf", "-∞" for "-inf", else in the language's style with `casas`
 * decimals.
 */
export function num(v, casas = 2) {
  if (v === null || v === undefined || v === '') return '—';
  if (v === 'inf') return '∞';
  if (v === '-inf') return '-∞';
  const n = Number(v);
  if (!Number.isFinite(n)) return String(v);
  // The digits are chosen here; the language only writes them (its marks,
  // its grouping). A decimal text is formatted as the exact decimal it is.
  return formato(casas).format(fixo(n, casas));
}

/** A whole number for reading. */
export function int(v) {
  return num(v, 0);
}

/**
 * The plural forms each language's texts list, in this order, by the
 * categories of its plural rules; a language not named lists one and other.
 */
const PLURAIS = {
  ru: ['one', 'few', 'many', 'other'],
  ar: ['zero', 'one', 'two', 'few', 'many', 'other'],
  he: ['one', 'two', 'other'],
  zh: ['other'],
  ja: ['other'],
  vi: ['other'],
  id: ['other'],
};
const regrasPlural = new Map();

/**
 * A count with its noun in the form the language's plural rules choose
 * ("1 robô", "2 robôs"). `chave`: a Portuguese key of the forms "one|other"
 * separated by "|", each with "{n}" where the number goes; a translation
 * lists its own forms in the order of PLURAIS. A translation whose number of
 * forms does not fit its language falls back to the Portuguese forms.
 */
export function plural(n, chave) {
  let codigo = idiomaAtual;
  let formas = t(chave).split('|');
  let categorias = PLURAIS[codigo] ?? ['one', 'other'];
  if (formas.length !== categorias.length) {
    codigo = 'pt';
    formas = chave.split('|');
    categorias = ['one', 'other'];
  }
  if (!regrasPlural.has(codigo)) regrasPlural.set(codigo, new Intl.PluralRules(LOCAIS[codigo]));
  const x = Number(n);
  const categoria = Number.isFinite(x) ? regrasPlural.get(codigo).select(x) : 'other';
  const i = categorias.indexOf(categoria);
  return formas[i < 0 ? categorias.indexOf('other') : i].replace('{n}', int(n));
}

/** Seconds since the epoch as the local date and time. */
export function dataHora(seg) {
  if (seg === null || seg === undefined || seg === '') return '—';
  const d = new Date(Number(seg) * 1000);
  if (Number.isNaN(d.getTime())) return String(seg);
  return new Intl.DateTimeFormat(LOCAIS[idiomaAtual], { dateStyle: 'short', timeStyle: 'short' }).format(d);
}

/** A duration in seconds as h:mm:ss. */
export function duracao(s) {
  if (s === null || s === undefined || s === '') return '—';
  let n = Math.max(0, Math.round(Number(s)));
  if (!Number.isFinite(n)) return '—';
  const h = Math.floor(n / 3600);
  n -= h * 3600;
  const m = Math.floor(n / 60);
  const seg = n - m * 60;
  return `${h}:${String(m).padStart(2, '0')}:${String(seg).padStart(2, '0')}`;
}

/** A number typed by the user ("1,5" or "1.5"); null when empty, NaN when not a number. */
export function lerNumero(texto) {
  const s = String(texto ?? '').trim().replace(',', '.');
  if (s === '') return null;
  return /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(s) ? Number(s) : NaN;
}
