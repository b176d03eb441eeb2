// The test runs' opener (bin/xdg-open): sign-in addresses on the .test hosts
// go to the double's page port, or are answered headlessly for window tests.
import { execFile } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { startDouble, type RunningDouble } from '../frontend/support/double';
import { FakeNative } from '../frontend/support/fake-native';
import { runPairing } from '../../frontend/logic/pairing';

const opener = new URL('./bin/xdg-open', import.meta.url).pathname;
let d: RunningDouble;
let dir: string;
beforeAll(async () => {
  d = await startDouble();
  await d.double.startPages();
  dir = mkdtempSync(join(tmpdir(), 'qv-opener-'));
  const ca = join(dir, 'ca.pem');
  writeFileSync(ca, d.caPem);
  writeFileSync(join(dir, 'double.json'), JSON.stringify({
    port: d.port, ca, hosts: d.double.hosts, pages: `http://127.0.0.1:${d.double.pagesPort}`,
  }));
});
afterAll(async () => { await d.stop(); });
beforeEach(async () => { await d.control('POST', '/reset'); });

const run = (url: string, env: Record<string, string>) => new Promise<void>((resolve, reject) =>
  execFile(opener, [url], { env: { ...process.env, QV_DOUBLE_DIR: dir, ...env } }, (e) => (e ? reject(e) : resolve())));

describe('the browser stand-in', () => {
  it('hands sign-in addresses to the real opener on the page port, other addresses unchanged', async () => {
    const log = join(dir, 'opened.txt');
    const recorder = join(dir, 'recorder.sh');
    writeFileSync(recorder, `#!/bin/sh\necho "$1" >> ${log}\n`);
    chmodSync(recorder, 0o755);
    await run('https://account.orbiline.test/oauth/authorize?client_id=c&state=s', { QV_REAL_OPENER: recorder });
    await run('https://example.org/help', { QV_REAL_OPENER: recorder });
    await vi.waitFor(() => expect(existsSync(log) && readFileSync(log, 'utf8').trim().split('\n')).toHaveLength(2));
    expect(readFileSync(log, 'utf8').trim().split('\n').sort()).toEqual([
      `http://127.0.0.1:${d.double.pagesPort}/oauth/authorize?client_id=c&state=s`, 'https://example.org/help'].sort());
    const page = await fetch(`http://127.0.0.1:${d.double.pagesPort}/phone`);
    expect(await page.text()).toContain('Quorel Authenticator');
    expect((await fetch(`http://127.0.0.1:${d.double.pagesPort}/vidor/desktop/items`)).status).toBe(404);
  });

  it('plays the person for a whole pairing when asked to', async () => {
    const native = new FakeNative();
    native.onAuthorize = (url) => run(url, { QV_DOUBLE_BROWSER: 'auto' });
    await d.control('POST', '/settings', { auto: { decision: 'approve', after_polls: 1 } });
    const saved = await runPairing({ bridge: native as any, fetch: d.fetch, tier: d.tier, computerName: 'PC', show: () => undefined,
      sleep: () => new Promise((r) => setTimeout(r, 5)) });
    expect(saved.device_id).toMatch(/^dev_/);
  });
});
