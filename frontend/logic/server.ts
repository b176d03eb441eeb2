// The one client through which every device-signed call to the identity
// server goes: fetch rules, the error it raises, and the loop that repeats a
// call while the person's phone has not decided yet.
import { deviceHeaders, type Signer } from './signing';

export type FetchLike = (input: string, init: RequestInit) => Promise<Response>;

export interface VaultChoice { id: string; name: string }

export class ServerError extends Error {
  readonly code: string;
  readonly status: number;
  readonly reason: string | null;
  readonly choices: VaultChoice[] | null;
  constructor(code: string, message: string, status: number, reason: string | null = null, choices: VaultChoice[] | null = null) {
    super(`${code}: ${message}`);
    this.name = 'ServerError';
    this.code = code;
    this.status = status;
    this.reason = reason;
    this.choices = choices;
  }
}

export class Cancelled extends Error {
  readonly code = 'cancelled';
  constructor() {
    super('Cancelled.');
    this.name = 'Cancelled';
  }
}

/** The four request settings of every call to the identity server. */
export const FETCH_RULES = { credentials: 'omit', cache: 'no-store', redirect: 'error' } as const;

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

/** Reads an answer's body as JSON; an empty or unreadable body is null. */
export async function readJson(res: Response): Promise<unknown> {
  try {
    const text = await res.text();
    return text === '' ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

/** The server's coded error detail as a ServerError, or null when the body has none. */
export function codedError(body: unknown, status: number): ServerError | null {
  const detail = isObject(body) ? body.detail : undefined;
  if (!isObject(detail) || typeof detail.code !== 'string') return null;
  const vaults = Array.isArray(detail.vaults)
    ? detail.vaults.filter((v): v is Record<string, unknown> => isObject(v) && typeof v.id === 'string')
      .map((v) => ({ id: v.id as string, name: typeof v.name === 'string' ? v.name : '' }))
    : null;
  return new ServerError(detail.code, typeof detail.message === 'string' ? detail.message : '', status,
    typeof detail.reason === 'string' ? detail.reason : null, vaults);
}

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost']);

/** An origin the client may call: https, or any scheme on a loopback host name. */
export function checkedOrigin(origin: string): string {
  let url: URL;
  try { url = new URL(origin); } catch { throw new Error('Orbiline is an https:// origin'); }
  if (url.protocol !== 'https:' && !LOOPBACK_HOSTS.has(url.hostname)) throw new Error('Orbiline is an https:// origin');
  return url.origin;
}

export const sleepMs = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export interface ApprovalAnswer {
  approval_id?: unknown;
  display_number?: unknown;
  [key: string]: unknown;
}

export class ServerClient {
  readonly origin: string;
  readonly signer: Signer;
  fetch: FetchLike;
  sleep: (ms: number) => Promise<void> = sleepMs;
  now: () => number = Date.now;
  base = '';

  constructor(origin: string, signer: Signer, fetchImpl?: FetchLike) {
    this.origin = checkedOrigin(origin);
    this.signer = signer;
    this.fetch = fetchImpl ?? ((input, init) => globalThis.fetch(input, init));
  }

  /**
   * One signed call; answers the parsed JSON (or null) of a 2xx answer. A
   * Uint8Array body is JSON text already in UTF-8 (see jsonWithFile), signed
   * and sent as it is.
   */
  async call(method: string, path: string, body?: unknown): Promise<any> {
    const text = body === undefined ? '' : body instanceof Uint8Array ? body : JSON.stringify(body);
    const headers: Record<string, string> = {
      ...(await deviceHeaders(this.signer.sign, this.signer.deviceId, method, path, text, this.signer.purpose, this.now)),
    };
    if (text.length > 0) headers['Content-Type'] = 'application/json';
    const init: RequestInit = { method, headers, ...FETCH_RULES };
    if (text.length > 0) init.body = text as BodyInit;
    const res = await this.fetch(this.origin + path, init);
    const answer = await readJson(res);
    if (res.status < 200 || res.status > 299) {
      const coded = codedError(answer, res.status);
      if (coded) throw coded;
      if (res.status === 404) throw new ServerError('not_enabled', 'Autofill is not enabled.', 404);
      throw new ServerError(`http_${res.status}`, 'Orbiline refused the request.', res.status);
    }
    return answer;
  }

  /** Repeats the call while the answer is pending, until the first pending answer's deadline. */
  async askAgain(path: string, body?: unknown, method = 'POST'): Promise<any> {
    let deadline: number | undefined;
    for (;;) {
      const answer = await this.call(method, path, body);
      if (!isObject(answer) || answer.approval_pending !== true) return answer;
      if (deadline === undefined) {
        const at = typeof answer.expires_at === 'string' ? Date.parse(answer.expires_at) : NaN;
        deadline = Number.isFinite(at) ? at : this.now() + 300_000;
      }
      if (this.now() >= deadline) {
        throw new ServerError('approval_timed_out', 'The person did not approve this request in time.', 409);
      }
      await this.sleep(retryPauseSeconds(answer.retry_after_seconds) * 1000);
    }
  }
}

/** The pause between two polls: the server's value held to 1–5 s, 1 s when it is not a number. */
export function retryPauseSeconds(value: unknown): number {
  const n = typeof value === 'number' && Number.isFinite(value) ? value : 1;
  return Math.min(5, Math.max(1, n));
}

export function approvalText(answer: unknown): { number: string | null; text: string } {
  const n = isObject(answer) ? answer.display_number : undefined;
  if (typeof n === 'number' && Number.isInteger(n)) return { number: String(n), text: 'Tap this number on your Quorel Authenticator.' };
  return { number: null, text: 'Approve it on your Quorel Authenticator.' };
}

export const isDeclined = (error: unknown) => (error as { code?: unknown } | null)?.code === 'approval_declined';

export function throwIfCancelled(signal?: AbortSignal | null): void {
  if (signal?.aborted) throw new Cancelled();
}

/** Whichever comes first: the promise settling or the signal aborting. */
export function withCancel<T>(promise: Promise<T>, signal?: AbortSignal | null): Promise<T> {
  if (!signal) return promise;
  if (signal.aborted) {
    promise.catch(() => undefined);
    return Promise.reject(new Cancelled());
  }
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(new Cancelled());
    signal.addEventListener('abort', onAbort, { once: true });
    promise.then(
      (v) => { signal.removeEventListener('abort', onAbort); resolve(v); },
      (e) => { signal.removeEventListener('abort', onAbort); reject(e); },
    );
  });
}

/** The same client, whose pauses stop at once when the signal aborts. */
export function cancellableClient<C extends ServerClient>(client: C, signal?: AbortSignal | null): C {
  if (!signal) return client;
  const copy = Object.create(client) as C;
  const sleep = client.sleep.bind(client);
  copy.sleep = async (ms: number) => {
    throwIfCancelled(signal);
    await withCancel(sleep(ms), signal);
    throwIfCancelled(signal);
  };
  return copy;
}

/** What the phone-approval sheet gives a flow: where to show the number, and its cancel signal. */
export interface ApprovalControl {
  show(number: string | null, text: string): void;
  signal?: AbortSignal | null;
  defaultSeconds?: number;
}

interface PhoneFlows {
  unlockStart(): Promise<any>;
  unlockWait(approvalId: unknown): Promise<any>;
}

/** Unlocks the vault with one phone approval; answers the unlock answer. */
export async function unlockWithPhone(client: ServerClient & PhoneFlows, control: ApprovalControl): Promise<any> {
  const signal = control.signal;
  const first = await withCancel(client.unlockStart(), signal);
  const shown = approvalText(first);
  control.show(shown.number, shown.text);
  const waiting = cancellableClient(client, signal);
  return withCancel(waiting.unlockWait(first?.approval_id), signal);
}

export const CARD_FIELDS = ['number', 'cardholder_name', 'exp_month', 'exp_year', 'cvv'] as const;

export async function revealCardWithPhone(
  client: ServerClient, session: string, item: string, fields: readonly string[], control: ApprovalControl,
): Promise<{ values: Record<string, string>; shown_for_seconds: number }> {
  const signal = control.signal;
  const first = await withCancel(client.call('POST', `${client.base}/card/approve`, { session, item_id: item }), signal);
  const shown = approvalText(first);
  control.show(shown.number, shown.text);
  let seconds = control.defaultSeconds ?? 60;
  const values: Record<string, string> = {};
  const waiting = cancellableClient(client, signal);
  for (const field of fields) {
    let answer: any;
    try {
      answer = await withCancel(waiting.askAgain(`${client.base}/reveal`, { session, item_id: item, field, approval_id: first?.approval_id }), signal);
    } catch (e) {
      if (e instanceof ServerError && e.code === 'field_not_set') continue;
      throw e;
    }
    if (typeof answer?.value === 'string') values[field] = answer.value;
    if (typeof answer?.shown_for_seconds === 'number' && Number.isFinite(answer.shown_for_seconds)) {
      seconds = Math.min(seconds, answer.shown_for_seconds);
    }
  }
  return { values, shown_for_seconds: seconds };
}

const downloadPath = (client: ServerClient, item: string, attachment: string) =>
  `${client.base}/items/${encodeURIComponent(item)}/attachments/${encodeURIComponent(attachment)}/download`;

export async function downloadWithPhone(
  client: ServerClient, session: string, item: string, attachments: readonly string[], control: ApprovalControl,
): Promise<any[]> {
  if (attachments.length === 0) return [];
  const signal = control.signal;
  const first = await withCancel(client.call('POST', downloadPath(client, item, attachments[0]), { session }), signal);
  const shown = approvalText(first);
  control.show(shown.number, shown.text);
  const waiting = cancellableClient(client, signal);
  const out = [];
  for (const a of attachments) {
    out.push(await withCancel(waiting.askAgain(downloadPath(client, item, a), { session, approval_id: first?.approval_id }), signal));
  }
  return out;
}

export interface UsePrompt {
  prompt_id: string;
  agent: string;
  title: string;
  operation: string;
  host: string;
  field?: string | null;
}

/** A binding unique to this one use: SHA-256 over the prompt and 16 fresh random bytes. */
export async function useBinding(prompt: UsePrompt, random: (n: number) => Uint8Array = defaultRandom): Promise<string> {
  const text = JSON.stringify([prompt.prompt_id, prompt.agent, prompt.title, prompt.operation, prompt.host,
    prompt.field || '', Array.from(random(16))]);
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

export function defaultRandom(n: number): Uint8Array {
  return crypto.getRandomValues(new Uint8Array(n));
}

/** Whether an error says the server does not offer an endpoint at all. */
export function notOffered(error: unknown): boolean {
  const e = error as { code?: unknown; status?: unknown } | null;
  return e?.status === 404 || e?.status === 405 || e?.code === 'not_enabled';
}

/**
 * One agent use approved on the phone. Where the server does not offer
 * per-use approval, one unlock approval stands in for it.
 */
export async function approveAgentUse(
  client: ServerClient & PhoneFlows, session: string, prompt: UsePrompt, control: ApprovalControl,
  random: (n: number) => Uint8Array = defaultRandom,
): Promise<{ approved: boolean; opened: any }> {
  const signal = control.signal;
  const binding = await useBinding(prompt, random);
  const body = { session, agent: prompt.agent, operation: prompt.operation, binding };
  let first: any;
  try {
    first = await withCancel(client.call('POST', `${client.base}/agent-use/approve`, body), signal);
  } catch (e) {
    if (isDeclined(e) || e instanceof Cancelled || !notOffered(e)) throw e;
    const opened = await unlockWithPhone(client, control);
    return { approved: !!opened, opened };
  }
  const shown = approvalText(first);
  control.show(shown.number, shown.text);
  const waiting = cancellableClient(client, signal);
  const answer = await withCancel(waiting.askAgain(`${client.base}/agent-use/approve`, { ...body, approval_id: first?.approval_id }), signal);
  return { approved: answer?.approved === true, opened: undefined };
}
