// The double's import: the CSV it reads (quoted fields, line numbers of the
// rows it leaves out), the columns a mapping names, text and base64 content,
// its own size limit, and where the rows land (the person's vault, or a
// chosen vault of an organisation).
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { startDouble, type RunningDouble } from '../frontend/support/double';
import { pairedDevice, signedInit, type TestDevice } from './support/devices';
import { parseCsv } from './routes/desktop-history.mjs';

let d: RunningDouble;
let dev: TestDevice;
beforeAll(async () => { d = await startDouble(); });
afterAll(async () => { await d.stop(); });
beforeEach(async () => {
  await d.control('POST', '/reset');
  dev = pairedDevice(d.double);
  d.double.sessions.set('ses_import', { device_id: dev.id, until: null });
});

async function post(step: 'preview' | 'confirm', body: Record<string, unknown>) {
  const path = `/vidor/desktop/import/${step}`;
  const res = await d.fetch(`https://api.orbiline.test${path}`, signedInit(dev, 'POST', path, JSON.stringify({ session: 'ses_import', ...body })));
  const json = await res.json();
  return { status: res.status, json: res.status === 200 ? json : json.detail };
}

const imported = () => [...d.double.vault.items.values()].filter((i: any) => i.public.title.startsWith('Imp '));

describe('reading CSV', () => {
  it.each([
    ['quoted commas, doubled quotes and CRLF', 'name,password\r\n"Imp a, b","p""q"\r\n', [['Imp a, b', 'p"q']], [2]],
    ['a line break inside quotes; the next row keeps its own line', 'name,notes\n"Imp x","one\ntwo"\nImp y,z\n', [['Imp x', 'one\ntwo'], ['Imp y', 'z']], [2, 4]],
    ['a byte-order mark and blank lines', '\uFEFFname\n\nImp q\n\n', [['Imp q']], [3]],
  ])('%s', (_n, text, cells, lines) => {
    const { headers, rows } = parseCsv(text);
    expect(headers[0]).toBe('name');
    expect(rows.map((r: any) => r.cells)).toEqual(cells);
    expect(rows.map((r: any) => r.line)).toEqual(lines);
  });
});

describe('preview and confirm', () => {
  const csv = 'name,url,username,password,otp,extra\nImp Mail,https://m.example,ada,pw1,JBSWY3DP,kept\n,https://x,bob,pw2,,\nImp Bank,https://b.example,ada\nImp Mail,https://m.example,ada,pw1,,\n';

  it('previews what it would import, then imports the same rows as logins with their secrets', async () => {
    const preview = await post('preview', { content: csv, encoding: 'text' });
    expect(preview).toEqual({ status: 200, json: {
      will_import: { login: 1 }, duplicates: 1, headers: ['name', 'url', 'username', 'password', 'otp', 'extra'],
      skipped: [
        { row: 3, reason: 'The row has no name.', reason_code: 'no_title' },
        { row: 4, reason: 'The row has 3 columns where the first row names 6.', reason_code: 'column_count' },
      ],
    } });
    expect(imported()).toEqual([]);
    expect((await post('confirm', { content: csv, encoding: 'text' })).json).toEqual({ imported: 1, duplicates_skipped: 1 });
    const [item] = imported() as any[];
    expect(item.public).toMatchObject({ item_type: 'login', title: 'Imp Mail', fields: { username: 'ada', urls: ['https://m.example'], notes: 'kept' },
      vidor: { vidor_id: 'vlt_personal' }, profile: { key: 'personal' } });
    expect(item.secrets).toEqual({ password: 'pw1', totp: 'JBSWY3DP' });
    // The same file again finds every row already there.
    expect((await post('preview', { content: csv, encoding: 'text' })).json).toMatchObject({ will_import: { login: 0 }, duplicates: 2 });
  });

  it('reads base64 content as the same bytes, and fills fields from the columns a mapping names', async () => {
    const text = 'Site,Who,Secret,name\nImp Shop,cy,s3cret,ignored\n';
    const content = Buffer.from(text).toString('base64');
    await post('confirm', { content, encoding: 'base64', mapping: { Site: 'title', Who: 'username', Secret: 'password', name: 'notes' } });
    const [item] = imported() as any[];
    expect(item.public).toMatchObject({ title: 'Imp Shop', fields: { username: 'cy', notes: 'ignored' } });
    expect(item.secrets).toEqual({ password: 's3cret' });
  });

  it.each([
    ['an unknown encoding', { content: 'a', encoding: 'utf16' }, 400, 'invalid_request'],
    ['a mapping to an unknown field', { content: 'a', encoding: 'text', mapping: { a: 'pin' } }, 400, 'invalid_request'],
    ['no content', { content: '', encoding: 'text' }, 400, 'invalid_request'],
    ['a vault without an organisation', { content: 'a', encoding: 'text', vidor_id: 'vlt_ops' }, 400, 'invalid_request'],
    ['an organisation the person is not in', { content: 'a', encoding: 'text', profile: 'org:elsewhere' }, 404, 'organization_not_found'],
    ['a vault the organisation does not have', { content: 'a', encoding: 'text', profile: 'org:northwind', vidor_id: 'vlt_x' }, 404, 'vidor_not_found'],
  ])('refuses %s', async (_n, body, status, code) => {
    expect(await post('preview', body)).toMatchObject({ status, json: { code } });
  });

  it('refuses content over its own limit, counting bytes, not characters', async () => {
    d.double.vault.importSettings.max_bytes = 11;
    expect((await post('preview', { content: 'name\nImp é', encoding: 'text' })).status).toBe(200);
    // Eleven characters, thirteen bytes.
    expect(await post('preview', { content: 'name\nImp éé', encoding: 'text' })).toMatchObject({ status: 413, json: { code: 'too_large' } });
  });

  it('asks which vault of an organisation with several, then imports into the chosen one', async () => {
    const body = { content: 'name\nImp Ops\n', encoding: 'text', profile: 'org:northwind' };
    expect(await post('preview', body)).toMatchObject({ status: 409, json: {
      code: 'vidor_choice_required', vaults: [{ id: 'vlt_ops', name: 'Operations' }, { id: 'vlt_eng', name: 'Engineering' }],
    } });
    expect((await post('confirm', { ...body, vidor_id: 'vlt_eng' })).json).toEqual({ imported: 1, duplicates_skipped: 0 });
    expect((imported()[0] as any).public).toMatchObject({ vidor: { vidor_id: 'vlt_eng', name: 'Engineering', organization_id: 'northwind' }, profile: { key: 'org:northwind' } });
    // An organisation with one vault needs no choice.
    d.double.vault.orgVaults.northwind = [{ id: 'vlt_ops', name: 'Operations' }];
    expect((await post('preview', body)).json).toMatchObject({ will_import: { login: 1 } });
  });
});
