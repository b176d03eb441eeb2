// The share-history sync: runs against the double's history, applied to the
// real native store (the vault's command host), and the pure pieces (the
// query, the schedule, the lines of the tab).
import { generateKeyPairSync, sign } from 'node:crypto';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { startDouble, type RunningDouble } from './support/double';
import { haveVaultHost, NativeHost, vaultHostPath } from './support/native-loopback';
import { DesktopClient } from '../../frontend/logic/desktop';
import { desktopSigner } from '../../frontend/logic/signing';
import { nativeBridge, type NativeBridge } from '../../frontend/logic/native';
import {
  formatHistoryTime, readShareHistoryAnswer, runShareHistorySync, shareHistoryPersonKey, shareHistoryQuery,
  shareHistoryRow, ShareHistorySchedule,
} from '../../frontend/logic/share-history';

/** The vault's commands in a child process over a fresh app data folder. */
const vaultHost = () => new NativeHost(vaultHostPath);

let d: RunningDouble;
beforeAll(async () => { d = await startDouble(); });
afterAll(async () => { await d.stop(); });

function pairedClient() {
  const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const id = `dev_${Math.random().toString(16).slice(2)}`;
  d.double.devices.set(id, { device_id: id, name: 'T', publicKey, confirmed: true, revoked: false });
  const signer = { deviceKeySign: async (m: string) => sign('sha256', Buffer.from(m), { key: privateKey, dsaEncoding: 'der' }).toString('base64') };
  const client = new DesktopClient('https://api.orbiline.test', desktopSigner(signer, id), d.fetch);
  const queries: string[] = [];
  const shareHistory = client.shareHistory.bind(client);
  client.shareHistory = (query: string) => { queries.push(query); return shareHistory(query); };
  return { client, queries };
}

const events = (prefix: string, n: number, day = 10) => Array.from({ length: n }, (_, i) => ({
  id: `${prefix}_${String(i).padStart(4, '0')}`, event: 'shared', at: `2026-11-${day}T10:${String(i % 60).padStart(2, '0')}:00Z`,
  item_id: 'itm_1', actor: { user_id: 'usr_5d41402a' }, recipient: { display_name: 'Jon Berg' },
}));

describe.skipIf(!haveVaultHost)('a sync run into the native store', () => {
  let host: NativeHost;
  let bridge: NativeBridge;
  beforeEach(async () => {
    await d.control('POST', '/reset');
    host = vaultHost();
    bridge = nativeBridge({ invoke: host.invoke, listen: () => undefined });
  });
  afterEach(async () => { await host.close(); });

  const list = async (query: object = {}) => bridge.shareHistoryList('usr_5d41402a', query) as Promise<any>;
  const ids = async (query: object = {}) => ((await list({ limit: 500, ...query })).events as any[]).map((e) => e.id);

  it('pages through every scope, then continues from the stored positions', async () => {
    const v = d.double.vault;
    v.shareHistory = events('p', 450);
    v.shareHistoryOrgs = { 'org:acme': events('o', 3, 11) };
    v.shareHistoryTombstones = { 'org:acme': ['p_0001'] };
    const { client, queries } = pairedClient();

    expect(await runShareHistorySync(bridge, client, 'usr_5d41402a')).toEqual({ status: 'done', pages: 4, scopes: ['personal', 'org:acme'] });
    expect(queries).toEqual([
      '?limit=200',
      '?scope=personal&after=c1.200&tombstones_after=t1.0&limit=200',
      '?scope=personal&after=c1.400&tombstones_after=t1.0&limit=200',
      '?scope=org%3Aacme&limit=200',
    ]);
    const listed = await list({ limit: 500 });
    expect(listed.total).toBe(452);
    expect(listed.events[0].id).toBe('o_0002');
    expect(await ids({ scope: 'personal' })).not.toContain('p_0001');
    expect(await bridge.shareHistoryState()).toEqual({
      owner_user_id: 'usr_5d41402a',
      cursors: { 'org:acme': { after: 'c1.3', tombstones_after: 't1.1' }, personal: { after: 'c1.450', tombstones_after: 't1.0' } },
      count: 452,
    });

    // Nothing new: one page a scope from where the last run ended.
    queries.length = 0;
    v.shareHistory.push(...events('q', 1, 12));
    expect((await runShareHistorySync(bridge, client, 'usr_5d41402a')).status).toBe('done');
    expect(queries).toEqual(['?after=c1.450&tombstones_after=t1.0&limit=200', '?scope=org%3Aacme&after=c1.3&tombstones_after=t1.1&limit=200']);
    expect((await list()).events[0].id).toBe('q_0000');
  });

  it('reads a scope again from the start when its position turns invalid, and keeps a reset to once a run', async () => {
    const v = d.double.vault;
    v.shareHistory = events('p', 250);
    v.shareHistoryOrgs = { 'org:acme': events('o', 2, 11) };
    const { client, queries } = pairedClient();
    // A run capped after its first page leaves a position behind.
    expect((await runShareHistorySync(bridge, client, 'usr_5d41402a', 1)).status).toBe('capped');
    expect((await bridge.shareHistoryState() as any).cursors.personal.after).toBe('c1.200');

    // The server rebuilt its history: the stored positions are refused, and
    // the row it deleted meanwhile must not survive on this computer.
    v.shareHistoryEpoch = 2;
    v.shareHistory = events('p', 250).filter((e) => e.id !== 'p_0005');
    v.shareHistoryResets = ['org:acme'];
    queries.length = 0;
    expect(await runShareHistorySync(bridge, client, 'usr_5d41402a')).toMatchObject({ status: 'done' });
    expect(queries[0]).toBe('?after=c1.200&tombstones_after=t1.0&limit=200');
    expect(queries[1]).toBe('?limit=200');
    const personal = await ids({ scope: 'personal' });
    expect(personal).toHaveLength(249);
    expect(personal).not.toContain('p_0005');
    // org:acme answered a reset once, then was read from the start.
    expect(await ids({ scope: 'org:acme' })).toEqual(['o_0001', 'o_0000']);

    // A server that asks for a reset on every page: the scope is applied
    // with a reset twice and left; the run still ends done.
    v.shareHistoryResets = ['org:acme'];
    const again = [...(v.shareHistoryResets as string[])];
    Object.defineProperty(v, 'shareHistoryResets', { get: () => again, set: () => undefined, configurable: true });
    expect((await runShareHistorySync(bridge, client, 'usr_5d41402a')).status).toBe('done');
    expect(await ids({ scope: 'org:acme' })).toEqual([]);
  });

  it('starts over for another person, and stops as off for a history that is off and empty', async () => {
    const v = d.double.vault;
    v.shareHistory = events('p', 2);
    const { client, queries } = pairedClient();
    expect((await runShareHistorySync(bridge, client, 'usr_5d41402a')).status).toBe('done');
    v.person = { ...v.person, user_id: 'usr_other' };
    queries.length = 0;
    expect((await runShareHistorySync(bridge, client, 'usr_other')).status).toBe('done');
    expect(queries).toEqual(['?after=c1.2&tombstones_after=t1.0&limit=200', '?limit=200']);
    expect(await bridge.shareHistoryState()).toMatchObject({ owner_user_id: 'usr_other', count: 2 });

    await host.close();
    host = vaultHost();
    bridge = nativeBridge({ invoke: host.invoke, listen: () => undefined });
    v.shareHistoryEnabled = false;
    expect(await runShareHistorySync(bridge, client, 'usr_other')).toEqual({ status: 'off', pages: 1, scopes: [] });
    expect(await runShareHistorySync(bridge, client, null)).toEqual({ status: 'no_person', pages: 0, scopes: [] });
  });
});

describe('share-history pieces', () => {
  it('builds the query in its order, with only what is set', () => {
    expect(shareHistoryQuery({ limit: 200 })).toBe('?limit=200');
    expect(shareHistoryQuery({ limit: 200, tombstones_after: 't 1', scope: 'org:a', after: null })).toBe('?scope=org%3Aa&tombstones_after=t+1&limit=200');
    expect(shareHistoryQuery({})).toBe('');
  });

  it('reads an answer, refusing the shapes it cannot use', () => {
    expect(readShareHistoryAnswer({ scopes: [{ scope: 'personal' }, { scope: 'personal' }, { scope: 'org:' }, 'x', { scope: 'org:b' }] }))
      .toMatchObject({ owner_user_id: null, enabled: true, scopes: ['personal', 'org:b'], scope: 'personal', events: [], more: false });
    for (const bad of [null, [], 'x', {}, { scopes: {} }, { scopes: [], events: {} }]) expect(readShareHistoryAnswer(bad)).toBeNull();
  });

  it('keys the person', () => {
    expect(shareHistoryPersonKey({ user_id: 'u', id: 'i' })).toBe('u');
    expect(shareHistoryPersonKey({ user_id: '', id: 'i' })).toBe('i');
    expect(shareHistoryPersonKey({ email: ' Mara@Example.COM ' })).toBe('email:mara@example.com');
    expect(shareHistoryPersonKey({ email: '  ' })).toBeNull();
    expect(shareHistoryPersonKey(null)).toBeNull();
  });

  it('schedules the next run by how the last one ended', () => {
    const s = new ShareHistorySchedule();
    expect(s.due(0)).toBe(true);
    s.begin();
    expect(s.due(10)).toBe(false);
    for (const [status, wait] of [['done', 600_000], ['capped', 0], ['off', 3_600_000], ['failed', 3_600_000], ['no_person', 3_600_000]] as const) {
      s.end(1000, status);
      expect([s.due(1000 + wait - 1), s.due(1000 + wait)]).toEqual([false, true]);
    }
    s.begin();
    s.reset();
    expect(s.due(0)).toBe(true);
  });

  it('writes the lines of the tab', () => {
    const self = 'email:mara@example.com';
    const row = (over: object) => shareHistoryRow({ id: 'e', at: 'not a date', ...over }, self, new Map([['i1', 'Mail']]));
    const cases: [object, Partial<ReturnType<typeof row>>][] = [
      [{ event: 'shared', recipient: { display_name: '   ' } }, { what: 'Shared with someone', who: 'Quorel', when: '' }],
      [{ event: 'shared', recipient: { email: 'MARA@example.com ' } }, { what: 'Shared with you' }],
      [{ event: 'used', channel: 'browser_fill', actor: { email: ' Mara@Example.com' } }, { what: 'Used it (browser fill)', who: 'You' }],
      [{ event: 'item_changed', fields: ['password', 'url'], actor: {} }, { what: 'Changed the item (password, url)', who: 'Someone' }],
      [{ event: 'ended', reason: 'owner_left', recipient: { display_name: 'Jon' } }, { what: 'The share with Jon ended (owner left)' }],
      [{ event: 'suspended', recipient: { display_name: 'Jon' } }, { what: 'The share with Jon was suspended — the item is in the owner’s trash' }],
      [{ event: 'liked' }, { what: 'Something changed' }],
      [{ event: 'accepted', item_id: 'i1', actor: { display_name: ' Jon ' } }, { item: 'Mail', who: 'Jon' }],
      [{ event: 'accepted', item_id: 'gone' }, { item: 'An item no longer in your vault' }],
    ];
    for (const [over, want] of cases) expect(row(over)).toMatchObject(want);
    expect(shareHistoryRow({ id: 'e', at: 'x', event: 'shared' }, self, null).item).toBe('An item in your vault (names show when you are online)');
    const local = new Date(2026, 2, 5, 9, 7).toISOString();
    expect(formatHistoryTime(local)).toBe('5 Mar 2026, 09:07');
  });
});
