// Everything the double remembers between requests, and the approvals that
// the person's phone settles (here: the phone page or the control API).
import { randomBytes, randomInt } from 'node:crypto';
import { HttpError } from './http.mjs';
import { freshVault } from '../data/vault.mjs';

export function defaultSettings() {
  return {
    allowed_origins: ['quorel://localhost'],
    time_skew_seconds: 300,
    approval_seconds: 120,
    // Sent as is, so tests can serve values outside 1–5 or non-numbers.
    retry_after_seconds: 1,
    omit_expires_at: false,
    // null: approvals wait for the phone page or the control API. Otherwise
    // {decision: "approve"|"decline"|"expire", after_polls: n}: settled on the n-th poll.
    auto: null,
    // How the consent step of the sign-in answers: "page" shows the consent
    // page; "approve" and "deny" answer at once; "window" turns it into an
    // authorization request that the desktop window claims and answers (a
    // redirect to the account host's page naming its oauth_request_id).
    consent: 'page',
    // Which host's origin the authorization server's metadata names for
    // /oauth/authorize: "account", or "console" as a tier may serve it.
    authorize_origin: 'account',
    // Merged over the authorization request that consent "window" makes.
    window_request: null,
    scopes_supported: ['openid', 'vidor.desktop', 'credentials'],
    access_token_seconds: 3600,
    // Whether each credential use asks the phone first: "always" or "never".
    credential_approval: 'always',
    // {tool name: inputSchema}: the remote credential MCP lists these schemas
    // instead of its own (a service updated under a running agent).
    tool_schema_overrides: null,
    // The vault answer's ui_v2_desktop: whether the desktop draws its second-generation layout.
    ui_v2_desktop: false,
  };
}

export const hex = (n) => randomBytes(n).toString('hex');

export class Approvals {
  constructor(double) {
    this.double = double;
    /** @type {Map<string, any>} */
    this.byId = new Map();
  }

  /** Starts an approval on the phone; answers the record. */
  create(kind, deviceId, details = {}) {
    const now = this.double.now();
    const a = {
      id: 'apr_' + hex(12),
      kind,
      device_id: deviceId,
      details,
      display_number: randomInt(10, 100),
      status: 'pending',
      polls: 0,
      created_at: now,
      expires_at: now + this.double.settings.approval_seconds * 1000,
    };
    this.byId.set(a.id, a);
    return a;
  }

  /** The first answer of an approval start. */
  started(a, extra = {}) {
    return { approval_id: a.id, display_number: a.display_number, expires_at: new Date(a.expires_at).toISOString(), ...extra };
  }

  settle(id, decision) {
    const a = this.byId.get(id);
    if (!a) return null;
    if (a.status === 'pending') a.status = decision === 'approve' ? 'approved' : decision === 'decline' ? 'declined' : 'expired';
    return a;
  }

  pending() {
    const now = this.double.now();
    for (const a of this.byId.values()) if (a.status === 'pending' && now >= a.expires_at) a.status = 'expired';
    return [...this.byId.values()].filter((a) => a.status === 'pending');
  }

  /**
   * One poll of an approval by the device that started it. Answers "pending"
   * or "approved"; throws the refusal, the expiry or an unknown approval.
   */
  poll(id, deviceId, kind, matches = () => true) {
    const a = typeof id === 'string' ? this.byId.get(id) : undefined;
    if (!a || a.kind !== kind || a.device_id !== deviceId || !matches(a.details)) {
      throw new HttpError(404, 'approval_not_found', 'There is no such approval for this request.');
    }
    a.polls += 1;
    const auto = this.double.settings.auto;
    if (a.status === 'pending' && auto && a.polls >= (auto.after_polls ?? 1)) this.settle(a.id, auto.decision);
    if (a.status === 'pending' && this.double.now() >= a.expires_at) a.status = 'expired';
    if (a.status === 'declined') throw new HttpError(403, 'approval_declined', 'The request was declined on the phone.');
    if (a.status === 'expired') throw new HttpError(409, 'approval_expired', 'The approval expired before the phone answered.');
    return a.status;
  }

  /** The answer that asks the client to repeat its call. */
  pendingAnswer(id) {
    const a = this.byId.get(id);
    const s = this.double.settings;
    const out = { approval_pending: true, approval_id: id, retry_after_seconds: s.retry_after_seconds };
    if (!s.omit_expires_at) out.expires_at = new Date(a.expires_at).toISOString();
    return out;
  }
}

/** A fresh state of the double (also what the control API's reset makes). */
export function freshState(double) {
  return {
    clients: new Map(),
    authRequests: new Map(),
    codes: new Map(),
    accessTokens: new Map(),
    refreshTokens: new Map(),
    devices: new Map(),
    sessions: new Map(),
    vault: freshVault(),
    approvals: new Approvals(double),
    failures: [],
    requests: [],
    // Answers of the credential operations by client, path and Idempotency-Key.
    idempotency: new Map(),
    // The download host's files (the release feed and its packages), by name.
    downloads: new Map(),
  };
}
