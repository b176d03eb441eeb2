import { describe, expect, it, vi } from 'vitest';
import { AgentsUi, placePrompt, readPrompt, type AgentsHost, type ChannelPrompt } from '../../../frontend/app/agents';
import { claudeHint, connectRows, joinList, SERVERS_SENTENCE } from '../../../frontend/screens/agents';
import { refusalLines } from '../../../frontend/screens/consent';
import { readRequest, type OfferedItem } from '../../../frontend/logic/consent';
import { ServerError } from '../../../frontend/logic/server';
import { makeTier } from '../../../frontend/logic/tier';

const tier = makeTier({ console: 'console.orbiline.test', api: 'api.orbiline.test', account: 'account.orbiline.test', download: 'download.orbiline.test' });
const T0 = Date.parse('2026-12-19T08:00:00Z');

const serverItem = {
  item_id: 'itm_1', title: 'Code review', item_type: 'login', hosts: ['review.example.net'],
  permissions: { allowed: ['see', 'use'] }, channels: { allowed: ['http', 'browser'] },
};
const requestOf = (extra: Record<string, unknown> = {}) => ({
  id: 'oar_1', status: 'pending', expires_at: new Date(T0 + 60_000).toISOString(),
  client: { name: 'Cursor', client_id: 'c-1', redirect_host: '127.0.0.1:5000', redirect_kind: 'loopback' },
  client_class: 'local', items: [serverItem], requested_item_ids: [],
  rules: { local_item_rules: { login: { permissions: { allowed: ['see', 'use'] }, channels: { allowed: ['browser'] } } } },
  ...extra,
});

/** A window around AgentsUi: a desktop client of scripted answers, a clock, and a record of what it did. */
function rig(opts: { request?: Record<string, unknown>; locked?: boolean } = {}) {
  let now = T0;
  let sheet = false;
  let authorization: Record<string, unknown> = requestOf(opts.request);
  const toasts: string[] = [];
  const client = {
    pendingAuthorizations: vi.fn(async () => [authorization]),
    agentGrants: vi.fn(async () => []),
    authorization: vi.fn(async () => ({ ...authorization })),
    claimAuthorization: vi.fn(async () => ({ ...authorization })),
    consent: vi.fn(async (_id: string, _body: any) => ({ method: 'number_match', number: 42, approval_id: 'ap_1' })),
    denyAuthorization: vi.fn(async () => ({})),
    call: vi.fn(),
  };
  const bridge = {
    agentConnectAnswer: vi.fn(async () => null),
    agentConnectDeliver: vi.fn(async () => null),
    agentGrantAdd: vi.fn(async (_grant: unknown) => null),
    agentAccessList: vi.fn(async () => ({ pairings: [], grants: [], activity: [] })),
    agentChannelAnswer: vi.fn(async () => null),
    agentRedirectDeliver: vi.fn(async () => null),
    agentLoopbackListening: vi.fn(async () => false),
    windowShow: vi.fn(async () => null),
  };
  const opened = vi.fn();
  const askOnPhone = vi.fn(async (_t: string, _w: string, run: (c: unknown) => Promise<unknown>) =>
    run({ show: () => undefined }));
  const host: AgentsHost = {
    bridge: bridge as never, now: () => now, client: () => client as never, inApp: () => true, tier: () => tier,
    deviceId: () => 'dev_1',
    deviceItems: () => [{ id: 'local-1', item_type: 'login', title: 'Shop', fields: { urls: ['https://shop.example.com/login'] } }],
    windowVisible: () => true, pageHidden: () => false, coverUp: () => false, sheetOpen: () => sheet, confirmOpen: () => false,
    toast: (text) => toasts.push(text), errorText: (e) => (e instanceof Error ? e.message : String(e)),
    askOnPhone: askOnPhone as never, session: () => (opts.locked ? null : 'sess'), opened,
    confirm: () => undefined, redraw: () => undefined, drawOverlays: () => undefined,
  };
  const ui = new AgentsUi(host);
  return {
    ui, client, bridge, toasts, opened, askOnPhone,
    advance(ms: number) { now += ms; },
    setSheet(open: boolean) { sheet = open; },
    settle(status: string, more: Record<string, unknown> = {}) { authorization = { ...authorization, status, ...more }; },
    async ticks(n: number) { for (let i = 0; i < n; i++) { ui.tick(); await new Promise((r) => setTimeout(r, 0)); } },
  };
}

describe('agent prompts', () => {
  const pair = (id: string, client: string): ChannelPrompt => readPrompt({ id, kind: 'pair', client_id: client, name: client, code: '123456' })!;
  const use = (id: string, client: string): ChannelPrompt => readPrompt({ id, kind: 'use', client_id: client, agent: 'A', title: 'T', operation: 'db_query', host: 'h' })!;
  it.each([
    ['nothing shown: the new one shows', null, [], pair('p2', 'b1'), 'p2', []],
    ['a pairing of the bridge shown replaces it', pair('p1', 'b1'), [], pair('p2', 'b1'), 'p2', []],
    ['a pairing of a queued bridge replaces it in place', pair('p1', 'b1'), [pair('q1', 'b2'), pair('q2', 'b3')], pair('q3', 'b2'), 'p1', ['q3', 'q2']],
    ['a use prompt of the same bridge waits', pair('p1', 'b1'), [], use('u1', 'b1'), 'p1', ['u1']],
    ['another bridge waits at the end', pair('p1', 'b1'), [use('u1', 'b2')], pair('p2', 'b3'), 'p1', ['u1', 'p2']],
  ] as const)('%s', (_name, shown, queue, next, showsId, queued) => {
    const placed = placePrompt(shown, queue, next);
    expect(placed.shown.id).toBe(showsId);
    expect(placed.queue.map((p) => p.id)).toEqual(queued);
  });

  it('allowing a use that needs the phone while locked unlocks with the phone and answers allow', async () => {
    const r = rig({ locked: true });
    r.client.call.mockImplementation(async (_m: string, path: string, body: { approval_id?: string }) =>
      path.endsWith('/unlock') && !body.approval_id ? { approval_id: 'ap', display_number: 7 } : { session: 'sess', window_seconds: 900 });
    (r.client as Record<string, unknown>).unlockStart = () => r.client.call('POST', '/vidor/desktop/unlock', {});
    (r.client as Record<string, unknown>).unlockWait = (id: string) => r.client.call('POST', '/vidor/desktop/unlock', { approval_id: id });
    r.ui.channelPrompt({ id: 'pu-1', kind: 'use', client_id: 'b1', agent: 'Claude Code', title: 'Shop', operation: 'browser_sign_in', host: 'shop.example.com', phone: true });
    await r.ui.answerPrompt(true);
    expect(r.askOnPhone.mock.calls[0][0]).toBe('Confirm on your phone: Claude Code uses “Shop”');
    expect(r.opened).toHaveBeenCalledWith(expect.objectContaining({ session: 'sess' }));
    expect(r.bridge.agentChannelAnswer).toHaveBeenCalledWith('pu-1', true);
    expect(r.ui.prompt).toBeNull();
  });
});

describe('the consent', () => {
  it('approving with nothing chosen says so and sends nothing', async () => {
    const r = rig({ request: { items: [serverItem, { ...serverItem, item_id: 'itm_2' }] } });
    await r.ui.openConsent('oar_1');
    await r.ui.approve();
    expect(r.ui.consent!.error).toBe('Choose at least one item.');
    expect(r.client.consent).not.toHaveBeenCalled();
  });

  it('sends the vault items to the server, and once the phone approved gives the device-only part to the agent here', async () => {
    const r = rig();
    await r.ui.agentConnect({ id: 'pc-1', oauth_request_id: 'oreq_1', client_name: 'Cursor' });
    expect(r.bridge.agentConnectAnswer).toHaveBeenCalledWith('pc-1', true);
    const c = r.ui.consent!;
    expect(c.items.map((i) => [i.item_id, i.device_only])).toEqual([['itm_1', false], ['local-1', true]]);
    r.ui.setDraft({ ...c.draft, chosen: {
      itm_1: { item_id: 'itm_1', permissions: ['use'], channels: ['browser'], hosts: ['review.example.net'] },
      'local-1': { item_id: 'local-1', permissions: ['use'], channels: ['browser'], hosts: ['shop.example.com'] },
    } });
    await r.ui.approve();
    expect(r.client.consent.mock.calls[0][1].items.map((i: { item_id: string }) => i.item_id)).toEqual(['itm_1']);
    expect(r.ui.consent!.phase).toBe('waiting');
    expect(r.ui.consent!.started).toEqual({ method: 'number_match', number: '42' });

    r.settle('approved', { redirect_to: 'http://127.0.0.1:5000/callback?code=abc&state=s' });
    await r.ticks(3);
    expect(r.ui.consent!.phase).toBe('settled');
    expect(r.bridge.agentConnectDeliver).toHaveBeenCalledWith('pc-1', 'http://127.0.0.1:5000/callback?code=abc&state=s');
    const grant = r.bridge.agentGrantAdd.mock.calls[0][0] as Record<string, any>;
    expect([grant.request_id, grant.client_id, grant.agent, grant.phone]).toEqual(['oar_1', 'c-1', 'Cursor', 'number']);
    expect(grant.items).toEqual([{ item_id: 'local-1', permissions: ['use'], channels: ['browser'], hosts: ['shop.example.com'] }]);
  });

  it('an undecided request that ends while open turns into “This request ended” without a server call', async () => {
    const r = rig();
    await r.ui.pollPending();
    expect(r.ui.consent?.phase).toBe('choose');
    const reads = r.client.authorization.mock.calls.length;
    r.advance(59_000);
    await r.ticks(1);
    expect(r.ui.consent!.phase).toBe('choose');
    r.advance(1_000);
    await r.ticks(1);
    expect([r.ui.consent!.phase, r.ui.consent!.status]).toEqual(['settled', 'expired']);
    expect(r.ui.pending).toEqual([]);
    expect(r.client.authorization.mock.calls.length).toBe(reads);
  });

  it('a connect that arrives while the phone sheet is open waits, and opens once the sheet closed and the next poll runs', async () => {
    const r = rig();
    r.setSheet(true);
    await r.ui.agentConnect({ id: 'pc-1', oauth_request_id: 'oreq_1', client_name: 'Cursor' });
    expect(r.ui.consent).toBeNull();
    expect(r.ui.consentQueue).toEqual(['oar_1']);
    r.setSheet(false);
    await r.ui.pollPending();
    await vi.waitFor(() => expect(r.ui.consent?.request.id).toBe('oar_1'));
    expect(r.ui.consentQueue).toEqual([]);
  });

  it('a connect the server does not serve is answered not handed, without a toast', async () => {
    const r = rig();
    r.client.claimAuthorization.mockRejectedValueOnce(new ServerError('not_found', 'not here', 404));
    await r.ui.agentConnect({ id: 'pc-1', oauth_request_id: 'oreq_1', client_name: 'Cursor' });
    expect(r.bridge.agentConnectAnswer).toHaveBeenCalledWith('pc-1', false);
    expect(r.toasts).toEqual([]);
  });
});

describe('the tap banner', () => {
  it('shows the number, and goes 100 s after its last payload', async () => {
    const r = rig();
    r.ui.agentTap('Tap 42 on your Quorel Authenticator. (sign in at shop.example.com)');
    expect([r.ui.tap?.number, r.ui.tap?.what]).toEqual([42, 'sign in at shop.example.com']);
    r.advance(60_000);
    r.ui.agentTap('Tap 7 on your Quorel Authenticator.');
    r.advance(99_000);
    r.ui.tick();
    expect(r.ui.tap?.number).toBe(7);
    r.advance(1_000);
    r.ui.tick();
    expect(r.ui.tap).toBeNull();
  });
});

describe('the agents section’s texts', () => {
  const apps = (...list: [string, boolean][]) => list.map(([label, connected]) => ({ kind: label, label, path: '', connected }));
  it.each([
    ['apps not yet added', apps(['Claude Code', false], ['Claude Desktop', false]), null,
      'For Claude Code or Claude Desktop on this computer, use Connect Claude Code or Connect Claude Desktop below.'],
    ['one of two added', apps(['Claude Code', true], ['Claude Desktop', false]), null, 'For Claude Desktop on this computer, use Connect Claude Desktop below.'],
    ['all added', apps(['Claude Code', true], ['Claude Desktop', true]), null, 'Claude Code and Claude Desktop on this computer are already added below.'],
    ['the one added', apps(['Claude Code', true]), null, 'Claude Code on this computer is already added below.'],
    ['no apps, agent tools on', null, { on: true, binary: '/x', kept_in: 'memory' }, 'For Claude Code on this computer, copy its line below.'],
    ['no apps, agent tools off', [], { on: false, binary: '/x', kept_in: 'memory' }, 'For Claude Code on this computer, turn on Agent tools below.'],
  ] as const)('the Claude hint: %s', (_n, list, tools, want) => {
    expect(claudeHint(list as never, tools as never)).toBe(want);
  });

  it('Windows has no server sentences and ends with the Servers row; install buttons are named', () => {
    const windows = connectRows({ serverAccess: false, apps: null, tools: null, installLabels: ['Add to Cursor', 'Add to VS Code'] });
    expect(windows.map((r) => r.who)).toEqual(['Claude on the web or your phone', 'ChatGPT', 'Cursor, VS Code', 'Any other MCP agent', 'Servers']);
    expect(windows[1].how).toBe('Settings → Connectors → add a custom connector (MCP), then paste the address above.');
    expect(windows[2].how).toBe('Use Add to Cursor or Add to VS Code below.');
    expect(windows[4].how).toBe(SERVERS_SENTENCE);
    const mac = connectRows({ serverAccess: true, apps: null, tools: { on: true, binary: '/x', kept_in: 'memory' }, installLabels: [] });
    expect(mac.map((r) => r.who)).not.toContain('Servers');
    expect(mac[1].how).toMatch(/ Over the internet it can’t use Terminal or SSH\.$/);
    expect(mac[2].how).toBe('Add Quorel Vidor in its MCP settings, as Any other MCP agent below says.');
    expect(mac[3].how).toContain('runs Quorel Vidor with mcp, as Claude Code’s line below does. An agent');
    expect(joinList(['A', 'B', 'C'], 'and')).toBe('A, B and C');
  });

  it('groups an item’s disabled options by why', () => {
    const item = readRequest(requestOf({ items: [{ ...serverItem, channels: {
      allowed: ['http'], refused: [{ value: 'shell', reason: 'item_type' }, { value: 'ssh', reason: 'item_type' }, { value: 'db', reason: 'x', why: 'Ask the owner.' }],
    } }] }))!.items[0] as OfferedItem;
    expect(refusalLines(item, 'channels')).toEqual(['Terminal, SSH: Not for this kind of item.', 'Database: Ask the owner.']);
    expect(refusalLines(item, 'permissions')).toEqual([]);
  });
});
