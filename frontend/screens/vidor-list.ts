// The vault section's list: what it shows for the chosen profile, scope and
// search (the list model), and how it is drawn — the heading, the password
// health card, the empty notices, the group headings and the item rows.
import {
  addLabel, byTitle, canEdit, rankTitles, groupByProfile, groupByVidor, healthOf, isDeviceOnly, isShared, itemsOfProfile, needsAttention,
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

export function listModel(m: ListInput): ListModel {
  rankTitles(m.items);
  const inProfile = itemsOfProfile(m.items, m.profile);
  const scoped = scopeItems(inProfile, m.scope, m.health);
  const words = m.search.trim();
  const searching = words !== '';
  const shown = searching ? searchItems(scoped.items, words) : scoped.items;
  const several = profileChoices(m.items) !== null;

  let groups: ListGroup[];
  if (m.scope.kind === 'recent' && !searching) groups = plain(shown);
  else if (m.profile === 'all' && several) {
    groups = groupByProfile(shown).map((g) => ({
      key: g.key, name: g.label, items: g.items,
      icon: g.kind === 'shared' ? 'users' : g.kind === 'organization' ? 'building' : 'user',
    }));
  } else if (m.profile === 'shared') groups = plain(scoped.ordered || searching ? shown : [...shown].sort(byTitle));
  else {
    groups = groupByVidor(shown).map((g) => ({
      key: g.key, name: g.name, items: g.items, icon: g.key === 'mine' ? 'user' : g.key === 'device' ? 'laptop' : 'building',
    }));
  }

  let add: string | null = null;
  let addType: string | null = null;
  if (m.scope.kind === 'category' && m.scope.type !== 'all') {
    if (m.canAdd(m.scope.type)) { add = addLabel(m.scope.type); addType = m.scope.type; }
  } else if (isObject(m.types) && Object.keys(m.types).some((t) => m.canAdd(t)) && m.profile !== 'shared' &&
    (m.scope.kind === 'category' || (m.scope.kind === 'vault' && m.scope.vaultId === null))) {
    add = 'Add an item';
  }

  return {
    title: searching ? 'Search' : scopeTitle(m.scope, inProfile, m.types),
    count: scoped.available ? shown.length : null,
    profileLabel: several ? profileName(m.profile, m.items) : null,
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

/**
 * The list's rows kept between draws. A search keystroke over a large vault
 * would otherwise build and lay out every row again; here a row is built once
 * for its item and its state (selected, the health answer, the type table),
 * and the rows pane is patched to the new order, so a narrowing search only
 * takes rows out.
 */
export class ListRows {
  private readonly rows = new Map<string, { item: Item; look: string; el: HTMLButtonElement }>();
  private readonly heads = new Map<string, { name: string; icon: string; el: HTMLElement }>();
  readonly pane: HTMLElement = element('div', { class: 'rows' });
  private select: (id: string) => void = () => undefined;

  row(item: Item, v: { types: Types; health: unknown; selected: string | null }, select: (id: string) => void): HTMLButtonElement {
    this.select = select;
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
    this.rows.set(item.id, { item, look: look ?? rowLook(item, v.types, v.health, selected), el });
    return el;
  }

  head(g: ListGroup): HTMLElement {
    const kept = this.heads.get(g.key);
    if (kept && kept.name === g.name && kept.icon === g.icon) return kept.el;
    const el = element('div', { class: 'ghead row-c', 'data-group': g.key }, icon(g.icon, 16), g.name);
    this.heads.set(g.key, { name: g.name, icon: g.icon, el });
    return el;
  }

  /** Puts `nodes` into the pane in this order, moving only what changed; rows of items no longer known are forgotten. */
  show(nodes: readonly Node[], known: readonly Item[]): HTMLElement {
    const pane = this.pane;
    const wanted = new Set(nodes);
    for (const child of [...pane.childNodes]) if (!wanted.has(child)) pane.removeChild(child);
    let at: ChildNode | null = pane.firstChild;
    for (const node of nodes) {
      if (node === at) { at = at.nextSibling; continue; }
      pane.insertBefore(node, at);
    }
    if (this.rows.size > known.length * 2 + 64) {
      const ids = new Set(known.map((i) => i.id));
      for (const id of [...this.rows.keys()]) if (!ids.has(id)) this.rows.delete(id);
    }
    return pane;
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
}

const UNAVAILABLE: Record<string, string> = {
  favourites: 'Favourites are not available from your vault yet.',
  recent: 'Recently used is not available from your vault yet.',
};

export function vidor_list(host: HTMLElement, v: ListView, a: ListActions): void {
  const m = v.model;
  const rows = m.groups.flatMap((g) => g.items);
  const onlyMine = m.groups.length === 1 && (m.groups[0].key === 'mine' || m.groups[0].key === 'plain');
  const top: Child[] = [
    element('div', { class: 'lhead row-c' },
      element('h2', { class: 't-title ell' }, m.title),
      m.count !== null ? element('span', { class: 'c' }, m.count) : null,
      m.profileLabel ? element('span', { class: 'badge', 'data-list-profile': '', title: `Showing ${m.profileLabel}` }, m.profileLabel) : null,
      m.scope.kind === 'attention' ? [element('span', { class: 'spacer' }), button('Show all', 'ghost sm', a.showAll)] : null),
    m.showHealth ? health_card(healthCounts(v.healthItems, v.health), v.locked, v.checkNote, a.fix) : null,
    !m.available
      ? element('div', { class: 'empty' }, icon('info', 20), ' ', UNAVAILABLE[m.scope.kind] ?? 'Password health is not available from your vault yet.')
      : rows.length === 0
        ? element('div', { class: 'empty' }, m.searching ? 'Nothing matches.' : 'Nothing here yet.',
          !m.searching && m.addLabel && a.add ? element('div', null, button(m.addLabel, 'primary sm', () => a.add!(m.addType), { icon: 'plus' })) : null)
        : null,
  ];
  const pane = m.available && rows.length > 0 ? rowsPane(v, a, onlyMine) : null;
  if (pane instanceof Node && pane.parentNode === host) {
    // The rows pane stays where it is: taking it out and back would style every row again.
    while (host.firstChild && host.firstChild !== pane) host.removeChild(host.firstChild);
    while (pane.nextSibling) host.removeChild(pane.nextSibling);
    host.insertBefore(append_children(document.createDocumentFragment(), top), pane);
  } else replace_children(host, top, pane);
}

function rowsPane(v: ListView, a: ListActions, onlyMine: boolean): Child {
  const groups = v.model.groups;
  const keep = v.rows;
  if (!keep) {
    return groups.map((g) => [
      onlyMine || g.key === 'plain' ? null : element('div', { class: 'ghead row-c', 'data-group': g.key }, icon(g.icon, 16), g.name),
      g.items.map((item) => item_row(item, v.types, v.health, item.id === v.selected, a.select)),
    ]);
  }
  const nodes: Node[] = [];
  for (const g of groups) {
    if (!onlyMine && g.key !== 'plain') nodes.push(keep.head(g));
    for (const item of g.items) nodes.push(keep.row(item, v, a.select));
  }
  return keep.show(nodes, v.healthItems);
}

/** Whether the person may add an item of this type: the vault serves it (signing keys are made elsewhere). */
export function addableType(type: string, types: Types): boolean {
  return type !== 'signing_key' && canEdit({ id: '', item_type: type, title: '' }, types);
}
