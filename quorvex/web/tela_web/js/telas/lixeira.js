// The test trash: what was deleted from the Results screen, the panel and the
// walk-forward screen, each deletion one item that can be restored whole or
// deleted for good.
import { t, k, int, plural } from '../i18n.js';
import { ler, enviar } from '../api.js';
import { el, srv, trocar, aviso, botao, tabela, perguntar } from '../dom.js';
import { cabecalho } from './comum.js';

/** Why a test stayed in the trash after a restore, by the services' codes. */
const MOTIVOS = {
  na_fila_de_novo: k('o mesmo teste está na fila de novo (esperando ou rodando): a versão nova fica'),
  existe_de_novo: k('o mesmo teste rodou de novo depois de apagado: a versão nova fica'),
  lugar_ocupado: k('outro arquivo está no lugar do relatório'),
  fora_das_pastas: k('o relatório era de uma pasta para onde a lixeira não devolve arquivos (a pasta de resultados mudou?)'),
  guardado_invalido: k('o registro do item aponta para fora da lixeira'),
};

/** The reasons of a restore as a list: each in words, with how many tests. */
function motivos(porCodigo) {
  const itens = Object.entries(porCodigo || {}).filter(([, n]) => n > 0);
  if (!itens.length) return null;
  return el('ul', { class: 'lista pequeno', dataset: { motivos: '' } },
    itens.map(([c, n]) => el('li', { dataset: { motivo: c } }, MOTIVOS[c] ? t(MOTIVOS[c]) : srv(c), ': ', plural(n, k('{n} teste|{n} testes')))));
}

/** What a restore did: what came back, and what stayed in the trash and why. */
function relatoRestauracao(r) {
  const contas = [' · ', t('na fila: '), int(r.fila), ' · ', t('na biblioteca: '), int(r.biblioteca)];
  const ficaram = Number(r.ficaram || 0);
  const planos = Number(r.planos_ficaram || 0);
  if (!ficaram && !planos) return aviso('ok', t('Restaurado: '), plural(r.testes, k('{n} teste|{n} testes')), contas);
  const voltaram = Number(r.voltaram || 0);
  const exemplos = (r.exemplos || []).slice(0, 5);
  return el(
    'div',
    { class: 'aviso atencao', role: 'status', dataset: { restauracao: voltaram ? 'parcial' : 'nada' } },
    el('div', {},
      voltaram
        ? [t('Restaurado em parte: voltaram '), int(voltaram), t(' de '), plural(r.testes, k('{n} teste|{n} testes'))]
        : [t('Nada voltou da lixeira: '), plural(r.testes, k('{n} teste|{n} testes')), t(' no item')],
      contas),
    ficaram ? el('div', {}, t('Ficaram na lixeira: '), plural(ficaram, k('{n} teste|{n} testes')), t(', porque:')) : null,
    motivos(r.motivos),
    exemplos.length
      ? el('ul', { class: 'lista pequeno' }, exemplos.map((e) =>
          el('li', { dataset: { ficou: e.teste } }, srv(e.teste), e.bateria_agora ? [' · ', t('agora na bateria '), srv(e.bateria_agora)] : null)))
      : null,
    planos ? el('div', {}, t('Planos que ficaram na lixeira: '), int(planos)) : null,
    el('div', {}, t('O item continua na lista com o que ficou: restaure de novo depois ou apague de vez.')),
  );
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
            {
              titulo: t('Apagado em'),
              // What a restore left here, and why, under the date.
              valor: (i) =>
                el('div', {}, srv(i.quando || i.pasta),
                  i.restauracao
                    ? el('div', { class: 'sobra', dataset: { sobra: i.pasta } },
                        el('div', { class: 'fraco pequeno' }, t('ficaram de uma restauração em '), srv(i.restauracao.quando), t(', porque:')),
                        motivos(i.restauracao.motivos))
                    : null),
            },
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
