// "Preparar MT5": copies of the trader's MT5 made into the portable test
// terminals T1, T2, ... (in the background; the screen follows the copy).
import { t, k, int, duracao } from '../i18n.js';
import { ler, enviar } from '../api.js';
import { el, srv, trocar, aviso, botao, escolha, campo, tabela, etiqueta } from '../dom.js';
import { cabecalho } from './comum.js';

export default {
  id: 'preparar',
  titulo: k('Preparar MT5'),

  async montar(raiz) {
    const msgs = cabecalho(raiz, t('Preparar MT5'));
    const corpo = el('div');
    const progresso = el('div', { class: 'cartao', id: 'progresso' });
    raiz.append(corpo, progresso);
    let relogio = null;
    let parar = false;

    function mostrarEstado(e) {
      const pct = e.total ? (100 * e.feitos) / e.total : 0;
      trocar(
        progresso,
        el('h2', {}, t('Cópia')),
        e.rodando
          ? el('div', { class: 'coluna' },
              el('div', {}, etiqueta(t('Copiando'), 'info'), ' ', int(e.feitos), t(' de '), int(e.total), ' · ', srv(e.atual), ' · ', int(e.arquivos), t(' arquivos'), ' · ', duracao(e.segundos)),
              el('div', { class: 'barra' }, el('div', { style: `width:${pct.toFixed(1)}%` })))
          : el('div', {}, e.mensagem ? srv(e.mensagem) : el('span', { class: 'fraco' }, t('Nenhuma cópia feita nesta sessão.')), e.segundos ? [' · ', duracao(e.segundos)] : null),
        e.n_erros ? el('div', {}, el('p', {}, t('Erros na cópia: '), int(e.n_erros)), el('ul', { class: 'lista pequeno' }, (e.erros || []).map((x) => el('li', {}, srv(x))))) : null,
        (e.terminais || []).length ? el('p', { class: 'fraco pequeno' }, t('Prontos: '), srv(e.terminais.join(', '))) : null,
      );
      progresso.dataset.rodando = String(!!e.rodando);
    }

    async function acompanhar() {
      if (parar) return;
      try {
        const d = await ler('/api/preparar');
        if (parar) return;
        mostrarEstado(d.estado || {});
        if (d.estado && d.estado.rodando) relogio = setTimeout(acompanhar, 1500);
        else await desenhar(d);
      } catch (e) {
        trocar(msgs, aviso('erro', srv(e.message)));
      }
    }

    async function desenhar(dados = null) {
      const d = dados || (await ler('/api/preparar'));
      const opcoes = (d.instalacoes || []).map((i) => [i.instalacao, `${i.nome} · ${i.instalacao}`]);
      const instalacao = escolha(opcoes, opcoes.length ? opcoes[0][0] : '', { id: 'instalacao' });
      const quantos = el('input', { type: 'number', class: 'curto', id: 'quantos', min: '1', max: String(d.maximo), value: String(d.sugerido) });
      trocar(
        corpo,
        el(
          'div',
          { class: 'cartao' },
          el('p', { class: 'fraco' }, t('Cada MT5 de teste é uma cópia portátil do seu MT5, só para os testes: o seu MT5 do dia a dia não é tocado.')),
          el('h2', {}, t('MT5 encontrados neste PC')),
          tabela({
            colunas: [
              { titulo: t('Nome'), valor: (i) => srv(i.nome) },
              { titulo: t('Pasta'), valor: (i) => srv(i.instalacao) },
              { titulo: t('Pasta de dados'), valor: (i) => srv(i.dados || '—') },
              { titulo: t('Login salvo'), valor: (i) => (i.tem_login ? etiqueta(t('sim'), 'ok') : etiqueta(t('não'), 'neutra')) },
            ],
            linhas: d.instalacoes || [],
            porPagina: 50,
            vazio: t('Nenhum MT5 encontrado neste PC.'),
          }).no,
          el(
            'div',
            { class: 'linha' },
            campo(t('Copiar de'), instalacao),
            campo(t('Quantos MT5 de teste'), quantos, [t('sugerido: '), int(d.sugerido), ' · ', t('máximo: '), int(d.maximo)]),
            botao(t('Começar a cópia'), async () => {
              const e = await enviar('/api/preparar/comecar', { instalacao: instalacao.value, quantos: quantos.value });
              mostrarEstado(e);
              relogio = setTimeout(acompanhar, 1000);
            }, { area: msgs, acao: 'comecar' }),
          ),
          el('p', { class: 'fraco pequeno' }, t('Destino: '), srv(d.destino)),
          el('h3', {}, t('MT5 de teste configurados agora')),
          (d.atuais || []).length ? el('ul', { class: 'lista' }, d.atuais.map((a) => el('li', {}, srv(a)))) : el('p', { class: 'fraco' }, t('Nenhum.')),
        ),
      );
      mostrarEstado(d.estado || {});
      if (d.estado && d.estado.rodando) relogio = setTimeout(acompanhar, 1500);
    }
    await desenhar();
    return () => {
      parar = true;
      clearTimeout(relogio);
    };
  },
};
