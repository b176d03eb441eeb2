// The identity-server double for window tests: in this process, with its
// test PKI, the CONNECT proxy the web view goes through, the page port, and
// a double.json that the stand-in opener (tests/identity-server/bin) reads.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createDouble, TEST_HOSTS } from '../../identity-server/server.mjs';
import { ensurePki } from '../../identity-server/pki.mjs';
import { createConnectProxy } from '../../identity-server/connect-proxy.mjs';
import { doubleFetch } from '../../identity-server/client-fetch.mjs';

export const doubleBin = fileURLToPath(new URL('../../identity-server/bin', import.meta.url));

export async function startIdentityDouble() {
  const dir = mkdtempSync(join(tmpdir(), 'qv-e2e-double-'));
  const pki = ensurePki(join(dir, 'pki'));
  const double = createDouble({ cert: readFileSync(pki.chain), key: readFileSync(pki.key), log: () => undefined });
  await double.start();
  await double.startPages();
  const proxy = createConnectProxy({ hosts: Object.values(TEST_HOSTS), port: double.port });
  await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
  const proxyUrl = `http://127.0.0.1:${proxy.address().port}`;
  writeFileSync(join(dir, 'double.json'), JSON.stringify({
    port: double.port, ca: pki.ca, leaf: pki.leaf, hosts: TEST_HOSTS, pages: `http://127.0.0.1:${double.pagesPort}`, proxy: proxyUrl,
  }));
  return {
    double,
    fetch: doubleFetch({ port: double.port, ca: readFileSync(pki.ca) }),
    /** What the app of a test build needs to reach the double, and the stand-in browser. */
    env(browser = 'auto') {
      return {
        QUOREL_TEST_PROXY: proxyUrl,
        QUOREL_TEST_TLS_LEAF: pki.leaf,
        // The app's own HTTP client (updates, the agent tools' sign-out).
        QV_TEST_IDENTITY_ADDR: `127.0.0.1:${double.port}`,
        QV_TEST_CA_FILE: pki.ca,
        QV_DOUBLE_DIR: dir,
        QV_DOUBLE_BROWSER: browser,
        PATH: `${doubleBin}:${process.env.PATH}`,
      };
    },
    async stop() {
      proxy.close();
      await double.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
