import { describe, expect, it } from 'vitest';
import {
  Cancelled, ServerClient, ServerError, approvalText, cancellableClient, retryPauseSeconds, withCancel,
} from '../../frontend/logic/server';
import { FakeClock, recordingSigner, scriptedFetch, type Answer } from './support/scripted';

function client(answers: Answer[], clock = new FakeClock()) {
  const f = scriptedFetch(answers);
  const c = new ServerClient('https://api.orbiline.test', recordingSigner(), f.fetch);
  c.now = clock.now;
  c.sleep = clock.sleep;
  return { c, sent: f.sent, clock };
}

describe('ServerClient.call', () => {
  it('sends the signed headers, the JSON body and the four request settings', async () => {
    const { c, sent } = client([{ json: { ok: 1 } }, { json: null }]);
    expect(await c.call('POST', '/vidor/desktop/lock', { session: 's' })).toEqual({ ok: 1 });
    await c.call('GET', '/vidor/desktop/items');
    expect(sent[0].url).toBe('https://api.orbiline.test/vidor/desktop/lock');
    expect(sent[0].init).toMatchObject({ method: 'POST', credentials: 'omit', cache: 'no-store', redirect: 'error', body: '{"session":"s"}' });
    expect(Object.keys(sent[0].headers)).toEqual(['X-Quorel-Device', 'X-Quorel-Time', 'X-Quorel-Signature', 'Content-Type']);
    expect(sent[0].headers['Content-Type']).toBe('application/json');
    expect(sent[1].init.body).toBeUndefined();
    expect(sent[1].headers['Content-Type']).toBeUndefined();
  });

  it.each([
    ['coded detail', { status: 409, json: { detail: { code: 'vidor_choice_required', message: 'Pick one.', reason: 'two vaults',
      vaults: [{ id: 'v1', name: 'A' }, { id: 'v2' }, { name: 'no id' }] } } },
    { code: 'vidor_choice_required', message: 'vidor_choice_required: Pick one.', status: 409, reason: 'two vaults', choices: [{ id: 'v1', name: 'A' }, { id: 'v2', name: '' }] }],
    ['detail without message', { status: 400, json: { detail: { code: 'bad' } } }, { code: 'bad', message: 'bad: ', reason: null, choices: null }],
    ['404 without detail', { status: 404, raw: 'nope' }, { code: 'not_enabled', message: 'not_enabled: Autofill is not enabled.', status: 404 }],
    ['500 with an HTML body', { status: 500, raw: '<h1>oops</h1>' }, { code: 'http_500', message: 'http_500: Orbiline refused the request.', status: 500 }],
    ['detail that is a text', { status: 422, json: { detail: 'wrong' } }, { code: 'http_422' }],
  ])('%s', async (_n, answer, expected) => {
    const { c } = client([answer as Answer]);
    const e = await c.call('POST', '/x', {}).catch((x) => x);
    expect(e).toBeInstanceOf(ServerError);
    expect(e).toMatchObject(expected);
  });

  it('passes a network failure (also a refused redirect) on unchanged', async () => {
    const err = new TypeError('fetch failed');
    const { c } = client([err]);
    await expect(c.call('GET', '/x')).rejects.toBe(err);
  });

  it('reads an empty or unreadable 2xx body as null', async () => {
    const { c } = client([{ raw: '' }, { raw: 'not json' }]);
    expect(await c.call('GET', '/a')).toBeNull();
    expect(await c.call('GET', '/b')).toBeNull();
  });

  it.each([
    ['http://api.orbiline.test', false], ['ftp://x.test', false], ['not a url', false],
    ['http://127.0.0.1:8080', true], ['http://localhost:3000', true], ['https://api.orbiline.test/', true],
  ])('origin %s accepted: %s', (origin, ok) => {
    const make = () => new ServerClient(origin, recordingSigner(), async () => new Response(null));
    if (ok) expect(make().origin).toBe(new URL(origin).origin);
    else expect(make).toThrow('Orbiline is an https:// origin');
  });
});

const pending = (extra: Record<string, unknown> = {}) => ({ json: { approval_pending: true, ...extra } });

describe('askAgain', () => {
  it('repeats while pending and answers the approved result, signing each repeat afresh', async () => {
    const { c, sent, clock } = client([pending({ retry_after_seconds: 2 }), pending({ retry_after_seconds: 2 }), { json: { session: 's1' } }]);
    const signer = c.signer as ReturnType<typeof recordingSigner>;
    expect(await c.askAgain('/unlock', { approval_id: 'a' })).toEqual({ session: 's1' });
    expect(sent).toHaveLength(3);
    expect(clock.slept).toEqual([2000, 2000]);
    expect(new Set(sent.map((s) => s.body))).toEqual(new Set(['{"approval_id":"a"}']));
    expect(signer.texts[1].split('\n')[5]).toBe(String(Math.floor((clock.t - 2000) / 1000)));
  });

  it('ends on a refusal by the person', async () => {
    const { c, sent } = client([pending(), { status: 403, json: { detail: { code: 'approval_declined', message: 'No.' } } }]);
    await expect(c.askAgain('/unlock', {})).rejects.toMatchObject({ code: 'approval_declined', status: 403 });
    expect(sent).toHaveLength(2);
  });

  it('gives up at the first pending answer’s expires_at, not a later one', async () => {
    const clock = new FakeClock();
    const at = (s: number) => new Date(clock.t + s * 1000).toISOString();
    const { c, sent } = client([pending({ expires_at: at(3), retry_after_seconds: 1 }), pending({ expires_at: at(600) }),
      pending({ expires_at: at(600) }), pending(), pending()], clock);
    await expect(c.askAgain('/unlock', {})).rejects.toMatchObject({
      code: 'approval_timed_out', status: 409, message: 'approval_timed_out: The person did not approve this request in time.' });
    expect(sent).toHaveLength(4);
  });

  it('without expires_at gives up 300 s after the first pending answer, not after the first call', async () => {
    const clock = new FakeClock();
    const start = clock.t;
    let calls = 0;
    // The first answer takes 100 s to arrive.
    const f = scriptedFetch(() => { if (calls++ === 0) clock.advance(100_000); return pending({ retry_after_seconds: 5 }); });
    const c = new ServerClient('https://api.orbiline.test', recordingSigner(), f.fetch);
    c.now = clock.now;
    c.sleep = clock.sleep;
    await expect(c.askAgain('/x', {})).rejects.toMatchObject({ code: 'approval_timed_out' });
    expect(clock.t - start).toBe(100_000 + 300_000);
  });

  it.each([
    [0, 1], [-3, 1], [30, 5], [2.5, 2.5], ['3', 1], [null, 1], [undefined, 1], [Number.NaN, 1], [Infinity, 1],
  ])('retry_after_seconds %s pauses %s s', async (value, seconds) => {
    expect(retryPauseSeconds(value)).toBe(seconds);
    const { c, clock } = client([pending(value === undefined ? {} : { retry_after_seconds: value }), { json: { done: true } }]);
    await c.askAgain('/x', {});
    expect(clock.slept).toEqual([seconds * 1000]);
  });

  it('returns an answer whose approval_pending is the text "true" as the result', async () => {
    const { c, sent } = client([{ json: { approval_pending: 'true' } }]);
    expect(await c.askAgain('/x', {})).toEqual({ approval_pending: 'true' });
    expect(sent).toHaveLength(1);
  });

  it('a server-side expiry ends the loop with the server’s code', async () => {
    const { c } = client([pending(), { status: 409, json: { detail: { code: 'approval_expired', message: 'Too late.' } } }]);
    await expect(c.askAgain('/x', {})).rejects.toMatchObject({ code: 'approval_expired' });
  });

  it('cancelling while it sleeps ends the loop at once, with no further call', async () => {
    const f = scriptedFetch(() => pending({ retry_after_seconds: 5 }));
    const c = new ServerClient('https://api.orbiline.test', recordingSigner(), f.fetch);
    const abort = new AbortController();
    c.sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const run = cancellableClient(c, abort.signal).askAgain('/x', {});
    await new Promise((r) => setTimeout(r, 20));
    abort.abort();
    await expect(run).rejects.toBeInstanceOf(Cancelled);
    await new Promise((r) => setTimeout(r, 20));
    expect(f.sent).toHaveLength(1);
  });
});

describe('approval helpers', () => {
  it.each([
    [{ display_number: 42 }, { number: '42', text: 'Tap this number on your Quorel Authenticator.' }],
    [{ display_number: '42' }, { number: null, text: 'Approve it on your Quorel Authenticator.' }],
    [{ display_number: 4.2 }, { number: null, text: 'Approve it on your Quorel Authenticator.' }],
    [null, { number: null, text: 'Approve it on your Quorel Authenticator.' }],
  ])('approvalText(%j)', (answer, expected) => expect(approvalText(answer)).toEqual(expected));

  it('withCancel: an aborted signal rejects at once and swallows the promise’s later failure', async () => {
    const abort = new AbortController();
    abort.abort();
    let rejectLater!: (e: unknown) => void;
    const p = new Promise((_, rej) => { rejectLater = rej; });
    await expect(withCancel(p, abort.signal)).rejects.toMatchObject({ code: 'cancelled', message: 'Cancelled.' });
    rejectLater(new Error('later'));
    await expect(withCancel(Promise.resolve(3), null)).resolves.toBe(3);
  });
});
