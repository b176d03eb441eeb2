// The share history pages and the two import requests.
import { HttpError } from '../lib/http.mjs';
import { hex } from '../lib/state.mjs';
import { BASE, requireObject, requireSession, requireText } from './desktop-common.mjs';

function parseCsv(text) {
  const rows = text.replace(/^\uFEFF/, '').split(/\r?\n/).filter((l) => l.trim() !== '').map((l) => l.split(','));
  return { headers: rows[0] ?? [], rows: rows.slice(1) };
}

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

  const readImport = (ctx) => {
    const body = requireObject(ctx.json());
    requireSession(ctx, body.session);
    const content = requireText(body, 'content');
    const text = body.encoding === 'base64' ? Buffer.from(content, 'base64').toString('utf8') : content;
    const { headers, rows } = parseCsv(text);
    const col = (name) => {
      const mapped = body.mapping && Object.entries(body.mapping).find(([, to]) => to === name)?.[0];
      return headers.indexOf(mapped ?? name);
    };
    const titles = new Set([...v().items.values()].map((i) => i.public.title.toLowerCase()));
    const out = { fresh: [], duplicates: 0, skipped: [] };
    rows.forEach((row, i) => {
      const title = (row[col('title')] ?? '').trim();
      if (!title) { out.skipped.push({ row: i + 2, reason: 'No title.', reason_code: 'no_title' }); return; }
      if (titles.has(title.toLowerCase())) { out.duplicates += 1; return; }
      out.fresh.push({ title, username: row[col('username')] ?? '', url: row[col('url')] ?? '', password: row[col('password')] ?? '' });
    });
    return { headers, ...out };
  };
  r.post(`${BASE}/import/preview`, (ctx) => {
    const p = readImport(ctx);
    return { will_import: { login: p.fresh.length }, duplicates: p.duplicates, skipped: p.skipped, headers: p.headers };
  }, signed);
  r.post(`${BASE}/import/confirm`, (ctx) => {
    const p = readImport(ctx);
    for (const f of p.fresh) {
      const id = 'itm_' + hex(6);
      v().items.set(id, {
        public: { id, item_type: 'login', title: f.title, fields: { username: f.username, urls: f.url ? [f.url] : [] },
          secret_fields_set: f.password ? ['password'] : [], copyable: f.password ? ['password'] : [],
          vidor: { kind: 'personal', vidor_id: 'vlt_personal', name: 'My vault', organization_id: null },
          profile: { kind: 'personal', key: 'personal' }, permission: 'owner', revealable: true, favourite: false, attachment_count: 0, devices: 'all' },
        secrets: f.password ? { password: f.password } : {},
      });
    }
    return { imported: p.fresh.length, duplicates_skipped: p.duplicates };
  }, signed);
}
