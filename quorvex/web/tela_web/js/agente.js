// Starting the agent from the page, and saying in the message beside the
// button what the agent really did. The start service only opens the
// agent's window and answers at once, so its "Agente iniciado" is shown
// only once the agent is seen running; an agent that stops at once (no test
// terminal it can use, say) is told as such, and a message about a started
// agent is replaced when the agent stops.
import { t } from './i18n.js';
import { ler, enviar } from './api.js';
import { el, srv, trocar, aviso, aVista, botao } from './dom.js';

/** How long an agent may take to show as running before the page says it did not stay. */
const TETO_COMECO_MS = 10000;
/** After that, how long a late start still turns the message into the good one. */
const TETO_ATRASO_MS = 60000;
const PASSO_COMECO_MS = 400;
const PASSO_VIGIA_MS = 3000;

const dormir = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Starts the agent and keeps `area` telling its state while `area` is on the
 * screen: "Iniciando o agente..." until it is seen running, then the
 * service's message, then "O agente parou." when it ends; or, when it never
 * shows as running, that it stopped at once. `area.dataset.agente` holds
 * "iniciando", "rodando", "parou" or "nao_ficou".
 */
export async function iniciarAgente(area) {
  const antes = await ler('/api/agente');
  if (antes && antes.rodando && !antes.parando) {
    trocar(area, aviso('ok', t('O agente já está rodando.')));
    area.dataset.agente = 'rodando';
    return;
  }
  trocar(area, aviso('info', t('Iniciando o agente...')));
  area.dataset.agente = 'iniciando';
  aVista(area);
  const r = await enviar('/api/agente/iniciar');
  const ficha = {};
  area.vigiaAgente = ficha;
  vigiar(area, r && r.mensagem, ficha).catch((e) => console.warn(e));
}

async function vigiar(area, mensagem, ficha) {
  const comeco = Date.now();
  let visto = false;
  while (area.vigiaAgente === ficha && area.isConnected) {
    let a = null;
    try {
      a = await ler('/api/agente');
    } catch {
      a = null;
    }
    if (area.vigiaAgente !== ficha || !area.isConnected) return;
    const passou = Date.now() - comeco;
    if (a && a.rodando) {
      if (!visto) {
        visto = true;
        trocar(area, aviso('ok', srv(mensagem)));
        area.dataset.agente = 'rodando';
      }
    } else if (a && visto) {
      trocar(area, aviso('info', t('O agente parou.'), ' ', t('Os avisos do agente, no Painel, dizem se algo deu errado.')));
      area.dataset.agente = 'parou';
      return;
    } else if (a && passou > TETO_COMECO_MS && area.dataset.agente !== 'nao_ficou') {
      trocar(
        area,
        aviso(
          'atencao',
          t('O agente não ficou rodando: ele parou logo ao começar.'),
          el('div', {}, t('Os avisos do agente, no Painel, e a janela dele dizem por quê. Confira os MT5 de teste em Meu PC.')),
        ),
      );
      area.dataset.agente = 'nao_ficou';
    }
    if (!visto && passou > TETO_COMECO_MS + TETO_ATRASO_MS) return;
    await dormir(visto ? PASSO_VIGIA_MS : PASSO_COMECO_MS);
  }
}

/**
 * After tests were queued: when the agent is not running, a line that says
 * so with a button to start it (the outcome then shows in the same place).
 */
export function ofertaAgente() {
  const area = el('div', { class: 'oferta-agente', dataset: { oferta: 'agente' } });
  ler('/api/agente')
    .then((a) => {
      if (!a || (a.rodando && !a.parando)) return;
      trocar(
        area,
        aviso(
          'atencao',
          t('O agente está parado: os testes da fila só rodam com ele.'),
          ' ',
          botao(t('Iniciar o agente'), () => iniciarAgente(area), { classe: 'mini', acao: 'iniciar-agente' }),
        ),
      );
      aVista(area);
    })
    .catch(() => {
      // no reading of the agent: no offer
    });
  return area;
}
