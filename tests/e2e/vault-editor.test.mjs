// The item editor in the real window against the identity-server double:
// logins added (with a refused check first), edited and deleted, in the
// vault and on this computer only, with what the double and the device store
// hold checked after each step; and the picker, the forms, the phone sheet,
// the confirm dialog and a toast photographed light and dark.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { sleep, waitFor, withApp } from './support/harness.mjs';
import { startIdentityDouble } from './support/double.mjs';
import { THEMES, clickText, pairByClicking, photograph as photographAt, scrollToRow, unlockByPhone } from './support/window.mjs';

const photograph = (app, name, theme) => photographAt(app, `editor-${name}`, theme);

let idp;
before(async () => { idp = await startIdentityDouble(); });
after(async () => { await idp?.stop(); });

/**
 * Clicks as a person does, after bringing the element to the middle of its pane (the driver's own scrolling of
 * the form's pane can leave its pointer over another control) and once no toast lies over it.
 */
async function click(app, css) {
  await waitFor(`${css} uncovered`, () => app.page(`
    const el = document.querySelector(arguments[0]);
    if (!el) return done(false);
    el.scrollIntoView({ block: 'center' });
    const r = el.getBoundingClientRect();
    done(el.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)));`, css), { timeout: 10_000 });
  await app.wd.click(css);
}

/** Types into a control by keys, after emptying it, then leaves it with Tab (or, with `end`, presses that key). */
async function typeInto(app, css, text, end = '\uE004') {
  await click(app, css);
  const length = await app.page(`done(document.querySelector(arguments[0]).value.length)`, css);
  if (length) await app.wd.keys('\uE003'.repeat(length));
  await app.wd.keys(text + end);
}

const toastText = (app) => app.page(`const t = document.getElementById('toast'); done(t.hidden ? '' : t.innerText.trim())`);
const waitToast = (app, text) => waitFor(`the toast “${text}”`, async () => (await toastText(app)) === text, { timeout: 30_000 });
const errorOf = (app, field) => app.page(`done(document.getElementById('f-' + arguments[0] + '-err')?.innerText ?? null)`, field);
const posts = () => idp.double.requests.filter((q) => q.method === 'POST' && q.path === '/vidor/desktop/items').length;
const vaultItem = (title) => [...idp.double.vault.items.values()].find((i) => i.public.title === title && !i.trashed);

/** Ctrl+F, as the person presses it: the vault section with the search box focused. */
async function openVaultSection(app) {
  const press = (type) => ({ type, value: '\uE009' });
  await app.wd.request('POST', `/session/${app.wd.session}/actions`, {
    actions: [{ type: 'key', id: 'keyboard', actions: [press('keyDown'), { type: 'keyDown', value: 'f' }, { type: 'keyUp', value: 'f' }, press('keyUp')] }],
  });
  await waitFor('the vault list', () => app.page(`done(!!document.querySelector('.list .lhead'))`));
}

async function selectRow(app, id) {
  await waitFor(`the row of ${id}`, () => scrollToRow(app, id));
  await click(app, `.irow[data-item="${id}"]`);
  await waitFor('the detail', () => app.page(`done(!!document.querySelector('.dact'))`));
}

async function addType(app, label) {
  await clickText(app, '.toolbar .btn', 'Add');
  await waitFor('the picker', () => app.page(`done(!!document.querySelector('.editor.picker'))`));
  await clickText(app, '.tpick', label);
  await waitFor('the form', () => app.page(`done(!!document.querySelector('form.editor'))`));
}

async function localItem(app, title) {
  const list = await app.invoke('local_items_list');
  assert.ok(list.ok, JSON.stringify(list));
  const summary = list.value.find((i) => i.title === title);
  if (!summary) return null;
  const open = await app.invoke('local_item_open', { id: summary.id });
  assert.ok(open.ok, JSON.stringify(open));
  return open.value;
}

/** The picker, forms of several types, the phone sheet of a stored CVV, the toast and the confirm dialog. */
async function photographTour(app, theme) {
  await clickText(app, '.toolbar .btn', 'Add');
  await waitFor('the picker', () => app.page(`done(!!document.querySelector('.editor.picker'))`));
  await photograph(app, 'picker', theme);
  for (const [label, name] of [['Login', 'login'], ['Server', 'server'], ['Key', 'key'], ['Document', 'document']]) {
    await clickText(app, '.tpick', label);
    await waitFor('the form', () => app.page(`done(!!document.querySelector('form.editor'))`));
    if (name === 'login') {
      await typeInto(app, '#f-urls', 'ftp://mail.example.com');
      await clickText(app, 'form.editor button', 'Save');
      await waitFor('the refusal', async () => (await errorOf(app, 'title')) === 'Give it a name.');
    }
    await photograph(app, `form-${name}`, theme);
    await clickText(app, 'form.editor .btns button', 'Cancel');
    await clickText(app, '.toolbar .btn', 'Add');
  }
  // A card with its CVV: the phone is asked, and waits until the person answers.
  idp.double.settings.auto = null;
  await clickText(app, '.tpick', 'Payment card');
  await waitFor('the form', () => app.page(`done(!!document.querySelector('form.editor'))`));
  await typeInto(app, '#f-title', `Travel ${theme}`);
  await typeInto(app, '#f-number', '4242 4242 4242 4242');
  await typeInto(app, '#f-cvv', '123');
  await click(app, '[name="confirm_store_cvv"]');
  await photograph(app, 'form-card', theme);
  await clickText(app, 'form.editor button', 'Save');
  await waitFor('the phone sheet', () => app.page(`done(!!document.querySelector('#sheet .nbox'))`), { timeout: 30_000 });
  assert.match(await app.page(`done(document.getElementById('sheet').innerText)`), new RegExp(`Store the security code — Travel ${theme}`));
  await photograph(app, 'sheet', theme);
  const approval = idp.double.approvals.pending().find((a) => a.kind === 'store_cvv');
  assert.ok(approval, 'a pending approval for the CVV');
  idp.double.approvals.settle(approval.id, 'approve');
  await waitToast(app, 'Saved to your vault.');
  await photograph(app, 'toast', theme);
  const card = vaultItem(`Travel ${theme}`);
  assert.equal(card.secrets.cvv, '123');
  assert.equal(card.secrets.number, '4242 4242 4242 4242');
  idp.double.settings.auto = { decision: 'approve', after_polls: 2 };
  // The confirm dialog, as sign-out asks it.
  await app.wd.click('#acct-button');
  await clickText(app, '#acct-menu .mi', 'Sign out of this computer');
  await waitFor('the confirm dialog', () => app.page(`done(!document.getElementById('confirm').hidden)`));
  assert.equal(await app.page(`done(document.activeElement.innerText.trim())`), 'Cancel');
  await photograph(app, 'confirm', theme);
  await app.wd.keys('\uE00C');
  await waitFor('the dialog closed', () => app.page(`done(document.getElementById('confirm').hidden)`));
}

test('a login is added, edited and deleted, in the vault and on this computer only, after a refused check', async () => {
  idp.double.reset();
  await withApp({ extraEnv: idp.env('auto') }, async (app) => {
    await pairByClicking(app, idp);
    await unlockByPhone(app);
    await openVaultSection(app);

    // A check that fails shows its words and sends nothing.
    await addType(app, 'Login');
    await typeInto(app, '#f-title', 'Mail at work');
    await typeInto(app, '#f-username', 'ada@example.com');
    await typeInto(app, '#f-urls', 'ftp://mail.example.com');
    assert.equal(await errorOf(app, 'urls'), 'That isn’t a web address. Start it with https://.');
    const before = posts();
    await clickText(app, 'form.editor button', 'Save');
    await sleep(300);
    assert.equal(posts(), before, 'nothing was sent');
    assert.equal(await app.page(`done(document.activeElement.id)`), 'f-urls');

    await typeInto(app, '#f-urls', 'https://mail.example.com/login');
    // Enter in a field saves.
    await typeInto(app, '#f-password', 'correct horse 1', '\uE007');
    await waitToast(app, 'Saved to your vault.');
    const mail = vaultItem('Mail at work');
    assert.deepEqual(mail.public.fields, { username: 'ada@example.com', urls: ['https://mail.example.com/login'] });
    assert.deepEqual(mail.secrets, { password: 'correct horse 1' });
    await waitFor('the new row, selected', () => app.page(`done(document.querySelector('.irow[aria-current="true"]')?.dataset.item ?? null)`)
      .then((id) => id === mail.public.id));

    // The same login kept only here: the double never hears of it.
    await addType(app, 'Login');
    // Chosen by keys: the radios sit at the foot of the form's pane, where the driver's pointer lands off them.
    await app.page(`document.querySelector('input[name="where"][value="sync"]').focus(); done()`);
    await app.wd.keys('\uE015');
    assert.match(await app.page(`done(document.querySelector('form.editor .fset:not([data-form-files])').innerText)`), /Stays on this computer: never synced or shared/);
    await typeInto(app, '#f-title', 'Router');
    await typeInto(app, '#f-username', 'admin');
    await typeInto(app, '#f-password', 'pw here only');
    const sent = posts();
    await clickText(app, 'form.editor button', 'Save');
    await waitToast(app, 'Saved on this computer only.');
    assert.equal(posts(), sent);
    const router = await localItem(app, 'Router');
    assert.deepEqual(router.fields, { username: 'admin' });
    assert.deepEqual(router.secrets, { password: 'pw here only' });

    // Edited from the detail: the secret stays unless retyped, and only the change is sent.
    await selectRow(app, mail.public.id);
    await clickText(app, '.dact button', 'Edit');
    await waitFor('the edit form', () => app.page(`done(document.querySelector('form.editor h2')?.innerText ?? '')`).then((t) => t === 'Edit Mail at work'));
    assert.equal(await app.page(`done(document.getElementById('f-password-help').innerText)`), 'Leave it empty to keep what is stored.');
    assert.equal(await app.page(`done(document.getElementById('f-password').value)`), '');
    idp.double.requests.length = 0;
    await typeInto(app, '#f-username', 'ada.l@example.com');
    await clickText(app, 'form.editor button', 'Save');
    await waitToast(app, 'Saved to your vault.');
    const patch = idp.double.requests.find((q) => q.method === 'PATCH');
    assert.deepEqual(JSON.parse(patch.body).fields, { username: 'ada.l@example.com' });
    assert.equal(vaultItem('Mail at work').public.fields.username, 'ada.l@example.com');
    assert.deepEqual(vaultItem('Mail at work').secrets, { password: 'correct horse 1' });

    // Moved to the vault's trash from the detail.
    await selectRow(app, mail.public.id);
    await clickText(app, '.dact button', 'Move to trash');
    await waitToast(app, 'Moved to the trash. Restore it from the trash in the Quorel console.');
    assert.equal(idp.double.vault.items.get(mail.public.id).trashed, true);
    await waitFor('the row gone', () => app.page(`done(!document.querySelector('.irow[data-item="${mail.public.id}"]'))`));

    // The device-only login edited (a new password) and deleted; the store on disk follows.
    await selectRow(app, router.id);
    await clickText(app, '.dact button', 'Edit');
    await waitFor('the edit form', () => app.page(`done(!!document.querySelector('form.editor #f-password'))`));
    await typeInto(app, '#f-password', 'pw two');
    await clickText(app, 'form.editor button', 'Save');
    await waitToast(app, 'Saved on this computer only.');
    const edited = await localItem(app, 'Router');
    assert.deepEqual([edited.fields, edited.secrets], [{ username: 'admin' }, { password: 'pw two' }]);
    await selectRow(app, router.id);
    await clickText(app, '.dact button', 'Delete from this device');
    await clickText(app, '.dact button', 'Delete');
    await waitToast(app, 'Deleted from this computer.');
    assert.equal(await localItem(app, 'Router'), null);

    await photographTour(app, 'light');
  });
});

test('the editor’s screens in the dark theme', async () => {
  idp.double.reset();
  await withApp({ extraEnv: { ...idp.env('auto'), ...THEMES.dark } }, async (app) => {
    await pairByClicking(app, idp);
    await unlockByPhone(app);
    await openVaultSection(app);
    await photographTour(app, 'dark');
  });
});
