// @vitest-environment happy-dom
// The app phase's frame: the nav model of both layouts, the account menu's
// keys, the greeting, the sync words, the home cards, and the controller's
// layout switch with what it must carry across.
import { describe, expect, it, vi } from 'vitest';
import type { Scope } from '../../../frontend/logic/items';
import {
  accountWords, account_menu, greetingFor, home_screen, menuKey, side_nav, syncWords, waitingWords, type HomeActions, type HomeModel, type NavModel,
} from '../../../frontend/screens/app-chrome';
import { build_nav_groups, nav_is_current, navEntryName, type NavCounts } from '../../../frontend/widgets/nav';
import { saved, server, start, useControllerRig } from '../support/controller-rig';

const categories = [
  { key: 'all', label: 'All', count: 7 }, { key: 'login', label: 'Logins', count: 4 }, { key: 'server', label: 'Servers', count: 0 },
  { key: 'key', label: 'Keys', count: 3 },
];
const counts = (o: Partial<NavCounts> = {}): NavCounts =>
  ({ categories, favourites: 2, attention: 4, breach: null, agentsWaiting: 0, served: ['login', 'server'], ...o });
const entry = (c: NavCounts, key: string) => build_nav_groups(c).flatMap((g) => g.entries).find((e) => e.key === key);

describe('build_nav_groups', () => {
  it('groups the entries in order, with the vault counts', () => {
    const groups = build_nav_groups(counts());
    expect(groups.map((g) => [g.label, g.entries.map((e) => e.key)])).toEqual([
      [null, ['home']],
      ['Vidor', ['all', 'favourites', 'type:login', 'type:server', 'type:key']],
      ['Connect', ['sharing', 'agents', 'devices']],
      ['Security', ['health', 'activity']],
      ['Account', ['settings', 'trash']],
    ]);
    expect(entry(counts(), 'all')?.value).toBe(7);
    expect(entry(counts(), 'type:key')).toMatchObject({ label: 'Keys', icon: 'key', value: 3, target: { kind: 'scope', scope: { kind: 'category', type: 'key' } } });
    expect(entry(counts(), 'trash')?.target).toEqual({ kind: 'web', page: '/account/vidor?view=trash' });
  });

  it.each([
    ['an unserved type with no items gets no entry', { served: ['login'] }, 'type:server', undefined],
    ['an unserved type with items gets one', { served: ['login'] }, 'type:key', 3],
    ['every category shows when the vault does not say what it serves', { served: null }, 'type:server', 0],
    ['a breach flag of false shows "Off"', { breach: false }, 'breach', 'Off'],
    ['a breach flag of true shows "On"', { breach: true }, 'breach', 'On'],
    ['a breach flag of null hides the entry', { breach: null }, 'breach', undefined],
    ['waiting agent requests are counted', { agentsWaiting: 3 }, 'agents', 3],
    ['no waiting requests, no value', { agentsWaiting: 0 }, 'agents', null],
    ['favourites not served', { favourites: null }, 'favourites', null],
  ] as const)('%s', (_name, o, key, value) => {
    const e = entry(counts(o as Partial<NavCounts>), key);
    if (value === undefined) expect(e).toBeUndefined();
    else expect(e?.value).toBe(value);
  });

  it('names entries by label, value and the web note', () => {
    const c = counts();
    expect(navEntryName(entry(c, 'sharing')!)).toBe('Sharing — opens on the web');
    expect(navEntryName(entry(c, 'health')!)).toBe('Health & audit, 4');
    expect(navEntryName(entry(c, 'home')!)).toBe('Home');
  });
});

describe('nav_is_current', () => {
  const c = counts({ breach: true });
  const all: Scope = { kind: 'category', type: 'all' };
  it.each([
    ['home', 'home', all, true],
    ['home', 'vidor', all, false],
    ['all', 'vidor', all, true],
    ['all', 'home', all, false],
    ['type:login', 'vidor', { kind: 'category', type: 'login' }, true],
    ['type:login', 'vidor', { kind: 'category', type: 'server' }, false],
    ['health', 'vidor', { kind: 'attention' }, true],
    ['breach', 'vidor', { kind: 'attention' }, false],
    ['favourites', 'vidor', { kind: 'favourites' }, true],
    ['agents', 'agents', all, true],
    ['sharing', 'vidor', all, false],
  ] as [string, string, Scope, boolean][])('%s in %s', (key, view, scope, want) => {
    expect(nav_is_current(entry(c, key)!, view, scope)).toBe(want);
  });
});

describe('the account menu', () => {
  it.each([
    ['ArrowDown', null, { kind: 'focus', index: 0 }],
    ['ArrowUp', null, { kind: 'focus', index: 3 }],
    ['Enter', null, null],
    ['ArrowDown', 3, { kind: 'focus', index: 0 }],
    ['ArrowUp', 0, { kind: 'focus', index: 3 }],
    ['ArrowDown', 1, { kind: 'focus', index: 2 }],
    ['Home', 2, { kind: 'focus', index: 0 }],
    ['End', 1, { kind: 'focus', index: 3 }],
    ['Escape', 2, { kind: 'close', focusButton: true }],
    ['Tab', 2, { kind: 'close', focusButton: false }],
    ['a', 2, null],
  ] as const)('%s at %s', (key, at, step) => { expect(menuKey(key, at, 4)).toEqual(step); });

  const model = { person: { name: 'Mara Lind', email: 'mara@example.org' }, computer: 'TESTPC', connected: { label: 'Connected to: Production' }, locked: true };

  it('is named by the person, the computer and the connection', () => {
    expect(accountWords(model)).toEqual({
      label: 'Account — Mara Lind, mara@example.org, TESTPC, Connected to: Production',
      title: 'Mara Lind\nmara@example.org\nTESTPC\nConnected to: Production',
    });
    expect(accountWords({ ...model, person: null }).label).toBe('Account — TESTPC, Connected to: Production');
  });

  it('opens at the last item on Arrow Up, keeps Escape from the window, and does nothing for a disabled item', () => {
    const lock = vi.fn();
    const signOut = vi.fn();
    const block = account_menu(model, { view: vi.fn(), account: (a) => (a === 'lock' ? lock() : signOut()) });
    document.body.appendChild(block);
    const windowEscape = vi.fn();
    document.addEventListener('keydown', windowEscape);
    const btn = block.querySelector('#acct-button') as HTMLButtonElement;
    const menu = block.querySelector('#acct-menu') as HTMLElement;
    const key = (el: Element, k: string) => el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
    btn.focus();
    key(btn, 'ArrowUp');
    expect(menu.hidden).toBe(false);
    expect(btn.getAttribute('aria-expanded')).toBe('true');
    expect(document.activeElement?.textContent).toBe('Sign out of this computer');
    key(document.activeElement!, 'ArrowDown');
    expect(document.activeElement?.textContent).toBe('Profile');
    key(document.activeElement!, 'ArrowDown');
    const lockItem = document.activeElement as HTMLButtonElement;
    expect(lockItem.textContent).toBe('Lock now');
    expect(lockItem.getAttribute('aria-disabled')).toBe('true');
    lockItem.click();
    expect(lock).not.toHaveBeenCalled();
    expect(menu.hidden).toBe(false);
    windowEscape.mockClear();
    key(lockItem, 'Escape');
    expect(menu.hidden).toBe(true);
    expect(document.activeElement).toBe(btn);
    expect(windowEscape).not.toHaveBeenCalled();
    btn.click();
    expect(document.activeElement?.textContent).toBe('Profile');
    (menu.querySelector('.mi.danger') as HTMLButtonElement).click();
    expect(signOut).toHaveBeenCalledOnce();
    expect(menu.hidden).toBe(true);
    document.removeEventListener('keydown', windowEscape);
  });
});

describe('the side nav', () => {
  const nav = (o: Partial<NavModel> = {}): NavModel => ({
    categories: [{ key: 'all', label: 'All', icon: 'grid', count: 2 }, { key: 'login', label: 'Logins', icon: 'globe', count: 2 }],
    profiles: null, profile: 'all', scope: { kind: 'category', type: 'login' }, view: 'vidor', favourites: null, recent: 3, attention: 0,
    connected: { label: 'Connected to: Production', host: 'console.orbiline.test' }, computer: 'TESTPC', cardsNote: null, person: null, locked: false, ...o,
  });
  const draw = (m: NavModel) => {
    const host = document.createElement('aside');
    const a = { account: vi.fn(), scope: vi.fn(), profile: vi.fn(), sharing: vi.fn(), view: vi.fn() };
    side_nav(host, m, a);
    const entries = [...host.querySelectorAll('button.nav')] as HTMLButtonElement[];
    return { host, a, entries, byLabel: (l: string) => entries.find((e) => e.querySelector('.grow')?.textContent === l)! };
  };

  it('lists the sections, categories and quick entries, and marks the current one', () => {
    const { entries, byLabel, a } = draw(nav());
    expect(entries.map((e) => e.querySelector('.grow')?.textContent)).toEqual(
      ['Home', 'AI agents', 'All', 'Logins', 'Favourites', 'Recently used', 'Sharing', 'Import', 'Generator', 'Profile', 'Settings']);
    expect(entries.filter((e) => e.getAttribute('aria-current') === 'true').map((e) => e.title)).toEqual(['Logins']);
    expect(byLabel('Favourites').querySelector('.c')?.textContent).toBe('—');
    expect(byLabel('Favourites').title).toBe('Favourites are not available from your vault yet');
    expect(byLabel('Recently used').title).toBe('Recently used');
    expect(byLabel('AI agents').title).toBe('AI agents (MCP)');
    expect(byLabel('Sharing').querySelector('[aria-label="opens on the web"]')).not.toBeNull();
    byLabel('Recently used').click();
    expect(a.scope).toHaveBeenCalledWith({ kind: 'recent' });
    byLabel('Generator').click();
    expect(a.view).toHaveBeenCalledWith('generator');
  });

  it('shows the profile switcher only with several profiles', () => {
    expect(draw(nav()).host.querySelector('[aria-label="Show the vault of"]')).toBeNull();
    const { host, a } = draw(nav({
      profile: 'personal',
      profiles: [{ key: 'personal', label: 'Personal', count: 1, kind: 'personal' }, { key: 'org:n', label: 'Northwind', count: 1, kind: 'organization' },
        { key: 'all', label: 'All', count: 2 }],
    }));
    const toggles = [...host.querySelectorAll('.pf')] as HTMLButtonElement[];
    expect(toggles.map((t) => [t.title, t.getAttribute('aria-pressed'), t.className])).toEqual([
      ['Personal · 1 item', 'true', 'pf'], ['Northwind · 1 item', 'false', 'pf'], ['All · 2 items', 'false', 'pf all']]);
    expect(toggles[1].querySelector('.omark')?.textContent).toBe('N');
    toggles[1].click();
    expect(a.profile).toHaveBeenCalledWith('org:n');
  });
});

describe('greeting and sync words', () => {
  it.each([
    [0, null, 'Good morning'], [11, { name: 'Mara Lind', email: '' }, 'Good morning, Mara'], [12, null, 'Good afternoon'],
    [17, { name: 'ada', email: 'ada@x' }, 'Good afternoon, ada'], [18, null, 'Good evening'], [23, { name: '  Li  Wei ', email: '' }, 'Good evening, Li'],
  ])('at %i h', (hour, person, text) => { expect(greetingFor(hour, person)).toBe(text); });

  it.each([
    [{ at: '09:05', busy: false, failed: false }, { text: 'Last synced 09:05', label: 'Refresh your vault', title: 'Refresh your vault · Last synced 09:05' }],
    [{ at: null, busy: true, failed: false }, { text: 'Syncing…', label: 'Refreshing your vault…', title: 'Refreshing your vault…' }],
    [{ at: null, busy: false, failed: true }, { text: '', label: 'Refresh your vault', title: 'Refresh your vault · Could not reach Quorel just now — it tries again by itself.' }],
    [{ at: '23:59', busy: true, failed: true }, { text: 'Last synced 23:59', label: 'Refreshing your vault…', title: 'Refreshing your vault… · Last synced 23:59 · Could not reach Quorel just now — it tries again by itself.' }],
  ])('%o', (state, words) => { expect(syncWords(state)).toEqual(words); });
});

describe('the home section', () => {
  const model = (o: Partial<HomeModel> = {}): HomeModel => ({
    person: { name: 'Mara Lind', email: 'mara@example.org' }, hour: 9, locked: true, health: document.createElement('div'),
    profiles: [], sharedWithMe: null, recent: null, favourites: null, mcpServer: 'https://console.orbiline.test/mcp/credentials',
    canAdd: true, pendingAgents: 0, v2: false, ...o,
  });
  const actions = (): HomeActions & Record<string, ReturnType<typeof vi.fn>> => {
    const a: Record<string, unknown> = {};
    for (const k of ['add', 'search', 'generate', 'import', 'openProfile', 'sharing', 'open', 'copyAddress', 'connectAgent', 'manageAgents', 'reviewAgents', 'showAll']) a[k] = vi.fn();
    a.lockStrip = () => Object.assign(document.createElement('div'), { className: 'strip' });
    return a as never;
  };
  const draw = (m: HomeModel, a = actions()) => { const host = document.createElement('div'); home_screen(host, m, a, null); return { host, a }; };

  it.each([[1, '1 request waiting'], [2, '2 requests waiting']])('%i waiting request(s) read "%s"', (n, text) => {
    expect(waitingWords(n)).toBe(text);
    const { host, a } = draw(model({ pendingAgents: n }));
    const review = [...host.querySelectorAll('button')].find((b) => b.textContent === text)!;
    expect(review.getAttribute('aria-label')).toBe(`${text} — review`);
    expect(host.querySelector('.tbadge')?.textContent).toBe(String(n));
    review.click();
    expect(a.reviewAgents).toHaveBeenCalled();
  });

  it('shows the greeting, the lock strip while locked, the agents card and the quick actions', () => {
    const { host, a } = draw(model());
    expect(host.querySelector('.hgreet')?.textContent).toBe('Good morning, Mara');
    expect(host.querySelector('.lockslab .strip')).not.toBeNull();
    const card = host.querySelector('[aria-label="AI agents (MCP)"]')!;
    expect(card.querySelector('code')?.textContent).toBe('https://console.orbiline.test/mcp/credentials');
    expect(card.textContent).not.toMatch(/waiting/);
    (card.querySelector('[aria-label="Copy the MCP server address"]') as HTMLButtonElement).click();
    expect(a.copyAddress).toHaveBeenCalledWith('https://console.orbiline.test/mcp/credentials');
    expect([...host.querySelectorAll('[aria-label="Quick actions"] button')].map((b) => b.textContent)).toEqual(['Add', 'Search', 'Generate', 'Import']);
    expect(host.querySelector('[aria-label="Profiles"]')).toBeNull();
    expect(host.querySelector('[aria-label="Recently used"]')).toBeNull();
    expect(host.querySelector('[aria-label="Favourites"]')).toBeNull();
    expect(draw(model({ locked: false })).host.querySelector('.lockslab')).toBeNull();
  });

  it('v2 has no toolbar and no Import action, and always shows its unlock card', () => {
    const { host } = draw(model({ v2: true, locked: false }));
    expect(host.querySelector('.toolbar')).toBeNull();
    expect(host.querySelector('.strip')).not.toBeNull();
    expect([...host.querySelectorAll('[aria-label="Quick actions"] button')].map((b) => b.textContent)).toEqual(['Add', 'Search', 'Generate']);
  });

  it('lists profiles, recent and favourites, with their empty words', () => {
    const login = { id: 'i1', item_type: 'login', title: 'Mail', fields: { username: 'ada' } };
    const { host, a } = draw(model({
      profiles: [{ key: 'org:n', label: 'Northwind', count: 3 }], sharedWithMe: { key: 'shared', label: 'Shared with me', count: 1 },
      recent: [login], favourites: [],
    }));
    const cards = [...host.querySelectorAll('.pcard')] as HTMLButtonElement[];
    expect(cards.map((c) => [c.title, c.querySelector('.sub')?.textContent])).toEqual([
      ['Northwind · 3 items', '3 items you can use'], ['Shared with me · 1 item', '1 item · use only']]);
    cards[0].click();
    expect(a.openProfile).toHaveBeenCalledWith('org:n');
    const recent = host.querySelector('[aria-label="Recently used"]')!;
    (recent.querySelector('[data-item="i1"]') as HTMLButtonElement).click();
    expect(a.open).toHaveBeenCalledWith(login);
    expect(host.querySelector('[aria-label="Favourites"]')?.textContent).toContain('Star an item to keep it here.');
    expect([...host.querySelectorAll('[aria-label="Favourites"] button')].map((b) => b.textContent)).toEqual([]);
    expect(draw(model({ recent: [] })).host.querySelector('[aria-label="Recently used"]')?.textContent).toContain('Nothing used from this vault yet.');
  });
});

describe('the chrome in the controller', () => {
  useControllerRig();
  const items = [
    { id: 'p1', item_type: 'login', title: 'Mail', fields: { username: 'ada' }, favourite: true, last_used_at: '2026-12-01T09:00:00Z', profile: { kind: 'personal' } },
    { id: 'o1', item_type: 'server', title: 'Build box', profile: { kind: 'organization', organization_id: 'n', organization_name: 'Northwind' }, vidor: { kind: 'organization', vidor_id: 'v1', organization_id: 'n', name: 'Ops' }, favourite: false },
  ];
  const types = { login: {}, server: {} };
  const memory = () => {
    const m = new Map<string, string>();
    return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), removeItem: (k: string) => void m.delete(k) } as unknown as Storage;
  };

  it('the categories count the chosen profile, the switcher counts every item, and home opens an item in its profile', async () => {
    const srv = server({ '/vidor/desktop/items': () => ({ json: { items, types, person: { display_name: 'Mara Lind', email: 'mara@example.org' } } }) });
    const { c } = await start({ answers: { stateGet: saved }, srv, storage: memory() });
    const count = (label: string) => [...document.querySelectorAll('.side button.nav')].find((b) => b.getAttribute('title') === label)?.querySelector('.c')?.textContent;
    expect(c.chrome.profile()).toBe('personal');
    expect(count('All')).toBe('1');
    expect((document.querySelector('.pf.all') as HTMLElement).title).toBe('All · 2 items');
    (document.querySelector('[data-profile="org:n"].pf') as HTMLButtonElement).click();
    expect(count('All')).toBe('1');
    expect(count('Servers')).toBe('1');
    c.goToSection('home');
    (document.querySelector('[aria-label="Recently used"] [data-item="p1"]') as HTMLButtonElement).click();
    expect(c.chrome.profile()).toBe('personal');
    expect([c.section, c.selected, c.listScope]).toEqual(['vidor', 'p1', { kind: 'category', type: 'all' }]);
  });

  it('switches to the second generation and back with the search text, the selection and the section kept', async () => {
    let v2 = false;
    const srv = server({ '/vidor/desktop/items': () => ({ json: { items, types, ui_v2_desktop: v2 } }) });
    const { c } = await start({ answers: { stateGet: saved }, srv });
    const root = document.getElementById('app')!;
    c.goToSection('vidor');
    const search = document.getElementById('search') as HTMLInputElement;
    search.value = 'mail';
    c.selected = 'p1';
    c.redrawApp();
    search.focus();
    v2 = true;
    await c.refreshVidor(false);
    expect(root.classList.contains('quorel-account')).toBe(true);
    expect(root.dataset.vaultUi).toBe('v2');
    expect(document.querySelector('.v2top [data-dom-slot] #search')).toBe(search);
    expect(search.placeholder).toBe('Search your vault — logins, keys, documents…');
    expect(search.getAttribute('aria-keyshortcuts')).toBe('Control+K');
    expect(document.querySelector('[data-v2-vault-header] h1')?.textContent).toBe('Search');
    expect([search.value, c.selected, c.section]).toEqual(['mail', 'p1', 'vidor']);
    expect(document.activeElement).toBe(search);
    expect(document.querySelector('.v2side [data-nav="all"]')?.getAttribute('aria-current')).toBe('page');
    v2 = false;
    await c.refreshVidor(false);
    expect(root.classList.contains('quorel-account')).toBe(false);
    expect(root.dataset.vaultUi).toBeUndefined();
    expect(search.parentElement?.classList.contains('search')).toBe(true);
    expect(search.nextElementSibling?.tagName).toBe('KBD');
    expect(document.querySelector('.toolright')?.firstElementChild?.classList.contains('syncctl')).toBe(true);
    expect([search.value, c.selected, c.section, search.placeholder, search.hasAttribute('aria-keyshortcuts')]).toEqual(['mail', 'p1', 'vidor', 'Search your vault', false]);
    expect(root.querySelectorAll('[style]')).toHaveLength(0);
  });

  it('in v2 the phone sheet of home is drawn in the unlock card, not over the page', async () => {
    let approved = false;
    const srv = server({
      '/vidor/desktop/items': () => ({ json: { items, types, ui_v2_desktop: true } }),
      '/vidor/desktop/unlock': (b) => ({
        json: !b?.approval_id ? { approval_id: 'a1', display_number: 42 } : approved ? { session: 'sess', window_seconds: 900 } : { approval_pending: true, retry_after_seconds: 1 },
      }),
    });
    const { c } = await start({ answers: { stateGet: saved }, srv });
    const card = () => document.querySelector('.v2unlock article') as HTMLElement | null;
    expect(card()?.dataset.state).toBe('locked');
    (card()!.querySelector('button') as HTMLButtonElement).click();
    await vi.waitFor(() => expect(card()?.dataset.state).toBe('confirm'));
    expect(document.getElementById('sheet')?.hidden).toBe(true);
    expect(card()?.querySelector('[data-unlock-number]')?.textContent).toContain('The number is 42');
    approved = true;
    await vi.waitFor(() => expect(c.lock.status().locked).toBe(false), { timeout: 5000 });
    expect(card()).toBeNull();
  });

  it('Ctrl+K finds only in the second generation', async () => {
    let v2 = false;
    const srv = server({ '/vidor/desktop/items': () => ({ json: { items, types, ui_v2_desktop: v2 } }) });
    const { c } = await start({ answers: { stateGet: saved }, srv });
    const ctrlK = () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true, cancelable: true }));
    ctrlK();
    expect(c.section).toBe('home');
    v2 = true;
    await c.refreshVidor(false);
    ctrlK();
    expect(c.section).toBe('vidor');
    expect(document.activeElement?.id).toBe('search');
  });
});
