// A scripted fetch that records every request, a fake clock whose sleep moves
// time, and a signer that only records what it is asked to sign.
import type { Signer } from '../../../frontend/logic/signing';

export interface Sent { url: string; init: RequestInit; body: string | undefined; headers: Record<string, string> }
export type Answer = { status?: number; json?: unknown; raw?: string } | Error;

export function scriptedFetch(answers: Answer[] | ((sent: Sent) => Answer)) {
  const sent: Sent[] = [];
  const fetch = async (url: string, init: RequestInit) => {
    const s: Sent = { url, init, body: init.body as string | undefined, headers: { ...(init.headers as Record<string, string>) } };
    sent.push(s);
    const a = typeof answers === 'function' ? answers(s) : answers.shift();
    if (!a) throw new Error(`no scripted answer for ${url}`);
    if (a instanceof Error) throw a;
    const body = a.raw ?? (a.json === undefined ? '' : JSON.stringify(a.json));
    return new Response(body === '' ? null : body, { status: a.status ?? 200 });
  };
  return { fetch, sent };
}

export class FakeClock {
  constructor(public t = Date.UTC(2026, 11, 18, 12, 0, 0)) {}
  now = () => this.t;
  slept: number[] = [];
  sleep = async (ms: number) => { this.slept.push(ms); this.t += ms; };
  advance(ms: number) { this.t += ms; }
}

export function recordingSigner(deviceId = 'dev_1'): Signer & { texts: string[] } {
  const texts: string[] = [];
  return { deviceId, purpose: 'desktop_request', texts, sign: async (t) => { texts.push(t); return 'MEUCIQ=='; } };
}
