import { describe, expect, it, vi } from 'vitest';
import {
  addDeviceFiles, addLabel, canEdit, canShare, canShowHistory, categoriesOf, chosenProfile, copyFilesHere, deviceOnlyForm,
  devicesPayload, devicesWords, dropsThisComputer, groupByVidor, healthOf, hostsOf, isUseOnly, itemDevicesOf, itemPagePath,
  moveBlocked, moveToDevice, moveToVidorWithFiles, NotMovableHere, personInitials, profileChoices, profileList, profileOf,
  readItemDevices, scopeItems, searchItems, sizeText, splitForSave, summaryLine, syncCopies, whereChoices, type Item,
} from '../../frontend/logic/items';

const item = (over: Partial<Item> = {}): Item => ({ id: 'i1', item_type: 'login', title: 'Mail', fields: {}, ...over });
const org = (id: string, name?: string, extra: Partial<Item> = {}): Item => item({
  id: `o-${id}-${name ?? ''}`, title: name ?? id, vidor: { kind: 'organization', vidor_id: `v-${id}`, name: `Vault ${id}` },
  profile: { kind: 'organization', organization_id: id, ...(name ? { organization_name: name } : {}) }, ...extra,
});
const types = { login: { public: ['urls'], secret: ['password'] }, payment_card: {}, signing_key: {} };

describe('profiles', () => {
  it.each([
    ['shared', item({ profile: { kind: 'shared' } }), { key: 'shared', kind: 'shared', label: 'Shared with me' }],
    ['org by id', item({ profile: { kind: 'organization', organization_id: ' a1 ', organization_name: ' Acme ' } }), { key: 'org:a1', label: 'Acme' }],
    ['org by key', item({ profile: { kind: 'organization', key: 'org:k9' } }), { key: 'org:k9', label: 'Organisation' }],
    ['org by vault', item({ profile: { kind: 'organization' }, vidor: { kind: 'organization', organization_id: 'z' } }), { key: 'org:z' }],
    ['org with no id anywhere', item({ profile: { kind: 'organization' } }), { key: 'org:', organizationId: '' }],
    ['no profile, org vault', item({ vidor: { kind: 'organization', vidor_id: 'v7' } }), { key: 'org:v7', label: 'Organisation' }],
    ['no profile at all', item(), { key: 'personal', kind: 'personal', label: 'Personal' }],
  ])('profileOf: %s', (_w, it_, want) => {
    expect(profileOf(it_)).toMatchObject(want);
  });

  it.each([
    ['/org-logos/abcdefghijklmnop', 'https://api.x.test/org-logos/abcdefghijklmnop'],
    ['/org-logos/short', undefined],
    ['https://evil.test/org-logos/abcdefghijklmnop', undefined],
    ['/org-logos/abcdefghijklmnop/../x', undefined],
  ])('takes a logo only from the API origin: %s', (url, want) => {
    const p = profileOf(item({ profile: { kind: 'organization', organization_id: 'a', organization_logo_url: url } }), 'https://api.x.test');
    expect(p.logo).toBe(want);
  });

  it('lists personal first, organisations by label with the best name, shared last', () => {
    const items = [item({ profile: { kind: 'shared' } }), org('b'), org('b', 'Beta'), org('a', 'Alpha')];
    expect(profileList(items).map((p) => [p.key, p.label, p.count])).toEqual([
      ['personal', 'Personal', 0], ['org:a', 'Alpha', 1], ['org:b', 'Beta', 2], ['shared', 'Shared with me', 1],
    ]);
    expect(profileChoices(items)?.at(-1)).toEqual({ key: 'all', label: 'All', count: 4 });
  });

  it('chooses a profile: all without choices, personal for an unknown stored key', () => {
    expect(profileChoices([item()])).toBeNull();
    expect(chosenProfile('org:a', [item()])).toBe('all');
    expect(chosenProfile('org:gone', [item(), org('a')])).toBe('personal');
    expect(chosenProfile('org:a', [item(), org('a')])).toBe('org:a');
  });

  it.each([['Asha Rao', 'AR'], ['asha.k.rao', 'AR'], ['solo', 'S'], ['  ', '?']])('personInitials(%j)', (name, want) => {
    expect(personInitials(name)).toBe(want);
  });
});

describe('permissions', () => {
  const personal = item();
  const orgManage = org('a', 'A', { permission: 'manage' });
  const orgUse = org('a', 'A', { permission: 'use', revealable: false });
  const shared = item({ profile: { kind: 'shared' } });
  const useNoReveal = item({ permission: 'use', revealable: false });
  it.each([
    // item, canEdit, canShare(org sharing on), canShowHistory, isUseOnly
    ['own personal login', personal, true, true, true, false],
    ['org item, manage', orgManage, true, true, false, false],
    ['org item, use without reveal', orgUse, false, false, false, false],
    ['shared with me', shared, false, false, false, true],
    ['personal, use without reveal', useNoReveal, false, false, false, true],
    ['signing key', item({ item_type: 'signing_key' }), false, true, false, false],
    ['payment card', item({ item_type: 'payment_card' }), true, true, false, false],
    ['type the vault does not serve', item({ item_type: 'server' }), false, true, true, false],
  ])('%s', (_w, it_, edit, share, history, useOnly) => {
    expect([canEdit(it_, types), canShare(it_, true), canShowHistory(it_), isUseOnly(it_)]).toEqual([edit, share, history, useOnly]);
  });

  it('does not share organisation items while organisation sharing is off', () => {
    expect(canShare(org('a', 'A', { permission: 'manage' }), false)).toBe(false);
  });

  it('encodes the item page path and names only organisation profiles', () => {
    expect(itemPagePath(item({ id: 'a/b' }), 'share')).toBe('/account/vidor?item=a%2Fb&action=share');
    expect(itemPagePath(org('x:1', 'X'), 'log')).toMatch(/&action=log&profile=org%3Ax%3A1$/);
  });
});

describe('lists and search', () => {
  const items = [
    item({ id: '1', title: 'zeta', fields: { username: 'asha', urls: ['https://mail.example.com/login', 'intranet'] } }),
    item({ id: '2', title: 'Émile', item_type: 'server', fields: { host: 'db.example.net', addresses: [{ host: '10.0.0.5' }, { host: '' }] } }),
    org('a', 'Acme', { id: '3', title: 'alpha' }),
    deviceOnlyForm({ id: '4', item_type: 'api_secret', title: 'Beta', secret_fields_set: ['value'] }),
  ];

  it('collects hosts from urls (a non-URL as written), allowed hosts, host and addresses', () => {
    expect(hostsOf(items[0])).toEqual(['mail.example.com', 'intranet']);
    expect(hostsOf(items[1])).toEqual(['db.example.net', '10.0.0.5']);
  });

  it.each([
    ['', ['alpha', 'Beta', 'Émile', 'zeta']],
    ['ASHA mail', ['zeta']],
    ['my vault', ['Émile', 'zeta']],
    ['acme', ['alpha']],
    ['10.0.0', ['Émile']],
    ['api secret', ['Beta']],
    ['nothing-like-it', []],
  ])('searchItems(%j) matches every word, by title ignoring accents', (q, want) => {
    expect(searchItems(items, q).map((i) => i.title)).toEqual(want);
  });

  it('groups by vault: mine, this device, then organisation vaults', () => {
    expect(groupByVidor(items).map((g) => [g.name, g.items.map((i) => i.title)])).toEqual([
      ['My vault', ['Émile', 'zeta']], ['This device only', ['Beta']], ['Vault a', ['alpha']],
    ]);
  });

  it('scopes: recent newest first, favourites and attention only when served', () => {
    const dated = [item({ id: 'a', last_used_at: '2026-01-01T00:00:00Z' }), item({ id: 'b', last_used_at: '2026-03-01T00:00:00Z' }),
      item({ id: 'c', last_used_at: 'never' }), item({ id: 'd', favourite: true })];
    expect(scopeItems(dated, { kind: 'recent' })).toMatchObject({ available: true, ordered: true });
    expect(scopeItems(dated, { kind: 'recent' }).items.map((i) => i.id)).toEqual(['b', 'a']);
    expect(scopeItems(dated, { kind: 'favourites' }).items.map((i) => i.id)).toEqual(['d']);
    expect(scopeItems([item()], { kind: 'favourites' }).available).toBe(false);
    expect(scopeItems([item()], { kind: 'attention' }, undefined).available).toBe(false);
    expect(scopeItems(items, { kind: 'vault', vaultId: 'device' }).items.map((i) => i.id)).toEqual(['4']);
  });

  it('lists Keys and Documents only when served or present', () => {
    const keys = (ts: any, its: Item[]) => categoriesOf(its, ts).map((c) => c.key);
    expect(keys({}, [item()])).not.toContain('key');
    expect(keys({ key: {} }, [item()])).toContain('key');
    expect(keys({}, [item({ item_type: 'document' })])).toContain('document');
  });

  it.each([
    ['identity', 'Add an identity'], ['api_secret', 'Add an API secret'], ['login', 'Add a login'], ['payment_card', 'Add a payment card'],
  ])('addLabel(%s)', (t, want) => expect(addLabel(t)).toBe(want));

  it.each([
    [{ item_type: 'payment_card', fields: { brand: 'VISA', last4: '1234' } }, 'Visa •••• 1234'],
    [{ item_type: 'payment_card', fields: { last4: '1234' } }, 'Card •••• 1234'],
    [{ item_type: 'payment_card', fields: { brand: 'monzo' } }, 'Monzo'],
    [{ item_type: 'identity' }, 'Identity · name, email, phone, address'],
    [{ item_type: 'key', fields: { kind: 'ssh_private_key', algorithm: 'ed25519' } }, 'SSH key · ed25519'],
    [{ item_type: 'key', fields: { kind: 'yubi' } }, 'yubi'],
    [{ item_type: 'key' }, 'Key'],
    [{ item_type: 'login', fields: { username: 'asha', urls: ['https://a.example.com'] } }, 'asha · a.example.com'],
    [{ item_type: 'api_secret' }, 'API secret'],
  ])('summaryLine %#', (over, want) => expect(summaryLine(item(over as Partial<Item>))).toBe(want));
});

describe('health', () => {
  const health = { breached: [{ item_id: 'b' }], weak: ['w', 'b'], reused: [{ item_ids: ['r', 'x'] }], unchecked: ['u'] };
  const withPw = (id: string, over: Partial<Item> = {}) => item({ id, secret_fields_set: ['password'], ...over });
  it.each([
    ['breached wins over weak', withPw('b'), 'breached'],
    ['weak', withPw('w'), 'weak'],
    ['reused', withPw('r'), 'reused'],
    ['unchecked', withPw('u'), 'unchecked'],
    ['strong', withPw('s'), 'strong'],
    ['no password', item({ id: 'b' }), null],
    ['organisation vault', withPw('b', { vidor: { kind: 'organization' } }), null],
    ['device only', withPw('b', { vidor: { kind: 'device' } }), null],
    ['shared', withPw('b', { profile: { kind: 'shared' } }), null],
  ])('%s', (_w, it_, want) => expect(healthOf(it_, health)).toBe(want));

  it('answers none without a health answer', () => expect(healthOf(withPw('b'), undefined)).toBeNull());
});

describe('sizeText', () => {
  it.each([
    [-1, ''], [NaN, ''], [Infinity, ''], [0, '0 B'], [1023, '1023 B'],
    [1536, '1 KB'], [1_048_575, '1023 KB'],
    [5_242_880, '5.0 MB'], [20_971_520, '20 MB'],
    // exact halves of a tenth go to the even tenth
    [1_310_720, '1.2 MB'], [1_835_008, '1.8 MB'],
    [1_321_206, '1.3 MB'], [11_010_048, '10 MB'], [12_058_624, '12 MB'],
    [10_475_274, '10 MB'],
  ])('sizeText(%d) = %j', (n, want) => expect(sizeText(n)).toBe(want));
});

describe('files and where they are kept', () => {
  const limits = { attachments: { max_bytes: 10, per_item: 3 }, file_store: 'file_manager' };
  it('offers the vault stores only when files are allowed', () => {
    const on = whereChoices(limits, 'login', true);
    expect(on.default).toBe('synced');
    expect(on.choices.map((c) => [c.value, c.label, c.available])).toEqual([
      ['device', 'Only on this device', true], ['synced', 'This device and File Manager', true], ['server', 'Only in File Manager', true],
    ]);
    const off = whereChoices({}, 'document', false);
    expect(off.default).toBe('device');
    expect(off.choices.map((c) => c.unavailable)).toEqual(['This build cannot keep files on this computer.', 'Not available yet', 'Not available yet']);
    expect(whereChoices(limits, 'document', true).default).toBe('device');
  });

  it('keeps a device-only document here while the vault cannot take files', () => {
    expect(moveBlocked(deviceOnlyForm({ item_type: 'document' }), {})).toBe(
      'Not available yet: this computer cannot send files to Quorel (encrypted) yet. It stays here, sealed.');
    expect(moveBlocked(deviceOnlyForm({ item_type: 'login' }), {})).toBeNull();
  });

  it('refuses files over 50 MB and records each failure', async () => {
    const add = vi.fn(async (_i: string, token: string) => {
      if (token === 'bad') throw new Error('That file is gone.');
      return { files: [token] };
    });
    const out = await addDeviceFiles('it', [
      { name: 'big.iso', size: 52_428_801, token: 'big' }, { name: 'a.pdf', size: 52_428_800, token: 'a' },
      { name: 'b.pdf', size: 1, token: 'bad' },
    ], add);
    expect(add.mock.calls.map((c) => c[1])).toEqual(['a', 'bad']);
    expect(out).toEqual({ summary: { files: ['a'] }, failures: [
      { name: 'big.iso', error: 'A file is at most 50 MB.' }, { name: 'b.pdf', error: 'That file is gone.' },
    ] });
  });

  it('keeps copies: evicts the rest, fetches what is missing, skips a failed fetch', async () => {
    const put = vi.fn(async (itemId: string, attachment_id: string, name: string) => ({ item_id: itemId, attachment_id, name }));
    const out = await syncCopies('it', [{ id: 'a', file_name: 'a' }, { id: 'b', file_name: 'b' }, { id: 'c', file_name: 'c' }],
      [{ attachment_id: 'a' }], {
        evict: async () => [{ attachment_id: 'a' }],
        fetch: async (a) => { if (a.id === 'c') throw new Error('offline'); return 'Ynl0ZXM='; },
        put,
      });
    expect(put).toHaveBeenCalledTimes(1);
    expect(out.map((c) => c.attachment_id)).toEqual(['a', 'b']);
  });
});

describe('moves between the vault and this computer', () => {
  const steps = () => ({
    reveal: vi.fn(async (f: string) => `secret-${f}`), save: vi.fn(async (x: any) => ({ id: 'local-1', ...x })),
    trash: vi.fn(async () => null), deleteLocal: vi.fn(async () => null),
  });

  it.each([
    ['a login with a one-time code', item({ secret_fields_set: ['password', 'totp'] }), 'totp'],
    ['a card', item({ item_type: 'payment_card', secret_fields_set: ['number'] }), 'number'],
    ['a secure note with nothing set', item({ item_type: 'secure_note', secret_fields_set: [] }), 'secure_note'],
  ])('refuses %s, naming the field', async (_w, it_, field) => {
    const s = steps();
    const err = await moveToDevice(it_, s).catch((e) => e);
    expect(err).toBeInstanceOf(NotMovableHere);
    expect(err).toMatchObject({ name: 'NotMovableHere', field });
    expect(err.message).toContain(`(${field}) that a computer never receives`);
    expect(s.reveal).not.toHaveBeenCalled();
  });

  it('refuses an organisation item without a field', async () => {
    const err = await moveToDevice(org('a', 'A'), steps()).catch((e) => e);
    expect(err.field).toBeUndefined();
    expect(err.message).toMatch(/^Only your own items can be kept only on this computer\. Keep it in Sync/);
  });

  it('reveals, saves, then trashes; a failed trash removes the new local item', async () => {
    const s = steps();
    const login = item({ secret_fields_set: ['password'], fields: { username: 'asha' } });
    expect(await moveToDevice(login, s)).toMatchObject({ id: 'local-1' });
    expect(s.save).toHaveBeenCalledWith({ item_type: 'login', title: 'Mail', fields: { username: 'asha' }, secrets: { password: 'secret-password' } });
    const failing = { ...steps(), trash: vi.fn(async () => { throw new Error('offline'); }) };
    await expect(moveToDevice(login, failing)).rejects.toThrow('offline');
    expect(failing.deleteLocal).toHaveBeenCalledWith('local-1');
  });

  it('copies files here only when every one arrives whole', async () => {
    const withFiles = item({ attachment_count: 2 });
    const got = [{ file_name: 'a.pdf', content: 'YQ==', size_bytes: 1 }, { file_name: 'b.pdf', content: 'Yg==', size_bytes: 1 }];
    const whole = { files: [{ name: 'a.pdf', size: 1 }, { name: 'b.pdf', size: 1 }] };
    await expect(copyFilesHere(withFiles, { id: 'l' }, async () => got.slice(0, 1), async () => whole))
      .rejects.toThrow('This item has 2 files and 1 arrived. Nothing was moved.');
    await expect(copyFilesHere(withFiles, { id: 'l' }, async () => got, async () => ({ files: [{ name: 'a.pdf', size: 1 }, { name: 'b.pdf', size: 0 }] })))
      .rejects.toThrow('A file did not arrive whole. Nothing was moved.');
    expect(await copyFilesHere(withFiles, { id: 'l' }, async () => got, async () => whole)).toBe(whole);
  });

  it('moves into the vault with files, trashing the new vault item when one is cut short', async () => {
    const base = {
      open: async () => ({ item_type: 'api_secret', title: 'T', fields: { a: 1 }, secrets: { value: 'v' }, files: [{ id: 'f', name: 'x.bin', size: 4 }] }),
      create: vi.fn(async () => ({ id: 'srv' })), deleteLocal: vi.fn(async () => null), trash: vi.fn(async () => null),
      exportFile: async () => ({ content: 'AAAAAA==', size: 4 }), maxBytes: 10,
    };
    const short = { ...base, attach: async () => ({ size_bytes: 3 }) };
    await expect(moveToVidorWithFiles(item({ id: 'l' }), short)).rejects.toThrow('x.bin did not arrive whole. Nothing was moved.');
    expect(base.trash).toHaveBeenCalledWith('srv');
    expect(base.deleteLocal).not.toHaveBeenCalled();
    expect(base.create).toHaveBeenCalledWith({ item_type: 'api_secret', title: 'T', fields: { a: 1, value: 'v' } });
    expect(await moveToVidorWithFiles(item({ id: 'l' }), { ...base, attach: async () => ({ size_bytes: 4 }) })).toEqual({ id: 'srv' });
    expect(base.deleteLocal).toHaveBeenCalledWith('l');
    expect(await moveToVidorWithFiles(item({ id: 'l' }), { ...base, create: async () => null, attach: async () => ({ size_bytes: 4 }) })).toBeNull();
  });

  it('splits a form into fields and secrets by spec', () => {
    expect(splitForSave([{ name: 'username', secret: false }, { name: 'password', secret: true }], { username: 'a', password: 'p', stray: 1 }))
      .toEqual({ fields: { username: 'a' }, secrets: { password: 'p' } });
  });
});

describe('Available on', () => {
  const answer = readItemDevices({
    item_id: 'i', devices: [{ kind: 'browser', id: 'b1' }],
    registered: [
      { kind: 'browser', id: 'b1', name: 'Firefox', chosen: true }, { kind: 'desktop', id: 'me', name: 'Laptop' },
      { kind: 'toaster', id: 't' },
    ],
  })!;

  it('reads the answer, dropping invalid registered devices; one bad chosen entry spoils it', () => {
    expect(answer.registered.map((d) => d.id)).toEqual(['b1', 'me']);
    expect(readItemDevices({ item_id: 'i', devices: [{ kind: 'browser', id: '' }] })).toBeNull();
    expect(readItemDevices({ item_id: '', devices: 'all' })).toBeNull();
  });

  it('counts a choice without this computer’s desktop entry as dropping it', () => {
    const payload = devicesPayload(answer, ['browser:b1']);
    expect(payload).toEqual([{ kind: 'browser', id: 'b1' }]);
    expect(dropsThisComputer(payload, 'me')).toBe(true);
    expect(dropsThisComputer(devicesPayload(answer, ['desktop:me']), 'me')).toBe(false);
    expect(dropsThisComputer('all', 'me')).toBe(false);
    expect(devicesPayload(answer, ['app:none'])).toBeNull();
  });

  it('words the devices', () => {
    const devs = itemDevicesOf(item({ devices: [{ kind: 'app', id: 'p' }, { kind: 'desktop', id: 'me', this_device: true }, { kind: 'x' }] }));
    expect(devicesWords(devs as any, 'This computer')).toBe('This computer, Phone app');
    expect(devicesWords([], 'This computer')).toBe('Only my vault on the web');
    expect(itemDevicesOf(item({ devices: [{ kind: 'x' }] }))).toBeNull();
    expect(itemDevicesOf(item({ devices: [] }))).toEqual([]);
  });
});
