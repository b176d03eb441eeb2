// The two dialogs an item's detail opens in the `send-to-server` element:
// sending a secret into an env file on one of the person's servers (the
// phone approves it; the secret is never shown), and letting a connected AI
// agent use the item. Each answers a handle the controller keeps while it
// shows.
import { readTap } from '../logic/agents';
import { REPEAT_TEXT, checkSendForm, sendDoneText, sendOutcomeText, type SendForm, type SendOutcome } from '../logic/server-access';
import type { Grant } from '../logic/consent';
import { button, element, notice, replace_children, spinner } from '../ui/kit';

export interface SendInputs {
  title: string;
  servers: { id: string; title: string }[];
  /** The SSH logins of a server (read only while unlocked). */
  logins(serverId: string): Promise<{ id: string; label: string }[]>;
}

export interface SendCallbacks {
  onClose(): void;
  onDone(text: string): void;
  onFailed(text: string): void;
}

export interface DialogHandle { close(): void; tap?(payload: string | null): void }

const WAITING = 'Approve it on your phone — it names the secret, the variable, the file and the server.';

/** A dialog's element, shown until the first close; later closes do nothing. */
function dialogLife(host: HTMLElement, onClose: () => void) {
  let open = true;
  host.hidden = false;
  return {
    get open() { return open; },
    close() {
      if (!open) return;
      open = false;
      host.hidden = true;
      replace_children(host);
      onClose();
    },
  };
}

/** What a failed send says, in the status line and its toast. */
export const notWrittenText = (error: string) => `Not written: ${error}`;

export function send_to_server_dialog(host: HTMLElement, inputs: SendInputs, send: (form: SendForm) => Promise<SendOutcome>,
  cb: SendCallbacks, errorText: (e: unknown) => string): DialogHandle {
  const life = dialogLife(host, cb.onClose);
  let waiting = false;
  let loginAsk = 0;
  const field = (label: string, control: HTMLElement) => element('label', { class: 'sfield' }, element('span', { class: 'k' }, label), control);
  const input = (name: string, placeholder: string) => element('input', {
    type: 'text', class: 'input', name, placeholder, autocomplete: 'off', spellcheck: 'false', autocapitalize: 'off',
  });
  const server = element('select', { name: 'server', onchange: () => void chooseServer() },
    element('option', { value: '' }, 'Choose a server…'), inputs.servers.map((s) => element('option', { value: s.id }, s.title || s.id)));
  const login = element('select', { name: 'login' });
  const loginField = field('Login', login);
  loginField.hidden = true;
  const path = input('path', '/home/deploy/app/production.env');
  const variable = input('var', 'QOR_LLM_TOKEN_ASK');
  const owner = input('owner', 'empty: written as the file’s owner');
  const repeat = element('input', { type: 'checkbox', name: 'allow_agents' });
  const wait = element('div', { class: 'waitbox', 'data-send': 'approval', 'aria-live': 'polite', hidden: true });
  const status = element('p', { class: 'sstatus', role: 'alert' });
  const sendButton = button('Send', 'primary sm', () => void submit(), { icon: 'phone' });

  async function chooseServer(): Promise<void> {
    const ask = ++loginAsk;
    loginField.hidden = true;
    replace_children(login);
    if (!server.value) return;
    let logins: { id: string; label: string }[] = [];
    try { logins = await inputs.logins(server.value); } catch { logins = []; }
    if (ask !== loginAsk || !life.open) return;
    replace_children(login, logins.map((l) => element('option', { value: l.id }, l.label)));
    loginField.hidden = logins.length < 2;
  }

  function readForm(): SendForm {
    const form: SendForm = { server: server.value, path: path.value.trim(), var: variable.value.trim(), allow_agents: repeat.checked };
    const o = owner.value.trim();
    if (o) form.owner = o;
    if (!loginField.hidden && login.value) form.login_id = login.value;
    return form;
  }

  async function submit(): Promise<void> {
    if (waiting) return;
    const form = readForm();
    const problem = checkSendForm(form);
    if (problem) { status.textContent = problem; return; }
    waiting = true;
    sendButton.disabled = true;
    status.textContent = WAITING;
    try {
      const outcome = await send(form);
      if (!life.open) return;
      if (outcome.outcome === 'written' || outcome.outcome === 'unchanged') {
        handle.close();
        cb.onDone(sendDoneText(outcome));
        return;
      }
      const said = sendOutcomeText(outcome);
      status.textContent = said;
      cb.onFailed(said);
    } catch (e) {
      if (!life.open) return;
      const said = notWrittenText(errorText(e));
      status.textContent = said;
      cb.onFailed(said);
    } finally {
      waiting = false;
      sendButton.disabled = false;
      wait.hidden = true;
    }
  }

  const handle: DialogHandle = {
    close: () => life.close(),
    tap(payload) {
      if (!life.open || !waiting) return;
      if (!payload || !payload.trim()) { wait.hidden = true; replace_children(wait); return; }
      const tap = readTap(payload);
      wait.hidden = false;
      replace_children(wait,
        tap.number !== undefined
          ? [element('div', { class: 'nbox t-number', 'aria-label': `The number is ${tap.number}` }, String(tap.number)),
            element('p', null, 'Tap this number on your Quorel Authenticator to approve it.')]
          : element('p', null, 'Approve it on your Quorel Authenticator.'),
        tap.what ? element('p', null, `To ${tap.what}.`) : null,
        element('p', { class: 'foot row-c' }, spinner(), 'Waiting for your phone…'));
    },
  };

  replace_children(host, element('div', { class: 'sheet', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Send to a server', 'data-send': 'dialog' },
    element('h2', { class: 't-title' }, `Send “${inputs.title}” to a server`),
    notice('info', 'lock', null, 'The secret is written into the file by this computer, as the file’s owner. It is never shown here or to an agent.'),
    field('Server', server), loginField, field('Env file', path), field('Variable', variable), field('File owner on the server (optional)', owner),
    element('label', { class: 'chk' }, repeat, REPEAT_TEXT),
    element('div', { class: 'sactions' }, wait, element('div', { class: 'btns end' }, sendButton, button('Close', 'outline sm', () => handle.close()))),
    status));
  return handle;
}

export interface ShareInputs { itemId: string; title: string; itemType: string; grants: Grant[] }

export function share_dialog(host: HTMLElement, inputs: ShareInputs, ask: (grant: Grant) => Promise<unknown>,
  cb: { onClose(): void; onAsked(grant: Grant): void }, errorText: (e: unknown) => string): DialogHandle {
  const life = dialogLife(host, cb.onClose);
  const holds = (g: Grant) => g.items.some((i) => i.item_id === inputs.itemId);
  const free = inputs.grants.filter((g) => !holds(g));
  const held = inputs.grants.filter(holds);
  const nameOf = (g: Grant) => g.client.name || 'An agent';
  const status = element('p', { class: 'sstatus', role: 'alert' });
  const buttons = free.map((g) => {
    const b = button(`Let ${nameOf(g)} use it`, 'outline sm', () => void choose(g), { icon: 'phone' });
    b.dataset.shareAgent = g.id;
    return b;
  });

  async function choose(g: Grant): Promise<void> {
    for (const b of buttons) b.disabled = true;
    status.textContent = 'Asking your phone…';
    try {
      const answer = await ask(g) as { display_number?: unknown; number?: unknown } | null;
      if (!life.open) return;
      const n = answer?.display_number ?? answer?.number;
      status.textContent = typeof n === 'string' || typeof n === 'number'
        ? `Tap ${n} on your Quorel Authenticator to let ${nameOf(g)} use “${inputs.title}”.`
        : `Approve it on your Quorel Authenticator to let ${nameOf(g)} use “${inputs.title}”.`;
      cb.onAsked(g);
    } catch (e) {
      if (!life.open) return;
      status.textContent = errorText(e);
      for (const b of buttons) b.disabled = false;
    }
  }

  const handle: DialogHandle = { close: () => life.close() };
  const any = inputs.grants.length > 0;
  replace_children(host, element('div', { class: 'sheet', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Let an AI agent use this item', 'data-share': 'dialog' },
    element('h2', { class: 't-title' }, `Let an AI agent use “${inputs.title}”`),
    any ? notice('info', 'lock', null, 'The agent uses it without ever seeing its secret. Your phone approves it.')
      : notice('info', 'lock', null, 'No AI agent is connected yet. Connect one from AI agents, then come back here.'),
    buttons.length ? element('div', { class: 'btns' }, buttons) : null,
    any && (inputs.itemType === 'login' || inputs.itemType === 'api_secret')
      ? element('p', { class: 'd' }, 'Writing it into a server’s env file is separate: the agent asks, and your phone approves it each time. Or send it once yourself (Send to a server…) and tick “Let agents on this computer do this again”.')
      : null,
    held.length ? element('p', null, held.map((g) => `${nameOf(g)} already uses it.`).join(' ')) : null,
    element('div', { class: 'btns end' }, button('Close', 'outline sm', () => handle.close())),
    status));
  return handle;
}
