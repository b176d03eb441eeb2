// Pairing a computer: the pair request with the sign-in's bearer token, the
// phone's confirmation, and un-pairing.
import { HttpError } from '../lib/http.mjs';
import { readPublicKey } from '../lib/signature.mjs';
import { hex } from '../lib/state.mjs';
import { bearer } from './oauth.mjs';
import { BASE, guarded, requireObject } from './desktop-common.mjs';

/** @param {import('../lib/http.mjs').Router} r @param {any} d */
export function register(r, d) {
  r.post(`${BASE}/pair`, (ctx) => {
    bearer(ctx);
    const body = requireObject(ctx.json());
    const name = body.name;
    if (typeof name !== 'string' || name.trim() === '' || name.length > 200) {
      throw new HttpError(400, 'invalid_request', 'The computer needs a name of at most 200 characters.');
    }
    const publicKey = readPublicKey(body.public_key);
    if (!publicKey) throw new HttpError(400, 'invalid_public_key', 'The public key is not a P-256 SubjectPublicKeyInfo in base64.');
    if (body.key_storage !== 'tpm' && body.key_storage !== 'software_ksp') {
      throw new HttpError(400, 'invalid_request', '"key_storage" is "tpm" or "software_ksp".');
    }
    const device = {
      device_id: 'dev_' + hex(12), name, key_storage: body.key_storage, public_key: body.public_key, publicKey,
      confirmed: false, revoked: false, created_at: new Date(d.now()).toISOString(), last_used_at: null,
    };
    d.devices.set(device.device_id, device);
    const approval = d.approvals.create('pair', device.device_id, { name });
    return d.approvals.started(approval, { device_id: device.device_id });
  });

  r.post(`${BASE}/pair/confirm`, (ctx) => {
    const body = requireObject(ctx.json());
    if (body.approval_id === undefined) throw new HttpError(400, 'invalid_request', '"approval_id" is needed.');
    try {
      return guarded(ctx, body, 'pair', {}, {
        start: () => null,
        done: () => {
          ctx.device.confirmed = true;
          return { paired: true, device_id: ctx.device.device_id, name: ctx.device.name };
        },
      });
    } catch (e) {
      // A pairing refused or left to expire on the phone leaves no device behind.
      if (e instanceof HttpError && (e.code === 'approval_declined' || e.code === 'approval_expired')) ctx.device.revoked = true;
      throw e;
    }
  }, { signed: true, unconfirmed: true });

  r.post(`${BASE}/disconnect`, (ctx) => {
    ctx.device.revoked = true;
    for (const [id, s] of d.sessions) if (s.device_id === ctx.device.device_id) d.sessions.delete(id);
    return { disconnected: true };
  }, { signed: true });
}
