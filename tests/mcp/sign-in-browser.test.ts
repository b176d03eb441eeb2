// sign_in_browser end to end: an agent, through the MCP client library, signs
// the person in to a real login page in a real headless chromium. The bridge
// reaches chromium through a recording proxy, so the check can see that the
// double's sentinel password and the one-time code travel only as typed text
// (Input.insertText) and never inside a page script, and that no answer, no
// line of standard error and no file the bridge left carries them.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import type { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { startDouble, type RunningDouble } from '../frontend/support/double';
import { SENTINEL_SECRET, SENTINEL_TOTP_SEED } from '../identity-server/data/vault.mjs';
import { totp } from '../identity-server/routes/desktop-vault.mjs';
import { connectClient, filesUnder, makeHome, mcpServes, type Home, type RecordingTransport } from './support/rig';
import { startCdpProxy, startChromium, startLoginPages } from './support/browser.mjs';

const serves = await mcpServes();
const hasChromium = (() => { try { execFileSync('chromium', ['--version'], { stdio: 'ignore' }); return true; } catch { return false; } })();
const ITEM = 'itm_5e471e11';
const USERNAME = 'agent.tester@example.com';

describe.skipIf(!serves || !hasChromium)('sign_in_browser in a real chromium, for an agent signed in against the double', () => {
  let d: RunningDouble;
  let chromium: Awaited<ReturnType<typeof startChromium>>;
  let pages: Awaited<ReturnType<typeof startLoginPages>>;
  let proxy: Awaited<ReturnType<typeof startCdpProxy>>;
  let h: Home;
  let client: Client;
  let transport: RecordingTransport;

  beforeAll(async () => {
    [d, chromium, pages] = await Promise.all([startDouble(), startChromium(), startLoginPages()]);
    proxy = await startCdpProxy(chromium.endpoint);
    await d.control('POST', '/settings', { consent: 'approve' });
    // The sentinel login is also for the loopback page, as a person adds a site to a login.
    d.double.vault.items.get(ITEM).public.fields.urls.push(`${pages.origin}/login`);
    h = makeHome(d);
    ({ client, transport } = await connectClient(h, 'sign_in_browser', { QUOREL_CDP_URL: proxy.endpoint }));
    let changed = 0;
    client.setNotificationHandler(ToolListChangedNotificationSchema, async () => { changed += 1; });
    const opened = await client.callTool({ name: 'connect_quorel_vidor', arguments: {} });
    await d.browse(/\((https:\/\/[^ ]+)\)\. Ask them/.exec((opened.content as any)[0].text)![1]);
    await vi.waitFor(() => { if (changed !== 1) throw new Error('the vault tools did not appear'); }, { timeout: 10_000 });
  }, 60_000);
  afterAll(async () => {
    await client?.close();
    await Promise.all([proxy?.stop(), pages?.stop(), chromium?.stop(), d?.stop()]);
    h?.remove();
  });

  it('asks the phone, then types the stored login into the page and submits it: signed_in', async () => {
    // The released code must stay valid through the call: a code about to
    // expire is asked for again, which one approval does not cover.
    const left = 30 - (Math.floor(Date.now() / 1000) % 30);
    if (left < 10) await new Promise((r) => setTimeout(r, left * 1000 + 200));
    const args = { item_id: ITEM, url: `${pages.origin}/login` };
    const first = await client.callTool({ name: 'sign_in_browser', arguments: args });
    const ask: any = first.structuredContent;
    expect(ask).toMatchObject({ approval_required: true, approval_id: expect.stringMatching(/^apr_/), words: 'sign in to 127.0.0.1' });
    expect(pages.posts).toEqual([]);

    await d.control('POST', `/approvals/${ask.approval_id}/approve`);
    const signedIn = await client.callTool({ name: 'sign_in_browser', arguments: { ...args, approval_id: ask.approval_id } }, undefined, { timeout: 60_000 });
    expect([signedIn.isError, signedIn.structuredContent]).toEqual([false, { result: 'signed_in' }]);

    expect(pages.posts).toHaveLength(1);
    expect(pages.posts[0].type).toBe('application/x-www-form-urlencoded');
    const form = Object.fromEntries(new URLSearchParams(pages.posts[0].body));
    const now = Date.now();
    expect([totp(SENTINEL_TOTP_SEED, now).value, totp(SENTINEL_TOTP_SEED, now - 30_000).value]).toContain(form.otp);
    expect(form).toEqual({ email: USERNAME, pw: SENTINEL_SECRET, otp: form.otp });

    // Each value crossed to chromium once, as typed text; nothing else the bridge sent holds one.
    const secrets = [SENTINEL_SECRET, form.otp];
    const carrying = proxy.sent.filter((s) => secrets.some((v) => s.text.includes(v)));
    expect(carrying.map((s) => [s.message?.method, s.message?.params])).toEqual([
      ['Input.insertText', { text: SENTINEL_SECRET }],
      ['Input.insertText', { text: form.otp }],
    ]);
    const scripts = proxy.sent.filter((s) => s.message?.method === 'Runtime.evaluate');
    expect(scripts.length).toBeGreaterThan(0);
    for (const s of scripts) expect(s.message.params.expression).toMatch(/^\/\*quorel-bridge:[a-z_]+\*\//);

    expect(transport.stderrText()).toContain(`quorel: sign_in_browser: item=${ITEM} host=127.0.0.1 result=signed_in\n`);
    const where: Record<string, string> = {
      stdout: transport.record.stdout.join('\n'),
      stderr: transport.stderrText(),
      ...Object.fromEntries(filesUnder(h.dir).map((f) => [f, readFileSync(f, 'latin1')])),
    };
    for (const [label, written] of Object.entries(where)) {
      for (const v of [...secrets, SENTINEL_TOTP_SEED]) expect(written, label).not.toContain(v);
    }
  }, 90_000);
});
