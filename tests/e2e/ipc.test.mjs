// The page's reach: the window's grant, the refusals, and the policy.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { root, startDouble, withApp } from './support/harness.mjs';

// The window's grant: the program's 70 commands (the command manifest's),
// the shell's core default sets and window start-dragging.
const CORE = {
  app: 'version name shell_version identifier bundle_type register_listener remove_listener supports_multiple_windows',
  event: 'listen unlisten emit emit_to',
  image: 'new from_bytes from_path rgba size',
  menu: 'new append prepend insert remove remove_at items get popup create_default set_as_app_menu set_as_window_menu ' +
    'text set_text is_enabled set_enabled set_accelerator set_as_windows_menu_for_nsapp set_as_help_menu_for_nsapp ' +
    'is_checked set_checked set_icon',
  path: 'resolve_directory resolve normalize join dirname extname basename is_absolute',
  resources: 'close',
  tray: 'new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible set_temp_dir_path ' +
    'set_icon_as_template set_icon_with_as_template set_show_menu_on_left_click',
  webview: 'get_all_webviews webview_position webview_size internal_toggle_devtools',
  window: 'get_all_windows scale_factor inner_position outer_position inner_size outer_size is_fullscreen is_minimized ' +
    'is_maximized is_focused is_decorated is_resizable is_maximizable is_minimizable is_closable is_visible is_enabled ' +
    'title current_monitor primary_monitor monitor_from_point available_monitors cursor_position theme is_always_on_top ' +
    'activity_name scene_identifier internal_toggle_maximize start_dragging',
};

function grantedNames() {
  const own = JSON.parse(readFileSync(join(root, 'src/ipc/commands.json'), 'utf8')).map((c) => c.name);
  const core = Object.entries(CORE).flatMap(([set, list]) => list.split(' ').map((c) => `core.${set}.${c}`));
  return [...new Set([...own, ...core])];
}

// The manifest's commands that have no handler in this build yet.
const unregistered = readFileSync(join(root, 'tests/support/unregistered_commands.txt'), 'utf8')
  .split('\n').filter((line) => line && !line.startsWith('#'));

const T = { timeout: 90_000 };
const ACL = / not allowed by ACL$/;

test('the page reaches every granted command and is refused the rest', T, async () => {
  await withApp({}, async (app) => {
    for (const [name, text] of [
      ['core.window.set_size', 'Command core.window.set_size not allowed by ACL'],
      ['core.window.set_title', 'Command core.window.set_title not allowed by ACL'],
      ['clipboard.read_text', 'Command clipboard.read_text not allowed by ACL'],
      ['updater.check', 'Command updater.check not allowed by ACL'],
      ['State_get', 'Command State_get not found'],
    ])
      assert.deepEqual(await app.invoke(name, {}), { ok: false, failure: text }, name);
    const plugin = await app.page(`quorelShell.opener.openUrl('https://example.invalid/').then(() => done('opened'), done)`);
    assert.equal(plugin, 'Command opener.open_url not allowed by ACL');
    const size = await app.invoke('core.window.inner_size');
    assert.deepEqual(size, { ok: true, value: { width: 1040, height: 720 } });
    const argError = await app.invoke('local_item_open', {});
    assert.deepEqual(argError, {
      ok: false,
      failure: 'invalid args `id` for command `local_item_open`: command local_item_open missing required key id',
    });
    // Last: the sweep also toggles the window's state.
    const names = grantedNames();
    assert.equal(names.length, 163);
    const results = await app.page(`
      const names = arguments[0];
      const settle = (p) => Promise.race([p.then((v) => ({ ok: true }), (e) => ({ ok: false, failure: String(e) })),
                                          new Promise((r) => setTimeout(() => r({ ok: true, slow: true }), 4000))]);
      Promise.all(names.map((n) => settle(quorelShell.invoke(n, {})))).then(done);`, names);
    const refused = names.filter((n, i) => !results[i].ok && ACL.test(results[i].failure));
    assert.deepEqual(refused, []);
    // A command of the manifest whose handler is not part of this build yet
    // is the dispatcher's "not found"; no other command is.
    const notFound = names.filter((n, i) => !results[i].ok && / not found$/.test(results[i].failure));
    assert.deepEqual(notFound.sort(), [...unregistered].sort());

  });
});

test('answers reach the page with their keys in the order the records give, call after call', T, async () => {
  await withApp({}, async (app) => {
    const saved = await app.invoke('local_item_save', {
      item: { item_type: 'login', title: 'Mail', fields: { username: 'ana', url: 'https://mail.example', alias: 'a' },
              secrets: { totp: 'x', password: 'p', empty: '' } },
    });
    assert.equal(saved.ok, true, JSON.stringify(saved));
    // Object.keys in the page itself: what the front end's code iterates.
    const keys = await app.page(`
      const shapes = async () => {
        const access = await quorelShell.invoke('agent_access_list', {});
        const [item] = await quorelShell.invoke('local_items_list', {});
        const whole = await quorelShell.invoke('local_item_open', { id: item.id });
        const target = await quorelShell.invoke('platform_target', {});
        return { access: Object.keys(access), item: Object.keys(item), fields: Object.keys(item.fields),
                 secrets: item.secret_fields_set, whole: Object.keys(whole), wholeSecrets: Object.keys(whole.secrets),
                 target: Object.keys(target) };
      };
      Promise.all([shapes(), shapes()]).then(done, (e) => done(String(e)));`);
    const want = {
      access: ['grants', 'pairings', 'activity', 'migrated'],
      item: ['id', 'item_type', 'title', 'fields', 'secret_fields_set', 'files', 'created_at', 'updated_at'],
      fields: ['alias', 'url', 'username'],
      secrets: ['password', 'totp'],
      whole: ['id', 'item_type', 'title', 'fields', 'secrets', 'files', 'created_at', 'updated_at'],
      wholeSecrets: ['password', 'totp'],
      target: ['target', 'name', 'version'],
    };
    assert.deepEqual(keys, [want, want]);
  });
});

test('the policy blocks an inline script and a fetch outside connect-src', T, async () => {
  await withApp({}, async (app) => {
    const inline = await app.page(`
      const seen = [];
      document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective));
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true';
      document.body.appendChild(s);
      setTimeout(() => done({ ran: window.__inlineRan === true, seen }), 300);`);
    assert.equal(inline.ran, false);
    assert.ok(inline.seen.some((d) => d.startsWith('script-src')), JSON.stringify(inline.seen));
    const fetched = await app.page(`
      const seen = [];
      document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective + ' ' + e.blockedURI));
      fetch('https://account.orbiline.test/x', { credentials: 'omit' }).then(() => 'fetched', (e) => 'blocked')
        .then((r) => setTimeout(() => done({ r, seen }), 200));`);
    assert.equal(fetched.r, 'blocked');
    assert.ok(fetched.seen.some((s) => s.startsWith('connect-src https://account.orbiline.test')), JSON.stringify(fetched.seen));
    const csp = await app.page(`fetch('/index.html').then((r) => done(r.headers.get('content-security-policy')))`);
    assert.match(csp, /^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]+=*'; style-src 'self'; /);
    const nav = await app.page(`location.href = 'https://example.invalid/'; setTimeout(() => done(location.href), 500)`);
    assert.equal(nav, 'quorel://localhost/index.html', 'navigation away is refused');
    const popup = await app.page(`done(window.open('https://example.invalid/') === null)`);
    assert.equal(popup, true, 'no new window');
  });
});

// The path for file bytes: the page posts the message with null where the
// bytes go, then the bytes themselves to /.ipc/<token>.
test('file bytes cross apart from the message: byte-exact both ways, refused alike, and in order', T, async () => {
  await withApp({}, async (app) => {
    await app.invoke('agent_channel_lock_state', { unlocked: true, seconds: 3600 });
    const item = (await app.invoke('local_item_save', { item: { item_type: 'secure_note', title: 'Big' } })).value.id;
    // A 20 MiB file and one byte, in and out, with a small call made right
    // after the large one: the list it answers must already hold the file.
    const trip = await app.page(`
      const [itemId] = arguments;
      (async () => {
        const raw = new Uint8Array(20 * 1048576 + 1);
        for (let i = 0; i < raw.length; i += 65536) crypto.getRandomValues(raw.subarray(i, i + 65536));
        const content = raw.toBase64();
        window.__exported = content;
        const adding = quorelShell.invoke('local_file_add_bytes', { itemId, name: 'big.bin', content });
        const listing = quorelShell.invoke('local_items_list', {});
        const [summary, list] = await Promise.all([adding, listing]);
        const fileId = summary.files.at(-1).id;
        const out = await quorelShell.invoke('local_file_export', { itemId, fileId, maxBytes: 52428800 });
        return { listed: list.find((i) => i.id === itemId).files.map((f) => f.id), fileId,
                 same: out.content === content, keys: Object.keys(out), size: out.size };
      })().then(done, (e) => done(String(e)));`, item);
    assert.deepEqual(trip.listed, [trip.fileId], 'the list sent after the add ran after it');
    assert.deepEqual({ same: trip.same, keys: trip.keys, size: trip.size },
      { same: true, keys: ['name', 'size', 'content'], size: 20 * 1048576 + 1 });

    // What the message path refuses, this path refuses with the same words;
    // text that is not canonical base64 stays in the message and meets the
    // command's own refusal.
    const head = `const post = (m) => window.webkit.messageHandlers.quorelShell.postMessage(m).then((t) => JSON.parse(t));`;
    const refusals = await app.page(`${head}
      const [itemId] = arguments;
      (async () => ({
        ungranted: await post({ cmd: 'clipboard.write_text', args: { text: null }, bytes: [['text', 3]] }),
        unknown: await post({ cmd: 'State_get', args: { content: null }, bytes: [['content', 3]] }),
        noBytes: await post({ cmd: 'local_item_open', args: { id: null }, bytes: [['id', 1]] }),
        notNull: await post({ cmd: 'local_open_bytes', args: { name: 'a', content: 'YQ==' }, bytes: [['content', 1]] }),
        twice: await post({ cmd: 'local_open_bytes', args: { name: 'a', content: null }, bytes: [['content', 1], ['content', 1]] }),
        tooMany: await post({ cmd: 'local_open_bytes', args: { name: 'a', content: null }, bytes: [['content', 2 ** 40]] }),
        strict: await post({ cmd: 'local_open_bytes', args: { name: '\\ud800', content: null }, bytes: [['content', 1]] }),
        spaced: await quorelShell.invoke('local_file_add_bytes', { itemId, name: 'a', content: 'YW Jj' }).catch(String),
        long: await quorelShell.invoke('local_open_bytes', { name: 'a', content: 'A'.repeat(69905072) }).catch(String),
      }))().then(done, (e) => done(String(e)));`, item);
    const malformed = { ok: false, error: 'malformed call' };
    assert.deepEqual(refusals, {
      ungranted: { ok: false, error: 'Command clipboard.write_text not allowed by ACL' },
      unknown: { ok: false, error: 'Command State_get not found' },
      noBytes: malformed, notNull: malformed, twice: malformed, tooMany: malformed, strict: malformed,
      spaced: 'That file could not be read.',
      long: 'A file is at most 50 MB.',
    });

    // The bytes' request: only once, only by POST, only to a token given,
    // and exactly as long as the head said.
    const bodies = await app.page(`${head}
      const [itemId] = arguments;
      const send = (token, init) => fetch('/.ipc/' + token, init).then(async (r) => {
        const all = new Uint8Array(await r.arrayBuffer());
        return JSON.parse(new TextDecoder().decode(all.subarray(0, all.indexOf(10))));
      }, () => 'refused');
      (async () => {
        const short = await post({ cmd: 'local_file_add_bytes', args: { itemId, name: 'a', content: null }, bytes: [['content', 10]] });
        const long = await post({ cmd: 'local_file_add_bytes', args: { itemId, name: 'a', content: null }, bytes: [['content', 2]] });
        const once = await post({ cmd: 'local_file_add_bytes', args: { itemId, name: 'ok.txt', content: null }, bytes: [['content', 2]] });
        const byGet = await post({ cmd: 'local_file_add_bytes', args: { itemId, name: 'a', content: null }, bytes: [['content', 2]] });
        return {
          stranger: await send('0'.repeat(32), { method: 'POST', body: new Uint8Array(2) }),
          short: await send(short.send, { method: 'POST', body: new Uint8Array(9) }),
          long: await send(long.send, { method: 'POST', body: new Uint8Array(3) }),
          byGet: await send(byGet.send, { method: 'GET' }),
          once: (await send(once.send, { method: 'POST', body: new TextEncoder().encode('hi') })).value.files.at(-1).size,
          again: await send(once.send, { method: 'POST', body: new Uint8Array(2) }),
          after: (await quorelShell.invoke('local_items_list', {})).find((i) => i.id === itemId).files.map((f) => f.name),
        };
      })().then(done, (e) => done(String(e)));`, item);
    assert.deepEqual(bodies, {
      stranger: 'refused',
      short: { ok: false, error: 'malformed call', bytes: [] },
      long: { ok: false, error: 'malformed call', bytes: [] },
      byGet: 'refused',
      once: 2,
      again: 'refused',
      after: ['big.bin', 'ok.txt'],
    });

    // An answer's bytes larger than a slice come as slices, which the page
    // fetches all at once: each slice once, by GET, and one wrong request
    // ends the answer. A caller may take the bytes raw.
    const sliced = await app.page(`${head}
      const [itemId, fileId] = arguments;
      const get = (path, init) => fetch('/.ipc/' + path, init).then((r) => r.ok ? r.arrayBuffer().then((b) => b.byteLength) : 'refused', () => 'refused');
      (async () => {
        const raw = await quorelShell.invoke('local_file_export', { itemId, fileId, maxBytes: 52428800 }, { rawBytes: true });
        const told = await post({ cmd: 'local_file_export', args: { itemId, fileId, maxBytes: 52428800 }, bytes: [] });
        const all = new Uint8Array(await (await fetch('/.ipc/' + told.send, { method: 'POST' })).arrayBuffer());
        const answer = JSON.parse(new TextDecoder().decode(all.subarray(0, all.indexOf(10))));
        const t = told.send;
        return {
          raw: raw.content instanceof Uint8Array && raw.content.toBase64() === window.__exported,
          afterHead: all.length - all.indexOf(10) - 1, slice: answer.slice, listed: answer.bytes,
          first: await get(t + '/0'), again: await get(t + '/0'), outside: await get(t + '/11'), word: await get(t + '/x'),
          last: await get(t + '/10'), byPost: await get(t + '/1', { method: 'POST', body: new Uint8Array(1) }), afterPost: await get(t + '/2'),
        };
      })().then(done, (e) => done(String(e)));`, item, trip.fileId);
    assert.deepEqual(sliced, {
      raw: true, afterHead: 0, slice: 2097152, listed: [['content', 20 * 1048576 + 1]],
      first: 2097152, again: 'refused', outside: 'refused', word: 'refused', last: 1, byPost: 'refused', afterPost: 'refused',
    });
  });
});

test('a locked session gives one "screen_lock"', T, async () => {
  const stateFile = join(process.env.TMPDIR ?? '/tmp', `qv-screensaver-${process.pid}`);
  writeFileSync(stateFile, '0');
  const saver = await startDouble({ ...process.env }, 'screensaver', stateFile);
  try {
    await withApp({}, async (app, home) => {
      await app.waitForEvent('window-visibility', true);
      home.putOpenCopy();
      writeFileSync(stateFile, '1');
      await app.waitForEvent('vidor-lock', 'screen_lock', 15000);
      await new Promise((r) => setTimeout(r, 4500));
      const locks = (await app.events()).filter((e) => e.event === 'vidor-lock');
      assert.deepEqual(locks, [{ event: 'vidor-lock', payload: 'screen_lock' }], 'once while it stays locked');
      writeFileSync(stateFile, '0');
      await new Promise((r) => setTimeout(r, 4500));
      writeFileSync(stateFile, '1');
      await app.waitForEvent('vidor-lock', 'screen_lock', 15000).then(async () => {
        const again = (await app.events()).filter((e) => e.event === 'vidor-lock');
        assert.ok(again.length >= 1);
      });
      await waitTwo(app);
    });
  } finally {
    saver.stop();
  }
});

async function waitTwo(app) {
  const end = Date.now() + 15000;
  while (Date.now() < end) {
    const n = (await app.events()).filter((e) => e.event === 'vidor-lock' && e.payload === 'screen_lock').length;
    if (n === 2) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.fail('no second screen_lock after unlocking and locking again');
}
