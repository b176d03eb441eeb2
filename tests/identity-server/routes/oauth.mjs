// OAuth for the desktop's pairing and the bridge's sign-in: protected-resource
// and authorization-server metadata, dynamic client registration, authorize
// with PKCE (S256) and a consent step, token, refresh and revocation.
import { createHash } from 'node:crypto';
import { HttpError, OAuthError, Reply, esc, page } from '../lib/http.mjs';
import { hex } from '../lib/state.mjs';

const b64url = (buf) => Buffer.from(buf).toString('base64url');
const PKCE_VALUE = /^[A-Za-z0-9._~-]{43,128}$/;

function isLoopbackRedirect(uri) {
  try {
    const u = new URL(uri);
    if (u.hash || u.username || u.password) return false;
    if (u.protocol === 'http:') return u.hostname === '127.0.0.1' || u.hostname === 'localhost' || u.hostname === '[::1]';
    return u.protocol === 'https:';
  } catch {
    return false;
  }
}

/** @param {import('../lib/http.mjs').Router} r @param {any} d */
export function register(r, d) {
  const resourceDoc = () => ({
    resource: `${d.origins.api}/mcp/credentials`,
    authorization_servers: [d.origins.console],
    scopes_supported: d.settings.scopes_supported,
    bearer_methods_supported: ['header'],
    resource_name: 'Orbiline credentials',
  });
  r.get('/.well-known/oauth-protected-resource/mcp/credentials', resourceDoc);
  r.get('/.well-known/oauth-protected-resource', resourceDoc);

  r.get('/.well-known/oauth-authorization-server', () => ({
    issuer: d.origins.console,
    authorization_endpoint: `${d.origins[d.settings.authorize_origin] ?? d.origins.account}/oauth/authorize`,
    token_endpoint: `${d.origins.console}/oauth/token`,
    registration_endpoint: `${d.origins.console}/oauth/register`,
    revocation_endpoint: `${d.origins.console}/oauth/revoke`,
    response_types_supported: ['code'],
    grant_types_supported: ['authorization_code', 'refresh_token'],
    code_challenge_methods_supported: ['S256'],
    token_endpoint_auth_methods_supported: ['none'],
    scopes_supported: d.settings.scopes_supported,
  }));

  r.post('/oauth/register', (ctx) => {
    let body;
    try { body = JSON.parse(ctx.text()); } catch { throw new OAuthError(400, 'invalid_client_metadata', 'The registration is not JSON.'); }
    if (!body || typeof body !== 'object' || Array.isArray(body)) throw new OAuthError(400, 'invalid_client_metadata', 'The registration is not an object.');
    const uris = body.redirect_uris;
    if (!Array.isArray(uris) || uris.length === 0 || !uris.every((u) => typeof u === 'string' && isLoopbackRedirect(u))) {
      throw new OAuthError(400, 'invalid_redirect_uri', 'Redirect addresses must be loopback http or https addresses.');
    }
    const method = body.token_endpoint_auth_method ?? 'none';
    if (method !== 'none') throw new OAuthError(400, 'invalid_client_metadata', 'Only public clients register here.');
    const client = {
      client_id: 'cli_' + hex(12),
      client_id_issued_at: Math.floor(d.now() / 1000),
      client_name: typeof body.client_name === 'string' ? body.client_name : 'Unnamed client',
      redirect_uris: uris,
      grant_types: Array.isArray(body.grant_types) ? body.grant_types : ['authorization_code'],
      response_types: ['code'],
      token_endpoint_auth_method: 'none',
    };
    d.clients.set(client.client_id, client);
    return Reply.json(client, 201);
  });

  const decide = (req, allow) => {
    d.authRequests.delete(req.id);
    const target = new URL(req.redirect_uri);
    if (allow) {
      const code = 'cod_' + hex(16);
      d.codes.set(code, { ...req, used: false, expires_at: d.now() + 600_000 });
      target.searchParams.set('code', code);
    } else {
      target.searchParams.set('error', 'access_denied');
    }
    if (req.state !== undefined) target.searchParams.set('state', req.state);
    return Reply.redirect(target.toString());
  };

  // The sign-in's answer once the window settled the request it became.
  d.finishAuthRequest = (id, allow) => {
    const req = d.authRequests.get(id);
    return req ? decide(req, allow).headers.Location : null;
  };

  const windowRequest = (req, client) => {
    const oauthRequestId = 'oreq_' + hex(8);
    const id = 'oar_' + hex(6);
    d.vault.authorizations.set(id, {
      id, status: 'pending', expires_at: new Date(d.now() + 300_000).toISOString(),
      client: { name: client.client_name, client_id: client.client_id, app: client.client_name,
        redirect_host: new URL(req.redirect_uri).host, redirect_kind: 'loopback' },
      client_class: 'local',
      items: [{ item_id: 'itm_91b2d4e8', title: 'Code review', item_type: 'login', hosts: ['review.example.net'],
        device_only: false, unavailable: false, approve_every_use: false,
        permissions: { allowed: ['see', 'use'], refused: [] }, channels: { allowed: ['http', 'browser'], refused: [] } }],
      requested_item_ids: ['itm_91b2d4e8'],
      rules: { durations: [7, 30, 90, null], network_modes: ['this', 'chosen', 'any'] },
      network: 'loopback', network_binding: 'request', where: 'device',
      oauth_request_id: oauthRequestId, oauth: req.id,
      ...(d.settings.window_request ?? {}),
    });
    return `${d.origins.account}/account/agents/authorize?oauth_request_id=${oauthRequestId}`;
  };

  r.get('/oauth/authorize', (ctx) => {
    const q = ctx.query;
    const client = d.clients.get(q.get('client_id') ?? '');
    const redirect = q.get('redirect_uri') ?? '';
    // Without a known client and its exact redirect address nothing is sent back.
    if (!client || !client.redirect_uris.includes(redirect)) {
      return Reply.html(page('Sign-in problem', '<p>This sign-in link names an unknown app or return address.</p>'), 400);
    }
    const state = q.get('state') ?? undefined;
    const fail = (error) => {
      const t = new URL(redirect);
      t.searchParams.set('error', error);
      if (state !== undefined) t.searchParams.set('state', state);
      return Reply.redirect(t.toString());
    };
    if (q.get('response_type') !== 'code') return fail('unsupported_response_type');
    const challenge = q.get('code_challenge') ?? '';
    if (q.get('code_challenge_method') !== 'S256' || !/^[A-Za-z0-9_-]{43}$/.test(challenge)) return fail('invalid_request');
    const resource = q.get('resource');
    if (resource !== null && resource !== `${d.origins.api}/mcp/credentials`) return fail('invalid_target');
    const req = {
      id: 'azr_' + hex(10), client_id: client.client_id, client_name: client.client_name, redirect_uri: redirect,
      scope: q.get('scope') ?? 'openid', resource, challenge, state,
    };
    d.authRequests.set(req.id, req);
    if (d.settings.consent === 'window') return Reply.redirect(windowRequest(req, client));
    if (d.settings.consent === 'approve') return decide(req, true);
    if (d.settings.consent === 'deny') return decide(req, false);
    return Reply.html(page('Allow access to your vault?', `
<div class="card"><p><strong>${esc(client.client_name)}</strong> asks to connect to the vault of
<strong>${esc(d.vault.person.display_name)}</strong> (${esc(d.vault.person.email)}).</p>
<p class="note">Scope: ${esc(req.scope)}</p></div>
<form method="post" action="/oauth/authorize/decision">
<input type="hidden" name="request" value="${esc(req.id)}">
<button class="primary" type="submit" name="decision" value="allow" id="allow">Allow</button>
<button type="submit" name="decision" value="deny" id="deny">Deny</button></form>`));
  });

  r.post('/oauth/authorize/decision', (ctx) => {
    const form = ctx.form();
    const req = d.authRequests.get(form.get('request') ?? '');
    if (!req) return Reply.html(page('Sign-in problem', '<p>This sign-in request is no longer open.</p>'), 400);
    return decide(req, form.get('decision') === 'allow');
  });

  const issueTokens = (client_id, scope, resource) => {
    const access = 'atk_' + hex(24);
    const refresh = 'rtk_' + hex(24);
    const expires_in = d.settings.access_token_seconds;
    d.accessTokens.set(access, { client_id, scope, resource, expires_at: d.now() + expires_in * 1000, refresh });
    d.refreshTokens.set(refresh, { client_id, scope, resource, access });
    return { access_token: access, token_type: 'Bearer', expires_in, refresh_token: refresh, scope };
  };

  r.post('/oauth/token', (ctx) => {
    const type = String(ctx.req.headers['content-type'] ?? '').split(';')[0].trim();
    if (type !== 'application/x-www-form-urlencoded') throw new OAuthError(400, 'invalid_request', 'The token request must be a form.');
    const f = ctx.form();
    const grant = f.get('grant_type');
    // A client the double no longer knows (after a reset, or one it was told
    // to forget) is refused as such, so clients can register anew.
    const clientId = f.get('client_id') ?? '';
    if (clientId !== '' && !d.clients.has(clientId)) throw new OAuthError(401, 'invalid_client', 'This app is not registered.');
    if (grant === 'authorization_code') {
      const code = d.codes.get(f.get('code') ?? '');
      if (!code || code.used || d.now() > code.expires_at) throw new OAuthError(400, 'invalid_grant', 'The code is unknown, used or expired.');
      code.used = true;
      if (f.get('client_id') !== code.client_id) throw new OAuthError(400, 'invalid_grant', 'The code was issued to another app.');
      if (f.get('redirect_uri') !== code.redirect_uri) throw new OAuthError(400, 'invalid_grant', 'The return address differs from the sign-in’s.');
      const verifier = f.get('code_verifier') ?? '';
      if (!PKCE_VALUE.test(verifier) || b64url(createHash('sha256').update(verifier, 'ascii').digest()) !== code.challenge) {
        throw new OAuthError(400, 'invalid_grant', 'The code verifier does not match the challenge.');
      }
      const resource = f.get('resource');
      if (code.resource !== null && resource !== code.resource) throw new OAuthError(400, 'invalid_target', 'The resource differs from the sign-in’s.');
      return issueTokens(code.client_id, code.scope, code.resource);
    }
    if (grant === 'refresh_token') {
      const old = d.refreshTokens.get(f.get('refresh_token') ?? '');
      if (!old || f.get('client_id') !== old.client_id) throw new OAuthError(400, 'invalid_grant', 'The refresh token is unknown.');
      d.refreshTokens.delete(f.get('refresh_token'));
      d.accessTokens.delete(old.access);
      return issueTokens(old.client_id, old.scope, old.resource);
    }
    throw new OAuthError(400, 'unsupported_grant_type', 'Only codes and refresh tokens are exchanged here.');
  });

  r.post('/oauth/revoke', (ctx) => {
    const token = ctx.form().get('token') ?? '';
    const access = d.accessTokens.get(token);
    if (access) { d.accessTokens.delete(token); d.refreshTokens.delete(access.refresh); }
    const refresh = d.refreshTokens.get(token);
    if (refresh) { d.refreshTokens.delete(token); d.accessTokens.delete(refresh.access); }
    // An unknown token is answered like a known one (RFC 7009).
    return Reply.empty(200);
  });
}

/** The access token of a bearer request, or an error in the desktop API's shape. */
export function bearer(ctx) {
  const auth = String(ctx.req.headers.authorization ?? '');
  const m = /^Bearer ([A-Za-z0-9._~+/-]+=*)$/.exec(auth);
  const token = m ? ctx.double.accessTokens.get(m[1]) : undefined;
  if (!token || ctx.double.now() > token.expires_at) throw new HttpError(401, 'invalid_token', 'The access token is missing, unknown or expired.');
  return token;
}
