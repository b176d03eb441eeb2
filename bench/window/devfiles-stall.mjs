// Window benchmark (not a test): how long the window's main loop stalls
// while a 50 MiB local_file_add_bytes or local_file_export runs, beside the
// same probe with nothing running. The probe is a stream of
// biometric_status calls from the page: a pool command whose answer goes
// back through the main loop, so its longest round trip is the longest
// stall. Runs under Xvfb against a test build (WebDriver), e.g. a
// RelWithDebInfo one:
//   QV_BUILD_DIR=build/relwin xvfb-run -a dbus-run-session -- node bench/window/devfiles-stall.mjs [runs]
import { App, makeHome } from '../../tests/e2e/support/harness.mjs';

const runs = Number(process.argv[2] ?? 5);
const size = 52428800;

// Runs in the page: pings until `work` settles (or for `idleMs` without
// work) and answers the longest round trip and the work's own time.
const probe = `
  const [kind, itemId, fileId, idleMs] = arguments;
  const ping = () => { const t = performance.now(); return quorelShell.invoke('biometric_status', {}).then(() => performance.now() - t); };
  let busy = true, longest = 0, pings = 0;
  const loop = async () => { while (busy) { longest = Math.max(longest, await ping()); pings++; } };
  const content = kind === 'add' ? 'YmJi'.repeat(${size / 3 | 0}) + 'YmI=' : '';
  const started = performance.now();
  const work = kind === 'add'
    ? quorelShell.invoke('local_file_add_bytes', { itemId, name: 'big.bin', content })
    : kind === 'export'
      ? quorelShell.invoke('local_file_export', { itemId, fileId, maxBytes: ${size} })
      : new Promise((r) => setTimeout(r, idleMs));
  const looping = loop();
  work.then((v) => { const ms = performance.now() - started; busy = false; looping.then(() => done({ ms, longest, pings, ok: true, v: kind === 'add' ? v.files.slice(-1)[0].id : null })); },
            (e) => { busy = false; done({ ok: false, e: String(e) }); });`;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const home = makeHome();
const app = new App(home);
const rows = { idle: [], add: [], export: [] };
try {
  await app.start();
  await app.invoke('agent_channel_lock_state', { unlocked: true, seconds: 3600 });
  const item = (await app.invoke('local_item_save', { item: { item_type: 'secure_note', title: 'Big' } })).value.id;
  for (let i = 0; i < runs; i++) {
    // Interleaved: nothing, an add, an export of what was added, nothing.
    rows.idle.push(await app.page(probe, 'idle', item, null, 800));
    const add = await app.page(probe, 'add', item, null, 0);
    if (!add.ok) throw new Error(add.e);
    rows.add.push(add);
    const exp = await app.page(probe, 'export', item, add.v, 0);
    if (!exp.ok) throw new Error(exp.e);
    rows.export.push(exp);
    await app.invoke('local_file_remove', { itemId: item, fileId: add.v });
  }
} finally {
  await app.stop();
  if (process.env.QV_SHOW_STDERR) console.log(app.stderr.split("\n").filter((l) => l.includes("TIMING")).join("\n"));
  home.remove();
}
console.log('call                 | median call ms | median longest stall ms | runs');
for (const [name, r] of Object.entries(rows))
  console.log(`${name.padEnd(20)} | ${(name === 'idle' ? '-' : median(r.map((x) => x.ms)).toFixed(0)).padStart(14)} | ${median(r.map((x) => x.longest)).toFixed(1).padStart(23)} | ${r.length}`);
