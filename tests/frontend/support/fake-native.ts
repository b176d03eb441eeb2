// A stand-in for the native side in Node: a device key made with Node's
// crypto (P-256, SPKI public key, DER signatures, as the key store answers),
// a loopback listener twin, state_set's origin rule, and a record of every
// command the logic called.
import { generateKeyPairSync, sign as nodeSign, type KeyObject } from 'node:crypto';
import { createServer, type Server } from 'node:net';

export interface Call { command: string; args: unknown[] }

const ACCOUNT_HOST = 'account.orbiline.test';

export class FakeNative {
  calls: Call[] = [];
  logLines: string[] = [];
  state: any = { device: null, active_key: null, pending_key: null };
  keys = new Map<string, KeyObject>();
  failures = new Map<string, string>();
  /** Plays the system browser for open_authorize. */
  onAuthorize: (url: string) => Promise<void> | void = () => undefined;
  /** The real listener's commands, when a suite has them (else the twin below answers). */
  nativeLoopback: { invoke(command: string, args?: Record<string, unknown>): Promise<any> } | null = null;
  private listener: Server | null = null;
  private keySeq = 0;

  private record(command: string, args: unknown[]) {
    this.calls.push({ command, args });
    const f = this.failures.get(command);
    if (f !== undefined) throw f;
  }

  called(command: string) { return this.calls.filter((c) => c.command === command); }

  async deviceKeyCreate() {
    this.record('deviceKeyCreate', []);
    const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
    const name = `qv-device-${++this.keySeq}`;
    this.keys.set(name, privateKey);
    this.state.pending_key = name;
    return { public_key: publicKey.export({ type: 'spki', format: 'der' }).toString('base64'), key_storage: 'software_ksp' };
  }

  async deviceKeyCommit() {
    this.record('deviceKeyCommit', []);
    if (!this.state.pending_key) throw 'no pending device key';
    this.state.active_key = this.state.pending_key;
    this.state.pending_key = null;
    return null;
  }

  async deviceKeyForget() {
    this.record('deviceKeyForget', []);
    if (this.state.pending_key) { this.keys.delete(this.state.pending_key); this.state.pending_key = null; return null; }
    if (this.state.active_key) this.keys.delete(this.state.active_key);
    this.state.active_key = null;
    this.state.device = null;
    return null;
  }

  async deviceKeySign(message: string) {
    this.record('deviceKeySign', [message]);
    const name = this.state.pending_key ?? this.state.active_key;
    const key = name ? this.keys.get(name) : undefined;
    if (!key) throw 'this computer is not connected';
    return nodeSign('sha256', Buffer.from(message, 'utf8'), { key, dsaEncoding: 'der' }).toString('base64');
  }

  async stateSet(state: any) {
    this.record('stateSet', [state]);
    const origin = state?.api_origin;
    if (typeof origin !== 'string' || !/^https:\/\/api\.orbiline\.test$/.test(origin)) throw 'not a Quorel API origin';
    this.state.device = state;
    return null;
  }

  async stateGet() { this.record('stateGet', []); return this.state; }

  async diagLog(line: string) { this.record('diagLog', [line]); this.logLines.push(line); return null; }

  async openAuthorize(url: string) {
    this.record('openAuthorize', [url]);
    const u = new URL(url);
    if (u.protocol !== 'https:' || !['console.orbiline.test', 'api.orbiline.test', ACCOUNT_HOST].includes(u.hostname)) {
      throw 'not a Quorel sign-in address';
    }
    // The browser runs on its own; the app does not wait for it.
    setTimeout(() => { Promise.resolve(this.onAuthorize(url)).catch(() => undefined); }, 0);
    return null;
  }

  async loopbackListen() {
    this.record('loopbackListen', []);
    if (this.nativeLoopback) return this.nativeLoopback.invoke('loopback_listen');
    this.listener?.close();
    const server = createServer();
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
    this.listener = server;
    return { port: (server.address() as { port: number }).port };
  }

  /** The listener's behaviour, enough for the logic: one GET, answered with a redirect to the account host. */
  async loopbackWait(connected: string, connectFailed: string) {
    this.record('loopbackWait', [connected, connectFailed]);
    if (this.nativeLoopback) return this.nativeLoopback.invoke('loopback_wait', { connected, connectFailed });
    const server = this.listener;
    this.listener = null;
    if (!server) throw 'not listening';
    const port = (server.address() as { port: number }).port;
    return new Promise<string>((resolve, reject) => {
      const timer = setTimeout(() => { server.close(); reject('sign-in timed out'); }, 10_000);
      server.once('connection', (socket) => {
        socket.once('data', (buf) => {
          clearTimeout(timer);
          const line = buf.toString('latin1').split('\n')[0].replace(/\r$/, '');
          if (!line.startsWith('GET ')) { socket.destroy(); server.close(); reject('not a sign-in callback'); return; }
          const target = line.slice(4).split(' ')[0];
          const failed = new URL(`http://127.0.0.1${target}`).searchParams.has('error');
          socket.end(`HTTP/1.1 302 Found\r\nLocation: ${failed ? connectFailed : connected}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
          server.close();
          resolve(`http://127.0.0.1:${port}${target}`);
        });
      });
    });
  }

  async agentChannelLockState(unlocked: boolean, seconds: number) { this.record('agentChannelLockState', [unlocked, seconds]); return null; }
  async sshTerminalSession(session: string | null, seconds: number) { this.record('sshTerminalSession', [session, seconds]); return null; }
  async localFilesClose() { this.record('localFilesClose', []); return null; }
}
