// Settings, the profile and the update banner in the real window, against the
// double: each change reaches the server or state.json, the share history
// lists what the double holds a hundred rows at a time, and an update signed
// with the test build's update key is downloaded, shown in the banner and
// installed exactly as shown. The app runs from a copy in a folder of its
// own, since installing replaces its file. Every tab, the profile and the
// banner are photographed light and dark, at both sizes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { appBinary, sleep, waitFor, withApp } from './support/harness.mjs';
import { startIdentityDouble } from './support/double.mjs';
import { THEMES, clickText, pairByClicking, photograph as photographAt, stateFile } from './support/window.mjs';

const photograph = (app, name, theme) => photographAt(app, `settings-${name}`, theme);
const updateKey = fileURLToPath(new URL('../fixtures/update-key/test-update.key', import.meta.url));
const FEED = 'quorel-vault-windows-x86_64-latest.json';

let idp;
let work;
before(async () => {
  idp = await startIdentityDouble();
  work = mkdtempSync(join(tmpdir(), 'qv-e2e-settings-'));
});
after(async () => {
  await idp?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

/** A folder holding a copy of the app and its quorel-sign link, as an install has them. */
function installCopy(name) {
  const dir = join(work, name);
  mkdirSync(dir, { recursive: true });
  copyFileSync(appBinary, join(dir, 'quorel-desktop'));
  linkSync(join(dir, 'quorel-desktop'), join(dir, 'quorel-sign'));
  return join(dir, 'quorel-desktop');
}

/**
 * A release the feed offers: this build's own program with a marker after it
 * (still a program for this machine), signed with the test update key, on
 * the double's download host.
 */
function serveRelease(version, notes) {
  const bytes = Buffer.concat([readFileSync(appBinary), Buffer.from(`\nqv-e2e-release ${version}\n`)]);
  const file = join(work, `quorel-desktop-${version}`);
  writeFileSync(file, bytes);
  execFileSync('minisign', ['-S', '-s', updateKey, '-m', file, '-x', `${file}.minisig`, '-t', `release ${version}`], { stdio: 'ignore' });
  const [major, minor, patch] = version.split('.').map(Number);
  const url = `https://download.orbiline.test/quorel-desktop-${version}`;
  const manifest = {
    version, version_code: major * 10000 + minor * 100 + patch, target: 'windows-x86_64', min_supported_version_code: 0,
    notes, channel: 'direct', pub_date: '2026-12-18T10:00:00Z', url, download_url: url,
    signature: readFileSync(`${file}.minisig`).toString('base64'),
    sha256: createHash('sha256').update(bytes).digest('hex'), size: bytes.length,
  };
  const put = (name, body, type) => idp.double.downloads.set(name, { status: 200, body, type, stallAfter: null });
  put(`quorel-desktop-${version}`, bytes, 'application/octet-stream');
  put(FEED, Buffer.from(JSON.stringify(manifest)), 'application/json');
  return bytes;
}

/** 150 shares of one item: more than a page of the tab. */
function manyShares() {
  return Array.from({ length: 150 }, (_, i) => ({
    id: `she_${String(i).padStart(4, '0')}`, event: i % 3 === 0 ? 'shared' : i % 3 === 1 ? 'accepted' : 'used',
    at: new Date(Date.UTC(2026, 10, 1, 8) + i * 3_600_000).toISOString().replace('.000', ''),
    item_id: 'itm_91b2d4e8', share_id: 'shr_1', channel: 'browser',
    actor: i % 3 === 0 ? { user_id: 'usr_5d41402a', display_name: 'Mara Lind' } : { user_id: 'usr_9b1c', display_name: 'Jon Berg' },
    recipient: { user_id: 'usr_9b1c', display_name: 'Jon Berg' },
  }));
}

const bodyText = (app) => app.page(`done(document.querySelector('.setbody')?.innerText ?? '')`);
const bannerText = (app) => app.page(`const b = document.getElementById('update-banner'); done(b.hidden ? '' : b.innerText)`);
const waitBody = (app, what, timeout = 30_000) => waitFor(`“${what}” in the tab`, async () => (await bodyText(app)).includes(what), { timeout });
const tab = (app, label) => clickText(app, '.setnav .nl', label);
/** Chooses an option of the select with this label, as the select's own change does. */
const choose = (app, label, option) => app.page(`
  const s = document.querySelector('select[aria-label="' + arguments[0] + '"]');
  s.selectedIndex = [...s.options].findIndex((o) => o.textContent === arguments[1]);
  s.dispatchEvent(new Event('change'));
  done(s.selectedIndex);`, label, option);

async function tour(app, theme) {
  await clickText(app, '.side button.nav', 'Settings');
  for (const [label, name] of [['Account', 'account'], ['Security', 'security'], ['Share history', 'history'], ['Updates', 'updates'], ['About', 'about']]) {
    await tab(app, label);
    if (name === 'history') await waitFor('the history rows', async () => (await app.page(`done(document.querySelectorAll('[data-history]').length)`)) > 0);
    if (name === 'updates') {
      await clickText(app, '.setbody .btn', 'Check for updates');
      await waitBody(app, 'Quorel Vidor 0.9.5 is available (');
    }
    await photograph(app, name, theme);
    if (name === 'security') {
      await app.page(`const b = document.querySelector('.setbody'); b.scrollTop = b.scrollHeight; done()`);
      await photograph(app, 'security-end', theme);
    }
  }
  await clickText(app, '.side button.nav', 'Profile');
  await waitFor('the profile', async () => (await app.page(`done(document.querySelector('.profile .phead') !== null)`)));
  await photograph(app, 'profile', theme);
}

test('every settings change reaches the server or state.json; the history pages; the banner installs exactly the version it shows', async () => {
  idp.double.reset();
  idp.double.downloads.clear();
  idp.double.vault.shareHistory = manyShares();
  serveRelease('0.9.5', 'Faster search.');
  const binary = installCopy('light');
  await withApp({ binary, extraEnv: idp.env('auto') }, async (app, home) => {
    await pairByClicking(app, idp);
    // The update found at start is downloaded in the background and offered.
    await waitFor('the update banner', async () => (await bannerText(app)).includes('Update ready — Restart to update'), { timeout: 60_000 });
    assert.match(await bannerText(app), /Quorel Vidor 0\.9\.5 · Faster search\./);

    await clickText(app, '.side button.nav', 'Settings');
    const account = await bodyText(app);
    assert.match(account, /Connected to: Production/);
    assert.match(account, /listed in your vault as a connected desktop/);
    assert.match(account, /Windows software key store — This computer has no usable TPM/);

    await tab(app, 'Security');
    // This build has no window verification: the switch cannot be turned on, and says why.
    assert.deepEqual(await app.page(`const s = document.querySelector('[role=switch][aria-label^="Require Windows Hello"]'); done([s.disabled, s.getAttribute('aria-checked')])`), [true, 'false']);
    await waitBody(app, 'Windows Hello arrives with the Windows build.');
    await choose(app, 'Lock when idle', 'After 2 min');
    assert.equal(await app.page(`done(localStorage.getItem('quorel.vidor.idle_seconds'))`), '120');
    // Locked, the unlock period asks the phone first (the double's phone approves), then the server keeps it.
    await choose(app, 'Keep this computer unlocked', '1 hour');
    await waitBody(app, 'From your next unlock: 1 hour.');
    assert.equal(idp.double.vault.unlockChoice, '1h');
    await choose(app, 'Let agents use a server’s key for', '4 hours');
    await waitBody(app, 'From the next window: 4 hours.');
    assert.equal(idp.double.vault.agentKeyChoice, '4h');
    await clickText(app, '[data-key-window] .btn', 'End now');
    await waitBody(app, 'Ended. That agent asks your phone again next time.');
    assert.deepEqual(idp.double.vault.agentKeyWindows, []);
    await app.wd.click('[role=switch][aria-label="Agent tools on this computer"]');
    await waitBody(app, 'Agent tools are on. Paste a command below where you need it.');
    assert.equal(stateFile(home).agent_tools, true);
    assert.match(await bodyText(app), /claude mcp add quorel-vault -- \S*quorel-desktop mcp/);
    // Unlocked now: this build's SSH card stays off and says why.
    await waitBody(app, 'Vidor SSH certificates in your terminal need Quorel Vidor on macOS or Linux.');

    await tab(app, 'Share history');
    const rows = () => app.page(`done([...document.querySelectorAll('[data-history]')].map((r) => r.innerText))`);
    await waitFor('the first page of the history', async () => (await rows()).length === 100, { timeout: 30_000 });
    const first = (await rows())[0];
    assert.match(first, /Code review · /, first);
    assert.match(await bodyText(app), /100 of 150/);
    await clickText(app, '.hfoot .btn', 'Show more');
    await waitFor('the second page', async () => (await rows()).length === 150);
    assert.deepEqual(await app.page(`done([...document.querySelectorAll('[data-history]')].map((r) => r.dataset.history).slice(0, 2))`), ['she_0149', 'she_0148']);

    // The feed moves on: the check in Settings shows the newer version, and
    // the app now holds that one, not the one the banner shows.
    const next = serveRelease('0.9.6', 'Quicker unlock.');
    await tab(app, 'Updates');
    await clickText(app, '.setbody .btn', 'Check for updates');
    await waitBody(app, 'Quorel Vidor 0.9.6 is available (');
    const before = readFileSync(binary);
    await clickText(app, '#update-banner .btn', 'Restart to update');
    await waitFor('the refusal', async () => /Not installed: check for updates first/.test(await bannerText(app)));
    assert.ok(readFileSync(binary).equals(before), 'nothing was installed');
    // A new check brings the banner to what the app holds; that is installed.
    await waitFor('the banner for 0.9.6', async () => /Quorel Vidor 0\.9\.6 · Quicker unlock\./.test(await bannerText(app)), { timeout: 60_000 });
    await clickText(app, '#update-banner .btn', 'Restart to update');
    await waitFor('the install', () => statSync(binary).size === next.length && readFileSync(binary).equals(next), { timeout: 60_000 });
    assert.equal(statSync(join(binary, '..', 'quorel-sign')).ino, statSync(binary).ino);
    await sleep(500);
  });
});

for (const [theme, env] of Object.entries(THEMES)) {
  test(`every tab, the profile and the banner, ${theme}`, async () => {
    idp.double.reset();
    idp.double.downloads.clear();
    serveRelease('0.9.5', 'Faster search.');
    await withApp({ binary: installCopy(`tour-${theme}`), extraEnv: { ...idp.env('auto'), ...env } }, async (app) => {
      await pairByClicking(app, idp);
      await waitFor('the update banner', async () => (await bannerText(app)).includes('Update ready'), { timeout: 60_000 });
      await photograph(app, 'banner', theme);
      await tour(app, theme);
    });
  });
}
