#!/usr/bin/env node
// Starts the identity-server double for a person or a suite: makes the test
// PKI when needed, listens on a free loopback port, runs the CONNECT proxy for
// the web view, writes where it runs (double.json and double.env in the state
// folder), and stays up until it is stopped (SIGINT or SIGTERM).
//
//   node tests/identity-server/start.mjs [--dir DIR] [--port N] [--pages-port N] [--consent page|approve|deny] [--auto approve|decline]
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createDouble, TEST_HOSTS } from './server.mjs';
import { ensurePki } from './pki.mjs';
import { createConnectProxy } from './connect-proxy.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const dir = resolve(opt('dir', process.env.QV_DOUBLE_DIR ?? join(here, '..', '..', 'build', 'identity-server')));
mkdirSync(dir, { recursive: true, mode: 0o700 });
const pki = ensurePki(join(dir, 'pki'));

const double = createDouble({
  cert: readFileSync(pki.chain), key: readFileSync(pki.key), port: Number(opt('port', '0')),
  log: (line) => process.stderr.write(`identity-server: ${line}\n`),
});
const consent = opt('consent', null);
if (consent) double.settings.consent = consent;
const auto = opt('auto', null);
if (auto) double.settings.auto = { decision: auto, after_polls: 2 };
await double.start();
const pagesPort = await double.startPages(Number(opt('pages-port', '0')));
const proxy = createConnectProxy({ hosts: Object.values(TEST_HOSTS), port: double.port });
await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
const proxyPort = /** @type {any} */ (proxy.address()).port;

const info = {
  pid: process.pid,
  port: double.port,
  proxy: `http://127.0.0.1:${proxyPort}`,
  ca: pki.ca, leaf: pki.leaf, chain: pki.chain,
  hosts: TEST_HOSTS,
  origins: double.origins,
  control: `https://127.0.0.1:${double.port}/__control`,
  pages: `http://127.0.0.1:${pagesPort}`,
  phone: `http://127.0.0.1:${pagesPort}/phone`,
  opener: join(here, 'bin', 'xdg-open'),
};
const infoFile = join(dir, 'double.json');
const envFile = join(dir, 'double.env');
writeFileSync(infoFile, JSON.stringify(info, null, 2) + '\n');
writeFileSync(envFile, [
  `QV_DOUBLE_PORT=${double.port}`, `QV_DOUBLE_PROXY=${info.proxy}`, `QV_DOUBLE_CA=${pki.ca}`,
  `QV_DOUBLE_LEAF=${pki.leaf}`, `QV_DOUBLE_CONTROL=${info.control}`, `QV_DOUBLE_PAGES=${info.pages}`,
  `QV_DOUBLE_BIN=${join(here, 'bin')}`, `QV_DOUBLE_DIR=${dir}`,
  // What a test build of the app reads: the web view's proxy and the leaf it pins.
  `QUOREL_TEST_PROXY=${info.proxy}`, `QUOREL_TEST_TLS_LEAF=${pki.leaf}`,
  // What the HTTP client of a test build reads (app and command line): where the double answers and the CA it trusts.
  `QV_TEST_IDENTITY_ADDR=127.0.0.1:${double.port}`, `QV_TEST_CA_FILE=${pki.ca}`, '',
].join('\n'));

process.stdout.write(`The identity-server double (the local stand-in for Orbiline) is running.
  address        https://127.0.0.1:${double.port}  (answers for ${Object.values(TEST_HOSTS).join(', ')})
  web view proxy ${info.proxy}
  test CA        ${pki.ca}
  phone page     ${info.phone}  (approve or decline what the app asks)
  browser stand-in  put ${join(here, 'bin')} first on PATH for the app: sign-in pages then open here
  control API    ${info.control}
  written to     ${infoFile}
Stop it with Ctrl-C.
`);

let stopping = false;
const stop = async () => {
  if (stopping) return;
  stopping = true;
  proxy.close();
  await double.stop();
  try {
    if (JSON.parse(readFileSync(infoFile, 'utf8')).pid === process.pid) { rmSync(infoFile); rmSync(envFile); }
  } catch { /* already gone */ }
  process.exit(0);
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
