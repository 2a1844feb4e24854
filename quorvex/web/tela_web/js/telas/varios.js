// "Vários robôs": one optimization per robot of a finished battery, at once:
// the same range for the numeric inputs every robot has, ranges for each
// robot's strategy inputs (suggested, or around its own value), in stages or
// not; preview, then send.
import { t, k, int, plural } from '../i18n.js';
import { ler, enviar } from '../api.js';
import { el, srv, trocar, aviso, botao, caixa, escolha, campo, tabela, etiqueta, ordemNatural } from '../dom.js';
import { opcoesModelo, cabecalho } from './comum.js';
import { relatoNaFila } from './relato_fila.js';
import { caixasFaixa, numeroOuTexto, opcoesEtapa } from './novo.js';

export default {
  id: 'varios',
  titulo: k('Vários robôs'),

  async montar(raiz) {
    const msgs = cabecalho(raiz, t('Vários robôs'));
    const tela = await ler('/api/novo');
    const baterias = [...new Set((tela.bases || []).map((b) => b.bateria))].sort(ordemNatural);
    if (!baterias.length) {
      raiz.append(aviso('info', t('Ainda não há bateria com testes simples terminados.')));
      return;
    }
    const seletor = escolha([['', t('Escolha uma bateria')], ...baterias.map((b) => [b, b])], '', { id: 'bateria-base' });
    const form = el('div', { id: 'formulario' });
    raiz.append(
      el(
        'div',
        { class: 'cartao' },
        el('p', { class: 'fraco' }, t('Cada robô da bateria escolhida ganha uma otimização, a partir do seu teste mais recente.')),
        campo(t('Bateria terminada'), seletor),
      ),
      form,
    );
    seletor.addEventListener('change', async () => {
      if (!seletor.value) {
        form.replaceChildren();
        return;
      }
      trocar(form, aviso('info', t('Lendo os robôs da bateria...')));
      try {
        desenhar(seletor.value, await ler('/api/novo/varios', { bateria: seletor.value }));
      } catch (e) {
        trocar(form, aviso('erro', srv(e.message)));
      }
    });

    function desenhar(bateriaBase, v) {
      const spec = v.spec || {};
      const nova = el('input', { type: 'text', id: 'bateria', maxlength: '40', placeholder: t('letras, números, _ ou -') });
      const inicio = el('input', { type: 'date', id: 'inicio' });
      const fim = el('input', { type: 'date', id: 'fim' });
      const modelo = escolha([['', t('o de cada robô')], ...opcoesModelo()], '', { id: 'modelo' });
      const deposito = el('input', { type: 'text', class: 'curto', id: 'deposito', placeholder: t('o de cada robô') });
      const modo = escolha([['genetica', t('Genética')], ['completa', t('Grade completa')]], 'genetica', { id: 'modo' });
      const regra = escolha([['', t('não otimizar')], ['sugerida', t('faixa sugerida')], ['em_volta', t('em volta do valor de cada robô')]], 'sugerida', { id: 'regra' });
      const pct = el('input', { type: 'text', class: 'curto', id: 'pct', value: '30' });
      const nvalores = el('input', { type: 'text', class: 'curto', id: 'valores', value: '5' });
      const { no: noPartes, caixa: partes } = caixa(t('em etapas (saídas primeiro, depois entradas)'), { id: 'partes' });

      const comuns = (v.comuns || []).map((c) => {
        const f = caixasFaixa(c.min);
        f.ate.value = String(c.max);
        if (!c.inteiro) f.passo.value = '0.1';
        const marca = el('input', { type: 'checkbox', dataset: { comum: c.nome } });
        const etapa = escolha(opcoesEtapa(), c.saida ? '2' : '1', { dataset: { etapa: c.nome } });
        return { ...c, f, marca, etapa };
      });

      const pedido = () => {
        const faixas = {};
        const etapas = {};
        for (const c of comuns) {
          if (!c.marca.checked) continue;
          faixas[c.nome] = c.f.valor();
          etapas[c.nome] = Number(c.etapa.value);
        }
        const p = {
          bateria: nova.value,
          comuns: faixas,
          estrategia: regra.value ? { regra: regra.value, pct: numeroOuTexto(pct.value), valores: numeroOuTexto(nvalores.value) } : null,
          partes: partes.checked,
          etapas_comuns: etapas,
          modo: modo.value,
        };
        if (inicio.value) p.inicio = inicio.value;
        if (fim.value) p.fim = fim.value;
        if (modelo.value !== '') p.modelo = Number(modelo.value);
        if (deposito.value.trim()) p.deposito = deposito.value;
        return { bateria_base: bateriaBase, pedido: p };
      };

      const area = el('div', { id: 'previa' });
      trocar(
        form,
        el(
          'div',
          { class: 'cartao' },
          el('h2', {}, t('Robôs')),
          tabela({
            colunas: [
              { titulo: t('Robô'), valor: (r) => srv(r.robo) },
              { titulo: t('Parâmetros da estratégia'), valor: (r) => el('span', {}, (r.estrategia || []).map((n) => [srv(n), (r.saidas || []).includes(n) ? [' ', etiqueta(t('saída'), 'atencao')] : null, ' '])) },
            ],
            linhas: v.robos || [],
            porPagina: 100,
          }).no,
          el('p', { class: 'fraco pequeno' }, t('Período de partida: '), srv(spec.inicio), ' – ', srv(spec.fim), ' · ', t('Ativo: '), srv(spec.simbolo)),
        ),
        el(
          'div',
          { class: 'cartao' },
          el('h2', {}, t('Nova bateria')),
          el('div', { class: 'linha' }, campo(t('Bateria'), nova), campo(t('Modo da otimização'), modo), noPartes),
          el('div', { class: 'linha' }, campo(t('Início'), inicio), campo(t('Fim'), fim), campo(t('Modelo de ticks'), modelo), campo(t('Depósito'), deposito)),
          el('p', { class: 'fraco pequeno' }, t('Datas, modelo e depósito vazios: os do teste de cada robô.')),
          el('h3', {}, t('Parâmetros da estratégia de cada robô')),
          el('div', { class: 'linha' }, campo(t('Faixas'), regra), campo(t('Meia largura (%)'), pct), campo(t('Valores na faixa'), nvalores)),
          el('h3', {}, t('Parâmetros que todos os robôs têm')),
          tabela({
            colunas: [
              { titulo: t('Otimizar'), valor: (c) => c.marca },
              { titulo: t('Parâmetro'), valor: (c) => el('span', {}, srv(c.nome), c.saida ? [' ', etiqueta(t('saída'), 'atencao')] : null) },
              { titulo: t('De'), valor: (c) => c.f.de },
              { titulo: t('Passo'), valor: (c) => c.f.passo },
              { titulo: t('Até'), valor: (c) => c.f.ate },
              { titulo: t('Etapa'), valor: (c) => c.etapa },
            ],
            linhas: comuns,
            porPagina: 200,
            vazio: t('Nenhum parâmetro numérico é comum a todos os robôs.'),
          }).no,
        ),
        el(
          'div',
          { class: 'cartao linha' },
          botao(t('Prévia'), async () => {
            const r = await enviar('/api/novo/varios/previa', pedido());
            trocar(
              area,
              aviso(
                'info',
                el('div', {}, t('Otimizações: '), el('strong', { id: 'previa-testes' }, int(r.testes)), ' · ', t('maior número de combinações: '), int(r.combinacoes_max),
                  r.partes ? [' · ', t('etapas: '), int(r.n_etapas)] : null),
                tabela({
                  colunas: [
                    { titulo: t('Robô'), valor: (x) => srv(x.robo) },
                    { titulo: t('Combinações'), valor: (x) => int(x.combinacoes), num: true },
                    { titulo: t('Parâmetros da estratégia'), valor: (x) => srv((x.estrategia || []).join(', ')) },
                    { titulo: t('Etapas'), valor: (x) => el('ul', { class: 'lista pequeno' }, (x.etapas || []).map((e) => el('li', {}, t('Etapa '), int(e.n), ': ', srv((e.params || []).join(', ')), ' · ', plural(e.combinacoes, k('{n} combinação|{n} combinações'))))) },
                  ],
                  linhas: r.por_robo || [],
                  porPagina: 100,
                }).no,
              ),
            );
          }, { area, classe: 'leve', acao: 'previa' }),
          botao(t('Mandar para a fila'), async () => {
            const r = await enviar('/api/novo/varios/enviar', pedido());
            trocar(area, relatoNaFila(r, r.n_etapas ? [' · ', t('etapas: '), int(r.n_etapas)] : null));
          }, { area, acao: 'enviar' }),
        ),
        area,
      );
      const ajustar = () => {
        const em = regra.value === 'em_volta';
        pct.disabled = !em;
        nvalores.disabled = !em;
        for (const c of comuns) c.etapa.disabled = !partes.checked;
      };
      regra.addEventListener('change', ajustar);
      partes.addEventListener('change', ajustar);
      ajustar();
    }
  },
};
