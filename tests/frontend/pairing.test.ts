import { describe, expect, it } from 'vitest';
import {
  authorizeUrl, callbackCode, discoverSignIn, exchangeCode, loopbackRedirectUri, newPkce, registerClient, requestPairing,
  toPairingError, PairingError, PairingRuns,
} from '../../frontend/logic/pairing';
import { ServerError } from '../../frontend/logic/server';
import { makeTier, mcpAddress, tierLabel, claudeHttpLine } from '../../frontend/logic/tier';
import { scriptedFetch, type Answer } from './support/scripted';
import { createHash } from 'node:crypto';

const tier = makeTier({ console: 'console.orbiline.test', api: 'api.orbiline.test', account: 'account.orbiline.test', download: 'download.orbiline.test' });
const resourceDoc = { resource: 'https://api.orbiline.test/mcp/credentials', authorization_servers: ['https://console.orbiline.test'], scopes_supported: ['openid', 'vidor.desktop'] };
const asDoc = {
  authorization_endpoint: 'https://account.orbiline.test/oauth/authorize', token_endpoint: 'https://console.orbiline.test/oauth/token',
  registration_endpoint: 'https://console.orbiline.test/oauth/register',
};

function discovery(pr: unknown, as: unknown, prStatus = 200, asStatus = 200) {
  const f = scriptedFetch([{ status: prStatus, json: pr } as Answer, { status: asStatus, json: as } as Answer]);
  return { run: () => discoverSignIn(f.fetch, tier), sent: f.sent };
}

describe('discoverSignIn', () => {
  it('reads both metadata documents and answers the sign-in description', async () => {
    const { run, sent } = discovery(resourceDoc, asDoc);
    expect(await run()).toEqual({
      resource: 'https://api.orbiline.test/mcp/credentials', authorization_endpoint: 'https://account.orbiline.test/oauth/authorize',
      token_endpoint: 'https://console.orbiline.test/oauth/token', registration_endpoint: 'https://console.orbiline.test/oauth/register',
      scope: 'openid vidor.desktop',
    });
    expect(sent.map((s) => s.url)).toEqual(['https://api.orbiline.test/.well-known/oauth-protected-resource/mcp/credentials',
      'https://console.orbiline.test/.well-known/oauth-authorization-server']);
    expect(sent[0].init).toMatchObject({ method: 'GET', headers: { Accept: 'application/json' }, credentials: 'omit', cache: 'no-store', redirect: 'error' });
  });

  it('builds the metadata address of an issuer with a path, without its trailing slash', async () => {
    const { run, sent } = discovery({ ...resourceDoc, authorization_servers: ['https://console.orbiline.test/oauth/'] }, asDoc);
    await run();
    expect(sent[1].url).toBe('https://console.orbiline.test/.well-known/oauth-authorization-server/oauth');
  });

  it.each([
    ['no registration endpoint', resourceDoc, { ...asDoc, registration_endpoint: undefined }, { code: 'client_needed', status: 409 }],
    ['a token endpoint on the account host', resourceDoc, { ...asDoc, token_endpoint: 'https://account.orbiline.test/t' },
      { message: 'Orbiline named a token endpoint outside its own hosts.' }],
    ['a foreign sign-in server', { ...resourceDoc, authorization_servers: ['https://evil.test'] }, asDoc,
      { message: 'Orbiline named a sign-in server outside its own hosts.' }],
    ['an http sign-in endpoint', resourceDoc, { ...asDoc, authorization_endpoint: 'http://account.orbiline.test/a' },
      { message: 'Orbiline named a sign-in endpoint outside its own hosts.' }],
    ['a resource on another port', { ...resourceDoc, resource: 'https://api.orbiline.test:8443/mcp' }, asDoc,
      { message: 'Orbiline named a resource outside its own hosts.' }],
    ['no authorization server', { resource: 'x', authorization_servers: [] }, asDoc, { code: 'discovery_failed', status: 502 }],
    ['metadata that is a list', [], asDoc, { code: 'discovery_failed', message: 'discovery_failed: Orbiline’s sign-in description is not JSON.' }],
  ])('%s', async (_n, pr, as, expected) => {
    await expect(discovery(pr, as).run()).rejects.toMatchObject(expected);
  });

  it.each([[404, 'not_enabled'], [503, 'http_503']])('metadata status %s gives %s', async (status, code) => {
    await expect(discovery(resourceDoc, asDoc, status).run()).rejects.toMatchObject({ code, status });
  });

  it('defaults the scope to openid and keeps a resource without the slash normalisation adds', async () => {
    const { run } = discovery({ ...resourceDoc, resource: 'https://api.orbiline.test', scopes_supported: [] }, asDoc);
    expect(await run()).toMatchObject({ resource: 'https://api.orbiline.test', scope: 'openid' });
  });
});

describe('registration, PKCE, authorize address, callback, token, pair', () => {
  const desc = { resource: 'https://api.orbiline.test/mcp/credentials', authorization_endpoint: 'https://account.orbiline.test/oauth/authorize?old=1',
    token_endpoint: 'https://console.orbiline.test/oauth/token', registration_endpoint: 'https://console.orbiline.test/oauth/register', scope: 'openid vidor.desktop' };

  it('registers a public client for the one loopback address', async () => {
    const f = scriptedFetch([{ status: 201, json: { client_id: 'cli_1' } }, { status: 200, json: { client_id: '' } }]);
    expect(await registerClient(f.fetch, desc, 'http://127.0.0.1:5000/callback')).toBe('cli_1');
    expect(JSON.parse(f.sent[0].body!)).toEqual({ client_name: 'Quorel Vidor (desktop)', redirect_uris: ['http://127.0.0.1:5000/callback'],
      grant_types: ['authorization_code', 'refresh_token'], response_types: ['code'], token_endpoint_auth_method: 'none' });
    expect(f.sent[0].headers).toEqual({ 'Content-Type': 'application/json', Accept: 'application/json' });
    await expect(registerClient(f.fetch, desc, 'x')).rejects.toMatchObject({ code: 'registration_failed', status: 200 });
  });

  it('makes a PKCE set of 43, 43 and 22 characters whose challenge is the verifier’s SHA-256', async () => {
    let n = 0;
    const p = await newPkce((len) => Uint8Array.from({ length: len }, () => n++));
    expect([p.verifier.length, p.challenge.length, p.state.length]).toEqual([43, 43, 22]);
    expect(p.challenge).toBe(createHash('sha256').update(p.verifier, 'ascii').digest('base64url'));
  });

  it('replaces the endpoint’s query with the eight parameters in order', () => {
    const u = new URL(authorizeUrl(desc, 'cli_1', 'http://127.0.0.1:5000/callback', 'ch', 'st'));
    expect(u.search).toBe('?response_type=code&client_id=cli_1&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback&scope=openid+vidor.desktop&resource=https%3A%2F%2Fapi.orbiline.test%2Fmcp%2Fcredentials&code_challenge=ch&code_challenge_method=S256&state=st');
  });

  it.each([[1023, false], [1024, true], [65535, true], [65536, false], [5000.5, false], ['5000', false]])('port %s', (port, ok) => {
    if (ok) expect(loopbackRedirectUri(port)).toBe(`http://127.0.0.1:${port}/callback`);
    else expect(() => loopbackRedirectUri(port)).toThrow('A loopback port is 1024–65535.');
  });

  it.each([
    ['http://127.0.0.1:5000/callback?code=c1&state=S', 'c1'],
    ['http://127.0.0.1:5001/callback?code=c1&state=S', 'That is not this app’s sign-in callback.'],
    ['http://localhost:5000/callback?code=c1&state=S', 'That is not this app’s sign-in callback.'],
    ['http://127.0.0.1:5000/other?code=c1&state=S', 'That is not this app’s sign-in callback.'],
    ['https://127.0.0.1:5000/callback?code=c1&state=S', 'That is not this app’s sign-in callback.'],
    ['http://127.0.0.1:5000/callback?code=c1&state=T', 'The sign-in answer is for another request.'],
    ['http://127.0.0.1:5000/callback?error=access_denied&state=S', 'Sign-in refused: access_denied'],
    ['http://127.0.0.1:5000/callback?state=S&code=', 'The sign-in answer carries no code.'],
  ])('callback %s', (url, want) => {
    if (want.includes(' ')) expect(() => callbackCode(url, 'S', 5000)).toThrow(want);
    else expect(callbackCode(url, 'S', 5000)).toBe(want);
  });

  it('exchanges the code as a form and reads the token or the OAuth error', async () => {
    const f = scriptedFetch([{ json: { access_token: 'atk', refresh_token: 'r' } }, { status: 400, json: { error: 'invalid_grant' } }, { status: 502, raw: 'x' }]);
    expect(await exchangeCode(f.fetch, desc, 'cli', 'code', 'ver', 'http://127.0.0.1:5000/callback')).toBe('atk');
    expect(f.sent[0].body).toBe('grant_type=authorization_code&code=code&code_verifier=ver&client_id=cli&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback&resource=https%3A%2F%2Fapi.orbiline.test%2Fmcp%2Fcredentials');
    await expect(exchangeCode(f.fetch, desc, 'cli', 'c', 'v', 'r')).rejects.toMatchObject({ code: 'invalid_grant', status: 400, message: 'invalid_grant: Sign-in did not complete.' });
    await expect(exchangeCode(f.fetch, desc, 'cli', 'c', 'v', 'r')).rejects.toMatchObject({ code: 'http_502' });
  });

  it('sends the pair request with the bearer token and no device headers', async () => {
    const f = scriptedFetch([{ json: { device_id: 'dev', approval_id: 'ap', display_number: 7 } }, { status: 404, raw: '' }]);
    expect(await requestPairing(f.fetch, tier, 'atk', { name: 'PC', public_key: 'pk', key_storage: 'tpm' })).toEqual({ device_id: 'dev', approval_id: 'ap', display_number: 7 });
    expect(f.sent[0].headers).toEqual({ Authorization: 'Bearer atk', 'Content-Type': 'application/json' });
    await expect(requestPairing(f.fetch, tier, 'atk', { name: 'PC', public_key: 'pk', key_storage: 'tpm' })).rejects.toMatchObject({ code: 'not_enabled', message: 'not_enabled: The desktop app is not enabled.' });
  });

  it.each([
    [new ServerError('invalid_grant', 'Sign-in did not complete.', 400), { code: 'invalid_grant', message: 'Sign-in did not complete.', status: 400 }],
    [new TypeError('fetch failed'), { code: 'network', message: 'No answer reached the app.', status: undefined }],
    ['sign-in timed out', { code: 'refused', message: 'sign-in timed out' }],
    [new Error('Sign-in refused: access_denied'), { code: 'error', message: 'Sign-in refused: access_denied' }],
    [{}, { code: 'error', message: 'Something went wrong.' }],
  ])('toPairingError(%s)', (error, expected) => {
    const e = toPairingError('token', error);
    expect(e).toBeInstanceOf(PairingError);
    expect(e).toMatchObject({ step: 'token', ...expected });
    expect(toPairingError('pair', e)).toBe(e);
  });
});

describe('tier texts', () => {
  it('labels, the MCP address rule and the Claude line', () => {
    expect(tierLabel('https://api.orbiline.test', [tier])).toBe('Connected to: Production');
    expect(tierLabel(null, [tier])).toBe('Not connected');
    expect(mcpAddress(tier, 'https://account.orbiline.test/mcp/x')).toBe('https://account.orbiline.test/mcp/x');
    for (const bad of ['https://evil.test/mcp', 'https://console.orbiline.test/mcp?x=1', 'http://console.orbiline.test/mcp', 3]) {
      expect(mcpAddress(tier, bad)).toBe('https://console.orbiline.test/mcp/credentials');
    }
    expect(claudeHttpLine(tier)).toBe('claude mcp add --transport http quorel-vault https://console.orbiline.test/mcp/credentials');
  });
});

describe('the controller’s pairing runs', () => {
  const base = { bridge: {} as any, fetch: (async () => new Response(null)) as any, tier, computerName: 'PC' };

  it('moves welcome → signin → pair → paired, and writes each step to the log', async () => {
    const phases: string[] = [];
    const lines: string[] = [];
    const paired: unknown[] = [];
    const runs = new PairingRuns({ ...base, diagLog: async (l) => { lines.push(l); },
      onChange: (v) => phases.push(`${v.phase}${v.busy ? ' busy' : ''}`), onPaired: (s) => paired.push(s),
      run: async (o) => {
        o.log!({ step: 'browser', outcome: 'ok' });
        o.show('42', 'Tap this number on your Quorel Authenticator.');
        o.log!({ step: 'commit', outcome: 'ok' });
        return { tier: 'production', api_origin: tier.api, device_id: 'd', name: 'PC', key_storage: 'tpm' };
      } });
    await runs.start();
    await new Promise((r) => setTimeout(r, 0));
    expect(phases).toEqual(['welcome busy', 'signin', 'pair', 'pair']);
    expect(runs.view).toMatchObject({ number: '42', refused: false });
    expect(paired).toHaveLength(1);
    expect(lines).toEqual(['pair browser ok', 'pair commit ok']);
  });

  it.each([
    ['a refusal on the phone keeps the pair phase with refused', new PairingError('confirm', 'approval_declined', 'No.', null, 403), 'pair', true],
    ['another failure shows the pairing error', new PairingError('token', 'invalid_grant', 'Sign-in did not complete.', null, 400), 'pair-error', false],
  ])('%s', async (_n, error, phase, refused) => {
    const runs = new PairingRuns({ ...base, run: async () => { throw error; } });
    await runs.start();
    expect(runs.view).toMatchObject({ phase, refused, busy: false, error });
  });

  it('a newer run or a cancel makes the older run’s results void', async () => {
    const release: (() => void)[] = [];
    const paired: string[] = [];
    let n = 0;
    const runs = new PairingRuns({ ...base, onPaired: (s) => paired.push(s.device_id),
      run: (o) => new Promise((resolve) => { const id = `d${++n}`; release.push(() => { o.show('1', 'x'); resolve({ tier: 'production', api_origin: tier.api, device_id: id, name: 'PC', key_storage: 'tpm' }); }); }) });
    const first = runs.start();
    const second = runs.start();
    release[0]();
    await first;
    expect(paired).toEqual([]);
    expect(runs.view.phase).toBe('welcome');
    release[1]();
    await second;
    expect(paired).toEqual(['d2']);
    const third = runs.start();
    runs.cancel();
    release[2]();
    await third;
    expect(paired).toEqual(['d2']);
    expect(runs.view).toMatchObject({ phase: 'welcome', busy: false });
  });
});
