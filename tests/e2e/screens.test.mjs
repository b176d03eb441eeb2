// The window as a person meets it: the welcome screen, signing in and
// pairing by clicking, against the identity-server double (its consent page
// and phone approval play the person's part), and the screens of a refused
// or failed pairing. Every screen is photographed light and dark, at the
// window's first size and at its minimum, under the test output.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { sleep, waitFor, withApp } from './support/harness.mjs';
import { startIdentityDouble } from './support/double.mjs';
import { THEMES, phase, photograph as photographAt, stageText, stateFile, waitPhase, welcomeOnDouble } from './support/window.mjs';

const photograph = (app, name, theme) => photographAt(app, `screens-${name}`, theme);

let idp;
before(async () => { idp = await startIdentityDouble(); });
after(async () => { await idp?.stop(); });

test('a person pairs by clicking: welcome, sign-in, the number, the app', async () => {
  idp.double.reset();
  idp.double.settings.retry_after_seconds = 1;
  idp.double.settings.auto = { decision: 'approve', after_polls: 4 };
  await withApp({ extraEnv: idp.env('auto') }, async (app, home) => {
    await welcomeOnDouble(app);
    const welcome = await stageText(app);
    assert.match(welcome, /Connect this computer to your Quorel vault\. Your browser opens to sign in, then you tap a number on your phone\./);
    assert.match(welcome, /Version 0\.9\.4 · updates from download\.orbiline\.test/);
    await app.wd.click('.solo .btn.primary');
    await waitPhase(app, 'pair');
    const pair = await app.page(`const n = document.querySelector('.nbox'); done({ label: n && n.getAttribute('aria-label'), text: document.getElementById('stage').innerText })`);
    assert.match(pair.label, /^The number is \d+$/);
    assert.match(pair.text, /Your phone asks: “Connect this computer to your passwords\?” — /);
    assert.match(pair.text, /Waiting for your phone…/);
    await waitPhase(app, 'app');
    const state = stateFile(home);
    assert.equal(state.device.api_origin, 'https://api.orbiline.test');
    assert.ok(state.active_key, 'the key is committed');
    assert.equal(idp.double.devices.get(state.device.device_id).confirmed, true);
    // The vault opened with the new device: its first read was signed by it.
    const reads = await waitFor('the first vault read', () => {
      const r = idp.double.requests.filter((q) => q.path === '/vidor/desktop/items' && q.method === 'GET');
      return r.length ? r : null;
    });
    assert.ok(reads.every((q) => q.status === 200 && q.headers['x-quorel-device'] === state.device.device_id), JSON.stringify(reads.map((q) => [q.status, q.headers['x-quorel-device']])));
    const log = readFileSync(join(home.dirs.XDG_STATE_HOME, 'com.quorel.vidor', 'logs', 'quorel-vidor.log'), 'utf8');
    assert.match(log, /pair commit ok/);

    // Unlock through the phone, then lock again from the pill.
    await app.wd.click('.lockstrip .btn.primary');
    await waitFor('the approval sheet', async () => (await app.page(`done(!document.getElementById('sheet').hidden)`)));
    await waitFor('the unlock', async () => (await app.page(`done(document.querySelector('.lockslot .pill.ok') !== null)`)), { timeout: 30_000 });
    assert.match(await app.page(`done(document.querySelector('.lockslot').innerText)`), /Unlocked · locks in \d+:\d\d/);
    await app.wd.click('.lockslot .btn');
    await waitFor('the lock toast', async () => (await app.page(`done(document.getElementById('toast').innerText)`)) === 'Locked.');
  });
});

test('a pairing refused on the phone says so, leaves no key, and Escape stays', async () => {
  idp.double.reset();
  idp.double.settings.retry_after_seconds = 1;
  idp.double.settings.auto = { decision: 'decline', after_polls: 1 };
  await withApp({ extraEnv: idp.env('auto') }, async (app, home) => {
    await welcomeOnDouble(app);
    // Keyboard: the first control has the focus, Tab moves on, Enter presses.
    const focused = () => app.page(`done(document.activeElement.innerText.trim())`);
    assert.equal(await focused(), 'Connect');
    await app.wd.keys('\uE004');
    assert.equal(await focused(), 'About and updates');
    await app.wd.keys('\uE007');
    await waitPhase(app, 'presettings');
    await app.wd.click('.toolbar .btn.outline');
    await waitPhase(app, 'welcome');
    assert.equal(await focused(), 'Connect');
    await app.wd.keys('\uE007');
    await waitFor('the refusal', async () => /Refused on your phone/.test(await stageText(app)), { timeout: 30_000 });
    const text = await stageText(app);
    assert.match(text, /Nothing was connected and the new key was forgotten\. Try again\./);
    assert.match(text, /Try again/);
    assert.match(text, /Cancel/);
    await app.wd.keys('\uE00C');
    await sleep(200);
    assert.equal(await phase(app), 'pair');
    const state = stateFile(home);
    assert.ok(!state || (!state.device && !state.pending_key && !state.active_key), JSON.stringify(state));
    await app.wd.click('.btns .btn.outline');
    await waitPhase(app, 'welcome');
  });
});

test('a sign-in refused in the browser shows the pairing-error screen and leaves no key', async () => {
  idp.double.reset();
  idp.double.settings.consent = 'deny';
  await withApp({ extraEnv: idp.env('auto') }, async (app, home) => {
    await welcomeOnDouble(app);
    await app.wd.click('.solo .btn.primary');
    await waitPhase(app, 'pair-error');
    const text = await stageText(app);
    assert.match(text, /Connecting this computer stopped\./);
    assert.match(text, /Server: api\.orbiline\.test · stopped at: callback/);
    const state = stateFile(home);
    assert.ok(!state || (!state.device && !state.pending_key && !state.active_key), JSON.stringify(state));
    await app.wd.click('.btns .btn.outline');
    await waitPhase(app, 'welcome');
  });
});

for (const [theme, env] of Object.entries(THEMES)) {
  test(`every screen before and after pairing, ${theme}`, async () => {
    idp.double.reset();
    // The sign-in waits in a browser that never answers.
    await withApp({ extraEnv: { ...idp.env('page'), QV_REAL_OPENER: '/bin/true', ...env } }, async (app) => {
      await welcomeOnDouble(app);
      assert.equal(await app.page(`done(matchMedia('(prefers-color-scheme: dark)').matches)`), theme === 'dark');
      await photograph(app, 'welcome', theme);
      await app.wd.click('.solo .btn.ghost');
      await waitPhase(app, 'presettings');
      assert.deepEqual(await app.page(`done([...document.querySelectorAll('.setnav .nl')].map((b) => b.innerText.trim()))`), ['Updates', 'About']);
      await photograph(app, 'about', theme);
      await app.wd.click('.setnav .nl');
      await photograph(app, 'updates', theme);
      await app.wd.click('.toolbar .btn.outline');
      await waitPhase(app, 'welcome');
      await app.wd.click('.solo .btn.primary');
      await waitPhase(app, 'signin');
      assert.match(await stageText(app), /Your browser opened console\.orbiline\.test\. Sign in there/);
      await photograph(app, 'signin', theme);
      await app.wd.click('.solo .btn.outline');
      await waitPhase(app, 'welcome');
    });
    idp.double.reset();
    idp.double.settings.retry_after_seconds = 1;
    idp.double.settings.auto = { decision: 'approve', after_polls: 12 };
    await withApp({ extraEnv: { ...idp.env('auto'), ...env } }, async (app) => {
      await waitPhase(app, 'welcome');
      await app.page(`window.qvViolations = []; document.addEventListener('securitypolicyviolation', (e) => qvViolations.push(e.violatedDirective)); done()`);
      await app.wd.click('.solo .btn.primary');
      await waitPhase(app, 'pair');
      await photograph(app, 'pair', theme);
      await waitPhase(app, 'app');
      // The phase turns before the vault's first read lands; home is photographed once it shows the person.
      await waitFor('the greeting', async () => /, Mara$/.test(await app.page(`done(document.querySelector('.hgreet')?.innerText ?? '')`)));
      await photograph(app, 'home', theme);
      await app.wd.click('button.nav[title="All"]');
      await waitFor('the vault list', async () => (await app.page(`done(document.querySelectorAll('.irow').length > 0)`)));
      await photograph(app, 'vidor', theme);
      await app.wd.click('button.nav[title="Generator"]');
      await photograph(app, 'generator', theme);
      idp.double.settings.auto = { decision: 'decline', after_polls: 0 };
      await app.wd.click('#acct-button');
      await app.wd.click('#acct-menu .mi.danger');
      await waitFor('the confirm dialog', async () => (await app.page(`done(!document.getElementById('confirm').hidden)`)));
      await photograph(app, 'signout-confirm', theme);
      await app.wd.click('#confirm .btn.danger');
      await waitPhase(app, 'welcome');
      assert.match(await app.page(`done(document.getElementById('toast').innerText)`), /Disconnected\. This computer was removed from your vault\./);
      await app.wd.click('.solo .btn.primary');
      await waitFor('the refusal', async () => /Refused on your phone/.test(await stageText(app)), { timeout: 30_000 });
      await photograph(app, 'pair-refused', theme);
      await app.wd.click('.btns .btn.outline');
      idp.double.settings.consent = 'deny';
      await app.wd.click('.solo .btn.primary');
      await waitPhase(app, 'pair-error');
      await photograph(app, 'pair-error', theme);
      // Nothing on the way asked the policy for an inline style or script.
      assert.deepEqual(await app.page('done(qvViolations)'), []);
    });
  });
}
