#!/usr/bin/env node
// How fast and how small `quorel-desktop mcp` is over standard input and
// output, beside its floor: bench/mcp/mcp_floor.cpp, a process that links
// only the C++ runtime and answers the same requests with the same answer
// bytes (the tools/list it replays is the one ours gave). Ours and the floor
// alternate run by run, each round starting with the other one.
//   - start: process start to the initialize answer (each run a new process),
//     then the resident memory once idle (VmRSS, and the peak VmHWM);
//   - ping and signed-out tools/list: sequential request-answer round trips
//     per second on one process after the handshake, in rounds.
// The figures count only for a release build with the window: the build
// folder's settings are read and printed, and any other build is refused
// unless --any-build is given. Not a test: it prints a table and, with
// --json FILE, writes the figures.
//
//   node bench/mcp/mcp-bench.mjs [--exe PATH] [--starts N] [--calls N] [--rounds N] [--json FILE] [--any-build]
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { buildOf } from '../build-of.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const exe = resolve(opt('exe', join(process.env.QV_BUILD_DIR ?? join(root, 'build', 'release'), 'quorel-desktop')));
const starts = Number(opt('starts', '30'));
const calls = Number(opt('calls', '5000'));
const rounds = Number(opt('rounds', '6'));
const jsonOut = opt('json', null);
const idleMs = 200;

if (!existsSync(exe)) {
  process.stderr.write(`mcp-bench: no executable at ${exe} (build the release preset, or pass --exe)\n`);
  process.exit(2);
}

const build = buildOf(exe);
if (!build.release && !args.includes('--any-build')) {
  process.stderr.write(`mcp-bench: ${exe} is not a release build with the window (${build.text}); build the release preset, or pass --any-build\n`);
  process.exit(2);
}

const out = join(root, 'build', 'bench-mcp');
mkdirSync(out, { recursive: true });
const floorExe = join(out, 'mcp_floor');
execFileSync('g++', ['-std=c++20', '-O2', join(root, 'bench/mcp/mcp_floor.cpp'), '-o', floorExe]);

// A paired computer with agent tools on, not signed in: what an agent meets
// first. Test builds know the double's hosts, the others the placeholders.
const home = mkdtempSync(join(tmpdir(), 'qv-mcp-bench-'));
const appDir = join(home, 'config', 'com.quorel.vidor');
mkdirSync(appDir, { recursive: true, mode: 0o700 });
const pair = (apiHost) => writeFileSync(join(appDir, 'state.json'), JSON.stringify({
  device: { tier: 'bench', api_origin: `https://${apiHost}`, device_id: 'dev_bench', name: 'Bench PC', key_storage: 'software' },
  active_key: `com.quorel.vidor.device.${randomBytes(12).toString('hex')}`, agent_tools: true,
}));
const env = {
  PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: home, XDG_CONFIG_HOME: join(home, 'config'),
  XDG_CACHE_HOME: join(home, 'cache'), XDG_STATE_HOME: join(home, 'state'), LANG: 'C.UTF-8',
};

const INIT = { jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } } };
const INITIALIZED = '{"jsonrpc":"2.0","method":"notifications/initialized"}\n';

/** One server process with a line reader: `ask` sends a request and waits for the answer with its id. */
function open(server) {
  const child = spawn(server.command, server.argv, { env, stdio: ['pipe', 'pipe', 'ignore'] });
  let buffer = '';
  const waiting = new Map();
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffer += chunk;
    for (let nl = buffer.indexOf('\n'); nl >= 0; nl = buffer.indexOf('\n')) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      let m;
      try { m = JSON.parse(line); } catch { continue; }
      const w = waiting.get(m.id);
      if (w) { waiting.delete(m.id); w({ message: m, bytes: Buffer.byteLength(line) }); }
    }
  });
  const ask = (message) => new Promise((resolveAnswer, reject) => {
    const late = setTimeout(() => reject(new Error(`${server.name}: no answer to ${message.method} in 20 s`)), 20_000);
    waiting.set(message.id, (answer) => { clearTimeout(late); resolveAnswer(answer); });
    child.stdin.write(JSON.stringify(message) + '\n');
  });
  const closed = new Promise((done) => child.once('close', done));
  child.stdin.on('error', () => undefined);  // one that ended by itself
  const close = () => { child.stdin.end(); return closed; };
  return { child, ask, close, closed };
}

/** VmRSS and VmHWM of a process, in KiB. */
function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(status)?.[1] ?? NaN);
  return { rss: kib('VmRSS'), hwm: kib('VmHWM') };
}

const ms = (ns) => Number(ns) / 1e6;
const sleep = (t) => new Promise((r) => setTimeout(r, t));
const quantile = (xs, q) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(q * s.length))]; };
const median = (xs) => quantile(xs, 0.5);

async function oneStart(server, into) {
  const t0 = process.hrtime.bigint();
  const p = open(server);
  const { message } = await p.ask(INIT);
  into.start.push(ms(process.hrtime.bigint() - t0));
  if (!message.result) throw new Error(`${server.name}: initialize failed: ${JSON.stringify(message)}`);
  p.child.stdin.write(INITIALIZED);
  await sleep(idleMs);
  const m = memory(p.child.pid);
  into.rss.push(m.rss);
  into.hwm.push(m.hwm);
  await p.close();
}

async function oneRound(server, method, n, into) {
  const p = open(server);
  await p.ask(INIT);
  p.child.stdin.write(INITIALIZED);
  let bytes = 0;
  for (let i = 1; i <= 200; i++) await p.ask({ jsonrpc: '2.0', id: i, method });  // warm-up
  const t0 = process.hrtime.bigint();
  for (let i = 1; i <= n; i++) {
    const answer = await p.ask({ jsonrpc: '2.0', id: 1000 + i, method });
    if (!answer.message.result) throw new Error(`${server.name}: ${method} failed: ${JSON.stringify(answer.message)}`);
    bytes = answer.bytes;
  }
  into[method].push(n / (Number(process.hrtime.bigint() - t0) / 1e9));
  into.bytes[method] = bytes;
  into.hwm.push(memory(p.child.pid).hwm);
  await p.close();
}

/** Whether the executable serves with the pairing as written now (its gate accepts the origin). */
async function answers(server) {
  const p = open(server);
  const init = await Promise.race([p.ask(INIT), p.closed.then(() => null), sleep(10_000).then(() => null)]);
  const list = init?.message.result ? await p.ask({ jsonrpc: '2.0', id: 1, method: 'tools/list' }) : null;
  await p.close();
  return init?.message.result && list?.message.result ? { init: init.message.result, list: list.message.result } : null;
}

const ours = { name: 'quorel-desktop mcp', command: exe, argv: ['mcp'] };
const servers = [ours];
const figures = {};
const fresh = () => ({ start: [], rss: [], hwm: [], ping: [], 'tools/list': [], bytes: {} });
try {
  let served = null;
  for (const host of ['api.orbiline.test', 'api.orbiline.example']) {
    pair(host);
    if ((served = await answers(ours))) break;
  }
  if (!served) throw new Error(`${exe} does not serve the mcp mode`);
  // The floor gives the very answers ours gave.
  writeFileSync(join(out, 'initialize.json'), JSON.stringify(served.init));
  writeFileSync(join(out, 'tools-list.json'), JSON.stringify(served.list));
  servers.push({ name: 'floor (C++ runtime only)', command: floorExe, argv: [`initialize=${join(out, 'initialize.json')}`, `tools/list=${join(out, 'tools-list.json')}`] });
  for (const s of servers) figures[s.name] = fresh();
  const inTurn = (i) => (i % 2 ? [...servers].reverse() : servers);
  for (let i = 0; i < starts; i++) for (const s of inTurn(i)) await oneStart(s, figures[s.name]);
  for (let r = 0; r < rounds; r++) {
    for (const method of ['ping', 'tools/list']) {
      for (const s of inTurn(r)) await oneRound(s, method, Math.ceil(calls / rounds), figures[s.name]);
    }
  }
} finally {
  rmSync(home, { recursive: true, force: true });
}

const [a, b] = servers.map((s) => figures[s.name]);
const summary = Object.fromEntries(servers.map((s) => {
  const x = figures[s.name];
  return [s.name, {
    start_median_ms: median(x.start), start_p90_ms: quantile(x.start, 0.9),
    idle_rss_median_kib: median(x.rss), start_hwm_median_kib: median(x.hwm.slice(0, starts)), hwm_max_kib: Math.max(...x.hwm),
    ping_per_s: median(x.ping), tools_list_per_s: median(x['tools/list']), answer_bytes: x.bytes,
  }];
}));
const [so, sf] = servers.map((s) => summary[s.name]);
const ratio = {
  start: so.start_median_ms / sf.start_median_ms,
  idle_rss: so.idle_rss_median_kib / sf.idle_rss_median_kib,
  ping: so.ping_per_s / sf.ping_per_s,
  tools_list: so.tools_list_per_s / sf.tools_list_per_s,
};
const f = (x, d = 1) => x.toFixed(d);
const mib = (kib) => `${f(kib / 1024)} MiB`;
const row = (label, g, r) => `| ${label} | ${g(so)} | ${g(sf)} | ${r} |`;
process.stdout.write(`MCP over stdio: ${exe}
build: ${build.text}${build.release ? '' : ' (NOT a release build with the window: these figures do not count)'}
${starts} starts and ${rounds} rounds of ${Math.ceil(calls / rounds)} sequential calls per method, ours and the floor alternating
| | ${servers[0].name} | ${servers[1].name} | ours ÷ floor |
|---|---|---|---|
${row('start → initialize answer, median (p90)', (x) => `${f(x.start_median_ms)} ms (${f(x.start_p90_ms)} ms)`, `${f(ratio.start, 2)}×`)}
${row(`VmRSS idle ${idleMs} ms after initialize, median`, (x) => mib(x.idle_rss_median_kib), `${f(ratio.idle_rss, 2)}×`)}
${row('VmHWM at that point, median; highest of every run', (x) => `${mib(x.start_hwm_median_kib)}; ${mib(x.hwm_max_kib)}`, '')}
${row('ping round trips/s, median of rounds', (x) => f(x.ping_per_s, 0), `${f(ratio.ping, 2)}× as many`)}
${row(`signed-out tools/list round trips/s (${a.bytes['tools/list']} vs ${b.bytes['tools/list']} answer bytes)`, (x) => f(x.tools_list_per_s, 0), `${f(ratio.tools_list, 2)}× as many`)}
`);
if (jsonOut) writeFileSync(jsonOut, JSON.stringify({ exe, build, starts, calls, rounds, summary, ratio, runs: figures }, null, 2) + '\n');
