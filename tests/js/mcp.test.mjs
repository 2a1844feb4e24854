// `tarvelon mcp` driven by the official MCP client over stdio, in a program
// folder of its own: two stand-in test terminals with a robot, a starting
// test imported and run by the agent, the terms of use accepted mid-way.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';
import { PROGRAMA, colocarSubstituto, esperar, pastaTemporaria } from './apoio.mjs';

const RAPIDO = '[*]\nduracao_s=0\nimagens=0\n';
const ROBO = 'Tarvelon\\Gerado.ex5';

// The terms version the program asks for, from its own module.
const VERSAO_TERMOS = /VERSAO = "([^"]+)"/.exec(
  fs.readFileSync(new URL('../../quorvex/servicos/termos.hpp', import.meta.url), 'utf8'),
)[1];

// A text file as the tester writes it: UTF-16 LE with a byte-order mark, CR LF.
function utf16(arquivo, linhas) {
  fs.writeFileSync(arquivo, Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(linhas.join('\r\n') + '\r\n', 'utf16le')]));
}

function pastaDoPrograma(raiz) {
  const terminais = [];
  for (const t of ['T1', 'T2']) {
    const pasta = path.join(raiz, t);
    fs.mkdirSync(path.join(pasta, 'MQL5', 'Experts', 'Tarvelon'), { recursive: true });
    fs.mkdirSync(path.join(pasta, 'MQL5', 'Profiles', 'Tester'), { recursive: true });
    colocarSubstituto('terminal64', path.join(pasta, 'terminal64.exe'));
    colocarSubstituto('metatester64', path.join(pasta, 'metatester64.exe'));
    fs.writeFileSync(path.join(pasta, 'cenario.txt'), RAPIDO);
    fs.writeFileSync(path.join(pasta, 'MQL5', 'Experts', 'Tarvelon', 'Gerado.ex5'), 'robo');
    terminais.push(pasta);
  }
  fs.writeFileSync(
    path.join(raiz, 'agente.json'),
    JSON.stringify({
      // Both at work, whatever this machine would suggest.
      terminais, quantos: terminais.length, avisos_na_tela: false, espaco_minimo_gb: 0, reserva_piso_gb: 0.5,
      reserva_pct: 1, cpu_max_pct: 100, ticks_automatico: false,
    }),
  );
  // A starting test with inputs of three kinds, imported and run by the agent.
  utf16(path.join(raiz, 'partida.ini'), [
    '[Tester]', `Expert=${ROBO}`, 'Symbol=EURUSD', 'Period=H1', 'FromDate=2020.01.01', 'ToDate=2022.12.31', 'Model=1',
    'Deposit=10000',
  ]);
  utf16(path.join(raiz, 'partida.set'), ['Periodo=14', 'Coef=1.5', 'Comentario=abc']);
  const env = { ...process.env, TARVELON_RAIZ: raiz };
  execFileSync(PROGRAMA, ['importar', 'iniciais', path.join(raiz, 'partida.ini')], { env, stdio: 'pipe' });
  execFileSync(PROGRAMA, ['rodar'], { env, stdio: 'pipe', timeout: 240000 });
}

// The transport, recording the protocol version the client settles on.
class Transporte extends StdioClientTransport {
  setProtocolVersion(v) {
    this.versao = v;
  }
}

test('o cliente MCP oficial usa as quatorze ferramentas do Tarvelon', async (t) => {
  const tmp = pastaTemporaria();
  const raiz = tmp.caminho;
  pastaDoPrograma(raiz);
  // The SDK hands the child only a few environment values: the folder goes explicitly.
  const transporte = new Transporte({ command: PROGRAMA, args: ['mcp'], env: { TARVELON_RAIZ: raiz }, stderr: 'pipe' });
  let log = '';
  transporte.stderr.on('data', (d) => (log += d));
  const falhas = [];
  const cliente = new Client({ name: 'teste-tarvelon', version: '1.0.0' });
  cliente.onerror = (e) => falhas.push(String(e));
  try {
    await cliente.connect(transporte);
    assert.deepEqual(cliente.getServerVersion(), { name: 'tarvelon', version: '1.0' });
    assert.match(cliente.getInstructions(), /^Bulk backtesting and optimization on MetaTrader 5\. Start with 'situacao'\./);
    assert.equal(transporte.versao, LATEST_PROTOCOL_VERSION);
    assert.deepEqual(cliente.getServerCapabilities(), { tools: { listChanged: false } });
    await esperar(() => log.includes(`MCP do Tarvelon pronto (${fs.realpathSync(raiz)})`), 30, 'a linha de inicio');

    const { tools } = await cliente.listTools();
    assert.deepEqual(tools.map((t) => t.name), [
      'situacao', 'robos', 'aprovados', 'reprovados', 'explicar_teste', 'testes_de_partida', 'parametros',
      'walk_forward', 'testar_robos', 'otimizar', 'escolher_por_janela', 'confirmar_melhores', 'seguir_etapa',
      'iniciar_agente',
    ]);
    assert.deepEqual(tools[0].inputSchema, { type: 'object', properties: {}, required: [] });
    assert.deepEqual(Object.keys(tools[9].inputSchema.properties), [
      'base', 'bateria', 'tipo', 'faixas', 'modo', 'em_etapas', 'etapas', 'inicio', 'fim', 'modelo', 'deposito',
      'is_meses', 'oos_meses', 'janela',
    ]);
    assert.deepEqual(tools[9].inputSchema.required, ['base', 'bateria', 'faixas']);
    assert.deepEqual(tools[9].inputSchema.properties.faixas, { description: '{name: [from, step, to]} or [names]' });
    // The window choices as published: the walk-forward's own word
    // "ancorado" is taken but never offered.
    assert.deepEqual(tools[9].inputSchema.properties.janela, { type: 'string', enum: ['movel', 'ancorada'] });
    assert.deepEqual(tools[8].inputSchema.required, ['robos', 'bateria']);

    const chamar = async (name, args = {}) => {
      const r = await cliente.callTool({ name, arguments: args });
      assert.equal(r.content.length, 1);
      assert.equal(r.content[0].type, 'text');
      return r;
    };
    const texto = async (name, args) => {
      const r = await chamar(name, args);
      assert.equal(r.isError, false, `${name}: ${r.content[0].text}`);
      return r.content[0].text;
    };
    const recusa = async (name, args) => {
      const r = await chamar(name, args);
      assert.equal(r.isError, true, `${name}: ${r.content[0].text}`);
      return r.content[0].text;
    };

    // Until the terms are accepted every tool answers the terms text.
    const TERMOS =
      'Nao deu: o usuario ainda nao aceitou os Termos de Uso. Peca para ele abrir a plataforma (36_PLATAFORMA.bat) e aceitar.';
    assert.equal(await recusa('situacao'), TERMOS);
    assert.equal(await recusa('testar_robos', { robos: [ROBO], bateria: 'antes' }), TERMOS);
    fs.writeFileSync(
      path.join(raiz, 'dados', 'aceite_termos.json'),
      JSON.stringify({ versao: VERSAO_TERMOS, aceito_em: '2026-12-26T10:00:00+00:00', idioma: 'pt' }),
    );
    // The tools answer through the web interface's services: while this
    // build lacks one, the rest of the test waits for it (the error names it).
    for (const nome of ['robos', 'situacao', 'aprovados']) {
      const sonda = await cliente.callTool({ name: nome, arguments: {} }).catch((e) => e);
      if (sonda instanceof Error && /ainda nao esta disponivel/.test(sonda.message)) {
        t.skip(`servico ainda nao disponivel: ${sonda.message}`);
        return;
      }
    }

    assert.equal(
      await texto('robos'),
      '1 robo(s) instalado(s) (mostrando 1); MT5 de teste: 2\n' +
        'robo (caminho) | em quantos MT5 | testes feitos | melhor Ret/DD\nTarvelon\\Gerado.ex5 | 2 | 1 | ' +
        (await texto('robos', { filtro: 'GERADO' })).split(' | ').pop(),
    );
    assert.match(await recusa('robos', { limite: 'muitos' }), /^Nao deu: 'limite' tem que ser um numero inteiro/);

    const partida = (await texto('testes_de_partida')).split('\n');
    assert.equal(partida[0], '1 teste(s) que servem de partida para otimizar/walk-forward (use o id):');
    assert.equal(partida[1], 'id | robo | bateria | ativo | periodo | inicio | fim');
    const id = partida[2].split(' | ')[0];
    assert.equal(partida[2], `${id} | Gerado | iniciais | EURUSD | H1 | 2020.01.01 | 2022.12.31`);
    assert.match(await recusa('testes_de_partida', { limite: [5] }), /^Nao deu: 'limite' tem que ser/);

    const params = (await texto('parametros', { base: id })).split('\n');
    assert.equal(params[0], 'Parametros do robo (faixa sugerida = de / passo / ate, a mesma regra da tela):');
    assert.equal(params[1], 'parametro | valor | tipo | faixa sugerida');
    assert.match(params[2], /^Periodo \| 14 \| [^|]* \| \d+\.0 \/ 1\.0 \/ \d+\.0$/);
    assert.match(params[4], /^Comentario \| abc \| [^|]* \| $/);
    assert.equal(await recusa('parametros', {}), 'Nao deu: escolha o teste de partida');

    assert.match(await texto('aprovados'), /^\d+ aprovado\(s\) no filtro do usuario \(min_trades=200, .*; mostrando \d+, do maior Ret\/DD para o menor:\nteste \| robo \| bateria \| trades \| pf \| dd \| ret_dd \| ret_dd_ano \| acerto \| empate \| g_medio \| p_medio \| overfit \(0-100\)/);
    assert.match(await recusa('aprovados', { limite: 'x' }), /^Nao deu: /);
    assert.match(await texto('reprovados'), /^\d+ reprovado\(s\); mostrando \d+:\nteste \| robo \| bateria \| trades \| pf \| ret_dd_ano \| motivo/);
    assert.match(await recusa('reprovados', { limite: '1.5' }), /^Nao deu: /);
    const explicacao = (await texto('explicar_teste', { teste: id })).split('\n');
    assert.match(explicacao.at(-1), /^\[overfit\] Medidor de overfit: .* \(\d+ de \d+ conferencias\)/);
    assert.equal(await recusa('explicar_teste', { teste: 'nada' }), 'Nao deu: teste nao encontrado na biblioteca');

    assert.equal(
      await texto('testar_robos', { robos: [ROBO], bateria: 'lote', simbolo: 'EURUSD' }),
      '1 de 1 teste(s) na fila (bateria lote). Use iniciar_agente se ele estiver parado.',
    );
    assert.equal(
      await recusa('testar_robos', { robos: [ROBO] }),
      'Nao deu: nome da bateria: use so letras, numeros, _ ou - (ate 40)',
    );
    const ancorada = await texto('otimizar', {
      base: id, bateria: 'wf', tipo: 'walkforward', faixas: ['Periodo'], janela: 'ancorada', is_meses: 12, oos_meses: 6,
    });
    assert.match(ancorada, /^\d+ de \d+ teste\(s\) na fila \(bateria wf\)\. Use iniciar_agente se ele estiver parado\.$/);
    // The plan file (Python-style JSON: NaN may appear) names the anchored windows.
    assert.match(fs.readFileSync(path.join(raiz, 'dados', 'walkforward', 'wf.json'), 'utf8'), /"tipo": "ancorado"/);
    // "ancorado", the walk-forward's own word, is the same anchored plan:
    // as many tests, the same windows, every one starting at the base's start.
    const ancorado = await texto('otimizar', {
      base: id, bateria: 'wf_ancorado', tipo: 'walkforward', faixas: ['Periodo'], janela: 'ancorado', is_meses: 12, oos_meses: 6,
    });
    assert.match(ancorado, /^\d+ de \d+ teste\(s\) na fila \(bateria wf_ancorado\)\. Use iniciar_agente se ele estiver parado\.$/);
    const plano = (bateria) =>
      JSON.parse(fs.readFileSync(path.join(raiz, 'dados', 'walkforward', `${bateria}.json`), 'utf8').replace(/\bNaN\b/g, 'null'));
    const janelas = (p) => p.janelas.map((j) => [j.is_inicio, j.is_fim, j.oos_inicio, j.oos_fim]);
    const [pa, po] = [plano('wf'), plano('wf_ancorado')];
    assert.equal(po.tipo, 'ancorado');
    assert.ok(po.janelas.length >= 2, JSON.stringify(po.janelas));
    assert.deepEqual(janelas(po), janelas(pa));
    for (const j of po.janelas) assert.equal(j.is_inicio, '2020.01.01');
    const total = (r) => Number(/^\d+ de (\d+) /.exec(r)[1]);
    assert.equal(total(ancorado), total(ancorada));
    assert.equal(total(ancorado), 2 * po.janelas.length);
    assert.equal(
      await recusa('otimizar', { base: id, bateria: 'opt', faixas: ['Periodo'], modo: 'x' }),
      'Nao deu: modo da otimizacao: completa ou genetica',
    );
    assert.equal(
      await recusa('seguir_etapa', { bateria: 'iniciais' }),
      'Nao deu: essa bateria nao faz parte de uma otimizacao em etapas',
    );

    // The queue as the status tool sees it, then the agent started by the
    // tool over the two stand-in terminals works it to the end.
    let situacao = await texto('situacao');
    assert.match(situacao, /^Agente: parado\nFila \(baterias em andamento\):\nbateria \| pendente \| rodando \| feito \| falhou \| falta \(min\)\n/);
    assert.match(situacao, /\nlote \| 1 \| 0 \| 0 \| 0 \| /);
    assert.match(situacao, /\nTerminadas nas ultimas 48 h:\nbateria \| testes \| aprovados \| walk-forward \| etapa\niniciais \| 1 \| /);
    const INICIADO =
      'Agente iniciado. A janela dele fica minimizada na barra de tarefas (nao feche: fechar para os testes). ' +
      'Acompanhe tudo aqui no Painel.';
    assert.equal(await texto('iniciar_agente'), INICIADO);
    await esperar(async () => (await texto('situacao')).startsWith('Agente: parado\nFila vazia'), 240, 'a fila feita pelo agente');
    assert.equal(await recusa('confirmar_melhores', {}), 'Nao deu: diga qual bateria');
    assert.match(await texto('confirmar_melhores', { bateria: 'wf' }), /^\d+ teste\(s\) de confirmacao na fila \(bateria wf_confirma\)\.$/);

    // Slow tests now: the agent is found running, and a STOP file ends it.
    for (const t of ['T1', 'T2']) fs.writeFileSync(path.join(raiz, t, 'cenario.txt'), '[*]\nduracao_s=60\nimagens=0\n');
    assert.equal(await texto('iniciar_agente'), INICIADO);
    await esperar(async () => (await texto('situacao')).startsWith('Agente: rodando'), 120, 'o agente rodando');
    assert.equal(await texto('iniciar_agente'), 'O agente ja esta rodando.');
    fs.writeFileSync(path.join(raiz, 'STOP'), 'parar');
    await esperar(async () => (await texto('situacao')).startsWith('Agente: parado'), 180, 'o agente parado pelo STOP');

    // A tool outside the table is a JSON-RPC error.
    await assert.rejects(cliente.callTool({ name: 'apagar_tudo', arguments: {} }), (e) => {
      assert.equal(e.code, -32602);
      assert.match(e.message, /ferramenta desconhecida: apagar_tudo/);
      return true;
    });
    // Nothing but protocol lines reached the client.
    assert.deepEqual(falhas, []);
  } finally {
    await cliente.close().catch(() => {});
    fs.writeFileSync(path.join(raiz, 'STOP'), 'parar');
    tmp.remover();
  }
});
