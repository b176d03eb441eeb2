// The double's credential resource: bearer checks, the remote credential MCP
// with its approvals and withdrawals, the device-signed credential operations
// with idempotency keys, and the sentinel secret that only a release hands out.
import { createHash, createPublicKey, randomBytes, verify } from 'node:crypto';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { startDouble, type RunningDouble } from '../frontend/support/double';
import { pairedDevice, signedInit, type TestDevice } from './support/devices';
import { signInAgent, CREDENTIAL_RESOURCE } from './agent-sign-in.mjs';
import { SENTINEL_SECRET, SENTINEL_TOTP_SEED } from './data/vault.mjs';
import { totp } from './routes/desktop-vault.mjs';

let d: RunningDouble;
let token: string;
beforeAll(async () => { d = await startDouble(); });
afterAll(async () => { await d.stop(); });
beforeEach(async () => {
  await d.control('POST', '/reset');
  token = (await signInAgent(d.fetch)).access_token;
});

const SENTINEL_ITEM = 'itm_5e471e11';
const SIGNING_KEY = 'itm_519e0c11';
// The digest of a release, which the key signs as a prehash: the signature verifies over the release itself.
const RELEASE = Buffer.from('release 1.2 of the suite\n');
const DIGEST = createHash('sha256').update(RELEASE).digest('hex');

let rpcId = 0;
async function rpc(method: string, params?: unknown, headers: Record<string, string> = {}) {
  const body: any = { jsonrpc: '2.0', id: ++rpcId, method };
  if (params !== undefined) body.params = params;
  const res = await d.fetch(CREDENTIAL_RESOURCE, {
    method: 'POST', body: JSON.stringify(body),
    headers: { Accept: 'application/json', 'Content-Type': 'application/json', Authorization: `Bearer ${token}`, 'MCP-Protocol-Version': '2025-06-18', ...headers },
  });
  return { status: res.status, text: await res.text(), headers: res.headers };
}
async function call(name: string, args: Record<string, unknown>) {
  const r = await rpc('tools/call', { name, arguments: args });
  expect(r.status).toBe(200);
  return JSON.parse(r.text).result;
}
const approve = (id: string, decision = 'approve') => d.control('POST', `/approvals/${id}/${decision}`);
const idem = () => randomBytes(16).toString('hex');

describe('the bearer token of the credential resource', () => {
  it.each([
    ['no token', null],
    ['an unknown token', 'atk_nobody'],
  ])('refuses %s with a challenge that names the resource metadata', async (_n, value) => {
    const res = await d.fetch(CREDENTIAL_RESOURCE, { method: 'POST', body: '{}', headers: value ? { Authorization: `Bearer ${value}` } : {} });
    expect(res.status).toBe(401);
    expect(res.headers.get('www-authenticate')).toBe('Bearer resource_metadata="https://api.orbiline.test/.well-known/oauth-protected-resource/mcp/credentials"');
    expect((await res.json()).detail.code).toBe('invalid_token');
  });

  it('refuses an expired token until it is refreshed, and a refresh by a forgotten client as invalid_client', async () => {
    const agent = await signInAgent(d.fetch);
    token = agent.access_token;
    await d.control('POST', '/tokens/expire');
    expect((await rpc('ping')).status).toBe(401);
    const form = (fields: Record<string, string>) => ({ method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams(fields).toString() });
    const fresh = await (await d.fetch('https://console.orbiline.test/oauth/token', form({
      grant_type: 'refresh_token', refresh_token: agent.refresh_token, client_id: agent.client_id, resource: CREDENTIAL_RESOURCE,
    }))).json();
    token = fresh.access_token;
    expect((await rpc('ping')).status).toBe(200);
    d.double.clients.delete(agent.client_id);
    const refused = await d.fetch('https://console.orbiline.test/oauth/token', form({ grant_type: 'refresh_token', refresh_token: fresh.refresh_token, client_id: agent.client_id }));
    expect([refused.status, (await refused.json()).error]).toEqual([401, 'invalid_client']);
  });
});

describe('the remote credential MCP', () => {
  it('answers initialize with the version asked for, lists its tools, and refuses versions and methods it does not know', async () => {
    const init = JSON.parse((await rpc('initialize', { protocolVersion: '2025-03-26' })).text);
    expect(init.result.protocolVersion).toBe('2025-03-26');
    const names = JSON.parse((await rpc('tools/list')).text).result.tools.map((t: any) => t.name);
    expect(names).toEqual(['list_credentials', 'describe_credential', 'sign_digest', 'withdraw_approval']);
    expect((await rpc('ping', undefined, { 'MCP-Protocol-Version': '1999-01-01' })).status).toBe(400);
    expect(JSON.parse((await rpc('resources/list')).text).error).toEqual({ code: -32601, message: 'Method not found' });
    expect(JSON.parse((await rpc('tools/call', { name: 'nope' })).text).error.code).toBe(-32602);
    const note = await d.fetch(CREDENTIAL_RESOURCE, { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: '{"jsonrpc":"2.0","method":"notifications/initialized"}' });
    expect(note.status).toBe(202);
  });

  it('describes and lists credentials without any secret value', async () => {
    const texts = [
      (await rpc('tools/call', { name: 'list_credentials', arguments: {} })).text,
      (await rpc('tools/call', { name: 'describe_credential', arguments: { item_id: SENTINEL_ITEM } })).text,
    ];
    expect(JSON.parse(texts[1]).result.structuredContent).toMatchObject({ item_id: SENTINEL_ITEM, hosts: ['login.example.com'], fields_set: ['password', 'totp'] });
    for (const t of texts) {
      expect(t).not.toContain(SENTINEL_SECRET);
      expect(t).not.toContain(SENTINEL_TOTP_SEED);
    }
  });

  it('signs only after the phone approves, once per approval', async () => {
    const args = { item_id: SIGNING_KEY, algorithm: 'ECDSA_SHA_256', digests: [DIGEST], label: 'release 1.2' };
    const first = (await call('sign_digest', args)).structuredContent;
    expect(first).toMatchObject({ approval_required: true, show: `Tap ${first.display_number} on your Quorel Authenticator.` });
    expect((await call('sign_digest', { ...args, approval_id: first.approval_id })).structuredContent).toMatchObject({ approval_pending: true });
    await approve(first.approval_id);
    const signed = (await call('sign_digest', { ...args, approval_id: first.approval_id })).structuredContent;
    const spki = (await call('list_credentials', { type: 'signing_key' })).structuredContent.items[0].public_key_spki;
    const key = createPublicKey({ key: Buffer.from(spki, 'base64'), format: 'der', type: 'spki' });
    expect(verify('sha256', RELEASE, { key, dsaEncoding: 'der' }, Buffer.from(signed.signatures[0].signature, 'base64'))).toBe(true);
    const again = await call('sign_digest', { ...args, approval_id: first.approval_id });
    expect([again.isError, again.content[0].text]).toEqual([true, 'approval_used: This approval was used already; ask for a new one.']);
    const other = await call('sign_digest', { ...args, label: 'another', approval_id: first.approval_id });
    expect(other.content[0].text).toMatch(/^approval_not_found: /);
  });

  it.each([
    ['declined on the phone', 'decline', /^approval_declined: /],
    ['withdrawn by the agent', 'withdraw', /^approval_withdrawn: /],
  ])('ends an approval %s', async (_n, how, answer) => {
    const args = { item_id: SIGNING_KEY, algorithm: 'ECDSA_SHA_256', digests: [DIGEST], label: 'x' };
    const id = (await call('sign_digest', args)).structuredContent.approval_id;
    if (how === 'decline') await approve(id, 'decline');
    else expect((await call('withdraw_approval', { approval_id: id, reason: 'superseded' })).structuredContent).toEqual({ withdrawn: true, approval_id: id, reason: 'superseded' });
    const after = await call('sign_digest', { ...args, approval_id: id });
    expect(after.isError).toBe(true);
    expect(after.content[0].text).toMatch(answer);
    const late = await call('withdraw_approval', { approval_id: id, reason: 'agent_ended' });
    expect([late.isError, late.content[0].text]).toEqual([true, `approval_not_pending: This approval is ${how === 'decline' ? 'declined' : 'withdrawn'} already.`]);
  });
});

describe('the credential operations', () => {
  let dev: TestDevice;
  beforeEach(() => { dev = pairedDevice(d.double); });

  const post = async (op: string, body: object, opts: { key?: string | null; signed?: boolean; as?: TestDevice } = {}) => {
    const text = JSON.stringify(body);
    const path = `/mcp/credentials/${op}`;
    const base: Record<string, string> = { Accept: 'application/json', Authorization: `Bearer ${token}` };
    if (opts.key !== null) base['Idempotency-Key'] = opts.key ?? idem();
    const init = opts.signed === false
      ? { method: 'POST', headers: { ...base, 'Content-Type': 'application/json' }, body: text }
      : signedInit(opts.as ?? dev, 'POST', path, text, {}, base);
    const res = await d.fetch(`https://api.orbiline.test${path}`, init);
    return { status: res.status, json: await res.json() };
  };

  it('releases a login for a browser sign-in after the approval, with the current one-time code', async () => {
    const body = { item_id: SENTINEL_ITEM, operation: 'browser_sign_in', url: 'https://login.example.com/sign-in?next=/' };
    const start = await post('release', body);
    expect(start.json).toMatchObject({ approval_required: true, approval_id: expect.stringMatching(/^apr_/) });
    expect(JSON.stringify(start.json)).not.toContain(SENTINEL_SECRET);
    const id = start.json.approval_id;
    expect((await post('release', { ...body, approval_id: id })).json).toMatchObject({ approval_pending: true, retry_after_seconds: 1 });
    await approve(id);
    const released = await post('release', { ...body, approval_id: id });
    expect(released.json).toMatchObject({ operation: 'browser_sign_in', username: 'agent.tester@example.com', password: SENTINEL_SECRET });
    expect([totp(SENTINEL_TOTP_SEED, Date.now()).value, totp(SENTINEL_TOTP_SEED, Date.now() - 30_000).value]).toContain(released.json.otp);
  });

  it('replays an answer for a resent Idempotency-Key and refuses the key with another body', async () => {
    const body = { item_id: SENTINEL_ITEM, operation: 'browser_sign_in', url: 'https://login.example.com/' };
    const key = idem();
    const first = await post('release', body, { key });
    const resent = await post('release', body, { key });
    expect(resent).toEqual(first);
    expect(d.double.approvals.byId.size).toBe(1);
    expect(await post('release', { ...body, url: 'https://login.example.com/x' }, { key })).toMatchObject({ status: 422, json: { detail: { code: 'idempotency_key_reused' } } });
  });

  it.each([
    ['no Idempotency-Key', { key: null }, 400, 'idempotency_key_invalid'],
    ['an upper-case key', { key: 'AB'.repeat(16) }, 400, 'idempotency_key_invalid'],
    ['no device signature on a release', { signed: false }, 401, 'device_signature_missing'],
  ])('refuses a release with %s', async (_n, opts, status, code) => {
    const r = await post('release', { item_id: SENTINEL_ITEM, operation: 'browser_sign_in', url: 'https://login.example.com/' }, opts as any);
    expect([r.status, r.json.detail.code]).toEqual([status, code]);
  });

  it('refuses a release for a host the login is not for, before any approval', async () => {
    const r = await post('release', { item_id: SENTINEL_ITEM, operation: 'browser_sign_in', url: 'https://login.example.com.evil.test/' });
    expect([r.status, r.json.detail.code]).toEqual([403, 'host_not_allowed']);
    expect(d.double.approvals.byId.size).toBe(0);
  });

  it.each([
    ['issue', { item_id: 'itm_b5c6d7e8', operation: 'ssh_certificate', public_key: 'ssh-ed25519 AAAAC3Nz test' }, false, { operation: 'ssh_certificate' }],
    ['execute', { item_id: 'itm_5c6d7e8f', executor: 'ssh_command', command: 'uptime' }, false, { host: 'build.internal.example', port: 22, admitted: true }],
    ['secret-to-server', { secret_title: 'Payments API', session: 'exs_1' }, true, { operation: 'secret_to_env_file', secret_item_id: 'itm_0a1b2c3d', delivered: true }],
  ])('runs %s once approved, answering no secret value', async (op, body, signed, want) => {
    const start = await post(op, body, { signed });
    await approve(start.json.approval_id);
    const done = await post(op, { ...body, approval_id: start.json.approval_id }, { signed });
    expect(done).toMatchObject({ status: 200, json: want });
    expect(JSON.stringify(done.json)).not.toContain('sk_test_');
  });

  it('lets uses through without the phone when approvals are off', async () => {
    await d.control('POST', '/settings', { credential_approval: 'never' });
    const r = await post('execute', { item_id: 'itm_5c6d7e8f', executor: 'ssh_command', command: 'uptime' }, { signed: false });
    expect(r.json).toMatchObject({ admitted: true });
  });
});
