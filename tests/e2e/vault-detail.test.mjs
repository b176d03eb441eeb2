// The vault section in the real window against the double: the list shows the
// double's items and search narrows it; an item opens beside the list; a
// password is copied through the phone and leaves the clipboard after its
// countdown; the one-time code on screen is the RFC 6238 code of the double's
// seed; a card's details ask the phone every time (approve shows them,
// decline shows nothing); the sentinel password is never drawn, logged or
// sent to the page in an event. Each type's detail is photographed.
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { sleep, waitFor, withApp } from './support/harness.mjs';
import { startIdentityDouble } from './support/double.mjs';
import { THEMES, pairByClicking, photograph, scrollToRow } from './support/window.mjs';
import { SENTINEL_SECRET, SENTINEL_TOTP_SEED, manyItems } from '../identity-server/data/vault.mjs';

const T = { timeout: 300_000 };
const SENTINEL_LOGIN = 'itm_5e471e11';
const MAIL = 'itm_7f3a1c20';
const CARD = 'itm_6c7d8e9f';
const SHARED = 'itm_5ba4ed01';

/** RFC 6238 with HMAC-SHA-1, 30-second steps, six digits. */
function totp(base32, ms) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  const bits = [...base32.replace(/=+$/, '')].map((c) => alphabet.indexOf(c.toUpperCase()).toString(2).padStart(5, '0')).join('');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  return hotp(key, Math.floor(ms / 30_000), 6);
}
function hotp(key, counter, digits) {
  const msg = Buffer.alloc(8);
  msg.writeBigUInt64BE(BigInt(counter));
  const mac = createHmac('sha1', key).update(msg).digest();
  const at = mac[mac.length - 1] & 0x0f;
  return String((mac.readUInt32BE(at) & 0x7fffffff) % 10 ** digits).padStart(digits, '0');
}

/** The CLIPBOARD selection as xclip reads it: null when nothing owns it. */
function clipboard(env) {
  const r = spawnSync('xclip', ['-selection', 'clipboard', '-o'], { env, encoding: 'utf8', timeout: 5000 });
  return r.status === 0 ? r.stdout : null;
}

const rowIds = (app) => app.page(`done([...document.querySelectorAll('.list [data-item]')].map((r) => r.dataset.item))`);
const detailText = (app) => app.page(`const d = document.querySelector('.detail'); done(d ? d.innerText : '')`);
const pageHtml = (app) => app.page(`done(document.documentElement.outerHTML)`);
const toastText = (app) => app.page(`done(document.getElementById('toast').innerText)`);
const sheetOpen = (app) => app.page(`done(!document.getElementById('sheet').hidden)`);
const clickButton = (app, label, within = '.detail') => app.page(`
  const b = [...document.querySelectorAll(arguments[1] + ' button')].find((x) => x.innerText.trim() === arguments[0]);
  if (b) b.click();
  done(!!b);`, label, within);

/** Ctrl+F, held as a person holds it, into the list of every profile (the side nav's profile switch). */
async function ctrlF(app) {
  await app.page(`localStorage.setItem('quorel.vidor.profile', 'all'); done(true)`);
  const keys = [['keyDown', '\uE009'], ['keyDown', 'f'], ['keyUp', 'f'], ['keyUp', '\uE009']].map(([type, value]) => ({ type, value }));
  return app.wd.request('POST', `/session/${app.wd.session}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions: keys }] });
}

async function search(app, words) {
  await app.page(`const s = document.getElementById('search'); s.value = arguments[0]; s.dispatchEvent(new Event('input')); done(true)`, words);
}

async function open(app, id) {
  await waitFor(`the row of ${id}`, () => scrollToRow(app, id));
  // Through the page: the clipboard toast may lie over the row a real click would hit.
  await app.page(`document.querySelector('.list [data-item="' + arguments[0] + '"]').click(); done(true)`, id);
  await waitFor(`the detail of ${id}`, async () => (await app.page(`done(document.querySelector('.detail [data-detail]')?.dataset.detail ?? null)`)) === id);
}

/** A login shared with the person to use only, which the double does not carry by itself. */
function addSharedLogin(double) {
  double.vault.items.set(SHARED, {
    public: {
      id: SHARED, item_type: 'login', title: 'Team wiki', fields: { username: 'mara', urls: ['https://wiki.example.net/login'] },
      secret_fields_set: ['password'], copyable: ['password'], vidor: { kind: 'personal', vidor_id: 'vlt_jon', name: 'Jon’s vault' },
      profile: { kind: 'shared', key: 'shared', owner: { display_name: 'Jon Berg', email: 'jon@example.org' } },
      permission: 'use', revealable: false, favourite: false, attachment_count: 0, devices: 'all',
    },
    secrets: { password: 'wiki-use-only-3' },
  });
}

let idp;
before(async () => { idp = await startIdentityDouble(); });
after(async () => { await idp?.stop(); });

test('the one-time code check itself gives RFC 6238’s own answers', () => {
  // RFC 6238, appendix B, SHA-1, at T = 59 s and 1111111109 s (its eight digits, cut to six here).
  const key = Buffer.from('12345678901234567890');
  assert.equal(hotp(key, Math.floor(59 / 30), 8), '94287082');
  assert.equal(hotp(key, Math.floor(1111111109 / 30), 8), '07081804');
  assert.equal(totp('GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ', 59_000), '287082');
});

test('the vault list, search, a copy through the phone, the code, a card, and the sentinel', T, async () => {
  idp.double.reset();
  addSharedLogin(idp.double);
  await withApp({ extraEnv: idp.env('auto') }, async (app, home) => {
    await pairByClicking(app, idp);
    // Ctrl+F opens the vault section with the search box focused.
    await ctrlF(app);
    const served = [...idp.double.vault.items.values()].map((i) => i.public.id).sort();
    await waitFor('the double’s items in the list', async () => (await rowIds(app)).length === served.length);
    assert.deepEqual((await rowIds(app)).sort(), served);

    await search(app, 'lind mail');
    assert.deepEqual(await rowIds(app), [MAIL]);
    await search(app, 'REVIEW');
    assert.deepEqual(await rowIds(app), ['itm_91b2d4e8']);
    await search(app, 'nothing like this');
    assert.match(await app.page(`done(document.querySelector('.list').innerText)`), /Nothing matches\./);
    await search(app, '');

    // The sentinel login: nothing of its password is on the page, even after it is copied.
    await open(app, SENTINEL_LOGIN);
    assert.match(await detailText(app), /Login · My vault/);
    assert.ok(!(await pageHtml(app)).includes(SENTINEL_SECRET));
    assert.ok(await clickButton(app, 'Copy password'));
    await waitFor('the phone sheet', () => sheetOpen(app));
    await waitFor('the copy', async () => /Copied the password — the clipboard clears in 30 s/.test(await toastText(app)), { timeout: 30_000 });
    const copiedAt = Date.now();
    assert.equal(clipboard(app.env), SENTINEL_SECRET);
    assert.ok(!(await pageHtml(app)).includes(SENTINEL_SECRET));

    // Unlocked: the code shows by itself, and is the double's seed's code now.
    const code = await waitFor('the code', () => app.page(`done(document.querySelector('[data-code]')?.innerText ?? null)`), { timeout: 15_000 });
    const now = Date.now();
    const expect = [now - 30_000, now, now + 30_000].map((t) => totp(SENTINEL_TOTP_SEED, t).replace(/^(...)/, '$1 '));
    assert.ok(expect.includes(code), `${code} is not one of ${expect}`);
    assert.match(await app.page(`done(document.querySelector('.cring').getAttribute('aria-label'))`), /^\d+ seconds left$/);

    // Another login's code follows the selection.
    await open(app, MAIL);
    const mail = await waitFor('the mail code', () => app.page(`done(document.querySelector('[data-code]')?.innerText ?? null)`), { timeout: 15_000 });
    const t = Date.now();
    assert.ok([t - 30_000, t, t + 30_000].map((x) => totp('JBSWY3DPEHPK3PXP', x).replace(/^(...)/, '$1 ')).includes(mail), mail);

    // A card asks the phone even while unlocked: approved, its details show for a while.
    await open(app, CARD);
    assert.match(await detailText(app), /•••• •••• •••• 4242/);
    const cardApprovals = () => idp.double.requests.filter((r) => r.path === '/vidor/desktop/card/approve' && r.method === 'POST').length;
    const before = cardApprovals();
    assert.ok(await clickButton(app, 'Show card details'));
    await waitFor('the card details', async () => /4242 4242 4242 4242/.test(await detailText(app)), { timeout: 30_000 });
    assert.equal(cardApprovals(), before + 1);
    const shown = await detailText(app);
    assert.match(shown, /MARA LIND/);
    assert.match(shown, /09\/29/);
    assert.match(shown, /Shown for\s+\d:\d\d/);
    for (const theme of ['light']) await photograph(app, 'vault-detail-card-shown', theme);
    assert.ok(await clickButton(app, 'Hide'));
    assert.doesNotMatch(await detailText(app), /4242 4242 4242 4242/);

    // Declined on the phone: the sheet says so and nothing shows.
    idp.double.settings.auto = { decision: 'decline', after_polls: 1 };
    assert.ok(await clickButton(app, 'Show card details'));
    await waitFor('the refusal', async () => /Refused on your phone/.test(await app.page(`done(document.getElementById('sheet').innerText)`)), { timeout: 30_000 });
    assert.ok(await clickButton(app, 'Close', '#sheet'));
    assert.equal(await sheetOpen(app), false);
    assert.doesNotMatch(await pageHtml(app), /4242 4242 4242 4242|MARA LIND/);
    idp.double.settings.auto = { decision: 'approve', after_polls: 2 };

    // A login shared to use only is never copied, and the server is not asked.
    await open(app, SHARED);
    const reveals = () => idp.double.requests.filter((r) => r.path === '/vidor/desktop/reveal' && r.method === 'POST' && String(r.body).includes(SHARED)).length;
    assert.match(await detailText(app), /Only Jon Berg can see its value\./);
    assert.doesNotMatch(await detailText(app), /Copy/);
    assert.equal(reveals(), 0);

    // Escape goes back to the full list.
    await app.wd.keys('\uE00C');
    await waitFor('the full list', async () => (await app.page(`done(document.querySelector('.split').dataset.mode)`)) === 'list');

    // The copied password leaves the clipboard after its 30 s.
    await waitFor('the clipboard to clear', () => clipboard(app.env) === null, { timeout: 45_000, every: 250 });
    assert.ok(Date.now() - copiedAt >= 25_000, `cleared after ${Date.now() - copiedAt} ms`);
    await waitFor('the cleared toast', async () => (await toastText(app)) === 'Clipboard cleared.', { timeout: 5000 });

    // The sentinel never reached the log or an event.
    const log = readFileSync(join(home.dirs.XDG_STATE_HOME, 'com.quorel.vidor', 'logs', 'quorel-vidor.log'), 'utf8');
    assert.ok(!log.includes(SENTINEL_SECRET));
    assert.ok(!JSON.stringify(await app.events()).includes(SENTINEL_SECRET));
    assert.ok(!(app.stdout + app.stderr).includes(SENTINEL_SECRET));
  });
});

test('a long list draws the rows near its view: a far row is scrolled to and opened, and the keys reach the end', T, async () => {
  idp.double.reset();
  for (const it of manyItems(400)) idp.double.vault.items.set(it.public.id, it);
  const total = idp.double.vault.items.size;
  await withApp({ extraEnv: idp.env('auto') }, async (app) => {
    await pairByClicking(app, idp);
    await ctrlF(app);
    const rows = () => app.page(`done([...document.querySelectorAll('.list [data-item]')].map((r) => ({
      id: r.dataset.item, at: Number(r.getAttribute('aria-posinset')), of: Number(r.getAttribute('aria-setsize')), stop: r.tabIndex === 0 })))`);
    await waitFor('the whole list', async () => (await rows())[0]?.of === total);
    const first = await rows();
    assert.ok(first.length < total / 4, `${first.length} of ${total} rows drawn`);
    assert.deepEqual(first.slice(0, 3).map((r) => r.at), [1, 2, 3]);
    assert.equal(first.filter((r) => r.stop).length, 1, 'one row in the tab order');

    // A row far down, as a person reaches it: scrolled to, then opened.
    const far = 'itm_b0000395'; // “lumen iris note 395”, among the last by title
    await open(app, far);
    assert.ok((await rows()).find((r) => r.id === far).at > first.length);

    // The keys: End reaches the last item, Home the first, each drawn and focused.
    await app.page(`document.querySelector('.list [data-item][tabindex="0"]').focus(); done()`);
    const focused = () => app.page(`const a = document.activeElement; done([a.dataset.item ? 'row' : a.className, Number(a.getAttribute('aria-posinset'))])`);
    await app.wd.keys('\uE010');
    assert.deepEqual(await focused(), ['row', total]);
    await app.wd.keys('\uE011');
    assert.deepEqual(await focused(), ['row', 1]);
    await app.wd.keys('\uE015');
    assert.deepEqual(await focused(), ['row', 2]);
  });
});

const PHOTOS = [
  ['login', MAIL], ['server', 'itm_5c6d7e8f'], ['api-secret', 'itm_0a1b2c3d'], ['note', 'itm_2e3f4a5b'], ['identity', 'itm_a1b2c3d4'],
  ['card', CARD], ['key', 'itm_b5c6d7e8'], ['signing-key', 'itm_519e0c11'], ['use-only', SHARED],
];

for (const [theme, env] of Object.entries(THEMES)) {
  test(`each type’s detail, ${theme}`, T, async () => {
    idp.double.reset();
    addSharedLogin(idp.double);
    await withApp({ extraEnv: { ...idp.env('auto'), ...env } }, async (app) => {
      // A device-only login, saved before the vault opens.
      const saved = await app.invoke('local_item_save', {
        item: { item_type: 'login', title: 'Router', fields: { username: 'admin', urls: ['https://192.168.1.1'] }, secrets: { password: 'router-pass-1' } },
      });
      assert.equal(saved.ok, true, JSON.stringify(saved));
      await pairByClicking(app, idp);
      await ctrlF(app);
      await waitFor('the list', async () => (await rowIds(app)).length > 0);
      await photograph(app, 'vault-list', theme);
      for (const [name, id] of [...PHOTOS, ['device', saved.value.id]]) {
        await open(app, id);
        await photograph(app, `vault-detail-${name}`, theme);
      }
      // Unlocked, the login shows its code and ring.
      await open(app, MAIL);
      assert.ok(await clickButton(app, 'Copy password'));
      await waitFor('the code', () => app.page(`done(document.querySelector('[data-code]') !== null)`), { timeout: 30_000 });
      await sleep(200);
      await photograph(app, 'vault-detail-login-unlocked', theme);
      await open(app, 'itm_a1b2c3d4');
      assert.ok(await clickButton(app, 'Show details'));
      await waitFor('the identity', async () => /X1234567/.test(await detailText(app)));
      await photograph(app, 'vault-detail-identity-shown', theme);
    });
  });
}
