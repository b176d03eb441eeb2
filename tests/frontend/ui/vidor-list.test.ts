// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { byTitle, deviceOnlyForm, rankTitles, type Item, type Scope } from '../../../frontend/logic/items';
import { ListRows, addableType, healthCheckNote, listModel, vidor_list, type ListInput } from '../../../frontend/screens/vidor-list';

const types = { login: {}, server: {}, api_secret: {}, identity: {}, signing_key: {} };
const item = (id: string, over: Partial<Item> = {}): Item => ({ id, item_type: 'login', title: id, fields: {}, ...over });
const orgItem = (id: string) => item(id, {
  vidor: { kind: 'organization', vidor_id: 'v1', name: 'Team vault' }, profile: { kind: 'organization', organization_id: 'o1', organization_name: 'Acme' },
});
const mine = [item('b-mail', { fields: { username: 'asha' } }), item('a-bank', { secret_fields_set: ['password'] }),
  deviceOnlyForm({ id: 'local', item_type: 'api_secret', title: 'c-token' })];

const model = (over: Partial<ListInput> = {}) => listModel({
  items: mine, profile: 'all', scope: { kind: 'category', type: 'all' }, search: '', types, canAdd: (t) => addableType(t, types), ...over,
});

describe('the list model', () => {
  it('groups by vault with one profile: My vault, then this device', () => {
    const m = model();
    expect(m.groups.map((g) => [g.name, g.items.map((i) => i.id)])).toEqual([['My vault', ['a-bank', 'b-mail']], ['This device only', ['local']]]);
    expect(m).toMatchObject({ title: 'All', count: 3, profileLabel: null, addLabel: 'Add an item', showHealth: true });
  });

  it('groups by profile when all profiles are shown', () => {
    const m = model({ items: [...mine, orgItem('z-org'), item('s', { profile: { kind: 'shared' } })] });
    expect(m.groups.map((g) => [g.name, g.icon, g.items.length])).toEqual([['Personal', 'user', 3], ['Acme', 'building', 1], ['Shared with me', 'users', 1]]);
    expect(m.profileLabel).toBe('All');
  });

  it.each<[string, Partial<ListInput>, object]>([
    ['search', { search: 'ASHA' }, { title: 'Search', count: 1, showHealth: false }],
    ['a category', { scope: { kind: 'category', type: 'server' } }, { title: 'Servers', addLabel: 'Add a server', addType: 'server', count: 0 }],
    ['a type the vault does not serve', { scope: { kind: 'category', type: 'payment_card' } }, { addLabel: null }],
    ['signing keys', { scope: { kind: 'category', type: 'signing_key' } }, { addLabel: null }],
    ['favourites not served', { scope: { kind: 'favourites' } }, { available: false, count: null, addLabel: null }],
    ['attention without health', { scope: { kind: 'attention' } }, { available: false, title: 'Needs attention' }],
    ['the device vault', { scope: { kind: 'vault', vaultId: 'device' } }, { title: 'This device only', addLabel: null, count: 1 }],
  ])('%s', (_w, over, want) => {
    expect(model(over)).toMatchObject(want);
  });

  it('keeps recent items newest first, without groups', () => {
    const items = [item('old', { last_used_at: '2026-01-01T00:00:00Z' }), item('new', { last_used_at: '2026-02-01T00:00:00Z' })];
    const m = model({ items, scope: { kind: 'recent' } as Scope });
    expect(m.groups.map((g) => [g.key, g.items.map((i) => i.id)])).toEqual([['plain', ['new', 'old']]]);
  });

  it.each([
    [{ breach_check: 'weekly' }, 'checked weekly · not checked yet'],
    [{ breach_check: { schedule: 'weekly', last_checked_at: '2026-03-01T00:00:00Z' } }, 'checked weekly · last checked D'],
    [{ breach_check: { last_checked_at: '2026-03-01T00:00:00Z' } }, 'checked D'],
    [{}, null],
  ])('words the breach check %#', (health, want) => expect(healthCheckNote(health, () => 'D')).toBe(want));
});

describe('drawing the list', () => {
  const draw = (over: Partial<ListInput> = {}, health?: unknown, locked = false) => {
    const host = document.createElement('div');
    const actions = { select: vi.fn(), fix: vi.fn(), showAll: vi.fn(), add: vi.fn() };
    const m = model({ health, ...over });
    vidor_list(host, { model: m, selected: 'a-bank', types, health, locked, checkNote: null, healthItems: over.items ?? mine }, actions);
    return { host, actions };
  };

  it('draws rows with their badges, the selected one current, and selects on a click', () => {
    const { host, actions } = draw({ items: [...mine, orgItem('z-org'), item('id', { item_type: 'identity', favourite: true })] });
    const rows = [...host.querySelectorAll<HTMLElement>('.irow')];
    expect(rows.map((r) => r.dataset.item)).toEqual(['a-bank', 'b-mail', 'local', 'id', 'z-org']);
    expect(rows[0].getAttribute('aria-current')).toBe('true');
    expect(rows.map((r) => r.querySelector('.badge')?.textContent ?? '')).toEqual(['', '', 'This device only', 'Only you', 'Team vault']);
    expect(rows[3].querySelector('[aria-label="Favourite"]')).not.toBeNull();
    expect(rows[1].querySelector('.s')!.textContent).toBe('asha');
    expect([...host.querySelectorAll('.ghead')].map((g) => g.textContent)).toEqual(['Personal', 'Acme']);
    rows[2].click();
    expect(actions.select).toHaveBeenCalledWith('local');
  });

  it('marks an item that needs attention and offers to fix it from the health card', () => {
    const health = { weak: ['a-bank'], breached: [], reused: [], unchecked: [] };
    const { host, actions } = draw({}, health);
    expect(host.querySelector('[data-item="a-bank"] .s')!.textContent).toBe('Weak · Login');
    expect(host.querySelector('[data-health="shown"] [role="img"]')!.getAttribute('aria-label'))
      .toBe('0 strong, 0 reused, 1 weak or breached, 0 not checked');
    (host.querySelector('[data-health] button') as HTMLButtonElement).click();
    expect(actions.fix).toHaveBeenCalled();
    expect(draw({}, health, true).host.querySelector('[data-health]')!.textContent).toContain('Unlock to see which passwords are reused or weak.');
    expect(draw({}, undefined).host.querySelector('[data-health="none"]')).not.toBeNull();
  });

  it.each<[string, Partial<ListInput>, string]>([
    ['a search with no match', { search: 'nothing-like-it' }, 'Nothing matches.'],
    ['an empty category', { scope: { kind: 'category', type: 'server' } }, 'Nothing here yet.Add a server'],
    ['favourites not served', { scope: { kind: 'favourites' } }, ' Favourites are not available from your vault yet.'],
    ['recent not served', { scope: { kind: 'recent' } }, ' Recently used is not available from your vault yet.'],
    ['attention without health', { scope: { kind: 'attention' } }, ' Password health is not available from your vault yet.'],
  ])('says so for %s', (_w, over, want) => {
    expect(draw(over).host.querySelector('.empty')!.textContent).toBe(want);
  });

  it('offers Show all in the attention scope', () => {
    const { host, actions } = draw({ scope: { kind: 'attention' } }, { weak: ['a-bank'] });
    [...host.querySelectorAll<HTMLButtonElement>('.lhead button')].find((b) => b.textContent === 'Show all')!.click();
    expect(actions.showAll).toHaveBeenCalled();
  });
});

describe('rows kept between draws', () => {
  const types2 = { login: {} };
  const draw = (rows: ListRows, items: Item[], selected: string | null, search = '') => {
    const host = rows.pane.parentElement ?? document.createElement('div');
    const m = listModel({ items, profile: 'all', scope: { kind: 'category', type: 'all' }, search, types: types2, canAdd: () => false });
    vidor_list(host, { model: m, selected, types: types2, health: undefined, locked: true, checkNote: null, healthItems: items, rows },
      { select: vi.fn(), fix: vi.fn(), showAll: vi.fn() });
    return new Map([...host.querySelectorAll<HTMLElement>('[data-item]')].map((r) => [r.dataset.item!, r]));
  };
  const items = ['Bank', 'Mail', 'Wiki'].map((t) => item(t.toLowerCase(), { title: t, fields: { username: `${t}-user` } }));

  it('reuses a row while what it shows is the same, and makes it again when that changes', () => {
    const rows = new ListRows();
    const first = draw(rows, items, null);
    const again = draw(rows, items, 'mail');
    expect([again.get('bank') === first.get('bank'), again.get('mail') === first.get('mail')]).toEqual([true, false]);
    expect(again.get('mail')!.getAttribute('aria-current')).toBe('true');
    // A refreshed answer: equal copies keep their rows, a renamed item gets a new one.
    const refreshed = items.map((i) => (i.id === 'wiki' ? { ...i, title: 'Team wiki' } : { ...i }));
    const third = draw(rows, refreshed, 'mail');
    expect([third.get('bank') === first.get('bank'), third.get('wiki') === first.get('wiki')]).toEqual([true, false]);
    expect(third.get('wiki')!.textContent).toContain('Team wiki');
  });

  it('a narrowing search keeps the pane and takes out the rows that no longer match, in title order', () => {
    const rows = new ListRows();
    draw(rows, items, null);
    const pane = rows.pane;
    const bank = pane.querySelector('[data-item="bank"]');
    const narrowed = draw(rows, items, null, 'K');
    expect([...narrowed.keys()]).toEqual(['bank', 'wiki']);
    expect([rows.pane === pane, pane.isConnected || pane.parentElement !== null, narrowed.get('bank') === bank]).toEqual([true, true, true]);
    expect([...draw(rows, items, null, '').keys()]).toEqual(['bank', 'mail', 'wiki']);
  });
});

describe('title order', () => {
  it.each([
    [['zeta', 'Alpha', 'émile', 'Bravo', 'alpha'], ['Alpha', 'alpha', 'Bravo', 'émile', 'zeta']],
    [['b 10', 'b 2', 'B 1'], ['B 1', 'b 10', 'b 2']],
  ])('ranked once, it sorts as the locale does, equal titles in their order (%#)', (titles, want) => {
    const list = titles.map((t, i) => item(`i${i}`, { title: t }));
    const byLocale = [...list].sort((a, b) => new Intl.Collator(undefined, { sensitivity: 'base' }).compare(a.title, b.title));
    rankTitles(list);
    expect([...list].sort(byTitle).map((i) => i.title)).toEqual(want);
    expect([...list].sort(byTitle)).toEqual(byLocale);
  });
});

describe('a long list, drawn near its view', () => {
  const many = Array.from({ length: 600 }, (_, i) => item(`i${String(i).padStart(3, '0')}`, { fields: { username: i % 2 ? 'odd' : 'even' } }));
  /** A scrolling column of 560 px holding the list, laid out as the window would: rows of 56 px under no heading. */
  const mount = () => {
    const col = document.createElement('div');
    col.style.overflowY = 'auto';
    Object.defineProperty(col, 'clientHeight', { value: 560 });
    document.body.replaceChildren(col);
    const rows = new ListRows();
    const host = document.createElement('section');
    col.append(host);
    rows.pane.getBoundingClientRect = () => ({ top: -col.scrollTop } as DOMRect);
    const draw = (search = '', selected: string | null = null) => {
      const m = listModel({ items: many, profile: 'all', scope: { kind: 'category', type: 'all' }, search, types, canAdd: () => false });
      vidor_list(host, { model: m, selected, types, health: undefined, locked: true, checkNote: null, healthItems: many, rows },
        { select: vi.fn(), fix: vi.fn(), showAll: vi.fn() });
    };
    const drawn = () => [...rows.pane.querySelectorAll<HTMLElement>('[data-item]')];
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    return { col, rows, draw, drawn, frame };
  };

  it('draws the rows near the view, each with its place in the whole list, and the next ones on a scroll', async () => {
    const { col, rows, draw, drawn, frame } = mount();
    draw();
    const first = drawn();
    expect(first.length).toBeLessThan(60);
    expect(first.map((r) => [r.dataset.item, r.getAttribute('aria-posinset'), r.getAttribute('aria-setsize')]).slice(0, 2))
      .toEqual([['i000', '1', '600'], ['i001', '2', '600']]);
    expect(rows.pane.getAttribute('role')).toBe('listbox');
    // What is not drawn keeps its height below, so the column scrolls the whole list.
    expect(Number(rows.pane.lastElementChild!.getAttribute('height'))).toBe((600 - first.length) * 56);

    col.scrollTop = 300 * 56;
    col.dispatchEvent(new Event('scroll'));
    await frame();
    const there = drawn();
    expect(there.map((r) => r.dataset.item)).toContain('i300');
    expect(there.some((r) => r.dataset.item === 'i000')).toBe(false);
    expect(Number(rows.pane.firstElementChild!.getAttribute('height'))).toBe(Number(there[0].getAttribute('aria-posinset')) * 56 - 56);
  });

  it('moves between rows by key, drawing the one reached, with one row in the tab order', () => {
    const { col, rows, draw, drawn } = mount();
    draw();
    const key = (k: string) => (document.activeElement as HTMLElement).dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
    const focused = () => (document.activeElement as HTMLElement).dataset.item;
    const stops = () => drawn().filter((r) => r.tabIndex === 0).map((r) => r.dataset.item);
    expect(stops()).toEqual(['i000']);
    drawn()[0].focus();
    key('ArrowDown');
    expect([focused(), stops()]).toEqual(['i001', ['i001']]);
    key('End');
    expect([focused(), document.activeElement!.getAttribute('aria-posinset'), col.scrollTop]).toEqual(['i599', '600', 600 * 56 - 560]);
    key('ArrowUp');
    key('PageUp');
    expect(focused()).toBe(`i${598 - 9}`);
    key('Home');
    expect([focused(), col.scrollTop]).toEqual(['i000', 0]);
    expect(rows.pane.contains(document.activeElement)).toBe(true);
  });

  it('brings a row chosen elsewhere into view', () => {
    const { col, draw, drawn } = mount();
    draw();
    draw('', 'i450');
    expect(drawn().find((r) => r.dataset.item === 'i450')?.getAttribute('aria-current')).toBe('true');
    expect(col.scrollTop).toBe(451 * 56 - 560);
  });

  it.each([
    ['typed letter by letter', ['e', 'ev', 'eve', 'even']],
    ['with letters taken back', ['even', 'eve', 'e']],
    ['with words added, moved and dropped', ['i1', 'i1 odd', 'i1 od', 'odd i1', 'odd']],
    ['with a word split and joined', ['i00', 'i0 0', 'i00 0', '0 i']],
  ])('a search %s gives at each keystroke what a fresh search gives', (_w, steps) => {
    for (const words of steps) {
      const m = listModel({ items: many, profile: 'all', scope: { kind: 'category', type: 'all' }, search: words, types, canAdd: () => false });
      const fresh = many.filter((i) => words.split(' ').every((w) => (i.title + '\n' + String(i.fields?.username)).includes(w)));
      expect(m.groups.flatMap((g) => g.items.map((i) => i.id)), words).toEqual(fresh.map((i) => i.id));
    }
  });
});
