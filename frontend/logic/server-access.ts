// Server access seen from the window: the access requests a person makes and
// managers decide, the SSH terminal status with each managed server's trust
// state, and sending a secret into an env file
// on a server (the form's checks, the request, the logins and the outcome).
const isObject = (v: unknown): v is Record<string, any> => !!v && typeof v === 'object' && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === 'string';
const textOrNull = (v: unknown): string | null => (isText(v) ? v : null);

// ---- access requests

export const ACCESS_PERIODS = [1, 8, 24, 72, 168, 720, 2160];
const ACCESS_STATUSES = new Set(['pending', 'active', 'denied', 'ended', 'expired']);

export interface AccessRequest {
  request_id: string; item_id: string; server: string | null; status: string; period_hours: number;
  via: 'agent' | 'person'; requested_at: string; expires_at: string | null;
  person?: { user_id: string; name: string; email: string | null }; reason?: string; login?: string;
}

function readAccessRequest(v: unknown): AccessRequest | null {
  if (!isObject(v) || !isText(v.request_id) || !isText(v.item_id) || !ACCESS_STATUSES.has(v.status)) return null;
  if (v.server !== undefined && v.server !== null && !isText(v.server)) return null;
  if (typeof v.period_hours !== 'number' || !Number.isFinite(v.period_hours)) return null;
  const r: AccessRequest = {
    request_id: v.request_id, item_id: v.item_id, server: textOrNull(v.server), status: v.status, period_hours: v.period_hours,
    via: v.via === 'agent' ? 'agent' : 'person', requested_at: isText(v.requested_at) ? v.requested_at : '',
    expires_at: textOrNull(v.expires_at),
  };
  if (isObject(v.person) && isText(v.person.user_id) && isText(v.person.name)) {
    r.person = { user_id: v.person.user_id, name: v.person.name, email: textOrNull(v.person.email) };
  }
  if (isText(v.reason)) r.reason = v.reason;
  if (isText(v.login)) r.login = v.login;
  return r;
}

export function readAccessRequests(answer: unknown): { mine: AccessRequest[]; to_decide: AccessRequest[] } | null {
  if (!isObject(answer) || !Array.isArray(answer.mine) || !Array.isArray(answer.to_decide)) return null;
  const read = (l: unknown[]) => l.map(readAccessRequest).filter((r): r is AccessRequest => !!r);
  return { mine: read(answer.mine), to_decide: read(answer.to_decide) };
}

export function periodLabel(hours: number): string {
  if (hours % 24 === 0) { const d = hours / 24; return `${d} day${d === 1 ? '' : 's'}`; }
  return `${hours} hour${hours === 1 ? '' : 's'}`;
}

const mediumDateTime = (iso: string, locale?: string) =>
  new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(iso));

export function accessStatusText(r: Pick<AccessRequest, 'status' | 'expires_at'>, locale?: string): string {
  switch (r.status) {
    case 'pending': return 'Waiting for a manager';
    case 'active': {
      const known = r.expires_at && !Number.isNaN(Date.parse(r.expires_at));
      return known ? `Approved until ${mediumDateTime(r.expires_at!, locale)}` : 'Approved';
    }
    case 'denied': return 'Not approved';
    case 'expired': return 'Ended — its time passed';
    default: return 'Ended';
  }
}

// ---- the SSH terminal

export interface TerminalServer { item_id: string; title: string; ssh_host: string; host: string; port: number; asks_every_use: boolean }
export interface ManagedServer {
  item_id: string; title: string; ssh_host: string; status: 'installed' | 'removed' | 'failed' | null;
  reason: string | null; changed_at: string | null; jump: boolean; mode?: 'sshd' | 'user';
}
export interface TerminalStatus { on: boolean; line: string | null; servers: TerminalServer[]; managed: ManagedServer[] }

const MANAGED_STATUSES = new Set(['installed', 'removed', 'failed']);

export function readTerminalStatus(answer: unknown): TerminalStatus | null {
  if (!isObject(answer) || typeof answer.on !== 'boolean') return null;
  const servers = (Array.isArray(answer.servers) ? answer.servers : []).filter((s): s is Record<string, any> =>
    isObject(s) && isText(s.item_id) && isText(s.title) && isText(s.ssh_host) && isText(s.host)
    && (s.port === undefined || typeof s.port === 'number'))
    .map((s) => ({ item_id: s.item_id, title: s.title, ssh_host: s.ssh_host, host: s.host, port: s.port ?? 22, asks_every_use: s.asks_every_use === true }));
  const managed = (Array.isArray(answer.managed) ? answer.managed : []).filter((m): m is Record<string, any> =>
    isObject(m) && isText(m.item_id) && isText(m.title) && isText(m.ssh_host)
    && (m.status === undefined || m.status === null || MANAGED_STATUSES.has(m.status)))
    .map((m) => ({
      item_id: m.item_id, title: m.title, ssh_host: m.ssh_host, status: m.status ?? null,
      reason: textOrNull(m.reason), changed_at: textOrNull(m.changed_at), jump: m.jump === true,
      ...(m.mode === 'sshd' || m.mode === 'user' ? { mode: m.mode } : {}),
    }));
  return { on: answer.on, line: textOrNull(answer.line), servers, managed };
}

const JUMP_NOTE = 'This server is reached through a jump host; Vidor sets trust only on servers it reaches directly, for now.';
const TRUST_BUTTON = 'Trust Vidor certificates';

const TRUST_FAILURES: Record<string, string> = {
  existing_ca_config: 'This server already trusts another certificate authority, so Vidor changed nothing. Its administrator removes that setting first.',
  no_include: 'This server’s sshd does not read /etc/ssh/sshd_config.d, so Vidor changed nothing.',
  sshd_invalid: 'sshd did not accept the change, so every file was put back.',
  reload_failed: 'sshd could not be reloaded, so every file was put back.',
  not_applied: 'sshd did not take the new settings, so every file was put back.',
  sudo_refused: 'The server’s login in your vault could not use sudo, so nothing changed.',
  host_key_mismatch: 'The server’s host key is not the one your vault pins, so nothing was sent.',
  host_key_unknown: 'The server’s host key is not the one your vault pins, so nothing was sent.',
  login_failed: 'The server refused its login, so nothing changed.',
  unreachable: 'The server could not be reached from this computer, so nothing changed.',
  timeout: 'The server did not finish in time. Open Settings again to see what it holds.',
  jump_not_supported: JUMP_NOTE,
};

export interface TrustState {
  pill: string; tone: 'neutral' | 'ok' | 'warn'; action: 'install' | 'remove' | null; button: string | null;
  mode: 'sshd' | 'user'; second: string | null; note: string | null;
}

export function trustState(m: ManagedServer): TrustState {
  if (m.jump) return { pill: 'Not set up', tone: 'neutral', action: null, button: null, mode: 'sshd', second: null, note: JUMP_NOTE };
  if (m.status === 'installed') {
    const user = m.mode === 'user';
    return {
      pill: user ? 'Its login trusts Vidor' : 'Trusts Vidor', tone: 'ok', action: 'remove', button: 'Stop trusting',
      mode: user ? 'user' : 'sshd', second: null,
      note: user ? 'Everyone with access to it in Vidor can ssh to it as its login from their own terminal.'
        : 'Everyone with access to it in Vidor can ssh to it from their own terminal.',
    };
  }
  const install = { action: 'install' as const, button: TRUST_BUTTON, mode: 'sshd' as const, second: 'Trust for its login only' };
  if (m.status === 'failed') {
    return { pill: 'Not changed', tone: 'warn', ...install, note: (m.reason && TRUST_FAILURES[m.reason]) || 'Nothing changed on the server.' };
  }
  return { pill: 'Not set up', tone: 'neutral', ...install, note: null };
}

// ---- sending a secret to a server

export const AGENT_REPEAT_DAYS = 7;
export const REPEAT_TEXT = `Let agents on this computer do this again (this file and variable only, ${AGENT_REPEAT_DAYS} days)`;

export interface SendForm { server: string; path: string; var: string; owner?: string; login_id?: string; allow_agents?: boolean }

const PATH_NAME = /^[A-Za-z0-9._@+-]+$/;

function plainAbsolutePath(path: string): boolean {
  if (path.length > 512 || !path.startsWith('/')) return false;
  const names = path.slice(1).split('/');
  return names.every((n) => PATH_NAME.test(n) && n !== '.' && n !== '..');
}

/** The first problem of the send form, or null when it may be sent. */
export function checkSendForm(form: SendForm): string | null {
  if (!form.server) return 'Choose the server.';
  if (!plainAbsolutePath(form.path)) return 'The file is one absolute path of plain names, like /home/deploy/app/production.env.';
  if (!/^[A-Za-z_][A-Za-z0-9_]{0,127}$/.test(form.var)) {
    return 'The variable is one name of letters, digits and _ (not starting with a digit), like QOR_LLM_TOKEN_ASK.';
  }
  if (form.owner && !/^[a-z_][a-z0-9_.-]{0,31}$/.test(form.owner)) return 'The owner is a login name (lower-case letters, digits, _ . -).';
  return null;
}

/** The `ask` of `secret_send_to_server`. */
export function sendRequest(item: { id: string }, form: SendForm, session: string) {
  return {
    secret: item.id, server: form.server, path: form.path, var: form.var,
    ...(form.owner ? { owner: form.owner } : {}),
    session,
    ...(form.allow_agents ? { allow_agent_days: AGENT_REPEAT_DAYS } : {}),
    ...(form.login_id ? { login_id: form.login_id } : {}),
  };
}

/** The logins of a server that can be used over its first ssh service (a login for no service counts). */
export function serverLogins(fields: Record<string, any> | undefined, logins: unknown): { id: string; label: string }[] {
  const services = Array.isArray(fields?.services) ? fields!.services : [];
  const sshAt = services.findIndex((s: unknown) => isObject(s) && s.protocol === 'ssh');
  return (Array.isArray(logins) ? logins : []).filter((l): l is Record<string, any> => isObject(l) && isText(l.id) && l.id !== '')
    .filter((l) => l.service === undefined || l.service === null || (sshAt >= 0 && Number(l.service) === sshAt))
    .map((l) => ({ id: l.id, label: (isText(l.label) && l.label) || (isText(l.username) && l.username) || l.id }));
}

export interface SendOutcome { outcome: string; var: string; path: string; server: string; via?: string; length?: number; sha256_prefix?: string; note?: string }

const targetOf = (o: SendOutcome) => `${o.var} in ${o.path} on ${o.server}${o.via ? ` (via ${o.via})` : ''}`;

export function sendOutcomeText(o: SendOutcome): string {
  if (o.outcome === 'written') return `Written: ${targetOf(o)} — ${o.length} characters, file sha256 ${o.sha256_prefix}…`;
  if (o.outcome === 'unchanged') return `Already there: ${targetOf(o)} holds this secret, so the file is unchanged.`;
  return `Not written: ${o.note || 'the file is unchanged.'}`;
}

export function sendDoneText(o: SendOutcome): string {
  if (o.outcome === 'unchanged') return `Already there: ${targetOf(o)} holds this secret.`;
  return `Written: ${targetOf(o)} — file sha256 ${o.sha256_prefix}…`;
}
