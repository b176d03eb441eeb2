// The one in-memory shape of an item, whether it came from the vault answer or
// from this computer's device-only store, and the rules every screen applies
// to it: profiles, permissions, lists and search, health, summaries, files,
// the moves between the vault and this computer, and "Available on".
const isObject = (v: unknown): v is Record<string, any> => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const trimmed = (v: unknown): string => text(v).trim();

export interface Item {
  id: string;
  item_type: string;
  title: string;
  fields?: Record<string, any>;
  secret_fields_set?: string[];
  copyable?: string[];
  vidor?: { kind?: string; vidor_id?: string; name?: string; organization_id?: string };
  profile?: {
    kind?: string; key?: string; organization_id?: string; organization_name?: string;
    organization_logo_url?: string; owner?: { display_name?: string; email?: string };
  };
  permission?: string;
  revealable?: boolean;
  favourite?: boolean;
  last_used_at?: string;
  attachment_count?: number;
  devices?: unknown;
  files?: any[];
  [key: string]: unknown;
}

export type Types = Record<string, { public?: string[]; secret?: string[]; derived?: string[]; owner_only?: unknown }> | null | undefined;

export const ITEM_TYPES = {
  login: { label: 'Login', icon: 'globe', category: 'Logins' },
  server: { label: 'Server', icon: 'server', category: 'Servers' },
  api_secret: { label: 'API secret', icon: 'code', category: 'API secrets' },
  secure_note: { label: 'Secure note', icon: 'note', category: 'Secure notes' },
  signing_key: { label: 'Signing key', icon: 'key', category: null },
  identity: { label: 'Identity', icon: 'idcard', category: 'Identities' },
  payment_card: { label: 'Payment card', icon: 'card', category: 'Payment cards' },
  key: { label: 'Key', icon: 'key', category: 'Keys' },
  document: { label: 'Document', icon: 'note', category: 'Documents' },
} as const satisfies Record<string, { label: string; icon: string; category: string | null }>;
export type ItemType = keyof typeof ITEM_TYPES;

const typeEntry = (type: string) => (ITEM_TYPES as Record<string, { label: string; icon: string; category: string | null }>)[type];
export const typeLabel = (type: string): string => typeEntry(type)?.label ?? type;
export const typeIcon = (type: string): string => typeEntry(type)?.icon ?? 'note';

/** Largest file this program adds: 50 MB. */
export const MAX_FILE_BYTES = 52_428_800;

export interface Category { key: string; label: string; icon: string; count: number }

const CATEGORY_ORDER = ['login', 'server', 'api_secret', 'secure_note', 'identity', 'payment_card', 'key', 'document'];
const ON_DEMAND = new Set(['key', 'document']);

/** The vault section's categories; Keys and Documents only when served or present. */
export function categoriesOf(items: readonly Item[], types: Types): Category[] {
  const out: Category[] = [{ key: 'all', label: 'All', icon: 'grid', count: items.length }];
  for (const t of CATEGORY_ORDER) {
    const count = items.filter((i) => i.item_type === t).length;
    if (ON_DEMAND.has(t) && count === 0 && !(isObject(types) && isObject(types[t]))) continue;
    out.push({ key: t, label: typeEntry(t).category!, icon: typeEntry(t).icon, count });
  }
  return out;
}

// ---------------------------------------------------------------- profiles

export interface Profile { key: string; kind: 'personal' | 'organization' | 'shared'; label: string; organizationId: string; logo?: string }

const LOGO_PATH = /^\/org-logos\/[A-Za-z0-9_-]{16,64}$/;

/** The organisation logo, only for a path under /org-logos/ on the tier's API origin. */
export function logoOf(url: unknown, apiOrigin: string): string | undefined {
  const path = trimmed(url);
  return LOGO_PATH.test(path) ? apiOrigin.replace(/\/+$/, '') + path : undefined;
}

export function profileOf(item: Item, apiOrigin = ''): Profile {
  const p = isObject(item.profile) ? item.profile : undefined;
  const v = isObject(item.vidor) ? item.vidor : undefined;
  if (p?.kind === 'shared') return { key: 'shared', kind: 'shared', label: 'Shared with me', organizationId: '' };
  if (p?.kind === 'organization') {
    const fromKey = text(p.key).startsWith('org:') ? text(p.key).slice(4) : '';
    const orgId = [p.organization_id, fromKey, v?.organization_id].map(trimmed).find((x) => x) ?? '';
    const profile: Profile = {
      key: 'org:' + orgId, kind: 'organization', label: trimmed(p.organization_name) || 'Organisation', organizationId: orgId,
    };
    const logo = logoOf(p.organization_logo_url, apiOrigin);
    if (logo) profile.logo = logo;
    return profile;
  }
  if (p?.kind === 'personal') return { key: 'personal', kind: 'personal', label: 'Personal', organizationId: '' };
  if (v?.kind === 'organization') {
    const id = text(v.organization_id) || text(v.vidor_id);
    return { key: 'org:' + id, kind: 'organization', label: 'Organisation', organizationId: id };
  }
  return { key: 'personal', kind: 'personal', label: 'Personal', organizationId: '' };
}

export const isShared = (item: Item) => profileOf(item).kind === 'shared';
const vaultKind = (item: Item) => (isObject(item.vidor) ? item.vidor.kind : undefined);
const isOrgVault = (item: Item) => vaultKind(item) === 'organization';
const isPersonalVault = (item: Item) => vaultKind(item) === undefined || vaultKind(item) === 'personal';
const ownerish = (item: Item) => item.permission === undefined || item.permission === 'owner';

export function isUseOnly(item: Item): boolean {
  const profile = profileOf(item);
  if (profile.kind === 'shared') return true;
  return item.permission === 'use' && item.revealable === false && profile.kind !== 'organization';
}

export const USE_ONLY_TEXT = 'Shared with you to use only — it is not shown or copied.';

export function ownerName(item: Item): string {
  const owner = isObject(item.profile) && isObject(item.profile.owner) ? item.profile.owner : {};
  return trimmed(owner.display_name) || trimmed(owner.email) || 'its owner';
}
export const sharedBadge = (item: Item) => `Shared by ${ownerName(item)} · use only`;

const served = (type: string, types: Types) => isObject(types) && isObject(types[type]);

export function canEdit(item: Item, types: Types): boolean {
  if (item.item_type === 'signing_key' || isShared(item) || !served(item.item_type, types)) return false;
  if (isPersonalVault(item)) return ownerish(item);
  if (isOrgVault(item)) return item.permission === 'manage';
  return false;
}

export function canShare(item: Item, orgSharing: boolean): boolean {
  const profile = profileOf(item);
  if (profile.kind === 'shared') return false;
  if (orgSharing && isOrgVault(item) && profile.kind === 'organization') return item.permission === 'manage';
  return isPersonalVault(item) && profile.kind === 'personal' && ownerish(item);
}

export function canShowHistory(item: Item): boolean {
  return isPersonalVault(item) && profileOf(item).kind === 'personal' &&
    item.item_type !== 'payment_card' && item.item_type !== 'signing_key' && ownerish(item);
}

/** Console paths, opened through open_export_page. */
export function itemPagePath(item: Item, action: 'share' | 'log'): string {
  const key = profileOf(item).key;
  return `/account/vidor?item=${encodeURIComponent(item.id)}&action=${action}` +
    (key.startsWith('org:') ? `&profile=${encodeURIComponent(key)}` : '');
}
export const itemVaultPath = (item: Item) => `/account/vidor?item=${encodeURIComponent(item.id)}`;
export const SHARING_PATH = '/account/sharing';

// Made once: a collator costs far more to make than a comparison, and a sort of
// a large vault compares thousands of times. The locale is the system's for the
// page's whole life.
let defaultCollator: Intl.Collator | null = null;
let baseCollator: Intl.Collator | null = null;
const collator = () => (defaultCollator ??= new Intl.Collator(undefined));
const titleCollator = () => (baseCollator ??= new Intl.Collator(undefined, { sensitivity: 'base' }));
const compareTitles = (a: Item, b: Item) => titleCollator().compare(text(a.title), text(b.title));

// The title order of the last set of items ranked: two items of that set compare
// by their ranks (titles the locale counts equal share a rank), any other pair by
// the locale. The list ranks its items once per vault answer, so a search
// keystroke sorts its matches without asking the locale again.
let ranked: { items: readonly Item[]; rank: WeakMap<Item, number> } | null = null;

/** Ranks `items` by title, once for the same list. */
export function rankTitles(items: readonly Item[]): void {
  if (ranked?.items === items) return;
  const order = [...items].sort(compareTitles);
  const rank = new WeakMap<Item, number>();
  let r = 0;
  order.forEach((item, i) => {
    if (i > 0 && compareTitles(order[i - 1], item) !== 0) r = i;
    rank.set(item, r);
  });
  ranked = { items, rank };
}

export const byTitle = (a: Item, b: Item) => {
  const ra = ranked?.rank.get(a);
  const rb = ranked?.rank.get(b);
  return ra !== undefined && rb !== undefined ? ra - rb : compareTitles(a, b);
};

export interface ProfileEntry extends Profile { count: number }

// The profiles of the last list of items asked about: the list asks on every
// search keystroke, and the items are the same array until a vault answer.
let lastProfiles: { items: readonly Item[]; apiOrigin: string; list: ProfileEntry[] } | null = null;

export function profileList(items: readonly Item[], apiOrigin = ''): ProfileEntry[] {
  if (lastProfiles?.items !== items || lastProfiles.apiOrigin !== apiOrigin) lastProfiles = { items, apiOrigin, list: countProfiles(items, apiOrigin) };
  return lastProfiles.list.map((e) => ({ ...e }));
}

function countProfiles(items: readonly Item[], apiOrigin: string): ProfileEntry[] {
  const personal: ProfileEntry = { ...profileOf({ id: '', item_type: '', title: '' }), count: 0 };
  const orgs = new Map<string, ProfileEntry>();
  let shared: ProfileEntry | null = null;
  for (const item of items) {
    const p = profileOf(item, apiOrigin);
    if (p.kind === 'personal') personal.count++;
    else if (p.kind === 'shared') (shared ??= { ...p, count: 0 }).count++;
    else {
      const entry = orgs.get(p.key) ?? { ...p, logo: undefined, count: 0 };
      entry.count++;
      if (entry.label === 'Organisation' && p.label !== 'Organisation') entry.label = p.label;
      if (!entry.logo && p.logo) entry.logo = p.logo;
      orgs.set(p.key, entry);
    }
  }
  const c = collator();
  const orgList = [...orgs.values()].map((e) => {
    if (!e.logo) delete e.logo;
    return e;
  }).sort((a, b) => c.compare(a.label, b.label));
  return [personal, ...orgList, ...(shared ? [shared] : [])];
}

export interface ProfileChoice { key: string; label: string; count: number; kind?: string; logo?: string }

export function profileChoices(items: readonly Item[], apiOrigin = ''): ProfileChoice[] | null {
  const list = profileList(items, apiOrigin);
  if (list.length <= 1) return null;
  return [...list, { key: 'all', label: 'All', count: items.length }];
}

export function chosenProfile(stored: unknown, items: readonly Item[]): string {
  const choices = profileChoices(items);
  if (!choices) return 'all';
  return choices.some((c) => c.key === stored) ? (stored as string) : 'personal';
}

export const itemsOfProfile = (items: readonly Item[], key: string) =>
  key === 'all' ? [...items] : items.filter((i) => profileOf(i).key === key);

export function profileName(key: string, items: readonly Item[]): string {
  if (key === 'all') return 'All';
  return profileList(items).find((p) => p.key === key)?.label ?? 'Personal';
}

export { isProfileKey } from './settings';

export type Place = { kind: 'personal' } | { kind: 'organization'; organizationId: string; vaultId: string };

export function placeOf(item: Item): Place {
  if (!isOrgVault(item)) return { kind: 'personal' };
  return { kind: 'organization', organizationId: profileOf(item).organizationId, vaultId: text(item.vidor?.vidor_id) };
}

/** The items the editor's key and server pickers may offer for a place. */
export function itemsInPlace(items: readonly Item[], place: Place): Item[] {
  return items.filter((i) => {
    if (place.kind === 'personal') return isPersonalVault(i) && profileOf(i).kind === 'personal';
    if (!isOrgVault(i) || profileOf(i).organizationId !== place.organizationId) return false;
    return !place.vaultId || text(i.vidor?.vidor_id) === place.vaultId;
  });
}

export const initial = (t: unknown) => { const s = trimmed(t); return s ? [...s][0].toUpperCase() : '?'; };

export function personInitials(name: unknown): string {
  const words = trimmed(name).split(/[ ._-]+/).filter((w) => w);
  if (words.length === 0) return '?';
  const first = [...words[0]][0];
  const last = words.length > 1 ? [...words[words.length - 1]][0] : '';
  return (first + last).toUpperCase();
}

export function personOf(person: unknown): { name: string; email: string } | null {
  if (!isObject(person)) return null;
  const email = trimmed(person.email);
  const name = trimmed(person.display_name) || (email.includes('@') ? email.slice(0, email.indexOf('@')) : email);
  return name || email ? { name, email } : null;
}

// ------------------------------------------------------- lists and search

export function usernameOf(item: Item): string | undefined {
  const u = item.fields?.username;
  return typeof u === 'string' && u !== '' ? u : undefined;
}

function hostOfUrl(entry: string): string {
  try { return new URL(entry).hostname || entry; } catch { return entry; }
}

export function hostsOf(item: Item): string[] {
  const f = isObject(item.fields) ? item.fields : {};
  const out: string[] = [];
  for (const u of Array.isArray(f.urls) ? f.urls : []) if (typeof u === 'string' && u.trim()) out.push(hostOfUrl(u.trim()));
  for (const h of Array.isArray(f.allowed_hosts) ? f.allowed_hosts : []) if (typeof h === 'string' && h.trim()) out.push(h.trim());
  if (typeof f.host === 'string' && f.host.trim()) out.push(f.host.trim());
  for (const a of Array.isArray(f.addresses) ? f.addresses : []) if (isObject(a) && trimmed(a.host)) out.push(trimmed(a.host));
  return out;
}

export const isDeviceOnly = (item: Item) => vaultKind(item) === 'device';

// An item object of a vault answer never changes, so its search text is made
// once; a keystroke then only looks for the words.
const searchTexts = new WeakMap<Item, string>();

function searchText(item: Item): string {
  let t = searchTexts.get(item);
  if (t === undefined) { t = makeSearchText(item); searchTexts.set(item, t); }
  return t;
}

function makeSearchText(item: Item): string {
  const owner = isObject(item.profile) && isObject(item.profile.owner) ? item.profile.owner : {};
  const parts = [
    text(item.title), usernameOf(item) ?? '', ...hostsOf(item), item.item_type, typeLabel(item.item_type), text(item.vidor?.name),
    text(item.profile?.organization_name), text(owner.display_name), text(owner.email),
  ];
  if (!isOrgVault(item) && !isDeviceOnly(item)) parts.push('My vault');
  return parts.join('\n').toLowerCase();
}

/** The words of a search, each to be found in an item. */
export const searchWords = (query: string): string[] => query.toLowerCase().split(/\s+/).filter((w) => w);

/** Whether `item` holds every one of `words` (from searchWords). */
export function holdsWords(item: Item, words: readonly string[]): boolean {
  const t = searchText(item);
  return words.every((w) => t.includes(w));
}

/** Whether every item holding `words` also holds `before`: each earlier word lies inside one of the new. */
export const narrows = (words: readonly string[], before: readonly string[]) => before.every((b) => words.some((w) => w.includes(b)));

export function searchItems(items: readonly Item[], query: string): Item[] {
  const words = searchWords(query);
  return items.filter((i) => holdsWords(i, words)).sort(byTitle);
}

export type Scope =
  | { kind: 'category'; type: string }
  | { kind: 'vault'; vaultId: string | null }
  | { kind: 'favourites' } | { kind: 'recent' } | { kind: 'attention' };

export interface ScopeResult { items: Item[]; available: boolean; ordered: boolean }

const vaultKeyOf = (item: Item): string | null => (isDeviceOnly(item) ? 'device' : isOrgVault(item) ? text(item.vidor?.vidor_id) : null);

export function scopeItems(items: readonly Item[], scope: Scope, health?: unknown): ScopeResult {
  switch (scope.kind) {
    case 'category':
      return { items: scope.type === 'all' ? [...items] : items.filter((i) => i.item_type === scope.type), available: true, ordered: false };
    case 'vault':
      return { items: items.filter((i) => vaultKeyOf(i) === scope.vaultId), available: true, ordered: false };
    case 'favourites':
      return { items: items.filter((i) => i.favourite === true), available: items.some((i) => 'favourite' in i), ordered: false };
    case 'recent': {
      const dated = items.map((i) => ({ i, t: typeof i.last_used_at === 'string' ? Date.parse(i.last_used_at) : NaN }))
        .filter((x) => Number.isFinite(x.t)).sort((a, b) => b.t - a.t).slice(0, 20).map((x) => x.i);
      return { items: dated, available: items.some((i) => 'last_used_at' in i), ordered: true };
    }
    case 'attention':
      return { items: items.filter((i) => needsAttention(i, health)), available: isObject(health), ordered: false };
  }
}

export function scopeTitle(scope: Scope, items: readonly Item[], types: Types = undefined): string {
  switch (scope.kind) {
    case 'category': return categoriesOf(items, types).find((c) => c.key === scope.type)?.label ?? 'All';
    case 'vault': return vidorList(items).find((v) => v.key === (scope.vaultId ?? 'mine'))?.name ?? 'My vault';
    case 'favourites': return 'Favourites';
    case 'recent': return 'Recently used';
    case 'attention': return 'Needs attention';
  }
}

export interface VidorGroup { key: string; name: string; items: Item[] }

export function groupByVidor(items: readonly Item[]): VidorGroup[] {
  const groups = new Map<string, VidorGroup>();
  for (const item of items) {
    const key = vaultKeyOf(item) ?? 'mine';
    const name = key === 'mine' ? 'My vault' : key === 'device' ? 'This device only' : trimmed(item.vidor?.name) || key;
    const g = groups.get(key) ?? { key, name, items: [] };
    if (g.name === key && name !== key) g.name = name;
    g.items.push(item);
    groups.set(key, g);
  }
  const rank = (k: string) => (k === 'mine' ? 0 : k === 'device' ? 1 : 2);
  const c = collator();
  const out = [...groups.values()].sort((a, b) => rank(a.key) - rank(b.key) || c.compare(a.name, b.name));
  for (const g of out) g.items.sort(byTitle);
  return out;
}

export function vidorList(items: readonly Item[]): { key: string; name: string; count: number }[] {
  return groupByVidor(items).map((g) => ({
    key: g.key, count: g.items.length,
    name: g.key !== 'mine' && g.key !== 'device' && g.name === g.key ? 'Organisation vault' : g.name,
  }));
}

export function groupByProfile(items: readonly Item[], apiOrigin = ''): (ProfileEntry & { items: Item[] })[] {
  return profileList(items, apiOrigin)
    .map((p) => ({ ...p, items: items.filter((i) => profileOf(i).key === p.key).sort(byTitle) }))
    .filter((g) => g.items.length > 0);
}

export function addLabel(type: string): string {
  const label = typeLabel(type);
  const article = /^[AEIOU]/.test(label) ? 'Add an ' : 'Add a ';
  return article + (label === 'API secret' ? label : label.toLowerCase());
}

export const KEY_KINDS: Record<string, string> = {
  ssh_private_key: 'SSH key', tls_certificate: 'TLS certificate', pgp_key: 'PGP key', service_account: 'Service account', other: 'Key',
};
const CARD_BRANDS: Record<string, string> = {
  visa: 'Visa', mastercard: 'Mastercard', amex: 'American Express', rupay: 'RuPay', discover: 'Discover',
  diners: 'Diners Club', jcb: 'JCB', unionpay: 'UnionPay', maestro: 'Maestro',
};
export const DEVICE_KINDS: Record<string, string> = { browser: 'Browser', desktop: 'Computer', app: 'Phone app' };

export function brandName(brand: unknown): string {
  const b = trimmed(brand);
  if (!b) return '';
  return CARD_BRANDS[b.toLowerCase()] ?? b[0].toUpperCase() + b.slice(1);
}

export function summaryLine(item: Item): string {
  const f = isObject(item.fields) ? item.fields : {};
  switch (item.item_type) {
    case 'payment_card': {
      const last4 = trimmed(f.last4);
      return (brandName(f.brand) || 'Card') + (last4 ? ' •••• ' + last4 : '');
    }
    case 'identity': return 'Identity · name, email, phone, address';
    case 'secure_note': return 'Secure note';
    case 'key': {
      const kind = trimmed(f.kind);
      return [kind ? KEY_KINDS[kind] ?? kind : 'Key', trimmed(f.algorithm)].filter((x) => x).join(' · ');
    }
    default: {
      const parts = [usernameOf(item) ?? '', hostsOf(item)[0] ?? ''].filter((x) => x);
      return parts.length ? parts.join(' · ') : typeLabel(item.item_type);
    }
  }
}

export function ownerOnly(item: Item, types: Types): boolean {
  const t = isObject(types) ? types[item.item_type] : undefined;
  if (isObject(t) && typeof t.owner_only === 'boolean') return t.owner_only;
  return item.item_type === 'identity' || item.item_type === 'payment_card';
}

export function shownSecretFields(item: Item, types: Types): string[] {
  const set = Array.isArray(item.secret_fields_set) ? item.secret_fields_set : [];
  const t = isObject(types) ? types[item.item_type] : undefined;
  return isObject(t) && Array.isArray(t.secret) ? t.secret.filter((f) => set.includes(f)) : [...set];
}

// ------------------------------------------------------------------ health

export type Verdict = 'strong' | 'reused' | 'weak' | 'breached' | 'unchecked';
export const VERDICTS: Record<Verdict, { label: string; tone: string; icon: string }> = {
  strong: { label: 'Strong', tone: 'pos', icon: 'shieldCheck' },
  reused: { label: 'Reused', tone: 'cau', icon: 'repeat' },
  weak: { label: 'Weak', tone: 'neg', icon: 'alert' },
  breached: { label: 'Breached', tone: 'neg', icon: 'alert' },
  unchecked: { label: 'Not checked', tone: 'neu', icon: 'help' },
};

const listed = (list: unknown, test: (e: any) => boolean) => Array.isArray(list) && list.some(test);

export function healthOf(item: Item, health: unknown): Verdict | null {
  if (!isObject(health) || isOrgVault(item) || isDeviceOnly(item) || isShared(item)) return null;
  if (!(item.secret_fields_set ?? []).includes('password')) return null;
  if (listed(health.breached, (e) => isObject(e) && e.item_id === item.id)) return 'breached';
  if (listed(health.weak, (e) => e === item.id)) return 'weak';
  if (listed(health.reused, (e) => isObject(e) && Array.isArray(e.item_ids) && e.item_ids.includes(item.id))) return 'reused';
  if (listed(health.unchecked, (e) => e === item.id)) return 'unchecked';
  return 'strong';
}

export function needsAttention(item: Item, health: unknown): boolean {
  const v = healthOf(item, health);
  return v === 'reused' || v === 'weak' || v === 'breached';
}

// ------------------------------------------------------- device-only items

export function deviceOnlyForm(local: any): Item {
  const set = Array.isArray(local?.secret_fields_set) ? [...local.secret_fields_set] : [];
  return {
    id: text(local?.id), item_type: text(local?.item_type), title: text(local?.title),
    fields: isObject(local?.fields) ? { ...local.fields } : {},
    secret_fields_set: set, vidor: { kind: 'device', name: 'This device only' }, copyable: [...set],
    files: Array.isArray(local?.files) ? local.files : [],
  };
}

export const WHERE_NEW = [
  { value: 'sync', label: 'Sync with my vault', recommended: true,
    hint: 'On your phone, the web and your other computers; kept in your vault’s backups.' },
  { value: 'device', label: 'Keep only on this device', recommended: false,
    hint: 'Stays on this computer: never synced or shared; only agents running on this computer can use it, with your approval.' },
] as const;

export function splitForSave(specs: readonly { name: string; secret: boolean }[], values: Record<string, unknown>) {
  const fields: Record<string, unknown> = {};
  const secrets: Record<string, unknown> = {};
  for (const spec of specs) if (spec.name in values) (spec.secret ? secrets : fields)[spec.name] = values[spec.name];
  return { fields, secrets };
}

export const MOVABLE_SECRETS: Record<string, readonly string[]> = {
  login: ['password'],
  api_secret: ['value'],
  identity: ['full_name', 'email', 'phone', 'company', 'address_line1', 'address_line2', 'city', 'state', 'postal_code', 'country'],
};

export class NotMovableHere extends Error {
  constructor(message: string, readonly field?: string) {
    super(message);
    this.name = 'NotMovableHere';
  }
}

const MOVE_ADVICE = 'Keep it in Sync, and under “Available on” choose devices → “Only the devices I choose” with this computer.';

/** Refuses a move to this computer that would drop a field or another person's item. */
export function checkMovableToDevice(item: Item): void {
  if (!isPersonalVault(item)) throw new NotMovableHere('Only your own items can be kept only on this computer. ' + MOVE_ADVICE);
  const set = item.secret_fields_set ?? [];
  const movable = MOVABLE_SECRETS[item.item_type];
  const stranger = movable ? set.find((f) => !movable.includes(f)) : set[0] ?? item.item_type;
  if (stranger !== undefined) {
    throw new NotMovableHere(`This item holds a field (${stranger}) that a computer never receives, so it cannot be kept only here. ` + MOVE_ADVICE, stranger);
  }
}

export interface MoveToDeviceSteps {
  reveal(field: string): Promise<string>;
  save(item: { item_type: string; title: string; fields: Record<string, unknown>; secrets: Record<string, string> }): Promise<any>;
  trash(): Promise<unknown>;
  deleteLocal(id: string): Promise<unknown>;
  files?: (saved: any) => Promise<any>;
}

export async function moveToDevice(item: Item, steps: MoveToDeviceSteps): Promise<any> {
  checkMovableToDevice(item);
  const secrets: Record<string, string> = {};
  for (const f of item.secret_fields_set ?? []) secrets[f] = await steps.reveal(f);
  let saved = await steps.save({ item_type: item.item_type, title: item.title, fields: { ...(item.fields ?? {}) }, secrets });
  try {
    if (steps.files) saved = (await steps.files(saved)) ?? saved;
    await steps.trash();
  } catch (e) {
    await steps.deleteLocal(saved?.id).catch(() => undefined);
    throw e;
  }
  return saved;
}

export const FILES_CANNOT_COPY =
  'This item has files, and this computer cannot copy them from your vault yet, so it stays in your vault with them. Nothing was moved.';

/**
 * The files step of a move to this computer: every attachment arrives, once,
 * whole, or the move is undone.
 */
export async function copyFilesHere(
  item: Item, saved: any, download: () => Promise<{ file_name: string; content: string; size_bytes: number }[]>,
  addBytes: (itemId: string, name: string, content: string) => Promise<any>,
): Promise<any> {
  const count = item.attachment_count ?? 0;
  const got = await download();
  if (got.length !== count) throw new Error(`This item has ${count} files and ${got.length} arrived. Nothing was moved.`);
  let last = saved;
  for (const f of got) last = await addBytes(saved.id, f.file_name, f.content);
  const files: any[] = Array.isArray(last?.files) ? last.files : [];
  const whole = files.length >= count && got.every((g) => files.some((f) => f?.name === g.file_name && f?.size === g.size_bytes));
  if (!whole) throw new Error('A file did not arrive whole. Nothing was moved.');
  return last;
}

export interface MoveToVidorSteps {
  open(id: string): Promise<any>;
  create(item: { item_type: string; title: string; fields: Record<string, unknown> }): Promise<any | null>;
  deleteLocal(id: string): Promise<unknown>;
}

/** Opens the local item and creates its vault twin from its fields and secrets; null when the person cancels. */
async function createFromLocal(item: Item, steps: MoveToVidorSteps): Promise<{ local: any; created: any | null }> {
  const local = await steps.open(item.id);
  const created = await steps.create({
    item_type: text(local?.item_type) || item.item_type, title: text(local?.title) || item.title,
    fields: { ...(local?.fields ?? {}), ...(local?.secrets ?? {}) },
  });
  return { local, created };
}

export async function moveToVidor(item: Item, steps: MoveToVidorSteps): Promise<any | null> {
  const { created } = await createFromLocal(item, steps);
  if (created === null) return null;
  await steps.deleteLocal(item.id);
  return created;
}

/** A file's content as a command answered it: its bytes, or base64 text from a shell that cannot send bytes apart. */
export const fileContent = (v: unknown): string | Uint8Array => (v instanceof Uint8Array || typeof v === 'string' ? v : '');

export interface MoveWithFilesSteps extends MoveToVidorSteps {
  exportFile(itemId: string, fileId: string, maxBytes: number): Promise<{ content: string | Uint8Array; size: number }>;
  attach(vaultItemId: string, name: string, content: string | Uint8Array): Promise<{ size_bytes: number }>;
  trash(vaultItemId: string): Promise<unknown>;
  maxBytes: number;
}

export async function moveToVidorWithFiles(item: Item, steps: MoveWithFilesSteps): Promise<any | null> {
  const { local, created } = await createFromLocal(item, steps);
  if (created === null) return null;
  const createdId = text(created?.id) || text(created?.item?.id);
  try {
    for (const file of Array.isArray(local?.files) ? local.files : item.files ?? []) {
      const exported = await steps.exportFile(item.id, file.id, steps.maxBytes);
      const attached = await steps.attach(createdId, file.name, exported.content);
      if (exported.size !== file.size || attached?.size_bytes !== file.size) throw new Error(`${file.name} did not arrive whole. Nothing was moved.`);
    }
  } catch (e) {
    await steps.trash(createdId).catch(() => undefined);
    throw e;
  }
  await steps.deleteLocal(item.id);
  return created;
}

export async function addDeviceFiles(
  itemId: string, picked: readonly { name: string; size: number; token: string }[],
  add: (itemId: string, token: string) => Promise<any>,
): Promise<{ summary: any; failures: { name: string; error: string }[] }> {
  let summary: any = null;
  const failures: { name: string; error: string }[] = [];
  for (const f of picked) {
    if (f.size > MAX_FILE_BYTES) { failures.push({ name: f.name, error: 'A file is at most 50 MB.' }); continue; }
    try { summary = await add(itemId, f.token); } catch (e) { failures.push({ name: f.name, error: e instanceof Error ? e.message : String(e) }); }
  }
  return { summary, failures };
}

export interface CacheSteps {
  evict(itemId: string, keep: string[]): Promise<any[]>;
  fetch(attachment: { id: string; file_name: string }): Promise<string>;
  put(itemId: string, attachmentId: string, name: string, content: string): Promise<any>;
}

export async function syncCopies(
  itemId: string, keep: readonly { id: string; file_name: string }[], cached: readonly any[], steps: CacheSteps,
): Promise<any[]> {
  let list: any[] = await steps.evict(itemId, keep.map((a) => a.id));
  const has = (id: string) => cached.some((c) => c?.attachment_id === id) || list.some((c) => c?.attachment_id === id);
  for (const a of keep) {
    if (has(a.id)) continue;
    let content: string;
    try { content = await steps.fetch(a); } catch { continue; }
    const entry = await steps.put(itemId, a.id, a.file_name, content);
    list = [...list.filter((c) => c?.attachment_id !== a.id), entry];
  }
  return list;
}

// -------------------------------------------------------------------- files

const settingsOf = (s: unknown): Record<string, any> => (isObject(s) ? s : {});

export const fileStoreName = (settings: unknown) =>
  settingsOf(settings).file_store === 'file_manager' ? 'File Manager' : 'Quorel (encrypted)';

const positive = (n: unknown): n is number => typeof n === 'number' && Number.isFinite(n) && n > 0;

export function attachmentLimits(settings: unknown): { maxBytes: number; perItem: number } | null {
  const a = settingsOf(settings).attachments;
  return isObject(a) && positive(a.max_bytes) && positive(a.per_item) ? { maxBytes: a.max_bytes, perItem: a.per_item } : null;
}

export function filesAllowed(settings: unknown, type: string): boolean {
  return !!attachmentLimits(settings) && (type !== 'document' || isObject(settingsOf(settings).documents));
}

export function maxFileBytes(settings: unknown, type: string): number | null {
  const limits = attachmentLimits(settings);
  if (!limits) return null;
  if (type === 'document') {
    const d = settingsOf(settings).documents;
    return isObject(d) && positive(d.max_file_bytes) ? d.max_file_bytes : null;
  }
  return limits.maxBytes;
}

export function attachmentsOf(answer: unknown): { id: string; file_name: string; size_bytes: number; created_at: string | null }[] {
  const list = isObject(answer) && Array.isArray(answer.attachments) ? answer.attachments : [];
  return list.filter((a: any) => isObject(a) && typeof a.id === 'string' && typeof a.file_name === 'string' &&
    typeof a.size_bytes === 'number' && Number.isFinite(a.size_bytes))
    .map((a: any) => ({ id: a.id, file_name: a.file_name, size_bytes: a.size_bytes, created_at: typeof a.created_at === 'string' ? a.created_at : null }));
}

export type Where = 'device' | 'synced' | 'server';
export interface WhereChoice { value: Where; label: string; hint: string; available: boolean; unavailable?: string }

export function whereChoices(settings: unknown, type: string, keepsDeviceFiles: boolean): { choices: WhereChoice[]; default: Where } {
  const store = fileStoreName(settings);
  const allowed = filesAllowed(settings, type);
  const vault = (c: WhereChoice): WhereChoice => (allowed ? c : { ...c, available: false, unavailable: 'Not available yet' });
  const device: WhereChoice = {
    value: 'device', label: 'Only on this device', hint: 'Encrypted here, never uploaded. If you lose this device, the file is gone.',
    available: keepsDeviceFiles,
  };
  if (!keepsDeviceFiles) device.unavailable = 'This build cannot keep files on this computer.';
  return {
    choices: [
      device,
      vault({ value: 'synced', label: 'This device and ' + store, available: true,
        hint: `Encrypted in ${store} and on your other devices, with a copy here for when you are offline.` }),
      vault({ value: 'server', label: 'Only in ' + store, available: true,
        hint: `Encrypted in ${store}, on all your devices. Nothing is kept on this computer.` }),
    ],
    default: allowed ? 'synced' : 'device',
  };
}

export const WHERE_HEADING = 'Where should we keep this?';
export const DROP_HINT = 'or drag files into this window';

export function whereText(where: Where, settings: unknown, computer?: string, copyHere = false): string {
  if (where === 'device') return computer ? `Only on this device (${computer})` : 'Only on this device';
  const store = fileStoreName(settings);
  return copyHere ? `In ${store}, with a copy on this device` : `In ${store}`;
}

export function moveBlocked(item: Item, settings: unknown): string | null {
  const hasFiles = (item.files?.length ?? 0) > 0 || item.item_type === 'document';
  if (!hasFiles || filesAllowed(settings, item.item_type)) return null;
  return `Not available yet: this computer cannot send files to ${fileStoreName(settings)} yet. It stays here, sealed.`;
}

export const DOCUMENT_CATEGORIES = [
  { value: 'identities', label: 'Identities', hint: 'A passport, a driving licence, a national identity card' },
  { value: 'marksheets', label: 'Marksheets', hint: 'School and university marksheets and certificates' },
  { value: 'legal', label: 'Legal', hint: 'Agreements, deeds and other legal papers' },
] as const;

/** The vault's types, with documents added locally when this build keeps device files and the vault has none. */
export function typesWithDocuments(types: Types, keepsDeviceFiles: boolean): Types {
  if (!keepsDeviceFiles || served('document', types)) return types;
  return {
    ...(isObject(types) ? types : {}),
    document: { public: ['category', 'issued_on', 'expires_on'], secret: ['number', 'notes'], derived: [], owner_only: true },
  };
}

/** Rounds to an integer, an exact half to the even neighbour. */
function roundHalfEven(x: number): number {
  const f = Math.floor(x);
  const d = x - f;
  if (d > 0.5) return f + 1;
  if (d < 0.5) return f;
  return f % 2 === 0 ? f : f + 1;
}

export function sizeText(bytes: number): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '';
  if (bytes < 1024) return `${Math.floor(bytes)} B`;
  if (bytes < 1_048_576) return `${Math.floor(bytes / 1024)} KB`;
  const tenths = roundHalfEven((bytes * 10) / 1_048_576);
  return tenths < 100 ? `${(tenths / 10).toFixed(1)} MB` : `${roundHalfEven(bytes / 1_048_576)} MB`;
}

// ------------------------------------------------------------ Available on

export interface ItemDevice { kind: string; id: string; name: string; this_device: boolean }
const DEVICE_KIND_SET = new Set(['browser', 'desktop', 'app']);

function readDevice(d: unknown): ItemDevice | null {
  if (!isObject(d) || !DEVICE_KIND_SET.has(d.kind) || typeof d.id !== 'string' || d.id === '') return null;
  return { kind: d.kind, id: d.id, name: text(d.name), this_device: d.this_device === true };
}

export function itemDevicesOf(item: Item): 'all' | ItemDevice[] | null {
  if (item.devices === 'all') return 'all';
  if (!Array.isArray(item.devices)) return null;
  const valid = item.devices.map(readDevice).filter((d): d is ItemDevice => d !== null);
  return valid.length > 0 || item.devices.length === 0 ? valid : null;
}

export const itemDevicesOffered = (answer: unknown): boolean | null =>
  isObject(answer) && typeof answer.item_devices_enabled === 'boolean' ? answer.item_devices_enabled : null;

export interface RegisteredDevice { kind: string; id: string; name: string; last_used_at: string | null; chosen: boolean }
export interface ItemDevicesAnswer { item_id: string; devices: 'all' | { kind: string; id: string }[]; registered: RegisteredDevice[] }

export function readItemDevices(answer: unknown): ItemDevicesAnswer | null {
  if (!isObject(answer) || typeof answer.item_id !== 'string' || answer.item_id === '') return null;
  let devices: ItemDevicesAnswer['devices'];
  if (answer.devices === 'all') devices = 'all';
  else if (Array.isArray(answer.devices)) {
    const pairs = answer.devices.map((d: unknown) => (isObject(d) && DEVICE_KIND_SET.has(d.kind) && typeof d.id === 'string' && d.id ? { kind: d.kind, id: d.id } : null));
    if (pairs.some((p) => p === null)) return null;
    devices = pairs as { kind: string; id: string }[];
  } else return null;
  const registered = (Array.isArray(answer.registered) ? answer.registered : []).flatMap((r: unknown) => {
    const d = readDevice(r);
    if (!d) return [];
    const raw = r as Record<string, unknown>;
    return [{ kind: d.kind, id: d.id, name: d.name, last_used_at: typeof raw.last_used_at === 'string' ? raw.last_used_at : null, chosen: raw.chosen === true }];
  });
  return { item_id: answer.item_id, devices, registered };
}

export const deviceKey = (d: { kind: string; id: string }) => `${d.kind}:${d.id}`;

export function chosenKeys(answer: ItemDevicesAnswer): string[] {
  return answer.devices === 'all' ? answer.registered.map(deviceKey) : answer.devices.map(deviceKey);
}

export function devicesPayload(answer: ItemDevicesAnswer, picked: readonly string[] | 'all'): 'all' | { kind: string; id: string }[] | null {
  if (picked === 'all') return 'all';
  const list = answer.registered.filter((d) => picked.includes(deviceKey(d))).map((d) => ({ kind: d.kind, id: d.id }));
  return list.length ? list : null;
}

export function dropsThisComputer(payload: 'all' | { kind: string; id: string }[] | null, deviceId: string): boolean {
  return Array.isArray(payload) && !payload.some((d) => d.kind === 'desktop' && d.id === deviceId);
}

export function devicesWords(devices: 'all' | ItemDevice[], thisComputer: string): string {
  if (devices === 'all') return 'All my devices';
  const words = [
    ...(devices.some((d) => d.this_device) ? [thisComputer] : []),
    ...devices.filter((d) => !d.this_device).map((d) => d.name || DEVICE_KINDS[d.kind] || d.kind),
  ];
  return words.length ? words.join(', ') : 'Only my vault on the web';
}

export const AVAILABLE_ON = {
  title: 'Available on',
  all: { label: 'All my devices', hint: 'Every browser, computer and phone you connected.' },
  chosen: { label: 'Only the devices I choose', hint: 'Other devices never list it or fill it. Your vault on the web always shows it.' },
  choose: 'Choose devices',
} as const;
