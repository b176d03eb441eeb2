// A whole pairing in Node: the real front-end logic against the
// identity-server double over HTTPS, with a native stand-in whose key is made
// and used by Node's crypto. The double verifies every signature itself.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { startDouble, type RunningDouble } from './support/double';
import { FakeNative } from './support/fake-native';
import { runPairing, pairLogLine, PairingError, type PairingLogRecord } from '../../frontend/logic/pairing';
import { DesktopClient } from '../../frontend/logic/desktop';
import { desktopSigner } from '../../frontend/logic/signing';
import { haveNativeLoopback, NativeLoopback } from './support/native-loopback';
import { Cancelled, unlockWithPhone, revealCardWithPhone, downloadWithPhone, approveAgentUse } from '../../frontend/logic/server';

let d: RunningDouble;
beforeAll(async () => { d = await startDouble(); });
afterAll(async () => { await d.stop(); });
beforeEach(async () => { await d.control('POST', '/reset'); });

const fastSleep = () => new Promise<void>((r) => setTimeout(r, 5));

/** The person in the browser: opens the sign-in, answers the consent page, lands back on the app's listener. */
function personInBrowser(decision: 'allow' | 'deny', landed: string[]) {
  return async (url: string) => {
    const { response } = await d.browse(url);
    const html = await response.text();
    const request = /name="request" value="([^"]+)"/.exec(html)?.[1];
    if (!request) throw new Error(`no consent page: ${html.slice(0, 200)}`);
    const done = await d.browse('https://account.orbiline.test/oauth/authorize/decision', {
      method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ request, decision }).toString(),
    });
    landed.push(done.url);
  };
}

/** The person's phone: settles the first pending approval of a kind through the control API. */
async function phone(kind: string, decision: 'approve' | 'decline') {
  for (let i = 0; i < 400; i++) {
    const { approvals } = await d.control('GET', '/approvals');
    const a = approvals.find((x: any) => x.kind === kind && x.status === 'pending');
    if (a) { await d.control('POST', `/approvals/${a.id}/${decision}`); return a; }
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error(`no ${kind} approval appeared`);
}

function pairingRun(native: FakeNative, extra: { signal?: AbortSignal; shown?: string[][] } = {}) {
  const log: PairingLogRecord[] = [];
  const run = runPairing({
    bridge: native as any, fetch: d.fetch, tier: d.tier, computerName: 'Mara’s laptop',
    show: (n, t) => extra.shown?.push([n ?? '', t]), sleep: fastSleep, signal: extra.signal,
    log: (r) => { log.push(r); void native.diagLog(pairLogLine(r)); },
  });
  return { run, log };
}

describe('pairing through the double', () => {
  it('pairs: key registered, phone approves, key committed, pairing saved, every later call signed and accepted', async () => {
    const native = new FakeNative();
    const landed: string[] = [];
    native.onAuthorize = personInBrowser('allow', landed);
    const shown: string[][] = [];
    const { run } = pairingRun(native, { shown });
    const approval = phone('pair', 'approve');
    const saved = await run;
    const a = await approval;

    expect(saved).toEqual({ tier: 'production', api_origin: 'https://api.orbiline.test', device_id: saved.device_id,
      name: 'Mara’s laptop', key_storage: 'software_ksp' });
    expect(native.state.device).toEqual(saved);
    expect(native.state.active_key).toBeTruthy();
    expect(native.state.pending_key).toBeNull();
    expect(shown).toEqual([[String(a.display_number), 'Tap this number on your Quorel Authenticator.']]);
    expect(landed).toEqual(['https://account.orbiline.test/connected']);
    expect(native.logLines).toEqual(['discovery', 'loopback', 'registration', 'browser', 'callback', 'token', 'key', 'pair',
      'confirm', 'commit'].map((s) => `pair ${s} ok`));
    const { devices } = await d.control('GET', '/devices');
    expect(devices).toMatchObject([{ device_id: saved.device_id, confirmed: true, name: 'Mara’s laptop' }]);

    // The saved pairing's client: every endpoint the window uses, signed by the committed key.
    const client = new DesktopClient(saved.api_origin, desktopSigner(native as any, saved.device_id), d.fetch);
    client.sleep = fastSleep;
    await d.control('POST', '/settings', { auto: { decision: 'approve', after_polls: 2 } });
    const control = { show: () => undefined };
    const vault = await client.items();
    expect(vault.items.length).toBeGreaterThan(3);
    const opened = await unlockWithPhone(client, control);
    const session: string = opened.session;
    expect(opened.window_seconds).toBe(900);
    const mail = vault.items.find((i: any) => i.title === 'Mail');
    expect((await client.revealField(session, mail.id, 'password')).value).toBe('correct-horse-battery-7');
    expect((await client.code(session, mail.id)).value).toMatch(/^[0-9]{6}$/);
    expect(await client.revealField(session, vault.items.find((i: any) => i.title === 'Code review').id, 'totp')).toBeNull();
    const card = vault.items.find((i: any) => i.item_type === 'payment_card');
    const revealed = await revealCardWithPhone(client, session, card.id, ['number', 'cardholder_name', 'cvv'], control);
    expect(revealed.values).toEqual({ number: '4242424242424242', cardholder_name: 'MARA LIND' });
    expect(revealed.shown_for_seconds).toBe(45);
    const note = vault.items.find((i: any) => i.item_type === 'secure_note');
    const files = await client.itemFiles(note.id);
    const downloads = await downloadWithPhone(client, session, note.id, files.map((f: any) => f.id), control);
    expect(Buffer.from(downloads[0].content_base64, 'base64').toString()).toBe('WIFI:S:lindhaus;T:WPA;;');
    const use = await approveAgentUse(client, session,
      { prompt_id: 'p1', agent: 'Claude Code', title: 'Mail', operation: 'release', host: 'mail.example.org' }, control);
    expect(use).toEqual({ approved: true, opened: undefined });
    expect((await client.setFavourite(mail.id, true)).favourite).toBe(true);
    const created = await client.createItem(session, { item_type: 'login', title: ' Forum ', fields: { username: 'm', password: 'pw' } });
    expect(created.item.title).toBe('Forum');
    await client.updateItem(session, created.item.id, { title: 'Forum (old)' });
    const cardCreate = await client.createItem(session, { item_type: 'payment_card', title: 'Spare card', fields: { number: '4000056655665556', cvv: '123' } });
    expect(cardCreate.approval_required).toBe(true);
    expect((await client.createItem(session, { item_type: 'payment_card', title: 'Spare card', fields: { number: '4000056655665556', cvv: '123' } }, cardCreate.approval_id)).item.title).toBe('Spare card');
    expect(await client.itemDevices(mail.id)).toMatchObject({ devices: 'all' });
    expect((await client.chooseItemDevices(session, mail.id, [{ kind: 'desktop', id: saved.device_id }])).devices).toEqual([{ kind: 'desktop', id: saved.device_id }]);
    const added = await client.attachFile(session, mail.id, 'notes.txt', Buffer.from('hello').toString('base64'));
    expect(await client.removeFile(session, mail.id, added.id)).toEqual([]);
    await client.trashItem(session, created.item.id);
    expect(await client.profile()).toMatchObject({ person: { display_name: 'Mara Lind' } });
    expect((await client.setUnlockPeriod(session, '1h')).effective).toBe('1h');
    expect((await client.setAgentKeyWindow(session, '4h')).minutes).toBe(240);
    expect(await client.endAgentKeyWindow(session)).toEqual({ windows: [] });
    const pending = await client.pendingAuthorizations();
    expect(pending.map((p: any) => p.id)).toEqual(['oar_3c9f']);
    expect((await client.authorization('oar_3c9f', 'loopback')).status).toBe('pending');
    expect((await client.claimAuthorization('oreq_77a1')).id).toBe('oar_3c9f');
    expect((await client.consent('oar_3c9f', { items: [], conditions: {} })).method).toBe('number_match');
    const grants = await client.agentGrants();
    expect(client.shareOffered).toBe(true);
    await client.shareItemWithAgent(grants[0].id, mail.id);
    expect(await client.disconnectAgent('cli_claude')).toEqual([]);
    expect((await client.sshAccessRequest(session, { server: 'build', login: 'deploy', period_hours: 4, reason: 'release' })).managers_told).toBe(2);
    const ssh = await client.sshAccessRequests(session);
    const decide = await client.sshAccessDecide(session, ssh.to_decide[0].request_id, 'approve', 4);
    expect((await client.sshAccessDecide(session, ssh.to_decide[0].request_id, 'approve', 4, decide.approval_id)).status).toBe('approved');
    expect((await client.shareHistory('limit=200')).events.length).toBe(3);
    const csv = 'title,username,password\nBank,mara,pw1\nMail,x,y\n';
    expect((await client.importPreview(session, csv, 'text', null, null)).will_import).toEqual({ login: 1 });
    expect(await client.importConfirm(session, csv, 'text', null, null)).toEqual({ imported: 1, duplicates_skipped: 1 });
    await client.lock(session);
    await expect(client.revealField(session, mail.id, 'password')).rejects.toMatchObject({ code: 'step_up_required' });
    await client.disconnect();
    await expect(client.items()).rejects.toMatchObject({ code: 'device_unknown', status: 401 });

    const { requests } = await d.control('GET', '/requests?path=/vidor/desktop/*');
    const signedCalls = requests.filter((r: any) => r.path !== '/vidor/desktop/pair');
    expect(signedCalls.length).toBeGreaterThan(40);
    for (const r of signedCalls) {
      expect(r.headers['x-quorel-device']).toBe(saved.device_id);
      expect(r.headers['x-quorel-signature']).toMatch(/^MEU|^MEY|^MEQ|^ME/);
    }
    const refused = signedCalls.filter((r: any) => r.status === 401 && r !== signedCalls.at(-1));
    expect(refused.map((r: any) => r.path)).toEqual(['/vidor/desktop/reveal']); // the call after the lock, by design
  });

  it.skipIf(!haveNativeLoopback)('pairs through the native loopback listener, which sends the browser to the account host', async () => {
    const host = new NativeLoopback();
    try {
      const native = new FakeNative();
      native.nativeLoopback = host;
      const landed: string[] = [];
      native.onAuthorize = personInBrowser('allow', landed);
      await d.control('POST', '/settings', { auto: { decision: 'approve', after_polls: 1 } });
      const { run } = pairingRun(native);
      const saved = await run;
      expect(native.state.device).toEqual(saved);
      await vi.waitFor(() => expect(landed).toEqual(['https://account.orbiline.test/connected']));
      await expect(host.invoke('loopback_wait', { connected: 'a', connectFailed: 'b' })).rejects.toBe('not listening');
    } finally {
      await host.close();
    }
  });

  it('a pairing refused on the phone forgets the pending key and saves nothing', async () => {
    const native = new FakeNative();
    native.onAuthorize = personInBrowser('allow', []);
    const { run, log } = pairingRun(native);
    void phone('pair', 'decline');
    const e = await run.catch((x) => x);
    expect(e).toBeInstanceOf(PairingError);
    expect(e).toMatchObject({ step: 'confirm', code: 'approval_declined', status: 403 });
    expect(log.at(-1)).toEqual({ step: 'confirm', outcome: 'failed', code: 'approval_declined', status: 403 });
    expect(native.called('deviceKeyForget')).toHaveLength(1);
    expect(native.state).toMatchObject({ device: null, pending_key: null, active_key: null });
  });

  it('a sign-in denied on the consent page fails at the callback, and the browser lands on the connect-failed page', async () => {
    const native = new FakeNative();
    const landed: string[] = [];
    native.onAuthorize = personInBrowser('deny', landed);
    const { run, log } = pairingRun(native);
    await expect(run).rejects.toMatchObject({ step: 'callback', code: 'error', message: 'Sign-in refused: access_denied' });
    await vi.waitFor(() => expect(landed).toHaveLength(1));
    expect(landed).toEqual(['https://account.orbiline.test/connect-failed']);
    expect(log.map(pairLogLine).at(-1)).toBe('pair callback failed error');
    expect(native.called('deviceKeyCreate')).toHaveLength(0);
  });

  it('cancelling while the phone is asked stops the wait, forgets the key and logs no confirm failure', async () => {
    const native = new FakeNative();
    native.onAuthorize = personInBrowser('allow', []);
    const abort = new AbortController();
    const { run, log } = pairingRun(native, { signal: abort.signal });
    const shownPair = (async () => {
      for (;;) {
        const { approvals } = await d.control('GET', '/approvals');
        if (approvals.some((a: any) => a.kind === 'pair' && a.polls >= 1)) return;
        await new Promise((r) => setTimeout(r, 5));
      }
    })();
    await shownPair;
    abort.abort();
    await expect(run).rejects.toBeInstanceOf(Cancelled);
    expect(log.map((r) => r.step)).not.toContain('confirm');
    expect(native.called('deviceKeyForget')).toHaveLength(1);
    expect(native.called('stateSet')).toHaveLength(0);
  });

  it.each([
    ['the token endpoint refuses the code', { method: 'POST', path: '/oauth/token', status: 400, body: { error: 'invalid_grant' } },
      'pair token failed invalid_grant 400'],
    ['discovery gets an HTML error page', { path: '/.well-known/oauth-protected-resource/mcp/credentials', status: 500, raw: '<h1>down</h1>' },
      'pair discovery failed http_500 500'],
    ['the pair request is refused with a coded detail', { path: '/vidor/desktop/pair', status: 403,
      body: { detail: { code: 'devices_limit', message: 'Too many computers.' } } }, 'pair pair failed devices_limit 403'],
    ['the network drops the registration', { path: '/oauth/register', drop: true }, 'pair registration failed network'],
  ])('%s: the run stops at that step with its log line', async (_name, failure, line) => {
    const native = new FakeNative();
    native.onAuthorize = personInBrowser('allow', []);
    await d.control('POST', '/failures', failure);
    const { run } = pairingRun(native);
    await expect(run).rejects.toBeInstanceOf(PairingError);
    expect(native.logLines.at(-1)).toBe(line);
    expect(native.state.active_key).toBeNull();
  });
});
