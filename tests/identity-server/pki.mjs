// The test PKI, made with openssl: a CA and one leaf for the double's host
// names (plus 127.0.0.1 for the control API). Test builds trust this leaf
// (WebKit) or this CA (libcurl) only.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { X509Certificate } from 'node:crypto';
import { TEST_HOSTS } from './server.mjs';

const openssl = (args, cwd) => execFileSync('openssl', args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });

/** Whether the leaf in `dir` still has a day left and names every host. */
function usable(dir, hosts) {
  try {
    const cert = new X509Certificate(readFileSync(join(dir, 'leaf.pem')));
    if (Date.parse(cert.validTo) - Date.now() < 24 * 3600 * 1000) return false;
    return hosts.every((h) => cert.subjectAltName?.includes(`DNS:${h}`));
  } catch {
    return false;
  }
}

/**
 * Makes (or reuses) the CA and leaf in `dir`; answers the file paths.
 * @param {string} dir
 * @param {string[]} [hosts]
 */
export function ensurePki(dir, hosts = Object.values(TEST_HOSTS)) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const paths = { ca: join(dir, 'ca.pem'), leaf: join(dir, 'leaf.pem'), key: join(dir, 'leaf.key'), chain: join(dir, 'leaf-chain.pem') };
  if (existsSync(paths.ca) && existsSync(paths.key) && usable(dir, hosts)) return paths;
  writeFileSync(join(dir, 'ca.cnf'), [
    '[req]', 'distinguished_name=dn', 'prompt=no', 'x509_extensions=v3_ca', '[dn]', 'CN=Quorel Test CA',
    '[v3_ca]', 'basicConstraints=critical,CA:TRUE,pathlen:0', 'keyUsage=critical,keyCertSign,cRLSign',
    'subjectKeyIdentifier=hash', '',
  ].join('\n'));
  writeFileSync(join(dir, 'leaf.ext'), [
    'basicConstraints=critical,CA:FALSE', 'keyUsage=critical,digitalSignature,keyEncipherment',
    'extendedKeyUsage=serverAuth', `subjectAltName=${hosts.map((h) => `DNS:${h}`).join(',')},DNS:localhost,IP:127.0.0.1`, '',
  ].join('\n'));
  openssl(['req', '-x509', '-new', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '30', '-sha256', '-config', 'ca.cnf'], dir);
  openssl(['req', '-new', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'leaf.key', '-out', 'leaf.csr', '-subj', `/CN=${hosts[0]}`], dir);
  openssl(['x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'leaf.pem', '-days', '14', '-sha256', '-extfile', 'leaf.ext'], dir);
  writeFileSync(paths.chain, readFileSync(paths.leaf, 'utf8') + readFileSync(paths.ca, 'utf8'));
  return paths;
}
