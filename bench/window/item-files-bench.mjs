// Window benchmark (not a test): a 50 MiB file attached, opened and exported
// from the window, as a person does it — dragged onto an item kept on this
// computer (local_file_add with the drop's token), dragged onto a vault item
// (local_file_take, then the upload), opened from this computer
// (local_file_open) and exported as a move into the vault does
// (local_file_export) — beside the same probe with nothing running. The
// probe is a stream of biometric_status calls from the page, a pool command
// whose answer goes back through the main loop, so its longest round trip is
// the longest stall; the test build also reports every hold of the window's
// main loop over 20 ms, and the longest of them is shown beside it. The
// export runs in the page and keeps its answer there, as the move does (sent
// back through WebDriver, 67 MB of base64 would be timed too), asking for the
// bytes raw as the move asks. Runs under Xvfb against a test build (WebDriver), e.g. a
// release one:
//   cmake -S . -B build/relwin -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TEST_BUILD=ON -DQV_TESTS=OFF
//   QV_BUILD_DIR=build/relwin xvfb-run -a -s '-screen 0 1600x1000x24' dbus-run-session -- node bench/window/item-files-bench.mjs [runs]
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { App, desktopTool, makeHome, waitFor } from '../../tests/e2e/support/harness.mjs';
import { doubleBin, startIdentityDouble } from '../../tests/e2e/support/double.mjs';
import { detailText, openItem as open, pairByClicking, press, unlockByPhone } from '../../tests/e2e/support/window.mjs';
import { VAULT_SETTINGS } from '../../tests/identity-server/data/vault.mjs';

const runs = Number(process.argv[2] ?? 3);
const size = 52_428_800;
const VAULT_ITEM = 'itm_91b2d4e8';

// Pings from the page until stopped; answers the longest round trip.
const startProbe = `
  window.qvProbe = { busy: true, longest: 0, pings: 0 };
  const p = window.qvProbe;
  const ping = () => { const t = performance.now(); return quorelShell.invoke('biometric_status', {}).then(() => performance.now() - t); };
  (async () => { while (p.busy) { p.longest = Math.max(p.longest, await ping()); p.pings++; } p.ended = true; })();
  done(true);`;
const stopProbe = `window.qvProbe.busy = false; const w = () => window.qvProbe.ended ? done(window.qvProbe) : setTimeout(w, 5); w();`;

/** Runs `work` with the probe going; answers its wall time and the longest stall. */
async function measured(app, work) {
  await app.page(startProbe);
  const seen = app.stderr.length;
  const started = Date.now();
  await work();
  const ms = Date.now() - started;
  const probe = await app.page(stopProbe);
  const held = [...app.stderr.slice(seen).matchAll(/the main loop was held (\d+) ms/g)].map((m) => Number(m[1]));
  return { ms, longest: probe.longest, pings: probe.pings, held: Math.max(0, ...held) };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const idp = await startIdentityDouble();
// The double's vault takes files of this size for the run.
VAULT_SETTINGS.attachments.max_bytes = size;
const home = makeHome();
const bin = join(home.base, 'bin');
const opened = join(home.base, 'opened.txt');
mkdirSync(bin, { recursive: true });
writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\ncase "$1" in /*) stat -c %s "$1" >> '${opened}' ;; *) exec '${doubleBin}/xdg-open' "$@" ;; esac\n`);
chmodSync(join(bin, 'xdg-open'), 0o755);
const big = join(home.base, 'big.bin');
writeFileSync(big, Buffer.alloc(size, 0x5a));
const rows = { idle: [], 'attach here (drop)': [], 'attach to vault (drop)': [], 'open here': [], export: [] };
const app = new App(home, { extraEnv: { ...idp.env('auto'), QUOREL_TEST_REPORT_STALLS_MS: '20', PATH: `${bin}:${idp.env().PATH}` } });
try {
  await app.start();
  const local = (await app.invoke('local_item_save', { item: { item_type: 'secure_note', title: 'Big files', fields: {}, secrets: {} } })).value.id;
  await pairByClicking(app, idp);
  await unlockByPhone(app);
  await app.wd.click('.navs button.nav[title="All"]');
  for (let i = 0; i < runs; i++) {
    rows.idle.push(await measured(app, () => new Promise((r) => setTimeout(r, 800))));

    await open(app, local);
    rows['attach here (drop)'].push(await measured(app, async () => {
      desktopTool(app.env, 'drop', 'Quorel Vidor', big);
      await waitFor('the added file', async () => /big\.bin/.test(await detailText(app)), { timeout: 120_000, every: 20 });
    }));
    const fileId = (await app.invoke('local_item_open', { id: local })).value.files[0].id;

    rmSync(opened, { force: true });
    rows['open here'].push(await measured(app, async () => {
      await press(app, 'Open', '[data-device-files]');
      await waitFor('the opened copy', () => existsSync(opened) && readFileSync(opened, 'utf8').trim() === String(size), { timeout: 120_000, every: 20 });
    }));

    rows.export.push(await measured(app, async () => {
      // Asked for the bytes raw, as the move asks; a build that cannot answers base64 text, as its move took.
      const r = await app.page(`quorelShell.invoke('local_file_export', arguments[0], { rawBytes: true }).then(
        (v) => done({ ok: v.content.length === (typeof v.content === 'string' ? ${Math.ceil(size / 3) * 4} : ${size}) }),
        (e) => done({ ok: false, failure: String(e) }));`,
      { itemId: local, fileId, maxBytes: size });
      if (!r.ok) throw new Error(r.failure ?? 'the export has not the file\'s length');
    }));
    await app.invoke('local_file_remove', { itemId: local, fileId });

    await open(app, VAULT_ITEM);
    await waitFor('the vault files', async () => /No files yet\.|big\.bin/.test(await detailText(app)), { timeout: 60_000 });
    rows['attach to vault (drop)'].push(await measured(app, async () => {
      desktopTool(app.env, 'drop', 'Quorel Vidor', big);
      await waitFor('the attachment', () => (idp.double.vault.attachments.get(VAULT_ITEM) ?? []).length === 1, { timeout: 120_000, every: 20 });
      await waitFor('the panel', async () => /big\.bin/.test(await detailText(app)), { timeout: 60_000, every: 20 });
    }));
    idp.double.vault.attachments.set(VAULT_ITEM, []);
    idp.double.vault.items.get(VAULT_ITEM).public.attachment_count = 0;
    await app.invoke('local_cache_clear', {});
  }
} finally {
  await app.stop();
  await idp.stop();
  home.remove();
}
console.log(`build: ${process.env.QV_BUILD_DIR ?? 'build/debug'}; ${runs} runs, a ${size}-byte file`);
console.log('step                      | median wall ms | median longest stall ms | main loop held ms | runs');
for (const [name, r] of Object.entries(rows))
  console.log(`${name.padEnd(25)} | ${(name === 'idle' ? '-' : String(Math.round(median(r.map((x) => x.ms))))).padStart(14)} | ` +
    `${median(r.map((x) => x.longest)).toFixed(1).padStart(23)} | ${String(median(r.map((x) => x.held))).padStart(17)} | ${r.length}`);
