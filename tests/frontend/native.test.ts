import { describe, expect, it } from 'vitest';
import { COMMAND_TABLE, nativeBridge, type ShellApi } from '../../frontend/logic/native';
import { readManifest } from '../../scripts/commands.mjs';
import { LocalSettings, migrateLegacyGrants } from '../../frontend/logic/settings';

function shell() {
  const invoked: [string, unknown][] = [];
  const handlers = new Map<string, (p: unknown) => void>();
  const api: ShellApi = {
    invoke: async (command, args) => { invoked.push([command, args]); return { ok: command }; },
    listen: (event, handler) => { handlers.set(event, handler); return () => handlers.delete(event); },
  };
  return { api, invoked, emit: (e: string, p: unknown) => handlers.get(e)!(p) };
}

describe('native bridge', () => {
  it('fails outside the desktop app', () => {
    expect(() => nativeBridge(undefined)).toThrow('Quorel Vidor runs inside its desktop app.');
    expect(() => nativeBridge({ invoke: async () => null } as unknown as ShellApi)).toThrow('Quorel Vidor runs inside its desktop app.');
  });

  it('has a method for every command of the manifest that the bridge carries, and sends exactly the listed arguments in order', async () => {
    expect(COMMAND_TABLE.map(([method, command]) => [method, command])).toEqual(
      readManifest().filter((e: { method?: string }) => e.method).map((e: { method: string; name: string }) => [e.method, e.name]));
    const s = shell();
    const b = nativeBridge(s.api);
    await b.loopbackWait('https://a/connected', 'https://a/connect-failed');
    await b.agentChannelLockState(true, 3600);
    await b.sshHostTrust('i', 'trust', 's');
    await b.localFilesClose();
    // A caller that leaves an argument out sends no key for it.
    await (b.clipboardCopySecret as (value: string) => Promise<unknown>)('v');
    expect(s.invoked).toEqual([
      ['loopback_wait', { connected: 'https://a/connected', connectFailed: 'https://a/connect-failed' }],
      ['agent_channel_lock_state', { unlocked: true, seconds: 3600 }],
      ['ssh_host_trust', { itemId: 'i', action: 'trust', session: 's', mode: null, pasted: null }],
      ['local_files_close', undefined],
      ['clipboard_copy_secret', { value: 'v' }],
    ]);
    expect(Object.keys(s.invoked[0][1] as object)).toEqual(['connected', 'connectFailed']);
  });

  it('asks the shell for a file’s bytes raw only through the Bytes methods', async () => {
    const asked: unknown[][] = [];
    const api: ShellApi = { invoke: async (...a) => { asked.push(a); return null; }, listen: () => undefined };
    const b = nativeBridge(api);
    await b.localFileTakeBytes('tk', 9);
    await b.localFileExportBytes('i', 'f', 9);
    await b.localFileExport('i', 'f', 9);
    expect(asked).toEqual([
      ['local_file_take', { token: 'tk', maxBytes: 9 }, { rawBytes: true }],
      ['local_file_export', { itemId: 'i', fileId: 'f', maxBytes: 9 }, { rawBytes: true }],
      ['local_file_export', { itemId: 'i', fileId: 'f', maxBytes: 9 }],
    ]);
  });

  it('passes a command’s failure text on unchanged, and reads answers through the given readers', async () => {
    const failing: ShellApi = { invoke: () => Promise.reject('not listening'), listen: () => undefined };
    await expect(nativeBridge(failing).loopbackWait('a', 'b')).rejects.toBe('not listening');
    const b = nativeBridge(shell().api, { agentTools: () => null, terminalStatus: (v) => v });
    await expect(b.agentToolsGet()).rejects.toThrow('The app’s agent tools answered in a shape this window does not read.');
    await expect(b.sshTerminalStatus()).resolves.toEqual({ ok: 'ssh_terminal_status' });
  });

  it.each([
    ['onWindow', 'window-visibility', 'true', false], ['onWindow', 'window-visibility', true, true],
    ['onFilesDropped', 'local-files-dropped', null, []], ['onAgentTap', 'agent-tap', 5, null], ['onAgentTap', 'agent-tap', 'tap 12', 'tap 12'],
    ['onAgentLocked', 'agent-channel-locked', { agent: 'Cursor' }, 'Cursor'], ['onAgentLocked', 'agent-channel-locked', null, ''],
    ['onLock', 'vidor-lock', 'sleep', 'sleep'], ['onAgentChanged', 'agent-channel-changed', { x: 1 }, undefined],
  ])('%s on %s with %j hands %j', (method, event, payload, want) => {
    const s = shell();
    const got: unknown[] = [];
    (nativeBridge(s.api) as any)[method]((v: unknown) => got.push(v));
    s.emit(event, payload);
    expect(got).toEqual([want]);
  });
});

class MapStorage {
  m = new Map<string, string>();
  getItem(k: string) { return this.m.get(k) ?? null; }
  setItem(k: string, v: string) { this.m.set(k, v); }
  removeItem(k: string) { this.m.delete(k); }
}

describe('local settings', () => {
  it.each([['45', 300], ['', 300], ['  ', 300], ['600', 600], ['0', 0], ['abc', 300], ['1e3', 300]])('stored idle %j reads %s', (stored, n) => {
    const st = new MapStorage();
    st.setItem('quorel.vidor.idle_seconds', stored);
    expect(new LocalSettings(st).idleSeconds()).toBe(n);
  });

  it('validates what it stores', () => {
    const st = new MapStorage();
    const s = new LocalSettings(st);
    expect(() => s.setIdleSeconds(45)).toThrow('Not a Lock when idle choice.');
    expect(() => s.setProfile('org:')).toThrow('Not a profile.');
    s.setProfile('org:northwind');
    s.setRequireBiometric(true);
    expect([s.profile(), s.requireBiometric()]).toEqual(['org:northwind', true]);
    st.setItem('quorel.vidor.profile', 'org:');
    expect(s.profile()).toBeUndefined();
    s.setKeepCopy('i1', true);
    s.setKeepCopy('i1', true);
    s.setKeepCopy('i2', true);
    s.setKeepCopy('i1', false);
    expect(st.getItem('quorel.vidor.keepCopies')).toBe('["i2"]');
  });

  it('absent or failing storage reads as empty and writes nothing', () => {
    const broken = { getItem: () => { throw new Error('x'); }, setItem: () => { throw new Error('x'); } };
    for (const st of [null, broken]) {
      const s = new LocalSettings(st);
      expect(s.idleSeconds()).toBe(300);
      expect(() => s.setIdleSeconds(60)).not.toThrow();
      expect(s.keepCopies()).toEqual([]);
    }
  });

  it('moves legacy grants once and keeps them when the move fails', async () => {
    const st = new MapStorage();
    st.setItem('quorel.vidor.local_grants', JSON.stringify([{ request_id: 'r', items: [] }, { request_id: 3 }]));
    const s = new LocalSettings(st);
    const failing = { agentGrantsMigrate: () => Promise.reject('store locked') };
    expect(await migrateLegacyGrants(failing, s)).toBe(false);
    expect(s.hasLegacyLocalGrants()).toBe(true);
    const moved: unknown[] = [];
    expect(await migrateLegacyGrants({ agentGrantsMigrate: async (g) => moved.push(g) }, s)).toBe(true);
    expect(moved).toEqual([[{ request_id: 'r', items: [] }]]);
    expect(s.hasLegacyLocalGrants()).toBe(false);
  });
});
