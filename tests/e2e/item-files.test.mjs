// Where an item and its files live, in the real window against the double:
// files dropped on the window with a real drag (XDND), attached to a vault
// item and to an item kept on this computer, opened through the stand-in
// default application (a private 0600 copy) and removed; a vault file kept
// here, opened from its copy and evicted; the unlock gate on screen; the
// devices an item is available on, with the confirmation before it leaves
// this computer; and an item moved out of the vault onto this computer and
// back, its fields, secrets and files compared field by field on both sides.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { desktopTool, makeHome, waitFor, withApp } from './support/harness.mjs';
import { doubleBin, startIdentityDouble } from './support/double.mjs';
import { THEMES, detailText, openItem as open, pairByClicking, photograph as photographAt, press, unlockByPhone } from './support/window.mjs';

const T = { timeout: 420_000 };
const CODE_REVIEW = 'itm_91b2d4e8';
const WIFI = 'itm_2e3f4a5b';
const MAIL = 'itm_7f3a1c20';
/** Photographs with `card` scrolled into the middle of the detail. */
async function photograph(app, name, theme, card) {
  if (card) await app.page(`document.querySelector(arguments[0]).scrollIntoView({ block: 'center' }); done()`, card);
  await photographAt(app, `item-files-${name}`, theme);
}

let idp;
before(async () => { idp = await startIdentityDouble(); });
after(async () => { await idp?.stop(); });

/**
 * The default application of the test run: a file it is given is recorded
 * with its mode and its folder's; an address goes on to the double's opener
 * (the sign-in of the pairing).
 */
function recordingOpener(home) {
  const bin = join(home.base, 'bin');
  const log = join(home.base, 'opened.jsonl');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh
case "$1" in
  /*) printf '{"path":"%s","file":"%s","folder":"%s","content":"%s"}\\n' "$1" "$(stat -c %a "$1")" "$(stat -c %a "$(dirname "$1")")" "$(base64 -w0 "$1")" >> '${log}' ;;
  *) exec '${doubleBin}/xdg-open' "$@" ;;
esac
`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  return {
    path: `${bin}:${idp.env().PATH}`,
    opened: () => (existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l))
      .map((o) => ({ ...o, text: Buffer.from(o.content, 'base64').toString() })) : []),
  };
}

const toastText = (app) => app.page(`done(document.getElementById('toast').innerText)`);
const waitToast = (app, re) => waitFor(`the toast ${re}`, async () => re.test(await toastText(app)), { timeout: 30_000 });
const waitDetail = (app, re) => waitFor(`the detail ${re}`, async () => re.test(await detailText(app)), { timeout: 30_000 });

/** A real drag of files from outside onto the window. */
function dragIn(app, ...paths) {
  assert.deepEqual(desktopTool(app.env, 'drop', 'Quorel Vidor', ...paths), { dropped: true });
}

async function ok(app, cmd, args) {
  const r = await app.invoke(cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r)}`);
  return r.value;
}

const attachments = (id) => idp.double.vault.attachments.get(id) ?? [];
const liveItem = (title) => [...idp.double.vault.items.values()].find((i) => i.public.title === title && !i.trashed);

/** A second computer of the person, so that a choice can leave this one out. */
function addOtherComputer() {
  idp.double.devices.set('dev_other', {
    device_id: 'dev_other', name: 'Studio laptop', key_storage: 'software_ksp', confirmed: true, revoked: false,
    created_at: '2026-12-01T08:00:00Z', last_used_at: '2026-12-18T08:00:00Z',
  });
}

test('files are attached, kept here, opened and removed, and an item moves out of the vault and back whole', T, async () => {
  idp.double.reset();
  addOtherComputer();
  const home = makeHome();
  const opener = recordingOpener(home);
  const notes = join(home.base, 'handover notes.txt');
  const photo = join(home.base, 'badge.png');
  writeFileSync(notes, 'review rota: mon, wed, fri');
  writeFileSync(photo, Buffer.from([0x89, 0x50, 0x4e, 0x47, 0, 1, 2, 3]));
  try {
    await withApp({ home, extraEnv: { ...idp.env('auto'), PATH: opener.path } }, async (app) => {
      await pairByClicking(app, idp);
      await unlockByPhone(app);
      await app.wd.click('.navs button.nav[title="All"]');

      // A vault file kept here: a copy is made through one phone approval,
      // opened from this computer without the phone, and evicted again.
      await open(app, WIFI);
      await waitDetail(app, /router-qr\.txt/);
      await app.wd.click('[data-keep-copy] input');
      await waitFor('the copy', async () => (await ok(app, 'local_cache_list')).length === 1, { timeout: 30_000 });
      await waitDetail(app, /In Quorel \(encrypted\), with a copy on this device/);
      await waitDetail(app, /On this device/);
      const approvals = idp.double.requests.filter((q) => q.path.endsWith('/download')).length;
      await press(app, 'Open', '[data-server-files]');
      const copy = await waitFor('the opened copy', () => opener.opened().find((o) => o.path.endsWith('/router-qr.txt')));
      assert.deepEqual([copy.file, copy.folder, copy.text], ['600', '700', 'WIFI:S:lindhaus;T:WPA;;']);
      assert.ok(copy.path.startsWith(home.openFiles + '/'), copy.path);
      assert.equal(idp.double.requests.filter((q) => q.path.endsWith('/download')).length, approvals, 'a kept copy opens without the phone');
      await app.wd.click('[data-keep-copy] input');
      await waitFor('the eviction', async () => (await ok(app, 'local_cache_list')).length === 0);
      await waitDetail(app, /In Quorel \(encrypted\)\n/);

      // "Available on": a choice without this computer asks first.
      await open(app, MAIL);
      await press(app, 'Choose devices');
      await waitFor('the chooser', async () => /Only the devices I choose/.test(await detailText(app)));
      await app.wd.click('[data-devices-chooser] input[value="chosen"]');
      await app.wd.click('[data-devices-chooser] input[data-device="desktop:dev_other"]');
      await press(app, 'Save');
      await waitDetail(app, /Take it off this computer\?/);
      await photograph(app, 'take-off-confirm', 'light', '[data-devices-chooser]');
      await press(app, 'Take it off');
      await waitToast(app, /^Saved\. This computer no longer lists it; your vault on the web keeps it\.$/);
      assert.deepEqual(idp.double.vault.items.get(MAIL).public.devices, [{ kind: 'desktop', id: 'dev_other' }]);

      // A file dragged onto a vault item is attached to it.
      await open(app, CODE_REVIEW);
      await waitDetail(app, /No files yet\./);
      dragIn(app, notes);
      await waitFor('the attachment', () => attachments(CODE_REVIEW).length === 1, { timeout: 30_000 });
      assert.equal(attachments(CODE_REVIEW)[0].content.toString(), 'review rota: mon, wed, fri');
      await waitDetail(app, /handover notes\.txt/);
      await photograph(app, 'vault-files', 'light', '[data-server-files]');

      // Keep only on this computer: the fields, the secret and the file
      // arrive here, and the vault item goes to the trash.
      const inVault = structuredClone({ public: idp.double.vault.items.get(CODE_REVIEW).public, secrets: idp.double.vault.items.get(CODE_REVIEW).secrets });
      await press(app, 'Keep only on this computer');
      await press(app, 'Keep only here');
      await waitToast(app, /^Kept only on this computer: it left your vault/);
      assert.equal(idp.double.vault.items.get(CODE_REVIEW).trashed, true);
      const [summary] = (await ok(app, 'local_items_list')).filter((i) => i.title === 'Code review');
      const here = await ok(app, 'local_item_open', { id: summary.id });
      assert.equal(here.item_type, 'login');
      assert.deepEqual(here.fields, inVault.public.fields);
      assert.deepEqual(here.secrets, inVault.secrets);
      assert.deepEqual(here.files.map((f) => [f.name, f.size]), [['handover notes.txt', 26]]);
      const exported = await ok(app, 'local_file_export', { itemId: summary.id, fileId: here.files[0].id, maxBytes: 1024 });
      assert.equal(Buffer.from(exported.content, 'base64').toString(), 'review rota: mon, wed, fri');

      // The item kept here takes a dragged file, opens it and removes it.
      await waitFor('the item kept here', async () => (await app.page(`done(document.querySelector('.detail [data-detail]')?.dataset.detail ?? null)`)) === summary.id);
      dragIn(app, photo);
      await waitToast(app, /^Added on this computer only\.$/);
      await waitDetail(app, /badge\.png/);
      await photograph(app, 'device-files', 'light', '[data-device-files]');
      await press(app, 'Open', '[data-file]:nth-child(2)');
      const opened = await waitFor('the opened device file', () => opener.opened().find((o) => o.path.endsWith('/badge.png')));
      assert.deepEqual([opened.file, opened.folder], ['600', '700']);
      await press(app, 'Remove badge.png');
      await waitDetail(app, /Remove badge\.png\?\nIt is kept nowhere else, so it cannot be restored\./);
      await press(app, 'Remove');
      await waitToast(app, /^Removed from this computer\.$/);
      assert.deepEqual((await ok(app, 'local_item_open', { id: summary.id })).files.map((f) => f.name), ['handover notes.txt']);

      // Locked, a file opens only after the phone unlocks; without it the
      // window says so where the file is.
      await app.wd.click('.lockslot .btn');
      await waitFor('the lock', async () => (await app.page(`done(document.querySelector('.lockslot .pill.ok') === null)`)));
      idp.double.settings.auto = null;
      await press(app, 'Open', '[data-device-files]');
      await waitFor('the unlock sheet', async () => (await app.page(`done(!document.getElementById('sheet').hidden)`)));
      await press(app, 'Cancel', '#sheet');
      await waitDetail(app, /Unlock your vault to open this file\./);
      await photograph(app, 'locked-open', 'light', '.files .err');
      idp.double.settings.auto = { decision: 'approve', after_polls: 2 };

      // And back into the vault, whole.
      await press(app, 'Move to File Manager');
      await waitToast(app, /^Moved to File Manager: it and its files are in your vault now/);
      const back = liveItem('Code review');
      assert.ok(back && back.public.id !== CODE_REVIEW);
      assert.equal(back.public.item_type, 'login');
      assert.deepEqual(back.public.fields, here.fields);
      assert.deepEqual(back.secrets, here.secrets);
      assert.deepEqual(attachments(back.public.id).map((a) => [a.file_name, a.content.toString()]), [['handover notes.txt', 'review rota: mon, wed, fri']]);
      assert.deepEqual((await ok(app, 'local_items_list')).filter((i) => i.title === 'Code review'), []);
    });
  } finally {
    home.remove();
  }
});

test('the files cards, dark', T, async () => {
  idp.double.reset();
  addOtherComputer();
  await withApp({ extraEnv: { ...idp.env('auto'), ...THEMES.dark } }, async (app) => {
    // An item kept here with a file, there before the vault opens.
    const local = await ok(app, 'local_item_save', { item: { item_type: 'secure_note', title: 'Lease scans', fields: {}, secrets: { notes: 'flat 4' } } });
    await ok(app, 'local_file_add_bytes', { itemId: local.id, name: 'lease.pdf', content: Buffer.from('%PDF-1.7 lease').toString('base64') });
    await pairByClicking(app, idp);
    await unlockByPhone(app);
    await app.wd.click('.navs button.nav[title="All"]');
    await open(app, local.id);
    await waitDetail(app, /lease\.pdf/);
    await photograph(app, 'device-files', 'dark', '[data-device-files]');
    await open(app, WIFI);
    await waitDetail(app, /router-qr\.txt/);
    await photograph(app, 'vault-files', 'dark', '[data-server-files]');
    await open(app, MAIL);
    await press(app, 'Choose devices');
    await waitFor('the chooser', async () => /Only the devices I choose/.test(await detailText(app)));
    await app.wd.click('[data-devices-chooser] input[value="chosen"]');
    await waitFor('the devices', async () => /Studio laptop/.test(await detailText(app)));
    await photograph(app, 'chooser', 'dark', '[data-devices-chooser]');
  });
});
