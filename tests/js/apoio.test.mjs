// The harness itself: the program starts from it and answers.
import test from 'node:test';
import assert from 'node:assert/strict';
import { iniciarPrograma, pastaTemporaria } from './apoio.mjs';

test('o programa responde a --help', async () => {
  const tmp = pastaTemporaria();
  try {
    const p = iniciarPrograma(['-h'], tmp.caminho);
    const codigo = await p.fim;
    assert.equal(codigo, 0);
    assert.match(p.saida(), /rodar/);
  } finally {
    tmp.remover();
  }
});
