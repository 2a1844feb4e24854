// The Results screen: every test of the results library, approved or rejected
// by the user's filter (with the reasons in words), one page at a time; each
// test's trades, explanation and overfit meter; both Excel downloads; the
// real-ticks and out-of-sample follow-ups; deleting tests; and picking tests
// for the portfolio.
import { t, k, num, int } from '../i18n.js';
import { ler, enviar } from '../api.js';
import { el, srv, trocar, aviso, botao, caixa, escolha, tabela, etiqueta, perguntar, janela, campo, ordemNatural } from '../dom.js';
import { abrirTrades, abrirOverfit, explicar, nomeModelo, overfitCurto, escolherCarteira, escolhidosCarteira, cabecalho } from './comum.js';

function ordemNum(campoNome) {
  return (l) => {
    const v = l[campoNome];
    if (v === 'inf') return Infinity;
    if (v === '-inf') return -Infinity;
    return typeof v === 'number' ? v : null;
  };
}

function regrasTexto(regras) {
  const partes = Object.entries(regras || {})
    .filter(([, v]) => v !== null && v !== undefined)
    .map(([k, v]) => `${k} = ${v}`);
  return partes.length ? srv(partes.join(' · ')) : el('span', { class: 'fraco' }, t('nenhuma regra'));
}

export default {
  id: 'resultados',
  titulo: k('Resultados'),

  async montar(raiz) {
    const msgs = cabecalho(raiz, t('Resultados'));
    const carregando = aviso('info', t('Lendo a biblioteca de resultados...'));
    raiz.append(carregando);
    const r = await ler('/api/resultados');
    carregando.remove();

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
        valor: (l) => el('span', {}, srv(l.robo), l.melhor ? el('span', { title: t('melhor versão') }, ' ★') : null, l.versoes > 1 ? el('span', { class: 'fraco pequeno' }, ' (', int(l.versoes), ')') : null),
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
      { titulo: t('Acerto (%)'), valor: (l) => num(l.acerto, 1), ordem: ordemNum('acerto'), num: true },
      { titulo: t('Ret/DD 3 meses'), valor: (l) => num(l.recente_ret_dd), ordem: ordemNum('recente_ret_dd'), num: true },
      { titulo: t('Overfit'), valor: (l) => overfitCurto(l.overfit, l.overfit_nivel), ordem: ordemNum('overfit') },
      { titulo: t('Rodado em'), valor: (l) => srv(l.rodado_em), ordem: (l) => l.rodado_em },
    ];
    const colunasAprovados = [...colunasBase, { titulo: t('Ações'), valor: acoesLinha }];
    const colunasReprovados = [...colunasBase, { titulo: t('Motivo'), valor: (l) => srv(l.motivo, 'div') }, { titulo: t('Ações'), valor: acoesLinha }];

    const filtrar = (linhas) => {
      if (!busca) return linhas;
      const b = busca.toLowerCase();
      return linhas.filter((l) => [l.robo, l.bateria, l.simbolo, l.teste].some((x) => String(x ?? '').toLowerCase().includes(b)));
    };

    const tabAprovados = tabela({ colunas: colunasAprovados, linhas: r.aprovados, chave: (l) => l.teste, selecao: marcados, aoMudar: atualizarContador, vazio: t('Nenhum teste aprovado pelo seu filtro.') });
    const tabReprovados = tabela({ colunas: colunasReprovados, linhas: r.reprovados, chave: (l) => l.teste, selecao: marcados, aoMudar: atualizarContador, vazio: t('Nenhum teste reprovado.') });
    tabAprovados.no.id = 'tabela-aprovados';
    tabReprovados.no.id = 'tabela-reprovados';
    const lugarTabela = el('div', { id: 'lugar-tabela' });
    const botaoAba = (id, rotulo, n) =>
      el('button', { type: 'button', class: 'leve', dataset: { aba: id }, onclick: () => mostrarAba(id) }, rotulo, ' (', int(n), ')');
    const abas = el('div', { class: 'linha' }, botaoAba('aprovados', t('Aprovados'), r.aprovados.length), botaoAba('reprovados', t('Reprovados'), r.reprovados.length));

    function mostrarAba(id) {
      aba = id;
      for (const b of abas.querySelectorAll('button')) b.classList.toggle('leve', b.dataset.aba !== id);
      const tab = id === 'aprovados' ? tabAprovados : tabReprovados;
      tab.mostrar(filtrar(id === 'aprovados' ? r.aprovados : r.reprovados));
      trocar(lugarTabela, tab.no);
    }

    const caixaBusca = el('input', { type: 'search', id: 'busca', placeholder: t('Buscar robô, bateria, ativo ou teste') });
    let espera = null;
    caixaBusca.addEventListener('input', () => {
      clearTimeout(espera);
      espera = setTimeout(() => {
        busca = caixaBusca.value.trim();
        mostrarAba(aba);
      }, 200);
    });

    // Follow-up batteries of the approved tests.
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
      el('p', { class: 'fraco pequeno' }, t('Fora da amostra: de '), srv(r.fora_inicio), t(' até hoje. Essas baterias são julgadas por: '), regrasTexto(r.regras_fora)),
      areaSeguinte,
    );

    raiz.append(
      el(
        'div',
        { class: 'cartao' },
        el(
          'div',
          { class: 'linha' },
          el('span', { id: 'total' }, t('Testes na biblioteca: '), int(r.total)),
          el('span', {}, t('Aprovados: '), int(r.aprovados.length)),
          el('span', {}, t('Reprovados: '), int(r.reprovados.length)),
          el('span', { class: 'espaco' }),
          el('a', { class: 'botao leve', href: '/api/excel/resultados', download: '', dataset: { baixar: 'resultados' } }, t('Baixar os resultados (Excel)')),
        ),
        el('p', { class: 'fraco pequeno' }, t('Regras do seu filtro: '), regrasTexto(r.regras), ' · ', el('a', { href: '#filtro' }, t('mudar em Meu filtro'))),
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
          const x = await enviar('/api/resultados/apagar', { testes: [...marcados] });
          trocar(
            msgs,
            aviso('ok', t('Na lixeira: '), int(x.apagados), t(' testes'),
              x.em_andamento ? [' · ', t('ainda na fila: '), int(x.em_andamento)] : null,
              x.nao_achados ? [' · ', t('não achados: '), int(x.nao_achados)] : null),
          );
          const foram = new Set(marcados);
          r.aprovados = r.aprovados.filter((l) => !foram.has(l.teste));
          r.reprovados = r.reprovados.filter((l) => !foram.has(l.teste));
          marcados.clear();
          atualizarContador();
          mostrarAba(aba);
        }, { area: msgs, classe: 'perigo', acao: 'apagar' }),
      ),
      lugarTabela,
      seguinte,
    );
    atualizarContador();
    mostrarAba('aprovados');
  },
};
