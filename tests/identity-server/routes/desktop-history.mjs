// The share history pages and the two import requests: the import reads
// CSV content (sent as text or base64) into logins of the chosen vault.
import { HttpError } from '../lib/http.mjs';
import { hex } from '../lib/state.mjs';
import { ORG, ORG_PROFILE, PERSONAL, PERSONAL_PROFILE } from '../data/vault.mjs';
import { BASE, requireObject, requireSession, requireText } from './desktop-common.mjs';

/**
 * A CSV file as export files write it: fields split at commas, quoted fields
 * holding commas, doubled quotes and line breaks, either line ending, blank
 * lines left out. Each row keeps the line it starts on, as people count
 * them (the header is line 1).
 */
export function parseCsv(text) {
  const rows = [];
  let row = [], field = '', quoted = false, line = 1, rowLine = 1, any = false;
  const endField = () => { row.push(field); field = ''; };
  const endRow = () => {
    endField();
    if (any) rows.push({ line: rowLine, cells: row });
    row = []; any = false;
  };
  const t = text.replace(/^\uFEFF/, '');
  for (let i = 0; i < t.length; i++) {
    const c = t[i];
    if (quoted) {
      if (c === '"' && t[i + 1] === '"') { field += '"'; i++; }
      else if (c === '"') quoted = false;
      else { if (c === '\n') line++; field += c; }
      continue;
    }
    if (c === '"' && field === '') { quoted = true; any = true; }
    else if (c === ',') { endField(); any = true; }
    else if (c === '\r' && t[i + 1] === '\n') continue;
    else if (c === '\n' || c === '\r') { endRow(); line++; rowLine = line; }
    else { field += c; if (c.trim() !== '') any = true; }
  }
  endRow();
  const [head, ...body] = rows;
  return { headers: head ? head.cells.map((h) => h.trim()) : [], rows: body };
}

/** The fields an import fills, with the column names that fill them unless the person maps another. */
const IMPORT_COLUMNS = {
  title: ['title', 'name'],
  url: ['url', 'website', 'login_uri', 'address'],
  username: ['username', 'user name', 'login', 'login_username', 'email'],
  password: ['password', 'login_password'],
  totp: ['totp', 'otp', 'otpauth', 'login_totp', 'one-time code'],
  notes: ['notes', 'note', 'extra', 'comments'],
};

/** @param {import('../lib/http.mjs').Router} r @param {any} d */
export function register(r, d) {
  const v = () => d.vault;
  const signed = { signed: true };

  // The history, scope by scope: "personal" holds `shareHistory`, every
  // organisation of `shareHistoryOrgs` ({scope: events}) is one more scope.
  // `shareHistoryTombstones` ({scope: [event ids]}) are the deletions,
  // `shareHistoryResets` the scopes whose next page asks for a reset (once
  // each), `shareHistoryEnabled` false turns the history off. Positions are
  // opaque to the client: "c" or "t", the epoch, "." and the count before
  // it; bumping `shareHistoryEpoch` makes every earlier position
  // cursor_invalid, as a server that rebuilt its history would.
  const epoch = () => v().shareHistoryEpoch ?? 1;
  const readCursor = (text, kind) => {
    if (text === null) return 0;
    const m = /^([ct])([0-9]{1,6})\.([0-9]{1,6})$/.exec(text);
    if (!m || m[1] !== kind || Number(m[2]) !== epoch())
      throw new HttpError(400, 'cursor_invalid', 'The share history position is no longer valid.');
    return Number(m[3]);
  };
  const scopeEvents = () => ({ personal: v().shareHistory, ...(v().shareHistoryOrgs ?? {}) });
  r.get(`${BASE}/share-history`, (ctx) => {
    const q = ctx.query;
    const scope = q.get('scope') ?? 'personal';
    const all = scopeEvents()[scope];
    if (!all) throw new HttpError(404, 'scope_not_found', 'There is no share history for that scope.');
    const from = readCursor(q.get('after'), 'c');
    const tombFrom = readCursor(q.get('tombstones_after'), 't');
    const limit = Math.min(Math.max(Number(q.get('limit') ?? 200) || 200, 1), 200);
    const base = {
      owner_user_id: v().person.user_id, enabled: v().shareHistoryEnabled !== false, scope,
      scopes: Object.keys(scopeEvents()).map((s) => ({ scope: s })),
    };
    const resets = v().shareHistoryResets ?? [];
    if (resets.includes(scope)) {
      v().shareHistoryResets = resets.filter((s) => s !== scope);
      return { ...base, events: [], next: null, more: false, tombstones: [], tombstones_next: null, tombstones_more: false, reset: true };
    }
    const events = all.slice(from, from + limit).map((e) => ({ ...e, scope }));
    const end = from + events.length;
    const deleted = (v().shareHistoryTombstones ?? {})[scope] ?? [];
    const tombstones = deleted.slice(tombFrom, tombFrom + limit);
    const tombEnd = tombFrom + tombstones.length;
    return {
      ...base, events, next: `c${epoch()}.${end}`, more: end < all.length,
      tombstones, tombstones_next: `t${epoch()}.${tombEnd}`, tombstones_more: tombEnd < deleted.length,
    };
  }, signed);

  // An import lands in the person's own vault, or with `profile`
  // "org:<id>" in one of that organisation's vaults: the one `vidor_id`
  // names, or its only one; with several and none named the client is asked
  // to choose.
  const importTarget = (body) => {
    if (body.profile === undefined) {
      if (body.vidor_id !== undefined) throw new HttpError(400, 'invalid_request', 'A vault is chosen only for an organisation.');
      return { vidor: PERSONAL, profile: PERSONAL_PROFILE };
    }
    const org = typeof body.profile === 'string' && body.profile.startsWith('org:') ? body.profile.slice(4) : '';
    const vaults = v().orgVaults?.[org];
    if (!vaults || org !== ORG.organization_id) throw new HttpError(404, 'organization_not_found', 'You are not in that organisation.');
    if (body.vidor_id === undefined && vaults.length > 1)
      throw new HttpError(409, 'vidor_choice_required', 'Choose which of its vaults it goes in.', { vaults });
    const chosen = body.vidor_id === undefined ? vaults[0] : vaults.find((x) => x.id === body.vidor_id);
    if (!chosen) throw new HttpError(404, 'vidor_not_found', 'That organisation has no such vault.');
    return { vidor: { ...ORG, vidor_id: chosen.id, name: chosen.name }, profile: ORG_PROFILE };
  };

  const readImport = (ctx) => {
    const body = requireObject(ctx.json());
    requireSession(ctx, body.session);
    const content = requireText(body, 'content');
    if (body.encoding !== 'text' && body.encoding !== 'base64') throw new HttpError(400, 'invalid_request', '"encoding" is "text" or "base64".');
    const bytes = body.encoding === 'base64' ? Buffer.from(content, 'base64') : Buffer.from(content, 'utf8');
    const limit = v().importSettings?.max_bytes;
    if (typeof limit === 'number' && limit > 0 && bytes.length > limit)
      throw new HttpError(413, 'too_large', `The file is larger than ${limit} bytes — export fewer items at a time.`);
    const mapping = body.mapping === undefined ? {} : requireObject(body.mapping, '"mapping"');
    for (const to of Object.values(mapping))
      if (!Object.hasOwn(IMPORT_COLUMNS, to)) throw new HttpError(400, 'invalid_request', `A column cannot be mapped to "${to}".`);
    const target = importTarget(body);
    const { headers, rows } = parseCsv(bytes.toString('utf8'));
    // A mapped column fills its field; a column the person mapped to
    // something else no longer fills the field its name suggests.
    const col = (field) => {
      const mapped = Object.entries(mapping).find(([, to]) => to === field)?.[0];
      if (mapped !== undefined) return headers.indexOf(mapped);
      return headers.findIndex((h) => IMPORT_COLUMNS[field].includes(h.toLowerCase()) && !Object.hasOwn(mapping, h));
    };
    const cols = Object.fromEntries(Object.keys(IMPORT_COLUMNS).map((f) => [f, col(f)]));
    const cell = (row, f) => (cols[f] < 0 ? '' : (row.cells[cols[f]] ?? '').trim());
    // A row whose name the target vault already holds is a duplicate.
    const held = new Set([...v().items.values()].filter((i) => !i.trashed && i.public.vidor?.vidor_id === target.vidor.vidor_id)
      .map((i) => i.public.title.toLowerCase()));
    const out = { fresh: [], duplicates: 0, skipped: [] };
    for (const row of rows) {
      if (row.cells.length !== headers.length) {
        out.skipped.push({ row: row.line, reason: `The row has ${row.cells.length} columns where the first row names ${headers.length}.`, reason_code: 'column_count' });
        continue;
      }
      const f = Object.fromEntries(Object.keys(IMPORT_COLUMNS).map((k) => [k, cell(row, k)]));
      if (!f.title) { out.skipped.push({ row: row.line, reason: 'The row has no name.', reason_code: 'no_title' }); continue; }
      const key = f.title.toLowerCase();
      if (held.has(key)) { out.duplicates += 1; continue; }
      held.add(key);
      out.fresh.push(f);
    }
    return { headers, target, ...out };
  };
  r.post(`${BASE}/import/preview`, (ctx) => {
    const p = readImport(ctx);
    return { will_import: { login: p.fresh.length }, duplicates: p.duplicates, skipped: p.skipped, headers: p.headers };
  }, signed);
  r.post(`${BASE}/import/confirm`, (ctx) => {
    const p = readImport(ctx);
    for (const f of p.fresh) {
      const id = 'itm_' + hex(6);
      const secrets = Object.fromEntries(['password', 'totp'].filter((k) => f[k]).map((k) => [k, f[k]]));
      v().items.set(id, {
        public: { id, item_type: 'login', title: f.title,
          fields: { username: f.username, urls: f.url ? [f.url] : [], ...(f.notes ? { notes: f.notes } : {}) },
          secret_fields_set: Object.keys(secrets), copyable: Object.keys(secrets),
          vidor: p.target.vidor, profile: p.target.profile,
          permission: p.target.profile.kind === 'personal' ? 'owner' : 'manage', revealable: true, favourite: false, attachment_count: 0, devices: 'all' },
        secrets,
      });
    }
    return { imported: p.fresh.length, duplicates_skipped: p.duplicates };
  }, signed);
}
