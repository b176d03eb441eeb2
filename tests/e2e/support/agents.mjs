// What the window tests of agents share: the agents' configuration files of
// a fixture home, and a credential bridge that speaks the agent channel's
// protocol (unsigned pairing, HMAC-signed requests, signed answers checked).
import { createHash, createHmac, randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { dirname, join } from 'node:path';
import { root, waitFor } from './harness.mjs';

const HOSTS = { '@API_HOST@': 'api.orbiline.test', '@ACCOUNT_HOST@': 'account.orbiline.test', '@CONSOLE_HOST@': 'console.orbiline.test' };

/** A fixture of tests/fixtures/agent-configs with the test build's hosts filled in. */
export function agentFixture(name) {
  let text = readFileSync(join(root, 'tests/fixtures/agent-configs', name), 'utf8');
  for (const [mark, host] of Object.entries(HOSTS)) text = text.replaceAll(mark, host);
  return text;
}

export function putFile(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text, { mode: 0o600 });
}

/** Where the four agents keep their MCP configuration in a home. */
export function agentFiles(home) {
  const { HOME, XDG_CONFIG_HOME } = home.dirs;
  return {
    code: join(HOME, '.claude.json'),
    cursor: join(HOME, '.cursor', 'mcp.json'),
    vscode: join(XDG_CONFIG_HOME, 'Code', 'User', 'mcp.json'),
    desktop: join(XDG_CONFIG_HOME, 'Claude', 'claude_desktop_config.json'),
  };
}

export function putAgentFixtures(home) {
  const f = agentFiles(home);
  putFile(f.code, agentFixture('claude.json'));
  putFile(f.cursor, agentFixture('cursor-mcp.json'));
  putFile(f.vscode, agentFixture('vscode-mcp.json'));
  putFile(f.desktop, agentFixture('claude_desktop_config.json'));
}

/** The channel's port, once the app has written agent-channel.json. */
export function channelPort(home) {
  const file = join(home.dirs.XDG_CONFIG_HOME, 'com.quorel.vidor', 'agent-channel.json');
  return waitFor('agent-channel.json', () => {
    try { return JSON.parse(readFileSync(file, 'utf8')).port; } catch { return false; }
  });
}

/** A POST as a bridge sends it (node:http adds no browser headers). */
export function channelPost(port, path, body, headers = {}) {
  const bytes = Buffer.from(JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path, method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Content-Length': bytes.length, ...headers } }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, bytes: Buffer.concat(chunks), body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.end(bytes);
  });
}

const sha256 = (b) => createHash('sha256').update(b).digest('hex');

/** A paired bridge's signed request; the answer's signature is checked before it is handed back. */
export async function signedPost(port, pairing, path, body) {
  const key = Buffer.from(pairing.secret, 'hex');
  const bytes = Buffer.from(JSON.stringify(body));
  const time = String(Math.floor(Date.now() / 1000));
  const nonce = randomBytes(16).toString('hex');
  const text = ['quorel-agent-channel/v1', 'POST', path, time, nonce, sha256(bytes)].join('\n');
  const answer = await channelPost(port, path, body, {
    'x-quorel-pairing': pairing.pairing_id, 'x-quorel-timestamp': time, 'x-quorel-nonce': nonce,
    'x-quorel-signature': createHmac('sha256', key).update(text).digest('hex'),
  });
  if (answer.status !== 401) {
    const want = createHmac('sha256', key).update(['quorel-agent-channel/v1/answer', String(answer.status), nonce, sha256(answer.bytes)].join('\n')).digest('hex');
    if (answer.headers['x-quorel-signature'] !== want) throw new Error(`the answer to ${path} is not signed by the pairing: ${answer.status} ${answer.body}`);
  }
  return { status: answer.status, json: JSON.parse(answer.body) };
}
