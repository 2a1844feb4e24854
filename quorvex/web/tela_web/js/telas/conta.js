// "Conta da corretora": which account and server each test terminal uses and
// whether its last login worked; opening the first test terminal to log in
// there ('Entrar / trocar a conta'), copying that saved login to the others,
// and a background check of the login ('Conferir a entrada'). The platform
// never sees the password: it stays inside the MT5.
import { t, k, int } from '../i18n.js';
import { ler, enviar } from '../api.js';
import { el, srv, trocar, aviso, botao, tabela, etiqueta } from '../dom.js';
import { cabecalho } from './comum.js';

const ESTADOS = {
  ok: [k('entrou'), 'ok'],
  falhou: [k('a corretora recusou'), 'ruim'],
  sem_registro: [k('sem registro'), 'neutra'],
  trocada: [k('conta trocada depois da falha'), 'atencao'],
  erro: [k('a conferência falhou'), 'ruim'],
};

function estado(e) {
  const [rot, cls] = ESTADOS[e] ?? [null, 'neutra'];
  return etiqueta(rot ? t(rot) : String(e ?? '—'), cls);
}

export default {
  id: 'conta',
  titulo: k('Conta da corretora'),

  async montar(raiz) {
    const msgs = cabecalho(raiz, t('Conta da corretora'));
    const corpo = el('div');
    raiz.append(
      el('p', { class: 'fraco' }, t('A plataforma nunca vê a sua senha: você a digita dentro do MT5 de teste, que a guarda.')),
      corpo,
    );
    const ok = (...p) => trocar(msgs, aviso('ok', ...p));
    let relogio = null;
    let parar = false;

    function conferencia(c) {
      if (!c || (!c.rodando && !c.fim)) return el('p', { class: 'fraco' }, t('Nenhuma conferência feita nesta sessão.'));
      if (c.rodando) return el('p', {}, etiqueta(t('Conferindo'), 'info'), ' ', srv(c.terminal), ' · ', t('desde '), srv(c.inicio));
      return el(
        'div',
        {},
        el('p', {}, t('Última conferência: '), srv(c.terminal), ' · ', srv(c.fim), ' · ', estado(c.estado)),
        c.mensagem ? el('p', {}, srv(c.mensagem)) : null,
        c.conta ? el('p', { class: 'fraco pequeno' }, t('Conta: '), srv(c.conta), ' · ', t('Servidor: '), srv(c.servidor), ' · ', srv(c.quando)) : null,
      );
    }

    async function desenhar() {
      if (parar) return;
      const d = await ler('/api/conta');
      if (parar) return;
      trocar(
        corpo,
        el(
          'div',
          { class: 'cartao' },
          d.sem_conta ? aviso('atencao', t("O primeiro MT5 de teste ainda não tem conta: clique em 'Entrar / trocar a conta'.")) : null,
          (d.falhou || []).length ? aviso('erro', t('A corretora recusou a entrada em: '), srv(d.falhou.join(', '))) : null,
          (d.diferentes || []).length ? aviso('atencao', t('Com outra conta ou servidor que o principal: '), srv(d.diferentes.join(', '))) : null,
          d.principal ? el('p', {}, t('Principal: '), srv(d.principal), ' · ', t('Conta: '), srv(d.conta || '—'), ' · ', t('Servidor: '), srv(d.servidor || '—')) : null,
          tabela({
            colunas: [
              { titulo: t('MT5 de teste'), valor: (x) => srv(x.nome) },
              { titulo: t('Conta'), valor: (x) => srv(x.conta || '—') },
              { titulo: t('Servidor'), valor: (x) => srv(x.servidor || '—') },
              { titulo: t('Última entrada'), valor: (x) => el('div', {}, estado(x.estado), x.quando ? el('div', { class: 'fraco pequeno' }, srv(x.quando)) : null) },
              { titulo: t('Mensagem'), valor: (x) => srv(x.mensagem) },
              { titulo: t('Aberto'), valor: (x) => (x.aberto ? etiqueta(t('sim'), 'info') : t('não')) },
              { titulo: t('Senha salva'), valor: (x) => (x.tem_senha ? etiqueta(t('sim'), 'ok') : t('não')) },
            ],
            linhas: d.terminais || [],
            porPagina: 50,
            vazio: t('Nenhum MT5 de teste configurado: prepare-os em Preparar MT5.'),
          }).no,
        ),
        el(
          'div',
          { class: 'cartao linha' },
          botao(t('Entrar / trocar a conta'), async () => {
            const r = await enviar('/api/conta/entrar');
            ok(t('O MT5 '), srv(r.terminal), t(' abriu: entre na conta nele (Arquivo > Conectar-se a conta), marque salvar a senha e feche o MT5 depois.'));
            await desenhar();
          }, { area: msgs, acao: 'entrar' }),
          botao(t('Copiar a conta para os outros MT5'), async () => {
            const r = await enviar('/api/conta/copiar');
            ok(
              el('div', {}, t('Conta '), srv(r.conta), ' · ', srv(r.servidor), ' · ', t('copiada para: '), srv((r.copiados || []).join(', ') || '—')),
              (r.pulados || []).length ? el('ul', { class: 'lista' }, r.pulados.map((p) => el('li', {}, srv(p.nome), ': ', srv(p.motivo)))) : null,
            );
            await desenhar();
          }, { area: msgs, classe: 'leve', acao: 'copiar' }),
          botao(t('Conferir a entrada'), async () => {
            const r = await enviar('/api/conta/conferir');
            ok(t('Conferindo a entrada no '), srv(r.terminal), t(': o MT5 abre escondido e fecha sozinho.'));
            await desenhar();
          }, { area: msgs, classe: 'leve', acao: 'conferir' }),
        ),
        el('div', { class: 'cartao', id: 'conferencia' }, el('h2', {}, t('Conferência da entrada')), conferencia(d.conferencia)),
      );
      clearTimeout(relogio);
      if (d.conferencia && d.conferencia.rodando) relogio = setTimeout(() => desenhar().catch(() => {}), 2000);
    }
    await desenhar();
    return () => {
      parar = true;
      clearTimeout(relogio);
    };
  },
};
