// "Meus robôs": the robots of the test terminals. Upload .ex5 and .mq5 files
// (read in the browser as base64, one file per request so the progress
// shows), copy a robot to the terminals that miss it, test the marked robots
// as a new battery, remove them to the robot trash (asking first about their
// tests still in the queue), restore or empty the trash, recompile kept
// sources, and see the inputs read from a source.
import { t, k, num, int, dataHora, duracao, lerNumero, plural } from '../i18n.js';
import { ler, enviar } from '../api.js';
import { el, srv, trocar, aviso, botao, caixa, escolha, campo, tabela, etiqueta, perguntar, janela, pares } from '../dom.js';
import { opcoesModelo, cabecalho } from './comum.js';
import { relatoNaFila } from './relato_fila.js';

/** A file's bytes as base64, read in the browser. */
export function base64(arquivo) {
  return new Promise((resolve, reject) => {
    const leitor = new FileReader();
    leitor.onerror = () => reject(leitor.error);
    leitor.onload = () => {
      const s = String(leitor.result);
      resolve(s.slice(s.indexOf(',') + 1));
    };
    leitor.readAsDataURL(arquivo);
  });
}

function dias(inicio, fim) {
  const a = Date.parse(String(inicio).replaceAll('.', '-'));
  const b = Date.parse(String(fim).replaceAll('.', '-'));
  return Number.isFinite(a) && Number.isFinite(b) && b > a ? (b - a) / 86400000 : null;
}

async function abrirParametros(rel) {
  const r = await ler('/api/robos/parametros', { robo: rel });
  if (!r.achou) {
    janela([el('h2', {}, t('Parâmetros'), ' · ', srv(r.robo)), aviso('info', t('Sem parâmetros guardados: eles só são lidos de um código .mq5 enviado por aqui.'))]);
    return;
  }
  const sqx = r.sqx || null;
  janela([
    el('h2', {}, t('Parâmetros'), ' · ', srv(r.robo)),
    el('p', { class: 'fraco' }, t('Código: '), srv(r.fonte), ' · ', t('lido em '), srv(r.lido_em)),
    sqx ? pares([[t('Ativo'), srv(sqx.simbolo)], [t('Período'), srv(sqx.periodo)], [t('Início'), srv(sqx.inicio)], [t('Fim'), srv(sqx.fim)]]) : null,
    tabela({
      colunas: [
        { titulo: t('Nome'), valor: (p) => srv(p.nome) },
        { titulo: t('Tipo'), valor: (p) => srv(p.tipo) },
        { titulo: t('Valor'), valor: (p) => srv(p.valor) },
        { titulo: t('Grupo'), valor: (p) => ({ entrada: t('entrada'), saida: t('saída'), geral: t('geral') }[p.grupo] ?? srv(p.grupo)) },
        { titulo: t('Comentário'), valor: (p) => srv(p.comentario) },
      ],
      linhas: r.parametros || [],
      porPagina: 100,
    }).no,
  ]);
}

export default {
  id: 'robos',
  titulo: k('Meus robôs'),

  async montar(raiz) {
    const msgs = cabecalho(raiz, t('Meus robôs'));
    const corpo = el('div');
    raiz.append(corpo);
    const marcados = new Set();
    const ok = (...p) => trocar(msgs, aviso('ok', ...p));

    async function desenhar() {
      const d = await ler('/api/robos');
      const rels = new Set((d.robos || []).map((r) => r.rel));
      for (const r of [...marcados]) if (!rels.has(r)) marcados.delete(r);

      // ---- upload
      const arquivos = el('input', { type: 'file', id: 'arquivos', multiple: true, accept: '.ex5,.mq5' });
      const pasta = el('input', { type: 'text', id: 'pasta', value: d.pasta_novos || '' });
      const { no: noSubst, caixa: substituir } = caixa(t('substituir um robô que já existe com o mesmo nome'), { id: 'substituir' });
      const andamento = el('div', { id: 'envio' });
      const enviarArquivos = async () => {
        const lista = [...arquivos.files];
        if (!lista.length) {
          trocar(andamento, aviso('atencao', t('Escolha os arquivos .ex5 ou .mq5 primeiro.')));
          return;
        }
        const instalados = [];
        const erros = [];
        const pulados = [];
        let compilados = 0;
        let semLog = 0;
        for (const [i, arq] of lista.entries()) {
          trocar(andamento, aviso('info', t('Enviando '), int(i + 1), t(' de '), int(lista.length), ': ', srv(arq.name)));
          try {
            const r = await enviar('/api/robos/enviar', { arquivos: [{ nome: arq.name, conteudo: await base64(arq) }], pasta: pasta.value, substituir: substituir.checked });
            instalados.push(...(r.instalados || []));
            erros.push(...(r.erros || []));
            pulados.push(...(r.pulados || []));
            compilados += r.compilados || 0;
            semLog += r.sem_log_sqx || 0;
          } catch (e) {
            erros.push({ nome: arq.name, erro: e.message });
          }
        }
        const relato = el(
          'div',
          { id: 'relato-envio' },
          aviso(erros.length ? 'atencao' : 'ok',
            el('div', {}, t('Instalados em todos os MT5 de teste: '), int(instalados.length), ' · ', t('compilados: '), int(compilados),
              pulados.length ? [' · ', t('já instalados (não compilados de novo): '), int(pulados.length)] : null,
              semLog ? [' · ', t('log do SQX desligado em '), int(semLog)] : null),
            instalados.length ? el('ul', { class: 'lista' }, instalados.map((x) => el('li', {}, srv(x)))) : null,
            erros.length ? el('ul', { class: 'lista' }, erros.map((x) => el('li', { class: 'erro-envio' }, srv(x.nome), ': ', srv(x.erro)))) : null),
        );
        await desenhar();
        trocar(document.getElementById('envio') || andamento, relato);
      };

      // ---- test form
      const p = d.padrao || {};
      const bateria = el('input', { type: 'text', id: 'bateria', maxlength: '40', placeholder: t('letras, números, _ ou -') });
      const simbolo = el('input', { type: 'text', id: 'simbolo', list: 'simbolos', value: p.simbolo ?? '' });
      const simbolos = el('datalist', { id: 'simbolos' }, (d.simbolos || []).map((s) => el('option', { value: s })));
      const periodo = escolha((d.periodos || []).map((x) => [x, x]), p.periodo ?? 'H1', { id: 'periodo' });
      const inicio = el('input', { type: 'date', id: 'inicio', value: String(p.inicio ?? '').replaceAll('.', '-') });
      const fim = el('input', { type: 'date', id: 'fim', value: String(p.fim ?? '').replaceAll('.', '-') });
      const modelo = escolha(opcoesModelo(), p.modelo ?? 1, { id: 'modelo' });
      const deposito = el('input', { type: 'text', class: 'curto', id: 'deposito', value: p.deposito ?? '' });
      const alavancagem = el('input', { type: 'text', class: 'curto', id: 'alavancagem', value: p.alavancagem ?? '' });
      const arqSet = el('input', { type: 'file', id: 'set', accept: '.set' });
      const previsao = el('span', { class: 'fraco', id: 'previsao' });
      const prever = () => {
        // The server keys its figures by the symbol in lower case, as the
        // queue compares symbols: EURUSD and eurusd are the same history.
        const chave = `${modelo.value}|${simbolo.value.trim().toLowerCase()}|${periodo.value}`;
        const s = (d.seg_por_dia || {})[chave];
        const n = dias(inicio.value, fim.value);
        if (!s || !n || !marcados.size) {
          trocar(previsao, '');
          return;
        }
        trocar(previsao, t('Tempo estimado: '), duracao(s * n * marcados.size), t(' (em um MT5 de teste)'));
      };
      for (const c of [simbolo, periodo, inicio, fim, modelo]) c.addEventListener('change', prever);
      const testar = async () => {
        if (!marcados.size) {
          trocar(msgs, aviso('atencao', t('Marque os robôs na tabela primeiro.')));
          return;
        }
        // A robot missing from a test terminal would fail there: refused
        // here, in the page's language, naming the button that fixes it.
        const porRel = new Map((d.robos || []).map((r) => [String(r.rel).toLowerCase(), r]));
        const faltando = [...marcados].filter((rel) => (porRel.get(String(rel).toLowerCase())?.n ?? 0) < (d.n_terminais || 0));
        if (faltando.length) {
          trocar(msgs, aviso('erro', t('Há robôs marcados que não estão em todos os MT5 de teste (ex.: '), srv(faltando[0]),
            t('): use "Copiar para todos" na linha deles antes de testar.')));
          return;
        }
        const corpoPedido = {
          robos: [...marcados],
          bateria: bateria.value,
          simbolo: simbolo.value,
          periodo: periodo.value,
          inicio: inicio.value,
          fim: fim.value,
          modelo: Number(modelo.value),
          deposito: lerNumero(deposito.value) ?? deposito.value,
          alavancagem: lerNumero(alavancagem.value) ?? alavancagem.value,
        };
        if (arqSet.files.length) corpoPedido.set = await base64(arqSet.files[0]);
        const r = await enviar('/api/robos/testar', corpoPedido);
        trocar(msgs, relatoNaFila(r));
      };

      const remover = async () => {
        if (!marcados.size) {
          trocar(msgs, aviso('atencao', t('Marque os robôs na tabela primeiro.')));
          return;
        }
        const robos = [...marcados];
        const { testes } = await enviar('/api/robos/na_fila', { robos });
        const { no: noTirar, caixa: tirar } = caixa(t('tirar da fila os testes deles que ainda não rodaram'), { checked: true, id: 'tirar-da-fila' });
        const sim = await perguntar(
          [
            el('p', {}, t('Mandar os robôs marcados para a lixeira de robôs (em todos os MT5 de teste)?'), ' (', int(robos.length), ')'),
            testes > 0 ? el('p', {}, plural(testes, k('{n} teste da fila usa estes robôs.|{n} testes da fila usam estes robôs.')), el('div', {}, noTirar)) : null,
          ],
          { perigo: true, sim: t('Remover') },
        );
        if (!sim) return;
        const r = await enviar('/api/robos/remover', { robos, tirar_da_fila: testes > 0 && tirar.checked });
        ok(
          el('div', {}, t('Removidos: '), int((r.removidos || []).length), t(' (lote '), srv(r.lote), ')'),
          r.tirados_da_fila ? el('div', {}, t('Testes tirados da fila: '), int(r.tirados_da_fila)) : null,
          (r.presos || []).length ? el('div', {}, t('Ficaram porque têm testes na fila: '), srv(r.presos.join(', '))) : null,
          (r.nao_achados || []).length ? el('div', {}, t('Não achados: '), srv(r.nao_achados.join(', '))) : null,
          (r.invalidos || []).length ? el('div', {}, t('Nomes inválidos: '), srv(r.invalidos.join(', '))) : null,
          (r.falharam || []).length ? el('ul', { class: 'lista' }, r.falharam.map((f) => el('li', {}, srv(f.robo), ': ', srv(f.erro)))) : null,
        );
        marcados.clear();
        await desenhar();
      };

      const recompilar = async (robos) => {
        const r = await enviar('/api/robos/recompilar', { robos });
        ok(
          el('div', {}, t('Recompilados: '), int((r.recompilados || []).length), r.sem_log_sqx ? [' · ', t('log do SQX desligado em '), int(r.sem_log_sqx)] : null),
          (r.sem_fonte || []).length ? el('div', {}, t('Sem código guardado: '), srv(r.sem_fonte.join(', '))) : null,
          (r.presos || []).length ? el('div', {}, t('Ficaram porque têm testes na fila: '), srv(r.presos.join(', '))) : null,
          (r.erros || []).length ? el('ul', { class: 'lista' }, r.erros.map((f) => el('li', {}, srv(f.robo), ': ', srv(f.erro)))) : null,
        );
        await desenhar();
      };

      const contador = el('span', { class: 'fraco', id: 'marcados' });
      const mostrarContador = () => {
        trocar(contador, t('Marcados: '), int(marcados.size));
        prever();
      };

      const tab = tabela({
        colunas: [
          { titulo: t('Robô'), valor: (r) => el('span', {}, srv(r.nome, 'strong'), el('div', { class: 'fraco pequeno' }, srv(r.rel))), ordem: (r) => r.nome },
          { titulo: t('Pasta'), valor: (r) => srv(r.pasta), ordem: (r) => r.pasta },
          {
            titulo: t('MT5 de teste'),
            valor: (r) =>
              r.n < d.n_terminais
                ? el('div', { class: 'coluna' }, etiqueta([int(r.n), t(' de '), int(d.n_terminais)], 'atencao'),
                    botao(t('Copiar para todos'), async () => {
                      const x = await enviar('/api/robos/copiar', { rel: r.rel });
                      ok(t('Copiado para '), int(x.copiados), t(' MT5 de teste: '), srv(r.rel));
                      await desenhar();
                    }, { area: msgs, classe: 'mini', acao: 'copiar' }))
                : etiqueta([int(r.n), t(' de '), int(d.n_terminais)], 'ok'),
            ordem: (r) => r.n,
          },
          { titulo: t('Testes'), valor: (r) => int(r.testes), ordem: (r) => r.testes, num: true },
          { titulo: t('Melhor Ret/DD'), valor: (r) => num(r.melhor_ret_dd), ordem: (r) => (typeof r.melhor_ret_dd === 'number' ? r.melhor_ret_dd : null), num: true },
          { titulo: t('Tamanho'), valor: (r) => el('span', {}, num(r.tamanho / 1024, 0), t(' KB')), num: true },
          { titulo: t('Data'), valor: (r) => dataHora(r.data), ordem: (r) => r.data },
          {
            titulo: t('Ações'),
            valor: (r) =>
              el(
                'div',
                { class: 'linha', dataset: { rel: r.rel } },
                r.tem_parametros ? botao(t('Parâmetros'), () => abrirParametros(r.rel), { area: msgs, classe: 'mini leve', acao: 'parametros' }) : null,
                r.tem_parametros ? botao(t('Recompilar'), () => recompilar([r.rel]), { area: msgs, classe: 'mini leve', acao: 'recompilar' }) : null,
              ),
          },
        ],
        linhas: d.robos || [],
        chave: (r) => r.rel,
        selecao: marcados,
        aoMudar: mostrarContador,
        vazio: d.n_terminais ? t('Nenhum robô nos MT5 de teste. Envie um .ex5 ou .mq5 acima.') : t('Nenhum MT5 de teste configurado: prepare-os em Preparar MT5.'),
      });

      const lixeira = tabela({
        colunas: [
          { titulo: t('Lote'), valor: (l) => srv(l.lote) },
          { titulo: t('Robôs'), valor: (l) => srv((l.robos || []).join(', ')) },
          {
            titulo: t('Ações'),
            valor: (l) =>
              el(
                'div',
                { class: 'linha', dataset: { lote: l.lote } },
                botao(t('Restaurar'), async () => {
                  const r = await enviar('/api/robos/restaurar', { lote: l.lote });
                  ok(t('Voltaram: '), int((r.voltaram || []).length), (r.ficaram || []).length ? [' · ', t('ficaram na lixeira porque já existe um robô no lugar: '), srv(r.ficaram.join(', '))] : null);
                  await desenhar();
                }, { area: msgs, classe: 'mini', acao: 'restaurar' }),
                botao(t('Apagar de vez'), async () => {
                  if (!(await perguntar(t('Apagar de vez este lote da lixeira de robôs? Não dá para desfazer.'), { perigo: true, sim: t('Apagar de vez') }))) return;
                  const r = await enviar('/api/robos/lixeira/apagar_de_vez', { lote: l.lote });
                  ok(t('Apagados de vez: '), plural(r.lotes, k('{n} lote|{n} lotes')), t(', '), plural(r.robos, k('{n} robô|{n} robôs')));
                  await desenhar();
                }, { area: msgs, classe: 'mini perigo', acao: 'apagar-de-vez' }),
              ),
          },
        ],
        linhas: d.lixeira || [],
        vazio: t('A lixeira de robôs está vazia.'),
      });

      trocar(
        corpo,
        el(
          'div',
          { class: 'cartao' },
          el('h2', {}, t('Enviar robôs')),
          el('p', { class: 'fraco pequeno' }, t('Um .ex5 vai como está para todos os MT5 de teste; um .mq5 é compilado no primeiro MT5 de teste (com o log do SQX desligado) e o código fica guardado para recompilar.')),
          el('div', { class: 'linha' }, arquivos, campo(t('Pasta em Experts'), pasta), noSubst, botao(t('Enviar'), enviarArquivos, { area: andamento, acao: 'enviar' })),
          andamento,
        ),
        el(
          'div',
          { class: 'cartao' },
          el('h2', {}, t('Testar os robôs marcados')),
          simbolos,
          el('div', { class: 'linha' }, campo(t('Bateria'), bateria), campo(t('Ativo'), simbolo), campo(t('Período'), periodo), campo(t('Início'), inicio), campo(t('Fim'), fim)),
          el('div', { class: 'linha' }, campo(t('Modelo de ticks'), modelo), campo(t('Depósito'), deposito), campo(t('Alavancagem'), alavancagem), campo(t('Arquivo .set (só com um robô)'), arqSet)),
          el('div', { class: 'linha' }, botao(t('Testar'), testar, { area: msgs, acao: 'testar' }), previsao),
        ),
        el(
          'div',
          { class: 'cartao' },
          el(
            'div',
            { class: 'linha' },
            el('h2', {}, t('Robôs nos MT5 de teste')),
            el('span', { class: 'fraco', id: 'quantos-robos' }, plural((d.robos || []).length, k('{n} robô|{n} robôs')), t(' em '), int(d.n_terminais), t(' MT5 de teste')),
            el('span', { class: 'espaco' }),
            contador,
            botao(t('Remover os marcados'), remover, { area: msgs, classe: 'perigo', acao: 'remover' }),
            botao(t('Recompilar todos os códigos guardados'), () => recompilar('todos'), { area: msgs, classe: 'leve', acao: 'recompilar-todos' }),
          ),
          (d.pastas || []).length
            ? el('p', { class: 'fraco pequeno' }, (d.pastas || []).map((x) => el('span', {}, srv(x.pasta), ': ', int(x.robos), x.incompletos ? [t(' (faltando em algum MT5: '), int(x.incompletos), ')'] : null, ' · ')))
            : null,
          tab.no,
        ),
        el('div', { class: 'cartao' }, el('h2', {}, t('Lixeira de robôs')), lixeira.no),
      );
      mostrarContador();
    }
    await desenhar();
  },
};
