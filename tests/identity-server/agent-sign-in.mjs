// The agent tools' OAuth sign-in as a test client makes it: registration,
// authorize with PKCE (S256) through the consent step, and the code exchange.
// Suites use it to hold a bearer token for the credential resource without
// running the bridge.
import { createHash, randomBytes } from 'node:crypto';

export const API_ORIGIN = 'https://api.orbiline.test';
export const CREDENTIAL_RESOURCE = `${API_ORIGIN}/mcp/credentials`;

/**
 * @param {(url: string, init?: any) => Promise<Response>} fetchImpl  a fetch that reaches the double (doubleFetch)
 * @param {{redirect?: string, clientName?: string}} [options]
 * @returns {Promise<{client_id: string, access_token: string, refresh_token: string, expires_in: number, scope: string}>}
 */
export async function signInAgent(fetchImpl, options = {}) {
  const form = (fields) => ({
    method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams(fields).toString(),
  });
  const pr = await (await fetchImpl(`${API_ORIGIN}/.well-known/oauth-protected-resource/mcp/credentials`)).json();
  const as = await (await fetchImpl(`${pr.authorization_servers[0]}/.well-known/oauth-authorization-server`)).json();
  const redirect = options.redirect ?? 'http://127.0.0.1:8976/callback';
  const reg = await (await fetchImpl(as.registration_endpoint, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ client_name: options.clientName ?? 'Quorel Vidor on Test PC', redirect_uris: [redirect],
      grant_types: ['authorization_code', 'refresh_token'], response_types: ['code'], token_endpoint_auth_method: 'none' }),
  })).json();
  const verifier = randomBytes(32).toString('base64url');
  const challenge = createHash('sha256').update(verifier).digest('base64url');
  const state = randomBytes(16).toString('base64url');
  const q = new URLSearchParams({ response_type: 'code', client_id: reg.client_id, redirect_uri: redirect,
    scope: pr.scopes_supported.join(' '), resource: pr.resource, code_challenge: challenge, code_challenge_method: 'S256', state });
  let res = await fetchImpl(`${as.authorization_endpoint}?${q}`, { redirect: 'manual' });
  if (res.status === 200) {
    // The consent page: allow it as the person would.
    const page = await res.text();
    const id = /name="request" value="([^"]+)"/.exec(page)?.[1];
    res = await fetchImpl(new URL('/oauth/authorize/decision', as.authorization_endpoint).toString(),
      { ...form({ request: id, decision: 'allow' }), redirect: 'manual' });
  }
  const back = new URL(res.headers.get('location') ?? '');
  if (back.searchParams.get('state') !== state || !back.searchParams.get('code')) throw new Error(`sign-in refused: ${back}`);
  const tokens = await (await fetchImpl(as.token_endpoint, form({
    grant_type: 'authorization_code', code: back.searchParams.get('code'), code_verifier: verifier,
    client_id: reg.client_id, redirect_uri: redirect, resource: pr.resource,
  }))).json();
  if (!tokens.access_token) throw new Error(`token exchange failed: ${JSON.stringify(tokens)}`);
  return { client_id: reg.client_id, ...tokens };
}
