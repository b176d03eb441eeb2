// Keeping this computer's copy of the share history up to date: a run walks
// every scope from its stored positions, page by page, and hands each page
// to the native store (share_history_apply), which trusts nothing in it.
// Also the schedule of runs and the texts of one line of the history tab.

import { ServerError } from './server.js';

type Json = Record<string, unknown>;

export const HISTORY_PAGE_SIZE = 200;
export const HISTORY_PAGES_PER_RUN = 20;
export const HISTORY_LIST_PAGE_SIZE = 100;
const MINUTE = 60_000;

export type HistoryRunStatus = 'done' | 'capped' | 'off' | 'failed' | 'no_person';
export interface HistoryRunResult { status: HistoryRunStatus; pages: number; scopes: string[] }

/** The native commands a run needs (the typed bridge has them). */
export interface HistoryBridge {
  shareHistoryState(): Promise<Json>;
  shareHistoryApply(ownerUserId: string, scopes: readonly unknown[], scope: string, page: object): Promise<Json>;
}
export interface HistoryClient { shareHistory(query: string): Promise<unknown> }

export interface HistoryQuery { scope?: string | null; after?: string | null; tombstones_after?: string | null; limit?: number | null }

/** "?" and the set keys in their fixed order, or nothing when none is set. */
export function shareHistoryQuery(q: HistoryQuery): string {
  const params = new URLSearchParams();
  for (const key of ['scope', 'after', 'tombstones_after', 'limit'] as const) {
    const value = q[key];
    if (value !== undefined && value !== null) params.append(key, String(value));
  }
  const text = params.toString();
  return text ? `?${text}` : '';
}

const ORG_SCOPE = /^org:[A-Za-z0-9._-]{1,196}$/;
export function scopeIsValid(scope: unknown): scope is string {
  return scope === 'personal' || (typeof scope === 'string' && ORG_SCOPE.test(scope));
}

export interface HistoryAnswer {
  owner_user_id: string | null;
  enabled: boolean;
  scopes: string[];
  scope: string;
  events: unknown[];
  next: string | null;
  more: boolean;
  tombstones: unknown[];
  tombstones_next: string | null;
  tombstones_more: boolean;
  reset: boolean;
}

const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);

/** The server's page, or null for a shape this window does not read. */
export function readShareHistoryAnswer(value: unknown): HistoryAnswer | null {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const a = value as Json;
  if (!Array.isArray(a.scopes)) return null;
  if (a.events !== undefined && !Array.isArray(a.events)) return null;
  const scopes: string[] = [];
  for (const s of a.scopes) {
    const scope = typeof s === 'object' && s !== null ? (s as Json).scope : undefined;
    if (scopeIsValid(scope) && !scopes.includes(scope)) scopes.push(scope);
  }
  return {
    owner_user_id: text(a.owner_user_id),
    enabled: a.enabled !== false,
    scopes,
    scope: text(a.scope) ?? 'personal',
    events: (a.events as unknown[] | undefined) ?? [],
    next: text(a.next),
    more: a.more === true,
    tombstones: Array.isArray(a.tombstones) ? a.tombstones : [],
    tombstones_next: text(a.tombstones_next),
    tombstones_more: a.tombstones_more === true,
    reset: a.reset === true,
  };
}

/** The page that makes the computer drop one scope. */
export const RESET_PAGE = Object.freeze({ events: [], next: null, tombstones: [], tombstones_next: null, reset: true });

/** Who the history belongs to, from the vault answer's person. */
export function shareHistoryPersonKey(person: unknown): string | null {
  if (typeof person !== 'object' || person === null) return null;
  const p = person as Json;
  const id = text(p.user_id) ?? text(p.id);
  if (id) return id;
  const email = typeof p.email === 'string' ? p.email.trim().toLowerCase() : '';
  return email ? `email:${email}` : null;
}

class Stop extends Error {
  constructor(readonly status: HistoryRunStatus, message: string = status) { super(message); }
}
const SHAPE = 'The share history answered in a shape this window does not read.';

interface Position { after: string | null; tombstones_after: string | null }
const NO_POSITION: Position = { after: null, tombstones_after: null };

function storedPosition(cursors: Json | null, scope: string): Position {
  const c = cursors?.[scope];
  if (typeof c !== 'object' || c === null) return NO_POSITION;
  return { after: text((c as Json).after), tombstones_after: text((c as Json).tombstones_after) };
}

const isCursorInvalid = (e: unknown) => e instanceof ServerError && e.code === 'cursor_invalid';

/** One run. Never throws: every stop is a status. */
export async function runShareHistorySync(
  bridge: HistoryBridge, client: HistoryClient, personKey: string | null, pageLimit = HISTORY_PAGES_PER_RUN,
): Promise<HistoryRunResult> {
  if (!personKey) return { status: 'no_person', pages: 0, scopes: [] };
  let pages = 0;
  let scopes: string[] = [];

  const fetchPage = async (q: HistoryQuery): Promise<HistoryAnswer> => {
    if (pages >= pageLimit) throw new Stop('capped');
    pages += 1;
    let answer: unknown;
    try {
      answer = await client.shareHistory(shareHistoryQuery({ ...q, limit: HISTORY_PAGE_SIZE }));
    } catch (e) {
      if (e instanceof ServerError && e.status === 404) throw new Stop('off');
      throw e;
    }
    const read = readShareHistoryAnswer(answer);
    if (!read) throw new Stop('failed', SHAPE);
    return read;
  };

  try {
    const state = await bridge.shareHistoryState();
    let cursors: Json | null = typeof state.cursors === 'object' && state.cursors !== null ? (state.cursors as Json) : null;
    const hadPositions = cursors !== null && Object.keys(cursors).length > 0;

    let first: HistoryAnswer;
    try {
      first = await fetchPage(storedPosition(cursors, 'personal'));
    } catch (e) {
      if (!isCursorInvalid(e)) throw e;
      first = await fetchPage({});
      cursors = null;
      if (first.owner_user_id && first.scopes.includes('personal'))
        await bridge.shareHistoryApply(first.owner_user_id, first.scopes, 'personal', RESET_PAGE);
    }
    if (!first.owner_user_id) throw new Stop('failed', 'The share history named no person.');
    const count = typeof state.count === 'number' ? state.count : 0;
    if (!first.enabled && !(count > 0)) throw new Stop('off');
    if (state.owner_user_id !== first.owner_user_id) {
      if (hadPositions && cursors !== null) first = await fetchPage({});
      cursors = null;
    }
    const owner = first.owner_user_id;
    if (!owner) throw new Stop('failed', 'The share history named no person.');
    scopes = first.scopes;
    if (scopes.length === 0) throw new Stop('failed', 'The share history named no scope.');

    let atHand: HistoryAnswer | null = first;
    for (const scope of scopes) {
      let page: HistoryAnswer | null = null;
      if (atHand && atHand.scope === scope) {
        page = atHand;
        atHand = null;
      }
      await syncShareHistoryScope(bridge, fetchPage, owner, scopes, scope, storedPosition(cursors, scope), page);
    }
    return { status: 'done', pages, scopes };
  } catch (e) {
    return { status: e instanceof Stop ? e.status : 'failed', pages, scopes };
  }
}

async function syncShareHistoryScope(
  bridge: HistoryBridge, fetchPage: (q: HistoryQuery) => Promise<HistoryAnswer>, owner: string,
  scopes: string[], scope: string, from: Position, atHand: HistoryAnswer | null,
): Promise<void> {
  let position = { ...from };
  let resetOnce = false;
  let page = atHand;
  for (;;) {
    if (!page) {
      try {
        page = await fetchPage({ scope, ...position });
      } catch (e) {
        if (!isCursorInvalid(e) || resetOnce) throw e;
        await bridge.shareHistoryApply(owner, scopes, scope, RESET_PAGE);
        resetOnce = true;
        position = { ...NO_POSITION };
        continue;
      }
    }
    const applied = await bridge.shareHistoryApply(owner, scopes, scope, {
      events: page.events, next: page.next, tombstones: page.tombstones,
      tombstones_next: page.tombstones_next, reset: page.reset,
    });
    if (page.reset || applied.reset === true) {
      if (resetOnce) return;
      resetOnce = true;
      position = { ...NO_POSITION };
      page = null;
      continue;
    }
    if (page.next) position.after = page.next;
    if (page.tombstones_next) position.tombstones_after = page.tombstones_next;
    if (!page.more && !page.tombstones_more) return;
    page = null;
  }
}

const WAITS: Record<HistoryRunStatus, number> = {
  done: 10 * MINUTE, capped: 0, off: 60 * MINUTE, failed: 60 * MINUTE, no_person: 60 * MINUTE,
};

/** When the next run is due; runs never overlap. */
export class ShareHistorySchedule {
  next = 0;
  running = false;
  due(now: number) { return !this.running && now >= this.next; }
  begin() { this.running = true; }
  end(now: number, status: HistoryRunStatus) { this.running = false; this.next = now + WAITS[status]; }
  reset() { this.next = 0; this.running = false; }
}

// ---- One line of the history tab ----

export interface HistoryLine { id: string; at: string; when: string; what: string; item: string; who: string }

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const two = (n: number) => String(n).padStart(2, '0');

/** "5 Mar 2026, 09:07" in local time; the empty text when `at` is no date. */
export function formatHistoryTime(at: string): string {
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return '';
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}

const emailKey = (email: unknown) => (typeof email === 'string' ? `email:${email.trim().toLowerCase()}` : null);

function isSelf(person: Json, selfKey: string | null): boolean {
  if (!selfKey) return false;
  if (person.user_id === selfKey) return true;
  return typeof person.email === 'string' && person.email !== '' && emailKey(person.email) === selfKey;
}

export function historyPersonName(person: unknown, selfKey: string | null, selfWord: string): string {
  if (typeof person !== 'object' || person === null) return 'someone';
  const p = person as Json;
  if (isSelf(p, selfKey)) return selfWord;
  const name = typeof p.display_name === 'string' ? p.display_name.trim() : '';
  if (name) return name;
  const email = typeof p.email === 'string' ? p.email.trim() : '';
  return email || 'someone';
}

const spaced = (v: string) => v.replaceAll('_', ' ');

function whatHappened(row: Json, selfKey: string | null): string {
  const r = historyPersonName(row.recipient, selfKey, 'you');
  const reason = typeof row.reason === 'string' && row.reason ? ` (${spaced(row.reason)})` : '';
  switch (row.event) {
    case 'shared': return `Shared with ${r}`;
    case 'reshared': return `Shared on with ${r}`;
    case 'accepted': return 'Accepted the share';
    case 'declined': return 'Declined the share';
    case 'changed': return 'Changed what the share allows';
    case 'revoked': return `Stopped sharing with ${r}`;
    case 'removed': return `Removed ${r} from the share`;
    case 'ended': return `The share with ${r} ended${reason}`;
    case 'used': return `Used it${typeof row.channel === 'string' && row.channel ? ` (${spaced(row.channel)})` : ''}`;
    case 'refused': return `A use was refused${reason}`;
    case 'item_changed': {
      const fields = Array.isArray(row.fields) && row.fields.length > 0 ? ` (${row.fields.join(', ')})` : '';
      return `Changed the item${fields}`;
    }
    case 'suspended': return `The share with ${r} was suspended — the item is in the owner’s trash`;
    case 'resumed': return `The share with ${r} resumed — the item was restored`;
    default: return 'Something changed';
  }
}

/** A stored row as a line; `titles` maps item ids to titles, or is null while none are known. */
export function shareHistoryRow(row: Json, selfKey: string | null, titles: ReadonlyMap<string, string> | null): HistoryLine {
  const at = typeof row.at === 'string' ? row.at : '';
  let item: string;
  if (titles) {
    const title = typeof row.item_id === 'string' ? titles.get(row.item_id) : undefined;
    item = title ?? 'An item no longer in your vault';
  } else {
    item = 'An item in your vault (names show when you are online)';
  }
  let who = 'Quorel';
  if (typeof row.actor === 'object' && row.actor !== null) {
    const name = historyPersonName(row.actor, selfKey, 'You');
    who = name === 'someone' ? 'Someone' : name;
  }
  return { id: typeof row.id === 'string' ? row.id : '', at, when: formatHistoryTime(at), what: whatHappened(row, selfKey), item, who };
}
