// Start-up, the second launch, the close button and the command-line modes.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { closeSync, existsSync, openSync, readdirSync, readFileSync, readlinkSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { App, appBinary, makeHome, sleep, waitFor, withApp } from './support/harness.mjs';

const T = { timeout: 60_000 };

test('start-up shows the centred window, tells the page and empties open-files', T, async () => {
  await withApp({ before: (home) => home.putOpenCopy() }, async (app, home) => {
    await app.waitForEvent('window-visibility', true);
    assert.equal(existsSync(home.openFiles), false, 'open-files is gone after start');
    const w = await waitFor('the mapped window', () => {
      const x = app.xwindow();
      return x && x.mapped ? x : null;
    });
    assert.equal(w.width, 1040);
    assert.equal(w.height, 720);
    assert.deepEqual(w.min, [900, 600]);
    assert.ok(Math.abs(w.x - (w.screen[0] - 1040) / 2) <= 2 && Math.abs(w.y - (w.screen[1] - 720) / 2) <= 2,
      `centred: ${JSON.stringify(w)}`);
    assert.equal(w.skip_taskbar, false, 'no tray host here: the window keeps its taskbar entry');
    // The window part runs from a memory file sealed against writing: this
    // process cannot change it either, though it holds the file open.
    const pid = app.child.pid;
    const maps = readFileSync(`/proc/${pid}/maps`, 'utf8');
    assert.match(maps, / r-xp .* \/memfd:quorel-window \(deleted\)$/m);
    assert.match(maps, /libwebkit2gtk-4\.1\.so/);
    const part = readdirSync(`/proc/${pid}/fd`).find((n) => readlinkSync(`/proc/${pid}/fd/${n}`).startsWith('/memfd:quorel-window'));
    assert.ok(part, 'the part is held open under its name');
    const held = openSync(`/proc/${pid}/fd/${part}`, 'r+');
    try {
      assert.throws(() => writeSync(held, 'X', 0), { code: 'EPERM' });
    } finally {
      closeSync(held);
    }
    const page = await app.page(`done({ title: document.title, lang: document.documentElement.lang,
      cls: document.getElementById('app').className, origin: location.origin,
      font: getComputedStyle(document.body).fontFamily, faces: [...document.fonts].map((f) => f.family) })`);
    assert.equal(page.title, 'Quorel Vidor');
    assert.equal(page.lang, 'en');
    assert.equal(page.origin, 'quorel://localhost');
    assert.match(page.cls, /^win os-windows$/);
    // The first-generation screens name Inter first; the embedded face is the second generation's.
    assert.match(page.font, /^Inter, system-ui/);
    assert.ok(page.faces.some((f) => /Quorel Inter/.test(f)), JSON.stringify(page.faces));
    const target = await app.invoke('platform_target');
    assert.equal(target.value.target, 'windows-x86_64');
    await app.screenshot('start-welcome');
  });
});

test('a second launch exits 0 and brings the hidden window back', T, async () => {
  await withApp({}, async (app) => {
    await app.waitForEvent('window-visibility', true);
    app.xwindow();
    const { desktopTool } = await import('./support/harness.mjs');
    desktopTool(app.env, 'close', 'Quorel Vidor');
    await app.waitForEvent('window-visibility', false);
    await waitFor('the hidden window', () => app.xwindow()?.mapped === false);
    const second = spawnSync(appBinary, [], { env: app.env, timeout: 20_000, encoding: 'utf8' });
    assert.equal(second.status, 0, second.stderr);
    await waitFor('a second true', async () => (await app.events()).filter((e) => e.event === 'window-visibility' && e.payload === true).length === 2);
    await waitFor('the window shown again', () => app.xwindow()?.mapped === true);
    assert.equal(app.child.exitCode, null, 'the first instance still runs');
  });
});

test('the close button only hides the window', T, async () => {
  await withApp({}, async (app) => {
    await app.waitForEvent('window-visibility', true);
    await waitFor('the mapped window', () => app.xwindow()?.mapped);
    const { desktopTool } = await import('./support/harness.mjs');
    desktopTool(app.env, 'close', 'Quorel Vidor');
    await app.waitForEvent('window-visibility', false);
    await waitFor('the hidden window', () => app.xwindow()?.mapped === false);
    await sleep(300);
    assert.equal(app.child.exitCode, null, 'the app keeps running');
    const shown = await app.invoke('window_show');
    assert.deepEqual(shown, { ok: true, value: null });
    await waitFor('the window shown by window_show', () => app.xwindow()?.mapped === true);
  });
});

test('the mcp mode never opens the display or claims the instance', T, async () => {
  const home = makeHome();
  try {
    // A display that does not exist: touching it would fail the start.
    const env = home.env({ DISPLAY: ':4242' });
    const r = spawnSync(appBinary, ['mcp'], { env, input: '', timeout: 20_000, encoding: 'utf8' });
    assert.notEqual(r.status, null, 'it ends by itself');
    assert.doesNotMatch(r.stderr, /display|failed to start/i);
    const instance = join(home.dirs.XDG_RUNTIME_DIR, 'com.quorel.vidor');
    assert.ok(!existsSync(instance) || !readdirSync(instance).includes('instance.sock'), 'no instance socket');
    // The window app on the same missing display stops with the start-up text.
    const w = spawnSync(appBinary, [], { env, timeout: 20_000, encoding: 'utf8' });
    assert.equal(w.status, 1);
    assert.match(w.stderr, /^Quorel Vidor failed to start: /m);
  } finally {
    home.remove();
  }
});

test('a crashed page process locks natively and ends the test build non-zero', T, async () => {
  const home = makeHome();
  const app = new App(home);
  try {
    await app.start();
    await app.waitForEvent('window-visibility', true);
    home.putOpenCopy();
    const [pid] = await waitFor('the page process', () => app.webProcesses());
    process.kill(pid, 'SIGKILL');
    const { code } = await app.exited;
    assert.equal(code, 70);
    assert.equal(existsSync(home.openFiles), false, 'open-files was emptied by the native lock');
    assert.match(app.stderr, /the page process ended/);
  } finally {
    await app.stop();
    home.remove();
  }
});
