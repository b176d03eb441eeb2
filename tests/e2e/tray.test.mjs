// The tray through a stand-in StatusNotifierWatcher on the session bus.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { desktopTool, startDouble, waitFor, withApp } from './support/harness.mjs';

const T = { timeout: 60_000 };

async function withTray(body) {
  const env = { ...process.env };
  const watcher = await startDouble(env, 'watcher');
  try {
    await withApp({}, async (app, home) => {
      const reg = await waitFor('the tray registration', () => watcher.lines.find((l) => l.registered));
      await app.waitForEvent('window-visibility', true);
      await body(app, home, reg.registered);
    });
  } finally {
    watcher.stop();
  }
}

test('the tray item: tooltip, icon, three menu items, the menu on the right click only', T, async () => {
  await withTray(async (app, _home, service) => {
    const { props, menu } = desktopTool(app.env, 'menu', service);
    assert.equal(props.Id, 'quorel');
    assert.equal(props.Title, 'Quorel Vidor');
    assert.equal(props.ToolTip, 'Quorel Vidor');
    assert.equal(props.ItemIsMenu, false, 'a left click is Activate, not the menu');
    assert.deepEqual(props.IconSizes, [[32, 32, 32 * 32 * 4]]);
    assert.deepEqual(menu.map(([, label, enabled, visible]) => [label, enabled, visible]), [
      ['Open Quorel Vidor', true, true],
      ['Lock now', true, true],
      ['Quit', true, true],
    ]);
  });
});

test('a left click hides the window in front and shows it again', T, async () => {
  await withTray(async (app, _home, service) => {
    await waitFor('the focused window', async () => (await app.invoke('core.window.is_focused')).value === true);
    desktopTool(app.env, 'activate', service);
    await app.waitForEvent('window-visibility', false);
    await waitFor('the hidden window', () => app.xwindow()?.mapped === false);
    desktopTool(app.env, 'activate', service);
    await waitFor('shown again', async () =>
      (await app.events()).filter((e) => e.event === 'window-visibility' && e.payload === true).length === 2);
    await waitFor('the mapped window', () => app.xwindow()?.mapped === true);
  });
});

test('"Lock now" locks and leaves the window; every lock empties open-files', T, async () => {
  await withTray(async (app, home, service) => {
    home.putOpenCopy();
    desktopTool(app.env, 'click', service, 'Lock now');
    await app.waitForEvent('vidor-lock', 'manual');
    assert.equal(existsSync(home.openFiles), false);
    assert.equal(app.xwindow()?.mapped, true, 'the window stays');
    assert.equal((await app.events()).filter((e) => e.event === 'window-visibility').length, 1);
    await app.screenshot('after-lock-now');
  });
});

test('"Quit" tells the page "quit", empties open-files and exits 0', T, async () => {
  await withTray(async (app, home, service) => {
    await app.page(`quorelShell.listen('vidor-lock', (r) => quorelShell.invoke('diag_log', { line: 'page got vidor-lock ' + r })); done(true)`);
    home.putOpenCopy();
    desktopTool(app.env, 'click', service, 'Quit');
    const { code } = await app.exited;
    assert.equal(code, 0);
    assert.equal(existsSync(home.openFiles), false);
    const log = readFileSync(join(home.dirs.XDG_STATE_HOME, 'com.quorel.vidor', 'logs', 'quorel-vidor.log'), 'utf8');
    assert.match(log, /^\d+ page got vidor-lock quit$/m, 'the page had the "quit" lock before the app ended');
  });
});

test('without a tray host the window keeps a taskbar entry and the app runs on', T, async () => {
  await withApp({}, async (app) => {
    await app.waitForEvent('window-visibility', true);
    assert.match(app.stderr, /no tray host/);
    assert.equal(app.xwindow()?.skip_taskbar, false);
    assert.equal(app.child.exitCode, null);
  });
});
