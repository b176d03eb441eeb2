// The agent channel of the running window app: a bridge pairs over it, the
// page gets the prompt, and the window's answer finishes the pairing.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { waitFor, withApp } from './support/harness.mjs';
import { channelPort, channelPost as post } from './support/agents.mjs';

const T = { timeout: 90_000 };

test('a bridge pairs over the channel: the page gets the prompt and agent_channel_answer finishes it', T, async () => {
  await withApp({}, async (app, home) => {
    const port = await channelPort(home);
    await app.page(`window.__prompts = []; quorelShell.listen('agent-channel-prompt', (p) => window.__prompts.push(p)); done(true)`);
    const started = await post(port, '/v1/pair/start', { client_id: 'c-e2e', name: 'E2E bridge', code: '424242' });
    assert.equal(started.status, 202, started.body);
    const { pairing_request: id } = JSON.parse(started.body);
    const prompt = await waitFor('the pairing prompt', () => app.page(`done(window.__prompts[0] ?? false)`));
    const payload = typeof prompt === 'string' ? JSON.parse(prompt) : prompt;
    assert.deepEqual(payload, { agents: [], client_id: 'c-e2e', code: '424242', id, kind: 'pair', name: 'E2E bridge' });
    assert.deepEqual(await app.invoke('agent_channel_answer', { id, allow: true }), { ok: true, value: null });
    const finished = await post(port, '/v1/pair/finish', { pairing_request: id, code: '424242' });
    assert.equal(finished.status, 200, finished.body);
    const paired = JSON.parse(finished.body);
    assert.match(paired.pairing_id, /^pr-[0-9a-f]{32}$/);
    assert.match(paired.secret, /^[0-9a-f]{64}$/);
    const list = await app.invoke('agent_access_list', {});
    assert.deepEqual(list.value.pairings.map((p) => [p.id, p.name]), [[paired.pairing_id, 'E2E bridge']]);
    assert.equal((await app.invoke('agent_channel_answer', { id: 'pq-gone', allow: true })).failure,
      'That request is not waiting any more.');
  });
});
