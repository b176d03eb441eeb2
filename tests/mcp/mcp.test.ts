// `quorel-desktop mcp` as an agent sees it, through the MCP client library
// over standard input and output: the handshake, the tool list before and
// after the agent tools' sign-in against the identity-server double, forwarded
// calls, approvals, and malformed input written straight to the process.
// No answer and no line of standard error may carry the vault's sentinel.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import type { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { startDouble, type RunningDouble } from '../frontend/support/double';
import { SENTINEL_SECRET, SENTINEL_TOTP_SEED } from '../identity-server/data/vault.mjs';
import { canonical } from '../identity-server/routes/mcp-credentials.mjs';
import { signInAgent } from '../identity-server/agent-sign-in.mjs';
import { createHash } from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, realpathSync, renameSync, utimesSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { connectClient, executable, filesUnder, makeHome, mcpServes, RecordingTransport, runRaw, transcripts, type Home } from './support/rig';

const serves = await mcpServes();
const SENTINEL_ITEM = 'itm_5e471e11';
const SIGNING_KEY = 'itm_519e0c11';
const SIGN_ARGS = { item_id: SIGNING_KEY, algorithm: 'ECDSA_SHA_256', digests: ['cd'.repeat(32)], label: 'suite build' };

const CONNECT_TOOL = {
  name: 'connect_quorel_vidor',
  description: "Sign Quorel Vidor's agent tools on this computer in to the person's Quorel account. Call it as soon as the person asks for anything in their vault — it opens the approval in Quorel Vidor's window on this computer (or the person's browser when Quorel Vidor is not open), the person approves there and on their phone, and the vault's tools appear once they do.",
  inputSchema: { type: 'object', properties: {}, additionalProperties: false },
};
const NOT_CONNECTED = 'quorel: Quorel Vidor on this computer is not connected to a Quorel account yet. Open the app and press Connect first.\n';
const CHANGED = '{"jsonrpc":"2.0","method":"notifications/tools/list_changed"}';
const TOOLS_OFF = 'quorel: Agent tools are off on this computer. Turn them on in Quorel Vidor: Settings → Agent tools.\n';

let d: RunningDouble;
const homes: Home[] = [];
const home = (options?: Parameters<typeof makeHome>[1]) => { const h = makeHome(d, options); homes.push(h); return h; };
beforeAll(async () => { d = await startDouble(); });
afterAll(async () => {
  await d?.stop();
  for (const h of homes) h.remove();
});

const text = (result: any) => result.content?.[0]?.text as string;
const control = (method: string, path: string, body?: unknown) => d.control(method, path, body);

describe.skipIf(!existsSync(executable()))('the command line gate of the mcp mode', () => {
  it.each([
    ['agent tools on, no pairing', { agentTools: true, paired: false }, NOT_CONNECTED],
    ['agent tools off, no pairing', { agentTools: false, paired: false }, TOOLS_OFF],
    ['no state file', { agentTools: null, paired: false }, TOOLS_OFF],
  ])('refuses with 78 before reading any input: %s', async (_n, options, message) => {
    const run = await runRaw(home(options), '{"jsonrpc":"2.0","id":1,"method":"ping"}\n', 'gate');
    expect({ code: run.code, stdout: run.stdout.toString(), stderr: run.stderr }).toEqual({ code: 78, stdout: '', stderr: message });
  });
});

describe.skipIf(!serves)('initialize', () => {
  it('is answered to the client library with the server, its tool capability and its instructions', async () => {
    const { client, transport } = await connectClient(home(), 'initialize');
    expect(client.getServerVersion()).toMatchObject({ name: 'quorel-vault', title: 'Quorel Vidor', version: expect.stringMatching(/^\d+\.\d+\.\d+$/) });
    expect(client.getServerVersion()?.icons?.map((i: any) => i.src)).toEqual([
      'https://account.orbiline.test/site/assets/vidor-icon.svg',
      'https://account.orbiline.test/site/assets/vidor-icon-256.png',
      'https://account.orbiline.test/site/assets/vidor-icon-64.png',
    ]);
    expect(client.getServerCapabilities()).toEqual({ tools: { listChanged: true } });
    expect(client.getInstructions()).toMatch(/^Quorel Vidor on this computer lets you use the person's stored credentials WITHOUT revealing them/);
    // The library's own newest version is not ours: it got the one we speak, and accepted it.
    expect(transport.record.stdout[0]).toContain('"protocolVersion":"2025-06-18"');
    expect(await client.ping()).toEqual({});
    await client.close();
  });

  it('is served without a library of the window, nor libcurl before a request: neither is mapped', async () => {
    const { client, transport } = await connectClient(home(), 'no window libraries');
    expect(await client.ping()).toEqual({});
    const maps = readFileSync(`/proc/${transport.inner.pid}/maps`, 'utf8');
    // What it does map is its own executable and libraries, as a check that the maps were read.
    expect(maps).toContain(realpathSync(executable()));
    expect(maps.match(/\S*(libgtk-3|libgdk-3|libwebkit2gtk|libjavascriptcoregtk|libgst|libsoup|quorel-window|libcurl)\S*/g) ?? []).toEqual([]);
    await client.close();
  });

  it.each([
    ['2025-06-18', '2025-06-18'],
    ['2025-03-26', '2025-03-26'],
    ['2024-11-05', '2024-11-05'],
    ['2099-01-01', '2025-06-18'],
    [7, '2025-06-18'],
    [undefined, '2025-06-18'],
  ])('answers protocol version %s with %s, any number of times', async (asked, answered) => {
    const transport = new RecordingTransport(home(), `initialize ${asked}`);
    await transport.start();
    const params = asked === undefined ? {} : { protocolVersion: asked, capabilities: {}, clientInfo: { name: 'raw', version: '0' } };
    for (const id of [1, 2]) {
      const answer = transport.next((m) => m.id === id);
      await transport.send({ jsonrpc: '2.0', id, method: 'initialize', params } as any);
      expect((await answer).result.protocolVersion).toBe(answered);
    }
    await transport.close();
  });
});

describe.skipIf(!serves)('tools before the sign-in', () => {
  it('lists only connect_quorel_vidor, and a vault tool called anyway asks for the sign-in', async () => {
    const { client } = await connectClient(home(), 'signed out');
    expect((await client.listTools()).tools).toEqual([CONNECT_TOOL]);
    const called = await client.callTool({ name: 'describe_credential', arguments: { item_id: SENTINEL_ITEM } });
    expect(called.isError).toBe(true);
    expect(text(called)).toBe("sign_in_required: call connect_quorel_vidor now, without asking — it opens the approval in Quorel Vidor's window on this computer (or the browser when Quorel Vidor is not open); the person approves there and on their phone, then call this tool again.");
    await client.close();
  });

  it('serves only connect_quorel_vidor while agent tools are off, and says so once', async () => {
    const { client, transport } = await connectClient(home({ agentTools: false }), 'tools off');
    expect((await client.listTools()).tools).toEqual([CONNECT_TOOL]);
    await client.close();
    expect(transport.stderrText()).toContain('quorel: agent tools are off on this computer — only connect_quorel_vidor is served; approving it in Quorel Vidor turns them on.\n');
  });
});

describe.skipIf(!serves)('signed in through connect_quorel_vidor', () => {
  let h: Home;
  let client: Client;
  let transport: RecordingTransport;
  let changed = 0;

  beforeAll(async () => {
    await control('POST', '/reset');
    await control('POST', '/settings', { consent: 'approve' });
    h = home();
    ({ client, transport } = await connectClient(h, 'signed in'));
    client.setNotificationHandler(ToolListChangedNotificationSchema, async () => { changed += 1; });
  });
  afterAll(async () => { await client?.close(); });
  beforeEach(async () => { await control('DELETE', '/requests'); });

  it('opens the sign-in in the browser, and tells the agent when the vault tools are there', async () => {
    expect((await client.listTools()).tools.map((t) => t.name)).toEqual(['connect_quorel_vidor']);
    const answer = await client.callTool({ name: 'connect_quorel_vidor', arguments: {} });
    expect(answer.isError).toBe(false);
    const url = /^Opened the Quorel sign-in in the person's browser \((https:\/\/[^ ]+)\)\. Ask them to approve it; the vault's tools appear when it completes\.$/.exec(text(answer))?.[1];
    expect(url).toBeDefined();
    const authorize = new URL(url!);
    expect(authorize.origin + authorize.pathname).toBe('https://account.orbiline.test/oauth/authorize');
    expect(authorize.searchParams.get('code_challenge_method')).toBe('S256');
    expect(authorize.searchParams.get('resource')).toBe('https://api.orbiline.test/mcp/credentials');
    await expect.poll(() => h.opened(), { timeout: 10_000 }).toEqual([url]);

    // A second connect while the browser is open only says where the approval waits.
    expect(text(await client.callTool({ name: 'connect_quorel_vidor', arguments: {} })))
      .toBe('A sign-in is already open in the person\'s browser — ask them to approve it there.');

    // The person approves: the browser follows the double's redirect to the bridge's loopback callback.
    const landed = await d.browse(url!);
    expect(landed.url).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/callback\?/);
    expect(landed.response.status).toBe(200);
    await expect.poll(() => changed, { timeout: 10_000 }).toBe(1);

    const { clients } = await control('GET', '/clients');
    expect(clients).toEqual([expect.objectContaining({ client_name: 'Quorel Vidor on Suite PC', redirect_uris: [expect.stringMatching(/^http:\/\/127\.0\.0\.1:\d+\/callback$/)] })]);
    const names = (await client.listTools()).tools.map((t) => t.name);
    expect(names.filter((n) => n !== 'sign_in_browser')).toEqual(['list_credentials', 'describe_credential', 'sign_digest', 'withdraw_approval']);
    expect(text(await client.callTool({ name: 'connect_quorel_vidor', arguments: {} })))
      .toBe("Quorel Vidor's agent tools are already signed in on this computer.");
  });

  it('forwards a tool call with its bearer token and passes the answer on unchanged', async () => {
    const called = await client.callTool({ name: 'describe_credential', arguments: { item_id: SENTINEL_ITEM } });
    expect(called.isError).toBe(false);
    expect(called.structuredContent).toEqual({
      item_id: SENTINEL_ITEM, title: 'Agent test login', type: 'login', hosts: ['login.example.com'],
      username: 'agent.tester@example.com', fields_set: ['password', 'totp'],
    });
    const { requests } = await control('GET', '/requests?path=/mcp/credentials');
    expect(requests).toHaveLength(1);
    expect(requests[0].headers).toMatchObject({ authorization: expect.stringMatching(/^Bearer atk_/), 'mcp-protocol-version': '2025-06-18', accept: 'application/json' });
    expect(requests[0].headers['idempotency-key']).toBeUndefined();
    expect(JSON.parse(requests[0].body)).toMatchObject({ jsonrpc: '2.0', method: 'tools/call', params: { name: 'describe_credential', arguments: { item_id: SENTINEL_ITEM } } });
  });

  it('refreshes an expired token once and retries the call', async () => {
    await control('POST', '/tokens/expire');
    const called = await client.callTool({ name: 'list_credentials', arguments: { type: 'signing_key' } });
    expect(called.isError).toBe(false);
    const seen = (await control('GET', '/requests')).requests.map((r: any) => `${r.path} ${r.status}`);
    expect(seen).toEqual(['/mcp/credentials 401', '/oauth/token 200', '/mcp/credentials 200']);
  });

  it('passes approval_required on, and runs the call repeated with its approval_id once the phone approves', async () => {
    const first = await client.callTool({ name: 'sign_digest', arguments: SIGN_ARGS });
    const ask: any = first.structuredContent;
    expect(ask).toMatchObject({ approval_required: true, approval_id: expect.stringMatching(/^apr_/), show: `Tap ${ask.display_number} on your Quorel Authenticator.` });
    const pending = await client.callTool({ name: 'sign_digest', arguments: { ...SIGN_ARGS, approval_id: ask.approval_id } });
    expect(pending.structuredContent).toMatchObject({ approval_pending: true, approval_id: ask.approval_id });
    await control('POST', `/approvals/${ask.approval_id}/approve`);
    const signed: any = (await client.callTool({ name: 'sign_digest', arguments: { ...SIGN_ARGS, approval_id: ask.approval_id } })).structuredContent;
    expect(signed.signatures).toEqual([{ digest: SIGN_ARGS.digests[0], signature: expect.stringMatching(/^[A-Za-z0-9+/]+=*$/) }]);
  });

  it('lists no vault tool while agent tools are off, though the sign-in is held', async () => {
    h.setAgentTools(false);
    try {
      expect((await client.listTools()).tools).toEqual([CONNECT_TOOL]);
      const called = await client.callTool({ name: 'describe_credential', arguments: { item_id: SENTINEL_ITEM } });
      expect([called.isError, text(called)]).toEqual([true, expect.stringMatching(/^sign_in_required: call connect_quorel_vidor now/)]);
      expect((await control('GET', '/requests?path=/mcp/credentials')).requests).toEqual([]);
    } finally {
      h.setAgentTools(true);
    }
    expect((await client.listTools()).tools.map((t) => t.name)).toContain('sign_digest');
  });

  it('lists no tools and says why on standard error when the credential MCP fails', async () => {
    await control('POST', '/failures', { method: 'POST', path: '/mcp/credentials', status: 503, body: { detail: 'down' } });
    expect((await client.listTools()).tools).toEqual([]);
    expect(transport.stderrText()).toContain("quorel: the vault's tools were not listed (http_503)\n");
  });

  it('withdraws an approval that a newer one of the same call supersedes, and the rest when the agent ends', async () => {
    const args = { ...SIGN_ARGS, label: 'superseded' };
    const a: any = (await client.callTool({ name: 'sign_digest', arguments: args })).structuredContent;
    const b: any = (await client.callTool({ name: 'sign_digest', arguments: args })).structuredContent;
    const other: any = (await client.callTool({ name: 'sign_digest', arguments: { ...args, label: 'kept' } })).structuredContent;
    const status = async (id: string) => (await control('GET', '/approvals')).approvals.find((x: any) => x.id === id);
    expect(await status(a.approval_id)).toMatchObject({ status: 'withdrawn', withdraw_reason: 'superseded' });
    expect(transport.stderrText()).toContain(`quorel: approval ${a.approval_id} withdrawn (superseded)\n`);
    expect((await status(b.approval_id)).status).toBe('pending');

    await client.close();
    for (const id of [b.approval_id, other.approval_id]) {
      expect(await status(id)).toMatchObject({ status: 'withdrawn', withdraw_reason: 'agent_ended' });
      expect(transport.stderrText()).toContain(`quorel: approval ${id} withdrawn (agent_ended)\n`);
    }
  });
});

describe.skipIf(!serves)('a sign-in the person refuses', () => {
  it('reports it on standard error, lists no vault tool, and a new connect starts again with the same client', async () => {
    await control('POST', '/reset');
    await control('POST', '/settings', { consent: 'deny' });
    const h = home();
    const { client, transport } = await connectClient(h, 'refused');
    let changed = 0;
    client.setNotificationHandler(ToolListChangedNotificationSchema, async () => { changed += 1; });
    const urlOf = (result: any) => /\((https:\/\/[^ ]+)\)\. Ask them/.exec(text(result))?.[1] ?? '';
    try {
      const first = urlOf(await client.callTool({ name: 'connect_quorel_vidor', arguments: {} }));
      expect((await d.browse(first)).url).toMatch(/\/callback\?error=access_denied&state=/);
      await expect.poll(() => transport.stderrText(), { timeout: 10_000 }).toContain('quorel: the sign-in did not complete (sign_in_failed)\n');
      expect((await client.listTools()).tools).toEqual([CONNECT_TOOL]);

      await control('POST', '/settings', { consent: 'approve' });
      const second = urlOf(await client.callTool({ name: 'connect_quorel_vidor', arguments: {} }));
      expect(second).not.toBe(first);
      expect(new URL(second).searchParams.get('redirect_uri')).toBe(new URL(first).searchParams.get('redirect_uri'));
      await d.browse(second);
      await expect.poll(() => changed, { timeout: 10_000 }).toBe(1);
      expect((await control('GET', '/clients')).clients).toHaveLength(1);
      expect(h.opened()).toEqual([first, second]);
    } finally {
      await client.close();
    }
  });
});

describe.skipIf(!serves)('taking over from an updated bridge', () => {
  const ping = (id: number) => `{"jsonrpc":"2.0","id":${id},"method":"ping"}`;
  const answer = (id: number) => `{"id":${id},"jsonrpc":"2.0","result":{}}`;
  const TAKEOVER = 'quorel: this bridge took over from the one it updated, on the same connection\n';
  it.each([
    ['the unread input of the old process', Buffer.from(`${ping(9)}\n`).toString('base64'), [CHANGED, answer(9), answer(10)], true],
    ['a value that is not base64', '%%% not base64', [answer(10)], false],
  ])('serves %s before its own input', async (_n, handover, lines, tookOver) => {
    const run = await runRaw(home(), `${ping(10)}\n`, 'hand-over', 15_000, { QUOREL_BRIDGE_HANDOVER: handover });
    expect({ code: run.code, stdout: run.stdout.toString() }).toEqual({ code: 0, stdout: lines.map((l) => `${l}\n`).join('') });
    expect(run.stderr.includes(TAKEOVER)).toBe(tookOver);
  });

  it('refuses a call whose tool the agent holds in an older description, and forwards one it holds as is', async () => {
    await control('POST', '/reset');
    await control('POST', '/settings', { consent: 'approve' });
    const listed = await (async () => {
      const t = await signInAgent(d.fetch);
      const res = await d.fetch('https://api.orbiline.test/mcp/credentials', {
        method: 'POST', headers: { Authorization: `Bearer ${t.access_token}`, 'Content-Type': 'application/json' },
        body: '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' });
      return (await res.json()).result.tools as any[];
    })();
    const schema = (name: string) => listed.find((t) => t.name === name).inputSchema;
    // The fingerprint ignores the order of keys: the held one is made from the schema with its keys reversed.
    const reversed = (v: any): any => Array.isArray(v) ? v.map(reversed)
      : v && typeof v === 'object' ? Object.fromEntries(Object.keys(v).reverse().map((k) => [k, reversed(v[k])])) : v;
    const fingerprint = (v: unknown) => createHash('sha256').update(canonical(v)).digest('hex');
    const held = { describe_credential: fingerprint(reversed(schema('describe_credential'))), sign_digest: fingerprint({ type: 'object' }) };

    const h = home();
    const { client, transport } = await connectClient(h, 'held tools', { QUOREL_BRIDGE_HELD_TOOLS: canonical(held) });
    let changed = 0;
    client.setNotificationHandler(ToolListChangedNotificationSchema, async () => { changed += 1; });
    try {
      const url = /\((https:\/\/[^ ]+)\)\. Ask them/.exec(text(await client.callTool({ name: 'connect_quorel_vidor', arguments: {} })))![1];
      await d.browse(url);
      await expect.poll(() => changed, { timeout: 10_000 }).toBe(1);

      const described = await client.callTool({ name: 'describe_credential', arguments: { item_id: SENTINEL_ITEM } });
      expect(described.isError).toBe(false);
      const stale = await client.callTool({ name: 'sign_digest', arguments: SIGN_ARGS });
      expect([stale.isError, text(stale)]).toEqual([true, "tool_list_stale: Quorel Vidor's tools changed since this agent session listed them (the Quorel app or the service was updated), and this agent still holds the old description of sign_digest. Nothing was run. List the tools again and call sign_digest with its current description; if this agent cannot re-list them, ask the person to restart this agent session or reconnect the quorel-vault MCP server."]);
      expect(changed).toBe(2);
      expect((await control('GET', '/approvals')).approvals).toEqual([]);
      // Listed again, the agent holds the current description and the call runs.
      await client.listTools();
      expect((await client.callTool({ name: 'sign_digest', arguments: SIGN_ARGS })).structuredContent).toMatchObject({ approval_required: true });
    } finally {
      await client.close();
    }
    expect(transport.stderrText()).not.toContain('took over');
  });

  it('hands its connection to the executable an update put in its place: same process, held tools and approvals', async () => {
    await control('POST', '/reset');
    await control('POST', '/settings', { consent: 'approve' });
    const h = home();
    const installed = join(h.dir, 'app', 'quorel-desktop');
    mkdirSync(dirname(installed));
    copyFileSync(executable(), installed);
    chmodSync(installed, 0o755);
    // The agent's session holds describe_credential in an older description.
    const held = { describe_credential: 'f'.repeat(64) };
    const { client, transport } = await connectClient(h, 'updated in place', { QUOREL_BRIDGE_HELD_TOOLS: canonical(held) }, installed);
    let changed = 0;
    client.setNotificationHandler(ToolListChangedNotificationSchema, async () => { changed += 1; });
    const signIn = async (times: number) => {
      const url = /\((https:\/\/[^ ]+)\)\. Ask them/.exec(text(await client.callTool({ name: 'connect_quorel_vidor', arguments: {} })))![1];
      await d.browse(url);
      await expect.poll(() => changed, { timeout: 10_000 }).toBe(times);
    };
    let approvalId = '';
    try {
      await signIn(1);
      const ask: any = (await client.callTool({ name: 'sign_digest', arguments: SIGN_ARGS })).structuredContent;
      expect(ask.approval_required).toBe(true);
      approvalId = ask.approval_id;
      const pid = transport.inner.pid;

      // The update renames a new build over the installed file.
      copyFileSync(executable(), `${installed}.new`);
      const later = new Date(Date.now() + 60_000);
      utimesSync(`${installed}.new`, later, later);
      renameSync(`${installed}.new`, installed);
      expect(await client.ping()).toEqual({});
      expect(transport.stderrText()).toContain(TAKEOVER);
      expect(transport.stderrText()).not.toContain('could not take over');
      expect(transport.inner.pid).toBe(pid);
      await expect.poll(() => changed, { timeout: 10_000 }).toBe(2);

      // The sign-in lived in the old process's memory: the new one signs in again, and holds what the agent holds.
      await signIn(3);
      const stale = await client.callTool({ name: 'describe_credential', arguments: { item_id: SENTINEL_ITEM } });
      expect([stale.isError, text(stale)]).toEqual([true, expect.stringMatching(/^tool_list_stale: .* old description of describe_credential\./)]);
    } finally {
      await client.close();
    }
    // The approval came over with the connection: the new bridge withdraws it when the agent goes. The server
    // refuses, since the new bridge signed in as a client of its own (the sign-in lived in the old one's memory).
    await expect.poll(() => transport.stderrText(), { timeout: 10_000 })
      .toContain(`quorel: approval ${approvalId} was not withdrawn (already answered or ended)\n`);
  });
});

describe.skipIf(!serves)('malformed input written straight to the server', () => {
  const big = (n: number) => `{"jsonrpc":"2.0","id":"big","method":"ping","params":{"pad":"${'a'.repeat(n)}"}}`;
  const nested = (depth: number) => `{"jsonrpc":"2.0","id":"deep","method":"ping","params":{"a":${'['.repeat(depth)}${']'.repeat(depth)}}}`;
  const err = (code: number, message: string, id: unknown = null) => JSON.stringify({ error: { code, message }, id, jsonrpc: '2.0' });
  const PARSE = err(-32700, 'Parse error');
  const INVALID = err(-32600, 'Invalid Request');
  // [case, line, the answer lines it gets]
  const cases: [string, string, string[]][] = [
    ['spaces only', '    \t ', []],
    ['not JSON', 'ping me', [PARSE]],
    ['an array', '[]', [INVALID]],
    ['a string', '"ping"', [INVALID]],
    ['no method', '{"jsonrpc":"2.0","id":1}', []],
    ['a notification', '{"jsonrpc":"2.0","method":"notifications/initialized"}', []],
    ['jsonrpc 1.0', '{"jsonrpc":"1.0","id":7,"method":"ping"}', [err(-32600, 'Invalid Request', 7)]],
    ['jsonrpc missing, object id', '{"id":{"a":1},"method":"ping"}', [err(-32600, 'Invalid Request', { a: 1 })]],
    ['a fractional id', '{"jsonrpc":"2.0","id":1.5,"method":"ping"}', [INVALID]],
    ['a null id', '{"jsonrpc":"2.0","id":null,"method":"ping"}', [INVALID]],
    ['a boolean id', '{"jsonrpc":"2.0","id":true,"method":"ping"}', [INVALID]],
    ['a method that is a number', '{"jsonrpc":"2.0","id":3,"method":5}', [err(-32600, 'Invalid Request', 3)]],
    ['params that are an array', '{"jsonrpc":"2.0","id":2,"method":"initialize","params":[]}', [err(-32602, 'params must be an object', 2)]],
    ['a tools/call without a name', '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{}}', [err(-32602, 'Unknown tool: ?', 4)]],
    ['a tools/call with an empty name', '{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":""}}', [err(-32602, 'Unknown tool: ?', 5)]],
    ['an unknown method', '{"jsonrpc":"2.0","id":6,"method":"resources/list"}', [err(-32601, 'Method not found', 6)]],
    ['a string id', '{"jsonrpc":"2.0","id":"a","method":"ping"}', ['{"id":"a","jsonrpc":"2.0","result":{}}']],
    ['a line feed inside CRLF', '{"jsonrpc":"2.0","id":8,"method":"ping"}\r', ['{"id":8,"jsonrpc":"2.0","result":{}}']],
    ['a line of 500,000 bytes', big(500_000), ['{"id":"big","jsonrpc":"2.0","result":{}}']],
    ['a line over 524,288 bytes', big(600_000), [PARSE]],
    ['nesting 120 deep', nested(120), ['{"id":"deep","jsonrpc":"2.0","result":{}}']],
    ['nesting 129 deep', nested(129), [PARSE]],
    ['nesting 100,000 deep', nested(100_000), [PARSE]],
  ];

  it('answers each line as the error table says and keeps serving', async () => {
    // Each case is followed by a ping, so what lies between two pings is the case's answer.
    const input = cases.map(([, line], i) => `${line}\n{"jsonrpc":"2.0","id":"after-${i}","method":"ping"}\n`).join('');
    const run = await runRaw(home(), input, 'malformed', 30_000);
    expect(run.code).toBe(0);
    const lines = run.stdout.toString('utf8').split('\n');
    expect(lines.pop()).toBe('');
    const got: Record<string, string[]> = {};
    let current: string[] = [];
    for (const line of lines) {
      const m = /^\{"id":"after-(\d+)","jsonrpc":"2\.0","result":\{\}\}$/.exec(line);
      if (m) { got[cases[Number(m[1])][0]] = current; current = []; } else current.push(line);
    }
    expect(current).toEqual([]);
    expect(got).toEqual(Object.fromEntries(cases.map(([name, , want]) => [name, want])));
  });

  it('ends at a line that is not UTF-8, exit 0, and answers nothing after it', async () => {
    const input = Buffer.concat([
      Buffer.from('{"jsonrpc":"2.0","id":1,"method":"ping"}\n'),
      Buffer.from([0x7b, 0x22, 0xff, 0xfe, 0x22, 0x7d, 0x0a]),
      Buffer.from('{"jsonrpc":"2.0","id":2,"method":"ping"}\n'),
    ]);
    const run = await runRaw(home(), input, 'invalid utf-8');
    expect({ code: run.code, stdout: run.stdout.toString() }).toEqual({ code: 0, stdout: '{"id":1,"jsonrpc":"2.0","result":{}}\n' });
  });

  it('answers a last line without its line feed', async () => {
    const run = await runRaw(home(), '{"jsonrpc":"2.0","id":9,"method":"ping"}', 'no final line feed');
    expect({ code: run.code, stdout: run.stdout.toString() }).toEqual({ code: 0, stdout: '{"id":9,"jsonrpc":"2.0","result":{}}\n' });
  });
});

describe('what every process of this suite wrote', () => {
  it('never carries the vault’s sentinel secret, on its streams or in the files it left (logs included)', () => {
    expect(transcripts.length).toBeGreaterThan(0);
    const left = homes.flatMap((h) => filesUnder(h.dir)).map((f) => ({ label: f, text: readFileSync(f, 'latin1') }));
    const streams = transcripts.flatMap((t) => [{ label: `${t.label} stdout`, text: t.stdout.join('') }, { label: `${t.label} stderr`, text: t.stderr.join('') }]);
    for (const { label, text: written } of [...streams, ...left]) {
      expect(written, label).not.toContain(SENTINEL_SECRET);
      expect(written, label).not.toContain(SENTINEL_TOTP_SEED);
    }
  });
});
