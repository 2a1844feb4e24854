// Corvath: what the companion robot that guards the live accounts writes
// (accounts, robots, journal, running instances), its three actions (release
// a blocked robot, change a robot's limit multiple, unlock the account),
// each confirmed on this page before it is sent with "confirmado" true, and
// the robots' limits suggested from the best approved backtests.
import { t, k, num, int, lerNumero, dataHora, plural } from '../i18n.js';
import { ler, enviar } from '../api.js';
import { el, srv, trocar, aviso, botao, tabela, etiqueta, perguntar, janela, mostrarErro } from '../dom.js';
import { cabecalho } from './comum.js';

const ESTADO_ROBO = { ok: [k('ok'), 'ok'], atencao: [k('atenção'), 'atencao'], bloqueado: [k('bloqueado'), 'ruim'] };
const ESTADO_INSTANCIA = { principal: [k('principal'), 'ok'], observando: [k('observando'), 'info'], parado: [k('parado'), 'neutra'] };

function rotulo(mapa, v) {
  const [r, cls] = mapa[v] ?? [null, 'neutra'];
  return etiqueta(r ? t(r) : String(v ?? '—'), cls);
}

export default {
  id: 'corvath',
  titulo: k('Corvath'),

  async montar(raiz) {
    const msgs = cabecalho(raiz, t('Corvath'));
    const corpo = el('div');
    raiz.append(corpo);

    async function acao(login, corpoAcao, pergunta) {
      if (!(await perguntar(pergunta, { sim: t('Enviar ao Corvath') }))) return;
      const r = await enviar('/api/corvath/acao', { confirmado: true, conta: login, ...corpoAcao });
      const tipo = r.ok === true ? 'ok' : r.ok === false ? 'erro' : 'atencao';
      trocar(msgs, aviso(tipo, r.ok === null ? t('Sem resposta ainda: ') : null, srv(r.mensagem), el('span', { class: 'fraco pequeno' }, ' · ', srv(r.id))));
      await desenhar();
    }

    async function diario(login) {
      const r = await ler('/api/corvath/diario', { conta: login });
      janela([
        el('h2', {}, t('Diário da conta'), ' ', srv(login)),
        tabela({
          colunas: [
            { titulo: t('Data'), valor: (l) => srv(l[0]) },
            { titulo: t('Nível'), valor: (l) => srv(l[1]) },
            { titulo: t('Robô (magic)'), valor: (l) => srv(l[2]) },
            { titulo: t('Mensagem'), valor: (l) => srv(l[3], 'div') },
          ],
          linhas: (r.linhas || []).slice().reverse(),
          porPagina: 50,
          vazio: t('O diário desta conta está vazio.'),
        }).no,
      ]).caixa.dataset.diario = login;
    }

    async function limites(login) {
      const r = await ler('/api/corvath/sugestoes', { conta: login });
      const area = el('div');
      let atuais = r.atuais || [];
      // A robot whose inputs hold no magic number (or no lot) takes the one
      // the account's limits file already gives it under its name.
      const gravados = new Map(atuais.map((x) => [String(x.nome ?? '').toLowerCase(), x]));
      const linhas = (r.sugestoes || []).map((s) => {
        const gravado = gravados.get(String(s.robo ?? '').toLowerCase()) || {};
        const magic = String(s.magic ?? '') || String(gravado.magic ?? '');
        const lote = s.lote_ref ?? gravado.lote_ref ?? '';
        const l = {
          s,
          // Only a row with a magic number starts marked: the others need one typed first.
          marca: el('input', { type: 'checkbox', checked: magic !== '', dataset: { marca: s.robo ?? '' } }),
          magic: el('input', { type: 'text', class: 'curto', value: magic, dataset: { campo: 'magic' } }),
          dd: el('input', { type: 'text', class: 'curto', value: s.dd_ref ?? '', dataset: { campo: 'dd_ref' } }),
          lote: el('input', { type: 'text', class: 'curto', value: lote, dataset: { campo: 'lote_ref' } }),
          max: el('input', { type: 'text', class: 'curto', value: '', dataset: { campo: 'lote_max' } }),
        };
        // Typing a magic number marks the row.
        l.magic.addEventListener('input', () => {
          if (l.magic.value.trim() !== '') l.marca.checked = true;
          contar();
        });
        l.marca.addEventListener('change', contar);
        return l;
      });
      const valorOuTexto = (c) => {
        const n = lerNumero(c.value);
        return n === null ? '' : Number.isNaN(n) ? c.value : n;
      };
      // What a marked row lacks before it can be written, or null.
      const falta = (l) => {
        if (!/^\d{1,19}$/.test(l.magic.value.trim())) return t('sem número mágico');
        const dd = lerNumero(l.dd.value);
        const lote = lerNumero(l.lote.value);
        const max = lerNumero(l.max.value);
        if (dd === null || Number.isNaN(dd) || !(dd > 0)) return t('sem DD de referência maior que zero');
        if (lote === null || Number.isNaN(lote) || !(lote > 0)) return t('sem lote de referência maior que zero');
        if (max !== null && (Number.isNaN(max) || max < 0)) return t('lote máximo inválido');
        return null;
      };
      const contagemMarcados = el('span', { class: 'fraco', id: 'marcados-limites' });
      function contar() {
        trocar(contagemMarcados, t('Marcados: '), int(linhas.filter((l) => l.marca.checked).length), t(' de '), int(linhas.length));
      }
      const marcarTodos = (sim) => () => {
        for (const l of linhas) l.marca.checked = sim;
        contar();
      };
      contar();
      const lugarAtuais = el('div', { dataset: { atuais: '' } });
      function desenharAtuais() {
        trocar(lugarAtuais, atuais.length
          ? [el('h3', {}, t('Limites gravados agora')),
              tabela({
                colunas: [
                  { titulo: t('Magic'), valor: (x) => srv(x.magic) },
                  { titulo: t('DD de referência'), valor: (x) => srv(x.dd_ref) },
                  { titulo: t('Lote de referência'), valor: (x) => srv(x.lote_ref) },
                  { titulo: t('Lote máximo'), valor: (x) => srv(x.lote_max) },
                  { titulo: t('Nome'), valor: (x) => srv(x.nome) },
                ],
                linhas: atuais,
                porPagina: 100,
              }).no]
          : []);
      }
      desenharAtuais();
      janela([
        el('h2', {}, t('Limites dos robôs pelos backtests'), ' · ', srv(login)),
        el('p', { class: 'fraco pequeno' }, t('O DD de referência vem do melhor teste aprovado de cada robô; o Corvath deriva dele o limite de cada robô.')),
        el('div', { class: 'linha' },
          botao(t('Marcar todos'), marcarTodos(true), { classe: 'mini leve', acao: 'marcar-todos' }),
          botao(t('Desmarcar todos'), marcarTodos(false), { classe: 'mini leve', acao: 'desmarcar-todos' }),
          contagemMarcados),
        tabela({
          colunas: [
            { titulo: t('Gravar'), valor: (l) => l.marca },
            { titulo: t('Robô'), valor: (l) => el('span', {}, srv(l.s.robo), el('div', { class: 'fraco pequeno' }, srv(l.s.simbolo), ' · ', srv(l.s.teste))) },
            { titulo: t('Magic'), valor: (l) => el('span', {}, l.magic, l.s.magic_do_robo || l.magic.value ? null : el('div', { class: 'fraco pequeno' }, t('digite o magic'))) },
            { titulo: t('DD de referência'), valor: (l) => l.dd },
            { titulo: t('Lote de referência'), valor: (l) => l.lote },
            { titulo: t('Lote máximo (vazio: sem limite)'), valor: (l) => l.max },
          ],
          linhas,
          porPagina: 100,
          vazio: t('Nenhum robô aprovado no seu filtro para sugerir.'),
        }).no,
        lugarAtuais,
        botao(t('Gravar os limites'), async () => {
          // The complete marked rows are written; the marked rows that lack
          // something are named, with what they lack.
          const marcadas = linhas.filter((l) => l.marca.checked);
          const puladas = [];
          const completas = [];
          for (const l of marcadas) {
            const f = falta(l);
            if (f) puladas.push([l, f]);
            else completas.push(l);
          }
          const nomesPulados = puladas.length
            ? el('div', { dataset: { puladas: String(puladas.length) } },
                t('Não gravados, por estarem incompletos: '), plural(puladas.length, k('{n} robô|{n} robôs')),
                el('ul', { class: 'lista pequeno' }, puladas.slice(0, 20).map(([l, f]) => el('li', { dataset: { pulado: l.s.robo ?? '' } }, srv(l.s.robo), ' · ', f))),
                puladas.length > 20 ? el('div', { class: 'pequeno' }, t(' e mais '), int(puladas.length - 20)) : null)
            : null;
          if (!completas.length) {
            trocar(area, aviso('erro', marcadas.length ? t('Nenhum robô marcado está completo: digite o número mágico (e o DD e o lote, quando faltarem) dos robôs que esta conta roda.') : t('Marque os robôs que esta conta roda.'), nomesPulados));
            return;
          }
          // The file is replaced whole: limits written before for robots not
          // written now leave it, so the trader is asked first.
          const gravando = new Set(completas.map((l) => l.magic.value.trim()));
          const saem = atuais.filter((x) => !gravando.has(String(x.magic ?? '')));
          if (saem.length && !(await perguntar([
            t('O arquivo de limites da conta é trocado inteiro. Estes limites gravados antes saem dele: '),
            el('ul', { class: 'lista pequeno' }, saem.slice(0, 20).map((x) => el('li', {}, srv(x.magic), ' · ', srv(x.nome)))),
            t('Gravar assim?'),
          ], { sim: t('Gravar os limites') }))) return;
          const corpoLimites = {
            conta: login,
            linhas: completas.map((l) => ({ magic: l.magic.value.trim(), dd_ref: valorOuTexto(l.dd), lote_ref: valorOuTexto(l.lote), lote_max: valorOuTexto(l.max), nome: l.s.robo })),
          };
          const x = await enviar('/api/corvath/limites', corpoLimites);
          trocar(area, aviso(puladas.length ? 'atencao' : 'ok', el('div', {}, t('Limites gravados: '), plural(x.robos, k('{n} robô|{n} robôs')), t(' em '), srv(x.arquivo)), nomesPulados));
          // What the file holds now, as the companion reads it.
          atuais = (await ler('/api/corvath/sugestoes', { conta: login })).atuais || [];
          desenharAtuais();
        }, { area, acao: 'gravar-limites' }),
        area,
      ]).caixa.dataset.limites = login;
    }

    function cartaoConta(c) {
      const conta = c.conta || {};
      const login = String(conta.login ?? '');
      const dia = c.dia || {};
      const trava = c.trava || {};
      return el(
        'div',
        { class: 'cartao conta', dataset: { conta: login } },
        el(
          'div',
          { class: 'linha' },
          el('h2', {}, t('Conta '), srv(login)),
          el('span', {}, srv(conta.corretora)),
          el('span', {}, t('Capital: '), num(conta.capital), ' ', srv(conta.moeda)),
          // A locked account never reads as a green "ativo".
          trava.travada ? el('span', { dataset: { situacao: 'travada' } }, etiqueta(t('conta travada'), 'ruim')) : null,
          c._parado
            ? el('span', { dataset: { situacao: 'parado' } }, etiqueta(t('sem notícia do Corvath há mais de 2 minutos'), 'atencao'))
            : trava.travada ? null : el('span', { dataset: { situacao: 'ativo' } }, etiqueta(t('ativo'), 'ok')),
          el('span', { class: 'espaco' }),
          botao(t('Diário'), () => diario(login), { area: msgs, classe: 'mini leve', acao: 'diario' }),
          botao(t('Limites pelos backtests'), () => limites(login), { area: msgs, classe: 'mini leve', acao: 'limites' }),
        ),
        el('p', {}, t('Hoje: '), num(dia.resultado), ' · ', t('perda do dia: '), num(dia.perda), ' · ', t('limite do dia: '), num(dia.limite)),
        trava.travada
          ? aviso('erro', t('Conta travada: '), srv(trava.motivo), ' ',
              botao(t('Destravar a conta'), () => acao(login, { acao: 'destravar_conta' }, [t('Destravar a conta '), srv(login), t('? O Corvath volta a deixar os robôs abrirem operações.')]), { area: msgs, classe: 'mini', acao: 'destravar' }))
          : null,
        tabela({
          colunas: [
            { titulo: t('Magic'), valor: (r) => srv(r.magic) },
            { titulo: t('Robô'), valor: (r) => el('span', {}, srv(r.nome), el('div', { class: 'fraco pequeno' }, srv(r.simbolo))) },
            { titulo: t('Situação'), valor: (r) => el('div', {}, rotulo(ESTADO_ROBO, r.estado), r.motivo ? el('div', { class: 'pequeno' }, srv(r.motivo)) : null) },
            { titulo: t('DD agora'), valor: (r) => num(r.dd_atual), num: true },
            { titulo: t('DD máximo'), valor: (r) => num(r.dd_max), num: true },
            { titulo: t('Limite'), valor: (r) => num(r.limite), num: true },
            { titulo: t('% do limite'), valor: (r) => num(r.pct_limite, 1), num: true },
            { titulo: t('Múltiplo'), valor: (r) => num(r.multiplo), num: true },
            { titulo: t('Lucro'), valor: (r) => num(r.lucro_total), num: true },
            { titulo: t('Hoje'), valor: (r) => num(r.hoje), num: true },
            {
              titulo: t('Ações'),
              valor: (r) => {
                const mult = el('input', { type: 'text', class: 'curto', placeholder: t('ex.: 1,5'), dataset: { multiplo: String(r.magic) } });
                return el(
                  'div',
                  { class: 'linha', dataset: { magic: String(r.magic) } },
                  r.estado === 'bloqueado'
                    ? botao(t('Liberar'), () => acao(login, { acao: 'liberar', magic: r.magic }, [t('Liberar o robô '), srv(r.nome), ' (', srv(r.magic), t(') na conta '), srv(login), t('? Ele volta a poder abrir operações.')]), { area: msgs, classe: 'mini', acao: 'liberar' })
                    : null,
                  mult,
                  botao(t('Mudar o múltiplo'), () => {
                    const n = lerNumero(mult.value);
                    const valor = n === null ? null : Number.isNaN(n) ? mult.value : n;
                    return acao(login, { acao: 'multiplo', magic: r.magic, valor }, [t('Mudar o múltiplo do limite do robô '), srv(r.nome), ' (', srv(r.magic), t(') para '), srv(mult.value || '—'), '?']);
                  }, { area: msgs, classe: 'mini leve', acao: 'multiplo' }),
                );
              },
            },
          ],
          linhas: c.robos || [],
          porPagina: 50,
        }).no,
      );
    }

    async function desenhar() {
      let d;
      try {
        d = await ler('/api/corvath');
      } catch (e) {
        mostrarErro(msgs, e);
        return;
      }
      trocar(
        corpo,
        el('p', { class: 'fraco pequeno' }, t('Pasta do Corvath: '), srv(d.pasta)),
        (d.contas || []).length ? (d.contas || []).map(cartaoConta) : aviso('info', t('Nenhuma conta do Corvath nesta pasta. O Corvath roda nos seus MT5 do dia a dia e escreve aqui.')),
        el(
          'div',
          { class: 'cartao' },
          el('h2', {}, t('Onde o Corvath está rodando')),
          tabela({
            colunas: [
              { titulo: t('Conta'), valor: (i) => srv(i.conta) },
              { titulo: t('Corretora'), valor: (i) => srv(i.corretora) },
              { titulo: t('MT5'), valor: (i) => srv(i.mt5) },
              { titulo: t('Gráfico'), valor: (i) => srv(i.grafico) },
              // The companion writes these as seconds since the epoch.
              { titulo: t('Desde'), valor: (i) => dataHora(i.inicio) },
              { titulo: t('Visto'), valor: (i) => dataHora(i.visto) },
              { titulo: t('Situação'), valor: (i) => rotulo(ESTADO_INSTANCIA, i.estado) },
            ],
            linhas: d.instancias || [],
            porPagina: 50,
            vazio: t('Nenhuma instância do Corvath vista.'),
          }).no,
        ),
      );
    }
    await desenhar();
  },
};
