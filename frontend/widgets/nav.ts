// The second-generation side bar's model: the groups of entries made from the
// controller's counts, and which entry is current. Plain data, no React, so
// the controller and the tests use it as it is.
import type { Scope } from '../logic/items';
import { translate_v2 } from '../ui/catalogue';

export type NavTarget =
  | { kind: 'view'; view: string }
  | { kind: 'scope'; scope: Scope }
  | { kind: 'web'; page: string };

export interface NavEntry {
  key: string;
  label: string;
  icon: string;
  value: number | string | null;
  /** "opens on the web", for an entry that leads to a console page. */
  external?: string;
  target: NavTarget;
}

export interface NavGroup { key: string; label: string | null; entries: NavEntry[] }

export interface NavCounts {
  categories: { key: string; label: string; count: number }[];
  favourites: number | null;
  attention: number | null;
  /** Whether the breach check runs; null when the vault serves no health. */
  breach: boolean | null;
  agentsWaiting: number;
  /** The item types the vault serves, or null when it does not say. */
  served: readonly string[] | null;
}

export const OPENS_ON_THE_WEB = 'opens on the web';
const TYPE_ICONS = new Set(['login', 'server', 'api_secret', 'secure_note', 'identity', 'payment_card', 'key']);
const t = (key: string) => translate_v2(`account.vidor.v2.${key}`);
const web = (key: string, label: string, icon: string, page: string): NavEntry =>
  ({ key, label, icon, value: null, external: OPENS_ON_THE_WEB, target: { kind: 'web', page } });

export function build_nav_groups(c: NavCounts): NavGroup[] {
  const all = c.categories.find((k) => k.key === 'all');
  const types = c.categories
    .filter((k) => k.key !== 'all' && (c.served === null || c.served.includes(k.key) || k.count > 0))
    .map((k): NavEntry => ({
      key: `type:${k.key}`, label: k.label, icon: TYPE_ICONS.has(k.key) ? k.key : 'key', value: k.count,
      target: { kind: 'scope', scope: { kind: 'category', type: k.key } },
    }));
  const security: NavEntry[] = [
    { key: 'health', label: t('nav.health'), icon: 'health', value: c.attention, target: { kind: 'scope', scope: { kind: 'attention' } } },
  ];
  if (c.breach !== null) {
    security.push({
      key: 'breach', label: t('nav.breach'), icon: 'breach', value: t(c.breach ? 'nav.on' : 'nav.off'),
      target: { kind: 'scope', scope: { kind: 'attention' } },
    });
  }
  security.push(web('activity', t('nav.activity'), 'activity', '/account/activity'));
  return [
    { key: 'home', label: null, entries: [{ key: 'home', label: t('nav.home'), icon: 'home', value: null, target: { kind: 'view', view: 'home' } }] },
    {
      key: 'vault', label: t('group.vidor'), entries: [
        { key: 'all', label: t('nav.all_items'), icon: 'all', value: all ? all.count : null, target: { kind: 'scope', scope: { kind: 'category', type: 'all' } } },
        { key: 'favourites', label: t('nav.favourites'), icon: 'favourites', value: c.favourites, target: { kind: 'scope', scope: { kind: 'favourites' } } },
        ...types,
      ],
    },
    {
      key: 'connect', label: t('group.connect'), entries: [
        web('sharing', t('nav.sharing'), 'sharing', '/account/sharing'),
        { key: 'agents', label: t('nav.agents'), icon: 'agents', value: c.agentsWaiting > 0 ? c.agentsWaiting : null, target: { kind: 'view', view: 'agents' } },
        web('devices', t('nav.devices'), 'devices', '/account/devices'),
      ],
    },
    { key: 'security', label: t('group.security'), entries: security },
    {
      key: 'account', label: t('group.account'), entries: [
        { key: 'settings', label: t('nav.settings'), icon: 'settings', value: null, target: { kind: 'view', view: 'settings' } },
        web('trash', t('nav.trash'), 'trash', '/account/vidor?view=trash'),
      ],
    },
  ];
}

/** Two scopes are the same place: same kind, and for a category or a vault the same key. */
export function sameScope(a: Scope, b: Scope): boolean {
  if (a.kind !== b.kind) return false;
  if (a.kind === 'category') return a.type === (b as typeof a).type;
  if (a.kind === 'vault') return a.vaultId === (b as typeof a).vaultId;
  return true;
}

export function nav_is_current(entry: NavEntry, view: string, scope: Scope): boolean {
  if (entry.key === 'breach') return false;
  if (entry.target.kind === 'view') return entry.target.view === view;
  if (entry.target.kind === 'scope') return view === 'vidor' && sameScope(entry.target.scope, scope);
  return false;
}

/** An entry's accessible name: its label, its value when it has one, and the web note. */
export function navEntryName(e: NavEntry): string {
  const note = e.external ? ` — ${e.external}` : '';
  return e.value === null ? `${e.label}${note}` : `${e.label}, ${e.value}${note}`;
}
