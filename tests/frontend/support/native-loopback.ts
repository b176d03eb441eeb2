// Native commands for Node suites, through the line-based command hosts
// built with the native suites (absent in a Node-only run): the loopback
// listener (tests/loopback) and the vault's stores (tests/vault).
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const buildDir = process.env.QV_BUILD_DIR ?? join(new URL('../../../', import.meta.url).pathname, 'build', 'debug');
export const loopbackHostPath = join(buildDir, 'tests', 'loopback', 'loopback_host');
export const haveNativeLoopback = existsSync(loopbackHostPath);
export const vaultHostPath = join(buildDir, 'tests', 'vault', 'history_host');
export const haveVaultHost = existsSync(vaultHostPath);

/** One command host child: a JSON call a line in, a JSON answer a line out. */
export class NativeHost {
  private child: ChildProcessWithoutNullStreams;
  private next = 1;
  private waiting = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();

  constructor(path: string) {
    this.child = spawn(path, [], { stdio: ['pipe', 'pipe', 'pipe'] });
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      const answer = JSON.parse(line);
      const w = this.waiting.get(answer.id);
      this.waiting.delete(answer.id);
      if (!w) return;
      if ('error' in answer) w.reject(answer.error);
      else w.resolve(answer.ok);
    });
  }

  invoke = (command: string, args: Record<string, unknown> = {}): Promise<any> => {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.child.stdin.write(JSON.stringify({ id, command, args }) + '\n');
    });
  };

  /** Ends the host by its own process (closing its input). */
  close(): Promise<void> {
    return new Promise((resolve) => { this.child.once('exit', () => resolve()); this.child.stdin.end(); });
  }
}

export class NativeLoopback extends NativeHost {
  constructor() { super(loopbackHostPath); }
}
