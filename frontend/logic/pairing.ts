// Pairing this computer with the person's account: OAuth sign-in with PKCE
// through the loopback listener, a fresh device key registered with the
// server, the phone's confirmation, and the saved pairing.
import { DesktopClient } from './desktop';
import type { NativeBridge } from './native';
import {
  approvalText, cancellableClient, Cancelled, codedError, FETCH_RULES, readJson, ServerError, throwIfCancelled, withCancel,
  type FetchLike,
} from './server';
import { desktopSigner } from './signing';
import type { Tier } from './tier';

export interface SignInDescription {
  resource: string;
  authorization_endpoint: string;
  token_endpoint: string;
  registration_endpoint: string;
  scope: string;
}

export interface Pkce { verifier: string; challenge: string; state: string }

export interface DeviceState {
  tier: string;
  api_origin: string;
  device_id: string;
  name: string;
  key_storage: string;
}

export const STEPS = ['discovery', 'loopback', 'registration', 'browser', 'callback', 'token', 'key', 'pair', 'confirm', 'commit'] as const;
export type PairingStep = (typeof STEPS)[number];

export class PairingError extends Error {
  constructor(
    readonly step: PairingStep, readonly code: string, message: string, readonly cause: unknown, readonly status?: number,
  ) {
    super(message);
    this.name = 'PairingError';
  }
}

export interface PairingLogRecord { step: PairingStep; outcome: 'ok' | 'failed'; code?: string; status?: number }

/** The diagnostic line of one pairing step: "pair <step> <outcome> [code] [status]". */
export function pairLogLine(r: PairingLogRecord): string {
  return ['pair', r.step, r.outcome, r.code, r.status].filter((x) => x !== undefined && x !== '').join(' ');
}

const isObject = (v: unknown): v is Record<string, any> => !!v && typeof v === 'object' && !Array.isArray(v);
const b64url = (bytes: Uint8Array) => btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const defaultRandom = (n: number) => crypto.getRandomValues(new Uint8Array(n));

async function metadata(fetchImpl: FetchLike, url: string): Promise<Record<string, any>> {
  const res = await fetchImpl(url, { method: 'GET', headers: { Accept: 'application/json' }, ...FETCH_RULES });
  if (res.status === 404) throw new ServerError('not_enabled', 'This Quorel account does not offer the desktop app yet.', 404);
  if (res.status < 200 || res.status > 299) throw new ServerError(`http_${res.status}`, 'Orbiline did not describe its sign-in.', res.status);
  const body = await readJson(res);
  if (!isObject(body)) throw new ServerError('discovery_failed', 'Orbiline’s sign-in description is not JSON.', 502);
  return body;
}

function hostChecked(value: unknown, hosts: Set<string>, what: string): string {
  try {
    if (typeof value === 'string') {
      const u = new URL(value);
      if (u.protocol === 'https:' && hosts.has(u.host)) return u.toString();
    }
  } catch { /* falls through to the refusal */ }
  throw new Error(`Orbiline named a ${what} outside its own hosts.`);
}

export async function discoverSignIn(fetchImpl: FetchLike, tier: Tier): Promise<SignInDescription> {
  const own = new Set([new URL(tier.console).host, new URL(tier.api).host]);
  const signIn = new Set([...own, new URL(tier.accountHost).host]);
  const pr = await metadata(fetchImpl, `${tier.api}/.well-known/oauth-protected-resource/mcp/credentials`);
  if (typeof pr.resource !== 'string' || !Array.isArray(pr.authorization_servers) || typeof pr.authorization_servers[0] !== 'string') {
    throw new ServerError('discovery_failed', 'The resource metadata names no resource or authorization server.', 502);
  }
  const server = new URL(hostChecked(pr.authorization_servers[0], own, 'sign-in server'));
  const path = server.pathname.replace(/\/+$/, '');
  const as = await metadata(fetchImpl, `${server.origin}/.well-known/oauth-authorization-server${path}`);
  if (typeof as.registration_endpoint !== 'string') {
    throw new ServerError('client_needed', 'This Quorel account does not let the app register itself yet.', 409);
  }
  let resource = hostChecked(pr.resource, own, 'resource');
  if (resource.endsWith('/') && !pr.resource.endsWith('/')) resource = resource.slice(0, -1);
  const scopes = pr.scopes_supported;
  return {
    resource,
    authorization_endpoint: hostChecked(as.authorization_endpoint, signIn, 'sign-in endpoint'),
    token_endpoint: hostChecked(as.token_endpoint, own, 'token endpoint'),
    registration_endpoint: hostChecked(as.registration_endpoint, own, 'registration endpoint'),
    scope: Array.isArray(scopes) && scopes.length > 0 && scopes.every((s) => typeof s === 'string') ? scopes.join(' ') : 'openid',
  };
}

export async function registerClient(fetchImpl: FetchLike, description: SignInDescription, redirectUri: string): Promise<string> {
  const res = await fetchImpl(description.registration_endpoint, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
    body: JSON.stringify({
      client_name: 'Quorel Vidor (desktop)',
      redirect_uris: [redirectUri],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      token_endpoint_auth_method: 'none',
    }),
    ...FETCH_RULES,
  });
  const body = await readJson(res);
  if ((res.status !== 200 && res.status !== 201) || !isObject(body) || typeof body.client_id !== 'string' || body.client_id === '') {
    throw new ServerError('registration_failed', 'The app could not register itself with Orbiline.', res.status);
  }
  return body.client_id;
}

export async function newPkce(random: (n: number) => Uint8Array = defaultRandom): Promise<Pkce> {
  const verifier = b64url(random(32));
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier)));
  return { verifier, challenge: b64url(digest), state: b64url(random(16)) };
}

export function loopbackRedirectUri(port: unknown): string {
  if (typeof port !== 'number' || !Number.isInteger(port) || port < 1024 || port > 65535) throw new Error('A loopback port is 1024–65535.');
  return `http://127.0.0.1:${port}/callback`;
}

export function authorizeUrl(description: SignInDescription, clientId: string, redirectUri: string, challenge: string, state: string): string {
  const u = new URL(description.authorization_endpoint);
  u.search = new URLSearchParams([
    ['response_type', 'code'], ['client_id', clientId], ['redirect_uri', redirectUri], ['scope', description.scope],
    ['resource', description.resource], ['code_challenge', challenge], ['code_challenge_method', 'S256'], ['state', state],
  ]).toString();
  return u.toString();
}

export function callbackCode(callbackUrl: string, state: string, port: number): string {
  let u: URL;
  try { u = new URL(callbackUrl); } catch { throw new Error('That is not this app’s sign-in callback.'); }
  if (u.protocol !== 'http:' || u.hostname !== '127.0.0.1' || u.port !== String(port) || u.pathname !== '/callback') {
    throw new Error('That is not this app’s sign-in callback.');
  }
  const q = u.searchParams;
  if (q.get('state') !== state) throw new Error('The sign-in answer is for another request.');
  if (q.has('error')) throw new Error(`Sign-in refused: ${q.get('error')}`);
  const code = q.get('code');
  if (!code) throw new Error('The sign-in answer carries no code.');
  return code;
}

export async function exchangeCode(
  fetchImpl: FetchLike, description: SignInDescription, clientId: string, code: string, verifier: string, redirectUri: string,
): Promise<string> {
  const res = await fetchImpl(description.token_endpoint, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams([
      ['grant_type', 'authorization_code'], ['code', code], ['code_verifier', verifier], ['client_id', clientId],
      ['redirect_uri', redirectUri], ['resource', description.resource],
    ]).toString(),
    ...FETCH_RULES,
  });
  const body = await readJson(res);
  const ok = res.status >= 200 && res.status <= 299;
  if (ok && isObject(body) && typeof body.access_token === 'string') return body.access_token;
  const code_ = isObject(body) && typeof body.error === 'string' ? body.error : `http_${res.status}`;
  throw new ServerError(code_, 'Sign-in did not complete.', res.status);
}

export interface PairAnswer { device_id: string; approval_id: unknown; display_number: unknown }

export async function requestPairing(
  fetchImpl: FetchLike, tier: Tier, accessToken: string, request: { name: string; public_key: string; key_storage: string },
): Promise<PairAnswer> {
  const res = await fetchImpl(`${tier.api}/vidor/desktop/pair`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${accessToken}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: request.name, public_key: request.public_key, key_storage: request.key_storage }),
    ...FETCH_RULES,
  });
  const body = await readJson(res);
  if (res.status < 200 || res.status > 299) {
    const coded = codedError(body, res.status);
    if (coded) throw coded;
    if (res.status === 404) throw new ServerError('not_enabled', 'The desktop app is not enabled.', 404);
    throw new ServerError(`http_${res.status}`, 'Orbiline refused the request.', res.status);
  }
  if (!isObject(body) || typeof body.device_id !== 'string' || body.device_id === '') {
    throw new Error('The pairing answer names no device.');
  }
  return { device_id: body.device_id, approval_id: body.approval_id, display_number: body.display_number };
}

export function toPairingError(step: PairingStep, error: unknown): PairingError {
  if (error instanceof PairingError) return error;
  if (error instanceof ServerError) {
    const prefix = `${error.code}: `;
    const message = error.message.startsWith(prefix) ? error.message.slice(prefix.length) : error.message;
    return new PairingError(step, error.code, message, error, error.status);
  }
  if (error instanceof TypeError) return new PairingError(step, 'network', 'No answer reached the app.', error);
  if (typeof error === 'string') return new PairingError(step, 'refused', error, error);
  const message = (error as { message?: unknown } | null)?.message;
  return new PairingError(step, 'error', typeof message === 'string' && message ? message : 'Something went wrong.', error);
}

export interface PairingOptions {
  bridge: Pick<NativeBridge, 'loopbackListen' | 'loopbackWait' | 'openAuthorize' | 'deviceKeyCreate' | 'deviceKeyCommit'
    | 'deviceKeyForget' | 'deviceKeySign' | 'stateSet'>;
  fetch: FetchLike;
  tier: Tier;
  computerName: string;
  show: (number: string | null, text: string) => void;
  sleep?: (ms: number) => Promise<void>;
  signal?: AbortSignal | null;
  log?: (record: PairingLogRecord) => void;
  random?: (n: number) => Uint8Array;
  now?: () => number;
}

/** Runs the ten steps of a pairing; answers the saved pairing. */
export async function runPairing(o: PairingOptions): Promise<DeviceState> {
  const { bridge, tier, signal } = o;
  const log = o.log ?? (() => undefined);
  let keyMade = false;

  const step = async <T>(name: PairingStep, work: () => Promise<T>): Promise<T> => {
    throwIfCancelled(signal);
    try {
      const value = await withCancel(work(), signal);
      log({ step: name, outcome: 'ok' });
      return value;
    } catch (e) {
      if (e instanceof Cancelled) throw e;
      const pe = toPairingError(name, e);
      log({ step: name, outcome: 'failed', code: pe.code, ...(pe.status !== undefined ? { status: pe.status } : {}) });
      throw pe;
    }
  };

  const description = await step('discovery', () => discoverSignIn(o.fetch, tier));
  const { port, redirectUri } = await step('loopback', async () => {
    const answer = await bridge.loopbackListen() as { port?: unknown };
    const p = answer?.port as number;
    return { port: p, redirectUri: loopbackRedirectUri(p) };
  });
  const clientId = await step('registration', () => registerClient(o.fetch, description, redirectUri));
  const pkce = await newPkce(o.random);
  await step('browser', () => bridge.openAuthorize(authorizeUrl(description, clientId, redirectUri, pkce.challenge, pkce.state)));
  const code = await step('callback', async () => {
    const url = await bridge.loopbackWait(tier.connected, tier.connectFailed);
    return callbackCode(String(url), pkce.state, port);
  });
  let accessToken: string | null = await step('token', () =>
    exchangeCode(o.fetch, description, clientId, code, pkce.verifier, redirectUri));
  const key = await step('key', async () => {
    const answer = await bridge.deviceKeyCreate() as { public_key?: unknown; key_storage?: unknown };
    keyMade = true;
    if (typeof answer?.public_key !== 'string' || typeof answer?.key_storage !== 'string') {
      throw new Error('The device key answered in a shape this window does not read.');
    }
    return { public_key: answer.public_key, key_storage: answer.key_storage };
  });

  try {
    const pair = await step('pair', async () => {
      const answer = await requestPairing(o.fetch, tier, accessToken as string, { name: o.computerName, ...key });
      accessToken = null;
      const shown = approvalText(answer);
      o.show(shown.number, shown.text);
      return answer;
    });
    await step('confirm', async () => {
      const client = new DesktopClient(tier.api, desktopSigner(bridge, pair.device_id), o.fetch);
      if (o.sleep) client.sleep = o.sleep;
      if (o.now) client.now = o.now;
      await cancellableClient(client, signal).pairConfirm(pair.approval_id);
    });
    return await step('commit', async () => {
      await bridge.deviceKeyCommit();
      const saved: DeviceState = {
        tier: tier.id, api_origin: tier.api, device_id: pair.device_id, name: o.computerName, key_storage: key.key_storage,
      };
      await bridge.stateSet(saved);
      return saved;
    });
  } catch (e) {
    // A half-made key never stays behind.
    if (keyMade) await Promise.resolve().then(() => bridge.deviceKeyForget()).catch(() => undefined);
    throw e;
  }
}

export type PairingPhase = 'welcome' | 'signin' | 'pair' | 'pair-error';

export interface PairingView {
  phase: PairingPhase;
  /** The Connect button shows it is working. */
  busy: boolean;
  number: string | null;
  text: string | null;
  /** The phone refused the pairing; the screen offers Retry. */
  refused: boolean;
  error: PairingError | null;
}

/**
 * The main controller's rules around a pairing run: one run is current; a
 * newer run or a cancel makes an older one's results void. Every step is
 * written to the diagnostic log (its failures ignored).
 */
export class PairingRuns {
  private current: AbortController | null = null;
  private generation = 0;
  view: PairingView = { phase: 'welcome', busy: false, number: null, text: null, refused: false, error: null };

  constructor(
    private readonly options: Omit<PairingOptions, 'show' | 'signal' | 'log'> & {
      diagLog?: (line: string) => Promise<unknown>;
      onChange?: (view: PairingView) => void;
      onPaired?: (saved: DeviceState) => void;
      run?: (o: PairingOptions) => Promise<DeviceState>;
    },
  ) {}

  private set(change: Partial<PairingView>) {
    this.view = { ...this.view, ...change };
    this.options.onChange?.(this.view);
  }

  /** Connect, or Retry with the same tier. Answers when the run has settled. */
  async start(): Promise<void> {
    this.current?.abort();
    const abort = new AbortController();
    this.current = abort;
    const mine = ++this.generation;
    const isCurrent = () => mine === this.generation;
    this.set({ phase: 'welcome', busy: true, number: null, text: null, refused: false, error: null });
    const { diagLog, onChange: _c, onPaired, run, ...rest } = this.options;
    try {
      const saved = await (run ?? runPairing)({
        ...rest,
        signal: abort.signal,
        show: (number, text) => { if (isCurrent()) this.set({ phase: 'pair', number, text }); },
        log: (record) => {
          void Promise.resolve().then(() => diagLog?.(pairLogLine(record))).catch(() => undefined);
          if (record.step === 'browser' && record.outcome === 'ok' && isCurrent()) this.set({ phase: 'signin', busy: false });
        },
      });
      if (!isCurrent()) return;
      this.current = null;
      this.set({ busy: false });
      onPaired?.(saved);
    } catch (e) {
      if (!isCurrent() || e instanceof Cancelled) return;
      this.current = null;
      const error = toPairingError('discovery', e);
      if (error.code === 'approval_declined') this.set({ phase: 'pair', busy: false, refused: true, error });
      else this.set({ phase: 'pair-error', busy: false, error });
    }
  }

  /** Cancel: the run stops and the welcome screen returns. */
  cancel(): void {
    this.current?.abort();
    this.current = null;
    this.generation++;
    this.set({ phase: 'welcome', busy: false, number: null, text: null, refused: false, error: null });
  }
}
