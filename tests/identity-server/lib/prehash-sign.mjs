// Signing a digest as the hash it is (a prehash) with OpenSSL's pkeyutl:
// ECDSA (DER), RSASSA-PKCS1-v1_5 and RSASSA-PSS (salt as long as the hash),
// so that `openssl dgst -verify` over the original data accepts the
// signature. The double's signing keys are written once to a private
// temporary folder that goes with the process.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const HASHES = { SHA_256: ['sha256', 32], SHA_384: ['sha384', 48], SHA_512: ['sha512', 64] };

function hashOf(algorithm) {
  const hash = HASHES[/SHA_\d+$/.exec(algorithm)?.[0]];
  if (!hash) throw new Error(`no hash in the algorithm ${algorithm}`);
  return hash;
}

/** The digest length in bytes that an algorithm such as ECDSA_SHA_256 signs. */
export const digestSize = (algorithm) => hashOf(algorithm)[1];

let folder = null;
const files = new Map();
function keyFile(pem) {
  if (!folder) {
    folder = mkdtempSync(join(tmpdir(), 'qv-double-keys-'));
    process.once('exit', () => rmSync(folder, { recursive: true, force: true }));
  }
  if (!files.has(pem)) {
    const file = join(folder, `key-${files.size}.pem`);
    writeFileSync(file, pem, { mode: 0o600 });
    files.set(pem, file);
  }
  return files.get(pem);
}

/** @param {string} pem PKCS#8 private key @param {string} algorithm @param {Buffer} digest */
export function signPrehash(pem, algorithm, digest) {
  const [md, size] = hashOf(algorithm);
  if (digest.length !== size) throw new Error(`${algorithm} signs ${size}-byte digests`);
  const args = ['pkeyutl', '-sign', '-inkey', keyFile(pem), '-pkeyopt', `digest:${md}`];
  if (algorithm.startsWith('RSASSA_PSS_')) args.push('-pkeyopt', 'rsa_padding_mode:pss', '-pkeyopt', 'rsa_pss_saltlen:digest');
  else if (algorithm.startsWith('RSASSA_PKCS1_V1_5_')) args.push('-pkeyopt', 'rsa_padding_mode:pkcs1');
  const run = spawnSync('openssl', args, { input: digest });
  if (run.status !== 0) throw new Error(`openssl pkeyutl failed: ${run.stderr}`);
  return run.stdout;
}
