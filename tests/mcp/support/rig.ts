// The MCP suite's rig: a private home for one `quorel-desktop mcp` process
// (state.json with a pairing, the device key, a stand-in browser opener), the
// routing of the test build's host names to the in-process identity-server
// double, and the streams of every process it started, kept for the checks
// that no secret ever shows.
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import type { Transport } from '@modelcontextprotocol/sdk/shared/transport.js';
import type { JSONRPCMessage } from '@modelcontextprotocol/sdk/types.js';
import type { RunningDouble } from '../../frontend/support/double';
import { pairedDevice } from '../../identity-server/support/devices';

export const APP_ID = 'com.quorel.vidor';
export const API_ORIGIN = 'https://api.orbiline.test';

export function executable(): string {
  const dir = process.env.QV_BUILD_DIR ?? resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'build', 'debug');
  return resolve(dir, 'quorel-desktop');
}

/** Every stream of every process the suite ran, for the secret checks. */
export const transcripts: { label: string; stdout: string[]; stderr: string[] }[] = [];

export interface HomeOptions {
  /** null: no state.json at all. */
  agentTools?: boolean | null;
  paired?: boolean;
}

export interface Home {
  dir: string;
  env: Record<string, string>;
  deviceId: string;
  /** URLs the stand-in opener was asked to open, in order. */
  opened(): string[];
  /** Turns the agent tools switch in state.json on or off, as the app's settings do. */
  setAgentTools(on: boolean): void;
  remove(): void;
}

/**
 * A temporary HOME with its XDG folders. With a pairing, state.json names the
 * double's API origin, the device is registered in the double with the key
 * written to device-keys/, so the bridge's signed calls verify there.
 */
export function makeHome(double: RunningDouble | null, options: HomeOptions = {}): Home {
  const dir = mkdtempSync(join(tmpdir(), 'qv-mcp-home-'));
  const config = join(dir, 'config');
  const app = join(config, APP_ID);
  const bin = join(dir, 'bin');
  const runtime = join(dir, 'runtime');
  for (const d of [app, join(dir, 'cache'), join(dir, 'state'), runtime, bin]) mkdirSync(d, { recursive: true, mode: 0o700 });
  chmodSync(runtime, 0o700);

  const deviceId = `dev_mcp_${randomBytes(6).toString('hex')}`;
  const keyName = `${APP_ID}.device.${randomBytes(12).toString('hex')}`;
  const paired = options.paired ?? true;
  const writeState = (agentTools: boolean) => {
    const state: any = { device: null, agent_tools: agentTools };
    if (paired) {
      state.device = { tier: 'test', api_origin: API_ORIGIN, device_id: deviceId, name: 'Suite PC', key_storage: 'software' };
      state.active_key = keyName;
    }
    writeFileSync(join(app, 'state.json'), JSON.stringify(state), { mode: 0o600 });
  };
  if (options.agentTools !== null) writeState(options.agentTools ?? true);
  if (paired && double) {
    const dev = pairedDevice(double.double, true, deviceId);
    mkdirSync(join(app, 'device-keys'), { recursive: true, mode: 0o700 });
    writeFileSync(join(app, 'device-keys', `${keyName}.p8`), dev.key.export({ format: 'der', type: 'pkcs8' }), { mode: 0o600 });
  }

  // The person's browser: records what it was asked to open, opens nothing.
  const openedFile = join(dir, 'opened.txt');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedFile}'\n`, { mode: 0o755 });

  const env: Record<string, string> = {
    PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    HOME: dir,
    XDG_CONFIG_HOME: config,
    XDG_CACHE_HOME: join(dir, 'cache'),
    XDG_STATE_HOME: join(dir, 'state'),
    XDG_RUNTIME_DIR: runtime,
    LANG: 'C.UTF-8',
  };
  if (double) {
    // The test build sends the production-shaped host names to the double's
    // loopback port and trusts the rig's CA only.
    env.QV_TEST_IDENTITY_ADDR = `127.0.0.1:${double.port}`;
    env.QV_TEST_CA_FILE = double.ca;
  }
  return {
    dir, env, deviceId,
    setAgentTools: writeState,
    opened: () => (existsSync(openedFile) ? readFileSync(openedFile, 'utf8').split('\n').filter(Boolean) : []),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

/** The SDK's stdio transport, with every message and standard-error byte kept. */
export class RecordingTransport implements Transport {
  readonly inner: StdioClientTransport;
  readonly record: { label: string; stdout: string[]; stderr: string[] };
  onmessage?: (message: JSONRPCMessage) => void;
  onclose?: () => void;
  onerror?: (error: Error) => void;

  constructor(home: Home, label: string, extraEnv: Record<string, string> = {}, command = executable()) {
    this.inner = new StdioClientTransport({ command, args: ['mcp'], env: { ...home.env, ...extraEnv }, stderr: 'pipe', cwd: home.dir });
    this.record = { label, stdout: [], stderr: [] };
    transcripts.push(this.record);
    this.inner.stderr?.on('data', (c: Buffer) => this.record.stderr.push(c.toString('utf8')));
    this.inner.onmessage = (m) => { this.record.stdout.push(JSON.stringify(m)); this.onmessage?.(m); };
    this.inner.onerror = (e) => { this.record.stdout.push(`<unreadable: ${e.message}>`); this.onerror?.(e); };
    this.inner.onclose = () => this.onclose?.();
  }

  start() { return this.inner.start(); }
  send(message: JSONRPCMessage) { return this.inner.send(message); }
  close() { return this.inner.close(); }
  stderrText() { return this.record.stderr.join(''); }

  /** The next message that `match` accepts, from now on. */
  next(match: (m: any) => boolean, timeoutMs = 10_000): Promise<any> {
    const seen = this.record.stdout.length;
    return new Promise((resolve, reject) => {
      const timer = setInterval(() => {
        for (const line of this.record.stdout.slice(seen)) {
          let m;
          try { m = JSON.parse(line); } catch { continue; }
          if (match(m)) { clearInterval(timer); clearTimeout(limit); resolve(m); return; }
        }
      }, 20);
      const limit = setTimeout(() => { clearInterval(timer); reject(new Error('no such message in time')); }, timeoutMs);
    });
  }
}

export async function connectClient(home: Home, label: string, extraEnv: Record<string, string> = {}, command = executable()) {
  const transport = new RecordingTransport(home, label, extraEnv, command);
  const client = new Client({ name: 'qv-mcp-suite', version: '1.0.0' }, { capabilities: {} });
  await client.connect(transport);
  return { client, transport };
}

export interface RawRun { code: number | null; stdout: Buffer; stderr: string }

/** Runs `quorel-desktop mcp` with the given bytes as its whole input. */
export function runRaw(home: Home, input: Buffer | string, label: string, timeoutMs = 15_000,
  extraEnv: Record<string, string> = {}): Promise<RawRun> {
  return new Promise((resolve, reject) => {
    const child = spawn(executable(), ['mcp'], { env: { ...home.env, ...extraEnv }, cwd: home.dir, stdio: ['pipe', 'pipe', 'pipe'] });
    const out: Buffer[] = [];
    const err: Buffer[] = [];
    const record = { label, stdout: [] as string[], stderr: [] as string[] };
    transcripts.push(record);
    child.stdout.on('data', (c: Buffer) => out.push(c));
    child.stderr.on('data', (c: Buffer) => err.push(c));
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`${label}: no end in ${timeoutMs} ms`)); }, timeoutMs);
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('close', (code) => {
      clearTimeout(timer);
      const stdout = Buffer.concat(out);
      record.stdout.push(stdout.toString('utf8'));
      record.stderr.push(Buffer.concat(err).toString('utf8'));
      resolve({ code, stdout, stderr: Buffer.concat(err).toString('utf8') });
    });
    child.stdin.on('error', () => undefined);
    child.stdin.end(input);
  });
}

/** Whether this build's mcp mode serves: it answers an initialize line. */
export async function mcpServes(): Promise<boolean> {
  if (!existsSync(executable())) return false;
  const home = makeHome(null);
  try {
    const run = await runRaw(home, '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}\n', 'probe', 30_000);
    const first = run.stdout.toString('utf8').split('\n')[0];
    return typeof JSON.parse(first)?.result?.protocolVersion === 'string';
  } catch {
    return false;
  } finally {
    home.remove();
  }
}

/** Every file under a folder, for the checks of what a process left behind. */
export function filesUnder(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath ?? (e as any).path, e.name));
}
