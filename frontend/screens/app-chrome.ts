// The app phase's chrome in its first, plain form: the side navigation, the
// home section and the vault section's list. They show what the controller
// knows (the person, the lock, the items) until their full screens replace
// them; the controller calls them by these names.
import { icon } from '../ui/icons';
import { LOGO_SIZES, button, element, logo, replace_children, type Child } from '../ui/kit';

export type Section = 'home' | 'vidor' | 'generator' | 'import' | 'profile' | 'agents' | 'settings';

export interface NavModel { section: Section; computer: string; connection: string; locked: boolean; count: number }

const NAV: [Section, string, string][] = [
  ['home', 'Home', 'house'], ['vidor', 'All items', 'grid'], ['agents', 'AI agents', 'bot'],
  ['generator', 'Generator', 'wand'], ['settings', 'Settings', 'settings'],
];

export function side_nav(host: HTMLElement, m: NavModel, a: { go(s: Section): void; signOut(): void }): void {
  replace_children(host,
    element('div', { class: 'brand' }, logo(LOGO_SIZES.side, ''), element('span', { class: 'strong' }, 'Quorel Vidor')),
    element('nav', { class: 'nav', 'aria-label': 'Sections' }, NAV.map(([s, label, ic]) => element('button', {
      type: 'button', class: 'nl', 'aria-current': m.section === s ? 'true' : null, onclick: () => a.go(s),
    }, icon(ic, 18), element('span', { class: 'grow ell' }, label), s === 'vidor' ? element('span', { class: 'c' }, m.count) : null))),
    element('span', { class: 'spacer' }),
    element('div', { class: 'acctwrap' },
      element('div', { class: 'sidenote' }, element('div', { class: 'strong ell' }, m.computer), element('div', { class: 'muted ell' }, m.connection)),
      button('Sign out of this computer', 'ghost sm', a.signOut, { icon: 'power' })));
}

export interface HomeModel { greeting: string; locked: boolean; lockText: string; blocked: string | null; count: number }

export function home_screen(host: HTMLElement, m: HomeModel, a: { unlock(): void; go(s: Section): void }, right: Child): void {
  replace_children(host,
    element('div', { class: 'toolbar' }, element('h2', { class: 't-headline row-c' }, icon('house', 20), 'Home'), element('span', { class: 'grow' }), right),
    element('div', { class: 'home' }, element('div', { class: 'homein' },
      element('h1', { class: 'hgreet t-display' }, m.greeting),
      m.locked
        ? element('div', { class: 'lockstrip card' }, logo(LOGO_SIZES.strip, ''),
          element('div', { class: 'ls-m grow' }, element('div', { class: 't-headline' }, 'Your vault is locked'),
            element('p', { class: 'muted' }, m.blocked ?? 'Titles and user names stay browsable. Passwords, codes and secrets need your phone.')),
          button('Unlock with my phone', 'primary', a.unlock, { icon: 'phone', disabled: m.blocked !== null }))
        : element('div', { class: 'lockstrip card' }, icon('unlock', 20), element('div', { class: 'ls-m grow t-headline' }, m.lockText)),
      element('div', { class: 'quick' },
        button('Search', 'outline', () => a.go('vidor'), { icon: 'search' }),
        button('Generate', 'outline', () => a.go('generator'), { icon: 'wand' })),
      element('p', { class: 'foot' }, m.count === 1 ? '1 item in your vault.' : `${m.count} items in your vault.`))));
}

export interface ListItem { id: string; title: string; summary: string }

export function vidor_list(host: HTMLElement, items: ListItem[], selected: string | null, a: { select(id: string): void }): void {
  replace_children(host, items.length === 0
    ? element('p', { class: 'empty' }, 'Nothing matches.')
    : items.map((it) => element('button', {
      type: 'button', class: 'irow', 'data-item': it.id, 'aria-current': it.id === selected ? 'true' : null, onclick: () => a.select(it.id),
    }, element('span', { class: 'tile' }, icon('key', 18)), element('span', { class: 'm grow min0' },
      element('span', { class: 't ell', title: it.title }, it.title), element('span', { class: 's ell' }, it.summary)))));
}
