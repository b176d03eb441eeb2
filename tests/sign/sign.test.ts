// `quorel-sign` against the identity-server double, as a script would run it:
// each run signs the agent tools in through the browser (the person allows it),
// hashes the file, waits for the phone when the server asks, and writes the
// signature, which must verify outside our code (OpenSSL, Node's crypto)
// against the public key that `--list` printed.
import { spawn, spawnSync } from 'node:child_process';
import { createHash, createPublicKey, verify, type KeyObject } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { startDouble, type RunningDouble } from '../frontend/support/double';
import { SENTINEL_SECRET, SENTINEL_TOTP_SEED } from '../identity-server/data/vault.mjs';
import { executable, makeHome, type Home } from '../mcp/support/rig';

const SIGN = join(dirname(executable()), 'quorel-sign');
const EC_KEY = 'itm_519e0c11';
const RSA_KEY = 'itm_5a11ab1e';
const TOOLS_OFF = 'quorel: Agent tools are off on this computer. Turn them on in Quorel Vidor: Settings → Agent tools.\n';
const NOT_CONNECTED = 'quorel: Quorel Vidor on this computer is not connected to a Quorel account yet. Open the app and press Connect first.\n';
const MEMORY_NOTICE = "quorel: this system's key store is not wired for agent tools yet — the sign-in lasts for this run only\n";
const BROWSER_NOTICE = "quorel: sign this computer's agent tools in to Quorel — your browser opens; approve there.\n";

let d: RunningDouble;
const homes: Home[] = [];
const runs: { args: string[]; stdout: Buffer; stderr: string }[] = [];
beforeAll(async () => { d = await startDouble(); });
afterAll(async () => {
  await d?.stop();
  for (const h of homes) h.remove();
});
const home = (options?: Parameters<typeof makeHome>[1]) => { const h = makeHome(d, options); homes.push(h); return h; };
const control = (method: string, path: string, body?: unknown) => d.control(method, path, body);
const until = async <T>(what: string, look: () => T | undefined | Promise<T | undefined>, ms = 15_000): Promise<T> => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await look();
    if (v !== undefined) return v;
    if (Date.now() > end) throw new Error(`no ${what} in time`);
    await new Promise((r) => setTimeout(r, 25));
  }
};

interface Run { code: number | null; stdout: Buffer; stderr: string }
type Phone = 'approve' | 'decline' | null;

/**
 * Runs quorel-sign while playing the person: the browser sign-in is allowed
 * as soon as it opens, and the phone answers the approval once the command
 * has waited on it through at least one pending answer.
 */
async function sign(h: Home, args: string[], options: { input?: string | Buffer; phone?: Phone } = {}): Promise<Run> {
  const child = spawn(SIGN, args, { env: h.env, cwd: h.dir, stdio: ['pipe', 'pipe', 'pipe'] });
  const out: Buffer[] = [];
  let err = '';
  child.stdout.on('data', (c: Buffer) => out.push(c));
  child.stderr.on('data', (c: Buffer) => { err += c.toString('utf8'); });
  child.stdin.on('error', () => undefined);
  child.stdin.end(options.input ?? '');
  const ended = new Promise<number | null>((resolve) => child.on('close', resolve));
  let done = false;
  void ended.then(() => { done = true; });
  const opened = h.opened().length;
  const person = (async () => {
    const url = await until('browser sign-in', () => (done ? null : h.opened()[opened]));
    if (url === null) return;
    await d.browse(url);
    if (!options.phone) return;
    const id = await until('approval notice', async () => {
      if (done) return null;
      if (!/^quorel: .* \(.* · digest [0-9a-f]{8}\)$/m.test(err)) return undefined;
      // Waited on: the repeat with the approval id was answered pending at least once.
      const { requests } = await control('GET', '/requests?path=/mcp/credentials');
      const repeats = requests.filter((r: any) => r.body.includes('"approval_id"'));
      return repeats.length > 0 ? JSON.parse(repeats[0].body).params.arguments.approval_id : undefined;
    });
    if (id === null) return;
    const phone = await (await d.browse('https://account.orbiline.test/phone')).response.text();
    expect(phone).toContain(`data-approval="${id}"`);
    await d.browse(`https://account.orbiline.test/phone/${id}/${options.phone}`, { method: 'POST' });
  })();
  const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
  const code = await ended;
  clearTimeout(timer);
  await person;
  const run = { code, stdout: Buffer.concat(out), stderr: err };
  runs.push({ args, stdout: run.stdout, stderr: run.stderr });
  return run;
}

/** The key of an OpenSSH public key line (ecdsa-sha2-nistp256 or ssh-rsa). */
function fromOpenssh(line: string): KeyObject {
  const blob = Buffer.from(line.split(' ')[1], 'base64');
  const parts: Buffer[] = [];
  for (let at = 0; at < blob.length;) {
    const n = blob.readUInt32BE(at);
    parts.push(blob.subarray(at + 4, at + 4 + n));
    at += 4 + n;
  }
  const b64 = (b: Buffer) => (b[0] === 0 ? b.subarray(1) : b).toString('base64url');
  if (parts[0].toString() === 'ssh-rsa') return createPublicKey({ key: { kty: 'RSA', e: b64(parts[1]), n: b64(parts[2]) }, format: 'jwk' });
  const point = parts[2];
  return createPublicKey({ key: { kty: 'EC', crv: 'P-256', x: point.subarray(1, 33).toString('base64url'), y: point.subarray(33).toString('base64url') }, format: 'jwk' });
}

/** `openssl dgst -verify` of a DER or PKCS#1 signature over the file. */
function opensslVerifies(dir: string, key: KeyObject, file: string, signature: Buffer, options: string[]): boolean {
  const pub = join(dir, 'pub.pem');
  const sig = join(dir, 'sig.bin');
  writeFileSync(pub, key.export({ format: 'pem', type: 'spki' }));
  writeFileSync(sig, signature);
  const run = spawnSync('openssl', ['dgst', ...options, '-verify', pub, '-signature', sig, file], { encoding: 'utf8' });
  return run.status === 0 && run.stdout.trim() === 'Verified OK';
}

const signs = existsSync(SIGN);

describe.skipIf(!signs)('the gate before the signing command line', () => {
  it.each([
    ['an unpaired computer', { paired: false, agentTools: true }, NOT_CONNECTED],
    ['an unpaired computer with agent tools off', { paired: false, agentTools: false }, TOOLS_OFF],
    ['agent tools off', { agentTools: false }, TOOLS_OFF],
  ])('exits 78 on %s, before reading anything', async (_n, options, message) => {
    const h = home(options);
    const run = await sign(h, ['--key', EC_KEY, '--alg', 'ECDSA_SHA_256', '-'], { input: 'data' });
    expect({ code: run.code, stdout: run.stdout.toString(), stderr: run.stderr }).toEqual({ code: 78, stdout: '', stderr: message });
    expect(h.opened()).toEqual([]);
  });
});

describe.skipIf(!signs)('signing through the double', () => {
  let h: Home;
  let file: string;
  let keys: Record<string, KeyObject>;

  beforeAll(async () => {
    await control('POST', '/reset');
    h = home();
    file = join(h.dir, 'work', 'release-1.2.tar');
    mkdirSync(dirname(file));
    writeFileSync(file, Buffer.concat([Buffer.from('a release of the suite\n'), Buffer.alloc(3 * 1024 * 1024 + 5, 7)]));
  });
  beforeEach(async () => {
    await control('POST', '/settings', { consent: 'approve', credential_approval: 'never' });
    await control('DELETE', '/requests');
  });

  it('lists the signing keys with their algorithms, grant and public key', async () => {
    const run = await sign(h, ['--list']);
    expect(run.code).toBe(0);
    expect(run.stderr).toMatch(new RegExp(`^${MEMORY_NOTICE}${BROWSER_NOTICE}quorel: https://account\\.orbiline\\.test/oauth/authorize\\?\\S+\\n$`));
    const lines = run.stdout.toString('utf8').split('\n');
    expect(lines.pop()).toBe('');
    expect(lines.filter((_l, i) => i % 2 === 0)).toEqual([
      `${EC_KEY}\tRelease signing key\tec_p256\tECDSA_SHA_256\tgranted`,
      `${RSA_KEY}\tFirmware signing key\trsa_2048\tRSASSA_PKCS1_V1_5_SHA_256,RSASSA_PSS_SHA_256,RSASSA_PKCS1_V1_5_SHA_512,RSASSA_PSS_SHA_512\tgranted`,
    ]);
    expect(lines[1]).toMatch(/^ecdsa-sha2-nistp256 AAAA\S+ release-signing-key$/);
    expect(lines[3]).toMatch(/^ssh-rsa AAAA\S+ firmware-signing-key$/);
    keys = { [EC_KEY]: fromOpenssh(lines[1]), [RSA_KEY]: fromOpenssh(lines[3]) };
  });

  it('signs the file in each format, and every signature verifies over the file', async () => {
    const data = readFileSync(file);
    const asked: string[] = [];
    for (const format of ['base64', 'hex', 'der', 'raw']) {
      const run = await sign(h, ['--key', EC_KEY, '--alg', 'ECDSA_SHA_256', `--format=${format}`, file]);
      expect([run.code, run.stderr.includes('quorel-sign:')], format).toEqual([0, false]);
      const out = run.stdout;
      let der: Buffer;
      if (format === 'base64') { expect(out.toString()).toMatch(/^[A-Za-z0-9+/]+=*\n$/); der = Buffer.from(out.toString(), 'base64'); }
      else if (format === 'hex') { expect(out.toString()).toMatch(/^[0-9a-f]+\n$/); der = Buffer.from(out.toString().trim(), 'hex'); }
      else if (format === 'der') { expect(out[0]).toBe(0x30); der = out; }
      else {
        expect(out.length).toBe(64);
        expect(verify('sha256', data, { key: keys[EC_KEY], dsaEncoding: 'ieee-p1363' }, out)).toBe(true);
        continue;
      }
      expect(opensslVerifies(h.dir, keys[EC_KEY], file, der, ['-sha256']), format).toBe(true);
      const { requests } = await control('GET', '/requests?path=/mcp/credentials');
      asked.push(...requests.map((r: any) => JSON.parse(r.body).params.arguments));
    }
    // The server saw the file's digest and its name as the label, never the file.
    const digest = createHash('sha256').update(data).digest('hex');
    expect(asked).toContainEqual({ item_id: EC_KEY, algorithm: 'ECDSA_SHA_256', digests: [digest], label: 'release-1.2.tar' });
  });

  it.each([
    ['RSASSA_PKCS1_V1_5_SHA_256', ['-sha256']],
    ['RSASSA_PSS_SHA_512', ['-sha512', '-sigopt', 'rsa_padding_mode:pss']],
  ])('signs standard input with the RSA key as %s, written to --out', async (alg, options) => {
    const data = Buffer.from('firmware image\n'.repeat(1000));
    const out = join(h.dir, `fw-${alg}.sig`);
    writeFileSync(out, 'an older, longer signature file'.repeat(100));
    const run = await sign(h, ['--key', RSA_KEY, '--alg', alg, '--label', 'firmware 7', '--format', 'raw', '--out', out, '-'], { input: data });
    expect([run.code, run.stdout.length]).toEqual([0, 0]);
    const signature = readFileSync(out);
    expect(signature.length).toBe(256);
    const input = join(h.dir, 'fw.bin');
    writeFileSync(input, data);
    expect(opensslVerifies(h.dir, keys[RSA_KEY], input, signature, options)).toBe(true);
  });

  it('waits on the phone: pending, then approved there', async () => {
    await control('POST', '/settings', { credential_approval: 'always' });
    const given = join(h.dir, 'nightly.bin');
    writeFileSync(given, 'the nightly build\n');
    const digest = createHash('sha256').update(readFileSync(given)).digest('hex');
    const run = await sign(h, ['--key', EC_KEY, '--alg', 'ECDSA_SHA_256', '--digest', digest.toUpperCase(), '--label', 'nightly build'], { phone: 'approve' });
    expect(run.code).toBe(0);
    const { approvals } = await control('GET', '/approvals');
    const a = approvals.find((x: any) => x.kind === 'credential_sign');
    expect(run.stderr).toContain(`\nquorel: Tap ${a.display_number} on your Quorel Authenticator. (nightly build · digest ${digest.slice(0, 8)})\n`);
    const signature = Buffer.from(run.stdout.toString(), 'base64');
    const pending = (await control('GET', '/requests?path=/mcp/credentials')).requests
      .filter((r: any) => r.body.includes('"approval_id"')).length;
    expect(pending).toBeGreaterThanOrEqual(2);
    expect(opensslVerifies(h.dir, keys[EC_KEY], given, signature, ['-sha256'])).toBe(true);
  });

  it('exits 1 with the server\'s words when the person declines', async () => {
    await control('POST', '/settings', { credential_approval: 'always' });
    const run = await sign(h, ['--key', EC_KEY, '--alg', 'ECDSA_SHA_256', file], { phone: 'decline' });
    expect(run.code).toBe(1);
    expect(run.stdout.length).toBe(0);
    expect(run.stderr).toMatch(/\nquorel-sign: approval_declined: .+\n$/);
  });

  it('exits 1 when --out names a folder, after the signing', async () => {
    const folder = join(h.dir, 'signatures');
    mkdirSync(folder);
    const run = await sign(h, ['--key', EC_KEY, '--alg', 'ECDSA_SHA_256', '--out', folder, file]);
    expect(run.code).toBe(1);
    expect(run.stderr.endsWith(`\nquorel-sign: ${folder} could not be written (IsADirectory)\n`)).toBe(true);
    expect(readdirSync(folder)).toEqual([]);
  });
});

describe('what every quorel-sign run wrote', () => {
  it('never carries the vault’s sentinel secret, on its streams or in the files it left', () => {
    expect(runs.length).toBeGreaterThan(0);
    const left = homes.filter((h) => existsSync(h.dir)).flatMap((h) => readdirSync(h.dir, { recursive: true, withFileTypes: true })
      .filter((e) => e.isFile()).map((e) => join(e.parentPath ?? (e as any).path, e.name)));
    const texts = [...runs.flatMap((r) => [r.stdout.toString('latin1'), r.stderr]), ...left.map((f) => readFileSync(f, 'latin1'))];
    for (const t of texts) {
      expect(t).not.toContain(SENTINEL_SECRET);
      expect(t).not.toContain(SENTINEL_TOTP_SEED);
    }
  });
});
