// The double's own behaviour: its independent signature check, CORS, OAuth
// with PKCE, the phone page and the control API.
import { createHash } from 'node:crypto';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { startDouble, type RunningDouble } from '../frontend/support/double';
import { pairedDevice as paired, signedInit } from './support/devices';

let d: RunningDouble;
beforeAll(async () => { d = await startDouble(); });
afterAll(async () => { await d.stop(); });
beforeEach(async () => { await d.control('POST', '/reset'); });

const API = 'https://api.orbiline.test';

const pairedDevice = (confirmed = true) => paired(d.double, confirmed);

async function detail(res: Response) { return (await res.json()).detail; }

describe('device signatures', () => {
  it('accepts a good signature, also at 300 s off, and over a query kept as sent', async () => {
    const dev = pairedDevice();
    expect((await d.fetch(`${API}/vidor/desktop/items`, signedInit(dev, 'GET', '/vidor/desktop/items', ''))).status).toBe(200);
    expect((await d.fetch(`${API}/vidor/desktop/items`, signedInit(dev, 'GET', '/vidor/desktop/items', '', { skew: -299 }))).status).toBe(200);
    const t = '/vidor/desktop/share-history?scope=personal&limit=200';
    expect((await d.fetch(API + t, signedInit(dev, 'GET', t, ''))).status).toBe(200);
  });

  it.each([
    ['a time 301 s behind', { skew: -301 }, 'device_time_skew'],
    ['a time 301 s ahead', { skew: 302 }, 'device_time_skew'],
    ['a signature over another text', { text: (t: string) => t.replace('POST', 'PUT') }, 'device_signature_invalid'],
    ['a signature that is not base64', { signature: 'MEU*' }, 'device_signature_invalid'],
    ['a raw r‖s signature', { signature: Buffer.alloc(64, 1).toString('base64') }, 'device_signature_invalid'],
    ['an unknown device', { deviceHeader: 'dev_nobody' }, 'device_unknown'],
  ])('refuses %s', async (_n, over, code) => {
    const dev = pairedDevice();
    const res = await d.fetch(`${API}/vidor/desktop/lock`, signedInit(dev, 'POST', '/vidor/desktop/lock', '{"session":"x"}', over));
    expect(res.status).toBe(401);
    expect(await detail(res)).toMatchObject({ code });
  });

  it('refuses a body changed after signing, a target changed after signing, and another device’s key', async () => {
    const dev = pairedDevice();
    const other = pairedDevice();
    const init = signedInit(dev, 'POST', '/vidor/desktop/lock', '{"session":"x"}');
    expect((await d.fetch(`${API}/vidor/desktop/lock`, { ...init, body: '{"session":"y"}' })).status).toBe(401);
    expect((await d.fetch(`${API}/vidor/desktop/lock?x=1`, init)).status).toBe(401);
    const wrongKey = signedInit({ id: dev.id, key: other.key }, 'POST', '/vidor/desktop/lock', '{}');
    expect(await detail(await d.fetch(`${API}/vidor/desktop/lock`, wrongKey))).toMatchObject({ code: 'device_signature_invalid' });
  });

  it('refuses a signed JSON body sent without its content type', async () => {
    const dev = pairedDevice();
    const init = signedInit(dev, 'POST', '/vidor/desktop/lock', '{"session":"x"}');
    delete (init.headers as Record<string, string>)['Content-Type'];
    const res = await d.fetch(`${API}/vidor/desktop/lock`, init);
    expect([res.status, (await detail(res)).code]).toEqual([415, 'unsupported_media_type']);
  });

  it('refuses unsigned calls, and an unconfirmed device everywhere but the pairing confirmation', async () => {
    expect(await detail(await d.fetch(`${API}/vidor/desktop/items`, {}))).toMatchObject({ code: 'device_signature_missing' });
    const dev = pairedDevice(false);
    const res = await d.fetch(`${API}/vidor/desktop/items`, signedInit(dev, 'GET', '/vidor/desktop/items', ''));
    expect([res.status, (await detail(res)).code]).toEqual([403, 'device_not_confirmed']);
    const confirm = await d.fetch(`${API}/vidor/desktop/pair/confirm`, signedInit(dev, 'POST', '/vidor/desktop/pair/confirm', '{"approval_id":"nope"}'));
    expect((await detail(confirm)).code).toBe('approval_not_found');
  });
});

describe('the shared vectors of the native signer', () => {
  it('the double accepts the native signer’s known request, and refuses it a second later than 300 s', async () => {
    const { readFileSync } = await import('node:fs');
    const { createPublicKey } = await import('node:crypto');
    const v = JSON.parse(readFileSync(new URL('../fixtures/vectors/vault.json', import.meta.url), 'utf8')).signed_request;
    d.double.devices.set(v.device_id, { device_id: v.device_id, name: 'V', confirmed: true, revoked: false,
      publicKey: createPublicKey({ key: Buffer.from(v.spki_b64, 'base64'), format: 'der', type: 'spki' }) });
    const init = { method: v.method, body: v.body, headers: { 'Content-Type': 'application/json',
      'X-Quorel-Device': v.device_id, 'X-Quorel-Time': String(v.time), 'X-Quorel-Signature': v.signature_b64 } };
    const realNow = d.double.now;
    try {
      d.double.now = () => (v.time + 300) * 1000;
      // Past the signature check, the route itself asks for an unlock.
      expect(await detail(await d.fetch(v.url, init))).toMatchObject({ code: 'step_up_required' });
      d.double.now = () => (v.time + 301) * 1000;
      expect(await detail(await d.fetch(v.url, init))).toMatchObject({ code: 'device_time_skew' });
    } finally {
      d.double.now = realNow;
    }
  });
});

describe('CORS for the app’s page', () => {
  it.each([
    ['quorel://localhost', 204, 'quorel://localhost'], ['https://evil.test', 403, null], ['null', 403, null],
  ])('a preflight from %s', async (origin, status, allow) => {
    const res = await d.fetch(`${API}/vidor/desktop/unlock`, { method: 'OPTIONS', headers: {
      Origin: origin, 'Access-Control-Request-Method': 'POST',
      'Access-Control-Request-Headers': 'content-type,x-quorel-device,x-quorel-signature,x-quorel-time' } });
    expect(res.status).toBe(status);
    expect(res.headers.get('access-control-allow-origin')).toBe(allow);
    if (allow) expect(res.headers.get('access-control-allow-headers')).toMatch(/X-Quorel-Signature/);
  });

  it('answers the app’s requests with its origin, and native clients without one', async () => {
    const a = await d.fetch(`${API}/vidor/desktop/items`, { headers: { Origin: 'quorel://localhost' } });
    expect(a.headers.get('access-control-allow-origin')).toBe('quorel://localhost');
    expect(a.headers.get('vary')).toBe('Origin');
    const b = await d.fetch(`${API}/vidor/desktop/items`, {});
    expect(b.headers.get('access-control-allow-origin')).toBeNull();
  });
});

describe('OAuth', () => {
  async function codeFor(verifier: string, redirect = 'http://127.0.0.1:5555/callback') {
    const reg = await (await d.fetch('https://console.orbiline.test/oauth/register', { method: 'POST',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ redirect_uris: [redirect], token_endpoint_auth_method: 'none' }) })).json();
    await d.control('POST', '/settings', { consent: 'approve' });
    const challenge = createHash('sha256').update(verifier).digest('base64url');
    const q = new URLSearchParams({ response_type: 'code', client_id: reg.client_id, redirect_uri: redirect, scope: 'openid',
      resource: `${API}/mcp/credentials`, code_challenge: challenge, code_challenge_method: 'S256', state: 'st' });
    const res = await d.fetch(`https://account.orbiline.test/oauth/authorize?${q}`, { redirect: 'manual' });
    const location = new URL(res.headers.get('location')!);
    return { client: reg.client_id as string, code: location.searchParams.get('code')!, state: location.searchParams.get('state'), redirect };
  }
  const token = (form: Record<string, string>) => d.fetch('https://console.orbiline.test/oauth/token', { method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams(form).toString() });

  it('exchanges a code once, with the right verifier, then refreshes and revokes', async () => {
    const verifier = 'v'.repeat(43);
    const c = await codeFor(verifier);
    expect(c.state).toBe('st');
    const form = { grant_type: 'authorization_code', code: c.code, code_verifier: verifier, client_id: c.client, redirect_uri: c.redirect, resource: `${API}/mcp/credentials` };
    const t = await (await token(form)).json();
    expect(t).toMatchObject({ token_type: 'Bearer', expires_in: 3600 });
    expect(await (await token(form)).json()).toMatchObject({ error: 'invalid_grant' });
    const r = await (await token({ grant_type: 'refresh_token', refresh_token: t.refresh_token, client_id: c.client })).json();
    expect(r.access_token).not.toBe(t.access_token);
    expect((await d.fetch('https://console.orbiline.test/oauth/revoke', { method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: `token=${r.refresh_token}` })).status).toBe(200);
    expect((await token({ grant_type: 'refresh_token', refresh_token: r.refresh_token, client_id: c.client })).status).toBe(400);
  });

  it.each([
    ['a wrong verifier', { code_verifier: 'w'.repeat(43) }, 'invalid_grant'],
    ['another return address', { redirect_uri: 'http://127.0.0.1:1/callback' }, 'invalid_grant'],
    ['another resource', { resource: 'https://console.orbiline.test/x' }, 'invalid_target'],
  ])('refuses %s', async (_n, change, error) => {
    const verifier = 'v'.repeat(43);
    const c = await codeFor(verifier);
    const res = await token({ grant_type: 'authorization_code', code: c.code, code_verifier: verifier, client_id: c.client,
      redirect_uri: c.redirect, resource: `${API}/mcp/credentials`, ...change });
    expect(res.status).toBe(400);
    expect((await res.json()).error).toBe(error);
  });

  it('refuses a plain PKCE method and unknown clients without redirecting to them', async () => {
    const res = await d.fetch('https://account.orbiline.test/oauth/authorize?client_id=nobody&redirect_uri=https%3A%2F%2Fevil.test', { redirect: 'manual' });
    expect(res.status).toBe(400);
    const c = await (await d.fetch('https://console.orbiline.test/oauth/register', { method: 'POST', body: JSON.stringify({ redirect_uris: ['http://127.0.0.1:9/callback'] }) })).json();
    const plain = await d.fetch(`https://account.orbiline.test/oauth/authorize?response_type=code&client_id=${c.client_id}&redirect_uri=${encodeURIComponent('http://127.0.0.1:9/callback')}&code_challenge=abc&code_challenge_method=plain&state=s`, { redirect: 'manual' });
    expect(new URL(plain.headers.get('location')!).searchParams.get('error')).toBe('invalid_request');
  });
});

describe('the phone page and the control API', () => {
  it('lists a pending approval with its number and settles it from the page', async () => {
    const dev = pairedDevice();
    const start = await (await d.fetch(`${API}/vidor/desktop/unlock`, signedInit(dev, 'POST', '/vidor/desktop/unlock', '{}'))).json();
    const page = await (await d.fetch(`https://127.0.0.1:${d.port}/phone`, {})).text();
    expect(page).toContain(`>${start.display_number}</p>`);
    expect(page).toContain('Approve');
    await d.fetch(`https://127.0.0.1:${d.port}/phone/${start.approval_id}/approve`, { method: 'POST', redirect: 'manual' });
    const body = JSON.stringify({ approval_id: start.approval_id });
    const done = await (await d.fetch(`${API}/vidor/desktop/unlock`, signedInit(dev, 'POST', '/vidor/desktop/unlock', body))).json();
    expect(done).toMatchObject({ window_seconds: 900, unlock_period: { effective: '15m' } });
    expect(done.session).toMatch(/^ses_/);
  });

  it('serves the pending answer as set: retry value as given, expires_at left out on request', async () => {
    const dev = pairedDevice();
    await d.control('POST', '/settings', { retry_after_seconds: 30, omit_expires_at: true });
    const start = await (await d.fetch(`${API}/vidor/desktop/unlock`, signedInit(dev, 'POST', '/vidor/desktop/unlock', '{}'))).json();
    const body = JSON.stringify({ approval_id: start.approval_id });
    const again = await (await d.fetch(`${API}/vidor/desktop/unlock`, signedInit(dev, 'POST', '/vidor/desktop/unlock', body))).json();
    expect(again).toEqual({ approval_pending: true, approval_id: start.approval_id, retry_after_seconds: 30 });
    await d.control('POST', `/approvals/${start.approval_id}/expire`);
    const res = await d.fetch(`${API}/vidor/desktop/unlock`, signedInit(dev, 'POST', '/vidor/desktop/unlock', body));
    expect([res.status, (await detail(res)).code]).toEqual([409, 'approval_expired']);
  });

  it('applies a failure mode the given number of times, and records requests', async () => {
    await d.control('POST', '/failures', { path: '/.well-known/*', status: 503, raw: 'busy', times: 2 });
    const url = `${API}/.well-known/oauth-protected-resource/mcp/credentials`;
    expect([(await d.fetch(url, {})).status, (await d.fetch(url, {})).status, (await d.fetch(url, {})).status]).toEqual([503, 503, 200]);
    await d.control('POST', '/failures', { path: '/.well-known/oauth-authorization-server', drop: true });
    await expect(d.fetch('https://console.orbiline.test/.well-known/oauth-authorization-server', {})).rejects.toThrow('fetch failed');
    const { requests } = await d.control('GET', '/requests?path=/.well-known/*');
    expect(requests.map((r: any) => r.status)).toEqual([503, 503, 200, -1]);
  });
});
