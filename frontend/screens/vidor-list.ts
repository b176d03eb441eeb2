// The vault section's list: what it shows for the chosen profile, scope and
// search (the list model), and how it is drawn — the heading, the password
// health card, the empty notices, the group headings and the item rows.
import {
  addLabel, byTitle, canEdit, holdsWords, narrows, rankTitles, searchWords, groupByProfile, groupByVidor, healthOf, isDeviceOnly, isShared, itemsOfProfile, needsAttention,
  ownerOnly, profileChoices, profileName, scopeItems, scopeTitle, searchItems, sharedBadge, summaryLine, typeIcon, VERDICTS,
  type Item, type Scope, type Types,
} from '../logic/items';
import { icon } from '../ui/icons';
import { append_children, button, element, replace_children, ring_chart, type Child } from '../ui/kit';

const isObject = (v: unknown): v is Record<string, any> => !!v && typeof v === 'object' && !Array.isArray(v);

export interface ListGroup { key: string; name: string; icon: string; items: Item[] }

export interface ListModel {
  title: string;
  count: number | null;
  profileLabel: string | null;
  scope: Scope;
  searching: boolean;
  available: boolean;
  groups: ListGroup[];
  addLabel: string | null;
  addType: string | null;
  showHealth: boolean;
}

export interface ListInput {
  items: readonly Item[];
  profile: string;
  scope: Scope;
  search: string;
  health?: unknown;
  types: Types;
  /** Whether a new item of this type can be added here. */
  canAdd(type: string): boolean;
}

const plain = (items: Item[]): ListGroup[] => [{ key: 'plain', name: '', icon: '', items }];

// What a keystroke in the search box leaves as it was: the items of the
// profile and scope with their title (kept while the answer, profile, scope,
// health and types are the same), the last search's matches, which a
// narrowing search filters again in their title order instead of searching and
// sorting the whole vault, and the groups of the same matches.
interface Base { inProfile: Item[]; scoped: ReturnType<typeof scopeItems>; several: boolean; title: string; profileLabel: string | null }
let lastBase: { items: readonly Item[]; profile: string; scope: string; health: unknown; types: Types; base: Base } | null = null;
let lastSearch: { base: Base; words: string[]; shown: Item[] } | null = null;
let lastGroups: { shown: Item[]; searching: boolean; groups: ListGroup[] } | null = null;

function baseOf(m: ListInput): Base {
  const scope = JSON.stringify(m.scope);
  const kept = lastBase;
  if (kept && kept.items === m.items && kept.profile === m.profile && kept.scope === scope && kept.health === m.health && kept.types === m.types) {
    return kept.base;
  }
  rankTitles(m.items);
  const inProfile = itemsOfProfile(m.items, m.profile);
  const several = profileChoices(m.items) !== null;
  const base = {
    inProfile, scoped: scopeItems(inProfile, m.scope, m.health), several,
    title: scopeTitle(m.scope, inProfile, m.types), profileLabel: several ? profileName(m.profile, m.items) : null,
  };
  lastBase = { items: m.items, profile: m.profile, scope, health: m.health, types: m.types, base };
  return base;
}

function searched(base: Base, query: string): Item[] {
  const words = searchWords(query);
  const kept = lastSearch;
  if (kept?.base === base && kept.words.join(' ') === words.join(' ')) return kept.shown;
  const shown = kept?.base === base && narrows(words, kept.words)
    ? kept.shown.filter((i) => holdsWords(i, words))
    : searchItems(base.scoped.items, query);
  lastSearch = { base, words, shown };
  return shown;
}

function groupsOf(m: ListInput, base: Base, shown: Item[], searching: boolean): ListGroup[] {
  const kept = lastGroups;
  // The same matches of the same base (a keystroke that leaves the words as they were) keep their groups.
  if (kept && kept.shown === shown && kept.searching === searching) return kept.groups;
  let groups: ListGroup[];
  if (m.scope.kind === 'recent' && !searching) groups = plain(shown);
  else if (m.profile === 'all' && base.several) {
    groups = groupByProfile(shown).map((g) => ({
      key: g.key, name: g.label, items: g.items,
      icon: g.kind === 'shared' ? 'users' : g.kind === 'organization' ? 'building' : 'user',
    }));
  } else if (m.profile === 'shared') groups = plain(base.scoped.ordered || searching ? shown : [...shown].sort(byTitle));
  else {
    groups = groupByVidor(shown).map((g) => ({
      key: g.key, name: g.name, items: g.items, icon: g.key === 'mine' ? 'user' : g.key === 'device' ? 'laptop' : 'building',
    }));
  }
  lastGroups = { shown, searching, groups };
  return groups;
}

export function listModel(m: ListInput): ListModel {
  const base = baseOf(m);
  const { scoped } = base;
  const words = m.search.trim();
  const searching = words !== '';
  const shown = searching ? searched(base, words) : scoped.items;
  const groups = groupsOf(m, base, shown, searching);

  let add: string | null = null;
  let addType: string | null = null;
  if (m.scope.kind === 'category' && m.scope.type !== 'all') {
    if (m.canAdd(m.scope.type)) { add = addLabel(m.scope.type); addType = m.scope.type; }
  } else if (isObject(m.types) && Object.keys(m.types).some((t) => m.canAdd(t)) && m.profile !== 'shared' &&
    (m.scope.kind === 'category' || (m.scope.kind === 'vault' && m.scope.vaultId === null))) {
    add = 'Add an item';
  }

  return {
    title: searching ? 'Search' : base.title,
    count: scoped.available ? shown.length : null,
    profileLabel: base.profileLabel,
    scope: m.scope, searching, available: scoped.available, groups, addLabel: add, addType,
    showHealth: m.scope.kind === 'category' && m.scope.type === 'all' && !searching && (m.profile === 'personal' || m.profile === 'all'),
  };
}

// ------------------------------------------------------------ health card

export interface HealthCounts { strong: number; reused: number; weakOrBreached: number; unchecked: number; attention: number }

export function healthCounts(items: readonly Item[], health: unknown): HealthCounts | null {
  if (!isObject(health)) return null;
  const c: HealthCounts = { strong: 0, reused: 0, weakOrBreached: 0, unchecked: 0, attention: 0 };
  for (const item of items) {
    const v = healthOf(item, health);
    if (v === 'strong') c.strong++;
    else if (v === 'reused') c.reused++;
    else if (v === 'weak' || v === 'breached') c.weakOrBreached++;
    else if (v === 'unchecked') c.unchecked++;
    if (needsAttention(item, health)) c.attention++;
  }
  return c;
}

export function healthCheckNote(health: unknown, formatDate: (iso: string) => string): string | null {
  const raw = isObject(health) ? health.breach_check : undefined;
  const check = raw === 'weekly' ? { schedule: 'weekly' } : isObject(raw) ? raw : null;
  if (!check) return null;
  const last = typeof check.last_checked_at === 'string' && !Number.isNaN(Date.parse(check.last_checked_at)) ? check.last_checked_at : null;
  if (check.schedule === 'weekly') return last ? `checked weekly · last checked ${formatDate(last)}` : 'checked weekly · not checked yet';
  return last ? `checked ${formatDate(last)}` : null;
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

export function health_card(counts: HealthCounts | null, locked: boolean, note: string | null, fix: () => void): HTMLElement {
  const head = element('div', { class: 't-headline' }, 'Password health');
  if (!counts) return element('div', { class: 'card hcard', 'data-health': 'none' }, head,
    element('p', { class: 'muted' }, 'Not available — your vault does not serve password health to this app yet.'));
  if (locked) return element('div', { class: 'card hcard', 'data-health': 'locked' }, head,
    element('p', { class: 'muted' }, 'Unlock to see which passwords are reused or weak.'));
  const total = Math.max(1, counts.strong + counts.reused + counts.weakOrBreached + counts.unchecked);
  let from = 0;
  const segments = ([['pos', counts.strong], ['cau', counts.reused], ['neg', counts.weakOrBreached], ['neu', counts.unchecked]] as const)
    .map(([cls, n]) => { const s = { cls, from, len: n / total }; from += n / total; return s; });
  const label = `${counts.strong} strong, ${counts.reused} reused, ${counts.weakOrBreached} weak or breached, ${counts.unchecked} not checked`;
  return element('div', { class: 'card hcard', 'data-health': 'shown' },
    element('div', { class: 'row-c' }, head, note ? element('span', { class: 'muted' }, note) : null),
    element('div', { class: 'row-c' },
      element('div', { class: 'hring', role: 'img', 'aria-label': label }, ring_chart(84, 8, segments, { gap: 2 }),
        element('div', { class: 'hring-c' }, element('strong', null, counts.attention), element('span', { class: 'muted' }, 'to fix'))),
      element('ul', { class: 'legend' },
        element('li', null, `${counts.strong} strong`), element('li', null, `${counts.reused} reused`),
        element('li', null, `${counts.weakOrBreached} weak or breached`), element('li', null, `${counts.unchecked} not checked`))),
    counts.attention > 0 ? button(`Fix ${plural(counts.attention, 'password')}`, 'secondary sm', fix, { icon: 'wrench' }) : null);
}

// ------------------------------------------------------------------- rows

export function item_row(item: Item, types: Types, health: unknown, selected: boolean, select: (id: string) => void): HTMLButtonElement {
  const owner = ownerOnly(item, types);
  const verdict = healthOf(item, health);
  const attention = verdict && needsAttention(item, health) ? VERDICTS[verdict].label + ' · ' : '';
  let badge: HTMLElement | null = null;
  if (isShared(item)) {
    const words = sharedBadge(item);
    badge = element('span', { class: 'badge', title: words, 'aria-label': words }, words);
  } else if (isDeviceOnly(item)) badge = element('span', { class: 'badge' }, icon('laptop', 14), 'This device only');
  else if (owner) badge = element('span', { class: 'badge' }, icon('lock', 14), 'Only you');
  else if (item.vidor?.kind === 'organization') {
    badge = element('span', { class: 'badge' }, icon('building', 14), item.vidor.name?.trim() || 'Organisation');
  }
  return element('button', {
    type: 'button', class: 'irow', 'data-item': item.id, 'aria-current': selected ? 'true' : null, onclick: () => select(item.id),
  },
  element('span', { class: owner ? 'tile acc' : 'tile' }, icon(typeIcon(item.item_type), 18)),
  element('span', { class: 'm grow min0' },
    element('span', { class: 'row-c' }, element('span', { class: 't ell', title: item.title }, item.title),
      item.favourite === true ? element('span', { 'aria-label': 'Favourite', role: 'img' }, icon('starFilled', 14)) : null),
    element('span', { class: 's ell' }, attention, summaryLine(item))),
  badge);
}

/** Everything a row shows of its item, as one text. */
function rowLook(item: Item, types: Types, health: unknown, selected: boolean): string {
  const verdict = healthOf(item, health);
  return JSON.stringify([item.title, item.item_type, item.favourite === true, ownerOnly(item, types), verdict, needsAttention(item, health),
    summaryLine(item), isShared(item) ? sharedBadge(item) : '', isDeviceOnly(item), item.vidor?.kind ?? '', item.vidor?.name ?? '']) + (selected ? '|1' : '|0');
}

/** `add` is left out until the editor can take the type chosen; the list then offers no add button. */
export interface ListActions { add?(type: string | null): void; select(id: string): void; fix(): void; showAll(): void }

type Entry = { head: ListGroup; item?: undefined } | { item: Item; head?: undefined };

// Rows drawn beyond each edge of the view, in view heights: a wheel turn or a
// page key lands on rows already there, and a small vault is drawn whole.
const OVERSCAN = 1.5;
// A focused row scrolled further than this out of the view is let go: the
// list takes the focus instead, so the keys still work from where it was.
const KEEP_FOCUSED = 400;

/**
 * The list's rows, drawn only near the view. A vault of thousands of items
 * would otherwise build, style and lay out every row on each search keystroke;
 * here the pane holds the rows that can be seen and a little more, padded above
 * and below by the height of the rest, and scrolling draws the next ones. A row
 * is built once for its item and its state (selected, the health answer, the
 * type table) and kept, so scrolling back or a search that narrows only moves
 * rows in and out. The pane is a list box of every item (`aria-setsize` and
 * `aria-posinset`), with one tab stop and the arrow, page, Home and End keys.
 */
export class ListRows {
  private readonly rows = new Map<string, { item: Item; look: string; el: HTMLButtonElement }>();
  private readonly heads = new Map<string, { name: string; icon: string; el: HTMLElement }>();
  readonly pane: HTMLElement = element('div', { class: 'rows', role: 'listbox', 'aria-label': 'Items', tabindex: '-1' });
  private select: (id: string) => void = () => undefined;
  private view: { types: Types; health: unknown; selected: string | null } = { types: undefined, health: undefined, selected: null };
  private entries: Entry[] = [];
  /** Where each entry starts in the pane (one more at the end: the rows' whole height). */
  private tops: number[] = [0];
  /** The position among the items (1-based) of each entry that is a row. */
  private places: number[] = [];
  private count = 0;
  private rowHeight = 56;
  private headHeight = 34;
  private measured = false;
  private drawn: [number, number] = [0, 0];
  private stop: HTMLElement | null = null;
  private shownSelected: string | null = null;
  private scroller: HTMLElement | null = null;
  private framed = false;
  // What is not drawn keeps its height above and below the rows drawn. (Sized
  // by an attribute: the page's policy allows no inline style.)
  private readonly above = gap();
  private readonly below = gap();
  private seen: { top: number; height: number } | null = null;
  /** Whether the entries changed since the last draw. */
  private changed = true;

  constructor() {
    this.pane.addEventListener('keydown', (e) => this.key(e));
    // Scrolling happens on whichever pane holds the list (its column, or the list itself beside a detail).
    const doc = this.pane.ownerDocument;
    doc.addEventListener('scroll', (e) => {
      if (e.target instanceof Node && e.target !== this.pane && e.target.contains(this.pane)) this.frame();
    }, { capture: true, passive: true });
    doc.defaultView?.addEventListener('resize', () => this.frame());
    this.pane.addEventListener('focusin', (e) => {
      const row = (e.target as HTMLElement).closest?.('.irow');
      if (row instanceof HTMLElement) this.tabStop(row);
    });
  }

  private row(item: Item): HTMLButtonElement {
    const v = this.view;
    const selected = item.id === v.selected;
    const kept = this.rows.get(item.id);
    // The same item object draws the same row; a refreshed answer's copy of an
    // unchanged item does too (what the row shows is compared, not the object).
    const look = kept && kept.item === item ? null : rowLook(item, v.types, v.health, selected);
    if (kept && (look === null ? kept.look.endsWith(selected ? '|1' : '|0') : kept.look === look)) {
      if (look !== null) kept.item = item;
      return kept.el;
    }
    const el = item_row(item, v.types, v.health, selected, (id) => this.select(id));
    el.setAttribute('role', 'option');
    el.setAttribute('aria-selected', selected ? 'true' : 'false');
    el.tabIndex = -1;
    this.rows.set(item.id, { item, look: look ?? rowLook(item, v.types, v.health, selected), el });
    return el;
  }

  private head(g: ListGroup): HTMLElement {
    const kept = this.heads.get(g.key);
    if (kept && kept.name === g.name && kept.icon === g.icon) return kept.el;
    const el = element('div', { class: 'ghead row-c', 'data-group': g.key, role: 'presentation' }, icon(g.icon, 16), g.name);
    this.heads.set(g.key, { name: g.name, icon: g.icon, el });
    return el;
  }

  /**
   * Lists `groups` (each under its heading unless `headings` is false) and
   * draws the rows near the view; rows of items no longer known are forgotten.
   */
  show(groups: readonly ListGroup[], headings: boolean, v: { types: Types; health: unknown; selected: string | null },
    select: (id: string) => void, known: readonly Item[]): HTMLElement {
    this.select = select;
    this.view = { types: v.types, health: v.health, selected: v.selected };
    const entries: Entry[] = [];
    const places: number[] = [];
    let n = 0;
    for (const g of groups) {
      if (headings) { entries.push({ head: g }); places.push(0); }
      for (const item of g.items) { entries.push({ item }); places.push(++n); }
    }
    this.entries = entries;
    this.places = places;
    this.count = n;
    this.place();
    if (this.rows.size > known.length * 2 + 64) {
      const ids = new Set(known.map((i) => i.id));
      for (const id of [...this.rows.keys()]) if (!ids.has(id)) this.rows.delete(id);
    }
    this.changed = true;
    this.draw();
    // The view was looked at before the heading above the rows was drawn again: the next frame puts it right.
    if (this.seen) { this.seen = null; this.frame(); }
    if (v.selected !== this.shownSelected) {
      this.shownSelected = v.selected;
      if (v.selected) this.reveal(entries.findIndex((e) => e.item?.id === v.selected), false);
    }
    return this.pane;
  }

  private place(): void {
    const tops = new Array<number>(this.entries.length + 1);
    let y = 0;
    for (let i = 0; i < this.entries.length; i++) { tops[i] = y; y += this.entries[i].head ? this.headHeight : this.rowHeight; }
    tops[this.entries.length] = y;
    this.tops = tops;
  }

  /** The pane that scrolls the list, and the part of the rows it shows (in the rows' own heights). */
  private viewport(): { scroller: HTMLElement | null; top: number; height: number } {
    let s = this.scroller;
    if (!s || !s.contains(this.pane)) {
      s = null;
      for (let p = this.pane.parentElement; p; p = p.parentElement) {
        if (/(auto|scroll)/.test(getComputedStyle(p).overflowY)) { s = p; break; }
      }
      this.scroller = s;
    }
    const fallback = this.pane.ownerDocument.defaultView?.innerHeight || 800;
    if (!s || !this.pane.isConnected) return { scroller: s, top: 0, height: fallback };
    const top = this.pane.getBoundingClientRect().top - s.getBoundingClientRect().top - s.clientTop;
    return { scroller: s, top: -top, height: s.clientHeight || fallback };
  }

  /** Draws again on the next frame (a scroll may fire many times in one). */
  private frame(): void {
    if (this.framed) return;
    this.framed = true;
    this.pane.ownerDocument.defaultView!.requestAnimationFrame(() => { this.framed = false; if (this.pane.isConnected) this.draw(); });
  }

  private at(y: number): number {
    // The entry that holds height `y` (binary search over the tops).
    let lo = 0;
    let hi = this.entries.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.tops[mid + 1] <= y) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  /**
   * Takes the view's place now, before the list's heading is drawn again: read
   * after, it would lay the page out once more in the middle of the draw.
   */
  look(): void {
    this.scroller = null;
    this.seen = this.pane.isConnected ? this.viewport() : null;
  }

  private draw(): void {
    const { top, height } = this.seen ?? this.viewport();
    const extra = height * OVERSCAN;
    let from = this.at(Math.max(0, top - extra));
    let to = Math.min(this.entries.length, this.at(top + height + extra) + 1);
    const focused = this.pane.ownerDocument.activeElement;
    const holdsFocus = focused instanceof HTMLElement && focused.parentElement === this.pane && focused.classList.contains('irow');
    if (holdsFocus) {
      const f = this.entries.findIndex((e) => e.item?.id === focused.dataset.item);
      if (f >= 0 && f >= from - KEEP_FOCUSED && f < to + KEEP_FOCUSED) { from = Math.min(from, f); to = Math.max(to, f + 1); }
    }
    if (!this.changed && from === this.drawn[0] && to === this.drawn[1]) return;
    this.changed = false;
    this.drawn = [from, to];
    const nodes: Node[] = [];
    for (let i = from; i < to; i++) {
      const e = this.entries[i];
      if (e.head) { nodes.push(this.head(e.head)); continue; }
      const el = this.row(e.item);
      const place = String(this.places[i]);
      if (el.getAttribute('aria-posinset') !== place) el.setAttribute('aria-posinset', place);
      if (el.getAttribute('aria-setsize') !== String(this.count)) el.setAttribute('aria-setsize', String(this.count));
      nodes.push(el);
    }
    const pane = this.pane;
    setHeight(this.above, this.tops[from]);
    setHeight(this.below, this.tops[this.entries.length] - this.tops[to]);
    patch(pane, [this.above, ...nodes, this.below]);
    // A focused row drawn anew (selected, say) keeps the focus on its item.
    if (holdsFocus && !focused.isConnected) {
      const again = this.rows.get(focused.dataset.item ?? '')?.el;
      (again?.parentElement === pane ? again : pane).focus({ preventScroll: true });
    }
    this.tabStop(null);
    if (!this.measured && this.measure()) this.draw();
  }

  /** Takes the heights of a row and a heading as drawn; says whether they differ from those assumed. */
  private measure(): boolean {
    const row = this.pane.querySelector<HTMLElement>('.irow');
    if (!row || row.offsetHeight === 0) return false;
    this.measured = true;
    const head = this.pane.querySelector<HTMLElement>('.ghead');
    const rowHeight = row.offsetHeight;
    const headHeight = head?.offsetHeight || this.headHeight;
    if (rowHeight === this.rowHeight && headHeight === this.headHeight) return false;
    this.rowHeight = rowHeight;
    this.headHeight = headHeight;
    this.place();
    this.changed = true;
    return true;
  }

  /** Keeps one row in the tab order: `row`, else the selected row, else the one already there, else the first drawn. */
  private tabStop(row: HTMLElement | null): void {
    const drawn = (el: HTMLElement | null | undefined) => (el && el.parentElement === this.pane ? el : null);
    const want = drawn(row) ?? (row ? null : drawn(this.stop)) ?? drawn(this.view.selected ? this.rows.get(this.view.selected)?.el : null)
      ?? this.pane.querySelector<HTMLElement>('.irow');
    if (want === this.stop) return;
    if (this.stop) this.stop.tabIndex = -1;
    this.stop = want;
    if (want) want.tabIndex = 0;
  }

  /** Scrolls entry `i` into the view (as little as needed) and draws it. */
  private reveal(i: number, focus: boolean): void {
    if (i < 0) return;
    const { scroller, top, height } = this.viewport();
    const y0 = this.tops[i];
    const y1 = this.tops[i + 1];
    if (scroller && (y0 < top || y1 > top + height)) {
      scroller.scrollTop += y0 < top ? y0 - top : y1 - (top + height);
    }
    this.draw();
    const el = this.entries[i].item ? this.rows.get(this.entries[i].item!.id)?.el : null;
    if (focus && el?.isConnected) el.focus({ preventScroll: true });
  }

  private key(e: KeyboardEvent): void {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const rows: number[] = [];
    for (let i = 0; i < this.entries.length; i++) if (this.entries[i].item) rows.push(i);
    if (rows.length === 0) return;
    const active = this.pane.ownerDocument.activeElement as HTMLElement | null;
    const id = active && active.parentElement === this.pane ? active.dataset.item : undefined;
    // From the list itself (its row scrolled away), the keys start at the first row in view.
    let at = id ? rows.findIndex((i) => this.entries[i].item!.id === id) : -1;
    if (at < 0) { const first = this.at(Math.max(0, this.viewport().top)); at = Math.max(0, rows.findIndex((i) => i >= first)); }
    const page = Math.max(1, Math.floor(this.viewport().height / this.rowHeight) - 1);
    const next: Record<string, number> = {
      ArrowDown: id ? at + 1 : at, ArrowUp: id ? at - 1 : at, PageDown: at + page, PageUp: at - page, Home: 0, End: rows.length - 1,
    };
    if (!(e.key in next)) return;
    e.preventDefault();
    this.reveal(rows[Math.max(0, Math.min(rows.length - 1, next[e.key]))], true);
  }
}

function gap(): SVGSVGElement {
  const el = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  for (const [k, v] of [['class', 'gap'], ['width', '1'], ['height', '0'], ['aria-hidden', 'true'], ['focusable', 'false']]) el.setAttribute(k, v);
  return el;
}

function setHeight(el: SVGSVGElement, px: number): void {
  const h = String(Math.round(px));
  if (el.getAttribute('height') !== h) el.setAttribute('height', h);
}

/** Puts `nodes` into `pane` in this order, moving only what changed. */
function patch(pane: HTMLElement, nodes: readonly Node[]): void {
  const wanted = new Set(nodes);
  for (const child of [...pane.childNodes]) if (!wanted.has(child)) pane.removeChild(child);
  let at: ChildNode | null = pane.firstChild;
  for (const node of nodes) {
    if (node === at) { at = at.nextSibling; continue; }
    pane.insertBefore(node, at);
  }
}

export interface ListView {
  model: ListModel;
  selected: string | null;
  types: Types;
  health: unknown;
  locked: boolean;
  checkNote: string | null;
  healthItems: readonly Item[];
  /** Rows kept between draws (the controller's); without it every draw builds its rows afresh. */
  rows?: ListRows;
  /** False where a header above the list already names it (the second-generation layout). */
  heading?: boolean;
}

const UNAVAILABLE: Record<string, string> = {
  favourites: 'Favourites are not available from your vault yet.',
  recent: 'Recently used is not available from your vault yet.',
};

export function vidor_list(host: HTMLElement, v: ListView, a: ListActions): void {
  const m = v.model;
  const any = m.groups.some((g) => g.items.length > 0);
  const onlyMine = m.groups.length === 1 && (m.groups[0].key === 'mine' || m.groups[0].key === 'plain');
  const top: Child[] = [
    v.heading === false ? null : element('div', { class: 'lhead row-c' },
      element('h2', { class: 't-title ell' }, m.title),
      m.count !== null ? element('span', { class: 'c' }, m.count) : null,
      m.profileLabel ? element('span', { class: 'badge', 'data-list-profile': '', title: `Showing ${m.profileLabel}` }, m.profileLabel) : null,
      m.scope.kind === 'attention' ? [element('span', { class: 'spacer' }), button('Show all', 'ghost sm', a.showAll)] : null),
    m.showHealth ? health_card(healthCounts(v.healthItems, v.health), v.locked, v.checkNote, a.fix) : null,
    !m.available
      ? element('div', { class: 'empty' }, icon('info', 20), ' ', UNAVAILABLE[m.scope.kind] ?? 'Password health is not available from your vault yet.')
      : !any
        ? element('div', { class: 'empty' }, m.searching ? 'Nothing matches.' : 'Nothing here yet.',
          !m.searching && m.addLabel && a.add ? element('div', null, button(m.addLabel, 'primary sm', () => a.add!(m.addType), { icon: 'plus' })) : null)
        : null,
  ];
  if (!m.available || !any) { replace_children(host, top); return; }
  const rows = v.rows ?? new ListRows();
  const pane = rows.pane;
  rows.look();
  if (pane.parentNode === host) {
    // The rows pane stays where it is: taking it out and back would style every row again.
    while (host.firstChild && host.firstChild !== pane) host.removeChild(host.firstChild);
    while (pane.nextSibling) host.removeChild(pane.nextSibling);
    host.insertBefore(append_children(document.createDocumentFragment(), top), pane);
  } else replace_children(host, top, pane);
  // Drawn in place, so the rows near the view are the ones drawn.
  rows.show(m.groups, !onlyMine, v, a.select, v.healthItems);
}

/** Whether the person may add an item of this type: the vault serves it (signing keys are made elsewhere). */
export function addableType(type: string, types: Types): boolean {
  return type !== 'signing_key' && canEdit({ id: '', item_type: type, title: '' }, types);
}
