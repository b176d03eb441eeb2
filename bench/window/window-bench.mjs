// Window benchmark (not a test): start-to-page-load time and the resident
// memory of the app with its WebKit processes, beside a bare WebKitGTK
// window that loads the same built front end and draws the same welcome
// screen. Runs under Xvfb:
//   xvfb-run -a dbus-run-session -- node bench/window/window-bench.mjs [runs]
// Prints one table and the ratios.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

import { App, appBinary, makeHome, root, sleep, waitFor } from '../../tests/e2e/support/harness.mjs';
import { buildOf } from '../build-of.mjs';

const runs = Number(process.argv[2] ?? 5);
const dist = join(root, 'frontend/dist');
const out = join(root, 'build/bench-window');
mkdirSync(out, { recursive: true });
const bare = join(out, 'bare_webview');
const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'gtk+-3.0', 'webkit2gtk-4.1'], { encoding: 'utf8' });
execFileSync('sh', ['-c', `g++ -std=c++20 -O2 ${join(root, 'bench/window/bare_webview.cpp')} -o ${bare} ${flags}`]);

function treeRss(pid) {
  const kids = new Map();
  for (const p of readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      kids.set(Number(p), ppid);
    } catch {}
  }
  const all = [pid];
  for (let i = 0; i < all.length; i++) for (const [p, pp] of kids) if (pp === all[i]) all.push(p);
  let kb = 0;
  for (const p of all) {
    try {
      kb += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${p}/status`, 'utf8'))[1]);
    } catch {}
  }
  return { kb, processes: all.length };
}

async function measureApp() {
  const home = makeHome();
  const app = new App(home);
  const t0 = Date.now();
  try {
    await app.start();
    const loaded = await app.page('done(performance.timing.loadEventEnd)');
    // The first frame that shows the welcome screen (the controller marks it).
    const marks = await waitFor('the first screen', () => app.page(`const at = (n) => performance.getEntriesByName(n)[0];
      const d = at('qv-first-screen'), p = at('qv-first-paint');
      done(d && p ? [performance.timeOrigin + d.startTime, performance.timeOrigin + p.startTime] : null)`), { timeout: 20_000 });
    await sleep(1500);
    return { ms: loaded - t0, drawnMs: marks[0] - t0, paintMs: marks[1] - t0, ...treeRss(app.child.pid) };
  } finally {
    await app.stop();
    home.remove();
  }
}

async function measureBare() {
  const home = makeHome();
  const t0 = Date.now();
  const child = spawn(bare, [dist], { env: home.env(), stdio: ['ignore', 'pipe', 'ignore'] });
  let text = '';
  child.stdout.on('data', (d) => (text += d));
  try {
    const [loaded, drawn, painted] = await waitFor('the bare page', () => /painted ([\d.]+) ([\d.]+) ([\d.]+)/.exec(text)?.slice(1).map(Number), { timeout: 20_000 });
    await sleep(1500);
    return { ms: loaded - t0, drawnMs: drawn - t0, paintMs: painted - t0, ...treeRss(child.pid) };
  } finally {
    child.kill('SIGTERM');
    await Promise.race([new Promise((r) => child.once('exit', r)), sleep(3000)]);
    home.remove();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const rows = { app: [], bare: [] };
for (let i = 0; i < runs; i++) {
  rows.app.push(await measureApp());
  rows.bare.push(await measureBare());
}
const summary = Object.fromEntries(Object.entries(rows).map(([k, v]) => [k, {
  ms: median(v.map((r) => r.ms)), drawnMs: median(v.map((r) => r.drawnMs)), paintMs: median(v.map((r) => r.paintMs)), rssMiB: median(v.map((r) => r.kb)) / 1024, processes: v[0].processes,
}]));
console.log(`${appBinary}\nbuild: ${buildOf(appBinary).text} (the window is driven through WebDriver, which only a test build allows)\nruns: ${runs} (medians), the app and the bare window alternating`);
for (const [k, v] of Object.entries(summary))
  console.log(`${k.padEnd(5)} start-to-load ${v.ms.toFixed(0).padStart(5)} ms   first screen drawn ${v.drawnMs.toFixed(0).padStart(5)} ms, painted ${v.paintMs.toFixed(0).padStart(5)} ms   resident ${v.rssMiB.toFixed(1).padStart(6)} MiB in ${v.processes} processes`);
console.log(`ratio app/bare: time ${(summary.app.ms / summary.bare.ms).toFixed(2)}, first screen drawn ${(summary.app.drawnMs / summary.bare.drawnMs).toFixed(2)}, painted ${(summary.app.paintMs / summary.bare.paintMs).toFixed(2)}, memory ${(summary.app.rssMiB / summary.bare.rssMiB).toFixed(2)}`);
