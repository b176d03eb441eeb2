// Helpers shared by the desktop API's route modules.
import { HttpError } from '../lib/http.mjs';

export const BASE = '/vidor/desktop';

/** The unlocked session of the calling device, or the refusal that asks for a new unlock. */
export function requireSession(ctx, session) {
  const d = ctx.double;
  const s = typeof session === 'string' ? d.sessions.get(session) : undefined;
  if (!s || s.device_id !== ctx.device.device_id || (s.until !== null && d.now() >= s.until)) {
    if (s && s.until !== null && d.now() >= s.until) d.sessions.delete(session);
    throw new HttpError(401, 'step_up_required', 'Unlock your vault with your phone first.');
  }
  return s;
}

export function requireObject(value, what = 'The request body') {
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw new HttpError(400, 'invalid_request', `${what} is not an object.`);
  return value;
}

export function requireText(body, key) {
  const v = body[key];
  if (typeof v !== 'string' || v === '') throw new HttpError(400, 'invalid_request', `"${key}" must be a non-empty text.`);
  return v;
}

export function findItem(ctx, id) {
  const item = ctx.double.vault.items.get(id);
  if (!item || item.trashed) throw new HttpError(404, 'item_not_found', 'There is no such item in your vault.');
  return item;
}

/**
 * Runs a call that a phone approval guards: with no approval id, `start`
 * answers; with one, the approval is polled and `done` answers once approved.
 */
export function guarded(ctx, body, kind, details, { start, done, matches }) {
  const d = ctx.double;
  const id = body.approval_id;
  if (id === undefined) return start();
  if (typeof id !== 'string') throw new HttpError(400, 'invalid_request', '"approval_id" must be a text.');
  const status = d.approvals.poll(id, ctx.device.device_id, kind, matches ?? (() => true));
  if (status === 'pending') return d.approvals.pendingAnswer(id);
  return done(d.approvals.byId.get(id));
}
