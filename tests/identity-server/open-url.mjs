#!/usr/bin/env node
// The opener of test runs (installed as `xdg-open` through bin/ on PATH):
// addresses on the double's .test hosts go to the double's plain page port,
// which any browser reaches without the test CA or name routing; any other
// address goes to the real opener unchanged.
//
// QV_DOUBLE_BROWSER=auto plays the person instead of a browser: it opens the
// sign-in, allows it on the consent page and follows the redirects to the
// app's loopback listener (for window tests). QV_DOUBLE_BROWSER=deny refuses
// the sign-in there.
import { spawn } from 'node:child_process';
import { accessSync, constants, readFileSync } from 'node:fs';
import { delimiter, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { doubleFetch, browse } from './client-fetch.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const target = process.argv[2];
if (!target) {
  process.stderr.write('usage: xdg-open URL\n');
  process.exit(2);
}
const dir = resolve(process.env.QV_DOUBLE_DIR ?? join(here, '..', '..', 'build', 'identity-server'));
let info = null;
try { info = JSON.parse(readFileSync(join(dir, 'double.json'), 'utf8')); } catch { /* no double running */ }

function realOpener() {
  if (process.env.QV_REAL_OPENER) return process.env.QV_REAL_OPENER;
  const mine = resolve(here, 'bin');
  for (const d of (process.env.PATH ?? '').split(delimiter)) {
    if (!d || resolve(d) === mine) continue;
    try { accessSync(join(d, 'xdg-open'), constants.X_OK); return join(d, 'xdg-open'); } catch { /* next */ }
  }
  return null;
}

function handOn(url) {
  const opener = realOpener();
  if (!opener) {
    process.stderr.write(`Open this address in a browser: ${url}\n`);
    return;
  }
  spawn(opener, [url], { stdio: 'ignore', detached: true }).unref();
}

let url;
try { url = new URL(target); } catch { url = null; }
const doubleHosts = new Set(Object.values(info?.hosts ?? {}));
if (!url || !info || url.protocol !== 'https:' || !doubleHosts.has(url.hostname)) {
  handOn(target);
} else if (process.env.QV_DOUBLE_BROWSER === 'auto' || process.env.QV_DOUBLE_BROWSER === 'deny') {
  const fetchImpl = doubleFetch({ port: info.port, ca: readFileSync(info.ca) });
  const { response } = await browse(fetchImpl, url.toString());
  const html = await response.text();
  const request = /name="request" value="([^"]+)"/.exec(html)?.[1];
  if (request) {
    await browse(fetchImpl, `https://${info.hosts.account}/oauth/authorize/decision`, {
      method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ request, decision: process.env.QV_DOUBLE_BROWSER === 'auto' ? 'allow' : 'deny' }).toString(),
    });
  }
} else {
  handOn(`${info.pages}${url.pathname}${url.search}`);
}
