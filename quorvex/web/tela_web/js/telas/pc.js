// "Meu PC": what the PC offers and what the agent does with it, the settings
// the screen may change, the throughput diagnosis, and the clean-up of old
// tester files in the test terminals. Settings are named by their labels,
// never by their keys, also in the service's refusals.
import { t, k, num, int } from '../i18n.js';
import { ler, enviar, ErroApi } from '../api.js';
import { el, srv, trocar, aviso, aVista, botao, escolha, campo, tabela, etiqueta, perguntar, pares } from '../dom.js';
import { cabecalho, valor } from './comum.js';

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

const ROTULO = new Map(AJUSTES.map(([chave, rotulo]) => [chave, rotulo]));

/** A setting's value as the screen shows it: yes/no and choices by their labels. */
function valorAjuste(chave, v) {
  const def = AJUSTES.find(([c]) => c === chave);
  if (def && def[2] === 'sim_nao') return v ? t('sim') : t('não');
  if (def && def[2] === 'escolha') {
    const op = def[3].find(([x]) => x === v);
    if (op) return t(op[1]);
  }
  if (typeof v === 'number') return num(v, Number.isInteger(v) ? 0 : 1);
  return srv(v);
}

/**
 * A refusal of the settings save, with the setting named by its label and
 * the rule it broke in the page's words (the service names the key:
 * "cpu_max_pct: entre 10 e 100"). A sentence of another form keeps its
 * text, the key replaced by the label.
 */
export function recusaAjuste(mensagem) {
  const m = String(mensagem ?? '');
  const quantos = /^quantos MT5: (.*)$/.exec(m);
  if (quantos) {
    const faixa = /^de 1 a (\d+)/.exec(quantos[1]);
    return [
      t(ROTULO.get('quantos')), ': ',
      faixa ? [t('de 1 a '), int(Number(faixa[1])), t(' (os MT5 de teste preparados)')] : t("use 'auto' ou um número inteiro"),
    ];
  }
  if (m === 'modelo da IA invalido') return [t(ROTULO.get('ia_modelo')), ': ', t('nome de modelo inválido')];
  const d = /^([a-z_]+): (.*)$/.exec(m);
  if (!d || !ROTULO.has(d[1])) return srv(m);
  const nome = t(ROTULO.get(d[1]));
  const resto = d[2];
  const entre = /^entre (-?[\d.]+) e (-?[\d.]+)$/.exec(resto);
  if (entre) return [nome, ': ', t('use um número entre '), num(Number(entre[1]), 0), t(' e '), num(Number(entre[2]), 0)];
  if (resto === 'tem que ser numero') return [nome, ': ', t('tem que ser um número')];
  if (resto === 'sim ou nao') return [nome, ': ', t('escolha sim ou não')];
  if (resto.startsWith('escolha entre ')) {
    const def = AJUSTES.find(([c]) => c === d[1]);
    const nomes = def && def[3] ? def[3].map(([, r]) => t(r)).join(', ') : resto.slice('escolha entre '.length);
    return [nome, ': ', t('escolha entre '), nomes];
  }
  return [nome, ': ', srv(resto)];
}

/** What the agent's load of agente.json asks of a value ("deve ser ..."), in the page's words. */
const REGRAS = {
  'um numero': k('tem que ser um número'),
  'um numero finito': k('tem que ser um número finito'),
  'maior que 0': k('tem que ser maior que 0'),
  'true ou false': k('escolha sim ou não'),
  'um texto': k('tem que ser um texto'),
  'um numero inteiro': k('tem que ser um número inteiro'),
  'uma lista de pastas': k('tem que ser uma lista de pastas'),
  '"auto" ou um numero': k("use 'auto' ou um número"),
};

/**
 * Why the agent does not start with agente.json as it is (the board's
 * `recusa_config`: "agente.json: timeout_min deve ser maior que 0, veio 0"),
 * in the page's words: the setting by its label (a setting this screen does
 * not edit by its key), the rule, the value as written, and where to mend
 * it. A sentence of another form (bad JSON, an unknown key) keeps its text.
 * Returns [pieces, the key of the refused setting or null].
 */
export function recusaDoArquivo(mensagem) {
  const m = String(mensagem ?? '');
  const d = /^agente\.json: ([a-z_]+) deve ser (.+), veio ([\s\S]*)$/.exec(m);
  const inicio = t('O agente não começa com o agente.json como está: ');
  if (!d) return [[inicio, srv(m)], null];
  const [, chave, regra, veio] = d;
  const editavel = ROTULO.has(chave);
  return [
    [
      inicio,
      editavel ? t(ROTULO.get(chave)) : srv(chave), ': ',
      REGRAS[regra] ? t(REGRAS[regra]) : srv(regra),
      t(' (está escrito '), srv(veio), ')',
      el('div', {}, editavel ? t('Corrija abaixo e salve.') : t('Corrija no arquivo agente.json.')),
    ],
    editavel ? chave : null,
  ];
}

const TIPOS = { ticks: k('em ticks'), barras: k('em barras'), teste: k('teste'), otimizacao: k('otimização') };

/** A kind of test of the memory measurements ("eurusd|ticks|teste") in words. */
function tipoDeTeste(chave) {
  const [simbolo, ...resto] = String(chave ?? '').split('|');
  if (resto.length !== 2 || !resto.every((x) => TIPOS[x])) return srv(chave);
  return [srv(simbolo.toUpperCase()), ' · ', t(TIPOS[resto[1]]), ' ', t(TIPOS[resto[0]])];
}

/** The last throughput diagnosis (dados/diagnostico.json) in words and a table of its steps. */
function blocoDiagnostico(x) {
  if (!x || typeof x !== 'object') return el('p', { class: 'fraco' }, t('Nenhum diagnóstico feito ainda.'));
  const ou = (v, f) => (v === null || v === undefined ? '—' : f(v));
  return el(
    'div',
    { id: 'diagnostico-feito' },
    pares([
      [t('Feito em'), ou(x.data, srv)],
      [t('MT5 de teste recomendados'), ou(x.recomendado, (v) => el('strong', {}, int(v)))],
      [t('Sugeridos pela capacidade do PC'), ou(x.sugerido_pelo_pc, int)],
      [t('Núcleos físicos'), ou(x.nucleos, int)],
      [t('Memória'), ou(x.memoria_gb, (v) => [num(v, 1), t(' GB')])],
      [t('Disco livre'), ou(x.disco_livre_gb, (v) => [num(v, 1), t(' GB')])],
      [t('Internet'), 'internet' in x ? (x.internet ? etiqueta(t('sim'), 'ok') : etiqueta(t('não'), 'ruim')) : '—'],
    ]),
    Array.isArray(x.passos) && x.passos.length
      ? tabela({
          colunas: [
            { titulo: t('MT5 juntos'), valor: (p) => int(p.mt5), num: true },
            { titulo: t('Testes'), valor: (p) => int(p.testes), num: true },
            { titulo: t('Feitos'), valor: (p) => int(p.feitos), num: true },
            { titulo: t('Falhos'), valor: (p) => int(p.falhos), num: true },
            { titulo: t('Minutos'), valor: (p) => num(p.minutos, 2), num: true },
            { titulo: t('Testes por minuto'), valor: (p) => num(p.testes_por_min, 2), num: true },
            { titulo: t('Mediana por teste (s)'), valor: (p) => num(p.seg_mediano, 1), num: true },
            { titulo: t('Menor memória livre (%)'), valor: (p) => num(p.memoria_livre_min_pct, 1), num: true },
            { titulo: t('Medição válida'), valor: (p) => (p.valido === false ? etiqueta(t('não'), 'ruim') : etiqueta(t('sim'), 'ok')) },
            { titulo: t('Por que parou de subir'), valor: (p) => (p.motivo_parada ? srv(p.motivo_parada) : '') },
          ],
          linhas: x.passos,
          porPagina: 50,
        }).no
      : null,
    Array.isArray(x.avisos) && x.avisos.length ? el('ul', { class: 'lista' }, x.avisos.map((a) => el('li', {}, srv(a)))) : null,
  );
}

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
      let recusa = null;
      if (d.recusa_config) {
        const [pecas, chave] = recusaDoArquivo(d.recusa_config);
        recusa = aviso('erro', ...pecas);
        recusa.id = 'recusa-config';
        if (chave) controles.get(chave).c.classList.add('invalido');
      }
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
          recusa,
          el('datalist', { id: 'ia-modelos' }, (d.ia_modelos || []).map((m) => el('option', { value: m }))),
          el('div', { class: 'grade' }, linhasAjuste),
          el(
            'div',
            { class: 'linha' },
            botao(t('Salvar as configurações'), async () => {
              let r;
              try {
                r = await enviar('/api/pc/config', { config: mudancas() });
              } catch (e) {
                if (!(e instanceof ErroApi) || e.status !== 400) throw e;
                // The refused setting is marked where it is typed.
                const chave = /^([a-z_]+):/.exec(e.message)?.[1] ?? (e.message.startsWith('quantos MT5') ? 'quantos' : null);
                const c = chave && controles.get(chave);
                if (c) c.c.classList.add('invalido');
                trocar(msgs, aviso('erro', recusaAjuste(e.message)));
                aVista(msgs);
                return;
              }
              ok(
                t('Salvo: '),
                Object.entries(r.salvo || {}).map(([chave, v], i) => [i ? ', ' : '', ROTULO.has(chave) ? t(ROTULO.get(chave)) : srv(chave), ' = ', valorAjuste(chave, v)]),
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
          blocoDiagnostico(d.diagnostico),
          botao(t('Rodar o diagnóstico'), async () => {
            const r = await enviar('/api/pc/diagnostico');
            ok(srv(r.mensagem));
          }, { area: msgs, acao: 'diagnostico' }),
        ),
        Object.keys(d.consumo || {}).length
          ? el('div', { class: 'cartao' }, el('h2', {}, t('Memória medida por tipo de teste')),
              tabela({
                colunas: [
                  { titulo: t('Tipo de teste'), valor: (x) => tipoDeTeste(x[0]) },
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
