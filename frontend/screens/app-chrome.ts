// The app phase's frame in the classic layout — the side navigation with its
// profile switcher and account block, the lock pill, the sync control and the
// lock strip — and the home section. The controller makes the models (see
// app/chrome.ts) and handles the actions; these functions only draw.
import { personInitials, summaryLine, typeIcon, type Category, type Item, type ProfileChoice, type Scope } from '../logic/items';
import { icon } from '../ui/icons';
import { LOGO_SIZES, button, element, logo, notice, replace_children, type Child } from '../ui/kit';

export type Section = 'home' | 'vidor' | 'generator' | 'import' | 'profile' | 'agents' | 'settings';

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;
export const SHARING_TITLE = 'Sharing is managed on the web';

export interface Person { name: string; email: string }

export interface NavModel {
  categories: Category[];
  /** Null when every item belongs to one profile. */
  profiles: ProfileChoice[] | null;
  profile: string;
  scope: Scope;
  view: Section;
  favourites: number | null;
  recent: number | null;
  attention: number | null;
  connected: { label: string; host: string };
  computer: string;
  cardsNote: string | null;
  person: Person | null;
  locked: boolean;
}

export type AccountAction = 'lock' | 'signOut';

export interface NavActions {
  account(action: AccountAction): void;
  scope(scope: Scope): void;
  profile(key: string): void;
  sharing(): void;
  view(section: Section): void;
}

// ------------------------------------------------------------ org marks

export const MARK_SIZES = { badge: 12, row: 16, card: 36 } as const;

/** An organisation's mark: its logo, or its initial when it has none or the image fails. */
export function org_mark(label: string, logoUrl: string | undefined, size: number): HTMLElement {
  const first = [...label.trim()][0];
  const letter = element('span', { class: `omark s${size}`, 'aria-hidden': 'true' }, first ? first.toUpperCase() : '?');
  if (!logoUrl) return letter;
  const img = element('img', {
    class: `omark s${size}`, src: logoUrl, alt: '', width: size, height: size, referrerpolicy: 'no-referrer', decoding: 'async', draggable: 'false',
    onerror: () => img.replaceWith(letter),
  });
  return img;
}

const PROFILE_ICONS: Record<string, string> = { personal: 'user', organization: 'building', shared: 'users', all: 'layers' };

function profileGlyph(p: ProfileChoice): HTMLElement | SVGSVGElement {
  if (p.kind === 'organization') return org_mark(p.label, p.logo, MARK_SIZES.row);
  return icon(PROFILE_ICONS[p.key === 'all' ? 'all' : p.kind ?? 'personal'] ?? 'user', 16);
}

/** The profile switcher: one toggle per profile; null without profiles. */
export function profile_switcher(profiles: ProfileChoice[] | null, chosen: string, pick: (key: string) => void): HTMLElement | null {
  if (!profiles) return null;
  return element('div', { class: 'pfs', role: 'group', 'aria-label': 'Show the vault of' }, profiles.map((p) => element('button', {
    type: 'button', class: p.key === 'all' ? 'pf all' : 'pf', 'aria-pressed': String(p.key === chosen), 'data-profile': p.key,
    title: `${p.label} · ${plural(p.count, 'item')}`, onclick: () => pick(p.key),
  }, profileGlyph(p), element('span', { class: 'grow ell' }, p.label), element('span', { class: 'c' }, p.count))));
}

// ------------------------------------------------------------ side nav

interface NavEntry { label: string; icon: string; count?: number | string | null; title?: string; current: boolean; run: () => void; after?: Child }

function nav_entry(e: NavEntry): HTMLButtonElement {
  return element('button', {
    type: 'button', class: 'nav', 'aria-current': e.current ? 'true' : null, title: e.title ?? e.label, onclick: () => e.run(),
  }, icon(e.icon, 18), element('span', { class: 'grow ell' }, e.label),
  e.count === null || e.count === undefined ? null : element('span', { class: 'c' }, e.count), e.after);
}

const scopeIs = (view: Section, scope: Scope, want: Scope) =>
  view === 'vidor' && scope.kind === want.kind && (want.kind !== 'category' || (scope as { type: string }).type === want.type);

export function side_nav(host: HTMLElement, m: NavModel, a: NavActions, menu: AccountMenuState = { open: false }): void {
  const go = (s: Section): NavEntry['run'] => () => a.view(s);
  const section = (s: Section, label: string, ic: string) => nav_entry({ label, icon: ic, current: m.view === s, run: go(s) });
  const quick = (kind: 'favourites' | 'recent', label: string, ic: string, n: number | null) => nav_entry({
    label, icon: ic, count: n ?? '—', current: scopeIs(m.view, m.scope, { kind }),
    title: n === null ? `${label} ${kind === 'favourites' ? 'are' : 'is'} not available from your vault yet` : label,
    run: () => a.scope({ kind }),
  });
  replace_children(host,
    element('div', { class: 'brand' }, logo(LOGO_SIZES.side, ''),
      element('div', { class: 'min0' }, element('div', { class: 'strong' }, 'Quorel Vidor'), element('div', { class: 'sub' }, 'Your passwords'))),
    element('nav', { class: 'navs', 'aria-label': 'Sections' },
      section('home', 'Home', 'house'),
      nav_entry({ label: 'AI agents', icon: 'bot', title: 'AI agents (MCP)', current: m.view === 'agents', run: go('agents') }),
      element('div', { class: 'navh' }, 'Vidor'),
      profile_switcher(m.profiles, m.profile, a.profile),
      m.categories.map((c) => nav_entry({
        label: c.label, icon: c.icon, count: c.count, current: scopeIs(m.view, m.scope, { kind: 'category', type: c.key }),
        run: () => a.scope({ kind: 'category', type: c.key }),
      })),
      m.cardsNote ? element('p', { class: 'sidenote muted' }, m.cardsNote) : null,
      element('div', { class: 'navh' }, 'Quick'),
      quick('favourites', 'Favourites', 'star', m.favourites),
      quick('recent', 'Recently used', 'clock', m.recent),
      nav_entry({
        label: 'Sharing', icon: 'share', title: `${SHARING_TITLE} — opens My account → Sharing in your browser`, current: false, run: a.sharing,
        after: element('span', { class: 'ext', role: 'img', 'aria-label': 'opens on the web' }, icon('external', 14)),
      }),
      element('span', { class: 'spacer' }),
      section('import', 'Import', 'upload'),
      section('generator', 'Generator', 'wand'),
      section('profile', 'Profile', 'user'),
      section('settings', 'Settings', 'settings')),
    account_menu(m, { view: a.view, account: a.account }, menu));
}

// ------------------------------------------------------- account block

/** What the account block keeps across redraws: whether its menu is open, and where the focus was. */
export interface AccountMenuState { open: boolean; at?: number }

export type MenuStep = { kind: 'focus'; index: number } | { kind: 'close'; focusButton: boolean } | null;

/**
 * The account menu's keys. `at` is the focused item, or null on the button;
 * the answer says which item to focus (opening the menu when on the button)
 * or that the menu closes. Keys it does not use answer null.
 */
export function menuKey(key: string, at: number | null, count: number): MenuStep {
  if (count === 0) return null;
  if (at === null) {
    if (key === 'ArrowDown') return { kind: 'focus', index: 0 };
    if (key === 'ArrowUp') return { kind: 'focus', index: count - 1 };
    return null;
  }
  switch (key) {
    case 'ArrowDown': return { kind: 'focus', index: (at + 1) % count };
    case 'ArrowUp': return { kind: 'focus', index: (at - 1 + count) % count };
    case 'Home': return { kind: 'focus', index: 0 };
    case 'End': return { kind: 'focus', index: count - 1 };
    case 'Escape': return { kind: 'close', focusButton: true };
    case 'Tab': return { kind: 'close', focusButton: false };
    default: return null;
  }
}

export interface AccountModel { person: Person | null; computer: string; connected: { label: string }; locked: boolean }

/** The account button's accessible name and its title's lines. */
export function accountWords(m: AccountModel): { label: string; title: string } {
  const parts = m.person
    ? [m.person.name, m.person.email, m.computer, m.connected.label]
    : [m.computer, m.connected.label];
  const shown = parts.filter((p) => p);
  return { label: `Account — ${shown.join(', ')}`, title: shown.join('\n') };
}

export function account_menu(m: AccountModel, a: { view(s: Section): void; account(action: AccountAction): void }, state: AccountMenuState = { open: false }): HTMLElement {
  const words = accountWords(m);
  const entries: { label: string; icon: string; disabled?: boolean; danger?: boolean; run: () => void }[] = [
    { label: 'Profile', icon: 'user', run: () => a.view('profile') },
    { label: 'Lock now', icon: 'lock', disabled: m.locked, run: () => a.account('lock') },
    { label: 'Settings', icon: 'settings', run: () => a.view('settings') },
    { label: 'Sign out of this computer', icon: 'power', danger: true, run: () => a.account('signOut') },
  ];
  const items = entries.map((e) => element('button', {
    type: 'button', role: 'menuitem', tabindex: '-1', class: e.danger ? 'mi danger' : 'mi', 'aria-disabled': e.disabled ? 'true' : null,
    onclick: () => { if (e.disabled) return; setOpen(false, false); e.run(); },
  }, icon(e.icon, 18), element('span', { class: 'ell' }, e.label)));
  const menu = element('div', { id: 'acct-menu', class: 'acctmenu', role: 'menu', 'aria-label': 'Account', hidden: true }, items);
  const face = m.person
    ? element('span', { class: 'avatar', 'aria-hidden': 'true' }, personInitials(m.person.name))
    : element('span', { class: 'avatar', 'aria-hidden': 'true' }, icon('laptop', 18));
  const btn = element('button', {
    id: 'acct-button', type: 'button', class: 'acct', 'aria-haspopup': 'menu', 'aria-controls': 'acct-menu', 'aria-expanded': 'false',
    title: words.title, 'aria-label': words.label,
    onclick: () => { setOpen(!state.open, true); if (state.open) focusItem(0); },
  }, face, element('span', { class: 'am min0 grow' },
    m.person
      ? [element('span', { class: 'strong ell' }, m.person.name), m.person.email ? element('span', { class: 'ell sub' }, m.person.email) : null,
        element('span', { class: 'ell sub' }, m.computer)]
      : element('span', { class: 'strong ell' }, m.computer),
    element('span', { class: 'row-c sub' }, element('span', { class: 'dot ok', 'aria-hidden': 'true' }), element('span', { class: 'ell' }, m.connected.label))));
  const block = element('div', { class: 'acctwrap' }, menu, btn);

  function setOpen(open: boolean, keepFocus: boolean): void {
    state.open = open;
    menu.hidden = !open;
    btn.setAttribute('aria-expanded', String(open));
    if (!open) { delete state.at; if (keepFocus) btn.focus(); }
  }
  function focusItem(i: number): void {
    state.at = i;
    items[i]?.focus();
  }
  btn.addEventListener('keydown', (e) => {
    const step = menuKey(e.key, null, items.length);
    if (step?.kind !== 'focus') return;
    e.preventDefault();
    setOpen(true, true);
    focusItem(step.index);
  });
  menu.addEventListener('keydown', (e) => {
    const at = items.indexOf(e.target as HTMLButtonElement);
    const step = menuKey(e.key, at < 0 ? 0 : at, items.length);
    if (!step) return;
    if (step.kind === 'focus') { e.preventDefault(); focusItem(step.index); return; }
    // Escape belongs to the menu: the window's own Escape handling never sees it.
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); }
    setOpen(false, step.focusButton);
  });
  block.addEventListener('focusout', (e) => {
    const to = (e as FocusEvent).relatedTarget as Node | null;
    if (state.open && to && !block.contains(to)) setOpen(false, false);
  });
  if (state.open) {
    // A redraw while the menu is open keeps it open, focused where it was.
    menu.hidden = false;
    btn.setAttribute('aria-expanded', 'true');
    const at = state.at;
    if (at !== undefined) queueMicrotask(() => { if (block.isConnected && state.open) items[at]?.focus(); });
  }
  return block;
}

// ------------------------------------------------------- lock pill

export interface LockPillModel { locked: boolean; secondsLeft: number | null; blocked: string | null }

export function lock_pill(m: LockPillModel, a: { lock(): void; unlock(): void }, remaining: (s: number) => string): HTMLElement {
  if (m.locked) {
    return element('span', { class: 'pill neutral', 'data-lock': 'locked' }, icon('lock', 16), element('span', { class: 'pw' }, 'Locked'),
      button('Unlock', 'primary sm', a.unlock, { icon: 'phone', disabled: m.blocked !== null, title: m.blocked ?? undefined }));
  }
  const words = m.secondsLeft === null
    ? element('span', { class: 'pw' }, 'Unlocked · until you lock')
    : element('span', { class: 'pw' }, 'Unlocked · locks in ', element('span', { class: 'mono', 'data-lockin': '' }, remaining(m.secondsLeft)));
  return element('span', { class: 'pill ok', role: 'status', 'data-lock': 'unlocked' }, icon('unlock', 16), words,
    button('Lock now', 'outline sm', a.lock, { icon: 'lock' }));
}

// ------------------------------------------------------- sync control

export interface SyncState { at: string | null; busy: boolean; failed: boolean }

export const UNREACHABLE = 'Could not reach Quorel just now — it tries again by itself.';

/** The sync control's words for a state (also what the v2 top bar shows). */
export function syncWords(s: SyncState): { text: string; label: string; title: string } {
  const label = s.busy ? 'Refreshing your vault…' : 'Refresh your vault';
  const text = s.at !== null ? `Last synced ${s.at}` : s.busy ? 'Syncing…' : '';
  const title = [label, s.at !== null ? `Last synced ${s.at}` : null, s.failed ? UNREACHABLE : null].filter((t) => t).join(' · ');
  return { text, label, title };
}

/** Hours and minutes of a time, 24-hour, two digits each. */
export function clockText(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

export interface SyncControl { element: HTMLElement; update(s: SyncState): void }

export function sync_control(refresh: () => void): SyncControl {
  let busy = false;
  const note = element('span', { class: 'foot synced', 'data-synced': '', hidden: true });
  const btn = element('button', {
    type: 'button', class: 'ib syncbtn', 'data-refresh': '', 'aria-label': 'Refresh your vault', title: 'Refresh your vault',
    onclick: () => { if (!busy) refresh(); },
  }, icon('refresh', 18));
  const root = element('span', { class: 'syncctl' }, note, btn);
  return {
    element: root,
    update(s) {
      busy = s.busy;
      const w = syncWords(s);
      note.textContent = w.text;
      note.hidden = w.text === '';
      note.classList.toggle('stale', s.failed);
      btn.setAttribute('aria-label', w.label);
      btn.title = w.title;
      btn.classList.toggle('busy', s.busy);
      if (s.busy) btn.setAttribute('aria-busy', 'true'); else btn.removeAttribute('aria-busy');
    },
  };
}

// ------------------------------------------------------- lock strip

export interface LockStripModel { explanation: [string, string]; blocked: string | null }

export function lock_strip(m: LockStripModel, unlock: () => void): HTMLElement {
  return element('div', { class: 'card lockstrip' }, logo(LOGO_SIZES.strip, ''),
    element('div', { class: 'ls-m grow min0' },
      element('div', { class: 't-headline' }, 'Your vault is locked'),
      element('p', { class: 'foot' }, m.explanation.join(' ')),
      m.blocked ? notice('danger', 'alert', 'This version is no longer supported', m.blocked) : null),
    button('Unlock with my phone', 'primary', unlock, { icon: 'phone', disabled: m.blocked !== null }));
}

// ------------------------------------------------------- home

export function greetingFor(hour: number, person: Person | null): string {
  const part = hour < 12 ? 'Good morning' : hour < 18 ? 'Good afternoon' : 'Good evening';
  const first = person?.name.trim().split(/\s+/)[0];
  return first ? `${part}, ${first}` : part;
}

export interface HomeProfile { key: string; label: string; count: number; logo?: string }

export interface HomeModel {
  person: Person | null;
  hour: number;
  locked: boolean;
  /** The password-health card, drawn by the list's screen. */
  health: HTMLElement;
  profiles: HomeProfile[];
  sharedWithMe: HomeProfile | null;
  recent: Item[] | null;
  favourites: Item[] | null;
  mcpServer: string;
  canAdd: boolean;
  pendingAgents: number;
  v2: boolean;
}

export interface HomeActions {
  /** The lock strip to show while locked (classic), or the v2 unlock card's slot. */
  lockStrip(): HTMLElement | null;
  add(): void;
  search(): void;
  generate(): void;
  import(): void;
  openProfile(key: string): void;
  sharing(): void;
  open(item: Item): void;
  copyAddress(address: string): void;
  connectAgent(): void;
  manageAgents(): void;
  reviewAgents(): void;
  showAll(scope: 'recent' | 'favourites'): void;
}

/** The waiting requests' words on the agents card. */
export const waitingWords = (n: number) => `${n} request${n === 1 ? '' : 's'} waiting`;

function agents_card(m: HomeModel, a: HomeActions): HTMLElement {
  const n = m.pendingAgents;
  return element('section', { class: 'card agentscard', 'aria-label': 'AI agents (MCP)' },
    element('div', { class: 'row-c ac-head' },
      element('span', { class: 'tile lg acc' }, icon('bot', 24), n > 0 ? element('span', { class: 'tbadge' }, n) : null),
      element('div', { class: 'grow min0' },
        element('h2', { class: 't-headline' }, 'AI agents (MCP)'),
        element('p', { class: 'muted' }, 'Let AI agents use your passwords and keys without ever seeing them. You approve each one, and can stop it any time.')),
      n > 0 ? button(waitingWords(n), 'primary sm', a.reviewAgents, { icon: 'shieldCheck', label: `${waitingWords(n)} — review` }) : null),
    element('div', { class: 'addr row-c' },
      element('span', { class: 'sub' }, 'MCP server address'),
      element('code', { class: 'mono ell grow', title: m.mcpServer }, m.mcpServer),
      button('Copy', 'outline sm', () => a.copyAddress(m.mcpServer), { icon: 'copy', label: 'Copy the MCP server address' })),
    element('div', { class: 'btns' },
      button('Connect an AI agent', 'primary sm', a.connectAgent, { icon: 'code', title: 'How to connect Claude, ChatGPT, Cursor or any MCP agent' }),
      button('Manage agents\' access', 'outline sm', a.manageAgents, { icon: 'link' })));
}

function profile_card(p: HomeProfile, glyph: Child, line: string, open: () => void): HTMLButtonElement {
  return element('button', { type: 'button', class: 'card pcard', 'data-profile': p.key, title: `${p.label} · ${plural(p.count, 'item')}`, onclick: open },
    glyph, element('span', { class: 'grow min0' }, element('span', { class: 'strong ell' }, p.label), element('span', { class: 'sub ell' }, line)),
    element('span', { class: 'c' }, p.count));
}

function profiles_block(m: HomeModel, a: HomeActions): HTMLElement | null {
  if (m.profiles.length === 0 && !m.sharedWithMe) return null;
  return element('section', { class: 'hprofiles', 'aria-label': 'Profiles' },
    element('div', { class: 'row-c' }, element('h2', { class: 't-headline' }, 'Profiles'), element('span', { class: 'spacer' }),
      button('Sharing', 'ghost sm', a.sharing, { icon: 'external', title: `${SHARING_TITLE} — opens My account → Sharing` })),
    element('div', { class: 'pgrid' },
      m.profiles.map((p) => profile_card(p, org_mark(p.label, p.logo, MARK_SIZES.card), `${plural(p.count, 'item')} you can use`, () => a.openProfile(p.key))),
      m.sharedWithMe ? profile_card(m.sharedWithMe, element('span', { class: 'tile acc' }, icon('users', 20)),
        `${plural(m.sharedWithMe.count, 'item')} · use only`, () => a.openProfile('shared')) : null),
    element('p', { class: 'foot' }, `${SHARING_TITLE}: share an item from its page, or see who you share with, in your browser.`));
}

function item_list_card(title: string, items: Item[], empty: string, showAll: () => void, open: (i: Item) => void): HTMLElement {
  return element('section', { class: 'card hlist', 'aria-label': title },
    element('div', { class: 'row-c' }, element('h2', { class: 't-headline grow' }, title), items.length ? button('Show all', 'ghost sm', showAll) : null),
    items.length === 0 ? element('p', { class: 'muted' }, empty) : element('div', { class: 'hitems' }, items.slice(0, 5).map((i) =>
      element('button', { type: 'button', class: 'hitem', 'data-item': i.id, onclick: () => open(i) },
        element('span', { class: 'tile' }, icon(typeIcon(i.item_type), 18)),
        element('span', { class: 'min0 grow' }, element('span', { class: 't ell', title: i.title }, i.title), element('span', { class: 's ell' }, summaryLine(i)))))));
}

export function home_screen(host: HTMLElement, m: HomeModel, a: HomeActions, right: Child): void {
  const lock = m.v2 || m.locked ? a.lockStrip() : null;
  const quick = element('section', { class: 'card quick', 'aria-label': 'Quick actions' },
    button('Add', 'outline', a.add, { icon: 'plus', disabled: !m.canAdd }),
    button('Search', 'outline', a.search, { icon: 'search' }),
    button('Generate', 'outline', a.generate, { icon: 'wand' }),
    m.v2 ? null : button('Import', 'outline', a.import, { icon: 'upload' }));
  replace_children(host,
    m.v2 ? null : element('div', { class: 'toolbar' }, element('h2', { class: 't-headline row-c' }, icon('house', 20), 'Home'), element('span', { class: 'grow' }), right),
    element('div', { class: 'home setbody' }, element('div', { class: 'homein' },
      element('h1', { class: 'hgreet t-display' }, greetingFor(m.hour, m.person)),
      lock ? (m.v2 ? lock : element('div', { class: 'lockslab' }, lock)) : null,
      agents_card(m, a),
      profiles_block(m, a),
      element('div', { class: 'hgrid' }, m.health, quick),
      m.recent !== null || m.favourites !== null
        ? element('div', { class: 'hgrid' },
          m.recent !== null ? item_list_card('Recently used', m.recent, 'Nothing used from this vault yet.', () => a.showAll('recent'), a.open) : null,
          m.favourites !== null ? item_list_card('Favourites', m.favourites, 'Star an item to keep it here.', () => a.showAll('favourites'), a.open) : null)
        : null)));
}
