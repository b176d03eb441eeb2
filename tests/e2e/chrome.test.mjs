// The app phase's frame in the real window, against the identity-server
// double: the side nav moves between sections, the account menu works from
// the keyboard, and the vault answer's ui_v2_desktop switches the layout both
// ways with the search text, the selection and the section kept. Home and the
// vault list are photographed in both layouts, light and dark, and nothing
// on the way asks the policy for an inline style or script.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { waitFor, withApp } from './support/harness.mjs';
import { startIdentityDouble } from './support/double.mjs';
import { THEMES, pairByClicking, photograph as photographAt, waitPhase } from './support/window.mjs';

const photograph = (app, name, theme) => photographAt(app, `chrome-${name}`, theme);
const KEY = { up: '\uE013', down: '\uE015', escape: '\uE00C', end: '\uE010', control: '\uE009' };

let idp;
before(async () => { idp = await startIdentityDouble(); });
after(async () => { await idp?.stop(); });

const page = (app, js) => app.page(js);
const focused = (app) => page(app, `done((document.activeElement.innerText || document.activeElement.id || '').trim())`);
const currentNav = (app) => page(app, `done([...document.querySelectorAll('.side button.nav[aria-current="true"]')].map((b) => b.title))`);
const selected = (app) => page(app, `done((document.querySelector('.irow[aria-current="true"]') || {}).dataset?.item ?? null)`);
const layout = (app) => page(app, `done(document.getElementById('app').dataset.vaultUi ?? 'classic')`);

/** Refreshes the vault from the sync control, wherever the layout put it, and waits for the wanted layout. */
async function refreshInto(app, want) {
  await app.wd.click('[data-refresh]');
  await waitFor(`the ${want} layout`, async () => (await layout(app)) === want, { timeout: 20_000 });
}

for (const [theme, env] of Object.entries(THEMES)) {
  test(`the frame of the app, both layouts, ${theme}`, async () => {
    idp.double.reset();
    await withApp({ extraEnv: { ...idp.env('auto'), ...env } }, async (app) => {
      await waitPhase(app, 'welcome');
      await page(app, `window.qvViolations = []; document.addEventListener('securitypolicyviolation', (e) => qvViolations.push(e.violatedDirective)); done()`);
      await pairByClicking(app, idp);
      await waitFor('the greeting', async () => /^Good (morning|afternoon|evening), Mara$/.test(await page(app, `done(document.querySelector('.hgreet').innerText)`)));
      assert.deepEqual(await currentNav(app), ['Home']);
      const home = await page(app, `done(document.querySelector('.homein').innerText)`);
      assert.match(home, /Your vault is locked/);
      assert.match(home, /MCP server address\s+https:\/\/console\.orbiline\.test\/mcp\/credentials/);
      assert.match(home, /Northwind Labs\s+1 item you can use/);
      await photograph(app, 'home', theme);

      // The nav reaches every section and marks where it is.
      for (const [title, marker] of [['AI agents (MCP)', 'AI agents (MCP)'], ['Generator', 'Generator'], ['Settings', 'Settings'], ['Import', 'Import'], ['Profile', 'Profile']]) {
        await app.wd.click(`.side button.nav[title="${title}"]`);
        assert.deepEqual(await currentNav(app), [marker]);
      }
      await app.wd.click('.side button.nav[title="Logins"]');
      assert.deepEqual(await currentNav(app), ['Logins']);
      assert.equal(await page(app, `done(document.querySelector('.list h2').innerText)`), 'Logins');
      await app.wd.click('.side button.nav[title="All"]');
      await app.wd.click('.irow[data-item]');
      const chosen = await selected(app);
      assert.ok(chosen);
      await photograph(app, 'vidor', theme);

      // The account menu from the keyboard: Arrow Up opens at the last item,
      // the arrows wrap, and Escape closes only the menu (the selection stays).
      await page(app, `document.getElementById('acct-button').focus(); done()`);
      await app.wd.keys(KEY.up);
      assert.equal(await page(app, `done(document.getElementById('acct-menu').hidden)`), false);
      assert.equal(await focused(app), 'Sign out of this computer');
      await app.wd.keys(KEY.down);
      assert.equal(await focused(app), 'Profile');
      await app.wd.keys(KEY.end);
      assert.equal(await focused(app), 'Sign out of this computer');
      await app.wd.keys(KEY.escape);
      assert.equal(await page(app, `done(document.getElementById('acct-menu').hidden)`), true);
      assert.equal(await page(app, `done(document.activeElement.id)`), 'acct-button');
      assert.equal(await selected(app), chosen);

      // Into the second generation with a search typed and an item chosen.
      await page(app, `const s = document.getElementById('search'); s.value = 'a'; s.dispatchEvent(new Event('input')); done()`);
      const chosenNow = await selected(app);
      idp.double.settings.ui_v2_desktop = true;
      await refreshInto(app, 'v2');
      const v2 = await page(app, `done({
        search: document.getElementById('search').value, inTop: !!document.querySelector('.v2top [data-dom-slot] #search'),
        header: document.querySelector('[data-v2-vault-header] h1').innerText,
        current: [...document.querySelectorAll('.v2side [aria-current="page"]')].map((b) => b.dataset.nav),
        placeholder: document.getElementById('search').placeholder, kbd: document.querySelector('.v2top kbd').innerText,
      })`);
      assert.deepEqual(v2, { search: 'a', inTop: true, header: 'Search', current: ['all'], placeholder: 'Search your vault — logins, keys, documents…', kbd: 'Ctrl K' });
      assert.equal(await selected(app), chosenNow);
      // The v2 header names the list: the list's own heading is not drawn under it.
      assert.equal(await page(app, `done(!!document.querySelector('.list .lhead'))`), false);
      await photograph(app, 'v2-vidor', theme);
      await app.wd.click('[data-nav="home"]');
      await waitFor('the v2 home', async () => (await page(app, `done(!!document.querySelector('.v2unlock [data-state="locked"]'))`)));
      await photograph(app, 'v2-home', theme);
      // Ctrl+K finds from anywhere in v2; the account menu's Escape is its own.
      await app.wd.chord(KEY.control, 'k');
      assert.equal(await page(app, `done(document.activeElement.id)`), 'search');
      assert.deepEqual(await page(app, `done([...document.querySelectorAll('.v2side [aria-current="page"]')].map((b) => b.dataset.nav))`), ['all']);
      await app.wd.click('[data-account-menu]');
      await waitFor('the v2 menu', async () => (await page(app, `done(document.querySelector('[data-account-menu]').getAttribute('aria-expanded'))`)) === 'true');
      assert.match(await page(app, `done(document.querySelector('[role="menu"][aria-label="Your account"]').innerText)`), /Profile\s+Settings\s+Lock now\s+Sign out of this computer/);
      await app.wd.keys(KEY.escape);
      await waitFor('the v2 menu closed', async () => (await page(app, `done(document.querySelector('[data-account-menu]').getAttribute('aria-expanded'))`)) === 'false');
      assert.equal(await selected(app), chosenNow, 'Ctrl+K went back to the list, still on the chosen item');

      // And back: the classic frame, with the same search text and section.
      await app.wd.click('[data-nav="all"]');
      idp.double.settings.ui_v2_desktop = false;
      await refreshInto(app, 'classic');
      const classic = await page(app, `done({
        search: document.getElementById('search').value, inField: !!document.querySelector('.field.search #search + kbd'),
        account: document.getElementById('app').classList.contains('quorel-account'),
      })`);
      assert.deepEqual(classic, { search: 'a', inField: true, account: false });
      assert.equal(await page(app, `done(document.querySelector('.list .lhead h2')?.innerText)`), 'Search');
      assert.deepEqual(await currentNav(app), ['All']);
      assert.deepEqual(await page(app, 'done(qvViolations)'), []);
    });
  });
}
