// The import pipeline: the format list and its grouping, chips, the size
// limit and the file read, counts, targets and the mapping; then the flow
// from pick to done against the double, with its refusals.
import { generateKeyPairSync, sign } from 'node:crypto';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { startDouble, type RunningDouble } from './support/double';
import { DesktopClient } from '../../frontend/logic/desktop';
import { desktopSigner } from '../../frontend/logic/signing';
import {
  CHOOSE_VAULT, bytesToBase64, formatChip, importCount, importFormats, importMaxBytes, importSourceGroups, importTarget, mapColumn,
  opensExportPage, readImportFile, skippedLine, targetMembers, type ImportFormat,
} from '../../frontend/logic/import';
import { ImportFlow, type ImportHost } from '../../frontend/app/import';

const answer = (imp: unknown) => ({ items: [], settings: { import: imp } });
const fmt = (key: string, label: string, more: Partial<ImportFormat> = {}): ImportFormat => ({ key, label, encoding: 'text', ...more });

describe('the format list', () => {
  it('keeps formats with a text key and label, and reads every encoding but base64 as text', () => {
    const formats = importFormats(answer({ formats: [
      { key: 'a_csv', label: 'A (.csv)', encoding: 'base64', steps: ['one', 2, 'two'] },
      { key: 'b_csv', label: 'B', encoding: 'BASE64' }, { key: 'c', label: 'C', encoding: 'utf16' }, { key: 'd', label: 'D' },
      { key: 7, label: 'no key' }, { key: 'e' }, 'f', null,
    ] }));
    expect(formats.map((f) => [f.key, f.encoding])).toEqual([['a_csv', 'base64'], ['b_csv', 'text'], ['c', 'text'], ['d', 'text']]);
    expect(formats[0].steps).toEqual(['one', 'two']);
    expect(importFormats({ settings: { import: [] } })).toEqual([]);
    expect(importFormats(null)).toEqual([]);
  });

  it.each([
    [5_242_880, 5_242_880], [0, null], [-1, null], ['100', null], [Number.NaN, null], [Infinity, null], [undefined, null],
  ])('takes max_bytes %s as %s', (max, want) => {
    expect(importMaxBytes(answer({ max_bytes: max }))).toBe(want);
  });

  it('groups formats by the key without its last word, named by the first label, the generic group last', () => {
    const groups = importSourceGroups([
      fmt('generic_csv', 'Other CSV (.csv)'), fmt('bitwarden_csv', 'Bitwarden (.csv)'), fmt('chrome_csv', 'Chrome (.csv)'),
      fmt('bitwarden_json', 'Bitwarden vault (.json, unencrypted)'), fmt('_csv', 'Odd (.csv)'), fmt('nordic_vault_csv', 'Nordic Vault'),
    ]);
    expect(groups.map((g) => [g.id, g.name, g.formats.map((f) => f.chip)])).toEqual([
      ['bitwarden', 'Bitwarden', ['CSV', 'JSON (unencrypted)']], ['chrome', 'Chrome', ['CSV']], ['_csv', 'Odd', ['CSV']],
      ['nordic_vault', 'Nordic Vault', ['File']], ['generic', 'Other CSV', ['CSV']],
    ]);
  });

  it.each([
    ['the accepted extension and one more hint', { label: 'Chrome (.csv, passwords)', accept: '.csv' }, 'CSV (passwords)'],
    ['no parentheses and no accept', { label: 'Chrome' }, 'File'],
    ['the first dotted hint without accept', { label: 'Vault (unencrypted, .json)' }, 'JSON (unencrypted)'],
    ['accept before any hint, trimmed and lower-cased', { label: 'Safe (.kdbx)', accept: ' .KDBX ,.csv' }, 'KDBX'],
    ['an accept that the label does not name', { label: 'Apple (zip)', accept: '.csv' }, 'CSV (zip)'],
    ['hints without an extension', { label: 'Keys (encrypted, v2)' }, 'encrypted, v2'],
    ['empty hints', { label: 'Odd ( , )' }, 'File'],
  ])('chip of %s', (_n, f, chip) => {
    expect(formatChip(f)).toBe(chip);
  });

  it.each([
    ['https://vault.example/export', true], ['http://vault.example/export', false], ['chrome://password-manager', false],
    ['about:logins', false], ['not an address', false], [42, false], [undefined, false],
  ])('offers to open %s: %s', (url, open) => {
    expect(opensExportPage({ export_url: url })).toBe(open);
  });
});

describe('reading the file', () => {
  const LIMIT_WORDS = 'The file is larger than 10 bytes — export fewer items at a time.';

  it.each([
    ['a file over the limit', new Blob(['12345678901']), 10, LIMIT_WORDS],
    ['a file that grew past the limit after it was chosen', { size: 3, arrayBuffer: async () => new ArrayBuffer(11) }, 10, LIMIT_WORDS],
    ['a reader that fails with its own words', { size: 3, arrayBuffer: async () => { throw new Error('Permission denied.'); } }, null, 'Permission denied.'],
    ['a reader that fails without words', { size: 3, arrayBuffer: async () => { throw new Error(''); } }, null, 'The file could not be read.'],
  ])('refuses %s', async (_n, file, max, words) => {
    await expect(readImportFile(file as Blob, 'text', max)).rejects.toThrow(words);
  });

  it('reads text as UTF-8 without its byte-order mark and with bad bytes replaced; a file of exactly the limit is read', async () => {
    const bytes = new Uint8Array([0xef, 0xbb, 0xbf, 0x6e, 0xc3, 0xa9, 0xff, 0x0a]);
    expect(await readImportFile(new Blob([bytes]), 'text', 8)).toBe('né\uFFFD\n');
  });

  it('reads base64 as standard padded base64 of the bytes, also for a file larger than one slice', async () => {
    const bytes = new Uint8Array(200_001).map((_, i) => (i * 7) % 256);
    expect(await readImportFile(new Blob([bytes]), 'base64', null)).toBe(Buffer.from(bytes).toString('base64'));
    expect(bytesToBase64(new Uint8Array([0xfb, 0xff]))).toBe('+/8=');
  });
});

describe('counts, targets, mapping and skipped rows', () => {
  it.each([
    [{ will_import: { login: 3, card: 4 } }, 7], [{ will_import: { login: 0, note: 0 } }, 0],
    [{ will_import: { login: 2, note: '5', x: null, y: Number.NaN } }, 2], [{ will_import: 9 }, 0], [null, 0],
  ])('a preview of %j imports %d', (preview, n) => {
    expect(importCount(preview)).toBe(n);
  });

  it.each([
    ['org:northwind', 'Northwind Labs', { name: 'Northwind Labs', profile: 'org:northwind' }, { profile: 'org:northwind' }],
    ['org:', 'Nobody', { name: 'Personal', profile: null }, {}],
    ['shared', 'Shared with me', { name: 'Personal', profile: null }, {}],
    ['all', 'All', { name: 'Personal', profile: null }, {}],
    ['personal', 'Personal', { name: 'Personal', profile: null }, {}],
  ])('looking at %s imports into %j', (profile, label, target, members) => {
    const t = importTarget(profile, label);
    expect(t).toEqual({ ...target, vidorId: null, choices: [] });
    expect(targetMembers(t)).toEqual(members);
  });

  it('names the chosen vault of an organisation', () => {
    expect(targetMembers({ ...importTarget('org:n', 'N'), vidorId: 'v2' })).toEqual({ profile: 'org:n', vidor_id: 'v2' });
  });

  it('sets a column, and leaving it out removes it (an unknown field too)', () => {
    const one = mapColumn({}, 'Site', 'title');
    expect(one).toEqual({ Site: 'title' });
    expect(mapColumn(mapColumn(one, 'Who', 'username'), 'Site', null)).toEqual({ Who: 'username' });
    expect(mapColumn(one, 'Site', '')).toEqual({});
    expect(mapColumn(one, 'Site', 'pin')).toEqual({});
  });

  it.each([
    [{ row: 4, reason: 'No name.', reason_code: 'no_title' }, 'Row 4: No name.'],
    [{ row: '7', reason: '', reason_code: 'no_title' }, 'Row 7: no_title'],
    [{ reason: 'Bad.' }, 'Row ?: Bad.'],
  ])('lists %j as %s', (row, line) => {
    expect(skippedLine(row)).toBe(line);
  });
});

describe('the flow against the double', () => {
  let d: RunningDouble;
  beforeAll(async () => { d = await startDouble(); });
  afterAll(async () => { await d.stop(); });
  beforeEach(async () => { await d.control('POST', '/reset'); });

  function setUp(o: { unlocks?: boolean; profile?: string; label?: string } = {}) {
    const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
    const id = `dev_${Math.random().toString(16).slice(2)}`;
    d.double.devices.set(id, { device_id: id, name: 'T', publicKey, confirmed: true, revoked: false });
    d.double.sessions.set('ses_imp', { device_id: id, until: null });
    const signer = { deviceKeySign: async (m: string) => sign('sha256', Buffer.from(m), { key: privateKey, dsaEncoding: 'der' }).toString('base64') };
    const client = new DesktopClient('https://api.orbiline.test', desktopSigner(signer, id), d.fetch);
    const sent: string[] = [];
    for (const step of ['importPreview', 'importConfirm'] as const) {
      const real = client[step].bind(client);
      client[step] = (...args) => { sent.push(step); return real(...args); };
    }
    const seen = { reads: 0, left: 0, opened: [] as string[] };
    const host: ImportHost = {
      client: () => client,
      session: async () => (o.unlocks === false ? null : 'ses_imp'),
      readEverything: async () => { seen.reads += 1; },
      openExportPage: async (url) => { seen.opened.push(url); },
      errorText: (e) => (e instanceof Error ? e.message : String(e)),
      changed: () => undefined,
      leave: () => { seen.left += 1; },
    };
    const flow = new ImportFlow(host);
    const target = () => importTarget(o.profile ?? 'personal', o.label ?? 'Personal');
    let vault: unknown = null;
    return {
      flow, client, sent, seen,
      start: async () => { vault = await client.items(); flow.reset(vault, target()); },
      /** Leaving the section and coming back, at once. */
      restart: () => flow.reset(vault, target()),
    };
  }

  const format = (flow: ImportFlow, key: string) => flow.state.sources.flatMap((g) => g.formats).find((f) => f.format.key === key)!.format;
  const csv = (text: string, name = 'logins.csv') => new File([text], name);
  const titles = (vault: string) => [...d.double.vault.items.values()].filter((i: any) => i.public.vidor.vidor_id === vault).map((i: any) => i.public.title);

  it('goes from pick to done: preview, a column mapped, read again, import, and the rows are in the vault', async () => {
    const { flow, sent, seen, start } = setUp();
    await start();
    expect(flow.state.sources.at(-1)?.id).toBe('generic');
    flow.pick(format(flow, 'generic_csv'));
    expect(flow.state.phase).toBe('guide');
    await flow.file(csv('Site,username,password\nImp One,ada,pw1\nImp Two,bob,pw2\n,x,y\n'));
    expect(flow.state).toMatchObject({ phase: 'preview', fileName: 'logins.csv', busy: false, error: null,
      preview: { headers: ['Site', 'username', 'password'], will_import: { login: 0 } } });
    expect(importCount(flow.state.preview)).toBe(0);
    // Nothing to import yet: the import is not sent.
    await flow.confirm();
    expect(sent).toEqual(['importPreview']);
    flow.map('Site', 'title');
    await flow.preview();
    expect(importCount(flow.state.preview)).toBe(2);
    expect((flow.state.preview as any).skipped).toEqual([{ row: 4, reason: 'The row has no name.', reason_code: 'no_title' }]);
    await flow.confirm();
    expect(flow.state).toMatchObject({ phase: 'done', done: { imported: 2, duplicates_skipped: 0 }, busy: false });
    expect(flow.holdsContent()).toBe(false);
    expect(seen.reads).toBe(1);
    expect(titles('vlt_personal')).toEqual(expect.arrayContaining(['Imp One', 'Imp Two']));
    flow.finish();
    expect(seen.left).toBe(1);
  });

  it('sends a base64 format as base64 of the bytes, which the double reads back', async () => {
    const { flow, start } = setUp();
    await start();
    flow.pick(format(flow, 'apple_csv'));
    await flow.file(csv('title,username\nImp Été,ada\n'));
    await flow.confirm();
    expect(titles('vlt_personal')).toContain('Imp Été');
  });

  it('refuses a file over the vault’s limit with its words, and sends nothing', async () => {
    d.double.vault.importSettings.max_bytes = 16;
    const { flow, sent, start } = setUp();
    await start();
    flow.pick(format(flow, 'generic_csv'));
    await flow.file(csv('title\nImp Too Long\n'));
    expect(flow.state).toMatchObject({ phase: 'guide', busy: false, error: 'The file is larger than 16 bytes — export fewer items at a time.' });
    expect(flow.holdsContent()).toBe(false);
    expect(sent).toEqual([]);
  });

  it('asks which vault of an organisation, previews again when one is chosen, and imports there', async () => {
    const { flow, sent, start } = setUp({ profile: 'org:northwind', label: 'Northwind Labs' });
    await start();
    flow.pick(format(flow, 'generic_csv'));
    await flow.file(csv('title\nImp Ops Box\n'));
    expect(flow.state).toMatchObject({ phase: 'guide', error: CHOOSE_VAULT, place: {
      name: 'Northwind Labs', profile: 'org:northwind', vidorId: 'vlt_ops',
      choices: [{ id: 'vlt_ops', name: 'Operations' }, { id: 'vlt_eng', name: 'Engineering' }],
    } });
    flow.vidor('vlt_eng');
    await expect.poll(() => flow.state.phase).toBe('preview');
    expect(flow.state.error).toBeNull();
    await flow.confirm();
    expect(titles('vlt_eng')).toEqual(['Imp Ops Box']);
    expect(sent).toEqual(['importPreview', 'importPreview', 'importConfirm']);
  });

  it('sends nothing and says nothing when the person does not unlock', async () => {
    const { flow, sent, start } = setUp({ unlocks: false });
    await start();
    flow.pick(format(flow, 'generic_csv'));
    await flow.file(csv('title\nImp A\n'));
    expect(flow.state).toMatchObject({ phase: 'guide', error: null, busy: false });
    expect(sent).toEqual([]);
  });

  it('words a refusal of the server as the import error', async () => {
    const { flow, start } = setUp();
    await start();
    d.double.sessions.clear();
    flow.pick(format(flow, 'generic_csv'));
    await flow.file(csv('title\nImp A\n'));
    expect(flow.state).toMatchObject({ phase: 'guide', busy: false });
    expect(flow.state.error).toMatch(/Unlock your vault with your phone first/);
  });

  it('forgets the file on “Choose another file” (keeping the source) and drops an answer that comes after leaving', async () => {
    const { flow, start, restart } = setUp();
    await start();
    const f = format(flow, 'generic_csv');
    flow.pick(f);
    await flow.file(csv('title\nImp A\n'));
    flow.again();
    expect(flow.state).toMatchObject({ phase: 'guide', source: f, preview: null, fileName: null, mapping: {} });
    expect(flow.holdsContent()).toBe(false);
    const reading = flow.file(csv('title\nImp B\n'));
    restart();
    await reading;
    expect(flow.state).toMatchObject({ phase: 'pick', source: null, preview: null, busy: false });
    expect(flow.holdsContent()).toBe(false);
  });

  it('opens only an https export page', async () => {
    const { flow, seen, start } = setUp();
    await start();
    await flow.open(format(flow, 'chrome_csv'));
    await flow.open(format(flow, 'bitwarden_csv'));
    expect(seen.opened).toEqual(['https://vault.bitwarden.example/#/tools/export']);
  });
});
