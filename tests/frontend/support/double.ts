// Starts the identity-server double in-process for a test file, with the test
// PKI in a temporary folder, and a fetch that reaches it under the test
// build's host names.
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createDouble, TEST_HOSTS } from '../../identity-server/server.mjs';
import { ensurePki } from '../../identity-server/pki.mjs';
import { doubleFetch, browse } from '../../identity-server/client-fetch.mjs';
import { makeTier, type Tier } from '../../../frontend/logic/tier';

let pkiDir: string | null = null;
function pki() {
  pkiDir ??= mkdtempSync(join(tmpdir(), 'qv-double-pki-'));
  return ensurePki(pkiDir);
}

export interface RunningDouble {
  double: any;
  port: number;
  caPem: Buffer;
  /** The test CA's PEM file, for clients outside this process. */
  ca: string;
  fetch: (input: string, init?: RequestInit) => Promise<Response>;
  tier: Tier;
  control(method: string, path: string, body?: unknown): Promise<any>;
  browse(url: string, init?: RequestInit): Promise<{ url: string; response: Response }>;
  stop(): Promise<void>;
}

export async function startDouble(): Promise<RunningDouble> {
  const paths = pki();
  const double: any = createDouble({ cert: readFileSync(paths.chain), key: readFileSync(paths.key), log: () => undefined });
  await double.start();
  const fetchImpl = doubleFetch({ port: double.port, ca: readFileSync(paths.ca) });
  const base = `https://127.0.0.1:${double.port}/__control`;
  return {
    double,
    port: double.port,
    caPem: readFileSync(paths.ca),
    ca: paths.ca,
    fetch: fetchImpl,
    tier: makeTier(TEST_HOSTS),
    async control(method, path, body) {
      const res = await fetchImpl(base + path, {
        method, headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      if (res.status >= 300) throw new Error(`control ${method} ${path}: ${res.status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
    browse: (url, init) => browse(fetchImpl, url, init),
    stop: () => double.stop(),
  };
}
