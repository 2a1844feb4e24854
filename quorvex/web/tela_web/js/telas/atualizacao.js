// "Atualização": the program's version, a signed update found and checked in
// the background or on request, and its installation (the platform closes
// and the installer brings it back).
import { t, k } from '../i18n.js';
import { ler, enviar } from '../api.js';
import { el, srv, trocar, aviso, botao, etiqueta, perguntar } from '../dom.js';
import { cabecalho } from './comum.js';

export default {
  id: 'atualizacao',
  titulo: k('Atualização'),

  async montar(raiz) {
    const msgs = cabecalho(raiz, t('Atualização'));
    const corpo = el('div', { class: 'cartao', id: 'situacao-atualizacao' });
    raiz.append(corpo);

    function mostrar(s) {
      trocar(
        corpo,
        el('p', {}, t('Versão instalada: '), el('strong', { id: 'versao' }, srv(s.versao))),
        s.empacotado ? null : aviso('info', t('Esta é uma versão de desenvolvimento: só a versão instalada se atualiza sozinha.')),
        s.empacotado && !s.configurado ? aviso('atencao', t('Esta versão não tem endereço de atualização.')) : null,
        s.ultima_no_servidor ? el('p', {}, t('Última versão no servidor: '), srv(s.ultima_no_servidor)) : null,
        s.pronta
          ? el('div', {}, el('p', {}, etiqueta(t('Pronta para instalar'), 'ok'), ' ', srv(s.pronta.versao)), s.pronta.notas ? srv(s.pronta.notas, 'pre') : null)
          : el('p', { class: 'fraco' }, t('Nenhuma atualização pronta.')),
        el(
          'div',
          { class: 'linha' },
          botao(t('Procurar agora'), async () => {
            mostrar(await enviar('/api/atualizacao/verificar'));
            trocar(msgs, aviso('ok', t('Procura feita.')));
          }, { area: msgs, acao: 'verificar' }),
          s.pronta
            ? botao(t('Instalar agora'), async () => {
                if (!(await perguntar(t('Instalar a nova versão agora? A plataforma fecha e abre de novo sozinha.'), { sim: t('Instalar') }))) return;
                const r = await enviar('/api/atualizacao/instalar');
                trocar(msgs, aviso('ok', srv(r.mensagem)));
              }, { area: msgs, acao: 'instalar' })
            : null,
        ),
      );
    }
    mostrar(await ler('/api/atualizacao'));
  },
};
