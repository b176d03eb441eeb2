// @vitest-environment happy-dom
// The import view: the source cards and their marks, the guide's export
// page rule, the preview's counts, skipped rows and column choices, the
// target line with its vault choice, and the result.
import { beforeEach, describe, expect, it } from 'vitest';
import { import_wizard, monogram } from '../../../frontend/screens/import';
import { importSourceGroups, importTarget, type ImportFormat } from '../../../frontend/logic/import';
import type { ImportActions, ImportState } from '../../../frontend/app/import';

const fmt = (key: string, label: string, more: Partial<ImportFormat> = {}): ImportFormat => ({ key, label, encoding: 'text', ...more });

function draw(over: Partial<ImportState>) {
  const calls: [string, ...unknown[]][] = [];
  const a = new Proxy({}, { get: (_t, name: string) => (...args: unknown[]) => calls.push([name, ...args]) }) as ImportActions;
  const s: ImportState = {
    sources: [], source: null, phase: 'pick', fileName: null, preview: null, done: null, error: null, busy: false, mapping: {},
    place: importTarget('personal', 'Personal'), ...over,
  };
  const host = document.createElement('div');
  document.body.replaceChildren(host);
  import_wizard(host, s, a, null);
  const text = () => host.textContent ?? '';
  const q = <T extends Element = HTMLElement>(sel: string) => host.querySelector<T>(sel);
  const all = (sel: string) => [...host.querySelectorAll<HTMLElement>(sel)];
  const buttonOf = (label: string) => all('button').find((b) => b.textContent === label) as HTMLButtonElement | undefined;
  return { host, calls, text, q, all, buttonOf };
}

beforeEach(() => { document.body.innerHTML = ''; });

describe('picking', () => {
  const named = ['chrome', 'apple', 'bitwarden', 'onepassword', 'lastpass', 'dashlane', 'firefox', 'enpass', 'keepassxc'];

  it('draws a card per source: a mark of its own for the named ones, the note for the generic one, letters for the others', () => {
    const sources = importSourceGroups([
      ...named.map((id) => fmt(`${id}_csv`, `${id} (.csv)`)), fmt('generic_csv', 'Other (.csv, header row)'), fmt('nordic_vault_csv', 'Nordic Vault (.csv)'),
    ]);
    const v = draw({ sources });
    expect(v.all('[data-source]').map((c) => c.dataset.source)).toEqual([...named, 'nordic_vault', 'generic']);
    for (const id of named) expect(v.q(`[data-source="${id}"] [data-mark="${id}"] svg`)).not.toBeNull();
    expect(v.q('[data-source="generic"] [data-mark="generic"] svg')).not.toBeNull();
    expect(v.q('[data-source="nordic_vault"] .srcmark')?.textContent).toBe('NV');
    const chip = v.q<HTMLButtonElement>('[data-format="generic_csv"]')!;
    expect([chip.textContent, chip.title, chip.getAttribute('aria-label')]).toEqual(['CSV (header row)', 'Other (.csv, header row)', 'Import from Other (.csv, header row)']);
    chip.click();
    expect(v.calls).toEqual([['pick', sources.at(-1)!.formats[0].format]]);
    expect(v.q('[data-import-into="personal"]')?.textContent).toBe('Imports into Personal.');
  });

  it('says so when the vault lists no formats', () => {
    expect(draw({}).text()).toContain('Import is not available from your vault yet.');
  });

  it.each([['Nordic Vault', 'NV'], ['1Password', '1P'], ['keeper', 'K'], ['ÅSA Safe Inc', 'ÅS'], ['  ', '?'], ['élan', 'É']])('monogram of %s is %s', (name, letters) => {
    expect(monogram(name)).toBe(letters);
  });
});

describe('the guide', () => {
  it.each([
    ['an https page: offered to open', 'https://vault.example/export', true, null],
    ['a browser page: named, never opened', 'chrome://password-manager/settings', false,
      'Open chrome://password-manager/settings in that browser yourself — an app cannot open a browser’s own settings page.'],
  ])('%s', (_n, url, opens, words) => {
    const source = fmt('chrome_csv', 'Chrome (.csv)', { export_url: url, accept: '.csv' });
    const v = draw({ source, phase: 'guide' });
    expect(!!v.buttonOf('Open Chrome')).toBe(opens);
    if (words) expect(v.text()).toContain(words);
    expect(v.text()).toContain('Export your passwords from Chrome as a file, then choose that file below.');
    const input = v.q<HTMLInputElement>('label.btn.primary input[type="file"]')!;
    expect([input.accept, input.getAttribute('aria-label')]).toEqual(['.csv', 'Choose the exported file']);
  });

  it('lists the steps, and while reading disables the file input and says so', () => {
    const v = draw({ source: fmt('x_csv', 'X (.csv)', { steps: ['One.', 'Two.'] }), phase: 'guide', busy: true });
    expect(v.all('ol li').map((li) => li.textContent)).toEqual(['One.', 'Two.']);
    expect(v.q<HTMLInputElement>('input[type="file"]')!.disabled).toBe(true);
    expect(v.text()).toContain('Reading the file…');
    v.buttonOf('Choose another source')!.click();
    expect(v.calls).toEqual([['back']]);
  });
});

describe('the preview', () => {
  const source = fmt('generic_csv', 'Other (.csv)');
  const skipped = Array.from({ length: 120 }, (_, i) => ({ row: i + 2, reason: 'The row has no name.', reason_code: 'no_title' }));

  it('counts, lists the first 50 skipped rows, and offers the seven column choices with the mapping selected', () => {
    const v = draw({
      source, phase: 'preview', fileName: 'logins.csv', mapping: { Site: 'title' },
      preview: { will_import: { login: 3, card: 4 }, duplicates: 2, skipped, headers: ['Site', 'Who'] },
    });
    expect(v.text()).toContain('7 to import2 already in your vault120 can’t be read');
    expect(v.all('details li')).toHaveLength(50);
    expect(v.all('details li')[0].textContent).toBe('Row 2: The row has no name.');
    const [site, who] = v.all('select[data-column]') as HTMLSelectElement[];
    expect([...site.options].map((o) => o.textContent)).toEqual(['Leave out', 'Name', 'Website', 'User name', 'Password', 'Authenticator key', 'Notes']);
    expect([site.value, who.value]).toEqual(['title', '']);
    who.value = 'username';
    who.dispatchEvent(new Event('change'));
    site.value = '';
    site.dispatchEvent(new Event('change'));
    v.buttonOf('Read it again')!.click();
    v.buttonOf('Import 7 items')!.click();
    expect(v.calls).toEqual([['map', 'Who', 'username'], ['map', 'Site', null], ['remap'], ['confirm']]);
  });

  it('with nothing to import, disables the import and still offers another file', () => {
    const v = draw({ source, phase: 'preview', preview: { will_import: { login: 0 }, duplicates: 1, skipped: [], headers: [] } });
    expect(v.buttonOf('Import 0 items')!.disabled).toBe(true);
    expect(v.q('details')).toBeNull();
    expect(v.text()).toContain('Your file');
    v.buttonOf('Choose another file')!.click();
    expect(v.calls).toEqual([['again']]);
  });

  it('shows the vault choice of an organisation and the error until one is chosen', () => {
    const place = { ...importTarget('org:northwind', 'Northwind Labs'), vidorId: 'vlt_ops', choices: [{ id: 'vlt_ops', name: 'Operations' }, { id: 'vlt_eng', name: 'Engineering' }] };
    const v = draw({ source, phase: 'guide', place, error: 'Choose which of its vaults it goes in.' });
    expect(v.q('[role="alert"]')?.textContent).toContain('That did not work Choose which of its vaults it goes in.');
    expect(v.q('[data-import-into="org:northwind"]')?.textContent).toContain('Imports into Northwind Labs.');
    const select = v.q<HTMLSelectElement>('select[data-import-vidor]')!;
    expect(select.value).toBe('vlt_ops');
    select.value = 'vlt_eng';
    select.dispatchEvent(new Event('change'));
    expect(v.calls).toEqual([['vidor', 'vlt_eng']]);
  });
});

describe('done', () => {
  it.each([
    [undefined, { imported: 1, duplicates_skipped: 2 }, 'Imported 1 item.', '2 duplicates left out.', true],
    [false, { imported: 5, duplicates_skipped: 0 }, 'Imported 5 items.', null, false],
  ])('reminder %s: %j', (reminder, done, words, dupes, warned) => {
    const v = draw({ source: fmt('x_csv', 'X', { delete_reminder: reminder }), phase: 'done', done });
    expect(v.text()).toContain(words);
    if (dupes) expect(v.text()).toContain(dupes); else expect(v.text()).not.toContain('left out');
    expect(v.text().includes('Delete the downloaded file now: it holds your passwords unencrypted.')).toBe(warned);
    expect(v.q('[data-import-into]')).toBeNull();
    v.buttonOf('Done')!.click();
    expect(v.calls).toEqual([['finish']]);
  });
});
