// What an agent asks of the vault and what the person gives it: the readers of
// authorization requests and grants, the consent draft the overlay edits (every
// operation answers a new draft and leaves the old one alone), the consent body
// sent to the server with its device-only part split off for `agent_grant_add`,
// and the texts of consent options, agent activity, local grants and prompts.
import { translate, type Translate } from '../ui/catalogue';

const isObject = (v: unknown): v is Record<string, any> => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
const unique = <T>(xs: readonly T[]): T[] => [...new Set(xs)];

export const PERMISSIONS = ['see', 'use', 'write', 'sign'] as const;
export const CHANNELS = ['http', 'shell', 'ssh', 'browser', 'db'] as const;
export const DURATIONS: (number | null)[] = [7, 30, 90, null];
export const NETWORK_MODES = ['this', 'chosen', 'any'] as const;
export type Dimension = 'permissions' | 'channels';
const ORDER: Record<Dimension, readonly string[]> = { permissions: PERMISSIONS, channels: CHANNELS };

export interface Refusal { value: string; reason: string; why?: string }
export interface Offer { allowed: string[]; refused: Refusal[]; default?: string[] }
export interface OfferedItem {
  item_id: string; title: string; item_type: string; hosts: string[];
  device_only: boolean; unavailable: boolean; approve_every_use: boolean;
  profile?: { key?: string; kind?: string; name?: string; [k: string]: unknown };
  vidor?: { id?: string; name?: string; [k: string]: unknown };
  permissions: Offer; channels: Offer;
}
export interface Choice {
  item_id: string; permissions: string[]; channels: string[]; hosts: string[];
  commands?: string[]; approve_every_use?: boolean;
}
export interface AgentClient { name: string; client_id: string; app: string; redirect_host: string; redirect_kind: string }
export interface Place { city?: string; region?: string; country?: string; [k: string]: unknown }
export interface Network { masked?: string; place?: Place }
export interface Request {
  id: string; status: string; expires_at: string; client: AgentClient; client_class: string;
  items: OfferedItem[]; requested_item_ids: string[];
  prefill?: { items: Record<string, any>[]; conditions?: Record<string, any> };
  rules: { defaults?: Record<string, any>; durations?: unknown[]; network_modes?: unknown[]; devices?: unknown[];
    local_item_rules?: Record<string, { permissions?: unknown; channels?: unknown }> };
  network?: Network; network_binding: 'first_use' | 'request'; hosted_binding_note?: string;
  new_network?: Network; existing_grant_id?: string;
  approval?: Record<string, any>; redirect_to?: string; redirect_on?: string;
  [k: string]: unknown;
}

function readOffer(v: unknown): Offer {
  const o = isObject(v) ? v : {};
  const refused = (Array.isArray(o.refused) ? o.refused : []).filter(isObject)
    .filter((r) => typeof r.value === 'string')
    .map((r) => ({ value: r.value, reason: text(r.reason), ...(typeof r.why === 'string' ? { why: r.why } : {}) }));
  return { allowed: texts(o.allowed), refused, ...(Array.isArray(o.default) ? { default: texts(o.default) } : {}) };
}

function readProfile(v: unknown): OfferedItem['profile'] {
  if (typeof v === 'string') {
    const kind = v === 'shared' || v.startsWith('org:') ? (v === 'shared' ? 'shared' : 'organization') : 'personal';
    return { key: v, kind };
  }
  return isObject(v) ? { ...v } : undefined;
}

function readOfferedItem(v: unknown): OfferedItem | null {
  if (!isObject(v) || typeof v.item_id !== 'string' || !v.item_id) return null;
  const item: OfferedItem = {
    item_id: v.item_id, title: text(v.title), item_type: text(v.item_type), hosts: texts(v.hosts),
    device_only: v.device_only === true, unavailable: v.unavailable === true, approve_every_use: v.approve_every_use === true,
    permissions: readOffer(v.permissions), channels: readOffer(v.channels),
  };
  const profile = readProfile(v.profile);
  if (profile) item.profile = profile;
  if (isObject(v.vidor)) item.vidor = { ...v.vidor };
  return item;
}

function readNetwork(v: unknown): Network | undefined {
  if (typeof v === 'string') return { masked: v };
  return isObject(v) ? { ...v } as Network : undefined;
}

/** One authorization request as the overlay reads it; none without an id. */
export function readRequest(v: unknown): Request | null {
  if (!isObject(v)) return null;
  const id = text(v.id) || text(v.request_id);
  if (!id) return null;
  const c = isObject(v.client) ? v.client : {};
  const redirectHost = text(c.redirect_host);
  const note = text(v.hosted_binding_note);
  const binding = v.network_binding === 'first_use' || v.network_binding === 'request'
    ? v.network_binding : (note.trim() ? 'first_use' : 'request');
  const rules = isObject(v.rules) ? v.rules : {};
  const req: Request = {
    ...v,
    id, status: text(v.status), expires_at: text(v.expires_at),
    client: { name: text(c.name), client_id: text(c.client_id), app: text(c.app) || redirectHost, redirect_host: redirectHost, redirect_kind: text(c.redirect_kind) },
    client_class: text(v.client_class),
    items: (Array.isArray(v.items) ? v.items : []).map(readOfferedItem).filter((x): x is OfferedItem => !!x),
    requested_item_ids: texts(v.requested_item_ids),
    rules: {
      ...(isObject(rules.defaults) ? { defaults: rules.defaults } : {}),
      durations: Array.isArray(rules.durations) ? rules.durations : [],
      network_modes: Array.isArray(rules.network_modes) ? rules.network_modes : [],
      devices: Array.isArray(rules.devices) ? rules.devices : [],
      local_item_rules: isObject(rules.local_item_rules) ? rules.local_item_rules : {},
    },
    network_binding: binding,
  };
  delete (req as any).request_id;
  if (isObject(v.prefill)) {
    req.prefill = { items: (Array.isArray(v.prefill.items) ? v.prefill.items : []).filter(isObject),
      ...(isObject(v.prefill.conditions) ? { conditions: v.prefill.conditions } : {}) };
  } else delete req.prefill;
  const network = readNetwork(v.network);
  if (network) req.network = network; else delete req.network;
  delete req.new_network;
  if (isObject(v.new_network)) {
    const masked = typeof v.new_network.masked === 'string' ? v.new_network.masked
      : typeof v.new_network.network === 'string' ? v.new_network.network : undefined;
    const place = isObject(v.new_network.place) ? v.new_network.place : undefined;
    if (masked !== undefined || place) req.new_network = { ...(masked !== undefined ? { masked } : {}), ...(place ? { place } : {}) };
  }
  if (typeof v.existing_grant_id === 'string' && v.existing_grant_id) req.existing_grant_id = v.existing_grant_id;
  else delete req.existing_grant_id;
  return req;
}

/** The readable requests of an answer: a list, or its first list among `requests`, `pending`, `items`. */
export function readRequests(answer: unknown): Request[] {
  const list = Array.isArray(answer) ? answer
    : isObject(answer) ? [answer.requests, answer.pending, answer.items].find(Array.isArray) ?? [] : [];
  return list.map(readRequest).filter((r): r is Request => !!r);
}

export interface GrantItem { item_id: string; title: string; item_type: string; permissions: string[]; channels: string[]; hosts: string[] }
export interface Grant {
  id: string; conditions: Record<string, any>; client: { name: string; client_id: string };
  items: GrantItem[]; client_class: string; ends_at?: string; change_waiting_phone?: boolean; oauth_client_id?: string;
}

export function readGrant(v: unknown): Grant | null {
  if (!isObject(v) || typeof v.id !== 'string' || !v.id || !isObject(v.conditions)) return null;
  const c = isObject(v.client) ? v.client : {};
  const clientId = text(c.client_id) || text(v.client_id);
  const grant: Grant = {
    id: v.id, conditions: v.conditions,
    client: { name: text(c.name) || text(v.client_name) || clientId, client_id: clientId },
    items: (Array.isArray(v.items) ? v.items : []).filter((i) => isObject(i) && typeof i.item_id === 'string').map((i) => ({
      item_id: i.item_id, title: text(i.title) || text(i.item_title), item_type: text(i.item_type),
      permissions: texts(i.permissions), channels: texts(i.channels), hosts: texts(i.hosts),
    })),
    client_class: text(v.client_class),
  };
  const ends = text(v.ends_at) || text(v.expires_at);
  if (ends) grant.ends_at = ends;
  if (typeof v.change_waiting_phone === 'boolean') grant.change_waiting_phone = v.change_waiting_phone;
  if (typeof v.oauth_client_id === 'string') grant.oauth_client_id = v.oauth_client_id;
  return grant;
}

export function readGrants(answer: unknown): Grant[] {
  const list = Array.isArray(answer) ? answer
    : isObject(answer) ? [answer.grants, answer.items].find(Array.isArray) ?? [] : [];
  return list.map(readGrant).filter((g): g is Grant => !!g);
}

export const isSettled = (status: unknown) => status === 'approved' || status === 'denied' || status === 'expired';
export const canUseLocalItems = (clientClass: unknown) => clientClass !== 'hosted';
export const bindingOf = (request: Request): 'first_use' | 'request' => request.network_binding;

export function phoneNumberOf(approval: unknown): string | undefined {
  if (!isObject(approval) || (approval.method !== 'number_match' && approval.method !== 'number')) return undefined;
  const n = approval.number;
  return typeof n === 'string' && n ? n : typeof n === 'number' && Number.isFinite(n) ? String(n) : undefined;
}

// ---- offers

export type OptionState = { enabled: true } | { enabled: false; reason: string; why?: string };

export function optionState(item: OfferedItem, dimension: Dimension, value: string): OptionState {
  const offer = item[dimension];
  if (offer.allowed.includes(value)) return { enabled: true };
  const refusal = offer.refused.find((r) => r.value === value);
  return { enabled: false, reason: refusal?.reason || 'not_offered', ...(refusal?.why !== undefined ? { why: refusal.why } : {}) };
}

export function optionsOf(items: readonly OfferedItem[], dimension: Dimension): string[] {
  const seen = new Set(items.flatMap((i) => [...i[dimension].allowed, ...i[dimension].refused.map((r) => r.value)]));
  return ORDER[dimension].filter((v) => seen.has(v));
}

export const allowedOf = (offer: Offer, values: readonly string[]) => unique(values.filter((v) => offer.allowed.includes(v)));

// ---- drafts

export interface Draft {
  chosen: Record<string, Choice>;
  duration_days: number | null;
  network_mode: string;
  cidrs: string;
  countries: string;
  devices: string;
  approve_every_use: boolean;
  any_confirmed: boolean;
  network_choice?: 'add' | 'replace';
}

/** A choice that may sign always asks the phone on every use. */
const signRule = (c: Choice): Choice => (c.permissions.includes('sign') ? { ...c, approve_every_use: true } : c);

export function defaultChoice(item: OfferedItem): Choice {
  const p = item.permissions;
  let permissions = allowedOf(p, p.default ?? ['see', 'use']);
  if (!p.default && permissions.length === 0) permissions = allowedOf(p, ['sign']);
  const channels = allowedOf(item.channels, item.channels.default ?? ['http']);
  return signRule({ item_id: item.item_id, permissions, channels, hosts: [...item.hosts] });
}

export function prefillChoice(item: OfferedItem, entry: Record<string, any>): Choice {
  const channels = allowedOf(item.channels, texts(entry.channels));
  const wanted = texts(entry.hosts);
  const choice: Choice = {
    item_id: item.item_id, permissions: allowedOf(item.permissions, texts(entry.permissions)), channels,
    hosts: wanted.length ? wanted.filter((h) => item.hosts.includes(h)) : [...item.hosts],
  };
  const commands = texts(entry.commands);
  if (item.item_type === 'server' && channels.includes('ssh') && commands.length) choice.commands = commands;
  if (entry.approve_every_use === true) choice.approve_every_use = true;
  return choice;
}

export function durationsOf(rules: Request['rules'] | undefined): (number | null)[] {
  const d = (rules?.durations ?? []).filter((x): x is number | null => x === null || typeof x === 'number');
  return d.length ? d : [...DURATIONS];
}

export function networkModesOf(rules: Request['rules'] | undefined): string[] {
  const m = texts(rules?.network_modes);
  return m.length ? m : [...NETWORK_MODES];
}

export function devicesOf(request: Request): { value: string; label?: string }[] {
  const given = (request.rules.devices ?? []).filter((d): d is Record<string, any> => isObject(d) && typeof d.value === 'string')
    .map((d) => ({ value: d.value as string, ...(typeof d.label === 'string' ? { label: d.label } : {}) }));
  if (given.length) return given;
  return canUseLocalItems(request.client_class) ? [{ value: 'this_computer' }, { value: 'any' }] : [];
}

export function newDraft(request: Request, items: readonly OfferedItem[] = request.items): Draft {
  const byId = new Map(items.map((i) => [i.item_id, i]));
  const chosen: Record<string, Choice> = {};
  const prefillItems = request.prefill?.items ?? [];
  if (prefillItems.length) {
    for (const entry of prefillItems) {
      const item = byId.get(text(entry.item_id));
      if (item) chosen[item.item_id] = prefillChoice(item, entry);
    }
  } else {
    let ids = request.requested_item_ids.filter((id) => byId.has(id));
    if (!ids.length && items.length === 1) ids = [items[0].item_id];
    for (const id of ids) chosen[id] = defaultChoice(byId.get(id)!);
  }
  const cond: Record<string, any> = {
    duration_days: 30, networks: { mode: 'this', cidrs: [] }, countries: [],
    devices: devicesOf(request)[0]?.value ?? 'any', approve_every_use: false,
    ...(request.rules.defaults ?? {}), ...(request.prefill?.conditions ?? {}),
  };
  const networks = isObject(cond.networks) ? cond.networks : {};
  const modes = networkModesOf(request.rules);
  const mode = modes.includes(networks.mode) ? networks.mode : modes[0];
  const prefillNetworks = request.prefill?.conditions?.networks;
  const draft: Draft = {
    chosen,
    duration_days: cond.duration_days === null ? null : typeof cond.duration_days === 'number' ? cond.duration_days : 30,
    network_mode: mode,
    cidrs: texts(networks.cidrs).join('\n'),
    countries: texts(cond.countries).join(', '),
    devices: text(cond.devices) || 'any',
    approve_every_use: cond.approve_every_use === true,
    any_confirmed: mode === 'any' && isObject(prefillNetworks),
  };
  if (request.existing_grant_id) draft.network_choice = 'add';
  return draft;
}

const withChosen = (draft: Draft, chosen: Record<string, Choice>): Draft => ({ ...draft, chosen });
const without = (chosen: Record<string, Choice>, ids: Iterable<string>) => {
  const out = { ...chosen };
  for (const id of ids) delete out[id];
  return out;
};

export function toggleItem(draft: Draft, item: OfferedItem): Draft {
  if (draft.chosen[item.item_id]) return withChosen(draft, without(draft.chosen, [item.item_id]));
  if (item.unavailable) return draft;
  return withChosen(draft, { ...draft.chosen, [item.item_id]: defaultChoice(item) });
}

export function selectAll(draft: Draft, items: readonly OfferedItem[]): Draft {
  const chosen = { ...draft.chosen };
  for (const i of items) if (!i.unavailable && !chosen[i.item_id]) chosen[i.item_id] = defaultChoice(i);
  return withChosen(draft, chosen);
}

export const clearAll = (draft: Draft, items: readonly OfferedItem[]): Draft =>
  withChosen(draft, without(draft.chosen, items.map((i) => i.item_id)));

export function setOption(draft: Draft, item: OfferedItem, dimension: Dimension, value: string, on: boolean): Draft {
  const choice = draft.chosen[item.item_id];
  if (!choice) return draft;
  if (on && !optionState(item, dimension, value).enabled) return draft;
  const had = choice[dimension].includes(value);
  const values = on ? (had ? choice[dimension] : [...choice[dimension], value]) : choice[dimension].filter((v) => v !== value);
  let next: Choice = { ...choice, [dimension]: values };
  if (on && dimension === 'permissions' && value === 'sign' && !had) next = signRule(next);
  return withChosen(draft, { ...draft.chosen, [item.item_id]: next });
}

export function applyToAll(draft: Draft, source: OfferedItem, items: readonly OfferedItem[]): Draft {
  const from = draft.chosen[source.item_id];
  if (!from) return draft;
  const chosen = { ...draft.chosen };
  for (const item of items) {
    const prev = chosen[item.item_id];
    if (!prev || item.item_id === source.item_id) continue;
    let next: Choice = {
      ...prev, permissions: allowedOf(item.permissions, from.permissions), channels: allowedOf(item.channels, from.channels),
    };
    if (from.approve_every_use) next.approve_every_use = true; else delete next.approve_every_use;
    if (!prev.permissions.includes('sign')) next = signRule(next);
    chosen[item.item_id] = next;
  }
  return withChosen(draft, chosen);
}

export const mustAskEveryUse = (item: OfferedItem) => item.approve_every_use;
export const everyUseShown = (draft: Draft, item: OfferedItem) =>
  draft.approve_every_use || draft.chosen[item.item_id]?.approve_every_use === true || item.approve_every_use;

export function setEveryUse(draft: Draft, item: OfferedItem, on: boolean): Draft {
  const choice = draft.chosen[item.item_id];
  if (!choice) return draft;
  if (on) return withChosen(draft, { ...draft.chosen, [item.item_id]: { ...choice, approve_every_use: true } });
  if (mustAskEveryUse(item)) return draft;
  const chosen: Record<string, Choice> = {};
  for (const [id, c] of Object.entries(draft.chosen)) {
    if (id === item.item_id) { const { approve_every_use: _, ...rest } = c; chosen[id] = rest; }
    else chosen[id] = draft.approve_every_use ? { ...c, approve_every_use: true } : c;
  }
  return { ...draft, chosen, approve_every_use: false };
}

export function setEveryUseAll(draft: Draft, on: boolean): Draft {
  const chosen: Record<string, Choice> = {};
  for (const [id, c] of Object.entries(draft.chosen)) { const { approve_every_use: _, ...rest } = c; chosen[id] = rest; }
  return { ...draft, chosen, approve_every_use: on };
}

// ---- lists

export function offeredItems(request: Request, deviceItems: readonly Record<string, any>[]): OfferedItem[] {
  const out = request.items.filter((i) => !i.device_only);
  if (!canUseLocalItems(request.client_class)) return out;
  const rules = request.rules.local_item_rules ?? {};
  for (const d of deviceItems) {
    const rule = isObject(rules[d.item_type]) ? rules[d.item_type] : undefined;
    if (!rule || typeof d.id !== 'string') continue;
    out.push({
      item_id: d.id, title: text(d.title), item_type: d.item_type, hosts: texts(d.hosts),
      device_only: true, unavailable: false, approve_every_use: false,
      permissions: readOffer(rule.permissions), channels: readOffer(rule.channels),
    });
  }
  return out;
}

export interface ItemFilter { query: string; type: string; profile: string; vidor: string }
export const EMPTY_FILTER: ItemFilter = { query: '', type: '', profile: '', vidor: '' };

const profileKeyOf = (i: OfferedItem) => (i.device_only ? 'device' : text(i.profile?.key) || 'personal');

export function filterItems(items: readonly OfferedItem[], f: ItemFilter): OfferedItem[] {
  const q = f.query.trim().toLowerCase();
  return items.filter((i) => {
    if (f.type && i.item_type !== f.type) return false;
    if (f.profile && profileKeyOf(i) !== f.profile) return false;
    if (f.vidor && text(i.vidor?.id) !== f.vidor) return false;
    if (!q) return true;
    return [i.title, i.item_type, ...i.hosts, text(i.vidor?.name), text(i.profile?.name)].some((s) => s.toLowerCase().includes(q));
  });
}

export function filterOptions(items: readonly OfferedItem[]) {
  const types = unique(items.map((i) => i.item_type));
  const profiles = new Map<string, { key: string; kind: string; name: string }>();
  const vidors = new Map<string, { id: string; name: string }>();
  for (const i of items) {
    const key = profileKeyOf(i);
    if (!profiles.has(key)) profiles.set(key, { key, kind: i.device_only ? 'device' : text(i.profile?.kind) || 'personal', name: text(i.profile?.name) });
    const vid = text(i.vidor?.id);
    if (vid && !vidors.has(vid)) vidors.set(vid, { id: vid, name: text(i.vidor?.name) });
  }
  return { types, profiles: [...profiles.values()], vidors: [...vidors.values()] };
}

// ---- building the consent

export type Problem =
  | { problem: 'no_items' } | { problem: 'nothing_allowed'; item_id: string }
  | { problem: 'bad_cidr'; value: string } | { problem: 'no_cidr' }
  | { problem: 'bad_country'; value: string } | { problem: 'any_unconfirmed' };

const pieces = (s: string) => s.split(/[\s,]+/).filter((x) => x);
const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}\/(3[0-2]|[12]?\d)$/;
const IPV6 = /^[0-9A-Fa-f:]*:[0-9A-Fa-f:]*\/(12[0-8]|1[01]\d|[1-9]?\d)$/;

export function readRanges(s: string): { ranges: string[] } | { bad: string } {
  const all = pieces(s);
  const bad = all.find((r) => !IPV4.test(r) && !IPV6.test(r));
  return bad !== undefined ? { bad } : { ranges: unique(all) };
}

export function readCountries(s: string): { codes: string[] } | { bad: string } {
  const all = pieces(s);
  const bad = all.find((c) => !/^[A-Za-z]{2}$/.test(c));
  return bad !== undefined ? { bad } : { codes: unique(all.map((c) => c.toUpperCase())) };
}

export interface Conditions {
  duration_days: number | null;
  networks: { mode: string; cidrs: string[]; any_confirmed?: true };
  countries: string[]; devices: string; approve_every_use: boolean;
}

export function conditionsOf(draft: Draft): { conditions: Conditions } | Problem {
  // Only the chosen mode uses the ranges; a stale text left under another mode is not the person's problem.
  const read = readRanges(draft.cidrs);
  const cidrs = 'ranges' in read ? read.ranges : [];
  if (draft.network_mode === 'chosen') {
    if ('bad' in read) return { problem: 'bad_cidr', value: read.bad };
    if (!cidrs.length) return { problem: 'no_cidr' };
  } else if (draft.network_mode === 'any' && !draft.any_confirmed) return { problem: 'any_unconfirmed' };
  const c = readCountries(draft.countries);
  if ('bad' in c) return { problem: 'bad_country', value: c.bad };
  const networks = draft.network_mode === 'any'
    ? { mode: 'any', cidrs, any_confirmed: true as const } : { mode: draft.network_mode, cidrs };
  return { conditions: {
    duration_days: draft.duration_days, networks, countries: c.codes, devices: draft.devices, approve_every_use: draft.approve_every_use,
  } };
}

export interface ConsentBody { items: Choice[]; conditions: Conditions; network_choice?: 'add' | 'replace' }

export function consentBody(draft: Draft, items: readonly OfferedItem[], hasExistingGrant: boolean):
  { body: ConsentBody; local: Choice[] } | Problem {
  const byId = new Map(items.map((i) => [i.item_id, i]));
  const entries = Object.values(draft.chosen).filter((c) => byId.has(c.item_id));
  if (!entries.length) return { problem: 'no_items' };
  const empty = entries.find((c) => !c.permissions.length);
  if (empty) return { problem: 'nothing_allowed', item_id: empty.item_id };
  const cond = conditionsOf(draft);
  if ('problem' in cond) return cond;
  const built = entries.map((c) => {
    const e = prefillChoice(byId.get(c.item_id)!, c);
    if (draft.approve_every_use) delete e.approve_every_use;
    return e;
  });
  const body: ConsentBody = { items: built.filter((e) => !byId.get(e.item_id)!.device_only), conditions: cond.conditions };
  if (hasExistingGrant && draft.network_choice) body.network_choice = draft.network_choice;
  return { body, local: built.filter((e) => byId.get(e.item_id)!.device_only) };
}

/** The argument of `agent_grant_add`, sent once the phone approved the consent and only with local entries. */
export function localGrantInput(request: Request, local: readonly Choice[], conditions: Conditions, phoneMethod: unknown) {
  return {
    request_id: request.id,
    client_id: request.client.client_id,
    agent: request.client.name,
    items: local.map((e) => ({ item_id: e.item_id, permissions: e.permissions, channels: e.channels, hosts: e.hosts })),
    conditions: {
      duration_days: conditions.duration_days,
      networks: { mode: conditions.networks.mode, cidrs: conditions.networks.cidrs },
      countries: conditions.countries,
      devices: conditions.devices,
      approve_every_use: conditions.approve_every_use || local.some((e) => e.approve_every_use === true),
    },
    phone: phoneMethod === 'yes_no' ? 'yes_no' : 'number',
  };
}

// ---- texts

const PERM_KEYS = new Set<string>(PERMISSIONS);
const CHAN_KEYS = new Set<string>(CHANNELS);

export function optionLabel(value: string, t: Translate = translate): string {
  if (PERM_KEYS.has(value)) return t(`account.consent.perm.${value}`);
  if (CHAN_KEYS.has(value)) return t(`account.consent.chan.${value}`);
  return value;
}

const REFUSAL_KEYS: Record<string, string> = {
  hosted_client: 'account.consent.why.hosted_client', needs_bridge: 'account.consent.why.hosted_client',
  item_type: 'account.consent.why.item_type', not_owner: 'account.consent.why.not_owner',
  plaintext_refused: 'account.consent.why.plaintext_refused',
};

export function refusalText(refusal: { reason?: string; why?: string }, t: Translate = translate): string {
  const key = REFUSAL_KEYS[refusal.reason ?? ''] ?? 'account.consent.why.not_offered';
  // The plaintext refusal is this program's own safety rule: its words are ours, never the server's.
  if (refusal.reason === 'plaintext_refused') return t(key);
  return refusal.why ? refusal.why : t(key);
}

const DURATION_KEYS = new Map<number | null, string>([
  [7, 'account.share.days_7'], [30, 'account.share.days_30'], [90, 'account.share.days_90'], [null, 'account.share.until_stopped'],
]);
export const durationLabel = (days: number | null, t: Translate = translate) =>
  DURATION_KEYS.has(days) ? t(DURATION_KEYS.get(days)!) : String(days);

export function deviceLabel(device: { value: string; label?: string }, t: Translate = translate): string {
  if (device.label) return device.label;
  if (device.value === 'this_computer') return t('account.consent.dev_this_computer');
  if (device.value === 'any') return t('account.consent.dev_any');
  return device.value;
}

export function placeText(place: Place | undefined, network: string | undefined): string {
  const parts = unique([place?.city, place?.region, place?.country].map((p) => text(p).trim()).filter((p) => p));
  return [parts.join(', '), text(network)].filter((p) => p).join(', ');
}

export function networkThisText(request: Request, t: Translate = translate): string {
  if (request.network_binding === 'first_use') return t('account.consent.net_this_first_use');
  const masked = text(request.network?.masked);
  return masked ? t('account.consent.net_this', { network: masked }) : t('account.consent.net_this_plain');
}

export const networkHeading = (request: Request, t: Translate = translate) =>
  t(request.network_binding === 'first_use' ? 'account.consent.network_yours' : 'account.consent.network');

export function newNetworkText(request: Request, t: Translate = translate): string {
  if (request.new_network) return t('account.consent.new_network', { where: placeText(request.new_network.place, request.new_network.masked) });
  if (request.network_binding === 'first_use') return t('account.consent.new_network_first_use');
  return t('account.consent.new_network', { where: placeText(request.network?.place, request.network?.masked) });
}

const PROBLEM_KEYS: Record<Problem['problem'], string> = {
  no_items: 'account.consent.choose_first', nothing_allowed: 'account.consent.nothing_allowed',
  bad_cidr: 'account.share.bad_cidr', no_cidr: 'account.consent.no_cidr',
  bad_country: 'account.share.bad_country', any_unconfirmed: 'account.consent.any_unconfirmed',
};

export function problemText(p: Problem, items: readonly OfferedItem[] = [], t: Translate = translate): string {
  if (p.problem === 'nothing_allowed') {
    return t(PROBLEM_KEYS[p.problem], { title: items.find((i) => i.item_id === p.item_id)?.title ?? p.item_id });
  }
  return t(PROBLEM_KEYS[p.problem], 'value' in p ? { value: p.value } : {});
}

const REASONS: Record<string, string> = {
  no_grant: 'no grant covers it',
  network: 'this computer is on another network',
  country: 'the grant is limited to countries',
  device: 'the grant is not for this computer',
  locked: 'the vault was locked',
  approval_declined: 'you declined it',
  approval_timed_out: 'nobody answered in time',
  host_not_allowed: 'the item is not for that host',
  host_invalid: 'the host was not a host',
  url_invalid: 'the page was not an https:// address',
  no_such_item: 'no such item on this computer',
  item_type_not_usable: 'that kind of item cannot do that',
  field_not_released: 'that field is never given',
  field_not_set: 'the item holds no such value',
  protocol_not_released: 'only a database password is given to a command',
  secret_expired: 'the secret has expired',
  record_failed: 'the use could not be recorded',
  unavailable: 'this computer’s items could not be read',
};
export const reasonText = (reason: unknown) =>
  typeof reason === 'string' && reason ? REASONS[reason] ?? reason : 'refused';

/** "sign in at <host>" or "run a command for <host>"; another operation as it is. */
function actionOf(operation: unknown, host: unknown): string {
  const op = text(operation), h = text(host);
  if (op && h && op === 'browser_sign_in') return `sign in at ${h}`;
  if (op && h && op === 'run_with_secret') return `run a command for ${h}`;
  return op;
}

/** One line of the agents view's activity list (`agent_access_list`'s `activity`). */
export function activityText(entry: Record<string, any>): string {
  const agent = text(entry.agent);
  const action = actionOf(entry.operation, entry.host);
  const title = text(entry.title) || text(entry.item_title);
  const itemPart = title ? ` with “${title}”` : '';
  switch (entry.outcome) {
    case 'released': return `${agent} used it to ${action || 'act'}${itemPart}`;
    case 'refused': return `Refused ${agent}${action ? ` to ${action}` : ''}${itemPart}: ${reasonText(entry.reason)}`;
    case 'paired': return `${agent} was allowed on this computer`;
    case 'unpaired': return `${agent} was removed from this computer`;
    case 'revoked': return `You revoked ${agent}’s access to this computer’s items`;
    case 'agent_tools_on': return `Approving ${agent} turned on agent tools on this computer`;
    default: return agent;
  }
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
export function shortDate(unixSeconds: number): string {
  const d = new Date(unixSeconds * 1000);
  return `${d.getUTCDate()} ${MONTHS[d.getUTCMonth()]} ${d.getUTCFullYear()}`;
}

const MODE_WORDS: Record<string, string> = { any: 'any network', this: 'this network only', chosen: 'chosen networks only' };

/** The summary line of a grant held on this computer. */
export function localGrantSummary(grant: Record<string, any>): string {
  if (grant.legacy === true) return 'Made before this computer checked agents — revoke it and ask again.';
  const c = isObject(grant.conditions) ? grant.conditions : {};
  const parts = [typeof grant.expires_at === 'number' ? `Ends ${shortDate(grant.expires_at)}` : 'Until you stop it'];
  const mode = text(isObject(c.networks) ? c.networks.mode : '');
  parts.push(MODE_WORDS[mode] ?? mode);
  if (c.approve_every_use === true) parts.push('asks you and your phone every use');
  const countries = texts(c.countries);
  if (countries.length) parts.push(`only in ${countries.join(', ')}`);
  return parts.filter((p) => p).join(' · ');
}

export function grantItemText(item: { title?: string; channels?: string[]; hosts?: string[] }): string {
  const channels = item.channels ?? [];
  const uses = [channels.includes('browser') ? 'sign in' : '', channels.includes('shell') ? 'run a command' : ''].filter((u) => u);
  const hosts = item.hosts ?? [];
  return `${text(item.title)} — ${uses.length ? uses.join(', ') : 'see only'}${hosts.length ? ` · ${hosts.join(', ')}` : ''}`;
}

export interface PromptTexts { title: string; text: string; allow: string; deny: string }

/** The words of an agent-channel prompt: pairing an agent, or one use of an item. */
export function promptTexts(prompt: Record<string, any>): PromptTexts {
  if (prompt.kind === 'pair') {
    const code = text(prompt.code);
    const agents = unique(texts(prompt.agents));
    return {
      title: `Allow ${text(prompt.name)} on this computer?`,
      text: 'It asks to use the items you keep only on this computer, as your grants allow — never more, and never their values on screen.'
        + (agents.length ? ` It will use what you gave ${agents.join(', ')}.` : '')
        + ` Check that the agent shows the code ${code.slice(0, 3)} ${code.slice(3)}.`,
      allow: 'Allow', deny: 'Don’t allow',
    };
  }
  const phone = prompt.phone === true;
  return {
    title: `Allow ${text(prompt.agent)} to use “${text(prompt.title)}”?`,
    text: `To ${actionOf(prompt.operation, prompt.host)}, this once.${phone ? ' Your phone confirms it next.' : ''}`,
    allow: phone ? 'Allow on my phone' : 'Allow once', deny: 'Deny',
  };
}
