// The double's download host: files that tests put there, on that host only.
import { request } from 'node:https';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { startDouble, type RunningDouble } from '../frontend/support/double';

let d: RunningDouble;
beforeAll(async () => { d = await startDouble(); });
afterAll(async () => { await d.stop(); });
beforeEach(async () => { await d.control('POST', '/reset'); });

const FEED = 'quorel-vault-windows-x86_64-latest.json';

describe('download host', () => {
  it('serves a file as put, on the download host only', async () => {
    await d.control('POST', '/downloads', { name: FEED, json: { version: '0.9.5' } });
    await d.control('POST', '/downloads', { name: 'pkg.deb', base64: Buffer.from('deb bytes').toString('base64') });
    const feed = await d.fetch(`https://download.orbiline.test/${FEED}`);
    expect(feed.status).toBe(200);
    expect(feed.headers.get('content-type')).toBe('application/json');
    expect(await feed.json()).toEqual({ version: '0.9.5' });
    const pkg = await d.fetch('https://download.orbiline.test/pkg.deb');
    expect(Buffer.from(await pkg.arrayBuffer()).toString()).toBe('deb bytes');
    expect((await d.fetch(`https://api.orbiline.test/${FEED}`)).status).toBe(404);
    expect((await d.fetch('https://download.orbiline.test/other.json')).status).toBe(404);
  });

  it('answers a chosen status, and forgets every file on reset and on delete', async () => {
    await d.control('POST', '/downloads', { name: FEED, status: 500, text: 'oops' });
    const failing = await d.fetch(`https://download.orbiline.test/${FEED}`);
    expect([failing.status, await failing.text()]).toEqual([500, 'oops']);
    await d.control('POST', '/reset');
    expect((await d.fetch(`https://download.orbiline.test/${FEED}`)).status).toBe(404);
    await d.control('POST', '/downloads', { name: FEED, text: '{}' });
    await d.control('DELETE', '/downloads');
    expect((await d.fetch(`https://download.orbiline.test/${FEED}`)).status).toBe(404);
  });

  it('refuses a name that is not one path segment', async () => {
    await expect(d.control('POST', '/downloads', { name: 'a/b', text: 'x' })).rejects.toThrow(/400/);
  });

  it('stalls a transfer after the first bytes', async () => {
    await d.control('POST', '/downloads', { name: 'slow.bin', text: 'x'.repeat(100), stall_after_bytes: 10 });
    // A raw request: the suite's fetch waits for the whole body.
    const seen = await new Promise<{ length: string | undefined; received: number; ended: boolean }>((resolve, reject) => {
      const req = request({
        host: '127.0.0.1', port: d.port, path: '/slow.bin', ca: d.caPem, servername: 'download.orbiline.test',
        headers: { Host: 'download.orbiline.test' }, agent: false,
      }, (res) => {
        let received = 0;
        let ended = false;
        res.on('data', (c: Buffer) => { received += c.length; });
        res.on('end', () => { ended = true; });
        setTimeout(() => { resolve({ length: res.headers['content-length'], received, ended }); req.destroy(); }, 500);
      });
      req.on('error', (e) => { if (!req.destroyed) reject(e); });
      req.end();
    });
    expect(seen).toEqual({ length: '100', received: 10, ended: false });
  });
});
