// What sign_in_browser drives, for the MCP suite and the benchmark: Debian's
// chromium started headless with a fresh profile, a one-page login served on
// loopback that keeps every POST it gets, and a recording proxy between the
// bridge and chromium's DevTools endpoint that keeps every message the bridge
// sends, so a check can see where the typed values went.
import { spawn } from 'node:child_process';
import { createServer, request } from 'node:http';
import { connect } from 'node:net';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const listen = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));

/** chromium --headless on a port of its own choosing, read from DevToolsActivePort. */
export async function startChromium() {
  const profile = mkdtempSync(join(tmpdir(), 'qv-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`, '--remote-debugging-port=0'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  args.push('about:blank');
  // Its own process group, so that stopping it also stops its helpers.
  const child = spawn('chromium', args, { stdio: 'ignore', detached: true });
  let exited = false;
  child.on('exit', () => { exited = true; });
  const file = join(profile, 'DevToolsActivePort');
  const until = Date.now() + 30_000;
  let port = 0;
  while (!port && !exited && Date.now() < until) {
    if (existsSync(file)) port = Number(readFileSync(file, 'utf8').split('\n')[0]) || 0;
    if (!port) await new Promise((r) => setTimeout(r, 50));
  }
  const stop = async () => {
    if (!exited) {
      const gone = new Promise((r) => child.once('exit', r));
      process.kill(-child.pid, 'SIGTERM');
      await gone;
    }
    // A helper may still be writing the profile for a moment.
    try { rmSync(profile, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }); } catch { /* a temporary folder left */ }
  };
  if (!port) { await stop(); throw new Error('chromium did not open its DevTools port'); }
  return { port, endpoint: `http://127.0.0.1:${port}`, stop };
}

export const LOGIN_FORM = '<!doctype html><title>Sign in</title><form method=post action=/session>'
  + '<input name=email autocomplete=username><input type=password name=pw>'
  + '<input name=otp autocomplete=one-time-code inputmode=numeric maxlength=6>'
  + '<button type=submit>Sign in</button></form>';

/**
 * The one-page login on 127.0.0.1: GET /login is the form, a POST to /session
 * is kept (body and arrival time) and sent on to /home, which has no field.
 */
export async function startLoginPages() {
  const posts = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      if (req.method === 'GET' && req.url === '/login') {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(LOGIN_FORM);
      } else if (req.method === 'POST' && req.url === '/session') {
        posts.push({ at: performance.now(), body: Buffer.concat(chunks).toString('utf8'), type: req.headers['content-type'] });
        res.writeHead(303, { Location: '/home' }).end();
      } else if (req.method === 'GET' && req.url === '/home') {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end('<!doctype html><title>Home</title><p>Signed in.</p>');
      } else {
        res.writeHead(404).end();
      }
    });
  });
  const port = await listen(server);
  return {
    port, origin: `http://127.0.0.1:${port}`, posts,
    stop: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

/** The payloads of the text frames a WebSocket client sent (masked, as clients send them). */
export class ClientFrames {
  constructor(onText) { this.buffer = Buffer.alloc(0); this.parts = []; this.onText = onText; }
  push(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      const b = this.buffer;
      if (b.length < 2) return;
      const fin = (b[0] & 0x80) !== 0;
      const opcode = b[0] & 0x0f;
      const masked = (b[1] & 0x80) !== 0;
      let length = b[1] & 0x7f;
      let at = 2;
      if (length === 126) { if (b.length < 4) return; length = b.readUInt16BE(2); at = 4; }
      else if (length === 127) { if (b.length < 10) return; length = Number(b.readBigUInt64BE(2)); at = 10; }
      const key = masked ? b.subarray(at, at + 4) : null;
      if (masked) at += 4;
      if (b.length < at + length) return;
      const payload = Buffer.from(b.subarray(at, at + length));
      if (key) for (let i = 0; i < payload.length; i++) payload[i] ^= key[i & 3];
      this.buffer = b.subarray(at + length);
      if (opcode === 1 || opcode === 0) {
        this.parts.push(payload);
        if (fin) { this.onText(Buffer.concat(this.parts).toString('utf8')); this.parts = []; }
      }
    }
  }
}

/**
 * A loopback proxy in front of a DevTools endpoint: the target list comes back
 * with its WebSocket addresses pointing at the proxy, and each WebSocket is
 * passed through byte for byte while the bridge's messages are kept, parsed.
 */
export async function startCdpProxy(target) {
  const upstream = new URL(target);
  const sent = [];
  let self = '';
  const server = createServer((req, res) => {
    const out = request({ host: upstream.hostname, port: upstream.port, path: req.url, method: req.method, headers: { accept: 'application/json' } }, (answer) => {
      const chunks = [];
      answer.on('data', (c) => chunks.push(c));
      answer.on('end', () => {
        let body = Buffer.concat(chunks).toString('utf8');
        if (answer.statusCode === 200 && /^\/json(\/list)?\/?$/.test(req.url ?? '')) {
          body = body.split(`ws://${upstream.host}/`).join(`ws://${self}/`);
        }
        res.writeHead(answer.statusCode ?? 502, { 'Content-Type': answer.headers['content-type'] ?? 'application/json' }).end(body);
      });
    });
    out.on('error', () => res.writeHead(502).end());
    out.end();
  });
  const tunnels = new Set();
  server.on('upgrade', (req, socket, head) => {
    tunnels.add(socket);
    socket.on('close', () => tunnels.delete(socket));
    const browser = connect(Number(upstream.port), upstream.hostname, () => {
      const lines = [`${req.method} ${req.url} HTTP/1.1`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
      browser.write(`${lines.join('\r\n')}\r\n\r\n`);
      const frames = new ClientFrames((text) => {
        let message = null;
        try { message = JSON.parse(text); } catch { /* kept as text */ }
        sent.push({ at: performance.now(), text, message });
      });
      if (head.length) { frames.push(head); browser.write(head); }
      socket.on('data', (c) => { frames.push(c); browser.write(c); });
      browser.pipe(socket);
    });
    const end = () => { socket.destroy(); browser.destroy(); };
    browser.on('error', end);
    socket.on('error', end);
    socket.on('close', () => browser.end());
    browser.on('close', () => socket.end());
  });
  const port = await listen(server);
  self = `127.0.0.1:${port}`;
  return {
    port, endpoint: `http://${self}`, sent,
    stop: () => new Promise((r) => {
      for (const s of tunnels) s.destroy();
      server.closeAllConnections();
      server.close(r);
    }),
  };
}
