// The test trash: what was deleted from the Results screen, the panel and the
// walk-forward screen, each deletion one item that can be restored or deleted
// for good.
import { t, k, int, plural } from '../i18n.js';
import { ler, enviar } from '../api.js';
import { el, srv, trocar, aviso, botao, tabela, perguntar } from '../dom.js';
import { cabecalho } from './comum.js';

/**
 * What a restore did, in words: the tests the item held, the tests whose
 * rows came back to the queue and to the library, and the files left in the
 * trash because another file stands in their place.
 */
function relatoRestauracao(r) {
  const ficaram = Number(r.arquivos_que_ja_existiam || 0);
  const testes = Number(r.testes || 0);
  const voltou = Number(r.fila || 0) + Number(r.biblioteca || 0) > 0;
  const relato = aviso(
    ficaram || (testes && !voltou) ? 'atencao' : 'ok',
    el('div', { dataset: { conta: 'testes' } }, plural(testes, k('O item tinha {n} teste.|O item tinha {n} testes.'))),
    el('div', { dataset: { conta: 'linhas' } },
      t('Voltaram para a fila: '), plural(r.fila, k('{n} teste|{n} testes')), ' · ',
      t('para a biblioteca de resultados: '), plural(r.biblioteca, k('{n} teste|{n} testes'))),
    Number(r.fila) < testes || Number(r.biblioteca) < testes
      ? el('div', { class: 'fraco pequeno' }, t('Um teste que já está de novo na fila ou na biblioteca fica com a versão de agora e não conta aqui.'))
      : null,
    ficaram
      ? el('div', { dataset: { conta: 'arquivos' } },
          plural(ficaram, k('{n} arquivo (relatório ou plano) ficou na lixeira porque outro arquivo está no lugar dele.|{n} arquivos (relatórios ou planos) ficaram na lixeira porque outros arquivos estão no lugar deles.')),
          ' ', t('O item sai da lista; esses arquivos só saem ao esvaziar a lixeira.'))
      : null,
  );
  relato.dataset.restauracao = '';
  return relato;
}

export default {
  id: 'lixeira',
  titulo: k('Lixeira'),

  async montar(raiz) {
    const msgs = cabecalho(raiz, t('Lixeira de testes'));
    const lugar = el('div', { id: 'itens' });
    raiz.append(
      el('p', { class: 'fraco' }, t('Apagar um teste, uma bateria ou um walk-forward manda tudo para cá: a fila, a biblioteca e os relatórios voltam juntos ao restaurar.')),
      el(
        'div',
        { class: 'linha' },
        botao(t('Esvaziar a lixeira'), async () => {
          if (!(await perguntar(t('Apagar de vez tudo o que está na lixeira de testes? Não dá para desfazer.'), { perigo: true, sim: t('Apagar de vez') }))) return;
          const r = await enviar('/api/lixeira_testes/apagar_de_vez', { pasta: 'todos' });
          trocar(msgs, aviso('ok', t('Apagados de vez: '), plural(r.itens, k('{n} item|{n} itens')), t(', '), plural(r.testes, k('{n} teste|{n} testes'))));
          await desenhar();
        }, { area: msgs, classe: 'perigo', acao: 'esvaziar' }),
      ),
      lugar,
    );

    async function desenhar() {
      const itens = await ler('/api/lixeira_testes');
      trocar(
        lugar,
        tabela({
          colunas: [
            // The stamp "AAAA-MM-DD HH:MM:SS" reads date first in every
            // direction of the page.
            { titulo: t('Apagado em'), valor: (i) => el('span', { class: 'srv', 'data-srv': '', dir: 'ltr', dataset: { quando: '' } }, String(i.quando || i.pasta)) },
            { titulo: t('Testes'), valor: (i) => int(i.testes), num: true },
            { titulo: t('Baterias'), valor: (i) => srv((i.baterias || []).join(', ')) },
            { titulo: t('Robôs'), valor: (i) => el('span', {}, srv((i.robos || []).join(', ')), i.mais_robos ? [t(' e mais '), int(i.mais_robos)] : null) },
            {
              titulo: t('Ações'),
              valor: (i) =>
                el(
                  'div',
                  { class: 'linha', dataset: { pasta: i.pasta } },
                  botao(t('Restaurar'), async () => {
                    const r = await enviar('/api/lixeira_testes/restaurar', { pasta: i.pasta });
                    trocar(msgs, relatoRestauracao(r));
                    await desenhar();
                  }, { area: msgs, classe: 'mini', acao: 'restaurar' }),
                  botao(t('Apagar de vez'), async () => {
                    if (!(await perguntar(t('Apagar de vez este item da lixeira? Não dá para desfazer.'), { perigo: true, sim: t('Apagar de vez') }))) return;
                    const r = await enviar('/api/lixeira_testes/apagar_de_vez', { pasta: i.pasta });
                    trocar(msgs, aviso('ok', t('Apagados de vez: '), plural(r.itens, k('{n} item|{n} itens')), t(', '), plural(r.testes, k('{n} teste|{n} testes'))));
                    await desenhar();
                  }, { area: msgs, classe: 'mini perigo', acao: 'apagar-de-vez' }),
                ),
            },
          ],
          linhas: itens,
          vazio: t('A lixeira de testes está vazia.'),
        }).no,
      );
    }
    await desenhar();
  },
};
