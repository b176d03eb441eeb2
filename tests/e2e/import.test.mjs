// Importing passwords in the window, as a person does it, against the
// identity-server double: pick a source, choose the exported file (the
// driver hands the file input its fixture, as WebDriver uploads do: no
// dialog), map a column, import, and find the rows in the double's vault;
// then a file over the vault's limit is refused before anything is sent,
// and an import into an organisation asks which of its two vaults.
// Every phase is photographed light and dark, at both sizes.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { waitFor, withApp } from './support/harness.mjs';
import { startIdentityDouble } from './support/double.mjs';
import { THEMES, pairByClicking, photograph as photographAt, unlockByPhone } from './support/window.mjs';

const photograph = (app, name, theme) => photographAt(app, `import-${name}`, theme);

let idp;
let dir;
before(async () => {
  idp = await startIdentityDouble();
  dir = mkdtempSync(join(tmpdir(), 'qv-e2e-import-'));
});
after(async () => {
  await idp?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// The first column's name is not one the double knows, so the rows only
// get names once the person says which column is which.
const EXPORT = [
  'Site,username,password,url',
  'Imported Forum,ada,forum-pw-1,https://forum.example',
  '"Imported Shop, EU",ada,shop-pw-2,https://shop.example',
  'Imported Wiki,ada,wiki-pw-3,https://wiki.example',
  'Mail,mara.lind@example.org,dup,https://mail.example.org',
  ',nobody,no-name,https://x.example',
].join('\n') + '\n';

const phaseOf = (app) => app.page(`const n = document.querySelector('[data-import-phase]'); done(n ? n.dataset.importPhase : null)`);
const waitImport = (app, want) => waitFor(`the import's ${want} phase`, async () => (await phaseOf(app)) === want, { timeout: 30_000 });
const mainText = (app) => app.page(`done(document.querySelector('.mainarea').innerText)`);
const vaultReads = () => idp.double.requests.filter((q) => q.path === '/vidor/desktop/items' && q.status === 200).length;
const previews = () => idp.double.requests.filter((q) => q.path === '/vidor/desktop/import/preview').length;

async function openImport(app) {
  await app.wd.click('button.nav[title="Import"]');
  await waitImport(app, 'pick');
}

for (const theme of Object.keys(THEMES)) {
  test(`a CSV import from pick to done, then a file over the limit (${theme})`, async () => {
    idp.double.reset();
    const fixture = join(dir, `passwords-${theme}.csv`);
    writeFileSync(fixture, EXPORT);
    await withApp({ extraEnv: { ...idp.env('auto'), ...THEMES[theme] } }, async (app) => {
      await pairByClicking(app, idp);
      await unlockByPhone(app);
      await openImport(app);
      const pick = await mainText(app);
      assert.match(pick, /Imports into Personal\./);
      assert.match(pick, /Where are your passwords now\?/);
      assert.equal(await app.page(`done(document.querySelectorAll('[data-source]').length)`), 11);
      await photograph(app, 'pick', theme);

      // A browser's export page is not an address this app opens: it is named.
      await app.wd.click('[data-format="chrome_csv"]');
      await waitImport(app, 'guide');
      assert.match(await mainText(app), /Open chrome:\/\/password-manager\/settings in that browser yourself — an app cannot open a browser’s own settings page\./);
      await photograph(app, 'guide-browser', theme);
      await app.wd.click('.imp .btn.ghost');
      await waitImport(app, 'pick');

      await app.wd.click('[data-format="generic_csv"]');
      await waitImport(app, 'guide');
      assert.match(await mainText(app), /Export your logins as a CSV file whose first row names the columns\./);
      await photograph(app, 'guide', theme);

      await app.wd.type('label.filebtn input[type="file"]', fixture);
      await waitImport(app, 'preview');
      let preview = await mainText(app);
      assert.match(preview, /passwords-\w+\.csv/);
      assert.match(preview, /0 to import/);
      assert.equal(await app.page(`done([...document.querySelectorAll('.btn.primary')].find((b) => /^Import /.test(b.innerText)).disabled)`), true);

      // Site is the name: chosen in its select, then read again.
      await app.page(`const s = document.querySelector('select[data-column="Site"]'); s.value = 'title'; s.dispatchEvent(new Event('change')); done()`);
      await app.wd.click('.impcard .btn.outline.sm');
      await waitFor('the preview read again', async () => /3 to import/.test(await mainText(app)));
      preview = await mainText(app);
      assert.match(preview, /1 already in your vault/);
      assert.match(preview, /1 can’t be read/);
      await app.page(`document.querySelector('details.impskipped').open = true; done()`);
      assert.match(await mainText(app), /Row 6: The row has no name\./);
      await photograph(app, 'preview', theme);

      await app.wd.click('.imp > .btns .btn.primary');
      await waitImport(app, 'done');
      const done = await mainText(app);
      assert.match(done, /Imported 3 items\./);
      assert.match(done, /1 duplicate left out\./);
      assert.match(done, /Delete the downloaded file now: it holds your passwords unencrypted\./);
      await photograph(app, 'done', theme);
      const rows = [...idp.double.vault.items.values()].filter((i) => i.public.title.startsWith('Imported '));
      assert.deepEqual(rows.map((i) => [i.public.title, i.public.fields.username, i.public.fields.urls[0], i.secrets.password]).sort(), [
        ['Imported Forum', 'ada', 'https://forum.example', 'forum-pw-1'],
        ['Imported Shop, EU', 'ada', 'https://shop.example', 'shop-pw-2'],
        ['Imported Wiki', 'ada', 'https://wiki.example', 'wiki-pw-3'],
      ]);

      // Done leads to the vault, which was read again and lists them.
      await app.wd.click('.imp .btn.primary');
      await waitFor('the imported rows in the list', async () => /Imported Wiki/.test(await app.page(`done(document.querySelector('.list').innerText)`)));

      // The vault now takes at most 100 bytes; the window learns it on its next read.
      idp.double.vault.importSettings.max_bytes = 100;
      const reads = vaultReads();
      await app.wd.click('.syncbtn');
      await waitFor('the vault read again', async () => vaultReads() > reads
        && (await app.page(`done(!document.querySelector('.syncbtn').hasAttribute('aria-busy'))`)));
      const sent = previews();
      await openImport(app);
      await app.wd.click('[data-format="generic_csv"]');
      await waitImport(app, 'guide');
      await app.wd.type('label.filebtn input[type="file"]', fixture);
      await waitFor('the refusal', async () => /That did not work/.test(await mainText(app)));
      assert.match(await mainText(app), /The file is larger than 100 bytes — export fewer items at a time\./);
      assert.equal(await phaseOf(app), 'guide');
      assert.equal(previews(), sent, 'nothing was sent');
      await photograph(app, 'too-large', theme);

      // Looking at the organisation, the import goes there; it has two vaults, so the person names one.
      idp.double.vault.importSettings.max_bytes = 5 * 1024 * 1024;
      const again = vaultReads();
      await app.wd.click('.syncbtn');
      await waitFor('the vault read again', async () => vaultReads() > again
        && (await app.page(`done(!document.querySelector('.syncbtn').hasAttribute('aria-busy'))`)));
      await app.wd.click('button.pf[data-profile="org:northwind"]');
      await waitImport(app, 'pick');
      assert.match(await mainText(app), /Imports into Northwind Labs\./);
      await app.wd.click('[data-format="generic_csv"]');
      await waitImport(app, 'guide');
      writeFileSync(fixture, 'title,username,password\nImported Ops Console,ops,ops-pw\n');
      await app.wd.type('label.filebtn input[type="file"]', fixture);
      await waitFor('the vault choice', async () => /Choose which of its vaults it goes in\./.test(await mainText(app)));
      assert.equal(await app.page(`done(document.querySelector('select[data-import-vidor]').value)`), 'vlt_ops');
      await photograph(app, 'vault-choice', theme);
      await app.page(`const s = document.querySelector('select[data-import-vidor]'); s.value = 'vlt_eng'; s.dispatchEvent(new Event('change')); done()`);
      await waitImport(app, 'preview');
      await app.wd.click('.imp > .btns .btn.primary');
      await waitImport(app, 'done');
      const ops = [...idp.double.vault.items.values()].find((i) => i.public.title === 'Imported Ops Console');
      assert.deepEqual([ops.public.vidor.vidor_id, ops.public.profile.key], ['vlt_eng', 'org:northwind']);
    });
  });
}
