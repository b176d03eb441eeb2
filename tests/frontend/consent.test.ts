import { describe, expect, it } from 'vitest';
import {
  activityText, applyToAll, clearAll, conditionsOf, consentBody, defaultChoice, devicesOf, durationLabel, everyUseShown,
  filterItems, grantItemText, localGrantInput, localGrantSummary, networkThisText, newDraft, newNetworkText, offeredItems,
  optionState, optionsOf, phoneNumberOf, problemText, promptTexts, readCountries, readGrants, readRanges, readRequest,
  readRequests, refusalText, selectAll, setEveryUse, setEveryUseAll, setOption, toggleItem, EMPTY_FILTER,
  type Draft, type OfferedItem, type Request,
} from '../../frontend/logic/consent';

const offer = (allowed: string[], extra: Record<string, unknown> = {}) => ({ allowed, refused: [], ...extra });
const rawItem = (id: string, over: Record<string, unknown> = {}) => ({
  item_id: id, title: `T ${id}`, item_type: 'login', hosts: ['a.test', 'b.test'],
  permissions: offer(['see', 'use', 'write']), channels: offer(['http', 'browser']), ...over,
});
const request = (over: Record<string, unknown> = {}): Request =>
  readRequest({ id: 'r1', client: { name: 'Helper', client_id: 'c1' }, items: [rawItem('i1'), rawItem('i2')], ...over })!;
const frozen = <T>(v: T): T => { JSON.stringify(v); return Object.freeze(v); };

describe('reading requests and grants', () => {
  it.each([
    ['id', { id: 'a' }, 'a'],
    ['request_id only', { request_id: 'b' }, 'b'],
    ['neither', { status: 'pending' }, null],
    ['not an object', 'r1', null],
  ])('the id: %s', (_w, raw, id) => {
    expect(readRequest(raw)?.id ?? null).toBe(id);
  });

  it('reads the client, the profile text, the networks and the binding', () => {
    const r = readRequest({
      id: 'r', client: { name: 'A', redirect_host: 'cb.test' }, hosted_binding_note: ' later ', network: '198.51.100.x',
      new_network: { network: '203.0.113.x', place: { city: 'Lyon' } },
      items: [rawItem('i', { profile: 'org:7' }), { title: 'no id' }, rawItem('s', { profile: 'shared' })],
    })!;
    expect(r.client.app).toBe('cb.test');
    expect(r.network_binding).toBe('first_use');
    expect(r.network).toEqual({ masked: '198.51.100.x' });
    expect(r.new_network).toEqual({ masked: '203.0.113.x', place: { city: 'Lyon' } });
    expect(r.items.map((i) => [i.item_id, i.profile?.kind])).toEqual([['i', 'organization'], ['s', 'shared']]);
    expect(readRequest({ id: 'r', network_binding: 'request', hosted_binding_note: 'x' })!.network_binding).toBe('request');
    expect(readRequest({ id: 'r', new_network: {} })!.new_network).toBeUndefined();
  });

  it.each([
    ['a list', [{ id: 'a' }, { nope: 1 }], ['a']],
    ['requests', { requests: [{ id: 'b' }] }, ['b']],
    ['pending before items', { pending: [{ id: 'c' }], items: [{ id: 'd' }] }, ['c']],
    ['nothing', { other: [] }, []],
  ])('readRequests from %s', (_w, answer, ids) => {
    expect(readRequests(answer).map((r) => r.id)).toEqual(ids);
  });

  it('reads grants with their fallbacks and drops those without id or conditions', () => {
    const grants = readGrants({ grants: [
      { id: 'g1', conditions: {}, client_name: 'Old', items: [{ item_id: 'x', item_title: 'X' }, { title: 'no id' }], expires_at: 'E' },
      { id: 'g2', conditions: {}, client_id: 'cid' },
      { id: 'g3' },
    ] });
    expect(grants.map((g) => [g.id, g.client.name, g.ends_at])).toEqual([['g1', 'Old', 'E'], ['g2', 'cid', undefined]]);
    expect(grants[0].items).toEqual([{ item_id: 'x', title: 'X', item_type: '', permissions: [], channels: [], hosts: [] }]);
  });

  it.each([
    [{ method: 'number_match', number: 42 }, '42'],
    [{ method: 'number', number: '07' }, '07'],
    [{ method: 'yes_no', number: 5 }, undefined],
    [{ method: 'number' }, undefined],
  ])('phoneNumberOf %j', (approval, want) => {
    expect(phoneNumberOf(approval)).toBe(want);
  });
});

describe('offers', () => {
  const item = request({ items: [rawItem('i', {
    permissions: { allowed: ['use'], refused: [{ value: 'sign', reason: 'item_type', why: 'No.' }, { value: 'see', reason: '' }] },
  })] }).items[0];

  it.each([
    ['use', { enabled: true }],
    ['sign', { enabled: false, reason: 'item_type', why: 'No.' }],
    ['see', { enabled: false, reason: 'not_offered' }],
    ['write', { enabled: false, reason: 'not_offered' }],
  ])('optionState %s', (value, want) => {
    expect(optionState(item, 'permissions', value)).toEqual(want);
  });

  it('lists options in the fixed order', () => {
    expect(optionsOf([item], 'permissions')).toEqual(['see', 'use', 'sign']);
  });
});

describe('drafts', () => {
  it.each([
    ['default see/use where allowed', rawItem('i'), { permissions: ['see', 'use'], channels: ['http'] }],
    ['only sign offered: sign and every use', rawItem('i', { permissions: offer(['sign']) }), { permissions: ['sign'], approve_every_use: true }],
    ['the offer default', rawItem('i', { permissions: offer(['see', 'write'], { default: ['write'] }), channels: offer(['shell'], { default: ['shell'] }) }),
      { permissions: ['write'], channels: ['shell'] }],
    ['a default with nothing allowed stays empty', rawItem('i', { permissions: offer(['sign'], { default: ['see'] }) }), { permissions: [] }],
  ])('defaultChoice: %s', (_w, raw, want) => {
    expect(defaultChoice(readRequest({ id: 'r', items: [raw] })!.items[0])).toMatchObject(want);
  });

  it('chooses the requested items, or the only one offered', () => {
    expect(Object.keys(newDraft(request({ requested_item_ids: ['i2', 'zz'] })).chosen)).toEqual(['i2']);
    expect(Object.keys(newDraft(request()).chosen)).toEqual([]);
    expect(Object.keys(newDraft(request({ items: [rawItem('only')] })).chosen)).toEqual(['only']);
  });

  it('takes the conditions from defaults, rules and prefill in that order', () => {
    const d = newDraft(request({
      existing_grant_id: 'g',
      rules: { defaults: { duration_days: 90, countries: ['FR'] }, network_modes: ['chosen', 'any'] },
      prefill: {
        items: [{ item_id: 'i1', permissions: ['use', 'sign'], channels: ['http', 'ssh'], hosts: ['b.test', 'z.test'], approve_every_use: true }],
        conditions: { duration_days: null, networks: { mode: 'any', cidrs: ['10.0.0.0/8', '10.1.0.0/16'] } },
      },
    }));
    expect(d).toMatchObject({
      duration_days: null, network_mode: 'any', cidrs: '10.0.0.0/8\n10.1.0.0/16', countries: 'FR',
      devices: 'this_computer', any_confirmed: true, network_choice: 'add', approve_every_use: false,
    });
    expect(d.chosen.i1).toEqual({ item_id: 'i1', permissions: ['use'], channels: ['http'], hosts: ['b.test'], approve_every_use: true });
    expect(newDraft(request({ rules: { network_modes: ['chosen'] } })).network_mode).toBe('chosen');
  });

  it('never changes the draft it is given', () => {
    const r = request({ requested_item_ids: ['i1'] });
    const d = frozen(newDraft(r));
    Object.values(d.chosen).forEach(Object.freeze);
    const ops: ((x: Draft) => Draft)[] = [
      (x) => toggleItem(x, r.items[0]), (x) => selectAll(x, r.items), (x) => clearAll(x, r.items),
      (x) => setOption(x, r.items[0], 'permissions', 'write', true), (x) => setEveryUse(x, r.items[0], true),
      (x) => setEveryUseAll(x, true), (x) => applyToAll(selectAll(x, r.items), r.items[0], r.items),
    ];
    const before = JSON.stringify(d);
    for (const op of ops) op(d);
    expect(JSON.stringify(d)).toBe(before);
  });

  it('toggles, selects and clears, leaving unavailable items alone', () => {
    const r = request({ items: [rawItem('i1'), rawItem('i2', { unavailable: true }), rawItem('i3')] });
    const d = newDraft(r);
    expect(Object.keys(toggleItem(d, r.items[1]).chosen)).toEqual([]);
    const all = selectAll(d, r.items);
    expect(Object.keys(all.chosen)).toEqual(['i1', 'i3']);
    expect(Object.keys(toggleItem(all, r.items[0]).chosen)).toEqual(['i3']);
    expect(Object.keys(clearAll(all, [r.items[2]]).chosen)).toEqual(['i1']);
  });

  it('forces every use when sign is turned on, and refuses options not offered', () => {
    const r = request({ items: [rawItem('i1', { permissions: offer(['use', 'sign']) })], requested_item_ids: ['i1'] });
    const d = newDraft(r);
    const signed = setOption(d, r.items[0], 'permissions', 'sign', true);
    expect(signed.chosen.i1).toMatchObject({ permissions: ['use', 'sign'], approve_every_use: true });
    expect(setOption(d, r.items[0], 'permissions', 'write', true)).toBe(d);
    expect(setOption(d, r.items[0], 'permissions', 'use', false).chosen.i1.permissions).toEqual([]);
  });

  it('applies one item’s choice to the others where each allows it', () => {
    const r = request({ items: [
      rawItem('src', { permissions: offer(['use', 'sign']), channels: offer(['http', 'shell']) }),
      rawItem('a', { permissions: offer(['use', 'sign']), channels: offer(['http']) }),
      rawItem('b', { permissions: offer(['use']) }),
    ] });
    let d = selectAll(newDraft(r), r.items);
    d = setOption(setOption(d, r.items[0], 'permissions', 'sign', true), r.items[0], 'channels', 'shell', true);
    d = setEveryUse(setOption(d, r.items[0], 'permissions', 'use', true), r.items[0], false);
    // src signs, so its own flag stays; a gains sign, so the rule gives it the flag back.
    const out = applyToAll(d, r.items[0], r.items);
    expect(out.chosen.a).toMatchObject({ permissions: ['use', 'sign'], channels: ['http'], approve_every_use: true });
    expect(out.chosen.b).toEqual({ item_id: 'b', permissions: ['use'], channels: ['http'], hosts: ['a.test', 'b.test'] });
  });

  it('keeps every use on per item when the global flag is turned off for one', () => {
    const r = request({ items: [rawItem('i1'), rawItem('i2'), rawItem('must', { approve_every_use: true })] });
    let d = setEveryUseAll(selectAll(newDraft(r), r.items), true);
    expect(setEveryUse(d, r.items[2], false)).toBe(d);
    d = setEveryUse(d, r.items[0], false);
    expect(d.approve_every_use).toBe(false);
    expect([d.chosen.i1.approve_every_use, d.chosen.i2.approve_every_use, d.chosen.must.approve_every_use]).toEqual([undefined, true, true]);
    expect(everyUseShown(setEveryUseAll(d, false), r.items[2])).toBe(true);
    expect(everyUseShown(setEveryUseAll(d, false), r.items[0])).toBe(false);
  });
});

describe('lists', () => {
  const device = [
    { id: 'd1', title: 'Box', item_type: 'server', hosts: ['box.lan'] },
    { id: 'd2', title: 'Card', item_type: 'payment_card' },
  ];
  const rules = { local_item_rules: { server: { permissions: offer(['use']), channels: offer(['ssh']) } } };

  it('offers this computer’s items with a rule, and none to a hosted agent', () => {
    const r = request({ rules, items: [rawItem('s1'), rawItem('old', { device_only: true })] });
    expect(offeredItems(r, device).map((i) => [i.item_id, i.device_only])).toEqual([['s1', false], ['d1', true]]);
    expect(offeredItems({ ...r, client_class: 'hosted' }, device).map((i) => i.item_id)).toEqual(['s1']);
    expect(devicesOf({ ...r, client_class: 'hosted' })).toEqual([]);
  });

  it.each([
    [{ query: 'B.TEST' }, ['s1']],
    [{ query: 'box' }, ['d1']],
    [{ profile: 'device' }, ['d1']],
    [{ profile: 'personal' }, ['s1']],
    [{ type: 'server' }, ['d1']],
    [{ vidor: 'v9' }, []],
  ])('filterItems %j', (f, ids) => {
    const items = offeredItems(request({ rules, items: [rawItem('s1')] }), device);
    expect(filterItems(items, { ...EMPTY_FILTER, ...f }).map((i) => i.item_id)).toEqual(ids);
  });
});

describe('conditions and the consent body', () => {
  it.each([
    ['10.0.0.0/8 10.0.0.0/8,\n2001:db8::/32', { ranges: ['10.0.0.0/8', '2001:db8::/32'] }],
    ['10.0.0.0/33', { bad: '10.0.0.0/33' }],
    ['10.0.0.0', { bad: '10.0.0.0' }],
    ['256.1.1.1/8', { bad: '256.1.1.1/8' }],
    ['::/129', { bad: '::/129' }],
    ['  ', { ranges: [] }],
  ])('readRanges %j', (s, want) => {
    expect(readRanges(s)).toEqual(want);
  });

  it.each([
    ['fr, de fr', { codes: ['FR', 'DE'] }],
    ['FRA', { bad: 'FRA' }],
    ['f1', { bad: 'f1' }],
  ])('readCountries %j', (s, want) => {
    expect(readCountries(s)).toEqual(want);
  });

  const base = newDraft(request());
  it.each([
    ['chosen with a bad range', { network_mode: 'chosen', cidrs: '1.2.3.0/24 x' }, { problem: 'bad_cidr', value: 'x' }],
    ['chosen with none', { network_mode: 'chosen', cidrs: '' }, { problem: 'no_cidr' }],
    ['any without the tick', { network_mode: 'any' }, { problem: 'any_unconfirmed' }],
    ['a bad country', { countries: 'fr, x' }, { problem: 'bad_country', value: 'x' }],
    ['any confirmed', { network_mode: 'any', any_confirmed: true, countries: 'se' },
      { conditions: { duration_days: 30, networks: { mode: 'any', cidrs: [], any_confirmed: true }, countries: ['SE'], devices: 'this_computer', approve_every_use: false } }],
    ['this, with a stale bad range', { cidrs: 'junk' }, { conditions: { networks: { mode: 'this', cidrs: [] } } }],
  ])('conditionsOf: %s', (_w, over, want) => {
    expect(conditionsOf({ ...base, ...over } as Draft)).toMatchObject(want);
  });

  it('splits server and device-only entries and hands the local part to agent_grant_add', () => {
    const r = request({
      rules: { local_item_rules: { server: { permissions: offer(['use']), channels: offer(['shell', 'ssh']) } } },
      items: [rawItem('s1', { item_type: 'server', channels: offer(['ssh']) })],
    });
    const items = offeredItems(r, [{ id: 'd1', title: 'Box', item_type: 'server', hosts: ['box.lan'] }]);
    let d = selectAll(newDraft(r, items), items);
    d = setOption(d, items[0], 'channels', 'ssh', true);
    d = { ...d, chosen: { ...d.chosen, s1: { ...d.chosen.s1, commands: ['uptime'] }, d1: { ...d.chosen.d1, approve_every_use: true } } };
    const out = consentBody(d, items, false);
    if ('problem' in out) throw new Error(out.problem);
    expect(out.body.items).toEqual([{ item_id: 's1', permissions: ['see', 'use'],
      channels: ['ssh'], hosts: ['a.test', 'b.test'], commands: ['uptime'] }]);
    expect(out.body.network_choice).toBeUndefined();
    expect(out.local.map((e) => e.item_id)).toEqual(['d1']);
    const input = localGrantInput(r, out.local, out.body.conditions, 'yes_no');
    expect(input).toEqual({
      request_id: 'r1', client_id: 'c1', agent: 'Helper',
      items: [{ item_id: 'd1', permissions: ['use'], channels: [], hosts: ['box.lan'] }],
      conditions: { duration_days: 30, networks: { mode: 'this', cidrs: [] }, countries: [], devices: 'this_computer', approve_every_use: true },
      phone: 'yes_no',
    });
    expect(localGrantInput(r, [], out.body.conditions, 'number_match').phone).toBe('number');
  });

  it.each([
    ['nothing chosen', (d: Draft) => d, { problem: 'no_items' }],
    ['a choice without permissions', (d: Draft) => ({ ...d, chosen: { i1: { item_id: 'i1', permissions: [], channels: [], hosts: [] } } }),
      { problem: 'nothing_allowed', item_id: 'i1' }],
    ['a condition problem', (d: Draft) => ({ ...selectAll(d, request().items), network_mode: 'any' }), { problem: 'any_unconfirmed' }],
  ])('consentBody refuses %s', (_w, f, want) => {
    expect(consentBody(f(newDraft(request())), request().items, false)).toEqual(want);
  });

  it('drops per-item flags under the global one and keeps the network choice for an existing grant', () => {
    const r = request({ existing_grant_id: 'g', requested_item_ids: ['i1'] });
    const d = setEveryUseAll(setEveryUse(newDraft(r), r.items[0], true), true);
    const out = consentBody({ ...d, chosen: { i1: { ...d.chosen.i1, approve_every_use: true } }, network_choice: 'replace' }, r.items, true);
    if ('problem' in out) throw new Error(out.problem);
    expect(out.body.items[0].approve_every_use).toBeUndefined();
    expect(out.body.conditions.approve_every_use).toBe(true);
    expect(out.body.network_choice).toBe('replace');
  });
});

describe('texts', () => {
  it.each([
    [{ reason: 'plaintext_refused', why: 'server words' }, 'Vidor sends a secret only over https; this item’s address is http.'],
    [{ reason: 'item_type', why: 'Server says no.' }, 'Server says no.'],
    [{ reason: 'needs_bridge' }, 'Only for an agent on your computer.'],
    [{ reason: 'whatever' }, 'Not offered for this item.'],
  ])('refusalText %j', (r, want) => {
    expect(refusalText(r)).toBe(want);
  });

  it('labels durations and problems', () => {
    expect([7, null, 14].map((d) => durationLabel(d))).toEqual(['7 days', 'Until I stop it', '14']);
    expect(problemText({ problem: 'nothing_allowed', item_id: 'i1' }, request().items)).toBe('Choose what the agent may do with T i1.');
    expect(problemText({ problem: 'bad_cidr', value: '1.2.3.4' })).toBe('1.2.3.4 is not an IP range — write it like 203.0.113.0/24.');
  });

  it.each([
    ['first use', { hosted_binding_note: 'n' }, 'Only the network your agent connects from when it first uses this — we’ll ask again if it changes',
      'New network: wherever your agent connects from next'],
    ['a network', { network: { masked: '198.51.100.x', place: { city: ' Oslo ', region: 'Oslo', country: 'Norway' } } },
      'Only this network (198.51.100.x)', 'New network: Oslo, Norway, 198.51.100.x'],
    ['nothing known', {}, 'Only the network it asks from', 'New network: '],
  ])('network texts: %s', (_w, over, thisText, newText) => {
    expect([networkThisText(request(over)), newNetworkText(request(over))]).toEqual([thisText, newText]);
  });

  it.each([
    [{ outcome: 'released', agent: 'A', operation: 'browser_sign_in', host: 'h.test', title: 'Mail' }, 'A used it to sign in at h.test with “Mail”'],
    [{ outcome: 'released', agent: 'A' }, 'A used it to act'],
    [{ outcome: 'refused', agent: 'A', operation: 'run_with_secret', host: 'h', reason: 'locked' }, 'Refused A to run a command for h: the vault was locked'],
    [{ outcome: 'refused', agent: 'A', operation: 'db_query', reason: 'odd_reason' }, 'Refused A to db_query: odd_reason'],
    [{ outcome: 'refused', agent: 'A' }, 'Refused A: refused'],
    [{ outcome: 'revoked', agent: 'A' }, 'You revoked A’s access to this computer’s items'],
    [{ outcome: 'new_kind', agent: 'A' }, 'A'],
  ])('activityText %j', (entry, want) => {
    expect(activityText(entry)).toBe(want);
  });

  it.each([
    [{ legacy: true }, 'Made before this computer checked agents — revoke it and ask again.'],
    [{ expires_at: 1767225600, conditions: { networks: { mode: 'chosen' }, approve_every_use: true, countries: ['FR', 'DE'] } },
      'Ends 1 Jan 2026 · chosen networks only · asks you and your phone every use · only in FR, DE'],
    [{ expires_at: null, conditions: { networks: { mode: 'this' } } }, 'Until you stop it · this network only'],
  ])('localGrantSummary %j', (g, want) => {
    expect(localGrantSummary(g)).toBe(want);
  });

  it('describes a grant item', () => {
    expect(grantItemText({ title: 'Box', channels: ['shell', 'browser'], hosts: ['a', 'b'] })).toBe('Box — sign in, run a command · a, b');
    expect(grantItemText({ title: 'Note', channels: ['http'] })).toBe('Note — see only');
  });

  it.each([
    [{ kind: 'pair', name: 'Helper', code: '123456', agents: ['X', 'Y', 'X'] }, {
      title: 'Allow Helper on this computer?',
      text: 'It asks to use the items you keep only on this computer, as your grants allow — never more, and never their values on screen. It will use what you gave X, Y. Check that the agent shows the code 123 456.',
      allow: 'Allow', deny: 'Don’t allow',
    }],
    [{ kind: 'use', agent: 'Helper', title: 'DB', operation: 'db_query', host: 'db.lan', phone: true }, {
      title: 'Allow Helper to use “DB”?', text: 'To db_query, this once. Your phone confirms it next.', allow: 'Allow on my phone', deny: 'Deny',
    }],
    [{ kind: 'use', agent: 'A', title: 'Mail', operation: 'browser_sign_in', host: 'm.test' }, {
      title: 'Allow A to use “Mail”?', text: 'To sign in at m.test, this once.', allow: 'Allow once', deny: 'Deny',
    }],
  ])('promptTexts %#', (prompt, want) => {
    expect(promptTexts(prompt)).toEqual(want);
  });
});
