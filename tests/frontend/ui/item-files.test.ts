// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { ItemFiles, LOCKED_OPEN, type FilesHost } from '../../../frontend/app/item-files';
import type { Item } from '../../../frontend/logic/items';

const settings = { attachments: { max_bytes: 10_485_760, per_item: 10 }, documents: { max_file_bytes: 52_428_800 }, file_store: 'database' };

const vaultItem = (over: Partial<Item> = {}): Item => ({
  id: 'itm_1', item_type: 'login', title: 'Mail', fields: { username: 'ada' }, secret_fields_set: ['password'],
  vidor: { kind: 'personal', vidor_id: 'vlt_personal' }, profile: { kind: 'personal', key: 'personal' }, permission: 'owner',
  attachment_count: 1, devices: 'all', ...over,
});
const deviceItem = (files: { id: string; name: string; size: number }[] = []): Item => ({
  id: 'local-1', item_type: 'secure_note', title: 'Scans', fields: {}, secret_fields_set: [], vidor: { kind: 'device' }, files,
});

interface Options {
  locked?: boolean;
  unlocks?: boolean;
  /** What the phone sheet does: run the flow, or cancel it (null). */
  phone?: 'approve' | 'cancel';
  keep?: string[];
  native?: Record<string, (...a: any[]) => unknown>;
  server?: Record<string, (...a: any[]) => unknown>;
}

/** A window around the section: every native and server call recorded, the phone played by the test. */
function harness(o: Options = {}) {
  const calls: [string, unknown[]][] = [];
  const toasts: [string, string | null][] = [];
  const phone: string[] = [];
  let locked = o.locked ?? false;
  let keep = [...(o.keep ?? [])];
  const record = (table: Record<string, (...a: any[]) => unknown>, prefix = '') => new Proxy({} as Record<string, unknown>, {
    get: (_t, name: string) => async (...args: unknown[]) => {
      calls.push([prefix + name, args]);
      const f = table[name];
      return f ? f(...args) : null;
    },
  });
  const bridge = record({ localCacheEvict: () => [], ...o.native });
  const client = record({
    itemFiles: () => [{ id: 'att_1', file_name: 'scan.pdf', size_bytes: 4 }],
    attachFile: (_s: string, _i: string, name: string, content: string | Uint8Array) =>
      ({ id: 'att_new', file_name: name, size_bytes: typeof content === 'string' ? Buffer.from(content, 'base64').length : content.length }),
    downloadFile: () => null,
    call: async () => ({ approval_id: 'ap', display_number: 7 }),
    askAgain: async () => ({ attachment_id: 'att_1', file_name: 'scan.pdf', size_bytes: 4, content_base64: 'JVBERg==' }),
    ...o.server,
  }, 'server.');
  const host: FilesHost = {
    bridge: bridge as never,
    client: () => client as never,
    answer: () => ({ settings, item_devices_enabled: true }),
    session: () => (locked ? null : 'ses_1'),
    locked: () => locked,
    unlock: async () => { if (locked && (o.unlocks ?? true)) locked = false; return !locked; },
    reportLock: () => calls.push(['reportLock', []]),
    askOnPhone: async (title, _why, run) => {
      phone.push(title);
      if (o.phone === 'cancel') return null;
      return run({ show: () => undefined, signal: new AbortController().signal });
    },
    toast: (text, tone) => toasts.push([text, tone]),
    errorText: (e) => (e instanceof Error ? e.message : String(e)),
    keepCopies: () => keep,
    setKeepCopy: (id, on) => { keep = keep.filter((k) => k !== id).concat(on ? [id] : []); },
    deviceId: () => 'dev_me',
    computerName: () => 'TESTPC',
    readEverything: async () => { calls.push(['readEverything', []]); },
    readDeviceItems: async () => { calls.push(['readDeviceItems', []]); },
    select: (id) => calls.push(['select', [id]]),
    redraw: () => undefined,
  };
  const files = new ItemFiles(host);
  const names = () => calls.map((c) => c[0]);
  return { files, calls, names, toasts, phone, keep: () => keep };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('device files', () => {
  it('adds what fits, words each refusal by name, and toasts once something was added', async () => {
    const h = harness({ native: { localFileAdd: (_id: string, token: string) => { if (token === 't3') throw 'That file is gone.'; return { id: 'local-1', files: [] }; } } });
    await h.files.addDeviceFiles(deviceItem(), [
      { token: 't1', name: 'exact.bin', size: 52_428_800 },
      { token: 't2', name: 'big.bin', size: 52_428_801 },
      { token: 't3', name: 'gone.txt', size: 3 },
    ]);
    expect(h.calls.filter((c) => c[0] === 'localFileAdd').map((c) => c[1])).toEqual([['local-1', 't1'], ['local-1', 't3']]);
    expect(h.files.deviceError).toBe('big.bin: A file is at most 50 MB. gone.txt: That file is gone.');
    expect(h.toasts).toEqual([['Added on this computer only.', 'ok']]);
    expect(h.names()).toContain('readDeviceItems');
    expect(h.files.busy).toBeNull();
  });

  it('asks before removing, and the confirmation names the file and that it is kept nowhere else', async () => {
    const h = harness();
    const item = deviceItem([{ id: 'file-1', name: 'scan.pdf', size: 2048 }]);
    (h.files.deviceFilesView(item).querySelector('[aria-label="Remove scan.pdf"]') as HTMLButtonElement).click();
    const view = h.files.deviceFilesView(item);
    expect(view.querySelector('[data-device-files]')!.textContent).toContain('Remove scan.pdf? It is kept nowhere else, so it cannot be restored.');
    (view.querySelector('.btn.danger') as HTMLButtonElement).click();
    await settle();
    expect(h.calls.find((c) => c[0] === 'localFileRemove')?.[1]).toEqual(['local-1', 'file-1']);
    expect(h.files.deviceConfirm).toBeNull();
    expect(h.toasts).toEqual([['Removed from this computer.', null]]);
  });

  it('opens only once unlocked; an unlock not given says so in the error line', async () => {
    const refused = harness({ locked: true, unlocks: false });
    await refused.files.openDeviceFile(deviceItem(), 'file-1');
    expect(refused.names()).not.toContain('localFileOpen');
    expect(refused.files.deviceError).toBe(LOCKED_OPEN);

    const h = harness({ locked: true });
    await h.files.openDeviceFile(deviceItem(), 'file-1');
    expect(h.names().slice(-2)).toEqual(['reportLock', 'localFileOpen']);
    expect(h.files.deviceError).toBeNull();
  });
});

describe('the vault files panel', () => {
  it('is only for personal items the person owns, when the vault takes attachments', () => {
    const h = harness();
    const cases: [Partial<Item>, boolean][] = [
      [{}, true],
      [{ permission: 'use' }, false],
      [{ profile: { kind: 'shared' } }, false],
      [{ vidor: { kind: 'organization', vidor_id: 'v2' }, profile: { kind: 'organization', key: 'org:n' } }, false],
    ];
    for (const [over, want] of cases) expect(h.files.panelEligible(vaultItem(over)), JSON.stringify(over)).toBe(want);
  });

  it('opens a file that has a copy here without asking the phone; without one it asks, opens and keeps a copy when kept', async () => {
    const h = harness({ keep: ['itm_1'], native: { localCacheEvict: () => [{ item_id: 'itm_1', attachment_id: 'att_1' }] } });
    const item = vaultItem();
    await h.files.loadPanel(item);
    expect(h.files.panel?.copies).toEqual(['att_1']);
    await h.files.openServerFile(item, { id: 'att_1', file_name: 'scan.pdf', size_bytes: 4 });
    expect(h.phone).toEqual([]);
    expect(h.calls.find((c) => c[0] === 'localCacheOpen')?.[1]).toEqual(['itm_1', 'att_1']);

    const fresh = harness({ keep: ['itm_1'] });
    await fresh.files.loadPanel(item);
    await fresh.files.openServerFile(item, { id: 'att_1', file_name: 'scan.pdf', size_bytes: 4 });
    expect(fresh.phone).toEqual(['Open scan.pdf']);
    expect(fresh.calls.find((c) => c[0] === 'localOpenBytes')?.[1]).toEqual(['scan.pdf', 'JVBERg==']);
    expect(fresh.calls.find((c) => c[0] === 'localCachePut')?.[1]).toEqual(['itm_1', 'att_1', 'scan.pdf', 'JVBERg==']);
    expect(fresh.files.panel?.copies).toEqual(['att_1']);
  });

  it('turning the copy on and cancelling the phone leaves the box unticked', async () => {
    const h = harness({ phone: 'cancel' });
    const item = vaultItem();
    await h.files.loadPanel(item);
    const box = () => h.files.serverFilesView(item)!.querySelector('[data-keep-copy] input') as HTMLInputElement;
    expect(box().checked).toBe(false);
    await h.files.keepCopy(item, true);
    expect(h.phone).toEqual(['Keep a copy — Mail']);
    expect(h.keep()).toEqual([]);
    expect(box().checked).toBe(false);
    expect(h.names()).not.toContain('localCachePut');
  });

  it('attaches dropped files to the open panel as their bytes, keeping copies when the item keeps them', async () => {
    const bytes = new Uint8Array([0, 1, 2]);
    const h = harness({ keep: ['itm_1'], native: { localFileTakeBytes: () => ({ name: 'photo.png', size: 3, content: bytes }) } });
    const item = vaultItem();
    expect(h.files.dropped(item, [{ token: 'tk', name: 'photo.png', size: 3 }])).toBe(false);
    await h.files.loadPanel(item);
    expect(h.files.dropped(item, [{ token: 'tk', name: 'photo.png', size: 3 }, { bogus: true }])).toBe(true);
    await settle(); await settle();
    expect(h.calls.find((c) => c[0] === 'localFileTakeBytes')?.[1]).toEqual(['tk', 10_485_760]);
    expect(h.calls.find((c) => c[0] === 'server.attachFile')?.[1]).toEqual(['ses_1', 'itm_1', 'photo.png', bytes]);
    expect(h.calls.find((c) => c[0] === 'localCachePut')?.[1]).toEqual(['itm_1', 'att_new', 'photo.png', bytes]);
    expect(h.files.dropped(deviceItem(), [])).toBe(false);
  });

  it('attaches from a shell that answers base64 text instead of the bytes', async () => {
    const h = harness({ native: { localFileTakeBytes: () => ({ name: 'photo.png', size: 3, content: 'AAEC' }) } });
    expect(await h.files.attachPicked(vaultItem(), [{ token: 'tk', name: 'photo.png', size: 3 }], false)).toEqual([]);
    expect(h.calls.find((c) => c[0] === 'server.attachFile')?.[1]).toEqual(['ses_1', 'itm_1', 'photo.png', 'AAEC']);
  });
});

describe('the device chooser', () => {
  const answer = {
    item_id: 'itm_1', devices: 'all',
    registered: [
      { kind: 'desktop', id: 'dev_me', name: 'TESTPC', last_used_at: null, chosen: true },
      { kind: 'browser', id: 'br_1', name: '', last_used_at: null, chosen: true },
    ],
  };

  it('asks "Take it off this computer?" before a choice without this computer, then saves it', async () => {
    const h = harness({ server: { itemDevices: () => answer, chooseItemDevices: () => answer } });
    const item = vaultItem();
    await h.files.chooseDevices(item);
    expect(h.files.chooser).toMatchObject({ phase: 'open', mode: 'all' });
    expect(h.files.chooserChanged()).toBe(false);
    h.files.devicesMode('chosen');
    expect(h.files.chooserChanged()).toBe(false);
    h.files.devicesToggle('browser:br_1', true);
    const view = h.files.availableOnView(item)!;
    expect(view.querySelector('[data-devices-chooser]')!.textContent).toContain('TESTPC (this computer)');
    expect(view.querySelector('[data-devices-chooser]')!.textContent).toContain('Browser Browser');
    await h.files.devicesSave(item);
    expect(h.files.chooser?.phase).toBe('confirm');
    expect(h.names()).not.toContain('server.chooseItemDevices');
    h.files.devicesCancel();
    expect(h.files.chooser?.phase).toBe('open');
    await h.files.devicesSave(item, true);
    expect(h.calls.find((c) => c[0] === 'server.chooseItemDevices')?.[1]).toEqual(['ses_1', 'itm_1', [{ kind: 'browser', id: 'br_1' }]]);
    expect(h.files.chooser).toBeNull();
    expect(h.toasts).toEqual([['Saved. This computer no longer lists it; your vault on the web keeps it.', 'ok']]);
  });

  it('a chooser that cannot read the devices closes and toasts', async () => {
    const h = harness({ server: { itemDevices: () => ({ item_id: 'itm_1', devices: [{ kind: 'fridge', id: 'x' }] }) } });
    await h.files.chooseDevices(vaultItem());
    expect(h.files.chooser).toBeNull();
    expect(h.toasts).toEqual([['Your devices could not be read. Try again.', 'warn']]);
  });
});

describe('moves', () => {
  it('a move to Sync whose file arrives short trashes the new vault item and keeps the local one', async () => {
    const h = harness({
      native: {
        localItemOpen: () => ({ id: 'local-1', item_type: 'secure_note', title: 'Scans', fields: {}, secrets: { notes: 'n' }, files: [{ id: 'file-1', name: 'scan.pdf', size: 4 }] }),
        localFileExportBytes: () => ({ name: 'scan.pdf', size: 4, content: new Uint8Array([0x25, 0x50, 0x44]) }),
      },
      server: { createItem: () => ({ item: { id: 'itm_new' } }) },
    });
    await h.files.moveToSync(deviceItem([{ id: 'file-1', name: 'scan.pdf', size: 4 }]));
    expect(h.calls.find((c) => c[0] === 'server.createItem')?.[1]).toEqual(['ses_1', { item_type: 'secure_note', title: 'Scans', fields: { notes: 'n' } }]);
    expect(h.calls.find((c) => c[0] === 'server.trashItem')?.[1]).toEqual(['ses_1', 'itm_new']);
    expect(h.names()).not.toContain('localItemDelete');
    expect(h.toasts).toEqual([['scan.pdf did not arrive whole. Nothing was moved.', 'warn']]);
    expect(h.files.busy).toBeNull();
  });

  it('keeping a vault item here whose download is cancelled deletes the half-made local item', async () => {
    const h = harness({
      phone: 'cancel',
      native: { localItemSave: () => ({ id: 'local-9', files: [] }) },
      server: { revealField: () => ({ value: 'hunter2' }) },
    });
    await h.files.keepOnlyHere(vaultItem());
    expect(h.calls.find((c) => c[0] === 'localItemSave')?.[1]).toEqual([{ item_type: 'login', title: 'Mail', fields: { username: 'ada' }, secrets: { password: 'hunter2' } }]);
    expect(h.calls.find((c) => c[0] === 'localItemDelete')?.[1]).toEqual(['local-9']);
    expect(h.names()).not.toContain('server.trashItem');
    expect(h.toasts).toEqual([['Cancelled. Nothing was moved.', 'warn']]);
  });

  it('counts the files afresh: one attached since the vault was read still comes along before the trash', async () => {
    const h = harness({
      native: {
        localItemSave: () => ({ id: 'local-9', files: [] }),
        localFileAddBytes: (_id: string, name: string) => ({ id: 'local-9', files: [{ id: 'file-1', name, size: 4 }] }),
      },
      server: { revealField: () => ({ value: 'hunter2' }) },
    });
    await h.files.keepOnlyHere(vaultItem({ attachment_count: 0 }));
    expect(h.phone).toEqual(['Keep only on this computer — Mail']);
    expect(h.calls.find((c) => c[0] === 'localFileAddBytes')?.[1]).toEqual(['local-9', 'scan.pdf', 'JVBERg==']);
    expect(h.names().indexOf('server.trashItem')).toBeGreaterThan(h.names().indexOf('localFileAddBytes'));
    expect(h.calls.find((c) => c[0] === 'select')?.[1]).toEqual(['local-9']);
  });

  it('refuses before anything starts when the vault item holds a field a computer never receives', async () => {
    const h = harness();
    await h.files.keepOnlyHere(vaultItem({ secret_fields_set: ['password', 'totp'], attachment_count: 0 }));
    expect(h.names().filter((n) => n.startsWith('server.') || n.startsWith('local'))).toEqual([]);
    expect(h.toasts[0][0]).toMatch(/^This item holds a field \(totp\) that a computer never receives/);
  });
});
