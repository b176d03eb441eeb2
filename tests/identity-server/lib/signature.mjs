// The double's own check of device-signed requests: it rebuilds the
// seven-line text from the request as received and verifies the DER ECDSA
// P-256 signature with Node's crypto, independently of the app's signer.
import { createHash, createPublicKey, verify } from 'node:crypto';
import { HttpError } from './http.mjs';

export const DOMAIN_LINE = 'quorel-authenticator/v1';
export const PURPOSE = 'desktop_request';

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

/** Strict standard base64 (with padding) to bytes, or null. */
export function strictBase64(text) {
  if (typeof text !== 'string' || text.length === 0 || !BASE64.test(text)) return null;
  return Buffer.from(text, 'base64');
}

/** The seven lines the signature covers. */
export function signedText({ method, target, deviceId, time, body }) {
  const digest = createHash('sha256').update(body).digest('hex');
  return [DOMAIN_LINE, PURPOSE, method.toUpperCase(), target, deviceId, time, digest].join('\n');
}

/** A device's public key from the 91-byte SubjectPublicKeyInfo sent at pairing, or null. */
export function readPublicKey(base64) {
  const der = strictBase64(base64);
  if (!der || der.length !== 91) return null;
  try {
    const key = createPublicKey({ key: der, format: 'der', type: 'spki' });
    if (key.asymmetricKeyType !== 'ec' || key.asymmetricKeyDetails?.namedCurve !== 'prime256v1') return null;
    return key;
  } catch {
    return null;
  }
}

function header(req, name) {
  const v = req.headers[name];
  return typeof v === 'string' ? v : undefined;
}

/**
 * Verifies the device headers of a request and answers the device.
 * @param {any} ctx       the request context (see http.mjs)
 * @param {boolean} allowUnconfirmed  a device whose pairing the phone has not confirmed yet
 */
export function verifyDeviceRequest(ctx, allowUnconfirmed) {
  const { req, double } = ctx;
  const deviceId = header(req, 'x-quorel-device');
  const time = header(req, 'x-quorel-time');
  const signature = header(req, 'x-quorel-signature');
  if (!deviceId || !time || !signature) {
    throw new HttpError(401, 'device_signature_missing', 'This request is not signed by a paired computer.');
  }
  const device = double.devices.get(deviceId);
  if (!device || device.revoked) throw new HttpError(401, 'device_unknown', 'This computer is not paired with the account.');
  if (!device.confirmed && !allowUnconfirmed) {
    throw new HttpError(403, 'device_not_confirmed', 'This computer’s pairing has not been confirmed on the phone.');
  }
  if (!/^(0|[1-9][0-9]{0,15})$/.test(time)) throw new HttpError(401, 'device_time_invalid', 'The request time is not whole seconds.');
  const skew = Math.abs(Math.floor(double.now() / 1000) - Number(time));
  if (skew > double.settings.time_skew_seconds) {
    throw new HttpError(401, 'device_time_skew', 'The computer’s clock is too far from the server’s.');
  }
  const der = strictBase64(signature);
  if (!der || der[0] !== 0x30) throw new HttpError(401, 'device_signature_invalid', 'The device signature could not be read.');
  const text = signedText({ method: req.method, target: ctx.rawTarget, deviceId, time, body: ctx.body });
  let ok = false;
  try { ok = verify('sha256', Buffer.from(text, 'utf8'), { key: device.publicKey, dsaEncoding: 'der' }, der); } catch { ok = false; }
  if (!ok) throw new HttpError(401, 'device_signature_invalid', 'The device signature does not match this request.');
  device.last_used_at = new Date(double.now()).toISOString();
  return device;
}
