// @vitest-environment happy-dom
// The import section inside the controller: the phone unlocks the vault
// for the preview, an import reads everything again, leaving forgets the
// file, and the target follows the profile chosen in the nav.
import { describe, expect, it } from 'vitest';
import { saved, server, start, useControllerRig } from '../support/controller-rig';

useControllerRig();

const ORG_ITEM = {
  id: 'o1', title: 'Ops box', fields: {}, vidor: { kind: 'organization', vidor_id: 'vlt_ops', organization_id: 'northwind' },
  profile: { kind: 'organization', key: 'org:northwind', organization_id: 'northwind', organization_name: 'Northwind Labs' },
};
const IMPORT = { max_bytes: 1000, formats: [{ key: 'generic_csv', label: 'Other CSV (.csv)', accept: '.csv' }] };

function importServer() {
  const bodies: Record<string, any>[] = [];
  const srv = server({
    '/vidor/desktop/items': () => ({ json: { items: [{ id: 'i1', title: 'Mail', fields: {} }, ORG_ITEM], window_seconds: 900, settings: { import: IMPORT } } }),
    '/vidor/desktop/import/preview': (b) => { bodies.push(b); return { json: { will_import: { login: 2 }, duplicates: 0, skipped: [], headers: ['title'] } }; },
    '/vidor/desktop/import/confirm': (b) => { bodies.push(b); return { json: { imported: 2, duplicates_skipped: 0 } }; },
  });
  return { srv, bodies };
}

const main = () => document.querySelector('.mainarea') as HTMLElement;
const phaseShown = () => main().querySelector<HTMLElement>('[data-import-phase]')?.dataset.importPhase;

describe('the import section', () => {
  it('unlocks on the phone for the preview, imports, reads everything again, and forgets the file when left', async () => {
    const { srv, bodies } = importServer();
    const { c, fake } = await start({ answers: { stateGet: saved, localCacheList: [] }, srv });
    c.goToSection('import');
    expect(main().textContent).toContain('Imports into Personal.');
    main().querySelector<HTMLButtonElement>('[data-format="generic_csv"]')!.click();
    expect(phaseShown()).toBe('guide');

    // Locked: the phone is asked before anything is sent.
    await c.importFlow.file(new File(['title\nA\nB\n'], 'x.csv'));
    expect(srv.seen.indexOf('/vidor/desktop/unlock')).toBeLessThan(srv.seen.indexOf('/vidor/desktop/import/preview'));
    expect(srv.seen.indexOf('/vidor/desktop/unlock')).toBeGreaterThan(-1);
    expect(phaseShown()).toBe('preview');
    expect(bodies[0]).toEqual({ session: 'sess', content: 'title\nA\nB\n', encoding: 'text' });

    const reads = srv.seen.filter((p) => p.endsWith('/items')).length;
    await c.importFlow.confirm();
    expect(phaseShown()).toBe('done');
    expect(srv.seen.filter((p) => p.endsWith('/items')).length).toBe(reads + 1);
    expect(fake.calls.some(([n]) => n === 'localCacheList')).toBe(true);

    c.goToSection('vidor');
    expect(c.importFlow.holdsContent()).toBe(false);
    c.goToSection('import');
    expect(phaseShown()).toBe('pick');
  });

  it('imports into the organisation being looked at, and into Personal again once All is chosen', async () => {
    const { srv, bodies } = importServer();
    const kept = new Map<string, string>();
    const storage = { getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => { kept.set(k, v); }, removeItem: (k: string) => { kept.delete(k); } };
    const { c } = await start({ answers: { stateGet: saved }, srv, storage });
    c.settings.setProfile('org:northwind');
    c.goToSection('import');
    expect(main().querySelector('[data-import-into="org:northwind"]')?.textContent).toBe('Imports into Northwind Labs.');
    c.importFlow.pick(c.importFlow.state.sources[0].formats[0].format);
    await c.unlockVidor();
    await c.importFlow.file(new File(['title\nA\n'], 'x.csv'));
    expect(bodies[0]).toMatchObject({ profile: 'org:northwind' });

    c.chrome.chooseProfile('all');
    expect(main().querySelector('[data-import-into="personal"]')?.textContent).toBe('Imports into Personal.');
    expect(c.importFlow.holdsContent()).toBe(false);
  });
});
