// Pairing inside the real window: the client logic runs in the page (the
// web view's own fetch under the page's content-security policy, through the
// test build's proxy and pinned certificate), with the native device key, the
// native loopback listener and the opener; the double plays the identity
// server, the stand-in opener plays the person's browser and the control
// settings play the phone.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { build } from 'vite';
import { root, withApp } from './support/harness.mjs';
import { startIdentityDouble } from './support/double.mjs';

let idp;
let logic;
before(async () => {
  idp = await startIdentityDouble();
  const out = await build({
    configFile: false, logLevel: 'silent', root,
    build: { write: false, minify: false, emptyOutDir: false,
      lib: { entry: join(root, 'tests/e2e/support/client-logic-entry.ts'), formats: ['iife'], name: 'qvClientLogic' } },
  });
  logic = (Array.isArray(out) ? out[0] : out).output[0].code;
});
after(async () => { await idp?.stop(); });

async function pairInPage(app) {
  await app.page(`${logic}; window.qvClientLogic = qvClientLogic; done(true)`);
  const target = await app.invoke('platform_target');
  return app.page(`
    const L = window.qvClientLogic;
    const bridge = L.nativeBridge(quorelShell);
    const lines = [];
    const shown = [];
    L.runPairing({
      bridge, fetch: (u, i) => fetch(u, i), tier: L.TIER, computerName: arguments[0],
      show: (n, t) => shown.push([n, t]),
      log: (r) => { const line = L.pairLogLine(r); lines.push(line); bridge.diagLog(line).catch(() => {}); },
    }).then((saved) => done({ ok: true, saved, lines, shown }),
            (e) => done({ ok: false, failure: [e && e.step, e && e.code, e && e.message].join(' '), lines }));`,
  target.value.name);
}

function stateFile(home) {
  const file = join(home.dirs.XDG_CONFIG_HOME, 'com.quorel.vidor', 'state.json');
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null;
}

test('a pairing from the window completes against the double', async () => {
  idp.double.reset();
  idp.double.settings.auto = { decision: 'approve', after_polls: 2 };
  await withApp({ extraEnv: idp.env('auto') }, async (app, home) => {
    const r = await pairInPage(app);
    assert.equal(r.ok, true, `pairing failed: ${r.failure} after ${JSON.stringify(r.lines)}`);
    assert.deepEqual(r.lines, ['discovery', 'loopback', 'registration', 'browser', 'callback', 'token', 'key', 'pair', 'confirm', 'commit']
      .map((s) => `pair ${s} ok`));
    assert.match(r.shown[0][1], /Tap this number/);
    const state = stateFile(home);
    assert.deepEqual(state.device, r.saved);
    assert.equal(r.saved.api_origin, 'https://api.orbiline.test');
    assert.equal(r.saved.key_storage, 'software_ksp');
    assert.ok(state.active_key, 'the key is committed');
    const device = idp.double.devices.get(r.saved.device_id);
    assert.equal(device.confirmed, true);
    // Every desktop call came from the page's origin; the signed ones passed the double's own check.
    const desktop = idp.double.requests.filter((q) => q.path.startsWith('/vidor/desktop/') && q.method !== 'OPTIONS');
    assert.ok(desktop.length >= 2);
    for (const q of desktop) {
      assert.equal(q.headers.origin, 'quorel://localhost');
      assert.equal(q.status, 200, `${q.method} ${q.path} answered ${q.status}`);
    }
    assert.ok(desktop.filter((q) => q.path === '/vidor/desktop/pair/confirm').every((q) => q.headers['x-quorel-device'] === r.saved.device_id));
    const log = readFileSync(join(home.dirs.XDG_STATE_HOME, 'com.quorel.vidor', 'logs', 'quorel-vidor.log'), 'utf8');
    assert.match(log, /pair commit ok/);
  });
});

test('a pairing refused on the phone leaves no device key and no saved pairing', async () => {
  idp.double.reset();
  idp.double.settings.auto = { decision: 'decline', after_polls: 1 };
  await withApp({ extraEnv: idp.env('auto') }, async (app, home) => {
    const r = await pairInPage(app);
    assert.equal(r.ok, false);
    assert.match(r.failure, /^confirm approval_declined /);
    const state = stateFile(home);
    assert.ok(!state || (!state.device && !state.pending_key && !state.active_key), JSON.stringify(state));
  });
});
