// The agents' screens in the real window, with the channel running and a
// credential bridge speaking its protocol: the agent prompt pairs or refuses
// a bridge and asks for one use, a grant approved in the consent overlay lets
// the next release through and revoking it refuses the one after, the
// activity list shows each; an agent configured over the internet is switched
// to this computer from the agents view; and the mcp mode's sign-in handed
// to the window over /v1/connect is approved there and completes. Every
// state is photographed light and dark, at both sizes.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, realpathSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { appBinary, waitFor, withApp } from './support/harness.mjs';
import { startIdentityDouble } from './support/double.mjs';
import { agentFiles, channelPort, channelPost, putAgentFixtures, signedPost } from './support/agents.mjs';
import { THEMES, pairByClicking, photograph as photographAt, unlockByPhone } from './support/window.mjs';

const T = { timeout: 300_000 };
const photograph = (app, name, theme) => photographAt(app, `agents-${name}`, theme);

let idp;
before(async () => { idp = await startIdentityDouble(); });
after(async () => { await idp?.stop(); });

const text = (app, css) => app.page(`const e = document.querySelector(arguments[0]); done(e ? e.innerText.trim() : null)`, css);
const shown = (app, css) => app.page(`const e = document.querySelector(arguments[0]); done(!!e && e.getClientRects().length > 0)`, css);
const waitShown = (app, css, timeout = 30_000) => waitFor(css, () => shown(app, css), { timeout });
const toast = (app) => text(app, '#toast');
const waitToast = (app, re) => waitFor(`a toast ${re}`, async () => re.test((await toast(app)) ?? ''));
// The home screen is drawn again once the first vault read is in; its lock strip is clicked after that.
const vaultRead = (app) => waitFor('the first vault read', () => idp.double.requests.some((q) => q.path === '/vidor/desktop/items' && q.status === 200)
  && app.page(`setTimeout(() => done(true), 300)`));
const goToAgents = async (app) => {
  await app.wd.click('.side button[title="AI agents (MCP)"]');
  await waitShown(app, '[data-connect-agents]');
};

/** The consent request the person answers in the story: a bridge's agent asks for this computer's login. */
function consentRequest(id, clientId) {
  return {
    id, status: 'pending', expires_at: new Date(Date.now() + 5 * 60_000).toISOString(),
    client: { name: 'E2E agent', client_id: clientId, app: 'e2e-bridge', redirect_host: '127.0.0.1:9', redirect_kind: 'loopback' },
    client_class: 'local', items: [], requested_item_ids: [],
    rules: { local_item_rules: { login: { permissions: { allowed: ['see', 'use'] }, channels: { allowed: ['browser'] } } } },
    network: '203.0.113.0', network_binding: 'request', where: 'device',
  };
}

const approvalFor = (requestId) => waitFor('the consent approval', () =>
  [...idp.double.approvals.byId.values()].find((a) => a.kind === 'consent' && a.details.request_id === requestId) ?? false);

for (const [theme, themeEnv] of Object.entries(THEMES)) {
  test(`pairing a bridge, a grant given and taken back, each use asked and listed (${theme})`, T, async () => {
    idp.double.reset();
    await withApp({ extraEnv: { ...idp.env('auto'), ...themeEnv } }, async (app, home) => {
      // This computer's own login, kept before the vault opens so the window lists it.
      const saved = await app.invoke('local_item_save', {
        item: { item_type: 'login', title: 'Shop', fields: { username: 'ana', urls: ['https://shop.example.com/login'] }, secrets: { password: 'shop-pass-1' } },
      });
      assert.equal(saved.ok, true, JSON.stringify(saved));
      const itemId = saved.value.id;
      await pairByClicking(app, idp);
      await vaultRead(app);
      await unlockByPhone(app);
      const port = await channelPort(home);

      // A bridge asks to pair: the prompt shows its code; Don’t allow refuses it.
      const refusedStart = JSON.parse((await channelPost(port, '/v1/pair/start', { client_id: 'c-e2e', name: 'E2E bridge', code: '424242' })).body);
      await waitShown(app, '[data-agent-prompt="pair"]');
      assert.equal(await text(app, '[data-pair-code]'), '424 242');
      assert.equal(await app.page(`done(document.querySelector('[data-pair-code]').getAttribute('aria-label'))`), '4 2 4 2 4 2');
      assert.match(await text(app, '#agent-prompt'), /Allow E2E bridge on this computer\?[\s\S]*Check that the agent shows the code 424 242\./);
      assert.equal(await app.page(`done(document.activeElement.innerText)`), 'Don’t allow');
      await photograph(app, 'prompt-pair', theme);
      await app.wd.click('[data-agent-prompt] .btn.outline');
      const refused = await channelPost(port, '/v1/pair/finish', { pairing_request: refusedStart.pairing_request, code: '424242' });
      assert.equal(refused.status, 403, refused.body);
      await waitFor('the prompt to close', async () => !(await shown(app, '#agent-prompt')));

      // Asked again, Allow pairs it.
      const started = JSON.parse((await channelPost(port, '/v1/pair/start', { client_id: 'c-e2e', name: 'E2E bridge', code: '135790' })).body);
      await waitShown(app, '[data-agent-prompt="pair"]');
      await app.wd.click('[data-agent-prompt] .btn.primary');
      await waitToast(app, /^E2E bridge is allowed on this computer\.$/);
      const finished = await channelPost(port, '/v1/pair/finish', { pairing_request: started.pairing_request, code: '135790' });
      assert.equal(finished.status, 200, finished.body);
      const pairing = JSON.parse(finished.body);
      const release = () => signedPost(port, pairing, '/v1/release', { item_id: itemId, operation: 'browser_sign_in', url: 'https://shop.example.com/login' });

      // Without a grant the release is refused.
      assert.deepEqual([(await release()).status], [403]);

      // The agent's request opens the consent; the person chooses the login, every use asked, and approves.
      idp.double.vault.authorizations.set('oar_e2e', consentRequest('oar_e2e', 'c-e2e'));
      await waitShown(app, '[data-consent="oar_e2e"]', 40_000);
      assert.match(await text(app, '#consent'), /E2E agent wants to use your vault[\s\S]*Who is asking[\s\S]*What it may use[\s\S]*Shop/i);
      // The one item offered starts chosen; without it nothing is sent.
      await app.wd.click(`[data-k="item:${itemId}"]`);
      assert.equal(await text(app, '[data-selected-count]'), 'Choose at least one item to approve.');
      await app.wd.click('[data-k="approve"]');
      await waitFor('the consent error', async () => (await text(app, '[data-consent-error]')) === 'Choose at least one item.');
      await app.wd.click(`[data-k="item:${itemId}"]`);
      await app.wd.click(`[data-k="channels:${itemId}:browser"]`);
      await app.wd.click('[data-k="every-use"]');
      assert.equal(await text(app, '[data-selected-count]'), 'Selected: 1');
      await photograph(app, 'consent-choose', theme);
      await app.wd.click('[data-k="approve"]');
      await waitShown(app, '[data-waiting-phone]');
      const approval = await approvalFor('oar_e2e');
      assert.equal(await text(app, '[data-number]'), String(approval.display_number));
      await photograph(app, 'consent-waiting', theme);
      idp.double.approvals.settle(approval.id, 'approve');
      await waitFor('the approval', async () => /Approved/.test((await text(app, '#consent')) ?? ''), { timeout: 20_000 });
      const granted = await waitFor('the local grant', async () => (await app.invoke('agent_access_list')).value.grants.find((g) => g.agent === 'E2E agent') ?? false);
      assert.deepEqual(granted.items.map((i) => [i.item_id, i.channels, i.hosts]), [[itemId, ['browser'], ['shop.example.com']]]);
      assert.equal(granted.conditions.approve_every_use, true);
      await photograph(app, 'consent-approved', theme);
      await app.wd.click('[data-k="close"]');

      // The next release asks for this one use; the phone confirms it and it goes through.
      const asked = release();
      await waitShown(app, '[data-agent-prompt="use"]');
      assert.match(await text(app, '#agent-prompt'), /Allow E2E agent to use “Shop”\?[\s\S]*To sign in at shop\.example\.com, this once\. Your phone confirms it next\./);
      await photograph(app, 'prompt-use', theme);
      await app.wd.click('[data-agent-prompt] .btn.primary');
      const released = await asked;
      assert.equal(released.status, 200, JSON.stringify(released.json));
      assert.equal(released.json.password, 'shop-pass-1');

      // Revoked from the agents view, the one after is refused without asking.
      await goToAgents(app);
      await app.wd.click('[data-local-grant] .btn');
      await waitToast(app, /^E2E agent can no longer use this computer’s own items\.$/);
      const after = await release();
      assert.equal(after.status, 403);
      assert.equal(after.json.code, 'no_grant');
      assert.equal(await shown(app, '#agent-prompt'), false);

      // The activity lists each step, newest first.
      const activity = await waitFor('the activity', async () => {
        const rows = await app.page(`done([...document.querySelectorAll('[data-activity]')].map((e) => e.dataset.activity + ': ' + e.innerText.split('\\n')[0]))`);
        return rows.length >= 5 ? rows : false;
      });
      assert.deepEqual(activity.slice(0, 5), [
        'refused: Refused E2E bridge to sign in at shop.example.com with “Shop”: no grant covers it',
        'revoked: You revoked E2E agent’s access to this computer’s items',
        'released: E2E agent used it to sign in at shop.example.com with “Shop”',
        'refused: Refused E2E bridge to sign in at shop.example.com with “Shop”: no grant covers it',
        'paired: E2E bridge was allowed on this computer',
      ]);
      assert.match(await text(app, '[data-pairing]'), /E2E bridge[\s\S]*Allowed \d+ \w{3} \d{4} · last used/);
      await app.page(`document.querySelector('[data-activity]').scrollIntoView({ block: 'center' }); done(true)`);
      await photograph(app, 'section-activity', theme);
    });
  });

  test(`an internet agent switched to this computer, and the mcp sign-in approved in the window (${theme})`, T, async () => {
    idp.double.reset();
    await withApp({ extraEnv: { ...idp.env('auto'), ...themeEnv }, before: putAgentFixtures }, async (app, home) => {
      await pairByClicking(app, idp);
      await vaultRead(app);
      await goToAgents(app);
      const cursorRow = '[data-internet-agent="cursor||quorel-vault"]';
      await waitShown(app, cursorRow);
      assert.match(await text(app, cursorRow), /^Cursor is connected over the internet — it can’t use this computer’s own items\./);
      await app.page(`document.querySelector(arguments[0]).scrollIntoView({ block: 'center' }); done(true)`, cursorRow);
      await photograph(app, 'internet-agents', theme);
      await app.wd.click(`${cursorRow} .btn`);
      const done = await waitFor('the switch', async () => {
        const t = await text(app, '[data-connect-agents]');
        return /Cursor now uses Quorel Vidor on this computer — restart Cursor to pick it up\. The file as it was is kept at [^ ]+\./.test(t) ? t : false;
      });
      assert.equal(await shown(app, cursorRow), false, done);
      const cursor = JSON.parse(readFileSync(agentFiles(home).cursor, 'utf8'));
      assert.deepEqual(cursor.mcpServers['quorel-vault'], { args: ['mcp'], command: realpathSync(appBinary) });

      // An agent starts the mcp mode and asks to connect: the bridge hands the sign-in to this window.
      Object.assign(idp.double.settings, { consent: 'window', authorize_origin: 'console' });
      const mcp = spawn(appBinary, ['mcp'], { env: app.env, stdio: ['pipe', 'pipe', 'pipe'] });
      let out = '';
      let err = '';
      mcp.stdout.on('data', (d) => (out += d));
      mcp.stderr.on('data', (d) => (err += d));
      const send = (m) => mcp.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', ...m })}\n`);
      const answer = (id) => waitFor(`mcp answer ${id}`, () => out.split('\n').filter(Boolean).map((l) => JSON.parse(l)).find((m) => m.id === id) ?? false, { timeout: 60_000 });
      try {
        send({ id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'e2e-agent', version: '1' } } });
        await answer(1);
        send({ method: 'notifications/initialized' });
        send({ id: 2, method: 'tools/call', params: { name: 'connect_quorel_vidor', arguments: {} } });
        const consent = await waitFor('the handed consent', async () => app.page(`const e = document.querySelector('[data-consent]'); done(e ? e.dataset.consent : false)`), { timeout: 60_000 });
        assert.match(await text(app, '#consent'), /Approving also turns on agent tools on this computer\./);
        await photograph(app, 'consent-connect', theme);
        await app.wd.click('[data-k="approve"]');
        const approval = await approvalFor(consent);
        idp.double.approvals.settle(approval.id, 'approve');
        await waitFor('the connected agent', async () => /is connected\.|can now use what you chose\./.test((await text(app, '#consent')) ?? ''), { timeout: 20_000 });
        // The redirect reached the bridge: it took its tokens, and agent tools are on.
        await waitFor('the bridge signed in', () => idp.double.requests.some((q) => q.path === '/oauth/token' && q.status === 200), { timeout: 30_000 });
        await waitFor('agent tools on', async () => (await app.invoke('agent_tools_get')).value.on === true);
        await app.wd.click('[data-k="close"]');
      } finally {
        mcp.kill('SIGTERM');
      }
      assert.doesNotMatch(err, /sign-in did not complete/, err);

      // A vault login's detail offers "Send to a server…": this build answers that it cannot write it yet.
      await app.wd.request('POST', `/session/${app.wd.session}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions: [
        { type: 'keyDown', value: '\uE009' }, { type: 'keyDown', value: 'f' }, { type: 'keyUp', value: 'f' }, { type: 'keyUp', value: '\uE009' }] }] });
      await app.wd.click('.irow[data-item="itm_91b2d4e8"]');
      await waitFor('the send button', () => app.page(`const b = [...document.querySelectorAll('.detail button')].find((x) => x.innerText.trim() === 'Send to a server…');
        if (b) b.click(); done(!!b)`));
      await waitShown(app, '[data-send="dialog"]');
      await app.page(`const d = document.querySelector('[data-send="dialog"]'); const s = d.querySelector('select[name=server]');
        s.value = 'itm_5c6d7e8f'; s.dispatchEvent(new Event('change')); d.querySelector('input[name=path]').value = '/home/deploy/app/production.env';
        d.querySelector('input[name=var]').value = 'QOR_LLM_TOKEN_ASK'; done(true)`);
      await photograph(app, 'send-to-server', theme);
      await app.wd.click('[data-send="dialog"] .btn.primary');
      const notWritten = 'Not written: Sending a secret to a server is not in Quorel Vidor for Windows yet — use it from macOS or Linux for now.';
      await waitFor('the refusal', async () => (await text(app, '[data-send="dialog"] [role=alert]')) === notWritten, { timeout: 40_000 });
      await waitToast(app, /^Not written: Sending a secret to a server/);
    });
  });
}
