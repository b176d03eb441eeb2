// @vitest-environment happy-dom
// The second-generation widgets drawn by react-dom into the view host's
// slots, as the controller draws them: synchronously, with first-generation
// nodes held in place across redraws.
import { act } from 'react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { VidorHeader, UnlockCard, type UnlockCardProps } from '../../../frontend/widgets/cards';
import { merge_classes } from '../../../frontend/widgets/classes';
import { ViewHost } from '../../../frontend/widgets/host';
import { build_nav_groups } from '../../../frontend/widgets/nav';
import type { SidebarProps } from '../../../frontend/widgets/sidebar';
import type { TopBarProps } from '../../../frontend/widgets/topbar';

beforeAll(() => { (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true; });
afterEach(() => { document.body.innerHTML = ''; });

function mounted() {
  const host = new ViewHost();
  for (const slot of Object.values(host.slots)) document.body.appendChild(slot);
  return host;
}

const topProps = (o: Partial<TopBarProps> = {}): TopBarProps => ({
  search: null, shortcut: 'Ctrl K', sync: null,
  lock: { locked: true, text: 'Locked', blocked: null, lock: vi.fn(), unlock: vi.fn() },
  waiting: { count: 0, open: vi.fn() },
  person: { name: 'Mara Lind', detail: 'mara@example.org · TESTPC', initials: 'ML' },
  menu: { profile: vi.fn(), settings: vi.fn(), lock: null, signOut: vi.fn() },
  ...o,
});

describe('the view host', () => {
  it('draws a slot synchronously and keeps its root across draws', () => {
    const host = mounted();
    host.topBar(topProps());
    const bar = host.slots.top.querySelector('[data-v2-topbar]');
    expect(bar).not.toBeNull();
    host.topBar(topProps({ lock: { locked: false, text: 'Unlocked · locks in 4:59', blocked: null, lock: vi.fn(), unlock: vi.fn() } }));
    expect(host.slots.top.querySelector('[data-v2-topbar]')).toBe(bar);
    expect(host.slots.top.querySelector('[data-lock-pill]')?.getAttribute('data-lock-pill')).toBe('unlocked');
    expect(host.slots.unlock.dataset.home).toBe('unlock');
  });

  it('keeps the search box, its focus and its text when the top bar redraws', () => {
    const host = mounted();
    const search = document.createElement('input');
    host.topBar(topProps({ search }));
    search.focus();
    search.value = 'mail bank';
    search.setSelectionRange(2, 4);
    for (const text of ['Unlocked · locks in 4:59', 'Unlocked · locks in 4:58']) {
      host.topBar(topProps({ search, lock: { locked: false, text, blocked: null, lock: vi.fn(), unlock: vi.fn() } }));
    }
    expect(host.slots.top.querySelector('[data-dom-slot] input')).toBe(search);
    expect(document.activeElement).toBe(search);
    expect([search.value, search.selectionStart, search.selectionEnd]).toEqual(['mail bank', 2, 4]);
  });
});

describe('the top bar', () => {
  it.each([
    [0, 'Nothing is waiting for you', null],
    [2, '2 waiting for you', '2'],
    [12, '12 waiting for you', '9+'],
  ])('the bell with %i waiting', (count, label, badge) => {
    const host = mounted();
    const open = vi.fn();
    host.topBar(topProps({ waiting: { count, open } }));
    const bell = host.slots.top.querySelector('[data-waiting-bell]') as HTMLButtonElement;
    expect([bell.getAttribute('aria-label'), bell.title, bell.dataset.waitingBell]).toEqual([label, label, String(count)]);
    expect(bell.querySelector('span')?.textContent ?? null).toBe(badge);
    act(() => bell.click());
    expect(open).toHaveBeenCalledOnce();
  });

  it.each([
    ['locked', { locked: true, text: 'Locked', blocked: null }, 'locked', 'Unlock', 'Unlock with my phone', false],
    ['blocked', { locked: true, text: 'Locked', blocked: 'This version is no longer supported.' }, 'locked', 'Unlock', 'This version is no longer supported.', true],
    ['unlocked', { locked: false, text: 'Unlocked · until you lock', blocked: null }, 'unlocked', 'Lock now', '', false],
  ])('the lock pill %s', (_n, lock, tone, action, title, disabled) => {
    const host = mounted();
    host.topBar(topProps({ lock: { ...lock, lock: vi.fn(), unlock: vi.fn() } }));
    const pill = host.slots.top.querySelector('[data-lock-pill]') as HTMLElement;
    const btn = pill.querySelector('button') as HTMLButtonElement;
    expect([pill.dataset.lockPill, pill.title, btn.textContent, btn.title, btn.disabled]).toEqual([tone, lock.text, action, title, disabled]);
  });

  it('the account menu: items without a handler are disabled, a click closes first, Escape stays in the menu', () => {
    const host = mounted();
    const props = topProps();
    host.topBar(props);
    const face = host.slots.top.querySelector('[data-account-menu]') as HTMLButtonElement;
    const menu = () => host.slots.top.querySelector('[role="menu"]') as HTMLElement;
    expect(face.getAttribute('aria-label')).toBe('Your account');
    expect(face.textContent).toBe('ML');
    expect(menu().hidden).toBe(true);
    act(() => face.click());
    expect(face.getAttribute('aria-expanded')).toBe('true');
    const items = [...menu().querySelectorAll('[role="menuitem"]')] as HTMLButtonElement[];
    expect(items.map((b) => [b.textContent, b.disabled])).toEqual([
      ['Profile', false], ['Settings', false], ['Lock now', true], ['Sign out of this computer', false]]);
    expect(menu().textContent).toContain('mara@example.org · TESTPC');
    const windowKeys = vi.fn();
    document.addEventListener('keydown', windowKeys);
    items[1].focus();
    act(() => { items[1].dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })); });
    document.removeEventListener('keydown', windowKeys);
    expect(windowKeys).not.toHaveBeenCalled();
    expect(face.getAttribute('aria-expanded')).toBe('false');
    expect(document.activeElement).toBe(face);
    act(() => face.click());
    act(() => (menu().querySelector('[role="menuitem"]') as HTMLButtonElement).click());
    expect(props.menu.profile).toHaveBeenCalledOnce();
    expect(face.getAttribute('aria-expanded')).toBe('false');
    act(() => face.click());
    act(() => { document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })); });
    expect(face.getAttribute('aria-expanded')).toBe('false');
  });
});

describe('the side bar', () => {
  const groups = build_nav_groups({
    categories: [{ key: 'all', label: 'All', count: 3 }, { key: 'login', label: 'Logins', count: 3 }],
    favourites: 1, attention: 4, breach: false, agentsWaiting: 0, served: null,
  });
  const props = (o: Partial<SidebarProps> = {}): SidebarProps => ({
    groups, view: 'vidor', scope: { kind: 'attention' }, profile: null, switcher: null, account: null, pick: vi.fn(), ...o,
  });

  it('marks the current entry, names entries, and hands a pick to the controller', () => {
    const host = mounted();
    const p = props();
    host.sidebar(p);
    const nav = host.slots.side.querySelector('[data-v2-nav]') as HTMLElement;
    expect(nav.getAttribute('aria-label')).toBe('Vidor and account');
    expect([...nav.querySelectorAll('[aria-current="page"]')].map((b) => (b as HTMLElement).dataset.nav)).toEqual(['health']);
    const named = (key: string) => nav.querySelector(`[data-nav="${key}"]`)!.getAttribute('aria-label');
    expect([named('sharing'), named('health'), named('breach'), named('home')]).toEqual(['Sharing — opens on the web', 'Health & audit, 4', 'Breach monitor, Off', 'Home']);
    expect([...nav.querySelectorAll('h3')].map((h) => h.textContent)).toEqual(['Vidor', 'Connect', 'Security', 'Account']);
    act(() => (nav.querySelector('[data-nav="type:login"]') as HTMLButtonElement).click());
    expect(p.pick).toHaveBeenCalledWith(expect.objectContaining({ key: 'type:login', target: { kind: 'scope', scope: { kind: 'category', type: 'login' } } }));
  });

  it('opens the profile switcher from its summary, and keeps it open across redraws', () => {
    const host = mounted();
    const switcher = document.createElement('div');
    const account = document.createElement('div');
    host.sidebar(props({ profile: { title: 'Personal', detail: '1 organisation' }, switcher, account }));
    const summary = host.slots.side.querySelector('[data-profile-summary]') as HTMLButtonElement;
    expect(summary.querySelector('[data-workspace-title]')?.textContent).toBe('Personal');
    expect(summary.getAttribute('aria-expanded')).toBe('false');
    expect(switcher.isConnected).toBe(false);
    expect(account.parentElement?.hasAttribute('data-dom-slot')).toBe(true);
    act(() => summary.click());
    host.sidebar(props({ profile: { title: 'Personal', detail: '1 organisation' }, switcher, account, view: 'home' }));
    expect(summary.getAttribute('aria-expanded')).toBe('true');
    expect(switcher.parentElement?.hasAttribute('data-dom-slot')).toBe(true);
  });
});

describe('the unlock card', () => {
  const sheet = { title: 'Unlock your passwords on this computer', why: 'One approval unlocks this computer for 15 minutes.', number: null, text: '', refused: false, error: null, retry: vi.fn(), cancel: vi.fn() };
  const locked = { lines: ['First line.', 'Second line.'] as [string, string], blocked: null, unlock: vi.fn() };
  it.each([
    ['refused', { sheet: { ...sheet, refused: true }, locked }, 'unlock-refused', 'alert', 'Refused on your phone', ['Nothing was shown or copied.'], ['Try again', 'Close']],
    ['failed', { sheet: { ...sheet, error: 'Could not reach Quorel.' }, locked: null }, 'unlock-refused', 'alert', 'That did not work', ['Could not reach Quorel.'], ['Try again', 'Close']],
    ['asking', { sheet, locked }, 'unlock', 'status', sheet.title, [sheet.why], ['Cancel']],
    ['with a number', { sheet: { ...sheet, number: '42', text: 'Tap 42' }, locked }, 'confirm', 'status', sheet.title, [sheet.why, 'Tap 42'], ['Cancel']],
    ['locked', { sheet: null, locked }, 'locked', null, 'Your vault is locked', ['First line.', 'Second line.'], ['Unlock with my phone']],
    ['locked and blocked', { sheet: null, locked: { ...locked, blocked: 'Update it.' } }, 'locked', null, 'Your vault is locked', ['First line.', 'Second line. Update it.'], []],
  ] as [string, UnlockCardProps, string, string | null, string, string[], string[]][])('%s', (_n, props, state, role, title, lines, actions) => {
    const host = mounted();
    host.unlockCard(props);
    const card = host.slots.unlock.querySelector('article') as HTMLElement;
    expect([card.dataset.state, card.getAttribute('role'), card.querySelector('h2')?.textContent]).toEqual([state, role, title]);
    expect([...card.querySelectorAll('p')].map((p) => p.textContent)).toEqual(lines);
    expect([...card.querySelectorAll('button')].map((b) => b.textContent)).toEqual(actions);
  });

  it('shows the number aside while the phone waits, busy only before it', () => {
    const host = mounted();
    host.unlockCard({ sheet, locked: null });
    expect(host.slots.unlock.querySelector('article')?.getAttribute('aria-busy')).toBe('true');
    expect(host.slots.unlock.textContent).toContain('Asking your vault…');
    host.unlockCard({ sheet: { ...sheet, number: '42' }, locked: null });
    const aside = host.slots.unlock.querySelector('[data-unlock-number]') as HTMLElement;
    expect(aside.textContent).toContain('The number is 42');
    expect(aside.textContent).toContain('This computer never approves anything.');
    expect(host.slots.unlock.querySelector('article')?.hasAttribute('aria-busy')).toBe(false);
    expect(host.slots.unlock.textContent).toContain('Waiting for your phone…');
    host.unlockCard({ sheet: null, locked: null });
    expect(host.slots.unlock.childElementCount).toBe(0);
  });
});

describe('the vault header', () => {
  it('shows the chips with the current one pressed, and the add button as given', () => {
    const host = mounted();
    const pick = vi.fn();
    host.draw('header', <VidorHeader title="All items" current="favourites" pick={pick}
      chips={[{ key: 'all', label: 'All items', count: 3 }, { key: 'favourites', label: 'Favourites', count: 1 }, { key: 'recent', label: 'Recently used', count: null }]}
      add={{ run: vi.fn(), disabled: true, title: 'Adding is not available from your vault yet', label: 'New' }} />);
    const chips = [...host.slots.header.querySelectorAll('[data-chip-row] button')] as HTMLButtonElement[];
    expect(chips.map((c) => [c.textContent, c.getAttribute('aria-pressed')])).toEqual([['All items3', 'false'], ['Favourites1', 'true'], ['Recently used', 'false']]);
    act(() => chips[2].click());
    expect(pick).toHaveBeenCalledWith('recent');
    const add = host.slots.header.querySelector('[data-v2-new]') as HTMLButtonElement;
    expect([add.textContent, add.disabled, add.title]).toEqual(['New', true, 'Adding is not available from your vault yet']);
  });

  it('draws nothing but the card it is given (UnlockCard alone, outside the host)', () => {
    const host = mounted();
    host.draw('unlock', <UnlockCard sheet={null} locked={null} />);
    expect(host.slots.unlock.innerHTML).toBe('');
  });
});

describe('merge_classes', () => {
  it.each([
    [['px-3 py-2', 'px-4'], 'py-2 px-4'],
    [['bg-v-surface text-v-text', false, 'bg-v-primary-soft'], 'text-v-text bg-v-primary-soft'],
    [['rounded-v-sm', { 'rounded-v-pill': true, hidden: false }], 'rounded-v-pill'],
    [['text-sm', 'text-v-muted'], 'text-sm text-v-muted'],
    [['hidden lg:inline', 'sr-only'], 'hidden lg:inline sr-only'],
    [['shadow-v-1', 'shadow-v-2'], 'shadow-v-2'],
  ] as [Parameters<typeof merge_classes>, string][])('%j', (args, out) => { expect(merge_classes(...args)).toBe(out); });
});
