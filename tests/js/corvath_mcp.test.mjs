// `tarvelon corvath-mcp` driven by the official MCP client over stdio, over
// the running stand-in companion.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';
import { PROGRAMA, SUBSTITUTOS, esperar, pastaTemporaria } from './apoio.mjs';

const CENARIO = {
  vida_max_s: 300,
  intervalo_s: 0.5,
  contas: [
    {
      conta: { login: 111, corretora: 'XP', capital: 10250, moeda: 'BRL' },
      dia: { resultado: -50.5, perda: 120.5, limite: 300 },
      trava: { travada: true, motivo: 'perda do dia' },
      comparacao_tv: { vencida: false, dias_desde_ultima: 2 },
      mesa: { ligado: false },
      regras: { multiplo_dd: 1.5, veterano_multiplo: 2, veterano_lucro_x: 3, pct_atencao: 80, horas_espera: 24 },
      robos: [
        {
          magic: 102, nome: 'Reversao', simbolo: 'WDO', carteira: 'Moedas', estado: 'bloqueado', trades: 20,
          zerados: 1, ganhos: 8, perdas: 12, soma_ganhos: 800, soma_perdas: 1500, lucro_total: -700, hoje: -30,
          flutuante: -30, ret_dd: -0.5, sharpe: -0.2, estabilidade: 0.3, estagnacao_dias: 40, estagnacao_max: 60,
          dd_atual: 900, dd_max: 1012, dd_backtest: 400, lote_backtest: 0.1, lote_atual: 0.2, multiplo: 1.25,
          multiplo_cliente: 0, limite: 1000, pct_limite: 101.2, motivo: 'DD passou do limite',
          bloqueado_em: '2025.03.01 10:00',
        },
        { magic: 101, nome: 'Tendencia', simbolo: 'WIN', estado: 'ok', dd_max: 300, limite: 750, pct_limite: 40 },
      ],
      grupos_ativo: [
        {
          grupo: 'WDO', robos: 1, bloqueados: 1, trades: 20, ganhos: 8, perdas: 12, soma_ganhos: 800,
          soma_perdas: 1500, lucro_total: -700, hoje: -30, dd_max: 1012, ret_dd: -0.5, sharpe: -0.2,
          estabilidade: 0.3, estagnacao_dias: 40,
        },
      ],
    },
  ],
  instancias: [
    { arquivo: 'a.txt', conta: '111', corretora: 'XP', mt5: 'MT5 A', grafico: 'WIN,M5', inicio: 100 },
    { arquivo: 'b.txt', conta: '111', corretora: 'XP', mt5: 'MT5 B', grafico: 'WDO,M1', inicio: 200 },
  ],
  diario: {
    111: [
      ['data', 'nivel', 'magic', 'mensagem'],
      ['2025.03.01 10:00', 'BLOQUEIO', '102', 'DD passou do limite\nnovas entradas impedidas'],
    ],
  },
};

// The transport, recording the protocol version the client settles on.
class Transporte extends StdioClientTransport {
  setProtocolVersion(v) {
    this.versao = v;
  }
}

test('o cliente MCP oficial conversa com o servidor do companheiro', async () => {
  const tmp = pastaTemporaria();
  const pasta = path.join(tmp.caminho, 'CorvathPro');
  const cenario = path.join(tmp.caminho, 'cenario.json');
  fs.writeFileSync(cenario, JSON.stringify(CENARIO));
  const companheiro = spawn(path.join(SUBSTITUTOS, 'corvathpro'), [pasta, cenario], { stdio: 'ignore' });
  // The SDK hands the child only a few environment values: the folder goes explicitly.
  const transporte = new Transporte({
    command: PROGRAMA,
    args: ['corvath-mcp'],
    env: { CORVATH_PASTA: pasta, TARVELON_RAIZ: tmp.caminho },
    stderr: 'pipe',
  });
  let log = '';
  transporte.stderr.on('data', (d) => (log += d));
  const cliente = new Client({ name: 'teste-tarvelon', version: '1.0.0' });
  try {
    await esperar(() => fs.existsSync(path.join(pasta, 'status_111.json')), 60, 'o status do companheiro');
    await cliente.connect(transporte);

    // initialize: who the server is, its instructions, the asked version echoed.
    assert.deepEqual(cliente.getServerVersion(), { name: 'corvath', version: '1.0' });
    assert.match(cliente.getInstructions(), /^Ostrivel: protection of robots .* answer the user in their own language\.$/);
    assert.equal(transporte.versao, LATEST_PROTOCOL_VERSION);
    assert.deepEqual(cliente.getServerCapabilities(), { tools: { listChanged: false } });
    await esperar(() => log.includes(`MCP do Corvath pronto (${pasta})`), 30, 'a linha de inicio');

    // tools/list: seven, in order, with their schemas.
    const { tools } = await cliente.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      [
        'corvath_situacao', 'corvath_robos', 'corvath_carteiras', 'corvath_instancias', 'corvath_explicar_robo',
        'corvath_diario', 'corvath_preparar_acao',
      ],
    );
    assert.deepEqual(tools[0].inputSchema, { type: 'object', properties: {}, required: [] });
    assert.deepEqual(tools[4].inputSchema.required, ['magic']);
    assert.deepEqual(tools[6].inputSchema.required, ['acao']);
    assert.deepEqual(Object.keys(tools[6].inputSchema.properties), ['conta', 'acao', 'magic', 'valor', 'motivo']);
    const ordenar = tools[1].inputSchema.properties.ordenar.enum;
    assert.equal(ordenar.length, 34);
    assert.equal(ordenar[0], 'magic');
    assert.equal(ordenar[33], 'slippage_dinheiro');
    assert.deepEqual(tools[1].inputSchema.properties.colunas.items.enum, ordenar);

    // tools/call of every tool.
    const chamar = async (name, args = {}) => {
      const r = await cliente.callTool({ name, arguments: args });
      assert.equal(r.content.length, 1);
      assert.equal(r.content[0].type, 'text');
      return r;
    };
    const texto = async (name, args) => {
      const r = await chamar(name, args);
      assert.equal(r.isError, false, r.content[0].text);
      return r.content[0].text;
    };
    assert.equal(
      (await texto('corvath_situacao')).split('\n')[0],
      'Conta 111 (XP): capital 10250.00 BRL, hoje -50.50, perda do dia 120.50 de 300.00. Conta TRAVADA (perda do ' +
        'dia). Robôs: 2, bloqueados 1, em atenção 0.',
    );
    assert.equal(
      await texto('corvath_robos', { colunas: ['pf', 'lucro'], ordenar: 'pct_limite' }),
      'Conta 111: 2 robô(s), ordenados por pct_limite:\nmagic | PF | lucro\n102 | 0.53 | -700.00\n101 | - | -',
    );
    assert.match(await texto('corvath_carteiras', { conta: '111' }), /\nWDO \| 1 \| 1 \| 20 \| 40\.0 \| 55\.6 \| -15\.6 \| 0\.53 \|/);
    assert.equal(
      await texto('corvath_instancias'),
      'conta | corretora | gráfico | estado | MT5\n111 | XP | WIN,M5 | principal | MT5 A\n' +
        '111 | XP | WDO,M1 | observando | MT5 B\n' +
        'ATENÇÃO: conta(s) 111 com Ostrivel em mais de um MT5 -- só o principal age.',
    );
    assert.match(await texto('corvath_explicar_robo', { magic: '102' }), /^Robô 102 Reversao \(WDO\) na conta 111: BLOQUEADO\n/);
    assert.equal(
      await texto('corvath_diario', { limite: 5 }),
      'Últimos 1 registros do Ostrivel (conta 111):\ndata | nível | magic | mensagem\n' +
        '2025.03.01 10:00 | BLOQUEIO | 102 | DD passou do limite\nnovas entradas impedidas',
    );
    // The real process has no window here: the action is cancelled, nothing written.
    assert.equal(
      await texto('corvath_preparar_acao', { acao: 'liberar', magic: '102', motivo: 'teste' }),
      'Cancelado: a pessoa não confirmou na janela do PC (ou não respondeu em 2 minutos). Nada foi feito.',
    );
    assert.deepEqual(fs.readdirSync(path.join(pasta, 'comandos')), []);
    await esperar(() => log.includes('Win32 indisponível: ação recusada por falta de confirmação'), 30, 'o aviso da janela');

    // A refusal the AI can correct is an error result.
    const recusa = await chamar('corvath_robos', { colunas: 'xyz' });
    assert.equal(recusa.isError, true);
    assert.match(recusa.content[0].text, /^Nao deu: coluna\(s\) desconhecida\(s\): xyz\. Use: magic, nome, /);

    // A status without `conta`: the missing key's name in single quotes.
    fs.writeFileSync(path.join(pasta, 'status_999.json'), JSON.stringify({ dia: {} }));
    const semConta = await chamar('corvath_situacao');
    assert.equal(semConta.isError, true);
    assert.equal(semConta.content[0].text, "Nao deu: 'conta'");
    fs.rmSync(path.join(pasta, 'status_999.json'));

    // A tool outside the table is a JSON-RPC error.
    await assert.rejects(cliente.callTool({ name: 'situacao', arguments: {} }), (e) => {
      assert.equal(e.code, -32602);
      assert.match(e.message, /ferramenta desconhecida: situacao/);
      return true;
    });
    assert.equal((await texto('corvath_situacao')).startsWith('Conta 111 (XP)'), true);
  } finally {
    await cliente.close().catch(() => {});
    companheiro.kill('SIGKILL');
    tmp.remover();
  }
});
