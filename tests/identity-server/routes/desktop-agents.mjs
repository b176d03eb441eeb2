// What agents ask of the vault: per-use approvals, OAuth authorization
// requests and their consent, grants, and SSH server access requests.
import { HttpError } from '../lib/http.mjs';
import { hex } from '../lib/state.mjs';
import { BASE, guarded, requireObject, requireSession, requireText } from './desktop-common.mjs';

/** @param {import('../lib/http.mjs').Router} r @param {any} d */
export function register(r, d) {
  const v = () => d.vault;
  const signed = { signed: true };

  r.post(`${BASE}/agent-use/approve`, (ctx) => {
    const body = requireObject(ctx.json());
    requireSession(ctx, body.session);
    const agent = requireText(body, 'agent');
    const operation = requireText(body, 'operation');
    const binding = requireText(body, 'binding');
    if (!/^[0-9a-f]{64}$/.test(binding)) throw new HttpError(400, 'invalid_binding', 'The binding is 64 lowercase hex digits.');
    return guarded(ctx, body, 'agent_use', {}, {
      start: () => d.approvals.started(d.approvals.create('agent_use', ctx.device.device_id, { agent, operation, binding })),
      done: () => ({ approved: true }),
      matches: (x) => x.binding === binding && x.agent === agent && x.operation === operation,
    });
  }, signed);

  // An authorization request as the window reads it; its consent approval settles it.
  const current = (a) => {
    if (a.status === 'pending' && Date.parse(a.expires_at) <= d.now()) a.status = 'expired';
    if (a.approval_id) {
      const ap = d.approvals.byId.get(a.approval_id);
      if (ap?.status === 'approved') { a.status = 'approved'; a.approval_id = null; }
      else if (ap?.status === 'declined') { a.status = 'denied'; a.approval_id = null; }
      // A request made from a sign-in answers it: its redirect carries the code or the refusal.
      if (a.oauth && a.status !== 'pending' && a.redirect_to === undefined) a.redirect_to = d.finishAuthRequest?.(a.oauth, a.status === 'approved') ?? undefined;
    }
    return a;
  };
  const findAuth = (id) => {
    const a = v().authorizations.get(id);
    if (!a) throw new HttpError(404, 'request_not_found', 'There is no such request.');
    return current(a);
  };
  const redirectOf = (a, error) => `http://127.0.0.1:53682/callback?${error ? 'error=access_denied' : 'code=' + hex(8)}&state=${a.id}`;

  r.get(`${BASE}/authorizations/pending`, () => ({
    requests: [...v().authorizations.values()].map(current).filter((a) => a.status === 'pending'),
  }), signed);
  r.get(`${BASE}/authorizations/:id`, (ctx) => {
    const a = findAuth(ctx.params.id);
    const deliver = ctx.query.get('deliver');
    const out = { ...a };
    if (deliver === 'loopback' && a.status === 'approved') out.redirect_to = redirectOf(a, false);
    return out;
  }, signed);
  r.post(`${BASE}/authorizations/claim`, (ctx) => {
    const body = requireObject(ctx.json());
    const want = requireText(body, 'oauth_request_id');
    const a = [...v().authorizations.values()].find((x) => x.oauth_request_id === want);
    if (!a) throw new HttpError(404, 'request_not_found', 'There is no such request.');
    return current(a);
  }, signed);
  r.post(`${BASE}/authorizations/:id/consent`, (ctx) => {
    const body = requireObject(ctx.json());
    const a = findAuth(ctx.params.id);
    if (a.status !== 'pending' || a.approval_id) throw new HttpError(409, 'request_not_pending', 'This request is no longer waiting for an answer.');
    if (!Array.isArray(body.items) || typeof body.conditions !== 'object' || body.conditions === null) {
      throw new HttpError(400, 'invalid_consent', 'A consent names its items and conditions.');
    }
    const ap = d.approvals.create('consent', ctx.device.device_id, { request_id: a.id });
    a.approval_id = ap.id;
    a.consent = body;
    return { method: 'number_match', number: ap.display_number, approval_id: ap.id, expires_at: new Date(ap.expires_at).toISOString() };
  }, signed);
  r.post(`${BASE}/authorizations/:id/deny`, (ctx) => {
    const a = findAuth(ctx.params.id);
    if (a.status !== 'pending') throw new HttpError(409, 'request_not_pending', 'This request is no longer waiting for an answer.');
    a.status = 'denied';
    if (a.oauth) a.redirect_to = d.finishAuthRequest?.(a.oauth, false) ?? undefined;
    return { redirect_to: a.redirect_to ?? redirectOf(a, true) };
  }, signed);

  r.get(`${BASE}/grants`, () => ({ one_tap_share: true, grants: v().grants }), signed);
  r.post(`${BASE}/agents/grants/:gid/items`, (ctx) => {
    const body = requireObject(ctx.json());
    const grant = v().grants.find((g) => g.id === ctx.params.gid);
    if (!grant) throw new HttpError(404, 'grant_not_found', 'There is no such grant.');
    const item = v().items.get(requireText(body, 'item_id'));
    if (!item) throw new HttpError(404, 'item_not_found', 'There is no such item in your vault.');
    if (!grant.items.some((i) => i.item_id === item.public.id)) {
      grant.items.push({ item_id: item.public.id, title: item.public.title, item_type: item.public.item_type, permissions: ['use'], channels: ['http'], hosts: [] });
    }
    return { shared: true };
  }, signed);
  r.post(`${BASE}/agents/:cid/disconnect`, (ctx) => {
    v().grants = v().grants.filter((g) => g.oauth_client_id !== ctx.params.cid);
    return { grants: v().grants };
  }, signed);

  r.post(`${BASE}/ssh/access-request`, (ctx) => {
    const body = requireObject(ctx.json());
    requireSession(ctx, body.session);
    const server = requireText(body, 'server');
    const login = requireText(body, 'login');
    const hours = body.period_hours;
    // The desktop offers 1 hour to 90 days.
    if (!Number.isInteger(hours) || hours < 1 || hours > 2160) throw new HttpError(400, 'invalid_period', 'Ask for 1 to 2160 hours.');
    // Kept in the shape the desktop reads a request in.
    const person = v().person;
    const req = { request_id: 'ssr_' + hex(6), item_id: String(body.item_id ?? ''), server, status: 'pending', period_hours: hours,
      via: 'person', requested_at: new Date(d.now()).toISOString(), expires_at: null,
      person: { user_id: person.user_id, name: person.display_name, email: person.email ?? null },
      reason: String(body.reason ?? ''), login };
    v().sshRequests.push(req);
    return { managers_told: 2, request: req };
  }, signed);
  r.post(`${BASE}/ssh/access-requests`, (ctx) => {
    requireSession(ctx, requireObject(ctx.json()).session);
    return { mine: v().sshRequests, to_decide: v().sshRequests.filter((x) => x.status === 'pending') };
  }, signed);
  r.post(`${BASE}/ssh/access-decide`, (ctx) => {
    const body = requireObject(ctx.json());
    requireSession(ctx, body.session);
    const req = v().sshRequests.find((x) => x.request_id === body.request_id);
    if (!req) throw new HttpError(404, 'request_not_found', 'There is no such request.');
    const decision = body.decision;
    if (!['approve', 'deny', 'end'].includes(decision)) throw new HttpError(400, 'invalid_decision', 'Decide approve, deny or end.');
    if (decision !== 'approve') { req.status = decision === 'deny' ? 'denied' : 'ended'; return { status: req.status }; }
    return guarded(ctx, body, 'ssh_decide', {}, {
      start: () => ({ approval_required: true, words: ['approve', req.login, req.server],
        ...d.approvals.started(d.approvals.create('ssh_decide', ctx.device.device_id, { request_id: req.request_id })) }),
      done: () => {
        req.status = 'active';
        if (Number.isInteger(body.period_hours)) req.period_hours = body.period_hours;
        req.expires_at = new Date(d.now() + req.period_hours * 3_600_000).toISOString();
        return { status: 'approved' };
      },
      matches: (x) => x.request_id === req.request_id,
    });
  }, signed);
}
