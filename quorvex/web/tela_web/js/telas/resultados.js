// The Results screen: every test of the results library, approved or rejected
// by the user's filter (with the reasons in words), one page at a time; each
// test's trades, explanation and overfit meter; both Excel downloads; the
// real-ticks and out-of-sample follow-ups; deleting tests; and picking tests
// for the portfolio.
import { t, k, num, int } from '../i18n.js';
import { ler, lerAosPoucos, enviar, endereco } from '../api.js';
import { el, srv, trocar, aviso, botao, caixa, escolha, tabela, perguntar, janela, campo, ordemNatural } from '../dom.js';
import {
  abrirTrades, abrirOverfit, explicar, nomeModelo, overfitCurto, escolherCarteira, escolhidosCarteira, cabecalho, porcento, regrasLegiveis,
  diferencas,
} from './comum.js';

/** Rows shown per page of the table. */
const POR_PAGINA = 50;

function ordemNum(campoNome) {
  return (l) => {
    const v = l[campoNome];
    if (v === 'inf') return Infinity;
    if (v === '-inf') return -Infinity;
    return typeof v === 'number' ? v : null;
  };
}

/**
 * A rejected test's reasons, one line until asked: a click (or Enter) shows
 * them whole in the row, another folds them again.
 */
function motivos(texto) {
  const n = String(texto ?? '').split('; ').filter(Boolean).length;
  const b = el(
    'button',
    { type: 'button', class: 'motivo', 'aria-expanded': 'false', title: t('Mostrar os motivos inteiros'), dataset: { motivo: '' } },
    n > 1 ? el('span', { class: 'etiqueta ruim' }, int(n)) : null,
    ' ',
    srv(texto),
  );
  b.addEventListener('click', () => b.setAttribute('aria-expanded', b.getAttribute('aria-expanded') === 'true' ? 'false' : 'true'));
  return b;
}

export default {
  id: 'resultados',
  titulo: k('Resultados'),

  async montar(raiz) {
    const msgs = cabecalho(raiz, t('Resultados'));
    const carregando = aviso('info', t('Lendo a biblioteca de resultados...'));
    raiz.append(carregando);
    // The library's reply; until it is all in (`inteira`), the reply as far
    // as the first page of approved tests, which is drawn at once.
    let r = null;
    let inteira = false;

    const marcados = new Set();
    let aba = 'aprovados';
    let busca = '';

    const contador = el('span', { class: 'fraco', id: 'marcados' });
    const atualizarContador = () => trocar(contador, t('Marcados: '), int(marcados.size));

    const acoesLinha = (l) =>
      el(
        'div',
        { class: 'linha', dataset: { teste: l.teste } },
        botao(t('Trades'), () => abrirTrades(l.teste), { area: msgs, classe: 'mini leve', acao: 'trades' }),
        botao(t('Explicar'), async () => {
          const destino = el('div');
          janela([el('h2', {}, t('Explicação'), ' · ', srv(l.robo)), el('p', { class: 'fraco' }, srv(l.teste)), destino]);
          await explicar(l.teste, destino);
        }, { area: msgs, classe: 'mini leve', acao: 'explicar' }),
        botao(t('Overfit'), () => abrirOverfit(l.teste), { area: msgs, classe: 'mini leve', acao: 'overfit' }),
        el('a', { class: 'botao leve mini', href: `#novo/${encodeURIComponent(l.teste)}`, title: t('Novo teste a partir deste'), dataset: { acao: 'novo' } }, t('Novo')),
      );

    const colunasBase = [
      {
        titulo: t('Robô'),
        valor: (l) =>
          el(
            'span',
            {},
            el('span', { class: 'robo' }, srv(l.robo), l.melhor ? el('span', { title: t('melhor versão') }, ' ★') : null, l.versoes > 1 ? el('span', { class: 'fraco pequeno' }, ' (', int(l.versoes), ')') : null),
            // What sets it apart from the rows of its robot in its battery.
            l.diferencas && Object.keys(l.diferencas).length ? [' ', diferencas(l.diferencas)] : null,
          ),
        ordem: (l) => l.robo,
      },
      { titulo: t('Bateria'), valor: (l) => srv(l.bateria), ordem: (l) => l.bateria },
      { titulo: t('Ativo'), valor: (l) => srv(l.simbolo), ordem: (l) => l.simbolo },
      { titulo: t('Período'), valor: (l) => srv(l.periodo), ordem: (l) => l.periodo },
      { titulo: t('Modelo'), valor: (l) => (l.modelo === null || l.modelo === undefined ? '—' : int(l.modelo)), ordem: ordemNum('modelo'), num: true },
      { titulo: t('Trades'), valor: (l) => int(l.trades), ordem: ordemNum('trades'), num: true },
      { titulo: t('Lucro'), valor: (l) => num(l.lucro), ordem: ordemNum('lucro'), num: true },
      { titulo: t('PF'), valor: (l) => num(l.pf), ordem: ordemNum('pf'), num: true },
      { titulo: t('DD'), valor: (l) => num(l.dd), ordem: ordemNum('dd'), num: true },
      { titulo: t('Ret/DD'), valor: (l) => num(l.ret_dd), ordem: ordemNum('ret_dd'), num: true },
      { titulo: t('Ret/DD ao ano'), valor: (l) => num(l.ret_dd_ano), ordem: ordemNum('ret_dd_ano'), num: true },
      { titulo: t('Anos negativos'), valor: (l) => int(l.anos_negativos), ordem: ordemNum('anos_negativos'), num: true },
      { titulo: t('Acerto (%)'), valor: (l) => porcento(l.acerto), ordem: ordemNum('acerto'), num: true },
      { titulo: t('Ret/DD 3 meses'), valor: (l) => num(l.recente_ret_dd), ordem: ordemNum('recente_ret_dd'), num: true },
      { titulo: t('Overfit'), valor: (l) => overfitCurto(l.overfit, l.overfit_nivel), ordem: ordemNum('overfit') },
      { titulo: t('Rodado em'), valor: (l) => srv(l.rodado_em), ordem: (l) => l.rodado_em },
    ];
    // The row's actions stay at the end of the line while the numbers scroll.
    const colunasAprovados = [...colunasBase, { titulo: t('Ações'), valor: acoesLinha, fixa: true }];
    const colunasReprovados = [...colunasBase, { titulo: t('Motivo'), valor: (l) => motivos(l.motivo) }, { titulo: t('Ações'), valor: acoesLinha, fixa: true }];

    // What a search looks in, one lower-case text per row, made for a list at
    // its first search (a line break, which a search box never holds,
    // keeps the fields apart).
    const textosBusca = new WeakMap();
    const filtrar = (linhas) => {
      if (!busca) return linhas;
      let textos = textosBusca.get(linhas);
      if (!textos) {
        textos = linhas.map((l) => `${l.robo ?? ''}\n${l.bateria ?? ''}\n${l.simbolo ?? ''}\n${l.teste ?? ''}`.toLowerCase());
        textosBusca.set(linhas, textos);
      }
      const b = busca.toLowerCase();
      return linhas.filter((_, i) => textos[i].includes(b));
    };

    // Drawn when their tab is shown: rows become elements only for the page in view.
    const tabAprovados = tabela({ colunas: colunasAprovados, porPagina: POR_PAGINA, chave: (l) => l.teste, selecao: marcados, aoMudar: atualizarContador, vazio: t('Nenhum teste aprovado pelo seu filtro.') });
    const tabReprovados = tabela({ colunas: colunasReprovados, porPagina: POR_PAGINA, chave: (l) => l.teste, selecao: marcados, aoMudar: atualizarContador, vazio: t('Nenhum teste reprovado.') });
    tabAprovados.no.id = 'tabela-aprovados';
    tabReprovados.no.id = 'tabela-reprovados';
    // Thousands of rows: the table scrolls inside its card, its header and
    // the robot column stay in view, each row on one line.
    for (const tab of [tabAprovados, tabReprovados]) tab.no.classList.add('tabela-fixa');
    const lugarTabela = el('div', { id: 'lugar-tabela', class: 'cartao lugar-tabela', 'aria-busy': 'true' });
    const contaAba = { aprovados: el('span', { class: 'conta' }), reprovados: el('span', { class: 'conta' }) };
    const botaoAba = (id, rotulo) =>
      el('button', { type: 'button', class: 'leve', dataset: { aba: id }, onclick: () => mostrarAba(id) }, rotulo, ' (', contaAba[id], ')');
    const abas = el('div', { class: 'linha' }, botaoAba('aprovados', t('Aprovados')), botaoAba('reprovados', t('Reprovados')));

    // `primeira`: a new search starts at its first page.
    function mostrarAba(id, { primeira = false } = {}) {
      aba = id;
      for (const b of abas.querySelectorAll('button')) b.classList.toggle('leve', b.dataset.aba !== id);
      const tab = id === 'aprovados' ? tabAprovados : tabReprovados;
      tab.mostrar(filtrar(id === 'aprovados' ? r.aprovados : r.reprovados), { primeira });
      trocar(lugarTabela, tab.no);
    }

    const caixaBusca = el('input', { type: 'search', id: 'busca', placeholder: t('Buscar robô, bateria, ativo ou teste') });
    let espera = null;
    caixaBusca.addEventListener('input', () => {
      clearTimeout(espera);
      espera = setTimeout(() => {
        busca = caixaBusca.value.trim();
        mostrarAba(aba, { primeira: true });
      }, 200);
    });

    // Follow-up batteries of the approved tests, offered once the whole reply is in.
    const montarSeguinte = () => {
      // Approved tests of out-of-sample batteries go no further: those batteries are not offered.
      const baterias = [...new Set(r.aprovados.map((l) => l.bateria).filter((b) => b && !String(b).endsWith('_fora')))].sort(ordemNatural);
      const seletorBateria = escolha([['', t('Todas as baterias')], ...baterias.map((b) => [b, b])], '', { id: 'bateria-seguinte' });
      const { no: noTodas, caixa: todas } = caixa(t('todas as versões de cada robô (não só a melhor)'), { id: 'todas-versoes' });
      const modeloFora = escolha([['0', '0'], ['1', '1'], ['2', '2'], ['3', '3'], ['4', '4']], '4', { id: 'modelo-fora' });
      for (const o of modeloFora.options) o.textContent = nomeModelo(o.value);
      const areaSeguinte = el('div');
      const relatoSeguinte = (titulo, x) =>
        trocar(
          areaSeguinte,
          aviso(
            'ok',
            titulo, srv(x.bateria), ' · ', t('testes novos: '), int(x.novos), ' · ', t('pedidos: '), int(x.pedidos), ' · ', t('aprovados escolhidos: '), int(x.aprovados),
            x.ja_ticks ? [' · ', t('já em ticks reais: '), int(x.ja_ticks)] : null,
            x.sem_spec && x.sem_spec.length ? [' · ', t('sem teste guardado na fila: '), int(x.sem_spec.length)] : null,
            x.otimizacoes && x.otimizacoes.length ? [' · ', t('otimizações deixadas de fora: '), int(x.otimizacoes.length)] : null,
          ),
        );

      const seguinte = el(
        'div',
        { class: 'cartao', id: 'seguinte' },
        el('h2', {}, t('Próximo passo dos aprovados')),
        el('div', { class: 'linha' }, campo(t('Bateria'), seletorBateria), noTodas),
        el(
          'div',
          { class: 'linha' },
          botao(t('Retestar os aprovados em ticks reais'), async () => {
            const x = await enviar('/api/resultados/ticks', { bateria: seletorBateria.value || null, todas: todas.checked });
            relatoSeguinte(t('Ticks reais na bateria '), x);
          }, { area: areaSeguinte, acao: 'ticks' }),
          campo(t('Modelo de ticks fora da amostra'), modeloFora),
          botao(t('Testar os aprovados fora da amostra'), async () => {
            const x = await enviar('/api/resultados/fora', { bateria: seletorBateria.value || null, modelo: Number(modeloFora.value), todas: todas.checked });
            relatoSeguinte(t('Fora da amostra na bateria '), x);
          }, { area: areaSeguinte, acao: 'fora' }),
        ),
        el('p', { class: 'fraco pequeno', id: 'regras-fora' }, t('Fora da amostra: de '), srv(r.fora_inicio), t(' até hoje. Essas baterias são julgadas por: '), regrasLegiveis(r.regras_fora)),
        areaSeguinte,
      );
      return seguinte;
    };

    // The counts of the header and of the tabs, drawn again after every action.
    const contagens = el('span', { class: 'linha' });
    const regrasDoFiltro = el('span', {});
    function desenharContagens() {
      // While the reply arrives only the total is known.
      const n = (lista) => (inteira ? int(lista.length) : '…');
      trocar(
        contagens,
        el('span', { id: 'total' }, t('Testes na biblioteca: '), int(r.total)),
        el('span', { id: 'total-aprovados' }, t('Aprovados: '), n(r.aprovados)),
        el('span', { id: 'total-reprovados' }, t('Reprovados: '), n(r.reprovados)),
      );
      trocar(contaAba.aprovados, n(r.aprovados));
      trocar(contaAba.reprovados, n(r.reprovados));
      trocar(regrasDoFiltro, inteira ? regrasLegiveis(r.regras) : '…');
    }

    const cartoes = [
      el(
        'div',
        { class: 'cartao' },
        el(
          'div',
          { class: 'linha' },
          contagens,
          el('span', { class: 'espaco' }),
          el('a', { class: 'botao leve', href: endereco('/api/excel/resultados'), download: '', dataset: { baixar: 'resultados' } }, t('Baixar os resultados (Excel)')),
        ),
        el('p', { class: 'fraco pequeno', id: 'regras-filtro' }, t('Regras do seu filtro: '), regrasDoFiltro, ' · ', el('a', { href: '#filtro' }, t('mudar em Meu filtro'))),
      ),
      el(
        'div',
        { class: 'linha' },
        abas,
        caixaBusca,
        el('span', { class: 'espaco' }),
        contador,
        botao(t('Levar os marcados para a Carteira'), async () => {
          if (!marcados.size) {
            trocar(msgs, aviso('atencao', t('Marque os testes na tabela primeiro.')));
            return;
          }
          escolherCarteira([...new Set([...escolhidosCarteira(), ...marcados])]);
          location.hash = '#carteira';
        }, { area: msgs, classe: 'leve', acao: 'carteira' }),
        botao(t('Apagar os marcados'), async () => {
          if (!marcados.size) {
            trocar(msgs, aviso('atencao', t('Marque os testes na tabela primeiro.')));
            return;
          }
          const sim = await perguntar([t('Mandar os testes marcados para a lixeira de testes? Dá para restaurar depois na tela Lixeira.'), ' (', int(marcados.size), ')'], { perigo: true, sim: t('Apagar') });
          if (!sim) return;
          // A delete asked while the reply still arrives waits for it, so
          // the library read after the delete is the one that stays.
          await leitura;
          const x = await enviar('/api/resultados/apagar', { testes: [...marcados] });
          trocar(
            msgs,
            aviso('ok', t('Na lixeira: '), int(x.apagados), t(' testes'),
              x.em_andamento ? [' · ', t('ainda na fila: '), int(x.em_andamento)] : null,
              x.nao_achados ? [' · ', t('não achados: '), int(x.nao_achados)] : null),
          );
          // The library as it is now: tests still in the queue stay, the counts follow.
          r = await ler('/api/resultados');
          marcados.clear();
          atualizarContador();
          desenharContagens();
          mostrarAba(aba);
        }, { area: msgs, classe: 'perigo', acao: 'apagar' }),
      ),
      lugarTabela,
    ];

    // The table's own scroll area ends where the window ends (with its page
    // buttons in view), whatever the menu and the header above it take.
    const ajustarAltura = () => {
      if (!lugarTabela.isConnected) return;
      const topo = lugarTabela.getBoundingClientRect().top + window.scrollY;
      const altura = Math.max(260, window.innerHeight - topo - 72);
      lugarTabela.style.setProperty('--altura-tabela', `${Math.round(altura)}px`);
    };
    let desenhada = false;
    const desenharTela = () => {
      if (desenhada) return;
      desenhada = true;
      raiz.append(...cartoes);
      atualizarContador();
      desenharContagens();
      mostrarAba('aprovados');
      ajustarAltura();
    };

    // A screen left while its reply arrives draws nothing more.
    const aberta = () => msgs.isConnected;
    const leitura = lerAosPoucos('/api/resultados', {}, POR_PAGINA, (parte) => {
      if (!aberta()) return;
      r = { ...parte, aprovados: parte.aprovados ?? [], reprovados: parte.reprovados ?? [] };
      // The rejected tests come after the approved ones: their tab waits.
      abas.querySelector('[data-aba="reprovados"]').disabled = true;
      desenharTela();
    });
    const tudo = await leitura;
    if (!aberta()) return null;
    r = tudo;
    inteira = true;
    carregando.remove();
    abas.querySelector('[data-aba="reprovados"]').disabled = false;
    if (desenhada) {
      // The rest of the reply: every row, with the page, order and search kept.
      desenharContagens();
      mostrarAba(aba);
    } else desenharTela();
    lugarTabela.setAttribute('aria-busy', 'false');
    raiz.append(montarSeguinte());
    window.addEventListener('resize', ajustarAltura);
    return () => window.removeEventListener('resize', ajustarAltura);
  },
};
