// Window benchmark (not a test): a 50 MiB file into the window's native side
// (local_file_add_bytes) and back out (local_file_export), through the path
// for file bytes that quorelShell.invoke takes and, interleaved run by run,
// through the script-message path beside it (the call posted as one message,
// as invoke did before). The floor is the page copying the same bytes once.
//
// For each call: its time in the page (base64 in, base64 out, as callers see
// it; "export raw" takes the answer's bytes as they are, where the build's
// page can), the throughput of the file's bytes, the longest time the window's main
// loop was held meanwhile (the test build reports every hold over 20 ms), the
// longest round trip of a stream of biometric_status calls that the page
// makes meanwhile (a pool command: this includes the page's own thread), and
// the peak resident memory that the app's own process (not WebKit's page
// process) added over the call.
//
// Runs under Xvfb against a release build with the window and the test
// rig's WebDriver (QV_TEST_BUILD), e.g.
//   cmake -S . -B build/relwin -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TEST_BUILD=ON -DQV_TESTS=OFF
//   cmake --build build/relwin --target quorel-desktop
//   QV_BUILD_DIR=build/relwin xvfb-run -a dbus-run-session -- node bench/window/devfiles-stall.mjs [runs]
import { readFileSync, writeFileSync } from 'node:fs';

import { App, buildDir, makeHome } from '../../tests/e2e/support/harness.mjs';

const runs = Number(process.argv[2] ?? 5);
const size = 52428800;
const MiB = 1048576;

// Runs in the page: the call (or the copy) while pinging, and answers its
// time, the longest ping and the file id an add made.
const probe = `
  const [kind, itemId, fileId] = arguments;
  const S = window.__bench ??= (() => {
    const raw = new Uint8Array(${size});
    for (let i = 0; i < raw.length; i += 65536) crypto.getRandomValues(raw.subarray(i, i + 65536));
    return { raw, content: raw.toBase64() };
  })();
  const message = (cmd, args) => window.webkit.messageHandlers.quorelShell.postMessage({ cmd, args }).then((t) => {
    const a = JSON.parse(t);
    if (a.ok) return a.value;
    throw a.error;
  });
  const call = (path, cmd, args) => (path === 'message' ? message(cmd, args) : quorelShell.invoke(cmd, args));
  const ping = () => { const t = performance.now(); return quorelShell.invoke('biometric_status', {}).then(() => performance.now() - t); };
  let busy = true, longest = 0, pings = 0;
  const loop = async () => { while (busy) { longest = Math.max(longest, await ping()); pings++; } };
  const [what, path] = kind.split(' ');
  const started = performance.now();
  const work = what === 'add'
    ? call(path, 'local_file_add_bytes', { itemId, name: 'big.bin', content: S.content })
        .then((v) => v.files.at(-1).id)
    : what === 'export'
      ? (path === 'raw'
          ? quorelShell.invoke('local_file_export', { itemId, fileId, maxBytes: ${size} }, { rawBytes: true })
          : call(path, 'local_file_export', { itemId, fileId, maxBytes: ${size} })
              .then((v) => { if (v.content !== S.content) throw 'the export differs from the file'; return null; }))
      : Promise.resolve(new Uint8Array(S.raw)).then(() => null);
  const looping = loop();
  // Raw bytes are compared once the time is taken.
  const same = (v) => v?.content instanceof Uint8Array ? (v.content.length === S.raw.length && v.content.every((b, i) => b === S.raw[i])) : true;
  work.then((v) => { const ms = performance.now() - started; busy = false; looping.then(() => same(v) ? done({ ms, longest, pings, ok: true, v: v?.content ? null : v }) : done({ ok: false, e: 'the export differs from the file' })); },
            (e) => { busy = false; done({ ok: false, e: String(e) }); });`;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const status = (pid, key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

const home = makeHome();
const app = new App(home, { extraEnv: { QUOREL_TEST_REPORT_STALLS_MS: '20' } });
const kinds = ['copy', 'add invoke', 'add message', 'export invoke', 'export message', 'export raw'];
const rows = Object.fromEntries(kinds.map((k) => [k, []]));
try {
  await app.start();
  await app.invoke('agent_channel_lock_state', { unlocked: true, seconds: 3600 });
  const item = (await app.invoke('local_item_save', { item: { item_type: 'secure_note', title: 'Big' } })).value.id;
  const pid = app.child.pid;
  const measure = async (kind, fileId) => {
    writeFileSync(`/proc/${pid}/clear_refs`, '5');
    const before = status(pid, 'VmRSS');
    const seen = app.stderr.length;
    const r = await app.page(probe, kind, item, fileId);
    if (!r.ok) throw new Error(`${kind}: ${r.e}`);
    const held = [...app.stderr.slice(seen).matchAll(/the main loop was held (\d+) ms/g)].map((m) => Number(m[1]));
    rows[kind].push({ ...r, held: Math.max(0, ...held), peak: status(pid, 'VmHWM') - before });
    return r.v;
  };
  await measure('copy');
  rows.copy.length = 0;
  // Whether this build's invoke takes { rawBytes } (an older one ignores it).
  const raw = await app.page('done(/rawBytes/.test(String(quorelShell.invoke)))');
  for (let i = 0; i < runs; i++) {
    // Interleaved, the order turning each run: the floor, an add and an
    // export by each path, the added files removed again.
    const paths = i % 2 ? ['message', 'invoke'] : ['invoke', 'message'];
    await measure('copy');
    for (const path of paths) {
      const fileId = await measure(`add ${path}`);
      await measure(`export ${path}`, fileId);
      // A build whose page takes the bytes raw: the export as the flows that send them on make it.
      if (path === 'invoke' && raw) await measure('export raw', fileId);
      await app.invoke('local_file_remove', { itemId: item, fileId });
    }
  }
} finally {
  await app.stop();
  home.remove();
}
console.log(`build: ${buildDir}; ${runs} runs, medians; a file of ${size / MiB} MiB (base64 in and out of the page)`);
console.log('call            | ms     | MB/s   | main loop held ms | longest ping ms | peak added by the app, MiB (× file)');
for (const [name, r] of Object.entries(rows)) {
  if (r.length === 0) continue;
  const ms = median(r.map((x) => x.ms));
  const peak = median(r.map((x) => x.peak));
  console.log(`${name.padEnd(15)} | ${ms.toFixed(0).padStart(6)} | ${((size / 1e6) / (ms / 1000)).toFixed(0).padStart(6)} | ` +
    `${median(r.map((x) => x.held)).toFixed(0).padStart(17)} | ${median(r.map((x) => x.longest)).toFixed(0).padStart(15)} | ` +
    `${(peak / MiB).toFixed(0)} (${(peak / size).toFixed(1)}×)`);
}
for (const what of ['add', 'export'])
  console.log(`${what}: the path for file bytes takes ${(median(rows[`${what} invoke`].map((x) => x.ms)) /
    median(rows[`${what} message`].map((x) => x.ms))).toFixed(2)}× the message path's time`);
