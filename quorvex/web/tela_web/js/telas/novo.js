// "Novo teste": a backtest, an optimization (full grid or genetic, in stages
// or not) or a walk-forward built from a finished start test: pick the start
// test, change its inputs, dates, tick model and deposit, mark the inputs to
// optimize with their ranges, preview the size, then send it to the queue.
import { t, k, int, lerNumero, plural } from '../i18n.js';
import { ler, enviar } from '../api.js';
import { el, srv, trocar, aviso, botao, caixa, escolha, campo, tabela, etiqueta } from '../dom.js';
import { opcoesModelo, cabecalho } from './comum.js';
import { relatoNaFila } from './relato_fila.js';

/** "2019.01.01" as the value of a date box. */
export function paraCaixaData(d) {
  return typeof d === 'string' ? d.replaceAll('.', '-') : '';
}

/** A typed number, or the text as typed when it is not one (the service then refuses it). */
export function numeroOuTexto(s) {
  const n = lerNumero(s);
  if (n === null) return '';
  return Number.isNaN(n) ? String(s).trim() : n;
}

/** The ranges' three boxes. */
export function caixasFaixa(v) {
  const base = typeof v === 'number' ? v : 0;
  const de = el('input', { type: 'text', class: 'curto', value: String(base), dataset: { faixa: 'de' } });
  const passo = el('input', { type: 'text', class: 'curto', value: Number.isInteger(base) ? '1' : '0.1', dataset: { faixa: 'passo' } });
  const ate = el('input', { type: 'text', class: 'curto', value: String(base), dataset: { faixa: 'ate' } });
  return { de, passo, ate, valor: () => [numeroOuTexto(de.value), numeroOuTexto(passo.value), numeroOuTexto(ate.value)] };
}

export function opcoesEtapa() {
  return [1, 2, 3, 4, 5, 6, 7, 8, 9].map((n) => [String(n), String(n)]);
}

export default {
  id: 'novo',
  titulo: k('Novo teste'),

  async montar(raiz) {
    const msgs = cabecalho(raiz, t('Novo teste'));
    const tela = await ler('/api/novo');
    const bases = tela.bases || [];
    const pedidoBase = decodeURIComponent(location.hash.split('/').slice(1).join('/'));

    if (!bases.length) {
      raiz.append(aviso('info', t('Ainda não há teste simples terminado para partir dele. Teste um robô em Meus robôs primeiro.')));
      return;
    }

    const busca = el('input', { type: 'search', id: 'busca-base', placeholder: t('Buscar teste de partida') });
    const lista = el('select', { id: 'base', size: '8' });
    // Start tests of one robot differ by label, symbol, period or dates:
    // each option shows them all.
    const descricao = (x) => {
      const s = x.spec || {};
      return `${x.robo} · ${x.rotulo} · ${x.bateria} · ${s.simbolo ?? ''} ${s.periodo ?? ''} · ${s.inicio ?? ''} – ${s.fim ?? ''}`;
    };
    const mostrarBases = () => {
      const b = busca.value.trim().toLowerCase();
      const achados = bases.filter((x) => !b || descricao(x).toLowerCase().includes(b) || String(x.id ?? '').toLowerCase().includes(b)).slice(0, 300);
      const atual = lista.value;
      trocar(lista, achados.map((x) => el('option', { value: x.id }, descricao(x))));
      if (achados.some((x) => x.id === atual)) lista.value = atual;
    };
    busca.addEventListener('input', mostrarBases);
    mostrarBases();

    const form = el('div', { id: 'formulario' });
    raiz.append(
      el(
        'div',
        { class: 'cartao' },
        el('h2', {}, t('1. Teste de partida')),
        el('p', { class: 'fraco pequeno' }, t('O novo pedido copia o robô, o ativo, o período gráfico e os parâmetros deste teste.')),
        busca,
        el('div', {}, lista),
      ),
      form,
    );
    lista.addEventListener('change', () => escolher(lista.value));
    if (pedidoBase && bases.some((x) => x.id === pedidoBase)) {
      lista.value = pedidoBase;
      await escolher(pedidoBase);
    }

    async function escolher(id) {
      const base = bases.find((x) => x.id === id);
      if (!base) return;
      trocar(form, aviso('info', t('Lendo os parâmetros do teste de partida...')));
      let ent;
      try {
        ent = await ler('/api/novo/entradas', { base: id });
      } catch (e) {
        trocar(form, aviso('erro', srv(e.message)));
        return;
      }
      desenharFormulario(base, ent);
    }

    function desenharFormulario(base, ent) {
      const spec = base.spec || {};
      const tipo = escolha([['backtest', t('Backtest')], ['otimizacao', t('Otimização')], ['walkforward', t('Walk-forward')]], 'backtest', { id: 'tipo' });
      const bateria = el('input', { type: 'text', id: 'bateria', maxlength: '40', placeholder: t('letras, números, _ ou -') });
      const rotulo = el('input', { type: 'text', id: 'rotulo', placeholder: t('igual à bateria') });
      const inicio = el('input', { type: 'date', id: 'inicio', value: paraCaixaData(spec.inicio) });
      const fim = el('input', { type: 'date', id: 'fim', value: paraCaixaData(spec.fim) });
      const modelo = escolha(opcoesModelo(), spec.modelo, { id: 'modelo' });
      const deposito = el('input', { type: 'text', class: 'curto', id: 'deposito', value: spec.deposito ?? '' });
      const modo = escolha([['completa', t('Grade completa')], ['genetica', t('Genética')]], 'completa', { id: 'modo' });
      const { no: noEtapas, caixa: emEtapas } = caixa(t('em etapas (saídas primeiro, depois entradas)'), { id: 'em-etapas' });
      const isMeses = el('input', { type: 'text', class: 'curto', id: 'is-meses', value: '24' });
      const oosMeses = el('input', { type: 'text', class: 'curto', id: 'oos-meses', value: '6' });
      const tipoWf = escolha([['movel', t('Janela móvel')], ['ancorado', t('Janela ancorada')]], 'movel', { id: 'tipo-wf' });

      const estrategia = new Set(ent.estrategia || []);
      const tecnicos = new Set(ent.tecnicos || []);
      const saidas = new Set(ent.saidas || []);
      const linhas = Object.entries(ent.entradas || {}).map(([nome, v]) => {
        const faixa = caixasFaixa(v);
        const otim = el('input', { type: 'checkbox', dataset: { otimizar: nome }, disabled: typeof v !== 'number' || tecnicos.has(nome) });
        const etapa = escolha(opcoesEtapa(), saidas.has(nome) ? '2' : '1', { dataset: { etapa: nome } });
        let controle;
        if (typeof v === 'boolean') controle = escolha([['true', t('sim')], ['false', t('não')]], String(v), { dataset: { entrada: nome } });
        else controle = el('input', { type: 'text', class: typeof v === 'number' ? 'curto' : '', value: String(v), dataset: { entrada: nome } });
        return { nome, original: v, controle, otim, faixa, etapa };
      });

      const extras = [];
      const listaExtras = el('div', { class: 'coluna', id: 'extras' });
      const nomesConhecidos = el('datalist', { id: 'conhecidos' }, Object.keys(tela.conhecidos || {}).map((n) => el('option', { value: n })));
      const novoExtra = () => {
        const nome = el('input', { type: 'text', list: 'conhecidos', placeholder: t('nome do parâmetro'), dataset: { extra: 'nome' } });
        const valor = el('input', { type: 'text', class: 'curto', placeholder: t('valor'), dataset: { extra: 'valor' } });
        nome.addEventListener('change', () => {
          if (!valor.value && tela.conhecidos && nome.value in tela.conhecidos) valor.value = String(tela.conhecidos[nome.value]);
        });
        extras.push({ nome, valor });
        listaExtras.append(el('div', { class: 'linha' }, nome, valor));
      };

      const tabEntradas = tabela({
        colunas: [
          {
            titulo: t('Parâmetro'),
            valor: (l) =>
              el('span', {}, srv(l.nome), ' ',
                estrategia.has(l.nome) ? etiqueta(t('estratégia'), 'info') : null, ' ',
                saidas.has(l.nome) ? etiqueta(t('saída'), 'atencao') : null, ' ',
                tecnicos.has(l.nome) ? etiqueta(t('técnico'), 'neutra') : null),
          },
          { titulo: t('Valor'), valor: (l) => l.controle },
          { titulo: t('Otimizar'), valor: (l) => l.otim },
          { titulo: t('De'), valor: (l) => l.faixa.de },
          { titulo: t('Passo'), valor: (l) => l.faixa.passo },
          { titulo: t('Até'), valor: (l) => l.faixa.ate },
          { titulo: t('Etapa'), valor: (l) => l.etapa },
        ],
        linhas,
        porPagina: 500,
      });

      // The inputs the start test stores; the others its report lists (a
      // start test run on the robot's defaults stores none) go through
      // `extras`, the builder's road for inputs added by name.
      const guardados = spec.parametros && typeof spec.parametros === 'object' ? spec.parametros : {};

      function pedido() {
        const parametros = {};
        const faixas = {};
        const etapas = {};
        const ext = {};
        for (const x of extras) {
          const n = x.nome.value.trim();
          const v = numeroOuTexto(x.valor.value);
          if (n) ext[n] = typeof v === 'number' ? v : x.valor.value.trim();
        }
        for (const l of linhas) {
          const texto = l.controle.value;
          const mudou = texto !== String(l.original);
          let novo = texto;
          if (typeof l.original === 'boolean') novo = texto === 'true';
          else if (typeof l.original === 'number') novo = numeroOuTexto(texto);
          if (Object.hasOwn(guardados, l.nome)) {
            if (mudou) parametros[l.nome] = novo;
          } else if (mudou && (typeof l.original !== 'number' || typeof novo === 'number')) {
            // Added with its new value, in the report's kind.
            ext[l.nome] = novo;
          } else if (mudou || l.otim.checked) {
            // Added with the report's value: a range on it, or a number box
            // holding what is no number, which the builder refuses in words.
            ext[l.nome] = l.original;
            if (mudou) parametros[l.nome] = novo;
          }
          if (l.otim.checked) {
            faixas[l.nome] = l.faixa.valor();
            etapas[l.nome] = Number(l.etapa.value);
          }
        }
        const p = {
          tipo: tipo.value,
          bateria: bateria.value,
          rotulo: rotulo.value,
          inicio: inicio.value,
          fim: fim.value,
          modelo: Number(modelo.value),
          deposito: deposito.value,
          parametros,
          extras: ext,
          faixas,
          modo: modo.value,
          em_etapas: emEtapas.checked,
          etapas,
        };
        if (tipo.value === 'walkforward') p.wf = { is_meses: isMeses.value, oos_meses: oosMeses.value, tipo: tipoWf.value };
        return { base: base.id, pedido: p };
      }

      // What the page refuses itself before sending, in its own language and
      // naming its own controls: an optimization without a ticked input, and
      // stages that are not at least two.
      function recusa() {
        if (tipo.value === 'backtest') return null;
        const marcadas = linhas.filter((l) => l.otim.checked);
        if (!marcadas.length) return t('Marque "Otimizar" em pelo menos um parâmetro.');
        if (tipo.value === 'otimizacao' && emEtapas.checked && new Set(marcadas.map((l) => l.etapa.value)).size < 2) {
          return t('Com "em etapas" marcado, ponha os parâmetros a otimizar em pelo menos 2 etapas diferentes (ou desmarque "em etapas").');
        }
        return null;
      }
      const recusou = () => {
        const r = recusa();
        if (r) trocar(areaPrevia, aviso('erro', r));
        return !!r;
      };

      const areaPrevia = el('div', { id: 'previa' });
      const partesOtim = el('div', { class: 'linha' }, campo(t('Modo da otimização'), modo), noEtapas);
      const partesWf = el('div', { class: 'linha' }, campo(t('Meses de otimização'), isMeses), campo(t('Meses de teste'), oosMeses), campo(t('Tipo de janela'), tipoWf));
      const ajustar = () => {
        partesOtim.hidden = tipo.value === 'backtest';
        partesWf.hidden = tipo.value !== 'walkforward';
        const comEtapas = tipo.value === 'otimizacao' && emEtapas.checked;
        for (const l of linhas) l.etapa.disabled = !comEtapas;
      };
      tipo.addEventListener('change', ajustar);
      emEtapas.addEventListener('change', ajustar);

      trocar(
        form,
        el(
          'div',
          { class: 'cartao' },
          el('h2', {}, t('2. O que fazer')),
          el('p', { class: 'fraco', id: 'partida' }, t('Robô: '), srv(base.robo), ' · ', t('Ativo: '), srv(spec.simbolo), ' · ', t('Período: '), srv(spec.periodo),
            ' · ', t('Período de partida: '), srv(spec.inicio), ' – ', srv(spec.fim)),
          el('div', { class: 'linha' }, campo(t('Tipo'), tipo), campo(t('Bateria'), bateria), campo(t('Rótulo'), rotulo)),
          el('div', { class: 'linha' }, campo(t('Início'), inicio), campo(t('Fim'), fim), campo(t('Modelo de ticks'), modelo), campo(t('Depósito'), deposito)),
          partesOtim,
          partesWf,
        ),
        el(
          'div',
          { class: 'cartao' },
          el('h2', {}, t('3. Parâmetros')),
          el('p', { class: 'fraco pequeno' }, t('Mude um valor para testar com ele; marque "Otimizar" e dê a faixa para otimizar.')),
          tabEntradas.no,
          el('h3', {}, t('Parâmetros a mais')),
          el('p', { class: 'fraco pequeno' }, t('Parâmetros que o teste de partida não lista, pelo nome.')),
          nomesConhecidos,
          listaExtras,
          el('button', { type: 'button', class: 'leve mini', dataset: { acao: 'extra' }, onclick: novoExtra }, t('Mais um parâmetro')),
        ),
        el(
          'div',
          { class: 'cartao linha' },
          botao(t('Prévia'), async () => {
            if (recusou()) return;
            const r = await enviar('/api/novo/previa', pedido());
            trocar(
              areaPrevia,
              aviso(
                'info',
                el('div', {}, t('Testes: '), el('strong', { id: 'previa-testes' }, int(r.testes)), ' · ', t('Combinações: '), int(r.combinacoes), ' · ',
                  t('Otimizações: '), int(r.otimizacoes), r.janelas ? [' · ', t('Janelas: '), int(r.janelas)] : null),
                r.sugerir_genetica ? el('div', {}, t('São mais de 20.000 combinações: a otimização genética termina bem antes.')) : null,
                r.etapas ? el('ul', { class: 'lista' }, r.etapas.map((e) => el('li', {}, t('Etapa '), int(e.n), ': ', srv((e.params || []).join(', ')), ' · ', plural(e.combinacoes, k('{n} combinação|{n} combinações'))))) : null,
              ),
            );
          }, { area: areaPrevia, classe: 'leve', acao: 'previa' }),
          botao(t('Mandar para a fila'), async () => {
            if (recusou()) return;
            const r = await enviar('/api/novo/enviar', pedido());
            trocar(areaPrevia, relatoNaFila(r, r.etapas ? [' · ', t('etapas: '), int(r.etapas)] : null));
          }, { area: areaPrevia, acao: 'enviar' }),
        ),
        areaPrevia,
      );
      ajustar();
    }
  },
};
