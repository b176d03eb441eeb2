#!/usr/bin/env node
// How fast `quorel-desktop mcp` answers over standard input and output, beside
// a reference MCP server from npm (the memory server) run the same way:
//   - start: process start to the initialize answer (each run a new process);
//   - ping and signed-out tools/list: sequential request-answer round trips
//     per second on one process, after the handshake.
// Not a test: it prints a table and, with --json FILE, writes the figures.
//
//   node bench/mcp/mcp-bench.mjs [--exe PATH] [--starts N] [--calls N] [--json FILE]
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const exe = resolve(opt('exe', join(process.env.QV_BUILD_DIR ?? join(root, 'build', 'release'), 'quorel-desktop')));
const starts = Number(opt('starts', '30'));
const calls = Number(opt('calls', '5000'));
const jsonOut = opt('json', null);

if (!existsSync(exe)) {
  process.stderr.write(`mcp-bench: no executable at ${exe} (build the release preset, or pass --exe)\n`);
  process.exit(2);
}

// A paired computer with agent tools on, not signed in: what an agent meets
// first. Test builds know the double's hosts, the others the placeholders.
const home = mkdtempSync(join(tmpdir(), 'qv-mcp-bench-'));
const app = join(home, 'config', 'com.quorel.vidor');
mkdirSync(app, { recursive: true, mode: 0o700 });
const pair = (apiHost) => writeFileSync(join(app, 'state.json'), JSON.stringify({
  device: { tier: 'bench', api_origin: `https://${apiHost}`, device_id: 'dev_bench', name: 'Bench PC', key_storage: 'software' },
  active_key: `com.quorel.vidor.device.${randomBytes(12).toString('hex')}`, agent_tools: true,
}));
const env = {
  PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: home, XDG_CONFIG_HOME: join(home, 'config'),
  XDG_CACHE_HOME: join(home, 'cache'), XDG_STATE_HOME: join(home, 'state'), LANG: 'C.UTF-8',
};
const require = createRequire(import.meta.url);
const memoryServer = require.resolve('@modelcontextprotocol/server-memory/dist/index.js');

const servers = [
  { name: 'quorel-desktop mcp', command: exe, argv: ['mcp'], env },
  { name: 'server-memory (node)', command: process.execPath, argv: [memoryServer], env: { ...env, MEMORY_FILE_PATH: join(home, 'memory.jsonl') } },
];

const INIT = { jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } } };

/** One server process with a line reader: `ask` sends a request and waits for the answer with its id. */
function open(server) {
  const child = spawn(server.command, server.argv, { env: server.env, stdio: ['pipe', 'pipe', 'ignore'] });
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
      if (w) { waiting.delete(m.id); w(m); }
    }
  });
  const ask = (message) => new Promise((resolveAnswer) => {
    waiting.set(message.id, resolveAnswer);
    child.stdin.write(JSON.stringify(message) + '\n');
  });
  const close = () => new Promise((done) => { child.once('close', done); child.stdin.end(); });
  return { child, ask, close };
}

const ms = (ns) => Number(ns) / 1e6;
const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

async function startup(server) {
  const times = [];
  for (let i = 0; i < starts; i++) {
    const t0 = process.hrtime.bigint();
    const p = open(server);
    const answer = await p.ask(INIT);
    times.push(ms(process.hrtime.bigint() - t0));
    if (!answer.result) throw new Error(`${server.name}: initialize failed: ${JSON.stringify(answer)}`);
    await p.close();
  }
  times.sort((a, b) => a - b);
  return { median_ms: quantile(times, 0.5), p90_ms: quantile(times, 0.9), min_ms: times[0] };
}

async function roundTrips(server, method) {
  const p = open(server);
  await p.ask(INIT);
  p.child.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
  for (let i = 1; i <= 200; i++) await p.ask({ jsonrpc: '2.0', id: i, method });  // warm-up
  const t0 = process.hrtime.bigint();
  for (let i = 1; i <= calls; i++) {
    const answer = await p.ask({ jsonrpc: '2.0', id: 1000 + i, method });
    if (!answer.result) throw new Error(`${server.name}: ${method} failed: ${JSON.stringify(answer)}`);
  }
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  await p.close();
  return calls / seconds;
}

/** Whether the executable serves with the pairing as written now (its gate accepts the origin). */
function answersInitialize() {
  return new Promise((done) => {
    const child = spawn(exe, ['mcp'], { env, stdio: ['pipe', 'pipe', 'ignore'] });
    let out = '';
    child.stdout.on('data', (c) => { out += c; });
    child.on('close', () => done(out.includes('"protocolVersion"')));
    child.stdin.end(JSON.stringify(INIT) + '\n');
  });
}

const figures = {};
try {
  let paired = false;
  for (const host of ['api.orbiline.test', 'api.orbiline.example']) {
    pair(host);
    if ((paired = await answersInitialize())) break;
  }
  if (!paired) throw new Error(`${exe} does not serve the mcp mode`);
  for (const server of servers) {
    figures[server.name] = {
      start: await startup(server),
      ping_per_s: await roundTrips(server, 'ping'),
      tools_list_per_s: await roundTrips(server, 'tools/list'),
    };
  }
} finally {
  rmSync(home, { recursive: true, force: true });
}

const [ours, ref] = servers.map((s) => figures[s.name]);
const ratio = {
  start_median: ref.start.median_ms / ours.start.median_ms,
  ping: ours.ping_per_s / ref.ping_per_s,
  tools_list: ours.tools_list_per_s / ref.tools_list_per_s,
};
const f = (x, d = 1) => x.toFixed(d);
process.stdout.write(`MCP over stdio, ${starts} starts, ${calls} sequential calls each (${exe})
| server | start → initialize answer, median (p90) | ping round trips/s | signed-out tools/list round trips/s |
|---|---|---|---|
${servers.map((s) => { const x = figures[s.name]; return `| ${s.name} | ${f(x.start.median_ms)} ms (${f(x.start.p90_ms)} ms) | ${f(x.ping_per_s, 0)} | ${f(x.tools_list_per_s, 0)} |`; }).join('\n')}
ratio (ours against the reference, higher is better for us): start ${f(ratio.start_median, 2)}×, ping ${f(ratio.ping, 2)}×, tools/list ${f(ratio.tools_list, 2)}×
`);
if (jsonOut) writeFileSync(jsonOut, JSON.stringify({ exe, starts, calls, figures, ratio }, null, 2) + '\n');
