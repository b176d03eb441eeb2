// What the agents screen shows about agent tools and connected agents, the
// install links handed to `agent_app_install` (which opens only the two forms
// built here, naming this program or the vault's own MCP server), and the
// rules that decide which authorization request this window answers.
import type { Tier } from './tier';
export { notOffered } from './server';

const isObject = (v: unknown): v is Record<string, any> => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/** The MCP server's name in agents' configurations and links. */
export const MCP_NAME = 'quorel-vault';
/** The program shown in the manual entry while the agent-tools answer is unknown. */
export const FALLBACK_BINARY = 'quorel-desktop';
/** Host of Cursor's MCP install links; the native check holds the same build setting. */
export const CURSOR_INSTALL_HOST = 'anysphere.cursor-deeplink';

// ---- agent tools

export interface AgentTools { on: boolean; binary: string; kept_in: string }

export function readAgentTools(v: unknown): AgentTools | null {
  if (!isObject(v) || typeof v.on !== 'boolean' || typeof v.binary !== 'string' || typeof v.kept_in !== 'string') return null;
  return { on: v.on, binary: v.binary, kept_in: v.kept_in };
}

export function shellQuote(s: string): string {
  if (/^[A-Za-z0-9_./:@%+=-]+$/.test(s)) return s;
  return `"${s.replace(/["$`\\]/g, (c) => `\\${c}`)}"`;
}

export const claudeCodeLine = (binary: string) => `claude mcp add ${MCP_NAME} -- ${shellQuote(binary)} mcp`;

export interface ToolLine { what: string; command: string }

export function agentToolLines(binary: string, serverAccessOffered: boolean): ToolLine[] {
  const q = shellQuote(binary);
  const lines: ToolLine[] = [{ what: 'Claude Code (MCP)', command: claudeCodeLine(binary) }];
  if (serverAccessOffered) {
    lines.push(
      { what: 'SSH with a key in your vault', command: `${q} ssh --host HOST -- ssh USER@HOST` },
      { what: 'Sign git commits', command: `${q} ssh --sshsig -- git commit -S -m "message"` },
    );
  }
  lines.push({ what: 'Your signing keys', command: `${q} sign --list` });
  return lines;
}

export function keptInText(keptIn: string): string {
  if (keptIn === 'keychain') return 'The agent sign-in is kept in your login keychain; the access token never leaves memory.';
  return 'This system keeps the agent sign-in for one run only.';
}

/** What the person adds by hand when `claude_connect` could not write the entry. */
export function manualEntry(kind: string, binary: string | undefined): string {
  const program = binary || FALLBACK_BINARY;
  if (kind === 'code') return claudeCodeLine(program);
  return JSON.stringify({ [MCP_NAME]: { command: program, args: ['mcp'] } }, null, 2);
}

// ---- connected agents

export interface AgentConfig { agent: string; project?: string; name: string; label: string; path: string; over: string; backup?: string }

export const configKey = (c: Pick<AgentConfig, 'agent' | 'project' | 'name'>) => [c.agent, c.project ?? '', c.name].join('|');

export const CONNECTED_TITLE = 'Agents on this computer are connected';
export const CONNECTED_NOTE = 'It uses your vault without asking you to sign in again. Each use still follows what you approved, and your phone still asks where an item does.';
export const DISCONNECT_TITLE = 'Disconnect every agent on this computer?';
export const DISCONNECT_TEXT = 'Claude Code, Cursor and VS Code stop until you approve again here and on your phone.';
export const DISCONNECTED_TEXT = 'Disconnected. The next time an agent asks, you approve it again in this window and on your phone.';
export const TURNS_ON_NOTE = 'Approving also turns on agent tools on this computer.';
export const SWITCH_BUTTON = 'Use this computer instead';

const DEFAULT_NAMES = ['Claude Code', 'Cursor', 'VS Code'];

export function connectedNames(configs: readonly AgentConfig[]): string[] {
  const overInternet = new Set(configs.filter((c) => c.over === 'internet').map((c) => c.label));
  const names = [...new Set(configs.filter((c) => c.over === 'bridge' && !overInternet.has(c.label)).map((c) => c.label))];
  return names.length ? names : [...DEFAULT_NAMES];
}

function joinNames(names: readonly string[]): string {
  if (names.length <= 1) return names.join('');
  return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}

export function useOneSignIn(configs: readonly AgentConfig[]): string {
  const names = connectedNames(configs);
  return `${joinNames(names)} ${names.length === 1 ? 'uses' : 'use'} this one sign-in.`;
}

export function internetAgentText(entry: AgentConfig, serverAccessOffered: boolean): string {
  const where = entry.project ? ` (in ${entry.project})` : '';
  const cannot = serverAccessOffered ? 'it can’t use Terminal or SSH' : 'it can’t use this computer’s own items';
  return `${entry.label}${where} is connected over the internet — ${cannot}.`;
}

const keptAt = (backup: unknown) => (text(backup) ? ` The file as it was is kept at ${text(backup)}.` : '');

export const switchedText = (r: { label: string; backup?: string }) =>
  `${r.label} now uses Quorel Vidor on this computer — restart ${r.label} to pick it up.${keptAt(r.backup)}`;

export function claudeConnectText(r: { already?: boolean; label: string; path?: string; backup?: string }): string {
  if (r.already === true) return `${r.label} already uses Quorel Vidor on this computer. Nothing was changed.`;
  return `Added Quorel Vidor to ${r.label} (${text(r.path)}).${keptAt(r.backup)} ${r.label} uses it from its next session.`;
}

// ---- install links

export interface InstallLinks { cursor: string; vscode: string }

const base64Utf8 = (s: string) => {
  let bin = '';
  for (const b of new TextEncoder().encode(s)) bin += String.fromCharCode(b);
  return btoa(bin);
};

const cursorLink = (config: object, host: string) =>
  `cursor://${host}/mcp/install?name=${encodeURIComponent(MCP_NAME)}&config=${encodeURIComponent(base64Utf8(JSON.stringify(config)))}`;
const vscodeLink = (entry: object) => `vscode:mcp/install?${encodeURIComponent(JSON.stringify(entry))}`;

export const remoteLinks = (address: string, cursorHost = CURSOR_INSTALL_HOST): InstallLinks => ({
  cursor: cursorLink({ url: address }, cursorHost),
  vscode: vscodeLink({ name: MCP_NAME, type: 'http', url: address }),
});

export const localLinks = (binary: string, cursorHost = CURSOR_INSTALL_HOST): InstallLinks => ({
  cursor: cursorLink({ command: binary, args: ['mcp'] }, cursorHost),
  vscode: vscodeLink({ name: MCP_NAME, type: 'stdio', command: binary, args: ['mcp'] }),
});

export function installLinks(tools: AgentTools | null, address: string | undefined, cursorHost = CURSOR_INSTALL_HOST): InstallLinks | null {
  if (tools?.binary) return localLinks(tools.binary, cursorHost);
  if (address) return remoteLinks(address, cursorHost);
  return null;
}

// ---- authorization routing

type Where = 'device' | 'web' | 'both';
type Routed = Record<string, any>;

export function whereOf(request: Routed): Where | undefined {
  const w = request?.where;
  return w === 'device' || w === 'web' || w === 'both' ? w : undefined;
}

export function requestDevice(request: Routed): { id: string; name?: string } | undefined {
  const d = request?.device;
  if (!isObject(d) || typeof d.id !== 'string' || !d.id) return undefined;
  return { id: d.id, ...(typeof d.name === 'string' ? { name: d.name } : {}) };
}

/** Whether this window answers the request (the web vault answers the others). */
export function answeredHere(request: Routed, deviceId: string): boolean {
  const where = whereOf(request);
  if (!where) return !(isObject(request?.answer_on) && request.answer_on.surface === 'web');
  if (where === 'web') return false;
  const device = requestDevice(request);
  return !device || device.id === deviceId;
}

export function nextRequest<R extends Routed & { id: string }>(requests: readonly R[], deviceId: string, opened: ReadonlySet<string> | readonly string[]): R | undefined {
  const seen = opened instanceof Set ? opened : new Set(opened as readonly string[]);
  return requests.find((r) => answeredHere(r, deviceId) && !seen.has(r.id));
}

export const bothNote = (request: Routed) => (whereOf(request) === 'both'
  ? 'You chose this computer and the web vault: approve the web vault’s part in your browser too. One connection results.'
  : undefined);

export const opensOnWeb = (answer: Routed) =>
  answer?.status === 'approved' && answer.redirect_on === 'web' && !answer.redirect_to;

const origin = (s: string) => s.replace(/\/+$/, '');

export function authorizePage(tier: Pick<Tier, 'accountHost' | 'console'>, oauthRequestId: string): string {
  if (tier.accountHost) return `${origin(tier.accountHost)}/account/agents/authorize?oauth_request_id=${encodeURIComponent(oauthRequestId)}`;
  return `${origin(tier.console)}/dashboard/myprofile/vidor/authorize?oauth_request_id=${encodeURIComponent(oauthRequestId)}`;
}

export const agentsPage = (tier: Pick<Tier, 'accountHost' | 'console'>) =>
  `${origin(tier.accountHost || tier.console)}/account/agents`;

// ---- the tap banner

export interface Tap { number?: number; what?: string; text: string }

/** "Tap 42 on your Quorel Authenticator. (what)" as the bridge reports it. */
export function readTap(s: string): Tap {
  const t = s.trim();
  const m = /^Tap (\d{1,3}) on your Quorel Authenticator\.(?: \((.*)\))?$/.exec(t);
  if (!m) return { text: t };
  return { number: Number(m[1]), ...(m[2] !== undefined ? { what: m[2] } : {}), text: t };
}
