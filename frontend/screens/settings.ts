// The settings section: its frame and the tabs Account, Security, Share
// history, Updates and About (before this computer is connected only Updates
// and About), and the update banner at the top of the app body. The screen
// draws the model it is given; the controller's settings state holds it.
import { agentToolLines, keptInText, type AgentTools } from '../logic/agents';
import {
  PERIOD_LABELS, agentKeyChoice, agentKeyLength, agentKeyWindowText, ceilingNote, idleSettingChoices,
  type AgentKeyWindow, type UnlockPeriod,
} from '../logic/lock';
import {
  ACCESS_PERIODS, accessStatusText, periodLabel, trustState, type AccessRequest, type TerminalStatus,
} from '../logic/server-access';
import type { Banner, ReleaseView } from '../logic/update-manifest';
import { icon } from '../ui/icons';
import { LOGO_SIZES, button, element, logo, notice, replace_children, spinner, type Child } from '../ui/kit';
import { dateWords } from './profile';
import { history_card, type HistoryPane } from './share-history';

export type SettingsTab = 'account' | 'security' | 'history' | 'updates' | 'about';

export type UpdatePane =
  | { phase: 'idle' } | { phase: 'checking' } | { phase: 'offline' } | { phase: 'invalid' }
  | { phase: 'view'; view: ReleaseView; pub_date?: string };

/** The SSH card's state: the last status read, and what the card shows around it. */
export interface SshPane {
  status: TerminalStatus;
  message: string | null;
  switching: boolean;
  requests: { mine: AccessRequest[]; to_decide: AccessRequest[] } | null;
  /** A login-only install that needs the person to paste a line on the server. */
  paste: { itemId: string; line: string } | null;
}

/** What the person fills in to ask for access to a server. */
export interface AccessForm { server: string; login: string; hours: number; reason: string }

export interface SettingsModel {
  tab: SettingsTab;
  tabs: SettingsTab[];
  /** The system's words: its name, the window verification, the clipboard note, whether server access exists. */
  systemName: string;
  verifyWord: string;
  clipboardNote: string;
  serverAccess: boolean;
  version: string;
  feedHost: string;
  tierLabel: string;
  connection: { label: string; host: string };
  computer: string;
  keyStorage: string;
  idleSeconds: number;
  windowMinutes: number;
  unlockPeriod: UnlockPeriod | null;
  periodMessage: string | null;
  agentKey: AgentKeyWindow | null;
  agentKeyMessage: string | null;
  biometric: { available: boolean; required: boolean; reason: string | null };
  pane: UpdatePane;
  unsupported: string | null;
  updateDot: boolean;
  disconnecting: boolean;
  message: string | null;
  agentTools: AgentTools | null;
  history: HistoryPane | null;
  ssh: SshPane | null;
  accessForm: AccessForm;
}

export interface SettingsActions {
  tab(t: SettingsTab): void;
  idle(seconds: number): void;
  unlockPeriod(key: string): void;
  agentKeyWindow(key: string): void;
  agentKeyEnd(windowId: string | null): void;
  biometric(on: boolean): void;
  lock(): void;
  disconnect(): void;
  check(): void;
  install(view: ReleaseView): void;
  download(url: string): void;
  agentTools(on: boolean): void;
  copy(text: string, what: string): void;
  historyMore(): void;
  sshTerminal(on: boolean): void;
  sshTrust(itemId: string, action: 'install' | 'remove', mode: 'sshd' | 'user', pasted?: boolean): void;
  sshRequest(form: AccessForm): void;
  sshDecide(requestId: string, decision: 'approve' | 'deny' | 'end', hours?: number): void;
}

const TAB_LABELS: Record<SettingsTab, [string, string]> = {
  account: ['Account', 'user'], security: ['Security', 'lock'], history: ['Share history', 'share'],
  updates: ['Updates', 'download'], about: ['About', 'info'],
};
const ORDER: SettingsTab[] = ['account', 'security', 'history', 'updates', 'about'];

const KEY_STORAGE: Record<string, [string, string]> = {
  tpm: ['TPM 2.0', 'The key was made inside this computer’s TPM and cannot be exported.'],
  software_ksp: ['Windows software key store', 'This computer has no usable TPM, so Windows keeps the key in its software key store, bound to your Windows account.'],
  secure_enclave: ['Secure Enclave', 'The key was made inside this Mac’s Secure Enclave and cannot be exported.'],
  keychain: ['Login keychain', 'This build is not yet Developer-ID signed, so the key lives in your login keychain, bound to this app. A signed build moves it into the Secure Enclave.'],
  secret_service: ['Secret Service (GNOME Keyring)', 'Ubuntu has no common hardware key store, so the key is sealed in your keyring. Anyone signed in as you can read it — the console shows this.'],
};

/** The device key's storage as the person reads it: its label and why it is kept there. */
export function keyStorageWords(value: string): { label: string; why: string } {
  const known = Object.hasOwn(KEY_STORAGE, value) ? KEY_STORAGE[value] : null;
  return known ? { label: known[0], why: known[1] } : { label: value, why: 'Where this computer keeps its key.' };
}

/** Decimal megabytes with one decimal, the nearest tenth (an exact half to the even tenth). */
export function megabytes(bytes: number): string {
  const tenths = bytes / 100_000;
  let whole = Math.round(tenths);
  if (Math.abs(tenths % 1) === 0.5 && whole % 2 !== 0) whole -= 1;
  return `${(whole / 10).toFixed(1)} MB`;
}

/** "Each unlock lasts …": "until you lock it", or the period's words. */
export function periodWords(period: UnlockPeriod): string {
  return period.effective === 'until_locked' ? 'until you lock it' : PERIOD_LABELS[period.effective];
}

/** The length of a window in hours when it is a whole number of hours, else in minutes. */
const hoursOrMinutes = (w: AgentKeyWindow) => agentKeyLength(w);

const srow = (label: Child, detail: Child, right: Child = null, attrs: Record<string, unknown> = {}) =>
  element('div', { class: 'srow', ...attrs },
    element('div', { class: 'grow min0' }, element('div', { class: 'strong' }, label), detail ? element('div', { class: 'd' }, detail) : null),
    right);

const pill = (tone: 'ok' | 'neutral', text: string, iconName: string | null = null) =>
  element('span', { class: `pill slim ${tone}` }, iconName ? icon(iconName, 14) : null, text);

/** A switch (role switch) that answers the state it turns to. */
function toggle(label: string, on: boolean, disabled: boolean, change: (on: boolean) => void): HTMLButtonElement {
  return element('button', {
    type: 'button', class: 'switch', role: 'switch', 'aria-checked': String(on), 'aria-label': label, disabled,
    onclick: () => change(!on),
  }, element('span', { class: 'knob' }));
}

function choice<T extends string | number>(label: string, options: { value: T; text: string; disabled?: boolean; title?: string | null }[],
  current: T | null, change: (value: T) => void): HTMLSelectElement {
  const values = options.map((o) => o.value);
  const select = element('select', {
    class: 'sel', 'aria-label': label,
    onchange: (e: Event) => {
      const picked = values[(e.target as HTMLSelectElement).selectedIndex];
      if (picked !== undefined) change(picked);
    },
  }, options.map((o) => element('option', { value: String(o.value), disabled: o.disabled, title: o.title ?? null }, o.text)));
  // Chosen once every option is in place: an option marked before it joins the list may lose the mark.
  select.selectedIndex = values.indexOf(current as T);
  return select;
}

const messageLine = (text: string | null) => (text ? element('p', { class: 'smsg', role: 'status' }, text) : null);

// ---- Account

function accountTab(m: SettingsModel, a: SettingsActions): Child[] {
  const key = keyStorageWords(m.keyStorage);
  return [
    element('h3', { class: 't-headline' }, 'Account'),
    element('div', { class: 'card rows' },
      srow(element('span', { class: 'row-c' }, element('span', { class: 'dotc tone-success', 'aria-hidden': 'true' }), m.connection.label),
        m.connection.host),
      srow('This computer', `${m.computer} · listed in your vault as a connected desktop`),
      srow('Device key', [element('strong', null, key.label), ` — ${key.why}`], pill('neutral', m.keyStorage, 'key'))),
    element('div', { class: 'card rows' },
      srow('Disconnect this computer', 'Ends this computer in your vault and forgets its key here. You can connect again at any time.',
        button(m.disconnecting ? 'Disconnecting…' : 'Disconnect', 'dangerout sm', a.disconnect, { icon: 'power', disabled: m.disconnecting }))),
    messageLine(m.message),
  ];
}

// ---- Security

function periodRow(m: SettingsModel, a: SettingsActions, period: UnlockPeriod): Child {
  const ceiling = ceilingNote(period);
  return srow('Keep this computer unlocked', [
    `Each unlock lasts ${periodWords(period)}, then asks your phone again. Locking, sleep, the screen locking and quitting always lock it.`,
    ceiling ? ` ${ceiling}` : null,
    m.periodMessage ? element('span', { class: 'smsg-in', role: 'status' }, ` ${m.periodMessage}`) : null,
  ], choice('Keep this computer unlocked', period.choices.map((c) => ({
    value: c.key, text: PERIOD_LABELS[c.key], disabled: !c.allowed, title: c.allowed ? null : ceiling,
  })), period.effective, a.unlockPeriod));
}

function agentKeyRows(m: SettingsModel, a: SettingsActions, w: AgentKeyWindow): Child[] {
  const ceiling = w.ceiling ? ceilingNote({ ceiling: w.ceiling } as UnlockPeriod) : null;
  const rows: Child[] = [srow('Let agents use a server’s key for', [
    `When an AI agent you allowed signs in to a server whose login uses a key from your vault, your phone is asked once, and then that agent may use the key on that server for ${hoursOrMinutes(w)}. The key stays in Quorel Vidor: the agent never sees it.`,
    ceiling ? ` ${ceiling}` : null,
    m.agentKeyMessage ? element('span', { class: 'smsg-in', role: 'status' }, ` ${m.agentKeyMessage}`) : null,
  ], choice('Let agents use a server’s key for', w.choices.map((c) => ({
    value: c.key, text: PERIOD_LABELS[c.key], disabled: !c.allowed, title: c.allowed ? null : ceiling,
  })), agentKeyChoice(w), a.agentKeyWindow))];
  for (const open of w.windows) {
    rows.push(srow('An agent may use your key', agentKeyWindowText(open),
      button('End now', 'dangerout sm', () => a.agentKeyEnd(open.id)), { 'data-key-window': open.id }));
  }
  if (w.windows.length > 1) {
    rows.push(srow('All of them', `${w.windows.length} windows are open on this computer.`, button('End all', 'dangerout sm', () => a.agentKeyEnd(null))));
  }
  return rows;
}

function idleRow(m: SettingsModel, a: SettingsActions): Child {
  const period = m.unlockPeriod;
  const limit = period ? period.seconds : m.windowMinutes * 60;
  const options = idleSettingChoices(limit, period !== null, m.idleSeconds).map((c) => ({ value: c.seconds, text: c.label }));
  return srow('Lock when idle',
    period ? 'Never longer than this computer’s unlock.' : `Never longer than the ${m.windowMinutes}-minute unlock your vault allows.`,
    choice('Lock when idle', options, m.idleSeconds, a.idle));
}

function biometricRow(m: SettingsModel, a: SettingsActions): Child {
  const b = m.biometric;
  const word = m.verifyWord;
  return srow(`Require ${word} to open the window`,
    b.available ? `Optional. Asks ${word} each time this window opens. Your vault still unlocks only with your phone.`
      : b.reason || `${word} is not available on this computer.`,
    toggle(`Require ${word} to open the window`, b.required, !b.available && !b.required, a.biometric));
}

function agentToolsCard(m: SettingsModel, a: SettingsActions, tools: AgentTools): Child {
  const lead = m.serverAccess
    ? 'Lets a coding agent, ssh and git use your vault through this app — SSH logins and signatures with keys that never leave Quorel. Each use follows your grants and asks your phone where they say so.'
    : `Lets a coding agent use your vault through this app, and sign with keys that never leave Quorel. Each use follows your grants and asks your phone where they say so. ${SERVER_ACCESS_ELSEWHERE}`;
  return element('div', { class: 'card rows', 'data-agent-tools': tools.on ? 'on' : 'off' },
    srow('Agent tools on this computer', lead, toggle('Agent tools on this computer', tools.on, false, a.agentTools)),
    tools.on ? [
      agentToolLines(tools.binary, m.serverAccess).map((l) => srow(l.what, element('code', { class: 'mono cmd' }, l.command),
        button('Copy', 'ghost sm', () => a.copy(l.command, 'command'), { icon: 'copy' }))),
      srow('Signed in', keptInText(tools.kept_in)),
    ] : null);
}

/** What screens say about Terminal and SSH where this system has no server access. */
export const SERVER_ACCESS_ELSEWHERE = 'Server access through the vault (Terminal and SSH) isn’t available on Windows yet — use it from macOS or Linux for now.';

function sshLine(s: TerminalStatus['servers'][number]): string {
  return `ssh ${s.host}${s.port !== 22 ? ` -p ${s.port}` : ''}`;
}

function accessRequestCard(m: SettingsModel, a: SettingsActions, requests: NonNullable<SshPane['requests']>): Child[] {
  const f = m.accessForm;
  const input = (label: string, key: 'server' | 'login' | 'reason', placeholder: string) => element('label', { class: 'fld' },
    element('span', { class: 'fl' }, label),
    element('input', { type: 'text', value: f[key], placeholder, autocomplete: 'off', spellcheck: 'false', oninput: (e: Event) => { f[key] = (e.target as HTMLInputElement).value; } }));
  const hours = element('label', { class: 'fld' }, element('span', { class: 'fl' }, 'For how long'),
    choice('For how long', ACCESS_PERIODS.map((h) => ({ value: h, text: periodLabel(h) })), f.hours, (h) => { f.hours = h; }));
  const decide = (r: AccessRequest) => {
    const who = r.person?.name ?? 'Someone';
    const text = `${who} asks to ssh to ${r.server ?? 'a server'} as ${r.login ?? 'their login'} for ${periodLabel(r.period_hours)}`;
    const why = [r.reason ? ` “${r.reason}”` : null, r.via === 'agent' ? ' · asked by their AI agent' : null];
    let right: Child = null;
    if (r.status === 'active') right = button('End now', 'dangerout sm', () => a.sshDecide(r.request_id, 'end'));
    else if (r.status === 'pending') {
      let chosen = r.period_hours;
      right = element('span', { class: 'row-c' },
        choice('Approve for', ACCESS_PERIODS.map((h) => ({ value: h, text: periodLabel(h) })), ACCESS_PERIODS.includes(chosen) ? chosen : 168, (h) => { chosen = h; }),
        button('Approve', 'primary sm', () => a.sshDecide(r.request_id, 'approve', chosen)),
        button('Deny', 'outline sm', () => a.sshDecide(r.request_id, 'deny')));
    }
    return srow(text, [why, ` · ${accessStatusText(r)}`], right, { 'data-access-request': r.request_id });
  };
  return [
    element('div', { class: 'card rows' },
      srow('Request access to a server', 'Ask the server’s Vidor managers', null),
      element('p', { class: 'd' }, 'One of them approves on their phone; then plain ssh works from your terminal.'),
      element('div', { class: 'sform' },
        input('Server', 'server', 'build.example.com'), input('Login', 'login', 'the server’s login'), hours,
        input('Why', 'reason', 'what you need it for'),
        button('Request access', 'primary sm', () => a.sshRequest({ ...f })))),
    requests.mine.length ? element('div', { class: 'card rows' }, element('h4', { class: 'shead' }, 'My requests'),
      requests.mine.map((r) => srow(r.server ?? 'A server', `${periodLabel(r.period_hours)} · ${accessStatusText(r)}`))) : null,
    requests.to_decide.length ? element('div', { class: 'card rows' }, element('h4', { class: 'shead' }, 'Access requests'),
      requests.to_decide.map(decide)) : null,
  ];
}

function sshCard(m: SettingsModel, a: SettingsActions, ssh: SshPane): Child[] {
  const s = ssh.status;
  const managed = s.managed.map((srv) => {
    const t = trustState(srv);
    return element('div', { class: 'srow wrap', 'data-managed': srv.item_id },
      element('div', { class: 'grow min0' },
        element('div', { class: 'row-c' }, element('span', { class: 'strong' }, srv.title), element('span', { class: `pill slim ${t.tone}` }, t.pill)),
        element('div', { class: 'd' }, element('code', { class: 'mono' }, srv.ssh_host), t.note ? ` · ${t.note}` : null)),
      t.action && t.button ? button(t.button, t.action === 'remove' ? 'outline sm' : 'primary sm', () => a.sshTrust(srv.item_id, t.action!, t.mode)) : null,
      t.action === 'install' && t.second ? button(t.second, 'ghost sm', () => a.sshTrust(srv.item_id, 'install', 'user')) : null);
  });
  return [
    element('div', { class: 'card rows', 'data-ssh': s.on ? 'on' : 'off' },
      srow('Use Vidor for ssh in my terminal',
        'Your own ssh, scp and git sign in to your Vidor servers with a short-lived certificate from this app — nothing to paste on a server, no key file here. Your phone is asked only where a server asks every use.',
        toggle('Use Vidor for ssh in my terminal', s.on, ssh.switching, a.sshTerminal)),
      s.on ? [
        s.line ? srow('Added to ~/.ssh/config', element('code', { class: 'mono' }, s.line)) : null,
        s.servers.length ? s.servers.map((srv) => srow(srv.title, element('code', { class: 'mono' }, sshLine(srv)),
          srv.asks_every_use ? pill('neutral', 'Asks every use') : null))
          : srow('No servers yet', 'None of the servers you have in Vidor trusts Vidor certificates yet.'),
      ] : null,
      managed.length ? [element('h4', { class: 'shead' }, 'Servers you manage'), managed] : null,
      ssh.paste ? srow('Add this line to ~/.ssh/authorized_keys of its login', element('code', { class: 'mono cmd' }, ssh.paste.line),
        element('span', { class: 'row-c' },
          button('Copy line', 'ghost sm', () => a.copy(ssh.paste!.line, 'line'), { icon: 'copy' }),
          button('I added it', 'primary sm', () => a.sshTrust(ssh.paste!.itemId, 'install', 'user', true)))) : null,
      messageLine(ssh.message)),
    ssh.requests ? accessRequestCard(m, a, ssh.requests) : null,
  ];
}

function securityTab(m: SettingsModel, a: SettingsActions): Child[] {
  return [
    element('h3', { class: 't-headline' }, 'Security'),
    element('div', { class: 'card rows' },
      m.unlockPeriod ? periodRow(m, a, m.unlockPeriod) : null,
      m.agentKey ? agentKeyRows(m, a, m.agentKey) : null,
      idleRow(m, a),
      biometricRow(m, a),
      srow('Also locks', 'When this computer sleeps, when its screen locks, and when you quit. Always on.', pill('ok', 'On')),
      srow('Clear the clipboard', `30 seconds after a copy, if the clipboard still holds what was copied. ${m.clipboardNote}`, pill('neutral', '30 s')),
      srow('Unlock', 'Each unlock asks your Quorel Authenticator for a number match. Nothing secret is kept on this computer.', pill('neutral', 'Phone', 'phone')),
      srow('Lock now', null, button('Lock now', 'outline sm', a.lock, { icon: 'lock' }))),
    messageLine(m.message),
    m.agentTools ? agentToolsCard(m, a, m.agentTools) : null,
    m.ssh ? sshCard(m, a, m.ssh) : null,
  ];
}

// ---- Share history

function historyTab(m: SettingsModel, a: SettingsActions): Child[] {
  return [
    element('h3', { class: 't-headline' }, 'Share history'),
    element('p', { class: 'muted' }, 'Kept on this computer, so it stays here after your vault’s one-year history moves on. It works offline.'),
    m.history ? history_card(m.history, a.historyMore) : null,
  ];
}

// ---- Updates

function updatePane(m: SettingsModel, a: SettingsActions): Child {
  const pane = m.pane;
  switch (pane.phase) {
    case 'idle': return null;
    case 'checking': return element('p', { class: 'foot row-c' }, spinner(), 'Checking for updates…');
    case 'offline': return notice('warn', 'alert', null, 'Could not reach the update server. Try again later.');
    case 'invalid': return notice('warn', 'alert', null, 'The update information was not valid, so nothing was installed.');
    case 'view': {
      const v = pane.view;
      if (v.state === 'current') return element('p', { class: 'upd' }, `You have the latest version (${v.version}).`);
      const date = dateWords(pane.pub_date ?? null);
      return element('div', { class: 'card updbox', 'data-update': v.version },
        element('p', { class: 'strong' }, v.state === 'required'
          ? `This version is no longer supported. Update to ${v.version} to keep using Quorel Vidor.`
          : `Quorel Vidor ${v.version} is available (${megabytes(v.size)}).`),
        date ? element('p', { class: 'muted' }, `Released ${date} · ${megabytes(v.size)}`) : null,
        v.notes ? [element('h4', null, 'What’s new'), element('p', { class: 'notes' }, v.notes)] : null,
        element('div', { class: 'btns' },
          button(v.self_update ? 'Download and restart' : 'Download and install', 'primary', () => a.install(v), { icon: 'download' }),
          button(`Download ${v.version}`, 'ghost', () => a.download(v.download_url), { icon: 'link' })),
        element('p', { class: 'foot' }, v.self_update
          ? '“Download and restart” installs it here after checking Quorel’s signature. “Download” opens the installer in your browser — it always works, on every system.'
          : 'A .deb install: the file is downloaded, its SHA-256 checked, then handed to Ubuntu’s software installer.'));
    }
  }
}

function updatesTab(m: SettingsModel, a: SettingsActions): Child[] {
  return [
    element('h3', { class: 't-headline' }, 'Updates'),
    m.unsupported ? notice('danger', 'alert', 'This version is no longer supported',
      `Update to ${m.unsupported} to keep using Quorel Vidor. Your vault does not unlock until you do.`) : null,
    element('div', { class: 'card rows' },
      srow('Current version', `Quorel Vidor ${m.version} · ${m.systemName}`,
        button('Check for updates', 'outline sm', a.check, { icon: 'refresh', disabled: m.pane.phase === 'checking' })),
      srow('Checked automatically', 'At start and every 4 hours. A new version downloads in the background and a banner asks you to restart — it never restarts on its own.'),
      srow('Where updates come from', `${m.feedHost} — ${m.tierLabel}’s download host. Every update is checked against Quorel’s signing key before it installs.`)),
    updatePane(m, a),
    m.message ? element('p', { class: 'err', role: 'alert' }, m.message) : null,
  ];
}

// ---- About

function aboutTab(m: SettingsModel): Child[] {
  return [element('div', { class: 'about' },
    logo(LOGO_SIZES.about, 'Quorel Vidor'),
    element('h2', { class: 't-display' }, 'Quorel Vidor'),
    element('p', { class: 'muted' }, `Version ${m.version} · ${m.systemName}`),
    element('p', { class: 'lead' }, 'Your Quorel vault on this computer: search, copy with your phone’s approval, one-time codes and the generator.'),
    element('div', { class: 'card rows' },
      srow(m.connection.label, m.connection.host),
      srow('Updates', m.feedHost),
      srow('Build', `${m.tierLabel} build · signed for updates with Quorel’s own key`)),
    element('p', { class: 'foot centre' }, 'Made for people who keep their secrets in one place. Inter is used under the SIL Open Font License.'))];
}

const BODIES: Record<SettingsTab, (m: SettingsModel, a: SettingsActions) => Child[]> = {
  account: accountTab, security: securityTab, history: historyTab, updates: updatesTab, about: (m) => aboutTab(m),
};

export function settings_screen(host: HTMLElement, m: SettingsModel, a: SettingsActions, right: Child): void {
  const tabs = ORDER.filter((t) => m.tabs.includes(t) && (t !== 'history' || m.history !== null));
  const tab = tabs.includes(m.tab) ? m.tab : tabs[0];
  replace_children(host,
    element('div', { class: 'toolbar' }, element('h2', { class: 't-headline row-c' }, icon('settings', 20), 'Settings'), element('span', { class: 'grow' }), right),
    element('div', { class: 'set' },
      element('nav', { class: 'setnav', 'aria-label': 'Settings' }, tabs.map((t) => element('button', {
        type: 'button', class: 'nl', 'aria-current': t === tab ? 'true' : null, 'data-tab': t, onclick: () => a.tab(t),
      }, icon(TAB_LABELS[t][1], 18), element('span', { class: 'grow' }, TAB_LABELS[t][0]),
      t === 'updates' && m.updateDot ? element('span', { class: 'dotc tone-warning', 'aria-hidden': 'true' }) : null))),
      element('div', { class: 'setbody', 'data-tab': tab }, BODIES[tab](m, a))));
}

// ---- The update banner

/** The banner over the app body: hidden and empty without a model. */
export function update_banner(host: HTMLElement, banner: Banner | null, refusal: string | null,
  a: { restart(): void; later(): void }): void {
  host.hidden = !banner;
  if (!banner) { replace_children(host); return; }
  replace_children(host, icon('download', 18),
    element('span', { class: 'bmsg grow min0' },
      element('strong', null, banner.text), ' ',
      element('span', { class: 'bver' }, `Quorel Vidor ${banner.version}${banner.notes ? ` · ${banner.notes}` : ''}`),
      refusal ? element('strong', { class: 'refusal', role: 'alert' }, ` ${refusal}`) : null),
    button(banner.primary, 'primary sm', a.restart),
    button(banner.secondary, 'ghost sm', a.later));
}
