// The control API of the tests (under /__control/): reset, failure modes,
// the requests received, settings, and the phone's answers to approvals.
import { HttpError } from '../lib/http.mjs';

/** @param {import('../lib/http.mjs').Router} r @param {any} d */
export function register(r, d) {
  const C = '/__control';
  r.post(`${C}/reset`, () => { d.reset(); return { reset: true }; });
  r.get(`${C}/requests`, (ctx) => {
    const path = ctx.query.get('path');
    return { requests: d.requests.filter((x) => !path || x.path === path || (path.endsWith('*') && x.path.startsWith(path.slice(0, -1)))) };
  });
  r.delete(`${C}/requests`, () => { d.requests.length = 0; return { cleared: true }; });
  // A failure: {method?, path ("/x" or "/x*"), times? (default 1, null = always),
  //   status, body? | raw? + content_type?, location?, delay_ms?, drop?}
  r.post(`${C}/failures`, (ctx) => {
    const f = ctx.json();
    if (!f || typeof f.path !== 'string') throw new HttpError(400, 'invalid_request', 'A failure names its path.');
    d.failures.push({ times: 1, ...f });
    return { failures: d.failures };
  });
  r.delete(`${C}/failures`, () => { d.failures.length = 0; return { failures: [] }; });
  r.post(`${C}/settings`, (ctx) => { Object.assign(d.settings, ctx.json()); return { settings: d.settings }; });
  r.get(`${C}/settings`, () => ({ settings: d.settings }));
  r.get(`${C}/approvals`, () => ({ approvals: [...d.approvals.byId.values()].map(({ details, ...a }) => ({ ...a, details })) }));
  r.post(`${C}/approvals/:id/:decision`, (ctx) => {
    const decision = ctx.params.decision;
    if (!['approve', 'decline', 'expire'].includes(decision)) throw new HttpError(400, 'invalid_decision', 'approve, decline or expire');
    const a = d.approvals.settle(ctx.params.id, decision);
    if (!a) throw new HttpError(404, 'approval_not_found', 'No such approval.');
    return { approval: { id: a.id, status: a.status } };
  });
  r.get(`${C}/devices`, () => ({
    devices: [...d.devices.values()].map(({ publicKey, ...x }) => x),
  }));
  r.get(`${C}/clients`, () => ({ clients: [...d.clients.values()] }));
  // Every access token expires now (their refresh tokens stay good): the next
  // call of a client is answered 401 and must refresh.
  r.post(`${C}/tokens/expire`, () => {
    for (const t of d.accessTokens.values()) t.expires_at = d.now() - 1;
    return { expired: d.accessTokens.size };
  });
  r.get(`${C}/auth-requests`, () => ({ requests: [...d.authRequests.values()] }));
}
