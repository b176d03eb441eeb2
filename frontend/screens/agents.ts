// The agents section: what waits for the person, how to connect an agent
// (the address, the Claude apps, agents still configured over the internet,
// install links), what agents may use, the bridges allowed on this computer
// and what they did. The texts that depend on the answers are built by the
// pure functions at the top, so they can be checked without a page.
import {
  CONNECTED_NOTE, CONNECTED_TITLE, DISCONNECTED_TEXT, DISCONNECT_TEXT, DISCONNECT_TITLE, SWITCH_BUTTON,
  claudeCodeLine, claudeConnectText, configKey, installLinks, internetAgentText, manualEntry, switchedText, useOneSignIn,
  type AgentConfig, type AgentTools,
} from '../logic/agents';
import { activityText, grantItemText, localGrantSummary, optionLabel, placeText, shortDate, type Grant, type Request } from '../logic/consent';
import type { AgentAccess, AgentsUi, ClaudeApp, Outcome } from '../app/agents';
import { translate } from '../ui/catalogue';
import { icon } from '../ui/icons';
import { button, element, replace_children, type Child } from '../ui/kit';

export const SERVERS_SENTENCE = 'Server access through the vault (Terminal and SSH) isn’t available on Windows yet — use it from macOS or Linux for now.';

/** "A", "A or B", "A, B or C" (with "and" instead of "or" when asked). */
export function joinList(names: readonly string[], word: 'or' | 'and' = 'or'): string {
  if (names.length <= 1) return names.join('');
  return `${names.slice(0, -1).join(', ')} ${word} ${names[names.length - 1]}`;
}

/** The sentence that sends the person to the Claude rows or Claude Code's line. */
export function claudeHint(apps: readonly ClaudeApp[] | null, tools: AgentTools | null): string {
  if (apps && apps.length) {
    const missing = apps.filter((a) => !a.connected);
    if (missing.length) {
      return `For ${joinList(missing.map((a) => a.label))} on this computer, use ${joinList(missing.map((a) => `Connect ${a.label}`))} below.`;
    }
    return `${joinList(apps.map((a) => a.label), 'and')} on this computer ${apps.length === 1 ? 'is' : 'are'} already added below.`;
  }
  if (tools && !tools.on) return 'For Claude Code on this computer, turn on Agent tools below.';
  return 'For Claude Code on this computer, copy its line below.';
}

export interface ConnectRow { who: string; how: string }

/** The rows of who connects how, in the "Connect an AI agent" card. */
export function connectRows(m: { serverAccess: boolean; apps: readonly ClaudeApp[] | null; tools: AgentTools | null; installLabels: readonly string[] }): ConnectRow[] {
  const server = m.serverAccess ? ' Over the internet it can’t use Terminal or SSH.' : '';
  const rows: ConnectRow[] = [
    { who: 'Claude on the web or your phone', how: `Settings → Connectors → Add custom connector, then paste the address above.${server} ${claudeHint(m.apps, m.tools)}` },
    { who: 'ChatGPT', how: `Settings → Connectors → add a custom connector (MCP), then paste the address above.${server}` },
    {
      who: 'Cursor, VS Code',
      how: m.installLabels.length
        ? `Use ${joinList(m.installLabels)} below${m.serverAccess ? ' — on this computer they get your servers, Terminal and SSH' : ''}.`
        : 'Add Quorel Vidor in its MCP settings, as Any other MCP agent below says.',
    },
    {
      who: 'Any other MCP agent',
      how: `On this computer, add a local (stdio) MCP server that runs Quorel Vidor with mcp${m.tools?.on && !(m.apps && m.apps.length) ? ', as Claude Code’s line below does' : ''}. An agent on the internet adds a remote (HTTP) server with the address above.`,
    },
  ];
  if (!m.serverAccess) rows.push({ who: 'Servers', how: SERVERS_SENTENCE });
  return rows;
}

/** One line per item of a server grant. */
export function serverGrantLine(grant: Grant, item: Grant['items'][number]): string {
  const perms = item.permissions.map((p) => optionLabel(p)).join(', ');
  const chans = item.channels.map((c) => optionLabel(c)).join(', ');
  const every = (item as { approve_every_use?: unknown }).approve_every_use === true || grant.conditions.approve_every_use === true;
  return `${item.title} — ${perms}${chans ? ` · ${chans}` : ''} · ${translate(every ? 'account.consent.ask_every' : 'account.consent.ask_period')}`;
}

export function grantEnd(grant: Grant): string {
  const at = grant.ends_at ? Date.parse(grant.ends_at) : NaN;
  return Number.isFinite(at) ? `Until ${shortDate(Math.floor(at / 1000))}` : 'Until you stop it';
}

export function activityTone(outcome: unknown): { icon: string; tone: string | null } {
  if (outcome === 'refused') return { icon: 'x', tone: 'warn' };
  if (outcome === 'released') return { icon: 'check', tone: null };
  return { icon: 'laptop', tone: null };
}

export interface AgentsModel {
  address: string;
  serverAccess: boolean;
  claudeRemoteLine: string;
  ui: AgentsUi;
}

export interface AgentsActions {
  copy(textToCopy: string, what: string): void;
  review(id: string): void;
  agentToolsSetting(): void;
  editOnWeb(): void;
  manage(): void;
}

const row = (...children: Child[]) => element('div', { class: 'srow' }, ...children);
const body = (title: Child, ...lines: Child[]) => element('div', { class: 'grow min0' }, element('div', { class: 'strong' }, title), ...lines);
const d = (t: Child, extra = '') => element('div', { class: extra ? `d ${extra}` : 'd' }, t);
const mono = (t: string) => element('pre', { class: 'mono cmd codeblock' }, t);

function outcomeLines<T>(o: Outcome<T> | undefined, ok: (v: T) => Child): Child {
  if (!o) return null;
  return 'error' in o ? element('div', { class: 'err', role: 'alert' }, o.error) : ok(o.ok);
}

function pendingSection(pending: readonly Request[], a: AgentsActions): Child {
  if (!pending.length) return null;
  const title = translate('account.agents.pending_title');
  return element('section', { class: 'card rows agents-pending', 'aria-label': title },
    element('h3', { class: 't-headline cardhead' }, title),
    pending.map((r) => {
      const agent = r.client.name || 'An agent';
      const where = placeText(r.network?.place, r.network?.masked);
      return row(element('span', { class: 'tile' }, icon('bot', 18)),
        body(translate('account.agents.pending_body', { agent }), where ? d(translate('account.agents.pending_from', { network: where })) : null),
        button('Review', 'primary sm', () => a.review(r.id), { label: `Review the request from ${agent}` }));
    }));
}

function connectCard(m: AgentsModel, a: AgentsActions): HTMLElement {
  const ui = m.ui;
  const tools = ui.tools;
  const links = installLinks(tools, m.address);
  const apps = ui.claudeApps && ui.claudeApps.length ? ui.claudeApps : null;
  const installs = links ? [['Cursor', links.cursor], ['VS Code', links.vscode]] as const : [];
  const installLabel = (app: string) => translate('account.agents.add_to', { app });
  const internet = (ui.configs ?? []).filter((c) => c.over === 'internet');
  const switched = Object.entries(ui.switchOutcome).filter(([key, o]) => 'ok' in o && !internet.some((c) => configKey(c) === key));

  const claudeRow = (app: ClaudeApp) => {
    const o = ui.claudeOutcome[app.kind];
    return row(body(`${app.label} on this computer`,
      d(app.connected
        ? `Added — ${app.label} can ask to use your vault. The first time it asks, you approve it here and on your phone.`
        : `One click adds Quorel Vidor to ${app.label}. You approve each agent here and on your phone.`),
      outcomeLines(o, (r: Record<string, any>) => [d(claudeConnectText({ already: r.already === true, label: String(r.label ?? app.label), path: r.path, backup: r.backup ?? undefined })),
        r.already === true || typeof r.entry !== 'string' ? null : mono(r.entry)]),
      o && 'error' in o ? [mono(manualEntry(app.kind, tools?.binary)),
        element('div', { class: 'btns' }, button('Copy command', 'outline sm', () => a.copy(manualEntry(app.kind, tools?.binary), 'command'), { icon: 'copy' }))] : null),
    app.connected
      ? element('span', { class: 'pill ok' }, icon('check', 16), 'Added')
      : button(`Connect ${app.label}`, 'primary sm', () => void ui.claudeConnect(app.kind), { icon: 'link' }));
  };

  const connection = () => {
    if (ui.disconnectOutcome && 'ok' in ui.disconnectOutcome) return row(body('Disconnected', d(DISCONNECTED_TEXT)));
    if (!ui.connection?.signed_in) return null;
    return row(body(CONNECTED_TITLE, d(useOneSignIn(ui.configs ?? [])), d(CONNECTED_NOTE),
      outcomeLines(ui.disconnectOutcome ?? undefined, () => null)),
    button('Disconnect', 'outline sm', () => ui.disconnectAgents(DISCONNECT_TITLE, DISCONNECT_TEXT)));
  };

  const claudeCodeRow = () => {
    if (apps) return null;
    if (tools?.on) {
      const line = claudeCodeLine(tools.binary);
      return row(body(m.serverAccess ? 'Claude Code on this computer (servers, SSH, databases)' : 'Claude Code on this computer',
        element('div', { class: 'mono cmd d' }, line)), button('Copy', 'outline sm', () => a.copy(line, 'command'), { icon: 'copy' }));
    }
    if (tools) {
      return row(body('Claude Code on this computer',
        d(`Turn on Settings → Agent tools to let Claude Code use ${m.serverAccess ? 'servers' : 'your vault'} on this computer`)),
      button('Open Agent tools', 'outline sm', a.agentToolsSetting, { icon: 'settings', label: 'Open Settings → Agent tools' }));
    }
    return row(body('Claude Code (terminal)', element('div', { class: 'mono cmd d' }, m.claudeRemoteLine)),
      button('Copy', 'outline sm', () => a.copy(m.claudeRemoteLine, 'command'), { icon: 'copy' }));
  };

  const installRow = ([app, href]: readonly [string, string]) => row(body(app,
    d(tools?.binary
      ? `One click adds Quorel Vidor on this computer to ${app}${m.serverAccess ? ' — your servers, Terminal and SSH included' : ''}. You approve it in this window, then on your phone.`
      : `One click adds Quorel Vidor to ${app}. You approve it the first time it asks, then on your phone.`)),
  button(installLabel(app), 'primary sm', () => void ui.installApp(href), { icon: 'link' }));

  return element('section', { class: 'card rows', 'data-connect-agents': '' },
    element('h3', { class: 't-headline cardhead' }, 'Connect an AI agent'),
    row(body('MCP server address', element('div', { class: 'mono cmd d addr' }, m.address)),
      button('Copy', 'outline sm', () => a.copy(m.address, 'MCP server address'), { icon: 'copy', label: 'Copy the MCP server address' })),
    connectRows({ serverAccess: m.serverAccess, apps, tools, installLabels: installs.map(([app]) => installLabel(app)) })
      .map((r) => row(body(r.who, d(r.how)))),
    internet.map((c: AgentConfig) => element('div', { class: 'srow', 'data-internet-agent': configKey(c) },
      body(internetAgentText(c, m.serverAccess), element('div', { class: 'mono d' }, c.path), outcomeLines(ui.switchOutcome[configKey(c)], () => null)),
      button(SWITCH_BUTTON, 'primary sm', () => void ui.switchAgent(c), { icon: 'laptop' }))),
    switched.map(([, o]) => row(element('span', { class: 'tile ok' }, icon('check', 18)),
      body(switchedText((o as { ok: { label: string; backup?: string } }).ok)))),
    apps ? apps.map(claudeRow) : null,
    connection(),
    claudeCodeRow(),
    installs.map(installRow));
}

function grantsCard(grants: readonly Grant[] | null, access: AgentAccess | null, a: AgentsActions, ui: AgentsUi): HTMLElement {
  const server = grants ?? [];
  const local = access?.grants ?? [];
  const title = translate('account.agents.grants_title');
  return element('section', { class: 'card rows', 'aria-label': title },
    element('h3', { class: 't-headline cardhead' }, title),
    !server.length && !local.length ? row(d(translate('account.agents.grants_none'))) : null,
    server.map((g) => {
      const agent = g.client.name || 'An agent';
      return row(element('span', { class: 'tile' }, icon('bot', 18)),
        body(agent, g.items.map((i) => d(serverGrantLine(g, i))), d(grantEnd(g))),
        element('div', { class: 'btns' },
          button('Edit on the web', 'outline sm', a.editOnWeb, { icon: 'link', label: `Edit ${agent}’s access on the web` }),
          g.oauth_client_id ? button('Disconnect', 'outline sm', () => void ui.disconnectServerGrant(g), { label: `Disconnect ${agent}` }) : null));
    }),
    local.map((g) => {
      const agent = typeof g.agent === 'string' && g.agent ? g.agent : 'An agent';
      const last = typeof g.last_used_at === 'number' ? ` · last used ${shortDate(g.last_used_at)}` : '';
      return element('div', { class: 'srow', 'data-local-grant': String(g.id ?? '') }, element('span', { class: 'tile' }, icon('laptop', 18)),
        body(element('span', { class: 'row-c' }, agent, element('span', { class: 'badge' }, icon('laptop', 12), 'Stays on this computer')),
          (Array.isArray(g.items) ? g.items : []).map((i: Record<string, any>) => d(grantItemText(i))),
          d(localGrantSummary(g) + last)),
        button('Revoke', 'outline sm', () => void ui.revokeLocal(g), { label: `Revoke ${agent}’s access to this computer’s items` }));
    }));
}

function bridgesCard(access: AgentAccess | null, ui: AgentsUi): Child {
  const pairings = access?.pairings ?? [];
  if (!pairings.length) return null;
  return element('section', { class: 'card rows', 'aria-label': 'Allowed on this computer' },
    element('h3', { class: 't-headline cardhead' }, 'Allowed on this computer'),
    element('p', { class: 'd cardlead' }, 'Credential bridges that may ask for this computer’s own items, as your grants allow.'),
    pairings.map((p) => {
      const name = typeof p.name === 'string' && p.name ? p.name : 'The bridge';
      const when = typeof p.created_at === 'number' ? `Allowed ${shortDate(p.created_at)}` : 'Allowed';
      const last = typeof p.last_used_at === 'number' ? ` · last used ${shortDate(p.last_used_at)}` : '';
      return element('div', { class: 'srow', 'data-pairing': String(p.id ?? '') }, element('span', { class: 'tile' }, icon('laptop', 18)),
        body(name, d(when + last)),
        button('Remove', 'outline sm', () => void ui.forgetBridge(p), { label: `Remove ${name} from this computer` }));
    }));
}

function activityCard(access: AgentAccess | null): Child {
  const activity = (access?.activity ?? []).slice(0, 20);
  if (!activity.length) return null;
  return element('section', { class: 'card rows', 'aria-label': 'Activity on this computer' },
    element('h3', { class: 't-headline cardhead' }, 'Activity on this computer'),
    element('p', { class: 'd cardlead' }, 'Every use of this computer’s own items by an agent, and every refusal.'),
    element('ol', { class: 'activity' }, activity.map((e) => {
      const tone = activityTone(e.outcome);
      return element('li', { class: 'srow', 'data-activity': String(e.outcome ?? '') },
        element('span', { class: tone.tone ? `tile ${tone.tone}` : 'tile' }, icon(tone.icon, 18)),
        element('div', { class: 'grow min0' }, activityText(e)),
        element('span', { class: 'd nowrap' }, typeof e.at === 'number' ? shortDate(e.at) : ''));
    })));
}

export function agents_screen(host: HTMLElement, m: AgentsModel, a: AgentsActions, right: Child): void {
  const ui = m.ui;
  replace_children(host,
    element('div', { class: 'toolbar' }, element('h2', { class: 't-headline row-c' }, icon('bot', 20), 'AI agents'), element('span', { class: 'grow' }), right),
    element('div', { class: 'agents' }, element('div', { class: 'agentsin' },
      element('div', null, element('h1', { class: 't-title' }, 'AI agents (MCP)'),
        element('p', { class: 'lead' }, 'Let AI agents use your passwords and keys without ever seeing them. You approve each one, and can stop it any time.')),
      pendingSection(ui.pending, a),
      connectCard(m, a),
      grantsCard(ui.grants, ui.access, a, ui),
      bridgesCard(ui.access, ui),
      activityCard(ui.access),
      element('div', null, button('Manage agents’ access', 'primary', a.manage, { icon: 'link' })))));
}
