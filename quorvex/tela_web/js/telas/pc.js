// "Meu PC": what the PC offers and what the agent does with it, the settings
// the screen may change, the throughput diagnosis, and the clean-up of old
// tester files in the test terminals.
import { t, k, num, int } from '../i18n.js';
import { ler, enviar } from '../api.js';
import { el, srv, trocar, aviso, botao, escolha, campo, tabela, etiqueta, perguntar, pares } from '../dom.js';
import { cabecalho, tabelaObjeto, valor } from './comum.js';

/** The editable settings in their order, with the page's name and control. */
const AJUSTES = [
  ['modo', k('Modo do agente'), 'escolha', [['auto', k('automático')], ['mcp', k('MCP do MT5')], ['classico', k('clássico')]]],
  ['quantos', k('Quantos MT5 de teste ao mesmo tempo'), 'quantos'],
  ['cpu_max_pct', k('Uso máximo do processador (%)'), 'numero'],
  ['timeout_min', k('Tempo máximo de um teste (min)'), 'numero'],
  ['espaco_minimo_gb', k('Espaço livre mínimo no disco (GB)'), 'numero'],
  ['reserva_piso_gb', k('Memória guardada para você, no mínimo (GB)'), 'numero'],
  ['reserva_pct', k('Memória guardada para você (% do total)'), 'numero'],
  ['limpeza_automatica', k('Limpar arquivos velhos ao começar'), 'sim_nao'],
  ['avisos_na_tela', k('Mostrar avisos em janelas'), 'sim_nao'],
  ['ticks_automatico', k('Retestar os aprovados em ticks reais sozinho'), 'sim_nao'],
  ['ia_modelo', k('Modelo da IA local'), 'modelo'],
];

export default {
  id: 'pc',
  titulo: k('Meu PC'),

  async montar(raiz) {
    const msgs = cabecalho(raiz, t('Meu PC'));
    const corpo = el('div');
    raiz.append(corpo);
    const ok = (...p) => trocar(msgs, aviso('ok', ...p));

    async function desenhar() {
      const d = await ler('/api/pc');
      const p = d.pc || {};
      const cfg = d.config || {};
      const controles = new Map();
      const linhasAjuste = AJUSTES.map(([chave, rotulo, tipo, opcoes]) => {
        const atual = cfg[chave];
        let c;
        if (tipo === 'escolha') c = escolha(opcoes.map(([v, r]) => [v, t(r)]), atual, { dataset: { ajuste: chave } });
        else if (tipo === 'sim_nao') c = escolha([['true', t('sim')], ['false', t('não')]], String(!!atual), { dataset: { ajuste: chave } });
        else if (tipo === 'modelo') {
          c = el('input', { type: 'text', list: 'ia-modelos', value: atual ?? '', dataset: { ajuste: chave } });
        } else c = el('input', { type: 'text', class: 'curto', value: atual ?? '', dataset: { ajuste: chave } });
        controles.set(chave, { c, tipo, inicial: c.value });
        return campo(t(rotulo), c);
      });
      const mudancas = () => {
        const m = {};
        for (const [chave, { c, tipo, inicial }] of controles) {
          if (c.value === inicial) continue;
          if (tipo === 'sim_nao') m[chave] = c.value === 'true';
          else m[chave] = c.value;
        }
        return m;
      };

      trocar(
        corpo,
        el(
          'div',
          { class: 'cartao' },
          el('h2', {}, t('Este PC')),
          el(
            'div',
            { class: 'grade' },
            el('div', {}, t('Núcleos: '), int(p.nucleos_fisicos), t(' físicos, '), int(p.nucleos_logicos), t(' lógicos')),
            el('div', {}, t('Memória: '), num(p.memoria_total_gb, 1), t(' GB'), ' · ', t('livre '), num(p.memoria_livre_gb, 1), t(' GB')),
            el('div', {}, t('Memória guardada para você: '), num(p.reserva_gb, 1), t(' GB')),
            el('div', {}, t('MT5 de teste sugeridos para este PC: '), int(p.sugerido_pelo_pc)),
            el('div', {}, t('Disco livre: '), p.disco_livre_gb === null || p.disco_livre_gb === undefined ? '—' : [num(p.disco_livre_gb, 1), t(' GB')]),
            el('div', {}, t('Agente: '), d.agente && d.agente.rodando ? etiqueta(t('Rodando'), 'ok') : etiqueta(t('Parado'), 'neutra')),
          ),
          el('h3', {}, t('MT5 de teste configurados')),
          tabela({
            colunas: [
              { titulo: t('Pasta'), valor: (x) => srv(x.pasta) },
              { titulo: t('Existe'), valor: (x) => (x.existe ? etiqueta(t('sim'), 'ok') : etiqueta(t('não'), 'ruim')) },
            ],
            linhas: d.terminais || [],
            porPagina: 50,
            vazio: t('Nenhum MT5 de teste configurado: prepare-os em Preparar MT5.'),
          }).no,
          d.versao_mt5 ? el('p', { class: 'fraco' }, t('Versão do MT5 vista por último: '), valor(d.versao_mt5.build), ' · ', srv(d.versao_mt5.quando)) : null,
        ),
        el(
          'div',
          { class: 'cartao', id: 'ajustes' },
          el('h2', {}, t('Configurações')),
          el('datalist', { id: 'ia-modelos' }, (d.ia_modelos || []).map((m) => el('option', { value: m }))),
          el('div', { class: 'grade' }, linhasAjuste),
          el(
            'div',
            { class: 'linha' },
            botao(t('Salvar as configurações'), async () => {
              const r = await enviar('/api/pc/config', { config: mudancas() });
              ok(
                t('Salvo: '), srv(Object.entries(r.salvo || {}).map(([k, v]) => `${k} = ${v}`).join(', ')),
                r.agente_rodando ? el('div', {}, t('O agente está rodando: ele usa as novas configurações quando começar de novo.')) : null,
              );
              await desenhar();
            }, { area: msgs, acao: 'salvar' }),
            (d.ia_modelos || []).length ? el('span', { class: 'fraco pequeno' }, t('Modelos na IA local: '), srv(d.ia_modelos.join(', '))) : el('span', { class: 'fraco pequeno' }, t('A IA local (Ollama) não respondeu.')),
          ),
        ),
        el(
          'div',
          { class: 'cartao', id: 'diagnostico' },
          el('h2', {}, t('Diagnóstico de velocidade')),
          el('p', { class: 'fraco pequeno' }, t('Mede quantos MT5 de teste juntos rendem mais neste PC. Precisa do agente parado e de alguns minutos.')),
          d.diagnostico ? tabelaObjeto(d.diagnostico) : el('p', { class: 'fraco' }, t('Nenhum diagnóstico feito ainda.')),
          botao(t('Rodar o diagnóstico'), async () => {
            const r = await enviar('/api/pc/diagnostico');
            ok(srv(r.mensagem));
          }, { area: msgs, acao: 'diagnostico' }),
        ),
        Object.keys(d.consumo || {}).length
          ? el('div', { class: 'cartao' }, el('h2', {}, t('Memória medida por tipo de teste')),
              tabela({
                colunas: [
                  { titulo: t('Tipo de teste'), valor: (x) => srv(x[0]) },
                  { titulo: t('GB'), valor: (x) => valor(x[1] && x[1].gb), num: true },
                  { titulo: t('Medições'), valor: (x) => valor(x[1] && x[1].n), num: true },
                ],
                linhas: Object.entries(d.consumo),
                porPagina: 50,
              }).no)
          : null,
        await blocoLimpeza(),
      );
    }

    async function blocoLimpeza() {
      const area = el('div', { id: 'limpeza-previa' });
      const mostrar = (x) =>
        trocar(
          area,
          el('p', {}, t('Arquivos velhos para apagar: '), el('strong', { id: 'arquivos-velhos' }, int(x.arquivos)), ' · ', num(x.gb, 2), t(' GB')),
          (x.por_motivo || []).length ? pares(x.por_motivo.map((m) => [srv(m.motivo), [num(m.gb, 2), t(' GB')]])) : null,
        );
      try {
        mostrar(await ler('/api/pc/limpeza'));
      } catch (e) {
        trocar(area, aviso('erro', srv(e.message)));
      }
      return el(
        'div',
        { class: 'cartao', id: 'limpeza' },
        el('h2', {}, t('Limpeza dos MT5 de teste')),
        el('p', { class: 'fraco pequeno' }, t('Só logs, caches e relatórios velhos do testador: histórico de preços, robôs e resultados nunca são apagados.')),
        area,
        botao(t('Limpar agora'), async () => {
          if (!(await perguntar(t('Apagar agora os arquivos velhos do testador nos MT5 de teste?'), { sim: t('Limpar') }))) return;
          const r = await enviar('/api/pc/limpar');
          ok(t('Apagados: '), int(r.arquivos), t(' arquivos, '), num(r.gb, 2), t(' GB'));
          mostrar(await ler('/api/pc/limpeza'));
        }, { area: msgs, acao: 'limpar' }),
      );
    }
    await desenhar();
  },
};
