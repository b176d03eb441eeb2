import { describe, expect, it, vi } from 'vitest';
import { SyncSchedule, VaultSession, syncControl } from '../../frontend/logic/sync';
import { makeTier } from '../../frontend/logic/tier';

const tier = makeTier({ console: 'console.orbiline.test', api: 'api.orbiline.test', account: 'account.orbiline.test', download: 'download.orbiline.test' });
const pairing = { tier: 'production', api_origin: tier.api, device_id: 'dev_1', name: 'TESTPC', key_storage: 'software_ksp' };

describe('SyncSchedule', () => {
  it('slows down after failures and comes back after a success', () => {
    const s = new SyncSchedule();
    expect(s.dueOnTick(0)).toBe(false);
    for (let i = 0; i < 3; i++) { s.begin(i * 1000); s.failed(); }
    expect(s.interval()).toBe(300_000);
    expect(s.dueOnTick(2000 + 299_999)).toBe(false);
    expect(s.dueOnTick(2000 + 300_000)).toBe(true);
    s.begin(400_000);
    s.succeeded(401_000);
    expect([s.interval(), s.failures, s.lastSynced]).toEqual([60_000, 0, 401_000]);
  });

  it('refreshes on focus after ten seconds only, and never while busy', () => {
    const s = new SyncSchedule();
    expect(s.dueOnFocus(0)).toBe(true);
    s.begin(0);
    expect(s.dueOnFocus(60_000)).toBe(false);
    s.succeeded(0);
    expect(s.dueOnFocus(5000)).toBe(false);
    expect(s.dueOnFocus(11_000)).toBe(true);
    s.failed();
    expect(s.inFlight).toBe(0);
    s.reset();
    expect([s.lastAttempt, s.lastSynced, s.failures]).toEqual([null, null, 0]);
  });

  it('the sync control shows no time before the first success', () => {
    const s = new SyncSchedule();
    expect(syncControl(s)).toEqual({ at: null, busy: false, failed: false });
    s.begin(0);
    s.succeeded(new Date(2026, 0, 2, 9, 5).getTime());
    expect(syncControl(s).at).toBe('09:05');
  });
});

function bridge() {
  return {
    deviceKeySign: vi.fn(async () => 'MEUCIQ'), deviceKeyForget: vi.fn(async () => null), localItemsList: vi.fn(async () => []),
    localCacheList: vi.fn(async () => [{ item_id: 'gone' }, { item_id: 'kept' }, { item_id: 'here' }]),
    localCacheEvict: vi.fn(async () => null), localCacheClear: vi.fn(async () => null), stateSet: vi.fn(async () => null),
  };
}

/** A fetch whose answers the test releases one by one. */
function heldFetch() {
  const waiting: { path: string; release: (json: unknown, status?: number) => void }[] = [];
  const fetch = (url: string) => new Promise<Response>((resolve) => {
    waiting.push({ path: new URL(url).pathname, release: (json, status = 200) => resolve(new Response(JSON.stringify(json), { status })) });
  });
  return { fetch, waiting };
}

describe('VaultSession', () => {
  it('opens only for a known tier', () => {
    const v = new VaultSession({ bridge: bridge(), tiers: [tier] });
    expect(v.open({ ...pairing, api_origin: 'https://api.elsewhere.test' })).toBe(false);
    expect(v.client).toBeNull();
    expect(v.open(pairing)).toBe(true);
  });

  it('a loud read during a quiet one wins; the older answer is dropped', async () => {
    const f = heldFetch();
    const v = new VaultSession({ bridge: bridge(), tiers: [tier], fetch: f.fetch as never, now: () => 1000 });
    v.open(pairing);
    const first = v.read();
    await vi.waitFor(() => expect(f.waiting).toHaveLength(1));
    const second = v.read();
    await vi.waitFor(() => expect(f.waiting).toHaveLength(2));
    f.waiting[1].release({ items: [{ id: 'new' }] });
    expect(await second).toEqual({ ok: true });
    f.waiting[0].release({ items: [{ id: 'old' }] });
    expect(await first).toEqual({ ok: false });
    expect(v.answer.items).toEqual([{ id: 'new' }]);
    expect(v.schedule.inFlight).toBe(0);
  });

  it('sign-out during a read: the answer is dropped and the reset schedule untouched', async () => {
    const f = heldFetch();
    const b = bridge();
    const lock = vi.fn();
    const v = new VaultSession({ bridge: b, tiers: [tier], fetch: f.fetch as never, lockForSignOut: lock });
    v.open(pairing);
    const reading = v.read();
    await vi.waitFor(() => expect(f.waiting).toHaveLength(1));
    const out = v.signOut();
    await vi.waitFor(() => expect(f.waiting).toHaveLength(2));
    expect(f.waiting[1].path).toBe('/vidor/desktop/disconnect');
    f.waiting[1].release({}, 503);
    expect(await out).toBe(false);
    expect(lock).toHaveBeenCalledOnce();
    expect(b.localCacheClear).toHaveBeenCalled();
    expect(b.deviceKeyForget).toHaveBeenCalled();
    expect(b.stateSet).toHaveBeenCalledWith(null);
    f.waiting[0].release({ items: [{ id: 'late' }] });
    expect(await reading).toEqual({ ok: false });
    expect(v.answer.items).toEqual([]);
    expect([v.schedule.lastAttempt, v.schedule.inFlight, v.client]).toEqual([null, 0, null]);
    expect(await v.signOut()).toBeNull();
  });

  it('a failed read keeps the last answer and counts the failure', async () => {
    const f = heldFetch();
    const v = new VaultSession({ bridge: bridge(), tiers: [tier], fetch: f.fetch as never });
    v.open(pairing);
    const ok = v.read();
    await vi.waitFor(() => expect(f.waiting).toHaveLength(1));
    f.waiting[0].release({ items: [{ id: 'a' }] });
    await ok;
    const bad = v.read();
    await vi.waitFor(() => expect(f.waiting).toHaveLength(2));
    f.waiting[1].release({ error: 'boom', message: 'boom: down' }, 500);
    const r = await bad;
    expect(r.ok).toBe(false);
    expect(v.answer.items).toEqual([{ id: 'a' }]);
    expect(v.schedule.failures).toBe(1);
  });

  it('cleans cached copies of items that are gone or not kept', async () => {
    const b = bridge();
    const v = new VaultSession({ bridge: b, tiers: [tier], keepCopies: () => ['kept', 'here'] });
    v.answer = { items: [{ id: 'kept' }, { id: 'here' }] };
    await v.cleanCache();
    expect(b.localCacheEvict.mock.calls).toEqual([['gone', []]]);
  });
});
