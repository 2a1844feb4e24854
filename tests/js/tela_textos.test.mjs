// The page's own texts and its language files, read from the source: every
// text the scripts hand to `t` or mark with `k` is a key of
// idiomas/chaves.json, every key is used, none twice; each factory list is
// a list of texts (or nulls) as long as the keys.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const WEB = fileURLToPath(new URL('../../quorvex/web/tela_web/', import.meta.url));
const CHAVES = JSON.parse(fs.readFileSync(path.join(WEB, 'idiomas', 'chaves.json'), 'utf8'));
const IDIOMAS = ['en', 'es', 'fr', 'he', 'ru', 'de', 'it', 'tr', 'id', 'vi', 'zh', 'ja', 'ar'];

/** Every .js file of the page. */
function scripts(pasta = path.join(WEB, 'js')) {
  return fs.readdirSync(pasta, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(pasta, e.name);
    return e.isDirectory() ? scripts(p) : p.endsWith('.js') ? [p] : [];
  });
}

/** A quoted JavaScript literal's text (no template literals in the page's keys). */
function literal(q) {
  return q[0] === '"' ? JSON.parse(q) : JSON.parse('"' + q.slice(1, -1).replace(/\\'/g, "'").replace(/"/g, '\\"') + '"');
}

/** The texts handed to t('...') or k('...') in the page's scripts, and the calls with anything else. */
function usados() {
  const textos = new Map();
  const outros = [];
  for (const arq of scripts()) {
    const fonte = fs.readFileSync(arq, 'utf8');
    for (const m of fonte.matchAll(/\b[tk]\(\s*('(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*")\s*[,)]/g)) {
      const s = literal(m[1]);
      if (!textos.has(s)) textos.set(s, path.relative(WEB, arq));
    }
    for (const m of fonte.matchAll(/\bt\(\s*`/g)) outros.push(`${path.relative(WEB, arq)}: ${fonte.slice(m.index, m.index + 40)}`);
  }
  return { textos, outros };
}

test('os textos da tela', async (t) => {
  const { textos, outros } = usados();

  await t.test('chaves.json e uma lista de textos nao vazios, sem repeticao', () => {
    assert.ok(Array.isArray(CHAVES));
    assert.ok(CHAVES.every((c) => typeof c === 'string' && c.trim() !== ''));
    const vistas = new Set();
    const repetidas = CHAVES.filter((c) => (vistas.has(c) ? true : (vistas.add(c), false)));
    assert.deepEqual(repetidas, []);
  });

  await t.test('todo texto que a tela escreve e uma chave, e toda chave e usada', () => {
    assert.ok(textos.size > 100);
    const chaves = new Set(CHAVES);
    assert.deepEqual([...textos].filter(([s]) => !chaves.has(s)).map(([s, arq]) => `${arq}: ${s}`), []);
    assert.deepEqual(CHAVES.filter((c) => !textos.has(c)), []);
    // A template literal cannot be a key.
    assert.deepEqual(outros, []);
  });

  await t.test('cada lista de fabrica tem o tamanho das chaves', () => {
    for (const idioma of IDIOMAS) {
      const arq = path.join(WEB, 'idiomas', `${idioma}.json`);
      if (!fs.existsSync(arq)) continue;
      const lista = JSON.parse(fs.readFileSync(arq, 'utf8'));
      assert.ok(Array.isArray(lista), idioma);
      assert.equal(lista.length, CHAVES.length, idioma);
      assert.ok(lista.every((x) => x === null || typeof x === 'string'), idioma);
    }
  });
});
