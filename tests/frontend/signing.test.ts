import { createHash, createPublicKey, generateKeyPairSync, sign, verify } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { bodyDigestHex, canonicalText, desktopSigner, deviceHeaders } from '../../frontend/logic/signing';

const EMPTY = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';
const BRACES = '44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a';

describe('canonical text', () => {
  it.each([
    ['a GET without a body hashes zero bytes', ['GET', '/vidor/desktop/items', 'dev_1', 1766059200, undefined],
      `quorel-authenticator/v1\ndesktop_request\nGET\n/vidor/desktop/items\ndev_1\n1766059200\n${EMPTY}`],
    ['a lower-case method is upper-cased', ['post', '/vidor/desktop/unlock', 'dev_1', 7, '{}'],
      `quorel-authenticator/v1\ndesktop_request\nPOST\n/vidor/desktop/unlock\ndev_1\n7\n${BRACES}`],
    ['a query stays as sent', ['GET', '/vidor/desktop/authorizations/a%2Fb?deliver=loopback', 'dev_2', 1, ''],
      `quorel-authenticator/v1\ndesktop_request\nGET\n/vidor/desktop/authorizations/a%2Fb?deliver=loopback\ndev_2\n1\n${EMPTY}`],
  ] as const)('%s', async (_n, [m, p, d, t, b], text) => {
    expect(await canonicalText(m, p, d, t, b, 'desktop_request')).toBe(text);
  });

  it('hashes the UTF-8 bytes of the body', async () => {
    // "é" is two bytes in UTF-8: c3 a9.
    expect(await bodyDigestHex('é')).toBe(createHash('sha256').update(Buffer.from([0xc3, 0xa9])).digest('hex'));
    expect(await bodyDigestHex()).toBe(EMPTY);
    expect(await bodyDigestHex('{}')).toBe(BRACES);
  });

  it.each([
    ['a device id', ['GET', '/x', 'dev\n1']], ['a path', ['GET', '/x\r', 'dev']], ['a method', ['GE\nT', '/x', 'dev']],
  ] as const)('refuses a line break in %s', async (_n, [m, p, d]) => {
    await expect(canonicalText(m, p, d, 1, '', 'desktop_request')).rejects.toThrow('a signed field cannot contain a line break');
  });
});

describe('device headers and the desktop signer', () => {
  it('signs the text at the floor of the clock’s second; a Node verifier accepts the signature', async () => {
    const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
    const signed: string[] = [];
    const bridge = { deviceKeySign: async (m: string) => { signed.push(m); return sign('sha256', Buffer.from(m), privateKey).toString('base64'); } };
    const signer = desktopSigner(bridge, 'dev_9');
    const h = await deviceHeaders(signer.sign, signer.deviceId, 'PUT', '/vidor/desktop/unlock-period', '{"choice":"1h"}', signer.purpose, () => 1766059200999);
    expect(h['X-Quorel-Device']).toBe('dev_9');
    expect(h['X-Quorel-Time']).toBe('1766059200');
    expect(signed[0].split('\n')).toHaveLength(7);
    const spki = createPublicKey({ key: publicKey.export({ type: 'spki', format: 'der' }), format: 'der', type: 'spki' });
    expect(verify('sha256', Buffer.from(signed[0]), spki, Buffer.from(h['X-Quorel-Signature'], 'base64'))).toBe(true);
  });

  it.each([
    ['MEUCIQ==', true], ['MA', true], ['MEUC+/9=', true],
    ['AEUCIQ==', false], ['MEU*IQ==', false], ['MEUCIQ===', false], ['', false], [42, false], [null, false],
  ])('answer %j is a signature: %s', async (answer, ok) => {
    const signer = desktopSigner({ deviceKeySign: async () => answer }, 'dev_1');
    if (ok) await expect(signer.sign('t')).resolves.toBe(answer);
    else await expect(signer.sign('t')).rejects.toThrow('The device key did not answer a signature.');
  });

  it('passes the native failure text on unchanged, and needs a device id', async () => {
    const signer = desktopSigner({ deviceKeySign: () => Promise.reject('this computer is not connected') }, 'dev_1');
    await expect(signer.sign('t')).rejects.toBe('this computer is not connected');
    expect(() => desktopSigner({ deviceKeySign: async () => '' }, '')).toThrow('A device id is needed to sign.');
  });
});

describe('the shared vectors of the native signer', () => {
  it('builds the same text and digest, and the native signature verifies over it', async () => {
    const { readFileSync } = await import('node:fs');
    const v = JSON.parse(readFileSync(new URL('../fixtures/vectors/vault.json', import.meta.url), 'utf8')).signed_request;
    expect(await bodyDigestHex(v.body)).toBe(v.body_digest_hex);
    expect(await bodyDigestHex('')).toBe(v.empty_body_digest_hex);
    const text = await canonicalText(v.method, v.path_and_query, v.device_id, v.time, v.body, 'desktop_request');
    expect(text).toBe(v.canonical_text);
    const key = createPublicKey({ key: Buffer.from(v.spki_b64, 'base64'), format: 'der', type: 'spki' });
    expect(verify('sha256', Buffer.from(text), key, Buffer.from(v.signature_b64, 'base64'))).toBe(true);
    const h = await deviceHeaders(async () => v.signature_b64, v.device_id, v.method, v.path_and_query, v.body, 'desktop_request', () => v.time * 1000 + 999);
    expect(h).toEqual({ 'X-Quorel-Device': v.device_id, 'X-Quorel-Time': String(v.time), 'X-Quorel-Signature': v.signature_b64 });
  });
});
