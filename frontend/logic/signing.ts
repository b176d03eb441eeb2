// Device-signed requests: the seven-line text that the device key signs, and
// the three headers that carry the signature to the identity server.
export const DOMAIN_LINE = 'quorel-authenticator/v1';
export const DESKTOP_PURPOSE = 'desktop_request';

export type SignOperation = (text: string) => Promise<string>;

export interface Signer {
  deviceId: string;
  purpose: string;
  sign: SignOperation;
}

export interface DeviceHeaders {
  'X-Quorel-Device': string;
  'X-Quorel-Time': string;
  'X-Quorel-Signature': string;
}

const encoder = new TextEncoder();

function hex(bytes: ArrayBuffer): string {
  return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('');
}

/** SHA-256 of the UTF-8 bytes of the text (or of the body's bytes themselves), as 64 lowercase hex digits. */
export async function bodyDigestHex(body?: string | Uint8Array): Promise<string> {
  return hex(await crypto.subtle.digest('SHA-256', typeof body === 'string' || body === undefined ? encoder.encode(body ?? '') : (body as BufferSource)));
}

/** The seven lines joined by line feeds; a field holding a line break is refused. */
export async function canonicalText(
  method: string, path: string, deviceId: string, time: number | string, body: string | Uint8Array | undefined, purpose: string,
): Promise<string> {
  const fields = [purpose, method, path, deviceId, String(time)];
  if (fields.some((f) => /[\r\n]/.test(f))) throw new Error('a signed field cannot contain a line break');
  const upper = method.replace(/[a-z]/g, (c) => c.toUpperCase());
  return [DOMAIN_LINE, purpose, upper, path, deviceId, String(time), await bodyDigestHex(body ?? '')].join('\n');
}

/** The three device headers of one request, signed at the clock's current second. */
export async function deviceHeaders(
  sign: SignOperation, deviceId: string, method: string, path: string, body: string | Uint8Array | undefined, purpose: string,
  clock: () => number = Date.now,
): Promise<DeviceHeaders> {
  const time = Math.floor(clock() / 1000);
  const text = await canonicalText(method, path, deviceId, time, body, purpose);
  const signature = await sign(text);
  return { 'X-Quorel-Device': deviceId, 'X-Quorel-Time': String(time), 'X-Quorel-Signature': signature };
}

const BASE64 = /^[A-Za-z0-9+/]+={0,2}$/;

/** Whether a text is base64 of a DER signature (first byte 0x30). */
export function looksLikeDerSignature(answer: unknown): answer is string {
  if (typeof answer !== 'string' || !BASE64.test(answer)) return false;
  try {
    return atob(answer.slice(0, 4).padEnd(4, '=')).charCodeAt(0) === 0x30;
  } catch {
    return false;
  }
}

/** The signer of the desktop's calls: the native device key through `device_key_sign`. */
export function desktopSigner(bridge: { deviceKeySign(message: string): Promise<unknown> }, deviceId: string): Signer {
  if (typeof deviceId !== 'string' || deviceId === '') throw new Error('A device id is needed to sign.');
  return {
    deviceId,
    purpose: DESKTOP_PURPOSE,
    async sign(text: string) {
      const answer = await bridge.deviceKeySign(text);
      if (!looksLikeDerSignature(answer)) throw new Error('The device key did not answer a signature.');
      return answer;
    },
  };
}
