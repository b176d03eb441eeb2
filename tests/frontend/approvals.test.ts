// The approval flows against the double: the phone (its control API) decides
// while the client polls.
import { generateKeyPairSync, sign } from 'node:crypto';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { startDouble, type RunningDouble } from './support/double';
import { DesktopClient } from '../../frontend/logic/desktop';
import { desktopSigner } from '../../frontend/logic/signing';
import { approveAgentUse, unlockWithPhone, type UsePrompt } from '../../frontend/logic/server';
import { scriptedFetch, FakeClock } from './support/scripted';
import { readAccessRequests } from '../../frontend/logic/server-access';

let d: RunningDouble;
beforeAll(async () => { d = await startDouble(); });
afterAll(async () => { await d.stop(); });
beforeEach(async () => { await d.control('POST', '/reset'); });

/** A client of a device paired in the double, whose pauses only move its own clock forward. */
function pairedClient() {
  const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const id = `dev_${Math.random().toString(16).slice(2)}`;
  d.double.devices.set(id, { device_id: id, name: 'T', publicKey, confirmed: true, revoked: false });
  const bridge = { deviceKeySign: async (m: string) => sign('sha256', Buffer.from(m), { key: privateKey, dsaEncoding: 'der' }).toString('base64') };
  const client = new DesktopClient('https://api.orbiline.test', desktopSigner(bridge, id), d.fetch);
  let shift = 0;
  const pauses: number[] = [];
  client.now = () => Date.now() + shift;
  client.sleep = async (ms) => { pauses.push(ms); shift += ms; };
  return { client, pauses };
}

const shown: string[] = [];
const control = { show: (n: string | null) => { shown.push(n ?? ''); } };

describe('approval polling against the double', () => {
  it('pending, then approved on the phone', async () => {
    await d.control('POST', '/settings', { auto: { decision: 'approve', after_polls: 3 }, retry_after_seconds: 2 });
    const { client, pauses } = pairedClient();
    const opened = await unlockWithPhone(client, control);
    expect(opened).toMatchObject({ window_seconds: 900, unlock_period: { effective: '15m' } });
    expect(pauses).toEqual([2000, 2000]);
  });

  it.each([
    ['declined on the phone', { auto: { decision: 'decline', after_polls: 2 } }, 'approval_declined'],
    ['expired on the server', { auto: { decision: 'expire', after_polls: 2 } }, 'approval_expired'],
    ['not decided before expires_at', { retry_after_seconds: 5, approval_seconds: 30 }, 'approval_timed_out'],
  ])('%s', async (_n, settings, code) => {
    await d.control('POST', '/settings', settings);
    const { client } = pairedClient();
    await expect(unlockWithPhone(client, control)).rejects.toMatchObject({ code });
  });

  it.each([[0, 1000], [-2, 1000], [30, 5000], ['soon', 1000], [null, 1000]])(
    'retry_after_seconds %j from the server pauses %s ms', async (retry, ms) => {
      await d.control('POST', '/settings', { retry_after_seconds: retry, auto: { decision: 'approve', after_polls: 2 } });
      const { client, pauses } = pairedClient();
      await unlockWithPhone(client, control);
      expect(pauses).toEqual([ms]);
    });

  it('without expires_at the client gives up 300 s after the first pending answer', async () => {
    await d.control('POST', '/settings', { omit_expires_at: true, retry_after_seconds: 5, approval_seconds: 3600 });
    const { client, pauses } = pairedClient();
    await expect(unlockWithPhone(client, control)).rejects.toMatchObject({ code: 'approval_timed_out', status: 409 });
    expect(pauses.reduce((a, b) => a + b, 0)).toBe(300_000);
  });
});

describe('one agent use', () => {
  const prompt: UsePrompt = { prompt_id: 'p', agent: 'Cursor', title: 'Mail', operation: 'release', host: 'mail.example.org' };
  const unlockAnswers = [{ json: { approval_id: 'u1', display_number: 3 } }, { json: { session: 's2', window_seconds: 60 } }];

  it('asks for an unlock where the server does not offer per-use approval', async () => {
    const f = scriptedFetch([{ status: 404, raw: '' }, ...unlockAnswers]);
    const client = new DesktopClient('https://api.orbiline.test', { deviceId: 'd', purpose: 'desktop_request', sign: async () => 'MA==' }, f.fetch);
    expect(await approveAgentUse(client, 's', prompt, control)).toEqual({ approved: true, opened: { session: 's2', window_seconds: 60 } });
    expect(f.sent.map((s) => new URL(s.url).pathname)).toEqual(['/vidor/desktop/agent-use/approve', '/vidor/desktop/unlock', '/vidor/desktop/unlock']);
  });

  it.each([
    ['a refusal', { status: 403, json: { detail: { code: 'approval_declined', message: 'No.' } } }, 'approval_declined'],
    ['a server failure', { status: 500, raw: '<h1>oops</h1>' }, 'http_500'],
  ])('passes %s on instead of asking for an unlock', async (_n, answer, code) => {
    const f = scriptedFetch([answer, ...unlockAnswers]);
    const client = new DesktopClient('https://api.orbiline.test', { deviceId: 'd', purpose: 'desktop_request', sign: async () => 'MA==' }, f.fetch);
    await expect(approveAgentUse(client, 's', prompt, control)).rejects.toMatchObject({ code });
    expect(f.sent).toHaveLength(1);
  });

  it('binds each use to the prompt and fresh random bytes', async () => {
    const f = scriptedFetch([{ json: { approval_id: 'a', display_number: 9 } }, { json: { approved: true } }]);
    const client = new DesktopClient('https://api.orbiline.test', { deviceId: 'd', purpose: 'desktop_request', sign: async () => 'MA==' }, f.fetch);
    client.sleep = new FakeClock().sleep;
    const zeros = (n: number) => new Uint8Array(n);
    expect(await approveAgentUse(client, 's', prompt, control, zeros)).toEqual({ approved: true, opened: undefined });
    const { createHash } = await import('node:crypto');
    const want = createHash('sha256').update(JSON.stringify(['p', 'Cursor', 'Mail', 'release', 'mail.example.org', '', Array(16).fill(0)])).digest('hex');
    expect(JSON.parse(f.sent[0].body!).binding).toBe(want);
    expect(JSON.parse(f.sent[1].body!)).toMatchObject({ binding: want, approval_id: 'a' });
  });
});

describe('server access requests against the double', () => {
  it('a request reads back as the desktop reads requests; a denial ends it and an approval asks the phone first', async () => {
    await d.control('POST', '/settings', { auto: { decision: 'approve', after_polls: 2 }, retry_after_seconds: 1 });
    const { client } = pairedClient();
    const opened = await unlockWithPhone(client, control);
    const session = (opened as { session: string }).session;
    await client.sshAccessRequest(session, { server: 'db1.example.org', login: 'deploy', period_hours: 2160, reason: 'migration' });
    await client.sshAccessRequest(session, { server: 'db2.example.org', login: 'ops', period_hours: 8, reason: '' });
    const read = readAccessRequests(await client.sshAccessRequests(session));
    expect(read?.mine.map((r) => [r.server, r.login, r.period_hours, r.status, r.via])).toEqual([
      ['db1.example.org', 'deploy', 2160, 'pending', 'person'], ['db2.example.org', 'ops', 8, 'pending', 'person']]);
    expect(read?.to_decide[0].person).toMatchObject({ name: 'Mara Lind' });

    const [first, second] = read!.mine;
    expect(await client.sshAccessDecide(session, first.request_id, 'deny')).toMatchObject({ status: 'denied' });
    // An approval waits for the phone; until then the request stays pending.
    expect(await client.sshAccessDecide(session, second.request_id, 'approve', 24)).toMatchObject({ approval_required: true });
    const after = readAccessRequests(await client.sshAccessRequests(session));
    expect(after?.mine.map((r) => r.status)).toEqual(['denied', 'pending']);
  });
});
