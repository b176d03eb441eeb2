// Paired computers for the suites that call the double's device-signed routes:
// a P-256 key pair registered straight in the double's state, and request
// options signed over the seven-line text as the app's signer makes it.
import { createHash, generateKeyPairSync, sign, type KeyObject } from 'node:crypto';

export interface TestDevice { id: string; key: KeyObject; publicKey: KeyObject }

/** A device paired directly in the double's state, confirmed or not. */
export function pairedDevice(double: any, confirmed = true, id = `dev_test_${Math.random().toString(16).slice(2)}`): TestDevice {
  const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  double.devices.set(id, { device_id: id, name: 'Test PC', publicKey, confirmed, revoked: false });
  return { id, key: privateKey, publicKey };
}

export interface SignOverrides {
  time?: number; skew?: number; deviceHeader?: string; text?: (t: string) => string; signature?: string;
}

/** Fetch options for a device-signed request; `target` is the path and query as sent. */
export function signedInit(dev: { id: string; key: KeyObject }, method: string, target: string, body: string,
  over: SignOverrides = {}, extraHeaders: Record<string, string> = {}) {
  const time = String(over.time ?? Math.floor(Date.now() / 1000) + (over.skew ?? 0));
  const digest = createHash('sha256').update(body).digest('hex');
  let text = ['quorel-authenticator/v1', 'desktop_request', method, target, dev.id, time, digest].join('\n');
  if (over.text) text = over.text(text);
  const signature = over.signature ?? sign('sha256', Buffer.from(text), { key: dev.key, dsaEncoding: 'der' }).toString('base64');
  const headers: Record<string, string> = {
    ...extraHeaders, 'X-Quorel-Device': over.deviceHeader ?? dev.id, 'X-Quorel-Time': time, 'X-Quorel-Signature': signature,
  };
  if (body) headers['Content-Type'] = 'application/json';
  return { method, headers, body: body || undefined };
}
