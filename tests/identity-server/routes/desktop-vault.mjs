// The vault itself: the vault answer, unlock and lock, the unlock period and
// agent key window, the profile, reveals, cards, favourites, item changes,
// devices and attachments.
import { createHmac } from 'node:crypto';
import { HttpError } from '../lib/http.mjs';
import { hex } from '../lib/state.mjs';
import {
  AGENT_KEYS, UNLOCK_KEYS, UNLOCK_SECONDS, VAULT_SETTINGS, VAULT_TYPES, agentKeyWindow, unlockPeriod,
} from '../data/vault.mjs';
import { BASE, findItem, guarded, requireObject, requireSession, requireText } from './desktop-common.mjs';

const CARD_FIELDS = ['number', 'cardholder_name', 'exp_month', 'exp_year', 'cvv'];
const CARD_SHOWN_SECONDS = 45;

/** RFC 6238 one-time code of a base32 secret. */
export function totp(secretBase32, nowMs) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of secretBase32.replace(/=+$/, '').toUpperCase()) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const key = Buffer.from((bits.match(/.{8}/g) ?? []).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(nowMs / 30000)));
  const mac = createHmac('sha1', key).update(counter).digest();
  const off = mac[mac.length - 1] & 0x0f;
  const n = (mac.readUInt32BE(off) & 0x7fffffff) % 1_000_000;
  return { value: String(n).padStart(6, '0'), valid_for_seconds: 30 - (Math.floor(nowMs / 1000) % 30) };
}

function splitFields(type, fields) {
  const secretNames = VAULT_TYPES[type]?.secret ?? [];
  const pub = {}; const secrets = {};
  for (const [k, v] of Object.entries(fields ?? {})) {
    if (secretNames.includes(k)) { if (v !== '' && v !== null) secrets[k] = String(v); } else pub[k] = v;
  }
  return { pub, secrets };
}

/** @param {import('../lib/http.mjs').Router} r @param {any} d */
export function register(r, d) {
  const v = () => d.vault;
  const signed = { signed: true };

  r.get(`${BASE}/items`, () => ({
    items: [...v().items.values()].filter((i) => !i.trashed).map((i) => i.public),
    window_seconds: UNLOCK_SECONDS[v().unlockChoice] ?? null,
    unlock_period: unlockPeriod(v().unlockChoice),
    agent_key_window: agentKeyWindow(v().agentKeyChoice, v().agentKeyWindows),
    generator: {
      default_length: 20, min_length: 8, max_length: 128, classes: ['lower', 'upper', 'digits', 'symbols'],
      default_classes: ['lower', 'upper', 'digits', 'symbols'], symbols: '!#$%&*+-=?@^_',
      passphrase: { default_words: 5, min_words: 3, max_words: 12, separator: '-' },
    },
    settings: { ...VAULT_SETTINGS, import: v().importSettings },
    types: VAULT_TYPES,
    health: {
      breached: [], weak: ['itm_91b2d4e8'], reused: [], unchecked: ['itm_5c6d7e8f'],
      breach_check: { enabled: true, checked_at: '2026-12-17T06:00:00Z' },
    },
    person: v().person,
    mcp: { server_url: `${d.origins.console}/mcp/credentials` },
    cards_enabled: true,
    org_sharing_enabled: true,
    item_devices_enabled: true,
    card_reveal: { shown_seconds: 60 },
    ui_v2_desktop: d.settings.ui_v2_desktop === true,
  }), signed);

  // The profile: the person with the account's own details, how they sign
  // in (`profileSignIn`), this person's confirmed computers beside the phone
  // (`profileDevices`), and the last month's activity (`profileActivity`).
  r.get(`${BASE}/profile`, (ctx) => ({
    person: { ...v().person, ...v().profilePerson },
    organizations: [{ id: 'northwind', name: 'Northwind Labs', role: 'member' }],
    sign_in: v().profileSignIn,
    devices: [
      ...[...d.devices.values()].filter((x) => x.confirmed && !x.revoked)
        .map((x) => ({ id: x.device_id, kind: 'desktop', name: x.name, current: x.device_id === ctx.device.device_id, last_used_at: x.last_used_at ?? null })),
      ...v().profileDevices,
    ],
    activity: v().profileActivity,
  }), signed);

  r.post(`${BASE}/unlock`, (ctx) => {
    const body = requireObject(ctx.json());
    return guarded(ctx, body, 'unlock', {}, {
      start: () => d.approvals.started(d.approvals.create('unlock', ctx.device.device_id)),
      done: () => {
        const seconds = UNLOCK_SECONDS[v().unlockChoice] ?? null;
        const session = 'ses_' + hex(16);
        d.sessions.set(session, { device_id: ctx.device.device_id, until: seconds === null ? null : d.now() + seconds * 1000 });
        return { session, window_seconds: seconds, unlock_period: unlockPeriod(v().unlockChoice) };
      },
    });
  }, signed);

  r.post(`${BASE}/lock`, (ctx) => {
    const body = requireObject(ctx.json());
    if (typeof body.session === 'string') d.sessions.delete(body.session);
    return { locked: true };
  }, signed);

  r.put(`${BASE}/unlock-period`, (ctx) => {
    const body = requireObject(ctx.json());
    requireSession(ctx, body.session);
    if (!UNLOCK_KEYS.includes(body.choice)) throw new HttpError(400, 'invalid_choice', 'That is not an unlock period.');
    v().unlockChoice = body.choice;
    return unlockPeriod(body.choice);
  }, signed);

  r.put(`${BASE}/agent-key-window`, (ctx) => {
    const body = requireObject(ctx.json());
    requireSession(ctx, body.session);
    if (!AGENT_KEYS.includes(body.choice)) throw new HttpError(400, 'invalid_choice', 'That is not an agent key window.');
    v().agentKeyChoice = body.choice;
    return agentKeyWindow(body.choice, v().agentKeyWindows);
  }, signed);

  r.post(`${BASE}/agent-key-window/end`, (ctx) => {
    const body = requireObject(ctx.json());
    requireSession(ctx, body.session);
    if (body.window_id === undefined) v().agentKeyWindows = [];
    else v().agentKeyWindows = v().agentKeyWindows.filter((w) => w.id !== body.window_id);
    return { windows: v().agentKeyWindows };
  }, signed);

  r.post(`${BASE}/reveal`, (ctx) => {
    const body = requireObject(ctx.json());
    requireSession(ctx, body.session);
    const item = findItem(ctx, requireText(body, 'item_id'));
    const field = requireText(body, 'field');
    if (body.vidor_id !== undefined && body.vidor_id !== item.public.vidor.vidor_id) {
      throw new HttpError(404, 'item_not_found', 'There is no such item in that vault.');
    }
    if (item.public.revealable === false) throw new HttpError(403, 'use_only', 'This item may be used but not shown.');
    const reveal = () => {
      const value = item.secrets[field];
      if (value === undefined) throw new HttpError(404, 'field_not_set', 'That field holds no value.');
      if (field === 'totp') return totp(value, d.now());
      return { value, shown_for_seconds: item.public.item_type === 'payment_card' ? CARD_SHOWN_SECONDS : 30 };
    };
    if (item.public.item_type === 'payment_card' && CARD_FIELDS.includes(field)) {
      if (body.approval_id === undefined) throw new HttpError(403, 'approval_required', 'Card details need an approval on the phone.');
      return guarded(ctx, body, 'card', {}, { start: () => null, done: reveal, matches: (x) => x.item_id === item.public.id });
    }
    return reveal();
  }, signed);

  r.post(`${BASE}/card/approve`, (ctx) => {
    const body = requireObject(ctx.json());
    requireSession(ctx, body.session);
    const item = findItem(ctx, requireText(body, 'item_id'));
    if (item.public.item_type !== 'payment_card') throw new HttpError(400, 'not_a_card', 'That item is not a payment card.');
    return d.approvals.started(d.approvals.create('card', ctx.device.device_id, { item_id: item.public.id }));
  }, signed);

  r.post(`${BASE}/favourite`, (ctx) => {
    const body = requireObject(ctx.json());
    const item = findItem(ctx, requireText(body, 'item_id'));
    if (typeof body.favourite !== 'boolean') throw new HttpError(400, 'invalid_request', '"favourite" is true or false.');
    item.public.favourite = body.favourite;
    return { favourite: body.favourite };
  }, signed);

  const needsCvvApproval = (type, secrets) => type === 'payment_card' && secrets.cvv !== undefined;

  r.post(`${BASE}/items`, (ctx) => {
    const body = requireObject(ctx.json());
    requireSession(ctx, body.session);
    const type = requireText(body, 'item_type');
    if (!VAULT_TYPES[type]) throw new HttpError(400, 'invalid_type', 'Your vault does not keep that kind of item.');
    const title = requireText(body, 'title').trim();
    if (title.length > VAULT_SETTINGS.title_max) throw new HttpError(400, 'title_too_long', 'The title is too long.');
    const { pub, secrets } = splitFields(type, body.fields);
    const create = () => {
      const id = 'itm_' + hex(4) + String(v().nextItem++).padStart(4, '0');
      const record = {
        public: {
          id, item_type: type, title, fields: pub, secret_fields_set: Object.keys(secrets), copyable: Object.keys(secrets),
          vidor: { kind: 'personal', vidor_id: 'vlt_personal', name: 'My vault', organization_id: null },
          profile: { kind: 'personal', key: 'personal' }, permission: 'owner', revealable: true, favourite: false,
          attachment_count: 0, devices: 'all',
        },
        secrets,
      };
      v().items.set(id, record);
      return { item: record.public };
    };
    if (!needsCvvApproval(type, secrets)) return create();
    return guarded(ctx, body, 'store_cvv', {}, {
      start: () => ({ approval_required: true, ...d.approvals.started(d.approvals.create('store_cvv', ctx.device.device_id, { item_id: null })) }),
      done: create,
      matches: (x) => x.item_id === null,
    });
  }, signed);

  r.patch(`${BASE}/items/:id`, (ctx) => {
    const body = requireObject(ctx.json());
    requireSession(ctx, body.session);
    const item = findItem(ctx, ctx.params.id);
    if (item.public.permission === 'use') throw new HttpError(403, 'not_allowed', 'You may use this item but not change it.');
    const { pub, secrets } = splitFields(item.public.item_type, body.fields);
    const apply = () => {
      if (typeof body.title === 'string' && body.title.trim()) item.public.title = body.title.trim();
      if (body.fields) item.public.fields = { ...item.public.fields, ...pub };
      Object.assign(item.secrets, secrets);
      item.public.secret_fields_set = Object.keys(item.secrets);
      item.public.copyable = Object.keys(item.secrets);
      return { item: item.public };
    };
    if (!needsCvvApproval(item.public.item_type, secrets)) return apply();
    return guarded(ctx, body, 'store_cvv', {}, {
      start: () => ({ approval_required: true, ...d.approvals.started(d.approvals.create('store_cvv', ctx.device.device_id, { item_id: item.public.id })) }),
      done: apply,
      matches: (x) => x.item_id === item.public.id,
    });
  }, signed);

  r.post(`${BASE}/items/:id/trash`, (ctx) => {
    const body = requireObject(ctx.json());
    requireSession(ctx, body.session);
    findItem(ctx, ctx.params.id).trashed = true;
    return { trashed: true };
  }, signed);

  const devicesOf = (ctx, item) => ({
    item_id: item.public.id,
    devices: item.public.devices,
    registered: [...d.devices.values()].filter((x) => x.confirmed && !x.revoked).map((x) => ({
      kind: 'desktop', id: x.device_id, name: x.name, last_used_at: x.last_used_at,
      chosen: item.public.devices === 'all' || item.public.devices.some((c) => c.id === x.device_id),
      this_device: x.device_id === ctx.device.device_id,
    })),
  });
  r.get(`${BASE}/items/:id/devices`, (ctx) => devicesOf(ctx, findItem(ctx, ctx.params.id)), signed);
  r.put(`${BASE}/items/:id/devices`, (ctx) => {
    const body = requireObject(ctx.json());
    requireSession(ctx, body.session);
    const item = findItem(ctx, ctx.params.id);
    const chosen = body.devices;
    const ok = chosen === 'all' || (Array.isArray(chosen) && chosen.length > 0 &&
      chosen.every((c) => c && typeof c.kind === 'string' && typeof c.id === 'string'));
    if (!ok) throw new HttpError(400, 'invalid_devices', 'Choose "all" or at least one device.');
    item.public.devices = chosen === 'all' ? 'all' : chosen.map((c) => ({ kind: c.kind, id: c.id }));
    return devicesOf(ctx, item);
  }, signed);

  const filesOf = (id) => v().attachments.get(id) ?? [];
  const view = (a) => ({ id: a.id, file_name: a.file_name, size_bytes: a.size_bytes, created_at: a.created_at });
  r.get(`${BASE}/items/:id/attachments`, (ctx) => ({ attachments: filesOf(findItem(ctx, ctx.params.id).public.id).map(view) }), signed);
  r.post(`${BASE}/items/:id/attachments`, (ctx) => {
    const body = requireObject(ctx.json());
    requireSession(ctx, body.session);
    const item = findItem(ctx, ctx.params.id);
    const name = requireText(body, 'file_name');
    const content = typeof body.content_base64 === 'string' ? Buffer.from(body.content_base64, 'base64') : null;
    if (!content) throw new HttpError(400, 'invalid_request', '"content_base64" is needed.');
    if (content.length > VAULT_SETTINGS.attachments.max_bytes) throw new HttpError(413, 'too_large', 'The file is too large for your vault.');
    const list = filesOf(item.public.id);
    if (list.length >= VAULT_SETTINGS.attachments.per_item) throw new HttpError(409, 'too_many_files', 'This item already holds the most files it can.');
    const a = { id: 'att_' + hex(8), file_name: name, size_bytes: content.length, created_at: new Date(d.now()).toISOString(), content };
    v().attachments.set(item.public.id, [...list, a]);
    item.public.attachment_count = list.length + 1;
    return { attachment: view(a) };
  }, signed);
  r.delete(`${BASE}/items/:id/attachments/:aid`, (ctx) => {
    const body = requireObject(ctx.json());
    requireSession(ctx, body.session);
    const item = findItem(ctx, ctx.params.id);
    const list = filesOf(item.public.id);
    if (!list.some((a) => a.id === ctx.params.aid)) throw new HttpError(404, 'attachment_not_found', 'There is no such file.');
    const rest = list.filter((a) => a.id !== ctx.params.aid);
    v().attachments.set(item.public.id, rest);
    item.public.attachment_count = rest.length;
    return { attachments: rest.map(view) };
  }, signed);
  r.post(`${BASE}/items/:id/attachments/:aid/download`, (ctx) => {
    const body = requireObject(ctx.json());
    requireSession(ctx, body.session);
    const item = findItem(ctx, ctx.params.id);
    const a = filesOf(item.public.id).find((x) => x.id === ctx.params.aid);
    if (!a) throw new HttpError(404, 'attachment_not_found', 'There is no such file.');
    return guarded(ctx, body, 'download', {}, {
      start: () => d.approvals.started(d.approvals.create('download', ctx.device.device_id, { item_id: item.public.id })),
      done: () => ({ attachment_id: a.id, file_name: a.file_name, size_bytes: a.size_bytes, content_base64: a.content.toString('base64') }),
      matches: (x) => x.item_id === item.public.id,
    });
  }, signed);
}
