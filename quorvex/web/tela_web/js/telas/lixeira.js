// The test trash: what was deleted from the Results screen, the panel and the
// walk-forward screen, each deletion one item that can be restored whole or
// deleted for good.
import { t, k, int, plural } from '../i18n.js';
import { ler, enviar } from '../api.js';
import { el, srv, trocar, aviso, botao, tabela, perguntar } from '../dom.js';
import { cabecalho } from './comum.js';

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
            { titulo: t('Apagado em'), valor: (i) => srv(i.quando || i.pasta) },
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
                    trocar(
                      msgs,
                      aviso('ok', t('Restaurado: '), plural(r.testes, k('{n} teste|{n} testes')), ' · ', t('na fila: '), int(r.fila), ' · ', t('na biblioteca: '), int(r.biblioteca),
                        r.arquivos_que_ja_existiam ? [' · ', t('arquivos que ficaram na lixeira porque já existiam: '), int(r.arquivos_que_ja_existiam)] : null),
                    );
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
