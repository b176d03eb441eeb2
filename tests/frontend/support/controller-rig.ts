// The controller under test in a happy-dom page: a native bridge whose
// every command answers null unless a test says otherwise, a scripted server
// of vault answers, a clock the test moves and timers it ticks.
import { afterEach, beforeEach } from 'vitest';
import { Controller } from '../../../frontend/app/controller';
import type { PairingOptions } from '../../../frontend/logic/pairing';
import type { StorageLike } from '../../../frontend/logic/settings';
import { makeTier } from '../../../frontend/logic/tier';

export const tier = makeTier({ console: 'console.orbiline.test', api: 'api.orbiline.test', account: 'account.orbiline.test', download: 'download.orbiline.test' });
export const saved = { tier: 'production', api_origin: tier.api, device_id: 'dev_1', name: 'TESTPC', key_storage: 'software_ksp' };

/** Every command answers null unless a test says otherwise; events can be sent. */
export function fakeBridge(answers: Record<string, unknown> = {}) {
  const handlers = new Map<string, (p: unknown) => void>();
  const calls: [string, unknown[]][] = [];
  const bridge = new Proxy({} as Record<string, unknown>, {
    get(_t, name: string) {
      if (name.startsWith('on')) return (h: (p: unknown) => void) => { handlers.set(name, h); return () => handlers.delete(name); };
      return async (...args: unknown[]) => {
        calls.push([name, args]);
        const a = answers[name];
        if (a instanceof Error) throw a;
        return typeof a === 'function' ? (a as (...x: unknown[]) => unknown)(...args) : a ?? null;
      };
    },
  });
  return { bridge: bridge as never, calls, emit: (event: string, payload?: unknown) => handlers.get(event)?.(payload) };
}

/** A server of vault answers: items, unlock (approved at once), lock, disconnect. */
export function server(overrides: Record<string, (body: any) => { status?: number; json: unknown }> = {}) {
  const seen: string[] = [];
  const routes: Record<string, (body: any) => { status?: number; json: unknown }> = {
    '/vidor/desktop/items': () => ({ json: { items: [{ id: 'i1', title: 'Mail', fields: { username: 'ada' } }], window_seconds: 900 } }),
    '/vidor/desktop/unlock': (b) => ({ json: b?.approval_id ? { session: 'sess', window_seconds: 900 } : { approval_id: 'a1', display_number: 42 } }),
    '/vidor/desktop/lock': () => ({ json: {} }),
    '/vidor/desktop/disconnect': () => ({ json: {} }),
    ...overrides,
  };
  const fetch = async (url: string, init: RequestInit) => {
    const path = new URL(url).pathname;
    seen.push(path);
    const route = routes[path];
    if (!route) return new Response('{}', { status: 404 });
    const { status = 200, json } = route(init.body ? JSON.parse(init.body as string) : undefined);
    return new Response(JSON.stringify(json), { status });
  };
  return { fetch, seen };
}

export class Clock {
  t = new Date(2026, 11, 18, 9, 0, 0).getTime();
  now = () => this.t;
}

let controllers: Controller[] = [];

/** Gives each test a fresh page and stops its controllers afterwards. */
export function useControllerRig(): void {
  afterEach(() => { controllers.forEach((c) => c.stop()); controllers = []; document.body.innerHTML = ''; });
  beforeEach(() => { document.body.innerHTML = '<div id="app" class="win"></div>'; });
}

export async function start(o: {
  answers?: Record<string, unknown>; run?: (p: PairingOptions) => Promise<typeof saved>; srv?: ReturnType<typeof server>; platform?: object;
  storage?: StorageLike | null;
} = {}) {
  const fake = fakeBridge({ stateGet: null, deviceKeySign: 'MEUCIQ', ...o.answers });
  const clock = new Clock();
  const ticks: (() => void)[] = [];
  const c = new Controller(document, fake.bridge, o.platform ?? { target: 'windows-x86_64', name: 'TESTPC', version: '0.9.4' }, {
    fetch: (o.srv ?? server()).fetch as never, now: clock.now, storage: o.storage ?? null, tiers: [tier], window: null,
    timers: { setInterval: (f) => { ticks.push(f); return ticks.length; }, clearInterval: () => undefined },
    runPairing: o.run,
  });
  controllers.push(c);
  await c.start();
  return { c, fake, clock, tick: () => ticks[0](), stage: () => (document.getElementById('stage') as HTMLElement).textContent ?? '' };
}

export const flush = () => new Promise((r) => setTimeout(r, 0));
